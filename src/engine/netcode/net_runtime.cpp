// The netcode runtime's lifetime: the checks and construction of netcode_init, the frame's begin
// and middle steps around the two phase lists, the state, and the shutdown order.
#include "engine/netcode/net_runtime.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/physics_dispatch/physics_shape_query.h"
#include "lib/allocator_tlsf.h"
#include "lib/crypto/crypto_util.h"
#include "lib/lane_barrier.h"
#include "lib/net/net_session.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_pipe.h"
#include "os/os_tcp.h"
#include "os/os_time.h"

// A host both serves and plays, so it passes this test and role_plays; code for either half asks
// these two instead of comparing roles.
static u32 role_serves(u32 role) {
    return (role == NETCODE_SERVER || role == NETCODE_HOST);
}
static u32 role_plays(u32 role) {
    return (role == NETCODE_CLIENT || role == NETCODE_HOST);
}
// A thread without a thread context counts as the main lane, so a program that runs no lanes still
// gets the main-lane work done.
static u32 on_main_lane() {
    return !tctx_current() || is_main_thread();
}
// A barrier: every lane has to reach the same sequence of these calls, so whether one is reached
// must not depend on which lane is running.
static void sync_lanes() {
    if (tctx_current()) LANE_SYNC();
}

// The refusals of netcode_init in their order; 1 when the descriptor may be built.
static u32 init_checks(const NetcodeDesc* d) {
    const u32 role = d->role;
    // The range test relies on NETCODE_SERVER being the lowest role and NETCODE_BOTS the highest.
    // A role added outside that span would be refused here.
    if (!d->registry || !d->alloc || role < NETCODE_SERVER || role > NETCODE_BOTS ||
        (!d->world && role != NETCODE_BOTS)) {
        QV_LOG_ERROR("netcode", "netcode_init: role, world, registry and alloc are required");
        return 0;
    }
    // A tick length of 0 would divide by zero in every clock; a rate above 1000 gives one below 1 ms.
    if (d->tick_rate > NETCODE_TICK_RATE_MAX) {
        QV_LOG_ERROR("netcode", "netcode_init: tick_rate % outside 1 to % (0 means 60)", d->tick_rate,
                     NETCODE_TICK_RATE_MAX);
        return 0;
    }
    if (role == NETCODE_BOTS) return 1;  // its own checks are the bots initialisation's
    if (!physics_is_deterministic())
        QV_LOG_WARN("netcode",
                    "netcode_init: physics built fast (qvproject.qvt physics_fp fast): physics agrees only with this "
                    "same binary, so peers of another build or platform mispredict every physics ghost; set "
                    "physics_fp deterministic");
    // The server part and the client part each take a world of their own, and on a host both exist
    // in one runtime, so sharing one world would mix server state with the player's.
    if (role == NETCODE_HOST && (!d->server_world || d->server_world == d->world)) {
        QV_LOG_ERROR("netcode", "netcode_init: a host needs its own server_world beside the player's world");
        return 0;
    }
    if (role == NETCODE_CLIENT && d->client.ticket_len == 0) {
        QV_LOG_ERROR("netcode", "netcode_init: a client needs a join ticket");
        return 0;
    }
    const NetcodeServerOptions* s = &d->server;
    const u32 serves = role_serves(role);
    if (serves && s->desc.max_connections > NETCODE_MAX_CONNECTIONS) {
        QV_LOG_ERROR("netcode", "netcode_init: max_connections % above % (the transport's session ids)",
                     s->desc.max_connections, NETCODE_MAX_CONNECTIONS);
        return 0;
    }
    if (s->local_only && (role != NETCODE_HOST || s->ice_peers || s->paths || d->clients || d->bots)) {
        QV_LOG_ERROR("netcode",
                     "netcode_init: local_only is a host with no socket: no ICE peers, paths, --clients or "
                     "--bots");
        return 0;
    }
    if (serves && s->net_interval > NET_LINK_MAX_INTERVAL) {
        QV_LOG_ERROR("netcode", "netcode_init: net_interval % above 16 (a snapshot every 16 ticks at most)",
                     s->net_interval);
        return 0;
    }
    // The limits below compare with the capacity the server will really have, so a 0 is replaced
    // by the same default server_part applies.
    const u32 capacity = s->desc.max_connections ? s->desc.max_connections : NET_DEFAULT_MAX_CONNECTIONS;
    if (d->clients && !serves) {
        QV_LOG_ERROR("netcode", "netcode_init: --clients needs a host or a server");
        return 0;
    }
    if (d->clients > capacity) {
        QV_LOG_ERROR("netcode", "netcode_init: --clients %: the server takes % players", d->clients, capacity);
        return 0;
    }
    if (d->bots && !serves) {
        QV_LOG_ERROR("netcode", "netcode_init: --bots needs a host or a server");
        return 0;
    }
    // The sum is taken in 64 bits so that two large counts cannot wrap to a small one. With room
    // for 16 players, 10 clients and 8 bots pass their own tests but are refused here as 18.
    if ((u64)d->clients + d->bots > capacity) {
        QV_LOG_ERROR("netcode", "netcode_init: --clients % and --bots %: the server takes % players", d->clients,
                     d->bots, capacity);
        return 0;
    }
    return 1;
}

