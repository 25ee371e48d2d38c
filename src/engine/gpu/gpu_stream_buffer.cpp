// Stream buffers: three upload copies and a GPU buffer, marks per page of elements, and the flush
// that copies runs of marked pages from the current frame slot's copy.
#include "engine/gpu/gpu_stream_buffer.h"

#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// A write lands in the mapped memory of the copies first, and marking then records which elements
// of which pages changed; no GPU copy is recorded until the flush. The flush turns marks into copy
// regions and counts each marked page down, so a page can be uploaded by several flushes in a row,
// each reading the copy of the slot that is current then. The page tables are the state that
// marking and flushing share. They are sized once for the reserve, so growth can replace the
// copies while earlier marks stay valid.
static_assert(GPU_STREAM_COPIES == GPU_FRAME_SLOTS, "one upload copy per frame slot");

// Stays below 2^32, so a byte size checked against it can be narrowed to u32 without losing bits.
static const u64 stream_max_bytes = 0xFFFF0000ull;

static const char* stream_label(const GpuStreamBuffer* b, const char* fallback) {
    return b->label ? b->label : fallback;
}

// Rounds up: 4096 elements give 1 page, 4097 give 2 and 0 give none.
static u32 stream_pages(u64 elements) {
    return (u32)((elements + GPU_STREAM_PAGE - 1) / GPU_STREAM_PAGE);
}

// An upload copy of `count` elements; 0 when the device refused it.
static GpuBuffer stream_copy(const GpuStreamBuffer* b, u32 type, u32 count) {
    GpuBufferDesc d = {type, GPU_BUFFER_PERSISTENT, (u32)((u64)count * b->stride), b->stride, nullptr, 0, b->label, 0};
    return gpu_has_device() ? gpu_vk_make_buffer(&d, 0) : 0;
}

void gpu_stream_buffer_create(GpuStreamBuffer* out, const GpuStreamBufferDesc* desc) {
    // Zeroed first, so that gpu_stream_buffer_destroy can run on a partly filled record and a
    // refused one has no GPU buffer for the flush to use.
    memset(out, 0, sizeof *out);
    u32 reserve = desc->max_count > desc->count ? desc->max_count : desc->count;
    if (!desc->stride || (u64)reserve * desc->stride > stream_max_bytes || !desc->allocator) {
        QV_LOG_ERROR("gpu", "gpu_stream_buffer_create '%': % elements of % bytes cannot be made%",
                     desc->label ? desc->label : "?", reserve, desc->stride,
                     desc->allocator ? "" : " (no allocator for the page tables)");
        return;
    }
    u32 reserve_pages = stream_pages(reserve);
    // Copied by value, because destroy frees the tables through it after the descriptor may be
    // gone. The label is kept as a pointer, so its string must outlive the buffer.
    out->allocator = *desc->allocator;
    Allocator* a = &out->allocator;
    out->page_counters = (u8*)a->alloc(a->user, reserve_pages, 16, 1);
    out->page_begin = (u32*)a->alloc(a->user, 4ull * reserve_pages, 16, 1);
    out->page_end = (u32*)a->alloc(a->user, 4ull * reserve_pages, 16, 1);
    out->stride = desc->stride;
    out->count = desc->count;
    out->reserve = reserve;
    out->pages = stream_pages(desc->count);
    out->upload_repeats = desc->upload_repeats ? desc->upload_repeats : (u8)GPU_STREAM_DEFAULT_REPEATS;
    out->label = desc->label;
    if (!out->page_counters || !out->page_begin || !out->page_end) {
        QV_LOG_ERROR("gpu", "gpu_stream_buffer_create '%': page tables for % pages refused", stream_label(out, "?"),
                     reserve_pages);
        gpu_stream_buffer_destroy(out);
        return;
    }
    // The first flush uploads the whole initial content once; pages past the count are clean.
    for (u32 p = 0; p < reserve_pages; p++) {
        u32 begin = p * GPU_STREAM_PAGE;
        u32 live = p < out->pages;
        out->page_counters[p] = live ? 1 : 0;
        out->page_begin[p] = live ? begin : ~0u;
        // With a count of 5000, page 0 is marked 0 to 4096; page 1 begins at 4096 with 904
        // elements left, so its end is 5000.
        out->page_end[p] = live ? (desc->count - begin < GPU_STREAM_PAGE ? desc->count : begin + GPU_STREAM_PAGE) : 0;
    }
    for (u32 s = 0; s < GPU_STREAM_COPIES; s++) {
        out->copies[s] = stream_copy(out, desc->type, desc->count);
        if (!out->copies[s]) {
            assert_report(OS_LOG_ERROR, "assert triggered: gpu_stream_buffer_create '%': % of upload memory refused",
                          FMT_ARGS(stream_label(out, "?"), (u64)desc->count * desc->stride), __FILE__, __LINE__);
            continue;
        }
        out->mappings[s] = (u8*)gpu_buffer_mapped_ptr(out->copies[s]);
    }
    // Both sizes fit: the reserve's bytes were checked above.
    u32 bytes = (u32)((u64)desc->count * desc->stride), reserve_bytes = (u32)((u64)reserve * desc->stride);
    GpuBufferDesc gd = {desc->type, GPU_BUFFER_GPU_WRITE, bytes, desc->stride, nullptr, 0, desc->label, 0};
    // The upload copies hold just the count. The GPU buffer is told of the reserve, so that
    // ensure_count can grow it under the same handle.
    if (desc->max_count > desc->count) gd.reserve_size = reserve_bytes;
    out->gpu = gpu_has_device() ? gpu_vk_make_buffer(&gd, 0) : 0;
}

