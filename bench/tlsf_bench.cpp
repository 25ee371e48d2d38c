// TLSF heap, glibc malloc/free (the reference) and the offset allocator on the same allocate/free
// mix, and the offset allocator's allocate/free pair.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "lib/allocator_tlsf.h"
#include "lib/offset_allocator.h"

namespace {

const u32 k_slots = 4096;
const u32 k_ops = 1 << 16;

// One operation of the mix: the slot to free (if live) and refill with a block of `size` bytes.
struct MixOp {
    u32 slot;
    u32 size;
};

// Mostly small sizes with a tail of larger ones, as engine bookkeeping allocates.
const std::vector<MixOp>& mix_ops() {
    static std::vector<MixOp> ops = [] {
        std::vector<MixOp> v(k_ops);
        u64 x = 0x9E3779B97F4A7C15ull;
        for (MixOp& op : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            u32 r = (u32)(x >> 32);
            op.slot = r % k_slots;
            op.size = (r >> 12) % 16 == 0 ? 1024 + (r >> 16) % 16384 : 8 + (r >> 16) % 256;
        }
        return v;
    }();
    return ops;
}

// The mixes first run one untimed pass, so that the timed loop sees a warm heap: pages already
// faulted in and free lists in their steady state, as a long-running process has them.
void BM_tlsf_mix(benchmark::State& state) {
    TlsfHeap* heap = tlsf_create_raw(QV_GB(1), QV_MB(1));
    std::vector<void*> live(k_slots, nullptr);
    const std::vector<MixOp>& ops = mix_ops();
    for (const MixOp& op : ops) {
        tlsf_free(heap, live[op.slot]);
        live[op.slot] = tlsf_alloc(heap, op.size, 8, 0);
    }
    u32 i = 0;
    for (auto _ : state) {
        const MixOp& op = ops[i++ & (k_ops - 1)];
        tlsf_free(heap, live[op.slot]);
        live[op.slot] = tlsf_alloc(heap, op.size, 8, 0);
        benchmark::DoNotOptimize(live[op.slot]);
    }
    state.SetItemsProcessed(state.iterations());
    tlsf_destroy(heap);
}
BENCHMARK(BM_tlsf_mix);

void BM_malloc_mix(benchmark::State& state) {
    std::vector<void*> live(k_slots, nullptr);
    const std::vector<MixOp>& ops = mix_ops();
    for (const MixOp& op : ops) {
        free(live[op.slot]);
        live[op.slot] = malloc(op.size);
    }
    u32 i = 0;
    for (auto _ : state) {
        const MixOp& op = ops[i++ & (k_ops - 1)];
        free(live[op.slot]);
        live[op.slot] = malloc(op.size);
        benchmark::DoNotOptimize(live[op.slot]);
    }
    state.SetItemsProcessed(state.iterations());
    for (void* p : live) free(p);
}
BENCHMARK(BM_malloc_mix);

// The offset allocator hands out ranges of a 1 GiB space in byte units, so the mix's sizes are its
// sizes. Free ranges take nodes too (at most one more than the live ranges), hence twice the slots.
void BM_offset_allocator_mix(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);
    OffsetAllocator oa;
    oa_init(&oa, 1u << 30, 2 * k_slots + 2, &a);
    std::vector<u64> live(k_slots, QV_OA_INVALID);
    const std::vector<MixOp>& ops = mix_ops();
    for (const MixOp& op : ops) {
        if (live[op.slot] != QV_OA_INVALID) oa_free(&oa, live[op.slot]);
        live[op.slot] = oa_alloc(&oa, op.size);
    }
    u32 i = 0;
    for (auto _ : state) {
        const MixOp& op = ops[i++ & (k_ops - 1)];
        if (live[op.slot] != QV_OA_INVALID) oa_free(&oa, live[op.slot]);
        live[op.slot] = oa_alloc(&oa, op.size);
        benchmark::DoNotOptimize(live[op.slot]);
    }
    state.SetItemsProcessed(state.iterations());
    for (u64 x : live)
        if (x == QV_OA_INVALID) state.SkipWithError("the offset allocator ran out of space or nodes");
    arena_destroy(arena);
}
BENCHMARK(BM_offset_allocator_mix);

void BM_offset_allocator_pair(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);
    OffsetAllocator oa;
    oa_init(&oa, 1u << 30, k_slots, &a);
    std::vector<u64> live(k_slots, QV_OA_INVALID);
    const std::vector<MixOp>& ops = mix_ops();
    // Half the slots stay live so that frees merge with and split real neighbours.
    for (u32 s = 0; s < k_slots; s += 2) live[s] = oa_alloc(&oa, ops[s].size);
    u32 i = 0;
    for (auto _ : state) {
        const MixOp& op = ops[i++ & (k_ops - 1)];
        u64 x = oa_alloc(&oa, op.size);
        benchmark::DoNotOptimize(x);
        oa_free(&oa, x);
    }
    state.SetItemsProcessed(state.iterations());
    arena_destroy(arena);
}
BENCHMARK(BM_offset_allocator_pair);

}  // namespace
