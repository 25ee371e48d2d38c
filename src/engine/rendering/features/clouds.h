// clouds.h: the "qv_clouds" feature, up to four layers of volumetric clouds. It generates its
// tiling noise on the GPU once (3D shape and detail noise, a mip-mapped 2D weather map, a 2D
// turbulence map), ray-marches the layers at a quarter of the render size in each axis with the
// clouds' own cascaded beer shadow map along the sun, resolves the marches over 16 frames into a
// full-size texture published as "qv_clouds", and renders a 2D cloud shadow map over a 16384-unit
// square around the camera ("qv_cloud_shadow", described to the lit shaders by `_QvCloudShadow`).
// Light comes from the main light and, while "qv_atmosphere" is on, its transmittance toward the
// sun, its sky SH and its aerial perspective; else the sun disk, zero SH and no aerial perspective.
// The CPU model (defaults, march settings, the `_QvClouds` block, layer gaps, cascades, the
// sub-pixel order, phase functions, a layer's optical depth) is the reference the shaders and
// their tests follow.
// Callers: renderer_init (clouds_enabled, with RendererInitDesc::clouds), the application (setters
// and getters); the renderer calls the record, resize, invalidate, quality, enabled and destroy
// callbacks.
// Threads: main thread for the front end, setters and getters; the callbacks in the renderer's frame.
// Errors: no messages of its own: pipelines still compiling or failed leave the feature idle (no
// noise, no march) and every step is tried again the next frame; a refused attach frees
// everything and returns 0. Getters and setters without the feature return null, zero or the
// defaults and change nothing.
// A shadow map whose pass would write what it already holds (the same inputs and unchanged noise
// into the same texture: a still sky and, for the beer shadow map, a still camera) is kept, not
// drawn again.
// Never: generates the noise twice; marches in quality mode 1; reads history after a resize or an
// invalidate; lets a NaN or huge depth pick a cascade or slice outside its table.
#pragma once

#include "engine/rendering/renderer_feature.h"
#include "lib/type_desc.h"

#define CLOUDS_FEATURE_NAME "qv_clouds"
#define CLOUDS_LAYER_COUNT 4u
#define CLOUDS_WEATHER_MIPS 10u
#define CLOUDS_SHADOW_EXTENT 8192.0f  // half the covered square's side
#define CLOUDS_SHADOW_STEPS 32
#define CLOUDS_MAX_CASCADES 4u

struct CloudDensityProfile {
    f32 exp_term, exponent, linear_term, constant_term;
};
static_assert(sizeof(CloudDensityProfile) == 16, "CloudDensityProfile layout");

struct CloudLayerParams {
    f32 altitude;  // bottom of the layer
    f32 height;    // thickness; <= 0 turns the layer off
    f32 density_scale;
    f32 shape_amount;
    f32 shape_detail_amount;
    f32 weather_exponent;
    f32 shape_altering_bias;
    f32 coverage_filter_width;
    CloudDensityProfile density_profile;  // of the height fraction t in 0..1 inside the layer
    u32 shadow;                           // casts into the cloud shadow map
};
static_assert(sizeof(CloudLayerParams) == 52 && offsetof(CloudLayerParams, density_profile) == 32,
              "CloudLayerParams layout");

struct CloudsParams {
    CloudLayerParams layers[CLOUDS_LAYER_COUNT];
    f32 coverage;
    f32 scattering_coefficient;
    f32 absorption_coefficient;
    f32 weather_tile_size;
    f32 wind[2];
    f32 shape_tile_size;
    f32 shape_detail_tile_size;
    f32 turbulence_tiles;
    f32 turbulence_displacement;
    f32 scatter_anisotropy[3];  // g1, g2, weight of the second lobe
    f32 sky_light_scale;
    f32 ground_bounce_scale;
    u32 multi_scattering_octaves;
    f32 powder_scale;
    f32 powder_exponent;
    f32 shadow_far;
    f32 ground_height;
    f32 ambient_overcast[4];
};
static_assert(sizeof(CloudsParams) == 304 && offsetof(CloudsParams, coverage) == 208 &&
                  offsetof(CloudsParams, scatter_anisotropy) == 248 && offsetof(CloudsParams, ambient_overcast) == 288,
              "CloudsParams layout");

// One quality level's march: the words are copied into the pass uniforms.
struct CloudMarchSettings {
    u32 max_iterations;
    f32 min_step, max_step, max_ray_distance, perspective_step_scale;
    f32 min_density, min_extinction, min_transmittance;
    u32 iterations_to_sun, iterations_to_ground;
    f32 min_secondary_step, secondary_step_scale;
    u32 bsm_cascade_count, bsm_size, bsm_max_iterations;
    f32 bsm_min_step, bsm_max_step;
    u32 volumetric;
};
static_assert(sizeof(CloudMarchSettings) == 72, "CloudMarchSettings layout");