// Calendar time in seconds, handed to the certificate store together with the runtime's own
// microsecond clock.
static u64 wall_seconds() {
    return os_unix_time_ms() / 1000;
}

// The server part: options, server, per-connection arrays, NetcodeSelf and the certificate store.
static u32 server_part(NetcodeRuntime* rt, const NetcodeDesc* d) {
    rt->server_world = d->role == NETCODE_HOST ? d->server_world : d->world;
    rt->options = d->server;
    const char* bind = d->server.bind_address ? d->server.bind_address : "0.0.0.0";
    const u64 bind_length = strlen(bind);
    // The runtime keeps its own copy and points the options at it, so the descriptor's string need
    // not outlive netcode_init.
    rt->bind_address = (char*)net_alloc(rt->alloc, bind_length + 1);
    memcpy(rt->bind_address, bind, bind_length);
    rt->options.bind_address = rt->bind_address;
    // Without a key from the descriptor each runtime draws a random one, so two runs do not share
    // a key unless the game supplies it.
    if (d->server.token_key)
        memcpy(rt->token_key, d->server.token_key, 32);
    else
        crypto_rng_fill(&rt->rng, rt->token_key, 32);
    // This default has to be set before the lag settings below, which take their own missing
    // interval from it.
    if (!rt->options.net_interval) rt->options.net_interval = 1;
    NetcodeServerDesc sd = d->server.desc;
    sd.world = rt->server_world;
    sd.registry = rt->registry;
    sd.alloc = rt->alloc;
    if (!sd.max_ghosts) sd.max_ghosts = NET_DEFAULT_MAX_GHOSTS;
    if (!sd.max_connections) sd.max_connections = NET_DEFAULT_MAX_CONNECTIONS;
    if (!sd.lag.tick_rate) sd.lag.tick_rate = rt->tick_rate;
    if (!sd.field.tick_rate) sd.field.tick_rate = rt->tick_rate;
    if (!sd.lag.net_interval) sd.lag.net_interval = rt->options.net_interval;
    // A codebook in the server's own descriptor wins and keeps its own size; the shared one is
    // taken only together with its size, so the pointer and length always belong together.
    if (!sd.codebook) {
        sd.codebook = d->codebook;
        sd.codebook_size = d->codebook_size;
    }
    sd.codebook_record |= d->codebook_record;
    // The completed descriptor goes back into the options, so later readers see the values in
    // force and not the zeros that asked for defaults.
    rt->options.desc = sd;
    rt->max_ghosts = sd.max_ghosts;
    rt->max_connections = sd.max_connections;
    rt->server = netcode_server_create(&sd);
    rt->conn_entities = (u64*)net_alloc(rt->alloc, 8ull * rt->max_connections);
    rt->conn_players = (u64*)net_alloc(rt->alloc, 8ull * rt->max_connections);
    rt->conn_left = (u8*)net_alloc(rt->alloc, rt->max_connections);
    if (rt->options.require_identity) {
        rt->identity = (NetIdentityConfig*)net_alloc(rt->alloc, sizeof(NetIdentityConfig));
        rt->own_identity = (u8*)net_alloc(rt->alloc, NET_IDENTITY_BYTES);
        // The server gets a pointer to this block, not a result, so the block has to outlive it:
        // server_teardown frees it after netcode_server_destroy.
        netcode_server_set_identity_verifier(rt->server, rt->identity);
    }
    // The resource holds a plain pointer to the runtime, through which code that has just the
    // world can reach it. server_teardown sets it back to null, because the world outlives the
    // runtime.
    u32 self = ecs_resource_register(rt->server_world, 8, 8, "NetcodeSelf");
    *(NetcodeRuntime**)ecs_resource_get(rt->server_world, self) = rt;
    NetCertDesc cd = d->server.cert;
    if (cd.mode == 0) cd.mode = NET_CERT_SELF_SIGNED;
    // The default name is filled in for self-signed mode alone; the other modes keep whatever
    // domain the descriptor gave, including none.
    if (cd.mode == NET_CERT_SELF_SIGNED && !cd.domain) cd.domain = "localhost";
    rt->options.cert.mode = cd.mode;
    rt->cert = net_cert_create(&cd, rt->alloc, rt->now_us, wall_seconds());
    // Nothing is undone here: netcode_init answers the 0 with netcode_shutdown, which releases
    // what this function has built so far.
    if (!rt->cert) {
        QV_LOG_ERROR("netcode", "netcode_init: the certificate store did not start");
        return 0;
    }
    return 1;
}

