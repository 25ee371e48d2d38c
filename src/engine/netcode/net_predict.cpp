// Client prediction: records of predicted ghosts with their 64-tick state rings, the misprediction
// check, rollback, re-simulation through the game's tick function and the world's schedule, and
// the presentation that blends between ticks and fades corrections out.
#include "engine/netcode/net_predict.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

struct NetPredictedMark {
    u32 saved_tick;
    u32 record;  // index + 1
};
static_assert(sizeof(NetPredictedMark) == 8, "NetPredicted is an 8-byte component");

static void save(NetcodeClient* c, NetPredictedRecord* r, u32 tick);
static NetPredict* predict_of(NetcodeClient* c);

// "netcode_predict_backup", queued after the game's systems of each simulated tick: every
// predicted entity whose record holds it and was saved before the tick keeps its state of the
// tick in its ring.
static void backup_system(EcsRun* run) {
    NetcodeClient* c = run->resource_count > 0 && run->resources[0] ? *(NetcodeClient**)run->resources[0] : nullptr;
    const NetPredictedMark* marks = (const NetPredictedMark*)ecs_iter_column(run, 1);
    if (!c || !c->predict || !marks) return;
    NetPredict* p = c->predict;
    const NetSimTime* t = &p->sim;
    if (!t->first) return;
    for (i32 i = 0; i < run->row_count; i++) {
        const u32 index = marks[i].record;
        if (!index || index > p->count) continue;
        NetPredictedRecord* r = &p->records[index - 1];
        if (r->entity == run->entities[i] && net_tick_distance(r->saved_tick, t->first) < 0) save(c, r, t->first);
    }
}

// NetGhost, NetPredicted, the client as the resource NetPredictSource and, optional, every distinct
// component of the types (so the backup runs after the systems that write them); -1 past the
// terms a system may have.
static i32 backup_define(NetcodeClient* c) {
    u32 source = ecs_resource_find(c->world, "NetPredictSource");
    if (!source) source = ecs_resource_declare(c->world, "NetPredictSource");
    ecs_resource_bind(c->world, source, &c->predict->source);
    c->predict->source_resource = source;
    EcsQueryTerm terms[ECS_QUERY_MAX_TERMS] = {
        {sizeof(NetGhost), alignof(NetGhost), "NetGhost", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_COMPONENT},
        {sizeof(NetPredictedMark), alignof(NetPredictedMark), "NetPredicted", ECS_ACCESS_IN, ECS_OP_AND,
         ECS_TERM_COMPONENT},
        {sizeof(NetcodeClient*), alignof(NetcodeClient*), "NetPredictSource", ECS_ACCESS_IN, ECS_OP_AND,
         ECS_TERM_RESOURCE}};
    i32 n = 3;
    u64 seen[ECS_QUERY_MAX_TERMS];
    u32 seen_count = 0;
    for (u32 t = 0; t < c->type_count; t++) {
        const NetGhostType* type = &c->types[t];
        for (u32 k = 0; k < type->desc.component_count; k++) {
            u32 known = 0;
            for (u32 j = 0; j < seen_count; j++) known |= seen[j] == type->component_ids[k];
            if (known) continue;
            if (n == ECS_QUERY_MAX_TERMS) return -1;
            const NetComponentDesc* d = type->desc.components[k];
            seen[seen_count++] = type->component_ids[k];
            terms[n++] = {d->size, d->align, d->name, ECS_ACCESS_IN, ECS_OP_OPTIONAL, ECS_TERM_COMPONENT};
        }
    }
    const EcsSystem* s =
        ecs_system_define(c->world, backup_system, terms, n, ecs_schedule_multi, 0, "netcode_predict_backup");
    return s ? s->index : -1;
}

void net_predict_setup(NetcodeClient* c) {
    predict_of(c);
}

static NetPredict* predict_of(NetcodeClient* c) {
    if (!c->predict) {
        c->predict = (NetPredict*)net_alloc(c->alloc, sizeof(NetPredict));
        c->predict->predicted_component =
            ecs_component_register(c->world, sizeof(NetPredictedMark), alignof(NetPredictedMark), "NetPredicted");
        c->predict->spawn_component = ecs_component_register(c->world, 4, 4, "NetPredictedSpawn");
        EcsResolvedTerm terms[2] = {ecs_term_with((u32)c->predict->spawn_component, ECS_ACCESS_IN),
                                    ecs_term_with((u32)c->ghost_component, ECS_ACCESS_IN)};
        c->predict->spawns = (EcsQuery*)net_alloc(c->alloc, sizeof(EcsQuery));
        ecs_query_init_resolved(c->predict->spawns, c->world, terms, 2);
        ecs_query_track(c->predict->spawns);
        // The world may know the resources already (a game system's terms declare them).
        NetPredict* p = c->predict;
        p->sim_time = ecs_resource_find(c->world, "NetSimTime");
        if (!p->sim_time) p->sim_time = ecs_resource_declare(c->world, "NetSimTime");
        ecs_resource_bind(c->world, p->sim_time, &p->sim);
        p->source = c;
        p->world_save = -1;
        p->backup = backup_define(c);
    }
    return c->predict;
}

