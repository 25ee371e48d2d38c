// physics_wheel_bundle.cpp: the step's vehicle pass (grounds, activity, colours and bundle tables),
// the lanes' setup at the preparation, every substep's preparation of the wheel rows and the store
// of the results (see physics_vehicle.h). Setup and store read and write one lane's records at a
// time; the substep preparation computes W lanes at once, every per-lane choice a mask, so an empty
// or airborne lane never changes what its neighbours compute.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Lane access ----

static inline v3 wl_get(const LaneVec3& r, u32 l) {
    return v3{r.x.lane[l], r.y.lane[l], r.z.lane[l]};
}

// ---- Colours and bundle tables ----

static u32 physics_body_is_dynamic_awake(const PhysicsWorld* world, u32 body) {
    // The none test comes first because `body` indexes the cold and handle arrays next. Set 1 is
    // the awake set, so a sleeping or static ground answers 0 and its vehicle is coloured as if
    // the chassis were alone.
    return body != PHYSICS_NONE && world->cold[body].type == PHYSICS_BODY_DYNAMIC && world->handles[body].set == 1;
}

// One bit per body in 64-bit words: body 130 is bit 2 of word 2. A body past the end of the bitmap
// counts as unmarked, so a colour's bitmap may be shorter than the body range.
static u32 phys_colour_has(const PhysicsColour* colour, u32 body) {
    u32 word = body >> 6;
    return word < colour->body_bit_words && ((colour->body_bits[word] >> (body & 63u)) & 1u);
}

// The chassis and the dynamic awake grounds of a vehicle (repeats kept; marking twice is harmless).
static u32 phys_vehicle_bodies(PhysicsWorld* world, const PhysicsVehicle* v, u32 out[PHYSICS_WHEELS_MAX + 1]) {
    // The chassis is always entry 0, so a count above 1 means at least one wheel stands on a
    // moving body. The result depends on each wheel's `ground_body`, so the grounds must be set
    // before this is called and stay unchanged until the marks made from the list are taken off
    // again.
    u32 n = 0;
    out[n++] = v->chassis;
    const PhysicsWheel* wheels = (const PhysicsWheel*)v->wheels;
    for (u32 k = 0; k < v->wheel_count; k++)
        if (physics_body_is_dynamic_awake(world, wheels[k].ground_body)) out[n++] = wheels[k].ground_body;
    return n;
}

// Tests every body before marking any, so a refused colour is left as it was and the search can go
// on to the next one. A return of 1 means the bodies are already marked: asking again for the same
// vehicle and colour would then answer 0.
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
        // Counting down to 1 keeps the unsigned index from wrapping, and leaves colour 0 to the
        // two-body search above.
        for (u32 c = PHYSICS_COLOUR_ONE_BODY_FIRST; c >= 1; c--)
            if (phys_colour_free(world, c, bodies, n)) return c;
    }
    // Nothing is marked for the overflow colour, so vehicles sharing a body can meet there. The
    // unmarking loop of the vehicle pass stops before this colour for the same reason.
    return PHYSICS_COLOUR_OVERFLOW;
}

// The push order fixes where a vehicle's wheels end up: entry i of the list belongs to group i /
// lanes and takes lane i % lanes in every row of that group. `wheel_total` counts real wheels, not
// the empty lanes that pad the rows.
void physics_vehicle_list_push(PhysicsWorld* world, u32 colour, u32 vehicle) {
    PhysicsVehicleColour* c = &world->vehicle_solver->colours[colour];
    c->vehicle_ids = (u32*)physics_array_grow(world, c->vehicle_ids, c->vehicle_count, &c->vehicle_capacity,
                                              c->vehicle_count + 1, sizeof(u32));
    c->vehicle_ids[c->vehicle_count++] = vehicle;
    c->wheel_total += physics_vehicle_at(world, vehicle)->wheel_count;
}

// Packs a colour's vehicles into groups of `lanes`; row k of a group holds wheel k of each of its
// vehicles, so a group needs as many rows as its largest vehicle has wheels. With 4 lanes and
// wheel counts 4, 4, 6, 4, 4, 2 there are (6 + 3) / 4 = 2 groups, the starts are 0, 6, 10, and the
// colour has 10 rows. The bundles themselves are filled later, by the lanes' setup.
void physics_vehicle_bundles_build(PhysicsWorld* world, u32 colour) {
    PhysicsVehicleColour* c = &world->vehicle_solver->colours[colour];
    u32 groups = (c->vehicle_count + c->lanes - 1) / c->lanes;
    c->vehicle_run_count = groups;
    c->wheel_row_count = 0;
    if (!groups) return;
    c->vehicle_run_starts = (u32*)physics_array_grow(world, c->vehicle_run_starts, 0, &c->vehicle_run_start_capacity,
                                                     groups + 1, sizeof(u32));
    c->vehicle_run_starts[0] = 0;
    for (u32 g = 0; g < groups; g++) {
        u32 most = 0;
        for (u32 i = g * c->lanes; i < c->vehicle_count && i < (g + 1) * c->lanes; i++) {
            u32 n = physics_vehicle_at(world, c->vehicle_ids[i])->wheel_count;
            most = n > most ? n : most;
        }
        c->vehicle_run_starts[g + 1] = c->vehicle_run_starts[g] + most;
    }
    u32 rows = c->vehicle_run_starts[groups];
    // `codes` and `vehicles` share one stored capacity. The first growth works on a copy, so the
    // second still sees the old capacity and grows its own array too; passing the field to both
    // would leave the bundles too short.
    u32 capacity = c->row_capacity;
    c->codes = (u32*)physics_array_grow(world, c->codes, 0, &capacity, rows, sizeof(u32));
    c->vehicles = (WheelBundle*)physics_array_grow(world, c->vehicles, 0, &c->row_capacity, rows, sizeof(WheelBundle));
    // A code packs the group above five bits of wheel index, which the setup takes apart with a
    // shift and a mask. In a group 1 that starts at row 6, row 8 gets 1 * 32 + 2 = 34, read back
    // as group 1, wheel 2. Wheel indices must therefore stay below 32.
    for (u32 g = 0; g < groups; g++)
        for (u32 r = c->vehicle_run_starts[g]; r < c->vehicle_run_starts[g + 1]; r++)
            c->codes[r] = g * 32 + (r - c->vehicle_run_starts[g]);
    c->wheel_row_count = rows;
}

