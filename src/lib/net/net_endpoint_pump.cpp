// net_endpoint_pump.cpp: the endpoint's update pump: receive pass, dispatch by first byte, the QUIC
// server's replies, and the send pass that packs datagrams into batches of segmented records.
#include <string.h>

#include "lib/net/net_cert.h"
#include "lib/net/net_resume.h"
#include "lib/net/net_rtc.h"
#include "lib/net/net_session.h"
#include "lib/net/net_udp.h"
#include "lib/net/net_ws.h"

constexpr u32 NET_GSO_MAX_BYTES = 65000;
constexpr u32 NET_GSO_MAX_SEGMENTS = 64;

static NetSession* net_pump_slot(NetEndpoint* e, u32 slot) {
    return &e->blocks[slot / NET_SLOT_BLOCK][slot % NET_SLOT_BLOCK];
}

// The connection the client currently talks through.
static QuicConn* net_client_conn(NetEndpoint* e) {
    return net_client_current_quic(e);
}

static i32 net_pump_same_ip(const OsNetAddress* a, const OsNetAddress* b) {
    return a->family == b->family && memcmp(a->address, b->address, a->family == OS_NET_FAMILY_IPV4 ? 4 : 16) == 0;
}

// Sessions still before HELLO are held apart from admitted ones: a few in all and per source
// address, so peers that never authenticate cannot take the slots of the sessions HELLO admits.
i32 net_server_may_start(NetEndpoint* e, const OsNetAddress* from) {
    u32 pending = 0, same = 0;
    for (u32 i = 0; i < e->slots_made; i++) {
        const NetSession* s = net_pump_slot(e, i);
        if (s->state != NET_SESSION_CONNECTING) continue;
        pending++;
        const OsNetAddress* peer = net_session_peer_address(s);
        if (peer && net_pump_same_ip(peer, from)) same++;
    }
    return pending < NET_PENDING_MAX && same < NET_PENDING_PER_ADDRESS;
}

void net_server_flush_quic_queue(NetEndpoint* e) {
    QuicServer* server = &e->server;
    if (e->sim_on) {
        // Replies of no session: the server-wide link holds them.
        for (u32 i = 0; i < server->queue_count; i++) {
            const QuicServerDatagram* d = quic_server_rx_at(server, i);
            net_sim_push(e->sim, NET_SIM_OUT, e->now_us, &d->addr, d->data, d->length);
        }
        quic_server_rx_pop(server, server->queue_count);
        return;
    }
    while (server->queue_count > 0) {
        u32 n = server->queue_count < NET_SEND_RECORDS ? server->queue_count : NET_SEND_RECORDS;
        for (u32 i = 0; i < n; i++) {
            const QuicServerDatagram* d = quic_server_rx_at(server, i);
            NetDatagram* r = &e->quic_records[i];
            *r = {};
            r->peer = d->addr;
            r->data = d->data;
            r->length = r->capacity = d->length;
        }
        u32 sent = e->socket.send(e->socket.context, e->quic_records, n);
        quic_server_rx_pop(server, sent);
        if (sent < n) break;
    }
}

void net_endpoint_dispatch(NetEndpoint* e, const OsNetAddress* peer, const u8* data, u32 length) {
    // First bytes 4 to 8 belong to the UDP carrier; 20 to 63 are DTLS, for a WebRTC session of that
    // peer when there is one; everything else goes to QUIC, which drops what it cannot parse.
    if (net_udp_is_carrier_datagram(data, length)) {
        net_udp_recv_datagram(e, peer, (u8*)data, length);
        return;
    }
    if (length && data[0] >= 20 && data[0] <= 63 && net_rtc_recv(e, peer, data, length)) return;
    if (e->is_server) {
        if (e->server.queue_count >= QUIC_SERVER_QUEUE) net_server_flush_quic_queue(e);
        quic_server_recv(&e->server, e->now_us, 0, peer, data, length);
        return;
    }
    if (!os_net_address_eq(peer, &e->server_address)) return;
    QuicConn* conn = net_client_conn(e);
    if (conn) quic_conn_recv_packet(conn, e->now_us, 0, peer, data, length);
}

// A received datagram goes to the simulator of its session (or of no session) when there is one.
static void net_endpoint_receive_segment(NetEndpoint* e, const OsNetAddress* peer, const u8* data, u32 length) {
    NetSim* sim = net_endpoint_incoming_sim(e, peer, data, length);
    if (sim) {
        net_sim_push(sim, NET_SIM_IN, e->now_us, peer, data, length);
    } else {
        net_endpoint_dispatch(e, peer, data, length);
    }
}

