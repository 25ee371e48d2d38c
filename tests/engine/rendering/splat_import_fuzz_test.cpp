// Seeded mutation loops over every splat input that comes from outside: PLY and SPZ sources, decode
// caches and the LOD tables and payloads a stream reads. Whatever the bytes, an import ends done or
// failed without reading out of bounds, and a failure says why.
#include <gtest/gtest.h>

#include <string>

#include "engine/rendering/splat_import.h"
#include "engine/rendering/splat_stream.h"
#include "engine/rendering/splat_test_util.h"
#include "lib/data/fuzz_mutate.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"

namespace {

// Mutates the front of a file (where headers live) more often than its body.
void mutate_file(std::string* bytes, Pcg32* g, u32 front) {
    // The explicit zero at the end is part of the alphabet. The callers pass the size less one,
    // which drops just the terminator that the compiler adds.
    static const char alphabet[] = " \n0123456789-abcdefghijklmnopqrstuvwxyz_\xff\x00";
    // The upper bound of the range is exclusive, so three draws in four go to the head, provided
    // the file is longer than front. The rest may hit any part of it.
    if (pcg32_range_u32(g, 0, 4) != 0 && bytes->size() > front) {
        // The tail is joined back unchanged. When the head grows or shrinks, the body moves with
        // it, and the offsets the header implies no longer fit.
        std::string head = bytes->substr(0, front), tail = bytes->substr(front);
        fuzz_mutate(&head, g, alphabet, sizeof alphabet - 1, 4096);
        *bytes = head + tail;
    } else {
        fuzz_mutate(bytes, g, alphabet, sizeof alphabet - 1, 1 << 20);
    }
}

void expect_import_ends(const std::string& path, u32 format, const std::string& bytes) {
    splat_test::write_bytes(path, bytes);
    TestLogCapture log;
    splat_test::ImportResult r = splat_test::run_import(path, format, 1);
    // Result 1 is done and 2 is failed. A fatal assertion here returns from this helper, not from
    // the test's loop.
    ASSERT_TRUE(r.result == 1 || r.result == 2);
    if (r.result == 2) {
        bool error = false;
        // The whole log is searched, since the error need not be the last line.
        for (auto& l : log.lines) error = error || l.level == OS_LOG_ERROR;
        EXPECT_TRUE(error) << "a failed import names its reason";
    }
}

TEST(SplatImportFuzz, mutated_ply_files_end_done_or_failed) {
    splat_test::SplatDir dir;
    std::string seed = splat_test::ply_bytes(splat_test::make_cloud(70, 1, 9, 30), 9);
    // The 11 covers end_header and its newline, so the front is exactly the header of the seed.
    u32 front = (u32)seed.find("end_header") + 11;
    Pcg32 g;
    // The fixed seed makes each run produce the same files, so a failing round can be repeated.
    pcg32_seed(&g, 141, 1);
    std::string bytes = seed;
    for (u32 i = 0; i < 150; i++) {
        // Mutations pile up over ten rounds before the seed returns. This reaches damage that one
        // mutation would not, without drifting into plain noise for good.
        if (i % 10 == 0) bytes = seed;
        mutate_file(&bytes, &g, front);
        // An import that succeeds may leave a cache beside the source. It is removed after each
        // round so that the next one has to parse its own bytes.
        expect_import_ends(dir.file("f.ply"), SPLAT_SRC_PLY, bytes);
        ::unlink(dir.file("f.ply.splatcache").c_str());
    }
}

TEST(SplatImportFuzz, mutated_spz_files_end_done_or_failed) {
    splat_test::SplatDir dir;
    std::string payload = splat_test::spz_payload(3, 80, 2);
    const std::string seeds[] = {splat_test::gzip_stored(payload, true, true), splat_test::gzip_zlib(payload),
                                 splat_test::gzip_stored(splat_test::spz_payload(2, 80, 3))};
    Pcg32 g;
    pcg32_seed(&g, 142, 1);
    for (const std::string& seed : seeds) {
        std::string bytes = seed;
        for (u32 i = 0; i < 60; i++) {
            if (i % 8 == 0) bytes = seed;
            mutate_file(&bytes, &g, 24);
            // The trailer (CRC and size) is where a lying file does most harm.
            if (i % 3 == 0 && bytes.size() >= 8)
                bytes[bytes.size() - 1 - pcg32_range_u32(&g, 0, 8)] ^= (char)pcg32_next(&g);
            expect_import_ends(dir.file("f.spz"), SPLAT_SRC_SPZ, bytes);
        }
    }
}

TEST(SplatImportFuzz, mutated_caches_load_whole_or_decode_again) {
    splat_test::SplatDir dir;
    std::string path = dir.file("c.ply");
    splat_test::write_bytes(path, splat_test::ply_bytes(splat_test::make_cloud(5000, 4, 9, 1000), 9));
    // This run gives the payload to compare with and also leaves the cache file that is damaged
    // below.
    splat_test::ImportResult reference = splat_test::run_import(path, SPLAT_SRC_PLY, 2);
    ASSERT_EQ(reference.result, 1u);
    Arena* arena = ARENA_CREATE(QV_MB(1), 0);
    Allocator a;
    arena_allocator(&a, arena);
    // The path is copied into the string, so the arena can go right after.
    std::string cache = splat_cache_path(path.c_str(), &a);
    arena_destroy(arena);
    std::string good;
    {
        FILE* f = fopen(cache.c_str(), "rb");
        ASSERT_TRUE(f);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) good.append(buf, n);
        fclose(f);
    }
    Pcg32 g;
    pcg32_seed(&g, 143, 1);
    // Each round starts from the intact cache, so damage does not build up, nor does a cache
    // rewritten by the previous import matter.
    for (u32 i = 0; i < 120; i++) {
        std::string bytes = good;
        // The header and the LOD table (two ranges) are what the loader must prove.
        for (u32 m = pcg32_range_u32(&g, 1, 4); m > 0; m--) {
            // Positions 0 to 183: 160 bytes of header and two 12-byte ranges. A third of the hits
            // write 0xFF, which tends to make sizes and offsets huge.
            u32 at = pcg32_range_u32(&g, 0, 160 + 24);
            bytes[at] = (char)(pcg32_range_u32(&g, 0, 3) == 0 ? 0xFF : pcg32_next(&g));
        }
        // The cut comes after the byte edits, because those index into the first 184 bytes and
        // need them to be present.
        if (i % 7 == 0) bytes.resize(pcg32_range_u32(&g, 0, (u32)bytes.size()));
        splat_test::write_bytes(cache, bytes);
        splat_test::ImportResult r = splat_test::run_import(path, SPLAT_SRC_PLY, 1);
        // The source is intact, so a damaged cache may cost a new decode but must not fail the
        // import.
        ASSERT_EQ(r.result, 1u);
        // A refused cache leads to a decode that must equal the reference byte for byte. An
        // accepted one may differ in content, so its ranges are checked for bounds instead.
        if (!r.loaded_from_cache) {
            EXPECT_TRUE(r.payload == reference.payload);
            continue;
        }
        const SplatLodRange* ranges = (const SplatLodRange*)r.payload.data();
        // The sum is taken in 64 bits. In 32 bits a base of 0xFFFFFFFF with a count of 1 would
        // wrap to 0 and pass.
        for (u32 b = 0; b < 2; b++) EXPECT_LE((u64)ranges[b].record_base + ranges[b].count, 5120u);
    }
}

