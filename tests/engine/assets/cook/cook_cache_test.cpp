// The cook cache on real trees in a temporary project: the up-to-date rule's fast and slow paths,
// type layout changes, recording from eight lanes, the manifest across a save and a second
// process, damaged manifests, and the touch step's bounds.
#include "engine/assets/cook/cook_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "cook_test_support.h"
#include "cook_test_types.h"
#include "lib/lane_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Members are destroyed in reverse order after the destructor body, so the cache closes while its
// arena, layout and project folder still exist. The constructor does not open the cache; each test
// calls open() once its files are in place.
struct CacheFixture {
    CookTempProject project;
    TestArena arena;
    CookLayout layout;
    CookCache cache = {};
    CacheFixture() {
        cook_test_types();
        cook_layout_default(&layout);
    }
    ~CacheFixture() { cook_cache_close(&cache); }
    void open(u32 lanes = 1) {
        // The first open() closes a cache that is still all zero, so closing one that was never
        // opened has to be harmless. Later calls drop the loaded state and read the manifest from
        // disk again.
        cook_cache_close(&cache);
        cook_cache_open(&cache, &layout, arena.get(), lanes);
    }
    void record(const char* key, const char* in, const char* out, const u32* types = nullptr, u32 type_count = 0) {
        CookStampDesc d = {};
        // The one-element lists are the addresses of this function's own parameters, so the
        // description is good only for the duration of the record call.
        d.inputs = &in;
        d.input_count = 1;
        d.outputs = &out;
        d.output_count = 1;
        d.types = types;
        d.type_count = type_count;
        cook_cache_record(&cache, key, &d, arena.get());
    }
    u32 check(const char* key) { return cook_cache_is_up_to_date(&cache, key, arena.get()); }
};

// Source and output written well in the past, so their times are earlier than any stamp.
void old_file(const char* path, const char* bytes, u64 time_us = 1000000000000000ull) {
    cook_test_write(path, bytes);
    // Writing sets the time to now, so the time is set afterwards. The default of 10^15
    // microseconds is 10^9 seconds after the epoch, in 2001.
    ASSERT_EQ(os_set_file_time(path, time_us), 1u);
}

TEST(CookCache, fresh_stamp_then_touch_then_change) {
    CacheFixture f;
    old_file("assets/a.txt", "source");
    old_file("cooked/a.qva", "out");
    f.open();
    EXPECT_EQ(f.check("k"), 0u);  // never recorded
    // A record goes to the calling lane's pending list. Checks look only at merged stamps, so the
    // answer stays 0 until a save.
    f.record("k", "assets/a.txt", "cooked/a.qva");
    EXPECT_EQ(f.check("k"), 0u);  // still pending
    cook_cache_save(&f.cache);
    EXPECT_EQ(f.check("k"), 1u);
    EXPECT_EQ(cook_cache_input_count(&f.cache, "k"), 1u);

    // Touched, same bytes: the slow path answers 1 and records a refresh.
    ASSERT_EQ(os_set_file_time("assets/a.txt", 1000000000500000ull), 1u);
    EXPECT_EQ(f.check("k"), 1u);
    // Both paths answer 1, so the answer does not tell them apart. The pending refresh does: only
    // the slow path, which hashes the content, leaves one.
    EXPECT_EQ(f.cache.lanes[0].pending_count, 1u);
    cook_cache_save(&f.cache);
    // The save put the refreshed time into the stamp. Without it each later check would hash the
    // file again.
    EXPECT_EQ(cook_cache_find(&f.cache, "k")->inputs[0].mtime, 1000000000500000ll);
    EXPECT_EQ(f.check("k"), 1u);
    EXPECT_EQ(f.cache.lanes[0].pending_count, 0u);  // the fast path again

    // Same size and time but the bytes differ: the size moved nothing, the hash decides.
    old_file("assets/a.txt", "SOURCE", 1000000000500000ull);
    // "SOURCE" has six bytes like "source", so size and time both match and the content is not
    // read.
    EXPECT_EQ(f.check("k"), 1u) << "time and size equal: trusted";
    // Eight bytes against the recorded six: the size alone gives the change away, though the time
    // is still equal.
    old_file("assets/a.txt", "changed!", 1000000000500000ull);
    EXPECT_EQ(f.check("k"), 0u);
    // A deleted output or input.
    old_file("assets/a.txt", "SOURCE", 1000000000500000ull);
    // The input again matches the stamp in size and time, so the missing output is the only thing
    // left to refuse.
    ASSERT_EQ(os_delete_file("cooked/a.qva"), 1u);
    EXPECT_EQ(f.check("k"), 0u);
}

