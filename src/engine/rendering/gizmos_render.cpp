// gizmos_render.cpp: the gizmo system's GPU half: its buffers and model requests, the uploads of a
// frame, the 14 pipelines, the scene, transparent and overlay parts, the renderer feature with its
// prepare, sample-count and record callbacks, and the stand-alone flush.
#include <string.h>

#include <atomic>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/gizmos.h"
#include "engine/rendering/internal/gizmos_gpu.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_sample_count.h"
#include "lib/quat.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Owns the GPU side of a GizmoSystem and turns its per-frame lists into draws. Creation builds the
// pipelines and buffers and requests the models; once all models are ready their geometry is built
// and uploaded, and shapes and wires can be drawn. The scene, transparent and overlay functions
// read the same buffers through ranges held in the system, so records must be uploaded before the
// pass that draws them. Either the renderer calls them through the feature callbacks, or
// gizmos_flush runs them in a pass of its own. Pipelines can be replaced while running, through a
// pending set guarded by an atomic flag.
#define TAG "rendering"

// Six shader records serve all 14 pipelines; k_rows says which one each pipeline starts from.
GpuPipelineDesc* gpu_shader_gizmos(void);
GpuPipelineDesc* gpu_shader_gizmos_wire(void);
GpuPipelineDesc* gpu_shader_gizmos_line(void);
GpuPipelineDesc* gpu_shader_gizmos_tri(void);
GpuPipelineDesc* gpu_shader_gizmos_grid(void);
GpuPipelineDesc* gpu_shader_gizmos_grid_inf(void);

// The position in this list is the primitive number, so it has to keep the order of the built-in
// wireframes: cube, sphere, hemisphere, cylinder, cone.
const char* const gizmo_model_paths[GIZMO_MODEL_PRIMITIVES] = {
    "engine/primitives/cube.glb", "engine/primitives/sphere.glb", "engine/primitives/hemisphere.glb",
    "engine/primitives/cylinder.glb", "engine/primitives/cone.glb"};

// ---- GPU objects ----

static GpuBuffer gizmo_storage(u32 size, u32 stride, const char* label) {
    // Created without data; the update calls fill it later.
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, size, stride, nullptr, 0, label, 0};
    return gpu_make_buffer(&d);
}

// A handle counts as valid when its upper 32 bits are nonzero, so 0 can mark an empty slot.
static bool gizmo_valid(GpuPipeline p) {
    return (p >> 32) != 0;
}

// Clears each slot after destroying it, so running it again on the same set does nothing.
static void gizmo_destroy_set(GpuPipeline set[GIZMO_PIPELINE_COUNT]) {
    for (u32 i = 0; i < GIZMO_PIPELINE_COUNT; i++) {
        if (gizmo_valid(set[i])) gpu_destroy_pipeline(set[i]);
        set[i] = 0;
    }
}

// Destroys the valid handles of a pending set and clears the flag; stops early when another
// caller cleared it meanwhile.
static void gizmo_cancel_pending(GizmoSystem* s) {
    std::atomic_ref<u32> flag(s->pending_flag);
    for (u32 i = 0; i < GIZMO_PIPELINE_COUNT && flag.load(std::memory_order_acquire); i++) {
        if (gizmo_valid(s->pending.pipelines[i])) gpu_destroy_pipeline(s->pending.pipelines[i]);
        s->pending.pipelines[i] = 0;
    }
    // The release store comes after the slots are cleared, so a thread that reads 0 with acquire
    // also sees them empty.
    flag.store(0, std::memory_order_release);
}

// Without a device gpu stays 0, and the upload and draw functions then return early. The first
// pipelines are built with async off, unlike later replacements.
void gizmos_gpu_create(GizmoSystem* s) {
    if (!gpu_has_device()) return;
    s->gpu = 1;
    gizmos_pipelines_build(s, s->pipelines.pipelines, s->sample_count, 1, 0);
    // Remembers which overlay layout the pipelines just built belong to, so that
    // gizmo_follow_overlay_layout can notice a change.
    if (s->renderer) s->overlay_layout_key = renderer_phase_layout_key(s->renderer, RENDERER_PHASE_OVERLAY);
    s->line_buffer =
        gizmo_storage(s->max_line_segments * (u32)sizeof(GizmoSegment), sizeof(GizmoSegment), "gizmo line segments");
    s->triangle_buffer =
        gizmo_storage(s->max_triangles * (u32)sizeof(GizmoTriangle), sizeof(GizmoTriangle), "gizmo triangles");
    GpuStreamBufferDesc sd = {};
    sd.type = GPU_BUFFER_STORAGE;
    sd.stride = sizeof(GizmoDrawRecord);
    // The buffer has its full size from the start; draw_count must not exceed it, as
    // gizmos_gpu_upload_frame copies that many records.
    sd.count = sd.max_count = GIZMO_MAX_DRAWS;
    sd.allocator = &s->allocator;
    sd.label = "gizmo draw buffer";
    gpu_stream_buffer_create(&s->draw_buffer, &sd);
    s->wire_buffer = gizmo_storage(GIZMO_MAX_WIRE_SEGMENTS * (u32)sizeof(GizmoWireSegment), sizeof(GizmoWireSegment),
                                   "gizmo wire segments");
    // With no asset system nothing is requested, and gizmos_build_geometry_from_assets keeps
    // returning 0.
    if (!s->assets) return;
    for (u32 p = 0; p < GIZMO_MODEL_PRIMITIVES; p++) {
        AssetLoadDesc d = {};
        d.path = gizmo_model_paths[p];
        d.type_name = "ModelBlobAsset";
        s->models[p] = asset_load(s->assets, &d);
    }
}

