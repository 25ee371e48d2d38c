// hull_contact.h: contact manifolds of convex pairs that involve a hull (a box is a hull view): the
// manifold record every convex contact routine fills, the separating-axis cache a hull pair keeps
// between steps, segment and polygon clipping with their feature ids, the hull/capsule core, and
// hull against hull (cached feature pair, separating-axis search, face clipping, edge contact and
// the reduction to four points).
// Callers: the pair routines of every CPU-level build (physics_collide.h), the shape distance
// queries, the narrowphase. This unit is compiled once, at the baseline, and is the same code at
// every level, so every level gets the same bits.
// Threads: pure functions over the caller's records; the hull/hull routines take scratch from the
// calling thread's temporary arena inside a scope they end before returning.
// Never: allocates from a caller's allocator, logs or fails: no contact is a manifold with count 0.
// All vectors are in hull A's frame; normals point from A toward B.
#pragma once

#include "engine/physics_collision/hull.h"

// One contact point, also the vertex record of the clipping routines. `separation` is the signed
// gap along the normal (negative when penetrating); `id` names the features in contact.
struct PhysicsManifoldPoint {
    v3 point;
    f32 separation;
    u32 id;
};
static_assert(sizeof(PhysicsManifoldPoint) == 20, "PhysicsManifoldPoint is five words");

// Up to four points; only the first `count` are meaningful and count 0 means no contact.
struct PhysicsManifold {
    v3 normal;
    u32 count;
    PhysicsManifoldPoint points[4];
};
static_assert(sizeof(PhysicsManifold) == 96 && offsetof(PhysicsManifold, points) == 16, "PhysicsManifold layout");

// A capsule as the contact routines take it (the collider stores point_a, radius, point_b).
struct CapsuleSegment {
    v3 point_a;
    v3 point_b;
    f32 radius;
};
static_assert(sizeof(CapsuleSegment) == 28, "CapsuleSegment is seven floats");

// The feature pair that decided a hull pair's last step. Zeroed is empty.
enum : u8 {
    PHYSICS_SAT_NONE = 0,
    PHYSICS_SAT_FACE_A = 1,  // face index_a of A with vertex index_b of B
    PHYSICS_SAT_FACE_B = 2,  // vertex index_a of A with face index_b of B
    PHYSICS_SAT_EDGES = 3,   // even half-edges index_a of A and index_b of B
};
struct PhysicsSatCache {
    f32 separation;
    u8 kind;
    u8 index_a;
    u8 index_b;
    u8 hit;  // 1 when the last call re-used the cached pair
};
static_assert(sizeof(PhysicsSatCache) == 8, "PhysicsSatCache is eight bytes");

// B in A's frame: a point p of B is at scale (rotation p) + translation; rotation by columns.
struct HullTransform {
    f32 rotation[9];
    v3 translation;
    f32 scale;
};
static_assert(sizeof(HullTransform) == 52, "HullTransform is thirteen floats");

// One candidate axis of the separating-axis search; indices -1 when none.
struct HullSatQuery {
    v3 normal;
    f32 separation;
    i32 index_a;
    i32 index_b;
    u8 kind;
};
struct HullSatResult {
    HullSatQuery face_a;
    HullSatQuery face_b;
    HullSatQuery edge;
    u8 separated_by;  // the kind of the query that found a separation above the margin, or 0
};

// Tolerances shared by the convex pair routines.
constexpr f32 PHYSICS_CONTACT_MARGIN = 0.02f;  // speculative margin of the world step
constexpr f32 PHYSICS_CONTACT_SLOP = 0.005f;   // linear slop
constexpr f32 PHYSICS_CONTACT_OVERLAP = 1.1920929e-5f;
constexpr f32 PHYSICS_CONTACT_TINY_SQ = 1.1754944e-35f;

// ---- Clipping and small helpers ----

// n . p - d.
f32 plane_distance(const HullPlane* plane, v3 p);
// a + t (b - a), t the projection of p clamped to [0, 1]; a when b - a has zero length.
v3* segment_closest_point(v3* out, v3 a, v3 b, v3 p);
// Keeps the part of the segment with n . p - d <= 0, in place from slot 0; a cut point takes the id
// of the end point the cut removed. Returns the points kept (0, 1 or 2).
u32 clip_segment_plane(PhysicsManifoldPoint segment[2], const HullPlane* plane);
// Clips the segment by the side planes of `face`; 1 when two points remain after every plane.
i32 hull_clip_segment_to_face(PhysicsManifoldPoint segment[2], const HullView* hull, u32 face);
// The side plane of a face's edge, half-edge `half_edge` on the loop of a face with normal n: it
// points out of the face; a zero-length edge gives a zero normal (the offset's sign decides).
HullPlane hull_face_side_plane(const HullView* hull, u32 half_edge, v3 n);
// The two-point manifold of a clipped segment of radius `radius` against a face plane.
void segment_face_manifold(PhysicsManifold* out, const PhysicsManifoldPoint segment[2], const HullPlane* plane,
                           f32 radius);
