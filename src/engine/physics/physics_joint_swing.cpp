// physics_joint_swing.cpp: the arc tangent, the swing-twist clamp, the closest point of an
// ellipse and the elliptical swing cone's measure.
#include <math.h>

#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The polynomial fold without the early answer for (0, 0), which it gives as 0 anyway.
static f32 swing_atan2(f32 y, f32 x) {
    f32 ay = physics_maxf(y, -y), ax = physics_maxf(x, -x);
    f32 hi = physics_maxf(ay, ax), lo = physics_minf(ay, ax);
    f32 r = lo / (hi == 0.0f ? 1.0f : hi);
    f32 s = r * r, s2 = s * s;
    f32 p = ((s2 * 0.024840284f + 0.18681417f) * s + (s2 * -0.09409795f - 0.33213073f)) * (s * r) + r;
    if (ax < ay) p = PHYSICS_JOINT_HALF_PI - p;
    if (x < 0.0f) p = PHYSICS_JOINT_PI - p;
    if (y < 0.0f) p = -p;
    return p;
}

f32 physics_atan2(f32 y, f32 x) {
    if (y == 0.0f && x == 0.0f) return 0.0f;
    return swing_atan2(y, x);
}

LaneF32 physics_atan2_lanes(const LaneF32& y, const LaneF32& x) {
    LaneF32 r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = swing_atan2(y.lane[l], x.lane[l]);
    return r;
}

bool physics_swing_is_elliptical(const PhysicsJointDesc* desc) {
    return desc->half_cone_z > 0.0f && desc->half_cone_z != desc->half_cone_y;
}

quat physics_swing_twist_clamp(const PhysicsJointDesc* desc, quat q, f32 lo, f32 hi) {
    if (q.w < 0.0f) q = quat{-q.x, -q.y, -q.z, -q.w};
    f32 n = physics_sqrtf(q.x * q.x + q.w * q.w);
    f32 ts = 0.0f, tc = 1.0f;
    if (n > 0.0f) {
        ts = q.x / n;
        tc = q.w / n;
    }
    const f32 ts0 = ts, tc0 = tc;
    bool twist_limited =
        desc->twist_limit && (desc->type == PHYSICS_JOINT_HINGE || desc->type == PHYSICS_JOINT_SWING_TWIST);
    if (twist_limited) {
        f32 theta = -2.0f * physics_atan2(ts, tc);
        f32 clamped = physics_minf(physics_maxf(theta, lo), hi);
        // Rebuilt only when the clamp moved it, so that a twist inside the range keeps its bits.
        if (clamped != theta) {
            ts = -sinf(0.5f * clamped);
            tc = cosf(0.5f * clamped);
        }
    }
    if (desc->type == PHYSICS_JOINT_HINGE) return quat{ts, 0.0f, 0.0f, tc};
    // s = q t^-1 with q's own twist: taken with the clamped twist, s would carry the twist's excess
    // in its x part and hand it back when the clamped twist is put on again.
    f32 sw = tc0 * q.w + ts0 * q.x, sx = tc0 * q.x - ts0 * q.w, sy = tc0 * q.y - ts0 * q.z, sz = ts0 * q.y + tc0 * q.z;
    if (sw < 0.0f) {
        sw = -sw, sx = -sx, sy = -sy, sz = -sz;
    }
    bool has_cone = desc->type == PHYSICS_JOINT_CONE || desc->type == PHYSICS_JOINT_SWING_TWIST;
    f32 half_y = has_cone ? desc->half_cone_y : 0.0f;
    if (has_cone && physics_swing_is_elliptical(desc)) {
        f32 ey = sinf(0.5f * desc->half_cone_y), ez = sinf(0.5f * desc->half_cone_z);
        f32 uy = sy / ey, uz = sz / ez;
        if (uz * uz + uy * uy > 1.0f) {
            physics_ellipse_closest(ey, ez, sy, sz, &sy, &sz);
            sw = physics_sqrtf(physics_maxf(1.0f - sy * sy - sz * sz, 0.0f));
            sx = 0.0f;
        }
    } else {
        f32 rho = physics_sqrtf(sy * sy + sz * sz);
        if (2.0f * physics_atan2(rho, sw) > half_y && rho > 0.0f) {
            f32 k = sinf(0.5f * half_y) / rho;
            sy *= k;
            sz *= k;
            sw = cosf(0.5f * half_y);
            sx = 0.0f;
        }
    }
    return quat{sw * ts + sx * tc, sy * tc + sz * ts, sz * tc - sy * ts, sw * tc - sx * ts};
}