// Does nothing when creation found no device, or when called again, since gpu is cleared at the
// end.
void gizmos_gpu_destroy(GizmoSystem* s) {
    if (!s->gpu) return;
    // A pending set left by a sample count change holds pipelines of its own, which the active set
    // does not cover.
    if (std::atomic_ref<u32>(s->pending_flag).load(std::memory_order_acquire)) gizmo_cancel_pending(s);
    gizmo_destroy_set(s->pipelines.pipelines);
    // These two exist only once the geometry has been uploaded, so they may still be 0 here.
    if (s->vertex_buffer) gpu_destroy_buffer(s->vertex_buffer);
    if (s->index_buffer) gpu_destroy_buffer(s->index_buffer);
    gpu_stream_buffer_destroy(&s->draw_buffer);
    for (GpuBuffer b : {s->wire_buffer, s->line_buffer, s->triangle_buffer})
        if (b) gpu_destroy_buffer(b);
    if (s->assets)
        for (AssetHandle h : s->models)
            if (h) asset_release(s->assets, h);
    s->gpu = 0;
}

// Sends scene and overlay records in one block, with the overlay's directly after the scene's.
// With 10 scene and 4 overlay segments it uploads 14, and the overlay draw starts at record 10.
void gizmos_gpu_upload_layers(GizmoSystem* s) {
    if (!s->gpu) return;
    u32 lines = s->scene_segments + s->overlay_segments, tris = s->scene_triangles + s->overlay_triangles;
    if (lines) gpu_update_buffer(s->line_buffer, s->segments[0], lines * (u32)sizeof(GizmoSegment));
    if (tris) gpu_update_buffer(s->triangle_buffer, s->triangles[0], tris * (u32)sizeof(GizmoTriangle));
}

// Sends the draw records of a built frame and then its wire segments, scene first and overlay
// behind. The records must be copied before the range is marked and flushed.
void gizmos_gpu_upload_frame(GizmoSystem* s) {
    if (!s->gpu || !s->frame_built) return;
    memcpy(gpu_stream_buffer_ptr(&s->draw_buffer), s->draws, (u64)s->draw_count * sizeof(GizmoDrawRecord));
    gpu_stream_buffer_mark_dirty(&s->draw_buffer, 0, s->draw_count);
    gpu_stream_buffer_flush(&s->draw_buffer);
    u32 wires = s->scene_wire_segments + s->overlay_wire_segments;
    if (wires) gpu_update_buffer(s->wire_buffer, s->wire_segments, wires * (u32)sizeof(GizmoWireSegment));
}

void gizmos_gpu_upload_geometry(GizmoSystem* s) {
    if (!s->gpu) return;
    GpuBufferDesc v = {
        GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC, s->vertex_word_count * 4, 4, s->vertex_words, 0, "gizmo vertices", 0};
    s->vertex_buffer = gpu_make_buffer(&v);
    // Rounds the byte size up to a multiple of 4: 3 indices take 6 bytes and become 8, while 4
    // indices stay at 8.
    GpuBufferDesc i = {
        GPU_BUFFER_INDEX, GPU_BUFFER_STATIC, (s->index_count * 2 + 3) & ~3u, 2, nullptr, 0, "gizmo indices", 0};
    // The index data is padded to whole words for the upload; the pad is never indexed.
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u16* padded = (u16*)arena_push(scope.arena, i.size, 4, 1);
    memcpy(padded, s->indices, (u64)s->index_count * 2);
    i.data = padded;
    s->index_buffer = gpu_make_buffer(&i);
    // The padded copy is scratch memory, so the scope may end only after the buffer has been made
    // from it.
    temp_alloc_scope_end(&scope);
}

