// renderer_pipeline.cpp: frame pipeline registration and validation, target making, pass layouts.
#include "engine/rendering/renderer_pipeline.h"

#include <string.h>

#include "engine/rendering/renderer_feature.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Registers frame pipelines, makes and remakes their render targets, and describes the attachments
// that a pass's GPU pipeline states must match. Registration checks a description in a scratch
// record, derives the phase and tile-chain masks that later queries read, then links an arena copy
// into r->pipelines and makes its targets. Target making first works out what each target needs
// under the current skip mask, then changes the handles to fit, and the refresh functions repeat
// it. Layouts come from the description, the chain mask and the output, and are hashed into keys
// or copied into a GpuPipelineDesc.
#define TAG RENDERER_LOG_TAG
#define NONE RENDERER_NONE_U8

// A null name matches nothing, not even another null, so a pipeline registered without a name
// cannot be found by name.
static bool names_equal(const char* a, const char* b) {
    return a && b && strcmp(a, b) == 0;
}

// A phase left out of this list adds no render mode when a pipeline is registered.
bool renderer_phase_draws_materials(u32 phase) {
    return phase == RENDERER_PHASE_HDR_OPAQUE || phase == RENDERER_PHASE_HDR_TRANSPARENT ||
           phase == RENDERER_PHASE_HDR_BACKGROUND;
}

// The target whose depth buffer the pass uses: its color target's own unless a depth target is
// named. The result is NONE when both are NONE, so test it before indexing with it.
static u32 depth_owner(const RendererPipelinePass* p) {
    return p->depth_target != NONE ? p->depth_target : p->color_target;
}

// NONE is accepted for the three attachments, but each read entry must name a real target. The
// read count is checked before the loop that indexes reads[].
static bool pass_valid(const RendererPipelineDesc* d, const RendererPipelinePass* p) {
    u32 n = d->target_count;
    if ((p->color_target != NONE && p->color_target >= n) || (p->depth_target != NONE && p->depth_target >= n) ||
        (p->resolve_target != NONE && p->resolve_target >= n))
        return false;
    if (p->read_count > RENDERER_PASS_READS) return false;
    for (u32 i = 0; i < p->read_count; i++)
        if (p->reads[i].target >= n) return false;
    if (p->render_mode >= QV_RENDERER_MODE_COUNT) return false;
    // The phase list ends at the first NONE or when it is full. The bound matters because
    // registration shifts a bit by the phase and indexes phase_pass with it.
    for (u32 i = 0; i < RENDERER_PASS_PHASES && p->phases[i] != NONE; i++)
        if (p->phases[i] >= RENDERER_PHASE_COUNT) return false;
    return true;
}

