// physics_joint_solve.cpp: the joint prepare of each type, the warm start of every type, and the
// BALL and WELD solve kernels.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Prepare ----

// One body's pose values of lane l.
static void joint_pose_lane(const SolverBodyPose* pose, u32 l, LaneQuat* rotation, LaneVec3* centre,
                            LaneVec3* local_centre, LaneF32* inv_mass, LaneF32* gravity_scale) {
    // The lanes of a bundle hold unrelated bodies, so their values are collected one lane at a
    // time into the lane-wide form used by the rows.
    physics_lane_set_quat(rotation, l, pose->rotation);
    physics_lane_set_vec3(centre, l, pose->center);
    physics_lane_set_vec3(local_centre, l, pose->local_center);
    inv_mass->lane[l] = pose->inv_mass;
    gravity_scale->lane[l] = pose->gravity_scale;
}

// The tensor is symmetric, so these six entries are the whole of it.
static void joint_inertia_lane(const SolverBodyInertia* inertia, u32 l, LaneSym3* out) {
    out->xx.lane[l] = inertia->xx;
    out->yy.lane[l] = inertia->yy;
    out->zz.lane[l] = inertia->zz;
    out->xy.lane[l] = inertia->xy;
    out->xz.lane[l] = inertia->xz;
    out->yz.lane[l] = inertia->yz;
}

// A softness triple from a frequency capped at a quarter of the substep rate.
static void joint_softness(const LaneF32& hertz, const LaneF32& zeta, const JointSolverContext* context,
                           JointSoftness* out) {
    // The cap leaves at least four substeps to a period of the spring: at 240 substeps a second a
    // request for 100 Hz becomes 60 Hz. Softer springs pass unchanged.
    LaneF32 f = physics_lane_min(hertz, physics_lane_splat(0.25f * context->inv_h));
    physics_row_softness(f, zeta, physics_lane_splat(context->h), out);
}

// The typed prepares start here, because their own rows read the world frames and inertia written
// into common. The returned sum of inverse inertias says how the relative rotation answers an
// angular impulse.
LaneSym3 physics_joint_common_prepare(JointCommonBlock* common, const JointBundleHeader* header,
                                      const JointSolverContext* context, JointPointBlock* point_block) {
    LaneQuat rot_a, rot_b;
    LaneVec3 centre_a, centre_b, local_a, local_b;
    LaneF32 m_a, m_b, g_a, g_b;
    // The slots of all lanes are read without a test, so body_a and body_b must lead to a readable
    // pose and inertia in every lane, including one that carries no joint.
    for (u32 l = 0; l < PHYS_LANES; l++) {
        joint_pose_lane(physics_slot_pose(context, header->body_a[l]), l, &rot_a, &centre_a, &local_a, &m_a, &g_a);
        joint_pose_lane(physics_slot_pose(context, header->body_b[l]), l, &rot_b, &centre_b, &local_b, &m_b, &g_b);
        joint_inertia_lane(physics_slot_inertia(context, header->body_a[l]), l, &common->inertia.inv_inertia_a);
        joint_inertia_lane(physics_slot_inertia(context, header->body_b[l]), l, &common->inertia.inv_inertia_b);
    }
    // The world frames hold the pose at prepare. The solve kernels do not recompute them from the
    // bodies but turn them by the rotation since then, as physics_joint_relative_frame does.
    common->frame_a_world = physics_lane_quat_mul(rot_a, common->local_frame_a);
    common->frame_b_world = physics_lane_quat_mul(rot_b, common->local_frame_b);
    // The arms start at the centre of mass, since impulses turn a body about it. An anchor at x =
    // 1 with a local centre at x = 0.25 gives an arm of 0.75 before rotation.
    common->r_a = physics_lane_vec3_rotate(rot_a, physics_lane_vec3_sub(common->local_anchor_a, local_a));
    common->r_b = physics_lane_vec3_rotate(rot_b, physics_lane_vec3_sub(common->local_anchor_b, local_b));
    // Only the difference of the centres is kept. The point row later adds the movement since
    // prepare to it and needs no absolute position.
    common->centre_delta = physics_lane_vec3_sub(centre_b, centre_a);
    joint_softness(common->linear_hertz, common->linear_damping_ratio, context, &common->linear_soft);
    joint_softness(common->angular_hertz, common->angular_damping_ratio, context, &common->angular_soft);
    const JointLaneInertia& inertia = common->inertia;
    // The block is optional: the drive joint asks for it for its linear rows, while the other
    // joints pass null and build their point matrix during the solve.
    if (point_block) {
        physics_row_point_mass(&point_block->k, common->r_a, common->r_b, inertia.inv_inertia_a,
                               inertia.inv_inertia_b, physics_lane_add(m_a, m_b));
        point_block->inv_mass_a = m_a;
        point_block->gravity_scale_a = g_a;
    }
    return physics_lane_sym3_add(inertia.inv_inertia_a, inertia.inv_inertia_b);
}

