// taau.cpp: temporal upscaling: the sizing rules (quality scales, jitter periods, pyramid depth)
// and the upscaler's state: hardware or software variant, its targets, resizes, the jitter.
#include "engine/rendering/features/taau.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/exposure.h"
#include "engine/rendering/features/taa.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_queries.h"
#include "os/os_assert.h"
#include "os/os_init.h"
#include "os/os_log.h"

#define TAG "rendering"

f32 taau_quality_scale(u32 quality) {
    static const f32 k_scale[5] = {1.0f, 0.6666667f, 0.58823526f, 0.5f, 0.33333334f};
    return quality < 5 ? k_scale[quality] : 1.0f;
}

u32 taau_jitter_period(f32 scale) {
    // Written so that NaN fails the test and takes the neutral period.
    if (!(scale > 0.0f && scale <= 1.0f)) return TAAU_MIN_JITTER_PERIOD;
    f32 p = floorf(8.0f / (scale * scale) + 0.5f);
    // A tiny scale would overflow the conversion; the period only needs to cover the samples.
    if (!(p < 4294967295.0f)) return 0xFFFFFFFFu;
    u32 n = (u32)p;
    return n > TAAU_MIN_JITTER_PERIOD ? n : TAAU_MIN_JITTER_PERIOD;
}

u32 taau_mip_count(u32 width, u32 height) {
    u32 m = width > height ? width : height;
    u32 n = 1;
    while (m > 1) {
        m >>= 1;
        n++;
    }
    return n;
}

// ---- The upscaler's state ----

f32 taau_radical_inverse(u32 index, u32 base) {
    return taa_radical_inverse(index, base);
}

void taau_set_scale(TaauState* s, u32 render_width, u32 output_width) {
    s->render_scale = output_width ? (f32)render_width / (f32)output_width : 1.0f;
    s->jitter_period = taau_jitter_period(s->render_scale);
}

static const char* taau_variant_name(const TaauState* s) {
    return s->mobile ? "mobile" : "desktop";
}

static GpuTexture taau_storage(const TaauState* s, u32 format, u32 width, u32 height, u32 mips) {
    return taa_make_storage(format, width, height, mips, s->views);
}

static GpuBuffer taau_buffer(u32 size, const char* label) {
    return auto_exposure_make_buffer(size, 4, 0, label);
}

static GpuRenderTarget taau_target(const TaauState* s, const char* label, const u32* formats, u32 count, u32 width,
                                   u32 height) {
    return taa_make_target(label, formats, count, width, height, s->views);
}

static void taau_make_shared(TaauState* s) {
    u32 w = s->render_width, h = s->render_height, views = s->views > 1 ? s->views : 1;
    TaauSharedTargets* t = &s->shared;
    t->recon_prev_depth = taau_buffer((w ? w : 1) * (h ? h : 1) * views * 4, "taau recon-prev-depth");
    for (GpuTexture& d : t->dilated) d = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1);
    s->luma_mips = taau_mip_count(w, h);
    t->luma_mip = taau_storage(s, GPU_TEXTURE_FORMAT_R32F, w, h, s->luma_mips);
    t->exposure = taau_buffer(views * 8, "taau exposure");
    t->new_locks = taau_storage(s, GPU_TEXTURE_FORMAT_R32F, w, h, 1);
}

static void taau_make_desktop(TaauState* s) {
    u32 w = s->render_width, h = s->render_height;
    TaauDesktopTargets* t = &s->desktop;
    t->dilated_reactive = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA8, w, h, 1);
    t->gen_reactive = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA8, w, h, 1);
    for (u32 i = 0; i < 2; i++) {
        t->prev_pre_alpha[i] = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1);
        t->prev_post_alpha[i] = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1);
        t->accumulation[i] = taau_storage(s, GPU_TEXTURE_FORMAT_R32F, w, h, 1);
    }
    t->prepared = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1);
    static const u32 resolve[3] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8};
    for (GpuRenderTarget& r : t->resolve)
        r = taau_target(s, "taau resolve mrt", resolve, 3, s->output_width, s->output_height);
}

