// mesh_simplify_quadric.cpp: the simplifier's error metric: position normalisation, plane, point,
// edge and attribute quadrics, their evaluation, and their accumulation over a mesh.
#include <float.h>
#include <math.h>

#include "engine/rendering/internal/mesh_simplify_internal.h"
#include "engine/rendering/mesh_simplify.h"

// Returns the largest side of the bounding box and, when out is given, writes the positions moved
// to the origin and divided by that side. One divisor serves all three axes, so proportions
// survive: a box of 4 × 1 × 0 becomes 1 × 0.25 × 0. A distance measured on the rescaled positions
// times the returned extent is a distance in input units. Both out and out_min may be null.
f32 ms_rescale_positions(f32* out, const f32* positions, u32 vertex_count, u32 position_stride, f32* out_min) {
    // The stride comes in bytes and is walked in floats, so it has to be a multiple of 4.
    u32 stride = position_stride / 4;
    f32 lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    f32 hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (u32 i = 0; i < vertex_count; ++i) {
        const f32* p = positions + (u64)i * stride;
        for (u32 k = 0; k < 3; ++k) {
            lo[k] = p[k] < lo[k] ? p[k] : lo[k];
            hi[k] = p[k] > hi[k] ? p[k] : hi[k];
            if (out) out[(u64)i * 3 + k] = p[k];
        }
    }
    // With no vertices hi − lo is minus infinity, and the floor of 0 turns that into an extent of
    // 0; out_min then receives FLT_MAX.
    f32 extent = fmaxf(0.0f, hi[0] - lo[0]);
    extent = fmaxf(extent, hi[1] - lo[1]);
    extent = fmaxf(extent, hi[2] - lo[2]);
    if (out) {
        // A mesh whose points all coincide has extent 0; scale 0 then puts each point at the
        // origin instead of dividing by zero.
        f32 scale = extent != 0.0f ? 1.0f / extent : 0.0f;
        // A second pass is needed because lo is final only once all vertices have been seen; i % 3
        // picks the axis.
        for (u64 i = 0; i < (u64)vertex_count * 3; ++i) out[i] = (out[i] - lo[i % 3]) * scale;
    }
    if (out_min) {
        for (u32 k = 0; k < 3; ++k) out_min[k] = lo[k];
    }
    return extent;
}

// Encodes w · (n·p + d)² as the coefficients of a polynomial in p. Mixed and linear terms are
// stored once, without their factor 2, which ms_quadric_eval puts back. The plane z = 2 with w = 1
// is n = (0, 0, 1), d = −2, giving zz = 1, lz = −2, c = 4; at z = 5 that evaluates to 25 − 20 + 4
// = 9, the squared distance. The result is a squared distance only for a unit normal.
SimplifyQuadric ms_quadric_from_plane(f32 nx, f32 ny, f32 nz, f32 d, f32 w) {
    SimplifyQuadric q;
    q.xx = nx * nx * w;
    q.yy = ny * ny * w;
    q.zz = nz * nz * w;
    q.xy = nx * ny * w;
    q.xz = nx * nz * w;
    q.yz = ny * nz * w;
    q.lx = nx * d * w;
    q.ly = ny * d * w;
    q.lz = nz * d * w;
    q.c = d * d * w;
    q.weight = w;
    return q;
}

// Encodes w times the squared distance to the point, in the same layout as the plane form, so the
// two can be summed. It is the sum of three axis-aligned planes through the point, which is why
// the mixed terms are zero.
SimplifyQuadric ms_quadric_from_point(f32 x, f32 y, f32 z, f32 w) {
    SimplifyQuadric q;
    q.xx = w;
    q.yy = w;
    q.zz = w;
    q.xy = 0.0f;
    q.xz = 0.0f;
    q.yz = 0.0f;
    q.lx = -x * w;
    q.ly = -y * w;
    q.lz = -z * w;
    q.c = (x * x + y * y + z * z) * w;
    q.weight = w;
    return q;
}

