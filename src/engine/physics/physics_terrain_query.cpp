// physics_terrain_query.cpp: what the queries ask of a terrain: the triangles under a box (batches
// tested against an oriented box), one cell of a cast, and the convex cast, overlap and closest
// point in the terrain's frame.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Start value of the ring bound in the closest-point search, the largest finite f32, so the first
// side of a ring that lies in the grid replaces it.
static constexpr f32 TERRAIN_QUERY_FAR = 3.4028235e38f;

// `__FILE__` and `__LINE__` expand here, so each message carries this line and not the caller's;
// the text itself has to name the query.
static void terrain_query_log(const char* text) {
    const FmtArgs none = {nullptr, 0};
    os_log(OS_LOG_ERROR, "physics", text, &none, __FILE__, __LINE__);
}

u32 physics_tri_batch_overlap_box(const TerrainTriangleBatch* batch, v3 centre, const v3 rows[3], v3 half_extents) {
    // The batch is passed as bare floats, which relies on its nine coordinate columns of eight
    // coming first in the struct.
    return physics_block_box_mask((const f32*)batch, batch->count, centre, rows, half_extents);
}

u32 physics_terrain_triangles_in_box(const TerrainCollider* t, const aabb* box, u32* indices, v3* vertices,
                                     u32 capacity) {
    // A null `indices` is accepted only with a capacity of 0.
    if (!physics_terrain_valid(t) || !box || (capacity && !indices)) {
        terrain_query_log("physics_terrain_triangles_in_box: a cooked terrain, a box and room for the indices");
        return 0;
    }
    if (capacity == 0) return 0;
    v3 centre = physics_vec3_scale(physics_vec3_add(box->min, box->max), 0.5f);
    v3 half = physics_vec3_scale(physics_vec3_sub(box->max, box->min), 0.5f);
    const v3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    u32 written = 0;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    TerrainCellIter it;
    // The batch and the iterator's patch flags live in the scratch scope, so every path from here
    // on must reach `physics_scratch_end`.
    TerrainTriangleBatch* batch = (TerrainTriangleBatch*)arena_push(scope.arena, sizeof(TerrainTriangleBatch), 16, 0);
    if (physics_terrain_iter_init(&it, t, box, &scratch))
        while (written < capacity && physics_terrain_iter_next(&it, batch)) {
            // The walk picks whole cells by column, row and height range, so a triangle it
            // delivers can still miss the box; this test decides.
            u32 mask = physics_tri_batch_overlap_box(batch, centre, axes, half);
            // Clearing the lowest set bit visits the slots in ascending order: mask 10100 binary
            // gives slot 2, then slot 4.
            for (; mask && written < capacity; mask &= mask - 1) {
                u32 slot = (u32)__builtin_ctz(mask);
                indices[written] = batch->tri[slot];
                // Three corners per id, so `vertices` needs room for 3 x `capacity` entries.
                if (vertices) physics_terrain_batch_get(batch, slot, &vertices[3 * written]);
                written++;
            }
        }
    physics_scratch_end(&scope);
    return written;
}

f32 physics_terrain_cell_cast(TerrainCastState* cast, i32 row, i32 col, u32 mask, f32 fraction) {
    const TerrainCollider* t = cast->terrain;
    for (u32 half = 0; half < 2; half++) {
        if (!(mask & (1u << half))) continue;
        u32 id = physics_terrain_triangle_index(t, row, col, half);
        v3 a, b, c, point, normal;
        physics_terrain_triangle(t, id, &a, &b, &c);
        // Both halves share `fraction`: a hit on half 0 lowers it, and half 1 then has to be
        // nearer to replace the recorded triangle.
        if (!physics_cast_triangle(&cast->shape, cast->sphere, a, b, c, &cast->translation, &fraction, &point, &normal))
            continue;
        cast->found = 1;
        cast->triangle = id;
        cast->point = point;
        cast->normal = normal;
    }
    return fraction;
}

// The returned fraction becomes the walk's new limit, so cells the swept box enters later than the
// best hit are not visited.
static f32 terrain_cast_visit(void* user, i32 row, i32 col, u32 tris, f32 fraction) {
    return physics_terrain_cell_cast((TerrainCastState*)user, row, col, tris, fraction);
}

// The query shape in the terrain's frame; 0 for an invalid terrain or a kind the queries refuse.
static i32 terrain_query_shape(const TerrainCollider* t, const Collider* collider, const v3* position,
                               const quat* rotation, PhysicsGjkShape* shape) {
    if (!physics_terrain_valid(t) || !collider || !position || !rotation) return 0;
    f32 axes[9];
    physics_query_axes(rotation, axes);
    return physics_gjk_shape_from_collider(collider, position, axes, shape);
}

