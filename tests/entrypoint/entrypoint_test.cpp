// The process entry, start-up, frame step and shutdown, seen from a real application process: the
// test application (tests/helpers/qv_test_app.cpp) runs as a child and reports what its hooks saw.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app_run.h"
#include "lib/image/image.h"
#include "support/test_temp_dir.h"

namespace {

std::string app_read_file(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

AppRun run_app(const char* args) {
    return app_run(std::string(QV_TEST_APP) + " " + args);
}

// Session logs go to a folder of the test's own; the lane plan comes from --lanes alone.
struct EntrypointTest : AppRunTest {};

TEST_F(EntrypointTest, hooks_run_in_order_on_every_lane_with_frames_behind_barriers) {
    struct Case {
        const char* lanes;
        const char* lane_line;
        const char* frame_line;
    } cases[] = {
        {"1", "app: lanes 1 init_calls 1 init_lanes 1 init_on_main 1", "app: frames 6 frame_calls 6 violations 0"},
        {"3", "app: lanes 3 init_calls 3 init_lanes 7 init_on_main 1", "app: frames 6 frame_calls 18 violations 0"},
        {"4", "app: lanes 4 init_calls 4 init_lanes 15 init_on_main 1", "app: frames 6 frame_calls 24 violations 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lanes);
        AppRun run = run_app((std::string("--no-gpu --fixed-dt --quit-after 5 --lanes ") + c.lanes).c_str());
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(has(run, "app: order register_types,host_messages,state_size,init,shutdown\n")) << run.output;
        EXPECT_TRUE(has(run, c.lane_line)) << run.output;
        EXPECT_TRUE(has(run, c.frame_line)) << run.output;
        EXPECT_TRUE(has(run, "app: state_zeroed 1")) << run.output;
        // Shutdown: the running flag is already clear, the context still published, main thread.
        EXPECT_TRUE(has(run, "app: at_shutdown running 0 app_get 1 main 1")) << run.output;
    }
}

TEST_F(EntrypointTest, quit_is_seen_with_the_next_frame_input_and_ends_the_loop_after_it) {
    // qv_quit in frame 3: frame 4 takes the request with its input and is the last frame.
    AppRun run = run_app("--no-gpu --fixed-dt --quit-after 3 --lanes 2");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(has(run, "app: frames 4 frame_calls 8 violations 0 frames_after_quit 1")) << run.output;
}

TEST_F(EntrypointTest, offscreen_runs_its_frames_on_a_gpu_device) {
    AppRun run = run_app("--offscreen --fixed-dt --quit-after 3 --lanes 2");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "vulkan: adapter ")) << run.output;
    EXPECT_TRUE(has(run, "app: frames 4 frame_calls 8 violations 0 frames_after_quit 1")) << run.output;
    EXPECT_FALSE(has(run, "device lost")) << run.output;
}

TEST_F(EntrypointTest, fixed_dt_steps_exactly_a_sixtieth_of_a_second) {
    AppRun run = run_app("--no-gpu --fixed-dt --quit-after 59 --lanes 2");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(has(run, "app: dt 0.016666668 varied 0 time 1.000000")) << run.output;
}

TEST_F(EntrypointTest, game_time_keeps_counting_after_days_of_frames) {
    // Six days in, a sixtieth of a second is below half a step of a 32-bit float: each frame's
    // dt must still reach the game time, which after 60 more frames is one second later.
    struct Case {
        const char* origin;
        const char* time;
    } cases[] = {
        {"131072", "time 131073.000000"},  // a step of 1/64 s: each sixtieth rounded down
        {"262144", "time 262145.000000"},  // a step of 1/32 s: each sixtieth rounded up
        {"524288", "time 524289.000000"},  // a step of 1/16 s: each sixtieth lost
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        AppRun run =
            run_app((std::string("--no-gpu --fixed-dt --quit-after 59 --lanes 1 --time-origin ") + c.origin).c_str());
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(has(run, c.time)) << run.output;
    }
}

// The system passes only the low byte of an exit code on: a failure code of 256 or a multiple of
// it must not reach the parent as success.
TEST_F(EntrypointTest, an_exit_code_past_a_byte_still_ends_the_run_as_a_failure) {
    struct Case {
        const char* code;
        int status;
    } cases[] = {
        {"0", 0}, {"3", 3}, {"255", 255}, {"256", 255}, {"512", 255}, {"4294967295", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        AppRun run =
            run_app((std::string("--no-gpu --fixed-dt --quit-after 1 --lanes 1 --exit-code ") + c.code).c_str());
        EXPECT_EQ(run.exit_code, c.status) << run.output;
        EXPECT_TRUE(has(run, "app: order register_types,host_messages,state_size,init,shutdown")) << run.output;
    }
}

TEST_F(EntrypointTest, sigterm_and_ctrl_c_set_the_quit_request) {
    // SIGTERM sets the request inside its handler: the next frame sees it and is the last.
    AppRun run = run_app("--no-gpu --fixed-dt --signal-at 2 --signal TERM --lanes 2");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "app: frames 3 frame_calls 6 violations 0 frames_after_quit 1")) << run.output;
    // Ctrl+C reaches the engine through the console thread, a moment later; the 100 ms frames of
    // a --no-gpu run leave it time, and the run must end normally rather than by the signal.
    run = run_app("--no-gpu --signal-at 2 --signal INT --lanes 1");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "app: order register_types,host_messages,state_size,init,shutdown")) << run.output;
}

