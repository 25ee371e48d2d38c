// physics_wheel_bundle.cpp: the step's vehicle pass (grounds, activity, colours and bundle tables),
// the lanes' setup at the preparation, every substep's preparation of the wheel rows and the store
// of the results (see physics_vehicle.h). Every lane is computed on its own: an empty or airborne
// lane never changes what its neighbours compute.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Lane access ----

static inline v3 wl_get(const WheelLanes3& r, u32 l) {
    return v3{r.x[l], r.y[l], r.z[l]};
}
static inline void wl_set(WheelLanes3& r, u32 l, v3 v) {
    r.x[l] = v.x;
    r.y[l] = v.y;
    r.z[l] = v.z;
}
static inline v3 wl_sym_mul(const f32 m[6][PHYS_LANES], u32 l, v3 v) {
    return v3{m[0][l] * v.x + m[3][l] * v.y + m[4][l] * v.z, m[3][l] * v.x + m[1][l] * v.y + m[5][l] * v.z,
              m[4][l] * v.x + m[5][l] * v.y + m[2][l] * v.z};
}

// ---- Colours and bundle tables ----

static u32 physics_body_is_dynamic_awake(const PhysicsWorld* world, u32 body) {
    return body != PHYSICS_NONE && world->cold[body].type == PHYSICS_BODY_DYNAMIC && world->handles[body].set == 1;
}

static u32 phys_colour_has(const PhysicsColour* colour, u32 body) {
    u32 word = body >> 6;
    return word < colour->body_bit_words && ((colour->body_bits[word] >> (body & 63u)) & 1u);
}

// The chassis and the dynamic awake grounds of a vehicle (repeats kept; marking twice is harmless).
static u32 phys_vehicle_bodies(PhysicsWorld* world, const PhysicsVehicle* v, u32 out[PHYSICS_WHEELS_MAX + 1]) {
    u32 n = 0;
    out[n++] = v->chassis;
    const PhysicsWheel* wheels = (const PhysicsWheel*)v->wheels;
    for (u32 k = 0; k < v->wheel_count; k++)
        if (physics_body_is_dynamic_awake(world, wheels[k].ground_body)) out[n++] = wheels[k].ground_body;
    return n;
}

static u32 phys_colour_free(PhysicsWorld* world, u32 c, const u32* bodies, u32 n) {
    for (u32 b = 0; b < n; b++)
        if (phys_colour_has(&world->colours[c], bodies[b])) return 0;
    for (u32 b = 0; b < n; b++) physics_colour_mark_body(world, c, bodies[b]);
    return 1;
}

// With a moving ground the two-body colours 0 to 19, else the one-body colours 22 down to 1.
u32 physics_vehicle_colour(PhysicsWorld* world, u32 vehicle) {
    u32 bodies[PHYSICS_WHEELS_MAX + 1];
    u32 n = phys_vehicle_bodies(world, physics_vehicle_at(world, vehicle), bodies);
    if (n > 1) {
        for (u32 c = 0; c < PHYSICS_COLOUR_TWO_BODY_END; c++)
            if (phys_colour_free(world, c, bodies, n)) return c;
    } else {
        for (u32 c = PHYSICS_COLOUR_ONE_BODY_FIRST; c >= 1; c--)
            if (phys_colour_free(world, c, bodies, n)) return c;
    }
    return PHYSICS_COLOUR_OVERFLOW;
}

void physics_vehicle_list_push(PhysicsWorld* world, u32 colour, u32 vehicle) {
    PhysicsVehicleColour* c = &world->vehicle_solver->colours[colour];
    c->list = (u32*)physics_array_grow(world, c->list, c->count, &c->capacity, c->count + 1, sizeof(u32));
    c->list[c->count++] = vehicle;
    c->wheel_total += physics_vehicle_at(world, vehicle)->wheel_count;
}

