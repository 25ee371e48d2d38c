// ecs_command.cpp: deferred commands (declared in ecs_system.h): the per-lane buffers and their
// command index, recording, the apply plan, application in lane order, and ecs_begin/ecs_end.
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/lane_audit.h"
#include "os/os_assert.h"

// ---- Buffers ----

static void stamp_raise(EcsCommandBuffer* b) {
    // Index slots count as live only when they carry the current stamp, so raising it empties the
    // index without touching the slots.
    b->stamp++;
    if (!b->stamp) b->stamp = 1;  // 0 would make every never-used slot live
}

// What every reset does; only the flush's reset also empties the index (ecs_begin's buffers were
// emptied by the last application).
static void buffer_rewind(EcsCommandBuffer* b) {
    // The reset drops pages, payloads, spawn records and marks together. The pointers and
    // capacities below must be cleared with it, or the next push would write into memory the arena
    // hands out again.
    arena_reset(b->arena);
    b->cmd_pages = nullptr;
    b->cmd_page_capacity = 0;
    b->cmd_page_count = 0;
    b->cmd_count = 0;
    b->spawns = nullptr;
    b->spawn_capacity = 0;
    b->spawn_count = 0;
    b->cmd_page_allocator = &b->allocator;
    b->spawn_allocator = &b->allocator;
    b->mark_allocator = &b->allocator;
    b->marks = nullptr;
    b->mark_count = 0;
    b->mark_capacity = 0;
}

void ecs_cmd_buffer_reset(EcsCommandBuffer* buffer) {
    buffer_rewind(buffer);
    stamp_raise(buffer);
    buffer->index_used = 0;
}

void ecs_cmd_buffers_create(EcsWorld* world, u64 reserve, u64 commit, u64 index_reserve) {
    world->cmd_buffers = (EcsCommandBuffer*)ecs_world_alloc(world, sizeof(EcsCommandBuffer) * world->lane_count, 64);
    for (u32 i = 0; i < world->lane_count; i++) {
        EcsCommandBuffer* b = &world->cmd_buffers[i];
        b->arena = ecs_arena_create(reserve, commit, "ecs: cmd buffer");
        // The index has its own arena, so its slot array survives the rewind of the commands and
        // is used again in the next region.
        b->index_arena = ecs_arena_create(index_reserve, QV_KB(64), "ecs: cmd index");
        arena_allocator(&b->allocator, b->arena);
        arena_allocator(&b->index_allocator, b->index_arena);
        // Comes after the allocators are set up. The rewind stores pointers to b->allocator inside
        // the buffer itself, so a buffer must not be moved in memory afterwards.
        buffer_rewind(b);
    }
}

void ecs_cmd_buffers_destroy(EcsWorld* world) {
    for (u32 i = 0; i < world->lane_count; i++) {
        arena_destroy(world->cmd_buffers[i].arena);
        arena_destroy(world->cmd_buffers[i].index_arena);
    }
}

EcsCommandBuffer* ecs_cmd_buffer_current(EcsWorld* world) {
    // Each lane records into the buffer of its own slot, which is why recording takes no lock.
    u32 slot = ecs_lane_slot();
    QV_ASSERTF(slot < world->lane_count, "ecs: lane slot % has no command buffer in a world made for % lanes", slot,
               world->lane_count);
    return &world->cmd_buffers[slot];
}

Allocator* ecs_cmd_allocator(EcsWorld* world) {
    return &ecs_cmd_buffer_current(world)->allocator;
}

// ---- Recording ----

