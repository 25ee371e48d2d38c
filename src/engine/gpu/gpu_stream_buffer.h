// gpu_stream_buffer.h: element arrays the CPU rewrites every frame: one host-visible upload copy
// per frame slot and a GPU buffer. Changes are tracked per page of 4096 elements, and each marked
// page is copied from the current frame slot's copy on the next few flushes.
// Callers: the renderer (transforms, instances, animation data) and tests. The caller owns the
// record, and it must not move once it was flushed (the memory tracker keeps a pointer to its
// high-water mark).
// Threads: gpu_stream_buffer_write and gpu_stream_buffer_mark_dirty may run on several threads at
// once for ranges inside the current count; creation, growth, flushing and destruction run on the
// thread that records the frame with no marking in progress.
// Errors: creation reports an upload copy it cannot make ("assert triggered: gpu_stream_buffer_create
// '<label>': <bytes> of upload memory refused"); growth past the reserve is refused with an ERROR.
// Never: marks or uploads past the count; reallocates its page tables (they are sized for the
// reserve at creation and given back to the caller's allocator at destruction).
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "lib/memory.h"

#define GPU_STREAM_PAGE 4096u  // elements per page
#define GPU_STREAM_COPIES 3u   // one upload copy per frame slot
#define GPU_STREAM_DEFAULT_REPEATS 3u

struct GpuStreamBufferDesc {
    u32 type;              // GpuBufferType of the upload copies
    u32 stride;            // bytes per element
    u32 count;             // elements to start with
    u32 max_count;         // reserve in elements; above `count` the GPU buffer grows up to it
    Allocator* allocator;  // for the page tables
    const char* label;
    u8 upload_repeats;  // flushes that upload a marked page; 0 means 3
};

struct GpuStreamBuffer {
    GpuBuffer copies[GPU_STREAM_COPIES];  // GPU_BUFFER_PERSISTENT, one per frame slot
    u8* mappings[GPU_STREAM_COPIES];
    GpuBuffer gpu;      // GPU_BUFFER_GPU_WRITE, the one shaders bind
    u8* page_counters;  // per page of the reserve: flushes that still upload it
    u32* page_begin;    // per page: the marked elements, all ones when clean
    u32* page_end;      // per page: one past the marked elements, 0 when clean
    u32 stride;
    u32 count;    // elements the buffers hold now
    u32 reserve;  // elements: the larger of count and max_count
    u32 pages;    // count in pages, rounded up
    u32 high_water;
    u8 upload_repeats;
    const char* label;
    u32 registered;  // the high-water mark is in the memory tracker's CPU-copy list
    Allocator allocator;
};

void gpu_stream_buffer_create(GpuStreamBuffer* out, const GpuStreamBufferDesc* desc);
void gpu_stream_buffer_destroy(GpuStreamBuffer* b);
// 1 when the buffers hold at least `count` elements: the GPU buffer grows (doubling, at most the
// reserve) and the upload copies are replaced by larger ones holding the old contents.
u32 gpu_stream_buffer_ensure_count(GpuStreamBuffer* b, u32 count);
// Writes `count` elements into all three copies (growing first when needed) and marks them.
void gpu_stream_buffer_write(GpuStreamBuffer* b, u32 first, const void* data, u32 count);
// Marks elements written through gpu_stream_buffer_ptr; cut to the count.
void gpu_stream_buffer_mark_dirty(GpuStreamBuffer* b, u32 first, u32 count);
// The current frame slot's copy.
void* gpu_stream_buffer_ptr(GpuStreamBuffer* b);
// Copies each run of marked pages from the current frame slot's copy into the GPU buffer: on the
// frame's list inside a frame (split around an open pass), else on the upload context.
void gpu_stream_buffer_flush(GpuStreamBuffer* b);
GpuBuffer gpu_stream_buffer_handle(GpuStreamBuffer* b);
