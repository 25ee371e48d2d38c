// physics_query.cpp: rays, casts and overlaps against one convex collider, the closed forms they
// try first, the query filter word and the slide-plane helpers.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Largest finite f32. It is the starting bound of the slab and plane scans, the unlimited distance
// in the start-of-cast test, and the "no hit" answer of the root and capsule time helpers, whose
// callers test for it by equality.
static const f32 QUERY_FLT_MAX = 3.4028235e38f;

// Feature -1 means that no face or triangle is named. The kernels below pass a zero normal
// together with fraction 0 for a start inside the shape, so a reader of a hit must not assume a
// unit normal.
PhysicsHit physics_hit_make(f32 fraction, v3 normal, v3 point) {
    PhysicsHit hit;
    hit.fraction = fraction;
    hit.normal = normal;
    hit.point = point;
    hit.feature = -1;
    return hit;
}

// Writes the rotation as three consecutive images: axes[0..2] is where x goes, [3..5] y, [6..8] z.
// A quarter turn about z (z = w = 0.7071) gives axes[0] = 0 and axes[1] = 1, so x goes to (0, 1,
// 0). The formulas give a pure rotation only for a unit quaternion, which is the caller's duty.
void physics_query_axes(const quat* q, f32 axes[9]) {
    f32 x = q->x, y = q->y, z = q->z, w = q->w;
    // An all-zero quaternion is read as the identity. The formulas would give the same matrix from
    // w = 0, since w appears only in products with x, y or z.
    if (x == 0.0f && y == 0.0f && z == 0.0f && w == 0.0f) w = 1.0f;
    // Columns of the matrix whose rows are (1 - 2y^2 - 2z^2, 2xy - 2wz, 2xz + 2wy), ...
    axes[0] = 1 - 2 * y * y - 2 * z * z;
    axes[1] = 2 * x * y + 2 * w * z;
    axes[2] = 2 * x * z - 2 * w * y;
    axes[3] = 2 * x * y - 2 * w * z;
    axes[4] = 1 - 2 * x * x - 2 * z * z;
    axes[5] = 2 * y * z + 2 * w * x;
    axes[6] = 2 * x * z + 2 * w * y;
    axes[7] = 2 * y * z - 2 * w * x;
    axes[8] = 1 - 2 * x * x - 2 * y * y;
}

static v3 query_rotate(const f32 axes[9], v3 p) {
    return v3{axes[0] * p.x + axes[3] * p.y + axes[6] * p.z, axes[1] * p.x + axes[4] * p.y + axes[7] * p.z,
              axes[2] * p.x + axes[5] * p.y + axes[8] * p.z};
}

// The comparison is negated so that NaN fails it too: NaN <= limit is false, hence refused.
// Writing it as a plain "greater than" test would let NaN through.
i32 physics_query_in_range(const f32* values, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (!(physics_absf(values[i]) <= PHYSICS_QUERY_MAX_LENGTH)) return 0;
    return 1;
}

// A bound on each component, not a test of unit length. Slightly unnormalised rotations pass; NaN
// and infinities fail through the same negated comparison as above.
i32 physics_query_rotation_in_range(const quat* q) {
    const f32 c[4] = {q->x, q->y, q->z, q->w};
    for (f32 v : c)
        if (!(physics_absf(v) <= 2.0f)) return 0;
    return 1;
}

// Reads the geometry as a flat run of floats starting at its first member, so the counts below
// depend on the member order and on the fields being packed f32s. Adding or moving a field in a
// collider means changing its count here.
i32 physics_collider_in_range(const Collider* c) {
    switch (c->type) {
        case ColliderType_Sphere:
            // Three floats of the centre, then the radius.
            return physics_query_in_range(&c->sphere.center.x, 4);
        case ColliderType_Capsule:
            // Two end points of three floats each, then the radius.
            return physics_query_in_range(&c->capsule.point_a.x, 7);
        case ColliderType_Box:
            return physics_query_in_range(&c->box.center.x, 6);
        case ColliderType_Hull: {
            // The scaled hull must stay within the range too; the queries divide points by the scale,
            // so it may be no smaller than the range's inverse either. A negative scale would turn
            // the hull inside out (its faces' normals point in), which no query reads right.
            const f32 scale = c->hull.scale;
            // Also written negated, so a NaN scale is refused along with zero, negative and
            // oversized ones. Past this line, dividing by the scale is defined.
            if (!(scale <= PHYSICS_QUERY_MAX_LENGTH && scale >= 1.0f / PHYSICS_QUERY_MAX_LENGTH)) return 0;
            if (!c->hull.hull) return 1;
            aabb b = c->hull.hull->bounds;
            // The farther of the two bounds corners from the hull's origin stands for its reach.
            // Bounds from (-1, -1, -1) to (2, 2, 2) give about 3.46, which is then multiplied by
            // the scale.
            f32 reach = physics_maxf(physics_maxf(physics_vec3_len(b.min), physics_vec3_len(b.max)), 0.0f);
            return reach * scale <= PHYSICS_QUERY_MAX_LENGTH;
        }
        default:
            // Other collider types are not judged here. The callers turn them away by type
            // afterwards, with a message of their own.
            return 1;
    }
}

// One ERROR line in "physics" with a fixed message.
static void query_log(const char* message) {
    PHYSICS_LOG(OS_LOG_ERROR, "%", fmt_arg(message));
}

// One ERROR line for input a query cannot answer: NaN reaching the kernels would trip their
// invariants, and the netcode passes values remote players influence.
static i32 query_refuse_non_finite(const char* operation) {
    // Returns 0 so that a caller can write "return query_refuse_non_finite(...)" and report a miss
    // in one statement.
    PHYSICS_LOG(OS_LOG_ERROR, "%: a non-finite or out-of-range position, rotation, translation, radius or max_fraction",
                fmt_arg(operation));
    return 0;
}

static i32 query_convex_kind(const Collider* c) {
    return c->type == ColliderType_Sphere || c->type == ColliderType_Capsule || c->type == ColliderType_Box ||
           c->type == ColliderType_Hull;
}

// ---- Rays ----

