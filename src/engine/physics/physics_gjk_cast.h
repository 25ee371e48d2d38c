// physics_gjk_cast.h: the GJK cast and overlap kernels every convex cast and overlap without a
// closed form runs on: convex query shapes (segment with a radius, box, hull, triangle) placed in
// the query's frame, their support mappings and bounds, the simplex solver that names the vertices
// spanning the point nearest the origin, and the barycentric weights of a final point. Read once
// per level build through physics_level.h.
// Callers: the convex queries (physics_query), later the mesh and terrain casts and overlaps.
// Threads: pure functions on caller-owned records.
// Never: allocates, logs or fails: a miss returns 0 and 64 iterations end every search. The hull
// support runs the collision unit's four-lane column search (lowest index on ties) at every level,
// so every level picks the same vertex.

namespace QV_LEVEL_NS {

enum PhysicsGjkKind : u32 {
    PhysicsGjkKind_Capsule = 0,  // segment a..b swept by radius; a sphere has a = b
    PhysicsGjkKind_Box = 1,
    PhysicsGjkKind_Hull = 2,
    PhysicsGjkKind_Triangle = 3,
};

// One convex shape in query coordinates; fields a kind does not use are left as they are.
struct PhysicsGjkShape {
    u32 kind;
    f32 radius;
    v3 a;  // segment start, box centre, hull position or triangle vertex a
    v3 b;  // segment end or triangle vertex b
    v3 c;  // triangle vertex c
    v3 axes[3];
    v3 half_extents;
    const f32* vertex_soa;  // columns padded to a multiple of 4 (the hull blob's)
    const v3* vertices;
    u32 vertex_count;
    f32 scale;
};

struct PhysicsGjkSimplex {
    v3 vertices[4];
    v3 differences[4];
    v3 target_points[4];
    u32 count;
};

// Vertex bits name the simplex points that span a nearest point: bit i for point i; 15 for a
// tetrahedron that holds the origin.
void physics_segment_closest_to_origin(v3* out, v3 p, v3 q, i32* bits);
void physics_triangle_closest_to_origin(v3* out, v3 a, v3 b, v3 c, i32* bits);
void physics_triangle_degenerate_closest(v3* out, v3 a, v3 b, v3 c, i32* bits);
// The edge step of the degenerate triangle: replaces *best (squared length *best_sq) with the
// nearest point of segment p q when strictly nearer. 1 when it replaced.
i32 physics_segment_candidate(v3 p, v3 q, v3* best, f32* best_sq);
u32 physics_tetrahedron_outside_faces(v3 p0, v3 p1, v3 p2, v3 p3);
void physics_tetrahedron_closest_to_origin(v3* out, v3 p0, v3 p1, v3 p2, v3 p3, i32* bits);
// The point of the simplex's `vertices` nearest the origin: 1 with the outputs written only when its
// squared length is strictly below `bound`.
i32 physics_gjk_simplex_solve(const PhysicsGjkSimplex* simplex, f32 bound, v3* point, f32* length_sq, i32* bits);
// Weights of the origin's projection on the plane of a, b, c (unclamped).
void physics_triangle_barycentric(v3 a, v3 b, v3 c, f32* wa, f32* wb, f32* wc);

void physics_gjk_support(v3* out, const PhysicsGjkShape* shape, const v3* direction);
void physics_gjk_shape_bounds(const PhysicsGjkShape* shape, v3* centre, v3* half_extents);
// A sphere, capsule, box or hull placed at `position` with rotation columns `axes` (9 floats,
// column by column): 1; any other kind 0 and nothing written.
i32 physics_gjk_shape_from_collider(const Collider* collider, const v3* position, const f32* axes,
                                    PhysicsGjkShape* out);
i32 physics_gjk_shape_local(const Collider* collider, PhysicsGjkShape* out);

// The first fraction at which `moving`, translated by `translation`, touches `target`. *fraction
// holds the largest fraction allowed on entry and the contact fraction on a hit (1), with the
// point on the target and the direction from the shape toward the target; a miss (0) writes
// nothing.
i32 physics_gjk_cast(const PhysicsGjkShape* moving, const PhysicsGjkShape* target, const v3* translation, f32* fraction,
                     v3* point, v3* direction);
// 1 when the shapes overlap or touch; *direction starts the search ((1, 0, 0) when zero) and is
// overwritten with later search directions.
i32 physics_gjk_overlap(const PhysicsGjkShape* shape, const PhysicsGjkShape* target, v3* direction);

}  // namespace QV_LEVEL_NS