// Rebuilds all the tables that the lanes' setup, the substep stage and the store walk, so it must
// finish before any of them starts. The order inside matters: grounds first, then colours, which
// depend on the grounds, then the bundle tables, which depend on the finished vehicle lists.
void physics_vehicle_pass(PhysicsWorld* world) {
    PhysicsVehicleSolver* s = world->vehicle_solver;
    if (!s) return;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        PhysicsVehicleColour* colour = &s->colours[c];
        // Cleared even when no vehicle is live. The tables are then built empty and both prefix
        // sums end at 0, which is how the later stages learn that there is nothing to do.
        colour->vehicle_count = colour->wheel_total = colour->vehicle_run_count = colour->wheel_row_count = 0;
    }
    s->wheels_on_ground = 0;
    if (world->vehicle_live) {
        for (u32 i = 0; i < world->vehicle_count; i++) {
            PhysicsVehicle* v = physics_vehicle_at(world, i);
            // A vehicle that is not in use, or whose chassis is outside the awake set, is skipped
            // here and in the loop below, so it gets no rows this step and its wheels keep their
            // last stored results.
            if (v->state != 1 || world->handles[v->chassis].set != 1) continue;
            for (u32 k = 0; k < v->wheel_count; k++) {
                PhysicsWheel* w = &((PhysicsWheel*)physics_vehicle_at(world, i)->wheels)[k];
                // The body hit by an earlier cast may be gone: a negative set is a handle without
                // a body, and a different generation means the handle now names another body. The
                // hit is cleared in the wheel itself, because the substep preparation decides
                // contact from `hit_body`, and the ground is then set to none.
                u32 hit = w->hit_body;
                if (hit != PHYSICS_NONE &&
                    (world->handles[hit].set < 0 || world->handles[hit].generation != w->hit_body_generation))
                    w->hit_body = hit = PHYSICS_NONE;
                physics_wheel_set_ground(world, i * 32 + k, hit);
            }
        }
        // A second loop, so that every wheel's ground is settled before it is counted and before
        // the colours are chosen from it.
        for (u32 i = 0; i < world->vehicle_count; i++) {
            PhysicsVehicle* v = physics_vehicle_at(world, i);
            if (v->state != 1 || world->handles[v->chassis].set != 1) continue;
            const PhysicsWheel* wheels = (const PhysicsWheel*)v->wheels;
            u32 active = 0;
            for (u32 k = 0; k < v->wheel_count; k++) {
                s->wheels_on_ground += wheels[k].ground_body != PHYSICS_NONE;
                // One wheel is enough to make the vehicle active, either by turning fast enough in
                // either direction or by a nonzero drive torque. The chassis flag below is written
                // both ways each pass, so it drops again once all wheels are slow and undriven.
                active |= physics_absf(wheels[k].spin) > 0.17453294f || wheels[k].input.drive_torque != 0.0f;
            }
            PhysicsBodyCold* cold = &world->cold[v->chassis];
            cold->flags = active ? cold->flags | 2u : cold->flags & ~2u;
            physics_vehicle_list_push(world, physics_vehicle_colour(world, i), i);
        }
        // The marks served to keep vehicles that share a body out of the same colour while the
        // lists were filled. They come off once all are placed, using the same body lists, since
        // no ground has changed since.
        for (u32 c = 0; c < PHYSICS_COLOUR_OVERFLOW; c++) {
            const PhysicsVehicleColour* colour = &s->colours[c];
            for (u32 i = 0; i < colour->vehicle_count; i++) {
                u32 bodies[PHYSICS_WHEELS_MAX + 1];
                u32 n = phys_vehicle_bodies(world, physics_vehicle_at(world, colour->vehicle_ids[i]), bodies);
                for (u32 b = 0; b < n; b++) physics_colour_unmark_body(world, c, bodies[b]);
            }
        }
    }
    // Entry c is the first group or row of colour c and the last entry is the total. Run counts 2,
    // 0, 1 give 0, 2, 2, 3, so an empty colour has equal neighbours and a walk that looks for an
    // item's colour steps straight over it.
    s->group_prefix[0] = s->row_prefix[0] = 0;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        physics_vehicle_bundles_build(world, c);
        s->group_prefix[c + 1] = s->group_prefix[c] + s->colours[c].vehicle_run_count;
        s->row_prefix[c + 1] = s->row_prefix[c] + s->colours[c].wheel_row_count;
    }
}

// ---- Lane setup ----

void physics_wheel_steer_axes(const PhysicsWheelSettings* settings, f32 steer, v3* axle, v3* forward) {
    // A quaternion takes half the steering angle. The axle is the turned forward crossed with the
    // turned up, and forward is then rebuilt from up and axle, so the two results are
    // perpendicular even if the settings' axes are not. Unsteered, with up (0, 1, 0) and forward
    // (0, 0, 1), the axle is (-1, 0, 0) and forward comes back as (0, 0, 1).
    f32 half = 0.5f * steer;
    f32 sn = __builtin_sinf(half), cs = __builtin_cosf(half);
    v3 a = settings->steering_axis;
    quat q = physics_quat_normalize(quat{sn * a.x, sn * a.y, sn * a.z, cs});
    v3 u = physics_quat_rotate_unit(q, settings->wheel_up);
    v3 f = physics_quat_rotate_unit(q, settings->wheel_forward);
    *axle = physics_vec3_normalize(physics_vec3_cross(f, u));
    *forward = physics_vec3_normalize(physics_vec3_cross(u, *axle));
}

// Every lane gets four points whatever its curve holds: a shorter curve repeats its last point and
// an empty one becomes all zeros. Two points with x = 0, 1 are stored as 0, 1, 1, 1, which the
// evaluation relies on to hold the last value.
void physics_friction_curve_lanes(LaneF32 x_rows[4], LaneF32 y_rows[4], u32 lane, const PhysicsFrictionCurve* curve) {
    for (u32 k = 0; k < 4; k++) {
        u32 p = curve->count == 0 ? 0 : (k < curve->count ? k : curve->count - 1);
        x_rows[k].lane[lane] = curve->count ? curve->x[p] : 0.0f;
        y_rows[k].lane[lane] = curve->count ? curve->y[p] : 0.0f;
    }
}

