// ecs_table.h: archetype tables and the immediate component API. Entities with one component set
// share a table: a dense column per sized component, an entity list, rows swap-removed. Adding or
// removing a component moves the row along a cached edge to the table of the new set. Tables keep
// change ticks per column and a structure tick.
// Callers: queries, deferred commands and spawn blocks (ecs_system.h), world dumps and game code.
// Threads: tables, edges, rows and storage change only in immediate mode on one thread, or on the
// main lane while commands are applied; in the spawn phase each lane writes its own rows. Column
// ticks are stored by any lane (atomically, only when they differ).
// Errors: entities that are not alive are ignored (null, false, no effect); unregistered ids get
// no column.
// Never: destroys a table before the world, or frees storage except by rewinding its own arenas.
#pragma once

#include "engine/ecs/ecs_entity.h"

struct StringBuilder;

struct EcsColumn {
    u8* data;  // `info->size` bytes a row, row order
    EcsComponentInfo* info;
    Arena* arena;  // own storage, null while the table stores in the world allocator
};

// Per source column: the target's column of the same component, -1 when it has none.
struct EcsColumnMap {
    i16* columns;
    i32 count;
};

struct EcsEdge {
    u64 id;
    EcsTable* target;
    EcsColumnMap* map;  // null when the source has no columns
};

struct EcsEdgeMap {
    EcsEdge* direct;  // 256, for ids below 256; made on first use
    EcsEdge* hashed;  // open-addressed, id 0 empty
    u32 count;
    i32 capacity;
};

struct EcsTable {
    u64 id;  // 0 for the root table
    u64* type;
    i32 type_count;
    EcsEntity* entities;
    EcsColumn* columns;
    i32 row_count;
    i32 row_capacity;
    i32 pending_rows;  // held for spawn blocks, after row_count
    Arena* entity_arena;
    EcsEdgeMap add_edges;
    EcsEdgeMap remove_edges;
    u64 bloom;   // bit (id % 64) of every id of the set
    u64* ticks;  // [0] structure tick, [c + 1] column c's change tick
    i16 column_count;
    i16* column_map;  // 256 entries: 0 absent, c + 1 column c, negative a tag in the set
    i32 has_hooks;
    EcsWorld* world;
};

struct EcsTableBucket {
    u64** keys;
    i32* key_counts;
    EcsTable** tables;
    i32 count;
    i32 capacity;
};

#define ECS_TABLE_MAP_BUCKETS 64u
#define ECS_TABLES_PER_PAGE 64u

// ---- Component access (deferred forms in ecs_system.h) ----

void* ecs_get(EcsWorld* world, EcsEntity entity, u64 component);
void* ecs_ensure(EcsWorld* world, EcsEntity entity, u64 component);
void ecs_set(EcsWorld* world, EcsEntity entity, u64 component, const void* value);
bool ecs_has(EcsWorld* world, EcsEntity entity, u64 component);
void ecs_add(EcsWorld* world, EcsEntity entity, u64 component);
void ecs_remove(EcsWorld* world, EcsEntity entity, u64 component);
void ecs_modified(EcsWorld* world, EcsEntity entity, u64 component);

// ---- Tables ----

EcsTable* ecs_table_at(const EcsWorld* world, u64 index);
EcsTable* ecs_table_find_or_create(EcsWorld* world, const u64* type, i32 count);
void ecs_table_init(EcsWorld* world, EcsTable* table, const u64* type, i32 count);
void* ecs_table_column(const EcsTable* table, u64 component, EcsColumn** out_column);
i32 ecs_table_column_index(const EcsTable* table, u64 component);
bool ecs_table_has(const EcsTable* table, u64 component);

void ecs_table_mark_changed(EcsTable* table, i32 column);
void ecs_table_set_column_tick(EcsTable* table, i32 column, u64 tick);
void ecs_table_carry_tick(EcsTable* to, i32 to_column, const EcsTable* from, i32 from_column);
void ecs_table_carry_ticks(EcsTable* to, const EcsTable* from);
u64 ecs_world_tick_advance(EcsWorld* world);
u64 ecs_lane_tick(const EcsWorld* world);
// The tick a write stores now: the lane's task tick, else world_tick.
u64 ecs_current_tick(const EcsWorld* world);

i32 ecs_table_append_row(EcsTable* table, EcsEntity entity);
i32 ecs_table_reserve_pending(EcsTable* table, i32 n);
void ecs_table_reserve(EcsTable* table, i32 n);
void ecs_table_grow(EcsTable* table, i32 capacity);
u64 ecs_table_row_size(const EcsTable* table);

void ecs_table_call_hooks(EcsTable* table, EcsEntity entity, i32 column, i32 row);
void ecs_table_remove_row(EcsTable* table, i32 row, bool run_hooks);
void ecs_table_move_row(EcsEntity entity, EcsTable* to, EcsTable* from, i32 row, const EcsColumnMap* map, bool mark);
void ecs_table_remove_rows(EcsTable* table, const EcsEntity* entities, const i32* rows, i32 n);
void ecs_table_remove_rows_no_hooks(EcsTable* table, const EcsEntity* entities, const i32* rows, i32 n);

EcsTable* ecs_table_edge_add(EcsTable* table, u64 component, EcsColumnMap** out_map);
EcsTable* ecs_table_edge_remove(EcsTable* table, u64 component, EcsColumnMap** out_map);
EcsTable* ecs_table_with(EcsTable* table, u64 component);
EcsTable* ecs_table_without(EcsTable* table, u64 component);
void ecs_tables_release_empty(EcsWorld* world);
void ecs_table_type_str(StringBuilder* builder, const EcsTable* table);
// Recomputes has_hooks of every table holding the component.
void ecs_tables_refresh_hooks(EcsWorld* world, u64 component);

// ---- Component sets (ascending ids) ----

u64 ecs_type_hash(const u64* ids, i32 count);
i32 ecs_type_compare(const u64* a, i32 a_count, const u64* b, i32 b_count);
i32 ecs_type_insert_pos(const u64* ids, i32 count, u64 id);

static inline u64 ecs_component_bit(u64 id) {
    return 1ull << (id % 64);
}
