// physics_mesh_prepare.cpp: a convex shape described in a mesh's frame, the pair's triangle cache,
// and sphere culling of a leaf of eight triangles.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Columns times coordinates.
static v3 prepare_rotate(const f32 m[9], v3 p) {
    return v3{m[0] * p.x + m[3] * p.y + m[6] * p.z, m[1] * p.x + m[4] * p.y + m[7] * p.z,
              m[2] * p.x + m[5] * p.y + m[8] * p.z};
}

// The box of a local box (centre m, half extent e) placed by rotation and position.
static void prepare_box(MeshCollideShape* shape, const f32 rotation[9], v3 position, v3 m, v3 e) {
    // The centre moves like any point, while the half extents go through the absolute matrix,
    // which gives the tightest axis-aligned box around the turned one. A unit cube of half extent
    // 1 turned 45 degrees about z reaches 1.414 in x and y and 1 in z.
    v3 centre = physics_vec3_add(position, prepare_rotate(rotation, m));
    v3 reach = {physics_absf(rotation[0]) * e.x + physics_absf(rotation[3]) * e.y + physics_absf(rotation[6]) * e.z,
                physics_absf(rotation[1]) * e.x + physics_absf(rotation[4]) * e.y + physics_absf(rotation[7]) * e.z,
                physics_absf(rotation[2]) * e.x + physics_absf(rotation[5]) * e.y + physics_absf(rotation[8]) * e.z};
    shape->lower = physics_vec3_sub(centre, reach);
    shape->upper = physics_vec3_add(centre, reach);
}

u32 physics_mesh_shape_prepare(MeshCollideShape* shape, const Collider* collider, const f32 rotation[9], v3 position,
                               quat to_local_rotation, v3 to_local_translation, Allocator* allocator) {
    // On a 0 return the record is only partly filled (kind, unit scale, an undivided matrix), so
    // the caller must not go on with it.
    __builtin_memset(shape, 0, sizeof *shape);
    shape->kind = (u32)collider->type;
    shape->scale = 1.0f;
    physics_quat_to_matrix(to_local_rotation, shape->to_local);
    switch (collider->type) {
        case ColliderType_Sphere: {
            f32 r = collider->sphere.radius;
            shape->in_mesh_space = 1;
            // Two forms are kept: rotated_a, relative to the shape's origin, goes to the triangle
            // builder, and point_a, in the mesh frame, serves the box and the sphere cull.
            shape->rotated_a = prepare_rotate(rotation, collider->sphere.center);
            shape->point_a = physics_vec3_add(position, shape->rotated_a);
            shape->radius = r;
            shape->lower = physics_vec3_sub(shape->point_a, physics_vec3_splat(r));
            shape->upper = physics_vec3_add(shape->point_a, physics_vec3_splat(r));
            break;
        }
        case ColliderType_Capsule: {
            f32 r = collider->capsule.radius;
            shape->in_mesh_space = 1;
            shape->rotated_a = prepare_rotate(rotation, collider->capsule.point_a);
            shape->rotated_b = prepare_rotate(rotation, collider->capsule.point_b);
            shape->point_a = physics_vec3_add(position, shape->rotated_a);
            shape->point_b = physics_vec3_add(position, shape->rotated_b);
            shape->radius = r;
            shape->lower = physics_vec3_sub(physics_vec3_min(shape->point_a, shape->point_b), physics_vec3_splat(r));
            shape->upper = physics_vec3_add(physics_vec3_max(shape->point_a, shape->point_b), physics_vec3_splat(r));
            break;
        }
        case ColliderType_Box:
        case ColliderType_Hull: {
            f32 s = 1.0f;
            if (collider->type == ColliderType_Box) {
                physics_box_hull(&shape->hull, collider->box.center, collider->box.half_size, allocator);
            } else {
                s = collider->hull.scale;
                // Written as !(s > 0) so that a NaN scale is refused along with zero and negative
                // ones; the division by scale at the end depends on it.
                if (!collider->hull.hull || !(s > 0.0f)) return 0;
                shape->hull = hull_view_from_blob(collider->hull.hull);
                shape->scale = s;
            }
            v3 lo = shape->hull.bounds.min, hi = shape->hull.bounds.max;
            // Halving and scaling are done in one factor. Bounds from -1 to 3 at scale 2 give
            // centre 2 and half extent 4, which is -2 to 6.
            v3 m = physics_vec3_scale(physics_vec3_add(lo, hi), 0.5f * s);
            v3 e = physics_vec3_scale(physics_vec3_sub(hi, lo), 0.5f * s);
            prepare_box(shape, rotation, position, m, e);
            break;
        }
        default:
            return 0;
    }
    // Mesh points map straight into the unscaled hull frame.
    f32 inv = 1.0f / shape->scale;
    // A hull point y lies at R (s y) + p in the mesh, so going back divides both the rotated point
    // and the translation by s; scaling only one of them would shift the triangles.
    for (u32 i = 0; i < 9; i++) shape->to_local[i] *= inv;
    shape->to_local_t = physics_vec3_scale(to_local_translation, inv);
    return 1;
}

