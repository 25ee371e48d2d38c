// The memory tracker: the entry table with its free stack, the CPU-copy list and the snapshot.
#include "engine/gpu/gpu_memory_tracker.h"

#include <string.h>

#include "lib/allocator_tlsf.h"
#include "os/os_memory.h"

// A mapped range longer than this is not asked about page by page: it counts as not resident.
#define GPU_MEMORY_RESIDENCY_MAX_PAGES 4096u

// Keeps a table of labelled memory entries addressed by stable indices, plus a list of CPU copies
// described by pointers to their live counts. Tracking takes an index from the free stack or
// extends the used range, and untracking zeroes the entry and pushes its index back; a null label
// is what marks an entry as free. The tracked total is adjusted on each of these changes, while
// residency, copy sizes and the working set are computed when a snapshot is requested. The tables
// share one heap, created on first use.
struct GpuCpuCopy {
    const char* label;
    const u32* count;
    u32 element_size;
};

struct GpuMemoryTracker {
    TlsfHeap* heap;
    GpuMemoryEntry* entries;
    u32 capacity, used;  // used: indices ever handed out
    u32* free_stack;
    u32 free_count;
    GpuCpuCopy* copies;
    u32 copy_capacity, copy_count;
    GpuMemoryStats stats;
};

static GpuMemoryTracker g_mem;

// Doubles the entry table and the free stack together, from 1024. As the stack has room for as
// many indices as the table has entries, a push in untrack needs no capacity check. Growing may
// move the entries, so callers hold indices rather than pointers.
static void gpu_memory_grow(void) {
    if (!g_mem.heap) {
        g_mem.heap = tlsf_create(QV_MB(16), QV_KB(256), __FILE__, __LINE__);
        tlsf_register(g_mem.heap);
    }
    u32 capacity = g_mem.capacity ? g_mem.capacity * 2 : 1024;
    g_mem.entries = (GpuMemoryEntry*)tlsf_realloc(g_mem.heap, g_mem.entries, capacity * sizeof(GpuMemoryEntry), 0);
    g_mem.free_stack = (u32*)tlsf_realloc(g_mem.heap, g_mem.free_stack, capacity * sizeof(u32), 0);
    // The new tail must be zero so that its labels read as null, meaning free.
    memset(g_mem.entries + g_mem.capacity, 0, (capacity - g_mem.capacity) * sizeof(GpuMemoryEntry));
    g_mem.capacity = capacity;
}

u32 gpu_memory_track(u64 resource, const char* label, u32 kind, u64 bytes, void* mapped, u64 mapped_bytes) {
    u32 index;
    if (g_mem.free_count) {
        index = g_mem.free_stack[--g_mem.free_count];
    } else {
        // On the first call both values are 0, so this also creates the heap and the tables.
        if (g_mem.used == g_mem.capacity) gpu_memory_grow();
        index = g_mem.used++;
    }
    GpuMemoryEntry* e = &g_mem.entries[index];
    *e = {};
    // A missing label is replaced because a null one would make the entry look free to the lookups
    // and to untrack. The pointer is stored without copying the text, so the string must outlive
    // the entry.
    e->label = label ? label : "unlabeled";
    e->kind = kind;
    e->bytes = bytes;
    e->mapped = mapped;
    e->mapped_bytes = mapped_bytes;
    e->resource = resource;
    g_mem.stats.tracked_bytes += bytes;
    return index;
}

u32 gpu_memory_track_named(const char* label, u32 kind, u64 bytes, void* mapped, u64 mapped_bytes) {
    return gpu_memory_track(0, label, kind, bytes, mapped, mapped_bytes);
}

// Rejects indices that were never handed out as well as those already released, which makes a
// second untrack of the same index harmless while it is still free.
static GpuMemoryEntry* gpu_memory_live(u32 index) {
    return index < g_mem.used && g_mem.entries[index].label ? &g_mem.entries[index] : nullptr;
}

void gpu_memory_set_size(u32 index, u64 bytes) {
    GpuMemoryEntry* e = gpu_memory_live(index);
    if (!e) return;
    // The old size is taken out before the new one goes in: a total of 500 with an entry going
    // from 100 to 40 becomes 440.
    g_mem.stats.tracked_bytes = g_mem.stats.tracked_bytes - e->bytes + bytes;
    e->bytes = bytes;
}

void gpu_memory_untrack(u32 index) {
    GpuMemoryEntry* e = gpu_memory_live(index);
    if (!e) return;
    // The bytes must be subtracted before the entry is zeroed, or the total would keep them.
    g_mem.stats.tracked_bytes -= e->bytes;
    *e = {};
    g_mem.free_stack[g_mem.free_count++] = index;
}