i32 physics_ray_sphere(v3 centre, f32 radius, v3 origin, v3 translation, f32 max_fraction, PhysicsHit* out) {
    // Finds the point of closest approach first and steps back by half the chord, instead of
    // solving a quadratic in the origin's distance. With centre 0, radius 1, origin (-3, 0, 0) and
    // translation (4, 0, 0): a = -3, dist_sq = 0, h = 3 - 1 = 2, so the fraction is 2 / 4 = 0.5
    // and the normal (-1, 0, 0).
    v3 m = physics_vec3_sub(origin, centre);
    f32 length = physics_vec3_len(translation), r_sq = radius * radius;
    if (length != 0.0f) {
        v3 u = physics_vec3_scale(translation, 1.0f / length);
        f32 a = physics_vec3_dot(u, m);
        // Squared distance from the centre to the ray's line, taken from the perpendicular vector
        // itself. The shorter |m|^2 - a^2 would subtract two large squares and lose the digits
        // that matter far from the sphere.
        f32 dist_sq = physics_vec3_len_sq(physics_vec3_sub(m, physics_vec3_scale(u, a)));
        // This may return before the inside test below because a start inside the sphere can't
        // have a line that misses it.
        if (r_sq < dist_sq) return 0;
        // Distance along the unit direction to the entry point. It is negative when the origin is
        // inside the sphere or already past it.
        f32 h = -a - physics_sqrtf(r_sq - dist_sq);
        // A negative maximum reaches nothing ahead (its product with a short translation can
        // round to -0, which an entry at 0 would pass).
        if (h >= 0.0f && max_fraction >= 0.0f && h <= length * max_fraction) {
            // A sphere of radius 0 is met at its centre, with no surface to take a normal from:
            // it faces the ray.
            v3 n = radius > 0.0f ? physics_vec3_scale(physics_vec3_add(m, physics_vec3_scale(u, h)), 1.0f / radius)
                                 : physics_vec3_neg(u);
            *out = physics_hit_make(physics_minf(h / length, max_fraction), n,
                                    physics_vec3_add(centre, physics_vec3_scale(n, radius)));
            return 1;
        }
    }
    // Entry behind the origin or beyond the maximum: only a start strictly inside hits.
    if (physics_vec3_len_sq(m) >= r_sq) return 0;
    *out = physics_hit_make(0.0f, v3{0, 0, 0}, origin);
    return 1;
}

// Roots of k2 t^2 + k1 t + c in the cancellation-free form; the smaller root when it is >= 0.
static f32 query_quadratic_first(f32 k2, f32 k1, f32 c) {
    f32 lo, hi;
    // With no quadratic term the equation is linear; with no linear term either, nothing moves and
    // there is no root to report.
    if (k2 == 0.0f) {
        if (k1 == 0.0f) return QUERY_FLT_MAX;
        lo = hi = -c / k1;
    } else {
        f32 disc = k1 * k1 - 4.0f * k2 * c;
        if (disc < 0.0f) return QUERY_FLT_MAX;
        // Adds the square root with the sign of k1, so the two terms never cancel; the other root
        // then follows from the product of the roots, c / k2. For t^2 - 5t + 6: disc = 1, q = 3,
        // r1 = 3, r2 = 6 / 3 = 2, and the answer is 2.
        f32 q = -(k1 + (k1 < 0.0f ? -1.0f : 1.0f) * physics_sqrtf(disc)) * 0.5f;
        // q is 0 only when both roots are 0, and c / q would then be 0 / 0.
        f32 r1 = q / k2, r2 = q != 0.0f ? c / q : r1;
        lo = physics_minf(r1, r2);
        hi = physics_maxf(r1, r2);
    }
    (void)hi;
    // The capsule code calls this only with c > 0, where both roots share a sign, so a negative
    // smaller root means that the sphere lies wholly behind the origin.
    return lo >= 0.0f ? lo : QUERY_FLT_MAX;
}

// Meets the endless cylinder around the segment first, then keeps that time if it falls between
// the ends, or else tries one end sphere. Returns a fraction of the translation, 0 for a start
// inside, QUERY_FLT_MAX for a miss; no maximum is applied here. segment_sq must be the squared
// length of segment and above 0, because it divides.
f32 physics_ray_capsule_toi(v3 origin, v3 translation, v3 start, v3 segment, f32 segment_sq, f32 radius_sq) {
    v3 d = translation, s = segment, m = physics_vec3_sub(origin, start);
    f32 ss = segment_sq, sm = physics_vec3_dot(s, m), sd = physics_vec3_dot(s, d);
    // The parts of m and d across the segment: near the cylinder |mp| is near the radius, so no
    // two squares of the origin's distance cancel (they did, by metres at a few hundred away).
    v3 mp = physics_vec3_sub(m, physics_vec3_scale(s, sm / ss)),
       dp = physics_vec3_sub(d, physics_vec3_scale(s, sd / ss));
    // Above 0 when the origin is outside the endless cylinder. Otherwise v stays 0 and the rest
    // works from the start itself.
    f32 c = (physics_vec3_len_sq(mp) - radius_sq) * ss;
    f32 v = 0.0f;
    if (c > 0.0f) {
        f32 w = physics_vec3_dot(dp, mp) * ss;
        // Outside the cylinder and moving away from the axis or parallel to it: neither the side
        // nor an end sphere can be reached, as both end spheres lie within the cylinder.
        if (w >= 0.0f) return QUERY_FLT_MAX;
        // w^2 - |dp|^2 ss c = ss^2 (r^2 |dp|^2 - |dp x mp|^2)
        f32 disc = (radius_sq * physics_vec3_len_sq(dp) - physics_vec3_len_sq(physics_vec3_cross(dp, mp))) * ss * ss;
        if (disc < 0.0f) return QUERY_FLT_MAX;
        // The smaller root in its conjugate form. w is negative here, so the denominator is a sum
        // of positive terms, with no cancellation and no division by the squared speed. Segment
        // (0, 0, 0) to (0, 0, 2), radius 1, origin (-3, 0, 1), translation (4, 0, 0): c = 32, w =
        // -48, disc = 256, v = 32 / (16 + 48) = 0.5.
        v = c / (physics_sqrtf(disc) - w);
    }
    // Position along the segment at time v, still multiplied by the squared length; that is why
    // the valid range is 0 to ss and not 0 to 1.
    f32 h = v * sd + sm;
    if (h >= 0.0f && h <= ss) return v;
    // Past an end of the cylinder: the end sphere.
    v3 end = h < 0.0f ? start : physics_vec3_add(start, s);
    v3 me = physics_vec3_sub(origin, end);
    f32 ce = physics_vec3_len_sq(me) - radius_sq;
    // Starting in the end sphere counts as inside. It also guarantees the positive constant term
    // that the root helper's answer is read with.
    if (ce <= 0.0f) return 0.0f;
    return query_quadratic_first(physics_vec3_len_sq(d), 2.0f * physics_vec3_dot(me, d), ce);
}

