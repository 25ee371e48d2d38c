// physics_joint_drive.cpp: drive settings from a joint's description, the linear lane set, and the
// prepare, solve and warm start of the drive rows; the joint's friction torques.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Only the two values of the spring's own form are tested, so the unused pair may hold anything.
// Zero passes in either form.
bool physics_spring_invalid(PhysicsSpring spring) {
    if (spring.form == 1) return spring.stiffness < 0.0f || spring.damping < 0.0f;
    if (spring.form == 0) return spring.hertz < 0.0f || spring.damping_ratio < 0.0f;
    return true;
}

// Both the settings and the friction torques depend on this rule: a drive mode with zero strength
// counts as no drive, and the joint then keeps its friction on the axes the drive would have
// taken.
bool physics_joint_needs_drive_rows(const PhysicsJointDesc* desc) {
    return desc->drive_strength > 0.0f && desc->drive_mode != PHYSICS_DRIVE_NONE;
}

// Scales twice along the way to a row's bound: first by the strength, then by the substep length
// to turn a torque or force into an impulse. A cap of 40 at strength 0.25 becomes 10, and over h =
// 0.005 an impulse of 0.05. The uncapped value must pass through unscaled, or a small factor would
// turn "no cap" into a finite one.
f32 physics_drive_cap_scale(f32 cap, f32 s) {
    return cap >= PHYSICS_DRIVE_UNCAPPED ? PHYSICS_DRIVE_UNCAPPED : cap * s;
}

quat physics_joint_drive_target(const PhysicsJointDesc* desc) {
    quat t = desc->drive_target;
    f32 len_sq = physics_quat_dot(t, t);
    // Tested before the division, since a zero quaternion has no direction to normalise.
    if (len_sq != 0.0f) {
        f32 len = physics_sqrtf(len_sq);
        t = quat{t.x / len, t.y / len, t.z / len, t.w / len};
    } else {
        t = physics_quat_identity();
    }
    // q and -q are the same rotation. With w >= 0 the twist angle 2 atan2(x, w) lands in [-pi,
    // pi], which is what the clamp and target_twist start from.
    if (t.w < 0.0f) t = quat{-t.x, -t.y, -t.z, -t.w};
    if (desc->type == PHYSICS_JOINT_BALL || desc->type == PHYSICS_JOINT_DRIVE || desc->limits_off) return t;
    // A reversed swing is the swing of the conjugate rotation, whose twist runs the other way.
    if (desc->swing_reversed && desc->type != PHYSICS_JOINT_HINGE)
        return physics_quat_conj(
            physics_swing_twist_clamp(desc, physics_quat_conj(t), -desc->twist_max, -desc->twist_min));
    return physics_swing_twist_clamp(desc, t, desc->twist_min, desc->twist_max);
}

void physics_joint_drive_settings(const PhysicsJointDesc* desc, JointDriveSettings* out) {
    // The root keeps the damping character as strength changes. Critical damping grows with the
    // square root of stiffness, so at strength 0.25 a stiffness of 100 with damping 10 becomes 25
    // with 5, and the ratio between damping and critical damping is unchanged.
    f32 strength = desc->drive_strength, root = physics_sqrtf(strength);
    const PhysicsSpring& spring = desc->drive_spring;
    bool hinge = desc->type == PHYSICS_JOINT_HINGE;
    out->target = physics_joint_drive_target(desc);
    // Taken from the target after clamping, so the one-axis solve aims inside the limits. For x =
    // w = 0.7071 it is pi / 2.
    out->target_twist = 2.0f * physics_atan2(out->target.x, out->target.w);
    out->target_velocity = desc->drive_target_angular_velocity;
    out->torque_cap = v3{physics_drive_cap_scale(desc->drive_torque_cap.x, strength),
                         physics_drive_cap_scale(desc->drive_torque_cap.y, strength),
                         physics_drive_cap_scale(desc->drive_torque_cap.z, strength)};
    bool stiffness_form = spring.form == 1;
    out->hertz = stiffness_form ? 0.0f : spring.hertz * root;
    // The ratio is not scaled by strength: the damping coefficient is 2 zeta omega, and omega
    // already carries the root through hertz.
    out->damping_ratio = stiffness_form ? 0.0f : spring.damping_ratio;
    out->stiffness = stiffness_form ? spring.stiffness * strength : 0.0f;
    out->damping = stiffness_form ? spring.damping * root : 0.0f;
    // A hinge has row 0 alone, whatever its drive mode. Other types have rows 1 and 2, and row 0
    // as well when the mode is FULL; without it the twist stays free.
    out->flags = (hinge || desc->drive_mode == PHYSICS_DRIVE_FULL ? JOINT_DRIVE_ROW0 : 0u) |
                 (hinge ? 0u : JOINT_DRIVE_ROWS12) | (stiffness_form ? JOINT_DRIVE_STIFFNESS : 0u);
}