static u32* ring_at(const NetcodeClient* c, const NetPredictedRecord* r, u32 tick) {
    u32 p = tick % NET_PREDICT_RING;
    return r->ticks[p] == tick && tick ? r->states + (u64)p * c->types[r->type].value_count : nullptr;
}

static void save(NetcodeClient* c, NetPredictedRecord* r, u32 tick) {
    u32 p = tick % NET_PREDICT_RING;
    net_client_entity_words(c, &c->types[r->type], r->entity, r->states + (u64)p * c->types[r->type].value_count);
    r->ticks[p] = tick;
    r->saved_tick = tick;
}

static void mark(NetcodeClient* c, const NetPredictedRecord* r, u32 index) {
    NetPredictedMark m = {r->saved_tick, index + 1};
    const NetPredictedMark* now = (const NetPredictedMark*)ecs_get(c->world, r->entity, c->predict->predicted_component);
    if (!now || memcmp(now, &m, sizeof(m)) != 0) ecs_set(c->world, r->entity, c->predict->predicted_component, &m);
}

void net_predict_state_bytes(const NetcodeClient* c, const NetGhostType* type, const u32* words, u8* out) {
    memset(out, 0, type->state_bytes);
    u32 presence = type->first_value ? words[0] : type->all_components;
    memcpy(out, &presence, 4);
    for (u32 k = 0; k < type->desc.component_count; k++) {
        if (!((presence >> k) & 1)) continue;
        const NetComponentDesc* d = type->desc.components[k];
        u8* at = out + type->state_offsets[k];
        if (d->unpack)
            d->unpack((void*)c, words + type->comp_first_value[k], at);
        else
            memcpy(at, words + type->comp_first_value[k], 4ull * d->word_count);
    }
}

static u32 component_smooths(const NetComponentDesc* d) {
    return d->smoothed_fields && d->difference && d->correct;
}

// ---- Records ----

// A record with zeroed fields and its ring block, before its first backup; null when memory ran out.
static NetPredictedRecord* record_make(NetcodeClient* c, u64 entity, u32 id, u32 type_index) {
    NetPredict* p = predict_of(c);
    if (p->count == p->capacity) {
        u32 cap = p->capacity ? 2 * p->capacity : 16;
        auto* grown = (NetPredictedRecord*)net_alloc(c->alloc, sizeof(NetPredictedRecord) * cap);
        if (!grown) return nullptr;
        auto* pending = (NetPredictPending*)net_alloc(c->alloc, sizeof(NetPredictPending) * 2ull * cap);
        if (!pending) {
            net_free(c->alloc, grown);
            return nullptr;
        }
        if (p->count) memcpy(grown, p->records, sizeof(NetPredictedRecord) * p->count);
        net_free(c->alloc, p->records);
        net_free(c->alloc, p->pending);  // empty between frames' passes
        p->records = grown;
        p->capacity = cap;
        p->pending = pending;
        p->pending_capacity = 2 * cap;
    }
    const NetGhostType* type = &c->types[type_index];
    u64 bytes = 4ull * NET_PREDICT_RING * type->value_count + 2ull * type->state_bytes;
    u8* block = (u8*)net_alloc(c->alloc, bytes);
    if (!block) return nullptr;
    NetPredictedRecord* r = &p->records[p->count++];
    memset(r, 0, sizeof(*r));
    r->entity = entity;
    r->slot = id;
    r->type = type_index;
    r->states = (u32*)block;
    r->display = block + 4ull * NET_PREDICT_RING * type->value_count;
    r->error = r->display + type->state_bytes;
    r->new_state = id != 0;
    return r;
}

// The first backup: what the entity shows now. Touches the record alone, so lanes may run it on
// disjoint records.
static void first_backup(NetcodeClient* c, NetPredictedRecord* r) {
    const NetGhostType* type = &c->types[r->type];
    net_client_entity_words(c, type, r->entity, r->states);
    net_predict_state_bytes(c, type, r->states, r->display);
    r->first_backup = 1;
}

static NetPredictedRecord* record_add(NetcodeClient* c, u64 entity, u32 id, u32 type_index) {
    NetPredictedRecord* r = record_make(c, entity, id, type_index);
    if (r) first_backup(c, r);
    return r;
}

u32 net_predict_add(NetcodeClient* c, u32 id) {
    NetClientSlot* slot = &c->slots[id];
    if (!record_add(c, slot->entity, id, slot->type)) return 0;
    slot->predict_index = c->predict->count;
    return 1;
}

