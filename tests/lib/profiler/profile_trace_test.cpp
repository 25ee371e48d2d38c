// Tests of the profile trace: the exact JSON of a small synthetic capture (also read back by
// Python's json module), metadata only without whole frames, and a trace too large for its buffer
// refused without a file.
#include "lib/profiler/profile_trace.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/memory.h"
#include "lib/profiler/profile_save.h"
#include "profile_fixture.h"
#include "support/test_log_capture.h"

namespace {

std::string trace_path(const char* name) {
    return testing::TempDir() + name + std::to_string(getpid()) + ".json";
}

// Processes the capture and writes its trace to path; the writer's result.
u32 trace_of(const FixtureCapture& c, const std::string& path) {
    FixtureProcessed p(fixture_capture_blob(c));
    return p.blob ? profile_write_trace(p.blob, path.c_str()) : 0;
}

// What Python's json module makes of the file: "ok N" with the number of events, or its error.
std::string python_reads(const std::string& path) {
    std::string cmd =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "print(\"ok\", len(d[\"traceEvents\"]), d[\"metadata\"][\"source\"])' " +
        path + " 2>&1";
    return fixture_run(cmd);
}

TEST(ProfileTrace, small_capture_writes_the_expected_events) {
    // Thread metadata in blob order (thread 1 first); spans in thread-index order, each written
    // when it closes: in frame 0 (slices of 500 us) B closes when C replaces it, then A and C at
    // the end; in frame 1 (slices of 1500 us) the inner A closes first, then A and D.
    const char* expected =
        "{\"metadata\":{\"source\":\"qv-profiler\"},\"traceEvents\":["
        "{\"ph\":\"M\",\"cat\":\"__metadata\",\"name\":\"process_name\",\"pid\":0,\"tid\":0,\"ts\":0,"
        "\"args\":{\"name\":\"qv engine\"}},"
        "{\"ph\":\"M\",\"cat\":\"__metadata\",\"name\":\"thread_name\",\"pid\":0,\"tid\":1,\"ts\":0,"
        "\"args\":{\"name\":\"thread 1\"}},"
        "{\"ph\":\"M\",\"cat\":\"__metadata\",\"name\":\"thread_sort_index\",\"pid\":0,\"tid\":1,\"ts\":0,"
        "\"args\":{\"sort_index\":1}},"
        "{\"ph\":\"M\",\"cat\":\"__metadata\",\"name\":\"thread_name\",\"pid\":0,\"tid\":0,\"ts\":0,"
        "\"args\":{\"name\":\"main thread\"}},"
        "{\"ph\":\"M\",\"cat\":\"__metadata\",\"name\":\"thread_sort_index\",\"pid\":0,\"tid\":0,\"ts\":0,"
        "\"args\":{\"sort_index\":0}},"
        "{\"ph\":\"I\",\"cat\":\"frame\",\"name\":\"frame 0\",\"pid\":0,\"tid\":0,\"ts\":0,\"s\":\"g\"},"
        "{\"ph\":\"I\",\"cat\":\"frame\",\"name\":\"frame 1\",\"pid\":0,\"tid\":0,\"ts\":2000,\"s\":\"g\"},"
        "{\"ph\":\"X\",\"cat\":\"qv\",\"name\":\"0x0000000000002000\",\"pid\":0,\"tid\":1,\"ts\":0,\"dur\":1500},"
        "{\"ph\":\"X\",\"cat\":\"qv\",\"name\":\"0x0000000000001000\",\"pid\":0,\"tid\":1,\"ts\":0,\"dur\":2000},"
        "{\"ph\":\"X\",\"cat\":\"qv\",\"name\":\"0x0000000000003000\",\"pid\":0,\"tid\":1,\"ts\":1500,\"dur\":500},"
        "{\"ph\":\"X\",\"cat\":\"qv\",\"name\":\"0x0000000000001000\",\"pid\":0,\"tid\":1,\"ts\":2000,\"dur\":1500},"
        "{\"ph\":\"X\",\"cat\":\"qv\",\"name\":\"0x0000000000001000\",\"pid\":0,\"tid\":1,\"ts\":2000,\"dur\":3000},"
        "{\"ph\":\"X\",\"cat\":\"qv\",\"name\":\"0x0000000000004000\",\"pid\":0,\"tid\":1,\"ts\":2000,\"dur\":3000}"
        "]}";
    std::string path = trace_path("profile_trace_");
    ASSERT_EQ(trace_of(fixture_small_capture(), path), 1u);
    EXPECT_EQ(fixture_slurp(path), expected);
    EXPECT_EQ(python_reads(path), "ok 13 qv-profiler\n");
    unlink(path.c_str());
}

// The span events of a trace, in the order written, as "name ts dur" with the fixture's addresses
// named A to D ("-" for an event without a duration).
std::string spans_of(const std::string& json) {
    std::string out;
    for (size_t at = json.find("{\"ph\":\"X\""); at != std::string::npos; at = json.find("{\"ph\":\"X\"", at + 1)) {
        std::string event = json.substr(at, json.find('}', at) - at);
        auto member = [&](const char* key) {
            size_t k = event.find(std::string("\"") + key + "\":");
            if (k == std::string::npos) return std::string("-");
            k += strlen(key) + 3;
            return event.substr(k, event.find_first_of(",}", k) - k);
        };
        std::string name = member("name");
        for (const char* letter : {"A", "B", "C", "D"})
            if (name == "\"0x000000000000" + std::to_string(letter[0] - 'A' + 1) + "000\"") name = letter;
        out += (out.empty() ? "" : "; ") + name + " " + member("ts") + " " + member("dur");
    }
    return out;
}

TEST(ProfileTrace, spans_follow_the_call_paths_of_each_frame) {
    struct Case {
        const char* name;
        std::vector<u64> timestamps;
        std::vector<FixtureSample> samples;  // of thread 1
        const char* spans;
    } cases[] = {
        // B returns under a new caller: its span ends with A's and another opens under C.
        {"a frame under a changed caller",
         {0, 4000000},
         {{100, 0, {kFixtureB, kFixtureA}}, {200, 0, {kFixtureB, kFixtureC}}},
         "A 0 2000; B 0 2000; C 2000 2000; B 2000 2000"},
        // A frame that ends before it starts has no length: its spans last 0, where they once went
        // without a duration.
        {"frame times that go back",
         {2000000, 0},
         {{100, 0, {kFixtureB, kFixtureA}}, {200, 0, {kFixtureB, kFixtureA}}},
         "A 2000 0; B 2000 0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FixtureCapture c;
        c.timestamps = k.timestamps;
        c.threads = {{1, k.samples}};
        std::string path = trace_path("profile_trace_spans_");
        ASSERT_EQ(trace_of(c, path), 1u);
        EXPECT_EQ(spans_of(fixture_slurp(path)), k.spans);
        unlink(path.c_str());
    }
}

// A saved profile may come from elsewhere and hold any bytes in its texts; JSON text is UTF-8, so
// the trace writes each byte that starts no valid sequence as U+FFFD. The small capture's thread 1
// and its first span (function B) are renamed in the saved text; Python's json module (strict
// UTF-8) reads back the two names, written with \u escapes.
TEST(ProfileTrace, names_that_are_not_utf8_are_written_as_utf8) {
    struct Case {
        const char* name;
        const char* bytes;
        const char* read_back;
    } cases[] = {
        {"valid UTF-8 unchanged", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\\u00e9 \\ud83d\\ude00"},
        {"a byte that starts nothing", "a\xff!", "a\\ufffd!"},
        {"a sequence cut short", "ab\xc3", "ab\\ufffd"},
        {"an overlong form", "\xc0\xaf", "\\ufffd\\ufffd"},
        {"a surrogate", "\xed\xa0\x80!", "\\ufffd\\ufffd\\ufffd!"},
    };
    FixtureProcessed p(fixture_capture_blob(fixture_small_capture()));
    ASSERT_NE(p.blob, nullptr);
    std::string saved_path = trace_path("profile_trace_saved_") + ".qvt", loaded_path = saved_path + ".loaded.qvt";
    ASSERT_EQ(profile_save(p.blob, saved_path.c_str()), 1u);
    std::string text = fixture_slurp(saved_path);
    unlink(saved_path.c_str());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string edited = text;
        for (const char* from : {"\"thread 1\"", "\"0x0000000000002000\""}) {
            size_t at = edited.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            edited.replace(at, strlen(from), std::string("\"") + k.bytes + "\"");
        }
        FILE* f = fopen(loaded_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(edited.data(), 1, edited.size(), f);
        fclose(f);
        Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
        Allocator alloc;
        arena_allocator(&alloc, arena);
        ProfileProcessedBlob* loaded = nullptr;
        u32 size = 0;
        ASSERT_EQ(profile_load(loaded_path.c_str(), &loaded, &size, &alloc), 1u);
        std::string path = trace_path("profile_trace_utf8_");
        ASSERT_EQ(profile_write_trace(loaded, path.c_str()), 1u);
        arena_destroy(arena);
        std::string cmd =
            "python3 -c 'import json,sys; e=json.load(open(sys.argv[1], encoding=\"utf-8\"))[\"traceEvents\"]; "
            "t=[x[\"args\"][\"name\"] for x in e if x[\"name\"]==\"thread_name\" and x[\"tid\"]==1]; "
            "s=[x[\"name\"] for x in e if x[\"ph\"]==\"X\"]; print(json.dumps([t[0], s[0]]))' " +
            path + " 2>&1 | tail -1";
        std::string quoted = std::string("\"") + k.read_back + "\"";
        EXPECT_EQ(fixture_run(cmd), "[" + quoted + ", " + quoted + "]\n");
        unlink(path.c_str());
    }
    unlink(loaded_path.c_str());
}

TEST(ProfileTrace, without_a_whole_frame_only_metadata_is_written) {
    FixtureCapture c = fixture_small_capture();
    c.timestamps = {0};
    std::string path = trace_path("profile_trace_meta_");
    ASSERT_EQ(trace_of(c, path), 1u);
    EXPECT_EQ(python_reads(path), "ok 5 qv-profiler\n") << fixture_slurp(path);
    unlink(path.c_str());
}

// Traces larger than the 16 MiB of text: 200,000 samples that alternate between two stacks make
// a span each; 6.5 million frame marks (a profile read from a file holds any number) make as many
// markers, whose per-frame tables would outgrow the writer's temporary arena. The writer logs and
// writes no file rather than a cut-off one.
TEST(ProfileTrace, trace_beyond_its_buffer_is_refused_without_a_file) {
    FixtureCapture spans;
    spans.timestamps = {0, 999999937};
    spans.threads = {{2, {}}};
    spans.threads[0].samples.reserve(200000);
    for (u32 i = 0; i < 200000; i++)
        spans.threads[0].samples.push_back({i, 0, {i % 2 ? kFixtureB : kFixtureC, kFixtureA}});
    FixtureCapture frames;
    frames.timestamps.resize(6500000);
    for (u32 i = 0; i < frames.timestamps.size(); i++) frames.timestamps[i] = 1000ull * i;
    frames.threads = {{0, {{10, 0, {kFixtureA}}}}};
    struct Case {
        const char* name;
        const FixtureCapture* capture;
    };
    const Case cases[] = {{"spans", &spans}, {"frame markers", &frames}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string path = trace_path("profile_trace_big_");
        unlink(path.c_str());
        TestLogCapture log;
        EXPECT_EQ(trace_of(*k.capture, path), 0u);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "no truncated trace is left behind";
        EXPECT_NE(log.last().find("profiler: the trace needs more than 16 MB of text;"), std::string::npos)
            << log.last();
    }
}

}  // namespace
