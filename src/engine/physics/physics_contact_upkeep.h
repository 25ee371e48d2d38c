// physics_contact_upkeep.h: what keeps a contact's manifolds from one step to the next: the test
// that lets a contact keep last step's manifolds when its bodies barely moved, and the pairing of a
// mesh contact's new manifolds with its old ones (by normal) that carries friction state and, by
// feature id and triangle, normal impulses. Read once per level build through physics_level.h.
// Callers: the narrowphase (convex and mesh contact updates); the tests.
// Threads: pure functions over the caller's records (one contact's records per call, so lanes
// working on different contacts never share them).
// Never: allocates, logs or fails.

namespace QV_LEVEL_NS {

// Contact flag bits the reuse test reads.
constexpr u32 PHYSICS_CONTACT_TOUCHING = 0x2;   // the contact has manifolds in the constraint graph
constexpr u32 PHYSICS_CONTACT_POSE_KEPT = 0x4;  // the stored rotations and relative position are set

// One point of a mesh contact's persistent manifold, as the contact solver reads it.
struct PhysicsMeshContactPoint {
    v3 anchor_a;  // the point minus body A's centre of mass (world axes, at the update)
    f32 separation;
    v3 anchor_b;
    f32 base_separation;  // at the update
    u32 id;               // ContactFeatureId of the triangle builder
    u32 triangle;         // source triangle (mesh triangle or terrain triangle index)
    f32 normal_impulse;   // accumulated; carried to the matching point of the next update
    f32 aux_impulse;      // written back by the solver; zero in a rebuilt manifold
};
static_assert(sizeof(PhysicsMeshContactPoint) == 48 &&
                  __builtin_offsetof(PhysicsMeshContactPoint, normal_impulse) == 40,
              "PhysicsMeshContactPoint layout");

struct PhysicsMeshContactManifold {
    v3 normal;  // world space, from the mesh toward the convex shape
    u32 count;  // 1 to 4
    f32 friction_state[4];
    PhysicsMeshContactPoint points[4];
};
static_assert(sizeof(PhysicsMeshContactManifold) == 224 && __builtin_offsetof(PhysicsMeshContactManifold, points) == 32,
              "PhysicsMeshContactManifold layout");

// What the reuse test reads of one body: its rotation now, its extent (zero for a static body)
// and its simulation flags (bit 0: it moved more than half its smallest extent last step).
struct PhysicsReuseBody {
    quat rotation;
    v3 extent;
    u32 sim_flags;
};

// 1 when a contact may keep its manifolds: neither body moved fast, the contact holds the pose of
// its last full update (rotations stored_a, stored_b and the relative position), both bodies turned
// by less than 10 degrees, and the relative motion (translation plus the turn swept over the larger
// extent) stays inside 0.049999997 while touching, 0.02 otherwise. relative_rotation and
// relative_position are B's pose in A's frame now.
u32 physics_contact_can_reuse(u32 contact_flags, quat stored_a, quat stored_b, v3 stored_relative,
                              const PhysicsReuseBody* body_a, const PhysicsReuseBody* body_b, quat relative_rotation,
                              v3 relative_position);

// Pairs each new manifold (in order) with the unmatched old manifold whose normal is closest, when
// their dot product is above 0.995 (ties to the earlier one; each old manifold matched once): the
// new one takes its friction state, and each new point takes the normal impulse of the first
// not-yet-used old point with the same id and triangle. `matched` is scratch of old_count bytes.
void physics_mesh_manifolds_carry(PhysicsMeshContactManifold* fresh, u32 fresh_count,
                                  const PhysicsMeshContactManifold* old, u32 old_count, u8* matched);

}  // namespace QV_LEVEL_NS
