// The runtime's two phase lists (its own items and the forwarding items that run the server's, the
// link's and the client's at their place in the frame), the server's tick step and the four
// netcode ECS systems it queues.
#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_runtime.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Lays a frame out as two ordered lists: list 0 receives and runs the client's phases, list 1 runs
// the server's phases, sends and flushes. net_runtime_tick_step belongs between them, because it
// advances the world and sets rt->ticking, which enables the server and link send items of list 1.
// Forwarded items look up their target when they run, through a NetcodeForward kept in the
// runtime. In the tick step the main lane writes shared state and the other lanes read it after a
// barrier; a thread without a thread context counts as the main lane.
static u32 on_main_lane() {
    return !tctx_current() || is_main_thread();
}
static void sync_lanes() {
    // Without a thread context there are no other lanes to wait for. With one, every lane must
    // reach the same barriers in the same order, or the lanes wait for each other forever.
    if (tctx_current()) LANE_SYNC();
}

// ---- Forwarding ----

static const NetPhaseItem* forward_target(const NetcodeForward* f) {
    // The target is looked up on each call, so a list built while the client is still null works
    // once it exists. A null result makes the item do nothing.
    const NetcodeRuntime* rt = f->runtime;
    switch (f->source) {
        case 0:
            return rt->server ? &rt->server->phases[f->index] : nullptr;
        case 1:
            return rt->link ? &rt->link->phases[f->index] : nullptr;
        case 2:
            // The link's send phases follow its three receive phases, so source 2 with index 1 is
            // link->phases[4].
            return rt->link ? &rt->link->phases[3 + f->index] : nullptr;
        default:
            return rt->client ? &rt->client->phases[f->index] : nullptr;
    }
}

static void forward_run(void* user, u32 lane, u32 lanes) {
    const NetPhaseItem* target = forward_target((const NetcodeForward*)user);
    // The target gets its own user_data; the forward record serves only to find it.
    if (target) target->run(target->user_data, lane, lanes);
}

// The client's first scan, then its plan for the later rounds' decode steps, which the forwarded
// ones read (every lane reads them after the barrier before the first round's decode).
static void forward_client_scan(void* user, u32 lane, u32 lanes) {
    forward_run(user, lane, lanes);
    NetcodeRuntime* rt = ((const NetcodeForward*)user)->runtime;
    // The copy lives in the runtime because the later decode items hold pointers into
    // client_planned from the time the list is built, whether or not a client exists then.
    if (rt->client) memcpy(rt->client_planned, rt->client->decode_planned, sizeof rt->client_planned);
}

// The forwarded item is due only if its target is, so the target's own enabled flag and condition
// apply on top of those of the wrapper.
static i32 forward_when(void* user) {
    const NetPhaseItem* target = forward_target((const NetcodeForward*)user);
    return target && net_phase_item_due(target);
}

u32 net_phase_item_due(const NetPhaseItem* item) {
    // A null enabled pointer means no switch. The switch is read before the condition, so a
    // disabled item's when function is not called.
    if (item->enabled && !*item->enabled) return 0;
    return !item->when || item->when(item->user_data);
}

u32 netcode_phase_list(NetcodeRuntime* rt, u32 list, const NetPhaseItem** out) {
    *out = rt->lists[list & 1];
    // The mask keeps any list number within the two lists.
    return rt->list_counts[list & 1];
}

// ---- The runtime's own items ----

static void host_receive_begin(void* user, u32, u32) {
    NetcodeRuntime* rt = (NetcodeRuntime*)user;
    net_host_begin(&rt->host, rt->now_us, NET_HOST_PASS_RECEIVE);
}

static void host_flush_begin(void* user, u32, u32) {
    NetcodeRuntime* rt = (NetcodeRuntime*)user;
    net_host_begin(&rt->host, rt->now_us, NET_HOST_PASS_FLUSH);
}

static void host_slots(void* user, u32 lane, u32 lanes) {
    net_host_slots(&((NetcodeRuntime*)user)->host, lane, lanes);
}

