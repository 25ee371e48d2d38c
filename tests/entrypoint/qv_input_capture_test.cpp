// Input recording and replay of whole runs: a scripted run in a real window on a private X server
// is recorded and replayed, and the application's input state must match frame by frame; runs
// that cannot replay what they were given say why and go on with live input, or end failed when
// they were to quit with the replay; a recording cut short replays what it holds and says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_run.h"
#include "engine/input_recording.h"
#include "entrypoint/qv_engine.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_x_display.h"

namespace {

// The "trace: <frame> <dt> <hash>" lines of a run, in order.
std::vector<std::string> traces(const AppRun& run) {
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("trace: ", 0) == 0) lines.push_back(line);
    return lines;
}

u32 count_of(const std::string& text, const std::string& part) {
    u32 n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

struct InputCaptureRunTest : AppRunTest {
    std::string dir;
    void SetUp() override {
        AppRunTest::SetUp();
        dir = getenv("XDG_DATA_HOME");
    }
};

TEST_F(InputCaptureRunTest, a_recorded_windowed_run_replays_the_same_input_state_frame_by_frame) {
    TestXDisplay display;
    ASSERT_TRUE(display.start());
    env.set("QV_SCRIPT_TRACE", "0");
    std::string rec = dir + "/run.rec";
    std::string app = "timeout -s KILL 60 " + std::string(QV_SCRIPT_APP) + " --lanes 1 ";
    AppRun recorded = app_run(app + "--fixed-dt --record " + rec +
                              " --commands \"0.1:touch_start:30,40;0.2:touch_end;0.25:key_down:Enter;0.3:key_up:Enter;"
                              "0.35:type:hi;0.5:scroll:0,-2;0.6:pad_down:A;0.7:pad_up:A;0.8:touch_move:60,70;1.2:"
                              "quit\"");
    ASSERT_EQ(recorded.exit_code, 0) << recorded.output;
    ASSERT_TRUE(has(recorded, "input recording: writing " + rec + " (320x200 dpr ")) << recorded.output;
    ASSERT_TRUE(has(recorded, "frames written")) << recorded.output;
    ASSERT_TRUE(has(recorded, "app: enter presses 1 releases 1")) << recorded.output;
    std::vector<std::string> want = traces(recorded);
    ASSERT_GT(want.size(), 60u);

    AppRun replayed = app_run(app + "--replay " + rec + " --replay-then-quit");
    EXPECT_EQ(replayed.exit_code, 0) << replayed.output;
    EXPECT_TRUE(has(replayed, "input replay: stream ended, quitting")) << replayed.output;
    EXPECT_FALSE(has(replayed, "diverged")) << replayed.output;
    std::vector<std::string> got = traces(replayed);
    // One more frame runs on live input after the stream ends, the one that sees the quit.
    ASSERT_EQ(got.size(), want.size() + 1) << replayed.output;
    for (u32 i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << "frame " << i;
    for (const char* line : {"app: enter presses 1 releases 1", "app: typed 'hi'", "app: wheel -2.00 pad_a 1"})
        EXPECT_TRUE(has(replayed, line)) << line << "\n" << replayed.output;

    // The application's checksum drifts from frame 5 on: reported once, and the replay goes on.
    env.set("QV_SCRIPT_TRACE", "7");
    replayed = app_run(app + "--replay " + rec + " --replay-then-quit");
    EXPECT_EQ(replayed.exit_code, 0) << replayed.output;
    EXPECT_EQ(count_of(replayed.output, "diverged"), 1u) << replayed.output;
    EXPECT_TRUE(has(replayed, "the app's checksum differs from the recording's at frame 5 (")) << replayed.output;
    EXPECT_EQ(traces(replayed).size(), want.size() + 1);
}

TEST_F(InputCaptureRunTest, recordings_that_cannot_replay_leave_the_run_on_live_input) {
    std::string app = std::string(QV_SCRIPT_APP) + " --no-gpu --fixed-dt ";
    std::string flat = dir + "/flat.rec", cut = dir + "/cut.rec", xr = dir + "/xr.rec";
    AppRun made = app_run(app + "--lanes 2 --record " + flat + " --commands \"0.1:key_down:A;0.2:key_up:A;0.3:quit\"");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    {
        // The same recording cut in its first record (it replays no frame and reports the cut), and a
        // recording made with XR.
        TestArena arena;
        OsFileData f = os_read_file(flat.c_str(), arena.get());
        ASSERT_TRUE(f.ok);
        ASSERT_EQ(os_write_file(cut.c_str(), f.data, 64), 1u);
        auto recorder = std::make_unique<InputRecorder>();
        InputRecordingDesc desc = {320, 200, 1.0f, 1, INPUT_RECORDING_XR, arena.get()};
        ASSERT_EQ(input_recording_start(recorder.get(), xr.c_str(), &desc), 1u);
        InputFrame frame = {};
        input_recording_frame(recorder.get(), &frame, 0.1f, nullptr);
        input_recording_stop(recorder.get());
    }
    struct Case {
        std::string file;
        const char* lines[2];
    } cases[] = {
        {flat, {"input replay: 2 lanes, as recorded", "input replay: stream ended, live input resumed"}},
        {cut,
         {"ends inside the record of frame 0 (the file is cut off at byte 64",
          "input replay: truncated record at frame 0 (recording likely ended in a crash)"}},
        {xr,
         {"was recorded in XR and this run has no XR session (--xr / --xr-sim); not replaying", "app: size 320x200"}},
        {dir + "/missing.rec", {"input replay: could not read", "app: size 320x200"}},
    };
    for (const Case& c : cases) {
        AppRun run = app_run(app + "--replay " + c.file + " --commands \"0.8:quit\"");
        EXPECT_EQ(run.exit_code, 0) << c.file << "\n" << run.output;
        for (const char* line : c.lines) EXPECT_TRUE(has(run, line)) << c.file << ": " << line << "\n" << run.output;
        if (c.file == cut) {
            EXPECT_TRUE(has(run, "input replay: stream ended, live input resumed")) << run.output;
            continue;
        }
        if (c.file == flat) continue;
        // A run that was to end with the replay ends at once, failed: no stream end would come to quit it.
        run = app_run("timeout -s KILL 30 " + app + "--replay " + c.file + " --replay-then-quit");
        EXPECT_EQ(run.exit_code, 1) << c.file << "\n" << run.output;
        EXPECT_TRUE(has(run, "input replay: nothing to replay (reason above); quitting (--replay-then-quit)"))
            << c.file << "\n"
            << run.output;
    }
}

// The application's own settings in place of the options: its init hook names the recording and
// the script, and in a second run the replay with quit at its end; nothing on the command line.
TEST_F(InputCaptureRunTest, the_applications_record_replay_and_script_settings_drive_a_headless_run) {
    std::string rec = dir + "/services.rec";
    std::string app = "timeout -s KILL 60 " + std::string(QV_SCRIPT_APP) + " --no-gpu --fixed-dt --lanes 1";
    env.set("QV_SCRIPT_TRACE", "0");
    env.set("QV_SCRIPT_RECORD", rec.c_str());
    env.set("QV_SCRIPT_RUN", "0.1:key_down:Enter;0.2:key_up:Enter;0.25:type:ok;0.3:scroll:0,3;0.6:quit");
    AppRun recorded = app_run(app);
    ASSERT_EQ(recorded.exit_code, 0) << recorded.output;
    ASSERT_TRUE(has(recorded, "input recording: writing " + rec)) << recorded.output;
    ASSERT_TRUE(has(recorded, "app: enter presses 1 releases 1")) << recorded.output;
    std::vector<std::string> want = traces(recorded);
    ASSERT_GT(want.size(), 30u);

    env.set("QV_SCRIPT_RECORD", nullptr);
    env.set("QV_SCRIPT_RUN", nullptr);
    env.set("QV_SCRIPT_REPLAY", rec.c_str());
    AppRun replayed = app_run(app);
    EXPECT_EQ(replayed.exit_code, 0) << replayed.output;
    EXPECT_TRUE(has(replayed, "input replay: stream ended, quitting")) << "the run ends with the stream\n"
                                                                       << replayed.output;
    EXPECT_FALSE(has(replayed, "diverged")) << replayed.output;
    std::vector<std::string> got = traces(replayed);
    ASSERT_EQ(got.size(), want.size() + 1) << replayed.output;
    for (u32 i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << "frame " << i;
    for (const char* line : {"app: enter presses 1 releases 1", "app: typed 'ok'", "app: wheel 3.00"})
        EXPECT_TRUE(has(replayed, line)) << line << "\n" << replayed.output;
}

XrFrameRecord xr_words(u32 frame, u32 begun, u32 render, u32 state) {
    XrFrameRecord r = {};
    r.frame_valid = frame;
    r.begun = begun;
    r.should_render = render;
    r.session_state = state;
    return r;
}

// Live against recorded XR words: which differences count, when the recorded head and hands apply,
// and that a run reports only its first difference.
TEST(InputCaptureXr, live_and_recorded_words_compare_and_the_first_difference_is_reported_once) {
    struct Case {
        const char* what;
        XrFrameRecord live, recorded;
        bool differs;
        u32 use_recorded;
    } cases[] = {
        {"no XR frame on either side", xr_words(0, 0, 0, 0), xr_words(0, 1, 1, 5), false, 0},
        {"the same frame", xr_words(1, 1, 1, 5), xr_words(1, 1, 1, 5), false, 1},
        {"a frame only in the recording", xr_words(0, 0, 0, 0), xr_words(1, 1, 1, 5), true, 0},
        {"a frame only live", xr_words(1, 1, 1, 5), xr_words(0, 0, 0, 0), true, 0},
        {"begun differs", xr_words(1, 0, 1, 5), xr_words(1, 1, 1, 5), true, 1},
        {"render differs", xr_words(1, 1, 0, 5), xr_words(1, 1, 1, 5), true, 1},
        {"state differs", xr_words(1, 1, 1, 4), xr_words(1, 1, 1, 5), true, 1},
    };
    for (const Case& c : cases) {
        XrReplayCheck check = {};
        TestLogCapture log;
        EXPECT_EQ(qv_input_replay_check_xr(&check, &c.live, &c.recorded, 9), c.use_recorded) << c.what;
        EXPECT_EQ(qv_input_replay_check_xr(&check, &c.live, &c.recorded, 10), c.use_recorded) << c.what;
        EXPECT_EQ(log.lines.size(), c.differs ? 1u : 0u) << c.what;
        if (c.differs) {
            EXPECT_EQ(log.last().rfind("input replay: frame 9 the XR session differs", 0), 0u) << log.last();
        }
    }
    XrReplayCheck check = {};
    TestLogCapture log;
    XrFrameRecord live = xr_words(1, 1, 0, 4), recorded = xr_words(1, 1, 1, 5);
    qv_input_replay_check_xr(&check, &live, &recorded, 3);
    EXPECT_EQ(log.last(),
              "input replay: frame 3 the XR session differs from the recording (frame 1 / 1, begun 1 / 1, render 1 / "
              "0, state 5 / 4); the replay may diverge");
}

}  // namespace