TEST(CookCache, input_as_new_as_its_stamp_is_not_trusted) {
    CacheFixture f;
    old_file("cooked/a.qva", "out");
    f.open();
    // No old time is set here, unlike in the other tests, so the input is about as new as the
    // stamp recorded next.
    cook_test_write("assets/a.txt", "source");  // written now
    f.record("k", "assets/a.txt", "cooked/a.qva");
    cook_cache_save(&f.cache);
    // Give the input a time at the stamp's own instant: same bytes, so the hash answers 1 through
    // the slow path (a refresh is recorded).
    ASSERT_EQ(os_set_file_time("assets/a.txt", (u64)cook_cache_find(&f.cache, "k")->stamp_time), 1u);
    // Edits a copy of the stamp so that its recorded input time equals its stamp_time, then puts
    // it back as the only stamp. Size and time now match the file on disk, so nothing but the rule
    // on inputs as new as the stamp can send the check to the slow path.
    const CookStamp* s = cook_cache_find(&f.cache, "k");
    CookStamp copy = *s;
    CookStampFile in = copy.inputs[0];
    in.mtime = copy.stamp_time;
    copy.inputs = &in;
    f.cache.stamps[0] = copy;
    EXPECT_EQ(f.check("k"), 1u);
    // The answer 1 alone could have come from the fast path. The pending refresh shows that the
    // content was hashed.
    EXPECT_EQ(f.cache.lanes[0].pending_count, 1u);
}

// An input missing when its step was recorded hashes as nothing; when it turns up later, even
// empty, the step cooks again, and a stamp recorded with it present holds.
TEST(CookCache, input_missing_at_record_that_turns_up_is_not_trusted) {
    for (const char* bytes : {"", "content"}) {
        // A fixture for each round gives a fresh project and an empty cache, so the second case
        // does not see the first one's stamp or file.
        CacheFixture f;
        old_file("cooked/a.qva", "out");
        f.open();
        f.record("k", "assets/opt.txt", "cooked/a.qva");
        cook_cache_save(&f.cache);
        // Nothing has changed since the record, yet a missing input does not count as up to date.
        EXPECT_EQ(f.check("k"), 0u) << "still missing";
        old_file("assets/opt.txt", bytes);
        // The empty file is the hard case: cook_file_content_hash gives 0 for a missing file and
        // for an empty one, so comparing hashes alone would accept it.
        EXPECT_EQ(f.check("k"), 0u) << "turned up as '" << bytes << "'";
        // Recording under the same key replaces the earlier stamp at the next save.
        f.record("k", "assets/opt.txt", "cooked/a.qva");
        cook_cache_save(&f.cache);
        EXPECT_EQ(f.check("k"), 1u) << "recorded present as '" << bytes << "'";
    }
}

TEST(CookCache, stamp_without_inputs_holds_while_outputs_exist) {
    CacheFixture f;
    old_file("cooked/a.qva", "out");
    f.open();
    const char* out = "cooked/a.qva";
    // With no inputs to compare, the stamp depends only on its output being there.
    cook_cache_record_files(&f.cache, "k", nullptr, 0, &out, 1, f.arena.get());
    cook_cache_save(&f.cache);
    EXPECT_EQ(f.check("k"), 1u);
    f.cache.required_mask = 4;
    EXPECT_EQ(f.check("k"), 1u) << "a stamp without a mask is not held to the required mask";
}

TEST(CookCache, mask_and_version_rules) {
    CacheFixture f;
    old_file("assets/a.txt", "s");
    old_file("cooked/a.qva", "o");
    f.open();
    const char* in = "assets/a.txt";
    const char* out = "cooked/a.qva";
    // The 2 is the stamp's mask; the null before the outputs leaves the input hashes to be worked
    // out by the cache.
    CookStampDesc d = {&in, 1, nullptr, &out, 1, 2, nullptr, 0};
    cook_cache_record(&f.cache, "k", &d, f.arena.get());
    cook_cache_save(&f.cache);
    EXPECT_EQ(f.check("k"), 1u);
    // Every required bit has to be in the stamp's mask. 3 is bits 1 and 2, and the stamp has only
    // bit 2.
    f.cache.required_mask = 3;
    EXPECT_EQ(f.check("k"), 0u);
    // The mask fits again, so the version changed next is the only reason for the refusal.
    f.cache.required_mask = 2;
    f.cache.stamps[0].version = 46;
    EXPECT_EQ(f.check("k"), 0u);
}