static void events_step(void* user, u32, u32) {
    NetcodeRuntime* rt = (NetcodeRuntime*)user;
    // Sends what the host has waiting after the receive slots ran, then handles the server's
    // events. The item is enabled by opened, which does not imply an active host, hence the test.
    if (rt->host_active) net_host_send(&rt->host);
    netcode_server_events(rt);
}

static void joined_step(void* user, u32, u32) {
    NetcodeRuntime* rt = (NetcodeRuntime*)user;
    u32 count = 0;
    const u32* rows = net_link_joined(rt->link, &count);
    for (u32 i = 0; i < count; i++) {
        // A row that already has an entity is skipped, so a connection does not get a second one.
        if (rows[i] < rt->max_connections && !rt->conn_entities[rows[i]])
            netcode_connection_joined(rt, rows[i], rt->conn_players[rows[i]]);
    }
}

static void flush_end_step(void* user, u32, u32) {
    NetcodeRuntime* rt = (NetcodeRuntime*)user;
    // The loopback, ICE and platform path endpoints are flushed here directly, beside the host's
    // own send. The item depends on opened and not on ticking, so they are also flushed in frames
    // without a tick.
    if (rt->host_active) net_host_send(&rt->host);
    if (rt->loop_endpoint) net_endpoint_flush(rt->loop_endpoint, rt->now_us);
    if (rt->ice_endpoint) net_endpoint_flush(rt->ice_endpoint, rt->now_us);
    for (u32 p = 0; rt->path_slots && p < rt->options.paths; p++)
        net_endpoint_flush(rt->path_slots[p].endpoint, rt->now_us);
}

static void client_receive_step(void* user, u32, u32) {
    NetcodeRuntime* rt = (NetcodeRuntime*)user;
    // Packets are pumped before the client is given the frame's time. The two tests are separate:
    // the pump needs a live connection, the time only a client.
    if (rt->client_live) net_client_receive_pump(rt);
    if (rt->client) netcode_client_set_time(rt->client, rt->dt, rt->now_us);
}

static void client_flush_step(void* user, u32, u32) {
    NetcodeRuntime* rt = (NetcodeRuntime*)user;
    // A client that has failed sends nothing more, even while its endpoint is still up.
    if (rt->client_endpoint_up && rt->client_state != NETCODE_FAILED)
        net_endpoint_flush(&rt->client_endpoint, rt->now_us);
}

// ---- Building ----

struct ListBuilder {
    NetcodeRuntime* rt;
    u32 list;
};

// Items run in the order they are pushed. The enabled argument is a pointer that is read whenever
// the item is checked, so a flag can change from frame to frame without rebuilding the list. The
// returned item lets the caller replace its run function or user data.
static NetPhaseItem* list_push(ListBuilder* b, const char* name, NetPhaseRunFn* run, const i32* enabled, u32 wide) {
    NetcodeRuntime* rt = b->rt;
    QV_ASSERTF(rt->list_counts[b->list] < NETCODE_PHASES_MAX, "netcode: phase lists past their capacity");
    NetPhaseItem* item = &rt->lists[b->list][rt->list_counts[b->list]++];
    *item = NetPhaseItem{run, nullptr, rt, enabled, wide, name};
    return item;
}

static NetPhaseItem* list_forward(ListBuilder* b, const char* name, u32 source, u32 index, const i32* enabled,
                                  u32 wide) {
    NetcodeRuntime* rt = b->rt;
    QV_ASSERTF(rt->forward_count < NETCODE_PHASES_MAX, "netcode: phase lists past their capacity");
    // The record sits in the runtime's fixed array, so the address stored in user_data stays valid
    // after the builder is gone.
    NetcodeForward* f = &rt->forwards[rt->forward_count++];
    *f = NetcodeForward{rt, source, index};
    NetPhaseItem* item = list_push(b, name, forward_run, enabled, wide);
    item->when = forward_when;
    item->user_data = f;
    return item;
}

// Four rounds of scan, decode and commit, then three closing phases, 15 in all. The order must
// match the client's phases array, because one index selects both the name and the target.
static const char* const k_client_names[NET_CLIENT_PHASES] = {
    "scan",   "decode", "commit", "scan",   "decode", "commit", "scan",
    "decode", "commit", "scan",   "decode", "commit", "field",  "rpc+time+apply list",
    "apply"};

