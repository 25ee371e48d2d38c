// otf_outline.cpp: the outline model: the recording sink, shapes built from commands, the
// missing-glyph box, glyph preparation (normalisation, bounds, orientation) and edge primitives.
#include <math.h>
#include <string.h>

#include "engine/font/font.h"
#include "engine/font/internal/msdf_vec.h"
#include "os/os_assert.h"

namespace {

// The weights are 1 - t and t, so t = 0 gives exactly a and t = 1 exactly b.
MsdfVec2 mix(MsdfVec2 a, MsdfVec2 b, f64 t) {
    return {(1 - t) * a.x + t * b.x, (1 - t) * a.y + t * b.y};
}
// The comparison is exact, with no tolerance. Joints between edges count as joined only when both
// sides hold the same computed value, so code that builds edges must share endpoints rather than
// compute them twice.
bool v_eq(MsdfVec2 a, MsdfVec2 b) {
    return a.x == b.x && a.y == b.y;
}
bool v_zero(MsdfVec2 a) {
    return a.x == 0 && a.y == 0;
}
i32 sign_of(f64 v) {
    return (v > 0) - (v < 0);
}

// A request for zero bytes still asks for 16, so a command list without a MOVE does not send the
// allocator an empty request.
void* take(Allocator* alloc, u64 bytes, u32 zero) {
    return alloc->alloc(alloc->user, bytes ? bytes : 16, 16, zero);
}

// Appends one command, growing the array 64, 128, 256 and so on by copying into a new block. The
// old block stays with the allocator, and pointers into list->items do not survive a call.
void record(OutlineCommandList* list, i32 type, f64 c1x, f64 c1y, f64 c2x, f64 c2y, f64 x, f64 y) {
    // After an overflow the list holds only the start of the outline. The flag stays set so that
    // msdf_glyph_load_shape can reject the whole glyph.
    if (list->overflow) return;
    if (list->count == list->capacity) {
        if (list->capacity >= OUTLINE_MAX_COMMANDS) {
            list->overflow = 1;
            return;
        }
        u32 cap = list->capacity == 0 ? 64 : list->capacity * 2;
        OutlineCommand* items = (OutlineCommand*)take(list->alloc, sizeof(OutlineCommand) * (u64)cap, 0);
        if (list->count) memcpy(items, list->items, sizeof(OutlineCommand) * (u64)list->count);
        list->items = items;
        list->capacity = cap;
    }
    list->items[list->count++] = {type, c1x, c1y, c2x, c2y, x, y};
}

void rec_move(void* u, f32 x, f32 y) {
    record((OutlineCommandList*)u, OUTLINE_MOVE, 0, 0, 0, 0, x, y);
}
void rec_line(void* u, f32 x, f32 y) {
    record((OutlineCommandList*)u, OUTLINE_LINE, 0, 0, 0, 0, x, y);
}
void rec_quad(void* u, f32 cx, f32 cy, f32 x, f32 y) {
    record((OutlineCommandList*)u, OUTLINE_QUAD, cx, cy, 0, 0, x, y);
}
void rec_cubic(void* u, f32 c1x, f32 c1y, f32 c2x, f32 c2y, f32 x, f32 y) {
    record((OutlineCommandList*)u, OUTLINE_CUBIC, c1x, c1y, c2x, c2y, x, y);
}
// Nothing needs recording: msdf_shape_from_commands closes a contour when it meets the next MOVE
// or the end of the list.
void rec_close(void*) {}

// Adds the straight edge back to the start when the pen ended elsewhere. Lines (0,0) to (10,0) to
// (10,10) gain a third edge from (10,10) to (0,0). A contour that already returned to its start,
// or has no edges, gains nothing.
void close_contour(MsdfContour* c, MsdfVec2 current, MsdfVec2 start) {
    if (!c || c->count == 0 || v_eq(current, start)) return;
    QV_ASSERT(c->count < c->cap);
    MsdfEdge e = {};
    e.kind = 1;
    e.color = MSDF_WHITE;
    e.p[0] = current;
    e.p[1] = start;
    c->edges[c->count++] = e;
}

i32 face_load_shape(void* user, i32 glyph, MsdfShape* shape, Allocator* alloc) {
    return msdf_glyph_load_shape((const OtfFace*)user, glyph, shape, alloc);
}
u32 face_glyph_index(void* user, u32 code_point) {
    return otf_glyph_index((const OtfFace*)user, code_point);
}
// A negative glyph or a failed lookup reports 0, which msdf_missing_glyph_box answers with a width
// taken from the em.
u32 face_glyph_advance(void* user, i32 glyph) {
    u16 adv = 0;
    if (glyph < 0 || !otf_glyph_advance((const OtfFace*)user, (u32)glyph, &adv)) return 0;
    return adv;
}

// A quadratic as the equivalent cubic (a cubic stays as it is).
void to_cubic(MsdfEdge* e) {
    // Lines are left alone too, so a caller must still check for kind 3 before it moves a cubic
    // control point.
    if (e->kind != 2) return;
    MsdfVec2 p0 = e->p[0], p1 = e->p[1], p2 = e->p[2];
    e->kind = 3;
    // Raising the degree puts each new control point two thirds of the way from an end to the old
    // one: (0,0), (3,3), (6,0) gets (2,2) and (4,2). The curve itself does not change.
    e->p[1] = v_add(v_mul(p0, 0.33333333333333337), v_mul(p1, 0.6666666666666666));
    e->p[2] = v_add(v_mul(p1, 0.6666666666666667), v_mul(p2, 0.3333333333333333));
    e->p[3] = p2;
}

// The kind is also the curve's degree, so p[kind] is the last point: p[1] of a line, p[3] of a
// cubic. Other kinds give the origin, which callers must not take for a real end.
MsdfVec2 edge_end(const MsdfEdge* e) {
    return e->kind >= 1 && e->kind <= 3 ? e->p[e->kind] : MsdfVec2{0, 0};
}

const f64 CONVERGENT_K = -0.0015713495811804866;

}  // namespace

