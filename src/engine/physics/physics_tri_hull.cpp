// physics_tri_hull.cpp: a convex hull against one triangle by separating axes: the hull's lane
// tables, the triangle face, hull face and edge-pair axes, the per-triangle axis cache, the two
// face clippers and the edge-pair contact.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The largest finite f32. Minimum searches start from it, and the triangle-face clipper returns it
// when clipping leaves no point.
static const f32 SAT_FLT_MAX = 3.40282347e38f;
// The square of 0.005. It is compared with squared dot products, so the parallel test needs no
// square root.
static const f32 SAT_PARALLEL_SQ = 2.5e-5f;
// A hull face leaning toward the triangle normal by more than this cosine is never the reference.
static const f32 SAT_REFERENCE_LEAN = -0.25f;
// The triangle's corners as the hull-face clipper's polygon: vertex k enters with out = edge k and
// in = edge k + 2 (mod 3), owner 1, so that the flip after clipping names the triangle's edges.
static const ContactFeatureId SAT_CORNER_IDS[3] = {0x01020100u, 0x01000101u, 0x01010102u};

// Rearranges the hull's edges and planes into groups of PHYS_LANES, with each component stored as
// a row of lanes. Group counts round up: with 4 lanes, a cube's 24 half-edges give 12 edges in 3
// groups, and its 6 faces fill 2 groups with 2 spare lanes. Half-edges 2k and 2k+1 must be the two
// directions of the same edge. An empty hull keeps null pointers and zero counts.
HullSimdTables physics_hull_simd_tables(const HullView* hull, Allocator* allocator) {
    HullSimdTables t = {nullptr, nullptr, 0, 0};
    u32 edges = hull->half_edge_count >= 2 ? hull->half_edge_count / 2 : 0;
    t.edge_group_count = (i32)((edges + PHYS_LANES - 1) / PHYS_LANES);
    t.plane_group_count = (i32)((hull->face_count + PHYS_LANES - 1) / PHYS_LANES);
    u64 edge_floats = (u64)t.edge_group_count * HULL_EDGE_ROWS * PHYS_LANES;
    u64 plane_floats = (u64)t.plane_group_count * HULL_PLANE_ROWS * PHYS_LANES;
    // Four bytes per f32, aligned to one full row of lanes. Spare lanes after the last edge are
    // not filled, so readers must stop at the edge count.
    if (edge_floats) t.edges = (f32*)allocator->alloc(allocator->user, edge_floats * 4, 4 * PHYS_LANES, 1);
    if (plane_floats) t.planes = (f32*)allocator->alloc(allocator->user, plane_floats * 4, 4 * PHYS_LANES, 1);
    for (u32 k = 0; k < edges; k++) {
        f32* group = t.edges + (u64)(k / PHYS_LANES) * HULL_EDGE_ROWS * PHYS_LANES;
        u32 lane = k % PHYS_LANES;
        const HullHalfEdge* first = &hull->half_edges[2 * k];
        const HullHalfEdge* second = &hull->half_edges[2 * k + 1];
        v3 origin = hull->vertices[first->origin];
        // Origin, edge vector and the normals of the two adjoining faces are everything the
        // edge-pair test needs, so the search reads no index from the hull.
        v3 rows[4] = {origin, physics_vec3_sub(hull->vertices[second->origin], origin),
                      hull->planes[first->face].normal, hull->planes[second->face].normal};
        for (u32 r = 0; r < 4; r++) {
            group[(3 * r + 0) * PHYS_LANES + lane] = rows[r].x;
            group[(3 * r + 1) * PHYS_LANES + lane] = rows[r].y;
            group[(3 * r + 2) * PHYS_LANES + lane] = rows[r].z;
        }
    }
    for (u32 g = 0; g < (u32)t.plane_group_count; g++)
        for (u32 lane = 0; lane < PHYS_LANES; lane++) {
            u32 f = g * PHYS_LANES + lane;
            f32* group = t.planes + (u64)g * HULL_PLANE_ROWS * PHYS_LANES;
            // Spare lanes get an infinite offset. Their distance comes out as minus infinity,
            // which cannot beat the starting value in physics_hull_face_axis, so no bounds check
            // is needed there.
            HullPlane plane = f < hull->face_count ? hull->planes[f] : HullPlane{v3{0, 0, 0}, __builtin_inff()};
            group[0 * PHYS_LANES + lane] = plane.normal.x;
            group[1 * PHYS_LANES + lane] = plane.normal.y;
            group[2 * PHYS_LANES + lane] = plane.normal.z;
            group[3 * PHYS_LANES + lane] = plane.offset;
        }
    return t;
}

