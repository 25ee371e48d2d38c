// The window's own title bar: its elements and their places for each window state, and the hit
// regions handed to the window (later ones win, so buttons follow the caption); then the bar on a
// real window under a real window manager (openbox on a private Xvfb), its buttons clicked and its
// caption dragged with XTEST.
#include "engine/ui/ui_title_bar.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/ui/ui_system.h"
#include "support/test_main_thread.h"
#include "support/test_x_display.h"

namespace {

struct UiTitleBar : ::testing::Test {
    UISystem* ui = nullptr;
    void SetUp() override { ui = ui_create_sized(800, 600, 1, nullptr); }
    void TearDown() override { ui_shutdown(ui); }

    // One frame declaring only the title bar of `state`.
    void frame(const QvTitleBarState& state) {
        if (ui->layout_finished) ui_flush(ui);  // the last frame's layout is done with
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        ui_window_title_bar(ui, &state);
        ui_finish_layout(ui);
    }
    // The render command of the element with that id, or null.
    const Weave_RenderCommand* element(const char* name) {
        u32 id = Weave__HashString(Weave_String{true, (i32)strlen(name), name}, 0, 0).id;
        for (i32 i = 0; i < ui->commands.length; i++) {
            if (ui->commands.internalArray[i].id == id) return &ui->commands.internalArray[i];
        }
        return nullptr;
    }
    // Whether an outline (a border command) covers x, y, w, h: the outlined glyphs draw only that.
    bool outline(f32 x, f32 y, f32 w, f32 h) {
        for (i32 i = 0; i < ui->commands.length; i++) {
            const Weave_RenderCommand& c = ui->commands.internalArray[i];
            const Weave_BoundingBox& b = c.boundingBox;
            if (c.commandType == WEAVE_RENDER_COMMAND_TYPE_BORDER && b.x == x && b.y == y && b.width == w &&
                b.height == h)
                return true;
        }
        return false;
    }
    std::vector<QvHitRegion> regions() {
        QvHitRegion r[QV_HIT_REGION_MAX];
        u32 n = os_window_hit_regions(r, QV_HIT_REGION_MAX);
        return std::vector<QvHitRegion>(r, r + n);
    }
};

QvTitleBarState bar_state() {
    QvTitleBarState s = {};
    s.mode = 1;
    s.active = 1;
    s.height = 32;
    s.minimize_shown = s.maximize_shown = 1;
    s.focused = 1;
    s.title = "ORVEL";
    return s;
}

TEST_F(UiTitleBar, buttons_sit_at_the_right_edge_and_their_regions_follow_the_caption) {
    ASSERT_TRUE(ui->initialised);
    frame(bar_state());
    const Weave_RenderCommand* bar = element("QvWindowTitleBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->boundingBox.x, 0);
    EXPECT_EQ(bar->boundingBox.width, 800);
    EXPECT_EQ(bar->boundingBox.height, 32);
    EXPECT_EQ(bar->renderData.rectangle.backgroundColor.r, 32);
    struct Button {
        const char* name;
        f32 x;
        u32 hit;
    } buttons[] = {{"QvWindowMinimize", 662, QV_HIT_MINIMIZE},
                   {"QvWindowMaximize", 708, QV_HIT_MAXIMIZE},
                   {"QvWindowClose", 754, QV_HIT_CLOSE}};
    std::vector<QvHitRegion> r = regions();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].hit, (u32)QV_HIT_CAPTION);
    EXPECT_EQ(r[0].width, 800);
    EXPECT_EQ(r[0].height, 32);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(r[i + 1].x, buttons[i].x) << buttons[i].name;
        EXPECT_EQ(r[i + 1].width, 46) << buttons[i].name;
        EXPECT_EQ(r[i + 1].hit, buttons[i].hit) << buttons[i].name;
        const Weave_RenderCommand* b = element(buttons[i].name);
        // A button that is not hovered draws no background: its own command may be absent.
        if (b) {
            EXPECT_EQ(b->boundingBox.x, buttons[i].x) << buttons[i].name;
        }
    }
    EXPECT_TRUE(outline(726, 11, 10, 10)) << "the maximise square, centred in its button";
    EXPECT_EQ(element("QvWindowRestoreFront"), nullptr);
    const Weave_RenderCommand* a = element("QvWindowCloseA");
    ASSERT_NE(a, nullptr);
    EXPECT_NEAR(a->boundingBox.x + a->boundingBox.width / 2, 754 + 23, 0.01);
    // A point in the close button is the close button, not the caption.
    EXPECT_EQ(os_window_region_hit(770, 10, 800, 600, 0, r.data(), (u32)r.size()), (u32)QV_HIT_CLOSE);
    EXPECT_EQ(os_window_region_hit(300, 10, 800, 600, 0, r.data(), (u32)r.size()), (u32)QV_HIT_CAPTION);
}

