// The load generator's records, creation and teardown, lanes, connecting, the per-tick step of a
// lane's players, statistics and leaving.
#include "engine/netcode/net_loadgen.h"

#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/allocator_tlsf.h"
#include "lib/crypto/crypto_util.h"
#include "lib/net/net_session.h"
#include "lib/quic/quic_conn.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_time.h"

#define NET_LOADGEN_DEFAULT_TICK_RATE 60u  // the runtime's rate when a game names none
#define NET_LOADGEN_HEAP_RESERVE (4ull << 30)
#define NET_LOADGEN_HEAP_COMMIT (16ull << 20)
#define NET_LOADGEN_FD_RESERVE 64u  // descriptors kept for everything but the players' sockets
#define NET_LOADGEN_TIMEOUT_LOGS 8u
#define NET_LOADGEN_DISCONNECT_LOGS 3u

u64 net_now_us(void) {
    return (u64)os_ns_to_us(os_now_ns());
}

u64 net_loadgen_client_id(const NetLoadgen* g, u32 player) {
    return g->d.first_client_id + player;
}

u32 net_loadgen_raise_socket_limit(void) {
    const u32 limit = os_open_files_raise();
    const u32 open = os_open_files_count();
    const u32 used = open + NET_LOADGEN_FD_RESERVE;
    return limit > used ? limit - used : 0;
}

static void* lane_push(Allocator* a, u64 size) {
    return a->alloc(a->user, size ? size : 1, 16, 0);
}

