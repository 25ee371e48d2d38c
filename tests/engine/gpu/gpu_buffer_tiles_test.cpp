// Growable buffers on a real driver (lavapipe in CI) with the validation layer on: device buffers
// grown on bound tiles and by copying, persistent buffers grown behind a fixed mapping and by
// copying, and the tile pool's runs, limits and reuse.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/internal/gpu_res.h"
#include "gpu_res_test.h"
#include "support/test_log_capture.h"

namespace {

// Every byte of a grown buffer says where it is, so old and new ranges are checked alike.
static u8 byte_at(u64 i) {
    return (u8)(i * 7 + (i >> 8) * 3 + (i >> 16));
}

static std::vector<u8> bytes_from(u64 first, u32 n) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; i++) v[i] = byte_at(first + i);
    return v;
}

static u64 first_wrong_byte(const std::vector<u8>& got) {
    for (u64 i = 0; i < got.size(); i++)
        if (got[i] != byte_at(i)) return i;
    return ~0ull;
}

static u32 free_tiles(u32 slab) {
    return (u32)oa_storage_report(&gpu_res()->slabs[slab].allocator);
}

enum Where { OUTSIDE_FRAME, IN_FRAME, IN_PASS };

// A growable buffer's size is kept in whole 64 KiB steps within a 32-bit reserve: a size that
// rounds past it is refused by name in every usage, before any memory is made for it.
TEST_F(GpuResTest, GrowableBuffersPastTheLargestReserveAreRefusedByName) {
    for (u32 usage : {GPU_BUFFER_PERSISTENT, GPU_BUFFER_GPU_WRITE, GPU_BUFFER_STATIC}) {
        SCOPED_TRACE(usage);
        TestLogCapture log;
        GpuBufferDesc d = {GPU_BUFFER_STORAGE, usage, 0xFFFFFFF0u, 0, nullptr, 0, "huge", 1};
        EXPECT_EQ(gpu_make_buffer(&d), 0u);
        EXPECT_NE(log.last().find("exceed the largest growable buffer"), std::string::npos) << log.last();
    }
}

TEST_F(GpuResTest, GrowableDeviceBuffersKeepEveryByteOnTilesAndThroughCopies) {
    ASSERT_TRUE(gpu_res()->tiles_found) << "lavapipe binds sparse buffers";
    const u32 reserve = 1u << 20;
    GpuBufferDesc sd = {GPU_BUFFER_STORAGE, GPU_BUFFER_PERSISTENT, reserve, 0, nullptr, 0, "source", 0};
    GpuBuffer source = gpu_make_buffer(&sd);
    ASSERT_NE(source, 0u);
    // Each step grows where it says and then fills only the range it added.
    struct Step {
        u32 request;
        Where where;
    };
    const Step steps[] = {{200000, OUTSIDE_FRAME}, {300000, IN_FRAME}, {600000, IN_PASS}, {reserve, OUTSIDE_FRAME}};
    for (u32 copy : {0u, 1u}) {
        SCOPED_TRACE(copy ? "force_copy_growth" : "tiles");
        gpu_debug_buffer_fallbacks(copy, 0);
        std::vector<u8> first = bytes_from(0, 100000);
        GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 100000, 0, first.data(), 1, "grown", reserve};
        GpuBuffer h = gpu_make_buffer(&d);
        ASSERT_NE(h, 0u);
        GpuVkBuffer* b = gpu_vk_buffer(h);
        VkBuffer made = b->buffer;
        EXPECT_EQ(b->reserve->fallback, copy);
        // The tail of the first 64 KiB step, which the creation's data did not reach.
        u32 old = 100000;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.request);
            if (s.where != OUTSIDE_FRAME) gpu_begin_frame();
            GpuPassDesc pass = {};
            if (s.where == IN_PASS) gpu_begin_pass(&pass);
            ASSERT_EQ(gpu_buffer_grow(h, s.request), 1u);
            if (s.where == OUTSIDE_FRAME) gpu_begin_frame();
            u32 size = gpu_buffer_size(h);
            EXPECT_EQ(size % 65536, 0u);
            memcpy(gpu_buffer_mapped_ptr(source), bytes_from(old, size - old).data(), size - old);
            gpu_copy_buffer(h, old, source, 0, size - old);
            if (s.where == IN_PASS) {
                EXPECT_TRUE(gpu_in_pass());
                gpu_end_pass();
            }
            gpu_queue_buffer_read(h);
            gpu_end_frame();
            gpu_wait_idle();
            std::vector<u8> got(size);
            ASSERT_EQ(gpu_get_buffer_read(h, 0, got.data(), size), 1u);
            EXPECT_EQ(first_wrong_byte(got), ~0ull);
            old = size;
        }
        b = gpu_vk_buffer(h);
        EXPECT_EQ(b->size, reserve);
        // Tiles keep the one buffer, so bindings made before the growth stay good; copies do not.
        if (!copy) {
            EXPECT_EQ(b->buffer, made);
            u32 tiles = 0, next = 0;
            for (u32 i = 0; i < b->reserve->run_count; i++) {
                EXPECT_EQ(b->reserve->runs[i].buffer_tile, next);
                next += b->reserve->runs[i].count;
                tiles += b->reserve->runs[i].count;
            }
            EXPECT_EQ(tiles, reserve / GPU_TILE_BYTES);
        } else {
            EXPECT_NE(b->buffer, made);
            EXPECT_EQ(b->reserve->run_count, 0u);
        }
        {
            TestLogCapture log;
            EXPECT_EQ(gpu_buffer_grow(h, reserve + 1), 0u);
            EXPECT_NE(log.last().find("exceeds reserve 1048576 bytes"), std::string::npos);
        }
        gpu_destroy_buffer(h);
    }
    gpu_destroy_buffer(source);
    settle();
}

