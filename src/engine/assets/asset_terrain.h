// asset_terrain.h: the cooked terrain record and its splatmap and layer records, with their
// reflected descriptions for the typed text a terrain is authored in. Every texture a terrain
// names is a TextureBlobAsset reference; an empty path stands for "no texture".
// Callers: the terrain prepass of the cook (reads splatmaps and layers), the terrain renderer.
// Threads: any; plain records used in place, constant descriptors.
// Never: holds an absolute pointer; handles are written 0 and filled when the asset loads.
#pragma once

#include <stddef.h>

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
    BlobPtr grass_types;  // the grass system's records; not described here, left empty by the typed text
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