NetLoadgen* net_loadgen_create(const NetLoadgenDesc* desc, Allocator* alloc) {
    QV_ASSERTF(desc->players && desc->lanes && desc->net && desc->key,
               "netcode loadgen: players, lanes, net and key are required");
    NetLoadgen* g = (NetLoadgen*)net_alloc(alloc, sizeof(NetLoadgen));
    g->d = *desc;
    g->net_desc = *desc->net;
    g->d.net = &g->net_desc;
    memcpy(g->key, desc->key, 32);
    g->d.key = g->key;
    NetLoadgenDesc* d = &g->d;
    if (!d->input_interval) d->input_interval = 1;
    if (!d->input_redundancy) d->input_redundancy = 4;
    if (d->input_redundancy > NET_LOADGEN_REDUNDANCY_MAX) d->input_redundancy = NET_LOADGEN_REDUNDANCY_MAX;
    // The runtime's rule for a tick length, so that both agree on the default rate.
    if (!d->tick_us) d->tick_us = 1000000u / NET_LOADGEN_DEFAULT_TICK_RATE;
    QV_ASSERTF(!d->input_callback || d->registry, "netcode loadgen: an input callback needs the registry");
    QV_ASSERTF(!d->codebook || d->registry, "netcode loadgen: a codebook needs the registry");
    QV_ASSERTF(!d->sight || d->registry, "netcode loadgen: sight needs the registry");
    QV_ASSERTF(d->sight <= NET_LOADGEN_SIGHT_MAX, "netcode loadgen: sight % past %", d->sight, NET_LOADGEN_SIGHT_MAX);
    g->alloc = alloc;
    g->max_ghosts = NET_MAX_GHOSTS_LIMIT;
    if (d->codebook) net_codes_init(&g->codes, d->registry, d->codebook, d->codebook_size, 0, alloc);
    g->hello_hash = g->codes.codebook_hash ? net_codes_hash(&g->codes) : d->schema_hash;
    const NetcodeRegistry* reg = d->registry;
    if (reg) {
        g->lag_compensation = net_registry_lag_compensated(reg);
        g->type_count = reg->ghost_type_count;
        for (u32 t = 0; t < reg->ghost_type_count; t++) {
            const NetGhostDesc* gd = reg->ghost_types[t];
            if (gd->input && gd->input->word_count > g->max_input_words) g->max_input_words = gd->input->word_count;
            for (u32 c = 0; c < gd->component_count; c++) {
                if (gd->components[c]->size > g->max_component_size) g->max_component_size = gd->components[c]->size;
            }
        }
        // The command writer codes inputs through the types too, so every registry gets them.
        g->ghost_types = (NetGhostType*)net_alloc(alloc, sizeof(NetGhostType) * reg->ghost_type_count);
        net_ghost_types_register(g->ghost_types, reg->ghost_types, reg->ghost_type_count, nullptr, alloc);
        if (g->codes.codebook_hash) net_codes_bind_types(&g->codes, g->ghost_types, reg->ghost_type_count);
        for (u32 t = 0; t < reg->ghost_type_count; t++) {
            if (g->ghost_types[t].value_count > g->max_values) g->max_values = g->ghost_types[t].value_count;
        }
    }
    g->lane_count = d->lanes;
    if (d->local_address.family == 0) {
        const char* any = d->server_address.family == OS_NET_FAMILY_IPV6 ? "::" : "0.0.0.0";
        const u16 port = d->local_address.port;
        QV_ASSERTF(os_net_address_parse(any, port, &d->local_address), "netcode loadgen: the unspecified address");
    }
    g->players = (NetLoadgenPlayer*)net_alloc(alloc, sizeof(NetLoadgenPlayer) * d->players);
    g->lanes = (NetLoadgenLane*)net_alloc(alloc, sizeof(NetLoadgenLane) * d->lanes);
    g->tokens = (u8(*)[NET_TOKEN_SIZE])lane_push(alloc, (u64)NET_TOKEN_SIZE * d->players);
    const u32 views = d->sight + 1;
    for (u32 l = 0; l < d->lanes; l++) {
        NetLoadgenLane* lane = &g->lanes[l];
        lane->heap = TLSF_CREATE(NET_LOADGEN_HEAP_RESERVE, NET_LOADGEN_HEAP_COMMIT);
        tlsf_allocator(&lane->alloc, lane->heap);
        crypto_rng_seed_os(&lane->rng);
        lane->send_buf = (u8*)lane_push(alloc, NET_LOADGEN_BUFFER);
        lane->input_buf = (u8*)lane_push(alloc, NET_LOADGEN_BUFFER);
        lane->component = (u8*)net_alloc(alloc, g->max_component_size ? g->max_component_size : 1);
        if (!d->sight) continue;
        lane->values = (u32*)lane_push(alloc, 4ull * (g->max_values ? g->max_values : 1));
        lane->decode_scratch = (u8*)lane_push(alloc, NET_LOADGEN_DECODE_SCRATCH);
        lane->view = (NetLoadgenView*)lane_push(alloc, sizeof(NetLoadgenView) * views);
        lane->view_unsorted = (NetLoadgenView*)lane_push(alloc, sizeof(NetLoadgenView) * views);
        lane->view_keys = (u32*)lane_push(alloc, 4ull * views);
        lane->view_order = (u32*)lane_push(alloc, 4ull * views);
        lane->sort_keys = (u32*)lane_push(alloc, 4ull * views);
        lane->sort_order = (u32*)lane_push(alloc, 4ull * views);
    }
    for (u32 i = 0; i < d->players; i++) g->players[i].g = g;
    return g;
}

// ---- The counting socket: the player's socket with its datagrams counted ----

static u32 loadgen_socket_recv(void* context, NetDatagram* records, u32 count) {
    NetLoadgenPlayer* p = (NetLoadgenPlayer*)context;
    const u32 n = p->socket.recv(p->socket.context, records, count);
    p->datagrams_received += n;
    return n;
}

static u32 loadgen_socket_send(void* context, NetDatagram* records, u32 count) {
    NetLoadgenPlayer* p = (NetLoadgenPlayer*)context;
    const u32 n = p->socket.send(p->socket.context, records, count);
    p->datagrams_sent += n;
    p->datagrams_refused += count - n;
    return n;
}

