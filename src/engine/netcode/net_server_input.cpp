// The server's RPCs (registry, limiter, queues, receipt and sending) and its input hooks: the
// entity and ghost mappings, the input lookup, event counting, the input systems and the
// NetInputSource they read, and the per-level statistic average.
#include <math.h>
#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_server.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// ---- Input hooks ----

void net_server_ghost_of_entity(NetcodeServer* s, u64 entity, u32* id, u32* spawn_tick) {
    // When the entity is dead, carries no ghost component or fails a later test, *id and
    // *spawn_tick keep what the caller put there. Callers must preset them:
    // netcode_server_rpc_send_ghost starts both at 0 and reads id 0 as no ghost.
    if (!entity || !ecs_is_alive(s->world, entity) || !ecs_has(s->world, entity, s->ghost_component)) return;
    const NetGhost* g = (const NetGhost*)ecs_get(s->world, entity, s->ghost_component);
    if (!g || g->id == 0 || g->id > s->max_ghosts) return;
    const NetGhostRecord* r = &s->ghosts[g->id];
    // The id in the component is not enough: the record must name this same entity back and be
    // live, so a component whose ghost has ended maps to nothing.
    if (r->entity != entity || r->state != GHOST_LIVE) return;
    *id = g->id;
    *spawn_tick = r->spawn_tick;
}

// The spawn tick tells apart ghosts that held the same id one after the other. A reference to id 7
// spawned at tick 100 gives 0, meaning no entity, once id 7 belongs to a ghost spawned at tick
// 250.
u64 net_server_entity_of_ghost(NetcodeServer* s, u32 id, u32 spawn_tick) {
    if (id == 0 || id > s->max_ghosts) return 0;
    const NetGhostRecord* r = &s->ghosts[id];
    return r->state == GHOST_LIVE && r->spawn_tick == spawn_tick ? r->entity : 0;
}

// The return value and *out answer different questions. 0 means the entity takes no input here,
// and net_input_apply_row leaves its component alone; 1 with a null *out means an owned ghost
// without stored inputs, whose component is zeroed.
u32 net_server_input_of(NetcodeServer* s, const NetGhost* record, u64 entity, const u8** out) {
    *out = nullptr;
    if (record->id == 0 || record->id > s->max_ghosts || record->owner == 0) return 0;
    const NetGhostRecord* r = &s->ghosts[record->id];
    if (r->entity != entity || r->state != GHOST_LIVE) return 0;
    // The ring counts only when its last writer is the present owner. After a change of owner it
    // still holds the former owner's inputs, until the new owner's first accepted history clears
    // it in net_server_receive_commands.
    if (r->input_owner == record->owner) *out = (const u8*)net_ghost_input_ring(s, record->id);
    return 1;
}

// Owners are stored as connection row + 1, so owner 3 counts in the block that starts at 2 *
// NET_RPC_STATS. The owner is returned even when nothing could be counted.
u32 net_server_count_event(NetcodeServer* s, const NetGhost* record) {
    u32 owner = record->owner;
    if (owner == 0 || owner > s->max_connections || !s->rpc) return owner;
    u64* stat = &s->rpc->limiter.stats[(u64)(owner - 1) * NET_RPC_STATS + NET_RPC_STAT_EVENTS];
    // The input systems are defined with ecs_schedule_multi, so ghosts of one owner may be counted
    // at the same moment. Relaxed order is enough because only the sum matters.
    std::atomic_ref<u64>(*stat).fetch_add(1, std::memory_order_relaxed);
    return owner;
}

// This adapter and the three after it give the server's functions the void* form that the input
// source calls through. Their user pointer must be the NetcodeServer itself, never an
// RpcConnectionView.
static u32 source_input_of(void* user, const NetGhost* record, u64 entity, const u8** out) {
    return net_server_input_of((NetcodeServer*)user, record, entity, out);
}