static void taau_make_mobile(TaauState* s) {
    TaauMobileTargets* t = &s->mobile_targets;
    static const u32 clip[2] = {GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8};
    static const u32 resolve[3] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_R8};
    for (u32 i = 0; i < 2; i++) {
        t->depthclip[i] = taau_target(s, "taau mobile depthclip", clip, 2, s->render_width, s->render_height);
        t->resolve[i] = taau_target(s, "taau mobile resolve mrt", resolve, 3, s->output_width, s->output_height);
    }
}

static void taau_make_targets(TaauState* s) {
    taau_make_shared(s);
    if (s->mobile)
        taau_make_mobile(s);
    else
        taau_make_desktop(s);
}

static void taau_free_texture(GpuTexture* t) {
    if (*t) gpu_destroy_texture(*t);
    *t = 0;
}

static void taau_free_buffer(GpuBuffer* b) {
    if (*b) gpu_destroy_buffer(*b);
    *b = 0;
}

static void taau_free_target(GpuRenderTarget* t) {
    if (*t) gpu_destroy_render_target(*t);
    *t = 0;
}

// Every software resource of either variant (the unused variant's handles are 0).
static void taau_destroy_software(TaauState* s) {
    TaauSharedTargets* sh = &s->shared;
    taau_free_buffer(&sh->recon_prev_depth);
    taau_free_buffer(&sh->exposure);
    for (GpuTexture& t : sh->dilated) taau_free_texture(&t);
    taau_free_texture(&sh->luma_mip);
    taau_free_texture(&sh->new_locks);
    TaauDesktopTargets* d = &s->desktop;
    taau_free_texture(&d->dilated_reactive);
    taau_free_texture(&d->gen_reactive);
    taau_free_texture(&d->prepared);
    for (u32 i = 0; i < 2; i++) {
        taau_free_texture(&d->prev_pre_alpha[i]);
        taau_free_texture(&d->prev_post_alpha[i]);
        taau_free_texture(&d->accumulation[i]);
        taau_free_target(&d->resolve[i]);
        taau_free_target(&s->mobile_targets.depthclip[i]);
        taau_free_target(&s->mobile_targets.resolve[i]);
    }
}

static bool taau_create_hw_upscaler(TaauState* s) {
    u32 min_w = 0, min_h = 0;
    s->range_valid = 0;
    if (gpu_temporal_upscale_render_size(s->output_width, s->output_height, &min_w, &min_h)) {
        GpuTemporalUpscaleSettings q = {};
        // The accepted range of this output size: the widest the backend reports over its qualities.
        u32 max_w = 0, max_h = 0;
        for (u32 m = 0; m < 5; m++)
            if (gpu_temporal_upscale_optimal_settings(m, s->output_width, s->output_height, &q)) {
                if (q.max_render_width > max_w) max_w = q.max_render_width;
                if (q.max_render_height > max_h) max_h = q.max_render_height;
            }
        s->min_render_width = min_w;
        s->min_render_height = min_h;
        s->max_render_width = max_w;
        s->max_render_height = max_h;
        s->range_valid = min_w <= s->render_width && s->render_width <= max_w && min_h <= s->render_height &&
                         s->render_height <= max_h;
    }
    GpuTemporalUpscalerDesc d = {};
    d.render_width = s->range_valid ? s->max_render_width : s->render_width;
    d.render_height = s->range_valid ? s->max_render_height : s->render_height;
    d.output_width = s->output_width;
    d.output_height = s->output_height;
    d.output_format = GPU_TEXTURE_FORMAT_R11G11B10F;
    d.depth_inverted = 1;
    d.mv_scale_x = -0.5f * (f32)s->render_width;
    d.mv_scale_y = 0.5f * (f32)s->render_height;
    s->hw_upscaler = gpu_make_temporal_upscaler(&d);
    s->hardware = s->hw_upscaler ? 1u : 0u;
    return s->hardware != 0;
}