u32 ecs_cmd_push(EcsCommandBuffer* b, const EcsCommand* command) {
    // Commands live in fixed pages behind a growing page table, so a command keeps its address
    // while later ones are pushed. The returned position stays usable for ecs_cmd_at until the
    // buffer is emptied.
    u32 pos = b->cmd_count;
    u32 page = pos / ECS_CMD_PAGE;
    // True only when the position enters a page not yet allocated. After ecs_apply_commands sets
    // cmd_count to 0 the old pages are still counted, and they are filled again before a new one
    // is taken.
    if (page == b->cmd_page_count) {
        if (b->cmd_page_count == b->cmd_page_capacity) {
            u32 cap = b->cmd_page_capacity ? b->cmd_page_capacity : 8;
            while (cap < b->cmd_page_count + 1) cap *= 2;
            if (cap == b->cmd_page_capacity) cap *= 2;
            Allocator* a = b->cmd_page_allocator;
            b->cmd_pages = b->cmd_pages ? (EcsCommand**)a->realloc(a->user, b->cmd_pages, sizeof(EcsCommand*) * cap, 0)
                                        : (EcsCommand**)a->alloc(a->user, sizeof(EcsCommand*) * cap, 16, 0);
            b->cmd_page_capacity = cap;
        }
        b->cmd_pages[b->cmd_page_count++] =
            (EcsCommand*)ecs_alloc(&b->allocator, sizeof(EcsCommand) * ECS_CMD_PAGE, 64, 0);
    }
    b->cmd_pages[page][pos % ECS_CMD_PAGE] = *command;
    b->cmd_count++;
    return pos;
}

EcsCommand* ecs_cmd_at(const EcsCommandBuffer* b, u32 position) {
    return &b->cmd_pages[position / ECS_CMD_PAGE][position % ECS_CMD_PAGE];
}

const EcsCommand* ecs_cmd_view(const EcsCommandBuffer* b, u32 position, u32 n, Arena* scratch) {
    // A run inside one page is returned in place. One that crosses a border is copied to be
    // contiguous: starting 2 before the end of a page with n 4, it touches two pages. n must be at
    // least 1, and a copy lives only as long as `scratch`.
    if (position / ECS_CMD_PAGE == (position + n - 1) / ECS_CMD_PAGE) return ecs_cmd_at(b, position);
    EcsCommand* copy = arena_push_array(scratch, EcsCommand, n);
    for (u32 i = 0; i < n; i++) copy[i] = *ecs_cmd_at(b, position + i);
    return copy;
}

static u64 index_key(EcsEntity entity, u64 component) {
    // The shift drops the upper 32 bits of the entity, so different pairs can share a key. That
    // costs only extra probes, because the index compares the full entity and component in the
    // command itself.
    return (entity << 32) ^ component;
}

static u32 index_home(u64 key, u32 size) {
    // The mixing steps of SplitMix64 spread neighbouring keys over the table. `size` must be a
    // power of two for the mask to work: 1024 keeps the low 10 bits.
    u64 z = key + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (u32)z & (size - 1);
}

static bool slot_live(const EcsCommandBuffer* b, u64 slot) {
    // A slot packs the stamp in its low 32 bits and the command's position in its high 32 bits.
    return (u32)slot == (u32)b->stamp;
}

void ecs_cmd_index_put(EcsCommandBuffer* b, EcsEntity entity, u64 component, u32 position) {
    // Keeps the index at most half full, so every probe reaches a slot that is not live and ends.
    // With 1024 slots, 511 used gives a bound of 1024 and fits, while 512 used gives 1026 and
    // doubles the array.
    u32 bound = 2 * b->index_used + 2;
    if (b->index_size < bound) {
        u32 size = b->index_size ? b->index_size : 1024;
        while (size < bound) size *= 2;
        u64* slots = (u64*)ecs_alloc(&b->index_allocator, 8ull * size, 64, 1);
        // A new buffer starts without a raised stamp, and with stamp 0 the zeroed slots would all
        // look live.
        if (!b->stamp) b->stamp = 1;
        for (u32 i = 0; i < b->index_size; i++) {
            if (!slot_live(b, b->index_slots[i])) continue;
            // Slots hold no key, so the key is rebuilt from the command, which must still be in
            // its page. Slots with an old stamp are left behind.
            const EcsCommand* c = ecs_cmd_at(b, (u32)(b->index_slots[i] >> 32));
            u32 at = index_home(index_key(c->entity, c->component), size);
            while (slot_live(b, slots[at])) at = (at + 1) & (size - 1);
            slots[at] = b->index_slots[i];
        }
        b->index_slots = slots;  // the old array stays in the index arena
        b->index_size = size;
    }
    u32 mask = b->index_size - 1;
    for (u32 at = index_home(index_key(entity, component), b->index_size);; at = (at + 1) & mask) {
        u64 slot = b->index_slots[at];
        if (slot_live(b, slot)) {
            const EcsCommand* c = ecs_cmd_at(b, (u32)(slot >> 32));
            if (c->entity != entity || c->component != component) continue;
        } else {
            b->index_used++;
        }
        // Reached for a free slot or one already holding this pair. Overwriting the position makes
        // the index point at the latest command for the pair.
        b->index_slots[at] = (u64)(u32)b->stamp | (u64)position << 32;
        return;
    }
}

