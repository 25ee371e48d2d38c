// Tests of the profile text report: the whole report of a small synthetic capture, the summary
// alone when nothing was sampled, the counter figures, and the refusals.
#include "lib/profiler/profile_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/memory.h"
#include "profile_fixture.h"
#include "support/test_log_capture.h"

namespace {

// The report of a capture, processed in this process (its frame count then replaced when one is
// given); "" when a step failed.
std::string report_of(const FixtureCapture& c, u32 frame_count = 0) {
    FixtureProcessed p(fixture_capture_blob(c));
    if (p.blob && frame_count) p.blob->frame_count = frame_count;
    std::string path = testing::TempDir() + "profile_report_" + std::to_string(getpid()) + ".txt";
    std::string text = p.blob && profile_write_report(p.blob, path.c_str()) == 1 ? fixture_slurp(path) : "";
    unlink(path.c_str());
    return text;
}

TEST(ProfileReport, small_capture_reads_as_expected) {
    // Frame 0: 4 samples over 2 ms (0.5 ms each), one without a stack; frame 1: A>D>A counts A's
    // total once. Rows are sorted by self share, first appearance among equals; the zone of an
    // unknown name prints as ???, the zone past the last frame and the main thread's zone not at all.
    const char* expected =
        "== profile summary ==\n"
        "duration       5.0 ms\n"
        "sample rate    1000 hz\n"
        "total samples  6\n"
        "frames         2\n"
        "threads        2\n"
        "\n"
        "== thread 1: thread 1 ==\n"
        "\n"
        "-- frame 0 (2.0 ms, 4 samples) --\n"
        "  hw: IPC=2.0  branch miss=2.5%  L1D miss=25.0%\n"
        "  self%  total%  self_ms  total_ms  function\n"
        " 50.0   50.0    1.00     1.00  0x0000000000002000\n"
        " 25.0   25.0    0.50     0.50  0x0000000000003000\n"
        "  0.0   75.0    0.00     1.50  0x0000000000001000\n"
        "  zones:\n"
        "    hot  1.75 ms in 2 zones  IPC=3.0  branch miss=0.0%  L1D miss=50.0%\n"
        "\n"
        "-- frame 1 (3.0 ms, 2 samples) --\n"
        "  self%  total%  self_ms  total_ms  function\n"
        " 50.0  100.0    1.50     3.00  0x0000000000001000\n"
        " 50.0  100.0    1.50     3.00  0x0000000000004000\n"
        "  zones:\n"
        "    idle  1.00 ms\n"
        "    ???  0.50 ms\n"
        "\n";
    EXPECT_EQ(report_of(fixture_small_capture()), expected);
}

TEST(ProfileReport, nothing_sampled_prints_the_summary_only) {
    FixtureCapture c = fixture_small_capture();
    c.threads[0].samples.clear();
    c.timestamps = {0, 1234567};
    EXPECT_EQ(report_of(c),
              "== profile summary ==\n"
              "duration       1.2 ms\n"
              "sample rate    1000 hz\n"
              "total samples  0\n"
              "frames         1\n"
              "threads        2\n"
              "\n");
}

// The summary's duration and frames and each frame's heading.
std::string frame_lines(const std::string& report) {
    std::istringstream lines(report);
    std::string line, out;
    while (std::getline(lines, line))
        if (line.rfind("duration", 0) == 0 || line.rfind("frames", 0) == 0 || line.rfind("-- frame", 0) == 0)
            out += line + "\n";
    return out;
}

// A profile read from a file may hold frame figures no capture writes; its report keeps to the
// frame times it holds, and a frame whose end is not after its start lasts 0 ms.
TEST(ProfileReport, damaged_frame_figures_give_a_report_of_the_frame_times_held) {
    struct Case {
        const char* name;
        std::vector<u64> timestamps;
        u32 frame_count;  // replaces the count of frame marks when not 0
        const char* lines;
    } cases[] = {
        // It once sized the frame groupings from the count: 2.4 GB of scratch, and the process ended.
        {"a frame count past the frame times",
         {0, 2000000, 5000000},
         300000000,
         "duration       5.0 ms\nframes         2\n-- frame 0 (2.0 ms, 4 samples) --\n"
         "-- frame 1 (3.0 ms, 2 samples) --\n"},
        // Times that go back once printed the wrapped difference ("18446744027136.6 ms").
        {"frame times that go back",
         {2000000, 5000000, 0},
         0,
         "duration       0.0 ms\nframes         2\n-- frame 0 (3.0 ms, 4 samples) --\n"
         "-- frame 1 (0.0 ms, 2 samples) --\n"},
    };
    for (const Case& k : cases) {
        FixtureCapture c = fixture_small_capture();
        c.timestamps = k.timestamps;
        EXPECT_EQ(frame_lines(report_of(c, k.frame_count)), k.lines) << k.name;
    }
}

TEST(ProfileReport, counter_figures_are_truncated_ratios) {
    struct Case {
        ProfileHWCounters c;
        f32 ipc, branch, l1d;
    } cases[] = {
        {{1000, 2000, 200, 5, 0}, 2.0f, 2.5f, 0.0f},  // IPC, misses per 100 branches
        {{0, 500, 0, 3, 5}, 0.0f, 0.0f, 1.0f},        // no cycles or branches: 0; L1D per instruction
        {{3, 1, 4, 1, 1}, 1.0f / 3.0f, 25.0f, 100.0f},
    };
    for (const Case& k : cases) {
        ProfileHWStats s = profile_hw_stats(&k.c);
        EXPECT_FLOAT_EQ(s.ipc, k.ipc);
        EXPECT_FLOAT_EQ(s.branch_miss_pct, k.branch);
        EXPECT_FLOAT_EQ(s.l1d_miss_pct, k.l1d);
        EXPECT_EQ(s.cycles, k.c.cycles);
        EXPECT_EQ(s.instructions, k.c.instructions);
    }
}

TEST(ProfileReport, null_arguments_and_other_layouts_write_nothing) {
    TestLogCapture log;
    std::string path = testing::TempDir() + "profile_report_refused_" + std::to_string(getpid()) + ".txt";
    ProfileProcessedBlob other = {};
    other.header.layout_hash = 1;
    EXPECT_EQ(profile_write_report(nullptr, path.c_str()), 0u);
    EXPECT_EQ(profile_write_report(&other, nullptr), 0u);
    EXPECT_EQ(profile_write_report(&other, path.c_str()), 0u);
    EXPECT_EQ(log.last(), "profiler: processed profile layout 1 is not 2; reprocess the capture");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The child program samples its own worker (three quarters in profile_child_hot, a quarter in
// profile_child_warm) for a second, then processes the capture with its own symbols: the worker's
// function tables, summed over its frames, put the hot function first.
TEST(ProfileReport, sampled_child_report_names_its_hottest_function) {
    std::string base = testing::TempDir() + "profile_report_child_" + std::to_string(getpid());
    std::string blob = base + ".qvcapture", report = base + ".txt", trace = base + ".json";
    std::string out =
        fixture_run(std::string(QV_PROFILE_CHILD) + " " + blob + " 500 1000 " + report + " " + trace + " 2>&1");
    std::string text = fixture_slurp(report);
    std::string trace_check = fixture_run(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "print(len(d[\"traceEvents\"]) > 5)' " +
        trace + " 2>&1");
    unlink(blob.c_str());
    unlink(report.c_str());
    unlink(trace.c_str());
    ASSERT_FALSE(text.empty()) << out;

    // Rows: self%, total%, self_ms, total_ms, function, then " [module]" and " file:line".
    std::map<std::string, double> self;
    std::istringstream lines(text);
    std::string line;
    bool worker = false, module_named = false, hot_lines = false;
    while (std::getline(lines, line)) {
        if (line.rfind("== thread ", 0) == 0) worker = line == "== thread 1: thread 1 ==";
        if (!worker) continue;
        if (line.find(" ms  line ") != std::string::npos) hot_lines = true;
        std::istringstream words(line);
        double self_pct = 0, total_pct = 0, self_ms = 0, total_ms = 0;
        std::string name;
        if (!(words >> self_pct >> total_pct >> self_ms >> total_ms >> name)) continue;
        self[name] += self_pct;
        if (name == "profile_child_hot" && line.find(" [qv_profile_child]") != std::string::npos) module_named = true;
    }
    std::string hottest;
    for (const auto& [name, pct] : self)
        if (hottest.empty() || pct > self[hottest]) hottest = name;
    EXPECT_EQ(hottest, "profile_child_hot") << text.substr(0, 3000);
    EXPECT_GT(self["profile_child_hot"], self["profile_child_warm"]);
    EXPECT_TRUE(module_named) << "the function's rows name its module";
    EXPECT_TRUE(hot_lines) << "the hot function's source lines are listed";
    EXPECT_EQ(trace_check, "True\n");
}

}  // namespace
