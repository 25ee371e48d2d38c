// The client's ghost slots: state rings and their pools, the settle of decoded states (at once on
// the decoding lane when nothing structural changes, else deferred to the commit), the commit with
// its entity creation and component sync, releases, the resynchronisation's reset, the owned-input
// list, ghost queries and the apply step that writes display states into the entities.
#include <math.h>
#include <smmintrin.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_server.h"
#include "lib/lane_range.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// ---- Rings ----

// memcpy and memcmp(...) != 0 for the few bytes of a ring state or a component, without a library
// call (the sizes vary by type, so the compiler would call one). Past the whole steps, the last
// step's bytes are taken again ending at n (the two areas never overlap each other).
static inline void bytes_copy(void* to, const void* from, u64 n) {
    u8* x = (u8*)to;
    const u8* y = (const u8*)from;
    u64 i = 0;
    if (n >= 16) {
        for (; i + 16 <= n; i += 16) __builtin_memcpy(x + i, y + i, 16);
        if (i < n) __builtin_memcpy(x + n - 16, y + n - 16, 16);
        return;
    }
    if (n >= 4) {
        for (; i + 4 <= n; i += 4) __builtin_memcpy(x + i, y + i, 4);
        if (i < n) __builtin_memcpy(x + n - 4, y + n - 4, 4);
        return;
    }
    for (; i < n; i++) x[i] = y[i];
}

static inline u32 bytes_differ(const void* a, const void* b, u64 n) {
    const u8 *x = (const u8*)a, *y = (const u8*)b;
    if (n >= 8) {
        u64 u, v;
        for (u64 i = 0; i + 8 <= n; i += 8) {
            __builtin_memcpy(&u, x + i, 8);
            __builtin_memcpy(&v, y + i, 8);
            if (u != v) return 1;
        }
        __builtin_memcpy(&u, x + n - 8, 8);
        __builtin_memcpy(&v, y + n - 8, 8);
        return u != v;
    }
    u64 i = 0;
    for (; i + 4 <= n; i += 4) {
        u32 u, v;
        __builtin_memcpy(&u, x + i, 4);
        __builtin_memcpy(&v, y + i, 4);
        if (u != v) return 1;
    }
    for (; i < n; i++) {
        if (x[i] != y[i]) return 1;
    }
    return 0;
}

u32* net_client_ring_take(NetcodeClient* c, u32 type) {
    u32** pool = c->ring_pool[type];
    if (c->ring_pool_count[type]) return pool[--c->ring_pool_count[type]];
    return (u32*)net_alloc(c->alloc, 4ull * NET_CLIENT_RING * c->types[type].value_count);
}

static void ring_give(NetcodeClient* c, u32 type, u32* ring) {
    if (!ring) return;
    u32** pool = c->ring_pool[type];
    if (c->ring_pool_count[type] == c->ring_pool_capacity[type]) {
        u32 cap = c->ring_pool_capacity[type] ? 2 * c->ring_pool_capacity[type] : 64;
        u32** grown = (u32**)net_alloc(c->alloc, sizeof(u32*) * cap);
        if (!grown) {
            net_free(c->alloc, ring);
            return;
        }
        if (c->ring_pool_count[type]) memcpy(grown, pool, sizeof(u32*) * c->ring_pool_count[type]);
        net_free(c->alloc, pool);
        c->ring_pool[type] = grown;
        c->ring_pool_capacity[type] = cap;
        pool = grown;
    }
    pool[c->ring_pool_count[type]++] = ring;
}

// A push of n words into a slot that has its ring.
static inline void ring_push(NetClientSlot* slot, u32 n, u32 tick, const u32* words) {
    bytes_copy(slot->values + (u64)net_client_ring_advance(slot, tick) * n, words, 4ull * n);
}

const u32* net_client_ring_exact_search(const NetClientSlot* slot, u32 n, u32 tick) {
    for (u32 i = slot->steps; i < slot->fill; i++) {
        u32 p = (slot->head + NET_CLIENT_RING - i) % NET_CLIENT_RING;
        if (slot->ticks[p] == tick) return slot->values + (u64)p * n;
    }
    return nullptr;
}

void net_client_ring_push(NetcodeClient* c, NetClientSlot* slot, u32 tick, const u32* words) {
    if (!slot->values) return;
    ring_push(slot, c->types[slot->type].value_count, tick, words);
}

static const u32* ring_state(const NetcodeClient* c, const NetClientSlot* slot, u32 position) {
    return slot->values + (u64)position * c->types[slot->type].value_count;
}

// ---- Entities ----

static u32 state_presence(const NetGhostType* type, const u32* words) {
    return type->first_value ? words[0] & type->all_components : type->all_components;
}

void net_client_component_write(NetcodeClient* c, const NetComponentDesc* d, const u32* words, void* out) {
    if (d->unpack)
        d->unpack(c, words, out);
    else
        memcpy(out, words, 4ull * d->word_count);
}

static void component_write(NetcodeClient* c, const NetComponentDesc* d, const u32* words, void* out) {
    net_client_component_write(c, d, words, out);
}

u32 net_client_entity_words(NetcodeClient* c, const NetGhostType* type, u64 entity, u32* words) {
    memset(words, 0, 4ull * type->value_count);
    u32 presence = 0;
    for (u32 k = 0; k < type->desc.component_count; k++) {
        const NetComponentDesc* d = type->desc.components[k];
        const void* value = ecs_get(c->world, entity, type->component_ids[k]);
        if (!value) continue;
        presence |= 1u << k;
        u32* out = words + type->comp_first_value[k];
        if (d->pack)
            d->pack(c, value, out, d);
        else
            memcpy(out, value, 4ull * d->word_count);
    }
    if (type->first_value) words[0] = presence;
    return presence;
}