TEST_F(GpuResTest, PersistentGrowableBuffersKeepTheirMappingUnlessExistingHeapsAreOff) {
    ASSERT_TRUE(gpu_res()->existing_heaps_found) << "lavapipe imports host memory";
    const u32 step = 65536, reserve = 40 * step;
    GpuBufferDesc td = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 4 * step, 0, nullptr, 1, "target", 0};
    GpuBuffer target = gpu_make_buffer(&td);
    ASSERT_NE(target, 0u);
    for (u32 no_heaps : {0u, 1u}) {
        SCOPED_TRACE(no_heaps ? "no_existing_heaps" : "existing heaps");
        gpu_debug_buffer_fallbacks(0, no_heaps);
        GpuBufferDesc d = {GPU_BUFFER_VERTEX, GPU_BUFFER_PERSISTENT, 0, 0, nullptr, 0, "mapped", reserve};
        GpuBuffer h = gpu_make_buffer(&d);
        ASSERT_NE(h, 0u);
        u8* before = (u8*)gpu_buffer_mapped_ptr(h);
        memcpy(before, bytes_from(0, step).data(), step);
        ASSERT_EQ(gpu_buffer_grow(h, 3 * step + 1), 1u);
        u8* after = (u8*)gpu_buffer_mapped_ptr(h);
        EXPECT_EQ(after == before, !no_heaps);
        EXPECT_EQ(memcmp(after, bytes_from(0, step).data(), step), 0);
        {
            // Two regions are two buffers: draws cannot bind them as one.
            TestLogCapture log;
            VkBuffer bound;
            u64 offset;
            EXPECT_EQ(gpu_vk_buffer_binding(h, &bound, &offset), no_heaps);
            if (!no_heaps) {
                EXPECT_NE(log.last().find("spans 2 host regions"), std::string::npos);
            }
        }
        memcpy(after + step, bytes_from(step, 3 * step).data(), 3 * step);
        // The GPU sees all of it; with regions, the copy crosses from the first into the second.
        gpu_begin_frame();
        gpu_copy_buffer(target, 0, h, 0, 4 * step);
        gpu_queue_buffer_read(target);
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<u8> got(4 * step);
        ASSERT_EQ(gpu_get_buffer_read(target, 0, got.data(), 4 * step), 1u);
        EXPECT_EQ(first_wrong_byte(got), ~0ull);
        if (!no_heaps) {
            // A region per growth: the 33rd is refused and the buffer stays as it was.
            EXPECT_EQ(gpu_vk_buffer(h)->reserve->region_count, 2u);
            u32 grown = 0;
            TestLogCapture log;
            while (gpu_buffer_grow(h, gpu_buffer_size(h) + 1)) grown++;
            EXPECT_EQ(grown, 30u);
            EXPECT_NE(log.last().find("staging region list full (32)"), std::string::npos);
            EXPECT_EQ(gpu_buffer_size(h), 34 * step);
            EXPECT_EQ(gpu_buffer_mapped_ptr(h), before);
        }
        gpu_destroy_buffer(h);
    }
    gpu_destroy_buffer(target);
    settle();
}

TEST_F(GpuResTest, TilePoolSplitsRunsBySlabAndRollsBackAtItsLimit) {
    GpuResources* s = gpu_res();
    GpuVkBufferReserve* r = gpu_vk_reserve_new();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(gpu_vk_tile_pool_alloc(r, 0, 0), 0u);
    EXPECT_EQ(s->slab_count, 0u);
    // 1000 tiles take two slabs: all of the first, the rest of the request from the second.
    ASSERT_EQ(gpu_vk_tile_pool_alloc(r, 1000, 0), 2u);
    struct {
        u32 slab, offset, buffer_tile, count;
    } want[] = {{0, 0, 0, 512}, {1, 0, 512, 488}};
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(r->runs[i].slab, want[i].slab) << i;
        EXPECT_EQ(r->runs[i].offset, want[i].offset) << i;
        EXPECT_EQ(r->runs[i].buffer_tile, want[i].buffer_tile) << i;
        EXPECT_EQ(r->runs[i].count, want[i].count) << i;
    }
    EXPECT_EQ(s->slab_count, 2u);
    // A request that needs a slab beyond the limit takes nothing and leaves the list as it was.
    s->max_slabs = 2;
    {
        TestLogCapture log;
        EXPECT_EQ(gpu_vk_tile_pool_alloc(r, 30, 1000), 0u);
        EXPECT_NE(log.last().find("tile pool at the adapter's memory (2 slabs of 33554432)"), std::string::npos);
    }
    EXPECT_EQ(r->run_count, 2u);
    EXPECT_EQ(free_tiles(1), 24u);
    gpu_vk_reserve_free(r);
    EXPECT_EQ(free_tiles(0), 512u);
    EXPECT_EQ(free_tiles(1), 512u);
}

