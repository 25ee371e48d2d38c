// The GPU splat sort on lavapipe with validation: block and pass counts, then sorts of seeded
// keys with many repeats against std::stable_sort of the same keys (payloads are input
// positions, so the order among equal keys is checked too) for 8, 12, 16 and 32 key bits, directly
// and with the count read on the GPU, and a zero count that records nothing.
#include "engine/rendering/splat_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_test_thread.h"
#include "lib/rng.h"

TEST(SplatSortCounts, blocks_and_passes) {
    // A block holds 2048 keys and a partial block counts as one: 2049 keys need two, and 1 << 20
    // need exactly 512.
    const struct { u32 capacity, blocks; } blocks[] = {{1, 1}, {2048, 1}, {2049, 2}, {1u << 20, 512}};
    for (const auto& b : blocks) EXPECT_EQ(splat_sort_block_count(b.capacity), b.blocks) << b.capacity;
    // One pass handles eight bits, rounded up, so 12 bits take two passes and 25 take four. A
    // count of 0 or above 32 means the full 32 bits.
    const struct { u32 bits, passes; } passes[] = {{0, 4}, {40, 4}, {32, 4}, {8, 1}, {16, 2}, {12, 2}, {1, 1}, {25, 4}};
    for (const auto& p : passes) EXPECT_EQ(splat_sort_pass_count(p.bits), p.passes) << p.bits;
}

namespace {

struct SplatSortGpu : GpuValidatedDeviceTest {
    SplatSort sort = {};
    void TearDown() override {
        splat_sort_shutdown(&sort);
        GpuValidatedDeviceTest::TearDown();
    }
    // Seeded keys with many repeats in their low bits (and some above them).
    static std::vector<u32> keys_for(u32 n, u64 seed) {
        Pcg32 rng;
        pcg32_seed(&rng, seed, 7);
        std::vector<u32> keys(n);
        // The mask clears bits 4 to 7 and 16 to 23, then bits 4 and 5 get 0, 1 or 2. The low byte
        // can take only 16 * 3 = 48 values, so 5000 keys sorted by 8 bits must contain ties, and
        // those show whether the sort is stable.
        for (u32& k : keys) k = (pcg32_next(&rng) & 0xFF00FF0Fu) | (pcg32_next(&rng) % 3u) << 4;
        return keys;
    }
    // The payload order std::stable_sort gives the keys by their low `bits` bits.
    static std::vector<u32> want_for(const std::vector<u32>& keys, u32 bits) {
        // Shifting a 32-bit value by 32 is undefined, so full width gets its own mask. For 12 bits
        // the mask is 0xFFF.
        u32 mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
        std::vector<u32> order(keys.size());
        std::iota(order.begin(), order.end(), 0u);
        // The positions start in ascending order, so keys equal under the mask keep their input
        // order.
        std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return (keys[a] & mask) < (keys[b] & mask); });
        return order;
    }
    std::vector<u32> read(GpuBuffer b, u32 n) {
        // The fill value is no possible position, so words the readback didn't write count as
        // mismatches.
        std::vector<u32> out(n, 0xDEADBEEFu);
        // Opens a frame of its own, so it must be called after the sort's frame has ended.
        gpu_begin_frame();
        gpu_queue_buffer_read(b);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_NE(gpu_get_buffer_read(b, 0, out.data(), n * 4), 0u);
        return out;
    }
    void upload(const std::vector<u32>& keys) {
        std::vector<u32> positions(keys.size());
        std::iota(positions.begin(), positions.end(), 0u);
        // Goes into the input pair, and the callers do this inside the frame that also records the
        // sort.
        gpu_update_buffer(splat_sort_keys_buffer(&sort), keys.data(), (u32)keys.size() * 4);
        gpu_update_buffer(splat_sort_payload_buffer(&sort), positions.data(), (u32)positions.size() * 4);
    }
};

}  // namespace

