// paint.cpp: the painterly filter's parameters, tap table, blocks, targets, pipelines and passes.
#include "engine/rendering/paint.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/front_end.h"
#include "os/os_assert.h"

GpuComputePipelineDesc* gpu_shader_paint_prep(void);
GpuComputePipelineDesc* gpu_shader_paint_prep_r32f(void);
GpuComputePipelineDesc* gpu_shader_paint_filter(void);
GpuComputePipelineDesc* gpu_shader_paint_composite(void);

// Writes the default settings and returns p, so the call can be used inside an expression.
PaintParams* paint_params_default(PaintParams* p) {
    p->enabled = 1;
    // A base value: paint_radius scales it with the height of the targets and caps it.
    p->radius = 1.6f;
    p->variance_scale = 8000.0f;
    p->variance_power = 4.0f;
    p->sector_angle = 0.58f;
    p->band_height = 0.0f;
    p->band_width = 0.05f;
    p->mask_mode = 0;
    p->mask_start = 3.0f;
    p->mask_end = 30.0f;
    p->mask_amount = 1.0f;
    p->clamp_colors = 0;
    p->variance_cap = 0.0f;
    return p;
}

// Creates two full-size textures and a half-size one, and records the sizes the passes use. It
// overwrites the handles, so earlier textures have to be released first, as paint_resize does.
void paint_create_targets(PaintState* s, u32 width, u32 height) {
    s->width = width ? width : 1;
    s->height = height ? height : 1;
    // Halves round down but stay at least 1: 5 gives 2, and 1 gives 1.
    s->half_width = s->width < 2 ? 1 : s->width >> 1;
    s->half_height = s->height < 2 ? 1 : s->height >> 1;
    const u32 f = GPU_TEXTURE_FORMAT_RGBA16F;
    s->source = renderer_feature_storage_texture(f, s->width, s->height, 1, 1, "paint: source");
    s->painted = renderer_feature_storage_texture(f, s->half_width, s->half_height, 1, 1, "paint: painted");
    s->output = renderer_feature_storage_texture(f, s->width, s->height, 1, 1, "paint: output");
}

void paint_destroy_targets(PaintState* s) {
    for (GpuTexture* t : {&s->source, &s->painted, &s->output}) {
        if (*t) gpu_destroy_texture(*t);
        *t = 0;
    }
}

void paint_init(PaintState* s, u32 width, u32 height) {
    // Clears without releasing, so the state must not own textures or pipelines when it gets here.
    memset(s, 0, sizeof *s);
    paint_create_targets(s, width, height);
    s->prep = gpu_make_compute_pipeline(gpu_shader_paint_prep());
    s->prep_r32f = gpu_make_compute_pipeline(gpu_shader_paint_prep_r32f());
    s->filter = gpu_make_compute_pipeline(gpu_shader_paint_filter());
    s->composite = gpu_make_compute_pipeline(gpu_shader_paint_composite());
}

void paint_resize(PaintState* s, u32 width, u32 height) {
    // An unchanged size keeps the textures. The pipelines do not depend on the size and survive a
    // resize.
    if (width == s->width && height == s->height) return;
    paint_destroy_targets(s);
    paint_create_targets(s, width, height);
}

void paint_destroy(PaintState* s) {
    for (GpuComputePipeline p : {s->prep, s->prep_r32f, s->filter, s->composite})
        if (p) gpu_destroy_compute_pipeline(p);
    paint_destroy_targets(s);
    memset(s, 0, sizeof *s);
}

// Keeps the brush at a similar share of the picture on tall targets. A radius of 1.6 stays 1.6 up
// to about 1080 rows, becomes 3.2 at 2160, and at 2700 would be 4 but is capped at 3.75.
f32 paint_radius(const PaintParams* p, u32 height) {
    f32 scale = fmaxf((f32)height * 0.0009259259f, 1.0f);
    return fminf(fmaxf(scale * p->radius, 0.0f), 3.75f);
}

// The sector polynomials of one tap, squared where positive: p(v) = max(v, 0)^2.
static f32 paint_lobe(f32 v) {
    f32 m = fmaxf(v, 0.0f);
    return m * m;
}

