// gtao.cpp: the "qv_gtao" front end: creation against the structure pass, the record callback
// (one pass chain per view, "_QvAoInput"), resize, quality, destroy and the settings.
#include "engine/rendering/features/gtao.h"

#include <string.h>

#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_texture_asset.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "os/os_log.h"

// Builds the ambient occlusion feature on top of a GtaoState and keeps its targets, published
// texture and uniform block in step. The add call fills the state, attaches the callbacks and
// publishes the output; from then on the record callback runs the passes and writes "_QvAoInput".
// Size, rate and upsample changes all end in gtao_recreate, which replaces the targets, so a
// publish has to follow before anyone reads "qv_ao" again. Quality levels and the settings call
// meet in the same rate and slice helpers.
void gtao_quality_preset(u32 level, u32* quality, u32* resolution) {
    switch (level) {
        case RENDERER_QUALITY_LOW:
            *quality = GTAO_QUALITY_LOW, *resolution = GTAO_RESOLUTION_QUARTER;
            break;
        case RENDERER_QUALITY_MEDIUM:
            *quality = GTAO_QUALITY_MEDIUM, *resolution = GTAO_RESOLUTION_HALF;
            break;
        case RENDERER_QUALITY_HIGH:
            *quality = GTAO_QUALITY_HIGH, *resolution = GTAO_RESOLUTION_HALF;
            break;
        default:
            *quality = GTAO_QUALITY_ULTRA, *resolution = GTAO_RESOLUTION_FULL;
            break;
    }
}

static void gtao_publish(RendererState* r, GtaoState* s) {
    renderer_feature_publish(r, s->feature, "qv_ao", gtao_output(s));
}

// The block starts as "no occlusion texture" and is uploaded on every call, even while disabled;
// without that upload the shaders would keep the index of the last enabled frame.
static void gtao_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (GtaoState*)user;
    GtaoAoInput in = {};
    in.texture_index = 0xFFFFFFFFu;
    in.intensity = s->intensity;
    in.direct_strength = s->direct_strength;
    if (s->enabled) {
        const f32* factors = r->frame_lists ? renderer_projection_params(r) : nullptr;
        u32 views = renderer_multiview_count(r);
        // A single view takes the camera of the phase context; with two or more, each view runs
        // the chain with its own camera and its index as the last argument.
        if (views < 2) {
            gtao_run_view(s, c->camera, c->inputs[6], c->structure, c->frame_index, factors, 0);
        } else {
            for (u32 i = 0; i < views; i++)
                gtao_run_view(s, renderer_view_camera(r, i), c->inputs[6], c->structure, c->frame_index, factors, i);
        }
        GpuTexture out = gtao_output(s);
        in.texture_index = renderer_texture_srv_index(s->layers >= 2 ? 2u : 0u, out);
        // Only a reduced-rate result that the lighting shader enlarges itself needs the fields
        // below. At rate 1, or with the separate upsample pass, upsample_mode stays 0 and the
        // sizes stay zero.
        if (s->rate >= 2 && (s->upsample == GTAO_UPSAMPLE_INLINE || s->upsample == GTAO_UPSAMPLE_BILINEAR)) {
            in.upsample_mode = s->upsample == GTAO_UPSAMPLE_BILINEAR ? 2u : 1u;
            if (c->camera) {
                // These two projection terms relate device depth to view distance, which lets the
                // shader compare depths while it upsamples.
                in.proj_32 = c->camera->proj[14];
                in.proj_22 = c->camera->proj[10];
            }
            if (factors) {
                in.band_min = factors[0];
                in.band_inv_range = factors[1];
            }
            in.ao_width = (f32)s->ao_width;
            in.ao_height = (f32)s->ao_height;
            in.rate = (f32)s->rate;
        }
        // The debug view is registered only for a single view.
        if (s->debug_view && views < 2) {
            const RendererDebugView v = {out};
            renderer_set_debug_view(r, &v);
        }
    }
    renderer_set_uniforms(r, s->feature, "_QvAoInput", &in, sizeof in);
}