static u32 source_count_event(void* user, const NetGhost* record) {
    return net_server_count_event((NetcodeServer*)user, record);
}

static void source_ghost_of(void* user, u64 entity, u32* id, u32* spawn_tick) {
    net_server_ghost_of_entity((NetcodeServer*)user, entity, id, spawn_tick);
}

static u64 source_entity_of(void* user, u32 id, u32 spawn_tick) {
    return net_server_entity_of_ghost((NetcodeServer*)user, id, spawn_tick);
}

// The caller provides type_count entries in out, and each ends as a system index or -1. The
// resource is looked up by name before it is declared, so a second call on the same world rebinds
// it, and the last source bound is the one the systems read.
void net_input_registry_init(EcsWorld* world, NetInputSource* source, const NetGhostType* types, u32 type_count,
                             i32* out) {
    u32 id = ecs_resource_find(world, "NetInputSource");
    if (!id) id = ecs_resource_declare(world, "NetInputSource");
    ecs_resource_bind(world, id, source);
    for (u32 t = 0; t < type_count; t++) {
        out[t] = -1;
        const NetComponentDesc* in = types[t].desc.input;
        if (!in || !in->body) continue;
        // The body is the system's key: types sharing an input find the system already defined.
        const EcsQueryTerm terms[3] = {
            {sizeof(NetGhost), alignof(NetGhost), "NetGhost", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_COMPONENT},
            {in->size, in->align, in->name, ECS_ACCESS_INOUT, ECS_OP_AND, ECS_TERM_COMPONENT},
            {0, 0, "NetInputSource", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_RESOURCE}};
        // The order of the terms is a contract with net_input_apply, which reads column 0 as
        // NetGhost, column 1 as the input component and resource 0 as the source.
        const EcsSystem* system = ecs_system_define(world, in->body, terms, 3, ecs_schedule_multi, 0, in->name);
        out[t] = system ? system->index : -1;
    }
}

// The world receives the address of s->input_source, so the server must stay in place until the
// unbind. The tick is copied in as it stands now, and net_input_apply does nothing while it is 0.
void net_server_input_source_bind(NetcodeServer* s) {
    s->input_source = {s->ghost_component, s->input_tick, 0,
                       s,                  source_input_of, source_count_event,
                       source_ghost_of,    source_entity_of};
    // A repeated bind keeps the array and only fills it again.
    if (!s->input_systems) s->input_systems = (i32*)net_alloc(s->alloc, 4ull * s->type_count);
    net_input_registry_init(s->world, &s->input_source, s->types, s->type_count, s->input_systems);
}

void net_server_input_source_unbind(NetcodeServer* s) {
    u32 id = ecs_resource_find(s->world, "NetInputSource");
    // Another server may have bound its own source to this world since, and that one must stay.
    // With a null resource net_input_apply returns before it touches a row.
    if (id && ecs_resource_ptr(s->world, id) == &s->input_source) ecs_resource_bind(s->world, id, nullptr);
    net_free(s->alloc, s->input_systems);
    s->input_systems = nullptr;
}

// Sums over the lanes come before the division, so a lane weighs by its ghosts: 100 over 10 ghosts
// and 20 over 30 give 120 / 40 = 3. No ghosts at all give 0.
f64 net_level_average(const NetcodeServer* s, u32 level) {
    if (level >= 4) return 0;
    u64 squares = 0, ghosts = 0;
    for (u32 l = 0; l < NET_MAX_LANES; l++) {
        squares += s->tiles.stats[l].squares[level];
        ghosts += s->tiles.stats[l].counts[level];
    }
    return ghosts ? (f64)squares / (f64)ghosts : 0.0;
}

// ---- The server's RPCs ----