// Generated from the shaders/taau*.glsl passes.
GpuPipelineDesc* gpu_shader_taau(void);
GpuPipelineDesc* gpu_shader_taau_depthclip_mobile(void);
GpuPipelineDesc* gpu_shader_taau_mobile(void);
GpuComputePipelineDesc* gpu_shader_taau_scatter(void);
GpuComputePipelineDesc* gpu_shader_taau_tcr_autogen(void);
GpuComputePipelineDesc* gpu_shader_taau_lumapyramid(void);
GpuComputePipelineDesc* gpu_shader_taau_lumadownsample(void);
GpuComputePipelineDesc* gpu_shader_taau_exposure(void);
GpuComputePipelineDesc* gpu_shader_taau_depthclip(void);
GpuComputePipelineDesc* gpu_shader_taau_lock(void);

// With two views the layered form: its textures and images are the 2D arrays of the views, each
// dispatch working on the layer its block names.
static GpuComputePipeline taau_compute(const TaauState* s, GpuComputePipelineDesc* (*made)(void), const char* name) {
    GpuComputePipelineDesc d = *made();
    if (s->views > 1 && !gpu_compute_pipeline_desc_set_multiview(&d, true))
        QV_LOG_ERROR(TAG, "taau: % has no layered twin", name);
    return gpu_make_compute_pipeline(&d);
}

// A full-screen pass into one of the upscaler's targets: its colours, 1 sample, and the targets'
// depth attachment, neither tested nor written.
static GpuPipeline taau_raster_pipeline(const TaauState* s, GpuPipelineDesc* (*made)(void), const char* name,
                                        const u32* formats, u32 count) {
    GpuPipelineDesc d = *made();
    renderer_fullscreen_desc(&d, formats[0]);
    d.color_attachment_count = count;
    for (u32 i = 1; i < count; i++) d.color_formats[i] = formats[i];
    d.no_depth = 0;
    d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    // With two views one pass draws both layers of the target, each view reading its own layers.
    if (!gpu_pipeline_desc_set_view_count(&d, s->views)) QV_LOG_ERROR(TAG, "taau: % has no multiview twin", name);
    return gpu_make_pipeline(&d);
}

static void taau_make_pipelines(TaauState* s) {
    TaauPipelines* p = &s->pipelines;
    if (!s->mobile) {
        p->tcr_autogen = taau_compute(s, gpu_shader_taau_tcr_autogen, "taau_tcr_autogen");
        p->depthclip = taau_compute(s, gpu_shader_taau_depthclip, "taau_depthclip");
    }
    p->scatter = taau_compute(s, gpu_shader_taau_scatter, "taau_scatter");
    p->lumapyramid = taau_compute(s, gpu_shader_taau_lumapyramid, "taau_lumapyramid");
    p->lumadownsample = taau_compute(s, gpu_shader_taau_lumadownsample, "taau_lumadownsample");
    p->exposure = taau_compute(s, gpu_shader_taau_exposure, "taau_exposure");
    p->lock = taau_compute(s, gpu_shader_taau_lock, "taau_lock");
    if (s->mobile) {
        static const u32 clip[2] = {GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8};
        static const u32 resolve[3] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_R8};
        p->depthclip_mobile =
            taau_raster_pipeline(s, gpu_shader_taau_depthclip_mobile, "taau_depthclip_mobile", clip, 2);
        p->resolve_mobile = taau_raster_pipeline(s, gpu_shader_taau_mobile, "taau_mobile", resolve, 3);
        return;
    }
    static const u32 resolve[3] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8};
    p->resolve = taau_raster_pipeline(s, gpu_shader_taau, "taau", resolve, 3);
}

static void taau_destroy_pipelines(TaauState* s) {
    TaauPipelines* p = &s->pipelines;
    GpuComputePipeline* computes[] = {&p->scatter,  &p->tcr_autogen, &p->lumapyramid, &p->lumadownsample,
                                      &p->exposure, &p->depthclip,   &p->lock};
    for (GpuComputePipeline* c : computes) {
        if (*c) gpu_destroy_compute_pipeline(*c);
        *c = 0;
    }
    GpuPipeline* graphics[] = {&p->resolve, &p->depthclip_mobile, &p->resolve_mobile};
    for (GpuPipeline* g : graphics) {
        if (*g) gpu_destroy_pipeline(*g);
        *g = 0;
    }
}

