// temporal.cpp: the temporal feature: creation, the record function, the jitter source and the
// setters by name.
#include "engine/rendering/features/temporal.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_upscaler.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view_pass.h"
#include "os/os_log.h"

#define TAA_NAME "qv_taa"
#define TAAU_NAME "qv_taau"
#define BLACK_DEFAULT 3

static TemporalState* temporal_find(RendererState* r) {
    return (TemporalState*)renderer_feature_state_either(r, TAA_NAME, TAAU_NAME);
}

// The Halton step's offsets move the projection against the pixel jitter, so that render pixel i
// samples the scene at i + 0.5 + jitter, where the resolve passes look for it. While disabled
// nothing resolves the jitter: the projection stays as the camera made it.
static void temporal_jitter(RendererState*, void* user, f32 proj[16], f32 out_pixels[2]) {
    auto* s = (TemporalState*)user;
    if (!s->enabled) {
        out_pixels[0] = out_pixels[1] = 0.0f;
        return;
    }
    f32 offsets[2] = {0.0f, 0.0f};
    if (s->upscaling)
        taau_jitter(&s->taau, offsets, out_pixels);
    else
        taa_jitter(&s->taa, offsets, out_pixels);
    projection_offset(proj, offsets);
}

// A missing frame texture reads as black (no motion, no depth).
static GpuTexture temporal_or_black(RendererState* r, GpuTexture t, u32 views) {
    return t ? t : renderer_default_texture(r, views > 1 ? 2 : 0, BLACK_DEFAULT);
}

// The TAAU form: promotion once the hardware loader has finished, the frame time, the views'
// cameras, the upscale.
static void temporal_upscale(RendererState* r, RendererPhaseContext* c, TemporalState* s) {
    if (s->promote && !gpu_temporal_upscale_pending()) {
        s->promote = 0;
        if (taau_promote_to_hardware(&s->taau)) {
            QV_LOG_INFO("features", "upscale: promoted to hardware");
            renderer_request_render_size_change(r);
        }
    }
    f32 ms = s->time_known ? (c->time - s->previous_time) * 1000.0f : 16.6f;
    s->previous_time = c->time;
    s->time_known = 1;
    u32 views = s->taau.views > 1 ? s->taau.views : 1;
    TaauInput in = {};
    in.colour = c->inputs[0];
    in.motion_vectors = temporal_or_black(r, c->inputs[2], views);
    in.frame_texture = temporal_or_black(r, c->inputs[3], views);
    in.opaque_colour = temporal_or_black(r, c->inputs[4], views);
    in.structure_depth = temporal_or_black(r, c->inputs[5], views);
    in.depth = temporal_or_black(r, c->inputs[6], views);
    in.frame_ms = ms;
    u32 w = 0, h = 0;
    renderer_render_size(r, &w, &h);
    f32 aspect = h ? (f32)w / (f32)h : 1.0f;
    for (u32 v = 0; v < views && v < 4; v++) {
        const Camera* cam = views > 1 ? renderer_view_camera(r, v) : c->camera;
        if (!cam) cam = c->camera;
        if (!cam) continue;
        f32 t[4];  // left, right, bottom, top
        camera_tangents(cam, aspect, t);
        in.views[v] = {cam->near_plane, cam->far_plane, fmaxf(fabsf(t[0]), fabsf(t[1])),
                       fmaxf(fabsf(t[2]), fabsf(t[3]))};
    }
    in.exposure = renderer_exposure(r);
    GpuTexture out = taau_run(&s->taau, &in);
    renderer_set_post_color(r, out);
    renderer_set_final_sharpen(r, s->taau.sharpness, s->taau.hardware ? 1 : 2);
}

static void temporal_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (TemporalState*)user;
    if (!s->enabled || !c->inputs[0]) return;
    if (s->upscaling) {
        temporal_upscale(r, c, s);
        return;
    }
    u32 views = s->taa.views;
    TaaInput in = {};
    in.colour = c->inputs[0];
    in.motion_vectors = temporal_or_black(r, c->inputs[2], views);
    in.frame_texture = temporal_or_black(r, c->inputs[3], views);
    in.depth = temporal_or_black(r, c->inputs[6], views);
    in.exposure = renderer_exposure(r);
    GpuTexture out = taa_run(&s->taa, &in);
    renderer_set_post_color(r, out);
    renderer_set_final_sharpen(r, s->taa.sharpness, 1);
}

