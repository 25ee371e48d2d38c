// dof.cpp: the "qv_dof" front end: the state, the feature's callbacks (record per view, resize,
// quality, enabled, destroy) and the quality setter and getters by name.
#include <string.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/features/post_dof.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view_pass.h"

// Runs depth of field as a renderer feature, with one DofState shared by all its callbacks.
// Creation fills that state, sizes the targets and builds the pipelines before attaching. Each
// record then chooses a depth source, runs the views one by one and passes the result on as the
// post colour or a debug view. Quality levels and the setter by name write the same quality field,
// so the latest write wins. A level that is neither low nor medium maps to high.
u32 dof_quality_for_level(u32 level) {
    if (level == RENDERER_QUALITY_LOW) return DOF_QUALITY_LOW;
    if (level == RENDERER_QUALITY_MEDIUM) return DOF_QUALITY_MEDIUM;
    return DOF_QUALITY_HIGH;
}

// The scene depth of the frame, or (r32f set) the resolved single-sample R32F copy the context
// carries in inputs[7] where the frame has no single-sample depth of its own.
static GpuTexture dof_depth_source(const RendererPhaseContext* c, u32* r32f) {
    *r32f = !c->inputs[6] && c->inputs[7] ? 1u : 0u;
    // inputs[6] wins whenever it is set. With inputs[6] = 0 and inputs[7] = 9 the flag is 1 and
    // the result is 9; with both 0 the flag is 0 and the result 0, which makes dof_record leave
    // early.
    return *r32f ? c->inputs[7] : c->inputs[6];
}

static void dof_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (DofState*)user;
    const PostProcessingParams* p = renderer_post_processing(r);
    if (!c->camera || !p || p->dof_mode == DOF_MODE_OFF) return;
    u32 r32f;
    GpuTexture depth = dof_depth_source(c, &r32f);
    // Leaving here, as with the mode switched off, keeps the frame's post colour as it was.
    if (!depth || !c->inputs[0]) return;
    u32 render_width, render_height;
    renderer_render_size(r, &render_width, &render_height);
    // A renderer that has not prepared a frame has no projection factors yet.
    const f32* factors = r->frame_lists ? renderer_projection_params(r) : nullptr;
    // layers is 0 for a renderer without layered views, and that still has to run one pass.
    u32 views = s->layers >= 2 ? s->layers : 1;
    GpuTexture out = 0;
    for (u32 i = 0; i < views; i++) {
        const Camera* camera = views == 1 ? c->camera : renderer_view_camera(r, i);
        // A view without a camera is skipped. If no view ran, out is still 0 and the post colour
        // stays untouched.
        if (!camera) continue;
        DofConstants u;
        dof_fill_constants(&u, s, p, camera->proj, render_width, render_height, factors, i);
        out = dof_run_view(s, c->inputs[0], depth, r32f, &u);
    }
    if (!out) return;
    // The debug view is used for a single view only. With layered views the output becomes the
    // post colour even when dof_debug_view is set.
    if (p->dof_debug_view && views == 1) {
        const RendererDebugView v = {out};
        renderer_set_debug_view(r, &v);
    } else {
        renderer_set_post_color(r, out);
    }
}

// The targets follow the resolve size, as at creation, while dof_record passes the render size to
// the constants. The two can differ.
static void dof_on_resize(RendererState*, const RendererResizeInfo* info, void* user) {
    dof_resize((DofState*)user, info->resolve_width, info->resolve_height);
}

static void dof_on_quality(RendererState*, u32 level, void* user) {
    ((DofState*)user)->quality = dof_quality_for_level(level);
}

static int dof_when(void* user) {
    // The callback receives no renderer, which is why the state keeps a pointer to it.
    const PostProcessingParams* p = renderer_post_processing(((DofState*)user)->renderer);
    return p && p->dof_mode != DOF_MODE_OFF;
}

static void dof_on_destroy(RendererState*, void* user) {
    auto* s = (DofState*)user;
    dof_destroy_pipelines(s);
    dof_destroy_targets(s);
    // The allocator is copied out first because the original sits inside the block being freed.
    Allocator a = s->allocator;
    a.free(a.user, s);
}

u32 renderer_dof_add(RendererState* r, Allocator* allocator) {
    auto* s = (DofState*)allocator->alloc(allocator->user, sizeof(DofState), 16, 1);
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    s->renderer = r;
    u32 level = (u32)renderer_quality_level(r);
    // The range check comes before the mapping, which would turn an unknown level into high. A
    // negative level becomes a huge number through the cast and ends up at the default.
    s->quality = level < RENDERER_QUALITY_COUNT ? dof_quality_for_level(level) : (u32)DOF_QUALITY_DEFAULT;
    u32 width, height;
    renderer_resolve_size(r, &width, &height);
    u32 views = renderer_multiview_count(r);
    s->layers = views >= 2 ? views : 0;
    // The sizes go into the state first, since creating the targets takes no size of its own.
    dof_set_sizes(s, width, height);
    dof_create_targets(s);
    dof_create_pipelines(s);

    RendererFeatureCallbacks fns = {};
    fns.record = dof_record;
    fns.resize = dof_on_resize;
    fns.quality = dof_on_quality;
    fns.enabled = dof_when;
    fns.destroy = dof_on_destroy;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(DOF_FEATURE_NAME), nullptr, s, &fns, &d);
    u32 h = renderer_feature_attach_or_destroy(r, &d);
    // The refused attach has run dof_on_destroy, so s is already freed here.
    if (!h) return 0;
    s->feature = h;
    renderer_feature_require(r, h, nullptr, 0, s->pipelines, DOF_PIPELINE_COUNT);
    return h;
}

DofState* renderer_dof_get(RendererState* r) {
    return (DofState*)renderer_feature_state(r, DOF_FEATURE_NAME);
}

u32 renderer_dof_quality(RendererState* r) {
    DofState* s = renderer_dof_get(r);
    return s ? s->quality : 0u;
}

// The value is stored as given and lasts until the next quality level change overwrites it.
void renderer_dof_set_quality(RendererState* r, u32 quality) {
    if (DofState* s = renderer_dof_get(r)) s->quality = quality;
}