// The sink keeps a plain pointer to the list, so the list must outlive it, and list->alloc must be
// set before the first command arrives.
OtfOutlineSink outline_recording_sink(OutlineCommandList* list) {
    return {rec_move, rec_line, rec_quad, rec_cubic, rec_close, list};
}

i32 otf_glyph_outline(const OtfFace* face, u32 glyph, const OtfOutlineSink* sink, OtfOutlineBounds* bounds,
                      Allocator* scratch) {
    if (!face || glyph > 0xFFFF) return 0;
    OtfOutlineBounds local;
    // Bounds are optional for the caller, but the decoders below are always handed a real place to
    // write them.
    if (!bounds) bounds = &local;
    switch (face->outline_kind) {
        case OTF_OUTLINE_GLYF:
            return otf_glyf_glyph(face, glyph, sink, bounds) ? 1 : 0;
        case OTF_OUTLINE_CFF:
            return otf_cff_glyph(&face->cff, glyph, sink, bounds, scratch) ? 1 : 0;
        case OTF_OUTLINE_CFF2:
            return otf_cff2_glyph(&face->cff, face->fvar_axis_count, glyph, sink, bounds, scratch) ? 1 : 0;
        default:
            return 0;
    }
}

i32 msdf_glyph_load_shape(const OtfFace* face, i32 glyph, MsdfShape* shape, Allocator* alloc) {
    if (glyph < 0 || glyph > 0xFFFF) return 0;
    OutlineCommandList list = {};
    list.alloc = alloc;
    OtfOutlineSink sink = outline_recording_sink(&list);
    // A truncated recording and one with no commands both fail, so to the caller a blank glyph
    // looks the same as one that could not be decoded.
    if (!otf_glyph_outline(face, (u32)glyph, &sink, nullptr, alloc) || list.overflow || list.count == 0) return 0;
    return msdf_shape_from_commands(shape, list.items, list.count, alloc);
}

