// physics_bounds.cpp: box helpers, collider world boxes, the world's box hull view, bitset reads,
// inertia tensor helpers and span records.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Equal faces count as inside. The box from physics_aabb_empty lies inside any box free of NaNs,
// as its min is +inf and its max is -inf.
u32 physics_aabb_contains(aabb a, aabb b) {
    return b.min.x >= a.min.x && b.min.y >= a.min.y && b.min.z >= a.min.z && a.max.x >= b.max.x && a.max.y >= b.max.y &&
           a.max.z >= b.max.z;
}

// An empty box overlaps no finite box, because its -inf max fails the first comparison.
u32 physics_aabb_overlaps(aabb a, aabb b) {
    return b.max.x >= a.min.x && b.max.y >= a.min.y && b.max.z >= a.min.z && a.max.x >= b.min.x && a.max.y >= b.min.y &&
           a.max.z >= b.min.z;
}

aabb physics_aabb_union(aabb a, aabb b) {
    return aabb{v3{a.min.x < b.min.x ? a.min.x : b.min.x, a.min.y < b.min.y ? a.min.y : b.min.y,
                   a.min.z < b.min.z ? a.min.z : b.min.z},
                v3{a.max.x > b.max.x ? a.max.x : b.max.x, a.max.y > b.max.y ? a.max.y : b.max.y,
                   a.max.z > b.max.z ? a.max.z : b.max.z}};
}

aabb physics_aabb_make(v3 min, v3 max) {
    return aabb{min, max};
}

aabb physics_aabb_empty(void) {
    return aabb{physics_vec3_splat(__builtin_inff()), physics_vec3_splat(-__builtin_inff())};
}

v3 physics_transform_point(v3 p, v3 t, quat q, f32 s) {
    return physics_vec3_add(physics_quat_rotate_normalized(q, physics_vec3_scale(p, s)), t);
}

// Turns each half axis on its own and sums the absolute results, which bounds all eight corners
// without visiting them. For h = (2, 1, 0.5) turned 90 degrees about z, a = (0, 2, 0), b = (1, 0,
// 0) and c = (0, 0, 0.5), giving (1, 2, 0.5).
v3 physics_rotated_extent(v3 h, quat q) {
    v3 a = physics_vec3_abs(physics_quat_rotate_normalized(q, v3{h.x, 0, 0}));
    v3 b = physics_vec3_abs(physics_quat_rotate_normalized(q, v3{0, h.y, 0}));
    v3 c = physics_vec3_abs(physics_quat_rotate_normalized(q, v3{0, 0, h.z}));
    return physics_vec3_add(physics_vec3_add(a, b), c);
}

// centre +- half.
static aabb* physics_aabb_around(aabb* out, v3 centre, v3 half) {
    *out = aabb{physics_vec3_sub(centre, half), physics_vec3_add(centre, half)};
    return out;
}

aabb* physics_local_box_aabb(aabb* out, aabb local, v3 position, quat rotation, f32 s) {
    // The local box must be finite: for an empty one +inf plus -inf makes the centre NaN.
    // Splitting into centre and half lets the centre take the full pose while the half extents
    // take only scale and rotation.
    v3 centre = physics_vec3_scale(physics_vec3_add(local.min, local.max), 0.5f);
    v3 half = physics_vec3_scale(physics_vec3_sub(local.max, local.min), 0.5f);
    return physics_aabb_around(out, physics_transform_point(centre, position, rotation, s),
                               physics_rotated_extent(physics_vec3_scale(half, s), rotation));
}

aabb* physics_sphere_aabb(aabb* out, const SphereCollider* c, v3 position, quat rotation, f32 scale) {
    // Rotation matters only for a centre away from the body's origin; the radius is the same along
    // every axis.
    return physics_aabb_around(out, physics_transform_point(c->center, position, rotation, scale),
                               physics_vec3_splat(scale * c->radius));
}

aabb* physics_capsule_aabb(aabb* out, const CapsuleCollider* c, v3 position, quat rotation, f32 scale) {
    // Only the two end points are placed; the box around them, grown by the radius, is the
    // capsule's tight box. Ends (0, 0, 0) and (0, 2, 0) with radius 0.5 and an identity pose give
    // (-0.5, -0.5, -0.5) to (0.5, 2.5, 0.5).
    v3 a = physics_transform_point(c->point_a, position, rotation, scale);
    v3 b = physics_transform_point(c->point_b, position, rotation, scale);
    v3 r = physics_vec3_splat(scale * c->radius);
    *out = aabb{physics_vec3_sub(physics_vec3_min(a, b), r), physics_vec3_add(physics_vec3_max(a, b), r)};
    return out;
}