// Callers store the new size, rate or upsample mode in the state first, because the sizes and
// targets are derived from it here. The old targets go before the sizes change, and the output
// handle must be published again afterwards.
static void gtao_recreate(GtaoState* s) {
    gtao_destroy_targets(s);
    gtao_set_sizes(s);
    gtao_create_targets(s);
}

static void gtao_on_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    auto* s = (GtaoState*)user;
    // A size of 0 becomes 1, so a 0 x 720 resize gives 1 x 720 and no target is created with an
    // empty side.
    u32 w = info->render_width ? info->render_width : 1, h = info->render_height ? info->render_height : 1;
    // An unchanged size returns before anything is destroyed, so the published texture stays
    // valid.
    if (w == s->full_width && h == s->full_height) return;
    s->full_width = w;
    s->full_height = h;
    gtao_recreate(s);
    gtao_publish(r, s);
}

// A new rate recreates the targets; the same rate keeps them.
static void gtao_apply_rate(GtaoState* s, u32 resolution) {
    u32 rate = gtao_rate_for(resolution);
    if (rate == s->rate) return;
    s->rate = rate;
    gtao_recreate(s);
}

// The rate goes first since it may replace the targets, and the publish follows whether or not it
// did. Slice and step counts are plain values read by later passes and need no new targets.
static void gtao_on_quality(RendererState* r, u32 level, void* user) {
    auto* s = (GtaoState*)user;
    u32 quality, resolution;
    gtao_quality_preset(level, &quality, &resolution);
    gtao_apply_rate(s, resolution);
    gtao_publish(r, s);
    gtao_quality_slices(quality, &s->slice_count, &s->steps_per_slice);
    s->quality = quality;
}

static void gtao_on_destroy(RendererState*, void* user) {
    auto* s = (GtaoState*)user;
    gtao_destroy_targets(s);
    gtao_destroy_pipelines(s);
    // The allocator is stored inside the block being freed, so it is copied out before the call.
    Allocator a = s->allocator;
    a.free(a.user, s);
}

u32 renderer_gtao_add(RendererState* r, Allocator* allocator, const RendererGtaoDesc* desc) {
    RendererPassLayout structure = renderer_pass_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
    if (!structure.depth || !structure.structure) {
        QV_LOG_ERROR("features",
                     "renderer_gtao_add: GTAO reads the structure pass's depth and normal: init the renderer with "
                     "prepass_normals (gtao_enabled implies it), plus depth_prepass at 1 sample");
        return 0;
    }
    auto* s = (GtaoState*)allocator->alloc(allocator->user, sizeof(GtaoState), 16, 1);
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    u32 w, h;
    renderer_render_size(r, &w, &h);
    RendererGtaoDesc d = desc ? *desc : RendererGtaoDesc{};
    // The view count comes from the renderer and overrides whatever the caller's description
    // holds.
    d.view_count = renderer_multiview_count(r);
    RendererQuality level = renderer_quality_level(r);
    // RENDERER_QUALITY_COUNT means that no level is chosen; only then do the quality and
    // resolution of the description survive.
    if (level != RENDERER_QUALITY_COUNT) gtao_quality_preset((u32)level, &d.quality, &d.resolution);
    gtao_state_init(s, &d, w, h);

    RendererFeatureCallbacks fns = {};
    fns.record = gtao_record;
    fns.resize = gtao_on_resize;
    fns.quality = gtao_on_quality;
    fns.destroy = gtao_on_destroy;
    RendererFeatureDesc fd;
    renderer_feature_desc_from_row(r, renderer_feature_row(GTAO_FEATURE_NAME), nullptr, s, &fns, &fd);
    u32 handle = renderer_feature_attach_or_destroy(r, &fd);
    // A refused attach has already destroyed the state through the destroy callback, so s must not
    // be touched on this path.
    if (!handle) return 0;
    // The handle has to be stored before the publish, which reads it from the state.
    s->feature = handle;
    gtao_publish(r, s);
    // Both paths' pipelines: the rate may change at run time. The feature idles until all compile.
    GpuComputePipeline required[GTAO_PIPELINE_COUNT];
    u32 n = 0;
    // Pipelines that were not created have a zero handle and are left out, so the required list is
    // packed and n counts only real ones.
    for (GpuComputePipeline p : s->pipelines)
        if (p) required[n++] = p;
    renderer_feature_require(r, handle, nullptr, 0, required, n);
    return handle;
}

