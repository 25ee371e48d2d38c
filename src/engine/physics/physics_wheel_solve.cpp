// physics_wheel_solve.cpp: the wheel constraint rows of the solver stage: warm start, solve and
// relax of the suspension, longitudinal and lateral rows, W lanes at once (see physics_vehicle.h).
// Per-lane choices are masks; a lane out of contact, or without a wheel, leaves its bodies
// untouched bit for bit, and no lane reads another: the bundle width never reaches a result.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// A negative slot means the lane has no body of its own and reads the shared fixed record instead.
// That keeps the arithmetic defined in every lane; whether a result is written back is decided
// later by a mask, not by this slot.
static const SolverBodyState* phys_state(const SolverBodyState* bodies, const SolverBodyState* fixed, i32 slot) {
    return slot >= 0 ? &bodies[slot] : fixed;
}

// The chassis velocities and inverse masses of the lanes, and their position and rotation changes.
static void phys_gather_chassis(const WheelBundle* b, const SolverBodyState* bodies, const SolverBodyState* fixed,
                                WheelVelocities* v, WheelPose* pose) {
    // Only the chassis half of WheelVelocities is filled here. The ground half changes from row to
    // row and comes from physics_wheel_gather_ground.
    for (u32 l = 0; l < PHYS_LANES; l++) {
        const SolverBodyState* s = phys_state(bodies, fixed, b->chassis_slot[l]);
        physics_lane_set_vec3(&v->va, l, s->v);
        physics_lane_set_vec3(&v->wa, l, s->w);
        v->ma.lane[l] = s->inv_mass;
        physics_lane_set_vec3(&pose->dp, l, s->dp);
        physics_lane_set_quat(&pose->dq, l, s->dq);
    }
}

void physics_wheel_gather_ground(const WheelBundle* b, const SolverBodyState* bodies, const SolverBodyState* fixed,
                                 WheelVelocities* v) {
    // With bit 0x10 clear, every lane stands on the fixed record, so ground_slot is not read. The
    // scatter does not test this bit, so ground_mask has to be zero for such a bundle.
    if (!(b->flags & 0x10u)) {
        v->vb = physics_lane_vec3_splat(fixed->v);
        v->wb = physics_lane_vec3_splat(fixed->w);
        v->mb = physics_lane_splat(fixed->inv_mass);
        return;
    }
    for (u32 l = 0; l < PHYS_LANES; l++) {
        const SolverBodyState* s = phys_state(bodies, fixed, b->ground_slot[l]);
        physics_lane_set_vec3(&v->vb, l, s->v);
        physics_lane_set_vec3(&v->wb, l, s->w);
        v->mb.lane[l] = s->inv_mass;
    }
}

// Writes back velocities only; the position and rotation changes and the masses stay as they are.
// A slot is used only when its mask bit is set, so a lane with slot -1 needs a clear bit: mask 5
// writes lanes 0 and 2. If two set lanes named one body, the later lane would overwrite the
// earlier one's result, so the set lanes must name different bodies.
void physics_wheel_scatter_bodies(SolverBodyState* bodies, const i32* slots, u32 mask, const LaneVec3& v,
                                  const LaneVec3& w) {
    for (u32 l = 0; l < PHYS_LANES; l++)
        if (mask & (1u << l)) {
            bodies[slots[l]].v = v3{v.x.lane[l], v.y.lane[l], v.z.lane[l]};
            bodies[slots[l]].w = v3{w.x.lane[l], w.y.lane[l], w.z.lane[l]};
        }
}

