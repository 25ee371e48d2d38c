// Memory of growable buffers: the tile pool and tile binding of sparse device buffers, the regions
// of growable persistent buffers, and the reserve records that hold both.
#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_memory.h"

// Gives growable buffers their memory piece by piece, so that growing neither copies nor moves
// what is there. Device buffers take runs of tiles from shared slabs, bound through the sparse
// queue; persistent buffers take pages of one address reservation, imported as device memory. Both
// keep their pieces in a reserve record, and freeing or retiring that record gives them back.
// gpu_vk_tiles_init has to run first: it picks the memory type, the slab limit and the flags that
// buffer creation tests before it takes either path.
static PFN_vkGetMemoryHostPointerPropertiesEXT g_host_pointer_properties;

// The struct starts at zero, so an alignment the driver does not fill in reads as 0, which the
// caller takes as no import support.
static u32 gpu_vk_host_alignment(GpuDevice* d) {
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT hp = {};
    hp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
    VkPhysicalDeviceProperties2 p2 = {};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &hp;
    vkGetPhysicalDeviceProperties2(d->physical, &p2);
    return (u32)hp.minImportedHostPointerAlignment;
}

void gpu_vk_tiles_init(GpuDevice* d) {
    GpuResources* s = gpu_res();
    s->tiles_found = 0;
    s->existing_heaps_found = 0;
    // Tiles need a queue that binds, a block alignment that divides a tile, and a memory type.
    VkBuffer probe = VK_NULL_HANDLE;
    u32 alignment = 0;
    // The probe exists only to be asked for its memory requirements; it never gets memory and is
    // destroyed below.
    if (d->sparse_queue && gpu_vk_tiled_buffer(2ull * GPU_TILE_BYTES, &probe) == VK_SUCCESS) {
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(d->device, probe, &req);
        alignment = (u32)req.alignment;
        s->tile_memory_type = gpu_res_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        // Device-local memory is preferred, but any type the buffer accepts will do; ~0u means
        // none was found.
        if (s->tile_memory_type == ~0u) s->tile_memory_type = gpu_res_memory_type(req.memoryTypeBits, 0);
        // Binds start at whole tiles in both the buffer and the slab, so a tile that is a multiple
        // of the alignment keeps every bind aligned. Testing for 0 first also keeps the remainder
        // from dividing by zero.
        s->tiles_found = alignment && GPU_TILE_BYTES % alignment == 0 && s->tile_memory_type != ~0u;
        vkDestroyBuffer(d->device, probe, nullptr);
    }
    // The pool may take as many slabs as the adapter's memory holds, and never fewer than 64.
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(d->physical, &mp);
    u64 bytes = 0;
    for (u32 i = 0; i < mp.memoryHeapCount; i++) bytes += mp.memoryHeaps[i].size;
    u64 slabs = bytes / GPU_TILE_SLAB_BYTES;
    // The upper bound comes from GpuTileRun, which stores its slab index in 16 bits: heaps worth
    // 70000 slabs are cut to 65535.
    s->max_slabs = slabs > GPU_TILE_SLABS_MIN ? (u32)(slabs < 0xFFFF ? slabs : 0xFFFF) : GPU_TILE_SLABS_MIN;
    // Regions of a reservation start at page boundaries: the import alignment must divide a page.
    if (d->host_import) {
        g_host_pointer_properties = (PFN_vkGetMemoryHostPointerPropertiesEXT)vkGetDeviceProcAddr(
            d->device, "vkGetMemoryHostPointerPropertiesEXT");
        u32 a = gpu_vk_host_alignment(d);
        // With 4096-byte pages an alignment of 4096 passes, while 65536 fails, since 4096 % 65536
        // is 4096.
        s->existing_heaps_found = g_host_pointer_properties && a && os_page_size() % a == 0;
    }
    // The found flags keep what the device can do; the usable ones are what buffer creation reads,
    // and gpu_debug_buffer_fallbacks may turn them off and on again.
    s->tiles_usable = s->tiles_found;
    s->existing_heaps_usable = s->existing_heaps_found;
    QV_LOG_INFO("gpu", "vulkan: sparse buffer block % bytes (growable gpu buffers: %), existing heaps: %", alignment,
                s->tiles_found ? "tiled" : "fallback", s->existing_heaps_found ? "yes" : "fallback");
}