void physics_vehicle_bundles_build(PhysicsWorld* world, u32 colour) {
    PhysicsVehicleColour* c = &world->vehicle_solver->colours[colour];
    u32 groups = (c->count + c->lanes - 1) / c->lanes;
    c->group_count = groups;
    c->row_count = 0;
    if (!groups) return;
    c->offsets = (u32*)physics_array_grow(world, c->offsets, 0, &c->offset_capacity, groups + 1, sizeof(u32));
    c->offsets[0] = 0;
    for (u32 g = 0; g < groups; g++) {
        u32 most = 0;
        for (u32 i = g * c->lanes; i < c->count && i < (g + 1) * c->lanes; i++) {
            u32 n = physics_vehicle_at(world, c->list[i])->wheel_count;
            most = n > most ? n : most;
        }
        c->offsets[g + 1] = c->offsets[g] + most;
    }
    u32 rows = c->offsets[groups];
    u32 capacity = c->row_capacity;
    c->codes = (u32*)physics_array_grow(world, c->codes, 0, &capacity, rows, sizeof(u32));
    c->bundles = (WheelBundle*)physics_array_grow(world, c->bundles, 0, &c->row_capacity, rows, sizeof(WheelBundle));
    for (u32 g = 0; g < groups; g++)
        for (u32 r = c->offsets[g]; r < c->offsets[g + 1]; r++) c->codes[r] = g * 32 + (r - c->offsets[g]);
    c->row_count = rows;
}

void physics_vehicle_pass(PhysicsWorld* world) {
    PhysicsVehicleSolver* s = world->vehicle_solver;
    if (!s) return;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        PhysicsVehicleColour* colour = &s->colours[c];
        colour->count = colour->wheel_total = colour->group_count = colour->row_count = 0;
    }
    s->wheels_on_ground = 0;
    if (world->vehicle_live) {
        for (u32 i = 0; i < world->vehicle_count; i++) {
            PhysicsVehicle* v = physics_vehicle_at(world, i);
            if (v->state != 1 || world->handles[v->chassis].set != 1) continue;
            for (u32 k = 0; k < v->wheel_count; k++) {
                PhysicsWheel* w = &((PhysicsWheel*)physics_vehicle_at(world, i)->wheels)[k];
                u32 hit = w->hit_body;
                if (hit != PHYSICS_NONE &&
                    (world->handles[hit].set < 0 || world->handles[hit].generation != w->hit_body_generation))
                    w->hit_body = hit = PHYSICS_NONE;
                physics_wheel_set_ground(world, i * 32 + k, hit);
            }
        }
        for (u32 i = 0; i < world->vehicle_count; i++) {
            PhysicsVehicle* v = physics_vehicle_at(world, i);
            if (v->state != 1 || world->handles[v->chassis].set != 1) continue;
            const PhysicsWheel* wheels = (const PhysicsWheel*)v->wheels;
            u32 active = 0;
            for (u32 k = 0; k < v->wheel_count; k++) {
                s->wheels_on_ground += wheels[k].ground_body != PHYSICS_NONE;
                active |= physics_absf(wheels[k].spin) > 0.17453294f || wheels[k].input.drive_torque != 0.0f;
            }
            PhysicsBodyCold* cold = &world->cold[v->chassis];
            cold->flags = active ? cold->flags | 2u : cold->flags & ~2u;
            physics_vehicle_list_push(world, physics_vehicle_colour(world, i), i);
        }
        for (u32 c = 0; c < PHYSICS_COLOUR_OVERFLOW; c++) {
            const PhysicsVehicleColour* colour = &s->colours[c];
            for (u32 i = 0; i < colour->count; i++) {
                u32 bodies[PHYSICS_WHEELS_MAX + 1];
                u32 n = phys_vehicle_bodies(world, physics_vehicle_at(world, colour->list[i]), bodies);
                for (u32 b = 0; b < n; b++) physics_colour_unmark_body(world, c, bodies[b]);
            }
        }
    }
    s->group_prefix[0] = s->row_prefix[0] = 0;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        physics_vehicle_bundles_build(world, c);
        s->group_prefix[c + 1] = s->group_prefix[c] + s->colours[c].group_count;
        s->row_prefix[c + 1] = s->row_prefix[c] + s->colours[c].row_count;
    }
}

// ---- Lane setup ----

void physics_wheel_steer_axes(const PhysicsWheelSettings* settings, f32 steer, v3* axle, v3* forward) {
    f32 half = 0.5f * steer;
    f32 sn = __builtin_sinf(half), cs = __builtin_cosf(half);
    v3 a = settings->steering_axis;
    quat q = physics_quat_normalize(quat{sn * a.x, sn * a.y, sn * a.z, cs});
    v3 u = physics_quat_rotate_unit(q, settings->wheel_up);
    v3 f = physics_quat_rotate_unit(q, settings->wheel_forward);
    *axle = physics_vec3_normalize(physics_vec3_cross(f, u));
    *forward = physics_vec3_normalize(physics_vec3_cross(u, *axle));
}

