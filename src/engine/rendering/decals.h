// decals.h: projected box decals. Owns the decal records (a fixed-capacity handle array), the
// table of distinct decal textures (cooked KTX, one square size, one block format, full mip
// chains; each loaded once and named by a 13-bit index into the image index buffer), the frame's
// visible list (culled against the view, ordered by priority, newest first among equals), the
// 64-byte GPU records and the tile binning: decal_tiles measures each 32-pixel tile's depth range
// and clears its words, decal_scatter sets one bit per decal in every tile its box reaches.
// Bitmask layout, per view region (bitmask offset = view x tiles x words_alloc x 2), per tile t:
//   [t x 2 W + w]      bit i: decal 32 w + i reaches the tile within its measured depth range
//   [t x 2 W + W + w]  bit i: decal 32 w + i reaches the tile's column at any depth (what
//                      surfaces missing from the depth buffer, as transparent ones, test)
// with W = words_alloc; decal k is the k-th of the visible list. Tile meta (16 bytes): nearest and
// farthest depth of the tile (reversed depth values), pixels with geometry, 0. Debug counts: the
// decals binned into the tile within its depth range.
// Callers: the decals feature (features/decals.h) and tests; the bench (decal_system_cull).
// Threads: main thread only (dispatch asserts it).
// Errors: a texture that breaks the rules (not loaded, not KTX, wrong size, level count or format,
// sRGB in the normal or ORM slot, past 1024 distinct textures) refuses the decal with one ERROR
// ("rendering") and changes nothing; API misuse (empty layers, past max_decals, views past the
// system's) is an assertion.
// Never: resizes or converts a texture; releases a texture before the system goes; grows a table
// during a frame; reads a KTX file outside its bytes.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/renderer.h"
#include "lib/handle.h"

struct AssetSystem;

#define DECAL_LAYERS_ALL 0xFFu
#define DECAL_TEXTURE_NONE 8191u
#define DECAL_MAX_TEXTURES 1024u
#define DECAL_DEFAULT_MAX 256u
#define DECAL_TILE_SIZE 32u

enum DecalTexturesResult {
    DECAL_TEXTURES_READY = 0,
    DECAL_TEXTURES_PENDING = 1,
    DECAL_TEXTURES_FAILED = 2,
};

struct RendererDecalDesc {
    f32 position[3];  // world-space centre of the box
    f32 rotation[4];  // unit quaternion x, y, z, w
    f32 size[3];      // full extents along local X, Y, Z
    u64 albedo;       // TextureBlobAsset handles; below 2^32 = none
    u64 normal;       // never sRGB
    u64 orm;          // never sRGB
    f32 color[4];     // RGB sRGB-encoded, A linear
    f32 emission_intensity;
    f32 fade_upper;  // 0..8
    f32 fade_lower;  // 0..8
    f32 normal_fade;
    f32 normal_strength;
    u8 layers;     // receiver layers; never 0
    u8 priority;   // higher draws first
    u8 view_mask;  // 0: every view; else views whose layer mask shares a bit
};

struct DecalRecord {
    RendererDecalDesc desc;
    u32 serial;            // creation counter at creation, never reused
    u32 visible;           // non-zero: drawn
    u16 texture_index[3];  // albedo, normal, ORM; DECAL_TEXTURE_NONE = none
    u8 albedo_srgb;        // always 0: textures are created in their own cooked format
};

struct DecalTextureEntry {
    u64 asset;
    GpuTexture texture;
    u8 is_srgb;
};

// What decal_scatter and the forward shaders read per visible decal (_DecalRecords).
struct DecalGpuRecord {
    f32 rows[3][4];    // local axis k / half extent k; w = -dot(that, position)
    u32 indices_low;   // albedo, normal, ORM index low bytes; layers in bits 24-31
    u32 color;         // linear RGBA8, R in bits 0-7
    u32 fades;         // unorm8 of fade_upper / 8, fade_lower / 8, normal_fade, normal_strength
    u16 emission;      // half of emission_intensity / 1024, truncated
    u16 indices_high;  // index bits 8-12 at 0, 5, 10; bit 15 albedo sRGB
};
static_assert(sizeof(DecalGpuRecord) == 64 && offsetof(DecalGpuRecord, indices_low) == 48 &&
                  offsetof(DecalGpuRecord, emission) == 60 && offsetof(DecalGpuRecord, indices_high) == 62,
              "DecalGpuRecord layout");

// _QvDecals, the decals member of _QvLighting.
struct DecalUniforms {
    u32 tiles_x, tiles_y;
    u32 words;  // bitmask words in use this frame
    u32 decal_count;
    u32 view_word_stride;  // tiles_x x tiles_y x words_alloc x 2
    u32 zero[3];
};
static_assert(sizeof(DecalUniforms) == 32, "_QvDecals is 32 bytes");

struct DecalSystemDesc {
    Allocator* allocator;  // the records, visible list and texture table come from it
    AssetSystem* assets;   // may be null: decals without textures only
    u32 width, height;     // render size
    u32 max_decals;        // 0: 256
    u32 tile_size;         // 0: 32
    u32 view_count;        // 0: 1
};

