// GPU resources on a real driver (lavapipe in CI) with the validation layer on: buffers of each
// usage written and read back, textures with mips, uploads and region updates, placement,
// render targets cleared and resolved, passes on the back buffer, and the ring arithmetic.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "gpu_res_test.h"
#include "gpu_test_shutdown.h"
#include "lib/image/ktx.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_window.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_x_display.h"

namespace {

// Head and tail are running byte counts that keep growing across laps, and a position's place in
// the ring is its remainder by the capacity. Head 3500 aligns up to 3584, which is 1536 into the
// 2048-byte ring; 1000 more bytes would straddle the end, so the block moves to 4096, the start of
// the next lap.
TEST(GpuRing, PlacesWithoutWrappingAndCountsSkippedBytes) {
    struct Case {
        const char* name;
        // Used space is measured from tail to the end of the placed block, skipped bytes included.
        // For a block at 4096 of 1000 bytes, a tail of 3400 gives 1696 used, which fits, while a
        // tail of 3000 gives 2096, over 2048, and is refused.
        u64 capacity, head, tail, size;
        u32 ok;
        // Compared just when the placement succeeds; the refused rows carry 0 as a filler, and
        // nothing is claimed about the output then.
        u64 position;
    };
    // The two rows with head equal to tail are the exception to counting the skip: with nothing in
    // flight the skipped bytes cost nothing. At 3000 a block of 2048 goes to 4096, although 4096 +
    // 2048 - 3000 is 3144. The last row has the same size but 100 bytes still in use, so there the
    // skip counts and the block is refused.
    const Case cases[] = {
        {"straddling_end_moves_to_next_lap", 2048, 3500, 3400, 1000, 1, 4096},
        {"skipped_bytes_count_as_used", 2048, 3500, 3000, 1000, 0, 0},
        {"aligned_up_to_512", 2048, 3000, 2600, 1000, 1, 3072},
        {"larger_than_ring", 2048, 0, 0, 4096, 0, 0},
        {"exactly_full", 2048, 0, 0, 2048, 1, 0},
        {"empty_ring_takes_its_size_from_the_next_lap", 2048, 3000, 3000, 2048, 1, 4096},
        {"empty_ring_takes_what_would_straddle_its_end", 2048, 3000, 3000, 1100, 1, 4096},
        {"partly_freed_tail_still_counts_the_skip", 2048, 3500, 3400, 2048, 0, 0},
    };
    for (const Case& c : cases) {
        u64 p = 0;
        EXPECT_EQ(gpu_ring_place(c.capacity, c.head, c.tail, c.size, &p), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(p, c.position) << c.name;
        }
    }
}

// Repacking a 3 x 4 row-major grid of words (0 to 11) into other layouts; E marks words the copy
// must leave alone.
TEST(GpuCopyRegions, RepacksGridsByTheirStridesAndTouchesNothingElse) {
    // A filler no source word can equal, since the source holds 0 to 11; a word written by mistake
    // therefore shows up in the comparison.
    const u32 E = 0xEEEEEEEEu;
    struct Region {
        u32 dst_word;  // where the region's destination starts in the output
        // Strides and source offset are in bytes, unlike dst_word, which counts 4-byte words. The
        // element at row r and column c is read at src_offset + r * src_row + c * src_column and
        // written at r * dst_row + c * dst_column from the destination.
        u64 dst_row, dst_column, src_offset, src_row, src_column;
        u32 rows, columns, element_size;
    };
    struct Case {
        const char* name;
        std::vector<Region> regions;
        std::vector<u32> expect;
    };
    // In "transposed" the destination steps 4 bytes a row and 12 a column, so the value 6 (row 1,
    // column 2) lands at byte 4 + 24, word 7. In "regions_in_order" the second region puts 10 and
    // 11 in words 2 and 3, then the third puts 5 over word 2; the expected 5, 11 holds just if
    // regions run in array order.
    const Case cases[] = {
        {"rows_padded_to_four_words",
         {{0, 16, 4, 0, 16, 4, 3, 3, 4}},
         {0, 1, 2, E, 4, 5, 6, E, 8, 9, 10, E, E, E, E, E}},
        {"transposed", {{0, 4, 12, 0, 16, 4, 3, 4, 4}}, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, E, E, E, E}},
        {"offset_source_and_two_word_elements",
         {{1, 8, 0, 8, 16, 0, 2, 1, 8}},
         {E, 2, 3, 6, 7, E, E, E, E, E, E, E, E, E, E, E}},
        {"regions_in_order_from_one_source",
         {{0, 0, 4, 0, 0, 4, 1, 2, 4}, {2, 0, 4, 40, 0, 4, 1, 2, 4}, {2, 0, 4, 20, 0, 4, 1, 1, 4}},
         {0, 1, 5, 11, E, E, E, E, E, E, E, E, E, E, E, E}},
        {"empty_grids_copy_nothing",
         {{0, 4, 4, 0, 4, 4, 0, 4, 4}, {0, 4, 4, 0, 4, 4, 4, 0, 4}, {0, 4, 4, 0, 4, 4, 4, 4, 0}},
         std::vector<u32>(16, E)},
    };
    u32 source[12];
    for (u32 i = 0; i < 12; i++) source[i] = i;
    for (const Case& c : cases) {
        // Four words longer than the source, so a copy that runs past the grid's 12 words still
        // lands inside the vector and is caught as a lost filler.
        std::vector<u32> out(16, E);
        std::vector<GpuCopyRegion> regions;
        // The regions point straight into `out`, which must not be resized between here and the
        // copy.
        for (const Region& g : c.regions)
            regions.push_back({out.data() + g.dst_word, g.dst_row, g.dst_column, g.src_offset, g.src_row, g.src_column,
                               g.rows, g.columns, g.element_size});
        gpu_copy_regions(regions.data(), (u32)regions.size(), source);
        EXPECT_EQ(out, c.expect) << c.name;
    }
    GpuCopyRegion no_destination = {nullptr, 4, 4, 0, 4, 4, 2, 2, 4};
    gpu_copy_regions(&no_destination, 1, source);  // nothing to write to: nothing happens
}

