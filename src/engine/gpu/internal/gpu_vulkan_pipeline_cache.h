// gpu_vulkan_pipeline_cache.h: the pipeline cache of the Vulkan backend: the driver's compiled
// form of each pipeline kept under the pipeline's 64-bit key, loaded from the per-user file
// "pipeline_cache/vulkan.qva" at gpu_init, handed back to the driver as the initial data of a
// single-pipeline VkPipelineCache, extended by every creation that missed, written in the
// background every 16 new blobs and at exit (gpu_pipeline_cache_save).
// Callers: gpu_init and gpu_shutdown, gpu_begin_frame (the background save), the pipeline
// creations (gpu_vk_create_with_cache) on the main thread and on the "gpu-compile" threads, and
// the compile queue (the save job).
// Threads: lookups and stores from the main thread and the compile threads, under the cache mutex;
// the loaded table is read-only after load; everything else on the main thread.
// Never: hands the driver bytes from a file that failed a check, or a blob whose own header names
// another device; makes a creation fail (a blob the
// driver refuses is compiled without); writes the file other than through "%.%.tmp" and a rename.
#pragma once

#include "engine/gpu/internal/gpu_pipeline_cache_file.h"
#include "engine/gpu/internal/gpu_vulkan.h"

// Adapters of this PCI vendor keep their own cache of compiled pipelines: ours is off there.
#define GPU_PIPELINE_CACHE_OFF_VENDOR 0x10DEu
// Blobs stored since the last file build that start a background save.
#define GPU_PIPELINE_CACHE_SAVE_EVERY 16u
#define GPU_PIPELINE_CACHE_PATH_MAX 1024u

// gpu_init, with the device made: sets this run's identity, reads and checks the file, logs one
// INFO line "vulkan: pipeline cache % (% entries)".
void gpu_vk_pipeline_cache_load(GpuDevice* d);
// 1 when the cache is on (it has a file path).
u32 gpu_vk_pipeline_cache_on(void);
// The blob under a key: this run's first, then the loaded file's. The bytes stay valid until
// shutdown. 0 when there is none or the cache is off.
u32 gpu_vk_pipeline_cache_lookup(u64 key, const void** blob, u32* size);
// Keeps a copy of a driver blob under a key (nothing when the key is already kept, the cache is
// off or the blob is empty).
void gpu_vk_pipeline_cache_store(u64 key, const void* blob, u32 size);
// Creates a pipeline through a single-pipeline VkPipelineCache seeded with the key's blob, and
// on a miss stores what the driver then holds. `create_info` is a VkGraphicsPipelineCreateInfo
// (compute 0) or a VkComputePipelineCreateInfo (compute 1). Any thread.
VkResult gpu_vk_create_with_cache(GpuDevice* d, u32 compute, const void* create_info, u64 key, VkPipeline* out);

// gpu_begin_frame: starts a background save once 16 blobs were stored since the last build, when
// none is in flight, the compile queue is not held and a compile slot is free.
void gpu_vk_pipeline_cache_frame_step(void);
// The compile queue's collection: the background save's job has run.
void gpu_vk_pipeline_cache_save_done(void);
// A whole file of the loaded and stored entries (0 when off or empty), in the cache's allocator;
// records the stored count as the last build's.
u32 gpu_vk_pipeline_cache_build(void** out, u64* size);
// Writes the file through "<path>.<pid>.tmp" and a rename, then frees the bytes; a failure deletes
// the temporary file and logs a WARN line. Any thread.
void gpu_vk_pipeline_cache_write(void* bytes, u64 size);
// gpu_shutdown, after the compile threads stopped: writes the file when blobs were stored after
// the last build, then frees everything.
void gpu_vk_pipeline_cache_shutdown(void);

// For tests: this run's identity, the file path ("" when off), the blobs stored this run and
// whether a background save is in flight.
const GpuPipelineCacheIdentity* gpu_vk_pipeline_cache_identity(void);
const char* gpu_vk_pipeline_cache_path(void);
u32 gpu_vk_pipeline_cache_stored(void);
u32 gpu_vk_pipeline_cache_saving(void);
