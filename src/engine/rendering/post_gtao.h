// post_gtao.h: the GTAO (ground-truth ambient occlusion) pass's constant block and its
// half-resolution sizes: the 272-byte block every GTAO dispatch reads at uniform slot 0, filled
// once a frame from the pass state and the view's camera, and the half sizes the pass derives when
// it (re)creates its targets.
// Callers: the GTAO pass of the lighting features.
// Threads: the renderer's thread; pure arithmetic on caller-owned records.
// Never: allocates, touches the GPU, or divides by a zero half size (those reciprocals are 0).
#pragma once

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