void physics_joint_friction_torques(f32 out[3], const PhysicsJointDesc* desc) {
    out[0] = desc->friction_torque.x;
    out[1] = desc->friction_torque.y;
    out[2] = desc->friction_torque.z;
    // A running motor works on the twist axis, and friction there would resist it.
    if (desc->motor_mode != 0) out[0] = 0.0f;
    if (!physics_joint_needs_drive_rows(desc)) return;
    if (desc->drive_mode == PHYSICS_DRIVE_FULL) out[0] = 0.0f;
    out[1] = 0.0f;
    out[2] = 0.0f;
}

// Writes one lane and leaves its neighbours alone, so the joints of a bundle can be filled one by
// one. The mask word is read back from the row after it is set, so the caller gets exactly what
// the prepare will select on.
u32 physics_drive_linear_lane_set(JointLinearDriveRows* rows, u32 lane, const JointLinearDriveSettings* settings) {
    const f32 velocity[3] = {settings->target_velocity.x, settings->target_velocity.y, settings->target_velocity.z};
    const f32 cap[3] = {settings->force_cap.x, settings->force_cap.y, settings->force_cap.z};
    for (u32 i = 0; i < 3; i++) {
        physics_lane_set(&rows->drive_target_velocity[i], lane, velocity[i]);
        physics_lane_set(&rows->drive_force_cap[i], lane, cap[i]);
        physics_lane_set_mask(&rows->drive_axis[i], lane, settings->flags & (1u << i));
    }
    physics_lane_set(&rows->drive_hertz, lane, settings->hertz);
    physics_lane_set(&rows->drive_damping_ratio, lane, settings->damping_ratio);
    physics_lane_set(&rows->drive_stiffness, lane, settings->stiffness);
    physics_lane_set(&rows->drive_damping, lane, settings->damping);
    physics_lane_set(&rows->drive_gravity_factor, lane, settings->gravity_factor);
    physics_lane_set_mask(&rows->drive_stiffness_form, lane, settings->flags & JOINT_LINEAR_DRIVE_STIFFNESS);
    return rows->drive_stiffness_form.lane[lane];
}

// The spring of a drive's rows: frequency form (hertz capped at a quarter of the substep rate) or
// stiffness form per lane, shared by its three rows.
struct DriveSpring {
    // w2 and c_ratio are per unit of effective mass, while k_direct and c_direct are absolute. One
    // pair is zero in each lane, which lets a single softness formula serve bundles that mix the
    // two forms.
    LaneF32 w2, k_direct, c_ratio, c_direct, w2_max, h;
};

static DriveSpring drive_spring(const LaneF32& hertz, const LaneF32& zeta, const LaneF32& stiffness,
                                const LaneF32& damping, const LaneMask& stiffness_form,
                                const JointSolverContext* context) {
    DriveSpring s;
    LaneF32 zero = physics_lane_splat(0.0f);
    // A stiff spring cannot be resolved by too long a substep. With h = 1/240 the cap is 60 Hz,
    // where omega h = pi / 2.
    LaneF32 f = physics_lane_min(hertz, physics_lane_splat(0.25f * context->inv_h));
    LaneF32 omega = physics_lane_mul(physics_lane_splat(PHYSICS_JOINT_TWO_PI), f);
    LaneF32 c_ratio = physics_lane_mul(physics_lane_mul(physics_lane_splat(2.0f), zeta), omega);
    s.w2 = physics_lane_select(stiffness_form, zero, physics_lane_mul(omega, omega));
    s.c_ratio = physics_lane_select(stiffness_form, zero, c_ratio);
    s.k_direct = physics_lane_select(stiffness_form, stiffness, zero);
    s.c_direct = physics_lane_select(stiffness_form, damping, zero);
    // The same limit as the hertz cap, written as an angular frequency: 2 pi * 0.25 / h = (pi / 2)
    // / h. A stiffness turns into a frequency only once the row's mass is known, so the bound is
    // handed on to the softness call instead of being applied here.
    f32 w_max = PHYSICS_JOINT_HALF_PI * context->inv_h;
    s.w2_max = physics_lane_splat(w_max * w_max);
    s.h = physics_lane_splat(context->h);
    return s;
}

