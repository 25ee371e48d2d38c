// triangle_contact.cpp: triangle against sphere, capsule and hull contacts of the collision unit.
#include "engine/physics_collision/triangle_contact.h"

#include "engine/physics_collision/physics_vec.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Serves as the starting value of the minimum and maximum searches, so the first real candidate
// replaces it.
static const f32 TRI_FLT_MAX = 3.40282347e38f;
// Limit on a squared sine or cosine, so tests can compare squared lengths without a root: 2.5e-5
// is 0.005 squared, about 0.29 degrees.
static const f32 TRI_PARALLEL_SQ = 2.5e-5f;
// At or below this distance the vector between the closest points is too short to give a
// direction, and the capsule test switches from that vector to separating axes.
static const f32 TRI_TOUCH = 1.1920929e-5f;
static const f32 TRI_POINT_SEGMENT_SQ = 1.1920929e-7f;
// The triangle corners' ids when the triangle is the clipped polygon (before the final flip).
static const u32 TRI_CORNER_IDS[3] = {0x01020100u, 0x01000101u, 0x01010102u};

namespace {

// The plane is dot(normal, x) = offset, with the normal on the side from which a, b, c run
// counter-clockwise. Every contact routine here builds one of these first and treats the normal's
// side as the front.
struct TriangleSetup {
    v3 corner[3];
    v3 edge[3];  // b - a, c - b, a - c
    v3 normal;
    f32 offset;
};

// One candidate separating axis, pointing from the triangle toward the other shape. A positive
// separation is a gap along the axis and a negative one is overlap, so the search for the best
// axis keeps the largest value.
struct TriangleAxis {
    v3 axis;
    f32 separation;
    u32 first;   // triangle face: 0; hull face: the deepest corner; edge pair: the triangle edge
    u32 second;  // triangle face: the support vertex; hull face: the face; edge pair: the half-edge
    u32 kind;
};

// Feature codes are shared with the contact output: 1 is the triangle's face, 3 to 5 the edges ab,
// bc and ca, and 6 to 8 the corners a, b and c. Code 2, a hull face, never appears in this struct.
struct ClosestPair {
    f32 distance;
    v3 on_segment;
    v3 on_triangle;
    u8 feature;
};

}  // namespace

static TriangleSetup triangle_setup(v3 a, v3 b, v3 c) {
    TriangleSetup t;
    t.corner[0] = a;
    t.corner[1] = b;
    t.corner[2] = c;
    t.edge[0] = physics_vec3_sub(b, a);
    t.edge[1] = physics_vec3_sub(c, b);
    t.edge[2] = physics_vec3_sub(a, c);
    // The normal comes from ab x ac, so swapping two corners turns the triangle's front to its
    // back. Without area there is no direction to normalize, which triangle_hull_contact detects
    // as a zero-length normal.
    t.normal = physics_vec3_normalize(physics_vec3_cross(t.edge[0], physics_vec3_sub(c, a)));
    t.offset = physics_vec3_dot(t.normal, a);
    return t;
}

// Clears the results but leaves `capacity` and the `points` storage as the caller set them. An
// early return after this call therefore reports an empty contact.
static void triangle_contact_reset(PhysicsTriangleContact* contact) {
    contact->normal = v3{0, 0, 0};
    contact->sort_key = 0.0f;
    contact->feature = 0;
    contact->needs_fallback = 0;
    contact->count = 0;
}

// Signed distance to the triangle's plane, positive in front. It is a true length because the
// normal is a unit vector.
static f32 triangle_height(const TriangleSetup* t, v3 p) {
    return physics_vec3_dot(t->normal, p) - t->offset;
}

// The side plane through edge e, pointing out of the triangle (e x n for a counter-clockwise loop).
static HullPlane triangle_side_plane(const TriangleSetup* t, u32 e) {
    // With edge (1,0,0) and normal (0,0,1) the cross product is (0,-1,0), which points away from a
    // counter-clockwise triangle lying above that edge. Clipping keeps the part behind these
    // planes, so reversing either factor would keep the wrong part.
    v3 normal = physics_vec3_normalize(physics_vec3_cross(t->edge[e], t->normal));
    return HullPlane{normal, physics_vec3_dot(normal, t->corner[e])};
}

// Lets a region test set the feature code and return its point in one statement.
static v3 closest_tagged(u8* feature, u8 code, v3 point) {
    *feature = code;
    return point;
}