// Makes two kinds of pass: one counts the MOVEs to size the contour array exactly, the other
// builds edges from the pen position. Draw commands before the first MOVE shift the pen but create
// no edge. The arrays come from alloc and belong to it.
i32 msdf_shape_from_commands(MsdfShape* shape, const OutlineCommand* cmds, u32 count, Allocator* alloc) {
    u32 moves = 0;
    for (u32 i = 0; i < count; i++) moves += cmds[i].type == OUTLINE_MOVE;
    shape->contours = (MsdfContour*)take(alloc, sizeof(MsdfContour) * (u64)moves, 1);
    shape->contour_count = 0;
    shape->contour_cap = moves;
    MsdfVec2 current = {0, 0}, start = {0, 0};
    MsdfContour* c = nullptr;
    for (u32 i = 0; i < count; i++) {
        const OutlineCommand* cmd = &cmds[i];
        MsdfVec2 end = {cmd->x, cmd->y};
        if (cmd->type == OUTLINE_MOVE) {
            close_contour(c, current, start);
            QV_ASSERT(shape->contour_count < shape->contour_cap);
            c = &shape->contours[shape->contour_count++];
            u32 draws = 0;
            for (u32 j = i + 1; j < count && cmds[j].type != OUTLINE_MOVE; j++) draws++;
            // One slot beyond the draw commands is kept for the edge close_contour may add: a MOVE
            // followed by four lines gets room for five edges.
            c->cap = draws + 1;
            c->count = 0;
            c->edges = (MsdfEdge*)take(alloc, sizeof(MsdfEdge) * (u64)c->cap, 1);
            current = start = end;
            continue;
        }
        MsdfEdge e = {};
        e.color = MSDF_WHITE;
        e.p[0] = current;
        bool degenerate = false;
        if (cmd->type == OUTLINE_LINE) {
            e.kind = 1;
            e.p[1] = end;
            degenerate = v_eq(end, current);
        } else if (cmd->type == OUTLINE_QUAD) {
            e.kind = 2;
            e.p[1] = {cmd->c1x, cmd->c1y};
            e.p[2] = end;
            degenerate = v_eq(end, current);
        } else if (cmd->type == OUTLINE_CUBIC) {
            e.kind = 3;
            e.p[1] = {cmd->c1x, cmd->c1y};
            e.p[2] = {cmd->c2x, cmd->c2y};
            e.p[3] = end;
            // A cubic that ends where it began can still be a real loop. It is dropped only when
            // both control points lie on one line through that end, where the cross product is 0
            // and it encloses no area.
            degenerate = v_eq(end, current) && v_cross(v_sub(e.p[1], end), v_sub(e.p[2], end)) == 0;
        } else {
            degenerate = true;
        }
        if (!degenerate && c) {
            QV_ASSERT(c->count < c->cap);
            c->edges[c->count++] = e;
        }
        current = end;
    }
    close_contour(c, current, start);
    // Contours are counted by MOVE, not by edges, so a shape whose contours are all empty still
    // returns 1. Later passes therefore have to accept a contour with count 0.
    return shape->contour_count > 0 ? 1 : 0;
}

i32 msdf_missing_glyph_box(MsdfShape* shape, f64 advance, f64 scale, Allocator* alloc) {
    f64 em = 1.0 / scale;
    f64 used, width;
    if (advance <= 0) {
        used = 0.6 * em;
        width = 0.5 * em;
    } else {
        used = advance;
        width = 0.6 * em <= advance ? 0.5 * em : 0.8 * advance;
    }
    f64 x0 = (used - width) / 2, x1 = x0 + width, top = 0.7 * em, g = 0.07 * em, h = (0.7 - 0.07) * em;
    // The outer rectangle runs up its left side first and the inner one along its bottom first.
    // These opposite directions are what make the inner one a hole. Each ends on its own start, so
    // no closing edge is added.
    OutlineCommand cmds[10] = {
        {OUTLINE_MOVE, 0, 0, 0, 0, x0, 0},     {OUTLINE_LINE, 0, 0, 0, 0, x0, top},
        {OUTLINE_LINE, 0, 0, 0, 0, x1, top},   {OUTLINE_LINE, 0, 0, 0, 0, x1, 0},
        {OUTLINE_LINE, 0, 0, 0, 0, x0, 0},     {OUTLINE_MOVE, 0, 0, 0, 0, x0 + g, g},
        {OUTLINE_LINE, 0, 0, 0, 0, x1 - g, g}, {OUTLINE_LINE, 0, 0, 0, 0, x1 - g, h},
        {OUTLINE_LINE, 0, 0, 0, 0, x0 + g, h}, {OUTLINE_LINE, 0, 0, 0, 0, x0 + g, g},
    };
    return msdf_shape_from_commands(shape, cmds, 10, alloc);
}

// The const is cast away only to fit the user pointer; the face_ functions above cast it back. The
// face must outlive the source.
MsdfGlyphSource msdf_face_source(const OtfFace* face) {
    return {face_load_shape, face_glyph_index, face_glyph_advance, (void*)face};
}

