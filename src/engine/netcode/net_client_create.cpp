// The client's creation and destruction, its phase list (scan, decode and commit rounds, the frame
// step, apply), scene binding, the ID token and the reliable messages it sends.
#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_server.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define NET_DECODE_SCRATCH_WORDS 30u

// ---- The client's input source: owned ghosts' inputs from their rings ----

static u32 client_input_of(void* user, const NetGhost* ghost, u64 entity, const u8** out) {
    NetcodeClient* c = (NetcodeClient*)user;
    if (ghost->id == 0 || ghost->id > c->max_ghosts) return 0;
    const NetClientSlot* slot = &c->slots[ghost->id];
    if (!slot->in_use || slot->entity != entity || !slot->owned_index) return 0;
    *out = (const u8*)c->owned[slot->owned_index - 1].ticks;
    return 1;
}

static u32 client_count_event(void*, const NetGhost*) {
    return 0;
}

// ---- Creation ----

NetcodeClient* netcode_client_create(const NetcodeClientDesc* desc) {
    QV_ASSERTF(desc->world && desc->registry && desc->max_ghosts && desc->alloc,
               "netcode_client_create: world, registry, max_ghosts, alloc");
    QV_ASSERTF(desc->max_ghosts <= NET_MAX_GHOSTS_LIMIT, "netcode: max_ghosts % above %", desc->max_ghosts,
               NET_MAX_GHOSTS_LIMIT);
    Allocator* a = desc->alloc;
    NetcodeClient* c = (NetcodeClient*)net_alloc(a, sizeof(NetcodeClient));
    c->world = desc->world;
    c->alloc = a;
    c->registry = desc->registry;
    c->type_count = desc->registry->ghost_type_count;
    QV_ASSERTF(c->type_count >= 1 && c->type_count <= NET_MAX_GHOST_TYPES, "netcode: at most 256 ghost types");
    c->max_ghosts = desc->max_ghosts;
    c->tick_rate = desc->tick_rate ? desc->tick_rate : 60;
    c->net_interval = desc->net_interval ? desc->net_interval : 1;
    c->spawn = desc->spawn;
    c->spawn_user = desc->spawn_user;
    c->ghost_component = ecs_component_register(c->world, sizeof(NetGhost), alignof(NetGhost), "NetGhost");
    c->stable_component = ecs_component_register(c->world, 8, 8, "EcsStableId");

    c->types = (NetGhostType*)net_alloc(a, sizeof(NetGhostType) * c->type_count);
    net_ghost_types_register(c->types, desc->registry->ghost_types, c->type_count, c->world, a);
    net_codes_init(&c->codes, desc->registry, desc->codebook, desc->codebook_size, 0, a);
    net_codes_bind_types(&c->codes, c->types, c->type_count);
    c->codes_hash = net_codes_hash(&c->codes);
    for (u32 t = 0; t < c->type_count; t++) {
        const NetGhostType* type = &c->types[t];
        if (type->value_count > c->max_values) c->max_values = type->value_count;
        for (u32 k = 0; k < type->desc.component_count; k++) {
            u32 size = type->desc.components[k]->size;
            if (size > c->max_component_size) c->max_component_size = size;
        }
        if (type->desc.lag_compensation) c->lag_compensated = 1;
    }
    c->slots = (NetClientSlot*)net_alloc(a, sizeof(NetClientSlot) * ((u64)c->max_ghosts + 1));
    c->named = (u32*)net_alloc(a, 4ull * ((u64)c->max_ghosts + 1));
    // Per type the apply's query: NetGhost, then the components (optional ones optional).
    c->type_queries = (EcsQuery**)net_alloc(a, sizeof(EcsQuery*) * c->type_count);
    for (u32 t = 0; t < c->type_count; t++) {
        const NetGhostType* type = &c->types[t];
        EcsResolvedTerm terms[NET_MAX_COMPONENTS + 1];
        terms[0] = ecs_term_with((u32)c->ghost_component, ECS_ACCESS_IN);
        for (u32 k = 0; k < type->desc.component_count; k++) {
            u32 id = (u32)type->component_ids[k];
            terms[k + 1] = (type->desc.optional_components >> k) & 1 ? ecs_term_optional(id)
                                                                     : ecs_term_with(id, ECS_ACCESS_INOUT);
        }
        c->type_queries[t] = (EcsQuery*)net_alloc(a, sizeof(EcsQuery));
        ecs_query_init_resolved(c->type_queries[t], c->world, terms, (i32)type->desc.component_count + 1);
        ecs_query_track(c->type_queries[t]);
    }
    c->ring_pool = (u32***)net_alloc(a, sizeof(u32**) * c->type_count);
    c->ring_pool_count = (u32*)net_alloc(a, 4ull * c->type_count);
    c->ring_pool_capacity = (u32*)net_alloc(a, 4ull * c->type_count);

    c->time_config = net_time_config_default(desc->input_delay_ticks);
    c->history_count = desc->history_count == 0 ? 4 : desc->history_count > NET_HISTORY_MAX ? NET_HISTORY_MAX
                                                                                            : desc->history_count;
    c->view_mode = desc->view_mode;
    if (c->lag_compensated) c->views = (NetLagViewRecord*)net_alloc(a, sizeof(NetLagViewRecord) * NET_INPUT_RING);
    c->smoothing_time = desc->smoothing_time > 0 ? desc->smoothing_time : 0.25f;
    c->always_resimulate = desc->always_resimulate;
    c->world_state = desc->world_state;

    NetInputSource* source = &c->input_source;
    source->ghost_component = c->ghost_component;
    source->user = c;
    source->input_of = client_input_of;
    source->count_event = client_count_event;
    NetRpcContext mapping = net_client_rpc_context(c);
    source->ghost_of_entity = mapping.ghost_of;
    source->entity_of_ghost = mapping.entity_of;
    net_input_registry_init(c->world, source, c->types, c->type_count, c->input_systems);
    net_rpc_registry_init(&c->rpc, desc->registry->rpc_types, desc->registry->rpc_type_count, c->world, a);
    net_client_phases_init(c);
    net_predict_setup(c);
    return c;
}

