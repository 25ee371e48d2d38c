// physics_joint_kernel.cpp: the HINGE, CONE, SWING_TWIST and DRIVE solve kernels, the solve range
// over a type's bundles, and the reaction of one lane.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The bundle's drive rows, or null.
static JointDriveRows* kernel_drive_rows(const JointBundle* bundle, const JointSolverContext* context) {
    // Drive rows are reached by index because physics_array_grow may move the block array, which
    // would leave a stored pointer dangling. A bundle without a block carries -1, set by
    // physics_joint_bundle_reset and by physics_joint_bundle_flags when it gives the block back.
    i32 index = bundle->header.drive_index;
    return index >= 0 ? &context->drives[index] : nullptr;
}

// fa and fb as the bodies stand now and their relative rotation with w made non-negative.
static LaneQuat kernel_frames(const JointCommonBlock* common, const JointLaneGather* gather, LaneQuat* fa,
                              LaneQuat* fb) {
    *fa = physics_lane_quat_mul(gather->dqa, common->frame_a_world);
    *fb = physics_lane_quat_mul(gather->dqb, common->frame_b_world);
    // The rotation of frame B as seen from frame A, so it is the identity when the two frames
    // coincide.
    LaneQuat q = physics_lane_quat_rel(*fa, *fb);
    // q and -q are the same rotation. Keeping w non-negative picks the shorter way round, which
    // holds the twist angle within [-pi, pi] and gives the signs of q.y and q.z one meaning for
    // the swing lock.
    return physics_lane_quat_negate_masked(q, physics_lane_gt(physics_lane_splat(0.0f), q.w));
}

// The twist of frame A about x as frame B sees it: -2 atan2(q.x, q.w).
static LaneF32 kernel_twist_angle(const LaneQuat& q) {
    // For q.x = 0.5 and q.w = 0.866 the half angle is pi/6, so the result is -pi/3. The minus sign
    // makes the angle grow with axis . (wA - wB), the speed the twist rows use. As atan2 needs
    // only the ratio of its arguments, a small drift in the length of q does not matter.
    return physics_lane_mul(physics_lane_splat(-2.0f), physics_atan2_lanes(q.x, q.w));
}

