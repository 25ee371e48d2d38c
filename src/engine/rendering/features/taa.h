// taa.h: temporal anti-aliasing at the render size: the Halton sub-pixel jitter, two ping-pong
// R11G11B10F history targets the `taa` pass blends each jittered frame into (reprojected by the
// motion vectors, clamped to the frame's neighbourhood, rescaled by the exposure ratio), and an
// optional contrast-adaptive sharpening pass (`cas`, mono only). A device with a hardware temporal
// upscaler would run TAA on it at 1:1; none exists on this platform, so the hardware path is only
// taken where gpu_supports_temporal_upscale says yes.
// Callers: the temporal feature (temporal.h), tests.
// Threads: main thread; taa_run inside a frame, the rest outside a GPU pass.
// Errors: a failed hardware upscaler at creation falls back to the software path; at resize it is
// fatal (an assertion). Sharpening a multi-view TAA logs one ERROR and stays off.
// Never: reads a history that was not written since the last reset (the first run clears it).
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_upscaler.h"

#define TAA_MAX_JITTER_PERIOD 256u

struct TaaDesc {
    u32 width, height;  // the render size
    u32 jitter_period;  // 0 = 16, at most 256
    f32 sharpness;      // <= 0 (or NaN): 0.4
    u32 no_sharpen;
    u32 no_hardware;
    u32 view_count;
};
static_assert(sizeof(TaaDesc) == 28, "TaaDesc layout");

struct TaaState {
    u32 width, height;
    u32 views;  // at least 1
    u32 jitter_period;
    GpuTemporalUpscaler hw_upscaler;
    u32 hardware;
    GpuRenderTarget history[2];
    u32 history_index;  // the target this frame writes
    u32 history_valid;
    GpuTexture cas_out;
    GpuPipeline taa_pipeline;
    GpuComputePipeline cas_pipeline;
    u32 frame_count;
    f32 jitter_x, jitter_y;  // this frame's pixel jitter, each in -0.5 .. 0.5
    f32 previous_exposure;
    f32 first_exposure;
    f32 sharpness;
    u32 sharpen_enabled;
    f32 constants[6];  // 1.5, 1.0, 64.0, 0.005, 0.03125, 0.125
};

struct TaaInput {
    GpuTexture colour;
    GpuTexture motion_vectors;
    GpuTexture frame_texture;  // a second frame texture of the renderer
    GpuTexture depth;
    f32 exposure;
};

// The 48-byte block of the `taa` pass.
struct TaaBlock {
    f32 reset;
    f32 blend_min, blend_max;  // 0.03125, 0.125
    f32 clip_gamma;            // 1.5
    f32 luma_weight;           // 1.0
    f32 motion_scale;          // 64.0
    f32 motion_floor;          // 0.005
    f32 exposure_ratio;
    u32 jitter_index;
    u32 zero[3];
};
static_assert(sizeof(TaaBlock) == 48 && offsetof(TaaBlock, exposure_ratio) == 28 &&
                  offsetof(TaaBlock, jitter_index) == 32,
              "taa block layout");

// The radical inverse of `index` in `base` (the Halton sequence's terms), in unsigned arithmetic.
f32 taa_radical_inverse(u32 index, u32 base);
// 16 for 0, at most 256.
u32 taa_jitter_period(u32 requested);
// One Halton jitter step, shared with the upscaler: term n = (frame_count mod period) + 1 in bases
// 2 and 3; the pixel pair (term - 0.5) stored in the state's jitter and returned in `out_pixels`
// (may be null), the history index set to frame_count & 1, `projection_offsets` (may be null)
// moved by (2 term - 1) / size.
struct TaaJitterStep {
    u32 frame_count, period, width, height;
    f32* jitter_x;
    f32* jitter_y;
    u32* history_index;
};
void taa_jitter_step(const TaaJitterStep* step, f32 projection_offsets[2], f32 out_pixels[2]);

void taa_init(TaaState* state, const TaaDesc* desc);
void taa_destroy(TaaState* state);
void taa_resize(TaaState* state, u32 width, u32 height);
// This frame's jitter: the pixel pair (-0.5 .. 0.5) returned in `out_pixels`, `projection_offsets`
// (x right and y down the image in normalised device units, may be null) moved against it.
void taa_jitter(TaaState* state, f32 projection_offsets[2], f32 out_pixels[2]);
// Records the blend (and the sharpening); returns the texture holding the anti-aliased colour.
GpuTexture taa_run(TaaState* state, const TaaInput* input);
void taa_set_sharpen_enabled(TaaState* state, u32 enabled);
void taa_set_sharpness(TaaState* state, f32 amount);
GpuPipeline taa_make_pipeline(u32 view_count);
// Targets shared with the upscaler: a render target of `count` colours, 1 sample, a D32F depth
// attachment (neither tested nor written), one layer per view when views > 1; a storage texture,
// a 2D array of `views` layers when views > 1. An empty size makes 1 x 1.
GpuRenderTarget taa_make_target(const char* label, const u32* formats, u32 count, u32 width, u32 height, u32 views);
GpuTexture taa_make_storage(u32 format, u32 width, u32 height, u32 mips, u32 views);
// The block of the next run (the exposure ratio and reset as taa_run computes them).
void taa_fill_block(const TaaState* state, f32 exposure_ratio, TaaBlock* out);
