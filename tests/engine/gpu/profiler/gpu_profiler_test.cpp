// The GPU profiler without a device: timer spans processed into passes, the text report, trace and
// typed text of a timer profile and of a profile with every part, the cost order, and the
// "gpu_prof" command's refusals.
#include "engine/gpu/profiler/gpu_profiler.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/profiler/gpu_profiler_test_util.h"
#include "engine/perf_stats.h"
#include "engine/qv_command_registry.h"
#include "os/os_file.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

namespace {

// Four collected frames: "shadow" only in the first two.
std::vector<u64> four_frame_capture() {
    // Each entry is a scope's name, its frame, its exclusive milliseconds and its span in
    // milliseconds; the last argument is the number of frames. "shadow" is missing from two frames
    // so that a mean over the frames collected differs from one over the frames it ran in.
    return gpu_test_capture({{"shadow", 0, 2, 2.5f},
                             {"main", 0, 3, 3},
                             {"ui", 0, 1, 4},
                             {"shadow", 1, 2, 2.5f},
                             {"main", 1, 3, 3},
                             {"ui", 1, 1, 4},
                             {"main", 2, 3, 3},
                             {"ui", 2, 1, 4},
                             {"main", 3, 3, 3},
                             {"ui", 3, 1, 4}},
                            4);
}

std::vector<u64> four_frame_profile() {
    // The blob in u64 words, which keeps it aligned for the casts in the tests. It is empty when
    // processing failed.
    return gpu_test_process(four_frame_capture());
}

// The means divide by all four frames: "shadow" is (2 + 2) / 4 = 1 ms exclusive and (2.5 + 2.5) /
// 4 = 1.25 ms of span. The GPU time is the sum of the exclusive means, 1 + 3 + 1 = 5 ms, and a
// pass's cost is its share of that, so "main" is 3 / 5 = 60 %.
TEST(GpuProfiler, timer_spans_become_passes_of_mean_exclusive_time) {
    TestMainThread main_thread;
    std::vector<u64> memory = four_frame_profile();
    ASSERT_FALSE(memory.empty());
    const GpuProfileProcessedBlob* b = (const GpuProfileProcessedBlob*)memory.data();
    GpuProfileView v;
    ASSERT_EQ(gpu_profile_processed_check(b, memory.size() * 8, &v), 1u);
    EXPECT_EQ(b->backend, 3u);
    EXPECT_EQ(b->capabilities, (u32)GPU_PROFILE_PASSES);
    EXPECT_EQ(b->frame_count, 4u);
    // Exclusive times add up to the frame. The spans would not: 1.25 + 3 + 4 is 8.25 ms, because
    // scopes overlap.
    EXPECT_FLOAT_EQ(b->gpu_time_ms, 5.0f);
    EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, b->device_idx), "test adapter");
    ASSERT_EQ(v.pass_count, 3u);
    struct Want {
        const char* name;
        f64 duration_ms, span_ms;
        f32 cost_pct;
    } want[] = {{"shadow", 1, 1.25, 20}, {"main", 3, 3, 60}, {"ui", 1, 4, 20}};
    // Passes come in the order their scopes first appear in the capture, not by cost; the report
    // does the sorting.
    for (u32 i = 0; i < 3; i++) {
        const GpuProfilePass& p = v.passes[i];
        EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, p.name_idx), want[i].name);
        EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, p.kind_idx), "timer");
        EXPECT_DOUBLE_EQ(p.duration_ms, want[i].duration_ms) << i;
        EXPECT_FLOAT_EQ(p.cost_pct, want[i].cost_pct) << i;
        // Means over several frames have no place on a timeline, so the start stays 0 for every
        // pass, and the passes lie over each other in the trace.
        EXPECT_EQ(p.start_ms, 0.0);
        // Two counters a pass, owned by it: the exclusive and the span means.
        const GpuProfileCounter* c = &v.counters[2 * i];
        // The owner index ties a counter to its pass. With two counters a pass, those of pass i
        // are at 2 * i and 2 * i + 1: for "ui", at 4 and 5.
        EXPECT_EQ(c[0].owner, i);
        EXPECT_EQ(c[0].scope, GPU_PROFILE_SCOPE_PASS);
        EXPECT_EQ(c[0].unit, GPU_PROFILE_UNIT_MS);
        EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, c[0].name_idx), "exclusive_ms");
        EXPECT_DOUBLE_EQ(c[0].value, want[i].duration_ms);
        EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, c[1].name_idx), "span_ms");
        EXPECT_DOUBLE_EQ(c[1].value, want[i].span_ms);
    }
    // The note travels inside the blob, and the text report prints it under its heading, so its
    // wording is checked here and in k_timer_report.
    EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, b->notes_idx),
                 "vulkan gpu_profile timers: exclusive ms per GPU scope (successive ends), mean of 4 frame(s); "
                 "commands, shaders, counters and per-line cost need a replay profiler");
}

