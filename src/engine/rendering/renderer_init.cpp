// renderer_init.cpp: making a renderer (its settings, tables, defaults and registrations, in the
// order they depend on each other) and destroying it in reverse.
//
// Some steps of creation belong to modules that do not exist yet; each is a comment naming the
// module where its call goes, in its place in the order, and shutdown has the matching comment.
#include <string.h>

#include "app/app.h"
#include "engine/assets/import/model_import.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_upscaler.h"
#include "engine/qv_command_registry.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/decals.h"
#include "engine/rendering/features/exposure.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/gtao.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/height_fog.h"
#include "engine/rendering/features/post_dof.h"
#include "engine/rendering/features/reflection_probes.h"
#include "engine/rendering/features/lights.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/features/ssr.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_foveation.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/renderer_motion.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_sample_count.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_texture_asset.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_modes.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/checksum.h"
#include "lib/offset_allocator.h"
#include "lib/string_builder.h"
#include "os/os_assert.h"

static const char* const k_registry_name = "RendererState";

// ---- Named blocks and default textures ----

void renderer_register_default_blocks(RendererState* r) {
    renderer_register_neutral_uniforms(r);
    static const char* const names[RENDERER_NEUTRAL_STORAGE_NAMES] = {
        "_ClusterLights", "_ClusterBitmask",  "_DecalRecords", "_DecalImages",
        "_DecalBitmask",  "_QvExposureState", "_QvSkySh",      "_QvProbeSh",
    };
    for (u32 i = 0; i < RENDERER_NEUTRAL_STORAGE_NAMES; i++) r->neutral_storage_names[i] = fnv1a32_cstr(names[i]);
    static const u8 zeros[256] = {};
    GpuBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.usage = GPU_BUFFER_STATIC;
    d.size = sizeof zeros;
    d.stride = 16;
    d.data = zeros;
    d.label = "renderer: neutral storage block";
    r->neutral_storage = gpu_make_buffer(&d);
}

static GpuTexture make_1x1(u32 kind, const u8 texel[4], const char* label) {
    GpuTextureMipsDesc d = {};
    d.kind = kind;
    d.format = GPU_TEXTURE_FORMAT_RGBA8;
    d.width = d.height = d.depth_or_layers = d.mips = 1;
    d.data = texel;
    d.size = 4;
    d.label = label;
    return gpu_make_texture_mips(&d);
}

void renderer_make_default_textures(RendererState* r) {
    static const u8 white[4] = {255, 255, 255, 255}, normal[4] = {128, 128, 0, 255}, black[4] = {0, 0, 0, 255},
                    orm[4] = {255, 0, 255, 255};
    static const u8* const by_2d[4] = {white, normal, black, orm};
    // By TextureDefault: NONE, WHITE, NORMAL, BLACK, ORM.
    static const u8* const by_default[5] = {white, white, normal, black, orm};
    for (u32 i = 0; i < 4; i++) r->default_textures[i] = make_1x1(GPU_TEXTURE_KIND_2D, by_2d[i], "renderer default 2D");
    for (u32 i = 0; i < 5; i++) {
        r->default_array_textures[i] = make_1x1(GPU_TEXTURE_KIND_ARRAY, by_default[i], "renderer default 2D array");
        r->default_3d_textures[i] = make_1x1(GPU_TEXTURE_KIND_3D, by_default[i], "renderer default 3D");
    }
}

static void destroy_default_textures(RendererState* r) {
    for (GpuTexture& t : r->default_textures) {
        if (t) gpu_destroy_texture(t);
        t = 0;
    }
    for (u32 i = 0; i < 5; i++) {
        if (r->default_array_textures[i]) gpu_destroy_texture(r->default_array_textures[i]);
        if (r->default_3d_textures[i]) gpu_destroy_texture(r->default_3d_textures[i]);
        r->default_array_textures[i] = r->default_3d_textures[i] = 0;
    }
}

// ---- Console commands ----

