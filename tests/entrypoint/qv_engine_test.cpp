// Start-up and shutdown facts that need the engine in this process (the device-lost path) or a
// progress pipe to a child run (the "first_frame" record).
#include "entrypoint/qv_engine.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "app/engine_state.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/proc_progress.h"
#include "lib/thread_context.h"
#include "os/os_crash.h"
#include "os/os_init.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_time.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

// Set by the entry tests' shutdown hook.
extern u32 g_entry_hooks_shutdown_saw_watchdog;

namespace {

std::string read_folder_files(const char* folder, const char* suffix) {
    std::string all;
    DIR* d = opendir(folder);
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < strlen(suffix) || name.compare(name.size() - strlen(suffix), strlen(suffix), suffix))
            continue;
        std::string path = std::string(folder) + "/" + name;
        FILE* f = fopen(path.c_str(), "rb");
        char buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
        if (f) fclose(f);
    }
    closedir(d);
    return all;
}

TEST(QvGpuDeviceLost, logs_writes_one_crash_record_and_ends_the_run_with_exit_code_one) {
    TestTempDir dir;
    ASSERT_TRUE(dir.make("qv_lost"));
    TestEnv env("XDG_DATA_HOME", dir.c_str());
    os_init();  // the report names the system, which platform start-up describes
    // Records go to a folder below the test's own: the writer keeps "last.qvcrash" in its parent.
    std::string crashes = dir / "crashes";
    ASSERT_EQ(os_crash_arm(crashes.c_str()), 1);
    QvEngineState* e = qv_engine();
    e->running = 1;
    {
        TestLogCapture log;
        qv_gpu_device_lost();
        ASSERT_GE(log.lines.size(), 2u);
        EXPECT_EQ(log.lines.front().message, "gpu device lost: shutting down");
        EXPECT_EQ(log.lines.front().level, OS_LOG_ERROR);
        std::string report = log.lines.back().message;
        EXPECT_EQ(report.rfind("gpu device lost: reason ; gpu ; driver ; os Linux ", 0), 0u) << report;
        EXPECT_NE(report.find("; quality 0; render 0x0; display 0x0; upscaler unknown"), std::string::npos) << report;
    }
    EXPECT_EQ(qv_running(), 0u);
    EXPECT_EQ(qv_exit_code(), 1u);
    std::string records = read_folder_files(crashes.c_str(), ".qvcrash");
    size_t first = records.find("GPU_DEVICE_LOST");
    ASSERT_NE(first, std::string::npos) << "no crash record names the cause";
    EXPECT_EQ(records.find("GPU_DEVICE_LOST", first + 1), std::string::npos) << "one record, naming it once";
    qv_set_exit_code(0);
}

TEST(QvFixedDtHold, holds_while_loads_run_and_gives_up_once_after_thirty_seconds) {
    const u64 ms = 1000000;
    TestLogCapture log;
    u64 t = 5000 * ms;
    EXPECT_EQ(qv_fixed_dt_hold_at(t, 0), 0u) << "nothing loading: no hold";
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(qv_fixed_dt_hold_at(t + i * 16 * ms, 1), 1u);
    EXPECT_EQ(qv_fixed_dt_hold_at(t + 100 * ms, 0), 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message, "--fixed-dt: game time held 3 frames (100 ms) for loads");

    log.lines.clear();
    t = 10000 * ms;
    EXPECT_EQ(qv_fixed_dt_hold_at(t, 1), 1u);
    EXPECT_EQ(qv_fixed_dt_hold_at(t + 30000 * ms, 1), 1u) << "exactly 30 s still holds";
    EXPECT_EQ(qv_fixed_dt_hold_at(t + 30001 * ms, 1), 0u);
    EXPECT_EQ(qv_fixed_dt_hold_at(t + 40000 * ms, 1), 0u) << "time runs on while loads continue";
    ASSERT_EQ(log.lines.size(), 1u) << "the warning is logged once";
    EXPECT_EQ(log.lines[0].message,
              "--fixed-dt: loads still in flight after 30000 ms; game time runs on until they settle");
    EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
    EXPECT_EQ(qv_fixed_dt_hold_at(t + 41000 * ms, 0), 0u);
    EXPECT_EQ(log.lines.size(), 1u) << "a hold that gave up reports nothing when loads settle";
    EXPECT_EQ(qv_fixed_dt_hold_at(t + 42000 * ms, 1), 1u) << "a new load starts a new hold";
    qv_fixed_dt_hold_at(t + 43000 * ms, 0);
}