TEST_F(UiTitleBar, window_states_change_the_glyphs_colours_and_regions) {
    QvTitleBarState s = bar_state();
    s.maximized = 1;
    s.focused = 0;
    frame(s);
    EXPECT_FALSE(outline(726, 11, 10, 10));
    EXPECT_TRUE(outline(729, 10, 8, 8)) << "the restore's back square";
    const Weave_RenderCommand* front = element("QvWindowRestoreFront");
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->renderData.rectangle.backgroundColor.r, 44) << "the inactive bar's grey hides the back square";
    EXPECT_EQ(element("QvWindowTitleBar")->renderData.rectangle.backgroundColor.g, 44);

    s = bar_state();
    s.hide_buttons = 1;
    s.title = nullptr;
    frame(s);
    std::vector<QvHitRegion> r = regions();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].hit, (u32)QV_HIT_CAPTION);
    EXPECT_EQ(r[0].width, 800);
    EXPECT_EQ(element("QvWindowCloseA"), nullptr);
    EXPECT_EQ(element("QvWindowTitleBar")->boundingBox.width, 800);
}

// ---- Under a window manager ----

// A window with the UI's title bar on a private X server with openbox running, so moves, maximise
// and minimise go through a real EWMH window manager.
struct UiTitleBarWindow : ::testing::Test {
    TestMainThread main_thread;
    TestXDisplay display;
    XDriver driver;
    pid_t wm = 0;
    UISystem* ui = nullptr;
    std::vector<OsWindowEvent> events;

    void SetUp() override {
        ASSERT_TRUE(display.start()) << "Xvfb could not start";
        ASSERT_TRUE(driver.open());
        std::string why = start_window_manager();
        if (!why.empty()) GTEST_SKIP() << why;
        OsWindowDesc desc = {"qv title bar", 480, 300, 0};
        ASSERT_EQ(os_window_open(&desc), 1u);
        os_window_set_title_bar_mode(1);
        // Mapped by the window manager (WM_STATE NormalState, 1) and framed without decorations
        // (no frame extents): only then is the window's place on the screen final.
        ASSERT_TRUE(wait_until([&] {
            return property(os_window_id(), "WM_STATE") == std::vector<u32>{1, 0} &&
                   property(os_window_id(), "_NET_FRAME_EXTENTS") == std::vector<u32>{0, 0, 0, 0};
        }));
        ui = ui_create_sized(480, 300, 1, nullptr);
        ASSERT_TRUE(ui && ui->initialised);
    }
    void TearDown() override {
        if (ui) ui_shutdown(ui);
        os_window_close();
        if (wm > 0) {
            kill(wm, SIGTERM);
            waitpid(wm, nullptr, 0);
        }
    }