// Meant to be called repeatedly: it returns 0 while a model is still loading and 1 on the call
// that builds the geometry. After a failed decode it returns 0 from then on.
u32 gizmos_build_geometry_from_assets(GizmoSystem* s) {
    if (!s->assets || !s->models[0] || s->geometry_failed) return 0;
    // All five models have to be ready, because the shared arrays are sized and filled in one go.
    for (AssetHandle h : s->models)
        if (!asset_is_ready(s->assets, h)) return 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator temp;
    arena_allocator(&temp, scope.arena);
    GizmoSurfaceMesh surfaces[GIZMO_MODEL_PRIMITIVES];
    u32 ok = 1;
    for (u32 p = 0; p < GIZMO_MODEL_PRIMITIVES && ok; p++) {
        const AssetEntry* e = asset_get_entry(s->assets, s->models[p]);
        const u8* blob = e ? (const u8*)e->blob : nullptr;
        // When the blob starts inside the entry's bytes, what precedes it is taken off: 1000 bytes
        // with the blob at offset 64 leave 936. A missing entry gives a null blob of size 0, which
        // the decode refuses.
        u64 size = !blob ? 0 : blob >= (const u8*)e->bytes ? e->size - (u64)(blob - (const u8*)e->bytes) : e->size;
        const char* error = nullptr;
        if (!gizmo_model_decode_surface(blob, size, &surfaces[p], &temp, &error)) {
            // A damaged file on disk must not end the process: the shapes stay undrawn, as while
            // the models load, and lines, triangles and grids still draw.
            QV_LOG_ERROR(TAG, "gizmos: % cannot be used (%): gizmo shapes are not drawn", gizmo_model_paths[p],
                         error ? error : "it does not decode");
            // Stops later calls at the top, so the failure is logged once and not on each attempt.
            s->geometry_failed = 1;
            ok = 0;
        }
    }
    // Copies the surfaces into the system's own arena, which is why the scratch scope can end
    // right after.
    if (ok) gizmos_build_geometry(s, surfaces);
    temp_alloc_scope_end(&scope);
    return ok;
}

// ---- Pipelines ----

namespace {

// What sets one pipeline apart from the others that share its shader record; gizmo_make_pipeline
// applies these fields to a copy.
struct GizmoPipelineRow {
    GpuPipelineDesc* (*record)(void);
    u32 kind;  // RendererPhase of the pass it draws in
    u32 depth_test, depth_write;
    u32 cull;
    u32 blend;
};

// The draw code names rows by literal number, so the order is fixed. Scene: 0 opaque shapes, 1
// wires, 2 transparent shapes, 3 lines, 4 triangles, 5 and 6 finite and infinite grids. Overlay: 7
// culled opaque shapes, 8 other shapes, 9 wires, 10 lines, 11 triangles, 12 and 13 the grids.
// Overlay rows neither test nor write depth.
const GizmoPipelineRow k_rows[GIZMO_PIPELINE_COUNT] = {
    {gpu_shader_gizmos, RENDERER_PHASE_HDR_OPAQUE, 1, 1, GPU_CULL_NONE, 0},
    {gpu_shader_gizmos_wire, RENDERER_PHASE_HDR_OPAQUE, 0, 0, GPU_CULL_NONE, 0},
    {gpu_shader_gizmos, RENDERER_PHASE_HDR_TRANSPARENT, 1, 0, GPU_CULL_NONE, 1},
    {gpu_shader_gizmos_line, RENDERER_PHASE_HDR_OPAQUE, 1, 0, GPU_CULL_NONE, 1},
    {gpu_shader_gizmos_tri, RENDERER_PHASE_HDR_OPAQUE, 1, 0, GPU_CULL_NONE, 1},
    {gpu_shader_gizmos_grid, RENDERER_PHASE_HDR_OPAQUE, 1, 0, GPU_CULL_NONE, 1},
    {gpu_shader_gizmos_grid_inf, RENDERER_PHASE_HDR_OPAQUE, 1, 1, GPU_CULL_NONE, 1},
    {gpu_shader_gizmos, RENDERER_PHASE_OVERLAY, 0, 0, GPU_CULL_BACK, 0},
    {gpu_shader_gizmos, RENDERER_PHASE_OVERLAY, 0, 0, GPU_CULL_NONE, 1},
    {gpu_shader_gizmos_wire, RENDERER_PHASE_OVERLAY, 0, 0, GPU_CULL_NONE, 0},
    {gpu_shader_gizmos_line, RENDERER_PHASE_OVERLAY, 0, 0, GPU_CULL_NONE, 1},
    {gpu_shader_gizmos_tri, RENDERER_PHASE_OVERLAY, 0, 0, GPU_CULL_NONE, 1},
    {gpu_shader_gizmos_grid, RENDERER_PHASE_OVERLAY, 0, 0, GPU_CULL_NONE, 1},
    {gpu_shader_gizmos_grid_inf, RENDERER_PHASE_OVERLAY, 0, 0, GPU_CULL_NONE, 1},
};

const GpuBlendState k_alpha_blend = {1,
                                     GPU_BLEND_SRC_ALPHA,
                                     GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                                     GPU_BLEND_OP_ADD,
                                     GPU_BLEND_ONE,
                                     GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                                     GPU_BLEND_OP_ADD};

}  // namespace

