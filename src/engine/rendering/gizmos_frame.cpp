// gizmos_frame.cpp: the gizmo frame build: shapes expanded into primitive instances, culled by the
// camera's frustum, grouped and sorted, written as draw records and wire segments.
#include <math.h>
#include <string.h>

#include "engine/rendering/gizmos.h"
#include "engine/rendering/material.h"
#include "lib/quat.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Each queued shape becomes up to three primitive instances in a scratch list. gizmo_build_frame's
// loop tests them against the frustum right after expansion and packs the survivors to the front,
// so the list index also records the order of queueing. Survivors are then sorted into categories,
// and every one receives a slot, its index in the system's draws array. Slots have to be final
// before records and wire segments are written, because both refer to an instance by slot. The
// scratch dies with the temporary scope; only the system's output arrays, counts and first-slot
// fields outlive the build.
#define TAG "rendering"

// cos(pi / 2) in single precision: the w of a half turn about X.
static const f32 GIZMO_HALF_TURN_X[4] = {1, 0, 0, -4.371139e-08f};

namespace {

// Growable scratch array on the temporary arena. Growing may move items, so a pointer returned by
// gizmo_instance holds only until the next append; code that needs an earlier instance again must
// go through its index.
struct GizmoInstanceList {
    GizmoInstance* items;
    u32 count, capacity;
    Arena* arena;
};

}  // namespace

// The rotation matrix of q by columns with the factor 2 / |q|: a unit q gives a pure rotation, a
// zero q an all-zero matrix (so a zero-rotation shape draws nothing rather than an unrotated one).
static void gizmo_rotation(f32 m[9], const f32 q[4]) {
    f32 x = q[0], y = q[1], z = q[2], w = q[3];
    f32 len = sqrtf(x * x + y * y + z * z + w * w);
    // The matrix terms are products of two components of q, so dividing by the length once leaves
    // a factor of |q| in the result. For q = (0, 0, 0, 2), s is 1 and h is 0.5, which gives a
    // diagonal of 2: a quaternion twice as long draws the shape twice as large.
    f32 s = len > 0 ? 2.0f / len : 0.0f, h = 0.5f * s;
    m[0] = h * (w * w + x * x - y * y - z * z), m[1] = s * (x * y + w * z), m[2] = s * (x * z - w * y);
    m[3] = s * (x * y - w * z), m[4] = h * (w * w - x * x + y * y - z * z), m[5] = s * (y * z + w * x);
    m[6] = s * (x * z + w * y), m[7] = s * (y * z - w * x), m[8] = h * (w * w - x * x - y * y + z * z);
}

// Model matrix: the rotation's columns scaled by scale[i], translated to `position`.
static void gizmo_model(f32 out[16], const f32 position[3], const f32 q[4], const f32 scale[3]) {
    f32 r[9];
    gizmo_rotation(r, q);
    for (u32 c = 0; c < 3; c++) {
        // r packs three floats per column and out four, hence the two strides. Scaling whole
        // columns stretches the mesh along its own axes before it is turned, so a rotated box
        // keeps right angles.
        for (u32 k = 0; k < 3; k++) out[4 * c + k] = r[3 * c + k] * scale[c];
        out[4 * c + 3] = 0;
    }
    memcpy(out + 12, position, 12);
    out[15] = 1;
}

// Appends a zeroed instance carrying the shape's colour and flags. The caller fills in the model
// matrix; capsule_part and capsule_half_height stay 0 unless it sets them.
static GizmoInstance* gizmo_instance(GizmoInstanceList* l, const GizmoShape* shape, i32 primitive) {
    if (l->count == l->capacity) {
        u32 grown = l->capacity ? l->capacity * 2 : 8;
        l->items = (GizmoInstance*)arena_realloc(l->arena, l->items, (u64)grown * sizeof(GizmoInstance), 0);
        l->capacity = grown;
    }
    GizmoInstance* in = &l->items[l->count++];
    memset(in, 0, sizeof *in);
    in->primitive = primitive;
    memcpy(in->color, shape->color, 12);
    in->alpha = shape->color[3];
    // wire and scene are reduced to exactly 0 or 1 because the build uses wire as an array index
    // and compares scene with the layer number.
    in->wire = shape->wire ? 1 : 0;
    // A wireframe never counts as transparent, whatever its alpha, so a scene wireframe of alpha
    // 0.5 still lands in the wireframe groups and not in the sorted transparent list.
    in->transparent = !in->wire && in->alpha < 0.99f;
    in->scene = shape->scene ? 1 : 0;
    return in;
}