static void client_part(NetcodeRuntime* rt, const NetcodeDesc* d) {
    rt->client_world = d->world;
    rt->client_options = d->client;
    // The path is copied by value and the option redirected to the copy, so the caller may pass
    // one from its stack.
    if (d->client.path) {
        rt->client_path = *d->client.path;
        rt->client_path_set = 1;
        rt->client_options.path = &rt->client_path;
    }
    rt->client_codebook = d->client_codebook ? d->client_codebook : d->codebook;
    // codebook_size describes the shared codebook, so it is passed on only when the client uses
    // that one; a codebook of the client's own goes with size 0.
    rt->codebook_size = d->client_codebook ? 0 : d->codebook_size;
    rt->client_state = NETCODE_IDLE;
    const char* token = d->client.id_token;
    const u64 length = token ? strlen(token) : 0;
    // A token that is too long does not stop the join: it is logged and left out, and the client
    // goes on without it.
    if (length > NETCODE_ID_TOKEN_MAX) {
        QV_LOG_ERROR("netcode", "netcode_init: the ID token is % bytes, more than %: it is not sent", length,
                     NETCODE_ID_TOKEN_MAX);
    } else if (length) {
        rt->id_token = (char*)net_alloc(rt->alloc, length + 1);
        memcpy(rt->id_token, token, length);
        rt->id_token_length = (u32)length;
    }
    // Set in every case, so the options refer to the runtime's copy and not to the caller's
    // string, even when the token was too long to take.
    rt->client_options.id_token = rt->id_token;
}

NetcodeRuntime* net_runtime_alloc(const NetcodeDesc* d, u32 role) {
    NetcodeRuntime* rt = (NetcodeRuntime*)net_alloc(d->alloc, sizeof(NetcodeRuntime));
    rt->role = role;
    rt->alloc = d->alloc;
    rt->registry = d->registry;
    rt->tick_user = d->tick_user;
    rt->tick_rate = d->tick_rate ? d->tick_rate : 60;
    // Whole microseconds, rounded down: 60 ticks per second give 16666. The rate limit in
    // init_checks keeps this at 1000 or more.
    rt->tick_us = 1000000u / rt->tick_rate;
    rt->protocol_id = d->protocol_id;
    rt->channel = d->channel ? d->channel : 1;
    rt->now_us = os_now_ns() / 1000;
    // Seeding belongs here, before the role's parts are built, because server_part may draw its
    // token key from this generator.
    crypto_rng_seed_os(&rt->rng);
    rt->argc = d->argc;
    rt->argv = d->argv;
    rt->clients = d->clients;
    rt->dev_config = d->dev_config;
    rt->codebook_record = d->codebook_record;
    rt->bots = d->bots;
    return rt;
}

NetcodeRuntime* netcode_init(const NetcodeDesc* d) {
    if (!init_checks(d)) return nullptr;
    if (d->role == NETCODE_BOTS) return netcode_bots_init(d);
    NetcodeRuntime* rt = net_runtime_alloc(d, d->role);
    rt->tick_fn = d->tick_fn;
    rt->sim = d->sim;
    // A development configuration's profile replaces the descriptor's (it was checked when read).
    if (d->dev_config) netcode_dev_config_sim(d->dev_config, &rt->sim);
    rt->codebook = d->codebook;
    rt->error = (char*)net_alloc(rt->alloc, NETCODE_ERROR_CHARS + 1);
    rt->ice_peer = -1;
    if (d->ice_socket) {
        rt->ice_given = *d->ice_socket;
        rt->ice_given_set = 1;
    }
    // netcode_shutdown has to cope with a half-built runtime because of this path: the certificate
    // store may be missing and nothing has been opened yet.
    if (role_serves(rt->role) && !server_part(rt, d)) {
        netcode_shutdown(rt);
        return nullptr;
    }
    if (role_plays(rt->role)) client_part(rt, d);
    // A pure client joins at once with the ticket it was given. A host's player has to wait for
    // its own server to open and joins later, in host_self_join.
    if (rt->role == NETCODE_CLIENT) {
        netcode_parent_attach(rt);
        netcode_client_join(rt, d->client.ticket, d->client.ticket_len, 0);
    }
    net_runtime_phases_build(rt);
    return rt;
}