// The coefficients and the impulse bound of one drive row of effective mass m.
static void drive_row_prepare(const DriveSpring& spring, const LaneF32& m, const LaneF32& cap, LaneF32* soft_mass,
                              LaneF32* gamma_mass, LaneF32* bias_rate, LaneF32* max_impulse) {
    physics_row_spring_softness(m, spring.w2, spring.k_direct, spring.c_ratio, spring.c_direct, spring.w2_max,
                                spring.h, soft_mass, gamma_mass, bias_rate);
    // Cap times h, lane by lane because the uncapped test is a scalar choice. It is redone at each
    // prepare, so a changed step length changes the bound too.
    for (u32 l = 0; l < PHYS_LANES; l++) max_impulse->lane[l] = physics_drive_cap_scale(cap.lane[l], spring.h.lane[l]);
}

void physics_drive_angular_prepare(JointDriveRows* rows, const JointCommonBlock* common, const LaneSym3& sum,
                                   const JointSolverContext* context, i32 one_axis) {
    if (one_axis) {
        rows->axis[0] = physics_lane_quat_axis_x(common->frame_a_world);
        // Zero axes keep the unused rows from contributing a torque in the warm start.
        rows->axis[1] = physics_lane_vec3_zero();
        rows->axis[2] = physics_lane_vec3_zero();
    } else {
        rows->axis[0] = physics_lane_quat_axis_x(common->frame_b_world);
        rows->axis[1] = physics_lane_quat_axis_y(common->frame_b_world);
        rows->axis[2] = physics_lane_quat_axis_z(common->frame_b_world);
    }
    DriveSpring spring = drive_spring(rows->hertz, rows->damping_ratio, rows->stiffness, rows->damping,
                                      rows->stiffness_form, context);
    for (u32 i = 0; i < 3; i++) {
        // Undriven lanes get zero effective mass, so their coefficients are computed from zero
        // instead of from a real mass.
        LaneF32 m = physics_lane_and(physics_row_axis_mass(sum, rows->axis[i]), i == 0 ? rows->row0_on : rows->rows12_on);
        drive_row_prepare(spring, m, rows->torque_cap[i], &rows->soft_mass[i], &rows->gamma[i], &rows->bias_rate[i],
                          &rows->max_impulse[i]);
    }
}

void physics_drive_linear_prepare(JointLinearDriveRows* rows, const JointPointBlock* block,
                                  const JointSolverContext* context) {
    DriveSpring spring = drive_spring(rows->drive_hertz, rows->drive_damping_ratio, rows->drive_stiffness,
                                      rows->drive_damping, rows->drive_stiffness_form, context);
    // The driven axes are the world axes, so each row needs just its own diagonal entry of the
    // point matrix. The coupling between axes is left out of the row masses.
    const LaneF32* diagonal[3] = {&block->k.xx, &block->k.yy, &block->k.zz};
    const f32 g[3] = {context->gravity.x, context->gravity.y, context->gravity.z};
    // The impulse that holds body A against its weight over one substep.
    LaneF32 mass_a = physics_lane_recip_positive(block->inv_mass_a);
    LaneF32 lift = physics_lane_mul(
        physics_lane_mul(physics_lane_mul(mass_a, rows->drive_gravity_factor), block->gravity_scale_a), spring.h);
    for (u32 i = 0; i < 3; i++) {
        LaneF32 m = physics_lane_and(physics_lane_recip_positive(*diagonal[i]), rows->drive_axis[i]);
        // Must run before the feed-forward below, which is clamped to the bound written here.
        drive_row_prepare(spring, m, rows->drive_force_cap[i], &rows->drive_soft_mass[i], &rows->drive_gamma[i],
                          &rows->drive_bias_rate[i], &rows->drive_max_impulse[i]);
        const LaneF32& bound = rows->drive_max_impulse[i];
        // Carries the sign of gravity. With mass 2, factor and scale 1, h = 0.005 and g.y = -10
        // the feed is -0.1; a force cap of 10 gives a bound of 0.05 and cuts it to -0.05. The
        // feed-forward therefore cannot exceed what the drive itself may apply.
        LaneF32 feed = physics_lane_clamp(physics_lane_mul(physics_lane_splat(g[i]), lift), physics_lane_neg(bound), bound);
        rows->drive_feed_forward[i] = physics_lane_and(feed, rows->drive_axis[i]);
    }
}