i32 physics_ray_capsule(v3 a, v3 b, f32 radius, v3 origin, v3 translation, f32 max_fraction, PhysicsHit* out) {
    v3 s = physics_vec3_sub(b, a);
    f32 ss = physics_vec3_len_sq(s);
    // Segments shorter than about 0.00005 become a sphere at their midpoint, since the capsule
    // kernel divides by the squared length.
    if (ss < 2.4999998e-9f)
        return physics_ray_sphere(physics_vec3_scale(physics_vec3_add(a, b), 0.5f), radius, origin, translation,
                                  max_fraction, out);
    f32 t = physics_ray_capsule_toi(origin, translation, a, s, ss, radius * radius);
    // A miss reads as QUERY_FLT_MAX, which the largest finite maximum would not exclude.
    if (t == QUERY_FLT_MAX || max_fraction < t) return 0;
    if (t != 0.0f) {
        v3 p = physics_vec3_add(origin, physics_vec3_scale(translation, t));
        // Projects the hit back on the segment, clamped to its ends, so one formula gives the
        // normal on both the side and the end spheres. The hit point is then rebuilt from the core
        // point, which puts it at the radius exactly and not where t rounded to.
        f32 k = physics_clampf(physics_vec3_dot(physics_vec3_sub(p, a), s) / ss, 0.0f, 1.0f);
        v3 q = physics_vec3_add(a, physics_vec3_scale(s, k));
        v3 n = physics_vec3_scale(physics_vec3_sub(p, q), 1.0f / radius);
        *out = physics_hit_make(t, n, physics_vec3_add(q, physics_vec3_scale(n, radius)));
    } else {
        *out = physics_hit_make(0.0f, v3{0, 0, 0}, origin);
    }
    return 1;
}

// The slab test of a ray against an axis-aligned box: 0 for a miss, else 1 with the entry bound,
// the exit bound and the entry axis (-1 when no axis bounded the entry).
static i32 query_slabs(v3 centre, v3 half, v3 origin, v3 translation, f32* t_min, f32* t_max, i32* axis) {
    f32 lo = -QUERY_FLT_MAX, hi = QUERY_FLT_MAX;
    i32 entry = -1;
    for (u32 k = 0; k < 3; k++) {
        f32 e = physics_vec3_component(origin, k) - physics_vec3_component(centre, k);
        f32 h = physics_vec3_component(half, k), d = physics_vec3_component(translation, k);
        // The ray runs parallel to this slab: it is inside for its whole length or never, and
        // dividing by d would overflow. An origin exactly on the face stays in.
        if (physics_absf(d) <= 1e-20f) {
            if (e < -h || e > h) return 0;
            continue;
        }
        // Times at the two faces, in either order depending on the sign of d, hence the sorting
        // below. Half extent 1, e = -3, d = 4 gives t1 = 0.5 and t2 = 1.
        f32 t1 = (-h - e) / d, t2 = (h - e) / d;
        f32 near = physics_minf(t1, t2), far = physics_maxf(t1, t2);
        hi = physics_minf(hi, far);
        // Strict, so when two axes are entered at the same time (a ray through an edge) the lower
        // axis gives the normal.
        if (near > lo) {
            lo = near;
            entry = (i32)k;
        }
    }
    // Either the slabs are never all occupied at once, or the box lies wholly behind the origin.
    // The entry bound may still be negative on success, for a start inside; callers handle that.
    if (lo > hi || hi < 0.0f) return 0;
    *t_min = lo;
    *t_max = hi;
    *axis = entry;
    return 1;
}

i32 physics_ray_box(v3 centre, v3 half_extents, v3 origin, v3 translation, f32 max_fraction, PhysicsHit* out) {
    f32 t_min, t_max;
    i32 axis;
    if (!query_slabs(centre, half_extents, origin, translation, &t_min, &t_max, &axis)) return 0;
    // An entry at or before the origin means a start in or on the box, reported at fraction 0
    // without a normal. axis is -1 when the translation is near zero on all three axes.
    if (t_min <= 0.0f || axis < 0) {
        *out = physics_hit_make(0.0f, v3{0, 0, 0}, origin);
        return 1;
    }
    if (t_min > max_fraction) return 0;
    f32 n[3] = {0, 0, 0};
    // The face entered looks against the motion: a ray travelling along +x enters through the face
    // whose normal is -x.
    n[axis] = physics_vec3_component(translation, (u32)axis) > 0.0f ? -1.0f : 1.0f;
    *out =
        physics_hit_make(t_min, v3{n[0], n[1], n[2]}, physics_vec3_add(origin, physics_vec3_scale(translation, t_min)));
    return 1;
}

// Lanes beyond the last plane get a huge offset. Their numerator is then far below zero, so a lane
// with a near-zero normal can't be taken for a plane that the ray runs outside of.
void physics_gather_plane_offsets(f32 out[4], const HullPlane* planes, u32 first, u32 plane_count) {
    for (u32 l = 0; l < 4; l++) out[l] = first + l < plane_count ? planes[first + l].offset : QUERY_FLT_MAX;
}

// Clips the ray against half-spaces: entering planes raise t_enter, leaving ones lower t_exit. It
// only gathers the bounds; the caller decides on a hit from t_exit >= t_enter, no parallel miss
// and its own maximum. The normals come from the three columns, the offsets from the plane array,
// and both must use the same plane order.
void physics_ray_planes(PhysicsPlaneClip* out, const HullPlane* planes, const f32* nx, const f32* ny, const f32* nz,
                        u32 first, u32 end, u32 plane_count, v3 origin, v3 translation) {
    // Four column entries per step at every level (the columns are padded to four, never to eight);
    // with strict comparisons in plane order the largest entry wins and ties keep the lowest plane,
    // the same answer any lane width gives.
    f32 t_enter = 0.0f, t_exit = QUERY_FLT_MAX;
    i32 plane = -1, parallel_miss = 0;
    for (u32 i = first; i < end; i += 4) {
        f32 offsets[4];
        physics_gather_plane_offsets(offsets, planes, i, plane_count);
        for (u32 l = 0; l < 4 && i + l < end; l++) {
            v3 n = {nx[i + l], ny[i + l], nz[i + l]};
            f32 num = physics_vec3_dot(n, origin) - offsets[l];
            f32 den = physics_vec3_dot(n, translation);
            // Moves the divisor at least 1e-12 away from zero, so t is computable before the
            // branches decide whether it is used at all.
            f32 pushed = den < 0.0f ? physics_minf(den, -1e-12f) : physics_maxf(den, 1e-12f);
            f32 t = -num / pushed;
            if (den < -1e-12f) {
                if (t > t_enter) {
                    t_enter = t;
                    plane = (i32)(i + l);
                }
            } else if (den > 1e-12f) {
                // The exit side needs no plane index, since a hit takes its normal from the
                // entered plane.
                t_exit = physics_minf(t_exit, t);
            } else if (num > 0.0f) {
                parallel_miss = 1;
            }
        }
    }
    out->t_enter = t_enter;
    out->t_exit = t_exit;
    out->plane = plane;
    out->parallel_miss = parallel_miss;
}