static void loadgen_connect(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, u32 i, u64 now) {
    const NetLoadgenDesc* d = &g->d;
    u8 secret[NET_TOKEN_SECRET];
    p->token_size = net_connect_token_mint(d->key, d->protocol, d->first_client_id + i, d->token_data,
                                           d->token_data_size, d->token_expiry, &lane->rng, g->tokens[i], secret);
    p->counting = p->socket;
    p->counting.context = p;
    p->counting.recv = loadgen_socket_recv;
    p->counting.send = loadgen_socket_send;
    if (d->use_udp_carrier)
        net_client_init_udp(&p->endpoint, &g->net_desc, &lane->alloc, &p->counting, &d->server_address, g->tokens[i],
                            p->token_size, secret, now, d->unix_time);
    else
        net_client_init(&p->endpoint, &g->net_desc, &lane->alloc, &p->counting, &d->server_address, g->tokens[i],
                        p->token_size, secret, now, d->unix_time);
    crypto_wipe(secret, sizeof secret);
    p->connected = 1;
    lane->connects++;
    p->last_tick = 0;
    p->received[0] = p->received[1] = 0;
    p->snapshot_epoch = 0;
    p->fragments.count = 0;
    p->field_seq = 0;
    p->field_mask = 0;
    p->blocks = 0;
    while (p->seen_count) net_loadgen_seen_remove(p, &p->seen[p->seen_count - 1]);
    p->epoch = 0;
    p->resync_requested = 0;
    p->own_ghost = 0;
    if (p->history) memset(p->history, 0, 4 * NET_LOADGEN_HISTORY);
    if (p->views) memset(p->views, 0, sizeof(NetLagViewRecord) * NET_LOADGEN_HISTORY);
}

void net_loadgen_open_lane(NetLoadgen* g, u32 lane_index, u64 now) {
    QV_ASSERTF(lane_index < g->lane_count, "netcode loadgen: lane % of %", lane_index, g->lane_count);
    NetLoadgenLane* lane = &g->lanes[lane_index];
    OsNetSocketDesc sd = {};
    sd.local = g->d.local_address;
    sd.buffer_size = g->d.socket_buffer ? g->d.socket_buffer : NET_LOADGEN_SOCKET_BUFFER;
    for (u32 i = lane_index; i < g->d.players; i += g->lane_count) {
        NetLoadgenPlayer* p = &g->players[i];
        if (!net_udp_socket_open(&p->udp, &sd, &lane->alloc, &p->socket)) {
            lane->open_failures++;
            continue;
        }
        p->socket_open = 1;
        if (p->rejoin_in == 0) loadgen_connect(g, lane, p, i, now);
    }
}

void net_loadgen_open(NetLoadgen* g, u64 now) {
    const u32 lanes = lane_count();
    QV_ASSERTF(lanes == g->lane_count, "netcode loadgen: % lanes, made for %", lanes, g->lane_count);
    net_loadgen_open_lane(g, tctx_current()->lane, now);
}

// ---- Receiving ----

// The acknowledgement window: the newest tick and bit k for the tick k + 1 before it.
static void net_tick_record(u32* last, u64 window[2], u32 tick) {
    if (!*last) {
        *last = tick;
        return;
    }
    const i32 n = net_tick_distance(tick, *last);
    if (n > 0) {
        net_ack_window_shift(window, n > 129 ? 129 : (u32)n, 1);
        *last = tick;
    } else if (n < 0 && n >= -128) {
        const u32 k = (u32)(-n - 1);
        window[k / 64] |= 1ull << (k % 64);
    }
}

static void loadgen_resync(NetLoadgenPlayer* p) {
    net_loadgen_resync_player(p);
}

