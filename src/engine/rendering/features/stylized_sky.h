// stylized_sky.h: the "qv_stylized_sky" feature, an artist's sky of colour gradients (zenith, mid,
// horizon, ground), sun glow lobes, scrolling cumulus and cirrus layers, haze and stars. Each
// frame it fills the StylizedSky block (`_QvStylizedSky`) its sky material draws from, computes
// the cloud field texture ("qv_sky_cloud_field": two 256-texel windows of the cumulus layer
// around the point where the camera's ray toward the sun meets it, a fine one above a coarse one)
// and, when the look changed, bakes the sky into a cube that it hands to the "qv_sky" feature as
// its source texture, with env_intensity x radiance_scale as the intensity. Two cubes alternate
// so that the sky feature keeps reading the last bake while the next is written; cubes of an
// older size outlive a quality change by two frames.
// Callers: the application (renderer_stylized_sky_add and the setters); the renderer calls the
// prepare, record, quality, sample-count and destroy callbacks.
// Threads: main thread for the front end and setters; the callbacks in the renderer's frame.
// Errors: textures or pipelines not ready skip that frame's pass; a quality level above ULTRA is
// a fatal assertion ("assert triggered: stylized sky quality: level out of range"). Setters and
// getters do nothing (or give the defaults) without the feature.
// Never: bakes while nothing compared changed (time, scroll, camera and stars are not compared),
// or destroys a cube the sky feature may still be reading without telling it.
#pragma once

#include "engine/rendering/features/front_end.h"

#define STYLIZED_SKY_FEATURE_NAME "qv_stylized_sky"
#define STYLIZED_SKY_FIELD_WIDTH 256u
#define STYLIZED_SKY_FIELD_HEIGHT 512u

// The look, as the application sets it (236 bytes of f32). Each field feeds a member of the
// block; the comments say which.
struct StylizedSkyParams {
    f32 sun_dir[3];    // sun_dir.xyz normalised (0 for a zero vector); toward the sun, y up
    f32 sun_color[3];  // sun_color.xyz: the sun disk's colour
    f32 sun_dir_w;     // sun_dir.w: sharpness (exponent) of the main glow lobe
    f32 glow_lobes_w;  // glow_lobes.w: cosine of the sun disk's radius
    f32 cloud_lit_w;   // cloud_lit.w: cosine where the disk's soft edge ends
    f32 sun_color_w;   // sun_color.w: the disk's brightness
    f32 zenith[3];
    f32 mid[3];
    f32 horizon[3];
    f32 ground[3];
    f32 glow[3];            // glow.xyz: colour of the glow around the sun
    f32 glow_lobes[3];      // glow_lobes.xyz: weights of the main, wide and tight lobes
    f32 glow_w;             // glow.w: share of the glow left below the horizon
    f32 stars_rotation[4];  // quaternion x, y, z, w of the star field (all 0: none)
    f32 cloud_lit[3];       // cloud_lit.xyz: cloud colour facing the sun (and the cirrus colour)
    f32 cloud_shade[3];     // cloud_shade.xyz: cloud colour away from the sun
    f32 cumulus[4];         // coverage 0..1, frequency per metre, altitude in metres, edge softness
    f32 cloud_shade_w;      // cloud_shade.w: how much the sun's side lights the cumulus, 0..1
    f32 cirrus[4];          // coverage 0..1, altitude in metres, frequency per metre, opacity
    f32 wind[2];            // direction in x, z (normalised; 0 when shorter than 1e-6)
    f32 wind_speed;         // metres per second the layers scroll
    f32 haze[4];            // colour and amount at the horizon
    f32 radiance_scale;     // radiance per unit of colour (camera.w; a factor of the environment's)
    f32 env_intensity;      // 0 or less: no bake and no environment handed to the sky feature
    f32 rebake_angle_deg;   // sun movement that forces a bake while the look is changing
    f32 rebake_tolerance;   // relative change of a compared value that forces a bake while changing
};
static_assert(sizeof(StylizedSkyParams) == 236 && offsetof(StylizedSkyParams, zenith) == 40 &&
                  offsetof(StylizedSkyParams, glow_w) == 112 && offsetof(StylizedSkyParams, stars_rotation) == 116 &&
                  offsetof(StylizedSkyParams, cumulus) == 156 && offsetof(StylizedSkyParams, cirrus) == 176 &&
                  offsetof(StylizedSkyParams, wind) == 192 && offsetof(StylizedSkyParams, haze) == 204 &&
                  offsetof(StylizedSkyParams, radiance_scale) == 220 &&
                  offsetof(StylizedSkyParams, rebake_tolerance) == 232,
              "StylizedSkyParams layout");

