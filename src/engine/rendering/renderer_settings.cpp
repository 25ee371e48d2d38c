// renderer_settings.cpp: the setters that steer a renderer after creation and the render-size
// queries.
#include "engine/rendering/renderer_settings.h"

#include <math.h>
#include <string.h>

#include "app/app.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/internal/renderer_final_internal.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_shadows.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Stores what steers a renderer and pushes the parts that cannot wait. Most setters check their
// argument and the point in the frame, write RendererState and leave the effect to the code that
// reads it. Changes to the output or the upscale mode mark the render size dirty and apply the
// resize, while a window change asks for it at the next draw stage. The texture mip bias is
// derived from the render size, jitter source and temporal feature, so setters touching its inputs
// recompute it. Refused values are logged and mostly leave the previous setting in place.
#define TAG RENDERER_LOG_TAG
#define RENDERER_LIGHTING_SLOT_MAIN_LIGHT 2u
// Must match the scene constants' layout: three floats are copied here, bytes 624 to 635.
#define SCENE_AMBIENT_OFFSET 624u  // linear ambient colour in the scene constants

// Overwrites the LOD, exposure and ambient settings, so it has to run before the application's own
// setters. The four levels are the 0 to 3 the LOD setters accept.
void renderer_settings_init(RendererState* r) {
    for (u32 level = 0; level < 4; level++) {
        r->lod_distance_scale[level][0] = r->lod_distance_scale[level][1] = 1.0f;
        r->lod_fade[level] = 1;
    }
    r->exposure_ev100 = 15.0f;  // a bright outdoor scene until the application sets its own
    // A faint blue sky fill whose exposed intensity is 1 at that EV100.
    const f32 ambient[3] = {0.0039359f, 0.0048963f, 0.0071944f};
    memcpy(r->ambient_color, ambient, sizeof ambient);
    // 2^15 is 32768, so 1.2 * 32768 = 39321.6 cancels an exposure of 1 / (1.2 * 2^EV100) at EV100
    // 15. Changing only one of the two defaults alters the fill's brightness.
    r->ambient_intensity = 1.2f * 32768.0f;
}

void renderer_set_post_processing(RendererState* r, const PostProcessingParams* params) {
    *renderer_post_processing(r) = *params;
    // The parameters are stored in either case; what follows only decides about a warning.
    if (!r->direct) return;
    const char* effect = renderer_post_effect_name(params);
    if (!effect) {
        // Parameters without an effect re-arm the warning, so switching an effect on, off and on
        // again logs twice, while repeated calls with it on log once.
        r->post_direct_warned = 0;
        return;
    }
    if (r->post_direct_warned) return;
    r->post_direct_warned = 1;
    QV_LOG_WARN(TAG, "renderer_set_post_processing: DIRECT output draws no final pass: % is not drawn", effect);
}

void renderer_set_quality(RendererState* r, i32 level) {
    renderer_quality_set_by_app(r, level, renderer_quality_upscale(level));
}

void renderer_set_upscale_quality(RendererState* r, u32 mode) {
    QV_ASSERTF(r->upscaling, "renderer_set_upscale_quality: upscaling not enabled at init");
    // An unchanged mode returns before the size is marked dirty, so repeated calls cause no
    // resize.
    if (mode == r->upscale_mode) return;
    r->upscale_mode = mode;
    r->render_size_dirty = 1;
    renderer_apply_resize(r);
}

u32 renderer_set_exposure_ev100(RendererState* r, f32 ev100) {
    QV_ASSERTF(!r->draw_frame, "renderer_set_exposure_ev100: outside draw_frame");
    r->exposure_ev100 = ev100;
    return 1;
}

f32 renderer_exposure_ev100(const RendererState* r) {
    return r->exposure_ev100;
}

u32 renderer_set_output_coverage(RendererState* r, u32 on) {
    renderer_rule_main_outside_draw(r, "renderer_set_output_coverage");
    // Only switching on needs the creation flag; switching off is accepted without it.
    if (on && !r->desc.output_coverage) {
        QV_LOG_ERROR(TAG,
                     "renderer_set_output_coverage: needs RendererInitDesc.output_coverage (TILE output); stays off");
        return 0;
    }
    r->output_coverage = on ? 1 : 0;
    return 1;
}

