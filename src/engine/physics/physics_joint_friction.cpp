// physics_joint_friction.cpp: the joint friction rows, one axis (hinge) and three axes bounded by
// an ellipsoid (cone and swing-twist).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// torque h, capped so that a huge or infinite torque keeps a bound whose reciprocal is above 0.
static f32 friction_bound(f32 torque, f32 h) {
    return physics_minf(torque * h, PHYSICS_FRICTION_IMPULSE_MAX);
}

// Reads the torque already filled into the lanes. The carried impulse is not touched: if the bound
// has shrunk, the clamp in the solve brings it back inside.
LaneF32 physics_friction1_prepare(JointFriction1Rows* rows, const LaneSym3& sum, const LaneVec3& axis, f32 h) {
    rows->friction_axis = axis;
    // The angular speed gained about the axis per unit of impulse; its reciprocal is the effective
    // mass, so k = 2 gives 0.5.
    LaneF32 k = physics_lane_vec3_dot(axis, physics_lane_sym3_mul_vec3(sum, axis));
    LaneF32 zero = physics_lane_splat(0.0f);
    for (u32 l = 0; l < PHYS_LANES; l++) {
        f32 torque = rows->friction_torque_x.lane[l];
        rows->friction_max_impulse.lane[l] = torque > 0.0f ? friction_bound(torque, h) : 0.0f;
    }
    LaneMask on = physics_lane_gt(rows->friction_torque_x, zero);
    rows->friction_mass = physics_lane_and(physics_lane_recip_positive(k), on);
    // The returned k is not masked by the friction torque, so the caller gets it for frictionless
    // lanes too. Lanes where k is not positive return 0.
    return physics_lane_and(k, physics_lane_gt(k, zero));
}

void physics_friction1_solve(JointFriction1Rows* rows, JointLaneBodies* bodies, const JointLaneInertia* inertia) {
    LaneMask on = physics_lane_gt(rows->friction_max_impulse, physics_lane_splat(0.0f));
    LaneF32 old = rows->friction_impulse;
    LaneF32 speed = physics_lane_axis_speed(bodies, rows->friction_axis);
    // The clamp acts on the accumulated impulse, not on the step, so later passes can take back
    // what earlier ones gave. With old = 0.04, mass 0.01, speed -2 and a bound of 0.05, the sum
    // 0.06 is cut to 0.05 and 0.01 is applied.
    LaneF32 next = physics_lane_clamp(physics_lane_sub(old, physics_lane_mul(speed, rows->friction_mass)),
                                      physics_lane_neg(rows->friction_max_impulse), rows->friction_max_impulse);
    // Lanes without friction keep their stored value, but it has no effect because the same mask
    // guards each application.
    physics_lane_store_masked(&rows->friction_impulse, next, on);
    physics_row_apply_axis_angular(bodies, inertia, rows->friction_axis, physics_lane_sub(next, old), on);
}

void physics_friction1_warm_start(const JointFriction1Rows* rows, JointLaneBodies* bodies,
                                  const JointLaneInertia* inertia, u32 flags) {
    if (!(flags & PHYSICS_JOINT_FLAG_FRICTION)) return;
    LaneMask on = physics_lane_gt(rows->friction_max_impulse, physics_lane_splat(0.0f));
    physics_row_apply_axis_angular(bodies, inertia, rows->friction_axis, rows->friction_impulse, on);
}

// A lane counts as active when at least one axis has friction; the axes may differ in their
// torques.
LaneMask physics_friction3_active(const JointFriction3Rows* rows) {
    LaneF32 zero = physics_lane_splat(0.0f);
    return physics_lane_or(physics_lane_or(physics_lane_gt(rows->friction_inv_max[0], zero),
                                           physics_lane_gt(rows->friction_inv_max[1], zero)),
                           physics_lane_gt(rows->friction_inv_max[2], zero));
}

// Component a of a LaneVec3 in lane l.
static f32 friction_axis_component(const LaneVec3& v, u32 a, u32 l) {
    return a == 0 ? v.x.lane[l] : a == 1 ? v.y.lane[l] : v.z.lane[l];
}

