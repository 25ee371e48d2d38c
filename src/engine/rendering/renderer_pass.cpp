// renderer_pass.cpp: pass plans, pass order, phase records, the overlay suspension, the frame's
// output and the transient target pool.
#include "engine/rendering/renderer_pass.h"

#include <string.h>

#include "engine/perf_stats.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_foveation.h"
#include "engine/rendering/renderer_motion.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_shadow_pass.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/blob_asset.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Turns a pipeline's declared passes into GPU passes and runs the frame's drawing inside them.
// renderer_pass_plan works out what each pass loads, resolves and discards; rp_pass_enter puts
// that into a pass description, rp_pass_begin opens the pass or the next stage of a chain,
// rp_draw_phase draws the prepared lists and feature records, and rp_pass_end closes it. The run's
// next_pass holds callers to the declared order, while pass_target and overlay_allowed tell the
// overlay whether it may interrupt the open pass. The rest pools transient targets by shape,
// settles the frame's output target and packs small view, cascade and sort values.
static const u32 NONE = RENDERER_NONE_U8;
// Counted from a target's last use: one last handed out in frame 100 survives the trim of frame
// 220 and is destroyed in frame 221.
static const u64 TRANSIENT_KEEP_FRAMES = 121;

// ---- The pass plan ----

static u32 depth_owner(const RendererPipelinePass* p) {
    // A pass that names no depth target uses the depth belonging to its colour target, so load and
    // discard decisions must look at that one.
    return p->depth_target != NONE ? p->depth_target : p->color_target;
}

// Targets pass j reads: its `reads`, and the targets holding the resources its phases' records read.
static void pass_reads(const RendererPipeline* pl, u32 j, u32* colour, u32* depth) {
    // Both results are bit masks by target index: reading the depth of target 2 sets bit 2 (value
    // 4) in `depth` and leaves `colour` alone.
    const RendererPipelinePass* p = &pl->desc.passes[j];
    *colour = *depth = 0;
    for (u32 k = 0; k < p->read_count && k < RENDERER_PASS_READS; k++) {
        const RendererTargetRef& ref = p->reads[k];
        // An index past the target limit means no target, and would shift the bit out of the
        // mask's range.
        if (ref.target >= RENDERER_MAX_PIPELINE_TARGETS) continue;
        if (ref.attachment == RENDERER_ATTACHMENT_DEPTH) *depth |= 1u << ref.target;
        else *colour |= 1u << ref.target;
    }
    // The phase list ends at its first NONE, so entries behind a gap are not seen.
    for (u32 k = 0; k < RENDERER_PASS_PHASES && p->phases[k] != NONE; k++) {
        if (p->phases[k] >= RENDERER_PHASE_COUNT) continue;
        // Features name resources, not targets: only resources this pipeline outputs count, and
        // outputs[b] translates resource bit b into the target that holds it.
        u32 bits = pl->phase_reads[p->phases[k]] & pl->desc.output_mask;
        for (u32 b = 0; b < RENDERER_MAX_RESOURCES; b++) {
            if (!(bits >> b & 1u)) continue;
            const RendererTargetRef& ref = pl->desc.outputs[b];
            if (ref.target >= RENDERER_MAX_PIPELINE_TARGETS) continue;
            if (ref.attachment == RENDERER_ATTACHMENT_DEPTH) *depth |= 1u << ref.target;
            else *colour |= 1u << ref.target;
        }
    }
}