// A handler that has no renderer does nothing.
static void command_quality_target_fps(QvCommandCall* call, void* user) {
    if (!user) return;
    f32 fps = 0.0f;
    if (!cstr_parse_f32(call->args, &fps)) {
        qv_command_fail(call, "quality_target_fps: expected a rate");
        return;
    }
    renderer_set_quality_target_fps((RendererState*)user, fps);
}

static void command_rperf(QvCommandCall* call, void* user) {
    if (user) renderer_rperf((RendererState*)user, call->args);
}

static void register_commands(RendererState* r) {
    qv_command_register("rperf", command_rperf, r);
    qv_command_register("quality_target_fps", command_quality_target_fps, r);
    r->commands_registered = 1;
}

// The registry would otherwise run a handler on a destroyed renderer. A later renderer that took
// the names over keeps them.
static void unregister_commands(RendererState* r) {
    if (!r->commands_registered) return;
    qv_command_unregister("rperf", r);
    qv_command_unregister("quality_target_fps", r);
    r->commands_registered = 0;
}

// ---- Creation ----

// The draw slots instance batches add after the submesh instances; the total must fit the lit
// word's slot field.
static u32 batch_region(const RendererInitDesc* d) {
    u64 b = 0;
    if (d->max_batch_instances) {
        b = (u64)d->max_batch_instances + (d->max_batch_instances + 7u) / 8u;
        if (b < RENDERER_MAX_DRAW_SLOTS) b = oa_round_size((u32)b);
    }
    u64 slots = (u64)d->max_submesh_instances + b;
    QV_ASSERTF(slots <= RENDERER_MAX_DRAW_SLOTS, "renderer: % draw slots exceed the lit word's 23-bit slot", slots);
    return (u32)b;
}

static void init_main_pipeline(RendererState* r) {
    const RendererPipelineDesc* p = r->desc.pipeline;
    if (!p) {
        renderer_forward3d_create(r);  // the built-in main pipeline
    } else {
        const char* name = p->name ? p->name : "(unnamed)";
        QV_ASSERTF(r->view_count != 2 || p->stereo, "renderer_init: the main pipeline % is not stereo; view_count is %",
                   name, r->view_count);
        r->main_pipeline = renderer_register_pipeline(r, p);
        QV_ASSERTF(r->main_pipeline, "renderer_init: the main pipeline % is invalid", name);
        r->desc.pipeline = nullptr;  // the caller's record: the registered copy is the one kept
    }
    if (r->main_pipeline->desc.sample_count) {
        RendererSampleCountAnswer answer = {};
        r->main_pipeline->desc.sample_count(r, r->main_pipeline->user, r->sample_count, &answer);
        r->committed_depth_prepass = answer.depth_prepass;
        r->committed_depth_primed = answer.depth_primed;
        r->committed_resolved_final = answer.resolved_final;
    }
}

// Views that draw every instance index their instances through this buffer instead of a list.
static void make_view_identity(RendererState* r, u32 slots) {
    u32* indices = (u32*)r->allocator.alloc(r->allocator.user, (u64)slots * 4, 4, 0);
    for (u32 i = 0; i < slots; i++) indices[i] = i;
    GpuBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.usage = GPU_BUFFER_STATIC;
    d.size = slots * 4;
    d.stride = 4;
    d.data = indices;
    d.label = "renderer: view identity indices";
    r->view_identity = gpu_make_buffer(&d);
    r->allocator.free(r->allocator.user, indices);
}

