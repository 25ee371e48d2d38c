// Materials made from cooked material assets: the base description from the asset, the quality
// levels' pipelines, the extra and shadow passes, the motion pipeline and the asset's values
// (see material.h). Scratch lists and descriptions come from the calling thread's temporary arena.
#include <string.h>

#include "engine/assets/assets.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

namespace {

// The slope bias a shadow pass draws with when its material gives none.
constexpr f32 k_shadow_slope_bias = -3.4f;

// What every pipeline of one cooked material shares: the asset, its path and stem, and how the
// renderer's define macros apply to it.
struct BlobMaterial {
    // The stem comes from the temporary arena that `allocator` points to, so this struct must not
    // outlive the scope it was filled in.
    const MaterialBlobAsset* asset;
    const char* path;
    const char* stem;
    // Stays MATERIAL_COVERAGE_NONE unless the asset wants alpha coverage; then it is the
    // renderer's current mode.
    u32 coverage_mode;  // MaterialCoverageMode
    Allocator* allocator;
};

const char* path_stem(const char* path, Allocator* allocator) {
    String stem = string_path_stem(String{path, (u32)strlen(path)}, allocator);
    return string_to_cstr(stem, allocator);
}

// "<path>[<define> <define> ...]": names a pipeline in labels by its source and variant.
const char* variant_label(const char* path, const char* const* list, u32 n, Allocator* allocator) {
    // Counts the two brackets plus one separator per define. For the path "a.mat" with the defines
    // "X" and "YY" this gives 7 + 2 + 3 = 12, and "a.mat[X YY]" takes 11 characters plus the final
    // zero, so the block is large enough.
    u64 len = strlen(path) + 2;
    for (u32 i = 0; i < n; i++) len += strlen(list[i]) + 1;
    char* out = (char*)allocator->alloc(allocator->user, len + 1, 1, 0);
    char* w = out;
    // Copies without a terminator; the zero is written once, after the closing bracket.
    auto put = [&w](const char* s) {
        size_t k = strlen(s);
        memcpy(w, s, k);
        w += k;
    };
    put(path);
    put("[");
    for (u32 i = 0; i < n; i++) {
        if (i) put(" ");
        put(list[i]);
    }
    put("]");
    *w = 0;
    return out;
}

// The renderer's own macros for a variant drawn in its render mode: the mode, alpha coverage and
// the view macro.
u32 add_renderer_defines(const RendererState* r, const BlobMaterial* b, const char** list, u32 n) {
    // Every mode but forward counts as G-buffer here. The callers load the mode variants before
    // adding these macros, because the macros belong to the renderer's current mode only and would
    // not fit the others.
    bool gbuffer = r->render_mode != QV_RENDERER_MODE_FORWARD;
    n = material_defines_add_mode(list, n, gbuffer, r->render_mode == QV_RENDERER_MODE_TAAU, r->view_modes != 0,
                                  b->allocator);
    n = material_defines_add_alpha_coverage(list, n, gbuffer, b->coverage_mode, b->allocator);
    return material_defines_add_multiview(list, n, r->view_count > 1, b->allocator);
}

// The asset's own render state over a translated variant (a compare of 0 keeps the variant's).
void apply_asset_state(const MaterialBlobAsset* a, GpuPipelineDesc* p) {
    p->depth_test = a->depth_test;
    p->depth_write = a->depth_write;
    p->cull_mode = a->cull_mode;
    if (a->depth_compare) p->depth_compare = a->depth_compare;
    p->blend = a->blend;
    p->depth_bias = a->depth_bias;
    p->slope_scaled_depth_bias = a->slope_scaled_depth_bias;
}

// A variant as the material's pipeline: culling back faces, testing and writing depth unless the
// asset says otherwise, labelled by its define list.
bool variant_pipeline(const BlobMaterial* b, const ShaderVariantBlobAsset* v, const char* const* list, u32 n,
                      GpuPipelineDesc* out) {
    // A starting state for the translation: apply_asset_state below then sets cull mode, depth
    // test and depth write from the asset.
    ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
    if (!shader_variant_to_pipeline_desc(v, b->path, &state, out)) return false;
    // The label lies in the temporary arena, so the description is good only while the caller's
    // scope is open.
    out->debug_label = variant_label(b->path, list, n, b->allocator);
    apply_asset_state(b->asset, out);
    return true;
}

// Takes the address of a handle field rather than its value, because an 8-byte load from a
// 4-aligned place would be misaligned. Handle 0 gives null without asking the asset system.
const void* blob_of(AssetSystem* assets, const void* handle_field) {
    u64 h;
    memcpy(&h, handle_field, sizeof h);  // pass handles sit at 4-aligned places
    return h ? asset_get_blob(assets, h) : nullptr;
}

// The pass's own state where its mask says so.
void apply_pass_state(const MaterialPassBlob* pass, GpuPipelineDesc* j) {
    // Each bit replaces just its own field and a clear bit leaves what the material set, so this
    // has to run after apply_asset_state. The bias bit covers both the constant and the slope
    // bias.
    if (pass->state_mask & MAT_PASS_STATE_CULL) j->cull_mode = pass->cull_mode;
    if (pass->state_mask & MAT_PASS_STATE_DEPTH_COMPARE) j->depth_compare = pass->depth_compare;
    if (pass->state_mask & MAT_PASS_STATE_DEPTH_WRITE) j->depth_write = pass->depth_write;
    if (pass->state_mask & MAT_PASS_STATE_DEPTH_BIAS) {
        j->depth_bias = pass->depth_bias;
        j->slope_scaled_depth_bias = pass->slope_scaled_depth_bias;
    }
    if (pass->state_mask & MAT_PASS_STATE_BLEND) j->blend = pass->blend;
}

// The pipeline of one extra or shadow pass, MATERIAL_PIPELINE_NONE when it is skipped or refused.
// `depth_write` receives whether a transparent extra pass writes depth.
u32 pass_pipeline(RendererState* r, AssetSystem* assets, const BlobMaterial* b, const MaterialShaderBlobAsset* base,
                  const MaterialPassBlob* pass, bool shadow, u32* depth_write) {
    // Extra and shadow passes share the loading, the layout check and the translation, then part
    // ways: an extra pass goes through the full material path with its mode variants, while a
    // shadow pass is set up by hand as depth-only.
    const auto* shader = (const MaterialShaderBlobAsset*)blob_of(assets, pass->material_shader_handle);
    const auto* variant = (const ShaderVariantBlobAsset*)blob_of(assets, pass->variant_handle);
    if (!shader || !variant) return MATERIAL_PIPELINE_NONE;
    const char* source = blob_string_text(&pass->source);
    // All passes write one data slice: a shader placing a property elsewhere would overwrite others.
    if (!material_pass_layout_ok(b->path, source, base, shader)) return MATERIAL_PIPELINE_NONE;
    u32 keyword_count = 0;
    // These are the pass's own keywords; those of the material do not apply to its passes.
    const MaterialKeywordBlob* keywords = material_keyword_items(&pass->keywords, &keyword_count);
    const char* list[MATERIAL_MAX_DEFINES];
    u32 n = material_keywords_to_defines(keywords, keyword_count, list, b->allocator);
    auto* d = (MaterialDesc*)b->allocator->alloc(b->allocator->user, sizeof(MaterialDesc), alignof(MaterialDesc), 1);
    // Shadow passes skip the mode variants and the renderer's macros, so their key depends on the
    // pass keywords alone and stays the same in any render mode.
    if (!shadow) {
        renderer_material_load_mode_variants(r, assets, path_stem(source, b->allocator), list, n, false, d);
        n = add_renderer_defines(r, b, list, n);
    }
    ShaderPipelineStateBlob state = {(u8)(shadow ? (u32)GPU_CULL_NONE : b->asset->cull_mode), {}, 1, 1};
    GpuPipelineDesc j;
    if (!shader_variant_to_pipeline_desc(variant, source, &state, &j)) return MATERIAL_PIPELINE_NONE;
    const char* label = variant_label(source, list, n, b->allocator);
    // The description's label points at this local array, so the pipeline has to be requested
    // before the function returns.
    char suffixed[256];
    fmt_buf(suffixed, sizeof suffixed, "%@%", FMT_ARGS(label, shadow ? "shadow" : "pass"));
    j.debug_label = suffixed;
    material_desc_read_properties(d, shader);
    u64 hash = renderer_hash_keywords(list, n);
    if (!shadow) {
        // Material first, pass second: where both give a value, the pass wins.
        apply_asset_state(b->asset, &j);
        apply_pass_state(pass, &j);
        d->pipeline = j;
        d->variant_hash = hash;
        d->is_gbuffer = r->render_mode != QV_RENDERER_MODE_FORWARD;
        d->is_taau = r->render_mode == QV_RENDERER_MODE_TAAU;
        // Set for any active coverage mode; hardware_coverage later decides whether the pipeline
        // state uses it.
        d->alpha_to_coverage = b->coverage_mode != MATERIAL_COVERAGE_NONE;
        d->is_transparent = b->asset->is_transparent;
        // Judged on the final state. If the asset leaves depth write off but the pass turns it on
        // through its mask, a transparent pass counts as writing depth.
        d->transparent_depth_write = d->is_transparent && j.depth_write;
        *depth_write = d->transparent_depth_write;
        // Only the main row goes back to the caller; extra passes have no fade of their own.
        u32 main = MATERIAL_PIPELINE_NONE, fade = MATERIAL_PIPELINE_NONE;
        renderer_material_pipelines(r, d, &main, &fade);
        return main;
    }
    // Depth only: no colour target, both faces drawn, depth tested and written. The pass's state
    // mask is not consulted, so its cull mode or bias has no effect on shadows.
    j.color_attachment_count = 0;
    j.color_write_disabled = 1;
    j.cull_mode = GPU_CULL_NONE;
    j.depth_test = j.depth_write = 1;
    j.depth_bias = b->asset->depth_bias;
    // A slope bias of 0 counts as not given: an asset with 0 draws with -3.4, one with -1.5 keeps
    // -1.5.
    j.slope_scaled_depth_bias =
        b->asset->slope_scaled_depth_bias != 0.0f ? b->asset->slope_scaled_depth_bias : k_shadow_slope_bias;
    // Casters beyond the near or far end of the shadow volume are clamped in depth instead of
    // clipped, so they still leave a shadow.
    j.depth_clip_disable = 1;
    j.sample_count = 1;
    j.no_depth = 0;
    // Read from the shadow phase's layout, because a pipeline's depth format has to match the
    // target it renders to.
    j.depth_format = renderer_pass_layout(r, RENDERER_PHASE_SHADOW).depth_format;
    j.compile_async = 1;
    d->pipeline = j;
    renderer_fill_semantics(r, d, &j);
    // Material pipelines are made for the committed configuration even while a sample-count switch
    // prepares another; the switch builds its own variant later.
    u32 preparing = r->switch_preparing;
    // Must be restored right after the one request below, as the switch in progress still relies
    // on it.
    r->switch_preparing = 0;
    u32 index = renderer_pipeline_get(r, fnv1a32_cstr(source), hash, &j, &j, 0, d, 1, nullptr);
    r->switch_preparing = preparing;
    return index;
}

// Step through the asset's passes in order (the material's own first entry is not a pass here).
void make_passes(RendererState* r, AssetSystem* assets, const BlobMaterial* b, const MaterialShaderBlobAsset* base,
                 MaterialHandle x) {
    // The material's own entry comes first, then up to MATERIAL_MAX_PASSES passes.
    MaterialPassRef refs[MATERIAL_MAX_PASSES + 1];
    // Room for one more than the pass limit, since the material's own entry is in the list too.
    u32 ref_count = material_blob_read_passes(b->asset, refs, MATERIAL_MAX_PASSES + 1);
    u32 pass_count = 0;
    const MaterialPassBlob* passes = material_pass_items(&b->asset->passes, &pass_count);
    for (u32 i = 0; i < ref_count; i++) {
        if (refs[i].pass_index < 0) continue;
        const MaterialPassBlob* pass = &passes[refs[i].pass_index];
        bool shadow = pass->phase == RENDERER_PHASE_SHADOW;
        u32 depth_write = 0;
        u32 m = pass_pipeline(r, assets, b, base, pass, shadow, &depth_write);
        // A pass that was skipped or refused costs only itself; the remaining passes are still
        // made.
        if (m == MATERIAL_PIPELINE_NONE) continue;
        RendererMaterial* rec = material_make_unique(r, x);
        // Without a record there is nowhere to store an index, so the remaining passes are given
        // up.
        if (!rec) return;
        if (shadow) {
            rec->shadow_pipeline_index = m;  // a later shadow pass replaces an earlier one
            continue;
        }
        // Continues rather than stops, because a shadow pass later in the list must still be
        // recorded.
        if (rec->extra_pass_count >= MATERIAL_MAX_EXTRA_PASSES) continue;
        // The index and the order value share position k; the two arrays have to stay in step.
        u32 k = rec->extra_pass_count++;
        rec->extra_pipeline[k] = m;
        rec->extra_order[k] = pass->order;
        // A single extra pass writing depth marks the whole material.
        if (depth_write) rec->transparent_writes_depth = 1;
        u32 allowed = r->desc.max_passes_per_instance;
        // The main draw takes one place as well: a limit of 2 with 2 extra passes gives 2 < 3 and
        // logs. The passes stay on the record either way.
        if (allowed < rec->extra_pass_count + 1) {
            QV_LOG_ERROR("rendering",
                         "renderer: material '%' declares % extra pass(es) but the renderer was created with "
                         "max_passes_per_instance=% — raise it or the extra draws are dropped once the instance "
                         "index buffer fills",
                         b->path, rec->extra_pass_count, allowed);
        }
    }
}

void make_motion_pipeline(RendererState* r, AssetSystem* assets, const BlobMaterial* b,
                          const MaterialShaderBlobAsset* shader, const GpuPipelineDesc* base, MaterialHandle x) {
    // Nothing is made unless the renderer produces motion vectors.
    if (!r->motion_vectors) return;
    const MaterialBlobAsset* a = b->asset;
    const auto* motion = (const ShaderVariantBlobAsset*)blob_of(assets, &a->motion_variant_handle);
    if (!motion || motion->fs_output_mask != 1) {
        RendererMaterials* m = r->materials;
        // Transparent materials pass without a message, and the others share one flag in the
        // material store, so a scene full of such materials logs a single warning.
        if (a->is_transparent || m->motion_warned) return;
        QV_LOG_WARN("rendering",
                    "renderer: '%' has no usable motion variant (cooked %, fs_output_mask %); frame synthesis draws it "
                    "with the generic motion pipeline (cook with xr_frame_synthesis; a shader writing its own outputs "
                    "needs a MOTION block)",
                    b->path, motion ? 1 : 0, motion ? motion->fs_output_mask : 0u);
        m->motion_warned = 1;
        return;
    }
    const char* list[MATERIAL_MAX_DEFINES];
    // A drop set of 0 reads the full keyword list, so one motion pipeline serves the material at
    // each quality level.
    u32 n = material_blob_read_keywords(a, 0, list, b->allocator);
    n = material_defines_add_motion(list, n, r->view_count > 1, b->allocator);
    auto* d = (MaterialDesc*)b->allocator->alloc(b->allocator->user, sizeof(MaterialDesc), alignof(MaterialDesc), 1);
    material_desc_read_properties(d, shader);
    // Only the label is needed from the base pipeline; renderer_material_motion_pipeline adds its
    // suffix and replaces the rest.
    d->pipeline.debug_label = base->debug_label;
    // Cull mode and depth flags follow the asset, so the motion pass covers the same surfaces as
    // the main draw.
    ShaderPipelineStateBlob state = {(u8)a->cull_mode, {}, a->depth_test, a->depth_write};
    u32 index = renderer_material_motion_pipeline(r, motion, b->path, renderer_hash_keywords(list, n), &state,
                                                  a->depth_compare, d);
    RendererMaterial* rec = material_make_unique(r, x);
    if (rec) rec->motion_pipeline_index = index;
}

}  // namespace