void physics_friction_curve_lanes(f32 rows[8][PHYS_LANES], u32 lane, const PhysicsFrictionCurve* curve) {
    for (u32 k = 0; k < 4; k++) {
        u32 p = curve->count == 0 ? 0 : (k < curve->count ? k : curve->count - 1);
        rows[k][lane] = curve->count ? curve->x[p] : 0.0f;
        rows[4 + k][lane] = curve->count ? curve->y[p] : 0.0f;
    }
}

f32 physics_friction_curve_eval(const f32 rows[8][PHYS_LANES], u32 l, f32 v) {
    f32 result = rows[4][l];
    for (u32 i = 0; i < 3; i++) {
        f32 x0 = rows[i][l], x1 = rows[i + 1][l];
        if (x0 < v && v <= x1) result = rows[4 + i][l] + (v - x0) / (x1 - x0) * (rows[5 + i][l] - rows[4 + i][l]);
    }
    if (v > rows[3][l]) result = rows[7][l];
    return result;
}

static constexpr PhysicsWheelSettings phys_neutral_settings(void) {
    PhysicsWheelSettings s = {};
    s.suspension_direction = v3{0, -1, 0};
    s.steering_axis = v3{0, 1, 0};
    s.wheel_up = v3{0, 1, 0};
    s.wheel_forward = v3{0, 0, 1};
    s.radius = 1.0f;
    s.inertia = 1.0f;
    return s;
}

