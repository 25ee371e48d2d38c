// The GPU debugger profile walk: a hand-written fixture of a two-pass, three-draw frame replayed
// into the records it must give and the text report they print; replays without folders, with
// another batch limit and with a command out of order; and a walk over a scripted in-process tool
// with recording on, whose fixture replays to the same profile byte for byte.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/gpu/profiler/gpu_profiler_gpudebug.h"
#include "engine/gpu/profiler/gpu_profiler_test_util.h"
#include "lib/memory.h"
#include "os/os_file.h"
#include "support/test_log_capture.h"

namespace {

// A processed blob as bytes, or empty when the replay failed.
std::string gpudebug_replay(const std::string& path, u32 batch_limit) {
    // The arena m owns the blob and is gone when this call returns, so the bytes are copied into
    // the string first. The string does not promise the alignment the blob's fields need, so tests
    // that read fields go through GpudebugView, while tests that only compare profiles compare the
    // strings.
    GpuProfilerArena m;
    GpuProfileProcessedBlob* blob = nullptr;
    u32 size = 0;
    // An empty string stands for a failed replay. Callers test empty() before they build a view,
    // so a failure stops the test there and not in the field checks that follow.
    if (!gpudebug_replay_fixture(path.c_str(), batch_limit, &blob, &size, &m.a)) return std::string();
    return std::string((const char*)blob, size);
}

// A checked view of blob bytes kept 8-aligned.
struct GpudebugView {
    // Backing store of the view, in u64 words so that the blob starts 8-aligned. The size is
    // rounded up to whole words: 13 bytes take (13 + 7) / 8 = 2 words.
    std::vector<u64> memory;
    // Filled by the check in the constructor from this object's own memory, so it is of use only
    // while the object it belongs to is alive.
    GpuProfileView v = {};
    explicit GpudebugView(const std::string& bytes) : memory((bytes.size() + 7) / 8) {
        memcpy(memory.data(), bytes.data(), bytes.size());
        // The check gets the exact byte count and not the rounded size of the vector. EXPECT is
        // used because gtest's ASSERT macros need a function returning void, which a constructor
        // is not; a failure is recorded and the test goes on.
        EXPECT_EQ(gpu_profile_processed_check(memory.data(), bytes.size(), &v), 1u);
    }
    // A negative index means the record has no such string. It reads as "(none)", so an
    // expectation can tell a missing string from one that is there but empty.
    std::string text(i32 i) const { return i < 0 ? "(none)" : gpu_profile_table_string(v.string_count, v.strings, i); }
};

const char k_two_pass[] = "two_pass_frame.gpudebug";

// Replays the fixture once and compares the passes, commands, shaders, counters and samples with
// tables written by hand. Each table's length is asserted before its loop, so a record too few
// ends the test before anything is read past the end.
TEST(GpudebugWalk, a_two_pass_three_draw_frame_replays_to_its_records) {
    std::string bytes = gpudebug_replay(gpudebug_fixture_path(k_two_pass), 0);
    ASSERT_FALSE(bytes.empty());
    GpudebugView g(bytes);
    const GpuProfileView& v = g.v;
    EXPECT_EQ(v.blob->backend, 1u);
    EXPECT_EQ(v.blob->frame_count, 1u);
    // Per-line data is the part a walk does not give. The cast makes both sides u32, since the
    // flags combine to another integer type.
    EXPECT_EQ(v.blob->capabilities, (u32)(GPU_PROFILE_PASSES | GPU_PROFILE_COMMANDS | GPU_PROFILE_SHADERS |
                                          GPU_PROFILE_COUNTERS | GPU_PROFILE_SERIES | GPU_PROFILE_HEATMAPS));
    // The same 2.5 also appears below as the frame counter "GPU time": the walk keeps it both as a
    // field of the blob and as a counter.
    EXPECT_FLOAT_EQ(v.blob->gpu_time_ms, 2.5f);
    EXPECT_EQ(g.text(v.blob->device_idx), "Lavapipe");

    // The timeline's earliest start is 0 ms (the child with three values is passed over); the
    // first pass keeps its timeline duration over its info's "Duration".
    struct Pass {
        const char* name;
        const char* kind;
        f64 start_ms, duration_ms;
        f32 cost, vertex, fragment, compute;
        // The pass's range in the commands array. "Shadow" owns command 0 and "Main" owns commands
        // 1 and 2, which agrees with the pass index each command carries below.
        u32 first, count;
    };
    const Pass passes[] = {{"Shadow", "render", 0, 0.5, 40, 70, 30, 0, 0, 1},
                           {"Main", "render", 0.6, 1.0, 60, 20, 80, 0, 1, 2}};
    ASSERT_EQ(v.pass_count, 2u);
    for (u32 i = 0; i < 2; i++) {
        const GpuProfilePass& p = v.passes[i];
        EXPECT_EQ(g.text(p.name_idx), passes[i].name) << i;
        EXPECT_EQ(g.text(p.kind_idx), passes[i].kind) << i;
        // Times are differences of clock readings scaled to milliseconds, so they get a tolerance.
        // The percentages below are small whole numbers that a float holds exactly, so they are
        // compared for equality.
        EXPECT_NEAR(p.start_ms, passes[i].start_ms, 1e-9) << i;
        EXPECT_NEAR(p.duration_ms, passes[i].duration_ms, 1e-9) << i;
        EXPECT_EQ(p.cost_pct, passes[i].cost) << i;
        EXPECT_EQ(p.vertex_pct, passes[i].vertex) << i;
        EXPECT_EQ(p.fragment_pct, passes[i].fragment) << i;
        EXPECT_EQ(p.compute_pct, passes[i].compute) << i;
        EXPECT_EQ(p.command_first, passes[i].first) << i;
        EXPECT_EQ(p.command_count, passes[i].count) << i;
    }

    struct Command {
        const char* name;
        u32 pass;
        const char* pipeline;
        const char* shaders;
        f32 cost, vertex, fragment;
        f64 instructions;
        const char* heatmap;
    };
    // A value the tool did not give stays 0. "draw2" has no "Vertex" and no "Instructions" counter
    // in the table further down, hence its zeros here. The heatmap path is built from the keep
    // folder, the encoder's name and the draw's name.
    const Command commands[] = {
        {"draw0", 0, "ShadowPSO", "shadow_vs", 20, 90, 10, 5000, "(none)"},
        {"draw1", 1, "MainPSO", "main_vs, main_fs", 50, 10, 90, 12000, "/keep/render1_draw1_fragment_cost.png"},
        {"draw2", 1, "MainPSO", "main_vs, main_fs", 30, 0, 60, 0, "(none)"},  // its heatmap failed
    };
    ASSERT_EQ(v.command_count, 3u);
    for (u32 i = 0; i < 3; i++) {
        const GpuProfileCommand& c = v.commands[i];
        EXPECT_EQ(g.text(c.name_idx), commands[i].name) << i;
        EXPECT_EQ(c.pass, commands[i].pass) << i;
        EXPECT_EQ(g.text(c.pipeline_idx), commands[i].pipeline) << i;
        EXPECT_EQ(g.text(c.shaders_idx), commands[i].shaders) << i;
        EXPECT_EQ(c.cost_pct, commands[i].cost) << i;
        EXPECT_EQ(c.vertex_pct, commands[i].vertex) << i;
        EXPECT_EQ(c.fragment_pct, commands[i].fragment) << i;
        EXPECT_EQ(c.instructions, commands[i].instructions) << i;
        EXPECT_EQ(g.text(c.heatmap_idx), commands[i].heatmap) << i;
    }

    // Statistics are measures truncated to integers ("1,024", "12.9"); a shader takes the pipeline
    // of the first command naming it.
    struct Shader {
        const char* name;
        u32 stage;
        const char* pipeline;
        f32 cost;
        f64 invocations;
        u32 instructions, temp_registers, alu, wait;
    };
    // The zeros are again values the tool did not give: "main_vs" has no "Instructions" counter
    // below. "shadow_vs" has 12 temp registers here while its counter keeps 12.9, so the
    // truncation touches the shader record alone.
    const Shader shaders[] = {
        {"shadow_vs", 1, "ShadowPSO", 10, 0, 1024, 12, 50, 0},
        {"main_vs", 1, "MainPSO", 25, 3000, 0, 0, 0, 0},
        {"main_fs", 2, "MainPSO", 65, 0, 200, 0, 0, 3},
    };
    ASSERT_EQ(v.shader_count, 3u);
    for (u32 i = 0; i < 3; i++) {
        const GpuProfileShader& s = v.shaders[i];
        EXPECT_EQ(g.text(s.name_idx), shaders[i].name) << i;
        EXPECT_EQ(s.stage, shaders[i].stage) << i;
        EXPECT_EQ(g.text(s.pipeline_idx), shaders[i].pipeline) << i;
        // The walk finds no source file for a shader, so the index stays at none.
        EXPECT_EQ(s.file_idx, -1) << i;
        EXPECT_EQ(s.cost_pct, shaders[i].cost) << i;
        EXPECT_EQ(s.invocations, shaders[i].invocations) << i;
        EXPECT_EQ(s.instructions, shaders[i].instructions) << i;
        EXPECT_EQ(s.temp_registers, shaders[i].temp_registers) << i;
        EXPECT_EQ(s.alu, shaders[i].alu) << i;
        EXPECT_EQ(s.wait, shaders[i].wait) << i;
    }

    struct Counter {
        const char* group;
        const char* name;
        f64 value;
        u8 unit, scope;
        // owner is an index into the array that scope selects: a pass, a command or a shader. For
        // frame counters it is 0. The last two fields are a range in the samples array, and a
        // count of 0 means a plain value.
        u32 owner, sample_first, sample_count;
    };
    const u8 F = GPU_PROFILE_SCOPE_FRAME, P = GPU_PROFILE_SCOPE_PASS, C = GPU_PROFILE_SCOPE_COMMAND,
             S = GPU_PROFILE_SCOPE_SHADER, PCT = GPU_PROFILE_UNIT_PERCENT, MS = GPU_PROFILE_UNIT_MS;
    // The order is part of the expectation, as it follows the walk: the frame's summary, the
    // shaders, the timeline counters, the passes' summaries, the limiters, then the commands. A
    // value answered as 0 still gives a counter, as "Compute" of pass 1 does, while a value not
    // answered gives none.
    const Counter counters[] = {
        {"summary", "GPU time", 2.5, MS, F, 0, 0, 0},
        {"summary", "Draws", 3, 0, F, 0, 0, 0},
        {"summary", "Cost", 10, PCT, S, 0, 0, 0},
        {"summary", "Instructions", 1024, 0, S, 0, 0, 0},
        {"summary", "Temp registers", 12.9, 0, S, 0, 0, 0},
        {"summary", "ALU", 50, PCT, S, 0, 0, 0},
        {"summary", "Cost", 25, PCT, S, 1, 0, 0},
        {"summary", "Invocations", 3000, 0, S, 1, 0, 0},
        {"summary", "Cost", 65, 0, S, 2, 0, 0},  // an object's "value" is read without its "unit"
        {"summary", "Instructions", 200, 0, S, 2, 0, 0},
        {"summary", "Wait", 3, 0, S, 2, 0, 0},
        {"Occupancy", "Vertex occupancy", 12, PCT, F, 0, 0, 2},    // keeps its value beside its samples
        {"Occupancy", "Fragment occupancy", 40, PCT, F, 0, 2, 2},  // takes the series' average
        {"summary", "Vertex", 70, PCT, P, 0, 0, 0},
        {"summary", "Fragment", 30, PCT, P, 0, 0, 0},
        {"summary", "Duration", 0.9, MS, P, 0, 0, 0},
        {"summary", "Vertex", 20, PCT, P, 1, 0, 0},
        {"summary", "Fragment", 80, PCT, P, 1, 0, 0},
        {"summary", "Compute", 0, PCT, P, 1, 0, 0},
        {"Limiters", "ALU limiter", 35, PCT, P, 0, 0, 0},
        {"summary", "Cost", 20, PCT, C, 0, 0, 0},
        {"summary", "Vertex", 90, PCT, C, 0, 0, 0},
        {"summary", "Fragment", 10, PCT, C, 0, 0, 0},
        {"summary", "Instructions", 5000, 0, C, 0, 0, 0},
        {"summary", "Cost", 50, PCT, C, 1, 0, 0},
        {"summary", "Vertex", 10, PCT, C, 1, 0, 0},
        {"summary", "Fragment", 90, PCT, C, 1, 0, 0},
        {"summary", "Instructions", 12000, 0, C, 1, 0, 0},
        {"summary", "Cost", 30, PCT, C, 2, 0, 0},
        {"summary", "Fragment", 60, PCT, C, 2, 0, 0},
        {"summary", "Bandwidth", 512, GPU_PROFILE_UNIT_BYTES, C, 2, 0, 0},
    };
    ASSERT_EQ(v.counter_count, QV_ARRAY_COUNT(counters));
    for (u32 i = 0; i < QV_ARRAY_COUNT(counters); i++) {
        const GpuProfileCounter& c = v.counters[i];
        EXPECT_EQ(g.text(c.group_idx), counters[i].group) << i;
        EXPECT_EQ(g.text(c.name_idx), counters[i].name) << i;
        EXPECT_NEAR(c.value, counters[i].value, 1e-9) << i;
        EXPECT_EQ(c.unit, counters[i].unit) << i;
        EXPECT_EQ(c.scope, counters[i].scope) << i;
        EXPECT_EQ(c.owner, counters[i].owner) << i;
        EXPECT_EQ(c.sample_first, counters[i].sample_first) << i;
        EXPECT_EQ(c.sample_count, counters[i].sample_count) << i;
    }

    // Sample times count from the timeline's origin (1 ms on the tool's clock).
    const GpuProfileCounterSample samples[] = {{0, 5}, {1, 15}, {0.5f, 30}, {1.5f, 50}};
    ASSERT_EQ(v.sample_count, 4u);
    for (u32 i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(v.samples[i].t_ms, samples[i].t_ms) << i;
        EXPECT_FLOAT_EQ(v.samples[i].value, samples[i].value) << i;
    }
}

// Compares the whole report with a text file kept beside the fixture, so a change to the report's
// layout needs that file updated too.
TEST(GpudebugWalk, the_replayed_frame_prints_the_expected_text_report) {
    std::string bytes = gpudebug_replay(gpudebug_fixture_path(k_two_pass), 0);
    ASSERT_FALSE(bytes.empty());
    GpudebugView g(bytes);
    GpuProfilerDir dir;
    ASSERT_EQ(gpu_profile_write_text(g.v.blob, (dir / "frame.txt").c_str()), 1u);
    EXPECT_EQ(gpu_profiler_read(dir / "frame.txt"), gpu_profiler_read(gpudebug_fixture_path("two_pass_frame.txt")));
}

TEST(GpudebugWalk, the_replay_does_not_depend_on_the_batch_limit) {
    std::string reference = gpudebug_replay(gpudebug_fixture_path(k_two_pass), 400);
    ASSERT_FALSE(reference.empty());
    // With a limit of 1 every command travels alone, while 400 leaves room for large batches.
    // Equal bytes show that neither the order of the records nor the interned string indices hang
    // on where one batch ends and the next begins.
    for (u32 limit : {1u, 2u, 7u, 0u}) EXPECT_EQ(gpudebug_replay(gpudebug_fixture_path(k_two_pass), limit), reference);
}

// The hand-written fixture's records, rewritten: records dropped by a test, "@dirs" replaced, and
// the record with the key `swap` written after the one that follows it.
std::string gpudebug_rewrite(bool (*keep)(const char* key), const char* dirs, const char* swap = nullptr) {
    // The parsed fixture, the string builder and the source text all stay alive until the return,
    // where the result is copied out of the arena into a string of its own.
    GpuProfilerArena m;
    std::string text = gpu_profiler_read(gpudebug_fixture_path(k_two_pass));
    GpuDebugFixture f;
    // EXPECT and not ASSERT, since this function returns a value.
    EXPECT_EQ(gpudebug_fixture_parse(&f, string_make(text.data(), (u32)text.size()), &m.a), 1u);
    StringBuilder sb = sb_create(QV_KB(64), &m.a);
    // The new "@dirs" goes in front of the other records. The fixture has one of its own, so
    // `keep` must drop it whenever dirs is given, or the result would hold two. With dirs null
    // none is written.
    if (dirs) gpudebug_record_entry(&sb, string_make("@dirs", 5), string_make(dirs, cstr_len(dirs)));
    // Indices into the parsed fixture. Records are reordered by moving indices, so a key and its
    // value stay together.
    std::vector<u32> order;
    for (u32 i = 0; i < f.count; i++)
        if (keep(f.keys[i])) order.push_back(i);
    for (size_t i = 0; swap && i + 1 < order.size(); i++)
        if (strcmp(f.keys[order[i]], swap) == 0) std::swap(order[i], order[i + 1]);
    for (u32 i : order) gpudebug_record_entry(&sb, string_make(f.keys[i], cstr_len(f.keys[i])), f.values[i]);
    return std::string(sb.data, sb.length);
}

// Without an output folder there are no series to fetch and no heatmaps to take.
bool gpudebug_keep_without_folders(const char* key) {
    // A replay holds the walk to the recorded order of commands, so records the walk will no
    // longer ask for have to go: one left in would be compared with a later command and fail the
    // replay. The '@' test drops "@dirs" as well, which the caller may then write anew.
    std::string k = key;
    return k[0] != '@' && k.rfind("fetch ", 0) != 0 && k.find("/heatmap/fragment") == std::string::npos;
}

TEST(GpudebugWalk, without_folders_the_walk_fetches_no_series_and_takes_no_heatmaps) {
    GpuProfilerDir dir;
    std::string reference = gpudebug_replay(gpudebug_fixture_path(k_two_pass), 0);
    ASSERT_FALSE(reference.empty());
    GpudebugView full(reference);
    // Two ways to say there are no folders. The record's value is the output folder and the keep
    // folder with a line feed between them, so a single line feed leaves both empty; the null
    // pointer leaves the record out.
    for (const char* dirs : {"\n", (const char*)nullptr}) {
        std::string path = dir / "no_folders.gpudebug";
        ASSERT_TRUE(os_write_file(path.c_str(), "", 0));
        std::string text = gpudebug_rewrite(gpudebug_keep_without_folders, dirs);
        ASSERT_TRUE(os_write_file(path.c_str(), text.data(), text.size()));
        std::string bytes = gpudebug_replay(path, 0);
        ASSERT_FALSE(bytes.empty()) << (dirs ? "a single line feed" : "no @dirs");
        GpudebugView g(bytes);
        // Passes, commands, shaders and counters, the four low flags. The flags for series and
        // heatmaps are not set.
        EXPECT_EQ(g.v.blob->capabilities, 15u);
        EXPECT_EQ(g.v.sample_count, 0u);
        ASSERT_EQ(g.v.command_count, 3u);
        for (u32 i = 0; i < 3; i++) EXPECT_EQ(g.v.commands[i].heatmap_idx, -1);
        // The fetchable counter that is no measure is passed over; the other stays a plain counter.
        EXPECT_EQ(g.v.counter_count, full.v.counter_count - 1);
        // Index 11 is its place in the full table too: 2 frame counters and 9 shader counters come
        // before it.
        EXPECT_EQ(g.text(g.v.counters[11].name_idx), "Vertex occupancy");
        EXPECT_EQ(g.v.counters[11].sample_count, 0u);
        // Compares whole records and not just times, so the name and kind indices must match as
        // well: leaving out the series and heatmaps must not change where the passes' strings are
        // interned.
        EXPECT_EQ(memcmp(g.v.passes, full.v.passes, sizeof(GpuProfilePass) * 2), 0);
    }
}

// For rewrites that pass their own dirs, which would otherwise stand beside the fixture's record.
bool gpudebug_keep_all_but_dirs(const char* key) {
    return strcmp(key, "@dirs") != 0;
}

// A replay must not answer a command with another command's text. It fails where the walk and the
// recording part, and the message names both sides, so a stale fixture can be mended from the log.
TEST(GpudebugWalk, a_command_order_changed_by_one_fails_at_that_command) {
    GpuProfilerDir dir;
    // The encoder's "info" and the "go" of its commands listing change places.
    std::string text =
        gpudebug_rewrite(gpudebug_keep_all_but_dirs, "/tool/out\n/keep", "info /performance/encoders/render0");
    std::string path = dir / "reordered.gpudebug";
    ASSERT_TRUE(os_write_file(path.c_str(), text.data(), text.size()));
    // Set up before the replay, so that it sees the message the replay logs.
    TestLogCapture log;
    EXPECT_TRUE(gpudebug_replay(path, 0).empty());
    EXPECT_EQ(log.last(),
              "gpu_profiler: the walk sent 'info /performance/encoders/render0' where the recording has 'go "
              "/performance/encoders/render0/commands'");
}

// ---- A scripted tool, recorded and replayed ----

struct GpudebugFakeCommand {
    std::string name;
    // Goes into the command's "Fragment" answer, which is what the heatmap choice at the end of
    // the test ranks by.
    u32 fragment;  // percent
};

struct GpudebugFakeEncoder {
    std::string name, label;
    // Printed as plain decimal nanoseconds into the timeline listing: 5000000 to 5400000 is 0.4
    // ms. The earliest start, 5000000, becomes time 0 of the profile.
    u64 start_ns, end_ns;
    std::vector<GpudebugFakeCommand> commands;
};

// A tool that answers from a small capture held in memory: four encoders of every kind, shaders
// of every stage, timeline counters with series files, and eleven draws for the heatmaps.
struct GpudebugFakeTool {
    // Each entry covers a case. Two labels carry a quoted part, which becomes the pass name.
    // "blit2" has no commands and is left off the timeline. "accel3" starts with none of the
    // letters of the other kinds. "m0" and "m1" share a cost to test ties, and "d1" and "k0" have
    // cost 0.
    std::vector<GpudebugFakeEncoder> encoders = {
        {"render0", "\"Shadows\" 2 draws", 5000000, 5400000, {{"d0", 5}, {"d1", 0}}},
        {"compute1", "Culling", 5400000, 5500000, {{"k0", 0}}},
        {"blit2", "Copy", 5500000, 5600000, {}},
        {"accel3",
         "\"Main\"",
         5600000,
         7600000,
         {{"m0", 30}, {"m1", 30}, {"m2", 10}, {"m3", 20}, {"m4", 40}, {"m5", 15}, {"m6", 25}, {"m7", 35}, {"m8", 50}}},
    };
    // The name in the tool's path, then the "Stage" text. The texts differ in form on purpose of
    // coverage: a bare word, a word followed by more, "Kernel" for compute, and "Mesh", which maps
    // to no known stage.
    std::vector<std::pair<std::string, std::string>> shaders = {
        {"vs", "Vertex"}, {"fs", "Fragment shader"}, {"cs", "Kernel"}, {"ms", "Mesh"}};
    // "go" sets cwd and "list --all" reads it, so a listing depends on the "go" sent before it,
    // even in an earlier batch. output holds the answers of the last batch.
    std::string cwd, output;
    // Series files by the path given after "--out": a "fetch" command writes them and the
    // transport's fetch callback reads them back.
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> kept;