// The twist limit of HINGE and SWING_TWIST: one bilateral row in locked lanes, a lower and an upper
// one-sided row in the others. The rows are A-positive (Cdot = axis . (wA - wB)).
static void kernel_twist_limit(JointTwistRows* twist, JointLaneBodies* bodies, const JointCommonBlock* common,
                               const LaneF32& phi, f32 inv_h, i32 use_bias) {
    const LaneF32 half = physics_lane_splat(0.5f), pi = physics_lane_splat(PHYSICS_JOINT_PI);
    const LaneF32 two_pi = physics_lane_splat(PHYSICS_JOINT_TWO_PI);
    // The angle taken on the side of the circle nearest the range, so that a turn past +pi does
    // not read as a huge violation of the lower end.
    LaneF32 mid = physics_lane_mul(physics_lane_add(twist->twist_min, twist->twist_max), half);
    // With a range of 2.0 to 3.0 mid is 2.5. A joint turned just past +pi reads phi = -3.1, which
    // is below mid - pi = -0.64, so the next step makes it 3.18. That is 0.18 beyond the upper
    // end, where the raw angle would have been 5.1 below the lower one.
    LaneF32 a =
        physics_lane_select(physics_lane_gt(phi, physics_lane_add(mid, pi)), physics_lane_sub(phi, two_pi), phi);
    a = physics_lane_select(physics_lane_gt(physics_lane_sub(mid, pi), a), physics_lane_add(a, two_pi), a);

    // Each lane is locked, open or off, never two of these, so the two solves below can share a
    // single apply.
    LaneMask on = twist->limit_on;
    LaneMask locked = physics_lane_and(on, twist->limit_locked);
    LaneMask open = physics_lane_and(on, physics_lane_not(twist->limit_locked));
    // One speed serves both the locked row and the lower row, since no lane runs both.
    LaneF32 cdot = physics_lane_axis_speed(bodies, twist->twist_axis);

    // The locked row is a stiff equality and takes the joint's linear softness; the one-sided rows
    // below take the angular one.
    const JointSoftness& soft = common->linear_soft;
    // Positive inside the range. For a locked lane it is the signed error, measured from twist_min
    // alone.
    LaneF32 gap = physics_lane_sub(a, twist->twist_min);
    LaneF32 locked_delta;
    if (use_bias) {
        // The soft step: delta = -mass * mass_scale * (cdot + bias_rate * gap) - impulse_scale *
        // accumulated. With mass 2, mass_scale 0.9, bias_rate 10, cdot 0 and gap -0.1, push is
        // -1.8; an accumulated impulse of 1 with impulse_scale 0.1 then gives 1.8 - 0.1 = 1.7,
        // which turns the joint back up towards the target.
        LaneF32 push = physics_lane_mul(physics_lane_mul(twist->twist_mass, soft.mass_scale),
                                        physics_lane_add(cdot, physics_lane_mul(soft.bias_rate, gap)));
        locked_delta =
            physics_lane_sub(physics_lane_neg(push), physics_lane_mul(soft.impulse_scale, twist->limit_locked_impulse));
    } else {
        // Without bias the row only cancels the remaining speed: it adds no velocity to mend the
        // angle and lets no accumulated impulse leak away.
        locked_delta = physics_lane_neg(physics_lane_mul(twist->twist_mass, cdot));
    }
    // The delta is zeroed outside the locked lanes and the store is masked too, so open lanes
    // leave limit_locked_impulse as it was.
    locked_delta = physics_lane_and(locked_delta, locked);
    physics_lane_store_masked(&twist->limit_locked_impulse, physics_lane_add(twist->limit_locked_impulse, locked_delta),
                              locked);

    LaneF32 lower = physics_row_limit_solve(gap, cdot, twist->twist_mass, &twist->limit_lower_impulse,
                                            &common->angular_soft, inv_h, use_bias, open);
    // Locked lanes take the bilateral delta and open ones the lower limit's; the mask `on` keeps
    // lanes without a limit out of the apply.
    LaneF32 d = physics_lane_select(locked, locked_delta, lower);
    physics_row_apply_axis_angular_pre(bodies, twist->twist_ia, twist->twist_ib, d, on);

    // The speed is read again because the lower row has just changed the bodies. It is negated as
    // the upper gap, twist_max - a, shrinks while the angle grows.
    LaneF32 cdot_up = physics_lane_neg(physics_lane_axis_speed(bodies, twist->twist_axis));
    LaneF32 upper = physics_row_limit_solve(physics_lane_sub(twist->twist_max, a), cdot_up, twist->twist_mass,
                                            &twist->limit_upper_impulse, &common->angular_soft, inv_h, use_bias, open);
    // The upper row solved for a push in the negative direction, so its impulse is turned back to
    // A-positive here. Locked lanes have no upper row and stay out through `open`.
    physics_row_apply_axis_angular_pre(bodies, twist->twist_ia, twist->twist_ib, physics_lane_neg(upper), open);
}

// The twist motor, then the twist limit, as the header's flags ask.
static void kernel_twist_rows(JointTwistRows* twist, JointLaneBodies* bodies, const JointCommonBlock* common, u32 flags,
                              const LaneF32& phi, f32 inv_h, i32 use_bias) {
    // The header's flags are the OR over the bundle's filled lanes, so this runs as soon as one
    // lane has a motor, and the lane rows must tell which lanes take part. The motor comes before
    // the limit so that the limit corrects whatever speed the motor adds.
    if (flags & PHYSICS_JOINT_FLAG_TWIST_MOTOR)
        physics_row_servo_solve(twist, bodies, &common->linear_soft, phi, use_bias,
                                (flags & PHYSICS_JOINT_FLAG_POSITION_MOTOR) ? 1 : 0);
    if (flags & PHYSICS_JOINT_FLAG_TWIST_LIMIT) kernel_twist_limit(twist, bodies, common, phi, inv_h, use_bias);
}

