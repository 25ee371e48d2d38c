// asset_terrain.cpp: reflected descriptions of the terrain records and their checked array reads.
#include "engine/assets/asset_terrain.h"

#include <string.h>

#include "engine/assets/internal/asset_ref_walk.h"

// The target of the terrain's texture references: name and size only.
static const TypeDesc k_texture_ref_type = {
    "TextureBlobAsset", 160, 8, 0, 1, nullptr, type_name_hash64("TextureBlobAsset"), nullptr};

// Size and field count are taken from the record and the table, so adding a field cannot leave
// them stale; the alignment is passed by hand and has to agree with the record's alignof. The
// fields argument must be a real array, since a pointer would defeat the count.
#define QV_TERRAIN_TYPE(name, record, align, fields) \
    { name, sizeof(record), align, QV_ARRAY_COUNT(fields), 1, fields, type_name_hash64(name), nullptr }

static const FieldDesc k_splatmap_fields[] = {
    field_desc("texture", FIELD_TYPE_ASSET_REF, offsetof(TerrainSplatmapBlob, texture), 24, &k_texture_ref_type),
};
const TypeDesc terrain_splatmap_blob_type =
    QV_TERRAIN_TYPE("TerrainSplatmapBlob", TerrainSplatmapBlob, 8, k_splatmap_fields);

// These references are TerrainTextureRef, not BlobAssetRef. They can share the same field type and
// the size 24 because the header asserts that both structs have equal size and the same handle
// offset.
static const FieldDesc k_layer_fields[] = {
    field_desc("albedo", FIELD_TYPE_ASSET_REF, offsetof(TerrainLayerBlob, albedo), 24, &k_texture_ref_type),
    field_desc("normal", FIELD_TYPE_ASSET_REF, offsetof(TerrainLayerBlob, normal), 24, &k_texture_ref_type),
    field_desc("mask", FIELD_TYPE_ASSET_REF, offsetof(TerrainLayerBlob, mask), 24, &k_texture_ref_type),
    field_desc("uv_scale", FIELD_TYPE_F32, offsetof(TerrainLayerBlob, uv_scale), 4),
};
// Alignment is 4 here, not 8, because the handles are pairs of u32 words. That keeps the array
// stride at 76 bytes with no padding.
const TypeDesc terrain_layer_blob_type = QV_TERRAIN_TYPE("TerrainLayerBlob", TerrainLayerBlob, 4, k_layer_fields);

// Both arrays are 16-byte BlobPtr fields (splatmaps at 100, layers at 116), so each entry also
// names its element descriptor and marks the elements as structs.
static const FieldDesc k_terrain_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("heightmap", FIELD_TYPE_ASSET_REF, offsetof(TerrainBlobAsset, heightmap), 24, &k_texture_ref_type),
    field_desc("world_width", FIELD_TYPE_F32, offsetof(TerrainBlobAsset, world_width), 4),
    field_desc("world_depth", FIELD_TYPE_F32, offsetof(TerrainBlobAsset, world_depth), 4),
    field_desc("height_scale", FIELD_TYPE_F32, offsetof(TerrainBlobAsset, height_scale), 4),
    field_desc("tile_size", FIELD_TYPE_U32, offsetof(TerrainBlobAsset, tile_size), 4),
    field_desc("max_lod", FIELD_TYPE_U32, offsetof(TerrainBlobAsset, max_lod), 4),
    field_desc("splatmaps", FIELD_TYPE_ARRAY, offsetof(TerrainBlobAsset, splatmaps), 16, &terrain_splatmap_blob_type,
               FIELD_TYPE_STRUCT),
    field_desc("layers", FIELD_TYPE_ARRAY, offsetof(TerrainBlobAsset, layers), 16, &terrain_layer_blob_type,
               FIELD_TYPE_STRUCT),
    field_desc("grass_tile_size", FIELD_TYPE_F32, offsetof(TerrainBlobAsset, grass_tile_size), 4),
    field_desc("grass_view_distance", FIELD_TYPE_F32, offsetof(TerrainBlobAsset, grass_view_distance), 4),
    field_desc("grass_density_scale", FIELD_TYPE_F32, offsetof(TerrainBlobAsset, grass_density_scale), 4),
};
const TypeDesc terrain_blob_asset_type = QV_TERRAIN_TYPE("TerrainBlobAsset", TerrainBlobAsset, 8, k_terrain_fields);

// The count is written on every call, 0 when the result is null, so a caller can loop on it
// without testing the pointer. Both arguments must be non-null.
const TerrainSplatmapBlob* terrain_splatmap_items(const TerrainBlobAsset* terrain, u32* count) {
    // Hashed on the first call and kept for later ones.
    static const u32 hash = blob_type_hash("TerrainSplatmapBlob");
    const TerrainSplatmapBlob* first = (const TerrainSplatmapBlob*)blob_ptr_get(
        &terrain->splatmaps, sizeof(TerrainSplatmapBlob), hash, "TerrainSplatmapBlob");
    *count = first ? blob_ptr_count(&terrain->splatmaps) : 0;
    return first;
}

