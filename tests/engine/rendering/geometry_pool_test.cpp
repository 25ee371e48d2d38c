// geometry_pool_test.cpp: the geometry pool on lavapipe with validation: cooked submeshes added now
// and deferred (drained on 1 and 8 lanes), words and indices read back from the GPU stores, delayed
// frees, reversed-winding copies and their map, the reserve clamp, and the drain's calling rules.
#include "engine/rendering/geometry_pool.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/gpu/internal/gpu_vulkan.h"
#include "geometry_test_util.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "lib/thread_context.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Fixture with a fresh pool for each test. The vertex store starts at 1 MB with 16 MB reserved,
// the index store at 256 KB with 8 MB. The pool needs the device, so it is created after the base
// SetUp and destroyed before the base TearDown.
struct GeometryPoolTest : GpuValidatedDeviceTest {
    TestArena arena;
    GeometryPool* pool = nullptr;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        GeometryPoolDesc d = {};
        d.vertex_initial_bytes = QV_MB(1);
        d.vertex_reserve_bytes = QV_MB(16);
        d.index_initial_bytes = QV_KB(256);
        d.index_reserve_bytes = QV_MB(8);
        pool = geometry_pool_create(&d, arena.get());
    }
    void TearDown() override {
        geometry_pool_destroy(pool);
        GpuValidatedDeviceTest::TearDown();
    }
    // One whole GPU frame with the pool's update inside it. Tests call it to bring CPU-side writes
    // to the GPU buffers before a read-back, and to let delayed frees age.
    void frame() {
        gpu_begin_frame();
        geometry_pool_update(pool);
        gpu_end_frame();
    }
};

// The lane callback given to mcr_run captures nothing, so the pool reaches it through this static.
// It returns a reference so that the test can assign the pool before the lanes start.
GeometryPool*& pool_lane_target() {
    static GeometryPool* pool;
    return pool;
}

}  // namespace

TEST_F(GeometryPoolTest, added_now_or_deferred_the_gpu_holds_the_decoded_words_and_indices) {
    std::vector<u8> a = pool_grid_blob(9, 7, 0.0f), b = pool_grid_blob(12, 5, 3.0f);
    std::vector<u16> a_idx, b_idx;
    std::vector<u32> a_words = pool_expected_words(a, &a_idx), b_words = pool_expected_words(b, &b_idx);
    SubMeshBlobSource sa = pool_source(a), sb = pool_source(b);
    GeometryRange now, later;
    ASSERT_EQ(geometry_pool_add_blob(pool, &sa, 0, &now), 1);
    ASSERT_EQ(geometry_pool_add_blob(pool, &sb, 1, &later), 1);
    EXPECT_EQ(now.stride, 5u);
    EXPECT_EQ(later.stride, 5u);
    // A 12 by 5 grid has 60 vertices of 5 words each, so 300. Vertex ranges count 32-bit words,
    // not vertices or bytes.
    EXPECT_EQ(later.vertices.count, 60u * 5u);
    EXPECT_EQ(geometry_range_layout_bits(&later), 4u);
    // The blob added with 0 was decoded inside the call; the one added with 1 waits as a job until
    // the drain.
    EXPECT_EQ(geometry_pool_stats(pool).pending_decodes, 1u);
    geometry_pool_drain(pool);
    EXPECT_EQ(geometry_pool_stats(pool).pending_decodes, 0u);
    // The drain writes the CPU side of the stores. Without a frame after it, the read-backs below
    // would not see the deferred range.
    frame();
    EXPECT_EQ(pool_read_back<u32>(geometry_pool_vertex_buffer(pool), now.vertices.first, now.vertices.count), a_words);
    EXPECT_EQ(pool_read_back<u16>(geometry_pool_index_buffer(pool), now.indices.first, now.index_count), a_idx);
    EXPECT_EQ(pool_read_back<u32>(geometry_pool_vertex_buffer(pool), later.vertices.first, later.vertices.count),
              b_words);
    EXPECT_EQ(pool_read_back<u16>(geometry_pool_index_buffer(pool), later.indices.first, later.index_count), b_idx);
}

