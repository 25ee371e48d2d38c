// height_fog.h: the fog of every lit shader, filled into the `fog` part of _QvLighting (the
// 112-byte `_QvFogInput` at byte 0) by one of two features, which both provide lighting slot 7:
// "qv_fog", the classic distance fog (off, linear, exp, exp2) that renderer_set_fog attaches as a
// bare entry; and "qv_height_fog", an exponential height fog whose volumetric lighting is
// integrated each frame after the depth pre-pass into a froxel volume (screen tiles x depth
// slices, shadowed by the sun's cascades, blended with the previous frame's volume) published as
// "qv_fog_volume". Also the CPU forms of what the shaders compute: the slice map, the jitter
// table, the phase function and the height fog's optical depth.
// Callers: renderer_init (height_fog_enabled, with RendererInitDesc::height_fog), the application
// (front ends, setters and getters), the lens flare (optical depth toward the sun), tests; the
// renderer calls the feature callbacks.
// Threads: main thread outside draw_frame for front ends and setters; the callbacks in the frame;
// the CPU utilities from any thread.
// Errors: none of its own: the froxel pass is skipped while its pipeline or textures are not ready
// (the analytic fog still reaches the shaders); renderer_set_fog does nothing while another feature
// provides the fog slot; setters without the feature do nothing, getters give the defaults.
// Never: blends with a history taken before a camera cut, a resize, a switch of temporal reuse or
// of the feature; reads a slice index from a float without render_index_saturate.
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer.h"
#include "lib/type_desc.h"

#define HEIGHT_FOG_FEATURE_NAME "qv_height_fog"
#define CLASSIC_FOG_FEATURE_NAME "qv_fog"
#define HEIGHT_FOG_MODE 4
#define FOG_INPUT_SLOT_BYTES 112u
#define FOG_JITTER_FRAMES 7u
#define FOG_HISTORY_WEIGHT 0.85714287f  // 6 / 7 of the previous frame's volume

enum RendererFogMode {
    RENDERER_FOG_OFF = 0,
    RENDERER_FOG_LINEAR = 1,
    RENDERER_FOG_EXP = 2,
    RENDERER_FOG_EXP2 = 3,
};

// The classic fog's settings (colour sRGB; its alpha is not used).
struct RendererFogDesc {
    u32 mode;  // RendererFogMode
    f32 color[4];
    f32 density;
    f32 start;
    f32 end;
    u32 sky_unfogged;  // non-zero: the sky is not fogged
};

struct HeightFogParams {
    f32 density;         // extinction per unit at and below base_height
    f32 base_height;     // world height below which the density is constant
    f32 height_falloff;  // exponential falloff per unit height above base_height
    f32 albedo[4];       // sRGB scattering colour (rgb)
    f32 anisotropy;      // phase asymmetry g
    f32 start_distance;  // no fog nearer the camera
    f32 max_opacity;
    f32 max_distance;      // no fog evaluated beyond it
    f32 volume_distance;   // depth range of the froxel volume beyond the near plane
    f32 slice_uniformity;  // 0 strongly logarithmic slices, 1 nearly uniform
};
static_assert(sizeof(HeightFogParams) == 52 && offsetof(HeightFogParams, anisotropy) == 28, "HeightFogParams layout");

// The `fog` part of _QvLighting: 100 bytes used of its 112-byte slot.
struct FogInput {
    f32 color[3];
    f32 density;
    f32 start;
    f32 end;
    i32 mode;
    i32 volume;
    f32 base_height;  // relative to the view's integer origin
    f32 height_falloff;
    f32 anisotropy;
    f32 max_distance;
    f32 max_opacity;
    u32 pad0[3];
    f32 volume_encode[4];  // log2(c) / L, 1 / L, near - 1 / c, slice count
    f32 volume_far;
    i32 volume_idx;
    f32 volume_texel[2];  // 1 / tiles x, 1 / tiles y
    i32 sky_unfogged;
    u32 pad1[3];
};
static_assert(sizeof(FogInput) == FOG_INPUT_SLOT_BYTES && offsetof(FogInput, volume_encode) == 64 &&
                  offsetof(FogInput, volume_idx) == 84 && offsetof(FogInput, sky_unfogged) == 96,
              "_QvFogInput layout");

