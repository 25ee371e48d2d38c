// physics_joint_batch.h: the stateless joint batch: a caller's bodies joined by joints and solved
// without a world or contacts. It checks its description, colours the joints into W-wide bundles
// per type, builds every solver record in one arena named "physics_joint_batch", and steps them
// (whole steps, or stage by stage for callers that drive the solver); bodies and joint reactions
// read back.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: tools and tests that simulate joint rigs on their own (ragdoll previews, rig tuning).
// Threads: every call runs on the calling thread over the whole batch; one batch is never used
// from two threads at once.
// Never: allocates before the whole description passed its checks, keeps a pointer into the
// description, or computes an arena size in 32 bits.

namespace QV_LEVEL_NS {

// A joint between bodies[body_a] and bodies[body_b] (PHYSICS_JOINT_BATCH_WORLD: the fixed world).
struct PhysicsBatchJoint {
    u32 body_a;
    u32 body_b;
    PhysicsJointDesc joint;
};
constexpr u32 PHYSICS_JOINT_BATCH_WORLD = 0xFFFFFFFFu;

struct PhysicsJointBatchDesc {
    const PhysicsBodyDesc* bodies;
    u32 body_count;                   // at least 1
    const PhysicsBatchJoint* joints;  // may be null when joint_count is 0
    u32 joint_count;
    v3 gravity;
    f32 dt;        // one batch step; above 0
    u32 substeps;  // 0 means 4
};

struct PhysicsJointBatchInfo {
    u32 colour_count;
    u32 bundle_counts[PHYSICS_JOINT_TYPE_COUNT];
    u32 bundle_sizes[PHYSICS_JOINT_TYPE_COUNT];
};

// The arena a batch would need past this is refused (the description is almost surely corrupt).
constexpr u64 PHYSICS_JOINT_BATCH_MAX_BYTES = 1ull << 34;

// Everything a batch owns, inside its arena. The fields from poses to max_angular_speed are the
// ones the substep integration and the solver context read, in this order.
struct PhysicsJointBatch {
    Arena* arena;
    SolverBodyPose* poses;          // kinematic and dynamic bodies (the awake set), by solver index
    SolverBodyPose* static_poses;   // static bodies, by static index
    PhysicsBodyMass* local_masses;  // per solver body: the body-frame tensor first
    SolverBodyState* states;
    SolverBodyInertia* inertias;  // world inverse inertia per solver body
    SolverBodyInertia zero_inertia;
    u32 awake_count;
    SolverBodyPose ground_pose;    // body slot -1
    SolverBodyState static_state;  // every negative slot; never written
    JointDriveRows* drives;
    v3 gravity;
    f32 h;
    f32 inv_h;
    f32 max_linear_speed;   // 400
    f32 max_angular_speed;  // pi/4 per step
    // Initial copies the reset returns to.
    SolverBodyPose* initial_poses;
    SolverBodyPose* initial_static_poses;
    SolverBodyState* initial_states;
    u32* index_map;  // per body: its solver index, or its static index with bit 31 set
    u32 body_count;
    u32 static_count;
    void* bundles[PHYSICS_JOINT_TYPE_COUNT];
    u32 bundle_counts[PHYSICS_JOINT_TYPE_COUNT];
    u32* colour_starts[PHYSICS_JOINT_TYPE_COUNT];  // colour_count + 1 bundle offsets per type
    u32 drive_count;
    u32* joint_type;
    u32* joint_bundle;
    u32* joint_lane;
    u32 joint_count;
    u32 colour_count;
    f32 dt;
    u32 substeps;
};

// ---- Checks ----

// Which joints need drive rows: physics_joint_needs_drive_rows (physics_joint_drive.h).
// 1 when the description passes every check; else one ERROR line named "physics_joint_batch_create"
// for the first failure and 0. Changes nothing.
i32 physics_joint_batch_check(const PhysicsJointBatchDesc* desc);

// Bytes of the arena of a batch with these counts, in 64 bits: 4-byte words per body and per
// joint, the drive blocks at this build's lane width, the bundles of each type and a fixed slack
// for the record and alignment.
u64 physics_joint_batch_arena_size(u32 body_count, u32 solver_count, u32 static_count, u32 drive_count, u32 joint_count,
                                   u32 colour_count, const u32 bundle_counts[PHYSICS_JOINT_TYPE_COUNT]);
// 1 when `bytes` is within PHYSICS_JOINT_BATCH_MAX_BYTES; else one ERROR line and 0.
i32 physics_joint_batch_size_check(u64 bytes);
// The same for any stateless batch, the ERROR line naming `caller`.
i32 physics_batch_size_check(u64 bytes, const char* caller);
// 1 when a body may stand in a stateless batch: type 0 to 2, its shape array present when it has
// shapes, and every shape one a batch takes (a mesh only on a body the solver does not move, a
// terrain only on a static body and valid, a hull with its cooked hull; spheres, capsules, boxes).
i32 physics_batch_body_shapes_valid(const PhysicsBodyDesc* body);

// ---- Life ----

// The batch of a description, reset; null after the check or the size check refused it.
PhysicsJointBatch* physics_joint_batch_create(const PhysicsJointBatchDesc* desc);
// Releases the batch's arena; null is ignored.
void physics_joint_batch_destroy(PhysicsJointBatch* batch);
// Body states and poses back to their initial copies, world inverse inertias recomputed, every
// accumulated impulse cleared.
void physics_joint_batch_reset(PhysicsJointBatch* batch);

// ---- Steps and stages ----

// One step of dt in `substeps` substeps: prepare; per substep integrate velocities, warm start,
// solve, integrate positions, relax; then the poses take the step's motion.
void physics_joint_batch_step(PhysicsJointBatch* batch);
void physics_joint_batch_prepare(PhysicsJointBatch* batch);
// Colour by colour, types 0 to 5 within a colour.
void physics_joint_batch_warm_start(PhysicsJointBatch* batch);
void physics_joint_batch_solve(PhysicsJointBatch* batch, i32 use_bias);

// The context the prepare, warm start and kernels receive from the batch.
void physics_joint_batch_context(JointSolverContext* out, PhysicsJointBatch* batch);
// Damping, gravity, the gyroscopic term and the speed caps over the solver bodies.
void physics_joint_batch_integrate_velocities(PhysicsJointBatch* batch);
// dp += h v, dq advanced by h w; the poses stay until the step folds the changes in.
void physics_joint_batch_integrate_positions(PhysicsJointBatch* batch);

// ---- Read back ----

// A body's position, rotation and velocities as they stand (between substeps too); static bodies
// report zero velocities. 0 for an index not below body_count. Any output may be null.
i32 physics_joint_batch_body(const PhysicsJointBatch* batch, u32 body, v3* position, quat* rotation, v3* linear,
                             v3* angular);
// The joint's force and torque on body B over the last substep; 0 for an index not below
// joint_count. Either output may be null.
i32 physics_joint_batch_reaction(const PhysicsJointBatch* batch, u32 joint, v3* force, v3* torque);
void physics_joint_batch_info(PhysicsJointBatchInfo* out, const PhysicsJointBatch* batch);

}  // namespace QV_LEVEL_NS
