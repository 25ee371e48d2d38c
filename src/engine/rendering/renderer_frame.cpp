// renderer_frame.cpp: the frame function (housekeeping, drain, prepare and draw stages) and the
// per-frame feature check.
#include "engine/rendering/renderer_frame.h"

#include <math.h>
#include <string.h>

#include "engine/perf_stats.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_motion.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_sample_count.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_texture_asset.h"
#include "engine/rendering/renderer_view_modes.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/lane_audit.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

u32 renderer_feature_count(const RendererState* r) {
    return r->feature_live;
}

void renderer_check_feature_pipelines(RendererState* r) {
    for (u32 i = 0; i < r->feature_count; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        s->active = 0;
        if (!s->live || s->failed) continue;
        u32 worst = renderer_feature_required_status(s);
        if (worst == GPU_PIPELINE_FAILED) {
            s->failed = 1;
            QV_LOG_ERROR(TAG, "renderer: feature % disabled: a required pipeline failed", s->name);
            continue;
        }
        // A feature whose pipelines still compile sits this frame out.
        if (worst == GPU_PIPELINE_READY && (!s->enabled || s->enabled(s->user))) s->active = 1;
    }
}

void renderer_frame_clear_color(const RendererState* r, const RendererBeginFrameDesc* desc, f32 out[4]) {
    if (desc->clear_zero) {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        return;
    }
    f32 a = desc->clear_color[3];
    for (u32 i = 0; i < 3; i++) {
        out[i] = material_srgb_to_linear(desc->clear_color[i]);
        if (renderer_output_coverage(r)) out[i] *= a;
    }
    out[3] = a;
}

// The statistics layer's record of this frame's sizes and upscaler.
static void hand_frame_info(const RendererState* r) {
    PerfRenderInfo info = {};
    info.quality = r->quality;
    info.render_width = r->render_width;
    info.render_height = r->render_height;
    info.display_width = (u32)((f32)r->display_width * r->pixel_ratio);
    info.display_height = (u32)((f32)r->display_height * r->pixel_ratio);
    info.upscaler = r->render_mode == QV_RENDERER_MODE_TAAU ? "taau"
                    : renderer_temporal_upscale_enabled(r)  ? "upscaler"
                                                            : "off";
    perf_render_info_set(&info);
}

static void run_prepare_callbacks(RendererState* r, const RendererBeginFrameDesc* desc) {
    RendererPrepareInfo info = {};
    info.camera = &r->camera;
    info.output_width = (u32)((f32)r->display_width * r->pixel_ratio);
    info.output_height = (u32)((f32)r->display_height * r->pixel_ratio);
    info.time = desc->time;
    for (u32 i = 0; i < r->feature_count; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        if (!s->live || !s->active || !s->prepare) continue;
        s->prepare(r, &info, s->user);
    }
}

// The main thread's housekeeping before the drain.
static void drain_stage_main(RendererState* r, const RendererBeginFrameDesc* desc) {
    hand_frame_info(r);
    renderer_motion_begin_frame(r, desc->acquire_motion, desc->acquire_motion_user);
    renderer_reshare_materials(r);
    renderer_quality_tick(r, desc->camera);
    renderer_quality_hooks_pending(r);
    renderer_apply_quality_pipelines(r);
    renderer_sample_count_step(r);
    renderer_view_modes_frame_start(r);
    renderer_check_feature_pipelines(r);
    r->frame_checked = 1;
    run_prepare_callbacks(r, desc);
    renderer_texture_uploads_frame_start(r);
}

static void record_pipeline(RendererState* r, RendererPipeline* p, u32 view, const RendererBeginFrameDesc* desc,
                            const f32 clear[4]) {
    RendererPipelineRun run = {};
    run.view = view;
    run.begin = desc;
    memcpy(run.clear_color, clear, sizeof run.clear_color);
    run.pipeline = p;
    for (u32 t = 0; t < p->desc.target_count; t++)
        if (!p->desc.targets[t].external && !p->desc.targets[t].in_tile) run.handles[t] = p->handles[t];
    p->desc.frame(r, p->user, &run);
    r->run = nullptr;
}

