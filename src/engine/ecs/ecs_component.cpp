// ecs_component.cpp: the component registry (declared in ecs_entity.h): id assignment, the maps
// read without a lock, lookups and the removal hooks.
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/checksum.h"
#include "lib/data/reflect.h"
#include "lib/string_builder.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Gives each component an id and the info and index records behind it. Ids below
// ECS_FAST_COMPONENT_END index two flat arrays directly; later ones reach a paged overflow record
// through a hash map, and a second map leads from name hash to id. Registration writes under
// registration_lock, while lookups take no lock and rely on the order of the writes: a record is
// filled before its id is stored, and its id before the maps lead to it. The hook setters change a
// record and then have the tables refresh what they note about hooks.
#define ECS_OVERFLOW_PAGE 64u

// The mask works only for a power-of-two capacity, which holds because maps start at 64 and
// double. Key 1 in a map of 64 gives 0x9E3779B9 & 63, slot 57.
static u32 id_map_slot(u64 key, u32 capacity) {
    return (u32)((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

// Linear probing from the key's slot. A zero value marks an empty slot and also means "not found",
// so zero can't be stored as a value. The loop has no other end, so it needs the free slots that
// id_map_insert keeps by growing early.
u64 ecs_id_map_get(const EcsIdMapTable* map, u64 key) {
    if (!map) return 0;
    u32 mask = map->capacity - 1;
    for (u32 i = id_map_slot(key, map->capacity);; i = (i + 1) & mask) {
        const EcsIdMapEntry* e = &map->entries[i];
        // The value is read before the key, the reverse of id_map_place: once a nonzero value is
        // seen, the key beside it is already written.
        u64 value = ecs_load(e->value);
        if (!value) return 0;
        if (ecs_load_relaxed(e->key) == key) return value;
    }
}

static EcsIdMapTable* id_map_make(EcsWorld* world, u32 capacity) {
    // The table struct already holds one entry, so a map of 64 adds room for 63 more. The entries
    // must start as zero, or probing would take them for occupied.
    u64 bytes = sizeof(EcsIdMapTable) + sizeof(EcsIdMapEntry) * (capacity - 1);
    EcsIdMapTable* map = (EcsIdMapTable*)ecs_alloc(&world->components_allocator, bytes, 64, 1);
    map->capacity = capacity;
    return map;
}

static void id_map_place(EcsIdMapTable* map, u64 key, u64 value) {
    u32 mask = map->capacity - 1;
    u32 i = id_map_slot(key, map->capacity);
    while (map->entries[i].value) i = (i + 1) & mask;
    // The key goes in first and the value publishes the entry. The other way round, a reader could
    // meet a value whose key is not there yet and probe past it.
    ecs_store_relaxed(map->entries[i].key, key);
    ecs_exchange(map->entries[i].value, value);
    map->used++;
}

// Under registration_lock. An existing key keeps its value.
static void id_map_insert(EcsWorld* world, EcsIdMapTable** at, u64 key, u64 value) {
    EcsIdMapTable* map = *at;
    if (!map) {
        map = id_map_make(world, 64);
        ecs_exchange(*at, map);
    }
    if (ecs_id_map_get(map, key)) return;
    // Keeps the map at most three quarters full. With capacity 64 the 49th key gives 49 * 4 = 196
    // > 192, so a table of 128 is built, filled and only then published.
    if ((map->used + 1) * 4 > map->capacity * 3) {
        EcsIdMapTable* grown = id_map_make(world, map->capacity * 2);
        for (u32 i = 0; i < map->capacity; i++)
            if (map->entries[i].value) id_map_place(grown, map->entries[i].key, map->entries[i].value);
        ecs_exchange(*at, grown);  // the old table stays for readers that hold it
        map = grown;
    }
    id_map_place(map, key, value);
}

void ecs_registry_init(EcsWorld* world) {
    world->next_fast_component = ECS_FAST_COMPONENT_FIRST;
    // Fast ids index these two arrays without a further bound check, so ECS_FAST_COMPONENT_END
    // must not exceed 256.
    world->component_infos = (EcsComponentInfo*)ecs_world_alloc(world, sizeof(EcsComponentInfo) * 256, 64);
    world->component_index = (EcsComponentIndex*)ecs_world_alloc(world, sizeof(EcsComponentIndex) * 256, 64);
    world->components_arena = ecs_arena_create(QV_MB(64), QV_KB(64), "ecs: components");
    arena_allocator(&world->components_locked.inner, world->components_arena);
    world->components_locked.mutex = os_mutex_create();
    // This allocator has a mutex of its own because its users hold different locks: the maps and
    // pages grow under registration_lock, the id allocators run under the entity index lock.
    locked_allocator(&world->components_allocator, &world->components_locked);
}

// Returns 0 for an unknown hash. A reader may still hold a table that has just been replaced and
// miss the newest name, which is why ecs_component_register looks again under the lock.
u64 ecs_component_lookup(const EcsWorld* world, u64 name_hash) {
    return ecs_id_map_get(ecs_load(world->name_map), name_hash);
}

// The key is the low 32 bits of the id, as in register_locked, so whatever the upper half carries
// does not affect the lookup.
static EcsComponentOverflow* overflow_record(const EcsWorld* world, u64 id) {
    return (EcsComponentOverflow*)(uintptr_t)ecs_id_map_get(ecs_load(world->overflow_map), (u32)id);
}

EcsComponentInfo* ecs_component_info(const EcsWorld* world, u64 id) {
    u32 index = (u32)id;
    if (index < ECS_FAST_COMPONENT_END) {
        EcsComponentInfo* info = &world->component_infos[index];
        // The id is the last field register_locked stores in the record, so a nonzero id means
        // size, align and name are in place.
        return ecs_load(info->id) ? info : nullptr;
    }
    EcsComponentOverflow* rec = overflow_record(world, id);
    return rec ? &rec->info : nullptr;
}

// A fast id gets its slot whether or not anything is registered there; null and the error line
// come only for ids past the fast range.
EcsComponentInfo* ecs_component_info_checked(EcsWorld* world, u64 id) {
    if ((u32)id < ECS_FAST_COMPONENT_END) return &world->component_infos[(u32)id];
    EcsComponentInfo* info = ecs_component_info(world, id);
    if (!info) QV_LOG_ERROR("ecs", "ecs: entity % is not a registered component", id);
    return info;
}

EcsComponentIndex* ecs_component_index_of(const EcsWorld* world, u64 id) {
    u32 index = (u32)id;
    if (index < ECS_FAST_COMPONENT_END) {
        EcsComponentIndex* ci = &world->component_index[index];
        return ecs_load(ci->id) ? ci : nullptr;
    }
    EcsComponentOverflow* rec = overflow_record(world, id);
    return rec ? &rec->index : nullptr;
}

const char* ecs_component_name(const EcsWorld* world, u64 id) {
    EcsComponentInfo* info = ecs_component_info(world, id);
    return info && info->name ? info->name : "";
}

// False for an unregistered id as well, so callers can use it as the single test before reading
// rows as a fixed record.
bool ecs_component_sized(const EcsWorld* world, u64 id, u32 size) {
    EcsComponentInfo* info = ecs_component_info(world, id);
    return info && info->size == size;
}

const TypeDesc* ecs_component_type(const EcsWorld* world, u64 id) {
    EcsComponentInfo* info = ecs_component_info(world, id);
    const TypeDesc* type = info && info->name ? type_table_get(info->name) : nullptr;
    // A component registered under a type's name with fewer bytes: its fields would lie in other rows.
    return type && type->size <= info->size ? type : nullptr;
}

// Sums the rows of the tables linked from the component's index record; an unregistered id gives
// 0.
u64 ecs_component_entity_count(const EcsWorld* world, u64 id) {
    EcsComponentIndex* ci = ecs_component_index_of(world, id);
    u64 n = 0;
    for (EcsTableNode* node = ci ? ci->first : nullptr; node; node = node->next) n += (u64)node->table->row_count;
    return n;
}

// Returns 0 once the fast range is used up, which sends register_locked to the slow path.
u64 ecs_component_id_alloc_fast(EcsWorld* world) {
    EcsEntityIndex* ix = &world->entities;
    os_mutex_lock(ix->lock);
    u64 id = 0;
    while (!id && world->next_fast_component < ECS_FAST_COMPONENT_END) {
        u32 index = world->next_fast_component++;
        // An index already used by an entity is skipped for good, since the counter has moved on.
        // With the counter at 20 and index 20 taken, the result is 21 and the counter ends at 22.
        if (ecs_entity_index_used(world, index)) continue;
        ecs_entity_make_alive(world, index, &world->components_allocator);
        id = index;
    }
    os_mutex_unlock(ix->lock);
    return id;
}

u64 ecs_component_id_alloc_slow(EcsWorld* world, const char* name) {
    EcsEntityIndex* ix = &world->entities;
    // Taken under the lock create_at takes: between its check and its raise of max_index the
    // counter still hands out the index it is making alive.
    os_mutex_lock(ix->lock);
    // max_index is the highest index handed out so far, so the new one lies one above the value
    // fetched: 5000 gives 5001.
    u64 index = ecs_fetch_add(ix->max_index, 1ull) + 1;
    QV_ASSERTF(index <= ECS_MAX_INDEX, "ecs: entity ids exhausted");
    ecs_entity_make_alive(world, index, &world->components_allocator);
    os_mutex_unlock(ix->lock);
    if (!world->overflow_logged) {
        world->overflow_logged = 1;
        QV_LOG_INFO("ecs", "ecs: component % is past the fast range (% user components): it and every later one take the slower lookup",
                    name ? name : "", ECS_FAST_COMPONENT_END - ECS_FAST_COMPONENT_FIRST);
    }
    return index;
}

// Under registration_lock.
static u64 register_locked(EcsWorld* world, u32 size, u32 align, const char* name, u32 hash) {
    u64 id = ecs_component_id_alloc_fast(world);
    EcsComponentInfo* info;
    EcsComponentIndex* ci;
    EcsComponentOverflow* rec = nullptr;
    if (id) {
        info = &world->component_infos[id];
        ci = &world->component_index[id];
    } else {
        id = ecs_component_id_alloc_slow(world, name);
        // Overflow records sit in pages of 64 that stay put when the page list grows, because
        // overflow_map stores their raw addresses. Record 130 is in page 2, slot 2.
        u32 n = world->overflow_count;
        u32 page = n / ECS_OVERFLOW_PAGE;
        ecs_array_grow(&world->components_allocator, (void**)&world->overflow_pages, sizeof(EcsComponentOverflow*),
                       world->overflow_page_capacity, &world->overflow_page_capacity, page + 1, 16);
        if (!world->overflow_pages[page])
            world->overflow_pages[page] = (EcsComponentOverflow*)ecs_alloc(
                &world->components_allocator, sizeof(EcsComponentOverflow) * ECS_OVERFLOW_PAGE, 64, 1);
        rec = &world->overflow_pages[page][n % ECS_OVERFLOW_PAGE];
        info = &rec->info;
        ci = &rec->index;
    }
    info->size = size;
    info->align = align;
    info->name_hash = hash;
    // Only the pointer is kept, so the caller's string must live as long as the world uses the
    // component.
    info->name = name;
    ci->info = info;
    // The ids are stored after all other fields because lookups without a lock take a nonzero id
    // as the sign that the record is ready.
    ecs_store(info->id, id);
    ecs_store(ci->id, id);
    world->component_count++;
    if (rec) {
        id_map_insert(world, &world->overflow_map, (u32)id, (u64)(uintptr_t)rec);
        // Raised after the record is filled: ecs_component_next reads this count and then touches
        // the record without checking its id.
        ecs_fetch_add(world->overflow_count, 1u);
    }
    // Comes last, so that an id found by name already leads to a complete record, in the overflow
    // map too.
    id_map_insert(world, &world->name_map, hash, id);
    return id;
}

// Makes a new component without looking for the name first. If the hash is already mapped,
// id_map_insert keeps the old entry, so lookups by name still lead to the earlier component.
u64 ecs_component_register_new(EcsWorld* world, u32 size, u32 align, const char* name) {
    os_mutex_lock(world->registration_lock);
    u64 id = register_locked(world, size, align, name, fnv1a32_cstr(name ? name : ""));
    os_mutex_unlock(world->registration_lock);
    return id;
}

// A name hash already taken: the same component when the stored name matches, else a collision
// that would hand one id (and the first size) to two components.
static u64 name_hit(EcsWorld* world, u64 id, const char* name, u32 hash) {
    // A null name counts as "", so registrations without a name through ecs_component_register all
    // resolve to one component.
    const char* stored = ecs_component_name(world, id);
    if (cstr_eq(stored, name ? name : "")) return id;
    QV_LOG_ERROR("ecs", "ecs_component_register: '%' has the same name hash (%) as the registered component '%': refused",
                 name ? name : "", (u64)hash, stored);
    return 0;
}

// The first lookup takes no lock and serves the common case of a known name. A known name returns
// its id whatever size is passed, and a hash collision returns 0.
u64 ecs_component_register(EcsWorld* world, u32 size, u32 align, const char* name) {
    u32 hash = fnv1a32_cstr(name ? name : "");
    u64 id = ecs_component_lookup(world, hash);
    if (id) return name_hit(world, id, name, hash);
    os_mutex_lock(world->registration_lock);
    // Another thread may have registered the name between the first lookup and the lock; without
    // this second look it would get two ids.
    id = ecs_component_lookup(world, hash);
    bool found = id != 0;
    if (!found) id = register_locked(world, size, align, name, hash);
    os_mutex_unlock(world->registration_lock);
    return found ? name_hit(world, id, name, hash) : id;
}

// Walks the component sets of the tables, not the registry, so a component that is registered but
// in no table's set gives 0. Names are compared as text, at a cost that grows with the number of
// tables.
u64 ecs_component_find_by_name(const EcsWorld* world, const char* name) {
    for (u32 t = 0; t < world->table_count; t++) {
        EcsTable* table = ecs_table_at(world, t);
        for (i32 i = 0; table && i < table->type_count; i++) {
            EcsComponentInfo* info = ecs_component_info(world, table->type[i]);
            if (info && info->name && cstr_eq(info->name, name)) return table->type[i];
        }
    }
    return 0;
}

// Returns the number of registered components even when it exceeds max: with 6 registered and max
// 4, four ids are written and 6 is returned.
u32 ecs_component_ids(const EcsWorld* world, u64* out, u32 max) {
    u32 n = 0;
    u32 cursor = 0;
    for (EcsComponentIndex* ci; (ci = ecs_component_next(world, &cursor));) {
        if (n < max) out[n] = ci->id;
        n++;
    }
    return n;
}

// Start with *cursor at 0 and call until null. Below ECS_FAST_COMPONENT_END the cursor is an id;
// from there on it counts overflow records, so END + 70 means page 1, slot 6.
EcsComponentIndex* ecs_component_next(const EcsWorld* world, u32* cursor) {
    if (*cursor < ECS_FAST_COMPONENT_FIRST) *cursor = ECS_FAST_COMPONENT_FIRST;
    while (*cursor < ECS_FAST_COMPONENT_END) {
        EcsComponentIndex* ci = &world->component_index[(*cursor)++];
        if (ecs_load(ci->id)) return ci;
    }
    u32 n = ecs_load(world->overflow_count);
    u32 k = *cursor - ECS_FAST_COMPONENT_END;
    if (k >= n) return nullptr;
    (*cursor)++;
    return &world->overflow_pages[k / ECS_OVERFLOW_PAGE][k % ECS_OVERFLOW_PAGE].index;
}

// ---- Hooks ----

void ecs_component_set_user_data(EcsWorld* world, u64 id, void* user_data) {
    EcsComponentInfo* info = ecs_component_info_checked(world, id);
    if (info) info->user_data = user_data;
}

// Unlike the removal hooks, an element hook replaces a different one without a refusal, and null
// clears it.
void ecs_component_set_element_hook(EcsWorld* world, u64 id, EcsElementHook* hook) {
    EcsComponentInfo* info = ecs_component_info_checked(world, id);
    if (!info) return;
    info->element_hook = hook;
    ecs_tables_refresh_hooks(world, id);
}

// A removal or batch removal hook cannot be swapped for a different one without clearing it first.
template <typename Hook>
static bool hook_store(EcsComponentInfo* info, Hook** slot, Hook* hook, const char* what) {
    // Setting the same hook again or clearing it with null passes; only a second, different hook
    // is refused, and the slot then keeps the first.
    if (hook && *slot && *slot != hook) {
        QV_LOG_ERROR("ecs", "ecs: component % already has a % hook; the second is refused", info->name ? info->name : "",
                     what);
        return false;
    }
    *slot = hook;
    return true;
}

// The tables are refreshed only after the slot has changed hands, since they take their notes from
// the component's record.
void ecs_component_set_removal_hook(EcsWorld* world, u64 id, EcsRemovalHook* hook) {
    EcsComponentInfo* info = ecs_component_info_checked(world, id);
    if (info && hook_store(info, &info->removal_hook, hook, "removal")) ecs_tables_refresh_hooks(world, id);
}

void ecs_component_set_batch_removal_hook(EcsWorld* world, u64 id, EcsBatchRemovalHook* hook) {
    EcsComponentInfo* info = ecs_component_info_checked(world, id);
    // Tables note which of their components have hooks: a batch hook alone was never called.
    if (info && hook_store(info, &info->batch_removal_hook, hook, "batch removal")) ecs_tables_refresh_hooks(world, id);
}
