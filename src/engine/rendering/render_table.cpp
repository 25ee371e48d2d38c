// render_table.cpp: draw buckets, handle and four-part key functions, texture cache naming, the
// 4 x 4 order and the small integer helpers.
#include "engine/rendering/render_table.h"

#include <string.h>

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer.h"
#include "lib/blob_asset.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Finds or creates draw buckets in an append-only record array, reached through a linear-probed
// table of u16 record indices. A lookup hashes the key parts and probes; a miss may double the
// slots and grow the records before it appends. The slots can be rebuilt from the records at any
// time, so the records are the lasting state. The remaining functions use none of the table's
// state: they hash and compare keys, name cached textures, order pixels and do small integer
// steps.
#define TAG RENDERER_LOG_TAG

void draw_bucket_table_init(DrawBucketTable* t, const Allocator* allocator, u32 slot_count, u32 max_capacity,
                            u32* ceiling_flag) {
    QV_ASSERTF(slot_count && !(slot_count & (slot_count - 1)),
               "draw_bucket_table_init: slot count % is not a power of two", slot_count);
    memset(t, 0, sizeof *t);
    t->record_allocator = *allocator;
    t->slot_allocator = *allocator;
    t->max_capacity = max_capacity;
    t->ceiling_flag = ceiling_flag;
    t->slot_count = slot_count;
    t->mask = slot_count - 1;
    t->slots_bytes = (u64)slot_count * sizeof(u16);
    t->slots = (u16*)allocator->alloc(allocator->user, t->slots_bytes, alignof(u16), 0);
    // Two 0xFF bytes make a u16 equal to DRAW_BUCKET_NONE, so every slot starts empty.
    memset(t->slots, 0xFF, t->slots_bytes);
}

void draw_bucket_table_release(DrawBucketTable* t) {
    if (t->records) t->record_allocator.free(t->record_allocator.user, t->records);
    if (t->slots) t->slot_allocator.free(t->slot_allocator.user, t->slots);
    memset(t, 0, sizeof *t);
}

static u32 hash_mix(u32 seed, u32 value) {
    return seed ^ (value + 0x9E3779B9u + (seed << 6) + (seed >> 2));
}

u32 draw_bucket_hash(u32 pipeline, u32 geometry, u32 material, u64 key) {
    u32 h = hash_mix(pipeline, geometry);
    h = hash_mix(h, material);
    h = hash_mix(h, (u32)key);
    return hash_mix(h, (u32)(key >> 32));
}

// The slot holding the match, or the empty slot where probing stopped.
static u32 draw_bucket_probe(const DrawBucketTable* t, u32 pipeline, u32 geometry, u32 material, u64 key) {
    u32 slot = draw_bucket_hash(pipeline, geometry, material, key) & t->mask;
    // Ends because an empty slot is always left: the growth test in renderer_table_draw_bucket
    // keeps the table at most half full.
    for (;;) {
        u16 at = t->slots[slot];
        if (at == DRAW_BUCKET_NONE) return slot;
        const DrawBucketRecord* b = &t->records[at];
        if (b->pipeline == pipeline && b->geometry == geometry && b->material == material && b->key == key) return slot;
        slot = (slot + 1) & t->mask;
    }
}

static void draw_bucket_rehash(DrawBucketTable* t, u32 slot_count) {
    t->slots_bytes = (u64)slot_count * sizeof(u16);
    t->slots = (u16*)t->slot_allocator.realloc(t->slot_allocator.user, t->slots, t->slots_bytes, 0);
    t->slot_count = slot_count;
    t->mask = slot_count - 1;
    // The old slot contents mean nothing under the new mask, so they are wiped and each record is
    // placed again from its stored key.
    memset(t->slots, 0xFF, t->slots_bytes);
    for (u32 i = 0; i < t->count; i++) {
        const DrawBucketRecord* b = &t->records[i];
        t->slots[draw_bucket_probe(t, b->pipeline, b->geometry, b->material, b->key)] = (u16)i;
    }
}