// Vulkan requires that no submitted work still uses memory being freed, so the GPU must be done
// with every tiled buffer by now.
void gpu_vk_tiles_shutdown(GpuDevice* d) {
    GpuResources* s = gpu_res();
    for (u32 i = 0; i < s->slab_count; i++) {
        GpuVkTileSlab* slab = &s->slabs[i];
        gpu_memory_untrack(slab->tracker_entry);
        vkFreeMemory(d->device, slab->memory, nullptr);
    }
    s->slab_count = 0;
}

// This can only switch off what was found at init, and passing two zeros restores it. Existing
// buffers keep their way of growing, because growth looks at the fallback mark in their own
// reserve.
void gpu_debug_buffer_fallbacks(u32 force_copy_growth, u32 no_existing_heaps) {
    if (!gpu_has_device()) return;
    GpuResources* s = gpu_res();
    s->tiles_usable = !force_copy_growth && s->tiles_found;
    s->existing_heaps_usable = !no_existing_heaps && s->existing_heaps_found;
}

i32 gpu_vk_array_reserve(void** items, u32* capacity, u32 needed, u32 item_size, u32 min_capacity) {
    if (needed <= *capacity) return 1;
    // The new capacity is the largest of double the old one, the need and the minimum: with a
    // minimum of 16, needing 1 item gives 16, and needing 17 later gives 32. The array may move,
    // so pointers into it do not survive a call that grows it.
    u64 next = (u64)*capacity * 2;
    if (next < needed) next = needed;
    if (next < min_capacity) next = min_capacity;
    Allocator* a = &gpu_res()->allocator;
    void* p = *items ? a->realloc(a->user, *items, next * item_size, 0) : a->alloc(a->user, next * item_size, 16, 0);
    // On failure the caller's pointer and capacity stay as they were.
    if (!p) return 0;
    *items = p;
    *capacity = (u32)next;
    return 1;
}

// ---- The tile pool ----

i32 gpu_vk_tile_pool_grow(void) {
    GpuResources* s = gpu_res();
    GpuDevice* d = gpu_vk_device();
    if (s->slab_count >= s->max_slabs) {
        QV_LOG_ERROR("gpu", "vulkan: tile pool at the adapter's memory (% slabs of %)", s->max_slabs,
                     GPU_TILE_SLAB_BYTES);
        return 0;
    }
    // Room in the table comes before the slab's memory, so a failure here has nothing to give back
    // and the append at the end cannot fail.
    if (!gpu_vk_array_reserve((void**)&s->slabs, &s->slab_capacity, s->slab_count + 1, sizeof(GpuVkTileSlab), 16)) {
        QV_LOG_ERROR("gpu", "vulkan: tile slab table could not grow past %", s->slab_capacity);
        return 0;
    }
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = GPU_TILE_SLAB_BYTES;
    ai.memoryTypeIndex = s->tile_memory_type;
    GpuVkTileSlab slab = {};
    VkResult r = vkAllocateMemory(d->device, &ai, nullptr, &slab.memory);
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: tile slab vkAllocateMemory failed (% 0x%, % slabs live)", gpu_vk_hresult_name(r),
                     fmt_arg_hex((u32)r), s->slab_count);
        gpu_vk_check_device_removed(r);
        return 0;
    }
    // The slab's allocator counts in tiles, not bytes; offsets are scaled by GPU_TILE_BYTES only
    // when they are bound.
    oa_init(&slab.allocator, GPU_TILES_PER_SLAB, GPU_TILES_PER_SLAB, &s->allocator);
    slab.tracker_entry =
        gpu_memory_track_named("gpu tile pool slab", GPU_MEMORY_OTHER, GPU_TILE_SLAB_BYTES, nullptr, 0);
    s->slabs[s->slab_count++] = slab;
    return 1;
}