void net_client_entity_write(NetcodeClient* c, const NetGhostType* type, u64 entity, const u32* words) {
    const u32 presence = state_presence(type, words);
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    u8* value = (u8*)arena_push(scratch, c->max_component_size ? c->max_component_size : 1, 16, 0);
    for (u32 k = 0; k < type->desc.component_count; k++) {
        const NetComponentDesc* d = type->desc.components[k];
        const void* now = ecs_get(c->world, entity, type->component_ids[k]);
        if (!((presence >> k) & 1)) {
            if (now) ecs_remove(c->world, entity, type->component_ids[k]);
            continue;
        }
        if (now)
            memcpy(value, now, d->size);
        else
            memset(value, 0, d->size);
        component_write(c, d, words + type->comp_first_value[k], value);
        if (!now || memcmp(now, value, d->size) != 0) ecs_set(c->world, entity, type->component_ids[k], value);
    }
    temp_scope_end(scope);
}

static u32 entity_presence(NetcodeClient* c, const NetGhostType* type, u64 entity) {
    u32 mask = 0;
    for (u32 k = 0; k < type->desc.component_count; k++) {
        if (ecs_has(c->world, entity, type->component_ids[k])) mask |= 1u << k;
    }
    return mask;
}

// Adds the components the mask gains (their values from words) and removes those it loses.
static void components_sync(NetcodeClient* c, NetClientSlot* slot, const u32* words, u32 mask) {
    const NetGhostType* type = &c->types[slot->type];
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    u8* value = (u8*)arena_push(scratch, c->max_component_size ? c->max_component_size : 1, 16, 0);
    for (u32 k = 0; k < type->desc.component_count; k++) {
        u32 bit = 1u << k;
        if ((mask & bit) && !(slot->presence & bit)) {
            const NetComponentDesc* d = type->desc.components[k];
            memset(value, 0, d->size);
            component_write(c, d, words + type->comp_first_value[k], value);
            ecs_set(c->world, slot->entity, type->component_ids[k], value);
        } else if (!(mask & bit) && (slot->presence & bit)) {
            ecs_remove(c->world, slot->entity, type->component_ids[k]);
        }
    }
    temp_scope_end(scope);
    slot->presence = mask;
}

u64 net_client_entity_create(NetcodeClient* c, const NetGhost* ghost) {
    EcsEntity e = ecs_entity_create(c->world);
    ecs_set(c->world, e, c->ghost_component, ghost);
    const NetGhostType* type = &c->types[ghost->type];
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    u32 largest = type->desc.input ? type->desc.input->size : 0;
    for (u32 k = 0; k < type->desc.local_count; k++) {
        if (type->desc.locals[k].size > largest) largest = type->desc.locals[k].size;
    }
    u8* zeros = (u8*)arena_push(scratch, largest ? largest : 1, 16, 1);
    if (type->desc.input && type->input_id) ecs_set(c->world, e, type->input_id, zeros);
    for (u32 k = 0; k < type->desc.local_count; k++) {
        if (type->local_ids[k]) ecs_set(c->world, e, type->local_ids[k], zeros);
    }
    temp_scope_end(scope);
    return e;
}

u64 net_client_ghost_entity(NetcodeClient* c, u32 id, u32 spawn_tick) {
    if (id == 0 || id > c->max_ghosts) return 0;
    const NetClientSlot* slot = &c->slots[id];
    return slot->in_use && slot->spawn_tick == spawn_tick ? slot->entity : 0;
}

void net_client_entity_ghost(NetcodeClient* c, u64 entity, u32* id, u32* spawn_tick) {
    if (!entity || !ecs_is_alive(c->world, entity)) return;
    const NetGhost* g = (const NetGhost*)ecs_get(c->world, entity, c->ghost_component);
    if (!g || g->id == 0 || g->id > c->max_ghosts) return;
    const NetClientSlot* slot = &c->slots[g->id];
    if (!slot->in_use || slot->entity != entity) return;
    *id = g->id;
    *spawn_tick = slot->spawn_tick;
}

// Starts or stops a slot's prediction record to match whether it should be predicted; a predicted
// slot's record learns that a new server state arrived.
static void predict_update(NetcodeClient* c, u32 id) {
    NetClientSlot* slot = &c->slots[id];
    u32 want = net_client_should_predict(c, slot);
    if (want && !slot->predict_index) net_predict_add(c, id);
    if (!want && slot->predict_index) {
        net_client_saved_capture(c, id);  // what prediction showed fades into the interpolated state
        net_predict_remove(c, slot->predict_index - 1, 0);
    }
    if (slot->predict_index) c->predict->records[slot->predict_index - 1].new_state = 1;
}

void netcode_client_ghost_predict(NetcodeClient* c, u32 id, u32 predict) {
    if (id == 0 || id > c->max_ghosts || !c->slots[id].in_use) return;
    c->slots[id].override_predict = predict ? 1 : 2;
    predict_update(c, id);  // the ghost switches at once
}

void net_client_ghost_refresh(NetcodeClient* c, u32 id) {
    NetClientSlot* slot = &c->slots[id];
    if (!slot->in_use) return;
    net_client_saved_drop(c, id);
    const NetGhostType* type = &c->types[slot->type];
    if (!ecs_is_alive(c->world, slot->entity)) {
        NetGhost g = {slot->type, id, slot->spawn_tick, slot->owned};
        slot->entity = net_client_entity_create(c, &g);
        slot->presence = 0;
    }
    if (slot->fill) {
        const u32* newest = ring_state(c, slot, slot->head);
        net_client_entity_write(c, type, slot->entity, newest);
        slot->presence = state_presence(type, newest);
    }
    net_client_owned_update(c, id);
    predict_update(c, id);
}

// ---- Fading from prediction ----

void net_client_saved_drop(NetcodeClient* c, u32 id) {
    NetClientSlot* slot = &c->slots[id];
    if (!slot->saved) return;
    net_free(c->alloc, slot->saved);
    slot->saved = nullptr;
    for (u32 i = 0; i < c->fade_count; i++) {
        if (c->fade[i] != id) continue;
        c->fade[i] = c->fade[--c->fade_count];
        break;
    }
}