// (v x scale) x (eta x v): 0 on the line v = 0 even when eta is infinite (a sector angle whose
// sine squares to 0), where the product would be NaN.
static f32 paint_narrowing(f32 v, f32 scale, f32 eta) {
    return v == 0.0f ? 0.0f : (v * scale) * (eta * v);
}

// Fills one row per grid point within 3 steps of the centre: an offset, and its weights in eight
// directional sectors. The radius stretches the offsets alone; the weights come from the grid
// position. The arrays need PAINT_TAP_COUNT rows, which must equal the 29 points the circle test
// lets through.
void paint_fill_taps(f32 offsets[][4], f32 weights_a[][4], f32 weights_b[][4], const PaintParams* p, f32 radius) {
    const f32 s = sinf(p->sector_angle), c = cosf(p->sector_angle);
    const f32 zeta = 0.6666667f;
    const f32 eta = (c + zeta) / (s * s);
    const f32 third = 1.0f / 3.0f, ninth = 1.0f / 9.0f;
    u32 n = 0;
    for (i32 yi = -3; yi <= 3; yi++)
        for (i32 xi = -3; xi <= 3; xi++) {
            if (xi * xi + yi * yi > 9) continue;
            const f32 x = (f32)xi, y = (f32)yi;
            f32* o = offsets[n];
            o[0] = x * radius, o[1] = y * radius, o[2] = 0.0f, o[3] = 0.0f;
            const f32 x3 = x * third, y3 = y * third;
            // The position in axes turned by 45 degrees, at the same scale as x3 and y3: the point
            // (1, 1) gives r = 0.471, a third of its length, and t = 0.
            const f32 r = (x + y) * 0.23570226f, t = (x - y) * 0.23570226f;
            const f32 eta_x2 = paint_narrowing(x, ninth, eta), eta_y2 = paint_narrowing(y, ninth, eta);
            const f32 eta_r2 = paint_narrowing(x + y, 0.055555556f, eta);
            const f32 eta_t2 = paint_narrowing(x - y, 0.055555556f, eta);
            const f32 u = zeta - eta_t2, w = zeta - eta_r2;
            const f32 py_pos = paint_lobe(zeta - eta_x2 + y3), py_neg = paint_lobe(zeta - eta_x2 - y3);
            const f32 px_pos = paint_lobe(zeta - eta_y2 + x3), px_neg = paint_lobe(zeta - eta_y2 - x3);
            const f32 d1 = paint_lobe(u + r), d2 = paint_lobe(u - r), d3 = paint_lobe(w - t), d4 = paint_lobe(w + t);
            const f32 sum = py_pos + py_neg + px_pos + px_neg + d1 + d2 + d3 + d4;
            // Dividing by the sum makes a tap's eight weights add up to its Gaussian falloff. At
            // the centre the lobes are equal and the falloff is 1, so each weight is 0.125. A tap
            // that no sector reaches gets zeros instead of a division by zero.
            const f32 k = sum > 0.0f ? expf(-0.34722224f * (x * x + y * y)) / sum : 0.0f;
            // Entry j of b faces the opposite way to entry j of a: +y with −y, −x with +x, and
            // likewise for the two diagonals.
            const f32 a[4] = {py_pos, d1, px_neg, d3}, b[4] = {py_neg, d2, px_pos, d4};
            for (u32 j = 0; j < 4; j++) weights_a[n][j] = k * a[j], weights_b[n][j] = k * b[j];
            n++;
        }
    QV_ASSERTF(n == PAINT_TAP_COUNT, "paint_fill_taps: % taps, PAINT_TAP_COUNT is %", n, PAINT_TAP_COUNT);
}