// The swing cone row of CONE and SWING_TWIST, axis and distance both from the rotations as they
// are now. A body leaning on the rim slides round it within the step; pushing back along the axis
// of the step's start would lean the push forward along the rim and keep the body circling.
static void kernel_cone_row(JointConeRows* cone, JointLaneBodies* bodies, const JointCommonBlock* common, u32 flags,
                            const LaneQuat& fa, const LaneQuat& fb, const LaneQuat& q, f32 inv_h, i32 use_bias) {
    // For a unit q, rho and tau are the sine and cosine of half the swing, with the twist about x
    // divided out. For q.y = 0.5, q.w = 0.866 and the rest 0 the swing is 2 * pi/6, or 60 degrees.
    // Both are non-negative, so the swing lies between 0 and pi.
    LaneF32 rho = physics_lane_sqrt(physics_lane_add(physics_lane_mul(q.z, q.z), physics_lane_mul(q.y, q.y)));
    LaneF32 tau = physics_lane_sqrt(physics_lane_add(physics_lane_mul(q.w, q.w), physics_lane_mul(q.x, q.x)));
    LaneF32 swing = physics_lane_mul(physics_lane_splat(2.0f), physics_atan2_lanes(rho, tau));
    // The circular cone's distance to the rim: positive inside, negative once the swing has gone
    // past half_cone_y.
    LaneF32 gap = physics_lane_sub(cone->half_cone_y, swing);
    LaneVec3 axis;
    LaneF32 angle = gap;
    // `angle` starts as the circular gap and is used afterwards in elliptical lanes only, where
    // one half angle cannot describe the rim.
    physics_joint_cone_axis(&axis, cone, common, fa, fb, flags, q, nullptr, &angle);
    gap = physics_lane_select(cone->elliptical, angle, gap);
    // A cone_mass of 0 marks a lane whose cone row does not run. This test stands in for a header
    // flag, as kernel_cone_solve calls this function for every bundle.
    LaneMask on = physics_lane_gt(cone->cone_mass, physics_lane_splat(0.0f));
    LaneF32 cdot = physics_lane_axis_speed(bodies, axis);
    LaneF32 d = physics_row_limit_solve(gap, cdot, cone->cone_mass, &cone->cone_impulse, &common->angular_soft, inv_h,
                                        use_bias, on);
    // A lane whose row is off keeps no impulse for a later warm start to apply.
    cone->cone_impulse = physics_lane_and(cone->cone_impulse, on);
    physics_row_apply_axis_angular_pre(bodies, cone->cone_ia, cone->cone_ib, d, on);
}