// The chooser writes the family and queue index that copies go to, and returns how many queues of
// the graphics family are then in use: 2 when copies take that family's second queue, 1 when they
// share the first or have a family of their own.
TEST(GpuCopyQueue, ChoosesATransferFamilyThenASecondQueueThenTheGraphicsQueue) {
    // The graphics family can transfer too, as its flags say, so the transfer bit alone must not
    // be enough to count as a dedicated copy family.
    const VkQueueFlags g = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    struct Case {
        const char* name;
        VkQueueFamilyProperties families[3];
        // `count` is how many entries of `families` are filled; `graphics` is the index of the
        // family that rendering uses.
        u32 count, graphics;
        u32 family, index, graphics_queues;
    };
    // A transfer-only family beats spare graphics queues: with four graphics queues on offer the
    // choice is still family 2, index 0. A compute family that can also transfer is passed over,
    // and a transfer-only family with no queues is skipped, which leaves family 1 in the last row,
    // where the graphics family is not the first.
    const Case cases[] = {
        {"one_queue_shares_it", {{g, 1, 0, {}}}, 1, 0, 0, 0, 1},
        {"second_queue_of_the_graphics_family", {{g, 2, 0, {}}}, 1, 0, 0, 1, 2},
        {"transfer_only_family_wins",
         {{g, 4, 0, {}}, {VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 2, 0, {}}, {VK_QUEUE_TRANSFER_BIT, 1, 0, {}}},
         3,
         0,
         2,
         0,
         1},
        {"a_compute_family_is_not_a_copy_queue",
         {{g, 1, 0, {}}, {VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 2, 0, {}}},
         2,
         0,
         0,
         0,
         1},
        {"empty_transfer_family_is_skipped", {{VK_QUEUE_TRANSFER_BIT, 0, 0, {}}, {g, 1, 0, {}}}, 2, 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        // Start values that no row expects, so an output left unwritten fails the comparison
        // instead of passing as 0.
        u32 family = 99, index = 99;
        EXPECT_EQ(gpu_vk_choose_copy_queue(c.families, c.count, c.graphics, &family, &index), c.graphics_queues)
            << c.name;
        EXPECT_EQ(family, c.family) << c.name;
        EXPECT_EQ(index, c.index) << c.name;
    }
}

TEST(GpuTextureFormats, HalfConversionAndPackedSizes) {
    struct Case {
        f32 value;
        u16 half;
    };
    // 1e-10 is below the smallest half and becomes 0. 70000 is above the largest half, 65504, and
    // becomes infinity, 0x7C00; a NaN is mapped to that same infinity, so no NaN reaches a half
    // texture this way. -2 is the sign bit plus the biased exponent 16: 0x8000 + 0x4000 = 0xC000.
    const Case cases[] = {{1e-10f, 0},    {70000.0f, 0x7C00}, {NAN, 0x7C00},
                          {1.0f, 0x3C00}, {-2.0f, 0xC000},    {0.5f, 0x3800}};
    for (const Case& c : cases) EXPECT_EQ(gpu_float_to_half(c.value), c.half) << c.value;
    // A 3D RGBA8 texture 16x16x16 with 2 mips: mip 1 starts after 16 slices of 1024 bytes.
    GpuTextureMipsDesc d3 = {GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 16, 16, 16, 2, nullptr, 0, nullptr};
    EXPECT_EQ(gpu_texture_mip_extent(&d3, 0).bytes, 16384u);
    // A 3D texture halves its depth along with its sides, so mip 1 is 8 slices of 8 x 8 x 4 bytes,
    // 2048 in all, and the chain takes 18432 bytes.
    EXPECT_EQ(gpu_texture_mips_bytes(&d3), 16384u + 8 * 8 * 4 * 8);
    GpuTextureMipsDesc arr = {GPU_TEXTURE_KIND_ARRAY, GPU_TEXTURE_FORMAT_R8, 8, 4, 3, 4, nullptr, 0, nullptr};
    EXPECT_EQ(gpu_texture_layers(&arr), 3u);
    // An array keeps its layer count at each mip. One layer of 8 x 4 single-byte texels takes 32,
    // 8, 2 and 1 bytes, the sides stopping at 1, so 43 bytes a layer and 129 for the three.
    EXPECT_EQ(gpu_texture_mips_bytes(&arr), 3u * (32 + 8 + 2 + 1));
    const u8 ktx[12] = {0xAB, 'K', 'T', 'X'};
    // The check needs twelve bytes to look at: the same data given as eleven is refused, whatever
    // it starts with.
    EXPECT_EQ(is_ktx_data(ktx, 12), 1u);
    EXPECT_EQ(is_ktx_data(ktx, 11), 0u);
    // The two size queries answer differently for a format outside the table: one gives 0, the
    // other falls back to 4, so a caller can detect an unknown format with the first alone.
    EXPECT_EQ(gpu_texture_format_bytes(99), 0u);
    EXPECT_EQ(gpu_texture_format_pixel_bytes(99), 4u);
}

TEST_F(GpuResTest, BuffersOfEachUsageReachTheGpuAndReadBack) {
    const u32 n = 1000;
    // Each seed shifts the whole pattern, so byte 0 is 13, 26 and 39 here. A copy taken from the
    // wrong buffer, or one that did not run, cannot match by accident.
    std::vector<u8> a = pattern(n, 1), b = pattern(n, 2), c = pattern(n, 3);
    GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, n, 0, a.data(), 1, "target", 0};
    GpuBuffer target = gpu_make_buffer(&rd);
    ASSERT_NE(target, 0u);
    GpuBufferDesc pd = {GPU_BUFFER_VERTEX, GPU_BUFFER_PERSISTENT, n, 0, b.data(), 0, "persistent", 0};
    GpuBuffer persistent = gpu_make_buffer(&pd);
    // Made without data: its bytes come from an update in the same frame that copies from it.
    GpuBufferDesc cd = {GPU_BUFFER_INDEX, GPU_BUFFER_CPU_WRITE, n, 0, nullptr, 0, "cpu", 0};
    GpuBuffer cpu = gpu_make_buffer(&cd);
    GpuBufferDesc sd = {GPU_BUFFER_VERTEX, GPU_BUFFER_STATIC, n, 0, c.data(), 0, "static", 0};
    GpuBuffer stat = gpu_make_buffer(&sd);
    ASSERT_TRUE(persistent && cpu && stat);
    // A persistent buffer's initial data can be read through its mapped pointer at once, before a
    // frame has run.
    EXPECT_EQ(memcmp(gpu_buffer_mapped_ptr(persistent), b.data(), n), 0);

    std::vector<u8> got(n);
    // Initial data made outside a frame, read in the next frame.
    gpu_begin_frame();
    // A read takes three steps in this order: queue it inside a frame, end the frame and wait for
    // the GPU, then fetch the bytes. Fetching is a plain copy on the CPU side and has nothing to
    // give before the queued copy has run.
    gpu_queue_buffer_read(target);
    gpu_end_frame();
    gpu_wait_idle();
    ASSERT_EQ(gpu_get_buffer_read(target, 0, got.data(), n), 1u);
    EXPECT_EQ(got, a);

    // Each source copied into the target in a frame of its own.
    struct Source {
        const char* name;
        GpuBuffer buffer;
        const std::vector<u8>* bytes;
    };
    std::vector<u8> d = pattern(n, 4);
    const Source sources[] = {{"persistent", persistent, &b}, {"cpu_write", cpu, &d}, {"static", stat, &c}};
    for (const Source& s : sources) {
        gpu_begin_frame();
        // The update has to be recorded before the copy in this frame, because this buffer has
        // held no data until now.
        if (s.buffer == cpu) gpu_update_buffer(cpu, d.data(), n);
        gpu_copy_buffer(target, 0, s.buffer, 0, n);
        gpu_queue_buffer_read(target);
        gpu_end_frame();
        gpu_wait_idle();
        ASSERT_EQ(gpu_get_buffer_read(target, 0, got.data(), n), 1u) << s.name;
        EXPECT_EQ(got, *s.bytes) << s.name;
    }
    // An update of the GPU-written buffer inside a frame and one outside.
    for (u32 in_frame : {1u, 0u}) {
        // Seeds 11 and 10, so the second round cannot pass on the bytes the first left in the
        // target.
        std::vector<u8> e = pattern(n, 10 + in_frame);
        // The frame opens either before the update or after it. In both cases the read queued next
        // must see the new bytes, which means an update made between frames has to be ordered
        // ahead of the next frame's work.
        if (in_frame) gpu_begin_frame();
        gpu_update_buffer(target, e.data(), n);
        if (!in_frame) gpu_begin_frame();
        gpu_queue_buffer_read(target);
        gpu_end_frame();
        gpu_wait_idle();
        ASSERT_EQ(gpu_get_buffer_read(target, 0, got.data(), n), 1u) << in_frame;
        EXPECT_EQ(got, e) << in_frame;
    }
    {
        TestLogCapture log;
        gpu_update_buffer(stat, c.data(), n);
        EXPECT_NE(log.last().find("cannot update static buffer"), std::string::npos);
        // One byte past the end is refused as a whole rather than cut to fit.
        gpu_update_buffer(target, c.data(), n + 1);
        EXPECT_NE(log.last().find("exceeds buffer size"), std::string::npos);
        // Offset 996 plus 8 bytes ends at 1004, past the buffer's 1000, so the fetch returns 0
        // even though a finished read exists for the buffer.
        EXPECT_EQ(gpu_get_buffer_read(target, n - 4, got.data(), 8), 0u);
    }
    for (GpuBuffer h : {target, persistent, cpu, stat}) gpu_destroy_buffer(h);
    {
        TestLogCapture log;
        // A destroyed handle is recognised as stale and reported, so a second destroy cannot
        // release whatever has taken its place.
        gpu_destroy_buffer(target);
        EXPECT_NE(log.last().find("invalid buffer handle"), std::string::npos);
    }
    settle();
}

// Vulkan does not allow buffer copies inside a render pass, so work asked for in one has to be
// recorded outside it while the order the caller sees is kept. Three kinds are covered: a plain
// copy, a growth that has to carry contents over, and a new buffer with initial data.
TEST_F(GpuResTest, BufferWorkInsideAPassKeepsTheFramesOrder) {
    const u32 n = 256;
    std::vector<u8> a = pattern(n, 1), b = pattern(n, 2), c = pattern(n, 3), e = pattern(n, 4);
    GpuBufferDesc dd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, n, 0, a.data(), 1, "dst", 0};
    GpuBufferDesc sd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, n, 0, b.data(), 1, "src", 0};
    // Size 0 with a reserve makes a growable buffer. It starts at 65536 bytes, so the later growth
    // to 70000 really has to enlarge it.
    GpuBufferDesc gd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 0, 0, nullptr, 1, "grown", 200000};
    GpuBuffer dst = gpu_make_buffer(&dd), src = gpu_make_buffer(&sd), grown = gpu_make_buffer(&gd);
    ASSERT_TRUE(dst && src && grown);
    GpuPassDesc pass = {};
    gpu_begin_frame();
    // These replace the initial contents before the pass opens. If the copy in the pass ran ahead
    // of them, `dst` would end up with pattern b instead of c.
    gpu_update_buffer(src, c.data(), n);
    gpu_update_buffer(grown, c.data(), n);
    gpu_begin_pass(&pass);
    // The copy and the growth see the updates recorded before the pass; a buffer made in the pass
    // has its contents for the copy that follows.
    gpu_copy_buffer(dst, 0, src, 0, n);
    EXPECT_EQ(gpu_buffer_grow(grown, 70000), 1u);
    GpuBufferDesc md = {GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC, n, 0, e.data(), 0, "made in the pass", 0};
    GpuBuffer made = gpu_make_buffer(&md);
    ASSERT_NE(made, 0u);
    // Overwrites the source of the earlier copy. Had the two copies swapped places, `dst` would
    // hold e, so the pair pins down their order as well as their contents.
    gpu_copy_buffer(src, 0, made, 0, n);
    // From the caller's side the pass is still open after the copies, so draws could follow and
    // gpu_end_pass still has something to end.
    EXPECT_TRUE(gpu_in_pass());
    gpu_end_pass();
    for (GpuBuffer h : {dst, src, grown}) gpu_queue_buffer_read(h);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> got(n);
    // `dst` must have c, the updated source; `src` must have e, from the buffer made in the pass;
    // `grown` must still have c after its growth.
    struct {
        const char* what;
        GpuBuffer buffer;
        const std::vector<u8>* want;
    } reads[] = {{"copied", dst, &c}, {"made and copied", src, &e}, {"grown", grown, &c}};
    for (auto& r : reads) {
        ASSERT_EQ(gpu_get_buffer_read(r.buffer, 0, got.data(), n), 1u) << r.what;
        EXPECT_EQ(got, *r.want) << r.what;
    }
    for (GpuBuffer h : {dst, src, grown, made}) gpu_destroy_buffer(h);
    settle();
}

