// Material creation with its pipelines: the main and LOD-fade pipelines fitted to the pass the
// material draws in, the variants for the other render modes a registered frame pipeline draws
// with, the motion-vector pipeline, and the switch of a record (and of every record, each frame)
// to another quality level (see material.h).
#include <string.h>

#include "engine/rendering/material.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

namespace {

// Indexed by render mode. renderer_material_pipelines hashes one of these strings into a mode
// variant's key, so the same material gets a different pipeline key in each mode.
const char* const k_mode_macros[QV_RENDERER_MODE_COUNT] = {"QV_RENDERER_MODE_FORWARD", "QV_RENDERER_MODE_GBUFFER",
                                                           "QV_RENDERER_MODE_TAAU"};

// Carries just the cull mode and the depth test and write flags. Compare, blend and the two depth
// biases have no place in this blob, so callers copy them onto the translated description
// afterwards.
ShaderPipelineStateBlob pipeline_state(const GpuPipelineDesc* p) {
    ShaderPipelineStateBlob s = {};
    s.cull_mode = (u8)p->cull_mode;
    s.depth_test = p->depth_test;
    s.depth_write = p->depth_write;
    return s;
}

// Both sides must agree: the material asks for coverage and the renderer runs the hardware mode.
// In another coverage mode the pipeline state stays 0 even though the material asks.
u32 hardware_coverage(const RendererState* r, const MaterialDesc* desc) {
    return desc->alpha_to_coverage && r->alpha_coverage == QV_RENDERER_ALPHA_COVERAGE_HW ? 1u : 0u;
}

// The LOD-fade pipeline of a description (opaque only), or MATERIAL_PIPELINE_NONE.
u32 fade_pipeline(RendererState* r, const MaterialDesc* desc, u32 kind) {
    const GpuPipelineDesc* p = &desc->pipeline;
    ShaderPipelineStateBlob state = pipeline_state(p);
    GpuPipelineDesc v;
    if (!shader_variant_to_pipeline_desc(desc->lod_fade_variant, p->name, &state, &v)) return MATERIAL_PIPELINE_NONE;
    v.debug_label = renderer_suffixed_label(r, p, "lod_fade");
    // A compare of 0 means the material names none, and the one from the translated variant stays.
    if (p->depth_compare) v.depth_compare = p->depth_compare;
    // The fade dithers against the depth the pre-pass did not write: it tests and writes itself.
    if (v.depth_compare == GPU_COMPARE_EQUAL) {
        v.depth_compare = GPU_COMPARE_GREATER_EQUAL;
        v.depth_write = 1;
    }
    v.blend = p->blend;
    v.depth_bias = p->depth_bias;
    v.slope_scaled_depth_bias = p->slope_scaled_depth_bias;
    v.sample_count = r->sample_count;
    v.alpha_to_coverage = hardware_coverage(r, desc);
    // The copy takes the fade pipeline, so the caller's description keeps its main one.
    MaterialDesc b = *desc;
    b.pipeline = v;
    renderer_fill_semantics(r, &b, &v);
    // Taken before renderer_pipeline_prepare receives v, so the table gets both the description
    // fitted to the opaque pass and the one that was not.
    GpuPipelineDesc w = v;
    RendererPassLayout layout = renderer_pass_layout(r, RENDERER_PHASE_HDR_OPAQUE);
    renderer_pipeline_prepare(r, &v, &layout, r->main_pipeline, RENDERER_PHASE_HDR_OPAQUE, 1, 0);
    v.compile_async = 1;
    RendererPipelineAlt alt = {&w, 0, 1, 0};
    // The fade shares `kind` and variant_hash with the main pipeline; XORing in the hash of the
    // fade macro is what keeps their keys apart.
    return renderer_pipeline_get(r, kind, fnv1a64_cstr("QV_RENDERER_LOD_FADE") ^ desc->variant_hash, &v, &v, 0, &b, 1,
                                 &alt);
}

// Links two table rows. With main row 5, variant row 9 and mode 1, row 5 gets mode_index[1] = 9,
// while row 9 gets 9 at index 1 and -1 at the others: a variant answers for its own mode alone.
void register_mode_variant(RendererState* r, u32 main, u32 variant, u32 mode) {
    // A material without a LOD fade reaches this with MATERIAL_PIPELINE_NONE, which must not be
    // used as a table index.
    if (main == MATERIAL_PIPELINE_NONE || variant == MATERIAL_PIPELINE_NONE) return;
    RendererPipelineEntry* m = &r->pipeline_table[main];
    RendererPipelineEntry* v = &r->pipeline_table[variant];
    m->mode_index[mode] = (i32)variant;
    for (u32 k = 0; k < QV_RENDERER_MODE_COUNT; k++) v->mode_index[k] = k == mode ? (i32)variant : -1;
}

}  // namespace

