// renderer_model_asset.cpp: cooked model blobs read with every array bounded, uploaded as models
// that own their submeshes, and the asset-to-model cache.
#include "engine/rendering/renderer_model_asset.h"

#include <float.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/rendering/blendshapes.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_material_ops.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_blendshapes.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/submesh_decode.h"
#include "lib/blob_asset.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

namespace {

constexpr const char* kDefaultMaterialNames[2] = {"standard_static", "standard_skinned"};

// The material asset a cooked submesh names: 0 without an asset system or a path, else the asset's
// handle (the one the model's finalize wrote into the reference, else the one its path names).
// False with `error` set when the path lies outside the blob, the reference names another type or
// the asset is not loaded.
bool submesh_material_asset(const SubMeshBlobSource* src, AssetSystem* assets, u64* out, char* error, u32 cap) {
    *out = 0;
    const BlobAssetRef& ref = src->record->material;
    if (!assets || ref.path.len == 0) return true;
    const char* why = nullptr;
    u32 len = 0;
    const char* path = blob_string_checked(src->blob, src->size, &ref.path, &len, &why);
    if (!path) {
        snprintf(error, cap, "material path: %s", why ? why : "outside the blob");
        return false;
    }
    if (ref.typehash != blob_type_hash("MaterialBlobAsset")) {
        snprintf(error, cap, "BlobAssetRef type mismatch. Expected MaterialBlobAsset, Got %08x", ref.typehash);
        return false;
    }
    u64 asset = handle_generation(ref.handle) ? ref.handle : asset_find_handle_by_path(assets, path);
    if (!asset || !asset_get_blob(assets, asset)) {
        snprintf(error, cap, "material '%s' is not loaded", path);
        return false;
    }
    *out = asset;
    return true;
}

// One material per material asset: the pair list the unload hook releases is the cache.
u64 material_for_asset(RendererState* r, AssetSystem* assets, u64 asset, u32 skinned) {
    MaterialHandle known = renderer_asset_material(r, asset);
    if (known && renderer_get_material(r, known)) return known;
    const auto* blob = (const MaterialBlobAsset*)asset_get_blob(assets, asset);
    MaterialHandle m = renderer_create_material_from_blob(r, assets, blob);
    if (!m) return renderer_default_material(r, skinned);  // its ERROR named the asset
    renderer_material_set_asset_version(r, m, asset, asset_get_version(assets, asset));
    renderer_track_asset_material(r, asset, m);
    return m;
}

}  // namespace

u64 renderer_default_material(RendererState* r, u32 skinned) {
    u64* slot = &r->models->default_materials[skinned ? 1 : 0];
    if (renderer_get_material(r, *slot)) return *slot;
    const char* name = kDefaultMaterialNames[skinned ? 1 : 0];
    // Each render mode draws its own form of the shader: the lit colour alone, or with the gbuffer's
    // or the temporal upscaler's extra attachments; the pipeline is the renderer's mode's form.
    static const char* const k_mode_suffix[QV_RENDERER_MODE_COUNT] = {"", "_gbuffer", "_taau"};
    MaterialDesc d = {};
    char form[64];
    for (u32 m = 0; m < QV_RENDERER_MODE_COUNT; m++) {
        snprintf(form, sizeof form, "%s%s%s", name, k_mode_suffix[m], r->view_count >= 2 ? "_mv" : "");
        const BuiltinShaderVariant* v = builtin_shader_variant(form);
        d.mode_variants[m] = v ? v->get() : nullptr;
    }
    snprintf(form, sizeof form, "%s%s", name,
             k_mode_suffix[r->render_mode < QV_RENDERER_MODE_COUNT ? r->render_mode : 0]);
    if (!renderer_builtin_pipeline_desc(form, &d.pipeline)) return 0;
    d.pipeline.name = name;
    d.is_gbuffer = r->render_mode != QV_RENDERER_MODE_FORWARD;
    d.is_taau = r->render_mode == QV_RENDERER_MODE_TAAU;
    // Both fade between LOD group levels through the dithered form of the same shader.
    d.lod_fade_variant = builtin_shader_variant(skinned ? "standard_skinned_fade" : "standard_static_fade")->get();
    // The standard layout: the unlit form reads a colour from the material's first four words.
    material_desc_read_properties(&d, builtin_material_shader_standard());
    *slot = renderer_create_material(r, &d);
    if (*slot) material_set_color(r, *slot, "color", {1.0f, 1.0f, 1.0f, 1.0f});
    return *slot;
}

