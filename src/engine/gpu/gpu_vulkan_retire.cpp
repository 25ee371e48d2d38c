// Deferred release of GPU objects by frame slot, object sizes for the memory tracker, and the
// report of objects still alive at shutdown.
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Each frame slot gets an arena of its own for its entry array. On a failure the arenas already
// made stay in place; gpu_vk_retire_release skips slots that have none, so it can clean up after a
// partial init.
VkResult gpu_vk_retire_init(GpuDevice* d) {
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
        GpuRetireList* l = &d->retire[i];
        l->arena = ARENA_CREATE(QV_MB(64), QV_KB(16));
        if (!l->arena) return VK_ERROR_OUT_OF_HOST_MEMORY;
        arena_set_name(l->arena, "gpu: frame_staging");
        // Only a starting size: gpu_vk_retire_push doubles a full list.
        l->capacity = d->max_retired_per_frame ? d->max_retired_per_frame : GPU_RETIRE_START;
        l->entries = (GpuRetireEntry*)arena_push(l->arena, l->capacity * sizeof(GpuRetireEntry), 16, 1);
    }
    return VK_SUCCESS;
}

// Frees the lists, not what they name: entries still queued are dropped with their objects
// undestroyed, so gpu_vk_retire_process_slots(1) has to run first.
void gpu_vk_retire_release(GpuDevice* d) {
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
        if (d->retire[i].arena) arena_destroy(d->retire[i].arena);
        d->retire[i] = {};
    }
}

void gpu_vk_retire_push(const GpuRetireEntry* entry) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->retire[d->slot].arena) return;
    GpuRetireList* l = &d->retire[d->slot];
    if (l->count == l->capacity) {
        l->capacity *= 2;
        // The array may move here, so the entry pointer is taken only after the growth.
        l->entries = (GpuRetireEntry*)arena_realloc(l->arena, l->entries, l->capacity * sizeof(GpuRetireEntry), 0);
    }
    GpuRetireEntry* e = &l->entries[l->count++];
    *e = *entry;
    // Stamped at the push, over whatever ticket the caller's entry held: work submitted up to now
    // may still use the object.
    e->ticket = gpu_vk_ticket_now();
}

void gpu_vk_retire(u32 kind, u64 object, u32 index) {
    // A zero object means nothing to release, except for the two kinds that are identified by
    // index; for a view index, object is a plain number and may be zero.
    if (!object && kind != GPU_RETIRE_SLOT && kind != GPU_RETIRE_VIEW_INDEX) return;
    // No barrier recorded later may name a released resource.
    if (kind == GPU_RETIRE_BUFFER || kind == GPU_RETIRE_IMAGE) gpu_vk_barrier_purge(object);
    // A released slot's view is on its way out: nothing may copy it into a new descriptor.
    GpuResources* s = gpu_res();
    // The view goes at once, but the index returns to slot_free only when the entry is processed,
    // so the slot is not reused while the GPU may still read it.
    if (kind == GPU_RETIRE_SLOT && index < s->slot_count) s->slot_views[index] = VK_NULL_HANDLE;
    GpuRetireEntry e = {};
    e.kind = kind;
    e.object = object;
    e.index = index;
    gpu_vk_retire_push(&e);
}

void gpu_vk_retire_index(void (*release_index)(u32 index), u32 index) {
    GpuRetireEntry e = {};
    e.kind = GPU_RETIRE_INDEX;
    e.index = index;
    e.release_index = release_index;
    gpu_vk_retire_push(&e);
}

void gpu_vk_retire_placement(GpuPlacement placement) {
    // A zero heap_class marks a placement that holds nothing.
    if (!placement.heap_class) return;
    GpuRetireEntry e = {};
    e.kind = GPU_RETIRE_PLACEMENT;
    e.placement = placement;
    gpu_vk_retire_push(&e);
}

static void gpu_retire_release(GpuDevice* d, const GpuRetireEntry* e) {
    switch (e->kind) {
        case GPU_RETIRE_IMAGE:
            // Untracked while the handle is still ours: once destroyed, the driver may give the
            // same value to a new object.
            gpu_memory_untrack_resource(e->object);
            vkDestroyImage(d->device, (VkImage)e->object, nullptr);
            break;
        case GPU_RETIRE_BUFFER:
            gpu_memory_untrack_resource(e->object);
            vkDestroyBuffer(d->device, (VkBuffer)e->object, nullptr);
            break;
        case GPU_RETIRE_IMAGE_VIEW:
            vkDestroyImageView(d->device, (VkImageView)e->object, nullptr);
            break;
        case GPU_RETIRE_PIPELINE:
            vkDestroyPipeline(d->device, (VkPipeline)e->object, nullptr);
            break;
        case GPU_RETIRE_MEMORY:
            vkFreeMemory(d->device, (VkDeviceMemory)e->object, nullptr);
            break;
        case GPU_RETIRE_INDEX:
            if (e->release_index) e->release_index(e->index);
            break;
        case GPU_RETIRE_SLOT: {
            GpuResources* s = gpu_res();
            s->slot_free[s->slot_free_count++] = e->index;
            break;
        }
        case GPU_RETIRE_PLACEMENT:
            gpu_vk_free_placement(e->placement);
            break;
        case GPU_RETIRE_VIEW_INDEX:
            gpu_vk_view_pool_free(e->index, (i32)e->object);
            break;
        case GPU_RETIRE_RESERVE:
            gpu_vk_reserve_free((GpuVkBufferReserve*)e->object);
            break;
        default:
            break;
    }
    // Applies to whichever kind carries memory, after the object itself is gone; entries made by
    // gpu_vk_retire leave it zero.
    if (e->memory) vkFreeMemory(d->device, (VkDeviceMemory)e->memory, nullptr);
}

