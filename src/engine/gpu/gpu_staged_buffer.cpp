// Staged buffers: a CPU copy and a GPU buffer of elements, ranges handed out by an offset allocator
// or by appending, the list of changed ranges, and the flush that uploads only those.
#include "engine/gpu/gpu_staged_buffer.h"

#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "lib/offset_allocator.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// The largest buffer a reserve may reach; both buffers of a staged buffer stay within it.
static const u64 staged_max_bytes = 0xFFFF0000ull;
static const u32 staged_full_percent = 75;

static const char* staged_label(const GpuStagedBuffer* b) {
    return b->label ? b->label : "(unnamed)";
}

// The out-of-memory report: what was asked, what is in use and what is left, and the setting to
// raise. It is an assertion's report without the trap: the caller gets the empty range.
static void staged_report(const GpuStagedBuffer* b, const char* reason, u64 requested) {
    u64 stride = b->stride;
    u64 largest = b->ranges ? (oa_storage_report(b->ranges) >> 32) : (u64)(b->ceiling - b->used);
    GpuDevice* d = gpu_vk_device();
    char text[768];
    u64 n = fmt_buf(text, sizeof text,
                    "staged buffer '%' out of memory (%): requested %, in use %, largest free %, committed %, ceiling "
                    "%, live ranges %, GPU memory %",
                    FMT_ARGS(staged_label(b), reason, requested * stride, (u64)b->used * stride, largest * stride,
                             (u64)b->committed * stride, (u64)b->ceiling * stride, b->ranges ? b->live_ranges : 1u,
                             d ? d->adapter.memory_bytes : 0ull));
    if (b->raise_hint && n < sizeof text) fmt_buf(text + n, sizeof text - n, "; raise %", FMT_ARGS(b->raise_hint));
    assert_report(OS_LOG_ERROR, "assert triggered: %", FMT_ARGS(text), __FILE__, __LINE__);
}

void gpu_staged_buffer_create(GpuStagedBuffer* out, const GpuStagedBufferDesc* desc) {
    memset(out, 0, sizeof *out);
    u32 growable = desc->max_count > desc->count;
    out->ceiling = growable ? desc->max_count : desc->count;
    out->stride = desc->stride;
    out->gpu_write = desc->gpu_write;
    out->label = desc->label;
    out->raise_hint = desc->raise_hint;
    if (desc->allocator) {
        out->allocator = *desc->allocator;
        OffsetAllocator* oa = (OffsetAllocator*)out->allocator.alloc(out->allocator.user, sizeof *oa, 16, 1);
        u32 ranges = desc->max_ranges ? desc->max_ranges : GPU_STAGED_DEFAULT_RANGES;
        if (oa && oa_init(oa, out->ceiling, ranges, &out->allocator)) out->ranges = oa;
    }
    // Sizes in 64 bits: elements times stride may pass what a buffer can hold.
    u64 bytes = (u64)desc->count * desc->stride;
    u64 ceiling_bytes = (u64)out->ceiling * desc->stride;
    if (desc->stride && ceiling_bytes <= staged_max_bytes && gpu_has_device() && (out->ranges || !desc->allocator)) {
        u32 reserve = growable ? (u32)ceiling_bytes : 0;
        GpuBufferDesc cd = {desc->type, GPU_BUFFER_PERSISTENT, (u32)bytes, 0, nullptr, 0, desc->label, reserve};
        out->cpu_copy = gpu_vk_make_buffer(&cd, 1);
        GpuBufferDesc gd = cd;
        gd.usage = desc->gpu_write ? GPU_BUFFER_GPU_WRITE : GPU_BUFFER_STATIC;
        if (out->cpu_copy) out->gpu = gpu_vk_make_buffer(&gd, 0);
    }
    if (!out->cpu_copy || !out->gpu) {
        // Every allocation of this record comes back empty.
        if (out->cpu_copy) gpu_destroy_buffer(out->cpu_copy);
        out->cpu_copy = 0;
        staged_report(
            out,
            desc->allocator && !out->ranges ? "the range table could not grow" : "the gpu buffer could not be created",
            growable ? desc->count : out->ceiling);
        return;
    }
    // A growable buffer starts at whole 64 KiB steps and may hold more than asked.
    u64 held = gpu_buffer_size(out->gpu) / desc->stride;
    out->committed = growable ? (u32)(held < out->ceiling ? held : out->ceiling) : out->ceiling;
}

