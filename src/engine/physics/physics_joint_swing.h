// physics_joint_swing.h: the measures the swing cone, the twist range and the angular drives stand
// on: the arc tangent of the joint kernels, the swing-twist split of a relative rotation and its
// clamp into a joint's limits, the closest point of an ellipse and the elliptical cone's measure.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: the drive settings (scalar forms), the cone axis, the kernels and the drive rows (lane
// forms).
// Threads: pure functions.
// Never: calls a library arc tangent (the one polynomial serves every level and lane width) or
// stops an iteration early (every lane runs the same steps).
//
// Angles are radians. A relative rotation q splits as q = s t: t = (x, 0, 0, w) / |(x, w)| turns
// about the joint frame's x axis (the twist, angle -2 atan2(x, w)), s has no x part (the swing).

namespace QV_LEVEL_NS {

constexpr f32 PHYSICS_JOINT_PI = 3.1415927f;
constexpr f32 PHYSICS_JOINT_HALF_PI = 1.5707964f;
constexpr f32 PHYSICS_JOINT_TWO_PI = 6.2831855f;

// Each lane brought once toward [-pi, pi]: 2 pi off above pi, then 2 pi on below -pi.
static inline LaneF32 physics_lane_wrap_pi(const LaneF32& angle) {
    LaneF32 r = angle;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        if (r.lane[l] > PHYSICS_JOINT_PI) r.lane[l] -= PHYSICS_JOINT_TWO_PI;
        if (r.lane[l] < -PHYSICS_JOINT_PI) r.lane[l] += PHYSICS_JOINT_TWO_PI;
    }
    return r;
}

// The angle of (x, y) in [-pi, pi], from one odd polynomial on [0, 1] folded into the octants;
// 0 for (0, 0).
f32 physics_atan2(f32 y, f32 x);
LaneF32 physics_atan2_lanes(const LaneF32& y, const LaneF32& x);

// True when the cone is an ellipse: half_cone_z above 0 and not half_cone_y.
bool physics_swing_is_elliptical(const PhysicsJointDesc* desc);

// q (made w >= 0) with its twist clamped into [lo, hi] (when the joint has a twist limit) and its
// swing into the joint's cone; a hinge keeps only its twist, and a type without a cone no swing.
quat physics_swing_twist_clamp(const PhysicsJointDesc* desc, quat q, f32 lo, f32 hi);

// The point of the ellipse (x/a)^2 + (y/b)^2 = 1 nearest (px, py): sixteen Newton steps on the
// Lagrange parameter, then the off-axis answer for a point inside near the major axis.
void physics_ellipse_closest(f32 a, f32 b, f32 px, f32 py, f32* x, f32* y);
void physics_ellipse_closest_lanes(const LaneF32& a, const LaneF32& b, const LaneF32& px, const LaneF32& py,
                                   LaneF32* x, LaneF32* y);

// The elliptical cone's measure: the angle from B's x axis to the nearest boundary direction of
// the cone (positive while B is inside, so that the limit is still ahead), the unit axis to turn
// about (toward the boundary outside, away from it inside; 0 where undefined; `axis` may be null)
// and the sine of that angle. The cone sines are read from `cone`; twist_norm is |(q.x, q.w)|.
void physics_swing_measure(const JointConeRows* cone, const LaneQuat& frame_a, const LaneQuat& frame_b,
                           const LaneQuat& q, const LaneF32& twist_norm, LaneF32* angle, LaneVec3* axis,
                           LaneF32* sin_angle);

}  // namespace QV_LEVEL_NS