static void taau_select_variant(TaauState* s) {
    bool filterable = gpu_supports_float32_filtering() != 0;
    if (s->prefer_desktop) {
        if (!filterable)
            QV_LOG_ERROR(TAG,
                         "taau: the desktop variant samples R32F filtered, which this device cannot "
                         "(gpu_supports_float32_filtering); the mobile variant runs");
        s->mobile = filterable ? 0u : 1u;
    } else {
        s->mobile = s->prefer_mobile || os_is_mobile() || !filterable ? 1u : 0u;
    }
    taau_make_targets(s);
    taau_make_pipelines(s);
}

void taau_init(TaauState* s, const TaauDesc* desc) {
    const TaauDesc d = desc ? *desc : TaauDesc{};
    memset(s, 0, sizeof *s);
    s->render_width = d.render_width;
    s->render_height = d.render_height;
    s->output_width = d.output_width;
    s->output_height = d.output_height;
    s->render_scale = d.render_scale > 0.0f && d.render_scale <= 1.0f ? d.render_scale : 1.0f;
    s->jitter_period = taau_jitter_period(s->render_scale);
    s->sharpness = d.sharpness > 0.0f ? d.sharpness : 0.5f;
    s->no_hardware = d.no_hardware;
    s->prefer_mobile = d.prefer_mobile;
    s->prefer_desktop = d.prefer_desktop;
    s->hw_depth_from_structure = d.hw_depth_from_structure;
    s->views = d.layer_count >= 2 ? d.layer_count : 0;
    QV_ASSERTF(s->views <= TAAU_MAX_VIEWS, "taau_init: more views than the mobile depth-clip's per-view params hold");
    bool tried = false;
    if (!s->no_hardware && s->views <= 1 && gpu_supports_temporal_upscale()) {
        tried = true;
        if (taau_create_hw_upscaler(s)) {
            QV_LOG_INFO(TAG, "taau: hardware upscaler %x% -> %x%, input range %x%..%x%", s->render_width,
                        s->render_height, s->output_width, s->output_height, s->min_render_width, s->min_render_height,
                        s->max_render_width, s->max_render_height);
            return;
        }
    }
    taau_select_variant(s);
    const char* reason = s->no_hardware ? "not requested" : tried ? "creation failed" : "unsupported";
    QV_LOG_INFO(TAG, "taau: software % upscaler %x% -> %x% (hardware %)", taau_variant_name(s), s->render_width,
                s->render_height, s->output_width, s->output_height, reason);
}

void taau_destroy(TaauState* s) {
    if (s->hardware) {
        gpu_destroy_temporal_upscaler(s->hw_upscaler);
        s->hw_upscaler = 0;
        s->hardware = 0;
    }
    taau_destroy_software(s);
    taau_destroy_pipelines(s);
}

static void taau_store_sizes(TaauState* s, u32 rw, u32 rh, u32 ow, u32 oh) {
    s->render_width = rw;
    s->render_height = rh;
    s->output_width = ow;
    s->output_height = oh;
}

void taau_resize(TaauState* s, u32 rw, u32 rh, u32 ow, u32 oh) {
    if (rw == s->render_width && rh == s->render_height && ow == s->output_width && oh == s->output_height) return;
    taau_set_scale(s, rw, ow);
    s->history_valid = 0;
    if (s->hardware) {
        bool same_output = ow == s->output_width && oh == s->output_height;
        if (s->range_valid && same_output && s->min_render_width <= rw && rw <= s->max_render_width &&
            s->min_render_height <= rh && rh <= s->max_render_height) {
            s->render_width = rw;
            s->render_height = rh;
            return;
        }
        gpu_destroy_temporal_upscaler(s->hw_upscaler);
        s->hw_upscaler = 0;
        s->hardware = 0;
        taau_store_sizes(s, rw, rh, ow, oh);
        if (taau_create_hw_upscaler(s)) return;
        taau_select_variant(s);
        QV_LOG_WARN(TAG, "taau: hardware upscaler creation failed %x% -> %x%, software % upscaler instead", rw, rh, ow,
                    oh, taau_variant_name(s));
        return;
    }
    taau_store_sizes(s, rw, rh, ow, oh);
    if (!s->no_hardware && s->views <= 1 && gpu_supports_temporal_upscale() && taau_create_hw_upscaler(s)) {
        taau_destroy_software(s);
        taau_destroy_pipelines(s);
        QV_LOG_INFO(TAG, "taau: hardware upscaler %x% -> %x%", rw, rh, ow, oh);
        return;
    }
    taau_destroy_software(s);
    taau_make_targets(s);
}