// Edge k starts at vertex k and runs to vertex k+1 (mod 3); the clippers and the edge-pair code
// rely on this pairing. The winding sets the front side: (0,0,0), (1,0,0), (0,1,0) gives the
// normal (0,0,1) and offset 0.
SatTriangle physics_sat_triangle_make(v3 a, v3 b, v3 c) {
    SatTriangle t;
    t.a = a;
    t.b = b;
    t.c = c;
    t.edge[0] = physics_vec3_sub(b, a);
    t.edge[1] = physics_vec3_sub(c, b);
    t.edge[2] = physics_vec3_sub(a, c);
    t.normal = physics_normalize(physics_vec3_cross(t.edge[0], physics_vec3_sub(c, a)));
    t.offset = physics_vec3_dot(t.normal, a);
    return t;
}

static v3 sat_vertex(const SatTriangle* t, u32 k) {
    return k == 0 ? t->a : k == 1 ? t->b : t->c;
}

// Returns the corner furthest along d. Both comparisons are strict, so a tie goes to the lowest
// index: dots of 1, 2, 2 give 1, and three equal dots give 0.
u32 physics_triangle_deepest_vertex(const v3 vertices[3], v3 d) {
    f32 da = physics_vec3_dot(vertices[0], d), db = physics_vec3_dot(vertices[1], d);
    f32 dc = physics_vec3_dot(vertices[2], d);
    if (dc > da && dc > db) return 2;
    return db > da ? 1 : 0;
}

// The hull's support vertex against the normal is its lowest point over the triangle's plane, and
// its signed distance is the separation. A lowest vertex at height -0.1 gives -0.1. Here index_b
// is a vertex, from which the clipper later finds the incident face, whereas the hull-face axis
// stores a face there.
SatAxis physics_triangle_face_axis(const SatTriangle* triangle, const HullView* hull) {
    u32 v = hull_support(hull, physics_vec3_neg(triangle->normal));
    f32 s = physics_vec3_dot(triangle->normal, hull->vertices[v]) - triangle->offset;
    return SatAxis{triangle->normal, s, 0, v};
}

// For each hull plane the nearest triangle corner gives the distance, and the plane with the
// greatest such distance wins. With no planes the result stays at minus infinity with both indices
// ~0u.
SatAxis physics_hull_face_axis(const SatTriangle* triangle, const HullSimdTables* tables) {
    SatAxis best = {v3{0, 0, 0}, -__builtin_inff(), ~0u, ~0u};
    for (u32 g = 0; g < (u32)tables->plane_group_count; g++) {
        const f32* group = tables->planes + (u64)g * HULL_PLANE_ROWS * PHYS_LANES;
        f32 value[PHYS_LANES];
        for (u32 l = 0; l < PHYS_LANES; l++) {
            v3 nf = {group[l], group[PHYS_LANES + l], group[2 * PHYS_LANES + l]};
            f32 da = physics_vec3_dot(nf, triangle->a), db = physics_vec3_dot(nf, triangle->b);
            f32 dc = physics_vec3_dot(nf, triangle->c);
            value[l] = physics_minf(physics_minf(da, db), dc) - group[3 * PHYS_LANES + l];
        }
        for (u32 l = 0; l < PHYS_LANES; l++)
            if (value[l] > best.separation) {
                best.separation = value[l];
                best.index_b = g * PHYS_LANES + l;
                // The face normal is negated so that the axis points from the triangle toward the
                // hull, as the triangle's own normal does.
                best.normal = v3{-group[l], -group[PHYS_LANES + l], -group[2 * PHYS_LANES + l]};
            }
    }
    if (best.index_b != ~0u) {
        const v3 vertices[3] = {triangle->a, triangle->b, triangle->c};
        // Furthest along the negated normal is the same corner as the one deepest below the hull
        // face.
        best.index_a = physics_triangle_deepest_vertex(vertices, best.normal);
    }
    return best;
}

