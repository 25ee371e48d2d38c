// splat_sort.h: the GPU sort of the splat system: up to a fixed capacity of 32-bit keys, each with
// a 32-bit payload, ascending and stable, by a least-significant-digit radix sort of 8 bits a pass
// over blocks of 2048 keys. Each pass is four dispatches: the digit histogram of every block, the
// scan of each digit's row over the blocks, the scan of the 256 row totals, and the scatter into
// the other key/payload pair. Owns the two key/payload pairs, the block sums, the row totals, the
// info record (count, blocks, and the indirect dispatch arguments at byte 16) and five pipelines.
// Callers: the splat system every frame (the indirect form, counted on the GPU) and tests.
// Threads: the caller's rendering thread, inside a GPU frame.
// Errors: a count or maximum above the capacity asserts; a zero count records nothing.
// Never: reads the count back to the CPU in the indirect form.
#pragma once

#include <initializer_list>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"

#define SPLAT_SORT_BLOCK_KEYS 2048u

struct SplatSortInitDesc {
    u32 capacity;      // > 0
    u32 buffer_flags;  // passed to the key and payload buffers: 1 allows reading them back
};

struct SplatSortInfo {
    u32 count, blocks, zero[2];
    u32 dispatch[3];  // blocks, 1, 1: the indirect arguments of the per-block passes
    u32 pad;
};
static_assert(sizeof(SplatSortInfo) == 32, "splat sort info layout");

struct SplatSort {
    GpuComputePipeline histogram, scan_rows, scan, scatter, setup;
    GpuBuffer keys[2], payload[2];
    GpuBuffer block_sums;  // 256 counters a block
    GpuBuffer row_totals;  // 256
    GpuBuffer info;        // SplatSortInfo
    u32 capacity, blocks;
    u32 result;  // the pair that holds the last run's output
};

void splat_sort_init(SplatSort* sort, const SplatSortInitDesc* desc);
void splat_sort_shutdown(SplatSort* sort);
// Sorts the first `count` entries of keys[0] / payload[0] by their low `key_bits` bits (0 or
// above 32 mean 32).
void splat_sort_run(SplatSort* sort, u32 count, u32 key_bits);
// The same with the count read on the GPU from `count_buffer` at `offset` (at most `max_count`).
void splat_sort_run_indirect(SplatSort* sort, GpuBuffer count_buffer, u32 offset, u32 max_count, u32 key_bits);
// Where the caller writes its input, and where the sorted payload is after a run.
GpuBuffer splat_sort_keys_buffer(const SplatSort* sort);
GpuBuffer splat_sort_payload_buffer(const SplatSort* sort);
GpuBuffer splat_sort_result_payload(const SplatSort* sort);
// Passes for `key_bits` (1-32; anything else counts as 32): one per 8 bits begun, (bits + 7) / 8.
u32 splat_sort_pass_count(u32 key_bits);
// Blocks of 2048 keys for a capacity: (capacity + 2047) / 2048.
u32 splat_sort_block_count(u32 capacity);
// One dispatch of the splat passes: the pipeline, buffers read (bindings 32 up), then written
// (64 up), and the uniform block at slot 0 when given.
void splat_compute_bind(GpuComputePipeline pipeline, std::initializer_list<GpuBuffer> reads,
                        std::initializer_list<GpuBuffer> writes, const void* block, u32 block_size);
