// Materials that follow cooked material assets: applying an asset's values and textures, the
// watch list of handles following an asset, and the list of materials made for assets that the
// material unloader releases (see material.h).
#include <string.h>

#include "engine/assets/assets.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

namespace {

// Log messages here name a material by its shader source path, so two materials that use the same
// shader read alike in the log.
const char* asset_path(const MaterialBlobAsset* asset) {
    return blob_string_text(&asset->shader_source.path);
}

// A texture property's value: the ready texture asset's GPU texture set on the material. False
// while the asset is not there yet; an asset of another type is refused (nothing set).
bool apply_texture(RendererState* r, MaterialHandle handle, AssetSystem* assets, const MaterialBlobAsset* asset,
                   const MaterialPropertyBlob* p, const char* name) {
    // The handle stored in the asset wins; the path is looked up only when that handle is zero.
    // The bytes are copied out with memcpy, so the blob's field needs no particular type or
    // alignment to be read as a u64.
    u64 texture_asset;
    memcpy(&texture_asset, p->texture.handle, sizeof texture_asset);
    if (texture_asset == 0 && p->texture.path.len == 0) return true;  // names nothing: the default stays
    if (texture_asset == 0) texture_asset = asset_find_handle_by_path(assets, blob_string_text(&p->texture.path));
    // False here means "not yet": it makes renderer_material_apply_asset_properties return false,
    // and the poll then tries the whole asset again.
    if (texture_asset == 0 || !asset_is_ready(assets, texture_asset)) return false;
    if (p->texture.typehash != fnv1a32_cstr("TextureBlobAsset")) {
        QV_LOG_ERROR("rendering",
                     "material '%': property '%' refers to an asset of type hash %, not a TextureBlobAsset; refused",
                     asset_path(asset), name, p->texture.typehash);
        // A wrong type counts as done. Returning false would make the poll repeat the attempt, and
        // this error, on each pass.
        return true;
    }
    RendererMaterials* m = r->materials;
    // Without the hook that turns a texture asset into a GPU texture, the property stays pending
    // just like a texture that is still loading.
    if (!m->texture_from_asset) return false;
    GpuTexture t = m->texture_from_asset(r, texture_asset, m->texture_from_asset_user);
    if (!t) return false;
    material_set_texture(r, handle, name, t);
    return true;
}

// The material's declared type takes a compatible asset type (vector and colour of one width);
// any other difference is reported and the value skipped.
bool reconcile_type(RendererState* r, MaterialHandle handle, const MaterialBlobAsset* asset, const char* name,
                    u32 type) {
    const RendererMaterial* rec = nullptr;
    u32 index = 0;
    // The index found here also serves for the write below, so lookup and write have to refer to
    // the same property table.
    if (!material_find_property(r, handle, name, &rec, &index)) return true;  // the setter reports it
    u32 declared = rec->mat.properties[index].type;
    if (declared == type) return true;
    if (!material_prop_type_compatible(declared, type)) {
        QV_LOG_ERROR("rendering",
                     "material '%': property '%' declared % by the shader but the material asset sets it as % — "
                     "value ignored",
                     asset_path(asset), name, material_prop_type_name(declared), material_prop_type_name(type));
        return false;
    }
    // rec is a read-only view, so the change goes through the record that material_make_unique
    // returns. The declared type becomes the asset's type: a property declared as a four-wide
    // vector and set as a four-wide colour is a colour from here on, which matches the setter the
    // caller picks next.
    RendererMaterial* w = material_make_unique(r, handle);
    if (w) w->mat.properties[index].type = type;
    return true;
}

}  // namespace

// The keyword hash becomes part of the asset path, and renderer_hash_keywords depends on order, so
// the list must be in the sorted order that the material_defines_add functions leave. The path is
// allocated from the given allocator; the returned blob belongs to the asset system. Null means
// that no handle or no blob was found.
const ShaderVariantBlobAsset* renderer_material_loaded_variant(AssetSystem* assets, const char* stem,
                                                               const char* const* list, u32 n, Allocator* allocator) {
    String path = renderer_shader_asset_path(stem, renderer_hash_keywords(list, n), allocator);
    AssetHandle h = asset_get_handle_by_path(assets, path.value);
    return h ? (const ShaderVariantBlobAsset*)asset_get_blob(assets, h) : nullptr;
}

