// renderer_texture_asset.cpp: the texture cache, the upload queue and its three frame steps.
#include "engine/rendering/renderer_texture_asset.h"

#include <string.h>

#include <new>

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/rendering/internal/slot_table.h"
#include "engine/rendering/renderer.h"
#include "lib/memory.h"
#include "os/os_log.h"

// Turns cooked texture assets into GPU textures and remembers them in an open-addressed hash index
// over a dense entry array. A request either creates its texture on the spot or, for KTX data,
// joins a queue that is drained in frame steps. The begin step picks a run of items from the
// queue's front and creates their upload records, the copy step shares that run between lanes
// through an atomic cursor, and the finish step enters the results in the cache and drops the run.
// The steps must go in that order, with all copying done before the finish, because they share the
// run's length and the record arena.
#define TAG RENDERER_LOG_TAG

namespace {

constexpr u64 kEmptySlot = ~0ull;

// Starts from the handle's low half and mixes in the four bytes of the high half, lowest first,
// with the FNV-1a xor and multiply. Handles that differ only in generation therefore spread over
// the index.
u32 texture_handle_hash(AssetHandle h) {
    u32 hash = (u32)h;
    u32 generation = (u32)(h >> 32);
    for (u32 i = 0; i < 4; ++i) hash = (hash ^ ((generation >> (8 * i)) & 0xFFu)) * 16777619u;
    return hash;
}

// Linear probing that stops at the first empty slot. It ends because cache_add keeps at least half
// of the slots empty.
i64 cache_find(const RendererTextureCache* c, AssetHandle asset) {
    u32 hash = texture_handle_hash(asset);
    for (u32 i = hash & c->index_mask;; i = (i + 1) & c->index_mask) {
        u64 slot = c->index[i];
        if (slot == kEmptySlot) return -1;
        // The stored hash filters out most mismatches without touching the entry; the full handle
        // decides, since two handles can share a hash.
        if ((u32)slot == hash && c->entries[slot >> 32].asset == asset) return (i64)(slot >> 32);
    }
}

void index_enter(RendererTextureCache* c, u32 entry) {
    u32 hash = texture_handle_hash(c->entries[entry].asset);
    u32 i = hash & c->index_mask;
    while (c->index[i] != kEmptySlot) i = (i + 1) & c->index_mask;
    // Entry 3 with hash 0x10 is stored as 0x0000000300000010.
    c->index[i] = (u64)entry << 32 | hash;
}

// Does not look for an existing entry, so callers check with cache_find first.
void cache_add(RendererState* r, AssetHandle asset, GpuTexture texture) {
    RendererTextureCache* c = r->texture_cache;
    u32 n = c->entry_count;
    // Half full at most: doubled, every entry re-entered.
    if (c->index_mask + 1 < 2 * n + 2) {
        u32 slots = (c->index_mask + 1) * 2;
        c->index = arena_push_array(c->arena, u64, slots);
        slot_table_fill_empty(c->index, slots);
        c->index_mask = slots - 1;
        for (u32 e = 0; e < n; ++e) index_enter(c, e);
    }
    c->entries = (RendererTextureEntry*)arena_array_grow(c->arena, c->entries, &c->entry_capacity, n + 1,
                                                         sizeof(RendererTextureEntry));
    c->entries[n] = {asset, texture};
    c->entry_count = n + 1;
    // Must follow the write of the entry, because the hash is taken from the stored handle.
    index_enter(c, n);
    r->texture_cache_count = c->entry_count;
}

const TextureBlobAsset* texture_record(AssetSystem* assets, AssetHandle asset) {
    return (const TextureBlobAsset*)asset_get_blob(assets, asset);
}

bool is_ktx(const u8* bytes, u32 size) {
    // The size test comes first so that short data is never read past its end.
    return size >= 12 && bytes[0] == 0xAB && bytes[1] == 'K' && bytes[2] == 'T' && bytes[3] == 'X';
}

// The queued asset's bytes as they are now: a hot reload frees the bytes seen at queue time and an
// unload frees the asset, so a queued item holds its handle and reads the bytes when it begins.
bool item_resolve(RendererTextureUploadItem* item) {
    AssetSystem* assets = item->assets;
    const TextureBlobAsset* t = asset_is_ready(assets, item->asset) ? texture_record(assets, item->asset) : nullptr;
    u32 size = 0;
    const u8* bytes = t ? (const u8*)asset_ref_bytes(assets, &t->image, &size) : nullptr;
    item->bytes = bytes;
    item->size = size;
    // Non-null bytes imply a non-null record, so the format is read only when there is one.
    return bytes && is_ktx(bytes, size) && t->format != TEX_FORMAT_RAW_R16;
}

}  // namespace