// The uniform block of fog_froxel (624 bytes).
struct FogFroxelParams {
    f32 inv_view_proj_rot[16];
    f32 prev_view_proj[16];
    f32 shadow_view_proj[4][16];
    f32 shadow_rect[4][4];  // atlas UV: x, y, width, height
    f32 shadow_texel[4];    // world size of a texel of each cascade
    f32 decode[4];          // 1 / c, L, near - 1 / c, slice count
    f32 prev_encode[4];     // the previous frame's encode; w the history weight
    f32 camera_pos[3];
    f32 near_plane;
    f32 prev_camera_pos[3];
    f32 start_distance;
    f32 camera_forward[3];
    f32 depth_a;  // view depth = depth_a / (device depth + depth_b)
    f32 sun_toward[3];
    f32 depth_b;
    f32 sun_illuminance[3];  // exposed, times the linear albedo
    f32 sigma;
    f32 jitter[3];  // tile offsets x, y and the slice fraction of the frame
    f32 base_height;
    f32 falloff;
    f32 anisotropy;
    i32 shadow_count;
    i32 has_depth;
    i32 dims[4];  // tiles x, tiles y, slices, 1 = blend with history
};
static_assert(sizeof(FogFroxelParams) == 624 && offsetof(FogFroxelParams, shadow_rect) == 384 &&
                  offsetof(FogFroxelParams, decode) == 464 && offsetof(FogFroxelParams, camera_pos) == 496 &&
                  offsetof(FogFroxelParams, sun_toward) == 544 && offsetof(FogFroxelParams, jitter) == 576 &&
                  offsetof(FogFroxelParams, shadow_count) == 600 && offsetof(FogFroxelParams, dims) == 608,
              "_FogFroxelParams layout");

// The slice distribution of a volume: c, L and near of the view (see fog_slice_map).
struct FogSliceMap {
    f32 encode[3];  // log2(c) / L, 1 / L, near - 1 / c
    f32 decode[3];  // 1 / c, L, near - 1 / c
    f32 far_distance;
};

struct FogVolume {
    u32 tiles_x, tiles_y, slices;
    GpuTexture volume;
    GpuTexture history[2];
    u32 history_index;
    u32 history_valid;
    u32 computed;
    u32 temporal_off;
    f32 previous_encode[3];
    u32 frame_counter;
    FogSliceMap map;
    GpuComputePipeline pipeline;
    GpuRenderTarget fallback_depth;
};

struct HeightFogState {
    HeightFogParams params;
    FogVolume volume;
    u32 feature;
    u32 tile_size;
    u32 slices;
    u32 enabled;
    u32 passes;  // froxel passes recorded since the add
    Allocator allocator;
};

// What height_fog_optical_depth integrates.
struct HeightFogMedium {
    f32 density;
    f32 base_height;
    f32 height_falloff;
};

// ---- Front ends, setters and getters ----

// Removes a "qv_fog" feature first; `params` null takes the defaults. The handle, 0 when refused.
u32 renderer_height_fog_add(RendererState* renderer, Allocator* allocator, const HeightFogParams* params);
// Attaches "qv_fog" when no feature provides the fog slot yet and sets _QvFogInput from `desc`;
// does nothing while another feature provides the slot.
void renderer_set_fog(RendererState* renderer, const RendererFogDesc* desc);
HeightFogParams renderer_height_fog_params(RendererState* renderer);
void renderer_height_fog_set_params(RendererState* renderer, const HeightFogParams* params);
u32 renderer_height_fog_enabled(RendererState* renderer);
// A change drops the volume's history.
void renderer_height_fog_set_enabled(RendererState* renderer, u32 enabled);
// Temporal reuse on or off; either way the history is dropped.
void renderer_height_fog_set_temporal(RendererState* renderer, u32 on);
// The tile size in pixels and the slice count (0: no volume), applied at once.
void renderer_height_fog_set_volume(RendererState* renderer, u32 tile_size, u32 slices);
GpuTexture renderer_height_fog_volume(RendererState* renderer);
HeightFogState* renderer_height_fog_state(RendererState* renderer);

// ---- What the shaders compute, on the CPU ----

HeightFogParams* height_fog_params_default(HeightFogParams* params);
// The reflected descriptions of the two fog records (typed text, JSON, tools).
extern const TypeDesc renderer_fog_desc_type;
extern const TypeDesc height_fog_params_type;
// c = max(2 - 2 slice_uniformity, 0.001), far = min(near + volume_distance, view_far),
// L = log2((far - near) c + 1).
void fog_slice_map(f32 near_plane, f32 view_far, f32 volume_distance, f32 slice_uniformity, FogSliceMap* out);
// The slice coordinate (0 at the near plane, 1 at the volume's far end) of view depth `depth`,
// and back.
f32 fog_slice_coordinate(const FogSliceMap* map, f32 depth);
f32 fog_slice_depth(const FogSliceMap* map, f32 coordinate);
// The slice holding view depth `depth`, through render_index_saturate: NaN, and depths before the
// near plane, give 0; depths past the far end give slices - 1.
u32 fog_slice_index(const FogSliceMap* map, f32 depth, u32 slices);
// (1 - e^-x) / x, with its series below 0.001.
f32 fog_one_minus_exp_over_x(f32 x);
// Cornette-Shanks phase of asymmetry g at cosine mu; 1 / (4 pi) at g 0.
f32 fog_phase(f32 g, f32 mu);
// The jitter (tile x, tile y, slice fraction) of frame `frame`: row frame mod 7 of the table, or
// (0, 0, 0.5) with temporal reuse off.
void fog_jitter(u32 frame, u32 temporal_off, f32 out[3]);
// Optical depth along the segment from height y0 with direction y component dy over length t.
f32 height_fog_optical_depth(const HeightFogMedium* medium, f32 y0, f32 dy, f32 t);
