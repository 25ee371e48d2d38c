// physics_tri_round.cpp: spheres and capsules against one triangle: the closest point with its
// Voronoi region, line closest points, the segment clipped to the triangle's prism, the capsule's
// edge axis and its face and edge manifolds.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Builds the contacts of a sphere or a capsule against one triangle. Both builders clear the
// manifold through round_begin and stop with count 0 when the shape's centre lies behind the
// plane. The sphere makes one point from the closest point of the triangle. The capsule runs GJK
// on its bare segment: clearly apart, it clips the segment for a two-point face manifold or falls
// back to the GJK points; touching, it weighs the face against the edge axes.
static const f32 ROUND_FLT_MAX = 3.40282347e38f;
// Below this distance a capsule touches or crosses the triangle and separating axes decide.
static const f32 ROUND_TOUCH_DISTANCE = 1.1920929e-5f;
// A segment within this share (squared) of the plane spanned by two axes counts as parallel to it.
static const f32 ROUND_PARALLEL_SQ = 2.5e-5f;

// Tests the vertex and edge regions in turn by the signs of six dot products, and what no test
// claims lies over the face. The later tests lean on the earlier returns, so their order matters.
TriangleClosestPoint physics_triangle_closest_point(v3 p, v3 a, v3 b, v3 c) {
    v3 ab = physics_vec3_sub(b, a), ac = physics_vec3_sub(c, a);
    v3 ap = physics_vec3_sub(p, a), bp = physics_vec3_sub(p, b), cp = physics_vec3_sub(p, c);
    f32 d1 = physics_vec3_dot(ab, ap), d2 = physics_vec3_dot(ac, ap);
    f32 d3 = physics_vec3_dot(ab, bp), d4 = physics_vec3_dot(ac, bp);
    f32 d5 = physics_vec3_dot(ab, cp), d6 = physics_vec3_dot(ac, cp);
    if (d1 <= 0.0f && d2 <= 0.0f) return TriangleClosestPoint{a, TRIANGLE_FEATURE_VERTEX_A};
    // The strict d3 > 0 leaves a point level with B to the edge test below, which then gives
    // parameter d1 / (d1 - 0) = 1: the position is B but the region is edge AB.
    if (d3 > 0.0f && d3 >= d4) return TriangleClosestPoint{b, TRIANGLE_FEATURE_VERTEX_B};
    // vc, vb and va are the unnormalised barycentric weights of C, B and A; a weight at or below
    // zero puts p on the outer side of the opposite edge. d1 - d3 equals the squared length of ab,
    // so the quotient is the parameter along the edge.
    f32 vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f)
        return TriangleClosestPoint{physics_vec3_add(a, physics_vec3_scale(ab, d1 / (d1 - d3))),
                                    TRIANGLE_FEATURE_EDGE_AB};
    if (d6 >= 0.0f && d6 >= d5) return TriangleClosestPoint{c, TRIANGLE_FEATURE_VERTEX_C};
    f32 vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
        return TriangleClosestPoint{physics_vec3_add(a, physics_vec3_scale(ac, d2 / (d2 - d6))),
                                    TRIANGLE_FEATURE_EDGE_CA};
    f32 va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && d4 >= d3 && d5 >= d6) {
        // The divisor is the squared length of BC, so w runs from 0 at B to 1 at C.
        f32 w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return TriangleClosestPoint{physics_vec3_add(b, physics_vec3_scale(physics_vec3_sub(c, b), w)),
                                    TRIANGLE_FEATURE_EDGE_BC};
    }
    // With A (0,0), B (4,0), C (0,4) and p (1,1) the weights are va 128, vb 64 and vc 64; their
    // sum 256 is the squared length of ab x ac, and the result is A + ab / 4 + ac / 4 = (1,1).
    f32 sum = va + vb + vc;
    v3 q = physics_vec3_add(a, physics_vec3_scale(ab, vb / sum));
    return TriangleClosestPoint{physics_vec3_add(q, physics_vec3_scale(ac, vc / sum)), TRIANGLE_FEATURE_FACE};
}

