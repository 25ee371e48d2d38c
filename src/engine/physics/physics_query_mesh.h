// physics_query_mesh.h: stateless queries against one cooked mesh in the mesh's own frame (rays,
// sloped rays and rays over a leaf list, shape casts, overlaps, the closest point) and the small
// kernels they and the terrain queries share: node box tests, triangle lane culling, the leaf read,
// the mesh hit record, the active-edge normal rule, the sphere/triangle sweep and the ray against
// a lane group of triangles. Read once per level build through physics_level.h.
// Callers: query batches and world queries, the sensor stage (overlaps), vehicle wheels (sloped
// and leaf-list rays), the terrain cast (the sphere sweep).
// Threads: reentrant; the mesh is read-only; traversal stacks come from the calling thread's
// temporary arena.
// Never: allocates beyond its stack, or writes the result on a miss. Rays and casts honour a
// max_fraction above 1 in their face hits (no clamp to the translation's end).

namespace QV_LEVEL_NS {

// ---- Kernels ----

// Closed intervals on every axis.
i32 physics_aabb_overlap(v3 min_a, v3 max_a, v3 min_b, v3 max_b);
// The three edge-cross axes of a segment (any point of its line, its direction and the direction's
// absolute values) against a box: 1 when none separates.
i32 physics_segment_aabb_axes(v3 box_min, v3 box_max, v3 point, v3 direction, v3 abs_direction);
f32 physics_point_aabb_distance_sq(v3 point, const PhysMeshNode* node);
// Lanes whose triangle box grown by `extents` meets [box_min, box_max]; with `plane_test`, minus
// the lanes a sphere (centre, radius) lies wholly behind or cannot reach over max_fraction.
u32 physics_triangle_lanes_cull(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, v3 translation, v3 extents,
                                v3 box_min, v3 box_max, i32 plane_test, v3 centre, f32 radius, f32 max_fraction);
// Lanes separated from a centred box (half extents hx, hy, hz) by one of the edge's cross axes.
u32 physics_triangle_lanes_edge_axes(const LaneVec3* edge, const LaneVec3* p, const LaneVec3* q, const LaneF32* hx,
                                     const LaneF32* hy, const LaneF32* hz);
void physics_leaf_triangle(const PhysMeshLeaf* leaf, u32 lane, v3* a, v3* b, v3* c);
// The hit of mesh slot `triangle` at `fraction`; 0 for a slot of all ones.
i32 physics_mesh_triangle_hit(const PhysicsMeshBlob* mesh, u32 triangle, f32 fraction, v3 origin, v3 translation,
                              PhysicsHit* out);
// The normal a contact on triangle a b c reports: `candidate` or the unit `face` normal, by the
// triangle's active-edge bits and the region of `point`.
v3* physics_active_edge_normal(v3* out, v3 a, v3 b, v3 c, v3 face, u32 active_edges, v3 point, v3 candidate);

// Fractions of a ray (origin, translation) against PHYS_LANES triangles: 3.4028235e38 for a miss,
// a back face, a parallel ray or a start on the plane.
LaneF32 physics_ray_triangle4(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, const v3* origin,
                              const v3* translation);
f32 physics_ray_capsule_side(const v3* translation, const v3* p, const v3* q, f32 radius);
i32 physics_solve_quadratic(f32 a, f32 b, f32 c, f32* first, f32* second);
f32 physics_ray_sphere_time(const v3* start, const v3* translation, const v3* centre, f32 radius_sq);
v3* physics_mat3_mul_v3(v3* out, const v3 m[3], const v3* v);
// A sphere at the origin moving by t x translation against triangle a b c (relative to its start).
i32 physics_sweep_sphere_triangle(const v3* a, const v3* b, const v3* c, const v3* translation, f32 radius,
                                  f32 max_fraction, f32* fraction, v3* point, v3* normal);

// ---- Lane and scalar helpers of the triangle kernels ----

// Up to four triangles as rows; entries at and past qcount are unused.
struct PhysicsTriangleQuad {
    v3 qa[4], qb[4], qc[4];
    u32 qcount;
};

// The 13-axis separating test of a bundle of triangles (in the box's frame) against a box centred
// at the origin: all ones in the lanes that are apart. Comparisons are strict, so touching counts
// as overlapping.
LaneMask physics_triangles_box_test(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, v3 half_extents);
// Vertex `vertex` (0 a, 1 b, 2 c) of slots first .. first + PHYS_LANES - 1 of a nine-row, eight-slot
// triangle block.
void physics_leaf_vertex_lanes(LaneVec3* out, const f32* block, u32 vertex, u32 first);
// Per lane (x axis . (p - t), y axis . (p - t), z axis . (p - t)); axes are three columns.
void physics_lane_to_frame(LaneVec3* out, const LaneVec3* p, v3 t, const f32 axes[9]);
// Per lane the squared distance from p to the triangle's box.
LaneF32 physics_lane_aabb_distance_sq(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, v3 p);
// Lanes whose normal (b - a) x (c - a) = n has m = n . up > 0 and min_cos^2 |n|^2 < m^2.
LaneMask physics_lane_slope_mask(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, v3 up, f32 min_cos);
// Keeps, in order, the entries below qcount whose bit is set in `keep`.
void physics_triangle_quad_compact(PhysicsTriangleQuad* quad, u32 keep);
// One axis of the ray-box slab test: a direction of magnitude at most 1e-20 is parallel (1 when
// the origin lies in [-half, half], nothing changed); else t_min is raised (entry axis set) and
// t_max lowered by the axis' crossings, and the result is 1.
i32 physics_ray_slab_axis(f32 origin, f32 direction, f32 half, i32 axis, f32* t_min, f32* t_max, i32* entry_axis);
// translation + axes x the collider's first point (a sphere's or box's centre, a capsule's a).
v3* physics_place_point(v3* out, const Collider* collider, v3 translation, const f32 axes[9]);
// (x axis . v, y axis . v, z axis . v).
v3* physics_axes_dot(v3* out, const f32 axes[9], v3 v);
static inline u32 physics_round_up8(u32 n) {
    return (n + 7) & ~7u;
}

// One triangle against a query shape moving by t x translation (a sphere through the sphere sweep,
// other shapes through the GJK cast), front faces only: 1 when hit strictly before *fraction, with
// the fraction, point and unit normal facing the shape (zero at fraction 0) written.
i32 physics_cast_triangle(const PhysicsGjkShape* shape, i32 sphere, v3 a, v3 b, v3 c, const v3* translation,
                          f32* fraction, v3* point, v3* normal);
// 1 when the shape touches triangle a b c; `point_sphere` (a segment of equal ends) takes the
// closest-point test in place of GJK.
i32 physics_overlap_triangle(const PhysicsGjkShape* shape, i32 point_sphere, v3 a, v3 b, v3 c);
// Slots below `count` of a nine-row, eight-slot triangle block that overlap or touch the box at
// `centre` whose axes are `rows`.
u32 physics_block_box_mask(const f32* block, u32 count, v3 centre, const v3 rows[3], v3 half_extents);

// ---- Mesh queries (1 for a hit, an overlap or a point found) ----

i32 physics_ray_mesh(const PhysicsMeshBlob* mesh, const v3* origin, const v3* translation, f32 max_fraction,
                     PhysicsHit* out);
// Only triangles whose unit normal n satisfies up . n > min_cos.
i32 physics_ray_mesh_sloped(const PhysicsMeshBlob* mesh, const v3* origin, const v3* translation, f32 max_fraction,
                            const v3* up, f32 min_cos, PhysicsHit* out);
// The leaves named by `nodes` (leaf node indices, others skipped) in list order, with the slope test.
i32 physics_ray_mesh_nodes(const PhysicsMeshBlob* mesh, const u32* nodes, u32 count, const v3* origin,
                           const v3* translation, f32 max_fraction, const v3* up, f32 min_cos, PhysicsHit* out);
i32 physics_ray_mesh_filtered(const PhysicsMeshBlob* mesh, const v3* origin, const v3* translation, f32 max_fraction,
                              i32 filter, const v3* up, f32 min_cos, PhysicsHit* out);
// One leaf node's lanes; 1 when *best improved (and *slot set).
i32 physics_ray_mesh_leaf(const PhysMeshNode* node, const PhysMeshLeaf* leaves, const v3* origin, const v3* translation,
                          i32 filter, const v3* up, f32 min_cos, f32* best, u32* slot);
i32 physics_cast_mesh(const PhysicsMeshBlob* mesh, const Collider* shape, const v3* position, const quat* rotation,
                      const v3* translation, f32 max_fraction, PhysicsHit* out);
i32 physics_overlap_mesh(const PhysicsMeshBlob* mesh, const Collider* shape, const v3* position, const quat* rotation);
i32 physics_closest_point_mesh(const PhysicsMeshBlob* mesh, const v3* point, f32 max_distance,
                               PhysicsClosestPoint* out);

}  // namespace QV_LEVEL_NS