u32 taau_promote_to_hardware(TaauState* s) {
    if (s->hardware) return 1;
    if (s->views > 1 || !gpu_supports_temporal_upscale() || !taau_create_hw_upscaler(s)) return 0;
    taau_destroy_software(s);
    taau_destroy_pipelines(s);
    return 1;
}

void taau_jitter(TaauState* s, f32 projection_offsets[2], f32 out_pixels[2]) {
    const TaaJitterStep step = {s->frame_count, s->jitter_period, s->render_width,  s->render_height,
                                &s->jitter_x,   &s->jitter_y,     &s->history_index};
    taa_jitter_step(&step, projection_offsets, out_pixels);
}

// ---- The frame ----

static void taau_read(GpuTexture t) {
    if (t) gpu_texture_barrier(t, GPU_USE_SHADER_READ);
}

static void taau_write(GpuTexture t) {
    if (t) gpu_texture_barrier(t, GPU_USE_STORAGE_WRITE);
}

static void taau_dispatch(GpuComputePipeline p, const void* block, u32 size, const GpuComputeBindings* b, u32 x,
                          u32 y) {
    gpu_apply_compute_pipeline(p);
    gpu_apply_compute_bindings(b);
    gpu_apply_compute_uniforms(0, block, size);
    gpu_dispatch(x, y, 1);
}

static u32 taau_groups(u32 n) {
    return n ? (n + 7) / 8 : 1;
}

// The views the compute passes run for, one dispatch set each (at least one).
static u32 taau_view_count(const TaauState* s) {
    return s->views > 1 ? s->views : 1;
}

// The luminance pyramid of one view and the exposure read from its last mip.
static void taau_luma_pyramid(TaauState* s, GpuTexture colour, f32 frame_ms, u32 first, u32 view) {
    const TaauPipelines* p = &s->pipelines;
    GpuTexture luma = s->shared.luma_mip;
    u32 w = s->render_width, h = s->render_height;
    taau_read(colour);
    gpu_texture_barrier_subresource(luma, 0, 1, GPU_USE_STORAGE_WRITE);
    const u32 top[4] = {view, 0, 0, 0};
    GpuComputeBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(colour);
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(luma), 0};
    taau_dispatch(p->lumapyramid, top, sizeof top, &b, taau_groups(w), taau_groups(h));
    for (u32 j = 1; j < s->luma_mips; j++) {
        gpu_texture_barrier_subresource(luma, j - 1, 2, GPU_USE_STORAGE_WRITE);
        const u32 block[4] = {j - 1, view, 0, 0};
        GpuComputeBindings d = {};
        d.storage_texture_count = 2;
        d.storage_textures[0] = {gpu_handle32(luma), j - 1};
        d.storage_textures[1] = {gpu_handle32(luma), j};
        u32 mw = w >> j, mh = h >> j;
        taau_dispatch(p->lumadownsample, block, sizeof block, &d, taau_groups(mw ? mw : 1), taau_groups(mh ? mh : 1));
    }
    gpu_texture_barrier(luma, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(s->shared.exposure, GPU_USE_STORAGE_WRITE);
    struct {
        f32 frame_ms, first, last_mip;
        u32 view;
    } e = {frame_ms, first ? 1.0f : 0.0f, (f32)(s->luma_mips - 1), view};
    GpuComputeBindings eb = {};
    eb.texture_count = 1;
    eb.textures[0] = gpu_handle32(luma);
    eb.uav_buffer_count = 1;
    eb.uav_buffers[0] = gpu_handle32(s->shared.exposure);
    taau_dispatch(p->exposure, &e, sizeof e, &eb, 1, 1);
}