// Velocities are gathered once, changed in place by each row in turn and scattered once at the
// end, so a row sees what the rows before it did. Later rows disturb earlier ones, hence the
// order: drive and friction first, then the motor and limit, then the swing lock, and the anchor
// point last. The poses stay fixed throughout, so q and phi hold for the whole call.
void physics_joint_solve_hinge(JointHingeBundle* bundle, JointSolverContext* context, i32 use_bias) {
    JointCommonBlock* common = &bundle->base.common;
    const JointLaneInertia* inertia = &common->inertia;
    JointHingeRows* hinge = &bundle->hinge;
    u32 flags = bundle->base.header.flags;
    JointLaneGather gather;
    JointLaneBodies bodies;
    physics_joint_gather(&gather, &bodies, &bundle->base.header, context);
    LaneQuat fa, fb;
    LaneQuat q = kernel_frames(common, &gather, &fa, &fb);
    LaneF32 phi = kernel_twist_angle(q);
    // The closing argument is 1 for hinges only; the cone and drive kernels pass 0.
    if (JointDriveRows* drive = kernel_drive_rows(&bundle->base, context))
        physics_drive_angular_solve(drive, &bodies, inertia, q, 1);
    if (flags & PHYSICS_JOINT_FLAG_FRICTION) physics_friction1_solve(&hinge->friction, &bodies, inertia);
    kernel_twist_rows(&hinge->twist, &bodies, common, flags, phi, context->inv_h, use_bias);

    // The swing lock: q.y and q.z held at 0 as one 2x2 block about the rates of those components.
    LaneF32 half = physics_lane_splat(0.5f);
    // The relative rotation changes as half of (spin in frame A) * q. Its y part is (-q.z, q.w,
    // q.x) . spin / 2 and its z part is (q.y, -q.x, q.w) . spin / 2. Rotating these vectors by fa
    // gives world axes; at q = identity they are half of frame A's y and z axes.
    LaneVec3 y = {physics_lane_neg(q.z), q.w, q.x};
    LaneVec3 z = {q.y, physics_lane_neg(q.x), q.w};
    LaneVec3 ay = physics_lane_vec3_scale(physics_lane_vec3_rotate(fa, y), half);
    LaneVec3 az = physics_lane_vec3_scale(physics_lane_vec3_rotate(fa, z), half);
    // physics_joint_lane_reaction multiplies the swing impulses by these axes, so they have to be
    // stored along with the impulses.
    hinge->swing_axis_y = ay;
    hinge->swing_axis_z = az;
    // B minus A, the opposite of the twist and cone rows, so a positive swing impulse turns body B
    // along the axis.
    LaneVec3 spin = physics_lane_vec3_sub(bodies.wb, bodies.wa);
    LaneF32 by = physics_lane_vec3_dot(ay, spin), bz = physics_lane_vec3_dot(az, spin);
    const JointSoftness& soft = common->linear_soft;
    if (use_bias) {
        by = physics_lane_add(by, physics_lane_mul(soft.bias_rate, q.y));
        // q.z is itself the error of its row, as q.y is for the other: both are 0 when the hinge
        // axes line up.
        bz = physics_lane_add(bz, physics_lane_mul(soft.bias_rate, q.z));
    }
    // The 2x2 effective mass matrix has entries axis . (inverse inertia A + B) . axis. It is
    // symmetric, so k12 serves for both off-diagonal entries.
    LaneSym3 sum = physics_lane_sym3_add(inertia->inv_inertia_a, inertia->inv_inertia_b);
    LaneVec3 s_ay = physics_lane_sym3_mul_vec3(sum, ay), s_az = physics_lane_sym3_mul_vec3(sum, az);
    LaneF32 k11 = physics_lane_vec3_dot(ay, s_ay), k12 = physics_lane_vec3_dot(ay, s_az);
    LaneF32 k22 = physics_lane_vec3_dot(az, s_az);
    // The determinant is 0 when both inverse inertias are 0, a case that a plain division would
    // turn into infinities or NaNs.
    LaneF32 inv = physics_lane_recip_nonzero(physics_lane_sub(physics_lane_mul(k11, k22), physics_lane_mul(k12, k12)));
    // Cramer's rule for K x = b. With k11 = k22 = 2, k12 = 1, by = 3 and bz = 0 the determinant is
    // 3, so xy = 6/3 = 2 and xz = -3/3 = -1; putting them back gives 4 - 1 = 3 and 2 - 2 = 0.
    LaneF32 xy = physics_lane_mul(physics_lane_sub(physics_lane_mul(by, k22), physics_lane_mul(bz, k12)), inv);
    LaneF32 xz = physics_lane_mul(physics_lane_sub(physics_lane_mul(bz, k11), physics_lane_mul(by, k12)), inv);
    LaneF32 ly, lz;
    if (use_bias) {
        // The same soft form as the locked twist row, applied to the solution of the block rather
        // than to each row with its own mass.
        ly = physics_lane_sub(physics_lane_neg(physics_lane_mul(soft.mass_scale, xy)),
                              physics_lane_mul(soft.impulse_scale, hinge->swing_impulse_y));
        lz = physics_lane_sub(physics_lane_neg(physics_lane_mul(soft.mass_scale, xz)),
                              physics_lane_mul(soft.impulse_scale, hinge->swing_impulse_z));
    } else {
        ly = physics_lane_neg(xy);
        lz = physics_lane_neg(xz);
    }
    // An equality may push either way, so the sums are not clamped.
    hinge->swing_impulse_y = physics_lane_add(hinge->swing_impulse_y, ly);
    hinge->swing_impulse_z = physics_lane_add(hinge->swing_impulse_z, lz);
    physics_row_apply_angular(&bodies, inertia, physics_lane_vec3_madd(ay, ly, physics_lane_vec3_scale(az, lz)));

    physics_row_point_solve(common, &bodies, &gather, use_bias);
    physics_joint_scatter(&gather, &bodies, &bundle->base.header);
}