// Loads, normalises, measures and orients one glyph. Only MSDF_MISSING_GLYPH falls back to the
// drawn box; any other code point without an outline returns 0 and leaves the work's other fields
// as they were, apart from the shape.
i32 msdf_glyph_shape(MsdfGlyphWork* work, const MsdfGlyphSource* source, u32 code_point, f64 scale, Allocator* alloc) {
    u32 glyph = code_point == MSDF_MISSING_GLYPH ? 0 : source->glyph_index(source->user, code_point);
    f64 advance = source->glyph_advance(source->user, (i32)glyph);
    work->shape = {};
    if (!source->load_shape(source->user, (i32)glyph, &work->shape, alloc)) {
        if (code_point != MSDF_MISSING_GLYPH) return 0;
        // A failed load may have left contours behind, so the shape is cleared before the box is
        // built.
        work->shape = {};
        if (!msdf_missing_glyph_box(&work->shape, advance, scale, alloc)) return 0;
    }
    work->code_point = code_point;
    work->scale = scale;
    // Only the advance is scaled here. The box below stays in the shape's own units, with
    // work->scale stored beside it.
    work->advance = advance * scale;
    // Normalising can move control points, so it has to come before the bounds are taken.
    msdf_shape_normalize(&work->shape, alloc);
    MsdfBox box = msdf_shape_bounds(&work->shape);
    work->left = box.left, work->bottom = box.bottom, work->right = box.right, work->top = box.top;
    // This point lies one box size plus 1 beyond the lower left corner: a box from (0,0) to
    // (500,700) gives (-501,-701). The extra 1 keeps it outside even when the box has no width or
    // height.
    MsdfVec2 outside = {box.left - (box.right - box.left) - 1, box.bottom - (box.top - box.bottom) - 1};
    MsdfSignedDistance nearest = {-1e240, 1};
    for (u32 i = 0; i < work->shape.contour_count; i++) {
        const MsdfContour* c = &work->shape.contours[i];
        for (u32 j = 0; j < c->count; j++) {
            MsdfSignedDistance d = msdf_edge_signed_distance(&c->edges[j], outside, nullptr);
            if (msdf_distance_less(d, nearest)) nearest = d;
        }
    }
    // The point is known to be outside, so a positive nearest distance means the outline runs the
    // wrong way round. All contours are reversed together, which keeps holes opposite to their
    // outer contours.
    if (nearest.distance > 0)
        for (u32 i = 0; i < work->shape.contour_count; i++) msdf_contour_reverse(&work->shape.contours[i]);
    work->has_outline = 1;
    return 1;
}

// Prepares contours in place: a single edge is split into three, and in longer contours neighbours
// that double back on each other at a joint are turned into cubics and their control points moved
// apart. Empty contours are skipped.
void msdf_shape_normalize(MsdfShape* shape, Allocator* alloc) {
    for (u32 ci = 0; ci < shape->contour_count; ci++) {
        MsdfContour* c = &shape->contours[ci];
        if (c->count == 1) {
            MsdfEdge parts[3];
            // The parts go to local storage first, because edges[0] is the source and is
            // overwritten below.
            msdf_edge_split_thirds(&c->edges[0], &parts[0], &parts[1], &parts[2]);
            // A contour built from one draw command has room for only two edges, so it needs a new
            // array here.
            if (c->cap < 3) {
                c->edges = (MsdfEdge*)take(alloc, sizeof(MsdfEdge) * 3, 1);
                c->cap = 3;
            }
            for (u32 k = 0; k < 3; k++) c->edges[k] = parts[k];
            c->count = 3;
            continue;
        }
        if (c->count == 0) continue;
        for (u32 k = 0; k < c->count; k++) {
            // The first edge's predecessor is the last one, since the contour is closed. An edge
            // changed at one joint is seen in its changed form at the next.
            MsdfEdge* before = &c->edges[k == 0 ? c->count - 1 : k - 1];
            MsdfEdge* after = &c->edges[k];
            MsdfVec2 prev_dir = v_norm(msdf_edge_direction(before, 1));
            MsdfVec2 cur_dir = v_norm(msdf_edge_direction(after, 0));
            // Only joints where the direction turns back to within about 0.08 degrees of a full
            // reversal go on; all others are left untouched.
            if (v_dot(prev_dir, cur_dir) >= -0.999999) continue;
            MsdfVec2 axis = v_mul(v_norm(v_sub(cur_dir, prev_dir)), CONVERGENT_K);
            // The ordering says on which side of each other the two curves leave the joint, and a
            // negative answer flips the axis. It is asked before to_cubic, on the edges as they
            // stand, and only when they meet exactly.
            if (before->kind >= 1 && before->kind <= 3 && after->kind >= 1 && after->kind <= 3 &&
                v_eq(edge_end(before), after->p[0]) && msdf_convergent_ordering(before, after) < 0)
                axis = v_mul(axis, -1);
            f64 alen = v_len(axis);
            to_cubic(before);
            if (before->kind == 3) {
                MsdfVec2 dir = alen == 0 ? MsdfVec2{0, 1} : MsdfVec2{-axis.y / alen, axis.x / alen};
                before->p[2] = v_add(before->p[2], v_mul(dir, v_len(v_sub(before->p[2], before->p[3]))));
            }
            to_cubic(after);
            if (after->kind == 3) {
                MsdfVec2 dir = alen == 0 ? MsdfVec2{0, -1} : MsdfVec2{axis.y / alen, -axis.x / alen};
                after->p[1] = v_add(after->p[1], v_mul(dir, v_len(v_sub(after->p[1], after->p[0]))));
            }
        }
    }
}

