// post_ssr.cpp: screen-space reflections: sizes and level counts, targets and pipelines, the
// passes of a traced frame, the copy of the frame for the next one and the lighting's block.
#include "engine/rendering/post_ssr.h"

#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_queries.h"

// Generated from shaders/ssr_*.glsl.
GpuComputePipelineDesc* gpu_shader_ssr_downsample(void);
GpuComputePipelineDesc* gpu_shader_ssr_hiz(void);
GpuComputePipelineDesc* gpu_shader_ssr_trace(void);
GpuComputePipelineDesc* gpu_shader_ssr_resolve(void);
GpuComputePipelineDesc* gpu_shader_ssr_filter(void);
GpuComputePipelineDesc* gpu_shader_ssr_composite(void);

// Rounds up, so a partly covered group still gets dispatched: 17 texels in groups of 16 give (17 +
// 15) / 16 = 2. b must not be 0.
static u32 ceil_div(u32 a, u32 b) {
    return (a + b - 1) / b;
}

// The values fill SsrParams in declaration order. Five of the fields are f32, so swapping two in
// the struct would still compile but give each the other's default.
SsrParams* ssr_params_default(SsrParams* out) {
    *out = {64, 0.15f, 2.0f, 0.5f, 0.7f, 100.0f};
    return out;
}

// Only computes numbers: existing targets keep their old size until they are destroyed and created
// again. In any mode but 1 both level counts stay 1.
void ssr_set_sizes(SsrState* s, u32 width, u32 height, u32 mode) {
    s->width = width, s->height = height, s->mode = mode;
    s->half_width = width < 4 ? 1 : width / 2;
    s->half_height = height < 4 ? 1 : height / 2;
    s->hiz_levels = s->chain_levels = 1;
    if (mode != 1) return;
    if (width >= 4) {
        // Each turn adds one level and stops when the level just counted is one texel wide or
        // high, so no level has a zero side. A 1920 x 1080 render starts at 960 x 540 and ends at
        // 3 x 2 with 10 levels.
        for (u32 x = s->half_width, y = s->half_height; y > 1; x /= 2, y /= 2) {
            s->hiz_levels++;
            if (x <= 3) break;
        }
    }
    // The shorter side sets the chain length: 1080 halves ten times before it reaches 1, which
    // gives 11 levels including level 0.
    for (u32 m = width < height ? width : height; m > 1; m /= 2) s->chain_levels++;
}

// The pipelines of each mode: mode 0 needs the first three.
static const u32 k_mode0_pipes[] = {SSR_PIPE_DOWNSAMPLE, SSR_PIPE_TRACE, SSR_PIPE_RESOLVE};

// Can be called again after a mode change: existing pipelines are skipped, so going from mode 0 to
// 1 adds just the Hi-Z, filter and composite ones.
void ssr_create_pipelines(SsrState* s) {
    typedef GpuComputePipelineDesc* Getter(void);
    static Getter* const getters[SSR_PIPELINE_COUNT] = {gpu_shader_ssr_downsample, gpu_shader_ssr_hiz,
                                                        gpu_shader_ssr_trace,      gpu_shader_ssr_resolve,
                                                        gpu_shader_ssr_filter,     gpu_shader_ssr_composite};
    for (u32 i = 0; i < SSR_PIPELINE_COUNT; i++) {
        bool mode0 = i == SSR_PIPE_DOWNSAMPLE || i == SSR_PIPE_TRACE || i == SSR_PIPE_RESOLVE;
        if (s->pipelines[i] || (!mode0 && s->mode != 1)) continue;
        // The descriptor is copied so that setting compile_async does not write into the one the
        // getter points to.
        GpuComputePipelineDesc d = *getters[i]();
        d.compile_async = 1;
        s->pipelines[i] = gpu_make_compute_pipeline(&d);
    }
}

