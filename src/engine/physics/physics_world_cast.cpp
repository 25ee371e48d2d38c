// physics_world_cast.cpp: the world's ray and shape casts (slots 56 and 57) over both trees.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

namespace {

// Casts a ray or a convex shape through the world and keeps the nearest hit. The entry points fill
// a WorldCast and hand it to world_cast_run, which walks the static tree and then the awake tree.
// For a shape the walk reaches, world_cast_visit runs the exact test in that shape's own frame and
// stores a better hit back in the WorldCast. The fraction it returns shortens the rest of the
// walk. A null world gives 0, and the caller's hit is written only when something was found.
struct WorldCast {
    PhysicsWorld* world;
    v3 origin;
    v3 translation;
    u64 filter;
    const Collider* shape;  // null for a ray
    quat rotation;
    PhysicsQueryHit kept;
    u32 found;
};

// One proxy: the filter, the exact test in the shape's frame, the hit kept when it is the first or
// strictly nearer; the kept fraction clips the rest of the walk.
f32 world_cast_visit(f32 fraction, u32, u64 user, void* context) {
    WorldCast* c = (WorldCast*)context;
    PhysicsWorld* w = c->world;
    u32 index = (u32)user;
    const PhysicsShapeRecord* s = &w->shapes[index];
    PhysicsFilter own = {s->category, s->mask, s->group};
    if (!physics_query_filter_test(&own, c->filter)) return fraction;
    v3 p;
    quat q;
    physics_shape_body_pose(w, index, &p, &q);
    // The conjugate taken next is the inverse rotation only for a unit quaternion, so the
    // normalisation has to come first.
    q = physics_quat_normalize(q);
    quat inv = physics_quat_conj(q);
    v3 o = physics_quat_rotate_unit(inv, physics_vec3_sub(c->origin, p));
    // The translation is a displacement, so it is rotated but not shifted by p. The change of
    // frame keeps lengths, so a fraction measured in the shape's frame holds in the world as well.
    v3 t = physics_quat_rotate_unit(inv, c->translation);
    Collider target;
    physics_shape_geometry(w, s, &target);
    const PhysicsMeshBlob* mesh =
        s->kind == ColliderType_TriMesh ? (const PhysicsMeshBlob*)(uintptr_t)w->geometry_refs[s->geometry[0]] : nullptr;
    PhysicsHit h;
    i32 got;
    if (c->shape) {
        quat r = physics_quat_mul(inv, c->rotation);
        if (mesh)
            got = physics_cast_mesh(mesh, c->shape, &o, &r, &t, fraction, &h);
        else if (s->kind == ColliderType_Terrain)
            got = physics_cast_terrain(&target.terrain, c->shape, &o, &r, &t, fraction, &h);
        else
            got = physics_cast_convex(&target, c->shape, &o, &r, &t, fraction, &h);
    } else {
        if (mesh)
            got = physics_ray_mesh(mesh, &o, &t, fraction, &h);
        else if (s->kind == ColliderType_Terrain)
            got = physics_ray_terrain(&target.terrain, &o, &t, fraction, &h);
        else
            got = physics_ray_convex(&target, &o, &t, fraction, &h);
    }
    // An equal fraction does not replace the kept hit: with 0.4 kept, another hit at 0.4 returns
    // 0.4 and changes nothing. The static tree is walked first, so its hit wins such a tie.
    if (!got || (c->found && !(h.fraction < c->kept.hit.fraction))) return c->found ? c->kept.hit.fraction : fraction;
    PhysicsHandle body = physics_body_handle(w, s->body);
    c->kept.shape = PhysicsShapeRef{(u32)body, (u32)(body >> 32), s->key};
    c->kept.hit = PhysicsHit{h.fraction, physics_quat_rotate_unit(q, h.normal),
                             physics_vec3_add(physics_quat_rotate_unit(q, h.point), p), h.feature};
    c->found = 1;
    return h.fraction;
}

// The static tree with the full length, then (unless a hit at 0 ends it) the awake tree clipped.
u32 world_cast_run(WorldCast* c, v3 start, v3 half_extents, PhysicsQueryHit* hit) {
    u64 mask = c->filter ? c->filter >> 32 : 0xFFFFFFFFull;
    physics_tree_cast(&c->world->static_tree, start, half_extents, c->translation, 1.0f, mask, 0, world_cast_visit, c);
    if (!(c->found && !(c->kept.hit.fraction > 0.0f))) {
        physics_tree_cast(&c->world->awake_tree, start, half_extents, c->translation,
                          c->found ? c->kept.hit.fraction : 1.0f, mask, 0, world_cast_visit, c);
    }
    if (c->found) *hit = c->kept;
    return c->found;
}

}  // namespace

u32 physics_world_raycast(::PhysicsWorld* world, v3 origin, v3 translation, u64 filter, PhysicsQueryHit* hit) {
    if (!world) return 0;
    WorldCast c = {physics_world_of(world), origin, translation, filter, nullptr, physics_quat_identity(), {}, 0};
    return world_cast_run(&c, origin, v3{0, 0, 0}, hit);
}

u32 physics_world_cast_basic(::PhysicsWorld* world, const Collider* shape, v3 position, quat rotation, v3 translation,
                             u64 filter, PhysicsQueryHit* hit) {
    if (!world) return 0;
    // The first test relies on the numeric order of the ColliderType values; a hull passes only
    // with its hull pointer set.
    if (!shape || !(shape->type <= ColliderType_Box || (shape->type == ColliderType_Hull && shape->hull.hull))) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: a sphere, capsule, box or hull shape", fmt_arg("physics_world_cast"));
        return 0;
    }
    quat r = physics_quat_normalize(rotation);
    aabb box;
    physics_shape_aabb(&box, shape, position, r, 1.0f);
    v3 centre = physics_vec3_scale(physics_vec3_add(box.min, box.max), 0.5f);
    // The cast keeps the shape's position and not the box centre, because the exact test places
    // the shape by it. The centre serves the tree walk alone.
    WorldCast c = {physics_world_of(world), position, translation, filter, shape, r, {}, 0};
    return world_cast_run(&c, centre, physics_vec3_sub(box.max, centre), hit);
}

}  // namespace QV_LEVEL_NS