// `_QvClouds`: the `clouds` part of _QvLighting (byte 288) and the head of the pass uniforms.
// Per-layer vectors hold layers 0..3 in x, y, z, w.
struct CloudsUniforms {
    f32 min_layer_heights[4];
    f32 max_layer_heights[4];
    f32 density_scales[4];
    f32 shape_amounts[4];
    f32 shape_detail_amounts[4];
    f32 weather_exponents[4];
    f32 shape_altering_biases[4];
    f32 coverage_filter_widths[4];
    f32 profile_exp_terms[4];
    f32 profile_exponents[4];
    f32 profile_linear_terms[4];
    f32 profile_constant_terms[4];
    f32 shadow_layer_mask[4];
    f32 min_interval_heights[4];
    f32 max_interval_heights[4];
    f32 scatter_anisotropy[4];
    f32 sun_direction[3];
    f32 bottom_radius;  // metres
    f32 camera[3];      // absolute x, height above the ground + bottom_radius, absolute z
    f32 coverage;
    f32 sun_illuminance[3];
    f32 scattering_coefficient;
    f32 shape_repeat[3];
    f32 absorption_coefficient;
    f32 shape_offset[3];
    f32 turbulence_displacement;
    f32 shape_detail_repeat[3];
    f32 min_height;
    f32 shape_detail_offset[3];
    f32 max_height;
    f32 weather_repeat[2];
    f32 weather_offset[2];
    f32 turbulence_repeat[2];
    f32 sky_light_scale;
    i32 mode;  // 2 marching, 1 not
    i32 weather_idx;
    i32 shadow_idx;
    i32 shape_idx;
    i32 shape_detail_idx;
    f32 pixel_angle;
    f32 weather_texels;
    f32 ground_bounce_scale;
    i32 multi_scattering_octaves;
    i32 color_idx;
    i32 lit_apply;
    f32 pad[2];
};
static_assert(sizeof(CloudsUniforms) == 448 && offsetof(CloudsUniforms, sun_direction) == 256 &&
                  offsetof(CloudsUniforms, weather_repeat) == 368 && offsetof(CloudsUniforms, mode) == 396 &&
                  offsetof(CloudsUniforms, pixel_angle) == 416 && offsetof(CloudsUniforms, lit_apply) == 436,
              "CloudsUniforms layout");

// `_QvCloudShadow`: the `cloud_shadow` part of _QvLighting (byte 1120).
struct CloudShadowBlock {
    f32 sun_direction[3];
    i32 enabled;
    f32 center[2];
    f32 inv_extent;
    i32 tex_idx;
    f32 min_height, max_height;
    f32 pad[2];
};
static_assert(sizeof(CloudShadowBlock) == 48 && offsetof(CloudShadowBlock, tex_idx) == 28, "CloudShadowBlock layout");

struct CloudsGenerateParams {
    i32 size;
    i32 pad[3];
};
static_assert(sizeof(CloudsGenerateParams) == 16, "CloudsGenerateParams layout");

struct CloudsMipParams {
    i32 src_mip;
    i32 pad[3];
};

struct CloudsShadowParams {
    CloudsUniforms clouds;
    f32 center[2];
    f32 extent;
    i32 size;
    i32 volumetric;
    i32 steps;
    i32 pad[2];
};
static_assert(sizeof(CloudsShadowParams) == 480, "CloudsShadowParams layout");

struct CloudsBsmParams {
    CloudsUniforms clouds;
    f32 inv_light_view_proj[CLOUDS_MAX_CASCADES][16];
    i32 cascade_count;
    i32 size;
    f32 shadow_top, shadow_bottom;  // from the planet centre
    i32 max_iterations;
    f32 min_step, max_step, tail_scale;
};
static_assert(sizeof(CloudsBsmParams) == 736, "CloudsBsmParams layout");