i32 physics_cast_terrain(const TerrainCollider* t, const Collider* collider, const v3* position, const quat* rotation,
                         const v3* translation, f32 max_fraction, PhysicsHit* out) {
    // As the convex and mesh casts: an infinite translation would reach every cell at once and
    // report a hit at 0 from afar.
    if (position && rotation && translation &&
        (!physics_query_cast_in_range(position, rotation, translation, max_fraction) ||
         (collider && !physics_collider_in_range(collider)))) {
        terrain_query_log(
            "physics_cast_terrain: a non-finite or out-of-range position, rotation, translation, radius or "
            "max_fraction");
        return 0;
    }
    // Zeroed so that `found` starts at 0; it alone tells a hit from a miss after the walk.
    TerrainCastState cast = {};
    if (!translation || !out || !terrain_query_shape(t, collider, position, rotation, &cast.shape)) {
        terrain_query_log("physics_cast_terrain: a cooked terrain and a sphere, capsule, box or hull shape");
        return 0;
    }
    cast.terrain = t;
    cast.translation = *translation;
    cast.sphere = collider->type == ColliderType_Sphere;
    v3 centre, half;
    // The walk sweeps the shape's bounding box about the centre of its bounds, which need not be
    // `position`; the exact test is done per triangle in the visitor.
    physics_gjk_shape_bounds(&cast.shape, &centre, &half);
    f32 fraction = physics_terrain_sweep_walk(t, centre, *translation, half, max_fraction, terrain_cast_visit, &cast);
    if (!cast.found) return 0;
    v3 normal = cast.normal;
    // A hit at fraction 0 keeps the cast's own normal; only a later contact is corrected towards
    // the face normal.
    if (fraction > 0.0f) physics_terrain_hit_normal(&normal, t, cast.triangle, cast.point, cast.normal);
    out->fraction = fraction;
    out->normal = normal;
    out->point = cast.point;
    // Triangle ids use all 32 bits, so large ones come out negative (3000000000 becomes
    // -1294967296); convert back to u32 before using one as an id.
    out->feature = (i32)cast.triangle;
    return 1;
}

