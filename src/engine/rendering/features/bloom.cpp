// bloom.cpp: the "qv_bloom" feature: level sizes, targets and pipelines of the chain, the passes
// of one frame, the feature callbacks and the setters by name.
#include "engine/rendering/features/bloom.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_texture_asset.h"
#include "engine/rendering/renderer_uniforms.h"

// Generated from shaders/bloom_*.glsl (with multiview twins).
GpuPipelineDesc* gpu_shader_bloom_prefilter(void);
GpuPipelineDesc* gpu_shader_bloom_blur_h(void);
GpuPipelineDesc* gpu_shader_bloom_blur_v(void);
GpuPipelineDesc* gpu_shader_bloom_upsample(void);

#define BLOOM_FORMAT GPU_TEXTURE_FORMAT_R11G11B10F
#define BLOOM_OFF_INDEX 0xFFFFFFFFu

// ---- Settings arithmetic ----

f32 bloom_linear_threshold(f32 x) {
    // The piecewise sRGB curve below 1; from 1 on the plain power 2.2, which keeps growing
    // like the gamma-space values artists type for HDR thresholds.
    if (x <= 0.04045f) return x * 0.07739938f;
    // The last branch meets the curve at 1, where both give 1, so a threshold sliding across 1
    // does not jump. A threshold of 0.9 becomes about 0.787 here, and 2.0 becomes about 4.59 in
    // the branch below.
    if (x < 1.0f) return powf(x * 0.94786733f + 0.052132703f, 2.4f);
    return powf(x, 2.2f);
}

f32 bloom_scatter(f32 scatter) {
    // Both comparisons are false for a NaN, which is why the test is written as "greater than" and
    // not as a clamp from below.
    f32 s = scatter > 0.0f ? (scatter < 1.0f ? scatter : 1.0f) : 0.0f;  // NaN counts as 0
    // The result lies in 0.05 .. 0.95, so the upsample factor reaches neither 0 nor 1 whatever the
    // setting; 0.7 gives 0.68.
    return s * 0.9f + 0.05f;
}

void bloom_tint_normalise(f32 out[3], const f32 tint[3]) {
    // The weights sum to 1, so a grey tint of any brightness comes out as white and the glow's
    // strength is left to the intensity. Pure red (1, 0, 0) has l = 0.2127 and becomes about
    // (4.70, 0, 0).
    f32 l = 0.2126729f * tint[0] + 0.7151522f * tint[1] + 0.072175f * tint[2];
    for (u32 i = 0; i < 3; i++) out[i] = l > 0.0f ? tint[i] / l : 1.0f;
}

u32 bloom_mips_for_quality(u32 quality) {
    static const u32 mips[4] = {4, 5, 6, 7};
    // The value is a maximum for bloom_resize, which may settle on fewer levels for a small input.
    // Levels past the table get the largest entry.
    return quality < 4 ? mips[quality] : 7u;
}

// ---- Levels and targets ----

static u32 bloom_level_size(u32 base, u32 level) {
    u32 v = base >> level;
    // The short side of a long, thin chain reaches zero first and then stays at 1 while the other
    // side goes on halving: 5 >> 3 is 0 and becomes 1.
    return v ? v : 1u;
}

// Computes sizes and the level count but touches no target. Whoever calls it on a live state
// destroys the old targets before and creates new ones after, as bloom_set_size does. A 1920 x
// 1080 input at half size gives 960 x 540, so m = 960, n = 9 and count = 8, which a maximum of 6
// then cuts to 6.
void bloom_resize(BloomState* s, u32 quarter) {
    s->quarter = quarter ? 1u : 0u;
    u32 shift = s->quarter ? 2u : 1u;
    s->base_width = s->input_width >> shift;
    s->base_height = s->input_height >> shift;
    if (!s->base_width) s->base_width = 1;
    if (!s->base_height) s->base_height = 1;
    u32 m = s->base_width > s->base_height ? s->base_width : s->base_height;
    u32 n = 0;
    while (m >> (n + 1)) n++;  // floor(log2(m))
    // Without a cap this ends the chain at a level whose longer side is 4 to 7 texels: 960 >> 7 is
    // 7. A base with a longer side below 4 keeps a single level.
    u32 count = n >= 2 ? n - 1 : 1;
    if (count > s->max_mips) count = s->max_mips;
    if (count > BLOOM_MAX_MIPS) count = BLOOM_MAX_MIPS;
    s->mip_count = count;
}

