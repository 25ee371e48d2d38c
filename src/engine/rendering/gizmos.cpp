// gizmos.cpp: the gizmo system's record, creation and destruction, the frame update, and the
// drawing operations that queue into the layers and lane lists.
#include "engine/rendering/gizmos.h"

#include <math.h>
#include <string.h>

#include <atomic>
#include <utility>

#include "engine/rendering/internal/gizmos_gpu.h"
#include "engine/rendering/material.h"
#include "lib/quat.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define TAG "rendering"

// ---- Lists ----

// 1 when the allocator can give `bytes` to a list now at `items`: in place when that is its arena's
// latest allocation (a lane list growing alone), else as a new block. A page of slack covers
// alignment and the memory audit's red zones.
static bool gizmo_list_fits(const Allocator* allocator, const void* items, u64 bytes) {
    const u64 slack = 4096;
    Arena* arena = allocator_arena(allocator);
    if (!arena) return !allocator->remaining || allocator->remaining(allocator->user) >= bytes + slack;
    u64 off = items ? (u64)((const u8*)items - arena->buffer) : ~0ull;
    if (off == arena->last_offset) return bytes + slack <= arena->reserved - off;
    return bytes + slack <= arena->reserved - arena->pos;
}

// The next free item of a lane list, grown by doubling (8 from 0) and lowered to the list's limit;
// null, counted in *dropped, when the list is already at its limit or the arena cannot hold it.
static void* gizmo_list_push(void** items, u32* capacity, u32* count, u32 limit, u32* dropped, u64 item_size,
                             Allocator* allocator) {
    if (*count + 1 > *capacity) {
        u32 grown = *capacity ? *capacity * 2 : 8;
        while (grown < *count + 1) grown *= 2;
        if (limit && grown > limit) grown = limit;
        // The system arena is fixed at creation: a list it cannot hold refuses, as one at its limit.
        if (grown < *count + 1 || !gizmo_list_fits(allocator, *items, (u64)grown * item_size)) {
            (*dropped)++;
            return nullptr;
        }
        *items = allocator->realloc(allocator->user, *items, (u64)grown * item_size, 0);
        *capacity = grown;
    }
    return (u8*)*items + (u64)(*count)++ * item_size;
}

static GizmoShape* gizmo_shape_push(GizmoShapeList* l) {
    return (GizmoShape*)gizmo_list_push((void**)&l->items, &l->capacity, &l->count, l->capacity_limit, &l->dropped,
                                        sizeof(GizmoShape), &l->allocator);
}

static GizmoGridDesc* gizmo_grid_push(GizmoGridList* l) {
    return (GizmoGridDesc*)gizmo_list_push((void**)&l->items, &l->capacity, &l->count, l->capacity_limit, &l->dropped,
                                           sizeof(GizmoGridDesc), &l->allocator);
}

static void gizmo_grid_list_init(GizmoGridList* l, const Allocator* allocator, u32 capacity) {
    l->allocator = *allocator;
    l->capacity = capacity;
    l->items = (GizmoGridDesc*)allocator->alloc(allocator->user, (u64)capacity * sizeof(GizmoGridDesc), 16, 0);
}

// The calling lane's slot. Shapes and grids are lane-only: a thread without a context, or one whose
// slot the system was not sized for, would write someone else's list.
static u32 gizmo_lane_slot(const GizmoSystem* s, const char* what) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERTF(ctx, "%: shapes and grids are queued from a lane (a thread with a ThreadContext)", what);
    QV_ASSERTF(ctx->slot < s->lanes, "%: lane slot % is beyond the % lanes the GizmoSystem was created with", what,
               (u32)ctx->slot, (u32)s->lanes);
    return ctx->slot;
}

// ---- Lifecycle ----

