// taau.cpp: temporal upscaling: the sizing rules (quality scales, jitter periods, pyramid depth)
// and the upscaler's state: hardware or software variant, its targets, resizes, the jitter.
#include "engine/rendering/features/taau.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/exposure.h"
#include "engine/rendering/features/taa.h"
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
    return 1;
}

void taau_jitter(TaauState* s, f32 projection_offsets[2], f32 out_pixels[2]) {
    f32 p[2];
    taa_jitter_step(s->frame_count, s->jitter_period, s->render_width, s->render_height, projection_offsets, p);
    s->jitter_x = p[0];
    s->jitter_y = p[1];
    s->history_index = s->frame_count & 1u;
    if (out_pixels) {
        out_pixels[0] = p[0];
        out_pixels[1] = p[1];
    }
}