// Linear between points, y[0] up to the first and y[3] past the last. Each interval excludes its
// left end and includes its right, so between repeated points it is empty and the 0 / 0 computed
// there is never selected. With x = 0, 1, 1, 1 and y = 0, 2, 2, 2, an input of 0.25 gives 0.5 and
// an input of 5 gives 2.
LaneF32 physics_friction_curve_eval(const LaneF32 x[4], const LaneF32 y[4], const LaneF32& v) {
    LaneF32 result = y[0];
    for (u32 i = 0; i < 3; i++) {
        LaneMask inside = physics_lane_and(physics_wheel_lt(x[i], v), physics_lane_ge(x[i + 1], v));
        LaneF32 along = physics_lane_div(physics_lane_sub(v, x[i]), physics_lane_sub(x[i + 1], x[i]));
        LaneF32 at = physics_lane_add(y[i], physics_lane_mul(along, physics_lane_sub(y[i + 1], y[i])));
        result = physics_lane_select(inside, at, result);
    }
    return physics_lane_select(physics_lane_gt(v, x[3]), y[3], result);
}

// Stands in for the settings of a lane without a wheel. Radius and inertia are 1 because the setup
// divides by them, and the axes are unit vectors so that the steering axes can be normalised;
// stiffness, damping and torques stay 0.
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

// Writes one lane and leaves the others alone, except that `flags` and the two body masks are only
// ever added to. The caller must clear those once before the first lane, or bits of the bundle's
// previous use would survive.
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
    physics_lane_set_quat(&b->chassis_rotation, l, rotation);
    physics_lane_set_vec3(&b->chassis_centre, l, src->chassis_sim ? src->chassis_sim->center : v3{0, 0, 0});
    physics_lane_set_vec3(&b->ground_centre, l, src->ground_sim ? src->ground_sim->center : v3{0, 0, 0});
    SolverBodyInertia zero = {};
    const SolverBodyInertia* ia = src->chassis_inertia ? src->chassis_inertia : &zero;
    const SolverBodyInertia* ib = src->ground_inertia ? src->ground_inertia : &zero;
    // The six inertia terms are copied by index from `xx` onwards, so both the scalar and the lane
    // struct must keep them adjacent and in the same order.
    const f32* a6 = &ia->xx;
    const f32* b6 = &ib->xx;
    for (u32 i = 0; i < 6; i++) {
        (&b->ia.xx)[i].lane[l] = a6[i];
        (&b->ib.xx)[i].lane[l] = b6[i];
    }
    v3 axle, forward;
    physics_wheel_steer_axes(st, input.steer, &axle, &forward);
    // Wheel positions are given from the body's origin while the solver moves its centre of mass,
    // so the mounts are stored relative to that centre. The partner sits on the same chassis and
    // has the same offset taken off.
    v3 local_centre = src->chassis_sim && wheel ? src->chassis_sim->local_center : v3{0, 0, 0};
    physics_lane_set_vec3(&b->mount, l, physics_vec3_sub(st->position, local_centre));
    physics_lane_set_vec3(&b->axis, l, st->suspension_direction);
    physics_lane_set_vec3(&b->forward, l, forward);
    physics_lane_set_vec3(&b->axle, l, axle);
    b->radius.lane[l] = st->radius;
    b->inv_radius.lane[l] = 1.0f / st->radius;
    b->suspension_min.lane[l] = st->suspension_min;
    b->suspension_max.lane[l] = st->suspension_max;
    // The length at which the spring pushes with nothing. With a maximum of 0.5 and an offset of
    // 0.1 it is 0.6, so a fully extended suspension is still preloaded by 0.1.
    b->rest_length.lane[l] = st->suspension_max + st->spring_rest_offset;
    b->stiffness.lane[l] = st->stiffness;
    b->damping.lane[l] = st->damping;
    b->inertia.lane[l] = st->inertia;
    b->inv_inertia.lane[l] = 1.0f / st->inertia;
    // The factor the spin keeps each substep. The floor at 0 makes strong damping stop the wheel
    // instead of reversing it: h times damping of 1.5 gives 0, not -0.5.
    b->spin_damping.lane[l] = physics_maxf(0.0f, 1.0f - h * st->spin_damping);
    b->brake_torque.lane[l] = input.brake * st->brake_torque + input.handbrake * st->handbrake_torque;
    b->drive_impulse.lane[l] = input.drive_torque * h;
    // A motor counts only with a positive torque limit; without one its speed, limit and carried
    // impulse are all 0. Drive and motor limits are stored as impulses over a substep, while the
    // brake stays a torque because the preparation compares it with the torque needed to stop.
    u32 motor = input.motor_max_torque > 0.0f;
    b->motor_speed.lane[l] = motor ? input.motor_speed : 0.0f;
    b->motor_limit.lane[l] = motor ? input.motor_max_torque * h : 0.0f;
    physics_friction_curve_lanes(b->long_x, b->long_y, l, &st->longitudinal_friction);
    physics_friction_curve_lanes(b->lat_x, b->lat_y, l, &st->lateral_friction);
    b->tire_weight.lane[l] = wheel ? wheel->tire_weight : 0.0f;
    b->ground_weight.lane[l] = wheel ? wheel->ground_weight : 0.0f;
    b->softness[0].lane[l] = src->ground_dynamic ? context->contact_bias : context->joint_bias;
    b->softness[1].lane[l] = src->ground_dynamic ? context->contact_mass_scale : context->joint_mass_scale;
    b->softness[2].lane[l] = src->ground_dynamic ? context->contact_impulse_scale : context->joint_impulse_scale;
    const PhysicsWheel* partner = wheel ? src->partner : nullptr;
    physics_lane_set_vec3(&b->partner_mount, l,
                          partner ? physics_vec3_sub(partner->settings.position, local_centre) : v3{0, 0, 0});
    physics_lane_set_vec3(&b->partner_axis, l, partner ? partner->settings.suspension_direction : v3{0, -1, 0});
    b->partner_radius.lane[l] = partner ? partner->settings.radius : 1.0f;
    b->partner_suspension_max.lane[l] = partner ? partner->settings.suspension_max : 0.0f;
    b->bar.lane[l] = partner ? h * wheel->anti_roll_stiffness : 0.0f;
    b->spin.lane[l] = wheel ? wheel->spin : 0.0f;
    b->angle.lane[l] = wheel ? wheel->angle : 0.0f;
    // The spring, bump and lateral impulses of the last step are a starting guess only while the
    // wheel has a ground. The longitudinal one always starts at 0, which is why the store does not
    // save it, and the motor's depends on the motor alone. The indices 0 to 3 must match those the
    // store writes.
    u32 carried = wheel && src->has_ground;
    b->lambda_spring.lane[l] = carried ? wheel->impulses[0] : 0.0f;
    b->lambda_bump.lane[l] = carried ? wheel->impulses[1] : 0.0f;
    b->lambda_lat.lane[l] = carried ? wheel->impulses[2] : 0.0f;
    b->lambda_long.lane[l] = 0.0f;
    b->lambda_motor.lane[l] = motor && wheel ? wheel->impulses[3] : 0.0f;
    if (motor) b->flags |= 4u;
    if (b->brake_torque.lane[l] > 0.0f) b->flags |= 8u;
    if (src->ground_slot >= 0) b->flags |= 0x10u;
}

