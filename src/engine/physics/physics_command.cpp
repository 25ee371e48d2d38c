// physics_command.cpp: the command push and the body setters that queue commands (see
// physics_command.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

PhysicsThreadSlot* physics_command_slot(PhysicsWorld* world) {
    ThreadContext* context = tctx_current();
    PHYSICS_ASSERT(context, "physics: a command pushed from a thread without a thread context");
    PHYSICS_ASSERTF(context->slot < world->slot_count, "physics: thread slot % is outside the world's % slots",
                    fmt_arg((u32)context->slot), fmt_arg(world->slot_count));
    return &world->slots[context->slot];
}

void physics_command_push(PhysicsWorld* world, const PhysicsCommand* command) {
    PhysicsThreadSlot* slot = physics_command_slot(world);
    if (slot->command_count == slot->command_capacity) {
        u64 capacity = slot->command_capacity ? 2ull * slot->command_capacity : 256;
        void* grown = arena_push(slot->command_arena, sizeof(PhysicsCommand) * capacity, 16, 0);
        PHYSICS_ASSERTF(grown, "physics: out of memory growing to %", fmt_arg_size(sizeof(PhysicsCommand) * capacity));
        __builtin_memcpy(grown, slot->commands, sizeof(PhysicsCommand) * slot->command_count);
        slot->commands = grown;
        slot->command_capacity = (u32)capacity;
    }
    ((PhysicsCommand*)slot->commands)[slot->command_count++] = *command;
}

::PhysicsThreadSlot* physics_world_begin_commands(::PhysicsWorld* handle) {
    PhysicsWorld* world = physics_world_of(handle);
    physics_command_slot(world)->used = 1;
    return (::PhysicsThreadSlot*)world->slots;
}

// Refuses (ERROR line, nothing queued) a setter whose values are not all finite.
static i32 phys_setter_finite(const char* name, const f32* values, u32 count) {
    if (physics_values_finite(values, count)) return 1;
    PHYSICS_LOG(OS_LOG_ERROR, "%: a value is not finite", fmt_arg(name));
    return 0;
}

// Kind `kind` with up to seven payload floats.
static void phys_push_values(PhysicsWorld* world, PhysicsHandle body, u32 kind, u32 sub, const f32* values, u32 count) {
    PhysicsCommand c = physics_command_make(body, kind, sub);
    for (u32 i = 0; i < count; i++) physics_command_set_f32(&c, i, values[i]);
    physics_command_push(world, &c);
}

// Vector, world point and mode: the impulse and force kinds. A null world queues nothing.
static void phys_push_vector(::PhysicsWorld* handle, const char* name, PhysicsHandle body, u32 kind, v3 vector,
                             v3 point, f32 mode) {
    if (!handle) return;
    f32 values[7] = {vector.x, vector.y, vector.z, point.x, point.y, point.z, mode};
    if (!phys_setter_finite(name, values, 7)) return;
    phys_push_values(physics_world_of(handle), body, kind, 0, values, 7);
}

void physics_body_destroy(::PhysicsWorld* world, PhysicsHandle body) {
    if (world) phys_push_values(physics_world_of(world), body, PHYSICS_COMMAND_DESTROY_BODY, 0, nullptr, 0);
}

void physics_body_set_velocity(::PhysicsWorld* world, PhysicsHandle body, v3 linear, v3 angular) {
    if (!world) return;
    f32 values[6] = {linear.x, linear.y, linear.z, angular.x, angular.y, angular.z};
    if (!phys_setter_finite("physics_body_set_velocity", values, 6)) return;
    phys_push_values(physics_world_of(world), body, PHYSICS_COMMAND_VELOCITY, 0, values, 6);
}