// Returns null with an error logged, and leaves the renderer unchanged, when a check fails. The
// description is copied by plain assignment, so anything it points to, such as the name, must
// outlive the pipeline.
RendererPipeline* renderer_register_pipeline(RendererState* r, const RendererPipelineDesc* d) {
    const char* name = d->name ? d->name : "";
    if (d->pass_count > RENDERER_MAX_PIPELINE_PASSES || d->target_count > RENDERER_MAX_PIPELINE_TARGETS || !d->frame) {
        QV_LOG_ERROR(TAG, "renderer_register_pipeline: %: % passes, % targets, frame %", name, d->pass_count,
                     d->target_count, d->frame ? 1u : 0u);
        return nullptr;
    }
    // The resource table: at most nine bits, each naming an attachment of a target that exists.
    for (u32 bit = 0; bit < 32; bit++) {
        if (!(d->output_mask >> bit & 1u)) continue;
        // A mask bit past the resource table gives a null entry, which fails the test below
        // instead of reading beyond outputs[].
        const RendererTargetRef* o = bit < RENDERER_MAX_RESOURCES ? &d->outputs[bit] : nullptr;
        // A color attachment must lie below the target's color count. A depth attachment needs
        // declared depth, except on an external target.
        if (!o || o->target >= d->target_count ||
            (o->attachment != RENDERER_ATTACHMENT_DEPTH && o->attachment >= d->targets[o->target].color_count) ||
            (o->attachment == RENDERER_ATTACHMENT_DEPTH && !d->targets[o->target].depth &&
             !d->targets[o->target].external)) {
            QV_LOG_ERROR(TAG,
                         "renderer_register_pipeline: %: resource % names a target or attachment that does not exist",
                         name, bit);
            return nullptr;
        }
    }
    // Derived masks are built on the stack, so a description rejected further down costs no arena
    // memory and never reaches the list.
    RendererPipeline scratch;
    memset(&scratch, 0, sizeof scratch);
    RendererPipeline* p = &scratch;
    p->desc = *d;
    // A byte fill is enough because the entries are u8. NONE marks a phase that no pass lists.
    memset(p->phase_pass, NONE, sizeof p->phase_pass);
    // Walking down lets the earliest pass win: if passes 2 and 5 both list a phase, 5 is stored
    // first and 2 then overwrites it.
    for (u32 i = d->pass_count; i-- > 0;) {
        const RendererPipelinePass* pass = &d->passes[i];
        if (!pass_valid(d, pass)) {
            QV_LOG_ERROR(TAG,
                         "renderer_register_pipeline: %: pass % names a target, phase or render mode that does not "
                         "exist",
                         name, i);
            return nullptr;
        }
        for (u32 k = 0; k < RENDERER_PASS_PHASES && pass->phases[k] != NONE; k++) {
            u32 phase = pass->phases[k];
            p->phase_mask |= 1u << phase;
            p->phase_pass[phase] = (u8)i;
            if (!pass->open && renderer_phase_draws_materials(phase)) p->render_modes |= 1u << pass->render_mode;
        }
    }
    // Tile chains: a pass that reads its predecessor's colour in place continues it in tile memory.
    for (u32 j = 0; j + 1 < d->pass_count; j++) {
        const RendererPipelinePass* a = &d->passes[j];
        const RendererPipelinePass* b = &d->passes[j + 1];
        // A chain needs two closed passes that share one depth owner, and a first pass that has a
        // color target for the second to read.
        if (a->open || b->open || a->color_target == NONE || depth_owner(a) != depth_owner(b)) continue;
        u32 c = a->color_target;
        if (!(b->tile_reads >> c & 1u)) continue;
        if (!d->targets[c].in_tile) {
            QV_LOG_ERROR(TAG, "renderer_register_pipeline: %: pass % reads % in place, which is not in tile memory",
                         name, j + 1, c);
            return nullptr;
        }
        // Bit j says that pass j continues into pass j + 1, so pass i follows another when bit i -
        // 1 is set. Passes 0, 1 and 2 in one chain give the mask 3.
        p->chain_mask |= 1u << j;
    }
    // A transient target's contents do not outlive the render pass that wrote them, so a second
    // use would find nothing to load or sample.
    for (u32 t = 0; t < d->target_count; t++) {
        if (!d->targets[t].transient) continue;
        u32 uses = 0;
        for (u32 i = 0; i < d->pass_count; i++) {
            const RendererPipelinePass* pass = &d->passes[i];
            // A chain counts once, through its first pass, because its passes share the same tile
            // memory.
            if (i > 0 && (p->chain_mask >> (i - 1) & 1u)) continue;
            // Color, depth and sampled reads are folded into one flag, so a pass that uses the
            // target in several ways still counts as one use.
            bool used =
                !pass->open && pass->color_target != NONE && (pass->color_target == t || depth_owner(pass) == t);
            for (u32 k = 0; k < pass->read_count && !used; k++) used = pass->reads[k].target == t;
            if (used) uses++;
        }
        if (uses > 1) {
            QV_LOG_ERROR(TAG, "renderer_register_pipeline: %: target % is declared transient and used by % passes",
                         name, t, uses);
            return nullptr;
        }
    }
    RendererPipeline* kept = (RendererPipeline*)arena_push(r->arena, sizeof *kept, alignof(RendererPipeline), 1);
    *kept = scratch;
    r->render_modes |= kept->render_modes;
    kept->next = r->pipelines;
    r->pipelines = kept;
    // Targets are made before create runs, so that hook can already look up handles. It also means
    // the skip hook is first called while user is still zero and has to accept that. A target that
    // could not be made leaves a zero handle and does not undo the registration.
    renderer_pipeline_make_targets(r, kept, nullptr);
    if (d->create) kept->user = d->create(r, kept);
    return kept;
}

