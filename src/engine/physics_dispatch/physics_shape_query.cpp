// physics_shape_query.cpp: the stateless shape queries, through the baseline build.
#include "engine/physics_dispatch/physics_shape_query.h"

namespace qv_sse42 {
// These declarations are written by hand and must match the baseline build's definitions exactly.
// A parameter type changed on one side only declares a different overload, which compiles here and
// then fails at link. The namespace keeps them apart from the public functions below, which have
// the same names and parameters.
aabb* physics_shape_aabb(aabb* out, const Collider* c, v3 position, quat rotation, f32 scale);
i32 physics_ray_convex(const Collider* target, const v3* origin, const v3* translation, f32 max_fraction,
                       PhysicsHit* out);
i32 physics_cast_convex(const Collider* target, const Collider* shape, const v3* position, const quat* rotation,
                        const v3* translation, f32 max_fraction, PhysicsHit* out);
i32 physics_is_deterministic(void);
i32 physics_distance_convex(const Collider* a, const Collider* b, const v3* position, const quat* rotation,
                            f32 max_distance, PhysicsClosestPoint* out);
}  // namespace qv_sse42

aabb* physics_shape_aabb(aabb* out, const Collider* collider, v3 position, quat rotation, f32 scale) {
    // The qv_sse42 qualifier is essential in each forwarder here: an unqualified call would find
    // the enclosing global function and recurse without end.
    return qv_sse42::physics_shape_aabb(out, collider, position, rotation, scale);
}

i32 physics_ray_convex(const Collider* target, const v3* origin, const v3* translation, f32 max_fraction,
                       PhysicsHit* out) {
    return qv_sse42::physics_ray_convex(target, origin, translation, max_fraction, out);
}

i32 physics_cast_convex(const Collider* target, const Collider* shape, const v3* position, const quat* rotation,
                        const v3* translation, f32 max_fraction, PhysicsHit* out) {
    return qv_sse42::physics_cast_convex(target, shape, position, rotation, translation, max_fraction, out);
}

// No world is passed, so the answer is the baseline build's own, whatever level a particular world
// runs at.
i32 physics_is_deterministic(void) {
    return qv_sse42::physics_is_deterministic();
}

i32 physics_distance_convex(const Collider* a, const Collider* b, const v3* position, const quat* rotation,
                            f32 max_distance, PhysicsClosestPoint* out) {
    return qv_sse42::physics_distance_convex(a, b, position, rotation, max_distance, out);
}