// These buffers live outside the handle table and are filled through the upload context, not the
// frame's list. The bytes must be there when the create call returns, so the test runs both
// between frames and with a frame open.
TEST_F(GpuResTest, StandaloneBuffersHoldTheirBytesWhenMade) {
    const u32 n = 300;
    for (u32 in_frame : {0u, 1u}) {
        std::vector<u8> a = pattern(n, 7 + in_frame);
        if (in_frame) gpu_begin_frame();
        GpuVkHostBuffer def, up;
        ASSERT_EQ(gpu_vk_buffer_create_default(&def, a.data(), n), 1u) << in_frame;
        // The device buffer has no CPU pointer, which is why its contents are checked by way of a
        // second, mapped buffer.
        EXPECT_EQ(def.cpu, nullptr);
        ASSERT_EQ(gpu_vk_buffer_create_upload(&up, n), 1u);
        ASSERT_NE(up.cpu, nullptr);
        // The device buffer's bytes, copied into the mapped one on the queue.
        VkCommandBuffer cmd = gpu_vk_upload_context_list();
        ASSERT_NE(cmd, nullptr);
        VkBufferCopy region = {0, 0, n};
        vkCmdCopyBuffer(cmd, def.buffer, up.buffer, 1, &region);
        // The mapped bytes are compared right after this, so the submit has to have finished by
        // the time it returns, even though the surrounding frame has not been submitted.
        ASSERT_EQ(gpu_vk_submit_upload_context(nullptr, 1), 1u);
        EXPECT_EQ(memcmp(up.cpu, a.data(), n), 0) << in_frame;
        if (in_frame) gpu_end_frame();
        // Released (the mapped one unmapped first; validation would report unmapping the other),
        // each record left zeroed so that a second release does nothing.
        gpu_vk_simple_buffer_release(&def);
        gpu_vk_simple_buffer_release(&up);
        for (const GpuVkHostBuffer* b : {&def, &up}) {
            EXPECT_EQ(b->buffer, VK_NULL_HANDLE);
            EXPECT_EQ(b->memory, VK_NULL_HANDLE);
            EXPECT_EQ(b->cpu, nullptr);
            EXPECT_EQ(b->size, 0u);
        }
        gpu_vk_simple_buffer_release(&up);
    }
    settle();
}

// Each append starts at a multiple of 4: after 30 bytes the next begins at 32. Both a mapped
// buffer and a GPU-written one follow the same offsets, though their bytes travel by different
// routes.
TEST_F(GpuResTest, AppendsReturnTheirOffsetsAndRefuseOverflow) {
    GpuBufferDesc pd = {GPU_BUFFER_STORAGE, GPU_BUFFER_PERSISTENT, 64, 0, nullptr, 0, "ui", 0};
    GpuBuffer h = gpu_make_buffer(&pd);
    GpuBufferDesc gd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 64, 0, nullptr, 1, "gpu", 0};
    GpuBuffer g = gpu_make_buffer(&gd);
    std::vector<u8> a = pattern(30, 1), b = pattern(20, 2);
    gpu_begin_frame();
    EXPECT_EQ(gpu_append_buffer(h, a.data(), 30), 0u);
    EXPECT_EQ(gpu_append_buffer(h, b.data(), 20), 32u);
    EXPECT_EQ(gpu_append_buffer(g, a.data(), 30), 0u);
    EXPECT_EQ(gpu_append_buffer(g, b.data(), 20), 32u);
    // The appends end at 32 + 20 = 52, already a multiple of 4, which leaves exactly 12 of the 64
    // bytes; 13 would overflow.
    EXPECT_FALSE(gpu_buffer_would_overflow(h, 12));
    EXPECT_TRUE(gpu_buffer_would_overflow(h, 13));
    {
        TestLogCapture log;
        // Offset 0 is a valid answer, so a refusal needs a value of its own that callers have to
        // test for before using the offset.
        EXPECT_EQ(gpu_append_buffer(h, a.data(), 13), GPU_APPEND_REFUSED);
        EXPECT_NE(log.last().find("exceed buffer size"), std::string::npos);
    }
    gpu_queue_buffer_read(g);
    gpu_end_frame();
    gpu_wait_idle();
    // The persistent buffer needs no queued read: its appends can be seen through the mapping. The
    // GPU-written one has to go through the read queued above.
    const u8* m = (const u8*)gpu_buffer_mapped_ptr(h);
    EXPECT_EQ(memcmp(m, a.data(), 30), 0);
    EXPECT_EQ(memcmp(m + 32, b.data(), 20), 0);
    std::vector<u8> got(64);
    ASSERT_EQ(gpu_get_buffer_read(g, 0, got.data(), 64), 1u);
    EXPECT_EQ(memcmp(got.data(), a.data(), 30), 0);
    EXPECT_EQ(memcmp(got.data() + 32, b.data(), 20), 0);
    gpu_begin_frame();
    EXPECT_FALSE(gpu_buffer_would_overflow(h, 64));  // a new frame counts from 0
    gpu_end_frame();
    gpu_destroy_buffer(h);
    gpu_destroy_buffer(g);
    settle();
}

// Copies at the ends of their buffers and inside one buffer: empty ones record nothing, ranges
// that pass an end or overlap in one buffer are refused and leave the bytes as they were, and
// ranges that only touch are copied.
TEST_F(GpuResTest, BufferCopiesAtTheEdgesCopyWhatFitsAndRefuseTheRest) {
    const u32 n = 256;
    struct Case {
        const char* name;
        // When set, the destination handle also serves as the source.
        bool one_buffer;
        u32 dst_offset, src_offset, size;
        const char* refusal;  // null: copied
    };
    // The ranges are half-open. From 252, 4 bytes end exactly at 256 and are copied; from 253 they
    // end at 257 and are refused. In one buffer, [0, 64) and [16, 80) overlap in either direction
    // and are refused, while [0, 64) and [64, 128) share no byte and are copied.
    const Case cases[] = {
        {"empty at the start", false, 0, 0, 0, nullptr},
        {"empty at the end", false, n, n, 0, nullptr},
        {"up to the last byte", false, n - 4, 0, 4, nullptr},
        {"one byte past the end", false, n - 3, 0, 4, "overrun a buffer"},
        {"overlapping in one buffer", true, 16, 0, 64, "overlap in one buffer"},
        {"overlapping backwards in one buffer", true, 0, 16, 64, "overlap in one buffer"},
        {"touching in one buffer", true, 64, 0, 64, nullptr},
    };
    for (const Case& k : cases) {
        std::vector<u8> a = pattern(n, 1), b = pattern(n, 2);
        GpuBufferDesc dd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, n, 0, a.data(), 0, "dst", 0};
        GpuBufferDesc sd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, n, 0, b.data(), 0, "src", 0};
        GpuBuffer dst = gpu_make_buffer(&dd), src = k.one_buffer ? dst : gpu_make_buffer(&sd);
        ASSERT_TRUE(dst && src) << k.name;
        TestLogCapture log;
        gpu_begin_frame();
        gpu_copy_buffer(dst, k.dst_offset, src, k.src_offset, k.size);
        gpu_end_frame();
        gpu_wait_idle();
        if (k.refusal) {
            EXPECT_NE(log.last().find(k.refusal), std::string::npos) << k.name << ": " << log.last();
        }
        // Starts as the destination's initial bytes and changes just for accepted copies, so a
        // refused copy that moved even part of its range would show up here.
        std::vector<u8> want = a;
        const std::vector<u8>& from = k.one_buffer ? a : b;
        // `want` and `from` are separate vectors even in the one-buffer rows, so this memcpy does
        // not meet the overlap that is being tested.
        if (!k.refusal) memcpy(want.data() + k.dst_offset, from.data() + k.src_offset, k.size);
        EXPECT_EQ(read_back(dst, n), want) << k.name;
        // Vulkan requires a copy region to be larger than 0 bytes, so an empty copy that was
        // recorded after all would be reported here even though the contents match.
        EXPECT_EQ(gpu_validation_error_count(), 0u) << k.name;
        gpu_destroy_buffer(dst);
        // In the one-buffer rows both names hold one handle, which may be destroyed just once.
        if (src != dst) gpu_destroy_buffer(src);
    }
    settle();
}

// Sizes move in whole multiples of 65536. The requested reserve of 200000 becomes 262144, four of
// them, and the starting size is one. A request for 70000 bytes yields 131072.
TEST_F(GpuResTest, GrowableBuffersGrowInsideTheirReserveAndKeepContents) {
    std::vector<u8> a = pattern(100, 5);
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 0, 0, nullptr, 1, "grow", 200000};
    GpuBuffer h = gpu_make_buffer(&d);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(gpu_buffer_size(h), 65536u);
    // Asking for the size it already has counts as success.
    EXPECT_EQ(gpu_buffer_grow(h, 65536), 1u);
    // Written before the growth, so the read at the end proves that growing carried the bytes
    // over.
    gpu_update_buffer(h, a.data(), 100);
    EXPECT_EQ(gpu_buffer_grow(h, 70000), 1u);
    EXPECT_EQ(gpu_buffer_size(h), 131072u);
    {
        TestLogCapture log;
        // Past the rounded reserve the growth fails and the size stays at 131072; the buffer
        // remains usable, as the read below shows.
        EXPECT_EQ(gpu_buffer_grow(h, 300000), 0u);
        EXPECT_NE(log.last().find("exceeds reserve 262144 bytes"), std::string::npos);
    }
    EXPECT_EQ(gpu_buffer_size(h), 131072u);
    gpu_begin_frame();
    gpu_queue_buffer_read(h);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> got(100);
    ASSERT_EQ(gpu_get_buffer_read(h, 0, got.data(), 100), 1u);
    EXPECT_EQ(got, a);
    gpu_destroy_buffer(h);
    settle();
}

// RGBA8 pixels whose every byte says where it is.
static std::vector<u8> rgba_pattern(u32 w, u32 h, u32 level) {
    // The sides are widened to size_t before multiplying, so that the byte count is not computed
    // in 32 bits.
    std::vector<u8> v((size_t)w * h * 4);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            u8* p = &v[((size_t)y * w + x) * 4];
            p[0] = (u8)x;
            p[1] = (u8)y;
            // Sets the levels apart: 0, 40 and 80 for the first three. The values stay distinct up
            // to level 6, where 240 still fits a byte.
            p[2] = (u8)(level * 40);
            p[3] = (u8)(x ^ y);
        }
    return v;
}