// Tests 1 to 5 of an edge pair: triangle edge vector e from `start`, hull edge from `origin` along
// h between faces of normals na and nb. 0 when the pair does not qualify.
static u32 sat_edge_pair(v3 n, v3 e, v3 start, v3 origin, v3 h, v3 na, v3 nb, v3* axis, f32* value) {
    f32 k1 = physics_vec3_dot(e, na), k2 = physics_vec3_dot(e, nb);
    // An edge nearly perpendicular to both face normals runs along the hull edge they share. The
    // two edges then have no well-defined common perpendicular, so the pair is dropped; the limit
    // is a cosine of 0.005 for unit normals.
    if (physics_maxf(k1 * k1, k2 * k2) < physics_vec3_len_sq(e) * SAT_PARALLEL_SQ) return 0;
    // Opposite signs of k1 and k2 mean that some normal between na and nb is perpendicular to e,
    // so the edges can really meet along it. The product with h along n drops crossings on the
    // triangle's inner side, given counterclockwise hull faces. Writing the test negated also
    // rejects NaN.
    if (!(physics_vec3_dot(h, n) * k1 > 0.0f && k1 * k2 < 0.0f)) return 0;
    // Blend weight at which the axis becomes perpendicular to e. With k1 = 0.3 and k2 = -0.1, m is
    // 0.75, and 0.25 * 0.3 - 0.75 * 0.1 = 0. The signs differ here, so the divisor cannot be zero.
    f32 m = k1 / (k1 - k2);
    *axis = physics_normalize(physics_vec3_add(physics_vec3_scale(na, 1.0f - m), physics_vec3_scale(nb, m)));
    *value = physics_vec3_dot(physics_vec3_sub(start, origin), *axis);
    return 1;
}

// Evaluates one pair straight from the hull. Both the full search and the cache re-test go through
// it, so their separations are comparable. The axis points from the hull to the triangle; callers
// negate it for the manifold.
u32 physics_edge_pair_axis(const SatTriangle* triangle, const HullView* hull, u32 edge, u32 half_edge, v3* axis,
                           f32* separation) {
    // The indices may come from a cache filled for an earlier pose, so they are checked before
    // use. The half-edge must be even because the pair is stored as 2k and 2k+1.
    if (edge > 2 || (half_edge & 1) || half_edge + 1 >= hull->half_edge_count) return 0;
    const HullHalfEdge* first = &hull->half_edges[half_edge];
    const HullHalfEdge* second = &hull->half_edges[half_edge + 1];
    v3 origin = hull->vertices[first->origin];
    v3 h = physics_vec3_sub(hull->vertices[second->origin], origin);
    return sat_edge_pair(triangle->normal, triangle->edge[edge], sat_vertex(triangle, edge), origin, h,
                         hull->planes[first->face].normal, hull->planes[second->face].normal, axis, separation);
}