void net_endpoint_receive_pass(NetEndpoint* e) {
    if (!e->socket.recv) return;
    // A bounded number of batches per update: a flood of datagrams cannot keep the tick from
    // reaching its sessions; what is left waits in the socket for the next update.
    for (u32 batch = 0; batch < NET_RECV_BATCHES_MAX; batch++) {
        for (u32 i = 0; i < e->recv_count; i++) {
            NetDatagram* r = &e->recv_records[i];
            *r = {};
            r->data = e->recv_buffer + (u64)i * e->recv_size;
            r->capacity = e->recv_size;
        }
        u32 n = e->socket.recv(e->socket.context, e->recv_records, e->recv_count);
        for (u32 i = 0; i < n; i++) {
            const NetDatagram* r = &e->recv_records[i];
            // A coalesced run is cut back into its datagrams before QUIC sees it.
            u32 seg = r->segment_size && r->segment_size < r->length ? r->segment_size : r->length;
            if (r->length == 0) {
                net_endpoint_receive_segment(e, &r->peer, r->data, 0);
                continue;
            }
            for (u32 at = 0; at < r->length; at += seg) {
                u32 len = r->length - at < seg ? r->length - at : seg;
                net_endpoint_receive_segment(e, &r->peer, r->data + at, len);
            }
        }
        if (n < e->recv_count) break;
    }
    if (e->sim || e->session_sims) net_endpoint_sim_drain_incoming(e);
}

u32 net_endpoint_carrier_next(NetEndpoint* e, u8* out, OsNetAddress* peer) {
    u32 path_id = 0, n = 0;
    e->carrier_source = nullptr;
    if (e->is_server) {
        n = quic_server_send(&e->server, e->now_us, out, NET_DATAGRAM_MAX, peer, &path_id);
        if (n) e->carrier_source = (NetSession*)e->server.last_sender->owner;
    } else if (QuicConn* conn = net_client_conn(e)) {
        n = quic_conn_build_datagram(conn, e->now_us, out, NET_DATAGRAM_MAX, peer, &path_id);
    }
    if (n) return n;
    n = net_udp_next_datagram(e, out, peer);
    if (n) {
        e->carrier_source = e->udp->last_sender;
        return n;
    }
    n = net_rtc_poll(e, out, peer);
    if (n && e->is_server) e->carrier_source = net_pump_slot(e, e->rtc->last_sender);
    return n;
}

void net_endpoint_queue_datagram(NetEndpoint* e, u8* data, u32 length, const OsNetAddress* peer) {
    if (e->socket.send_offload && e->send_queued > 0) {
        NetDatagram* prev = &e->send_records[e->send_queued - 1];
        u32 seg = prev->segment_size;
        if (seg && prev->length % seg == 0 && length <= seg && prev->length + length <= NET_GSO_MAX_BYTES &&
            prev->length / seg < NET_GSO_MAX_SEGMENTS && os_net_address_eq(&prev->peer, peer) &&
            prev->data + prev->length == data) {
            prev->length += length;
            prev->capacity = prev->length;
            return;
        }
    }
    NetDatagram* r = &e->send_records[e->send_queued++];
    *r = {};
    r->peer = *peer;
    r->data = data;
    r->length = r->capacity = length;
    r->segment_size = e->socket.send_offload ? length : 0;
}

void net_endpoint_send_flush(NetEndpoint* e) {
    if (!e->socket.send) return;
    if (e->udp) e->udp->send_cursor = 0;
    if (e->send_sent < e->send_queued) {
        e->send_sent +=
            e->socket.send(e->socket.context, e->send_records + e->send_sent, e->send_queued - e->send_sent);
        if (e->send_sent < e->send_queued) return;
    }
    i32 dry = 0;
    e->sim_scan = e->sim_dry = 0;
    while (!dry) {
        e->send_queued = e->send_sent = 0;
        u32 at = 0;
        while (at + NET_DATAGRAM_MAX <= NET_SEND_BUFFER && e->send_queued < NET_SEND_RECORDS) {
            OsNetAddress peer;
            u32 n = net_endpoint_next_outgoing(e, e->send_buffer + at, &peer);
            if (n == 0) {
                dry = 1;
                break;
            }
            net_endpoint_queue_datagram(e, e->send_buffer + at, n, &peer);
            at += n;
        }
        if (e->send_queued == 0) break;
        e->send_sent = e->socket.send(e->socket.context, e->send_records, e->send_queued);
        if (e->send_sent < e->send_queued) break;
    }
}

