// ecs_entity.h: the entity component system's world and its entity ids, and the component registry
// that hands components ids from the same index space. An EcsWorld lives in an arena of its own,
// issues ids of index plus generation, recycles freed indices last-freed first, and keeps the
// registration and index records of every component (fast range 8..255 by direct indexing, later
// ones through a hashed map).
// Callers: the rest of the entity component system (tables, queries, commands, spawn blocks) and
// game code that owns a world.
// Threads: immediate mode belongs to one thread. Inside ecs_begin/ecs_end every lane may call at
// once: mutations are recorded per lane (ecs_system.h); the shared writes are atomic increments of
// max_index, ecs_entity_create_at and ecs_entity_reserve under the index lock, and component
// registration under registration_lock. Liveness is read without the lock.
// Errors: refused input logs one ERROR line in category "ecs" beginning with the operation's name
// and returns 0/null; exhausted 32-bit indices and broken invariants assert.
// Never: frees a single allocation before the world dies, hashes an id on the liveness path, or
// calls into the physics world.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

typedef u64 EcsEntity;

struct EcsWorld;
struct EcsTable;
struct EcsQuery;
struct EcsQueryMatch;
struct EcsCommandBuffer;
struct EcsSpawnRecord;
struct EcsComponentInfo;
struct TypeDesc;

#define ECS_FAST_COMPONENT_FIRST 8u
#define ECS_FAST_COMPONENT_END 256u
#define ECS_FIRST_ENTITY_INDEX 384u  // the counter's start: ordinary entities begin at 385
#define ECS_ENTITY_PAGE_SLOTS 1024u
#define ECS_MAX_INDEX 0xFFFFFFFFull

// Every field 0 means its default.
struct EcsWorldDesc {
    u64 arena_reserve;            // 32 MiB
    u64 arena_commit;             // 4 MiB
    u64 cmd_buffer_reserve;       // 16 MiB, per lane
    u64 cmd_buffer_commit;        // 64 KiB
    u64 cmd_index_reserve;        // 16 MiB, per lane (commit step 64 KiB)
    u64 owned_min_reserve;        // 0
    u64 table_storage_threshold;  // 64 KiB: a table's storage moves into arenas of its own above it
};

// 16 bytes: every create, destroy and spawn walks these, so what only destroy sites need lives
// in EcsDestroySite pages of its own.
struct EcsEntitySlot {
    EcsTable* table;  // null while the entity has no component
    u32 row;
    i32 dense;  // position in `dense`, 0 when the index has none, ECS_DENSE_HELD (see ecs_entity_hold)
};
#define ECS_DENSE_HELD (-1)

// Where the index's last destroy happened. Its page is made by the first destroy in the page that
// names a site; until then every index of the page reads as destroyed nowhere.
struct EcsDestroySite {
    const char* site;
    u32 generation;  // of the id destroyed there
};

// dense: [0] unused | alive ids | `reserved` spawn positions (their ids' slots point there from the
// reserve on) | free ids carrying their next generation. An id is alive when its page exists,
// 1 <= slot.dense < alive_end and dense[slot.dense] equals the whole id.
struct EcsEntityIndex {
    u64* dense;
    EcsEntitySlot** pages;        // 1024 slots a page, zeroed when made
    EcsDestroySite** site_pages;  // page_capacity entries, null until a site is recorded
    i32 dense_count;              // used positions, position 0 included
    i32 dense_capacity;
    i32 alive_end;
    i32 page_count;  // one past the highest page in use
    i32 page_capacity;
    u64 max_index;  // highest index issued; advanced atomically where lanes race
    Allocator* allocator;
    i32 reserved;
    OsMutex lock;
};

// ---- Component registry records ----

typedef void EcsElementHook(void* element, u32 count, const EcsComponentInfo* info, EcsWorld* world);
typedef void EcsRemovalHook(EcsWorld* world, EcsEntity entity, const EcsComponentInfo* info);
typedef void EcsBatchRemovalHook(EcsWorld* world, const EcsEntity* entities, u32 count, const EcsComponentInfo* info);

struct EcsComponentInfo {
    u32 size;  // 0: a tag, in a table's set without a column
    u32 align;
    u64 name_hash;  // FNV-1a 32 of the name
    u64 id;         // non-zero exactly when registered
    const char* name;  // the caller's text, kept: it must outlive the world
    EcsElementHook* element_hook;
    EcsRemovalHook* removal_hook;
    EcsBatchRemovalHook* batch_removal_hook;
    void* user_data;
};

struct EcsTableNode {
    EcsTable* table;
    i16 column;      // the table's column of the component, -1 for a tag
    i16 type_index;  // position of the component in the table's set
    EcsTableNode* prev;
    EcsTableNode* next;
};