void net_client_saved_capture(NetcodeClient* c, u32 id) {
    net_client_saved_drop(c, id);
    NetClientSlot* slot = &c->slots[id];
    const NetGhostType* type = &c->types[slot->type];
    if (c->fade_count == c->fade_capacity) {
        u32 cap = c->fade_capacity ? 2 * c->fade_capacity : 16;
        u32* grown = (u32*)net_alloc(c->alloc, 4ull * cap);
        if (!grown) return;
        if (c->fade_count) memcpy(grown, c->fade, 4ull * c->fade_count);
        net_free(c->alloc, c->fade);
        c->fade = grown;
        c->fade_capacity = cap;
    }
    u8* saved = (u8*)net_alloc(c->alloc, 2ull * type->state_bytes);
    if (!saved) return;
    u32 presence = 0;
    for (u32 k = 0; k < type->desc.component_count; k++) {
        const void* value = ecs_get(c->world, slot->entity, type->component_ids[k]);
        if (!value) continue;
        presence |= 1u << k;
        memcpy(saved + type->state_offsets[k], value, type->desc.components[k]->size);
    }
    memcpy(saved, &presence, 4);
    slot->saved = saved;
    slot->hold = 1;
    slot->elapsed = 0;
    c->fade[c->fade_count++] = id;
}

static f32 fade_weight(const NetcodeClient* c, const NetClientSlot* slot) {
    const f32 T = c->smoothing_time > 0 ? c->smoothing_time : 0.25f;
    return slot->saved ? powf(0.01f, slot->elapsed / T) : 0.0f;
}

void net_client_fade_update(NetcodeClient* c, f32 dt) {
    for (u32 i = 0; i < c->fade_count;) {
        NetClientSlot* slot = &c->slots[c->fade[i]];
        if (!slot->hold) slot->elapsed += dt;
        if (fade_weight(c, slot) < 0.001f) {
            net_client_saved_drop(c, c->fade[i]);  // the last one moved here: look at i again
            continue;
        }
        i++;
    }
}

// ---- Owned-input list ----

void net_client_owned_update(NetcodeClient* c, u32 id) {
    NetClientSlot* slot = &c->slots[id];
    u32 belongs = slot->in_use && slot->owned && slot->type < c->type_count && c->types[slot->type].desc.input;
    if (belongs && !slot->owned_index) {
        if (net_client_owned_add(c, id, slot->spawn_tick, slot->type, slot->entity)) slot->owned_index = c->owned_count;
    } else if (!belongs && slot->owned_index) {
        u32 at = slot->owned_index - 1;
        net_free(c->alloc, c->owned[at].ticks);
        c->owned[at] = c->owned[--c->owned_count];
        if (at < c->owned_count) c->slots[c->owned[at].id].owned_index = at + 1;
        slot->owned_index = 0;
    } else if (belongs) {
        NetClientOwned* o = &c->owned[slot->owned_index - 1];
        o->entity = slot->entity;
        o->spawn_tick = slot->spawn_tick;
    }
}

// ---- Settle and commit ----

void net_client_job_settle(NetcodeClient* c, NetClientJob* job, u32 lane) {
    NetClientSlot* slot = &c->slots[job->id];
    const NetGhostType* type = &c->types[job->type];
    u32 now = slot->in_use && !job->replace && (!job->create || job->owned == slot->owned) &&
              net_client_state_settles_now(c, slot, type, state_presence(type, job->row));
    if (now) {
        if (slot->values) ring_push(slot, type->value_count, c->applying_tick, job->row);  // job->type is the slot's
        if (slot->predict_index) c->predict->records[slot->predict_index - 1].new_state = 1;
        return;
    }
    job->deferred = 1;
    // Lanes past the array count into the first one, beside it.
    std::atomic_ref<u32>(c->deferred_counts[lane < NET_CLIENT_LANES ? lane : 0])
        .fetch_add(1, std::memory_order_relaxed);
}

static void slot_fill(NetcodeClient* c, NetClientSlot* slot, const NetClientJob* job) {
    slot->spawn_tick = job->spawn_tick;
    slot->type = job->type;
    slot->owned = job->owned;
    slot->in_use = 1;
    slot->values = net_client_ring_take(c, job->type);
    slot->head = slot->fill = slot->steps = 0;
    NetGhost g = {job->type, job->id, job->spawn_tick, job->owned};
    // An owned ghost takes over the entity the game predicted for it, when one is near its spawn tick.
    u64 e = job->owned ? net_predict_adopt(c, job->id, job->type, job->spawn_tick) : 0;
    if (e) {
        ecs_set(c->world, e, c->ghost_component, &g);
        slot->entity = e;
        slot->presence = entity_presence(c, &c->types[job->type], e);
        return;
    }
    e = net_field_take_entity(c, job->id, job->type, job->spawn_tick);
    if (e) {
        ecs_set(c->world, e, c->ghost_component, &g);
    } else if (c->spawn) {
        e = c->spawn(c->spawn_user, c->world, &g, state_presence(&c->types[job->type], job->row));
    } else {
        e = net_client_entity_create(c, &g);
    }
    slot->entity = e;
    slot->presence = entity_presence(c, &c->types[job->type], e);
}

void net_client_slot_create(NetcodeClient* c, u32 id, u32 type, u32 spawn_tick, u32 owned, u32* newest) {
    NetClientJob job = {};
    job.id = id;
    job.type = type;
    job.spawn_tick = spawn_tick;
    job.owned = owned;
    job.row = newest;
    slot_fill(c, &c->slots[id], &job);
}

void net_client_commit(NetcodeClient* c) {
    u32 deferred = 0;
    for (u32 lane = 0; lane < NET_CLIENT_LANES; lane++) deferred += c->deferred_counts[lane];
    for (u32 i = 0; deferred && i < c->job_count; i++) {  // none deferred: no job to look at
        // Handed over, a record read straight into its ring made no job.
        if (c->handed && !(c->deferred_marks[i / NET_JOB_CHUNK] >> (i % NET_JOB_CHUNK) & 1)) continue;
        NetClientJob* job = &c->jobs[i];
        if (!job->deferred) continue;
        NetClientSlot* slot = &c->slots[job->id];
        if (job->replace) net_client_slot_release(c, job->id);
        if (!slot->in_use) slot_fill(c, slot, job);
        if (job->create && job->owned != slot->owned) {
            slot->owned = job->owned;
            NetGhost* g = (NetGhost*)ecs_get(c->world, slot->entity, c->ghost_component);
            if (g) {
                NetGhost changed = *g;
                changed.owner = job->owned;  // on a client: 1 when this client owns the ghost
                ecs_set(c->world, slot->entity, c->ghost_component, &changed);
            }
        }
        net_client_ring_push(c, slot, c->applying_tick, job->row);
        u32 mask = state_presence(&c->types[slot->type], job->row);
        if (mask != slot->presence) components_sync(c, slot, job->row, mask);
        net_client_owned_update(c, job->id);
        predict_update(c, job->id);
    }
    if (c->current_from_block) return;
    // The acknowledgement: the applied tick and, bit k, the tick k + 1 before it.
    const u32 t = c->applying_tick;
    if (c->acked_tick) {
        i32 n = net_tick_distance(t, c->acked_tick);
        if (n > 0) net_ack_window_shift(c->acked_window, n > 129 ? 129 : (u32)n, 1);
    }
    c->acked_tick = t;
    c->newest_snapshot_tick = t;
    if (c->timing_present) {
        c->feedback_valid = 1;
        c->feedback = c->timing;
    }
    c->counters[NET_CLIENT_APPLIED]++;
}