TEST_F(EntrypointTest, refused_options_end_the_start_with_their_message) {
    struct Case {
        const char* args;
        int exit_code;
        const char* message;
    } cases[] = {
        {"--no-gpu --headless", 1,
         "--headless was removed: use --offscreen (renders, no window) or --no-gpu (no GPU device)"},
        {"--headless-gpu", 1, "--headless-gpu was removed: use --offscreen"},
        {"--no-graphics", 1, "--no-graphics was removed: use --no-gpu"},
        {"--offscreen --no-gpu", 1,
         "--offscreen and --no-gpu are exclusive: --offscreen renders without a window, --no-gpu has no GPU"},
        {"--no-gpu --uncapped --max-fps 30", 1, "--uncapped and --max-fps are exclusive: --uncapped has no cap"},
        {"--no-gpu --fixed-dt --max-fps 30", 1, "--fixed-dt and --max-fps are exclusive: --fixed-dt runs uncapped"},
        {"--no-gpu --max-fps 0", 1, "--max-fps needs a rate in frames per second, got '0'"},
        {"--no-gpu --max-fps fast", 1, "--max-fps needs a rate in frames per second, got 'fast'"},
        {"--no-gpu --max-fps 12x", 1, "--max-fps needs a rate in frames per second, got '12x'"},
        {"--no-gpu --max-fps", 1, "--max-fps needs a rate in frames per second, got ''"},
        // Without the refusal the period rounds to 0 ns and the run goes uncapped: --quit-after ends it.
        {"--no-gpu --quit-after 2 --max-fps 1000000001", 1,
         "--max-fps 1000000001 is above the highest rate, 1000000000 frames per second (1 ns a frame)"},
        {"--no-gpu --embed", 1, "--embed presents into Studio's game view: it cannot run with --offscreen or --no-gpu"},
        {"--embed --uncapped", 1, "--embed paces with Studio's game view: it cannot run with --uncapped or --max-fps"},
        // Started by hand rather than by the editor: no channel to reach it through.
        {"--embed", 2, "embed: --embed needs the QV_EMBED_PIPE channel; only Ostrel Studio starts a game this way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        AppRun run = run_app(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        EXPECT_TRUE(has(run, c.message)) << run.output;
        EXPECT_FALSE(has(run, "app: order")) << "no hook may run after a refusal";
    }
}

TEST_F(EntrypointTest, a_bad_window_size_is_logged_and_the_run_goes_on) {
    for (const char* size : {"15x100", "640x", "x480", "640x480x2", "640X480", "16385x100"}) {
        SCOPED_TRACE(size);
        AppRun run =
            run_app((std::string("--no-gpu --fixed-dt --quit-after 1 --lanes 1 --window-size ") + size).c_str());
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_TRUE(has(run, std::string("--window-size wants <w>x<h> in pixels (16 to 16384), got ") + size));
        EXPECT_TRUE(has(run, "app: frames 2")) << run.output;
    }
}

TEST_F(EntrypointTest, a_required_xr_start_without_a_gpu_inits_and_shuts_down_without_frames) {
    AppRun run = run_app("--no-gpu --xr --lanes 2");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(has(run, "xr: QvAppConfig.xr is REQUIRED, but the app runs without a GPU; exiting")) << run.output;
    EXPECT_TRUE(has(run, "app: order register_types,host_messages,state_size,init,shutdown\n")) << run.output;
    EXPECT_TRUE(has(run, "app: frames 0 frame_calls 0")) << run.output;
    // --no-xr wins over --xr.
    run = run_app("--no-gpu --fixed-dt --xr --no-xr --quit-after 1 --lanes 1");
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(EntrypointTest, declared_host_messages_make_a_channel_between_the_type_table_and_the_state) {
    AppRun run = run_app("--no-gpu --fixed-dt --quit-after 1 --lanes 1 --host-messages");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(has(run, "app: order register_types,host_messages,host_schema_hash,state_size,init,shutdown\n"))
        << run.output;
    // The channel exists; with no host attached nothing is sent and nothing is refused.
    EXPECT_FALSE(has(run, "host messages:")) << run.output;
}

}  // namespace

TEST_F(EntrypointTest, a_scripted_screenshot_writes_the_presented_frame_as_an_opaque_png) {
    TestTempDir dir;
    ASSERT_TRUE(dir.make("qv_shot"));
    struct Case {
        const char* graphics;
        const char* log;  // what the run says about the capture
        bool written;
    } cases[] = {
        {"--offscreen", "screenshot saved: ", true},
        {"--no-gpu", "screenshot ignored: no gpu device, so nothing was rendered", false},
    };
    for (const Case& c : cases) {
        std::string path = dir / (std::string("shot") + (c.written ? "1" : "0") + ".png");
        AppRun run = run_app(
            (std::string(c.graphics) + " --fixed-dt --lanes 2 --commands \"0.05:screenshot:" + path + ";0.2:quit\"")
                .c_str());
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(has(run, c.log)) << run.output;
        std::string png = app_read_file(path);
        ASSERT_EQ(!png.empty(), c.written) << c.graphics;
        if (!c.written) continue;
        EXPECT_TRUE(has(run, path + " (320x200)")) << run.output;
        ImageInfo info = {};
        u8* pixels = image_decode_rgba8(png.data(), png.size(), nullptr, &info);
        ASSERT_NE(pixels, nullptr) << info.error;
        EXPECT_EQ(info.width, 320u);
        EXPECT_EQ(info.height, 200u);
        u32 transparent = 0;
        for (u32 i = 0; i < 320 * 200; i++) transparent += pixels[i * 4 + 3] != 255;
        EXPECT_EQ(transparent, 0u) << "a saved screenshot is opaque";
        image_free(pixels, &info);
    }
}
