// The pipeline cache of the Vulkan backend: its file loaded at start, the blobs of this run, the
// creation through single-pipeline VkPipelineCaches, background and exit saves.
#include "engine/gpu/internal/gpu_vulkan_pipeline_cache.h"

#include <string.h>

#include "engine/gpu/internal/gpu_vulkan_compile.h"
#include "lib/allocator_tlsf.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_process.h"
#include "os/os_thread.h"
#include "os/os_time.h"

struct GpuVkCacheEntry {
    u64 key;
    void* blob;
    u32 size;
};

struct GpuVkPipelineCache {
    u32 on;
    char path[GPU_PIPELINE_CACHE_PATH_MAX];
    GpuPipelineCacheIdentity identity;
    // The loaded file's payload (a private copy), read-only after load.
    void* loaded_copy;
    GpuPipelineCachePayload loaded;
    // This run's blobs, sorted by key, under the mutex.
    GpuVkCacheEntry* entries;
    u32 count, capacity;
    u32 built_count;  // `count` at the last file build
    u32 save_in_flight;
    u32 save_slot;
    u32 foreign_logged;  // a blob of another device was dropped and said so (under the mutex)
    OsMutex mutex;
    TlsfHeap* heap;
    LockedAllocator locked;
    Allocator allocator;  // the heap behind a lock: blobs are stored from the compile threads
};

static GpuVkPipelineCache g_cache;

const GpuPipelineCacheIdentity* gpu_vk_pipeline_cache_identity(void) {
    return &g_cache.identity;
}

const char* gpu_vk_pipeline_cache_path(void) {
    return g_cache.on ? g_cache.path : "";
}

u32 gpu_vk_pipeline_cache_stored(void) {
    os_mutex_lock(g_cache.mutex);
    u32 n = g_cache.count;
    os_mutex_unlock(g_cache.mutex);
    return n;
}

u32 gpu_vk_pipeline_cache_saving(void) {
    return g_cache.save_in_flight;
}

u32 gpu_vk_pipeline_cache_on(void) {
    return g_cache.on;
}

void gpu_vk_pipeline_cache_load(GpuDevice* d) {
    GpuVkPipelineCache* c = &g_cache;
    *c = {};
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(d->physical, &props);
    c->identity.backend = GPU_BACKEND_VULKAN;
    c->identity.vendor_id = props.vendorID;
    c->identity.device_id = props.deviceID;
    c->identity.driver_version = props.driverVersion;
    memcpy(&c->identity.uuid_lo, props.pipelineCacheUUID, 8);
    memcpy(&c->identity.uuid_hi, props.pipelineCacheUUID + 8, 8);
    c->mutex = os_mutex_create();
    c->heap = TLSF_CREATE(QV_MB(1024), QV_KB(256));
    c->heap->name = "gpu: pipeline cache";
    c->heap->oom_fatal = 0;
    Allocator inner;
    tlsf_allocator(&inner, c->heap);
    c->locked = {inner, os_mutex_create()};
    locked_allocator(&c->allocator, &c->locked);
    char folder[GPU_PIPELINE_CACHE_PATH_MAX];
    u32 n = 0;
    if (c->identity.vendor_id != GPU_PIPELINE_CACHE_OFF_VENDOR && os_user_dir("pipeline_cache", folder, sizeof folder))
        n = (u32)fmt_buf(c->path, sizeof c->path, "%/vulkan.qva", FMT_ARGS(folder));
    c->on = n > 0 && n < sizeof c->path - 1;
    if (c->on) {
        TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
        Allocator a;
        arena_allocator(&a, scope.arena);
        OsFileInfo info = os_file_info(c->path);
        OsFileData file = {};
        if (info.exists && info.size >= GPU_PIPELINE_CACHE_HEADER_SIZE) file = os_read_file(c->path, &a);
        GpuPipelineCachePayload p;
        if (file.ok && gpu_pipeline_cache_file_check(file.data, file.size, &c->identity, &p) == GPU_CACHE_FILE_OK) {
            // Its own block: the blobs are handed to the driver in place for the whole run.
            c->loaded_copy = c->allocator.alloc(c->allocator.user, p.size, 16, 0);
            if (c->loaded_copy) {
                memcpy(c->loaded_copy, p.bytes, p.size);
                c->loaded = {(const u8*)c->loaded_copy, p.size, p.count};
            }
        }
        temp_scope_end(scope);
    }
    QV_LOG_INFO("gpu", "vulkan: pipeline cache % (% entries)", c->loaded.count ? "loaded from disk" : "empty",
                c->loaded.count);
}