    // Starts openbox on the test's display; empty when it runs, else why not.
    std::string start_window_manager() {
        wm = fork();
        if (wm == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execlp("openbox", "openbox", "--sm-disable", (char*)nullptr);
            _exit(127);
        }
        if (wm < 0) return "fork failed";
        // openbox names its check window on the root before it handles map requests, and drops
        // those that come while it starts: it is ready once it has managed a probe window (which
        // is mapped again now and then, in case a request was dropped).
        xcb_window_t probe = xcb_generate_id(driver.conn);
        xcb_create_window(driver.conn, XCB_COPY_FROM_PARENT, probe, driver.screen->root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, driver.screen->root_visual, 0, nullptr);
        std::string why = "openbox did not manage a window";
        for (u32 round = 0; round < 400; round++) {
            int status;
            if (waitpid(wm, &status, WNOHANG) == wm) {
                wm = 0;
                why = "openbox could not start (Debian package openbox; exit status " +
                      std::to_string(WEXITSTATUS(status)) + ")";
                break;
            }
            std::vector<u32> check = property(driver.screen->root, "_NET_SUPPORTING_WM_CHECK");
            if (check.size() == 1 && check[0] && round % 20 == 0) xcb_map_window(driver.conn, probe);
            if (!property(probe, "WM_STATE").empty()) {
                why.clear();
                break;
            }
            poll(nullptr, 0, 25);
        }
        xcb_destroy_window(driver.conn, probe);
        driver.sync();
        return why;
    }
    // A 32-bit property of a window, empty when absent.
    std::vector<u32> property(u32 window, const char* name) {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            driver.conn, xcb_get_property(driver.conn, 0, window, driver.atom(name), XCB_ATOM_ANY, 0, 32), nullptr);
        std::vector<u32> out;
        if (r && r->format == 32) {
            const u32* v = (const u32*)xcb_get_property_value(r);
            out.assign(v, v + xcb_get_property_value_length(r) / 4);
        }
        free(r);
        return out;
    }
    bool maximized_state() {
        std::vector<u32> state = property(os_window_id(), "_NET_WM_STATE");
        u32 found = 0;
        for (u32 a : state)
            found +=
                a == driver.atom("_NET_WM_STATE_MAXIMIZED_VERT") || a == driver.atom("_NET_WM_STATE_MAXIMIZED_HORZ");
        return found == 2;
    }
    void drain() {
        OsWindowEvent batch[64];
        u32 n;
        while ((n = os_window_poll(batch, 64)) > 0) events.insert(events.end(), batch, batch + n);
    }
    // Pumps the window until `done` holds; false when it did not within the rounds a server round
    // trip and the window manager's answer need (a missing answer, not a slow one, fails).
    bool wait_until(const std::function<bool()>& done) {
        for (u32 round = 0; round < 200; round++) {
            drain();
            if (done()) return true;
            pollfd p = {os_window_fd(), POLLIN, 0};
            poll(&p, 1, 25);
        }
        return false;
    }
    bool seen(u32 kind) {
        for (const OsWindowEvent& e : events)
            if (e.kind == kind) return true;
        return false;
    }
    // One UI frame at the window's size: the title bar hands its regions to the window.
    std::vector<QvHitRegion> frame() {
        u32 w, h;
        os_window_size(&w, &h);
        ui->width = w;
        ui->height = h;
        if (ui->layout_finished) ui_flush(ui);
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        ui_finish_layout(ui);
        QvHitRegion r[QV_HIT_REGION_MAX];
        u32 n = os_window_hit_regions(r, QV_HIT_REGION_MAX);
        return std::vector<QvHitRegion>(r, r + n);
    }
    // The window's rectangle on the screen: x, y, width, height.
    std::vector<i32> rect() {
        i32 g[4];
        driver.geometry(os_window_id(), g);
        return std::vector<i32>(g, g + 4);
    }
    // Whether the window is w x h on the server and the window has taken the size in (the next
    // frame lays the bar out for it).
    bool sized(u32 w, u32 h) {
        std::vector<i32> g = rect();
        u32 ww, wh;
        os_window_size(&ww, &wh);
        return (u32)g[2] == w && (u32)g[3] == h && ww == w && wh == h;
    }
    // The pointer onto the middle of a region, in screen pixels.
    void point_at(const QvHitRegion& r) {
        std::vector<i32> g = rect();
        driver.move_to((i16)(g[0] + r.x + r.width / 2), (i16)(g[1] + r.y + r.height / 2));
    }
    // Whether no client holds the pointer (the window manager has ended a move): a grab of our own
    // succeeds, and is let go at once.
    bool pointer_free() {
        xcb_grab_pointer_reply_t* g =
            xcb_grab_pointer_reply(driver.conn,
                                   xcb_grab_pointer(driver.conn, 0, driver.screen->root, 0, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                   nullptr);
        bool free_now = g && g->status == XCB_GRAB_STATUS_SUCCESS;
        free(g);
        if (free_now) xcb_ungrab_pointer(driver.conn, XCB_CURRENT_TIME);
        driver.sync();
        return free_now;
    }
    // The kinds of the events seen, for a failure's message.
    std::string kinds() {
        std::string out;
        for (const OsWindowEvent& e : events) out += std::to_string(e.kind) + " ";
        return out;
    }
    // A click of the primary button on a region, each half seen by the window.
    void click(const QvHitRegion& r) {
        ASSERT_TRUE(wait_until([&] { return pointer_free(); }));
        events.clear();
        point_at(r);
        driver.fake(XCB_BUTTON_PRESS, 1);
        os_window_sync();
        drain();
        driver.fake(XCB_BUTTON_RELEASE, 1);
        os_window_sync();
        drain();
    }
};