// Undoes a partial allocation: runs before the given index, which back the buffer's present size,
// are kept.
static void gpu_vk_tile_runs_drop(GpuVkBufferReserve* r, u32 from) {
    gpu_vk_tile_pool_free(r->runs + from, r->run_count - from);
    r->run_count = from;
}

// Walks the slabs from the first, splitting the request into as many runs as it takes, and returns
// how many runs it appended. On failure it returns 0 with the reserve's run list back at its old
// length. A request for no tiles also gives 0, which callers read as failure. The last parameter
// is the buffer tile where the new range begins, so growth passes the current size in tiles.
u32 gpu_vk_tile_pool_alloc(GpuVkBufferReserve* r, u32 tiles, u32 first) {
    GpuResources* s = gpu_res();
    u32 c0 = r->run_count;
    u32 slab = 0;
    while (tiles) {
        // The pool grows only once every existing slab has been tried for the rest of the request.
        if (slab == s->slab_count && !gpu_vk_tile_pool_grow()) {
            gpu_vk_tile_runs_drop(r, c0);
            return 0;
        }
        OffsetAllocator* oa = &s->slabs[slab].allocator;
        u32 want = tiles < GPU_TILES_PER_SLAB ? tiles : GPU_TILES_PER_SLAB;
        u64 a = oa_alloc(oa, want);
        if (a == QV_OA_INVALID) {
            // The largest free region, as its size class reports it, may still hold part of the run.
            u32 largest = (u32)(oa_storage_report(oa) >> 32);
            // Say 100 tiles are still needed and the slab reports 60: a run of 60 is taken, and
            // the next pass asks the same slab for the other 40 before moving on.
            want = largest < tiles ? largest : tiles;
            a = want ? oa_alloc(oa, want) : QV_OA_INVALID;
            if (a == QV_OA_INVALID) {
                slab++;
                continue;
            }
        }
        if (!gpu_vk_array_reserve((void**)&r->runs, &r->run_capacity, r->run_count + 1, sizeof(GpuTileRun), 8)) {
            // This block is not in the run list yet, so dropping the new runs would miss it; it
            // has to be freed by itself.
            oa_free(oa, a);
            QV_LOG_ERROR("gpu", "vulkan: buffer tile run list could not grow past %", r->run_capacity);
            gpu_vk_tile_runs_drop(r, c0);
            return 0;
        }
        GpuTileRun run = {(u16)slab, oa_allocation_offset(a), first, want, oa_allocation_node(a)};
        r->runs[r->run_count++] = run;
        first += want;
        tiles -= want;
    }
    return r->run_count - c0;
}

// Joins node and offset back into the 64-bit handle that gpu_vk_tile_pool_alloc took apart. The
// tiles can be handed out again at once, so no pending GPU work may still use them.
void gpu_vk_tile_pool_free(const GpuTileRun* runs, u32 count) {
    GpuResources* s = gpu_res();
    for (u32 i = 0; i < count; i++)
        oa_free(&s->slabs[runs[i].slab].allocator, ((u64)runs[i].node << 32) | runs[i].offset);
}

// ---- Sparse buffers ----

VkResult gpu_vk_tiled_buffer(u64 capacity, VkBuffer* out) {
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Residency allows a buffer to be used while only partly bound; here it spans the whole
    // reserve, with tiles bound only up to its current size.
    bi.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
    bi.size = capacity;
    bi.usage = gpu_vk_buffer_usage_all;
    gpu_vk_share_buffer(&bi);
    return vkCreateBuffer(gpu_vk_device()->device, &bi, nullptr, out);
}