TEST_F(GpuResTest, TexturesWithMipsSettleAndReadBackPerMip) {
    const u32 w = 40, h = 24, mips = 3;
    std::vector<u8> chain;
    // Levels are packed one after another, largest first, with no padding between rows or levels:
    // 3840 + 960 + 240 = 5040 bytes. The size given to the texture must equal that sum exactly.
    for (u32 m = 0; m < mips; m++) {
        std::vector<u8> lv = rgba_pattern(w >> m, h >> m, m);
        chain.insert(chain.end(), lv.begin(), lv.end());
    }
    GpuTextureMipsDesc md = {
        GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, w, h, 1, mips, chain.data(), chain.size(), "mips"};
    GpuTexture t = gpu_make_texture_mips(&md);
    ASSERT_NE(t, 0u);
    // With initial pixels the handle is valid at once but the texture is not ready: its copy still
    // has to run, and a later frame start has to notice that it did.
    EXPECT_EQ(gpu_texture_ready(t), 0u);
    settle();
    EXPECT_EQ(gpu_texture_ready(t), 1u);
    GpuTextureInfo info;
    ASSERT_EQ(gpu_get_texture_info(t, &info), 1u);
    EXPECT_EQ(info.mips, mips);
    EXPECT_EQ(gpu_get_texture_kind(t), (u32)GPU_TEXTURE_KIND_2D);
    for (u32 m = 0; m < mips; m++) {
        std::vector<u8> got((size_t)(w >> m) * (h >> m) * 4);
        ASSERT_EQ(gpu_read_texture_mip(t, m, got.data(), (u32)got.size()), 1u) << m;
        EXPECT_EQ(got, rgba_pattern(w >> m, h >> m, m)) << m;
    }
    // A region update lands inside a frame and outside a pass.
    std::vector<u8> patch(6 * 5 * 4, 0xEE);
    gpu_begin_frame();
    // Columns 34 to 39 and rows 3 to 7: the region touches the right edge without passing it.
    gpu_update_texture_region(t, w - 6, 3, 6, 5, patch.data());
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> got((size_t)w * h * 4), want = rgba_pattern(w, h, 0);
    // The same patch applied to the expected pixels: five rows, each with 6 texels of 4 bytes,
    // starting 6 texels before the row's end.
    for (u32 y = 3; y < 8; y++) memset(&want[((size_t)y * w + w - 6) * 4], 0xEE, 24);
    ASSERT_EQ(gpu_read_texture(t, 0, 0, got.data(), (u32)got.size()), 1u);
    EXPECT_EQ(got, want);
    {
        TestLogCapture log;
        gpu_begin_frame();
        // Starts one column further right, so 35 + 6 = 41 passes the width of 40 and the update is
        // refused.
        gpu_update_texture_region(t, w - 5, 0, 6, 1, patch.data());
        EXPECT_NE(log.last().find("out of bounds"), std::string::npos);
        GpuPassDesc pass = {};
        gpu_begin_pass(&pass);
        // Unlike buffer copies, a region update in a pass is refused rather than moved out of it.
        gpu_update_texture_region(t, 0, 0, 1, 1, patch.data());
        EXPECT_NE(log.last().find("outside a render pass"), std::string::npos);
        gpu_end_pass();
        gpu_end_frame();
        gpu_update_texture_region(t, 0, 0, 1, 1, patch.data());
        EXPECT_NE(log.last().find("must be called inside a frame"), std::string::npos);
        gpu_read_texture(t, mips, 0, got.data(), (u32)got.size());
        EXPECT_NE(log.last().find("mip 3 out of range"), std::string::npos);
        // Everything but the byte count is valid, so the refusal can come just from the size
        // check. It returns no handle, hence nothing to destroy.
        GpuTextureMipsDesc bad = md;
        bad.size = 0;
        EXPECT_EQ(gpu_make_texture_mips(&bad), 0u);
        EXPECT_NE(log.last().find("has 0 bytes, expected 5040"), std::string::npos);
    }
    gpu_destroy_texture(t);
    EXPECT_EQ(gpu_texture_ready(t), 0u);
    settle();
}

TEST_F(GpuResTest, TexturesAreFilledInEveryCreationForm) {
    std::vector<u8> rgba = rgba_pattern(5, 3, 1);
    const u16 r16[6] = {0, 1, 0x8000, 0xFFFF, 7, 9};
    const f32 fl[4] = {1.0f, 0.5f, -2.0f, 0.0f};
    GpuTexture a = gpu_make_texture_rgba8(5, 3, rgba.data(), 0);
    GpuTexture b = gpu_make_texture_r16(3, 2, r16);
    // The last argument picks the storage: 0 converts the four floats to halves, 8 bytes a texel,
    // and 1 keeps them as 32-bit floats, 16 bytes a texel. The read sizes below follow from that.
    GpuTexture c = gpu_make_texture_rgba_float(1, 1, fl, 0);
    GpuTexture e = gpu_make_texture_rgba_float(1, 1, fl, 1);
    GpuTexture f = gpu_make_texture_rgba8(2, 2, nullptr, 0);
    ASSERT_TRUE(a && b && c && e && f);
    // Without pixels there is no copy to wait for, so the texture is ready as soon as it is made.
    EXPECT_EQ(gpu_texture_ready(f), 1u);
    settle();
    std::vector<u8> got(64);
    ASSERT_EQ(gpu_read_texture(a, 0, 0, got.data(), 60), 1u);
    EXPECT_EQ(memcmp(got.data(), rgba.data(), 60), 0);
    ASSERT_EQ(gpu_read_texture(b, 0, 0, got.data(), 12), 1u);
    EXPECT_EQ(memcmp(got.data(), r16, 12), 0);
    ASSERT_EQ(gpu_read_texture(c, 0, 0, got.data(), 8), 1u);
    // 1.0, 0.5, -2.0 and 0.0 as halves.
    const u16 halves[4] = {0x3C00, 0x3800, 0xC000, 0};
    EXPECT_EQ(memcmp(got.data(), halves, 8), 0);
    ASSERT_EQ(gpu_read_texture(e, 0, 0, got.data(), 16), 1u);
    EXPECT_EQ(memcmp(got.data(), fl, 16), 0);
    // Distinct slots, each one a texture's own.
    EXPECT_NE(gpu_get_texture_srv_index(a), gpu_get_texture_srv_index(b));
    for (GpuTexture t : {a, b, c, e, f}) gpu_destroy_texture(t);
    settle();
}

TEST_F(GpuResTest, ManyPendingUploadsAreThrottledAndEarlyDestroysWaitForTheirCopies) {
    std::vector<GpuTexture> made;
    std::vector<u8> px = rgba_pattern(4, 4, 3);
    // All made between frames, with no frame start to settle any of them, so creation itself has
    // to keep the number of pending uploads within the limit.
    for (u32 i = 0; i < 530; i++) made.push_back(gpu_make_texture_rgba8(4, 4, px.data(), 0));
    EXPECT_LE(gpu_res()->pending_count, GPU_DEFAULT_MAX_PENDING_UPLOADS);
    // Destroyed before its copy landed: the image stays with the copy until it has run.
    GpuTexture early = made.back();
    made.pop_back();
    gpu_destroy_texture(early);
    // The handle goes stale at once, even though the image behind it has to outlive its copy.
    EXPECT_EQ(gpu_texture_ready(early), 0u);
    settle(2);  // a frame start settles at most 512 textures
    for (GpuTexture t : made) ASSERT_EQ(gpu_texture_ready(t), 1u);
    std::vector<u8> got(64);
    // One of the first made, whose staging bytes were taken long before the last uploads; its
    // pixels must not have been overwritten by them.
    ASSERT_EQ(gpu_read_texture(made[7], 0, 0, got.data(), 64), 1u);
    EXPECT_EQ(got, px);
    {
        TestLogCapture log;
        u8 block[16] = {};
        // RGBA8 has no compressed blocks, so a 16-byte block update is refused although the area
        // is no larger than the texture.
        GpuTextureBlockUpdate bu = {0, 0, 0, 0, 4, 4, block, 16};
        gpu_begin_frame();
        gpu_update_texture_blocks(made[0], &bu);
        EXPECT_NE(log.last().find("does not fit the texture"), std::string::npos);
        gpu_end_frame();
    }
    for (GpuTexture t : made) gpu_destroy_texture(t);
    settle();
}

// Lavapipe has one queue: texture copies share the graphics queue and its command pools, and every
// resource stays exclusive to that family.
TEST_F(GpuResTest, OneQueueDevicesCopyOnTheGraphicsQueue) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* s = gpu_res();
    if (d->copy_queue != d->queue) GTEST_SKIP() << "the device has a copy queue of its own";
    EXPECT_EQ(d->copy_family, d->queue_family);
    EXPECT_EQ(s->copy.queue, d->queue);
    EXPECT_EQ(s->family_count, 1u);
    std::vector<u8> px = rgba_pattern(4, 4, 0);
    // The first upload of the device is staged in the ring (positions start one lap in), not in a
    // dedicated buffer that would send the copy list at once.
    GpuTexture t = gpu_make_texture_rgba8(4, 4, px.data(), 0);
    EXPECT_TRUE(s->copy.open);
    // A list on the graphics queue outside the frame sends the open copy list ahead of itself.
    GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC, 64, 0, px.data(), 0, "after", 0};
    GpuBuffer b = gpu_make_buffer(&bd);
    // The batch may use what the copy list wrote, so on a shared queue the copy list has to be
    // submitted first. It being closed afterwards is the sign that this happened.
    gpu_vk_submit_buffer_batch();
    EXPECT_FALSE(s->copy.open);
    EXPECT_GE(s->batch.last_signaled, 1u);
    settle();
    std::vector<u8> got(px.size());
    ASSERT_EQ(gpu_read_texture(t, 0, 0, got.data(), (u32)got.size()), 1u);
    EXPECT_EQ(got, px);
    gpu_destroy_buffer(b);
    gpu_destroy_texture(t);
    settle();
}

