// physics_gjk.cpp: the GJK simplex: vertices, Voronoi-region solvers, cache metric, witnesses and
// point support.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The solvers work on w alone; wa and wb ride along so that physics_gjk_witness can weight them
// later. The indices are not checked against the sizes of the point sets. The weight stays 0 until
// a solver sets it.
GjkVertex physics_gjk_vertex_make(const v3* points_a, u32 i, const v3* points_b, u32 j) {
    GjkVertex v;
    v.wa = points_a[i];
    v.wb = points_b[j];
    v.w = physics_vec3_sub(v.wb, v.wa);
    v.a = 0.0f;
    v.index_a = i;
    v.index_b = j;
    return v;
}

// v1 may point into s itself. One vertex is copied straight to slot 0, so no temporary is needed
// here.
u32 physics_gjk_simplex_set1(GjkSimplex* s, const GjkVertex* v1) {
    s->v[0] = *v1;
    s->v[0].a = 1.0f;
    s->count = 1;
    return 1;
}

u32 physics_gjk_simplex_set2(GjkSimplex* s, const GjkVertex* v1, const GjkVertex* v2, f32 u1, f32 u2, f32 den) {
    // The vertices may be the simplex's own: copy both before writing either.
    GjkVertex a = *v1, b = *v2;
    s->v[0] = a;
    s->v[1] = b;
    s->count = 2;
    // Written as a negated test so that a NaN denominator is refused along with zero. By now the
    // count and vertices have changed, so after a 0 the weights are the ones the vertices brought
    // with them.
    if (!(den > 0.0f)) return 0;
    s->v[0].a = u1 / den;
    s->v[1].a = u2 / den;
    return 1;
}

u32 physics_gjk_simplex_set3(GjkSimplex* s, const GjkVertex* v1, const GjkVertex* v2, const GjkVertex* v3,
                             const GjkTriangleParams* params) {
    // The solvers pass the simplex's own vertices in another order, such as 0, 2, 1. Writing slot
    // 1 before reading the old slot 1 would lose a vertex.
    GjkVertex a = *v1, b = *v2, c = *v3;
    s->v[0] = a;
    s->v[1] = b;
    s->v[2] = c;
    s->count = 3;
    if (!(params->den > 0.0f)) return 0;
    s->v[0].a = params->u_p / params->den;
    s->v[1].a = params->u_q / params->den;
    s->v[2].a = params->u_r / params->den;
    return 1;
}

// Nothing is normalized here: the result lies on line PQ only when s + t is 1, as it is, up to
// rounding, for weights from the solvers.
v3 physics_gjk_combine2(f32 s, v3 p, f32 t, v3 q) {
    return physics_vec3_add(physics_vec3_scale(p, s), physics_vec3_scale(q, t));
}

v3 physics_gjk_combine3(f32 s, v3 p, f32 t, v3 q, f32 r, v3 rr) {
    return physics_vec3_add(physics_gjk_combine2(s, p, t, q), physics_vec3_scale(rr, r));
}

// The numerators add up to den, because q . e - p . e = e . e. For p = (-1, 0, 0) and q = (3, 0,
// 0), e is (4, 0, 0), u_p 12, u_q 4 and den 16: weights 0.75 and 0.25, which combine to the
// origin.
GjkSegmentParams physics_gjk_segment_params(v3 p, v3 q) {
    v3 e = physics_vec3_sub(q, p);
    return GjkSegmentParams{physics_vec3_dot(q, e), -physics_vec3_dot(p, e), physics_vec3_dot(e, e)};
}

// The three cross products sum to n, so the numerators sum to n . n. Each belongs to the vertex
// missing from its product, and is negative when the origin projects beyond the edge opposite that
// vertex. Collinear points give n = 0 and four zeros.
GjkTriangleParams physics_gjk_triangle_params(v3 p, v3 q, v3 r) {
    v3 n = physics_vec3_cross(physics_vec3_sub(q, p), physics_vec3_sub(r, p));
    return GjkTriangleParams{physics_vec3_dot(n, physics_vec3_cross(q, r)),
                             physics_vec3_dot(n, physics_vec3_cross(r, p)),
                             physics_vec3_dot(n, physics_vec3_cross(p, q)), physics_vec3_dot(n, n)};
}

