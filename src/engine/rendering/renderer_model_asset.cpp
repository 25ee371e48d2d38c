// renderer_model_asset.cpp: cooked model blobs read with every array bounded, uploaded as models
// that own their submeshes, and the asset-to-model cache.
#include "engine/rendering/renderer_model_asset.h"

#include <float.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/submesh_decode.h"
#include "lib/blob_asset.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

u64 renderer_upload_submesh_asset(RendererState* r, const SubMeshBlobSource* source, u32 defer) {
    renderer_check_geometry_upload(r, "renderer_upload_submesh_asset");
    GeometryRange range;
    if (!geometry_pool_add_blob(r->geometry->pool, source, defer, &range)) return 0;
    return renderer_add_submesh_range(r, &range, 0);
}

namespace {

// One upload's reading state: the blob, what was made so far (undone on refusal) and the reason.
struct ModelRead {
    const void* blob;
    u64 size;
    const char* error;
    char text[160];
};

template <typename T>
const T* read_array(ModelRead* m, const BlobPtr* field, const char* type, u32* count) {
    const char* error = nullptr;
    const T* items = (const T*)blob_array_checked(m->blob, m->size, field, sizeof(T), type, count, &error);
    // The blob check holds arrays to 4 bytes; records with 8-byte fields need their own alignment.
    if (items && ((uintptr_t)items & (alignof(T) - 1)) != 0) error = "array misaligned for its type";
    if (error && !m->error) {
        snprintf(m->text, sizeof m->text, "%s: %s", type, error);
        m->error = m->text;
    }
    return error ? nullptr : items;
}

void refuse(ModelRead* m, const char* text) {
    if (!m->error) {
        snprintf(m->text, sizeof m->text, "%s", text);
        m->error = m->text;
    }
}

// The morph targets of one mesh: each names submeshes of the mesh and no more vertices than they
// hold. The count of valid targets, or 0 with the reason set.
u32 check_targets(ModelRead* m, const MeshBlobAsset* mesh, const SubMeshBlobAsset* subs, u32 sub_count,
                  u32 mesh_index) {
    u32 count = 0;
    const BlendshapeTarget* targets =
        read_array<BlendshapeTarget>(m, &mesh->blendshape_targets, "BlendshapeTarget", &count);
    if (m->error) return 0;
    for (u32 t = 0; t < count && !m->error; t++) {
        u32 n = 0;
        const BlendshapeTargetSubmesh* parts =
            read_array<BlendshapeTargetSubmesh>(m, &targets[t].submeshes, "BlendshapeTargetSubmesh", &n);
        for (u32 k = 0; k < n && !m->error; k++) {
            if (parts[k].submesh_index >= sub_count ||
                parts[k].affected_vertex_count > subs[parts[k].submesh_index].vertex_count) {
                snprintf(m->text, sizeof m->text, "mesh %u morph target %u names submesh %u of %u or too many vertices",
                         mesh_index, t, parts[k].submesh_index, sub_count);
                m->error = m->text;
            }
        }
    }
    return count;
}

}  // namespace