TEST(CookCache, type_layout_change_invalidates_only_typed_stamps) {
    CacheFixture f;
    // The descriptors are edited in place below, so the test puts the old values back before it
    // ends.
    CookTestTypes* t = cook_test_types();
    old_file("assets/a.txt", "s");
    old_file("cooked/a.qva", "o");
    old_file("cooked/b.qva", "o");
    f.open();
    // The holder is listed twice on purpose: three entries have to become two in the stamp.
    u32 types[] = {fnv1a32_cstr("CookTestHolder"), fnv1a32_cstr("CookTestNode"), fnv1a32_cstr("CookTestHolder")};
    f.record("typed", "assets/a.txt", "cooked/a.qva", types, 3);
    f.record("plain", "assets/a.txt", "cooked/b.qva");
    cook_cache_save(&f.cache);
    ASSERT_EQ(cook_cache_find(&f.cache, "typed")->type_count, 2u) << "sorted, repeats dropped";
    EXPECT_LT(cook_cache_find(&f.cache, "typed")->types[0], cook_cache_find(&f.cache, "typed")->types[1]);
    EXPECT_NE(cook_cache_type_layout(&f.cache, fnv1a32_cstr("CookTestPart")), 0u);
    // Zero stands for a type the cache does not know, so a known type such as CookTestPart has to
    // give something else.
    EXPECT_EQ(cook_cache_type_layout(&f.cache, 12345), 0u);
    f.cache.required_mask = 0;
    EXPECT_EQ(f.check("typed"), 1u);
    // The part held inside the holder changes shape; the next open sees it.
    cook_test_part_fields()[1].offset = 8;
    // The size grows from 8 to 12 along with the second field's move from offset 4 to 8, which
    // keeps the descriptor consistent.
    t->part.size = 12;
    // Layouts are taken when the cache opens, so the edit needs a new open() before a check can
    // notice it.
    f.open();
    EXPECT_EQ(f.check("typed"), 0u);
    // This stamp shares the input a.txt but lists no types, so the layout change does not reach
    // it.
    EXPECT_EQ(f.check("plain"), 1u);
    cook_test_part_fields()[1].offset = 4;
    t->part.size = 8;
    f.open();
    // With the old shape back the layout hash is the recorded one again, so the stamp on disk
    // holds without a new cook.
    EXPECT_EQ(f.check("typed"), 1u);
}

TEST(CookCache, eight_lanes_record_then_save_and_reopen) {
    CacheFixture f;
    old_file("assets/a.txt", "s");
    for (u32 i = 0; i < 8; i++) old_file(("cooked/" + std::to_string(i) + ".qva").c_str(), "o");
    f.open(8);
    CookCache* cache = &f.cache;
    lane_test::run_lanes(8, [cache](u32 slot) {
        // Each lane allocates from an arena of its own, so the lanes share nothing here but the
        // cache, where each writes to its own pending list.
        TestArena scratch;
        for (u32 k = 0; k < 50; k++) {
            std::string key = "lane" + std::to_string(slot) + "/" + std::to_string(k);
            std::string out = "cooked/" + std::to_string(slot) + ".qva";
            const char* in = "assets/a.txt";
            const char* o = out.c_str();
            cook_cache_record_files(cache, key.c_str(), &in, 1, &o, 1, scratch.get());
        }
        // Every lane also records the shared key; the highest slot merges last and wins.
        std::string out = "cooked/" + std::to_string(slot) + ".qva";
        const char* in = "assets/a.txt";
        const char* o = out.c_str();
        cook_cache_record_files(cache, "shared", &in, 1, &o, 1, scratch.get());
    });
    // The save merges the pending lists of all the lanes, so it runs after run_lanes has returned
    // and no lane is recording.
    cook_cache_save(&f.cache);
    u32 count = 0;
    const CookStamp* all = cook_cache_stamps(&f.cache, &count);
    // Eight lanes with 50 keys each make 400 stamps. The shared key was recorded eight times but
    // counts once, which makes 401.
    ASSERT_EQ(count, 8u * 50u + 1u);
    EXPECT_STREQ(all[0].key, "lane0/0") << "the lower slot first";
    EXPECT_STREQ(cook_cache_find(&f.cache, "shared")->outputs[0], "cooked/7.qva");
    std::string before = cook_test_read("cooked/cook_stamps.index");
    // Opening with two lanes what eight lanes wrote shows that the manifest does not depend on the
    // lane count.
    f.open(2);
    EXPECT_EQ(cook_cache_stamps(&f.cache, &count)[0].key, std::string("lane0/0"));
    EXPECT_EQ(count, 401u);
    // Key 49 is the last one each lane recorded, so a list cut short in the merge or the file
    // would show here.
    for (u32 l = 0; l < 8; l++) EXPECT_EQ(f.check(("lane" + std::to_string(l) + "/49").c_str()), 1u);
    // Nothing recorded: the save leaves the file alone.
    ASSERT_EQ(os_set_file_time("cooked/cook_stamps.index", 1000000), 1u);
    cook_cache_save(&f.cache);
    // A rewrite with identical bytes would pass the content check below, so the old time is what
    // proves that nothing was written.
    EXPECT_EQ(cook_test_mtime("cooked/cook_stamps.index"), 1000000u);
    EXPECT_EQ(cook_test_read("cooked/cook_stamps.index"), before);
    EXPECT_FALSE(os_file_exists(cook_test_temporary("cooked/cook_stamps.index").c_str()));
}