void netcode_client_destroy(NetcodeClient* c) {
    if (!c) return;
    Allocator* a = c->alloc;
    if (c->recorder) net_recorder_detach(c->recorder);  // it may outlive the client
    for (u32 id = 1; id <= c->max_ghosts; id++) {
        NetClientSlot* slot = &c->slots[id];
        if (!slot->in_use) continue;
        if (!slot->scene_bound && slot->entity && ecs_is_alive(c->world, slot->entity))
            ecs_entity_destroy(c->world, slot->entity, "netcode client destroy");
        net_free(a, slot->values);
        net_free(a, slot->saved);
    }
    net_field_client_free(c);
    net_free(a, c->fade);
    net_scene_report_free(c);
    net_predict_free(c);
    net_rpc_entities_destroy(&c->rpc, c->world, c->rpc.delivered_count);
    net_rpc_registry_free(&c->rpc, a);
    net_rpc_queue_free(&c->rpc_queue, a);
    // The world keeps its input systems; they find no source and do not run.
    u32 resource = ecs_resource_find(c->world, "NetInputSource");
    if (resource && ecs_resource_ptr(c->world, resource) == &c->input_source) ecs_resource_bind(c->world, resource, nullptr);
    for (u32 t = 0; t < c->type_count; t++) {
        for (u32 i = 0; i < c->ring_pool_count[t]; i++) net_free(a, c->ring_pool[t][i]);
        net_free(a, c->ring_pool[t]);
    }
    net_free(a, c->ring_pool);
    net_free(a, c->ring_pool_count);
    net_free(a, c->ring_pool_capacity);
    net_client_messages_free(c);
    net_client_owned_free(c);
    for (u32 i = 0; i < c->scene_count; i++) net_free(a, c->scenes[i].entities);
    net_free(a, c->scenes);
    for (u32 t = 0; t < c->type_count; t++) {
        ecs_query_untrack(c->type_queries[t]);
        net_free(a, c->type_queries[t]);
    }
    net_free(a, c->type_queries);
    net_free(a, c->apply_items);
    net_free(a, c->apply_claims);
    net_free(a, c->jobs);
    net_free(a, c->job_rows);
    net_free(a, c->hands);
    net_free(a, c->groups);
    net_free(a, c->deferred_marks);
    net_free(a, c->views);
    net_free(a, c->token);
    net_free(a, c->slots);
    net_free(a, c->named);
    net_codes_free(&c->codes, a);
    net_ghost_types_free(c->types, c->type_count, a);
    net_free(a, c->types);
    net_free(a, c);
}