// A label "rock" with the suffix "motion" gives "rock@motion"; the pipeline's name stands in when
// there is no debug label. The text is built on the stack, so the pointer handed out is the one
// from renderer_material_name.
const char* renderer_suffixed_label(RendererState* r, const GpuPipelineDesc* p, const char* suffix) {
    char label[160];
    fmt_buf(label, sizeof label, "%@%", FMT_ARGS(p->debug_label ? p->debug_label : p->name, suffix));
    return renderer_material_name(r, label);
}

void renderer_material_pipeline(RendererState* r, MaterialDesc* desc, u32* out_main, u32* out_fade) {
    // A material always draws with the committed configuration, also while a sample-count switch
    // prepares another (the switch makes the entry's variant for that one later).
    u32 preparing = r->switch_preparing;
    // Put back at the end of the function. A return added in between would have to restore it too,
    // or the sample-count switch would lose its state.
    r->switch_preparing = 0;
    const GpuPipelineDesc* p = &desc->pipeline;
    u32 kind = fnv1a32_cstr(p->name);
    GpuPipelineDesc d = *p;
    d.sample_count = r->sample_count;
    d.alpha_to_coverage = hardware_coverage(r, desc);
    renderer_fill_semantics(r, desc, &d);
    d.compile_async = 1;
    // Snapshot after the semantics are filled in but before the pass adjusts the state. The table
    // receives it beside the fitted `d`, and again inside `alt` with the flags that steered the
    // fitting.
    GpuPipelineDesc s = d;
    // A material that skips the depth pre-pass is fitted like a cutout, since neither can rely on
    // depth laid down earlier.
    u32 cutout = desc->is_cutout || desc->skips_depth_prepass ? 1u : 0u;
    renderer_pipeline_for_pass(r, &d, desc->is_transparent ? RENDERER_PHASE_HDR_TRANSPARENT : RENDERER_PHASE_HDR_OPAQUE,
                               cutout, desc->transparent_depth_write);
    RendererPipelineAlt alt = {&s, desc->is_transparent, cutout, desc->transparent_depth_write};
    *out_main = renderer_pipeline_get(r, kind, desc->variant_hash, &d, &s, desc->is_transparent, desc, 1, &alt);
    *out_fade = desc->lod_fade_variant && !desc->is_transparent ? fade_pipeline(r, desc, kind) : MATERIAL_PIPELINE_NONE;
    r->switch_preparing = preparing;
}

