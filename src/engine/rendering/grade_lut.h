// grade_lut.h: the colour-grading LUT. The grade of the post-processing settings (white balance,
// exposure, contrast, filter, saturation, hue, split toning, channel mixer, tonemapping and the
// display stage) baked by one compute pass into a 1024 x 32 RGBA32F texture (32 slices of 32 x 32;
// the cube's layout and meaning are the final pass's, shaders/include/qv_final.glsl), baked again
// only when the settings change.
// Callers: the renderer (one LUT, updated each frame from its post-processing settings), tests.
// Threads: main thread, inside a frame for the bake.
// Errors: a LUT whose texture or pipeline could not be made stays unbaked (update returns 0).
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "lib/base.h"

enum TonemapMode : u32 {
    TONEMAP_NONE = 0,
    TONEMAP_LINEAR = 1,
    TONEMAP_REINHARD = 2,
    TONEMAP_CINEON = 3,
    TONEMAP_ACES = 4,
    TONEMAP_AGX = 5,
    TONEMAP_NEUTRAL = 6,
    TONEMAP_GT = 7,
    TONEMAP_ACES_FITTED = 8,
};

#define GRADE_LUT_WIDTH 1024u
#define GRADE_LUT_HEIGHT 32u
#define GRADE_LUT_BLOCK_SIZE 224u
// The white balance's temperature and tint, each in -limit .. limit (the usual slider range).
#define GRADE_WHITE_BALANCE_LIMIT 100.0f

// The grade, built by the renderer from its post-processing settings. Tints, mixer rows, gain and
// lift are offsets from neutral (0 = no change).
struct GradeParams {
    f32 exposure;
    u32 tonemap_mode;  // TonemapMode
    u32 aces;          // 1 when tonemap_mode is TONEMAP_ACES
    f32 contrast, saturation, hue_shift;
    f32 color_filter[3];
    f32 white_balance_temperature, white_balance_tint;
    f32 split_shadows[3], split_highlights[3];
    f32 split_balance;
    f32 mixer_red[3], mixer_green[3], mixer_blue[3];
    f32 display_saturation;
    f32 display_shadow_tint[3];
    f32 display_shadow_range;
    f32 display_highlight_tint[3];
    f32 display_highlight_start;
    f32 display_s_curve;
    f32 display_gain[3], display_lift[3], display_midtone_tint[3];
};

struct GradeLut {
    GpuTexture lut;  // "post_grade: lut"
    GpuComputePipeline pipeline;
    alignas(16) u8 block[GRADE_LUT_BLOCK_SIZE];  // of the last bake
    u32 baked;
};

void grade_lut_create(GradeLut* lut);
void grade_lut_destroy(GradeLut* lut);
// Bakes when the block the parameters make differs from the last bake's (or nothing was baked):
// 1 when it dispatched, else 0.
u32 grade_lut_update(GradeLut* lut, const GradeParams* params);
// The 224-byte uniform block of the bake for `params`.
void grade_lut_block(const GradeParams* params, u8 out[GRADE_LUT_BLOCK_SIZE]);
// The white-balance scale for a temperature and tint (CIE xy shift, CAT02 cones); exactly 1 for
// both 0. Each is taken within +-GRADE_WHITE_BALANCE_LIMIT, so the scale stays finite and positive.
void grade_white_balance(f32 out[3], f32 temperature, f32 tint);
