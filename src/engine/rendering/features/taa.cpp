// taa.cpp: temporal anti-aliasing: the Halton jitter, history targets, the blend and sharpening
// passes, and the hardware path where a device offers one.
#include "engine/rendering/features/taa.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_queries.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define TAG "rendering"
#define TAA_HISTORY_FORMAT GPU_TEXTURE_FORMAT_R11G11B10F

// Generated from shaders/taa.glsl (with a multiview twin) and shaders/cas.glsl.
GpuPipelineDesc* gpu_shader_taa(void);
GpuComputePipelineDesc* gpu_shader_cas(void);

f32 taa_radical_inverse(u32 index, u32 base) {
    if (base < 2) return 0.0f;
    // Digits in unsigned arithmetic, the sum in double: exact for every index of a period.
    double inv = 1.0 / (double)base, f = inv, r = 0.0;
    while (index) {
        r += f * (double)(index % base);
        index /= base;
        f *= inv;
    }
    return (f32)r;
}

u32 taa_jitter_period(u32 requested) {
    if (!requested) return 16u;
    return requested < TAA_MAX_JITTER_PERIOD ? requested : TAA_MAX_JITTER_PERIOD;
}

GpuPipeline taa_make_pipeline(u32 view_count) {
    GpuPipelineDesc d = *gpu_shader_taa();
    renderer_fullscreen_desc(&d, TAA_HISTORY_FORMAT);
    // The history targets carry a depth attachment; the pass neither tests nor writes it.
    d.no_depth = 0;
    d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    gpu_pipeline_desc_set_view_count(&d, view_count);
    return gpu_make_pipeline(&d);
}

GpuRenderTarget taa_make_target(const char* label, const u32* formats, u32 count, u32 width, u32 height, u32 views) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = width ? width : 1;
    d.height = height ? height : 1;
    d.color_count = count;
    for (u32 i = 0; i < count && i < 8; i++) d.color_formats[i] = formats[i];
    d.sample_count = 1;
    d.needs_depth = 1;
    d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    d.view_count = views > 1 ? views : 0;
    return gpu_make_render_target(&d);
}

GpuTexture taa_make_storage(u32 format, u32 width, u32 height, u32 mips, u32 views) {
    GpuStorageTextureDesc d = {};
    d.kind = views > 1 ? GPU_TEXTURE_KIND_ARRAY : GPU_TEXTURE_KIND_2D;
    d.format = format;
    d.width = width ? width : 1;
    d.height = height ? height : 1;
    d.layers = views > 1 ? views : 1;
    d.mips = mips;
    return gpu_make_storage_texture(&d);
}

static GpuRenderTarget taa_history_target(const TaaState* s) {
    static const u32 format = TAA_HISTORY_FORMAT;
    return taa_make_target("taa history", &format, 1, s->width, s->height, s->views);
}

static void taa_make_cas_out(TaaState* s) {
    s->cas_out = taa_make_storage(GPU_TEXTURE_FORMAT_RGBA16F, s->width, s->height, 1, 1);
}

static void taa_make_targets(TaaState* s) {
    s->history[0] = taa_history_target(s);
    s->history[1] = taa_history_target(s);
    if (s->sharpen_enabled) taa_make_cas_out(s);
}

static void taa_destroy_targets(TaaState* s) {
    for (GpuRenderTarget& t : s->history) {
        if (t) gpu_destroy_render_target(t);
        t = 0;
    }
    if (s->cas_out) gpu_destroy_texture(s->cas_out);
    s->cas_out = 0;
}

static bool taa_create_hw_upscaler(TaaState* s) {
    GpuTemporalUpscalerDesc d = {};
    d.render_width = d.output_width = s->width;
    d.render_height = d.output_height = s->height;
    d.output_format = TAA_HISTORY_FORMAT;
    d.depth_inverted = 1;
    d.mv_scale_x = -0.5f * (f32)s->width;
    d.mv_scale_y = 0.5f * (f32)s->height;
    s->hw_upscaler = gpu_make_temporal_upscaler(&d);
    s->hardware = s->hw_upscaler ? 1u : 0u;
    return s->hardware != 0;
}

