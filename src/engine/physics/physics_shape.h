// physics_shape.h: per-collider geometry of this build (volume, centre, inertia per unit mass,
// bounding radius, scaling, identity hash), compounds and their builder, and the fixed-step clock.
// Read once per level build through physics_level.h.
// Callers: the world's mass update, bounds and queries; anything cooking compounds; the game loop
// (the clock).
// Threads: pure functions, except compound_build (allocates from the caller's allocator, logs) and
// the clock (each thread advances and reads only its own slot; it needs a thread context).
// Never: accepts a hull, mesh or compound collider with a null pointer; unknown kinds give the
// neutral results (volume 0, centre 0, zero inertia, radius 3.4028235e38, collider unchanged).

namespace QV_LEVEL_NS {

// Null after an ERROR line when the count is outside 1..255, a child is not a sphere, capsule, box
// or hull, or a child has no mass (volume x density not above 0, NaN included); nothing is
// allocated then. Otherwise two zero-filled allocations (children, then the record), both freed by
// the caller.
CompoundShape* compound_build(const CompoundChild* children, u32 count, Allocator* allocator);

f32 physics_shape_volume(const Collider* c);
v3 physics_shape_center(const Collider* c);
PrincipalInertia physics_shape_unit_inertia(const Collider* c);
// The per-unit-mass inertia of the simple kinds: a box's diagonal from its half extents, a
// sphere's 0.4 r^2, a capsule's values along and across a segment of length `length`.
v3* physics_box_unit_inertia(v3* out, v3 half_extents);
f32 physics_sphere_unit_inertia(f32 radius);
void physics_capsule_unit_inertia(f32 length, f32 radius, f32* axial, f32* transverse);
// The shapes' mass (densities honoured), centre and tensor entries 00, 11, 22, then 10, 20, 21.
PhysicsMassProperties physics_mass_properties(const PhysicsShapeDesc* shapes, u32 count);
f32 physics_shape_radius(const Collider* c, f32 scale);
Collider physics_shape_scaled(const Collider* c, f32 scale);
// Covers the geometry, filter, exclusion and scale (not the pose); pointers enter as addresses, so
// the value means something within one process only.
u64 physics_collider_hash(const Collider* c, PhysicsFilter filter, const u8 exclusion[16], f32 scale);
// The cooked mesh's local bounds (24 bytes at byte 112 of its root record).
aabb physics_mesh_bounds(const PhysicsMeshBlob* mesh);
// Child i of a compound collider placed by the compound's pose and scale.
void compound_child_transform(const Collider* compound, u32 child, v3 position, quat rotation, f32 scale,
                              v3* out_position, quat* out_rotation, f32* out_scale);

void physics_fixed_step_init(PhysicsFixedStep* clock, f32 rate, i32 max_steps);
// Steps to run now for the calling thread's slot (at most max_steps; the accumulator keeps at
// most one step).
i32 physics_fixed_step_advance(PhysicsFixedStep* clock, f32 frame_seconds);
// accumulator / step of the calling thread's slot: the blend between the last two steps.
f32 physics_fixed_step_alpha(const PhysicsFixedStep* clock);

}  // namespace QV_LEVEL_NS
