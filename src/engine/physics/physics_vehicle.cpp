// physics_vehicle.cpp: vehicle records, slots, links and grounds, commands 10 and 11, and the
// vehicle entry points (see physics_vehicle.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Records and slots ----

PhysicsVehicleSolver* physics_vehicle_solver(PhysicsWorld* world) {
    if (!world->vehicle_solver) {
        // Later calls return this same block, so the setup runs once per world. Fields not set
        // here rely on the allocation being zeroed.
        PhysicsVehicleSolver* s = (PhysicsVehicleSolver*)physics_realloc_zero(world, nullptr, 0,
                                                                              sizeof(PhysicsVehicleSolver), 64);
        // The overflow colour packs one vehicle per run because vehicles there may share bodies.
        // Side by side in one bundle they would overwrite each other's velocities.
        for (u32 c = 0; c < PHYSICS_COLOURS; c++) s->colours[c].lanes = c == PHYSICS_COLOUR_OVERFLOW ? 1u : PHYS_LANES;
        s->stats = (PhysicsVehicleStats*)physics_realloc_zero(world, nullptr, 0,
                                                              sizeof(PhysicsVehicleStats) * world->slot_count, 64);
        world->vehicle_solver = s;
    }
    return world->vehicle_solver;
}

// The live check must come first: the cast then drops the generation half and keeps the low 32
// bits as the index.
PhysicsVehicle* physics_vehicle_get(PhysicsWorld* world, PhysicsHandle vehicle) {
    if (!physics_vehicle_handle_live(world, vehicle)) return nullptr;
    return physics_vehicle_at(world, (u32)vehicle);
}

// Takes the head of the free list, or appends a record when the list is empty. The caller must set
// the state and wheels: a reused slot still holds the free state -1.
u32 physics_vehicle_slot_alloc(PhysicsWorld* world) {
    u32 index = world->vehicle_free_head;
    if (index != PHYSICS_NONE) {
        PhysicsVehicle* v = physics_vehicle_at(world, index);
        world->vehicle_free_head = (u32)v->free_next;
        // When the list empties, the tail must go too. Otherwise the next free would append behind
        // a slot in use and the head would stay none, losing the freed slot.
        if (world->vehicle_free_head == PHYSICS_NONE) world->vehicle_free_tail = PHYSICS_NONE;
    } else {
        // The new index equals the count, so the last one granted is 2^26 - 2. Its wheel 31 has
        // link id 2 * (32 * (2^26 - 2) + 31) + 1 = 2^32 - 65. One index higher would give 2^32 -
        // 1, which is the none marker.
        if (world->vehicle_count > PHYSICS_VEHICLE_INDEX_MAX) return PHYSICS_NONE;
        index = world->vehicle_count;
        // Growing can move the array, so a PhysicsVehicle pointer taken before this call must be
        // fetched again.
        world->vehicles = physics_array_grow(world, world->vehicles, world->vehicle_count, &world->vehicle_capacity,
                                             index + 1, sizeof(PhysicsVehicle));
        world->vehicle_count++;
        // Generations start at 1, which leaves handle 0 free to mean failure.
        physics_vehicle_at(world, index)->generation = 1;
    }
    world->vehicle_live++;
    return index;
}

// Unlinks nothing. The vehicle and its wheels must already be off every body list and island,
// since the wheel block holding the wheels' links is freed here.
void physics_vehicle_slot_free(PhysicsWorld* world, u32 index) {
    PhysicsVehicle* v = physics_vehicle_at(world, index);
    allocator_free_if(&world->allocator, v->wheels);
    // The new generation makes old handles to this slot stale. It wraps from 0xFFFFFFFF to 1,
    // skipping 0, and is saved in a local because the reset below clears the record.
    u32 generation = v->generation == 0xFFFFFFFFu ? 1u : v->generation + 1;
    *v = PhysicsVehicle{};
    v->generation = generation;
    // State values used here: -1 is a free slot, -2 a created vehicle waiting for its command, 1
    // an active one linked to its chassis.
    v->state = -1;
    v->chassis = PHYSICS_NONE;
    v->free_next = -1;
    // Appending at the tail while allocation takes the head reuses the longest-freed slot first,
    // so a given index comes back, and its generation advances, as late as possible.
    if (world->vehicle_free_tail == PHYSICS_NONE)
        world->vehicle_free_head = index;
    else
        physics_vehicle_at(world, world->vehicle_free_tail)->free_next = (i32)index;
    world->vehicle_free_tail = index;
    world->vehicle_live--;
}