TEST_F(GeometryPoolTest, deferred_drain_gives_the_same_bytes_on_1_and_8_lanes) {
    std::vector<std::vector<u8>> blobs;
    // Widths cycle through 5 to 11 and heights through 4 to 8. Since 7 and 5 share no factor, the
    // 24 size pairs all differ, and a job decoded into another job's range would show up.
    for (u32 i = 0; i < 24; ++i) blobs.push_back(pool_grid_blob(5 + i % 7, 4 + i % 5, (f32)i));
    std::vector<std::vector<u32>> results;
    // Both rounds use the same pool and no frame runs between them. Storage freed after the first
    // round is still held back, so the second round decodes into other ranges.
    for (u32 lanes : {1u, 8u}) {
        std::vector<GeometryRange> ranges(blobs.size());
        for (size_t i = 0; i < blobs.size(); ++i) {
            SubMeshBlobSource s = pool_source(blobs[i]);
            ASSERT_EQ(geometry_pool_add_blob(pool, &s, 1, &ranges[i]), 1);
        }
        LanePlan plan = {};
        plan.lanes = plan.threads = lanes;
        pool_lane_target() = pool;
        // Every lane calls the drain on the same pool and they share out the queue through
        // drain_claim. Afterwards the job count and the claim must both be back at 0, since adding
        // asserts while a claim is set.
        mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32) { geometry_pool_drain(pool_lane_target()); });
        EXPECT_EQ(pool->job_count, 0u);
        EXPECT_EQ(pool->drain_claim.load(), 0u);
        std::vector<u32> all;
        // Read straight from the CPU side, so no frame is needed. The pointer is to 32-bit words,
        // which lets vertices.first index it directly.
        const u32* cpu = (const u32*)gpu_staged_buffer_ptr(&pool->vertices);
        for (size_t i = 0; i < blobs.size(); ++i) {
            std::vector<u32> expect = pool_expected_words(blobs[i], nullptr);
            std::vector<u32> got(cpu + ranges[i].vertices.first,
                                 cpu + ranges[i].vertices.first + ranges[i].vertices.count);
            ASSERT_EQ(got, expect) << lanes << " lanes, job " << i;
            all.insert(all.end(), got.begin(), got.end());
        }
        results.push_back(all);
        for (const GeometryRange& r : ranges) geometry_pool_free(pool, &r);
    }
    // The words were gathered in blob order, so this compares content and does not depend on where
    // each round placed its ranges.
    EXPECT_EQ(results[0], results[1]);
}

TEST_F(GeometryPoolTest, freeing_a_queued_range_drops_its_job_and_storage_returns_after_three_frames) {
    std::vector<u8> a = pool_grid_blob(6, 6, 0.0f);
    SubMeshBlobSource s = pool_source(a);
    GeometryRange r;
    ASSERT_EQ(geometry_pool_add_blob(pool, &s, 1, &r), 1);
    // Taken while the range is still allocated, so it counts the allocation that must stay live
    // until the delayed free completes.
    u32 live = geometry_pool_stats(pool).vertex_live_allocations;
    geometry_pool_free(pool, &r);
    EXPECT_EQ(geometry_pool_stats(pool).pending_decodes, 0u);
    EXPECT_EQ(geometry_pool_stats(pool).pending_frees, 1u);
    u64 freed_at = gpu_get_frame_index();
    u32 frames = 0;
    // Dropping the job is immediate, but the storage stays allocated while the free is pending. A
    // range freed at frame index 10 may not return before index 13. The limit of 10 frames keeps a
    // free that never completes from hanging the test.
    while (geometry_pool_stats(pool).pending_frees) {
        ASSERT_LT(frames, 10u);
        EXPECT_EQ(geometry_pool_stats(pool).vertex_live_allocations, live);
        frame();
        frames++;
    }
    EXPECT_GE(gpu_get_frame_index(), freed_at + 3);
    EXPECT_EQ(geometry_pool_stats(pool).vertex_live_allocations, live - 1);
}