TEST(CookCache, stamps_read_back_in_another_process) {
    CacheFixture f;
    old_file("assets/a.txt", "s");
    old_file("cooked/a.qva", "o");
    // The fork comes before any open(), so the child starts with no cache state and the parent can
    // learn of the stamp only from disk.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This one call opens a cache, records and saves, so the manifest exists as soon as it
        // returns.
        cook_cache_record_one("assets/a.txt", "cooked/a.qva", nullptr, 0);
        // _exit skips destructors and exit handlers. Otherwise the child would tear down its copy
        // of the fixture while the parent still uses the project folder, and then go on running
        // tests.
        _exit(os_file_exists("cooked/cook_stamps.index") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    f.open();
    // The key is derived from the source: assets/a.txt becomes cooked/cook_deps/a.txt.d.
    EXPECT_EQ(f.check("cooked/cook_deps/a.txt.d"), 1u);
}

// The one-step cycle opens a cache of its own, so any lane may run it.
TEST(CookCache, record_one_runs_on_any_lane) {
    CacheFixture f;
    old_file("assets/a.txt", "s");
    old_file("cooked/a.qva", "o");
    lane_test::run_lanes(2, [](u32 slot) {
        // Slot 1 is the telling one, because recording into a cache opened for a single lane
        // asserts there, as the death test below shows.
        if (slot == 1) cook_cache_record_one("assets/a.txt", "cooked/a.qva", nullptr, 0);
    });
    f.open();
    EXPECT_EQ(f.check("cooked/cook_deps/a.txt.d"), 1u);
}

// A manifest that cannot take the place of the old one is an ERROR line, and leaves no temporary.
TEST(CookCache, failed_manifest_save_is_reported_and_leaves_no_tmp) {
    CacheFixture f;
    old_file("assets/a.txt", "s");
    old_file("cooked/a.qva", "o");
    // Writing a file below the manifest's name turns that name into a folder with content, which a
    // file cannot replace.
    old_file("cooked/cook_stamps.index/keeps_it_a_folder", "x");
    f.open();
    f.record("k", "assets/a.txt", "cooked/a.qva");
    TestLogCapture log;
    cook_cache_save(&f.cache);
    EXPECT_EQ(log.last(),
              "cook: stamp manifest cooked/cook_stamps.index was not written; the next run cooks again what this one "
              "recorded");
    EXPECT_FALSE(os_file_exists(cook_test_temporary("cooked/cook_stamps.index").c_str()));
}

TEST(CookCache, damaged_manifests_start_cold_with_one_line) {
    CacheFixture f;
    old_file("assets/a.txt", "s");
    old_file("cooked/a.qva", "o");
    f.open();
    f.record("k", "assets/a.txt", "cooked/a.qva");
    cook_cache_save(&f.cache);
    cook_cache_close(&f.cache);
    // The intact bytes serve as the template for each case, so that the damage does not add up
    // from one case to the next.
    std::string good = cook_test_read("cooked/cook_stamps.index");
    // `at` is a byte offset into the manifest, `value` the four bytes put there and `logged` the
    // number of lines expected. A header that does not match starts cold in silence; damage behind
    // a good header logs one line. The offsets follow the file format and have to move with it.
    struct Case {
        const char* what;
        u32 at;
        u32 value;
        u32 logged;
    } cases[] = {
        {"header version", 24, 22, 0},
        {"asset size", 8, 5, 0},
        {"records element size", 64, 40, 1},
        {"records past the end", 56, 0x7FFF0000u, 1},
        {"key past the end", 72, 0x7FFF0000u, 1},
        {"outputs element type", 72 + 60, 1, 1},
        {"input path past the end", 168 + 4, 0x10000, 1},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        memcpy(&bytes[c.at], &c.value, 4);
        cook_test_write("cooked/cook_stamps.index", bytes);
        // The capture has to exist before open(), since the damage is reported while the manifest
        // is read.
        TestLogCapture log;
        f.open();
        // Starting from 9 shows that the call really stores a zero for an empty cache.
        u32 count = 9;
        cook_cache_stamps(&f.cache, &count);
        EXPECT_EQ(count, 0u) << c.what;
        EXPECT_EQ(f.check("k"), 0u) << c.what;
        EXPECT_EQ((u32)log.lines.size(), c.logged) << c.what;
        if (c.logged) {
            EXPECT_NE(log.last().find("cook: stamp manifest cooked/cook_stamps.index is damaged"), std::string::npos);
        }
    }
    // Five bytes cannot hold a header, so the file has to be turned down by its size before any
    // field is read.
    cook_test_write("cooked/cook_stamps.index", "short");
    f.open();
    EXPECT_EQ(f.check("k"), 0u);
}

TEST(CookCache, touch_sets_older_outputs_inside_the_output_folder_only) {
    CacheFixture f;
    old_file("assets/a.txt", "s");
    old_file("cooked/a.qva", "o");
    old_file("elsewhere.txt", "x");
    old_file("ref.txt", "r", 1000000000900000ull);
    f.open();
    const char* in = "assets/a.txt";
    // The third path begins with "cooked/" but climbs out again, so comparing the prefix alone
    // would accept it.
    const char* outs[] = {"cooked/a.qva", "elsewhere.txt", "cooked/../elsewhere.txt"};
    cook_cache_record_files(&f.cache, "k", &in, 1, outs, 3, f.arena.get());
    cook_cache_save(&f.cache);
    TestLogCapture log;
    // The step is up to date, so the call also gives the outputs the time of ref.txt, 0.9 seconds
    // later than their own.
    EXPECT_EQ(cook_cache_is_up_to_date_touch(&f.cache, "k", "ref.txt", f.arena.get()), 1u);
    EXPECT_EQ(cook_test_mtime("cooked/a.qva"), 1000000000900000ull);
    EXPECT_EQ(cook_test_mtime("elsewhere.txt"), 1000000000000000ull);
    // One line for each of the two outputs outside the folder; a.qva, which was touched, logs
    // nothing.
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.last(), "cook: stamp k lists cooked/../elsewhere.txt outside cooked; its time is left alone");
    // A null reference and an unknown key only have to return; nothing is expected of them beyond
    // that.
    cook_cache_touch_outputs(&f.cache, "k", nullptr);
    cook_cache_touch_outputs(&f.cache, "missing", "ref.txt");
}

TEST(CookCacheDeathTest, slot_at_or_above_the_lane_count_asserts) {
    CacheFixture f;
    f.open(1);
    CookCache* cache = &f.cache;
    // The lanes are started inside the statement because it runs in a child process, and a fork
    // carries over only the calling thread.
    EXPECT_DEATH(lane_test::run_lanes(2,
                                      [cache](u32 slot) {
                                          // A cache with one lane accepts slot 0 only, so lane 0
                                          // stays out and slot 1 is the one to trip the assertion.
                                          if (slot != 1) return;
                                          TestArena scratch;
                                          cook_cache_record_files(cache, "k", nullptr, 0, nullptr, 0, scratch.get());
                                      }),
                 "assert triggered: cook_cache_record: thread slot 1 is not below the cache's 1 lanes");
}

}  // namespace