struct DecalSystem {
    Allocator allocator;
    AssetSystem* assets;
    GpuStreamBuffer records;      // "decal record buffer"
    GpuStagedBuffer image_index;  // "decal image srv indices"
    GpuBuffer tile_meta, tile_bitmask, tile_debug;
    GpuRenderTarget placeholder_depth;  // "decal: placeholder depth"
    DecalTextureEntry* textures;        // DECAL_MAX_TEXTURES
    u32 texture_count;
    u32 texture_size;    // texels; 0 until the first texture
    u32 mip_count;       // bit length of texture_size
    u32 texture_format;  // linear GL internal format; 0 until the first texture
    GpuComputePipeline tiles_pipeline, scatter_pipeline;
    u32 words_alloc;  // (max_decals + 31) / 32
    u8 view_layer_mask;
    HandleArray decals;  // DecalRecord items
    u32 max_decals;
    u32 serial_counter;
    u64* visible;  // max_decals handles in draw order
    u32 visible_count, words;
    u32 tile_size, tiles_x, tiles_y, width, height, view_count;
};

void decal_system_init(DecalSystem* s, const DecalSystemDesc* desc);
// Bytes of the tile bitmask for the system's grid, views and capacity. Above 4 GiB - 1 the system
// has no tile buffers (one ERROR line at init or resize) and draws no decals at that size.
u64 decal_tile_bitmask_bytes(const DecalSystem* s);
void decal_system_destroy(DecalSystem* s);

// A decal from `desc` with its textures resolved; 0 (one ERROR) when a texture breaks the rules or
// is still loading. Empty layers and a full array are assertions.
u64 decal_system_create(DecalSystem* s, const RendererDecalDesc* desc);
// Replaces the description (serial, visible flag and indices stay; the textures are resolved again
// when a handle changed). A refused texture keeps the record as it was. Stale handles are ignored.
void decal_system_set(DecalSystem* s, u64 decal, const RendererDecalDesc* desc);
void decal_system_set_visible(DecalSystem* s, u64 decal, i32 visible);
void decal_system_remove(DecalSystem* s, u64 decal);
DecalRecord* decal_system_get(DecalSystem* s, u64 decal);
// DECAL_TEXTURES_READY, _PENDING or _FAILED (the reason logged at ERROR) for the description's
// three textures against the system's table, without changing it.
u32 decal_system_check_textures(DecalSystem* s, const RendererDecalDesc* desc);

// The CPU half of a frame: culls the live decals against `camera`'s frustum (a sphere of half the
// box diagonal; hidden and view-masked decals skipped) into the visible list in draw order. Sets
// the visible count and words; returns the count.
u32 decal_system_cull(DecalSystem* s, const Camera* camera);
// The whole frame: cull with `cull_camera`, pack and upload the records, then bin for each of the
// `view_count` views (views[j] gives view j's camera; `depth` only with exactly one view).
void decal_system_dispatch(DecalSystem* s, const Camera* cull_camera, const Camera* const* views, u32 view_count,
                           GpuTexture depth);
// Rebuilds the tile grid and buffers for a new render size; 1 when they changed.
u32 decal_system_resize(DecalSystem* s, u32 width, u32 height);
DecalUniforms decal_system_uniforms(const DecalSystem* s);
GpuBuffer decal_system_record_buffer(DecalSystem* s);
GpuBuffer decal_system_image_buffer(DecalSystem* s);

// ---- Pure helpers ----

// The sort key: higher priority first, newer (higher serial) first among equals; unique per decal.
static inline u64 decal_sort_key(u8 priority, u32 serial) {
    return (u64)(255u - priority) << 32 | (u32)~serial;
}
void decal_gpu_record_pack(const DecalRecord* record, DecalGpuRecord* out);
// Whether p lies in the packed box: every row's dot(row.xyz, p) + row.w in [-1, 1].
bool decal_box_contains(const DecalGpuRecord* record, const f32 p[3]);
// The rotation whose local +Z is `direction` and whose local +Y leans toward `up`.
void decal_look_rotation(const f32 direction[3], const f32 up[3], f32 out[4]);
// What the first decal texture fixes for the rest: size and linear format (0 while unset).
struct DecalTextureRules {
    u32 size, format;
};
struct KtxFile;
// The rules for one cooked texture file not yet in the table: KTX (header, levels and sizes inside
// `size`), one 2D face, square and of the rules' size, its full mip chain, the rules' linear
// format, linear in `slot` 1 (normal) and 2 (ORM). Each failure logs its ERROR naming `path`. On
// success the unset rules take the file's size and format and `out` (may be null) its header
// (levels null).
bool decal_texture_check_file(const void* bytes, u32 size, u32 slot, const char* path, DecalTextureRules* rules,
                              KtxFile* out);
// The linear variant of a KTX GL internal format (BC7, ETC2 RGBA8 and ASTC 4x4 sRGB to linear).
u32 decal_linear_format(u32 gl_internal_format);