// One whole snapshot (first byte 1), straight or joined from fragments.
static void loadgen_snapshot(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, const u8* data, u32 length,
                             u32 step_tick) {
    BitReader r;
    bit_reader_init(&r, data, length);
    bit_reader_skip(&r, 8);
    const u32 tick = bit_reader_read_u32(&r, 32);
    const u8 epoch = (u8)bit_reader_read_u32(&r, 8);
    if (r.overrun || tick == 0) return;
    p->snapshots++;
    p->snapshot_bytes += length;
    if (p->last_tick && net_tick_distance(tick, p->last_tick) <= 0) return;  // stale or repeated
    if (g->d.sight) {
        if (epoch != p->epoch) return;
        if (!net_loadgen_decode_snapshot(g, lane, p, data, length)) {
            loadgen_resync(p);
            return;
        }
        p->resync_requested = 0;
        net_tick_record(&p->last_tick, p->received, tick);
    } else {
        net_tick_record(&p->last_tick, p->received, tick);
        p->snapshot_epoch = epoch;
        if (g->d.registry) net_loadgen_scan_snapshot(g, p, data, length);
    }
    p->tick_offset = (i32)(tick - step_tick);
    if (p->own_ghost && (p->input_lead == 0 || p->snapshots % 64 == 0)) {
        NetSessionStats st;
        const u64 rtt = net_session_stats(&p->endpoint, p->endpoint.main_session, &st) ? st.srtt_us : 0;
        const u64 tick_us = g->d.tick_us;
        p->input_lead = (u32)((tick_us - 1 + rtt) / tick_us + 1);
    }
}

static void loadgen_message(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, const NetMessage* m,
                            u32 step_tick) {
    if (m->channel != g->d.channel || m->length == 0) return;
    const u8* data = m->data;
    if (m->reliable) {
        if (data[0] != 8) return;
        p->blocks++;
        if (g->d.sight && m->length >= 6 && net_loadgen_message_epoch(data, m->length) == p->epoch) {
            if (!net_loadgen_decode_snapshot(g, lane, p, data, m->length)) loadgen_resync(p);
        }
        return;
    }
    switch (data[0]) {
        case 6:
            if (m->length < 5) return;
            p->field_bytes += m->length;
            net_ack_window_note(&p->field_seq, &p->field_mask,
                                data[1] | (u32)data[2] << 8 | (u32)data[3] << 16 | (u32)data[4] << 24);
            return;
        case 7: {
            const u8* whole = nullptr;
            const u32 n = net_fragment_reassemble(&p->fragments, &lane->alloc, data, m->length, &whole);
            if (n) loadgen_snapshot(g, lane, p, whole, n, step_tick);
            return;
        }
        case 1:
            loadgen_snapshot(g, lane, p, data, m->length, step_tick);
            return;
        default:
            return;
    }
}

// ---- The step ----

static void loadgen_disconnected(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, u32 i, const NetEvent* ev,
                                 u32 was_open) {
    const u32 cls = ev->code == NET_CLOSE_TIMEOUT ? 0 : ev->code == NET_CLOSE_HANDSHAKE_TIMEOUT ? 1 : 2;
    u32* row = was_open || p->snapshots > 0 ? lane->closed_after_open : lane->closed_before_open;
    row[cls]++;
    const OsNetAddress local = os_net_local_address(p->udp.socket);
    const u64 id = g->d.first_client_id + i;
    if (cls == 1 && lane->timeout_logs < NET_LOADGEN_TIMEOUT_LOGS) {
        lane->timeout_logs++;
        const OsNetStats s = os_net_stats(p->udp.socket);
        QV_LOG_WARN("netcode",
                    "netcode loadgen: player % (local port %) handshake timed out; its socket: tx too big % "
                    "unreachable % other %, rx truncated % dropped % foreign %",
                    id, local.port, s.tx_too_big, s.tx_unreachable, s.tx_other, s.rx_truncated, s.rx_dropped,
                    s.rx_foreign);
    }
    if (lane->disconnect_logs++ < NET_LOADGEN_DISCONNECT_LOGS) {
        const u32 n = ev->reason_len < sizeof ev->reason ? ev->reason_len : (u32)sizeof ev->reason;
        char reason[sizeof ev->reason + 1];
        memcpy(reason, ev->reason, n);
        reason[n] = 0;
        QV_LOG_WARN("netcode", "netcode loadgen: player % (local family % port %) disconnected: error %, by peer %, reason '%'",
                    id, local.family, local.port, ev->code, ev->by_peer, (const char*)reason);
    }
}