    static std::string listing(const std::vector<std::string>& children) {
        std::string out = "{\"totalCount\": " + std::to_string(children.size()) + ", \"children\": [";
        for (size_t i = 0; i < children.size(); i++) out += (i ? ", " : "") + children[i];
        return out + "]}";
    }
    static std::string child(const std::string& name, const std::string& actions,
                             const std::vector<std::string>& values) {
        std::string out = "{\"name\": \"" + name + "\", \"actions\": \"" + actions + "\", \"values\": [";
        for (size_t i = 0; i < values.size(); i++) {
            std::string escaped;
            // Escapes double quotes and nothing else, which is enough for the labels above. A
            // value with a backslash or a control character would make the listing invalid JSON.
            for (char c : values[i]) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
            out += (i ? ", \"" : "\"") + escaped + "\"";
        }
        return out + "]}";
    }
    // Null for an unknown name. The callers test for it and answer with an empty listing or an
    // error text.
    const GpudebugFakeEncoder* encoder(const std::string& name) const {
        for (const GpudebugFakeEncoder& e : encoders)
            if (e.name == name) return &e;
        return nullptr;
    }
    // Answers by path, exact paths first and then prefixes with an ending. An unknown path gives a
    // listing of no children, not an error.
    std::string list(const std::string& path) const {
        std::vector<std::string> c;
        const std::string enc = "/performance/encoders/";
        if (path == "/performance/encoders") {
            for (const GpudebugFakeEncoder& e : encoders) c.push_back(child(e.name, "go", {e.label, "25 %"}));
        } else if (path == "/performance/timeline/encoders") {
            for (const GpudebugFakeEncoder& e : encoders)  // the blit is not on the timeline
                if (e.name != "blit2")
                    c.push_back(
                        child(e.name, "", {e.label, std::to_string(e.start_ns), std::to_string(e.end_ns), "x"}));
        } else if (path == "/performance/shaders") {
            for (const auto& s : shaders) c.push_back(child(s.first, "go", {s.first + "_main"}));
        } else if (path == "/performance/timeline/counters") {
            c.push_back(child("gpu", "go", {"\"GPU\" counters"}));
        } else if (path == "/performance/timeline/counters/gpu") {
            // The three forms a counter can have: fetchable with a measure, fetchable with "n/a"
            // so that only the series can supply a value, and a plain measure that cannot be
            // fetched.
            c.push_back(child("busy", "fetch", {"75 %"}));
            c.push_back(child("stalls", "go fetch", {"n/a"}));
            c.push_back(child("clock", "", {"1,200 MHz"}));
        } else if (path.rfind(enc, 0) == 0 && path.size() > 9 && path.compare(path.size() - 9, 9, "/commands") == 0) {
            // Cuts the encoder's name out of the path. For
            // "/performance/encoders/render0/commands" the prefix is 22 characters, the ending 9
            // and the whole 38, so 38 - 9 - 22 = 7 characters remain: "render0".
            const GpudebugFakeEncoder* e = encoder(path.substr(enc.size(), path.size() - 9 - enc.size()));
            if (e)
                for (const GpudebugFakeCommand& d : e->commands) c.push_back(child(d.name, "go", {d.name}));
        } else if (path.rfind(enc, 0) == 0 && path.size() > 9 && path.compare(path.size() - 9, 9, "/counters") == 0) {
            c.push_back(child("limiters", "go", {"Limiters"}));
        } else if (path.rfind(enc, 0) == 0 && path.find("/counters/limiters") != std::string::npos) {
            c.push_back(child("ALU", "", {"33 %"}));
            c.push_back(child("Memory", "", {"1,024 B"}));
            c.push_back(child("Note", "", {"busy"}));
        }
        return listing(c);
    }
    std::string answer(const std::string& command) {
        const std::string info_enc = "info /performance/encoders/";
        if (command == "info /performance") return "{\"GPU\": \"Fake GPU\", \"GPU time\": \"3.25 ms\"}";
        if (command.rfind("go ", 0) == 0) {
            cwd = command.substr(3);
            return "ok";
        }
        if (command == "list --all") return list(cwd);
        if (command.rfind("info /performance/shaders/", 0) == 0) {
            // 26 is the length of "info /performance/shaders/", the prefix just matched.
            std::string name = command.substr(26);
            for (const auto& s : shaders)
                if (s.first == name)
                    return "{\"Stage\": \"" + s.second + "\", \"Cost\": \"12.5 %\", \"Instructions\": \"1,500\"}";
            return "error: no shader " + name;
        }
        if (command.rfind(info_enc, 0) == 0) {
            std::string rest = command.substr(info_enc.size());
            size_t slash = rest.find("/commands/");
            // Every encoder answers the same "Duration", but just "blit2" ends up with it, as 0.75
            // ms, since the others have a timeline duration.
            if (slash == std::string::npos)
                return "{\"Vertex\": \"40 %\", \"Fragment\": \"60 %\", \"Duration\": \"750 us\"}";
            const GpudebugFakeEncoder* e = encoder(rest.substr(0, slash));
            // Skips "/commands/", which is 10 characters: in "render0/commands/d0" it starts at 7,
            // so the name starts at 17.
            std::string name = rest.substr(slash + 10);
            if (e)
                for (const GpudebugFakeCommand& d : e->commands)
                    if (d.name == name) {
                        // The shadow draws name no pipeline: their shaders take the next one's.
                        std::string pipeline =
                            e->name == "render0" ? "" : "\"Pipeline\": \"\\\"" + e->name + "PSO\\\" (id 1)\", ";
                        return "{" + pipeline + "\"Shaders\": \"vs_main, fs_main\", \"Fragment\": \"" +
                               std::to_string(d.fragment) + " %\", \"Cost\": \"2 %\", \"Instructions\": \"900\"}";
                    }
            return "error: no command " + name;
        }
        // Has to come before the general "fetch " test, which would match it too. It answers with
        // the path after the 17 characters of the prefix and stores no file, as the keep callback
        // only notes the paths.
        if (command.rfind("fetch cost --out ", 0) == 0) return "{\"path\": \"" + command.substr(17) + "\"}";
        if (command.rfind("fetch ", 0) == 0) {
            std::string out = command.substr(command.find(" --out ") + 7);
            // The average is that of the two samples, (10 + 14) / 2 = 12. Their times are on the
            // clock of the encoders' start_ns: the first falls on the earliest start, the second 1
            // ms later.
            files[out] =
                "{\"unit\": \"%\", \"average\": 12, \"samples\": [{\"t\": 5000000, \"v\": 10}, "
                "{\"t\": 6000000, \"v\": 14}]}";
            return "{\"path\": \"" + out + "\", \"note\": \"written\"}";
        }
        return "error: unknown command " + command;
    }