// ---- Settings ----

static u32 phys_axis_normalize(v3* axis) {
    // Written as a negated comparison so that a NaN length fails as well as a tiny one.
    f32 len = physics_vec3_len(*axis);
    if (!(len > 1e-6f)) return 0;
    *axis = physics_vec3_scale(*axis, 1.0f / len);
    return 1;
}

static u32 phys_curve_sorted(const PhysicsFrictionCurve* c) {
    // The count is tested before the loop so that it cannot read past the four points. Equal
    // neighbouring x values pass; x = 0, 0.1, 0.1, 1 is accepted.
    if (c->count > 4) return 0;
    for (u32 i = 1; i < c->count; i++)
        if (!(c->x[i] >= c->x[i - 1])) return 0;
    return 1;
}

// The axes are normalised before the later rules run, so a refused record may already be changed.
// Both callers therefore pass a copy.
const char* physics_wheel_settings_check(PhysicsWheelSettings* s) {
    // Every float of the record, the unused ones and the curves' unused points included (the
    // curve padding reads them): one NaN or infinity would spread through the chassis.
    f32 values[44];
    // The leading 104 bytes are 26 floats, and each curve adds 32 bytes, its four x and four y
    // values: 26 + 8 + 8 = 42 floats checked. The curves' counts are integers and stay out of the
    // copy.
    __builtin_memcpy(values, s, 104);
    __builtin_memcpy(values + 26, s->longitudinal_friction.x, 32);
    __builtin_memcpy(values + 34, s->lateral_friction.x, 32);
    if (!physics_values_finite(values, 42)) return "a non-finite value";
    if (!phys_axis_normalize(&s->suspension_direction) || !phys_axis_normalize(&s->steering_axis) ||
        !phys_axis_normalize(&s->wheel_up) || !phys_axis_normalize(&s->wheel_forward))
        return "a zero axis";
    // With both vectors normalised, the cross product's length is the sine of the angle between
    // them, so this refuses anything closer than about 0.06 degrees to parallel or opposite.
    if (physics_vec3_len(physics_vec3_cross(s->wheel_up, s->wheel_forward)) < 0.001f)
        return "wheel_up parallel to wheel_forward";
    if (!(s->radius > 0.0f) || !(s->inertia > 0.0f)) return "a radius or inertia not above zero";
    // Equal limits are allowed and give a suspension with no travel.
    if (!(s->suspension_min >= 0.0f) || !(s->suspension_min <= s->suspension_max))
        return "suspension lengths outside 0 <= min <= max";
    if (!(s->stiffness >= 0.0f) || !(s->damping >= 0.0f) || !(s->spin_damping >= 0.0f))
        return "a negative stiffness or damping";
    if (!(s->brake_torque >= 0.0f) || !(s->handbrake_torque >= 0.0f)) return "a negative brake torque";
    if (!phys_curve_sorted(&s->longitudinal_friction) || !phys_curve_sorted(&s->lateral_friction))
        return "a friction curve with more than 4 points or unsorted x";
    return nullptr;
}

// tire exactly 0 (ground ignored), or a finite tire above 0 with a finite ground at least 0.
static u32 phys_weights_valid(PhysicsFrictionWeights w) {
    // A zero tire weight passes whatever the ground weight holds, even a NaN, because the ground
    // weight is ignored in that case.
    if (w.tire == 0.0f) return 1;
    f32 pair[2] = {w.tire, w.ground};
    return w.tire > 0.0f && w.ground >= 0.0f && physics_values_finite(pair, 2);
}

// ---- Links and grounds ----

