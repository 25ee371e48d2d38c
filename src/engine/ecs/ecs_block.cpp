// ecs_block.cpp: set blocks and spawn blocks (declared in ecs_system.h): recording, the checks a
// block must pass, and the spawn phase that lanes apply in parallel.
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/lane_range.h"
#include "lib/radix_sort.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- Set blocks ----

static u32 component_size(const EcsWorld* world, u64 id) {
    EcsComponentInfo* info = ecs_component_info(world, id);
    return info ? info->size : 0;
}

// Works in two passes: the first sorts the entities into groups by the table they sit in, the
// second builds m set commands per entity and applies them as one run. With a caller's plan the
// groups were already counted by ecs_apply_plan and are only looked up. With a null plan a local
// one is filled and counted here. Dead entities are skipped in both passes.
void ecs_apply_set_block(EcsWorld* world, const EcsEntity* entities, u32 n, const u64* ids, void* const* data, u32 m,
                         EcsApplyPlan* plan) {
    if (!n || !m) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32* sizes = arena_push_array(scope.arena, u32, m);
    for (u32 j = 0; j < m; j++) sizes[j] = component_size(world, ids[j]);
    bool local = !plan;
    if (local) plan = arena_push_type(scope.arena, EcsApplyPlan);
    i32* groups = arena_push_array(scope.arena, i32, n);
    EcsTable* prev = nullptr;
    i32 g = -1;
    for (u32 i = 0; i < n; i++) {
        groups[i] = -1;
        if (!ecs_is_alive(world, entities[i])) continue;
        EcsTable* table = ecs_entity_table(world, entities[i]);
        // Neighbours in the same table reuse g without a search. With a caller's plan the result
        // can be -1, for instance when an earlier command moved the entity after the plan was
        // made. That entity is still applied, only without a growth hint.
        if (table != prev) g = ecs_apply_group_find(plan, g, table, nullptr, ids, (i32)m, local);
        prev = table;
        if (local && g >= 0) plan->groups[g].entity_count++;
        groups[i] = g;
    }
    EcsCommand* cmds = arena_push_array(scope.arena, EcsCommand, m);
    for (u32 i = 0; i < n; i++) {
        if (!ecs_is_alive(world, entities[i])) continue;
        for (u32 j = 0; j < m; j++) {
            // Columns are packed arrays indexed by the entity's place in the block: with size 12,
            // entity 3 reads from byte 36. A null column gives a set without payload, which adds
            // the component and marks it changed but copies no value.
            const u8* value = data[j] ? (const u8*)data[j] + (u64)i * sizes[j] : nullptr;
            cmds[j] = EcsCommand{ECS_CMD_SET, entities[i], ids[j], (void*)value, value ? sizes[j] : 0};
        }
        i32 hint = 0;
        // Only the first entity of a group passes the group's count as hint, so the target table
        // can grow once. For 500 entities from one table the first call gets 500 and the other 499
        // get 0.
        if (groups[i] >= 0 && !plan->groups[groups[i]].used) {
            plan->groups[groups[i]].used = 1;
            hint = plan->groups[groups[i]].entity_count;
        }
        ecs_apply_entity_commands(world, cmds, m, hint);
    }
    temp_alloc_scope_end(&scope);
}