static GpuMemoryEntry* gpu_memory_find(u64 resource) {
    // Entries tracked by name alone store resource 0, so searching for 0 would hit an unrelated
    // one.
    if (!resource) return nullptr;
    for (u32 i = 0; i < g_mem.used; i++)
        if (g_mem.entries[i].label && g_mem.entries[i].resource == resource) return &g_mem.entries[i];
    return nullptr;
}

void gpu_memory_untrack_resource(u64 resource) {
    GpuMemoryEntry* e = gpu_memory_find(resource);
    // The distance from the table start turns the found entry back into its index.
    if (e) gpu_memory_untrack((u32)(e - g_mem.entries));
}

const char* gpu_memory_label(u32 index) {
    GpuMemoryEntry* e = gpu_memory_live(index);
    return e ? e->label : nullptr;
}

const char* gpu_memory_resource_label(u64 resource) {
    GpuMemoryEntry* e = gpu_memory_find(resource);
    return e ? e->label : nullptr;
}

void gpu_memory_track_cpu_copy(const char* label, const u32* count, u32 element_size) {
    if (g_mem.copy_count == g_mem.copy_capacity) {
        // Growing the entry table here serves to create the shared heap when a copy is registered
        // before any entry.
        if (!g_mem.heap) gpu_memory_grow();
        g_mem.copy_capacity = g_mem.copy_capacity ? g_mem.copy_capacity * 2 : 64;
        g_mem.copies = (GpuCpuCopy*)tlsf_realloc(g_mem.heap, g_mem.copies, g_mem.copy_capacity * sizeof(GpuCpuCopy), 0);
    }
    // The count is kept as a pointer and read at snapshot time, so it must stay valid until the
    // copy is untracked.
    g_mem.copies[g_mem.copy_count++] = {label, count, element_size};
}

void gpu_memory_untrack_cpu_copy(const u32* count) {
    for (u32 i = 0; i < g_mem.copy_count; i++)
        if (g_mem.copies[i].count == count) {
            g_mem.copies[i] = g_mem.copies[--g_mem.copy_count];
            return;
        }
}

const GpuMemoryStats* gpu_get_memory_stats(void) {
    GpuMemoryStats* s = &g_mem.stats;
    u64 page = os_page_size();
    s->resident_bytes = 0;
    for (u32 i = 0; i < g_mem.used; i++) {
        GpuMemoryEntry* e = &g_mem.entries[i];
        // Cleared before the skips below, so an entry that is not measured this time does not show
        // results from an earlier snapshot.
        e->resident_bytes = 0;
        e->resident_known = 0;
        e->cpu_copy_bytes = 0;
        if (!e->label || !e->mapped || !e->mapped_bytes) continue;
        u64 first = (u64)(uintptr_t)e->mapped / page;
        // Counts the pages touched, including partial ones at both ends: with 4096-byte pages, 2
        // bytes at address 8191 give 12288 / 4096 - 1 = 2.
        u64 pages = ((u64)(uintptr_t)e->mapped + e->mapped_bytes + page - 1) / page - first;
        if (pages > GPU_MEMORY_RESIDENCY_MAX_PAGES) continue;
        e->resident_bytes = os_resident_bytes(e->mapped, e->mapped_bytes);
        e->resident_known = 1;
        s->resident_bytes += e->resident_bytes;
    }
    s->cpu_copy_bytes = 0;
    for (u32 c = 0; c < g_mem.copy_count; c++) {
        const GpuCpuCopy* copy = &g_mem.copies[c];
        // Widened before multiplying so large copies do not wrap at 32 bits; 100 elements of 16
        // bytes give 1600.
        u64 bytes = (u64)*copy->count * copy->element_size;
        // Staged buffers hand one label pointer to their buffer and to their CPU copy.
        for (u32 i = 0; i < g_mem.used; i++)
            if (g_mem.entries[i].label == copy->label) g_mem.entries[i].cpu_copy_bytes = bytes;
        // Added once per copy, outside the entry loop, so several entries sharing a label do not
        // inflate the total.
        s->cpu_copy_bytes += bytes;
    }
    s->working_set = os_process_working_set();
    s->entry_count = g_mem.used;
    s->cpu_copy_count = g_mem.copy_count;
    // This is the live table itself, so later tracking can change or move what the caller sees.
    s->entries = g_mem.entries;
    return s;
}

u64 gpu_memory_tracker_total(void) {
    return g_mem.stats.tracked_bytes;
}