// Walks the asset's properties and calls the setter that fits each type. The result tells the poll
// whether to come back: false for too many properties or for a texture that could not be set yet.
// A value skipped for its type is logged but does not make the result false, since another try
// would end the same way. Properties before and after a pending texture are still applied.
bool renderer_material_apply_asset_properties(RendererState* r, MaterialHandle handle, AssetSystem* assets,
                                              const MaterialBlobAsset* asset) {
    u32 count = 0;
    const MaterialPropertyBlob* props = material_property_items(&asset->properties, &count);
    // The count is tested before the first setter runs, so a refused asset leaves the material as
    // it was.
    if (count > MATERIAL_MAX_PROPERTIES) {
        QV_LOG_ERROR("rendering", "material '%': % properties, at most %; refused", asset_path(asset), count,
                     MATERIAL_MAX_PROPERTIES);
        return false;
    }
    bool all = true;
    for (u32 i = 0; i < count; i++) {
        const MaterialPropertyBlob* p = &props[i];
        const char* name = blob_string_text(&p->name);
        // The type is reconciled only when the handle resolves to a material; otherwise the setter
        // is called directly.
        if (renderer_get_material(r, handle) && !reconcile_type(r, handle, asset, name, p->type)) continue;
        switch (p->type) {
            case MAT_PROP_FLOAT:
                material_set_float(r, handle, name, p->f);
                break;
            case MAT_PROP_VEC2:
                material_set_vec2(r, handle, name, p->v2[0], p->v2[1]);
                break;
            case MAT_PROP_VEC3:
                material_set_vec3(r, handle, name, p->v3);
                break;
            case MAT_PROP_VEC4:
                material_set_vec4(r, handle, name, p->v4);
                break;
            case MAT_PROP_COLOR3:
                // A three-part colour goes through with alpha 1.
                material_set_color3(r, handle, name, {p->c3.r, p->c3.g, p->c3.b, 1.0f});
                break;
            case MAT_PROP_COLOR4:
                material_set_color(r, handle, name, p->c4);
                break;
            case MAT_PROP_UINT:
                material_set_uint(r, handle, name, p->u);
                break;
            case MAT_PROP_TEXTURE:
                // With no asset system the textures are skipped and do not count as pending, so
                // plain values can be applied on their own. A pending texture does not end the
                // loop.
                if (assets && !apply_texture(r, handle, assets, asset, p, name)) all = false;
                break;
            default:
                QV_LOG_ERROR("rendering",
                             "material '%': property '%' has type % which cannot be applied from an asset "
                             "— value dropped",
                             asset_path(asset), name, material_prop_type_name(p->type));
                break;
        }
    }
    return all;
}

// ---- Following an asset ----

void renderer_material_set_asset(RendererState* r, MaterialHandle handle, u64 asset) {
    MaterialHandleRecord* s = renderer_material_slot(r, handle);
    if (!s) return;
    s->asset = asset;
    // The watch list has to be brought up to date after each change of the asset, because
    // renderer_poll_material_assets visits only the handles in that list.
    material_watch_update(r, handle);
}

// For a caller that has already applied this version of the asset: with the version recorded, the
// poll leaves the material alone until the asset reports a different one. The version is stored
// first, so it is in place when the watch list is updated.
void renderer_material_set_asset_version(RendererState* r, MaterialHandle handle, u64 asset, u32 version) {
    MaterialHandleRecord* s = renderer_material_slot(r, handle);
    if (!s) return;
    s->asset_version = version;
    renderer_material_set_asset(r, handle, asset);
}

u64 renderer_material_asset(RendererState* r, MaterialHandle handle) {
    MaterialHandleRecord* s = renderer_material_slot(r, handle);
    return s ? s->asset : 0;
}

// Applies the asset at once to each handle that follows it, going through the whole handle array
// instead of the watch list. The recorded version stays as it is, so a poll that finds it
// differing from the asset's version applies the values again.
void renderer_refresh_material_asset(RendererState* r, AssetSystem* assets, u64 asset) {
    const MaterialBlobAsset* blob = (const MaterialBlobAsset*)asset_get_blob(assets, asset);
    if (!blob) return;
    RendererMaterials* m = r->materials;
    for (u32 i = 0; i < m->handles.count; i++) {
        MaterialHandle h = handle_array_handle_at(&m->handles, i);
        MaterialHandleRecord* s = renderer_material_slot(r, h);
        if (s && s->asset == asset) renderer_material_apply_asset_properties(r, h, assets, blob);
    }
}

void renderer_poll_material_assets(RendererState* r, AssetSystem* assets) {
    MaterialHandleList* watch = &r->materials->watch;
    for (u32 i = 0; i < watch->count; i++) {
        MaterialHandleRecord* s = renderer_material_slot(r, watch->items[i]);
        if (!s) continue;
        // The version is read before the blob is applied, and that same value is stored on
        // success. The test is for inequality, not for a higher number, so any change of version
        // leads to a new application.
        u32 version = asset_get_version(assets, s->asset);
        if (version == s->asset_version) continue;
        const MaterialBlobAsset* blob = (const MaterialBlobAsset*)asset_get_blob(assets, s->asset);
        // A failed or partial application is tried again on the next poll.
        if (blob && renderer_material_apply_asset_properties(r, watch->items[i], assets, blob)) {
            s->asset_version = version;
        }
    }
}

// ---- Materials made for assets ----