// ---- Release and reset ----

void net_client_slot_release(NetcodeClient* c, u32 id) {
    NetClientSlot* slot = &c->slots[id];
    if (!slot->in_use) return;
    if (c->recorder) net_recorder_capture(c->recorder, id);  // a keyframe being built keeps it
    // Removing the prediction record clears predict_index, which the far field asks before adopting.
    const u32 predicted = slot->predict_index != 0;
    if (predicted) net_predict_remove(c, slot->predict_index - 1, 0);
    net_client_saved_drop(c, id);
    if ((predicted || !net_field_adopt_entity(c, id)) && slot->entity && ecs_is_alive(c->world, slot->entity))
        ecs_entity_destroy(c->world, slot->entity, "netcode release");
    ring_give(c, slot->type, slot->values);
    slot->in_use = 0;
    net_client_owned_update(c, id);
    memset(slot, 0, sizeof(*slot));
}

void net_client_reset_ghosts(NetcodeClient* c) {
    for (u32 id = 1; id <= c->max_ghosts; id++) {
        NetClientSlot* slot = &c->slots[id];
        if (!slot->in_use) continue;
        if (!slot->scene_bound) {
            net_client_slot_release(c, id);
            continue;
        }
        if (slot->predict_index) net_predict_remove(c, slot->predict_index - 1, 0);
        net_client_saved_drop(c, id);
        ring_give(c, slot->type, slot->values);  // a scene's entity outlives its slot
        slot->in_use = 0;
        net_client_owned_update(c, id);
        memset(slot, 0, sizeof(*slot));
    }
    for (u32 i = 0; i < c->scene_count; i++) c->scenes[i].bound = 0;
    if (c->predict) c->predict->previous = 0;
    c->acked_tick = 0;
    c->acked_window[0] = c->acked_window[1] = 0;
    c->current.length = 0;
    c->current.tick = 0;
    c->pending_count = 0;
    c->fragments.count = 0;
}

void net_client_resync(NetcodeClient* c) {
    if (c->resync_requested) {
        QV_LOG_WARN("netcode", "netcode: the server asked for a resync at snapshot %; resynchronizing every ghost",
                    c->current.tick);
    } else {
        QV_LOG_WARN("netcode", "netcode: snapshot % failed to decode; resynchronizing every ghost", c->current.tick);
    }
    c->resync_requested = 0;
    net_client_reset_ghosts(c);
    c->epoch = (u8)(c->epoch + 1);
    c->time = {};
    c->feedback_valid = 0;
    c->feedback = 0;
    c->newest_snapshot_tick = 0;
    c->resyncs++;
}

// ---- Queries ----

static const NetClientSlot* live_slot(const NetcodeClient* c, u32 id) {
    if (id == 0 || id > c->max_ghosts || !c->slots[id].in_use) return nullptr;
    return &c->slots[id];
}

static u32 component_index(const NetGhostType* type, const NetComponentDesc* component) {
    for (u32 k = 0; k < type->desc.component_count; k++) {
        if (type->desc.components[k] == component) return k;
    }
    return NET_NO_COMPONENT;
}

// The index of the component in the slot's type when the state holds it, else NET_NO_COMPONENT.
static u32 state_component(const NetcodeClient* c, u32 id, const NetComponentDesc* component, const u32* words) {
    const NetGhostType* type = &c->types[c->slots[id].type];
    u32 k = component_index(type, component);
    return k != NET_NO_COMPONENT && ((state_presence(type, words) >> k) & 1) ? k : NET_NO_COMPONENT;
}

static u32 ghost_read(NetcodeClient* c, u32 id, const NetComponentDesc* component, const u32* words, u32 tick,
                      void* out, u32* out_tick) {
    const NetGhostType* type = &c->types[c->slots[id].type];
    u32 k = state_component(c, id, component, words);
    if (k == NET_NO_COMPONENT) return 0;
    component_write(c, component, words + type->comp_first_value[k], out);
    if (out_tick) *out_tick = tick;
    return 1;
}

u32 netcode_client_ghost_read(NetcodeClient* c, u32 id, const NetComponentDesc* component, void* out, u32* out_tick) {
    const NetClientSlot* slot = live_slot(c, id);
    if (!slot || !slot->fill) return 0;
    return ghost_read(c, id, component, ring_state(c, slot, slot->head), slot->ticks[slot->head], out, out_tick);
}

u32 netcode_client_ghost_read_at(NetcodeClient* c, u32 id, const NetComponentDesc* component, u32 tick, void* out,
                                 u32* out_tick) {
    const NetClientSlot* slot = live_slot(c, id);
    if (!slot) return 0;
    u32 at = 0;
    const u32* words = net_client_ring_at_or_before(c, slot, tick, &at);
    return words ? ghost_read(c, id, component, words, at, out, out_tick) : 0;
}

static u64 client_entity_of(void* user, u32 id, u32 spawn_tick) {
    return net_client_ghost_entity((NetcodeClient*)user, id, spawn_tick);
}

static void client_ghost_of(void* user, u64 entity, u32* id, u32* spawn_tick) {
    net_client_entity_ghost((NetcodeClient*)user, entity, id, spawn_tick);
}

NetRpcContext net_client_rpc_context(NetcodeClient* c) {
    return {c, client_ghost_of, client_entity_of};
}