RendererState* renderer_init(const RendererInitDesc* desc) {
    QV_ASSERTF(gpu_is_initialized(),
               "renderer_init: gpu_init was never called: this run has no GPU device (--no-gpu, or QV_GRAPHICS_NONE in "
               "qv_app_config). An app that renders needs a GPU: run without --no-gpu (--offscreen renders without a "
               "window).");
    // The shared arena holds the state, the validated description and every small table.
    RendererState* r = renderer_state_create(desc ? desc->arena_reserve : 0);
    auto* copy = arena_push_type(r->arena, RendererInitDesc);
    renderer_init_desc_resolve(desc, copy);

    // Output size: the target's when the description names one, else the window's points and
    // render pixel ratio (none without a window: the description's numbers serve).
    if (!copy->output_target) renderer_output_from_window(r);
    renderer_init_derive(r, copy);
    // The loader runs on its own thread; the render size asks whether it has finished.
    if (r->hardware_upscale_wanted) gpu_temporal_upscale_preload();
    // The main view's projection factors start with the frame-preparation module.
    renderer_register_default_blocks(r);

    init_main_pipeline(r);

    // Colour grading (its state, LUT texture and compute pipeline) is made here with its module.
    renderer_make_default_textures(r);
    renderer_settings_init(r);

    // Tables sized from the validated limits.
    const RendererInitDesc* d = &r->desc;
    r->batch_region = batch_region(d);
    // Instance tables and bone palettes come with model instances.
    renderer_geometry_init(r);
    renderer_textures_init(r);
    model_import_set_texture_ready(renderer_texture_asset_ready);
    renderer_materials_init(r, d->max_materials, d->material_buffer_bytes / 4, d->material_buffer_reserve / 4);
    // Draw data, transforms, instance arrays and batches, LOD thresholds and sets come with
    // submesh instances, model instances and LOD groups.
    u32 unculled_words = (d->max_submesh_instances + 31) / 32;
    r->unculled_bits = (u32*)r->allocator.alloc(r->allocator.user, (u64)unculled_words * 4, 8, 1);
    make_view_identity(r, d->max_submesh_instances);
    renderer_instances_init(r);
    renderer_models_init(r);
    renderer_model_instances_init(r);
    renderer_prepare_init(r);
    renderer_view_pass_init(r);
    // Instance indices, the small pipeline lists, model handle arrays, the texture cache, the
    // asset-to-model rows, draw buckets, the
    // transparent sort arrays and the per-lane lists are made here with the modules that fill them.
    // The pipeline table and the asset-to-material list grow on first use from the shared arena.

    // Features (temporal, bloom, depth of field, lens flare, god rays, atmosphere, clouds, fog,
    // exposure, scene colour copy) are added here by their modules; lights and decals below.
    if (r->main_pipeline) renderer_pipelines_refresh_targets(r);
    renderer_fallback_depth_init(r);
    // The depth pre-pass pipeline of the configuration in force; then GTAO, SSR, water, the stereo
    // fallback target, the bone palette, the default materials and exposure, each with its module.
    if (r->main_pipeline && r->committed_depth_prepass) r->depth_prepass = renderer_make_depth_prepass(r);
    if (r->main_pipeline && d->gtao_enabled) renderer_gtao_add(r, &r->allocator, d->gtao);
    if (r->main_pipeline && d->ssr_enabled)
        renderer_ssr_add(r, &r->allocator, d->ssr && d->ssr->max_steps ? d->ssr : nullptr);
    if (r->main_pipeline && d->water_enabled) renderer_water_add(r, &r->allocator, d->water);
    // The final pass, with the "qv_final" feature: its pipelines are fitted to the main pipeline's
    // overlay pass, so a renderer without one has none.
    if (r->main_pipeline) renderer_final_init(r);
    renderer_scene_copy_init(r);
    // The temporal feature on the G-buffer and upscaling paths: TAA, or TAAU when upscaling.
    if (r->main_pipeline && r->render_mode != QV_RENDERER_MODE_FORWARD) {
        bool loading = gpu_temporal_upscale_pending() != 0;
        RendererTemporalDesc td = {};
        td.no_hardware = d->software_upscale || !r->hardware_upscale_wanted || loading;
        td.prefer_mobile = d->taau_mobile;
        td.prefer_desktop = d->taau_desktop;
        td.hw_depth_from_structure = d->taau_option;
        td.promote_when_loaded = r->hardware_upscale_wanted && loading;
        renderer_temporal_add(r, &r->allocator, &td);
    }
    if (d->bloom_enabled) renderer_bloom_add(r, &r->allocator, (const RendererBloomDesc*)d->bloom_settings);
    if (d->dof_enabled) renderer_dof_add(r, &r->allocator);
    if (d->lens_flare_enabled) renderer_lens_flare_add(r, &r->allocator, d->lens_flare);
    if (d->god_rays_enabled) renderer_god_rays_add(r, &r->allocator, d->god_rays);
    if (d->atmosphere_enabled) renderer_atmosphere_add(r, &r->allocator, d->atmosphere);
    if (d->height_fog_enabled) renderer_height_fog_add(r, &r->allocator, d->height_fog);
    // The clouds with the descriptor's parameters only when they name a weather tile.
    if (d->clouds_enabled)
        renderer_clouds_add(r, &r->allocator, d->clouds && d->clouds->weather_tile_size > 0.0f ? d->clouds : nullptr);
    if (d->auto_exposure_enabled) {
        // Equal or crossed limits mean "no parameters given".
        const AutoExposureParams* p = d->auto_exposure;
        renderer_exposure_add(r, &r->allocator, p && p->limit_min_ev < p->limit_max_ev ? p : nullptr);
    }
    if (d->max_lights) renderer_lights_add(r, d->max_lights);
    if (r->main_pipeline) renderer_decals_add(r, d->max_decals, d->assets);
    if (d->shadows_enabled) renderer_shadows_add(r, &r->allocator, (const RendererShadowDesc*)d->shadow_settings);
    // The sky (environment lighting and skybox) on every renderer that draws a scene.
    if (r->main_pipeline) renderer_sky_add(r, &r->allocator);
    if (r->main_pipeline && d->reflection_probes_enabled)
        renderer_reflection_probes_add(r, &r->allocator, d->reflection_probes);
    // View modes on every mono FULL renderer (overdraw and wireframe need no shader variants);
    // then motion vectors when asked for. The sky, reflection probes, blendshapes and the scene
    // light defaults follow, each with its module.
    if (r->main_pipeline && r->output_mode == RENDERER_OUTPUT_FULL && r->view_count < 2) renderer_view_modes_add(r);
    if (r->main_pipeline && d->motion_vectors_enabled) renderer_motion_vectors_add(r);

    // Registration last: the asset system and the console only ever see a complete renderer.
    if (d->assets) renderer_register_asset_unloaders(r, d->assets);
    if (QvApp* app = qv_app_get()) qv_system_set(app, fnv1a32_cstr(k_registry_name), r);
    register_commands(r);
    renderer_quality_init(r, d);
    return r;
}