void physics_body_set_transform(::PhysicsWorld* world, PhysicsHandle body, v3 position, quat rotation) {
    if (!world) return;
    // A NaN rotation is the identity (as in a description); an infinite one is refused below.
    if (rotation.x != rotation.x || rotation.y != rotation.y || rotation.z != rotation.z || rotation.w != rotation.w)
        rotation = physics_quat_identity();
    f32 values[7] = {position.x, position.y, position.z, rotation.x, rotation.y, rotation.z, rotation.w};
    if (!phys_setter_finite("physics_body_set_transform", values, 7)) return;
    phys_push_values(physics_world_of(world), body, PHYSICS_COMMAND_TRANSFORM, 0, values, 7);
}

void physics_body_set_point_speed(::PhysicsWorld* world, PhysicsHandle body, v3 point, v3 direction, f32 speed) {
    if (!world) return;
    f32 values[7] = {point.x, point.y, point.z, direction.x, direction.y, direction.z, speed};
    if (!phys_setter_finite("physics_body_set_point_speed", values, 7)) return;
    phys_push_values(physics_world_of(world), body, PHYSICS_COMMAND_POINT_SPEED, 0, values, 7);
}

void physics_body_set_awake(::PhysicsWorld* world, PhysicsHandle body, u32 awake) {
    if (world)
        phys_push_values(physics_world_of(world), body, awake ? PHYSICS_COMMAND_WAKE : PHYSICS_COMMAND_SLEEP, 0,
                         nullptr, 0);
}

void physics_body_apply_impulse(::PhysicsWorld* world, PhysicsHandle body, v3 impulse, v3 point) {
    phys_push_vector(world, "physics_body_apply_impulse", body, PHYSICS_COMMAND_IMPULSE, impulse, point, 0.0f);
}

void physics_body_apply_angular_impulse(::PhysicsWorld* world, PhysicsHandle body, v3 impulse) {
    phys_push_vector(world, "physics_body_apply_angular_impulse", body, PHYSICS_COMMAND_IMPULSE, impulse, v3{0, 0, 0},
                     1.0f);
}

void physics_body_apply_impulse_center(::PhysicsWorld* world, PhysicsHandle body, v3 impulse) {
    phys_push_vector(world, "physics_body_apply_impulse_center", body, PHYSICS_COMMAND_IMPULSE, impulse, v3{0, 0, 0},
                     2.0f);
}

// A zero force changes nothing for a step and is not queued.
static u32 phys_zero_vector(v3 v) {
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}

void physics_body_apply_force(::PhysicsWorld* world, PhysicsHandle body, v3 force, v3 point) {
    if (!phys_zero_vector(force))
        phys_push_vector(world, "physics_body_apply_force", body, PHYSICS_COMMAND_FORCE, force, point, 0.0f);
}

void physics_body_apply_torque(::PhysicsWorld* world, PhysicsHandle body, v3 torque) {
    if (!phys_zero_vector(torque))
        phys_push_vector(world, "physics_body_apply_torque", body, PHYSICS_COMMAND_FORCE, torque, v3{0, 0, 0}, 1.0f);
}

void physics_body_apply_force_center(::PhysicsWorld* world, PhysicsHandle body, v3 force) {
    if (!phys_zero_vector(force))
        phys_push_vector(world, "physics_body_apply_force_center", body, PHYSICS_COMMAND_FORCE, force, v3{0, 0, 0},
                         2.0f);
}

void physics_body_set_locks(::PhysicsWorld* world, PhysicsHandle body, u32 locks) {
    if (!world) return;
    if (locks >= 64) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_body_set_locks: % is not a PHYSICS_LOCK_* set", fmt_arg(locks));
        return;
    }
    phys_push_values(physics_world_of(world), body, PHYSICS_COMMAND_LOCKS, locks, nullptr, 0);
}

void physics_body_set_max_speeds(::PhysicsWorld* world, PhysicsHandle body, f32 linear, f32 angular) {
    if (!world) return;
    f32 values[2] = {linear, angular};
    if (!phys_setter_finite("physics_body_set_max_speeds", values, 2)) return;
    // Not above 0 (NaN included) means no cap of the body's own.
    for (f32& v : values) v = v > 0.0f ? v : 0.0f;
    phys_push_values(physics_world_of(world), body, PHYSICS_COMMAND_SPEED_CAPS, 0, values, 2);
}