// Lower bound of a key among this run's entries.
static u32 entry_position(const GpuVkPipelineCache* c, u64 key) {
    u32 lo = 0, hi = c->count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (c->entries[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

u32 gpu_vk_pipeline_cache_lookup(u64 key, const void** blob, u32* size) {
    GpuVkPipelineCache* c = &g_cache;
    if (!c->on) return 0;
    os_mutex_lock(c->mutex);
    u32 at = entry_position(c, key);
    u32 found = at < c->count && c->entries[at].key == key;
    if (found) {
        *blob = c->entries[at].blob;
        *size = c->entries[at].size;
    }
    os_mutex_unlock(c->mutex);
    return found || gpu_pipeline_cache_file_find(&c->loaded, key, blob, size);
}

void gpu_vk_pipeline_cache_store(u64 key, const void* blob, u32 size) {
    GpuVkPipelineCache* c = &g_cache;
    if (!c->on || !size) return;
    void* copy = c->allocator.alloc(c->allocator.user, size, 16, 0);
    if (!copy) return;
    memcpy(copy, blob, size);
    os_mutex_lock(c->mutex);
    u32 at = entry_position(c, key);
    u32 kept = at < c->count && c->entries[at].key == key;
    if (!kept && c->count == c->capacity) {
        u32 capacity = c->capacity ? c->capacity * 2 : 256;
        void* grown = c->allocator.realloc(c->allocator.user, c->entries, (u64)capacity * sizeof *c->entries, 0);
        if (grown) {
            c->entries = (GpuVkCacheEntry*)grown;
            c->capacity = capacity;
        } else {
            kept = 1;  // not stored
        }
    }
    if (!kept) {
        memmove(&c->entries[at + 1], &c->entries[at], (c->count - at) * sizeof *c->entries);
        c->entries[at] = {key, copy, size};
        c->count++;
        copy = nullptr;
    }
    os_mutex_unlock(c->mutex);
    if (copy) c->allocator.free(c->allocator.user, copy);
}

// The data of a single-pipeline cache, stored when it holds more than the header every driver
// writes (drivers that keep nothing, lavapipe among them, write the header alone).
static void store_from(GpuDevice* d, VkPipelineCache cache, u64 key) {
    size_t size = 0;
    if (vkGetPipelineCacheData(d->device, cache, &size, nullptr) != VK_SUCCESS ||
        size <= sizeof(VkPipelineCacheHeaderVersionOne) || size > 0xFFFFFFF0u)
        return;
    GpuVkPipelineCache* c = &g_cache;
    void* bytes = c->allocator.alloc(c->allocator.user, size, 16, 0);
    if (!bytes) return;
    if (vkGetPipelineCacheData(d->device, cache, &size, bytes) == VK_SUCCESS)
        gpu_vk_pipeline_cache_store(key, bytes, (u32)size);
    c->allocator.free(c->allocator.user, bytes);
}

static VkResult create_pipeline(GpuDevice* d, u32 compute, const void* info, VkPipelineCache cache, VkPipeline* out) {
    if (compute)
        return vkCreateComputePipelines(d->device, cache, 1, (const VkComputePipelineCreateInfo*)info, nullptr, out);
    if (!d->vrs_tile)
        return vkCreateGraphicsPipelines(d->device, cache, 1, (const VkGraphicsPipelineCreateInfo*)info, nullptr, out);
    // With shading-rate attachments any pass may carry a rate image: every pipeline takes the
    // attachment's rate (full rate where a pass has none).
    VkGraphicsPipelineCreateInfo gi = *(const VkGraphicsPipelineCreateInfo*)info;
    VkPipelineFragmentShadingRateStateCreateInfoKHR rate = {};
    rate.sType = VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_SHADING_RATE_STATE_CREATE_INFO_KHR;
    rate.fragmentSize = {1, 1};
    rate.combinerOps[0] = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR;
    rate.combinerOps[1] = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR;
    rate.pNext = gi.pNext;
    gi.pNext = &rate;
    gi.flags |= VK_PIPELINE_CREATE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
    return vkCreateGraphicsPipelines(d->device, cache, 1, &gi, nullptr, out);
}

// A blob whose own header names another device (or none) is no hit: the pipeline starts from an
// empty cache, and the first such blob of the run is logged.
static u32 blob_for_this_device(GpuVkPipelineCache* c, u64 key, const void* blob, u32 size) {
    if (gpu_pipeline_cache_blob_fits(blob, size, &c->identity)) return 1;
    os_mutex_lock(c->mutex);
    u32 first = !c->foreign_logged;
    c->foreign_logged = 1;
    os_mutex_unlock(c->mutex);
    if (first)
        QV_LOG_WARN("gpu", "vulkan: pipeline cache blob of key 0x% was not made by this device: compiled without it",
                    fmt_arg_hex(key));
    return 0;
}

VkResult gpu_vk_create_with_cache(GpuDevice* d, u32 compute, const void* info, u64 key, VkPipeline* out) {
    *out = VK_NULL_HANDLE;
    if (!g_cache.on) return create_pipeline(d, compute, info, VK_NULL_HANDLE, out);
    const void* blob = nullptr;
    u32 size = 0;
    u32 hit = gpu_vk_pipeline_cache_lookup(key, &blob, &size) && blob_for_this_device(&g_cache, key, blob, size);
    VkPipelineCacheCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    ci.initialDataSize = hit ? size : 0;
    ci.pInitialData = hit ? blob : nullptr;
    VkPipelineCache cache = VK_NULL_HANDLE;
    VkResult r = vkCreatePipelineCache(d->device, &ci, nullptr, &cache);
    if (r != VK_SUCCESS && hit) {
        // A blob the driver refuses is compiled without, and replaced by what that compile leaves.
        hit = 0;
        ci.initialDataSize = 0;
        ci.pInitialData = nullptr;
        r = vkCreatePipelineCache(d->device, &ci, nullptr, &cache);
    }
    if (r != VK_SUCCESS) cache = VK_NULL_HANDLE;
    r = create_pipeline(d, compute, info, cache, out);
    if (r != VK_SUCCESS && hit && cache) {
        vkDestroyPipelineCache(d->device, cache, nullptr);
        cache = VK_NULL_HANDLE;
        hit = 0;
        ci.initialDataSize = 0;
        ci.pInitialData = nullptr;
        if (vkCreatePipelineCache(d->device, &ci, nullptr, &cache) != VK_SUCCESS) cache = VK_NULL_HANDLE;
        r = create_pipeline(d, compute, info, cache, out);
    }
    if (r == VK_SUCCESS && !hit && cache) store_from(d, cache, key);
    if (cache) vkDestroyPipelineCache(d->device, cache, nullptr);
    return r;
}

u32 gpu_vk_pipeline_cache_build(void** out, u64* size) {
    GpuVkPipelineCache* c = &g_cache;
    *out = nullptr;
    *size = 0;
    if (!c->on) return 0;
    os_mutex_lock(c->mutex);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    GpuPipelineCacheItem* items =
        (GpuPipelineCacheItem*)arena_push(scope.arena, (u64)(c->count + 1) * sizeof(GpuPipelineCacheItem), 8, 0);
    for (u32 i = 0; i < c->count; i++) items[i] = {c->entries[i].key, c->entries[i].blob, c->entries[i].size};
    u32 built = gpu_pipeline_cache_file_build(&c->identity, &c->loaded, items, c->count, &c->allocator, out, size);
    temp_scope_end(scope);
    if (built) c->built_count = c->count;
    os_mutex_unlock(c->mutex);
    return built;
}

void gpu_vk_pipeline_cache_write(void* bytes, u64 size) {
    GpuVkPipelineCache* c = &g_cache;
    // The name buffer is on the stack: the write may run on a compile thread.
    char tmp[GPU_PIPELINE_CACHE_PATH_MAX + 32];
    fmt_buf(tmp, sizeof tmp, "%.%.tmp", FMT_ARGS(c->path, os_process_id()));
    if (!os_write_file(tmp, bytes, size) || !os_rename_file(tmp, c->path)) {
        os_delete_file(tmp);
        QV_LOG_WARN("gpu", "pipeline cache: could not replace %; the next launch compiles what it misses", c->path);
    }
    c->allocator.free(c->allocator.user, bytes);
}

void gpu_vk_pipeline_cache_frame_step(void) {
    GpuVkPipelineCache* c = &g_cache;
    if (!c->on || c->save_in_flight || gpu_vk_compile_queue()->hold) return;
    os_mutex_lock(c->mutex);
    u32 added = c->count - c->built_count;
    os_mutex_unlock(c->mutex);
    if (added < GPU_PIPELINE_CACHE_SAVE_EVERY) return;
    u32 slot = gpu_vk_compile_take();
    if (slot == GPU_COMPILE_NONE) return;
    GpuCompileJob* job = gpu_vk_compile_job(slot);
    job->kind = GPU_COMPILE_SAVE;
    if (!gpu_vk_pipeline_cache_build(&job->save_bytes, &job->save_size)) {
        gpu_vk_compile_free(slot);
        return;
    }
    c->save_in_flight = 1;
    c->save_slot = slot;
    gpu_vk_compile_submit(slot, gpu_vk_compile_run);
}

void gpu_vk_pipeline_cache_save_done(void) {
    g_cache.save_in_flight = 0;
}

// The exit save and a background save use the same temporary name: the exit save waits for the
// one in flight, which the unheld queue runs (nothing held was ahead of it when it was submitted).
static void wait_for_background_save(void) {
    GpuVkPipelineCache* c = &g_cache;
    if (!c->save_in_flight) return;
    while (gpu_vk_compile_result(c->save_slot) == GPU_COMPILE_RUNNING) os_sleep_us(1000);
    gpu_vk_compile_collect();
}

void gpu_pipeline_cache_save(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device || !g_cache.on) return;
    wait_for_background_save();
    void* bytes;
    u64 size;
    if (gpu_vk_pipeline_cache_build(&bytes, &size)) gpu_vk_pipeline_cache_write(bytes, size);
}

void gpu_vk_pipeline_cache_shutdown(void) {
    GpuVkPipelineCache* c = &g_cache;
    if (!c->mutex) return;
    if (c->on && c->count > c->built_count) {
        void* bytes;
        u64 size;
        if (gpu_vk_pipeline_cache_build(&bytes, &size)) gpu_vk_pipeline_cache_write(bytes, size);
    }
    os_mutex_destroy(c->mutex);
    os_mutex_destroy(c->locked.mutex);
    // The heap holds every blob copy, the entry array and the loaded payload.
    tlsf_destroy(c->heap);
    *c = {};
}
