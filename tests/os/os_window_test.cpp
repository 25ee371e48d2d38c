// The X window on a real X server (Xvfb): open, resize, move and close, then keys, typed text with
// a compose sequence, mouse buttons, the wheel and raw motion sent through XTEST.
#include "os/os_window.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/os_shell.h"
#include "os/os_user_files.h"
#include "support/test_main_thread.h"
#include "support/test_x_display.h"

namespace {

// Members are destroyed in reverse order, so the driver goes before the display it talks to, and
// TearDown closes the window while both still exist. `events` is the history the helpers share:
// drain appends to it, while wait_for and of_kind read it and never remove anything.
struct OsWindowTest : ::testing::Test {
    TestMainThread main_thread;
    TestXDisplay display;
    XDriver driver;
    std::vector<OsWindowEvent> events;

    // gtest skips the test body after a fatal failure here but still runs TearDown, so
    // os_window_close must also cope with no window being open. The same holds after a test that
    // has closed the window itself.
    void SetUp() override {
        ASSERT_TRUE(display.start()) << "no X display and Xvfb could not start";
        ASSERT_TRUE(driver.open());
    }
    void TearDown() override { os_window_close(); }

    // Leaves each test with a 320 x 200 window, the pointer at (100, 100) and an empty history.
    // Clearing matters because a size or pointer event from the opening itself could otherwise
    // satisfy a later wait.
    void open_window() {
        OsWindowDesc desc = {"qv window test", 320, 200, 0};
        ASSERT_EQ(os_window_open(&desc), 1u);
        driver.fake(XCB_MOTION_NOTIFY, 0, 100, 100);  // the pointer into the window
        drain();
        events.clear();
    }
    // Empties the window's queue in batches of up to 64 until a poll returns 0, keeping arrival
    // order. Earlier events stay in the history, so a test that counts events for one step has to
    // clear it first.
    void drain() {
        OsWindowEvent batch[64];
        u32 n;
        while ((n = os_window_poll(batch, 64)) > 0) events.insert(events.end(), batch, batch + n);
    }
    // Reads events until one satisfies `want`; false when none came in the wait allowed for a
    // server round trip (a missing event, not a slow one, fails the test).
    bool wait_for(const std::function<bool(const OsWindowEvent&)>& want) {
        // Silence lasts at most 100 rounds of 50 ms, about 5 seconds. Each round scans the whole
        // history again, so an event that came before the call also counts as a match.
        for (u32 round = 0; round < 100; round++) {
            drain();
            for (const OsWindowEvent& e : events)
                if (want(e)) return true;
            // Draining comes before the sleep because events already read from the socket no
            // longer make the descriptor readable. Activity on it ends the 50 ms wait early.
            pollfd p = {os_window_fd(), POLLIN, 0};
            poll(&p, 1, 50);
        }
        return false;
    }
    // Returns copies in arrival order, so a predicate can call it while wait_for is still walking
    // `events`.
    std::vector<OsWindowEvent> of_kind(u32 kind) const {
        std::vector<OsWindowEvent> out;
        for (const OsWindowEvent& e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
};

// A size event carries the width in `code` and the height in `down`, while a move event uses `x`
// and `y`.
TEST_F(OsWindowTest, opens_resizes_moves_and_is_asked_to_close) {
    open_window();
    EXPECT_GE(os_window_fd(), 0);
    EXPECT_GT(os_window_dpi(), 0.0f);
    os_window_resize(400, 300);
    EXPECT_TRUE(wait_for(
        [](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_SIZE && e.code == 400 && e.down == 300; }));
    u32 w = 0, h = 0;
    os_window_size(&w, &h);
    EXPECT_EQ(w, 400u);
    EXPECT_EQ(h, 300u);
    os_window_move(50, 60);
    EXPECT_TRUE(
        wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_MOVE && e.x == 50 && e.y == 60; }));

    // The request comes from the other client, so the window has to report it as an event and stay
    // open until the program itself calls os_window_close.
    driver.ask_to_close(os_window_id());
    EXPECT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_CLOSE; }));
    EXPECT_EQ(os_window_is_open(), 1u) << "a close request leaves the decision to the program";
    os_window_close();
    EXPECT_EQ(os_window_is_open(), 0u);
    EXPECT_EQ(os_window_fd(), -1);
}

