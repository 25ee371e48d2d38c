// temporal.cpp: the temporal feature: creation, the record function, the jitter source and the
// setters by name.
#include "engine/rendering/features/temporal.h"

#include <string.h>

#include "engine/rendering/features/front_end.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_pass.h"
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

static void temporal_jitter(RendererState*, void* user, f32 out_pixels[2]) {
    taa_jitter(&((TemporalState*)user)->taa, nullptr, out_pixels);
}

// A missing frame texture reads as black (no motion, no depth).
static GpuTexture temporal_or_black(RendererState* r, GpuTexture t, u32 views) {
    return t ? t : renderer_default_texture(r, views > 1 ? 2 : 0, BLACK_DEFAULT);
}

static void temporal_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (TemporalState*)user;
    if (!s->enabled || !c->inputs[0]) return;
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
    taa_resize(&((TemporalState*)user)->taa, info->render_width, info->render_height);
}

static void temporal_invalidate(RendererState*, u32 flag, void* user) {
    auto* s = (TemporalState*)user;
    if (flag != RENDERER_FEATURE_EVENT_CAMERA_CUT) return;
    s->taa.history_valid = 0;
    s->taa.frame_count = 0;
}

static void temporal_destroy(RendererState*, void* user) {
    auto* s = (TemporalState*)user;
    taa_destroy(&s->taa);
    Allocator a = s->allocator;
    a.free(a.user, s);
}

u32 renderer_temporal_add(RendererState* r, Allocator* allocator, const RendererTemporalDesc* desc) {
    const RendererTemporalDesc d = desc ? *desc : RendererTemporalDesc{};
    if (r->render_mode == QV_RENDERER_MODE_TAAU) {
        QV_LOG_ERROR("features", "renderer_temporal_add: temporal upscaling is not available yet; no qv_taau");
        return 0;
    }
    auto* s = (TemporalState*)allocator->alloc(allocator->user, sizeof(TemporalState), 16, 1);
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    s->enabled = 1;
    u32 w = 0, h = 0;
    renderer_render_size(r, &w, &h);
    // The final pass sharpens TAA's result; the standalone pass stays off.
    TaaDesc td = {w, h, 0, 0.0f, 1, d.no_hardware, renderer_view_count(r)};
    taa_init(&s->taa, &td);

    RendererFeatureCallbacks fns = {};
    fns.record = temporal_record;
    fns.resize = temporal_resize;
    fns.invalidate = temporal_invalidate;
    fns.destroy = temporal_destroy;
    RendererFeatureDesc fd;
    renderer_feature_desc_from_row(r, renderer_feature_row(TAA_NAME), nullptr, s, &fns, &fd);
    u32 handle = renderer_feature_attach_or_destroy(r, &fd);
    if (!handle) return 0;
    s->feature = handle;
    renderer_set_jitter_source(r, handle, temporal_jitter, s);
    return handle;
}

TemporalState* renderer_temporal_set_enabled(RendererState* r, u32 enabled) {
    TemporalState* s = temporal_find(r);
    if (s) s->enabled = enabled ? 1u : 0u;
    return s;
}

u32 renderer_temporal_uses_hardware(RendererState* r) {
    TemporalState* s = temporal_find(r);
    return s ? s->taa.hardware : 0u;
}

TemporalState* renderer_temporal_state(RendererState* r) {
    return temporal_find(r);
}