void ecs_set_block(EcsWorld* world, const EcsSetBlock* block) {
    if (!block->count || !block->column_count) return;
    u32 m = block->column_count;
    // A deferred block is copied in full, entities, ids and values, so the caller may reuse its
    // arrays on return. The immediate path further down borrows the caller's arrays, since it is
    // done with them before it returns.
    if (ecs_deferred_here(world)) {
        EcsCommandBuffer* b = ecs_cmd_buffer_current(world);
        EcsSetBlockCopy* copy = (EcsSetBlockCopy*)ecs_alloc(&b->allocator, sizeof(EcsSetBlockCopy), 16, 1);
        copy->count = block->count;
        copy->column_count = m;
        copy->entities = (EcsEntity*)ecs_alloc(&b->allocator, 8ull * block->count, 16, 0);
        memcpy(copy->entities, block->entities, 8ull * block->count);
        copy->ids = (u64*)ecs_alloc(&b->allocator, 8ull * m, 16, 0);
        copy->data = (void**)ecs_alloc(&b->allocator, sizeof(void*) * m, 16, 1);
        for (u32 j = 0; j < m; j++) {
            EcsComponentInfo* info = ecs_component_info(world, block->columns[j].component);
            QV_ASSERTF(info, "ecs_set_block: column % is not a registered component", j);
            copy->ids[j] = block->columns[j].component;
            // Widened before multiplying: 64 bytes times 70 million entities is 4.48 billion, more
            // than a u32 holds.
            u64 bytes = (u64)info->size * block->count;
            if (!bytes || !block->columns[j].data) continue;
            copy->data[j] = ecs_alloc(&b->allocator, bytes, 16, 0);
            memcpy(copy->data[j], block->columns[j].data, bytes);
        }
        // Entity and component are 0 and the push bypasses the command index, so ecs_cmd_latest
        // does not find values that were recorded through a set block.
        EcsCommand cmd = {ECS_CMD_SET_BLOCK, 0, 0, copy, (u32)sizeof(EcsSetBlockCopy)};
        ecs_cmd_push(b, &cmd);
        return;
    }
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64* ids = arena_push_array(scope.arena, u64, m);
    void** data = arena_push_array(scope.arena, void*, m);
    for (u32 j = 0; j < m; j++) {
        ids[j] = block->columns[j].component;
        data[j] = (void*)block->columns[j].data;
    }
    ecs_apply_set_block(world, block->entities, block->count, ids, data, m, nullptr);
    temp_alloc_scope_end(&scope);
}

// ---- Spawn blocks ----

// A block naming one component twice would make a set with a repeated id.
static bool columns_distinct(const EcsSpawnBlock* block) {
    // Compares each column with those before it, which is quadratic in the column count but needs
    // no scratch memory.
    for (u32 i = 0; i < block->column_count; i++) {
        for (u32 j = 0; j < i; j++) {
            if (block->columns[i].component != block->columns[j].component) continue;
            QV_LOG_ERROR("ecs", "ecs_spawn_block: columns % and % both name component %: nothing spawned", j, i,
                         block->columns[i].component);
            return false;
        }
    }
    return true;
}

// Caller-chosen ids must be new to the index: not alive (at any generation), not held for another
// spawn or a deferred create, and not listed twice. `ids` are sorted by index into scratch to find
// repeats.
static bool given_ids_fit(EcsWorld* world, const EcsEntity* ids, u32 n, bool with_reserved) {
    const EcsEntityIndex* ix = &world->entities;
    // Positions in `dense` from 1 to alive_end - 1 are alive, the next `reserved` ones are claimed
    // by the running spawn phase, and the rest are free. With alive_end 10 and reserved 5,
    // positions 10 to 14 are refused only when with_reserved is set. An index not yet in use reads
    // as 0 and passes.
    i32 end = ix->alive_end + (with_reserved ? ix->reserved : 0);
    for (u32 i = 0; i < n; i++) {
        u32 index = ecs_entity_index(ids[i]);
        i32 pos = ecs_entity_index_used(world, index) ? ecs_entity_slot_at(world, index)->dense : 0;
        if (pos >= 1 && pos < ix->alive_end) {
            QV_LOG_ERROR("ecs", "ecs_spawn_block: id % (index %) is already alive: nothing spawned", ids[i], index);
            return false;
        }
        if (pos == ECS_DENSE_HELD || (pos >= 1 && pos < end)) {
            QV_LOG_ERROR("ecs",
                         "ecs_spawn_block: id % (index %) is held for another spawn block or a deferred create: "
                         "nothing spawned",
                         ids[i], index);
            return false;
        }
    }
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64* keys = arena_push_array(scope.arena, u64, n);
    u64* spare = arena_push_array(scope.arena, u64, n);
    // The generation is dropped here, so two ids with one index count as a repeat even when their
    // generations differ.
    for (u32 i = 0; i < n; i++) keys[i] = ecs_entity_index(ids[i]);
    RadixSortDesc desc = {0, 32, 0, 0};
    RadixSortResult sorted;
    radix_sort_auto_u64(&sorted, keys, nullptr, spare, nullptr, n, &desc);
    const u64* order = (const u64*)sorted.keys;
    bool ok = true;
    // Sorting puts repeats side by side: 7, 3, 7 becomes 3, 7, 7 and the last pair matches.
    // Starting at 1 also covers an empty list.
    for (u32 i = 1; i < n && ok; i++) {
        if (order[i] != order[i - 1]) continue;
        QV_LOG_ERROR("ecs", "ecs_spawn_block: index % is listed twice: nothing spawned", order[i]);
        ok = false;
    }
    temp_alloc_scope_end(&scope);
    return ok;
}