// Finds where the suspension axis, cast from the mount, meets the ground plane, by solving
// n·(mount + t·axis) = offset for t. With n straight up, offset 0, the mount at height 0.8 and the
// axis straight down, nd is -1 and t is (0 - 0.8) / -1 = 0.8. The returned mask tells which lanes
// have a usable t.
LaneMask physics_wheel_axis_plane(const LaneQuat& q, const LaneVec3& pc, const LaneVec3& mount, const LaneVec3& axis,
                                  const LaneVec3& n, const LaneF32& offset, LaneVec3* world_mount, LaneVec3* world_axis,
                                  LaneF32* t) {
    *world_mount = physics_lane_vec3_add(pc, physics_lanes_rotate(q, mount));
    *world_axis = physics_lanes_rotate(q, axis);
    // The division by nd runs in every lane, so t can be infinite or NaN where the axis runs along
    // the plane. Callers must select by the returned mask before using it.
    LaneF32 nd = physics_lane_vec3_dot(n, *world_axis);
    *t = physics_lane_div(physics_lane_sub(offset, physics_lane_vec3_dot(n, *world_mount)), nd);
    // Usable means that the axis points into the plane, against the normal; an axis parallel to
    // the plane or pointing away from it fails.
    return physics_wheel_lt(nd, physics_lane_splat(-1e-6f));
}

// Applies the impulses kept from earlier to the velocities once, so that the iterations begin near
// the answer. The accumulated values themselves stay as they are, because the solve rows continue
// from them.
void physics_vehicle_warm_start(WheelBundle* b, SolverBodyState* bodies, const SolverBodyState* fixed) {
    WheelVelocities v;
    WheelPose pose;
    phys_gather_chassis(b, bodies, fixed, &v, &pose);
    physics_wheel_gather_ground(b, bodies, fixed, &v);
    // The longitudinal row is not warm started: its total restarts at zero, for bundles out of
    // contact too, and the solve builds it up afresh.
    b->lambda_long = physics_lane_splat(0.0f);
    if (b->flags & 1u) {
        const LaneMask& contact = b->contact_mask;
        // The spring and the bump stop act along the same normal with the same inertia terms, so
        // their sum goes in as one impulse.
        physics_wheel_apply_impulse(&v, contact, physics_lane_add(b->lambda_spring, b->lambda_bump), b->n, b->na_i,
                                    b->nb_i);
        physics_wheel_apply_impulse(&v, contact, b->lambda_lat, b->t_lat, b->sa_i, b->sb_i);
    }
    if (b->flags & 4u) {
        // A lane with no motor limit keeps its spin. The motor impulse changes the wheel's spin
        // alone and touches no body.
        LaneMask motor = physics_lane_gt(b->motor_limit, physics_lane_splat(0.0f));
        b->spin = physics_lane_select(
            motor, physics_lane_add(b->spin, physics_lane_mul(b->lambda_motor, b->inv_inertia)), b->spin);
    }
    physics_wheel_scatter_bodies(bodies, b->ground_slot, b->ground_mask, v.vb, v.wb);
    physics_wheel_scatter_bodies(bodies, b->chassis_slot, b->chassis_mask, v.va, v.wa);
}

// Moves the chassis by the gathered pose changes, casts the axis at the stored plane again and
// turns the distance into a bump separation. A lane whose axis misses the plane reports 1e6, a gap
// so wide that the bump row lets go of its impulse.
LaneF32 physics_wheel_relax_separation(const WheelBundle* b, const WheelPose* pose) {
    LaneQuat q = physics_lane_quat_mul(pose->dq, b->chassis_rotation);
    LaneVec3 pc = physics_lane_vec3_add(b->chassis_centre, pose->dp), mount, axis;
    LaneF32 t;
    LaneMask usable = physics_wheel_axis_plane(q, pc, b->mount, b->axis, b->n, b->plane_offset, &mount, &axis, &t);
    LaneF32 nd = physics_lane_vec3_dot(b->n, axis);
    return physics_lane_select(usable, physics_wheel_bump_separation(t, b->radius, b->suspension_min, nd),
                               physics_lane_splat(1e6f));
}