// ---- Phases ----

static void phase_scan(void* user, u32, u32) {
    NetcodeClient* c = (NetcodeClient*)user;
    c->decode_failed = 0;
    memset(c->deferred_counts, 0, sizeof(c->deferred_counts));
    c->pass++;
    if (c->pass == 0) c->pass = 1;
    c->scene_wait = 0;
    c->job_count = 0;
    c->record_count = 0;
    c->current.length = 0;
    c->current_from_block = c->block_count != 0;
    if (c->block_count)
        net_client_block_pop(c);
    else
        net_client_pending_pop(c);
    // Nothing queues a message during the frame, so the first round sees how many later rounds
    // can have one; the others' decode steps are planned off.
    if (c->round == 0) {
        const u32 left = c->block_count + c->pending_count;
        for (u32 r = 1; r < NET_CLIENT_ROUNDS; r++) c->decode_planned[r] = r <= left;
    }
    if (c->current.length && !net_client_scan(c)) c->decode_failed = 1;
    // On one lane the scan walks the records itself, decoding as it goes: the decode step has the
    // jobs it left. So it does on more lanes while the machine is oversubscribed (the other lanes
    // sleep at every wait and come back tens of microseconds late): every chunk is then handed
    // over before the barrier they wake at, and the decode step waits for none.
    const ThreadContext* context = tctx_current();
    const u32 lanes = context ? context->lanes : 1;
    c->walked = 0;
    if (c->current.length && !c->decode_failed && !c->scene_wait && c->record_count &&
        (lanes <= 1 || lane_oversubscribed())) {
        c->walked = 1;
        const u32 walked = net_client_walk(c, lanes);
        if (!walked) c->decode_failed = 1;
        const u32 handed = lanes > 1 && walked ? c->job_count : 0;
        std::atomic_ref<u32>(c->scan_progress).store(NET_CLIENT_SCAN_DONE | handed, std::memory_order_release);
    }
    u32 round = c->round < NET_CLIENT_ROUNDS ? c->round : NET_CLIENT_ROUNDS - 1;
    c->decode_enabled[round] = c->current.length && !c->decode_failed && !c->scene_wait &&
                               (c->walked ? c->job_count : c->record_count);
    c->round++;
}

// Takes chunk b of this pass's jobs for the calling lane: 1 when no lane had it.
static u32 chunk_take(NetcodeClient* c, u32 b) {
    return net_client_part_take(c->job_claims, b, c->pass);
}

// Chunk b of the jobs a hand-over word has published.
static void chunk_decode(NetcodeClient* c, u32 b, u32 progress, u32 lane, u32* scratch) {
    const u32 count = progress & NET_CLIENT_SCAN_DONE ? progress & ~NET_CLIENT_SCAN_DONE : progress;
    const u32 end = (b + 1) * NET_JOB_CHUNK < count ? (b + 1) * NET_JOB_CHUNK : count;
    net_client_decode_range(c, b * NET_JOB_CHUNK, end, lane, scratch);
}

// The chunks of a hand-over word: those published while the walk goes on, all of the round's once
// it ended.
static u32 chunks_published(u32 progress) {
    return progress & NET_CLIENT_SCAN_DONE ? ((progress & ~NET_CLIENT_SCAN_DONE) + NET_JOB_CHUNK - 1) / NET_JOB_CHUNK
                                           : progress / NET_JOB_CHUNK;
}