TEST(GpuProfiler, a_replay_capture_is_refused_in_processing) {
    TestMainThread main_thread;
    TestLogCapture log;
    // The last argument makes this a capture for a replay profiler, where the captures above hold
    // timer spans.
    std::vector<u64> capture = gpu_test_capture({{"a", 0, 1, 1}}, 1, 1);
    // A refusal still returns a result to ask for its status, where 2 means failed. Only a null
    // capture returns null, and a null result reads as failed too, so a caller needs no check of
    // its own.
    GpuProfileProcessing* r = gpu_profiler_process((const GpuProfileCaptureBlob*)capture.data());
    EXPECT_EQ(gpu_profiler_process_status(r), 2u);
    EXPECT_EQ(log.last(), "gpu_profiler: this build has no replay profiler for a full capture");
    // Given a failed result it logs the failure as its last message. The prefix names a folder
    // that is not there, so a try at writing would show in the log.
    gpu_profiler_finish_outputs(r, "/nonexistent/never");
    EXPECT_EQ(log.last(), "gpu_prof: processing failed; the log above says why");
    EXPECT_EQ(gpu_profiler_process_status(nullptr), 2u);
    EXPECT_EQ(gpu_profiler_process(nullptr), nullptr);
}

// The sort returns indices and leaves the costs where they are. Here 100 at index 5 leads, the two
// 20s follow as 2 then 7, the two 5s as 0 then 3, then 0 at index 4 and the negatives.
TEST(GpuProfiler, sort_by_cost_puts_the_highest_first_keeps_ties_and_sends_negatives_last) {
    std::vector<f32> costs = {5, -1, 20, 5, 0, 100, -3, 20};
    std::vector<u32> bits(costs.size());
    // The sort takes the costs as the bit patterns of their floats. For values of 0 and above, a
    // larger float has larger bits, so comparing integers gives the same order as comparing the
    // floats.
    memcpy(bits.data(), costs.data(), costs.size() * 4);
    Arena* arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    Allocator a;
    arena_allocator(&a, arena);
    u32* order = gpu_profile_sort_by_cost(bits.data(), (u32)bits.size(), &a);
    // Negative keys order by their bits: -1 (0xBF80…) before -3 (0xC040…).
    EXPECT_EQ(std::vector<u32>(order, order + bits.size()), (std::vector<u32>{5, 2, 7, 0, 3, 4, 1, 6}));
    // The order array lies in this arena; the comparison above has already copied it into a
    // vector.
    arena_destroy(arena);
    EXPECT_STREQ(gpu_profile_unit_suffix(1), "%");
    EXPECT_STREQ(gpu_profile_unit_suffix(2), " ms");
    EXPECT_STREQ(gpu_profile_unit_suffix(3), " B");
    // A unit outside the known ones prints no suffix, so the value stands alone.
    EXPECT_STREQ(gpu_profile_unit_suffix(9), "");
}

// The whole report of the four-frame profile. Passes are sorted by cost, with "shadow" before "ui"
// since equal costs keep their stored order. A part the profile lacks still prints its heading and
// a reason, so a reader can tell missing data from an empty result.
const char k_timer_report[] =
    "GPU profile: vulkan on test adapter, 4 frame(s), GPU time 5.000 ms\n"
    "vulkan gpu_profile timers: exclusive ms per GPU scope (successive ends), mean of 4 frame(s); commands, shaders, "
    "counters and per-line cost need a replay profiler\n"
    "\n"
    "== passes (by cost) ==\n"
    "  cost%  ms  start_ms  vertex% fragment% compute%  commands  pass [kind]\n"
    "  60.00  3.000  0.000  0.0  0.0  0.0  0  main [timer]\n"
    "  20.00  1.000  0.000  0.0  0.0  0.0  0  shadow [timer]\n"
    "  20.00  1.000  0.000  0.0  0.0  0.0  0  ui [timer]\n"
    "\n"
    "== commands (top by cost) ==\n"
    "  not available on vulkan (no per-draw data)\n"
    "\n"
    "== shaders (by cost): registers, spills, instruction mix ==\n"
    "  not available on vulkan (no shader statistics)\n"
    "\n"
    "== per-line cost (costliest shaders) ==\n"
    "  not available on vulkan (no shader line tables or no decoder)\n"
    "\n"
    "== counters: frame ==\n"
    "  not available on vulkan (no hardware counters)\n"
    "\n"
    "== heatmaps (fragment cost of the costliest draws) ==\n"
    "  not available on vulkan (no heatmaps)\n"
    "\n";