u32 ecs_cmd_index_find(const EcsCommandBuffer* b, EcsEntity entity, u64 component) {
    if (!b->index_size) return ECS_CMD_NONE;
    u32 mask = b->index_size - 1;
    for (u32 at = index_home(index_key(entity, component), b->index_size);; at = (at + 1) & mask) {
        u64 slot = b->index_slots[at];
        // Single slots are not removed, so a probe chain has no gaps and the first slot that is
        // not live proves the pair was not recorded.
        if (!slot_live(b, slot)) return ECS_CMD_NONE;
        const EcsCommand* c = ecs_cmd_at(b, (u32)(slot >> 32));
        if (c->entity == entity && c->component == component) return (u32)(slot >> 32);
    }
}

u32 ecs_cmd_record(EcsWorld* world, u32 kind, EcsEntity entity, u64 component, const void* data, u32 len) {
    EcsCommandBuffer* b = ecs_cmd_buffer_current(world);
    EcsCommand cmd = {kind, entity, component, nullptr, 0};
    if (data && len) {
        // A set's value is read back in place by ecs_get until it applies.
        u64 align = ecs_component_align(component ? ecs_component_info(world, component) : nullptr, 16);
        cmd.payload = ecs_alloc(&b->allocator, len, align, 0);
        memcpy(cmd.payload, data, len);
        cmd.payload_len = len;
    }
    u32 pos = ecs_cmd_push(b, &cmd);
    // Commands of every kind are indexed when they name an entity, so a lookup may return a remove
    // that followed a set. The caller has to check the kind.
    if (entity) ecs_cmd_index_put(b, entity, component, pos);
    return pos;
}

const EcsCommand* ecs_cmd_latest(EcsWorld* world, EcsEntity entity, u64 component) {
    // Sees only what the calling lane recorded, not the commands of other lanes.
    EcsCommandBuffer* b = ecs_cmd_buffer_current(world);
    u32 pos = ecs_cmd_index_find(b, entity, component);
    return pos == ECS_CMD_NONE ? nullptr : ecs_cmd_at(b, pos);
}

struct EcsDeferCall {
    EcsDeferFn* fn;
    void* data;
};

// Outside a deferred region fn runs at once on the caller's own data. Inside one, `len` bytes are
// copied and fn runs later on the main lane, in its place among the commands. The copy is lost
// when the buffer is rewound, so fn must not keep the pointer.
void ecs_defer_call(EcsWorld* world, EcsDeferFn* fn, const void* data, u32 len) {
    if (!ecs_deferred_here(world)) {
        fn(world, (void*)data);
        return;
    }
    EcsCommandBuffer* b = ecs_cmd_buffer_current(world);
    EcsDeferCall* call = (EcsDeferCall*)ecs_alloc(&b->allocator, sizeof(EcsDeferCall), 16, 1);
    call->fn = fn;
    if (data && len) {
        call->data = ecs_alloc(&b->allocator, len, 16, 0);
        memcpy(call->data, data, len);
    }
    EcsCommand cmd = {ECS_CMD_CALL, 0, 0, call, len};
    ecs_cmd_push(b, &cmd);
}