// Builds one pipeline from its row and the targets it will draw into. Those come from the
// renderer's pass layouts when there is a renderer, else from the system's render target. Returns
// 0 when there is no shader record, and gizmo_apply then skips its draws.
static GpuPipeline gizmo_make_pipeline(GizmoSystem* s, u32 index, u32 sample_count, u32 async) {
    const GizmoPipelineRow& row = k_rows[index];
    GpuPipelineDesc* record = row.record();
    if (!record) return 0;
    // A copy, because several rows share one record and each changes different fields.
    GpuPipelineDesc d = *record;
    d.primitive = GPU_PRIMITIVE_TRIANGLES;
    d.face_winding = GPU_FACE_CCW;
    d.cull_mode = row.cull;
    d.blend = row.blend ? k_alpha_blend : GpuBlendState{};
    d.sample_count = sample_count;
    d.compile_async = async;
    RendererState* r = s->renderer;
    u32 depth_test = row.depth_test, depth_write = row.depth_write;
    if (r) {
        // From row 3 on, the record's own colour targets and blending are cleared before the
        // renderer's layout is applied. Depth is reversed, so nearer means greater.
        if (index >= 3) {
            d.color_attachment_count = 0;
            memset(d.color_formats, 0, sizeof d.color_formats);
            memset(d.blend_attachments, 0, sizeof d.blend_attachments);
            d.independent_blend = 0;
            d.depth_compare = GPU_COMPARE_GREATER;
        }
        // Shapes and scene wires take a pass pipeline, scene lines and triangles follow the main
        // pipeline's layout, and rows 7 to 11 take the overlay layout with the renderer's view
        // count. The grids, rows 5, 6, 12 and 13, fall through to the plain targets of their
        // phase.
        if (index <= 2) {
            renderer_pipeline_for_pass(r, &d, row.kind, 0, depth_write);
        } else if (index <= 4) {
            RendererPassLayout l = renderer_pass_layout(r, RENDERER_PHASE_HDR_OPAQUE);
            renderer_pipeline_prepare(r, &d, &l, r->main_pipeline, RENDERER_PHASE_HDR_OPAQUE, 0, 0);
        } else if (index >= 7 && index <= 11) {
            RendererPassLayout l = renderer_pass_layout(r, RENDERER_PHASE_OVERLAY);
            renderer_pipeline_apply_layout(r, &l, &d);
            renderer_pipeline_set_view_count(&d, r->view_count);
        } else {
            renderer_pipeline_targets(r, row.kind, &d);
        }
        // Set again after the renderer's helpers have worked on the description, so the row's
        // culling stands.
        d.cull_mode = row.cull;
    } else {
        // Stand-alone: one colour target of the system's target's format. Shapes keep their depth
        // test where the target has a depth buffer; without one nothing can test depth.
        if (index != 0 && index != 2) depth_test = depth_write = 0;
        if (s->render_target) {
            d.color_attachment_count = 1;
            d.color_formats[0] = gpu_get_render_target_format(s->render_target, 0);
            if (!gpu_get_render_target_depth(s->render_target)) {
                d.no_depth = 1;
                depth_test = depth_write = 0;
            }
        }
    }
    // Applied last, so neither the shader record nor the renderer's helpers override the choice
    // made above.
    d.depth_test = depth_test;
    d.depth_write = depth_write;
    return gpu_make_pipeline(&d);
}

// Fills all 14 slots. With overlay 0, slots 7 to 13 are set to 0 instead of being built, and a
// sample count of 0 is taken as 1.
void gizmos_pipelines_build(GizmoSystem* s, GpuPipeline out[GIZMO_PIPELINE_COUNT], u32 sample_count, u32 overlay,
                            u32 async) {
    for (u32 i = 0; i < GIZMO_PIPELINE_COUNT; i++)
        out[i] = i < 7 || overlay ? gizmo_make_pipeline(s, i, sample_count ? sample_count : 1, async) : 0;
}

// ---- Drawing ----

namespace {

// Two views' matrices and positions as the uniform blocks hold them (_GizmoScene whole); one view
// repeats view 0.
struct GizmoViews2 {
    f32 view_proj[2][16];
    // Three coordinates each, padded to four floats; the fourth stays 0.
    f32 camera_pos[2][4];
};

static_assert(sizeof(GizmoViews2) == 160, "_GizmoScene layout");
// Shared by lines and wires: 128 bytes of matrices, then 16 bytes of parameters.
struct GizmoLineBlock {
    f32 view_proj[2][16];
    f32 screen_size[2];
    f32 width;  // the wire width for _WireParams, 0 for _LineParams
    f32 pad;
};
static_assert(sizeof(GizmoLineBlock) == 144, "_LineParams and _WireParams layout");
// First record of a draw, padded to 16 bytes. It lets scene and overlay share one buffer while
// their instances count from 0.
struct GizmoBaseBlock {
    u32 base;
    u32 pad[3];
};
struct GizmoGridBlock {
    f32 model[16];
    f32 view_proj[2][16];
    f32 line_color[4], major_color[4], background[4];
    f32 plane_origin[4], plane_normal[4], plane_tangent[4];
    f32 camera_pos[2][4];
    f32 cell_size, major_every, fade_distance, pad;
};
static_assert(sizeof(GizmoGridBlock) == 336, "_GridParams layout");

}  // namespace

// Spreads packed views, 16 floats per matrix and 3 per position, into the uniform layout. With one
// view both slots are copied from view 0; beyond two, the rest are ignored.
static GizmoViews2 gizmo_views(const GizmoViewSet* v) {
    GizmoViews2 out = {};
    for (u32 i = 0; i < 2; i++) {
        u32 from = i < v->view_count ? i : 0;
        memcpy(out.view_proj[i], v->view_proj + 16 * from, 64);
        memcpy(out.camera_pos[i], v->camera_pos + 3 * from, 12);
    }
    return out;
}

