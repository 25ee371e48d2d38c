// The pipeline cache file's bytes: the checks of a file from disk, lookups in its payload, the build
// of the next file.
#include "engine/gpu/internal/gpu_pipeline_cache_file.h"

#include <string.h>

// Turns a cache file into a sorted table of keyed blobs and back. gpu_pipeline_cache_file_check
// validates the header and the table and fills a GpuPipelineCachePayload that points into the
// caller's bytes, so those bytes must outlive it. gpu_pipeline_cache_file_find relies on the key
// order that check has proved. gpu_pipeline_cache_file_build runs merge twice over the loaded
// payload and the new items, first to size the file and then to write it.
static u64 read_u64(const u8* p) {
    u64 v;
    // A copy instead of a cast, because a field in the file's bytes need not be aligned for a u64.
    memcpy(&v, p, 8);
    return v;
}
static u32 read_u32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// Entry i of a payload: key, blob offset, blob size.
static void entry_at(const GpuPipelineCachePayload* p, u64 i, u64* key, u32* offset, u32* size) {
    // The first 8 bytes of the payload hold the entry count, so the table starts behind them.
    const u8* e = p->bytes + 8 + GPU_PIPELINE_CACHE_ENTRY_SIZE * i;
    *key = read_u64(e);
    *offset = read_u32(e + 8);
    *size = read_u32(e + 12);
}

u32 gpu_pipeline_cache_file_check(const void* bytes, u64 size, const GpuPipelineCacheIdentity* id,
                                  GpuPipelineCachePayload* out) {
    *out = {};
    // The output is already zeroed here, so a refused file leaves a payload with count 0, in which
    // a lookup finds nothing.
    if (!bytes || size < GPU_PIPELINE_CACHE_HEADER_SIZE) return GPU_CACHE_FILE_SHORT;
    GpuPipelineCacheBlob h;
    memcpy(&h, bytes, sizeof h);
    if (h.header.magic != QV_BLOB_ASSET_MAGIC || h.header.version != QV_BLOB_ASSET_VERSION ||
        h.header.asset_type_hash != blob_type_hash("GpuPipelineCacheBlob") || h.header.asset_size != size)
        return GPU_CACHE_FILE_HEADER;
    if (h.cache_version != GPU_PIPELINE_CACHE_VERSION) return GPU_CACHE_FILE_VERSION;
    if (h.backend != id->backend || h.vendor_id != id->vendor_id || h.device_id != id->device_id ||
        h.driver_version != id->driver_version || h.uuid_lo != id->uuid_lo || h.uuid_hi != id->uuid_hi)
        return GPU_CACHE_FILE_IDENTITY;
    // The payload array is relative to the field at byte 96; it may not reach back into the header.
    i64 start = (i64)offsetof(GpuPipelineCacheBlob, data) + h.data.offset;
    // The start is signed, so a negative offset ends up below the header size and is refused
    // before the cast to u64. The 8 bytes demanded at the end are the entry count read next.
    if (h.data.type_size != 1 || h.data.typehash != blob_type_hash("u8") || start < GPU_PIPELINE_CACHE_HEADER_SIZE ||
        (u64)start + h.data.size > size || h.data.size < 8)
        return GPU_CACHE_FILE_PAYLOAD;
    GpuPipelineCachePayload p = {(const u8*)bytes + start, h.data.size, 0};
    u64 n = read_u64(p.bytes);
    // Dividing the space keeps a huge count from wrapping a product; once this passes, the
    // multiplication for the table's end cannot overflow.
    if ((p.size - 8) / GPU_PIPELINE_CACHE_ENTRY_SIZE < n) return GPU_CACHE_FILE_ENTRIES;
    u64 table_end = 8 + GPU_PIPELINE_CACHE_ENTRY_SIZE * n;
    u64 previous = 0;
    for (u64 i = 0; i < n; i++) {
        u64 key;
        u32 offset, length;
        entry_at(&p, i, &key, &offset, &length);
        // A blob may not start inside the table or end past the payload, with the sum taken in 64
        // bits. Keys must rise strictly, which the binary search and the merge need; the first
        // entry is exempt, so key 0 is allowed there.
        if (offset < table_end || (u64)offset + length > p.size || (i && key <= previous))
            return GPU_CACHE_FILE_ENTRIES;
        previous = key;
    }
    p.count = (u32)n;  // below 2^28: the payload's size is a u32
    *out = p;
    return GPU_CACHE_FILE_OK;
}

u32 gpu_pipeline_cache_blob_fits(const void* blob, u32 size, const GpuPipelineCacheIdentity* id) {
    if (!blob || size < GPU_PIPELINE_CACHE_VK_HEADER_SIZE) return 0;
    const u8* b = (const u8*)blob;
    const u32 header_size = read_u32(b), header_version = read_u32(b + 4);
    // Compares the header Vulkan puts in front of pipeline cache data: length, version one,
    // vendor, device and the 16-byte UUID as two halves. The driver version is not part of it.
    return header_size >= GPU_PIPELINE_CACHE_VK_HEADER_SIZE && header_size <= size && header_version == 1 &&
           read_u32(b + 8) == id->vendor_id && read_u32(b + 12) == id->device_id && read_u64(b + 16) == id->uuid_lo &&
           read_u64(b + 24) == id->uuid_hi;
}

