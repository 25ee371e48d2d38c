// The main window of a real application process on a private X server: the test plays the user
// through XTEST and the window manager through client messages, and the application reports what
// its input state saw. Also the placement file and tiling.
#include "entrypoint/qv_window.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/engine_state.h"
#include "app_run.h"
#include "engine/input/input_frame.h"
#include "os/os_window.h"
#include "support/test_main_thread.h"
#include "support/test_x_display.h"

namespace {

struct WindowRunTest : AppRunTest {
    TestXDisplay display;
    XDriver driver;
    std::string data_dir;
    AppRun run{};
    std::thread child;
    std::atomic<bool> ended{false};

    void SetUp() override {
        AppRunTest::SetUp();
        ASSERT_TRUE(display.start());
        ASSERT_TRUE(driver.open());
        data_dir = getenv("XDG_DATA_HOME");
    }
    void TearDown() override {
        if (child.joinable()) child.join();
    }
    std::string placement_path() const { return data_dir + "/qv_script_app/window.dat"; }

    void start(const std::string& args) {
        // A run that stops answering is ended after a minute rather than holding the suite.
        std::string command = "timeout -s KILL 60 " + std::string(QV_SCRIPT_APP) + " --max-fps 60 --lanes 1 " + args;
        ended = false;
        child = std::thread([this, command] {
            run = app_run(command);
            ended = true;
        });
    }
    // The application's window once it is up and has the keyboard focus (so that it gets the
    // keys typed from here on); 0 when it did not come within 60 s.
    u32 wait_for_window() {
        for (u32 i = 0; i < 1200 && !ended; i++) {
            u32 w = driver.find_window("qv script app");
            xcb_get_input_focus_reply_t* f =
                xcb_get_input_focus_reply(driver.conn, xcb_get_input_focus(driver.conn), nullptr);
            bool focused = f && w && f->focus == w;
            free(f);
            if (focused) return w;
            usleep(50000);
        }
        return 0;
    }
    void finish(u32 window) {
        driver.ask_to_close(window);
        child.join();
    }
};

TEST_F(WindowRunTest, input_reaches_the_application_and_close_ends_the_run) {
    start("");
    u32 window = wait_for_window();
    if (!window) child.join();
    ASSERT_NE(window, 0u) << run.output;
    i32 g[4];
    driver.geometry(window, g);
    EXPECT_EQ(g[2], 320) << "the configured size in points at 96 DPI";
    EXPECT_EQ(g[3], 200);
    driver.move_to(50, 40);
    driver.key(driver.keycode_of('h'));
    driver.key(driver.keycode_of('i'));
    driver.key(driver.keycode_of(0xff0d));  // Return
    driver.click(1);
    driver.click(4);  // one wheel notch up
    u32 size[2] = {400, 300};
    xcb_configure_window(driver.conn, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    driver.sync();
    finish(window);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "app: enter presses 1 releases 1")) << run.output;
    EXPECT_TRUE(has(run, "app: typed 'hi'")) << run.output;
    EXPECT_TRUE(has(run, "app: mouse presses 1 releases 1 at 50.0,40.0")) << run.output;
    EXPECT_TRUE(has(run, "app: wheel 1.00")) << run.output;
    EXPECT_TRUE(has(run, "app: size 400x300")) << run.output;
    EXPECT_TRUE(has(run, "keyboard: layout read, 0 shortcut labels on other keys")) << run.output;

    // The placement was saved at the close: 64 bytes, the client rectangle at 0,0 of 400 x 300.
    FILE* f = fopen(placement_path().c_str(), "rb");
    ASSERT_TRUE(f) << placement_path();
    u8 bytes[80];
    size_t n = fread(bytes, 1, sizeof bytes, f);
    fclose(f);
    ASSERT_EQ(n, 64u);
    i32 words[16];
    memcpy(words, bytes, 64);
    EXPECT_EQ(words[0], 44);
    EXPECT_EQ(words[2], 1) << "shown normally";
    EXPECT_EQ(words[7], 0);
    EXPECT_EQ(words[8], 0);
    EXPECT_EQ(words[9], 400);
    EXPECT_EQ(words[10], 300);
}

