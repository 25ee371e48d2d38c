// renderer_final.h: the final pass's records: the 240-byte constant block every final shader
// reads (uploaded into each block of semantic MAT_UB_FINAL), the upscale pass's and the RCAS
// pass's blocks, and the table of built-in final variants by effect bits and sharpening mode.
// Callers: the renderer's final pass, tests. Threads: any; nothing here keeps state.
#pragma once

#include <stddef.h>

#include "lib/base.h"

// Effect bits of the post-processing settings: which effect stages a final needs.
enum RendererFinalEffect : u32 {
    RENDERER_FINAL_SOURCE = 1,   // chromatic aberration, speed blur
    RENDERER_FINAL_DISPLAY = 2,  // canvas, edge tints, desaturation, flash, fade
    RENDERER_FINAL_NOISE = 4,    // grain, dither
};

struct FinalConstants {
    u32 source_index, lut_index, depth_index, aux_index;
    u32 material_buffer;
    i32 sharpen_mode;
    u32 output_res;
    f32 post_exposure;
    f32 output_width, output_height;
    f32 sharpness, brightness;
    f32 vignette_color[3];
    f32 vignette_intensity;
    f32 vignette_center[2];
    f32 vignette_aspect, vignette_smoothness;
    f32 gamma, chromatic_aberration;
    u32 vignette_post, canvas_index;
    f32 flash_color[3];
    f32 flash;
    f32 edge_tint_color[3];
    f32 edge_tint_amount;
    f32 desaturate_tint[3];
    f32 desaturate;
    f32 edge_tint_pulse, edge_tint_pulse_rate, edge_tint_inner, edge_tint_outer;
    f32 vignette_inner, vignette_outer;
    f32 canvas_strength, canvas_inv_tile;
    f32 fade, grain, time;
    u32 samples;
    f32 edge_tint2_color[3];
    f32 edge_tint2_amount;
    f32 edge_tint2_pulse, edge_tint2_pulse_rate, edge_tint2_inner, edge_tint2_outer;
    f32 dither, speed_blur;
    u32 debug_nan;
    u32 reserved;
};
static_assert(sizeof(FinalConstants) == 240, "FinalConstants layout");
static_assert(offsetof(FinalConstants, sharpen_mode) == 20 && offsetof(FinalConstants, post_exposure) == 28 &&
                  offsetof(FinalConstants, vignette_color) == 48 && offsetof(FinalConstants, vignette_center) == 64 &&
                  offsetof(FinalConstants, gamma) == 80 && offsetof(FinalConstants, canvas_index) == 92 &&
                  offsetof(FinalConstants, flash_color) == 96 && offsetof(FinalConstants, edge_tint_color) == 112 &&
                  offsetof(FinalConstants, desaturate_tint) == 128 && offsetof(FinalConstants, edge_tint_pulse) == 144 &&
                  offsetof(FinalConstants, vignette_inner) == 160 && offsetof(FinalConstants, canvas_inv_tile) == 172 &&
                  offsetof(FinalConstants, time) == 184 && offsetof(FinalConstants, samples) == 188 &&
                  offsetof(FinalConstants, edge_tint2_color) == 192 &&
                  offsetof(FinalConstants, edge_tint2_pulse) == 208 && offsetof(FinalConstants, dither) == 224 &&
                  offsetof(FinalConstants, debug_nan) == 232,
              "FinalConstants layout");

// The upscale pass after a split final (48 bytes).
struct FinalUpscaleConstants {
    f32 inv_source_width, inv_source_height;
    f32 source_width, source_height;
    f32 output_width, output_height;
    f32 grain, dither, time;
    f32 zero[3];
};
static_assert(sizeof(FinalUpscaleConstants) == 48, "FinalUpscaleConstants layout");

// The separate RCAS pass (16 bytes): sharpness, then zeros.
struct FinalRcasConstants {
    f32 sharpness;
    f32 zero[3];
};
static_assert(sizeof(FinalRcasConstants) == 16, "FinalRcasConstants layout");

struct RendererState;

// Sets the spatial upscaler (0 none, 1 bilinear, 2 gsr1) outside draw_frame (asserted). Refused
// with an ERROR, keeping the current one: a value of 3 or more; in TILE output, with two or more
// views, in the TAAU render mode (in that order). Setting one while a custom final is current
// keeps it with an ERROR: only the default final is upscaled.
bool renderer_set_spatial_upscaler(RendererState* renderer, u32 upscaler);

// The built-in final variant for effect bits and a sharpening mode (0 plain, 1 CAS, 2 RCAS; other
// values plain): null for no effect bits (the effects final's own pipeline draws). Rows without
// the source bit do not sharpen and share one variant across the three modes.
const char* renderer_final_row_name(u32 effect_bits, i32 sharpen_mode);
// The split final for the source and display bits.
const char* renderer_final_split_name(u32 effect_bits);
