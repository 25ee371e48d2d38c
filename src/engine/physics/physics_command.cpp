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
        phys_push_values(physics_world_of(world), body, awake ? PHYSICS_COMMAND_WAKE : PHYSICS_COMMAND_SLEEP, 0, nullptr,
                         0);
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