u16 renderer_table_draw_bucket(RendererState* renderer, DrawBucketTable* t, u32 pipeline, u32 geometry, u32 material,
                               u64 material_handle, u64 key, u32 word1, u32 word2) {
    (void)renderer;  // the table carries everything it needs, the ceiling flag included
    u32 slot = draw_bucket_probe(t, pipeline, geometry, material, key);
    if (t->slots[slot] != DRAW_BUCKET_NONE) return t->slots[slot];
    // Grows before an insert would leave the table over half full: with 8 slots the fourth bucket
    // still fits (8 < 8 fails), while the fifth (8 < 10) doubles them to 16. The mask changes with
    // the size, so the slot must be probed again.
    if (t->slot_count < 2 * t->count + 2) {
        draw_bucket_rehash(t, t->slot_count * 2);
        slot = draw_bucket_probe(t, pipeline, geometry, material, key);
    }
    if (t->count > 0xFFFDu) {
        renderer_warn_bucket_ceiling(t->ceiling_flag, "draw");
        return DRAW_BUCKET_NONE;
    }
    if (t->count == t->capacity) {
        // Capacity runs 0, 8, 16 and so on, cut to the bound: a bound of 20 gives 8, 16, 20, and
        // the 21st bucket asserts. The realloc may move the array, so keep indices, not
        // DrawBucketRecord pointers, across calls.
        u32 grown = t->capacity ? t->capacity * 2 : 8;
        if (t->max_capacity && grown > t->max_capacity) grown = t->max_capacity;
        QV_ASSERTF(grown > t->count, "renderer_table_draw_bucket: the table's bound (%) is reached", t->max_capacity);
        t->records = (DrawBucketRecord*)t->record_allocator.realloc(t->record_allocator.user, t->records,
                                                              (u64)grown * sizeof(DrawBucketRecord), 0);
        t->capacity = grown;
    }
    DrawBucketRecord* b = &t->records[t->count];
    memset(b, 0, sizeof *b);
    b->pipeline = pipeline;
    b->geometry = geometry;
    b->material = material;
    b->material_handle = material_handle;
    b->word1 = word1;
    b->word2 = word2;
    b->key = key;
    t->slots[slot] = (u16)t->count;
    return (u16)t->count++;
}

void renderer_warn_bucket_ceiling(u32* flag, const char* name) {
    if (flag && *flag) return;
    if (flag) *flag = 1;
    QV_LOG_ERROR(TAG,
                 "renderer: % bucket ceiling (%) reached -- excess draws dropped this frame. the scene has more "
                 "distinct (pipeline, geometry, material) combinations than the u16 bucket index allows",
                 name, DRAW_BUCKET_MAX);
}

u32 handle_key_hash(const void* key) {
    u64 k;
    memcpy(&k, key, sizeof k);
    u32 h = (u32)k, high = (u32)(k >> 32);
    // FNV-1a steps over the high word's bytes, lowest first, with the low word in place of the
    // usual offset basis. Each step is reversible, so two different handles with equal high words
    // never collide.
    for (u32 i = 0; i < 4; i++) h = (h ^ ((high >> (8 * i)) & 0xFFu)) * 16777619u;
    return h;
}

u32 handle_key_equal(const void* a, const void* b) {
    u32 x[2], y[2];
    memcpy(x, a, sizeof x);
    memcpy(y, b, sizeof y);
    return x[1] == y[1] && x[0] == y[0];
}

u32 key4_hash(const Key4* key) {
    u32 h = key->k0;
    const u32 parts[4] = {key->k1, key->k2, (u32)key->k3, (u32)(key->k3 >> 32)};
    for (u32 v : parts) h = hash_mix(h, v);
    return h;
}

u32 key4_equal(const Key4* a, const Key4* b) {
    // Compares members, not bytes, because the u64 after three u32 members can leave padding with
    // unspecified content.
    return a->k0 == b->k0 && a->k1 == b->k1 && a->k2 == b->k2 && a->k3 == b->k3;
}

const char* texture_codec_name(u32 format) {
    if (format == TEX_FORMAT_RGBA8) return "rgba8";
    return tex_codec_name(gpu_get_native_codec(format));
}

const char* texture_ktx_cache_name(const TextureBlobAsset* texture, Allocator* allocator) {
    String s = string_fmt(allocator, "%_%.ktx",
                          FMT_ARGS(blob_string_text(&texture->image.path), texture_codec_name(texture->format)));
    return s.value;
}

void ordered_4x4_offset(u32 index, u32* first, u32* second) {
    // Bits 0 and 2 of the index form second; bits 1 and 3 are XORed into it to form first, so no
    // two of the 16 steps share a cell. Steps 0 to 4 give (0,0), (2,2), (2,0), (0,2), (1,1), and
    // index 16 starts over.
    u32 s = 2 * (index & 1) + ((index >> 2) & 1);
    *second = s;
    *first = s ^ (2 * ((index >> 1) & 1) + ((index >> 3) & 1));
}

GpuTexture texture_array_make_nonempty(const GpuTextureLayer* layers, u32 count) {
    return count ? gpu_make_texture_array(layers, count) : 0;
}

GpuTexture texture_array_make_if_any(const GpuTextureLayer* layers, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (layers[i].data) return gpu_make_texture_array(layers, count);
    return 0;
}

u32 ceil_log2_minus_one(u32 n) {
    // __builtin_clz is undefined for 0, which n = 1 would pass. Above that, n = 5 and n = 8 both
    // give 32 - 29 - 1 = 2, and n = 9 gives 3.
    if (n < 2) return 0;
    return 32u - (u32)__builtin_clz(n - 1) - 1;
}

u32 callback_return_zero(void* user) {
    (void)user;
    return 0;
}

u32 callback_return_one(void* user) {
    (void)user;
    return 1;
}