// ---- Application ----

void ecs_apply_entity_commands(EcsWorld* world, const EcsCommand* commands, u32 n, i32 hint) {
    EcsEntity entity = commands[0].entity;
    EcsEntitySlot* slot = ecs_entity_slot(world, entity);
    if (!slot) return;
    EcsTable* root = world->root_table;
    EcsTable* from = slot->table ? slot->table : root;
    EcsTable* cur = from;
    for (u32 i = 0; i < n; i++) {
        u64 c = commands[i].component;
        EcsTable* next = cur != root && ecs_table_has(cur, c) ? cur : ecs_table_edge_add(cur, c, nullptr);
        if (next != cur) {
            // Ticks end up as if the entity had stopped in each table on the way. In the walk A,
            // AB, ABC, the middle table gains one for the arrival and one for the departure,
            // though no row is written there.
            next->ticks[0]++;
            if (cur != root) {
                if (cur != from) cur->ticks[0]++;
                ecs_table_carry_ticks(next, cur);
            }
        }
        if (commands[i].kind == ECS_CMD_SET) ecs_table_mark_changed(next, ecs_table_column_index(next, c));
        cur = next;
    }
    if (cur != from) {
        // Grows once for the full group: 100 rows, capacity 128 and hint 50 need 150, so the table
        // grows to 150. Tables with pending rows are left to grow in the usual way.
        if (hint && !cur->pending_rows && cur->row_capacity < cur->row_count + hint)
            ecs_table_grow(cur, cur->row_count + hint);
        cur->ticks[0]--;  // the move or append below raises it once more
        if (from != root && from->row_count) ecs_table_move_row(entity, cur, from, (i32)slot->row, nullptr, false);
        else ecs_table_append_row(cur, entity);
    }
    // Read after the move, which gave the entity a new row.
    u64 row = slot->row;
    for (u32 i = 0; i < n; i++) {
        const EcsCommand* cmd = &commands[i];
        if (cmd->kind != ECS_CMD_SET || !cmd->payload) continue;
        EcsColumn* col;
        u8* data = (u8*)ecs_table_column(cur, cmd->component, &col);
        // Copies the component's size and not payload_len, so a payload must hold at least that
        // many bytes. When a run sets one component twice, the later value wins.
        if (data) memcpy(data + row * col->info->size, cmd->payload, col->info->size);
    }
}

// The end of the run of adds and sets of one entity that starts at `at`.
static u32 run_end(const EcsCommandBuffer* b, u32 at) {
    // For set, add, remove, set on one entity the first run is the first two commands. The kind of
    // the starting command is not checked here, so callers do that first.
    const EcsCommand* first = ecs_cmd_at(b, at);
    u32 end = at + 1;
    while (end < b->cmd_count) {
        const EcsCommand* c = ecs_cmd_at(b, end);
        if (c->entity != first->entity || (c->kind != ECS_CMD_ADD && c->kind != ECS_CMD_SET)) break;
        end++;
    }
    return end;
}

static u64 group_component(const EcsApplyGroup* g, i32 i) {
    return g->commands ? g->commands[i].component : g->ids[i];
}

// The group of (source, components); tries `last` first. Adds one when `add` and there is room.
i32 ecs_apply_group_find(EcsApplyPlan* plan, i32 last, EcsTable* source, const EcsCommand* commands, const u64* ids,
                         i32 count, bool add) {
    // Components are compared in order, so A then B and B then A form two groups. That splits the
    // counts but does not change the result.
    auto same = [&](const EcsApplyGroup* g) {
        if (g->source != source || g->component_count != count) return false;
        for (i32 i = 0; i < count; i++)
            if (group_component(g, i) != (commands ? commands[i].component : ids[i])) return false;
        return true;
    };
    if (last >= 0 && same(&plan->groups[last])) return last;
    for (i32 g = 0; g < plan->group_count; g++)
        if (same(&plan->groups[g])) return g;
    // With the plan full the result is -1, and the entities concerned go without a growth hint.
    if (!add || plan->group_count == ECS_APPLY_MAX_GROUPS) return -1;
    EcsApplyGroup* g = &plan->groups[plan->group_count];
    *g = EcsApplyGroup{source, commands, ids, count, 0, 0};
    return plan->group_count++;
}

