// physics_geometry.cpp: small vector, segment, triangle and rotation kernels.
#include <math.h>

#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Both vectors must be unit length, since their dot product is taken as the cosine of the turn.
quat physics_quat_from_to(v3 a, v3 b) {
    const f32 parallel = __builtin_bit_cast(f32, 0x3F7FFFEFu);  // 0.999999
    f32 d = physics_vec3_dot(a, b);
    if (d >= parallel) return physics_quat_identity();
    if (d <= -parallel) {
        // Opposite: a half turn about any axis perpendicular to a.
        v3 axis = physics_vec3_cross(v3{1, 0, 0}, a);
        // The x axis gives nothing when a lies along it; z is then perpendicular. For a = (1, 0,
        // 0) the axis becomes (0, 1, 0).
        if (physics_vec3_len_sq(axis) < 1e-6f) axis = physics_vec3_cross(v3{0, 0, 1}, a);
        axis = physics_normalize(axis);
        // The float pi/2 through glibc: w is its cosine (about -4.4e-8), not an exact 0.
        const f32 half_pi = __builtin_bit_cast(f32, 0x3FC90FDBu);
        f32 s = sinf(half_pi);
        return quat{axis.x * s, axis.y * s, axis.z * s, cosf(half_pi)};
    }
    v3 c = physics_vec3_cross(a, b);
    // Adding 1 to the cosine halves the angle once normalised. From x to y this is (0, 0, 1, 1),
    // scaled to a quarter turn about z. Near-opposite vectors would leave almost nothing to
    // normalise, hence the branch above.
    return physics_quat_normalize(quat{c.x, c.y, c.z, 1.0f + d});
}

void physics_segment_closest_points(v3 p0, v3 p1, v3 q0, v3 q1, v3* on_p, v3* on_q) {
    const f32 short_sq = 1.1920929e-5f;
    v3 d1 = physics_vec3_sub(p1, p0);
    v3 d2 = physics_vec3_sub(q1, q0);
    v3 r = physics_vec3_sub(p0, q0);
    f32 e1 = physics_vec3_dot(d1, d1);
    f32 e2 = physics_vec3_dot(d2, d2);
    f32 s = 0.0f, t = 0.0f;
    if (e1 < short_sq && e2 < short_sq) {
        // Two points.
    } else if (e1 < short_sq) {
        t = physics_clampf(physics_vec3_dot(r, d2) / e2, 0.0f, 1.0f);
    } else if (e2 < short_sq) {
        s = physics_clampf(-physics_vec3_dot(r, d1) / e1, 0.0f, 1.0f);
    } else {
        f32 b = physics_vec3_dot(d1, d2);
        f32 c = physics_vec3_dot(r, d1);
        f32 f = physics_vec3_dot(r, d2);
        f32 den = e1 * e2 - b * b;
        // Parallel segments have no unique pair: s = 0 and t follows from it.
        if (den > PHYSICS_NORMALIZE_MIN_SQ) s = physics_clampf((b * f - e2 * c) / den, 0.0f, 1.0f);
        // t is the best match for the clamped s. If t leaves its range it is clamped, and s must
        // be found again for that end of Q. For P from (0, 0, 0) to (1, 0, 0) and Q from (2, 1, 0)
        // to (2, 3, 0), s clamps to 1, t comes out -0.5 and becomes 0, and s stays 1.
        t = (b * s + f) / e2;
        if (t < 0.0f) {
            t = 0.0f;
            s = physics_clampf(-c / e1, 0.0f, 1.0f);
        } else if (t > 1.0f) {
            t = 1.0f;
            s = physics_clampf((b - c) / e1, 0.0f, 1.0f);
        }
    }
    *on_p = physics_vec3_add(p0, physics_vec3_scale(d1, s));
    *on_q = physics_vec3_add(q0, physics_vec3_scale(d2, t));
}

v3 physics_perpendicular(v3 v) {
    // For a unit v neither choice can vanish: when |x| is at most 0.5, y and z hold at least 0.75
    // of the squared length.
    v3 p = physics_absf(v.x) > 0.5f ? v3{v.y, -v.x, 0.0f} : v3{0.0f, v.z, -v.y};
    return physics_normalize(p);
}

