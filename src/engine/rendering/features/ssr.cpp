// ssr.cpp: the "qv_ssr" front end: creation in the gbuffer mode, the trace after the pre-pass and
// the frame copy before the resolve, size and mode changes, history invalidation and settings.
#include "engine/rendering/features/ssr.h"

#include <string.h>

#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "os/os_log.h"

// Runs screen-space reflections through renderer callbacks that share one SsrFeature block, which
// lives until the destroy callback frees it. Adding the feature checks the renderer, attaches the
// callbacks and then builds the targets; a resize or a quality change goes through the same
// rebuild. Within a frame the record callback serves two phases: one traces and writes the
// reflection uniforms, the later one copies the frame as history. The flag history_valid links the
// two, and new targets, an invalidation or a change of the enabled flag clear it.
static void ssr_require(RendererState* r, SsrFeature* f) {
    f->required_count = 0;
    for (GpuComputePipeline p : f->state.pipelines)
        if (p) f->required[f->required_count++] = p;
    renderer_feature_require(r, f->feature, nullptr, 0, f->required, f->required_count);
}

// Targets follow the render size and the mode; pipelines are made once per mode.
static void ssr_apply_size(RendererState* r, SsrFeature* f) {
    u32 w, h;
    renderer_render_size(r, &w, &h);
    SsrState* s = &f->state;
    // The mode counts like a size here. Testing output as well lets a call with unchanged numbers
    // still build the targets while there are none.
    if (w == s->width && h == s->height && f->mode == s->mode && s->output) return;
    ssr_destroy_targets(s);
    s->history_valid = 0;  // the new last-frame target holds nothing yet
    ssr_set_sizes(s, w, h, f->mode);
    // With a zero side the old targets are gone and nothing new is made; the next real size
    // differs from the stored one and builds them.
    if (!w || !h) return;
    ssr_create_pipelines(s);
    ssr_create_targets(s);
    // The previous output was destroyed above, so the new handle has to replace it under the
    // published name.
    renderer_feature_publish(r, f->feature, "qv_ssr", s->output);
    ssr_require(r, f);
}

static void ssr_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* f = (SsrFeature*)user;
    SsrState* s = &f->state;
    if (c->phase == RENDERER_PHASE_BEFORE_RESOLVE) {
        // This copy comes after the frame's own trace, so what a trace reads as history is an
        // earlier frame.
        if (s->width && s->height && c->inputs[7])
            ssr_copy_frame(s, c->inputs[7], renderer_frame_view_block(r), renderer_exposure(r));
        return;
    }
    // Stays all zero when an input is missing or the size is zero, and is still written below, so
    // the lighting does not go on with an earlier frame's values.
    SsrReflectionInput in = {};
    if (c->camera && c->inputs[6] && c->structure && s->width && s->height) {
        const f32* factors = r->frame_lists ? renderer_projection_params(r) : nullptr;
        SsrFrameInputs fi = {renderer_frame_view_block(r), c->inputs[6], c->structure, 0, renderer_exposure(r),
                             factors ? factors[0] : 0.0f};
        ssr_trace(s, &f->params, &fi);
        ssr_reflection_input(s, &f->params, &in);
    }
    renderer_set_uniforms(r, f->feature, "_QvReflectionInput", &in, sizeof in);
}

static void ssr_on_resize(RendererState* r, const RendererResizeInfo*, void* user) {
    ssr_apply_size(r, (SsrFeature*)user);
}

static void ssr_on_invalidate(RendererState*, u32, void* user) {
    ((SsrFeature*)user)->state.history_valid = 0;
}

static void ssr_on_quality(RendererState* r, u32 level, void* user) {
    auto* f = (SsrFeature*)user;
    f->mode = level >= RENDERER_QUALITY_HIGH ? 1u : 0u;
    ssr_apply_size(r, f);
}

static int ssr_when(void* user) {
    return ((SsrFeature*)user)->enabled ? 1 : 0;
}

static void ssr_on_destroy(RendererState*, void* user) {
    auto* f = (SsrFeature*)user;
    ssr_destroy_targets(&f->state);
    ssr_destroy_pipelines(&f->state);
    memset(&f->state, 0, sizeof f->state);
    // The allocator sits inside the block being freed, so it is copied out before the call.
    Allocator a = f->allocator;
    a.free(a.user, f);
}

u32 renderer_ssr_add(RendererState* r, Allocator* allocator, const SsrParams* params) {
    RendererPassLayout structure = renderer_pass_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
    if (!renderer_uses_gbuffer(r) || !structure.depth || !structure.structure) {
        QV_LOG_ERROR("features",
                     "renderer_ssr_add: SSR reads the structure pass's depth and normal in the gbuffer mode: init the "
                     "renderer with gbuffer_enabled, depth_prepass and prepass_normals");
        return 0;
    }
    auto* f = (SsrFeature*)allocator->alloc(allocator->user, sizeof(SsrFeature), 16, 1);
    memset(f, 0, sizeof *f);
    f->allocator = *allocator;
    f->enabled = 1;
    if (params)
        f->params = *params;
    else
        ssr_params_default(&f->params);
    RendererFeatureCallbacks fns = {};
    fns.record = ssr_record;
    fns.resize = ssr_on_resize;
    fns.invalidate = ssr_on_invalidate;
    fns.quality = ssr_on_quality;
    fns.enabled = ssr_when;
    fns.destroy = ssr_on_destroy;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(SSR_FEATURE_NAME), nullptr, f, &fns, &d);
    u32 h = renderer_feature_attach_or_destroy(r, &d);
    // A refused attach has already freed f, so it must not be touched or freed again here.
    if (!h) return 0;
    // Must be set before ssr_apply_size, which publishes and requires under this handle.
    f->feature = h;
    RendererQuality level = renderer_quality_level(r);
    // RENDERER_QUALITY_COUNT is not a level; mode then keeps the 0 from the memset.
    if (level != RENDERER_QUALITY_COUNT) f->mode = level >= RENDERER_QUALITY_HIGH ? 1u : 0u;
    ssr_apply_size(r, f);
    return h;
}

// ---- Settings ----

SsrFeature* renderer_ssr_get(RendererState* r) {
    return (SsrFeature*)renderer_feature_state(r, SSR_FEATURE_NAME);
}

SsrParams renderer_ssr_get_params(RendererState* r) {
    SsrParams p;
    SsrFeature* f = renderer_ssr_get(r);
    if (f) return f->params;
    return *ssr_params_default(&p);
}

void renderer_ssr_set_params(RendererState* r, const SsrParams* p) {
    SsrFeature* f = renderer_ssr_get(r);
    // The next trace picks the values up; targets and history stay as they are.
    if (f && p) f->params = *p;
}

void renderer_ssr_set_enabled(RendererState* r, u32 enabled) {
    SsrFeature* f = renderer_ssr_get(r);
    // Repeating the current value returns here and keeps the history. A real change drops it,
    // since the last copy may date from before a pause.
    if (!f || f->enabled == enabled) return;
    f->enabled = enabled;
    f->state.history_valid = 0;
}

void renderer_ssr_set_debug_hits(RendererState* r, u32 on) {
    if (SsrFeature* f = renderer_ssr_get(r)) f->state.debug_hits = on;
}

SsrState* renderer_ssr_state(RendererState* r) {
    SsrFeature* f = renderer_ssr_get(r);
    return f ? &f->state : nullptr;
}