// Walks the commands without applying them and counts how many entities will leave each source
// table with the same components. The counts only size table growth, so one that is off because an
// earlier command moves or destroys an entity does no harm to the result.
EcsApplyPlan* ecs_apply_plan(EcsWorld* world, Arena* scratch) {
    u64 total = 0;
    for (u32 lane = 0; lane < world->lane_count; lane++) total += world->cmd_buffers[lane].cmd_count;
    u64 with_blocks = total;
    for (u32 lane = 0; lane < world->lane_count && with_blocks < 256; lane++) {
        EcsCommandBuffer* b = &world->cmd_buffers[lane];
        for (u32 i = 0; i < b->cmd_count && with_blocks < 256; i++) {
            const EcsCommand* c = ecs_cmd_at(b, i);
            // A set block weighs as many as its entities: 10 commands, one of them a block of 300,
            // make 310 and get a plan. Below 256 the walk is skipped and null returned.
            if (c->kind == ECS_CMD_SET_BLOCK) with_blocks += ((const EcsSetBlockCopy*)c->payload)->count;
        }
    }
    if (with_blocks < 256) return nullptr;
    EcsApplyPlan* plan = arena_push_type(scratch, EcsApplyPlan);
    plan->run_groups = arena_push_array(scratch, i32, total ? total : 1);
    i32 last = -1;
    for (u32 lane = 0; lane < world->lane_count; lane++) {
        EcsCommandBuffer* b = &world->cmd_buffers[lane];
        for (u32 i = 0; i < b->cmd_count;) {
            const EcsCommand* c = ecs_cmd_at(b, i);
            if (c->kind == ECS_CMD_SET_BLOCK) {
                const EcsSetBlockCopy* block = (const EcsSetBlockCopy*)c->payload;
                EcsTable* prev_table = nullptr;
                i32 g = -1;
                for (u32 e = 0; e < block->count; e++) {
                    EcsTable* table = ecs_entity_table(world, block->entities[e]);
                    if (table != prev_table || e == 0)
                        g = ecs_apply_group_find(plan, g, table, nullptr, block->ids, (i32)block->column_count, true);
                    prev_table = table;
                    if (g >= 0) plan->groups[g].entity_count++;
                }
                i++;
                continue;
            }
            if (c->kind != ECS_CMD_ADD && c->kind != ECS_CMD_SET) {
                i++;
                continue;
            }
            u32 end = run_end(b, i);
            const EcsCommand* run = ecs_cmd_view(b, i, end - i, scratch);
            last = ecs_apply_group_find(plan, last, ecs_entity_table(world, c->entity), run, nullptr, (i32)(end - i), true);
            if (last >= 0) plan->groups[last].entity_count++;
            // Stored even when it is -1, because ecs_apply_commands takes one entry per run in the
            // same order.
            plan->run_groups[plan->run_count++] = last;
            i = end;
        }
    }
    return plan;
}