// The list is newest first, so of two pipelines with the same name the one registered later is
// found.
RendererPipeline* renderer_find_pipeline(RendererState* r, const char* name) {
    for (RendererPipeline* p = r->pipelines; p; p = p->next)
        if (names_equal(p->desc.name, name)) return p;
    return nullptr;
}

// Bit i set means pass i does not run. Without a hook the mask is 0 and no pass is skipped.
u32 renderer_pipeline_skip(RendererState* r, const RendererPipeline* p) {
    return p->desc.skip ? p->desc.skip(r, p->user) : 0u;
}

// Searches the passes under the live skip mask instead of using phase_pass, which ignores
// skipping. If passes 2 and 5 list the phase and bit 2 is set, the answer is 5. `extra` adds skip
// bits for this query alone.
u32 renderer_pipeline_pass_for_phase(RendererState* r, const RendererPipeline* p, u32 phase, u32 extra) {
    if (!p || phase >= RENDERER_PHASE_COUNT) return NONE;
    u32 skip = renderer_pipeline_skip(r, p) | extra;
    for (u32 i = 0; i < p->desc.pass_count; i++) {
        if (skip >> i & 1u) continue;
        const RendererPipelinePass* pass = &p->desc.passes[i];
        for (u32 k = 0; k < RENDERER_PASS_PHASES && pass->phases[k] != NONE; k++)
            if (pass->phases[k] == phase) return i;
    }
    return NONE;
}

// Falls back to the renderer's own mode when there is no main pipeline or no running pass lists
// the phase.
u32 renderer_phase_render_mode(RendererState* r, u32 phase) {
    u32 pass = renderer_pipeline_pass_for_phase(r, r->main_pipeline, phase, 0);
    return pass != NONE ? r->main_pipeline->desc.passes[pass].render_mode : r->render_mode;
}

GpuRenderTarget renderer_pipeline_target(const RendererPipeline* p, u32 index) {
    return p && index < RENDERER_MAX_PIPELINE_TARGETS ? p->handles[index] : 0;
}

// Gives the whole target, not the attachment named in the resource table. The result is 0 when
// there is no main pipeline, the resource is not declared or the target has no handle.
GpuRenderTarget renderer_pipeline_output(RendererState* r, u32 resource_bit) {
    const RendererPipeline* p = r->main_pipeline;
    if (!p || resource_bit >= RENDERER_MAX_RESOURCES || !(p->desc.output_mask >> resource_bit & 1u)) return 0;
    return renderer_pipeline_target(p, p->desc.outputs[resource_bit].target);
}

// A pipeline that is neither the main one nor in a view slot has no output and gets 0. For the
// main pipeline 0 can also mean drawing to the window.
GpuRenderTarget renderer_pipeline_output_target(RendererState* r, const RendererPipeline* p) {
    if (p && p == r->main_pipeline) return r->output_target;
    for (u32 i = 0; i < 3; i++)
        if (p && p == r->view_pipelines[i]) return r->view_outputs[i];
    return 0;
}

// Relies on NONE being larger than any pass index, so a missing phase loses the comparison; if
// both are missing the result is NONE. Skipped passes are not considered.
u32 renderer_pipeline_first_scene_pass(const RendererPipeline* p) {
    u32 a = p->phase_pass[RENDERER_PHASE_HDR_BACKGROUND], b = p->phase_pass[RENDERER_PHASE_HDR_OPAQUE];
    return a < b ? a : b;
}

// ---- Targets ----

struct TargetNeed {
    // 0 means the target should have no handle, and an existing one is destroyed.
    u32 needed;
    u32 depth;
    u32 samples;
    // 0 stands for a single view; make_targets turns it into 1 before comparing it with a live
    // target.
    u32 views;
    u32 width, height;
    u32 color_format;  // companions: the output's format
};