// Takes the ray into the hull's unscaled frame instead of scaling each plane. Origin and
// translation shrink alike, so fractions are the same in both frames, and a uniform scale leaves
// the normals alone; only the hit point is worked out from the caller's own ray.
i32 physics_ray_hull(const PhysicsHullBlob* hull, f32 scale, v3 origin, v3 translation, f32 max_fraction,
                     PhysicsHit* out) {
    HullView view = hull_view_from_blob(hull);
    f32 inv = 1.0f / scale;
    // Face count rounded up to a multiple of four, the stride between the x, y and z columns: 6
    // faces give 8, so the columns start at n, n + 8 and n + 16.
    u32 padded = (view.face_count + 3) & ~3u;
    const f32* n = view.normal_soa;
    PhysicsPlaneClip clip;
    physics_ray_planes(&clip, view.planes, n, n + padded, n + 2 * padded, 0, padded, view.face_count,
                       physics_vec3_scale(origin, inv), physics_vec3_scale(translation, inv));
    // t_enter is never below 0, so this also drops a hull that lies behind the origin (negative
    // t_exit) and any negative maximum.
    if (clip.parallel_miss || clip.t_exit < clip.t_enter || max_fraction < clip.t_enter) return 0;
    if (clip.t_enter <= 0.0f || clip.plane < 0) {
        *out = physics_hit_make(0.0f, v3{0, 0, 0}, origin);
    } else {
        *out = physics_hit_make(clip.t_enter, view.planes[clip.plane].normal,
                                physics_vec3_add(origin, physics_vec3_scale(translation, clip.t_enter)));
    }
    return 1;
}

// Checks the whole input before the type switch, so the kernels see bounded numbers only. The ray
// must already be in the target's own frame, as no placement of the target is applied.
i32 physics_ray_convex(const Collider* target, const v3* origin, const v3* translation, f32 max_fraction,
                       PhysicsHit* out) {
    if (!physics_query_in_range(&origin->x, 3) || !physics_query_in_range(&translation->x, 3) ||
        !__builtin_isfinite(max_fraction) || !physics_collider_in_range(target))
        return query_refuse_non_finite("physics_ray_convex");
    switch (target->type) {
        case ColliderType_Sphere:
            return physics_ray_sphere(target->sphere.center, target->sphere.radius, *origin, *translation, max_fraction,
                                      out);
        case ColliderType_Capsule:
            return physics_ray_capsule(target->capsule.point_a, target->capsule.point_b, target->capsule.radius,
                                       *origin, *translation, max_fraction, out);
        case ColliderType_Box:
            return physics_ray_box(target->box.center, target->box.half_size, *origin, *translation, max_fraction, out);
        case ColliderType_Hull:
            return physics_ray_hull(target->hull.hull, target->hull.scale, *origin, *translation, max_fraction, out);
        default:
            query_log("physics_ray_convex: a sphere, capsule, box or hull target");
            return 0;
    }
}

// ---- Casts ----

i32 physics_cast_sphere_box(v3 box_centre, v3 half_extents, v3 centre, f32 radius, v3 translation, f32 max_fraction,
                            PhysicsHit* out) {
    v3 o = physics_vec3_sub(centre, box_centre), h = half_extents, d = translation;
    v3 c = physics_vec3_min(physics_vec3_max(o, physics_vec3_neg(h)), h);
    v3 gap = physics_vec3_sub(o, c);
    // The sphere touches or overlaps at the start. gap runs from the box to the centre, so a
    // positive product with the translation means it is leaving and does not hit. A centre inside
    // the box has a zero gap and hits in any direction.
    if (physics_vec3_len_sq(gap) <= radius * radius) {
        if (physics_vec3_dot(gap, d) > 0.0f) return 0;
        *out = physics_hit_make(0.0f, v3{0, 0, 0}, physics_vec3_add(c, box_centre));
        return 1;
    }
    // A sphere of radius 0 is a point, with no rounding to take a normal from: a ray.
    if (!(radius > 0.0f)) return physics_ray_box(box_centre, half_extents, centre, translation, max_fraction, out);
    f32 t_min, t_max;
    i32 axis;
    v3 zero = {0, 0, 0};
    if (!query_slabs(zero, physics_vec3_add(h, physics_vec3_splat(radius)), o, d, &t_min, &t_max, &axis)) return 0;
    // A start apart from the box yet inside the grown box lies beside an edge or a corner: the
    // grown box was entered behind it, and the regions are read where the cast begins.
    f32 b = physics_maxf(t_min, 0.0f);
    if (max_fraction < b) return 0;
    v3 at = physics_vec3_add(o, physics_vec3_scale(d, b));
    u32 flags = 0, flagged = 0;
    // Marks the axes on which the centre lies beyond the original box. One such axis means a flat
    // face, where the grown box is already exact; two mean an edge, three a corner.
    for (u32 k = 0; k < 3; k++)
        if (physics_absf(physics_vec3_component(at, k)) > physics_vec3_component(h, k)) {
            flags |= 1u << k;
            flagged++;
        }
    if (flagged >= 2) {
        // A rounded edge or corner: the edges through the corner the centre is nearest, as capsules.
        f32 corner_c[3], hk[3] = {h.x, h.y, h.z};
        for (u32 k = 0; k < 3; k++) corner_c[k] = physics_vec3_component(at, k) > 0.0f ? hk[k] : -hk[k];
        v3 corner = {corner_c[0], corner_c[1], corner_c[2]};
        b = QUERY_FLT_MAX;
        for (u32 k = 0; k < 3; k++) {
            // The pair of flagged axes other than k: the edge runs along axis k.
            u32 i = (k + 1) % 3, j = (k + 2) % 3;
            // With x and y flagged only k = 2 passes, so one edge along z is tried. At a corner
            // all three edges pass and the earliest hit wins.
            if (!((flags >> i) & 1) || !((flags >> j) & 1)) continue;
            f32 e[3] = {0, 0, 0};
            // From the chosen corner to the opposite end of the same edge: a corner at +h gives a
            // step of -2h along k.
            e[k] = -2.0f * corner_c[k];
            v3 edge = {e[0], e[1], e[2]};
            f32 len_sq = physics_vec3_len_sq(edge);
            b = physics_minf(b, physics_ray_capsule_toi(o, d, corner, edge, len_sq, radius * radius));
        }
        // The square edge of the grown box was hit but the rounded one was not, or it is reached
        // only beyond the maximum.
        if (b == QUERY_FLT_MAX || max_fraction < b) return 0;
        at = physics_vec3_add(o, physics_vec3_scale(d, b));
    }
    // The closest point on the original box. The centre is one radius away from it at impact, so
    // dividing by the radius gives the normal.
    v3 q = physics_vec3_min(physics_vec3_max(at, physics_vec3_neg(h)), h);
    *out = physics_hit_make(b, physics_vec3_scale(physics_vec3_sub(at, q), 1.0f / radius),
                            physics_vec3_add(q, box_centre));
    return 1;
}

