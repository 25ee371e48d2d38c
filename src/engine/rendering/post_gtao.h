// post_gtao.h: the GTAO (ground-truth ambient occlusion) passes: the 272-byte block every GTAO
// dispatch but the denoise reads at uniform slot 0, the half sizes of the deinterleaved layout,
// the state of the "qv_gtao" feature with its targets and eight compute pipelines, the rate rule,
// and the pass chain of one view (full rate: depth mips, horizon search, edge-aware denoise;
// reduced rate: 2 x 2 deinterleaved depth, search per quarter, blur, then interleave or upscale).
// Callers: the "qv_gtao" front end (features/gtao.cpp) and tests.
// Threads: the renderer's main thread; the pass chain records inside a GPU frame.
// Errors: a pass chain without its targets or with a pipeline still compiling records nothing and
// gives 0. The rate falls back from full to half (INFO) on devices with 4 or fewer storage
// textures per stage.
// Never: divides by a zero size (those reciprocals are 0); creates targets of a path the current
// rate does not run.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer.h"

// The pass's own record; the fields the constants read.
struct GtaoPassState {
    u32 ao_width, ao_height;                      // full size / divisor, rounded up
    u32 full_width, full_height;                  //
    u32 divisor;                                  // resolution divisor, 1 = full resolution
    u32 half_width, half_height;                  // 0 at full resolution
    u32 half_width_aligned, half_height_aligned;  // multiples of 8
    f32 radius;                                   // default 0.5
    f32 tuning[2];                                // defaults 0.25 and 1
    u32 zero;
    u32 slice_count, steps_per_slice;
};

// Uniform slot 0 of every GTAO dispatch (272 bytes, std140-compatible).
struct GtaoConstants {
    f32 view[16];
    f32 ao_size[2], ao_texel[2];
    u32 full_size[2], divisor;
    f32 four;
    f32 proj_14, proj_10;
    f32 inv_proj_0, inv_proj_5;
    f32 ndc_to_view_mul[2], ndc_to_view_add[2];
    f32 ndc_to_view_mul_x_texel[2];
    f32 effect_radius, radius_multiplier;
    f32 falloff_param, falloff_range;
    f32 sample_distribution_power, thin_occluder;
    f32 depth_mip_offset;
    u32 noise_index, slice_count, steps_per_slice, zero, zero2;
    u32 half_size[2];
    f32 half_texel[2];
    u32 half_size_aligned[2];
    f32 half_aligned_texel[2];
    f32 ao_size2[2], ao_texel2[2];
    f32 denoise_beta, edge_power, edge_min, edge_max;
    f32 extra[3];
    i32 word;
    u32 pad[2];
};
static_assert(sizeof(GtaoConstants) == 272 && offsetof(GtaoConstants, ao_size) == 64 &&
                  offsetof(GtaoConstants, four) == 92 && offsetof(GtaoConstants, ndc_to_view_mul_x_texel) == 128 &&
                  offsetof(GtaoConstants, effect_radius) == 136 && offsetof(GtaoConstants, depth_mip_offset) == 160 &&
                  offsetof(GtaoConstants, noise_index) == 164 && offsetof(GtaoConstants, half_size) == 184 &&
                  offsetof(GtaoConstants, half_aligned_texel) == 208 && offsetof(GtaoConstants, ao_size2) == 216 &&
                  offsetof(GtaoConstants, denoise_beta) == 232 && offsetof(GtaoConstants, extra) == 248 &&
                  offsetof(GtaoConstants, word) == 260 && offsetof(GtaoConstants, pad) == 264,
              "GtaoConstants layout");

// Fills `out` for one frame; `extra` null gives (2, 1, 1). `word` is passed through. Returns out.
GtaoConstants* post_gtao_fill_constants(GtaoConstants* out, const GtaoPassState* state, const Camera* camera,
                                        u32 frame_index, const f32* extra, i32 word);
// Half sizes ((ao + 1) / 2 when the divisor is above 1, else 0) and their multiples of 8, stored
// in the state; returns the aligned half width.
u32 post_gtao_half_size(GtaoPassState* state);

// ---- The feature's state and passes ----

enum GtaoResolution {
    GTAO_RESOLUTION_DEFAULT = 0,
    GTAO_RESOLUTION_FULL = 1,
    GTAO_RESOLUTION_HALF = 2,
    GTAO_RESOLUTION_QUARTER = 4,
};

enum GtaoQuality {
    GTAO_QUALITY_DEFAULT = 0,
    GTAO_QUALITY_LOW = 1,
    GTAO_QUALITY_MEDIUM = 2,
    GTAO_QUALITY_HIGH = 3,
    GTAO_QUALITY_ULTRA = 4,
};

enum GtaoUpsample {
    GTAO_UPSAMPLE_DEFAULT = 0,
    GTAO_UPSAMPLE_PASS = 1,
    GTAO_UPSAMPLE_INLINE = 2,
    GTAO_UPSAMPLE_BILINEAR = 3,
};

// The run-time settings (getter and setter).
struct RendererGtaoParams {
    u32 enabled;
    u32 resolution;  // GtaoResolution
    u32 quality;     // GtaoQuality
    u32 upsample;    // GtaoUpsample
    f32 intensity;
    f32 radius;
    f32 thickness;
    f32 final_power;
    f32 direct_strength;
    u32 debug_view;
};
static_assert(sizeof(RendererGtaoParams) == 40, "RendererGtaoParams layout");