void renderer_pass_plan(const RendererState* r, RendererPipeline* pl, u32 skip, u32 clear_zero) {
    // The plan is reused while the skip mask and clear_zero stay the same. Whatever else it reads,
    // such as the description, phase_reads or the renderer's sample count, must reset plan_valid
    // when it changes.
    if (pl->plan_valid && pl->plan_skip == skip && pl->plan_clear_zero == clear_zero) return;
    const RendererPipelineDesc* d = &pl->desc;
    memset(pl->plan, 0, sizeof pl->plan);
    // Targets that earlier passes of this frame have drawn colour into or written depth to, one
    // bit each; they grow as the loop goes, so passes must be visited in declared order.
    u32 rendered = 0, depth_written = 0;
    for (u32 i = 0; i < d->pass_count; i++) {
        const RendererPipelinePass* p = &d->passes[i];
        // Skipped, open and colourless passes keep the zeroed plan entry: nothing loaded, nothing
        // discarded.
        if (skip >> i & 1u || p->open || p->color_target == NONE) continue;
        u32 c = p->color_target, o = depth_owner(p);
        const RendererPipelineTarget* tc = &d->targets[c];
        const RendererPipelineTarget* to = &d->targets[o];
        RendererPassPlan* plan = &pl->plan[i];
        // With clear_zero set, a target keeps what it already holds and is loaded instead of
        // cleared, unless it is marked not_kept.
        bool keep_color = clear_zero && !tc->not_kept, keep_depth = clear_zero && !to->not_kept;
        // Suppose passes 0 and 1 both draw into target 2 and neither asks for a clear or a load.
        // Pass 0 finds bit 2 of `rendered` unset and clears; pass 1 finds it set and loads. A
        // transient target is not loaded whatever the flags say.
        plan->load_color = !tc->transient && (keep_color || p->load || (!p->clear_color && rendered >> c & 1u));
        // The same rule for depth, but an earlier pass counts only if it could write depth; a
        // read-only one leaves nothing worth loading.
        plan->load_depth = !to->transient && (keep_depth || p->load || (!p->clear_depth && depth_written >> o & 1u));
        bool later_renders_c = false, later_uses_depth = false, first_touch_found = false, overwritten = false;
        for (u32 j = i + 1; j < d->pass_count; j++) {
            const RendererPipelinePass* q = &d->passes[j];
            // A pass skipped this frame neither reads nor draws, so it must not keep a surface
            // alive. This is why the skip mask is part of the cache key.
            if (skip >> j & 1u) continue;
            u32 reads_colour, reads_depth;
            pass_reads(pl, j, &reads_colour, &reads_depth);
            bool renders_c = !q->open && q->color_target == c;
            if (!first_touch_found && (renders_c || reads_colour >> c & 1u)) {
                first_touch_found = true;
                // Only the first later pass that touches the colour decides: if it draws there
                // without reading, the old content is lost. A read in the same pass, or in one
                // before it, makes this false.
                overwritten = renders_c && !(reads_colour >> c & 1u);
            }
            later_renders_c |= renders_c;
            // Depth is needed later both when it is read and when another pass tests against it as
            // its own depth surface.
            later_uses_depth |= (reads_depth >> o & 1u) || (!q->open && q->color_target != NONE && depth_owner(q) == o);
        }
        plan->overwritten_next = overwritten;
        u32 samples = tc->samples ? tc->samples : r->sample_count;
        // No later pass draws into this multisampled colour, so its samples can be dropped once
        // resolved. Any later drawing would have to continue from those samples, and the output
        // target is left out.
        plan->resolve_only = samples > 1 && !later_renders_c && !tc->transient && c != d->output_target;
        // Depth is thrown away only if no later pass uses it and it is not kept as an output; a
        // wrong "unused" here would leave later readers with undefined depth.
        plan->discard_depth = to->depth && !later_uses_depth && !to->depth_output && o != d->output_target;
        rendered |= 1u << c;
        if (!p->depth_read_only) depth_written |= 1u << o;
    }
    pl->plan_valid = 1;
    pl->plan_skip = skip;
    pl->plan_clear_zero = clear_zero;
}

// ---- Passes ----

static bool continues(const RendererPipeline* pl, u32 pass) {
    // Bit n of chain_mask joins pass n to pass n + 1. With mask 2, pass 1 continues and pass 2
    // follows; a bit on the last pass has no partner and is ignored.
    return pl->chain_mask >> pass & 1u && pass + 1 < pl->desc.pass_count;
}