// Six times the signed volume of the tetrahedron formed by the origin and the three points;
// swapping two arguments flips the sign.
f32 physics_gjk_triple(v3 p, v3 q, v3 r) {
    return physics_vec3_dot(p, physics_vec3_cross(q, r));
}

u32 physics_gjk_solve2(GjkSimplex* s) {
    GjkSegmentParams e12 = physics_gjk_segment_params(s->v[0].w, s->v[1].w);
    // Coincident vertices give e = 0 and land here, so they collapse to the first vertex and never
    // reach a zero denominator.
    if (e12.u_q <= 0.0f) return physics_gjk_simplex_set1(s, &s->v[0]);
    if (e12.u_p <= 0.0f) return physics_gjk_simplex_set1(s, &s->v[1]);
    return physics_gjk_simplex_set2(s, &s->v[0], &s->v[1], e12.u_p, e12.u_q, e12.den);
}

// Vertex regions are tested first, then edges, then the face. The edge tests rely on that order
// only for cost, but the face is what remains once the others have been refused.
u32 physics_gjk_solve3(GjkSimplex* s) {
    v3 w1 = s->v[0].w, w2 = s->v[1].w, w3 = s->v[2].w;
    // u_p is the weight of the segment's first vertex, u_q of its second; a weight not above 0
    // puts the origin beyond that vertex's end.
    GjkSegmentParams e12 = physics_gjk_segment_params(w1, w2);
    GjkSegmentParams e13 = physics_gjk_segment_params(w1, w3);
    GjkSegmentParams e23 = physics_gjk_segment_params(w2, w3);
    if (e12.u_q <= 0.0f && e13.u_q <= 0.0f) return physics_gjk_simplex_set1(s, &s->v[0]);
    if (e12.u_p <= 0.0f && e23.u_q <= 0.0f) return physics_gjk_simplex_set1(s, &s->v[1]);
    if (e13.u_p <= 0.0f && e23.u_p <= 0.0f) return physics_gjk_simplex_set1(s, &s->v[2]);
    GjkTriangleParams f = physics_gjk_triangle_params(w1, w2, w3);
    // With (-1, 1, 0), (3, 1, 0) and (0, 4, 0), n is (0, 0, 12) and u_r is -48, while e12 gives 12
    // and 4 over 16. The result is edge 1-2 with weights 0.75 and 0.25, the point (0, 1, 0). A
    // flat triangle has u_r = 0 and passes on to the segment conditions.
    if (f.u_r <= 0.0f && e12.u_p > 0.0f && e12.u_q > 0.0f)
        return physics_gjk_simplex_set2(s, &s->v[0], &s->v[1], e12.u_p, e12.u_q, e12.den);
    if (f.u_p <= 0.0f && e23.u_p > 0.0f && e23.u_q > 0.0f)
        return physics_gjk_simplex_set2(s, &s->v[1], &s->v[2], e23.u_p, e23.u_q, e23.den);
    // The vertices go in as 3, 1 while e13 runs from 1 to 3, so its numerators are swapped to
    // match.
    if (f.u_q <= 0.0f && e13.u_p > 0.0f && e13.u_q > 0.0f)
        return physics_gjk_simplex_set2(s, &s->v[2], &s->v[0], e13.u_q, e13.u_p, e13.den);
    return physics_gjk_simplex_set3(s, &s->v[0], &s->v[1], &s->v[2], &f);
}

// An edge region of the tetrahedron: the origin beyond both faces that share the edge (their
// weights of the vertex off the edge not above 0) and between the edge's ends.
static inline u32 physics_gjk_edge_region(f32 face_a, f32 face_b, GjkSegmentParams e) {
    return face_a <= 0.0f && face_b <= 0.0f && e.u_p > 0.0f && e.u_q > 0.0f;
}

// A face region: the origin on the far side of the face from the fourth vertex, and inside the
// face. Each face is wound so that its triple product has the opposite sign of the tetrahedron's
// volume when the origin lies on the fourth vertex's side.
static inline u32 physics_gjk_face_region(f32 triple, f32 volume_sign, const GjkTriangleParams* f) {
    // A negative product means that the triple and the volume differ in sign, which is a negative
    // weight for the left-out vertex. A volume sign of 0 makes the test fail.
    return triple * volume_sign < 0.0f && f->u_p > 0.0f && f->u_q > 0.0f && f->u_r > 0.0f;
}