// Tries each triangle edge against each hull edge and keeps the pair with the greatest separation.
// If no pair qualifies, the indices stay ~0u and the separation minus infinity, so the caller
// neither reports a gap nor tries an edge contact.
SatAxis physics_hull_edge_axis(const SatTriangle* triangle, const HullView* hull, const HullSimdTables* tables) {
    f32 best = -__builtin_inff();
    u32 best_edge = ~0u, best_hull_edge = ~0u;
    u32 hull_edges = hull->half_edge_count / 2;
    for (u32 i = 0; i < 3; i++) {
        v3 e = triangle->edge[i], start = sat_vertex(triangle, i);
        for (u32 g = 0; g < (u32)tables->edge_group_count; g++) {
            const f32* group = tables->edges + (u64)g * HULL_EDGE_ROWS * PHYS_LANES;
            for (u32 l = 0; l < PHYS_LANES; l++) {
                u32 k = g * PHYS_LANES + l;
                // The lanes beyond the last edge hold no data.
                if (k >= hull_edges) break;
                v3 row[4];
                for (u32 r = 0; r < 4; r++)
                    row[r] = v3{group[(3 * r) * PHYS_LANES + l], group[(3 * r + 1) * PHYS_LANES + l],
                                group[(3 * r + 2) * PHYS_LANES + l]};
                v3 axis;
                f32 value;
                if (!sat_edge_pair(triangle->normal, e, start, row[0], row[1], row[2], row[3], &axis, &value)) continue;
                // A later triangle edge wins a tie only with a lower hull edge.
                if (value > best || (value == best && k < best_hull_edge)) {
                    best = value;
                    best_edge = i;
                    best_hull_edge = k;
                }
            }
        }
    }
    SatAxis out = {v3{0, 0, 0}, -__builtin_inff(), ~0u, ~0u};
    v3 axis;
    f32 separation;
    // The winner is evaluated again from the hull's own data, and its table index k is turned into
    // half-edge 2k, the form that the cache and the edge contact expect.
    if (best_edge != ~0u && physics_edge_pair_axis(triangle, hull, best_edge, 2 * best_hull_edge, &axis, &separation))
        out = SatAxis{physics_vec3_neg(axis), separation, best_edge, 2 * best_hull_edge};
    return out;
}

// Indices are narrowed to u8, so values up to 255 come back unchanged. The testing mark is left as
// it was.
static void sat_cache_set(TriangleAxisCache* cache, f32 separation, u8 kind, u32 index_a, u32 index_b) {
    cache->separation = separation;
    cache->kind = kind;
    cache->index_a = (u8)index_a;
    cache->index_b = (u8)index_b;
}

static void sat_cache_clear(TriangleAxisCache* cache) {
    *cache = TriangleAxisCache{0.0f, 0, 0, 0, 0};
}

// Writes the first min(count, capacity) polygon points that qualify (all with the speculative flag,
// else those at or below the reference plane), projected along `project` times their distance;
// returns the smallest distance among those points and the written count in *written.
static f32 sat_write_points(TriangleManifold* manifold, u32 capacity, const ClipVertex* polygon, u32 count,
                            u32 speculative, v3 project, u32 flip_ids, u32* written) {
    // The capacity cut comes before the qualifying test, so a skipped point still uses up one of
    // the n places.
    u32 n = count < capacity ? count : capacity, w = 0;
    f32 smallest = SAT_FLT_MAX;
    for (u32 i = 0; i < n; i++) {
        const ClipVertex* p = &polygon[i];
        // Taken before the filter, so the minimum also covers points that are not written. It
        // stays SAT_FLT_MAX for an empty polygon.
        smallest = physics_minf(smallest, p->separation);
        if (!speculative && !(p->separation <= 0.0f)) continue;
        // A zero `project` leaves the point where it is. The reference plane's unit normal moves
        // it onto that plane: a point 0.2 above drops by 0.2, while the stored separation remains
        // 0.2.
        v3 position = physics_vec3_sub(p->point, physics_vec3_scale(project, p->separation));
        physics_manifold_point_store(manifold, w++, position, p->separation, flip_ids ? feature_id_flip(p->id) : p->id);
    }
    *written = w;
    return smallest;
}