GizmoSystem* gizmos_create(const GizmoInitDesc* desc) {
    QV_ASSERTF(desc, "gizmos_create: GizmoInitDesc is required");
    QV_ASSERTF(tctx_current(), "gizmos_create: the creating thread must have a ThreadContext");
    Arena* arena = arena_create(QV_MB(16), QV_KB(256), __FILE__, __LINE__);
    GizmoSystem* s = (GizmoSystem*)arena_push(arena, sizeof(GizmoSystem), 16, 1);
    s->arena = arena;
    arena_allocator(&s->allocator, arena);
    s->render_target = desc->render_target;
    s->renderer = desc->renderer;
    s->assets = desc->assets;
    s->sample_count = desc->sample_count ? desc->sample_count : 1;
    s->lanes = lane_total();
    s->max_line_segments = desc->max_line_segments ? desc->max_line_segments : GIZMO_DEFAULT_LIMIT;
    s->max_triangles = desc->max_triangles ? desc->max_triangles : GIZMO_DEFAULT_LIMIT;
    s->wire_line_width = 2.0f;

    s->shape_lists = (GizmoShapeList*)arena_push(arena, (u64)s->lanes * sizeof(GizmoShapeList), 16, 1);
    s->grid_lists = (GizmoGridList*)arena_push(arena, (u64)s->lanes * sizeof(GizmoGridList), 16, 1);
    for (u32 i = 0; i < s->lanes; i++) {
        GizmoShapeList* l = &s->shape_lists[i];
        l->allocator = s->allocator;
        l->capacity = 256;
        l->items = (GizmoShape*)arena_push(arena, 256 * sizeof(GizmoShape), 16, 0);
        gizmo_grid_list_init(&s->grid_lists[i], &s->allocator, 8);
    }
    gizmo_grid_list_init(&s->grids, &s->allocator, 16);
    s->cursors = (GizmoLaneCursor*)arena_push(arena, (u64)s->lanes * sizeof(GizmoLaneCursor), 64, 1);

    // The layer arrays, then the CPU copies of the draw and wire buffers (the GPU side takes them
    // from here), so the system arena is left to the lane lists.
    u64 frame_reserve = (u64)s->max_triangles * 128 + (u64)s->max_line_segments * 96 + 65536 +
                        GIZMO_MAX_DRAWS * (sizeof(GizmoDrawRecord) + 2) + (u64)GIZMO_MAX_WIRE_SEGMENTS * 12 + 4096;
    s->frame_arena = arena_create(frame_reserve, QV_KB(256), __FILE__, __LINE__);
    for (u32 l = 0; l < 2; l++)
        s->segments[l] = (GizmoSegment*)arena_push(s->frame_arena, (u64)s->max_line_segments * 48, 16, 0);
    for (u32 l = 0; l < 2; l++)
        s->triangles[l] = (GizmoTriangle*)arena_push(s->frame_arena, (u64)s->max_triangles * 64, 16, 0);

    Arena* frame = s->frame_arena;
    s->draws = (GizmoDrawRecord*)arena_push(frame, GIZMO_MAX_DRAWS * sizeof(GizmoDrawRecord), 16, 1);
    s->transparent_primitives = (u8*)arena_push(frame, GIZMO_MAX_DRAWS, 16, 1);
    s->overlay_primitives = (u8*)arena_push(frame, GIZMO_MAX_DRAWS, 16, 1);
    s->wire_segments = (GizmoWireSegment*)arena_push(frame, (u64)GIZMO_MAX_WIRE_SEGMENTS * 12, 16, 0);
    gizmos_gpu_create(s);
    return s;
}

void gizmos_destroy(GizmoSystem* system) {
    if (!system) return;
    if (system->gpu)
        gizmos_gpu_destroy(system);
    else
        for (GpuPipeline p : system->pipelines.pipelines)
            if (p) gpu_destroy_pipeline(p);
    arena_destroy(system->frame_arena);
    arena_destroy(system->arena);  // also the record
}

u32 gizmos_primitives_ready(const GizmoSystem* system) {
    return system->geometry_ready;
}

void gizmos_get_pipelines(GizmoPipelineSet* out, const GizmoSystem* system) {
    *out = system->pipelines;
}

void gizmos_set_pipelines(GizmoSystem* system, const GizmoPipelineSet* set) {
    system->pipelines = *set;
}

// ---- Frame update ----

namespace {

struct GizmoHole {
    u32 begin, end;
};

}  // namespace