void renderer_draw_stage(RendererState* r, const RendererBeginFrameDesc* desc) {
    LANE_SYNC();
    if (!is_main_thread()) return;
    // Called without the drain (which ticks the quality governor and runs the features' pending
    // quality hooks), the frame does both here, before the render size is applied.
    if (!r->frame_checked) {
        renderer_quality_tick(r, desc->camera);
        renderer_quality_hooks_pending(r);
    }
    // A render size asked for since the last frame (the temporal feature's hardware takeover, a
    // window resize) takes effect here, before anything is recorded at the old size.
    renderer_apply_resize(r);
    renderer_fallback_depth_clear(r);
    renderer_temporal_mip_bias_update(r);
    r->recording_feature = -1;
    r->draw_frame = 1;
    r->debug_view = {};  // both hold for one frame
    r->post_color = 0;
    if (!r->frame_checked) renderer_check_feature_pipelines(r);
    r->frame_checked = 0;
    r->lighting_dirty = 1;
    // By an output's default: white, white, flat normal, black, magenta (the 2D texel (255, 0, 255)).
    const GpuTexture defaults[5] = {r->default_textures[0], r->default_textures[0], r->default_textures[1],
                                    r->default_textures[2], r->default_textures[3]};
    renderer_bind_feature_outputs(r, defaults);
    renderer_frame_lighting(r);
    renderer_track_window(r);
    renderer_geometry_update(r);  // retires expired frees, flushes the pool's changed ranges
    renderer_prepare_flush(r);    // material data, draw data, transforms and instance indices
    renderer_view_pass_frame(r);
    f32 clear[4];
    renderer_frame_clear_color(r, desc, clear);
    for (u32 v = 0; v < 3; v++) {
        RendererPipeline* p = r->view_pipelines[v];
        if (!p) continue;
        u32 mask = r->view_mask;
        r->view_mask = 1u << (v + 3);
        record_pipeline(r, p, v + 1, desc, clear);
        r->view_mask = mask;
    }
    if (r->main_pipeline) record_pipeline(r, r->main_pipeline, 0, desc, clear);
    renderer_transient_targets_trim(r);
    r->draw_frame = 0;
}

// Flips this lane's frame parity byte and returns its old value (0 on a renderer without frame
// lists, whose upload queue stays empty).
static u32 flip_frame_parity(RendererState* r) {
    if (!r->frame_lists) return 0;
    u8* parity = &r->frame_lists->lanes[tctx_current()->lane].frame_parity;
    u32 old = *parity;
    *parity = (u8)(old ^ 1u);
    return old;
}

void renderer_update(RendererState* r, const RendererBeginFrameDesc* desc) {
    const char* saved = lane_enter_api("renderer_update");
    bool main = is_main_thread();
    // Every lane has the same description, so every lane leaves here together.
    if (!desc || !desc->camera) {
        if (main) QV_LOG_ERROR(TAG, "renderer_update: the frame has no camera; frame skipped");
        lane_leave_api(saved);
        return;
    }
    // Only the main lane writes the renderer's camera, and the other lanes read it only after the
    // next barrier: copying it from every lane raced with itself and with those readers.
    if (main) {
        r->begin_camera = *desc->camera;
        r->camera = r->camera_override ? r->own_camera : r->begin_camera;
        drain_stage_main(r, desc);
    }
    perf_stats_push("r.drain");
    LANE_SYNC();
    // Queued texture uploads: the main lane begins them, every lane copies rows into staging
    // around the geometry decode, the main lane finishes them. Whether a frame does so was written
    // by the main lane one frame earlier, under the lanes' frame parity, so every lane agrees even
    // when something queues during this frame: an upload queued before a frame begins in the frame
    // after it, one queued while a frame draws in the second frame after it.
    u32 p = flip_frame_parity(r);
    bool pending = r->upload_pending[p] != 0;
    if (pending) {
        if (main) renderer_texture_uploads_begin(r);
        LANE_SYNC();
        renderer_texture_uploads_copy(r);
    }
    renderer_geometry_drain(r);
    if (pending) {
        LANE_SYNC();
        u32 begun = 0;
        if (main) renderer_texture_upload_stats(r, &begun);
        if (begun) renderer_texture_uploads_finish(r);
    }
    if (main) r->upload_pending[p ^ 1] = renderer_texture_uploads_pending(r) != 0;
    perf_scope_end();
    perf_stats_push("r.prepare");
    renderer_prepare_frame(r, desc);
    perf_scope_end();
    perf_stats_push("r.draw");
    renderer_draw_stage(r, desc);
    perf_scope_end();
    if (main) r->frame_counter++;
    lane_leave_api(saved);
}