// Size, format and view count are the same for the down and up target of a level, so the passes
// can write either one with the same pipelines.
static GpuRenderTarget bloom_target(const BloomState* s, u32 level, const char* label) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = bloom_level_size(s->base_width, level);
    d.height = bloom_level_size(s->base_height, level);
    d.color_count = 1;
    d.color_formats[0] = BLOOM_FORMAT;
    d.sample_count = 1;
    d.view_count = s->views;
    return gpu_make_render_target(&d);
}

// Overwrites the handles without freeing them, so the arrays must be empty: zeroed at creation, or
// cleared by bloom_destroy_targets. Entries from mip_count on stay 0.
void bloom_create_targets(BloomState* s) {
    for (u32 i = 0; i < s->mip_count; i++) {
        s->down[i] = bloom_target(s, i, "bloom: down");
        s->up[i] = bloom_target(s, i, "bloom: up");
    }
}

static void bloom_destroy_targets(BloomState* s) {
    // Walks the whole array and not mip_count, so it frees everything even if the count has
    // changed since creation. The zeroed handles make a second call harmless.
    for (u32 i = 0; i < BLOOM_MAX_MIPS; i++) {
        if (s->down[i]) gpu_destroy_render_target(s->down[i]);
        if (s->up[i]) gpu_destroy_render_target(s->up[i]);
        s->down[i] = s->up[i] = 0;
    }
}

static GpuPipeline bloom_pipeline(const GpuPipelineDesc* from, u32 view_count) {
    // The changes go into a copy, so the description behind `from` stays as it was for the next
    // pipeline made from it.
    GpuPipelineDesc d = *from;
    renderer_fullscreen_desc(&d, BLOOM_FORMAT);
    gpu_pipeline_desc_set_view_count(&d, view_count);
    return gpu_make_pipeline(&d);
}

GpuPipeline bloom_make_prefilter_pipeline(u32 view_count) {
    return bloom_pipeline(gpu_shader_bloom_prefilter(), view_count);
}

// Expects a zeroed state, because the unused target entries are not written here. The maximum,
// input size and views must be set before bloom_resize and bloom_create_targets, which read them.
void bloom_init(BloomState* s, const RendererBloomDesc* d) {
    s->max_mips = d->mip_count ? (d->mip_count < BLOOM_MAX_MIPS ? d->mip_count : BLOOM_MAX_MIPS) : 6u;
    s->input_width = d->width;
    s->input_height = d->height;
    // A single view is stored as 0, and the targets and pipelines both take this value, so their
    // view counts agree.
    s->views = d->view_count >= 2 ? d->view_count : 0;
    bloom_resize(s, d->quarter_res);
    bloom_create_targets(s);
    s->prefilter = bloom_make_prefilter_pipeline(s->views);
    s->blur_h = bloom_pipeline(gpu_shader_bloom_blur_h(), s->views);
    s->blur_v = bloom_pipeline(gpu_shader_bloom_blur_v(), s->views);
    s->upsample = bloom_pipeline(gpu_shader_bloom_upsample(), s->views);
}

// Frees the GPU objects but not the state's own memory, which bloom_on_destroy returns to the
// allocator.
void bloom_destroy(BloomState* s) {
    bloom_destroy_targets(s);
    const GpuPipeline pipelines[] = {s->prefilter, s->blur_h, s->blur_v, s->upsample};
    for (GpuPipeline p : pipelines)
        if (p) gpu_destroy_pipeline(p);
    s->prefilter = s->blur_h = s->blur_v = s->upsample = 0;
}

GpuTexture bloom_output(const BloomState* s) {
    // With one level the upward loop has no step to run, so the prefiltered level is itself the
    // result. The texture changes whenever the targets are rebuilt, hence the bloom_publish after
    // each resize or quality change.
    GpuRenderTarget t = s->mip_count < 2 ? s->down[0] : s->up[0];
    return t ? gpu_get_render_target_color(t, 0) : 0;
}

void bloom_set_max_mips(BloomState* s, u32 count) {
    if (count < 1) count = 1;
    if (count > BLOOM_MAX_MIPS) count = BLOOM_MAX_MIPS;
    // Compared after clamping, so asking for 12 when the maximum is already 8 rebuilds nothing.
    if (count == s->max_mips) return;
    bloom_destroy_targets(s);
    s->max_mips = count;
    // Passing the stored flag back keeps a quarter-size chain at a quarter.
    bloom_resize(s, s->quarter);
    bloom_create_targets(s);
}