// Builds a world-space mass that acts only along the axes with friction, so the solve can treat
// all three in one matrix product without pushing on a free axis.
void physics_friction3_prepare(JointFriction3Rows* rows, const LaneSym3& sum, const LaneQuat& frame, f32 h) {
    rows->friction_frame[0] = physics_lane_quat_axis_x(frame);
    rows->friction_frame[1] = physics_lane_quat_axis_y(frame);
    rows->friction_frame[2] = physics_lane_quat_axis_z(frame);
    const LaneVec3* axes = rows->friction_frame;
    for (u32 i = 0; i < 3; i++)
        for (u32 l = 0; l < PHYS_LANES; l++) {
            f32 torque = rows->friction_torque[i].lane[l];
            // The reciprocal doubles as the axis's active flag, tested as > 0 from here on. An
            // unbounded infinite torque would give 1 / inf = 0 and read as no friction, which is
            // why the bound is capped.
            rows->friction_inv_max[i].lane[l] = torque > 0.0f ? 1.0f / friction_bound(torque, h) : 0.0f;
        }
    // Kf = R^T sum R over the frame; an inactive axis gets the identity's row and column so that
    // the active block inverts on its own.
    LaneVec3 sum_axis[3];
    for (u32 j = 0; j < 3; j++) sum_axis[j] = physics_lane_sym3_mul_vec3(sum, axes[j]);
    LaneSym3 kf;
    // Mirrored entries point at the same storage, so filling the upper triangle fills the whole
    // matrix and the full double sum further down can read any i, j.
    LaneF32* kf_entry[3][3] = {{&kf.xx, &kf.xy, &kf.xz}, {&kf.xy, &kf.yy, &kf.yz}, {&kf.xz, &kf.yz, &kf.zz}};
    LaneF32 zero = physics_lane_splat(0.0f);
    LaneMask active[3];
    for (u32 i = 0; i < 3; i++) active[i] = physics_lane_gt(rows->friction_inv_max[i], zero);
    for (u32 i = 0; i < 3; i++)
        for (u32 j = i; j < 3; j++) {
            LaneF32 value = physics_lane_vec3_dot(axes[i], sum_axis[j]);
            LaneF32 identity = physics_lane_splat(i == j ? 1.0f : 0.0f);
            *kf_entry[i][j] = physics_lane_select(physics_lane_and(active[i], active[j]), value, identity);
        }
    LaneSym3 kf_inv = physics_lane_sym3_inverse(kf);
    LaneF32* inv_entry[3][3] = {{&kf_inv.xx, &kf_inv.xy, &kf_inv.xz},
                                {&kf_inv.xy, &kf_inv.yy, &kf_inv.yz},
                                {&kf_inv.xz, &kf_inv.yz, &kf_inv.zz}};
    // Removes the 1 that the identity row left on the diagonal. Kept, it would act as a unit mass
    // on an axis that has no friction.
    for (u32 i = 0; i < 3; i++)
        for (u32 j = i; j < 3; j++)
            *inv_entry[i][j] = physics_lane_and(*inv_entry[i][j], physics_lane_and(active[i], active[j]));
    // Back to world: R Kf^-1 R^T; lanes with every axis active take sum^-1 at once.
    LaneMask all = physics_lane_and(physics_lane_and(active[0], active[1]), active[2]);
    LaneSym3 direct = physics_lane_sym3_inverse(sum);
    LaneSym3 world;
    LaneF32* world_entry[3][3] = {
        {&world.xx, &world.xy, &world.xz}, {&world.xy, &world.yy, &world.yz}, {&world.xz, &world.yz, &world.zz}};
    // Entry (a, b) is the sum over i and j of axis_i[a] * inv[i][j] * axis_j[b]. Lanes with no
    // active axis sum to zero and so produce no impulse.
    for (u32 a = 0; a < 3; a++)
        for (u32 b = a; b < 3; b++)
            for (u32 l = 0; l < PHYS_LANES; l++) {
                f32 total = 0.0f;
                for (u32 i = 0; i < 3; i++)
                    for (u32 j = 0; j < 3; j++)
                        total += friction_axis_component(axes[i], a, l) * inv_entry[i][j]->lane[l] *
                                 friction_axis_component(axes[j], b, l);
                world_entry[a][b]->lane[l] = total;
            }
    const LaneF32* direct_entry[6] = {&direct.xx, &direct.yy, &direct.zz, &direct.xy, &direct.xz, &direct.yz};
    LaneF32* out_entry[6] = {&world.xx, &world.yy, &world.zz, &world.xy, &world.xz, &world.yz};
    // With all axes active the frame is a full orthonormal basis and cancels out, so the direct
    // inverse is the same matrix without the rounding of the trip through the frame. Both entry
    // lists must keep the same order.
    for (u32 k = 0; k < 6; k++) *out_entry[k] = physics_lane_select(all, *direct_entry[k], *out_entry[k]);
    rows->friction_mass = world;
    // The carried impulse keeps only its parts along axes that still have friction.
    LaneVec3 kept = physics_lane_vec3_zero();
    for (u32 i = 0; i < 3; i++) {
        // The impulse is stored in world space, so it is measured against the current frame. An
        // axis whose friction was switched off drops its share here, before the warm start could
        // replay it.
        LaneF32 along = physics_lane_and(physics_lane_vec3_dot(axes[i], rows->friction_impulse), active[i]);
        kept = physics_lane_vec3_madd(axes[i], along, kept);
    }
    // Fully active lanes are left out: projecting onto a complete basis would return the same
    // vector with added rounding.
    physics_lane_vec3_store_masked(&rows->friction_impulse, kept, physics_lane_not(all));
}

