// physics_world.cpp: this build's world record, its creation and destruction, the world's hash
// tables, and its dispatch table.
#include "engine/physics/physics_level.h"
#include "engine/physics_dispatch/internal/physics_unbuilt.h"

namespace QV_LEVEL_NS {

// The build's CPU level in os_cpu_level's numbering.
#if defined(__AVX2__)
constexpr u32 PHYS_LEVEL = 2;
#elif defined(__AVX__)
// Tested after AVX2, because a build with AVX2 defines __AVX__ as well.
constexpr u32 PHYS_LEVEL = 1;
#else
constexpr u32 PHYS_LEVEL = 0;
#endif

// ---- Hash tables ----

static inline u32 physics_hash_value(u64 slot) {
    // A slot packs the value in its high half and the key in its low half. A value half equal to
    // PHYSICS_NONE marks the slot as empty, whatever the key half holds.
    return (u32)(slot >> 32);
}

// The number of slots must be a power of two, since the mask is slots - 1 and probing wraps with
// it. The allocator is kept by pointer and must outlive the table. Any earlier slot array is not
// released here; physics_hash_grow relies on that.
void physics_hash_init(PhysicsHashTable* table, u32 slots, u32 entry_size, const Allocator* allocator) {
    table->slots = (u64*)allocator->alloc(allocator->user, sizeof(u64) * slots, 64, 0);
    PHYSICS_ASSERTF(table->slots, "physics: out of memory growing to %", fmt_arg_size(sizeof(u64) * slots));
    // All bits set makes every value half PHYSICS_NONE, so the whole table starts empty.
    __builtin_memset(table->slots, 0xFF, sizeof(u64) * slots);
    table->mask = slots - 1;
    table->entry_size = entry_size;
    table->allocator = allocator;
}

// Linear probing from the key's low bits: with mask 7, key 13 starts at slot 5 and goes on to 6,
// 7, 0. An empty slot ends the search, so the table must keep at least one or a missing key would
// loop for ever.
u32 physics_hash_find(const PhysicsHashTable* table, u32 key) {
    for (u32 i = key & table->mask;; i = (i + 1) & table->mask) {
        u64 slot = table->slots[i];
        if (physics_hash_value(slot) == PHYSICS_NONE) return PHYSICS_NONE;
        // The first entry with this key on the probe path wins; other entries with the same key
        // are not looked at.
        if ((u32)slot == key) return physics_hash_value(slot);
    }
}

// Neither looks for an existing entry nor grows the table, so inserting a key twice stores two
// entries. The caller has to leave room, and the value must not be PHYSICS_NONE, or the slot would
// still count as empty.
void physics_hash_insert(PhysicsHashTable* table, u32 key, u32 value) {
    u32 i = key & table->mask;
    while (physics_hash_value(table->slots[i]) != PHYSICS_NONE) i = (i + 1) & table->mask;
    // Value 3 with key 7 is stored as 0x0000000300000007.
    table->slots[i] = ((u64)value << 32) | key;
}

// Removes the entry that matches both key and value, so with a repeated key the right one goes.
// Returns 1 when it was found, or 0 when an empty slot ends the probe first.
u32 physics_hash_remove(PhysicsHashTable* table, u32 key, u32 value) {
    const u64 want = ((u64)value << 32) | key;
    u32 mask = table->mask;
    u32 hole = key & mask;
    for (;; hole = (hole + 1) & mask) {
        if (table->slots[hole] == want) break;
        if (physics_hash_value(table->slots[hole]) == PHYSICS_NONE) return 0;
    }
    // A plain hole here would cut the probe path of entries behind it and make them unfindable.
    // Closing the hole by moving entries back avoids that without any marker for deleted slots.
    table->slots[hole] = ~0ull;
    // Shift back every following entry whose home does not lie cyclically in (hole, its slot].
    for (u32 i = (hole + 1) & mask; physics_hash_value(table->slots[i]) != PHYSICS_NONE; i = (i + 1) & mask) {
        u32 home = (u32)table->slots[i] & mask;
        // The second form handles a range that wraps past the end. With hole 6 and i = 1 in a
        // table of 8, homes 7, 0 and 1 stay, while home 5 moves back into the hole. Without a
        // wrap, hole 2 and i = 4 keep home 3 and move home 2.
        u32 stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        table->slots[hole] = table->slots[i];
        table->slots[i] = ~0ull;
        // The moved entry leaves a hole of its own, and the walk goes on from there until it meets
        // an empty slot.
        hole = i;
    }
    return 1;
}

void physics_hash_grow(PhysicsHashTable* table) {
    // Saved before physics_hash_init replaces the pointer, as the old entries are still to be
    // read.
    u64* old = table->slots;
    u32 old_slots = table->mask + 1;
    physics_hash_init(table, 2 * old_slots, table->entry_size, table->allocator);
    // Every entry is inserted anew because the wider mask can change its home: key 13 goes from
    // slot 5 of 8 to slot 13 of 16.
    for (u32 i = 0; i < old_slots; i++)
        if (physics_hash_value(old[i]) != PHYSICS_NONE)
            physics_hash_insert(table, (u32)old[i], physics_hash_value(old[i]));
    table->allocator->free(table->allocator->user, old);
}

// ---- Creation and destruction ----

static Arena* physics_arena(u64 reserve, const char* name) {
    // Every arena of the world is made here, so a failed reservation stops with the arena's name
    // and size in the message.
    Arena* arena = arena_create(reserve, QV_KB(64), __FILE__, __LINE__);
    PHYSICS_ASSERTF(arena, "physics: cannot reserve % for the arena %", fmt_arg_size(reserve), fmt_arg(name));
    arena_set_name(arena, name);
    return arena;
}

// For arrays that live as long as the world. They are 64-byte aligned and go together when the
// heap is destroyed.
static void* physics_world_alloc(PhysicsWorld* world, u64 bytes) {
    void* block = tlsf_alloc(world->heap, bytes, 64, 1);
    PHYSICS_ASSERTF(block, "physics: out of memory growing to %", fmt_arg_size(bytes));
    return block;
}

// A float setting: a value not above zero, or a NaN, takes the default.
static inline f32 physics_setting(f32 value, f32 fallback) {
    return value > 0.0f ? value : fallback;
}

// Zero means unset here, so a caller cannot ask for zero substeps or zero commands per slot.
static inline u32 physics_setting_u32(u32 value, u32 fallback) {
    return value ? value : fallback;
}

::PhysicsWorld* physics_world_create_level(const PhysicsWorldDesc* desc) {
    // A null description is treated as one full of zeros, which gives every setting its default.
    static const PhysicsWorldDesc zero = {};
    const PhysicsWorldDesc* d = desc ? desc : &zero;
    // The record and every array of the world come from one heap, so destruction is one release.
    TlsfHeap* heap = tlsf_create(QV_GB(1), QV_MB(1), __FILE__, __LINE__);
    PHYSICS_ASSERT(heap, "physics: cannot reserve the world heap");
    PhysicsWorld* world = (PhysicsWorld*)tlsf_alloc(heap, sizeof(PhysicsWorld), 64, 1);
    PHYSICS_ASSERT(world, "physics: out of memory creating the world record");
    world->table = &physics_level_table;
    world->heap = heap;
    // The allocator sits inside the record, and the hash tables below keep its address, so it has
    // to be set up before them and the record must not move.
    tlsf_allocator(&world->allocator, heap);
    world->step_arena = physics_arena(QV_MB(256), "physics_step");

    // Gravity is a vector: only a NaN component takes the default 0.
    world->gravity =
        v3{d->gravity.x == d->gravity.x ? d->gravity.x : 0.0f, d->gravity.y == d->gravity.y ? d->gravity.y : 0.0f,
           d->gravity.z == d->gravity.z ? d->gravity.z : 0.0f};
    world->substeps = physics_setting_u32(d->substeps, 4);
    world->max_linear_speed = physics_setting(d->max_linear_speed, 400.0f);
    // The description states this the other way round, so a zeroed one leaves sleeping on.
    world->sleep_enabled = d->disable_sleep ? 0u : 1u;
    world->hit_event_threshold = physics_setting(d->hit_event_threshold, 1.0f);
    world->contact_hertz = physics_setting(d->contact_hertz, 30.0f);
    world->contact_damping_ratio = physics_setting(d->contact_damping_ratio, 10.0f);
    world->contact_push_max_speed = physics_setting(d->contact_push_max_speed, 3.0f);
    world->restitution_threshold = physics_setting(d->restitution_threshold, 1.0f);
    world->average_materials = d->average_materials ? 1u : 0u;
    world->disable_gyroscopic = d->disable_gyroscopic ? 1u : 0u;

    world->split_candidate = -1;
    // Head and tail both PHYSICS_NONE is an empty free list. Zero would not do, since index 0 can
    // name a real record, as it does for the solver sets.
    world->handle_free_head = world->handle_free_tail = PHYSICS_NONE;
    world->joint_free_head = world->joint_free_tail = PHYSICS_NONE;
    world->vehicle_free_head = world->vehicle_free_tail = PHYSICS_NONE;
    world->shape_free_head = world->shape_free_tail = PHYSICS_NONE;
    world->solver_set_free_head = world->solver_set_free_tail = PHYSICS_NONE;

    // The static and awake sets; their records stay empty until bodies arrive.
    PhysicsSolverSet* sets = (PhysicsSolverSet*)physics_world_alloc(world, sizeof(PhysicsSolverSet) * 8);
    // Room is made for eight sets, of which the first two are in use from the start and linked
    // into no free list.
    sets[0].next_free = sets[1].next_free = PHYSICS_NONE;
    world->solver_sets = sets;
    world->solver_set_capacity = 8;
    world->solver_set_count = 2;

    // Taken once and kept: the slot and lane arrays are sized by it, and physics_world_destroy
    // loops by it to release their arenas.
    world->slot_count = lane_total();
    u32 commands = physics_setting_u32(d->commands_per_slot, 256);
    world->slots = (PhysicsThreadSlot*)physics_world_alloc(world, sizeof(PhysicsThreadSlot) * world->slot_count);
    for (u32 i = 0; i < world->slot_count; i++) {
        PhysicsThreadSlot* slot = &world->slots[i];
        slot->command_arena = physics_arena(QV_MB(64), "physics_commands");
        // A command takes 44 bytes, so the default of 256 commands claims 11,264 bytes of each
        // slot's arena at the start.
        slot->commands = arena_push(slot->command_arena, 44ull * commands, 16, 0);
        PHYSICS_ASSERTF(slot->commands, "physics: out of memory growing an array to %", fmt_arg_size(44ull * commands));
        slot->command_capacity = commands;
        slot->prepared_arena = physics_arena(QV_MB(256), "physics_prepared");
    }
    world->lanes = (PhysicsLane*)physics_world_alloc(world, sizeof(PhysicsLane) * world->slot_count);
    for (u32 i = 0; i < world->slot_count; i++) world->lanes[i].lane_arena = physics_arena(QV_MB(256), "physics_lane");

    // Each claim row holds four entries per thread slot: 8 slots give rows of 32, and the array
    // below holds PHYSICS_CLAIM_ROWS such rows.
    world->claim_width = 4 * world->slot_count;
    world->counters = (u8*)physics_world_alloc(world, 320);
    world->cross_seeds = physics_world_alloc(world, 4096);
    world->claims = (u64*)physics_world_alloc(world, sizeof(u64) * world->claim_width * PHYSICS_CLAIM_ROWS);

    world->mesh_rows_arena = physics_arena(QV_GB(1), "physics_mesh_rows");
    world->add_batch_arena = physics_arena(QV_GB(1), "physics_add_batch");
    world->contact_arena = physics_arena(QV_GB(1), "physics_contacts");
    // These reserves are entry size times PHYSICS_CONTACT_RESERVE_COUNT, which is therefore the
    // most entries they can hold. The sizes must agree with those pushed, such as the 16 bytes per
    // sample below.
    world->contact_sample_arena = physics_arena(16 * PHYSICS_CONTACT_RESERVE_COUNT, "physics_contact_samples");
    world->contact_free_arena = physics_arena(4 * PHYSICS_CONTACT_RESERVE_COUNT, "physics_contact_free");
    world->touch_arena = physics_arena(QV_GB(1), "physics_touches");
    world->touch_free_arena = physics_arena(4 * PHYSICS_CONTACT_RESERVE_COUNT, "physics_touch_free");
    world->mesh_record_arena = physics_arena(72 * PHYSICS_CONTACT_RESERVE_COUNT, "physics_mesh_records");

    u32 n = d->contact_capacity;
    // A capacity of zero skips this block, and the contact arrays begin without any room claimed.
    if (n > 0) {
        world->contacts = arena_push(world->contact_arena, 108ull * n, 64, 0);
        PHYSICS_ASSERTF(world->contacts, "physics: out of memory reserving % contacts", fmt_arg(n));
        world->contact_samples = arena_push(world->contact_sample_arena, 16ull * n, 64, 1);
        world->contact_free = (u32*)arena_push(world->contact_free_arena, 4ull * n, 64, 0);
        PHYSICS_ASSERTF(world->contact_samples && world->contact_free, "physics: out of memory growing an array to %",
                        fmt_arg_size(16ull * n));
        world->contact_capacity = n;
        // Rounded up to a power of two no smaller than 16: a capacity of 100 gives 128.
        u32 cap = 16;
        while (cap < n) cap *= 2;
        world->nontouch = (u32*)physics_world_alloc(world, sizeof(u32) * cap);
        world->nontouch_capacity = cap;
    }
    // The island arrays get one entry for each body asked for.
    u32 b = d->body_capacity;
    if (b > 0) {
        world->islands = physics_world_alloc(world, 80ull * b);
        world->island_free = (u32*)physics_world_alloc(world, sizeof(u32) * b);
        world->island_capacity = b;
    }

    world->mesh_record_free = PHYSICS_NONE;
    phys_tree_init(&world->awake_tree, b, &world->allocator);
    phys_tree_init(&world->static_tree, b, &world->allocator);

    // At least two slots per expected contact, so the pair set is no more than half full at the
    // capacity asked for. 1000 contacts give 2048 slots, and none gives 1024. The doubling from
    // 1024 also keeps the power of two that the hash mask needs.
    u32 pair_slots = 1024;
    while (pair_slots < 2ull * n) pair_slots *= 2;
    physics_hash_init(&world->pair_set, pair_slots, 108, &world->allocator);
    physics_hash_init(&world->hull_table, 64, 152, &world->allocator);
    physics_hash_init(&world->geometry_table, 16, 8, &world->allocator);
    physics_hash_init(&world->terrain_table, 4, 120, &world->allocator);
    world->hull_cache_free = PHYSICS_NONE;

    // The last colour works one lane at a time and the others at the full bundle width. With 4
    // colours, 0 to 2 would be wide and 3 single.
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) world->colour_width[c] = c + 1 < PHYSICS_COLOURS ? PHYS_LANES : 1u;
    physics_graph_create(world);
    // Zero velocity and zero inverse mass make these records stand for immovable ground. The wheel
    // solver reads static_state[0] for every lane without a body.
    for (SolverBodyState& s : world->static_state) {
        __builtin_memset(&s, 0, sizeof s);
        ((f32*)&s)[15] = 1.0f;
    }
    world->snapshot_pass = 1;
    // Outside this namespace the world is known only by the global type. physics_world_of turns
    // the handle back into this build's own record.
    return (::PhysicsWorld*)world;
}