u32 net_client_read_component(NetcodeClient* c, u32 id, const u32* words, const NetComponentReader* reader,
                              void* argument) {
    if (!live_slot(c, id) || !words) return 0;
    const NetGhostType* type = &c->types[c->slots[id].type];
    u32 k = state_component(c, id, reader->component, words);
    if (k == NET_NO_COMPONENT) return 0;
    NetRpcContext context = net_client_rpc_context(c);
    return reader->read(&context, words + type->comp_first_value[k], argument, type->component_ids[k]);
}

u64 netcode_client_ghost_entity(const NetcodeClient* c, u32 id) {
    const NetClientSlot* slot = live_slot(c, id);
    if (slot) return slot->entity;
    return net_field_ghost_entity(c, id);
}

// The far field's entry of an id no snapshot ghost holds, when the field is configured.
static const NetFieldGhost* far_ghost(const NetcodeClient* c, u32 id) {
    const NetFieldClient* f = c->field;
    if (!f || !f->configured || id == 0 || id > c->max_ghosts || c->slots[id].in_use) return nullptr;
    const NetFieldGhost* g = &f->ghosts[id];
    return g->owner_tile || g->in_far_chain ? g : nullptr;
}

u32 netcode_client_ghost_info(const NetcodeClient* c, u32 id, u32* out_tick) {
    if (out_tick) *out_tick = 0;
    const NetClientSlot* slot = live_slot(c, id);
    if (slot) {
        if (out_tick && slot->fill) *out_tick = slot->ticks[slot->head];
        return 1;
    }
    const NetFieldGhost* g = far_ghost(c, id);
    if (!g) return 0;
    if (g->owner_tile) {  // in a tile: the tile's version
        if (out_tick) *out_tick = c->field->rows[g->owner_tile - 1].version;
        return 2;
    }
    if (out_tick && g->coarse_count) *out_tick = g->coarse[g->coarse_head].tick;
    return 3;
}

u32 netcode_client_ghost_updates(const NetcodeClient* c, u32 id) {
    const NetClientSlot* slot = live_slot(c, id);
    if (slot) return slot->received;
    const NetFieldGhost* g = far_ghost(c, id);
    return g ? g->fine_updates + g->coarse_updates : 0;
}

// ---- Apply ----

// The interpolation pick as ring positions, with how many states from the head it looked at (the
// pick is the same for any slot of the same head and fill whose ticks there are the same).
struct InterpPick {
    u32 older, newer;  // ring positions
    u32 span;
    u32 depth;
    f32 t;
    u32 shown;  // the state a component without interpolation shows: newer once due (t >= 1), else older
};

static InterpPick interp_pick(const NetcodeClient* c, const NetClientSlot* slot, u32 tick, f32 fraction) {
    const u32 head = slot->head;
    if (slot->fill <= 1) return {head, head, 0, 0, 0.0f, head};
    for (u32 i = 0; i < slot->fill; i++) {
        u32 p = (head + NET_CLIENT_RING - i) % NET_CLIENT_RING;
        f32 e = (f32)net_tick_distance(tick, slot->ticks[p]) + fraction;
        if (e < 0) continue;
        if (i == 0) {
            u32 q = (head + NET_CLIENT_RING - 1) % NET_CLIENT_RING;
            i32 m = net_tick_distance(slot->ticks[head], slot->ticks[q]);
            f32 limit = (f32)c->time_config.extrapolate_max_ticks;
            f32 t = m > 0 ? 1.0f + (e < limit ? e : limit) / (f32)m : 1.0f;
            return {q, head, m > 0 ? (u32)m : 0, 2, t, t >= 1.0f ? head : q};
        }
        u32 n = (p + 1) % NET_CLIENT_RING;
        i32 l = net_tick_distance(slot->ticks[n], slot->ticks[p]);
        f32 t = l > 0 ? e / (f32)l : 0.0f;
        return {p, n, l > 0 ? (u32)l : 0, i + 1, t, t >= 1.0f ? n : p};
    }
    u32 oldest = (head + NET_CLIENT_RING - (slot->fill - 1)) % NET_CLIENT_RING;
    return {oldest, oldest, 0, slot->fill, 0.0f, oldest};
}

f32 net_client_interp_pick(const NetcodeClient* c, const NetClientSlot* slot, u32 tick, f32 fraction, const u32** older,
                           const u32** newer, u32* span) {
    const InterpPick pick = interp_pick(c, slot, tick, fraction);
    *older = ring_state(c, slot, pick.older);
    *newer = ring_state(c, slot, pick.newer);
    *span = pick.span;
    return pick.t;
}

// The pick as a slot's ring is checked against it (by the rows of a one-column item in registers),
// when it looked at most 4 states deep: the slot's head and fill, and the ticks it looked at in two
// 16-byte windows of the ring's ticks with the lanes it looked at (positions at to at + 3, and 28
// to 31 for the states a head below 3 wraps to).
struct PlainPick {
    u32 usable;  // 0: no pick yet, or one that looked deeper
    u32 at;
    u32 wraps;  // the second window holds some of the ticks
    u32 shown;  // InterpPick::shown
    u64 head_fill;
    __m128i ticks[2], mask[2];
};

// The last pick of an apply pass with the ticks it looked at: ghosts that received the same
// states (most of them, most frames) take it without a search.
struct PickCache {
    // The slot's head and fill (adjacent in the slot) as one word; 0 (a fill of 0, which the
    // apply never picks for) before the first pick.
    u64 head_fill;
    u32 ticks[NET_CLIENT_RING];  // ticks[m]: the tick m states before the head
    InterpPick pick;
    PlainPick plain;  // the same pick as two masked windows of ticks, when it looked at most 4 deep
};

// Two adjacent 4-byte words as one 8-byte word.
static inline u64 word_pair(const u32* words) {
    u64 v;
    __builtin_memcpy(&v, words, 8);
    return v;
}

static_assert(offsetof(NetClientSlot, fill) == offsetof(NetClientSlot, head) + 4,
              "a slot's head and fill are one word");