u32 gpu_vk_map_buffer_tiles(VkBuffer buffer, const GpuTileRun* runs, u32 count) {
    GpuResources* s = gpu_res();
    GpuDevice* d = gpu_vk_device();
    if (!count) return 1;
    // The binding takes the buffer batch's next value: an open batch goes first, so that values
    // keep the order of their submissions and tickets taken while it was open stay true.
    gpu_vk_submit_buffer_batch();
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    VkSparseMemoryBind* binds = arena_push_array(scope.arena, VkSparseMemoryBind, count);
    for (u32 i = 0; i < count; i++) {
        binds[i].resourceOffset = (u64)runs[i].buffer_tile * GPU_TILE_BYTES;
        binds[i].size = (u64)runs[i].count * GPU_TILE_BYTES;
        binds[i].memory = s->slabs[runs[i].slab].memory;
        binds[i].memoryOffset = (u64)runs[i].offset * GPU_TILE_BYTES;
    }
    VkSparseBufferMemoryBindInfo bind = {buffer, count, binds};
    // It runs after the batch's earlier submissions (a binding on another queue than the batch's
    // would otherwise signal out of order), and everything submitted later waits for it.
    u64 wait_value = s->batch.last_signaled, value = wait_value + 1;
    VkTimelineSemaphoreSubmitInfo ts = {};
    ts.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
    // A last value of 0 means nothing was signaled yet, so there is nothing to wait for and this
    // binding signals 1. After a last value of 7 it waits for 7 and signals 8.
    ts.waitSemaphoreValueCount = wait_value ? 1 : 0;
    ts.pWaitSemaphoreValues = &wait_value;
    ts.signalSemaphoreValueCount = 1;
    ts.pSignalSemaphoreValues = &value;
    VkBindSparseInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
    info.pNext = &ts;
    info.waitSemaphoreCount = ts.waitSemaphoreValueCount;
    info.pWaitSemaphores = &s->batch.fence;
    info.bufferBindCount = 1;
    info.pBufferBinds = &bind;
    info.signalSemaphoreCount = 1;
    info.pSignalSemaphores = &s->batch.fence;
    VkResult r = vkQueueBindSparse(d->sparse_queue, 1, &info, VK_NULL_HANDLE);
    temp_scope_end(scope);
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: vkQueueBindSparse failed (% 0x%)", gpu_vk_hresult_name(r), fmt_arg_hex((u32)r));
        gpu_vk_check_device_removed(r);
        return 0;
    }
    // The value is claimed only after the submission succeeded; recording one that is never
    // signaled would leave later waits hanging.
    s->batch.last_signaled = value;
    s->tile_bind_value = value;
    return 1;
}

// ---- Regions of growable persistent buffers ----

u32 gpu_vk_staging_reserve(GpuVkBufferReserve* r, u32 capacity) {
    // Only addresses are taken here; gpu_vk_staging_region_add commits pages as the buffer grows.
    // The base never moves, so a mapped pointer handed out earlier stays valid.
    r->placeholder = (u8*)os_reserve(capacity);
    if (!r->placeholder) {
        QV_LOG_ERROR("gpu", "gpu_make_buffer: staging reserve failed (%)", capacity);
        return 0;
    }
    r->placeholder_size = capacity;
    return 1;
}