// ---- The frame ----

// A finished host-name resolution of the client's ticket connects the client (or fails it).
static void resolution_step(NetcodeRuntime* rt) {
    if (!rt->resolve) return;
    OsNetAddress found[2];
    u32 count = 0;
    // Still pending: the function returns without touching the stored ticket data and asks again
    // next frame.
    if (!os_net_resolve_poll(rt->resolve, found, 2, &count)) return;
    if (count == 0) {
        char text[NETCODE_ERROR_CHARS + 1];
        fmt_buf(text, sizeof text, "the ticket's host % has no address", FMT_ARGS(rt->resolve_host));
        net_client_fail(rt, text);
    } else {
        // With two results the second is taken if it is IPv4, otherwise the first. A single result
        // is used whatever its family.
        const OsNetAddress* address = count == 2 && found[1].family == 4 ? &found[1] : &found[0];
        net_client_connect_udp(rt, &rt->resolve_desc, address, rt->resolve_token, rt->resolve_token_length,
                               rt->resolve_secret);
        if (rt->client_endpoint_up) net_client_link_open(rt);
    }
    // The secret and token are wiped on the failure path as well. Clearing the handle ends the
    // polling and keeps netcode_shutdown from releasing it a second time.
    crypto_wipe(rt->resolve_secret, sizeof rt->resolve_secret);
    crypto_wipe(rt->resolve_token, sizeof rt->resolve_token);
    os_net_resolve_release(rt->resolve);
    rt->resolve = nullptr;
    net_free(rt->alloc, rt->resolve_host);
    rt->resolve_host = nullptr;
}

static void begin_step(NetcodeRuntime* rt, f32 dt) {
    rt->dt = dt;
    rt->now_us = os_now_ns() / 1000;
    rt->ticking = 0;
    if (rt->role == NETCODE_BOTS) {
        netcode_bots_begin(rt);
        return;
    }
    if (rt->ice_server_count) netcode_ice_servers_step(rt);
    if (rt->server) {
        net_cert_update(rt->cert, rt->now_us, wall_seconds());
        // Opening waits for a ready certificate, which may take several frames, and is tried once:
        // success sets opened and failure sets open_failed, and either one closes this branch.
        if (!rt->opened && !rt->open_failed && net_cert_ready(rt->cert)) {
            const u32 ok = netcode_server_open(rt);
            rt->opened = (i32)ok;
            rt->open_failed = (i32)!ok;
        }
        netcode_identity_hosts(rt);
    }
    resolution_step(rt);
    netcode_children_pump(rt);
    netcode_parent_check(rt);
    // Both flags are settled on the main lane before the barrier in netcode_update_begin, so every
    // lane reads the same values when the first phase list runs.
    rt->client_present = rt->client != nullptr;
    rt->client_live = rt->client_endpoint_up && rt->client_state != NETCODE_FAILED;
}

// The host's own player joins its server once the server is open.
static void host_self_join(NetcodeRuntime* rt) {
    // A client that already exists or has failed ends the attempts; otherwise this would write a
    // new ticket every frame.
    if (rt->role != NETCODE_HOST || rt->client || !rt->opened || rt->client_state == NETCODE_FAILED) return;
    u8 ticket[1024];
    NetcodeTicketRequest request = {};
    request.player_id = NETCODE_HOST_PLAYER;
    const u32 length = netcode_ticket_write(rt, &request, ticket, sizeof ticket);
    if (length)
        netcode_client_join(rt, ticket, length, 1);
    else
        net_client_fail(rt, "no ticket for the host's own player");
    crypto_wipe(ticket, sizeof ticket);
    // The flags from begin_step predate the join, so they are worked out again; otherwise the rest
    // of this frame would treat the new client as absent.
    rt->client_present = rt->client != nullptr;
    rt->client_live = rt->client_endpoint_up && rt->client_state != NETCODE_FAILED;
}

