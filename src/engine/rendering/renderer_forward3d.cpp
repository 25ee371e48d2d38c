// renderer_forward3d.cpp: the forward3d description (targets, the FULL, TILE and DIRECT pass
// tables); its hooks are forward_phases.h's.
#include "engine/rendering/renderer_forward3d.h"

#include <string.h>

#include "engine/rendering/forward_phases.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Turns constant pass tables into the description of the main pipeline and registers it.
// renderer_forward3d_create allocates a RendererPipelineDesc, has renderer_forward3d_desc fill in
// targets, outputs and hooks, then passes it to renderer_register_pipeline and keeps the result in
// main_pipeline. The passes are k_head followed by k_full, k_tile or k_direct, picked by the
// output mode, and add_passes appends them in table order. A row's place is therefore its pass
// index, which the static_asserts compare with the indices the hooks use.
#define TAG RENDERER_LOG_TAG
#define NONE RENDERER_NONE_U8
// Second half of a RendererTargetRef: {T_HDR, DEPTH} names the depth of T_HDR, {T_HDR, 0} its
// colour attachment 0.
#define DEPTH RENDERER_ATTACHMENT_DEPTH

// Indices into the description's targets. They also serve as bit numbers in tile_reads, so a value
// used there must stay below 32.
enum {
    T_HDR = FORWARD3D_TARGET_HDR,
    T_STRUCTURE = FORWARD3D_TARGET_STRUCTURE,
    T_SCENE_COLOR = FORWARD3D_TARGET_SCENE_COLOR,
    T_OUTPUT = FORWARD3D_TARGET_OUTPUT,
    T_TILE_MSAA = FORWARD3D_TARGET_TILE_MSAA,
    T_TILE_HDR = FORWARD3D_TARGET_TILE_HDR,
    T_MOTION = FORWARD3D_TARGET_MOTION,
};

// Tests for anything but FORWARD, so a render mode added later counts as gbuffer here until this
// line says otherwise.
bool renderer_uses_gbuffer(const RendererState* r) {
    return r->render_mode != QV_RENDERER_MODE_FORWARD;
}

// ---- The description ----

struct PassRow {
    const char* name;
    // In the tables below, rows with open 1 name no targets and rows with open 0 name a colour
    // target.
    u32 open;
    u8 phases[RENDERER_PASS_PHASES];
    // Target indices or NONE. Only tile_overlays and direct set resolve: they draw into
    // T_TILE_MSAA and resolve to T_OUTPUT.
    u8 color, depth, resolve;
    // clear feeds both clear_color and clear_depth of the pass. No row sets clear and load
    // together.
    u32 clear, load, depth_read_only, shading_rate;
    u8 read_count;
    RendererTargetRef reads[3];
    // A bit mask by target index, unlike reads, which lists target and attachment pairs.
    u32 tile_reads;
    u32 writes;
    const char* label;
};

// Fills the phase slots of a row. Spell out all four, since an initialiser sets a left-out slot to
// 0, whatever the value of NONE.
#define PH(...) \
    { __VA_ARGS__ }
#define NO_PHASE PH(NONE, NONE, NONE, NONE)