TEST_F(WindowRunTest, a_new_screen_dpi_keeps_the_size_in_points_and_doubles_the_pixels) {
    start("");
    u32 window = wait_for_window();
    if (!window) child.join();
    ASSERT_NE(window, 0u) << run.output;
    driver.set_xft_dpi(192);
    i32 g[4] = {};
    for (u32 i = 0; i < 200 && g[2] != 640; i++) {
        usleep(20000);
        driver.geometry(window, g);
    }
    EXPECT_EQ(g[2], 640);
    EXPECT_EQ(g[3], 400);
    usleep(100000);  // a few frames at the new size
    finish(window);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "app: size 320x200")) << run.output;
    EXPECT_TRUE(has(run, "app: render_dpr 2.00")) << run.output;
}

TEST_F(WindowRunTest, a_saved_placement_is_restored_and_tiling_wins_over_it) {
    mkdir((data_dir + "/qv_script_app").c_str(), 0700);
    i32 words[16] = {44, 0, 1, 0, 0, 0, 0, 100, 120, 500, 420};
    FILE* f = fopen(placement_path().c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(words, 1, 64, f);
    fclose(f);

    // Then the right half of the 1024 x 768 screen, and a tiled window saves no placement.
    struct Case {
        const char* args;
        i32 geometry[4];
    } cases[] = {{"", {100, 120, 400, 300}}, {"--window-tile 1,0,2,1", {512, 0, 512, 768}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        start(c.args);
        u32 window = wait_for_window();
        if (!window) child.join();
        ASSERT_NE(window, 0u) << run.output;
        // The child places its window after mapping it; on a loaded machine that lands a little
        // later, so the geometry is polled to a deadline.
        i32 g[4] = {};
        for (u32 tries = 0; tries < 250; tries++) {
            driver.geometry(window, g);
            if (!memcmp(g, c.geometry, sizeof g)) break;
            usleep(20000);
        }
        for (u32 i = 0; i < 4; i++) EXPECT_EQ(g[i], c.geometry[i]) << i;
        unlink(placement_path().c_str());
        finish(window);
        EXPECT_EQ(run.exit_code, 0) << run.output;
    }
    EXPECT_NE(access(placement_path().c_str(), F_OK), 0) << "no window.dat after a tiled run";
}

TEST_F(WindowRunTest, a_placement_off_every_screen_comes_back_and_a_corrupt_one_is_ignored) {
    mkdir((data_dir + "/qv_script_app").c_str(), 0700);
    // The client rectangle (left, top, right, bottom) in window.dat, on the 1024 x 768 screen.
    struct Case {
        const char* name;
        i32 normal[4];
        i32 geometry[4];  // -1: wherever the window starts
    } cases[] = {
        {"right of and below the screen", {5000, 4000, 5400, 4300}, {624, 468, 400, 300}},
        {"left of and above the screen", {-5000, -5000, -4600, -4700}, {0, 0, 400, 300}},
        {"sides whose width overflows", {INT32_MIN, 0, INT32_MAX, 100}, {-1, -1, 320, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        i32 words[16] = {44, 0, 1, 0, 0, 0, 0, c.normal[0], c.normal[1], c.normal[2], c.normal[3]};
        FILE* f = fopen(placement_path().c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(words, 1, 64, f);
        fclose(f);
        start("");
        u32 window = wait_for_window();
        if (!window) child.join();
        ASSERT_NE(window, 0u) << run.output;
        i32 g[4] = {};
        auto matches = [&] {
            for (u32 i = 0; i < 4; i++)
                if (c.geometry[i] != -1 && g[i] != c.geometry[i]) return false;
            return true;
        };
        for (u32 tries = 0; tries < 250; tries++) {
            driver.geometry(window, g);
            if (matches()) break;
            usleep(20000);
        }
        for (u32 i = 0; i < 4; i++) {
            if (c.geometry[i] != -1) {
                EXPECT_EQ(g[i], c.geometry[i]) << i;
            }
        }
        unlink(placement_path().c_str());
        finish(window);
        EXPECT_EQ(run.exit_code, 0) << run.output;
    }
}

TEST_F(WindowRunTest, drop_files_ole_drops_through_the_window_from_a_second_client) {
    std::string file = data_dir + "/dropped.txt", folder = data_dir + "/folder";
    FILE* f = fopen(file.c_str(), "wb");
    fputs("abc", f);
    fclose(f);
    mkdir(folder.c_str(), 0700);
    run = app_run("timeout -s KILL 60 " + std::string(QV_SCRIPT_APP) +
                  " --max-fps 60 --lanes 1 --commands \"0.3:drop_files_ole:" + file + "|" + folder + "|" + data_dir +
                  "/missing;0.3:drop_files_ole:;2:quit\"");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "drop target: the window takes XDND drops")) << run.output;
    EXPECT_TRUE(has(run, "command: drop_files_ole queued on the drop target thread")) << run.output;
    EXPECT_TRUE(has(run, "drop_files_ole: no usable path in ''")) << run.output;
    EXPECT_TRUE(has(run, "app: dropped 2 ")) << run.output;
}

TEST_F(AppRunTest, a_windowed_run_without_an_x_server_fails_to_create_its_window) {
    env.set("DISPLAY", ":999");
    AppRun run = app_run(std::string(QV_SCRIPT_APP) + " --lanes 1");
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(has(run, "Failed to create window")) << run.output;
    EXPECT_FALSE(has(run, "app: ")) << "no hook may run";
}

// The window procedure on its own: each platform event lands in the pending frame or the engine's
// state as the pump would put it there; Alt+F4 and the close button ask to quit.
TEST(QvWindowProc, window_events_become_pending_input_and_quit_requests) {
    TestMainThread main_thread;
    struct Case {
        const char* what;
        OsWindowEvent events[2];
        u32 count;
        u32 kind;  // the pending frame's last event kind, or ~0u for none
        u32 quit;
    } cases[] = {
        {"a key", {{OS_WINDOW_EVENT_KEY, 30, 1, 0, 0}}, 1, INPUT_EVENT_KEY_DOWN, 0},
        {"a release", {{OS_WINDOW_EVENT_KEY, 30, 0, 0, 0}}, 1, INPUT_EVENT_KEY_UP, 0},
        {"a button", {{OS_WINDOW_EVENT_BUTTON, 1, 1, 5, 5}}, 1, INPUT_EVENT_KEY_DOWN, 0},
        {"typed text", {{OS_WINDOW_EVENT_CHAR, 'q', 1, 0, 0}}, 1, INPUT_EVENT_CHAR, 0},
        {"the wheel", {{OS_WINDOW_EVENT_WHEEL, 0, 0, 0, 1}}, 1, INPUT_EVENT_WHEEL, 0},
        {"an unknown key", {{OS_WINDOW_EVENT_KEY, 240, 1, 0, 0}}, 1, ~0u, 0},
        {"the close button", {{OS_WINDOW_EVENT_CLOSE, 0, 0, 0, 0}}, 1, ~0u, 1},
        {"Alt+F4",
         {{OS_WINDOW_EVENT_KEY, 56, 1, 0, 0}, {OS_WINDOW_EVENT_KEY, 62, 1, 0, 0}},
         2,
         INPUT_EVENT_KEY_DOWN,
         1},
    };
    for (const Case& c : cases) {
        QvEngineState* e = qv_engine();
        e->pending.event_count = 0;
        qv_quit_cancel();
        for (u32 i = 0; i < c.count; i++) qv_window_proc(&c.events[i]);
        u32 last = e->pending.event_count ? e->pending.events[e->pending.event_count - 1].kind : ~0u;
        EXPECT_EQ(last, c.kind) << c.what;
        EXPECT_EQ(qv_quit_requested(), c.quit) << c.what;
    }
    const OsWindowEvent alt_up = {OS_WINDOW_EVENT_KEY, 56, 0, 0, 0};
    qv_window_proc(&alt_up);
    qv_engine()->pending.event_count = 0;
    qv_quit_cancel();
}

// More events than a frame holds: the ones past the twentieth open the next frame in their order,
// before anything that comes later, so the last release still ends its press.
TEST(QvWindowProc, events_past_a_full_frame_open_the_next_one_in_order) {
    TestMainThread main_thread;
    QvEngineState* e = qv_engine();
    e->pending.event_count = 0;
    const OsWindowEvent down = {OS_WINDOW_EVENT_KEY, 30, 1, 0, 0}, up = {OS_WINDOW_EVENT_KEY, 30, 0, 0, 0};
    for (u32 i = 0; i < 11; i++) {  // 22 events
        qv_window_proc(&down);
        qv_window_proc(&up);
    }
    const OsWindowEvent wheel = {OS_WINDOW_EVENT_WHEEL, 0, 0, 0, 1};
    qv_window_proc(&wheel);  // comes after the held ones
    EXPECT_EQ(e->pending.event_count, QV_INPUT_MAX_EVENTS);
    const u32 next[] = {INPUT_EVENT_KEY_DOWN, INPUT_EVENT_KEY_UP, INPUT_EVENT_WHEEL};
    e->pending.event_count = 0;  // the frame step took the frame
    qv_frame_pending_taken();
    ASSERT_EQ(e->pending.event_count, 3u);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(e->pending.events[i].kind, next[i]) << i;
    e->pending.event_count = 0;
    qv_frame_pending_taken();
    EXPECT_EQ(e->pending.event_count, 0u) << "nothing is held twice";
}

// A window made or resized at a size in points on a screen of the given DPI reads that size back:
// the pixels are points x DPI / 96 and the points pixels x 96 / DPI, with no rounding loss between.
TEST(QvWindowPoints, a_size_in_points_reads_back_the_same_at_any_dpi) {
    TestMainThread main_thread;
    TestXDisplay display;
    ASSERT_TRUE(display.start());
    XDriver driver;
    ASSERT_TRUE(driver.open());
    struct Case {
        u32 dpi;
        u32 width, height;                // made
        u32 resize_width, resize_height;  // then resized to
    } cases[] = {
        {96, 1280, 720, 640, 360},  {110, 1920, 1056, 960, 528}, {115, 1920, 1056, 1632, 960},
        {125, 1920, 960, 960, 480}, {140, 1920, 1080, 960, 528}, {144, 1280, 720, 640, 360},
        {192, 640, 400, 320, 200},
    };
    for (const Case& c : cases) {
        driver.set_xft_dpi(c.dpi);
        ASSERT_EQ(qv_window_create(c.width, c.height), 1u) << c.dpi;
        u32 w = 0, h = 0;
        qv_window_points(&w, &h);
        EXPECT_EQ(w, c.width) << "made at Xft.dpi " << c.dpi;
        EXPECT_EQ(h, c.height) << "made at Xft.dpi " << c.dpi;
        u32 pixels_w = 0, pixels_h = 0;
        os_window_size(&pixels_w, &pixels_h);
        const u32 made_w = pixels_w;
        qv_window_resize_points(c.resize_width, c.resize_height);
        for (u32 i = 0; i < 500 && pixels_w == made_w; i++) {
            usleep(10000);
            qv_pump_messages();
            os_window_size(&pixels_w, &pixels_h);
        }
        qv_window_points(&w, &h);
        EXPECT_EQ(w, c.resize_width) << "resized at Xft.dpi " << c.dpi;
        EXPECT_EQ(h, c.resize_height) << "resized at Xft.dpi " << c.dpi;
        qv_window_destroy();
    }
    driver.set_xft_dpi(0);
}

TEST(QvWindowTile, the_option_wants_four_numbers_of_a_grid_of_up_to_16) {
    struct Case {
        const char* text;
        u32 ok;
    } cases[] = {
        {"1,0,2,1", 1},  {"0,0,1,1", 1}, {"15,15,16,16", 1}, {"2,0,2,1", 0},  {"0,1,2,1", 0},
        {"0,0,17,1", 0}, {"0,0,0,1", 0}, {"1,0,2", 0},       {"1,0,2,1,", 0}, {"1,0,2,1x", 0},
        {"a,0,2,1", 0},  {"", 0},        {"1, 0,2,1", 0},
    };
    for (const Case& c : cases) {
        QvTileCell cell = {};
        EXPECT_EQ(qv_window_tile_parse(c.text, &cell), c.ok) << c.text;
    }
}

TEST(QvWindowTile, a_cell_is_its_share_of_the_area_for_any_grid) {
    struct Case {
        QvTileCell cell;
        i32 left, top, width, height;
        i32 rect[4];
        const char* name;
    } cases[] = {
        {{1, 0, 2, 1}, 10, 20, 1000, 700, {510, 20, 1010, 720}, "right half"},
        {{2, 1, 3, 2}, 0, 0, 1000, 701, {666, 350, 1000, 701}, "integer division"},
        // os_window_tile takes any u32 grid: products with the pixel size pass 2^31 and the
        // counts themselves pass the largest i32.
        {{2999999999u, 0, 3000000000u, 1}, 0, 0, 1920, 1080, {1919, 0, 1920, 1080}, "last of 3e9 columns"},
        {{0, 1500000000u, 1, 3000000000u}, -1920, 0, 1920, 1080, {-1920, 540, 0, 540}, "middle of 3e9 rows"},
        {{4294967294u, 4294967294u, 4294967295u, 4294967295u}, 0, 0, 1000, 900, {999, 899, 1000, 900}, "largest"},
    };
    for (const Case& c : cases) {
        i32 r[4];
        qv_window_tile_rect(&c.cell, c.left, c.top, c.width, c.height, r);
        for (u32 i = 0; i < 4; i++) EXPECT_EQ(r[i], c.rect[i]) << c.name << ", edge " << i;
    }
}

}  // namespace