TEST_F(OsWindowTest, a_long_title_is_cut_between_characters) {
    open_window();
    // At most 255 bytes are shown, and a character that would cross that end is dropped whole.
    // With 254 letters, the two-byte character would end at byte 256, so 254 remain. With 251
    // letters, the four-byte one ends exactly at 255 and stays, and only the "b" is lost.
    struct TitleCase {
        std::string title, shown;
    } cases[] = {
        {std::string(254, 'a') + "\xC3\xA9", std::string(254, 'a')},            // e-acute over the end
        {std::string(253, 'a') + "\xE2\x82\xAC" + "b", std::string(253, 'a')},  // the euro sign
        {std::string(251, 'a') + "\xF0\x9F\x98\x80" + "b", std::string(251, 'a') + "\xF0\x9F\x98\x80"},
        {std::string(300, 'a'), std::string(255, 'a')},
    };
    for (const TitleCase& c : cases) {
        os_window_set_title(c.title.c_str());
        os_window_sync();  // the server has the new title before another connection asks for it
        // The title is read over the driver's connection, as another program would see it. The
        // length of 1024 counts 4-byte units, which is ample for 255 bytes.
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            driver.conn,
            xcb_get_property(driver.conn, 0, os_window_id(), driver.atom("_NET_WM_NAME"), XCB_ATOM_ANY, 0, 1024),
            nullptr);
        ASSERT_TRUE(r);
        // Property data has no terminating zero, so the string is built from the explicit length.
        std::string shown((const char*)xcb_get_property_value(r), xcb_get_property_value_length(r));
        free(r);
        EXPECT_EQ(shown, c.shown) << c.title.size();
        // The title kept for drawing a title bar must be cut at the same place as the one given to
        // the server.
        QvTitleBarState state = {};
        os_window_title_bar_state(&state);
        EXPECT_EQ(std::string(state.title), c.shown) << c.title.size();
    }
}

TEST_F(OsWindowTest, a_minimum_size_is_told_to_the_window_manager_and_kept_by_the_window) {
    open_window();  // 320 x 200
    os_window_set_min_size(400, 300);
    // Smaller than the minimum: the window grows to it at once.
    EXPECT_TRUE(wait_for(
        [](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_SIZE && e.code == 400 && e.down == 300; }));
    // The window manager reads the minimum from WM_NORMAL_HINTS (flags, then min at words 5 and 6).
    xcb_connection_t* c = (xcb_connection_t*)os_window_native_connection();
    // Reading on the window's own connection puts this request behind the one that set the hints,
    // since the server handles one connection's requests in order.
    xcb_get_property_reply_t* hints = xcb_get_property_reply(
        c, xcb_get_property(c, 0, os_window_id(), XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
    ASSERT_NE(hints, nullptr);
    // The hints are 18 words of 32 bits, so 72 bytes. This is asserted before words 0, 5 and 6 are
    // read from the reply.
    ASSERT_EQ(xcb_get_property_value_length(hints), 18 * 4);
    const u32* words = (const u32*)xcb_get_property_value(hints);
    EXPECT_EQ(words[0] & (1u << 4), 1u << 4) << "PMinSize";
    EXPECT_EQ(words[5], 400u);
    EXPECT_EQ(words[6], 300u);
    free(hints);
    // The window's own resizes and placements keep to it; larger sizes pass.
    os_window_resize(300, 200);
    os_window_sync();
    // The placement asks for a size below 400 x 300 just as the resize before it did, so both ways
    // of changing the size are held to the minimum.
    i32 rect[4] = {10, 20, 100, 100};
    os_window_place(rect);
    // This size is allowed and differs from the minimum, so it serves as an end marker: once its
    // event arrives, those of the two smaller requests are already in the history.
    os_window_resize(500, 310);
    EXPECT_TRUE(wait_for(
        [](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_SIZE && e.code == 500 && e.down == 310; }));
    // The history was cleared after opening, so the first 320 x 200 size is not in it and each
    // size event left must respect the minimum.
    for (const OsWindowEvent& e : of_kind(OS_WINDOW_EVENT_SIZE)) {
        EXPECT_GE(e.code, 400u);
        EXPECT_GE(e.down, 300u);
    }
}

TEST_F(OsWindowTest, keys_arrive_as_scan_codes_with_their_text) {
    open_window();
    // X keycodes are the scan codes plus 8, so the events are compared with the keycode minus 8:
    // Enter arrives as 28 for keycode 36.
    u8 a = driver.keycode_of('a'), shift = driver.keycode_of(0xffe1), enter = driver.keycode_of(0xff0d);
    ASSERT_TRUE(a && shift && enter);
    driver.key(a);
    // Shift is pressed and released separately so that it is held around the second 'a', which
    // must then type 'A' while its scan code stays 30.
    driver.fake(XCB_KEY_PRESS, shift);
    driver.key(a);
    driver.fake(XCB_KEY_RELEASE, shift);
    driver.key(enter);
    // The release of Enter is the last event sent, so when it has arrived the lists below are
    // complete.
    ASSERT_TRUE(wait_for(
        [&](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_KEY && e.code == enter - 8u && !e.down; }));
    struct Key {
        u32 code, down;
    } expected[] = {{30, 1}, {30, 0}, {42, 1}, {30, 1}, {30, 0}, {42, 0}, {28, 1}, {28, 0}};
    std::vector<OsWindowEvent> keys = of_kind(OS_WINDOW_EVENT_KEY);
    ASSERT_EQ(keys.size(), QV_ARRAY_COUNT(expected));
    for (u32 i = 0; i < keys.size(); i++) {
        EXPECT_EQ(keys[i].code, expected[i].code) << i;
        EXPECT_EQ(keys[i].down, expected[i].down) << i;
    }
    std::vector<OsWindowEvent> chars = of_kind(OS_WINDOW_EVENT_CHAR);
    ASSERT_EQ(chars.size(), 2u) << "Enter and Shift type nothing";
    EXPECT_EQ(chars[0].code, (u32)'a');
    EXPECT_EQ(chars[1].code, (u32)'A');
}

// The X protocol reports auto-repeat as release and press pairs by default. A program reading the
// window must see only the presses, with a single release at the end.
TEST_F(OsWindowTest, a_held_key_repeats_as_presses_without_releases_between) {
    open_window();
    u8 a = driver.keycode_of('a');
    ASSERT_TRUE(a);
    u32 on = XCB_AUTO_REPEAT_MODE_ON, off = XCB_AUTO_REPEAT_MODE_OFF;  // as a desktop has it
    xcb_change_keyboard_control(driver.conn, XCB_KB_AUTO_REPEAT_MODE, &on);
    driver.fake(XCB_KEY_PRESS, a);
    // The server's repeat delay passes, then each repeat types one more character.
    bool repeated = wait_for([&](const OsWindowEvent&) { return of_kind(OS_WINDOW_EVENT_CHAR).size() >= 3; });
    // The key is released and auto-repeat switched off before the result is asserted, so a failure
    // does not leave the key held down on the server.
    driver.fake(XCB_KEY_RELEASE, a);
    xcb_change_keyboard_control(driver.conn, XCB_KB_AUTO_REPEAT_MODE, &off);
    ASSERT_TRUE(repeated) << "the server sent no auto-repeat";
    ASSERT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_KEY && !e.down; }));
    std::vector<OsWindowEvent> keys = of_kind(OS_WINDOW_EVENT_KEY);
    ASSERT_GE(keys.size(), 3u);
    // The bound `i + 1 < size` leaves out the last event, which is checked on its own as the
    // release. A release slipped in between two repeats would fail here.
    for (u32 i = 0; i + 1 < keys.size(); i++) EXPECT_EQ(keys[i].down, 1u) << "event " << i << " of " << keys.size();
    EXPECT_EQ(keys.back().down, 0u) << "one release, when the key goes up";
}

