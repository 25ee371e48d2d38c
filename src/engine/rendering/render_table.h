// render_table.h: the small table and naming routines of the renderer: find-or-create of a draw
// bucket in a bucket table, the bucket-ceiling warning, the hash and equality of 64-bit handle keys
// and of four-part keys, the cache file name and codec name of a transcoded texture, the 16-step
// order over a 4 x 4 pixel block, colour packing to 8-bit channels, texture arrays made only when
// they would hold something, and ceil(log2 n) - 1.
// Callers: the renderer's frame preparation (buckets), its handle maps (key functions), the texture
// cache, features with dithered or interleaved passes.
// Threads: the bucket table is its owner's (the renderer's thread); the rest are pure.
// Errors: a full bucket table logs the ceiling once per flag at ERROR in "rendering" and refuses
// further buckets with DRAW_BUCKET_NONE; the caller drops that draw.
// Never: moves a bucket once made (indices stay valid for the table's life); frees the item lists
// the caller hangs on buckets.
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "lib/base.h"
#include "lib/memory.h"

struct RendererState;
struct TextureBlobAsset;

#define DRAW_BUCKET_NONE 0xFFFFu
#define DRAW_BUCKET_MAX 65534u  // indices 0 to 65533: 0xFFFF stays the empty-slot mark

// One bucket of the draw table (56 bytes; packed to 4 so the material handle sits at 12).
#pragma pack(push, 4)
struct DrawBucketRecord {
    u32 pipeline;  // key
    u32 geometry;  // key
    u32 material;  // key
    u64 material_handle;
    u32 zero0;
    u32 word1, word2;  // the caller's
    u32* items;        // null on creation; the caller's list
    u32 item_count;
    u32 zero1;
    u64 key;  // key
};
#pragma pack(pop)
static_assert(sizeof(DrawBucketRecord) == 56 && offsetof(DrawBucketRecord, material_handle) == 12 &&
                  offsetof(DrawBucketRecord, word1) == 24 && offsetof(DrawBucketRecord, items) == 32 &&
                  offsetof(DrawBucketRecord, item_count) == 40 && offsetof(DrawBucketRecord, key) == 48,
              "DrawBucketRecord layout");

// Buckets in creation order, found through an open-addressed slot array of u16 record indices.
struct DrawBucketTable {
    DrawBucketRecord* records;
    u32 count, capacity;
    u32 max_capacity;  // 0: no bound below the ceiling
    Allocator record_allocator;
    u16* slots;  // DRAW_BUCKET_NONE = empty
    u64 slots_bytes;
    u32 slot_count;  // a power of two
    u32 mask;        // slot_count - 1
    Allocator slot_allocator;
    u32* ceiling_flag;  // the owner's once-per-flag warning word
};

// An empty table with `slot_count` slots (a power of two above 0, else assertion).
void draw_bucket_table_init(DrawBucketTable* table, const Allocator* allocator, u32 slot_count, u32 max_capacity,
                            u32* ceiling_flag);
void draw_bucket_table_release(DrawBucketTable* table);
// The index of the bucket keyed by (pipeline, geometry, material, key), made when absent with the
// material handle and the two caller words of this call; DRAW_BUCKET_NONE once DRAW_BUCKET_MAX
// buckets exist (the ceiling warning is raised with "draw").
u16 renderer_table_draw_bucket(RendererState* renderer, DrawBucketTable* table, u32 pipeline, u32 geometry,
                               u32 material, u64 material_handle, u64 key, u32 word1, u32 word2);
// The bucket key hash: pipeline, then each further word mixed in with the golden-ratio step.
u32 draw_bucket_hash(u32 pipeline, u32 geometry, u32 material, u64 key);
// Logs "renderer: <name> bucket ceiling (65534) reached ..." at ERROR when *flag is 0, then sets it.
void renderer_warn_bucket_ceiling(u32* flag, const char* name);

// Keys of the renderer's handle maps: 64-bit handles (slot in the low half, generation in the high).
u32 handle_key_hash(const void* key);
u32 handle_key_equal(const void* a, const void* b);

struct Key4 {
    u32 k0, k1, k2;
    u64 k3;
};
u32 key4_hash(const Key4* key);
u32 key4_equal(const Key4* a, const Key4* b);

// "rgba8" for TEX_FORMAT_RGBA8, else the name of the codec the GPU backend transcodes the format to.
const char* texture_codec_name(u32 format);
// "<image path>_<codec name>.ktx" from the allocator.
const char* texture_ktx_cache_name(const TextureBlobAsset* texture, Allocator* allocator);

// Step `index` (low four bits) of an order that visits every cell of a 4 x 4 block once, each step
// far from the previous ones: (first, second) in 0..3.
void ordered_4x4_offset(u32 index, u32* first, u32* second);

// gpu_make_texture_array of the layers when count is not 0, else 0 (nothing made, nothing logged).
GpuTexture texture_array_make_nonempty(const GpuTextureLayer* layers, u32 count);
// The same, but only when at least one layer has data (its source is not null), else 0.
GpuTexture texture_array_make_if_any(const GpuTextureLayer* layers, u32 count);

// ceil(log2 n) - 1; 0 for n below 2.
u32 ceil_log2_minus_one(u32 n);

// Constant entries for function tables whose slot must be filled.
u32 callback_return_zero(void* user);
u32 callback_return_one(void* user);

// r | g << 8 | b << 16 | a << 24, each channel clamped to [0, 1] (NaN to 0), times 255, truncated.
static inline u32 color_pack_rgba8(const f32 color[4]) {
    u32 out = 0;
    for (u32 i = 0; i < 4; i++) {
        f32 c = color[i] > 0.0f ? (color[i] < 1.0f ? color[i] : 1.0f) : 0.0f;  // NaN fails `> 0`
        out |= (u32)(c * 255.0f) << (8 * i);
    }
    return out;
}