// Closes the holes (unused slots of lanes' runs, sorted here) below `top` by moving the last items
// into them; returns the item count. Order within a layer carries no meaning.
static u32 gizmo_compact(u8* items, u32 size, u32 top, GizmoHole* holes, u32 hole_count) {
    u32 removed = 0;
    for (u32 i = 0; i < hole_count; i++) {
        removed += holes[i].end - holes[i].begin;
        for (u32 j = i; j > 0 && holes[j - 1].begin > holes[j].begin; j--) std::swap(holes[j - 1], holes[j]);
    }
    u32 count = top - removed, src = top;
    i32 above = (i32)hole_count - 1;  // the last hole that may still hold src
    for (u32 k = 0; k < hole_count; k++)
        for (u32 pos = holes[k].begin; pos < holes[k].end && pos < count; pos++) {
            // The last item not in a hole; there are exactly as many at or above `count` as holes below it.
            src--;
            while (above >= 0 && holes[above].begin > src) above--;
            while (above >= 0 && src < holes[above].end) {
                src = holes[above].begin - 1;
                above--;
                while (above >= 0 && holes[above].begin > src) above--;
            }
            memcpy(items + (u64)pos * size, items + (u64)src * size, size);
        }
    return count;
}

// Takes one kind's two layers: reads and resets both counters, takes back the lanes' unused runs,
// keeps the scene entries first and the overlay's behind them within the limit, and warns once
// when the frame asked for more.
static void gizmo_take_layers(GizmoSystem* s, u32 kind, u32 counter[2], void* layers[2], u32 item_size, u32 limit,
                              u32* scene_out, u32* overlay_out, const char* what, const char* setting) {
    u64 asked[2];
    u32 present[2];
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    GizmoHole* holes = (GizmoHole*)arena_push(scope.arena, (u64)s->lanes * sizeof(GizmoHole), 4, 0);
    for (u32 l = 0; l < 2; l++) {
        u32 handed = std::atomic_ref<u32>(counter[l]).exchange(0, std::memory_order_acq_rel);
        u32 top = handed < limit ? handed : limit, hole_count = 0;
        u64 unused = 0;
        for (u32 i = 0; i < s->lanes; i++) {
            GizmoLaneCursor* c = &s->cursors[i];
            u32 next = c->next[kind][l], end = c->end[kind][l];
            unused += end - next;
            if (end > limit) end = limit;
            if (next < end) holes[hole_count++] = {next, end};
            c->next[kind][l] = c->end[kind][l] = 0;
        }
        asked[l] = handed - unused;
        present[l] = gizmo_compact((u8*)layers[l], item_size, top, holes, hole_count);
    }
    temp_alloc_scope_end(&scope);
    u32 scene = present[0];
    u32 room = limit - scene;
    u32 overlay = present[1] < room ? present[1] : room;
    if (asked[0] + asked[1] > limit)
        QV_LOG_WARN(TAG, "gizmo % overflow: % scene and % overlay this frame, max % in all; excess dropped (raise %)",
                    what, asked[0], asked[1], limit, setting);
    memmove((u8*)layers[0] + (u64)scene * item_size, layers[1], (u64)overlay * item_size);
    *scene_out = scene;
    *overlay_out = overlay;
}

static void gizmo_warn_dropped(u32* dropped, const char* what) {
    if (!*dropped) return;
    QV_LOG_WARN(TAG, "gizmo % list full: % dropped this frame (raise the lane list's capacity limit)", what, *dropped);
    *dropped = 0;
}

void gizmos_update(GizmoSystem* s, const GizmoFrameDesc* frame) {
    if (!is_main_thread()) return;
    s->frame_built = 0;
    s->prepared = 1;
    s->wire_line_width = frame && frame->line_width > 0 ? frame->line_width : 2.0f;
    if (frame && frame->camera) memcpy(s->camera_pos, frame->camera->pos, sizeof s->camera_pos);

    void* segs[2] = {s->segments[0], s->segments[1]};
    gizmo_take_layers(s, 0, s->segment_counter, segs, sizeof(GizmoSegment), s->max_line_segments, &s->scene_segments,
                      &s->overlay_segments, "line", "GizmoInitDesc.max_line_segments");
    void* tris[2] = {s->triangles[0], s->triangles[1]};
    gizmo_take_layers(s, 1, s->triangle_counter, tris, sizeof(GizmoTriangle), s->max_triangles, &s->scene_triangles,
                      &s->overlay_triangles, "triangle", "GizmoInitDesc.max_triangles");
    gizmos_gpu_upload_layers(s);

    s->grids.count = 0;
    for (u32 i = 0; i < s->lanes; i++) {
        GizmoGridList* l = &s->grid_lists[i];
        for (u32 k = 0; k < l->count; k++) {
            GizmoGridDesc* g = gizmo_grid_push(&s->grids);
            if (g) *g = l->items[k];
        }
        l->count = 0;
        gizmo_warn_dropped(&l->dropped, "grid");
        gizmo_warn_dropped(&s->shape_lists[i].dropped, "shape");
    }
    gizmo_warn_dropped(&s->grids.dropped, "grid");

    s->draw_count = 0;
    s->scene_wire_segments = s->overlay_wire_segments = 0;
    if (!s->geometry_ready && !gizmos_build_geometry_from_assets(s)) {
        // Shapes wait for the primitive meshes; lines, triangles and grids still draw.
        for (u32 i = 0; i < s->lanes; i++) s->shape_lists[i].count = 0;
        return;
    }
    QV_ASSERTF(frame && frame->camera,
               "gizmos_update: GizmoFrameDesc.camera is required once the primitives are built");
    gizmos_build_frame(s, frame->camera);
    gizmos_gpu_upload_frame(s);
}

