// physics_bounds.h: boxes (contain, overlap, union), placed points and rotated extents, the world
// box of a collider at a pose (physics_shape_aabb and its per-kind members, compounds through their
// children), the world's box hull view, bitset reads, inertia tensor helpers and the two span
// record initialisers. Read once per level build through physics_level.h.
// Callers: the world's bounds, broadphase and mass code, compound building, queries and contacts.
// Threads: pure functions; physics_box_hull allocates from the allocator it is given.
// Never: normalises a zero quaternion into anything but the zero rotation in the box helpers (every
// rotated part collapses onto the position).

namespace QV_LEVEL_NS {

// A growable bitset as the colour code keeps it: bit b in word b / 64.
struct PhysicsBitset {
    u64* words;
    u32 word_count;
};

// A pointer to points and their count (12 bytes, packed).
struct __attribute__((packed, aligned(4))) PhysicsPointSpan {
    const v3* points;
    u32 count;
};
static_assert(sizeof(PhysicsPointSpan) == 12, "PhysicsPointSpan is 12 bytes");

// 1 when b lies inside a (a contains itself); 0 when a compared value is NaN.
u32 physics_aabb_contains(aabb a, aabb b);
// 1 when the boxes overlap or touch; 0 when a compared value is NaN.
u32 physics_aabb_overlaps(aabb a, aabb b);
// Per axis a's min when strictly below b's, else b's (max alike): b wins ties and NaNs.
aabb physics_aabb_union(aabb a, aabb b);
aabb physics_aabb_make(v3 min, v3 max);
// The empty box: +inf to -inf, so a union with it gives the other box.
aabb physics_aabb_empty(void);
// R(q)(s p) + t, q normalised first; a zero q maps every point to t.
v3 physics_transform_point(v3 p, v3 t, quat q, f32 s);
// Half extents of the axis-aligned box around a box of half extents h turned by q (normalised
// first; zero extents for a zero q).
v3 physics_rotated_extent(v3 h, quat q);

// World boxes of colliders at (position, rotation, scale). Kinds outside the eight give the
// all-zero box.
aabb* physics_shape_aabb(aabb* out, const Collider* c, v3 position, quat rotation, f32 scale);
aabb* physics_sphere_aabb(aabb* out, const SphereCollider* c, v3 position, quat rotation, f32 scale);
aabb* physics_capsule_aabb(aabb* out, const CapsuleCollider* c, v3 position, quat rotation, f32 scale);
aabb* physics_box_aabb(aabb* out, const BoxCollider* c, v3 position, quat rotation, f32 scale);
aabb* physics_triangle_aabb(aabb* out, const TriangleCollider* c, v3 position, quat rotation, f32 scale);
// A local box (min, max) scaled by s and placed by the pose.
aabb* physics_local_box_aabb(aabb* out, aabb local, v3 position, quat rotation, f32 s);
aabb* physics_mesh_aabb(aabb* out, const PhysicsMeshBlob* mesh, v3 position, quat rotation, f32 scale);
// The grid's box over the patches' height ranges (every sample when there are no patches).
aabb* physics_terrain_aabb(aabb* out, const TerrainCollider* c, v3 position, quat rotation, f32 scale);
aabb* physics_hull_aabb(aabb* out, const HullCollider* c, v3 position, quat rotation, f32 scale);
// The union of the children's boxes; the empty box for no children.
aabb* physics_compound_aabb(aabb* out, const CompoundCollider* c, v3 position, quat rotation, f32 scale);

// The world's hull view of an axis-aligned box, each half extent raised to at least 0.001: four
// 96-byte blocks (alignment 16) from the allocator, the last zero-filled; shared static topology.
void physics_box_hull(HullView* out, v3 centre, v3 half_extents, Allocator* allocator);
// The view of a cooked hull scaled uniformly about its origin (scale above 0): vertices, vertex
// columns and plane offsets copied scaled into four blocks from the allocator; topology shared.
void physics_hull_view_scaled(HullView* out, const PhysicsHullBlob* hull, f32 scale, Allocator* allocator);

// A bit past the words is left alone (clear) or reads 0 (test).
void physics_bitset_clear(PhysicsBitset* set, u32 bit);
u32 physics_bitset_test(const PhysicsBitset* set, u32 bit);

// m (|r|^2 E - r r^T), row by row.
void physics_point_inertia(f32 m, v3 r, f32 out[9]);
// xx, yy, zz, xy, xz, yz from the lower triangle of a row-major matrix.
void physics_matrix_to_tensor(const f32 m[9], f32 out[6]);
v3 physics_tensor_mul(const f32 tensor[6], v3 v);

// 36 bytes: span a, u32 1, span b, value, u32 0.
void physics_span_pair_short(void* out, PhysicsPointSpan a, PhysicsPointSpan b, f32 value);
// 64 bytes: span a, the fourth 32-bit word of r, span b, 32 zero bytes, f32 1.
void physics_span_pair_long(void* out, const void* r, PhysicsPointSpan a, PhysicsPointSpan b);

}  // namespace QV_LEVEL_NS