// The caller must let no new step begin: the wait below covers only lanes that have already
// entered. The handle is dead once this returns, because the record itself lies in the heap
// released last.
void physics_world_destroy(::PhysicsWorld* handle) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world) return;
    // Wait for every lane of a step in flight to leave it: a short spin, then yield.
    for (u32 tries = 0;; tries++) {
        // The order of the two loads matters. With counts that only rise, equality then means that
        // nobody was inside when left was read. Reading entered first could go wrong: it reads 3,
        // one lane enters and another leaves, and left reads 3 with a lane still inside.
        i32 left = __atomic_load_n(&world->left, __ATOMIC_ACQUIRE);
        i32 entered = __atomic_load_n(&world->entered, __ATOMIC_ACQUIRE);
        if (left == entered) break;
        // Six rounds of pausing come before the first yield. After a yield the loop step raises
        // tries to 1, so later bursts have five.
        if (tries < 6) {
            __builtin_ia32_pause();
            __builtin_ia32_pause();
        } else {
            os_yield();
            tries = 0;
        }
    }
    // The arenas go before the heap, because the slot and lane arrays and the record that hold
    // their pointers are all in the heap.
    for (u32 i = 0; i < world->slot_count; i++) arena_destroy(world->slots[i].command_arena);
    for (u32 i = 0; i < world->slot_count; i++) arena_destroy(world->slots[i].prepared_arena);
    for (u32 i = 0; i < world->slot_count; i++) arena_destroy(world->lanes[i].lane_arena);
    Arena* named[] = {world->mesh_rows_arena,      world->add_batch_arena,    world->contact_arena,
                      world->contact_sample_arena, world->contact_free_arena, world->touch_arena,
                      world->touch_free_arena,     world->mesh_record_arena,  world->step_arena};
    for (Arena* arena : named) arena_destroy(arena);
    // Releases the world record too, along with the hash tables and all other arrays taken from
    // the heap, so world must not be read after this.
    tlsf_destroy(world->heap);
}

