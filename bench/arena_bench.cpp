// Bump allocation from an arena against the C heap, for small mixed sizes. The arena is reset
// once per batch, as scratch memory is at scope or frame end; malloc frees each block.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "lib/memory.h"

// Times batches of 4096 allocations in four variants: arena and C heap, each with and without
// zeroing. All four walk the same size table, so the zeroed push compares with calloc and the
// plain push with malloc. Releasing the batch, by one reset or by 4096 frees, is part of the timed
// loop.
static const u32 k_batch = 4096;
// Must keep eight entries, since the loops index it with i & 7.
static const u64 k_sizes[8] = {16, 24, 48, 64, 100, 128, 256, 40};

static void BM_arena_push(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    for (auto _ : state) {
        for (u32 i = 0; i < k_batch; ++i) {
            void* p = arena_push(arena, k_sizes[i & 7], 16, 0);
            benchmark::DoNotOptimize(p);
        }
        // Without this the arena would fill up: a batch with sizes rounded up to 16 takes 512 *
        // 704 = 360448 bytes of the 64 MB.
        arena_reset(arena);
    }
    state.SetItemsProcessed(state.iterations() * k_batch);
    arena_destroy(arena);
}
BENCHMARK(BM_arena_push);

static void BM_arena_push_zeroed(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    for (auto _ : state) {
        for (u32 i = 0; i < k_batch; ++i) {
            void* p = arena_push(arena, k_sizes[i & 7], 16, 1);
            benchmark::DoNotOptimize(p);
        }
        arena_reset(arena);
    }
    state.SetItemsProcessed(state.iterations() * k_batch);
    arena_destroy(arena);
}
BENCHMARK(BM_arena_push_zeroed);

static void BM_malloc_free(benchmark::State& state) {
    static void* blocks[k_batch];
    for (auto _ : state) {
        for (u32 i = 0; i < k_batch; ++i) {
            blocks[i] = malloc(k_sizes[i & 7]);
            benchmark::DoNotOptimize(blocks[i]);
        }
        // Freed only after the whole batch is allocated, so no block can be reused within a batch,
        // matching the arena's lifetime.
        for (u32 i = 0; i < k_batch; ++i) free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * k_batch);
}
BENCHMARK(BM_malloc_free);

static void BM_calloc_free(benchmark::State& state) {
    static void* blocks[k_batch];
    for (auto _ : state) {
        for (u32 i = 0; i < k_batch; ++i) {
            blocks[i] = calloc(1, k_sizes[i & 7]);
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (u32 i = 0; i < k_batch; ++i) free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * k_batch);
}
BENCHMARK(BM_calloc_free);