void physics_wheel_lane_setup(WheelBundle* b, u32 l, const WheelLaneSource* src, const SolverContext* context) {
    static constexpr PhysicsWheelSettings neutral = phys_neutral_settings();
    const PhysicsWheel* wheel = src->has_wheel ? src->wheel : nullptr;
    const PhysicsWheelSettings* st = wheel ? &wheel->settings : &neutral;
    PhysicsWheelInput input = wheel ? wheel->input : PhysicsWheelInput{};
    f32 h = context->h;
    b->chassis_slot[l] = src->chassis_slot;
    b->ground_slot[l] = src->ground_slot;
    if (wheel) b->chassis_mask |= 1u << l;
    if (src->ground_dynamic) b->ground_mask |= 1u << l;
    quat rotation = src->chassis_sim ? src->chassis_sim->rotation : quat{0, 0, 0, 0};
    b->chassis_rotation[0][l] = rotation.x;
    b->chassis_rotation[1][l] = rotation.y;
    b->chassis_rotation[2][l] = rotation.z;
    b->chassis_rotation[3][l] = rotation.w;
    wl_set(b->chassis_centre, l, src->chassis_sim ? src->chassis_sim->center : v3{0, 0, 0});
    wl_set(b->ground_centre, l, src->ground_sim ? src->ground_sim->center : v3{0, 0, 0});
    SolverBodyInertia zero = {};
    const SolverBodyInertia* ia = src->chassis_inertia ? src->chassis_inertia : &zero;
    const SolverBodyInertia* ib = src->ground_inertia ? src->ground_inertia : &zero;
    const f32* a6 = &ia->xx;
    const f32* b6 = &ib->xx;
    for (u32 i = 0; i < 6; i++) {
        b->ia[i][l] = a6[i];
        b->ib[i][l] = b6[i];
    }
    v3 axle, forward;
    physics_wheel_steer_axes(st, input.steer, &axle, &forward);
    v3 local_centre = src->chassis_sim && wheel ? src->chassis_sim->local_center : v3{0, 0, 0};
    wl_set(b->mount, l, physics_vec3_sub(st->position, local_centre));
    wl_set(b->axis, l, st->suspension_direction);
    wl_set(b->forward, l, forward);
    wl_set(b->axle, l, axle);
    b->radius[l] = st->radius;
    b->inv_radius[l] = 1.0f / st->radius;
    b->suspension_min[l] = st->suspension_min;
    b->suspension_max[l] = st->suspension_max;
    b->rest_length[l] = st->suspension_max + st->spring_rest_offset;
    b->stiffness[l] = st->stiffness;
    b->damping[l] = st->damping;
    b->inertia[l] = st->inertia;
    b->inv_inertia[l] = 1.0f / st->inertia;
    b->spin_damping[l] = physics_maxf(0.0f, 1.0f - h * st->spin_damping);
    b->brake_torque[l] = input.brake * st->brake_torque + input.handbrake * st->handbrake_torque;
    b->drive_impulse[l] = input.drive_torque * h;
    u32 motor = input.motor_max_torque > 0.0f;
    b->motor_speed[l] = motor ? input.motor_speed : 0.0f;
    b->motor_limit[l] = motor ? input.motor_max_torque * h : 0.0f;
    physics_friction_curve_lanes(b->long_curve, l, &st->longitudinal_friction);
    physics_friction_curve_lanes(b->lat_curve, l, &st->lateral_friction);
    b->tire_weight[l] = wheel ? wheel->tire_weight : 0.0f;
    b->ground_weight[l] = wheel ? wheel->ground_weight : 0.0f;
    b->softness[0][l] = src->ground_dynamic ? context->contact_bias : context->joint_bias;
    b->softness[1][l] = src->ground_dynamic ? context->contact_mass_scale : context->joint_mass_scale;
    b->softness[2][l] = src->ground_dynamic ? context->contact_impulse_scale : context->joint_impulse_scale;
    const PhysicsWheel* partner = wheel ? src->partner : nullptr;
    wl_set(b->partner_mount, l, partner ? physics_vec3_sub(partner->settings.position, local_centre) : v3{0, 0, 0});
    wl_set(b->partner_axis, l, partner ? partner->settings.suspension_direction : v3{0, -1, 0});
    b->partner_radius[l] = partner ? partner->settings.radius : 1.0f;
    b->partner_suspension_max[l] = partner ? partner->settings.suspension_max : 0.0f;
    b->bar[l] = partner ? h * wheel->anti_roll_stiffness : 0.0f;
    b->spin[l] = wheel ? wheel->spin : 0.0f;
    b->angle[l] = wheel ? wheel->angle : 0.0f;
    u32 carried = wheel && src->has_ground;
    b->lambda_spring[l] = carried ? wheel->impulses[0] : 0.0f;
    b->lambda_bump[l] = carried ? wheel->impulses[1] : 0.0f;
    b->lambda_lat[l] = carried ? wheel->impulses[2] : 0.0f;
    b->lambda_long[l] = 0.0f;
    b->lambda_motor[l] = motor && wheel ? wheel->impulses[3] : 0.0f;
    if (motor) b->flags |= 4u;
    if (b->brake_torque[l] > 0.0f) b->flags |= 8u;
    if (src->ground_slot >= 0) b->flags |= 0x10u;
}

// Row `row` of a colour: its lanes' sources from the vehicles and bodies, then each lane's setup.
static void physics_wheel_bundle_setup(PhysicsWorld* world, const SolverContext* context, u32 colour, u32 row) {
    PhysicsVehicleColour* c = &world->vehicle_solver->colours[colour];
    WheelBundle* b = &c->bundles[row];
    u32 group = c->codes[row] >> 5, k = c->codes[row] & 31u;
    b->flags = b->chassis_mask = b->ground_mask = 0;
    u32 n = c->count - c->lanes * group;
    n = n < c->lanes ? n : c->lanes;
    b->lane_count = n;
    const PhysicsSolverSet* awake = &world->solver_sets[1];
    for (u32 l = 0; l < PHYS_LANES; l++) {
        WheelLaneSource src = {};
        src.chassis_slot = src.ground_slot = SOLVER_SLOT_NONE;
        b->wheel_id[l] = -1;
        const PhysicsVehicle* v = l < n ? physics_vehicle_at(world, c->list[c->lanes * group + l]) : nullptr;
        if (v && k < v->wheel_count) {
            u32 index = c->list[c->lanes * group + l];
            const PhysicsWheel* w = &((const PhysicsWheel*)v->wheels)[k];
            b->wheel_id[l] = (i32)(index * 32 + k);
            src.has_wheel = 1;
            src.wheel = w;
            src.vehicle = v;
            u32 row_a = world->handles[v->chassis].row;
            src.chassis_slot = (i32)row_a;
            src.chassis_sim = &awake->body_sims[row_a];
            src.chassis_inertia = &world->awake_inertia[row_a];
            u32 g = w->ground_body;
            if (g != PHYSICS_NONE) {
                src.has_ground = 1;
                const PhysicsBodyHandleEntry* e = &world->handles[g];
                if (e->set == 1) {
                    src.ground_slot = (i32)e->row;
                    src.ground_sim = &awake->body_sims[e->row];
                    src.ground_inertia = &world->awake_inertia[e->row];
                    src.ground_dynamic = world->cold[g].type == PHYSICS_BODY_DYNAMIC;
                } else {
                    if (e->set == 0) src.ground_slot = (i32)(e->row | 0x80000000u);
                    src.ground_sim = &world->solver_sets[e->set].body_sims[e->row];
                }
            }
            if (w->anti_roll_partner != PHYSICS_NONE) src.partner = &((const PhysicsWheel*)v->wheels)[w->anti_roll_partner];
        }
        physics_wheel_lane_setup(b, (u32)l, &src, context);
    }
}