static u32* phys_link_next(PhysicsWorld* world, u32 link) {
    // The low bit tells a wheel link from a vehicle link, and the rest is the id. Link 203 is odd
    // and gives wheel id 101, which is vehicle 3 (101 >> 5), wheel 5 (101 & 31).
    if (!(link & 1u)) return &physics_vehicle_at(world, link >> 1)->link_next;
    return &physics_wheel_by_id(world, link >> 1)->link_next;
}

static u32* phys_link_prev(PhysicsWorld* world, u32 link) {
    if (!(link & 1u)) return &physics_vehicle_at(world, link >> 1)->link_prev;
    return &physics_wheel_by_id(world, link >> 1)->link_prev;
}

// Pushes the link at the front of the body's list. One list mixes vehicles that have the body as
// chassis and wheels that stand on it. The link must not be in a list already, since its own
// neighbours are overwritten.
void physics_body_link_vehicle(PhysicsWorld* world, u32 link, u32 body) {
    PhysicsBodyCold* cold = &world->cold[body];
    *phys_link_prev(world, link) = PHYSICS_NONE;
    *phys_link_next(world, link) = (u32)cold->vehicle_head;
    if (cold->vehicle_head >= 0) *phys_link_prev(world, (u32)cold->vehicle_head) = link;
    cold->vehicle_head = (i32)link;
}

void physics_body_unlink_vehicle(PhysicsWorld* world, u32 link, u32 body) {
    // Both neighbours are read before anything is written. The removed link keeps its old values,
    // so unlinking it twice would corrupt the list.
    u32 p = *phys_link_prev(world, link), n = *phys_link_next(world, link);
    if (p == PHYSICS_NONE)
        world->cold[body].vehicle_head = (i32)n;
    else
        *phys_link_next(world, p) = n;
    if (n != PHYSICS_NONE) *phys_link_prev(world, n) = p;
}

static void phys_body_wake_set(PhysicsWorld* world, u32 body) {
    i32 set = world->handles[body].set;
    // Set 1 is the awake set; sets from 2 up are asleep and are woken whole. Sets 0 and 1 need
    // nothing.
    if (set >= 2) physics_solver_set_wake(world, (u32)set);
}

void physics_wheel_set_ground(PhysicsWorld* world, u32 wheel_id, u32 body) {
    PhysicsWheel* wheel = physics_wheel_by_id(world, wheel_id);
    // An unchanged ground returns early, so a wheel staying on one body causes no list, wake or
    // island work.
    if (wheel->ground_body == body) return;
    u32 link = 2u * wheel_id + 1u;
    if (wheel->ground_body != PHYSICS_NONE) {
        // The wheel leaves its island and the old body's list while ground_body still names that
        // body; only then is the field overwritten.
        physics_island_remove_wheel(world, wheel_id);
        physics_body_unlink_vehicle(world, link, wheel->ground_body);
    }
    wheel->ground_body = body;
    if (body == PHYSICS_NONE) return;
    // Even a ground in set 0 gets the link, so that destroying that body can find the wheels
    // standing on it. Such a ground takes no part in the waking and islands below.
    physics_body_link_vehicle(world, link, body);
    if (world->handles[body].set == 0) return;
    u32 chassis = physics_vehicle_at(world, wheel_id >> 5)->chassis;
    // Both sets are read before either wake. Only a mixed pair, one awake and one asleep, wakes
    // its sleeping side here; two awake or two sleeping bodies trigger no wake.
    i32 chassis_set = world->handles[chassis].set, ground_set = world->handles[body].set;
    if (chassis_set == 1 && ground_set >= 2) physics_solver_set_wake(world, (u32)ground_set);
    if (ground_set == 1 && chassis_set >= 2) physics_solver_set_wake(world, (u32)chassis_set);
    wheel = physics_wheel_by_id(world, wheel_id);
    // The island ids are read after the wakes. The merge joins the chassis and the ground, and the
    // wheel is recorded in the resulting island unless the merge returns none.
    u32 id = physics_island_merge(world, (u32)world->cold[chassis].island, (u32)world->cold[body].island);
    if (id != PHYSICS_NONE) physics_island_add_wheel(world, id, wheel_id, chassis, body);
}