static void loadgen_step_player(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, u32 i, u64 now, u32 tick) {
    if (!p->socket_open) return;
    if (p->rejoin_in > 0) {
        if (--p->rejoin_in == 0) loadgen_connect(g, lane, p, i, now);
        return;
    }
    NetEndpoint* e = &p->endpoint;
    // Open before the update or after it: a session the update closes was still open.
    u32 was_open = (u32)net_session_is_open(e, e->main_session);
    net_endpoint_update(e, now);
    was_open |= (u32)net_session_is_open(e, e->main_session);
    NetEvent ev;
    u32 dropped = 0;
    while (net_endpoint_poll_event(e, &ev)) {
        if (ev.kind == NET_EVENT_CONNECTED) {
            u8* hello = lane->send_buf;
            hello[0] = 4;
            for (u32 k = 0; k < 8; k++) hello[1 + k] = (u8)(g->hello_hash >> (8 * k));
            net_session_send(e, ev.session, g->d.channel, hello, 9, 1);
        } else if (ev.kind == NET_EVENT_DISCONNECTED) {
            loadgen_disconnected(g, lane, p, i, &ev, was_open);
            dropped = 1;
        }
    }
    if (dropped) {
        net_endpoint_deinit(e);
        loadgen_connect(g, lane, p, i, now);
        lane->reconnects++;
        return;
    }
    NetMessage m;
    while (net_endpoint_recv(e, &m)) loadgen_message(g, lane, p, &m, tick);
    if ((p->last_tick || p->resync_requested) && (i + tick) % g->d.input_interval == 0) {
        const u32 n = net_loadgen_write_commands(g, lane, p, i, tick);
        if (n) net_session_send(e, e->main_session, g->d.channel, lane->send_buf, n, 0);
    }
    net_endpoint_flush(e, now);
}

void net_loadgen_step_lane(NetLoadgen* g, u32 lane_index, u64 now, u32 tick) {
    QV_ASSERTF(lane_index < g->lane_count, "netcode loadgen: lane % of %", lane_index, g->lane_count);
    NetLoadgenLane* lane = &g->lanes[lane_index];
    for (u32 i = lane_index; i < g->d.players; i += g->lane_count)
        loadgen_step_player(g, lane, &g->players[i], i, now, tick);
}

void net_loadgen_step(NetLoadgen* g, u64 now, u32 tick) {
    net_loadgen_step_lane(g, tctx_current()->lane, now, tick);
}

// ---- Statistics, leaving, teardown ----

static u32 session_transport_open(const NetSession* s) {
    return s->settled || (s->quic && s->quic->state == QUIC_CONN_OPEN);
}

NetLoadgenStats* net_loadgen_stats(NetLoadgenStats* out, const NetLoadgen* g) {
    memset(out, 0, sizeof *out);
    out->players = g->d.players;
    for (u32 i = 0; i < g->d.players; i++) {
        const NetLoadgenPlayer* p = &g->players[i];
        if (!p->socket_open) continue;
        out->snapshots += p->snapshots;
        out->snapshot_bytes += p->snapshot_bytes;
        out->field_bytes += p->field_bytes;
        out->datagrams_sent += p->datagrams_sent;
        out->datagrams_refused += p->datagrams_refused;
        out->datagrams_received += p->datagrams_received;
        out->input_packets += p->input_packets;
        out->silent += p->datagrams_received == 0;
        out->receiving += p->snapshots > 0;
        out->waiting_rejoin += p->rejoin_in != 0;
        out->resyncs += p->resyncs;
        out->malformed += p->malformed;
        if (!p->connected) continue;
        const NetEndpoint* e = &p->endpoint;
        out->connected += net_session_is_open(e, e->main_session) != 0;
        out->own_ghost += p->own_ghost != 0;
        out->seen += p->seen_count;
        for (u32 b = 0; b * NET_SLOT_BLOCK < e->slots_made; b++) {
            for (u32 k = 0; k < NET_SLOT_BLOCK && b * NET_SLOT_BLOCK + k < e->slots_made; k++) {
                const NetSession* s = &e->blocks[b][k];
                const u32 state = s->state <= (u32)NET_SESSION_CLOSED ? s->state : (u32)NET_SESSION_CLOSED;
                out->session_states[state]++;
                if (state != NET_SESSION_CONNECTING) continue;
                if (s->quic) {
                    const u32 q = (u32)s->quic->state <= (u32)QUIC_CONN_CLOSED ? (u32)s->quic->state : (u32)QUIC_CONN_CLOSED;
                    out->connecting_quic_states[q]++;
                } else {
                    out->connecting_no_quic++;
                }
                out->connecting_transport_open += session_transport_open(s);
            }
        }
    }
    for (u32 l = 0; l < g->lane_count; l++) {
        const NetLoadgenLane* lane = &g->lanes[l];
        out->reconnects += lane->reconnects;
        out->connects += lane->connects;
        out->leaves += lane->leaves;
        out->open_failures += lane->open_failures;
        for (u32 k = 0; k < 3; k++) {
            out->closed_after_open[k] += lane->closed_after_open[k];
            out->closed_before_open[k] += lane->closed_before_open[k];
        }
    }
    return out;
}

