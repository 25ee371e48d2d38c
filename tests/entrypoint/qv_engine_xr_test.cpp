// The engine's XR policy seen from a parent: the test application runs as a child engine on
// lavapipe, through the system's OpenXR loader and the test-only runtime (scripted through
// QV_XR_FAKE), with the OpenXR core validation layer and the Vulkan validation layer on. What the
// parent sees: the exit code, the failure record on the progress pipe and the child's log.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "app_run.h"
#include "lib/image/image.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_temp_dir.h"

namespace {

// The child's XR world: the fake runtime named by a manifest in a folder of the test's own, or a
// manifest naming nothing (no runtime installed).
struct XrChildTest : AppRunTest {
    TestTempDir folder;
    void SetUp() override {
        AppRunTest::SetUp();
        ASSERT_TRUE(folder.make("qv_xr_child"));
        std::ofstream(folder / "runtime.json")
            << "{\"file_format_version\": \"1.0.0\", \"runtime\": {\"name\": \"qv fake\", \"library_path\": \""
            << QV_XR_FAKE_RUNTIME << "\"}}\n";
        env.set("XR_RUNTIME_JSON", (folder / "runtime.json").c_str());
        env.set("XR_ENABLE_API_LAYERS", "XR_APILAYER_LUNARG_core_validation");
        env.set("XR_CORE_VALIDATION_EXPORT_TYPE", "text");
        env.set("XR_CORE_VALIDATION_FILE_NAME", (folder / "validation.txt").c_str());
        env.set("XR_LOADER_DEBUG", nullptr);
        script(nullptr);
        env.set("QV_GPU_VALIDATE", "1");
        env.set("LP_NUM_THREADS", "2");
    }
    // The runtime's settings for the child. The session lists no LOCAL_FLOOR space: the system's
    // core validation layer predates it and would refuse it.
    void script(const char* settings) {
        env.set("QV_XR_FAKE", (std::string("no_local_floor=1 ") + (settings ? settings : "")).c_str());
    }
    void no_runtime() { env.set("XR_RUNTIME_JSON", (folder / "none.json").c_str()); }
    std::string validation_report() {
        std::ifstream in(folder / "validation.txt");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Neither layer found a fault in what the child did.
    void expect_validation_clean(const AppRun& run) {
        EXPECT_FALSE(has(run, "vulkan validation")) << run.output;
        EXPECT_EQ(validation_report().find("VUID-"), std::string::npos) << validation_report();
    }
};

std::string xr_app(bool optional, const std::string& args) {
    return std::string(optional ? QV_TEST_APP_XR : QV_TEST_APP) + " " + args;
}

// The failure records (state 8) a run sent its parent.
std::vector<ProgressRecord> failures(const AppRunProgress& r) {
    std::vector<ProgressRecord> out;
    for (const ProgressRecord& p : r.records)
        if (p.state == QV_PROGRESS_STATE_FAILED) out.push_back(p);
    return out;
}

const char* const k_no_headset =
    "No VR headset connected to this PC. Put on the Quest and turn on Quest Link (Quick Settings > Quest Link) with "
    "the Meta Horizon Link app running, or start SteamVR, then Run again.";
const char* const k_no_runtime =
    "No PC VR software on this PC. Install the Meta Horizon Link app (or SteamVR), then Run again.";
const char* const k_other = "The VR runtime could not start this app. Show full log has its xr: lines.";

TEST_F(XrChildTest, a_required_start_that_fails_ends_the_run_with_its_code_for_the_parent) {
    struct Case {
        const char* name;
        bool runtime;        // the fake is installed
        const char* script;  // QV_XR_FAKE
        const char* args;
        i32 code;  // of the failure record; 0: none is sent
        const char* text;
        const char* reason;
    } cases[] = {
        {"no runtime installed", false, nullptr, "--offscreen --xr", 13, k_no_runtime,
         "no OpenXR runtime with a headset (see the xr: lines above)"},
        {"no headset", true, "result.xrGetSystem=-35", "--offscreen --xr", 12, k_no_headset,
         "no OpenXR runtime with a headset (see the xr: lines above)"},
        {"the session refused", true, "result.xrCreateSession=-2", "--offscreen --xr", 14, k_other,
         "the session could not be created (see the xr: lines above)"},
        // Without a GPU the runtime is never asked, so there is nothing for the user to fix there.
        {"no GPU", true, nullptr, "--no-gpu --xr", 0, nullptr, "the app runs without a GPU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.runtime) no_runtime();
        script(c.script);
        AppRunProgress r = app_run_progress(xr_app(false, std::string(c.args) + " --fixed-dt --quit-after 5"));
        EXPECT_EQ(r.run.exit_code, 1) << r.run.output;
        EXPECT_TRUE(has(r.run, std::string("xr: QvAppConfig.xr is REQUIRED, but ") + c.reason + "; exiting"))
            << r.run.output;
        // The application was set up and shut down, and never ran a frame.
        EXPECT_TRUE(has(r.run, "app: order register_types,host_messages,state_size,init,shutdown")) << r.run.output;
        EXPECT_TRUE(has(r.run, "app: frames 0 frame_calls 0")) << r.run.output;
        std::vector<ProgressRecord> f = failures(r);
        if (c.code) {
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].counter1, c.code);
            EXPECT_STREQ(f[0].message, c.text);
        } else {
            EXPECT_TRUE(f.empty());
        }
        expect_validation_clean(r.run);
        env.set("XR_RUNTIME_JSON", (folder / "runtime.json").c_str());
    }
}

TEST_F(XrChildTest, optional_runs_flat_when_xr_cannot_start_and_no_xr_wins_over_xr) {
    struct Case {
        const char* name;
        bool optional_app;
        bool runtime;
        const char* script;
        const char* args;
        const char* line;  // what the run says; null: nothing about XR at all
    } cases[] = {
        {"optional, no runtime", true, false, nullptr, "",
         "xr: OPTIONAL and unavailable at boot; running flat until restart"},
        {"optional, no headset", true, true, "result.xrGetSystem=-35", "",
         "xr: OPTIONAL and unavailable at boot; running flat until restart"},
        {"optional, the session refused", true, true, "result.xrCreateSession=-2", "",
         "xr: OPTIONAL session creation failed; running flat until restart"},
        {"--no-xr after --xr", false, false, nullptr, "--xr --no-xr", nullptr},
        {"--no-xr before --xr", false, false, nullptr, "--no-xr --xr", nullptr},
        {"--no-xr over an optional app", true, true, nullptr, "--no-xr", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.runtime) no_runtime();
        script(c.script);
        AppRunProgress r =
            app_run_progress(xr_app(c.optional_app, std::string("--offscreen --fixed-dt --quit-after 3 ") + c.args));
        EXPECT_EQ(r.run.exit_code, 0) << r.run.output;
        EXPECT_TRUE(has(r.run, "app: frames 4 frame_calls")) << r.run.output;
        EXPECT_TRUE(failures(r).empty());
        EXPECT_FALSE(has(r.run, "REQUIRED")) << r.run.output;
        if (c.line) {
            EXPECT_TRUE(has(r.run, c.line)) << r.run.output;
        } else {
            EXPECT_FALSE(has(r.run, "xr: runtime ")) << "OFF never asks the runtime: " << r.run.output;
            EXPECT_FALSE(has(r.run, "OPTIONAL")) << r.run.output;
        }
        // This program is a flat project: an application asking for XR hears about it, and starts.
        EXPECT_EQ(has(r.run, "xr: QvAppConfig.xr asks for XR but qvproject.qvt does not declare `xr true`"),
                  c.optional_app)
            << r.run.output;
        EXPECT_FALSE(has(r.run, "xr: session created")) << r.run.output;
        expect_validation_clean(r.run);
        env.set("XR_RUNTIME_JSON", (folder / "runtime.json").c_str());
    }
}

TEST_F(XrChildTest, a_session_brackets_every_frame_and_the_runtime_times_them) {
    AppRunProgress r = app_run_progress(xr_app(false, "--offscreen --xr --quit-after 5 --lanes 2"));
    EXPECT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_TRUE(has(r.run, "xr: session created")) << r.run.output;
    EXPECT_TRUE(has(r.run, "app: frames 6 frame_calls 12 violations 0")) << r.run.output;
    // The fake's period (11.111111 ms) is every frame's time step: the runtime paces the run.
    EXPECT_TRUE(has(r.run, "app: dt 0.011111111 varied 0")) << r.run.output;
    EXPECT_TRUE(failures(r).empty());
    // The session ran until the quit asked the runtime to end it.
    size_t asked = r.run.output.find("xr: quitting; asking the runtime to end the session");
    ASSERT_NE(asked, std::string::npos) << r.run.output;
    EXPECT_EQ(r.run.output.find("xr: the runtime ended the session"),
              r.run.output.find("xr: the runtime ended the session; quitting", asked))
        << r.run.output;
    EXPECT_FALSE(has(r.run, "refused")) << "frame calls out of order: " << r.run.output;
    expect_validation_clean(r.run);
}

TEST_F(XrChildTest, the_desktop_simulator_runs_without_a_runtime) {
    no_runtime();  // the simulator never loads OpenXR
    AppRunProgress r = app_run_progress(xr_app(false, "--offscreen --xr-sim --quit-after 8 --lanes 1"));
    EXPECT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_TRUE(has(r.run, "xr: simulator, 1680 x 1760 per eye")) << r.run.output;
    EXPECT_TRUE(has(r.run, "xr: session created (simulator)")) << r.run.output;
    EXPECT_TRUE(has(r.run, "xr: session state FOCUSED")) << r.run.output;
    // The quit walks the session down (STOPPING, IDLE, EXITING), an app frame for each of the first two.
    EXPECT_TRUE(has(r.run, "app: frames 11 frame_calls 11 violations 0")) << r.run.output;
    EXPECT_TRUE(failures(r).empty());
    EXPECT_FALSE(has(r.run, "refused")) << r.run.output;
    EXPECT_FALSE(has(r.run, "vulkan validation")) << r.run.output;
}

// The first pixel of a PNG and its size.
struct PngLook {
    u32 width = 0, height = 0;
    u8 first[4] = {}, last[4] = {};
};
PngLook look_at_png(const std::string& path) {
    PngLook out;
    TestArena arena;
    OsFileData file = os_read_file(path.c_str(), arena.get());
    EXPECT_TRUE(file.ok) << path;
    if (!file.ok) return out;
    ImageInfo info = {};
    u8* pixels = image_decode_rgba8(file.data, file.size, nullptr, &info);
    EXPECT_NE(pixels, nullptr) << path;
    if (!pixels) return out;
    out.width = info.width;
    out.height = info.height;
    memcpy(out.first, pixels, 4);
    memcpy(out.last, pixels + ((u64)info.width * info.height - 1) * 4, 4);
    image_free(pixels, &info);
    return out;
}

TEST_F(XrChildTest, a_scripted_simulator_run_moves_the_head_presses_and_shoots_the_eyes) {
    std::string a = folder / "a.png", b = folder / "b.png", both = folder / "both.png";
    AppRun r = app_run(
        xr_app(true, "--offscreen --xr-sim --fixed-dt --lanes 1 --commands \"0.1:xr_eye:left;0.2:screenshot:" + a +
                         ";0.4:xr_pose:0.5,1.2,0;0.45:xr_button:right:trigger:down;0.6:screenshot:" + b +
                         ";0.8:xr_eye:both;0.9:screenshot:" + both +
                         ";1.1:xr_button:left:nothing:down;1.2:xr_eye:sideways;1.3:quit\""));
    // The two malformed commands at the end warn and fail, the registry naming their lines, and the
    // run ends as failed.
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(has(r, "commands: step 8 'xr_button' at t=1.1 failed")) << r.output;
    EXPECT_TRUE(has(r, "commands: step 9 'xr_eye' at t=1.2 failed")) << r.output;
    EXPECT_TRUE(has(r, "xr_button failed: xr_button left:nothing:down")) << r.output;
    EXPECT_TRUE(has(r, "xr_eye failed: xr_eye sideways")) << r.output;
    EXPECT_TRUE(has(r, "xr_button: expected <left|right>:<button>:<down|up> or clear, got 'left:nothing:down'"))
        << r.output;
    EXPECT_TRUE(has(r, "xr_eye: expected left, right, both or none, got 'sideways'")) << r.output;
    EXPECT_FALSE(has(r, "vulkan validation")) << r.output;
    PngLook before = look_at_png(a), after = look_at_png(b), wide = look_at_png(both);
    EXPECT_EQ(before.width, 1680u);
    EXPECT_EQ(before.height, 1760u);
    // Before: the head at the start (x 0, 1.6 m high), no trigger; after: moved right and down,
    // the right trigger held.
    EXPECT_GT(after.first[0], before.first[0]);
    EXPECT_LT(after.first[1], before.first[1]);
    EXPECT_EQ(before.first[2], 0u);
    EXPECT_EQ(after.first[2], 255u);
    EXPECT_EQ(wide.width, 3360u);  // both eyes side by side
    EXPECT_EQ(wide.height, 1760u);
    EXPECT_EQ(memcmp(wide.first, after.first, 4), 0);
    EXPECT_EQ(memcmp(wide.last, after.first, 4), 0);
}

TEST_F(XrChildTest, the_window_stops_waiting_for_vsync_while_the_session_paces_frames) {
    script("exit_at_wait=4");
    AppRunProgress r = app_run_progress(xr_app(true, "--quit-after 8 --lanes 1"));
    EXPECT_EQ(r.run.exit_code, 0) << r.run.output;
    size_t off = r.run.output.find("xr: window vsync off while the session paces frames");
    size_t ended = r.run.output.find("xr: the runtime ended the session; continuing flat");
    size_t on = r.run.output.find("xr: window vsync on (session stopped)");
    ASSERT_NE(off, std::string::npos) << r.run.output;
    ASSERT_NE(ended, std::string::npos) << r.run.output;
    ASSERT_NE(on, std::string::npos) << r.run.output;
    EXPECT_LT(off, ended);
    EXPECT_LT(ended, on);
    EXPECT_EQ(r.run.output.find("xr: window vsync", off + 1), on) << "said once each way";
    EXPECT_TRUE(has(r.run, "app: frames 9 frame_calls 9")) << r.run.output;
    expect_validation_clean(r.run);
}

TEST_F(XrChildTest, the_runtime_ending_the_session_mid_run_ends_required_runs_and_leaves_optional_ones_flat) {
    struct Case {
        const char* name;
        bool optional_app;
        const char* script;
        i32 exit_code;
        const char* frames;  // the app's frame line
        const char* line;
        bool instance_error;  // the REQUIRED instance-loss ERROR line
    } cases[] = {
        // The runtime's events of the third wait are seen by the fourth frame, which runs no app frame.
        {"required, the runtime exits", false, "exit_at_wait=3", 0, "app: frames 3 frame_calls 3",
         "xr: the runtime ended the session; quitting", false},
        {"required, the instance is lost", false, "instance_loss_at_wait=3", 1, "app: frames 3 frame_calls 3",
         "xr: the runtime ended the session; quitting", true},
        {"optional, the runtime exits", true, "exit_at_wait=3", 0, "app: frames 9 frame_calls 9",
         "xr: the runtime ended the session; continuing flat", false},
        {"optional, the instance is lost", true, "instance_loss_at_wait=3", 0, "app: frames 9 frame_calls 9",
         "xr: the runtime ended the session; continuing flat", false},
        // A lost session is the runtime's to give back: both modes run on and the session is remade.
        {"required, the session is lost", false, "loss_at_wait=3", 0, "app: frames 9 frame_calls 9",
         "xr: session recreated after the loss", false},
        {"optional, the session is lost", true, "loss_at_wait=3", 0, "app: frames 9 frame_calls 9",
         "xr: session recreated after the loss", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.script);
        AppRunProgress r = app_run_progress(xr_app(
            c.optional_app, std::string(c.optional_app ? "" : "--xr ") + "--offscreen --quit-after 8 --lanes 1"));
        EXPECT_EQ(r.run.exit_code, c.exit_code) << r.run.output;
        EXPECT_TRUE(has(r.run, "xr: session created")) << r.run.output;
        EXPECT_TRUE(has(r.run, c.frames)) << r.run.output;
        EXPECT_TRUE(has(r.run, c.line)) << r.run.output;
        EXPECT_EQ(has(r.run, "xr: the runtime instance was lost; QvAppConfig.xr is REQUIRED, exiting"),
                  c.instance_error)
            << r.run.output;
        EXPECT_TRUE(failures(r).empty()) << "a run that started is not a failed start";
        expect_validation_clean(r.run);
    }
}

// The first of the lines that a run's output lacks in that order (each after the one before);
// "" when it has them all.
std::string xr_quit_missing_line(const AppRun& run, const std::vector<std::string>& lines) {
    size_t from = 0;
    for (const std::string& line : lines) {
        size_t at = run.output.find(line, from);
        if (at == std::string::npos) return line;
        from = at + line.size();
    }
    return "";
}

TEST_F(XrChildTest, a_quit_during_a_session_asks_the_runtime_to_end_it_within_a_bound) {
    const char* const asked = "xr: quitting; asking the runtime to end the session";
    const char* const ended = "xr: the runtime ended the session; quitting";
    const char* const gave_up = "xr: the runtime did not end the session within 1000 ms; quitting";
    struct Case {
        const char* name;
        bool optional_app;
        const char* script;  // QV_XR_FAKE
        const char* args;
        std::vector<std::string> in_order;  // lines the run logs, in this order
        std::vector<std::string> absent;
    } cases[] = {
        {"required, the runtime answers",
         false,
         "",
         "--xr --offscreen --quit-after 4 --lanes 1",
         {asked, "xr: session state STOPPING", "xr: session state IDLE", "xr: session state EXITING", ended,
          "app: order"},
         {gave_up, "continuing flat"}},
        // An OPTIONAL run would go on flat when the runtime ends its session: not after a quit.
        {"optional, the runtime answers",
         true,
         "",
         "--offscreen --quit-after 4 --lanes 1",
         {asked, "xr: session state STOPPING", "xr: session state EXITING", ended, "app: order"},
         {gave_up, "continuing flat"}},
        {"the runtime never answers",
         false,
         "exit_unanswered=1",
         "--xr --offscreen --quit-after 4 --lanes 1",
         {asked, gave_up, "app: order"},
         {"xr: session state STOPPING", "xr: the runtime ended the session"}},
        {"the simulator walks the session down",
         true,
         "",
         "--xr-sim --offscreen --quit-after 4 --lanes 1",
         {asked, "xr: session state STOPPING", "xr: session state IDLE", "xr: session state EXITING", ended,
          "app: order"},
         {gave_up}},
        // The runtime ended the session before the quit: nothing is left to ask.
        {"the runtime ended the session first",
         true,
         "exit_at_wait=2",
         "--offscreen --quit-after 6 --lanes 1",
         {"xr: the runtime ended the session; continuing flat", "app: frames 7 frame_calls 7"},
         {asked, gave_up}},
        {"a flat run", false, "", "--offscreen --quit-after 4 --lanes 1", {"app: frames 5 frame_calls 5"}, {asked}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.script);
        AppRun r = app_run(xr_app(c.optional_app, c.args));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(xr_quit_missing_line(r, c.in_order), "") << r.output;
        for (const std::string& line : c.absent) EXPECT_FALSE(has(r, line)) << line << "\n" << r.output;
        EXPECT_FALSE(has(r, "refused")) << r.output;
        if (!strstr(c.args, "--xr-sim")) expect_validation_clean(r);
    }
}

}  // namespace