const TerrainLayerBlob* terrain_layer_items(const TerrainBlobAsset* terrain, u32* count) {
    static const u32 hash = blob_type_hash("TerrainLayerBlob");
    const TerrainLayerBlob* first =
        (const TerrainLayerBlob*)blob_ptr_get(&terrain->layers, sizeof(TerrainLayerBlob), hash, "TerrainLayerBlob");
    *count = first ? blob_ptr_count(&terrain->layers) : 0;
    return first;
}

// ---- Dependencies ----

static void visit_set(const void* blob, u32 size, const void* ref, AssetRefVisitFn* visit, void* user,
                      const char** error) {
    // The first error sticks: later calls do nothing, which lets the plain loops in terrain_walk
    // run on without testing for it.
    if (*error) return;
    const char* path = asset_ref_path(blob, size, ref, error);
    // A null path, from an empty reference or an error, is not visited. The const is cast away
    // because the finalize step writes the handle into the reference in place.
    if (path) visit((u8*)ref, path, user);
}

// Returns null on success or the error text. The visiting order is a contract, as handles are
// written back in the order the dependencies were listed.
static const char* terrain_walk(const void* blob, u32 size, AssetRefVisitFn* visit, void* user) {
    // Must come before any field is read: a blob under 160 bytes does not hold the whole record.
    if (size < sizeof(TerrainBlobAsset)) return "the blob is shorter than a TerrainBlobAsset";
    const TerrainBlobAsset* t = (const TerrainBlobAsset*)blob;
    const char* error = nullptr;
    u32 splat_count = 0, layer_count = 0, grass_count = 0;
    const u8* splats = asset_ref_array(blob, size, t, offsetof(TerrainBlobAsset, splatmaps),
                                       sizeof(TerrainSplatmapBlob), "TerrainSplatmapBlob", &splat_count, &error);
    const u8* layers = asset_ref_array(blob, size, t, offsetof(TerrainBlobAsset, layers), sizeof(TerrainLayerBlob),
                                       "TerrainLayerBlob", &layer_count, &error);
    const u8* grass = asset_ref_array(blob, size, t, offsetof(TerrainBlobAsset, grass_types),
                                      sizeof(TerrainGrassTypeBlob), "TerrainGrassTypeBlob", &grass_count, &error);
    // Tested before the first visit, so a fault in one of the three top-level arrays is reported
    // with no reference touched.
    if (error) return error;
    visit_set(blob, size, &t->heightmap, visit, user, &error);
    // The texture is the record's only member, at offset 0, so the element's address is also the
    // reference's address.
    for (u32 i = 0; i < splat_count; i++)
        visit_set(blob, size, splats + i * sizeof(TerrainSplatmapBlob), visit, user, &error);
    static const u32 layer_refs[] = {offsetof(TerrainLayerBlob, albedo), offsetof(TerrainLayerBlob, normal),
                                     offsetof(TerrainLayerBlob, mask)};
    // The field is the outer loop, the layer the inner one. Two layers give albedo 0, albedo 1,
    // normal 0, normal 1, mask 0, mask 1; normal 1 lies at 76 + 24 = 100 bytes from the first
    // layer.
    for (u32 at : layer_refs)
        for (u32 i = 0; i < layer_count; i++)
            visit_set(blob, size, layers + i * sizeof(TerrainLayerBlob) + at, visit, user, &error);
    // Needs its own error test because the body also resolves a nested array, which visit_set's
    // early return does not cover.
    for (u32 g = 0; g < grass_count && !error; g++) {
        const u8* type = grass + g * sizeof(TerrainGrassTypeBlob);
        visit_set(blob, size, type + offsetof(TerrainGrassTypeBlob, albedo), visit, user, &error);
        visit_set(blob, size, type + offsetof(TerrainGrassTypeBlob, density_map), visit, user, &error);
        u32 lod_count = 0;
        // The lods pointer belongs to the grass type, so the record passed is this element and not
        // the terrain.
        const u8* lods = asset_ref_array(blob, size, type, offsetof(TerrainGrassTypeBlob, lods),
                                         sizeof(TerrainGrassLodBlob), "TerrainGrassLodBlob", &lod_count, &error);
        for (u32 l = 0; lods && l < lod_count; l++) {
            const u8* lod = lods + l * sizeof(TerrainGrassLodBlob);
            u32 billboard;
            // Copied out because lod is a byte pointer; this reads the u32 without assuming
            // alignment.
            memcpy(&billboard, lod + offsetof(TerrainGrassLodBlob, generate_billboard), sizeof billboard);
            // A nonzero flag skips the model even when its path is filled in.
            if (!billboard) visit_set(blob, size, lod + offsetof(TerrainGrassLodBlob, model), visit, user, &error);
        }
    }
    return error;
}

// Shares terrain_walk with terrain_finalize, which is what keeps the two orders identical; a new
// reference belongs in the walk, not in either wrapper.
AssetDepList* terrain_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return asset_walk_deps(out, blob, size, scratch, terrain_walk);
}

void* terrain_finalize(AssetFinalizeCtx* ctx) {
    return asset_walk_finalize(ctx, terrain_walk);
}