TEST_F(OsWindowTest, a_compose_sequence_types_one_character) {
    // Give a spare key the dead acute before the window reads the layout.
    u8 spare = xcb_get_setup(driver.conn)->max_keycode;
    // The highest keycode the server allows is borrowed for the dead key. Mapping it before
    // open_window means the window starts with a layout that already holds it.
    driver.map_key(spare, 0xfe51);  // dead acute
    open_window();
    u8 e = driver.keycode_of('e');
    ASSERT_TRUE(e);
    driver.key(spare);
    driver.key(e);
    driver.key(e);
    // Three keys give six key events, each with a press and a release. The characters are fewer:
    // the dead key types nothing by itself, the first 'e' completes the sequence, and the second
    // 'e' shows that the compose state was reset.
    ASSERT_TRUE(wait_for([&](const OsWindowEvent& ev) {
        return of_kind(OS_WINDOW_EVENT_KEY).size() >= 6 && ev.kind == OS_WINDOW_EVENT_KEY;
    }));
    std::vector<OsWindowEvent> chars = of_kind(OS_WINDOW_EVENT_CHAR);
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0].code, 0xE9u) << "dead acute then e gives e with acute";
    EXPECT_EQ(chars[1].code, (u32)'e');
}

TEST_F(OsWindowTest, keys_whose_keysyms_name_surrogates_type_nothing) {
    // Keysyms may name any value up to U+10FFFF, the UTF-16 halves among them; those are no
    // characters, so only the 'a' typed after them arrives as text.
    const u32 surrogate_syms[] = {0x100D800, 0x100DBFF, 0x100DC00, 0x100DFFF};
    u8 spare = (u8)(xcb_get_setup(driver.conn)->max_keycode - 1);
    // Each value is 0x1000000 plus a code point, here the first and last of the high and low
    // halves. They go on four keycodes counting down from one below the maximum: 254, 253, 252 and
    // 251 when the maximum is 255.
    for (u32 i = 0; i < QV_ARRAY_COUNT(surrogate_syms); i++) driver.map_key((u8)(spare - i), surrogate_syms[i]);
    open_window();
    u8 a = driver.keycode_of('a');
    ASSERT_TRUE(a);
    for (u32 i = 0; i < QV_ARRAY_COUNT(surrogate_syms); i++) driver.key((u8)(spare - i));
    driver.key(a);
    // The 'a' goes last on purpose: its release proves that the surrogate keys were handled before
    // it, so a missing character is not merely a late one.
    ASSERT_TRUE(
        wait_for([&](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_KEY && e.code == a - 8u && !e.down; }));
    std::vector<OsWindowEvent> chars = of_kind(OS_WINDOW_EVENT_CHAR);
    ASSERT_EQ(chars.size(), 1u);
    EXPECT_EQ(chars[0].code, (u32)'a');
    // Five keys with a press and a release each make 10 events, so dropping the text must not drop
    // the key.
    EXPECT_EQ(of_kind(OS_WINDOW_EVENT_KEY).size(), 2u * (QV_ARRAY_COUNT(surrogate_syms) + 1)) << "the keys still count";
}