void bloom_set_size(BloomState* s, u32 width, u32 height) {
    // An unchanged size keeps the targets and the glow they hold.
    if (width == s->input_width && height == s->input_height) return;
    bloom_destroy_targets(s);
    s->input_width = width;
    s->input_height = height;
    bloom_resize(s, s->quarter);
    bloom_create_targets(s);
}

// ---- One frame ----

static GpuTexture colour_of(GpuRenderTarget t) {
    return gpu_get_render_target_color(t, 0);
}

// One fullscreen draw of three vertices into `target`. `b` is 0 for the passes with one source;
// the upsample binds its own level first and the lower one second.
static void bloom_pass(GpuRenderTarget target, GpuPipeline pipeline, const void* block, u32 bytes, GpuTexture a,
                       GpuTexture b) {
    GpuPassDesc p = {};
    p.render_target = target;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(pipeline);
    gpu_apply_uniform_data(0, block, bytes);
    GpuBindings bind = {};
    bind.textures[bind.texture_count++] = gpu_handle32(a);
    if (b) bind.textures[bind.texture_count++] = gpu_handle32(b);
    // When the bindings are refused the draw is skipped, but the pass still ends, so begin and end
    // stay paired.
    if (gpu_apply_bindings(&bind)) gpu_draw(3, 1);
    gpu_end_pass();
}

static BloomBlurBlock blur_block(const BloomState* s, u32 level) {
    BloomBlurBlock u = {};
    // bloom_level_size is at least 1, so neither division can hit zero.
    u.inv_width = 1.0f / (f32)bloom_level_size(s->base_width, level);
    u.inv_height = 1.0f / (f32)bloom_level_size(s->base_height, level);
    return u;
}

GpuTexture bloom_run(BloomState* s, GpuTexture hdr, const BloomRunParams* p) {
    // With nothing to read or write, no pass is recorded and the caller gets the output with
    // whatever it held before.
    if (!hdr || !s->mip_count || !s->down[0]) return bloom_output(s);
    BloomPrefilterBlock pre = {};
    // bloom_resize raises the base size to at least 1 but leaves the input size alone, so a zero
    // input is caught here.
    pre.inv_input_width = 1.0f / (f32)(s->input_width ? s->input_width : 1);
    pre.inv_input_height = 1.0f / (f32)(s->input_height ? s->input_height : 1);
    pre.clamp = p->clamp;
    pre.threshold = bloom_linear_threshold(p->threshold);
    // The knee is taken from the linear threshold, not the gamma one: a setting of 0.9 gives 0.787
    // and a knee of about 0.394.
    pre.knee = pre.threshold * 0.5f;
    gpu_texture_barrier(hdr, GPU_USE_SHADER_READ);
    bloom_pass(s->down[0], s->prefilter, &pre, sizeof pre, hdr, 0);
    // Down: each level blurred along x out of the level above, then along y in place.
    for (u32 i = 1; i < s->mip_count; i++) {
        // The x blur reads the level above, so its step is in that level's texels; the y blur
        // reads up[i], which already has the size of level i.
        BloomBlurBlock h = blur_block(s, i - 1), v = blur_block(s, i);
        gpu_texture_barrier(colour_of(s->down[i - 1]), GPU_USE_SHADER_READ);
        // up[i] is scratch space here. The upward loop later overwrites it for every level but the
        // last, so two targets per level are enough.
        bloom_pass(s->up[i], s->blur_h, &h, sizeof h, colour_of(s->down[i - 1]), 0);
        gpu_texture_barrier(colour_of(s->up[i]), GPU_USE_SHADER_READ);
        bloom_pass(s->down[i], s->blur_v, &v, sizeof v, colour_of(s->up[i]), 0);
    }
    // Up: each level mixed with the recombined levels below it.
    BloomUpsampleBlock up = {};
    up.scatter = bloom_scatter(p->scatter);
    // The counter is signed because a one-level chain starts at -1 and must not run; an unsigned
    // one would wrap.
    for (i32 i = (i32)s->mip_count - 2; i >= 0; i--) {
        // The last level's up target holds just the half-finished x blur, so its down target is
        // read instead. With 6 levels, i = 4 reads down[5] and i = 3 reads up[4].
        GpuRenderTarget lower = (u32)i + 1 == s->mip_count - 1 ? s->down[i + 1] : s->up[i + 1];
        gpu_texture_barrier(colour_of(s->down[i]), GPU_USE_SHADER_READ);
        gpu_texture_barrier(colour_of(lower), GPU_USE_SHADER_READ);
        bloom_pass(s->up[i], s->upsample, &up, sizeof up, colour_of(s->down[i]), colour_of(lower));
    }
    GpuTexture out = bloom_output(s);
    gpu_texture_barrier(out, GPU_USE_SHADER_READ);
    return out;
}