u64 renderer_upload_submesh_asset(RendererState* r, const SubMeshBlobSource* source, AssetSystem* assets,
                                  u32 defer) {
    renderer_check_geometry_upload(r, "renderer_upload_submesh_asset");
    u64 asset = 0;
    char error[160];
    if (!submesh_material_asset(source, assets, &asset, error, sizeof error)) {
        QV_LOG_ERROR(TAG, "renderer: cooked submesh refused: %", error);
        return 0;
    }
    GeometryRange range;
    if (!geometry_pool_add_blob(r->geometry->pool, source, defer, &range)) return 0;
    u32 skinned = source->record->flags & SUBMESH_FLAG_SKINNED ? 1 : 0;
    u64 material = asset ? material_for_asset(r, assets, asset, skinned) : renderer_default_material(r, skinned);
    return renderer_add_submesh_range(r, &range, material);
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
            u32 bytes = 0;
            read_array<u8>(m, &parts[k].compressed_indices, "u8", &bytes);
            read_array<u8>(m, &parts[k].compressed_deltas, "u8", &bytes);
            if (m->error) break;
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

namespace {

// The mesh's targets into the blend-shape data; each submesh a target moves records where its
// vertex table starts (plus one: 0 is "none").
void register_targets(RendererState* r, RendererModelMesh* mesh, const MeshBlobAsset* source) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    auto* tables = (u32*)scope.allocator.alloc(scope.allocator.user, (u64)(mesh->count ? mesh->count : 1) * 4, 16, 0);
    mesh->blendshape_mesh = blendshapes_add_mesh(renderer_blendshapes(r), source, tables);
    for (u32 k = 0; k < mesh->count && mesh->blendshape_mesh; k++) {
        renderer_get_submesh(r, mesh->submeshes[k])->blendshape_offset =
            tables[k] == BLENDSHAPE_NONE ? 0 : tables[k] + 1;
    }
    temp_alloc_scope_end(&scope);
}

u64 upload_model(RendererState* r, AssetSystem* assets, const void* blob, u64 size, u32 defer) {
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
    u32 total_submeshes = 0, morph_meshes = 0;
    for (u32 i = 0; i < mesh_count && !m.error; i++) {
        u32 n = 0;
        const SubMeshBlobAsset* subs = read_array<SubMeshBlobAsset>(&m, &meshes[i].submeshes, "SubMeshBlobAsset", &n);
        if (m.error) break;
        total_submeshes += n;
        u32 skinned = n ? subs[0].flags & SUBMESH_FLAG_SKINNED : 0;
        for (u32 k = 0; k < n && !m.error; k++) {
            const char* error = nullptr;
            SubMeshBlobSource src = {blob, size, &subs[k]};
            char why[120];
            u64 material_asset = 0;
            if (!submesh_blob_check(&src, &error)) {
                snprintf(m.text, sizeof m.text, "mesh %u submesh %u: %s", i, k, error ? error : "refused");
                m.error = m.text;
            } else if (!submesh_material_asset(&src, assets, &material_asset, why, sizeof why)) {
                snprintf(m.text, sizeof m.text, "mesh %u submesh %u: %s", i, k, why);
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
        } else if (check_targets(&m, &meshes[i], subs, n, i) && !m.error &&
                   !blendshapes_find_mesh(renderer_blendshapes(r), &meshes[i])) {
            morph_meshes++;  // a mesh added before shares its record
        }
    }
    if (!m.error && renderer_submesh_count(r) + total_submeshes > r->desc.max_submeshes)
        refuse(&m, "no room for its submeshes");
    if (!m.error && renderer_model_count(r) >= r->desc.max_models) refuse(&m, "no room for another model");
    // Each mesh with morph targets takes a record of the blend-shape system's fixed table.
    if (!m.error && morph_meshes) {
        const HandleArray& records = renderer_blendshapes(r)->meshes;
        if (records.count + morph_meshes > records.capacity) refuse(&m, "no room for the morph targets of its meshes");
    }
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
            u64 s = renderer_upload_submesh_asset(r, &src, assets, defer);
            if (!s) {
                // Streams that pass the checks but fail to decode: the pool has written the one
                // ERROR line; what was built so far goes with the model.
                renderer_destroy_model(r, handle);
                return 0;
            }
            renderer_model_mesh_append(r, handle, i, s);
        }
        if (targets) register_targets(r, mesh, &meshes[i]);
    }
    return handle;
}

}  // namespace

u64 renderer_upload_model_blob(RendererState* r, const void* blob, u64 size, u32 defer) {
    return upload_model(r, nullptr, blob, size, defer);
}

u64 renderer_model_asset_model(RendererState* r, u64 asset) {
    RendererModels* models = r->models;
    u32 slot = handle_slot(asset);
    if (!models || slot >= models->asset_capacity) return 0;
    const RendererModels::AssetRow& row = models->asset_rows[slot];
    if (row.slot != slot || row.generation != handle_generation(asset) || !renderer_get_model(r, row.model)) return 0;
    return row.model;
}

u64 renderer_model_ref_resolve(RendererState* r, const RendererModelRef* ref) {
    u64 model = ref->model;
    if (handle_generation(model) != 0) return model;
    return renderer_model_asset_model(r, ref->asset);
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
    u64 h = upload_model(r, assets, blob, ((const BlobAssetHeader*)blob)->asset_size, defer);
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

u64 renderer_upload_model_asset_now(RendererState* r, AssetSystem* assets, u64 asset) {
    return renderer_upload_model_asset(r, assets, asset, 0);
}

u64 renderer_upload_model_asset_deferred(RendererState* r, AssetSystem* assets, u64 asset) {
    return renderer_upload_model_asset(r, assets, asset, 1);
}