// Closest point of the triangle to p and its feature by the Voronoi regions of corners and edges.
static v3 triangle_closest_point(const TriangleSetup* t, v3 p, u8* feature) {
    // Corner regions are tested first, then the edges, then the interior; the later tests rely on
    // the earlier ones having failed. For a=(0,0,0), b=(4,0,0), c=(0,4,0) and p=(1,1,3), the dots
    // d1 to d6 are 4, 4, -12, 4, 4, -12. They give vc=64, vb=64, va=128, and the result is a +
    // 0.25 ab + 0.25 ac = (1,1,0) with feature 1.
    v3 a = t->corner[0], b = t->corner[1], c = t->corner[2];
    v3 ab = t->edge[0], ac = physics_vec3_sub(c, a);
    f32 d1 = physics_vec3_dot(ab, physics_vec3_sub(p, a)), d2 = physics_vec3_dot(ac, physics_vec3_sub(p, a));
    if (d1 <= 0.0f && d2 <= 0.0f) return closest_tagged(feature, 6, a);
    f32 d3 = physics_vec3_dot(ab, physics_vec3_sub(p, b)), d4 = physics_vec3_dot(ac, physics_vec3_sub(p, b));
    if (d3 >= 0.0f && d4 <= d3) return closest_tagged(feature, 7, b);
    f32 d5 = physics_vec3_dot(ab, physics_vec3_sub(p, c)), d6 = physics_vec3_dot(ac, physics_vec3_sub(p, c));
    if (d6 >= 0.0f && d5 <= d6) return closest_tagged(feature, 8, c);
    // vc, vb and va are the barycentric weights of c, b and a before scaling. A weight at or below
    // zero puts p on or beyond the opposite edge, and the dot signs beside it confirm that p
    // projects between that edge's ends.
    f32 vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f)
        return closest_tagged(feature, 3, physics_vec3_add(a, physics_vec3_scale(ab, d1 / (d1 - d3))));
    f32 vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
        return closest_tagged(feature, 5, physics_vec3_add(a, physics_vec3_scale(ac, d2 / (d2 - d6))));
    f32 va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && d4 >= d3 && d5 >= d6) {
        f32 w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        *feature = 4;
        return physics_vec3_add(b, physics_vec3_scale(t->edge[1], w));
    }
    // The weights are divided by their sum only here, so the corner and edge results never need
    // this division.
    f32 inv = 1.0f / (va + vb + vc);
    *feature = 1;
    return physics_vec3_add(a, physics_vec3_add(physics_vec3_scale(ab, vb * inv), physics_vec3_scale(ac, vc * inv)));
}

// Parameters s and t of the closest points of the lines p + s e and q + t f; parallel lines give
// t = 0 and s the projection of q.
static void line_closest_points(v3 p, v3 e, v3 q, v3 f, f32* s, f32* t) {
    v3 w = physics_vec3_sub(p, q);
    f32 a = physics_vec3_dot(e, e), b = physics_vec3_dot(e, f), c = physics_vec3_dot(f, f);
    f32 d = physics_vec3_dot(e, w), g = physics_vec3_dot(f, w);
    f32 det = a * c - b * b;
    // det is the squared sine of the angle between the lines times both squared lengths, so it
    // vanishes for parallel lines and for a direction of zero length. In that case any t is
    // equally good, and t = 0 avoids the division.
    if (det * det < PHYSICS_NORMALIZE_MIN_SQ) {
        *s = a > 0.0f ? -d / a : 0.0f;
        *t = 0.0f;
        return;
    }
    *s = (b * g - c * d) / det;
    *t = (a * g - b * d) / det;
}

// Clamped closest points of segments p0-p1 and q0-q1; a segment shorter than 2^-23 (squared)
// counts as a point. Returns the parameter on the first segment in *s and on the second in *t.
static void segment_closest_points(v3 p0, v3 p1, v3 q0, v3 q1, f32* s, f32* t) {
    v3 e = physics_vec3_sub(p1, p0), f = physics_vec3_sub(q1, q0), w = physics_vec3_sub(p0, q0);
    f32 a = physics_vec3_dot(e, e), c = physics_vec3_dot(f, f), g = physics_vec3_dot(f, w);
    // The point cases come first because the general formula divides by both squared lengths a and
    // c.
    if (a <= TRI_POINT_SEGMENT_SQ && c <= TRI_POINT_SEGMENT_SQ) {
        *s = *t = 0.0f;
        return;
    }
    if (a <= TRI_POINT_SEGMENT_SQ) {
        *s = 0.0f;
        *t = physics_clampf(g / c, 0.0f, 1.0f);
        return;
    }
    f32 d = physics_vec3_dot(e, w);
    if (c <= TRI_POINT_SEGMENT_SQ) {
        *t = 0.0f;
        *s = physics_clampf(-d / a, 0.0f, 1.0f);
        return;
    }
    f32 b = physics_vec3_dot(e, f), det = a * c - b * b;
    // Parallel segments take s = 0 as a starting guess, and the t computed from it is then clamped
    // and fed back like any other.
    f32 sv = det > 0.0f ? physics_clampf((b * g - c * d) / det, 0.0f, 1.0f) : 0.0f;
    f32 tv = (b * sv + g) / c;
    // Clamping t moves the closest point on the first segment, so s is solved again for that end
    // of the second. With e=(2,0,0) from the origin and the second segment from (3,1,0) to
    // (3,3,0), s starts at 1.5 and clamps to 1, t comes out as -0.5 and clamps to 0, and s is
    // solved again and stays 1.
    if (tv < 0.0f) {
        tv = 0.0f;
        sv = physics_clampf(-d / a, 0.0f, 1.0f);
    } else if (tv > 1.0f) {
        tv = 1.0f;
        sv = physics_clampf((b - d) / a, 0.0f, 1.0f);
    }
    *s = sv;
    *t = tv;
}

// Replaces the kept pair when the new one is strictly closer.
static void closest_pair_keep(ClosestPair* kept, f32 distance, v3 on_segment, v3 on_triangle, u8 feature) {
    // On a tie the earlier candidate stays, so the order in which segment_triangle_closest offers
    // pairs decides the reported feature.
    if (distance < kept->distance) *kept = ClosestPair{distance, on_segment, on_triangle, feature};
}