struct CloudsMarchParams {
    CloudsUniforms clouds;
    f32 inv_view_proj_rot[16];
    f32 prev_view_proj[16];
    f32 light_view_proj[CLOUDS_MAX_CASCADES][16];
    f32 cascade_splits[4];
    f32 camera_forward[3];
    f32 depth_a;
    f32 flat_ambient[3];
    f32 depth_b;
    f32 sh_scale[3];
    i32 cascade_count;
    f32 aerial_sun[3];
    f32 aerial_km_per_slice;
    i32 full_size[2];
    i32 sub_pixel[2];
    i32 max_iterations;
    f32 min_step, max_step, max_ray_distance, perspective_step_scale;
    f32 min_density, min_extinction, min_transmittance;
    i32 iterations_to_sun, iterations_to_ground;
    f32 min_secondary_step, secondary_step_scale;
    f32 powder_scale, powder_exponent;
    f32 shadow_top;
    f32 max_shadow_filter;
    i32 has_depth;
    i32 frame;
    f32 aerial_slices;
    i32 pad0;
    f32 ambient_overcast[4];
};
static_assert(sizeof(CloudsMarchParams) == 1024 && offsetof(CloudsMarchParams, cascade_splits) == 832 &&
                  offsetof(CloudsMarchParams, full_size) == 912 && offsetof(CloudsMarchParams, has_depth) == 992,
              "CloudsMarchParams layout");

struct CloudsResolveParams {
    i32 full_size[2];
    i32 sub_pixel[2];
    f32 variance_gamma;
    i32 history_valid;
    i32 pad[2];
};
static_assert(sizeof(CloudsResolveParams) == 32, "CloudsResolveParams layout");

enum CloudsNoisePipeline {
    CLOUDS_PIPE_SHAPE = 0,
    CLOUDS_PIPE_DETAIL,
    CLOUDS_PIPE_WEATHER,
    CLOUDS_PIPE_TURBULENCE,
    CLOUDS_PIPE_WEATHER_MIP,
    CLOUDS_PIPE_SHADOW,
    CLOUDS_NOISE_PIPELINES,
};

struct CloudNoiseSet {
    GpuTexture shape, shape_detail, weather, turbulence, shadow;
    u32 weather_mips;
    u32 shadow_resolution;
    GpuComputePipeline pipelines[CLOUDS_NOISE_PIPELINES];
    u32 generated;
    CloudsUniforms uniforms;
    f32 shadow_center[2];
    // What the cloud shadow map holds: the block of its last pass with the fields the pass never
    // reads cleared, the texture it went into (0: nothing drawn yet) and the noise textures'
    // write serials then (summed).
    CloudsShadowParams shadow_drawn;
    GpuTexture shadow_drawn_into;
    u32 shadow_drawn_noise;
    u32 shadow_passes;  // cloud shadow passes recorded
};

// The beer shadow map's cascades of a frame.
struct CloudsBsmCascades {
    u32 count;
    f32 splits[4];
    f32 light_view_proj[CLOUDS_MAX_CASCADES][16];  // origin-relative world to clip
};

struct CloudMarchTargets {
    u32 width, height;  // full render size; 0 when not marching
    GpuTexture march_a, march_b, output, history, bsm;
    CloudMarchSettings settings;
    GpuComputePipeline march, bsm_pipeline, resolve;
    GpuRenderTarget fallback_depth;
    GpuBuffer zero_sky_sh;
    u32 frame;
    u32 history_valid;
    u32 cascade_count, cascade_size;  // of the made beer shadow map
    f32 last_view_proj[16];           // the last march's unjittered view-projection (origin-relative)
    CloudsBsmCascades cascades;       // of the last march
    u32 marches;                      // march passes recorded since the targets were made
    // What the beer shadow map holds, as for the cloud shadow map (CloudNoiseSet::shadow_drawn).
    CloudsBsmParams bsm_drawn;
    GpuTexture bsm_drawn_into;
    u32 bsm_drawn_noise;
    u32 bsm_passes;  // beer shadow map passes recorded
};

struct VolumetricClouds {
    CloudsParams params;
    CloudNoiseSet noise;
    CloudMarchTargets march;
    u32 feature;
    GpuComputePipeline required[CLOUDS_NOISE_PIPELINES + 3];
    u32 marching;
    u32 ultra;
    u32 quality_override;  // 0 follows the renderer
    u32 renderer_quality;
    u32 enabled;
    Allocator allocator;
};

// ---- The CPU model ----

CloudsParams* clouds_params_default(CloudsParams* out);
// The reflected descriptions of the cloud records.
extern const TypeDesc cloud_density_profile_type;
extern const TypeDesc cloud_layer_params_type;
extern const TypeDesc clouds_params_type;
// A layer with the given shape; weather_exponent 1, shape_altering_bias 0.35, profile 0/0/0.75/0.25.
CloudLayerParams clouds_layer_make(f32 altitude, f32 height, f32 density_scale, f32 shape_amount,
                                   f32 shape_detail_amount, f32 coverage_filter_width, u32 shadow);
