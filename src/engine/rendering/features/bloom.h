// bloom.h: the "qv_bloom" feature: extracts the part of the resolved HDR colour above a soft-knee
// threshold, blurs it down a chain of halved R11G11B10F levels (two targets per level) and
// recombines the chain upwards into one glow texture, published as "qv_bloom"; the final pass
// adds it with the tint and intensity of "_QvBloomInput".
// Callers: renderer_init (bloom_enabled, with RendererBloomDesc), the "rperf" command and the
// application (renderer_bloom_set_enabled); the renderer calls the feature callbacks.
// Threads: main thread; setters outside draw_frame, record/resize/quality inside the frame.
// Errors: a refused attach frees targets, pipelines and the state and returns 0; setters on a
// renderer without the feature do nothing and return null.
// Never: runs a pass while disabled or with a zero intensity (the output keeps its last content);
// keeps more than two targets per level.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_feature.h"

#define BLOOM_FEATURE_NAME "qv_bloom"
#define BLOOM_MAX_MIPS 8u

// Creation parameters (part of the renderer's init description).
struct RendererBloomDesc {
    u32 width, height;  // overwritten with the renderer's size after the temporal upscale
    u32 mip_count;      // 0 = 6, at most 8
    u32 quarter_res;    // nonzero: the chain starts at a quarter of the input size, not a half
    u32 view_count;     // overwritten with the renderer's view count
};
static_assert(sizeof(RendererBloomDesc) == 20, "RendererBloomDesc layout");

struct BloomState {
    u32 input_width, input_height;
    u32 base_width, base_height;  // size of level 0
    u32 max_mips;                 // 1 .. 8
    u32 mip_count;
    u32 views;    // 0 when fewer than 2
    u32 quarter;  // the chain starts at a quarter of the input size (kept across resizes)
    GpuRenderTarget down[BLOOM_MAX_MIPS];
    GpuRenderTarget up[BLOOM_MAX_MIPS];
    GpuPipeline prefilter, blur_h, blur_v, upsample;
    u32 feature;
    Allocator allocator;
    u32 enabled;
};

// The blocks of the four passes and "_QvBloomInput".
struct BloomPrefilterBlock {
    f32 inv_input_width, inv_input_height;
    f32 clamp;
    f32 threshold;  // linear
    f32 knee;       // threshold / 2
    f32 zero[3];
};
static_assert(sizeof(BloomPrefilterBlock) == 32, "bloom_prefilter block is 32 bytes");
struct BloomBlurBlock {
    f32 inv_width, inv_height;  // of the source level
    f32 zero[2];
};
static_assert(sizeof(BloomBlurBlock) == 16, "bloom blur block is 16 bytes");
struct BloomUpsampleBlock {
    f32 scatter;
    f32 zero[3];
};
static_assert(sizeof(BloomUpsampleBlock) == 16, "bloom_upsample block is 16 bytes");
struct BloomInput {
    f32 tint[3];
    f32 intensity;
    u32 texture_index;  // 0xFFFFFFFF while bloom does not run
    u32 zero[3];
};
static_assert(sizeof(BloomInput) == 32 && offsetof(BloomInput, texture_index) == 16, "_QvBloomInput layout");

// What bloom_run reads of the post-processing settings.
struct BloomRunParams {
    f32 threshold;  // gamma space
    f32 scatter;
    f32 clamp;
};

// ---- Front end, setters and getters ----

// The feature (null: an all-zero description); 0 when the registry refuses it.
u32 renderer_bloom_add(RendererState* renderer, Allocator* allocator, const RendererBloomDesc* desc);
BloomState* renderer_bloom_set_enabled(RendererState* renderer, u32 on);
BloomState* renderer_bloom_state(RendererState* renderer);

// ---- The chain ----

// Maximum mips, input size, views, level sizes, targets and the four pipelines.
void bloom_init(BloomState* state, const RendererBloomDesc* desc);
// Level 0's size and the mip count from the input size and the maximum; `quarter` is remembered
// for later size and mip changes.
void bloom_resize(BloomState* state, u32 quarter);
void bloom_create_targets(BloomState* state);
void bloom_destroy(BloomState* state);
GpuTexture bloom_output(const BloomState* state);
void bloom_set_size(BloomState* state, u32 width, u32 height);
void bloom_set_max_mips(BloomState* state, u32 count);
// Records the chain on `hdr_colour`; returns the result texture.
GpuTexture bloom_run(BloomState* state, GpuTexture hdr_colour, const BloomRunParams* params);
u32 bloom_mips_for_quality(u32 quality);
GpuPipeline bloom_make_prefilter_pipeline(u32 view_count);
// The tint divided by its luminance; white for a tint without luminance.
void bloom_tint_normalise(f32 out[3], const f32 tint[3]);
// The gamma-space threshold as a linear one: the sRGB curve below 1, x^2.2 from 1 on.
f32 bloom_linear_threshold(f32 gamma_threshold);
// clamp(scatter, 0, 1) x 0.9 + 0.05.
f32 bloom_scatter(f32 scatter);