MsdfBox msdf_shape_bounds(const MsdfShape* shape) {
    // The box starts inside out so that the first point sets all four sides. A shape without edges
    // returns it in this state, with left greater than right.
    MsdfBox box = {1e240, 1e240, -1e240, -1e240};
    for (u32 i = 0; i < shape->contour_count; i++)
        for (u32 j = 0; j < shape->contours[i].count; j++) msdf_edge_bound(&shape->contours[i].edges[j], &box);
    return box;
}

// Returns the sign of twice the enclosed area, summed over a polygon of points on the contour.
// With y upwards, clockwise gives 1: the unit square (0,0), (0,1), (1,1), (1,0) sums to 2. An
// empty contour or zero area gives 0.
i32 msdf_contour_winding(const MsdfContour* c) {
    if (c->count == 0) return 0;
    MsdfVec2 pts[6];
    u32 n = 0;
    // One or two start points enclose nothing and would sum to 0, so short contours are also
    // sampled inside their edges. From three edges on, the start points alone are used.
    if (c->count == 1) {
        pts[n++] = msdf_edge_point(&c->edges[0], 0);
        pts[n++] = msdf_edge_point(&c->edges[0], 1.0 / 3.0);
        pts[n++] = msdf_edge_point(&c->edges[0], 2.0 / 3.0);
    } else if (c->count == 2) {
        pts[n++] = msdf_edge_point(&c->edges[0], 0);
        pts[n++] = msdf_edge_point(&c->edges[0], 0.5);
        pts[n++] = msdf_edge_point(&c->edges[1], 0);
        pts[n++] = msdf_edge_point(&c->edges[1], 0.5);
    }
    f64 s = 0;
    if (n > 0) {
        for (u32 i = 0; i < n; i++) {
            MsdfVec2 a = pts[i == 0 ? n - 1 : i - 1], b = pts[i];
            s += (b.y + a.y) * (b.x - a.x);
        }
    } else {
        MsdfVec2 prev = msdf_edge_point(&c->edges[c->count - 1], 0);
        for (u32 i = 0; i < c->count; i++) {
            MsdfVec2 cur = msdf_edge_point(&c->edges[i], 0);
            s += (cur.y + prev.y) * (cur.x - prev.x);
            prev = cur;
        }
    }
    return sign_of(s);
}

// Swaps the points end for end, so the same curve is walked the other way. A quadratic's middle
// point stays where it is, and colour is not touched.
void msdf_edge_reverse(MsdfEdge* e) {
    MsdfVec2 t;
    if (e->kind == 1) {
        t = e->p[0], e->p[0] = e->p[1], e->p[1] = t;
    } else if (e->kind == 2) {
        t = e->p[0], e->p[0] = e->p[2], e->p[2] = t;
    } else if (e->kind == 3) {
        t = e->p[0], e->p[0] = e->p[3], e->p[3] = t;
        t = e->p[1], e->p[1] = e->p[2], e->p[2] = t;
    }
}