struct EcsComponentIndex {
    u64 id;  // non-zero when registered
    EcsComponentInfo* info;
    EcsTableNode* first;  // tables holding the component, in creation order
    EcsTableNode* last;
    i32 table_count;
    EcsTableNode** by_table;  // by table id, null where the table lacks it
    i32 by_table_capacity;
    i32* writers;  // systems, filled by the scheduler
    i32 writer_count;
    i32 writer_capacity;
    i32* readers;
    i32 reader_count;
    i32 reader_capacity;
};

// A component past the fast range: its index record, then its registration record.
struct EcsComponentOverflow {
    EcsComponentIndex index;
    EcsComponentInfo info;
};

// Open-addressed u64 -> u64 map read without a lock: a table is never changed in place except by
// filling an empty slot (key first, then the value by atomic exchange); growth publishes a new
// table by atomic exchange and leaves the old one for readers.
struct EcsIdMapEntry {
    u64 key;
    u64 value;  // 0: empty
};
struct EcsIdMapTable {
    u32 capacity;  // a power of two
    u32 used;
    EcsIdMapEntry entries[1];
};

struct EcsDestroyCallback {
    void (*fn)(void* user);
    void* user;
    EcsDestroyCallback* next;
};

struct EcsTableBucket;
struct EcsResource;
struct EcsScheduler;
struct EcsReport;

// Zeroed at creation; lives at the front of its own arena.
struct EcsWorld {
    EcsEntityIndex entities;
    Allocator allocator;        // the world allocator: everything long-lived, never freed early
    Allocator arena_allocator;  // over `arena`
    EcsDestroyCallback* destroy_callbacks;
    u64 owned_min_reserve;
    u64 table_storage_threshold;
    Arena* arena;

    // Change ticks (all advanced or stored atomically where lanes share them).
    u64 tick_counter;  // starts at 2
    u64* lane_ticks;   // one per lane; non-zero while a task owns the lane's tick
    u64 world_tick;    // starts at 2

    // Component registry.
    u32 next_fast_component;              // starts at 8
    EcsComponentInfo* component_infos;    // 256
    EcsComponentIndex* component_index;  // 256
    u32 component_count;
    Arena* components_arena;  // "ecs: components"
    // Over the arena behind a mutex: registration (under registration_lock), create_at and the
    // pages of deferred spawns' ids (under the index lock) allocate from it on any lane.
    LockedAllocator components_locked;
    Allocator components_allocator;
    EcsIdMapTable* overflow_map;  // id -> EcsComponentOverflow*
    EcsIdMapTable* name_map;      // name hash -> id
    EcsComponentOverflow** overflow_pages;  // 64 records a page
    u32 overflow_page_capacity;
    u32 overflow_count;  // raised atomically after the record is filled
    u32 overflow_logged;

    // Archetype tables.
    EcsTable** table_pages;  // 64 tables a page
    u32 table_page_count;
    u32 table_page_capacity;
    u32 table_count;
    EcsTable* root_table;
    EcsTableBucket* table_map;  // 64 buckets, never resized
    EcsTable** own_storage_tables;
    u32 own_storage_count;
    u32 own_storage_capacity;

    // Queries kept up to date as tables appear, and pooled match records.
    EcsQuery** queries;
    u32 query_count;
    u32 query_capacity;
    EcsQueryMatch* free_matches;

    // Deferred mode.
    EcsCommandBuffer* cmd_buffers;  // one per lane slot
    u32 lane_count;
    i32 deferred;
    u32 pending_spawns;  // atomic
    EcsSpawnRecord** spawn_list;
    u32 spawn_list_count;

    // Resources (ecs_system.h): chunks of 32 entries, ids are index + 1.
    EcsResource** resource_chunks;
    u32 resource_chunk_capacity;
    u32 resource_count;

    // Systems, their queue, the schedule and the flush (ecs_system.h); the report (ecs_report.h).
    EcsScheduler* scheduler;
    EcsReport* report;

    u32 id;       // process-wide, from 1
    u64 version;  // structural version
    OsMutex registration_lock;
    EcsWorld* live_next;  // the process's list of live worlds
};

// ---- Ids ----

static inline u32 ecs_entity_index(EcsEntity id) {
    return (u32)id;
}
static inline u32 ecs_entity_generation(EcsEntity id) {
    return (u32)(id >> 32);
}
static inline EcsEntity ecs_entity_make(u32 index, u32 generation) {
    return (u64)index | ((u64)generation << 32);
}

// ---- World ----

EcsWorld* ecs_world_create(const EcsWorldDesc* desc);  // desc may be null
EcsWorld* ecs_world_create_default(void);
void ecs_world_destroy(EcsWorld* world);
// The world flushed last (set by the flush), null before any.
EcsWorld* ecs_last_world(void);
void ecs_last_world_forget(EcsWorld* world);
// The live world with this id, else null (worlds already destroyed are not found).
EcsWorld* ecs_world_find_live(u32 world_id);

// ---- Entities ----