v3 physics_body_point_velocity(PhysicsWorld* world, PhysicsHandle body, v3 point) {
    PhysicsBodyHandleEntry* e = physics_body_entry_live(world, body);
    // Only bodies of set 1 have the state row read below, so a stale handle, a static ground or a
    // sleeping body reports zero.
    if (!e || e->set != 1) return v3{0, 0, 0};
    const SolverBodyState* s = &world->solver_sets[1].solver_bodies[e->row];
    const SolverBodyPose* sim = &world->solver_sets[1].body_sims[e->row];
    // For example, v = (3, 0, 0), w = (0, 2, 0) and a point 1 along x from the centre give w x r =
    // (0, 0, -2), so the result is (3, 0, -2).
    return physics_vec3_add(s->v, physics_vec3_cross(s->w, physics_vec3_sub(point, sim->center)));
}

// ---- Commands ----

// The active vehicle leaves its bodies: every wheel's ground, its chassis link and flag.
static void phys_vehicle_release(PhysicsWorld* world, u32 index) {
    PhysicsVehicle* v = physics_vehicle_at(world, index);
    // A vehicle still in state -2 was never linked to a body, so its slot is freed directly. Its
    // waiting create command then finds a stale handle and is rejected.
    if (v->state == 1) {
        // Clearing the grounds takes the wheels out of the bodies' lists and the islands. This has
        // to happen before the slot is freed, because the links live in the wheel block.
        for (u32 k = 0; k < v->wheel_count; k++) physics_wheel_set_ground(world, index * 32 + k, PHYSICS_NONE);
        v = physics_vehicle_at(world, index);
        physics_body_unlink_vehicle(world, 2u * index, v->chassis);
        // The chassis loses the suspension that carried it, so a sleeping one is woken to move
        // again.
        phys_body_wake_set(world, v->chassis);
        world->cold[v->chassis].flags &= ~2u;
    }
    physics_vehicle_slot_free(world, index);
}

void physics_vehicle_command_apply(PhysicsWorld* world, const PhysicsCommand* c) {
    PhysicsHandle handle = physics_command_handle(c);
    PhysicsVehicle* v = physics_vehicle_get(world, handle);
    if (!v) {
        world->step.rejected_commands++;
        return;
    }
    u32 index = (u32)handle;
    // Destruction is accepted in both states, before or after the create command has run.
    if (c->kind == PHYSICS_COMMAND_DESTROY_VEHICLE) {
        phys_vehicle_release(world, index);
        return;
    }
    // A create command applies once; a repeat for an active vehicle is counted as rejected.
    if (v->state != -2) {
        world->step.rejected_commands++;
        return;
    }
    // The chassis may have been destroyed between the create call and this command, so its full
    // handle is rebuilt from both halves and checked again.
    PhysicsBodyHandleEntry* e = physics_body_entry_live(world, ((u64)v->chassis_generation << 32) | v->chassis);
    if (!e) {
        // The failed creation gives the slot back, so the handle the caller already holds goes
        // stale.
        physics_vehicle_slot_free(world, index);
        physics_vehicle_solver(world)->failed_creations++;
        world->step.rejected_commands++;
        return;
    }
    v->state = 1;
    physics_body_link_vehicle(world, 2u * index, v->chassis);
}

void physics_body_vehicles_release(PhysicsWorld* world, u32 body) {
    // The head is read afresh on each turn instead of following next links, because releasing a
    // vehicle also removes its wheels and may free the next entry. Both branches take the head
    // entry out, which is what ends the loop.
    while (world->cold[body].vehicle_head >= 0) {
        u32 link = (u32)world->cold[body].vehicle_head;
        if (!(link & 1u)) {
            phys_vehicle_release(world, link >> 1);
            continue;
        }
        u32 wheel_id = link >> 1;
        physics_wheel_set_ground(world, wheel_id, PHYSICS_NONE);
        // The hit is cleared as well, so that the wheel's state stops reporting the body being
        // destroyed.
        physics_wheel_by_id(world, wheel_id)->hit_body = PHYSICS_NONE;
        phys_body_wake_set(world, physics_vehicle_at(world, wheel_id >> 5)->chassis);
    }
}