static bool follows(const RendererPipeline* pl, u32 pass) {
    return pass > 0 && (pl->chain_mask >> (pass - 1) & 1u);
}

void rp_pass_enter(RendererState* r, RendererPipelineRun* run, u32 pass) {
    RendererPipeline* pl = run->pipeline;
    QV_ASSERTF(pass < pl->desc.pass_count, "rp_pass_enter: pass % of %", pass, pl->desc.pass_count);
    const RendererPipelinePass* p = &pl->desc.passes[pass];
    // These get no description: an open pass has no GPU pass begun here, a following stage runs in
    // the one its predecessor opened, and a colourless pass has nothing to attach.
    if (p->open || follows(pl, pass) || p->color_target == NONE) {
        rp_pass_begin(r, run, pass, nullptr);
        return;
    }
    renderer_pass_plan(r, pl, run->skip, run->begin ? run->begin->clear_zero : 0);
    const RendererPassPlan* plan = &pl->plan[pass];
    u32 c = p->color_target, o = depth_owner(p);
    const RendererPipelineTarget* tc = &pl->desc.targets[c];
    GpuPassDesc g = {};
    // For a clear_to_zero target the colour simply stays at the zeros of the initialiser.
    if (!tc->clear_to_zero) memcpy(g.clear_color, run->clear_color, sizeof g.clear_color);
    g.clear_depth = 0.0f;  // reversed depth
    g.load_color = plan->load_color;
    g.load_depth = plan->load_depth;
    g.render_target = run->handles[c];
    // Set only for a separate depth surface; otherwise the render target's own depth is used.
    if (o != c) g.depth_target = run->handles[o];
    g.depth_read_only = p->depth_read_only;
    if (p->shading_rate) g.shading_rate_image = renderer_foveation_image(r);
    g.discard_depth = plan->discard_depth;
    g.discard_msaa = plan->resolve_only;
    // With several colour attachments the same clear colour is spelled out for each of the eight
    // slots; when loading there is nothing to clear.
    if (tc->color_count > 1 && !g.load_color) {
        g.use_clear_colors = 1;
        for (u32 i = 0; i < 8; i++) memcpy(g.clear_colors[i], g.clear_color, sizeof g.clear_color);
    }
    u32 last = pass;
    if (continues(pl, pass)) {
        // The two stages share one GPU pass: the colour of the second, the first's surface in tile memory.
        last = pass + 1;
        const RendererPipelinePass* next = &pl->desc.passes[last];
        g.render_target = run->handles[next->color_target];
        g.depth_target = 0;
        g.tile_pass = 1;
        g.tile_format = tc->color_formats[0];
        g.tile_coverage = r->output_coverage;
        // The plan's value was worked out for the first stage's own target, which is no longer the
        // one attached.
        g.discard_msaa = 0;
        // The depth lives until the end of the chain, so the second stage's plan decides whether
        // it may go.
        g.discard_depth = pl->plan[last].discard_depth;
    }
    const RendererPipelinePass* lp = &pl->desc.passes[last];
    // Resolving a target into itself is left out. This happens when renderer_acquire_output gives
    // a companion target the output's own handle.
    if (lp->resolve_target != NONE && run->handles[lp->resolve_target] != g.render_target)
        g.resolve_target = run->handles[lp->resolve_target];
    rp_pass_begin(r, run, pass, &g);
}

