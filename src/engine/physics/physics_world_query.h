// physics_world_query.h: questions asked of a whole world between steps: rays, shape casts,
// overlaps, nearest shapes and box overlaps walked over the static tree and then the awake tree
// (the plain box query walks the awake tree first), the per-shape callbacks those walks run, the
// query batch spread over lanes, the operations on one named shape (bounds, cast, distance), the
// tree-node walk, and the world validation (physics_broadphase.cpp). Read once per level build
// through physics_level.h.
// Callers: the dispatch table (slots 11, 29, 33, 56 to 69 and the capsule slots' shared steps);
// the netcode, which runs rays and casts on values remote players influence.
// Threads: queries only read the world and write their own outputs; any number may run at once on
// any lanes while no step or command application changes the world. Scratch comes from the calling
// thread's temporary arena. The batch must be called by every lane of the current lane scope.
// Never: changes the world; answers non-finite or out-of-range origins, translations, rotations,
// radii or distances (one ERROR line in "physics", result 0); dereferences a shape reference that
// did not resolve.

namespace QV_LEVEL_NS {

// The walk context of one world query, on the entry point's stack.
struct PhysicsWorldQueryContext {
    PhysicsWorld* world;
    u64 filter;
    PhysicsShapeFilterFn callback;  // may be null
    void* user;
    const Collider* shape;  // casts and overlaps
    v3 origin;              // ray or cast start, overlap position, nearest point
    quat rotation;
    v3 translation;
    PhysicsShapeRef* refs;  // overlaps
    u32 capacity;
    u32 count;
    PhysicsQueryHit hit;
    i32 has_hit;
    i32 stop;
};

// ---- Shared steps ----

// 1 for a sphere, capsule or box, or a hull with its hull data; else one ERROR line
// "<caller>: a sphere, capsule, box or hull shape" and 0.
i32 physics_check_convex_shape(const Collider* shape, const char* caller);
// 1 when every value given (null skips it) is finite and within the queries' working range: the
// two points or vectors, the rotation (components at most 2 in magnitude), the scalar and the
// query shape's numbers; else one ERROR line naming the operation and 0.
i32 physics_world_query_accepts(const char* operation, const v3* a, const v3* b, const quat* rotation,
                                const f32* scalar, const Collider* shape);
// The query filter against the shape's category and mask, then the caller's filter, if any.
i32 physics_world_shape_passes(PhysicsWorld* world, u32 shape, u64 filter, PhysicsShapeFilterFn callback, void* user);
// The filters first; for a shape that passes, its world pose (physics_world_shape_pose) and 1.
i32 physics_world_shape_visit(PhysicsWorld* world, u32 shape, u64 filter, PhysicsShapeFilterFn callback, void* user,
                              v3* position, quat* rotation);
PhysicsShapeRef physics_world_shape_ref(const PhysicsWorld* world, u32 shape);
// The shape's world pose: the body rotation normalised, then composed with the local pose; the
// rotation comes back of unit length.
void physics_world_shape_pose(PhysicsWorld* world, u32 shape, v3* position, quat* rotation);
// The tree walks' proxy mask of a query filter: its high half, all bits for a zero filter.
u32 physics_filter_tree_mask(u64 filter);
// The rotation, or the identity when all four components are exactly 0.
quat* physics_quat_or_identity(quat* out, const quat* rotation);
// A hit found in the frame (position, unit rotation) rewritten in world space.
PhysicsHit* physics_hit_to_world(PhysicsHit* out, v3 position, quat rotation, const PhysicsHit* hit);
// The shape of a reference that names a live, committed body and one of its shapes; PHYSICS_NONE
// otherwise.
u32 physics_world_resolve_shape(PhysicsWorld* world, PhysicsShapeRef ref);

// ---- Per-shape callbacks of the tree walks ----

f32 physics_world_ray_callback(f32 fraction, u32 proxy, u64 shape, void* context);
f32 physics_world_cast_callback(f32 fraction, u32 proxy, u64 shape, void* context);
// The moving shape cast against one world shape; the hit in world space.
i32 physics_world_cast_shape(PhysicsWorld* world, u32 shape, const Collider* moving, const v3* position,
                             const quat* rotation, const v3* translation, f32 max_fraction, PhysicsHit* out);
// 1 when `shape` at the world pose (position, rotation) overlaps or touches world shape `target`,
// whose world pose is (at, unit turn): the shape is taken into the target's frame.
i32 physics_world_shape_overlap(PhysicsWorld* world, u32 target, v3 at, quat turn, const Collider* shape, v3 position,
                                quat rotation);
f32 physics_world_nearest_callback(f32 radius_sq, u32 proxy, u64 shape, void* context);
u32 physics_world_overlap_callback(u32 proxy, u64 shape, void* context);
u32 physics_world_aabb_callback(u32 proxy, u64 shape, void* context);

// ---- Dispatch slots ----

void physics_world_query_aabb(::PhysicsWorld* world, aabb box, PhysicsShapeVisitFn callback, void* user);
void physics_world_query_tree(::PhysicsWorld* world, i32 tree, aabb box, PhysicsTreeNodeVisitFn callback, void* user);
u32 physics_world_raycast(::PhysicsWorld* world, v3 origin, v3 translation, u64 filter, PhysicsQueryHit* hit);
u32 physics_world_cast_basic(::PhysicsWorld* world, const Collider* shape, v3 position, quat rotation, v3 translation,
                             u64 filter, PhysicsQueryHit* hit);
u32 physics_world_overlap_basic(::PhysicsWorld* world, const Collider* shape, v3 position, quat rotation, u64 filter,
                                PhysicsShapeRef* results, u32 capacity);
u32 physics_world_nearest(::PhysicsWorld* world, v3 point, f32 radius, u64 filter, PhysicsQueryHit* result);
u32 physics_world_raycast_ex(::PhysicsWorld* world, v3 origin, v3 translation, u64 filter,
                             PhysicsShapeFilterFn callback, void* user, PhysicsQueryHit* hit);
u32 physics_world_cast(::PhysicsWorld* world, const Collider* shape, v3 position, quat rotation, v3 translation,
                       u64 filter, PhysicsShapeFilterFn callback, void* user, PhysicsQueryHit* hit);
u32 physics_world_overlap(::PhysicsWorld* world, const Collider* shape, v3 position, quat rotation, u64 filter,
                          PhysicsShapeFilterFn callback, void* user, PhysicsShapeRef* results, u32 capacity);
u32 physics_world_nearest_ex(::PhysicsWorld* world, v3 point, f32 radius, u64 filter, PhysicsShapeFilterFn callback,
                             void* user, PhysicsQueryHit* result);
u32 physics_world_proxy_count(::PhysicsWorld* world);
void physics_world_overlap_aabb(::PhysicsWorld* world, aabb box, u64 filter, PhysicsShapeFilterFn callback, void* user);
// The claim cursor: the claim word alone in the first 64 bytes, then one i32 pass number per lane
// of the scope (32-bit word 16 + lane), zeroed by the caller before its first batch.
void physics_world_query_batch(::PhysicsWorld* world, u64* claim_cursor, const PhysicsWorldQuery* queries, u32 count,
                               PhysicsWorldQueryResult* results);
// One batch query into its result; the result's hit.
i32 physics_world_query_one(PhysicsWorld* world, const PhysicsWorldQuery* query, PhysicsWorldQueryResult* result);
u32 physics_shape_bounds(::PhysicsWorld* world, PhysicsShapeRef shape, aabb* out);
u32 physics_shape_cast(::PhysicsWorld* world, PhysicsShapeRef target, const Collider* shape, v3 position, quat rotation,
                       v3 translation, PhysicsHit* hit);
u32 physics_shape_distance(::PhysicsWorld* world, PhysicsShapeRef target, const Collider* shape, v3 position,
                           quat rotation, f32 max_distance, PhysicsHit* result);
// 1 when every invariant between the trees, fat boxes, pairs, sensors and contacts holds; else the first
// broken one logged at ERROR and 0. Quadratic in the shape count; never part of a step.
u32 physics_world_validate(::PhysicsWorld* world);

}  // namespace QV_LEVEL_NS
