// renderer_forward3d.cpp: the forward3d description (targets, the FULL, TILE and DIRECT pass
// tables) and its hooks.
#include "engine/rendering/renderer_forward3d.h"

#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_pass.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG
#define NONE RENDERER_NONE_U8
#define DEPTH RENDERER_ATTACHMENT_DEPTH

enum {
    T_HDR = 0,
    T_STRUCTURE = 1,
    T_SCENE_COLOR = 2,
    T_OUTPUT = 3,
    T_TILE_MSAA = 4,
    T_TILE_HDR = 5,
    T_MOTION = 6,
};

bool renderer_uses_gbuffer(const RendererState* r) {
    return r->render_mode != QV_RENDERER_MODE_FORWARD;
}

// ---- The description ----

struct PassRow {
    const char* name;
    u32 open;
    u8 phases[RENDERER_PASS_PHASES];
    u8 color, depth, resolve;
    u32 clear, load, depth_read_only, shading_rate;
    u8 read_count;
    RendererTargetRef reads[3];
    u32 tile_reads;
    u32 writes;
    const char* label;
};

#define PH(...) \
    { __VA_ARGS__ }
#define NO_PHASE PH(NONE, NONE, NONE, NONE)

// clang-format off
static const PassRow k_head[4] = {
    {"before_shadows", 1, PH(RENDERER_PHASE_BEFORE_SHADOWS, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 1u << 7, nullptr},
    {"shadows", 1, PH(RENDERER_PHASE_SHADOW, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 1u << 5, nullptr},
    {"after_shadows", 1, PH(RENDERER_PHASE_AFTER_SHADOWS, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"motion", 0, PH(RENDERER_PHASE_MOTION, NONE, NONE, NONE), T_MOTION, NONE, NONE, 1, 0, 0, 0, 0, {}, 0, 0, "g.motion_vectors"},
};

static const PassRow k_full[17] = {
    {"structure_own_depth", 0, PH(RENDERER_PHASE_DEPTH_PREPASS, NONE, NONE, NONE), T_STRUCTURE, NONE, NONE, 1, 0, 0, 0, 0, {}, 0, 0, "g.prepass"},
    {"structure_hdr_depth", 0, PH(RENDERER_PHASE_DEPTH_PREPASS, NONE, NONE, NONE), T_STRUCTURE, T_HDR, NONE, 1, 0, 0, 0, 0, {}, 0, 0, "g.prepass"},
    {"prepass_hdr", 0, PH(RENDERER_PHASE_DEPTH_PREPASS, NONE, NONE, NONE), T_HDR, NONE, NONE, 1, 0, 0, 0, 0, {}, 0, 0, "g.prepass"},
    {"after_prepass", 1, PH(RENDERER_PHASE_AFTER_DEPTH_PREPASS, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 3,
     {{T_HDR, DEPTH}, {T_STRUCTURE, 0}, {T_STRUCTURE, DEPTH}}, 0, 0, nullptr},
    {"lit", 0, PH(RENDERER_PHASE_HDR_BACKGROUND, RENDERER_PHASE_HDR_OPAQUE, NONE, NONE), T_HDR, NONE, NONE, 0, 0, 0, 1, 0, {}, 0, 0, nullptr},
    {"depth_copy", 1, NO_PHASE, NONE, NONE, NONE, 0, 0, 0, 0, 1, {{T_HDR, DEPTH}}, 0, 0, nullptr},
    {"before_transparent", 1, PH(RENDERER_PHASE_BEFORE_TRANSPARENT, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 2,
     {{T_HDR, 0}, {T_HDR, DEPTH}}, 0, 0, nullptr},
    {"scene_copy", 0, NO_PHASE, T_SCENE_COLOR, NONE, NONE, 0, 1, 0, 0, 1, {{T_HDR, 0}}, 0, 0, "g.scene_copy"},
    {"transparent", 0, PH(RENDERER_PHASE_HDR_TRANSPARENT, NONE, NONE, NONE), T_HDR, NONE, NONE, 0, 0, 1, 1, 0, {}, 0, 0, "g.transparent"},
    {"transparent_write", 0, PH(RENDERER_PHASE_HDR_TRANSPARENT, NONE, NONE, NONE), T_HDR, NONE, NONE, 0, 0, 0, 1, 0, {}, 0, 0, "g.transparent"},
    {"transparent_loaded", 0, PH(RENDERER_PHASE_HDR_TRANSPARENT, NONE, NONE, NONE), T_HDR, NONE, NONE, 0, 0, 0, 1, 0, {}, 0, 0, "g.transparent"},
    {"before_resolve", 1, PH(RENDERER_PHASE_BEFORE_RESOLVE, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 1, {{T_HDR, 0}}, 0, 0, nullptr},
    {"view_mode", 1, NO_PHASE, NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"after_resolve", 1, PH(RENDERER_PHASE_AFTER_RESOLVE, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 1, {{T_HDR, 0}}, 0,
     (1u << 3) | (1u << 4), nullptr},
    {"final_inputs", 1, NO_PHASE, NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"final", 0, PH(RENDERER_PHASE_OVERLAY, NONE, NONE, NONE), T_OUTPUT, NONE, NONE, 0, 1, 0, 0, 2, {{T_HDR, 0}, {T_HDR, DEPTH}}, 0, 0,
     "g.final+overlay"},
    {"final_no_depth", 0, PH(RENDERER_PHASE_OVERLAY, NONE, NONE, NONE), T_OUTPUT, NONE, NONE, 0, 1, 0, 0, 1, {{T_HDR, 0}}, 0, 0,
     "g.final+overlay"},
};

static const PassRow k_tile[4] = {
    {"after_prepass", 1, PH(RENDERER_PHASE_AFTER_DEPTH_PREPASS, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"final_inputs", 1, NO_PHASE, NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"tile_scene", 0, PH(RENDERER_PHASE_HDR_BACKGROUND, RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_HDR_TRANSPARENT, NONE),
     T_TILE_HDR, T_TILE_MSAA, NONE, 1, 0, 0, 1, 0, {}, 0, 0, "g.tile"},
    {"tile_overlays", 0, PH(RENDERER_PHASE_OVERLAY, NONE, NONE, NONE), T_TILE_MSAA, NONE, T_OUTPUT, 0, 0, 0, 1, 0, {},
     1u << T_TILE_HDR, 0, nullptr},
};

static const PassRow k_direct[3] = {
    {"after_prepass", 1, PH(RENDERER_PHASE_AFTER_DEPTH_PREPASS, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"output", 1, NO_PHASE, NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"direct", 0, PH(RENDERER_PHASE_HDR_BACKGROUND, RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_HDR_TRANSPARENT, RENDERER_PHASE_OVERLAY),
     T_TILE_MSAA, NONE, T_OUTPUT, 1, 0, 0, 1, 0, {}, 0, 0, "g.direct"},
};
// clang-format on

static void add_passes(RendererPipelineDesc* d, const PassRow* rows, u32 count, u8 render_mode) {
    for (u32 i = 0; i < count; i++) {
        const PassRow& row = rows[i];
        RendererPipelinePass* p = &d->passes[d->pass_count++];
        p->name = row.name;
        p->open = row.open;
        memcpy(p->phases, row.phases, sizeof p->phases);
        p->color_target = row.color;
        p->depth_target = row.depth;
        p->resolve_target = row.resolve;
        p->clear_color = p->clear_depth = row.clear;
        p->load = row.load;
        p->depth_read_only = row.depth_read_only;
        p->shading_rate = row.shading_rate;
        p->read_count = row.read_count;
        for (u32 k = 0; k < row.read_count; k++) p->reads[k] = row.reads[k];
        p->tile_reads = row.tile_reads;
        p->writes = row.writes;
        p->label = row.label;
        p->render_mode = render_mode;
    }
}

static void set_target(RendererPipelineDesc* d, u32 index, const char* name, std::initializer_list<u32> formats,
                       u32 depth, u8 samples) {
    RendererPipelineTarget* t = &d->targets[index];
    t->name = name;
    for (u32 f : formats) t->color_formats[t->color_count++] = f;
    t->depth = depth;
    t->samples = samples;
}

// ---- Hooks ----

static void* forward3d_user_state_create(RendererState* r, RendererPipeline*) {
    // The once-only flag of the draw statistics printout.
    return r->allocator.alloc(r->allocator.user, 4, 4, 1);
}

struct PrepassChoice {
    u32 depth_prepass, normals, samples;
};

// The settings a pending sample-count switch compiles for, else those in force.
static PrepassChoice prepass_settings(const RendererState* r) {
    return {r->desc.depth_prepass, r->normals_prepass, renderer_effective_sample_count(r)};
}

static u32 forward3d_prepass_skip_bits(RendererState* r, void*) {
    if (renderer_output_mode(r) != RENDERER_OUTPUT_FULL) return 0;
    PrepassChoice c = prepass_settings(r);
    u32 all = 1u << RENDERER_F3D_STRUCTURE_OWN_DEPTH | 1u << RENDERER_F3D_STRUCTURE_HDR_DEPTH |
              1u << RENDERER_F3D_PREPASS_HDR;
    u32 runs;
    if (!c.depth_prepass && !c.normals) return all;
    if (!c.normals)
        runs = RENDERER_F3D_PREPASS_HDR;
    else if (c.samples <= 1)
        runs = RENDERER_F3D_STRUCTURE_HDR_DEPTH;
    else
        runs = RENDERER_F3D_STRUCTURE_OWN_DEPTH;
    return all & ~(1u << runs);
}

static void forward3d_pass_options(RendererState* r, void*, u32 samples, RendererSampleCountAnswer* answer) {
    PrepassChoice c = prepass_settings(r);
    answer->depth_prepass = c.depth_prepass || c.normals;
    answer->depth_primed = answer->depth_prepass && !(c.normals && samples >= 2);
    answer->resolved_final = 0;  // no tile hardware resolve on this backend
}

static void forward3d_pipeline_hook(RendererState* r, void*, u32 kind, GpuPipelineDesc* desc, u32 value) {
    u32 n = desc->color_attachment_count;
    if (kind == RENDERER_PHASE_HDR_TRANSPARENT && n > 1) {
        desc->independent_blend = 1;
        desc->blend_attachments[0] = desc->blend;
        const GpuBlendState keep = {
            1, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
        const GpuBlendState add = {
            1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
        for (u32 i = 1; i < n && i < GPU_MAX_COLOR_TARGETS; i++) desc->blend_attachments[i] = keep;
        if (n == 6)
            desc->blend_attachments[4] = add;
        else if (n > 2) {
            desc->blend_attachments[2].src_factor_alpha = GPU_BLEND_ONE;
            desc->blend_attachments[2].dst_factor_alpha = GPU_BLEND_ONE;
        }
    }
    if (r->committed_depth_primed) {
        desc->depth_write = value;
        desc->depth_compare = GPU_COMPARE_GREATER_EQUAL;
    }
}

static GpuTexture hdr_color(const RendererPipelineRun* run, u32 attachment) {
    return run->handles[T_HDR] ? gpu_get_render_target_color(run->handles[T_HDR], attachment) : 0;
}

// Scene depth (its resolve and copy) and the temporal inputs come with the depth-resolve and TAAU
// modules; until then the phases get the colour and structure inputs.
static void forward3d_phase_inputs(RendererState* r, void*, RendererPipelineRun* run, u32 phase,
                                   RendererPhaseContext* ctx) {
    PrepassChoice c = prepass_settings(r);
    switch (phase) {
        case RENDERER_PHASE_AFTER_RESOLVE:
            ctx->inputs[0] = hdr_color(run, 0);
            if (r->render_mode == QV_RENDERER_MODE_GBUFFER) {
                ctx->inputs[2] = hdr_color(run, 1);
                ctx->inputs[3] = hdr_color(run, 2);
            }
            break;
        case RENDERER_PHASE_DEPTH_PREPASS:
            ctx->prepass_normals = c.normals;
            break;
        case RENDERER_PHASE_AFTER_DEPTH_PREPASS: {
            GpuRenderTarget s = run->handles[T_STRUCTURE];
            if (c.normals && c.samples >= 2 && s)
                ctx->inputs[6] = gpu_get_render_target_depth(s);
            else if (c.depth_prepass && c.samples <= 1 && run->handles[T_HDR])
                ctx->inputs[6] = gpu_get_render_target_depth(run->handles[T_HDR]);
            if (c.normals && s) ctx->structure = gpu_get_render_target_color(s, 0);
            break;
        }
        case RENDERER_PHASE_BEFORE_RESOLVE:
            ctx->inputs[7] = hdr_color(run, 0);
            break;
        default:
            break;
    }
}

static void draw_pass(RendererState* r, RendererPipelineRun* run, u32 pass) {
    const RendererPipelinePass* p = &run->pipeline->desc.passes[pass];
    rp_pass_enter(r, run, pass);
    for (u32 k = 0; k < RENDERER_PASS_PHASES && p->phases[k] != NONE; k++) rp_draw_phase(r, run, p->phases[k]);
    rp_pass_end(r, run);
}

// The passes whose work this frame does not have (FULL output).
static u32 full_skip_mask(RendererState* r) {
    u32 skip = forward3d_prepass_skip_bits(r, nullptr);
    skip |= 1u << 9;  // depth_copy: no separate scene depth target is kept yet
    if (!renderer_phase_has_records(r, RENDERER_PHASE_BEFORE_TRANSPARENT)) skip |= 1u << 10;
    skip |= 1u << 11;  // scene_copy: no scene colour copy target yet
    // Transparent draw lists come with the frame's draw lists: records alone decide for now.
    skip |= 1u << 13 | 1u << 14;
    if (!renderer_phase_has_records(r, RENDERER_PHASE_HDR_TRANSPARENT)) skip |= 1u << 12;
    if (!renderer_phase_has_records(r, RENDERER_PHASE_BEFORE_RESOLVE)) skip |= 1u << 15;
    if (!r->view_modes) skip |= 1u << 16;
    if (!renderer_phase_has_records(r, RENDERER_PHASE_AFTER_RESOLVE)) skip |= 1u << 17;
    skip |= 1u << 20;  // final_no_depth is never chosen
    return skip;
}

// The motion pass draws into the application's motion target; without one it is left out.
static bool acquire_motion(RendererState* r, RendererPipelineRun* run) {
    const RendererBeginFrameDesc* b = run->begin;
    GpuRenderTarget t = b && b->acquire_motion ? b->acquire_motion(r, b->acquire_motion_user) : 0;
    run->handles[T_MOTION] = t;
    return t != 0;
}

static void forward3d_record(RendererState* r, void*, RendererPipelineRun* run) {
    u32 mode = renderer_output_mode(r);
    if (mode == RENDERER_OUTPUT_FULL) run->skip |= full_skip_mask(r);
    u32 output_pass = mode == RENDERER_OUTPUT_FULL ? (u32)RENDERER_F3D_FINAL_INPUTS : (u32)RENDERER_F3D_TILE_OUTPUT;
    const RendererPipelineDesc* d = &run->pipeline->desc;
    for (u32 i = 0; i < d->pass_count && !run->aborted; i++) {
        if (i == RENDERER_F3D_MOTION && !(run->skip >> i & 1u) && !acquire_motion(r, run)) run->skip |= 1u << i;
        if (run->skip >> i & 1u) continue;
        if (i == output_pass) {
            rp_pass_enter(r, run, i);
            bool acquired = renderer_acquire_output(r, run);
            // The final pass's inputs (renderer_set_pass_targets) are set here once the final
            // module provides it.
            rp_pass_end(r, run);
            if (!acquired) break;
            continue;
        }
        draw_pass(r, run, i);
    }
}

// ---- Building and registering ----

void renderer_forward3d_desc(const RendererState* r, RendererPipelineDesc* d) {
    memset(d, 0, sizeof *d);
    u32 mode = renderer_output_mode(r);
    bool full = mode == RENDERER_OUTPUT_FULL;
    d->name = "forward3d";
    d->stereo = 1;
    d->create = forward3d_user_state_create;
    d->frame = forward3d_record;
    d->phase = forward3d_phase_inputs;
    d->skip = forward3d_prepass_skip_bits;
    d->sample_count = forward3d_pass_options;
    d->prepare = forward3d_pipeline_hook;
    d->target_count = 7;

    const char* hdr_name = renderer_uses_gbuffer(r) ? "renderer: hdr gbuffer target" : "renderer: hdr target";
    if (!full)
        set_target(d, T_HDR, hdr_name, {}, 1, 0);
    else if (r->render_mode == QV_RENDERER_MODE_FORWARD)
        set_target(d, T_HDR, hdr_name, {GPU_TEXTURE_FORMAT_R11G11B10F}, 1, 0);
    else if (r->render_mode == QV_RENDERER_MODE_GBUFFER)
        set_target(d, T_HDR, hdr_name,
                   {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_RGBA8}, 1, 0);
    else
        set_target(d, T_HDR, hdr_name,
                   {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_RG8,
                    GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_R8, GPU_TEXTURE_FORMAT_R11G11B10F},
                   1, 0);
    set_target(d, T_STRUCTURE, "renderer: structure target", {GPU_TEXTURE_FORMAT_RGBA8}, 1, 1);
    d->targets[T_STRUCTURE].clear_to_zero = 1;
    set_target(d, T_SCENE_COLOR, "scene_color", {GPU_TEXTURE_FORMAT_R11G11B10F}, 0, 1);
    d->targets[T_SCENE_COLOR].clear_to_zero = d->targets[T_SCENE_COLOR].external = 1;
    // The output's format is the real output's: an external target is never made from this row.
    set_target(d, T_OUTPUT, "output", {GPU_TEXTURE_FORMAT_RGBA8}, 1, 1);
    d->targets[T_OUTPUT].depth_output = d->targets[T_OUTPUT].external = 1;
    set_target(d, T_TILE_MSAA, "renderer: tile msaa", {GPU_TEXTURE_FORMAT_RGBA8}, 1, 0);
    d->targets[T_TILE_MSAA].transient = d->targets[T_TILE_MSAA].output_companion = 1;
    set_target(d, T_TILE_HDR, "tile_hdr", {GPU_TEXTURE_FORMAT_R11G11B10F}, 0, 0);
    d->targets[T_TILE_HDR].transient = d->targets[T_TILE_HDR].external = d->targets[T_TILE_HDR].in_tile = 1;
    set_target(d, T_MOTION, "motion", {GPU_TEXTURE_FORMAT_RGBA16F}, 1, 1);
    RendererPipelineTarget* m = &d->targets[T_MOTION];
    m->depth_output = m->clear_to_zero = m->not_kept = m->external = 1;

    d->output_target = T_OUTPUT;
    d->outputs[0] = {T_HDR, DEPTH};    // RENDERER_RESOURCE_DEPTH
    d->outputs[1] = {T_STRUCTURE, 0};  // RENDERER_RESOURCE_NORMALS
    d->outputs[2] = {T_HDR, 1};        // RENDERER_RESOURCE_VELOCITY
    d->outputs[3] = {T_HDR, 0};        // RENDERER_RESOURCE_HDR_COLOR
    if (full) {
        d->output_mask = r->normals_prepass ? 15u : 13u;
        // The forward HDR target has no velocity attachment to publish.
        if (d->targets[T_HDR].color_count < 2) d->output_mask &= ~RENDERER_RESOURCE_VELOCITY;
    }

    u8 rm = (u8)r->render_mode;
    add_passes(d, k_head, 4, rm);
    if (mode == RENDERER_OUTPUT_FULL)
        add_passes(d, k_full, 17, rm);
    else if (mode == RENDERER_OUTPUT_TILE)
        add_passes(d, k_tile, 4, rm);
    else
        add_passes(d, k_direct, 3, rm);
}

RendererPipeline* renderer_forward3d_create(RendererState* r) {
    RendererPipelineDesc* d =
        (RendererPipelineDesc*)r->allocator.alloc(r->allocator.user, sizeof *d, alignof(RendererPipelineDesc), 0);
    renderer_forward3d_desc(r, d);
    PrepassChoice c = prepass_settings(r);
    if (c.normals && c.samples <= 1 && !c.depth_prepass)
        QV_LOG_INFO(TAG, "renderer: the normals pre-pass at 1 sample writes the HDR depth: it is the depth pre-pass");
    if (c.depth_prepass && c.normals && c.samples >= 2)
        QV_LOG_INFO(TAG,
                    "renderer: % samples with prepass_normals: the pre-pass is the single-sample structure pass, the "
                    "lit pass is not depth-primed",
                    c.samples);
    RendererPipeline* p = renderer_register_pipeline(r, d);
    r->allocator.free(r->allocator.user, d);
    QV_ASSERTF(p, "renderer: the forward3d tables are invalid");
    r->main_pipeline = p;
    return p;
}