void rp_pass_begin(RendererState* r, RendererPipelineRun* run, u32 pass, const GpuPassDesc* desc) {
    RendererPipeline* pl = run->pipeline;
    const RendererPipelinePass* p = &pl->desc.passes[pass];
    // Passes may be left out but not repeated or reordered: after pass 2, next_pass is 3, so
    // beginning pass 1 or 2 asserts, as does a pass in the skip mask.
    QV_ASSERTF(pass < pl->desc.pass_count && pass >= run->next_pass && !(run->skip >> pass & 1u),
               "rp_pass_begin: % out of declared order", p->name ? p->name : "?");
    run->current_pass = pass;
    run->next_pass = pass + 1;
    run->begun |= 1u << pass;
    r->run = run;
    // The pass's profiler zone, outside its GPU pass; rp_pass_end closes it.
    if (p->label) perf_gpu_scope_begin(p->label);
    // Per-draw timing splits begin the pass again from its description: only a pass begun here
    // has one.
    if (p->open || !desc || follows(pl, pass)) r->draw_gpu_scopes = 0;
    // An open pass gets the order check and its profiler zone only; rp_pass_end likewise ends no
    // GPU pass for it.
    if (p->open) return;
    r->pass_render_mode = p->render_mode;
    // A following stage must not begin a GPU pass, since the first stage's is still running; it
    // only advances that pass, usually with a null description from rp_pass_enter.
    if (follows(pl, pass)) gpu_next_stage(desc);
    else if (desc) renderer_draw_pass_begin(r, desc);
    if (p->color_target == NONE) return;
    // While a chain's first stage runs, the surface really attached is the second stage's colour,
    // so that is what the rest of the renderer must see as the pass target.
    u32 c = continues(pl, pass) ? pl->desc.passes[pass + 1].color_target : p->color_target;
    GpuRenderTarget target = run->handles[c];
    r->pass_target = target;
    bool tile = continues(pl, pass) || follows(pl, pass) || pl->desc.targets[c].in_tile;
    // Suspending ends the GPU pass and later reloads its target. Tile memory and transient targets
    // do not keep their content across that, so the overlay may not interrupt them.
    r->overlay_allowed = target && !tile && !pl->desc.targets[c].transient;
    if (target && !pl->desc.targets[c].in_tile) {
        run->layout = renderer_pipeline_pass_layout(r, pl, pass, r->output_target, run->handles);
        run->layout_valid = 1;
    }
}

void rp_pass_end(RendererState* r, RendererPipelineRun* run) {
    RendererPipeline* pl = run->pipeline;
    u32 pass = run->current_pass;
    const RendererPipelinePass* p = &pl->desc.passes[pass];
    // A suspended pass has already ended its GPU pass, so ending it again here would be
    // unbalanced.
    QV_ASSERTF(!r->overlay_suspended, "rp_pass_end: % is suspended", p->name ? p->name : "?");
    // A pass that continues into the next one (a tile chain) leaves its GPU pass and its zone
    // open; the chain's last stage closes its own zone and those of the stages before it.
    if (!p->open) {
        run->layout_valid = 0;
        r->overlay_allowed = 0;
    }
    // Returns before both the GPU pass and the zone are closed; the next stage still needs them.
    if (continues(pl, pass)) return;
    if (!p->open) gpu_end_pass();
    if (p->label) perf_gpu_scope_end();
    // With chain_mask 1, ending pass 1 closes its own zone above, then k = 1 follows pass 0 and
    // closes that zone, and k = 0 stops the loop. Unlabelled stages opened no zone, so none is
    // closed for them.
    for (u32 k = pass; follows(pl, k); k--)
        if (pl->desc.passes[k - 1].label) perf_gpu_scope_end();
}

// ---- Phases ----

// A live feature that is active this frame (its `enabled` answer, taken once per frame) and whose
// condition for the phase holds.
static bool slot_records(const RendererFeatureSlot* s, u32 phase) {
    if (!s->live || s->failed || !s->active || !s->record[phase]) return false;
    // A feature without a condition for the phase records whenever it is active.
    if (s->record_when[phase] && !s->record_when[phase](s->user)) return false;
    return true;
}

static bool phase_has_reader(const RendererState* r, u32 phase, u32 reads) {
    if (phase >= RENDERER_PHASE_COUNT) return false;
    const RendererPhaseList* list = &r->phase_lists[phase];
    for (u32 i = 0; i < list->count; i++) {
        const RendererFeatureSlot* s = &r->feature_slots[list->items[i]];
        // `reads` 0 accepts any recording feature; otherwise one shared resource bit is enough.
        if ((!reads || (s->reads & reads)) && slot_records(s, phase)) return true;
    }
    return false;
}