// Mode 2 is a fixed size, mode 1 the display size in pixels, anything else the render size. Mode 1
// truncates: 333 at a pixel ratio of 1.5 is 499.5 and gives 499.
static void target_size(RendererState* r, const RendererPipelineTarget* t, u32* w, u32* h) {
    if (t->size_mode == 2) {
        *w = t->width;
        *h = t->height;
    } else if (t->size_mode == 1) {
        *w = (u32)((f32)r->display_width * r->pixel_ratio);
        *h = (u32)((f32)r->display_height * r->pixel_ratio);
    } else {
        *w = r->render_width;
        *h = r->render_height;
    }
}

// While a switch is being prepared, targets and layouts both use the pending count, so the two
// agree. A pending count of 0 leaves the current one in force.
u32 renderer_effective_sample_count(const RendererState* r) {
    return r->switch_preparing && r->pending_sample_count ? r->pending_sample_count : r->sample_count;
}

static TargetNeed target_need(RendererState* r, const RendererPipeline* p, u32 index, u32 skip) {
    const RendererPipelineDesc* d = &p->desc;
    const RendererPipelineTarget* t = &d->targets[index];
    TargetNeed n = {};
    n.samples = t->samples ? t->samples : renderer_effective_sample_count(r);
    n.views = r->view_count >= 2 ? r->view_count : 0;
    target_size(r, t, &n.width, &n.height);
    // These leave with needed at 0. External and in-tile targets get no handle here, and a
    // companion has a purpose only when there are several samples to resolve.
    if (t->external || t->in_tile || (t->output_companion && n.samples <= 1)) return n;
    bool as_depth = false;
    for (u32 i = 0; i < d->pass_count; i++) {
        const RendererPipelinePass* pass = &d->passes[i];
        if (skip >> i & 1u || pass->open) continue;
        if (pass->color_target == index) n.needed = 1;
        if (depth_owner(pass) == index) n.needed = 1, as_depth = true;
    }
    // Depth is requested only if a running pass uses this target as its depth owner or the target
    // exposes its depth, so skipping the depth passes can drop the buffer.
    n.depth = t->depth && (as_depth || t->depth_output);
    if (n.needed && t->output_companion) {
        // A companion takes its size, views and format from the target it resolves into, so it
        // stays unneeded until that target exists with a nonzero width. The first open-free pass
        // that resolves it decides.
        n.needed = 0;
        for (u32 i = 0; i < d->pass_count; i++) {
            const RendererPipelinePass* pass = &d->passes[i];
            if (pass->open || pass->color_target != index || pass->resolve_target == NONE) continue;
            GpuRenderTarget into = pass->resolve_target == d->output_target ? renderer_pipeline_output_target(r, p)
                                                                            : p->handles[pass->resolve_target];
            GpuSize2 size = gpu_get_render_target_size(into, 0);
            if (size.width > 0.0f) {
                GpuRenderTargetSamples s = gpu_get_render_target_samples(into);
                n.needed = 1;
                n.width = (u32)size.width;
                n.height = (u32)size.height;
                n.views = s.view_count >= 2 ? s.view_count : 0;
                n.color_format = gpu_get_render_target_format(into, 0);
            }
            break;
        }
    }
    return n;
}

static GpuRenderTarget make_target(RendererState* r, const RendererPipelineTarget* t, const TargetNeed* n) {
    GpuRenderTargetDesc desc = {};
    desc.label = t->name;
    desc.width = n->width;
    desc.height = n->height;
    desc.color_count = t->color_count;
    for (u32 i = 0; i < t->color_count && i < 6; i++) desc.color_formats[i] = t->color_formats[i];
    // A resolve needs matching formats, so the format found on the destination replaces the
    // declared one.
    if (t->output_companion) desc.color_formats[0] = n->color_format;
    desc.sample_count = n->samples;
    for (u32 i = 0; i < 4; i++) desc.clear_color[i] = t->clear_to_zero ? 0.0f : r->clear_color_linear[i];
    desc.depth_format = t->depth_format;
    desc.needs_depth = n->depth;
    desc.depth_only = t->color_count == 0;
    desc.view_count = n->views;
    desc.transient = t->transient;
    desc.depth_output = t->depth_output;
    desc.external_resolve = t->output_companion;
    GpuRenderTarget made = gpu_make_render_target(&desc);
    if (!made)
        QV_LOG_ERROR(TAG, "renderer: target % (%x%, % samples) could not be made; its passes are skipped", t->name,
                     n->width, n->height, n->samples);
    return made;
}