// Makes the pipelines for the renderer's own mode first, because the variants for the other modes
// are then registered on those rows.
void renderer_material_pipelines(RendererState* r, MaterialDesc* desc, u32* out_main, u32* out_fade) {
    renderer_material_pipeline(r, desc, out_main, out_fade);
    // The current mode is masked out, as the call above has covered it. With render_modes 0b011
    // and render_mode 0 this leaves 0b010, so the loop makes a variant for mode 1 alone.
    u32 modes = r->render_modes & ~(1u << r->render_mode);
    const GpuPipelineDesc* p = &desc->pipeline;
    for (u32 m = 0; m < QV_RENDERER_MODE_COUNT; m++) {
        if (!(modes >> m & 1u)) continue;
        const ShaderVariantBlobAsset* v = desc->mode_variants[m];
        // A fade variant is looked for only when the material really got a fade pipeline in its
        // own mode.
        const ShaderVariantBlobAsset* fv = *out_fade != MATERIAL_PIPELINE_NONE ? desc->mode_fade_variants[m] : nullptr;
        // Two cases share the message. Without a main variant the mode is skipped; with a main
        // variant but no fade variant the main one is still made, and the null fade variant then
        // yields no fade pipeline.
        if (!v || (*out_fade != MATERIAL_PIPELINE_NONE && !fv)) {
            QV_LOG_ERROR("rendering",
                         "material '%': no render mode % variant%, which a registered pipeline's pass draws with; that "
                         "pass does not draw it",
                         p->name, m, v ? " for its LOD fade" : "");
            if (!v) continue;
        }
        // A fresh copy per mode: transparency, cutout and property data carry over from the
        // material, and what one mode changes does not leak into the next.
        MaterialDesc e = *desc;
        ShaderPipelineStateBlob state = pipeline_state(p);
        if (!shader_variant_to_pipeline_desc(v, p->name, &state, &e.pipeline)) continue;
        // Translating the variant has just rewritten e.pipeline, so the state the blob cannot
        // carry is copied from the material again.
        e.pipeline.depth_compare = p->depth_compare;
        e.pipeline.blend = p->blend;
        e.pipeline.depth_bias = p->depth_bias;
        e.pipeline.slope_scaled_depth_bias = p->slope_scaled_depth_bias;
        e.variant_hash = fnv1a64_cstr(k_mode_macros[m]) ^ desc->variant_hash;
        e.lod_fade_variant = fv;
        // Makes hardware_coverage return 0 for these variants, whatever coverage mode the renderer
        // runs.
        e.alpha_to_coverage = 0;
        // TAAU counts as a G-buffer mode as well, so it sets both flags; forward sets neither.
        e.is_gbuffer = m != QV_RENDERER_MODE_FORWARD;
        e.is_taau = m == QV_RENDERER_MODE_TAAU;
        u32 main = MATERIAL_PIPELINE_NONE, fade = MATERIAL_PIPELINE_NONE;
        renderer_material_pipeline(r, &e, &main, &fade);
        register_mode_variant(r, *out_main, main, m);
        register_mode_variant(r, *out_fade, fade, m);
    }
}

// Gives the row to draw with in `mode`, or -1 when there is no such row or no variant. The caller
// has to keep `mode` below the mode count, because it indexes the array unchecked.
i32 renderer_pipeline_mode_variant(RendererState* r, u32 index, u32 mode) {
    if (index == MATERIAL_PIPELINE_NONE || index >= r->pipeline_count) return -1;
    RendererPipelineEntry* e = &r->pipeline_table[index];
    if (e->mode_index[mode] == -1 && !(e->reported_modes >> mode & 1u)) {
        // One bit per mode keeps a per-frame lookup from flooding the log: mode 2 sets bit value
        // 4, and later lookups of that mode on this entry return -1 silently.
        e->reported_modes |= (u8)(1u << mode);
        QV_LOG_ERROR("rendering",
                     "renderer: '%' has no render mode % variant (made before a pipeline declaring that mode "
                     "registered, or never cooked); the passes drawing with that mode do not draw it",
                     e->name, mode);
    }
    return e->mode_index[mode];
}

// Builds the pipeline that writes motion vectors. It replaces desc->pipeline, so callers pass a
// copy or a scratch description, never one whose pipeline they still need.
u32 renderer_material_motion_pipeline(RendererState* r, const ShaderVariantBlobAsset* variant, const char* name,
                                      u64 variant_hash, const ShaderPipelineStateBlob* state, u32 compare,
                                      MaterialDesc* desc) {
    GpuPipelineDesc d;
    if (!shader_variant_to_pipeline_desc(variant, name, state, &d)) return MATERIAL_PIPELINE_NONE;
    // The label comes from the material's debug label; `name` is set on the copy so that the
    // fallback in renderer_suffixed_label has a text to use.
    GpuPipelineDesc labelled = desc->pipeline;
    labelled.name = name;
    d.debug_label = renderer_suffixed_label(r, &labelled, "motion");
    d.depth_test = state->depth_test;
    d.depth_write = state->depth_write;
    d.cull_mode = state->cull_mode;
    // As with the fade, 0 keeps the variant's own compare.
    if (compare) d.depth_compare = compare;
    // The motion target is fixed: one RGBA16F colour attachment and D32 depth with a single
    // sample, even when the main pass is multisampled.
    d.color_attachment_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    d.sample_count = 1;
    desc->pipeline = d;
    renderer_fill_semantics(r, desc, &d);
    renderer_pipeline_set_renderer_view_count(r, &d);
    return renderer_pipeline_get(r, fnv1a32_cstr(name), variant_hash, &d, &d, 0, desc, 1, nullptr);
}