TEST_F(XrChildTest, a_recorded_simulator_run_replays_its_head_and_hands_and_agrees_with_itself) {
    // Recorded: the head moves and the right trigger goes down; an eye is shot after both.
    std::string recording = folder / "run.qvr", recorded = folder / "recorded.png", replayed = folder / "replayed.png";
    AppRun a = app_run(xr_app(true, "--offscreen --xr-sim --fixed-dt --lanes 1 --record " + recording +
                                        " --commands \"0.1:xr_eye:left;0.3:xr_pose:0.5,1.2,0;0.35:xr_button:right:"
                                        "trigger:down;0.6:screenshot:" +
                                        recorded + ";0.8:quit\""));
    ASSERT_EQ(a.exit_code, 0) << a.output;
    // Replayed without the pose and button commands: the recording's head and hands drive the
    // simulator, so the eye shot at the same time looks the same, and the session agrees.
    AppRun b = app_run(xr_app(true, "--offscreen --xr-sim --fixed-dt --lanes 1 --replay " + recording +
                                        " --commands \"0.1:xr_eye:left;0.6:screenshot:" + replayed + ";0.8:quit\""));
    EXPECT_EQ(b.exit_code, 0) << b.output;
    EXPECT_TRUE(has(b, "input replay: XR head and hands from the recording (simulator on the simulator)")) << b.output;
    EXPECT_FALSE(has(b, "the XR session differs from the recording")) << b.output;
    EXPECT_FALSE(has(b, "vulkan validation")) << b.output;
    PngLook want = look_at_png(recorded), got = look_at_png(replayed);
    EXPECT_EQ(got.width, 1680u);
    EXPECT_EQ(memcmp(got.first, want.first, 4), 0) << "head and trigger as recorded";
    EXPECT_EQ(want.first[2], 255u) << "the recorded shot holds the trigger";
}

TEST_F(XrChildTest, a_recording_ends_where_the_quit_asks_the_session_to_end) {
    // The frames of the session's walk down belong to the quit, not to the input: a replay that
    // quits when its stream ends walks down as the recorded run did, and agrees with it throughout.
    std::string recording = folder / "quit.qvr";
    AppRun a = app_run(xr_app(true, "--offscreen --xr-sim --fixed-dt --lanes 1 --quit-after 4 --record " + recording));
    ASSERT_EQ(a.exit_code, 0) << a.output;
    AppRun b =
        app_run(xr_app(true, "--offscreen --xr-sim --fixed-dt --lanes 1 --replay-then-quit --replay " + recording));
    EXPECT_EQ(b.exit_code, 0) << b.output;
    EXPECT_TRUE(has(b, "input replay: stream ended, quitting")) << b.output;
    EXPECT_FALSE(has(b, "differs from the recording")) << b.output;
    EXPECT_TRUE(has(b, "xr: the runtime ended the session; quitting")) << b.output;
}