// CONE and SWING_TWIST: drive, friction, the twist rows (SWING_TWIST only), the cone row, then the
// point rows.
static void kernel_cone_solve(JointBundle* base, JointConeRows* cone, JointFriction3Rows* friction,
                              JointTwistRows* twist, JointSolverContext* context, i32 use_bias) {
    // `twist` is null for CONE. The other row blocks come in as pointers because the two bundle
    // types lay them out differently after the cone rows.
    JointCommonBlock* common = &base->common;
    const JointLaneInertia* inertia = &common->inertia;
    u32 flags = base->header.flags;
    JointLaneGather gather;
    JointLaneBodies bodies;
    physics_joint_gather(&gather, &bodies, &base->header, context);
    LaneQuat fa, fb;
    LaneQuat q = kernel_frames(common, &gather, &fa, &fb);
    if (JointDriveRows* drive = kernel_drive_rows(base, context))
        physics_drive_angular_solve(drive, &bodies, inertia, q, 0);
    if (flags & PHYSICS_JOINT_FLAG_FRICTION) physics_friction3_solve(friction, &bodies, inertia);
    // The twist angle is worked out only for bundles that have twist rows, from the same q the
    // cone row uses.
    if (twist) kernel_twist_rows(twist, &bodies, common, flags, kernel_twist_angle(q), context->inv_h, use_bias);
    kernel_cone_row(cone, &bodies, common, flags, fa, fb, q, context->inv_h, use_bias);
    physics_row_point_solve(common, &bodies, &gather, use_bias);
    physics_joint_scatter(&gather, &bodies, &base->header);
}

void physics_joint_solve_cone(JointConeBundle* bundle, JointSolverContext* context, i32 use_bias) {
    kernel_cone_solve(&bundle->base, &bundle->cone, &bundle->friction, nullptr, context, use_bias);
}

// The friction rows start at row 115 here but at row 91 in a cone bundle, so each wrapper passes
// the address from its own type.
void physics_joint_solve_swing_twist(JointSwingTwistBundle* bundle, JointSolverContext* context, i32 use_bias) {
    kernel_cone_solve(&bundle->base, &bundle->cone, &bundle->friction, &bundle->twist, context, use_bias);
}