void gpu_stream_buffer_destroy(GpuStreamBuffer* b) {
    // The tracker holds the address of high_water, so it has to let go before the memset below
    // clears the record.
    if (b->registered) gpu_memory_untrack_cpu_copy(&b->high_water);
    for (GpuBuffer c : b->copies)
        if (c) gpu_destroy_buffer(c);
    if (b->gpu) gpu_destroy_buffer(b->gpu);
    Allocator* a = &b->allocator;
    if (b->page_counters) a->free(a->user, b->page_counters);
    if (b->page_begin) a->free(a->user, b->page_begin);
    if (b->page_end) a->free(a->user, b->page_end);
    memset(b, 0, sizeof *b);
}

u32 gpu_stream_buffer_ensure_count(GpuStreamBuffer* b, u32 count) {
    if (b->count >= count) return 1;
    if (count > b->reserve) {
        QV_LOG_ERROR("gpu", "gpu_stream_buffer_ensure_count: '%' needs % elements, reserve is %",
                     stream_label(b, "unlabeled"), count, b->reserve);
        return 0;
    }
    if (!gpu_has_device() || !b->gpu) return 0;
    // With a count of 1000 and a reserve of 3000, a need of 1001 grows to 2000; a later need of
    // 2001 doubles to 4000 and is cut to 3000.
    u64 want = 2ull * b->count > count ? 2ull * b->count : count;
    if (want > b->reserve) want = b->reserve;
    if (!gpu_buffer_grow(b->gpu, (u32)(want * b->stride))) return 0;
    u64 held = gpu_buffer_size(b->gpu) / b->stride;
    u32 n = (u32)(held < b->reserve ? held : b->reserve);
    // All three replacements are made before any old copy goes: a refusal leaves the copies (and
    // the count) as they were, with the GPU buffer already larger.
    GpuBuffer next[GPU_STREAM_COPIES] = {};
    for (u32 s = 0; s < GPU_STREAM_COPIES; s++) {
        next[s] = stream_copy(b, GPU_BUFFER_STORAGE, n);
        if (next[s]) continue;
        QV_LOG_ERROR("gpu", "gpu_stream_buffer_ensure_count: '%': % of upload memory refused",
                     stream_label(b, "unlabeled"), (u64)n * b->stride);
        for (u32 k = 0; k < s; k++) gpu_destroy_buffer(next[k]);
        return 0;
    }
    for (u32 s = 0; s < GPU_STREAM_COPIES; s++) {
        u8* to = (u8*)gpu_buffer_mapped_ptr(next[s]);
        // Each copy is carried over from its own predecessor, because the slots can differ when a
        // caller wrote through gpu_stream_buffer_ptr.
        if (b->mappings[s]) memcpy(to, b->mappings[s], (u64)b->count * b->stride);
        if (b->copies[s]) gpu_destroy_buffer(b->copies[s]);
        b->copies[s] = next[s];
        b->mappings[s] = to;
    }
    b->pages = stream_pages(n);
    b->count = n;
    return 1;
}

void gpu_stream_buffer_write(GpuStreamBuffer* b, u32 first, const void* data, u32 count) {
    // The sum is tested in 64 bits, since in u32 it could wrap and pass the growth check as a
    // small number. Growth comes before the copying because it replaces the mappings.
    if (!count || (u64)first + count > 0xFFFFFFFFull || !gpu_stream_buffer_ensure_count(b, first + count)) return;
    u64 at = (u64)first * b->stride, bytes = (u64)count * b->stride;
    for (u8* m : b->mappings)
        if (m) memcpy(m + at, data, bytes);
    gpu_stream_buffer_mark_dirty(b, first, count);
}