// A body in a sleeping set that these velocities would not wake: its sleep threshold is above
// |v| + |w scaled by its extents| per axis. Never for an awake or pending body.
static u32 phys_stays_asleep(PhysicsWorld* world, const PhysicsBodyHandleEntry* e, u32 index, v3 v, v3 w) {
    if (e->set < 2) return 0;
    v3 x = world->solver_sets[e->set].body_masses[e->row].extent;
    v3 turn = v3{w.x * x.x, w.y * x.y, w.z * x.z};
    return world->cold[index].sleep_threshold > physics_vec3_len(v) + physics_vec3_len(turn);
}

void physics_body_set_velocity_keep_asleep(::PhysicsWorld* handle, PhysicsHandle body, v3 linear, v3 angular) {
    if (!handle) return;
    f32 values[6] = {linear.x, linear.y, linear.z, angular.x, angular.y, angular.z};
    if (!phys_setter_finite("physics_body_set_velocity_keep_asleep", values, 6)) return;
    PhysicsWorld* world = physics_world_of(handle);
    PhysicsBodyHandleEntry* e = physics_body_entry(world, body);
    if (!e || e->set == PHYSICS_SET_FREE || e->set == 0) return;
    if (phys_stays_asleep(world, e, (u32)body, linear, angular)) return;
    phys_push_values(world, body, PHYSICS_COMMAND_VELOCITY, 0, values, 6);
}

// The velocities that carry a live, non-static body to the target pose in dt; 0 when refused or
// when they would not wake a sleeping body.
static u32 phys_move_velocities(PhysicsWorld* world, const char* name, PhysicsHandle body, v3 position, quat rotation,
                                f32 dt, f32 out[6]) {
    f32 values[8] = {position.x, position.y, position.z, rotation.x, rotation.y, rotation.z, rotation.w, dt};
    if (!phys_setter_finite(name, values, 8)) return 0;
    PhysicsBodyHandleEntry* e = physics_body_entry(world, body);
    if (!e || e->set == PHYSICS_SET_FREE || e->set == PHYSICS_SET_PENDING || e->set == 0 || !(dt > 0.0f)) return 0;
    const SolverBodyPose* sim = physics_body_sim(world, e);
    f32 len_sq = physics_quat_dot(rotation, rotation);
    quat n = quat{0, 0, 0, 0};
    if (len_sq > 0.0f) {
        f32 inv = 1.0f / physics_sqrtf(len_sq);
        n = quat{rotation.x * inv, rotation.y * inv, rotation.z * inv, rotation.w * inv};
    }
    v3 target = physics_vec3_add(position, physics_quat_rotate_unit(n, sim->local_center));
    v3 linear = physics_vec3_scale(physics_vec3_sub(target, sim->center), 1.0f / dt);
    quat c = sim->rotation, t = rotation;
    if (physics_quat_dot(t, c) < 0.0f) t = quat{-t.x, -t.y, -t.z, -t.w};
    quat d = physics_quat_mul(quat{t.x - c.x, t.y - c.y, t.z - c.z, t.w - c.w}, physics_quat_conj(c));
    v3 angular = physics_vec3_scale(v3{d.x, d.y, d.z}, 2.0f / dt);
    if (phys_stays_asleep(world, e, (u32)body, linear, angular)) return 0;
    f32 v[6] = {linear.x, linear.y, linear.z, angular.x, angular.y, angular.z};
    __builtin_memcpy(out, v, sizeof v);
    return 1;
}

