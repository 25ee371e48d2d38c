// physics_gjk.h: the simplex of the GJK distance query between two convex point sets: its
// vertices, the Voronoi-region solvers that find the simplex point nearest the origin, the cache
// measure, the witness points and the support search over points. Read once per level build
// through physics_level.h.
// Callers: the GJK distance query and the capsule and triangle code that keep simplex caches.
// Threads: pure functions over the caller's records.
// Never: allocates; a solver that meets a degenerate region (a zero denominator or volume) reports
// it with 0 instead of dividing by it.

namespace QV_LEVEL_NS {

// One vertex of the Minkowski difference B - A.
struct GjkVertex {
    v3 wa;        // support point on A
    v3 wb;        // support point on B
    v3 w;         // wb - wa
    f32 a;        // barycentric weight in the current solution
    u32 index_a;  // of wa in A
    u32 index_b;  // of wb in B
};
static_assert(sizeof(GjkVertex) == 48, "GjkVertex is 12 words");

// Only the first `count` (1 to 4) vertices are meaningful.
struct GjkSimplex {
    GjkVertex v[4];
    u32 count;
};

// The simplex a pair keeps between queries: reused when count is below 4 and the indices fit the
// two point sets; the metric tells a rebuilt simplex from a different one.
struct PhysicsSimplexCache {
    f32 metric;
    u8 count;
    u8 a[3];
    u8 b[3];
};
static_assert(sizeof(PhysicsSimplexCache) == 12, "PhysicsSimplexCache is 12 bytes");

// Barycentric numerators of the origin's projection on segment PQ and their denominator |Q - P|^2.
struct GjkSegmentParams {
    f32 u_p, u_q, den;
};
// The same on triangle PQR, with n = (Q - P) x (R - P) and the denominator |n|^2.
struct GjkTriangleParams {
    f32 u_p, u_q, u_r, den;
};

GjkVertex physics_gjk_vertex_make(const v3* points_a, u32 i, const v3* points_b, u32 j);
// Count 1 with weight 1; returns 1.
u32 physics_gjk_simplex_set1(GjkSimplex* s, const GjkVertex* v1);
// Count 2; the weights u / den when den is above 0 (returns 1), else left as they were (returns 0).
u32 physics_gjk_simplex_set2(GjkSimplex* s, const GjkVertex* v1, const GjkVertex* v2, f32 u1, f32 u2, f32 den);
u32 physics_gjk_simplex_set3(GjkSimplex* s, const GjkVertex* v1, const GjkVertex* v2, const GjkVertex* v3,
                             const GjkTriangleParams* params);
v3 physics_gjk_combine2(f32 s, v3 p, f32 t, v3 q);
v3 physics_gjk_combine3(f32 s, v3 p, f32 t, v3 q, f32 r, v3 rr);
GjkSegmentParams physics_gjk_segment_params(v3 p, v3 q);
GjkTriangleParams physics_gjk_triangle_params(v3 p, v3 q, v3 r);
// p . (q x r)
f32 physics_gjk_triple(v3 p, v3 q, v3 r);

// Reduce the simplex to the vertices of the Voronoi region that holds the origin, with their
// weights; 1 on success, 0 when that region is degenerate (the simplex is reduced all the same).
u32 physics_gjk_solve2(GjkSimplex* s);
u32 physics_gjk_solve3(GjkSimplex* s);
u32 physics_gjk_solve4(GjkSimplex* s);

// The cache measure: count 2 the edge length, 3 the triangle area, 4 the signed tetrahedron volume;
// 0 for any other count.
f32 physics_gjk_metric(const GjkSimplex* s);
// The closest points on A and on B; the same point for a count-4 simplex (the sets overlap).
void physics_gjk_witness(const GjkSimplex* s, v3* on_a, v3* on_b);
// The index of the point farthest along d; 0 unless a later point beats the first (ties keep the
// lower index).
u32 physics_gjk_points_support(const v3* points, u32 count, v3 d);

}  // namespace QV_LEVEL_NS