// The main lane walks the records into jobs while the other lanes decode them. Each lane has the
// chunks net_client_part_first gives it, as the apply gives it rows, so where the ghosts' rows
// follow their ids a lane decodes the slots and rings it reads and writes in the apply and in the
// last frame: the others take theirs as the walk hands each over, the main lane its few, the last,
// when the walk ends. A lane done with its share takes chunks left over, from the last one
// handed over down (a lane asleep holds nothing up). A walk that failed ends the hand-over at
// once: chunks already decoded stand as the one-lane walk, which decodes as it goes, leaves its
// records before a fault. After a walk in the scan (one lane, or an oversubscribed machine) every
// chunk is there at once.
static void phase_decode(void* user, u32 lane, u32 lanes) {
    NetcodeClient* c = (NetcodeClient*)user;
    u32 scratch[NET_DECODE_SCRATCH_WORDS];
    std::atomic_ref<u32> progress(c->scan_progress);
    // Every record is a job once there is more than one lane; the walk may end sooner.
    const u32 parts = (c->record_count + NET_JOB_CHUNK - 1) / NET_JOB_CHUNK;
    u32 p = 0;
    if (lane == 0) {
        c->decode_lanes = lanes;
        if (lanes <= 1) {  // the jobs the walk left
            if (c->walked || net_client_walk(c, 1))
                net_client_decode_range(c, 0, c->job_count, 0, scratch);
            else
                c->decode_failed = 1;
            return;
        }
        if (!c->walked) {
            const u32 walked = net_client_walk(c, lanes);
            if (!walked) std::atomic_ref<u32>(c->decode_failed).store(1, std::memory_order_relaxed);
            lane_signal_set(&c->scan_progress, NET_CLIENT_SCAN_DONE | (walked ? c->job_count : 0),
                            &c->scan_sleepers);
        }
        p = progress.load(std::memory_order_acquire);
    }
    for (u32 b = net_client_part_first(lane, parts, lanes); b < parts;
         b = net_client_part_next(b, lane, parts, lanes)) {
        while (!(p & NET_CLIENT_SCAN_DONE) && chunks_published(p) <= b) {
            lane_wait(&c->scan_progress, p, &c->scan_sleepers, "netcode walk hand-over");
            p = progress.load(std::memory_order_acquire);
        }
        if (b >= chunks_published(p)) break;
        if (chunk_take(c, b)) chunk_decode(c, b, p, lane, scratch);
    }
    for (;;) {
        for (u32 b = chunks_published(p); b-- > 0;)
            if (chunk_take(c, b)) chunk_decode(c, b, p, lane, scratch);
        if (p & NET_CLIENT_SCAN_DONE) return;
        lane_wait(&c->scan_progress, p, &c->scan_sleepers, "netcode walk hand-over");
        p = progress.load(std::memory_order_acquire);
    }
}

static void phase_commit(void* user, u32, u32) {
    NetcodeClient* c = (NetcodeClient*)user;
    // Behind the barrier that ended the round's decode step: no lane looks at the hand-over again
    // before the next round's.
    c->scan_progress = 0;
    if (!c->current.length || c->scene_wait) return;
    if (!c->decode_failed) {
        net_client_commit(c);
        return;
    }
    // The jobs a failed round wrote name their slots as the walk did, decoded or not.
    for (u32 i = 0; i < c->job_count; i++) c->slots[c->handed ? c->hands[i].id : c->jobs[i].id].named_tick = c->pass;
    net_client_resync(c);
}

static void phase_field(void* user, u32, u32) {
    net_field_client_phase((NetcodeClient*)user);
}

static void phase_frame(void* user, u32, u32) {
    NetcodeClient* c = (NetcodeClient*)user;
    c->current.length = 0;
    c->round = 0;
    c->frame++;
    // Received calls live one frame: those of the last frame step go now.
    u32 retire = c->rpc_previous < c->rpc.delivered_count ? c->rpc_previous : c->rpc.delivered_count;
    net_rpc_entities_destroy(&c->rpc, c->world, retire);
    c->rpc_previous = c->rpc.delivered_count;
    net_client_fade_update(c, c->dt);
    if (c->playback) return;
    netcode_client_time_step(c, c->dt, c->now_us);
    if (c->field && c->field->configured) net_field_apply_entities(c, c->field);
    net_client_apply_list(c);
    if (c->recorder) net_recorder_frame(c->recorder);
}

void net_client_phases_init(NetcodeClient* c) {
    NetPhaseItem* p = c->phases;
    for (u32 r = 0; r < NET_CLIENT_ROUNDS; r++) {
        p[3 * r] = {phase_scan, nullptr, c, nullptr, 0, "scan"};
        c->decode_planned[r] = 1;
        p[3 * r + 1] = {phase_decode, nullptr, c, &c->decode_enabled[r], 1, "decode"};
        if (r > 0) p[3 * r + 1].planned = &c->decode_planned[r];
        p[3 * r + 2] = {phase_commit, nullptr, c, nullptr, 0, "commit"};
    }
    p[12] = {phase_field, nullptr, c, nullptr, 0, "field"};
    p[13] = {phase_frame, nullptr, c, nullptr, 0, "rpc+time+apply list"};
    p[14] = {net_client_apply, nullptr, c, nullptr, 1, "apply"};
}

