// asset_model_material.cpp: the walk over a model's submesh materials that lists them as
// dependencies and later writes their handles.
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

AssetDepList* model_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return asset_walk_deps(out, blob, size, scratch, model_walk);
}

void* model_finalize(AssetFinalizeCtx* ctx) {
    return asset_walk_finalize(ctx, model_walk);
}