// Fit(p, position, q, h): scaled so that the primitive's surface box spans 2h, whatever the mesh's size.
static GizmoInstance* gizmo_fit(GizmoInstanceList* l, const GizmoSystem* s, const GizmoShape* shape, i32 p,
                                const f32 position[3], const f32 q[4], const f32 h[3]) {
    const GizmoPrimitive* g = &s->primitives[p];
    f32 scale[3];
    // A mesh box running from -0.5 to 0.5 with h = 3 gets scale 6 and spans 6 units. The surface
    // bounds are used even for a wireframe, so both forms of a shape get the same matrix.
    for (u32 i = 0; i < 3; i++) scale[i] = 2.0f * h[i] / (g->bounds_max[i] - g->bounds_min[i]);
    GizmoInstance* in = gizmo_instance(l, shape, p);
    gizmo_model(in->model, position, q, scale);
    return in;
}

static void gizmo_expand(GizmoInstanceList* l, const GizmoSystem* s, const GizmoShape* shape) {
    const f32* p = shape->params;
    const f32* pos = shape->position;
    switch (shape->kind) {
        case GIZMO_SHAPE_BOX:
            gizmo_fit(l, s, shape, 0, pos, p, p + 4);
            break;
        case GIZMO_SHAPE_SPHERE: {
            const GizmoPrimitive* g = &s->primitives[1];
            // One factor from the largest side of the mesh box keeps the sphere round even if the
            // mesh's extents differ slightly between axes.
            f32 ext = fmaxf(fmaxf(g->bounds_max[0] - g->bounds_min[0], g->bounds_max[1] - g->bounds_min[1]),
                            g->bounds_max[2] - g->bounds_min[2]);
            f32 k = 2.0f * p[0] / ext, scale[3] = {k, k, k};
            const f32 identity[4] = {0, 0, 0, 1};
            gizmo_model(gizmo_instance(l, shape, 1)->model, pos, identity, scale);
            break;
        }
        case GIZMO_SHAPE_CAPSULE: {
            // b is half the length of the straight part. Height 3 and radius 0.5 give b = 1; a
            // height of at most twice the radius gives 0, so the body is skipped and the two caps
            // meet at the centre as a sphere.
            f32 radius = p[5], b = fmaxf(0.0f, p[4] * 0.5f - radius);
            f32 r[9];
            gizmo_rotation(r, p);
            if (b > 0.000001f) {
                const f32 h[3] = {radius, b, radius};
                GizmoInstance* body = gizmo_fit(l, s, shape, 3, pos, p, h);
                body->capsule_part = 1;
                // Half the height of the cylinder mesh in its own units, before the model matrix
                // scales it; the caps leave this field 0.
                body->capsule_half_height = (s->primitives[3].bounds_max[1] - s->primitives[3].bounds_min[1]) * 0.5f;
            }
            const GizmoPrimitive* hemi = &s->primitives[2];
            // Only the X extent sets the scale, since a hemisphere's height is not its diameter;
            // the same factor on all axes keeps the cap round.
            f32 k = radius * 2.0f / (hemi->bounds_max[0] - hemi->bounds_min[0]), scale[3] = {k, k, k};
            f32 flipped[4];
            quat_mul(flipped, p, GIZMO_HALF_TURN_X);
            for (i32 side = 1; side >= -1; side -= 2) {
                f32 at[3];
                // r[3] to r[5] are the rotated Y axis, so the caps sit b above and below the
                // centre. The lower one takes the flipped rotation to make its dome point
                // outwards.
                for (u32 i = 0; i < 3; i++) at[i] = pos[i] + (f32)side * b * r[3 + i];
                GizmoInstance* cap = gizmo_instance(l, shape, 2);
                gizmo_model(cap->model, at, side > 0 ? p : flipped, scale);
                cap->capsule_part = 1;
            }
            break;
        }
        case GIZMO_SHAPE_ARROW: {
            f32 d[3] = {p[0], p[1], p[2]};
            f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (u32 i = 0; i < 3; i++) d[i] = len > 0 ? d[i] / len : 0.0f;
            f32 length = p[3], hl = p[5] > 0 ? p[5] : 0.35f * length;
            // A head longer than the arrow is cut to the full length, which leaves sl = 0 and no
            // shaft. Otherwise sl could turn negative.
            hl = fminf(hl, length);
            f32 sl = length - hl, rs = p[4], rh = p[6] > 0 ? p[6] : 2.5f * rs;
            f32 qd[4] = {0, 0, 0, 1};
            // The meshes point along +Y and must be turned onto d. Near +Y or -Y the cross product
            // used below shrinks to nothing and gives no usable axis, so those cases take the
            // identity or a fixed half turn.
            if (d[1] < -0.9999f) {
                memcpy(qd, GIZMO_HALF_TURN_X, 16);
            } else if (d[1] <= 0.9999f) {
                // This is Y cross d. For d = (1, 0, 0) it is (0, 0, -1) with an angle of 90
                // degrees, which carries +Y onto +X.
                const f32 axis[3] = {d[2], 0, -d[0]};
                quat_from_axis_angle(qd, axis, acosf(d[1]));
            }
            if (sl > 0.000001f) {
                f32 at[3], h[3] = {rs, sl * 0.5f, rs};
                for (u32 i = 0; i < 3; i++) at[i] = pos[i] + d[i] * sl * 0.5f;
                gizmo_fit(l, s, shape, 3, at, qd, h);
            }
            f32 at[3], h[3] = {rh, hl * 0.5f, rh};
            // The position is the tail, and each part is placed by its centre. Length 2 with the
            // default head gives hl = 0.7 and sl = 1.3: the shaft is centred at 0.65, the head at
            // 1.65, and the tip ends at 2.
            for (u32 i = 0; i < 3; i++) at[i] = pos[i] + d[i] * (sl + hl * 0.5f);
            gizmo_fit(l, s, shape, 4, at, qd, h);
            break;
        }
        case GIZMO_SHAPE_ARC:
        case GIZMO_SHAPE_OCTANT: {
            // These two meshes cover only part of a full ring or sphere, so they are scaled
            // directly. Going through gizmo_fit would stretch that part to the size of the whole.
            const f32 scale[3] = {2 * p[4], 2 * p[5], 2 * p[6]};
            gizmo_model(gizmo_instance(l, shape, shape->kind == GIZMO_SHAPE_ARC ? 5 : 6)->model, pos, p, scale);
            break;
        }
        case GIZMO_SHAPE_CYLINDER:
        case GIZMO_SHAPE_CONE: {
            const f32 h[3] = {p[5], p[4] * 0.5f, p[5]};
            gizmo_fit(l, s, shape, shape->kind == GIZMO_SHAPE_CYLINDER ? 3 : 4, pos, p, h);
            break;
        }
        default:
            break;
    }
}