u32 renderer_output_coverage(const RendererState* r) {
    return r->output_coverage;
}

void renderer_set_projection_override(RendererState* r, const RendererProjectionOverride* o) {
    QV_ASSERTF(!r->draw_frame, "renderer_set_projection_override: outside draw_frame");
    // Null drops the override; the stored field of view and depth range keep their old values but
    // the flag is off.
    if (!o) {
        r->projection_override = 0;
        return;
    }
    // The negated range test also refuses NaN. Zero is accepted for both fields, and a refusal
    // keeps the override that was active.
    if (!(o->fov_degrees >= 0.0f && o->fov_degrees < 180.0f && o->depth_range >= 0.0f && o->depth_range < 1.0f)) {
        QV_LOG_ERROR(TAG,
                     "renderer_set_projection_override: fov_degrees in [0, 180) and depth_range in [0, 1), got % and %",
                     o->fov_degrees, o->depth_range);
        return;
    }
    r->projection_override = 1;
    r->projection_fov_degrees = o->fov_degrees;
    r->projection_depth_range = o->depth_range;
}

void renderer_set_lod_distance_scale(RendererState* r, i32 level, f32 scale0, f32 scale1) {
    renderer_rule_main_outside_draw(r, "renderer_set_lod_distance_scale");
    // A scale of 0, a negative one or NaN fails !(scale > 0). Both scales are checked before
    // either is stored, so a level never gets half an update.
    if (level < 0 || level > 3 || !(scale0 > 0.0f) || !(scale1 > 0.0f)) {
        QV_LOG_ERROR(TAG,
                     "renderer_set_lod_distance_scale: level % with scales % / % (want a level and positive scales)",
                     level, scale0, scale1);
        return;
    }
    r->lod_distance_scale[level][0] = scale0;
    r->lod_distance_scale[level][1] = scale1;
}

void renderer_set_lod_fade(RendererState* r, i32 level, u32 on) {
    renderer_rule_main_outside_draw(r, "renderer_set_lod_fade");
    if (level < 0 || level > 3) {
        QV_LOG_ERROR(TAG, "renderer_set_lod_fade: level % (want a quality level)", level);
        return;
    }
    r->lod_fade[level] = on ? 1 : 0;
}

void renderer_output_from_window(RendererState* r) {
    QvWindowInfo window = {};
    qv_window_info(&window);
    // A window reporting no area leaves the last output size in place, so later size arithmetic
    // does not start from 0.
    if (!window.width || !window.height) return;
    r->display_width = window.width;
    r->display_height = window.height;
    r->pixel_ratio = window.render_dpr > 0.0f ? window.render_dpr : 1.0f;
}

void renderer_track_window(RendererState* r) {
    // While the application supplies the target, the window does not decide the output size, and
    // the remembered window size is left alone.
    if (r->output_target_given) return;
    QvWindowInfo window = {};
    qv_window_info(&window);
    if (!window.width || !window.height || !(window.render_dpr > 0.0f)) return;
    // Compares with window_*, not display_*: renderer_output_from_window updates only the latter.
    // A window resized while a target was given therefore still counts as changed here, and the
    // swapchain catches up. The ratio may differ by one f32 epsilon without counting.
    if (window.width == r->window_width && window.height == r->window_height &&
        fabsf(window.render_dpr - r->window_ratio) <= 1.1920929e-7f)
        return;
    r->window_width = window.width;
    r->window_height = window.height;
    r->window_ratio = window.render_dpr;
    u32 w = (u32)((f32)window.width * window.render_dpr), h = (u32)((f32)window.height * window.render_dpr);
    // A tiny window at a ratio below 1 can truncate to 0 (1 x 0.5), so each side is held to at
    // least one pixel.
    gpu_resize_swapchain(w ? w : 1, h ? h : 1);
    r->display_width = window.width;
    r->display_height = window.height;
    r->pixel_ratio = window.render_dpr;
    // The targets follow at the next frame's draw stage, before anything records at the old size.
    renderer_request_render_size_change(r);
}

