// Staged buffers on a real driver (lavapipe in CI) with the validation layer on: ranges from the
// offset allocator and by appending, growth inside the ceiling, the fullness warning and the
// out-of-memory report, the merging of changed ranges, and flushes checked by reading the GPU
// buffer back (never by reading the CPU copy).
#include "engine/gpu/gpu_staged_buffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/internal/gpu_res.h"
#include "gpu_res_test.h"
#include "lib/offset_allocator.h"
#include "support/test_log_capture.h"

namespace {

struct GpuStagedBufferTest : GpuResHeapTest {
    GpuStagedBufferDesc desc(u32 stride, u32 count, u32 max_count, u32 ranged) {
        GpuStagedBufferDesc d = {};
        d.type = GPU_BUFFER_STORAGE;
        d.stride = stride;
        d.count = count;
        d.max_count = max_count;
        d.gpu_write = 1;
        d.label = "staged test";
        d.allocator = ranged ? &allocator : nullptr;
        return d;
    }
};

// The report's text for this buffer, whatever the adapter's memory.
std::string staged_report_text(const char* reason, const char* numbers, const char* hint) {
    std::string s = std::string("assert triggered: staged buffer 'staged test' out of memory (") + reason +
                    "): " + numbers + ", GPU memory " + std::to_string(gpu_vk_device()->adapter.memory_bytes);
    if (hint) s += std::string("; raise ") + hint;
    return s;
}

TEST_F(GpuStagedBufferTest, RangesComeFromTheAllocatorAndFragmentationIsReported) {
    GpuStagedBufferDesc d = desc(16, 1000, 0, 1);
    d.raise_hint = "render.pool";
    GpuStagedBuffer b;
    gpu_staged_buffer_create(&b, &d);
    ASSERT_NE(b.gpu, 0u);
    EXPECT_EQ(b.committed, 1000u);
    // Ten ranges of 96 (a size the allocator keeps exactly); freeing every other one leaves 520
    // free, in pieces of 96 and the 40 past the last range.
    u32 tokens[10], offsets[10];
    for (u32 i = 0; i < 10; i++) {
        offsets[i] = gpu_staged_buffer_alloc(&b, 96, &tokens[i]);
        ASSERT_EQ(offsets[i], i * 96) << i;
    }
    EXPECT_EQ(b.live_ranges, 10u);
    EXPECT_EQ(b.used, 960u);
    for (u32 i = 0; i < 10; i += 2) gpu_staged_buffer_free(&b, tokens[i]);
    EXPECT_EQ(b.used, 480u);
    EXPECT_EQ(b.live_ranges, 5u);
    {
        TestLogCapture log;
        GpuStagedRange r;
        gpu_staged_buffer_alloc_copy(&r, &b, nullptr, 97);
        EXPECT_EQ(r.offset, GPU_STAGED_NONE);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.token, GPU_STAGED_NONE);
        EXPECT_EQ(log.last(), staged_report_text("no free range that large below the ceiling",
                                                 "requested 1552, in use 7680, largest free 1536, committed 16000, "
                                                 "ceiling 16000, live ranges 5",
                                                 "render.pool"));
        // The empty range is refused wherever it goes next; nothing is marked or freed.
        gpu_staged_buffer_mark_dirty(&b, r.offset, 1);
        EXPECT_EQ(b.dirty_count, 0u);
        gpu_staged_buffer_free(&b, r.token);
        EXPECT_EQ(log.last(), "assert triggered: gpu_staged_buffer_free: invalid alloc token");
        EXPECT_EQ(b.live_ranges, 5u);
    }
    // A freed range is handed out again.
    u32 again = gpu_staged_buffer_alloc(&b, 96, nullptr);
    EXPECT_TRUE(again < 960 && again % 192 == 0) << again;
    // Freeing more than was counted as used stops at 0.
    b.used = 40;
    gpu_staged_buffer_free(&b, tokens[1]);
    EXPECT_EQ(b.used, 0u);
    gpu_staged_buffer_destroy(&b);
    EXPECT_EQ(b.gpu, 0u);
}