// Deferred mode records a create with a fresh index and returns the id (alive after the region).
EcsEntity ecs_entity_create(EcsWorld* world);
EcsEntity ecs_entity_create_low(EcsWorld* world);
// Makes exactly this id alive now, in either mode, under the index lock. Refused when the index is
// alive as another id or held for a spawn block or a deferred create of the region.
void ecs_entity_create_at(EcsWorld* world, EcsEntity id);
// site: "file:line" text that outlives the world, or null.
void ecs_entity_destroy(EcsWorld* world, EcsEntity id, const char* site);
void ecs_entity_destroy_batch(EcsWorld* world, const EcsEntity* ids, u32 count, const char* site);
void ecs_entity_destroy_batch(EcsWorld* world, const EcsEntity* ids, u32 count);
bool ecs_is_alive(const EcsWorld* world, EcsEntity id);
const char* ecs_entity_destroy_site(const EcsWorld* world, EcsEntity id);
i32 ecs_entity_count(const EcsWorld* world);
EcsTable* ecs_entity_table(const EcsWorld* world, EcsEntity id);
EcsEntitySlot* ecs_entity_slot(const EcsWorld* world, EcsEntity id);
EcsEntitySlot* ecs_entity_slot_at(const EcsWorld* world, u32 index);
bool ecs_entity_index_used(const EcsWorld* world, u32 index);

// ---- Index operations for tables, commands and spawn blocks ----

EcsEntitySlot* ecs_entity_make_alive(EcsWorld* world, EcsEntity id, Allocator* allocator);
// Inside a deferred region the ids are held (ECS_DENSE_HELD) until the spawn phase places them.
void ecs_entity_reserve(EcsWorld* world, EcsEntity* out, u32 n);
// Marks the ids' indices that have no position as held: ecs_entity_reserve for a deferred block's
// ids, ecs_entity_create for a deferred create's id. A held index is refused to create_at and to
// blocks that name it until ecs_entity_dense_reserve or the create places it.
void ecs_entity_hold(EcsWorld* world, const EcsEntity* ids, u32 n, Allocator* allocator);
i32 ecs_entity_dense_reserve(EcsWorld* world, const EcsEntity* ids, u32 n);
i32 ecs_entity_commit_reserved(EcsWorld* world);
void ecs_entity_free(EcsWorld* world, EcsEntity id, const char* site);
EcsEntitySlot* ecs_entity_page_ensure(EcsEntityIndex* index, u32 entity_index, Allocator* allocator);
void ecs_entity_index_init(EcsEntityIndex* index, Allocator* allocator, u64 first);
// Raises max_index to at least `index` (an atomic max); asserts past 32 bits.
void ecs_entity_index_raise(EcsEntityIndex* index, u64 entity_index);

// ---- Component registry ----

// The id of the component with this name, registering it when new (size and align of a later call
// are ignored). Two different names with one FNV-1a 32 hash: the second is refused (ERROR, 0).
u64 ecs_component_register(EcsWorld* world, u32 size, u32 align, const char* name);
u64 ecs_component_register_new(EcsWorld* world, u32 size, u32 align, const char* name);
u64 ecs_component_lookup(const EcsWorld* world, u64 name_hash);
u64 ecs_component_find_by_name(const EcsWorld* world, const char* name);
EcsComponentInfo* ecs_component_info(const EcsWorld* world, u64 id);
EcsComponentInfo* ecs_component_info_checked(EcsWorld* world, u64 id);
EcsComponentIndex* ecs_component_index_of(const EcsWorld* world, u64 id);
const char* ecs_component_name(const EcsWorld* world, u64 id);
// Whether the component is registered with exactly `size` bytes: a game may register a name the
// engine reads with a record of its own, whose rows that layout would cross.
bool ecs_component_sized(const EcsWorld* world, u64 id, u32 size);
// The reflected type of the component's name when its layout fits the component's bytes, else null.
const TypeDesc* ecs_component_type(const EcsWorld* world, u64 id);
u64 ecs_component_entity_count(const EcsWorld* world, u64 id);
u32 ecs_component_ids(const EcsWorld* world, u64* out, u32 max);
EcsComponentIndex* ecs_component_next(const EcsWorld* world, u32* cursor);
u64 ecs_component_id_alloc_fast(EcsWorld* world);
u64 ecs_component_id_alloc_slow(EcsWorld* world, const char* name);

void ecs_component_set_user_data(EcsWorld* world, u64 id, void* user_data);
void ecs_component_set_element_hook(EcsWorld* world, u64 id, EcsElementHook* hook);
void ecs_component_set_removal_hook(EcsWorld* world, u64 id, EcsRemovalHook* hook);
void ecs_component_set_batch_removal_hook(EcsWorld* world, u64 id, EcsBatchRemovalHook* hook);

// Lock-free lookup in a registry map; 0 when absent.
u64 ecs_id_map_get(const EcsIdMapTable* map, u64 key);