// The cache's pick as a PlainPick when it can be checked as one.
static void plain_pick_make(PickCache* cache) {
    PlainPick* p = &cache->plain;
    p->usable = cache->pick.depth <= 4;
    if (!p->usable) return;
    const u32 head = (u32)cache->head_fill;  // the low half
    u32 ticks[8] = {}, mask[8] = {};
    const u32 at = head >= 3 ? head - 3 : 0;
    for (u32 m = 0; m < cache->pick.depth; m++) {
        const u32 position = (head - m) % NET_CLIENT_RING;
        const u32 lane = position - at < 4 ? position - at : 4 + position - (NET_CLIENT_RING - 4);
        ticks[lane] = cache->ticks[m];
        mask[lane] = ~0u;
    }
    p->at = at;
    p->wraps = (mask[4] | mask[5] | mask[6] | mask[7]) != 0;
    p->shown = cache->pick.shown;
    p->head_fill = cache->head_fill;
    for (u32 w = 0; w < 2; w++) {
        p->ticks[w] = _mm_loadu_si128((const __m128i*)(ticks + 4 * w));
        p->mask[w] = _mm_loadu_si128((const __m128i*)(mask + 4 * w));
    }
}

// 1 when a ring's ticks hold, where the pick looked, the ticks it looked at: the window from
// `at`, and with Wraps the ring's last four positions too.
template <bool Wraps>
static inline __attribute__((always_inline)) bool plain_pick_ticks_hold(const u32* ticks, u32 at, __m128i ticks0,
                                                                        __m128i mask0, __m128i ticks1, __m128i mask1) {
    __m128i d = _mm_and_si128(_mm_xor_si128(_mm_loadu_si128((const __m128i*)(ticks + at)), ticks0), mask0);
    if (Wraps) {
        const __m128i* top = (const __m128i*)(ticks + NET_CLIENT_RING - 4);
        d = _mm_or_si128(d, _mm_and_si128(_mm_xor_si128(_mm_loadu_si128(top), ticks1), mask1));
    }
    return _mm_testz_si128(d, d);
}

// The pick lives in the cache until the next slot's.
static const InterpPick* interp_pick_cached(const NetcodeClient* c, const NetClientSlot* slot, u32 tick, f32 fraction,
                                            PickCache* cache) {
    const u32 head = slot->head;
    const u64 head_fill = word_pair(&slot->head);
    if (cache->head_fill == head_fill) {
        const PlainPick& p = cache->plain;
        if (p.usable &&
            (p.wraps ? plain_pick_ticks_hold<true>(slot->ticks, p.at, p.ticks[0], p.mask[0], p.ticks[1], p.mask[1])
                     : plain_pick_ticks_hold<false>(slot->ticks, p.at, p.ticks[0], p.mask[0], p.ticks[1], p.mask[1])))
            return &cache->pick;
        u32 m = 0;
        const u32 depth = cache->pick.depth;
        while (m < depth && slot->ticks[(head - m) % NET_CLIENT_RING] == cache->ticks[m]) m++;
        if (m == depth) return &cache->pick;
    }
    const InterpPick pick = interp_pick(c, slot, tick, fraction);
    cache->head_fill = head_fill;
    cache->pick = pick;
    for (u32 m = 0; m < pick.depth; m++) cache->ticks[m] = slot->ticks[(head - m) % NET_CLIENT_RING];
    plain_pick_make(cache);
    return &cache->pick;
}

// Rows an apply item takes: a decode chunk's worth, so both split alike (net_client_part_first).
#define NET_APPLY_ROWS NET_JOB_CHUNK

void net_client_apply_list(NetcodeClient* c) {
    c->apply_count = 0;
    if (!c->type_queries) return;
    for (u32 t = 0; t < c->type_count; t++) {
        const NetGhostType* type = &c->types[t];
        EcsIter it;
        ecs_query_iter(&it, c->type_queries[t]);
        while (ecs_query_next(&it)) {
            for (u32 first = 0; first < (u32)it.row_count; first += NET_APPLY_ROWS) {
                if (c->apply_count == c->apply_capacity) {
                    u32 cap = c->apply_capacity ? 2 * c->apply_capacity : 64;
                    auto* items = (NetClientApplyItem*)net_alloc(c->alloc, sizeof(NetClientApplyItem) * cap);
                    auto* claims = (u32*)net_alloc(c->alloc, 4ull * cap);
                    if (!items || !claims) {
                        net_free(c->alloc, items);
                        net_free(c->alloc, claims);
                        return;
                    }
                    if (c->apply_count) memcpy(items, c->apply_items, sizeof(NetClientApplyItem) * c->apply_count);
                    net_free(c->alloc, c->apply_items);
                    net_free(c->alloc, c->apply_claims);
                    c->apply_items = items;
                    c->apply_claims = claims;  // zeroed: no pass has claimed them
                    c->apply_capacity = cap;
                }
                NetClientApplyItem* item = &c->apply_items[c->apply_count++];
                item->table = it.table;
                item->entities = it.entities;
                item->ghosts = (const NetGhost*)ecs_iter_column(&it, 0);
                for (u32 k = 0; k < type->desc.component_count; k++) {
                    item->columns[k] = (u8*)ecs_iter_column(&it, (i32)k + 1);
                    item->column_index[k] = it.columns[k + 1];
                }
                item->type = t;
                item->first = first;
                item->end = first + NET_APPLY_ROWS < (u32)it.row_count ? first + NET_APPLY_ROWS : (u32)it.row_count;
            }
        }
    }
    if (++c->apply_pass == 0) {
        memset(c->apply_claims, 0, 4ull * c->apply_capacity);
        c->apply_pass = 1;
    }
}

// What apply_item needs of each component of a type, looked up once per item, not per row.
struct ApplyColumn {
    const NetComponentDesc* d;
    u32 first;    // the component's first state word
    u32 plain;    // bytes shown as the words are (no unpack or interpolation), 0 otherwise
    u32 smooths;  // can fade a correction
};

// What the rows of a one-column item read, held in locals (the column stores may alias anything).
struct PlainRows {
    const NetGhost* ghosts;
    const u64* entities;
    NetClientSlot* slots;
    u8* column;
    u32 size, bytes;  // the component's size and the bytes shown of it
    u32 type, max_ghosts;
};