// A cast that starts in contact leaves the target when the cores only touch (within the cast's
// tolerance of 1e-4) and the shape moves off the target's surface; cores that overlap deeper hit
// whatever the translation. The cast's own direction tells neither inside an overlap: without a
// radius it is an older search vector, whose sign there is arbitrary.
static i32 query_start_leaves(const Collider* target, const Collider* shape, const v3* position, const quat* rotation,
                              const v3* translation, f32 radius) {
    PhysicsClosestPoint gap;
    // No distance result means that nothing shows the shape leaving, so the hit stands.
    if (!physics_distance_convex(target, shape, position, rotation, QUERY_FLT_MAX, &gap)) return 0;
    if (gap.normal.x == 0.0f && gap.normal.y == 0.0f && gap.normal.z == 0.0f) {
        // Shapes that touch exactly give no normal: the shape moved the tolerance along its way
        // has parted from the target when it leaves.
        f32 length = physics_vec3_len(*translation);
        // Without motion there is no leaving, and the division below needs a length.
        if (!(length > 0.0f)) return 0;
        v3 ahead = physics_vec3_add(*position, physics_vec3_scale(*translation, 1e-4f / length));
        if (!physics_distance_convex(target, shape, &ahead, rotation, QUERY_FLT_MAX, &gap)) return 0;
        return gap.distance + radius > 0.0f && physics_vec3_dot(gap.normal, *translation) > 0.0f;
    }
    return gap.distance + radius > -1e-4f && physics_vec3_dot(gap.normal, *translation) > 0.0f;
}

i32 physics_query_cast_in_range(const v3* position, const quat* rotation, const v3* translation, f32 max_fraction) {
    return physics_query_in_range(&position->x, 3) && physics_query_rotation_in_range(rotation) &&
           physics_query_in_range(&translation->x, 3) && __builtin_isfinite(max_fraction);
}

// Sphere pairs and sphere against box use closed forms; the rest go through the GJK cast. The
// target stays in its own frame, so position, rotation and translation must be given relative to
// it. On a miss the closed forms and the GJK path return before a hit is written.
i32 physics_cast_convex(const Collider* target, const Collider* shape, const v3* position, const quat* rotation,
                        const v3* translation, f32 max_fraction, PhysicsHit* out) {
    if (!physics_query_cast_in_range(position, rotation, translation, max_fraction) ||
        !physics_collider_in_range(target) || !physics_collider_in_range(shape))
        return query_refuse_non_finite("physics_cast_convex");
    if (!query_convex_kind(target) || !query_convex_kind(shape)) {
        query_log("physics_cast_convex: sphere, capsule, box or hull shapes and targets");
        return 0;
    }
    f32 axes[9];
    physics_query_axes(rotation, axes);
    if (shape->type == ColliderType_Sphere) {
        v3 c = physics_vec3_add(query_rotate(axes, shape->sphere.center), *position);
        if (target->type == ColliderType_Sphere) {
            // Casting a sphere at a sphere equals casting its centre at one of the summed radii.
            if (!physics_ray_sphere(target->sphere.center, shape->sphere.radius + target->sphere.radius, c,
                                    *translation, max_fraction, out))
                return 0;
            // The ray put the point on the enlarged sphere; it is moved to the target's real
            // surface. With radii 1 and 2 it goes from 3 to 2 units from the target's centre.
            if (out->fraction > 0.0f)
                out->point =
                    physics_vec3_add(target->sphere.center, physics_vec3_scale(out->normal, target->sphere.radius));
            return 1;
        }
        if (target->type == ColliderType_Box)
            return physics_cast_sphere_box(target->box.center, target->box.half_size, c, shape->sphere.radius,
                                           *translation, max_fraction, out);
    }
    PhysicsGjkShape moving = {}, fixed = {};
    physics_gjk_shape_from_collider(shape, position, axes, &moving);
    physics_gjk_shape_local(target, &fixed);
    // Goes in as the maximum and comes back as the fraction of impact.
    f32 fraction = max_fraction;
    v3 point, direction;
    if (!physics_gjk_cast(&moving, &fixed, translation, &fraction, &point, &direction)) return 0;
    // A touching shape that moves away does not hit.
    f32 radius = moving.radius + fixed.radius;
    if (fraction > 0.0f ? physics_vec3_dot(direction, *translation) < 0.0f
                        : query_start_leaves(target, shape, position, rotation, translation, radius))
        return 0;
    // direction runs along the motion towards the target, so its opposite is the normal facing the
    // shape. At fraction 0 it is not used, for the reason given at query_start_leaves.
    v3 normal = fraction > 0.0f ? physics_vec3_normalize(physics_vec3_neg(direction)) : v3{0, 0, 0};
    *out = physics_hit_make(fraction, normal, point);
    return 1;
}

// ---- Overlaps ----

f32 physics_segment_segment_distance_sq(v3 p1, v3 q1, v3 p2, v3 q2) {
    v3 c1, c2;
    physics_segment_closest_points(p1, q1, p2, q2, &c1, &c2);
    return physics_vec3_dist_sq(c1, c2);
}