void physics_row_inertia_sum(LaneSym3* out, JointCommonBlock* common, const JointBundle* bundle,
                             const JointSolverContext* context) {
    *out = physics_joint_common_prepare(common, &bundle->header, context, nullptr);
}

// The bundle's drive rows, or null.
static JointDriveRows* joint_drive_rows(const JointBundle* bundle, const JointSolverContext* context) {
    // A negative index means that the bundle has no drive rows, so callers must test the result
    // for null.
    i32 index = bundle->header.drive_index;
    return index >= 0 ? &context->drives[index] : nullptr;
}

// A ball joint needs no preparation beyond the common block and its drive, because
// physics_row_point_solve builds its matrix from that block every time.
void physics_joint_prepare_ball(JointBundle* bundle, const JointSolverContext* context) {
    LaneSym3 sum = physics_joint_common_prepare(&bundle->common, &bundle->header, context, nullptr);
    if (JointDriveRows* drive = joint_drive_rows(bundle, context))
        physics_drive_angular_prepare(drive, &bundle->common, sum, context, 0);
}

void physics_joint_prepare_weld(JointWeldBundle* bundle, const JointSolverContext* context) {
    LaneSym3 sum = physics_joint_common_prepare(&bundle->base.common, &bundle->base.header, context, nullptr);
    // The inverse is made once here and reused by every solve until the next prepare, so it does
    // not follow the bodies as they turn. Where the sum is singular it is zero and the angular
    // lock gives no impulse.
    bundle->weld.angular_mass = physics_lane_sym3_inverse(sum);
}

// conj(a) b with w made non-negative.
static LaneQuat joint_relative(const LaneQuat& a, const LaneQuat& b) {
    LaneQuat q = physics_lane_quat_rel(a, b);
    // q and -q are the same rotation. Taking the one with w at or above 0 makes the vector part
    // describe the shorter way round, which the error terms built from it rely on.
    return physics_lane_quat_negate_masked(q, physics_lane_gt(physics_lane_splat(0.0f), q.w));
}

