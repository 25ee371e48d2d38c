// water.h: the "qv_water" feature: large water surfaces drawn as ordinary meshes with the water
// material, a transparent surface driven by up to eight directional waves, a scrolling detail
// texture, the scene colour copy (refraction) and reflection and foam settings. Per frame the
// feature only uploads its block `_QvWaterInput`; once, when its pipeline has compiled, it makes
// the 256 x 256 detail texture on the GPU, published as "qv_water_detail". water_probe_dispatch
// evaluates the same wave field at points of a buffer (nothing in the renderer calls it);
// water_wave_eval is its CPU twin (the sum is written out in shaders/include/qv_water.glsl).
// Callers: renderer_init (water_enabled with RendererInitDesc::water), the application (setters,
// materials, probes); the renderer calls the record, quality, enabled and destroy callbacks.
// Threads: main thread; the record and callbacks inside the renderer's frame.
// Errors: a refused attach frees the texture, the pipelines and the state (result 0); setters on a
// renderer without the feature do nothing and getters give the defaults or zeros; a water
// material on a renderer drawing neither the gbuffer nor the upscaling form is refused (ERROR,
// handle 0), as the material has no other form.
// Never: generates the detail texture twice, or dispatches a probe before its pipeline compiled.
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/front_end.h"
#include "lib/memory.h"

#define WATER_FEATURE_NAME "qv_water"
#define WATER_MAX_WAVES 8u
#define WATER_DETAIL_SIZE 256u

// One directional wave: heading across world (x, z) in degrees (0 runs along +z, 90 along +x),
// wavelength and amplitude in metres.
struct WaterWave {
    f32 direction_deg;
    f32 wavelength;
    f32 amplitude;
};
static_assert(sizeof(WaterWave) == 12, "WaterWave layout");

struct WaterParams {
    WaterWave waves[WATER_MAX_WAVES];
    u32 wave_count;        // the first min(wave_count, 8) waves are used
    f32 steepness;         // crest sharpness: 0 plain sines
    f32 detail_scroll[2];  // detail texture tiles per second in x, z
    f32 detail_tile;       // metres one detail tile covers
    f32 detail_strength;
    f32 foam_threshold;  // crest height (0 trough, 1 the highest crest) where foam starts
    f32 foam_softness;
    f32 reflection_distance;  // metres the reflected ray is followed across the scene
};
static_assert(sizeof(WaterParams) == 132 && offsetof(WaterParams, wave_count) == 96 &&
                  offsetof(WaterParams, detail_scroll) == 104 && offsetof(WaterParams, reflection_distance) == 128,
              "WaterParams layout");

struct WaterMaterialParams {
    f32 extinction[3];  // per metre
    f32 scattering[3];
    f32 ambient_scattering;
    f32 smoothness;
    f32 max_refraction_distance;  // metres
    f32 foam_strength;
};
static_assert(sizeof(WaterMaterialParams) == 40, "WaterMaterialParams layout");

// `_QvWaterInput`: 48 words, little-endian (qv_water.glsl's QvWaterInput).
struct WaterInput {
    f32 waves[WATER_MAX_WAVES][4];  // sin(direction), cos(direction), max(wavelength, 0.001), max(amplitude, 0)
    u32 wave_count;
    f32 time;
    f32 steepness;
    u32 high_quality;
    f32 detail_scroll[2];
    f32 detail_tile;
    f32 detail_strength;
    f32 foam_threshold;
    f32 foam_softness;
    u32 detail_index;  // the detail texture's shader-visible index
    u32 sample_count;
    f32 amplitude_sum;
    u32 jittered;
    f32 reflection_distance;
    u32 pad;
};
static_assert(sizeof(WaterInput) == 192 && offsetof(WaterInput, wave_count) == 128 &&
                  offsetof(WaterInput, detail_scroll) == 144 && offsetof(WaterInput, detail_index) == 168 &&
                  offsetof(WaterInput, jittered) == 180 && offsetof(WaterInput, pad) == 188,
              "_QvWaterInput layout");

// The detail resources; the texture is the first field.
struct WaterDetail {
    GpuTexture texture;  // RGBA8 256 x 256 (water_detail.glsl says what it holds)
    u32 built;
    GpuComputePipeline detail_pipeline;  // "water_detail"
    GpuComputePipeline probe_pipeline;   // "water_probe", made on first use
    u32 probe_made;
    u32 generations;  // times the texture was generated (1 once built)
};

struct WaterState {
    WaterParams params;
    WaterDetail detail;
    u32 feature;
    Allocator allocator;
    GpuComputePipeline required;  // the detail pipeline
    WaterInput input;
    u32 high_quality;
    u32 sample_count;
    u32 enabled;
};

// The probe's buffers: one float4 per point in (world x, y, z, unused; y is not read), one per
// point out (the field's height, then its unit normal).
struct WaterProbePoint {
    f32 position[3];
    f32 pad;
};
struct WaterProbeResult {
    f32 height;
    f32 normal[3];
};
static_assert(sizeof(WaterProbePoint) == 16 && sizeof(WaterProbeResult) == 16, "water probe element layout");

WaterParams water_params_default(void);
WaterMaterialParams water_material_params_default(void);
f32 water_wave_amplitude_sum(const WaterParams* params);
// The block of `params` (the defaults for null) at `time`; words 42 and 45 stay 0.
WaterInput water_input_build(const WaterParams* params, f32 time, u32 high_quality, u32 sample_count);
// The wave field of `input` at world (x, z): the height, and the unit normal when `normal` is not
// null. The CPU twin of the shaders' sum (qv_water.glsl).
f32 water_wave_eval(const WaterInput* input, f32 x, f32 z, f32 normal[3]);

u32 renderer_water_add(RendererState* renderer, Allocator* allocator, const WaterParams* params);
WaterParams renderer_water_params(RendererState* renderer);
void renderer_water_set_params(RendererState* renderer, const WaterParams* params);
WaterState* renderer_water_set_enabled(RendererState* renderer, u32 enabled);
WaterInput renderer_water_input(RendererState* renderer);
WaterDetail* renderer_water_detail(RendererState* renderer);
WaterState* renderer_water_state(RendererState* renderer);
// A water material (the defaults for null parameters); 0 when refused.
u64 renderer_water_material_create(RendererState* renderer, const WaterMaterialParams* params);
void renderer_water_material_set_params(RendererState* renderer, u64 material, const WaterMaterialParams* params);

// 1 when made: the detail pipeline (compiled in the background) and the texture.
u32 water_detail_create(WaterDetail* detail);
void water_detail_destroy(WaterDetail* detail);
// Inside a frame: generates the texture once, the first time the detail pipeline is ready.
void water_detail_update(WaterDetail* detail);
u32 water_detail_ready(const WaterDetail* detail);
// Makes "water_probe" on first call; 1 once it has compiled.
u32 water_probe_ready(WaterDetail* detail);
// Inside a frame: the field of `input` at `count` points of `points` (WaterProbePoint) into
// `results` (WaterProbeResult, a storage buffer). Nothing while the probe pipeline compiles.
void water_probe_dispatch(WaterDetail* detail, const WaterInput* input, GpuBuffer points, GpuBuffer results, u32 count);
