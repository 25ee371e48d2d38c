// ui_clip.cpp: clip-path records from Weave's nodes, their geometry, and the clip-path and paint
// uploads.
#include "engine/ui/ui_clip.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/weave/weave.h"
#include "os/os_log.h"

// The last three terms are perspective and are added to 1, so all zeros give q = 1 and a plain
// linear map. With e = 0.01 and x = 100, q is 2 and the result is halved. A point with q at or
// below 1e-6 returns 0 and leaves `out` unwritten, so callers must test the result.
u32 ui_project_point(f32 a, f32 b, f32 c, f32 d, f32 e, f32 f, f32 g, f32 x, f32 y, f32 out[2]) {
    f32 q = x * e + y * f + 1 + g;
    if (q <= 1e-6f) return 0;
    out[0] = (x * a + y * c) / q;
    out[1] = (x * b + y * d) / q;
    return 1;
}

// The node transform's 3x3 matrix, rows (X, Y, W) over (x, y, 1).
static void ui_transform_matrix(const f32 m[9], f32 out[3][3]) {
    // Four zero linear terms stand for the identity, so an all-zero transform leaves points where
    // they are.
    u32 linear = m[0] != 0 || m[1] != 0 || m[2] != 0 || m[3] != 0;
    const f32 rows[3][3] = {{linear ? m[0] : 1, linear ? m[2] : 0, m[4]},
                            {linear ? m[1] : 0, linear ? m[3] : 1, m[5]},
                            {m[6], m[7], 1 + m[8]}};
    memcpy(out, rows, sizeof rows);
}

// `scale` is applied after the divide, so the translation in m[4] and m[5] is in unscaled units
// too.
void ui_transform_point(const f32 m[9], f32 x, f32 y, f32 scale, f32 out[2]) {
    f32 t[3][3];
    ui_transform_matrix(m, t);
    f32 w = t[2][0] * x + t[2][1] * y + t[2][2];
    // Written as a negated test so that a NaN w also lands on UI_CLIP_FAR instead of reaching the
    // division.
    if (!(w > 1e-6f)) {
        out[0] = out[1] = UI_CLIP_FAR;
        return;
    }
    out[0] = (t[0][0] * x + t[0][1] * y + t[0][2]) / w * scale;
    out[1] = (t[1][0] * x + t[1][1] * y + t[1][2]) / w * scale;
}

// `rect` is x, y, width, height, but `out` is min x, min y, max x, max y. Projecting the four
// corners is enough because straight edges stay straight while every q is positive.
void ui_transformed_bounds(const f32 rect[4], const f32 linear[4], const f32 perspective[3], f32 out[4]) {
    const f32 xs[2] = {rect[0], rect[0] + rect[2]}, ys[2] = {rect[1], rect[1] + rect[3]};
    f32 lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (u32 i = 0; i < 4; i++) {
        f32 p[2];
        if (!ui_project_point(linear[0], linear[1], linear[2], linear[3], perspective[0], perspective[1],
                              perspective[2], xs[i & 1], ys[i >> 1], p)) {
            // A corner that cannot be projected has no finite bound, so the result widens to cover
            // everything rather than leaving out part of the box.
            out[0] = out[1] = -1e30f;
            out[2] = out[3] = 1e30f;
            return;
        }
        for (u32 k = 0; k < 2; k++) lo[k] = fminf(lo[k], p[k]), hi[k] = fmaxf(hi[k], p[k]);
    }
    out[0] = lo[0], out[1] = lo[1], out[2] = hi[0], out[3] = hi[1];
}

// A shape clips something only with a polygon of three or more points or at least one rounded
// corner.
u32 ui_clip_shape_usable(const UIClipShape* shape) {
    return shape->point_count >= 3 || shape->radii[0] > 0 || shape->radii[1] > 0 || shape->radii[2] > 0 ||
           shape->radii[3] > 0;
}

Weave_ClipPathShape* ui_clip_shape_copy(const UIClipShape* shape) {
    Weave_ClipPathShape* out = (Weave_ClipPathShape*)ui_frame_alloc(sizeof(Weave_ClipPathShape));
    // The count is clamped to 8, but all eight slots are copied whatever it is. Each source point
    // holds four values: the first two become the point, the last two its offset.
    out->pointCount = shape->point_count < 8 ? shape->point_count : 8;
    for (u32 i = 0; i < 8; i++) {
        out->points[i] = {shape->points[i][0], shape->points[i][1]};
        out->offsets[i] = {shape->points[i][2], shape->points[i][3]};
    }
    memcpy(out->radii, shape->radii, sizeof(out->radii));
    return out;
}