void physics_joint_prepare_hinge(JointHingeBundle* bundle, const JointSolverContext* context) {
    JointCommonBlock* common = &bundle->base.common;
    LaneSym3 sum = physics_joint_common_prepare(common, &bundle->base.header, context, nullptr);
    JointHingeRows* hinge = &bundle->hinge;
    LaneQuat q = joint_relative(common->frame_a_world, common->frame_b_world);
    // The rates of q.y and q.z under a relative angular velocity, in world axes.
    LaneF32 half = physics_lane_splat(0.5f);
    // From dq/dt = 1/2 w q, with w the relative angular velocity in A's frame, the rate of q.y is
    // half of w . (-q.z, q.w, q.x), and that of q.z is half of w . (q.y, -q.x, q.w). With the
    // frames aligned these are simply the y and z axes, halved.
    LaneVec3 y = {physics_lane_neg(q.z), q.w, q.x};
    LaneVec3 z = {q.y, physics_lane_neg(q.x), q.w};
    hinge->swing_axis_y = physics_lane_vec3_scale(physics_lane_vec3_rotate(common->frame_a_world, y), half);
    hinge->swing_axis_z = physics_lane_vec3_scale(physics_lane_vec3_rotate(common->frame_a_world, z), half);
    JointTwistRows* twist = &hinge->twist;
    twist->twist_axis = physics_lane_quat_axis_x(common->frame_a_world);
    // The mass and the two products are stored together, so the twist rows can be solved and warm
    // started without the inertia tensors.
    twist->twist_mass =
        physics_row_axis_mass_pair(&common->inertia, twist->twist_axis, &twist->twist_ia, &twist->twist_ib);
    // The torque limit becomes an impulse limit for one substep: a torque of 50 over h = 0.005
    // allows 0.25.
    twist->motor_max_impulse = physics_lane_mul(twist->motor_max_torque, physics_lane_splat(context->h));
    if (bundle->base.header.flags & PHYSICS_JOINT_FLAG_FRICTION)
        physics_friction1_prepare(&hinge->friction, sum, twist->twist_axis, context->h);
    if (JointDriveRows* drive = joint_drive_rows(&bundle->base, context))
        physics_drive_angular_prepare(drive, common, sum, context, 1);
}

// The frames are parameters, so the axis can be taken from the poses at prepare or from turned
// ones. A call overwrites the cone's axis, products and mass together, which keeps them
// consistent. ratio and elliptical_angle may be null.
void physics_joint_cone_axis(LaneVec3* out, JointConeRows* cone, const JointCommonBlock* common, const LaneQuat& fa,
                             const LaneQuat& fb, u32 flags, const LaneQuat& q, LaneF32* ratio,
                             LaneF32* elliptical_angle) {
    LaneVec3 xa = physics_lane_quat_axis_x(fa);
    LaneVec3 xb = physics_lane_quat_axis_x(fb);
    // n is perpendicular to both x axes, and its length is the sine of the swing between them,
    // about 0.479 for a swing of 0.5 rad.
    LaneVec3 n = physics_lane_vec3_cross(xa, xb);
    LaneF32 d = physics_lane_vec3_length(n);
    // Nearly parallel x axes give no direction to swing back along: the row is off for now.
    LaneMask valid = physics_lane_gt(d, physics_lane_splat(1e-6f));
    // The division runs in all lanes and may give infinities or NaN where d is 0. The mask then
    // clears those lanes, so the axis there is exactly zero.
    LaneVec3 axis = physics_lane_vec3_and(
        LaneVec3{physics_lane_div(n.x, d), physics_lane_div(n.y, d), physics_lane_div(n.z, d)}, valid);
    // For a unit q this is the cosine of half the swing angle, whatever the twist about x.
    LaneF32 twist_norm = physics_lane_sqrt(physics_lane_add(physics_lane_mul(q.x, q.x), physics_lane_mul(q.w, q.w)));
    if (flags & PHYSICS_JOINT_FLAG_ELLIPTICAL) {
        LaneF32 angle, sin_angle;
        LaneVec3 boundary;
        physics_swing_measure(cone, fa, fb, q, twist_norm, &angle, &boundary, &sin_angle);
        // The flag speaks for the bundle and cone->elliptical for single lanes, so round and
        // elliptical cones can share a bundle. Lanes with too small a sine keep the plain axis.
        LaneMask use = physics_lane_and(cone->elliptical, physics_lane_gt(sin_angle, physics_lane_splat(1e-6f)));
        axis = physics_lane_vec3_select(use, boundary, axis);
        // The output is written only when the bundle has the elliptical flag; otherwise the
        // caller's variable stays as it was.
        if (elliptical_angle) *elliptical_angle = angle;
    }
    *out = axis;
    cone->cone_axis = axis;
    LaneF32 mass = physics_row_axis_mass_pair(&common->inertia, axis, &cone->cone_ia, &cone->cone_ib);
    // A mass of 0 is what marks the row as off, and joint_cone_warm_start tests it. Lanes without
    // a usable swing direction or with their limits off end up here.
    cone->cone_mass = physics_lane_and(mass, physics_lane_and(valid, physics_lane_not(cone->limits_off)));
    if (ratio) {
        // This is the sine of half the swing, so the ratio is the tangent of half the swing: about
        // 0.577 at 60 degrees. It grows without limit as the swing nears 180 degrees.
        LaneF32 swing = physics_lane_sqrt(physics_lane_add(physics_lane_mul(q.y, q.y), physics_lane_mul(q.z, q.z)));
        *ratio = physics_lane_mul(swing, physics_lane_recip_nonzero(twist_norm));
    }
}