// The first prediction step's records for the slots already held, on every lane: each lane marks
// the slots of its share of the id bitmap (whole 64-id words, so no word has two writers), the main
// lane makes the records in slot order, then each lane takes the first backups of its share of them.
static void collect(NetcodeClient* c, NetPredict* p, u32 main, u32 lane, u32 lanes) {
    const u32 words = (c->max_ghosts + 64) / 64;  // ids 0 .. max_ghosts
    const u32 first = p->count;  // read by every lane before the main lane adds to it
    if (main) {
        p->collect_bits = (u64*)net_alloc(c->alloc, 8ull * words);
        if (p->collect_bits) memset(p->collect_bits, 0, 8ull * words);
    }
    if (lanes > 1) LANE_SYNC();
    u64* bits = p->collect_bits;
    const u64 share = range_split(lane, lanes, words);
    for (u32 w = range_begin(share); bits && w < range_end(share); w++) {
        u64 found = 0;
        for (u32 b = 0; b < 64; b++) {
            const u64 id = 64ull * w + b;
            if (id == 0 || id > c->max_ghosts) continue;
            const NetClientSlot* slot = &c->slots[id];
            if (!slot->predict_index && net_client_predict_wanted(c, slot)) found |= 1ull << b;
        }
        bits[w] = found;
    }
    if (lanes > 1) LANE_SYNC();
    if (main) {
        for (u32 w = 0; bits && w < words; w++) {
            for (u64 m = bits[w]; m; m &= m - 1) {
                const u32 id = 64 * w + (u32)__builtin_ctzll(m);
                NetClientSlot* slot = &c->slots[id];
                if (!record_make(c, slot->entity, id, slot->type)) continue;
                slot->predict_index = p->count;
            }
        }
        net_free(c->alloc, bits);
        p->collect_bits = nullptr;
        p->collected = 1;
    }
    if (lanes > 1) LANE_SYNC();
    const u64 backups = range_split(lane, lanes, p->count - first);
    for (u32 i = range_begin(backups); i < range_end(backups); i++) first_backup(c, &p->records[first + i]);
}

u64 net_predict_adopt(NetcodeClient* c, u32 id, u32 type, u32 spawn_tick) {
    NetPredict* p = c->predict;
    for (u32 i = 0; p && i < p->count; i++) {
        NetPredictedRecord* r = &p->records[i];
        i32 d = net_tick_distance(r->spawn_tick, spawn_tick);
        if (r->slot || r->type != type || d < -4 || d > 4 || !ecs_is_alive(c->world, r->entity)) continue;
        r->slot = id;
        r->new_state = 1;
        c->slots[id].predict_index = i + 1;
        ecs_remove(c->world, r->entity, p->spawn_component);
        p->adopted++;
        return r->entity;
    }
    return 0;
}

// Entities the game predicted into being (NetPredictedSpawn, NetGhost of a known type, id 0, no
// record yet) get records saved at the current tick.
static void spawns_find(NetcodeClient* c, NetPredict* p) {
    EcsIter it;
    ecs_query_iter(&it, p->spawns);
    u64 found[64];
    u32 ticks[64], n = 0;
    while (ecs_query_next(&it) && n < 64) {
        const u32* spawn = (const u32*)ecs_iter_column(&it, 0);
        const NetGhost* g = (const NetGhost*)ecs_iter_column(&it, 1);
        for (i32 row = 0; row < it.row_count && n < 64; row++) {
            if (g[row].id || g[row].type >= c->type_count) continue;
            if (ecs_has(c->world, it.entities[row], p->predicted_component)) continue;
            ticks[n] = spawn[row];
            found[n++] = it.entities[row];
        }
    }
    for (u32 i = 0; i < n; i++) {
        const NetGhost* g = (const NetGhost*)ecs_get(c->world, found[i], c->ghost_component);
        NetPredictedRecord* r = record_add(c, found[i], 0, g->type);
        if (!r) continue;
        r->spawn_tick = ticks[i];
        save(c, r, p->current);
        r->base_tick = r->saved_tick;
        r->first_backup = 0;
        mark(c, r, p->count - 1);
    }
}

// Predicted spawns the server never confirmed, once the display time passed their spawn tick,
// highest record first.
static void spawns_drop(NetcodeClient* c, NetPredict* p) {
    const u32 shown = c->time.interp_tick;
    for (u32 i = p->count; shown && i-- > 0;) {
        NetPredictedRecord* r = &p->records[i];
        if (r->slot || net_tick_distance(r->spawn_tick, shown) >= 0) continue;
        net_predict_remove(c, i, 1);
        p->counters[NET_PREDICT_DROPPED]++;
    }
}