    // The transport carries a plain u64 for its user, so the tool's address travels as an integer
    // and is cast back here.
    static GpudebugFakeTool* of(u64 user) { return (GpudebugFakeTool*)(uintptr_t)user; }
    static u32 send(u64 user, const char* const* commands, u32 count) {
        GpudebugFakeTool* t = of(user);
        // Each batch replaces the answers of the one before, so receive hands out the last batch
        // alone. Every answer ends with a line feed, in the order of the commands.
        t->output.clear();
        for (u32 i = 0; i < count; i++) t->output += t->answer(commands[i]) + "\n";
        return 1;
    }
    static u32 receive(u64 user, String* out) {
        *out = string_make(of(user)->output.data(), (u32)of(user)->output.size());
        return 1;
    }
    // The text is copied with the given allocator, so it does not depend on the tool's map. A path
    // never written gives an empty String.
    static void fetch(String* out, u64 user, const char* path, Allocator* a) {
        auto it = of(user)->files.find(path);
        *out = it == of(user)->files.end() ? String{} : string_dup(it->second.data(), (u32)it->second.size(), a);
    }
    static u32 keep(u64 user, const char* source, const char* destination) {
        of(user)->kept.emplace_back(source, destination);
        return 1;
    }
};

TEST(GpudebugWalk, a_recorded_walk_replays_to_the_same_profile_byte_for_byte) {
    GpuProfilerArena m;
    GpudebugFakeTool tool;
    GpuProfile profile;
    gpu_profile_init(&profile, &m.a);
    // Both fields end up in the blob, so they must equal what a replay sets or the byte comparison
    // at the end would fail.
    profile.backend = 1;  // as a replay sets them
    profile.frame_count = 1;
    GpuDebugTransport transport = {GpudebugFakeTool::send, GpudebugFakeTool::receive, GpudebugFakeTool::fetch,
                                   GpudebugFakeTool::keep, (u64)(uintptr_t)&tool};
    GpuDebugWalk walk;
    gpudebug_walk_init(&walk, &profile, &transport, &m.a);
    StringBuilder recording = sb_create(QV_KB(4), &m.a);
    walk.recording = &recording;
    // Unlike the limits used for the replays below, so the comparison also covers batches cut at
    // other places.
    walk.batch_limit = 5;
    walk.output_dir = "/tool/out";
    walk.keep_dir = "/keep";
    u32 step;
    TestLogCapture log;
    // Each step that returns AGAIN wants another call; the loop ends on success and failure alike,
    // and the assertion after it tells which it was.
    while ((step = gpudebug_walk_step(&walk)) == GPUDEBUG_STEP_AGAIN) {
    }
    ASSERT_EQ(step, (u32)GPUDEBUG_STEP_DONE);
    EXPECT_EQ(gpudebug_walk_step(&walk), (u32)GPUDEBUG_STEP_DONE);  // and nothing is sent or parsed again
    GpuProfileProcessedBlob* blob = nullptr;
    u32 size = 0;
    gpu_profile_build_blob(&profile, &blob, &size, &m.a);
    // Copied now to be compared with the replays at the end.
    std::string live((const char*)blob, size);

    // The walk over every kind of encoder: kinds by the first letter, stages by their words.
    const GpuProfilePass* passes = (const GpuProfilePass*)profile.passes.data;
    // "accel3" is taken as "blit", the kind for a first letter that is neither that of render nor
    // of compute.
    const char* kinds[] = {"render", "compute", "blit", "blit"};
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(std::string(gpu_profile_string_view(&profile, passes[i].kind_idx).value), kinds[i]);
    EXPECT_EQ(std::string(gpu_profile_string_view(&profile, passes[0].name_idx).value), "Shadows");
    EXPECT_EQ(std::string(gpu_profile_string_view(&profile, passes[3].name_idx).value), "Main");
    // Timeline durations are kept; the pass missing from the timeline takes its "Duration".
    const f64 durations[] = {0.4, 0.1, 0.75, 2.0};
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(passes[i].duration_ms, durations[i], 1e-9) << i;
    const GpuProfileShader* shaders = (const GpuProfileShader*)profile.shaders.data;
    u32 stages[] = {1, 2, 3, 0};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(shaders[i].stage, stages[i]) << i;
    // "vs_main" is first named by the draws of "render0", which give no pipeline, so it takes that
    // of the next command naming it, "k0" of "compute1".
    EXPECT_EQ(std::string(gpu_profile_string_view(&profile, shaders[0].pipeline_idx).value), "compute1PSO");
    EXPECT_EQ(shaders[2].pipeline_idx, -1);  // "cs_main" is in no command's shaders

    // Eight heatmaps of the eleven draws: costliest fragment first, equal costs in command order,
    // none of cost 0.
    std::vector<std::string> expected_kept;
    // By "Fragment": 50, 40, 35, 30, 30, 25, 20, 15. The limit of eight leaves out "m2" with 10
    // and "d0" with 5, though both are above 0.
    for (const char* name :
         {"accel3_m8", "accel3_m4", "accel3_m7", "accel3_m0", "accel3_m1", "accel3_m6", "accel3_m3", "accel3_m5"})
        expected_kept.push_back(std::string("/keep/") + name + "_fragment_cost.png");
    ASSERT_EQ(tool.kept.size(), 8u);
    for (u32 i = 0; i < 8; i++) {
        EXPECT_EQ(tool.kept[i].second, expected_kept[i]) << i;
        // substr(6) drops "/keep/", so source and destination must share the file name and differ
        // in the folder alone.
        EXPECT_EQ(tool.kept[i].first, "/tool/out/" + expected_kept[i].substr(6)) << i;
    }
    // 64 + 32 + 15: the four parts a walk without folders gives, plus the series and the heatmaps.
    EXPECT_EQ(profile.capabilities, 111u);

    // The recording is the fixture kept in the repository, and it replays to the same bytes at any
    // batch limit.
    GpuProfilerDir dir;
    std::string path = dir / "recorded.gpudebug";
    ASSERT_EQ(gpudebug_recording_save(&recording, path.c_str()), 1u);
    std::string recorded = gpu_profiler_read(path);
    // A record starts with the byte lengths of its key and value: "@dirs" is 5, and "/tool/out", a
    // line feed and "/keep" are 9 + 1 + 5 = 15.
    EXPECT_EQ(recorded.rfind("5 15\n@dirs\n/tool/out\n/keep\n", 0), 0u);
    EXPECT_EQ(recorded, gpu_profiler_read(gpudebug_fixture_path("recorded_walk.gpudebug")));
    // Equality with `live`, built from the scripted tool's answers, shows that the recording holds
    // everything the profile was made from, the series files included.
    for (u32 limit : {0u, 1u, 3u}) EXPECT_EQ(gpudebug_replay(path, limit), live) << limit;
}

}  // namespace
