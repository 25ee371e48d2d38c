// physics_wheel_solve.cpp: the wheel constraint rows of the solver stage: warm start, solve and
// relax of the suspension, longitudinal and lateral rows (see physics_vehicle.h). A lane out of
// contact, or without a wheel, leaves its bodies untouched bit for bit.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

static inline v3 ws_get(const WheelLanes3& r, u32 l) {
    return v3{r.x[l], r.y[l], r.z[l]};
}

// The working velocities of a bundle's lanes: chassis (A) and ground (B).
struct WheelVelocities {
    v3 va[PHYS_LANES], wa[PHYS_LANES];
    f32 ma[PHYS_LANES];
    v3 vb[PHYS_LANES], wb[PHYS_LANES];
    f32 mb[PHYS_LANES];
};

// The chassis position and rotation changes of the lanes.
struct WheelPose {
    v3 dp[PHYS_LANES];
    quat dq[PHYS_LANES];
};

static const SolverBodyState* phys_state(const SolverBodyState* bodies, const SolverBodyState* fixed, i32 slot) {
    return slot >= 0 ? &bodies[slot] : fixed;
}

static void phys_gather_chassis(const WheelBundle* b, const SolverBodyState* bodies, const SolverBodyState* fixed,
                                WheelVelocities* v, WheelPose* pose) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        const SolverBodyState* s = phys_state(bodies, fixed, b->chassis_slot[l]);
        v->va[l] = s->v;
        v->wa[l] = s->w;
        v->ma[l] = s->inv_mass;
        if (pose) {
            pose->dp[l] = s->dp;
            pose->dq[l] = s->dq;
        }
    }
}

static void physics_wheel_gather_ground(const WheelBundle* b, const SolverBodyState* bodies, const SolverBodyState* fixed,
                               WheelVelocities* v) {
    u32 awake = (b->flags & 0x10u) != 0;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        const SolverBodyState* s = awake ? phys_state(bodies, fixed, b->ground_slot[l]) : fixed;
        v->vb[l] = s->v;
        v->wb[l] = s->w;
        v->mb[l] = s->inv_mass;
    }
}

static void physics_wheel_scatter_bodies(SolverBodyState* bodies, const i32* slots, u32 mask, const v3* v, const v3* w) {
    for (u32 l = 0; l < PHYS_LANES; l++)
        if (mask & (1u << l)) {
            bodies[slots[l]].v = v[l];
            bodies[slots[l]].w = w[l];
        }
}

// lambda along d: +d on the chassis at rA, -d on the ground at rB; the angular parts are for -d.
static inline void physics_wheel_apply_impulse(WheelVelocities* v, u32 l, f32 lambda, v3 d, v3 pa_i, v3 pb_i) {
    v->va[l] = physics_vec3_add(v->va[l], physics_vec3_scale(d, v->ma[l] * lambda));
    v->wa[l] = physics_vec3_sub(v->wa[l], physics_vec3_scale(pa_i, lambda));
    v->vb[l] = physics_vec3_sub(v->vb[l], physics_vec3_scale(d, v->mb[l] * lambda));
    v->wb[l] = physics_vec3_add(v->wb[l], physics_vec3_scale(pb_i, lambda));
}

static inline f32 physics_wheel_row_velocity(const WheelVelocities* v, u32 l, v3 d, v3 pa, v3 pb) {
    return physics_vec3_dot(d, physics_vec3_sub(v->va[l], v->vb[l])) - physics_vec3_dot(v->wa[l], pa) +
           physics_vec3_dot(v->wb[l], pb);
}

void physics_vehicle_warm_start(WheelBundle* b, SolverBodyState* bodies, const SolverBodyState* fixed) {
    WheelVelocities v;
    phys_gather_chassis(b, bodies, fixed, &v, nullptr);
    physics_wheel_gather_ground(b, bodies, fixed, &v);
    for (u32 l = 0; l < PHYS_LANES; l++) {
        b->lambda_long[l] = 0.0f;
        if ((b->flags & 1u) && b->contact_mask[l]) {
            physics_wheel_apply_impulse(&v, l, b->lambda_spring[l] + b->lambda_bump[l], ws_get(b->n, l), ws_get(b->na_i, l),
                       ws_get(b->nb_i, l));
            physics_wheel_apply_impulse(&v, l, b->lambda_lat[l], ws_get(b->t_lat, l), ws_get(b->sa_i, l), ws_get(b->sb_i, l));
        }
        if ((b->flags & 4u) && b->motor_limit[l] > 0.0f) b->spin[l] += b->lambda_motor[l] * b->inv_inertia[l];
    }
    physics_wheel_scatter_bodies(bodies, b->ground_slot, b->ground_mask, v.vb, v.wb);
    physics_wheel_scatter_bodies(bodies, b->chassis_slot, b->chassis_mask, v.va, v.wa);
}

