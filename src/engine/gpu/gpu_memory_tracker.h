// gpu_memory_tracker.h: a labelled entry for every block of device memory the GPU backend makes
// (buffers, textures, render targets, arenas, the swap-chain depth buffer) and the CPU copies some
// buffers keep, with totals and a snapshot of how much of the mapped memory is resident.
// Callers: the backend's object code when it makes and releases memory; the statistics panel and
// the profiler read snapshots. Process-wide: it outlives the device and its heap is never freed.
// Threads: the thread that creates and destroys GPU objects (the main thread); no lock.
// Never: owns or releases the memory it describes; keeps an entry's bytes after it is untracked.
#pragma once

#include "lib/base.h"

enum GpuMemoryKind {
    GPU_MEMORY_BUFFER = 0,
    GPU_MEMORY_TEXTURE = 1,        // a texture or a texture heap
    GPU_MEMORY_RENDER_TARGET = 2,  // a render target's image
    GPU_MEMORY_OTHER = 4,          // arenas, upload ring, uniform blocks, the swap-chain depth buffer
};

struct GpuMemoryEntry {
    const char* label;   // "unlabeled" when none was given; null for a free entry
    u32 kind;            // GpuMemoryKind
    u32 resident_known;  // the snapshot measured the mapped range (a short enough mapping)
    u64 bytes;
    u64 resident_bytes;  // of the mapped range, filled by the snapshot
    u64 cpu_copy_bytes;  // filled by the snapshot
    void* mapped;
    u64 mapped_bytes;
    u64 resource;  // the Vulkan image or buffer handle; 0 for none
};
static_assert(sizeof(GpuMemoryEntry) == 64, "GpuMemoryEntry layout");

struct GpuMemoryStats {
    u64 tracked_bytes;
    u64 resident_bytes;
    u64 cpu_copy_bytes;
    u64 working_set;  // the process's resident set
    u32 entry_count;  // entries in the table, free ones included (their label is null)
    u32 cpu_copy_count;
    const GpuMemoryEntry* entries;
};

// Adds an entry and its bytes to the total; returns its index (freed indices are taken first).
u32 gpu_memory_track(u64 resource, const char* label, u32 kind, u64 bytes, void* mapped, u64 mapped_bytes);
u32 gpu_memory_track_named(const char* label, u32 kind, u64 bytes, void* mapped, u64 mapped_bytes);
// Changes a live entry's bytes and the total by the difference.
void gpu_memory_set_size(u32 index, u64 bytes);
// Subtract the entry's bytes, zero it and free its index; unknown indices and resources, and a
// resource of 0, are ignored.
void gpu_memory_untrack(u32 index);
void gpu_memory_untrack_resource(u64 resource);
// The entry's label; null for an index out of range or a free entry.
const char* gpu_memory_label(u32 index);
// The label of the entry of a resource; null when it has none.
const char* gpu_memory_resource_label(u64 resource);
// A CPU copy: *count live elements of element_size bytes, counted on the entries with the same
// label pointer. Untracking takes the same count pointer (the last entry moves into its place).
void gpu_memory_track_cpu_copy(const char* label, const u32* count, u32 element_size);
void gpu_memory_untrack_cpu_copy(const u32* count);
// Takes a snapshot (residency of mapped ranges, CPU copies, working set) and returns the totals;
// the record and its table stay valid until the next tracker call.
const GpuMemoryStats* gpu_get_memory_stats(void);
u64 gpu_memory_tracker_total(void);