static_assert(offsetof(NetGhost, id) == offsetof(NetGhost, type) + 4, "a ghost's type and id are one word");

// The rows from `row` that show the column from the pick p as they are, for live slots of the
// item's type without prediction or saved values whose ring matches p: what apply_rows does for
// them, without its other cases. Bytes is the bytes shown, 0 for r.bytes.
// Returns the first row it did not take; sets *changed when a row's bytes changed.
template <u32 Bytes, bool Wraps>
__attribute__((noinline)) static u32 plain_rows(const PlainRows& r, const PlainPick& p, u32 shown, u32 row, u32 end,
                                                u32* changed) {
    const NetGhost* g = r.ghosts + row;
    const NetGhost* const last = r.ghosts + end;
    const u64* entity = r.entities + row;
    u8* now = r.column + (u64)row * r.size;
    NetClientSlot* const slots = r.slots + 1;  // ids 1 to max_ghosts
    const u32 size = r.size, bytes = Bytes ? Bytes : r.bytes;
    // A row's type and id as one word (the id in the high half): less this one, turned by 32 bits,
    // it is id - 1 for a row of the item's type and 2^32 or more for any other type.
    const u64 type_id = ((u64)1 << 32) | r.type, max_ghosts = r.max_ghosts;
    const u32 type = (u32)type_id;  // the same register
    const u64 head_fill = p.head_fill;
    const u32 at = p.at;
    const __m128i ticks0 = p.ticks[0], mask0 = p.mask[0], ticks1 = p.ticks[1], mask1 = p.mask[1];
    u32 any = 0;
    for (; g < last; g++, entity++, now += size) {
        const u64 v = word_pair(&g->type) - type_id, index = v >> 32 | v << 32;
        if (index >= max_ghosts) break;
        NetClientSlot* slot = &slots[index];
        // The pick's fill is not 0, and a slot not in use has a fill of 0 (its release clears it):
        // a slot of the pick's head and fill is live and has states.
        if (slot->entity != *entity || word_pair(&slot->head) != head_fill) break;
        if (((u64)(slot->predict_index | (slot->type ^ type)) | (u64)(uintptr_t)slot->saved) != 0) break;
        if (!plain_pick_ticks_hold<Wraps>(slot->ticks, at, ticks0, mask0, ticks1, mask1)) break;
        const u32* words = slot->values + shown;
        if (bytes_differ(now, words, bytes)) {
            bytes_copy(now, words, bytes);
            any = 1;
        }
        // hold is left as it is: only a slot with saved values reads it, and the capture that saves
        // them sets it.
    }
    if (any) *changed = 1;
    return (u32)(g - r.ghosts);
}

// The item's rows first to end as they show; returns the components whose columns changed.
static u32 apply_rows(NetcodeClient* c, const NetClientApplyItem* item, u32 first_row, u32 end_row, u32 tick,
                      f32 fraction, u8* value, u8* other, u8* out, PickCache* cache) {
    const NetGhostType* type = &c->types[item->type];
    const u32 components = type->desc.component_count;
    const u32 value_count = type->value_count, first_value = type->first_value, all = type->all_components;
    ApplyColumn cols[NET_MAX_COMPONENTS];
    for (u32 k = 0; k < components; k++) {
        const NetComponentDesc* d = type->desc.components[k];
        const u32 bytes = 4 * d->word_count < d->size ? 4 * d->word_count : d->size;
        cols[k] = {d, type->comp_first_value[k], !d->unpack && !d->interpolate ? bytes : 0,
                   d->smoothed_fields && d->difference && d->correct};
    }
    const f32 tick_rate = (f32)(c->tick_rate ? c->tick_rate : 60);
    // A type without a presence word whose components all show their words as they are: a slot
    // without saved values shows the pick's newer state once it is due, else the older, in every
    // column the table has (the same choice the loop below makes component by component).
    u32 plain_count = 0, plain_all = !first_value;
    struct PlainColumn {
        u8* column;
        u32 size, first, bytes, bit;
    } plain[NET_MAX_COMPONENTS];
    for (u32 k = 0; plain_all && k < components; k++) {
        plain_all = cols[k].plain != 0;
        if (item->columns[k])
            plain[plain_count++] = {item->columns[k], cols[k].d->size, cols[k].first, cols[k].plain, 1u << k};
    }
    u32 changed = 0;
    const auto show_plain = [&changed](const PlainColumn& p, u32 row, const u32* words) {
        u8* now = p.column + (u64)row * p.size;
        if (bytes_differ(now, words + p.first, p.bytes)) {
            bytes_copy(now, words + p.first, p.bytes);
            changed |= p.bit;
        }
    };
    // Most types show one column: its record kept out of the array.
    const PlainColumn only = plain_count ? plain[0] : PlainColumn{};
    // Held in locals: the column stores may alias anything, which would reload them every row.
    const NetGhost* const ghosts = item->ghosts;
    const u64* const entities = item->entities;
    NetClientSlot* const slots = c->slots;
    const u32 item_type = item->type, max_ghosts = c->max_ghosts;
    for (u32 row = first_row; row < end_row; row++) {
        const NetGhost* g = &ghosts[row];
        if (g->type != item_type || g->id - 1 >= max_ghosts) continue;  // ids 1 to max_ghosts
        NetClientSlot* slot = &slots[g->id];
        // Rows no live slot holds belong to the far field.
        if (!slot->in_use || slot->entity != entities[row]) {
            if (c->field) changed |= net_field_apply_ghost(c, item, row, value);
            continue;
        }
        if (!slot->fill || slot->predict_index) continue;
        const InterpPick& pick = *interp_pick_cached(c, slot, tick, fraction, cache);
        const u32 n = slot->type == item_type ? value_count : c->types[slot->type].value_count;
        if (plain_all && !slot->saved) {
            const u32* words = slot->values + pick.shown * n;
            if (plain_count == 1)
                show_plain(only, row, words);
            else
                for (u32 m = 0; m < plain_count; m++) show_plain(plain[m], row, words);
            slot->hold = 0;
            continue;
        }
        const u32 *older = slot->values + pick.older * n, *newer = slot->values + pick.newer * n;
        const u32 span = pick.span;
        const f32 t = pick.t;
        const u32 po = first_value ? older[0] & all : all, pn = first_value ? newer[0] & all : all;
        const f32 w = slot->saved ? fade_weight(c, slot) : 0.0f;
        const u32 saved_presence = slot->saved ? *(const u32*)slot->saved : 0;
        for (u32 k = 0; k < components; k++) {
            u32 bit = 1u << k;
            if (!item->columns[k] || !((po | pn) & bit)) continue;
            const NetComponentDesc* d = cols[k].d;
            u8* now = item->columns[k] + (u64)row * d->size;
            const u32 first = cols[k].first;
            const u32 smoothed = (saved_presence & bit) && cols[k].smooths;
            if (cols[k].plain && !smoothed) {
                // Plain words shown as they are: compared and stored in place, no staging copy.
                const u32* words = (pn & bit) && (t >= 1.0f || !(po & bit)) ? newer : older;
                if (bytes_differ(now, words + first, cols[k].plain)) {
                    bytes_copy(now, words + first, cols[k].plain);
                    changed |= bit;
                }
                continue;
            }
            const f32 seconds = (f32)span / tick_rate;
            memcpy(value, now, d->size);
            if ((po & pn & bit) && d->interpolate) {
                memcpy(other, now, d->size);
                component_write(c, d, older + first, value);
                component_write(c, d, newer + first, other);
                d->interpolate(c, value, other, t, seconds, out);
                memcpy(value, out, d->size);
            } else {
                // Without an interpolation a component shows the older state until the newer is due.
                const u32* words = (pn & bit) && (t >= 1.0f || !(po & bit)) ? newer : older;
                component_write(c, d, words + first, value);
            }
            if (smoothed) {
                u8* offset = slot->saved + type->state_bytes + type->state_offsets[k];
                if (slot->hold) d->difference(slot->saved + type->state_offsets[k], value, offset);
                d->correct(value, offset, w);
            }
            if (memcmp(value, now, d->size) != 0) {
                memcpy(now, value, d->size);
                changed |= bit;
            }
        }
        slot->hold = 0;
    }
    return changed;
}