void gpu_staged_buffer_destroy(GpuStagedBuffer* b) {
    if (b->registered) gpu_memory_untrack_cpu_copy(&b->high_water);
    if (b->cpu_copy) gpu_destroy_buffer(b->cpu_copy);
    if (b->gpu) gpu_destroy_buffer(b->gpu);
    if (b->ranges) {
        Allocator* a = &b->allocator;
        a->free(a->user, b->ranges->nodes);
        a->free(a->user, b->ranges->free_nodes);
        a->free(a->user, b->ranges);
    }
    memset(b, 0, sizeof *b);
}

// Both buffers grown to hold `need` elements: doubling, at most the ceiling. 0 when the buffers
// are at the ceiling, there is no device, or either growth failed.
static u32 staged_grow(GpuStagedBuffer* b, u64 need) {
    if (b->committed == b->ceiling || !gpu_has_device()) return 0;
    u64 stride = b->stride;
    u64 bytes = need * stride;
    if (bytes < 2 * (u64)b->committed * stride) bytes = 2 * (u64)b->committed * stride;
    if (bytes > (u64)b->ceiling * stride) bytes = (u64)b->ceiling * stride;
    if (!gpu_buffer_grow(b->cpu_copy, (u32)bytes) || !gpu_buffer_grow(b->gpu, (u32)bytes)) return 0;
    u64 held = gpu_buffer_size(b->gpu) / stride;
    b->committed = (u32)(held < b->ceiling ? held : b->ceiling);
    return 1;
}

u32 gpu_staged_buffer_alloc(GpuStagedBuffer* b, u32 count, u32* token) {
    if (token) *token = GPU_STAGED_NONE;
    if (!b->gpu) {
        staged_report(b, "the gpu buffer could not be created", count);
        return GPU_STAGED_NONE;
    }
    if (!b->registered && b->label) {
        const char* label = gpu_vk_label(b->label, nullptr);
        if (label) {
            gpu_memory_track_cpu_copy(label, &b->high_water, b->stride);
            b->registered = 1;
        }
    }
    u64 allocation = QV_OA_INVALID;
    u32 offset = b->used;
    if (b->ranges) {
        OffsetAllocator* oa = b->ranges;
        // The allocator keeps its last node back for a split: out of nodes, the table doubles.
        if (oa->free_offset == 0 && !oa_grow_nodes(oa, 2 * oa->max_allocs - 4, &b->allocator)) {
            staged_report(b, "the range table could not grow", count);
            return GPU_STAGED_NONE;
        }
        allocation = oa_alloc(oa, count);
        if (allocation == QV_OA_INVALID) {
            staged_report(b, "no free range that large below the ceiling", count);
            return GPU_STAGED_NONE;
        }
        offset = oa_allocation_offset(allocation);
    } else if ((u64)b->used + count > b->ceiling) {
        staged_report(b, "the ceiling is reached", count);
        return GPU_STAGED_NONE;
    }
    if ((u64)offset + count > b->committed && !staged_grow(b, (u64)offset + count)) {
        if (allocation != QV_OA_INVALID) oa_free(b->ranges, allocation);
        staged_report(b, "the device refused to grow the buffer", count);
        return GPU_STAGED_NONE;
    }
    if (allocation != QV_OA_INVALID) b->live_ranges++;
    b->used += count;
    if (b->used > b->high_water) b->high_water = b->used;
    if (b->raise_hint && !b->warned && (u64)b->used * 100 >= (u64)b->ceiling * staged_full_percent) {
        u64 stride = b->stride;
        QV_LOG_WARN("gpu", "staged buffer '%' is % percent full: % of % in use (committed %); raise %", staged_label(b),
                    staged_full_percent, (u64)b->used * stride, (u64)b->ceiling * stride, (u64)b->committed * stride,
                    b->raise_hint);
        b->warned = 1;
    }
    if (token && allocation != QV_OA_INVALID) *token = oa_allocation_node(allocation);
    return offset;
}

GpuStagedRange* gpu_staged_buffer_alloc_copy(GpuStagedRange* out, GpuStagedBuffer* b, const void* data, u32 count) {
    u32 token = GPU_STAGED_NONE;
    u32 offset = gpu_staged_buffer_alloc(b, count, &token);
    if (offset == GPU_STAGED_NONE) {
        *out = {GPU_STAGED_NONE, 0, GPU_STAGED_NONE};
        return out;
    }
    if (data && count) {
        u64 at = (u64)offset * b->stride;
        memcpy((u8*)gpu_buffer_mapped_ptr(b->cpu_copy) + at, data, (u64)count * b->stride);
    }
    gpu_staged_buffer_mark_dirty(b, offset, count);
    *out = {offset, count, token};
    return out;
}

