// gpu_staged_buffer.h: element arrays that live on the GPU and are written from the CPU through a
// CPU copy. A staged buffer hands out element ranges (from an offset allocator, or append-only),
// remembers which ranges changed and uploads only those at a flush; both of its buffers double
// inside a ceiling fixed at creation.
// Callers: the renderer's pools (geometry, materials, instances, lights, particles, animation
// data) and tests. The caller owns the record, and it must not move once an allocation was made
// (the memory tracker keeps a pointer to its high-water mark).
// Threads: one thread at a time, the one that records the frame; no lock.
// Errors: allocation has no failure result. A request that cannot be met logs the out-of-memory
// report ("assert triggered: staged buffer '<label>' out of memory (<reason>): ...", naming the
// setting to raise) and returns the empty range: offset GPU_STAGED_NONE, count 0, token
// GPU_STAGED_NONE, which marking and freeing refuse. A range is never handed out past the ceiling.
// Never: uploads an unchanged range; writes past the CPU copy. Destruction gives the offset
// allocator's record and tables back to the caller's allocator.
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "lib/memory.h"

struct OffsetAllocator;

#define GPU_STAGED_NONE 0xFFFFFFFFu   // the empty range's offset and an append-only range's token
#define GPU_STAGED_DIRTY_MAX 16u      // changed ranges kept; neighbours merge beyond it
#define GPU_STAGED_MERGE_BYTES 1024u  // ranges closer than this many bytes merge
#define GPU_STAGED_DEFAULT_RANGES 131072u

struct GpuStagedBufferDesc {
    u32 type;        // GpuBufferType of both buffers
    u32 stride;      // bytes per element
    u32 count;       // elements to start with
    u32 max_count;   // ceiling in elements; above `count` the buffers grow up to it
    u32 max_ranges;  // live ranges the offset allocator starts with; 0 means 131072 (it grows)
    u32 gpu_write;   // the GPU buffer is GPU_BUFFER_GPU_WRITE instead of GPU_BUFFER_STATIC
    const char* label;
    Allocator* allocator;    // ranges come from an offset allocator kept through it; null: append-only
    const char* raise_hint;  // the setting that sizes this buffer, quoted by the messages; may be null
};

struct GpuStagedDirty {
    u32 begin, end;  // elements, end exclusive
};

struct GpuStagedBuffer {
    GpuBuffer cpu_copy;  // GPU_BUFFER_PERSISTENT in host-cached memory
    GpuBuffer gpu;       // GPU_BUFFER_GPU_WRITE or GPU_BUFFER_STATIC, the one shaders bind
    u32 used;            // elements in use (the append position when append-only)
    u32 high_water;
    u32 ceiling;    // elements
    u32 committed;  // elements the buffers hold now, at most the ceiling
    u32 stride;
    GpuStagedDirty dirty[GPU_STAGED_DIRTY_MAX + 1];  // sorted, disjoint; one spare while inserting
    u32 dirty_count;
    u32 gpu_write;
    OffsetAllocator* ranges;  // null when append-only
    Allocator allocator;      // what the offset allocator keeps its tables through
    u32 live_ranges;
    u32 warned;  // the fullness warning was given
    const char* label;
    const char* raise_hint;
    u32 registered;  // the high-water mark is in the memory tracker's CPU-copy list
};

struct GpuStagedRange {
    u32 offset;  // first element; GPU_STAGED_NONE for the empty range
    u32 count;
    u32 token;  // the offset allocator's node; GPU_STAGED_NONE when append-only or empty
};

// Fills `out`; when either buffer cannot be made, logs the out-of-memory report and leaves a
// record whose allocations all come back empty.
void gpu_staged_buffer_create(GpuStagedBuffer* out, const GpuStagedBufferDesc* desc);
void gpu_staged_buffer_destroy(GpuStagedBuffer* b);
// First element of a new range of `count` elements, growing the buffers when it lies past what
// they hold; `token` (may be null) receives what frees it. GPU_STAGED_NONE after the report.
u32 gpu_staged_buffer_alloc(GpuStagedBuffer* b, u32 count, u32* token);
// Allocates, copies `count` elements of `data` (may be null) into the CPU copy and marks them.
GpuStagedRange* gpu_staged_buffer_alloc_copy(GpuStagedRange* out, GpuStagedBuffer* b, const void* data, u32 count);
// Gives a range back to the offset allocator. Append-only buffers assert; the empty range's
// token is refused with an ERROR.
void gpu_staged_buffer_free(GpuStagedBuffer* b, u32 token);
// 1 when the buffers hold at least `count` elements (grown when needed); 0 past the ceiling.
u32 gpu_staged_buffer_ensure_count(GpuStagedBuffer* b, u32 count);
// Records that elements [first, first + count) changed; clamped to what the buffers hold.
void gpu_staged_buffer_mark_dirty(GpuStagedBuffer* b, u32 first, u32 count);
// Copies every changed range into the GPU buffer (on the frame's list inside a frame, split
// around an open pass; else on the buffer batch) and empties the list.
void gpu_staged_buffer_flush(GpuStagedBuffer* b);
// The CPU copy's mapping (it moves only when the device cannot grow host memory in place); null
// when the buffer could not be made.
void* gpu_staged_buffer_ptr(GpuStagedBuffer* b);
GpuBuffer gpu_staged_buffer_handle(GpuStagedBuffer* b);