void physics_joint_prepare_cone(JointConeBundle* bundle, const JointSolverContext* context) {
    JointCommonBlock* common = &bundle->base.common;
    u32 flags = bundle->base.header.flags;
    LaneSym3 sum = physics_joint_common_prepare(common, &bundle->base.header, context, nullptr);
    LaneQuat q = joint_relative(common->frame_a_world, common->frame_b_world);
    LaneVec3 axis;
    // The cone joint has no twist rows, so it asks for neither the ratio nor the angle and uses
    // only what is written into the cone rows.
    physics_joint_cone_axis(&axis, &bundle->cone, common, common->frame_a_world, common->frame_b_world, flags, q,
                            nullptr, nullptr);
    if (flags & PHYSICS_JOINT_FLAG_FRICTION)
        physics_friction3_prepare(&bundle->friction, sum, common->frame_b_world, context->h);
    if (JointDriveRows* drive = joint_drive_rows(&bundle->base, context))
        physics_drive_angular_prepare(drive, common, sum, context, 0);
}

void physics_joint_prepare_swing_twist(JointSwingTwistBundle* bundle, const JointSolverContext* context) {
    JointCommonBlock* common = &bundle->base.common;
    u32 flags = bundle->base.header.flags;
    LaneSym3 sum = physics_joint_common_prepare(common, &bundle->base.header, context, nullptr);
    LaneQuat q = joint_relative(common->frame_a_world, common->frame_b_world);
    LaneVec3 axis;
    LaneF32 ratio;
    physics_joint_cone_axis(&axis, &bundle->cone, common, common->frame_a_world, common->frame_b_world, flags, q,
                            &ratio, nullptr);
    // x_a turned half-way toward x_b about the cone axis, scaled by 1 / cos of half the swing.
    JointTwistRows* twist = &bundle->twist;
    LaneVec3 xa = physics_lane_quat_axis_x(common->frame_a_world);
    // For a round cone, axis x xa is the unit direction from xa toward xb. At a swing of 60
    // degrees the sum points 30 degrees from xa and has length 1.155. With parallel x axes the
    // cone axis is zero and the twist axis falls back to xa.
    twist->twist_axis = physics_lane_vec3_madd(physics_lane_vec3_cross(axis, xa), ratio, xa);
    // The twist axis is left longer than 1. That is consistent as long as mass, products and Cdot
    // all use this same vector.
    twist->twist_mass =
        physics_row_axis_mass_pair(&common->inertia, twist->twist_axis, &twist->twist_ia, &twist->twist_ib);
    twist->motor_max_impulse = physics_lane_mul(twist->motor_max_torque, physics_lane_splat(context->h));
    if (flags & PHYSICS_JOINT_FLAG_FRICTION)
        physics_friction3_prepare(&bundle->friction, sum, common->frame_b_world, context->h);
    if (JointDriveRows* drive = joint_drive_rows(&bundle->base, context))
        physics_drive_angular_prepare(drive, common, sum, context, 0);
}

