// physics_filter.h: the one rule that decides whether two shapes of a world may ever touch:
// bodies, shape kinds, sensors, body types, groups, category and mask, and joints between the bodies.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: the broadphase before contact creation, the world validation, world queries (the
// category-and-mask half), the sensor stage (the group, category and mask half), and dispatch slots
// 27 and 28.
// Threads: reads only; safe on many lanes while the world's bodies, shapes and joints hold still.
// Never: logs or changes anything; reads a record through a handle that did not check out.

namespace QV_LEVEL_NS {

// A filter whose category and mask are both 0 acts as category 1, mask all ones.
static inline u32 physics_filter_category(PhysicsFilter filter) {
    return filter.category == 0 && filter.mask == 0 ? 1u : filter.category;
}
static inline void physics_filter_resolve(PhysicsFilter* out, PhysicsFilter filter) {
    u32 defaulted = filter.category == 0 && filter.mask == 0;
    *out = PhysicsFilter{defaulted ? 1u : filter.category, defaulted ? 0xFFFFFFFFu : filter.mask, filter.group};
}
// A query's filter (category low 32 bits, mask high; 0 as category 1, mask all ones) against a
// shape's: groups, body types, sensors and joints play no part.
static inline u32 physics_query_filter_pass(u64 query, PhysicsFilter shape) {
    if (query == 0) query = 0xFFFFFFFF00000001ull;
    PhysicsFilter s;
    physics_filter_resolve(&s, shape);
    return (s.mask & (u32)query) != 0 && (s.category & (u32)(query >> 32)) != 0;
}

// 1 when shapes a and b (indices of live shapes) may collide.
u32 physics_shape_pair_filter(PhysicsWorld* world, u32 a, u32 b);
// The two shapes' own filters: an equal non-zero group passes when positive and fails otherwise;
// else each category must meet the other's mask. Sensors test their visitors with this alone.
u32 physics_shape_filters_pass(const PhysicsShapeRecord* a, const PhysicsShapeRecord* b);
// 0 when a joint without collide_connected links bodies a and b, else 1.
u32 physics_joint_filter(PhysicsWorld* world, u32 body_a, u32 body_b);
u32 physics_shapes_should_collide(::PhysicsWorld* world, PhysicsShapeRef a, PhysicsShapeRef b);
u32 physics_bodies_should_collide(::PhysicsWorld* world, PhysicsHandle a, PhysicsHandle b);

}  // namespace QV_LEVEL_NS