u64 renderer_upload_model_blob(RendererState* r, const void* blob, u64 size, u32 defer) {
    ModelRead m = {blob, size, nullptr, {}};
    const ModelBlobAsset* model = size >= sizeof(ModelBlobAsset) ? (const ModelBlobAsset*)blob : nullptr;
    if (!model) refuse(&m, "blob smaller than its root record");
    u32 mesh_count = 0, joint_count = 0, bind_count = 0;
    const MeshBlobAsset* meshes = nullptr;
    if (model) {
        meshes = read_array<MeshBlobAsset>(&m, &model->meshes, "MeshBlobAsset", &mesh_count);
        read_array<JointBlobAsset>(&m, &model->joints, "JointBlobAsset", &joint_count);
        read_array<SkinBindBlobAsset>(&m, &model->skin_binds, "SkinBindBlobAsset", &bind_count);
    }
    if (!m.error && !mesh_count) refuse(&m, "no meshes");
    // Every check runs before any storage is taken, so a refused model leaves nothing behind.
    u32 total_submeshes = 0;
    for (u32 i = 0; i < mesh_count && !m.error; i++) {
        u32 n = 0;
        const SubMeshBlobAsset* subs = read_array<SubMeshBlobAsset>(&m, &meshes[i].submeshes, "SubMeshBlobAsset", &n);
        if (m.error) break;
        total_submeshes += n;
        u32 skinned = n ? subs[0].flags & SUBMESH_FLAG_SKINNED : 0;
        for (u32 k = 0; k < n && !m.error; k++) {
            const char* error = nullptr;
            SubMeshBlobSource src = {blob, size, &subs[k]};
            if (!submesh_blob_check(&src, &error)) {
                snprintf(m.text, sizeof m.text, "mesh %u submesh %u: %s", i, k, error ? error : "refused");
                m.error = m.text;
            } else if ((subs[k].flags & SUBMESH_FLAG_SKINNED) != skinned) {
                snprintf(m.text, sizeof m.text, "mesh %u mixes skinned and static submeshes", i);
                m.error = m.text;
            }
        }
        u32 attach = meshes[i].attach_joint_plus_one;
        if (m.error) break;
        if (skinned && !joint_count) {
            snprintf(m.text, sizeof m.text, "mesh %u is skinned but the model has no skeleton", i);
            m.error = m.text;
        } else if (attach && attach - 1 >= joint_count) {
            snprintf(m.text, sizeof m.text, "mesh %u attach joint %u out of range (%u joints)", i, attach - 1,
                     joint_count);
            m.error = m.text;
        } else if (attach && skinned) {
            snprintf(m.text, sizeof m.text, "mesh %u is both skinned and joint-attached", i);
            m.error = m.text;
        } else {
            check_targets(&m, &meshes[i], subs, n, i);
        }
    }
    if (!m.error && renderer_submesh_count(r) + total_submeshes > r->desc.max_submeshes)
        refuse(&m, "no room for its submeshes");
    if (!m.error && renderer_model_count(r) >= r->desc.max_models) refuse(&m, "no room for another model");
    if (m.error) {
        QV_LOG_ERROR(TAG, "renderer: cooked model refused: %", m.error);
        return 0;
    }

    u64 handle = renderer_model_begin(r, 0);
    RendererModel* out = renderer_get_model(r, handle);
    out->has_skeleton = joint_count > 0;
    out->palette_size = joint_count + bind_count;
    for (u32 i = 0; i < mesh_count; i++) {
        u32 n = 0;
        const SubMeshBlobAsset* subs = read_array<SubMeshBlobAsset>(&m, &meshes[i].submeshes, "SubMeshBlobAsset", &n);
        RendererModelMesh* mesh = renderer_model_add_mesh(r, handle, n);
        mesh->skinned = n && (subs[0].flags & SUBMESH_FLAG_SKINNED);
        u32 targets = 0;
        read_array<BlendshapeTarget>(&m, &meshes[i].blendshape_targets, "BlendshapeTarget", &targets);
        mesh->morph_targets = targets;
        if (meshes[i].attach_joint_plus_one) {
            mesh->attach_joint = (i32)(meshes[i].attach_joint_plus_one - 1);
            memcpy(mesh->attach, meshes[i].attach_local, sizeof mesh->attach);
            out->joint_attached_meshes++;
        }
        for (u32 k = 0; k < n; k++) {
            SubMeshBlobSource src = {blob, size, &subs[k]};
            u64 s = renderer_upload_submesh_asset(r, &src, defer);
            if (!s) {
                // Streams that pass the checks but fail to decode: the pool has written the one
                // ERROR line; what was built so far goes with the model.
                renderer_destroy_model(r, handle);
                return 0;
            }
            renderer_model_mesh_append(r, handle, i, s);
        }
    }
    return handle;
}

u64 renderer_model_asset_model(RendererState* r, u64 asset) {
    RendererModels* models = r->models;
    u32 slot = handle_slot(asset);
    if (!models || slot >= models->asset_capacity) return 0;
    const RendererModels::AssetRow& row = models->asset_rows[slot];
    if (row.slot != slot || row.generation != handle_generation(asset) || !renderer_get_model(r, row.model)) return 0;
    return row.model;
}

u64 renderer_upload_model_asset(RendererState* r, AssetSystem* assets, u64 asset, u32 defer) {
    if (u64 known = renderer_model_asset_model(r, asset)) return known;
    const void* blob = asset_get_blob(assets, asset);
    if (!blob) {
        const char* path = asset_get_path(assets, asset);
        QV_ASSERTF(
            false,
            "renderer: upload_model_asset '%' is not loaded — a model asset must be resident before it is uploaded",
            path ? path : "<unknown model asset>");
    }
    // The loader checked the header, so its size is the blob's.
    u64 h = renderer_upload_model_blob(r, blob, ((const BlobAssetHeader*)blob)->asset_size, defer);
    if (!h) return 0;
    RendererModels* models = r->models;
    u32 slot = handle_slot(asset);
    if (slot >= models->asset_capacity) {
        u32 cap = models->asset_capacity ? models->asset_capacity : 8;
        while (cap <= slot) cap *= 2;
        auto* rows = (RendererModels::AssetRow*)r->allocator.alloc(r->allocator.user,
                                                                   (u64)cap * sizeof(RendererModels::AssetRow), 16, 1);
        if (models->asset_capacity) memcpy(rows, models->asset_rows, models->asset_capacity * sizeof *rows);
        if (r->allocator.free && models->asset_rows) r->allocator.free(r->allocator.user, models->asset_rows);
        models->asset_rows = rows;
        models->asset_capacity = cap;
    }
    models->asset_rows[slot] = {slot, handle_generation(asset), h};
    return h;
}