// The triangle is the reference: the hull face that best opposes it is cut by the three planes
// standing on the triangle's edges, and the remaining corners become contact points at their own
// positions. On failure both the manifold and the given cache are emptied.
f32 physics_triangle_face_clip_hull(TriangleManifold* manifold, u32 capacity, const SatTriangle* triangle,
                                    const HullView* hull, const SatAxis* axis, TriangleAxisCache* cache,
                                    u32 speculative, f32 margin, TriangleClipScratch* scratch) {
    v3 n = triangle->normal;
    u32 face = hull_incident_face(hull, n, axis->index_b);
    // The incident face's corners. The walk is bounded by the hull's own half-edge count and the
    // polygon by TRIANGLE_CLIP_MAX_CORNERS, so a broken loop can never run past the scratch.
    ClipVertex* in = scratch->a;
    ClipVertex* out = scratch->b;
    u32 count = 0;
    u32 first = hull->face_edges[face], o = first;
    for (u32 steps = 0; steps < hull->half_edge_count && count < TRIANGLE_CLIP_MAX_CORNERS; steps++) {
        u32 t = hull->half_edges[o].next;
        v3 p = hull->vertices[hull->half_edges[t].origin];
        // The corner is named by the half-edge that arrives at it and the one that leaves it,
        // which lets the same point be recognised when the pose changes a little.
        in[count++] = ClipVertex{p, physics_vec3_dot(n, p) - triangle->offset, physics_feature_id_pack(1, o, 1, t)};
        o = t;
        if (o == first) break;
    }
    const HullPlane reference = {n, triangle->offset};
    for (u32 k = 0; k < 3 && count > 0; k++) {
        // Each pass adds at most one point; the bound keeps the copy inside the scratch.
        if (count + 1 > TRIANGLE_CLIP_CAPACITY) count = TRIANGLE_CLIP_CAPACITY - 1;
        // Edge cross normal points out of the triangle, and the plane passes through the edge's
        // start. The edge is normalised first so that distances to this plane are true lengths.
        v3 side_normal = physics_vec3_cross(physics_normalize(triangle->edge[k]), n);
        HullPlane side = {side_normal, physics_vec3_dot(side_normal, sat_vertex(triangle, k))};
        count = clip_polygon_plane(out, in, count, &side, k, &reference);
        // Source and target trade places after each cut, so the newest polygon is in `in` when the
        // loop ends.
        ClipVertex* swap = in;
        in = out;
        out = swap;
    }
    if (count == 0) {
        manifold->count = 0;
        sat_cache_clear(cache);
        return SAT_FLT_MAX;
    }
    u32 written;
    f32 smallest = sat_write_points(manifold, capacity, in, count, speculative, v3{0, 0, 0}, 0, &written);
    // A smallest distance exactly at the limit gives no contact here, whereas the hull-face
    // clipper accepts it. Without speculation the limit is zero, so at least one point must lie
    // below the plane.
    if (smallest < (speculative ? margin : 0.0f)) {
        manifold->normal = n;
        manifold->count = written;
        manifold->feature = TRIANGLE_FEATURE_FACE;
        // The cached value is the smallest clipped distance, not the axis separation, because the
        // re-test compares it with this function's return value.
        sat_cache_set(cache, smallest, TRIANGLE_AXIS_TRIANGLE_FACE, axis->index_a, axis->index_b);
    } else {
        manifold->count = 0;
        sat_cache_clear(cache);
    }
    return smallest;
}