TEST(QvFrame, the_first_frame_record_goes_to_the_parent_exactly_once) {
    TestTempDir dir;
    ASSERT_TRUE(dir.make("qv_progress"));
    TestEnv env("XDG_DATA_HOME", dir.c_str());
    std::string command = std::string(QV_TEST_APP) + " --no-gpu --fixed-dt --quit-after 5 --lanes 2";
    OsProcessDesc desc = {};
    desc.command_line = command.c_str();
    desc.extra_pipe_var = "QV_PROGRESS";
    desc.capture = 1;
    desc.output_to_null = 1;
    OsProcess p = os_process_start_ex(&desc);
    ASSERT_NE(p.pid, 0);
    std::string bytes;
    u32 ended = 0;
    char buf[4096];
    while (!ended) {
        u32 n = os_pipe_read_ex(p.extra_pipe, buf, sizeof buf, &ended);
        bytes.append(buf, n);
        if (!n && !ended) os_sleep_us(1000);
    }
    i32 code = -1;
    while (os_process_poll(&p, &code)) os_sleep_us(1000);
    os_process_close(&p);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(bytes.size() % QV_PROGRESS_SHORT_SIZE, 0u);
    u32 first_frames = 0;
    for (size_t at = 0; at < bytes.size(); at += QV_PROGRESS_SHORT_SIZE) {
        const ProgressRecordShort* r = (const ProgressRecordShort*)(bytes.data() + at);
        ProgressRecord head;
        memcpy(&head, r->head, 40);
        if (head.state == 6) {
            first_frames++;
            EXPECT_STREQ(r->message, "first_frame");
            EXPECT_EQ(head.counter1, 1);
            EXPECT_EQ(head.counter2, 1);
        }
    }
    EXPECT_EQ(first_frames, 1u);
}

TEST(QvFrame, the_first_frame_record_is_due_once_even_when_the_counter_wraps) {
    // Counts from where the steps leave it, and whether each of those steps was found the first.
    struct Case {
        const char* name;
        u32 from;  // the counter before the steps, once the run's first step was counted
        u32 steps;
    } cases[] = {
        {"a_few_frames", 1, 5},
        {"through_the_wrap", 0xfffffffdu, 6},
        {"at_the_top", 0xffffffffu, 2},
    };
    for (const Case& c : cases) {
        u32 counter = 0;
        u32 sent = 0;
        EXPECT_EQ(qv_frame_count_step(&counter, &sent), 1u) << c.name;
        counter = c.from;
        u32 due = 0;
        for (u32 i = 0; i < c.steps; i++) due += qv_frame_count_step(&counter, &sent);
        EXPECT_EQ(due, 0u) << c.name;
        EXPECT_EQ(counter, c.from + c.steps) << c.name << ": the counter still counts every step";
    }
}

TEST(QvScriptWatchdog, a_frame_loop_that_stops_completing_frames_ends_in_a_crash_record_of_lane_zero) {
    // The death test's child runs this body again in a fresh process (nothing armed yet): it takes
    // the parent's folder from the environment, and only the parent owns and removes it.
    TestTempDir owned;
    std::string dir;
    if (const char* inherited = getenv("QV_TEST_HANG_DIR")) {
        dir = inherited;
    } else {
        ASSERT_TRUE(owned.make("qv_hang"));
        dir = owned.path;
    }
    setenv("QV_TEST_HANG_DIR", dir.c_str(), 1);
    // Records go to a folder below the test's own: the writer keeps "last.qvcrash" in its parent.
    std::string crashes = dir + "/crashes";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            os_init();
            os_crash_arm(crashes.c_str());
            lane_record_thread_id(0);  // this thread plays the frame loop, stuck in a sleep
            static u32 frames = 7;
            qv_script_watchdog_start(&frames, 50, 1);
            for (u32 i = 0; i < 40; i++) os_sleep_us(250000);
        },
        "scripted run: no frame completed for 1 s -- the app is hung in lane 0 \\(the frame loop\\); its stack is in "
        "the crash record");
    unsetenv("QV_TEST_HANG_DIR");
    std::string records = read_folder_files(crashes.c_str(), ".qvcrash");
    EXPECT_NE(records.find("LANE_WATCHDOG"), std::string::npos) << "no lane-watchdog crash record";
}

TEST(QvScriptWatchdog, frames_that_keep_completing_keep_it_quiet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static u32 frames = 0;
            qv_script_watchdog_start(&frames, 50, 1);
            // Twice the limit with a frame every 20 ms: never a second without one.
            for (u32 i = 0; i < 100; i++) {
                __atomic_add_fetch(&frames, 1u, __ATOMIC_RELEASE);
                os_sleep_us(20000);
            }
            qv_script_watchdog_stop();
            exit(qv_script_watchdog_running() ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(QvScriptWatchdog, stop_wakes_the_waiting_thread_and_joins_it) {
    u32 frames = 0;
    ASSERT_EQ(qv_script_watchdog_start(&frames, 15000, 60), 1u);
    EXPECT_EQ(qv_script_watchdog_running(), 1u);
    u64 start = os_now_ns();
    qv_script_watchdog_stop();
    EXPECT_EQ(qv_script_watchdog_running(), 0u);
    // Without the wake-up the join would wait out the 15-second interval up to its 5-second limit.
    EXPECT_LT(os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)), 2000u);
    qv_script_watchdog_stop();  // a second stop does nothing
}

TEST(QvScriptWatchdog, shutdown_stops_it_before_the_application_cleans_up) {
    // A shutdown hook that takes longer than the limit is no hung frame loop: the watchdog must
    // be gone before any of the shutdown's slow work starts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static ThreadContext main_lane;  // shutdown's work is the main thread's
            tctx_create(&main_lane, 0, 1, nullptr, nullptr, QV_MB(1), 0);
            tctx_set(&main_lane);
            static u32 frames = 0;
            qv_script_watchdog_start(&frames, 50, 1);
            qv_engine()->init_done = 1;
            qv_shutdown();
            exit(g_entry_hooks_shutdown_saw_watchdog ? 2 : qv_script_watchdog_running() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
