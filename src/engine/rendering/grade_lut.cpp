// grade_lut.cpp: see grade_lut.h.
#include "engine/rendering/grade_lut.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"

// The bake's compute record, generated from shaders/grade_lut_bake.glsl.
GpuComputePipelineDesc* gpu_shader_grade_lut_bake(void);

void grade_white_balance(f32 out[3], f32 t, f32 n) {
    // Neutral settings skip the arithmetic, whose rounded constants would give a scale only close
    // to 1.
    if (t == 0.0f && n == 0.0f) {
        out[0] = out[1] = out[2] = 1.0f;
        return;
    }
    // Past about 140 either way the shifted white's y, L, M or S crosses zero and the scale flips
    // sign or divides by zero: both axes keep to +-100, where every denominator stays above 0.1.
    t = fminf(fmaxf(t, -GRADE_WHITE_BALANCE_LIMIT), GRADE_WHITE_BALANCE_LIMIT);
    n = fminf(fmaxf(n, -GRADE_WHITE_BALANCE_LIMIT), GRADE_WHITE_BALANCE_LIMIT);
    // The slope depends on the sign: t = 65 lowers x by 0.05, while t = -65 raises it by 0.1.
    f32 x = 0.31271f - t * (t / 65.0f < 0.0f ? 0.1f / 65.0f : 0.05f / 65.0f);
    f32 y = 2.87f * x - 3.0f * x * x - 0.27509508f + n * 0.05f / 65.0f;
    // Converts chromaticity to XYZ with Y fixed at 1, which is why the middle term of each cone
    // sum below is a bare constant.
    f32 X = x / y, Z = (1.0f - x - y) / y;
    f32 L = 0.7328f * X + 0.4296f - 0.1624f * Z;
    f32 M = -0.7036f * X + 1.6975f + 0.0061f * Z;
    f32 S = 0.003f * X + 0.0136f + 0.9834f * Z;
    // Each scale is the unshifted white's cone response divided by the shifted white's.
    out[0] = 0.949237f / L;
    out[1] = 1.03542f / M;
    out[2] = 1.08728f / S;
}

// Copies through memcpy, so `block` needs no float alignment. `add` turns an offset from neutral
// into the value stored: a contrast of 0 is stored as 1.
static void put(u8* block, u32 offset, const f32* v, u32 count, f32 add = 0.0f) {
    for (u32 i = 0; i < count; i++) {
        f32 f = v[i] + add;
        memcpy(block + offset + 4 * i, &f, 4);
    }
}

static void put_u32(u8* block, u32 offset, u32 v) {
    memcpy(block + offset, &v, 4);
}

static bool any_nonzero(const f32* v, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (v[i] != 0.0f) return true;
    return false;
}