// Expects empty lists, since it appends to the counts it finds. The server must exist with its
// phases filled in by now: their names and wide flags are copied here, and a null server leaves
// its items out altogether.
void net_runtime_phases_build(NetcodeRuntime* rt) {
    const u32 serves = rt->server != nullptr;
    const u32 plays = rt->role == NETCODE_CLIENT || rt->role == NETCODE_HOST;
    ListBuilder a = {rt, 0};
    if (serves) {
        // The order is a dependency chain: datagrams are received, then turned into events, then
        // the link reads and merges, and only then are joined connections given entities.
        list_push(&a, "host begin", host_receive_begin, &rt->host_active, 0);
        list_push(&a, "host slots", host_slots, &rt->host_active, 1);
        list_push(&a, "events", events_step, &rt->opened, 0);
        list_forward(&a, "link begin", 1, 0, &rt->opened, 0);
        list_forward(&a, "link receive", 1, 1, &rt->opened, 1);
        list_forward(&a, "link merge", 1, 2, &rt->opened, 0);
        list_push(&a, "joined", joined_step, &rt->opened, 0);
    }
    if (rt->role == NETCODE_BOTS) list_push(&a, "bots", netcode_bots_step, &rt->bots_started, 1);
    if (plays) {
        list_push(&a, "client receive", client_receive_step, &rt->client_present, 0);
        // Rounds count as planned until the first scan has copied the client's real plan over
        // these values.
        for (u32 r = 0; r < NET_CLIENT_ROUNDS; r++) rt->client_planned[r] = 1;
        for (u32 i = 0; i < NET_CLIENT_PHASES; i++) {
            // The decode steps (1, 4, 7 and 10) and the final apply (14) run on all lanes; the
            // rest run on one.
            const u32 wide = (i < 12 && i % 3 == 1) || i == 14;
            NetPhaseItem* item = list_forward(&a, k_client_names[i], 3, i, &rt->client_present, wide);
            // Replaces the plain forward, because the first scan must also publish the plan.
            if (i == 0) item->run = forward_client_scan;
            // Index 4 reads plan 1, index 7 plan 2 and index 10 plan 3. The first round's decode,
            // index 1, has no plan to wait for.
            if (wide && i < 12 && i > 1) item->planned = &rt->client_planned[i / 3];
        }
    }
    ListBuilder b = {rt, 1};
    if (serves) {
        for (u32 i = 0; i < NET_SERVER_PHASES; i++) {
            const NetPhaseItem* own = &rt->server->phases[i];
            list_forward(&b, own->name, 0, i, &rt->ticking, own->wide);
        }
        list_forward(&b, "link send begin", 2, 0, &rt->ticking, 0);
        list_forward(&b, "snapshots", 2, 1, &rt->ticking, 1);
        list_forward(&b, "send", 2, 2, &rt->ticking, 1);
        list_push(&b, "flush begin", host_flush_begin, &rt->host_active, 0);
        list_push(&b, "flush slots", host_slots, &rt->host_active, 1);
        list_push(&b, "flush end", flush_end_step, &rt->opened, 0);
    }
    // On a host this puts the client's flush after the server's.
    if (plays) list_push(&b, "client flush", client_flush_step, &rt->client_present, 0);
}

// ---- ECS records and systems ----

void net_runtime_ids(NetcodeRuntime* rt) {
    EcsWorld* w = rt->server_world;
    // Component ids belong to one world, so they are registered again only when the runtime has a
    // different one.
    if (rt->ids_world == w->id) return;
    rt->connection_id = ecs_component_register(w, sizeof(NetConnection), alignof(NetConnection), "NetConnection");
    rt->joined_id = ecs_component_register(w, 1, 1, "NetConnectionJoined");
    rt->left_id = ecs_component_register(w, 1, 1, "NetConnectionLeft");
    rt->view_id = ecs_component_register(w, sizeof(NetView), alignof(NetView), "NetView");
    rt->ids_world = w->id;
}

