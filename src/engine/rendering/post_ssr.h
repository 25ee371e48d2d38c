// post_ssr.h: the screen-space reflection passes: half-size depth and normals, the Hi-Z pyramid,
// the ray march against it with the colour from the previous frame's HDR image, the resolve to
// full size and (mode 1 with a smoothness texture) the rough-reflection chain and composite;
// without one every surface is a mirror and the resolve writes the output; the state's targets,
// level counts and pipelines, and the blocks the passes and the lighting shaders read.
// Callers: the "qv_ssr" front end (features/ssr.cpp) and tests.
// Threads: the renderer's main thread; the passes record inside a GPU frame.
// Errors: a state without a size has no targets and records nothing; the passes wait (record
// nothing) until every pipeline of the mode has compiled.
// Never: destroys pipelines on a resize or mode change (only targets follow them).
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer.h"

struct RendererViewParams;

// Trace steps at most: each is a depth fetch per half-resolution pixel, and a loop of millions
// would stall the GPU past its watchdog; 8 times the default of 64.
#define SSR_MAX_STEPS 512u

struct SsrParams {
    u32 max_steps;         // 64, at most SSR_MAX_STEPS (more is taken as that)
    f32 fade_in;           // 0.15: the outer fraction of the image over which hits fade
    f32 fade_out;          // 2.0: the distance before max_distance over which hits fade
    f32 depth_tolerance;   // 0.5: how far behind a surface a ray may pass and still hit it
    f32 roughness_cutoff;  // 0.7: rougher surfaces trace nothing
    f32 max_distance;      // 100.0
};
static_assert(sizeof(SsrParams) == 24, "SsrParams layout");

enum SsrPipeline {
    SSR_PIPE_DOWNSAMPLE = 0,
    SSR_PIPE_HIZ,
    SSR_PIPE_TRACE,
    SSR_PIPE_RESOLVE,
    SSR_PIPE_FILTER,
    SSR_PIPE_COMPOSITE,
    SSR_PIPELINE_COUNT,
};

struct SsrState {
    u32 width, height;            // the render size
    u32 half_width, half_height;  // 1 below 4, else size / 2
    u32 hiz_levels, chain_levels;
    u32 mode;  // 0: single-level depth, half the steps, straight to the output; 1: Hi-Z, chain, composite
    GpuTexture hiz, normal_half, ssr_half, trace_length, chain, output;
    GpuRenderTarget last_frame;  // "ssr last frame", R11G11B10F
    f32 last_view_proj[16];
    i32 last_origin[3];
    f32 last_exposure;
    u32 history_valid;
    u32 debug_hits;
    GpuComputePipeline pipelines[SSR_PIPELINE_COUNT];
};

struct SsrDownsampleParams {
    u32 size[2], full_size[2];
    u32 normals_signed, has_smoothness;
    f32 band_min;
    u32 pad;
};
static_assert(sizeof(SsrDownsampleParams) == 32, "_SsrDownsampleParams layout");

struct SsrTraceParams {
    f32 proj[16], inv_proj[16], view[16], reprojection[16];
    u32 size[2];
    u32 mips, mode, num_steps;
    f32 depth_tolerance, fade_in, fade_out, exposure_ratio, max_distance;
    u32 history_valid, bisection_steps, debug_hits;
    f32 roughness_cutoff;
    u32 pad[2];
};
static_assert(sizeof(SsrTraceParams) == 320 && offsetof(SsrTraceParams, size) == 256 &&
                  offsetof(SsrTraceParams, depth_tolerance) == 276 && offsetof(SsrTraceParams, history_valid) == 296 &&
                  offsetof(SsrTraceParams, roughness_cutoff) == 308,
              "_SsrTraceParams layout");

struct SsrResolveParams {
    u32 full_size[2], half_size[2];
    f32 band_min;
    u32 pad[3];
};
static_assert(sizeof(SsrResolveParams) == 32, "_SsrResolveParams layout");

struct SsrCompositeParams {
    u32 size[2];
    u32 has_smoothness;
    f32 max_mip, roughness_cutoff, band_min;
    u32 pad[2];
};
static_assert(sizeof(SsrCompositeParams) == 32, "_SsrCompositeParams layout");

// _QvReflectionInput.
struct SsrReflectionInput {
    u32 valid;  // history_valid
    u32 texture_index;
    u32 zero[2];
    f32 inv_width, inv_height;
    f32 roughness_cutoff;
    u32 zero2;
};
static_assert(sizeof(SsrReflectionInput) == 32, "_QvReflectionInput layout");

// What one traced frame reads.
struct SsrFrameInputs {
    const RendererViewParams* view;        // the frame view block
    GpuTexture depth, normal, smoothness;  // smoothness may be 0
    f32 exposure;
    f32 band_min;  // projection factor 0, or 0 without it
};

SsrParams* ssr_params_default(SsrParams* out);
// Half size and level counts of a width x height render in `mode`.
void ssr_set_sizes(SsrState* state, u32 width, u32 height, u32 mode);
// Makes the pipelines the mode needs that do not exist yet (asynchronous compilation).
void ssr_create_pipelines(SsrState* state);
void ssr_create_targets(SsrState* state);
void ssr_destroy_targets(SsrState* state);
void ssr_destroy_pipelines(SsrState* state);
// 1 when every pipeline of the mode reports ready.
u32 ssr_pipelines_ready(const SsrState* state);
// The trace's matrices: proj, its inverse (zeros when singular), view and the reprojection.
void ssr_fill_trace_params(const SsrState* state, const SsrParams* params, const RendererViewParams* view, f32 exposure,
                           SsrTraceParams* out);
// Records the passes of one frame; the output, or 0 when nothing was recorded.
GpuTexture ssr_trace(SsrState* state, const SsrParams* params, const SsrFrameInputs* in);
// Copies the frame's HDR colour for the next frame and saves its view-projection, origin and
// exposure; sets history_valid.
void ssr_copy_frame(SsrState* state, GpuTexture hdr_color, const RendererViewParams* view, f32 exposure);
void ssr_reflection_input(const SsrState* state, const SsrParams* params, SsrReflectionInput* out);
