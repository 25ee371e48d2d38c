// decals.h (features): the "qv_decals" front end: the feature that owns the decal system
// (engine/rendering/decals.h) in its own arena ("renderer: qv_decals"), culls, sorts, uploads and
// bins the decals after the depth pre-pass each frame, sets _QvDecals and publishes the buffers
// "_DecalRecords", "_DecalImages" and "_DecalBitmask" for the forward shaders; and the
// application's decal calls by handle.
// Callers: renderer_init (every renderer with a main pipeline), the application.
// Threads: main thread; the record and prepare functions assert it.
// Errors: without the feature every call does nothing and returns 0 or null (the check returns
// DECAL_TEXTURES_FAILED); a refused attach destroys the system and its arena and returns 0. Texture
// problems refuse the decal (decals.h).
// Never: keeps the caller's description pointer; draws anything itself.
#pragma once

#include "engine/rendering/decals.h"
#include "engine/rendering/renderer_feature.h"

#define DECALS_FEATURE_NAME "qv_decals"

struct DecalsFeature {
    Arena* arena;
    DecalSystem system;
    u32 feature;
    GpuTexture slots[2];      // linear and sRGB texture outputs; nothing fills them
    GpuTexture published[2];  // what was last published for them
};

u32 renderer_decals_add(RendererState* renderer, u32 max_decals, AssetSystem* assets);
DecalsFeature* renderer_decals_get(RendererState* renderer);

u64 renderer_create_decal(RendererState* renderer, const RendererDecalDesc* desc);
void renderer_set_decal(RendererState* renderer, u64 decal, const RendererDecalDesc* desc);
void renderer_set_decal_visible(RendererState* renderer, u64 decal, i32 visible);
void renderer_destroy_decal(RendererState* renderer, u64 decal);
DecalRecord* renderer_get_decal(RendererState* renderer, u64 decal);
u32 renderer_check_decal_textures(RendererState* renderer, const RendererDecalDesc* desc);
u32 renderer_decals_visible_count(RendererState* renderer);
u64 renderer_decals_visible_handle(RendererState* renderer, u32 i);
u32 renderer_decals_tiles_x(RendererState* renderer);
u32 renderer_decals_tiles_y(RendererState* renderer);
u32 renderer_decals_word_count(RendererState* renderer);
GpuBuffer renderer_decals_tile_meta(RendererState* renderer);
GpuBuffer renderer_decals_tile_bitmask(RendererState* renderer);
GpuBuffer renderer_decals_tile_debug_counts(RendererState* renderer);
