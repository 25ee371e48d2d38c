// GPU debugger fixtures: the record format the recorder writes and the parser reads (a table of
// well-formed and malformed records), the replay transport's matching of commands, fetches looked
// up only as keys, refusals of unreadable, oversized and malformed fixtures and of fixtures whose
// replies outgrow the replay, the recording saved through a temporary name, and saved profiles
// loaded back from their typed text.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/profiler/gpu_profiler_gpudebug.h"
#include "engine/gpu/profiler/gpu_profiler_test_util.h"
#include "lib/memory.h"
#include "os/os_file.h"
#include "support/test_log_capture.h"

namespace {

// The reference a is bound to m.a, so m must stay declared first. The text that f points into
// lives on that arena too and is good for as long as m is.
struct GpudebugFixtureTest : ::testing::Test {
    GpuProfilerArena m;
    Allocator& a = m.a;
    GpuDebugFixture f;
    GpuProfilerDir dir;
    u32 parse(const std::string& text) {
        // A copy on the arena: the fixture's values point into its text.
        String t = string_dup(text.data(), (u32)text.size(), &a);
        return gpudebug_fixture_parse(&f, t, &a);
    }
    // Values go by their length; the tests compare keys as C strings, so the parser has to give
    // keys a terminator.
    std::string value(u32 i) { return std::string(f.values[i].value, f.values[i].len); }
    void write(const std::string& path, const std::string& bytes) {
        ASSERT_TRUE(os_write_file(path.c_str(), bytes.data(), bytes.size()));
    }
};

// Builds a record without the recorder's code, so a wrong format there cannot hide one in the
// parser. Key "k" with value "v" gives a header of 4 bytes and two lines of 2, 8 bytes in all.
std::string gpudebug_record(const std::string& key, const std::string& value) {
    return std::to_string(key.size()) + " " + std::to_string(value.size()) + "\n" + key + "\n" + value + "\n";
}

TEST_F(GpudebugFixtureTest, records_are_written_as_lengths_key_and_value) {
    StringBuilder sb = sb_create(64, &a);
    // The value holds a line feed among its 8 bytes, so its end is found from the length and not
    // from the line. The empty record still has its header and both line feeds, 6 bytes.
    gpudebug_record_entry(&sb, string_make("list --all", 10), string_make("{\"a\":\n1}", 8));
    gpudebug_record_entry(&sb, string_make("", 0), string_make("", 0));
    EXPECT_EQ(std::string(sb.data, sb.length), "10 8\nlist --all\n{\"a\":\n1}\n0 0\n\n\n");
    ASSERT_EQ(parse(std::string(sb.data, sb.length)), 1u);
    ASSERT_EQ(f.count, 2u);
    EXPECT_STREQ(f.keys[0], "list --all");
    EXPECT_EQ(value(0), "{\"a\":\n1}");
    EXPECT_STREQ(f.keys[1], "");
    EXPECT_EQ(value(1), "");
}

TEST_F(GpudebugFixtureTest, malformed_records_are_refused_at_their_offset) {
    // The offset is where the refused record starts, not where in it the reading failed: a bad
    // record placed after the 8 bytes of good is reported at 8.
    struct Case {
        const char* what;
        std::string text;
        u32 ok;
        u64 offset;
    };
    std::string good = gpudebug_record("k", "v");  // 8 bytes
    // Two lengths of 4294967295 plus the two line feeds come to 2^33, which is 0 in 32 bits and
    // would seem to fit, so the sum needs 64 bits. Lengths must also agree with the line feeds: in
    // the "kk" case the byte after the one-byte key is another k.
    const Case cases[] = {
        {"an empty file", "", 1, 0},
        {"empty key and value", "0 0\n\n\n", 1, 0},
        {"a header ending with a carriage return", good + "1 1\r\nk\nv\n", 0, 8},
        {"no last line feed", good + "1 1\nk\nv", 0, 8},
        {"no line feed at all", good + "1 1", 0, 8},
        {"no space", "11\nk\nv\n", 0, 0},
        {"the space first", " 1 1\nk\nv\n", 0, 0},
        {"nothing after the space", "1 \nk\nv\n", 0, 0},
        {"a sign", "+1 1\nk\nv\n", 0, 0},
        {"two spaces", "1  1\nk\nv\n", 0, 0},
        {"a length past 32 bits", "1 4294967296\nk\nv\n", 0, 0},
        {"lengths whose sum wraps 32 bits", "4294967295 4294967295\nk\nv\n", 0, 0},
        {"a value past the end", good + "1 20\nk\nv\n", 0, 8},
        {"a key longer than its length", good + "1 1\nkk\n\n", 0, 8},
        {"a value longer than its length", good + "1 1\nk\nvv\n" + good, 0, 8},
    };
    TestLogCapture log;
    for (const Case& c : cases) {
        // Emptied for each case, so last() cannot return a message from the one before.
        log.lines.clear();
        EXPECT_EQ(parse(c.text), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(log.last(), "gpu_profiler: fixture record at byte " + std::to_string(c.offset) + " is malformed")
                << c.what;
        }
    }
}

TEST_F(GpudebugFixtureTest, a_fixture_grows_past_256_records) {
    std::string text;
    // 600 is more than twice 256, so storage that doubles has to grow more than once. The last
    // record shows that key and value still belong together afterwards.
    for (u32 i = 0; i < 600; i++) text += gpudebug_record("c" + std::to_string(i), std::to_string(i));
    ASSERT_EQ(parse(text), 1u);
    ASSERT_EQ(f.count, 600u);
    EXPECT_STREQ(f.keys[599], "c599");
    EXPECT_EQ(value(599), "599");
}

TEST_F(GpudebugFixtureTest, commands_are_matched_in_order_past_the_at_records) {
    // Records whose key starts with @ hold data and not commands: sending passes over them, so "a"
    // is matched with the second record and "b" with the fourth.
    ASSERT_EQ(parse(gpudebug_record("@dirs", "/out\n/keep") + gpudebug_record("a", "1") +
                    gpudebug_record("@file /x", "X") + gpudebug_record("b", "{\"v\": 2}") + gpudebug_record("c", "3")),
              1u);
    String out = {};
    EXPECT_EQ(gpudebug_fixture_receive(&f, &out), 2u);  // nothing was sent
    const char* batch[] = {"a", "b"};
    ASSERT_EQ(gpudebug_fixture_send(&f, batch, 2), 1u);
    ASSERT_EQ(gpudebug_fixture_receive(&f, &out), 1u);
    // The replies of one batch are joined in order, each with a line feed added after it.
    EXPECT_EQ(std::string(out.value, out.len), "1\n{\"v\": 2}\n");
    EXPECT_EQ(gpudebug_fixture_receive(&f, &out), 2u);  // handed over once
    TestLogCapture log;
    // The refused "d" does not use up the record of "c": the next batch still matches "c" and
    // stops at "e", where the records have run out.
    const char* wrong[] = {"d"};
    EXPECT_EQ(gpudebug_fixture_send(&f, wrong, 1), 0u);
    EXPECT_EQ(log.last(), "gpu_profiler: the walk sent 'd' where the recording has 'c'");
    const char* last[] = {"c", "e"};
    EXPECT_EQ(gpudebug_fixture_send(&f, last, 2), 0u);
    EXPECT_EQ(log.last(), "gpu_profiler: the walk sent 'e' where the recording has 'nothing'");
}

TEST_F(GpudebugFixtureTest, find_takes_the_whole_key) {
    ASSERT_EQ(parse(gpudebug_record("@dirs", "a\nb") + gpudebug_record("@dirsx", "no") +
                    gpudebug_record("@file /p", "P") + gpudebug_record("@file /p/q", "Q")),
              1u);
    // The name and the optional path form the key, as in "@file /p", and the whole key must match:
    // "file" without a path takes neither file record, and "/p/" is not taken for the start of
    // "/p/q". A miss gives a null value.
    EXPECT_EQ(std::string(gpudebug_fixture_find(&f, "dirs", nullptr).value, 3), "a\nb");
    EXPECT_EQ(gpudebug_fixture_find(&f, "file", nullptr).value, nullptr);
    EXPECT_EQ(gpudebug_fixture_find(&f, "file", "/p/q").value[0], 'Q');
    EXPECT_EQ(gpudebug_fixture_find(&f, "file", "/p/").value, nullptr);
    EXPECT_EQ(gpudebug_fixture_find(&f, "nothing", nullptr).value, nullptr);
}

TEST_F(GpudebugFixtureTest, fetch_and_keep_never_touch_the_paths_they_name) {
    std::string real = dir / "series0.json", kept = dir / "kept.png";
    write(real, "{\"samples\": [{\"t\": 1, \"v\": 2}]}");
    // Disk and fixture are set against each other: series0.json exists but has no record, while
    // the name with x added has a record but no file. A fetch that went to the disk would show in
    // both results below.
    ASSERT_EQ(parse(gpudebug_record("@file " + real + "x", "recorded")), 1u);
    String out = {};
    gpudebug_fixture_fetch(&out, &f, real.c_str(), &a);  // on disk, not in the fixture
    EXPECT_EQ(out.len, 0u);
    gpudebug_fixture_fetch(&out, &f, (real + "x").c_str(), &a);
    EXPECT_EQ(std::string(out.value, out.len), "recorded");
    // Keep reports success, so a replayed walk can go on, yet it makes no file.
    EXPECT_EQ(gpudebug_fixture_keep(&f, real.c_str(), kept.c_str()), 1u);
    EXPECT_FALSE(os_file_exists(kept.c_str()));
}

TEST_F(GpudebugFixtureTest, unreadable_oversized_and_malformed_fixtures_replay_nothing) {
    std::string missing = dir / "missing.gpudebug", big = dir / "big.gpudebug", bad = dir / "bad.gpudebug";
    // A sparse file one byte past the limit: refused by its size before any byte is read.
    FILE* file = fopen(big.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fseek(file, (long)QV_GPUDEBUG_FIXTURE_MAX, SEEK_SET), 0);
    fputc('\n', file);
    fclose(file);
    // The first record is well formed and takes 5 + 18 + 3 = 26 bytes, so the message must name
    // byte 26, where the second one promises 9 bytes of key and 9 of value that are not there.
    write(bad, gpudebug_record("info /performance", "{}") + "9 9\nshort\n");
    // The address of f and the 77 are markers, not a real blob and size: they are compared at the
    // end to show that a failed replay writes neither output. Nothing may read through this
    // pointer.
    GpuProfileProcessedBlob* blob = (GpuProfileProcessedBlob*)&f;
    u32 size = 77;
    TestLogCapture log;
    EXPECT_EQ(gpudebug_replay_fixture(missing.c_str(), 0, &blob, &size, &a), 0u);
    EXPECT_EQ(log.last(), "gpu_profiler: cannot read fixture " + missing);
    EXPECT_EQ(gpudebug_replay_fixture(big.c_str(), 0, &blob, &size, &a), 0u);
    EXPECT_EQ(log.last(), "gpu_profiler: fixture " + big + " has 67108865 bytes; a replay reads at most 67108864");
    EXPECT_EQ(gpudebug_replay_fixture(bad.c_str(), 0, &blob, &size, &a), 0u);
    EXPECT_EQ(log.last(), "gpu_profiler: fixture record at byte 26 is malformed");
    EXPECT_EQ(gpudebug_replay_fixture(nullptr, 0, &blob, &size, &a), 0u);
    EXPECT_EQ(blob, (GpuProfileProcessedBlob*)&f);
    EXPECT_EQ(size, 77u);
}

std::string gpudebug_repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; i++) out += piece;
    return out;
}