void renderer_set_output_target(RendererState* r, GpuRenderTarget target, u32 width, u32 height) {
    // Only the handle's upper 32 bits decide: when they are 0 the call means "back to the window",
    // whatever the size arguments say.
    bool given = (target >> 32) != 0;
    // Both checks come before any state is written, so a refused target leaves the old target and
    // size fully in force.
    if (given && r->output_mode == RENDERER_OUTPUT_TILE) {
        GpuRenderTargetSamples s = gpu_get_render_target_samples(target);
        if (s.sample_count > 1) {
            QV_LOG_ERROR(TAG,
                         "renderer_set_output_target: a TILE output is 1x (the renderer resolves its msaa into it); "
                         "kept the current target");
            return;
        }
        // The tile passes depth-test against the output's own depth: without one they have none.
        if (!s.has_depth_texture) {
            QV_LOG_ERROR(TAG,
                         "renderer_set_output_target: a TILE output needs a target with depth (the scene draws into "
                         "its depth); kept the current target");
            return;
        }
    }
    r->output_target = given ? target : 0;
    r->output_target_given = given ? 1 : 0;
    if (given) {
        r->display_width = width;
        r->display_height = height;
        // The given size is already in pixels; a ratio of 1 keeps display size times ratio equal
        // to it.
        r->pixel_ratio = 1.0f;
    } else {
        renderer_output_from_window(r);
    }
    // The new target and output size are stored by now, so the pipelines, the resize and then the
    // final pass all work from the new output.
    if (r->main_pipeline) renderer_pipelines_refresh_targets(r);
    r->render_size_dirty = 1;
    renderer_apply_resize(r);
    if (!r->direct && r->final_state) renderer_final_output_changed(r);
}

void renderer_set_upload_budget(RendererState* r, u64 bytes) {
    r->upload_budget = bytes;
}

u32 renderer_set_scene_color_copy(RendererState* r, u32 on) {
    QV_ASSERTF(!r->draw_frame, "renderer_set_scene_color_copy: outside draw_frame");
    r->scene_color_copy = on ? 1 : 0;
    return 1;
}

// An out-of-range level keeps the current one, but a valid level the device or output cannot take
// switches foveation off.
void renderer_set_foveation(RendererState* r, i32 level) {
    QV_ASSERTF(is_main_thread(), "is_main_thread()");
    if (level < 0 || level > 3) {
        QV_LOG_ERROR(TAG, "renderer_set_foveation: level % out of range; ignored", level);
        return;
    }
    // Off is handled before the capability checks, so it succeeds without an error on devices
    // lacking shading rate support.
    if (level == 0) {
        r->foveation = 0;
        return;
    }
    if (!gpu_shading_rate_caps().supported) {
        QV_LOG_ERROR(TAG, "renderer_set_foveation: no variable-rate shading on this device; foveation stays off");
        r->foveation = 0;
        return;
    }
    if (r->output_mode == RENDERER_OUTPUT_TILE && r->output_target && gpu_render_target_density_map(r->output_target)) {
        QV_LOG_ERROR(TAG,
                     "renderer_set_foveation: the output renders through the XR runtime's density map; use "
                     "xr_set_foveation. Foveation stays off here");
        r->foveation = 0;
        return;
    }
    r->foveation = (u32)level;
}

// The result tells only whether the environment went to the sky feature: 0 can still mean that
// ambient and shadow settings were applied.
u32 renderer_set_scene_settings(RendererState* r, const RendererSceneSettings* s) {
    for (u32 c = 0; c < 3; c++) r->ambient_color[c] = material_srgb_to_linear(s->ambient[c]);
    r->ambient_intensity = s->ambient_intensity;
    // When frame lists exist, their copy of the constants is patched at once and marked dirty, or
    // it would keep the old colour. The intensity is not part of this copy.
    if (r->frame_lists) {
        memcpy(r->frame_lists->scene_constants + SCENE_AMBIENT_OFFSET, r->ambient_color, sizeof r->ambient_color);
        r->frame_lists->scene_constants_dirty = 1;
    }
    if (r->desc.shadows_enabled) {
        f32 shadow[3];
        for (u32 c = 0; c < 3; c++) shadow[c] = material_srgb_to_linear(s->shadow_color[c]);
        // A negative count becomes 0 before the cast; -1 cast directly would ask for 4294967295
        // cascades.
        u32 cascades = s->shadow_cascade_count > 0 ? (u32)s->shadow_cascade_count : 0u;
        renderer_shadows_apply_scene(r, shadow, cascades, s->shadow_cascade_splits, s->max_shadow_distance);
        // A filter of 0 means "not specified" and leaves the current filter.
        if (s->shadow_filter) renderer_shadows_set_filter(r, s->shadow_filter);
        renderer_shadows_apply_fit_bounds(r, s->shadow_fit_bounds);
    }
    // The environment fields go to the sky feature when there is one and a cube is named.
    if (s->env_cubemap && renderer_sky_state(r)) {
        // Without the override flag, reflections use the same intensity as the rest of the
        // environment light.
        f32 specular = s->env_specular_override ? s->env_specular_intensity : s->env_intensity;
        renderer_set_environment_texture(r, s->env_cubemap, s->env_intensity, specular, s->skybox_intensity);
        return 1;
    }
    return 0;
}