bool renderer_phase_has_records(const RendererState* r, u32 phase) {
    return phase_has_reader(r, phase, 0);
}

// The phases whose features are handed the scene depth.
static constexpr u32 kDepthReadingPhases = 1u << RENDERER_PHASE_BEFORE_TRANSPARENT |
                                           1u << RENDERER_PHASE_HDR_TRANSPARENT | 1u << RENDERER_PHASE_BEFORE_RESOLVE |
                                           1u << RENDERER_PHASE_AFTER_RESOLVE | 1u << RENDERER_PHASE_OVERLAY;

bool renderer_phase_reads_depth(const RendererState* r, u32 phase) {
    if (phase >= RENDERER_PHASE_COUNT || !(kDepthReadingPhases >> phase & 1u)) return false;
    return phase_has_reader(r, phase, RENDERER_RESOURCE_DEPTH);
}

void rp_run_phase_records(RendererState* r, const RendererPhaseContext* base, u32 phase) {
    // Works on a copy, so the frame index and phase set here do not reach the caller's context.
    RendererPhaseContext ctx = *base;
    ctx.frame_index = (u32)r->frame_counter;
    ctx.phase = phase;
    const RendererPhaseList* list = &r->phase_lists[phase];
    for (u32 i = 0; i < list->count; i++) {
        u32 slot = list->items[i];
        RendererFeatureSlot* s = &r->feature_slots[slot];
        if (!slot_records(s, phase)) continue;
        // Shadow records are split by selector: each call runs only the features registered for
        // the selector in the context.
        if (phase == RENDERER_PHASE_SHADOW && (u32)s->shadow_selector != ctx.shadow_selector) continue;
        // Names the feature whose callback is running, for code called from inside it; back to -1
        // afterwards, while recording_phase keeps its last value.
        r->recording_feature = (i32)slot;
        r->recording_phase = (i32)phase;
        s->record[phase](r, &ctx, s->user);
        r->recording_feature = -1;
    }
}

void renderer_record_transparent_features(RendererState* r, GpuRenderTarget target) {
    // Leaves before asking for the scene parameters and lighting when nobody would record.
    if (!renderer_phase_has_records(r, RENDERER_PHASE_HDR_TRANSPARENT)) return;
    RendererPhaseContext ctx = {};
    ctx.scene_params = renderer_scene_params_buffer(r);
    ctx.lighting = renderer_lighting_block(r);
    ctx.width = r->render_width;
    ctx.height = r->render_height;
    ctx.target = target;
    rp_run_phase_records(r, &ctx, RENDERER_PHASE_HDR_TRANSPARENT);
}