void ecs_apply_commands(EcsWorld* world) {
    // Hooks and deferred calls run here in immediate mode. A region one of them opens joins this
    // application (ecs_begin nests) instead of rewinding the buffers being walked.
    EcsCommandBuffer* own = ecs_cmd_buffer_current(world);
    own->active++;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, temp_arena_get(nullptr));
    EcsApplyPlan* plan = ecs_apply_plan(world, scope.arena);
    for (u32 lane = 0; lane < world->lane_count; lane++) {
        EcsCommandBuffer* b = &world->cmd_buffers[lane];
        for (u32 i = 0; i < b->cmd_count;) {
            const EcsCommand* c = ecs_cmd_at(b, i);
            switch (c->kind) {
                case ECS_CMD_CREATE:
                    ecs_entity_make_alive(world, c->entity, &world->allocator);
                    break;
                case ECS_CMD_ADD:
                case ECS_CMD_SET: {
                    u32 end = run_end(b, i);
                    // The cursor moves before the alive check, since a run on a dead entity has an
                    // entry too. Skipping it would shift the groups of all later runs.
                    i32 g = plan ? plan->run_groups[plan->run_cursor++] : -1;
                    if (ecs_is_alive(world, c->entity)) {
                        i32 hint = 0;
                        if (g >= 0 && !plan->groups[g].used) {
                            plan->groups[g].used = 1;
                            hint = plan->groups[g].entity_count;
                        }
                        ecs_apply_entity_commands(world, ecs_cmd_view(b, i, end - i, scope.arena), end - i, hint);
                    }
                    i = end;
                    continue;
                }
                case ECS_CMD_REMOVE:
                    ecs_remove(world, c->entity, c->component);
                    break;
                case ECS_CMD_DESTROY:
                    // The payload holds a pointer to the text, not the text, so the string must
                    // stay valid until this point.
                    ecs_entity_destroy(world, c->entity, c->payload ? *(const char* const*)c->payload : nullptr);
                    break;
                case ECS_CMD_SET_BLOCK: {
                    const EcsSetBlockCopy* block = (const EcsSetBlockCopy*)c->payload;
                    // `plan` may be null here, in which case the block counts groups of its own.
                    ecs_apply_set_block(world, block->entities, block->count, block->ids, block->data,
                                        block->column_count, plan);
                    break;
                }
                case ECS_CMD_CALL: {
                    const EcsDeferCall* call = (const EcsDeferCall*)c->payload;
                    call->fn(world, call->data);
                    break;
                }
            }
            i++;
        }
        // Empties the index together with the commands, so lookups no longer find what was
        // applied. The memory stays until the next rewind.
        stamp_raise(b);
        b->cmd_count = 0;
        b->index_used = 0;
    }
    // Left until all lanes are done, because the plan's groups still point at source tables and a
    // later command may refill an emptied one.
    ecs_tables_release_empty(world);
    temp_alloc_scope_end(&scope);
    own->active--;
}

// ---- Deferred regions ----

void ecs_begin(EcsWorld* world) {
    EcsCommandBuffer* b = ecs_cmd_buffer_current(world);
    // A region opened inside another joins it: rewinding here would drop what the outer one
    // recorded. Every lane nests alike, so all of them skip the barrier together.
    if (b->active) {
        b->active++;
        return;
    }
    b->saved_label = tctx_current() ? lane_enter_api("ecs_scope") : nullptr;
    b->active = 1;
    // Stored before the barrier, so every lane leaves it with deferring already on.
    if (ecs_is_main_lane()) ecs_store(world->deferred, 1);
    ECS_SYNC();
    buffer_rewind(b);
}

void ecs_end(EcsWorld* world) {
    EcsCommandBuffer* b = ecs_cmd_buffer_current(world);
    // Closing an inner region applies nothing. Its commands wait for the outermost ecs_end.
    if (b->active > 1) {
        b->active--;
        return;
    }
    // No lane may still be recording when the buffers of all lanes are read below.
    ECS_SYNC();
    b->active = 0;
    // Spawns come before commands, so commands recorded on a block's ids find their entities
    // alive. Every lane takes part in this step.
    ecs_apply_spawns(world);
    if (ecs_is_main_lane()) {
        ecs_apply_written_marks(world);
        // Cleared before the commands run, so that the removes, destroys and deferred calls among
        // them act at once and are not recorded again.
        ecs_store(world->deferred, 0);
        ecs_apply_commands(world);
    }
    // Holds the other lanes until the main lane has applied everything, so none of them sees the
    // world half changed.
    ECS_SYNC();
    if (tctx_current()) lane_leave_api(b->saved_label);
}
