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

}  // namespace QV_LEVEL_NS