static NetcodeRuntime* run_runtime(EcsRun* run) {
    // The resource is the address of a stored runtime pointer, hence the double indirection and
    // the size and alignment of 8 in the NetcodeSelf term. Systems that get null here do nothing.
    return run->resource_count > 0 && run->resources[0] ? *(NetcodeRuntime**)run->resources[0] : nullptr;
}

static void system_drop_owned(EcsRun* run) {
    NetcodeRuntime* rt = run_runtime(run);
    const NetGhost* ghosts = (const NetGhost*)ecs_iter_column(run, 0);
    if (!rt || !ghosts) return;
    for (i32 i = 0; i < run->row_count; i++) {
        // An owner is a connection row plus one, with 0 for a ghost nobody owns: owner 3 tests
        // conn_left[2]. The upper bound keeps a stray owner from reading past the array.
        const u32 owner = ghosts[i].owner;
        if (owner && owner <= rt->max_connections && rt->conn_left[owner - 1])
            ecs_entity_destroy(run->world, run->entities[i], "netcode_drop_owned");
    }
}

static void system_views(EcsRun* run) {
    NetcodeRuntime* rt = run_runtime(run);
    const NetConnection* connections = (const NetConnection*)ecs_iter_column(run, 0);
    const NetView* views = (const NetView*)ecs_iter_column(run, 1);
    if (!rt || !connections || !views) return;
    for (i32 i = 0; i < run->row_count; i++) {
        const u32 row = connections[i].connection;
        // The entity may name a row whose connection is no longer in use, so both the range and
        // the row's state are checked before the view is set.
        if (row < rt->max_connections && rt->server->connections[row].in_use)
            netcode_server_set_view(rt->server, row, views[i].position, views[i].radius);
    }
}

static void system_joined_done(EcsRun* run) {
    // This query carries no runtime resource, so the id is obtained from the world under the same
    // name, size and alignment as in net_runtime_ids.
    const u64 joined = ecs_component_register(run->world, 1, 1, "NetConnectionJoined");
    for (i32 i = 0; i < run->row_count; i++) ecs_remove(run->world, run->entities[i], joined);
}

static void system_left_done(EcsRun* run) {
    // Queued after the game's tick function, so systems the game queues there come before the
    // entity's removal.
    for (i32 i = 0; i < run->row_count; i++) ecs_entity_destroy(run->world, run->entities[i], "netcode_left_done");
}

static void systems_define(NetcodeRuntime* rt) {
    EcsWorld* w = rt->server_world;
    // Defined once per world; the stored indices are what the tick step queues.
    if (rt->systems_world == w->id) return;
    const EcsQueryTerm self = {8, 8, "NetcodeSelf", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_RESOURCE};
    const EcsQueryTerm ghost = {sizeof(NetGhost), alignof(NetGhost), "NetGhost",
                                ECS_ACCESS_IN,    ECS_OP_AND,        ECS_TERM_COMPONENT};
    const EcsQueryTerm connection = {
        sizeof(NetConnection), alignof(NetConnection), "NetConnection", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_COMPONENT};
    const EcsQueryTerm view = {sizeof(NetView), alignof(NetView), "NetView",
                               ECS_ACCESS_IN,   ECS_OP_AND,       ECS_TERM_COMPONENT};
    const EcsQueryTerm not_left = {1, 1, "NetConnectionLeft", ECS_ACCESS_IN, ECS_OP_NOT, ECS_TERM_COMPONENT};
    const EcsQueryTerm joined = {1, 1, "NetConnectionJoined", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_COMPONENT};
    const EcsQueryTerm left = {1, 1, "NetConnectionLeft", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_COMPONENT};
    // Term order is part of the contract with the systems: ghosts are column 0 here, and
    // connection and view are columns 0 and 1 below. The resource comes last so that it does not
    // shift them.
    const EcsQueryTerm drop_terms[2] = {ghost, self};
    const EcsQueryTerm view_terms[4] = {connection, view, not_left, self};
    const EcsQueryTerm joined_terms[2] = {connection, joined};
    const EcsQueryTerm left_terms[2] = {connection, left};
    rt->systems[0] =
        ecs_system_define(w, system_drop_owned, drop_terms, 2, ecs_schedule_multi, 0, "netcode_drop_owned")->index;
    rt->systems[1] = ecs_system_define(w, system_views, view_terms, 4, ecs_schedule_multi, 0, "netcode_views")->index;
    rt->systems[2] =
        ecs_system_define(w, system_joined_done, joined_terms, 2, ecs_schedule_multi, 0, "netcode_joined_done")->index;
    rt->systems[3] =
        ecs_system_define(w, system_left_done, left_terms, 2, ecs_schedule_multi, 0, "netcode_left_done")->index;
    rt->systems_world = w->id;
}