// The instance's box in world space; 0 when it lies wholly outside one frustum plane.
static u32 gizmo_visible(const GizmoInstance* in, const GizmoPrimitive* g, const Frustum* frustum, f32 lo[3],
                         f32 hi[3]) {
    const f32* bmin = in->wire ? g->wire_bounds_min : g->bounds_min;
    const f32* bmax = in->wire ? g->wire_bounds_max : g->bounds_max;
    for (u32 i = 0; i < 3; i++) {
        // The box starts as the translation and grows by the smaller and larger product of each
        // matrix term with the local bounds. That yields the exact world-aligned box of the turned
        // local box without transforming eight corners.
        lo[i] = hi[i] = in->model[12 + i];
        for (u32 j = 0; j < 3; j++) {
            f32 a = in->model[4 * j + i] * bmin[j], b = in->model[4 * j + i] * bmax[j];
            lo[i] += fminf(a, b);
            hi[i] += fmaxf(a, b);
        }
    }
    for (u32 p = 0; p < 6; p++) {
        const f32* n = frustum->planes[p];
        f32 dot = 0;
        // Takes the box corner farthest along the plane normal; if even that one is behind the
        // plane, the whole box is. With normal (1, 0, 0) and offset 5, a box whose largest x is -6
        // is rejected. A box outside the frustum but not wholly behind a single plane is kept.
        for (u32 i = 0; i < 3; i++) dot += n[i] * (n[i] > 0 ? hi[i] : lo[i]);
        if (dot < -n[3]) return 0;
    }
    return 1;
}