// The spring and the bump stop at bump separation s.
static void phys_solve_suspension(WheelBundle* b, WheelVelocities* v, const LaneF32& s, const SolverContext* context,
                                  u32 use_bias) {
    const LaneMask& contact = b->contact_mask;
    const LaneF32 zero = physics_lane_splat(0.0f), one = physics_lane_splat(1.0f);
    LaneF32 vn = physics_wheel_row_velocity(v, b->n, b->na, b->nb);
    LaneF32 old = b->lambda_spring;
    // The spring is a soft row: gamma times the accumulated impulse is fed back, so the row yields
    // instead of holding rigidly.
    LaneF32 push = physics_lane_add(physics_lane_add(vn, b->spring_bias), physics_lane_mul(b->spring_gamma, old));
    LaneF32 delta =
        physics_lane_sub(physics_lane_max(physics_lane_sub(old, physics_lane_mul(b->spring_mass, push)), zero), old);
    // The total is clamped at zero, not the step, so a step may take back earlier push but the
    // spring never pulls. With old 3 and a correction of -5 the total becomes 0 and delta is -3.
    b->lambda_spring = physics_lane_select(contact, physics_lane_add(old, delta), old);
    physics_wheel_apply_impulse(v, contact, delta, b->n, b->na_i, b->nb_i);

    // A positive separation is a gap. Its bias s·inv_h lets the wheel close the gap within one
    // step before the row reacts: at s = 0.01 and inv_h = 240, closing speeds up to 2.4 draw no
    // new impulse.
    LaneMask apart = physics_lane_gt(s, zero);
    LaneF32 bias, mass_scale = one, impulse_scale = zero;
    if (use_bias) {
        // For an overlap the push-out speed is softness[0] times the depth, capped by
        // contact_push_max_speed. With softness 50, s = -0.1 and a cap of 3, the bias is -3 rather
        // than -5.
        LaneF32 soft =
            physics_lane_max(physics_lane_mul(b->softness[0], s), physics_lane_splat(-context->contact_push_max_speed));
        bias = physics_lane_select(apart, physics_lane_mul(s, physics_lane_splat(context->inv_h)), soft);
        mass_scale = physics_lane_select(apart, one, b->softness[1]);
        impulse_scale = physics_lane_select(apart, zero, b->softness[2]);
    } else {
        // In the relax pass an overlap gets no bias, so the row stops further approach without
        // adding speed to push the bodies apart.
        bias = physics_lane_select(apart, physics_lane_mul(s, physics_lane_splat(context->inv_h)), zero);
    }
    // Measured again because the spring impulse has just changed the velocities; the old value
    // would count that push twice.
    vn = physics_wheel_row_velocity(v, b->n, b->na, b->nb);
    old = b->lambda_bump;
    LaneF32 step = physics_lane_mul(physics_lane_mul(b->bump_mass, mass_scale), physics_lane_add(vn, bias));
    delta = physics_lane_sub(
        physics_lane_max(physics_lane_sub(physics_lane_sub(old, step), physics_lane_mul(impulse_scale, old)), zero),
        old);
    b->lambda_bump = physics_lane_select(contact, physics_lane_add(old, delta), old);
    physics_wheel_apply_impulse(v, contact, delta, b->n, b->na_i, b->nb_i);
}

void physics_wheel_solve_suspension(WheelBundle* b, WheelVelocities* v, const WheelPose* pose,
                                    const SolverContext* context, u32 use_bias) {
    // Without the bias the separation is measured again from the chassis as it stands.
    phys_solve_suspension(b, v, use_bias ? b->bump_separation : physics_wheel_relax_separation(b, pose), context,
                          use_bias);
}