void renderer_ambient_radiance(const RendererState* r, f32 out[3]) {
    // With the defaults from renderer_settings_init this factor is about 1, so the result is the
    // stored colour itself.
    f32 k = r->ambient_intensity * renderer_exposure(r);
    for (u32 c = 0; c < 3; c++) out[c] = r->ambient_color[c] * k;
}

// Not a plain getter: a pending resize is applied first so that the answer is current. Either
// output may be null.
void renderer_render_size(RendererState* r, u32* width, u32* height) {
    renderer_apply_resize(r);
    if (width) *width = r->render_width;
    if (height) *height = r->render_height;
}

f32 renderer_render_fraction(const RendererState* r) {
    return r->render_fraction;
}

// ---- Roles and the temporal mip bias ----

void renderer_temporal_mip_bias_update(RendererState* r) {
    f32 bias = 0.0f;
    f32 out_px = (f32)r->display_width * r->pixel_ratio;
    // Both sizes must be nonzero: a render width of 0 would give log2(0), minus infinity, and an
    // output of 0 a division by zero.
    if (r->render_width && out_px > 0.0f) {
        // Rendering 1280 wide for a 2560 output gives 0.5 and a bias of -1, one mip sharper. At a
        // ratio of 1 or more the bias stays 0, so supersampling does not blur textures.
        f32 ratio = (f32)r->render_width / out_px;
        if (ratio < 1.0f) bias = log2f(ratio);
    }
    // A jittered frame resolves sharper than it samples: the custom offset, when one was set,
    // steers how much of that the textures give back; else half a mip while the temporal feature
    // sharpens its result.
    const TemporalState* temporal = renderer_temporal_state(r);
    // The two adjustments exclude each other: at half size a custom offset of -0.3 gives -1.3,
    // without the extra -0.5.
    if (r->jitter_fn && r->custom_mip_bias_set)
        bias += r->custom_mip_bias;
    else if (r->jitter_fn && temporal && !temporal->upscaling && temporal->taa.sharpen_enabled)
        bias -= 0.5f;
    // Marks the constants dirty only on a real change, so calling this repeatedly is cheap.
    if (bias != r->mip_bias) {
        r->mip_bias = bias;
        if (r->frame_lists) r->frame_lists->scene_constants_dirty = 1;
    }
}

f32 renderer_texture_mip_bias(const RendererState* r) {
    return r->mip_bias;
}

void renderer_set_temporal_mip_bias(RendererState* r, f32 bias) {
    // The negated test refuses NaN along with positive values.
    if (!(bias <= 0.0f)) {
        QV_LOG_ERROR(TAG, "renderer_set_temporal_mip_bias: % is positive; the temporal bias only sharpens", bias);
        return;
    }
    r->custom_mip_bias = bias;
    // An offset of 0 counts as set too: it replaces the half-mip default with no offset at all.
    r->custom_mip_bias_set = 1;
    renderer_temporal_mip_bias_update(r);
}

void renderer_set_jitter_source(RendererState* r, u32 feature, RendererJitterFn* fn, void* user) {
    QV_ASSERTF(!r->draw_frame, "renderer_set_jitter_source: outside draw_frame");
    // The handle must name a current feature, because renderer_settings_feature_removed later
    // finds the source to clear by this handle.
    if (!renderer_feature_slot(r, feature)) {
        QV_LOG_ERROR(TAG, "renderer_set_jitter_source: stale feature handle");
        return;
    }
    r->jitter_fn = fn;
    r->jitter_user = user;
    r->jitter_feature = feature;
    // Whether a jitter function exists selects the bias branch, so the bias is recomputed here. A
    // null function is stored as well and ends the jitter adjustment.
    renderer_temporal_mip_bias_update(r);
}