void net_predict_remove(NetcodeClient* c, u32 index, u32 destroy_entity) {
    NetPredict* p = c->predict;
    NetPredictedRecord* r = &p->records[index];
    if (r->slot && r->slot <= c->max_ghosts && c->slots[r->slot].predict_index == index + 1)
        c->slots[r->slot].predict_index = 0;
    if (ecs_is_alive(c->world, r->entity)) {
        if (destroy_entity)
            ecs_entity_destroy(c->world, r->entity, "netcode prediction");
        else
            ecs_remove(c->world, r->entity, p->predicted_component);
    }
    net_free(c->alloc, r->states);
    p->count--;
    if (index == p->count) return;
    *r = p->records[p->count];
    if (r->slot) c->slots[r->slot].predict_index = index + 1;
    if (ecs_is_alive(c->world, r->entity)) mark(c, r, index);
}

void net_predict_free(NetcodeClient* c) {
    if (!c->predict) return;
    // The world outlives the client: its resources must not point into the freed record.
    NetPredict* p = c->predict;
    const u32 source = p->source_resource;
    if (source && ecs_resource_ptr(c->world, source) == &p->source) ecs_resource_bind(c->world, source, nullptr);
    if (p->sim_time && ecs_resource_ptr(c->world, p->sim_time) == &p->sim) ecs_resource_bind(c->world, p->sim_time, nullptr);
    ecs_query_untrack(c->predict->spawns);
    net_free(c->alloc, c->predict->spawns);
    for (u32 i = 0; i < c->predict->count; i++) net_free(c->alloc, c->predict->records[i].states);
    net_free(c->alloc, c->predict->records);
    net_free(c->alloc, c->predict->pending);
    net_free(c->alloc, c->predict);
    c->predict = nullptr;
}

u32 net_predict_matches(const NetcodeClient* c, const NetPredictedRecord* r, const u32* server, u32 tick) {
    const u32* predicted = ring_at(c, r, tick);
    if (!predicted) return 0;
    const NetGhostType* type = &c->types[r->type];
    if (!r->slot) return 0;
    u32 presence = type->first_value ? server[0] & type->all_components : type->all_components;
    u32 mine = type->first_value ? predicted[0] & type->all_components : type->all_components;
    if (presence != mine) return 0;
    const NetClientSlot* slot = &c->slots[r->slot];
    const u32* row = type->field_masks[net_ghost_audience(type, slot->owned)];
    for (u32 w = type->first_value; w < type->value_count; w++) {
        u32 f = type->value_field[w];
        if (!((presence >> type->value_component[w]) & 1) || !((row[f / 32] >> (f % 32)) & 1)) continue;
        if (server[w] != predicted[w]) return 0;
    }
    return 1;
}

// ---- The frame ----

// The target tick and fraction from the client's predicted clock.
static void window(NetcodeClient* c, NetPredict* p) {
    f32 fraction = 0;
    u32 t = net_time_predicted_tick(&c->time, &fraction);
    p->target = 0;
    p->fraction = 0;
    if (!t) return;
    f32 raw = c->time.predicted_frac;
    if (raw >= 0.05f) {
        p->target = net_tick_add(c->time.predicted_tick, 1);
        p->fraction = raw > 0.95f ? 1.0f : raw;
    } else {
        p->target = c->time.predicted_tick;
        p->fraction = 1.0f;
    }
    // A target shown only in part is simulated before its inputs are final.
    p->last = p->fraction >= 1.0f ? p->target : net_tick_sub(p->target, 1);
}

// Records whose entity other code destroyed: a predicted spawn is dropped, a ghost is rebound to a
// fresh entity made from its newest state (last record first, as removal moves the last one in).
static void lost_entities(NetcodeClient* c, NetPredict* p) {
    for (u32 i = p->count; i-- > 0;) {
        NetPredictedRecord* r = &p->records[i];
        if (ecs_is_alive(c->world, r->entity)) continue;
        const char* site = ecs_entity_destroy_site(c->world, r->entity);
        if (!site) site = "an unknown call site";
        const u32 id = r->slot, type = r->type;
        if (!id) {
            QV_LOG_ERROR("netcode",
                         "netcode: a predicted spawn (type %) had its entity destroyed outside netcode (by %); it "
                         "is dropped",
                         c->types[type].desc.name, site);
            net_predict_remove(c, i, 0);
            p->counters[NET_PREDICT_DROPPED]++;
            continue;
        }
        QV_LOG_ERROR("netcode",
                     "netcode: ghost % (type %) had its entity destroyed outside netcode (by %); it is rebound to "
                     "a fresh entity",
                     id, c->types[type].desc.name, site);
        net_predict_remove(c, i, 0);
        net_client_ghost_refresh(c, id);
    }
}

// ---- Writes from the lane passes ----
// A lane writes an entity's components only where they stand; a write that would add or remove a
// component (or NetPredicted) waits in the pending queue for the main lane.

static void pending_push(NetPredict* p, u32 record, u32 kind, const u32* words) {
    const u32 at = std::atomic_ref<u32>(p->pending_count).fetch_add(1, std::memory_order_relaxed);
    if (at < p->pending_capacity) p->pending[at] = {record, kind, words};
}