static u32 phys_row_colour(const PhysicsVehicleSolver* s, u32 item) {
    u32 c = 0;
    while (item >= s->row_prefix[c + 1]) c++;
    return c;
}

void physics_wheel_bundles_fill(PhysicsWorld* world, const SolverContext* context, u32 first, u32 end) {
    const PhysicsVehicleSolver* s = world->vehicle_solver;
    for (u32 item = first; item < end; item++) {
        u32 c = phys_row_colour(s, item);
        physics_wheel_bundle_setup(world, context, c, item - s->row_prefix[c]);
    }
}

// ---- Substep preparation ----

static const PhysicsWheel* phys_lane_wheel(PhysicsWorld* world, const WheelBundle* b, u32 l) {
    if (l >= b->lane_count || b->wheel_id[l] < 0) return nullptr;
    return physics_wheel_by_id(world, (u32)b->wheel_id[l]);
}

void physics_wheel_bundle_contacts(PhysicsWorld* world, WheelBundle* b, u32 substep) {
    b->flags &= ~3u;
    u32 step = (u32)world->step.steps_done + 1;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        const PhysicsWheel* w = phys_lane_wheel(world, b, l);
        u32 contact = w && w->hit_body != PHYSICS_NONE;
        u32 fresh = contact && w->cast_step == step && w->cast_substep == substep;
        b->contact_mask[l] = contact ? 0xFFFFFFFFu : 0u;
        b->fresh_mask[l] = fresh ? 0xFFFFFFFFu : 0u;
        b->travel_mask[l] = w && w->settings.suspension_max > w->settings.suspension_min ? 0xFFFFFFFFu : 0u;
        b->ground_friction[l] = contact ? w->ground_friction : 0.0f;
        v3 n = contact ? w->contact_normal : v3{0, 1, 0};
        v3 p = contact ? w->contact_point : v3{0, 0, 0};
        wl_set(b->n, l, n);
        wl_set(b->contact_point, l, p);
        b->plane_offset[l] = contact ? physics_vec3_dot(n, p) : 0.0f;
        b->hit_distance[l] = fresh ? w->hit_distance : 0.0f;
        wl_set(b->cast_direction, l, fresh ? w->cast_direction : v3{0, -1, 0});
        const PhysicsWheel* partner = contact && w->anti_roll_partner != PHYSICS_NONE
                                          ? physics_wheel_by_id(world, ((u32)b->wheel_id[l] & ~31u) + w->anti_roll_partner)
                                          : nullptr;
        if (partner && partner->hit_body != PHYSICS_NONE) {
            u32 pf = partner->cast_step == step && partner->cast_substep == substep;
            wl_set(b->partner_normal, l, partner->contact_normal);
            b->partner_plane_offset[l] = physics_vec3_dot(partner->contact_normal, partner->contact_point);
            b->partner_fresh_mask[l] = pf ? 0xFFFFFFFFu : 0u;
            b->partner_length[l] = pf ? partner->contact_length : 0.0f;
            b->partner_contact[l] = 0xFFFFFFFFu;
            b->flags |= 2u;
        } else {
            wl_set(b->partner_normal, l, v3{0, 1, 0});
            b->partner_plane_offset[l] = 0.0f;
            b->partner_fresh_mask[l] = 0;
            b->partner_length[l] = 0.0f;
            b->partner_contact[l] = 0;
        }
        if (contact) b->flags |= 1u;
        b->masked_bar[l] = contact ? b->bar[l] : 0.0f;
        if (!contact) b->lambda_spring[l] = b->lambda_bump[l] = b->lambda_lat[l] = 0.0f;
    }
}