// Corrects the flags in `desc` in place, makes the pipelines, and only then the record that refers
// to them. A main pipeline that could not be made does not stop this: the record gets pipeline 0.
MaterialHandle renderer_create_material(RendererState* r, MaterialDesc* desc) {
    QV_ASSERTF(desc->pipeline.name != nullptr, "material name cannot be null");
    if (desc->alpha_to_coverage && !desc->is_cutout) {
        QV_LOG_ERROR("rendering",
                     "renderer_create_material: '%' asks for alpha_to_coverage without a cutout (alpha_cutoff); ignored",
                     desc->pipeline.name);
        desc->alpha_to_coverage = 0;
    }
    // Callers may set just is_gbuffer; under TAAU the second flag follows from it.
    if (desc->is_gbuffer && r->render_mode == QV_RENDERER_MODE_TAAU) desc->is_taau = 1;
    u32 main = MATERIAL_PIPELINE_NONE, fade = MATERIAL_PIPELINE_NONE;
    renderer_material_pipelines(r, desc, &main, &fade);
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, main);
    u32 motion = MATERIAL_PIPELINE_NONE;
    // Only an output mask of exactly 1 qualifies, in line with the single colour attachment of the
    // motion pipeline; a mask of 3 gets none.
    if (r->motion_vectors && desc->motion_variant && desc->motion_variant->fs_output_mask == 1) {
        const char* list[MATERIAL_MAX_DEFINES];
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        // The define strings live in the temporary scope, so they are hashed before it ends and
        // just the number `k` is kept.
        u32 n = material_defines_add_motion(list, 0, r->view_count > 1, &scope.allocator);
        u64 k = renderer_hash_keywords(list, n);
        temp_alloc_scope_end(&scope);
        ShaderPipelineStateBlob state = pipeline_state(&desc->pipeline);
        // The motion function overwrites the pipeline in the description it is given, and `desc`
        // is still needed for the record below.
        MaterialDesc copy = *desc;
        motion = renderer_material_motion_pipeline(r, desc->motion_variant, desc->pipeline.name,
                                                   k ^ desc->variant_hash, &state, desc->pipeline.depth_compare, &copy);
    }
    MaterialHandle h = renderer_material_create_record(r, desc, main, fade, e ? e->pipeline : 0);
    if (motion != MATERIAL_PIPELINE_NONE) {
        // When no record can be had, the handle is still returned, without the motion pipeline.
        RendererMaterial* m = material_make_unique(r, h);
        if (m) m->motion_pipeline_index = motion;
    }
    return h;
}

// Returns 0 when the variant does not translate. `material_shader` may be null, in which case no
// properties are read.
MaterialHandle renderer_create_material_from_variant(RendererState* r, const char* name,
                                                     const ShaderVariantBlobAsset* variant,
                                                     const MaterialShaderBlobAsset* material_shader,
                                                     const ShaderPipelineStateBlob* state) {
    MaterialDesc d = {};
    if (!shader_variant_to_pipeline_desc(variant, name, state, &d.pipeline)) return 0;
    d.is_gbuffer = r->render_mode != QV_RENDERER_MODE_FORWARD;
    d.is_taau = r->render_mode == QV_RENDERER_MODE_TAAU;
    if (material_shader) material_desc_read_properties(&d, material_shader);
    return renderer_create_material(r, &d);
}

MaterialHandle renderer_create_material_from_variant_default(RendererState* r, const char* name,
                                                             const ShaderVariantBlobAsset* variant,
                                                             const MaterialShaderBlobAsset* material_shader) {
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = state.depth_write = 1;
    return renderer_create_material_from_variant(r, name, variant, material_shader, &state);
}