static void ms_sub(f32* out, const f32* a, const f32* b) {
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

static f32 ms_dot(const f32* a, const f32* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

static void ms_cross(f32* out, const f32* a, const f32* b) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Builds the quadric of the triangle's plane. Winding does not matter: flipping the normal flips d
// too, and each coefficient is a product of two of them.
SimplifyQuadric ms_quadric_from_triangle(const f32* p0, const f32* p1, const f32* p2, f32 w) {
    f32 e1[3], e2[3], n[3];
    ms_sub(e1, p1, p0);
    ms_sub(e2, p2, p0);
    ms_cross(n, e1, e2);
    f32 length = sqrtf(ms_dot(n, n));  // twice the area
    // A triangle without area keeps a zero normal, and since its length is 0 the weight is 0 as
    // well, so it adds nothing to a sum.
    if (length > 0.0f) {
        for (u32 k = 0; k < 3; ++k) n[k] /= length;
    }
    // Weighting by the square root of the area keeps large faces from drowning small detail.
    return ms_quadric_from_plane(n[0], n[1], n[2], -ms_dot(n, p0), sqrtf(length) * w);
}

// Builds the quadric of a plane through the edge p0–p1, perpendicular to the triangle; p2 only
// tells which way the triangle lies. For p0 = (0, 0, 0), p1 = (2, 0, 0), p2 = (1, 3, 0): s = 4, t
// = 2, u = (4, 12, 0) − (4, 0, 0) = (0, 12, 0), which normalises to the y axis. If p2 lies on the
// edge's line, u stays zero and so do the coefficients.
SimplifyQuadric ms_quadric_from_triangle_edge(const f32* p0, const f32* p1, const f32* p2, f32 w) {
    f32 e[3], d2[3], u[3];
    ms_sub(e, p1, p0);
    ms_sub(d2, p2, p0);
    f32 s = ms_dot(e, e);
    f32 t = ms_dot(d2, e);
    // The component of p2 − p0 across the edge, scaled by s: the plane holds the edge and stands
    // upright on the triangle.
    for (u32 k = 0; k < 3; ++k) u[k] = d2[k] * s - e[k] * t;
    f32 length = sqrtf(ms_dot(u, u));
    if (length > 0.0f) {
        for (u32 k = 0; k < 3; ++k) u[k] /= length;
    }
    // The square root of s is the edge length, so the weight grows linearly with the edge.
    return ms_quadric_from_plane(u[0], u[1], u[2], -ms_dot(u, p0), sqrtf(s) * w);
}

// Fits each attribute as a linear function g·p + gw over the triangle and sums area · (g·p + gw)²
// into q. The parts that depend on the attribute value at the evaluated vertex cannot be folded in
// yet, so their factors go to gradients, and ms_quadric_error_attributes combines the two. Both
// outputs are overwritten, and gradients needs attribute_count entries.
void ms_quadric_from_attributes(SimplifyQuadric* q, SimplifyGradient* gradients, const f32* p0, const f32* p1,
                                const f32* p2, const f32* a0, const f32* a1, const f32* a2, u32 attribute_count) {
    f32 e1[3], e2[3], n[3];
    ms_sub(e1, p1, p0);
    ms_sub(e2, p2, p0);
    ms_cross(n, e1, e2);
    f32 area = sqrtf(ms_dot(n, n)) * 0.5f;
    f32 d00 = ms_dot(e1, e1), d01 = ms_dot(e1, e2), d11 = ms_dot(e2, e2);
    f32 den = d00 * d11 - d01 * d01;
    // For a degenerate triangle the gradients become zero and the attribute is taken as the
    // constant a0.
    f32 inv = den != 0.0f ? 1.0f / den : 0.0f;
    // g1 and g2: the gradients of the barycentric weights of p1 and p2 within the triangle's plane.
    f32 g1[3], g2[3];
    // With e1 = (2, 0, 0) and e2 = (0, 4, 0), den is 64, g1 is 16 · 2 / 64 = 0.5 along x and g2 is
    // 0.25 along y: two units along e1 take the weight of p1 from 0 to 1.
    for (u32 j = 0; j < 3; ++j) {
        g1[j] = (d11 * e1[j] - d01 * e2[j]) * inv;
        g2[j] = (d00 * e2[j] - d01 * e1[j]) * inv;
    }
    *q = {};
    // Set once, outside the loop: the weight is the factor of a² for each attribute separately,
    // not a total over them.
    q->weight = area;
    for (u32 k = 0; k < attribute_count; ++k) {
        f32 d1 = a1[k] - a0[k], d2 = a2[k] - a0[k];
        f32 gx = g1[0] * d1 + g2[0] * d2;
        f32 gy = g1[1] * d1 + g2[1] * d2;
        f32 gz = g1[2] * d1 + g2[2] * d2;
        // The offset is chosen so that the fitted function returns exactly a0 at p0, up to
        // rounding.
        f32 gw = a0[k] - (p0[0] * gx + p0[1] * gy + p0[2] * gz);
        q->xx += area * gx * gx;
        q->yy += area * gy * gy;
        q->zz += area * gz * gz;
        q->xy += area * gx * gy;
        q->xz += area * gx * gz;
        q->yz += area * gy * gz;
        q->lx += area * gx * gw;
        q->ly += area * gy * gw;
        q->lz += area * gz * gw;
        q->c += area * gw * gw;
        gradients[k] = {area * gx, area * gy, area * gz, area * gw};
    }
}

// Adding coefficients adds the errors they describe, so one quadric can stand for any number of
// planes and points. The weights add too, which keeps the division in ms_quadric_error an average.
void ms_quadric_add(SimplifyQuadric* q, const SimplifyQuadric* r) {
    q->xx += r->xx;
    q->yy += r->yy;
    q->zz += r->zz;
    q->xy += r->xy;
    q->xz += r->xz;
    q->yz += r->yz;
    q->lx += r->lx;
    q->ly += r->ly;
    q->lz += r->lz;
    q->c += r->c;
    q->weight += r->weight;
}

static void ms_gradient_add(SimplifyGradient* g, const SimplifyGradient* r) {
    g->gx += r->gx;
    g->gy += r->gy;
    g->gz += r->gz;
    g->gw += r->gw;
}

// Each mixed term appears in just one of rx, ry and rz, with its factor 2. Rounding can push a
// result near zero slightly negative, hence the fabsf in both callers.
f32 ms_quadric_eval(const SimplifyQuadric* q, const f32* p) {
    f32 x = p[0], y = p[1], z = p[2];
    f32 rx = q->xx * x + 2.0f * q->xy * y + 2.0f * q->lx;
    f32 ry = q->yy * y + 2.0f * q->yz * z + 2.0f * q->ly;
    f32 rz = q->zz * z + 2.0f * q->xz * x + 2.0f * q->lz;
    return q->c + rx * x + ry * y + rz * z;
}

// Divides by the weight, so the result is a weighted mean of squared distances: a raw sum of 8 at
// weight 4 reports 2.
f32 ms_quadric_error(const SimplifyQuadric* q, const f32* p) {
    f32 r = ms_quadric_eval(q, p);
    // weight != weight: a NaN weight reports no error rather than poisoning the ranking.
    if (q->weight == 0.0f || q->weight != q->weight) return 0.0f;
    return fabsf(r) / q->weight;
}

// Completes the square for each attribute: q holds area · (g·p + gw)², and the loop adds a² ·
// weight − 2a · linear. For area 0.5 and a constant attribute 3, q.c is 4.5 and gw is 1.5; at a =
// 5 the sum is 4.5 + 5 · (2.5 − 3) = 2, which is 0.5 · (5 − 3)². Unlike ms_quadric_error, the
// result is not divided by the weight.
f32 ms_quadric_error_attributes(const SimplifyQuadric* q, const SimplifyGradient* gradients, const f32* p,
                                const f32* attributes, u32 attribute_count) {
    f32 r = ms_quadric_eval(q, p);
    for (u32 k = 0; k < attribute_count; ++k) {
        const SimplifyGradient* g = &gradients[k];
        f32 a = attributes[k];
        f32 linear = g->gx * p[0] + g->gy * p[1] + g->gz * p[2] + g->gw;
        r += a * (a * q->weight - 2.0f * linear);
    }
    return fabsf(r);
}

// Adds onto what quadrics already holds, so the array must be initialised beforehand. Sums gather
// at the primary vertex of each position, remap[i], so the wedges of a seam share one geometric
// error. Positions are read as three packed floats per vertex.
void ms_fill_face_quadrics(SimplifyQuadric* quadrics, const u32* indices, u32 index_count, const f32* positions,
                           const u32* remap, const u8* vertex_flags, f32 anchor_factor, u32 vertex_count) {
    for (u32 i = 0; i < index_count; i += 3) {
        u32 i0 = indices[i], i1 = indices[i + 1], i2 = indices[i + 2];
        SimplifyQuadric q =
            ms_quadric_from_triangle(&positions[(u64)i0 * 3], &positions[(u64)i1 * 3], &positions[(u64)i2 * 3], 1.0f);
        ms_quadric_add(&quadrics[remap[i0]], &q);
        ms_quadric_add(&quadrics[remap[i1]], &q);
        ms_quadric_add(&quadrics[remap[i2]], &q);
    }
    // A faint pull toward the input position: on a flat region every move is free otherwise, and
    // the pull breaks the ties toward moves that change the least.
    for (u32 i = 0; i < vertex_count; ++i) {
        // Welded duplicates hold no sum of their own; it lives at their primary.
        if (remap[i] != i) continue;
        f32 f = vertex_flags && (vertex_flags[i] & MESH_SIMPLIFY_VERTEX_ANCHOR) ? 1.0f : anchor_factor;
        const f32* p = &positions[(u64)i * 3];
        // The pull scales with the weight gathered so far, so the triangle loop must have
        // finished. Edge quadrics added beforehand would also strengthen it.
        SimplifyQuadric q = ms_quadric_from_point(p[0], p[1], p[2], quadrics[i].weight * f);
        ms_quadric_add(&quadrics[i], &q);
    }
}

// Adds a restraint for edges on open boundaries and seams, found by following loop and loopback as
// set by ms_classify_vertices. Those hold unwelded indices, so each side of a seam is matched by
// its own wedges, while the sums go to the primaries.
void ms_fill_edge_quadrics(SimplifyQuadric* quadrics, const u32* indices, u32 index_count, const f32* positions,
                           const u32* remap, const u8* kinds, const u32* loop, const u32* loopback) {
    static const u32 next[3] = {1, 2, 0};
    for (u32 i = 0; i < index_count; i += 3) {
        for (u32 e = 0; e < 3; ++e) {
            // Applying next twice gives the corner opposite the edge: for e = 2 the edge runs from
            // corner 2 to corner 0 and the opposite one is 1.
            u32 i0 = indices[i + e], i1 = indices[i + next[e]], i2 = indices[i + next[next[e]]];
            u8 k0 = kinds[i0], k1 = kinds[i1];
            if (!ms_on_loop(k0) && !ms_on_loop(k1)) continue;
            // Both ends on the same boundary or seam loop, or one end off every loop.
            if (ms_on_loop(k0) && loop[i0] != i1) continue;
            if (ms_on_loop(k1) && loopback[i1] != i0) continue;
            // Seam edges are met from both sides, border edges once: the border holds harder.
            f32 w = (k0 == SIMPLIFY_KIND_BORDER || k1 == SIMPLIFY_KIND_BORDER) ? 10.0f : 0.5f;
            const f32* p0 = &positions[(u64)i0 * 3];
            const f32* p1 = &positions[(u64)i1 * 3];
            const f32* p2 = &positions[(u64)i2 * 3];
            SimplifyQuadric q = ms_quadric_from_triangle_edge(p0, p1, p2, w);
            // The triangle's own plane joins the upright one. The two meet in the edge's line, so
            // sliding along that line stays free while leaving it in either direction costs.
            SimplifyQuadric t = ms_quadric_from_triangle(p0, p1, p2, w);
            // The weight is cleared so that the divisor in ms_quadric_error counts the edge once,
            // although two planes add to the sum.
            t.weight = 0.0f;
            ms_quadric_add(&q, &t);
            ms_quadric_add(&quadrics[remap[i0]], &q);
            ms_quadric_add(&quadrics[remap[i1]], &q);
        }
    }
}

// Sums the attribute quadric and gradients of each triangle into its three corners. Gradients are
// laid out as attribute_count entries per vertex; scratch holds one such run and is overwritten
// for each triangle. The destination arrays are added to, so they must start out initialised.
void ms_fill_attribute_quadrics(SimplifyQuadric* attribute_quadrics, SimplifyGradient* attribute_gradients,
                                SimplifyGradient* scratch, const u32* indices, u32 index_count, const f32* positions,
                                const f32* attributes, u32 attribute_count) {
    for (u32 i = 0; i < index_count; i += 3) {
        u32 v[3] = {indices[i], indices[i + 1], indices[i + 2]};
        SimplifyQuadric q;
        ms_quadric_from_attributes(&q, scratch, &positions[(u64)v[0] * 3], &positions[(u64)v[1] * 3],
                                   &positions[(u64)v[2] * 3], &attributes[(u64)v[0] * attribute_count],
                                   &attributes[(u64)v[1] * attribute_count], &attributes[(u64)v[2] * attribute_count],
                                   attribute_count);
        // Not welded: every wedge keeps its own attribute quadric.
        for (u32 c = 0; c < 3; ++c) {
            ms_quadric_add(&attribute_quadrics[v[c]], &q);
            SimplifyGradient* g = &attribute_gradients[(u64)v[c] * attribute_count];
            for (u32 k = 0; k < attribute_count; ++k) ms_gradient_add(&g[k], &scratch[k]);
        }
    }
}

// After a round of collapses, hands the quadrics of each vertex that moved to the vertex it moved
// to, so the target keeps answering for the surfaces merged into it. A target that itself moves in
// the same round would hand on just what had reached it by its turn in index order.
void ms_update_quadrics(SimplifyQuadric* quadrics, SimplifyQuadric* attribute_quadrics,
                        SimplifyGradient* attribute_gradients, u32 attribute_count, const u32* collapse_remap,
                        u32 vertex_count, const u32* remap, const f32* positions, f32* vertex_error) {
    for (u32 i = 0; i < vertex_count; ++i) {
        u32 t = collapse_remap[i];
        if (t == i) continue;
        bool primary = remap[i] == i;
        // The position sum exists once per position, so it moves with the primary; moving it for
        // each wedge would count it repeatedly.
        if (primary) ms_quadric_add(&quadrics[remap[t]], &quadrics[i]);
        if (attribute_count == 0) continue;
        ms_quadric_add(&attribute_quadrics[t], &attribute_quadrics[i]);
        SimplifyGradient* gt = &attribute_gradients[(u64)t * attribute_count];
        const SimplifyGradient* gi = &attribute_gradients[(u64)i * attribute_count];
        for (u32 k = 0; k < attribute_count; ++k) ms_gradient_add(&gt[k], &gi[k]);
        if (primary) {
            // Measures the moved vertex's own quadric at its new position, and the maximum
            // accumulates across calls. With no attributes the loop has already continued, and
            // vertex_error is left as it was.
            f32 e = ms_quadric_error(&quadrics[i], &positions[(u64)remap[t] * 3]);
            *vertex_error = e > *vertex_error ? e : *vertex_error;
        }
    }
}
