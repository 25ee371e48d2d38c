// The runtime's server side: opening and binding the network once the certificate is ready, the
// "events" step that turns endpoint events into link rows and connection entities, join and
// leave events, tickets minted by a running server and the join lines.
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_runtime.h"
#include "lib/allocator_tlsf.h"
#include "lib/crypto/crypto_util.h"
#include "lib/net/net_ws.h"
#include "os/os_env.h"
#include "os/os_log.h"
#include "os/os_tcp.h"
#include "os/os_time.h"

// Builds one array of endpoints that clients connect through and hands it to a single link, so an
// endpoint's index identifies it in later events. Opening binds the sockets first, then adds the
// loopback, ICE and path endpoints in a fixed order. The event step updates and polls them and
// lets the link pick a row for a session; the join and leave functions keep the entity of a joined
// row in conn_entities. Tickets can be minted once the runtime is open, and join lines are tickets
// printed ahead of the players who will use them.
#define NETCODE_HEAP_RESERVE (256ull << 20)
#define NETCODE_HEAP_COMMIT (1ull << 20)
#define NETCODE_LOOPBACK_QUEUE 4096u
#define NETCODE_JOIN_LINES_AHEAD 4u

// Whole Unix seconds, rounded down: 1999 ms gives 1. Token expiry is counted on this clock, while
// the endpoint updates run on now_us.
static u64 wall_seconds() {
    return os_unix_time_ms() / 1000;
}

// Cuts the text to NETCODE_ERROR_CHARS bytes and writes the terminator after them, so rt->error
// must hold one byte more than that.
void netcode_server_open_error(NetcodeRuntime* rt, const char* text) {
    const u64 n = strlen(text);
    const u64 kept = n < NETCODE_ERROR_CHARS ? n : NETCODE_ERROR_CHARS;
    memcpy(rt->error, text, kept);
    rt->error[kept] = 0;
    QV_LOG_ERROR("netcode", "netcode: the server did not open: %", rt->error);
}

static OsTcpListener* websocket_listen(NetcodeRuntime* rt, u16 port) {
    // Our WebSocket carrier speaks TLS only, so the listener always serves the certificate store's
    // identity (a self-signed one is pinned by the fingerprints the tickets carry).
    return net_cert_listen(rt->cert, rt->bind_address, port);
}

// Opens the TCP listener before the UDP host, so that a clash on the TCP port can still change the
// UDP port. Returns 1 with host_active set, or 0 with the reason in rt->error.
u32 netcode_bind(NetcodeRuntime* rt, NetEndpointDesc* options) {
    char text[160];
    u16 port = rt->options.port;
    OsNetAddress address;
    // Checked before any socket exists, so this failure has nothing to release.
    if (!os_net_address_parse(rt->bind_address, port, &address)) {
        fmt_buf(text, sizeof text, "the bind address '%' is not an IP address", FMT_ARGS(rt->bind_address));
        netcode_server_open_error(rt, text);
        return 0;
    }
    if (rt->options.websocket_port) {
        rt->listener = websocket_listen(rt, rt->options.websocket_port);
        if (!rt->listener) {
            // Port 0 asks the system for a free port.
            rt->listener = websocket_listen(rt, 0);
            if (!rt->listener) {
                fmt_buf(text, sizeof text, "no WebSocket listener on % (port % or a free one)",
                        FMT_ARGS(rt->bind_address, rt->options.websocket_port));
                netcode_server_open_error(rt, text);
                return 0;
            }
            QV_LOG_INFO("netcode",
                        "netcode: port % is held by another server: free ports instead (the tickets carry them)",
                        rt->options.websocket_port);
            // A taken TCP port is read as another server on this machine, so the UDP socket asks
            // for a free port at once instead of trying the configured one.
            port = 0;
        }
        // Read back from the socket because it differs from the configured number after the
        // fallback.
        rt->listener_port = os_tcp_listen_port(rt->listener);
    }
    NetHostDesc hd = {};
    hd.endpoint = *options;
    hd.socket.local = address;
    hd.socket.local.port = port;
    hd.slot_count = rt->options.slots;
    u32 made = net_host_create(&rt->host, &hd, rt->alloc, rt->now_us, wall_seconds());
    // Only a fixed port is worth a second try; with port already 0 the retry would repeat the same
    // request.
    if (!made && port != 0) {
        QV_LOG_INFO("netcode",
                    "netcode: UDP port % is held by another socket: a free port instead (the tickets carry it)", port);
        hd.socket.local.port = 0;
        made = net_host_create(&rt->host, &hd, rt->alloc, rt->now_us, wall_seconds());
    }
    if (!made) {
        fmt_buf(text, sizeof text, "no UDP socket on % (port % or a free one)",
                FMT_ARGS(rt->bind_address, rt->options.port));
        netcode_server_open_error(rt, text);
        rt->listener = nullptr;  // the certificate store closes its listeners
        return 0;
    }
    // Endpoint 0 alone gets the listener, however many slots the host has.
    if (rt->listener) net_endpoint_set_listener(net_host_endpoint(&rt->host, 0), rt->listener);
    if (rt->options.ice_peers) {
        // ICE gets its own heap, 256 MiB reserved with 1 MiB committed, so a failed start gives
        // back all of its memory with one tlsf_destroy.
        rt->ice_heap = tlsf_create_raw(NETCODE_HEAP_RESERVE, NETCODE_HEAP_COMMIT);
        tlsf_allocator(&rt->ice_heap_alloc, rt->ice_heap);
        if (!netcode_ice_start(rt, rt->options.ice_peers, rt->options.ice_port, &rt->ice_heap_alloc)) {
            tlsf_destroy(rt->ice_heap);
            rt->ice_heap = nullptr;
            net_host_destroy(&rt->host);
            fmt_buf(text, sizeof text, "no ICE socket on UDP port %", FMT_ARGS(rt->options.ice_port));
            netcode_server_open_error(rt, text);
            rt->listener = nullptr;  // the certificate store closes its listeners
            return 0;
        }
    }
    // Set last, once nothing here can fail: netcode_ticket_write reads the host's UDP port only
    // when this flag is set.
    rt->host_active = 1;
    return 1;
}