void renderer_set_main_light_source(RendererState* r, u32 feature, RendererMainLightFn* fn, void* user) {
    QV_ASSERTF(!r->draw_frame, "renderer_set_main_light_source: outside draw_frame");
    // Zero is refused before the comparison, so it cannot match a provider answer of 0.
    if (!feature || feature != renderer_lighting_slot_provider(r, RENDERER_LIGHTING_SLOT_MAIN_LIGHT)) {
        QV_LOG_ERROR(TAG, "renderer_set_main_light_source: the feature does not provide the MAIN_LIGHT slot");
        return;
    }
    r->main_light_fn = fn;
    r->main_light_user = user;
    r->main_light_feature = feature;
}

// Drops callbacks and user pointers belonging to the removed feature, so no later frame calls into
// it. The test for a nonzero handle matters because 0 also marks "no source".
void renderer_settings_feature_removed(RendererState* r, u32 feature) {
    if (feature && feature == r->main_light_feature) {
        r->main_light_fn = nullptr;
        r->main_light_user = nullptr;
        r->main_light_feature = 0;
    }
    if (feature && feature == r->jitter_feature) {
        r->jitter_fn = nullptr;
        r->jitter_user = nullptr;
        r->jitter_feature = 0;
        // Without a jitter source the sharpening adjustment no longer applies, so the bias returns
        // to the size ratio alone.
        renderer_temporal_mip_bias_update(r);
    }
}

// ---- Small operations ----

void renderer_set_final_sharpen(RendererState* r, f32 sharpness, i32 mode) {
    renderer_rule_after_resolve(r, "renderer_set_final_sharpen");
    RendererFinalState* f = renderer_final_state(r);
    f->frame_sharpness = sharpness;
    f->frame_sharpen_mode = mode;
}

void renderer_set_debug_view(RendererState* r, const RendererDebugView* view) {
    renderer_rule_call_from_record(r, "renderer_set_debug_view");
    // The view is copied, so the caller's struct need not outlive the call.
    r->debug_view = *view;
}

const RendererDebugView* renderer_debug_view(const RendererState* r) {
    // The texture handle doubles as the on switch: setting a view whose texture is 0 turns the
    // debug view off.
    return r->debug_view.texture ? &r->debug_view : nullptr;
}

void renderer_set_post_color(RendererState* r, GpuTexture texture) {
    renderer_rule_after_resolve(r, "renderer_set_post_color");
    // The slot comes from recording_feature, so the call only makes sense while a feature is
    // recording; the declaration checked is that feature's own.
    const RendererFeatureSlot* s = &r->feature_slots[r->recording_feature];
    if (!(s->writes & RENDERER_RESOURCE_HDR_COLOR)) {
        QV_LOG_ERROR(
            TAG, "renderer_set_post_color: feature % does not declare RENDERER_RESOURCE_HDR_COLOR in writes; ignored",
            s->name);
        return;
    }
    r->post_color = texture;
}

void renderer_set_pipeline_bit(RendererState* r, u8 bit, u32 a, u32 b) {
    // A zero or unchanged value returns early, so the shadow provider is notified only when
    // view_mask really changes.
    if (!bit || bit == r->view_mask) return;
    r->view_mask = bit;
    RendererShadowState* s = r->shadow;
    if (s && s->provider.notify) s->provider.notify(s->provider.user, 0xFFFFFFFFu, a, b);
}

void renderer_invalidate_static_shadows(RendererState* r, const f32 box[6]) {
    RendererShadowState* s = r->shadow;
    // Without shadow state or a provider hook there is nothing to invalidate and the call does
    // nothing.
    if (s && s->provider.static_hook) s->provider.static_hook(s->provider.user, box);
}

void renderer_invalidate_static_caster(RendererState* r, u8 flags, const f32 box[6]) {
    const u32 both = INSTANCE_FLAG_STATIC_CASTER | INSTANCE_FLAG_CASTS_SHADOWS;
    // Equality with the mask requires both flags; a plain nonzero test would also pass an instance
    // having just one of them.
    if ((flags & both) == both) renderer_invalidate_static_shadows(r, box);
}