// ---- Entry points ----

static PhysicsHandle phys_create_refused(const char* reason) {
    PHYSICS_LOG(OS_LOG_ERROR, "physics_vehicle_create: %", fmt_arg(reason));
    // Handle 0 has generation 0, which no slot is given, so callers can test it as failure.
    return 0;
}

// Validates everything first, then takes a slot, fills it and queues the create command. A refused
// description leaves no slot or wheel block behind. The returned handle works at once for the
// wheel setters, but the vehicle joins its chassis only when the command is applied.
PhysicsHandle physics_vehicle_create(::PhysicsWorld* handle, PhysicsHandle chassis, const PhysicsVehicleDesc* desc) {
    PhysicsWorld* world = physics_world_of(handle);
    PhysicsBodyHandleEntry* e = world && desc ? physics_body_entry(world, chassis) : nullptr;
    if (!e || e->set == PHYSICS_SET_FREE) return phys_create_refused("no desc or an invalid chassis");
    if (world->cold[(u32)chassis].type != PHYSICS_BODY_DYNAMIC) return phys_create_refused("the chassis is not dynamic");
    // The limit of 32 matches the five low bits that hold the wheel number in a wheel id.
    if (desc->wheel_count < 1 || desc->wheel_count > PHYSICS_WHEELS_MAX || !desc->wheels)
        return phys_create_refused("1 to 32 wheels");
    if (desc->anti_roll_bar_count && !desc->anti_roll_bars) return phys_create_refused("anti-roll bars missing");
    // The negated form refuses a NaN too.
    if (!(desc->max_slope >= 0.0f && desc->max_slope <= 1.5707964f))
        return phys_create_refused("max_slope outside [0, pi / 2]");
    if (!phys_weights_valid(desc->friction_weights))
        return phys_create_refused("friction weights not tire > 0 and ground >= 0");
    u32 n = desc->wheel_count;
    if (desc->wheel_friction_weights)
        for (u32 k = 0; k < n; k++)
            if (!phys_weights_valid(desc->wheel_friction_weights[k]))
                return phys_create_refused("a wheel's friction weights not tire > 0 and ground >= 0");

    TempAllocScope scope;
    // From here on, failures go to done instead of returning, so that the scratch scope is closed
    // on every path.
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    PhysicsWheelSettings* settings =
        (PhysicsWheelSettings*)scratch.alloc(scratch.user, sizeof(PhysicsWheelSettings) * n, 16, 0);
    u32 partner[PHYSICS_WHEELS_MAX];
    f32 stiffness[PHYSICS_WHEELS_MAX];
    PhysicsHandle result = 0;
    for (u32 k = 0; k < n; k++) {
        // The description is const and the check normalises axes in place, so it works on this
        // copy.
        settings[k] = desc->wheels[k];
        const char* why = physics_wheel_settings_check(&settings[k]);
        if (why) {
            PHYSICS_LOG(OS_LOG_ERROR, "physics_vehicle_create: wheel %: %", fmt_arg(k), fmt_arg(why));
            goto done;
        }
        partner[k] = PHYSICS_NONE;
        stiffness[k] = 0.0f;
    }
    for (u32 b = 0; b < desc->anti_roll_bar_count; b++) {
        const PhysicsAntiRollBar* bar = &desc->anti_roll_bars[b];
        f32 k = bar->stiffness;
        // A wheel may belong to one bar at most. With bar 0-1 accepted, a bar 1-2 is refused
        // because wheel 1 already has partner 0.
        if (bar->wheel_a >= n || bar->wheel_b >= n || bar->wheel_a == bar->wheel_b || partner[bar->wheel_a] != PHYSICS_NONE ||
            partner[bar->wheel_b] != PHYSICS_NONE || !(k >= 0.0f) || !physics_values_finite(&k, 1)) {
            PHYSICS_LOG(OS_LOG_ERROR,
                        "physics_vehicle_create: anti-roll bar % names a bad wheel, one in another bar, or a negative "
                        "stiffness",
                        fmt_arg(b));
            goto done;
        }
        // The pairing is stored on both wheels with the same stiffness, so either one can find its
        // partner.
        partner[bar->wheel_a] = bar->wheel_b;
        partner[bar->wheel_b] = bar->wheel_a;
        stiffness[bar->wheel_a] = stiffness[bar->wheel_b] = k;
    }
    {
        // The slot is taken only after the checks have passed. The inner braces let goto done skip
        // these initialised variables, which C++ forbids within one scope.
        u32 index = physics_vehicle_slot_alloc(world);
        if (index == PHYSICS_NONE) {
            physics_vehicle_solver(world)->failed_creations++;
            PHYSICS_LOG(OS_LOG_ERROR, "physics_vehicle_create: every vehicle index up to 2^26 - 2 is in use");
            goto done;
        }
        // Called for its effect alone: the solver state exists before a vehicle's command is
        // queued.
        physics_vehicle_solver(world);
        PhysicsWheel* wheels = (PhysicsWheel*)physics_realloc_zero(world, nullptr, 0, sizeof(PhysicsWheel) * n, 64);
        for (u32 k = 0; k < n; k++) {
            PhysicsWheel* w = &wheels[k];
            w->settings = settings[k];
            // The wheel starts fully extended and without a hit, as if airborne, until a cast
            // finds ground.
            w->contact_length = settings[k].suspension_max;
            w->suspension_length = settings[k].suspension_max;
            w->hit_body = PHYSICS_NONE;
            // Per-wheel weights, when given, replace the vehicle's pair as a whole.
            PhysicsFrictionWeights fw = desc->wheel_friction_weights ? desc->wheel_friction_weights[k] : desc->friction_weights;
            w->tire_weight = fw.tire;
            w->ground_weight = fw.ground;
            w->ground_body = w->link_next = w->link_prev = PHYSICS_NONE;
            w->island = w->island_slot = PHYSICS_NONE;
            w->mesh_shape = PHYSICS_NONE;
            w->anti_roll_partner = partner[k];
            w->anti_roll_stiffness = stiffness[k];
        }
        PhysicsVehicle* v = physics_vehicle_at(world, index);
        // The pending state keeps the vehicle inactive until the command turns it to 1.
        v->state = -2;
        v->chassis = (u32)chassis;
        v->chassis_generation = (u32)(chassis >> 32);
        v->link_next = v->link_prev = PHYSICS_NONE;
        v->wheel_count = n;
        v->free_next = -1;
        v->wheels = wheels;
        v->filter_category = desc->filter_category;
        v->filter_mask = desc->filter_mask;
        // A max_slope of 0 selects the default of 1.3962634 rad, 80 degrees, with a cosine near
        // 0.174. The largest accepted value is slightly above pi / 2 as a float and would give a
        // tiny negative cosine, so the result is held at 0.
        f32 c = __builtin_cosf(desc->max_slope == 0.0f ? 1.3962634f : desc->max_slope);
        v->cos_max_slope = c < 0.0f ? 0.0f : c;
        // An interval of 0 is stored as 1.
        v->cast_interval = desc->cast_interval ? desc->cast_interval : 1u;
        result = physics_vehicle_handle(index, v->generation);
        PhysicsCommand command = physics_command_make(result, PHYSICS_COMMAND_CREATE_VEHICLE, 0);
        physics_command_push(world, &command);
    }
done:
    physics_scratch_end(&scope);
    return result;
}