void physics_joint_prepare_drive(JointDriveBundle* bundle, const JointSolverContext* context) {
    // The block lives only for this call. The linear prepare takes the point matrix from it, as
    // well as A's inverse mass and gravity scale.
    JointPointBlock block;
    LaneSym3 sum = physics_joint_common_prepare(&bundle->base.common, &bundle->base.header, context, &block);
    physics_drive_linear_prepare(&bundle->drive, &block, context);
    if (JointDriveRows* drive = joint_drive_rows(&bundle->base, context))
        physics_drive_angular_prepare(drive, &bundle->base.common, sum, context, 0);
}

// ---- Warm start ----

static void joint_twist_warm_start(const JointTwistRows* twist, u32 flags, JointLaneBodies* bodies) {
    if (!(flags & (PHYSICS_JOINT_FLAG_TWIST_LIMIT | PHYSICS_JOINT_FLAG_TWIST_MOTOR))) return;
    // The rows share one axis and one pair of products, so their impulses go in as a single sum.
    // The upper limit pushes the opposite way and is subtracted: lower 0, upper 3, locked 0 and
    // motor 1 give -2.
    LaneF32 lambda = physics_lane_add(
        physics_lane_add(physics_lane_sub(twist->limit_lower_impulse, twist->limit_upper_impulse),
                         twist->limit_locked_impulse),
        twist->motor_impulse);
    // A lane in either mask gets the whole sum. A lane with only its motor on therefore also
    // receives its stored limit impulses, so these must be 0 when the limit is off.
    physics_row_apply_axis_angular_pre(bodies, twist->twist_ia, twist->twist_ib, lambda,
                                       physics_lane_or(twist->limit_on, twist->motor_on));
}

static void joint_cone_warm_start(const JointConeRows* cone, JointLaneBodies* bodies) {
    // The mass serves as the mask. Where the cone is off the stored impulse is not applied, but it
    // is not cleared here either.
    physics_row_apply_axis_angular_pre(bodies, cone->cone_ia, cone->cone_ib, cone->cone_impulse,
                                       physics_lane_gt(cone->cone_mass, physics_lane_splat(0.0f)));
}