// The count must be 4 on entry, since physics_gjk_metric picks its measure by it.
u32 physics_gjk_solve4(GjkSimplex* s) {
    GjkVertex* v = s->v;
    v3 w1 = v[0].w, w2 = v[1].w, w3 = v[2].w, w4 = v[3].w;
    GjkSegmentParams e12 = physics_gjk_segment_params(w1, w2);
    GjkSegmentParams e13 = physics_gjk_segment_params(w1, w3);
    GjkSegmentParams e14 = physics_gjk_segment_params(w1, w4);
    GjkSegmentParams e23 = physics_gjk_segment_params(w2, w3);
    GjkSegmentParams e34 = physics_gjk_segment_params(w3, w4);
    // This edge runs from vertex 4 to vertex 2, so u_p weighs vertex 4 and u_q vertex 2; the tests
    // below depend on that direction.
    GjkSegmentParams e42 = physics_gjk_segment_params(w4, w2);

    if (e12.u_q <= 0.0f && e13.u_q <= 0.0f && e14.u_q <= 0.0f) return physics_gjk_simplex_set1(s, &v[0]);
    if (e12.u_p <= 0.0f && e23.u_q <= 0.0f && e42.u_p <= 0.0f) return physics_gjk_simplex_set1(s, &v[1]);
    if (e13.u_p <= 0.0f && e23.u_p <= 0.0f && e34.u_q <= 0.0f) return physics_gjk_simplex_set1(s, &v[2]);
    if (e14.u_p <= 0.0f && e34.u_p <= 0.0f && e42.u_q <= 0.0f) return physics_gjk_simplex_set1(s, &v[3]);

    // The four faces, each named by the vertex it leaves out.
    GjkTriangleParams f4 = physics_gjk_triangle_params(w1, w3, w2);
    GjkTriangleParams f3 = physics_gjk_triangle_params(w1, w2, w4);
    GjkTriangleParams f2 = physics_gjk_triangle_params(w1, w4, w3);
    GjkTriangleParams f1 = physics_gjk_triangle_params(w2, w3, w4);

    // The argument to read from each face is the weight of its vertex off the edge: f4 is (1, 3,
    // 2), so for edge 1-2 that is vertex 3, u_q; f3 is (1, 2, 4), so it is vertex 4, u_r.
    if (physics_gjk_edge_region(f4.u_q, f3.u_r, e12))
        return physics_gjk_simplex_set2(s, &v[0], &v[1], e12.u_p, e12.u_q, e12.den);
    if (physics_gjk_edge_region(f4.u_r, f2.u_q, e13))
        return physics_gjk_simplex_set2(s, &v[0], &v[2], e13.u_p, e13.u_q, e13.den);
    if (physics_gjk_edge_region(f3.u_q, f2.u_r, e14))
        return physics_gjk_simplex_set2(s, &v[0], &v[3], e14.u_p, e14.u_q, e14.den);
    if (physics_gjk_edge_region(f4.u_p, f1.u_r, e23))
        return physics_gjk_simplex_set2(s, &v[1], &v[2], e23.u_p, e23.u_q, e23.den);
    if (physics_gjk_edge_region(f2.u_p, f1.u_p, e34))
        return physics_gjk_simplex_set2(s, &v[2], &v[3], e34.u_p, e34.u_q, e34.den);
    if (physics_gjk_edge_region(f3.u_p, f1.u_q, e42))
        return physics_gjk_simplex_set2(s, &v[3], &v[1], e42.u_p, e42.u_q, e42.den);

    // The metric divides the triple product by 6; this undoes it, so that volume is on the same
    // scale as t1 to t4, which sum to it.
    f32 volume = physics_gjk_metric(s) * 6.0f;
    // A flat tetrahedron gets sign 0, so no face accepts it and the function returns 0 with the
    // count still 4.
    f32 sign = volume > 0.0f ? 1.0f : volume < 0.0f ? -1.0f : 0.0f;
    f32 t4 = physics_gjk_triple(w1, w3, w2);
    f32 t3 = physics_gjk_triple(w1, w2, w4);
    f32 t2 = physics_gjk_triple(w1, w4, w3);
    f32 t1 = physics_gjk_triple(w2, w3, w4);
    // The vertices must follow the order in which the face parameters were built, here 1, 3, 2, or
    // the weights would go to the wrong vertices.
    if (physics_gjk_face_region(t4, sign, &f4)) return physics_gjk_simplex_set3(s, &v[0], &v[2], &v[1], &f4);
    if (physics_gjk_face_region(t3, sign, &f3)) return physics_gjk_simplex_set3(s, &v[0], &v[1], &v[3], &f3);
    if (physics_gjk_face_region(t2, sign, &f2)) return physics_gjk_simplex_set3(s, &v[0], &v[3], &v[2], &f2);
    if (physics_gjk_face_region(t1, sign, &f1)) return physics_gjk_simplex_set3(s, &v[1], &v[2], &v[3], &f1);

    // Inside: each weight is the volume of the tetrahedron with that vertex moved to the origin,
    // over the whole volume.
    if (!(physics_absf(volume) > 0.0f)) return 0;
    // For (-1, -1, -1), (3, -1, -1), (-1, 3, -1) and (-1, -1, 3) the volume is 64 and each triple
    // 16, so the weights are 0.25 each.
    v[0].a = t1 / volume;
    v[1].a = t2 / volume;
    v[2].a = t3 / volume;
    v[3].a = t4 / volume;
    return 1;
}