// A KTX file in memory with the given levels.
static std::vector<u8> ktx_file(u32 gl_format, const std::vector<std::vector<u8>>& levels, u32 width, u32 height) {
    std::vector<KtxMip> mips;
    // The mips keep pointers into `levels`, which has to stay alive until the file is written. A
    // side that shifts down to 0 is held at 1, as in a full mip chain.
    for (size_t i = 0; i < levels.size(); i++)
        mips.push_back(
            {levels[i].data(), (u32)levels[i].size(), width >> i ? width >> i : 1, height >> i ? height >> i : 1});
    // Fixed room, far more than the small files made here need. The writer returns how many bytes
    // it used, and the vector is cut to that so its size is the file's exact length.
    std::vector<u8> out(4096);
    u32 n = ktx_write_to_buffer(gl_format, mips.data(), (u32)mips.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

TEST_F(GpuResTest, KtxFilesBecomeTexturesWithTheirLevels) {
    // RGBA8 with two levels: each level reads back as the file holds it.
    std::vector<u8> l0 = rgba_pattern(4, 4, 0), l1 = rgba_pattern(2, 2, 1);
    std::vector<u8> rgba = ktx_file(0x8058, {l0, l1}, 4, 4);
    ASSERT_FALSE(rgba.empty());
    // The sizes are left at 0 because an encoded file brings its own width, height and level
    // count, which the info query below confirms.
    GpuTextureDesc td = {rgba.data(), (u32)rgba.size(), GPU_TEXTURE_DATA_ENCODED, 0, 0, 0, 0};
    GpuTexture t = gpu_make_texture(&td);
    ASSERT_NE(t, 0u);
    settle();
    GpuTextureInfo info = {};
    ASSERT_EQ(gpu_get_texture_info(t, &info), 1u);
    EXPECT_EQ(info.width, 4u);
    EXPECT_EQ(info.mips, 2u);
    std::vector<u8> got(64);
    ASSERT_EQ(gpu_read_texture(t, 0, 0, got.data(), 64), 1u);
    EXPECT_EQ(got, l0);
    // Level 1 is 2 x 2 texels of 4 bytes.
    got.resize(16);
    ASSERT_EQ(gpu_read_texture(t, 1, 0, got.data(), 16), 1u);
    EXPECT_EQ(got, l1);
    // BC1 of 8x4 pixels: two 8-byte blocks in one block row, landed as they are.
    std::vector<u8> blocks = {0x00, 0xF8, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0xE0, 0x07, 0x1F, 0x00, 0x55, 0x55, 0x55, 0x55};
    std::vector<u8> bc1 = ktx_file(0x83F1, {blocks}, 8, 4);
    GpuTextureDesc bd = {bc1.data(), (u32)bc1.size(), GPU_TEXTURE_DATA_ENCODED, 0, 0, 0, 0};
    GpuTexture b = gpu_make_texture(&bd);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(gpu_texture_ready(b), 0u);
    settle();
    EXPECT_EQ(gpu_texture_ready(b), 1u);
    // Read as raw bytes on the queue: the row length of 8 and height of 4 are in texels, which is
    // two blocks side by side and 16 bytes.
    EXPECT_EQ(gpu_test_raw_level(b, 0, 0, 16, 8, 4), blocks);
    // Refusals: a format outside the table, and a file cut short.
    struct Case {
        std::vector<u8> file;
        const char* message;
    };
    std::vector<u8> other = bc1;
    const u32 etc1 = 0x8D64;
    // Changes one header field in a copy of the valid file, so the rest still parses and the
    // refusal is about the format alone.
    memcpy(&other[28], &etc1, 4);  // glInternalFormat
    std::vector<u8> cut = rgba;
    // The last level is 16 bytes, so removing 8 leaves the file ending in the middle of it.
    cut.resize(cut.size() - 8);
    const Case cases[] = {{other, "Unsupported KTX format: 0x8d64"}, {cut, "Failed to parse KTX file"}};
    for (const Case& c : cases) {
        TestLogCapture log;
        GpuTextureDesc cd = {c.file.data(), (u32)c.file.size(), GPU_TEXTURE_DATA_ENCODED, 0, 0, 0, 0};
        EXPECT_EQ(gpu_make_texture(&cd), 0u) << c.message;
        EXPECT_EQ(log.last(), c.message);
    }
    gpu_destroy_texture(t);
    gpu_destroy_texture(b);
    settle();
}

// Every block of device memory carries a tracker entry under its object's label, kept as a copy;
// the bytes a frame sends are counted in its statistics.
TEST_F(GpuResTest, MemoryIsTrackedUnderItsLabelsAndUploadsAreCounted) {
    std::string name = "vertices";
    std::vector<u8> bytes = pattern(300, 4);
    GpuBufferDesc bd = {GPU_BUFFER_VERTEX, GPU_BUFFER_STATIC, 300, 0, bytes.data(), 0, name.c_str(), 0};
    gpu_begin_frame();
    GpuBuffer b = gpu_make_buffer(&bd);
    name = "overwritten";  // the caller's text may change or go: the entry keeps its own copy
    std::vector<u8> px = rgba_pattern(4, 4, 0);
    GpuTexture t = gpu_make_texture_rgba8(4, 4, px.data(), 0);
    gpu_update_texture_region(t, 0, 0, 2, 2, px.data());
    gpu_end_frame();
    gpu_begin_frame();  // rolls the statistics
    GpuFrameStats fs = {};
    gpu_frame_stats_get(&fs);
    // 300 bytes of buffer data, 4 x 4 x 4 = 64 for the texture and 2 x 2 x 4 = 16 for the region.
    // They are counted as bytes sent, so the region adds to the total although it rewrites texels
    // already counted.
    EXPECT_EQ(fs.upload_bytes, 300u + 64u + 16u);
    gpu_end_frame();
    GpuRenderTargetDesc rd = {};
    rd.label = "hud";
    rd.width = 8;
    rd.height = 8;
    // The depth image is a separate allocation, and it has to appear under the same label as the
    // colour.
    rd.needs_depth = 1;
    GpuRenderTarget rt = gpu_make_render_target(&rd);
    GpuStorageTextureDesc sd = {GPU_TEXTURE_KIND_CUBE, GPU_TEXTURE_FORMAT_RGBA16F, 4, 4, 0, 0, 1};
    std::string storage_name = "sky: lut";
    sd.label = storage_name.c_str();
    GpuTexture storage = gpu_make_storage_texture(&sd);
    storage_name = "gone";
    // With no label given, the entry falls back to a general one, "texture".
    sd.label = nullptr;
    GpuTexture unnamed = gpu_make_storage_texture(&sd);
    struct Case {
        // The Vulkan handle as an integer, which is how an entry is matched to its object. The
        // sampled texture has no row of its own: small textures share a heap, and the heap is what
        // is tracked.
        u64 resource;
        const char* label;
        u32 kind;
    };
    GpuResources* s = gpu_res();
    const Case cases[] = {
        {(u64)gpu_vk_buffer(b)->buffer, "vertices", GPU_MEMORY_BUFFER},
        {(u64)gpu_vk_texture(gpu_get_render_target_color(rt, 0))->image, "hud", GPU_MEMORY_RENDER_TARGET},
        {(u64)gpu_vk_render_target(rt)->depth, "hud", GPU_MEMORY_RENDER_TARGET},
        {(u64)s->ring.buffer, "upload_ring", GPU_MEMORY_OTHER},
        {(u64)s->classes[0].heaps[0], "texture_heap", GPU_MEMORY_TEXTURE},
        {(u64)gpu_vk_texture(storage)->image, "sky: lut", GPU_MEMORY_TEXTURE},
        {(u64)gpu_vk_texture(unnamed)->image, "texture", GPU_MEMORY_TEXTURE},
    };
    const GpuMemoryStats* ms = gpu_get_memory_stats();
    for (const Case& c : cases) {
        const GpuMemoryEntry* found = nullptr;
        for (u32 i = 0; i < ms->entry_count; i++)
            if (ms->entries[i].label && ms->entries[i].resource == c.resource) found = &ms->entries[i];
        ASSERT_TRUE(found) << c.label;
        EXPECT_STREQ(found->label, c.label);
        EXPECT_EQ(found->kind, c.kind) << c.label;
        EXPECT_GT(found->bytes, 0u) << c.label;
    }
    u64 before = gpu_memory_tracker_total();
    // Asked for before the destroy, since the record behind the handle is gone afterwards.
    u64 buffer_bytes = gpu_vk_buffer_size(gpu_vk_buffer(b)->buffer);
    gpu_destroy_buffer(b);
    gpu_destroy_texture(t);
    gpu_destroy_render_target(rt);
    gpu_destroy_texture(storage);
    gpu_destroy_texture(unnamed);
    settle();
    // The destroyed buffer's memory must have left the total once the frames have completed.
    // Adding its bytes to the new total, rather than subtracting from the old one, keeps the
    // unsigned arithmetic from wrapping.
    EXPECT_LE(gpu_memory_tracker_total() + buffer_bytes, before);
}

TEST_F(GpuResTest, TexturesArePlacedByTheirSize) {
    struct Case {
        u32 w, h, heap_class;
    };
    // At 4 bytes a texel these are 16 KB, 256 KB, 32 MB and 64 MB. Class 0 is not the smallest
    // class: it takes the largest texture here.
    const Case cases[] = {{64, 64, 1}, {256, 256, 2}, {4096, 2048, 2}, {4096, 4096, 0}};
    for (const Case& c : cases) {
        GpuTexture t = gpu_make_texture_rgba8(c.w, c.h, nullptr, 0);
        ASSERT_NE(t, 0u);
        EXPECT_EQ(gpu_vk_texture(t)->placement.heap_class, c.heap_class) << c.w << "x" << c.h;
        gpu_destroy_texture(t);
    }
    settle();
}

// A target is made and resized only at sizes the device makes with its levels: a mip chain
// longer than the size has, or a side past the device's limit, is refused when made, and a resize
// to such a size leaves the target whole at its old size; a resize that keeps its chain goes ahead.
TEST_F(GpuResTest, TargetsPastTheDeviceOrTheirMipChainAreRefusedAndKeptWhole) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(gpu_vk_device()->physical, &p);
    // One more than the device's own limit, so the case is the smallest side that must be refused
    // on whichever device runs it.
    const u32 past = p.limits.maxImageDimension2D + 1;
    struct Case {
        const char* name;
        u32 width, height, mips, depth;
        u32 resize_width, resize_height;  // 0: not resized
        bool made;
        u32 want_width, want_height;
    };
    // A size has as many levels as halving its longer side to 1 gives. A 4 x 4 has 3, not 8. A 256
    // x 256 has 9, but 8 x 8 has 4, so that resize is refused. A 300 x 256 still has 9 (300, 150,
    // 75, 37, 18, 9, 4, 2, 1), so that one goes ahead.
    const Case cases[] = {
        {"more levels than a 4x4 has", 4, 4, 8, 0, 0, 0, false, 0, 0},
        {"wider than the device", past, 16, 1, 1, 0, 0, false, 0, 0},
        {"resized below its mip chain", 256, 256, 9, 0, 8, 8, true, 256, 256},
        {"resized wider than the device", 16, 16, 1, 1, past, 16, true, 16, 16},
        {"resized keeping its mip chain", 512, 256, 9, 1, 300, 256, true, 300, 256},
    };
    for (const Case& k : cases) {
        GpuRenderTargetDesc rd = {};
        rd.label = k.name;
        rd.width = k.width;
        rd.height = k.height;
        rd.mip_levels = k.mips;
        rd.needs_depth = k.depth;
        TestLogCapture log;
        GpuRenderTarget rt = gpu_make_render_target(&rd);
        EXPECT_EQ(rt != 0, k.made) << k.name;
        if (rt && k.resize_width) gpu_resize_render_target(rt, k.resize_width, k.resize_height);
        if (rt) {
            // Read back after the resize, so a refused one must report the old size and an
            // accepted one the new.
            GpuSize2 size = gpu_get_render_target_size(rt, 0);
            EXPECT_EQ(size.width, (f32)k.want_width) << k.name;
            EXPECT_EQ(size.height, (f32)k.want_height) << k.name;
            EXPECT_EQ(gpu_get_render_target_mip_levels(rt), k.mips) << k.name;
            EXPECT_NE(gpu_vk_texture(gpu_get_render_target_color(rt, 0)), nullptr) << k.name;
            EXPECT_EQ(gpu_get_render_target_depth(rt) != 0, k.depth != 0) << k.name;
            // A refused resize must not leave the target half rebuilt: an empty pass clears its
            // attachments and would trip the validation layer if one were gone.
            gpu_begin_frame();
            GpuPassDesc pass = {};
            pass.render_target = rt;
            gpu_begin_pass(&pass);
            gpu_end_pass();
            gpu_end_frame();
            gpu_destroy_render_target(rt);
        }
        // The unsupported sizes have to be caught before the device is asked for them; a create
        // call that Vulkan then rejected would be counted here.
        EXPECT_EQ(gpu_validation_error_count(), 0u) << k.name;
    }
    settle();
}

TEST_F(GpuResTest, MultisampledTargetClearsResolvesAndTakesACopy) {
    // Bit n of the mask stands for the sample count of the same value, so 4 tests for 4 samples.
    if (!(gpu_supported_sample_count_mask() & 4)) GTEST_SKIP() << "the device has no 4-sample targets";
    GpuRenderTargetDesc rd = {};
    rd.label = "msaa";
    rd.width = 8;
    rd.height = 4;
    rd.sample_count = 4;
    rd.needs_depth = 1;
    rd.clear_color[0] = 1.0f;
    GpuRenderTarget rt = gpu_make_render_target(&rd);
    ASSERT_NE(rt, 0u);
    EXPECT_EQ(gpu_get_render_target_samples(rt).sample_count, 4u);
    EXPECT_NE(gpu_get_render_target_color(rt, 0), 0u);
    EXPECT_EQ(gpu_get_render_target_color(rt, 1), 0u);
    struct Case {
        const char* name;
        f32 clear[4];
        u8 want[4];
    };
    // A pass whose clear colour is all zeros takes the colour set on the target. That one has red
    // 1 and alpha 0, hence 255, 0, 0, 0 and not an opaque red.
    const Case cases[] = {
        {"explicit_colour", {0.0f, 1.0f, 0.0f, 1.0f}, {0, 255, 0, 255}},
        {"zero_takes_the_target_colour", {0, 0, 0, 0}, {255, 0, 0, 0}},
    };
    std::vector<u8> got(8 * 4 * 4);
    for (const Case& c : cases) {
        GpuPassDesc p = {};
        memcpy(p.clear_color, c.clear, 16);
        p.render_target = rt;
        gpu_begin_frame();
        gpu_begin_pass(&p);
        EXPECT_TRUE(gpu_in_pass());
        gpu_end_pass();
        // The read is queued after the pass ends, when the samples have been resolved into the
        // single-sample colour that is read.
        gpu_queue_render_target_read(rt, nullptr);
        gpu_end_frame();
        gpu_wait_idle();
        u32 w = 0, h = 0;
        ASSERT_EQ(gpu_get_render_target_read(rt, got.data(), &w, &h), 1u) << c.name;
        EXPECT_EQ(w, 8u);
        EXPECT_EQ(h, 4u);
        for (u32 i = 0; i < 32; i++) EXPECT_EQ(memcmp(&got[i * 4], c.want, 4), 0) << c.name << " pixel " << i;
    }
    // A copy draws a texture's pixels into the resolved colour.
    std::vector<u8> px = rgba_pattern(8, 4, 2);
    GpuTexture src = gpu_make_texture_rgba8(8, 4, px.data(), 0);
    // The source has to be settled before the next frame copies from it, so that its pixels have
    // landed.
    settle();
    gpu_begin_frame();
    gpu_copy_texture(gpu_get_render_target_color(rt, 0), src);
    gpu_queue_render_target_read(rt, nullptr);
    gpu_end_frame();
    gpu_wait_idle();
    // The width and height outputs may be left out when the caller knows the size.
    ASSERT_EQ(gpu_get_render_target_read(rt, got.data(), nullptr, nullptr), 1u);
    EXPECT_EQ(got, px);
    gpu_resize_render_target(rt, 16, 8);
    EXPECT_EQ(gpu_get_render_target_size(rt, 0).width, 16.0f);
    gpu_destroy_texture(src);
    gpu_destroy_render_target(rt);
    EXPECT_EQ(gpu_get_render_target_color(rt, 0), 0u);
    settle();
}

TEST_F(GpuResTest, BackBufferPassClearsAndIsCaptured) {
    // With no render target named, the pass draws to the back buffer.
    GpuPassDesc p = {};
    p.clear_color[0] = 0.0f;
    p.clear_color[1] = 0.0f;
    p.clear_color[2] = 1.0f;
    p.clear_color[3] = 1.0f;
    // Takes `p` by reference and runs the same frame twice, because the failed read below uses up
    // the first capture.
    auto clear_and_capture = [&p] {
        gpu_begin_frame();
        gpu_begin_pass(&p);
        gpu_end_pass();
        gpu_queue_swapchain_read();
        gpu_end_frame();
        gpu_wait_idle();
    };
    clear_and_capture();
    std::vector<u8> got(32 * 16 * 4);
    u32 w = 0, h = 0;
    {
        TestLogCapture log;
        // One byte short of 32 x 16 x 4. The read fails without writing a partial frame, and it
        // also drops the capture, so retrying with a large enough buffer gets nothing until a new
        // one is queued.
        EXPECT_EQ(gpu_read_swapchain(got.data(), got.size() - 1, &w, &h), 0u);
        EXPECT_NE(log.last().find("cannot hold the 32x16 frame"), std::string::npos);
    }
    EXPECT_EQ(gpu_read_swapchain(got.data(), got.size(), &w, &h), 0u);  // the capture was dropped
    clear_and_capture();
    ASSERT_EQ(gpu_read_swapchain(got.data(), got.size(), &w, &h), 1u);
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 16u);
    const u8 blue[4] = {0, 0, 255, 255};
    for (u32 i = 0; i < 32 * 16; i++) ASSERT_EQ(memcmp(&got[i * 4], blue, 4), 0) << i;
}

