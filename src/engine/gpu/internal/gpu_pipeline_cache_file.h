// gpu_pipeline_cache_file.h: the bytes of the pipeline cache file: its header record, the checks a
// file read from disk must pass before anything in it is used, the lookup of a key in an accepted
// payload and the build of a new file from the loaded payload and the blobs compiled this run.
// Callers: the backend's pipeline cache (gpu_vulkan_pipeline_cache.cpp) and its tests and fuzz
// target. Pure functions over memory: no device, no files, no log.
// Threads: any; nothing here keeps state.
// Layout, little-endian: the header below (112 bytes), then the payload: a u64 entry count N,
// N entries {u64 key, u32 blob offset from the payload's start, u32 blob size} with keys strictly
// ascending, then the blobs back to back in entry order.
// Never: reads outside the bytes it was given; trusts an offset, count or size of a file before
// checking it against the file's length in 64-bit arithmetic.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"

#define GPU_PIPELINE_CACHE_VERSION 2u
#define GPU_PIPELINE_CACHE_HEADER_SIZE 112u
#define GPU_PIPELINE_CACHE_ENTRY_SIZE 16u
#define GPU_PIPELINE_CACHE_VK_HEADER_SIZE 32u  // a driver blob's own header, version one

// What a file must have been written for: the graphics backend and the adapter and driver.
struct GpuPipelineCacheIdentity {
    u32 backend;  // GPU_BACKEND_VULKAN
    u32 vendor_id;
    u32 device_id;
    u64 driver_version;
    u64 uuid_lo, uuid_hi;  // the driver's pipeline cache UUID, first and second 8 bytes
};

// The file's first 112 bytes (a blob asset whose `data` array is the payload).
struct GpuPipelineCacheBlob {
    BlobAssetHeader header;
    u32 cache_version;  // GPU_PIPELINE_CACHE_VERSION
    u32 backend;
    u32 vendor_id;
    u32 device_id;
    u64 driver_version;
    u64 uuid_lo;
    u64 uuid_hi;
    BlobPtr data;  // offset 16: the payload starts right after this header
};
static_assert(sizeof(GpuPipelineCacheBlob) == GPU_PIPELINE_CACHE_HEADER_SIZE, "GpuPipelineCacheBlob layout");
static_assert(offsetof(GpuPipelineCacheBlob, cache_version) == 56 && offsetof(GpuPipelineCacheBlob, backend) == 60 &&
                  offsetof(GpuPipelineCacheBlob, vendor_id) == 64 && offsetof(GpuPipelineCacheBlob, device_id) == 68 &&
                  offsetof(GpuPipelineCacheBlob, driver_version) == 72 &&
                  offsetof(GpuPipelineCacheBlob, uuid_lo) == 80 && offsetof(GpuPipelineCacheBlob, uuid_hi) == 88 &&
                  offsetof(GpuPipelineCacheBlob, data) == 96,
              "GpuPipelineCacheBlob layout");

// An accepted payload: `count` entries at payload + 8, every blob inside `size` bytes.
struct GpuPipelineCachePayload {
    const u8* bytes;
    u64 size;
    u32 count;
};

// A blob compiled this run, for the build (sorted by key, keys distinct).
struct GpuPipelineCacheItem {
    u64 key;
    const void* blob;
    u32 size;
};

// Why a file was refused, for the tests and the one log line; GPU_CACHE_FILE_OK when accepted.
enum GpuPipelineCacheFileCheck {
    GPU_CACHE_FILE_OK = 0,
    GPU_CACHE_FILE_SHORT,     // 111 bytes or fewer
    GPU_CACHE_FILE_HEADER,    // magic, blob version, type hash or asset size
    GPU_CACHE_FILE_VERSION,   // cache_version
    GPU_CACHE_FILE_IDENTITY,  // backend, adapter, driver or UUID of another run
    GPU_CACHE_FILE_PAYLOAD,   // the payload array's type or range
    GPU_CACHE_FILE_ENTRIES,   // entry count, a blob range, or keys out of order
};

// Checks a whole file against this run's identity; on GPU_CACHE_FILE_OK `out` points into `bytes`.
u32 gpu_pipeline_cache_file_check(const void* bytes, u64 size, const GpuPipelineCacheIdentity* identity,
                                  GpuPipelineCachePayload* out);
// The blob stored under `key` in an accepted payload: 1 with its bytes (inside the payload) and
// size, else 0.
u32 gpu_pipeline_cache_file_find(const GpuPipelineCachePayload* payload, u64 key, const void** blob, u32* size);
// Whether a blob is the driver's for this run's device: its Vulkan pipeline cache header (header
// size at least 32 bytes and within the blob, header version one, vendor id, device id and pipeline
// cache UUID) matches the identity. A blob that does not goes to no driver.
u32 gpu_pipeline_cache_blob_fits(const void* blob, u32 size, const GpuPipelineCacheIdentity* identity);
// A whole file: the loaded payload's entries merged with `items` (an item replaces a loaded entry
// of the same key). 0 when there is no entry at all, or the payload would reach 4 GiB, or the
// allocation fails; else 1 with the file in one allocation of `allocator` and its length.
u32 gpu_pipeline_cache_file_build(const GpuPipelineCacheIdentity* identity, const GpuPipelineCachePayload* loaded,
                                  const GpuPipelineCacheItem* items, u32 item_count, Allocator* allocator, void** out,
                                  u64* out_size);
