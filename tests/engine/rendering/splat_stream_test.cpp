// Level-by-level streaming of a splat payload file through the platform's overlapped reads.
#include "engine/rendering/splat_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rendering/splat_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Member order matters: dir is built before the path that is made from it, and the arena before
// the allocator set up over it. Streams take their memory from this arena, so they must not be
// used after the fixture is gone.
struct StreamFixture {
    splat_test::SplatDir dir;
    Arena* arena = ARENA_CREATE(QV_MB(256), QV_MB(1));
    Allocator a;
    std::string path = dir.file("scene.splatbin");
    std::string bytes;
    StreamFixture() { arena_allocator(&a, arena); }
    ~StreamFixture() { arena_destroy(arena); }
    // A prefix of `base` bytes, then `records` records whose bytes count up.
    void write(u64 base, u64 records, u32 record_size, u64 keep = ~0ull) {
        bytes.assign(base, 'h');
        // The i >> 11 term shifts the pattern every 2 KiB. Without it the bytes would repeat every
        // 256, and data read from a wrong aligned offset would look right.
        for (u64 i = 0; i < records * record_size; i++) bytes.push_back((char)(i * 131 + (i >> 11)));
        // Only the file is cut to `keep` bytes. The copy in memory stays whole, so it remains the
        // reference for a truncated file.
        splat_test::write_bytes(path, bytes.substr(0, keep < bytes.size() ? keep : bytes.size()));
    }
};

struct Delivery {
    u32 level;
    u64 offset;
    u32 size;
};

// Polls to the end, checking every chunk's bytes against the file.
u32 drain(SplatLevelStream* s, const std::string& bytes, u64 base, std::vector<Delivery>* out) {
    // The guard keeps a stream that never finishes from hanging the test; drain then returns
    // PENDING, which no caller expects.
    for (u32 guard = 0; guard < 10000000; guard++) {
        SplatStreamChunk c;
        u32 r = splat_stream_poll(s, &c);
        if (r == SPLAT_STREAM_CHUNK) {
            // Chunk offsets count from the start of the payload, so the prefix has to be added to
            // find the same bytes in the file.
            EXPECT_EQ(memcmp(c.buffer, bytes.data() + base + c.offset, c.size), 0);
            out->push_back({c.level, c.offset, c.size});
            EXPECT_LE(splat_stream_progress(s), 1.0f);
        } else if (r != SPLAT_STREAM_PENDING) {
            return r;
        }
    }
    return SPLAT_STREAM_PENDING;
}

TEST(SplatStream, levels_arrive_coarse_to_fine_in_reads_of_at_most_4_mib) {
    StreamFixture f;
    // Record size 1 KiB: level 0 has 3000 records, level 1 (10 MiB) 10240, level 2 is empty and
    // level 3 has 16.
    const u32 rs = 1024;
    SplatLodRange table[2 * 4] = {};
    // Entries are indexed block * 4 + level. The records of a level follow one another across the
    // blocks, so a level is one stretch of the file: level 1 runs from 3000 through 4096 + 6144
    // records to 13240. Entries left at zero add nothing.
    table[0 * 4 + 0] = {0, 0, 2000};
    table[1 * 4 + 0] = {2000, 0, 1000};
    table[0 * 4 + 1] = {3000, 0, 4096};
    table[1 * 4 + 1] = {7096, 0, 6144};
    table[1 * 4 + 3] = {13240, 0, 16};
    // The 100-byte prefix puts the payload at an unaligned file offset.
    f.write(100, 13256, rs);
    SplatLevelStream* s = splat_stream_open(f.path.c_str(), table, 2, 4, 100, 13256, rs, &f.a);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->levels[2].size, 0u);
    EXPECT_EQ(s->levels[1].size, 10240ull * rs);
    EXPECT_EQ(splat_stream_progress(s), 0.0f);
    std::vector<Delivery> got;
    EXPECT_EQ(drain(s, f.bytes, 100, &got), (u32)SPLAT_STREAM_DONE);
    EXPECT_EQ(splat_stream_progress(s), 1.0f);
    std::vector<u32> level1_sizes;
    u64 total = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (i) {
            EXPECT_LE(got[i].level, got[i - 1].level) << "a finer level waits for the coarser one";
        }
        // The empty level must be passed over without a zero-sized chunk.
        EXPECT_NE(got[i].level, 2u);
        if (got[i].level == 1) level1_sizes.push_back(got[i].size);
        total += got[i].size;
    }
    // Sizes are sorted first because the reads within one level may finish in any order. 10 MiB
    // splits into 4 + 4 + 2.
    std::sort(level1_sizes.begin(), level1_sizes.end());
    EXPECT_EQ(level1_sizes, (std::vector<u32>{2u << 20, 4u << 20, 4u << 20}));
    EXPECT_EQ(total, 13256ull * rs);
    EXPECT_EQ(got.front().level, 3u);
    EXPECT_EQ(s->ready_level, 0u);
    SplatStreamChunk c;
    EXPECT_EQ(splat_stream_poll(s, &c), (u32)SPLAT_STREAM_DONE) << "done stays done";
    splat_stream_close(s);
}