// A crossing through the interior gives distance 0 at once. Otherwise the minimum lies at a
// segment end against the triangle or between the segment and a triangle edge, so those five
// candidates are compared.
static ClosestPair segment_triangle_closest(const TriangleSetup* t, v3 p, v3 q) {
    f32 hp = triangle_height(t, p), hq = triangle_height(t, q);
    u8 feature;
    // The ends must lie on different sides, with one of them strictly in front. This keeps hp - hq
    // nonzero for the division: heights -1 and 3 give the fraction -1 / -4 = 0.25 from p.
    if ((hp <= 0.0f && hq > 0.0f) || (hq <= 0.0f && hp > 0.0f)) {
        v3 cross = physics_vec3_add(p, physics_vec3_scale(physics_vec3_sub(q, p), hp / (hp - hq)));
        v3 on = triangle_closest_point(t, cross, &feature);
        // A plane crossing outside the interior is no hit. It falls through to the candidates
        // below, which also handle a crossing exactly on an edge or a corner.
        if (feature == 1) return ClosestPair{0.0f, on, on, 1};
    }
    v3 on_p = triangle_closest_point(t, p, &feature);
    ClosestPair kept = {physics_vec3_dist(p, on_p), p, on_p, feature};
    v3 on_q = triangle_closest_point(t, q, &feature);
    closest_pair_keep(&kept, physics_vec3_dist(q, on_q), q, on_q, feature);
    for (u32 e = 0; e < 3; e++) {
        f32 s, u;
        v3 start = t->corner[e], end = t->corner[(e + 1) % 3];
        segment_closest_points(start, end, p, q, &s, &u);
        v3 on_edge = physics_vec3_add(start, physics_vec3_scale(t->edge[e], s));
        v3 on_seg = physics_vec3_add(p, physics_vec3_scale(physics_vec3_sub(q, p), u));
        // The parameter s belongs to the triangle edge because the edge is passed as the first
        // segment. A clamped s means a corner: for edge 2 (c to a), s = 0 gives code 8 and s = 1
        // gives code 6.
        u8 code = s <= 0.0f ? (u8)(6 + e) : s >= 1.0f ? (u8)(6 + (e + 1) % 3) : (u8)(3 + e);
        closest_pair_keep(&kept, physics_vec3_dist(on_seg, on_edge), on_seg, on_edge, code);
    }
    return kept;
}

// Clips segment p-q against the triangle's three side planes; 1 when a piece survives all three.
static u32 segment_within_triangle(const TriangleSetup* t, v3 p, v3 q, PhysicsManifoldPoint piece[2]) {
    // The clip narrows `piece` in place, so its contents are the segment's surviving part only
    // when the result is 1. The separations are placeholders, and callers measure heights from the
    // points themselves.
    piece[0] = PhysicsManifoldPoint{p, 0.0f, 0};
    piece[1] = PhysicsManifoldPoint{q, 0.0f, 0x00010001u};
    for (u32 e = 0; e < 3; e++) {
        HullPlane side = triangle_side_plane(t, e);
        if (clip_segment_plane(piece, &side) < 2) return 0;
    }
    return 1;
}

// Makes one contact point from each end of the clipped piece by dropping it onto the triangle's
// plane. The separation is the height less the capsule radius, so height 0.4 and radius 0.5 give
// -0.1. Callers must pass a piece that segment_within_triangle accepted and room for two points.
static void triangle_capsule_face_contact(const TriangleSetup* t, const PhysicsManifoldPoint piece[2], f32 radius,
                                          PhysicsTriangleContact* contact) {
    for (u32 i = 0; i < 2; i++) {
        f32 h = triangle_height(t, piece[i].point);
        v3 on_plane = physics_vec3_sub(piece[i].point, physics_vec3_scale(t->normal, h));
        contact->points[i] = PhysicsManifoldPoint{on_plane, h - radius, i == 0 ? 0u : 0x00010001u};
    }
    contact->normal = t->normal;
    contact->feature = 1;
    contact->sort_key = 0.0f;
    contact->count = 2;
}

// Makes at most one point, at the triangle's closest point to the centre. The triangle is
// one-sided: a centre behind its plane gives no contact, however near it is. A gap up to `margin`
// still yields a point, with positive separation.
void triangle_sphere_contact(v3 a, v3 b, v3 c, v3 centre, f32 radius, f32 margin, PhysicsTriangleContact* contact) {
    triangle_contact_reset(contact);
    if (contact->capacity < 1) return;
    TriangleSetup t = triangle_setup(a, b, c);
    if (triangle_height(&t, centre) < 0.0f) return;
    u8 feature;
    v3 on = triangle_closest_point(&t, centre, &feature);
    f32 reach = radius + margin;
    f32 dist_sq = physics_vec3_dist_sq(centre, on);
    if (dist_sq > reach * reach) return;
    f32 d = physics_sqrtf(dist_sq);
    // A centre lying on the triangle leaves no usable direction, so the face normal takes over and
    // the division by d is not evaluated.
    contact->normal =
        dist_sq > PHYSICS_NORMALIZE_MIN_SQ ? physics_vec3_scale(physics_vec3_sub(centre, on), 1.0f / d) : t.normal;
    contact->points[0] = PhysicsManifoldPoint{on, d - radius, 0};
    contact->sort_key = dist_sq;
    contact->feature = feature;
    contact->count = 1;
}

