// ecs_entity.cpp: the world record (creation, destruction, the process's list of live worlds) and
// the entity index: issuing, recycling, validating and releasing ids.
#include "engine/ecs/ecs_entity.h"

#include "engine/ecs/ecs_report.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/radix_sort.h"
#include "os/os_assert.h"
#include "os/os_log.h"

static u32 g_world_counter;
static EcsWorld* g_last_world;
// The live worlds, so that a cache built for a world can tell whether that world still exists.
static EcsWorld* g_live_worlds;
static u32 g_live_lock;

static void live_lock(void) {
    while (std::atomic_ref<u32>(g_live_lock).exchange(1, std::memory_order_acquire)) __builtin_ia32_pause();
}
static void live_unlock(void) {
    std::atomic_ref<u32>(g_live_lock).store(0, std::memory_order_release);
}

Arena* ecs_arena_create(u64 reserve, u64 commit_step, const char* name) {
    Arena* arena = arena_create(reserve, commit_step, __FILE__, __LINE__);
    QV_ASSERTF(arena, "ecs: could not commit the arena \"%\"", name);
    arena_set_name(arena, name);
    arena_register(arena);
    return arena;
}

EcsWorld* ecs_world_create(const EcsWorldDesc* desc) {
    EcsWorldDesc d = desc ? *desc : EcsWorldDesc{};
    if (!d.arena_reserve) d.arena_reserve = QV_MB(32);
    if (!d.arena_commit) d.arena_commit = QV_MB(4);
    if (!d.cmd_buffer_reserve) d.cmd_buffer_reserve = QV_MB(16);
    if (!d.cmd_buffer_commit) d.cmd_buffer_commit = QV_KB(64);
    if (!d.cmd_index_reserve) d.cmd_index_reserve = QV_MB(16);
    if (!d.table_storage_threshold) d.table_storage_threshold = QV_KB(64);

    Arena* arena = ecs_arena_create(d.arena_reserve, d.arena_commit, "ecs: world");
    EcsWorld* world = arena_push_type(arena, EcsWorld);
    world->arena = arena;
    arena_allocator(&world->arena_allocator, arena);
    ecs_world_allocator_init(&world->allocator, world);
    world->owned_min_reserve = d.owned_min_reserve;
    world->table_storage_threshold = d.table_storage_threshold;

    world->lane_count = lane_total();
    world->lane_ticks = (u64*)ecs_world_alloc(world, 8ull * world->lane_count, 64);
    world->tick_counter = 2;
    world->world_tick = 2;
    world->id = ecs_fetch_add(g_world_counter, 1u) + 1;

    ecs_entity_index_init(&world->entities, &world->allocator, ECS_FIRST_ENTITY_INDEX);
    ecs_registry_init(world);
    ecs_cmd_buffers_create(world, d.cmd_buffer_reserve, d.cmd_buffer_commit, d.cmd_index_reserve);
    ecs_tables_init(world);
    world->registration_lock = os_mutex_create();
    ecs_scheduler_init(world);
    ecs_report_init(world);
    ecs_console_register(world);

    live_lock();
    world->live_next = g_live_worlds;
    g_live_worlds = world;
    live_unlock();
    return world;
}

EcsWorld* ecs_world_create_default(void) {
    return ecs_world_create(nullptr);
}

void ecs_world_destroy(EcsWorld* world) {
    if (!world) return;
    live_lock();
    for (EcsWorld** at = &g_live_worlds; *at; at = &(*at)->live_next) {
        if (*at == world) {
            *at = world->live_next;
            break;
        }
    }
    live_unlock();
    ecs_report_destroy(world);
    ecs_last_world_forget(world);
    ecs_scheduler_destroy(world);
    ecs_cmd_buffers_destroy(world);
    ecs_tables_destroy_storage(world);
    ecs_owned_allocators_destroy(world);
    os_mutex_destroy(world->registration_lock);
    os_mutex_destroy(world->entities.lock);
    os_mutex_destroy(world->components_locked.mutex);
    arena_destroy(world->components_arena);
    world->allocator.destroy(world->allocator.user);
}

EcsWorld* ecs_last_world(void) {
    return ecs_load(g_last_world);
}

void ecs_last_world_set(EcsWorld* world) {
    ecs_store(g_last_world, world);
}

void ecs_last_world_forget(EcsWorld* world) {
    EcsWorld* expected = world;
    std::atomic_ref<EcsWorld*>(g_last_world).compare_exchange_strong(expected, nullptr, std::memory_order_release);
}

