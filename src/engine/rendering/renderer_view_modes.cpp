// renderer_view_modes.cpp: the mode table, override and composite pipelines, the view-mode pass,
// the composite feature and the setter.
#include "engine/rendering/renderer_view_modes.h"

#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Switches the renderer between debug views and draws those that need a pass of their own.
// renderer_set_view_mode stores a mode and makes its pipelines at once, or leaves a request that
// renderer_view_modes_frame_start applies if a frame is being drawn. For an override mode,
// renderer_view_modes_record then draws the visible instances into a transient target, and
// composite_record puts that target on the output in the overlay phase. The two are linked by the
// state's target, which is 0 whenever there is nothing to composite.
#define TAG RENDERER_LOG_TAG

// Indexed by mode value, so the order has to follow the RendererViewMode enum.
static const char* const k_names[7] = {"lit", "unlit", "normals", "lod", "overdraw", "wireframe", ""};

// A null or unknown name gives RENDERER_VIEW_MODE_NONE; the comparison is case-sensitive.
RendererViewMode renderer_view_mode_from_name(const char* name) {
    for (u32 i = 0; name && i < 6; i++)
        if (strcmp(name, k_names[i]) == 0) return (RendererViewMode)i;
    return RENDERER_VIEW_MODE_NONE;
}

const char* renderer_view_mode_name(u32 mode) {
    return mode < 6 ? k_names[mode] : "";
}

bool renderer_view_mode_valid(u32 mode) {
    return mode < 6;
}

// These modes redraw the scene with a replacement pipeline. Relies on the enum keeping normals,
// lod, overdraw and wireframe next to each other.
bool renderer_view_mode_overrides(u32 mode) {
    return mode >= RENDERER_VIEW_MODE_NORMALS && mode <= RENDERER_VIEW_MODE_WIREFRAME;
}

u32 renderer_view_mode(const RendererState* r) {
    return r->view_mode_state ? r->view_mode_state->mode : 0u;
}

// The mode as material shaders should see it: overdraw and wireframe report 0, the lit value,
// because only their override pass differs.
u32 renderer_view_mode_shader(const RendererState* r) {
    u32 m = renderer_view_mode(r);
    return m >= RENDERER_VIEW_MODE_UNLIT && m <= RENDERER_VIEW_MODE_LOD ? m : 0u;
}

bool renderer_view_modes_enabled(const RendererState* r) {
    return r->view_modes != 0;
}

// Lit, overdraw and wireframe work in any renderer. Unlit, normals and lod need one created with
// view modes enabled.
bool renderer_view_mode_allowed(const RendererState* r, u32 mode) {
    if (mode >= 6) return false;
    return mode == 0 || mode >= RENDERER_VIEW_MODE_OVERDRAW || renderer_view_modes_enabled(r);
}

// Overdraw adds up fragments, so it needs a float channel that can count past 1.
u32 renderer_view_mode_target_format(u32 mode) {
    return mode == RENDERER_VIEW_MODE_OVERDRAW ? GPU_TEXTURE_FORMAT_R16F : GPU_TEXTURE_FORMAT_RGBA8;
}

// Creates the state on first use from the renderer's arena. Functions that only read the mode test
// the pointer instead and treat a missing state as lit.
static RendererViewModeState* vm(RendererState* r) {
    if (!r->view_mode_state) {
        r->view_mode_state = (RendererViewModeState*)arena_push(r->arena, sizeof(RendererViewModeState),
                                                                alignof(RendererViewModeState), 1);
        r->view_mode_state->requested = RENDERER_VIEW_MODE_NONE;
        r->view_mode_state->feature_slot = -1;
    }
    return r->view_mode_state;
}

// Overdraw, wireframe, then normals and lod share one.
static u32 override_index(u32 mode) {
    return mode == RENDERER_VIEW_MODE_OVERDRAW ? 0u : mode == RENDERER_VIEW_MODE_WIREFRAME ? 1u : 2u;
}