// The state into the entity when its components are the state's; 0 (nothing written) otherwise.
static u32 write_in_place(NetcodeClient* c, const NetGhostType* type, u64 entity, const u32* words) {
    u32 has = 0;
    for (u32 k = 0; k < type->desc.component_count; k++)
        if (ecs_has(c->world, entity, type->component_ids[k])) has |= 1u << k;
    const u32 want = type->first_value ? words[0] & type->all_components : type->all_components;
    if (has != want) return 0;
    net_client_entity_write(c, type, entity, words);
    return 1;
}

static void write_or_queue(NetcodeClient* c, NetPredict* p, u32 index, u32 kind, const u32* words) {
    const NetPredictedRecord* r = &p->records[index];
    if (!write_in_place(c, &c->types[r->type], r->entity, words)) pending_push(p, index, kind, words);
}

static void mark_or_queue(NetcodeClient* c, NetPredict* p, u32 index) {
    const NetPredictedRecord* r = &p->records[index];
    if (ecs_has(c->world, r->entity, p->predicted_component))
        mark(c, r, index);
    else
        pending_push(p, index, NET_PREDICT_PENDING_MARK, nullptr);
}

void net_predict_apply_pending(NetcodeClient* c) {
    NetPredict* p = c->predict;
    const u32 n = p->pending_count < p->pending_capacity ? p->pending_count : p->pending_capacity;
    for (u32 i = 0; i < n; i++) {
        const NetPredictPending* w = &p->pending[i];
        const NetPredictedRecord* r = &p->records[w->record];
        if (!ecs_is_alive(c->world, r->entity)) continue;
        if (w->kind == NET_PREDICT_PENDING_MARK)
            mark(c, r, w->record);
        else
            net_client_entity_write(c, &c->types[r->type], r->entity, w->words);
    }
    p->pending_count = 0;
}

// Each lane its share of the records: presentation's writes undone, lost entities flagged, each
// new server state compared with what was predicted for its tick.
static void check(NetcodeClient* c, NetPredict* p, u32 lane, u32 lanes) {
    const u32 S = c->newest_snapshot_tick;
    const u64 range = range_split(lane, lanes, p->count);
    u32 missed = 0;
    for (u32 i = range_begin(range); i < range_end(range); i++) {
        NetPredictedRecord* r = &p->records[i];
        if (!ecs_is_alive(c->world, r->entity)) {
            std::atomic_ref<u32>(p->lost).store(1, std::memory_order_relaxed);
            continue;
        }
        if (r->written) {  // presentation changed the entity: the simulation continues from the saved state
            const u32* saved = ring_at(c, r, r->saved_tick);
            if (saved) write_or_queue(c, p, i, NET_PREDICT_PENDING_RESTORE_CHECKED, saved);
            r->written = 0;
            r->corrected = 0;
        }
        if (!S || !r->new_state || !r->saved_tick || net_tick_distance(r->base_tick, S) > 0) continue;
        const u32* server = net_client_ring_exact(c, &c->slots[r->slot], S);
        if (server && !net_predict_matches(c, r, server, S)) missed++;
    }
    if (missed) {
        std::atomic_ref<u32>(p->mispredicted).store(1, std::memory_order_relaxed);
        std::atomic_ref<u64>(p->counters[NET_PREDICT_MISPREDICTED]).fetch_add(missed, std::memory_order_relaxed);
    }
}

// From the tick before the oldest re-sampled input, or from the confirmed tick when ticks after it
// were simulated with inputs that were not final; a misprediction goes back to the snapshot.
static u32 rollback_tick(NetcodeClient* c, NetPredict* p) {
    u32 start = c->rollback_mark ? net_tick_sub(c->rollback_mark, 1) : 0;
    c->rollback_mark = 0;
    const u32 K = p->confirmed;
    if (K && p->previous && net_tick_distance(p->previous, K) > 0 && net_tick_distance(p->last, K) > 0 &&
        (!start || net_tick_distance(start, K) > 0))
        start = K;
    if (p->mispredicted) {
        start = c->newest_snapshot_tick;
        p->counters[NET_PREDICT_ROLLBACKS]++;
    }
    return start;
}

