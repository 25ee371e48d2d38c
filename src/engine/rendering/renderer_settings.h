// renderer_settings.h: the settings that steer a renderer after creation and their setters: the
// post-processing record, the quality level and upscale quality, exposure, output coverage, the
// projection override, LOD tuning per quality level, the upload budget, the scene colour copy and
// foveation; and the render-size queries. Each setter says when it may be called, checks its
// input and when its change takes effect.
// Callers: the application, features, the console commands; the final pass reads the
// post-processing record through renderer_post_processing (renderer_final.h).
// Threads: the main thread.
// Errors: a refused value is an ERROR line in "rendering" naming the setter and what it wanted,
// and leaves the setting as it was; a broken calling rule is an assertion naming the setter.
// Never: keeps a pointer to the caller's record (the debug view is copied too).
#pragma once

#include "engine/rendering/grade_lut.h"
#include "engine/rendering/renderer.h"
#include "lib/base.h"

struct RendererState;

enum DofMode : u32 {
    DOF_MODE_OFF = 0,
    DOF_MODE_PHYSICAL = 1,
    DOF_MODE_RANGE = 2,
};

enum DofQuality : u32 {
    DOF_QUALITY_DEFAULT = 0,
    DOF_QUALITY_LOW = 1,
    DOF_QUALITY_MEDIUM = 2,
    DOF_QUALITY_HIGH = 3,
};

// The renderer's post-processing settings (vec2 and vec3 as two and three f32).
enum VignetteMode : u32 {
    VIGNETTE_PRE_TONEMAP = 0,
    VIGNETTE_POST_TONEMAP = 1,
};

struct PostProcessingParams {
    f32 exposure, contrast, brightness, saturation, gamma;
    u32 tonemap_mode;  // TonemapMode
    f32 post_exposure, hue_shift;
    f32 color_filter[3];
    f32 white_balance_temperature, white_balance_tint;
    f32 vignette_color[3];
    f32 vignette_center[2];
    f32 vignette_intensity, vignette_smoothness;
    u32 vignette_rounded;
    f32 bloom_intensity, bloom_threshold, bloom_scatter, bloom_clamp;
    f32 bloom_tint[3];
    f32 split_shadows[3], split_highlights[3];
    f32 split_balance;
    f32 mixer_red[3], mixer_green[3], mixer_blue[3];
    f32 display_saturation;
    f32 display_shadow_tint[3];
    f32 display_shadow_range;
    f32 display_highlight_tint[3];
    f32 display_highlight_start, display_s_curve;
    f32 display_gain[3], display_lift[3], display_midtone_tint[3];
    u32 vignette_mode;  // VignetteMode
    f32 vignette_inner, vignette_outer;
    f32 chromatic_aberration;
    GpuTexture canvas_texture;
    f32 canvas_strength, canvas_tile_px;
    f32 edge_tint_color[3];
    f32 edge_tint_amount, edge_tint_pulse, edge_tint_pulse_rate, edge_tint_inner, edge_tint_outer;
    f32 desaturate;
    f32 desaturate_tint[3];
    f32 flash;
    f32 flash_color[3];
    f32 fade, grain, dither, speed_blur;
    f32 edge_tint2_color[3];
    f32 edge_tint2_amount, edge_tint2_pulse, edge_tint2_pulse_rate, edge_tint2_inner, edge_tint2_outer;
    u32 debug_nan;
    u32 dof_mode;
    f32 dof_focus_distance, dof_focal_length, dof_aperture;
    i32 dof_blade_count;
    f32 dof_blade_curvature, dof_blade_rotation, dof_max_coc_pixels;
    f32 dof_range_start, dof_range_end, dof_range_max_radius;
    u32 dof_quality;
    i32 dof_debug_view;
};

// The views' projection while an override is on.
struct RendererProjectionOverride {
    f32 fov_degrees;  // [0, 180)
    f32 depth_range;  // [0, 1)
};

