// front_end.cpp: the feature table, descriptors filled from its rows, attach-or-destroy and the
// setters' lookup.
#include "engine/rendering/features/front_end.h"

#include <stdio.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_view_pass.h"

// Descriptor filling starts from a static table with one row per feature. A front end looks up its
// row by name, has the row and the renderer's current modes turned into a descriptor, then
// attaches it, and a refused attach destroys the front end's state. Later calls find that state
// again by feature name, so no pointer to it is held here. The remaining helpers set depth state,
// create storage textures, bind compute work and draw full-screen or far-plane materials for the
// features' own passes.
#define PH(x) (1u << RENDERER_PHASE_##x)
#define CB(x) RENDERER_FEATURE_CB_##x
#define RESOLVED PH(AFTER_RESOLVE)
#define DEPTH_MASK RENDERER_RESOURCE_DEPTH

// Reads and writes are the renderer's resource bits: 1 depth, 2 normals, 4 motion, 8 HDR colour,
// 16 the temporal history, 32 what reflection probes sample.
// One feature per row, as the table reads.
// clang-format off
static const RendererFeatureRow k_rows[] = {
    {"qv_taa", "renderer_temporal_add", RESOLVED, CB(RESIZE) | CB(INVALIDATE) | CB(DESTROY), 29, 24, {}, 0,
     -1000000, RENDERER_FEATURE_ROW_POST},
    {"qv_bloom", "renderer_bloom_add", RESOLVED, CB(RESIZE) | CB(DESTROY) | CB(QUALITY), 8, 0,
     {{"qv_bloom", 0, 3, 1}}, 0, 1000001, RENDERER_FEATURE_ROW_POST},
    {"qv_dof", "renderer_dof_add", RESOLVED, CB(RESIZE) | CB(DESTROY) | CB(QUALITY) | CB(ENABLED), 9, 8, {}, 0,
     1000000, RENDERER_FEATURE_ROW_POST},
    {"qv_lens_flare", "renderer_lens_flare_add", RESOLVED,
     CB(RESIZE) | CB(INVALIDATE) | CB(DESTROY) | CB(QUALITY) | CB(ENABLED), 1, 0, {{"qv_lens_flare", 0, 3, 0}}, 0,
     1000003, RENDERER_FEATURE_ROW_MAIN_THREAD},
    {"qv_god_rays", "renderer_god_rays_add", RESOLVED, CB(RESIZE) | CB(DESTROY) | CB(QUALITY) | CB(ENABLED), 9, 0,
     {{"qv_god_rays", 0, 3, 0}}, 0, 1000001, RENDERER_FEATURE_ROW_MAIN_THREAD},
    {"qv_atmosphere", "renderer_atmosphere_add", PH(BEFORE_SHADOWS) | PH(HDR_BACKGROUND),
     CB(DESTROY) | CB(QUALITY) | CB(ENABLED) | CB(SAMPLE_COUNT), 0, 0,
     {{"qv_sky_view_lut", 0, 3, 0},
      {"qv_sky_transmittance_lut", 0, 1, 0},
      {"qv_sky_multi_scattering_lut", 0, 3, 0},
      {"qv_sky_aerial", 0, 3, 0}},
     1u << 2, -999999, 0},
    {"qv_clouds", "renderer_clouds_add", PH(AFTER_DEPTH_PREPASS) | PH(BEFORE_SHADOWS),
     CB(RESIZE) | CB(INVALIDATE) | CB(DESTROY) | CB(QUALITY) | CB(ENABLED), 0, 0,
     {{"qv_clouds", 0, 3, 0}, {"qv_cloud_shadow", 0, 1, 0}}, 0, -999998, RENDERER_FEATURE_ROW_DEPTH_IN_FULL},
    {"qv_height_fog", "renderer_height_fog_add", PH(AFTER_DEPTH_PREPASS),
     CB(RESIZE) | CB(INVALIDATE) | CB(DESTROY) | CB(QUALITY) | CB(ENABLED), 0, 0, {{"qv_fog_volume", 3, 3, 0}},
     1u << 7, -1000000, RENDERER_FEATURE_ROW_DEPTH_IN_FULL},
    {"qv_exposure", "renderer_exposure_add", RESOLVED, CB(PREPARE) | CB(INVALIDATE) | CB(DESTROY) | CB(QUALITY), 8,
     0, {}, 0, -999999, RENDERER_FEATURE_ROW_POST},
    {"qv_lights", "renderer_lights_add", PH(AFTER_DEPTH_PREPASS) | PH(BEFORE_SHADOWS), CB(RESIZE) | CB(DESTROY), 0,
     0, {{"qv_ltc_mat", 0, 3, 0}, {"qv_ltc_amp", 0, 3, 0}}, 0, -1000000, 0},
    {"qv_decals", "renderer_decals_add", PH(AFTER_DEPTH_PREPASS), CB(PREPARE) | CB(RESIZE) | CB(DESTROY), 0, 0,
     {{"_DecalTex", 2, 1, 0}, {"_DecalTexSrgb", 2, 1, 0}}, 0, -1000000, RENDERER_FEATURE_ROW_DEPTH_IN_FULL},
    {"qv_gtao", "renderer_gtao_add", PH(AFTER_DEPTH_PREPASS), CB(RESIZE) | CB(DESTROY) | CB(QUALITY), 3, 0,
     {{"qv_ao", 0, 1, 1}}, 1u << 5, -1000000, RENDERER_FEATURE_ROW_POST},
    {"qv_ssr", "renderer_ssr_add", PH(AFTER_DEPTH_PREPASS) | PH(BEFORE_RESOLVE),
     CB(RESIZE) | CB(INVALIDATE) | CB(DESTROY) | CB(QUALITY) | CB(ENABLED), 11, 0, {{"qv_ssr", 0, 3, 0}}, 1u << 6,
     -1000000, 0},
    {"qv_water", "renderer_water_add", PH(BEFORE_SHADOWS), CB(DESTROY) | CB(QUALITY) | CB(ENABLED), 0, 0,
     {{"qv_water_detail", 0, 3, 0}}, 0, -1000000, 0},
    {"qv_shadows", "renderer_shadows_add", PH(AFTER_SHADOWS), CB(DESTROY) | CB(QUALITY) | CB(ENABLED), 0, 0,
     {{"qv_shadow", 0, 1, 0}, {"qv_shadow_raw", 0, 1, 0}}, 1u << 1, -1000000, 0},
    {"qv_sky", "renderer_sky_add", PH(HDR_OPAQUE) | PH(HDR_BACKGROUND), CB(PREPARE) | CB(DESTROY), 0, 0,
     {{"qv_env", 1, 1, 0}}, (1u << 3) | (1u << 4), -1000000, 0},
    {"qv_reflection_probes", "renderer_reflection_probes_add", PH(AFTER_SHADOWS), CB(PREPARE) | CB(DESTROY), 32, 0,
     {{"qv_probes", 0, 3, 0}}, 0, -1000000, 0},
    {"qv_paint", "renderer_paint_add", RESOLVED, CB(RESIZE) | CB(DESTROY) | CB(QUALITY) | CB(ENABLED), 9, 8, {}, 0,
     1000002, RENDERER_FEATURE_ROW_MAIN_THREAD},
    {"qv_stylized_sky", "renderer_stylized_sky_add", PH(HDR_BACKGROUND),
     CB(PREPARE) | CB(DESTROY) | CB(QUALITY) | CB(SAMPLE_COUNT), 0, 0, {{"qv_sky_cloud_field", 0, 3, 0}}, 0, -999998,
     RENDERER_FEATURE_ROW_BACKGROUND_IF_DEPTH},
    {"qv_fog", "renderer_set_fog", 0, 0, 0, 0, {}, 1u << 7, -1000000, 0},
};
// clang-format on