// The roles are reversed: the triangle is clipped by the side planes of the hull face, and the
// points are moved onto that face. IDs are flipped on writing because here the triangle is the
// incident shape.
f32 physics_hull_face_clip_triangle(TriangleManifold* manifold, u32 capacity, const SatTriangle* triangle,
                                    const HullView* hull, const SatAxis* axis, TriangleAxisCache* cache,
                                    u32 speculative, f32 margin, TriangleClipScratch* scratch) {
    u32 face = axis->index_b;
    HullPlane plane = hull->planes[face];
    ClipVertex* in = scratch->a;
    ClipVertex* out = scratch->b;
    u32 count = 3;
    for (u32 k = 0; k < 3; k++) {
        v3 p = sat_vertex(triangle, k);
        in[k] = ClipVertex{p, physics_vec3_dot(plane.normal, p) - plane.offset, SAT_CORNER_IDS[k]};
    }
    u32 first = hull->face_edges[face], h = first;
    for (u32 steps = 0; steps < hull->half_edge_count && steps < TRIANGLE_CLIP_MAX_CORNERS; steps++) {
        if (count + 1 > TRIANGLE_CLIP_CAPACITY) count = TRIANGLE_CLIP_CAPACITY - 1;
        HullPlane side = hull_face_side_plane(hull, h, plane.normal);
        count = clip_polygon_plane(out, in, count, &side, h, &plane);
        ClipVertex* swap = in;
        in = out;
        out = swap;
        // Fewer than three corners no longer form a face contact. The axis separation is returned
        // instead of a clipped distance, so the caller still has a usable number to compare with
        // the edge axis.
        if (count < 3) {
            manifold->count = 0;
            sat_cache_clear(cache);
            return axis->separation;
        }
        h = hull->half_edges[h].next;
        if (h == first) break;
    }
    u32 written;
    f32 smallest = sat_write_points(manifold, capacity, in, count, speculative, plane.normal, 1, &written);
    if (smallest > (speculative ? margin : 0.0f)) {
        manifold->count = 0;
        sat_cache_clear(cache);
    } else {
        // Turned round so that the manifold normal points from the triangle to the hull, whichever
        // shape was the reference.
        manifold->normal = physics_vec3_neg(plane.normal);
        manifold->count = written;
        manifold->feature = TRIANGLE_FEATURE_HULL_FACE;
        sat_cache_set(cache, smallest, TRIANGLE_AXIS_HULL_FACE, axis->index_a, face);
    }
    return smallest;
}

// Makes a single contact where two edges cross. On failure it clears the cache but leaves the
// manifold's count alone, so callers must set the count to zero beforehand and read it afterwards.
void physics_hull_triangle_edge_contact(TriangleManifold* manifold, u32 capacity, const SatTriangle* triangle,
                                        const HullView* hull, const SatAxis* axis, TriangleAxisCache* cache) {
    u32 a = axis->index_a, f = axis->index_b;
    v3 start = sat_vertex(triangle, a);
    const HullHalfEdge* he = &hull->half_edges[f];
    v3 origin = hull->vertices[he->origin];
    v3 h = physics_vec3_sub(hull->vertices[hull->half_edges[he->twin].origin], origin);
    LineClosestPoints lines = physics_line_closest_points(start, triangle->edge[a], origin, h);
    // The nearest points of the two infinite lines count only if both lie within their edges. The
    // negated form also refuses NaN parameters.
    if (capacity == 0 || !(lines.s >= 0.0f && lines.s <= 1.0f && lines.t >= 0.0f && lines.t <= 1.0f)) {
        sat_cache_clear(cache);
        return;
    }
    v3 mid = physics_vec3_scale(physics_vec3_add(lines.on_first, lines.on_second), 0.5f);
    // The axis now points toward the hull, so the difference is taken the other way round and
    // yields the same value as the edge-pair test.
    f32 separation = physics_vec3_dot(physics_vec3_sub(origin, start), axis->normal);
    physics_manifold_point_store(manifold, 0, mid, separation, physics_feature_id_pack(0, a, 1, f));
    manifold->normal = axis->normal;
    // Relies on the three edge features being consecutive and in the order of the triangle's
    // edges.
    manifold->feature = (TriangleFeature)(TRIANGLE_FEATURE_EDGE_AB + a);
    manifold->count = 1;
    sat_cache_set(cache, separation, TRIANGLE_AXIS_EDGE_PAIR, a, f);
}