// Points the record at the pipelines stored for one level. Textures are mapped last, when the new
// pipeline index is in place. A record held in the content map has to be taken out first and put
// back afterwards, as renderer_apply_quality_pipelines does.
void material_set_quality_level(RendererState* r, RendererMaterial* m, u32 level) {
    if (level > RENDERER_QUALITY_ULTRA) return;
    m->pipeline_index = m->quality_pipeline[level];
    m->lod_fade_pipeline_index = m->quality_fade_pipeline[level];
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, m->pipeline_index);
    m->mat.pipeline = e ? e->pipeline : 0;
    material_map_textures(r, m);
}

// A quality value out of range reads as HIGH, so the result can index the per-level arrays.
u32 renderer_material_quality(const RendererState* r) {
    return r->quality >= RENDERER_QUALITY_COUNT ? (u32)RENDERER_QUALITY_HIGH : r->quality;
}

// A pipeline-table entry's compile state; no entry counts as ready.
static u32 entry_status(const RendererState* r, u32 index) {
    // A material with no LOD fade has no fade entry; counting that as ready keeps it from blocking
    // its own quality switch.
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, index);
    return e ? gpu_pipeline_status(e->pipeline) : (u32)GPU_PIPELINE_READY;
}

// Levels 1 to 3 are compared with level 0: rows {4, 4, 7, 4} differ, {4, 4, 4, 4} do not, and then
// a level change cannot alter the draw templates.
static bool quality_pipelines_differ(const RendererMaterial* m) {
    for (u32 q = 1; q < 4; q++)
        if (m->quality_pipeline[q] != m->quality_pipeline[0]) return true;
    return false;
}

// Moves the records to the wanted level one by one as their pipelines become ready, so for some
// frames records of both levels may draw side by side. Once the level is fully applied, the early
// return makes the call nearly free.
void renderer_apply_quality_pipelines(RendererState* r) {
    RendererMaterials* m = r->materials;
    u32 q = renderer_material_quality(r);
    if (!m || q == r->applied_quality) return;
    bool compiling = false, switched = false;
    auto* records = (RendererMaterial*)m->records.items;
    for (u32 i = 0; i < m->records.count; i++) {
        RendererMaterial* w = &records[i];
        // Covers records switched in an earlier frame and those whose levels share the same rows.
        if (w->quality_pipeline[q] == w->pipeline_index && w->quality_fade_pipeline[q] == w->lod_fade_pipeline_index)
            continue;
        u32 main = entry_status(r, w->quality_pipeline[q]), fade = entry_status(r, w->quality_fade_pipeline[q]);
        // Still compiling: this record waits and the level is tried again next frame. Failed: the
        // record keeps the pipelines it draws with.
        if (main == GPU_PIPELINE_COMPILING || fade == GPU_PIPELINE_COMPILING) {
            compiling = true;
            continue;
        }
        // A failed pipeline does not set `compiling`, so it does not hold the level back, and it
        // is not tried again until the quality changes.
        if (main != GPU_PIPELINE_READY || fade != GPU_PIPELINE_READY) continue;
        // The content hash is computed from the record, so the record leaves the map while it is
        // still as it was inserted, changes, and returns under its new hash. One that was not in
        // the map stays out.
        bool mapped = w->in_map != 0;
        renderer_material_unmap(r, i, w);
        material_set_quality_level(r, w, q);
        if (mapped) renderer_material_map_insert(r, i, w, renderer_material_content_hash(r, w));
        switched = true;
    }
    if (switched) {
        // Draw templates name the pipeline: instances of a material whose levels differ take the new one.
        for (u32 i = 0; i < m->handles.count; i++) {
            const MaterialHandleRecord* h = (const MaterialHandleRecord*)m->handles.items + i;
            const RendererMaterial* w = renderer_material_record(r, h->material);
            // Handles without instances have nothing to rebind.
            if (h->first_instance != MATERIAL_NONE && w && quality_pipelines_differ(w))
                material_rebind_instances(r, handle_array_handle_at(&m->handles, i));
        }
    }
    // With one record still compiling, applied_quality keeps its old value and the next call goes
    // through the records again.
    if (!compiling) r->applied_quality = q;
}