// Alpha is not gamma encoded, so it passes through unchanged.
static void gizmo_linear_rgba(f32 out[4], const f32 srgb[4]) {
    for (u32 i = 0; i < 3; i++) out[i] = material_srgb_to_linear(srgb[i]);
    out[3] = srgb[3];
}

// A pipeline that is missing or still compiling makes the caller skip its draw instead of waiting,
// so gizmos of that kind appear once it is ready.
static bool gizmo_apply(const GizmoSystem* s, u32 index) {
    GpuPipeline p = s->pipelines.pipelines[index];
    if (!gizmo_valid(p) || gpu_pipeline_status(p) != GPU_PIPELINE_READY) return false;
    gpu_apply_pipeline(p);
    return true;
}

static void gizmo_draw_grids(GizmoSystem* s, const GizmoViews2* v, u32 scene) {
    for (u32 i = 0; i < s->grids.count; i++) {
        const GizmoGridDesc* g = &s->grids.items[i];
        // Both sides are reduced to true or false first, since any nonzero value means scene.
        if ((g->scene != 0) != (scene != 0)) continue;
        // Picks 5 or 6 in the scene and 12 or 13 in the overlay, the higher one for an infinite
        // grid. If it is not ready, just this grid is skipped.
        if (!gizmo_apply(s, (scene ? 5 : 12) + (g->infinite ? 1 : 0))) continue;
        GizmoGridBlock b = {};
        f32 q[4], r[9];
        quat_normalize(q, g->rotation);
        quat_to_mat3(r, q);
        // Half sizes become full sizes: half_size_x = 5 makes the first model column 10 long. Y is
        // the plane's normal and keeps length 1.
        const f32 scale[3] = {2 * g->half_size_x, 1, 2 * g->half_size_z};
        for (u32 c = 0; c < 3; c++)
            for (u32 k = 0; k < 3; k++) b.model[4 * c + k] = r[3 * c + k] * scale[c];
        memcpy(b.model + 12, g->position, 12);
        b.model[15] = 1;
        memcpy(b.view_proj, v->view_proj, sizeof b.view_proj);
        gizmo_linear_rgba(b.line_color, g->line_color);
        gizmo_linear_rgba(b.major_color, g->major_color);
        gizmo_linear_rgba(b.background, g->background);
        memcpy(b.plane_origin, g->position, 12);
        // The rotation's second column is the plane's normal and its first the tangent, taken
        // unscaled so both stay unit length.
        memcpy(b.plane_normal, r + 3, 12);
        memcpy(b.plane_tangent, r, 12);
        memcpy(b.camera_pos, v->camera_pos, sizeof b.camera_pos);
        b.cell_size = g->cell_size;
        b.major_every = g->major_every;
        b.fade_distance = g->fade_distance;
        gpu_apply_uniform_data(0, &b, sizeof b);
        GpuBindings none = {};
        // No buffers are bound; the draw issues 3 vertices for an infinite grid and 6 for a finite
        // one.
        if (gpu_apply_bindings(&none)) gpu_draw(g->infinite ? 3 : 6, 1);
    }
}

// Lines (kind 0) or triangles (kind 1): `count` records from `first` of their buffer.
static void gizmo_draw_raw(GizmoSystem* s, u32 kind, u32 index, const GizmoViews2* v, u32 first, u32 count, u32 width,
                           u32 height) {
    // An empty range returns before a pipeline is applied.
    if (!count || !gizmo_apply(s, index)) return;
    if (kind == 0) {
        // The width stays 0 for plain lines; gizmo_draw_wires sets it in the same block.
        GizmoLineBlock b = {};
        memcpy(b.view_proj, v->view_proj, sizeof b.view_proj);
        b.screen_size[0] = (f32)width, b.screen_size[1] = (f32)height;
        gpu_apply_uniform_data(0, &b, sizeof b);
    } else {
        // Triangles need no screen size, so the two matrices alone are sent.
        gpu_apply_uniform_data(0, v->view_proj, sizeof v->view_proj);
    }
    const GizmoBaseBlock base = {first, {}};
    gpu_apply_uniform_data(1, &base, sizeof base);
    GpuBindings b = {};
    b.storage_buffer_count = 1;
    b.storage_buffers[0] = gpu_handle32(kind == 0 ? s->line_buffer : s->triangle_buffer);
    // One instance per record, with 6 vertices for a line and 3 for a triangle.
    if (gpu_apply_bindings(&b)) gpu_draw(kind == 0 ? 6 : 3, count);
}

// Applies the pipeline, view uniforms and shared buffers once, after which gizmo_draw_shapes can
// be called repeatedly. False means nothing may be drawn with this pipeline now.
static bool gizmo_shape_bindings(GizmoSystem* s, u32 index, const GizmoViews2* v) {
    if (!gizmo_apply(s, index)) return false;
    gpu_apply_uniform_data(0, v, sizeof *v);
    GpuBindings b = {};
    b.index_buffer = gpu_handle32(s->index_buffer);
    b.index_format = GPU_INDEX_FORMAT_U16;
    b.storage_buffer_count = 2;
    b.storage_buffers[0] = gpu_handle32(s->vertex_buffer);
    b.storage_buffers[1] = gpu_handle32(gpu_stream_buffer_handle(&s->draw_buffer));
    return gpu_apply_bindings(&b) != 0;
}

