// physics_snapshot.h: in-memory snapshots of a world (dispatch slots 12 to 18): the snapshot record
// with its 57 byte arrays, per-set copies and copy jobs; the section groups (masses, shapes and
// hulls, joint settings) that snapshots share by version instead of copying; the lane-cooperative
// save and restore; and the compare, hash and size reports.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: the dispatch slots; the world's operations that change a section group (mass rows,
// shapes and hull entries, joint settings and drives) detach its version first.
// Threads: save and restore run on every lane of the current lane scope together, between steps;
// only the planning lane touches the world's records and the snapshot's bookkeeping, the others
// copy disjoint byte ranges. Create, destroy, compare, hash and sizes run on one thread while no
// step, save or restore of the world runs.
// Never: writes to disk; restores into a world other than its own; reports a failure other than by
// a fatal assertion; holds a pointer in a hashed byte (equal worlds hash equal in any process).

namespace QV_LEVEL_NS {

constexpr u32 PHYSICS_SNAPSHOT_FORMAT = 13;
constexpr u32 PHYSICS_SNAPSHOT_ARRAYS = PHYSICS_SNAPSHOT_ARRAY_COUNT;
constexpr u32 PHYSICS_SNAPSHOT_SCALAR_BYTES = 344;
// The comparison's answer when nothing differs.
constexpr u32 PHYSICS_SNAPSHOT_EQUAL = 57;
constexpr u32 PHYSICS_SECTION_GROUPS = 3;
// Bytes of a copy slice: lanes share the job stream page by page.
constexpr u64 PHYSICS_SNAPSHOT_PAGE = 4096;

// Array indices (the labels 7 to 12, 41 and 46 name per-set copies and groups, never filled).
enum PhysicsSnapshotArrayIndex : u32 {
    SNAP_SCALARS = 0,
    SNAP_HANDLES = 1,
    SNAP_COLD = 2,
    SNAP_SET_HEADERS = 3,
    SNAP_AWAKE_SIMS = 4,
    SNAP_AWAKE_STATES = 5,
    SNAP_AWAKE_ISLANDS = 6,
    SNAP_STATIC_SIMS = 7,
    SNAP_SLEEPING_SIMS = 8,
    SNAP_SLEEPING_ISLANDS = 9,
    SNAP_SLEEPING_CONTACTS = 10,
    SNAP_MASSES = 11,
    SNAP_SHAPES = 12,
    SNAP_SHAPE_PROXIES = 13,
    SNAP_FAT_AABBS = 14,
    SNAP_AWAKE_TREE_NODES = 15,
    SNAP_AWAKE_TREE_PARENTS = 16,
    SNAP_AWAKE_TREE_PROXIES = 17,
    SNAP_STATIC_TREE_NODES = 18,
    SNAP_STATIC_TREE_PARENTS = 19,
    SNAP_STATIC_TREE_PROXIES = 20,
    SNAP_CONTACTS = 21,
    SNAP_CONTACT_FREE = 22,
    SNAP_TOUCHES = 23,
    SNAP_TOUCH_FREE = 24,
    SNAP_PAIR_SET = 25,
    SNAP_NONTOUCH = 26,
    SNAP_DORMANT = 27,
    SNAP_MESH_RECORDS = 28,
    SNAP_MESH_TRIANGLES = 29,
    SNAP_MESH_MANIFOLDS = 30,
    SNAP_ISLANDS = 31,
    SNAP_ISLAND_BODIES = 32,
    SNAP_ISLAND_LINKS = 33,
    SNAP_ISLAND_FREE = 34,
    SNAP_COLOURS = 35,
    SNAP_COLOUR_BODIES = 36,
    SNAP_COLOUR_CONTACTS = 37,
    SNAP_COLOUR_IMPULSES = 38,
    SNAP_COLOUR_MESH_CONTACTS = 39,
    SNAP_JOINTS = 40,
    SNAP_JOINT_CONFIGS = 41,
    SNAP_JOINT_LISTS = 42,
    SNAP_JOINT_BUNDLES = 43,
    SNAP_JOINT_DRIVES = 44,
    SNAP_JOINT_DRIVE_FREE = 45,
    SNAP_SLEEPING_JOINTS = 46,
    SNAP_ISLAND_JOINT_LINKS = 47,
    SNAP_ISLAND_WHEEL_LINKS = 48,
    SNAP_VEHICLES = 49,
    SNAP_WHEELS = 50,
    SNAP_PENDING = 51,
    SNAP_ADD_BATCHES = 52,
    SNAP_COMMANDS = 53,
    SNAP_KINEMATIC = 54,
    SNAP_SENSORS = 55,
    SNAP_SENSOR_VISITORS = 56,
};

// Byte positions in the scalar block of the fields the save writes and the restore reads back.
enum PhysicsSnapshotScalar : u32 {
    SNAP_AT_GRAVITY = 0,
    SNAP_AT_SUBSTEPS = 12,
    SNAP_AT_MAX_LINEAR_SPEED = 16,
    SNAP_AT_SLEEP_ENABLED = 20,
    SNAP_AT_CONTACT_SETTINGS = 24,  // hit threshold, hertz, damping ratio, push speed, restitution threshold
    SNAP_AT_AVERAGE_MATERIALS = 48,
    SNAP_AT_STEP_OPTION = 52,
    SNAP_AT_HANDLE_COUNT = 56,
    SNAP_AT_HANDLE_FREE_HEAD = 60,
    SNAP_AT_HANDLE_FREE_TAIL = 64,
    SNAP_AT_SET_COUNT = 68,
    SNAP_AT_SET_FREE_HEAD = 72,
    SNAP_AT_SET_FREE_TAIL = 76,
    SNAP_AT_SLEEPING_BODIES = 80,
    SNAP_AT_SET_LIVE = 84,
    SNAP_AT_SHAPE_COUNT = 88,
    SNAP_AT_SHAPE_LIVE = 92,
    SNAP_AT_SHAPE_FREE_HEAD = 96,
    SNAP_AT_SHAPE_FREE_TAIL = 100,
    SNAP_AT_HULL_COUNT = 104,
    SNAP_AT_HULL_FREE = 108,
    SNAP_AT_HULL_LIVE = 112,
    SNAP_AT_HULL_SLOTS = 116,
    SNAP_AT_CONTACT_HIGH = 120,
    SNAP_AT_CONTACT_LIVE = 124,
    SNAP_AT_CONTACT_FREE = 128,
    SNAP_AT_PAIR_SLOTS = 132,
    SNAP_AT_NONTOUCH = 136,
    SNAP_AT_DORMANT = 140,
    SNAP_AT_HIT_CONTACTS = 144,
    SNAP_AT_TOUCH_HIGH = 148,
    SNAP_AT_TOUCH_FREE = 152,
    SNAP_AT_MESH_RECORDS = 156,
    SNAP_AT_MESH_FREE = 160,
    SNAP_AT_ISLAND_COUNT = 164,
    SNAP_AT_ISLAND_LIVE = 168,
    SNAP_AT_ISLAND_FREE = 172,
    SNAP_AT_SPLIT_CANDIDATE = 176,
    SNAP_AT_JOINT_COUNT = 180,
    SNAP_AT_JOINT_LIVE = 184,
    SNAP_AT_JOINT_FREE_HEAD = 188,
    SNAP_AT_JOINT_FREE_TAIL = 192,
    SNAP_AT_DRIVE_BLOCKS = 196,
    SNAP_AT_DRIVE_FREE = 200,
    SNAP_AT_CONFIG_COUNTS = 204,  // six u32
    SNAP_AT_DRIVE_CONFIGS = 228,
    SNAP_AT_VEHICLE_COUNT = 232,
    SNAP_AT_VEHICLE_LIVE = 236,
    SNAP_AT_VEHICLE_FREE_HEAD = 240,
    SNAP_AT_VEHICLE_FREE_TAIL = 244,
    SNAP_AT_WHEEL_ISLANDS = 248,
    SNAP_AT_DISABLE_GYROSCOPIC = 252,
    SNAP_AT_PENDING = 256,
    SNAP_AT_SLOT_COUNT = 260,
    SNAP_AT_KINEMATIC = 264,
    SNAP_AT_SENSOR_ROWS = 272,
    SNAP_AT_SENSOR_VISITORS = 276,
    SNAP_AT_STEPS_DONE = 280,  // u64
    SNAP_AT_AWAKE_TREE = 288,  // seven u32
    SNAP_AT_STATIC_TREE = 316,
};

// One version of a section group: shared by every snapshot saved while the group was unchanged.
// `block` holds the group's section once it was written (null while the version is the world's
// current one and nobody needed its bytes). From the world's allocator.
struct PhysicsSectionVersion {
    u32 group;
    i32 references;
    u8* block;
    u64 size;
};
static_assert(sizeof(PhysicsSectionVersion) == 24, "PhysicsSectionVersion is 24 bytes");

struct PhysicsSnapshotArray {
    u8* data;
    u64 length;
    u64 capacity;
};

// A solver set's copy (all but the awake set): its body sims, island ids, contact and joint sleep
// records as they were at stamp `version`.
struct SnapshotSetCopy {
    u64 version;
    PhysicsSnapshotArray sims;
    PhysicsSnapshotArray islands;
    PhysicsSnapshotArray contacts;
    PhysicsSnapshotArray joints;
};

// One copy of the job list; `end` is the running total of sizes, so the list maps a position of
// the virtual byte stream to its job.
struct SnapshotCopyJob {
    u8* destination;
    const u8* source;
    u64 size;
    u64 end;
};
static_assert(sizeof(SnapshotCopyJob) == 32, "SnapshotCopyJob is 32 bytes");

// A restored four-lane state block whose tangent words are recomputed after the copy.
struct SnapshotTangentFix {
    f32* block;
    const f32* saved;
};
static_assert(sizeof(SnapshotTangentFix) == 16, "tangent fixes are 16 bytes");

struct alignas(64) PhysicsSnapshot {
    PhysicsWorld* world;
    Allocator allocator;
    u32 format;
    u32 has_save;
    u8 scalars[PHYSICS_SNAPSHOT_SCALAR_BYTES];
    PhysicsSnapshotArray arrays[PHYSICS_SNAPSHOT_ARRAYS];
    SnapshotSetCopy* set_copies;
    u32 set_copy_capacity;
    u32 pad0;
    u64 static_tree_version;
    PhysicsSectionVersion* groups[PHYSICS_SECTION_GROUPS];
    // Restore scratch: the mass-row pass's handles, rows and sets to rewrite.
    const PhysicsBodyHandleEntry* mass_handles;
    const PhysicsBodyMass* mass_rows;
    u32 mass_row_count;
    u32 pad1;
    PhysicsSnapshotArray set_flags;
    // The pair passes.
    u64* pair_slots;
    u8* pair_block;
    u32 pair_slot_count;
    u32 pair_live;
    SnapshotCopyJob* jobs;
    u32 job_count;
    u32 job_capacity;
    SnapshotTangentFix* tangent_fixes;
    u32 tangent_fix_count;
    u32 tangent_fix_capacity;
    PhysicsSnapshotSizes sizes;
};
static_assert(sizeof(((PhysicsSnapshot*)nullptr)->scalars) == 344, "the scalar block is 344 bytes");
static_assert(__builtin_offsetof(PhysicsSnapshot, world) == 0, "a snapshot's first word is its world");

// ---- Section groups (0 masses, 1 shapes and hulls, 2 joint settings) ----

u64 physics_section_size(PhysicsWorld* world, u32 group);
// Zeroes the head and writes the group's section as the world holds it now into `block` (at least
// physics_section_size bytes).
void physics_section_write(PhysicsWorld* world, u32 group, u8* block);
// Gives the version a block from the world's allocator holding the world's present section.
void physics_section_capture(PhysicsWorld* world, PhysicsSectionVersion* version);
// The version's block and size when it has one; otherwise the world's present section in a new
// block from `allocator` (16-byte aligned, at least 16 bytes), which the caller frees.
const u8* physics_section_block_get(PhysicsWorld* world, const PhysicsSectionVersion* version,
                                    const Allocator* allocator, u64* out_size);
// The world's current version of the group (made when there is none), one reference more.
PhysicsSectionVersion* physics_section_version_acquire(PhysicsWorld* world, u32 group);
// One reference less (null: nothing); at none a version that is no longer current is freed, the
// current one only drops its block.
void physics_section_version_release(PhysicsWorld* world, PhysicsSectionVersion* version);
void physics_section_version_free(PhysicsWorld* world, PhysicsSectionVersion* version);
// Called before the world changes a group: its current version stops being current (freed when
// nobody holds it, captured when a holder has no bytes for it yet).
void physics_section_version_detach(PhysicsWorld* world, u32 group);
// Makes a held version the world's current one again: its block to copy back, or null when the
// world's group already is that version.
const u8* physics_section_version_switch(PhysicsWorld* world, PhysicsSectionVersion* held);

// ---- Snapshots ----

::PhysicsSnapshot* physics_snapshot_create(::PhysicsWorld* world, const Allocator* allocator);
void physics_snapshot_destroy(::PhysicsSnapshot* snapshot);
void physics_snapshot_save(::PhysicsSnapshot* snapshot);
void physics_snapshot_restore(::PhysicsSnapshot* snapshot);
const PhysicsSnapshotSizes* physics_snapshot_sizes(::PhysicsSnapshot* snapshot);
u32 physics_snapshot_compare(::PhysicsSnapshot* a, const ::PhysicsSnapshot* b, u32* first_difference);
u64 physics_snapshot_hash(::PhysicsSnapshot* snapshot);

// ---- Shared by save, restore and the walks ----

static inline PhysicsSnapshot* physics_snapshot_of(::PhysicsSnapshot* snapshot) {
    return (PhysicsSnapshot*)snapshot;
}
// Memory from the snapshot's allocator at 64-byte alignment; "physics snapshot: out of memory for
// %" when it has none.
void* snapshot_alloc(PhysicsSnapshot* s, u64 bytes, u32 zero);
// Room for `bytes` in the array (grown by half, old contents dropped); its length becomes bytes.
u8* snapshot_array_reserve(PhysicsSnapshot* s, PhysicsSnapshotArray* array, u64 bytes);
// A copy job of `bytes` counted under array `index`, merged into the last when it continues it.
void snapshot_copy_job(PhysicsSnapshot* s, void* destination, const void* source, u64 bytes, u32 index);
// The value of a stamp field, given the world's next version when it is 0.
u64 snapshot_stamp(PhysicsWorld* world, u64* stamp);
// A zeroed byte per id below n with byte [id] = 1 for every id of the free list, from the temporary
// arena (the caller's TempScope).
u8* snapshot_free_marks(Arena* arena, const u32* free_ids, u32 free_count, u32 n);
static inline u32 snapshot_u32(const PhysicsSnapshot* s, u32 at) {
    u32 v;
    __builtin_memcpy(&v, s->scalars + at, 4);
    return v;
}
static inline void snapshot_put_u32(PhysicsSnapshot* s, u32 at, u32 v) {
    __builtin_memcpy(s->scalars + at, &v, 4);
}
// Bundle bytes of a contact state block (17 rows of PHYS_LANES words) and the ten saved words.
constexpr u32 SNAP_STATE_WORDS = 10;
// The kept segments of a joint bundle of `type`: (offset, bytes) pairs, the header first; returns
// their count. Everything else in a bundle is remade by joint preparation.
u32 snapshot_joint_segments(u32 type, u32 offsets[5], u32 sizes[5]);
u32 snapshot_joint_kept_bytes(u32 type);
// Byte offset and size of the angular drive impulses in a drive block.
u32 snapshot_drive_impulse_offset(void);
u32 snapshot_drive_impulse_bytes(void);
// The 48-byte vehicle row without the wheel-block pointer, and back.
void snapshot_vehicle_row(const PhysicsVehicle* v, u8 row[48]);
void snapshot_vehicle_from_row(PhysicsVehicle* v, const u8 row[48]);
// held[11], held[12] and held[41] refreshed from the held versions (a block's size, else 0).
void snapshot_group_sizes(PhysicsSnapshot* s);
// The driver both operations run on every lane: plan on one lane, copy on all, then the passes.
void snapshot_drive(PhysicsSnapshot* s, u32 restore);
void snapshot_restore_plan(PhysicsSnapshot* s);
// After the copy, on this lane's slices: the restore's tangents and mass rows.
void snapshot_restore_passes(PhysicsSnapshot* s);
// The pair passes over this lane's bitmap words: the save's bitmap and count bytes, then its pack
// of the occupied slots (the lane that ends the words checks the count against the live contacts);
// the restore's slots written back from the packed pairs.
void snapshot_pair_bits(PhysicsSnapshot* s);
void snapshot_pair_pack(PhysicsSnapshot* s);
void snapshot_pair_restore(PhysicsSnapshot* s);
// Tangent words 10 to 12 (and 13 to 16 zeroed) of one contact lane from its normal words 0 to 2.
void snapshot_lane_tangent(f32* block, u32 lane, u32 lanes, const f32 normal[3]);

// The joint preparation's rewrite after a restore: every filled lane's settings rows from its
// joint's settings, its accumulated impulses kept.
void physics_joint_bundle_rescatter(PhysicsWorld* world, u32 type, JointBundle* bundle);

}  // namespace QV_LEVEL_NS