// What a connection's RPCs may name: a ghost the connection was sent and still holds, in its known
// set or, in chunk mode, in a chunk of the ghost's region that has gone out to it (the chunk carries
// the ghost then, and the known set no longer does). Any other id, guessed or stale, reads as no
// entity, so a client learns nothing of ghosts kept from it.
struct RpcConnectionView {
    // Lives on the stack of net_server_rpc_receive and is valid only during that call.
    NetcodeServer* server;
    u32 row;
};

// Maps straight through: the connection's known set limits only the other direction, from an id
// the client names to an entity.
static void rpc_ghost_of_known(void* user, u64 entity, u32* id, u32* spawn_tick) {
    net_server_ghost_of_entity(((const RpcConnectionView*)user)->server, entity, id, spawn_tick);
}

static u64 rpc_entity_of_known(void* user, u32 id, u32 spawn_tick) {
    const RpcConnectionView* v = (const RpcConnectionView*)user;
    const NetcodeServer* s = v->server;
    const NetServerConnection* c = &s->connections[v->row];
    i32 at = net_known_find(&c->known, id);
    // An entry still in state NET_KNOWN_NEW does not count as held.
    u32 holds = at >= 0 && c->known.entries[at].state != NET_KNOWN_NEW;
    if (!holds && s->chunk_mode && s->tiles.ghost_key && id != 0 && id <= s->max_ghosts) {
        // ghost_key stores the key plus 1, so that 0 can mean no region; the lookup takes the 1
        // off again.
        u32 key = s->tiles.ghost_key[id];
        const NetConnChunk* chunk = key ? net_conn_find_chunk(c, key - 1, id) : nullptr;
        holds = chunk && chunk->last_sent != 0;
    }
    // A held id still has to match the spawn tick, so a reference to an earlier ghost of that id
    // gives 0.
    return holds ? net_server_entity_of_ghost(v->server, id, spawn_tick) : 0;
}

void net_rpc_server_create(NetcodeServer* s, const NetcodeRegistry* reg) {
    NetRpcServer* r = (NetRpcServer*)net_alloc(s->alloc, sizeof(NetRpcServer));
    // The registry comes first because the limiter is set up from it.
    net_rpc_registry_init(&r->registry, reg->rpc_types, reg->rpc_type_count, s->world, s->alloc);
    net_rpc_limiter_init(&r->limiter, &r->registry, s->max_connections, s->alloc);
    r->queues = (NetRpcQueue*)net_alloc(s->alloc, sizeof(NetRpcQueue) * s->max_connections);
    r->waiting_full = (u8*)net_alloc(s->alloc, s->max_connections);
    s->rpc = r;
}

void net_rpc_server_destroy(NetcodeServer* s) {
    NetRpcServer* r = s->rpc;
    if (!r) return;
    // Each queue's own memory goes before the array that holds the queues. Clearing s->rpc at the
    // end makes a second destroy, and the other calls that test it, do nothing.
    for (u32 c = 0; c < s->max_connections; c++) net_rpc_queue_free(&r->queues[c], s->alloc);
    net_free(s->alloc, r->queues);
    net_free(s->alloc, r->waiting_full);
    net_rpc_limiter_free(&r->limiter, s->alloc);
    net_rpc_registry_free(&r->registry, s->alloc);
    net_free(s->alloc, r);
    s->rpc = nullptr;
}

void net_rpc_server_conn_open(NetcodeServer* s, u32 row) {
    if (!s->rpc || row >= s->max_connections) return;
    net_rpc_limiter_reset(&s->rpc->limiter, row);
    // Records left from the row's previous connection must not reach the new one. Clearing
    // waiting_full lets the warning about dropped records appear once more.
    s->rpc->queues[row].used = 0;
    s->rpc->waiting_full[row] = 0;
}

void net_rpc_server_conn_close(NetcodeServer* s, u32 row) {
    if (!s->rpc || row >= s->max_connections) return;
    net_rpc_queue_free(&s->rpc->queues[row], s->alloc);
}