// Inverts by cofactors over the determinant. For scale 2 and x translation 10 the determinant is
// 4, giving 0.5 and -5 in the first row, so x = 20 maps back to 5. On failure `rows` is left
// unwritten.
u32 ui_transform_invert(const f32 m[9], f32 rows[3][3]) {
    f32 t[3][3];
    ui_transform_matrix(m, t);
    // Cofactors in double: a perspective row makes the terms differ by orders of magnitude.
    double c00 = (double)t[1][1] * t[2][2] - (double)t[1][2] * t[2][1];
    double c01 = (double)t[1][2] * t[2][0] - (double)t[1][0] * t[2][2];
    double c02 = (double)t[1][0] * t[2][1] - (double)t[1][1] * t[2][0];
    double det = t[0][0] * c00 + t[0][1] * c01 + t[0][2] * c02;
    // A uniform scale s without perspective has determinant s squared, so scales of about 1e-6 and
    // below count as singular.
    if (fabs(det) <= 1e-12) return 0;
    double k = 1.0 / det;
    rows[0][0] = (f32)(c00 * k);
    rows[0][1] = (f32)(((double)t[0][2] * t[2][1] - (double)t[0][1] * t[2][2]) * k);
    rows[0][2] = (f32)(((double)t[0][1] * t[1][2] - (double)t[0][2] * t[1][1]) * k);
    rows[1][0] = (f32)(c01 * k);
    rows[1][1] = (f32)(((double)t[0][0] * t[2][2] - (double)t[0][2] * t[2][0]) * k);
    rows[1][2] = (f32)(((double)t[0][2] * t[1][0] - (double)t[0][0] * t[1][2]) * k);
    rows[2][0] = (f32)(c02 * k);
    rows[2][1] = (f32)(((double)t[0][1] * t[2][0] - (double)t[0][0] * t[2][1]) * k);
    rows[2][2] = (f32)(((double)t[0][0] * t[1][1] - (double)t[0][1] * t[1][0]) * k);
    return 1;
}

// The wanted capacity after an overflow of n records: at least max(n + capacity, 2 x capacity).
static void ui_want_capacity(u32* pending, u32 capacity, u32 n) {
    // For capacity 100, 30 records ask for 200 and 150 records ask for 250. `pending` only rises
    // here, so a smaller later request cannot shrink an earlier one.
    u32 want = n + capacity > 2 * capacity ? n + capacity : 2 * capacity;
    if (want > *pending) *pending = want;
}

// ---- Geometry of a record ----

static f32 ui_rounded_box(f32 cx, f32 cy, f32 hw, f32 hh, const f32 radii[4]) {
    // Picks the radius of the quadrant holding the point, in the order top left, top right, bottom
    // left, bottom right, with y growing downward.
    f32 r = radii[(cy >= 0 ? 2 : 0) + (cx >= 0 ? 1 : 0)];
    // The radius is limited to half the shorter side; a larger one would make the corner arcs
    // overlap.
    r = fminf(fmaxf(r, 0), fminf(hw, hh));
    f32 qx = fabsf(cx) - hw + r, qy = fabsf(cy) - hh + r;
    f32 ox = fmaxf(qx, 0), oy = fmaxf(qy, 0);
    // Negative inside, positive outside. For half sizes 50 and 20 with radius 10, the point (50,
    // 20) gives qx = qy = 10 and a distance of 14.14 - 10 = 4.14, outside the arc.
    return fminf(fmaxf(qx, qy), 0) + sqrtf(ox * ox + oy * oy) - r;
}

f32 ui_rounded_rect_distance(f32 x, f32 y, f32 w, f32 h, const f32 radii[4], f32 px, f32 py) {
    return ui_rounded_box(px - (x + w / 2), py - (y + h / 2), w / 2, h / 2, radii);
}