// Row `row` of a colour: its lanes' sources from the vehicles and bodies, then each lane's setup.
static void physics_wheel_bundle_setup(PhysicsWorld* world, const SolverContext* context, u32 colour, u32 row) {
    PhysicsVehicleColour* c = &world->vehicle_solver->colours[colour];
    WheelBundle* b = &c->vehicles[row];
    u32 group = c->codes[row] >> 5, k = c->codes[row] & 31u;
    b->flags = b->chassis_mask = b->ground_mask = 0;
    // The last group may be partly filled: with 6 vehicles and 4 lanes, group 1 has 6 - 4 = 2. The
    // loop below still visits every lane, so those past the end get neutral values and a wheel id
    // of -1 in place of what the memory held.
    u32 n = c->vehicle_count - c->lanes * group;
    n = n < c->lanes ? n : c->lanes;
    b->lane_count = n;
    const PhysicsSolverSet* awake = &world->solver_sets[1];
    for (u32 l = 0; l < PHYS_LANES; l++) {
        WheelLaneSource src = {};
        src.chassis_slot = src.ground_slot = SOLVER_SLOT_NONE;
        b->wheel_id[l] = -1;
        const PhysicsVehicle* v = l < n ? physics_vehicle_at(world, c->vehicle_ids[c->lanes * group + l]) : nullptr;
        // A vehicle with fewer wheels than its group's largest leaves its lane empty in the later
        // rows, just as a lane past the end of the list does.
        if (v && k < v->wheel_count) {
            u32 index = c->vehicle_ids[c->lanes * group + l];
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
                    // The top bit makes the signed slot negative, so row 5 becomes 0x80000005. The
                    // gather then reads the shared fixed state instead of indexing the awake
                    // bodies, and the bundle's ground flag is not raised. Grounds in the other
                    // sets keep the empty slot, though their centre is still used for the lever
                    // arm.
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
    // A linear walk over the prefix sums. The item must be below the total in the last entry,
    // since nothing else ends the loop; empty colours are passed over because their end equals
    // their start.
    u32 c = 0;
    while (item >= s->row_prefix[c + 1]) c++;
    return c;
}

// Items are rows numbered through all colours, and each one writes only its own bundle, so
// separate ranges can be filled by different lanes once the vehicle pass is done.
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
    // Clears only the contact and partner bits, which are decided anew each substep; the motor,
    // brake and ground bits from the setup must last the whole step.
    b->flags &= ~3u;
    // Casts are stamped with the number of the step in progress, one more than the steps done. A
    // cast is fresh only if both step and substep match; an older hit still counts as contact, but
    // through its stored plane instead of its distance.
    u32 step = (u32)world->step.steps_done + 1;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        const PhysicsWheel* w = phys_lane_wheel(world, b, l);
        u32 contact = w && w->hit_body != PHYSICS_NONE;
        u32 fresh = contact && w->cast_step == step && w->cast_substep == substep;
        b->contact_mask.lane[l] = contact ? 0xFFFFFFFFu : 0u;
        b->fresh_mask.lane[l] = fresh ? 0xFFFFFFFFu : 0u;
        b->travel_mask.lane[l] = w && w->settings.suspension_max > w->settings.suspension_min ? 0xFFFFFFFFu : 0u;
        b->ground_friction.lane[l] = contact ? w->ground_friction : 0.0f;
        v3 n = contact ? w->contact_normal : v3{0, 1, 0};
        v3 p = contact ? w->contact_point : v3{0, 0, 0};
        physics_lane_set_vec3(&b->n, l, n);
        physics_lane_set_vec3(&b->contact_point, l, p);
        b->plane_offset.lane[l] = contact ? physics_vec3_dot(n, p) : 0.0f;
        b->hit_distance.lane[l] = fresh ? w->hit_distance : 0.0f;
        physics_lane_set_vec3(&b->cast_direction, l, fresh ? w->cast_direction : v3{0, -1, 0});
        // Clearing the low five bits of the id gives the vehicle's wheel 0, to which the partner's
        // index is added: id 37 is vehicle 1, wheel 5, and partner 4 is id 36. The bar needs both
        // wheels on the ground, so the partner's values are neutral if either has no hit.
        const PhysicsWheel* partner = contact && w->anti_roll_partner != PHYSICS_NONE
                                          ? physics_wheel_by_id(world, ((u32)b->wheel_id[l] & ~31u) + w->anti_roll_partner)
                                          : nullptr;
        if (partner && partner->hit_body != PHYSICS_NONE) {
            u32 pf = partner->cast_step == step && partner->cast_substep == substep;
            physics_lane_set_vec3(&b->partner_normal, l, partner->contact_normal);
            b->partner_plane_offset.lane[l] = physics_vec3_dot(partner->contact_normal, partner->contact_point);
            b->partner_fresh_mask.lane[l] = pf ? 0xFFFFFFFFu : 0u;
            b->partner_length.lane[l] = pf ? partner->contact_length : 0.0f;
            b->partner_contact.lane[l] = 0xFFFFFFFFu;
            b->flags |= 2u;
        } else {
            physics_lane_set_vec3(&b->partner_normal, l, v3{0, 1, 0});
            b->partner_plane_offset.lane[l] = 0.0f;
            b->partner_fresh_mask.lane[l] = 0;
            b->partner_length.lane[l] = 0.0f;
            b->partner_contact.lane[l] = 0;
        }
        if (contact) b->flags |= 1u;
        b->masked_bar.lane[l] = contact ? b->bar.lane[l] : 0.0f;
        // A wheel that loses its ground drops its impulses, so it does not push off an absent
        // surface now or start from an old load when it lands in a later substep. The motor
        // impulse is kept, as it does not need the ground.
        if (!contact) b->lambda_spring.lane[l] = b->lambda_bump.lane[l] = b->lambda_lat.lane[l] = 0.0f;
    }
}

