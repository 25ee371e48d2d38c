// physics_mesh_prepare.h: a convex shape made ready to meet the triangles of a cooked mesh or a
// terrain: the shape described in the mesh's frame (its box there, and the transform that takes
// mesh points into the frame the triangle builders work in), the pair's triangle cache and its
// refresh, the sphere culling of a leaf of eight triangles, and the two quaternion forms the frame
// change uses. Read once per level build through physics_level.h.
// Callers: the mesh and terrain collision of the narrowphase; the tests.
// Threads: pure functions over the caller's records; physics_mesh_shape_prepare takes a box's hull
// view from the allocator, physics_triangle_cache_update its scratch. One cache per pair: two
// threads never refresh the same cache at once.
// Never: logs, except the one WARN line of a cache whose box holds more triangles than it keeps
// (the caller reports an unsupported shape); keeps anything past the call but the cache.

namespace QV_LEVEL_NS {

// One convex shape of one mesh collision call, in the mesh's frame.
struct MeshCollideShape {
    u32 kind;                 // ColliderType: sphere, capsule, box or hull
    u32 in_mesh_space;        // 1: the builders run in the mesh frame moved to the shape's origin (sphere,
                              // capsule); 0: they run in the hull's own unscaled frame (box, hull)
    f32 to_local[9];          // mesh frame -> shape frame, three columns, divided by scale
    v3 to_local_t;            // its translation, divided by scale
    f32 scale;                // the hull's uniform scale; 1 for other kinds
    v3 lower, upper;          // the shape's box in the mesh frame
    HullView hull;            // box and hull kinds
    v3 point_a, point_b;      // sphere centre or capsule ends in the mesh frame
    v3 rotated_a, rotated_b;  // the same relative to the shape's origin (rotated, not moved)
    f32 radius;
};

// Describes `collider`, placed in the mesh frame by `rotation` (three columns) and `position`, with
// the inverse placement given as a quaternion and translation. 1 for a sphere, capsule, box or a
// hull with a blob and a scale above 0; 0 otherwise (nothing to collide).
u32 physics_mesh_shape_prepare(MeshCollideShape* shape, const Collider* collider, const f32 rotation[9], v3 position,
                               quat to_local_rotation, v3 to_local_translation, Allocator* allocator);

// The mesh side of a collision: exactly one of the two is set.
struct PhysicsMeshSource {
    const PhysicsMeshBlob* mesh;
    const TerrainCollider* terrain;
};

// Triangles a cache keeps; a denser box loses the rest (see physics_triangle_cache_update).
constexpr u32 TRIANGLE_CACHE_CAPACITY = 256;
// How far the gather box reaches past the shape's box, so that small moves keep the list.
constexpr f32 TRIANGLE_CACHE_GROWTH = 0.07f;

// One cached triangle and what its builder keeps about the pair between steps (zero when the
// triangle enters the cache): the hull and box builder's axis cache, the capsule builder's simplex
// cache, nothing for spheres.
struct TriangleCacheEntry {
    u32 triangle;  // mesh: leaf index x 8 + lane; terrain: the terrain's triangle index
    union {
        TriangleAxisCache axis;
        PhysicsSimplexCache simplex;
        u8 bytes[12];
    } state;
};
static_assert(sizeof(TriangleCacheEntry) == 16, "TriangleCacheEntry is four words");

// The triangles last gathered for one shape against one mesh or terrain; owned by the caller (one
// per contact in the world, a fresh one per stateless call). Lower above upper on some axis (as
// physics_triangle_cache_reset leaves it) forces a gather.
struct TriangleCache {
    v3 lower, upper;              // the box, in the mesh frame, the list was gathered for
    TriangleCacheEntry* entries;  // room for TRIANGLE_CACHE_CAPACITY
    u32 count;
    u32 overflow_logged;  // 1 once this cache's gather cap was reported
};

// An empty cache over `entries` (TRIANGLE_CACHE_CAPACITY of them) that gathers on first use.
void physics_triangle_cache_reset(TriangleCache* cache, TriangleCacheEntry* entries);

// Keeps the list while `box` (the shape's box in the mesh frame) stays inside the cache's box;
// otherwise gathers again for the box grown by TRIANGLE_CACHE_GROWTH, in the gather's ascending id
// order, carrying the state of every triangle found again and zeroing it for new ones. At most
// TRIANGLE_CACHE_CAPACITY triangles are kept, the first of the gather: the first gather past the cap
// writes one WARN line in "physics" for the cache (a large shape sinks into the triangles left out).
// Returns the corners of the gathered triangles (three per entry, from `allocator`) when it gathered
// from a terrain; null when it kept the list or the source is a mesh.
v3* physics_triangle_cache_update(const PhysicsMeshSource* source, TriangleCache* cache, aabb box,
                                  Allocator* allocator);

// The slots of a leaf of eight triangles (nine rows of eight floats: A.x, A.y, A.z, B.x ... C.z,
// lane k triangle slot k) that a sphere may touch: bit k set when the sphere reaches triangle k
// (with a relative slack of 2^-17) and its centre is not behind the triangle's plane by more than
// (radius + 1) 1e-4.
u8 physics_sphere_cull_triangles8(const f32* leaf_rows, v3 centre, f32 radius);

// conj(q1) q2.
static inline quat physics_quat_conj_mul(quat q1, quat q2) {
    v3 p = {q1.x, q1.y, q1.z}, q = {q2.x, q2.y, q2.z};
    v3 v = physics_vec3_sub(physics_vec3_sub(physics_vec3_scale(q, q1.w), physics_vec3_scale(p, q2.w)),
                            physics_vec3_cross(p, q));
    return quat{v.x, v.y, v.z, q1.w * q2.w + physics_vec3_dot(p, q)};
}
// v turned by the inverse of the unit quaternion q: v + 2 u x (u x v - w v).
static inline v3 physics_quat_rotate_inverse(quat q, v3 v) {
    v3 u = {q.x, q.y, q.z};
    v3 t = physics_vec3_sub(physics_vec3_cross(u, v), physics_vec3_scale(v, q.w));
    return physics_vec3_add(v, physics_vec3_scale(physics_vec3_cross(u, t), 2.0f));
}

}  // namespace QV_LEVEL_NS