// ---- Shutdown ----

void renderer_shutdown(RendererState* r) {
    renderer_unregister_asset_unloaders(r);
    if (QvApp* app = qv_app_get()) qv_system_remove(app, k_registry_name, r);
    unregister_commands(r);
    renderer_features_release(r);

    if (r->neutral_storage) gpu_destroy_buffer(r->neutral_storage);
    r->neutral_storage = 0;
    renderer_final_release(r);
    renderer_scene_copy_release(r);
    renderer_foveation_release(r);
    // The motion-vector and view-mode override pipelines live in the pipeline table.
    renderer_sample_count_release(r);
    renderer_view_modes_release(r);
    renderer_textures_release(r);
    renderer_transient_targets_release(r);
    renderer_pipeline_table_release(r);
    destroy_default_textures(r);
    renderer_fallback_depth_release(r);
    // The stereo fallback target and the grading LUT with its pipeline go here with their modules.
    renderer_pipelines_release(r);
    renderer_view_pass_release(r);
    renderer_prepare_release(r);
    renderer_model_instances_release(r);
    renderer_instances_release(r);
    renderer_models_release(r);
    renderer_geometry_release(r);
    // The draw-data, transform and instance-index buffers, the small pipeline lists, the bone
    // palette, the shadow buffers and the blendshape buffers go here with their modules.
    if (r->view_identity) gpu_destroy_buffer(r->view_identity);
    r->view_identity = 0;
    renderer_materials_release(r);
    // The remaining arenas (transforms to shadow buckets) and the per-lane arenas go here with
    // their modules. The shared arena holds the state itself: nothing is read after it goes.
    arena_destroy(r->arena);
}
