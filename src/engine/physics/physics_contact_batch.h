// physics_contact_batch.h: the stateless contact batch: a caller's bodies and contact manifolds
// solved without a world. It checks its description, colours the contacts into bundles (W lanes
// each, one lane in the overflow colour), builds every record in one arena named
// "physics_contact_batch", and lets the caller drive the world's contact kernels stage by stage
// (prepare, warm start, solve, relax, reset), reading the body velocities back.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: tools and tests that resolve contacts on their own (impact previews, solver checks).
// Threads: every call runs on the calling thread over the whole batch; one batch is never used
// from two threads at once.
// Never: allocates before the whole description passed its checks, keeps a pointer into the
// description, integrates positions, or computes an arena size in 32 bits.

namespace QV_LEVEL_NS {

// A contact between bodies[body_a] and bodies[body_b]: the manifold's normal points from A to B
// and its points are in world space.
struct PhysicsBatchContact {
    u32 body_a;
    u32 body_b;
    PhysicsManifold manifold;
    f32 friction;
    f32 restitution;
};

struct PhysicsContactBatchDesc {
    const PhysicsBodyDesc* bodies;
    u32 body_count;                      // at least 1
    const PhysicsBatchContact* contacts;  // may be null when contact_count is 0
    u32 contact_count;
    f32 dt;                     // above 0
    u32 substeps;               // 0 means 4
    f32 contact_hertz;          // not above 0 means 30
    f32 contact_damping_ratio;  // not above 0 means 10
    f32 contact_push_velocity;  // not above 0 means 3
    f32 restitution_threshold;  // not above 0 means 1
};

struct PhysicsContactBatchInfo {
    u32 colour_count;  // colours holding at least one contact
    u32 bundle_count;
    u32 bundle_bytes;  // a bundle with its carried state
};

// One contact in its colour slot: solver indices (-1: the static body state), the normal, the
// points as the lane preparation reads them (anchors from each centre of mass, separation twice,
// feature id), count, friction and restitution.
struct PhysicsBatchContactSlot {
    i32 body_a;
    i32 body_b;
    v3 normal;
    PhysicsTouchPoint points[4];
    u32 count;
    f32 friction;
    f32 restitution;
};
static_assert(sizeof(PhysicsBatchContactSlot) == 176, "batch contact slots are 44 words");

// Everything a batch owns, inside its arena.
struct PhysicsContactBatch {
    Arena* arena;
    SolverBodyPose* sims;  // per solver body (kinematic and dynamic, in body order)
    PhysicsBodyMass* masses;
    SolverBodyInertia* inertias;  // world inverse inertia, locked axes zeroed
    SolverBodyState* states;      // working states: the velocities the stages produce
    SolverBodyState* initial_states;
    SolverBodyState static_state;  // every side without a solver body; never written
    u32* index_map;                // per body: its solver index, or -1 for a static body
    u32 body_count;
    u32 solver_body_count;
    PhysicsBatchContactSlot* contacts;  // in colour order
    u32 contact_count;
    u32 bundle_count;
    ContactBundle* bundles;
    ContactBundleState* extras;
    u32* bundle_starts;  // first slot of each bundle, then contact_count
    u32 colour_count;
    SolverContext constants;
};

// ---- Checks and size ----

// 1 when the description passes every check; else one ERROR line named
// "physics_contact_batch_create" for the first failure and 0. Changes nothing.
i32 physics_contact_batch_check(const PhysicsContactBatchDesc* desc);
// Bytes of the arena of a batch with these counts, in 64 bits.
u64 physics_contact_batch_arena_size(u32 body_count, u32 solver_body_count, u32 contact_count, u32 bundle_count);

// ---- Life and stages ----

// The batch of a description, its working states at the initial ones and its carried impulses
// zero; null after the check or the size check refused it.
PhysicsContactBatch* physics_contact_batch_create(const PhysicsContactBatchDesc* desc);
// Releases the batch's arena; null is ignored.
void physics_contact_batch_destroy(PhysicsContactBatch* batch);
// Every bundle prepared from the working states, the friction impulses carried onto the new tangents.
void physics_contact_batch_prepare(PhysicsContactBatch* batch);
void physics_contact_batch_warm_start(PhysicsContactBatch* batch);
void physics_contact_batch_solve(PhysicsContactBatch* batch);
void physics_contact_batch_relax(PhysicsContactBatch* batch);
// Working states back to the initial ones; every carried impulse cleared.
void physics_contact_batch_reset(PhysicsContactBatch* batch);

// ---- Read back ----

void physics_contact_batch_info(PhysicsContactBatchInfo* out, const PhysicsContactBatch* batch);
// Bytes of one bundle (69 rows) and the lanes of a bundle at this build's width.
u32 physics_contact_batch_bundle_size(void);
u32 physics_contact_batch_lanes(void);
// 0 for an index not below body_count (nothing written); else 1 and the body's working velocities
// (zeros for a static body). Either output may be null.
u32 physics_contact_batch_body_velocity(const PhysicsContactBatch* batch, u32 body, v3* linear, v3* angular);

}  // namespace QV_LEVEL_NS