LineClosestPoints physics_line_closest_points(v3 p, v3 e, v3 q, v3 f) {
    v3 w = physics_vec3_sub(p, q);
    f32 a = physics_vec3_dot(e, e), b = physics_vec3_dot(e, f), c = physics_vec3_dot(f, f);
    f32 d = physics_vec3_dot(e, w), g = physics_vec3_dot(f, w);
    f32 det = a * c - b * b;
    LineClosestPoints out;
    // det is a * c times the squared sine of the angle between the lines, so it vanishes as they
    // become parallel. It is squared here to match a squared threshold, and the branch then
    // projects q onto the first line instead of dividing by det.
    if (det * det < PHYSICS_NORMALIZE_MIN_SQ) {
        out.s = -d / a;
        out.t = 0.0f;
    } else {
        out.s = (b * g - c * d) / det;
        out.t = (a * g - b * d) / det;
    }
    out.on_first = physics_vec3_add(p, physics_vec3_scale(e, out.s));
    out.on_second = physics_vec3_add(q, physics_vec3_scale(f, out.t));
    return out;
}

void physics_capsule_segment_make(PhysicsManifoldPoint segment[2], v3 p0, v3 p1) {
    segment[0] = PhysicsManifoldPoint{p0, 0.0f, 0};
    // The two ids differ so that the ends can be told apart between steps. The zero distances are
    // placeholders: the face manifold measures the heights itself.
    segment[1] = PhysicsManifoldPoint{p1, 0.0f, 0x00010001u};
}

// The side plane of the edge from `start` to `end` of a triangle with normal n, pointing out of it.
static HullPlane round_side_plane(v3 start, v3 end, v3 n) {
    // Edge cross normal points outward for a triangle wound counter-clockwise about n: an edge
    // along +x with n along +z gives -y, while the interior lies toward +y.
    v3 normal = physics_vec3_cross(physics_normalize(physics_vec3_sub(end, start)), n);
    return HullPlane{normal, physics_vec3_dot(normal, start)};
}

u32 physics_segment_clip_to_triangle(PhysicsManifoldPoint segment[2], v3 a, v3 b, v3 c, v3 n) {
    const v3 starts[3] = {c, a, b}, ends[3] = {a, b, c};
    for (u32 k = 0; k < 3; k++) {
        HullPlane side = round_side_plane(starts[k], ends[k], n);
        // A failed clip may leave the segment already cut by earlier sides, so its points are
        // meant for use after a result of 1.
        if (clip_segment_plane(segment, &side) < 2) return 0;
    }
    return 1;
}

// For each edge, finds the direction perpendicular to both the edge and the segment within the
// half circle of directions in which that edge is the triangle's farthest feature. The largest
// separation wins, and on a tie the earlier edge in the order CA, AB, BC stays.
EdgeAxis physics_capsule_triangle_edge_axis(v3 a, v3 b, v3 c, TrianglePlane plane, v3 p0, v3 p1) {
    EdgeAxis best = {v3{0, 0, 0}, -ROUND_FLT_MAX, -1, -1};
    v3 n = plane.normal, d = physics_vec3_sub(p1, p0);
    f32 fn = physics_vec3_dot(d, n), d_sq = physics_vec3_len_sq(d);
    const v3 vertex[3] = {a, b, c};
    const u32 order[3] = {2, 0, 1};
    for (u32 i = 0; i < 3; i++) {
        u32 k = order[i];
        v3 start = vertex[k], edge = physics_vec3_sub(vertex[(k + 1) % 3], start);
        v3 m = physics_normalize(physics_vec3_cross(edge, n));
        f32 g = physics_vec3_dot(d, m);
        // g and fn are the segment's parts across the edge. When their combined length is below
        // 0.005 of the segment's, the segment runs along the edge and no single perpendicular
        // stands out; t would also approach 0 / 0.
        if (g * g + fn * fn < d_sq * ROUND_PARALLEL_SQ) continue;
        // The axis perpendicular to the segment on the arc from n over m to -n.
        v3 axis;
        // The sign of g * fn picks the half of the arc on which t falls between 0 and 1. With g 3
        // and fn 1, t is 0.75 and the axis 0.25 m - 0.75 n, whose dot with the segment is 0.75 -
        // 0.75 = 0.
        if (g * fn > 0.0f) {
            f32 t = g / (g + fn);
            axis = physics_vec3_sub(physics_vec3_scale(m, 1.0f - t), physics_vec3_scale(n, t));
        } else {
            f32 t = g / (g - fn);
            axis = physics_vec3_add(physics_vec3_scale(m, 1.0f - t), physics_vec3_scale(n, t));
        }
        axis = physics_normalize(axis);
        // The axis is perpendicular to segment and edge alike, so any point of either gives the
        // same value and one end of each is enough.
        f32 separation = physics_vec3_dot(axis, physics_vec3_sub(p0, start));
        if (separation > best.separation) best = EdgeAxis{axis, separation, (i32)k, 0};
    }
    return best;
}