// The overview's records: its summary and encoder listing as given, the other listings empty.
std::string gpudebug_overview(const std::string& summary, const std::string& encoders) {
    // Commands are matched in order, so these records must follow the order in which the walk
    // sends them. The key "list --all" occurs four times, and each listing answers the "go" before
    // it.
    std::string out = gpudebug_record("info /performance", summary) +
                      gpudebug_record("go /performance/encoders", "ok") + gpudebug_record("list --all", encoders);
    for (const char* listing :
         {"go /performance/timeline/encoders", "go /performance/shaders", "go /performance/timeline/counters"})
        out += gpudebug_record(listing, "ok") + gpudebug_record("list --all", "{}");
    return out;
}

// Fixtures under the size limit whose replies cost many times their size once read: each would
// fill the replay's arena, so each must be refused by name and leave the caller's blob untouched.
TEST_F(GpudebugFixtureTest, fixtures_whose_replies_outgrow_the_replay_are_refused) {
    // One encoder with a long name and many commands: every command's path repeats the name.
    std::string name(QV_MB(2), 'e'), path = "/performance/encoders/" + name;
    // The name stands in the fixture four times, about 8 MB in all, but 200 commands with the 2 MB
    // name in each path come to about 400 MB.
    std::string long_name = gpudebug_overview("{}", "{\"children\": [{\"name\": \"" + name + "\"}]}");
    long_name += gpudebug_record("info " + path, "{}") + gpudebug_record("go " + path + "/commands", "ok") +
                 gpudebug_record("list --all", "{\"children\": [" + gpudebug_repeat("{}", 200) + "]}") +
                 gpudebug_record("go " + path + "/counters", "ok") + gpudebug_record("list --all", "{}");
    // Each text stays under the 67108864 bytes a fixture may have: 15000000 members of 4 bytes are
    // 60000000, and so are 10000000 empty records of 6 bytes. What outgrows the arena is the
    // memory taken to replay them.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"a listing of millions of empty children",
         gpudebug_overview("{}", "{\"children\": [" + gpudebug_repeat("{}", 3000000) + "]}")},
        {"a child with millions of values",
         gpudebug_overview("{}", "{\"children\": [{\"values\": [" + gpudebug_repeat("1 ", 20000000) + "1]}]}")},
        {"an object with millions of members",
         gpudebug_overview("{" + gpudebug_repeat("\"\":1", 15000000) + "}", "{}")},
        {"a reply of millions of lines", gpudebug_overview(gpudebug_repeat("x\n", 25000000), "{}")},
        {"millions of empty records", gpudebug_repeat(gpudebug_record("", ""), 10000000)},
        {"encoders whose commands outgrow the replay",
         gpudebug_overview("{}", "{\"children\": [" + gpudebug_repeat("{}", 600000) + "]}")},
        {"commands that repeat a long encoder name", long_name},
    };
    std::string fixture = dir / "hostile.gpudebug";
    TestLogCapture log;
    for (const auto& c : cases) {
        // A larger file would be refused by its size, with another message, and never reach the
        // arena's limit.
        ASSERT_LE(c.text.size(), (size_t)QV_GPUDEBUG_FIXTURE_MAX) << c.what;
        write(fixture, c.text);
        GpuProfileProcessedBlob* blob = (GpuProfileProcessedBlob*)&f;
        u32 size = 77;
        log.lines.clear();
        EXPECT_EQ(gpudebug_replay_fixture(fixture.c_str(), 0, &blob, &size, &a), 0u) << c.what;
        EXPECT_EQ(log.last(), "gpu_profiler: fixture " + fixture + " is refused: replaying it needs more than " +
                                  std::to_string((u64)QV_GPUDEBUG_REPLAY_ARENA) + " bytes")
            << c.what;
        EXPECT_EQ(blob, (GpuProfileProcessedBlob*)&f) << c.what;
        EXPECT_EQ(size, 77u) << c.what;
    }
}