void gpu_vk_retire_process(GpuDevice* d, u32 slot, u32 all) {
    GpuRetireList* l = &d->retire[slot];
    if (!l->count) return;
    // The largest values let every ticket pass, so with `all` set the list empties without asking
    // the GPU; the caller must know that it is idle or lost.
    GpuVkTicket done = {~0ull, ~0ull, ~0ull};
    if (!all) done = gpu_vk_ticket_completed();
    u32 kept = 0;
    for (u32 i = 0; i < l->count; i++) {
        GpuRetireEntry* e = &l->entries[i];
        // All three counters must have been reached. A ticket of frame 7, batch 3, copy 2 stays
        // while 7, 3, 1 is completed, and goes once copy reaches 2. Kept entries move down in
        // order; kept never passes i, so no unread entry is overwritten.
        if (e->ticket.frame > done.frame || e->ticket.batch > done.batch || e->ticket.copy > done.copy)
            l->entries[kept++] = *e;
        else
            gpu_retire_release(d, e);
    }
    l->count = kept;
}

void gpu_vk_retire_process_slots(u32 all) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return;
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) gpu_vk_retire_process(d, i, all);
}

// The size the driver requires, which can exceed the size asked for at creation. Any kind but the
// image one is queried as a buffer, so kind must match the handle.
u64 gpu_vk_resource_size(u32 kind, u64 object) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !object) return 0;
    VkMemoryRequirements req;
    if (kind == GPU_VK_RESOURCE_IMAGE)
        vkGetImageMemoryRequirements(d->device, (VkImage)object, &req);
    else
        vkGetBufferMemoryRequirements(d->device, (VkBuffer)object, &req);
    return req.size;
}

// The leak report.

static GpuLeakKind g_leak_kinds[GPU_LEAK_KIND_COUNT];

// The position is both the report order and the GPU_LEAK_ constant that gpu_vk_destroy_objects
// looks up; null clears the entry.
void gpu_vk_leak_kind_set(u32 order, const GpuLeakKind* kind) {
    if (order < GPU_LEAK_KIND_COUNT) g_leak_kinds[order] = kind ? *kind : GpuLeakKind{};
}

void gpu_vk_report_leak(const char* kind, const char* label, u64 handle) {
    // The low half is printed first: 0x0000000200000005 has the halves 5 and 2.
    QV_LOG_ERROR("gpu", "gpu_shutdown: leaked % '%' (handle %:%)", kind, label ? label : "unlabeled", (u32)handle,
                 (u32)(handle >> 32));
}

// Lists a kind's live handles first (destroying changes the order of the rest), then destroys
// each, reporting it as leaked when asked; the reset walks from the last live handle back.
static void gpu_leak_walk(const GpuLeakKind* k, u32 report, u32 backwards) {
    if (!k->live || !k->destroy) return;
    u32 count = k->live(nullptr, 0);
    if (!count) return;
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    u64* handles = (u64*)arena_push(scope.arena, count * sizeof(u64), 8, 0);
    u32 listed = k->live(handles, count);
    // Fewer handles on the second call shorten the walk, so unfilled array items are not read.
    if (listed < count) count = listed;
    for (u32 i = 0; i < count; i++) {
        u64 h = handles[backwards ? count - 1 - i : i];
        // The label is fetched before the destroy, while the handle is still live.
        if (report) gpu_vk_report_leak(k->word, k->label ? k->label(h) : nullptr, h);
        k->destroy(h);
    }
    temp_scope_end(scope);
}

// Reporting also destroys: each handle listed is gone afterwards.
void gpu_vk_report_leaks(void) {
    for (const GpuLeakKind& k : g_leak_kinds) gpu_leak_walk(&k, 1, 0);
}

void gpu_vk_destroy_objects(void) {
    static const u32 order[] = {GPU_LEAK_RENDER_TARGET, GPU_LEAK_COMPUTE_PIPELINE, GPU_LEAK_PIPELINE, GPU_LEAK_TEXTURE,
                                GPU_LEAK_BUFFER};
    // Unreported, and limited to the kinds in the list above; others are left alone.
    for (u32 o : order) gpu_leak_walk(&g_leak_kinds[o], 0, 1);
}

// Takes the pointer's address to clear it, so a second call does nothing. The block must come from
// the gpu_res allocator.
void gpu_vk_free(void** p) {
    if (!*p) return;
    GpuResources* s = gpu_res();
    s->allocator.free(s->allocator.user, *p);
    *p = nullptr;
}
