// forward_phases.cpp: the forward3d pipeline's hooks: skip mask, pre-pass choice, pass recorders,
// phase inputs and pipeline adjustments.
#include "engine/rendering/forward_phases.h"

#include "engine/gpu/gpu_resources.h"
#include "engine/perf_stats.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_motion.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_view_modes.h"
#include "engine/rendering/renderer_view_pass.h"
#include "os/os_log.h"

#define PREPASS_BITS                                                                       \
    (1u << FORWARD3D_PASS_STRUCTURE_OWN_DEPTH | 1u << FORWARD3D_PASS_STRUCTURE_HDR_DEPTH | \
     1u << FORWARD3D_PASS_PREPASS_HDR)

// ---- Pre-pass choice and sample-count answers ----

// A depth pre-pass runs when either pre-pass is asked for: the normals pre-pass writes depth too.
static bool prepass_runs(const RendererState* r) {
    return r->desc.depth_prepass || r->normals_prepass;
}

u32 forward3d_prepass_skip_bits(RendererState* r, void*) {
    if (renderer_output_mode(r) != RENDERER_OUTPUT_FULL) return 0;
    if (!prepass_runs(r)) return PREPASS_BITS;
    if (!r->normals_prepass) return PREPASS_BITS & ~(1u << FORWARD3D_PASS_PREPASS_HDR);
    // Multi-sampled, the structure pass keeps a single-sample depth of its own.
    u32 runs = renderer_effective_sample_count(r) >= 2 ? FORWARD3D_PASS_STRUCTURE_OWN_DEPTH
                                                       : FORWARD3D_PASS_STRUCTURE_HDR_DEPTH;
    return PREPASS_BITS & ~(1u << runs);
}

void forward3d_pass_options(RendererState* r, void*, u32 sample_count, RendererSampleCountAnswer* out) {
    out->depth_prepass = prepass_runs(r);
    out->depth_primed = prepass_runs(r) && !(r->normals_prepass && sample_count >= 2);
    out->resolved_final = 0;
}

