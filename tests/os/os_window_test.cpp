// The X window on a real X server (Xvfb): open, resize, move and close, then keys, typed text with
// a compose sequence, mouse buttons, the wheel and raw motion sent through XTEST.
#include "os/os_window.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <functional>
#include <vector>

#include "support/test_x_display.h"

namespace {

// A second client that plays the user (XTEST) and the window manager (close requests).
struct XDriver {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    bool open() {
        conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn)) return false;
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        return true;
    }
    ~XDriver() {
        if (conn) xcb_disconnect(conn);
    }
    void sync() { free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }
    void fake(u8 type, u8 detail, i16 x = 0, i16 y = 0) {
        xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, screen->root, x, y, 0);
        sync();
    }
    void key(u8 keycode) {
        fake(XCB_KEY_PRESS, keycode);
        fake(XCB_KEY_RELEASE, keycode);
    }
    void click(u8 button) {
        fake(XCB_BUTTON_PRESS, button);
        fake(XCB_BUTTON_RELEASE, button);
    }
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, strlen(name), name), nullptr);
        xcb_atom_t a = r->atom;
        free(r);
        return a;
    }
    // The keycode that carries a keysym in the core mapping; 0 when none.
    u8 keycode_of(u32 keysym) {
        const xcb_setup_t* setup = xcb_get_setup(conn);
        u8 first = setup->min_keycode;
        xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, first, setup->max_keycode - first + 1), nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        u32 per = r->keysyms_per_keycode;
        u8 found = 0;
        for (u32 k = 0; k <= (u32)(setup->max_keycode - first) && !found; k++)
            for (u32 i = 0; i < per; i++)
                if (syms[k * per + i] == keysym) found = (u8)(first + k);
        free(r);
        return found;
    }
};

struct OsWindowTest : ::testing::Test {
    TestXDisplay display;
    XDriver driver;
    std::vector<OsWindowEvent> events;

    void SetUp() override {
        ASSERT_TRUE(display.start()) << "no X display and Xvfb could not start";
        ASSERT_TRUE(driver.open());
    }
    void TearDown() override { os_window_close(); }

    void open_window() {
        OsWindowDesc desc = {"qv window test", 320, 200};
        ASSERT_EQ(os_window_open(&desc), 1u);
        driver.fake(XCB_MOTION_NOTIFY, 0, 100, 100);  // the pointer into the window
        drain();
        events.clear();
    }
    void drain() {
        OsWindowEvent batch[64];
        u32 n;
        while ((n = os_window_poll(batch, 64)) > 0) events.insert(events.end(), batch, batch + n);
    }
    // Reads events until one satisfies `want`; false when none came in the wait allowed for a
    // server round trip (a missing event, not a slow one, fails the test).
    bool wait_for(const std::function<bool(const OsWindowEvent&)>& want) {
        for (u32 round = 0; round < 100; round++) {
            drain();
            for (const OsWindowEvent& e : events)
                if (want(e)) return true;
            pollfd p = {os_window_fd(), POLLIN, 0};
            poll(&p, 1, 50);
        }
        return false;
    }
    std::vector<OsWindowEvent> of_kind(u32 kind) const {
        std::vector<OsWindowEvent> out;
        for (const OsWindowEvent& e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
};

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

    // The window manager's close request: WM_DELETE_WINDOW through WM_PROTOCOLS.
    xcb_client_message_event_t m = {};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = os_window_id();
    m.type = driver.atom("WM_PROTOCOLS");
    m.data.data32[0] = driver.atom("WM_DELETE_WINDOW");
    xcb_send_event(driver.conn, 0, os_window_id(), XCB_EVENT_MASK_NO_EVENT, (const char*)&m);
    driver.sync();
    EXPECT_TRUE(wait_for([](const OsWindowEvent& e) { return e.kind == OS_WINDOW_EVENT_CLOSE; }));
    EXPECT_EQ(os_window_is_open(), 1u) << "a close request leaves the decision to the program";
    os_window_close();
    EXPECT_EQ(os_window_is_open(), 0u);
    EXPECT_EQ(os_window_fd(), -1);
}

TEST_F(OsWindowTest, keys_arrive_as_scan_codes_with_their_text) {
    open_window();
    u8 a = driver.keycode_of('a'), shift = driver.keycode_of(0xffe1), enter = driver.keycode_of(0xff0d);
    ASSERT_TRUE(a && shift && enter);
    driver.key(a);
    driver.fake(XCB_KEY_PRESS, shift);
    driver.key(a);
    driver.fake(XCB_KEY_RELEASE, shift);
    driver.key(enter);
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

TEST_F(OsWindowTest, a_compose_sequence_types_one_character) {
    // Give a spare key the dead acute before the window reads the layout.
    const xcb_setup_t* setup = xcb_get_setup(driver.conn);
    u8 spare = setup->max_keycode;
    xcb_keysym_t dead_acute[2] = {0xfe51, 0xfe51};
    xcb_change_keyboard_mapping(driver.conn, 1, spare, 2, dead_acute);
    driver.sync();
    open_window();
    u8 e = driver.keycode_of('e');
    ASSERT_TRUE(e);
    driver.key(spare);
    driver.key(e);
    driver.key(e);
    ASSERT_TRUE(wait_for([&](const OsWindowEvent& ev) {
        return of_kind(OS_WINDOW_EVENT_KEY).size() >= 6 && ev.kind == OS_WINDOW_EVENT_KEY;
    }));
    std::vector<OsWindowEvent> chars = of_kind(OS_WINDOW_EVENT_CHAR);
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0].code, 0xE9u) << "dead acute then e gives e with acute";
    EXPECT_EQ(chars[1].code, (u32)'e');
}

TEST_F(OsWindowTest, buttons_wheel_pointer_and_raw_motion) {
    open_window();
    driver.click(1);
    driver.click(3);
    driver.click(4);
    driver.click(5);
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
    for (const OsWindowEvent& m : of_kind(OS_WINDOW_EVENT_MOTION)) dx += m.x, dy += m.y;
    EXPECT_EQ(dx, 5.0f);
    EXPECT_EQ(dy, -3.0f);
}

TEST(OsWindowNoDisplay, opening_without_a_server_fails_with_a_message) {
    const char* saved = getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    setenv("DISPLAY", ":999", 1);
    OsWindowDesc desc = {"x", 10, 10};
    EXPECT_EQ(os_window_open(&desc), 0u);
    EXPECT_EQ(os_window_is_open(), 0u);
    if (saved)
        setenv("DISPLAY", keep.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

}  // namespace
