// asset_terrain.h: the cooked terrain record and its splatmap and layer records, with their
// reflected descriptions for the typed text a terrain is authored in. Every texture a terrain
// names is a TextureBlobAsset reference; an empty path stands for "no texture".
// Callers: the terrain prepass of the cook (reads splatmaps and layers), the terrain renderer, the
// asset system's table of types (the dependency and finalize steps).
// Threads: any; plain records used in place, constant descriptors.
// Never: holds an absolute pointer; handles are written 0 and filled when the asset loads.
#pragma once

#include <stddef.h>

#include "engine/assets/assets.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/type_desc.h"

// 24 bytes.
struct TerrainSplatmapBlob {
    BlobAssetRef texture;
};
static_assert(sizeof(TerrainSplatmapBlob) == 24, "TerrainSplatmapBlob layout");

// 76 bytes, 4-aligned: the references' run-time handles are held as two words each.
struct TerrainTextureRef {
    StringBlob path;
    u32 type_size;
    u32 typehash;
    u32 handle[2];
};
struct TerrainLayerBlob {
    TerrainTextureRef albedo;
    TerrainTextureRef normal;
    TerrainTextureRef mask;
    f32 uv_scale;
};
static_assert(sizeof(TerrainTextureRef) == sizeof(BlobAssetRef) &&
                  offsetof(TerrainTextureRef, handle) == offsetof(BlobAssetRef, handle),
              "TerrainTextureRef layout");
static_assert(sizeof(TerrainLayerBlob) == 76 && alignof(TerrainLayerBlob) == 4 &&
                  offsetof(TerrainLayerBlob, normal) == 24 && offsetof(TerrainLayerBlob, mask) == 48 &&
                  offsetof(TerrainLayerBlob, uv_scale) == 72,
              "TerrainLayerBlob layout");

// 72 bytes: one level of detail of a grass type, drawn with its model or, when generate_billboard
// is set, as a generated billboard that needs no model.
struct TerrainGrassLodBlob {
    TerrainTextureRef model;  // a ModelBlobAsset
    u32 generate_billboard;   // b32
    f32 billboard_width;
    f32 billboard_height;
    f32 billboard_uv_min[2];
    f32 billboard_uv_extent[2];
    f32 min_view_distance;
    f32 max_view_distance;
    u32 instances_per_tile_max;
    u32 instances_per_tile_min;
    f32 density_falloff_exp;
};
static_assert(sizeof(TerrainGrassLodBlob) == 72 && alignof(TerrainGrassLodBlob) == 4 &&
                  offsetof(TerrainGrassLodBlob, generate_billboard) == 24 &&
                  offsetof(TerrainGrassLodBlob, billboard_width) == 28 &&
                  offsetof(TerrainGrassLodBlob, billboard_height) == 32 &&
                  offsetof(TerrainGrassLodBlob, billboard_uv_min) == 36 &&
                  offsetof(TerrainGrassLodBlob, billboard_uv_extent) == 44 &&
                  offsetof(TerrainGrassLodBlob, min_view_distance) == 52 &&
                  offsetof(TerrainGrassLodBlob, max_view_distance) == 56 &&
                  offsetof(TerrainGrassLodBlob, instances_per_tile_max) == 60 &&
                  offsetof(TerrainGrassLodBlob, instances_per_tile_min) == 64 &&
                  offsetof(TerrainGrassLodBlob, density_falloff_exp) == 68,
              "TerrainGrassLodBlob layout");

// 116 bytes: one grass type, its textures and its levels of detail.
struct TerrainGrassTypeBlob {
    TerrainTextureRef albedo;
    TerrainTextureRef density_map;
    u32 density_channel;
    f32 scale_xz_min;
    f32 scale_xz_max;
    f32 scale_y_min;
    f32 scale_y_max;
    f32 alpha_cutoff;
    f32 wind_response;
    f32 root_color[3];
    f32 tip_color[3];
    BlobPtr lods;  // TerrainGrassLodBlob
};
static_assert(sizeof(TerrainGrassTypeBlob) == 116 && alignof(TerrainGrassTypeBlob) == 4 &&
                  offsetof(TerrainGrassTypeBlob, density_map) == 24 &&
                  offsetof(TerrainGrassTypeBlob, density_channel) == 48 &&
                  offsetof(TerrainGrassTypeBlob, scale_xz_min) == 52 &&
                  offsetof(TerrainGrassTypeBlob, scale_y_max) == 64 &&
                  offsetof(TerrainGrassTypeBlob, alpha_cutoff) == 68 &&
                  offsetof(TerrainGrassTypeBlob, wind_response) == 72 &&
                  offsetof(TerrainGrassTypeBlob, root_color) == 76 && offsetof(TerrainGrassTypeBlob, tip_color) == 88 &&
                  offsetof(TerrainGrassTypeBlob, lods) == 100,
              "TerrainGrassTypeBlob layout");

// 160 bytes.
struct TerrainBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef heightmap;  // square u16 height texture
    f32 world_width;
    f32 world_depth;
    f32 height_scale;  // world height of the full 16-bit range
    u32 tile_size;
    u32 max_lod;
    BlobPtr splatmaps;  // TerrainSplatmapBlob
    BlobPtr layers;     // TerrainLayerBlob
    f32 grass_tile_size;
    f32 grass_view_distance;
    f32 grass_density_scale;
    BlobPtr grass_types;  // TerrainGrassTypeBlob; not described for the typed text, which leaves it empty
};
static_assert(sizeof(TerrainBlobAsset) == 160 && alignof(TerrainBlobAsset) == 8 &&
                  offsetof(TerrainBlobAsset, heightmap) == 56 && offsetof(TerrainBlobAsset, world_width) == 80 &&
                  offsetof(TerrainBlobAsset, world_depth) == 84 && offsetof(TerrainBlobAsset, height_scale) == 88 &&
                  offsetof(TerrainBlobAsset, tile_size) == 92 && offsetof(TerrainBlobAsset, max_lod) == 96 &&
                  offsetof(TerrainBlobAsset, splatmaps) == 100 && offsetof(TerrainBlobAsset, layers) == 116 &&
                  offsetof(TerrainBlobAsset, grass_tile_size) == 132 &&
                  offsetof(TerrainBlobAsset, grass_view_distance) == 136 &&
                  offsetof(TerrainBlobAsset, grass_density_scale) == 140 &&
                  offsetof(TerrainBlobAsset, grass_types) == 144,
              "TerrainBlobAsset layout");

extern const TypeDesc terrain_splatmap_blob_type;
extern const TypeDesc terrain_layer_blob_type;
extern const TypeDesc terrain_blob_asset_type;

// Checked reads of the arrays (a wrong element size or type hash asserts): the first element, or
// null when empty, and the count.
const TerrainSplatmapBlob* terrain_splatmap_items(const TerrainBlobAsset* terrain, u32* count);
const TerrainLayerBlob* terrain_layer_items(const TerrainBlobAsset* terrain, u32* count);

// The terrain's dependencies, all blob assets, in this order: the heightmap, every splatmap, every
// layer's albedo, then every layer's normal, then every layer's mask, then per grass type its
// albedo, its density map and the model of each level that is not a generated billboard. Empty
// references are skipped; the finalize writes the handles back in the same order.
AssetDepList* terrain_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
void* terrain_finalize(AssetFinalizeCtx* ctx);