// The accumulated impulses of the joint are applied to local copies of the velocities between one
// gather and one scatter. Nothing is solved or clamped here, and the stored impulses are left
// unchanged.
void physics_joint_warm_start(u32 type, JointBundle* bundle, JointSolverContext* context) {
    const JointBundleHeader* header = &bundle->header;
    JointCommonBlock* common = &bundle->common;
    const JointLaneInertia* inertia = &common->inertia;
    u32 flags = header->flags;
    JointLaneGather gather;
    JointLaneBodies bodies;
    physics_joint_gather(&gather, &bodies, header, context);
    // The weld locks all relative rotation and its prepare sets up no drive rows, so there is
    // nothing for it to apply here.
    if (type != PHYSICS_JOINT_WELD)
        if (const JointDriveRows* drive = joint_drive_rows(bundle, context))
            physics_drive_angular_warm_start(drive, &bodies, inertia);
    LaneVec3 p = common->point_impulse;
    switch (type) {
        case PHYSICS_JOINT_WELD:
            // The casts in this switch rely on type matching the bundle's real layout and on the
            // common part standing at its start.
            physics_row_apply_angular(&bodies, inertia, ((JointWeldBundle*)bundle)->weld.angular_impulse);
            break;
        case PHYSICS_JOINT_HINGE: {
            const JointHingeRows* hinge = &((JointHingeBundle*)bundle)->hinge;
            physics_friction1_warm_start(&hinge->friction, &bodies, inertia, flags);
            joint_twist_warm_start(&hinge->twist, flags, &bodies);
            // The swing rows are B-positive, so they are summed into one vector for
            // physics_row_apply_angular. They cannot be merged with the twist impulse, which is
            // A-positive.
            LaneVec3 swing = physics_lane_vec3_madd(hinge->swing_axis_y, hinge->swing_impulse_y,
                                                    physics_lane_vec3_scale(hinge->swing_axis_z, hinge->swing_impulse_z));
            physics_row_apply_angular(&bodies, inertia, swing);
            break;
        }
        case PHYSICS_JOINT_CONE: {
            const JointConeBundle* cone = (const JointConeBundle*)bundle;
            physics_friction3_warm_start(&cone->friction, &bodies, inertia, flags);
            joint_cone_warm_start(&cone->cone, &bodies);
            break;
        }
        case PHYSICS_JOINT_SWING_TWIST: {
            const JointSwingTwistBundle* st = (const JointSwingTwistBundle*)bundle;
            physics_friction3_warm_start(&st->friction, &bodies, inertia, flags);
            joint_twist_warm_start(&st->twist, flags, &bodies);
            joint_cone_warm_start(&st->cone, &bodies);
            break;
        }
        case PHYSICS_JOINT_DRIVE: {
            // The gravity preload goes in with every warm start, beside the accumulated drive.
            const JointLinearDriveRows* drive = &((const JointDriveBundle*)bundle)->drive;
            // The drive's three linear impulses take the place of point_impulse, which this joint
            // does not apply here. The feed-forward part is kept apart from the accumulated one,
            // so it is added anew each time and does not build up.
            p = LaneVec3{physics_lane_add(drive->drive_impulse[0], drive->drive_feed_forward[0]),
                         physics_lane_add(drive->drive_impulse[1], drive->drive_feed_forward[1]),
                         physics_lane_add(drive->drive_impulse[2], drive->drive_feed_forward[2])};
            break;
        }
        // A ball joint ends up here: beyond its drive it has only the point impulse, applied
        // below.
        default:
            break;
    }
    LaneVec3 ra, rb;
    // The arms are turned to the present pose, as in the point solve, so that the stored impulse
    // acts where the solve will measure the anchor velocity.
    physics_row_rotate_anchors(common, &gather, &ra, &rb);
    physics_row_apply_linear(&bodies, inertia, p, ra, rb);
    physics_joint_scatter(&gather, &bodies, header);
}

// ---- Ranges of bundles ----

void physics_joint_prepare(u32 type, void* bundles, u32 first, u32 end, const JointSolverContext* context) {
    u32 stride = physics_joint_bundle_size(type);
    for (u32 i = first; i < end; i++) {
        // Bundle types differ in size, so the array is walked in bytes. The product is widened to
        // 64 bits because a 32-bit one can wrap: a stride of 2048 times index 3000000 is over 6
        // billion.
        void* b = (u8*)bundles + (u64)stride * i;
        switch (type) {
            case PHYSICS_JOINT_BALL:
                physics_joint_prepare_ball((JointBundle*)b, context);
                break;
            case PHYSICS_JOINT_WELD:
                physics_joint_prepare_weld((JointWeldBundle*)b, context);
                break;
            case PHYSICS_JOINT_HINGE:
                physics_joint_prepare_hinge((JointHingeBundle*)b, context);
                break;
            case PHYSICS_JOINT_CONE:
                physics_joint_prepare_cone((JointConeBundle*)b, context);
                break;
            case PHYSICS_JOINT_SWING_TWIST:
                physics_joint_prepare_swing_twist((JointSwingTwistBundle*)b, context);
                break;
            case PHYSICS_JOINT_DRIVE:
                physics_joint_prepare_drive((JointDriveBundle*)b, context);
                break;
            default:
                // The type is the same for the whole range, so an unknown one ends the call at its
                // first bundle with nothing prepared.
                return;
        }
    }
}

void physics_joint_warm_start_range(u32 type, void* bundles, u32 first, u32 end, JointSolverContext* context) {
    // The type is checked before its size is looked up, so an unknown type leaves the bodies
    // untouched.
    if (type >= PHYSICS_JOINT_TYPE_COUNT) return;
    u32 stride = physics_joint_bundle_size(type);
    for (u32 i = first; i < end; i++) physics_joint_warm_start(type, (JointBundle*)((u8*)bundles + (u64)stride * i), context);
}