f32 physics_gjk_metric(const GjkSimplex* s) {
    const GjkVertex* v = s->v;
    switch (s->count) {
        case 2:
            return physics_vec3_dist(v[0].w, v[1].w);
        case 3:
            return 0.5f * physics_vec3_len(
                              physics_vec3_cross(physics_vec3_sub(v[1].w, v[0].w), physics_vec3_sub(v[2].w, v[0].w)));
        case 4:
            // The sign depends on the vertex order, and physics_gjk_solve4 needs it to tell the
            // inside of a face from the outside.
            return physics_gjk_triple(physics_vec3_sub(v[1].w, v[0].w), physics_vec3_sub(v[2].w, v[0].w),
                                      physics_vec3_sub(v[3].w, v[0].w)) /
                   6.0f;
        default:
            return 0.0f;
    }
}

// Needs weights from a solver that returned 1. A single vertex is used as it is, without its
// weight.
void physics_gjk_witness(const GjkSimplex* s, v3* on_a, v3* on_b) {
    const GjkVertex* v = s->v;
    v3 a = v[0].wa, b = v[0].wb;
    if (s->count == 2) {
        a = physics_gjk_combine2(v[0].a, v[0].wa, v[1].a, v[1].wa);
        b = physics_gjk_combine2(v[0].a, v[0].wb, v[1].a, v[1].wb);
    } else if (s->count == 3) {
        a = physics_gjk_combine3(v[0].a, v[0].wa, v[1].a, v[1].wa, v[2].a, v[2].wa);
        b = physics_gjk_combine3(v[0].a, v[0].wb, v[1].a, v[1].wb, v[2].a, v[2].wb);
    } else if (s->count == 4) {
        // The weighted w of an enclosing simplex is the origin, so the same weights give equal
        // points on A and B up to rounding; copying a makes them exactly equal.
        a = physics_vec3_add(physics_gjk_combine3(v[0].a, v[0].wa, v[1].a, v[1].wa, v[2].a, v[2].wa),
                             physics_vec3_scale(v[3].wa, v[3].a));
        b = a;
    }
    *on_a = a;
    *on_b = b;
}

// An empty set also yields 0, so the caller must know that there is a point before using the
// index.
u32 physics_gjk_points_support(const v3* points, u32 count, v3 d) {
    if (count < 2) return 0;
    // Measured from the first point, so that far-off point sets keep their precision.
    u32 best = 0;
    // This is the first point's own value, its offset from itself being zero. Points at x = 5, 7,
    // 7 along (1, 0, 0) score 0, 2, 2 and give index 1.
    f32 best_value = 0.0f;
    for (u32 i = 1; i < count; i++) {
        f32 value = physics_vec3_dot(physics_vec3_sub(points[i], points[0]), d);
        if (value > best_value) {
            best_value = value;
            best = i;
        }
    }
    return best;
}

}  // namespace QV_LEVEL_NS