// Distance in local pixels of a projective rounded record at pixel (x, y).
static f32 ui_clip_local_distance(const UIClipPathRecord* r, f32 x, f32 y) {
    // In a projective record, plane words 0-2, 8-10 and 4-6 are the rows for x, y and w, and 12-15
    // the rectangle in local pixels. The lower limit on w keeps the division finite.
    const f32* p = r->plane;
    f32 w = fmaxf(p[4] * x + p[5] * y + p[6], 1e-6f);
    f32 lx = (p[0] * x + p[1] * y + p[2]) / w, ly = (p[8] * x + p[9] * y + p[10]) / w;
    return ui_rounded_rect_distance(p[12], p[13], p[14], p[15], &r->points[8], lx, ly);
}

f32 ui_clip_rounded_distance(const UIClipPathRecord* r, f32 x, f32 y) {
    if (r->projective > 0.5f) {
        // Local pixels to screen pixels through the distance's change over one screen pixel.
        f32 d = ui_clip_local_distance(r, x, y);
        f32 gx = ui_clip_local_distance(r, x + 1, y) - d, gy = ui_clip_local_distance(r, x, y + 1) - d;
        // If the local distance is 6 and changes by 2 per screen pixel, the edge is about 3 screen
        // pixels away. The floor avoids dividing by zero where the distance is flat.
        return d / fmaxf(sqrtf(gx * gx + gy * gy), 1e-6f);
    }
    // Points 0, 1 and 3 must be the top left, top right and bottom left corners. The pixel is
    // projected on the two edges leaving point 0 and measured from the centre, which handles
    // rotation. Words 8-11 hold the radii, not vertices.
    const f32* p = r->points;
    f32 ex = p[2] - p[0], ey = p[3] - p[1], fx = p[6] - p[0], fy = p[7] - p[1];
    f32 l1 = fmaxf(sqrtf(ex * ex + ey * ey), 1e-6f), l2 = fmaxf(sqrtf(fx * fx + fy * fy), 1e-6f);
    f32 u = ((x - p[0]) * ex + (y - p[1]) * ey) / l1 - l1 / 2;
    f32 v = ((x - p[0]) * fx + (y - p[1]) * fy) / l2 - l2 / 2;
    return ui_rounded_box(u, v, l1 / 2, l2 / 2, &p[8]);
}

u32 ui_clip_point_inside(const UIClipPathRecord* r, f32 x, f32 y) {
    // Kinds are floats, hence the half-way thresholds. A mask goes on to the polygon test, so its
    // opacity plays no part in this answer.
    if (r->kind > 0.5f && r->kind < 1.5f) return ui_clip_rounded_distance(r, x, y) < 0;
    u32 n = r->point_count > 8 ? 8 : (u32)r->point_count;
    i32 winding = 0;
    for (u32 i = 0; i < n; i++) {
        u32 j = (i + 1) % n;
        f32 xi = r->points[2 * i], yi = r->points[2 * i + 1], xj = r->points[2 * j], yj = r->points[2 * j + 1];
        f32 side = (y - yi) * (xj - xi) - (yj - yi) * (x - xi);
        // The half-open test yi <= y < yj counts a vertex shared by two edges once. For the square
        // (0,0), (10,0), (10,10), (0,10) and the point (5,5), only the right edge counts, giving
        // winding 1.
        if (yi <= y) {
            if (y < yj && side > 0) winding++;
        } else if (yj <= y && side < 0) {
            winding--;
        }
    }
    // Any non-zero winding is inside, so both vertex directions work.
    return winding != 0;
}

// Needs non-decreasing positions, which ui_clip_setup_mask produces. Before the first and after
// the last stop the end opacities hold; between stops at 0 and 0.5 with opacities 0 and 1, u =
// 0.25 gives 0.5.
f32 ui_clip_ramp(const UIClipPathRecord* r, f32 u) {
    const f32* pos = &r->plane[8];
    const f32* opacity = &r->plane[12];
    if (u <= pos[0]) return opacity[0];
    for (u32 i = 1; i < 4; i++) {
        if (u < pos[i]) {
            f32 span = pos[i] - pos[i - 1];
            f32 t = span > 0 ? (u - pos[i - 1]) / span : 1;
            return opacity[i - 1] + (opacity[i] - opacity[i - 1]) * t;
        }
    }
    return opacity[3];
}