// asin by the single-precision polynomial, |x| <= 1, the same at every level.
static f32 phys_asin(f32 x) {
    f32 a = physics_absf(x);
    f32 r;
    if (a <= 0.5f) {
        f32 z = a * a;
        r = a + a * z * ((((0.0421632f * z + 0.024181312f) * z + 0.045470025f) * z + 0.074953005f) * z + 0.16666752f);
    } else {
        f32 z = 0.5f * (1.0f - a);
        f32 s = physics_sqrtf(z);
        r = 1.5707964f - 2.0f * (s + s * z * ((((0.0421632f * z + 0.024181312f) * z + 0.045470025f) * z + 0.074953005f) * z +
                                              0.16666752f));
    }
    return x < 0.0f ? -r : r;
}

static f32 phys_acos(f32 x) {
    return 1.5707964f - phys_asin(x);
}

// The angular parts of a row along -d and its K.
static f32 physics_wheel_row_mass(const WheelBundle* b, u32 l, v3 ra, v3 rb, v3 d, f32 ma, f32 mb, v3* pa, v3* pb, v3* pa_i,
                          v3* pb_i) {
    v3 nd = physics_vec3_neg(d);
    *pa = physics_vec3_cross(ra, nd);
    *pb = physics_vec3_cross(rb, nd);
    *pa_i = wl_sym_mul(b->ia, l, *pa);
    *pb_i = wl_sym_mul(b->ib, l, *pb);
    return ma + mb + physics_vec3_dot(*pa, *pa_i) + physics_vec3_dot(*pb, *pb_i);
}

static const SolverBodyState* phys_slot_state(const SolverBodyState* bodies, const SolverBodyState* fixed, i32 slot) {
    return slot >= 0 ? &bodies[slot] : fixed;
}