// The host's own player reaches the server through loopback port 1 of an in-process network.
static void loopback_open(NetcodeRuntime* rt, const NetEndpointDesc* options, u32 index) {
    rt->loop_heap = tlsf_create_raw(NETCODE_HEAP_RESERVE, NETCODE_HEAP_COMMIT);
    tlsf_allocator(&rt->loop_alloc, rt->loop_heap);
    rt->loopback = (NetLoopback*)net_alloc(&rt->loop_alloc, sizeof(NetLoopback));
    net_loopback_init(rt->loopback, &rt->loop_alloc, NETCODE_LOOPBACK_QUEUE);
    rt->loop_endpoint = (NetEndpoint*)net_alloc(&rt->loop_alloc, sizeof(NetEndpoint));
    OsNetAddress address;
    // The same port 1 goes into a ticket when no host is bound.
    os_net_address_parse("127.0.0.1", 1, &address);
    NetSocket socket;
    net_loopback_bind(&socket, rt->loopback, &rt->loop_ports[0], &address);
    NetEndpointDesc d = *options;
    // A networked host shares the UDP host's token cache with the loopback. A local host never ran
    // netcode_bind, so it uses the cache made in netcode_server_open.
    d.token_cache = rt->local_tokens ? rt->local_tokens : &rt->host.token_cache;
    // The id is the index in rt->endpoints cut to 8 bits, so ids stay distinct only while indices
    // are below 256.
    d.endpoint_id = (u8)index;
    net_server_init(rt->loop_endpoint, &d, &rt->loop_alloc, &socket, rt->now_us, wall_seconds());
    rt->loop_index = index;
}

// Players behind NATs reach the server through the ICE agent's socket.
static void ice_endpoint_open(NetcodeRuntime* rt, const NetEndpointDesc* options, u32 index) {
    rt->ice_endpoint = (NetEndpoint*)net_alloc(&rt->ice_heap_alloc, sizeof(NetEndpoint));
    NetSocket socket = net_ice_socket(rt->ice);
    NetEndpointDesc d = *options;
    d.token_cache = &rt->host.token_cache;
    d.endpoint_id = (u8)index;
    net_server_init(rt->ice_endpoint, &d, &rt->ice_heap_alloc, &socket, rt->now_us, wall_seconds());
    rt->ice_index = index;
}

static const char* cert_words(u32 mode) {
    if (mode == NET_CERT_SELF_SIGNED) return "a fingerprinted certificate";
    return mode == NET_CERT_FILES ? "the certificate files" : "an ACME certificate";
}

