// atmosphere.h: the "qv_atmosphere" feature, the physical sky. From the planet atmosphere model
// (sky_atmosphere.h) it computes four lookup textures on the GPU: transmittance (256 x 64) and
// multiple scattering (32 x 32) after a params change, the sky view around the camera (192 x 108,
// 96 x 50 at LOW) when the camera radius or the sun moves, and, at HIGH and ULTRA, the view's
// aerial perspective (1024 x 32) every frame. It projects the sky view into the sky SH buffer
// (`_QvSkySh`) for the lit shaders' diffuse ambient, captures the sky into a 256 cube that it hands
// to the "qv_sky" feature as its override (with the light's intensity) when the change since the
// last capture passes a threshold or settles, tints the main directional light by the
// transmittance toward the sun (the renderer's MAIN_LIGHT source) and draws the sky as a
// full-screen material behind the scene. Each frame it writes `_QvAtmosphere` and
// `_QvAerialPerspective`.
// Callers: renderer_init (atmosphere_enabled) or the application (renderer_atmosphere_add), the
// setters and getters; the renderer calls the record, quality, sample-count, enabled, main-light
// and destroy callbacks; the volumetric clouds read the LUTs and the sun transmittance.
// Threads: main thread for the front end, setters and getters; the callbacks in the renderer's frame.
// Errors: no messages of its own: pipelines still compiling or LUTs not yet ready skip that
// frame's work (the blocks are still written) and it is tried again the next frame. Every
// operation does nothing, or returns zero, without the feature.
// Never: re-renders the transmittance and multiple scattering without a params change, the sky
// view and SH without a camera-radius or sun change, or the capture for a still sun and light;
// destroys the capture cube while the sky feature holds it as its override.
#pragma once

#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/sky_atmosphere.h"

#define ATMOSPHERE_FEATURE_NAME "qv_atmosphere"
#define ATMOSPHERE_MULTI_SCATTERING_SIZE 32u
#define ATMOSPHERE_CAPTURE_SIZE 256u
#define ATMOSPHERE_AERIAL_SLICES 32u
#define ATMOSPHERE_AERIAL_KM_PER_SLICE 4.0f

// The six compute passes, in the order of AtmosphereState::pipelines.
enum AtmospherePass {
    ATMOSPHERE_PASS_TRANSMITTANCE = 0,
    ATMOSPHERE_PASS_MULTI_SCATTERING = 1,
    ATMOSPHERE_PASS_SKY_VIEW = 2,
    ATMOSPHERE_PASS_SH = 3,
    ATMOSPHERE_PASS_CUBE_CAPTURE = 4,
    ATMOSPHERE_PASS_AERIAL = 5,
    ATMOSPHERE_PASS_COUNT = 6,
};

// The uniform block of sky_aerial_lut (320 bytes).
struct SkyAerialParams {
    SkyAtmosphere qv_atmosphere;
    f32 inv_view_proj_rot[16];
    f32 camera_forward[3];
    f32 km_per_slice;
    f32 slice_count;
    f32 pad0, pad1, pad2;
};
static_assert(sizeof(SkyAerialParams) == 320 && offsetof(SkyAerialParams, inv_view_proj_rot) == 224 &&
                  offsetof(SkyAerialParams, km_per_slice) == 300,
              "SkyAerialParams layout");

// The `aerial` member of _QvLighting (32 bytes); all zero without an aerial LUT or a view.
struct AtmosphereAerialInput {
    f32 sun_illuminance[3];  // exposure x sun_illuminance
    i32 enabled;
    i32 lut_idx;
    f32 km_per_slice;
    f32 slice_count;
    f32 pad;
};
static_assert(sizeof(AtmosphereAerialInput) == 32 && offsetof(AtmosphereAerialInput, lut_idx) == 16,
              "AtmosphereAerialInput layout");

// The sky, camera and light a capture or the change test compares.
struct AtmosphereLook {
    f32 camera_radius;
    f32 sun_cosine;
    f32 sun_direction[3];
    f32 light_color[3];
};

// What a frame hands sky_atmosphere_update.
struct AtmosphereFrameInputs {
    f32 sun_direction[3];
    f32 sun_illuminance[3];
    f32 camera_height_m;
    const RendererViewParams* view;  // null: no aerial pass
    u32 sh_requested;
    f32 time;
};