static void blend_keep(GpuBlendState* b, bool add_alpha) {
    *b = {1, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    if (add_alpha) b->src_factor_alpha = GPU_BLEND_ONE;
}

void forward3d_pipeline_hook(RendererState* r, void*, u32 kind, GpuPipelineDesc* d, u32 value) {
    u32 n = d->color_attachment_count;
    if (kind == RENDERER_PHASE_HDR_TRANSPARENT && n > 1) {
        // Transparent surfaces blend into the colour only; the other attachments keep what the
        // opaque pass wrote, except the TAAU reactive mask, which accumulates.
        d->independent_blend = 1;
        d->blend_attachments[0] = d->blend;
        for (u32 i = 1; i < n && i < GPU_MAX_COLOR_TARGETS; i++) blend_keep(&d->blend_attachments[i], false);
        if (n == 6)
            d->blend_attachments[4] = {
                1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
        else if (n > 2)
            blend_keep(&d->blend_attachments[2], true);
    }
    // While a sample-count switch prepares, descriptions are fitted to the configuration it brings.
    u32 primed =
        r->switch_preparing && r->pending_sample_count ? r->pending_config.depth_primed : r->committed_depth_primed;
    if (primed) {
        d->depth_write = value;
        d->depth_compare = GPU_COMPARE_GREATER_EQUAL;
    }
}

u32 forward3d_hdr_formats(u32 mode, u32 f[6]) {
    f[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    if (mode == QV_RENDERER_MODE_GBUFFER) {
        f[1] = GPU_TEXTURE_FORMAT_RG16F;
        f[2] = GPU_TEXTURE_FORMAT_RGBA8;
        return 3;
    }
    if (mode == QV_RENDERER_MODE_TAAU) {
        f[1] = GPU_TEXTURE_FORMAT_RG16F;
        f[2] = GPU_TEXTURE_FORMAT_RG8;
        f[3] = GPU_TEXTURE_FORMAT_R32F;
        f[4] = GPU_TEXTURE_FORMAT_R8;
        f[5] = GPU_TEXTURE_FORMAT_R11G11B10F;
        return 6;
    }
    return 1;
}

bool forward3d_has_velocity(u32 mode) {
    return mode != QV_RENDERER_MODE_FORWARD;
}

// ---- Skip mask ----

// The frame's transparent draw list or a feature recording there gives the passes work.
bool forward3d_has_transparent_work(RendererState* r) {
    return renderer_transparent_count(r) || renderer_phase_has_records(r, RENDERER_PHASE_HDR_TRANSPARENT);
}

bool forward3d_transparent_reads_depth(RendererState* r) {
    if (renderer_phase_reads_depth(r, RENDERER_PHASE_HDR_TRANSPARENT)) return true;
    const RendererFrameLists* f = r->frame_lists;
    for (u32 i = 0; f && i < f->transparent_count; i++) {
        const RendererPipelineEntry* e = renderer_pipeline_entry(r, f->transparent[i].pipeline);
        if (e && e->reads_scene_depth) return true;
    }
    return false;
}

u32 forward3d_skip_mask(RendererState* r) {
    u32 m = forward3d_prepass_skip_bits(r, nullptr);
    if (!r->opaque_depth_copy_active) m |= 1u << FORWARD3D_PASS_DEPTH_COPY;
    if (!r->scene_color_target) m |= 1u << FORWARD3D_PASS_SCENE_COPY;
    if (!renderer_view_mode_overrides(renderer_view_mode(r))) m |= 1u << FORWARD3D_PASS_VIEW_MODE;
    if (!renderer_phase_has_records(r, RENDERER_PHASE_BEFORE_TRANSPARENT)) m |= 1u << FORWARD3D_PASS_BEFORE_TRANSPARENT;
    // One transparent pass at most: the one that keeps the depth writable when a transparent draw
    // of the frame writes depth, else the one that only reads it.
    bool transparent = !r->transparent_disabled && forward3d_has_transparent_work(r);
    bool writes = transparent && r->frame_lists && r->frame_lists->needs_opaque_depth;
    m |= 1u << FORWARD3D_PASS_TRANSPARENT_LOADED;
    if (!transparent || writes) m |= 1u << FORWARD3D_PASS_TRANSPARENT;
    if (!writes) m |= 1u << FORWARD3D_PASS_TRANSPARENT_WRITE;
    if (!renderer_phase_has_records(r, RENDERER_PHASE_BEFORE_RESOLVE)) m |= 1u << FORWARD3D_PASS_BEFORE_RESOLVE;
    if (!renderer_phase_has_records(r, RENDERER_PHASE_AFTER_RESOLVE)) m |= 1u << FORWARD3D_PASS_AFTER_RESOLVE;
    m |= 1u << FORWARD3D_PASS_FINAL_NO_DEPTH;
    return m;
}

// ---- Targets ----

static GpuRenderTarget target_of(const RendererPipelineRun* run, u32 i) {
    return run->handles[i] ? run->handles[i] : run->pipeline->handles[i];
}

GpuRenderTarget forward3d_frame_target(const RendererPipelineRun* run) {
    return target_of(run, FORWARD3D_TARGET_HDR);
}

static GpuTexture frame_color(const RendererPipelineRun* run, u32 n) {
    GpuRenderTarget t = forward3d_frame_target(run);
    return t ? gpu_get_render_target_color(t, n) : 0;
}

// The kept opaque depth once the frame has one, else the HDR target's depth; a multi-sampled one
// is read through its single-sample resolve, which a pass that postponed it leaves pending.
GpuTexture forward3d_scene_depth(RendererState* r, const RendererPipelineRun* run) {
    if (r->opaque_depth_copy_active && r->opaque_depth_copy) return renderer_scene_depth(r);
    GpuRenderTarget t = forward3d_frame_target(run);
    if (!t) return 0;
    if (renderer_effective_sample_count(r) > 1) renderer_resolve_depth(r);
    return gpu_get_render_target_depth(t);
}

// Without a velocity attachment the final pass binds its own default in place of 0.
GpuTexture forward3d_scene_velocity(RendererState* r, const RendererPipelineRun* run) {
    return forward3d_has_velocity(r->render_mode) ? frame_color(run, 1) : 0;
}

// ---- Phase inputs ----

void forward3d_phase_inputs(RendererState* r, void*, RendererPipelineRun* run, u32 phase, RendererPhaseContext* c) {
    bool taau = r->render_mode == QV_RENDERER_MODE_TAAU, gbuffer = r->render_mode == QV_RENDERER_MODE_GBUFFER;
    switch (phase) {
        case RENDERER_PHASE_BEFORE_TRANSPARENT:
            c->inputs[6] = renderer_scene_depth_for(r, phase);
            break;
        case RENDERER_PHASE_AFTER_RESOLVE:
            if (taau) {
                c->width = (u32)((f32)r->display_width * r->pixel_ratio);
                c->height = (u32)((f32)r->display_height * r->pixel_ratio);
            }
            c->inputs[0] = r->post_color ? r->post_color : frame_color(run, 0);
            c->inputs[6] = renderer_scene_depth_for(r, phase);
            c->inputs[1] = taau && r->desc.taau_option ? frame_color(run, 3) : 0;
            if (taau || gbuffer) {
                c->inputs[2] = frame_color(run, 1);
                c->inputs[3] = frame_color(run, taau ? 4 : 2);
            }
            if (taau) {
                c->inputs[4] = frame_color(run, 5);
                c->inputs[5] = frame_color(run, 3);
            }
            break;
        case RENDERER_PHASE_DEPTH_PREPASS:
            c->prepass_normals = r->normals_prepass;
            break;
        case RENDERER_PHASE_AFTER_DEPTH_PREPASS: {
            u32 samples = renderer_effective_sample_count(r);
            GpuRenderTarget structure = target_of(run, FORWARD3D_TARGET_STRUCTURE);
            if (r->normals_prepass && samples >= 2)
                c->inputs[6] = structure ? gpu_get_render_target_depth(structure) : 0;
            else if (prepass_runs(r) && samples == 1 && forward3d_frame_target(run))
                c->inputs[6] = gpu_get_render_target_depth(forward3d_frame_target(run));
            else
                c->inputs[6] = 0;
            c->structure = r->normals_prepass && structure ? gpu_get_render_target_color(structure, 0) : 0;
            break;
        }
        case RENDERER_PHASE_BEFORE_RESOLVE:
            c->inputs[7] = frame_color(run, 0);
            c->inputs[6] = renderer_scene_depth_for(r, phase);
            break;
        default:
            break;
    }
}

// ---- Passes ----

void forward3d_draw_pass_phases(RendererState* r, RendererPipelineRun* run, u32 pass) {
    rp_pass_enter(r, run, pass);
    const RendererPipelinePass* p = &run->pipeline->desc.passes[pass];
    for (u32 i = 0; i < RENDERER_PASS_PHASES && p->phases[i] != RENDERER_NONE_U8; i++)
        rp_draw_phase(r, run, p->phases[i]);
    rp_pass_end(r, run);
}

// Level 2 times the transparent and motion draws as it does the opaque ones: the draw code splits
// the pass before each draw of a scope of its own; what comes before the first split (and nothing
// else) falls in the zone the pass opens with its label.
static void record_split_pass(RendererState* r, RendererPipelineRun* run, u32 pass) {
    r->draw_gpu_scopes = perf_gpu_profile_level() == 2;
    forward3d_draw_pass_phases(r, run, pass);
    r->draw_gpu_scopes = 0;
}

// The motion pass draws into the application's motion target; without one it is left out.
void forward3d_record_motion(RendererState* r, RendererPipelineRun* run) {
    GpuRenderTarget t = renderer_motion_vectors_target(r);
    run->handles[FORWARD3D_TARGET_MOTION] = t;
    if (!t) {
        run->skip |= 1u << FORWARD3D_PASS_MOTION;
        return;
    }
    record_split_pass(r, run, FORWARD3D_PASS_MOTION);
    if (r->motion) r->motion->drawn = 1;
}

void forward3d_run_passes(RendererState* r, RendererPipelineRun* run, Forward3dPassRecorder* recorder) {
    for (u32 pass = 0; pass < run->pipeline->desc.pass_count && !run->aborted; pass++) {
        if (run->skip >> pass & 1u) continue;
        if (pass == FORWARD3D_PASS_MOTION)
            forward3d_record_motion(r, run);
        else if (!recorder(r, run, pass))
            run->aborted = 1;
    }
}

// Per-draw timing lists the frame's heavy draws (over 29,999 triangles with their instances) once
// per pipeline, so the scopes that follow can be told apart.
static void log_heavy_draws(RendererState* r, const RendererPipelineRun* run) {
    u32* listed = (u32*)run->pipeline->user;
    if (!listed || *listed) return;
    for (u32 i = 0; i < r->buckets.count; i++) {
        const DrawBucket* b = &r->buckets.items[i];
        u64 tris = b->index_count / 3, total = tris * b->instance_count;
        if (total <= 29999) continue;
        const RendererPipelineEntry* e = renderer_pipeline_entry(r, b->pipeline);
        QV_LOG_INFO("rendering", "gpu_profile draw: %#%.% order % kind % tris/inst % inst % tris %", e ? e->name : "",
                    b->pipeline, b->first_index, b->order, b->extra_pass, tris, b->instance_count, total);
    }
    *listed = 1;
}

void forward3d_record_lit(RendererState* r, RendererPipelineRun* run) {
    // Level 2 times the sky apart from the opaque draws, which the draw code splits into scopes of
    // their own.
    r->draw_gpu_scopes = perf_gpu_profile_level() == 2;
    if (r->draw_gpu_scopes) log_heavy_draws(r, run);
    perf_gpu_scope_begin(r->draw_gpu_scopes ? "g.opaque.sky" : "g.opaque");
    rp_pass_enter(r, run, FORWARD3D_PASS_LIT);
    rp_draw_phase(r, run, RENDERER_PHASE_HDR_BACKGROUND);
    rp_draw_phase(r, run, RENDERER_PHASE_HDR_OPAQUE);
    rp_pass_end(r, run);
    perf_gpu_scope_end();
    r->draw_gpu_scopes = 0;
}

// The output for the frame and the final pass's inputs; false (the frame stops) without an output.
static u32 final_inputs(RendererState* r, RendererPipelineRun* run, u32 pass, const RendererFinalInputs* in,
                        bool inputs_first) {
    rp_pass_enter(r, run, pass);
    if (inputs_first) renderer_set_pass_targets(r, in);
    bool acquired = renderer_acquire_output(r, run);
    if (acquired && !inputs_first) renderer_set_pass_targets(r, in);
    rp_pass_end(r, run);
    return acquired ? 1u : 0u;
}

u32 forward3d_record_pass(RendererState* r, RendererPipelineRun* run, u32 pass) {
    switch (pass) {
        case FORWARD3D_PASS_LIT:
            forward3d_record_lit(r, run);
            return 1;
        case FORWARD3D_PASS_DEPTH_COPY: {
            // The opaque depth, kept apart before transparent surfaces write theirs.
            rp_pass_enter(r, run, pass);
            renderer_resolve_depth(r);
            GpuRenderTarget t = forward3d_frame_target(run);
            GpuTexture from = t ? gpu_get_render_target_depth(t) : 0;
            GpuTexture to = gpu_get_render_target_depth(r->opaque_depth_copy);
            if (from && to) {
                gpu_copy_texture(to, from);
                gpu_texture_barrier(to, GPU_USE_SHADER_READ);
            }
            rp_pass_end(r, run);
            return 1;
        }
        case FORWARD3D_PASS_SCENE_COPY: {
            GpuTexture lit = frame_color(run, 0);
            if (lit) gpu_texture_barrier(lit, GPU_USE_SHADER_READ);
            rp_pass_enter(r, run, pass);
            renderer_scene_copy_draw(r, lit);
            rp_pass_end(r, run);
            gpu_texture_barrier(gpu_get_render_target_color(r->scene_color_target, 0), GPU_USE_SHADER_READ);
            return 1;
        }
        case FORWARD3D_PASS_VIEW_MODE: {
            // The pass draws as the view-mode feature, at the phase its draws belong to.
            const RendererViewModeState* s = r->view_mode_state;
            r->recording_feature = s ? s->feature_slot : -1;
            r->recording_phase = RENDERER_PHASE_AFTER_RESOLVE;
            renderer_view_modes_record(r);
            r->recording_feature = -1;
            return 1;
        }
        case FORWARD3D_PASS_FINAL_INPUTS: {
            // The post chain's colour when an effect replaced the lit one, with the sharpening
            // the effects asked for; below full render scale only temporal upscaling sharpens.
            RendererFinalInputs in = {};
            in.source = r->post_color ? r->post_color : frame_color(run, 0);
            in.depth = forward3d_scene_depth(r, run);
            in.aux = forward3d_scene_velocity(r, run);
            renderer_final_frame_sharpen(r, &in.sharpness, &in.sharpen_mode);
            if (r->render_mode != QV_RENDERER_MODE_TAAU && r->render_scale < 1.0f) in.sharpen_mode = 0;
            in.output_res = r->post_color || renderer_view_mode_shader(r);
            return final_inputs(r, run, pass, &in, false);
        }
        case FORWARD3D_PASS_TRANSPARENT:
        case FORWARD3D_PASS_TRANSPARENT_WRITE:
        case FORWARD3D_PASS_TRANSPARENT_LOADED:
            // Outside the pass: surfaces sampling the scene depth read its single-sample resolve.
            if (forward3d_transparent_reads_depth(r)) renderer_resolve_depth(r);
            record_split_pass(r, run, pass);
            return 1;
        default:
            forward3d_draw_pass_phases(r, run, pass);
            return 1;
    }
}

static u32 record_tile_path(RendererState* r, RendererPipelineRun* run, u32 pass, GpuTexture colour) {
    if (pass != FORWARD3D_PASS_TILE_OUTPUT) {
        forward3d_draw_pass_phases(r, run, pass);
        return 1;
    }
    RendererFinalInputs in = {};
    in.source = colour;
    return final_inputs(r, run, pass, &in, true);
}

u32 forward3d_record_pass_tile(RendererState* r, RendererPipelineRun* run, u32 pass) {
    return record_tile_path(r, run, pass, r->default_textures[2]);
}

u32 forward3d_record_pass_direct(RendererState* r, RendererPipelineRun* run, u32 pass) {
    return record_tile_path(r, run, pass, 0);
}

void forward3d_record(RendererState* r, void*, RendererPipelineRun* run) {
    switch (renderer_output_mode(r)) {
        case RENDERER_OUTPUT_TILE:
            forward3d_run_passes(r, run, forward3d_record_pass_tile);
            return;
        case RENDERER_OUTPUT_DIRECT:
            forward3d_run_passes(r, run, forward3d_record_pass_direct);
            return;
        default:
            forward3d_record_standard(r, run);
            return;
    }
}

void forward3d_record_standard(RendererState* r, RendererPipelineRun* run) {
    run->handles[FORWARD3D_TARGET_SCENE_COLOR] = r->scene_color_target;
    run->skip |= forward3d_skip_mask(r);
    // The effects set the frame's sharpening again while they record AFTER_RESOLVE.
    renderer_final_frame_sharpen_clear(r);
    forward3d_run_passes(r, run, forward3d_record_pass);
}