// The reconstructed previous depth and the dilated motion and depth of one view.
static void taau_scatter(TaauState* s, const TaauInput* in, u32 view) {
    TaauSharedTargets* sh = &s->shared;
    u32 w = s->render_width, h = s->render_height, d = s->dilated_index;
    for (GpuTexture t : {in->structure_depth, in->motion_vectors}) taau_read(t);
    taau_write(sh->dilated[d]);
    gpu_buffer_barrier(sh->recon_prev_depth, GPU_USE_STORAGE_WRITE);
    struct {
        u32 w, h;
        f32 ow, oh;
        u32 view, zero[3];
    } scatter = {w, h, (f32)s->output_width, (f32)s->output_height, view, {0, 0, 0}};
    GpuComputeBindings b = {};
    b.texture_count = 2;
    b.textures[0] = gpu_handle32(in->structure_depth);
    b.textures[1] = gpu_handle32(in->motion_vectors);
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = gpu_handle32(sh->recon_prev_depth);
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(sh->dilated[d]), 0};
    taau_dispatch(s->pipelines.scatter, &scatter, sizeof scatter, &b, taau_groups(w), taau_groups(h));
}

// Thin-feature locks from the prepared colour (and the reconstructed depth cleared for the next
// frame, after the depth clip has read it).
static void taau_lock(TaauState* s, GpuTexture prepared, u32 view) {
    TaauSharedTargets* sh = &s->shared;
    u32 w = s->render_width, h = s->render_height;
    taau_read(prepared);
    taau_write(sh->new_locks);
    gpu_buffer_barrier(sh->recon_prev_depth, GPU_USE_STORAGE_WRITE);
    const u32 lock[4] = {w, h, view, 0};
    GpuComputeBindings l = {};
    l.texture_count = 1;
    l.textures[0] = gpu_handle32(prepared);
    l.uav_buffer_count = 1;
    l.uav_buffers[0] = gpu_handle32(sh->recon_prev_depth);
    l.storage_texture_count = 1;
    l.storage_textures[0] = {gpu_handle32(sh->new_locks), 0};
    taau_dispatch(s->pipelines.lock, lock, sizeof lock, &l, taau_groups(w), taau_groups(h));
}

static void taau_compute_passes(TaauState* s, const TaauInput* in, u32 first, u32 view) {
    const TaauPipelines* p = &s->pipelines;
    TaauSharedTargets* sh = &s->shared;
    TaauDesktopTargets* dt = &s->desktop;
    u32 w = s->render_width, h = s->render_height, gx = taau_groups(w), gy = taau_groups(h);
    u32 cur = s->history_index, prev = cur ^ 1u, d = s->dilated_index;
    taau_scatter(s, in, view);
    // The reactive mask and this frame's opaque and full colours.
    for (GpuTexture t : {in->opaque_colour, in->colour, dt->prev_pre_alpha[prev], dt->prev_post_alpha[prev]})
        taau_read(t);
    for (GpuTexture t : {dt->gen_reactive, dt->prev_pre_alpha[cur], dt->prev_post_alpha[cur]}) taau_write(t);
    struct {
        f32 threshold, scale, binary, limit;
        u32 view, zero[3];
    } reactive = {0.05f, 1.0f, 1.0f, 0.9f, view, {0, 0, 0}};
    GpuComputeBindings r = {};
    for (GpuTexture t :
         {in->opaque_colour, in->colour, in->motion_vectors, dt->prev_pre_alpha[prev], dt->prev_post_alpha[prev]})
        r.textures[r.texture_count++] = gpu_handle32(t);
    for (GpuTexture t : {dt->gen_reactive, dt->prev_pre_alpha[cur], dt->prev_post_alpha[cur]})
        r.storage_textures[r.storage_texture_count++] = {gpu_handle32(t), 0};
    taau_dispatch(p->tcr_autogen, &reactive, sizeof reactive, &r, gx, gy);
    taau_luma_pyramid(s, in->colour, in->frame_ms, first, view);
    // The depth clip.
    for (GpuTexture t : {sh->dilated[d], dt->gen_reactive, sh->dilated[d ^ 1u], dt->accumulation[prev]}) taau_read(t);
    for (GpuTexture t : {dt->prepared, dt->dilated_reactive, dt->accumulation[cur]}) taau_write(t);
    gpu_buffer_barrier(sh->recon_prev_depth, GPU_USE_SHADER_READ);
    const TaauView& v = in->views[view < 4 ? view : 0];
    struct {
        u32 w, h;
        f32 near_plane, far_plane, tan_scale, ow, oh;
        u32 reset, view, zero[3];
    } clip = {w,
              h,
              v.near_plane,
              v.far_plane,
              sqrtf(1.0f + v.tan_x * v.tan_x + v.tan_y * v.tan_y),
              (f32)s->output_width,
              (f32)s->output_height,
              first,
              view,
              {0, 0, 0}};
    GpuComputeBindings c = {};
    c.srv_buffer_count = 1;
    c.srv_buffers[0] = gpu_handle32(sh->recon_prev_depth);
    for (GpuTexture t : {in->colour, sh->dilated[d], in->motion_vectors, dt->gen_reactive, sh->dilated[d ^ 1u],
                         dt->accumulation[prev]})
        c.textures[c.texture_count++] = gpu_handle32(t);
    for (GpuTexture t : {dt->prepared, dt->dilated_reactive, dt->accumulation[cur]})
        c.storage_textures[c.storage_texture_count++] = {gpu_handle32(t), 0};
    taau_dispatch(p->depthclip, &clip, sizeof clip, &c, gx, gy);
    taau_lock(s, dt->prepared, view);
}