// ---- Triangle cache ----

void physics_triangle_cache_reset(TriangleCache* cache, TriangleCacheEntry* entries) {
    // Inverted extremes contain no box, so the first update cannot take the early return and has
    // to gather.
    cache->lower = physics_vec3_splat(3.40282347e38f);
    cache->upper = physics_vec3_splat(-3.40282347e38f);
    cache->entries = entries;
    cache->count = 0;
    cache->overflow_logged = 0;
}

// Terrain gather: ids and corners of the walk's triangles, one past the cap so that an overflow
// shows.
struct CacheTerrainGather {
    u32* ids;
    v3* corners;
    u32 count;
};

static i32 cache_terrain_visit(u32 triangle, const v3* a, const v3* b, const v3* c, void* user) {
    CacheTerrainGather* g = (CacheTerrainGather*)user;
    g->ids[g->count] = triangle;
    // The corner array has no room for the one extra id, so that triangle is only counted.
    if (g->count < TRIANGLE_CACHE_CAPACITY) {
        g->corners[3 * g->count] = *a;
        g->corners[3 * g->count + 1] = *b;
        g->corners[3 * g->count + 2] = *c;
    }
    g->count++;
    // Still asks for more at exactly the cap: the 257th triangle is stored as an id, and the walk
    // then gets 0 and stops.
    return g->count <= TRIANGLE_CACHE_CAPACITY;
}

v3* physics_triangle_cache_update(const PhysicsMeshSource* source, TriangleCache* cache, aabb box,
                                  Allocator* allocator) {
    // A box from 0 to 1 was gathered as -0.07 to 1.07, so moving to 0.05 to 1.05 keeps the list
    // and moving to 0.1 to 1.1 gathers again. The old bounds are tested, so this has to precede
    // their update.
    if (physics_aabb_contains(aabb{cache->lower, cache->upper}, box)) return nullptr;
    cache->lower = physics_vec3_sub(box.min, physics_vec3_splat(TRIANGLE_CACHE_GROWTH));
    cache->upper = physics_vec3_add(box.max, physics_vec3_splat(TRIANGLE_CACHE_GROWTH));
    aabb grown = {cache->lower, cache->upper};

    // One id past the cap tells a full box from an overflowing one.
    u32* ids = (u32*)allocator->alloc(allocator->user, 4ull * (TRIANGLE_CACHE_CAPACITY + 1), 16, 0);
    v3* corners = nullptr;
    u32 found;
    if (source->terrain) {
        corners = (v3*)allocator->alloc(allocator->user, sizeof(v3) * 3 * TRIANGLE_CACHE_CAPACITY, 16, 0);
        CacheTerrainGather g = {ids, corners, 0};
        physics_terrain_triangles(source->terrain, &grown, cache_terrain_visit, &g);
        found = g.count;
    } else {
        // Asks for one more than is kept, so that a count of 257 reveals the overflow.
        found = physics_mesh_gather_triangles(source->mesh, &grown, ids, TRIANGLE_CACHE_CAPACITY + 1);
    }
    if (found > TRIANGLE_CACHE_CAPACITY) {
        if (!cache->overflow_logged)
            PHYSICS_LOG(OS_LOG_WARN,
                        "physics_triangle_cache_update: more than % triangles lie in a shape's box; the rest are not "
                        "collided with it",
                        fmt_arg(TRIANGLE_CACHE_CAPACITY));
        cache->overflow_logged = 1;
        // Drops the probing id. It runs on every overflow, while the warning is written only until
        // the flag is set.
        found = TRIANGLE_CACHE_CAPACITY;
    }

    // Both lists ascend: one forward cursor over the old list finds every id found again.
    TriangleCacheEntry* fresh =
        (TriangleCacheEntry*)allocator->alloc(allocator->user, sizeof(TriangleCacheEntry) * (found + 1), 16, 0);
    // The new list is built apart because the old entries are still being read. With old ids 3, 7,
    // 9 and new ids 5, 7, 10, the cursor rests on 7 for id 5 (new), matches 7 and carries its
    // state, then runs off the end for 10 (new). An unsorted list would silently lose state.
    u32 old = 0;
    for (u32 i = 0; i < found; i++) {
        while (old < cache->count && cache->entries[old].triangle < ids[i]) old++;
        if (old < cache->count && cache->entries[old].triangle == ids[i]) {
            fresh[i] = cache->entries[old];
        } else {
            __builtin_memset(&fresh[i], 0, sizeof fresh[i]);
            fresh[i].triangle = ids[i];
        }
    }
    __builtin_memcpy(cache->entries, fresh, sizeof(TriangleCacheEntry) * found);
    cache->count = found;
    return corners;
}