// Per quality level: LOD selection divides its two distance measures by the scales.
struct RendererLodTuning {
    f32 distance_scale[2];  // 1 by default
    u32 fade;               // 1 by default
};

// The scene's ambient and environment light and its shadow shape (colours sRGB, alpha unread
// except the shadow colour's, which the shadows feature keeps).
struct RendererSceneSettings {
    f32 ambient[4];
    f32 ambient_intensity;
    f32 shadow_color[4];
    f32 max_shadow_distance;
    GpuTexture env_cubemap;
    f32 env_intensity;
    u32 env_specular_override;
    f32 env_specular_intensity;
    f32 skybox_intensity;
    i32 shadow_cascade_count;
    f32 shadow_cascade_splits[3];
    u32 shadow_filter;         // ShadowFilter; 0 keeps the feature's own
    f32 shadow_fit_bounds[6];  // min xyz, max xyz; passed on unchanged
};

// What renderer_init starts the settings from (LOD tuning at its defaults, the default ambient).
void renderer_settings_init(RendererState* renderer);

// Copies the settings; the final pass reads them from the next frame. With DIRECT output, the
// first effect they turn on is named once (WARN) until the settings turn every effect off again.
void renderer_set_post_processing(RendererState* renderer, const PostProcessingParams* params);
// Main thread, outside draw_frame: the level with its upscale quality (LOW 3, MEDIUM 2, HIGH 1,
// else 0), as the application's choice.
void renderer_set_quality(RendererState* renderer, i32 level);
// A different mode is stored and the render size applied at once; asserts without upscaling.
void renderer_set_upscale_quality(RendererState* renderer, u32 mode);
// Outside draw_frame; the exposure becomes 1 / (1.2 x 2^ev100). Returns 1.
u32 renderer_set_exposure_ev100(RendererState* renderer, f32 ev100);
f32 renderer_exposure_ev100(const RendererState* renderer);
// Main thread, outside draw_frame. Off always; on only when creation granted coverage. 1 stored.
u32 renderer_set_output_coverage(RendererState* renderer, u32 on);
// Whether output coverage is on now (the final pass picks its coverage variant by it).
u32 renderer_output_coverage(const RendererState* renderer);
// Outside draw_frame; null turns the override off. Out-of-range values are refused.
void renderer_set_projection_override(RendererState* renderer, const RendererProjectionOverride* override_);
// Main thread, outside draw_frame; a level outside 0 to 3 or a scale not above 0 is refused.
void renderer_set_lod_distance_scale(RendererState* renderer, i32 level, f32 scale0, f32 scale1);
void renderer_set_lod_fade(RendererState* renderer, i32 level, u32 on);
// Any time. A target with upper half 0 means the window (its size in points and render pixel ratio;
// without a window the size stays), else the given size at scale 1. The pipelines' targets are
// made again and the render size applied at once (during draw_frame at the next frame's start),
// and the final's pipelines prepared for the new output. A TILE output refuses a multisampled
// target and one without depth (ERROR) and keeps its own.
void renderer_set_output_target(RendererState* renderer, GpuRenderTarget target, u32 width, u32 height);
// The output size in points and the render pixel ratio from the window; nothing without one.
void renderer_output_from_window(RendererState* renderer);
// Once a frame inside the draw stage, for a renderer drawing to the window: a window size or
// render pixel ratio other than the last seen resizes the swap chain at once and raises the
// render-size change the next frame applies. Nothing with an output target or without a window.
void renderer_track_window(RendererState* renderer);
// Bytes of queued uploads per frame (0 = no limit); the first upload of a frame always goes.
void renderer_set_upload_budget(RendererState* renderer, u64 bytes);
// Outside draw_frame. Returns 1.
u32 renderer_set_scene_color_copy(RendererState* renderer, u32 on);
// Main thread: 0 off, 1 to 3 on at that level; refused (off) without variable-rate shading.
void renderer_set_foveation(RendererState* renderer, i32 level);
// Any time: the ambient (linear) into the frame's light data; with shadows the shadow colour,
// cascades, distance, filter and fit box to the shadows feature. Returns what the environment
// lighting made of the env fields: 1 when the sky feature took the named cube, else 0.
u32 renderer_set_scene_settings(RendererState* renderer, const RendererSceneSettings* settings);
// The linear ambient colour times the frame's ambient intensity (intensity x exposure).
void renderer_ambient_radiance(const RendererState* renderer, f32 out[3]);