void physics_ellipse_closest(f32 a, f32 b, f32 px, f32 py, f32* x, f32* y) {
    f32 a2 = a * a, b2 = b * b;
    f32 tmin = -0.9999f * physics_minf(a2, b2);
    f32 g = physics_maxf(physics_maxf(px, -px) * a - a2, physics_maxf(py, -py) * b - b2);
    f32 ux = px / a, uy = py / b;
    f32 t = ux * ux + uy * uy > 1.0f ? physics_maxf(g, 0.0f) : g;
    t = physics_maxf(t, tmin);
    f32 apx = a * px, bpy = b * py;
    for (u32 step = 0; step < 16; step++) {
        f32 da = t + a2, db = t + b2;
        f32 fx = apx / da, fy = bpy / db;
        f32 f = fx * fx + fy * fy - 1.0f;
        f32 df = -2.0f * (a2 * px * px / (da * da * da) + b2 * py * py / (db * db * db));
        t = physics_maxf(t - f / df, tmin);
    }
    f32 cx = a2 * px / (t + a2), cy = b2 * py / (t + b2);
    // At tmin the nearest point of a point inside near the major axis lies off that axis: keep the
    // coordinate along the minor axis and put the other on the ellipse.
    if (t <= tmin) {
        if (a2 <= b2) {
            f32 c = a * physics_sqrtf(physics_maxf(1.0f - cy * cy / b2, 0.0f));
            cx = px < 0.0f ? -c : c;
        } else {
            f32 c = b * physics_sqrtf(physics_maxf(1.0f - cx * cx / a2, 0.0f));
            cy = py < 0.0f ? -c : c;
        }
    }
    *x = cx;
    *y = cy;
}

void physics_ellipse_closest_lanes(const LaneF32& a, const LaneF32& b, const LaneF32& px, const LaneF32& py,
                                   LaneF32* x, LaneF32* y) {
    for (u32 l = 0; l < PHYS_LANES; l++)
        physics_ellipse_closest(a.lane[l], b.lane[l], px.lane[l], py.lane[l], &x->lane[l], &y->lane[l]);
}

void physics_swing_measure(const JointConeRows* cone, const LaneQuat& frame_a, const LaneQuat& frame_b,
                           const LaneQuat& q, const LaneF32& twist_norm, LaneF32* angle, LaneVec3* axis,
                           LaneF32* sin_angle) {
    LaneF32 py, pz, cs, cc;
    LaneMask inside;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        f32 qx = q.x.lane[l], qy = q.y.lane[l], qz = q.z.lane[l], qw = q.w.lane[l];
        f32 tn = twist_norm.lane[l];
        f32 c = tn > 0.0f ? 1.0f / tn : 0.0f;
        // A reversed lane measures the swing of q = t s'': the swing turned by the twist angle.
        bool reversed = cone->swing_reversed.lane[l] != 0;
        f32 sine = reversed ? -2.0f * qx * qw * (c * c) : 0.0f;
        f32 cosine = reversed ? (c * c) * (qw * qw - qx * qx) : 1.0f;
        f32 sy = (qw * qy - qx * qz) * c, sz = (qz * qw + qx * qy) * c;
        pz.lane[l] = sine * sy + cosine * sz;
        py.lane[l] = cosine * sy - sine * sz;
        cs.lane[l] = sine;
        cc.lane[l] = cosine;
        f32 uz = pz.lane[l] / cone->cone_sin_z.lane[l], uy = py.lane[l] / cone->cone_sin_y.lane[l];
        inside.lane[l] = uz * uz + uy * uy <= 1.0f ? ~0u : 0u;
    }
    LaneF32 cy, cz;
    physics_ellipse_closest_lanes(cone->cone_sin_y, cone->cone_sin_z, py, pz, &cy, &cz);
    LaneQuat clamped;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        f32 y = cy.lane[l] * cc.lane[l] + cz.lane[l] * cs.lane[l];
        f32 z = cz.lane[l] * cc.lane[l] - cy.lane[l] * cs.lane[l];
        clamped.x.lane[l] = 0.0f;
        clamped.y.lane[l] = y;
        clamped.z.lane[l] = z;
        clamped.w.lane[l] = physics_sqrtf(physics_maxf(1.0f - y * y - z * z, 0.0f));
    }
    LaneVec3 xc = physics_lane_quat_axis_x(physics_lane_quat_mul(frame_a, clamped));
    LaneVec3 xb = physics_lane_quat_axis_x(frame_b);
    LaneVec3 n = physics_lane_vec3_cross(xc, xb);
    LaneF32 ns = physics_lane_vec3_length(n);
    LaneF32 unsigned_angle = physics_atan2_lanes(ns, physics_lane_vec3_dot(xb, xc));
    *angle = physics_lane_select(inside, unsigned_angle, physics_lane_neg(unsigned_angle));
    if (axis) {
        LaneVec3 unit = physics_lane_vec3_scale(n, physics_lane_recip_positive(ns));
        *axis = physics_lane_vec3_select(inside, physics_lane_vec3_negate(unit), unit);
    }
    *sin_angle = ns;
}

}  // namespace QV_LEVEL_NS