// This kernel has no use_bias: the linear rows bring their own bias rate and softness, so a
// position drive pulls towards its target in every pass. It also runs no point rows, which leaves
// the anchors free to part along axes that are not driven.
void physics_joint_solve_drive(JointDriveBundle* bundle, JointSolverContext* context) {
    JointCommonBlock* common = &bundle->base.common;
    const JointLaneInertia* inertia = &common->inertia;
    JointLinearDriveRows* drive = &bundle->drive;
    JointLaneGather gather;
    JointLaneBodies bodies;
    physics_joint_gather(&gather, &bodies, &bundle->base.header, context);
    // The frames are needed only by the angular drive, so a bundle without a drive block skips
    // them.
    if (JointDriveRows* rows = kernel_drive_rows(&bundle->base, context)) {
        LaneQuat fa, fb;
        LaneQuat q = kernel_frames(common, &gather, &fa, &fb);
        physics_drive_angular_solve(rows, &bodies, inertia, q, 0);
    }
    LaneVec3 ra, rb;
    physics_row_rotate_anchors(common, &gather, &ra, &rb);
    // Anchor B minus anchor A, once for the three rows.
    LaneVec3 sep = physics_lane_vec3_add(
        physics_lane_vec3_add(common->centre_delta, physics_lane_vec3_sub(gather.dpb, gather.dpa)),
        physics_lane_vec3_sub(rb, ra));
    // Solving changes velocities and not poses, so the separation stays valid while the three rows
    // run.
    const LaneF32* error[3] = {&sep.x, &sep.y, &sep.z};
    const LaneF32 one = physics_lane_splat(1.0f), zero = physics_lane_splat(0.0f);
    // The rows act along the world axes, which is why the separation's components can serve
    // directly as their errors.
    const LaneVec3 axes[3] = {{one, zero, zero}, {zero, one, zero}, {zero, zero, one}};
    // The axes are solved one after another on the same bodies, each with its own accumulated
    // impulse. drive_axis tells which lanes drive the axis; joint_lane_clear_off_impulses zeroes
    // the impulse of the others when a lane is written.
    for (u32 i = 0; i < 3; i++)
        physics_row_axis_solve(&bodies, inertia, axes[i], ra, rb, drive->drive_bias_rate[i], drive->drive_soft_mass[i],
                               drive->drive_gamma[i], *error[i], drive->drive_target_velocity[i],
                               drive->drive_max_impulse[i], drive->drive_feed_forward[i], &drive->drive_impulse[i],
                               drive->drive_axis[i]);
    physics_joint_scatter(&gather, &bodies, &bundle->base.header);
}

// Runs bundles first up to but not including `end`, all of one type. physics_joint_run_items calls
// it with use_bias 1 in mode 1 and 0 in the other solving modes.
void physics_joint_solve_range(u32 type, void* bundles, u32 first, u32 end, JointSolverContext* context, i32 use_bias) {
    u32 stride = physics_joint_bundle_size(type);
    for (u32 i = first; i < end; i++) {
        // The bundle's size depends on its type, so the address is stepped in bytes. The 64-bit
        // product keeps a large index from wrapping.
        void* b = (u8*)bundles + (u64)stride * i;
        switch (type) {
            case PHYSICS_JOINT_BALL:
                physics_joint_solve_ball((JointBundle*)b, context, use_bias);
                break;
            case PHYSICS_JOINT_WELD:
                physics_joint_solve_weld((JointWeldBundle*)b, context, use_bias);
                break;
            case PHYSICS_JOINT_HINGE:
                physics_joint_solve_hinge((JointHingeBundle*)b, context, use_bias);
                break;
            case PHYSICS_JOINT_CONE:
                physics_joint_solve_cone((JointConeBundle*)b, context, use_bias);
                break;
            case PHYSICS_JOINT_SWING_TWIST:
                physics_joint_solve_swing_twist((JointSwingTwistBundle*)b, context, use_bias);
                break;
            case PHYSICS_JOINT_DRIVE:
                physics_joint_solve_drive((JointDriveBundle*)b, context);
                break;
            default:
                // The type is the same for the whole range, so an unknown one ends the loop
                // instead of being tried again for each bundle.
                return;
        }
    }
}

// ---- Reaction ----

// out += s v of lane i.
static void reaction_add(v3* out, const LaneVec3& v, f32 s, u32 i) {
    out->x += s * v.x.lane[i];
    out->y += s * v.y.lane[i];
    out->z += s * v.z.lane[i];
}

// The torque on body B of an A-positive row of impulse lambda about `axis` is -lambda axis.
static void reaction_twist(v3* torque, const JointTwistRows* twist, u32 i) {
    f32 t[3];
    physics_joint_lane_twist_reaction(t, twist, i);
    torque->x += t[0];
    torque->y += t[1];
    torque->z += t[2];
}