aabb* physics_box_aabb(aabb* out, const BoxCollider* c, v3 position, quat rotation, f32 scale) {
    return physics_aabb_around(out, physics_transform_point(c->center, position, rotation, scale),
                               physics_rotated_extent(physics_vec3_scale(c->half_size, scale), rotation));
}

// No thickness is added, so a triangle lying in an axis plane gets a box of zero size on that
// axis. physics_shape_fat_box adds its margin afterwards.
aabb* physics_triangle_aabb(aabb* out, const TriangleCollider* c, v3 position, quat rotation, f32 scale) {
    v3 a = physics_transform_point(c->point_a, position, rotation, scale);
    v3 b = physics_transform_point(c->point_b, position, rotation, scale);
    v3 d = physics_transform_point(c->point_c, position, rotation, scale);
    *out = aabb{physics_vec3_min(physics_vec3_min(a, b), d), physics_vec3_max(physics_vec3_max(a, b), d)};
    return out;
}

aabb* physics_mesh_aabb(aabb* out, const PhysicsMeshBlob* mesh, v3 position, quat rotation, f32 scale) {
    // Works from the mesh's stored bounds, not its vertices, so the cost doesn't grow with the
    // mesh, but under rotation the box can be looser than one fitted to the triangles.
    return physics_local_box_aabb(out, physics_mesh_bounds(mesh), position, rotation, scale);
}

aabb* physics_terrain_aabb(aabb* out, const TerrainCollider* c, v3 position, quat rotation, f32 scale) {
    // The patches' ranges when they are there, else every sample.
    i32 lo = 32767, hi = -32768;
    const TerrainNode* patches = (const TerrainNode*)c->patches;
    // Patches count only when both counts are positive; otherwise the samples are read, if there
    // are any.
    if (patches && c->patch_rows > 0 && c->patches_per_row > 0) {
        // The product is taken in 64 bits, since rows times patches per row could pass the 32-bit
        // range.
        for (i64 i = 0, n = (i64)c->patch_rows * c->patches_per_row; i < n; i++) {
            lo = patches[i].min_height < lo ? patches[i].min_height : lo;
            hi = patches[i].max_height > hi ? patches[i].max_height : hi;
        }
    } else if (c->heights) {
        // The grid has one more sample than cells each way: 2 rows by 3 columns of cells hold 3 *
        // 4 = 12 samples.
        for (i64 i = 0, n = ((i64)c->rows + 1) * ((i64)c->cols + 1); i < n; i++) {
            lo = c->heights[i] < lo ? c->heights[i] : lo;
            hi = c->heights[i] > hi ? c->heights[i] : hi;
        }
    }
    // lo is still above hi only if neither loop lowered or raised it; the grid then becomes a flat
    // sheet at height 0 instead of an inverted box.
    if (lo > hi) lo = hi = 0;  // no samples at all
    // The grid starts at its local origin, columns along x and rows along z. With 4 columns, 2
    // rows, scale (1, 0.5, 1) and heights -2 to 6, the box is (0, -1, 0) to (4, 3, 2).
    aabb local = {v3{0.0f, (f32)lo * c->scale.y, 0.0f},
                  v3{(f32)c->cols * c->scale.x, (f32)hi * c->scale.y, (f32)c->rows * c->scale.z}};
    return physics_local_box_aabb(out, local, position, rotation, scale);
}

aabb* physics_hull_aabb(aabb* out, const HullCollider* c, v3 position, quat rotation, f32 scale) {
    // The collider's own scale multiplies the pose's: 2 on the hull and 3 on the pose enlarge the
    // bounds 6 times.
    return physics_local_box_aabb(out, c->hull->bounds, position, rotation, scale * c->scale);
}

aabb* physics_compound_aabb(aabb* out, const CompoundCollider* c, v3 position, quat rotation, f32 scale) {
    aabb box = physics_aabb_empty();
    const CompoundShape* shape = c->compound;
    f32 s = scale * c->scale;
    f32 n = physics_quat_dot(rotation, rotation);
    // The rotation is normalised once for all child offsets. A zero quaternion leaves u at 0, so v
    // and w vanish and every child lands on the compound's position instead of dividing by zero.
    f32 u = n > 0.0f ? 1.0f / physics_sqrtf(n) : 0.0f;
    v3 v = {rotation.x * u, rotation.y * u, rotation.z * u};
    f32 w = rotation.w * u;
    for (u32 i = 0; i < shape->child_count; i++) {
        const CompoundChild* ch = &shape->children[i];
        v3 p = physics_vec3_scale(ch->pos, s);
        // Rotates p by the unit quaternion (v, w) without building a matrix. For 90 degrees about
        // z and p = (1, 0, 0), the first two terms are 0 and the cross term gives (0, 1, 0).
        v3 placed = physics_vec3_add(physics_vec3_add(physics_vec3_scale(v, 2.0f * physics_vec3_dot(v, p)),
                                                      physics_vec3_scale(p, w * w - physics_vec3_dot(v, v))),
                                     physics_vec3_scale(physics_vec3_cross(v, p), 2.0f * w));
        aabb child;
        // The child receives the combined scale s, so its size grows along with its offset. A
        // child that is itself a compound returns here through the dispatch.
        physics_shape_aabb(&child, &ch->collider, physics_vec3_add(position, placed),
                           physics_quat_mul(rotation, ch->rot), s);
        box = physics_aabb_union(box, child);
    }
    *out = box;
    return out;
}