v3 physics_normalize_length(v3 v, f32* length) {
    f32 len_sq = physics_vec3_dot(v, v);
    // Written negated so that a NaN also takes the zero result.
    if (!(len_sq > PHYSICS_NORMALIZE_MIN_SQ)) {
        *length = 0.0f;
        return v3{0, 0, 0};
    }
    *length = physics_sqrtf(len_sq);
    return physics_vec3_scale(v, 1.0f / *length);
}

// Positive when d lies on the side the normal (b - a) x (c - a) points to, 0 when the four points
// are coplanar; the size is six times the tetrahedron's volume.
f32 physics_orient3d(v3 a, v3 b, v3 c, v3 d) {
    v3 n = physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(c, a));
    return physics_vec3_dot(n, physics_vec3_sub(d, a));
}

// Tests the line through q along d, so q need not lie in the triangle's plane. The winding
// matters: d has to run with the triangle's normal, and a line that meets an edge counts as
// inside.
u32 physics_triangle_line_inside(const v3 triangle[3], v3 d, v3 q) {
    for (u32 i = 0; i < 3; i++) {
        v3 p = triangle[i];
        v3 edge = physics_vec3_sub(triangle[i == 2 ? 0 : i + 1], p);
        if (!(physics_vec3_dot(d, physics_vec3_cross(edge, physics_vec3_sub(q, p))) >= 0.0f)) return 0;
    }
    return 1;
}

// Measured from the centroid, not the circumcentre: (0, 0, 0), (3, 0, 0), (0, 3, 0) has centroid
// (1, 1, 0) and gives 5.
f32 physics_triangle_radius_sq(const v3 triangle[3]) {
    v3 centre =
        physics_vec3_scale(physics_vec3_add(physics_vec3_add(triangle[0], triangle[1]), triangle[2]), 0.33333334f);
    f32 r = physics_vec3_dist_sq(triangle[0], centre);
    r = physics_maxf(r, physics_vec3_dist_sq(triangle[1], centre));
    return physics_maxf(r, physics_vec3_dist_sq(triangle[2], centre));
}

// n is in the box's own axes. The absolute values pick the farthest corner: n = (0.6, -0.8, 0)
// with half extents (1, 2, 3) gives 2.2.
f32 physics_box_projected_radius(v3 n, v3 half_extents) {
    return physics_vec3_dot(physics_vec3_abs(n), half_extents);
}

void physics_quat_to_matrix(quat q, f32 m[9]) {
    // With the unit factor 2 a zero quaternion already gives the identity, -0 included.
    physics_quat_matrix_scaled(q, 2.0f, m);
}

void physics_segment_origin_weights(v3 a, v3 b, f32* wa, f32* wb) {
    v3 e = physics_vec3_sub(b, a);
    f32 ee = physics_vec3_dot(e, e);
    if (ee >= 1.4210855e-14f) {
        f32 t = -physics_vec3_dot(a, e) / ee;
        *wa = 1.0f - t;
        *wb = t;
        return;
    }
    // Too short to divide by: the end nearer the origin takes all the weight, b on a tie.
    u32 pick_a = physics_vec3_len_sq(b) > physics_vec3_len_sq(a);
    *wa = pick_a ? 1.0f : 0.0f;
    *wb = pick_a ? 0.0f : 1.0f;
}

Lane4 physics_abs4(Lane4 a) {
    for (u32 l = 0; l < 4; l++) a.lane[l] = physics_absf(a.lane[l]);
    return a;
}

// Works on the raw bits, so a lane of all ones in b keeps a's value and a zero lane clears it.
Lane4 physics_and4(Lane4 a, Lane4 b) {
    for (u32 l = 0; l < 4; l++)
        a.lane[l] = __builtin_bit_cast(f32, __builtin_bit_cast(u32, a.lane[l]) & __builtin_bit_cast(u32, b.lane[l]));
    return a;
}

}  // namespace QV_LEVEL_NS