void physics_capsule_face_manifold(TriangleManifold* manifold, const PhysicsManifoldPoint segment[2],
                                   TrianglePlane plane, f32 radius) {
    for (u32 i = 0; i < 2; i++) {
        f32 dp = physics_vec3_dot(plane.normal, segment[i].point) - plane.offset;
        // With height dp 0.3 and radius 0.5 the surface is at -0.2; moving down by 0.4 puts the
        // point at -0.1, halfway to the plane, with separation -0.2. Both points are stored
        // whatever their height.
        v3 position = physics_vec3_sub(segment[i].point, physics_vec3_scale(plane.normal, (dp + radius) * 0.5f));
        physics_manifold_point_store(manifold, i, position, dp - radius, segment[i].id);
    }
    manifold->normal = plane.normal;
    manifold->count = 2;
    manifold->feature = TRIANGLE_FEATURE_FACE;
}

void physics_capsule_edge_contact(TriangleManifold* manifold, v3 a, v3 b, v3 c, v3 n, v3 p0, v3 p1, f32 radius,
                                  const EdgeAxis* axis) {
    const v3 vertex[3] = {a, b, c};
    u32 k = (u32)axis->edge;
    v3 start = vertex[k], edge = physics_vec3_sub(vertex[(k + 1) % 3], start);
    v3 m = physics_normalize(physics_vec3_cross(edge, n));
    v3 s = physics_vec3_sub(p1, p0);
    f32 ms = physics_vec3_dot(m, s), ns = physics_vec3_dot(n, s);
    if (physics_vec3_len_sq(s) * ROUND_PARALLEL_SQ > ms * ms + ns * ns) return;
    LineClosestPoints lines = physics_line_closest_points(start, edge, p0, s);
    // Written as a negated conjunction so that a NaN parameter also returns. A face manifold
    // stored earlier stays as it was.
    if (!(lines.s >= 0.0f && lines.s <= 1.0f && lines.t >= 0.0f && lines.t <= 1.0f)) return;
    v3 surface = physics_vec3_sub(lines.on_second, physics_vec3_scale(axis->axis, radius));
    v3 position = physics_vec3_add(physics_vec3_scale(surface, 0.5f), physics_vec3_scale(lines.on_first, 0.5f));
    f32 separation = physics_vec3_dot(axis->axis, physics_vec3_sub(p0, start)) - radius;
    // The arriving edge is triangle edge k and the leaving one the capsule's segment: k = 2 packs
    // to 0x00020100.
    physics_manifold_point_store(manifold, 0, position, separation, physics_feature_id_pack(0, k, 1, 0));
    manifold->normal = axis->axis;
    manifold->count = 1;
    manifold->feature = (TriangleFeature)(TRIANGLE_FEATURE_EDGE_AB + k);
}

// Clears the builder's outputs and stores the triangle normal; returns the plane.
static TrianglePlane round_begin(TriangleManifold* manifold, v3 a, v3 b, v3 c) {
    manifold->count = 0;
    manifold->feature = TRIANGLE_FEATURE_NONE;
    manifold->sort_key = 0.0f;
    v3 n = physics_normalize(physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(c, a)));
    manifold->triangle_normal = n;
    return TrianglePlane{n, physics_vec3_dot(n, a)};
}

void physics_tri_sphere(TriangleManifold* manifold, u32 capacity, v3 a, v3 b, v3 c, v3 centre, f32 radius) {
    TrianglePlane plane = round_begin(manifold, a, b, c);
    if (capacity < 1) return;
    if (physics_vec3_dot(plane.normal, physics_vec3_sub(centre, a)) < 0.0f) return;
    TriangleClosestPoint q = physics_triangle_closest_point(centre, a, b, c);
    // With radius 0.5 the reach is 0.52, so a centre 0.51 away still gives a contact, with
    // separation +0.01.
    f32 reach = radius + TRIANGLE_CONTACT_MARGIN;
    f32 dist_sq = physics_vec3_dist_sq(centre, q.point);
    if (dist_sq > reach * reach) return;
    f32 d = physics_sqrtf(dist_sq);
    // A centre on the triangle gives no direction: the triangle's normal (zero when degenerate).
    v3 normal = d * d > PHYSICS_NORMALIZE_MIN_SQ ? physics_vec3_scale(physics_vec3_sub(centre, q.point), 1.0f / d)
                                                 : plane.normal;
    v3 surface = physics_vec3_sub(centre, physics_vec3_scale(normal, radius));
    physics_manifold_point_store(manifold, 0, physics_vec3_scale(physics_vec3_add(surface, q.point), 0.5f), d - radius,
                                 0);
    manifold->normal = normal;
    manifold->sort_key = dist_sq;
    manifold->feature = q.region;
    manifold->count = 1;
}