// Unlike the report, the trace keeps the passes in stored order. Times are in microseconds, as the
// trace event format wants them, so the 3 ms of "main" become a "dur" of 3000.
const char k_timer_trace[] =
    "{\"metadata\":{\"source\":\"qv-gpu-profiler\",\"backend\":\"vulkan\"},\"traceEvents\":["
    "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":0,\"args\":{\"name\":\"gpu\"}},"
    "{\"ph\":\"X\",\"name\":\"shadow\",\"pid\":0,\"tid\":0,\"ts\":0,\"dur\":1000,\"args\":{\"cost_pct\":20,"
    "\"kind\":\"timer\"}},"
    "{\"ph\":\"X\",\"name\":\"main\",\"pid\":0,\"tid\":0,\"ts\":0,\"dur\":3000,\"args\":{\"cost_pct\":60,"
    "\"kind\":\"timer\"}},"
    "{\"ph\":\"X\",\"name\":\"ui\",\"pid\":0,\"tid\":0,\"ts\":0,\"dur\":1000,\"args\":{\"cost_pct\":20,"
    "\"kind\":\"timer\"}}]}";

// The trace as Python's JSON reader sees it: valid, with its events' phases in order.
std::string trace_phases(const std::string& path) {
    // The script prints one letter for each event: M for metadata, X for a pass, i for a command,
    // C for a counter sample. Standard error is joined to the output, so when the JSON does not
    // parse, the failed comparison shows Python's own message.
    std::string cmd =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "print(\"\".join(e[\"ph\"] for e in d[\"traceEvents\"]))' '" +
        path + "' 2>&1";
    std::string out;
    // When the shell cannot be started the result stays empty, which matches no expected string,
    // as each of them ends with the line feed that print adds.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
    }
    return out;
}

TEST(GpuProfiler, a_timer_profile_writes_its_report_trace_and_typed_text) {
    TestMainThread main_thread;
    GpuProfilerDir dir;
    std::vector<u64> capture = four_frame_capture();
    TestLogCapture log;
    // A prefix and not a file name: the three outputs append their own endings to it.
    std::string prefix = dir / "run";
    gpu_profiler_finish_outputs(gpu_profiler_process((const GpuProfileCaptureBlob*)capture.data()), prefix.c_str());
    // The counts come from the profile: three passes with two counters each make the 6 counters.
    EXPECT_EQ(log.last(), "gpu_prof: wrote " + prefix + ".txt, " + prefix + ".json, " + prefix +
                              ".qvt (3 passes, 0 commands, 0 shaders, 0 lines, 6 counters)");
    EXPECT_EQ(gpu_profiler_read(prefix + ".txt"), k_timer_report);
    EXPECT_EQ(gpu_profiler_read(prefix + ".json"), k_timer_trace);
    // One metadata event and one event for each of the three passes.
    EXPECT_EQ(trace_phases(prefix + ".json"), "MXXX\n");
    std::string qvt = gpu_profiler_read(prefix + ".qvt");
    // Only the start is compared and not the values. The number must be changed here whenever the
    // type's version goes up; on failure the first 200 characters are printed.
    EXPECT_EQ(qvt.rfind("type GpuProfileProcessedBlob\nversion 23\n---\n", 0), 0u) << qvt.substr(0, 200);
    EXPECT_NE(qvt.find("\"shadow\""), std::string::npos);
    // Nothing but the three files: the temporary names were renamed away.
    EXPECT_EQ(gpu_profiler_file_count(dir.path), 3u);
}

TEST(GpuProfiler, a_write_that_fails_is_logged_and_the_other_files_are_still_written) {
    TestMainThread main_thread;
    GpuProfilerDir dir;
    std::vector<u64> memory = four_frame_profile();
    const GpuProfileProcessedBlob* b = (const GpuProfileProcessedBlob*)memory.data();
    TestLogCapture log;
    // The folder in the path is not there, so opening the file for writing has to fail.
    std::string missing = dir / "no such folder/run.txt";
    EXPECT_EQ(gpu_profile_write_text(b, missing.c_str()), 0u);
    EXPECT_EQ(log.last(), "gpu_profiler: could not write " + missing);
    // Uses the same blob as the failed write, so that failure must leave the profile fit for the
    // next writer.
    EXPECT_EQ(gpu_profile_write_trace(b, (dir / "run.json").c_str()), 1u);
    // A null profile or a null path counts as a failed write and returns 0.
    EXPECT_EQ(gpu_profile_write_text(nullptr, (dir / "x").c_str()), 0u);
    EXPECT_EQ(gpu_profile_write_qvt(b, nullptr), 0u);
}