TEST_F(GeometryPoolTest, reversed_copies_swap_two_corners_are_built_once_and_go_with_the_range) {
    std::vector<u8> a = pool_grid_blob(4, 3, 0.0f);
    SubMeshBlobSource s = pool_source(a);
    // The same blob added 34 times gives 34 separate ranges. The map's key is the first index of a
    // range, so each one gets its own entry.
    std::vector<GeometryRange> ranges(34);
    for (GeometryRange& r : ranges) ASSERT_EQ(geometry_pool_add_blob(pool, &s, 0, &r), 1);
    const u16* cpu = (const u16*)gpu_staged_buffer_ptr(&pool->indices);
    u32 first = geometry_pool_reverse_indices(pool, ranges[0].indices.first, ranges[0].index_count);
    // A second request for the same range returns the existing copy instead of building another.
    EXPECT_EQ(geometry_pool_reverse_indices(pool, ranges[0].indices.first, ranges[0].index_count), first);
    EXPECT_EQ(geometry_pool_find(pool, ranges[0].indices.first), first);
    // Winding is reversed by keeping the first corner and swapping the other two: (a, b, c)
    // becomes (a, c, b).
    for (u32 t = 0; t < ranges[0].index_count; t += 3) {
        const u16* src = cpu + ranges[0].indices.first + t;
        const u16* rev = cpu + first + t;
        ASSERT_EQ(rev[0], src[0]);
        ASSERT_EQ(rev[1], src[2]);
        ASSERT_EQ(rev[2], src[1]);
    }
    for (u32 i = 1; i < 34; ++i) geometry_pool_reverse_indices(pool, ranges[i].indices.first, ranges[i].index_count);
    // map_mask is the slot count minus one. The 34 keys must end up in 128 slots, and the lookups
    // below check that each one is still reachable there.
    EXPECT_EQ(pool->map_mask + 1, 128u);
    for (u32 i = 0; i < 34; ++i) ASSERT_NE(geometry_pool_find(pool, ranges[i].indices.first), GEOMETRY_NOT_FOUND) << i;
    // Freeing takes the reversed copy along; every other key is still found after the shifts.
    for (u32 i = 0; i < 34; i += 2) geometry_pool_free(pool, &ranges[i]);
    for (u32 i = 0; i < 34; ++i) {
        u32 found = geometry_pool_find(pool, ranges[i].indices.first);
        if (i % 2 == 0) {
            EXPECT_EQ(found, GEOMETRY_NOT_FOUND) << i;
        } else {
            EXPECT_NE(found, GEOMETRY_NOT_FOUND) << i;
        }
    }
    EXPECT_EQ(geometry_pool_stats(pool).pending_frees, 34u);  // 17 ranges, 17 reversed copies
}

// Indices past the last whole triangle form none: the reversed copy holds them as they are, never
// what the scratch memory it was built in held before (filled with a pattern here).
TEST_F(GeometryPoolTest, a_reversed_copy_keeps_indices_past_the_last_whole_triangle) {
    const u16 indices[] = {0, 1, 2, 2, 1, 3, 3, 0};
    std::vector<u32> words(4 * 4, 0);
    // 7 and 8 leave one and two indices after two whole triangles; 2 forms no triangle at all.
    for (u32 count : {7u, 8u, 2u}) {
        SCOPED_TRACE(count);
        SubMeshPacked packed = {};
        packed.vertices = words.data();
        packed.indices = indices;
        packed.vertex_count = 4;
        packed.index_count = count;
        packed.stride = 4;
        GeometryRange range = geometry_pool_add_packed(pool, &packed);
        // Dirties the thread's scratch memory and gives it back, so that a reversal building its
        // copy there would find 0xEE bytes. A tail index that was not copied would then read
        // 0xEEEE, not a plausible zero.
        TempAllocScope scratch;
        temp_alloc_scope_begin(&scratch, nullptr);
        memset(scratch.allocator.alloc(scratch.allocator.user, 64, 4, 0), 0xEE, 64);
        temp_alloc_scope_end(&scratch);
        u32 first = geometry_pool_reverse_indices(pool, range.indices.first, count);
        const u16* rev = (const u16*)gpu_staged_buffer_ptr(&pool->indices) + first;
        std::vector<u16> want(indices, indices + count);
        // For 8 indices, 0 1 2, 2 1 3, 3 0 becomes 0 2 1, 2 3 1, 3 0: the last two stay in place.
        for (u32 t = 0; t + 3 <= count; t += 3) std::swap(want[t + 1], want[t + 2]);
        EXPECT_EQ(std::vector<u16>(rev, rev + count), want);
    }
}