TEST_F(UiTitleBarWindow, buttons_and_a_caption_drag_act_through_the_window_manager) {
    std::vector<QvHitRegion> r = frame();
    ASSERT_EQ(r.size(), 4u);
    ASSERT_EQ(r[0].hit, (u32)QV_HIT_CAPTION);
    ASSERT_EQ(r[0].width, 480);
    EXPECT_EQ(property(os_window_id(), "_MOTIF_WM_HINTS"), (std::vector<u32>{2, 0, 0, 0, 0})) << "no decorations";

    // A caption drag: the press hands the move to the window manager, which follows the pointer
    // until the release. Its move starts from the press, so the pointer is nudged until the window
    // has followed it: by then the window manager holds the pointer and takes the release.
    std::vector<i32> before = rect();
    const i32 dx = 150, dy = 90;
    i16 px = (i16)(before[0] + 100), py = (i16)(before[1] + r[0].height / 2);  // the caption, left of the buttons
    events.clear();
    driver.move_to(px, py);
    driver.fake(XCB_BUTTON_PRESS, 1);
    os_window_sync();
    drain();
    u32 nudge = 0;
    EXPECT_TRUE(wait_until([&] {
        driver.move_to((i16)(px + dx), (i16)(py + dy - (i16)(++nudge & 1)));
        driver.move_to((i16)(px + dx), (i16)(py + dy));
        std::vector<i32> now = rect();
        return now[0] == before[0] + dx && now[1] == before[1] + dy;
    }));
    driver.fake(XCB_BUTTON_RELEASE, 1);
    os_window_sync();
    EXPECT_TRUE(wait_until([&] { return seen(OS_WINDOW_EVENT_MOVE); }));
    EXPECT_TRUE(wait_until([&] { return pointer_free(); })) << "the window manager ends the move at the release";
    EXPECT_FALSE(seen(OS_WINDOW_EVENT_BUTTON)) << "the caption keeps its presses";
    std::vector<i32> moved = rect();
    EXPECT_EQ(moved[0], before[0] + dx);
    EXPECT_EQ(moved[1], before[1] + dy);
    EXPECT_EQ(moved[2], 480) << "a move, not a resize";

    // Maximise: the window manager fills its work area; the next frame's buttons follow the edge.
    std::vector<u32> area = property(driver.screen->root, "_NET_WORKAREA");
    ASSERT_GE(area.size(), 4u);
    click(r[2]);
    EXPECT_TRUE(wait_until([&] { return maximized_state(); }));
    EXPECT_TRUE(wait_until([&] { return sized(area[2], area[3]); }));
    EXPECT_EQ(os_window_maximized(), 1u);
    EXPECT_FALSE(seen(OS_WINDOW_EVENT_BUTTON)) << "the button keeps its click";
    r = frame();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[3].x + r[3].width, (f32)area[2]) << "close at the maximised window's right edge";

    // The same button restores.
    click(r[2]);
    EXPECT_TRUE(wait_until([&] { return !maximized_state() && sized(480, 300); }));
    EXPECT_EQ(os_window_maximized(), 0u);
    r = frame();

    // Close asks the program; the window stays until it decides.
    click(r[3]);
    EXPECT_TRUE(wait_until([&] { return seen(OS_WINDOW_EVENT_CLOSE); })) << kinds();
    EXPECT_EQ(os_window_is_open(), 1u);

    // Minimise: the window manager iconifies the window (WM_STATE IconicState, 3).
    click(r[1]);
    EXPECT_TRUE(wait_until(
        [&] { return !property(os_window_id(), "WM_STATE").empty() && property(os_window_id(), "WM_STATE")[0] == 3; }));
}

}  // namespace
