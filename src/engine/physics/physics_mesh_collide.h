// physics_mesh_collide.h: a convex shape (sphere, capsule, box or hull) against the triangles of a
// cooked mesh or a terrain: the gather of a mesh's triangles under a box, the worker that runs the
// triangle builders over a pair's cached triangles, drops contacts on internal edges, groups the
// rest by normal and reduces each group to four points, and the two stateless entry points. Read
// once per level build through physics_level.h.
// Callers: the narrowphase (one worker call per mesh or terrain contact, with the contact's cache);
// world shape queries (the gather); tools and tests without a world (the entry points).
// Threads: reentrant; meshes and terrains are only read; scratch comes from the calling thread's
// temporary arena and is gone when a call returns. A cache is never shared by two calls at once.
// Never: keeps anything but the caller's cache; writes past the caller's capacity.

namespace QV_LEVEL_NS {

// Manifolds a call may return, each with at most four points.
struct PhysicsMeshManifoldPoint {
    v3 position;     // world space
    f32 separation;  // negative is penetration; the builders' value less the 0.005 contact slop
    u32 id;          // ContactFeatureId of the builder (0 for a single sphere or capsule point)
    u32 triangle;    // mesh: the triangle's index in the cooked input; terrain: the triangle index
};
struct PhysicsMeshManifold {
    v3 normal;  // world space, unit, from the mesh toward the convex shape
    u32 count;  // 1 to 4
    PhysicsMeshManifoldPoint points[4];
};

// The slots (leaf x 8 + lane) of the triangles overlapping or touching `box` (mesh frame), in the
// tree's left-first order (ascending), at most max_count; returns how many were written.
u32 physics_mesh_gather_triangles(const PhysicsMeshBlob* mesh, const aabb* box, u32* out_ids, u32 max_count);

// Contact offsets of every mesh point: the reported separation is the builder's less this slop;
// builders reach TRIANGLE_CONTACT_MARGIN past touching.
constexpr f32 MESH_CONTACT_SLOP = 0.005f;
// Kept manifolds join a group when both their contact and face normals agree this closely.
constexpr f32 MESH_GROUP_COSINE = 0.996f;

// The worker: `shape` placed by (shape_position, shape_rotation) against the source placed by
// (mesh_position, mesh_rotation), over `cache` (refreshed here; its entries hold
// TRIANGLE_CACHE_CAPACITY). reset_edge_state clears the cached edge-pair axes of boxes and hulls;
// speculative 0 drops the hull builder's margin. Returns the number of manifolds found and writes
// the first `capacity`. A shape that is not a sphere, capsule, box or hull with a blob and a
// positive scale gives 0 and one ERROR line.
u32 physics_mesh_collide_shape(const PhysicsMeshSource* source, v3 mesh_position, quat mesh_rotation,
                               const Collider* shape, v3 shape_position, quat shape_rotation, u32 reset_edge_state,
                               u32 speculative, TriangleCache* cache, PhysicsMeshManifold* out, u32 capacity);

// Without a world: a fresh cache per call, so every call gathers. Null mesh, terrain (or one that
// physics_terrain_valid refuses), shape or output with a capacity give 0 and one ERROR line.
u32 physics_mesh_collide(const PhysicsMeshBlob* mesh, v3 mesh_position, quat mesh_rotation, const Collider* shape,
                         v3 shape_position, quat shape_rotation, PhysicsMeshManifold* out, u32 capacity);
u32 physics_terrain_collide(const TerrainCollider* terrain, v3 terrain_position, quat terrain_rotation,
                            const Collider* shape, v3 shape_position, quat shape_rotation, PhysicsMeshManifold* out,
                            u32 capacity);

}  // namespace QV_LEVEL_NS