// Zeroing each handle makes a second call harmless and lets ssr_create_pipelines fill the slot
// again.
void ssr_destroy_pipelines(SsrState* s) {
    for (GpuComputePipeline& p : s->pipelines) {
        if (p) gpu_destroy_compute_pipeline(p);
        p = 0;
    }
}

// A needed pipeline that was never created counts as not ready, so ssr_trace records nothing until
// ssr_create_pipelines has run for the current mode.
u32 ssr_pipelines_ready(const SsrState* s) {
    for (u32 i = 0; i < SSR_PIPELINE_COUNT; i++) {
        bool needed = s->mode == 1;
        for (u32 p : k_mode0_pipes) needed = needed || p == i;
        if (needed && (!s->pipelines[i] || gpu_compute_pipeline_status(s->pipelines[i]) != GPU_PIPELINE_READY))
            return 0;
    }
    return 1;
}

// Relies on the sizes and level counts from ssr_set_sizes. The handles are overwritten without
// being destroyed, so existing targets must go through ssr_destroy_targets first.
void ssr_create_targets(SsrState* s) {
    if (!s->width || !s->height) return;
    const u32 hw = s->half_width, hh = s->half_height, hdr = GPU_TEXTURE_FORMAT_RGBA16F;
    const char* label = "ssr: ssr_storage";
    s->hiz = renderer_feature_storage_texture(GPU_TEXTURE_FORMAT_R32F, hw, hh, s->hiz_levels, 1, label);
    s->normal_half = renderer_feature_storage_texture(GPU_TEXTURE_FORMAT_RGBA8, hw, hh, 1, 1, label);
    s->ssr_half = renderer_feature_storage_texture(hdr, hw, hh, 1, 1, label);
    s->trace_length = renderer_feature_storage_texture(GPU_TEXTURE_FORMAT_R32F, hw, hh, 1, 1, label);
    // The chain exists in mode 1 alone; elsewhere its handle is left as it was, which is 0 after
    // ssr_destroy_targets.
    if (s->mode == 1) s->chain = renderer_feature_storage_texture(hdr, s->width, s->height, s->chain_levels, 1, label);
    s->output = renderer_feature_storage_texture(hdr, s->width, s->height, 1, 1, label);
    GpuRenderTargetDesc d = {};
    d.label = "ssr last frame";
    d.width = s->width;
    d.height = s->height;
    d.color_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    s->last_frame = gpu_make_render_target(&d);
}

// Targets that were never made have handle 0 and are skipped, so this also works on a state that
// has no chain.
void ssr_destroy_targets(SsrState* s) {
    GpuTexture* textures[] = {&s->hiz, &s->normal_half, &s->ssr_half, &s->trace_length, &s->chain, &s->output};
    for (GpuTexture* t : textures) {
        if (*t) gpu_destroy_texture(*t);
        *t = 0;
    }
    if (s->last_frame) gpu_destroy_render_target(s->last_frame);
    s->last_frame = 0;
}

void ssr_fill_trace_params(const SsrState* s, const SsrParams* p, const RendererViewParams* v, f32 exposure,
                           SsrTraceParams* u) {
    // Clears the padding as well, so the whole block has defined contents when it is handed to the
    // pass.
    memset(u, 0, sizeof *u);
    memcpy(u->proj, v->proj, sizeof u->proj);
    mat4_inverse(u->inv_proj, v->proj);
    memcpy(u->view, v->view, sizeof u->view);
    // The saved view-projection takes positions relative to the saved origin: a position relative
    // to today's origin moves by the difference first.
    memcpy(u->reprojection, s->last_view_proj, sizeof u->reprojection);
    for (u32 axis = 0; axis < 3; axis++) {
        // Subtracting before the cast keeps the small difference exact even when both origins are
        // large. If the origin moved from 100 to 110 on x, delta is 10 and the translation column
        // gains 10 times the x column.
        f32 delta = (f32)(v->origin[axis] - s->last_origin[axis]);
        for (u32 r = 0; r < 4; r++) u->reprojection[12 + r] += delta * s->last_view_proj[axis * 4 + r];
    }
    u->size[0] = s->half_width, u->size[1] = s->half_height;
    u->mips = s->hiz_levels;
    u->mode = s->mode;
    // The cap is applied before the halving: 1000 becomes 512, then 256 outside mode 1. The
    // default of 64 gives 32 there, and the halved count never falls below 1.
    u32 steps = p->max_steps < SSR_MAX_STEPS ? p->max_steps : SSR_MAX_STEPS;
    u->num_steps = s->mode == 1 ? steps : (steps / 2 > 1 ? steps / 2 : 1);
    u->depth_tolerance = p->depth_tolerance;
    u->fade_in = p->fade_in;
    u->fade_out = p->fade_out;
    u->exposure_ratio = exposure_ratio(exposure, s->last_exposure);
    u->max_distance = p->max_distance;
    u->history_valid = s->history_valid;
    u->bisection_steps = 4;
    u->debug_hits = s->debug_hits ? 1u : 0u;
    u->roughness_cutoff = p->roughness_cutoff;
}

