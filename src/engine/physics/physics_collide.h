// physics_collide.h: contact manifolds of the convex pairs with a sphere or a capsule: sphere and
// sphere, capsule and sphere, two capsules, hull and sphere, hull and capsule. Read once per level
// build through physics_level.h. Hull against hull and the clipping they share live in the
// collision unit (hull_contact.h).
// Callers: the world's shape-pair collide (A is always the higher kind: sphere, capsule, box or
// hull), the shape distance queries with margin 0.
// Threads: pure over the caller's records; the hull routines also write the pair's simplex cache.
// Never: allocates or logs. B is placed in A's frame by a translation and a unit quaternion; every
// output is in A's frame with the normal from A toward B.

namespace QV_LEVEL_NS {

void physics_collide_spheres(const SphereCollider* a, const SphereCollider* b, v3 translation, quat rotation,
                             f32 margin, PhysicsManifold* out);
void physics_collide_capsule_sphere(const CapsuleSegment* a, const SphereCollider* b, v3 translation, quat rotation,
                                    f32 margin, PhysicsManifold* out);
// Crossing axes (closest points closer than 5e-5) and segments shorter than 0.005 still give one
// point: the normal is the closest points' difference, else the axes' cross product, else a
// perpendicular of A's axis (B's when A is a point, +y for two points).
void physics_collide_capsules(const CapsuleSegment* a, const CapsuleSegment* b, v3 translation, quat rotation,
                              f32 margin, PhysicsManifold* out);
// The simplex cache warm-starts the GJK run and is zeroed when the pair is beyond radius + margin.
void physics_collide_hull_sphere(const HullView* a, const SphereCollider* b, v3 translation, quat rotation, f32 margin,
                                 PhysicsSimplexCache* cache, PhysicsManifold* out);
void physics_collide_hull_capsule(const HullView* a, const CapsuleSegment* b, v3 translation, quat rotation, f32 margin,
                                  PhysicsSimplexCache* cache, PhysicsManifold* out);

}  // namespace QV_LEVEL_NS