// Stable insertion sort of instance indices, farthest first.
static void gizmo_sort_far_first(u32* order, u32 count, const GizmoInstance* items) {
    for (u32 i = 1; i < count; i++) {
        u32 v = order[i], j = i;
        // The strict comparison leaves instances at equal distance in queueing order, so
        // coinciding shapes do not swap from frame to frame while they are queued in the same
        // order.
        while (j > 0 && items[order[j - 1]].distance_sq < items[v].distance_sq) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = v;
    }
}

// Needs the final slot in the instance. This is where colour turns linear, while alpha is copied
// as it is.
static void gizmo_write_record(GizmoSystem* s, const GizmoInstance* in) {
    const GizmoPrimitive* g = &s->primitives[in->primitive];
    GizmoDrawRecord* r = &s->draws[in->slot];
    memset(r, 0, sizeof *r);
    memcpy(r->model, in->model, 64);
    r->vertex_offset = in->wire ? g->wire_vertex_offset : g->vertex_offset;
    r->words_per_vertex = g->words_per_vertex;
    r->capsule_part = in->capsule_part;
    r->capsule_half_height = in->capsule_half_height;
    for (u32 i = 0; i < 3; i++) r->color[i] = material_srgb_to_linear(in->color[i]);
    r->alpha = in->alpha;
    // The bounds must belong to the same vertices as the offset chosen above, since packed
    // positions are relative to their own box.
    const f32* bmin = in->wire ? g->wire_bounds_min : g->bounds_min;
    const f32* bmax = in->wire ? g->wire_bounds_max : g->bounds_max;
    for (u32 i = 0; i < 3; i++) {
        r->bounds_min[i] = bmin[i];
        r->bounds_extent[i] = bmax[i] - bmin[i];
    }
}

// Categories of a visible instance, in slot order after the two per-primitive group rows.
enum { GIZMO_LIST_T, GIZMO_LIST_O1, GIZMO_LIST_O2, GIZMO_LIST_W, GIZMO_LIST_COUNT };