static void middle_step(NetcodeRuntime* rt) {
    if (rt->role == NETCODE_BOTS) {
        if (on_main_lane()) {
            netcode_parent_check(rt);
            netcode_bots_report(rt);
        }
        sync_lanes();
        return;
    }
    // Runs on every lane, unlike the main-lane block after it.
    if (rt->server) net_runtime_tick_step(rt);
    if (on_main_lane()) {
        host_self_join(rt);
        if (rt->server && !rt->options.local_only && rt->opened) net_runtime_join_lines(rt);
        // The extra clients and bots need a server to connect to, so the launch waits until it is
        // open.
        if (rt->server && rt->opened && !rt->launched && (rt->clients || rt->bots)) netcode_launch(rt);
    }
    // client_world is fixed at init, so all lanes take the same branch and meet at the same
    // barriers. rt->client would not do here: the main lane may just have set it in
    // host_self_join.
    if (rt->client_world) {
        if (on_main_lane() && rt->client_state == NETCODE_RUNNING && !rt->client_leaving) net_client_send_step(rt);
        // The lanes wait for the main lane's join and send before they read rt->client, and then
        // all enter the client tick together. Its step is fixed, 1/60 s at a rate of 60, while the
        // frame's own dt goes along separately.
        sync_lanes();
        if (rt->client) netcode_client_tick(rt->client, rt->tick_fn, rt->tick_user, 1.0f / (f32)rt->tick_rate, rt->dt);
    }
    sync_lanes();
}

// The main lane prepares the frame alone, the barrier publishes its writes, and then all lanes run
// the first phase list.
void netcode_update_begin(NetcodeRuntime* rt, f32 dt) {
    if (on_main_lane()) begin_step(rt, dt);
    sync_lanes();
    net_phase_run(rt->lists[0], rt->list_counts[0], &rt->times[0]);
}

void netcode_update_end(NetcodeRuntime* rt) {
    middle_step(rt);
    net_phase_run(rt->lists[1], rt->list_counts[1], &rt->times[1]);
}

// For callers with nothing to do between the two halves; the others call begin and end themselves,
// in this order and once each per frame.
void netcode_update(NetcodeRuntime* rt, f32 dt) {
    netcode_update_begin(rt, dt);
    netcode_update_end(rt);
}

// A failed open outranks everything. A host then reports its player's state, not the server's, so
// it can still be joining while its server is already open.
u32 netcode_state(const NetcodeRuntime* rt) {
    if (rt->open_failed) return NETCODE_FAILED;
    if (rt->client_world) return rt->client_state;
    return rt->opened ? NETCODE_RUNNING : NETCODE_IDLE;
}

// Returns an empty string instead of null when nothing has failed, so the result can be printed
// directly.
const char* netcode_error(const NetcodeRuntime* rt) {
    if (!rt->error || (!rt->open_failed && netcode_state(rt) != NETCODE_FAILED)) return "";
    return rt->error;
}

// ---- Shutdown ----

static void endpoints_close_all(NetcodeRuntime* rt) {
    for (u32 i = 0; i < rt->endpoint_count; i++) {
        NetEndpoint* e = rt->endpoints[i];
        for (u32 slot = 0; slot < e->slots_made; slot++) {
            // Sessions live in fixed-size blocks, so a slot number splits into a block and a place
            // within it. slots_made bounds the loop to sessions that exist.
            NetSession* s = &e->blocks[slot / NET_SLOT_BLOCK][slot % NET_SLOT_BLOCK];
            if (s->state == NET_SESSION_CONNECTING || s->state == NET_SESSION_OPEN)
                net_session_close(e, net_session_handle(s), "the host left");
        }
        // Closing queues the goodbye messages and the flush sends them; this has to happen before
        // the endpoints are torn down, or the peers would have to find out by themselves.
        net_endpoint_flush(e, rt->now_us);
    }
}