void gpu_staged_buffer_free(GpuStagedBuffer* b, u32 token) {
    QV_ASSERTF(b->ranges, "gpu_staged_buffer_free: no offset allocator, buffer is append-only", 0);
    OffsetAllocator* oa = b->ranges;
    // The empty range's token (and one the allocator never handed out) frees nothing.
    if (token >= oa->max_allocs || !oa->nodes[token].used) {
        assert_report(OS_LOG_ERROR, "assert triggered: gpu_staged_buffer_free: invalid alloc token", FMT_ARGS(0),
                      __FILE__, __LINE__);
        return;
    }
    u32 size = oa->nodes[token].data_size;
    oa_free(oa, (u64)token << 32 | oa->nodes[token].data_offset);
    b->live_ranges--;
    b->used = b->used > size ? b->used - size : 0;
}

u32 gpu_staged_buffer_ensure_count(GpuStagedBuffer* b, u32 count) {
    if (b->committed >= count) return 1;
    if (!b->gpu || !staged_grow(b, count)) return 0;
    // Past the ceiling the buffers stop there, which is not what was asked.
    return b->committed >= count;
}

void gpu_staged_buffer_mark_dirty(GpuStagedBuffer* b, u32 first, u32 count) {
    if (!count) return;
    // Only what the buffers hold is uploaded: a mark past it (the empty range's among them) is cut.
    if (first >= b->committed) {
        if (first != GPU_STAGED_NONE)
            QV_LOG_ERROR("gpu", "gpu_staged_buffer_mark_dirty: '%' element % lies past the % the buffer holds",
                         staged_label(b), first, b->committed);
        return;
    }
    u32 end = (u64)first + count > b->committed ? b->committed : first + count;
    u64 slack = b->stride > GPU_STAGED_MERGE_BYTES ? 0 : GPU_STAGED_MERGE_BYTES / b->stride;
    GpuStagedDirty* r = b->dirty;
    u32 n = b->dirty_count;
    u32 i = n && r[n - 1].begin <= first ? n - 1 : 0;
    while (i < n && r[i].end + slack < first) i++;
    u32 j = i;
    while (j < n && r[j].begin <= end + slack) j++;
    if (j > i) {
        r[i].begin = r[i].begin < first ? r[i].begin : first;
        r[i].end = r[j - 1].end > end ? r[j - 1].end : end;
        memmove(&r[i + 1], &r[j], (n - j) * sizeof *r);
        b->dirty_count = n - (j - i - 1);
        return;
    }
    memmove(&r[i + 1], &r[i], (n - i) * sizeof *r);
    r[i] = {first, end};
    if (++n <= GPU_STAGED_DIRTY_MAX) {
        b->dirty_count = n;
        return;
    }
    // One range too many: the two closest neighbours merge (the lowest pair on a tie).
    u32 k = 0;
    for (u32 m = 1; m + 1 < n; m++)
        if (r[m + 1].begin - r[m].end < r[k + 1].begin - r[k].end) k = m;
    r[k].end = r[k + 1].end;
    memmove(&r[k + 1], &r[k + 2], (n - k - 2) * sizeof *r);
    b->dirty_count = n - 1;
}

void gpu_staged_buffer_flush(GpuStagedBuffer* b) {
    u32 n = b->dirty_count;
    b->dirty_count = 0;
    if (!n || !gpu_has_device() || !b->cpu_copy) return;
    const u8* cpu = (const u8*)gpu_buffer_mapped_ptr(b->cpu_copy);
    for (u32 i = 0; i < n; i++) {
        u64 at = (u64)b->dirty[i].begin * b->stride;
        u64 bytes = (u64)(b->dirty[i].end - b->dirty[i].begin) * b->stride;
        u32 r = gpu_vk_write_device(b->gpu, at, cpu + at, (u32)bytes);
        if (r == GPU_VK_WRITE_NO_STAGING || r == GPU_VK_WRITE_NO_LIST)
            QV_LOG_ERROR("gpu", "gpu_staged_buffer_flush: upload of % bytes failed", bytes);
    }
}

void* gpu_staged_buffer_ptr(GpuStagedBuffer* b) {
    return b->cpu_copy ? gpu_buffer_mapped_ptr(b->cpu_copy) : nullptr;
}

GpuBuffer gpu_staged_buffer_handle(GpuStagedBuffer* b) {
    return b->gpu;
}