// Gives the quality levels that drop keywords their own pipelines. The rows are gathered in local
// arrays and written to the record in one go at the end, after which the renderer's current level
// is selected.
void renderer_material_quality_variants(RendererState* r, AssetSystem* assets, const MaterialBlobAsset* asset,
                                        MaterialHandle x, const MaterialDesc* base, u32 coverage_mode) {
    // Tested before the temporary scope opens, so this return has nothing to close.
    if (!renderer_get_material(r, x)) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const char* path = blob_string_text(&asset->shader_source.path);
    BlobMaterial b = {asset, path, path_stem(path, &scope.allocator), coverage_mode, &scope.allocator};
    bool fades = material_blob_wants_lod_fade(asset);
    const RendererMaterial* now = renderer_get_material(r, x);
    u32 main[4], fade[4];
    // Starting from the rows the record already has means that a level without drops, or one whose
    // variant is missing, keeps a pipeline it can draw with.
    memcpy(main, now->quality_pipeline, sizeof main);
    memcpy(fade, now->quality_fade_pipeline, sizeof fade);
    auto* e =
        (MaterialDesc*)scope.allocator.alloc(scope.allocator.user, sizeof(MaterialDesc), alignof(MaterialDesc), 0);
    u32 previous = 0;  // the drop set of the level before, 0 after a level that draws the full shader
    for (u32 q = RENDERER_QUALITY_LOW; q <= RENDERER_QUALITY_ULTRA; q++) {
        u32 drops = material_blob_read_quality_drops(asset, q);
        if (drops == 0) continue;
        if (drops == previous) {
            main[q] = main[q - 1];
            fade[q] = fade[q - 1];
            continue;
        }
        const char* list[MATERIAL_MAX_DEFINES];
        u32 n = material_blob_read_keywords(asset, drops, list, &scope.allocator);
        *e = *base;
        // Looked up with the bare keyword list, before the current mode's macros are added to it.
        renderer_material_load_mode_variants(r, assets, b.stem, list, n, fades, e);
        n = add_renderer_defines(r, &b, list, n);
        u64 hash = renderer_hash_keywords(list, n);
        // Kept for the error message. Once the main variant is found and a fade is needed, it is
        // replaced by the fade's path, so the log names the asset that is actually absent.
        String want = renderer_shader_asset_path(b.stem, hash, &scope.allocator);
        const ShaderVariantBlobAsset* variant =
            renderer_material_loaded_variant(assets, b.stem, list, n, &scope.allocator);
        const ShaderVariantBlobAsset* fade_variant = nullptr;
        if (variant && fades) {
            const char* fade_list[MATERIAL_MAX_DEFINES];
            // Copied because the unextended list is still used for the pipeline's label.
            memcpy(fade_list, list, n * sizeof *list);
            u32 fn = material_defines_add_lod_fade(fade_list, n, true, &scope.allocator);
            want = renderer_shader_asset_path(b.stem, renderer_hash_keywords(fade_list, fn), &scope.allocator);
            fade_variant = renderer_material_loaded_variant(assets, b.stem, fade_list, fn, &scope.allocator);
        }
        // The order matters: the pipeline is translated only when the variants it needs are there,
        // so a null variant never reaches the translation.
        if (!variant || (fades && !fade_variant) || !variant_pipeline(&b, variant, list, n, &e->pipeline)) {
            QV_LOG_ERROR(
                "rendering",
                "material '%': its quality level % variant is not loaded (%); that level draws the full shader", path,
                q, want.value);
            // Cleared so that a following level with the same drop set searches and reports for
            // itself instead of copying from the level that failed.
            previous = 0;
            continue;
        }
        previous = drops;
        e->variant_hash = hash;
        e->lod_fade_variant = fade_variant;
        renderer_material_pipelines(r, e, &main[q], &fade[q]);
    }
    // The record is fetched again for writing; `now` served only for the copies above.
    RendererMaterial* rec = material_make_unique(r, x);
    if (rec) {
        memcpy(rec->quality_pipeline, main, sizeof main);
        memcpy(rec->quality_fade_pipeline, fade, sizeof fade);
        // Creation left the record on its first pipelines, so the level in force is applied here
        // for the new rows to take effect.
        material_set_quality_level(r, rec, renderer_material_quality(r));
    }
    temp_alloc_scope_end(&scope);
}