// ---- Kernels ----

LaneQuat physics_joint_relative_frame(const JointCommonBlock* common, const JointLaneGather* gather, LaneQuat* fa) {
    // dqa and dqb are rotations in world space, so they multiply from the left. Reversing the
    // order would turn about the frame's own axes.
    LaneQuat a = physics_lane_quat_mul(gather->dqa, common->frame_a_world);
    LaneQuat b = physics_lane_quat_mul(gather->dqb, common->frame_b_world);
    if (fa) *fa = a;
    return joint_relative(a, b);
}

void physics_joint_solve_ball(JointBundle* bundle, JointSolverContext* context, i32 use_bias) {
    JointLaneGather gather;
    JointLaneBodies bodies;
    physics_joint_gather(&gather, &bodies, &bundle->header, context);
    // The drive is solved ahead of the point block, which then reads the angular velocities the
    // drive has left and corrects the anchors for them.
    if (JointDriveRows* drive = joint_drive_rows(bundle, context)) {
        LaneQuat q = physics_joint_relative_frame(&bundle->common, &gather, nullptr);
        physics_drive_angular_solve(drive, &bodies, &bundle->common.inertia, q, 0);
    }
    physics_row_point_solve(&bundle->common, &bodies, &gather, use_bias);
    physics_joint_scatter(&gather, &bodies, &bundle->header);
}

void physics_joint_solve_weld(JointWeldBundle* bundle, JointSolverContext* context, i32 use_bias) {
    JointCommonBlock* common = &bundle->base.common;
    JointWeldRows* weld = &bundle->weld;
    JointLaneGather gather;
    JointLaneBodies bodies;
    physics_joint_gather(&gather, &bodies, &bundle->base.header, context);
    LaneVec3 cdot = physics_lane_vec3_sub(bodies.wb, bodies.wa);
    LaneVec3 lambda;
    if (use_bias) {
        // The small-angle rotation vector of frame B from frame A, in world axes.
        LaneQuat fa;
        LaneQuat q = physics_joint_relative_frame(common, &gather, &fa);
        LaneF32 two = physics_lane_splat(2.0f);
        // The vector part of q is the axis times the sine of half the angle, so doubling it gives
        // nearly the angle: 0.1997 for a rotation of 0.2 rad. This needs the w made non-negative
        // in joint_relative.
        LaneVec3 half = {physics_lane_mul(two, q.x), physics_lane_mul(two, q.y), physics_lane_mul(two, q.z)};
        // q is measured in A's frame, while angular_mass and the velocities are in world axes, so
        // the error has to be turned by A's present frame first.
        LaneVec3 rot = physics_lane_vec3_rotate(fa, half);
        const JointSoftness& soft = common->linear_soft;
        LaneVec3 target = physics_lane_vec3_madd(rot, soft.bias_rate, cdot);
        LaneVec3 push = physics_lane_vec3_scale(physics_lane_sym3_mul_vec3(weld->angular_mass, target), soft.mass_scale);
        lambda = physics_lane_vec3_sub(physics_lane_vec3_negate(push),
                                       physics_lane_vec3_scale(weld->angular_impulse, soft.impulse_scale));
    } else {
        // Without bias the impulse just cancels the relative angular velocity. The rotation error
        // is not read and nothing already accumulated is given back.
        lambda = physics_lane_vec3_negate(physics_lane_sym3_mul_vec3(weld->angular_mass, cdot));
    }
    weld->angular_impulse = physics_lane_vec3_add(weld->angular_impulse, lambda);
    physics_row_apply_angular(&bodies, &common->inertia, lambda);
    // The point block follows the angular lock because that lock changes wa and wb and with them
    // the anchor velocities. Both work on the same local bodies, which are written back once at
    // the end.
    physics_row_point_solve(common, &bodies, &gather, use_bias);
    physics_joint_scatter(&gather, &bodies, &bundle->base.header);
}

}  // namespace QV_LEVEL_NS