void physics_drive_angular_solve(JointDriveRows* rows, JointLaneBodies* bodies, const JointLaneInertia* inertia,
                                 const LaneQuat& q, i32 one_axis) {
    if (one_axis) {
        LaneF32 two = physics_lane_splat(2.0f);
        // Wrapping takes the short way round: a twist of 170 degrees with a target of -170 differs
        // by 340, which becomes -20. It also removes the sign ambiguity of q, since -q shifts the
        // doubled angle by a full turn.
        LaneF32 angle = physics_lane_wrap_pi(
            physics_lane_sub(physics_lane_mul(two, physics_atan2_lanes(q.x, q.w)), rows->target_twist));
        physics_row_motor_solve(bodies, inertia, rows->axis[0], rows->soft_mass[0], rows->gamma[0],
                                physics_lane_mul(angle, rows->bias_rate[0]), rows->target_velocity[0],
                                rows->max_impulse[0], &rows->impulse[0], rows->row0_on);
        return;
    }
    // The nearer of the two quaternions of the target.
    LaneF32 dot = physics_lane_add(
        physics_lane_add(physics_lane_add(physics_lane_mul(rows->target.x, q.x), physics_lane_mul(rows->target.y, q.y)),
                         physics_lane_mul(rows->target.z, q.z)),
        physics_lane_mul(rows->target.w, q.w));
    // A negative dot means the stored target lies on the far side of the double cover, and
    // following it would turn the joint the long way round.
    LaneQuat target =
        physics_lane_quat_negate_masked(rows->target, physics_lane_gt(physics_lane_splat(0.0f), dot));
    LaneQuat e = physics_lane_quat_rel(q, target);
    // A tilt drive leaves the twist free: its swing rows see the error with the twist taken out.
    LaneMask tilt = physics_lane_and(rows->rows12_on, physics_lane_not(rows->row0_on));
    LaneF32 ey = e.y, ez = e.z;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        if (!tilt.lane[l]) continue;
        f32 ex = e.x.lane[l], ew = e.w.lane[l];
        // The length of the twist part of e. It is zero for a pure half-turn swing, which has no
        // defined twist; the identity twist set below then leaves y and z as they are.
        f32 n = physics_sqrtf(ew * ew + ex * ex);
        f32 tx = 0.0f, tw = 1.0f;
        if (n > 0.0f) {
            tx = -ex / n;
            tw = ew / n;
        }
        // The y and z parts of e times its inverse twist. For e = (0.5, 0.5, 0.5, 0.5), tx =
        // -0.7071 and tw = 0.7071, giving y = 0 and z = 0.7071: a quarter turn about z.
        ey.lane[l] = e.y.lane[l] * tw + e.z.lane[l] * tx;
        ez.lane[l] = e.z.lane[l] * tw - e.y.lane[l] * tx;
    }
    const LaneF32* component[3] = {&e.x, &ey, &ez};
    LaneF32 minus_two = physics_lane_splat(-2.0f);
    for (u32 i = 0; i < 3; i++) {
        // The vector part of a small rotation is half its angle, hence the 2; the minus makes the
        // error current less target, as in the one-axis case. A remaining turn of 0.2 about y has
        // e.y = 0.0998 and gives -0.1997. All three errors come from the q passed in and are not
        // refreshed between rows.
        LaneF32 err = physics_lane_mul(minus_two, *component[i]);
        physics_row_motor_solve(bodies, inertia, rows->axis[i], rows->soft_mass[i], rows->gamma[i],
                                physics_lane_mul(err, rows->bias_rate[i]), rows->target_velocity[i],
                                rows->max_impulse[i], &rows->impulse[i], i == 0 ? rows->row0_on : rows->rows12_on);
    }
}

void physics_drive_angular_warm_start(const JointDriveRows* rows, JointLaneBodies* bodies,
                                      const JointLaneInertia* inertia) {
    // Replays the carried impulses about the axes of the latest prepare, so the prepare has to
    // come first.
    for (u32 i = 0; i < 3; i++)
        physics_row_apply_angular_masked(bodies, inertia, physics_lane_vec3_scale(rows->axis[i], rows->impulse[i]),
                                         i == 0 ? rows->row0_on : rows->rows12_on);
}

// Makes the next warm start add nothing, for when the carried impulses no longer fit the joint.
// Axes, masks and coefficients stay.
void physics_drive_clear_impulses(JointDriveRows* rows) {
    for (u32 i = 0; i < 3; i++) rows->impulse[i] = physics_lane_splat(0.0f);
}

}  // namespace QV_LEVEL_NS