// False means that an in-place sample-count change failed and was rolled back. A target that
// cannot be created does not give false: its handle stays 0 and an error is logged. `changed` may
// be null.
bool renderer_pipeline_make_targets(RendererState* r, RendererPipeline* p, bool* changed) {
    const RendererPipelineDesc* d = &p->desc;
    u32 skip = renderer_pipeline_skip(r, p);
    TargetNeed needs[RENDERER_MAX_PIPELINE_TARGETS];
    for (u32 i = 0; i < d->target_count; i++) needs[i] = target_need(r, p, i, skip);
    bool any = false;
    // Sample-count changes in place first: they can fail, and then nothing else may have changed.
    u32 old_samples[RENDERER_MAX_PIPELINE_TARGETS] = {};
    for (u32 i = 0; i < d->target_count; i++) {
        if (!needs[i].needed || d->targets[i].output_companion || !p->handles[i]) continue;
        GpuRenderTargetSamples s = gpu_get_render_target_samples(p->handles[i]);
        // A target whose depth need has changed is left for the second loop, which destroys and
        // remakes it anyway.
        if ((s.has_depth_texture != 0) != (needs[i].depth != 0) || s.sample_count == needs[i].samples) continue;
        if (!gpu_set_render_target_sample_count(p->handles[i], needs[i].samples)) {
            // An entry of 0 means that target was not touched. If targets 0 and 2 went from 1 to 4
            // samples and target 3 fails, 0 and 2 are set back to 1 and the call reports no
            // change.
            for (u32 k = 0; k < i; k++)
                if (old_samples[k]) gpu_set_render_target_sample_count(p->handles[k], old_samples[k]);
            if (changed) *changed = false;
            return false;
        }
        old_samples[i] = s.sample_count;
        any = true;
    }
    for (u32 i = 0; i < d->target_count; i++) {
        const RendererPipelineTarget* t = &d->targets[i];
        if (t->external || t->in_tile) continue;
        TargetNeed* n = &needs[i];
        // Worked out again because the target it resolves into may have been resized or remade
        // earlier in this loop, which makes the first answer stale. This sees the new handles of
        // targets with a lower index.
        if (t->output_companion) *n = target_need(r, p, i, skip);
        GpuRenderTarget h = p->handles[i];
        if (h) {
            GpuRenderTargetSamples s = gpu_get_render_target_samples(h);
            u32 views = n->views ? n->views : 1;
            bool same = n->needed && (s.has_depth_texture != 0) == (n->depth != 0) && s.sample_count == n->samples &&
                        s.view_count == views &&
                        (!t->output_companion || gpu_get_render_target_format(h, 0) == n->color_format);
            GpuSize2 size = gpu_get_render_target_size(h, 0);
            bool same_size = (u32)size.width == n->width && (u32)size.height == n->height;
            if (same && same_size) continue;
            // A difference in size alone is handled in place, which keeps the handle valid for
            // whoever holds it. Companions are remade instead.
            if (same && !t->output_companion) {
                gpu_resize_render_target(h, n->width, n->height);
                any = true;
                continue;
            }
            gpu_destroy_render_target(h);
            // Cleared at once, so a target that is no longer needed or cannot be remade does not
            // leave a destroyed handle behind.
            p->handles[i] = 0;
            any = true;
        }
        if (n->needed) {
            p->handles[i] = make_target(r, t, n);
            any = true;
        }
    }
    if (changed) *changed = any;
    return true;
}

// The resize hook runs after the handles are in place, and only if something changed, so it can
// fetch them again. It receives the render size, then the display size in pixels. A rolled-back
// sample change does not call it.
bool renderer_pipeline_refresh_targets(RendererState* r, RendererPipeline* p) {
    bool changed = false;
    bool made = renderer_pipeline_make_targets(r, p, &changed);
    if (changed && p->desc.resize) {
        u32 ow = (u32)((f32)r->display_width * r->pixel_ratio), oh = (u32)((f32)r->display_height * r->pixel_ratio);
        p->desc.resize(r, p->user, r->render_width, r->render_height, ow, oh);
    }
    return made;
}

