// asset_model_material.cpp: the walks over a model's submesh materials and a material's texture
// properties that list them as dependencies and later write their handles.
#include "engine/assets/asset_model_material.h"

#include <string.h>

#include "engine/assets/internal/asset_ref_walk.h"

// Stored layouts, as the importer writes them (offsets inside each record, element sizes of the
// arrays). The records themselves live with the importer, which stands above this library.
static constexpr u32 k_model_size = 248;
static constexpr u32 k_model_meshes = 152;  // BlobPtr of MeshBlobAsset
static constexpr u32 k_mesh_size = 108;
static constexpr u32 k_mesh_submeshes = 8;  // BlobPtr of SubMeshBlobAsset
static constexpr u32 k_submesh_size = 120;
static constexpr u32 k_submesh_material = 8;  // BlobAssetRef
static constexpr u32 k_material_size = 256;
static constexpr u32 k_material_properties = 180;  // BlobPtr of MaterialPropertyBlob
static constexpr u32 k_property_size = 36;
static constexpr u32 k_property_type = 8;
static constexpr u32 k_property_texture = 12;  // BlobAssetRef when the type is a texture
static constexpr u32 k_property_type_texture = 5;

// Every mesh in order, every submesh of it in order: each non-empty material.
static const char* model_walk(const void* blob, u32 size, AssetRefVisitFn* visit, void* user) {
    const char* error = nullptr;
    if (size < k_model_size) return "the blob is shorter than a ModelBlobAsset";
    const u8* base = (const u8*)blob;
    u32 mesh_count = 0;
    const u8* meshes = (const u8*)asset_blob_array(blob, size, (const BlobPtr*)(base + k_model_meshes), k_mesh_size,
                                                   "MeshBlobAsset", &mesh_count, &error);
    for (u32 m = 0; meshes && !error && m < mesh_count; m++) {
        u32 sub_count = 0;
        const u8* subs =
            (const u8*)asset_blob_array(blob, size, (const BlobPtr*)(meshes + m * k_mesh_size + k_mesh_submeshes),
                                        k_submesh_size, "SubMeshBlobAsset", &sub_count, &error);
        for (u32 s = 0; subs && !error && s < sub_count; s++) {
            u8* ref = (u8*)subs + s * k_submesh_size + k_submesh_material;
            const char* path = asset_ref_path(blob, size, ref, &error);
            if (path) visit(ref, path, user);
        }
    }
    return error;
}

// Every property in order whose type is a texture and whose path is not empty.
static const char* material_walk(const void* blob, u32 size, AssetRefVisitFn* visit, void* user) {
    const char* error = nullptr;
    if (size < k_material_size) return "the blob is shorter than a MaterialBlobAsset";
    const u8* base = (const u8*)blob;
    u32 count = 0;
    const u8* props = (const u8*)asset_blob_array(blob, size, (const BlobPtr*)(base + k_material_properties),
                                                  k_property_size, "MaterialPropertyBlob", &count, &error);
    for (u32 i = 0; props && !error && i < count; i++) {
        const u8* prop = props + i * k_property_size;
        u32 type;
        memcpy(&type, prop + k_property_type, sizeof type);
        if (type != k_property_type_texture) continue;
        u8* ref = (u8*)prop + k_property_texture;
        const char* path = asset_ref_path(blob, size, ref, &error);
        if (path) visit(ref, path, user);
    }
    return error;
}

AssetDepList* model_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return asset_walk_deps(out, blob, size, scratch, model_walk);
}

void* model_finalize(AssetFinalizeCtx* ctx) {
    return asset_walk_finalize(ctx, model_walk);
}

AssetDepList* material_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return asset_walk_deps(out, blob, size, scratch, material_walk);
}

void* material_finalize(AssetFinalizeCtx* ctx) {
    return asset_walk_finalize(ctx, material_walk);
}