// A caller-chosen index waiting in the free part of `dense` leaves it, so that it cannot be
// issued again while the spawned entity lives.
static void given_ids_unfree(EcsWorld* world, const EcsEntity* ids, u32 n) {
    // Removes by swapping with the last entry. With dense_count 15 and the index at position 11,
    // the entry at 14 moves to 11, its slot is pointed at 11, and the count drops to 14. Call it
    // only after given_ids_fit with with_reserved set: the swap would break the order of the parts
    // if the position were alive or reserved.
    EcsEntityIndex* ix = &world->entities;
    for (u32 i = 0; i < n; i++) {
        u32 index = ecs_entity_index(ids[i]);
        if (!ecs_entity_index_used(world, index)) continue;
        EcsEntitySlot* slot = ecs_entity_slot_at(world, index);
        i32 last = ix->dense_count - 1;
        if (slot->dense != last) {
            EcsEntity moved = ix->dense[last];
            ecs_store(ix->dense[slot->dense], moved);
            ecs_store(ecs_entity_slot_at(world, ecs_entity_index(moved))->dense, slot->dense);
        }
        ecs_store(slot->dense, 0);
        ecs_store(ix->dense_count, last);
    }
}

static bool spawn_block_fits(EcsWorld* world, const EcsSpawnBlock* block) {
    // The checks that can refuse the block come before the index is raised, so a refused block
    // leaves the index as it was.
    if (!columns_distinct(block)) return false;
    for (u32 j = 0; j < block->column_count; j++)
        QV_ASSERTF(ecs_component_info(world, block->columns[j].component),
                   "ecs_spawn_block: column % is not a registered component", j);
    if (!block->ids) return true;
    if (!given_ids_fit(world, block->ids, block->count, false)) return false;
    // Ids chosen by the caller are issued all the same: later fresh ids start past them.
    for (u32 i = 0; i < block->count; i++) ecs_entity_index_raise(&world->entities, ecs_entity_index(block->ids[i]));
    return true;
}

// The serial half of a spawn: finds the table, maps columns, and claims positions and rows for the
// record. Afterwards ecs_spawn_fill can write its slices without touching any shared count.
// Temporary arrays come from `scratch`, and column_map must outlive the fill.
void ecs_spawn_prepare(EcsWorld* world, EcsSpawnRecord* record, Allocator* scratch) {
    u32 m = record->column_count;
    u64* type = m ? (u64*)ecs_alloc(scratch, 8ull * m, 16, 0) : nullptr;
    for (u32 j = 0; j < m; j++) {
        u64 id = record->columns[j].component;
        QV_ASSERTF(ecs_component_info(world, id), "ecs_spawn_block: column % is not a registered component", j);
        // Insertion sort, because the table is looked up by ascending ids: columns 9, 4, 7 give 9,
        // then 4 9, then 4 7 9. The record's columns keep the caller's order, which is why
        // column_map is needed.
        u32 at = j;
        while (at > 0 && type[at - 1] > id) {
            type[at] = type[at - 1];
            at--;
        }
        type[at] = id;
    }
    record->table = m ? ecs_table_find_or_create(world, type, (i32)m) : nullptr;
    record->column_map = m ? (i16*)ecs_alloc(scratch, sizeof(i16) * m, 16, 0) : nullptr;
    for (u32 j = 0; j < m; j++) record->column_map[j] = (i16)ecs_table_column_index(record->table, record->columns[j].component);
    if (record->given_ids) {
        // Another block of this phase may have named the same ids since this one was recorded.
        if (!given_ids_fit(world, record->ids, record->count, true)) {
            // Set before any position or row is claimed, so there is nothing to give back. The
            // fill skips the record, and the commit finds no rows from it.
            record->refused = 1;
            return;
        }
        given_ids_unfree(world, record->ids, record->count);
    }
    record->dense_start = ecs_entity_dense_reserve(world, record->ids, record->count);
    // The rows are only pending: row_count does not cover them until ecs_table_commit_pending
    // runs.
    if (record->table) record->first_row = (u32)ecs_table_reserve_pending(record->table, (i32)record->count);
}