static void server_teardown(NetcodeRuntime* rt) {
    // These parts come from opening the server. The ones after this block are made in server_part
    // and go even when the server did not open.
    if (rt->opened) {
        endpoints_close_all(rt);
        net_link_destroy(rt->link);
        net_free(rt->alloc, rt->endpoints);
        if (rt->host_active) net_host_destroy(&rt->host);
        if (rt->local_tokens) {
            net_token_cache_free(rt->local_tokens);
            net_free(rt->alloc, rt->local_tokens);
        }
        if (rt->listener && rt->listener_owned) os_tcp_listen_close(rt->listener);
        if (rt->ice_endpoint) {
            net_endpoint_deinit(rt->ice_endpoint);
            // The endpoint was allocated from the ICE heap, so it has to go back before
            // tlsf_destroy takes the whole heap away.
            net_free(&rt->ice_heap_alloc, rt->ice_endpoint);
            rt->ice_endpoint = nullptr;
        }
        netcode_ice_stop(rt);
        if (rt->ice_heap) tlsf_destroy(rt->ice_heap);
        rt->ice_heap = nullptr;
        net_runtime_paths_close(rt);
        if (rt->loop_endpoint) {
            // Users go before what they use: the endpoint, then the ports, then the loopback
            // network, and last the heap.
            net_endpoint_deinit(rt->loop_endpoint);
            net_loopback_unbind(&rt->loop_ports[0]);
            if (rt->loop_ports[1].loopback) net_loopback_unbind(&rt->loop_ports[1]);
            net_loopback_deinit(rt->loopback);
            tlsf_destroy(rt->loop_heap);
        }
    }
    if (rt->cert) net_cert_destroy(rt->cert);
    if (rt->server) {
        u32 self = ecs_resource_find(rt->server_world, "NetcodeSelf");
        // Done while the runtime is still valid, so code that looks the resource up later finds
        // null and not a dangling pointer.
        if (self) *(NetcodeRuntime**)ecs_resource_get(rt->server_world, self) = nullptr;
        netcode_server_destroy(rt->server);
    }
    net_free(rt->alloc, rt->conn_entities);
    net_free(rt->alloc, rt->conn_players);
    net_free(rt->alloc, rt->conn_left);
    net_free(rt->alloc, rt->bind_address);
    net_free(rt->alloc, rt->identity_block);
    net_free(rt->alloc, rt->identity);
    net_free(rt->alloc, rt->own_identity);
    crypto_wipe(rt->token_key, sizeof rt->token_key);
}

void netcode_shutdown(NetcodeRuntime* rt) {
    if (!rt) return;
    netcode_children_end(rt);
    netcode_bots_free(rt);
    if (rt->parent_pipe) os_pipe_close(&rt->parent_pipe);
    crypto_wipe(rt->bots_trust, sizeof rt->bots_trust);
    if (rt->client_endpoint_up) {
        NetEndpoint* e = &rt->client_endpoint;
        if (net_session_is_open(e, e->main_session)) net_session_close(e, e->main_session, "client closed");
        // Reads the clock afresh, since now_us still holds the time of the last frame, and sends
        // the close message before the endpoint goes.
        net_endpoint_flush(e, os_now_ns() / 1000);
        // A host's own player is on its loopback network: the server's endpoint must not be fed past
        // this point, so the client goes first.
        net_endpoint_deinit(e);
        rt->client_endpoint_up = 0;
    }
    if (rt->client_wrap) {
        net_sim_destroy(&rt->client_sim);
        net_free(rt->alloc, rt->client_wrap);
    }
    if (rt->client_udp_open) net_udp_socket_close(&rt->client_udp);
    // For an opened server this happens in server_teardown instead, after the ICE endpoint has
    // been taken down.
    if (!rt->server) netcode_ice_stop(rt);
    netcode_client_link_destroy(rt->client_link);
    if (rt->resolve) os_net_resolve_release(rt->resolve);
    net_free(rt->alloc, rt->resolve_host);
    crypto_wipe(rt->resolve_secret, sizeof rt->resolve_secret);
    if (rt->client) netcode_client_destroy(rt->client);
    if (rt->id_token) crypto_wipe(rt->id_token, rt->id_token_length);
    net_free(rt->alloc, rt->id_token);
    // Tests the role and not rt->server, because arrays, address and key of the server part need
    // releasing in any case.
    if (role_serves(rt->role)) server_teardown(rt);
    for (u32 i = 0; i < rt->ice_server_count; i++) {
        NetcodeIceServer* e = &rt->ice_servers[i];
        if (e->resolve) os_net_resolve_release(e->resolve);
        // Wiped at full buffer size before it is freed, so the credential does not stay behind in
        // the allocator's memory.
        crypto_wipe(e->credential, NETCODE_ICE_CREDENTIAL_BYTES);
        net_free(rt->alloc, e->host);
        net_free(rt->alloc, e->username);
        net_free(rt->alloc, e->credential);
    }
    net_free(rt->alloc, rt->ice_servers);
    net_free(rt->alloc, rt->error);
    net_free(rt->alloc, rt);
}