TEST_F(GpudebugFixtureTest, an_empty_fixture_fails_at_the_first_command) {
    std::string empty = dir / "empty.gpudebug";
    write(empty, "");
    GpuProfileProcessedBlob* blob = nullptr;
    u32 size = 0;
    TestLogCapture log;
    // Zero records parse without complaint, so the failure comes from the first command of the
    // walk; "nothing" stands for the end of the recording.
    EXPECT_EQ(gpudebug_replay_fixture(empty.c_str(), 0, &blob, &size, &a), 0u);
    EXPECT_EQ(log.last(), "gpu_profiler: the walk sent 'info /performance' where the recording has 'nothing'");
    EXPECT_EQ(blob, nullptr);
}

TEST_F(GpudebugFixtureTest, a_recording_is_saved_through_a_temporary_name) {
    std::string path = dir / "walk.gpudebug";
    write(path, "an older fixture");
    StringBuilder sb = sb_create(64, &a);
    gpudebug_record_entry(&sb, string_make("a", 1), string_make("b", 1));
    ASSERT_EQ(gpudebug_recording_save(&sb, path.c_str()), 1u);
    EXPECT_EQ(gpu_profiler_read(path), "1 1\na\nb\n");
    EXPECT_EQ(gpu_profiler_file_count(dir.path), 1u);  // no temporary file left beside it
    TestLogCapture log;
    // The folder is missing and saving does not make it, so this save fails, and the recording
    // saved before stays as it was.
    std::string unreachable = dir / "no/such/folder.gpudebug";
    EXPECT_EQ(gpudebug_recording_save(&sb, unreachable.c_str()), 0u);
    EXPECT_EQ(log.last(), "gpu_profiler: could not write " + unreachable);
    EXPECT_EQ(gpu_profiler_read(path), "1 1\na\nb\n");
}

