// physics_mesh_collide.cpp: convex shapes against the triangles of a cooked mesh or a terrain.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Gather ----

struct MeshGather {
    u32* ids;
    u32 count;
    u32 max_count;
};

// Appends first and compares afterwards, so the result turns 0 on the very write that fills the
// array. With max_count 1 the first call stores ids[0] and returns 0, and the walk must make no
// further call after that.
static i32 mesh_gather_visit(u32 slot, const v3*, const v3*, const v3*, void* user) {
    MeshGather* g = (MeshGather*)user;
    g->ids[g->count++] = slot;
    return g->count < g->max_count;
}

u32 physics_mesh_gather_triangles(const PhysicsMeshBlob* mesh, const aabb* box, u32* out_ids, u32 max_count) {
    // The visitor writes before it looks at the limit, so a zero-length output has to be turned
    // away before the walk starts.
    if (max_count == 0) return 0;
    MeshGather g = {out_ids, 0, max_count};
    physics_mesh_query_triangles(mesh, box, mesh_gather_visit, &g);
    return g.count;
}

}  // namespace QV_LEVEL_NS

namespace QV_LEVEL_NS {

// ---- Worker ----

// Points of the pool per cached triangle; a hull builder needs four free ones to run.
constexpr u32 MESH_POOL_PER_TRIANGLE = 32;
// Cosine of 60 degrees between the contact normal and the face normal; a hull-face contact has to
// lie strictly closer than that to be kept on direction alone.
constexpr f32 MESH_HULL_FACE_KEEP_COSINE = 0.5f;
// A length at mesh scale; mesh_manifold_kept divides it by the hull's scale before comparing.
constexpr f32 MESH_HULL_FACE_KEEP_DEPTH = -0.01f;

// Columns times coordinates, plus the translation.
static v3 mesh_to_local(const MeshCollideShape* s, v3 p) {
    const f32* m = s->to_local;
    return v3{m[0] * p.x + m[3] * p.y + m[6] * p.z + s->to_local_t.x,
              m[1] * p.x + m[4] * p.y + m[7] * p.z + s->to_local_t.y,
              m[2] * p.x + m[5] * p.y + m[8] * p.z + s->to_local_t.z};
}

static v3 mesh_leaf_point(const PhysMeshLeaf* leaf, u32 corner, u32 lane) {
    // Nine rows of eight floats, one lane per triangle: corner 1 in lane 3 reads v[27], v[35] and
    // v[43].
    return v3{leaf->v[(3 * corner) * 8 + lane], leaf->v[(3 * corner + 1) * 8 + lane],
              leaf->v[(3 * corner + 2) * 8 + lane]};
}

// The corners of cache entry k of a terrain: from the gather when it just ran, else from the grid.
static void mesh_terrain_corners(const TerrainCollider* terrain, const TriangleCache* cache, const v3* gathered, u32 k,
                                 v3 out[3]) {
    // The gathered corners run parallel to the cache entries, three per entry, because the refresh
    // fills both in the same order. They exist only in the call that gathered; when the list was
    // kept the pointer is null and the corners come from the stored triangle index.
    if (gathered) {
        for (u32 c = 0; c < 3; c++) out[c] = gathered[3 * k + c];
    } else {
        physics_terrain_triangle(terrain, cache->entries[k].triangle, &out[0], &out[1], &out[2]);
    }
}

// Sphere cull of terrain entries k to k + 7 (the last entry repeated) in the leaf layout.
static u32 mesh_terrain_sphere_mask(const TerrainCollider* terrain, const TriangleCache* cache, const v3* gathered,
                                    u32 first, v3 centre, f32 radius) {
    f32 rows[72];
    for (u32 lane = 0; lane < 8; lane++) {
        // Lanes past the end repeat the last entry so that the cull always reads eight filled
        // lanes. With 10 entries and first = 8, lanes 0 and 1 hold entries 8 and 9 and lanes 2 to
        // 7 hold 9 again; the caller's loop ends at entry 9 and ignores those bits. The cache must
        // not be empty, or count - 1 would wrap.
        u32 k = first + lane < cache->count ? first + lane : cache->count - 1;
        v3 corner[3];
        mesh_terrain_corners(terrain, cache, gathered, k, corner);
        for (u32 c = 0; c < 3; c++) {
            rows[(3 * c) * 8 + lane] = corner[c].x;
            rows[(3 * c + 1) * 8 + lane] = corner[c].y;
            rows[(3 * c + 2) * 8 + lane] = corner[c].z;
        }
    }
    return physics_sphere_cull_triangles8(rows, centre, radius);
}

static void mesh_collide_refuse(const char* text) {
    const FmtArgs none = {nullptr, 0};
    os_log(OS_LOG_ERROR, "physics", text, &none, __FILE__, __LINE__);
}

// A kept manifold whose contact came from a hull face stays when it points along the face or goes
// deep; other hull faces and every edge or vertex contact wait for the internal-edge filter.
static u32 mesh_manifold_kept(const TriangleManifold* m, f32 scale) {
    if (m->feature == TRIANGLE_FEATURE_FACE) return 1;
    if (m->feature != TRIANGLE_FEATURE_HULL_FACE) return 0;
    if (physics_vec3_dot(m->normal, m->triangle_normal) > MESH_HULL_FACE_KEEP_COSINE) return 1;
    // Needs at least one point; the worker drops empty manifolds before it asks.
    f32 deepest = m->points[0].separation;
    for (u32 i = 1; i < m->count; i++) deepest = physics_minf(deepest, m->points[i].separation);
    // Separations of a hull are in its unscaled frame, so the limit is converted to that frame: at
    // scale 2 it becomes -0.005, which is -0.01 in the mesh.
    return deepest < MESH_HULL_FACE_KEEP_DEPTH / scale;
}

// A sphere's edge or vertex contact stands only when no earlier contact already claimed that edge or
// vertex (nearest first).
static u32 mesh_sphere_deferred_accept(TriangleEdgeSet* edges, TriangleVertexSet* vertices, const TriangleManifold* m) {
    u32 fresh[6];
    // All three edges and all three vertices are claimed before the feature is looked at, so a
    // contact that is itself refused still blocks later ones on its triangle. This makes the
    // result depend on the order of calls, which is why the worker sorts sphere contacts first.
    for (u32 e = 0; e < 3; e++) fresh[e] = physics_edge_set_insert(edges, m->vertex[e], m->vertex[(e + 1) % 3]);
    for (u32 v = 0; v < 3; v++) fresh[3 + v] = physics_vertex_set_insert(vertices, m->vertex[v]);
    if (m->feature < TRIANGLE_FEATURE_EDGE_AB || m->feature > TRIANGLE_FEATURE_VERTEX_C) return 0;
    // Relies on the six feature values being consecutive, edges before vertices, in the order the
    // array was filled: EDGE_AB + 4 picks fresh[4], the second vertex.
    return fresh[m->feature - TRIANGLE_FEATURE_EDGE_AB];
}

// Other shapes: a contact on a triangle whose edges are all flat, or on a flat edge a kept face
// contact already holds, is an internal-edge snag.
static u32 mesh_edge_deferred_accept(const TriangleEdgeSet* edges, const TriangleManifold* m, u32 flags) {
    // Each edge e owns two bits, e and e + 4, so 0x77 covers all three edges; edge 1, for example,
    // is 0x22. An edge counts as flat only with both of its bits set.
    if ((flags & 0x77u) == 0x77u) return 0;
    for (u32 e = 0; e < 3; e++) {
        u32 both = 0x11u << e;
        // The set is only read here: accepted edge contacts are not added to it, so unlike sphere
        // contacts they never block one another.
        if ((flags & both) == both && physics_edge_set_contains(edges, m->vertex[e], m->vertex[(e + 1) % 3])) return 0;
    }
    return 1;
}

// Both normals are those of the first member and are not averaged as others join, so the outcome
// depends on the order of the kept list.
struct MeshGroup {
    v3 normal;
    v3 triangle_normal;
    u32 count;  // points of its members
};

// Works in stages: pose the shape in the mesh frame, refresh the cache, build one manifold per
// triangle, settle the deferred ones against the kept ones, group by normal, then reduce each
// group and move it to world space. The result counts all groups, even those that did not fit:
// five groups with capacity 4 write four and return 5, so a caller must clamp before reading.
u32 physics_mesh_collide_shape(const PhysicsMeshSource* source, v3 mesh_position, quat mesh_rotation,
                               const Collider* collider, v3 shape_position, quat shape_rotation, u32 reset_edge_state,
                               u32 speculative, TriangleCache* cache, PhysicsMeshManifold* out, u32 capacity) {
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    Allocator* alloc = &scratch;

    // The shape's pose relative to the mesh.
    quat mesh_q = physics_quat_normalize(mesh_rotation);
    quat rel_q = physics_quat_conj_mul(mesh_q, shape_rotation);
    v3 p_rel = physics_quat_rotate_inverse(mesh_q, physics_vec3_sub(shape_position, mesh_position));
    f32 rel_m[9];
    physics_quat_to_matrix(rel_q, rel_m);
    // The inverse of x -> R x + p is x -> R^T x - R^T p, hence the negated back-rotated position.
    v3 back_t = physics_vec3_neg(physics_quat_rotate_inverse(rel_q, p_rel));
    MeshCollideShape shape;
    if (!physics_mesh_shape_prepare(&shape, collider, rel_m, p_rel, physics_quat_conj(rel_q), back_t, alloc)) {
        mesh_collide_refuse("physics_mesh_collide: the shape is not a sphere, capsule, box or hull");
        physics_scratch_end(&scope);
        return 0;
    }
    const u32 kind = shape.kind;
    const u32 hull_kind = kind == ColliderType_Box || kind == ColliderType_Hull;

    // The corners live in this call's scratch, while the entries belong to the caller's cache and
    // carry builder state to the next call.
    v3* gathered = physics_triangle_cache_update(source, cache, aabb{shape.lower, shape.upper}, alloc);
    u32 n = cache->count;
    if (n == 0) {
        physics_scratch_end(&scope);
        return 0;
    }

    const PhysicsMeshBlob* mesh = source->mesh;
    const TerrainCollider* terrain = source->terrain;
    const PhysMeshLeaf* leaves = mesh ? phys_mesh_leaves(mesh) : nullptr;
    const u8* mesh_flags = mesh ? phys_mesh_edge_flags(mesh) : nullptr;
    const u32* mesh_vertex_ids = mesh ? phys_mesh_vertex_ids(mesh) : nullptr;

    TriangleManifold* manifolds = (TriangleManifold*)alloc->alloc(alloc->user, sizeof(TriangleManifold) * (n + 1), 16, 0);
    // A manifold enters the kept list at most once, either directly or later from the deferred
    // list, so n slots are enough for each.
    TriangleManifold** kept = (TriangleManifold**)alloc->alloc(alloc->user, sizeof(void*) * (n + 1), 16, 0);
    TriangleManifold** deferred = (TriangleManifold**)alloc->alloc(alloc->user, sizeof(void*) * (n + 1), 16, 0);
    const u32 pool_size = MESH_POOL_PER_TRIANGLE * n;
    TriangleContactPoint* pool =
        (TriangleContactPoint*)alloc->alloc(alloc->user, sizeof(TriangleContactPoint) * (pool_size + 1), 16, 0);
    TriangleEdgeSet* edges = (TriangleEdgeSet*)alloc->alloc(alloc->user, sizeof(TriangleEdgeSet), 16, 1);
    TriangleVertexSet* vertices = (TriangleVertexSet*)alloc->alloc(alloc->user, sizeof(TriangleVertexSet), 16, 1);
    HullSimdTables tables = {};
    TriangleClipScratch* clip = nullptr;
    if (hull_kind) {
        tables = physics_hull_simd_tables(&shape.hull, alloc);
        clip = (TriangleClipScratch*)alloc->alloc(alloc->user, sizeof(TriangleClipScratch), 16, 0);
    }
    // The builders also report contacts a margin short of touching, so the cull has to reach just
    // as far or it would drop triangles they still want.
    const f32 cull_radius = shape.radius + TRIANGLE_CONTACT_MARGIN;

    u32 pool_used = 0, used = 0, kept_count = 0, deferred_count = 0;
    // No leaf index can equal ~0u, since an id divided by 8 is far smaller, so the first sphere
    // triangle always computes its mask.
    u32 sphere_mask = 0, mask_leaf = ~0u;
    // Stops once fewer than four pool points are free; triangles after that yield no contacts in
    // this call.
    for (u32 k = 0; k < n && pool_used + 3 < pool_size; k++) {
        TriangleCacheEntry* entry = &cache->entries[k];
        u32 id = entry->triangle;
        v3 corner[3];
        if (mesh) {
            const PhysMeshLeaf* leaf = &leaves[id / 8];
            if (kind == ColliderType_Sphere) {
                // Ids ascend, so a leaf's triangles follow one another and one cull serves them
                // all. Id 21 is leaf 2, lane 5.
                if (id / 8 != mask_leaf) {
                    mask_leaf = id / 8;
                    sphere_mask = physics_sphere_cull_triangles8(leaf->v, shape.point_a, cull_radius);
                }
                if (!(sphere_mask & (1u << (id % 8)))) continue;
            }
            for (u32 c = 0; c < 3; c++) corner[c] = mesh_leaf_point(leaf, c, id % 8);
        } else {
            if (kind == ColliderType_Sphere) {
                // Terrain entries have no leaf, so the mask is renewed for every eight list
                // positions and its bits follow k, not the triangle index.
                if (k % 8 == 0)
                    sphere_mask = mesh_terrain_sphere_mask(terrain, cache, gathered, k, shape.point_a, cull_radius);
                if (!(sphere_mask & (1u << (k % 8)))) continue;
            }
            mesh_terrain_corners(terrain, cache, gathered, k, corner);
        }
        // Round shapes only have the origin moved to the shape, so their normals stay in mesh
        // axes; hulls get the full transform into their own unscaled axes. The output frame chosen
        // further down must match this split.
        for (u32 c = 0; c < 3; c++)
            corner[c] = shape.in_mesh_space ? physics_vec3_sub(corner[c], p_rel) : mesh_to_local(&shape, corner[c]);

        // The slot and the pool position advance only when the builder returns points, so an empty
        // result is overwritten by the next triangle.
        TriangleManifold* m = &manifolds[used];
        __builtin_memset(m, 0, sizeof *m);
        m->points = pool + pool_used;
        // Terrain flags are looked up later, and only for deferred manifolds, which alone need
        // them.
        m->edge_flags = mesh ? mesh_flags[id] : 0;
        u32 room = pool_size - pool_used;
        switch (kind) {
            case ColliderType_Sphere:
                physics_tri_sphere(m, room, corner[0], corner[1], corner[2], shape.rotated_a, shape.radius);
                break;
            case ColliderType_Capsule:
                // The cached state is a union, read as a simplex here and as an axis for boxes and
                // hulls. A cache therefore has to stay with one kind of shape, or be reset between
                // kinds.
                physics_tri_capsule(m, room, corner[0], corner[1], corner[2], shape.rotated_a, shape.rotated_b,
                                    shape.radius, &entry->state.simplex);
                break;
            default:
                if (reset_edge_state && entry->state.axis.kind == TRIANGLE_AXIS_EDGE_PAIR)
                    __builtin_memset(&entry->state.axis, 0, sizeof entry->state.axis);
                // Margin and slop are divided by the scale because the builder measures in the
                // unscaled hull frame.
                physics_tri_hull(m, room, corner[0], corner[1], corner[2], &shape.hull, &tables,
                                 TRIANGLE_CONTACT_MARGIN / shape.scale, MESH_CONTACT_SLOP / shape.scale, speculative,
                                 &entry->state.axis, clip);
                break;
        }
        if (m->count == 0) continue;
        pool_used += m->count;
        used++;
        m->triangle = id;
        // Contacts of neighbouring triangles are matched through these vertex ids, so they must be
        // filled in before the features are recorded or tested.
        if (mesh) {
            for (u32 c = 0; c < 3; c++) m->vertex[c] = mesh_vertex_ids[3 * id + c];
        } else {
            physics_terrain_triangle_indices(terrain, id, m->vertex);
        }
        if (mesh_manifold_kept(m, shape.scale)) {
            kept[kept_count++] = m;
            physics_manifold_record_features(edges, vertices, m);
        } else {
            deferred[deferred_count++] = m;
        }
    }

    // Internal edges: a deferred contact stands only where no kept contact already covers its edge.
    if (kind == ColliderType_Sphere) physics_triangle_manifold_sort(deferred, deferred_count);
    // Runs only after the whole triangle loop, so that a face contact found on a late triangle can
    // still refuse an edge contact found on an early one.
    for (u32 i = 0; i < deferred_count; i++) {
        TriangleManifold* m = deferred[i];
        u32 accept;
        if (kind == ColliderType_Sphere) {
            accept = mesh_sphere_deferred_accept(edges, vertices, m);
        } else {
            u32 flags = mesh ? m->edge_flags : physics_terrain_edge_flags(terrain, m->triangle);
            accept = mesh_edge_deferred_accept(edges, m, flags);
        }
        if (accept) kept[kept_count++] = m;
    }

    // Groups of kept manifolds facing the same way, in order of their first member.
    MeshGroup* groups = (MeshGroup*)alloc->alloc(alloc->user, sizeof(MeshGroup) * (kept_count + 1), 16, 0);
    // The extra element keeps the request above zero bytes when nothing was kept.
    u32* group_of = (u32*)alloc->alloc(alloc->user, 4ull * (kept_count + 1), 16, 0);
    u32 group_count = 0;
    for (u32 i = 0; i < kept_count; i++) {
        const TriangleManifold* m = kept[i];
        u32 g = 0;
        // Compares with a group's first member only, within about 5 degrees. Normals at 0, 4 and 8
        // degrees give two groups: the second joins the first, while the third is 8 degrees from
        // that group's normal and starts its own.
        while (g < group_count && !(physics_vec3_dot(groups[g].normal, m->normal) > MESH_GROUP_COSINE &&
                                    physics_vec3_dot(groups[g].triangle_normal, m->triangle_normal) > MESH_GROUP_COSINE))
            g++;
        if (g == group_count) groups[group_count++] = MeshGroup{m->normal, m->triangle_normal, 0};
        groups[g].count += m->count;
        group_of[i] = g;
    }

    // Output frame: the mesh's moved to the shape for round shapes, the shape's own for hulls.
    quat out_q = hull_kind ? shape_rotation : mesh_q;
    // For round shapes the frame's origin is p_rel taken back to the world, because the corners
    // were shifted by exactly that vector.
    v3 out_t = hull_kind ? shape_position : physics_vec3_add(mesh_position, physics_quat_rotate_unit(mesh_q, p_rel));
    const u32* source_triangles = mesh ? phys_mesh_source_triangles(mesh) : nullptr;
    // One buffer serves each group in turn; sized for all points used, it holds even a single
    // group that contains everything.
    TriangleContactPoint* points =
        (TriangleContactPoint*)alloc->alloc(alloc->user, sizeof(TriangleContactPoint) * (pool_used + 1), 16, 0);
    for (u32 g = 0; g < group_count && g < capacity; g++) {
        u32 count = 0;
        for (u32 i = 0; i < kept_count; i++) {
            if (group_of[i] != g) continue;
            for (u32 j = 0; j < kept[i]->count; j++) {
                points[count] = kept[i]->points[j];
                // Merging loses track of which manifold a point came from, so the triangle is
                // stamped on each point before the reduction.
                points[count++].triangle = kept[i]->triangle;
            }
        }
        count = physics_manifold_reduce(points, count, groups[g].triangle_normal, alloc);
        PhysicsMeshManifold* o = &out[g];
        o->normal = physics_quat_rotate_unit(out_q, groups[g].normal);
        o->count = count;
        for (u32 j = 0; j < count; j++) {
            const TriangleContactPoint* p = &points[j];
            // Scale comes before rotation and translation, undoing the division made on the way
            // into the hull frame; it is 1 for round shapes.
            o->points[j].position =
                physics_vec3_add(out_t, physics_quat_rotate_unit(out_q, physics_vec3_scale(p->position, shape.scale)));
            // The slop is a world length and is taken off after scaling: a separation of -0.01 at
            // scale 2 gives -0.02 - 0.005 = -0.025.
            o->points[j].separation = shape.scale * p->separation - MESH_CONTACT_SLOP;
            o->points[j].id = p->id;
            // Mesh ids are slots in the cooked tree and are mapped back to the input's order;
            // terrain indices are reported as they are.
            o->points[j].triangle = mesh ? source_triangles[p->triangle] : p->triangle;
        }
    }
    physics_scratch_end(&scope);
    return group_count;
}

// ---- Entry points without a world ----

static u32 mesh_collide_fresh(const PhysicsMeshSource* source, v3 mesh_position, quat mesh_rotation,
                              const Collider* shape, v3 shape_position, quat shape_rotation, PhysicsMeshManifold* out,
                              u32 capacity) {
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    // The entries must outlive the worker, which opens and closes a scratch scope of its own, so
    // this scope ends only after it returns.
    TriangleCacheEntry* entries = (TriangleCacheEntry*)scratch.alloc(
        scratch.user, sizeof(TriangleCacheEntry) * TRIANGLE_CACHE_CAPACITY, 16, 0);
    TriangleCache cache;
    physics_triangle_cache_reset(&cache, entries);
    // Nothing is cached yet, so there are no edge-pair axes to reset; the hull margin stays on.
    u32 found = physics_mesh_collide_shape(source, mesh_position, mesh_rotation, shape, shape_position, shape_rotation,
                                           0, 1, &cache, out, capacity);
    physics_scratch_end(&scope);
    return found;
}

u32 physics_mesh_collide(const PhysicsMeshBlob* mesh, v3 mesh_position, quat mesh_rotation, const Collider* shape,
                         v3 shape_position, quat shape_rotation, PhysicsMeshManifold* out, u32 capacity) {
    // A null output is accepted with capacity 0, which lets a caller just count the manifolds.
    if (!mesh || !shape || (!out && capacity != 0)) {
        mesh_collide_refuse("physics_mesh_collide: NULL mesh, shape or output");
        return 0;
    }
    PhysicsMeshSource source = {mesh, nullptr};
    return mesh_collide_fresh(&source, mesh_position, mesh_rotation, shape, shape_position, shape_rotation, out,
                              capacity);
}

u32 physics_terrain_collide(const TerrainCollider* terrain, v3 terrain_position, quat terrain_rotation,
                            const Collider* shape, v3 shape_position, quat shape_rotation, PhysicsMeshManifold* out,
                            u32 capacity) {
    if (!terrain || !physics_terrain_valid(terrain) || !shape || (!out && capacity != 0)) {
        mesh_collide_refuse("physics_terrain_collide: a cooked terrain, a shape and an output");
        return 0;
    }
    PhysicsMeshSource source = {nullptr, terrain};
    return mesh_collide_fresh(&source, terrain_position, terrain_rotation, shape, shape_position, shape_rotation, out,
                              capacity);
}

}  // namespace QV_LEVEL_NS