// The best axis across a triangle edge and the segment direction d, pointing away from the
// triangle; edge -1 when every edge is parallel to the segment.
static i32 capsule_edge_axis(const TriangleSetup* t, v3 p, v3 d, v3* best_axis, f32* best_separation) {
    i32 best = -1;
    *best_separation = -TRI_FLT_MAX;
    for (u32 e = 0; e < 3; e++) {
        v3 cross = physics_vec3_cross(t->edge[e], d);
        f32 cross_sq = physics_vec3_len_sq(cross);
        // The squared cross length equals both squared lengths times the squared sine, so this
        // skips pairs within about 0.29 degrees of parallel, whose cross product has no reliable
        // direction. A segment of zero length is skipped for every edge by the same test.
        if (cross_sq <= physics_vec3_len_sq(t->edge[e]) * physics_vec3_len_sq(d) * TRI_PARALLEL_SQ) continue;
        v3 axis = physics_vec3_scale(cross, 1.0f / physics_sqrtf(cross_sq));
        v3 outward = physics_vec3_cross(t->edge[e], t->normal);
        f32 side = physics_vec3_dot(axis, outward);
        // The cross product's sign is arbitrary. The axis is turned away from the triangle across
        // this edge, and when it lies along the face normal instead, toward the front.
        if (side < 0.0f || (side == 0.0f && physics_vec3_dot(axis, t->normal) < 0.0f)) axis = physics_vec3_neg(axis);
        // Measuring at p is enough because the axis is perpendicular to the segment, so q projects
        // to the same value.
        f32 separation = physics_vec3_dot(axis, physics_vec3_sub(p, t->corner[e]));
        if (separation > *best_separation) {
            *best_separation = separation;
            *best_axis = axis;
            best = (i32)e;
        }
    }
    return best;
}

// With a measurable gap, the direction between the closest points is the normal, and two face
// points are preferred when they describe that gap well. When the segment touches or crosses the
// triangle that direction is lost, so the face and the edge axes compete instead.
void triangle_capsule_contact(v3 a, v3 b, v3 c, v3 p, v3 q, f32 radius, f32 margin, f32 slop,
                              PhysicsTriangleContact* contact) {
    triangle_contact_reset(contact);
    // The face contact writes two points without checking the capacity again, so less room than
    // that yields no contact at all.
    if (contact->capacity < 2) return;
    TriangleSetup t = triangle_setup(a, b, c);
    // The side is judged at the segment's midpoint, so a capsule with one end through the triangle
    // still collides while its middle is in front.
    if (triangle_height(&t, physics_vec3_scale(physics_vec3_add(p, q), 0.5f)) < 0.0f) return;
    ClosestPair closest = segment_triangle_closest(&t, p, q);
    f32 d = closest.distance;
    if (d > radius + margin) return;
    PhysicsManifoldPoint piece[2];
    if (d > TRI_TOUCH) {
        v3 normal = physics_vec3_scale(physics_vec3_sub(closest.on_segment, closest.on_triangle), 1.0f / d);
        // Face points are tried only when the closest direction is within about 78 degrees of the
        // face normal (cosine above 0.2) and part of the segment lies over the triangle.
        if (physics_absf(physics_vec3_dot(normal, t.normal)) > 0.2f && segment_within_triangle(&t, p, q, piece)) {
            triangle_capsule_face_contact(&t, piece, radius, contact);
            // The piece over the face can stand higher than the segment where it passes an edge or
            // a corner; the face only stands while it is within the slop of the true gap.
            f32 face = physics_minf(contact->points[0].separation, contact->points[1].separation);
            // With d = 0.3, radius 0.5 and slop 0.01 the limit is -0.19. A face separation of -0.1
            // misses it by standing too high, and the single closest point at -0.2 overwrites the
            // face result below.
            if (face <= d - radius + slop) return;
        }
        contact->points[0] = PhysicsManifoldPoint{closest.on_triangle, d - radius, 0};
        contact->normal = normal;
        contact->feature = closest.feature;
        contact->sort_key = d * d;
        contact->count = 1;
        return;
    }
    // Touching or crossing: the face and the edges as separating axes.
    f32 face = physics_minf(triangle_height(&t, p), triangle_height(&t, q));
    if (face > radius) return;
    v3 axis = {0, 0, 0};
    f32 edge_separation;
    i32 edge = capsule_edge_axis(&t, p, physics_vec3_sub(q, p), &axis, &edge_separation);
    // When no edge gave an axis, the separation is the lowest finite float, so this test passes
    // and the edge < 0 check below ends the edge path.
    if (edge_separation > radius) return;
    f32 face_separation = face - radius;
    if (segment_within_triangle(&t, p, q, piece)) {
        f32 reach = radius + margin;
        // Both points are written as soon as either end of the piece is within reach, so the other
        // may carry a separation larger than the margin.
        if (triangle_height(&t, piece[0].point) <= reach || triangle_height(&t, piece[1].point) <= reach) {
            triangle_capsule_face_contact(&t, piece, radius, contact);
            face_separation = physics_minf(contact->points[0].separation, contact->points[1].separation);
        }
    }
    // The edge must beat an existing face contact by more than the slop, which favours the
    // two-point result when they are close. With face separation -0.9, an edge value of -0.1,
    // radius 0.5 and slop 0.01, -0.89 is below -0.6, so the edge is tried.
    if (edge < 0 || (contact->count > 0 && face_separation + slop >= edge_separation - radius)) return;
    v3 start = t.corner[edge], s_dir = physics_vec3_sub(q, p);
    f32 s, u;
    line_closest_points(start, t.edge[edge], p, s_dir, &s, &u);
    // The axis belongs to infinite lines, so the edge counts only if their closest points lie on
    // both segments. Otherwise any face contact already written stands. The negated form also
    // rejects NaN.
    if (!(s >= 0.0f && s <= 1.0f && u >= 0.0f && u <= 1.0f)) return;
    v3 on_edge = physics_vec3_add(start, physics_vec3_scale(t.edge[edge], s));
    v3 on_seg = physics_vec3_add(p, physics_vec3_scale(s_dir, u));
    contact->points[0] = PhysicsManifoldPoint{
        on_edge, physics_vec3_dot(axis, physics_vec3_sub(on_seg, on_edge)) - radius, ((u32)edge << 16) | 0x100u};
    contact->normal = axis;
    contact->feature = (u8)(3 + edge);
    contact->sort_key = 0.0f;
    contact->count = 1;
}