aabb* physics_shape_aabb(aabb* out, const Collider* c, v3 position, quat rotation, f32 scale) {
    switch (c->type) {
        case ColliderType_Sphere:
            return physics_sphere_aabb(out, &c->sphere, position, rotation, scale);
        case ColliderType_Capsule:
            return physics_capsule_aabb(out, &c->capsule, position, rotation, scale);
        case ColliderType_Box:
            return physics_box_aabb(out, &c->box, position, rotation, scale);
        case ColliderType_Triangle:
            return physics_triangle_aabb(out, &c->triangle, position, rotation, scale);
        case ColliderType_TriMesh:
            return physics_mesh_aabb(out, c->trimesh.mesh, position, rotation, scale);
        case ColliderType_Hull:
            return physics_hull_aabb(out, &c->hull, position, rotation, scale);
        case ColliderType_Terrain:
            return physics_terrain_aabb(out, &c->terrain, position, rotation, scale);
        case ColliderType_Compound:
            return physics_compound_aabb(out, &c->compound, position, rotation, scale);
        // This box is a point at the world origin, whatever the position, and unlike the empty box
        // it does overlap boxes that reach the origin.
        default:
            *out = aabb{};
            return out;
    }
}

// The world's box numbering: vertices (+,+,+), (-,+,+), (-,-,+), (+,-,+), then the same at -z;
// faces -x, +x, -y, +y, -z, +z. (next, twin, origin, face).
static const HullHalfEdge physics_box_edges[24] = {
    {2, 1, 2, 0},   {17, 0, 1, 5},  {4, 3, 1, 0},   {20, 2, 5, 3},  {6, 5, 5, 0},   {23, 4, 6, 4},
    {0, 7, 6, 0},   {18, 6, 2, 2},  {10, 9, 0, 1},  {21, 8, 3, 5},  {12, 11, 3, 1}, {16, 10, 7, 2},
    {14, 13, 7, 1}, {19, 12, 4, 4}, {8, 15, 4, 1},  {22, 14, 0, 3}, {7, 17, 3, 2},  {9, 16, 2, 5},
    {11, 19, 6, 2}, {5, 18, 7, 4},  {15, 21, 1, 3}, {1, 20, 0, 5},  {3, 23, 4, 3},  {13, 22, 5, 4},
};
// Entry i must name a half-edge whose origin is vertex i, and in the next table one whose face is
// i: edge 8 starts at vertex 0 and lies on face 1. Renumbering the edges means changing both
// tables with them.
static const u8 physics_box_vertex_edges[8] = {8, 1, 0, 9, 13, 3, 5, 11};
static const u8 physics_box_face_edges[6] = {0, 8, 16, 20, 19, 21};

static const HullBoxNumbering physics_box_numbering = {
    {{1, 1, 1}, {-1, 1, 1}, {-1, -1, 1}, {1, -1, 1}, {1, 1, -1}, {-1, 1, -1}, {-1, -1, -1}, {1, -1, -1}},
    {0, 0, 1, 1, 2, 2},
    {-1, 1, -1, 1, -1, 1},
    physics_box_edges,
    physics_box_vertex_edges,
    physics_box_face_edges,
};

// The floor keeps a flat box from having coincident opposite faces: half extents (1, 0, 1) become
// (1, 0.001, 1).
void physics_box_hull(HullView* out, v3 centre, v3 half_extents, Allocator* allocator) {
    *out = hull_view_box_numbered(centre, physics_vec3_max(half_extents, physics_vec3_splat(0.001f)), allocator,
                                  &physics_box_numbering);
}