TEST_F(GpuStagedBufferTest, AppendOnlyBuffersStopAtTheCeilingWithTheReport) {
    GpuStagedBufferDesc d = desc(16, 10, 0, 0);
    GpuStagedBuffer b;
    gpu_staged_buffer_create(&b, &d);
    u32 token = 0;
    EXPECT_EQ(gpu_staged_buffer_alloc(&b, 8, &token), 0u);
    EXPECT_EQ(token, GPU_STAGED_NONE);
    EXPECT_EQ(gpu_staged_buffer_alloc(&b, 2, nullptr), 8u);
    TestLogCapture log;
    EXPECT_EQ(gpu_staged_buffer_alloc(&b, 1, nullptr), GPU_STAGED_NONE);
    EXPECT_EQ(log.last(), staged_report_text("the ceiling is reached",
                                             "requested 16, in use 160, largest free 0, committed 160, ceiling 160, "
                                             "live ranges 1",
                                             nullptr));
    EXPECT_EQ(b.used, 10u);
    gpu_staged_buffer_destroy(&b);
}

TEST_F(GpuStagedBufferTest, BuffersAndTheRangeTableGrowInsideTheCeiling) {
    // 64 KiB steps: 16-byte elements start at 4096 committed and double up to the ceiling.
    GpuStagedBufferDesc d = desc(16, 100, 40000, 1);
    d.max_ranges = 4;
    GpuStagedBuffer b;
    gpu_staged_buffer_create(&b, &d);
    ASSERT_NE(b.gpu, 0u);
    EXPECT_EQ(b.committed, 4096u);
    GpuBuffer cpu_copy = b.cpu_copy, gpu = b.gpu;
    struct Step {
        u32 count;
        u32 offset, committed;  // after the allocation
    } steps[] = {
        {4000, 0, 4096},        // fits
        {100, 4000, 8192},      // passes the end: doubles
        {13000, 4100, 20480},   // needs more than double: grows to what it needs, in 64 KiB steps
        {20000, 17100, 40000},  // double would pass the ceiling: stops there
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.count);
        EXPECT_EQ(gpu_staged_buffer_alloc(&b, s.count, nullptr), s.offset);
        EXPECT_EQ(b.committed, s.committed);
    }
    // Growth keeps the handles; the table of ranges grew past the four it started with.
    EXPECT_EQ(b.cpu_copy, cpu_copy);
    EXPECT_EQ(b.gpu, gpu);
    EXPECT_EQ(gpu_buffer_size(b.gpu), 10u * 65536);
    for (u32 i = 0; i < 4; i++) EXPECT_NE(gpu_staged_buffer_alloc(&b, 100, nullptr), GPU_STAGED_NONE) << i;
    EXPECT_GE(b.ranges->max_allocs, 8u + 2);
    EXPECT_EQ(b.live_ranges, 8u);
    // At the ceiling nothing grows, and asking for more than it holds is not reported as held.
    EXPECT_EQ(gpu_staged_buffer_ensure_count(&b, 40000), 1u);
    EXPECT_EQ(gpu_staged_buffer_ensure_count(&b, 40001), 0u);
    gpu_staged_buffer_destroy(&b);

    GpuStagedBuffer e;
    gpu_staged_buffer_create(&e, &d);
    EXPECT_EQ(gpu_staged_buffer_ensure_count(&e, 60000), 0u);
    EXPECT_EQ(e.committed, 40000u);
    EXPECT_EQ(gpu_staged_buffer_ensure_count(&e, 5000), 1u);
    gpu_staged_buffer_destroy(&e);
}

