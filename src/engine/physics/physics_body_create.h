// physics_body_create.h: bodies into the world: the description check, the conversion of a
// description into the body's records, and creation of a pending body with its shapes and its
// creation command. Read once per level build through physics_level.h (no include guard).
// Callers: physics_body_create (dispatch slot 34); the stateless batches (physics_body_desc_to_sim);
// the step's first stage, which moves pending bodies into their solver sets.
// Threads: creation writes the world's shared tables: never while a step or another creation runs.
// Never: keeps a pointer into the description; lets a description through with a value that is
// not finite or a size below zero.

namespace QV_LEVEL_NS {

// A description turned into the body's records, before it enters the world.
struct PhysicsPreparedBody {
    u64 key;
    u64 user_data;
    u32 tag;
    u32 type;
    u32 shape_offset;
    u32 shape_count;
    f32 mass;
    f32 sleep_threshold;
    u32 never_sleep;
    u32 start_asleep;
    SolverBodyPose sim;
    PhysicsBodyMass mass_row;  // body -1 until the body has an index
    SolverBodyState state;
};

// A body created since the last step, waiting for its creation command.
struct PhysicsPendingBody {
    SolverBodyPose sim;
    PhysicsBodyMass mass_row;
    SolverBodyState state;
    u32 start_asleep;
    u32 batched;
};
static_assert(sizeof(PhysicsPendingBody) == 220, "pending-create records are 220 bytes");

// 1 when the description may become a body; otherwise one ERROR line naming `caller` and 0.
i32 physics_body_desc_check(const PhysicsBodyDesc* desc, const char* caller);
void physics_body_desc_prepare(const PhysicsBodyDesc* desc, PhysicsPreparedBody* out);
// The world-free form the stateless batches use: no locks, no extents or caps; the state's flags
// say dynamic.
void physics_body_desc_to_sim(const PhysicsBodyDesc* desc, SolverBodyPose* sim, PhysicsBodyMass* mass_row,
                              SolverBodyState* state);
// A pending body with its shapes, and its creation command on the calling thread's slot.
PhysicsHandle physics_body_insert(PhysicsWorld* world, const PhysicsPreparedBody* body, const PhysicsShapeDesc* shapes,
                                  u32 batched);

PhysicsHandle physics_body_create(::PhysicsWorld* world, const PhysicsBodyDesc* desc);

}  // namespace QV_LEVEL_NS