// The resolve passes' block.
struct TaauResolveBlock {
    u32 reset;
    f32 jitter_x, jitter_y_up;
    u32 period;
    f32 zero;
    f32 exposure_ratio;
    u32 jitter_index, zero2;
};
static_assert(sizeof(TaauResolveBlock) == 32, "taau resolve block layout");

static TaauResolveBlock taau_resolve_block(const TaauState* s, u32 first) {
    return {
        first, s->jitter_x, -s->jitter_y, s->jitter_period, 0.0f, s->exposure_ratio, s->frame_count % s->jitter_period,
        0};
}

// One full-screen raster pass: the block in slot 0, `buffer` in storage slot 0, the textures in
// order.
static void taau_raster(GpuRenderTarget target, GpuPipeline pipeline, const void* block, u32 size, GpuBuffer buffer,
                        const GpuTexture* reads, u32 count) {
    for (u32 i = 0; i < count; i++) taau_read(reads[i]);
    gpu_buffer_barrier(buffer, GPU_USE_SHADER_READ);
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(pipeline);
    gpu_apply_uniform_data(0, block, size);
    GpuBindings b = {};
    b.storage_buffer_count = 1;
    b.storage_buffers[0] = gpu_handle32(buffer);
    for (u32 i = 0; i < count; i++) b.textures[b.texture_count++] = gpu_handle32(reads[i]);
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
    gpu_end_pass();
}

static void taau_clear(GpuRenderTarget target) {
    GpuPassDesc clear = {};
    clear.render_target = target;
    gpu_begin_pass(&clear);
    gpu_end_pass();
}

static GpuTexture taau_colour(GpuRenderTarget t, u32 index) {
    return gpu_get_render_target_color(t, index);
}

static GpuTexture taau_run_desktop(TaauState* s, const TaauInput* in, u32 first) {
    TaauSharedTargets* sh = &s->shared;
    TaauDesktopTargets* dt = &s->desktop;
    u32 cur = s->history_index, prev = cur ^ 1u, d = s->dilated_index;
    if (first) taau_clear(dt->resolve[prev]);
    for (u32 v = 0; v < taau_view_count(s); v++) taau_compute_passes(s, in, first, v);
    const GpuTexture reads[9] = {taau_colour(dt->resolve[prev], 0),
                                 taau_colour(dt->resolve[prev], 1),
                                 taau_colour(dt->resolve[prev], 2),
                                 dt->prepared,
                                 sh->dilated[d],
                                 dt->dilated_reactive,
                                 sh->new_locks,
                                 sh->luma_mip,
                                 dt->accumulation[cur]};
    TaauResolveBlock u = taau_resolve_block(s, first);
    taau_raster(dt->resolve[cur], s->pipelines.resolve, &u, sizeof u, sh->exposure, reads, 9);
    return taau_colour(dt->resolve[cur], 0);
}