void grade_lut_block(const GradeParams* p, u8 b[GRADE_LUT_BLOCK_SIZE]) {
    // Clearing first gives the gaps between fields fixed bytes; grade_lut_update compares whole
    // blocks, and leftover stack bytes there would force needless bakes.
    memset(b, 0, GRADE_LUT_BLOCK_SIZE);
    f32 wb[3];
    grade_white_balance(wb, p->white_balance_temperature, p->white_balance_tint);
    put(b, 0, wb, 3);
    put(b, 12, &p->contrast, 1, 1.0f);
    put(b, 16, p->color_filter, 3);
    put(b, 28, &p->saturation, 1, 1.0f);
    put(b, 32, &p->hue_shift, 1);
    put(b, 36, &p->exposure, 1);
    put_u32(b, 40, p->tonemap_mode);
    put_u32(b, 44, p->aces);
    // Split tones are neutral at mid grey, so an offset of 0 is stored as 0.5 rather than 1.
    put(b, 48, p->split_shadows, 3, 0.5f);
    put(b, 60, &p->split_balance, 1);
    put(b, 64, p->split_highlights, 3, 0.5f);
    // The flag follows the two tints only; a split balance without a tint leaves it 0.
    put_u32(b, 76, any_nonzero(p->split_shadows, 3) || any_nonzero(p->split_highlights, 3));
    // Adding 1 on the diagonal makes all-zero mixer offsets the identity matrix: red becomes (1,
    // 0, 0).
    f32 red[3] = {p->mixer_red[0] + 1.0f, p->mixer_red[1], p->mixer_red[2]};
    f32 green[3] = {p->mixer_green[0], p->mixer_green[1] + 1.0f, p->mixer_green[2]};
    f32 blue[3] = {p->mixer_blue[0], p->mixer_blue[1], p->mixer_blue[2] + 1.0f};
    put(b, 80, red, 3);
    put_u32(b, 92, any_nonzero(p->mixer_red, 3) || any_nonzero(p->mixer_green, 3) || any_nonzero(p->mixer_blue, 3));
    put(b, 96, green, 3);
    put(b, 108, &p->display_saturation, 1, 1.0f);
    put(b, 112, blue, 3);
    put(b, 124, &p->display_s_curve, 1);
    put(b, 128, p->display_shadow_tint, 3, 1.0f);
    put(b, 140, &p->display_shadow_range, 1);
    put(b, 144, p->display_highlight_tint, 3, 1.0f);
    put(b, 156, &p->display_highlight_start, 1);
    // The shadow range and highlight start are left out of this test, so changing them alone does
    // not turn the display stage on.
    bool display = p->display_saturation != 0.0f || any_nonzero(p->display_shadow_tint, 3) ||
                   any_nonzero(p->display_highlight_tint, 3) || p->display_s_curve != 0.0f ||
                   any_nonzero(p->display_gain, 3) || any_nonzero(p->display_lift, 3) ||
                   any_nonzero(p->display_midtone_tint, 3);
    put_u32(b, 160, display);
    put(b, 176, p->display_gain, 3, 1.0f);
    put(b, 192, p->display_lift, 3);
    put(b, 208, p->display_midtone_tint, 3, 1.0f);
}

void grade_lut_create(GradeLut* lut) {
    // Zeroing also clears `baked`, so the first update bakes whatever the parameters are.
    memset(lut, 0, sizeof *lut);
    GpuStorageTextureDesc d = {};
    d.kind = GPU_TEXTURE_KIND_2D;
    d.format = GPU_TEXTURE_FORMAT_RGBA32F;
    d.width = GRADE_LUT_WIDTH;
    d.height = GRADE_LUT_HEIGHT;
    lut->lut = gpu_make_storage_texture(&d);
    lut->pipeline = gpu_make_compute_pipeline(gpu_shader_grade_lut_bake());
}

void grade_lut_destroy(GradeLut* lut) {
    if (lut->pipeline) gpu_destroy_compute_pipeline(lut->pipeline);
    if (lut->lut) gpu_destroy_texture(lut->lut);
    memset(lut, 0, sizeof *lut);
}

u32 grade_lut_update(GradeLut* lut, const GradeParams* params) {
    alignas(16) u8 block[GRADE_LUT_BLOCK_SIZE];
    grade_lut_block(params, block);
    // The comparison is by bytes and counts only once something was baked, since the zeroed block
    // is no record of a bake.
    if (lut->baked && memcmp(block, lut->block, sizeof block) == 0) return 0;
    if (!lut->lut || !lut->pipeline) return 0;
    gpu_apply_compute_pipeline(lut->pipeline);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(lut->lut), 0};
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, block, sizeof block);
    // Makes 128 x 4 groups; both sizes divide by 8 without a remainder.
    gpu_dispatch(GRADE_LUT_WIDTH / 8, GRADE_LUT_HEIGHT / 8, 1);
    gpu_texture_barrier_subresource(lut->lut, 0, 1, GPU_USE_SHADER_READ);
    // The block is remembered only after the dispatch, so an update that returned early for a null
    // handle is tried again on the next call.
    memcpy(lut->block, block, sizeof block);
    lut->baked = 1;
    return 1;
}