EcsWorld* ecs_world_find_live(u32 world_id) {
    live_lock();
    EcsWorld* found = g_live_worlds;
    while (found && found->id != world_id) found = found->live_next;
    live_unlock();
    return found;
}

// ---- Entity index ----

void ecs_entity_index_init(EcsEntityIndex* index, Allocator* allocator, u64 first) {
    index->allocator = allocator;
    index->dense_count = 1;
    index->alive_end = 1;
    index->dense_capacity = 1024;
    index->dense = (u64*)ecs_alloc(allocator, 8ull * 1024, 64, 1);
    index->page_capacity = 16;
    index->pages = (EcsEntitySlot**)ecs_alloc(allocator, sizeof(EcsEntitySlot*) * 16, 64, 1);
    index->site_pages = (EcsDestroySite**)ecs_alloc(allocator, sizeof(EcsDestroySite*) * 16, 64, 1);
    index->page_count = 0;
    index->max_index = first;
    index->reserved = 0;
    index->lock = os_mutex_create();
}

void ecs_entity_index_raise(EcsEntityIndex* index, u64 entity_index) {
    u64 seen = ecs_load(index->max_index);
    while (seen < entity_index &&
           !std::atomic_ref<u64>(index->max_index).compare_exchange_weak(seen, entity_index, std::memory_order_acq_rel)) {
    }
}

// A fresh index from the counter; every path that issues one comes through here.
static u64 index_take_fresh(EcsEntityIndex* index, u64 n) {
    u64 first = ecs_fetch_add(index->max_index, n) + 1;
    QV_ASSERTF(first + n - 1 <= ECS_MAX_INDEX, "ecs: entity ids exhausted");
    return first;
}