static GpuTexture taau_run_mobile(TaauState* s, const TaauInput* in, u32 first) {
    TaauSharedTargets* sh = &s->shared;
    TaauMobileTargets* m = &s->mobile_targets;
    u32 cur = s->history_index, prev = cur ^ 1u, d = s->dilated_index;
    if (first) {
        taau_clear(m->resolve[prev]);
        taau_clear(m->depthclip[prev]);
    }
    for (u32 v = 0; v < taau_view_count(s); v++) {
        taau_scatter(s, in, v);
        taau_luma_pyramid(s, in->colour, in->frame_ms, first, v);
    }
    struct {
        f32 views[2][4];
        u32 sizes[4];
        f32 flags[4];
    } clip = {};
    for (u32 v = 0; v < 2; v++) {
        const TaauView& tv = in->views[v];
        clip.views[v][0] = tv.near_plane;
        clip.views[v][1] = tv.far_plane;
        clip.views[v][2] = sqrtf(1.0f + tv.tan_x * tv.tan_x + tv.tan_y * tv.tan_y);
    }
    clip.sizes[0] = s->render_width;
    clip.sizes[1] = s->render_height;
    clip.sizes[2] = s->output_width;
    clip.sizes[3] = s->output_height;
    clip.flags[0] = first ? 1.0f : 0.0f;
    static_assert(sizeof clip == 64, "mobile depth clip block");
    const GpuTexture clip_reads[6] = {in->colour,        sh->dilated[d],      in->motion_vectors,
                                      in->frame_texture, sh->dilated[d ^ 1u], taau_colour(m->depthclip[prev], 1)};
    taau_raster(m->depthclip[cur], s->pipelines.depthclip_mobile, &clip, sizeof clip, sh->recon_prev_depth, clip_reads,
                6);
    GpuTexture prepared = taau_colour(m->depthclip[cur], 0), masks = taau_colour(m->depthclip[cur], 1);
    for (u32 v = 0; v < taau_view_count(s); v++) taau_lock(s, prepared, v);
    const GpuTexture reads[8] = {prepared,
                                 taau_colour(m->resolve[prev], 0),
                                 sh->dilated[d],
                                 masks,
                                 taau_colour(m->resolve[prev], 1),
                                 taau_colour(m->resolve[prev], 2),
                                 sh->new_locks,
                                 sh->luma_mip};
    TaauResolveBlock u = taau_resolve_block(s, first);
    taau_raster(m->resolve[cur], s->pipelines.resolve_mobile, &u, sizeof u, sh->exposure, reads, 8);
    return taau_colour(m->resolve[cur], 0);
}

GpuTexture taau_run(TaauState* s, const TaauInput* in) {
    f32 a = in->exposure > 0.0f ? in->exposure : 1.0f;
    bool first = !s->history_valid;
    s->exposure_ratio = first ? 1.0f : exposure_ratio(a, s->previous_exposure);
    s->previous_exposure = a;
    if (s->hardware) {
        if (first) s->first_exposure = a;
        f32 pre_exposure = exposure_ratio(a, s->first_exposure);
        GpuTexture depth = s->hw_depth_from_structure ? in->structure_depth : in->depth;
        GpuTemporalUpscaleInputs u = {in->colour,  depth,           in->motion_vectors, s->jitter_x,
                                      s->jitter_y, first ? 1u : 0u, pre_exposure};
        gpu_temporal_upscale(s->hw_upscaler, &u);
        s->frame_count++;
        s->history_valid = 1;
        return gpu_temporal_upscaler_output(s->hw_upscaler);
    }
    // The targets alternate with the frame count, as the jitter does (also when nothing asked
    // for the jitter this frame).
    s->history_index = s->frame_count & 1u;
    GpuTexture out = s->mobile ? taau_run_mobile(s, in, first ? 1u : 0u) : taau_run_desktop(s, in, first ? 1u : 0u);
    s->frame_count++;
    s->history_valid = 1;
    s->history_index ^= 1u;
    s->dilated_index ^= 1u;
    return out;
}