TEST_F(OsWindowTest, buttons_wheel_pointer_and_raw_motion) {
    open_window();
    driver.click(1);
    driver.click(3);
    // X has no wheel event: buttons 4 and 5 stand for a notch up and a notch down. They must come
    // out as wheel events of +1 and -1 and stay out of the button list.
    driver.click(4);
    driver.click(5);
    // From (100, 100) the pointer goes to (105, 97). The same movement is expected twice, as raw
    // motion of (5, -3) and as a pointer position with x at 105, hence the two waits.
    driver.fake(XCB_MOTION_NOTIFY, 1, 5, -3);  // relative
    ASSERT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_MOTION; }));
    ASSERT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_POINTER && e.x == 105; }));
    std::vector<OsWindowEvent> buttons = of_kind(OS_WINDOW_EVENT_BUTTON);
    ASSERT_EQ(buttons.size(), 4u);
    u32 expected[4][2] = {{1, 1}, {1, 0}, {3, 1}, {3, 0}};
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(buttons[i].code, expected[i][0]) << i;
        EXPECT_EQ(buttons[i].down, expected[i][1]) << i;
        EXPECT_EQ(buttons[i].x, 100.0f) << "client coordinates";
    }
    std::vector<OsWindowEvent> wheel = of_kind(OS_WINDOW_EVENT_WHEEL);
    ASSERT_EQ(wheel.size(), 2u) << "one notch per press; releases add nothing";
    EXPECT_EQ(wheel[0].y, 1.0f);
    EXPECT_EQ(wheel[1].y, -1.0f);
    f32 dx = 0, dy = 0;
    // The motion is summed, so the check does not depend on how many events the server splits it
    // into.
    for (const OsWindowEvent& m : of_kind(OS_WINDOW_EVENT_MOTION)) dx += m.x, dy += m.y;
    EXPECT_EQ(dx, 5.0f);
    EXPECT_EQ(dy, -3.0f);
}