// ---- Hull ----

// 2 when corner c beats both others along d, else 1 when b beats a, else 0.
static u32 triangle_corner_along(const TriangleSetup* t, v3 d) {
    // Ties go to the lower corner except that c must beat both, so a flat-on triangle picks the
    // same corner each time.
    f32 da = physics_vec3_dot(t->corner[0], d), db = physics_vec3_dot(t->corner[1], d);
    f32 dc = physics_vec3_dot(t->corner[2], d);
    if (dc > da && dc > db) return 2;
    return db > da ? 1 : 0;
}

// Only the hull vertex farthest against the normal matters: its height is the lowest of the whole
// hull, and so the separation along this axis.
static TriangleAxis triangle_face_axis(const TriangleSetup* t, const HullView* hull) {
    u32 v = hull_support(hull, physics_vec3_neg(t->normal));
    return TriangleAxis{t->normal, physics_vec3_dot(t->normal, hull->vertices[v]) - t->offset, 0, v,
                        PHYSICS_SAT_FACE_A};
}

// Finds the triangle corner deepest behind one hull face. Its signed distance is the separation
// along that face's normal, positive when the whole triangle is in front of the face.
static f32 hull_face_depth(const TriangleSetup* t, const HullPlane* plane, u32* corner) {
    *corner = triangle_corner_along(t, physics_vec3_neg(plane->normal));
    return plane_distance(plane, t->corner[*corner]);
}

// Hull planes face outward, toward the triangle, so the stored axis is negated to run from the
// triangle to the hull. A strict comparison keeps the lowest face index on ties. This uses only
// the corners, so it also works for a triangle without area.
static TriangleAxis triangle_hull_face_axes(const TriangleSetup* t, const HullView* hull) {
    TriangleAxis best = {v3{0, 0, 0}, -__builtin_inff(), ~0u, ~0u, PHYSICS_SAT_FACE_B};
    for (u32 f = 0; f < hull->face_count; f++) {
        u32 corner;
        f32 s = hull_face_depth(t, &hull->planes[f], &corner);
        if (s > best.separation)
            best = TriangleAxis{physics_vec3_neg(hull->planes[f].normal), s, corner, f, PHYSICS_SAT_FACE_B};
    }
    return best;
}

// The Gauss-map test of triangle edge e against the hull edge of even half-edge h: 1 with the axis
// (from the triangle toward the hull) and the separation when the pair is a candidate.
static u32 triangle_edge_axis_check(const TriangleSetup* t, const HullView* hull, u32 e, u32 h, v3* axis,
                                    f32* separation) {
    const HullHalfEdge* first = &hull->half_edges[h];
    const HullHalfEdge* second = &hull->half_edges[first->twin];
    // The hull edge is an arc between the normals of its two faces on the unit sphere, and the
    // triangle edge is a half circle from the triangle's normal to its opposite. Only crossing
    // arcs can give a separating axis, so every other pair is rejected before any square root.
    v3 na = hull->planes[first->face].normal, nb = hull->planes[second->face].normal;
    v3 origin = hull->vertices[first->origin];
    v3 dir = physics_vec3_sub(hull->vertices[second->origin], origin);
    f32 ka = physics_vec3_dot(t->edge[e], na), kb = physics_vec3_dot(t->edge[e], nb);
    // Opposite signs mean the hull's arc crosses the plane perpendicular to the triangle edge.
    // This also keeps ka - kb away from zero for the division below.
    if (!(ka * kb < 0.0f)) return 0;
    f32 along = physics_vec3_dot(t->normal, dir);
    // The previous test accepts the full circle around the edge; this one keeps only the half that
    // belongs to this edge of the triangle.
    if (!(along * ka > 0.0f)) return 0;
    // If the edge is nearly perpendicular to both face normals, it runs nearly along the hull edge
    // and the crossing point is poorly defined.
    if (physics_vec3_len_sq(t->edge[e]) * TRI_PARALLEL_SQ > physics_maxf(ka * ka, kb * kb)) return 0;
    // Blends the normals to the point perpendicular to the triangle edge. With ka = 0.3 and kb =
    // -0.1, m is 0.75 and 0.25 * 0.3 - 0.75 * 0.1 = 0.
    f32 m = ka / (ka - kb);
    v3 out = physics_vec3_normalize(physics_vec3_add(physics_vec3_scale(na, 1.0f - m), physics_vec3_scale(nb, m)));
    *separation = physics_vec3_dot(out, physics_vec3_sub(t->corner[e], origin));
    *axis = physics_vec3_neg(out);
    return 1;
}