void net_endpoint_update(NetEndpoint* e, u64 now) {
    e->now_us = now;
    arena_reset(e->arena);
    e->message_count = e->message_read = 0;
    e->message_bytes = 0;
    // Before the receive pass, so connections starting in it take the newest identity.
    if (e->is_server) net_endpoint_take_identity(e);
    net_endpoint_receive_pass(e);
    if (e->is_server && e->ws) {
        net_ws_accept(e);
        for (u32 i = 0; i < e->slots_made; i++) {
            NetSession* s = net_pump_slot(e, i);
            if (s->state == NET_SESSION_FREE || !s->ws) continue;
            if (net_session_on_ws(s)) {
                net_ws_server_tick(e, s);
            } else {
                net_ws_standby_tick(e, s);
            }
        }
    }
    if (e->is_server) {
        for (u32 i = 0; i < e->server.conn_count; i++) {
            QuicConn* conn = e->server.conns[i];
            if (conn->owner || conn->state >= QUIC_CONN_CLOSING) continue;
            if (!net_server_may_start(e, &conn->path.addr) || !net_session_alloc(e, conn)) {
                quic_conn_close(conn, NET_CLOSE_SERVER_FULL, "server full");
            }
        }
        if (quic_server_next_timeout(&e->server) <= now) quic_server_update(&e->server, now);
        for (u32 i = 0; i < e->server.conn_count; i++) {
            NetSession* s = (NetSession*)e->server.conns[i]->owner;
            if (!s) continue;
            net_session_quic_events(e, s);
            net_session_tick(e, s);
            net_resume_tick(e, s);
            net_session_report_path(e, s);
        }
        // A host's slots leave it to the host's send step, which sees all of them.
        if (!e->host_slot) net_resume_match(e, 1);
    } else {
        NetSession* s = net_session_get(e, e->main_session);
        if (s && e->desc.ws_url) net_client_fallback_step(e, s);
        if (s && (s->carrier == NET_CARRIER_WEBSOCKET || (s->ws && s->ws->standby))) net_ws_client_tick(e, s);
        if (s && s->quic) {
            if (quic_conn_next_timeout(s->quic) <= now) quic_conn_on_timeout(s->quic, now);
            net_session_quic_events(e, s);
            net_session_tick(e, s);
            if (s->quic->state == QUIC_CONN_CLOSED) {
                if (s->state != NET_SESSION_CLOSED) s->state = NET_SESSION_CLOSED;
                net_session_post_disconnect(e, s);
            }
        }
        NetSession* u = net_session_get(e, e->upgrade_session);
        if (u) net_client_upgrade_step(e, u);
    }
    net_udp_update(e);
    net_rtc_update_all(e);
    // The QUIC layer here has no "flushed" mark to hold back acknowledgement-only packets, so the
    // flag only records that the application ended its tick.
    e->flushed = 0;
    net_endpoint_send_flush(e);
}

void net_endpoint_flush(NetEndpoint* e, u64 now) {
    e->now_us = now;
    for (u32 i = 0; i < e->slots_made; i++) {
        NetSession* s = net_pump_slot(e, i);
        if (s->state == NET_SESSION_OPEN && (s->quic || s->udp)) net_session_push_channels(e, s);
    }
    net_endpoint_send_flush(e);
    e->flushed = 1;
}

u64 net_endpoint_next_wake(const NetEndpoint* e) {
    u64 wake = ~0ull;
    if (e->is_server) {
        wake = quic_server_next_timeout(&e->server);
    } else {
        NetSession* s = net_session_get(e, e->main_session);
        if (s && s->quic) wake = quic_conn_next_timeout(s->quic);
        // A racer waiting in the upgrade slot runs its own connection and its own timers.
        const NetSession* u = net_session_get(e, e->upgrade_session);
        const u64 upgrade = u && u->quic ? quic_conn_next_timeout(u->quic) : ~0ull;
        if (upgrade < wake) wake = upgrade;
    }
    for (u32 i = 0; i < e->slots_made; i++) {
        const NetSession* s = net_pump_slot((NetEndpoint*)e, i);
        u64 t = ~0ull;
        if (s->state == NET_SESSION_OPEN) {
            t = s->next_quality_us;
            if (!s->quic && s->next_echo_us < t) t = s->next_echo_us;
        }
        if (s->state == NET_SESSION_CLOSING) t = s->close_deadline_us;
        if (s->state == NET_SESSION_CONNECTING) t = s->created_us + (u64)e->desc.handshake_timeout_ms * 1000 + 1;
        const NetResume* r = s->state != NET_SESSION_FREE ? s->resume : nullptr;
        if (r && r->state == NET_RESUME_MOVED && !net_session_on_ws(s)) {
            // A moved session gives up waiting for SWITCHED at this moment.
            const u64 end = r->move_time_us + (u64)e->desc.handshake_timeout_ms * 1000 + 1;
            if (end < t) t = end;
        }
        if (s->state != NET_SESSION_FREE && s->ws) {
            // A client's WebSocket lingers to its deadline; a simulated link releases records.
            if (s->ws->client && s->ws->linger_deadline_us && s->ws->linger_deadline_us < t)
                t = s->ws->linger_deadline_us;
            const u64 due = net_ws_sim_next_due(s);
            if (due < t) t = due;
        }
        if (t < wake) wake = t;
    }
    if (e->sim || e->session_sims) {
        const u64 due = net_endpoint_sim_next_due(e);
        if (due < wake) wake = due;
    }
    if (!e->is_server) {
        // The race's second carrier starts ws_delay_ms after the session was made.
        const NetSession* m = net_session_get(e, e->main_session);
        const u64 race = m ? m->created_us + (u64)e->desc.ws_delay_ms * 1000 : ~0ull;
        if (m && m->state == NET_SESSION_CONNECTING && !m->ws && !m->settled && !m->ws_failed && e->desc.ws_url &&
            e->main_session != e->upgrade_session && race < wake)
            wake = race;
    }
    const u64 udp = net_udp_endpoint_next_wake(e);
    if (udp < wake) wake = udp;
    const u64 rtc = net_rtc_next_wake(e);
    if (rtc < wake) wake = rtc;
    if (e->send_sent < e->send_queued && e->now_us + 1000 < wake) wake = e->now_us + 1000;
    return wake;
}