void renderer_textures_init(RendererState* r) {
    auto* c = arena_push_type(r->arena, RendererTextureCache);
    // The atomic lives in raw arena memory, so it is constructed in place here and destroyed by
    // hand in renderer_textures_release.
    new (&c->cursor) std::atomic<u32>(0);
    c->arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    c->queue_arena = ARENA_CREATE(QV_MB(16), QV_KB(4));
    c->record_arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_set_name(c->arena, "renderer: texture cache");
    arena_set_name(c->queue_arena, "renderer: texture upload queue");
    arena_set_name(c->record_arena, "renderer: texture upload records");
    arena_allocator(&c->record_alloc, c->record_arena);
    c->entries = (RendererTextureEntry*)arena_array_grow(c->arena, nullptr, &c->entry_capacity, 64,
                                                         sizeof(RendererTextureEntry));
    c->index = arena_push_array(c->arena, u64, 256);
    slot_table_fill_empty(c->index, 256);
    c->index_mask = 255;
    c->queue = (RendererTextureUploadItem*)arena_array_grow(c->queue_arena, nullptr, &c->queue_capacity, 64,
                                                            sizeof(RendererTextureUploadItem));
    r->texture_cache = c;
}

void renderer_textures_release(RendererState* r) {
    RendererTextureCache* c = r->texture_cache;
    if (!c) return;
    for (u32 i = 0; i < c->entry_count; ++i) gpu_destroy_texture(c->entries[i].texture);
    arena_destroy(c->arena);
    arena_destroy(c->queue_arena);
    arena_destroy(c->record_arena);
    // Still valid here: the cache struct lies in the renderer's own arena, not in the three just
    // destroyed.
    c->cursor.~atomic();
    r->texture_cache = nullptr;
    r->texture_cache_count = 0;
}

GpuTexture renderer_texture_from_asset(RendererState* r, AssetSystem* assets, AssetHandle asset) {
    RendererTextureCache* c = r->texture_cache;
    i64 hit = cache_find(c, asset);
    if (hit >= 0) return c->entries[hit].texture;
    const TextureBlobAsset* t = texture_record(assets, asset);
    if (!t) return 0;
    u32 size = 0;
    const void* bytes = asset_ref_bytes(assets, &t->image, &size);
    if (!bytes || !size) return 0;
    GpuTextureDesc d = {};
    d.data = bytes;
    d.size = size;
    if (t->format == TEX_FORMAT_RAW_R16) {
        // Two bytes per texel, computed in 64 bits so that large dimensions cannot wrap: 1024 x
        // 1024 needs 2097152 bytes.
        if ((u64)size != (u64)t->width * t->height * 2) {
            QV_LOG_ERROR(TAG, "renderer: R16 texture is % bytes, expected %x%", size, t->width, t->height);
            return 0;
        }
        d.data_type = GPU_TEXTURE_DATA_R16;
        d.width = t->width;
        d.height = t->height;
    } else {
        d.data_type = GPU_TEXTURE_DATA_ENCODED;
        d.srgb = t->is_srgb;
    }
    GpuTexture texture = gpu_make_texture(&d);
    if (texture) cache_add(r, asset, texture);
    return texture;
}

bool renderer_texture_cached(const RendererState* r, AssetHandle asset) {
    return r->texture_cache && cache_find(r->texture_cache, asset) >= 0;
}

// Returns 1 when the texture is cached, queued or was just made, and 0 when there are no bytes or
// the creation failed. A 1 therefore doesn't promise that the texture exists yet.
i32 renderer_texture_queue_upload(RendererState* r, AssetSystem* assets, AssetHandle asset) {
    RendererTextureCache* c = r->texture_cache;
    const u8* bytes = nullptr;
    u32 size = 0;
    const TextureBlobAsset* t = asset_is_ready(assets, asset) ? texture_record(assets, asset) : nullptr;
    if (t) bytes = (const u8*)asset_ref_bytes(assets, &t->image, &size);
    // Tested before the bytes, so a cached texture counts even when its asset is no longer ready.
    if (cache_find(c, asset) >= 0) return 1;
    if (!bytes || !size) return 0;
    if (!is_ktx(bytes, size) || t->format == TEX_FORMAT_RAW_R16)
        return renderer_texture_from_asset(r, assets, asset) != 0;
    for (u32 i = 0; i < c->queue_count; ++i)
        if (c->queue[i].asset == asset) return 1;
    c->queue = (RendererTextureUploadItem*)arena_array_grow(c->queue_arena, c->queue, &c->queue_capacity,
                                                            c->queue_count + 1, sizeof(RendererTextureUploadItem));
    c->queue[c->queue_count++] = {assets, asset, bytes, size, nullptr};
    return 1;
}

// Asking has a side effect: a ready asset gets its texture made here at once, KTX or not,
// bypassing the queue.
bool renderer_texture_asset_ready(RendererState* r, AssetSystem* assets, AssetHandle asset) {
    if (!r || !assets || !asset_is_ready(assets, asset)) return false;
    return renderer_texture_from_asset(r, assets, asset) != 0;
}