// The size is the buffer's new total, not the amount to add, and must lie past the end of the last
// region and within the reservation; gpu_buffer_grow checks both before calling.
u32 gpu_vk_staging_region_add(GpuVkBufferReserve* r, u32 size) {
    GpuDevice* d = gpu_vk_device();
    if (r->region_count == GPU_STAGING_REGIONS) {
        QV_LOG_ERROR("gpu", "vulkan: staging region list full (%)", GPU_STAGING_REGIONS);
        return 0;
    }
    u32 start = r->region_count ? r->regions[r->region_count - 1].offset + r->regions[r->region_count - 1].size : 0;
    // After a first region of 65536 bytes, a size of 196608 gives a start of 65536 and 131072 new
    // bytes.
    u32 bytes = size - start;
    u8* at = r->placeholder + start;
    if (!os_commit(at, bytes)) {
        QV_LOG_ERROR("gpu", "vulkan: staging region commit failed (%)", bytes);
        return 0;
    }
    // The pages become device memory of a host-visible type, and a buffer over them.
    GpuVkStagingRegion g = {VK_NULL_HANDLE, VK_NULL_HANDLE, start, bytes};
    VkMemoryHostPointerPropertiesEXT hp = {};
    hp.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
    VkResult res =
        g_host_pointer_properties(d->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, at, &hp);
    VkExternalMemoryBufferCreateInfo ebi = {};
    ebi.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    // Vulkan binds imported memory only to a buffer created for the same kind of external handle.
    ebi.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.pNext = &ebi;
    bi.size = bytes;
    bi.usage = gpu_vk_buffer_usage_all;
    gpu_vk_share_buffer(&bi);
    if (res == VK_SUCCESS) res = vkCreateBuffer(d->device, &bi, nullptr, &g.buffer);
    if (res == VK_SUCCESS) {
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(d->device, g.buffer, &req);
        VkImportMemoryHostPointerInfoEXT imp = {};
        imp.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
        imp.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
        imp.pHostPointer = at;
        VkMemoryAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.pNext = &imp;
        ai.allocationSize = bytes;
        // The type must suit both the imported pages and the buffer. Coherent memory lets the CPU
        // write through the mapping without flushes.
        ai.memoryTypeIndex =
            gpu_res_memory_type(hp.memoryTypeBits & req.memoryTypeBits,
                                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        // No matching type, or a buffer that needs more than the committed pages, becomes an error
        // code here so that it shares the cleanup below.
        res = ai.memoryTypeIndex == ~0u || req.size > bytes ? VK_ERROR_FEATURE_NOT_PRESENT
                                                            : vkAllocateMemory(d->device, &ai, nullptr, &g.memory);
    }
    if (res == VK_SUCCESS) res = vkBindBufferMemory(d->device, g.buffer, g.memory, 0);
    if (res != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: staging region import failed (% 0x%, % bytes)", gpu_vk_hresult_name(res),
                     fmt_arg_hex((u32)res), bytes);
        // Any step may have failed, so only what exists is destroyed. The pages are decommitted
        // last, after the memory imported from them is gone, and earlier regions stay as they
        // were.
        if (g.buffer) vkDestroyBuffer(d->device, g.buffer, nullptr);
        if (g.memory) vkFreeMemory(d->device, g.memory, nullptr);
        os_decommit(at, bytes);
        return 0;
    }
    // Only complete regions enter the list, each starting where the one before ended;
    // gpu_vk_copy_buffer relies on this when it splits a copy across regions.
    r->regions[r->region_count++] = g;
    return 1;
}

// ---- Reserve records ----

GpuVkBufferReserve* gpu_vk_reserve_new(void) {
    Allocator* a = &gpu_res()->allocator;
    GpuVkBufferReserve* r = (GpuVkBufferReserve*)a->alloc(a->user, sizeof(GpuVkBufferReserve), 16, 1);
    // Marks the record as untracked, so that freeing it after a failed creation skips the tracker.
    if (r) r->tracker_entry = ~0u;
    return r;
}

// Releases everything at once, so it suits a record the GPU has no pending work on, such as one
// from a creation that failed early; otherwise gpu_vk_reserve_retire is the way. Null is accepted.
void gpu_vk_reserve_free(GpuVkBufferReserve* r) {
    if (!r) return;
    GpuDevice* d = gpu_vk_device();
    Allocator* a = &gpu_res()->allocator;
    gpu_vk_tile_pool_free(r->runs, r->run_count);
    if (r->runs) a->free(a->user, r->runs);
    // Imported memory goes before the pages under it.
    for (u32 i = 0; i < r->region_count; i++) {
        vkDestroyBuffer(d->device, r->regions[i].buffer, nullptr);
        vkFreeMemory(d->device, r->regions[i].memory, nullptr);
    }
    if (r->placeholder) os_free(r->placeholder, r->placeholder_size);
    if (r->tracker_entry != ~0u) gpu_memory_untrack(r->tracker_entry);
    a->free(a->user, r);
}

// Defers the release, since submitted work may still use the tiles or regions. Buffers without a
// reserve pass null, which does nothing.
void gpu_vk_reserve_retire(GpuVkBufferReserve* r) {
    if (r) gpu_vk_retire(GPU_RETIRE_RESERVE, (u64)r, 0);
}