// Needs the mass, frame and reciprocals from the prepare. One product cancels the relative spin
// along every active axis together, so the axes' coupling is resolved without sweeping over rows.
void physics_friction3_solve(JointFriction3Rows* rows, JointLaneBodies* bodies, const JointLaneInertia* inertia) {
    LaneMask active = physics_friction3_active(rows);
    LaneVec3 old = rows->friction_impulse;
    LaneVec3 spin = physics_lane_vec3_sub(bodies->wb, bodies->wa);
    LaneVec3 next = physics_lane_vec3_sub(old, physics_lane_sym3_mul_vec3(rows->friction_mass, spin));
    LaneF32 u = physics_lane_splat(0.0f);
    for (u32 i = 0; i < 3; i++) {
        // Each part is measured as a fraction of its own bound. Parts of 0.06 and 0.04 against
        // bounds of 0.02 and 0.01 give 3 and 4, so u = 25; dividing by the root 5 leaves 0.012 and
        // 0.008, whose fractions 0.6 and 0.8 lie exactly on the ellipsoid. Inactive axes have a
        // reciprocal of 0 and add nothing.
        LaneF32 t = physics_lane_mul(physics_lane_vec3_dot(rows->friction_frame[i], next), rows->friction_inv_max[i]);
        u = physics_lane_add(u, physics_lane_mul(t, t));
    }
    // Past the ellipsoid of bounds: scale back onto it.
    LaneMask outside = physics_lane_gt(u, physics_lane_splat(1.0f));
    LaneF32 root = physics_lane_sqrt(u);
    // The quotient is taken only where u > 1, so a zero root in a lane at rest never reaches the
    // result.
    LaneVec3 scaled = LaneVec3{physics_lane_select(outside, physics_lane_div(next.x, root), next.x),
                               physics_lane_select(outside, physics_lane_div(next.y, root), next.y),
                               physics_lane_select(outside, physics_lane_div(next.z, root), next.z)};
    physics_lane_vec3_store_masked(&rows->friction_impulse, scaled, active);
    // The bodies already carry the old impulse, so just the change is applied.
    physics_row_apply_angular_masked(bodies, inertia, physics_lane_vec3_sub(scaled, old), active);
}

void physics_friction3_warm_start(const JointFriction3Rows* rows, JointLaneBodies* bodies,
                                  const JointLaneInertia* inertia, u32 flags) {
    if (!(flags & PHYSICS_JOINT_FLAG_FRICTION)) return;
    // Relies on the prepare having stripped the parts along frictionless axes, because the mask
    // here is per lane and not per axis.
    physics_row_apply_angular_masked(bodies, inertia, rows->friction_impulse, physics_friction3_active(rows));
}

}  // namespace QV_LEVEL_NS