// Returns the cached pipeline or makes it; 0 means the mode has no override or the built-in
// description was not found. The pipeline compiles asynchronously, so a nonzero handle may not be
// ready to draw yet.
GpuPipeline renderer_view_mode_pipeline(RendererState* r, u32 mode) {
    if (!renderer_view_mode_overrides(mode)) return 0;
    RendererViewModeState* s = vm(r);
    u32 k = override_index(mode);
    if (s->overrides[k]) return s->overrides[k];
    static const char* const names[3] = {"view_overdraw", "view_wireframe", "view_surface"};
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc(names[k], &d)) return 0;
    d.color_attachment_count = 1;
    d.color_formats[0] = renderer_view_mode_target_format(mode);
    d.sample_count = 1;
    // The pass has no depth attachment, so hidden surfaces are drawn too; overdraw depends on that
    // to count them.
    d.depth_test = d.depth_write = 0;
    d.no_depth = 1;
    d.cull_mode = k == 2 ? GPU_CULL_NONE : GPU_CULL_BACK;
    // Additive blending with factors of one: three overlapping fragments leave three times one
    // fragment's value.
    if (k == 0)
        d.blend = {1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    if (k == 1) d.wireframe = 1;
    d.compile_async = 1;
    s->overrides[k] = renderer_make_override_pipeline(r, &d);
    return s->overrides[k];
}

static GpuPipeline find_composite(const RendererViewModeState* s, u64 key) {
    return renderer_pipeline_variant_find(s->composites, s->composite_count, key);
}

// The composite for the output in force, made once per pass layout.
static void make_composite(RendererState* r) {
    RendererViewModeState* s = vm(r);
    u64 key = renderer_phase_layout_key(r, RENDERER_PHASE_OVERLAY);
    if (find_composite(s, key)) return;
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc("view_mode_composite", &d)) return;
    renderer_pipeline_for_overlay(r, &d);
    d.compile_async = 1;
    renderer_pipeline_variant_push(r, &s->composites, &s->composite_count, &s->composite_capacity, key,
                                   gpu_make_pipeline(&d));
}

// The pipelines a mode draws with, made ahead so that the pass finds them compiled.
static void apply_mode(RendererState* r, u32 mode) {
    vm(r)->mode = mode;
    if (!renderer_view_mode_overrides(mode)) return;
    renderer_view_mode_pipeline(r, mode);
    make_composite(r);
}

// Returns 1 when the mode is set or queued and 0 when it is rejected. While it is queued,
// renderer_view_mode still reports the old mode, and a later call in the same frame replaces the
// request.
u32 renderer_set_view_mode(RendererState* r, u32 mode) {
    if (!renderer_view_mode_valid(mode)) {
        QV_LOG_ERROR(TAG, "renderer: view mode '%' is not supported on this platform", renderer_view_mode_name(mode));
        return 0;
    }
    if (!renderer_view_mode_allowed(r, mode)) {
        QV_LOG_ERROR(TAG, "renderer: view mode '%' needs RendererInitDesc.view_modes", renderer_view_mode_name(mode));
        return 0;
    }
    // Pipelines cannot be made inside the frame's draw: the change waits for the next frame.
    if (r->draw_frame) {
        vm(r)->requested = mode;
        return 1;
    }
    // A direct change also drops any queued request, which would otherwise overwrite it at the
    // next frame start.
    vm(r)->requested = RENDERER_VIEW_MODE_NONE;
    apply_mode(r, mode);
    return 1;
}

void renderer_view_modes_frame_start(RendererState* r) {
    RendererViewModeState* s = r->view_mode_state;
    if (!s) return;
    if (s->requested != RENDERER_VIEW_MODE_NONE) {
        u32 mode = s->requested;
        // Cleared before applying, so the request takes effect once.
        s->requested = RENDERER_VIEW_MODE_NONE;
        apply_mode(r, mode);
    } else if (renderer_view_mode_overrides(s->mode)) {
        make_composite(r);  // the output may have changed since the mode was set
    }
}