// ---- Lane arithmetic of the preparation ----

// |x| by the sign bit, as physics_absf (so -0 and +0 both give +0).
static inline LaneF32 phys_lane_absf(const LaneF32& x) {
    LaneF32 r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = physics_absf(x.lane[l]);
    return r;
}

// The single-precision asin polynomial's tail: ((((c0 z + c1) z + c2) z + c3) z + c4).
static inline LaneF32 phys_lane_asin_poly(const LaneF32& z) {
    LaneF32 p = physics_lane_add(physics_lane_mul(physics_lane_splat(0.0421632f), z), physics_lane_splat(0.024181312f));
    p = physics_lane_add(physics_lane_mul(p, z), physics_lane_splat(0.045470025f));
    p = physics_lane_add(physics_lane_mul(p, z), physics_lane_splat(0.074953005f));
    return physics_lane_add(physics_lane_mul(p, z), physics_lane_splat(0.16666752f));
}

// acos as pi / 2 - asin, asin by the polynomial (|x| <= 1), the same at every level.
static LaneF32 phys_lane_acos(const LaneF32& x) {
    // Up to 0.5 the polynomial is used directly; above that, asin(a) = pi / 2 - 2 asin(sqrt((1 -
    // a) / 2)) brings the argument back into the range where it is accurate. Both are computed in
    // every lane and one is selected. For x = 1 the far branch gives pi / 2 and the result is 0;
    // for x = -1 the sign flips and the result is pi.
    const LaneF32 half_pi = physics_lane_splat(1.5707964f);
    LaneF32 a = phys_lane_absf(x);
    LaneF32 z_near = physics_lane_mul(a, a);
    LaneF32 near = physics_lane_add(a, physics_lane_mul(physics_lane_mul(a, z_near), phys_lane_asin_poly(z_near)));
    LaneF32 z_far = physics_lane_mul(physics_lane_splat(0.5f), physics_lane_sub(physics_lane_splat(1.0f), a));
    LaneF32 s = physics_lane_sqrt(z_far);
    LaneF32 far = physics_lane_sub(
        half_pi, physics_lane_mul(
                     physics_lane_splat(2.0f),
                     physics_lane_add(s, physics_lane_mul(physics_lane_mul(s, z_far), phys_lane_asin_poly(z_far)))));
    LaneF32 r = physics_lane_select(physics_lane_ge(physics_lane_splat(0.5f), a), near, far);
    r = physics_lane_select(physics_wheel_lt(x, physics_lane_splat(0.0f)), physics_lane_neg(r), r);
    return physics_lane_sub(half_pi, r);
}

// Crosses n with the y or the x axis, whichever is further from n, so for a unit n the chosen
// vector is at least sqrt(1/2) long. The other may have zero length, and its quotient is
// discarded. For n = (0, 1, 0) the x version is taken and gives (0, 0, -1).
LaneVec3 physics_lanes_perpendicular(const LaneVec3& n) {
    const LaneF32 zero = physics_lane_splat(0.0f);
    LaneVec3 about_y = {n.z, zero, physics_lane_neg(n.x)};
    LaneVec3 about_x = {zero, n.z, physics_lane_neg(n.y)};
    LaneF32 len_y = physics_lane_sqrt(physics_lane_add(physics_lane_mul(n.z, n.z), physics_lane_mul(n.x, n.x)));
    LaneF32 len_x = physics_lane_sqrt(physics_lane_add(physics_lane_mul(n.z, n.z), physics_lane_mul(n.y, n.y)));
    LaneMask wide_x = physics_lane_gt(physics_lane_mul(n.x, n.x), physics_lane_mul(n.y, n.y));
    return physics_lane_vec3_select(wide_x, physics_lanes_divide(about_y, len_y), physics_lanes_divide(about_x, len_x));
}

LaneF32 physics_wheel_row_mass(const WheelBundle* b, const LaneVec3& ra, const LaneVec3& rb, const LaneVec3& d,
                               const LaneF32& ma, const LaneF32& mb, LaneVec3* pa, LaneVec3* pb, LaneVec3* pa_i,
                               LaneVec3* pb_i) {
    // Returns the inverse effective mass along d: both inverse masses plus what each body's
    // rotation adds at its lever arm. The caller still has to invert it. The angular parts and
    // their products with the inverse inertia are handed back so that the row can keep them. A
    // body with zero inverse inertia adds only its inverse mass.
    LaneVec3 nd = physics_lane_vec3_negate(d);
    *pa = physics_lane_vec3_cross(ra, nd);
    *pb = physics_lane_vec3_cross(rb, nd);
    *pa_i = physics_lane_sym3_mul_vec3(b->ia, *pa);
    *pb_i = physics_lane_sym3_mul_vec3(b->ib, *pb);
    return physics_lane_add(physics_lane_add(physics_lane_add(ma, mb), physics_lane_vec3_dot(*pa, *pa_i)),
                            physics_lane_vec3_dot(*pb, *pb_i));
}