TEST(SplatImportFuzz, streams_over_mutated_tables_and_cut_payloads_end) {
    splat_test::SplatDir dir;
    Arena* arena = ARENA_CREATE(QV_MB(512), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    std::string path = dir.file("s.splatbin");
    // 5000 records of 24 bytes behind 64 leading bytes, matching the offset and record size given
    // to the stream below.
    std::string payload(5000 * 24 + 64, 'p');
    Pcg32 g;
    pcg32_seed(&g, 144, 1);
    for (u32 i = 0; i < 200; i++) {
        // Unmutated, the ranges cover records 0 to 4999 without gap or overlap, and one of them is
        // empty.
        SplatLodRange table[3 * 2] = {{0, 0, 3000},  {4000, 0, 10}, {3000, 0, 1000},
                                      {4010, 0, 10}, {0, 0, 0},     {4020, 0, 980}};
        // Zero to three of the table's 18 words are replaced, so some rounds keep it valid. Two
        // thirds of the new values stay below 6000, near the real limit of 5000, and the others
        // may be any 32-bit number.
        for (u32 m = pcg32_range_u32(&g, 0, 4); m > 0; m--)
            ((u32*)table)[pcg32_range_u32(&g, 0, 18)] =
                pcg32_range_u32(&g, 0, 3) ? pcg32_range_u32(&g, 0, 6000) : pcg32_next(&g);
        splat_test::write_bytes(
            path, payload.substr(
                      0, pcg32_range_u32(&g, 0, 4) ? payload.size() : pcg32_range_u32(&g, 0, (u32)payload.size())));
        // In a quarter of the rounds the record count is drawn on its own, so it can contradict
        // both the table and the file.
        u32 records = pcg32_range_u32(&g, 0, 4) ? 5000 : pcg32_range_u32(&g, 0, 8000);
        TestLogCapture quiet;
        SplatLevelStream* s = splat_stream_open(path.c_str(), table, 3, 2, 64, records, 24, &a);
        // Opening must return a stream even for a bad table or a short file; the failure is
        // reported by polling.
        ASSERT_TRUE(s);
        // Reads finish on the file system's time: polled until the stream ends, twenty seconds at
        // most (a deadline, not a speed check), yielding while a read is pending.
        u32 r = SPLAT_STREAM_PENDING;
        const u64 deadline = os_now_ns() + 20000000000ull;
        while ((r == SPLAT_STREAM_PENDING || r == SPLAT_STREAM_CHUNK) && os_now_ns() < deadline) {
            SplatStreamChunk c;
            r = splat_stream_poll(s, &c);
            if (r == SPLAT_STREAM_CHUNK) {
                ASSERT_LE(c.size, SPLAT_STREAM_READ_SIZE);
            } else if (r == SPLAT_STREAM_PENDING) {
                os_yield();
            }
        }
        // If the deadline ends the loop, r is still pending or a chunk, and this check fails.
        EXPECT_TRUE(r == SPLAT_STREAM_DONE || r == SPLAT_STREAM_FAILED);
        // The stream was given the arena's allocator, so it is closed before the reset takes that
        // memory back.
        splat_stream_close(s);
        arena_reset(arena);
    }
    arena_destroy(arena);
}

}  // namespace