static TriangleAxis triangle_edge_axes(const TriangleSetup* t, const HullView* hull) {
    TriangleAxis best = {v3{0, 0, 0}, -__builtin_inff(), ~0u, ~0u, PHYSICS_SAT_EDGES};
    // Stepping by two visits each hull edge once, through its even half-edge. If no pair
    // qualifies, `first` stays all ones, which triangle_hull_contact reads as no edge axis.
    for (u32 h = 0; h + 1 < hull->half_edge_count; h += 2)
        for (u32 e = 0; e < 3; e++) {
            v3 axis;
            f32 s;
            if (triangle_edge_axis_check(t, hull, e, h, &axis, &s) && s > best.separation)
                best = TriangleAxis{axis, s, e, h, PHYSICS_SAT_EDGES};
        }
    return best;
}

// Leaves `hit` alone, so the value triangle_hull_contact set before the call survives. Indices are
// stored as single bytes.
static void sat_cache_from_result(PhysicsSatCache* cache, f32 separation, const TriangleAxis* axis) {
    cache->separation = separation;
    cache->kind = (u8)axis->kind;
    cache->index_a = (u8)axis->first;
    cache->index_b = (u8)axis->second;
}

// Also resets `hit`, so a cleared cache carries nothing into the next call.
static void sat_cache_clear(PhysicsSatCache* cache) {
    *cache = PhysicsSatCache{0.0f, 0, 0, 0, 0};
}

// Writes the points of the clipped polygon (only those at or below the reference without the
// speculative flag) in loop order; when more qualify than the capacity holds, the deepest stays and
// the others are taken evenly around the loop from it, so the depth is never the part cut away.
// Returns the smallest separation among them.
static f32 triangle_write_clip(PhysicsTriangleContact* contact, const PhysicsManifoldPoint* polygon, u32 count,
                               u32 speculative, v3 project, u32 flip) {
    // The first pass counts the points that qualify and remembers the deepest one's position among
    // them, not its index in the polygon; the second pass rotates the ranks by it.
    u32 qualifying = 0, deepest = 0;
    f32 smallest = TRI_FLT_MAX;
    for (u32 i = 0; i < count; i++) {
        const PhysicsManifoldPoint* p = &polygon[i];
        if (!speculative && !(p->separation <= 0.0f)) continue;
        if (qualifying == 0 || p->separation < smallest) {
            smallest = p->separation;
            deepest = qualifying;
        }
        qualifying++;
    }
    // 64-bit values keep the rank and capacity products from overflowing.
    u64 capacity = contact->capacity, rank = 0;
    contact->count = 0;
    for (u32 i = 0; i < count; i++) {
        const PhysicsManifoldPoint* p = &polygon[i];
        if (!speculative && !(p->separation <= 0.0f)) continue;
        // Rank q past the deepest is kept when it is floor(k qualifying / capacity) for some k < capacity.
        u64 q = (rank++ + qualifying - deepest) % qualifying;
        // With 6 points and capacity 4 the kept ranks are floor(k * 6 / 4) = 0, 1, 3, 4. Rank 2
        // gives k = 2, which maps back to 3, so it is dropped; rank 5 gives k = 4 and is out of
        // range. The deepest has rank 0 and always stays.
        u64 k = (q * capacity + qualifying - 1) / qualifying;
        if (qualifying > capacity && (k >= capacity || k * qualifying / capacity != q)) continue;
        // Subtracting the separation along `project` moves a point onto the reference plane, while
        // a zero vector leaves it in place. `flip` swaps the id when the hull is the reference.
        contact->points[contact->count++] =
            PhysicsManifoldPoint{physics_vec3_sub(p->point, physics_vec3_scale(project, p->separation)), p->separation,
                                 flip ? feature_id_flip(p->id) : p->id};
    }
    return smallest;
}

// The hull's incident face clipped to the triangle's side planes, points projected onto its plane.
static f32 triangle_clip_triangle_face(const TriangleSetup* t, const HullView* hull, const TriangleAxis* axis,
                                       u32 speculative, PhysicsTriangleContact* contact) {
    // The support vertex from the axis test is the starting point for finding the hull face that
    // meets the triangle.
    u32 face = hull_incident_face(hull, t->normal, axis->second);
    u32 room = 2 * hull->half_edge_count + 6;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    PhysicsManifoldPoint* in = (PhysicsManifoldPoint*)arena_push(scope.arena, room * sizeof(*in), 16, 0);
    PhysicsManifoldPoint* out = (PhysicsManifoldPoint*)arena_push(scope.arena, room * sizeof(*out), 16, 0);
    u32 count = 0, first = hull->face_edges[face], o = first;
    // The step limit ends the walk even if the face loop never returns to its first edge, and
    // keeps the polygon inside `room`.
    for (u32 steps = 0; steps < hull->half_edge_count; steps++) {
        u32 next = hull->half_edges[o].next;
        v3 p = hull->vertices[hull->half_edges[next].origin];
        in[count++] = PhysicsManifoldPoint{p, triangle_height(t, p), 0x01000100u | o << 16 | next};
        o = next;
        if (o == first) break;
    }
    const HullPlane reference = {t->normal, t->offset};
    // Cutting a convex polygon by a plane adds at most one vertex, hence the count + 1 check. The
    // two buffers swap after every cut, so `in` always holds the latest polygon.
    for (u32 e = 0; e < 3 && count > 0 && count + 1 <= room; e++) {
        HullPlane side = triangle_side_plane(t, e);
        count = clip_polygon_plane(out, in, count, &side, e, &reference);
        PhysicsManifoldPoint* swap = in;
        in = out;
        out = swap;
    }
    // The points must be copied out before the scope ends, since both buffers live in its arena.
    f32 smallest = triangle_write_clip(contact, in, count, speculative, t->normal, 0);
    temp_alloc_scope_end(&scope);
    return smallest;
}