// 1 / k where k > 0 in the lanes of `mask`, else 0.
static inline LaneF32 phys_lane_row_inverse(const LaneF32& k, const LaneMask& mask) {
    // A zero k yields infinity in the division, and the mask then turns it into 0, so a row
    // between two immovable bodies gets no mass instead of a non-finite one.
    LaneMask on = physics_lane_and(mask, physics_lane_gt(k, physics_lane_splat(0.0f)));
    return physics_lane_and(physics_lane_div(physics_lane_splat(1.0f), k), on);
}

// ---- Substep preparation ----

// The chassis and ground states of a bundle's lanes at a substep's start.
struct WheelSubstepBodies {
    // `dp` and `dq` are the movement since the centres and rotation in the bundle were recorded.
    // The ground's rotation is not gathered, because only its centre and velocities enter the
    // rows.
    LaneVec3 va, wa, dpa, vb, wb, dpb;
    LaneQuat dqa;
    LaneF32 ma, mb;
};

static void phys_substep_gather(const WheelBundle* b, const SolverBodyState* bodies, const SolverBodyState* fixed,
                                WheelSubstepBodies* out) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        // A negative slot, whether empty or tagged as static, reads `fixed`, so every lane has a
        // valid state to load and the lane arithmetic needs no branch.
        const SolverBodyState* sa = b->chassis_slot[l] >= 0 ? &bodies[b->chassis_slot[l]] : fixed;
        const SolverBodyState* sb = b->ground_slot[l] >= 0 ? &bodies[b->ground_slot[l]] : fixed;
        physics_lane_set_vec3(&out->va, l, sa->v);
        physics_lane_set_vec3(&out->wa, l, sa->w);
        physics_lane_set_vec3(&out->dpa, l, sa->dp);
        physics_lane_set_quat(&out->dqa, l, sa->dq);
        out->ma.lane[l] = sa->inv_mass;
        physics_lane_set_vec3(&out->vb, l, sb->v);
        physics_lane_set_vec3(&out->wb, l, sb->w);
        physics_lane_set_vec3(&out->dpb, l, sb->dp);
        out->mb.lane[l] = sb->inv_mass;
    }
}

// The longitudinal direction in the ground plane, along the wheel's heading (a fixed perpendicular
// of n when the axle stands along n).
static LaneVec3 phys_substep_heading(const LaneVec3& n, const LaneVec3& axle_w, const LaneVec3& forward_w) {
    // The cross product can point either way along the heading, so it is flipped to agree with the
    // wheel's forward. The length test is against the smallest normal float: below it the division
    // would not give a usable direction, and the fixed perpendicular is taken instead.
    const LaneF32 zero = physics_lane_splat(0.0f);
    LaneVec3 t = physics_lane_vec3_cross(n, axle_w);
    t = physics_lane_vec3_select(physics_wheel_lt(physics_lane_vec3_dot(t, forward_w), zero),
                                 physics_lane_vec3_negate(t), t);
    LaneF32 t_sq = physics_lane_vec3_dot(t, t);
    return physics_lane_vec3_select(physics_lane_gt(t_sq, physics_lane_splat(0x1p-126f)),
                                    physics_lanes_divide(t, physics_lane_sqrt(t_sq)), physics_lanes_perpendicular(n));
}

// Slip ratio and angle of the contact lanes and the friction coefficients they give (0 elsewhere).
static void phys_substep_slip(WheelBundle* b, const WheelSubstepBodies* s, const LaneVec3& ra, const LaneVec3& rb,
                              const LaneF32& wd) {
    // Needs the friction frame already in the bundle. The ratio compares the wheel's rim speed
    // with the ground speed: rim 11 over 10 gives 0.1, and the 0.001 floor keeps a wheel spinning
    // on the spot finite. The angle comes from the share of the sliding velocity along the
    // heading, so 3 forward and 4 sideways give acos(0.6), about 53 degrees; below 0.001 of
    // sliding it is 0. It is stored in radians, but the lateral curve is read in degrees.
    const LaneF32 zero = physics_lane_splat(0.0f), one = physics_lane_splat(1.0f);
    const LaneVec3& n = b->n;
    LaneVec3 u = physics_lane_vec3_sub(physics_lane_vec3_add(s->va, physics_lane_vec3_cross(s->wa, ra)),
                                       physics_lane_vec3_add(s->vb, physics_lane_vec3_cross(s->wb, rb)));
    LaneVec3 ut = physics_lane_vec3_sub(u, physics_lane_vec3_scale(n, physics_lane_vec3_dot(u, n)));
    LaneF32 v_long = physics_lane_vec3_dot(ut, b->t_long);
    LaneF32 speed = phys_lane_absf(v_long);
    LaneF32 sign = physics_lane_select(physics_wheel_lt(v_long, zero), physics_lane_splat(-1.0f), one);
    LaneF32 slip_ratio =
        phys_lane_absf(physics_lane_div(physics_lane_sub(physics_lane_mul(b->radius, wd), v_long),
                                        physics_lane_mul(sign, physics_lane_max(speed, physics_lane_splat(0.001f)))));
    LaneF32 ut_len = physics_lane_vec3_length(ut);
    LaneF32 slip_angle = physics_lane_and(phys_lane_acos(physics_lane_min(physics_lane_div(speed, ut_len), one)),
                                          physics_lane_ge(ut_len, physics_lane_splat(0.001f)));
    LaneF32 curve_long = physics_friction_curve_eval(b->long_x, b->long_y, slip_ratio);
    LaneF32 curve_lat =
        physics_friction_curve_eval(b->lat_x, b->lat_y, physics_lane_mul(physics_lane_splat(57.29578f), slip_angle));
    const LaneF32 &mu = b->ground_friction, &wt = b->tire_weight, &wg = b->ground_weight;
    // With a tire weight the coefficient is the weighted mean of curve and ground: 1.2 at weight 3
    // and 0.8 at weight 1 give (3.6 + 0.8) / 4 = 1.1. With a tire weight of 0 it is the geometric
    // mean, sqrt(1.2 * 0.8), about 0.98, which also avoids dividing by zero when both weights are
    // 0.
    LaneMask tire_off = physics_wheel_eq(wt, zero);
    LaneF32 weights = physics_lane_add(wt, wg), ground = physics_lane_mul(mu, wg);
    LaneF32 c_long =
        physics_lane_select(tire_off, physics_lane_sqrt(physics_lane_mul(mu, curve_long)),
                            physics_lane_div(physics_lane_add(physics_lane_mul(curve_long, wt), ground), weights));
    LaneF32 c_lat =
        physics_lane_select(tire_off, physics_lane_sqrt(physics_lane_mul(mu, curve_lat)),
                            physics_lane_div(physics_lane_add(physics_lane_mul(curve_lat, wt), ground), weights));
    const LaneMask& contact = b->contact_mask;
    b->slip_ratio = physics_lane_and(slip_ratio, contact);
    b->slip_angle = physics_lane_and(slip_angle, contact);
    b->long_coefficient = physics_lane_and(c_long, contact);
    b->lat_coefficient = physics_lane_and(c_lat, contact);
}