u32 renderer_resolve_alpha_coverage(u32 requested) {
    // Anything other than the hardware mode resolves to the mask silently; the warning below is
    // for a hardware request that cannot be met.
    if (requested != QV_RENDERER_ALPHA_COVERAGE_HW) return QV_RENDERER_ALPHA_COVERAGE_MASK;
    if (gpu_supports_alpha_to_coverage(GPU_TEXTURE_FORMAT_R11G11B10F)) return QV_RENDERER_ALPHA_COVERAGE_HW;
    QV_LOG_WARN(TAG,
                "renderer: hardware alpha-to-coverage is unavailable into the HDR target here; using the shader mask");
    return QV_RENDERER_ALPHA_COVERAGE_MASK;
}

u32 renderer_alpha_coverage_mode(const RendererState* r) {
    return r->alpha_coverage;
}

// ---- View pipelines ----

u32 renderer_set_view_output(RendererState* r, u32 view, GpuRenderTarget target) {
    // Views 1 to 3 live at indices 0 to 2. The main view has no entry, and view 0 would index
    // before the array.
    QV_ASSERTF(view >= 1 && view <= 3, "renderer_set_view_output: a view above 0");
    r->view_outputs[view - 1] = target;
    RendererPipeline* p = r->view_pipelines[view - 1];
    // Without a pipeline the target is just kept and the call succeeds; otherwise the result is
    // whether the pipeline could refresh its targets.
    return p ? (renderer_pipeline_refresh_targets(r, p) ? 1u : 0u) : 1u;
}

u32 renderer_set_view_pipeline(RendererState* r, u32 view, RendererPipeline* pipeline) {
    renderer_rule_outside_draw(r, "renderer_set_view_pipeline");
    // View 0 passes this test on purpose, to be refused below with its own message. The null check
    // has to precede the read of the pipeline's name.
    if (view > 3 || !pipeline) {
        QV_LOG_ERROR(TAG, "renderer_set_view_pipeline: view % of %, pipeline %", view, 4u, pipeline ? 1u : 0u);
        return 0;
    }
    const char* name = pipeline->desc.name ? pipeline->desc.name : "";
    if (view == 0) {
        QV_LOG_ERROR(
            TAG,
            "renderer_set_view_pipeline: the main view's pipeline is fixed at init (RendererInitDesc.pipeline); "
            "% refused",
            name);
        return 0;
    }
    // With two or more views the pipeline must be able to draw stereo.
    if (r->view_count >= 2 && !pipeline->desc.stereo) {
        QV_LOG_ERROR(TAG, "renderer_set_view_pipeline: pipeline % does not draw stereo, and this renderer has % views",
                     name, r->view_count);
        return 0;
    }
    // Every feature that runs in this view must run on the new pipeline before it is taken.
    u32 bit = 1u << (view + 2);
    for (u32 i = 0; i < r->feature_count; i++) {
        const RendererFeatureSlot* s = &r->feature_slots[i];
        // The view's bit is 1 << (view + 2): 8 for view 1, 16 for view 2, 32 for view 3. Dead
        // slots and features not running in this view cannot block the change.
        if (!s->live || !(s->pipelines & bit)) continue;
        // Validation takes a description, so one is rebuilt from the slot. Fields not copied here
        // stay zero; if validation comes to depend on another field, it must be copied too.
        RendererFeatureDesc d = {};
        d.name = s->name;
        memcpy(d.record, s->record, sizeof d.record);
        memcpy(d.record_when, s->record_when, sizeof d.record_when);
        d.reads = s->reads;
        d.writes = s->writes;
        d.pipelines = s->pipelines;
        d.stereo_layers = s->stereo_layers;
        // A nonzero result means the feature cannot run. Nothing has been stored yet, so returning
        // leaves the view with its old pipeline.
        if (renderer_feature_validate(r, pipeline, &d)) {
            QV_LOG_ERROR(TAG, "renderer_set_view_pipeline: view % keeps its pipeline: feature % cannot run on %", view,
                         s->name, name);
            return 0;
        }
    }
    // The pipeline is stored before the feature order is rebuilt, so the rebuild sees the new
    // assignment.
    r->view_pipelines[view - 1] = pipeline;
    renderer_pipeline_refresh_targets(r, pipeline);
    renderer_feature_order_rebuild(r);
    return 1;
}
