// gpu_upscaler.h: the hardware temporal upscaler: NVIDIA's upscaling kit, present only where the
// adapter is NVIDIA's and the vendor's kit library is installed. Everywhere else it is
// unavailable: the preload finishes at once, queries answer 0, creation gives 0 and nothing is
// ever drawn in its place.
// Callers: the renderer (preload early, ask, size, create per output size, evaluate once a frame).
// Threads: main thread; the kit is loaded on the "ngx-load" thread the preload starts, and the
// first query that needs its answer waits for it.
// Never: fakes an upscale; evaluates outside a frame or with a handle that does not resolve (both
// are assertions); frees the kit's objects of a destroyed upscaler before three frames passed.
#pragma once

#include "engine/gpu/gpu.h"

typedef u64 GpuTemporalUpscaler;

struct GpuTemporalUpscalerDesc {
    u32 render_width, render_height;
    u32 output_width, output_height;
    u32 reserved0[4];
    u32 output_format;  // GpuTextureFormat of the output storage texture
    u32 reserved1;
    u32 depth_inverted;
    f32 mv_scale_x, mv_scale_y;
};

struct GpuTemporalUpscaleInputs {
    GpuTexture color, depth, motion_vectors;
    f32 jitter_x, jitter_y;
    u32 reset;
    f32 pre_exposure;  // 0 or less: 1
};

struct GpuTemporalUpscaleSettings {
    u32 render_width, render_height;
    u32 min_render_width, min_render_height;
    u32 max_render_width, max_render_height;
};

// Quality of gpu_temporal_upscale_optimal_settings: 0 native (anti-aliasing only), 1 quality,
// 2 balanced, 3 performance, 4 ultra performance; anything else balanced.
void gpu_temporal_upscale_preload(void);
u32 gpu_temporal_upscale_pending(void);
u32 gpu_supports_temporal_upscale(void);
u32 gpu_temporal_upscale_optimal_settings(u32 quality, u32 output_width, u32 output_height,
                                          GpuTemporalUpscaleSettings* out);
// Always 0: this backend offers no size range this way.
u32 gpu_temporal_upscale_render_size(u32 output_width, u32 output_height, u32* width, u32* height);
GpuTemporalUpscaler gpu_make_temporal_upscaler(const GpuTemporalUpscalerDesc* desc);
void gpu_temporal_upscale(GpuTemporalUpscaler upscaler, const GpuTemporalUpscaleInputs* inputs);
GpuTexture gpu_temporal_upscaler_output(GpuTemporalUpscaler upscaler);
void gpu_destroy_temporal_upscaler(GpuTemporalUpscaler upscaler);
// How often the kit was loaded on a caller's thread because nothing had preloaded it.
u32 gpu_temporal_upscale_sync_loads(void);