void renderer_view_modes_record(RendererState* r) {
    RendererViewModeState* s = r->view_mode_state;
    if (!s) return;
    // Reset before the early returns below, so that composite_record cannot sample a target from
    // an earlier frame.
    s->target = 0;
    if (!renderer_view_mode_overrides(s->mode)) return;
    u32 k = override_index(s->mode);
    GpuPipeline p = s->overrides[k];
    RendererInstances* it = r->instances;
    // While the pipeline is still compiling the pass is skipped and the normal image stays on
    // screen.
    if (!p || gpu_pipeline_status(p) != GPU_PIPELINE_READY || !it || !it->records.count) return;
    RendererTransientDesc t = {};
    // Under temporal upscaling the edge views draw at the output size, the surface views stay at
    // the render size.
    bool output_size = r->render_mode == QV_RENDERER_MODE_TAAU && k != 2;
    // The product is truncated: a display width of 1280 at a pixel ratio of 1.5 gives 1920.
    t.width = output_size ? (u32)((f32)r->display_width * r->pixel_ratio) : r->render_width;
    t.height = output_size ? (u32)((f32)r->display_height * r->pixel_ratio) : r->render_height;
    t.format = renderer_view_mode_target_format(s->mode);
    t.samples = 1;
    t.label = "view_mode";
    GpuRenderTarget target = renderer_transient_target(r, &t);
    if (!target) return;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    // Sized for all records, since the number of visible ones is known only after the loop. The
    // list lives in temporary memory, so the scope must stay open until the draws have been
    // recorded.
    u64* shown = (u64*)arena_push(arena, (u64)it->records.count * sizeof(u64), alignof(u64), 0);
    u32 count = 0;
    const auto* recs = (const RendererSubmeshInstance*)it->records.items;
    for (u32 i = 0; i < it->records.count; i++)
        if (recs[i].flags & INSTANCE_FLAG_VISIBLE) shown[count++] = handle_array_handle_at(&it->records, i);
    GpuPassDesc pass = {};
    pass.render_target = target;
    if (s->mode == RENDERER_VIEW_MODE_WIREFRAME) {
        const f32 backdrop[4] = {0.075f, 0.08f, 0.09f, 1.0f};
        memcpy(pass.clear_color, backdrop, sizeof backdrop);
    }
    RendererPassLayout l = {};
    l.color_count = 1;
    l.color_formats[0] = t.format;
    l.sample_count = 1;
    renderer_begin_view_pass(r, &pass, &l);
    RendererDrawInstancesDesc d = {};
    d.view = renderer_frame_view_block(r);
    d.instances = shown;
    d.count = count;
    d.mode = RENDERER_DRAW_OVERRIDE;
    d.override_pipeline = p;
    renderer_draw_instances(r, &d);
    renderer_end_view_pass(r);
    temp_scope_end(scope);
    // The target was just drawn to; it must be moved to shader-read use before the composite
    // samples it.
    gpu_texture_barrier(gpu_get_render_target_color(target, 0), GPU_USE_SHADER_READ);
    s->target = target;
}

static void composite_record(RendererState* r, RendererPhaseContext*, void*) {
    RendererViewModeState* s = r->view_mode_state;
    if (!s || !s->target) return;
    // Looked up again with the current layout, not remembered, so a composite made for other
    // attachments is never used here.
    GpuPipeline composite = find_composite(s, renderer_phase_layout_key(r, RENDERER_PHASE_OVERLAY));
    if (!composite || gpu_pipeline_status(composite) != GPU_PIPELINE_READY) return;
    // The composite shader's own numbering, which differs from override_index: wireframe is 0 and
    // overdraw is 1 here.
    u32 kind = s->mode == RENDERER_VIEW_MODE_OVERDRAW ? 1u : s->mode == RENDERER_VIEW_MODE_WIREFRAME ? 0u : 2u;
    const u32 block[4] = {kind, 0, 0, 0};
    gpu_apply_pipeline(composite);
    gpu_apply_uniform_data(0, block, sizeof block);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(gpu_get_render_target_color(s->target, 0));
    // Three vertices with no vertex buffer: the shader makes a single triangle from the vertex
    // index.
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
}

// Clearing the target makes composite_record return early afterwards. The state itself stays in
// the arena.
void renderer_view_modes_release(RendererState* r) {
    RendererViewModeState* s = r->view_mode_state;
    if (!s) return;
    // The override pipelines live with the pipeline table; the composite is this module's.
    renderer_pipeline_variants_release(r, &s->composites, &s->composite_count, &s->composite_capacity);
    s->target = 0;
}

// Wipes the whole state, the composite list included, so variants made earlier must already have
// been released through renderer_view_modes_release.
void renderer_view_modes_add(RendererState* r) {
    RendererViewModeState* s = vm(r);
    memset(s, 0, sizeof *s);
    s->requested = RENDERER_VIEW_MODE_NONE;
    s->feature_slot = -1;
    RendererFeatureDesc d = {};
    d.name = "qv_view_modes";
    d.record[RENDERER_PHASE_OVERLAY] = composite_record;
    d.order = -999999;
    u32 handle = renderer_attach_feature(r, &d);
    // The handle's low 16 bits hold the slot plus one: a low half of 3 means slot 2. On failure
    // the slot stays -1.
    if (handle) s->feature_slot = (i32)(handle & 0xFFFFu) - 1;
}
