// physics_geometry.h: small vector, segment, triangle and rotation kernels of the query, inertia
// and contact code. Read once per level build through physics_level.h.
// Callers: capsule contacts, shape inertia, triangle and box tests of this build.
// Threads: pure functions.
// Never: allocates or fails.

namespace QV_LEVEL_NS {

// The shortest rotation taking unit vector a onto unit vector b.
quat physics_quat_from_to(v3 a, v3 b);
// The closest point on segment P0-P1 (*on_p) and on segment Q0-Q1 (*on_q).
void physics_segment_closest_points(v3 p0, v3 p1, v3 q0, v3 q1, v3* on_p, v3* on_q);
// A unit vector perpendicular to v; zero for a vector too short to have one.
v3 physics_perpendicular(v3 v);
// v / |v| with |v| in *length; both zero when v . v is at most PHYSICS_NORMALIZE_MIN_SQ.
v3 physics_normalize_length(v3 v, f32* length);
// ((b - a) x (c - a)) . (d - a).
f32 physics_orient3d(v3 a, v3 b, v3 c, v3 d);
// 1 when the line through q along d meets the triangle (or its edges) with d on the side of the
// normal (p1 - p0) x (p2 - p0).
u32 physics_triangle_line_inside(const v3 triangle[3], v3 d, v3 q);
// The largest squared distance of a vertex from the vertex average.
f32 physics_triangle_radius_sq(const v3 triangle[3]);
// |n.x| h.x + |n.y| h.y + |n.z| h.z.
f32 physics_box_projected_radius(v3 n, v3 half_extents);
// Nine floats column by column (the images of the x, y and z axes) of a unit quaternion; a
// quaternion of four zeros gives the identity.
void physics_quat_to_matrix(quat q, f32 m[9]);
// The weights (*wa, *wb) of the point of line AB nearest the origin (unclamped); a segment shorter
// than 2^-23 picks the endpoint nearer the origin.
void physics_segment_origin_weights(v3 a, v3 b, f32* wa, f32* wb);

// Four lanes regardless of the build's width (the triangle tests work on groups of four).
struct Lane4 {
    alignas(16) f32 lane[4];
};
Lane4 physics_abs4(Lane4 a);
// Bit by bit.
Lane4 physics_and4(Lane4 a, Lane4 b);

}  // namespace QV_LEVEL_NS