// A profile with every part, as a replay profiler or the debugger driver would fill it.
struct GpuFullProfile : ::testing::Test {
    TestMainThread main_thread;
    // Holds the profile under construction, the built blobs and those of trace_of, so it has to
    // last until TearDown.
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    Allocator alloc;
    GpuProfile p;
    // The finished blob in u64 words, for alignment. Tests that alter it do so on a copy.
    std::vector<u64> memory;
    GpuProfilerDir dir;
    void SetUp() override {
        arena_allocator(&alloc, arena);
        gpu_profile_init(&p, &alloc);
        p.backend = 1;
        // Series are left out although samples are stored below. The report must then say that
        // there is no series data, while the samples still reach the counter's line and the trace.
        p.capabilities = 0x7F & ~GPU_PROFILE_SERIES;
        p.frame_count = 1;
        // Interns a text and gives its index, as the record fields want it.
        auto s = [&](const char* t) { return (i32)gpu_profile_intern_cstr(&p, t); };
        for (u32 i = 0; i < 2; i++) {
            GpuProfilePass* pass = (GpuProfilePass*)gpu_profile_push(&p, &p.passes, sizeof(GpuProfilePass));
            pass->name_idx = s(i ? "late" : "early");
            pass->kind_idx = s("render");
            pass->start_ms = i;
            pass->duration_ms = i ? -1 : 2;  // a negative duration gets no "dur"
            pass->cost_pct = 50;             // equal costs keep their stored order
        }
        // One more than the 40 commands the report prints. The cost is the index, so the costliest
        // is stored last and "draw 0" is the one that must drop out.
        for (u32 i = 0; i < 41; i++) {
            GpuProfileCommand* c = (GpuProfileCommand*)gpu_profile_push(&p, &p.commands, sizeof(GpuProfileCommand));
            c->name_idx = s(("draw " + std::to_string(i)).c_str());
            c->pass = i == 40 ? 9 : i % 2;  // the last names a pass that is not there
            c->cost_pct = (f32)i;
            // -1 is no string; the report and the trace print it as empty.
            c->pipeline_idx = c->shaders_idx = -1;
            c->heatmap_idx = i == 3 ? s("heat/draw3.png") : -1;
        }
        GpuProfileShader* sh = (GpuProfileShader*)gpu_profile_push(&p, &p.shaders, sizeof(GpuProfileShader));
        sh->name_idx = s("lit");
        sh->stage = 2;
        sh->pipeline_idx = -1;
        sh->file_idx = s("shaders/lit.frag");
        // Counts of the lines and instructions pushed below. Both are above what the report prints
        // for a shader, 12 and 5, so both cuts are tested.
        sh->line_count = 30;
        sh->instruction_count = 9;
        for (u32 i = 0; i < 30; i++) {
            GpuProfileLine* l = (GpuProfileLine*)gpu_profile_push(&p, &p.lines, sizeof(GpuProfileLine));
            // A path with both kinds of separator. The report prints what follows the last one,
            // "lit.frag".
            l->file_idx = s("a\\b/lit.frag");
            l->line = i + 1;
        }
        for (u32 i = 0; i < 9; i++) {
            GpuProfileInstruction* in =
                (GpuProfileInstruction*)gpu_profile_push(&p, &p.instructions, sizeof(GpuProfileInstruction));
            // Starts at 7 so that the printed number is seen to be the stored index and not the
            // position: the five printed are 7 to 11.
            in->index = i + 7;
            in->isa_idx = s("fmul");
        }
        // The frame counters go "occupancy", "occupancy", "limiters", "occupancy", so that one
        // group is broken up by another. The fifth counter belongs to pass 1.
        i32 g1 = s("occupancy"), g2 = s("limiters");
        gpu_profile_add_counter(&p, g1, string_make("warps", 5), 1, 0, GPU_PROFILE_SCOPE_FRAME, 0);
        gpu_profile_add_counter(&p, g1, string_make("waves", 5), 2, 1, GPU_PROFILE_SCOPE_FRAME, 0);
        gpu_profile_add_counter(&p, g2, string_make("alu", 3), 3, 1, GPU_PROFILE_SCOPE_FRAME, 0);
        gpu_profile_add_counter(&p, g1, string_make("lanes", 5), 4, 3, GPU_PROFILE_SCOPE_FRAME, 0);
        gpu_profile_add_counter(&p, g2, string_make("tex", 3), 5, 2, GPU_PROFILE_SCOPE_PASS, 1);
        // Taken after the last counter is added, since adding may move the array.
        GpuProfileCounter* c = (GpuProfileCounter*)p.counters.data;
        // The range 0 to 2 covers exactly the three samples pushed below.
        c[0].sample_first = 0;
        c[0].sample_count = 3;
        c[1].sample_first = 2;
        c[1].sample_count = 5;           // runs past the samples: no samples part, no "C" events
        // The times are 0.5, 1 and 1.5 ms, so the first peak of 4 is at 1 ms.
        const f32 values[] = {1, 4, 4};  // the first of two equal peaks is the one printed
        for (u32 i = 0; i < 3; i++) {
            GpuProfileCounterSample* x =
                (GpuProfileCounterSample*)gpu_profile_push(&p, &p.samples, sizeof(GpuProfileCounterSample));
            *x = {0.5f * (f32)(i + 1), values[i]};
        }
        GpuProfileProcessedBlob* blob = nullptr;
        u32 size = 0;
        gpu_profile_build_blob(&p, &blob, &size, &alloc);
        // Rounded up to whole words and copied, so the tests have an aligned blob apart from the
        // one in the arena.
        memory.resize((size + 7) / 8);
        memcpy(memory.data(), blob, size);
    }
    void TearDown() override { arena_destroy(arena); }
    const GpuProfileProcessedBlob* blob() const { return (const GpuProfileProcessedBlob*)memory.data(); }
    // The trace of another profile, written under the test's folder: its path, empty when it failed.
    std::string trace_of(const GpuProfile* q, const char* file) {
        // Built in the fixture's arena, so blobs of several cases pile up there until TearDown.
        GpuProfileProcessedBlob* b = nullptr;
        u32 size = 0;
        gpu_profile_build_blob(q, &b, &size, &alloc);
        std::string path = dir / file;
        return gpu_profile_write_trace(b, path.c_str()) ? path : std::string();
    }
};