static void physics_wheel_solve_suspension(WheelBundle* b, WheelVelocities* v, const WheelPose* pose,
                                           const SolverContext* context, u32 use_bias) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        if (!b->contact_mask[l]) continue;
        v3 n = ws_get(b->n, l), pa = ws_get(b->na, l), pb = ws_get(b->nb, l);
        v3 pa_i = ws_get(b->na_i, l), pb_i = ws_get(b->nb_i, l);
        f32 vn = physics_wheel_row_velocity(v, l, n, pa, pb);
        f32 old = b->lambda_spring[l];
        f32 delta = physics_maxf(old - b->spring_mass[l] * (vn + b->spring_bias[l] + b->spring_gamma[l] * old), 0.0f) - old;
        b->lambda_spring[l] = old + delta;
        physics_wheel_apply_impulse(v, l, delta, n, pa_i, pb_i);

        f32 s = b->bump_separation[l];
        if (!use_bias) {
            quat rot = {b->chassis_rotation[0][l], b->chassis_rotation[1][l], b->chassis_rotation[2][l],
                        b->chassis_rotation[3][l]};
            quat q = physics_quat_mul(pose->dq[l], rot);
            v3 mount = physics_vec3_add(physics_vec3_add(ws_get(b->chassis_centre, l), pose->dp[l]),
                                        physics_quat_rotate_unit(q, ws_get(b->mount, l)));
            v3 axis = physics_quat_rotate_unit(q, ws_get(b->axis, l));
            f32 nd = physics_vec3_dot(n, axis);
            s = nd < -1e-6f ? ((b->plane_offset[l] - physics_vec3_dot(n, mount)) / nd - b->radius[l] - b->suspension_min[l]) * -nd
                            : 1e6f;
        }
        f32 bias, mass_scale = 1.0f, impulse_scale = 0.0f;
        if (s > 0.0f) {
            bias = s * context->inv_h;
        } else if (use_bias) {
            bias = physics_maxf(b->softness[0][l] * s, -context->contact_push_max_speed);
            mass_scale = b->softness[1][l];
            impulse_scale = b->softness[2][l];
        } else {
            bias = 0.0f;
        }
        vn = physics_wheel_row_velocity(v, l, n, pa, pb);
        old = b->lambda_bump[l];
        delta = physics_maxf(old - b->bump_mass[l] * mass_scale * (vn + bias) - impulse_scale * old, 0.0f) - old;
        b->lambda_bump[l] = old + delta;
        physics_wheel_apply_impulse(v, l, delta, n, pa_i, pb_i);
    }
}

static void physics_wheel_solve_longitudinal(WheelBundle* b, WheelVelocities* v) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        if ((b->flags & 4u) && b->motor_limit[l] > 0.0f) {
            f32 limit = b->motor_limit[l];
            f32 next = physics_clampf((b->motor_speed[l] - b->spin[l]) * b->inertia[l] + b->lambda_motor[l], -limit, limit);
            b->spin[l] += (next - b->lambda_motor[l]) * b->inv_inertia[l];
            b->lambda_motor[l] = next;
        }
        if (!b->contact_mask[l]) continue;
        v3 t = ws_get(b->t_long, l), pa = ws_get(b->la, l), pb = ws_get(b->lb, l);
        f32 vt = physics_wheel_row_velocity(v, l, t, pa, pb);
        f32 friction = (b->lambda_spring[l] + b->lambda_bump[l]) * b->long_coefficient[l];
        f32 old = b->lambda_long[l];
        f32 next;
        u32 locked = b->brake_capacity[l] > 0.0f;
        if (locked) {
            f32 j = physics_minf(b->brake_capacity[l], friction);
            f32 want = old - b->long_mass[l] * vt;
            next = vt >= 0.0f ? physics_clampf(want, -j, 0.0f) : physics_clampf(want, 0.0f, j);
        } else {
            f32 inv_r = b->inv_radius[l];
            next = physics_clampf((b->spin[l] - vt * inv_r) * b->inertia[l] * inv_r + old, -friction, friction);
        }
        f32 delta = next - old;
        b->lambda_long[l] = next;
        physics_wheel_apply_impulse(v, l, delta, t, ws_get(b->la_i, l), ws_get(b->lb_i, l));
        if (!locked) b->spin[l] -= b->radius[l] * delta * b->inv_inertia[l];
    }
}

static void physics_wheel_solve_lateral(WheelBundle* b, WheelVelocities* v) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        if (!b->contact_mask[l]) continue;
        v3 t = ws_get(b->t_lat, l), pa = ws_get(b->sa, l), pb = ws_get(b->sb, l);
        f32 friction = (b->lambda_spring[l] + b->lambda_bump[l]) * b->lat_coefficient[l];
        f32 old = b->lambda_lat[l];
        f32 next = physics_clampf(old - b->lat_mass[l] * physics_wheel_row_velocity(v, l, t, pa, pb), -friction, friction);
        b->lambda_lat[l] = next;
        physics_wheel_apply_impulse(v, l, next - old, t, ws_get(b->sa_i, l), ws_get(b->sb_i, l));
    }
}

void physics_vehicle_solve(WheelBundle* first, u32 rows, const SolverContext* context, SolverBodyState* bodies,
                           const SolverBodyState* fixed, u32 use_bias) {
    WheelVelocities v;
    WheelPose pose;
    phys_gather_chassis(first, bodies, fixed, &v, &pose);
    for (u32 iteration = 0; iteration < 10; iteration++)
        for (u32 pass = 0; pass < 3; pass++)
            for (u32 r = 0; r < rows; r++) {
                WheelBundle* b = &first[r];
                u32 want = pass == 1 ? 5u : 1u;
                if (!(b->flags & want)) continue;
                physics_wheel_gather_ground(b, bodies, fixed, &v);
                if (pass == 0)
                    physics_wheel_solve_suspension(b, &v, &pose, context, use_bias);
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
    for (u32 g = first; g < end; g++)
        physics_vehicle_solve(&c->bundles[c->offsets[g]], c->offsets[g + 1] - c->offsets[g], context, bodies,
                              &world->static_state[0], relax ? 0u : 1u);
}

void physics_vehicle_warm_start_runs(PhysicsWorld* world, u32 colour, u32 first, u32 end, SolverBodyState* bodies) {
    PhysicsVehicleColour* c = &world->vehicle_solver->colours[colour];
    for (u32 g = first; g < end; g++)
        for (u32 r = c->offsets[g]; r < c->offsets[g + 1]; r++)
            physics_vehicle_warm_start(&c->bundles[r], bodies, &world->static_state[0]);
}

}  // namespace QV_LEVEL_NS
