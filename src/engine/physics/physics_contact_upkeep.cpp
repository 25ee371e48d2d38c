// physics_contact_upkeep.cpp: the manifold reuse test and the carrying of mesh manifold state.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// cos^2 of 5 degrees: a quaternion dot of that size is a turn of less than 10 degrees.
static const f32 REUSE_TURN_COS_SQ = 0.99240386f;
static const f32 REUSE_TOUCHING = 0.049999997f;
static const f32 REUSE_APART = 0.02f;
// Between unit normals a dot of 0.995 is an angle of about 5.7 degrees.
static const f32 CARRY_NORMAL_DOT = 0.995f;

u32 physics_contact_can_reuse(u32 contact_flags, quat stored_a, quat stored_b, v3 stored_relative,
                              const PhysicsReuseBody* body_a, const PhysicsReuseBody* body_b, quat relative_rotation,
                              v3 relative_position) {
    if ((body_a->sim_flags | body_b->sim_flags) & 1u) return 0;
    // The stored rotations and relative position mean nothing without this flag, so it is tested
    // before they are used.
    if (!(contact_flags & PHYSICS_CONTACT_POSE_KEPT)) return 0;
    f32 d = (contact_flags & PHYSICS_CONTACT_TOUCHING) ? REUSE_TOUCHING : REUSE_APART;
    f32 turn_a = physics_quat_dot(stored_a, body_a->rotation), turn_b = physics_quat_dot(stored_b, body_b->rotation);
    // The dots are squared because q and -q are the same rotation. The negated comparisons also
    // turn a NaN into a full update.
    if (!(turn_a * turn_a > REUSE_TURN_COS_SQ) || !(turn_b * turn_b > REUSE_TURN_COS_SQ)) return 0;
    f32 m = physics_vec3_dist(relative_position, stored_relative);
    // Passing this test leaves d - m positive, which the squared comparison at the end relies on.
    if (!(m * m < d * d)) return 0;
    // The relative turn since the update, swept over the larger of the two bodies' extents.
    quat stored_relative_rotation = physics_quat_mul(physics_quat_conj(stored_a), stored_b);
    quat delta = physics_quat_mul(physics_quat_conj(stored_relative_rotation), relative_rotation);
    v3 e = physics_vec3_max(body_a->extent, body_b->extent);
    v3 turn = {physics_absf(delta.x), physics_absf(delta.y), physics_absf(delta.z)};
    v3 r = physics_cross_extent(turn, e);
    f32 room = d - m;
    // The vector part of delta holds the sine of half the turn, so a small turn moves a point by
    // about twice r, hence 4 on the squares. With d = 0.05 and m = 0.03 the room is 0.02, and r
    // must be shorter than 0.01.
    return room * room > 4.0f * physics_vec3_len_sq(r);
}

// The pairing is greedy: an earlier new manifold can take an old one that would suit a later one
// better, so the order of `fresh` affects the result.
void physics_mesh_manifolds_carry(PhysicsMeshContactManifold* fresh, u32 fresh_count,
                                  const PhysicsMeshContactManifold* old, u32 old_count, u8* matched) {
    for (u32 k = 0; k < old_count; k++) matched[k] = 0;
    for (u32 i = 0; i < fresh_count; i++) {
        PhysicsMeshContactManifold* m = &fresh[i];
        u32 best = old_count;
        f32 best_dot = CARRY_NORMAL_DOT;
        for (u32 k = 0; k < old_count; k++) {
            if (matched[k]) continue;
            f32 dot = physics_vec3_dot(old[k].normal, m->normal);
            if (dot > best_dot) {
                best_dot = dot;
                best = k;
            }
        }
        // Without a partner the manifold keeps the friction state and impulses the caller gave it.
        if (best == old_count) continue;
        matched[best] = 1;
        const PhysicsMeshContactManifold* o = &old[best];
        for (u32 f = 0; f < 4; f++) m->friction_state[f] = o->friction_state[f];
        u32 used = 0;  // bit j: old point j already gave its impulse
        u32 old_points = o->count < 4 ? o->count : 4;
        for (u32 j = 0; j < m->count && j < 4; j++) {
            PhysicsMeshContactPoint* p = &m->points[j];
            for (u32 q = 0; q < old_points; q++) {
                // Two new points with the same id and triangle cannot both take one old impulse;
                // with a single old match the second keeps its own value.
                if ((used >> q) & 1u) continue;
                if (o->points[q].id != p->id || o->points[q].triangle != p->triangle) continue;
                p->normal_impulse = o->points[q].normal_impulse;
                used |= 1u << q;
                break;
            }
        }
    }
}

}  // namespace QV_LEVEL_NS