// Runs the motor first, then the tyre against the ground, so that the tyre row sees the spin the
// motor has just given.
void physics_wheel_solve_longitudinal(WheelBundle* b, WheelVelocities* v) {
    const LaneF32 zero = physics_lane_splat(0.0f);
    if (b->flags & 4u) {
        LaneMask motor = physics_lane_gt(b->motor_limit, zero);
        const LaneF32& limit = b->motor_limit;
        // Impulse needed to reach motor_speed, added to the total so far and clamped to the limit.
        // With target 10, spin 4, inertia 0.5 and total 1, want is 4; a limit of 3.5 makes the
        // step 2.5, and the spin rises by 5 to 9.
        LaneF32 want =
            physics_lane_add(physics_lane_mul(physics_lane_sub(b->motor_speed, b->spin), b->inertia), b->lambda_motor);
        LaneF32 next = physics_wheel_clamp(want, physics_lane_neg(limit), limit);
        b->spin = physics_lane_select(
            motor, physics_lane_add(b->spin, physics_lane_mul(physics_lane_sub(next, b->lambda_motor), b->inv_inertia)),
            b->spin);
        b->lambda_motor = physics_lane_select(motor, next, b->lambda_motor);
    }
    // The return comes after the motor, so a wheel in the air still spins up.
    if (!(b->flags & 1u)) return;
    const LaneMask& contact = b->contact_mask;
    LaneF32 vt = physics_wheel_row_velocity(v, b->t_long, b->la, b->lb);
    // The limit follows the current normal impulses, so the suspension has to be solved before
    // this row in each iteration.
    LaneF32 friction = physics_lane_mul(physics_lane_add(b->lambda_spring, b->lambda_bump), b->long_coefficient);
    LaneF32 old = b->lambda_long;
    LaneMask locked = physics_lane_gt(b->brake_capacity, zero);
    // A locked wheel holds against the slide within what the brake and the friction allow.
    LaneF32 j = physics_lane_min(b->brake_capacity, friction);
    LaneF32 want = physics_lane_sub(old, physics_lane_mul(b->long_mass, vt));
    // The impulse may only oppose the slide. With vt = 2, long_mass 100, no earlier impulse and j
    // = 150, want is -200 and the result -150; a positive total left from before is cut to 0 at
    // most.
    LaneF32 forward = physics_wheel_clamp(want, physics_lane_neg(j), zero);
    LaneF32 backward = physics_wheel_clamp(want, zero, j);
    LaneF32 held = physics_lane_select(physics_lane_ge(vt, zero), forward, backward);
    // A rolling wheel: the impulse that brings the rim to the ground's speed through its inertia.
    const LaneF32& inv_r = b->inv_radius;
    // With spin 10, vt 2, radius 0.5 and inertia 0.5, the slip is 10 - 4 = 6 and the impulse 6 ·
    // 0.5 · 2 = 6. If friction allows it, the wheel then loses 0.5 · 6 · 2 = 6 of spin and turns
    // at 4, which is vt over the radius.
    LaneF32 rim =
        physics_lane_mul(physics_lane_mul(physics_lane_sub(b->spin, physics_lane_mul(vt, inv_r)), b->inertia), inv_r);
    LaneF32 rolling = physics_wheel_clamp(physics_lane_add(rim, old), physics_lane_neg(friction), friction);
    LaneF32 next = physics_lane_select(locked, held, rolling);
    LaneF32 delta = physics_lane_sub(next, old);
    b->lambda_long = physics_lane_select(contact, next, old);
    physics_wheel_apply_impulse(v, contact, delta, b->t_long, b->la_i, b->lb_i);
    LaneF32 spun = physics_lane_sub(b->spin, physics_lane_mul(physics_lane_mul(b->radius, delta), b->inv_inertia));
    // Only a rolling wheel in contact takes the reaction of the tyre; a locked one or one in the
    // air keeps its spin.
    b->spin = physics_lane_select(physics_lane_and(contact, physics_lane_not(locked)), spun, b->spin);
}

void physics_wheel_solve_lateral(WheelBundle* b, WheelVelocities* v) {
    const LaneMask& contact = b->contact_mask;
    // This limit comes from the normal impulses alone; the impulse spent in the longitudinal row
    // is not taken off it.
    LaneF32 friction = physics_lane_mul(physics_lane_add(b->lambda_spring, b->lambda_bump), b->lat_coefficient);
    LaneF32 old = b->lambda_lat;
    LaneF32 vt = physics_wheel_row_velocity(v, b->t_lat, b->sa, b->sb);
    LaneF32 next = physics_wheel_clamp(physics_lane_sub(old, physics_lane_mul(b->lat_mass, vt)),
                                       physics_lane_neg(friction), friction);
    b->lambda_lat = physics_lane_select(contact, next, old);
    physics_wheel_apply_impulse(v, contact, physics_lane_sub(next, old), b->t_lat, b->sa_i, b->sb_i);
}

