// splat_sort.cpp: the splat sort's buffers, pipelines and passes.
#include "engine/rendering/splat_sort.h"

#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "os/os_assert.h"

// Sorts keys with their payload on the GPU, one 8-bit digit per pass from the lowest up. Each pass
// counts digits per block, turns the counts into offsets in two scans, and scatters both arrays
// into the other buffer of their pair. The caller fills the keys and payload buffers at index 0,
// starts a run with a count known to the CPU or held in a GPU buffer, and then reads
// splat_sort_result_payload, because the final index depends on the number of passes. Both kinds
// of run share the info record, which has to be filled before the passes.
GpuComputePipelineDesc* gpu_shader_splat_sort_histogram(void);
GpuComputePipelineDesc* gpu_shader_splat_sort_scan_rows(void);
GpuComputePipelineDesc* gpu_shader_splat_sort_scan(void);
GpuComputePipelineDesc* gpu_shader_splat_sort_scatter(void);
GpuComputePipelineDesc* gpu_shader_splat_sort_setup(void);

// Rounds up to whole bytes: 17 bits take 3 passes. A width of 0 or above 32 is treated as 32 bits
// and takes 4.
u32 splat_sort_pass_count(u32 key_bits) {
    u32 b = key_bits >= 1 && key_bits <= 32 ? key_bits : 32;
    return (b + 7) / 8;
}

u32 splat_sort_block_count(u32 capacity) {
    return (capacity + SPLAT_SORT_BLOCK_KEYS - 1) / SPLAT_SORT_BLOCK_KEYS;
}

static GpuBuffer splat_sort_buffer(u32 size, u32 readback, const char* label) {
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, size, 4, nullptr, readback, label, 0};
    return gpu_make_buffer(&d);
}

// Clears the struct without destroying anything, so a live sorter must be shut down first or its
// handles are lost.
void splat_sort_init(SplatSort* s, const SplatSortInitDesc* desc) {
    QV_ASSERTF(desc && desc->capacity > 0, "splat_sort_init: capacity must be > 0");
    memset(s, 0, sizeof *s);
    s->capacity = desc->capacity;
    s->blocks = splat_sort_block_count(desc->capacity);
    // Two of each, because a pass reads one buffer while it writes the other.
    for (u32 i = 0; i < 2; i++) {
        s->keys[i] = splat_sort_buffer(s->capacity * 4, desc->buffer_flags, "splat sort keys");
        s->payload[i] = splat_sort_buffer(s->capacity * 4, desc->buffer_flags, "splat sort payload");
    }
    // 1024 bytes are 256 digit values of 4 bytes, here once per block and below once for the whole
    // sort.
    s->block_sums = splat_sort_buffer(s->blocks * 1024, desc->buffer_flags, "splat sort block sums");
    s->row_totals = splat_sort_buffer(1024, desc->buffer_flags, "splat sort row totals");
    s->info = splat_sort_buffer(sizeof(SplatSortInfo), desc->buffer_flags, "splat sort info");
    s->histogram = gpu_make_compute_pipeline(gpu_shader_splat_sort_histogram());
    s->scan_rows = gpu_make_compute_pipeline(gpu_shader_splat_sort_scan_rows());
    s->scan = gpu_make_compute_pipeline(gpu_shader_splat_sort_scan());
    s->scatter = gpu_make_compute_pipeline(gpu_shader_splat_sort_scatter());
    s->setup = gpu_make_compute_pipeline(gpu_shader_splat_sort_setup());
}

// Empty handles are skipped and the struct is cleared at the end, so a second call finds nothing
// to destroy.
void splat_sort_shutdown(SplatSort* s) {
    for (GpuBuffer b : {s->keys[0], s->keys[1], s->payload[0], s->payload[1], s->block_sums, s->row_totals, s->info})
        if (b) gpu_destroy_buffer(b);
    for (GpuComputePipeline p : {s->histogram, s->scan_rows, s->scan, s->scatter, s->setup})
        if (p) gpu_destroy_compute_pipeline(p);
    memset(s, 0, sizeof *s);
}

GpuBuffer splat_sort_keys_buffer(const SplatSort* s) {
    return s->keys[0];
}

GpuBuffer splat_sort_payload_buffer(const SplatSort* s) {
    return s->payload[0];
}

// An odd number of passes ends in buffer 1, an even one in buffer 0: a 24-bit key takes 3 passes
// and gives 1. The answer holds for the latest run.
GpuBuffer splat_sort_result_payload(const SplatSort* s) {
    return s->payload[s->result];
}

// A buffer's position in its list is its slot, so the order must match what the shader declares. A
// null block leaves the uniforms unset.
void splat_compute_bind(GpuComputePipeline p, std::initializer_list<GpuBuffer> reads,
                        std::initializer_list<GpuBuffer> writes, const void* block, u32 block_size) {
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings b = {};
    for (GpuBuffer r : reads) b.srv_buffers[b.srv_buffer_count++] = gpu_handle32(r);
    for (GpuBuffer w : writes) b.uav_buffers[b.uav_buffer_count++] = gpu_handle32(w);
    gpu_apply_compute_bindings(&b);
    if (block) gpu_apply_compute_uniforms(0, block, block_size);
}

static void splat_sort_bind(GpuComputePipeline p, std::initializer_list<GpuBuffer> reads,
                            std::initializer_list<GpuBuffer> writes, const u32 block[4]) {
    splat_compute_bind(p, reads, writes, block, 16);
}