void renderer_track_asset_material(RendererState* r, u64 asset, MaterialHandle material) {
    // The list holds at most one material for an asset. If the asset is already there, the first
    // pairing stays and the material passed in is not recorded.
    RendererMaterials* m = r->materials;
    for (u32 i = 0; i < m->asset_material_count; i++) {
        if (m->asset_materials[i].asset == asset) return;
    }
    if (m->asset_material_count == m->asset_material_capacity) {
        // Room for 16 pairs at first, then doubled: 16, 32, 64. The memcpy is skipped while the
        // list is empty, when there may be no old array to read from.
        u32 cap = m->asset_material_capacity ? m->asset_material_capacity * 2 : 16;
        auto* grown =
            (MaterialAssetPair*)m->allocator.alloc(m->allocator.user, (u64)cap * sizeof(MaterialAssetPair), 8, 0);
        if (m->asset_material_count) memcpy(grown, m->asset_materials, m->asset_material_count * sizeof *grown);
        m->asset_materials = grown;
        m->asset_material_capacity = cap;
    }
    m->asset_materials[m->asset_material_count++] = {asset, material};
}

bool renderer_untrack_asset_material(RendererState* r, u64 asset) {
    RendererMaterials* m = r->materials;
    for (u32 i = 0; i < m->asset_material_count; i++) {
        if (m->asset_materials[i].asset != asset) continue;
        MaterialHandle material = m->asset_materials[i].material;
        // The last pair moves into the gap, so removal does not keep the list's order. The handle
        // was copied out above because this line overwrites its slot, and the pair is gone from
        // the list before the material is released.
        m->asset_materials[i] = m->asset_materials[--m->asset_material_count];
        renderer_release_material(r, material);
        return true;
    }
    return false;
}

void renderer_sort_transparent_passes(RendererMaterial* mat, bool writes_depth) {
    // Stable insertion by order: the main pass is order 0, an extra pass goes after every entry
    // whose order is not above its own.
    u32 n = 1;
    // In the sequence, 0 stands for the main pass and k + 1 for extra pass k. With extra orders
    // -1, 0, -1 it grows from 0 to 1 0, then 1 0 2, and ends as 1 3 0 2: both passes of order -1
    // come before the main pass in their own order, and the one of order 0 follows it.
    mat->transparent_pass_seq[0] = 0;
    for (u32 k = 0; k < mat->extra_pass_count && k < MATERIAL_MAX_EXTRA_PASSES; k++) {
        i32 order = mat->extra_order[k];
        u32 at = n;
        while (at > 0) {
            u8 prev = mat->transparent_pass_seq[at - 1];
            i32 prev_order = prev == 0 ? 0 : mat->extra_order[prev - 1];
            if (prev_order <= order) break;
            mat->transparent_pass_seq[at] = prev;
            at--;
        }
        mat->transparent_pass_seq[at] = (u8)(k + 1);
        n++;
    }
    // The flag is only ever raised here; a false argument leaves an earlier 1 standing.
    if (writes_depth) mat->transparent_writes_depth = 1;
}

void renderer_material_load_mode_variants(RendererState* r, AssetSystem* assets, const char* stem,
                                          const char* const* defines, u32 define_count, bool lod_fade,
                                          MaterialDesc* desc) {
    // The current render mode is masked out, so its entry in mode_variants is not touched here;
    // material_desc_set_shader fills that one.
    u32 modes = r->render_modes & ~(1u << r->render_mode);
    // Four places have to stay free, because the longest list gains four defines: G-buffer, TAAU,
    // LOD fade and multiview. This return comes before the temporary scope begins, so there is
    // nothing to end.
    if (!modes || !assets || define_count > MATERIAL_MAX_DEFINES - 4) return;
    bool multiview = r->view_count >= 2;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    for (u32 m = 0; m < QV_RENDERER_MODE_COUNT; m++) {
        if (!(modes >> m & 1u)) continue;
        const char* list[MATERIAL_MAX_DEFINES];
        memcpy(list, defines, define_count * sizeof *list);
        u32 n = material_defines_add_mode(list, define_count, m != QV_RENDERER_MODE_FORWARD, m == QV_RENDERER_MODE_TAAU,
                                          false, &scope.allocator);
        // The fade list branches off here, before the multiview define is added to the plain list,
        // and gets its own multiview define after the fade one.
        const char* fade[MATERIAL_MAX_DEFINES];
        memcpy(fade, list, n * sizeof *list);
        u32 mode_count = material_defines_add_multiview(list, n, multiview, &scope.allocator);
        // A variant that is not found stores null for this mode, replacing what the entry held.
        desc->mode_variants[m] = renderer_material_loaded_variant(assets, stem, list, mode_count, &scope.allocator);
        if (!lod_fade) continue;
        n = material_defines_add_lod_fade(fade, n, true, &scope.allocator);
        n = material_defines_add_multiview(fade, n, multiview, &scope.allocator);
        desc->mode_fade_variants[m] = renderer_material_loaded_variant(assets, stem, fade, n, &scope.allocator);
    }
    // The define strings and asset paths end with the scope. desc keeps only blob pointers
    // obtained from the asset system, so it holds nothing that was allocated here.
    temp_alloc_scope_end(&scope);
}