// Both steps are needed: reversing the order alone, or the edges alone, would leave neighbours
// that no longer meet. Here j is one past the partner of i, so with three edges only 0 and 2 are
// swapped.
void msdf_contour_reverse(MsdfContour* c) {
    for (u32 i = 0, j = c->count; i + 1 < j; i++, j--) {
        MsdfEdge t = c->edges[i];
        c->edges[i] = c->edges[j - 1];
        c->edges[j - 1] = t;
    }
    for (u32 i = 0; i < c->count; i++) msdf_edge_reverse(&c->edges[i]);
}

// Evaluates the curve by repeated interpolation between its control points, so t = 0 and t = 1
// return the stored ends exactly.
MsdfVec2 msdf_edge_point(const MsdfEdge* e, f64 t) {
    const MsdfVec2* p = e->p;
    if (e->kind == 1) return mix(p[0], p[1], t);
    if (e->kind == 2) return mix(mix(p[0], p[1], t), mix(p[1], p[2], t), t);
    if (e->kind == 3) {
        MsdfVec2 p12 = mix(p[1], p[2], t);
        return mix(mix(mix(p[0], p[1], t), p12, t), mix(p12, mix(p[2], p[3], t), t), t);
    }
    return {0, 0};
}

// Returns the tangent with neither unit length nor the degree factor of a true derivative, so
// callers use only its direction.
MsdfVec2 msdf_edge_direction(const MsdfEdge* e, f64 t) {
    const MsdfVec2* p = e->p;
    if (e->kind == 1) return v_sub(p[1], p[0]);
    if (e->kind == 2) {
        MsdfVec2 d = mix(v_sub(p[1], p[0]), v_sub(p[2], p[1]), t);
        // A control point lying on an end makes the tangent vanish there; the chord then gives the
        // direction.
        return v_zero(d) ? v_sub(p[2], p[0]) : d;
    }
    if (e->kind == 3) {
        MsdfVec2 d = mix(mix(v_sub(p[1], p[0]), v_sub(p[2], p[1]), t), mix(v_sub(p[2], p[1]), v_sub(p[3], p[2]), t), t);
        if (v_zero(d)) {
            // With p[1] on p[0] the curve leaves towards p[2], and at the other end it arrives
            // from p[1]. If those coincide as well, the result is still zero.
            if (t == 0) return v_sub(p[2], p[0]);
            if (t == 1) return v_sub(p[3], p[1]);
        }
        return d;
    }
    return {0, 0};
}

static void box_add(MsdfBox* box, MsdfVec2 p) {
    if (p.x < box->left) box->left = p.x;
    if (p.y < box->bottom) box->bottom = p.y;
    if (p.x > box->right) box->right = p.x;
    if (p.y > box->top) box->top = p.y;
}

// Grows the box by both ends and by the points where x or y turns back inside the edge. Control
// points are not added themselves, so the box is tight around the curve.
void msdf_edge_bound(const MsdfEdge* e, MsdfBox* box) {
    const MsdfVec2* p = e->p;
    if (e->kind < 1 || e->kind > 3) return;
    box_add(box, p[0]);
    box_add(box, edge_end(e));
    if (e->kind == 2) {
        MsdfVec2 a = v_sub(p[1], p[0]), b = v_sub(p[2], p[1]);
        f64 dx = a.x - b.x, dy = a.y - b.y;
        if (dx != 0) {
            // The x tangent runs from a.x to b.x and crosses zero at a.x / (a.x - b.x). For x
            // values 0, 10, 0 that is 10 / 20 = 0.5, where x is 5. A zero divisor means a constant
            // tangent, so the ends already cover it.
            f64 t = a.x / dx;
            if (t > 0 && t < 1) box_add(box, msdf_edge_point(e, t));
        }
        if (dy != 0) {
            f64 t = a.y / dy;
            if (t > 0 && t < 1) box_add(box, msdf_edge_point(e, t));
        }
    } else if (e->kind == 3) {
        // These are the coefficients of a third of the cubic's derivative, a2 t^2 + a1 t + a0. The
        // common factor 3 does not move the roots, which are solved separately for x and y.
        MsdfVec2 a0 = v_sub(p[1], p[0]);
        MsdfVec2 a1 = v_mul(v_add(v_sub(p[2], v_mul(p[1], 2)), p[0]), 2);
        MsdfVec2 a2 = v_sub(v_add(v_sub(p[3], v_mul(p[2], 3)), v_mul(p[1], 3)), p[0]);
        f64 roots[2];
        i32 n = msdf_solve_quadratic(roots, a2.x, a1.x, a0.x);
        for (i32 i = 0; i < n; i++)
            if (roots[i] > 0 && roots[i] < 1) box_add(box, msdf_edge_point(e, roots[i]));
        n = msdf_solve_quadratic(roots, a2.y, a1.y, a0.y);
        for (i32 i = 0; i < n; i++)
            if (roots[i] > 0 && roots[i] < 1) box_add(box, msdf_edge_point(e, roots[i]));
    }
}