// Captures turn 8-bit RGBA and BGRA back buffers into RGBA; deeper or packed formats a surface
// may offer instead (wider texels, or four bytes that are not four channels) are refused.
TEST(GpuCaptureFormat, ReadsOnlyEightBitRgbaAndBgraBackBuffers) {
    struct {
        VkFormat format;
        // Set when the bytes lie as blue, green, red, alpha, so that red and blue have to be
        // swapped. The packed A8B8G8R8 formats keep red in the lowest byte of a 32-bit word, which
        // in little-endian memory is RGBA order and needs no swap.
        u32 readable, bgra;
    } cases[] = {
        {VK_FORMAT_B8G8R8A8_SRGB, 1, 1},
        {VK_FORMAT_B8G8R8A8_UNORM, 1, 1},
        {VK_FORMAT_R8G8B8A8_SRGB, 1, 0},
        {VK_FORMAT_R8G8B8A8_UNORM, 1, 0},
        {VK_FORMAT_A8B8G8R8_SRGB_PACK32, 1, 0},
        {VK_FORMAT_A8B8G8R8_UNORM_PACK32, 1, 0},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 0, 0},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0, 0},
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, 0, 0},
        {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 0, 0},
        {VK_FORMAT_R5G6B5_UNORM_PACK16, 0, 0},
        {VK_FORMAT_UNDEFINED, 0, 0},
    };
    for (const auto& c : cases) {
        // Neither 0 nor 1, so a readable format whose order was not written fails. For refused
        // formats the value is not looked at.
        u32 bgra = 7;
        EXPECT_EQ(gpu_vk_capture_format(c.format, &bgra), c.readable) << c.format;
        if (c.readable) {
            EXPECT_EQ(bgra, c.bgra) << c.format;
        }
    }
}

TEST_F(GpuResTest, BarriersOutsideAFrameMergeAndFollowTheTexture) {
    GpuTexture t = gpu_make_texture_rgba8(4, 4, nullptr, 0);
    GpuResources* s = gpu_res();
    // With no frame open there is no list to record into, so transitions are held as pending until
    // one can take them.
    gpu_texture_barrier(t, GPU_USE_COPY_DEST);
    gpu_texture_barrier(t, GPU_USE_SHADER_READ);
    EXPECT_EQ(s->oof_count, 1u);  // undefined -> copy dest -> shader read collapse into one
    // Values that are not a use the barrier accepts. They must leave both the pending list and the
    // recorded use as they were.
    for (u32 bad : {0u, 5u, 8u}) gpu_texture_barrier(t, bad);
    EXPECT_EQ(s->oof_count, 1u);
    // The recorded use moves when the barrier is asked for, not when it reaches the GPU, so later
    // barriers start from the right state.
    EXPECT_EQ(gpu_vk_texture(t)->whole_use, (u32)GPU_USE_SHADER_READ);
    gpu_destroy_texture(t);
    EXPECT_EQ(s->oof_count, 0u);  // a released image takes its pending barriers with it
    settle();
}