TEST_F(GeometryPoolTest, replacing_vertices_moves_the_words_and_frees_the_old_later) {
    std::vector<u8> a = pool_grid_blob(5, 5, 0.0f);
    SubMeshBlobSource s = pool_source(a);
    GeometryRange r;
    ASSERT_EQ(geometry_pool_add_blob(pool, &s, 0, &r), 1);
    std::vector<u32> words((size_t)r.vertex_count * 6, 0xA5A5A5A5u);
    // Copied first because the replace call rewrites r in place with the new allocation.
    GeometryAllocation old = r.vertices;
    // The stride may change with the words: 25 vertices at 6 words need 150. The old words go
    // through the delayed free, so they still occupy their place here and the new range must start
    // elsewhere.
    geometry_pool_replace_vertices(pool, &r, words.data(), 6);
    EXPECT_NE(r.vertices.first, old.first);
    EXPECT_EQ(r.stride, 6u);
    EXPECT_EQ(r.vertices.count, r.vertex_count * 6);
    EXPECT_EQ(geometry_pool_stats(pool).pending_frees, 1u);
    frame();
    EXPECT_EQ(pool_read_back<u32>(geometry_pool_vertex_buffer(pool), r.vertices.first, r.vertices.count), words);
}

TEST_F(GeometryPoolTest, corrupt_cooked_submeshes_are_refused_now_and_zeroed_when_deferred) {
    std::vector<u8> a = pool_grid_blob(5, 4, 0.0f);
    SubMeshBlobAsset* rec = (SubMeshBlobAsset*)a.data();
    TestLogCapture log;
    SubMeshBlobSource s = pool_source(a);
    // The source was made before this write yet sees it, because it refers to the blob's own
    // bytes. The 5 by 4 grid's indices go up to 19, far past 3 vertices.
    rec->vertex_count = 3;  // indices reach past it
    GeometryRange r;
    EXPECT_EQ(geometry_pool_add_blob(pool, &s, 0, &r), 0);
    EXPECT_EQ(r.vertices.count, 0u);
    // Deferred: the checks before allocation pass, the decode in the drain refuses.
    ASSERT_EQ(geometry_pool_add_blob(pool, &s, 1, &r), 1);
    u16* cpu = (u16*)gpu_staged_buffer_ptr(&pool->indices);
    // A pattern in the range first, so the zeros checked after the drain must have been written by
    // it and are not just untouched memory. With every index 0 the refused submesh has only
    // degenerate triangles.
    for (u32 i = 0; i < r.index_count; ++i) cpu[r.indices.first + i] = 0x7777;
    geometry_pool_drain(pool);
    for (u32 i = 0; i < r.index_count; ++i) ASSERT_EQ(cpu[r.indices.first + i], 0u);
    u32 errors = 0;
    for (const auto& l : log.lines) errors += l.level == OS_LOG_ERROR;
    // At least one error for the immediate refusal and one for the drain's.
    EXPECT_GE(errors, 2u);
    // More vertices than a 16-bit index can address. This is caught before allocation, so even a
    // deferred add returns 0 and queues no job.
    rec->vertex_count = 70000;
    EXPECT_EQ(geometry_pool_add_blob(pool, &s, 1, &r), 0);
    EXPECT_EQ(geometry_pool_stats(pool).pending_decodes, 0u);
}