const RendererFeatureRow* renderer_feature_rows(u32* count) {
    *count = (u32)(sizeof k_rows / sizeof k_rows[0]);
    return k_rows;
}

// Linear search with an exact, case-sensitive match; a null or unknown name gives null. The
// pointer refers to the static table, so it stays valid and must not be freed.
const RendererFeatureRow* renderer_feature_row(const char* name) {
    if (!name) return nullptr;
    // The alias is tied to index 0, so the temporal row has to stay first in the table; a row
    // inserted above it would be returned for "qv_taau" instead.
    if (strcmp(name, "qv_taau") == 0) return &k_rows[0];
    for (const RendererFeatureRow& row : k_rows)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

// The descriptor borrows the name and user pointers rather than copying what they point to. The
// renderer's modes are read once, here, so the result describes the renderer as it is at this
// call.
void renderer_feature_desc_from_row(RendererState* r, const RendererFeatureRow* row, const char* name, void* user,
                                    const RendererFeatureCallbacks* fns, RendererFeatureDesc* d) {
    // Clearing first matters because the code below only sets what the row asks for: unnamed
    // callbacks, unused phases and unused outputs must read as null or 0.
    memset(d, 0, sizeof *d);
    d->name = name ? name : row->name;
    d->user = user;
    u32 phases = row->phases;
    // This replaces the whole phase mask instead of adding to it. Without a committed depth
    // pre-pass, "qv_stylized_sky" records at HDR_OPAQUE only and no longer at HDR_BACKGROUND.
    if ((row->flags & RENDERER_FEATURE_ROW_BACKGROUND_IF_DEPTH) && !r->committed_depth_prepass) phases = PH(HDR_OPAQUE);
    for (u32 p = 0; p < RENDERER_PHASE_COUNT; p++)
        if (phases & (1u << p)) d->record[p] = fns->record;
    d->reads = row->reads;
    // Output mode 0 is the FULL mode. The depth bit is added to the row's own reads, so
    // "qv_height_fog", whose row reads 0, ends up with 1 in that mode and stays at 0 in the
    // others.
    if ((row->flags & RENDERER_FEATURE_ROW_DEPTH_IN_FULL) && renderer_output_mode(r) == 0) d->reads |= DEPTH_MASK;
    d->writes = row->writes;
    u32 cb = row->callbacks;
    // The row filters the callbacks: a function handed in without its bit in the row is dropped,
    // and a bit whose function is null leaves the field null. Adding a callback to a front end
    // therefore needs the row changed too.
    if (cb & CB(PREPARE)) d->prepare = fns->prepare;
    if (cb & CB(RESIZE)) d->resize = fns->resize;
    if (cb & CB(INVALIDATE)) d->event = fns->invalidate;
    if (cb & CB(DESTROY)) d->destroy = fns->destroy;
    if (cb & CB(QUALITY)) d->quality_changed = fns->quality;
    if (cb & CB(ENABLED)) d->enabled = fns->enabled;
    if (cb & CB(SAMPLE_COUNT)) d->sample_count = fns->sample_count;
    // Only outputs marked as layered and declared 2D change shape. With two views "qv_bloom" and
    // "qv_ao" become 2D arrays (kind 2), while "qv_ssr" stays 2D because its row does not mark it.
    bool layered = renderer_multiview_count(r) >= 2;
    for (u32 i = 0; i < RENDERER_FEATURE_ROW_OUTPUTS && row->outputs[i].name; i++) {
        const RendererFeatureRowOutput* o = &row->outputs[i];
        // Output dimensions are the material texture kinds: 0 2D, 1 cube, 2 2D array, 3 3D.
        u32 kind = o->layered && layered && o->dimension == 0 ? 2u : o->dimension;
        d->outputs[i] = {o->name, kind, o->default_kind};
    }
    d->lighting_slots = row->lighting_slots;
    d->order = row->order;
    d->post = row->flags & RENDERER_FEATURE_ROW_POST ? 1u : 0u;
}

// After a 0 return the state behind d->user has been destroyed if the descriptor has a destroy
// callback, so the caller must not touch or free it again. A row without the DESTROY bit gets no
// such cleanup.
u32 renderer_feature_attach_or_destroy(RendererState* r, const RendererFeatureDesc* d) {
    u32 h = renderer_attach_feature(r, d);
    if (!h && d->destroy) d->destroy(r, d->user);
    return h;
}

// The result is untyped: the caller casts it to the state type belonging to that name, and nothing
// here checks that the two agree.
void* renderer_feature_state(RendererState* r, const char* name) {
    u32 h = renderer_find_feature(r, name);
    return h ? renderer_feature_user_data(r, h) : nullptr;
}

void* renderer_feature_state_either(RendererState* r, const char* first, const char* second) {
    void* s = renderer_feature_state(r, first);
    return s ? s : renderer_feature_state(r, second);
}

int pipeline_desc_depth_test_only(GpuPipelineDesc* d) {
    d->depth_test = 1;
    d->depth_write = 0;
    d->cull_mode = GPU_CULL_NONE;
    // With reversed depth larger values are nearer, so this passes fragments level with or in
    // front of the stored depth. Equality counts: a draw at depth 0 still passes where the stored
    // depth is 0.
    d->depth_compare = GPU_COMPARE_GREATER_EQUAL;
    return 0;
}

int pipeline_desc_no_depth(GpuPipelineDesc* d) {
    d->cull_mode = GPU_CULL_NONE;
    d->depth_test = 0;
    d->depth_write = 0;
    return 0;
}

// Layer counts of 0 and 1 both give a plain 2D texture with one layer; 2 or more give an array
// with exactly that many.
GpuTexture renderer_feature_storage_texture(u32 format, u32 width, u32 height, u32 mips, u32 layers,
                                            const char* label) {
    GpuStorageTextureDesc d = {};
    d.label = label;
    d.kind = layers >= 2 ? GPU_TEXTURE_KIND_ARRAY : GPU_TEXTURE_KIND_2D;
    d.format = format;
    d.width = width;
    d.height = height;
    d.layers = layers >= 2 ? layers : 1;
    d.mips = mips;
    return gpu_make_storage_texture(&d);
}

// Neither opens a pass nor dispatches: the caller does both around this call. The pipeline is
// applied first, and the bindings and uniforms then go to it.
void renderer_feature_compute_pass(GpuComputePipeline pipeline, std::initializer_list<GpuTexture> textures,
                                   std::initializer_list<GpuTexture> images, u32 mip, const void* block, u32 bytes) {
    gpu_apply_compute_pipeline(pipeline);
    GpuComputeBindings b = {};
    // Position in the list becomes the binding slot, so the order of the arguments has to match
    // the shader's declarations.
    for (GpuTexture t : textures) b.textures[b.texture_count++] = gpu_handle32(t);
    for (GpuTexture t : images) b.storage_textures[b.storage_texture_count++] = {gpu_handle32(t), mip};
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, block, bytes);
}