// Writes the slots and rows of the half-open slice first to end. Lanes call it at the same time on
// one record with slices that do not overlap, so no lock is taken.
void ecs_spawn_fill(EcsWorld* world, EcsSpawnRecord* record, u32 first, u32 end) {
    if (record->refused || first >= end) return;
    EcsTable* table = record->table;
    for (u32 i = first; i < end; i++) {
        EcsEntitySlot* slot = ecs_entity_slot_at(world, ecs_entity_index(record->ids[i]));
        slot->table = table;
        // With first_row 100, entity 3 of the block lands in row 103. An entity spawned without
        // columns has no table and keeps row 0.
        slot->row = table ? record->first_row + i : 0;
    }
    if (!table) return;
    memcpy(table->entities + record->first_row + first, record->ids + first, 8ull * (end - first));
    for (u32 j = 0; j < record->column_count; j++) {
        i32 c = record->column_map[j];
        // A negative entry means the table stores no column for this component, so there is
        // nothing to write.
        if (c < 0) continue;
        const EcsSpawnColumn* col = &record->columns[j];
        u32 size = table->columns[c].info->size;
        u8* dst = table->columns[c].data + (u64)(record->first_row + first) * size;
        if (col->fill) {
            // The callback gets dst already moved to the slice but `data` as the block gave it,
            // with `first` telling where the slice starts. In a spawn phase several lanes may run
            // it at once for one column.
            col->fill(col->fill_user, dst, col->data, first, end - first, record->ids + first);
        } else if (col->broadcast) {
            for (u32 i = first; i < end; i++, dst += size) memcpy(dst, col->data, size);
        } else if (col->data) {
            // The source is indexed by place in the block and the target by table row: with size
            // 12 and first 4, reading starts at byte 48.
            memcpy(dst, (const u8*)col->data + (u64)first * size, (u64)(end - first) * size);
        } else {
            memset(dst, 0, (u64)(end - first) * size);  // reserved rows hold what freed rows left
        }
    }
}

u64 ecs_table_commit_pending(EcsTable* table) {
    // Several records may share a table. The first commit publishes all their rows and raises the
    // tick and version once, and later calls find pending_rows 0 and change nothing.
    if (table->pending_rows) {
        table->row_count += table->pending_rows;
        table->pending_rows = 0;
        table->ticks[0]++;
        table->world->version++;
    }
    return table->world->version;
}

// Returns 0 when the block is refused. In a deferred region 1 means only that it was recorded: the
// checks run again in the spawn phase, and a refusal there shows only in the record and the log.
i32 ecs_spawn_block(EcsWorld* world, const EcsSpawnBlock* block) {
    if (!spawn_block_fits(world, block)) return 0;
    u32 n = block->count;
    if (ecs_deferred_here(world)) {
        EcsCommandBuffer* b = ecs_cmd_buffer_current(world);
        EcsSpawnRecord record = {};
        record.count = n;
        record.given_ids = block->ids != nullptr;
        record.ids = (EcsEntity*)ecs_alloc(&b->allocator, 8ull * (n ? n : 1), 16, 0);
        if (block->ids) memcpy(record.ids, block->ids, 8ull * n);
        else ecs_entity_reserve(world, record.ids, n);
        // The ids are handed out at once, so the caller can record commands on them before the
        // entities exist.
        if (block->ids_out) memcpy(block->ids_out, record.ids, 8ull * n);
        record.column_count = block->column_count;
        record.columns = (EcsSpawnColumn*)ecs_alloc(&b->allocator, sizeof(EcsSpawnColumn) * (block->column_count + 1), 16, 0);
        // Copies the column descriptors, not what they point to. Unlike a set block's values,
        // `data` and `fill_user` must stay valid until the spawn phase has run.
        if (block->column_count) memcpy(record.columns, block->columns, sizeof(EcsSpawnColumn) * block->column_count);
        ecs_array_grow(b->spawn_allocator, (void**)&b->spawns, sizeof(EcsSpawnRecord), b->spawn_count, &b->spawn_capacity,
                       b->spawn_count + 1, 8);
        b->spawns[b->spawn_count++] = record;
        // Atomic because lanes record at the same time. ecs_apply_spawns reads it to skip a phase
        // with no blocks.
        ecs_fetch_add(world->pending_spawns, 1u);
        return 1;
    }
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    EcsSpawnRecord record = {};
    record.count = n;
    record.given_ids = block->ids != nullptr;
    record.ids = (EcsEntity*)block->ids;
    if (!record.ids) {
        // Not zeroed: the reserve writes every id.
        record.ids = block->ids_out ? block->ids_out
                                    : (EcsEntity*)arena_push(scope.arena, 8ull * (n ? n : 1), alignof(EcsEntity), 0);
        ecs_entity_reserve(world, record.ids, n);
    } else if (block->ids_out) {
        memcpy(block->ids_out, block->ids, 8ull * n);
    }
    record.columns = (EcsSpawnColumn*)block->columns;
    record.column_count = block->column_count;
    ecs_spawn_prepare(world, &record, &scope.allocator);
    ecs_spawn_fill(world, &record, 0, n);
    ecs_entity_commit_reserved(world);
    if (record.table) ecs_table_commit_pending(record.table);
    temp_alloc_scope_end(&scope);
    return record.refused ? 0 : 1;
}

