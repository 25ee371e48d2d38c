// physics_shape_query.h: the stateless shape queries for callers outside a world: the world box of
// a collider at a pose, a ray or a swept convex shape against one convex collider in that
// collider's frame, the distance of a placed convex shape from one, and whether the build is
// deterministic. They reach the baseline build's routines: every level gives the same bits, and
// these take no world whose table could choose one.
// Callers: the netcode's lag compensation (hitbox tests, overlaps and reach) and its runtime (the
// build check).
// Threads: pure functions; any number of threads at once.
// Never: allocates or keeps state; is included by a level build (its own namespace has routines of
// these names, which argument-dependent lookup would then find twice).
#pragma once

#include "engine/physics_collision/physics_collider.h"

// World box of a collider at (position, rotation, scale); kinds outside the eight give a zero box.
aabb* physics_shape_aabb(aabb* out, const Collider* collider, v3 position, quat rotation, f32 scale);
// 1 for a hit within max_fraction of the translation (out filled); 0 for a miss or a refused
// query (ERROR in "physics"), out untouched.
i32 physics_ray_convex(const Collider* target, const v3* origin, const v3* translation, f32 max_fraction,
                       PhysicsHit* out);
i32 physics_cast_convex(const Collider* target, const Collider* shape, const v3* position, const quat* rotation,
                        const v3* translation, f32 max_fraction, PhysicsHit* out);
// 1 when the physics is built without fast floating-point arithmetic, so peers of other builds
// simulate alike.
i32 physics_is_deterministic(void);
// Signed distance of shape b, placed by position and rotation in a's frame, from a (at most 0 when
// they overlap), the unit normal from a toward b and the point on a: 1 when within max_distance;
// 0 otherwise or for a refused query (ERROR in "physics"), out untouched.
i32 physics_distance_convex(const Collider* a, const Collider* b, const v3* position, const quat* rotation,
                            f32 max_distance, PhysicsClosestPoint* out);