// True when the segment (x0, y0)-(x1, y1) touches the box [bx0, bx1] x [by0, by1].
static u32 ui_segment_touches_box(f32 x0, f32 y0, f32 x1, f32 y1, f32 bx0, f32 by0, f32 bx1, f32 by1) {
    // Narrows the part of the segment, as fractions t0 to t1, that lies within the box on both
    // axes. From (-10, 5) to (30, 5) against x 0 to 20 and y 0 to 10, it keeps 0.25 to 0.75, so
    // they touch.
    f32 t0 = 0, t1 = 1;
    const f32 from[2] = {x0, y0}, delta[2] = {x1 - x0, y1 - y0}, lo[2] = {bx0, by0}, hi[2] = {bx1, by1};
    for (u32 axis = 0; axis < 2; axis++) {
        // A segment parallel to an axis would divide by zero, so its fixed coordinate is compared
        // directly; lying on the border counts as touching.
        if (delta[axis] == 0) {
            if (from[axis] < lo[axis] || from[axis] > hi[axis]) return 0;
            continue;
        }
        f32 a = (lo[axis] - from[axis]) / delta[axis], b = (hi[axis] - from[axis]) / delta[axis];
        t0 = fmaxf(t0, fminf(a, b));
        t1 = fminf(t1, fmaxf(a, b));
        if (t0 > t1) return 0;
    }
    return 1;
}

// Answers 1 only when the box grown by one pixel on each side is fully kept by this record;
// doubtful cases answer 0, which merely keeps the clip.
u32 ui_clip_contains_box(const UIClipPathRecord* r, f32 x0, f32 y0, f32 x1, f32 y1) {
    const f32 gx0 = x0 - 1, gy0 = y0 - 1, gx1 = x1 + 1, gy1 = y1 + 1;
    const f32 corners[4][2] = {{gx0, gy0}, {gx1, gy0}, {gx0, gy1}, {gx1, gy1}};
    if (r->kind > 1.5f) {
        const f32* p = r->plane;
        f32 umin = 1e30f, umax = -1e30f;
        for (const auto& c : corners) {
            f32 w = p[4] * c[0] + p[5] * c[1] + p[6];
            // The mask coordinate needs a positive w at all four corners; only then do its
            // extremes over the box fall on corners.
            if (!(w > 1e-12f)) return 0;
            f32 u = (p[0] * c[0] + p[1] * c[1] + p[2]) / w;
            umin = fminf(umin, u), umax = fmaxf(umax, u);
        }
        // The ramp is linear between stops, so its lowest value lies at umin, umax or a stop
        // between them. With opacities 1, 0, 1 at 0, 0.5, 1, both ends pass and the middle stop
        // rejects. A mask that passes must still pass the polygon test below.
        if (ui_clip_ramp(r, umin) < 1 || ui_clip_ramp(r, umax) < 1) return 0;
        for (u32 i = 0; i < 4; i++) {
            if (umin < p[8 + i] && p[8 + i] < umax && p[12 + i] < 1) return 0;
        }
    } else if (r->kind > 0.5f) {
        // A rounded rectangle is convex, so four corners inside put the whole box inside.
        for (const auto& c : corners) {
            if (ui_clip_rounded_distance(r, c[0], c[1]) > 0) return 0;
        }
        return 1;
    }
    u32 n = r->point_count > 8 ? 8 : (u32)r->point_count;
    if (n < 3) return 0;
    // Both tests are needed: with no edge touching the box it is wholly inside or wholly outside,
    // and the centre point decides which.
    for (u32 i = 0; i < n; i++) {
        u32 j = (i + 1) % n;
        if (ui_segment_touches_box(r->points[2 * i], r->points[2 * i + 1], r->points[2 * j], r->points[2 * j + 1], gx0,
                                   gy0, gx1, gy1))
            return 0;
    }
    return ui_clip_point_inside(r, (x0 + x1) / 2, (y0 + y1) / 2);
}