// Needs rt->server, the certificate store and the token key in place. The endpoint array must be
// complete before the link is created over it. Returns 0 only when netcode_bind fails, which has
// then filled rt->error.
u32 netcode_server_open(NetcodeRuntime* rt) {
    NetEndpointDesc o;
    net_endpoint_desc_default(&o);
    o.cert = rt->cert;
    o.token_app_id = rt->protocol_id;
    memcpy(o.token_key, rt->token_key, 32);
    o.max_sessions = rt->max_connections;
    o.send_rate = rt->options.send_rate ? rt->options.send_rate : 98304;
    // One send for each network interval: with tick_us 16666 and net_interval 3, that is 49998
    // microseconds.
    o.send_interval_us = rt->options.net_interval * rt->tick_us;
    o.allow_resume = rt->options.resume[0] || rt->options.resume[1];
    const u32 local = rt->options.local_only;
    if (local) {
        rt->local_tokens = (NetTokenCache*)net_alloc(rt->alloc, sizeof(NetTokenCache));
        // Sized from the connection limit: 16 connections give 4 * 16 + 64 = 128 entries.
        net_token_cache_init(rt->local_tokens, rt->alloc, 4 * rt->max_connections + 64);
    } else if (!netcode_bind(rt, &o)) {
        return 0;
    }
    const u32 slots = local ? 0 : rt->host.slot_count;
    const u32 ice = rt->ice != nullptr;
    // Must match the entries filled below. With 4 slots, a host player, ICE and 2 paths the count
    // is 8: slots take 0 to 3, loopback 4, ICE 5 and the paths 6 and 7.
    rt->endpoint_count = slots + (rt->role == NETCODE_HOST) + ice + rt->options.paths;
    rt->endpoints = (NetEndpoint**)net_alloc(rt->alloc, sizeof(NetEndpoint*) * rt->endpoint_count);
    u32 next = 0;
    for (; next < slots; next++) rt->endpoints[next] = net_host_endpoint(&rt->host, next);
    if (rt->role == NETCODE_HOST) {
        loopback_open(rt, &o, next);
        rt->endpoints[next++] = rt->loop_endpoint;
    }
    if (ice) {
        ice_endpoint_open(rt, &o, next);
        rt->endpoints[next++] = rt->ice_endpoint;
    }
    // The paths come last and start at next, so the indices of the endpoints before them do not
    // depend on the number of paths.
    net_runtime_paths_open(rt, &o, next);
    // Done after the last endpoint is opened, so that loopback, ICE and path endpoints share the
    // same rt->sim as the UDP slots.
    for (u32 i = 0; i < rt->endpoint_count; i++) net_server_set_sim(rt->endpoints[i], &rt->sim);
    NetLinkDesc ld = {};
    ld.channel = rt->channel;
    ld.tick_us = rt->tick_us;
    ld.net_interval = rt->options.net_interval;
    ld.alloc = rt->alloc;
    ld.write_snapshot = net_link_server_snapshot;
    ld.snapshot_unsent = net_link_server_unsent;
    rt->link = net_link_create(rt->server, rt->endpoints, rt->endpoint_count, &ld);
    if (local) {
        QV_LOG_INFO("netcode", "netcode: local host: its own player only, no socket or listener");
    } else {
        // Stays empty without a listener, and the log line then leaves the fallback out.
        char websocket[64] = {};
        if (rt->listener)
            fmt_buf(websocket, sizeof websocket, ", websocket fallback on tcp %", FMT_ARGS(rt->listener_port));
        QV_LOG_INFO("netcode", "netcode: server on udp % (% slots, %)% with %", rt->host.local_address.port,
                    rt->host.slot_count, net_host_mode_name(rt->host.mode), websocket,
                    cert_words(rt->options.cert.mode));
    }
    return 1;
}

// ---- Session events ----