TEST_F(GpuResTest, TilePoolGrowthAddsOneSlabOrIsRefused) {
    GpuResources* s = gpu_res();
    u32 before = s->slab_count;
    EXPECT_EQ(gpu_vk_tile_pool_grow(), 1);
    ASSERT_EQ(s->slab_count, before + 1);
    EXPECT_EQ(free_tiles(before), 512u);
    s->max_slabs = s->slab_count;
    TestLogCapture log;
    EXPECT_EQ(gpu_vk_tile_pool_grow(), 0);
    EXPECT_EQ(s->slab_count, before + 1);
    EXPECT_NE(log.last().find("tile pool at the adapter's memory"), std::string::npos);
}

TEST_F(GpuResTest, DestroyedBuffersGiveTheirTilesBackOnceTheGpuIsDone) {
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC, 5 * 65536, 0, nullptr, 0, "tiles", 1u << 20};
    GpuBuffer a = gpu_make_buffer(&d);
    ASSERT_NE(a, 0u);
    ASSERT_EQ(gpu_res()->slab_count, 1u);
    EXPECT_EQ(free_tiles(0), 507u);
    GpuTileRun taken = gpu_vk_buffer(a)->reserve->runs[0];
    GpuBufferDesc ud = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 64, 0, nullptr, 0, "user", 0};
    GpuBuffer user = gpu_make_buffer(&ud);
    // Destroyed while a frame that uses it is in flight: the tiles stay taken until it completes.
    gpu_begin_frame();
    gpu_copy_buffer(user, 0, a, 0, 64);
    gpu_destroy_buffer(a);
    gpu_end_frame();
    EXPECT_EQ(free_tiles(0), 507u);
    settle(3);
    EXPECT_EQ(free_tiles(0), 512u);
    // The next buffer gets the same tiles.
    GpuBuffer b = gpu_make_buffer(&d);
    ASSERT_NE(b, 0u);
    const GpuTileRun* again = gpu_vk_buffer(b)->reserve->runs;
    EXPECT_EQ(again->offset, taken.offset);
    EXPECT_EQ(again->count, taken.count);
    EXPECT_EQ(free_tiles(0), 507u);
    gpu_destroy_buffer(b);
    gpu_destroy_buffer(user);
    settle();
}

// A growth whose readback buffer cannot be remade still grows; reads then take what the old
// readback buffer holds and no more, and the next growth remakes it at the full size.
TEST_F(GpuResTest, GrowthThatCannotRemakeTheReadbackBufferReadsWhatTheOldOneHolds) {
    const u32 step = 65536;
    for (u32 copy : {0u, 1u}) {
        SCOPED_TRACE(copy ? "force_copy_growth" : "tiles");
        gpu_debug_buffer_fallbacks(copy, 0);
        std::vector<u8> first = bytes_from(0, step);
        GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, step, 0, first.data(), 1, "grown", 4 * step};
        GpuBuffer h = gpu_make_buffer(&d);
        ASSERT_NE(h, 0u);
        {
            TestLogCapture log;
            gpu_vk_debug_fail_next_host_buffer(VK_ERROR_OUT_OF_DEVICE_MEMORY);
            ASSERT_EQ(gpu_buffer_grow(h, 2 * step), 1u);
            EXPECT_NE(log.last().find("readback buffer recreation failed"), std::string::npos) << log.last();
        }
        EXPECT_EQ(gpu_buffer_size(h), 2 * step);
        std::vector<u8> got(2 * step);
        gpu_begin_frame();
        gpu_queue_buffer_read(h);
        gpu_end_frame();
        gpu_wait_idle();
        ASSERT_EQ(gpu_get_buffer_read(h, 0, got.data(), step), 1u);
        got.resize(step);
        EXPECT_EQ(first_wrong_byte(got), ~0ull);
        got.resize(2 * step);
        EXPECT_EQ(gpu_get_buffer_read(h, 0, got.data(), 2 * step), 0u);
        EXPECT_EQ(gpu_validation_error_count(), 0u);
        // The next growth makes a readback buffer for all of it.
        ASSERT_EQ(gpu_buffer_grow(h, 3 * step), 1u);
        gpu_begin_frame();
        gpu_queue_buffer_read(h);
        gpu_end_frame();
        gpu_wait_idle();
        got.resize(3 * step);
        ASSERT_EQ(gpu_get_buffer_read(h, 0, got.data(), 3 * step), 1u);
        got.resize(step);
        EXPECT_EQ(first_wrong_byte(got), ~0ull);
        gpu_destroy_buffer(h);
    }
    gpu_debug_buffer_fallbacks(0, 0);
    settle();
}

}  // namespace