// Finds a box, as min and max corners, that the record keeps entirely. It stays at min 1, max 0,
// an empty box, when there are too few points or nothing fits.
void ui_clip_inner_band(const UIClipPathRecord* r, u32 horizontal, f32 out[4]) {
    const f32 empty[4] = {1, 1, 0, 0};
    memcpy(out, empty, sizeof empty);
    u32 n = r->point_count > 8 ? 8 : (u32)r->point_count;
    if (n < 3) return;
    f32 lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (u32 i = 0; i < n; i++) {
        for (u32 k = 0; k < 2; k++)
            lo[k] = fminf(lo[k], r->points[2 * i + k]), hi[k] = fmaxf(hi[k], r->points[2 * i + k]);
    }
    // Axis `a` runs along the band (trimmed by 1.5 pixels), axis `o` across it.
    u32 a = horizontal ? 0 : 1, o = 1 - a;
    // ui_clip_contains_box grows the box by 1 pixel, so a trim of 1.5 leaves the tested ends half
    // a pixel within the bounds. Shapes under 3 pixels long get no band.
    f32 from = lo[a] + 1.5f, to = hi[a] - 1.5f;
    if (from > to) return;
    auto contains = [&](f32 o0, f32 o1) {
        f32 b[4];
        b[a] = from, b[2 + a] = to, b[o] = o0, b[2 + o] = o1;
        return ui_clip_contains_box(r, b[0], b[1], b[2], b[3]);
    };
    f32 mid = (lo[o] + hi[o]) / 2, top = mid, bottom = mid, top_bound = lo[o], bottom_bound = hi[o];
    // The search grows outward from the centre line, so a shape that does not hold that line has
    // no band.
    if (!contains(top, bottom)) return;
    // Each step halves the gap between an accepted edge and its limit, and tests it against the
    // other accepted edge, so the pair always fits. A 100 x 40 rectangle with radius 10 ends near
    // y 7.88 to 32.12 for the horizontal band.
    for (u32 step = 0; step < 16; step++) {
        f32 t = (top + top_bound) / 2;
        if (contains(t, bottom))
            top = t;
        else
            top_bound = t;
        f32 b = (bottom + bottom_bound) / 2;
        if (contains(top, b))
            bottom = b;
        else
            bottom_bound = b;
    }
    out[a] = from, out[2 + a] = to, out[o] = top, out[2 + o] = bottom;
}

// Returns 0 when every clip in the parent chain holds the box, so no clipping is needed; otherwise
// the original index comes back, even if some links held it.
f32 ui_clip_chain_contains(const UISystem* ui, f32 clip_index, f32 x0, f32 y0, f32 x1, f32 y1) {
    i64 index = (i64)lroundf(clip_index);
    const UIClipPathRecord* records = (const UIClipPathRecord*)ui->clip_path_records;
    // The limit of 16 links bounds the walk; a longer chain keeps its clip.
    for (u32 link = 0; link < 16; link++) {
        if (index == 0) return 0;
        // Indexes count from 1 across the whole buffer. With clip_path_first = 10, index 13 is
        // record 2, and a parent_back of 2 leads to index 11, record 0. An index outside this
        // upload keeps the clip.
        i64 at = index - (i64)ui->clip_path_first - 1;
        if (!records || at < 0 || at >= (i64)ui->clip_path_record_count) return clip_index;
        const UIClipPathRecord* r = &records[at];
        if (!ui_clip_contains_box(r, x0, y0, x1, y1)) return clip_index;
        // A record without a parent ends the chain: every link held the box.
        i64 back = (i64)lroundf(r->parent_back);
        index = back ? index - back : 0;
    }
    return index == 0 ? 0 : clip_index;
}