// Each lane its share of the records, back to R (or, never saved, to their first state).
static void rollback(NetcodeClient* c, NetPredict* p, u32 R, u32 lane, u32 lanes) {
    const u32 S = c->newest_snapshot_tick;
    const u64 range = range_split(lane, lanes, p->count);
    for (u32 i = range_begin(range); i < range_end(range); i++) {
        NetPredictedRecord* r = &p->records[i];
        const NetClientSlot* slot = &c->slots[r->slot];
        const NetGhostType* type = &c->types[r->type];
        if (!r->saved_tick) {
            // First step: from the newest server state when there is one, else as the entity is.
            if (slot->fill) {
                const u32 at = slot->ticks[slot->head];
                const u32* server = net_client_ring_exact(c, slot, at);
                if (write_in_place(c, type, r->entity, server)) {
                    save(c, r, at);
                } else {
                    pending_push(p, i, NET_PREDICT_PENDING_SERVER, server);
                    const u32 slot_at = at % NET_PREDICT_RING;
                    memcpy(r->states + (u64)slot_at * type->value_count, server, 4ull * type->value_count);
                    r->ticks[slot_at] = at;
                    r->saved_tick = at;
                }
            } else {
                save(c, r, p->target);
            }
            r->base_tick = r->saved_tick;
        } else if (R) {
            const u32* ring = net_tick_distance(R, r->saved_tick) < 0 ? ring_at(c, r, R) : nullptr;
            const u32* server = p->mispredicted ? net_client_ring_exact(c, slot, S) : nullptr;
            if (ring || server) {
                const u32* shown = p->mispredicted ? ring_at(c, r, p->previous) : nullptr;
                if (shown) {
                    net_predict_state_bytes(c, type, shown, r->display);
                    r->corrected = 1;
                }
                const u32 slot_at = R % NET_PREDICT_RING;
                u32* kept = r->states + (u64)slot_at * type->value_count;
                if (server) memcpy(kept, server, 4ull * type->value_count);
                // The ring slot holds the state now, whichever it came from.
                write_or_queue(c, p, i, server ? NET_PREDICT_PENDING_SERVER : NET_PREDICT_PENDING_RESTORE, kept);
                r->ticks[slot_at] = R;
                r->saved_tick = R;
            }
        }
        mark_or_queue(c, p, i);
    }
}

// The ticks to re-simulate: from the oldest saved tick to the later of the target and the newest.
static void resimulate_plan(NetPredict* p) {
    u32 E = 0, N = p->target;
    for (u32 i = 0; i < p->count; i++) {
        u32 s = p->records[i].saved_tick;
        if (!E || net_tick_distance(s, E) < 0) E = s;
        if (!N || net_tick_distance(s, N) > 0) N = s;
    }
    if (!E) E = N;
    i32 span = net_tick_distance(N, E);
    if (span > (i32)NET_PREDICT_MAX_RESIMULATE) {
        QV_LOG_WARN("netcode", "netcode: % ticks to re-simulate, past the % tick limit: older ghosts skip ahead", span,
                    NET_PREDICT_MAX_RESIMULATE);
        E = net_tick_sub(N, NET_PREDICT_MAX_RESIMULATE);
        for (u32 i = 0; i < p->count; i++) {
            NetPredictedRecord* r = &p->records[i];
            if (net_tick_distance(r->saved_tick, E) < 0) r->saved_tick = E;
        }
        span = NET_PREDICT_MAX_RESIMULATE;
    }
    p->current = N;
    p->resimulate = span > 0 ? (u32)span : 0;
    p->first = net_tick_add(E, 1);
    // The first new tick: after what was confirmed (or predicted, before anything was confirmed).
    const u32 M = p->confirmed ? p->confirmed : p->previous;
    p->first_new = p->first;
    if (M) {
        const u32 after = net_tick_add(net_tick_distance(M, N) < 0 ? M : N, 1);
        if (net_tick_distance(after, p->first) > 0) p->first_new = after;
    }
    u32 newest_known = p->previous;
    u32 fresh = newest_known && net_tick_distance(N, newest_known) > 0 ? (u32)net_tick_distance(N, newest_known)
                                                                        : p->resimulate;
    if (fresh > p->resimulate) fresh = p->resimulate;
    p->counters[NET_PREDICT_NEW_TICKS] += fresh;
    p->counters[NET_PREDICT_RESIMULATED] += p->resimulate - fresh;
}