// The passes after the info record holds the count: per block with `direct_blocks` groups, or
// from the info record's arguments when it is 0.
static void splat_sort_passes(SplatSort* s, u32 key_bits, u32 direct_blocks) {
    // The dispatch arguments start 16 bytes into the info record, after the count, the block count
    // and two unused words.
    auto per_block = [&]() {
        if (direct_blocks)
            gpu_dispatch(direct_blocks, 1, 1);
        else
            gpu_dispatch_indirect(s->info, 16);
    };
    u32 passes = splat_sort_pass_count(key_bits), src = 0;
    u32 bits = key_bits >= 1 && key_bits <= 32 ? key_bits : 32;
    // Going from the lowest digit up sorts the whole key only if the scatter keeps the order of
    // keys whose digits are equal.
    for (u32 p = 0; p < passes; p++) {
        // The last pass of a key that is not a whole number of bytes counts only the key's bits.
        u32 left = bits - 8 * p;
        // A 20-bit key gives its third pass shift 16 and 4 bits left, so the mask is 0xF. The pass
        // count is rounded up, so left is at least 1 here.
        const u32 shift[4] = {8 * p, left >= 8 ? 0xFFu : (1u << left) - 1u, 0, 0};
        gpu_buffer_barrier(s->block_sums, GPU_USE_STORAGE_WRITE);
        splat_sort_bind(s->histogram, {s->keys[src], s->info}, {s->block_sums}, shift);
        per_block();
        // scan_rows gets the block sums as a writable buffer right after the histogram wrote them,
        // so the two dispatches must be kept apart.
        gpu_buffer_barrier(s->block_sums, GPU_USE_SHADER_READ);
        gpu_buffer_barrier(s->block_sums, GPU_USE_STORAGE_WRITE);
        gpu_buffer_barrier(s->row_totals, GPU_USE_STORAGE_WRITE);
        splat_sort_bind(s->scan_rows, {s->info}, {s->block_sums, s->row_totals}, nullptr);
        // The group count follows the 256 digit values and not the number of blocks, so it needs
        // no indirect arguments.
        gpu_dispatch(256, 1, 1);
        gpu_buffer_barrier(s->row_totals, GPU_USE_SHADER_READ);
        const u32 digits[4] = {256, 0, 0, 0};
        gpu_buffer_barrier(s->row_totals, GPU_USE_STORAGE_WRITE);
        splat_sort_bind(s->scan, {}, {s->row_totals}, digits);
        gpu_dispatch(1, 1, 1);
        gpu_buffer_barrier(s->row_totals, GPU_USE_SHADER_READ);
        gpu_buffer_barrier(s->block_sums, GPU_USE_SHADER_READ);
        for (GpuBuffer b : {s->keys[1 - src], s->payload[1 - src]}) gpu_buffer_barrier(b, GPU_USE_STORAGE_WRITE);
        // The scatter must use the same shift and mask as the histogram, or its offsets would
        // belong to other digits.
        splat_sort_bind(s->scatter, {s->keys[src], s->payload[src], s->block_sums, s->row_totals, s->info},
                        {s->keys[1 - src], s->payload[1 - src]}, shift);
        per_block();
        // Makes the fresh pair readable, for the next pass as its source or for the caller as the
        // result.
        for (GpuBuffer b : {s->keys[1 - src], s->payload[1 - src]}) gpu_buffer_barrier(b, GPU_USE_SHADER_READ);
        src = 1 - src;
    }
    s->result = src;
}

void splat_sort_run(SplatSort* s, u32 count, u32 key_bits) {
    QV_ASSERTF(count <= s->capacity, "splat_sort_run: count % exceeds capacity %", count, s->capacity);
    // Set before the early return, so an empty sort reports buffer 0 and not the index of an
    // earlier run.
    s->result = 0;
    if (!count) return;
    u32 blocks = splat_sort_block_count(count);
    // Blocks come from the count and not the capacity, so a short sort dispatches fewer groups.
    // The count is above 0 here, so blocks is at least 1; 0 would select the indirect path.
    const SplatSortInfo info = {count, blocks, {0, 0}, {blocks, 1, 1}, 0};
    gpu_update_buffer(s->info, &info, sizeof info);
    gpu_buffer_barrier(s->info, GPU_USE_SHADER_READ);
    for (GpuBuffer b : {s->keys[0], s->payload[0]}) gpu_buffer_barrier(b, GPU_USE_SHADER_READ);
    splat_sort_passes(s, key_bits, blocks);
}

// For a count that only the GPU knows, stored at `offset` in count_buffer. The setup shader fills
// the info record from it, with max_count passed along as the limit.
void splat_sort_run_indirect(SplatSort* s, GpuBuffer count_buffer, u32 offset, u32 max_count, u32 key_bits) {
    QV_ASSERTF(max_count <= s->capacity, "splat_sort_run_indirect: max_count % exceeds capacity %", max_count,
               s->capacity);
    s->result = 0;
    if (!max_count) return;
    gpu_buffer_barrier(count_buffer, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(s->info, GPU_USE_STORAGE_WRITE);
    const u32 setup[4] = {offset, max_count, 0, 0};
    splat_sort_bind(s->setup, {count_buffer}, {s->info}, setup);
    gpu_dispatch(1, 1, 1);
    gpu_buffer_barrier(s->info, GPU_USE_SHADER_READ);
    // The record is both shader input and the source of dispatch arguments, hence a barrier for
    // each use.
    gpu_buffer_barrier(s->info, GPU_USE_INDIRECT_ARGUMENTS);
    for (GpuBuffer b : {s->keys[0], s->payload[0]}) gpu_buffer_barrier(b, GPU_USE_SHADER_READ);
    splat_sort_passes(s, key_bits, 0);
}