// Packs the settings into the shader block, clamping them on the way so that p itself stays as the
// caller set it.
void paint_fill_uniforms(const PaintState* s, const PaintParams* p, const f32* m, u32 render_width, u32 render_height,
                         PaintUniforms* u) {
    // Takes elements 1, 5, 9, 13 and 3, 7, 11, 15 of the 16 in the matrix.
    for (u32 i = 0; i < 4; i++) u->row_y[i] = m[1 + 4 * i], u->row_w[i] = m[3 + 4 * i];
    u->size[0] = (f32)s->width, u->size[1] = (f32)s->height;
    u->size[2] = (f32)s->half_width, u->size[3] = (f32)s->half_height;
    // Render pixels per target pixel, since the two sizes may differ: 1280 over 1920 gives 0.667.
    // The target size is at least 1, so the division holds.
    u->depth[0] = (f32)render_width / (f32)s->width;
    u->depth[1] = (f32)render_height / (f32)s->height;
    u->depth[2] = p->band_height;
    // The floor keeps a zero or negative band width from reaching the shader.
    u->depth[3] = fmaxf(p->band_width, 1e-4f);
    u->vote[0] = p->variance_scale;
    u->vote[1] = p->variance_power;
    // The outermost taps sit 3 grid steps out, so this is how far the filter reaches: 4.8 for a
    // radius of 1.6.
    u->vote[2] = 3.0f * paint_radius(p, s->height);
    u->vote[3] = fmaxf(p->variance_cap, 0.0f);
    u->mask[0] = p->mask_mode == 1 ? 1.0f : 0.0f;
    u->mask[1] = fmaxf(p->mask_start, 0.0f);
    // The end is pushed past the start to keep the fade range from being empty or reversed: a
    // start of 30 with an end of 3 becomes 30 to 30.001.
    u->mask[2] = fmaxf(p->mask_end, u->mask[1] + 0.001f);
    u->mask[3] = fminf(fmaxf(p->mask_amount, 0.0f), 1.0f);
    u->tone[0] = p->clamp_colors ? 1.0f : 0.0f;
    u->tone[1] = u->tone[2] = u->tone[3] = 0.0f;
}

// Records three compute passes: prep fills source from colour and depth, filter turns source into
// the half-size painted, and composite merges both into output. The returned texture belongs to
// the state and lasts until a resize or destroy. p->enabled is not read here, so that choice is
// the caller's.
GpuTexture paint_execute(PaintState* s, GpuTexture colour, GpuTexture depth, bool r32f_depth, u32 render_width,
                         u32 render_height, const f32* matrix, const PaintParams* p) {
    const f32 radius = paint_radius(p, s->height);
    PaintFilterBlock block;
    memset(&block, 0, sizeof block);
    paint_fill_uniforms(s, p, matrix, render_width, render_height, &block.uniforms);

    renderer_feature_compute_pass(r32f_depth ? s->prep_r32f : s->prep, {depth, colour}, {s->source}, 0, &block.uniforms,
                                  sizeof block.uniforms);
    // Dispatches one group per 8 × 8 pixels, rounded up so that a partial group at the edge is
    // still run: a width of 1921 needs 241 groups.
    gpu_dispatch((s->width + 7) / 8, (s->height + 7) / 8, 1);
    // Each pass reads what the one before wrote, so the texture is made readable between them;
    // without this the next pass could read unfinished pixels.
    gpu_texture_barrier_subresource(s->source, 0, 1, GPU_USE_SHADER_READ);

    // The taps join the uniforms already in the block, and the filter pass takes the whole of it
    // where prep took just the uniforms.
    paint_fill_taps(block.taps, block.weights_a, block.weights_b, p, radius);
    renderer_feature_compute_pass(s->filter, {s->source}, {s->painted}, 0, &block, sizeof block);
    gpu_dispatch((s->half_width + 7) / 8, (s->half_height + 7) / 8, 1);
    gpu_texture_barrier(s->painted, GPU_USE_SHADER_READ);

    const f32 size[4] = {(f32)s->width, (f32)s->height, 1.0f / (f32)s->width, 1.0f / (f32)s->height};
    renderer_feature_compute_pass(s->composite, {s->source, s->painted}, {s->output}, 0, size, sizeof size);
    gpu_dispatch((s->width + 7) / 8, (s->height + 7) / 8, 1);
    gpu_texture_barrier(s->output, GPU_USE_SHADER_READ);
    return s->output;
}
