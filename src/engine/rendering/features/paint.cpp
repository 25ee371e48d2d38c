// paint.cpp: the "qv_paint" front end, its callbacks, setters and getters.
#include "engine/rendering/features/paint.h"

#include <string.h>

#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// The colour after the resolve, and the depth: the resolved R32F copy when the context carries
// one, else the scene depth.
static void paint_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (RendererPaintState*)user;
    // The camera is needed for its inverse view-projection. Returning here, as with a missing
    // depth below, leaves the renderer's post colour as it was.
    if (!c->camera || !c->inputs[0]) return;
    bool r32f = c->inputs[7] != 0;
    GpuTexture depth = r32f ? c->inputs[7] : c->inputs[6];
    if (!depth) return;
    u32 w, h;
    // The filter gets the render size here, while add and resize size its targets from the resolve
    // size; the two can differ.
    renderer_render_size(r, &w, &h);
    GpuTexture out = paint_execute(&s->paint, c->inputs[0], depth, r32f, w, h, c->camera->inv_view_proj, &s->params);
    // A 0 result means no filtered frame, so the later steps go on reading the colour they already
    // had.
    if (out) renderer_set_post_color(r, out);
}

static void paint_on_resize(RendererState*, const RendererResizeInfo* info, void* user) {
    paint_resize(&((RendererPaintState*)user)->paint, info->resolve_width, info->resolve_height);
}

static void paint_on_quality(RendererState*, u32 level, void* user) {
    ((RendererPaintState*)user)->low_quality = level == RENDERER_QUALITY_LOW ? 1u : 0u;
}

static int paint_when(void* user) {
    auto* s = (RendererPaintState*)user;
    // Both conditions must hold: setting the enable word while the quality is low does not start
    // the filter until the level changes.
    return s->params.enabled != 0 && !s->low_quality;
}

static void paint_on_destroy(RendererState*, void* user) {
    auto* s = (RendererPaintState*)user;
    paint_destroy(&s->paint);
    // The allocator is copied out first because it is stored in the very block being freed.
    Allocator a = s->allocator;
    a.free(a.user, s);
}

u32 renderer_paint_add(RendererState* r, Allocator* allocator, const PaintParams* params) {
    QV_ASSERTF(is_main_thread(), "renderer_paint_add: main thread only");
    auto* s = (RendererPaintState*)allocator->alloc(allocator->user, sizeof(RendererPaintState), 16, 1);
    // Zeroing also starts low_quality at 0, so the filter counts as allowed until the quality
    // callback reports the low level.
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    if (params)
        s->params = *params;
    else
        paint_params_default(&s->params);
    u32 w, h;
    renderer_resolve_size(r, &w, &h);
    paint_init(&s->paint, w, h);

    RendererFeatureCallbacks fns = {};
    fns.record = paint_record;
    fns.resize = paint_on_resize;
    fns.destroy = paint_on_destroy;
    fns.quality = paint_on_quality;
    fns.enabled = paint_when;
    RendererFeatureDesc fd;
    renderer_feature_desc_from_row(r, renderer_feature_row(PAINT_FEATURE_NAME), nullptr, s, &fns, &fd);
    u32 handle = renderer_feature_attach_or_destroy(r, &fd);
    // With a handle of 0 the state has already been freed, so it must not be written.
    if (handle) s->feature = handle;
    return handle;
}

RendererPaintState* renderer_paint_state(RendererState* r) {
    return (RendererPaintState*)renderer_feature_state(r, PAINT_FEATURE_NAME);
}

PaintParams renderer_paint_params(RendererState* r) {
    RendererPaintState* s = renderer_paint_state(r);
    PaintParams p;
    if (s) return s->params;
    paint_params_default(&p);
    return p;
}

RendererPaintState* renderer_paint_set_params(RendererState* r, const PaintParams* params) {
    RendererPaintState* s = renderer_paint_state(r);
    // Null parameters change nothing, yet the state is still returned; a non-null result does not
    // prove that a copy took place.
    if (s && params) s->params = *params;
    return s;
}