// Cuts an edge at t = 1/3 and 2/3 into three of the same kind and colour that together trace the
// same curve. The outputs are cleared first, so none of them may be the input edge.
void msdf_edge_split_thirds(const MsdfEdge* e, MsdfEdge* a, MsdfEdge* b, MsdfEdge* c) {
    *a = *b = *c = {};
    a->kind = b->kind = c->kind = e->kind;
    a->color = b->color = c->color = e->color;
    const MsdfVec2* p = e->p;
    const f64 t1 = 1.0 / 3.0, t2 = 2.0 / 3.0;
    // Each cut point is computed once and stored in both neighbours, which keeps the joints
    // exactly equal for v_eq.
    MsdfVec2 q1 = msdf_edge_point(e, t1), q2 = msdf_edge_point(e, t2);
    if (e->kind == 1) {
        a->p[0] = p[0], a->p[1] = q1;
        b->p[0] = q1, b->p[1] = q2;
        c->p[0] = q2, c->p[1] = p[1];
    } else if (e->kind == 2) {
        a->p[0] = p[0], a->p[1] = mix(p[0], p[1], t1), a->p[2] = q1;
        b->p[0] = q1;
        // The middle control point mixes the original three with weights that sum to 1: 2/9, 5/9
        // and 2/9.
        b->p[1] = v_add(v_add(v_mul(p[0], 2.0 / 9.0), v_mul(p[1], 5.0 / 9.0)), v_mul(p[2], 2.0 / 9.0));
        b->p[2] = q2;
        c->p[0] = q2, c->p[1] = mix(p[1], p[2], t2), c->p[2] = p[2];
    } else if (e->kind == 3) {
        a->p[0] = p[0];
        // Mixing two equal points can round to a slightly different one. Copying keeps a control
        // point that lies on its end exactly there, which the zero-tangent test in
        // msdf_edge_direction relies on.
        a->p[1] = v_eq(p[0], p[1]) ? p[0] : mix(p[0], p[1], t1);
        a->p[2] = mix(mix(p[0], p[1], t1), mix(p[1], p[2], t1), t1);
        a->p[3] = q1;
        b->p[0] = q1;
        b->p[1] = mix(mix(mix(p[0], p[1], t1), mix(p[1], p[2], t1), t1),
                      mix(mix(p[1], p[2], t1), mix(p[2], p[3], t1), t1), t2);
        b->p[2] = mix(mix(mix(p[0], p[1], t2), mix(p[1], p[2], t2), t2),
                      mix(mix(p[1], p[2], t2), mix(p[2], p[3], t2), t2), t1);
        b->p[3] = q2;
        c->p[0] = q2;
        c->p[1] = mix(mix(p[1], p[2], t2), mix(p[2], p[3], t2), t2);
        c->p[2] = v_eq(p[2], p[3]) ? p[3] : mix(p[2], p[3], t2);
        c->p[3] = p[3];
    }
}

// Lowers the order of a curve whose control points all lie on its ends: it becomes a line, or
// order 0 when the ends coincide too. Afterwards only p[0] to p[order] are meaningful.
void msdf_simplify_degenerate(MsdfVec2* p, i32* order) {
    if (*order == 3 && (v_eq(p[1], p[0]) || v_eq(p[1], p[3])) && (v_eq(p[2], p[0]) || v_eq(p[2], p[3]))) {
        p[1] = p[3];
        *order = 1;
    } else if (*order == 2 && (v_eq(p[1], p[0]) || v_eq(p[1], p[2]))) {
        p[1] = p[2];
        *order = 1;
    }
    if (*order == 1 && v_eq(p[0], p[1])) *order = 0;
}