// ---- Sphere culling ----

u8 physics_sphere_cull_triangles8(const f32* leaf_rows, v3 centre, f32 radius) {
    // The radius is widened slightly, relatively and absolutely, so that rounding tends to keep a
    // borderline triangle rather than cull it.
    f32 ri = radius * 1.0001f + 1e-6f;
    f32 behind = (radius + 1.0f) * 1e-4f;
    u8 mask = 0;
    for (u32 k = 0; k < 8; k++) {
        v3 a = {leaf_rows[0 * 8 + k], leaf_rows[1 * 8 + k], leaf_rows[2 * 8 + k]};
        v3 b = {leaf_rows[3 * 8 + k], leaf_rows[4 * 8 + k], leaf_rows[5 * 8 + k]};
        v3 c = {leaf_rows[6 * 8 + k], leaf_rows[7 * 8 + k], leaf_rows[8 * 8 + k]};
        v3 ab = physics_vec3_sub(b, a), ac = physics_vec3_sub(c, a);
        v3 pa = physics_vec3_sub(centre, a), pb = physics_vec3_sub(centre, b), pc = physics_vec3_sub(centre, c);
        v3 n = physics_vec3_cross(ab, ac);
        // The normal is not normalised: h is the signed plane distance times the length of n, so
        // later tests compare h squared with n_sq times a squared distance and need no root or
        // division.
        f32 h = physics_vec3_dot(n, pa), n_sq = physics_vec3_len_sq(n);
        f32 ab_sq = physics_vec3_len_sq(ab), ac_sq = physics_vec3_len_sq(ac), pa_sq = physics_vec3_len_sq(pa);
        // Squared reach with a slack relative to the triangle's size (2^-17).
        f32 r2 = (ab_sq + ac_sq + pa_sq) * 7.6293945e-6f + ri * ri;
        f32 d1 = physics_vec3_dot(ab, pa), d2 = physics_vec3_dot(ac, pa);
        f32 d3 = physics_vec3_dot(ab, pb), d4 = physics_vec3_dot(ac, pb);
        f32 d5 = physics_vec3_dot(ab, pc), d6 = physics_vec3_dot(ac, pc);
        // Unnormalised barycentric weights of the centre's projection; a weight at or below zero
        // puts it on or beyond the edge opposite that corner.
        f32 va = d3 * d6 - d5 * d4, vb = d5 * d2 - d1 * d6, vc = d1 * d4 - d3 * d2;
        u32 reach;
        // Finds the part of the triangle nearest the centre: corner A, corner B, edge AB, corner
        // C, edge AC, edge BC, then the face. Each branch relies on the earlier ones having
        // failed.
        if (d1 <= 0.0f && d2 <= 0.0f) {
            reach = pa_sq <= r2;
        } else if (d3 >= 0.0f && d4 <= d3) {
            reach = physics_vec3_len_sq(pb) <= r2;
        } else if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
            // Squared distance to the edge line, multiplied through by ab_sq to avoid dividing.
            // With ab = (2, 0, 0) and pa = (1, 3, 0) this is 4 * 10 - 2 * 2 = 36 against 4 * r2,
            // so r2 must be at least 9. A zero-length edge gives 0 <= 0 and keeps the triangle.
            reach = ab_sq * pa_sq - d1 * d1 <= ab_sq * r2;
        } else if (d6 >= 0.0f && d5 <= d6) {
            reach = physics_vec3_len_sq(pc) <= r2;
        } else if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
            reach = ac_sq * pa_sq - d2 * d2 <= ac_sq * r2;
        } else if (va <= 0.0f && d4 >= d3 && d5 >= d6) {
            v3 bc = physics_vec3_sub(c, b);
            f32 l = physics_vec3_len_sq(bc), t = physics_vec3_dot(pb, bc);
            // The same test for edge BC, measured from B because the dot products above do not
            // cover that edge directly.
            reach = l * physics_vec3_len_sq(pb) - t * t <= l * r2;
        } else {
            reach = h * h <= n_sq * r2;
        }
        // Culls back faces, with a small allowance for a centre that has slipped just through the
        // plane: 2e-4 for radius 1. A degenerate triangle has h = 0 and counts as in front.
        u32 in_front = h >= 0.0f || h * h <= n_sq * (behind * behind);
        if (reach && in_front) mask |= (u8)(1u << k);
    }
    return mask;
}

}  // namespace QV_LEVEL_NS