EcsEntitySlot* ecs_entity_page_ensure(EcsEntityIndex* index, u32 entity_index, Allocator* allocator) {
    i32 page = (i32)(entity_index / ECS_ENTITY_PAGE_SLOTS);
    if (page >= index->page_capacity) {
        i32 cap = index->page_capacity * 2;
        if (cap < page + 1) cap = page + 1;
        EcsEntitySlot** pages = (EcsEntitySlot**)ecs_alloc(allocator, sizeof(EcsEntitySlot*) * (u64)cap, 64, 1);
        memcpy(pages, index->pages, sizeof(EcsEntitySlot*) * (u64)index->page_capacity);
        EcsDestroySite** site_pages = (EcsDestroySite**)ecs_alloc(allocator, sizeof(EcsDestroySite*) * (u64)cap, 64, 1);
        memcpy(site_pages, index->site_pages, sizeof(EcsDestroySite*) * (u64)index->page_capacity);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        ecs_store(index->pages, pages);
        ecs_store(index->site_pages, site_pages);
        ecs_store(index->page_capacity, cap);
    }
    EcsEntitySlot* slots = index->pages[page];
    if (!slots) {
        slots = (EcsEntitySlot*)ecs_alloc(allocator, sizeof(EcsEntitySlot) * ECS_ENTITY_PAGE_SLOTS, 64, 1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        ecs_store(index->pages[page], slots);
    }
    if (page + 1 > index->page_count) ecs_store(index->page_count, page + 1);
    return slots;
}

static void dense_grow(EcsEntityIndex* index, i32 need, Allocator* allocator) {
    if (need <= index->dense_capacity) return;
    i32 cap = index->dense_capacity * 2;
    if (cap < need) cap = need;
    u64* dense = (u64*)ecs_alloc(allocator, 8ull * (u64)cap, 64, 0);
    memcpy(dense, index->dense, 8ull * (u64)index->dense_count);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ecs_store(index->dense, dense);
    ecs_store(index->dense_capacity, cap);
}

// The slot of an index whose page exists, else null; safe against a concurrent create_at.
// Forced inline: it is most of the cost of every create, destroy and liveness test.
__attribute__((always_inline)) static inline EcsEntitySlot* slot_lookup(const EcsEntityIndex* index,
                                                                         u32 entity_index) {
    i32 page = (i32)(entity_index / ECS_ENTITY_PAGE_SLOTS);
    if (page >= ecs_load(index->page_count)) return nullptr;
    EcsEntitySlot* slots = ecs_load(ecs_load(index->pages)[page]);
    return slots ? &slots[entity_index % ECS_ENTITY_PAGE_SLOTS] : nullptr;
}

__attribute__((always_inline)) static inline EcsEntitySlot* slot_alive(const EcsEntityIndex* index, EcsEntity id) {
    if (!id) return nullptr;
    i32 alive_end = ecs_load(index->alive_end);
    EcsEntitySlot* slot = slot_lookup(index, ecs_entity_index(id));
    if (!slot) return nullptr;
    i32 pos = ecs_load(slot->dense);
    if (pos < 1 || pos >= alive_end) return nullptr;
    return ecs_load(ecs_load(index->dense)[pos]) == id ? slot : nullptr;
}

bool ecs_is_alive(const EcsWorld* world, EcsEntity id) {
    return slot_alive(&world->entities, id) != nullptr;
}

EcsEntitySlot* ecs_entity_slot(const EcsWorld* world, EcsEntity id) {
    return slot_alive(&world->entities, id);
}

EcsEntitySlot* ecs_entity_slot_at(const EcsWorld* world, u32 index) {
    const EcsEntityIndex* ix = &world->entities;
    return &ix->pages[index / ECS_ENTITY_PAGE_SLOTS][index % ECS_ENTITY_PAGE_SLOTS];
}

bool ecs_entity_index_used(const EcsWorld* world, u32 index) {
    EcsEntitySlot* slot = slot_lookup(&world->entities, index);
    return slot && ecs_load(slot->dense) != 0;
}

i32 ecs_entity_count(const EcsWorld* world) {
    return ecs_load(world->entities.alive_end) - 1;
}

EcsTable* ecs_entity_table(const EcsWorld* world, EcsEntity id) {
    EcsEntitySlot* slot = slot_alive(&world->entities, id);
    return slot && slot->table ? slot->table : world->root_table;
}

const char* ecs_entity_destroy_site(const EcsWorld* world, EcsEntity id) {
    if (!id || slot_alive(&world->entities, id)) return nullptr;
    const EcsEntityIndex* ix = &world->entities;
    u32 index = ecs_entity_index(id);
    if (!slot_lookup(ix, index)) return nullptr;
    const EcsDestroySite* sites = ecs_load(ecs_load(ix->site_pages)[index / ECS_ENTITY_PAGE_SLOTS]);
    if (!sites) return nullptr;
    const EcsDestroySite* record = &sites[index % ECS_ENTITY_PAGE_SLOTS];
    return record->generation == ecs_entity_generation(id) ? record->site : nullptr;
}

EcsEntitySlot* ecs_entity_make_alive(EcsWorld* world, EcsEntity id, Allocator* allocator) {
    EcsEntityIndex* ix = &world->entities;
    u32 index = ecs_entity_index(id);
    EcsEntitySlot* slot = &ecs_entity_page_ensure(ix, index, allocator)[index % ECS_ENTITY_PAGE_SLOTS];
    if (slot->dense == 0 || slot->dense == ECS_DENSE_HELD) {  // held: a deferred create's own index
        dense_grow(ix, ix->dense_count + 1, allocator);
        ecs_store(ix->dense[ix->dense_count], id);
        ecs_store(slot->dense, ix->dense_count);
        ecs_store(ix->dense_count, ix->dense_count + 1);
        ecs_entity_index_raise(ix, index);
    }
    i32 pos = slot->dense;
    if (pos >= ix->alive_end) {
        // The entry at alive_end (free, or this id itself) trades places with the id; only then
        // does alive_end move, so a reader without the lock never sees a half-made alive id.
        i32 end = ix->alive_end;
        u64 other = ix->dense[end];
        if (pos != end) {
            ecs_store(ix->dense[pos], other);
            EcsEntitySlot* other_slot = slot_lookup(ix, ecs_entity_index(other));
            if (other_slot) ecs_store(other_slot->dense, pos);
        }
        ecs_store(ix->dense[end], id);
        ecs_store(slot->dense, end);
        ecs_store(ix->alive_end, end + 1);
    }
    return slot;
}

// Immediate create: the last freed id first (it waits at alive_end with its slot pointing there
// and its generation already raised), else a fresh index. Spawn positions are held only inside a
// spawn phase, when nothing creates immediately.
static EcsEntity entity_create_now(EcsWorld* world) {
    EcsEntityIndex* ix = &world->entities;
    if (ix->alive_end < ix->dense_count) {
        EcsEntity id = ix->dense[ix->alive_end];
        ecs_store(ix->alive_end, ix->alive_end + 1);
        return id;
    }
    u64 index = index_take_fresh(ix, 1);
    EcsEntity id = ecs_entity_make((u32)index, 0);
    dense_grow(ix, ix->dense_count + 1, &world->allocator);
    EcsEntitySlot* slot = &ecs_entity_page_ensure(ix, (u32)index, &world->allocator)[index % ECS_ENTITY_PAGE_SLOTS];
    ecs_store(ix->dense[ix->dense_count], id);
    ecs_store(slot->dense, ix->alive_end);
    ecs_store(ix->dense_count, ix->dense_count + 1);
    ecs_store(ix->alive_end, ix->alive_end + 1);
    return id;
}

EcsEntity ecs_entity_create(EcsWorld* world) {
    if (ecs_deferred_here(world)) {
        // Taken and held under the lock create_at takes: between its check and its raise of
        // max_index the counter still hands out the index it is making alive. Held until the
        // create applies, so that create_at and blocks naming the index are refused instead of
        // landing on it as well. Lanes make pages only under the lock.
        EcsEntityIndex* ix = &world->entities;
        os_mutex_lock(ix->lock);
        EcsEntity id = ecs_entity_make(index_take_fresh(ix, 1), 0);
        ecs_entity_hold(world, &id, 1, &world->components_allocator);
        os_mutex_unlock(ix->lock);
        ecs_cmd_record(world, ECS_CMD_CREATE, id, 0, nullptr, 0);
        return id;
    }
    return entity_create_now(world);
}

EcsEntity ecs_entity_create_low(EcsWorld* world) {
    u64 id = ecs_component_id_alloc_fast(world);
    return id ? id : ecs_entity_create(world);
}

void ecs_entity_create_at(EcsWorld* world, EcsEntity id) {
    if (!id) return;
    os_mutex_lock(world->entities.lock);
    // The index alive as another id: making this one alive would have done nothing, silently.
    EcsEntitySlot* held = slot_lookup(&world->entities, ecs_entity_index(id));
    if (held && held->dense >= 1 && held->dense < world->entities.alive_end &&
        world->entities.dense[held->dense] != id) {
        u64 alive = world->entities.dense[held->dense];
        os_mutex_unlock(world->entities.lock);
        QV_LOG_ERROR("ecs", "ecs_entity_create_at: index % is alive as id %: % refused", ecs_entity_index(id), alive,
                     id);
        return;
    }
    // Held for a spawn block or a deferred create of the region: that would land on the index as
    // well.
    if (held && held->dense == ECS_DENSE_HELD) {
        os_mutex_unlock(world->entities.lock);
        QV_LOG_ERROR("ecs", "ecs_entity_create_at: index % is held for a spawn block or a deferred create: % refused",
                     ecs_entity_index(id), id);
        return;
    }
    ecs_entity_make_alive(world, id, &world->components_allocator);
    os_mutex_unlock(world->entities.lock);
}

// Frees an id already found alive at `slot`.
__attribute__((always_inline)) static inline void entity_free_slot(EcsWorld* world, EcsEntitySlot* slot, EcsEntity id,
                                                                   const char* site) {
    EcsEntityIndex* ix = &world->entities;
    i32 pos = slot->dense;
    i32 last = ix->alive_end - 1;
    if (pos != last) {
        EcsEntity moved = ix->dense[last];
        ecs_store(ix->dense[pos], moved);
        ecs_store(slot_lookup(ix, ecs_entity_index(moved))->dense, pos);
    }
    ecs_store(ix->alive_end, last);
    slot->table = nullptr;
    slot->row = 0;
    ecs_store(slot->dense, last);
    ecs_store(ix->dense[last], ecs_entity_make(ecs_entity_index(id), ecs_entity_generation(id) + 1));
    // A page without records answers "nowhere" for all its ids, as a null site would.
    u32 index = ecs_entity_index(id);
    EcsDestroySite* sites = ix->site_pages[index / ECS_ENTITY_PAGE_SLOTS];
    if (!sites) {
        if (!site) return;
        sites = (EcsDestroySite*)ecs_alloc(&world->allocator, sizeof(EcsDestroySite) * ECS_ENTITY_PAGE_SLOTS, 64, 1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        ecs_store(ix->site_pages[index / ECS_ENTITY_PAGE_SLOTS], sites);
    }
    sites[index % ECS_ENTITY_PAGE_SLOTS] = EcsDestroySite{site, ecs_entity_generation(id)};
}

void ecs_entity_free(EcsWorld* world, EcsEntity id, const char* site) {
    EcsEntitySlot* slot = slot_alive(&world->entities, id);
    if (slot) entity_free_slot(world, slot, id, site);
}

void ecs_entity_destroy(EcsWorld* world, EcsEntity id, const char* site) {
    if (ecs_deferred_here(world)) {
        ecs_cmd_record(world, ECS_CMD_DESTROY, id, 0, site ? &site : nullptr, site ? sizeof(site) : 0);
        return;
    }
    EcsEntitySlot* slot = slot_alive(&world->entities, id);
    if (!slot) return;
    if (!slot->table) {
        entity_free_slot(world, slot, id, site);
        return;
    }
    // Removal hooks may destroy or create entities: look the id up again after them.
    ecs_table_remove_row(slot->table, (i32)slot->row, true);
    ecs_entity_free(world, id, site);
}

static u32 bit_length(u64 v) {
    return v ? 64 - (u32)__builtin_clzll(v) : 0;
}

void ecs_entity_destroy_batch(EcsWorld* world, const EcsEntity* ids, u32 count, const char* site) {
    if (!count) return;
    if (ecs_deferred_here(world)) {
        for (u32 i = 0; i < count; i++) ecs_entity_destroy(world, ids[i], site);
        return;
    }
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Arena* scratch = scope.arena;
    // Distinct alive ids with a table, in list order: a set of slots rejects repeats.
    u32 set_size = 16;
    while (set_size < 2 * count) set_size *= 2;
    EcsEntitySlot** set = arena_push_array(scratch, EcsEntitySlot*, set_size);
    EcsEntity* kept = arena_push_array(scratch, EcsEntity, count);
    i32* rows = arena_push_array(scratch, i32, count);
    EcsTable** tables = arena_push_array(scratch, EcsTable*, count);
    u32 n = 0;
    bool one_table = true;
    auto set_find = [&](EcsEntitySlot* slot) {
        u32 h = (u32)(((u64)(uintptr_t)slot * 0x9E3779B97F4A7C15ull) >> 32) & (set_size - 1);
        while (set[h] && set[h] != slot) h = (h + 1) & (set_size - 1);
        return h;
    };
    for (u32 i = 0; i < count; i++) {
        EcsEntitySlot* slot = slot_alive(&world->entities, ids[i]);
        if (!slot || !slot->table) continue;
        u32 h = set_find(slot);
        if (set[h]) continue;
        set[h] = slot;
        kept[n] = ids[i];
        rows[n] = (i32)slot->row;
        tables[n] = slot->table;
        if (tables[n] != tables[0]) one_table = false;
        n++;
    }
    if (n && one_table) {
        ecs_table_remove_rows(tables[0], kept, rows, (i32)n);
    } else if (n) {
        // Group by table, keeping list order within a table: sort (table id << 32 | position).
        u64 max_table = 0;
        for (u32 i = 0; i < n; i++)
            if (tables[i]->id > max_table) max_table = tables[i]->id;
        u64* keys = arena_push_array(scratch, u64, n);
        u64* spare = arena_push_array(scratch, u64, n);
        for (u32 i = 0; i < n; i++) keys[i] = tables[i]->id << 32 | i;
        RadixSortDesc desc = {0, 32 + bit_length(max_table), 0, 0};
        RadixSortResult sorted;
        radix_sort_auto_u64(&sorted, keys, nullptr, spare, nullptr, n, &desc);
        const u64* order = (const u64*)sorted.keys;
        EcsEntity* group_ids = arena_push_array(scratch, EcsEntity, n);
        i32* group_rows = arena_push_array(scratch, i32, n);
        for (u32 at = 0; at < n;) {
            EcsTable* table = tables[(u32)order[at]];
            u32 end = at;
            i32 g = 0;
            for (; end < n && order[end] >> 32 == order[at] >> 32; end++) {
                u32 i = (u32)order[end];
                // The hooks of an earlier table's rows may have destroyed the entity or moved it.
                EcsEntitySlot* slot = ecs_entity_slot(world, kept[i]);
                if (!slot) continue;
                if (slot->table != table) {
                    ecs_entity_destroy(world, kept[i], site);
                    continue;
                }
                group_ids[g] = kept[i];
                group_rows[g] = (i32)slot->row;
                g++;
            }
            if (g) ecs_table_remove_rows(table, group_ids, group_rows, g);
            // Freed before the next table's hooks run: they must not meet these ids alive and
            // naming rows that are gone.
            for (i32 k = 0; k < g; k++) ecs_entity_free(world, group_ids[k], site);
            at = end;
        }
    }
    // An id that had no table was left out above: a hook may have given it a component since.
    for (u32 i = 0; i < count; i++) {
        EcsEntitySlot* slot = slot_alive(&world->entities, ids[i]);
        if (!slot) continue;
        if (slot->table && !set[set_find(slot)])
            ecs_entity_destroy(world, ids[i], site);
        else
            entity_free_slot(world, slot, ids[i], site);
    }
    temp_alloc_scope_end(&scope);
}

void ecs_entity_destroy_batch(EcsWorld* world, const EcsEntity* ids, u32 count) {
    ecs_entity_destroy_batch(world, ids, count, nullptr);
}

void ecs_entity_reserve(EcsWorld* world, EcsEntity* out, u32 n) {
    if (!n) return;
    EcsEntityIndex* ix = &world->entities;
    // A deferred block's ids wait for the spawn phase: held meanwhile, under the lock that
    // create_at takes, so that nothing else lands on them first.
    bool hold = ecs_deferred_here(world);
    os_mutex_lock(ix->lock);
    i32 available = ix->dense_count - ix->reserved - ix->alive_end;
    u32 k = available > 0 ? ((u32)available < n ? (u32)available : n) : 0;
    for (u32 i = 0; i < k; i++) {
        EcsEntity id = ix->dense[ix->dense_count - 1 - (i32)i];
        ecs_store(slot_lookup(ix, ecs_entity_index(id))->dense, hold ? ECS_DENSE_HELD : 0);
        out[i] = id;
    }
    ecs_store(ix->dense_count, ix->dense_count - (i32)k);
    if (n > k) {
        u64 first = index_take_fresh(ix, n - k);
        for (u32 i = 0; i < n - k; i++) out[k + i] = ecs_entity_make((u32)(first + i), 0);
        // Lanes make pages only under the lock, from the allocator create_at uses.
        if (hold) ecs_entity_hold(world, out + k, n - k, &world->components_allocator);
    }
    os_mutex_unlock(ix->lock);
}

// An index that has a position keeps it: an id create_at made alive is not held.
void ecs_entity_hold(EcsWorld* world, const EcsEntity* ids, u32 n, Allocator* allocator) {
    EcsEntitySlot* slots = nullptr;
    u32 last_page = 0xFFFFFFFFu;
    for (u32 i = 0; i < n; i++) {
        u32 index = ecs_entity_index(ids[i]);
        if (index / ECS_ENTITY_PAGE_SLOTS != last_page) {
            slots = ecs_entity_page_ensure(&world->entities, index, allocator);
            last_page = index / ECS_ENTITY_PAGE_SLOTS;
        }
        EcsEntitySlot* slot = &slots[index % ECS_ENTITY_PAGE_SLOTS];
        if (slot->dense == 0) ecs_store(slot->dense, ECS_DENSE_HELD);
    }
}

i32 ecs_entity_dense_reserve(EcsWorld* world, const EcsEntity* ids, u32 n) {
    EcsEntityIndex* ix = &world->entities;
    u32 last_page = 0xFFFFFFFFu;
    for (u32 i = 0; i < n; i++) {
        u32 page = ecs_entity_index(ids[i]) / ECS_ENTITY_PAGE_SLOTS;
        if (page == last_page) continue;
        ecs_entity_page_ensure(ix, ecs_entity_index(ids[i]), &world->allocator);
        last_page = page;
    }
    dense_grow(ix, ix->dense_count + (i32)n, &world->allocator);
    i32 start = ix->alive_end + ix->reserved;
    i32 free = ix->dense_count - start;
    i32 wide = free > (i32)n ? free : (i32)n;
    i32 moved = free < (i32)n ? free : (i32)n;
    for (i32 i = 0; i < moved; i++) {
        EcsEntity id = ix->dense[start + i];
        ecs_store(ix->dense[start + wide + i], id);
        ecs_store(slot_lookup(ix, ecs_entity_index(id))->dense, start + wide + i);
    }
    // The ids take their positions now, not when filled: a later block of the phase naming one of
    // them finds it taken.
    for (u32 i = 0; i < n; i++) {
        ecs_store(ix->dense[start + (i32)i], ids[i]);
        ecs_store(slot_lookup(ix, ecs_entity_index(ids[i]))->dense, start + (i32)i);
    }
    ix->reserved += (i32)n;
    ecs_store(ix->dense_count, ix->dense_count + (i32)n);
    return start;
}

i32 ecs_entity_commit_reserved(EcsWorld* world) {
    EcsEntityIndex* ix = &world->entities;
    i32 n = ix->reserved;
    ecs_store(ix->alive_end, ix->alive_end + n);
    ix->reserved = 0;
    return n;
}