i32 physics_overlap_terrain(const TerrainCollider* t, const Collider* collider, const v3* position,
                            const quat* rotation) {
    PhysicsGjkShape shape;
    if (!terrain_query_shape(t, collider, position, rotation, &shape)) {
        terrain_query_log("physics_overlap_terrain: a cooked terrain and a sphere, capsule, box or hull shape");
        return 0;
    }
    v3 centre, half;
    physics_gjk_shape_bounds(&shape, &centre, &half);
    aabb box = {physics_vec3_sub(centre, half), physics_vec3_add(centre, half)};
    const v3 identity[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    i32 is_box = shape.kind == PhysicsGjkKind_Box;
    // A capsule whose two ends coincide is a sphere, and the triangle test is told so.
    i32 point_sphere = shape.kind == PhysicsGjkKind_Capsule && physics_vec3_eq(shape.a, shape.b);
    i32 found = 0;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    TerrainCellIter it;
    TerrainTriangleBatch* batch = (TerrainTriangleBatch*)arena_push(scope.arena, sizeof(TerrainTriangleBatch), 16, 0);
    if (physics_terrain_iter_init(&it, t, &box, &scratch))
        while (!found && physics_terrain_iter_next(&it, batch)) {
            if (is_box) {
                // For a box the batch test with the shape's own centre and axes is already the
                // answer, so no triangle is tested singly.
                found = physics_tri_batch_overlap_box(batch, shape.a, shape.axes, shape.half_extents) != 0;
                continue;
            }
            // Other shapes use the batch test with their axis-aligned bounds as a filter, and only
            // the survivors get the exact test.
            for (u32 mask = physics_tri_batch_overlap_box(batch, centre, identity, half); mask && !found;
                 mask &= mask - 1) {
                v3 v[3];
                physics_terrain_batch_get(batch, (u32)__builtin_ctz(mask), v);
                found = physics_overlap_triangle(&shape, point_sphere, v[0], v[1], v[2]);
            }
        }
    physics_scratch_end(&scope);
    return found;
}

// Distance from p to [lo, hi]; 0 inside.
static f32 terrain_gap(f32 p, f32 lo, f32 hi) {
    // Signed: 3 against [5, 8] gives -2. Callers only square it.
    return p - physics_clampf(p, lo, hi);
}

// Searches square rings of cells outwards from the cell nearest the point, keeping the best
// squared distance, and stops once no further ring can match it.
i32 physics_closest_point_terrain(const TerrainCollider* t, const v3* point, f32 max_distance,
                                  PhysicsClosestPoint* out) {
    if (!physics_terrain_valid(t) || !point || !out) {
        terrain_query_log("physics_closest_point_terrain: a cooked terrain with positive scale");
        return 0;
    }
    // Written negated so that NaN is refused along with negative distances.
    if (!(max_distance >= 0.0f)) return 0;
    v3 p = *point;
    f32 best = max_distance * max_distance;
    u32 best_id = 0;
    i32 found = 0;
    v3 closest = {0, 0, 0};
    // A point outside the grid starts from the nearest border cell.
    i32 cx = physics_terrain_floor_in(p.x / t->scale.x, 0, t->cols - 1);
    i32 cz = physics_terrain_floor_in(p.z / t->scale.z, 0, t->rows - 1);
    // The farthest border sets the ring count: in 10 columns by 6 rows, start cell (2, 5) has
    // reaches 2, 7, 0 and 5, so 7 rings cover the grid.
    i32 rings = cx;
    const i32 reach[3] = {t->cols - 1 - cx, cz, t->rows - 1 - cz};
    for (i32 r : reach) rings = r > rings ? r : rings;
    const TerrainNode* patches = (const TerrainNode*)t->patches;
    for (i32 r = 0; r <= rings; r++) {
        if (r >= 1) {
            // Lower bound on the distance to this ring and all later ones, from the near edge of
            // each side still in the grid. With scale 2, p.x = 9, cx = 4 and r = 2, the left and
            // right sides are both 3 away.
            f32 bound = TERRAIN_QUERY_FAR;
            if (cx - r >= 0) bound = physics_minf(bound, physics_maxf(p.x - (f32)(cx - r + 1) * t->scale.x, 0.0f));
            if (cx + r < t->cols) bound = physics_minf(bound, physics_maxf((f32)(cx + r) * t->scale.x - p.x, 0.0f));
            if (cz - r >= 0) bound = physics_minf(bound, physics_maxf(p.z - (f32)(cz - r + 1) * t->scale.z, 0.0f));
            if (cz + r < t->rows) bound = physics_minf(bound, physics_maxf((f32)(cz + r) * t->scale.z - p.z, 0.0f));
            // Strict, so a ring at exactly the best distance is still searched and the tie rule on
            // ids holds.
            if (best < bound * bound) break;
        }
        i32 z0 = cz - r > 0 ? cz - r : 0, z1 = cz + r < t->rows - 1 ? cz + r : t->rows - 1;
        for (i32 z = z0; z <= z1; z++) {
            // The ring's first and last rows whole, the rows between only at its two sides.
            i32 step = (z == cz - r || z == cz + r) ? 1 : 2 * r;
            // Ring 0 takes the step of 1 because its row equals cz; a step of 2 x 0 would never
            // end.
            for (i32 x = cx - r; x <= cx + r; x += step) {
                // Columns are skipped and not clamped like the rows, since a clamped start would
                // make the 2r step miss the right side.
                if (x < 0 || x >= t->cols) continue;
                // Patches are 8 x 8 cells: cell z = 13, x = 21 lies in patch row 1, column 2, at
                // bit 5 x 8 + 5 = 45.
                const TerrainNode* n = &patches[(z >> 3) * t->patches_per_row + (x >> 3)];
                u32 k = (u32)((z & 7) * 8 + (x & 7));
                u32 bits = (u32)(((n->child_mask >> k) & 1) | (((n->second_mask >> k) & 1) << 1));
                if (!bits) continue;
                f32 dx = terrain_gap(p.x, (f32)x * t->scale.x, (f32)(x + 1) * t->scale.x);
                f32 dz = terrain_gap(p.z, (f32)z * t->scale.z, (f32)(z + 1) * t->scale.z);
                f32 dy = terrain_gap(p.y, (f32)n->child_min[k] * t->scale.y, (f32)n->child_max[k] * t->scale.y);
                // The gap to the cell's box, with its own height range, is a lower bound for both
                // triangles.
                if (best < dx * dx + dy * dy + dz * dz) continue;
                for (u32 half = 0; half < 2; half++) {
                    if (!(bits & (1u << half))) continue;
                    u32 id = physics_terrain_triangle_index(t, z, x, half);
                    v3 a, b, c, q;
                    i32 vbits;
                    physics_terrain_triangle(t, id, &a, &b, &c);
                    // The corners are shifted to put p at the origin, so q is an offset from p and
                    // its squared length is the squared distance.
                    physics_triangle_closest_to_origin(&q, physics_vec3_sub(a, p), physics_vec3_sub(b, p),
                                                       physics_vec3_sub(c, p), &vbits);
                    f32 d2 = physics_vec3_len_sq(q);
                    // Equal distances go to the smaller id, independent of ring order; `!found`
                    // lets a triangle at exactly `max_distance` count.
                    if (d2 < best || (d2 == best && (!found || id < best_id))) {
                        best = d2;
                        best_id = id;
                        found = 1;
                        closest = physics_vec3_add(q, p);
                    }
                }
            }
        }
    }
    if (!found) return 0;
    f32 distance = physics_sqrtf(best);
    out->distance = distance;
    // Unit vector from the surface to the point, or zero when the point lies on the surface and no
    // direction exists.
    out->normal = distance > 0.0f ? physics_vec3_scale(physics_vec3_sub(p, closest), 1.0f / distance) : v3{0, 0, 0};
    out->point = closest;
    out->feature = (i32)best_id;
    return 1;
}

}  // namespace QV_LEVEL_NS