// Tells which of two edges meeting at a corner lies on which side by comparing their expansions
// away from it, lowest order first. The sign of the first nonzero term decides; 0 means no order
// was found, the edges do not meet, or one is a mere point.
i32 msdf_convergent_ordering(const MsdfEdge* ea, const MsdfEdge* eb) {
    MsdfVec2 a[4], b[4];
    i32 oa = ea->kind, ob = eb->kind;
    // The points are copied because simplifying rewrites them, and the edges themselves must stay
    // unchanged.
    memcpy(a, ea->p, sizeof a);
    memcpy(b, eb->p, sizeof b);
    if (oa < 1 || oa > 3 || ob < 1 || ob > 3) return 0;
    if (!v_eq(a[oa], b[0])) return 0;
    msdf_simplify_degenerate(a, &oa);
    msdf_simplify_degenerate(b, &ob);
    if (oa == 0 || ob == 0) return 0;
    MsdfVec2 k = a[oa];
    MsdfVec2 a1 = {0, 0}, a2 = {0, 0}, a3 = {0, 0}, b1 = {0, 0}, b2 = {0, 0}, b3 = {0, 0};
    // A1..A3: a's points before the corner, nearest first; B1..B3 b's after it.
    a1 = v_sub(a[oa - 1], k);
    if (oa >= 2) a2 = v_sub(v_sub(a[oa - 2], a[oa - 1]), a1);
    if (oa >= 3) {
        a3 = v_sub(v_sub(v_sub(a[oa - 3], a[oa - 2]), v_sub(a[oa - 2], a[oa - 1])), a2);
        // The factor 3 is applied only after a3 has used the plain second difference; swapping the
        // two lines would change a3. Distances 0, 1, 3, 6 from the corner give differences 1, 1, 0
        // and so 3t + 3t^2, which is 6 at t = 1.
        a2 = v_mul(a2, 3);
    }
    b1 = v_sub(b[1], k);
    if (ob >= 2) b2 = v_sub(v_sub(b[2], b[1]), b1);
    if (ob >= 3) {
        b3 = v_sub(v_sub(v_sub(b[3], b[2]), v_sub(b[2], b[1])), b2);
        b2 = v_mul(b2, 3);
    }
    a1 = v_mul(a1, oa);
    b1 = v_mul(b1, ob);
    if (!v_zero(a1) && !v_zero(b1)) {
        // Both edges leave with a nonzero tangent here. The lengths as and bs weight the terms so
        // that differing speeds along the two edges do not sway the comparison.
        f64 as = v_len(a1), bs = v_len(b1);
        f64 d = as * v_cross(a1, b2) + bs * v_cross(a2, b1);
        if (d != 0) return sign_of(d);
        d = as * as * v_cross(a1, b3) + as * bs * v_cross(a2, b2) + bs * bs * v_cross(a3, b1);
        if (d != 0) return sign_of(d);
        d = as * v_cross(a2, b3) + bs * v_cross(a3, b2);
        if (d != 0) return sign_of(d);
        return sign_of(v_cross(a3, b3));
    }
    // One edge has no first-order term because its control point sits on the corner. If that is b,
    // the roles are swapped so one set of tests serves both cases, and flip restores the sign,
    // since a cross product changes sign with its order.
    i32 flip = 1;
    if (!v_zero(a1)) {
        b1 = a1;
        MsdfVec2 t = a2;
        a2 = b2, b2 = t;
        t = a3, a3 = b3, b3 = t;
        flip = -1;
    }
    if (!v_zero(b1)) {
        f64 d = v_cross(a3, b1);
        if (d == 0) d = v_cross(a2, b2);
        if (d == 0) d = v_cross(a3, b2);
        if (d == 0) d = v_cross(a2, b3);
        if (d == 0) d = v_cross(a3, b3);
        return flip * sign_of(d);
    }
    // Neither edge has a first-order term, so the comparison starts from the second-order ones,
    // again weighted by their size.
    f64 d = sqrt(v_len(a2)) * v_cross(a2, b3) + sqrt(v_len(b2)) * v_cross(a3, b2);
    if (d != 0) return sign_of(d);
    return sign_of(v_cross(a3, b3));
}