// Draws count instances of one primitive, starting at draw record first. That number goes in both
// as a push constant and as the first instance. It relies on gizmo_shape_bindings having
// succeeded.
static void gizmo_draw_shapes(const GizmoSystem* s, u32 primitive, u32 first, u32 count) {
    const GizmoPrimitive* g = &s->primitives[primitive];
    gpu_set_push_constants(&first, 4);
    gpu_draw_indexed(g->index_count, count, g->first_index, first);
}

static void gizmo_draw_wires(GizmoSystem* s, u32 index, const GizmoViews2* v, u32 first, u32 count, u32 width,
                             u32 height) {
    if (!count || !gizmo_apply(s, index)) return;
    GizmoLineBlock b = {};
    memcpy(b.view_proj, v->view_proj, sizeof b.view_proj);
    b.screen_size[0] = (f32)width, b.screen_size[1] = (f32)height;
    b.width = s->wire_line_width;
    gpu_apply_uniform_data(0, &b, sizeof b);
    const GizmoBaseBlock base = {first, {}};
    gpu_apply_uniform_data(1, &base, sizeof base);
    GpuBindings bind = {};
    bind.storage_buffer_count = 3;
    // A wire draw binds the packed vertices, the draw records and the segment list together, so it
    // needs uploaded geometry as well as a built frame.
    bind.storage_buffers[0] = gpu_handle32(s->vertex_buffer);
    bind.storage_buffers[1] = gpu_handle32(gpu_stream_buffer_handle(&s->draw_buffer));
    bind.storage_buffers[2] = gpu_handle32(s->wire_buffer);
    if (gpu_apply_bindings(&bind)) gpu_draw(6, count);
}

// Grids, triangles and lines come first and do not depend on the models, so they draw while shapes
// are still loading.
void gizmos_draw_scene_views(GizmoSystem* s, const GizmoViewSet* views, u32 width, u32 height) {
    if (!s->gpu) return;
    GizmoViews2 v = gizmo_views(views);
    gizmo_draw_grids(s, &v, 1);
    gizmo_draw_raw(s, 1, 4, &v, 0, s->scene_triangles, width, height);
    gizmo_draw_raw(s, 0, 3, &v, 0, s->scene_segments, width, height);
    if (!s->geometry_ready || !s->frame_built) return;
    // Summed first so that the shape pipeline and buffers are not bound for a frame without opaque
    // shapes.
    u32 opaque = 0;
    for (u32 p = 0; p < GIZMO_PRIMITIVE_COUNT; p++) opaque += s->opaque_count[p];
    // Opaque records are grouped by primitive, so each group is a single instanced draw.
    if (opaque && gizmo_shape_bindings(s, 0, &v))
        for (u32 p = 0; p < GIZMO_PRIMITIVE_COUNT; p++)
            if (s->opaque_count[p]) gizmo_draw_shapes(s, p, s->opaque_first[p], s->opaque_count[p]);
    // Drawn last and without a depth test, so scene wires are not hidden by the shapes before
    // them.
    gizmo_draw_wires(s, 1, &v, 0, s->scene_wire_segments, width, height);
}

// Draws one record at a time, in list order. Blending depends on that order, so neighbours are not
// merged into instanced draws even when they share a primitive.
void gizmos_draw_transparent_views(GizmoSystem* s, const GizmoViewSet* views) {
    if (!s->gpu || !s->geometry_ready || !s->frame_built || !s->transparent_count) return;
    GizmoViews2 v = gizmo_views(views);
    if (!gizmo_shape_bindings(s, 2, &v)) return;
    for (u32 k = 0; k < s->transparent_count; k++)
        gizmo_draw_shapes(s, s->transparent_primitives[k], s->transparent_first + k, 1);
}

void gizmos_draw_overlay_views(GizmoSystem* s, const GizmoViewSet* views, u32 width, u32 height) {
    if (!s->gpu) return;
    GizmoViews2 v = gizmo_views(views);
    gizmo_draw_grids(s, &v, 0);
    // Overlay records lie behind the scene's in the same buffers, so the scene's count is the
    // starting record.
    gizmo_draw_raw(s, 1, 11, &v, s->scene_triangles, s->overlay_triangles, width, height);
    gizmo_draw_raw(s, 0, 10, &v, s->scene_segments, s->overlay_segments, width, height);
    if (!s->geometry_ready || !s->frame_built) return;
    // Opaque model primitives with back faces culled, then the rest blended, in sorted order.
    const u32 ranges[2][2] = {{0, s->overlay_opaque_count},
                              {s->overlay_opaque_count, s->overlay_opaque_count + s->overlay_other_count}};
    // Group 0 uses pipeline 7 and group 1 pipeline 8. With 3 opaque and 2 other shapes, k runs
    // over 0 to 2 and then 3 to 4, indexing the primitive list and the records alike.
    for (u32 group = 0; group < 2; group++) {
        // An empty or not yet ready group is skipped without stopping the other one.
        if (ranges[group][0] == ranges[group][1] || !gizmo_shape_bindings(s, 7 + group, &v)) continue;
        for (u32 k = ranges[group][0]; k < ranges[group][1]; k++)
            gizmo_draw_shapes(s, s->overlay_primitives[k], s->overlay_first + k, 1);
    }
    gizmo_draw_wires(s, 9, &v, s->scene_wire_segments, s->overlay_wire_segments, width, height);
}