void physics_tri_capsule(TriangleManifold* manifold, u32 capacity, v3 a, v3 b, v3 c, v3 p0, v3 p1, f32 radius,
                         PhysicsSimplexCache* cache) {
    TrianglePlane plane = round_begin(manifold, a, b, c);
    // The face manifold writes two points without a check of its own, so the room for them is
    // settled here.
    if (capacity < 2) return;
    v3 n = plane.normal;
    v3 mid = physics_vec3_scale(physics_vec3_add(p0, p1), 0.5f);
    if (physics_vec3_dot(n, mid) - plane.offset < 0.0f) return;

    const v3 triangle[3] = {a, b, c};
    const v3 segment_ends[2] = {p0, p1};
    // The triangle must be the first proxy: physics_simplex_feature reads the cache's first index
    // set as triangle vertices, and point_a is taken as the point on the triangle.
    PhysicsDistanceProxy tri_proxy = {triangle, 3, 0.0f, nullptr};
    PhysicsDistanceProxy seg_proxy = {segment_ends, 2, 0.0f, nullptr};
    PhysicsGjkOutput gjk;
    physics_gjk_distance(&gjk, &tri_proxy, &seg_proxy, cache);
    f32 h = gjk.distance;
    if (h > radius + TRIANGLE_CONTACT_MARGIN) return;

    PhysicsManifoldPoint segment[2];
    if (h > ROUND_TOUCH_DISTANCE) {
        v3 u = physics_normalize(physics_vec3_sub(gjk.point_b, gjk.point_a));
        // Within about 78 degrees of the face normal, on either side, two points are preferred
        // because they hold a lying capsule steadier than one. Flatter directions, or a segment
        // that misses the prism, use the closest points below.
        if (physics_absf(physics_vec3_dot(u, n)) > 0.2f) {
            physics_capsule_segment_make(segment, p0, p1);
            if (physics_segment_clip_to_triangle(segment, a, b, c, n)) {
                physics_capsule_face_manifold(manifold, segment, plane, radius);
                return;
            }
        }
        v3 surface = physics_vec3_sub(gjk.point_b, physics_vec3_scale(u, radius));
        v3 position = physics_vec3_add(physics_vec3_scale(surface, 0.5f), physics_vec3_scale(gjk.point_a, 0.5f));
        physics_manifold_point_store(manifold, 0, position, h - radius, 0);
        manifold->normal = u;
        manifold->count = 1;
        manifold->feature = physics_simplex_feature(cache);
        return;
    }

    // The segment touches or crosses the triangle: the face and the edges as separating axes.
    f32 dmin = physics_minf(physics_vec3_dot(n, p0) - plane.offset, physics_vec3_dot(n, p1) - plane.offset);
    // The lower end clears the plane by more than the radius, so the triangle's normal separates
    // the shapes.
    if (dmin > radius) return;
    EdgeAxis axis = physics_capsule_triangle_edge_axis(a, b, c, plane, p0, p1);
    if (axis.separation > radius) return;
    f32 face_separation = ROUND_FLT_MAX;
    physics_capsule_segment_make(segment, p0, p1);
    if (physics_segment_clip_to_triangle(segment, a, b, c, n)) {
        f32 h0 = physics_vec3_dot(n, segment[0].point) - plane.offset;
        f32 h1 = physics_vec3_dot(n, segment[1].point) - plane.offset;
        f32 reach = radius + TRIANGLE_CONTACT_MARGIN;
        if (h0 <= reach || h1 <= reach) {
            physics_capsule_face_manifold(manifold, segment, plane, radius);
            face_separation = physics_minf(manifold->points[0].separation, manifold->points[1].separation);
        }
    }
    if (axis.edge < 0) return;
    // An edge contact replaces the face manifold when its separation is higher by more than the
    // slop, which keeps near-equal cases on the two-point face. Without a face manifold the edge
    // is tried regardless.
    if (manifold->count > 0 && !(axis.separation - radius > face_separation + PHYSICS_CONTACT_SLOP)) return;
    physics_capsule_edge_contact(manifold, a, b, c, n, p0, p1, radius, &axis);
}

}  // namespace QV_LEVEL_NS
