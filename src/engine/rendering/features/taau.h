// taau.h: temporal upscaling: renders the scene below the output size and rebuilds an output-size
// image from the jittered frames. Owns the sizing rules the renderer and the temporal feature
// share (the render-to-output scale of each upscale quality, the jitter period that gives every
// output pixel enough samples at a scale, the luminance pyramid's mip count) and the upscaler's
// state: the choice between the GPU's hardware upscaler and the two software variants (desktop:
// compute passes reading R32F filtered; mobile: raster depth clip and resolve, no filtered R32F),
// their render- and output-size targets, the history and the jitter. No hardware upscaler exists
// on this platform: gpu_supports_temporal_upscale answers no and the software variant runs.
// Callers: renderer sizing (renderer_update_render_size), the temporal feature, tests.
// Threads: the sizing helpers any thread; the state main thread, outside a GPU pass.
// Errors: a hardware upscaler that cannot be made falls back to software (logged); more than two
// views are fatal at init (the mobile depth clip holds two views' parameters). Two views upscale
// both layers (each with its own history) through the passes' layered and multiview twins, and
// never on the hardware upscaler, which takes one view.
// Never: pretends to run the hardware path; reads history not written since the last reset.
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_upscaler.h"
#include "lib/base.h"

#define TAAU_MIN_JITTER_PERIOD 8u

// The render scale of an upscale quality: 1 → 1/1.5, 2 → 1/1.7, 3 → 1/2, 4 → 1/3; any other
// value (0 included) → 1.
f32 taau_quality_scale(u32 quality);
// 8 when `scale` is not in (0, 1], else max(8, floor(8 / scale^2 + 0.5)): the Halton walk covers
// each output pixel with about eight samples whatever the scale (0.5 → 32, 0.25 → 128). NaN → 8.
u32 taau_jitter_period(f32 scale);
// 1 + floor(log2(max(width, height))); 1 for an empty size (1920 x 1080 → 11).
u32 taau_mip_count(u32 width, u32 height);

// ---- The upscaler's state: variants, targets, history ----

#define TAAU_MAX_VIEWS 2u

struct TaauDesc {
    u32 render_width, render_height;
    u32 output_width, output_height;
    f32 render_scale;  // render width / output width; 1 unless in (0, 1]
    f32 sharpness;     // <= 0 (or NaN): 0.5
    u32 no_hardware;
    u32 prefer_mobile;
    u32 prefer_desktop;
    u32 hw_depth_from_structure;
    u32 layer_count;  // views drawn into layers, else 0
};
static_assert(sizeof(TaauDesc) == 44 && offsetof(TaauDesc, no_hardware) == 24 && offsetof(TaauDesc, layer_count) == 40,
              "TaauDesc layout");

// The targets both software variants use.
struct TaauSharedTargets {
    GpuBuffer recon_prev_depth;  // "taau recon-prev-depth": a u32 per render pixel and view
    GpuTexture dilated[2];       // "taau: dilated[i]": RGBA16F, render size
    GpuTexture luma_mip;         // "taau: luma_mip": R32F with the full mip chain
    GpuBuffer exposure;          // "taau exposure": two floats per view
    GpuTexture new_locks;        // "taau: new_locks": R32F
};

struct TaauDesktopTargets {
    GpuTexture dilated_reactive, gen_reactive;                   // RGBA8
    GpuTexture prev_pre_alpha[2], prev_post_alpha[2], prepared;  // RGBA16F
    GpuTexture accumulation[2];                                  // R32F
    GpuRenderTarget resolve[2];  // "taau resolve mrt": R11G11B10F, RGBA16F, RGBA8 at the output size
};

struct TaauMobileTargets {
    GpuRenderTarget depthclip[2];  // "taau mobile depthclip": RGBA16F, RGBA8 at the render size
    GpuRenderTarget resolve[2];    // "taau mobile resolve mrt": R11G11B10F, RG16F, R8 at the output size
};

// One view's camera for the depth clip: planes and the larger absolute tangents of each axis.
struct TaauView {
    f32 near_plane, far_plane;
    f32 tan_x, tan_y;
};

struct TaauInput {
    GpuTexture colour;  // HDR colour at the render size
    GpuTexture motion_vectors;
    GpuTexture structure_depth;  // the structure pass's depth
    GpuTexture frame_texture;    // the renderer's second frame texture
    GpuTexture opaque_colour;    // the scene colour before translucent draws
    GpuTexture depth;            // scene depth
    f32 frame_ms;
    TaauView views[4];
    f32 exposure;
};

// The pipelines of the variant in use (0 where it does not use one).
struct TaauPipelines {
    GpuComputePipeline scatter, tcr_autogen, lumapyramid, lumadownsample, exposure, depthclip, lock;
    GpuPipeline resolve, depthclip_mobile, resolve_mobile;
};

struct TaauState {
    u32 render_width, render_height, output_width, output_height;
    u32 views;  // 0 when fewer than 2
    f32 render_scale;
    u32 jitter_period;
    f32 sharpness;
    GpuTemporalUpscaler hw_upscaler;
    u32 hardware;
    u32 range_valid;  // the hardware upscaler's accepted render sizes for this output size
    u32 min_render_width, min_render_height, max_render_width, max_render_height;
    u32 hw_depth_from_structure, no_hardware, prefer_mobile, prefer_desktop;
    u32 mobile;  // the software variant in use
    TaauMobileTargets mobile_targets;
    TaauSharedTargets shared;
    TaauDesktopTargets desktop;
    TaauPipelines pipelines;
    u32 dilated_index;
    u32 luma_mips;
    u32 history_index;
    u32 history_valid;
    u32 frame_count;
    f32 jitter_x, jitter_y;
    f32 previous_exposure;
    f32 exposure_ratio;
    f32 first_exposure;
};

void taau_init(TaauState* state, const TaauDesc* desc);
void taau_destroy(TaauState* state);
void taau_resize(TaauState* state, u32 render_width, u32 render_height, u32 output_width, u32 output_height);
// Records the frame's passes and returns the output-size colour: the hardware upscaler's output,
// or colour 0 of this frame's resolve target (desktop or mobile).
GpuTexture taau_run(TaauState* state, const TaauInput* input);
// This frame's jitter as taa_jitter gives it, with the upscaler's period, frame count and render
// size: the pixel pair returned in `out_pixels`, `projection_offsets` (may be null) moved by it.
void taau_jitter(TaauState* state, f32 projection_offsets[2], f32 out_pixels[2]);
// 1 when the hardware upscaler now runs (the software resources are gone), 0 when the device has
// none or it could not be made (the software variant keeps running).
u32 taau_promote_to_hardware(TaauState* state);
// Stores render width / output width (1 for an empty output) and the period of that scale.
void taau_set_scale(TaauState* state, u32 render_width, u32 output_width);
// The Halton sequence's terms (the same as TAA's).
f32 taau_radical_inverse(u32 index, u32 base);