void rp_draw_phase(RendererState* r, RendererPipelineRun* run, u32 phase) {
    QV_ASSERTF(phase < RENDERER_PHASE_COUNT, "rp_draw_phase: no such phase in a pass");
    // The main view's prepared lists; the transparent records run just before the unculled
    // transparent draws, which sort last.
    bool main_view = run->view == 0;
    // Handled apart from the other phases: the shadow pass selects its own casters and records, so
    // neither the lists nor the pipeline's hook below run for it, and views other than the main
    // one draw nothing.
    if (phase == RENDERER_PHASE_SHADOW) {
        // The casters and the SHADOW records (by selector) are the shadow pass's own.
        if (!main_view) return;
        RendererPhaseContext ctx = {};
        ctx.camera = run->begin ? run->begin->camera : nullptr;
        if (ctx.camera) memcpy(ctx.view_proj, ctx.camera->view_proj, sizeof ctx.view_proj);
        ctx.width = r->render_width;
        ctx.height = r->render_height;
        ctx.time = run->begin ? run->begin->time : 0.0f;
        renderer_draw_shadow_phase(r, &ctx);
        return;
    }
    // The prepared lists belong to view 0, so any other view gets only the feature records.
    if (main_view && phase == RENDERER_PHASE_DEPTH_PREPASS) renderer_draw_depth_prepass_list(r);
    if (main_view && phase == RENDERER_PHASE_HDR_OPAQUE) renderer_draw_opaque_list(r);
    if (main_view && phase == RENDERER_PHASE_HDR_TRANSPARENT) renderer_draw_transparent_list(r, 0);
    if (main_view && phase == RENDERER_PHASE_MOTION) renderer_draw_motion_list(r);
    if (!renderer_phase_has_records(r, phase)) {
        // The second part of the transparent list must be drawn even when no feature records, so
        // this early exit draws it too.
        if (main_view && phase == RENDERER_PHASE_HDR_TRANSPARENT) renderer_draw_transparent_list(r, 1);
        return;
    }
    RendererPhaseContext ctx = {};
    const Camera* camera = run->begin ? run->begin->camera : nullptr;
    ctx.camera = camera;
    if (camera) memcpy(ctx.view_proj, camera->view_proj, sizeof ctx.view_proj);
    // A stereo frame's passes draw every view at once: records get each view's matrix and eye.
    const Camera* eyes[2] = {renderer_view_camera(r, 0), renderer_view_camera(r, 1)};
    // Both eyes have to exist; with one missing, view_count stays 0 and records use the single
    // camera above.
    if (main_view && eyes[0] && eyes[1]) {
        ctx.view_count = 2;
        for (u32 v = 0; v < 2; v++) {
            memcpy(ctx.view_matrices[v], eyes[v]->view_proj, sizeof ctx.view_matrices[v]);
            memcpy(ctx.view_positions[v], eyes[v]->pos, sizeof ctx.view_positions[v]);
        }
    }
    ctx.width = r->render_width;
    ctx.height = r->render_height;
    ctx.time = run->begin ? run->begin->time : 0.0f;
    // The overlay covers the displayed image, not the possibly smaller render size: a main view
    // takes the display size, another view the size of its own pass target.
    if (phase == RENDERER_PHASE_OVERLAY) {
        GpuSize2 size = run->view && r->pass_target ? gpu_get_render_target_size(r->pass_target, 0)
                                                    : GpuSize2{(f32)r->display_width, (f32)r->display_height};
        ctx.width = (u32)size.width;
        ctx.height = (u32)size.height;
    }
    RendererPipelinePhaseFn* hook = run->pipeline->desc.phase;
    // Gets the filled context before the features do. A phase without feature records has returned
    // above, so the hook is not called for it.
    if (hook) hook(r, run->pipeline->user, run, phase, &ctx);
    // Opens the only stretch in which renderer_overlay_suspend can succeed.
    if (phase == RENDERER_PHASE_OVERLAY) r->in_overlay = 1;
    rp_run_phase_records(r, &ctx, phase);
    if (main_view && phase == RENDERER_PHASE_HDR_TRANSPARENT) renderer_draw_transparent_list(r, 1);
    if (phase == RENDERER_PHASE_OVERLAY) {
        r->in_overlay = 0;
        QV_ASSERTF(!r->overlay_suspended, "renderer_overlay_suspend without renderer_overlay_resume");
    }
}

// ---- The overlay's suspension ----

static void reopen_on_pass_target(RendererState* r) {
    GpuPassDesc g = {};
    g.render_target = r->pass_target;
    // Loads colour and depth so that what the pass drew before the suspension is still there.
    g.load_color = g.load_depth = 1;
    gpu_begin_pass(&g);
}

bool renderer_overlay_suspend(RendererState* r, GpuRenderTarget* target) {
    // On false the pass is still open and `target` untouched, so the caller must not resume.
    // Nested suspensions are refused too.
    if (!r->in_overlay || r->overlay_suspended || !r->overlay_allowed) return false;
    gpu_end_pass();
    r->overlay_suspended = 1;
    if (target) *target = r->pass_target;
    return true;
}