// Creation settings; 0 in a field selects its default.
struct RendererGtaoDesc {
    f32 radius;           // 0.5
    f32 thickness;        // 0.25
    f32 final_power;      // 1.0
    u32 slice_count;      // by quality
    u32 steps_per_slice;  // by quality
    u32 denoise_passes;   // 1, at most 3 (full rate)
    u32 blur_passes;      // 2, at most 8 (reduced rate)
    u32 resolution;       // GtaoResolution, HALF
    u32 quality;          // GtaoQuality, MEDIUM
    u32 upsample;         // GtaoUpsample, PASS (anything but INLINE or BILINEAR)
    u32 view_count;       // set by the front end
};
static_assert(sizeof(RendererGtaoDesc) == 44, "RendererGtaoDesc layout");

enum GtaoPipeline {
    GTAO_PIPE_PREFILTER_DEPTH = 0,
    GTAO_PIPE_MAIN,
    GTAO_PIPE_DENOISE,
    GTAO_PIPE_PREPARE_DEINT,
    GTAO_PIPE_MAIN_DEINT,
    GTAO_PIPE_BLUR_DEINT,
    GTAO_PIPE_INTERLEAVE,
    GTAO_PIPE_UPSCALE5,
    GTAO_PIPELINE_COUNT,
};

struct GtaoState {
    u32 ao_width, ao_height;                // ceil(full size / rate)
    u32 full_width, full_height;            // the render size, 0 -> 1
    u32 rate;                               // 1, 2 or 4
    u32 layers;                             // views when 2 or more, else 0
    u32 slice_width, slice_height;          // (AO size + 1) / 2 at reduced rate, else 0
    u32 slice_width_pad, slice_height_pad;  // multiples of 8
    // As created.
    f32 desc_radius, desc_thickness, desc_final_power;
    u32 desc_slice_count, desc_steps_per_slice, denoise_passes, blur_passes;
    u32 desc_resolution, desc_quality, desc_upsample, view_count;
    // Live settings.
    u32 enabled;
    f32 intensity, direct_strength;
    f32 radius, thickness, final_power;
    u32 debug_view;
    u32 slice_count, steps_per_slice, quality;
    // Full-rate targets, then the reduced-rate ones (each 0 when absent).
    GpuTexture depth_mip, edges, ao_ping, ao_pong;
    GpuTexture depth_deint, ao_deint_ping, ao_deint_pong, edges_deint, ao_full, ao_half;
    u32 upsample;  // 1 PASS, 2 INLINE, 3 BILINEAR
    u8 ping_pong;  // set: the last denoise or blur wrote the second target of its pair
    GpuComputePipeline pipelines[GTAO_PIPELINE_COUNT];
    u32 feature;
    Allocator allocator;
};

// _GtaoDenoiseParams.
struct GtaoDenoiseParams {
    f32 viewport_size[2];
    f32 blur_amount;  // 1.2 on the last pass, 0.24 before
    u32 final_apply;  // 1 on the last pass
    u32 view_layer;
    u32 zero[3];
};
static_assert(sizeof(GtaoDenoiseParams) == 32, "_GtaoDenoiseParams layout");

// _QvAoInput (the lighting shaders' part).
struct GtaoAoInput {
    u32 texture_index;  // all bits set while disabled
    f32 intensity;
    f32 direct_strength;
    u32 upsample_mode;  // 0 none, 1 inline, 2 bilinear; the fields below only when not 0
    f32 proj_32, proj_22;
    f32 band_min, band_inv_range;
    f32 ao_width, ao_height;
    f32 rate;
    u32 zero;
};
static_assert(sizeof(GtaoAoInput) == 48 && offsetof(GtaoAoInput, proj_32) == 16 &&
                  offsetof(GtaoAoInput, ao_width) == 32,
              "_QvAoInput layout");

// Quality -> slices and steps: LOW 1 x 2, MEDIUM 2 x 2, HIGH 3 x 3, ULTRA 9 x 3, others 2 x 2.
void gtao_quality_slices(u32 quality, u32* slice_count, u32* steps_per_slice);
// The rate of a resolution: FULL 1 (2 with an INFO line on devices with 4 or fewer storage
// textures per stage), HALF 2, QUARTER 4, other values as they are.
u32 gtao_rate_for(u32 resolution);
// Defaults, rate, sizes, targets and pipelines for a w0 x h0 render.
void gtao_state_init(GtaoState* state, const RendererGtaoDesc* desc, u32 w0, u32 h0);
// AO and slice sizes from the full size and rate.
void gtao_set_sizes(GtaoState* state);
void gtao_create_targets(GtaoState* state);
void gtao_destroy_targets(GtaoState* state);
void gtao_destroy_pipelines(GtaoState* state);
// 1 when every pipeline of the current rate's path has compiled.
u32 gtao_pipelines_ready(const GtaoState* state);
// The output: ao_pong/ao_ping at full rate, ao_half (INLINE, BILINEAR) or ao_full (PASS) below.
GpuTexture gtao_output(const GtaoState* state);
// The pass chain of one view; returns the output, 0 when nothing was recorded. `factors` are the
// renderer's projection factors (null: none).
GpuTexture gtao_run_view(GtaoState* state, const Camera* camera, GpuTexture depth, GpuTexture normal, u32 frame_index,
                         const f32* factors, u32 view_index);
