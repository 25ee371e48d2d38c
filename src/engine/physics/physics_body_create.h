// physics_body_create.h: bodies into the world: the description check, the conversion of a
// description into the body's records, creation of a pending body with its shapes and its
// creation command, batches with their prebuilt broadphase subtrees, bodies prepared on any lane
// and committed in key order by the step, and the list of bodies a commit made.
// Read once per level build through physics_level.h (no include guard).
// Callers: physics_body_create, physics_add_batch, physics_body_prepare, physics_world_created_bodies
// (dispatch slots 34 to 37); the stateless batches (physics_body_desc_to_sim); the step's first
// stage, which commits prepared bodies and moves pending bodies into their solver sets.
// Threads: creation and batches write the world's shared tables: never while a step or another
// creation runs. Preparing writes only the calling thread's slot.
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

// A subtree built from the shapes of bodies added together, for one tree, waiting for stage 1.
struct PhysicsAddBatch {
    PhysTreeBuild build;
    u32 in_static;
    u32 pad;
};

// A tree laid out top-down over `count` boxes in `nodes` (room for max(2, 2 count)): slot 0 the
// root, slot 1 empty, pairs from 2; leaf e names entry e and carries its user, and entry e's node
// becomes its leaf's slot. Ranges split by phys_tree_partition; scratch for the range stack.
void phys_tree_build(PhysTreeBuild* out, PhysTreeNode* nodes, PhysTreeProxy* entries, const aabb* boxes, u32 count,
                     const Allocator* scratch);
// Fat boxes at the pending poses and one queued subtree per tree for the shapes of `bodies`
// (pending bodies): those that will be awake, then those for the static tree.
void physics_batch_subtrees(PhysicsWorld* world, const u32* bodies, u32 count);
void physics_add_batch(::PhysicsWorld* world, const PhysicsBodyDesc* descs, u32 count, PhysicsHandle* handles);
u32 physics_body_prepare(::PhysicsWorld* world, const PhysicsBodyDesc* desc, u64 key, i32 tag);
// Every slot's prepared bodies into the world in key order (equal keys in slot, then push order);
// the created list from `allocator`.
void physics_commit_prepared(PhysicsWorld* world, const Allocator* allocator);
const PhysicsCreatedBody* physics_world_created_bodies(::PhysicsWorld* world, u32* count);

}  // namespace QV_LEVEL_NS