void physics_wheel_bundle_substep(PhysicsWorld* world, WheelBundle* b, u32 substep, const SolverContext* context,
                                  const SolverBodyState* bodies) {
    // The contact masks and planes must be refreshed first, as the preparation reads them from the
    // bundle and never looks at the wheels.
    physics_wheel_bundle_contacts(world, b, substep);
    physics_wheel_bundle_prepare(b, context, bodies, &world->static_state[0]);
}

void physics_wheel_bundle_prepare(WheelBundle* b, const SolverContext* context, const SolverBodyState* bodies,
                                  const SolverBodyState* fixed) {
    WheelSubstepBodies s;
    phys_substep_gather(b, bodies, fixed, &s);
    const LaneF32 h = physics_lane_splat(context->h), zero = physics_lane_splat(0.0f), one = physics_lane_splat(1.0f);
    const LaneMask &contact = b->contact_mask, &fresh = b->fresh_mask;
    const LaneVec3& n = b->n;
    // The damped spin turns the wheel and feeds the slip; drive and brakes act on it only at the
    // end. As the result goes back into the bundle's spin, preparing the same substep twice would
    // damp, drive and brake twice.
    LaneF32 wd = physics_lane_mul(b->spin, b->spin_damping);
    b->angle = physics_lane_add(b->angle, physics_lane_mul(wd, h));

    // The suspension: the fresh cast's distance, else the stored plane met along the axis as the
    // chassis stands now.
    LaneQuat q = physics_lane_quat_mul(s.dqa, b->chassis_rotation);
    LaneVec3 pc = physics_lane_vec3_add(b->chassis_centre, s.dpa), mount, axis;
    LaneF32 t_plane;
    LaneMask facing = physics_wheel_axis_plane(q, pc, b->mount, b->axis, n, b->plane_offset, &mount, &axis, &t_plane);
    LaneVec3 g = physics_lane_vec3_add(b->ground_centre, s.dpb);
    // Three cases: a fresh cast gives its own distance, an older contact whose plane faces the
    // axis gives the distance to that plane, and anything else is not placed and counts as fully
    // extended. A distance of 0.8 with radius 0.3 is a length of 0.5, cut to 0.4 if that is the
    // maximum.
    LaneMask usable = physics_lane_and(physics_lane_and(contact, physics_lane_not(fresh)), facing);
    LaneF32 t = physics_lane_select(fresh, b->hit_distance, physics_lane_and(t_plane, usable));
    LaneMask placed = physics_lane_and(contact, physics_lane_or(fresh, usable));
    LaneF32 length = physics_lane_select(
        placed, physics_wheel_clamp(physics_lane_sub(t, b->radius), zero, b->suspension_max), b->suspension_max);
    LaneVec3 point = physics_lane_vec3_select(usable, physics_lane_vec3_add(mount, physics_lane_vec3_scale(axis, t)),
                                              b->contact_point);
    LaneVec3 dir = physics_lane_vec3_select(fresh, b->cast_direction, axis);
    LaneF32 dir_n = physics_lane_vec3_dot(dir, n);
    // An unplaced lane gets a huge gap, so the bump stop sees the wheel as far from its limit.
    b->bump_separation = physics_lane_select(
        placed, physics_wheel_bump_separation(t, b->radius, b->suspension_min, dir_n), physics_lane_splat(1e6f));
    b->length = length;

    // The anti-roll bar: this length against the partner's.
    LaneF32 roll = zero;
    if (b->flags & 2u) {
        LaneVec3 partner_mount, partner_axis;
        LaneF32 partner_t;
        LaneMask partner_facing =
            physics_wheel_axis_plane(q, pc, b->partner_mount, b->partner_axis, b->partner_normal,
                                     b->partner_plane_offset, &partner_mount, &partner_axis, &partner_t);
        // The partner's length by the same preference: its fresh cast, else its plane, else full
        // extension. The bar's term is negative when this wheel is the more compressed, like the
        // spring's own: lengths 0.2 and 0.3 with a scaled stiffness of 50 give -5, and the
        // partner's lane gets the opposite for equal settings.
        LaneF32 other = physics_lane_select(partner_facing, physics_lane_sub(partner_t, b->partner_radius),
                                            b->partner_suspension_max);
        other = physics_lane_select(b->partner_fresh_mask, b->partner_length, other);
        other = physics_wheel_clamp(other, zero, b->partner_suspension_max);
        roll = physics_lane_and(physics_lane_mul(physics_lane_sub(length, other), b->masked_bar),
                                physics_lane_and(contact, b->partner_contact));
    }

    // The friction frame and the lever arms.
    b->t_long = phys_substep_heading(n, physics_lanes_rotate(q, b->axle), physics_lanes_rotate(q, b->forward));
    b->t_lat = physics_lanes_normalize(physics_lane_vec3_cross(b->t_long, n));
    LaneVec3 ra = physics_lane_vec3_sub(point, pc), rb = physics_lane_vec3_sub(point, g);
    b->ra = ra;
    b->rb = rb;
    phys_substep_slip(b, &s, ra, rb, wd);

    LaneF32 kn = physics_wheel_row_mass(b, ra, rb, n, s.ma, s.mb, &b->na, &b->nb, &b->na_i, &b->nb_i);
    LaneF32 kl = physics_wheel_row_mass(b, ra, rb, b->t_long, s.ma, s.mb, &b->la, &b->lb, &b->la_i, &b->lb_i);
    LaneF32 ks = physics_wheel_row_mass(b, ra, rb, b->t_lat, s.ma, s.mb, &b->sa, &b->sb, &b->sa_i, &b->sb_i);
    b->bump_mass = phys_lane_row_inverse(kn, contact);
    b->long_mass = phys_lane_row_inverse(kl, contact);
    b->lat_mass = phys_lane_row_inverse(ks, contact);

    // The spring, soft by its stiffness and damping along the cast.
    LaneMask spring = physics_lane_and(physics_lane_and(contact, b->travel_mask), physics_lane_gt(kn, zero));
    // The spring works along the cast but the row acts along the normal, so stiffness and damping
    // grow with the slope: 1 on flat ground, 2 when the two are 60 degrees apart. The 0.1 floor
    // limits the factor to 10 at grazing contact.
    LaneF32 slant = physics_lane_div(
        one, physics_lane_max(physics_lane_splat(0.1f), physics_lane_neg(physics_lane_vec3_dot(n, dir))));
    LaneF32 k = physics_lane_mul(b->stiffness, slant), c = physics_lane_mul(b->damping, slant);
    // Turns the spring into a soft row stepped implicitly. With h = 0.01, stiffness 10000 and
    // damping 1000, `soft` is (1000 + 100) * 0.01 = 11 and gamma about 0.091, so a spring 0.1
    // below its rest length gets a bias near -0.91. Gamma joins the effective mass, and a `soft`
    // of 0 gives gamma 0 instead of infinity.
    LaneF32 soft = physics_lane_mul(physics_lane_add(c, physics_lane_mul(k, h)), h);
    LaneF32 gamma = physics_lane_and(physics_lane_div(one, soft), physics_lane_gt(soft, zero));
    LaneF32 kg = physics_lane_add(kn, gamma);
    LaneF32 mass = physics_lane_and(physics_lane_div(one, kg), physics_lane_gt(kg, zero));
    LaneF32 bias = physics_lane_add(
        physics_lane_mul(physics_lane_mul(physics_lane_mul(physics_lane_sub(length, b->rest_length), gamma), k), h),
        roll);
    b->spring_gamma = physics_lane_and(gamma, spring);
    b->spring_mass = physics_lane_and(mass, spring);
    b->spring_bias = physics_lane_and(bias, spring);
    // Contact alone is not enough here: a wheel without suspension travel has no spring row, so
    // its carried impulse is cleared as well.
    b->lambda_spring = physics_lane_and(b->lambda_spring, spring);

    // Drive, then the brakes: a brake that can stop the wheel within the substep locks it and keeps
    // what is left of its torque for the longitudinal row.
    LaneF32 w = physics_lane_add(wd, physics_lane_mul(b->drive_impulse, b->inv_inertia));
    LaneF32 capacity = zero;
    if (b->flags & 8u) {
        const LaneF32& brake = b->brake_torque;
        LaneMask braking = physics_lane_gt(brake, zero);
        // The torque that would stop the wheel in one substep. Spin 2, inertia 1.5 and h = 0.01
        // need 300: a brake of 500 locks the wheel and leaves (500 - 300) * 0.01 / 0.4 = 5 of
        // impulse at radius 0.4, while a brake of 200 takes off 1.33 and leaves about 0.67. Since
        // an unlocked brake is no stronger than the stopping torque, it does not drive the wheel
        // backwards.
        LaneF32 stop = physics_lane_div(physics_lane_mul(phys_lane_absf(w), b->inertia), h);
        LaneMask lock = physics_lane_and(braking, physics_wheel_lt(stop, brake));
        capacity =
            physics_lane_and(physics_lane_div(physics_lane_mul(physics_lane_sub(brake, stop), h), b->radius), lock);
        LaneF32 slow = physics_lane_mul(physics_lane_mul(brake, h), b->inv_inertia);
        LaneF32 slowed =
            physics_lane_select(physics_lane_ge(w, zero), physics_lane_sub(w, slow), physics_lane_add(w, slow));
        w = physics_lane_select(lock, zero, physics_lane_select(braking, slowed, w));
    }
    b->spin = w;
    b->brake_capacity = capacity;
}