// The 320-byte block `_QvStylizedSky` of the sky material and the `sky` member of the compute
// shaders' `_Params`: twenty 16-byte members.
struct StylizedSky {
    f32 sun_dir[4];
    f32 sun_color[4];
    f32 zenith[4];
    f32 mid[4];
    f32 horizon[4];
    f32 ground[4];
    f32 glow[4];
    f32 glow_lobes[4];
    f32 cloud_lit[4];
    f32 cloud_shade[4];
    f32 cumulus[4];
    f32 cirrus[4];
    f32 scroll[4];  // scroll x, z (metres), detail level, time in seconds
    f32 wind[4];    // wind direction x, z, 0, 0
    f32 haze[4];
    f32 camera[4];  // camera position, radiance_scale
    f32 stars_rotation[4];
    f32 field_inner[4];  // window origin x, z, 1 / (256 ti), 1 / 512
    f32 field_outer[4];  // window origin x, z, 1 / (256 to), cirrus opacity once the field is drawn
    i32 field[4];        // descriptor index of the cloud field texture, 0, 0, 0
};
static_assert(sizeof(StylizedSky) == 320 && offsetof(StylizedSky, cumulus) == 160 &&
                  offsetof(StylizedSky, scroll) == 192 && offsetof(StylizedSky, camera) == 240 &&
                  offsetof(StylizedSky, field_inner) == 272 && offsetof(StylizedSky, field) == 304,
              "StylizedSky layout");

// `_Params` of stylized_sky_bake (324 bytes) and stylized_sky_cloud_field (340 bytes).
struct StylizedSkyBakeParams {
    StylizedSky sky;
    i32 face_size;
};
struct StylizedSkyFieldParams {
    StylizedSky sky;
    f32 texels[4];  // ti, to, 0, 0: metres per texel of the inner and outer windows
    i32 size;       // 256
};
static_assert(offsetof(StylizedSkyBakeParams, face_size) == 320 && offsetof(StylizedSkyFieldParams, size) == 336,
              "stylized sky _Params layout");
#define STYLIZED_SKY_BAKE_PARAMS_BYTES 324u
#define STYLIZED_SKY_FIELD_PARAMS_BYTES 340u

// The compared part of the block: everything but scroll, camera, stars and the field's placement.
#define STYLIZED_SKY_COMPARED_FLOATS 80u

struct StylizedSkyState {
    StylizedSkyParams params;
    i32 detail;         // octaves of the cloud noise
    i32 env_cube_size;  // face size of the baked cubes
    f32 scroll[2];
    f32 last_time;
    StylizedSky sky;
    GpuComputePipeline bake_pipeline;
    GpuTexture env_cubes[2];
    u32 write_index;  // the cube the next bake writes
    u32 bake_forced;
    u32 new_bake;  // a bake not yet handed to the sky feature
    GpuTexture last_baked;
    GpuTexture old_cubes[2];  // a pair of an older size, destroyed once the countdown ends
    u32 old_countdown;
    f32 snapshot[STYLIZED_SKY_COMPARED_FLOATS];  // the compared block at the last bake
    u32 has_snapshot;
    f32 previous[STYLIZED_SKY_COMPARED_FLOATS];  // the compared block of the previous frame
    GpuComputePipeline field_pipeline;
    GpuTexture field_texture;
    i32 field_index;
    f32 field_ti, field_to;  // metres per texel of the two windows
    u32 feature;
    u64 sky_material;
    u64 cached_materials[2];  // [0] depth tested (the far plane), [1] no depth test
    u64 pending_material;     // made for a sample-count switch, adopted at its commit
    GpuTexture handed_cube;   // the cube last handed to the sky feature, 0 none
    f32 handed_intensity;
    u32 bake_count;  // bakes recorded since the feature was added
    Allocator* allocator;
};

void stylized_sky_params_default(StylizedSkyParams* out);

// Adds the feature with `params` (null: the defaults). The handle, 0 on failure (nothing kept).
u32 renderer_stylized_sky_add(RendererState* renderer, Allocator* allocator, const StylizedSkyParams* params);
// The live feature's params, or the defaults without it.
StylizedSkyParams renderer_stylized_sky_params(RendererState* renderer);
// Copies the params; the next prepare's change test decides whether they need a bake.
void renderer_stylized_sky_set_params(RendererState* renderer, const StylizedSkyParams* params);
u64 renderer_stylized_sky_material(RendererState* renderer);
// The live feature's state, or null.
StylizedSkyState* renderer_stylized_sky_state(RendererState* renderer);

// The block of a frame from the state's params, scroll, detail and field placement, the camera
// position and the time. Advances the scroll by the time since the last call.
void stylized_sky_update_block(StylizedSkyState* state, const f32 camera[3], f32 time);
// The change test of one frame: 1 when the state's current block asks for a bake. Replaces the
// previous frame's copy of the compared block.
u32 stylized_sky_change_test(StylizedSkyState* state);
// The compared form of a block (80 floats).
void stylized_sky_compared(const StylizedSky* sky, f32 out[STYLIZED_SKY_COMPARED_FLOATS]);