void physics_vehicle_destroy(::PhysicsWorld* handle, PhysicsHandle vehicle) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world) return;
    // The handle is not checked here; a stale one is counted as rejected when the command is
    // applied.
    PhysicsCommand command = physics_command_make(vehicle, PHYSICS_COMMAND_DESTROY_VEHICLE, 0);
    physics_command_push(world, &command);
}

static PhysicsWheel* phys_wheel_of(::PhysicsWorld* handle, PhysicsHandle vehicle, u32 wheel) {
    PhysicsWorld* world = physics_world_of(handle);
    PhysicsVehicle* v = world ? physics_vehicle_get(world, vehicle) : nullptr;
    // The wheel number is checked against this vehicle's own count, since its block holds exactly
    // that many records.
    if (!v || wheel >= v->wheel_count) return nullptr;
    return &((PhysicsWheel*)v->wheels)[wheel];
}

u32 physics_vehicle_set_wheel_input(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel,
                                    const PhysicsWheelInput* input) {
    PhysicsWheel* w = phys_wheel_of(world, vehicle, wheel);
    // Tests six floats starting at drive_torque. A refused input leaves the previous one in place.
    if (!w || !input || !physics_values_finite(&input->drive_torque, 6)) return 0;
    w->input = *input;
    return 1;
}

