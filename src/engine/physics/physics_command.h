// physics_command.h: deferred world commands: the command record and its kinds, the push onto the
// calling thread's buffer, and the body setters that queue them (velocities, transform, impulses,
// forces, wake and sleep, destroy, locks, mass). Read once per level build through physics_level.h.
// Callers: the public setters through the dispatch table; body creation (kind 0); the step's
// first stage, which sorts and applies what the buffers hold.
// Threads: any engine lane outside the step's first stage; each thread writes only its own slot.
// Never: writes another thread's slot or past the slot table; queues a value that is not finite
// (a NaN in a body poisons every later tree cost and query).

namespace QV_LEVEL_NS {

enum PhysicsCommandKind : u32 {
    PHYSICS_COMMAND_CREATE_BODY = 0,
    PHYSICS_COMMAND_TRANSFORM = 1,
    PHYSICS_COMMAND_VELOCITY = 2,
    PHYSICS_COMMAND_POINT_SPEED = 3,
    PHYSICS_COMMAND_WAKE = 4,
    PHYSICS_COMMAND_SLEEP = 5,
    PHYSICS_COMMAND_DESTROY_BODY = 6,
    PHYSICS_COMMAND_IMPULSE = 7,
    PHYSICS_COMMAND_CREATE_JOINT = 8,
    PHYSICS_COMMAND_DESTROY_JOINT = 9,
    PHYSICS_COMMAND_CREATE_VEHICLE = 10,
    PHYSICS_COMMAND_DESTROY_VEHICLE = 11,
    PHYSICS_COMMAND_JOINT_SETTINGS = 12,
    PHYSICS_COMMAND_FORCE = 13,
    PHYSICS_COMMAND_LOCKS = 14,
    PHYSICS_COMMAND_MASS = 15,
    PHYSICS_COMMAND_SPEED_CAPS = 16,
};

// The handle is kept as two u32 halves (low first) so that the record needs only 4-byte alignment
// and stays 44 bytes in the buffers.
struct PhysicsCommand {
    u32 handle_low;
    u32 handle_high;
    u32 kind;
    u32 sub;
    u32 payload[7];  // kind-specific; unused words 0
};
static_assert(sizeof(PhysicsCommand) == 44, "PhysicsCommand is 44 bytes");

static inline PhysicsCommand physics_command_make(PhysicsHandle handle, u32 kind, u32 sub) {
    PhysicsCommand c = {};
    c.handle_low = (u32)handle;
    c.handle_high = (u32)(handle >> 32);
    c.kind = kind;
    c.sub = sub;
    return c;
}
static inline PhysicsHandle physics_command_handle(const PhysicsCommand* c) {
    return ((u64)c->handle_high << 32) | c->handle_low;
}
static inline void physics_command_set_f32(PhysicsCommand* c, u32 word, f32 value) {
    c->payload[word] = __builtin_bit_cast(u32, value);
}
static inline f32 physics_command_f32(const PhysicsCommand* c, u32 word) {
    return __builtin_bit_cast(f32, c->payload[word]);
}

// 1 when none of the values is a NaN or an infinity.
static inline i32 physics_values_finite(const f32* values, u32 count) {
    f32 sum = 0.0f;
    for (u32 i = 0; i < count; i++) sum += values[i] * 0.0f;
    return sum == 0.0f;
}

// The calling thread's slot; asserts when the thread has no context or its slot is outside the
// world's table (a thread started after the world was made).
PhysicsThreadSlot* physics_command_slot(PhysicsWorld* world);
// Appends to the calling thread's buffer, doubling it when full. Never looks at the handle.
void physics_command_push(PhysicsWorld* world, const PhysicsCommand* command);

::PhysicsThreadSlot* physics_world_begin_commands(::PhysicsWorld* world);
void physics_body_destroy(::PhysicsWorld* world, PhysicsHandle body);
void physics_body_set_velocity(::PhysicsWorld* world, PhysicsHandle body, v3 linear, v3 angular);
// Queues nothing for a stale, free or static body, or for a sleeping body these velocities would
// not wake; a pending body's command is queued at once.
void physics_body_set_velocity_keep_asleep(::PhysicsWorld* world, PhysicsHandle body, v3 linear, v3 angular);
// Velocities that reach the target pose in dt, queued as a velocity command (kinematic: flagged so,
// and kept in the kinematic set even when nothing is queued); 1 when queued.
u32 physics_body_move_to(::PhysicsWorld* world, PhysicsHandle body, v3 position, quat rotation, f32 dt);
u32 physics_body_move_kinematic(::PhysicsWorld* world, PhysicsHandle body, v3 position, quat rotation, f32 dt);
void physics_body_set_transform(::PhysicsWorld* world, PhysicsHandle body, v3 position, quat rotation);
void physics_body_set_point_speed(::PhysicsWorld* world, PhysicsHandle body, v3 point, v3 direction, f32 speed);
void physics_body_set_awake(::PhysicsWorld* world, PhysicsHandle body, u32 awake);
void physics_body_apply_impulse(::PhysicsWorld* world, PhysicsHandle body, v3 impulse, v3 point);
void physics_body_apply_angular_impulse(::PhysicsWorld* world, PhysicsHandle body, v3 impulse);
void physics_body_apply_impulse_center(::PhysicsWorld* world, PhysicsHandle body, v3 impulse);
void physics_body_apply_force(::PhysicsWorld* world, PhysicsHandle body, v3 force, v3 point);
void physics_body_apply_torque(::PhysicsWorld* world, PhysicsHandle body, v3 torque);
void physics_body_apply_force_center(::PhysicsWorld* world, PhysicsHandle body, v3 force);
void physics_body_set_locks(::PhysicsWorld* world, PhysicsHandle body, u32 locks);
void physics_body_set_max_speeds(::PhysicsWorld* world, PhysicsHandle body, f32 linear, f32 angular);
void physics_body_set_mass_data(::PhysicsWorld* world, PhysicsHandle body, const PhysicsMassData* mass_data);
void physics_body_set_mass(::PhysicsWorld* world, PhysicsHandle body, f32 mass);

}  // namespace QV_LEVEL_NS