u32 netcode_client_phases(NetcodeClient* c, const NetPhaseItem** out) {
    *out = c->phases;
    return NET_CLIENT_PHASES;
}

void netcode_client_set_time(NetcodeClient* c, f32 dt, u64 now_us) {
    c->dt = dt;
    c->now_us = now_us;
}

void netcode_client_update(NetcodeClient* c, f32 dt, u64 now_us) {
    ThreadContext* ctx = tctx_current();
    if (!ctx || ctx->lane == 0) netcode_client_set_time(c, dt, now_us);
    net_phase_run(c->phases, NET_CLIENT_PHASES, &c->times[1]);
}

// ---- Token, reliable messages, RPCs ----

u32 netcode_client_set_token(NetcodeClient* c, const u8* bytes, u32 length) {
    if (c->hello_sent || length > NET_CLIENT_TOKEN_MAX) return 0;
    u8* copy = length ? (u8*)net_alloc(c->alloc, length) : nullptr;
    if (length && !copy) return 0;
    if (length) memcpy(copy, bytes, length);
    if (c->token) {
        memset(c->token, 0, c->token_length);
        net_free(c->alloc, c->token);
    }
    c->token = copy;
    c->token_length = length;
    return 1;
}

u32 netcode_client_reliable_next(NetcodeClient* c, u8* buffer, u32 capacity) {
    if (!c->hello_sent) {
        if (capacity < 9) return 0;
        buffer[0] = 4;
        for (u32 i = 0; i < 8; i++) buffer[1 + i] = (u8)(c->codes_hash >> (8 * i));
        c->hello_sent = 1;
        return 9;
    }
    if (!c->token_sent) {
        if (capacity < c->token_length + 1) return 0;
        buffer[0] = 5;
        if (c->token_length) memcpy(buffer + 1, c->token, c->token_length);
        c->token_sent = 1;
        return c->token_length + 1;
    }
    u32 report = net_scene_report_write(c, buffer, capacity);
    if (report) return report;
    return net_rpc_write_message(&c->rpc_queue, buffer, capacity);
}

void netcode_client_rpc(NetcodeClient* c, const NetComponentDesc* type, const void* value) {
    NetRpcContext context = net_client_rpc_context(c);
    net_rpc_push(&c->rpc_queue, &c->rpc, type, value, &context, c->alloc);
}

// ---- Scenes ----

void netcode_client_scene_add(NetcodeClient* c, u64 scene, const u64* entities, u32 count) {
    if (c->recorder)
        net_recorder_stop(c->recorder,
                          "the client added a scene: scene ghosts are bound to entities a playback does not have");
    for (u32 i = 0; i < count; i++) {
        QV_ASSERTF(ecs_get(c->world, entities[i], c->stable_component) && ecs_get(c->world, entities[i], c->ghost_component),
                   "netcode_client_scene_add: every entity needs NetGhost and EcsStableId");
    }
    if (c->scene_count == c->scene_capacity) {
        u32 cap = c->scene_capacity ? 2 * c->scene_capacity : 8;
        auto* grown = (NetClientScene*)net_alloc(c->alloc, sizeof(NetClientScene) * cap);
        if (c->scene_count) memcpy(grown, c->scenes, sizeof(NetClientScene) * c->scene_count);
        net_free(c->alloc, c->scenes);
        c->scenes = grown;
        c->scene_capacity = cap;
    }
    // Ascending by stable id, equal ids in the order given (an insertion sort keeps it stable).
    u64* sorted = (u64*)net_alloc(c->alloc, 8ull * (count ? count : 1));
    u64* keys = (u64*)net_alloc(c->alloc, 8ull * (count ? count : 1));
    for (u32 i = 0; i < count; i++) {
        u64 key = *(const u64*)ecs_get(c->world, entities[i], c->stable_component);
        u32 at = i;
        while (at > 0 && keys[at - 1] > key) {
            keys[at] = keys[at - 1];
            sorted[at] = sorted[at - 1];
            at--;
        }
        keys[at] = key;
        sorted[at] = entities[i];
    }
    net_free(c->alloc, keys);
    c->scenes[c->scene_count++] = {scene, sorted, count, 0};
}