// ---- Drawing operations ----

// Bit equality (so a NaN channel matches itself and -0 does not match 0, as the conversion differs).
static inline bool gizmo_same_rgb(const f32 a[3], const f32 b[3]) {
    u32 x[3], y[3];
    memcpy(x, a, 12);
    memcpy(y, b, 12);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2])) == 0;
}

// The colour made linear, through the lane's one-colour cache (debug drawing repeats colours, and
// three powf cost more than the rest of a line).
static void gizmo_linear(f32 out[4], const f32 color[4], GizmoLaneCursor* c) {
    if (c && c->color_valid && gizmo_same_rgb(c->srgb, color)) {
        memcpy(out, c->linear, 12);
    } else {
        for (u32 i = 0; i < 3; i++) out[i] = material_srgb_to_linear(color[i]);
        if (c) {
            memcpy(c->srgb, color, 12);
            memcpy(c->linear, out, 12);
            c->color_valid = 1;
        }
    }
    out[3] = color[3];
}

// A slot of layer `scene` of one kind (0 segments, 1 triangles), or null when the layer is full this
// frame (the update warns). A lane takes runs of GIZMO_LANE_BLOCK slots while every lane could
// still take one without passing the limit; near it, and off the lanes, one slot at a time.
static void* gizmo_reserve(GizmoSystem* s, u32 kind, u32 scene, GizmoLaneCursor** cursor) {
    u32 layer = scene ? 0 : 1;
    std::atomic_ref<u32> counter(kind ? s->triangle_counter[layer] : s->segment_counter[layer]);
    u8* items = kind ? (u8*)s->triangles[layer] : (u8*)s->segments[layer];
    u32 limit = kind ? s->max_triangles : s->max_line_segments;
    u64 size = kind ? sizeof(GizmoTriangle) : sizeof(GizmoSegment);
    ThreadContext* ctx = tctx_current();
    GizmoLaneCursor* c = ctx && ctx->slot < s->lanes ? &s->cursors[ctx->slot] : nullptr;
    *cursor = c;
    u32 at;
    if (c && c->next[kind][layer] < c->end[kind][layer]) {
        at = c->next[kind][layer]++;
    } else if (c && (u64)counter.load(std::memory_order_relaxed) + (u64)GIZMO_LANE_BLOCK * (s->lanes + 1u) <= limit) {
        at = counter.fetch_add(GIZMO_LANE_BLOCK, std::memory_order_relaxed);
        c->next[kind][layer] = at + 1;
        c->end[kind][layer] = at + GIZMO_LANE_BLOCK;
    } else {
        at = counter.fetch_add(1, std::memory_order_relaxed);
    }
    return at < limit ? items + (u64)at * size : nullptr;
}

static void gizmo_segment(GizmoSystem* s, const f32 a[3], const f32 b[3], const f32 color[4], f32 width, f32 point,
                          u32 scene) {
    GizmoLaneCursor* c;
    GizmoSegment* g = (GizmoSegment*)gizmo_reserve(s, 0, scene, &c);
    if (!g) return;
    memcpy(g->a, a, 12);
    memcpy(g->b, b, 12);
    g->width = width;
    g->point = point;
    gizmo_linear(g->color, color, c);
}

