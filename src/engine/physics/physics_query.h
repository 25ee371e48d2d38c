// physics_query.h: stateless queries against one convex collider (sphere, capsule, box, hull) in
// the collider's own frame: rays, shape casts along a translation, overlaps, the point distance
// and closest point, and the helpers they share (closed-form rays and overlaps, the hull's plane
// clip, the query filter word, the slide-plane solve and velocity clip). Read once per level build
// through physics_level.h.
// Callers: query batches and world queries, the sensor stage, wheel rays, the netcode's hitbox
// tests (which carry world-space queries into the hitbox's frame and the hit back).
// Threads: pure functions; any number of threads at once.
// Never: allocates or keeps state. A miss returns 0 and leaves the output untouched. Public entries
// refuse unsupported kinds, non-finite max_fraction and positions, rotations, translations, radii
// and collider values that are not finite or out of range (lengths above 1e6, rotation components
// above 2) with one ERROR line in "physics" and result 0. Rotations are used
// unnormalised (all-zero means the identity); callers pass unit quaternions.

namespace QV_LEVEL_NS {

// ---- Public entries (1 for a hit or an overlap) ----

i32 physics_ray_convex(const Collider* target, const v3* origin, const v3* translation, f32 max_fraction,
                       PhysicsHit* out);
i32 physics_cast_convex(const Collider* target, const Collider* shape, const v3* position, const quat* rotation,
                        const v3* translation, f32 max_fraction, PhysicsHit* out);
i32 physics_overlap_convex(const Collider* target, const Collider* shape, const v3* position, const quat* rotation);

// The compare form of a query filter word (category high, mask low); 0 is category 1, every mask bit.
u64 physics_query_filter_bits(u64 filter);
i32 physics_query_filter_test(const PhysicsFilter* filter, u64 query_filter);
// Pushes `start` out of the planes (at most 20 Gauss-Seidel passes, each plane keeping 0.005 of
// penetration and its push within [0, max_push]); writes every plane's push.
PhysicsSlideResult* physics_solve_planes(PhysicsSlideResult* out, const v3* start, PhysicsSlidePlane* planes,
                                         u32 count);
// Removes from *velocity the parts driving into the blocking planes that pushed; copies it to out.
v3* physics_clip_velocity(v3* out, v3* velocity, const PhysicsSlidePlane* planes, u32 count);

// ---- Routines of the entries ----

PhysicsHit physics_hit_make(f32 fraction, v3 normal, v3 point);
// The rotation matrix of a raw quaternion as three columns (identity for all zeros).
void physics_query_axes(const quat* q, f32 axes[9]);
// Lengths a query accepts: beyond this the products of the GJK and clipping code (fourth powers of
// lengths) could overflow to infinity and NaN; the working range is far inside it.
constexpr f32 PHYSICS_QUERY_MAX_LENGTH = 1e6f;
// 1 when every value is finite and within PHYSICS_QUERY_MAX_LENGTH in magnitude.
i32 physics_query_in_range(const f32* values, u32 count);
// 1 when every component is finite and at most 2 in magnitude (unit quaternions with room for
// rounding; a larger one would scale every point it turns).
i32 physics_query_rotation_in_range(const quat* q);
// A cast's placement, motion and maximum fraction within range (the convex and mesh casts).
i32 physics_query_cast_in_range(const v3* position, const quat* rotation, const v3* translation, f32 max_fraction);
// The numbers of a convex collider a query reads (centre, points, radius, half sizes, hull scale
// and the scaled hull's reach) within range; other kinds pass: the kind checks answer them.
i32 physics_collider_in_range(const Collider* collider);

i32 physics_ray_sphere(v3 centre, f32 radius, v3 origin, v3 translation, f32 max_fraction, PhysicsHit* out);
i32 physics_ray_capsule(v3 a, v3 b, f32 radius, v3 origin, v3 translation, f32 max_fraction, PhysicsHit* out);
// The first t at which the ray meets the capsule; 0 from inside, 3.4028235e38 for a miss.
f32 physics_ray_capsule_toi(v3 origin, v3 translation, v3 start, v3 segment, f32 segment_sq, f32 radius_sq);
i32 physics_ray_box(v3 centre, v3 half_extents, v3 origin, v3 translation, f32 max_fraction, PhysicsHit* out);
// A hull ray honours max_fraction above 1 like every other kind.
i32 physics_ray_hull(const PhysicsHullBlob* hull, f32 scale, v3 origin, v3 translation, f32 max_fraction,
                     PhysicsHit* out);
// Clips a ray in the hull's unscaled frame against planes [first, end), four columns entries at a
// time (the columns are padded to four; lanes past the plane count never bound or reject).
void physics_ray_planes(PhysicsPlaneClip* out, const HullPlane* planes, const f32* nx, const f32* ny, const f32* nz,
                        u32 first, u32 end, u32 plane_count, v3 origin, v3 translation);
void physics_gather_plane_offsets(f32 out[4], const HullPlane* planes, u32 first, u32 plane_count);
i32 physics_cast_sphere_box(v3 box_centre, v3 half_extents, v3 centre, f32 radius, v3 translation, f32 max_fraction,
                            PhysicsHit* out);
// A axis-aligned, B oriented by `axes` (three unit columns); touching counts as overlap.
i32 physics_box_box_overlap(v3 centre_a, v3 half_a, v3 centre_b, const f32 axes[9], v3 half_b);
i32 physics_sphere_box_overlap(v3 centre, f32 radius, v3 box_centre, const f32 axes[9], v3 half_extents);
f32 physics_segment_segment_distance_sq(v3 p1, v3 q1, v3 p2, v3 q2);

// ---- Distances and closest points ----

// The signed distance of shape B (placed by position and rotation in A's frame) from shape A, with
// the unit normal from A toward B and the point on A's surface: 1 when within max_distance.
i32 physics_distance_convex(const Collider* a, const Collider* b, const v3* position, const quat* rotation,
                            f32 max_distance, PhysicsClosestPoint* out);
// Signed distance of a point from the shape's surface (negative inside) and, when `normal` is not
// null, the unit normal: 1 when within max_distance.
i32 physics_point_distance_convex(const Collider* shape, const v3* point, f32 max_distance, f32* distance, v3* normal);
// The closest point of the shape; a point inside gives {0, zero normal, the point, -1}, written
// always and answered 1 when max_distance >= 0.
i32 physics_closest_point_convex(const Collider* shape, const v3* point, f32 max_distance, PhysicsClosestPoint* out);

// The point-set proxy of a placed sphere, capsule, box or hull (points from the allocator).
PhysicsDistanceProxy* physics_distance_proxy(PhysicsDistanceProxy* out, const Collider* shape, const v3* position,
                                             const quat* rotation, Allocator* allocator);
// One GJK run written with a keep-the-closer rule; 1 when the cores overlap.
i32 physics_distance_proxies(const PhysicsDistanceProxy* a, const PhysicsDistanceProxy* b, i32 feature,
                             PhysicsClosestPoint* out, i32* have_result);
// The exact signed distance of two shapes whose cores overlap: a capsule and a box or hull through
// their separating axes, other pairs through the contact routines.
i32 physics_distance_overlap(const Collider* a, const Collider* b, const v3* position, const quat* rotation,
                             Allocator* allocator, PhysicsClosestPoint* out);
// A hull view of a box or a scaled hull (0 for other kinds, a missing hull or a scale not above 0).
i32 physics_collider_hull_view(const Collider* shape, Allocator* allocator, HullView* out);
v3* physics_hull_closest_point(v3* out, const PhysicsHullBlob* hull, f32 scale, const v3* point, i32* inside);
v3* physics_segment_closest_point(v3* out, const v3* a, const v3* b, const v3* point);
// 1: the physics is built without fast floating-point arithmetic.
i32 physics_is_deterministic(void);

}  // namespace QV_LEVEL_NS