// A batch past its capacity records what it holds before the barrier that does not fit, so that
// two transitions of one image keep their order (the layer checks each layout at the submit).
TEST_F(GpuResTest, AnOverflowingBarrierBatchKeepsTheOrderOfItsTransitions) {
    GpuTexture a = gpu_make_texture_rgba8(4, 4, nullptr, 0);
    std::vector<GpuTexture> others;
    // One fewer than the batch holds, which together with `a` fills it exactly.
    for (u32 i = 0; i + 1 < GPU_BARRIER_BATCH_MAX; i++) others.push_back(gpu_make_texture_rgba8(4, 4, nullptr, 0));
    gpu_begin_frame();
    gpu_barrier_batch_begin();
    gpu_texture_barrier(a, GPU_USE_COPY_DEST);
    for (GpuTexture t : others) gpu_texture_barrier(t, GPU_USE_COPY_SOURCE);
    // The second transition of `a` depends on the first. Recorded ahead of the full batch, it
    // would name a layout the image is not yet in.
    gpu_texture_barrier(a, GPU_USE_SHADER_READ);  // the 65th: past the batch
    gpu_barrier_batch_end();
    gpu_texture_barrier(a, GPU_USE_COPY_SOURCE);
    gpu_end_frame();
    settle();
    for (GpuTexture t : others) gpu_destroy_texture(t);
    gpu_destroy_texture(a);
}

// A mip range is clamped to the texture's mips, whatever its count: a count running past the end
// (up to the largest) means the mips from the first to the last.
TEST_F(GpuResTest, SubresourceBarriersClampTheirMipRange) {
    GpuStorageTextureDesc sd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 8, 8, 0, 0, 4};
    GpuTexture t = gpu_make_storage_texture(&sd);
    ASSERT_NE(t, 0u);
    struct {
        const char* what;
        u32 first, count;
        // One letter for each of the four mips, so "rccr" means that mips 1 and 2 changed.
        const char* uses;  // per mip: r shader read, c copy source
    } cases[] = {
        {"inside", 1, 2, "rccr"},
        {"past the end", 1, 100, "rccc"},
        {"every mip", 0, 0xFFFFFFFFu, "cccc"},
        {"the largest count from mip 1", 1, 0xFFFFFFFFu, "rccc"},
        {"a count whose sum wraps", 3, 0xFFFFFFFEu, "rrrc"},
        {"a first mip past the last", 4, 1, "rrrr"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Brings all four mips back to one use, so no case starts from what the previous one left.
        gpu_texture_barrier(t, GPU_USE_SHADER_READ);
        // The end of the range cannot be found by adding in 32 bits. 3 + 0xFFFFFFFE wraps to 1,
        // which would make the range look empty, yet mip 3 has to change; 1 + 0xFFFFFFFF wraps to
        // 0 in the same way.
        gpu_texture_barrier_subresource(t, c.first, c.count, GPU_USE_COPY_SOURCE);
        std::string uses;
        for (u32 m = 0; m < 4; m++) uses += gpu_vk_texture(t)->uses[m] == GPU_USE_COPY_SOURCE ? 'c' : 'r';
        EXPECT_EQ(uses, c.uses);
    }
    settle();
    gpu_destroy_texture(t);
}

// A texture's write serial moves with every operation that may change what it holds and with
// nothing that only reads it.
TEST_F(GpuResTest, WriteSerialsMoveWithWritesAndNeverWithReads) {
    std::vector<u8> px(4 * 4 * 4, 0x40);
    GpuTexture t = gpu_make_texture_rgba8(4, 4, px.data(), 0);
    GpuTexture other = gpu_make_texture_rgba8(4, 4, px.data(), 0);
    // Lets the uploads made above land before the first serial is taken, so they are not mistaken
    // for an effect of the operation under test.
    settle();
    GpuStorageTextureDesc sd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 4, 4, 0, 0, 1};
    GpuTexture storage = gpu_make_storage_texture(&sd);
    ASSERT_NE(storage, 0u);
    struct Case {
        const char* what;
        GpuTexture texture;
        // The closures refer to the handles and pixels above by reference, and they run inside the
        // loop's own frame.
        std::function<void()> op;
        bool writes;
    } cases[] = {
        {"a barrier to shader read", t, [&] { gpu_texture_barrier(t, GPU_USE_SHADER_READ); }, false},
        {"a barrier to copy source", t, [&] { gpu_texture_barrier(t, GPU_USE_COPY_SOURCE); }, false},
        {"a copy out of it", t, [&] { gpu_copy_texture(other, t); }, false},
        {"a region update", t, [&] { gpu_update_texture_region(t, 1, 1, 2, 2, px.data()); }, true},
        {"a copy into it", t, [&] { gpu_copy_texture(t, other); }, true},
        {"a barrier to storage write", storage, [&] { gpu_texture_barrier(storage, GPU_USE_STORAGE_WRITE); }, true},
        {"back to shader read", storage, [&] { gpu_texture_barrier(storage, GPU_USE_SHADER_READ); }, false},
        {"storage write on one mip", storage,
         [&] { gpu_texture_barrier_subresource(storage, 0, 1, GPU_USE_STORAGE_WRITE); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Just the change is compared, not its size, so a write may advance the serial by more
        // than one.
        const u32 before = gpu_texture_write_serial(c.texture);
        gpu_begin_frame();
        c.op();
        gpu_end_frame();
        EXPECT_EQ(gpu_texture_write_serial(c.texture) != before, c.writes);
    }
    gpu_wait_idle();
    EXPECT_EQ(gpu_texture_write_serial(0), 0u);
    for (GpuTexture x : {t, other, storage}) gpu_destroy_texture(x);
    EXPECT_EQ(gpu_texture_write_serial(t), 0u);  // a stale handle
    settle();
}

// Region copies move texels as bytes: a texture whose texels are not the source's size (or are
// blocks) is refused, one of the same size takes the copy.
TEST_F(GpuResTest, TargetRegionCopiesTakeOnlyTexturesOfTheSourcesTexelSize) {
    const u32 none = GPU_TEXTURE_FORMAT_COUNT;  // the back buffer as the source; a BC1 array as the texture
    struct Case {
        const char* name;
        u32 source, texture;
        i32 copied;
    };
    const Case cases[] = {
        {"RGBA8 into RGBA8", GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_RGBA8, 1},
        {"R32F into RGBA8, both 4 bytes", GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_RGBA8, 1},
        {"RGBA16F into RGBA8", GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8, 0},
        {"RGBA8 into RGBA16F", GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_RGBA16F, 0},
        {"RG32F into BC1 blocks", GPU_TEXTURE_FORMAT_RG32F, none, 0},
        {"back buffer into RGBA16F", none, GPU_TEXTURE_FORMAT_RGBA16F, 0},
        {"back buffer into RGBA8", none, GPU_TEXTURE_FORMAT_RGBA8, 1},
    };
    for (const Case& k : cases) {
        GpuRenderTargetDesc rd = {};
        rd.label = k.name;
        rd.width = rd.height = 8;
        rd.color_formats[0] = k.source;
        // A target handle of 0 stands for the back buffer as the source.
        GpuRenderTarget rt = k.source == none ? 0 : gpu_make_render_target(&rd);
        rd.color_formats[0] = k.texture;
        // This second target exists to give the copy texture its format, which may differ from
        // that of the source.
        GpuRenderTarget shape = k.texture == none ? 0 : gpu_make_render_target(&rd);
        // A BC1 block is 8 bytes, the same as an RG32F texel, so matching sizes alone would let
        // this row through. It has to be refused because its units are blocks and not texels.
        GpuTexture copy = k.texture == none ? gpu_make_compressed_texture_array(0x83F1, 8, 8, 1, 1)
                                            : gpu_make_target_copy_texture(shape, 8, 8);
        ASSERT_NE(copy, 0u) << k.name;
        settle();
        gpu_begin_frame();
        // A refusal must return 0 without recording anything, which the error count below confirms
        // after the frame has run.
        EXPECT_EQ(gpu_copy_target_region(copy, rt, 0, 0, 4, 4), k.copied) << k.name;
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(gpu_validation_error_count(), 0u) << k.name;
        gpu_destroy_texture(copy);
        if (shape) gpu_destroy_render_target(shape);
        if (rt) gpu_destroy_render_target(rt);
    }
    settle();
}

TEST_F(GpuResTest, TargetRegionsCopyOutAndDetachedColoursLiveOn) {
    GpuRenderTargetDesc rd = {};
    rd.label = "panel";
    rd.width = 8;
    rd.height = 8;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    GpuRenderTarget rt = gpu_make_render_target(&rd);
    ASSERT_NE(rt, 0u);
    // One single-sampled colour takes one view slot, in one page. The count is checked again at
    // the end to see that the slot came back.
    GpuDescriptorUsage before = gpu_descriptor_usage();
    EXPECT_EQ(before.rtv_used, 1u);
    EXPECT_EQ(before.rtv_pages, 1u);
    GpuTexture copy = gpu_make_target_copy_texture(rt, 8, 8);
    ASSERT_NE(copy, 0u);
    GpuPassDesc p = {};
    p.render_target = rt;
    p.clear_color[1] = 1.0f;
    p.clear_color[3] = 1.0f;
    gpu_begin_frame();
    gpu_begin_pass(&p);
    EXPECT_EQ(gpu_copy_target_region(copy, rt, 0, 0, 2, 2), 0) << "refused inside a pass";
    gpu_end_pass();
    // Columns 2 to 5 and rows 3 to 7, ending exactly at the bottom edge. The next request covers
    // columns 6 to 8 of a target whose last is 7, and is refused.
    EXPECT_EQ(gpu_copy_target_region(copy, rt, 2, 3, 4, 5), 1);
    EXPECT_EQ(gpu_copy_target_region(copy, rt, 6, 0, 3, 1), 0) << "past the edge";
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> got(8 * 8 * 4);
    ASSERT_EQ(gpu_read_texture(copy, 0, 0, got.data(), (u32)got.size()), 1u);
    for (u32 y = 3; y < 8; y++)
        for (u32 x = 2; x < 6; x++) EXPECT_EQ(got[(y * 8 + x) * 4 + 1], 255) << x << "," << y;
    GpuTexture kept[8] = {};
    // The colour textures pass to the caller, who has to destroy them; the target handle stops
    // giving them out. The target itself is not destroyed by hand afterwards, yet its view slot
    // has been returned by the last check.
    EXPECT_EQ(gpu_render_target_detach(rt, kept), 1);
    EXPECT_EQ(gpu_get_render_target_color(rt, 0), 0u);
    ASSERT_EQ(gpu_read_texture(kept[0], 0, 0, got.data(), (u32)got.size()), 1u);
    EXPECT_EQ(got[1], 255);
    gpu_destroy_texture(kept[0]);
    gpu_destroy_texture(copy);
    settle();
    EXPECT_EQ(gpu_descriptor_usage().rtv_used, 0u);
}

TEST_F(GpuResTest, ShutdownReportsAndDestroysWhatIsLeft) {
    GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 16, 0, nullptr, 0, "leaky", 0};
    // The handles are dropped on purpose, so that one object of each kind is still alive at
    // shutdown.
    ASSERT_NE(gpu_make_buffer(&bd), 0u);
    GpuRenderTargetDesc rd = {};
    rd.label = "left";
    rd.width = rd.height = 4;
    ASSERT_NE(gpu_make_render_target(&rd), 0u);
    ASSERT_NE(gpu_make_texture_rgba8(2, 2, nullptr, 0), 0u);
    TestLogCapture log;
    gpu_shutdown();
    // Shutdown logs several lines, in an order the test does not depend on, so they are joined and
    // searched as a whole.
    std::string all;
    for (const TestLogCapture::Line& l : log.lines) all += l.message + "\n";
    EXPECT_NE(all.find("leaked buffer 'leaky'"), std::string::npos) << all;
    EXPECT_NE(all.find("leaked render target 'left'"), std::string::npos) << all;
    EXPECT_NE(all.find("leaked texture"), std::string::npos) << all;
}