// ---- The server's ticks ----

// Each due tick is one whole server tick: its inputs scheduled, the game's systems and the netcode's
// run for one step, the tick gathered and (but for the frame's last, which list B takes) kept in the
// history by the server's own items. Running the ticks of a frame as one flush would hand the game
// only the newest tick's inputs and keep received RPC entities alive for all of them.
void net_runtime_tick_step(NetcodeRuntime* rt) {
    const u32 main = on_main_lane();
    if (main) {
        u32 ticks = 0;
        // The frame's dt is in seconds and is converted to microseconds to match tick_us. A frame
        // may owe no tick or several, up to NETCODE_TICKS_PER_FRAME.
        if (rt->opened)
            ticks = net_time_ticks_due(&rt->clock, (f64)rt->dt * 1000000.0, rt->tick_us, NETCODE_TICKS_PER_FRAME);
        // The count goes through the runtime so that the other lanes can read it after the
        // barrier; the inner variable is set on the main lane alone.
        rt->frame_ticks = ticks;
        rt->ticking = ticks != 0;
        if (ticks) systems_define(rt);
        // Without a due tick the left flags simply wait for a later frame.
        if (ticks && rt->left_pending) ecs_system_queue(rt->server_world, rt->systems[0]);
    }
    sync_lanes();
    const u32 ticks = rt->frame_ticks;
    if (ticks && rt->left_pending) {
        // Ghosts of players who left are destroyed in a flush of their own, before any of this
        // frame's ticks. The flags are cleared only afterwards, because the system reads them
        // during the flush.
        ecs_flush(rt->server_world, 0);
        if (main) {
            memset(rt->conn_left, 0, rt->max_connections);
            rt->left_pending = 0;
        }
        sync_lanes();
    }
    // The step is fixed by the tick rate and not by the frame: at 30 ticks a second it is about
    // 0.0333 seconds, however long the frame took.
    const EcsFlushOptions step = {1.0f / (f32)rt->tick_rate, 1, 1};
    for (u32 i = 0; i < ticks; i++) {
        if (main) {
            ecs_system_queue(rt->server_world, rt->systems[1]);
            // Inputs are scheduled for the tick about to be simulated. With rt->tick at 100 and
            // two ticks due, the first pass schedules 101 and the second 102.
            net_inputs_schedule(rt->server, net_tick_add(rt->tick, 1));
            if (rt->tick_fn) rt->tick_fn(rt->tick_user, rt->server_world);
            // These two come after the game's function, so its systems are queued ahead of the
            // ones that remove the joined mark and the left entities.
            ecs_system_queue(rt->server_world, rt->systems[2]);
            ecs_system_queue(rt->server_world, rt->systems[3]);
        }
        sync_lanes();
        ecs_flush_ex(rt->server_world, &step);
        // Advanced after the flush, so systems still see the previous number while they run. The
        // barrier that follows lets all lanes pass the same tick to the server.
        if (main) rt->tick = net_tick_add(rt->tick, 1);
        sync_lanes();
        // An earlier tick is completed here by all lanes together. The last one is only gathered,
        // by the main lane, and the server's items in list 1 carry on from there; with ticks 101
        // and 102, 101 is stepped and 102 gathered.
        if (i + 1 < ticks)
            netcode_server_step(rt->server, rt->tick);
        else if (main)
            netcode_server_gather(rt->server, rt->tick);
    }
    // Holds every lane until the main lane has finished gathering, so none goes on to work that
    // reads the tick too early.
    sync_lanes();
}