u32 physics_vehicle_set_wheel_settings(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel,
                                       const PhysicsWheelSettings* settings) {
    PhysicsWheel* w = phys_wheel_of(world, vehicle, wheel);
    if (!w || !settings) return 0;
    // Checking a copy leaves the wheel's current settings untouched on failure, and the stored
    // axes are the normalised ones.
    PhysicsWheelSettings copy = *settings;
    const char* why = physics_wheel_settings_check(&copy);
    if (why) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_vehicle_set_wheel_settings: wheel %: %", fmt_arg(wheel), fmt_arg(why));
        return 0;
    }
    // Only the settings change; spin, impulses and the last contact carry on.
    w->settings = copy;
    return 1;
}

u32 physics_vehicle_wheel_set(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, f32 spin, const f32* impulses) {
    PhysicsWheel* w = phys_wheel_of(world, vehicle, wheel);
    // A NaN or infinite spin or impulse would spread through the chassis at the next step.
    if (!w || !physics_values_finite(&spin, 1) || (impulses && !physics_values_finite(impulses, 4))) return 0;
    w->spin = spin;
    // A null impulses pointer sets the spin alone and keeps the stored impulses.
    if (impulses)
        for (u32 i = 0; i < 4; i++) w->impulses[i] = impulses[i];
    return 1;
}

u32 physics_vehicle_wheel_state(::PhysicsWorld* handle, PhysicsHandle vehicle, u32 wheel, PhysicsWheelState* out) {
    PhysicsWheel* w = phys_wheel_of(handle, vehicle, wheel);
    if (!w || !out) return 0;
    PhysicsWorld* world = physics_world_of(handle);
    *out = PhysicsWheelState{};
    u32 hit = w->hit_body != PHYSICS_NONE;
    out->on_ground = hit;
    // An airborne wheel reports full extension instead of the length stored from an earlier
    // contact.
    out->suspension_length = hit ? w->suspension_length : w->settings.suspension_max;
    out->spin = w->spin;
    out->angle = w->angle;
    out->slip_ratio = w->slip_ratio;
    out->slip_angle = w->slip_angle;
    for (u32 i = 0; i < 4; i++) out->impulses[i] = w->impulses[i];
    out->steer = w->input.steer;
    // Without a hit, the contact fields below stay zero from the reset above.
    if (!hit) return 1;
    out->forward = w->forward;
    out->side = w->side;
    // Body handles share the vehicle handle's layout, index low and generation high, so the same
    // helper builds one.
    PhysicsHandle ground = physics_vehicle_handle(w->hit_body, w->hit_body_generation);
    out->ground_low = (u32)ground;
    out->ground_high = (u32)(ground >> 32);
    out->contact_point = w->contact_point;
    out->contact_normal = w->contact_normal;
    // If the ground was destroyed, is static or sleeps, this velocity is zero while the contact
    // fields still describe the last cast.
    out->ground_velocity = physics_body_point_velocity(world, ground, w->contact_point);
    out->ground_friction = w->ground_friction;
    out->longitudinal_coefficient = w->longitudinal_coefficient;
    out->lateral_coefficient = w->lateral_coefficient;
    return 1;
}

}  // namespace QV_LEVEL_NS