void taa_init(TaaState* s, const TaaDesc* desc) {
    const TaaDesc d = desc ? *desc : TaaDesc{};
    memset(s, 0, sizeof *s);
    s->width = d.width;
    s->height = d.height;
    s->views = d.view_count > 1 ? d.view_count : 1;
    s->jitter_period = taa_jitter_period(d.jitter_period);
    s->sharpness = d.sharpness > 0.0f ? d.sharpness : 0.4f;
    s->sharpen_enabled = s->views < 2 && !d.no_sharpen ? 1u : 0u;
    const f32 constants[6] = {1.5f, 1.0f, 64.0f, 0.005f, 0.03125f, 0.125f};
    memcpy(s->constants, constants, sizeof constants);
    if (s->views < 2 && !d.no_hardware && gpu_supports_temporal_upscale() && taa_create_hw_upscaler(s)) return;
    taa_make_targets(s);
    s->taa_pipeline = taa_make_pipeline(s->views);
    s->cas_pipeline = gpu_make_compute_pipeline(gpu_shader_cas());
}

void taa_destroy(TaaState* s) {
    if (s->hardware) {
        gpu_destroy_temporal_upscaler(s->hw_upscaler);
        s->hw_upscaler = 0;
        s->hardware = 0;
        return;
    }
    taa_destroy_targets(s);
    if (s->taa_pipeline) gpu_destroy_pipeline(s->taa_pipeline);
    if (s->cas_pipeline) gpu_destroy_compute_pipeline(s->cas_pipeline);
    s->taa_pipeline = 0;
    s->cas_pipeline = 0;
}

void taa_resize(TaaState* s, u32 width, u32 height) {
    if (width == s->width && height == s->height) return;
    if (s->hardware) {
        gpu_destroy_temporal_upscaler(s->hw_upscaler);
        s->width = width;
        s->height = height;
        QV_ASSERTF(taa_create_hw_upscaler(s), "taa_resize: hw upscaler recreation failed");
    } else {
        taa_destroy_targets(s);
        s->width = width;
        s->height = height;
        taa_make_targets(s);
    }
    s->history_valid = 0;
}

void taa_jitter_step(const TaaJitterStep* step, f32 projection_offsets[2], f32 out_pixels[2]) {
    u32 n = step->frame_count % (step->period ? step->period : 1u) + 1u;
    f32 hx = taa_radical_inverse(n, 2), hy = taa_radical_inverse(n, 3);
    *step->jitter_x = hx - 0.5f;
    *step->jitter_y = hy - 0.5f;
    *step->history_index = step->frame_count & 1u;
    if (projection_offsets) {
        projection_offsets[0] -= (2.0f * hx - 1.0f) / (f32)(step->width ? step->width : 1);
        projection_offsets[1] -= (2.0f * hy - 1.0f) / (f32)(step->height ? step->height : 1);
    }
    if (out_pixels) {
        out_pixels[0] = hx - 0.5f;
        out_pixels[1] = hy - 0.5f;
    }
}

void taa_jitter(TaaState* s, f32 projection_offsets[2], f32 out_pixels[2]) {
    const TaaJitterStep step = {s->frame_count, s->jitter_period, s->width,         s->height,
                                &s->jitter_x,   &s->jitter_y,     &s->history_index};
    taa_jitter_step(&step, projection_offsets, out_pixels);
}

void taa_fill_block(const TaaState* s, f32 exposure_ratio, TaaBlock* u) {
    memset(u, 0, sizeof *u);
    u->reset = s->history_valid ? 0.0f : 1.0f;
    u->blend_min = s->constants[4];
    u->blend_max = s->constants[5];
    u->clip_gamma = s->constants[0];
    u->luma_weight = s->constants[1];
    u->motion_scale = s->constants[2];
    u->motion_floor = s->constants[3];
    u->exposure_ratio = exposure_ratio;
    u->jitter_index = s->frame_count % s->jitter_period;
}

