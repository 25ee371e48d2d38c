// Staged and stream buffers against their floors, each pair measured in the same row on a real
// device (lavapipe here): a staged buffer allocating and freeing 1M element ranges against the
// offset allocator alone on the same sequence, and a stream buffer marking 10k scattered pages and
// flushing them (the frame, the GPU copy and the wait for it included) against a plain memcpy of
// the same dirty bytes, the physical limit of the upload.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bench_pair.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "lib/allocator_tlsf.h"
#include "lib/offset_allocator.h"
#include "lib/thread_context.h"

namespace {

// GPU calls run on the main thread: the benchmark thread takes its context and makes the device.
struct BenchGpu {
    ThreadContext ctx;
    TlsfHeap* heap;
    Allocator allocator;
    u32 ok;
    BenchGpu() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(8), 0);
        tctx_set(&ctx);
        heap = TLSF_CREATE(QV_MB(256), QV_MB(1));
        tlsf_allocator(&allocator, heap);
        GpuInitDesc d = {};
        d.offscreen = 1;
        d.width = 64;
        d.height = 32;
        ok = gpu_init(&d);
    }
};

BenchGpu* bench_gpu() {
    static BenchGpu g;
    return &g;
}

const u32 k_ranges = 1u << 20;

// Range sizes of 1 to 16 elements, and the order they are freed in.
struct RangeWork {
    std::vector<u32> sizes, free_order;
    u64 total = 0;
};

const RangeWork& range_work() {
    static RangeWork w = [] {
        RangeWork r;
        r.sizes.resize(k_ranges);
        r.free_order.resize(k_ranges);
        u64 x = 0x9E3779B97F4A7C15ull;
        for (u32 i = 0; i < k_ranges; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            r.sizes[i] = 1 + (u32)(x >> 60);
            r.total += r.sizes[i];
            r.free_order[i] = i;
        }
        for (u32 i = k_ranges - 1; i > 0; i--) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            u32 j = (u32)(x % (i + 1));
            u32 t = r.free_order[i];
            r.free_order[i] = r.free_order[j];
            r.free_order[j] = t;
        }
        return r;
    }();
    return w;
}

void BM_staged_alloc_free_1M_vs_offset_allocator(benchmark::State& state) {
    BenchGpu* g = bench_gpu();
    if (!g->ok) return state.SkipWithError("no GPU device");
    const RangeWork& w = range_work();
    const u32 elements = (u32)w.total + 1024;
    GpuStagedBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.stride = 4;
    d.count = elements;
    d.max_ranges = k_ranges + 16;
    d.label = "bench staged";
    d.allocator = &g->allocator;
    GpuStagedBuffer staged;
    gpu_staged_buffer_create(&staged, &d);
    OffsetAllocator oa;
    oa_init(&oa, elements, k_ranges + 16, &g->allocator);
    std::vector<u32> tokens(k_ranges);
    std::vector<u64> allocations(k_ranges);
    // Both sides check that every range was given and that all of it came back.
    auto ours = [&] {
        u32 ok = 1;
        for (u32 i = 0; i < k_ranges; i++)
            ok &= gpu_staged_buffer_alloc(&staged, w.sizes[i], &tokens[i]) != GPU_STAGED_NONE;
        for (u32 i : w.free_order) gpu_staged_buffer_free(&staged, tokens[i]);
        return ok && staged.used == 0 && staged.live_ranges == 0;
    };
    auto peer = [&] {
        u32 ok = 1;
        for (u32 i = 0; i < k_ranges; i++) {
            allocations[i] = oa_alloc(&oa, w.sizes[i]);
            ok &= allocations[i] != QV_OA_INVALID;
        }
        for (u32 i : w.free_order) oa_free(&oa, allocations[i]);
        return ok && oa.free_storage == elements;
    };
    bench_pair(state, 1, ours, peer);
    state.counters["ranges"] = k_ranges;
    gpu_staged_buffer_destroy(&staged);
    g->allocator.free(g->allocator.user, oa.nodes);
    g->allocator.free(g->allocator.user, oa.free_nodes);
}
BENCHMARK(BM_staged_alloc_free_1M_vs_offset_allocator)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

const u32 k_pages = 10000;

void BM_stream_mark_flush_10k_pages_vs_memcpy(benchmark::State& state) {
    BenchGpu* g = bench_gpu();
    if (!g->ok) return state.SkipWithError("no GPU device");
    // One-byte elements, so a page is 4 KiB; every other page of 20k is marked whole.
    const u32 count = 2 * k_pages * GPU_STREAM_PAGE;
    GpuStreamBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.stride = 1;
    d.count = count;
    d.allocator = &g->allocator;
    d.label = "bench stream";
    d.upload_repeats = 1;
    GpuStreamBuffer stream;
    gpu_stream_buffer_create(&stream, &d);
    u8* from = (u8*)malloc(count);
    u8* to = (u8*)malloc(count);
    for (u32 i = 0; i < count; i++) from[i] = (u8)(i * 7 + (i >> 12));
    memset(to, 0, count);
    for (u8* m : stream.mappings) memcpy(m, from, count);
    gpu_stream_buffer_flush(&stream);  // the initial content, once
    gpu_wait_idle();
    auto ours = [&] {
        gpu_begin_frame();
        for (u32 k = 0; k < k_pages; k++)
            gpu_stream_buffer_mark_dirty(&stream, (2 * k + 1) * GPU_STREAM_PAGE, GPU_STREAM_PAGE);
        gpu_stream_buffer_flush(&stream);
        gpu_end_frame();
        gpu_wait_idle();
        return 1;
    };
    auto peer = [&] {
        for (u32 k = 0; k < k_pages; k++) {
            u64 at = (u64)(2 * k + 1) * GPU_STREAM_PAGE;
            memcpy(to + at, from + at, GPU_STREAM_PAGE);
        }
        return to[GPU_STREAM_PAGE] == from[GPU_STREAM_PAGE];
    };
    // Each side's cache sees the other's bytes between runs: the data is equally cold.
    bench_pair(state, 1, ours, peer);
    // The GPU buffer holds what the copies hold: the first, a middle and the last marked page.
    GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 3 * GPU_STREAM_PAGE, 0, nullptr, 1, "bench check", 0};
    GpuBuffer rb = gpu_make_buffer(&rd);
    const u32 pages[3] = {1, k_pages + 1, 2 * k_pages - 1};
    gpu_begin_frame();
    for (u32 i = 0; i < 3; i++)
        gpu_copy_buffer(rb, i * GPU_STREAM_PAGE, stream.gpu, pages[i] * GPU_STREAM_PAGE, GPU_STREAM_PAGE);
    gpu_queue_buffer_read(rb);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> got(3 * GPU_STREAM_PAGE);
    u32 read = gpu_get_buffer_read(rb, 0, got.data(), (u32)got.size());
    for (u32 i = 0; i < 3 && read; i++)
        if (memcmp(&got[i * GPU_STREAM_PAGE], from + (u64)pages[i] * GPU_STREAM_PAGE, GPU_STREAM_PAGE)) read = 0;
    if (!read) state.SkipWithError("the GPU buffer does not hold the flushed pages");
    state.SetBytesProcessed((int64_t)state.iterations() * k_pages * GPU_STREAM_PAGE);
    gpu_destroy_buffer(rb);
    gpu_stream_buffer_destroy(&stream);
    free(from);
    free(to);
}
BENCHMARK(BM_stream_mark_flush_10k_pages_vs_memcpy)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