// Stores pointers, not copies, so the matrix and the system must outlive the returned set.
static GizmoViewSet gizmo_one_view(const GizmoSystem* s, const f32 view_proj[16]) {
    return GizmoViewSet{view_proj, s->camera_pos, 1};
}

// Single-view form, which takes the camera position from the system; the transparent and overlay
// forms below work the same way.
void gizmos_draw_scene(GizmoSystem* s, const f32 view_proj[16], u32 width, u32 height) {
    GizmoViewSet v = gizmo_one_view(s, view_proj);
    gizmos_draw_scene_views(s, &v, width, height);
}

void gizmos_draw_transparent(GizmoSystem* s, const f32 view_proj[16]) {
    GizmoViewSet v = gizmo_one_view(s, view_proj);
    gizmos_draw_transparent_views(s, &v);
}

void gizmos_draw_overlay(GizmoSystem* s, const f32 view_proj[16], u32 width, u32 height) {
    GizmoViewSet v = gizmo_one_view(s, view_proj);
    gizmos_draw_overlay_views(s, &v, width, height);
}

// ---- The renderer feature ----

GizmoViewSet* gizmos_view_set(GizmoViewSet* out, const GizmoSystem* s, const RendererPhaseContext* c) {
    // A single view combines the context's matrix with the system's camera position, while two or
    // more take both from the context's per-view arrays.
    if (c->view_count < 2)
        *out = {c->view_proj, s->camera_pos, 1};
    else
        *out = {&c->view_matrices[0][0], &c->view_positions[0][0], c->view_count};
    // Returned so that the callbacks can fill a local set inside the call that uses it.
    return out;
}

// The user pointer is the GizmoSystem that gizmos_attach_to_renderer registered, here and in the
// two callbacks below.
void gizmos_record_opaque(RendererState*, RendererPhaseContext* c, void* user) {
    GizmoSystem* s = (GizmoSystem*)user;
    GizmoViewSet v;
    gizmos_draw_scene_views(s, gizmos_view_set(&v, s, c), c->width, c->height);
}

void gizmos_record_transparent(RendererState*, RendererPhaseContext* c, void* user) {
    GizmoSystem* s = (GizmoSystem*)user;
    GizmoViewSet v;
    gizmos_draw_transparent_views(s, gizmos_view_set(&v, s, c));
}

void gizmos_record_overlay(RendererState*, RendererPhaseContext* c, void* user) {
    GizmoSystem* s = (GizmoSystem*)user;
    GizmoViewSet v;
    gizmos_draw_overlay_views(s, gizmos_view_set(&v, s, c), c->width, c->height);
}

// The overlay's pipelines again once the output's overlay pass has another layout (another
// format, depth or view count): its pass refuses those made for the output before.
static void gizmo_follow_overlay_layout(GizmoSystem* s) {
    u64 key = renderer_phase_layout_key(s->renderer, RENDERER_PHASE_OVERLAY);
    if (!s->gpu || key == s->overlay_layout_key) return;
    s->overlay_layout_key = key;
    // Only the overlay rows depend on this layout. Replacements compile asynchronously, so overlay
    // draws are skipped until they are ready.
    for (u32 i = 7; i < GIZMO_PIPELINE_COUNT; i++) {
        if (gizmo_valid(s->pipelines.pipelines[i])) gpu_destroy_pipeline(s->pipelines.pipelines[i]);
        s->pipelines.pipelines[i] = gizmo_make_pipeline(s, i, 1, 1);
    }
}

// Runs before the record callbacks. The overlay layout is checked on each call, but the update is
// skipped when prepared is set, so one already made for this frame is not repeated. Clearing the
// mark afterwards makes it count once.
static void gizmo_prepare(RendererState*, RendererPrepareInfo* info, void* user) {
    GizmoSystem* s = (GizmoSystem*)user;
    gizmo_follow_overlay_layout(s);
    if (!s->prepared) {
        GizmoFrameDesc f = {};
        f.camera = info->camera;
        gizmos_update(s, &f);
    }
    s->prepared = 0;
}