// Tries last time's axis before the full search. It returns 1 when that axis settles the triangle,
// either because it still separates (the count stays 0) or because the rebuilt contact is close
// enough to the cached one. It returns 0 when a full search is needed.
u32 physics_triangle_axis_cache_test(TriangleManifold* manifold, u32 capacity, const SatTriangle* triangle,
                                     const HullView* hull, f32 margin, f32 tolerance, u32 speculative,
                                     TriangleAxisCache* cache, TriangleClipScratch* scratch) {
    // A re-test writes its cache result into a copy: the persistent cache keeps the separation of
    // the full search, so slow drift is measured against it.
    TriangleAxisCache copy = *cache;
    switch (cache->kind) {
        case TRIANGLE_AXIS_TRIANGLE_FACE: {
            SatAxis axis = physics_triangle_face_axis(triangle, hull);
            // Still apart along this axis, which proves there is no contact. The cache is kept so
            // that the next call can leave just as early.
            if (axis.separation > margin) return 1;
            axis.index_a = cache->index_a;
            f32 s = physics_triangle_face_clip_hull(manifold, capacity, triangle, hull, &axis, &copy, speculative,
                                                    margin, scratch);
            // With a cached separation of -0.010 and a tolerance of 0.005, a new value of -0.013
            // is reused, while -0.016 forces a full search.
            if (manifold->count > 0 && physics_absf(cache->separation - s) < tolerance) return 1;
            break;
        }
        case TRIANGLE_AXIS_HULL_FACE: {
            u32 face = cache->index_b;
            // The cached face must exist in this hull before its plane is read.
            if (face >= hull->face_count) break;
            HullPlane plane = hull->planes[face];
            u32 deepest = 0;
            f32 s = SAT_FLT_MAX;
            for (u32 k = 0; k < 3; k++) {
                f32 d = physics_vec3_dot(plane.normal, sat_vertex(triangle, k)) - plane.offset;
                if (d < s) {
                    s = d;
                    deepest = k;
                }
            }
            if (s > margin) return 1;
            // Deeper than twice the tolerance, another axis may have become the better one, so the
            // face is not reused. With a tolerance of 0.005, -0.009 is still tried and -0.012 is
            // not.
            if (s >= -2.0f * tolerance) {
                SatAxis axis = {physics_vec3_neg(plane.normal), s, deepest, face};
                f32 r = physics_hull_face_clip_triangle(manifold, capacity, triangle, hull, &axis, &copy, speculative,
                                                        margin, scratch);
                if (manifold->count > 0 && physics_absf(cache->separation - r) < tolerance) return 1;
            }
            break;
        }
        case TRIANGLE_AXIS_EDGE_PAIR: {
            v3 x;
            f32 s;
            // After a rotation the pair may no longer qualify, and the axis would then be
            // meaningless.
            if (!physics_edge_pair_axis(triangle, hull, cache->index_a, cache->index_b, &x, &s)) break;
            if (s > margin) return 1;
            if (physics_absf(cache->separation - s) < tolerance) {
                SatAxis axis = {physics_vec3_neg(x), s, cache->index_a, cache->index_b};
                physics_hull_triangle_edge_contact(manifold, capacity, triangle, hull, &axis, &copy);
                if (manifold->count > 0) return 1;
            }
            break;
        }
        default:
            return 0;
    }
    // Reached when the cached axis failed. A clipper may already have written points that drifted
    // too far, so they are discarded before the full search.
    manifold->count = 0;
    sat_cache_clear(cache);
    return 0;
}