void ui_clip_setup_mask(UIClipPathRecord* r, const Weave__ClipPathNode* node, f32 ratio) {
    const UIMask* mask = (const UIMask*)node->mask;
    f32* p = r->plane;
    memset(p, 0, sizeof r->plane);
    f32 angle = mask->angle * 3.14159265f / 180;
    f32 s = sinf(angle), c = cosf(angle);
    f32 x0 = node->points[0].x, y0 = node->points[0].y, x1 = node->points[2].x, y1 = node->points[2].y;
    // The length of the box along the mask direction, so u runs 0 to 1 across it. At 90 degrees a
    // 200 x 100 box gives 200, with u = 0 on the left edge and 1 on the right.
    f32 length = fmaxf(fabsf((y0 - y1) * c) + fabsf(s * (x1 - x0)), 1e-6f);
    f32 inv[3][3];
    if (!ui_transform_invert(node->transform.m, inv)) {
        p[2] = -1;  // a constant mask coordinate of -1
        p[6] = 1;
    } else {
        // u = 0.5 + ((local - centre) . (s, -c)) / length, local = inverse x (pixel / ratio, 1).
        f32 k = 0.5f - (s * (x0 + x1) / 2 - c * (y0 + y1) / 2) / length;
        for (u32 i = 0; i < 3; i++) {
            f32 scale = i < 2 ? 1 / ratio : 1;
            // The constant k is multiplied by the w row because the reader divides the whole sum
            // by w. Only the x and y factors take 1 / ratio, since they multiply pixels.
            p[i] = ((s * inv[0][i] - c * inv[1][i]) / length + k * inv[2][i]) * scale;
            p[4 + i] = inv[2][i] * scale;
        }
    }
    // At least one stop is read even when the count is 0, and unused slots repeat the last stop,
    // so the ramp stays flat after it.
    u32 n = mask->stop_count < 1 ? 1 : (mask->stop_count > 4 ? 4 : mask->stop_count);
    for (u32 i = 0; i < 4; i++) {
        const UIMaskStop* stop = &mask->stops[i < n ? i : n - 1];
        // The offset is a length in layout units: fraction 1 with offset -20 over a length of 200
        // gives 0.9.
        f32 at = stop->fraction + stop->offset / length;
        // p[7 + i] is the previous position, so a stop at 0.4 after one at 0.6 moves to 0.6 and
        // the order holds.
        p[8 + i] = i ? fmaxf(at, p[7 + i]) : at;
        p[12 + i] = stop->opacity;
    }
}

void ui_clip_path_convert(UIClipPathRecord* r, const Weave__ClipPathNode* node, u32 index, f32 dpr) {
    memset(r, 0, sizeof *r);
    const f32* m = node->transform.m;
    f32 t[3][3];
    ui_transform_matrix(m, t);
    u32 count = node->pointCount < 8 ? node->pointCount : 8;
    for (u32 i = 0; i < count; i++) ui_transform_point(m, node->points[i].x, node->points[i].y, dpr, &r->points[2 * i]);
    r->point_count = (f32)count;
    // parentIndex counts from 1, with 0 for no parent. Node 5 with parentIndex 3 stores 5 - 2 = 3.
    // The step is relative, so it holds wherever the buffer places the records; a parent must come
    // earlier in the array.
    r->parent_back = node->parentIndex > 0 ? (f32)(index - (u32)(node->parentIndex - 1)) : 0;
    // A mask takes precedence over rounding when a node has both.
    r->kind = node->mask ? 2.0f : (node->rounded ? 1.0f : 0.0f);
    if (node->mask) {
        ui_clip_setup_mask(r, node, dpr);
    } else if (node->rounded) {
        f32 inv[3][3];
        // Without perspective, or when the matrix cannot be inverted, the record stays
        // non-projective and is measured from its transformed corners.
        if ((m[6] != 0 || m[7] != 0 || m[8] != 0) && ui_transform_invert(m, inv)) {
            // Screen pixels back to the rectangle's own pixels: the rows take (x, y, 1) in screen
            // pixels and give local x w, local y w and w.
            r->projective = 1;
            for (u32 i = 0; i < 3; i++) {
                // Local pixels are layout units times dpr, which cancels the 1 / dpr of the screen
                // coordinates in the x and y factors and leaves dpr on the constant. The w row is
                // not rescaled, so it keeps 1 / dpr.
                r->plane[i] = inv[0][i] * (i < 2 ? 1 : dpr);
                r->plane[8 + i] = inv[1][i] * (i < 2 ? 1 : dpr);
                r->plane[4 + i] = inv[2][i] * (i < 2 ? 1 / dpr : 1);
            }
            f32 x0 = node->points[0].x, y0 = node->points[0].y;
            const f32 rect[4] = {x0 * dpr, y0 * dpr, (node->points[2].x - x0) * dpr, (node->points[2].y - y0) * dpr};
            memcpy(&r->plane[12], rect, sizeof rect);
            for (u32 i = 0; i < 4; i++) r->points[8 + i] = node->radii[i] * dpr;
        } else {
            // The area scale of the linear part.
            f32 s = sqrtf(fabsf(t[0][0] * t[1][1] - t[1][0] * t[0][1])) * dpr;
            // Scales of 1 and 4 give an area scale of 2; with dpr 2, a radius of 10 becomes 40.
            // Written after the corners, since the radii share the point array.
            for (u32 i = 0; i < 4; i++) r->points[8 + i] = node->radii[i] * s;
        }
    }
    // The bands come last because their search reads the finished kind, points and plane.
    ui_clip_inner_band(r, 1, &r->bands[0]);
    ui_clip_inner_band(r, 0, &r->bands[4]);
}
u32 ui_upload_clip_paths(UISystem* ui) {
    i32 count = 0;
    // Without a current Weave context the node list is not read and the count stays 0, which only
    // resets the upload state.
    const Weave__ClipPathNode* nodes = Weave_GetCurrentContext() ? Weave_GetClipPathNodes(&count) : nullptr;
    if (ui->clip_path_node_count < count) count = ui->clip_path_node_count;
    return ui_upload_clip_path_nodes(ui, nodes, count > 0 ? (u32)count : 0);
}