// ---- Feature callbacks ----

static void bloom_publish(RendererState* r, BloomState* s) {
    renderer_feature_publish(r, s->feature, "qv_bloom", bloom_output(s));
}

static void bloom_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (BloomState*)user;
    BloomInput in = {};
    // The block starts as "off" and is sent on every call, so a disabled frame replaces the
    // previous frame's values.
    in.texture_index = BLOOM_OFF_INDEX;
    const PostProcessingParams* pp = renderer_post_processing(r);
    // Without a colour this frame nothing runs and the block says so.
    if (s->enabled && pp && pp->bloom_intensity > 0.0f && c->inputs[0]) {
        const BloomRunParams run = {pp->bloom_threshold, pp->bloom_scatter, pp->bloom_clamp};
        GpuTexture result = bloom_run(s, c->inputs[0], &run);
        bloom_tint_normalise(in.tint, pp->bloom_tint);
        in.intensity = pp->bloom_intensity;
        in.texture_index = result ? renderer_texture_srv_index(s->views ? 2u : 0u, result) : BLOOM_OFF_INDEX;
    }
    renderer_set_uniforms(r, s->feature, "_QvBloomInput", &in, sizeof in);
}

static void bloom_on_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    auto* s = (BloomState*)user;
    bloom_set_size(s, info->resolve_width, info->resolve_height);
    // The targets may have been rebuilt, and the name must point to the new texture.
    bloom_publish(r, s);
}

static void bloom_on_quality(RendererState* r, u32 level, void* user) {
    auto* s = (BloomState*)user;
    bloom_set_max_mips(s, bloom_mips_for_quality(level));
    bloom_publish(r, s);
}

static void bloom_on_destroy(RendererState*, void* user) {
    auto* s = (BloomState*)user;
    bloom_destroy(s);
    // The allocator is stored inside the memory being freed, so a copy is taken first.
    Allocator a = s->allocator;
    a.free(a.user, s);
}

u32 renderer_bloom_add(RendererState* r, Allocator* allocator, const RendererBloomDesc* desc) {
    auto* s = (BloomState*)allocator->alloc(allocator->user, sizeof(BloomState), 16, 1);
    memset(s, 0, sizeof *s);
    // Set before the attach, since a refused attach runs bloom_on_destroy, which frees through it.
    s->allocator = *allocator;
    s->enabled = 1;
    RendererBloomDesc d = desc ? *desc : RendererBloomDesc{};
    renderer_resolve_size(r, &d.width, &d.height);
    d.view_count = renderer_multiview_count(r);
    u32 level = (u32)renderer_quality_level(r);
    // A set quality level overrides the requested mip count; with RENDERER_QUALITY_COUNT the
    // description's own count stands.
    if (level != RENDERER_QUALITY_COUNT) d.mip_count = bloom_mips_for_quality(level);
    bloom_init(s, &d);

    RendererFeatureCallbacks fns = {};
    fns.record = bloom_record;
    fns.resize = bloom_on_resize;
    fns.destroy = bloom_on_destroy;
    fns.quality = bloom_on_quality;
    RendererFeatureDesc fd;
    renderer_feature_desc_from_row(r, renderer_feature_row(BLOOM_FEATURE_NAME), nullptr, s, &fns, &fd);
    u32 h = renderer_feature_attach_or_destroy(r, &fd);
    // The state is already freed at this point and must not be touched.
    if (!h) return 0;
    s->feature = h;
    // Publishing needs the feature handle, so it waits until the attach has succeeded.
    bloom_publish(r, s);
    return h;
}

// Switches the recording without freeing targets, so turning bloom back on costs no rebuild.
BloomState* renderer_bloom_set_enabled(RendererState* r, u32 on) {
    auto* s = (BloomState*)renderer_feature_state(r, BLOOM_FEATURE_NAME);
    if (s) s->enabled = on ? 1u : 0u;
    return s;
}

BloomState* renderer_bloom_state(RendererState* r) {
    return (BloomState*)renderer_feature_state(r, BLOOM_FEATURE_NAME);
}
