// ecs_table.cpp: archetype tables (lookup by set, creation, edges, rows, storage growth, change
// ticks) and the immediate component API.
#include "engine/ecs/ecs_table.h"

#include "engine/ecs/ecs_system.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/checksum.h"
#include "lib/string_builder.h"
#include "os/os_assert.h"

// ---- Component sets ----

u64 ecs_type_hash(const u64* ids, i32 count) {
    // The hash covers the raw bytes of the ids in the order given, so two equal sets hash alike
    // only when both are listed in the same order. The functions that build sets here keep them
    // ascending.
    return wyhash(ids, 8ull * (u64)count, 0, wyhash_default_secret);
}

// Orders by length first and by the first differing id after that, so {9} sorts before {1, 2}. A
// result of 0 means the same ids in the same order.
i32 ecs_type_compare(const u64* a, i32 a_count, const u64* b, i32 b_count) {
    if (a_count != b_count) return a_count < b_count ? -1 : 1;
    for (i32 i = 0; i < a_count; i++)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Needs `ids` ascending, since the scan stops at the first larger id. With {2, 5, 9}, id 7 gives
// position 2, id 12 gives 3 (append) and id 5 gives -1, meaning it is already present.
i32 ecs_type_insert_pos(const u64* ids, i32 count, u64 id) {
    for (i32 i = 0; i < count; i++) {
        if (ids[i] == id) return -1;
        if (ids[i] > id) return i;
    }
    return count;
}

// ---- Ticks ----

u64 ecs_lane_tick(const EcsWorld* world) {
    u32 slot = ecs_lane_slot();
    // A slot beyond the world's lanes reads as 0, which ecs_current_tick takes to mean that the
    // lane has no tick of its own.
    return slot < world->lane_count ? ecs_load_relaxed(world->lane_ticks[slot]) : 0;
}

u64 ecs_current_tick(const EcsWorld* world) {
    u64 tick = ecs_lane_tick(world);
    // A lane with its own tick stamps changes with that one; otherwise the world's tick is used.
    return tick ? tick : ecs_load_relaxed(world->world_tick);
}

u64 ecs_world_tick_advance(EcsWorld* world) {
    u64 tick = ecs_tick_next(world);
    ecs_store(world->world_tick, tick);
    return tick;
}

void ecs_table_set_column_tick(EcsTable* table, i32 column, u64 tick) {
    // ticks[0] counts row changes, so column c keeps its tick at ticks[c + 1]. A column of -1, as
    // ecs_table_column_index returns for a component that is absent or has no data, is accepted
    // and ignored.
    if (column < 0 || !table->ticks) return;
    // Only a differing value is written, so lanes that mark the same column do not fight over it.
    if (ecs_load_relaxed(table->ticks[column + 1]) != tick) ecs_store_relaxed(table->ticks[column + 1], tick);
}

void ecs_table_mark_changed(EcsTable* table, i32 column) {
    if (column < 0 || !table->ticks) return;
    ecs_table_set_column_tick(table, column, ecs_current_tick(table->world));
}

// Does not copy the source's tick: when the two differ, the destination column is stamped with the
// current tick. With 5 in the source, 9 in the destination and a current tick of 12, the
// destination becomes 12. Equal ticks leave it untouched.
void ecs_table_carry_tick(EcsTable* to, i32 to_column, const EcsTable* from, i32 from_column) {
    if (!to->ticks || !from->ticks || to_column < 0 || from_column < 0) return;
    if (ecs_load_relaxed(to->ticks[to_column + 1]) != ecs_load_relaxed(from->ticks[from_column + 1]))
        ecs_table_mark_changed(to, to_column);
}

void ecs_table_carry_ticks(EcsTable* to, const EcsTable* from) {
    // Columns that `to` lacks come back as index -1 and are skipped by ecs_table_carry_tick.
    for (i32 c = 0; c < from->column_count; c++)
        ecs_table_carry_tick(to, ecs_table_column_index(to, from->columns[c].info->id), from, c);
}

// ---- Lookup ----

EcsTable* ecs_table_at(const EcsWorld* world, u64 index) {
    if (index >= world->table_count) return nullptr;
    // Tables are stored by value in fixed pages. Growth replaces just the directory of page
    // pointers, so an EcsTable* held elsewhere stays valid as more tables are made.
    return &world->table_pages[index / ECS_TABLES_PER_PAGE][index % ECS_TABLES_PER_PAGE];
}

// Returns -1 both for a component the table lacks and for one it has without data; ecs_table_has
// tells the two apart.
i32 ecs_table_column_index(const EcsTable* table, u64 component) {
    if (component < ECS_FAST_COMPONENT_END) {
        // The map holds 0 for absent, -1 for present without data, and the column index plus one
        // otherwise. An entry of 3 is therefore column 2.
        i16 c = table->column_map ? table->column_map[component] : 0;
        return c > 0 ? c - 1 : -1;
    }
    EcsComponentIndex* ci = ecs_component_index_of(table->world, component);
    // Larger ids go through the component's own index, which is sized by the highest table id
    // registered for that component. A table id past its end means the component is not in this
    // table.
    if (!ci || table->id >= (u64)ci->by_table_capacity || !ci->by_table[table->id]) return -1;
    return ci->by_table[table->id]->column;
}

// Returns the start of the column, not an entity's element; callers add row times size. It can be
// null even when the column exists, because a table with no storage has null data pointers while
// *out_column is still set.
void* ecs_table_column(const EcsTable* table, u64 component, EcsColumn** out_column) {
    i32 c = ecs_table_column_index(table, component);
    if (out_column) *out_column = c >= 0 ? &table->columns[c] : nullptr;
    return c >= 0 ? table->columns[c].data : nullptr;
}

bool ecs_table_has(const EcsTable* table, u64 component) {
    // Any non-zero entry counts, including the -1 of a component without data.
    if (component < ECS_FAST_COMPONENT_END) return table->column_map && table->column_map[component] != 0;
    for (i32 i = 0; i < table->type_count; i++)
        if (table->type[i] == component) return true;
    return false;
}

// ---- Creation ----

static EcsTable* table_alloc(EcsWorld* world) {
    // The table's id is its index, so ids are dense and ecs_table_at can find a table by division
    // and remainder alone.
    u32 index = world->table_count;
    u32 page = index / ECS_TABLES_PER_PAGE;
    if (page >= world->table_page_capacity) {
        // The directory starts at 4 pages and doubles; the check after it covers a page index
        // beyond the doubled size.
        u32 cap = world->table_page_capacity ? world->table_page_capacity * 2 : 4;
        if (cap < page + 1) cap = page + 1;
        EcsTable** pages = (EcsTable**)ecs_world_alloc(world, sizeof(EcsTable*) * cap);
        if (world->table_pages) memcpy(pages, world->table_pages, sizeof(EcsTable*) * world->table_page_capacity);
        world->table_pages = pages;
        world->table_page_capacity = cap;
    }
    // Entries past the old capacity have not been written here, so this test relies on
    // ecs_world_alloc returning zeroed memory. The new tables in the page count on the same for
    // their null pointers and zero counters.
    if (!world->table_pages[page]) {
        world->table_pages[page] = (EcsTable*)ecs_world_alloc(world, sizeof(EcsTable) * ECS_TABLES_PER_PAGE, 64);
        world->table_page_count = page + 1;
    }
    EcsTable* table = &world->table_pages[page][index % ECS_TABLES_PER_PAGE];
    table->id = index;
    table->world = world;
    world->table_count++;
    world->version++;
    return table;
}

// Recomputes the flag from nothing, so it also clears when the last hook is taken away. Just data
// columns are looked at, so a component without data does not set it.
static void refresh_hooks(EcsTable* table) {
    table->has_hooks = 0;
    for (i32 c = 0; c < table->column_count; c++) {
        EcsComponentInfo* info = table->columns[c].info;
        if (info->element_hook || info->removal_hook || info->batch_removal_hook) table->has_hooks = 1;
    }
}

// `type` must be ascending and free of duplicates. It is copied, so the caller's array may be
// temporary. The table must already have its id and world, which the index registration below
// uses.
void ecs_table_init(EcsWorld* world, EcsTable* table, const u64* type, i32 count) {
    table->type = (u64*)ecs_world_alloc(world, 8ull * (u64)(count ? count : 1));
    if (count) memcpy(table->type, type, 8ull * (u64)count);
    table->type_count = count;
    table->column_map = (i16*)ecs_world_alloc(world, sizeof(i16) * ECS_FAST_COMPONENT_END);
    table->columns = (EcsColumn*)ecs_world_alloc(world, sizeof(EcsColumn) * (u64)(count ? count : 1));
    i16 columns = 0;
    for (i32 i = 0; i < count; i++) {
        u64 id = type[i];
        table->bloom |= ecs_component_bit(id);
        // Marks the component as present without data first; the entry is replaced below if the
        // component has a size. For type {3, 7, 10} with 7 sizeless, the columns are 3 and 10, and
        // the map holds 1 at 3, -1 at 7 and 2 at 10.
        if (id < ECS_FAST_COMPONENT_END) table->column_map[id] = -1;
        EcsComponentInfo* info = ecs_component_info(world, id);
        if (!info || !info->size) continue;
        table->columns[columns].info = info;
        if (id < ECS_FAST_COMPONENT_END) table->column_map[id] = (i16)(columns + 1);
        columns++;
    }
    table->column_count = columns;
    refresh_hooks(table);
    // One more tick than there are columns, because slot 0 counts row changes. All start at 1
    // rather than 0, the value that stands for no tick in ecs_current_tick.
    table->ticks = (u64*)ecs_world_alloc(world, 8ull * (u64)(columns + 1), 64);
    for (i32 c = 0; c <= columns; c++) table->ticks[c] = 1;

    for (i32 i = 0; i < count; i++) {
        EcsComponentIndex* ci = ecs_component_index_of(world, type[i]);
        if (!ci) continue;
        EcsTableNode* node = (EcsTableNode*)ecs_world_alloc(world, sizeof(EcsTableNode));
        node->table = table;
        // Stays -1 for a component without data, which is what ecs_table_column_index then returns
        // for it.
        node->column = -1;
        for (i16 c = 0; c < columns; c++)
            if (table->columns[c].info->id == type[i]) node->column = c;
        node->type_index = (i16)i;
        if (table->id >= (u64)ci->by_table_capacity) {
            u32 cap = (u32)ci->by_table_capacity;
            u32 need = (u32)table->id + 1;
            // Doubling alone may not reach a high table id: with a capacity of 16 and table id 40,
            // doubling gives 32, so the 41 entries needed are requested instead.
            u32 grown = cap ? cap * 2 : 16;
            ecs_array_grow(&world->allocator, (void**)&ci->by_table, sizeof(EcsTableNode*), cap, &cap,
                           grown > need ? grown : need, 16);
            ci->by_table_capacity = (i32)cap;
        }
        ci->by_table[table->id] = node;
        // Nodes go on the tail, so a component's list runs in the order in which its tables were
        // set up.
        node->prev = ci->last;
        if (ci->last) ci->last->next = node;
        else ci->first = node;
        ci->last = node;
        ci->table_count++;
    }
    // Queries are matched last, when the columns, the bloom bits and the component index are all
    // filled in.
    for (u32 q = 0; q < world->query_count; q++) ecs_query_match_table(world->queries[q], table);
}

void ecs_tables_init(EcsWorld* world) {
    world->table_map = (EcsTableBucket*)ecs_world_alloc(world, sizeof(EcsTableBucket) * ECS_TABLE_MAP_BUCKETS, 64);
    // The root table stands for the empty set. It is not entered in the map;
    // ecs_table_find_or_create returns it directly when the count is zero.
    world->root_table = table_alloc(world);
    ecs_table_init(world, world->root_table, nullptr, 0);
}

// Callers must pass the ids ascending: the same set in another order would compare as different
// and get a second table.
EcsTable* ecs_table_find_or_create(EcsWorld* world, const u64* type, i32 count) {
    if (!type || count <= 0) return world->root_table;
    EcsTableBucket* bucket = &world->table_map[ecs_type_hash(type, count) % ECS_TABLE_MAP_BUCKETS];
    // Different sets can share a bucket, so the full ids are compared and not just the hash.
    for (i32 i = 0; i < bucket->count; i++)
        if (!ecs_type_compare(bucket->keys[i], bucket->key_counts[i], type, count)) return bucket->tables[i];
    EcsTable* table = table_alloc(world);
    ecs_table_init(world, table, type, count);
    if (bucket->count == bucket->capacity) {
        i32 cap = bucket->capacity ? bucket->capacity * 2 : 4;
        u64** keys = (u64**)ecs_world_alloc(world, sizeof(u64*) * (u64)cap);
        i32* counts = (i32*)ecs_world_alloc(world, sizeof(i32) * (u64)cap);
        EcsTable** tables = (EcsTable**)ecs_world_alloc(world, sizeof(EcsTable*) * (u64)cap);
        if (bucket->count) {
            memcpy(keys, bucket->keys, sizeof(u64*) * (u64)bucket->count);
            memcpy(counts, bucket->key_counts, sizeof(i32) * (u64)bucket->count);
            memcpy(tables, bucket->tables, sizeof(EcsTable*) * (u64)bucket->count);
        }
        bucket->keys = keys;
        bucket->key_counts = counts;
        bucket->tables = tables;
        bucket->capacity = cap;
    }
    // The key is the table's own copy of the ids, not the caller's array, which in ecs_table_with
    // and ecs_table_without lives in a temporary arena.
    bucket->keys[bucket->count] = table->type;
    bucket->key_counts[bucket->count] = count;
    bucket->tables[bucket->count] = table;
    bucket->count++;
    return table;
}

// ---- Edges ----

static EcsEdge* edge_find(EcsWorld* world, EcsEdgeMap* map, u64 id) {
    // Small ids index a direct array that is made on first use and does not move afterwards, so
    // pointers into it stay valid. Larger ids go to an open-addressed hash whose entries move when
    // it grows.
    if (id < ECS_FAST_COMPONENT_END) {
        if (!map->direct) map->direct = (EcsEdge*)ecs_world_alloc(world, sizeof(EcsEdge) * ECS_FAST_COMPONENT_END);
        map->direct[id].id = id;
        return &map->direct[id];
    }
    if (map->capacity) {
        u32 mask = (u32)map->capacity - 1;
        // Linear probing that stops at the first slot with id 0. The growth rule below keeps at
        // least a quarter of the slots empty, so the search ends.
        for (u32 i = (u32)((id * 0x9E3779B97F4A7C15ull) >> 32) & mask; map->hashed[i].id; i = (i + 1) & mask)
            if (map->hashed[i].id == id) return &map->hashed[i];
    }
    // Grows before the load would pass three quarters. With 8 slots the sixth entry still fits (24
    // > 24 is false) and the seventh makes the map 16 slots. The capacity starts at 8 and doubles,
    // so it remains a power of two, as the mask requires.
    if ((map->count + 1) * 4 > (u32)map->capacity * 3) {
        i32 cap = map->capacity ? map->capacity * 2 : 8;
        EcsEdge* fresh = (EcsEdge*)ecs_world_alloc(world, sizeof(EcsEdge) * (u64)cap);
        for (i32 i = 0; i < map->capacity; i++) {
            if (!map->hashed[i].id) continue;
            // An entry's slot depends on the mask, so each one is probed again into the larger
            // array instead of being copied in place.
            u32 j = (u32)((map->hashed[i].id * 0x9E3779B97F4A7C15ull) >> 32) & (u32)(cap - 1);
            while (fresh[j].id) j = (j + 1) & (u32)(cap - 1);
            fresh[j] = map->hashed[i];
        }
        map->hashed = fresh;
        map->capacity = cap;
    }
    u32 mask = (u32)map->capacity - 1;
    u32 i = (u32)((id * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (map->hashed[i].id) i = (i + 1) & mask;
    // The new edge has a null target, which tells edge_follow that it still has to be resolved.
    map->hashed[i].id = id;
    map->count++;
    return &map->hashed[i];
}

// Entry c gives the column of `to` that receives column c of `from`, or -1 when `to` does not
// store it. The map is good for this pair of tables in this direction.
static EcsColumnMap* column_map_make(EcsWorld* world, const EcsTable* from, const EcsTable* to) {
    // With no source columns there is nothing to copy. Row moves accept a null map and look the
    // columns up by id instead.
    if (!from->column_count) return nullptr;
    EcsColumnMap* map = (EcsColumnMap*)ecs_world_alloc(world, sizeof(EcsColumnMap));
    map->columns = (i16*)ecs_world_alloc(world, sizeof(i16) * (u64)from->column_count);
    map->count = from->column_count;
    for (i32 c = 0; c < from->column_count; c++)
        map->columns[c] = (i16)ecs_table_column_index(to, from->columns[c].info->id);
    return map;
}

EcsTable* ecs_table_with(EcsTable* table, u64 component) {
    i32 pos = ecs_type_insert_pos(table->type, table->type_count, component);
    // The component is already in the set, so the table is its own target. ecs_add recognises this
    // by comparing the two tables.
    if (pos < 0) return table;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64* type = arena_push_array(scope.arena, u64, table->type_count + 1);
    // Splices the id in at its sorted place: {2, 5, 9} plus 7 has position 2, so 2 and 5 are
    // copied, 7 is written and 9 follows.
    memcpy(type, table->type, 8ull * (u64)pos);
    type[pos] = component;
    memcpy(type + pos + 1, table->type + pos, 8ull * (u64)(table->type_count - pos));
    EcsTable* target = ecs_table_find_or_create(table->world, type, table->type_count + 1);
    temp_alloc_scope_end(&scope);
    return target;
}

EcsTable* ecs_table_without(EcsTable* table, u64 component) {
    if (!ecs_table_has(table, component)) return table;
    // Taking out the last component leaves the empty set, which belongs to the root table.
    if (table->type_count == 1) return table->world->root_table;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64* type = arena_push_array(scope.arena, u64, table->type_count);
    i32 n = 0;
    for (i32 i = 0; i < table->type_count; i++)
        if (table->type[i] != component) type[n++] = table->type[i];
    EcsTable* target = ecs_table_find_or_create(table->world, type, n);
    temp_alloc_scope_end(&scope);
    return target;
}

// The first call for a component resolves the target and its column map and keeps both on the
// edge; later calls just read them. A target equal to the table itself is kept too, so adding a
// present component is also a plain lookup.
static EcsTable* edge_follow(EcsTable* table, EcsEdgeMap* map, u64 component, EcsColumnMap** out_map, bool add) {
    EcsWorld* world = table->world;
    EcsEdge* edge = edge_find(world, map, component);
    if (!edge->target) {
        EcsTable* target = add ? ecs_table_with(table, component) : ecs_table_without(table, component);
        // Making the target may have grown this map: find the edge again before storing.
        edge = edge_find(world, map, component);
        edge->target = target;
        edge->map = column_map_make(world, table, target);
    }
    if (out_map) *out_map = edge->map;
    return edge->target;
}

EcsTable* ecs_table_edge_add(EcsTable* table, u64 component, EcsColumnMap** out_map) {
    return edge_follow(table, &table->add_edges, component, out_map, true);
}

EcsTable* ecs_table_edge_remove(EcsTable* table, u64 component, EcsColumnMap** out_map) {
    return edge_follow(table, &table->remove_edges, component, out_map, false);
}

// ---- Storage ----

u64 ecs_table_row_size(const EcsTable* table) {
    // The first 8 bytes are the entity id that each row keeps beside its column elements.
    u64 size = 8;
    for (i32 c = 0; c < table->column_count; c++) size += table->columns[c].info->size;
    return size;
}

// Own storage: grow in place in the block's arena while its reservation allows, else move to an
// arena reserving eight times the need so that later growth commits in place.
static void* own_storage_grow(Arena** arena, void* data, u64 used, u64 need, u64 align) {
    // `data` is null on a kept arena after ecs_tables_release_empty has reset it; the block is
    // then pushed afresh into the old reservation.
    if (*arena && arena_reserved(*arena) >= need) {
        void* grown = data ? arena_realloc(*arena, data, need, 0) : nullptr;
        return grown ? grown : arena_push(*arena, need, align, 0);
    }
    // A need of 1 MiB reserves 8 MiB plus the alignment, so the block can grow about eightfold
    // before it has to move again.
    Arena* fresh = ecs_arena_create(need * 8 + align, QV_KB(64), "ecs: table column");
    void* block = arena_push(fresh, need, align, 0);
    // The old block may live in the arena destroyed next, so its contents are copied out first.
    if (data && used) memcpy(block, data, used);
    if (*arena) arena_destroy(*arena);
    *arena = fresh;
    return block;
}

// `capacity` is the new total number of rows, not an increment, and must not be below row_count.
// Column data may move, so element pointers taken before the call must be fetched again.
void ecs_table_grow(EcsTable* table, i32 capacity) {
    EcsWorld* world = table->world;
    u64 rows = (u64)table->row_count;
    bool own = table->entity_arena != nullptr;
    // Measures the whole table at the new capacity: 1024 rows of 24 bytes are 24576 bytes, and the
    // table gets its own arenas if the threshold is below that. Once it has them it keeps using
    // them, whatever its later size.
    if (!own && world->table_storage_threshold < (u64)capacity * ecs_table_row_size(table)) {
        ecs_array_grow(&world->allocator, (void**)&world->own_storage_tables, sizeof(EcsTable*), world->own_storage_count,
                       &world->own_storage_capacity, world->own_storage_count + 1, 16);
        // Each table enters this list once, because entity_arena is set from here on. Releasing
        // and destroying the arenas both work from this list.
        world->own_storage_tables[world->own_storage_count++] = table;
        own = true;
    }
    if (own) {
        table->entities =
            (EcsEntity*)own_storage_grow(&table->entity_arena, table->entities, 8 * rows, 8ull * (u64)capacity, 64);
        for (i32 c = 0; c < table->column_count; c++) {
            EcsColumn* col = &table->columns[c];
            u64 size = col->info->size;
            col->data = (u8*)own_storage_grow(&col->arena, col->data, rows * size, (u64)capacity * size,
                                              ecs_component_align(col->info, 64));
        }
    } else {
        // Shared storage is not extended in place: new blocks are taken and the live rows copied
        // over.
        EcsEntity* entities = (EcsEntity*)ecs_alloc(&world->allocator, 8ull * (u64)capacity, 64, 0);
        if (rows) memcpy(entities, table->entities, 8 * rows);
        table->entities = entities;
        for (i32 c = 0; c < table->column_count; c++) {
            EcsColumn* col = &table->columns[c];
            u64 size = col->info->size;
            u8* data = (u8*)ecs_alloc(&world->allocator, (u64)capacity * size, ecs_component_align(col->info, 64), 0);
            if (rows) memcpy(data, col->data, rows * size);
            col->data = data;
        }
    }
    table->row_capacity = capacity;
    world->version++;
}

// Makes room for exactly n more rows, without doubling: 10 rows, a capacity of 12 and n of 5 grow
// the table to 15.
void ecs_table_reserve(EcsTable* table, i32 n) {
    if (table->row_capacity < table->row_count + n) ecs_table_grow(table, table->row_count + n);
}

// Claims n rows behind the live and the already claimed ones and returns the first of them.
// row_count does not change, so the caller has to turn them into live rows later. With 10 rows, 4
// pending, a capacity of 16 and n of 6, the result is 14 and the table grows to 32.
i32 ecs_table_reserve_pending(EcsTable* table, i32 n) {
    i32 first = table->row_count + table->pending_rows;
    if (table->row_capacity < first + n) {
        i32 twice = table->row_capacity * 2;
        ecs_table_grow(table, twice > first + n ? twice : first + n);
    }
    table->pending_rows += n;
    return first;
}

void ecs_tables_release_empty(EcsWorld* world) {
    for (u32 i = 0; i < world->own_storage_count; i++) {
        EcsTable* table = world->own_storage_tables[i];
        // Pending rows count as use, since their places have been handed out. Null entities mean
        // that the table was released before and has not grown since.
        if (table->row_count || table->pending_rows || !table->entities) continue;
        arena_reset(table->entity_arena);
        // The memory is given back but the arena object stays, so the table still counts as one
        // with its own storage and the next growth can use the same reservation.
        arena_decommit(table->entity_arena);
        table->entities = nullptr;
        for (i32 c = 0; c < table->column_count; c++) {
            arena_reset(table->columns[c].arena);
            arena_decommit(table->columns[c].arena);
            table->columns[c].data = nullptr;
        }
        // A capacity of 0 makes the next append grow the table before it touches the null
        // pointers.
        table->row_capacity = 0;
        world->version++;
    }
}

// Destroys the arenas without clearing the row counts or data pointers, so the rows of these
// tables must not be used afterwards.
void ecs_tables_destroy_storage(EcsWorld* world) {
    for (u32 i = 0; i < world->own_storage_count; i++) {
        EcsTable* table = world->own_storage_tables[i];
        if (table->entity_arena) arena_destroy(table->entity_arena);
        table->entity_arena = nullptr;
        for (i32 c = 0; c < table->column_count; c++) {
            if (table->columns[c].arena) arena_destroy(table->columns[c].arena);
            table->columns[c].arena = nullptr;
        }
    }
    world->own_storage_count = 0;
}

// ---- Rows ----

static void slot_point(EcsWorld* world, EcsEntity entity, EcsTable* table, i32 row) {
    EcsEntitySlot* slot = ecs_entity_slot(world, entity);
    if (!slot) return;
    slot->table = table;
    slot->row = (u32)row;
}

i32 ecs_table_append_row(EcsTable* table, EcsEntity entity) {
    if (table->row_count >= table->row_capacity)
        ecs_table_grow(table, table->row_capacity ? table->row_capacity * 2 : 8);
    i32 row = table->row_count;
    table->entities[row] = entity;
    for (i32 c = 0; c < table->column_count; c++) {
        u32 size = table->columns[c].info->size;
        // A reused row still holds the bytes of whatever was removed from it, so the new element
        // is cleared. A component that the entity gains in a move therefore starts as zeros.
        memset(table->columns[c].data + (u64)row * size, 0, size);
    }
    table->row_count++;
    table->ticks[0]++;
    table->world->version++;
    // From here the entity's slot names the new row. A caller that is moving it must have kept the
    // old row number, as move_row_data does.
    slot_point(table->world, entity, table, row);
    return row;
}

static void call_removal_hook(EcsWorld* world, EcsEntity entity, EcsComponentInfo* info) {
    // The single hook wins when a component has both kinds; ecs_table_remove_rows prefers the
    // batch hook instead. In neither path do both run for one entity.
    if (info->removal_hook)
        info->removal_hook(world, entity, info);
    else if (info->batch_removal_hook)
        info->batch_removal_hook(world, &entity, 1, info);  // a batch of one
}

// The entity's row in the table, -1 when it is not there. Removal hooks may destroy or move other
// entities of the table, and a row that moves takes its entity's slot along: after a hook the row
// is found again this way.
static i32 row_in(const EcsTable* table, EcsEntity entity) {
    EcsEntitySlot* slot = ecs_entity_slot(table->world, entity);
    return slot && slot->table == table ? (i32)slot->row : -1;
}

// The hooked batch removal under way on this thread. Its hooks may destroy or move its entities:
// their own removal then skips the hooks the batch called for them already. step[i] counts the hook
// steps called for entities[i]: 2c, column c's removal hook is next; 2c + 1, its element hook.
struct HookBatch {
    EcsTable* table;
    const EcsEntity* entities;
    // A step of 5 means that both hooks of columns 0 and 1 and the removal hook of column 2 are
    // behind this entity, and that column 2's element hook is next.
    u32* step;
    i32 n;
    HookBatch* outer;
};
static thread_local HookBatch* t_hook_batch;
// Larger than any real step, so the "already past this step" comparisons in the batch loops skip
// such an entity without a separate test.
#define HOOK_BATCH_DONE 0xFFFFFFFFu

// The hooked removals of single entities under way on this thread, innermost first. A hook that
// destroys its own entity, or removes one of its components, meets the hooks this removal noted.
struct HookRemoval {
    EcsWorld* world;
    EcsEntity entity;
    // Points at the owner's variable instead of the array, because remove_row_with_hooks may
    // replace its array while this record is linked. Nested removals then see the current keys and
    // count.
    u64* const* called;
    const u32* count;
    HookRemoval* outer;
};
static thread_local HookRemoval* t_hook_removal;

static bool hook_called(const u64* called, u32 count, u64 key) {
    for (u32 i = 0; i < count; i++)
        if (called[i] == key) return true;
    return false;
}

// The innermost match has the fullest list: a nested remove_row_with_hooks for the same entity
// begins with a copy of the outer one's keys.
static HookRemoval* removal_under_way(EcsWorld* world, EcsEntity entity) {
    for (HookRemoval* r = t_hook_removal; r; r = r->outer)
        if (r->world == world && r->entity == entity) return r;
    return nullptr;
}

// The batch removal on this thread whose hooks have not all run for the entity, and its place there.
static HookBatch* batch_under_way(EcsWorld* world, EcsEntity entity, i32* at) {
    for (HookBatch* batch = t_hook_batch; batch; batch = batch->outer) {
        // Entity ids are compared within one world, since the same id value can exist in another.
        if (batch->table->world != world) continue;
        for (i32 i = 0; i < batch->n; i++) {
            if (batch->entities[i] != entity || batch->step[i] == HOOK_BATCH_DONE) continue;
            *at = i;
            return batch;
        }
    }
    return nullptr;
}

// The key of a batch's hook step `k`: two a column, the removal hook then the element hook.
static u64 batch_hook_key(const HookBatch* batch, u32 k) { return batch->table->columns[k / 2].info->id << 1 | (k & 1); }

// Whether a removal of the entity is under way on this thread, and then whether it called the
// hook `key` (component id << 1, | 1 for the element hook) already.
static bool under_removal(EcsWorld* world, EcsEntity entity, u64 key, bool* called) {
    *called = false;
    // A single removal is looked for before a batch. If it took the entity over from the batch, it
    // has already copied the batch's finished steps into its own list.
    if (HookRemoval* r = removal_under_way(world, entity)) {
        *called = hook_called(*r->called, *r->count, key);
        return true;
    }
    i32 i = 0;
    // The batch keeps a step number instead of keys, so the steps before it are turned back into
    // keys for the comparison.
    HookBatch* batch = batch_under_way(world, entity, &i);
    for (u32 k = 0; batch && k < batch->step[i]; k++)
        if (batch_hook_key(batch, k) == key) *called = true;
    return batch != nullptr;
}

// A component's hooks as the entity leaves its column. Those a removal of the entity under way
// called already are not called again; when none is under way, a hook that destroys the entity
// meets these two as called.
void ecs_table_call_hooks(EcsTable* table, EcsEntity entity, i32 column, i32 row) {
    (void)row;  // the removal hook may move it: the element is found again after it
    EcsColumn* col = &table->columns[column];
    EcsComponentInfo* info = col->info;
    EcsWorld* world = table->world;
    // Component 5 gives key 10 for its removal hook and 11 for its element hook.
    u64 key = info->id << 1;
    bool removal_called = false, element_called = false, own = true;
    // When no hooked removal is running on this thread, nothing can have been called yet and both
    // searches are skipped.
    if (t_hook_removal || t_hook_batch) {
        own = !under_removal(world, entity, key, &removal_called);
        under_removal(world, entity, key | 1, &element_called);
    }
    u64 keys[2];
    u64* noted = keys;
    u32 count = 0;
    HookRemoval self = {world, entity, &noted, &count, t_hook_removal};
    // Linked only when no removal of this entity is under way. Otherwise this short list would be
    // found first and hide the longer one of the outer removal.
    if (own) t_hook_removal = &self;
    if (!removal_called) {
        // Noted before the call, so that a hook that destroys the entity finds itself listed and
        // is not entered again.
        keys[count++] = key;
        call_removal_hook(world, entity, info);
    }
    if (info->element_hook && !element_called) {
        keys[count++] = key | 1;
        // The removal hook may have moved rows, or the entity to another table with the component.
        EcsEntitySlot* slot = ecs_entity_slot(world, entity);
        // Looked up in whichever table the entity is in now. If the hook destroyed it or took the
        // component off, there is no element and the element hook is left out.
        u8* data = slot && slot->table ? (u8*)ecs_table_column(slot->table, info->id, nullptr) : nullptr;
        if (data) info->element_hook(data + (u64)slot->row * info->size, 1, info, world);
    }
    if (own) t_hook_removal = self.outer;
}

// Runs the hooks of the entity's components and takes its row out. A removal hook may move the
// entity to another table (by adding or removing one of its components): the row goes from there
// too, after the hooks not yet called. Each hook is noted (component id << 1, | 1 for the element
// hook) before its call, so none runs twice for one removal wherever the entity moves.
static void remove_row_with_hooks(EcsTable* table, EcsEntity entity) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64* called = nullptr;
    u32 count = 0, capacity = 0;
    HookRemoval* outer = removal_under_way(table->world, entity);
    if (outer) {  // a hook of that removal destroys its own entity: the rest of its hooks run here
        // Starts from a copy of the hooks already called, so just the remaining ones run here.
        count = capacity = *outer->count;
        called = arena_push_array(scope.arena, u64, count);
        if (count) memcpy(called, *outer->called, sizeof(u64) * count);
    }
    i32 i = 0;
    if (HookBatch* batch = outer ? nullptr : batch_under_way(table->world, entity, &i)) {
        u32 step = batch->step[i];
        // The step is read first and then replaced, which makes the batch's own loops pass over
        // this entity from now on.
        batch->step[i] = HOOK_BATCH_DONE;  // the rest of its hooks run here
        called = arena_push_array(scope.arena, u64, step);
        for (u32 k = 0; k < step; k++) called[k] = batch_hook_key(batch, k);
        count = capacity = step;
    }
    HookRemoval self = {table->world, entity, &called, &count, t_hook_removal};
    t_hook_removal = &self;
    while (table) {
        // Makes room for two keys per column before the loop, so the appends inside need no check.
        // With 4 keys noted and 3 columns, room for 10 is needed. This repeats for each table the
        // entity turns up in, as each may bring new components.
        if (count + 2u * (u32)table->column_count > capacity) {
            u32 grown = count + 2u * (u32)table->column_count;
            u64* fresh = arena_push_array(scope.arena, u64, grown);
            if (count) memcpy(fresh, called, sizeof(u64) * count);
            called = fresh;
            capacity = grown;
        }
        for (i32 c = 0; c < table->column_count && table->has_hooks; c++) {
            EcsComponentInfo* info = table->columns[c].info;
            u64 key = info->id << 1;
            // The row is looked up again for each column, because an earlier hook may have
            // destroyed the entity or moved it to another table. The loop then ends and the code
            // below finds out where it went.
            if (row_in(table, entity) < 0) break;
            if ((info->removal_hook || info->batch_removal_hook) && !hook_called(called, count, key)) {
                called[count++] = key;
                call_removal_hook(table->world, entity, info);
            }
            i32 row = row_in(table, entity);  // the removal hook may have moved rows
            if (row < 0) break;
            if (info->element_hook && !hook_called(called, count, key | 1)) {
                called[count++] = key | 1;
                info->element_hook(table->columns[c].data + (u64)row * info->size, 1, info, table->world);
            }
        }
        i32 row = row_in(table, entity);
        if (row >= 0) {
            // The hooks are done, so the row goes without them; passing true would lead straight
            // back into this function.
            ecs_table_remove_row(table, row, false);
            break;
        }
        EcsEntitySlot* slot = ecs_entity_slot(table->world, entity);  // null: a hook destroyed it
        // An entity without a table ends the loop. Otherwise the next pass handles its new table,
        // and the noted keys keep the hooks already run from running again.
        table = slot ? slot->table : nullptr;
    }
    t_hook_removal = self.outer;
    temp_alloc_scope_end(&scope);
}

// Fills the gap with the last row, so row order is not kept and a row number held for the last
// entity becomes stale. The removed entity's slot is not changed here; that is left to the caller.
void ecs_table_remove_row(EcsTable* table, i32 row, bool run_hooks) {
    EcsEntity entity = table->entities[row];
    if (run_hooks && table->has_hooks) {
        remove_row_with_hooks(table, entity);
        return;
    }
    i32 last = table->row_count - 1;
    // With 5 rows, removing row 1 copies row 4 into it, points that entity's slot at row 1 and
    // leaves 4 rows. Removing the last row needs no copy.
    if (row != last) {
        EcsEntity moved = table->entities[last];
        table->entities[row] = moved;
        slot_point(table->world, moved, table, row);
        for (i32 c = 0; c < table->column_count; c++) {
            u32 size = table->columns[c].info->size;
            memcpy(table->columns[c].data + (u64)row * size, table->columns[c].data + (u64)last * size, size);
        }
    }
    table->row_count--;
    table->ticks[0]++;
    table->world->version++;
}

// The row's move without hooks: the elements of the components `to` has are copied, the others dropped.
static void move_row_data(EcsEntity entity, EcsTable* to, EcsTable* from, i32 row, const EcsColumnMap* map, bool mark) {
    // The append already points the entity's slot at `to`, so from here its row in `from` is known
    // just through the `row` argument.
    i32 new_row = ecs_table_append_row(to, entity);
    for (i32 c = 0; c < from->column_count; c++) {
        // A map must be the one made for this pair of tables; without one, each column is found by
        // component id.
        i32 tc = map ? map->columns[c] : ecs_table_column_index(to, from->columns[c].info->id);
        if (tc < 0) continue;
        u32 size = from->columns[c].info->size;
        memcpy(to->columns[tc].data + (u64)new_row * size, from->columns[c].data + (u64)row * size, size);
        if (mark) ecs_table_carry_tick(to, tc, from, c);
    }
    // Comes after the copies, since filling the gap overwrites the entity's old elements.
    ecs_table_remove_row(from, row, false);
}

void ecs_table_move_row(EcsEntity entity, EcsTable* to, EcsTable* from, i32 row, const EcsColumnMap* map, bool mark) {
    // The hooks of the components left behind run while the entity is still wholly in `from`
    // (its slot there), so that rows they move elsewhere in `from` keep their slots right.
    for (i32 c = 0; c < from->column_count && row >= 0; c++) {
        // Columns that `to` also stores keep their value in the move, so their hooks are not run.
        if ((map ? map->columns[c] : ecs_table_column_index(to, from->columns[c].info->id)) >= 0) continue;
        ecs_table_call_hooks(from, entity, c, row);
        // The hook may have moved rows in `from`. A result of -1 ends the loop and skips the move
        // below.
        row = row_in(from, entity);
    }
    if (row >= 0) move_row_data(entity, to, from, row, map, mark);  // else a hook took the entity out of `from`
}

// Expects distinct entities: a removed entity's slot still names this table afterwards, so a
// repeated one would be counted twice. The row moves are planned once and then replayed for each
// column.
static void remove_rows(EcsTable* table, const EcsEntity* entities, i32 n) {
    EcsWorld* world = table->world;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    i32* to_rows = arena_push_array(scope.arena, i32, n);
    i32* from_rows = arena_push_array(scope.arena, i32, n);
    i32 pairs = 0;
    i32 r = table->row_count;
    for (i32 i = 0; i < n; i++) {
        i32 row = row_in(table, entities[i]);
        if (row < 0) continue;  // a removal hook destroyed it already, and its row with it
        // `r` is the row that drops off the end with this removal. If the entity sits there
        // itself, nothing has to move.
        r--;
        if (row == r) continue;
        EcsEntity moved = table->entities[r];
        table->entities[row] = moved;
        slot_point(world, moved, table, row);
        to_rows[pairs] = row;
        from_rows[pairs] = r;
        pairs++;
    }
    for (i32 c = 0; c < table->column_count; c++) {
        u32 size = table->columns[c].info->size;
        u8* data = table->columns[c].data;
        // The copies must run in the order planned, as a later one can read a row that an earlier
        // one filled. Removing D and then A from A B C D E plans 3 from 4 and 0 from 3: E goes to
        // row 3 and then to row 0, leaving E B C.
        for (i32 p = 0; p < pairs; p++)
            memcpy(data + (u64)to_rows[p] * size, data + (u64)from_rows[p] * size, size);
    }
    // Row changes are counted per removed row, just as separate removals would count them.
    table->ticks[0] += (u64)(table->row_count - r);
    table->row_count = r;
    temp_alloc_scope_end(&scope);
}

void ecs_table_remove_rows(EcsTable* table, const EcsEntity* entities, const i32* rows, i32 n) {
    (void)rows;  // hooks may move rows: each is found again before its element hook
    if (table->has_hooks) {
        // A hook may destroy entities of the batch (their own destroy runs their hooks not called
        // yet): later calls name only the entities still in the table.
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        EcsEntity* here = arena_push_array(scope.arena, EcsEntity, n);
        u32* step = arena_push_array(scope.arena, u32, n);
        memset(step, 0, sizeof(u32) * (u32)n);
        HookBatch batch = {table, entities, step, n, t_hook_batch};
        // Linked before the first hook runs, so that a hook that destroys an entity of the batch
        // finds which steps it has behind it.
        t_hook_batch = &batch;
        for (i32 c = 0; c < table->column_count; c++) {
            EcsComponentInfo* info = table->columns[c].info;
            // Column 2 has removal step 4 and element step 5.
            u32 removal = 2u * (u32)c, element = removal + 1;
            if (info->batch_removal_hook) {
                u32 k = 0;
                for (i32 i = 0; i < n; i++) {
                    if (step[i] > removal || row_in(table, entities[i]) < 0) continue;
                    // Every entity passed to the batch hook is marked before the single call,
                    // because the call covers them all and may itself destroy some of them.
                    step[i] = element;
                    here[k++] = entities[i];
                }
                if (k) info->batch_removal_hook(table->world, here, k, info);
            } else if (info->removal_hook) {
                for (i32 i = 0; i < n; i++) {
                    // Checked right before each call, as the hook for one entity may have
                    // destroyed a later one.
                    if (step[i] > removal || row_in(table, entities[i]) < 0) continue;
                    step[i] = element;
                    info->removal_hook(table->world, entities[i], info);
                }
            }
            // Leaving the steps at the element mark is harmless: the next column tests for steps
            // greater than its own, and this one is lower.
            if (!info->element_hook) continue;
            for (i32 i = 0; i < n; i++) {
                i32 row = row_in(table, entities[i]);
                if (step[i] > element || row < 0) continue;
                // This equals the next column's removal step.
                step[i] = element + 1;
                info->element_hook(table->columns[c].data + (u64)row * info->size, 1, info, table->world);
            }
        }
        // A hook that moved an entity of the batch to another table: its row goes from there.
        for (i32 i = 0; i < n; i++) {
            EcsEntitySlot* slot = ecs_entity_slot(table->world, entities[i]);
            if (step[i] == HOOK_BATCH_DONE || !slot || !slot->table || slot->table == table) continue;
            // The batch is still linked here, so this call picks up the entity's finished steps
            // from it and runs only the hooks not yet called in its new table.
            remove_row_with_hooks(slot->table, entities[i]);
        }
        t_hook_batch = batch.outer;
        temp_alloc_scope_end(&scope);
    }
    // Entities that were destroyed or moved away are no longer found in the table and are passed
    // over.
    remove_rows(table, entities, n);
}

// For removals whose hooks must not run. Like the hooked form, it finds each row through the
// entity's slot and ignores `rows`.
void ecs_table_remove_rows_no_hooks(EcsTable* table, const EcsEntity* entities, const i32* rows, i32 n) {
    (void)rows;
    remove_rows(table, entities, n);
}

void ecs_table_type_str(StringBuilder* builder, const EcsTable* table) {
    sb_append_char(builder, '[');
    for (i32 i = 0; i < table->type_count; i++) {
        if (i) sb_append_cstr(builder, ", ");
        const char* name = ecs_component_name(table->world, table->type[i]);
        // A component with an empty name is shown by its id, as in "[Position, <513>]".
        if (*name) sb_append_cstr(builder, name);
        else sb_fmt(builder, "<%>", FMT_ARGS(table->type[i]));
    }
    sb_append_char(builder, ']');
}

// Needed after a component's hooks change, because each table caches whether any of its columns
// has one. The component's index leads straight to the tables concerned.
void ecs_tables_refresh_hooks(EcsWorld* world, u64 component) {
    EcsComponentIndex* ci = ecs_component_index_of(world, component);
    for (EcsTableNode* node = ci ? ci->first : nullptr; node; node = node->next) refresh_hooks(node->table);
}

// ---- Component access ----

void* ecs_get(EcsWorld* world, EcsEntity entity, u64 component) {
    if (!component) return nullptr;
    EcsEntitySlot* slot = ecs_entity_slot(world, entity);
    if (slot && slot->table) {
        EcsColumn* col;
        u8* data = (u8*)ecs_table_column(slot->table, component, &col);
        // A stored element wins over the queue: while commands are deferred, this is the table's
        // present value even if the lane has queued a new one.
        if (data) return data + (u64)slot->row * col->info->size;
        // The component is there but there is no element to return, so the queue is not consulted.
        if (ecs_table_has(slot->table, component)) return nullptr;
    }
    if (!ecs_deferred_here(world)) return nullptr;
    // What this lane has queued: the latest command for the pair, when it is a set.
    const EcsCommand* latest = ecs_cmd_latest(world, entity, component);
    // A queued add has no value to show yet, so just a queued set returns something, and a queued
    // remove returns null.
    return latest && latest->kind == ECS_CMD_SET ? latest->payload : nullptr;
}

bool ecs_has(EcsWorld* world, EcsEntity entity, u64 component) {
    if (!component) return false;
    EcsEntitySlot* slot = ecs_entity_slot(world, entity);
    // Stored components count as present even when this lane has queued their removal; the queue
    // is asked only about those the table lacks.
    if (slot && slot->table && ecs_table_has(slot->table, component)) return true;
    if (!ecs_deferred_here(world)) return false;
    const EcsCommand* latest = ecs_cmd_latest(world, entity, component);
    return latest && (latest->kind == ECS_CMD_ADD || latest->kind == ECS_CMD_SET);
}

void ecs_add(EcsWorld* world, EcsEntity entity, u64 component) {
    if (!component) return;
    if (ecs_deferred_here(world)) {
        ecs_cmd_record(world, ECS_CMD_ADD, entity, component, nullptr, 0);
        return;
    }
    EcsEntitySlot* slot = ecs_entity_slot(world, entity);
    if (!slot) return;
    // An entity that is not in a table yet holds the empty set, so its edges are those of the root
    // table.
    EcsTable* from = slot->table ? slot->table : world->root_table;
    EcsColumnMap* map;
    EcsTable* to = ecs_table_edge_add(from, component, &map);
    if (to == from) return;
    if (slot->table && from != world->root_table && from->row_count) {
        // The shared components move with their values, while the new one is zero from the append.
        ecs_table_move_row(entity, to, from, (i32)slot->row, map, true);
    } else {
        ecs_table_append_row(to, entity);
    }
}

void ecs_remove(EcsWorld* world, EcsEntity entity, u64 component) {
    if (!component) return;
    if (ecs_deferred_here(world)) {
        ecs_cmd_record(world, ECS_CMD_REMOVE, entity, component, nullptr, 0);
        return;
    }
    EcsEntitySlot* slot = ecs_entity_slot(world, entity);
    // Removing a component the entity does not have does nothing, so no hook runs for it.
    if (!slot || !slot->table || !ecs_table_has(slot->table, component)) return;
    i32 c = ecs_table_column_index(slot->table, component);
    // A component without data has no column here, so no hook is called for it.
    if (c >= 0) {
        ecs_table_call_hooks(slot->table, entity, c, (i32)slot->row);
        // The hooks may have destroyed the entity, moved it to another table or taken the component
        // off themselves: the removal goes on from where they left it, without them.
        slot = ecs_entity_slot(world, entity);
        if (!slot || !slot->table) return;
    }
    EcsTable* from = slot->table;
    EcsColumnMap* map;
    EcsTable* to = ecs_table_edge_remove(from, component, &map);
    // If a hook took the component off itself, the edge leads back to the same table and nothing
    // is left to do.
    if (to == from) return;
    if (to == world->root_table) {
        ecs_table_remove_row(from, (i32)slot->row, false);
        // The root table gets no row for an entity that lost its last component. A null table
        // marks it as empty, and ecs_add treats it as starting from the root.
        slot->table = nullptr;
        slot->row = 0;
        return;
    }
    // Goes past ecs_table_move_row, which would run the hooks a second time.
    move_row_data(entity, to, from, (i32)slot->row, map, true);
}

void* ecs_ensure(EcsWorld* world, EcsEntity entity, u64 component) {
    if (!component) return nullptr;
    EcsEntitySlot* slot = ecs_entity_slot(world, entity);
    if (!slot) {
        // An id this lane created in the region is not alive yet; its add applies after the create.
        if (ecs_deferred_here(world)) {
            const EcsCommand* made = ecs_cmd_latest(world, entity, 0);
            if (made && made->kind == ECS_CMD_CREATE) ecs_cmd_record(world, ECS_CMD_ADD, entity, component, nullptr, 0);
        }
        return nullptr;
    }
    // Returns null for a component that is present but has no data, so null does not prove that it
    // is missing.
    if (slot->table && ecs_table_has(slot->table, component)) return ecs_get(world, entity, component);
    if (ecs_deferred_here(world)) {
        // A lane that asks repeatedly queues one add, and a queued set also counts because it
        // brings the component with it. While commands are deferred the caller gets null and
        // cannot write the element yet.
        const EcsCommand* latest = slot->table ? ecs_cmd_latest(world, entity, component) : nullptr;
        bool pending = latest && (latest->kind == ECS_CMD_ADD || latest->kind == ECS_CMD_SET);
        if (!pending) ecs_cmd_record(world, ECS_CMD_ADD, entity, component, nullptr, 0);
        return nullptr;
    }
    ecs_add(world, entity, component);
    return ecs_get(world, entity, component);
}

void ecs_set(EcsWorld* world, EcsEntity entity, u64 component, const void* value) {
    if (!component) return;
    EcsComponentInfo* info = ecs_component_info(world, component);
    u32 size = info ? info->size : 0;
    if (ecs_deferred_here(world)) {
        // A null value is recorded with size 0, so the command carries no bytes.
        ecs_cmd_record(world, ECS_CMD_SET, entity, component, value, value ? size : 0);
        return;
    }
    void* element = ecs_ensure(world, entity, component);
    // For a component without data, being present is all there is to set, so there is no element
    // to fill or column to mark.
    if (!element || !size) return;
    // A null value leaves the element as it is, zeros if it was just added, but the column is
    // still marked as changed.
    if (value) memcpy(element, value, size);
    // ecs_ensure may have moved the entity to another table, so the slot is read after it.
    EcsEntitySlot* slot = ecs_entity_slot(world, entity);
    ecs_table_mark_changed(slot->table, ecs_table_column_index(slot->table, component));
}

// For values written through a pointer from ecs_get or ecs_ensure, which leave no trace in the
// ticks. The mark is made at once, even while commands are deferred, and covers the whole column,
// not the single entity.
void ecs_modified(EcsWorld* world, EcsEntity entity, u64 component) {
    EcsEntitySlot* slot = ecs_entity_slot(world, entity);
    if (!slot || !slot->table) return;
    ecs_table_mark_changed(slot->table, ecs_table_column_index(slot->table, component));
}