CloudMarchSettings clouds_march_settings(u32 level);
// (lowest active bottom, highest active top); (0, 0) with no active layer. `shadow_only` counts
// only layers that cast shadows.
void clouds_layer_extent(const CloudsParams* params, u32 shadow_only, f32* bottom, f32* top);
// Up to three empty height intervals between the active layers (sorted, overlaps merged); their
// count.
u32 clouds_layer_gaps(const CloudsParams* params, f32 lo[3], f32 hi[3]);
// Quality mode from the override and the renderer's level; the settings level and cloud shadow
// resolution of a mode.
u32 clouds_quality_mode(u32 override_mode, u32 renderer_quality);
u32 clouds_mode_settings_level(u32 mode);
u32 clouds_mode_shadow_resolution(u32 mode);
// The cloud shadow square's centre for an absolute position, snapped to whole texels of `resolution`.
f32 clouds_shadow_snap(f64 absolute, u32 resolution);
// A position with y made relative to the ground height.
void clouds_height_above_ground(const CloudsParams* params, const f32 position[3], f32 out[3]);
void clouds_colour_to_linear(const f32 srgb[3], f32 out[3]);
// The march's pixel of its 4 x 4 block in frame `frame`: every pixel once over 16 frames.
void clouds_sub_pixel(u32 frame, i32* x, i32* y);
// The beer shadow map's split distances (near, far, n cascades; 0.6 of the way from linear to
// logarithmic).
void clouds_bsm_splits(f32 near_plane, f32 far_plane, u32 count, f32 out[4]);
// The cascade holding view depth `depth` (the first whose split is not below it; NaN: 0).
u32 clouds_bsm_cascade_of(const f32 splits[4], u32 count, f32 depth);
// Phase functions: Henyey-Greenstein, the dual lobe with scatter_anisotropy (g1, g2, w) and lobe
// scale s, and the octave sum for multiple scattering at optical depth a toward the sun.
f32 clouds_phase_hg(f32 g, f32 cos_theta);
f32 clouds_dual_lobe_phase(const f32 anisotropy[3], f32 scale, f32 cos_theta);
f32 clouds_multi_scatter_phase(const f32 anisotropy[3], u32 octaves, f32 optical_depth, f32 cos_theta);
// A layer's density at height fraction t (0..1) under full coverage without noise, and its
// extinction integrated straight through along a direction of zenith cosine `sun_y` (at least
// 0.05): (scattering + absorption) x density_scale x coverage x height x the profile's mean / sun_y.
f32 clouds_profile_density(const CloudLayerParams* layer, f32 t);
f32 clouds_layer_optical_depth(const CloudsParams* params, u32 layer, f32 coverage, f32 sun_y);

// What the shadow step hands clouds_uniforms_build.
struct CloudsFrameInputs {
    f32 sun_direction[3];
    f32 sun_illuminance[3];
    f32 bottom_radius_m;
    f64 camera_absolute[3];  // origin + position
    f32 projection_y;        // the view's vertical projection scale (P[1][1]; either sign)
    u32 view_height;         // the march target height, else the view's
    f32 time;
};
void clouds_uniforms_build(const CloudsParams* params, const CloudsFrameInputs* in, CloudsUniforms* out);
// The cascades for a view (origin-relative camera, unit forward, projection scales, near) and a
// sun direction (toward the sun); light_view_proj maps origin-relative world to clip (depth 0..1).
void clouds_bsm_cascades(const CloudMarchSettings* settings, f32 shadow_far, const f32 camera[3],
                         const f32 forward[3], f32 proj_x, f32 proj_y, f32 near_plane, const f32 sun[3],
                         CloudsBsmCascades* out);

// ---- The feature ----

u32 renderer_clouds_add(RendererState* renderer, Allocator* allocator, const CloudsParams* params);
VolumetricClouds* renderer_clouds_state(RendererState* renderer);
CloudsParams* renderer_clouds_params(CloudsParams* out, RendererState* renderer);
VolumetricClouds* renderer_clouds_set_params(RendererState* renderer, const CloudsParams* params);
VolumetricClouds* renderer_clouds_set_enabled(RendererState* renderer, i32 enabled);
void renderer_clouds_set_quality(RendererState* renderer, u32 mode);
GpuTexture renderer_clouds_texture(RendererState* renderer);
GpuTexture renderer_clouds_shadow_texture(RendererState* renderer);
GpuTexture renderer_clouds_weather_texture(RendererState* renderer);
u32 clouds_noise_pipelines_ready(const VolumetricClouds* clouds);
u32 clouds_march_pipelines_ready(const VolumetricClouds* clouds);