// The face whose normal is farthest along d; the first wins ties; 0 without faces.
u32 hull_best_face(const HullView* hull, v3 d);
// Of the faces around `vertex`, the one next to the edge most perpendicular to u that faces u least.
u32 hull_incident_face(const HullView* hull, v3 u, u32 vertex);
// One clipping pass of a polygon against `plane` (keeping n . p - d <= 0); cut points get the ids of
// the two-half scheme with `clip_half_edge` and their separation from `reference`. Writes at most
// count + 1 points to out (which must not alias in).
u32 clip_polygon_plane(PhysicsManifoldPoint* out, const PhysicsManifoldPoint* in, u32 count, const HullPlane* plane,
                       u32 clip_half_edge, const HullPlane* reference);

// ---- Hull and capsule ----

// The separating axes of a hull and a segment (a, b) in the hull's frame, normals out of the hull:
// `face` the face above whose plane the segment's lower end lies highest (face 0 without faces),
// `edge` among the edges whose arc of face normals holds a direction across the segment, the one
// along which the segment lies highest (index_a the pair k of half-edges 2k and 2k + 1, -1 when no
// edge has such a direction; also -1 when the face's separation is above face_limit, as the edges
// are not searched then). When the segment meets the hull, the larger of the two separations is its
// signed distance from the hull (0 or below).
void hull_segment_axes(const HullView* hull, v3 a, v3 b, f32 face_limit, HullSatQuery* face, HullSatQuery* edge);
// The manifold of a hull and a capsule segment (a, b, radius) in the hull's frame, from a GJK run
// between the hull and the segment (its distance, closest points and unit normal).
void hull_capsule_manifold(const HullView* hull, v3 a, v3 b, f32 radius, f32 distance, v3 on_hull, v3 on_segment,
                           v3 normal, f32 margin, f32 slop, PhysicsManifold* out);
// Two nearly parallel capsules given in one frame: two points, or none (see the routine).
void capsule_parallel_manifold(v3 a1, v3 b1, f32 radius1, v3 a2, v3 b2, f32 radius2, f32 tolerance,
                               PhysicsManifold* out);
// origin + t delta, t in [0, 1], against the hull's planes: 1 with the entry (or, from inside,
// exit) fraction and that face's normal.
i32 hull_segment_cast(const HullView* hull, v3 origin, v3 delta, f32* fraction, v3* normal);

// ---- Hull against hull ----

// The contact of two hulls: B placed by a translation and a unit quaternion (x, y, z, w), slop
// 0.005. The cache is the pair's, zeroed for a new pair.
void physics_collide_hulls(const HullView* a, const HullView* b, v3 translation, quat rotation, f32 margin,
                           PhysicsSatCache* cache, PhysicsManifold* out);
void hull_hull_manifold(const HullView* a, const HullView* b, const HullTransform* transform, f32 margin, f32 slop,
                        PhysicsSatCache* cache, PhysicsManifold* out);
// The separating-axis search over the faces of A, the faces of B and the edge pairs; with early
// exit it stops at the first axis separating by more than the margin.
HullSatResult* hull_sat_query(HullSatResult* out, const HullView* a, const HullView* b, const HullTransform* transform,
                              f32 margin, i32 early_exit);
// The largest separation over every candidate axis.
f32 hull_sat_separation(const HullView* a, const HullView* b, const HullTransform* transform);
// Face contact with the reference face on A (query kind 1) or on B (kind 2); 1 when written.
i32 hull_face_contact(PhysicsManifold* out, const HullView* a, const HullView* b, const HullTransform* transform,
                      const HullSatQuery* query, f32 margin, f32 reduction, PhysicsSatCache* cache);
i32 hull_face_contact_b(PhysicsManifold* out, const HullView* a, const HullView* b, const HullTransform* transform,
                        const HullSatQuery* query, f32 margin, f32 reduction, PhysicsSatCache* cache);
// One point between the query's two edges; 1 when both closest points lie on the edges.
i32 hull_edge_contact(PhysicsManifold* out, const HullView* a, const HullView* b, const HullTransform* transform,
                      const HullSatQuery* query, PhysicsSatCache* cache);
// Writes at most four of `points` into the manifold, whose normal is already set.
void hull_contact_reduce(PhysicsManifold* manifold, PhysicsManifoldPoint* points, u32 count, f32 margin, f32 reduction);
// out = -(scale (rotation v) + translation) per column entry (with_translation), else -(rotation v).
void hull_columns_transform(const HullTransform* transform, const f32* columns, u32 padded_count, f32* out,
                            i32 with_translation);
v3* perpendicular_unit(v3* out, v3 unit);
u32 feature_id_flip(u32 id);
// The lowest-index vertex farthest along d and its dot product (the box arguments bound the search).
f32 hull_support_bounded(const HullView* hull, v3 box_centre, v3 box_half_extents, v3 d, u32* index);
void hull_bounds_center_extent(v3* centre, v3* half_extents, const HullView* hull);
HullTransform* hull_transform_inverse(HullTransform* out, const HullTransform* transform);
v3* hull_transform_point(v3* out, const HullTransform* transform, v3 p);