// One dispatch's bindings: sampled textures, then storage ones at `mip`.
static void ssr_pass(const SsrState* s, u32 pipeline, std::initializer_list<GpuTexture> textures,
                     std::initializer_list<GpuTexture> images, u32 mip, const void* block, u32 bytes) {
    renderer_feature_compute_pass(s->pipelines[pipeline], textures, images, mip, block, bytes);
}

// Must run before ssr_copy_frame in a frame, because it reads the image, matrix, origin and
// exposure saved from the previous one. The order of passes is fixed too: each reads what an
// earlier one wrote.
GpuTexture ssr_trace(SsrState* s, const SsrParams* p, const SsrFrameInputs* in) {
    if (!s->output || !in->view || !in->depth || !in->normal || !ssr_pipelines_ready(s)) return 0;
    // Without a smoothness texture the normal texture stands in (the shaders do not read it).
    GpuTexture smooth = in->smoothness ? in->smoothness : in->normal;
    u32 has_smooth = in->smoothness ? 1u : 0u;
    // A band_min of 0 means the caller has no value, so 2.0 takes its place. The same band goes to
    // the downsample, resolve and composite passes.
    f32 band = in->band_min > 0.0f ? in->band_min : 2.0f;
    const u32 hw = s->half_width, hh = s->half_height;
    SsrDownsampleParams dp = {{hw, hh}, {s->width, s->height}, 0, has_smooth, band, 0};
    ssr_pass(s, SSR_PIPE_DOWNSAMPLE, {in->depth, in->normal, smooth}, {s->hiz, s->normal_half}, 0, &dp, sizeof dp);
    // An invocation makes a 2 x 2 block of half-size texels.
    gpu_dispatch(ceil_div(hw, 16), ceil_div(hh, 16), 1);
    if (s->mode == 1) {
        for (u32 j = 1; j < s->hiz_levels; j++) {
            // The block names the source level, j - 1, while the pass writes level j. The levels
            // must therefore be built in ascending order.
            u32 block[4] = {j - 1, 0, 0, 0};
            u32 wj = hw >> j, hj = hh >> j;
            // Level j writable before its pass and readable after it (the next level and the
            // trace read it).
            gpu_texture_barrier_subresource(s->hiz, j, 1, GPU_USE_STORAGE_WRITE);
            ssr_pass(s, SSR_PIPE_HIZ, {s->hiz}, {s->hiz}, j, block, sizeof block);
            // For a 960 x 540 level 0, level 5 is 30 x 16 texels and takes 4 x 2 groups.
            gpu_dispatch(wj < 2 ? 1 : ceil_div(wj, 8), hj < 2 ? 1 : ceil_div(hj, 8), 1);
            gpu_texture_barrier_subresource(s->hiz, j, 1, GPU_USE_SHADER_READ);
        }
    }
    SsrTraceParams tp;
    ssr_fill_trace_params(s, p, in->view, in->exposure, &tp);
    // This is the colour that hits are looked up in, and u->reprojection is built from the matrix
    // stored with it.
    GpuTexture last = gpu_get_render_target_color(s->last_frame, 0);
    ssr_pass(s, SSR_PIPE_TRACE, {s->hiz, s->normal_half, last}, {s->ssr_half, s->trace_length}, 0, &tp, sizeof tp);
    gpu_dispatch(ceil_div(hw, 8), ceil_div(hh, 8), 1);
    SsrResolveParams rp = {{s->width, s->height}, {hw, hh}, band, {}};
    // Without a smoothness texture every surface is a mirror: the composite would store chain
    // level 0 for it and zero elsewhere, which is the resolve's own result, so the resolve
    // writes the output and the chain is neither filtered nor read.
    const bool rough = s->mode == 1 && has_smooth;
    GpuTexture resolved = rough ? s->chain : s->output;
    // Whichever texture was chosen, the pass writes its level 0: the finished output on the short
    // path, the base of the blur chain on the rough one.
    ssr_pass(s, SSR_PIPE_RESOLVE, {s->hiz, s->normal_half, s->ssr_half, in->depth, in->normal}, {resolved}, 0, &rp,
             sizeof rp);
    // An invocation resolves a 4 x 4 block of full pixels.
    gpu_dispatch(ceil_div(s->width, 32), ceil_div(s->height, 32), 1);
    if (rough) {
        for (u32 j = 1; j < s->chain_levels; j++) {
            // The shorter side sets the level count and the longer one shrinks with it; the clamp
            // to 1 keeps a side from reaching 0 and dispatching no groups.
            u32 w = s->width >> j ? s->width >> j : 1, h = s->height >> j ? s->height >> j : 1;
            u32 block[4] = {w, h, j, 0};
            ssr_pass(s, SSR_PIPE_FILTER, {s->chain}, {s->chain}, j, block, sizeof block);
            gpu_dispatch(ceil_div(w, 8), ceil_div(h, 8), 1);
        }
        // The highest mip index is one less than the level count: 11 levels give 10.
        SsrCompositeParams cp = {{s->width, s->height}, has_smooth, (f32)(s->chain_levels - 1),
                                 p->roughness_cutoff,   band,       {}};
        ssr_pass(s, SSR_PIPE_COMPOSITE, {s->trace_length, in->depth, smooth, in->normal, s->chain}, {s->output}, 0, &cp,
                 sizeof cp);
        gpu_dispatch(ceil_div(s->width, 8), ceil_div(s->height, 8), 1);
    }
    // The caller gets the output ready for sampling, whichever pass wrote it last.
    gpu_texture_barrier(s->output, GPU_USE_SHADER_READ);
    return s->output;
}

// The image and the camera data are saved together because reprojection is only right when they
// describe the same frame. With a missing input nothing changes and the older pair stays in use.
void ssr_copy_frame(SsrState* s, GpuTexture hdr, const RendererViewParams* v, f32 exposure) {
    if (!s->last_frame || !hdr || !v) return;
    gpu_copy_texture(gpu_get_render_target_color(s->last_frame, 0), hdr);
    memcpy(s->last_view_proj, v->view_proj, sizeof s->last_view_proj);
    memcpy(s->last_origin, v->origin, sizeof s->last_origin);
    s->last_exposure = exposure;
    s->history_valid = 1;
}

// Without a size or an output the block stays all zero, so valid reads 0 and the divisions by the
// size are never reached.
void ssr_reflection_input(const SsrState* s, const SsrParams* p, SsrReflectionInput* out) {
    memset(out, 0, sizeof *out);
    if (!s->width || !s->height || !s->output) return;
    out->valid = s->history_valid;
    out->texture_index = gpu_get_texture_srv_index(s->output);
    out->inv_width = 1.0f / (f32)s->width;
    out->inv_height = 1.0f / (f32)s->height;
    out->roughness_cutoff = p->roughness_cutoff;
}