void net_rpc_server_tick(NetcodeServer* s, u32 tick) {
    NetRpcServer* r = s->rpc;
    if (!r) return;
    // The whole delivered_count is passed on, so code that reads those entities must have done so
    // before this tick step.
    net_rpc_entities_destroy(&r->registry, s->world, r->registry.delivered_count);
    net_rpc_limiter_tick(&r->limiter, tick);
}

// Returns 0 for an accepted message, otherwise the close code. On a server without RPCs every RPC
// message counts as malformed.
u32 net_server_rpc_receive(NetcodeServer* s, u32 row, const u8* bytes, u32 length) {
    NetRpcServer* r = s->rpc;
    if (!r) return NET_CLOSE_MALFORMED;
    RpcConnectionView view = {s, row};
    NetRpcContext context = {&view, rpc_ghost_of_known, rpc_entity_of_known};
    // Set before the receive, which is handed the limiter, so that the message is judged at the
    // server's present tick.
    r->limiter.current_tick = s->current_tick;
    return net_rpc_receive(&r->registry, s->world, bytes, length, row, &context, s->alloc, &r->limiter)
               ? 0
               : NET_CLOSE_MALFORMED;
}

u32 net_server_rpc_message(NetcodeServer* s, u32 row, u8* buffer, u32 capacity, u32* taken) {
    *taken = 0;
    // *taken is already 0 here, so a refused call can be followed by net_server_rpc_consume
    // without harm to the queue.
    if (!s->rpc || row >= s->max_connections) return 0;
    return net_rpc_message_build(&s->rpc->queues[row], buffer, capacity, taken);
}

u32 net_server_rpc_write(NetcodeServer* s, u32 row, u8* buffer, u32 capacity) {
    // Until the connection is ready its queue is left as it is; this is where records accepted by
    // netcode_server_rpc_send wait.
    if (!s->rpc || row >= s->max_connections || !s->connections[row].in_use || !s->connections[row].ready) return 0;
    return net_rpc_write_message(&s->rpc->queues[row], buffer, capacity);
}

void net_server_rpc_consume(NetcodeServer* s, u32 row, u32 taken) {
    if (s->rpc && row < s->max_connections) net_rpc_queue_consume(&s->rpc->queues[row], taken);
}

// One record, encoded once with the server's entity mapping; from the lane's arena.
static u32 rpc_server_encode(NetcodeServer* s, const NetComponentDesc* type, const void* value, Arena* arena,
                             u8** out) {
    // The server is the user here, so any live ghost can be named, whoever receives the record.
    // The buffer takes 5 bytes a word plus 20, 40 bytes for 4 words, and lasts only as long as the
    // caller's temporary scope.
    NetRpcContext context = {s, source_ghost_of, source_entity_of};
    *out = (u8*)arena_push(arena, 5ull * type->word_count + 20, 16, 0);
    return net_rpc_encode(&s->rpc->registry, type, value, &context, *out);
}

void netcode_server_rpc_send(NetcodeServer* s, u32 connection, const NetComponentDesc* type, const void* value) {
    // Connection 0xFFFFFFFF addresses every connection in use; any other value must be a valid
    // row.
    if (!s->rpc || (connection != 0xFFFFFFFFu && connection >= s->max_connections)) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u8* record;
    u32 n = rpc_server_encode(s, type, value, scope.arena, &record);
    for (u32 c = 0; c < s->max_connections; c++) {
        if ((connection != 0xFFFFFFFFu && c != connection) || !s->connections[c].in_use) continue;
        NetRpcQueue* q = &s->rpc->queues[c];
        // Records for a connection that is not ready wait, but a peer that never gets ready must not
        // make them pile up without end.
        if (!s->connections[c].ready && (u64)q->used + n > NET_RPC_WAITING_BYTES) {
            // Warns once until net_rpc_server_conn_open clears the flag. Only this record is
            // dropped: a shorter one that still fits under the limit is queued later.
            if (!s->rpc->waiting_full[c]) {
                QV_LOG_WARN("netcode", "netcode: connection % is not ready and holds % bytes of RPCs: more are dropped",
                            c, q->used);
            }
            s->rpc->waiting_full[c] = 1;
            continue;
        }
        net_bytes_append(q, record, n, s->alloc);
    }
    temp_alloc_scope_end(&scope);
}