// This test uses no fixture, since it needs a display name that no server answers.
TEST(OsWindowNoDisplay, opening_without_a_server_fails_with_a_message) {
    const char* saved = getenv("DISPLAY");
    // The value is copied because setenv may overwrite or free the text that getenv returned.
    // Whether the variable was set at all is remembered by `saved`, so that an unset one is unset
    // again below.
    std::string keep = saved ? saved : "";
    setenv("DISPLAY", ":999", 1);
    OsWindowDesc desc = {"x", 10, 10, 0};
    EXPECT_EQ(os_window_open(&desc), 0u);
    EXPECT_EQ(os_window_is_open(), 0u);
    if (saved)
        setenv("DISPLAY", keep.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

}  // namespace

namespace {

// Edges are tried first, then the regions from the last to the first. At (280, 10) the point is 10
// from the top and 20 from the right, too far for an edge, and lies in both regions, so the later
// one answers.
TEST(OsWindowRegionHit, edges_corners_then_regions_from_last_to_first) {
    const QvHitRegion regions[] = {
        {0, 0, 300, 30, QV_HIT_CAPTION}, {270, 0, 30, 30, QV_HIT_CLOSE},  // over the caption: the later region wins
    };
    const u32 all = QV_HIT_EDGE_TOP | QV_HIT_EDGE_BOTTOM | QV_HIT_EDGE_LEFT | QV_HIT_EDGE_RIGHT;
    // An edge is 6 points deep, but once it is hit the neighbouring edge counts within 16. So
    // (290, 2) is 2 from the top and 10 from the right and gives the corner, while (100, 2) gives
    // only the top.
    struct Case {
        f32 x, y;
        u32 edges;
        u32 hit;
    } cases[] = {
        {-1, 10, all, QV_HIT_CLIENT},     // outside
        {300, 10, all, QV_HIT_CLIENT},    // the right end is outside
        {100, 2, all, QV_HIT_TOP},        // top edge within 6
        {10, 2, all, QV_HIT_TOP_LEFT},    // top edge widens to a 16-point corner
        {290, 2, all, QV_HIT_TOP_RIGHT},  //
        {2, 10, all, QV_HIT_TOP_LEFT},    // left edge widens the top to 16
        {2, 100, all, QV_HIT_LEFT},       //
        {297, 195, all, QV_HIT_BOTTOM_RIGHT},
        {5, 199, all, QV_HIT_BOTTOM_LEFT},
        {150, 197, all, QV_HIT_BOTTOM},
        {297, 100, all, QV_HIT_RIGHT},
        {100, 2, 0, QV_HIT_CAPTION},     // without edge flags the regions answer
        {280, 10, all, QV_HIT_CLOSE},    //
        {100, 10, all, QV_HIT_CAPTION},  //
        {100, 100, all, QV_HIT_CLIENT},  // no region
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " edges " << c.edges);
        EXPECT_EQ(os_window_region_hit(c.x, c.y, 300, 200, c.edges, regions, 2), c.hit);
    }
}

TEST_F(OsWindowTest, a_custom_title_bar_keeps_its_presses_and_closes_on_a_release_over_close) {
    open_window();
    // The window's 96 DPI makes points and pixels the same.
    ASSERT_EQ(os_window_dpi(), 96.0f);
    os_window_set_title_bar_mode(1);
    EXPECT_EQ(os_window_custom_title(), 1u);
    // The close region covers x from 280 to 320 on top of the caption. At 96 DPI these points can
    // be compared directly with the driver's pixel positions.
    const QvHitRegion regions[] = {{0, 0, 320, 30, QV_HIT_CAPTION}, {280, 0, 40, 30, QV_HIT_CLOSE}};
    os_window_set_hit_regions(regions, 2);
    // Each step presses at one point and releases at another, because closing depends on both. The
    // two close steps differ only in where the release lands.
    struct Step {
        i16 x, y;  // client point of the press
        i16 release_x, release_y;
        u32 buttons_seen;  // button events the program gets
        u32 closes;
    } steps[] = {
        {100, 100, 100, 100, 2, 0},  // client area: press and release arrive
        {290, 15, 150, 100, 0, 0},   // close pressed, released elsewhere: nothing
        {290, 15, 295, 20, 0, 1},    // close pressed and released over it: a close request
        {100, 15, 100, 15, 0, 0},    // caption: kept by the title bar (a move without a window manager)
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.x << "," << s.y);
        // Every step starts with an empty history, so the counts below belong to that step alone.
        drain();
        events.clear();
        driver.move_to(s.x, s.y);  // the window sits at the screen's origin
        driver.fake(XCB_BUTTON_PRESS, 1);
        driver.move_to(s.release_x, s.release_y);
        driver.fake(XCB_BUTTON_RELEASE, 1);
        // Events the server sent before its reply arrive with this round trip, so the drain finds
        // them. The steps that expect no events depend on this, since there is nothing to wait
        // for.
        os_window_sync();
        drain();
        EXPECT_EQ(of_kind(OS_WINDOW_EVENT_BUTTON).size(), s.buttons_seen);
        EXPECT_EQ(of_kind(OS_WINDOW_EVENT_CLOSE).size(), s.closes);
    }
    QvTitleBarState state;
    os_window_title_bar_state(&state);
    EXPECT_EQ(state.active, 1u);
    EXPECT_EQ(state.focused, 1u);
    // The focus goes to the root window, which takes it away from this one; the focus event with
    // `down` at 0 reports the loss.
    xcb_set_input_focus(driver.conn, XCB_INPUT_FOCUS_POINTER_ROOT, driver.screen->root, XCB_CURRENT_TIME);
    driver.sync();
    ASSERT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_FOCUS && !e.down; }));
    os_window_title_bar_state(&state);
    EXPECT_EQ(state.focused, 0u) << "the title bar draws as inactive";
    // The title bar mode is still set at this point; full screen alone makes the custom title
    // report 0.
    os_window_set_fullscreen(1);
    EXPECT_EQ(os_window_custom_title(), 0u) << "full screen has no title bar";
}

TEST_F(OsWindowTest, a_double_click_on_the_custom_caption_maximizes_and_restores) {
    open_window();
    os_window_set_title_bar_mode(1);
    const QvHitRegion regions[] = {{0, 0, 320, 30, QV_HIT_CAPTION}, {280, 0, 40, 30, QV_HIT_CLOSE}};
    os_window_set_hit_regions(regions, 2);
    // Clicks twice at y = 10, inside the 30-point caption, with the two x values setting how far
    // apart the clicks are. The history is cleared first so that the emptiness check covers just
    // this pair.
    auto clicks = [&](i16 x1, i16 x2) {
        drain();
        events.clear();
        driver.move_to(x1, 10);
        driver.click(1);
        driver.move_to(x2, 10);
        driver.click(1);
        os_window_sync();
        drain();
        EXPECT_TRUE(of_kind(OS_WINDOW_EVENT_BUTTON).empty()) << "the caption keeps its clicks";
    };
    i32 g[4];
    // One pixel between the clicks still counts as a double click, while 10 pixels further down do
    // not.
    clicks(100, 101);
    EXPECT_EQ(os_window_maximized(), 1u);
    driver.geometry(os_window_id(), g);
    EXPECT_EQ(g[2], 1024) << "the work area of a screen without a window manager";
    EXPECT_EQ(g[3], 768);
    clicks(100, 100);
    EXPECT_EQ(os_window_maximized(), 0u) << "a second double click restores";
    driver.geometry(os_window_id(), g);
    EXPECT_EQ(g[2], 320);
    EXPECT_EQ(g[3], 200);
    // The first click here falls on the same point as the double click just before. It must not
    // pair with that one, or the window would be maximized again and the check would fail.
    clicks(100, 110);
    EXPECT_EQ(os_window_maximized(), 0u) << "two clicks apart are no double click";
    clicks(290, 290);
    EXPECT_EQ(os_window_maximized(), 0u) << "nor are two clicks on a caption button";
}