// The triangle clipped to the side planes of a hull face; the points stay on the triangle.
static f32 triangle_clip_hull_face(const TriangleSetup* t, const HullView* hull, const TriangleAxis* axis,
                                   u32 speculative, PhysicsTriangleContact* contact) {
    u32 face = axis->second;
    const HullPlane* plane = &hull->planes[face];
    u32 room = hull->half_edge_count + 3;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    PhysicsManifoldPoint* in = (PhysicsManifoldPoint*)arena_push(scope.arena, room * sizeof(*in), 16, 0);
    PhysicsManifoldPoint* out = (PhysicsManifoldPoint*)arena_push(scope.arena, room * sizeof(*out), 16, 0);
    u32 count = 3;
    // Separations are measured from the hull's plane here, because the hull face is the reference
    // and the triangle is the clipped shape.
    for (u32 k = 0; k < 3; k++)
        in[k] = PhysicsManifoldPoint{t->corner[k], plane_distance(plane, t->corner[k]), TRI_CORNER_IDS[k]};
    u32 first = hull->face_edges[face], h = first;
    // One cut per side of the hull face adds at most one vertex each to the three corners, which
    // is what `room` provides for.
    for (u32 steps = 0; steps < hull->half_edge_count && count > 0 && count + 1 <= room; steps++) {
        HullPlane side = hull_face_side_plane(hull, h, plane->normal);
        count = clip_polygon_plane(out, in, count, &side, h, plane);
        PhysicsManifoldPoint* swap = in;
        in = out;
        out = swap;
        h = hull->half_edges[h].next;
        if (h == first) break;
    }
    // The zero projection keeps the points on the triangle, and the flip puts the ids back in
    // triangle-first order.
    f32 smallest = triangle_write_clip(contact, in, count, speculative, v3{0, 0, 0}, 1);
    temp_alloc_scope_end(&scope);
    return smallest;
}

// Step 7 of the generator: clip with the reference, then keep the points or clear everything.
static f32 triangle_clip_reference(const TriangleSetup* t, const HullView* hull, const TriangleAxis* axis, f32 margin,
                                   u32 speculative, PhysicsSatCache* cache, PhysicsTriangleContact* contact) {
    f32 smallest = axis->kind == PHYSICS_SAT_FACE_A ? triangle_clip_triangle_face(t, hull, axis, speculative, contact)
                                                    : triangle_clip_hull_face(t, hull, axis, speculative, contact);
    // A polygon clipped away, or one whose deepest point is still beyond the margin, counts as no
    // contact. The cache is dropped too, so the next call does not start from this axis.
    if (contact->count == 0 || smallest > margin) {
        contact->count = 0;
        sat_cache_clear(cache);
        return smallest;
    }
    contact->normal = axis->kind == PHYSICS_SAT_FACE_A ? t->normal : axis->axis;
    contact->feature = axis->kind == PHYSICS_SAT_FACE_A ? 1 : 2;
    // Stores the smallest separation among the points rather than the axis test's value, so the
    // next call's comparison is between like quantities.
    sat_cache_from_result(cache, smallest, axis);
    return smallest;
}

// Makes one point on the triangle edge where it passes closest to the hull edge. If the closest
// points of the two lines fall outside either segment, it clears the cache and leaves the contact
// untouched, so callers must set the count to zero beforehand.
static void triangle_edge_contact(const TriangleSetup* t, const HullView* hull, const TriangleAxis* axis,
                                  PhysicsSatCache* cache, PhysicsTriangleContact* contact) {
    u32 e = axis->first, h = axis->second;
    v3 origin = hull->vertices[hull->half_edges[h].origin];
    v3 dir = physics_vec3_sub(hull->vertices[hull->half_edges[hull->half_edges[h].twin].origin], origin);
    f32 s, u;
    line_closest_points(t->corner[e], t->edge[e], origin, dir, &s, &u);
    if (!(s >= 0.0f && s <= 1.0f && u >= 0.0f && u <= 1.0f)) {
        sat_cache_clear(cache);
        return;
    }
    f32 separation = physics_vec3_dot(axis->axis, physics_vec3_sub(origin, t->corner[e]));
    contact->points[0] = PhysicsManifoldPoint{physics_vec3_add(t->corner[e], physics_vec3_scale(t->edge[e], s)),
                                              separation, e << 16 | h | 0x100u};
    contact->normal = axis->axis;
    contact->feature = (u8)(3 + e);
    contact->count = 1;
    sat_cache_from_result(cache, separation, axis);
}

