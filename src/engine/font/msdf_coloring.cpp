// msdf_coloring.cpp: edge colouring: corners found by angle, channels assigned so that the two
// edges meeting at a corner never share all their channels.
#include "engine/font/font.h"
#include "engine/font/internal/msdf_vec.h"

namespace {

// Walks the contour once, starting at the first corner's edge, and gives each edge the colour of
// the latest corner passed. Needs n >= 1 and corners in ascending edge order. With 5 edges and
// corners at edges 1 and 3, edges 1 and 2 take the first corner's colour, edges 3, 4 and 0 the
// second's.
void set_contour_colors(MsdfContour* c, const MsdfCorner* corners, u32 n) {
    u32 m = c->count, start = (u32)corners[0].edge_index, next = 1 % n;
    i32 color = corners[0].color;
    for (u32 i = 0; i < m; i++) {
        u32 k = (start + i) % m;
        // next wraps to 0 after the last corner, which ends the colour changes for the rest of the
        // walk.
        if (n > 1 && next != 0 && (u32)corners[next].edge_index == k) {
            color = corners[next].color;
            next = (next + 1) % n;
        }
        c->edges[k].color = color;
    }
}

// Colours a contour with a single corner: the two ends meeting there get different colours, with
// white between them so neither change looks like another corner.
void color_teardrop(MsdfContour* c, u32 corner, i32* color, u64* seed, Allocator* alloc) {
    i32 colors[3];
    colors[0] = msdf_color_switch(*color, seed, 0);
    colors[1] = MSDF_WHITE;
    colors[2] = msdf_color_switch(colors[0], seed, 0);
    *color = colors[2];
    u32 m = c->count;
    if (m >= 3) {
        for (u32 i = 0; i < m; i++) c->edges[(corner + i) % m].color = colors[1 + msdf_trichotomy((i32)i, (i32)m)];
        return;
    }
    // One or two edges cannot carry three colours, so each is cut into thirds. Slots run in
    // contour order from the corner: with m = 2 and corner = 1, edge 1 fills slots 0-2 and edge 0
    // slots 3-5.
    MsdfEdge slots[7] = {};
    msdf_edge_split_thirds(&c->edges[0], &slots[3 * corner], &slots[3 * corner + 1], &slots[3 * corner + 2]);
    if (m == 2) {
        msdf_edge_split_thirds(&c->edges[1], &slots[3 - 3 * corner], &slots[4 - 3 * corner], &slots[5 - 3 * corner]);
        slots[0].color = slots[1].color = colors[0];
        slots[2].color = slots[3].color = colors[1];
        slots[4].color = slots[5].color = colors[2];
    } else {
        slots[0].color = colors[0];
        slots[1].color = colors[1];
        slots[2].color = colors[2];
    }
    u32 parts = 0;
    for (u32 i = 0; i < 7; i++) parts += slots[i].kind != 0;
    // Nothing is copied from the old array, because the slots already hold every part.
    if (c->cap < parts) {
        c->edges = (MsdfEdge*)alloc->alloc(alloc->user, sizeof(MsdfEdge) * parts, 16, 1);
        c->cap = parts;
    }
    c->count = 0;
    for (u32 i = 0; i < 7; i++)
        if (slots[i].kind != 0) c->edges[c->count++] = slots[i];
}

}  // namespace

// For unit vectors the cross product is the sine of the turn, which is as small at 170 degrees as
// at 10; the dot test catches turns of 90 degrees or more. A zero direction also counts as a
// corner.
i32 msdf_is_corner(MsdfVec2 a, MsdfVec2 b, f64 cross_threshold) {
    return v_dot(a, b) <= 0 || fabs(v_cross(a, b)) > cross_threshold;
}

u32 msdf_seed_extract2(u64* seed) {
    u32 v = (u32)(*seed & 1);
    *seed >>= 1;
    return v;
}

u32 msdf_seed_extract3(u64* seed) {
    u32 v = (u32)(*seed % 3);
    *seed /= 3;
    return v;
}

i32 msdf_color_init(u64* seed) {
    static const i32 colors[3] = {MSDF_CYAN, MSDF_MAGENTA, MSDF_YELLOW};
    return colors[msdf_seed_extract3(seed)];
}