static void taa_barrier(GpuTexture t) {
    if (t) gpu_texture_barrier(t, GPU_USE_SHADER_READ);
}

GpuTexture taa_run(TaaState* s, const TaaInput* in) {
    f32 a = in->exposure > 0.0f ? in->exposure : 1.0f;
    bool first = !s->history_valid;
    f32 ratio = first ? 1.0f : exposure_ratio(a, s->previous_exposure);
    s->previous_exposure = a;
    if (s->hardware) {
        if (first) s->first_exposure = a;
        f32 pre_exposure = exposure_ratio(a, s->first_exposure);
        GpuTemporalUpscaleInputs u = {in->colour,  in->depth,       in->motion_vectors, s->jitter_x,
                                      s->jitter_y, first ? 1u : 0u, pre_exposure};
        gpu_temporal_upscale(s->hw_upscaler, &u);
        s->frame_count++;
        s->history_valid = 1;
        return gpu_temporal_upscaler_output(s->hw_upscaler);
    }
    // The targets alternate with the frame count, as the jitter does (also when nothing asked
    // for the jitter this frame).
    s->history_index = s->frame_count & 1u;
    GpuRenderTarget current = s->history[s->history_index], previous = s->history[s->history_index ^ 1u];
    GpuTexture previous_colour = gpu_get_render_target_color(previous, 0);
    if (first) {
        GpuPassDesc clear = {};
        clear.render_target = previous;
        gpu_begin_pass(&clear);
        gpu_end_pass();
    }
    const GpuTexture reads[5] = {in->colour, previous_colour, in->motion_vectors, in->depth, in->frame_texture};
    for (GpuTexture t : reads) taa_barrier(t);
    TaaBlock u;
    taa_fill_block(s, ratio, &u);
    GpuPassDesc p = {};
    p.render_target = current;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(s->taa_pipeline);
    gpu_apply_uniform_data(0, &u, sizeof u);
    GpuBindings b = {};
    for (GpuTexture t : reads) b.textures[b.texture_count++] = gpu_handle32(t);
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
    gpu_end_pass();
    s->frame_count++;
    s->history_valid = 1;
    GpuTexture result = gpu_get_render_target_color(current, 0);
    if (!s->sharpen_enabled || !s->cas_out || !s->cas_pipeline) return result;
    taa_barrier(result);
    gpu_texture_barrier(s->cas_out, GPU_USE_STORAGE_WRITE);
    const f32 block[4] = {s->sharpness, 0.0f, 0.0f, 0.0f};
    gpu_apply_compute_pipeline(s->cas_pipeline);
    GpuComputeBindings cb = {};
    cb.texture_count = 1;
    cb.textures[0] = gpu_handle32(result);
    cb.storage_texture_count = 1;
    cb.storage_textures[0] = {gpu_handle32(s->cas_out), 0};
    gpu_apply_compute_bindings(&cb);
    gpu_apply_compute_uniforms(0, block, sizeof block);
    gpu_dispatch((s->width + 7) / 8, (s->height + 7) / 8, 1);
    gpu_texture_barrier(s->cas_out, GPU_USE_SHADER_READ);
    return s->cas_out;
}

void taa_set_sharpen_enabled(TaaState* s, u32 enabled) {
    if (enabled && s->views > 1) {
        QV_LOG_ERROR(
            TAG, "taa_set_sharpen_enabled: the standalone CAS pass is mono; a stereo TAA sharpens in the final pass");
        return;
    }
    s->sharpen_enabled = enabled ? 1u : 0u;
    if (s->sharpen_enabled && !s->cas_out && !s->hardware) taa_make_cas_out(s);
}

void taa_set_sharpness(TaaState* s, f32 amount) {
    s->sharpness = amount;
}