u32 physics_body_move_to(::PhysicsWorld* handle, PhysicsHandle body, v3 position, quat rotation, f32 dt) {
    if (!handle) return 0;
    PhysicsWorld* world = physics_world_of(handle);
    f32 v[6];
    if (!phys_move_velocities(world, "physics_body_move_to", body, position, rotation, dt, v)) return 0;
    phys_push_values(world, body, PHYSICS_COMMAND_VELOCITY, 0, v, 6);
    return 1;
}

u32 physics_body_move_kinematic(::PhysicsWorld* handle, PhysicsHandle body, v3 position, quat rotation, f32 dt) {
    if (!handle) return 0;
    PhysicsWorld* world = physics_world_of(handle);
    f32 v[6];
    if (phys_move_velocities(world, "physics_body_move_kinematic", body, position, rotation, dt, v)) {
        phys_push_values(world, body, PHYSICS_COMMAND_VELOCITY, 1, v, 6);
        return 1;
    }
    f32 values[8] = {position.x, position.y, position.z, rotation.x, rotation.y, rotation.z, rotation.w, dt};
    if (!physics_values_finite(values, 8)) return 0;
    // Not moved this step, yet still driven: the body keeps its place in the kinematic set.
    PhysicsThreadSlot* slot = physics_command_slot(world);
    if (slot->kinematic_count == slot->kinematic_capacity) {
        u32 capacity = slot->kinematic_capacity ? 2 * slot->kinematic_capacity : 64;
        PhysicsHandle* grown = (PhysicsHandle*)arena_push(slot->prepared_arena, sizeof(PhysicsHandle) * capacity, 8, 0);
        if (slot->kinematic_count)
            __builtin_memcpy(grown, slot->kinematic, sizeof(PhysicsHandle) * slot->kinematic_count);
        slot->kinematic = grown;
        slot->kinematic_capacity = capacity;
    }
    slot->kinematic[slot->kinematic_count++] = body;
    return 0;
}

// A dynamic body, pending or not; logs "<name>: not a dynamic body" otherwise.
static PhysicsWorld* phys_dynamic_body(::PhysicsWorld* handle, PhysicsHandle body, const char* name) {
    PhysicsWorld* world = handle ? physics_world_of(handle) : nullptr;
    PhysicsBodyHandleEntry* e = physics_body_entry(world, body);
    if (e && e->set != PHYSICS_SET_FREE && world->cold[(u32)body].type == PHYSICS_BODY_DYNAMIC) return world;
    PHYSICS_LOG(OS_LOG_ERROR, "%: not a dynamic body", fmt_arg(name));
    return nullptr;
}

void physics_body_set_mass_data(::PhysicsWorld* handle, PhysicsHandle body, const PhysicsMassData* data) {
    PhysicsWorld* world = phys_dynamic_body(handle, body, "physics_body_set_mass_data");
    if (!world) return;
    if (!physics_mass_data_valid(data)) {
        PHYSICS_LOG(OS_LOG_ERROR,
                    "physics_body_set_mass_data: the mass data is not finite, non-negative and of non-negative "
                    "determinant");
        return;
    }
    const f32* t = data->inertia;
    f32 first[7] = {data->center.x, data->center.y, data->center.z, data->mass, t[0], t[1], t[2]};
    f32 second[3] = {t[3], t[4], t[5]};
    phys_push_values(world, body, PHYSICS_COMMAND_MASS, 0, first, 7);
    phys_push_values(world, body, PHYSICS_COMMAND_MASS, 1, second, 3);
}

void physics_body_set_mass(::PhysicsWorld* handle, PhysicsHandle body, f32 mass) {
    PhysicsWorld* world = phys_dynamic_body(handle, body, "physics_body_set_mass");
    if (!world) return;
    if (!(mass > 0.0f && mass - mass == 0.0f)) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_body_set_mass: % is not a positive finite mass", fmt_arg((f64)mass));
        return;
    }
    PhysicsCommand c = physics_command_make(body, PHYSICS_COMMAND_MASS, 2);
    physics_command_set_f32(&c, 3, mass);
    physics_command_push(world, &c);
}

}  // namespace QV_LEVEL_NS