void physics_wheel_bundle_substep(PhysicsWorld* world, WheelBundle* b, u32 substep, const SolverContext* context,
                                  const SolverBodyState* bodies) {
    physics_wheel_bundle_contacts(world, b, substep);
    const SolverBodyState* fixed = &world->static_state[0];
    f32 h = context->h;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        const SolverBodyState* sa = phys_slot_state(bodies, fixed, b->chassis_slot[l]);
        const SolverBodyState* sb = phys_slot_state(bodies, fixed, b->ground_slot[l]);
        u32 contact = b->contact_mask[l] != 0, fresh = b->fresh_mask[l] != 0;
        f32 radius = b->radius[l], smax = b->suspension_max[l];
        f32 wd = b->spin[l] * b->spin_damping[l];
        b->angle[l] += wd * h;

        quat rot = {b->chassis_rotation[0][l], b->chassis_rotation[1][l], b->chassis_rotation[2][l],
                    b->chassis_rotation[3][l]};
        quat q = physics_quat_mul(sa->dq, rot);
        v3 pc = physics_vec3_add(wl_get(b->chassis_centre, l), sa->dp);
        v3 mount = physics_vec3_add(pc, physics_quat_rotate_unit(q, wl_get(b->mount, l)));
        v3 axis = physics_quat_rotate_unit(q, wl_get(b->axis, l));
        v3 g = physics_vec3_add(wl_get(b->ground_centre, l), sb->dp);
        v3 n = wl_get(b->n, l);

        f32 nd = physics_vec3_dot(n, axis);
        u32 usable = contact && !fresh && nd < -1e-6f;
        f32 t = fresh ? b->hit_distance[l] : usable ? (b->plane_offset[l] - physics_vec3_dot(n, mount)) / nd : 0.0f;
        f32 length = contact && (fresh || usable) ? physics_clampf(t - radius, 0.0f, smax) : smax;
        v3 point = usable ? physics_vec3_add(mount, physics_vec3_scale(axis, t)) : wl_get(b->contact_point, l);
        v3 dir = fresh ? wl_get(b->cast_direction, l) : axis;
        b->bump_separation[l] = contact && (fresh || usable)
                                    ? -physics_vec3_dot(dir, n) * (t - radius - b->suspension_min[l])
                                    : 1e6f;
        b->length[l] = length;

        f32 roll = 0.0f;
        if (contact && b->partner_contact[l]) {
            f32 other;
            if (b->partner_fresh_mask[l]) {
                other = b->partner_length[l];
            } else {
                v3 pn = wl_get(b->partner_normal, l);
                v3 pm = physics_vec3_add(pc, physics_quat_rotate_unit(q, wl_get(b->partner_mount, l)));
                v3 pd = physics_quat_rotate_unit(q, wl_get(b->partner_axis, l));
                f32 pnd = physics_vec3_dot(pn, pd);
                other = pnd < -1e-6f ? (b->partner_plane_offset[l] - physics_vec3_dot(pn, pm)) / pnd - b->partner_radius[l]
                                     : b->partner_suspension_max[l];
            }
            other = physics_clampf(other, 0.0f, b->partner_suspension_max[l]);
            roll = (length - other) * b->masked_bar[l];
        }

        v3 axle_w = physics_quat_rotate_unit(q, wl_get(b->axle, l));
        v3 forward_w = physics_quat_rotate_unit(q, wl_get(b->forward, l));
        v3 tl = physics_vec3_cross(n, axle_w);
        if (physics_vec3_dot(tl, forward_w) < 0.0f) tl = physics_vec3_neg(tl);
        f32 tl_sq = physics_vec3_len_sq(tl);
        if (tl_sq > 0x1p-126f) {
            tl = physics_vec3_scale(tl, 1.0f / physics_sqrtf(tl_sq));
        } else if (n.x * n.x > n.y * n.y) {
            tl = physics_vec3_scale(v3{n.z, 0.0f, -n.x}, 1.0f / physics_sqrtf(n.z * n.z + n.x * n.x));
        } else {
            tl = physics_vec3_scale(v3{0.0f, n.z, -n.y}, 1.0f / physics_sqrtf(n.z * n.z + n.y * n.y));
        }
        v3 ts = physics_vec3_normalize(physics_vec3_cross(tl, n));
        wl_set(b->t_long, l, tl);
        wl_set(b->t_lat, l, ts);
        v3 ra = physics_vec3_sub(point, pc), rb = physics_vec3_sub(point, g);
        wl_set(b->ra, l, ra);
        wl_set(b->rb, l, rb);

        f32 slip_ratio = 0.0f, slip_angle = 0.0f, c_long = 0.0f, c_lat = 0.0f;
        if (contact) {
            v3 u = physics_vec3_sub(physics_vec3_add(sa->v, physics_vec3_cross(sa->w, ra)),
                                    physics_vec3_add(sb->v, physics_vec3_cross(sb->w, rb)));
            v3 ut = physics_vec3_sub(u, physics_vec3_scale(n, physics_vec3_dot(u, n)));
            f32 v_long = physics_vec3_dot(ut, tl);
            f32 speed = physics_absf(v_long);
            f32 sign = v_long < 0.0f ? -1.0f : 1.0f;
            slip_ratio = physics_absf((radius * wd - v_long) / (sign * physics_maxf(speed, 0.001f)));
            f32 ut_len = physics_vec3_len(ut);
            slip_angle = ut_len >= 0.001f ? phys_acos(physics_minf(speed / ut_len, 1.0f)) : 0.0f;
            f32 curve_long = physics_friction_curve_eval(b->long_curve, l, slip_ratio);
            f32 curve_lat = physics_friction_curve_eval(b->lat_curve, l, 57.29578f * slip_angle);
            f32 mu = b->ground_friction[l], wt = b->tire_weight[l], wg = b->ground_weight[l];
            c_long = wt == 0.0f ? physics_sqrtf(mu * curve_long) : (curve_long * wt + mu * wg) / (wt + wg);
            c_lat = wt == 0.0f ? physics_sqrtf(mu * curve_lat) : (curve_lat * wt + mu * wg) / (wt + wg);
        }
        b->slip_ratio[l] = slip_ratio;
        b->slip_angle[l] = slip_angle;
        b->long_coefficient[l] = c_long;
        b->lat_coefficient[l] = c_lat;

        v3 pa, pb, pa_i, pb_i;
        f32 kn = physics_wheel_row_mass(b, l, ra, rb, n, sa->inv_mass, sb->inv_mass, &pa, &pb, &pa_i, &pb_i);
        wl_set(b->na, l, pa);
        wl_set(b->nb, l, pb);
        wl_set(b->na_i, l, pa_i);
        wl_set(b->nb_i, l, pb_i);
        f32 kl = physics_wheel_row_mass(b, l, ra, rb, tl, sa->inv_mass, sb->inv_mass, &pa, &pb, &pa_i, &pb_i);
        wl_set(b->la, l, pa);
        wl_set(b->lb, l, pb);
        wl_set(b->la_i, l, pa_i);
        wl_set(b->lb_i, l, pb_i);
        f32 ks = physics_wheel_row_mass(b, l, ra, rb, ts, sa->inv_mass, sb->inv_mass, &pa, &pb, &pa_i, &pb_i);
        wl_set(b->sa, l, pa);
        wl_set(b->sb, l, pb);
        wl_set(b->sa_i, l, pa_i);
        wl_set(b->sb_i, l, pb_i);
        b->bump_mass[l] = contact && kn > 0.0f ? 1.0f / kn : 0.0f;
        b->long_mass[l] = contact && kl > 0.0f ? 1.0f / kl : 0.0f;
        b->lat_mass[l] = contact && ks > 0.0f ? 1.0f / ks : 0.0f;

        u32 spring = contact && b->travel_mask[l] && kn > 0.0f;
        f32 gamma = 0.0f, mass = 0.0f, bias = 0.0f;
        if (spring) {
            f32 p = 1.0f / physics_maxf(0.1f, -physics_vec3_dot(n, dir));
            f32 k = b->stiffness[l] * p, c = b->damping[l] * p;
            f32 s = (c + k * h) * h;
            gamma = s > 0.0f ? 1.0f / s : 0.0f;
            mass = kn + gamma > 0.0f ? 1.0f / (kn + gamma) : 0.0f;
            bias = (length - b->rest_length[l]) * gamma * k * h + roll;
        } else {
            b->lambda_spring[l] = 0.0f;
        }
        b->spring_gamma[l] = gamma;
        b->spring_mass[l] = mass;
        b->spring_bias[l] = bias;

        f32 w = wd + b->drive_impulse[l] * b->inv_inertia[l];
        f32 brake = b->brake_torque[l];
        f32 capacity = 0.0f;
        if (brake > 0.0f) {
            f32 stop = physics_absf(w) * b->inertia[l] / h;
            if (stop < brake) {
                capacity = (brake - stop) * h / radius;
                w = 0.0f;
            } else {
                w = w >= 0.0f ? w - brake * h * b->inv_inertia[l] : w + brake * h * b->inv_inertia[l];
            }
        }
        b->spin[l] = w;
        b->brake_capacity[l] = capacity;
    }
}