void renderer_pipelines_refresh_targets(RendererState* r) {
    for (RendererPipeline* p = r->pipelines; p; p = p->next) renderer_pipeline_refresh_targets(r, p);
}

// The destroy hook runs first, while the target handles are still valid. The records stay linked
// because their memory belongs to the arena; zeroed handles make later lookups return 0.
void renderer_pipelines_release(RendererState* r) {
    for (RendererPipeline* p = r->pipelines; p; p = p->next) {
        if (p->desc.destroy) p->desc.destroy(r, p->user);
        for (u32 i = 0; i < p->desc.target_count; i++)
            if (p->handles[i]) gpu_destroy_render_target(p->handles[i]);
        memset(p->handles, 0, sizeof p->handles);
    }
}

// ---- Pass layouts ----

RendererPassLayout renderer_pipeline_pass_layout(RendererState* r, const RendererPipeline* p, u32 pass,
                                                 GpuRenderTarget output, const GpuRenderTarget* handles) {
    // An all-zero layout is the answer for a pass index out of range, an open pass or a pass
    // without a color target.
    RendererPassLayout l = {};
    const RendererPipelineDesc* d = &p->desc;
    if (pass >= d->pass_count) return l;
    const RendererPipelinePass* ps = &d->passes[pass];
    if (ps->open || ps->color_target == NONE) return l;
    u32 c = ps->color_target;
    // A pass that continues into the next is drawn with the next pass's color attachments; its own
    // color lives in tile memory and is described by tile_format below.
    if (p->chain_mask >> pass & 1u && pass + 1 < d->pass_count) c = d->passes[pass + 1].color_target;
    const RendererPipelineTarget* t = &d->targets[c];
    u32 owner = depth_owner(ps);
    l.color_count = t->color_count > 6 ? 6 : t->color_count;
    for (u32 i = 0; i < l.color_count; i++) l.color_formats[i] = t->color_formats[i];
    l.sample_count = t->samples ? t->samples : renderer_effective_sample_count(r);
    if (owner != NONE) {
        l.depth = d->targets[owner].depth;
        l.depth_format = d->targets[owner].depth_format;
    }
    l.depth_read_only = ps->depth_read_only;
    l.view_count = r->view_count;
    // For an external target the handle bound for this run is the truth, so its formats, samples
    // and views replace the declared ones. The pipeline's output is left to the next block.
    if (handles && t->external && !t->output_companion && c != d->output_target && handles[c]) {
        GpuRenderTargetSamples s = gpu_get_render_target_samples(handles[c]);
        l.sample_count = s.sample_count;
        l.view_count = s.view_count;
        for (u32 i = 0; i < l.color_count; i++) l.color_formats[i] = gpu_get_render_target_format(handles[c], i);
        if (owner == c) l.depth = s.has_depth_texture;
    }
    // Covers both drawing straight into the output and resolving into it. Without an output the
    // color count becomes 0, which makes renderer_pipeline_apply_layout keep the color formats
    // already in the descriptor.
    if (c == d->output_target || (ps->resolve_target != NONE && ps->resolve_target == d->output_target)) {
        l.color_count = output ? 1 : 0;
        memset(l.color_formats, 0, sizeof l.color_formats);
        if (output) l.color_formats[0] = gpu_get_render_target_format(output, 0);
        GpuRenderTargetSamples s = gpu_get_render_target_samples(output);
        l.density_map = 0;  // this backend has no fragment density maps
        l.view_count = s.view_count;
        // A pass that merely resolves into the output keeps the samples and depth of its own
        // target; direct drawing must match the output itself.
        if (c == d->output_target) {
            // The window (no output target): one sample, and the swap chain's depth buffer goes
            // with its back buffer.
            l.sample_count = output ? s.sample_count : 1;
            l.depth = output ? s.has_depth_texture : 1;
        }
    }
    bool continues = p->chain_mask >> pass & 1u;
    bool follows = pass > 0 && (p->chain_mask >> (pass - 1) & 1u);
    if (continues || follows) {
        // All passes of a pair must agree on the tile format, so a follower takes it from its
        // predecessor's color target. With passes 0 and 1 chained, pass 0 has stage 0, pass 1 has
        // stage 1, and both use pass 0's format.
        u32 in_tile = follows ? d->passes[pass - 1].color_target : ps->color_target;
        l.tile_pass = 1;
        l.tile_stage = follows ? 1u : 0u;
        l.tile_format = d->targets[in_tile].color_formats[0];
    }
    return l;
}