// Reports the values in force, after defaults have replaced unset ones, rather than what the
// description held.
void physics_world_settings(const PhysicsWorld* world, PhysicsWorldSettings* out) {
    out->gravity = world->gravity;
    out->substeps = world->substeps;
    out->sleep_enabled = world->sleep_enabled;
    // This and the speculative distance are fixed numbers, not fields of the world, so no
    // description can change them.
    out->touch_tolerance = 0.05f;
    out->speculative_distance = 0.02f;
    out->max_linear_speed = world->max_linear_speed;
    out->hit_event_threshold = world->hit_event_threshold;
    out->contact_hertz = world->contact_hertz;
    out->contact_damping_ratio = world->contact_damping_ratio;
    out->contact_push_max_speed = world->contact_push_max_speed;
    out->restitution_threshold = world->restitution_threshold;
}

// Being constexpr, the table is put together while compiling, which is what lets the constinit
// object below hold it.
static constexpr PhysicsDispatchTable physics_level_table_make(void) {
    PhysicsDispatchTable table = {};
    table.level = PHYS_LEVEL;
    table.lanes = PHYS_LANES;
    // The size of this build's own record, which goes with its level and lane width.
    table.world_size = sizeof(PhysicsWorld);
    // Every slot starts with its refusal; the operations this build has replace theirs.
#define PHYSICS_UNBUILT_FILL(first, slot, name, result, params, args) table.name = physics_unbuilt_##name;
    // Has to run before the assignments below, since it writes every slot and would otherwise put
    // the refusals back over the real functions.
    PHYSICS_SLOTS(PHYSICS_UNBUILT_FILL)
#undef PHYSICS_UNBUILT_FILL
    table.physics_world_create_level = physics_world_create_level;
    // An operation left out of this list still compiles, and a call through its slot reaches the
    // matching physics_unbuilt_ function instead of a null pointer.
    table.physics_world_destroy = physics_world_destroy;
    table.physics_snapshot_create = physics_snapshot_create;
    table.physics_snapshot_destroy = physics_snapshot_destroy;
    table.physics_snapshot_save = physics_snapshot_save;
    table.physics_snapshot_restore = physics_snapshot_restore;
    table.physics_snapshot_sizes = physics_snapshot_sizes;
    table.physics_snapshot_compare = physics_snapshot_compare;
    table.physics_snapshot_hash = physics_snapshot_hash;
    table.physics_vehicle_create = physics_vehicle_create;
    table.physics_vehicle_destroy = physics_vehicle_destroy;
    table.physics_vehicle_set_wheel_input = physics_vehicle_set_wheel_input;
    table.physics_vehicle_set_wheel_settings = physics_vehicle_set_wheel_settings;
    table.physics_vehicle_wheel_set = physics_vehicle_wheel_set;
    table.physics_vehicle_wheel_state = physics_vehicle_wheel_state;
    table.physics_world_body_capacity = physics_world_body_capacity;
    table.physics_world_body_at = physics_world_body_at;
    table.physics_body_find_shape = physics_body_find_shape;
    table.physics_shapes_should_collide = physics_shapes_should_collide;
    table.physics_bodies_should_collide = physics_bodies_should_collide;
    table.physics_world_begin_commands = physics_world_begin_commands;
    table.physics_world_counters = physics_world_counters;
    table.physics_world_profile = physics_world_profile;
    table.physics_world_body_moves = physics_world_body_moves;
    table.physics_world_slept_bodies = physics_world_slept_bodies;
    table.physics_world_woken_bodies = physics_world_woken_bodies;
    table.physics_world_body_move = physics_world_body_move;
    table.physics_world_set_step_option = physics_world_set_step_option;
    table.physics_world_contact_events = physics_world_contact_events;
    table.physics_world_sensor_events = physics_world_sensor_events;
    table.physics_sensor_overlaps = physics_sensor_overlaps;
    table.physics_world_contact_capacity = physics_world_contact_capacity;
    table.physics_world_contact_at = physics_world_contact_at;
    table.physics_body_contact_data = physics_body_contact_data;
    table.physics_world_contact_point = physics_world_contact_point;
    table.physics_world_step = physics_world_step;
    table.physics_world_step_ex = physics_world_step_ex;
    table.physics_body_create = physics_body_create;
    table.physics_add_batch = physics_add_batch;
    table.physics_body_prepare = physics_body_prepare;
    table.physics_world_created_bodies = physics_world_created_bodies;
    table.physics_body_set_velocity_keep_asleep = physics_body_set_velocity_keep_asleep;
    table.physics_body_move_to = physics_body_move_to;
    table.physics_body_move_kinematic = physics_body_move_kinematic;
    table.physics_body_set_max_speeds = physics_body_set_max_speeds;
    table.physics_body_destroy = physics_body_destroy;
    table.physics_body_set_velocity = physics_body_set_velocity;
    table.physics_body_set_transform = physics_body_set_transform;
    table.physics_body_set_point_speed = physics_body_set_point_speed;
    table.physics_body_set_awake = physics_body_set_awake;
    table.physics_body_apply_impulse = physics_body_apply_impulse;
    table.physics_body_apply_angular_impulse = physics_body_apply_angular_impulse;
    table.physics_body_apply_impulse_center = physics_body_apply_impulse_center;
    table.physics_body_apply_force = physics_body_apply_force;
    table.physics_body_apply_torque = physics_body_apply_torque;
    table.physics_body_apply_force_center = physics_body_apply_force_center;
    table.physics_body_set_locks = physics_body_set_locks;
    table.physics_body_set_mass_data = physics_body_set_mass_data;
    table.physics_body_set_mass = physics_body_set_mass;
    table.physics_joint_create = physics_joint_create;
    table.physics_filter_joint_create = physics_filter_joint_create;
    table.physics_joint_set = physics_joint_set;
    table.physics_joint_destroy = physics_joint_destroy;
    table.physics_joint_reaction = physics_joint_reaction;
    table.physics_world_validate = physics_world_validate;
    table.physics_world_query_aabb = physics_world_query_aabb;
    table.physics_world_query_tree = physics_world_query_tree;
    table.physics_world_raycast = physics_world_raycast;
    table.physics_world_cast_basic = physics_world_cast_basic;
    table.physics_world_overlap_basic = physics_world_overlap_basic;
    table.physics_world_nearest = physics_world_nearest;
    table.physics_world_raycast_ex = physics_world_raycast_ex;
    table.physics_world_cast = physics_world_cast;
    table.physics_world_overlap = physics_world_overlap;
    table.physics_world_nearest_ex = physics_world_nearest_ex;
    table.physics_world_proxy_count = physics_world_proxy_count;
    table.physics_world_overlap_aabb = physics_world_overlap_aabb;
    table.physics_world_query_batch = physics_world_query_batch;
    table.physics_shape_bounds = physics_shape_bounds;
    table.physics_shape_cast = physics_shape_cast;
    table.physics_shape_distance = physics_shape_distance;
    table.physics_world_collect_capsule = physics_world_collect_capsule;
    table.physics_world_cast_capsule = physics_world_cast_capsule;
    return table;
}

// Constant initialisation means that the table is complete before any constructor of a global
// object runs. Each world keeps its address in world->table.
constinit const PhysicsDispatchTable physics_level_table = physics_level_table_make();

}  // namespace QV_LEVEL_NS