void gizmos_add_line(GizmoSystem* s, const f32 a[3], const f32 b[3], const f32 color[4], f32 width, u32 scene) {
    gizmo_segment(s, a, b, color, width, 0.0f, scene);
}

void gizmos_add_point(GizmoSystem* s, const f32 p[3], f32 size, const f32 color[4], u32 scene) {
    gizmo_segment(s, p, p, color, size, 1.0f, scene);
}

void gizmos_add_polyline(GizmoSystem* s, const f32* points, u32 count, u32 closed, const f32 color[4], f32 width,
                         u32 scene) {
    if (!points || count <= 1) return;
    for (u32 i = 0; i + 1 < count; i++) gizmos_add_line(s, points + 3 * i, points + 3 * (i + 1), color, width, scene);
    if (closed) gizmos_add_line(s, points + 3 * (count - 1), points, color, width, scene);
}

void gizmos_add_circle(GizmoSystem* s, const f32 center[3], const f32 rotation[4], f32 radius, u32 segments,
                       const f32 color[4], f32 width, u32 scene) {
    u32 n = segments < 3 ? 32 : segments;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    f32* pts = (f32*)arena_push(scope.arena, (u64)n * 12, 4, 0);
    for (u32 i = 0; i < n; i++) {
        f32 t = (f32)i * (2.0f / (f32)n) * 3.1415927f;
        f32 local[3] = {radius * cosf(t), radius * sinf(t), 0.0f}, r[3];
        quat_rotate(r, rotation, local);
        for (u32 k = 0; k < 3; k++) pts[3 * i + k] = center[k] + r[k];
    }
    gizmos_add_polyline(s, pts, n, 1, color, width, scene);
    temp_alloc_scope_end(&scope);
}