RendererPassLayout renderer_pass_layout(RendererState* r, u32 phase) {
    RendererPassLayout l = {};
    // The shadow phase is answered without looking at the pipeline: depth only, one sample, in the
    // atlas format.
    if (phase == RENDERER_PHASE_SHADOW) {
        l.sample_count = 1;
        l.depth = 1;
        l.depth_format = r->shadow_atlas_format;
        return l;
    }
    const RendererPipeline* p = r->main_pipeline;
    // The lookup honors the current skip mask, so the layout of a phase can change when a pass is
    // switched off.
    u32 pass = renderer_pipeline_pass_for_phase(r, p, phase, 0);
    if (pass == NONE) return l;
    l = renderer_pipeline_pass_layout(r, p, pass, r->output_target, nullptr);
    // Set when the pre-pass draws color into the same target that the pipeline publishes as
    // resource 1.
    if (phase == RENDERER_PHASE_DEPTH_PREPASS && (p->desc.output_mask >> 1 & 1u) &&
        p->desc.passes[pass].color_target == p->desc.outputs[1].target)
        l.structure = 1;
    return l;
}

// Equal words give equal keys, so a new layout field affects the key only once it has a word here.
// A sample count of 0 hashes as 1, and unused format words stay 0 so leftover formats cannot split
// a key.
u64 renderer_pass_layout_hash(const RendererPassLayout* l, u32 kind) {
    u32 words[19] = {};
    words[0] = kind;
    words[1] = l->color_count;
    words[2] = l->sample_count ? l->sample_count : 1;
    words[3] = l->depth;
    words[4] = l->depth_format;
    // words 5 to 7: the form word and the two flags of a sample-count configuration; 0 for a layout.
    words[8] = l->density_map;
    words[9] = l->tile_pass;
    words[10] = l->tile_stage;
    words[11] = l->tile_format;
    words[12] = l->view_count;
    for (u32 i = 0; i < 6 && i < l->color_count; i++) words[13 + i] = l->color_formats[i];
    return fnv1a64(words, sizeof words);
}

// The phase is hashed in as the kind, so two phases with identical layouts still get different key
// input.
u64 renderer_phase_layout_key(RendererState* r, u32 phase) {
    RendererPassLayout l = renderer_pass_layout(r, phase);
    return renderer_pass_layout_hash(&l, phase);
}

void renderer_pipeline_apply_layout(RendererState* r, const RendererPassLayout* l, GpuPipelineDesc* desc) {
    // With no color formats in the layout, the caller's own attachment count and formats stay as
    // they were.
    if (l->color_count) {
        desc->color_attachment_count = l->color_count > 6 ? 6 : l->color_count;
        for (u32 i = 0; i < desc->color_attachment_count; i++) desc->color_formats[i] = l->color_formats[i];
    }
    desc->sample_count = l->sample_count ? l->sample_count : 1;
    desc->no_depth = l->depth ? 0u : 1u;
    if (l->depth) desc->depth_format = l->depth_format;
    if (l->density_map) desc->density_map = l->density_map;
    desc->tile_pass = l->tile_pass;
    desc->tile_stage = l->tile_stage;
    if (l->tile_pass) {
        desc->tile_format = l->tile_format;
        // The tile resolve is asked for only when there are several samples and the GPU supports
        // it.
        desc->tile_resolve = l->sample_count > 1 && gpu_supports_tile_resolve();
        desc->tile_coverage = r->output_coverage;
    }
}