void netcode_server_events(NetcodeRuntime* rt) {
    // Endpoints are updated first and polled below, so an event raised by these updates is handled
    // in the same step.
    if (rt->loop_endpoint) net_endpoint_update(rt->loop_endpoint, rt->now_us);
    if (rt->ice_endpoint) {
        // The agent goes before the endpoint that receives through its socket.
        net_ice_update(rt->ice, rt->now_us);
        net_endpoint_update(rt->ice_endpoint, rt->now_us);
    }
    for (u32 p = 0; rt->path_slots && p < rt->options.paths; p++) {
        NetcodePathSlot* slot = &rt->path_slots[p];
        // The pump is optional, but the slot's endpoint is updated whether or not the slot is in
        // use.
        if (slot->in_use && slot->path.pump) slot->path.pump(slot->path.user, rt->now_us);
        net_endpoint_update(slot->endpoint, rt->now_us);
    }
    for (u32 i = 0; i < rt->endpoint_count; i++) {
        NetEvent ev;
        while (net_endpoint_poll_event(rt->endpoints[i], &ev)) {
            // A nonzero result means the event is dealt with, so it reaches neither the link nor a
            // row.
            if (netcode_path_check(rt, i, &ev)) continue;
            // A ticket for the host's own player may have been handed on, but that player only ever
            // comes over the host's loopback: any other endpoint is refused before it takes a row.
            if (ev.kind == NET_EVENT_CONNECTED && ev.client_id == NETCODE_HOST_PLAYER &&
                (!rt->loop_endpoint || rt->endpoints[i] != rt->loop_endpoint)) {
                QV_LOG_WARN("netcode", "netcode: a peer holding the host's own player id refused on endpoint %", i);
                net_session_close(rt->endpoints[i], ev.session, net_close_reason_text(NET_CLOSE_LOGIN));
                continue;
            }
            const u32 row = net_link_session_event(rt->link, i, &ev);
            // 0xFFFFFFFF stands for no row. The range test also guards the per-connection arrays
            // indexed below.
            if (row == 0xFFFFFFFFu || row >= rt->max_connections) continue;
            if (ev.kind == NET_EVENT_CONNECTED) {
                rt->conn_players[row] = ev.client_id;
                // The host's own player is identified by the host; it sends no ID token.
                if (rt->identity && net_runtime_is_own_player(rt, row) && rt->server->connections[row].in_use)
                    net_runtime_own_identity(rt, row);
                netcode_bot_name(rt, row, &ev);
            } else if (ev.kind == NET_EVENT_DISCONNECTED && rt->conn_entities[row])
                netcode_connection_left(rt, row);
        }
    }
}

// ---- Join and leave events ----

// A verified player who joins again replaces the connection that still carries the same id.
static void joined_again(NetcodeRuntime* rt, u32 n) {
    const NetServerConnection* cs = rt->server->connections;
    const NetServerConnection* c = &cs[n];
    // The length test matters: two players without an identity both have length 0, and memcmp over
    // 0 bytes calls them equal, so each would push the other out.
    if (!c->in_use || !c->ready || c->identity_length == 0) return;
    for (u32 i = 0; i < rt->max_connections; i++) {
        const NetServerConnection* o = &cs[i];
        // Rows without an entity are skipped because they never joined or have already left.
        if (i == n || !rt->conn_entities[i] || !o->in_use || !o->ready || o->identity_length != c->identity_length ||
            memcmp(o->identity, c->identity, c->identity_length) != 0)
            continue;
        netcode_disconnect(rt, i, "the player joined again");
    }
}

void netcode_connection_joined(NetcodeRuntime* rt, u32 n, u64 player_id) {
    // Older connections of the same player are dropped before the new entity exists, so their
    // leave comes ahead of this join.
    if (rt->identity && n < rt->max_connections) joined_again(rt, n);
    net_runtime_ids(rt);
    EcsWorld* w = rt->server_world;
    const EcsEntity e = ecs_entity_create(w);
    const NetConnection connection = {n, 0, player_id};
    const u8 tag = 0;
    ecs_set(w, e, rt->connection_id, &connection);
    ecs_set(w, e, rt->joined_id, &tag);
    rt->conn_entities[n] = e;
    rt->joined++;
    // Counts players who came through a printed line. With 4 lines printed, the ids from
    // NETCODE_LINE_PLAYER to NETCODE_LINE_PLAYER + 3 qualify; the first test keeps the unsigned
    // subtraction from wrapping.
    if (player_id >= NETCODE_LINE_PLAYER && player_id - NETCODE_LINE_PLAYER < rt->join_lines) rt->line_players++;
    netcode_player_sim(rt, n, player_id);
}

// Can be called again for the same row: the first call clears conn_entities[n], and later ones
// return at once.
void netcode_connection_left(NetcodeRuntime* rt, u32 n) {
    if (n >= rt->max_connections || !rt->conn_entities[n]) return;
    // Marks the row for later work on the ghosts it owned. The flag keeps left_pending from
    // counting one row twice while the mark stands.
    if (!rt->options.keep_owned_ghosts && !rt->conn_left[n]) {
        rt->conn_left[n] = 1;
        rt->left_pending++;
    }
    net_runtime_ids(rt);
    EcsWorld* w = rt->server_world;
    const EcsEntity e = rt->conn_entities[n];
    const u8 tag = 0;
    ecs_remove(w, e, rt->joined_id);
    // The entity is not destroyed here; it trades the joined tag for the left tag, so systems can
    // still see who left.
    ecs_set(w, e, rt->left_id, &tag);
    rt->conn_entities[n] = 0;
    rt->joined--;
}

u32 netcode_connection_identity(const NetcodeRuntime* rt, u32 n, NetPlayerIdentity* out) {
    if (!rt->server) {
        memset(out, 0, sizeof(*out));
        return 0;
    }
    return netcode_server_connection_identity(rt->server, n, out);
}