static void present(NetcodeClient* c, NetPredict* p, f32 tick_length, f32 dt) {
    const u32 g = p->current, P = p->previous;
    const f32 T = c->smoothing_time > 0 ? c->smoothing_time : 0.25f;
    Arena* scratch = temp_arena_get(nullptr);
    for (u32 i = 0; i < p->count; i++) {
        NetPredictedRecord* r = &p->records[i];
        const NetGhostType* type = &c->types[r->type];
        TempScope scope = temp_scope_begin(scratch);
        u8* now = (u8*)arena_push(scratch, 3ull * type->state_bytes + 16, 16, 0);
        u8* before = now + type->state_bytes;
        u8* out = before + type->state_bytes;
        save(c, r, g);
        mark(c, r, i);
        const u32* source = r->corrected ? ring_at(c, r, P) : r->first_backup ? ring_at(c, r, g) : nullptr;
        if (source) {
            net_predict_state_bytes(c, type, source, now);
            f32 decay = r->smoothing ? powf(0.01f, r->clock / T) : 0.0f;
            u32 shown = *(const u32*)r->display, fresh = *(const u32*)now;
            for (u32 k = 0; k < type->desc.component_count; k++) {
                const NetComponentDesc* d = type->desc.components[k];
                if (!component_smooths(d)) continue;
                u8* error = r->error + type->state_offsets[k];
                // A component on one side only made no jump: nothing of an older error stays with it.
                if (!((shown & fresh) >> k & 1)) {
                    memset(error, 0, d->size);
                    continue;
                }
                if (!r->smoothing) memset(error, 0, d->size);
                // The old error, decayed to now, plus the jump this correction would show.
                memset(out, 0, d->size);
                d->correct(out, error, decay);
                d->difference(r->display + type->state_offsets[k], now + type->state_offsets[k], error);
                d->correct(error, out, 1.0f);
            }
            r->smoothing = 1;
            r->clock = 0;
        }
        r->first_backup = 0;
        r->corrected = 0;
        const u32* at_g = ring_at(c, r, g);
        const u32* at_before = p->fraction < 1.0f ? ring_at(c, r, net_tick_sub(g, 1)) : nullptr;
        f32 m = r->smoothing ? powf(0.01f, r->clock / T) : 0.0f;
        if (at_g && (at_before || m > 0)) {
            net_predict_state_bytes(c, type, at_g, now);
            if (at_before) net_predict_state_bytes(c, type, at_before, before);
            for (u32 k = 0; k < type->desc.component_count; k++) {
                const NetComponentDesc* d = type->desc.components[k];
                if (!component_smooths(d) || !((*(const u32*)now >> k) & 1)) continue;
                const u32 o = type->state_offsets[k];
                void* entity_value = ecs_get(c->world, r->entity, type->component_ids[k]);
                if (!entity_value) continue;
                memcpy(out, now + o, d->size);
                if (at_before && ((*(const u32*)before >> k) & 1) && d->interpolate)
                    d->interpolate(c, before + o, now + o, p->fraction, tick_length, out);
                if (m > 0) d->correct(out, r->error + o, m);
                if (memcmp(entity_value, out, d->size) != 0) {
                    ecs_set(c->world, r->entity, type->component_ids[k], out);
                    r->written = 1;
                }
            }
        }
        if (r->smoothing) {
            r->clock += dt;
            r->smoothing = powf(0.01f, r->clock / T) > 0.001f;
        }
        temp_scope_end(scope);
    }
}

// "netcode_predict_world_save", queued after the game's systems (and the backup) of each simulated
// tick: the game saves its own state of that tick. Every lane calls it in lockstep when the hook
// asks for that, else one lane.
static void world_save_system(EcsRun* run) {
    NetcodeClient* c = run->resource_count > 0 && run->resources[0] ? *(NetcodeClient**)run->resources[0] : nullptr;
    if (!c || !c->predict || !c->world_state.save || !c->predict->sim.first) return;
    c->world_state.save(c->world_state.user, c->world, c->predict->sim.first);
}

// The hook is kept only with save, restore and a resource the world has; kept, its save runs as a
// system over NetPredictSource and that resource, so it follows the game's systems that write it.
static void world_state_check(NetcodeClient* c) {
    NetWorldState* h = &c->world_state;
    if (!h->save) return;
    if (h->restore && h->resource && ecs_resource_find(c->world, h->resource)) {
        const EcsQueryTerm terms[2] = {
            {sizeof(NetcodeClient*), alignof(NetcodeClient*), "NetPredictSource", ECS_ACCESS_IN, ECS_OP_AND,
             ECS_TERM_RESOURCE},
            {0, 1, h->resource, ECS_ACCESS_INOUT, ECS_OP_AND, ECS_TERM_RESOURCE}};
        const EcsSystem* s =
            ecs_system_define(c->world, world_save_system, terms, 2,
                              h->lockstep ? ecs_schedule_lockstep : ecs_schedule_single, 0, "netcode_predict_world_save");
        if (s) {
            c->predict->world_save = s->index;
            return;
        }
    }
    QV_LOG_ERROR("netcode",
                 "netcode: world_state needs save, restore and a resource the world already has (%): hook off",
                 h->resource ? h->resource : "none");
    h->save = nullptr;
}

// The rollback's world action for re-simulating after E: a client that predicted nothing before
// keeps E as it is now; one whose last frame ended elsewhere goes back to E.
static void world_state_plan(NetcodeClient* c, NetPredict* p) {
    c->world_action = 0;
    if (!c->world_state.save || !p->resimulate) return;
    c->world_tick = net_tick_sub(p->first, 1);
    if (!p->previous)
        c->world_action = 1;
    else if (p->previous != c->world_tick)
        c->world_action = 2;
}

static void world_state_run(NetcodeClient* c, NetPredict* p, u32 main, u32 action, u32 tick) {
    const NetWorldState* h = &c->world_state;
    if (!h->save || !action || (!main && !h->lockstep)) return;
    if (action == 1) {
        h->save(h->user, c->world, tick);
        return;
    }
    const u32 ok = h->restore(h->user, c->world, tick);
    if (main) p->counters[ok ? NET_PREDICT_WORLD_RESTORED : NET_PREDICT_WORLD_FAILED]++;
}