void renderer_overlay_resume(RendererState* r) {
    QV_ASSERTF(r->overlay_suspended, "renderer_overlay_resume without renderer_overlay_suspend");
    // Reopened before the flag drops, so the pass is running again by the time anyone sees it as
    // not suspended.
    reopen_on_pass_target(r);
    r->overlay_suspended = 0;
}

// ---- Transient targets ----

GpuRenderTarget renderer_transient_target(RendererState* r, const RendererTransientDesc* desc) {
    QV_ASSERTF(is_main_thread(), "renderer_transient_target: main thread only");
    // Zero means one for both, so requests with 0 and 1 share the same pooled targets.
    u32 samples = desc->samples ? desc->samples : 1, views = desc->views ? desc->views : 1;
    for (u32 i = 0; i < r->transient_count; i++) {
        RendererTransient* e = &r->transients[i];
        // Only an exact match in size, format, samples and views is reused. The label is not
        // compared, so a reused target keeps the name of its first user.
        if (e->in_use || e->width != desc->width || e->height != desc->height || e->format != desc->format ||
            e->samples != samples || e->views != views)
            continue;
        // Taken until the next trim: two equal requests in between get two different targets.
        e->in_use = 1;
        e->last_frame = r->frame_counter;
        return e->target;
    }
    GpuRenderTargetDesc g = {};
    g.label = desc->label ? desc->label : "renderer: transient";
    g.width = desc->width;
    g.height = desc->height;
    g.color_count = 1;
    g.color_formats[0] = desc->format;
    g.sample_count = samples;
    g.view_count = views > 1 ? views : 0;
    GpuRenderTarget t = gpu_make_render_target(&g);
    // A failed creation leaves no entry, so the next request tries again.
    if (!t) return 0;
    r->transients = (RendererTransient*)array_grow(r->transients, &r->transient_capacity, r->transient_count + 1,
                                                   sizeof(RendererTransient), 0, &r->allocator, 1);
    r->transients[r->transient_count++] = {
        desc->width, desc->height, desc->format, samples, views, g.label, t, r->frame_counter, 1};
    return t;
}

void renderer_transient_targets_trim(RendererState* r) {
    r->scene_color_target = 0;
    for (u32 i = 0; i < r->transient_count;) {
        RendererTransient* e = &r->transients[i];
        // Every target becomes free here, so one handed out earlier must not be used after the
        // trim without asking again.
        e->in_use = 0;
        if (r->frame_counter - e->last_frame >= TRANSIENT_KEEP_FRAMES) {
            gpu_destroy_render_target(e->target);
            *e = r->transients[--r->transient_count];
            // The last entry has moved into this place and has not been looked at, so `i` stays.
            // With entries A, B, C and A expired, C is checked next at index 0.
            continue;
        }
        i++;
    }
}

void renderer_transient_targets_release(RendererState* r) {
    for (u32 i = 0; i < r->transient_count; i++) gpu_destroy_render_target(r->transients[i].target);
    // Only the count is reset; the array and its capacity stay for later requests.
    r->transient_count = 0;
}

// ---- Output ----

static bool same_shape(GpuRenderTarget a, GpuRenderTarget b) {
    GpuRenderTargetSamples sa = gpu_get_render_target_samples(a), sb = gpu_get_render_target_samples(b);
    GpuSize2 za = gpu_get_render_target_size(a, 0), zb = gpu_get_render_target_size(b, 0);
    return sa.sample_count == sb.sample_count && sa.view_count == sb.view_count &&
           sa.has_depth_texture == sb.has_depth_texture && za.width == zb.width && za.height == zb.height &&
           gpu_get_render_target_format(a, 0) == gpu_get_render_target_format(b, 0);
}