NetLoadgenPlayerInfo* net_loadgen_player_info(NetLoadgenPlayerInfo* out, const NetLoadgen* g, u32 player) {
    QV_ASSERT(player < g->d.players);
    const NetLoadgenPlayer* p = &g->players[player];
    out->snapshots = p->snapshots;
    out->snapshot_bytes = p->snapshot_bytes;
    out->field_bytes = p->field_bytes;
    out->open = p->connected && net_session_is_open(&p->endpoint, p->endpoint.main_session);
    return out;
}

static void loadgen_close(NetLoadgenPlayer* p, const char* reason, u64 now) {
    net_session_close(&p->endpoint, p->endpoint.main_session, reason);
    net_endpoint_flush(&p->endpoint, now);
    net_endpoint_deinit(&p->endpoint);
    p->connected = 0;
}

void net_loadgen_leave(NetLoadgen* g, u32 player, u32 ticks) {
    NetLoadgenPlayer* p = &g->players[player];
    if (p->connected) loadgen_close(p, "leaving", net_now_us());
    g->lanes[player % g->lane_count].leaves += p->socket_open;
    p->rejoin_in = ticks + 1;
}

void net_loadgen_resync(NetLoadgen* g, u32 player) {
    NetLoadgenPlayer* p = &g->players[player];
    if (g->d.sight && p->connected) net_loadgen_resync_player(p);
}

void net_loadgen_destroy(NetLoadgen* g) {
    if (!g) return;
    const u64 now = net_now_us();
    for (u32 i = 0; i < g->d.players; i++) {
        NetLoadgenPlayer* p = &g->players[i];
        if (!p->socket_open) continue;
        if (p->connected) loadgen_close(p, "closed", now);
        net_udp_socket_close(&p->udp);
    }
    Allocator* a = g->alloc;
    for (u32 l = 0; l < g->lane_count; l++) {
        NetLoadgenLane* lane = &g->lanes[l];
        tlsf_destroy(lane->heap);
        void* blocks[] = {lane->send_buf,  lane->input_buf,     lane->component, lane->values,
                          lane->decode_scratch, lane->view, lane->view_unsorted, lane->view_keys,
                          lane->view_order,     lane->sort_keys, lane->sort_order};
        for (void* b : blocks) net_free(a, b);
        crypto_wipe(&lane->rng, sizeof lane->rng);
    }
    if (g->ghost_types) {
        net_ghost_types_free(g->ghost_types, g->type_count, a);
        net_free(a, g->ghost_types);
    }
    if (g->d.codebook) net_codes_free(&g->codes, a);
    crypto_wipe(g->key, sizeof g->key);
    crypto_wipe(g->tokens, NET_TOKEN_SIZE * g->d.players);
    net_free(a, g->tokens);
    net_free(a, g->lanes);
    net_free(a, g->players);
    net_free(a, g);
}
