// physics_filter.cpp: the shape-pair collision rule, the joint test and the two dispatch slots
// that ask it for shapes and for bodies.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

static inline PhysicsFilter physics_shape_filter(const PhysicsShapeRecord* s) {
    return PhysicsFilter{s->category, s->mask, s->group};
}

static inline u32 physics_shape_is_mesh_like(const PhysicsShapeRecord* s) {
    return s->kind == ColliderType_Terrain || s->kind == ColliderType_TriMesh;
}

// The tests on the records themselves come first and the walk over a joint list last, so most
// rejections never touch the joints.
u32 physics_shape_pair_filter(PhysicsWorld* world, u32 a, u32 b) {
    const PhysicsShapeRecord* sa = &world->shapes[a];
    const PhysicsShapeRecord* sb = &world->shapes[b];
    if (sa->body == sb->body) return 0;
    if (physics_shape_is_mesh_like(sa) && physics_shape_is_mesh_like(sb)) return 0;
    if ((sa->shape_flags | sb->shape_flags) & PHYSICS_SHAPE_SENSOR) return 0;
    // At least one of the two bodies must be dynamic.
    if (world->cold[sa->body].type != PHYSICS_BODY_DYNAMIC && world->cold[sb->body].type != PHYSICS_BODY_DYNAMIC)
        return 0;
    if (!physics_shape_filters_pass(sa, sb)) return 0;
    return physics_joint_filter(world, sa->body, sb->body);
}

u32 physics_shape_filters_pass(const PhysicsShapeRecord* sa, const PhysicsShapeRecord* sb) {
    // An equal non-zero group settles the pair before the masks are looked at: -2 with -2 fails
    // and 3 with 3 passes whatever the masks say, while 3 with -3 goes on to them.
    if (sa->group == sb->group && sa->group != 0) return sa->group > 0;
    PhysicsFilter fa, fb;
    // Resolved first, because a raw 0/0 filter would fail against everything. Such a shape against
    // category 2, mask 1 acts as category 1, mask all ones, and passes both ways.
    physics_filter_resolve(&fa, physics_shape_filter(sa));
    physics_filter_resolve(&fb, physics_shape_filter(sb));
    return (fa.category & fb.mask) != 0 && (fb.category & fa.mask) != 0;
}

u32 physics_joint_filter(PhysicsWorld* world, u32 body_a, u32 body_b) {
    // Walk the shorter list; on equal counts the second body's.
    u32 self = world->cold[body_a].joint_count < world->cold[body_b].joint_count ? body_a : body_b;
    u32 other = self == body_a ? body_b : body_a;
    // An edge is twice the joint index plus the side this body holds. Edge 7 is joint 3 with this
    // body as B, so the far body is A and the walk goes on through next_b. A negative edge ends
    // the list.
    for (i32 edge = world->cold[self].joint_head; edge >= 0;) {
        const PhysicsJoint* j = &world->joints[edge >> 1];
        u32 side = (u32)edge & 1;
        u32 far_body = side ? j->body_a : j->body_b;
        // A joint with bit 0 set does not settle the answer; a later joint between the same bodies
        // can still forbid the contact.
        if (!(j->type_flags & 1u) && far_body == other) return 0;
        edge = side ? j->next_b : j->next_a;
    }
    return 1;
}

u32 physics_shapes_should_collide(::PhysicsWorld* handle, PhysicsShapeRef a, PhysicsShapeRef b) {
    PhysicsWorld* world = physics_world_of(handle);
    // Both bodies must check out before the shape references are turned into indices.
    if (!physics_body_entry_live(world, physics_shape_ref_body(a)) ||
        !physics_body_entry_live(world, physics_shape_ref_body(b)))
        return 0;
    u32 sa = physics_shape_index(world, a), sb = physics_shape_index(world, b);
    if (sa == PHYSICS_NONE || sb == PHYSICS_NONE) return 0;
    return physics_shape_pair_filter(world, sa, sb);
}

u32 physics_bodies_should_collide(::PhysicsWorld* handle, PhysicsHandle a, PhysicsHandle b) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!physics_body_entry_live(world, a) || !physics_body_entry_live(world, b)) return 0;
    // Tries each shape of A against each of B until one pair passes. A body without shapes gives
    // 0, and so does a body against itself, since the pair rule refuses shapes of one body.
    for (i32 s = world->cold[(u32)a].first_shape; s >= 0; s = world->shapes[s].next_shape)
        for (i32 t = world->cold[(u32)b].first_shape; t >= 0; t = world->shapes[t].next_shape)
            if (physics_shape_pair_filter(world, (u32)s, (u32)t)) return 1;
    return 0;
}

}  // namespace QV_LEVEL_NS