// ---- Store ----

void physics_wheel_results_store(PhysicsWorld* world, u32 first, u32 end) {
    // Copies each real lane back to its wheel, where the next step's setup picks up spin, angle
    // and impulses. It must run before the next vehicle pass, which rebuilds the tables and lists
    // walked here.
    const PhysicsVehicleSolver* s = world->vehicle_solver;
    for (u32 item = first; item < end; item++) {
        u32 c = phys_row_colour(s, item);
        const WheelBundle* b = &s->colours[c].vehicles[item - s->row_prefix[c]];
        for (u32 l = 0; l < b->lane_count; l++) {
            if (b->wheel_id[l] < 0) continue;
            PhysicsWheel* w = physics_wheel_by_id(world, (u32)b->wheel_id[l]);
            w->spin = b->spin.lane[l];
            // fmodf keeps the sign of its input, so a wheel rolling backwards needs one turn added
            // to land between 0 and a full turn: -0.5 becomes about 5.78. Wrapping each step also
            // keeps the angle small enough to stay precise.
            f32 angle = __builtin_fmodf(b->angle.lane[l], PHYSICS_TWO_PI);
            w->angle = angle < 0.0f ? angle + PHYSICS_TWO_PI : angle;
            w->impulses[0] = b->lambda_spring.lane[l];
            w->impulses[1] = b->lambda_bump.lane[l];
            w->impulses[2] = b->lambda_lat.lane[l];
            w->impulses[3] = b->lambda_motor.lane[l];
            w->slip_ratio = b->slip_ratio.lane[l];
            w->slip_angle = b->slip_angle.lane[l];
            w->suspension_length = b->length.lane[l];
            w->longitudinal_coefficient = b->long_coefficient.lane[l];
            w->lateral_coefficient = b->lat_coefficient.lane[l];
            w->forward = wl_get(b->t_long, l);
            w->side = wl_get(b->t_lat, l);
        }
    }
}

}  // namespace QV_LEVEL_NS