// clang-format off
static constexpr PassRow k_head[4] = {
    {"before_shadows", 1, PH(RENDERER_PHASE_BEFORE_SHADOWS, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 1u << 7, nullptr},
    {"shadows", 1, PH(RENDERER_PHASE_SHADOW, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 1u << 5, nullptr},
    {"after_shadows", 1, PH(RENDERER_PHASE_AFTER_SHADOWS, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"motion", 0, PH(RENDERER_PHASE_MOTION, NONE, NONE, NONE), T_MOTION, NONE, NONE, 1, 0, 0, 0, 0, {}, 0, 0, "g.motion_vectors"},
};

// Rows 0 to 16 become passes 4 to 20. Several rows run the same phase with different targets or
// access: three for the depth pre-pass, three for transparents, two for the overlay. transparent
// differs from transparent_write by its read-only depth, and final from final_no_depth by reading
// the HDR depth. transparent_write and transparent_loaded differ in name alone, so only their
// index tells them apart.
static constexpr PassRow k_full[17] = {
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

// Passes 4 to 7 of the TILE mode. tile_scene draws background, opaque and transparent in one pass
// into T_TILE_HDR, with T_TILE_MSAA as depth target; tile_overlays reads that colour through
// tile_reads, so it has to come after. No row uses T_HDR, which has no colour formats in this
// mode.
static constexpr PassRow k_tile[4] = {
    {"after_prepass", 1, PH(RENDERER_PHASE_AFTER_DEPTH_PREPASS, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"final_inputs", 1, NO_PHASE, NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"tile_scene", 0, PH(RENDERER_PHASE_HDR_BACKGROUND, RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_HDR_TRANSPARENT, NONE),
     T_TILE_HDR, T_TILE_MSAA, NONE, 1, 0, 0, 1, 0, {}, 0, 0, "g.tile"},
    {"tile_overlays", 0, PH(RENDERER_PHASE_OVERLAY, NONE, NONE, NONE), T_TILE_MSAA, NONE, T_OUTPUT, 0, 0, 0, 1, 0, {},
     1u << T_TILE_HDR, 0, nullptr},
};

// Passes 4 to 6 of the DIRECT mode. The direct row draws scene and overlay in a single pass with
// no HDR target between, and it fills all four phase slots, so a further phase would need another
// row or more slots.
static constexpr PassRow k_direct[3] = {
    {"after_prepass", 1, PH(RENDERER_PHASE_AFTER_DEPTH_PREPASS, NONE, NONE, NONE), NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"output", 1, NO_PHASE, NONE, NONE, NONE, 0, 0, 0, 0, 0, {}, 0, 0, nullptr},
    {"direct", 0, PH(RENDERER_PHASE_HDR_BACKGROUND, RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_HDR_TRANSPARENT, RENDERER_PHASE_OVERLAY),
     T_TILE_MSAA, NONE, T_OUTPUT, 1, 0, 0, 1, 0, {}, 0, 0, "g.direct"},
};
// clang-format on

// The pass indices the hooks use (forward_phases.h) name these rows.
static constexpr bool row_is(const PassRow* rows, u32 count, u32 first, u32 pass, const char* name) {
    // first is the pass index of rows[0]. With k_full (first 4, count 17), pass 4 is row 0, pass
    // 20 is row 16 and pass 21 is refused before the array is touched.
    if (pass < first || pass - first >= count) return false;
    const char* a = rows[pass - first].name;
    while (*a && *a == *name) a++, name++;
    // Both strings must end here, so a prefix is no match: "final" against "final_inputs" stops at
    // the terminator and '_' and gives false.
    return *a == *name;
}
static constexpr bool full_is(u32 pass, const char* name) {
    // Passes 0 to 3 come from k_head and the rest from k_full, the order in which
    // renderer_forward3d_desc appends them.
    return pass < 4 ? row_is(k_head, 4, 0, pass, name) : row_is(k_full, 17, 4, pass, name);
}
// Inserting, removing or swapping rows ahead of a listed pass stops the build until the indices
// follow. The names of before_shadows, shadows, after_shadows and after_prepass are not compared.
static_assert(full_is(FORWARD3D_PASS_MOTION, "motion") &&
                  full_is(FORWARD3D_PASS_STRUCTURE_OWN_DEPTH, "structure_own_depth") &&
                  full_is(FORWARD3D_PASS_STRUCTURE_HDR_DEPTH, "structure_hdr_depth") &&
                  full_is(FORWARD3D_PASS_PREPASS_HDR, "prepass_hdr") && full_is(FORWARD3D_PASS_LIT, "lit") &&
                  full_is(FORWARD3D_PASS_DEPTH_COPY, "depth_copy") &&
                  full_is(FORWARD3D_PASS_BEFORE_TRANSPARENT, "before_transparent") &&
                  full_is(FORWARD3D_PASS_SCENE_COPY, "scene_copy") &&
                  full_is(FORWARD3D_PASS_TRANSPARENT, "transparent") &&
                  full_is(FORWARD3D_PASS_TRANSPARENT_WRITE, "transparent_write") &&
                  full_is(FORWARD3D_PASS_TRANSPARENT_LOADED, "transparent_loaded") &&
                  full_is(FORWARD3D_PASS_BEFORE_RESOLVE, "before_resolve") &&
                  full_is(FORWARD3D_PASS_VIEW_MODE, "view_mode") &&
                  full_is(FORWARD3D_PASS_AFTER_RESOLVE, "after_resolve") &&
                  full_is(FORWARD3D_PASS_FINAL_INPUTS, "final_inputs") && full_is(FORWARD3D_PASS_FINAL, "final") &&
                  full_is(FORWARD3D_PASS_FINAL_NO_DEPTH, "final_no_depth"),
              "forward3d: the FULL table and the pass indices of forward_phases.h disagree");
// One index serves both modes, so final_inputs and output must each stay the second row of their
// table, which is pass 5.
static_assert(row_is(k_tile, 4, 4, FORWARD3D_PASS_TILE_OUTPUT, "final_inputs") &&
                  row_is(k_direct, 3, 4, FORWARD3D_PASS_TILE_OUTPUT, "output"),
              "forward3d: the TILE and DIRECT output passes moved");

// Appends at pass_count, so the order of calls decides the pass indices. The description must have
// been zeroed before the first call, and its passes array must have room for count more.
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
        // A row cannot clear colour without depth; that would need a second column in PassRow.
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

// Fills the fields most targets share; the caller sets further flags afterwards. Call it once per
// index, because a second call would append another colour format rather than replace the first.
static void set_target(RendererPipelineDesc* d, u32 index, const char* name, u32 format, u32 depth, u8 samples) {
    RendererPipelineTarget* t = &d->targets[index];
    t->name = name;
    // Lands in slot 0 because the memset left color_count at 0.
    t->color_formats[t->color_count++] = format;
    t->depth = depth;
    t->samples = samples;
}

// ---- Hooks ----

static void* forward3d_user_state_create(RendererState* r, RendererPipeline*) {
    // The once-only flag of the draw statistics printout.
    return r->allocator.alloc(r->allocator.user, 4, 4, 1);
}

// ---- Building and registering ----

void renderer_forward3d_desc(const RendererState* r, RendererPipelineDesc* d) {
    // pass_count, each color_count, output_mask and the flags not set below depend on starting at
    // 0.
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
    // Covers the seven T_ indices filled in below; a new target needs this count raised too.
    d->target_count = 7;

    RendererPipelineTarget* hdr = &d->targets[T_HDR];
    hdr->name = renderer_uses_gbuffer(r) ? "renderer: hdr gbuffer target" : "renderer: hdr target";
    hdr->depth = 1;
    // Only the FULL tables draw to or read T_HDR, so in the other modes its color_count stays 0.
    if (full) hdr->color_count = forward3d_hdr_formats(r->render_mode, hdr->color_formats);
    set_target(d, T_STRUCTURE, "renderer: structure target", GPU_TEXTURE_FORMAT_RGBA8, 1, 1);
    d->targets[T_STRUCTURE].clear_to_zero = 1;
    set_target(d, T_SCENE_COLOR, "scene_color", GPU_TEXTURE_FORMAT_R11G11B10F, 0, 1);
    d->targets[T_SCENE_COLOR].clear_to_zero = d->targets[T_SCENE_COLOR].external = 1;
    // The output's format is the real output's: an external target is never made from this row.
    set_target(d, T_OUTPUT, "output", GPU_TEXTURE_FORMAT_RGBA8, 1, 1);
    d->targets[T_OUTPUT].depth_output = d->targets[T_OUTPUT].external = 1;
    set_target(d, T_TILE_MSAA, "renderer: tile msaa", GPU_TEXTURE_FORMAT_RGBA8, 1, 0);
    d->targets[T_TILE_MSAA].transient = d->targets[T_TILE_MSAA].output_companion = 1;
    set_target(d, T_TILE_HDR, "tile_hdr", GPU_TEXTURE_FORMAT_R11G11B10F, 0, 0);
    d->targets[T_TILE_HDR].transient = d->targets[T_TILE_HDR].external = d->targets[T_TILE_HDR].in_tile = 1;
    set_target(d, T_MOTION, "motion", GPU_TEXTURE_FORMAT_RGBA16F, 1, 1);
    RendererPipelineTarget* m = &d->targets[T_MOTION];
    m->depth_output = m->clear_to_zero = m->not_kept = m->external = 1;

    d->output_target = T_OUTPUT;
    // Slot i belongs to bit i of output_mask, so these four must keep the order of the resource
    // bits.
    d->outputs[0] = {T_HDR, DEPTH};    // RENDERER_RESOURCE_DEPTH
    d->outputs[1] = {T_STRUCTURE, 0};  // RENDERER_RESOURCE_NORMALS
    d->outputs[2] = {T_HDR, 1};        // RENDERER_RESOURCE_VELOCITY
    d->outputs[3] = {T_HDR, 0};        // RENDERER_RESOURCE_HDR_COLOR
    if (full) {
        // 15 publishes all four outputs; 13 (binary 1101) leaves out bit 1, the normals, which
        // exist only with the normals pre-pass. TILE and DIRECT publish nothing, as the mask stays
        // 0.
        d->output_mask = r->normals_prepass ? 15u : 13u;
        // The forward HDR target has no velocity attachment to publish.
        if (!forward3d_has_velocity(r->render_mode)) d->output_mask &= ~RENDERER_RESOURCE_VELOCITY;
    }

    u8 rm = (u8)r->render_mode;
    // k_head goes first to take indices 0 to 3. The mode's table then starts at 4, the offset the
    // static_asserts assume.
    add_passes(d, k_head, 4, rm);
    if (mode == RENDERER_OUTPUT_FULL)
        add_passes(d, k_full, 17, rm);
    else if (mode == RENDERER_OUTPUT_TILE)
        add_passes(d, k_tile, 4, rm);
    else
        add_passes(d, k_direct, 3, rm);
}

// The description is needed only until registration returns. Its names and labels point to string
// literals, so those pointers outlive the free.
RendererPipeline* renderer_forward3d_create(RendererState* r) {
    RendererPipelineDesc* d =
        (RendererPipelineDesc*)r->allocator.alloc(r->allocator.user, sizeof *d, alignof(RendererPipelineDesc), 0);
    renderer_forward3d_desc(r, d);
    u32 samples = renderer_effective_sample_count(r);
    // The two notes exclude each other: this one needs at most 1 sample, the next at least 2. With
    // normals, 1 sample and depth_prepass requested, neither is logged.
    if (r->normals_prepass && samples <= 1 && !r->desc.depth_prepass)
        QV_LOG_INFO(TAG, "renderer: the normals pre-pass at 1 sample writes the HDR depth: it is the depth pre-pass");
    if (r->desc.depth_prepass && r->normals_prepass && samples >= 2)
        QV_LOG_INFO(TAG,
                    "renderer: % samples with prepass_normals: the pre-pass is the single-sample structure pass, the "
                    "lit pass is not depth-primed",
                    samples);
    RendererPipeline* p = renderer_register_pipeline(r, d);
    // Freed before the assertion, so the memory goes back whether or not registration succeeded.
    r->allocator.free(r->allocator.user, d);
    QV_ASSERTF(p, "renderer: the forward3d tables are invalid");
    r->main_pipeline = p;
    return p;
}