// If color and banned share exactly one channel, returns the two other channels and leaves the
// seed alone. Otherwise rotates the three channel bits by one or two places, so cyan becomes
// magenta or yellow; white and black would come back unchanged.
i32 msdf_color_switch(i32 color, u64* seed, i32 banned) {
    i32 combined = color & banned;
    if (combined == MSDF_RED || combined == MSDF_GREEN || combined == MSDF_BLUE) return combined ^ MSDF_WHITE;
    i32 s = color << (1 + msdf_seed_extract2(seed));
    return (s | s >> 3) & MSDF_WHITE;
}

f64 msdf_edge_length_estimate(const MsdfEdge* edge) {
    f64 len = 0;
    MsdfVec2 prev = msdf_edge_point(edge, 0);
    for (u32 i = 1; i <= 4; i++) {
        MsdfVec2 p = msdf_edge_point(edge, 0.25 * i);
        len += v_len(v_sub(p, prev));
        prev = p;
    }
    return len;
}

// Maps i in 0..n-1 to -1, 0 or 1, with both ends symmetric: n = 4 gives -1, 0, 0, 1. Needs n >= 2,
// as it divides by n - 1.
i32 msdf_trichotomy(i32 i, i32 n) {
    return (i32)(i * (2.875 / (n - 1)) + 2.0625) - 3;
}

void msdf_edge_coloring(MsdfShape* shape, f64 angle_threshold, u64 seed, Allocator* alloc) {
    f64 cross_threshold = sin(angle_threshold);
    i32 color = msdf_color_init(&seed);
    u32 most = 0;
    for (u32 i = 0; i < shape->contour_count; i++)
        if (shape->contours[i].count > most) most = shape->contours[i].count;
    MsdfCorner* corners = (MsdfCorner*)alloc->alloc(alloc->user, sizeof(MsdfCorner) * ((u64)most + 1), 16, 1);
    for (u32 ci = 0; ci < shape->contour_count; ci++) {
        MsdfContour* c = &shape->contours[ci];
        if (c->count == 0) continue;
        u32 n = 0;
        f64 acc = 0;
        // Starting from the end of the last edge lets edge 0 be tested as a corner across the
        // contour's closing point.
        MsdfVec2 prev_dir = v_norm(msdf_edge_direction(&c->edges[c->count - 1], 1));
        for (u32 k = 0; k < c->count; k++) {
            MsdfVec2 cur_dir = v_norm(msdf_edge_direction(&c->edges[k], 0));
            if (msdf_is_corner(prev_dir, cur_dir, cross_threshold)) {
                corners[n++] = {(i32)k, acc, 0, 0};
                acc = 0;
            }
            acc += msdf_edge_length_estimate(&c->edges[k]);
            prev_dir = v_norm(msdf_edge_direction(&c->edges[k], 1));
        }
        if (n == 0) {
            color = msdf_color_switch(color, &seed, 0);
            for (u32 k = 0; k < c->count; k++) c->edges[k].color = color;
            continue;
        }
        if (n == 1) {
            color_teardrop(c, (u32)corners[0].edge_index, &color, &seed, alloc);
            continue;
        }
        u32 majors = n;
        if (n > 3) {
            // acc still holds the length after the last corner, which belongs to the run that
            // wraps round to corner 0.
            corners[0].spline_length += acc;
            for (u32 i = 0; i < n; i++) {
                f64 l0 = corners[i].spline_length, l1 = corners[(i + 1) % n].spline_length,
                    l2 = corners[(i + 2) % n].spline_length;
                // l1 is the run from corner i to the next one. A run shorter than both neighbours
                // makes its corner minor; two adjacent corners can never both be, since that needs
                // l1 < l2 and l1 > l2.
                if (l0 > l1 && l1 < l2) {
                    corners[i].minor = 1;
                    majors--;
                }
            }
        }
        i32 initial = MSDF_BLACK;
        for (u32 i = 0; i < n; i++) {
            if (corners[i].minor) continue;
            // The last major corner also borders the first one round the loop, so it must avoid
            // that colour as well as the previous one.
            color = msdf_color_switch(color, &seed, majors == 1 ? initial : 0);
            corners[i].color = color;
            if (initial == MSDF_BLACK) initial = color;
            majors--;
        }
        // Corner 0 may be minor, and the major corner before it is then the last one coloured. A
        // minor corner takes the channels its two major neighbours do not share: cyan and yellow
        // share green, giving magenta.
        i32 running = color;
        for (u32 i = 0; i < n; i++) {
            if (corners[i].minor)
                corners[i].color = (running & corners[(i + 1) % n].color) ^ MSDF_WHITE;
            else
                running = corners[i].color;
        }
        set_contour_colors(c, corners, n);
    }
}