// Offering: the record goes to a connection that holds the ghost, in its known set or, in chunk
// mode, in a chunk of the ghost's region.
struct RpcOffer {
    NetcodeServer* server;
    const u8* record;
    u32 length;
    u32 id;
    u32 key;  // tile key + 1 of the ghost, 0 for none
};

static void rpc_offer(RpcOffer* o, u32 row) {
    NetcodeServer* s = o->server;
    const NetServerConnection* conn = &s->connections[row];
    // A connection that is not ready is passed over here, whereas netcode_server_rpc_send lets the
    // record wait.
    if (!conn->in_use || !conn->ready) return;
    // An entry in any state is enough, NET_KNOWN_NEW included.
    u32 holds = net_known_find(&conn->known, o->id) >= 0;
    if (!holds && o->key) holds = net_conn_find_chunk(conn, o->key - 1, o->id) != nullptr;
    if (holds) net_bytes_append(&s->rpc->queues[row], o->record, o->length, s->alloc);
}

static void rpc_offer_visit(const SpatialPoint* p, void* user) {
    // The points of the view grid carry connection rows as their ids.
    rpc_offer((RpcOffer*)user, (u32)p->id);
}

void netcode_server_rpc_send_ghost(NetcodeServer* s, u64 entity, const NetComponentDesc* type, const void* value) {
    u32 id = 0, spawn = 0;
    if (!s->rpc) return;
    net_server_ghost_of_entity(s, entity, &id, &spawn);
    if (!id) return;
    // Has to come before view_grid_made and the no_view list are read below.
    net_server_view_grid(s);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u8* record;
    u32 n = rpc_server_encode(s, type, value, scope.arena, &record);
    RpcOffer offer = {s, record, n, id, s->chunk_mode && s->tiles.ghost_key ? s->tiles.ghost_key[id] : 0};
    const NetGhostRecord* g = &s->ghosts[id];
    // The grid only narrows the candidates, since rpc_offer tests each one again. Too wide a query
    // costs time, while too narrow a one would lose the record for a connection that holds the
    // ghost.
    if (s->types[g->type].desc.position.set && s->view_grid_made && s->spatial_active) {
        // Connections whose view centre lies within the largest view radius (and in chunk mode the
        // reach of a chunk), then those without a view.
        f32 radius = s->largest_view_radius;
        if (s->chunk_mode) {
            const SpatialGrid* rg = &s->relevance_grid;
            f32 cx = rg->extent[0] / (f32)rg->nx, cz = rg->extent[2] / (f32)rg->nz;
            // A ghost can lie a whole region diagonal away from the part of its region that a
            // viewer reaches. Cells of 3 by 4 at level 2 add 5 * 4 = 20 to the radius.
            radius += sqrtf(cx * cx + cz * cz) * (f32)(1u << s->tiles.level);
        }
        spatial_grid_query_sphere(&s->view_grid, &s->positions[3ull * id], radius, rpc_offer_visit, &offer);
        for (u32 i = 0; i < s->no_view_count; i++) rpc_offer(&offer, s->no_view[i]);
    } else {
        for (u32 c = 0; c < s->max_connections; c++) rpc_offer(&offer, c);
    }
    temp_alloc_scope_end(&scope);
}

// Points into the limiter's live counters, NET_RPC_STATS of them for the row, not at a snapshot.
const u64* netcode_server_rpc_stats(const NetcodeServer* s, u32 row) {
    return s->rpc && row < s->max_connections ? &s->rpc->limiter.stats[(u64)row * NET_RPC_STATS] : nullptr;
}