TEST_F(GeometryPoolTest, reserve_past_the_device_limit_is_lowered_with_a_warning_only_when_set) {
    GpuDevice* dev = gpu_vk_device();
    u64 saved = dev->max_buffer_size;
    // Lowers the limit the pool reads from the device, so the clamp can be tested with small
    // sizes. The fixture's own pool was already created under the real limit, which is restored at
    // the end.
    dev->max_buffer_size = QV_MB(4);
    struct Case {
        const char* name;
        u64 vertex_reserve;
        u64 expect_reserve;
        bool warns;
    } cases[] = {
        {"equal to the limit", QV_MB(4), QV_MB(4), false},
        {"one byte more, set explicitly", QV_MB(4) + 1, QV_MB(4), true},
        {"the default past the limit", 0, QV_MB(4), false},
    };
    // A reserve of 0 asks for the default, which is lowered silently because the caller did not
    // choose it. An explicit 4194305 is one byte past 4194304 and must warn, naming the field
    // through vertex_reserve_label. The index reserve of 1 MB stays below the limit and adds no
    // warning of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestLogCapture log;
        GeometryPoolDesc d = {};
        d.vertex_initial_bytes = QV_MB(1);
        d.vertex_reserve_bytes = c.vertex_reserve;
        d.index_initial_bytes = QV_KB(64);
        d.index_reserve_bytes = QV_MB(1);
        d.vertex_reserve_label = "RendererInitDesc.vertex_buffer_reserve";
        GeometryPool* p = geometry_pool_create(&d, arena.get());
        EXPECT_EQ(geometry_pool_stats(p).vertex_reserve_bytes, c.expect_reserve);
        u32 warnings = 0;
        for (const auto& l : log.lines) {
            if (l.level == OS_LOG_WARN) {
                warnings++;
                EXPECT_EQ(l.message,
                          "geometry pool: RendererInitDesc.vertex_buffer_reserve = 4194305 is past the "
                          "device's buffer limit; using 4194304");
            }
        }
        EXPECT_EQ(warnings, c.warns ? 1u : 0u);
        geometry_pool_destroy(p);
    }
    dev->max_buffer_size = saved;
}

TEST_F(GeometryPoolTest, adding_freeing_or_replacing_during_a_drain_asserts) {
    std::vector<u8> a = pool_grid_blob(4, 4, 0.0f);
    SubMeshBlobSource s = pool_source(a);
    GeometryRange queued;
    ASSERT_EQ(geometry_pool_add_blob(pool, &s, 1, &queued), 1);
    std::vector<u32> words((size_t)queued.vertex_count * queued.stride);
    // Checked before any claim is set: the queued job would still decode into the range whose
    // vertices are being replaced. EXPECT_DEATH runs the call in a child process, so the pool and
    // its queue are unchanged here afterwards.
    EXPECT_DEATH(geometry_pool_replace_vertices(pool, &queued, words.data(), queued.stride),
                 "geometry_pool_replace_vertices: the range still awaits its deferred decode; drain the pool first");
    // A nonzero claim stands for a drain in progress, which makes the asserts repeatable without
    // racing real lanes.
    pool->drain_claim.store(1);
    GeometryRange r;
    EXPECT_DEATH(geometry_pool_add_blob(pool, &s, 1, &r),
                 "geometry_pool_add_blob: called while a drain claims the queue");
    EXPECT_DEATH(geometry_pool_free(pool, &queued), "geometry_pool_free: called while a drain claims the queue");
    // The claim must be cleared before the real drain, which then finishes the job queued at the
    // start.
    pool->drain_claim.store(0);
    geometry_pool_drain(pool);
}