bool renderer_acquire_output(RendererState* r, RendererPipelineRun* run) {
    const RendererBeginFrameDesc* b = run->begin;
    GpuRenderTarget out = r->output_target;
    if (b && b->acquire_output) {
        out = b->acquire_output(r, b->acquire_output_user);
        if (!out) {
            // A null answer drops the rest of the frame without an error message, unlike an
            // unsuitable target below.
            run->aborted = 1;
            return false;
        }
        // The first acquired target has nothing to match and becomes the reference; later ones
        // must agree in samples, views, depth, size and first colour format, since the renderer
        // was set up for that shape.
        if (r->output_target && out != r->output_target && !same_shape(out, r->output_target)) {
            QV_LOG_ERROR("rendering",
                         "renderer: acquire_output returned a target unlike output_target (shape, size or format); "
                         "frame skipped");
            run->aborted = 1;
            return false;
        }
        // Stored in the renderer, so later frames compare with the target acquired last.
        r->output_target = out;
    }
    // No output target names the window: handle 0 renders into its back buffer. A device without a
    // window (offscreen) has nothing to show, so the frame stops before the final there.
    if (!out && !gpu_native_swapchain()) {
        run->aborted = 1;
        return false;
    }
    const RendererPipelineDesc* d = &run->pipeline->desc;
    if (d->output_target != NONE) run->handles[d->output_target] = out;
    for (u32 t = 0; t < d->target_count; t++) {
        // A companion without a surface of its own, drawn by a pass that resolves into the output,
        // takes the output's handle: that pass then draws into the output directly and
        // rp_pass_enter drops the resolve.
        if (!d->targets[t].output_companion || run->pipeline->handles[t]) continue;
        for (u32 i = 0; i < d->pass_count; i++)
            if (d->passes[i].color_target == t && d->passes[i].resolve_target == d->output_target)
                run->handles[t] = out;
    }
    return true;
}

u32 renderer_output_mode(const RendererState* r) {
    // 0 passes through; any other mode becomes 2 with `direct` set and 1 without.
    if (r->output_mode == 0) return 0;
    return r->direct ? 2u : 1u;
}

u32 renderer_multiview_count(const RendererState* r) {
    // 0 rather than 1 when not multiview, so callers can use the result as a yes or no.
    return r->view_count >= 2 && renderer_output_mode(r) == 0 ? r->view_count : 0;
}

u32 renderer_view_texture_index(const RendererState* r, GpuTexture texture) {
    // Multiview targets hold one layer per view and must be sampled through their array view.
    return renderer_multiview_count(r) ? gpu_get_texture_array_srv_index(texture) : gpu_get_texture_srv_index(texture);
}

u32 renderer_view_texture_dimension(const RendererState* r) {
    return renderer_multiview_count(r) ? 2u : 0u;
}

u32 renderer_shadow_cascade_mask(const f32 cascades[4][6][4], const f32 box[6]) {
    u32 mask = 0;
    // Bit i stands for cascade i: a box touching cascades 0 and 2 gives 1 | 4 = 5, and one
    // touching none gives 0.
    for (u32 i = 0; i < 4; i++) mask |= renderer_box_in_planes(box, cascades[i], 6) << i;
    return mask;
}

u64 renderer_sort_key(i32 order, f32 distance) {
    // Clamped so that adding 16384 below gives 0 to 32767, which fits in 15 bits and cannot spill
    // out of the key's top.
    i32 o = order < -16384 ? -16384 : order > 16383 ? 16383 : order;
    if (distance == 0.0f) distance = 0.0f;  // -0 sorts as +0
    u32 bits;
    memcpy(&bits, &distance, 4);
    // Makes unsigned comparison agree with float order: positives get the sign bit set, negatives
    // have all bits flipped. So -1 becomes 0x407FFFFF, 0 becomes 0x80000000 and 1 becomes
    // 0xBF800000.
    u32 sortable = bits >> 31 ? ~bits : bits ^ 0x80000000u;
    // Order fills bits 48 and up, the inverted distance bits 16 to 47, and the low 16 stay zero.
    // In ascending keys a lower order comes first and, within one order, the farther object:
    // distance 2 gives 0x3FFFFFFF, below the 0x407FFFFF of distance 1.
    return (u64)(u32)(o + 16384) << 48 | (u64)(~sortable) << 16;
}