NetLinkStats* netcode_connection_stats(NetLinkStats* out, const NetcodeRuntime* rt, u32 n) {
    // Zeroed first, so a missing link, a row out of range or an inactive row reads as all zeros.
    memset(out, 0, sizeof(*out));
    const NetLink* l = rt->link;
    if (!l || n >= l->capacity || !l->rows[n].active) return out;
    return net_link_stats(out, l, n);
}

// ---- Tickets and join lines ----

u32 netcode_ticket_write(NetcodeRuntime* rt, const NetcodeTicketRequest* req, u8* out, u32 capacity) {
    // Returns the ticket's length, or 0 when none could be written; callers must check for 0
    // before they use the buffer.
    if (!rt->server || !rt->opened) return 0;
    // A local host, and a server that checks identities before it has keys, admit their own player only.
    const u32 own_only = rt->options.local_only || (rt->identity && rt->identity->keys.count == 0);
    if (own_only && req->player_id != NETCODE_HOST_PLAYER) return 0;
    u8 fingerprints[32 * NET_TICKET_MAX_FINGERPRINTS];
    const u32 count = net_cert_fingerprints(rt->cert, fingerprints, NET_TICKET_MAX_FINGERPRINTS);
    u8 token[NET_TOKEN_SIZE], secret[32];
    // A lifetime of 0 means the default of 300 seconds.
    const u64 expiry = wall_seconds() + (req->lifetime_s ? req->lifetime_s : 300);
    const u32 token_length = net_connect_token_mint(rt->token_key, rt->protocol_id, req->player_id, req->user_data,
                                                    req->user_data_len, expiry, &rt->rng, token, secret);
    NetTicketFields f = {};
    if (rt->options.cert.mode == NET_CERT_SELF_SIGNED) f.flags |= NET_TICKET_SELF_SIGNED;
    if (rt->listener) f.flags |= NET_TICKET_WEBSOCKET_TLS;
    // Without a bound host the ticket names port 1, the port of the in-process loopback.
    f.udp_port = rt->host_active ? rt->host.local_address.port : 1;
    f.websocket_port = rt->listener_port;
    f.tick_rate = rt->tick_rate;
    f.net_interval = rt->options.net_interval;
    f.max_ghosts = rt->max_ghosts;
    f.protocol_id = rt->protocol_id;
    f.host = req->host;
    // The fields point into this function's buffers, so those must stay untouched until
    // net_ticket_write has run.
    f.fingerprints = fingerprints;
    f.fingerprint_count = count;
    f.token = token;
    f.token_length = token_length;
    f.secret = secret;
    const u32 length = token_length ? net_ticket_write(&f, out, capacity) : 0;
    // The stack copies are wiped once the ticket holds them, also when minting failed.
    crypto_wipe(secret, sizeof secret);
    crypto_wipe(token, sizeof token);
    return length;
}

// Cheap to call each frame: it returns early while enough lines are out. It waits for the identity
// keys because netcode_ticket_write refuses these player ids until then.
void net_runtime_join_lines(NetcodeRuntime* rt) {
    if (!rt->argc || (rt->identity && rt->identity->keys.count == 0)) return;
    // Keeps spare lines ahead of the players who used one. With 2 line players the target is 6, so
    // if 3 lines are out, numbers 3, 4 and 5 are printed now; the connection limit caps the
    // target.
    u32 target = rt->line_players + NETCODE_JOIN_LINES_AHEAD;
    if (target > rt->max_connections) target = rt->max_connections;
    if (rt->join_lines >= target) return;
    char executable[1024];
    const char* path = os_exe_path(executable, sizeof executable) ? executable : rt->argv[0];
    if (rt->join_lines == 0)
        QV_LOG_INFO("netcode",
                    "netcode: join lines (one player each; a browser page takes the same ticket as ?join=<ticket>):");
    for (; rt->join_lines < target; rt->join_lines++) {
        u8 ticket[1024];
        NetcodeTicketRequest request = {};
        // The line's number fixes the player id, so two lines never name the same player.
        request.player_id = NETCODE_LINE_PLAYER + rt->join_lines;
        request.lifetime_s = 3600;
        const u32 length = netcode_ticket_write(rt, &request, ticket, sizeof ticket);
        char line[4096];
        const u32 written = length ? netcode_join_line_write(path, ticket, length, line, sizeof line) : 0;
        crypto_wipe(ticket, sizeof ticket);
        // join_lines has not advanced yet, so the next attempt uses the same number and player id.
        if (!written) return;  // tried again next frame
        netcode_join_line_print(rt->join_lines, line);
        crypto_wipe(line, written);
    }
}