TEST_F(OsWindowTest, a_new_screen_dpi_is_reported_and_scales_pointer_points) {
    open_window();
    ASSERT_EQ(os_window_dpi(), 96.0f);
    // At 192 DPI one point is two pixels, so the pointer at pixel (100, 60) must read as (50, 30).
    driver.set_xft_dpi(192);
    ASSERT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_DPI && e.x == 192.0f; }));
    EXPECT_EQ(os_window_dpi(), 192.0f);
    driver.move_to(100, 60);
    f32 x = -1, y = -1;
    ASSERT_EQ(os_pointer_position(&x, &y), 1u);
    EXPECT_EQ(x, 50.0f);
    EXPECT_EQ(y, 30.0f);
    os_window_move(40, 20);
    os_window_sync();
    // The screen position is packed with x in the low 16 bits and y in the high 16. With the
    // window moved to (40, 20), screen (140, 80) is client pixel (100, 60), again (50, 30) in
    // points.
    ASSERT_EQ(os_screen_to_points((u32)(100 + 40) | ((u32)(60 + 20) << 16), &x, &y), 1u);
    EXPECT_EQ(x, 50.0f);
    EXPECT_EQ(y, 30.0f);
    // The cast through u16 keeps the sign bits of -10 out of the y half. The expected result is
    // (-10 - 40) / 2 = -25 and (10 - 20) / 2 = -5, so the x half must be read back as signed.
    ASSERT_EQ(os_screen_to_points((u32)(u16)(i16)-10 | (10u << 16), &x, &y), 1u) << "a point left of the window";
    EXPECT_EQ(x, -25.0f);
    EXPECT_EQ(y, -5.0f);
    os_pointer_lock(1);
    // The -1 acts as a marker: when the call returns 0 it must leave the output untouched.
    x = y = -1;
    EXPECT_EQ(os_pointer_position(&x, &y), 0u) << "a locked pointer has no position";
    EXPECT_EQ(x, -1.0f);
    os_pointer_lock(0);

    events.clear();
    driver.set_xft_dpi(0);
    ASSERT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_DPI && e.x == 96.0f; }))
        << "without Xft.dpi the screen's own DPI is back";
    // The DPI is already 96 here, so naming the same value explicitly must give no event. The
    // history is cleared because the change back to 96 is still in it.
    events.clear();
    driver.set_xft_dpi(96);
    os_window_sync();
    drain();
    EXPECT_TRUE(of_kind(OS_WINDOW_EVENT_DPI).empty()) << "an unchanged DPI is not reported";
}

TEST_F(OsWindowTest, full_screen_without_a_window_manager_covers_the_screen_and_goes_back) {
    open_window();
    // The window is moved off the origin so that its return can be told apart from the full screen
    // position of (0, 0).
    os_window_move(40, 50);
    os_window_sync();
    drain();
    i32 before[4], full[4], after[4];
    driver.geometry(os_window_id(), before);
    os_window_set_fullscreen(1);
    // The geometry is asked for over the driver's connection, so the window's own requests must
    // have reached the server first.
    os_window_sync();
    driver.geometry(os_window_id(), full);
    EXPECT_EQ(os_window_fullscreen(), 1u);
    EXPECT_EQ(full[0], 0);
    EXPECT_EQ(full[1], 0);
    EXPECT_EQ(full[2], 1024);
    EXPECT_EQ(full[3], 768);
    i32 normal[4];
    // While the window covers the screen, this must still give the earlier placement and not the
    // current one.
    os_window_normal_rect(normal);
    EXPECT_EQ(normal[0], 40) << "the placement kept from before full screen";
    os_window_set_fullscreen(0);
    os_window_sync();
    driver.geometry(os_window_id(), after);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(after[i], before[i]) << i;
}

TEST_F(OsWindowTest, pointer_lock_hides_and_holds_the_cursor_at_the_centre) {
    open_window();
    os_pointer_lock(1);
    ASSERT_EQ(os_pointer_locked(), 1u);
    driver.fake(XCB_MOTION_NOTIFY, 1, 30, 20);  // the user moves the mouse
    // The move has taken the cursor off the centre, and this call puts it back. For a 320 x 200
    // window the centre is (160, 100), which the driver then reads in window coordinates.
    os_pointer_hold();
    os_window_sync();
    xcb_query_pointer_reply_t* q =
        xcb_query_pointer_reply(driver.conn, xcb_query_pointer(driver.conn, os_window_id()), nullptr);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->win_x, 160);
    EXPECT_EQ(q->win_y, 100);
    free(q);
    EXPECT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_MOTION && e.x == 30; }))
        << "raw motion goes on while locked";
    os_pointer_lock(0);
    os_window_sync();
    EXPECT_EQ(os_pointer_locked(), 0u);
    // Unlocked, the pointer is free again: another client may grab it.
    xcb_grab_pointer_reply_t* g =
        xcb_grab_pointer_reply(driver.conn,
                               xcb_grab_pointer(driver.conn, 0, driver.screen->root, 0, XCB_GRAB_MODE_ASYNC,
                                                XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                               nullptr);
    ASSERT_TRUE(g);
    // A grab still held by the window's connection would make the server answer "already grabbed"
    // instead.
    EXPECT_EQ(g->status, XCB_GRAB_STATUS_SUCCESS);
    free(g);
}