// Looks for fragments and not the whole text, so each check covers one limit or edge case planted
// in SetUp. Where something must be cut off, the test checks both the last entry that stays and
// the first that goes.
TEST_F(GpuFullProfile, the_report_prints_every_part_within_its_limits) {
    std::string path = dir / "full.txt";
    ASSERT_EQ(gpu_profile_write_text(blob(), path.c_str()), 1u);
    std::string t = gpu_profiler_read(path);
    // No device was set, so nothing stands between "on " and the comma, and the notes line is
    // empty.
    EXPECT_EQ(t.rfind("GPU profile: metal on , 1 frame(s), GPU time 0.000 ms\n\n\n== passes (by cost) ==\n", 0), 0u)
        << t;
    // Equal costs keep their order; the pass with a negative duration prints it.
    EXPECT_NE(t.find("  50.00  2.000  0.000  0.0  0.0  0.0  0  early [render]\n  50.00  -1.000  1.000"),
              std::string::npos)
        << t;
    // 40 of the 41 commands, the costliest first; the missing pass prints as empty.
    EXPECT_NE(t.find("  40.00  0.0  0.0  0   / draw 40    \n  39.00  0.0  0.0  0  late / draw 39    \n"),
              std::string::npos)
        << t;
    // The slash and the trailing space pin the name down, so "draw 10" or "draw 20" cannot match.
    EXPECT_EQ(t.find("/ draw 0 "), std::string::npos);
    EXPECT_NE(t.find("  (40 of 41 commands)\n\n"), std::string::npos);
    // 12 of the 30 lines, 5 of the 9 instructions, the file's name after its last separator.
    EXPECT_NE(t.find("  lit (fragment, 0.00 of frame cost, 30 lines) shaders/lit.frag\n"), std::string::npos) << t;
    // The twelfth line is followed at once by the first instruction, which shows that the lines
    // stop there.
    EXPECT_NE(t.find("    lit.frag:12  0.00%  alu 0.00%  non-alu 0.00%  instructions 0\n    instr 00007  0.00%  "
                     "executed 0  fmul\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("lit.frag:13"), std::string::npos);
    EXPECT_NE(t.find("instr 00011"), std::string::npos);
    EXPECT_EQ(t.find("instr 00012"), std::string::npos);
    // A group heading again when another group came between; the first sample of the peak wins.
    EXPECT_NE(t.find("== counters: frame ==\n  [occupancy]\n    warps = 1.000  (3 samples, peak 4.000 at 1.000 ms)\n"
                     "    waves = 2.000%\n  [limiters]\n    alu = 3.000%\n  [occupancy]\n    lanes = 4.000 B\n"
                     "  not available on metal (counter series: no timeline samples)\n\n"
                     "\n== counters: per pass (limiters, occupancy, utilization) ==\n  pass early\n  pass late\n"
                     "    [limiters]\n      tex = 5.000 ms\n\n"),
              std::string::npos)
        << t;
    // "draw 3" is the one command with a heatmap. Its pass is 3 % 2 = 1, which is "late".
    EXPECT_NE(t.find("== heatmaps (fragment cost of the costliest draws) ==\n  late / draw 3: heat/draw3.png\n"),
              std::string::npos)
        << t;
}

// The trace has no limit of 40: all 41 commands are there. Of the counters only "warps" gives
// events, one for each of its three samples.
TEST_F(GpuFullProfile, the_trace_holds_passes_commands_and_counter_samples) {
    std::string path = dir / "full.json";
    ASSERT_EQ(gpu_profile_write_trace(blob(), path.c_str()), 1u);
    EXPECT_EQ(trace_phases(path), "MXX" + std::string(41, 'i') + "CCC\n");
    std::string t = gpu_profiler_read(path);
    // "args" directly after "ts" shows that the negative duration left no "dur". The start of 1 ms
    // is 1000 microseconds.
    EXPECT_NE(t.find("{\"ph\":\"X\",\"name\":\"late\",\"pid\":0,\"tid\":0,\"ts\":1000,\"args\""), std::string::npos)
        << t;
    // The command whose pass index is 9 is kept, with an empty pass name and time 0.
    EXPECT_NE(t.find("{\"ph\":\"i\",\"name\":\"draw 40\",\"pid\":0,\"tid\":1,\"ts\":0,\"s\":\"t\",\"args\":{"
                     "\"cost_pct\":40,\"pass\":\"\",\"pipeline\":\"\"}}"),
              std::string::npos)
        << t;
    EXPECT_NE(
        t.find("{\"ph\":\"C\",\"name\":\"occupancy / warps\",\"pid\":0,\"tid\":0,\"ts\":1000,\"args\":{\"value\":4}}"),
        std::string::npos)
        << t;
}

// A range past the samples is skipped by the writer, so its claimed count must not size the trace
// either: counted, this one would ask for more than the serializer's 4 GB and fail the file.
TEST_F(GpuFullProfile, a_counter_range_past_the_samples_leaves_the_trace_as_it_was) {
    // Works on a copy, so the fixture's own blob stays as it was. The view points into the copy,
    // and the write through it changes the counter there.
    std::vector<u64> wide = memory;
    GpuProfileView v;
    ASSERT_EQ(gpu_profile_processed_check(wide.data(), wide.size() * 8, &v), 1u);
    ((GpuProfileCounter*)v.counters)[1].sample_count = 0xFFFFFFFFu;
    std::string path = dir / "wide.json";
    ASSERT_EQ(gpu_profile_write_trace((const GpuProfileProcessedBlob*)wide.data(), path.c_str()), 1u);
    // The same events as with the range of 5, since both run past the three samples.
    EXPECT_EQ(trace_phases(path), "MXX" + std::string(41, 'i') + "CCC\n");
}

// Texts that escape to twice their bytes, numbers written with all their digits, and values JSON
// cannot hold: the trace is still written, and it still reads as JSON.
TEST_F(GpuFullProfile, a_trace_of_escaped_names_huge_and_non_finite_values_reads_back) {
    struct Case {
        const char* what;
        // Each quote is written as a backslash and a quote, so 500 of them take 1000 bytes
        // wherever the name appears. With 0 the names are empty.
        u32 quotes;  // bytes of '"' in every name
        f64 start_ms, duration_ms;
        f32 cost, sample_t, sample_value;
    };
    const f64 inf = __builtin_inf();
    const Case cases[] = {
        {"names of quotes", 500, 1, 1, 1, 1, 1},
        {"times past 2^53 microseconds", 0, 1e300, 1e300, 3e38f, 3e38f, -3e38f},
        {"infinite times", 0, inf, -inf, 1, (f32)inf, 1},
        {"nan costs and samples", 0, 1, __builtin_nan(""), __builtin_nanf(""), 1, __builtin_nanf("")},
    };
    for (const Case& c : cases) {
        GpuProfile q;
        gpu_profile_init(&q, &alloc);
        q.capabilities = GPU_PROFILE_PASSES | GPU_PROFILE_COMMANDS | GPU_PROFILE_COUNTERS;
        std::string quotes(c.quotes, '"');
        i32 name = (i32)gpu_profile_intern(&q, string_make(quotes.c_str(), c.quotes));
        // Forty of each kind, so that an estimate too small for one event adds up over the file.
        // Command i names pass i, so the long name is written as the command's pass as well as its
        // own name and pipeline.
        for (u32 i = 0; i < 40; i++) {
            GpuProfilePass* pass = (GpuProfilePass*)gpu_profile_push(&q, &q.passes, sizeof(GpuProfilePass));
            *pass = {name, name, c.start_ms, c.duration_ms, c.cost, 0, 0, 0, 0, 0};
            GpuProfileCommand* command =
                (GpuProfileCommand*)gpu_profile_push(&q, &q.commands, sizeof(GpuProfileCommand));
            *command = {name, i, name, name, c.cost, 0, 0, 0, 0, -1, 0};
            *(GpuProfileCounterSample*)gpu_profile_push(&q, &q.samples, sizeof(GpuProfileCounterSample)) = {
                c.sample_t, c.sample_value};
        }
        // Added with an empty sample range; the count is then set to 40 so that it covers all the
        // samples.
        gpu_profile_add_counter(&q, name, string_make(quotes.c_str(), c.quotes), 1, 0, GPU_PROFILE_SCOPE_FRAME, 0);
        ((GpuProfileCounter*)q.counters.data)[0].sample_count = 40;
        std::string path = trace_of(&q, "odd.json");
        EXPECT_FALSE(path.empty()) << c.what;
        // Counts every event, so one dropped for a value JSON cannot hold would fail as surely as
        // a file that does not parse.
        EXPECT_EQ(trace_phases(path), "M" + std::string(40, 'X') + std::string(40, 'i') + std::string(40, 'C') + "\n")
            << c.what;
    }
}

// Names as a trace viewer reads them: whole however long, and UTF-8 whatever bytes the profile
// holds, in the pass, command and counter events.
TEST_F(GpuFullProfile, trace_names_are_written_whole_as_utf8) {
    struct Case {
        const char* what;
        std::string group, name;
        // The expected texts are given apart from the input, since a byte that is replaced grows
        // from one byte to three.
        std::string group_out, name_out;  // as the trace holds them
    };
    std::string accents, replaced;
    // 300 characters of two bytes, 600 bytes in all, so a cut at a fixed length would show and
    // might split a character.
    for (u32 i = 0; i < 300; i++) accents += "\xC3\xA9";
    // U+FFFD takes three bytes in UTF-8, so 5000 bad bytes become 15000.
    for (u32 i = 0; i < 5000; i++) replaced += "\xEF\xBF\xBD";
    // Each bad byte gives one U+FFFD: the cut "\xE2\x82" gives two, and "\xED\xA0\x80", which
    // encodes a surrogate and is not valid UTF-8, gives three. Literals are split after "\xFF"
    // because a following "a" would be read as one more hex digit.
    const Case cases[] = {
        {"a long name of two-byte characters", accents, "x", accents, "x"},
        // A byte that starts no valid sequence reads as U+FFFD; the valid characters stay.
        {"bytes that are not UTF-8",
         "\xFF"
         "a\xC3\xA9",
         "b\xC3",
         "\xEF\xBF\xBD"
         "a\xC3\xA9",
         "b\xEF\xBF\xBD"},
        // Three bytes for each one: the trace is sized for it.
        {"long names of bytes that are not UTF-8", std::string(5000, '\xFF'), std::string(5000, '\x80'), replaced,
         replaced},
        {"a cut three-byte character", "\xE2\x82", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        GpuProfile q;
        gpu_profile_init(&q, &alloc);
        q.capabilities = GPU_PROFILE_PASSES | GPU_PROFILE_COMMANDS | GPU_PROFILE_COUNTERS;
        // Interned with explicit lengths, so the bytes go in as they are.
        i32 group = (i32)gpu_profile_intern(&q, string_make(c.group.data(), (u32)c.group.size()));
        i32 name = (i32)gpu_profile_intern(&q, string_make(c.name.data(), (u32)c.name.size()));
        *(GpuProfilePass*)gpu_profile_push(&q, &q.passes, sizeof(GpuProfilePass)) = {group, name, 0, 1, 1,
                                                                                     0,     0,    0, 0, 0};
        *(GpuProfileCommand*)gpu_profile_push(&q, &q.commands, sizeof(GpuProfileCommand)) = {
            name, 0, group, group, 1, 0, 0, 0, 0, -1, 0};
        *(GpuProfileCounterSample*)gpu_profile_push(&q, &q.samples, sizeof(GpuProfileCounterSample)) = {1, 2};
        gpu_profile_add_counter(&q, group, string_make(c.name.data(), (u32)c.name.size()), 1, 0,
                                GPU_PROFILE_SCOPE_FRAME, 0);
        ((GpuProfileCounter*)q.counters.data)[0].sample_count = 1;
        std::string path = trace_of(&q, "names.json");
        ASSERT_FALSE(path.empty()) << c.what;
        // One event of each kind, which are the three places a name can be written.
        EXPECT_EQ(trace_phases(path), "MXiC\n") << c.what;
        std::string t = gpu_profiler_read(path);
        // The pass carries the group text as its name and the other text as its kind, so both
        // fields are checked for repair.
        EXPECT_NE(t.find("\"name\":\"" + c.group_out +
                         "\",\"pid\":0,\"tid\":0,\"ts\":0,\"dur\":1000,"
                         "\"args\":{\"cost_pct\":1,\"kind\":\"" +
                         c.name_out + "\"}"),
                  std::string::npos)
            << c.what;
        // The command swaps the roles: the other text is its name, and the group text comes back
        // as the name of pass 0 and as the pipeline.
        EXPECT_NE(t.find("\"name\":\"" + c.name_out +
                         "\",\"pid\":0,\"tid\":1,\"ts\":0,\"s\":\"t\",\"args\":{"
                         "\"cost_pct\":1,\"pass\":\"" +
                         c.group_out + "\",\"pipeline\":\"" + c.group_out + "\"}"),
                  std::string::npos)
            << c.what;
        // The counter event joins group and name with a slash, and its sample at 1 ms gives a "ts"
        // of 1000.
        EXPECT_NE(t.find("\"name\":\"" + c.group_out + " / " + c.name_out + "\",\"pid\":0,\"tid\":0,\"ts\":1000,"),
                  std::string::npos)
            << c.what;
    }
}

// ---- The command ----

TEST(GpuProfilerCommand, malformed_arguments_and_a_missing_device_fail_the_command) {
    TestMainThread main_thread;
    // The command must be registered before the lines below can find it.
    gpu_profiler_register_commands();
    struct Case {
        // The lines cover a count of zero, a count that is no number, an empty prefix, an empty
        // count, no colon and no argument. The last line is well formed and gets as far as looking
        // for a device.
        const char* line;
        const char* message;
    } cases[] = {
        {"gpu_prof 0:x", "gpu_prof: <frames> must be a positive integer"},
        {"gpu_prof abc:x", "gpu_prof: <frames> must be a positive integer"},
        {"gpu_prof 10:", "gpu_prof: expected <frames>:<out_prefix>"},
        {"gpu_prof :x", "gpu_prof: expected <frames>:<out_prefix>"},
        {"gpu_prof 10", "gpu_prof: expected <frames>:<out_prefix>"},
        {"gpu_prof", "gpu_prof: expected <frames>:<out_prefix>"},
        {"gpu_prof 5:name", "gpu_prof did not start; the log above says why"},
    };
    TestLogCapture log;
    for (const Case& c : cases) {
        QvCommandResult r = qv_command_run_line(c.line);
        EXPECT_STREQ(r.message, c.message) << c.line;
    }
    // Without a device the warning comes once per process.
    EXPECT_EQ(qv_command_run_line("gpu_prof 5:name").message,
              std::string("gpu_prof did not start; the log above says why"));
    // Counted over all captured lines: the last case and the repeat after it both reached the
    // device check, so two refusals must share one warning. Malformed lines are turned away before
    // it.
    u32 warnings = 0;
    for (const auto& l : log.lines)
        warnings += l.message == "gpu_profiler: unavailable: no gpu device, and no gpu timers";
    EXPECT_EQ(warnings, 1u);
    // A refused start must leave nothing behind, or a later call would take it for a capture under
    // way.
    EXPECT_FALSE(gpu_profiler_pending());
    EXPECT_FALSE(gpu_profiler_is_running());
    GpuProfileStartDesc desc = {};
    // The direct call skips the command's parsing and is refused just the same; stopping without a
    // running capture then gives a null blob.
    gpu_profiler_start(&desc);
    EXPECT_FALSE(gpu_profiler_is_running());
    EXPECT_EQ(gpu_profiler_stop(nullptr).blob, nullptr);
}

}  // namespace