TEST(SplatStream, truncated_payload_fails_with_a_short_read) {
    StreamFixture f;
    SplatLodRange table[1] = {{0, 0, 4096}};
    // 4096 records of 24 bytes are 98304 bytes; the file ends 10 bytes short, at 98294, and both
    // numbers appear in the logged message.
    f.write(0, 4096, 24, 4096 * 24 - 10);
    SplatLevelStream* s = splat_stream_open(f.path.c_str(), table, 1, 1, 0, 4096, 24, &f.a);
    ASSERT_TRUE(s);
    TestLogCapture log;
    std::vector<Delivery> got;
    EXPECT_EQ(drain(s, f.bytes, 0, &got), (u32)SPLAT_STREAM_FAILED);
    EXPECT_EQ(log.last(), "splat stream: short read at 0 (98294 of 98304)");
    SplatStreamChunk c;
    // Failure is final: a later poll reports it again, and progress stays below 1.
    EXPECT_EQ(splat_stream_poll(s, &c), (u32)SPLAT_STREAM_FAILED);
    EXPECT_LT(splat_stream_progress(s), 1.0f);
    splat_stream_close(s);
}

TEST(SplatStream, closing_before_the_end_leaves_the_stream_failed) {
    StreamFixture f;
    // One 6 MiB level: the first poll asks for two reads and hands over at most one of them.
    const u64 records = 6 * 1024 * 1024 / 24;
    SplatLodRange table[1] = {{0, 0, (u32)records}};
    f.write(0, records, 24);
    SplatLevelStream* s = splat_stream_open(f.path.c_str(), table, 1, 1, 0, records, 24, &f.a);
    ASSERT_TRUE(s);
    SplatStreamChunk c;
    // The result may be pending or a chunk, depending on how fast the reads finish, so only DONE
    // is ruled out.
    EXPECT_NE(splat_stream_poll(s, &c), (u32)SPLAT_STREAM_DONE);
    splat_stream_close(s);
    std::vector<Delivery> got;
    // The handle is still polled after the close. Its memory comes from the fixture's arena, which
    // lives until the test ends.
    EXPECT_EQ(drain(s, f.bytes, 0, &got), (u32)SPLAT_STREAM_FAILED) << "the released reads never arrive";
    EXPECT_TRUE(got.empty());
    EXPECT_LT(splat_stream_progress(s), 1.0f);
    // Closing a second time must be accepted.
    splat_stream_close(s);
}

TEST(SplatStream, open_refuses_missing_arguments_and_seven_levels) {
    StreamFixture f;
    // Seven entries, so that the seven-level call has a full table. Each call below then spoils
    // one argument: level count, path, table, block count, zero levels and record size.
    SplatLodRange table[7] = {{0, 0, 1}};
    EXPECT_EQ(splat_stream_open(f.path.c_str(), table, 1, 7, 0, 1, 24, &f.a), nullptr);
    EXPECT_EQ(splat_stream_open(nullptr, table, 1, 1, 0, 1, 24, &f.a), nullptr);
    EXPECT_EQ(splat_stream_open(f.path.c_str(), nullptr, 1, 1, 0, 1, 24, &f.a), nullptr);
    EXPECT_EQ(splat_stream_open(f.path.c_str(), table, 0, 1, 0, 1, 24, &f.a), nullptr);
    EXPECT_EQ(splat_stream_open(f.path.c_str(), table, 1, 0, 0, 1, 24, &f.a), nullptr);
    EXPECT_EQ(splat_stream_open(f.path.c_str(), table, 1, 1, 0, 1, 0, &f.a), nullptr);
    SplatStreamChunk c;
    EXPECT_EQ(splat_stream_poll(nullptr, &c), (u32)SPLAT_STREAM_FAILED);
    // A null stream counts as fully loaded here, although polling it reports failure, so progress
    // alone doesn't tell the two apart.
    EXPECT_EQ(splat_stream_progress(nullptr), 1.0f);
}

}  // namespace