// ---- Settings ----

GtaoState* renderer_gtao_get(RendererState* r) {
    return (GtaoState*)renderer_feature_state(r, GTAO_FEATURE_NAME);
}

RendererGtaoParams renderer_gtao_get_params(RendererState* r) {
    RendererGtaoParams p = {};
    if (GtaoState* s = renderer_gtao_get(r)) {
        // The initialiser is positional and must follow the field order of RendererGtaoParams. The
        // current rate goes into the resolution slot, so a get followed by a set keeps the
        // targets.
        p = {s->enabled, s->rate,      s->quality,     s->upsample,        s->intensity,
             s->radius,  s->thickness, s->final_power, s->direct_strength, s->debug_view};
    }
    return p;
}

// A zero resolution or upsample keeps the current one, and radius, thickness and final power
// change only when positive. Enabled, intensity, direct strength and the debug view are always
// taken over, so callers should start from renderer_gtao_get_params.
u32 renderer_gtao_set_params(RendererState* r, const RendererGtaoParams* p) {
    GtaoState* s = renderer_gtao_get(r);
    if (!s || !p) return s ? s->debug_view : 0u;
    s->enabled = p->enabled;
    // Negative values and NaN both fail the comparison and become 0.
    s->intensity = p->intensity > 0.0f ? p->intensity : 0.0f;
    if (p->resolution) {
        // Only 1, 2 and 4 pass through; 3 or 8, for example, falls back to half resolution.
        u32 res = p->resolution > 4 || p->resolution == 3 ? (u32)GTAO_RESOLUTION_HALF : p->resolution;
        gtao_apply_rate(s, res);
    }
    if (p->upsample) {
        u32 up = p->upsample == GTAO_UPSAMPLE_INLINE || p->upsample == GTAO_UPSAMPLE_BILINEAR ? p->upsample
                                                                                              : (u32)GTAO_UPSAMPLE_PASS;
        bool was_inline = s->upsample != GTAO_UPSAMPLE_PASS, now_inline = up != GTAO_UPSAMPLE_PASS;
        if (up != s->upsample) {
            s->upsample = up;
            // Inline and bilinear both leave the enlarging to the lighting shader, so switching
            // between them keeps the targets. Entering or leaving the separate pass recreates
            // them.
            if (!(was_inline && now_inline)) gtao_recreate(s);
        }
    }
    // Either step above may have replaced the output texture, so it is published once after both.
    if (p->resolution || p->upsample) gtao_publish(r, s);
    if (p->quality) gtao_quality_slices(p->quality, &s->slice_count, &s->steps_per_slice);
    s->quality = p->quality;
    s->direct_strength = p->direct_strength;
    s->debug_view = p->debug_view;
    if (p->radius > 0.0f) s->radius = p->radius;
    if (p->thickness > 0.0f) s->thickness = p->thickness;
    if (p->final_power > 0.0f) s->final_power = p->final_power;
    return s->debug_view;
}

GtaoState* renderer_gtao_output_size(RendererState* r, u32* width, u32* height) {
    GtaoState* s = renderer_gtao_get(r);
    if (width) *width = s ? s->full_width : 0;
    if (height) *height = s ? s->full_height : 0;
    return s;
}

// The handle lasts only until the next gtao_recreate; fetch it again after a resize or a change of
// rate or upsample mode.
GpuTexture renderer_gtao_texture(RendererState* r) {
    GtaoState* s = renderer_gtao_get(r);
    return s ? gtao_output(s) : 0;
}