// Solves the wheel bundles of one group of chassis. The chassis velocities are gathered from the
// first bundle, carried in v through every row and written once at the end, so all the rows must
// share the same chassis lanes, and none of their ground slots may name one of those chassis.
void physics_vehicle_solve(WheelBundle* first, u32 rows, const SolverContext* context, SolverBodyState* bodies,
                           const SolverBodyState* fixed, u32 use_bias) {
    WheelVelocities v;
    WheelPose pose;
    phys_gather_chassis(first, bodies, fixed, &v, &pose);
    // The pose stays as gathered for the whole call, so the relax separations are measured once.
    LaneF32 separation[PHYSICS_WHEELS_MAX];
    for (u32 r = 0; r < rows; r++)
        separation[r] = use_bias || !(first[r].flags & 1u) ? first[r].bump_separation
                                                           : physics_wheel_relax_separation(&first[r], &pose);
    // Each pass covers every row before the next begins: suspension, then longitudinal, then
    // lateral. Friction limits therefore use the normal impulses of the same iteration.
    for (u32 iteration = 0; iteration < 10; iteration++)
        for (u32 pass = 0; pass < 3; pass++)
            for (u32 r = 0; r < rows; r++) {
                WheelBundle* b = &first[r];
                // Bit 1 marks contact and bit 4 a motor. The longitudinal pass accepts either, so
                // that a motor turns wheels in the air; the other two need contact.
                u32 want = pass == 1 ? 5u : 1u;
                if (!(b->flags & want)) continue;
                // Gathered for every row and scattered straight after it, because two rows may
                // stand on the same ground body and the second must see what the first did.
                physics_wheel_gather_ground(b, bodies, fixed, &v);
                if (pass == 0)
                    phys_solve_suspension(b, &v, separation[r], context, use_bias);
                else if (pass == 1)
                    physics_wheel_solve_longitudinal(b, &v);
                else
                    physics_wheel_solve_lateral(b, &v);
                physics_wheel_scatter_bodies(bodies, b->ground_slot, b->ground_mask, v.vb, v.wb);
            }
    physics_wheel_scatter_bodies(bodies, first->chassis_slot, first->chassis_mask, v.va, v.wa);
}

void physics_vehicle_solve_runs(PhysicsWorld* world, u32 colour, u32 first, u32 end, SolverBodyState* bodies, u32 relax) {
    PhysicsVehicleColour* c = &world->vehicle_solver->colours[colour];
    const SolverContext* context = &world->solver_plan.context;
    for (u32 g = first; g < end; g++) {
        // Run g covers the bundles from its start to the start of run g + 1, so the array needs an
        // entry past the last run. Starts 0, 4, 6 give run 1 two bundles beginning at 4.
        u32 start = c->vehicle_run_starts[g];
        physics_vehicle_solve(&c->vehicles[start], c->vehicle_run_starts[g + 1] - start, context, bodies,
                              &world->static_state[0], relax ? 0u : 1u);
    }
}

void physics_vehicle_warm_start_runs(PhysicsWorld* world, u32 colour, u32 first, u32 end, SolverBodyState* bodies) {
    PhysicsVehicleColour* c = &world->vehicle_solver->colours[colour];
    // Bundles are warm started one by one, each reading and writing its bodies, so a later bundle
    // on the same chassis adds to the earlier one's velocities.
    for (u32 g = first; g < end; g++)
        for (u32 r = c->vehicle_run_starts[g]; r < c->vehicle_run_starts[g + 1]; r++)
            physics_vehicle_warm_start(&c->vehicles[r], bodies, &world->static_state[0]);
}

}  // namespace QV_LEVEL_NS