// ---- Store ----

void physics_wheel_results_store(PhysicsWorld* world, u32 first, u32 end) {
    const PhysicsVehicleSolver* s = world->vehicle_solver;
    for (u32 item = first; item < end; item++) {
        u32 c = phys_row_colour(s, item);
        const WheelBundle* b = &s->colours[c].bundles[item - s->row_prefix[c]];
        for (u32 l = 0; l < b->lane_count; l++) {
            if (b->wheel_id[l] < 0) continue;
            PhysicsWheel* w = physics_wheel_by_id(world, (u32)b->wheel_id[l]);
            w->spin = b->spin[l];
            f32 angle = __builtin_fmodf(b->angle[l], PHYSICS_TWO_PI);
            w->angle = angle < 0.0f ? angle + PHYSICS_TWO_PI : angle;
            w->impulses[0] = b->lambda_spring[l];
            w->impulses[1] = b->lambda_bump[l];
            w->impulses[2] = b->lambda_lat[l];
            w->impulses[3] = b->lambda_motor[l];
            w->slip_ratio = b->slip_ratio[l];
            w->slip_angle = b->slip_angle[l];
            w->suspension_length = b->length[l];
            w->longitudinal_coefficient = b->long_coefficient[l];
            w->lateral_coefficient = b->lat_coefficient[l];
            w->forward = wl_get(b->t_long, l);
            w->side = wl_get(b->t_lat, l);
        }
    }
}

}  // namespace QV_LEVEL_NS