static void temporal_resize(RendererState*, const RendererResizeInfo* info, void* user) {
    auto* s = (TemporalState*)user;
    if (s->upscaling)
        taau_resize(&s->taau, info->render_width, info->render_height, info->resolve_width, info->resolve_height);
    else
        taa_resize(&s->taa, info->render_width, info->render_height);
}

static void temporal_invalidate(RendererState*, u32 flag, void* user) {
    auto* s = (TemporalState*)user;
    if (flag != RENDERER_FEATURE_EVENT_CAMERA_CUT) return;
    s->taa.history_valid = 0;
    s->taa.frame_count = 0;
    s->taau.history_valid = 0;
    s->taau.frame_count = 0;
}

static void temporal_destroy(RendererState*, void* user) {
    auto* s = (TemporalState*)user;
    if (s->upscaling)
        taau_destroy(&s->taau);
    else
        taa_destroy(&s->taa);
    Allocator a = s->allocator;
    a.free(a.user, s);
}

u32 renderer_temporal_add(RendererState* r, Allocator* allocator, const RendererTemporalDesc* desc) {
    const RendererTemporalDesc d = desc ? *desc : RendererTemporalDesc{};
    auto* s = (TemporalState*)allocator->alloc(allocator->user, sizeof(TemporalState), 16, 1);
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    s->enabled = 1;
    s->upscaling = renderer_uses_taau(r) ? 1u : 0u;
    u32 w = 0, h = 0, ow = 0, oh = 0;
    renderer_render_size(r, &w, &h);
    if (s->upscaling) {
        renderer_resolve_size(r, &ow, &oh);
        s->promote = d.promote_when_loaded;
        // The ratio of the sizes themselves: an upscale quality sets them, not the render scale.
        TaauDesc ud = {w,
                       h,
                       ow,
                       oh,
                       ow ? (f32)w / (f32)ow : 1.0f,
                       0.5f,
                       d.no_hardware,
                       d.prefer_mobile,
                       d.prefer_desktop,
                       d.hw_depth_from_structure,
                       renderer_multiview_count(r)};
        taau_init(&s->taau, &ud);
    } else {
        // The final pass sharpens TAA's result; the standalone pass stays off.
        TaaDesc td = {w, h, 0, 0.0f, 1, d.no_hardware, renderer_view_count(r)};
        taa_init(&s->taa, &td);
    }

    RendererFeatureCallbacks fns = {};
    fns.record = temporal_record;
    fns.resize = temporal_resize;
    fns.invalidate = temporal_invalidate;
    fns.destroy = temporal_destroy;
    RendererFeatureDesc fd;
    renderer_feature_desc_from_row(r, renderer_feature_row(TAA_NAME), s->upscaling ? TAAU_NAME : nullptr, s, &fns, &fd);
    u32 handle = renderer_feature_attach_or_destroy(r, &fd);
    if (!handle) return 0;
    s->feature = handle;
    renderer_set_jitter_source(r, handle, temporal_jitter, s);
    return handle;
}

TemporalState* renderer_temporal_set_enabled(RendererState* r, u32 enabled) {
    TemporalState* s = temporal_find(r);
    if (!s) return s;
    u32 on = enabled ? 1u : 0u;
    // The history stopped with the last frame before the switch: the camera has moved since, and
    // one frame's motion vectors cannot bring it back.
    if (on && !s->enabled) {
        s->taa.history_valid = 0;
        s->taau.history_valid = 0;
    }
    s->enabled = on;
    return s;
}

u32 renderer_temporal_uses_hardware(RendererState* r) {
    TemporalState* s = temporal_find(r);
    if (!s) return 0u;
    return s->upscaling ? s->taau.hardware : s->taa.hardware;
}

TemporalState* renderer_temporal_state(RendererState* r) {
    return temporal_find(r);
}