void renderer_feature_draw_fullscreen_material(RendererState* r, RendererPhaseContext* c, u64 material) {
    if (!material || !c->camera) return;
    GpuBindings b;
    memset(&b, 0, sizeof b);
    // The material fills the local binding set here, but it is applied only at the end, once the
    // scene block is in place.
    if (!renderer_apply_material(r, material, &b)) return;
    // The ray through each pixel comes from the frame's scene block, which material draws of a
    // feature do not get on their own.
    const RendererMaterial* m = renderer_get_material(r, material);
    // The pipeline entry records what each uniform block means, so the scene block goes to
    // whichever binding this shader declared for it, and nothing is bound when it declares none.
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, m->pipeline_index);
    GpuUniformRef scene = renderer_scene_params_buffer(r);
    u32 n = e->ub_count < MATERIAL_MAX_UB ? e->ub_count : MATERIAL_MAX_UB;
    for (u32 i = 0; i < n; i++)
        if (e->ub_semantics[i] == MAT_UB_SCENE) gpu_apply_uniforms(e->ub_bindings[i], &scene);
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
}

u64 renderer_feature_far_plane_material(RendererState* r, const MaterialDesc* base, const char* variant,
                                        u32 depth_test) {
    // The form for the renderer's HDR target, then its multiview twin: "<variant>[_gbuffer|_taau][_mv]".
    char name[96];
    // The temporal form wins when both modes apply. For a variant "x" with the temporal upscaler
    // and two views the name becomes "x_taau_mv"; with neither mode and one view it stays "x".
    const char* form = renderer_uses_taau(r) ? "_taau" : renderer_uses_gbuffer(r) ? "_gbuffer" : "";
    snprintf(name, sizeof name, "%s%s%s", variant, form, renderer_view_count(r) > 1 ? "_mv" : "");
    const BuiltinShaderVariant* v = builtin_shader_variant(name);
    if (!v) return 0;
    // Works on a copy, so the caller's template stays unchanged and can serve several variants.
    MaterialDesc d = *base;
    const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, depth_test ? 1u : 0u, 0};
    if (!shader_variant_to_pipeline_desc(v->get(), variant, &state, &d.pipeline)) return 0;
    // Set after the conversion, which fills the pipeline description from the shader variant, so
    // that this comparison is the one that holds.
    d.pipeline.depth_compare = GPU_COMPARE_GREATER_EQUAL;
    return renderer_create_material(r, &d);
}