TEST_F(GpuStagedBufferTest, FullnessIsWarnedOnceAtThreeQuarters) {
    GpuStagedBufferDesc d = desc(4, 1000, 0, 0);
    d.raise_hint = "render.lights";
    GpuStagedBuffer b;
    gpu_staged_buffer_create(&b, &d);
    TestLogCapture log;
    u32 warned_at = 0, warnings = 0;
    for (u32 i = 1; i <= 10; i++) {
        size_t before = log.lines.size();
        gpu_staged_buffer_alloc(&b, 100, nullptr);
        for (size_t k = before; k < log.lines.size(); k++)
            if (log.lines[k].level == OS_LOG_WARN) {
                warnings++;
                warned_at = i * 100;
                EXPECT_EQ(log.lines[k].message,
                          "staged buffer 'staged test' is 75 percent full: 3200 of 4000 in use (committed 4000); "
                          "raise render.lights");
            }
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(warned_at, 800u);
    gpu_staged_buffer_destroy(&b);
}

TEST_F(GpuStagedBufferTest, BuffersThatCannotBeMadeGiveEmptyRanges) {
    struct Case {
        const char* what;
        u32 stride, count;
    } cases[] = {
        {"no stride", 0, 10},
        {"more bytes than a buffer holds", 1u << 20, 1u << 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GpuStagedBufferDesc d = desc(c.stride, c.count, 0, 1);
        GpuStagedBuffer b;
        TestLogCapture log;
        gpu_staged_buffer_create(&b, &d);
        EXPECT_EQ(b.gpu, 0u);
        ASSERT_FALSE(log.lines.empty());
        EXPECT_NE(log.last().find("out of memory (the gpu buffer could not be created)"), std::string::npos);
        EXPECT_EQ(gpu_staged_buffer_ptr(&b), nullptr);
        u32 token = 0;
        EXPECT_EQ(gpu_staged_buffer_alloc(&b, 1, &token), GPU_STAGED_NONE);
        EXPECT_EQ(token, GPU_STAGED_NONE);
        gpu_staged_buffer_mark_dirty(&b, 0, 1);
        EXPECT_EQ(b.dirty_count, 0u);
        gpu_staged_buffer_flush(&b);
        gpu_staged_buffer_destroy(&b);
    }
}

struct StagedRange {
    u32 begin, end;
};

// Seventeen one-element marks 1000 apart, the sixteenth moved to `at15`; and the same list with
// ranges `k` and `k + 1` merged.
std::vector<StagedRange> staged_seventeen(u32 at15) {
    std::vector<StagedRange> v;
    for (u32 i = 0; i < 17; i++) v.push_back({i == 15 ? at15 : i * 1000, (i == 15 ? at15 : i * 1000) + 1});
    return v;
}

std::vector<StagedRange> staged_merged(std::vector<StagedRange> v, u32 k) {
    v[k].end = v[k + 1].end;
    v.erase(v.begin() + k + 1);
    return v;
}

TEST(GpuStagedBufferDirty, MarksMergeWithinTheSlackAndKeepSixteenRanges) {
    struct Case {
        const char* what;
        u32 stride;
        std::vector<StagedRange> marks;
        std::vector<StagedRange> want;
    } cases[] = {
        {"64 elements after an end merge (1024 bytes / 16)", 16, {{0, 10}, {74, 80}}, {{0, 80}}},
        {"65 after stay apart", 16, {{0, 10}, {75, 80}}, {{0, 10}, {75, 80}}},
        {"a mark before the first range", 16, {{500, 510}, {0, 10}}, {{0, 10}, {500, 510}}},
        {"a mark spanning three ranges joins them", 16, {{0, 10}, {200, 210}, {400, 410}, {5, 405}}, {{0, 410}}},
        {"strides over 1024 bytes merge only touching ranges", 2048, {{0, 1}, {1, 2}, {3, 4}}, {{0, 2}, {3, 4}}},
        {"a seventeenth range merges the closest pair", 4, staged_seventeen(14500),
         staged_merged(staged_seventeen(14500), 14)},
        {"a tie merges the lowest pair", 4, staged_seventeen(15000), staged_merged(staged_seventeen(15000), 0)},
        {"marks past what the buffer holds are cut", 4, {{99990, 100200}, {100000, 100001}}, {{99990, 100000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GpuStagedBuffer b = {};
        b.stride = c.stride;
        b.committed = b.ceiling = 100000;
        TestLogCapture log;
        for (const StagedRange& m : c.marks) gpu_staged_buffer_mark_dirty(&b, m.begin, m.end - m.begin);
        gpu_staged_buffer_mark_dirty(&b, GPU_STAGED_NONE, 1);
        ASSERT_EQ(b.dirty_count, c.want.size());
        for (u32 i = 0; i < b.dirty_count; i++) {
            EXPECT_EQ(b.dirty[i].begin, c.want[i].begin) << i;
            EXPECT_EQ(b.dirty[i].end, c.want[i].end) << i;
        }
    }
}

TEST_F(GpuStagedBufferTest, FlushesUploadScatteredMarksEverywhereTheyMayRun) {
    // 400000 elements of 16 bytes: the biggest flush passes the 4 MiB staging arena of its frame.
    const u32 stride = 16, count = 400000, bytes = count * stride;
    GpuStagedBufferDesc d = desc(stride, count, 0, 0);
    GpuStagedBuffer b;
    gpu_staged_buffer_create(&b, &d);
    ASSERT_NE(b.gpu, 0u);
    GpuStagedRange all;
    std::vector<u8> want = GpuResTest::pattern(bytes, 1);
    gpu_staged_buffer_alloc_copy(&all, &b, want.data(), count);
    ASSERT_EQ(all.count, count);
    EXPECT_EQ(b.dirty_count, 1u);
    gpu_staged_buffer_flush(&b);  // outside a frame: the buffer batch
    EXPECT_EQ(b.dirty_count, 0u);
    EXPECT_EQ(read_back(b.gpu, bytes), want);
    enum { OUTSIDE, FRAME, PASS };
    for (u32 where : {OUTSIDE, FRAME, PASS}) {
        SCOPED_TRACE(where);
        // Twenty scattered changes (more than the list keeps, so some merge) and one big one.
        u8* cpu = (u8*)gpu_staged_buffer_ptr(&b);
        for (u32 i = 0; i < 20; i++) {
            u32 first = i * 19001 + where * 7, n = 1 + i * 3;
            for (u32 k = 0; k < n * stride; k++)
                cpu[first * stride + k] = want[first * stride + k] = (u8)(k + i + where);
            gpu_staged_buffer_mark_dirty(&b, first, n);
        }
        for (u32 k = 0; k < 300000 * stride; k++) cpu[50000 * stride + k] = want[50000 * stride + k] ^= 0x5A;
        gpu_staged_buffer_mark_dirty(&b, 50000, 300000);
        EXPECT_LE(b.dirty_count, GPU_STAGED_DIRTY_MAX);
        // A byte changed without a mark is not uploaded.
        cpu[399999 * stride] ^= 0xFF;
        if (where != OUTSIDE) gpu_begin_frame();
        GpuPassDesc pass = {};
        if (where == PASS) gpu_begin_pass(&pass);
        gpu_staged_buffer_flush(&b);
        if (where == PASS) gpu_end_pass();
        if (where != OUTSIDE) gpu_end_frame();
        std::vector<u8> got = read_back(b.gpu, bytes);
        u64 wrong = ~0ull;
        for (u64 i = 0; i < bytes && wrong == ~0ull; i++)
            if (got[i] != want[i]) wrong = i;
        EXPECT_EQ(wrong, ~0ull);
        cpu[399999 * stride] ^= 0xFF;
    }
    gpu_staged_buffer_destroy(&b);
    settle();
}

TEST(GpuStagedBufferDeathTest, FreeingFromAnAppendOnlyBufferAsserts) {
    GpuStagedBuffer b = {};
    EXPECT_DEATH(gpu_staged_buffer_free(&b, 0), "gpu_staged_buffer_free: no offset allocator, buffer is append-only");
}

}  // namespace