struct AtmosphereState {
    SkyAtmosphereParams params;
    u32 sky_view_width, sky_view_height;
    f32 sky_view_min_spp, sky_view_max_spp;
    GpuTexture transmittance_lut;
    GpuTexture multi_scattering_lut;
    GpuTexture sky_view_lut;
    GpuComputePipeline pipelines[ATMOSPHERE_PASS_COUNT];
    GpuTexture aerial_lut;
    GpuBuffer sh_buffer;
    GpuTexture capture_cube;
    u32 params_dirty;
    u32 luts_valid;
    // The sky view LUT's camera radius and sun (the sun's whole direction: the LUT is in world axes).
    f32 last_camera_radius;
    f32 last_sun_cosine;
    f32 last_sun_direction[3];
    u32 capture_valid;
    AtmosphereLook capture;    // at the last capture
    AtmosphereLook last_seen;  // at the previous capture test
    f32 capture_angle_threshold;     // radians
    f32 capture_relative_tolerance;  // of the altitude and of each light channel
    f32 stars_intensity;
    f32 stars_rotation[4];
    SkyAtmosphere current;
    u32 feature;
    Allocator* allocator;
    u64 sky_material;
    u64 user_material;          // drawn instead of sky_material when set
    u64 cached_materials[2];    // [0] depth tested (the far plane), [1] no depth test
    u64 pending_material;       // made for a sample-count switch, adopted at its commit
    GpuComputePipeline required[ATMOSPHERE_PASS_COUNT];
    u32 enabled;
    u32 capture_requested;
    u32 pipelines_ready;  // all six have reported ready once
    // Counters of the passes recorded since the feature was added.
    u32 base_lut_renders, sky_view_renders, sh_projections, captures, aerial_renders;
};

// Adds the feature with `params` (null: the defaults). The handle, 0 on failure (nothing kept).
u32 renderer_atmosphere_add(RendererState* renderer, Allocator* allocator, const SkyAtmosphereParams* params);
SkyAtmosphereParams renderer_atmosphere_params(RendererState* renderer);
void renderer_atmosphere_set_params(RendererState* renderer, const SkyAtmosphereParams* params);
void renderer_atmosphere_set_enabled(RendererState* renderer, u32 enabled);
u32 renderer_atmosphere_enabled(RendererState* renderer);
void renderer_atmosphere_set_capture(RendererState* renderer, u32 requested);
void renderer_atmosphere_set_sky_material(RendererState* renderer, u64 material);
u64 renderer_atmosphere_sky_material(RendererState* renderer);
void renderer_atmosphere_set_stars(RendererState* renderer, f32 intensity, const f32 rotation[4]);
GpuTexture renderer_atmosphere_transmittance_lut(RendererState* renderer);
GpuTexture renderer_atmosphere_multi_scattering_lut(RendererState* renderer);
GpuTexture renderer_atmosphere_sky_view_lut(RendererState* renderer);
// Only while enabled.
GpuTexture renderer_atmosphere_aerial_lut(RendererState* renderer);
GpuBuffer renderer_atmosphere_sky_sh(RendererState* renderer);
// The CPU transmittance from `height_m` toward `direction` (its y taken as the zenith cosine),
// times the visible fraction of the sun disk; (1, 1, 1) when absent or disabled.
void renderer_atmosphere_sun_transmittance(RendererState* renderer, f32 height_m, const f32 direction[3], f32 out[3]);
// The live feature's state, or null.
AtmosphereState* renderer_atmosphere_state(RendererState* renderer);

// The feature's steps, for the renderer and tests. init makes the LUTs, pipelines and SH buffer
// (1 when all were made); update fills `current` and records the passes (0 until every pipeline
// is ready); render_luts records the base LUTs when dirty and the sky view when it moved (1 when
// the sky view was rendered); capture records the cube for light colour `color` when the change
// test asks (1 when captured).
u32 sky_atmosphere_init(AtmosphereState* state, const SkyAtmosphereParams* params);
u32 sky_atmosphere_update(AtmosphereState* state, const AtmosphereFrameInputs* inputs);
u32 sky_atmosphere_render_luts(AtmosphereState* state);
u32 sky_atmosphere_capture(AtmosphereState* state, const f32 color[3]);
// The MAIN_LIGHT source: light 0's colour factors, the transmittance from the camera's height
// toward the light times the visible fraction of the sun disk.
void atmosphere_main_light(RendererState* renderer, void* user, const RendererMainLight* light, const Camera* camera,
                           f32 factors[3]);