// Swaps the pipelines in stages around a change of sample count. Prepare builds a pending set
// beside the active one, which stays in use; cancel destroys the pending set; any other stage
// moves it into place. It returns 1 for every stage.
static int gizmo_sample_count(RendererState* r, u32 stage, u32, void* user) {
    GizmoSystem* s = (GizmoSystem*)user;
    std::atomic_ref<u32> flag(s->pending_flag);
    if (stage == RENDERER_SAMPLE_COUNT_PREPARE) {
        // An unfinished earlier set has to go first, or its handles would be overwritten while
        // still alive.
        if (flag.load(std::memory_order_acquire)) gizmo_cancel_pending(s);
        // The renderer's pass layouts decide the real sample count.
        u32 overlay = renderer_pass_layout(r, RENDERER_PHASE_OVERLAY).tile_pass != 0;
        gizmos_pipelines_build(s, s->pending.pipelines, 1, overlay, 1);
        s->pending_overlay_key = renderer_phase_layout_key(r, RENDERER_PHASE_OVERLAY);
        // Hands each new pipeline to the renderer to wait for before the change goes on.
        for (GpuPipeline p : s->pending.pipelines)
            if (gizmo_valid(p)) renderer_sample_count_wait(r, p);
        // Published last, so whoever sees the flag also sees a complete set and its key.
        flag.store(1, std::memory_order_release);
    } else if (stage == RENDERER_SAMPLE_COUNT_CANCEL) {
        if (flag.load(std::memory_order_acquire)) gizmo_cancel_pending(s);
    } else if (flag.load(std::memory_order_acquire)) {
        // A valid slot 7 shows that the overlay rows were rebuilt, so the key moves with them.
        // Otherwise the old overlay pipelines and their key both stay.
        if (gizmo_valid(s->pending.pipelines[7])) s->overlay_layout_key = s->pending_overlay_key;
        for (u32 i = 0; i < GIZMO_PIPELINE_COUNT; i++) {
            // An empty pending slot keeps the active pipeline.
            if (!gizmo_valid(s->pending.pipelines[i])) continue;
            if (gizmo_valid(s->pipelines.pipelines[i])) gpu_destroy_pipeline(s->pipelines.pipelines[i]);
            s->pipelines.pipelines[i] = s->pending.pipelines[i];
            // Ownership has moved to the active set; clearing the slot keeps a later cancel from
            // destroying the same pipeline.
            s->pending.pipelines[i] = 0;
        }
        flag.store(0, std::memory_order_release);
    }
    return 1;
}

void gizmos_attach_to_renderer(GizmoSystem* s, RendererState* r) {
    // Pipelines were built at creation for s->renderer, so another renderer is refused, and so is
    // a second attach while the feature is held.
    if (r != s->renderer || s->feature) {
        QV_LOG_ERROR(TAG,
                     "gizmos_attach_to_renderer: create the GizmoSystem with GizmoInitDesc.renderer = this renderer, "
                     "and attach it once");
        return;
    }
    RendererFeatureDesc d = {};
    d.name = "gizmos";
    d.user = s;
    d.record[RENDERER_PHASE_HDR_OPAQUE] = gizmos_record_opaque;
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = gizmos_record_transparent;
    d.record[RENDERER_PHASE_OVERLAY] = gizmos_record_overlay;
    d.prepare = gizmo_prepare;
    d.sample_count = gizmo_sample_count;
    s->feature = renderer_attach_feature(r, &d);
}

// Clearing the feature lets the system be attached again, or flushed stand-alone. The result is
// what the renderer reported for the removal.
int gizmos_detach_from_renderer(GizmoSystem* s, RendererState* r) {
    int removed = renderer_remove_feature(r, s->feature);
    s->feature = 0;
    return removed;
}

// ---- Stand-alone ----

void gizmos_flush(GizmoSystem* s, const GizmoFrameDesc* frame) {
    // Calls from other threads are ignored.
    if (!is_main_thread()) return;
    if (s->feature) {
        QV_LOG_ERROR(TAG, "gizmos_flush: this GizmoSystem is attached to a renderer, which draws it; drop the flush");
        return;
    }
    gizmos_update(s, frame);
    // With nothing to draw no pass is opened, so the target is not cleared either.
    if (!s->frame_built && !s->scene_segments && !s->overlay_segments && !s->scene_triangles && !s->overlay_triangles &&
        !s->grids.count)
        return;
    // Checked after the update, so the system's lists are processed even when there is no GPU,
    // target or camera to draw with.
    if (!s->gpu || !s->render_target || !frame || !frame->camera) return;
    GpuPassDesc pass = {};
    pass.render_target = s->render_target;
    pass.clear_depth = 0.0f;  // reversed depth: 0 is the far end
    // Keeping the contents loads both colour and depth, so gizmos can test against what was drawn
    // before. Otherwise the clear colour is converted to linear like the grid colours.
    if (frame->keep_contents) {
        pass.load_color = pass.load_depth = 1;
    } else {
        gizmo_linear_rgba(pass.clear_color, frame->clear_color);
    }
    gpu_begin_pass(&pass);
    GizmoViewSet v = {frame->camera->view_proj, s->camera_pos, 1};
    // The same order as the renderer's phases: transparent shapes blend over the scene, and the
    // overlay goes on top of both.
    gizmos_draw_scene_views(s, &v, frame->width, frame->height);
    gizmos_draw_transparent_views(s, &v);
    gizmos_draw_overlay_views(s, &v, frame->width, frame->height);
    gpu_end_pass();
}