TEST_F(GpudebugFixtureTest, a_saved_profile_loads_back_from_its_typed_text) {
    std::vector<u64> blob = gpu_test_process(gpu_test_capture({{"shadow", 0, 1, 1.5f}, {"main", 0, 2, 3}}, 1));
    ASSERT_FALSE(blob.empty());
    std::string qvt = dir / "profile.qvt";
    ASSERT_EQ(gpu_profile_write_qvt((const GpuProfileProcessedBlob*)blob.data(), qvt.c_str()), 1u);
    GpuProfileProcessedBlob* loaded = nullptr;
    u32 size = 0;
    ASSERT_EQ(gpu_profile_load_qvt(qvt.c_str(), &loaded, &size, &a), 1u);
    GpuProfileView before, after;
    ASSERT_TRUE(gpu_profile_processed_check(blob.data(), blob.size() * 8, &before));
    ASSERT_TRUE(gpu_profile_processed_check(loaded, size, &after));
    ASSERT_EQ(after.pass_count, 2u);
    // Compared byte by byte, so the text must carry each number exactly; a value printed with too
    // few digits could come back different.
    EXPECT_EQ(memcmp(after.passes, before.passes, sizeof(GpuProfilePass) * 2), 0);
    ASSERT_EQ(after.counter_count, before.counter_count);
    EXPECT_EQ(memcmp(after.counters, before.counters, sizeof(GpuProfileCounter) * after.counter_count), 0);
    ASSERT_EQ(after.string_count, before.string_count);
    // Records name their texts by index, so the table must come back in the same order, not just
    // with the same texts.
    for (u32 i = 0; i < after.string_count; i++)
        EXPECT_STREQ(gpu_profile_table_string(after.string_count, after.strings, (i32)i),
                     gpu_profile_table_string(before.string_count, before.strings, (i32)i));
    EXPECT_EQ(after.blob->gpu_time_ms, before.blob->gpu_time_ms);
    EXPECT_EQ(after.blob->notes_idx, before.blob->notes_idx);

    TestLogCapture quiet;
    std::string damaged = dir / "damaged.qvt";
    // The first 40 bytes leave a file that can be opened and read but ends too early, unlike the
    // missing one tried next.
    write(damaged, gpu_profiler_read(qvt).substr(0, 40));
    EXPECT_EQ(gpu_profile_load_qvt(damaged.c_str(), &loaded, &size, &a), 0u);
    EXPECT_EQ(gpu_profile_load_qvt((dir / "missing.qvt").c_str(), &loaded, &size, &a), 0u);
    EXPECT_EQ(gpu_profile_load_qvt(nullptr, &loaded, &size, &a), 0u);
    // The file is good here: it is the null output pointer that has to be refused.
    EXPECT_EQ(gpu_profile_load_qvt(qvt.c_str(), nullptr, &size, &a), 0u);
}

}  // namespace