// Without this, a frame that skips the begin step would report the previous frame's numbers.
void renderer_texture_uploads_frame_start(RendererState* r) {
    if (!r->texture_cache) return;
    r->texture_cache->last_count = 0;
    r->texture_cache->last_bytes = 0;
}

void renderer_texture_uploads_begin(RendererState* r) {
    RendererTextureCache* c = r->texture_cache;
    u32 kept = 0;
    // An asset made at once since it was queued already has its texture: a second would only
    // shadow it in the cache.
    for (u32 i = 0; i < c->queue_count; ++i) {
        // Compacts in place and keeps the order of the survivors.
        if (cache_find(c, c->queue[i].asset) < 0 && item_resolve(&c->queue[i])) c->queue[kept++] = c->queue[i];
    }
    c->queue_count = kept;
    u32 begun = 0;
    u64 bytes = 0;
    for (u32 i = 0; i < c->queue_count; ++i) {
        RendererTextureUploadItem* item = &c->queue[i];
        // The first item ignores the budget, so a texture larger than it cannot block the queue.
        // With a budget of 10 and sizes 6, 3 and 4, two items begin (9) and the third waits (13).
        // Stopping instead of skipping keeps the begun items a prefix of the queue, which the
        // later steps rely on.
        if (i > 0 && c->budget && bytes + item->size > c->budget) break;
        u32 try_later = 0;
        item->record = gpu_texture_upload_try_begin_ktx(item->bytes, item->size, &c->record_alloc, &try_later);
        if (try_later) {
            // Later items can wait for another frame; the first goes through the plain begin call
            // instead, so that the queue advances.
            if (i > 0) break;
            item->record = gpu_texture_upload_begin_ktx(item->bytes, item->size, &c->record_alloc);
        }
        // An item whose record came back null counts too, so the finish step reaches it, logs it
        // and removes it.
        ++begun;
        bytes += item->size;
    }
    c->begun_count = c->last_count = begun;
    c->begun_bytes = c->last_bytes = bytes;
    c->cursor.store(0, std::memory_order_release);
}

void renderer_texture_uploads_copy(RendererState* r) {
    RendererTextureCache* c = r->texture_cache;
    for (;;) {
        // Each fetch hands out a different index, so no item is copied twice. Every lane leaves on
        // one index past the end: 5 items and 4 lanes leave the cursor at 9, hence the reset in
        // the begin step.
        u32 i = c->cursor.fetch_add(1, std::memory_order_acq_rel);
        if (i >= c->begun_count) return;
        const RendererTextureUploadItem& item = c->queue[i];
        gpu_texture_upload_write(item.record, item.bytes);  // a null record is skipped
    }
}

void renderer_texture_uploads_finish(RendererState* r) {
    RendererTextureCache* c = r->texture_cache;
    u32 n = c->begun_count;
    for (u32 i = 0; i < n; ++i) {
        RendererTextureUploadItem& item = c->queue[i];
        if (!item.record) {
            QV_LOG_ERROR(TAG, "renderer: texture upload of % bytes failed to begin", item.size);
            continue;
        }
        gpu_texture_upload_end(item.record);
        cache_add(r, item.asset, item.record->texture);
    }
    // Moves the items that were not begun to the front, with memmove because the ranges can
    // overlap: with 5 queued and 3 begun, items 3 and 4 become 0 and 1.
    memmove(c->queue, c->queue + n, (u64)(c->queue_count - n) * sizeof(RendererTextureUploadItem));
    c->queue_count -= n;
    // A copy or finish without a new begin then finds nothing to do; the statistics are kept in
    // separate fields and survive.
    c->begun_count = 0;
    arena_reset(c->record_arena);  // every record of this frame has ended
}

u64 renderer_texture_upload_stats(const RendererState* r, u32* count) {
    if (count) *count = r->texture_cache->last_count;
    return r->texture_cache->last_bytes;
}

// Items already begun count as pending until the finish step removes them.
u32 renderer_texture_uploads_pending(const RendererState* r) {
    return r->texture_cache ? r->texture_cache->queue_count : 0;
}

// Entries are numbered in the order they were added, so a caller can walk them from 0 until the
// returned handle is 0.
GpuTexture renderer_texture_cache_entry(const RendererState* r, u32 i, AssetHandle* out) {
    const RendererTextureCache* c = r ? r->texture_cache : nullptr;
    if (!c || i >= c->entry_count) {
        if (out) *out = 0;
        return 0;
    }
    if (out) *out = c->entries[i].asset;
    return c->entries[i].texture;
}

u32 renderer_texture_srv_index(u32 kind, GpuTexture texture) {
    switch (kind) {
        case 1:
            return gpu_get_descriptor_index(texture);
        case 2:
            return gpu_get_texture_array_srv_index(texture);
        case 3:
            return gpu_get_texture_3d_srv_index(texture);
        default:
            return gpu_get_texture_srv_index(texture);
    }
}