void physics_hull_view_scaled(HullView* out, const PhysicsHullBlob* hull, f32 scale, Allocator* allocator) {
    // The view starts out pointing at the blob's data, and what isn't replaced below still does,
    // so the blob must outlive the view.
    HullView v = hull_view_from_blob(hull);
    // Each column is padded to a multiple of four floats: 9 vertices take 12 places, 8 take 8.
    u32 vp = (v.vertex_count + 3) & ~3u;
    v3* vertices = (v3*)allocator->alloc(allocator->user, (u64)v.vertex_count * sizeof(v3), 16, 0);
    HullPlane* planes = (HullPlane*)allocator->alloc(allocator->user, (u64)v.face_count * sizeof(HullPlane), 16, 0);
    f32* columns = (f32*)allocator->alloc(allocator->user, (u64)vp * 3 * sizeof(f32), 16, 0);
    for (u32 i = 0; i < v.vertex_count; i++) vertices[i] = physics_vec3_scale(v.vertices[i], scale);
    // Uniform positive scaling leaves normals alone and moves only the offsets: a plane at
    // distance 2 scaled by 3 lies at 6.
    for (u32 f = 0; f < v.face_count; f++) planes[f] = HullPlane{v.planes[f].normal, v.planes[f].offset * scale};
    // Runs over the padding too, so all 3 * vp floats of the block are written.
    for (u32 i = 0; i < 3 * vp; i++) columns[i] = v.vertex_soa[i] * scale;
    // The pointers are switched only after the loops, which read the unscaled data through v.
    v.vertices = vertices;
    v.planes = planes;
    v.vertex_soa = columns;
    // A negative scale would swap min and max here, hence the need for a scale above 0.
    v.bounds = aabb{physics_vec3_scale(v.bounds.min, scale), physics_vec3_scale(v.bounds.max, scale)};
    v.centroid = physics_vec3_scale(v.centroid, scale);
    *out = v;
}

void physics_bitset_clear(PhysicsBitset* set, u32 bit) {
    // Bit 70 is bit 6 of word 1. The 64-bit constant is needed for shifts of 32 and more.
    if (bit / 64 < set->word_count) set->words[bit / 64] &= ~(1ull << (bit % 64));
}

u32 physics_bitset_test(const PhysicsBitset* set, u32 bit) {
    return bit / 64 < set->word_count && (set->words[bit / 64] >> (bit % 64) & 1);
}

void physics_point_inertia(f32 m, v3 r, f32 out[9]) {
    // For m = 2 and r = (1, 2, 0), d is 5: the diagonal is 8, 2, 10, the xy entries are -4 and the
    // rest are zero.
    f32 d = r.x * r.x + r.y * r.y + r.z * r.z;
    f32 c[3] = {r.x, r.y, r.z};
    for (u32 i = 0; i < 3; i++)
        for (u32 j = 0; j < 3; j++) out[3 * i + j] = i == j ? m * (d - c[i] * c[i]) : -m * c[i] * c[j];
}

void physics_matrix_to_tensor(const f32 m[9], f32 out[6]) {
    out[0] = m[0];
    out[1] = m[4];
    out[2] = m[8];
    // Entries 3, 6 and 7 are xy, xz and yz below the diagonal. Those above it are not read, so the
    // matrix must be symmetric.
    out[3] = m[3];
    out[4] = m[6];
    out[5] = m[7];
}

v3 physics_tensor_mul(const f32 t[6], v3 v) {
    // Relies on the order physics_matrix_to_tensor writes; each off-diagonal entry serves two
    // rows.
    return v3{t[0] * v.x + t[3] * v.y + t[4] * v.z, t[3] * v.x + t[1] * v.y + t[5] * v.z,
              t[4] * v.x + t[5] * v.y + t[2] * v.z};
}

void physics_span_pair_short(void* out, PhysicsPointSpan a, PhysicsPointSpan b, f32 value) {
    u8* p = (u8*)out;
    u32 one = 1, zero = 0;
    // Fields are copied to byte offsets, so out needs no particular alignment, and the five copies
    // fill all 36 bytes.
    __builtin_memcpy(p, &a, 12);
    __builtin_memcpy(p + 12, &one, 4);
    __builtin_memcpy(p + 16, &b, 12);
    __builtin_memcpy(p + 28, &value, 4);
    __builtin_memcpy(p + 32, &zero, 4);
}

void physics_span_pair_long(void* out, const void* r, PhysicsPointSpan a, PhysicsPointSpan b) {
    u8* p = (u8*)out;
    f32 one = 1.0f;
    // Clearing comes first because the later copies leave bytes 28 to 59 untouched. It also means
    // r must not overlap out, as its word is read only afterwards.
    __builtin_memset(p, 0, 64);
    __builtin_memcpy(p, &a, 12);
    // Reads bytes 12 to 15 of r, which must therefore hold at least 16 bytes.
    __builtin_memcpy(p + 12, (const u8*)r + 12, 4);
    __builtin_memcpy(p + 16, &b, 12);
    __builtin_memcpy(p + 60, &one, 4);
}

}  // namespace QV_LEVEL_NS
