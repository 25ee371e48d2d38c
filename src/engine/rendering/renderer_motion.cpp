// renderer_motion.cpp: motion-vector set-up, the frame's target check and the feature's event hook.
#include "engine/rendering/renderer_motion.h"

#include <string.h>

#include "engine/rendering/material.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/checksum.h"
#include "os/os_log.h"

// Sets up the optional motion-vector pass and decides each frame whether it may draw.
// renderer_motion_vectors_add makes the state, the pipeline and an event hook;
// renderer_motion_begin_frame stores the application's acquire hook, and
// renderer_motion_vectors_target later calls it and checks the result. All of them share
// r->motion, and without it the per-frame functions do nothing or answer 0.
#define TAG RENDERER_LOG_TAG

// The table variant the default motion pipeline is kept under.
static constexpr u64 k_motion_variant = 0x4D4F54494F4Eull;

static void motion_event(RendererState* r, u32, void*) {
    // A camera cut or a new render size: the previous frame's positions mean nothing now.
    if (r->motion) r->motion->skip_next = 1;
}

u32 renderer_motion_vectors_add(RendererState* r) {
    // A second call reuses the state but looks the pipeline up and attaches the feature again.
    if (!r->motion)
        r->motion =
            (RendererMotionState*)arena_push(r->arena, sizeof(RendererMotionState), alignof(RendererMotionState), 1);
    RendererMotionState* m = r->motion;
    m->pipeline_row = 0xFFFFFFFFu;
    GpuPipelineDesc d;
    if (renderer_builtin_pipeline_desc("motion_vectors", &d)) {
        d.color_attachment_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        d.no_depth = 0;
        d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        d.depth_test = d.depth_write = 1;
        // Depth is reversed, nearer being larger, so GREATER keeps the nearest surface.
        d.depth_compare = GPU_COMPARE_GREATER;
        d.cull_mode = GPU_CULL_NONE;
        d.sample_count = 1;
        d.blend = {};
        renderer_pipeline_set_renderer_view_count(r, &d);
        d.compile_async = 1;
        MaterialDesc semantics;
        renderer_fill_semantics(r, &semantics, &d);
        m->pipeline_row = renderer_pipeline_get(r, fnv1a32_cstr("motion_vectors"), k_motion_variant, &d, &d, 0,
                                                &semantics, 1, nullptr);
    }
    m->enabled = 1;
    m->skip_next = 1;
    RendererFeatureDesc f = {};
    f.name = "qv_motion_vectors";
    f.event = motion_event;
    return renderer_attach_feature(r, &f);
}

u32 renderer_motion_vectors_enabled(const RendererState* r) {
    return r->motion && r->motion->enabled;
}

void renderer_motion_begin_frame(RendererState* r, RendererAcquireFn* acquire, void* user) {
    if (!r->motion) return;
    r->motion->acquire = acquire;
    r->motion->acquire_user = user;
}

u32 renderer_motion_drawn(const RendererState* r) {
    return r->motion ? r->motion->drawn : 0u;
}

GpuRenderTarget renderer_motion_vectors_target(RendererState* r) {
    RendererMotionState* m = r->motion;
    if (!m) return 0;
    // Cleared before any early return, so a skipped frame cannot show the last frame's target or
    // result.
    m->drawn = 0;
    m->target = 0;
    if (!m->enabled) return 0;
    if (m->skip_next) {
        // The mark is used up by one frame, and before the acquire hook could be called.
        m->skip_next = 0;
        return 0;
    }
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, m->pipeline_row);
    // The application is asked only once the pipeline is ready, so it hands out no target that
    // would go undrawn for that reason.
    if (!m->acquire || !e || gpu_pipeline_status(e->pipeline) != GPU_PIPELINE_READY) return 0;
    GpuRenderTarget t = m->acquire(r, m->acquire_user);
    if (!t) return 0;
    GpuRenderTargetSamples s = gpu_get_render_target_samples(t);
    // View counts 0 and 1 both mean a single view, so a renderer with 0 matches a target with 1.
    u32 views = r->view_count >= 2 ? r->view_count : 1;
    u32 target_views = s.view_count >= 2 ? s.view_count : 1;
    if (s.sample_count == 1 && s.has_depth_texture && target_views == views &&
        gpu_get_render_target_format(t, 0) == GPU_TEXTURE_FORMAT_RGBA16F) {
        m->target = t;
        return t;
    }
    // `warned` is not reset here, so a bad target in each frame logs once.
    if (!m->warned) {
        m->warned = 1;
        QV_LOG_ERROR(TAG,
                     "renderer: acquire_motion returned a target that is not single-sample RGBA16F + depth, unmapped, "
                     "with % views; motion vectors skipped",
                     views);
    }
    return 0;
}