u32 gpu_pipeline_cache_file_find(const GpuPipelineCachePayload* payload, u64 key, const void** blob, u32* size) {
    u32 lo = 0, hi = payload->count;
    // Searches the half-open range lo to hi. With 5 entries and the key at index 3, mid goes 2, 4,
    // 3. A miss leaves blob and size untouched.
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        u64 k;
        u32 offset, length;
        entry_at(payload, mid, &k, &offset, &length);
        if (k < key) {
            lo = mid + 1;
        } else if (k > key) {
            hi = mid;
        } else {
            *blob = payload->bytes + offset;
            *size = length;
            return 1;
        }
    }
    return 0;
}

// Walks the merge of the loaded entries and the items in key order; an item wins over a loaded
// entry of the same key. `visit` sees every surviving entry once.
template <typename Visit>
static void merge(const GpuPipelineCachePayload* loaded, const GpuPipelineCacheItem* items, u32 item_count,
                  Visit visit) {
    u32 a = 0, b = 0, loaded_count = loaded ? loaded->count : 0;
    // Both inputs must be sorted by key. Loaded keys 2 and 5 with items 5 and 7 give loaded 2,
    // item 5, item 7.
    while (a < loaded_count || b < item_count) {
        u64 key = 0;
        u32 offset = 0, length = 0;
        if (a < loaded_count) entry_at(loaded, a, &key, &offset, &length);
        // Once the loaded side has run out, key is just 0, so that case is tested before the
        // comparison.
        if (b < item_count && (a == loaded_count || items[b].key <= key)) {
            if (a < loaded_count && items[b].key == key) a++;
            visit(items[b].key, items[b].blob, items[b].size);
            b++;
        } else {
            visit(key, (const void*)(loaded->bytes + offset), length);
            a++;
        }
    }
}

u32 gpu_pipeline_cache_file_build(const GpuPipelineCacheIdentity* id, const GpuPipelineCachePayload* loaded,
                                  const GpuPipelineCacheItem* items, u32 item_count, Allocator* allocator, void** out,
                                  u64* out_size) {
    *out = nullptr;
    *out_size = 0;
    u64 n = 0, blob_bytes = 0;
    merge(loaded, items, item_count, [&](u64, const void*, u32 length) {
        n++;
        blob_bytes += length;
    });
    if (!n) return 0;
    u64 table_end = 8 + GPU_PIPELINE_CACHE_ENTRY_SIZE * n;
    u64 payload = table_end + blob_bytes;
    // Offsets and sizes are u32 and the header's array size too.
    if (payload > 0xFFFFFFFFull) return 0;
    u64 total = GPU_PIPELINE_CACHE_HEADER_SIZE + payload;
    u8* file = (u8*)allocator->alloc(allocator->user, total, 16, 0);
    if (!file) return 0;
    GpuPipelineCacheBlob h = {};
    h.header.magic = QV_BLOB_ASSET_MAGIC;
    h.header.asset_size = total;
    h.header.asset_type_hash = blob_type_hash("GpuPipelineCacheBlob");
    h.header.version = QV_BLOB_ASSET_VERSION;
    h.cache_version = GPU_PIPELINE_CACHE_VERSION;
    h.backend = id->backend;
    h.vendor_id = id->vendor_id;
    h.device_id = id->device_id;
    h.driver_version = id->driver_version;
    h.uuid_lo = id->uuid_lo;
    h.uuid_hi = id->uuid_hi;
    // The offset counts from the data field itself, the same base the check adds back.
    h.data = {GPU_PIPELINE_CACHE_HEADER_SIZE - (i32)offsetof(GpuPipelineCacheBlob, data), (u32)payload, 1,
              blob_type_hash("u8")};
    memcpy(file, &h, sizeof h);
    u8* p = file + GPU_PIPELINE_CACHE_HEADER_SIZE;
    memcpy(p, &n, 8);
    // Blobs follow the table without gaps: sizes 10 and 6 get the offsets table_end and table_end
    // + 10.
    u64 i = 0, at = table_end;
    merge(loaded, items, item_count, [&](u64 key, const void* blob, u32 length) {
        u8* e = p + 8 + GPU_PIPELINE_CACHE_ENTRY_SIZE * i++;
        u32 offset = (u32)at;
        memcpy(e, &key, 8);
        memcpy(e + 8, &offset, 4);
        memcpy(e + 12, &length, 4);
        // An empty blob may come with a null pointer, which memcpy must not be given.
        if (length) memcpy(p + at, blob, length);
        at += length;
    });
    *out = file;
    *out_size = total;
    return 1;
}