// Adds up the lane's accumulated impulses as they act on body B and scales them by inv_h: an
// impulse of 0.5 with inv_h = 240 reads as 120. A type or lane out of range yields zeros.
void physics_joint_lane_reaction(u32 type, const JointBundle* bundle, u32 lane, const JointDriveRows* drives, f32 inv_h,
                                 v3* force, v3* torque) {
    v3 f = {0, 0, 0}, t = {0, 0, 0};
    if (type < PHYSICS_JOINT_TYPE_COUNT && lane < PHYS_LANES) {
        const JointCommonBlock* common = &bundle->common;
        switch (type) {
            case PHYSICS_JOINT_WELD:
                reaction_add(&t, ((const JointWeldBundle*)bundle)->weld.angular_impulse, 1.0f, lane);
                break;
            case PHYSICS_JOINT_HINGE: {
                const JointHingeRows* h = &((const JointHingeBundle*)bundle)->hinge;
                // The swing rows were solved for wB - wA, so their impulses count with a plus
                // sign.
                reaction_add(&t, h->swing_axis_y, h->swing_impulse_y.lane[lane], lane);
                reaction_add(&t, h->swing_axis_z, h->swing_impulse_z.lane[lane], lane);
                reaction_twist(&t, &h->twist, lane);
                // Friction about the hinge axis is A-positive, so body B receives the opposite.
                reaction_add(&t, h->friction.friction_axis, -h->friction.friction_impulse.lane[lane], lane);
                break;
            }
            case PHYSICS_JOINT_CONE:
            case PHYSICS_JOINT_SWING_TWIST: {
                // The cast holds for both types because the cone rows start at the same row in
                // each; the friction rows do not, hence the choice below.
                const JointConeRows* cone = &((const JointConeBundle*)bundle)->cone;
                const JointFriction3Rows* friction = type == PHYSICS_JOINT_CONE
                                                         ? &((const JointConeBundle*)bundle)->friction
                                                         : &((const JointSwingTwistBundle*)bundle)->friction;
                reaction_add(&t, cone->cone_axis, -cone->cone_impulse.lane[lane], lane);
                // This impulse is already a vector, so it is added with a factor of 1 and no axis.
                reaction_add(&t, friction->friction_impulse, 1.0f, lane);
                if (type == PHYSICS_JOINT_SWING_TWIST)
                    reaction_twist(&t, &((const JointSwingTwistBundle*)bundle)->twist, lane);
                break;
            }
            default:
                break;
        }
        // A DRIVE joint runs no point rows, so its force comes from the drive alone. The feed
        // forward is kept apart from the accumulated impulse and has to be added: 3 and -1 give 2,
        // which is 120 at inv_h = 60.
        if (type == PHYSICS_JOINT_DRIVE) {
            const JointLinearDriveRows* d = &((const JointDriveBundle*)bundle)->drive;
            f = v3{d->drive_feed_forward[0].lane[lane] + d->drive_impulse[0].lane[lane],
                   d->drive_feed_forward[1].lane[lane] + d->drive_impulse[1].lane[lane],
                   d->drive_feed_forward[2].lane[lane] + d->drive_impulse[2].lane[lane]};
        } else {
            reaction_add(&f, common->point_impulse, 1.0f, lane);
        }
        i32 index = bundle->header.drive_index;
        // A weld never takes a drive block. A null `drives` leaves the angular drive's torque out
        // of the sum.
        if (type != PHYSICS_JOINT_WELD && index >= 0 && drives) {
            const JointDriveRows* rows = &drives[index];
            for (u32 k = 0; k < 3; k++) reaction_add(&t, rows->axis[k], rows->impulse[k].lane[lane], lane);
        }
    }
    // Either output may be null when the caller wants only the other.
    if (force) *force = physics_vec3_scale(f, inv_h);
    if (torque) *torque = physics_vec3_scale(t, inv_h);
}

}  // namespace QV_LEVEL_NS
