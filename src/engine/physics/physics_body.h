// physics_body.h: bodies and shapes in the world: the body handle table and the per-body records,
// shape records with their per-shape arrays, the interned geometry table and the hull cache, the
// joint record the collision filter walks, and the world's growth helpers.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: body creation and commands, the broadphase, queries, filters, sensors, snapshots; the
// read-only body slots.
// Threads: records change only between steps or in the stage that owns the field; the read-only
// operations run while the world is not stepping and take no lock.
// Never: dereferences a handle before its index and generation check out (a stale, free or
// pending handle reads as nothing); moves a record except by a documented swap-removal.

namespace QV_LEVEL_NS {

constexpr u32 PHYSICS_BODY_STATIC = 0;
constexpr u32 PHYSICS_BODY_KINEMATIC = 1;
constexpr u32 PHYSICS_BODY_DYNAMIC = 2;
// Handle-table set values besides the solver sets 0 (static), 1 (awake), 2+ (sleeping).
constexpr i32 PHYSICS_SET_FREE = -1;
constexpr i32 PHYSICS_SET_PENDING = -2;
constexpr u32 PHYSICS_SHAPE_SENSOR = 1u << 2;

// One per body index. While free, `row` links the free list.
struct PhysicsBodyHandleEntry {
    u32 generation;  // u32: a long-lived index may pass 2^31 frees
    i32 set;
    u32 row;
};
static_assert(sizeof(PhysicsBodyHandleEntry) == 12, "body handle entries are 12 bytes");

struct PhysicsBodyCold {
    u32 type;
    i32 first_shape;
    u32 shape_count;
    f32 mass;
    u64 user_data;
    i32 contact_head;
    u32 contact_count;
    i32 island;
    i32 island_row;
    f32 sleep_time;
    f32 sleep_threshold;
    u32 flags;  // bit 0 may sleep; bit 1 an active vehicle rides on the body
    i32 joint_head;
    u32 joint_count;
    i32 vehicle_head;
};
static_assert(sizeof(PhysicsBodyCold) == 64, "body records are 64 bytes");

struct PhysicsBodyMass {
    f32 inertia[6];  // xx, yy, zz, xy, xz, yz about the centre of mass, body space
    f32 inverse_inertia[6];
    v3 extent;
    f32 min_extent;
    u32 body;
    f32 max_linear_speed;
    f32 max_angular_speed;
};
static_assert(sizeof(PhysicsBodyMass) == 76, "body mass rows are 76 bytes");

struct PhysicsShapeRecord {
    u32 kind;         // collider kind: 0 sphere, 1 capsule, 2 box, 4 terrain, 5 mesh, 6 hull
    u32 geometry[7];  // sphere, capsule or box geometry; terrain or mesh table index
    v3 local_position;
    quat local_rotation;
    f32 friction;
    f32 restitution;
    u32 category;
    u32 mask;
    i32 group;
    u32 body;  // PHYSICS_NONE while free
    i32 next_shape;
    i32 hull_entry;
    f32 margin;
    u32 key;
    u32 shape_flags;  // bit 0 contact events, 1 hit events, 2 sensor, 3 sensor events
};
static_assert(sizeof(PhysicsShapeRecord) == 104, "shape records are 104 bytes");

// Set 0 holds the static bodies, set 1 the awake ones, every later set one sleeping group.
struct PhysicsSolverSet {
    SolverBodyPose* body_sims;       // the bodies' sim records
    PhysicsBodyMass* body_masses;    // parallel to body_sims
    SolverBodyState* solver_bodies;  // set 1 only
    u32 body_count;
    u32 body_capacity;
    u32 next_free;
    u32 island_count;
    u32 island_capacity;
    u32 contact_count;
    u32 contact_capacity;
    u32 joint_count;
    u32 joint_capacity;
    u64 snapshot_version;
    u32* island_ids;
    void* contact_records;
    void* joint_records;
};
static_assert(sizeof(PhysicsSolverSet) == 96, "solver set records are 96 bytes");

// What distance and cast code needs of a convex shape.
struct ShapeSupport {
    const v3* points;
    u32 count;
    f32 radius;
    const PhysicsHullCacheEntry* hull;  // null for spheres and capsules
};

// One hull view shared by every box or hull shape of equal geometry.
struct PhysicsHullCacheEntry {
    HullView view;
    i32 hull;  // interned hull index; -1 for a box
    v3 key_a;  // box centre; (0, 0, 0) for a hull
    v3 key_b;  // box half extents; (scale, 0, 0) for a hull
    u32 references;
    u32 hash;
    u32 next_free;
    u32 owns_arrays;
    u32 pad;
};
static_assert(sizeof(PhysicsHullCacheEntry) == 152, "hull cache entries are 152 bytes");

// A joint as its bodies' joint lists see it (edges are joint index * 2 + side).
struct PhysicsJoint {
    u32 generation;
    i32 settings_index;
    u32 body_a;
    u32 body_b;
    u32 body_a_generation;
    u32 body_b_generation;
    i32 next_a;
    i32 next_b;
    i32 prev_a;
    i32 prev_b;
    i32 solver_set;
    i32 colour;
    i32 set_index;
    i32 island;
    i32 island_index;
    u32 type_flags;  // type in bits 24-31; bit 0 collide_connected
};
static_assert(sizeof(PhysicsJoint) == 64, "joint records are 64 bytes");

// A vehicle slot of the world's `vehicles` array. A live slot's generation is never 0.
struct PhysicsVehicle {
    u32 generation;
    i32 state;  // -2 created, 1 active, -1 free
    u32 chassis;
    u32 chassis_generation;
    u32 link_next;
    u32 link_prev;
    u32 wheel_count;
    i32 free_next;
    void* wheels;
    u32 filter_category;
    u32 filter_mask;
    f32 cos_max_slope;
    u32 cast_interval;
};
static_assert(sizeof(PhysicsVehicle) == 56, "vehicle records are 56 bytes");

// ---- Growth ----

// A new block of new_bytes from the world's heap holding the old bytes; the old block is freed.
void* physics_realloc(PhysicsWorld* world, void* old_block, u64 old_bytes, u64 new_bytes, u64 alignment);
// The same with the bytes past old_bytes zeroed.
void* physics_realloc_zero(PhysicsWorld* world, void* old_block, u64 old_bytes, u64 new_bytes, u64 alignment);
// Raises *capacity to the first of 16, 32, 64, ... (doubling from a non-zero capacity) that holds
// `needed` elements; keeps the first `count`, zeroes the rest; 64-byte aligned.
void* physics_array_grow(PhysicsWorld* world, void* array, u32 count, u32* capacity, u32 needed, u32 element_size);

// Room for `needed` bodies in the four per-body tables (handles, records, move indices, mass
// rows), and for `needed` shapes in the shape records and their per-shape arrays; growth as
// physics_array_grow, contents kept.
void physics_body_tables_reserve(PhysicsWorld* world, u32 needed);
void physics_shape_tables_reserve(PhysicsWorld* world, u32 needed);

// ---- Handles and shapes ----

// The handle's entry when the world is not null, the value is above 0xFFFFFFFF, the index is in
// use and the generation matches; null otherwise. The set is the caller's to test.
PhysicsBodyHandleEntry* physics_body_entry(PhysicsWorld* world, PhysicsHandle handle);
// The entry of a body that exists and is not pending; null otherwise.
PhysicsBodyHandleEntry* physics_body_entry_live(PhysicsWorld* world, PhysicsHandle handle);
static inline PhysicsHandle physics_body_handle(const PhysicsWorld* world, u32 index) {
    return ((u64)world->handles[index].generation << 32) | index;
}
// An index for a new body (the oldest freed one first), its entry pending; the four per-body
// tables grow together.
u32 physics_body_index_alloc(PhysicsWorld* world);
// The entry becomes free, its generation goes up (past 0xFFFFFFFF to 1), and it joins the tail.
void physics_body_index_free(PhysicsWorld* world, u32 index);
// A shape slot (the oldest freed one first) with its per-shape arrays grown; the record zeroed
// with next_shape and hull_entry -1.
u32 physics_shape_alloc(PhysicsWorld* world);
void physics_shape_free(PhysicsWorld* world, u32 shape);
// The world's index of the shape, or PHYSICS_NONE for a null world, a stale or free body, or a key
// that no shape of the body carries.
u32 physics_shape_index(PhysicsWorld* world, PhysicsShapeRef shape);
static inline PhysicsHandle physics_shape_ref_body(PhysicsShapeRef shape) {
    return ((u64)shape.generation << 32) | shape.body;
}
// 0 for set 0, 1 for set 1, 2 for a sleeping set.
static inline u32 physics_body_set_kind(i32 set) {
    return set <= 1 ? (u32)set : 2u;
}
// The body's sim record in its set (the entry must name a body in a set).
static inline SolverBodyPose* physics_body_sim(PhysicsWorld* world, const PhysicsBodyHandleEntry* entry) {
    return &world->solver_sets[entry->set].body_sims[entry->row];
}
// World pose of a shape: body position plus the local position rotated by the normalised body
// rotation; body rotation times local rotation, not normalised.
void physics_shape_body_pose(PhysicsWorld* world, u32 shape, v3* position, quat* rotation);
// A sphere: its centre (copied into scratch), count 1, its radius; a capsule: its two ends, count 2,
// its radius; a box or hull: its hull cache entry's vertices, radius 0.
void physics_shape_support(ShapeSupport* out, PhysicsWorld* world, u32 shape, f32 scratch[6]);
// The shape's geometry as a collider: sphere, capsule and box copied, a hull's blob and scale from
// its cache entry, the kind alone for terrain and mesh.
void physics_shape_geometry(PhysicsWorld* world, const PhysicsShapeRecord* shape, Collider* out);
void physics_body_shape_info(PhysicsWorld* world, u32 shape, PhysicsShapeInfo* out);

// ---- Shared geometry ----

// The 32-bit mix both geometry tables hash with.
static inline u32 physics_table_hash(u64 key) {
    return (u32)wyhash_mix(key ^ 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull);
}
u32 physics_geometry_intern(PhysicsWorld* world, const void* blob);

// One entry of the world's terrain table: a copy of the collider and its local bounds.
struct PhysicsTerrainEntry {
    TerrainCollider collider;
    aabb bounds;
};
static_assert(sizeof(PhysicsTerrainEntry) == 120, "terrain table entries are 120 bytes");

// 1 when the entry holds the same collider: equal level pointers, row and column counts and scale
// (a NaN scale never matches).
u32 physics_terrain_table_same(const PhysicsTerrainEntry* entry, const TerrainCollider* collider);
// The index of the entry holding an equal collider, a new entry when none does.
u32 physics_terrain_table_add(PhysicsWorld* world, const TerrainCollider* collider);
// The hull cache entry for a box (hull -1: key_a centre, key_b half extents) or an interned hull
// (key_a zero, key_b (scale, 0, 0)), one more reference.
u32 physics_hull_cache_acquire(PhysicsWorld* world, i32 hull, v3 key_a, v3 key_b);
void physics_hull_cache_release(PhysicsWorld* world, u32 entry);
// The entry's view from its key (a box's own arrays, an interned hull's blob, scaled or not), and
// the arrays it owns freed.
void physics_hull_cache_view_build(PhysicsWorld* world, PhysicsHullCacheEntry* e);
void physics_hull_cache_view_free(PhysicsWorld* world, PhysicsHullCacheEntry* e);

// ---- Body accessors ----
// Each takes (world, handle) and gives its failure value (0, null, zero vectors) for a null world, a
// generation of 0, an index past the table, a stale generation or a free entry; those that read
// the body's set records fail for a pending body too.

u32 physics_body_is_valid(PhysicsWorld* world, PhysicsHandle body);
u32 physics_body_is_awake(PhysicsWorld* world, PhysicsHandle body);
u32 physics_body_type(PhysicsWorld* world, PhysicsHandle body);
u64 physics_body_user_data(PhysicsWorld* world, PhysicsHandle body);
f32 physics_body_mass(PhysicsWorld* world, PhysicsHandle body);
u32 physics_body_locks(PhysicsWorld* world, PhysicsHandle body);
u32 physics_body_transform(PhysicsWorld* world, PhysicsHandle body, v3* position, quat* rotation);
// Zero vectors for a body that is not awake.
u32 physics_body_velocity(PhysicsWorld* world, PhysicsHandle body, v3* linear, v3* angular);
// All zero for a body that is not dynamic.
u32 physics_body_mass_data(PhysicsWorld* world, PhysicsHandle body, PhysicsMassData* out);
// Type, may-sleep bit, the body's sleep threshold, then gravity scale, linear and angular damping.
u32 physics_body_info(PhysicsWorld* world, PhysicsHandle body, u32 out[6]);
u32 physics_key_equal(const u32 a[4], const u32 b[4]);
// 1 when the world is not null and the handle names a vehicle slot that is not free, of its
// generation (the test every vehicle operation makes first).
u32 physics_vehicle_handle_live(const PhysicsWorld* world, PhysicsHandle vehicle);
// physics_box_hull's view, by value.
HullView physics_box_hull_view(v3 centre, v3 half_extents, Allocator* allocator);

// ---- Read-only body slots ----

u32 physics_world_body_capacity(::PhysicsWorld* world);
u32 physics_world_body_at(::PhysicsWorld* world, u32 index, PhysicsBodyInfo* info);
u32 physics_body_find_shape(::PhysicsWorld* world, PhysicsHandle body, u32 key, PhysicsShapeInfo* info);

}  // namespace QV_LEVEL_NS