u32 ui_upload_clip_path_nodes(UISystem* ui, const Weave__ClipPathNode* nodes, u32 n) {
    // Cleared before any early return, so a frame with no nodes or a full buffer cannot use the
    // previous frame's records.
    ui->clip_path_first = 0;
    ui->clip_path_records = nullptr;
    ui->clip_path_record_count = 0;
    ui->clip_paths_uploaded = 0;
    if (!n || !nodes) return 1;
    // The check comes before any conversion or append, so an overflow uploads none of the records
    // and only raises the wanted capacity.
    if (ui_gpu_buffer_would_overflow(ui->clip_path_buffer, n * UI_CLIP_PATH_BYTES)) {
        ui_want_capacity(&ui->clip_path_pending, ui->clip_path_capacity, n);
        if (!ui->clip_path_full_warned) {
            ui->clip_path_full_warned = 1;
            QV_LOG_WARN("ui", "ui: clip-path buffer full (capacity %), drawing this frame unclipped",
                        ui->clip_path_capacity);
        }
        return 0;
    }
    // The records stay in the frame arena after the upload because ui_clip_chain_contains reads
    // them on the CPU. UI_CLIP_PATH_BYTES must equal the record size, as the loop steps by the
    // type and the upload by the constant.
    UIClipPathRecord* records = (UIClipPathRecord*)arena_push(ui->frame_arena, (u64)n * UI_CLIP_PATH_BYTES, 16, 1);
    for (u32 i = 0; i < n; i++) ui_clip_path_convert(&records[i], &nodes[i], i, ui->pixel_ratio);
    ui->clip_path_write_frame = ui_gpu_frame_index();
    u32 offset = ui_gpu_append_buffer(ui->clip_path_buffer, records, n * UI_CLIP_PATH_BYTES);
    ui->clip_path_records = (const f32*)records;
    ui->clip_path_record_count = n;
    ui->clip_path_first = offset / UI_CLIP_PATH_BYTES;
    ui->clip_paths_uploaded = 1;
    return 1;
}

u32 ui_paints_upload(UISystem* ui) {
    // An empty paint list counts as usable; only an overflow turns this off.
    ui->paints_usable = 1;
    ui->paint_base = 0;
    u32 n = ui->paint_count;
    if (!n || !ui->paint_records) return 1;
    if (ui_gpu_buffer_would_overflow(ui->paint_buffer, n * UI_PAINT_BYTES)) {
        ui_want_capacity(&ui->paint_pending, ui->paint_capacity, n);
        if (!ui->paint_full_warned) {
            ui->paint_full_warned = 1;
            QV_LOG_WARN("ui",
                        "ui: paint buffer full (capacity %), gradients, backgrounds and backdrops draw their "
                        "colour this frame",
                        ui->paint_capacity);
        }
        ui->paints_usable = 0;
        return 0;
    }
    ui->paint_write_frame = ui_gpu_frame_index();
    u32 offset = ui_gpu_append_buffer(ui->paint_buffer, ui->paint_records, n * UI_PAINT_BYTES);
    // Turns the byte offset into a record index: 1440 bytes is paint 10.
    ui->paint_base = offset / UI_PAINT_BYTES;
    return 1;
}