void netcode_client_tick(NetcodeClient* c, NetTickFn* tick_fn, void* tick_user, f32 tick_length, f32 dt) {
    ThreadContext* ctx = tctx_current();
    const u32 main = !ctx || ctx->lane == 0;
    const u32 lanes = ctx ? ctx->lanes : 1;
    NetPredict* p = c->predict;  // made with the client
    if (!p->collected) {  // every lane reads it here; the main lane sets it past a barrier below
        if (main) {
            c->prediction_on = 1;
            world_state_check(c);
        }
        collect(c, p, main, main ? 0 : ctx->lane, lanes);  // the barrier below ends its backups
    }
    if (main) {
        c->world_action = 0;
        p->counters[NET_PREDICT_FRAMES]++;
        window(c, p);
        p->resimulate = 0;
        p->current = 0;
        p->any = p->target && p->count;
        // A frame that predicts nothing leaves no predicted tick behind: the next one starts afresh
        // (no snapshot since counts as passing a prediction, the world state is kept, not restored).
        if (!p->any) p->previous = 0;
        const u32 S = c->newest_snapshot_tick;
        p->mispredicted = S && p->previous && net_tick_distance(S, p->previous) > 0;
        p->lost = 0;
        p->pending_count = 0;
    }
    if (lanes > 1) LANE_SYNC();
    p = c->predict;
    if (p->any) {
        check(c, p, main ? 0 : ctx->lane, lanes);
        if (lanes > 1) LANE_SYNC();
        if (main) {
            net_predict_apply_pending(c);
            if (p->lost) lost_entities(c, p);
            if (c->always_resimulate && p->count) p->mispredicted = 1;
            p->rollback_at = rollback_tick(c, p);
        }
        if (lanes > 1) LANE_SYNC();
        rollback(c, p, p->rollback_at, main ? 0 : ctx->lane, lanes);
        if (lanes > 1) LANE_SYNC();
        if (main) {
            net_predict_apply_pending(c);
            resimulate_plan(p);
            world_state_plan(c, p);
        }
    }
    if (main && p->resimulate) {
        // Another client of the same world may have taken the resources since this one's last run.
        ecs_resource_bind(c->world, p->sim_time, &p->sim);
        if (p->source_resource) ecs_resource_bind(c->world, p->source_resource, &p->source);
    }
    if (lanes > 1) LANE_SYNC();
    world_state_run(c, p, main, c->world_action, c->world_tick);
    if (lanes > 1 && c->world_state.lockstep && c->world_action) LANE_SYNC();
    for (u32 k = 0; k < p->resimulate; k++) {
        const u32 d = net_tick_add(p->first, k);
        if (main) {
            c->input_source.input_tick = d;
            c->predicted_tick = d;
            p->sim = {d, p->first_new, p->last ? p->last : p->current};
            for (u32 t = 0; t < c->type_count; t++) {
                u32 first = c->input_systems[t] >= 0;
                for (u32 u = 0; first && u < t; u++) first = c->input_systems[u] != c->input_systems[t];
                if (first) ecs_system_queue(c->world, c->input_systems[t]);  // types sharing an input share it
            }
            if (tick_fn) tick_fn(tick_user, c->world);
            if (p->backup >= 0) ecs_system_queue(c->world, p->backup);
            if (p->world_save >= 0 && c->world_state.save) ecs_system_queue(c->world, p->world_save);
        }
        if (lanes > 1) LANE_SYNC();
        ecs_flush(c->world, tick_length);
        if (lanes > 1) LANE_SYNC();
        if (main && p->backup < 0) {
            for (u32 i = 0; i < p->count; i++) {
                NetPredictedRecord* r = &p->records[i];
                if (net_tick_distance(r->saved_tick, d) < 0) save(c, r, d);
            }
        }
    }
    if (main && p->current) {
        if (p->resimulate) net_client_inputs_replay(c);
        spawns_drop(c, p);
        present(c, p, tick_length, dt);
        for (u32 i = 0; i < p->count; i++) p->records[i].new_state = 0;
        p->previous = p->current;
        c->predicted_tick = p->current;
        const u32 complete = p->last && net_tick_distance(p->last, p->current) < 0 ? p->last : p->current;
        if (!p->confirmed || net_tick_distance(complete, p->confirmed) > 0) p->confirmed = complete;
    }
    if (main && p->target) {
        if (!p->current) p->current = p->target;
        spawns_find(c, p);
    }
    if (lanes > 1) LANE_SYNC();
}

const u64* netcode_client_predict_stats(const NetcodeClient* c) {
    static const u64 zeros[NET_PREDICT_COUNTERS] = {};
    return c->predict ? c->predict->counters : zeros;
}