// The one column a type without a presence word shows as its words are, when the item's table has
// only that one of the type's components and all of them are shown so; NET_MAX_COMPONENTS else.
static u32 plain_column(const NetGhostType* type, const NetClientApplyItem* item) {
    if (type->first_value) return NET_MAX_COMPONENTS;
    u32 column = NET_MAX_COMPONENTS, count = 0;
    for (u32 k = 0; k < type->desc.component_count; k++) {
        const NetComponentDesc* d = type->desc.components[k];
        if (d->unpack || d->interpolate || !d->word_count || !d->size) return NET_MAX_COMPONENTS;
        if (item->columns[k]) column = k, count++;
    }
    return count == 1 ? column : NET_MAX_COMPONENTS;
}

static void apply_item(NetcodeClient* c, const NetClientApplyItem* item, u32 tick, f32 fraction, u8* value, u8* other,
                       u8* out, PickCache* cache) {
    const NetGhostType* type = &c->types[item->type];
    const u32 k = plain_column(type, item);
    u32 changed = 0;
    if (k < NET_MAX_COMPONENTS) {
        // One column: runs of rows whose slots match the cached pick go through plain_rows, the
        // rest (and the row that ends a run, which may make a new pick) through apply_rows.
        const NetComponentDesc* d = type->desc.components[k];
        const u32 bytes = 4 * d->word_count < d->size ? 4 * d->word_count : d->size;
        const u32 first = type->comp_first_value[k], value_count = type->value_count;
        const PlainRows rows = {item->ghosts, item->entities, c->slots,   item->columns[k],
                                d->size,      bytes,          item->type, c->max_ghosts};
        const PlainPick& p = cache->plain;
        u32 run_changed = 0;
        for (u32 row = item->first, end = item->end; row < end;) {
            if (p.usable) {
                const u32 shown = p.shown * value_count + first;
                if (bytes == 16)
                    row = p.wraps ? plain_rows<16, true>(rows, p, shown, row, end, &run_changed)
                                  : plain_rows<16, false>(rows, p, shown, row, end, &run_changed);
                else
                    row = p.wraps ? plain_rows<0, true>(rows, p, shown, row, end, &run_changed)
                                  : plain_rows<0, false>(rows, p, shown, row, end, &run_changed);
                if (row == end) break;
            }
            changed |= apply_rows(c, item, row, row + 1, tick, fraction, value, other, out, cache);
            row++;
        }
        if (run_changed) changed |= 1u << k;
    } else {
        changed = apply_rows(c, item, item->first, item->end, tick, fraction, value, other, out, cache);
    }
    for (u32 m = 0; m < type->desc.component_count; m++) {
        if ((changed >> m) & 1) ecs_table_mark_changed(item->table, item->column_index[m]);
    }
}

void net_client_apply(void* user, u32 lane, u32 lanes) {
    NetcodeClient* c = (NetcodeClient*)user;
    if (!c->world || !c->time.interp_tick || !c->apply_count) return;
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    const u32 size = c->max_component_size ? c->max_component_size : 1;
    u8* value = (u8*)arena_push(scratch, 3ull * size + 32, 16, 0);
    u8* other = value + size + 16;
    u8* out = other + size + 16;
    const u32 tick = c->time.interp_tick;
    f32 q = c->time.interp_frac * 65536.0f;
    const f32 fraction = (q > 0 ? (q < 65535.0f ? (f32)(u32)q : 65535.0f) : 0.0f) / 65536.0f;
    // This lane's items first, then what is left, from the last down.
    const u32 parts = c->apply_count;
    PickCache cache = {};
    for (u32 i = net_client_part_first(lane, parts, lanes); i < parts; i = net_client_part_next(i, lane, parts, lanes))
        if (net_client_part_take(c->apply_claims, i, c->apply_pass))
            apply_item(c, &c->apply_items[i], tick, fraction, value, other, out, &cache);
    for (u32 i = parts; i-- > 0;)
        if (net_client_part_take(c->apply_claims, i, c->apply_pass))
            apply_item(c, &c->apply_items[i], tick, fraction, value, other, out, &cache);
    temp_scope_end(scope);
}