// Called by every lane. The main lane prepares all records, the lanes fill them together, then the
// main lane commits. The main lane returns the number of blocks recorded, refused ones included,
// and the others return 0.
u32 ecs_apply_spawns(EcsWorld* world) {
    // All lanes must take the same branch here, or some would wait at a barrier the rest never
    // reach. The barrier in ecs_end before this call ends recording first.
    if (!ecs_load(world->pending_spawns)) return 0;
    bool main = ecs_is_main_lane();
    if (main) {
        EcsCommandBuffer* own = ecs_cmd_buffer_current(world);
        u32 total = 0;
        for (u32 lane = 0; lane < world->lane_count; lane++) total += world->cmd_buffers[lane].spawn_count;
        world->spawn_list = (EcsSpawnRecord**)ecs_alloc(&own->allocator, sizeof(EcsSpawnRecord*) * (total ? total : 1), 16, 0);
        world->spawn_list_count = 0;
        // The ids the index handed to blocks and to deferred creates are held since they were
        // recorded: a block naming one is refused whichever lane recorded it and whichever was
        // recorded first.
        for (u32 lane = 0; lane < world->lane_count; lane++) {
            EcsCommandBuffer* b = &world->cmd_buffers[lane];
            for (u32 i = 0; i < b->spawn_count; i++) {
                // Lane order, then recording order: of two blocks naming the same caller-chosen
                // id, the first one prepared gets it.
                ecs_spawn_prepare(world, &b->spawns[i], &own->allocator);
                world->spawn_list[world->spawn_list_count++] = &b->spawns[i];
            }
        }
    }
    ECS_SYNC();
    ThreadContext* ctx = tctx_current();
    for (u32 r = 0; r < world->spawn_list_count; r++) {
        EcsSpawnRecord* record = world->spawn_list[r];
        // A thread without a context takes the full record as lane 0 of 1. A lane may get an empty
        // range, on which the fill returns at once.
        u64 range = range_split(ctx ? ctx->lane : 0, ctx ? ctx->lanes : 1, record->count);
        ecs_spawn_fill(world, record, range_begin(range), range_end(range));
    }
    ECS_SYNC();
    if (!main) return 0;
    // Waits for the second barrier, so ids and rows become visible only after every lane has
    // finished writing them.
    ecs_entity_commit_reserved(world);
    for (u32 r = 0; r < world->spawn_list_count; r++)
        if (world->spawn_list[r]->table) ecs_table_commit_pending(world->spawn_list[r]->table);
    for (u32 lane = 0; lane < world->lane_count; lane++) world->cmd_buffers[lane].spawn_count = 0;
    world->spawn_list = nullptr;
    world->spawn_list_count = 0;
    return ecs_exchange(world->pending_spawns, 0u);
}