void gizmos_add_frustum(GizmoSystem* s, const f32 m[16], const f32 color[4], f32 width, u32 scene) {
    static const i8 ndc[8][3] = {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1},
                                 {-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    static const u8 edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                    {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    f32 c[8][3];
    for (u32 i = 0; i < 8; i++) {
        f32 v[4];
        for (u32 r = 0; r < 4; r++) v[r] = ndc[i][0] * m[r] + ndc[i][1] * m[4 + r] + ndc[i][2] * m[8 + r] + m[12 + r];
        for (u32 r = 0; r < 3; r++) c[i][r] = v[3] != 0.0f ? v[r] / v[3] : 0.0f;
    }
    for (u32 e = 0; e < 12; e++) gizmos_add_line(s, c[edges[e][0]], c[edges[e][1]], color, width, scene);
}

void gizmos_add_triangle(GizmoSystem* s, const f32 a[3], const f32 b[3], const f32 c[3], const f32 color[4],
                         u32 scene) {
    GizmoLaneCursor* cursor;
    GizmoTriangle* t = (GizmoTriangle*)gizmo_reserve(s, 1, scene, &cursor);
    if (!t) return;
    memset(t, 0, sizeof *t);
    memcpy(t->a, a, 12);
    memcpy(t->b, b, 12);
    memcpy(t->c, c, 12);
    gizmo_linear(t->color, color, cursor);
}

void gizmos_add_grid(GizmoSystem* s, const GizmoGridDesc* grid) {
    GizmoGridDesc* g = gizmo_grid_push(&s->grid_lists[gizmo_lane_slot(s, "gizmos_add_grid")]);
    if (g) {
        *g = *grid;
        if (!(grid->cell_size > 0)) g->cell_size = 1.0f;  // also NaN
        if (!(grid->major_every > 0)) g->major_every = 10.0f;
    }
    if (grid->infinite || !grid->border) return;
    f32 ex = grid->half_size_x, ez = grid->half_size_z;
    const f32 local[4][3] = {{-ex, 0, -ez}, {ex, 0, -ez}, {ex, 0, ez}, {-ex, 0, ez}};
    f32 corners[12];
    for (u32 i = 0; i < 4; i++) {
        quat_rotate(corners + 3 * i, grid->rotation, local[i]);
        for (u32 k = 0; k < 3; k++) corners[3 * i + k] += grid->position[k];
    }
    const f32* color = grid->border_color[3] > 0 ? grid->border_color : grid->line_color;
    gizmos_add_polyline(s, corners, 4, 1, color, grid->border_width > 0 ? grid->border_width : 1.5f, grid->scene);
}

void gizmos_add_shape(GizmoSystem* s, const GizmoShape* shape) {
    GizmoShape* g = gizmo_shape_push(&s->shape_lists[gizmo_lane_slot(s, "gizmos_add_shape")]);
    if (g) *g = *shape;
}

// A shape of `kind` at `position` with rotation (p0-p3, when given) and up to three more words.
static void gizmo_shape(GizmoSystem* s, u32 kind, const f32 position[3], const f32 rotation[4], f32 p4, f32 p5, f32 p6,
                        const f32 color[4], u32 wire, u32 scene) {
    GizmoShape g = {};
    g.kind = kind;
    memcpy(g.color, color, 16);
    g.wire = wire;
    g.scene = scene;
    memcpy(g.position, position, 12);
    if (rotation) memcpy(g.params, rotation, 16);
    g.params[4] = p4;
    g.params[5] = p5;
    g.params[6] = p6;
    gizmos_add_shape(s, &g);
}

void gizmos_add_box(GizmoSystem* s, const f32 position[3], const f32 rotation[4], const f32 half_extents[3],
                    const f32 color[4], u32 wire) {
    gizmo_shape(s, GIZMO_SHAPE_BOX, position, rotation, half_extents[0], half_extents[1], half_extents[2], color, wire,
                0);
}

void gizmos_add_sphere(GizmoSystem* s, const f32 position[3], f32 radius, const f32 color[4], u32 wire) {
    GizmoShape g = {};
    g.kind = GIZMO_SHAPE_SPHERE;
    memcpy(g.color, color, 16);
    g.wire = wire;
    memcpy(g.position, position, 12);
    g.params[0] = radius;
    gizmos_add_shape(s, &g);
}

void gizmos_add_capsule(GizmoSystem* s, const f32 position[3], const f32 rotation[4], f32 height, f32 radius,
                        const f32 color[4], u32 wire) {
    gizmo_shape(s, GIZMO_SHAPE_CAPSULE, position, rotation, height, radius, 0, color, wire, 0);
}

void gizmos_add_arrow(GizmoSystem* s, const GizmoArrowDesc* a) {
    GizmoShape g = {};
    g.kind = GIZMO_SHAPE_ARROW;
    memcpy(g.color, a->color, 16);
    g.wire = a->wire;
    g.scene = a->scene;
    memcpy(g.position, a->position, 12);
    memcpy(g.params, a->direction, 12);
    g.params[3] = a->length;
    g.params[4] = a->shaft_radius;
    g.params[5] = a->head_length;
    g.params[6] = a->head_radius;
    gizmos_add_shape(s, &g);
}

void gizmos_add_axes(GizmoSystem* s, const GizmoAxesDesc* axes) {
    static const f32 colors[3][4] = {{1, 0.2f, 0.2f, 1}, {0.2f, 1, 0.2f, 1}, {0.3f, 0.4f, 1, 1}};
    f32 q[4], m[9];
    quat_to_mat3(m, quat_normalize(q, axes->rotation));
    for (u32 i = 0; i < 3; i++) {
        GizmoArrowDesc a = {};
        memcpy(a.position, axes->position, 12);
        memcpy(a.direction, m + 3 * i, 12);
        a.length = axes->length;
        a.shaft_radius = axes->shaft_radius;
        a.head_length = axes->head_length;
        a.head_radius = axes->head_radius;
        memcpy(a.color, colors[i], 16);
        a.scene = axes->scene;
        gizmos_add_arrow(s, &a);
    }
}

void gizmos_add_arc(GizmoSystem* s, const f32 position[3], const f32 rotation[4], f32 size, const f32 color[4]) {
    gizmo_shape(s, GIZMO_SHAPE_ARC, position, rotation, size, size, size, color, 0, 0);
}

void gizmos_add_octant(GizmoSystem* s, const f32 position[3], const f32 rotation[4], const f32 half_size[3],
                       const f32 color[4]) {
    gizmo_shape(s, GIZMO_SHAPE_OCTANT, position, rotation, half_size[0], half_size[1], half_size[2], color, 0, 0);
}

void gizmos_add_octant_uniform(GizmoSystem* s, const f32 position[3], const f32 rotation[4], f32 size,
                               const f32 color[4]) {
    gizmo_shape(s, GIZMO_SHAPE_OCTANT, position, rotation, size, size, size, color, 0, 0);
}
