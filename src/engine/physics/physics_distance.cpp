// physics_distance.cpp: the GJK distance loop over two proxies and a simplex cache.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

u32 physics_gjk_proxy_support(const PhysicsDistanceProxy* proxy, v3 d) {
    if (proxy->hull) return hull_support(proxy->hull, d);
    return physics_gjk_points_support(proxy->points, proxy->count, d);
}

// The simplex a usable cache describes, or the single pair (0, 0).
static void physics_gjk_simplex_start(GjkSimplex* s, const PhysicsDistanceProxy* a, const PhysicsDistanceProxy* b,
                                      const PhysicsSimplexCache* cache) {
    // A count of 0 passes as usable but skips the rebuild below and ends at the pair (0, 0).
    u32 usable = cache->count < 4;
    // The indices are checked before any point is read through them, since the cache may come from
    // sets of another size.
    for (u32 i = 0; i < cache->count && usable; i++) usable = cache->a[i] < a->count && cache->b[i] < b->count;
    if (usable && cache->count > 0) {
        for (u32 i = 0; i < cache->count; i++)
            s->v[i] = physics_gjk_vertex_make(a->points, cache->a[i], b->points, cache->b[i]);
        s->count = cache->count;
        // A different simplex under the same indices (the sets moved or turned): start over. A
        // single vertex measures 0 and is always replaced.
        f32 metric = physics_gjk_metric(s);
        if (!(metric > 2.0f * cache->metric || metric < 0.5f * cache->metric || metric < 1.1920929e-7f)) return;
    }
    // Reads point 0 of both sets, so neither may be empty.
    GjkVertex first = physics_gjk_vertex_make(a->points, 0, b->points, 0);
    physics_gjk_simplex_set1(s, &first);
}

static u32 physics_gjk_solve(GjkSimplex* s) {
    switch (s->count) {
        case 1:
            s->v[0].a = 1.0f;
            return 1;
        case 2:
            return physics_gjk_solve2(s);
        case 3:
            return physics_gjk_solve3(s);
        default:
            return physics_gjk_solve4(s);
    }
}

// The point of the simplex nearest the origin, as the sum of its vertices weighted by `a`; the
// weights must come from a solve that has just run.
static v3 physics_gjk_closest(const GjkSimplex* s) {
    v3 p = {0, 0, 0};
    for (u32 i = 0; i < s->count; i++) p = physics_vec3_add(p, physics_vec3_scale(s->v[i].w, s->v[i].a));
    return p;
}

// Toward the origin from the simplex's closest feature (not normalised).
static v3 physics_gjk_search_direction(const GjkSimplex* s) {
    v3 w1 = s->v[0].w;
    if (s->count == 1) return physics_vec3_neg(w1);
    if (s->count == 2) {
        // The double cross product is perpendicular to the edge and points at the origin's side.
        // With w1 = (1, -1, 0) and e = (0, 2, 0) it gives (-4, 0, 0).
        v3 e = physics_vec3_sub(s->v[1].w, w1);
        return physics_vec3_cross(physics_vec3_cross(e, physics_vec3_neg(w1)), e);
    }
    v3 n = physics_vec3_cross(physics_vec3_sub(s->v[1].w, w1), physics_vec3_sub(s->v[2].w, w1));
    // The sign test makes the result independent of the order of the three vertices.
    return physics_vec3_dot(n, w1) < 0.0f ? n : physics_vec3_neg(n);
}

void physics_gjk_distance(PhysicsGjkOutput* out, const PhysicsDistanceProxy* a, const PhysicsDistanceProxy* b,
                          PhysicsSimplexCache* cache) {
    *out = PhysicsGjkOutput{};
    GjkSimplex s, saved;
    physics_gjk_simplex_start(&s, a, b, cache);
    u32 have_saved = 0, iterations = 0;
    // The largest finite float, so the first solved simplex counts as progress.
    f32 previous = 3.4028235e38f;
    v3 search = {0, 0, 0};
    for (;;) {
        if (!physics_gjk_solve(&s)) {
            PHYSICS_ASSERT(have_saved, "GJK: the first simplex did not solve");
            // `search` was computed from this same saved simplex, so the normal taken after the
            // loop still fits it.
            s = saved;
            break;
        }
        // Still four vertices after the solve means the origin is enclosed and the cores overlap.
        // The output was zeroed at the start, so distance and normal stay 0.
        if (s.count == 4) {
            physics_gjk_witness(&s, &out->point_a, &out->point_b);
            return;
        }
        f32 d_sq = physics_vec3_len_sq(physics_gjk_closest(&s));
        // Equality stops the loop too: the distance must shrink strictly on each pass, or rounding
        // could keep it cycling.
        if (previous <= d_sq) {
            PHYSICS_ASSERT(have_saved, "GJK: no progress on the first simplex");
            s = saved;
            break;
        }
        previous = d_sq;
        search = physics_gjk_search_direction(&s);
        if (physics_vec3_len_sq(search) < PHYSICS_NORMALIZE_MIN_SQ) {
            physics_gjk_witness(&s, &out->point_a, &out->point_b);
            return;
        }
        // B minus A reaches farthest along the search when B is taken along it and A against it.
        u32 ia = physics_gjk_proxy_support(a, physics_vec3_neg(search));
        u32 ib = physics_gjk_proxy_support(b, search);
        u32 repeated = 0;
        for (u32 i = 0; i < s.count; i++) repeated |= s.v[i].index_a == ia && s.v[i].index_b == ib;
        // A pair already in the simplex means nothing lies farther toward the origin, and adding
        // it again would only make the simplex degenerate.
        if (repeated) break;
        saved = s;
        have_saved = 1;
        s.v[s.count++] = physics_gjk_vertex_make(a->points, ia, b->points, ib);
        if (++iterations >= 32) break;
    }
    physics_gjk_witness(&s, &out->point_a, &out->point_b);
    v3 normal = physics_normalize(physics_vec3_neg(search));
    // Also returns on a NaN length. The witness points stay set, but distance, normal and cache
    // are left as they were.
    if (!(physics_absf(1.0f - physics_vec3_len_sq(normal)) < 1.1920929e-5f)) return;
    out->distance = physics_vec3_dist(out->point_a, out->point_b);
    out->normal = normal;
    cache->metric = physics_gjk_metric(&s);
    cache->count = (u8)s.count;
    // The iteration limit can end the loop just after a fourth vertex was added. Three entries are
    // written then, and the stored count of 4 makes the next call start afresh.
    for (u32 i = 0; i < s.count && i < 3; i++) {
        cache->a[i] = (u8)s.v[i].index_a;
        cache->b[i] = (u8)s.v[i].index_b;
    }
}

}  // namespace QV_LEVEL_NS