// ---- Roles and the temporal mip bias ----

// The texture mip bias: log2(render width / output pixels) below 1, else 0; with a jitter source
// offset by the custom bias when one was set, else by -0.5 while TAA sharpens its result. The
// frame recomputes it every frame. A change marks the frame constants for refresh.
void renderer_temporal_mip_bias_update(RendererState* renderer);
f32 renderer_texture_mip_bias(const RendererState* renderer);
// Any time; a positive bias is refused (the temporal bias only sharpens).
void renderer_set_temporal_mip_bias(RendererState* renderer, f32 bias);
// Outside draw_frame: the live feature becomes the jitter source (a stale handle is refused).
void renderer_set_jitter_source(RendererState* renderer, u32 feature, RendererJitterFn* fn, void* user);
// Outside draw_frame: only the live feature providing the MAIN_LIGHT lighting slot is accepted.
void renderer_set_main_light_source(RendererState* renderer, u32 feature, RendererMainLightFn* fn, void* user);
// The registry, when a feature goes: the roles it held are cleared (the mip bias recomputed).
void renderer_settings_feature_removed(RendererState* renderer, u32 feature);

// ---- Small operations ----

// From an AFTER_RESOLVE record fn: this frame's final sharpening (0 plain, 1 CAS, 2 RCAS).
void renderer_set_final_sharpen(RendererState* renderer, f32 sharpness, i32 mode);
// During draw_frame: a copy of the record is this frame's debug view (cleared at the next frame).
void renderer_set_debug_view(RendererState* renderer, const RendererDebugView* view);
// This frame's debug view, null when none was set.
const RendererDebugView* renderer_debug_view(const RendererState* renderer);
// From an AFTER_RESOLVE record fn of a feature writing the HDR colour: the texture later phases of
// this frame read as the post colour. Another feature is refused (ERROR).
void renderer_set_post_color(RendererState* renderer, GpuTexture texture);
// A non-zero bit different from the current one becomes the view mask; the shadow provider's
// notify, when set, is told with mask all ones and the two values.
void renderer_set_pipeline_bit(RendererState* renderer, u8 bit, u32 a, u32 b);
// Static shadow casters changed inside the world box (min then max): the provider's static hook.
void renderer_invalidate_static_shadows(RendererState* renderer, const f32 box[6]);
// The same, only for an instance whose flags say it is a static shadow caster.
void renderer_invalidate_static_caster(RendererState* renderer, u8 flags, const f32 box[6]);
// 2 stays 2; 1 stays 1 when the HDR target takes hardware alpha-to-coverage (else WARN, 2);
// anything else gives 2.
u32 renderer_resolve_alpha_coverage(u32 requested);
u32 renderer_alpha_coverage_mode(const RendererState* renderer);

// ---- View pipelines ----

// View 1 to 3 (else an assertion): stores the view's output target; with a pipeline its targets
// are made again and the result returned, else 1.
u32 renderer_set_view_output(RendererState* renderer, u32 view, GpuRenderTarget target);
// Outside draw_frame: the registered pipeline draws view 1 to 3 once every feature selecting the
// view validates against it; its targets are made and the run order rebuilt. 0 refused (ERROR).
u32 renderer_set_view_pipeline(RendererState* renderer, u32 view, struct RendererPipeline* pipeline);

// Applies a pending render-size change first; either pointer may be null.
void renderer_render_size(RendererState* renderer, u32* width, u32* height);
// Render width over the output width in pixels.
f32 renderer_render_fraction(const RendererState* renderer);