TEST_F(SplatSortGpu, sorts_equal_a_stable_sort_directly_and_counted_on_the_gpu) {
    const u32 capacity = 9000;
    SplatSortInitDesc d = {capacity, 1};
    splat_sort_init(&sort, &d);
    ASSERT_EQ(sort.blocks, 5u);
    // The count is the third word, hence the byte offset 8 in the indirect runs below.
    const u32 counter[4] = {0, 0, 6000, 0};
    GpuBufferDesc cd = {
        GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, sizeof counter, 4, counter, 0, "splat sort test count", 0};
    GpuBuffer count_buffer = gpu_make_buffer(&cd);
    // The result column tells which buffer pair holds the sorted data, and it follows the parity
    // of the pass count: 8 bits take one pass and end in pair 1, while two or four passes end back
    // in pair 0. 2049 keys spill one key into a second block.
    const struct {
        const char* name;
        u32 n, bits;
        bool indirect;
        u32 result;
    } rows[] = {
        {"32 bits", capacity, 32, false, 0},      {"8 bits", 5000, 8, false, 1},
        {"16 bits", 2049, 16, false, 0},          {"one key", 1, 32, false, 0},
        {"12 bits", 3000, 12, false, 0},          {"counted on the GPU", 6000, 0, true, 0},
    };
    for (const auto& r : rows) {
        std::vector<u32> keys = keys_for(r.n, r.n * 31u + r.bits);
        gpu_begin_frame();
        upload(keys);
        if (r.indirect)
            splat_sort_run_indirect(&sort, count_buffer, 8, capacity, r.bits);
        else
            splat_sort_run(&sort, r.n, r.bits);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(sort.result, r.result) << r.name;
        // The indirect row passes 0 bits, which sorts by all 32, so the reference must use 32 as
        // well.
        std::vector<u32> want = want_for(keys, r.indirect ? 32 : r.bits);
        std::vector<u32> got = read(splat_sort_result_payload(&sort), r.n);
        u32 wrong = 0;
        // Mismatches are counted and reported once, not once per key.
        for (u32 i = 0; i < r.n; i++) wrong += got[i] != want[i];
        EXPECT_EQ(wrong, 0u) << r.name << ": payload positions out of a stable order";
        std::vector<u32> sorted_keys = read(sort.keys[sort.result], r.n);
        // Compares whole keys, including the bits above those sorted by, so a key separated from
        // its payload shows up. It is skipped when the payload order is already wrong.
        for (u32 i = 0; i < r.n && !wrong; i++) ASSERT_EQ(sorted_keys[i], keys[want[i]]) << r.name << " " << i;
    }
    // The GPU count is capped at the run's maximum.
    std::vector<u32> keys = keys_for(capacity, 99);
    gpu_begin_frame();
    upload(keys);
    // The buffer says 6000 but the run allows 4000, so only the first 4000 input keys take part,
    // and the reference is built from just those.
    splat_sort_run_indirect(&sort, count_buffer, 8, 4000, 32);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u32> want = want_for(std::vector<u32>(keys.begin(), keys.begin() + 4000), 32);
    EXPECT_EQ(read(splat_sort_result_payload(&sort), 4000), want);
    gpu_destroy_buffer(count_buffer);
}

TEST_F(SplatSortGpu, a_zero_count_leaves_the_input_pair_as_the_result) {
    SplatSortInitDesc d = {64, 1};
    splat_sort_init(&sort, &d);
    std::vector<u32> keys = {5, 3, 9, 1};
    gpu_begin_frame();
    upload(keys);
    // Set to 1 beforehand so that the 0 checked next must come from the call itself. The indirect
    // call gets the same treatment.
    sort.result = 1;
    splat_sort_run(&sort, 0, 32);
    EXPECT_EQ(sort.result, 0u);
    sort.result = 1;
    splat_sort_run_indirect(&sort, splat_sort_keys_buffer(&sort), 0, 0, 32);
    EXPECT_EQ(sort.result, 0u);
    gpu_end_frame();
    gpu_wait_idle();
    // Sorting 5, 3, 9, 1 would give the payload 3, 1, 0, 2; the untouched order proves that
    // neither call moved anything.
    EXPECT_EQ(read(splat_sort_payload_buffer(&sort), 4), (std::vector<u32>{0, 1, 2, 3}));
}