// Works from cheap to costly: centre behind the plane, cached axis, the three axis searches,
// clipping, edge contact and finally GJK. The first axis with a gap above the margin ends the work
// with an empty manifold and is cached for the next call.
void physics_tri_hull(TriangleManifold* manifold, u32 capacity, v3 a, v3 b, v3 c, const HullView* hull,
                      const HullSimdTables* tables, f32 margin, f32 tolerance, u32 speculative,
                      TriangleAxisCache* cache, TriangleClipScratch* scratch) {
    manifold->count = 0;
    manifold->feature = TRIANGLE_FEATURE_NONE;
    manifold->sort_key = 0.0f;
    // The manifold has already been emptied, so a caller with room for fewer than four points gets
    // no contact.
    if (capacity < 4) return;
    SatTriangle triangle = physics_sat_triangle_make(a, b, c);
    manifold->triangle_normal = triangle.normal;
    f32 centre = physics_vec3_dot(triangle.normal, hull->centroid) - triangle.offset;

    // A hull whose centre lies behind the plane stays rejected until the centre moves by the tolerance.
    if (cache->kind == TRIANGLE_AXIS_BEHIND) {
        if (physics_absf(cache->separation - centre) < tolerance) return;
        cache->kind = TRIANGLE_AXIS_NONE;
    }
    // A centre up to one tolerance behind the plane is still tested. Beyond that the triangle is
    // treated as one-sided, and the distance is stored for the check above.
    if (centre < -tolerance) {
        *cache = TriangleAxisCache{centre, TRIANGLE_AXIS_BEHIND, 0, 0, 0};
        return;
    }
    // Without speculation, any positive gap counts as separated.
    if (!speculative) margin = 0.0f;
    // Stays set when the cached axis settles the triangle and is reset before a full search.
    cache->testing = 1;
    if (physics_triangle_axis_cache_test(manifold, capacity, &triangle, hull, margin, tolerance, speculative, cache,
                                         scratch))
        return;
    cache->testing = 0;

    SatAxis face_axis = physics_triangle_face_axis(&triangle, hull);
    if (face_axis.separation > margin) {
        sat_cache_set(cache, face_axis.separation, TRIANGLE_AXIS_TRIANGLE_FACE, 0, face_axis.index_b);
        return;
    }
    SatAxis hull_axis = physics_hull_face_axis(&triangle, tables);
    if (hull_axis.separation > margin) {
        sat_cache_set(cache, hull_axis.separation, TRIANGLE_AXIS_HULL_FACE, hull_axis.index_a, hull_axis.index_b);
        return;
    }
    SatAxis edge_axis = physics_hull_edge_axis(&triangle, hull, tables);
    if (edge_axis.separation > margin) {
        sat_cache_set(cache, edge_axis.separation, TRIANGLE_AXIS_EDGE_PAIR, edge_axis.index_a, edge_axis.index_b);
        return;
    }

    f32 smallest;
    // On equal separations the hull face is the reference, unless it leans too far. The hull axis
    // is already negated, so a negative dot means that the hull face looks the same way as the
    // triangle.
    if (face_axis.separation > hull_axis.separation ||
        physics_vec3_dot(hull_axis.normal, triangle.normal) < SAT_REFERENCE_LEAN)
        smallest = physics_triangle_face_clip_hull(manifold, capacity, &triangle, hull, &face_axis, cache, speculative,
                                                   margin, scratch);
    else
        smallest = physics_hull_face_clip_triangle(manifold, capacity, &triangle, hull, &hull_axis, cache, speculative,
                                                   margin, scratch);

    if (edge_axis.index_a != ~0u) {
        f32 faces = physics_maxf(hull_axis.separation, face_axis.separation);
        // An edge contact replaces a missing face contact if its axis beats both faces, or a
        // single point if it is better by more than the tolerance. With a point at -0.020 and a
        // tolerance of 0.005, an edge at -0.012 takes over and one at -0.017 does not. Contacts of
        // two or more points are kept.
        if ((manifold->count == 0 && edge_axis.separation > faces) ||
            (manifold->count == 1 && edge_axis.separation > smallest + tolerance)) {
            manifold->count = 0;
            physics_hull_triangle_edge_contact(manifold, capacity, &triangle, hull, &edge_axis, cache);
        }
    }
    if (manifold->count > 0) return;

    // No face or edge manifold although no axis separates: the closest points of a fresh GJK run.
    const v3 corners[3] = {a, b, c};
    PhysicsDistanceProxy tri_proxy = {corners, 3, 0.0f, nullptr};
    PhysicsDistanceProxy hull_proxy = {hull->vertices, hull->vertex_count, 0.0f, hull};
    PhysicsSimplexCache simplex = {};
    PhysicsGjkOutput gjk;
    physics_gjk_distance(&gjk, &tri_proxy, &hull_proxy, &simplex);
    // A distance of zero supplies no direction for a contact, so the manifold then stays empty.
    if (gjk.distance > 0.0f) {
        physics_manifold_point_store(manifold, 0, gjk.point_b, gjk.distance, 0);
        manifold->normal = gjk.normal;
        manifold->feature = physics_simplex_feature(&simplex);
        manifold->count = 1;
    }
    // A GJK contact has no separating axis to re-test, so the next call must search afresh.
    sat_cache_clear(cache);
}

}  // namespace QV_LEVEL_NS