TEST_F(OsWindowTest, a_changed_layout_is_reported_and_gives_the_keys_new_labels) {
    open_window();
    // Both keycodes are looked up before the swap, because afterwards a search for 'y' would find
    // the other key.
    u8 y = driver.keycode_of('y'), z = driver.keycode_of('z');
    ASSERT_TRUE(y && z);
    // The second argument chooses between the capital label and the plain character of the same
    // key.
    EXPECT_EQ(os_window_key_char(y - 8u, 1), (u32)'Y');
    EXPECT_EQ(os_window_key_char(y - 8u, 0), (u32)'y');
    driver.map_key(y, 'z');
    driver.map_key(z, 'y');
    EXPECT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_LAYOUT; }));
    EXPECT_EQ(os_window_key_char(y - 8u, 1), (u32)'Z');
    EXPECT_EQ(os_window_key_char(z - 8u, 1), (u32)'Y');
}

}  // namespace

namespace {

// The other client's side of a selection transfer: asks for a target into a property of its own
// window and returns the property's value once the owner answered ("" when refused).
struct SelectionClient {
    // Only a reference is kept, so the driver must outlive this object.
    XDriver& d;
    xcb_window_t window = 0;
    explicit SelectionClient(XDriver& driver) : d(driver) {
        window = xcb_generate_id(d.conn);
        // The window is never mapped. It exists to be named as the requestor and to hold the
        // property the answer is written to, and an input-only window of 1 x 1 is enough for that.
        xcb_create_window(d.conn, XCB_COPY_FROM_PARENT, window, d.screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        d.sync();
    }
    // `serve` runs the owner's side between the request and the answer.
    std::string request(const char* target, const std::function<void()>& serve) {
        xcb_atom_t property = d.atom("TEST_PROP");
        xcb_convert_selection(d.conn, window, d.atom("CLIPBOARD"), d.atom(target), property, XCB_CURRENT_TIME);
        d.sync();
        // Gives up after 200 rounds with 5 ms of sleep each, a little over a second.
        for (u32 round = 0; round < 200; round++) {
            // Owner and requestor share one thread here, so the owner answers only when this
            // callback runs its side.
            serve();
            while (xcb_generic_event_t* ev = xcb_poll_for_event(d.conn)) {
                // The mask removes the top bit, which the server sets on events sent by another
                // client, as a selection notify is.
                bool notify = (ev->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
                // The property is copied out here because the event is freed before it is used.
                xcb_atom_t got = notify ? ((xcb_selection_notify_event_t*)ev)->property : 0;
                // A sent event is 32 bytes on the wire, the notify's fields 24 of them: the owner
                // must send zeros after them, not whatever followed its event in memory.
                static const u8 zeros[8] = {};
                if (notify) {
                    EXPECT_EQ(memcmp((const u8*)ev + 24, zeros, 8), 0) << "bytes after the notify's fields";
                }
                free(ev);
                if (!notify) continue;
                if (got == XCB_NONE) return "";
                // The 1 asks the server to delete the property once it has been read, so the next
                // request on this window cannot pick up the old value.
                xcb_get_property_reply_t* r = xcb_get_property_reply(
                    d.conn, xcb_get_property(d.conn, 1, window, property, XCB_ATOM_ANY, 0, 1024), nullptr);
                std::string value((const char*)xcb_get_property_value(r), xcb_get_property_value_length(r));
                free(r);
                return value;
            }
            usleep(5000);
        }
        // The text differs from the empty string of a refusal, so a test that expects a refusal
        // cannot pass on a timeout.
        return "(no answer)";
    }
};

// The other client as a selection owner: a thread that hands each request it gets to `answer`
// until the owner goes out of scope.
struct SelectionOwnerThread {
    // The flag is written by the destructor and read by the loop in the other thread, hence
    // atomic. It is declared before `thread` so that it is initialised before the loop starts.
    std::atomic<bool> done{false};
    std::thread thread;
    // `answer` is copied into the thread, but the driver and whatever `answer` captured by
    // reference must outlive this object. The thread takes every event from the driver's
    // connection, so nothing else should read events there meanwhile.
    SelectionOwnerThread(XDriver& d, std::function<void(const xcb_selection_request_event_t*)> answer)
        : thread([this, &d, answer] {
              while (!done) {
                  // Polling with a short sleep lets the loop notice `done`; a blocking wait would
                  // not return without another event, and the join would hang.
                  xcb_generic_event_t* ev = xcb_poll_for_event(d.conn);
                  if (!ev) {
                      usleep(2000);
                      continue;
                  }
                  if ((ev->response_type & 0x7F) == XCB_SELECTION_REQUEST)
                      answer((const xcb_selection_request_event_t*)ev);
                  free(ev);
              }
          }) {}
    ~SelectionOwnerThread() {
        done = true;
        // Joining after setting the flag lets the current answer finish. Destroying a thread that
        // is still joinable would end the program.
        thread.join();
    }
};

TEST_F(OsWindowTest, the_clipboard_is_offered_to_another_client_and_read_from_one) {
    open_window();
    const char text[] = "h\xC3\xA9llo";  // "héllo"
    // The text is 6 bytes long for 5 characters, and the size is passed without the terminating
    // zero.
    ASSERT_EQ(os_window_clipboard_set(text, sizeof text - 1), 1u);
    SelectionClient other(driver);
    auto serve = [] { os_window_read_pending(); };
    EXPECT_EQ(other.request("UTF8_STRING", serve), text);
    std::string targets = other.request("TARGETS", serve);
    ASSERT_EQ(targets.size(), 12u) << "three atoms";
    xcb_atom_t listed[3];
    memcpy(listed, targets.data(), 12);
    EXPECT_EQ(listed[1], driver.atom("UTF8_STRING"));
    EXPECT_EQ(other.request("image/png", serve), "") << "other targets are refused";
    char buf[64];
    EXPECT_EQ(os_clipboard_get(buf, sizeof buf), 6u) << "the owner reads its own text";
    // A buffer of 3 leaves 2 bytes beside the terminating zero. The 'h' takes one, and the next
    // character needs two, so it is left out whole.
    EXPECT_EQ(os_clipboard_get(buf, 3), 1u) << "cut before the two-byte character";
    EXPECT_STREQ(buf, "h");

    // A text of our own past what one read may hold is not read, as another owner's would not be;
    // a short one afterwards reads whole.
    {
        std::string huge((size_t)QV_MB(256), 'x');
        ASSERT_EQ(os_window_clipboard_set(huge.data(), (u32)huge.size()), 1u);
    }
    EXPECT_EQ(os_clipboard_get(buf, sizeof buf), 0u);
    ASSERT_EQ(os_window_clipboard_set(text, sizeof text - 1), 1u);
    EXPECT_EQ(os_clipboard_get(buf, sizeof buf), 6u);

    // The other client takes the selection and serves it from a thread while this one reads.
    xcb_set_selection_owner(driver.conn, other.window, driver.atom("CLIPBOARD"), XCB_CURRENT_TIME);
    driver.sync();
    // os_clipboard_get waits inside the call for the answer, so the other client has to reply from
    // a second thread.
    SelectionOwnerThread owner(driver, [&](const xcb_selection_request_event_t* req) {
        driver.answer_selection(req, "from the other client", 21);
    });
    // This round trip brings in the news that the selection has a new owner, so the read goes to
    // the other client and not to the window's own text.
    os_window_sync();
    EXPECT_EQ(os_clipboard_get(buf, sizeof buf), 21u);
    EXPECT_STREQ(buf, "from the other client");
}

TEST_F(OsWindowTest, a_clipboard_read_waits_past_notifies_of_other_conversions) {
    open_window();
    SelectionClient other(driver);
    xcb_set_selection_owner(driver.conn, other.window, driver.atom("CLIPBOARD"), XCB_CURRENT_TIME);
    driver.sync();
    // Each stray notify reaches the window just before the owner's real answer.
    struct Stray {
        // In each case one field keeps the notify from matching the request. A read that took the
        // stray for its answer would return nothing instead of the 15 bytes.
        const char* name;
        xcb_atom_t selection, target;  // 0: the request's own
        xcb_atom_t property;
    };
    const Stray strays[] = {
        {"a refusal for another selection", XCB_ATOM_PRIMARY, 0, XCB_NONE},
        {"a refusal for another target", 0, driver.atom("TARGETS"), XCB_NONE},
        {"an answer into another property", 0, 0, driver.atom("SOME_OTHER_PROP")},
    };
    for (const Stray& stray : strays) {
        // Each case gets its own owner thread, joined at the end of the loop body, so its use of
        // `stray` by reference ends before the next case begins.
        SelectionOwnerThread owner(driver, [&](const xcb_selection_request_event_t* req) {
            driver.notify_selection(req->requestor, stray.selection ? stray.selection : req->selection,
                                    stray.target ? stray.target : req->target, stray.property);
            driver.answer_selection(req, "the real answer", 15);
        });
        char buf[64] = {};
        EXPECT_EQ(os_clipboard_get(buf, sizeof buf), 15u) << stray.name;
        EXPECT_STREQ(buf, "the real answer") << stray.name;
    }
}

}  // namespace