// Builds the base material first and adds the rest to its handle. Returns 0 when the material
// shader or the base variant is not loaded, or when the variant is refused; a failed pass or
// quality level does not undo the material.
MaterialHandle renderer_create_material_from_blob(RendererState* r, AssetSystem* assets,
                                                  const MaterialBlobAsset* asset) {
    const char* path = blob_string_text(&asset->shader_source.path);
    const auto* shader = (const MaterialShaderBlobAsset*)blob_of(assets, &asset->material_shader_handle);
    const auto* variant = (const ShaderVariantBlobAsset*)blob_of(assets, &asset->variant_handle);
    // Checked before the temporary scope begins, so the early return leaves no scope open.
    if (!shader || !variant) {
        QV_LOG_ERROR("rendering", "material '%': its % is not loaded; no material made", path,
                     shader ? "base variant" : "material shader");
        return 0;
    }
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    BlobMaterial b = {asset, path, path_stem(path, &scope.allocator), MATERIAL_COVERAGE_NONE, &scope.allocator};
    // renderer_material_quality_variants and the passes receive this same mode, which keeps their
    // define lists consistent with the base variant.
    if (material_blob_wants_alpha_coverage(asset)) b.coverage_mode = r->alpha_coverage;
    const char* list[MATERIAL_MAX_DEFINES];
    u32 n = material_blob_read_keywords(asset, 0, list, &scope.allocator);
    auto* d =
        (MaterialDesc*)scope.allocator.alloc(scope.allocator.user, sizeof(MaterialDesc), alignof(MaterialDesc), 1);
    // Has to come before add_renderer_defines, as each mode variant brings its own mode macro.
    renderer_material_load_mode_variants(r, assets, b.stem, list, n, material_blob_wants_lod_fade(asset), d);
    n = add_renderer_defines(r, &b, list, n);
    MaterialHandle x = 0;
    if (variant_pipeline(&b, variant, list, n, &d->pipeline)) {
        // Hashed after the renderer's macros went in, so materials made under different modes or
        // coverage settings get different keys.
        d->variant_hash = renderer_hash_keywords(list, n);
        d->is_transparent = asset->is_transparent;
        // An opaque material leaves this 0 even when it writes depth; the flag concerns the
        // transparent phase alone.
        d->transparent_depth_write = asset->is_transparent && asset->depth_write;
        d->is_cutout = asset->alpha_cutoff;  // a cutout also skips the depth pre-pass (creation sets it)
        d->alpha_to_coverage = asset->alpha_to_coverage;
        d->is_gbuffer = r->render_mode != QV_RENDERER_MODE_FORWARD;
        d->is_taau = r->render_mode == QV_RENDERER_MODE_TAAU;
        d->lod_fade_variant = (const ShaderVariantBlobAsset*)blob_of(assets, &asset->lod_fade_variant_handle);
        material_desc_read_properties(d, shader);
        // Assigned after the properties are read, so the asset's sampler is the one that stands.
        d->sampler = asset->sampler;
        x = renderer_create_material(r, d);  // a refused variant was reported by its check
    }
    if (x) {
        // Runs while `d` still describes the base material, which each level copies as its
        // starting point. Assets without drop data skip it.
        if (asset->quality_drops.size) renderer_material_quality_variants(r, assets, asset, x, d, b.coverage_mode);
        make_passes(r, assets, &b, shader, x);
        // Sorting waits until make_passes has added the extra passes, since it needs the complete
        // list.
        if (asset->is_transparent) {
            RendererMaterial* rec = material_make_unique(r, x);
            if (rec) renderer_sort_transparent_passes(rec, d->transparent_depth_write);
        }
        // Borrows the label held by `d`, so it must run before the scope ends.
        make_motion_pipeline(r, assets, &b, shader, &d->pipeline, x);
        renderer_material_apply_asset_properties(r, x, assets, asset);
    }
    // Releases the define lists, labels and descriptions together; just the handle leaves the
    // function.
    temp_alloc_scope_end(&scope);
    return x;
}