// Turns the centre into the box's frame by dot products with its axes, the inverse of query_rotate
// for a rotation, then compares it with its clamped copy. A centre inside the box clamps to
// itself, so the distance is 0 and it overlaps.
i32 physics_sphere_box_overlap(v3 centre, f32 radius, v3 box_centre, const f32 axes[9], v3 half_extents) {
    v3 d = physics_vec3_sub(centre, box_centre);
    v3 local = {d.x * axes[0] + d.y * axes[1] + d.z * axes[2], d.x * axes[3] + d.y * axes[4] + d.z * axes[5],
                d.x * axes[6] + d.y * axes[7] + d.z * axes[8]};
    v3 q = physics_vec3_min(physics_vec3_max(local, physics_vec3_neg(half_extents)), half_extents);
    return physics_vec3_dist_sq(local, q) <= radius * radius;
}

// Separating axis test on the 15 candidate directions of two boxes; box A is aligned with the
// frame and `axes` turns B. One separating direction is enough to return 0, and equality counts as
// touching. The 1e-6 terms only enlarge the radii, so the test leans slightly towards overlap.
i32 physics_box_box_overlap(v3 centre_a, v3 half_a, v3 centre_b, const f32 axes[9], v3 half_b) {
    // r[i][j]: component i of B's axis j; the absolute terms get 1e-6 so that near-parallel edges
    // never produce a zero cross product that would miss a separation.
    f32 r[3][3], ar[3][3];
    for (u32 i = 0; i < 3; i++)
        for (u32 j = 0; j < 3; j++) {
            r[i][j] = axes[3 * j + i];
            ar[i][j] = physics_absf(r[i][j]) + 1e-6f;
        }
    v3 tv = physics_vec3_sub(centre_b, centre_a);
    const f32 t[3] = {tv.x, tv.y, tv.z}, a[3] = {half_a.x, half_a.y, half_a.z}, b[3] = {half_b.x, half_b.y, half_b.z};
    // A's three face normals: the centre distance along each against A's half extent plus B's
    // projected one.
    for (u32 i = 0; i < 3; i++) {
        f32 rb = b[0] * ar[i][0] + b[1] * ar[i][1] + b[2] * ar[i][2];
        if (physics_absf(t[i]) > a[i] + rb) return 0;
    }
    // B's three face normals, with the centre offset projected on them.
    for (u32 j = 0; j < 3; j++) {
        f32 ra = a[0] * ar[0][j] + a[1] * ar[1][j] + a[2] * ar[2][j];
        f32 tj = t[0] * r[0][j] + t[1] * r[1][j] + t[2] * r[2][j];
        if (physics_absf(tj) > ra + b[j]) return 0;
    }
    // The nine cross products of an edge of A with an edge of B. Each has a zero component along
    // A's axis i, which is why only the two other indices of each box occur in the sums.
    for (u32 i = 0; i < 3; i++) {
        u32 i1 = (i + 1) % 3, i2 = (i + 2) % 3;
        for (u32 j = 0; j < 3; j++) {
            u32 j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            f32 ra = a[i1] * ar[i2][j] + a[i2] * ar[i1][j];
            f32 rb = b[j1] * ar[i][j2] + b[j2] * ar[i][j1];
            f32 tl = t[i2] * r[i1][j] - t[i1] * r[i2][j];
            if (physics_absf(tl) > ra + rb) return 0;
        }
    }
    return 1;
}

// A sphere (centre c, radius r) against a sphere, capsule or box placed by `axes` and `position`
// (identity and zero for a target as stored): 1 for overlap, touching included.
static i32 query_sphere_overlap(v3 c, f32 r, const Collider* other, const f32 axes[9], v3 position) {
    switch (other->type) {
        case ColliderType_Sphere: {
            f32 sum = r + other->sphere.radius;
            v3 oc = physics_vec3_add(query_rotate(axes, other->sphere.center), position);
            return physics_vec3_dist_sq(c, oc) <= sum * sum;
        }
        case ColliderType_Capsule: {
            f32 sum = r + other->capsule.radius;
            v3 a = physics_vec3_add(query_rotate(axes, other->capsule.point_a), position);
            v3 b = physics_vec3_add(query_rotate(axes, other->capsule.point_b), position);
            v3 q;
            segment_closest_point(&q, a, b, c);
            return physics_vec3_dist_sq(c, q) <= sum * sum;
        }
        // Reads the collider as a box, so callers must keep hulls out; physics_overlap_convex
        // tests for them before each call.
        default: {
            v3 bc = physics_vec3_add(query_rotate(axes, other->box.center), position);
            return physics_sphere_box_overlap(c, r, bc, axes, other->box.half_size);
        }
    }
}

// Closed forms for pairs with a sphere and no hull, two capsules and two boxes; GJK for the rest,
// such as capsule against box. Touching counts as overlap in the closed forms. As in the cast, the
// placement is relative to the target's frame.
i32 physics_overlap_convex(const Collider* target, const Collider* shape, const v3* position, const quat* rotation) {
    if (!physics_query_in_range(&position->x, 3) || !physics_query_rotation_in_range(rotation) ||
        !physics_collider_in_range(target) || !physics_collider_in_range(shape))
        return query_refuse_non_finite("physics_overlap_convex");
    if (!query_convex_kind(target) || !query_convex_kind(shape)) {
        query_log("physics_overlap_convex: sphere, capsule, box or hull shapes and targets");
        return 0;
    }
    static const f32 identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const v3 origin = {0, 0, 0};
    f32 axes[9];
    physics_query_axes(rotation, axes);
    ColliderType tt = target->type, st = shape->type;
    // The pair is symmetric, so the target's sphere is tested against the moving shape in place.
    // This saves turning anything but the other shape.
    if (tt == ColliderType_Sphere && st != ColliderType_Hull)
        return query_sphere_overlap(target->sphere.center, target->sphere.radius, shape, axes, *position);
    if (st == ColliderType_Sphere && tt != ColliderType_Hull) {
        v3 c = physics_vec3_add(query_rotate(axes, shape->sphere.center), *position);
        return query_sphere_overlap(c, shape->sphere.radius, target, identity, origin);
    }
    if (tt == ColliderType_Capsule && st == ColliderType_Capsule) {
        v3 a = physics_vec3_add(query_rotate(axes, shape->capsule.point_a), *position);
        v3 b = physics_vec3_add(query_rotate(axes, shape->capsule.point_b), *position);
        f32 sum = target->capsule.radius + shape->capsule.radius;
        return physics_segment_segment_distance_sq(target->capsule.point_a, target->capsule.point_b, a, b) <= sum * sum;
    }
    if (tt == ColliderType_Box && st == ColliderType_Box)
        return physics_box_box_overlap(target->box.center, target->box.half_size,
                                       physics_vec3_add(query_rotate(axes, shape->box.center), *position), axes,
                                       shape->box.half_size);
    PhysicsGjkShape moving = {}, fixed = {};
    physics_gjk_shape_from_collider(shape, position, axes, &moving);
    physics_gjk_shape_local(target, &fixed);
    // First search direction, from one core point of the moving shape to one of the fixed shape.
    v3 direction = physics_vec3_sub(fixed.a, moving.a);
    return physics_gjk_overlap(&moving, &fixed, &direction);
}