// The cached feature of step 4: 1 when it settled the call.
static u32 triangle_cached_feature(const TriangleSetup* t, const HullView* hull, f32 margin, f32 slop, u32 speculative,
                                   PhysicsSatCache* cache, PhysicsTriangleContact* contact) {
    // Saved first because the clip and edge routines below overwrite the cache, and the change
    // since the last call is judged against this value.
    f32 cached = cache->separation;
    TriangleAxis axis;
    if (cache->kind == PHYSICS_SAT_FACE_A) {
        axis = triangle_face_axis(t, hull);
        // An axis that still separates the shapes settles the call with an empty contact, and the
        // cache stays valid for next time.
        if (axis.separation > margin) return 1;
    } else if (cache->kind == PHYSICS_SAT_FACE_B) {
        u32 face = cache->index_b, corner;
        if (face >= hull->face_count) return 0;
        f32 s = hull_face_depth(t, &hull->planes[face], &corner);
        if (s > margin) return 1;
        // Deeper than twice the slop, another axis may have become the better one, so the full
        // search decides.
        if (s < -2.0f * slop) return 0;
        axis = TriangleAxis{physics_vec3_neg(hull->planes[face].normal), s, corner, face, PHYSICS_SAT_FACE_B};
    } else if (cache->kind == PHYSICS_SAT_EDGES) {
        u32 e = cache->index_a, h = cache->index_b;
        v3 normal;
        f32 s;
        // The cached indices are checked against this hull, and h must be even, because the edge
        // test expects the even half-edge of a pair. The pair must also still cross on the sphere.
        if (e >= 3 || (h & 1) || h + 1 >= hull->half_edge_count ||
            !triangle_edge_axis_check(t, hull, e, h, &normal, &s))
            return 0;
        if (s > margin) return 1;
        // If the separation moved by the slop or more, the old pair is not assumed to be the best
        // any longer. With slop 0.01, a change from -0.02 to -0.035 forces the full search.
        if (physics_absf(cached - s) >= slop) return 0;
        axis = TriangleAxis{normal, s, e, h, PHYSICS_SAT_EDGES};
        triangle_edge_contact(t, hull, &axis, cache, contact);
        return contact->count > 0;
    } else {
        return 0;
    }
    triangle_clip_reference(t, hull, &axis, margin, speculative, cache, contact);
    // The refreshed contact is accepted only if its depth is within the slop of the cached one.
    // Otherwise the points are dropped and the caller searches every axis.
    if (contact->count > 0 && physics_absf(cached - cache->separation) < slop) return 1;
    contact->count = 0;
    return 0;
}

// Tries the cheap answers first: hull behind the triangle, then the cached feature, and then the
// full test of the triangle's face, the hull's faces and the edge pairs. An axis wider than the
// margin ends the call and is cached. Otherwise the better face is clipped, an edge contact may
// replace it, and if nothing remains `needs_fallback` is set.
void triangle_hull_contact(v3 a, v3 b, v3 c, const HullView* hull, f32 margin, f32 slop, u32 speculative,
                           PhysicsSatCache* cache, PhysicsTriangleContact* contact) {
    triangle_contact_reset(contact);
    if (contact->capacity < 4) return;
    TriangleSetup t = triangle_setup(a, b, c);
    // Without the speculative flag the margin drops to zero, so shapes with a gap between them
    // make no points.
    f32 m = speculative ? margin : 0.0f;
    if (physics_vec3_len_sq(t.normal) == 0.0f) {
        // A triangle without area has no plane to clip against or to push along: the hull's faces
        // may still show it apart, otherwise only the caller's fallback can answer.
        sat_cache_clear(cache);
        TriangleAxis hull_face = triangle_hull_face_axes(&t, hull);
        if (!(hull_face.separation > m)) contact->needs_fallback = 1;
        return;
    }
    f32 d0 = triangle_height(&t, hull->centroid);
    if (cache->kind == PHYSICS_SAT_BEHIND) {
        // The centroid has barely moved since it was found behind the triangle, so the answer
        // stands and the cached height is kept as the reference for later calls.
        if (physics_absf(cache->separation - d0) < slop) return;
        cache->kind = PHYSICS_SAT_NONE;
    }
    if (d0 < -slop) {
        *cache = PhysicsSatCache{d0, PHYSICS_SAT_BEHIND, 0, 0, 0};
        return;
    }
    // Set before the attempt so that a successful cached path returns with `hit` at 1; the line
    // after the attempt resets it for the full search.
    cache->hit = 1;
    if (cache->kind != PHYSICS_SAT_NONE) {
        if (triangle_cached_feature(&t, hull, m, slop, speculative, cache, contact)) return;
        sat_cache_clear(cache);
    }
    cache->hit = 0;

    TriangleAxis face = triangle_face_axis(&t, hull);
    // The tests run from one support query to all hull faces to all edge pairs, so a gap found
    // early spares the costlier ones.
    if (face.separation > m) return sat_cache_from_result(cache, face.separation, &face);
    TriangleAxis hull_face = triangle_hull_face_axes(&t, hull);
    if (hull_face.separation > m) return sat_cache_from_result(cache, hull_face.separation, &hull_face);
    TriangleAxis edge = triangle_edge_axes(&t, hull);
    if (edge.separation > m) return sat_cache_from_result(cache, edge.separation, &edge);

    const TriangleAxis* reference =
        face.separation > hull_face.separation || physics_vec3_dot(hull_face.axis, t.normal) < -0.25f ? &face
                                                                                                      : &hull_face;
    triangle_clip_reference(&t, hull, reference, m, speculative, cache, contact);
    if (edge.first != ~0u) {
        // A lone clipped point is a weak result, so an edge axis that is shallower by more than
        // the slop replaces it. With no points, the edge must beat both face axes.
        u32 one = contact->count == 1 && edge.separation > contact->points[0].separation + slop;
        u32 none = contact->count == 0 && edge.separation > face.separation && edge.separation > hull_face.separation;
        if (one || none) {
            contact->count = 0;
            triangle_edge_contact(&t, hull, &edge, cache, contact);
        }
    }
    if (contact->count == 0) {
        // No axis separated the shapes, yet neither clipping nor the edge pair gave a point, so
        // the caller is asked to settle the case another way.
        contact->needs_fallback = 1;
        sat_cache_clear(cache);
    }
}