void gizmos_build_frame(GizmoSystem* s, const Camera* camera) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    GizmoInstanceList list = {};
    list.arena = scope.arena;
    list.capacity = 256;
    list.items = (GizmoInstance*)arena_push(scope.arena, 256 * sizeof(GizmoInstance), 16, 0);
    // Expand and cull shape by shape, keeping only visible instances, so the scratch stays within
    // GIZMO_MAX_DRAWS instances whatever the frame queued; past that many the rest are dropped.
    u32 visible = 0, dropped = 0;
    for (u32 lane = 0; lane < s->lanes; lane++) {
        const GizmoShapeList* shapes = &s->shape_lists[lane];
        for (u32 k = 0; k < shapes->count; k++) {
            u32 first = list.count;
            gizmo_expand(&list, s, &shapes->items[k]);
            // visible never exceeds i, so packing overwrites only entries already examined. If a
            // capsule fills entries 10 to 12 and entry 11 is culled, entry 12 moves to 11 and the
            // count becomes 12.
            for (u32 i = first; i < list.count; i++) {
                GizmoInstance* in = &list.items[i];
                f32 lo[3], hi[3];
                if (!gizmo_visible(in, &s->primitives[in->primitive], &camera->frustum, lo, hi)) continue;
                // Tested after culling, so shapes out of view use up none of the limit. The limit
                // applies to instances: a capsule reached with one place left keeps its first
                // visible part and loses the rest.
                if (visible == GIZMO_MAX_DRAWS) {
                    dropped++;
                    continue;
                }
                in->distance_sq = 0;
                for (u32 c = 0; c < 3; c++) {
                    f32 d = 0.5f * (lo[c] + hi[c]) - camera->pos[c];
                    in->distance_sq += d * d;
                }
                if (visible != i) list.items[visible] = *in;
                visible++;
            }
            list.count = visible;
        }
    }

    // Classify in expansion order.
    u32 group[2][GIZMO_PRIMITIVE_COUNT] = {};
    u32* lists[GIZMO_LIST_COUNT];
    u32 list_count[GIZMO_LIST_COUNT] = {};
    // Any one list may have to hold every visible instance. The extra 4 bytes keep the size above
    // zero when nothing is visible.
    for (u32 k = 0; k < GIZMO_LIST_COUNT; k++) lists[k] = (u32*)arena_push(scope.arena, (u64)visible * 4 + 4, 4, 0);
    for (u32 i = 0; i < visible; i++) {
        const GizmoInstance* in = &list.items[i];
        u32 cat;
        if (in->scene) {
            if (!in->transparent) {
                group[in->wire][in->primitive]++;
                continue;
            }
            cat = GIZMO_LIST_T;
        } else if (in->wire) {
            cat = GIZMO_LIST_W;
        } else {
            // The generated primitives 5 and 6 go to the second list even when opaque, so the
            // first holds only opaque model primitives.
            cat = !in->transparent && in->primitive < (i32)GIZMO_MODEL_PRIMITIVES ? GIZMO_LIST_O1 : GIZMO_LIST_O2;
        }
        lists[cat][list_count[cat]++] = i;
    }
    if (dropped)
        QV_LOG_WARN(TAG, "gizmo draw overflow: % visible shape instances this frame, max %; % dropped",
                    visible + dropped, GIZMO_MAX_DRAWS, dropped);

    // The counts are reset before the test for visible instances, so an empty frame draws none of
    // the previous frame's shapes. The first-slot fields may then be stale, which is harmless only
    // while readers check the counts.
    s->draw_count = visible;
    memset(s->opaque_count, 0, sizeof s->opaque_count);
    memset(s->wire_group_count, 0, sizeof s->wire_group_count);
    s->transparent_count = s->overlay_opaque_count = s->overlay_other_count = s->overlay_wire_count = 0;
    s->scene_wire_segments = s->overlay_wire_segments = 0;
    if (visible) {
        // Slots: groups A then B by primitive, then T, O1, O2 and W.
        u32 next[2][GIZMO_PRIMITIVE_COUNT], at = 0;
        for (u32 w = 0; w < 2; w++)
            for (u32 p = 0; p < GIZMO_PRIMITIVE_COUNT; p++) {
                // Two opaque scene boxes, one opaque sphere and one wire box take slots 0-1, 2 and
                // 3. Three transparent shapes then take 4-6, and the overlay starts at 7.
                next[w][p] = at;
                (w ? s->wire_group_first : s->opaque_first)[p] = at;
                (w ? s->wire_group_count : s->opaque_count)[p] = group[w][p];
                at += group[w][p];
            }
        for (u32 c = 0; c < GIZMO_LIST_COUNT; c++)
            if (c != GIZMO_LIST_W) gizmo_sort_far_first(lists[c], list_count[c], list.items);
        u32 list_first[GIZMO_LIST_COUNT];
        for (u32 c = 0; c < GIZMO_LIST_COUNT; c++) {
            list_first[c] = at;
            for (u32 k = 0; k < list_count[c]; k++) list.items[lists[c][k]].slot = at++;
        }
        for (u32 i = 0; i < list.count; i++) {
            GizmoInstance* in = &list.items[i];
            // Sorted lists already gave their members a slot; the grouped scene instances take the
            // next one of their group here, just before the record is written to it.
            if (in->scene && !in->transparent) in->slot = next[in->wire][in->primitive]++;
            gizmo_write_record(s, in);
        }
        for (u32 k = 0; k < list_count[GIZMO_LIST_T]; k++)
            s->transparent_primitives[k] = (u8)list.items[lists[GIZMO_LIST_T][k]].primitive;
        for (u32 k = 0; k < list_count[GIZMO_LIST_O1]; k++)
            s->overlay_primitives[k] = (u8)list.items[lists[GIZMO_LIST_O1][k]].primitive;
        // The second overlay list follows the first both here and in the slots, so entry k of
        // overlay_primitives describes slot overlay_first + k.
        for (u32 k = 0; k < list_count[GIZMO_LIST_O2]; k++)
            s->overlay_primitives[list_count[GIZMO_LIST_O1] + k] = (u8)list.items[lists[GIZMO_LIST_O2][k]].primitive;
        s->transparent_first = list_first[GIZMO_LIST_T];
        s->transparent_count = list_count[GIZMO_LIST_T];
        s->overlay_first = list_first[GIZMO_LIST_O1];
        s->overlay_opaque_count = list_count[GIZMO_LIST_O1];
        s->overlay_other_count = list_count[GIZMO_LIST_O2];
        s->overlay_wire_first = list_first[GIZMO_LIST_W];
        s->overlay_wire_count = list_count[GIZMO_LIST_W];

        // Wire segments: scene wireframes in expansion order, then the overlay's; clipped at the buffer.
        u64 total = 0, scene_total = 0;
        for (u32 i = 0; i < list.count; i++) {
            const GizmoInstance* in = &list.items[i];
            if (!in->wire) continue;
            total += s->primitives[in->primitive].wire_segment_count;
            if (in->scene) scene_total += s->primitives[in->primitive].wire_segment_count;
        }
        if (total > GIZMO_MAX_WIRE_SEGMENTS)
            QV_LOG_WARN(TAG, "gizmo wire segment overflow: % > %, clipping", total, GIZMO_MAX_WIRE_SEGMENTS);
        u32 kept[2];
        // The scene is served first and the overlay gets what remains: 500000 scene and 50000
        // overlay segments keep 500000 and 24288.
        kept[1] = (u32)(scene_total < GIZMO_MAX_WIRE_SEGMENTS ? scene_total : GIZMO_MAX_WIRE_SEGMENTS);
        u64 overlay_total = total - scene_total, room = GIZMO_MAX_WIRE_SEGMENTS - kept[1];
        kept[0] = (u32)(overlay_total < room ? overlay_total : room);
        u32 written = 0;
        // layer is unsigned, so decrementing it from 0 wraps to a huge value and ends the loop
        // after two passes.
        for (u32 layer = 1; layer <= 1; layer--) {  // scene (1) first, then overlay (0)
            u32 end = written + kept[layer];
            for (u32 i = 0; i < list.count && written < end; i++) {
                const GizmoInstance* in = &list.items[i];
                if (!in->wire || in->scene != layer) continue;
                const GizmoWireMesh* wire = gizmo_builtin_mesh((u32)in->primitive);
                // The count is 0 for primitives 5 and 6, which keeps their triangle indices from
                // being read as line pairs.
                u32 segs = s->primitives[in->primitive].wire_segment_count;
                for (u32 k = 0; k < segs && written < end; k++)
                    s->wire_segments[written++] = {in->slot, wire->indices[2 * k], wire->indices[2 * k + 1]};
            }
        }
        s->scene_wire_segments = kept[1];
        s->overlay_wire_segments = kept[0];
        memcpy(s->camera_pos, camera->pos, sizeof s->camera_pos);
        s->frame_built = 1;
    }
    // Emptied even when nothing was visible, or the shapes would be expanded again next frame. The
    // arrays and their capacities stay for reuse.
    for (u32 lane = 0; lane < s->lanes; lane++) s->shape_lists[lane].count = 0;
    temp_alloc_scope_end(&scope);
}