// ---- Filter and slide planes ----

static const u64 QUERY_FILTER_DEFAULT = (1ull << 32) | 0xFFFFFFFFull;

// Callers pass the category in the low 32 bits and the mask in the high ones; the halves are
// swapped to match the constant above. Zero selects the default, so a word with no bits can't be
// used to match nothing.
u64 physics_query_filter_bits(u64 filter) {
    return filter ? (filter << 32) | (filter >> 32) : QUERY_FILTER_DEFAULT;
}

i32 physics_query_filter_test(const PhysicsFilter* filter, u64 query_filter) {
    u64 query = physics_query_filter_bits(query_filter);
    u64 own = filter->category || filter->mask ? ((u64)filter->category << 32) | filter->mask : QUERY_FILTER_DEFAULT;
    // Both sides must agree: the shape's mask has to contain a query category and the query's mask
    // a shape category. A shape with category 2 and mask 1 passes a query with category 1 and mask
    // 2, but not one with category 1 and mask 4.
    return ((own & 0xFFFFFFFFull) & (query >> 32)) != 0 && ((own >> 32) & (query & 0xFFFFFFFFull)) != 0;
}

// Pushes the position out of the planes by repeated passes, each plane keeping its running total
// in push. Later planes can undo earlier ones, hence the repetition, ended when a pass moves less
// than 0.005 in all or after 20. The pushes are left in the planes, where physics_clip_velocity
// reads them, so it has to run afterwards.
PhysicsSlideResult* physics_solve_planes(PhysicsSlideResult* out, const v3* start, PhysicsSlidePlane* planes,
                                         u32 count) {
    v3 p = *start;
    for (u32 i = 0; i < count; i++) planes[i].push = 0.0f;
    u32 passes = 0;
    for (u32 pass = 0; pass < 20; pass++) {
        f32 total = 0.0f;
        for (u32 i = 0; i < count; i++) {
            PhysicsSlidePlane* pl = &planes[i];
            // The running total is clamped, not the step, so a plane can take back a push that
            // another made needless but can never pull. The 0.005 leaves a small overlap: at depth
            // 0.1 the push is 0.095, and the next pass finds nothing to add.
            f32 next = physics_clampf(pl->push - (physics_vec3_dot(pl->normal, p) - pl->distance + 0.005f), 0.0f,
                                      pl->max_push);
            p = physics_vec3_add(p, physics_vec3_scale(pl->normal, next - pl->push));
            total += physics_absf(next - pl->push);
            pl->push = next;
        }
        // Counts passes after the first: 0 when the first one was already quiet, 1 when the second
        // settled it, 20 when even the last still moved.
        if (pass > 0) passes = pass;
        if (total < 0.005f) break;
        if (pass == 19) passes = 20;
    }
    out->position = p;
    out->passes = passes;
    return out;
}

// Removes from the velocity the part that runs into each blocking plane that pushed; moving away
// is left alone by the minimum with 0. With normal (0, 1, 0), (1, -2, 0) becomes (1, 0, 0). One
// pass in plane order, writing the result to both velocity and out.
v3* physics_clip_velocity(v3* out, v3* velocity, const PhysicsSlidePlane* planes, u32 count) {
    v3 v = *velocity;
    for (u32 i = 0; i < count; i++) {
        if (planes[i].push == 0.0f || !planes[i].blocking) continue;
        v = physics_vec3_sub(
            v, physics_vec3_scale(planes[i].normal, physics_minf(0.0f, physics_vec3_dot(planes[i].normal, v))));
    }
    *velocity = v;
    *out = v;
    return out;
}

// ---- Point distance and closest point ----

v3* physics_segment_closest_point(v3* out, const v3* a, const v3* b, const v3* point) {
    return segment_closest_point(out, *a, *b, *point);
}

// The largest plane distance of a point in the hull's unscaled frame and its plane (first on ties).
static f32 query_hull_plane_max(const HullView* view, v3 p, u32* plane) {
    f32 best = -QUERY_FLT_MAX;
    *plane = 0;
    for (u32 f = 0; f < view->face_count; f++) {
        f32 d = plane_distance(&view->planes[f], p);
        if (d > best) {
            best = d;
            *plane = f;
        }
    }
    return best;
}

v3* physics_hull_closest_point(v3* out, const PhysicsHullBlob* hull, f32 scale, const v3* point, i32* inside) {
    HullView view = hull_view_from_blob(hull);
    // Into the unscaled frame where the planes and vertices are stored; the result is scaled back
    // at the end.
    v3 p = physics_vec3_scale(*point, 1.0f / scale);
    u32 plane;
    // The inside case is settled by the planes first, as two overlapping cores have no closest
    // pair for GJK to give. The point itself is then the answer.
    if (query_hull_plane_max(&view, p, &plane) <= 0.0f) {
        *inside = 1;
        *out = *point;
        return out;
    }
    *inside = 0;
    // The query point is a proxy with a single vertex and radius 0. It refers to the local p, so
    // it must not outlive this call.
    PhysicsDistanceProxy pa = {view.vertices, view.vertex_count, 0.0f, &view}, pb = {&p, 1, 0.0f, nullptr};
    PhysicsSimplexCache cache = {};
    PhysicsGjkOutput gjk;
    physics_gjk_distance(&gjk, &pa, &pb, &cache);
    *out = physics_vec3_scale(gjk.point_a, scale);
    return out;
}