// Widens with compare-and-swap, so that writers on other threads never narrow a mark.
static void stream_atomic_min(u32* at, u32 value) {
    // A failed exchange reloads seen, so the loop tests the newer value and stops once that is no
    // larger than value.
    u32 seen = __atomic_load_n(at, __ATOMIC_RELAXED);
    while (value < seen && !__atomic_compare_exchange_n(at, &seen, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

static void stream_atomic_max(u32* at, u32 value) {
    u32 seen = __atomic_load_n(at, __ATOMIC_RELAXED);
    while (value > seen && !__atomic_compare_exchange_n(at, &seen, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

void gpu_stream_buffer_mark_dirty(GpuStreamBuffer* b, u32 first, u32 count) {
    if (!count || first >= b->count) return;
    // Cut to the count: the page tables end at the reserve, and the copies at the count.
    u32 end = (u64)first + count > b->count ? b->count : first + count;
    // Marking 200 elements from 4000 gives an end of 4200: page 0 is widened to cover 4000 to 4096
    // and page 1 to cover 4096 to 4200.
    for (u32 p = first / GPU_STREAM_PAGE; p <= (end - 1) / GPU_STREAM_PAGE; p++) {
        u32 page_first = p * GPU_STREAM_PAGE;
        u32 page_last = end - page_first < GPU_STREAM_PAGE ? end : page_first + GPU_STREAM_PAGE;
        stream_atomic_min(&b->page_begin[p], first > page_first ? first : page_first);
        stream_atomic_max(&b->page_end[p], page_last);
        // Set, not added to: marking a page again restarts its countdown, and its range keeps
        // widening until the flush that reaches zero clears it.
        __atomic_store_n(&b->page_counters[p], b->upload_repeats, __ATOMIC_RELAXED);
    }
    stream_atomic_max(&b->high_water, end);
}

void* gpu_stream_buffer_ptr(GpuStreamBuffer* b) {
    GpuDevice* d = gpu_vk_device();
    // Writes through this pointer reach one slot's copy. A mark with several repeats is also
    // flushed from the other slots' copies as the slot advances, so the caller has to put the data
    // there too.
    return d ? b->mappings[d->slot] : nullptr;
}

void gpu_stream_buffer_flush(GpuStreamBuffer* b) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !b->gpu || !b->copies[d->slot]) return;
    if (!b->registered && b->label) {
        const char* label = gpu_vk_label(b->label, nullptr);
        if (label) {
            gpu_memory_track_cpu_copy(label, &b->high_water, b->stride);
            b->registered = 1;
        }
    }
    VkCommandBuffer frame = gpu_vk_frame_cmd();
    VkCommandBuffer cmd = frame ? frame : gpu_vk_upload_context_list();
    if (!cmd) {
        QV_LOG_ERROR("gpu", "gpu_stream_buffer_flush: '%': no command buffer", stream_label(b, "unlabeled"));
        return;
    }
    // Each run of marked pages is one region of one copy command.
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    // Runs are separated by at least one clean page, so 5 pages hold at most 3 runs, which is 5 /
    // 2 + 1.
    VkBufferCopy* regions = arena_push_array(scope.arena, VkBufferCopy, b->pages / 2 + 1);
    u32 region_count = 0;
    u64 stride = b->stride;
    u32 run_begin = ~0u, run_end = 0, open = 0;
    // One step past the last page closes the last run.
    for (u32 p = 0; p <= b->pages; p++) {
        if (p < b->pages && b->page_counters[p]) {
            // A run is one span from its first page's begin to its last page's end. With page 0
            // marked 10 to 20 and page 1 marked 5000 to 5001, elements 10 to 5001 are copied, the
            // unmarked ones between included.
            if (!open) run_begin = b->page_begin[p];
            open = 1;
            run_end = b->page_end[p];
            // The range is reset only at zero, after run_end has taken it; until then the next
            // flush needs the same range again.
            if (--b->page_counters[p] == 0) {
                b->page_begin[p] = ~0u;
                b->page_end[p] = 0;
            }
            continue;
        }
        if (!open) continue;
        open = 0;
        u32 end = run_end < b->count ? run_end : b->count;
        if (run_begin < end)
            regions[region_count++] = {run_begin * stride, run_begin * stride, (end - run_begin) * stride};
    }
    if (region_count)
        gpu_vk_copy_buffer(cmd, gpu_vk_buffer(b->gpu), gpu_vk_buffer(b->copies[d->slot]), regions, region_count);
    temp_scope_end(scope);
    // Outside a frame the copy went to the upload context, which is submitted here rather than
    // with a frame.
    if (!frame) gpu_vk_submit_upload_context(nullptr, 0);
}

GpuBuffer gpu_stream_buffer_handle(GpuStreamBuffer* b) {
    return b->gpu;
}
