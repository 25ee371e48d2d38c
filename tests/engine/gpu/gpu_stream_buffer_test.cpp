// Stream buffers on a real driver (lavapipe in CI) with the validation layer on: the three upload
// copies kept equal by writes, marked pages uploaded by as many flushes as asked, runs of marked
// pages copied apart, growth inside the reserve, and marks from several threads. What reached the
// GPU is always read back from the GPU buffer.
#include "engine/gpu/gpu_stream_buffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpu/internal/gpu_res.h"
#include "gpu_res_test.h"
#include "support/test_log_capture.h"

namespace {

struct GpuStreamBufferTest : GpuResHeapTest {
    GpuStreamBufferDesc desc(u32 count, u32 max_count, u8 repeats) {
        GpuStreamBufferDesc d = {};
        d.type = GPU_BUFFER_STORAGE;
        d.stride = 4;
        d.count = count;
        d.max_count = max_count;
        d.allocator = &allocator;
        d.label = "stream test";
        d.upload_repeats = repeats;
        return d;
    }
    // The GPU buffer's first `count` elements, read back through a readable copy.
    std::vector<u32> read_stream(GpuBuffer buffer, u32 count) {
        std::vector<u8> bytes = read_back(buffer, count * 4);
        std::vector<u32> got(count);
        memcpy(got.data(), bytes.data(), count * 4);
        return got;
    }
    // One frame whose only work is the flush.
    static void flush_frame(GpuStreamBuffer* b) {
        gpu_begin_frame();
        gpu_stream_buffer_flush(b);
        gpu_end_frame();
    }
};

std::vector<u32> stream_values(u32 count, u32 seed) {
    std::vector<u32> v(count);
    for (u32 i = 0; i < count; i++) v[i] = i * 2654435761u + seed;
    return v;
}

TEST_F(GpuStreamBufferTest, WritesKeepTheCopiesEqualAndEachMarkIsUploadedByItsRepeats) {
    GpuStreamBufferDesc d = desc(5000, 0, 0);
    GpuStreamBuffer b;
    gpu_stream_buffer_create(&b, &d);
    ASSERT_NE(b.gpu, 0u);
    EXPECT_EQ(b.pages, 2u);
    EXPECT_EQ(b.upload_repeats, 3u);
    // The first flush uploads the initial content once.
    std::vector<u32> want = stream_values(5000, 1);
    for (u8* m : b.mappings) memcpy(m, want.data(), want.size() * 4);
    EXPECT_EQ(b.page_counters[0], 1u);
    EXPECT_EQ(b.page_counters[1], 1u);
    flush_frame(&b);
    EXPECT_EQ(b.page_counters[0], 0u);
    EXPECT_EQ(read_stream(b.gpu, 5000), want);
    // A write lands in all three copies and marks its page for three flushes.
    std::vector<u32> part = stream_values(100, 7);
    gpu_stream_buffer_write(&b, 4500, part.data(), 100);
    memcpy(&want[4500], part.data(), 400);
    for (u8* m : b.mappings) EXPECT_EQ(memcmp(m + 4500 * 4, part.data(), 400), 0);
    EXPECT_EQ(b.page_begin[1], 4500u);
    EXPECT_EQ(b.page_end[1], 4600u);
    EXPECT_EQ(b.high_water, 4600u);
    for (u32 f = 0; f < 3; f++) {
        SCOPED_TRACE(f);
        EXPECT_EQ(b.page_counters[1], 3u - f);
        flush_frame(&b);
        EXPECT_EQ(read_stream(b.gpu, 5000), want);
    }
    EXPECT_EQ(b.page_counters[1], 0u);
    EXPECT_EQ(b.page_begin[1], ~0u);
    // After its repeats a page is clean: a change without a mark stays on the CPU.
    gpu_begin_frame();
    ((u32*)gpu_stream_buffer_ptr(&b))[4500] ^= 1;
    gpu_stream_buffer_flush(&b);
    gpu_end_frame();
    EXPECT_EQ(read_stream(b.gpu, 5000), want);
    gpu_stream_buffer_destroy(&b);
    settle();
}

TEST_F(GpuStreamBufferTest, RunsOfMarkedPagesAreCopiedApart) {
    // Pages 0, 1 and 3 marked, page 2 changed but not: two runs, and page 2 keeps what the GPU had.
    const u32 count = 4 * GPU_STREAM_PAGE;
    GpuStreamBufferDesc d = desc(count, 0, 1);
    GpuStreamBuffer b;
    gpu_stream_buffer_create(&b, &d);
    std::vector<u32> first = stream_values(count, 3);
    for (u8* m : b.mappings) memcpy(m, first.data(), count * 4);
    gpu_stream_buffer_flush(&b);  // outside a frame: the upload context
    EXPECT_EQ(read_stream(b.gpu, count), first);
    enum { FRAME, PASS };
    for (u32 where : {FRAME, PASS}) {
        SCOPED_TRACE(where);
        std::vector<u32> next = stream_values(count, 9 + where);
        gpu_begin_frame();
        memcpy(gpu_stream_buffer_ptr(&b), next.data(), count * 4);
        for (u32 p : {0u, 1u, 3u}) gpu_stream_buffer_mark_dirty(&b, p * GPU_STREAM_PAGE + 5, 10);
        GpuPassDesc pass = {};
        if (where == PASS) gpu_begin_pass(&pass);
        gpu_stream_buffer_flush(&b);
        if (where == PASS) {
            EXPECT_TRUE(gpu_in_pass());
            gpu_end_pass();
        }
        gpu_end_frame();
        // The first run spans pages 0 and 1 from the first mark's start to the second mark's end.
        std::vector<u32> want = first;
        for (u32 i = 5; i < GPU_STREAM_PAGE + 15; i++) want[i] = next[i];
        for (u32 i = 3 * GPU_STREAM_PAGE + 5; i < 3 * GPU_STREAM_PAGE + 15; i++) want[i] = next[i];
        EXPECT_EQ(read_stream(b.gpu, count), want);
        first = want;
    }
    gpu_stream_buffer_destroy(&b);
    settle();
}

TEST_F(GpuStreamBufferTest, GrowsInsideItsReserveAndRefusesPastIt) {
    GpuStreamBufferDesc d = desc(1000, 3 * GPU_STREAM_PAGE, 0);
    GpuStreamBuffer b;
    gpu_stream_buffer_create(&b, &d);
    std::vector<u32> first = stream_values(1000, 5);
    gpu_stream_buffer_write(&b, 0, first.data(), 1000);
    GpuBuffer gpu = b.gpu, copy = b.copies[0];
    {
        TestLogCapture log;
        EXPECT_EQ(gpu_stream_buffer_ensure_count(&b, 3 * GPU_STREAM_PAGE + 1), 0u);
        EXPECT_EQ(log.last(), "gpu_stream_buffer_ensure_count: 'stream test' needs 12289 elements, reserve is 12288");
        EXPECT_EQ(b.count, 1000u);
        EXPECT_EQ(b.copies[0], copy);
    }
    // A write past the count grows first: the GPU buffer keeps its handle, the copies are new and
    // hold the old contents, and the marks stay.
    std::vector<u32> more = stream_values(10, 11);
    gpu_stream_buffer_write(&b, 8000, more.data(), 10);
    EXPECT_EQ(b.gpu, gpu);
    EXPECT_NE(b.copies[0], copy);
    EXPECT_EQ(b.count, 3 * GPU_STREAM_PAGE);  // the grown GPU buffer holds 64 KiB steps
    EXPECT_EQ(b.pages, 3u);
    for (u8* m : b.mappings) EXPECT_EQ(memcmp(m, first.data(), 4000), 0);
    EXPECT_EQ(b.page_begin[0], 0u);
    EXPECT_EQ(b.page_end[0], 1000u);
    flush_frame(&b);
    std::vector<u32> got = read_stream(b.gpu, 8010);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
    EXPECT_TRUE(std::equal(more.begin(), more.end(), got.begin() + 8000));
    // A mark past the count is cut to it.
    gpu_stream_buffer_mark_dirty(&b, 3 * GPU_STREAM_PAGE - 2, 100);
    EXPECT_EQ(b.page_end[2], 3 * GPU_STREAM_PAGE);
    gpu_stream_buffer_mark_dirty(&b, 3 * GPU_STREAM_PAGE, 100);
    EXPECT_EQ(b.high_water, 3 * GPU_STREAM_PAGE);
    gpu_stream_buffer_destroy(&b);
    settle();
}

TEST_F(GpuStreamBufferTest, MarksFromSeveralThreadsOnlyWiden) {
    GpuStreamBufferDesc d = desc(2 * GPU_STREAM_PAGE, 0, 0);
    GpuStreamBuffer b;
    gpu_stream_buffer_create(&b, &d);
    b.page_begin[0] = b.page_begin[1] = ~0u;
    b.page_end[0] = b.page_end[1] = 0;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < 4; t++)
        threads.emplace_back([&b, t] {
            for (u32 i = 0; i < 2000; i++) gpu_stream_buffer_mark_dirty(&b, 100 + t * 1000 + i % 900, 2 * (t + 1));
        });
    for (std::thread& t : threads) t.join();
    // Thread 3 reaches 100 + 3000 + 899 + 8 = 4007 in page 0 (one element short of page 1).
    EXPECT_EQ(b.page_begin[0], 100u);
    EXPECT_EQ(b.page_end[0], 4007u);
    EXPECT_EQ(b.page_end[1], 0u);
    EXPECT_EQ(b.high_water, 4007u);
    gpu_stream_buffer_destroy(&b);
}

}  // namespace