// The window's swap chain holds BGRA: its capture comes back as RGBA with opaque alpha.
TEST(GpuResWindow, SwapchainPassIsCapturedAsRgba) {
    TestMainThread main_thread;
    TestXDisplay display;
    // Set before gpu_init so that device creation sees them. This test has no fixture and does by
    // hand what the device tests have done for them.
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    ASSERT_TRUE(display.start());
    OsWindowDesc wd = {"gpures", 40, 24, 0};
    ASSERT_EQ(os_window_open(&wd), 1u);
    char message[256] = {};
    GpuInitDesc desc = {};
    desc.window = (void*)(uintptr_t)os_window_id();
    desc.platform = os_window_native_connection();
    desc.width = 40;
    desc.height = 24;
    desc.error_text = message;
    desc.error_text_capacity = sizeof message;
    ASSERT_EQ(gpu_init(&desc), 1u) << message;
    GpuPassDesc p = {};
    // Half alpha is given so that an opaque result can come just from the capture and not from the
    // clear.
    const f32 clear[4] = {1.0f, 0.0f, 0.0f, 0.5f};
    memcpy(p.clear_color, clear, 16);
    gpu_begin_frame();
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_queue_swapchain_read();
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> got(40 * 24 * 4);
    u32 w = 0, h = 0;
    EXPECT_EQ(gpu_read_swapchain(got.data(), got.size(), &w, &h), 1u);
    EXPECT_EQ(w, 40u);
    EXPECT_EQ(h, 24u);
    // Red first: had the window's BGRA bytes been passed on as they are, the first byte would be 0
    // and the third 255.
    const u8 red[4] = {255, 0, 0, 255};
    for (u32 i = 0; i < 40 * 24; i++) ASSERT_EQ(memcmp(&got[i * 4], red, 4), 0) << i;
    // The GPU goes first, because its surface still refers to the window.
    gpu_test_shutdown();
    os_window_close();
}

}  // namespace

// A buffer made with initial data of no bytes, in each usage: made, with no copy recorded.
TEST_F(GpuResTest, ZeroByteInitialDataMakesTheBufferWithoutACopy) {
    const u32 word = 0x12345678u;
    struct Case {
        const char* what;
        u32 usage;
        u32 in_frame;
    };
    const Case cases[] = {
        {"static, outside a frame", GPU_BUFFER_STATIC, 0},       {"static, in a frame", GPU_BUFFER_STATIC, 1},
        {"gpu write, outside a frame", GPU_BUFFER_GPU_WRITE, 0}, {"persistent", GPU_BUFFER_PERSISTENT, 0},
        {"cpu write, in a frame", GPU_BUFFER_CPU_WRITE, 1},
    };
    for (const Case& c : cases) {
        u32 errors = gpu_validation_error_count();
        if (c.in_frame) gpu_begin_frame();
        // The data pointer is real while the size is 0, so a check for a null pointer alone does
        // not stop the fill path.
        GpuBufferDesc d = {GPU_BUFFER_STORAGE, c.usage, 0, 0, &word, 0, "empty", 0};
        GpuBuffer h = gpu_make_buffer(&d);
        if (c.in_frame) gpu_end_frame();
        gpu_wait_idle();
        EXPECT_NE(h, 0u) << c.what;
        // Vulkan allows neither a buffer nor a copy region of 0 bytes, so this fails if the empty
        // size reaches either call. The count is compared with the one taken before the case,
        // which pins an error on the row that caused it.
        EXPECT_EQ(gpu_validation_error_count(), errors) << c.what;
        if (h) gpu_destroy_buffer(h);
    }
    settle();
}

// A CPU-written buffer made between frames holds its bytes for the next frame, whatever that
// frame takes from the dynamic arena after it begins; and frames that follow such writes, round
// after round, still find the room their slot's last frame gave back.
TEST_F(GpuResTest, CpuWrittenBytesFromBetweenFramesOutliveTheFramesOwnWrites) {
    const u32 n = 4u << 20;  // a quarter of a slot's dynamic arena
    settle(3);
    // Two buffers of 4 MB a round make 64 MB over the eight rounds, more than the 16 MB of one
    // slot's arena, so later rounds work just if earlier space is given back.
    for (u32 round = 0; round < 8; round++) {
        std::vector<u8> a = pattern(n, 40 + round), b = pattern(n, 90 + round);
        GpuBufferDesc ad = {GPU_BUFFER_STORAGE, GPU_BUFFER_CPU_WRITE, n, 0, a.data(), 0, "between frames", 0};
        GpuBuffer early = gpu_make_buffer(&ad);
        ASSERT_NE(early, 0u) << "round " << round;
        GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, n, 0, nullptr, 1, "test readback", 0};
        GpuBuffer rb = gpu_make_buffer(&rd);
        gpu_begin_frame();
        GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_CPU_WRITE, n, 0, b.data(), 0, "in the frame", 0};
        // Takes arena space after the frame has begun. If starting a frame rewound the arena to
        // its beginning, these bytes would land on those of `early`, and the copy below would
        // deliver pattern b.
        GpuBuffer late = gpu_make_buffer(&bd);
        EXPECT_NE(late, 0u) << "round " << round;
        gpu_copy_buffer(rb, 0, early, 0, n);
        gpu_queue_buffer_read(rb);
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<u8> got(n);
        ASSERT_EQ(gpu_get_buffer_read(rb, 0, got.data(), n), 1u);
        EXPECT_TRUE(got == a) << "round " << round;
        for (GpuBuffer h : {early, late, rb}) gpu_destroy_buffer(h);
    }
    settle();
}

// CPU-written buffers are bound at their offset in the dynamic arena, as storage or uniform
// buffers: each offset a multiple of the device's alignment for either, here the device's own
// and the 256 bytes some devices ask for.
TEST_F(GpuResTest, CpuWrittenBuffersAreBoundAtTheDevicesOffsetAlignment) {
    settle();
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(gpu_vk_device()->physical, &props);
    // The larger of 16 and the device's two limits. Vulkan's offset alignments are powers of two,
    // so the largest is a multiple of the others and suits both bindings.
    u64 device = 16;
    device = std::max<u64>(device, props.limits.minStorageBufferOffsetAlignment);
    device = std::max<u64>(device, props.limits.minUniformBufferOffsetAlignment);
    EXPECT_EQ(gpu_res()->dynamic_align, device);
    const u8 bytes[36] = {1, 2, 3};
    for (u64 align : {device, (u64)256}) {
        // Changed between frames, on the live device state, so the same code can be tried at 256
        // on a device that asks for less. It has to be put back before other work uses the arena.
        gpu_res()->dynamic_align = align;
        gpu_begin_frame();
        std::vector<GpuBuffer> made;
        // None of the first two sizes ends on a boundary: after 20 bytes the next buffer must
        // start at least 32 on at an alignment of 16, or 256 on at 256.
        for (u32 size : {20u, 36u, 4u}) {
            GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_CPU_WRITE, size, 0, bytes, 0, "aligned", 0};
            made.push_back(gpu_make_buffer(&d));
            VkBuffer vk = VK_NULL_HANDLE;
            // Starts at 1, which is no multiple of either alignment, so an offset left unwritten
            // fails the check.
            u64 offset = 1;
            ASSERT_EQ(gpu_vk_buffer_binding(made.back(), &vk, &offset), 1u) << size;
            EXPECT_EQ(offset % align, 0u) << "a " << size << "-byte buffer at " << offset << ", alignment " << align;
        }
        gpu_end_frame();
        gpu_wait_idle();
        for (GpuBuffer h : made) gpu_destroy_buffer(h);
    }
    gpu_res()->dynamic_align = device;
    settle();
}