// The core point of a sphere or capsule nearest p, and the radius around it.
static v3 query_round_core(const Collider* shape, v3 p, f32* radius) {
    if (shape->type == ColliderType_Sphere) {
        *radius = shape->sphere.radius;
        return shape->sphere.center;
    }
    v3 c;
    segment_closest_point(&c, shape->capsule.point_a, shape->capsule.point_b, p);
    *radius = shape->capsule.radius;
    return c;
}

// Only NaN is refused for the maximum distance: infinity is a valid way to ask for no limit,
// unlike the max_fraction of rays and casts.
static i32 query_point_finite(const Collider* shape, const v3* point, f32 max_distance, const char* operation) {
    if (physics_query_in_range(&point->x, 3) && !__builtin_isnan(max_distance) && physics_collider_in_range(shape))
        return 1;
    return query_refuse_non_finite(operation);
}

// Signed distance: negative inside, with the normal pointing the shortest way out. The outputs are
// written only on success, and normal may be null.
i32 physics_point_distance_convex(const Collider* shape, const v3* point, f32 max_distance, f32* distance, v3* normal) {
    if (!query_point_finite(shape, point, max_distance, "physics_point_distance_convex")) return 0;
    v3 p = *point, n;
    f32 d;
    switch (shape->type) {
        case ColliderType_Sphere:
        case ColliderType_Capsule: {
            f32 r;
            v3 c = query_round_core(shape, p, &r);
            v3 v = physics_vec3_sub(p, c);
            f32 len = physics_vec3_len(v);
            d = len - r;
            // On the core itself each direction is equally near, so +y is chosen to keep the
            // normal a unit vector.
            n = len > 0.0f ? physics_vec3_scale(v, 1.0f / len) : v3{0, 1, 0};
            break;
        }
        case ColliderType_Box: {
            v3 v = physics_vec3_sub(p, shape->box.center), h = shape->box.half_size;
            v3 a = physics_vec3_abs(v);
            if (a.x <= h.x && a.y <= h.y && a.z <= h.z) {
                v3 depth = physics_vec3_sub(h, a);
                // Inside the box, the face with the least depth. Half extents (1, 2, 3) and a
                // point at (0.5, 0, 0) give depths (0.5, 2, 3), so axis 0, distance -0.5 and
                // normal +x. On the middle plane of an axis the positive side is taken.
                u32 axis = (depth.x <= depth.y && depth.x <= depth.z) ? 0 : depth.z >= depth.y ? 1 : 2;
                f32 sign = physics_vec3_component(v, axis) >= 0.0f ? 1.0f : -1.0f;
                n = v3{axis == 0 ? sign : 0.0f, axis == 1 ? sign : 0.0f, axis == 2 ? sign : 0.0f};
                d = -physics_vec3_component(depth, axis);
            } else {
                v3 clamped = physics_vec3_min(physics_vec3_max(v, physics_vec3_neg(h)), h);
                v3 gap = physics_vec3_sub(v, clamped);
                d = physics_vec3_len(gap);
                n = physics_vec3_scale(gap, 1.0f / d);
            }
            break;
        }
        case ColliderType_Hull: {
            HullView view = hull_view_from_blob(shape->hull.hull);
            f32 scale = shape->hull.scale;
            u32 plane;
            f32 top = query_hull_plane_max(&view, physics_vec3_scale(p, 1.0f / scale), &plane);
            // Inside, the face distance is exact and only needs the scale. Outside it isn't, so
            // the closest point is found instead.
            if (top <= 0.0f) {
                d = top * scale;
                n = view.planes[plane].normal;
            } else {
                v3 q;
                i32 inside;
                physics_hull_closest_point(&q, shape->hull.hull, scale, &p, &inside);
                v3 gap = physics_vec3_sub(p, q);
                d = physics_vec3_len(gap);
                n = d > 0.0f ? physics_vec3_scale(gap, 1.0f / d) : v3{0, 1, 0};
            }
            break;
        }
        default:
            query_log("physics_point_distance_convex: a sphere, capsule, box or hull target");
            return 0;
    }
    // An inside point has a negative distance, so it passes for a maximum of 0 and fails only for
    // one below its own depth.
    if (d > max_distance) return 0;
    *distance = d;
    if (normal) *normal = n;
    return 1;
}

// Unlike physics_point_distance_convex it does not measure depth: a point inside is its own
// closest point, at distance 0 with a zero normal.
i32 physics_closest_point_convex(const Collider* shape, const v3* point, f32 max_distance, PhysicsClosestPoint* out) {
    if (!query_point_finite(shape, point, max_distance, "physics_closest_point_convex")) return 0;
    v3 p = *point, closest;
    i32 inside;
    switch (shape->type) {
        case ColliderType_Sphere:
        case ColliderType_Capsule: {
            f32 r;
            v3 c = query_round_core(shape, p, &r);
            f32 w = physics_vec3_dist(p, c);
            inside = w <= r;
            // Outside, the offset from the core is shortened to the radius: w = 4 and r = 1 keep a
            // quarter of it. Testing inside first keeps a point on the core, where w is 0, out of
            // the division.
            closest = inside ? p : physics_vec3_add(c, physics_vec3_scale(physics_vec3_sub(p, c), r / w));
            break;
        }
        case ColliderType_Box: {
            v3 v = physics_vec3_sub(p, shape->box.center), h = shape->box.half_size, a = physics_vec3_abs(v);
            inside = a.x <= h.x && a.y <= h.y && a.z <= h.z;
            closest =
                physics_vec3_add(physics_vec3_min(physics_vec3_max(v, physics_vec3_neg(h)), h), shape->box.center);
            break;
        }
        case ColliderType_Hull:
            physics_hull_closest_point(&closest, shape->hull.hull, shape->hull.scale, &p, &inside);
            break;
        default:
            query_log("physics_closest_point_convex: a sphere, capsule, box or hull target");
            return 0;
    }
    if (inside) {
        *out = PhysicsClosestPoint{0.0f, v3{0, 0, 0}, p, -1};
        // The result is already written here even when a negative maximum makes the answer 0,
        // whereas the outside path returns before writing.
        return max_distance >= 0.0f;
    }
    f32 distance = physics_vec3_dist(p, closest);
    if (distance > max_distance) return 0;
    v3 n = distance > 0.0f ? physics_vec3_scale(physics_vec3_sub(p, closest), 1.0f / distance) : v3{0, 0, 0};
    *out = PhysicsClosestPoint{distance, n, closest, -1};
    return 1;
}

}  // namespace QV_LEVEL_NS
