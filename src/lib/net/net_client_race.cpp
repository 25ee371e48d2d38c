// net_client_race.cpp: a client racing QUIC (or WebTransport) against a WebSocket: the WebSocket
// starts after ws_delay_ms (at once when QUIC already failed); whichever opens first carries the
// session; a QUIC connection that is still coming up when the WebSocket wins waits in the upgrade
// slot and takes the session over with ATTACH once the server's resume key is known.
#include <string.h>

#include "lib/byte_order.h"
#include "lib/net/net_resume.h"
#include "lib/net/net_session.h"
#include "lib/net/net_ws.h"
#include "lib/quic/quic_cursor.h"

QuicConn* net_client_current_quic(const NetEndpoint* e) {
    const NetSession* s = net_session_get(e, e->main_session);
    if (s && s->quic) return s->quic;
    const NetSession* u = net_session_get(e, e->upgrade_session);
    return u ? u->quic : nullptr;
}

// Frees a session's QUIC connection and WebTransport session: it goes on without them.
static void net_client_drop_racer(NetEndpoint* e, NetSession* s) {
    if (s->wt) {
        h3_session_free(s->wt);
        e->allocator->free(e->allocator->user, s->wt);
        s->wt = nullptr;
    }
    if (s->quic) {
        s->quic->owner = nullptr;
        quic_conn_free(s->quic);
        s->quic = nullptr;
    }
    s->control_stream = -1;
    s->control_out.stream = -1;
    s->control_out.length = 0;  // a HELLO the racer had queued is not the WebSocket's
    s->control_ready = 0;
}

// The WebSocket carries the session from now on.
static void net_client_take_ws(NetSession* s) {
    s->carrier = NET_CARRIER_WEBSOCKET;
    s->state = NET_SESSION_CONNECTING;
    s->settled = 0;  // the WebSocket step settles it and says HELLO
}

// The live racer moves to the upgrade slot; the session asks for a resume key over the WebSocket.
static i32 net_client_park_racer(NetEndpoint* e, NetSession* s) {
    if (e->upgrade_session != NET_SESSION_NONE) return 0;
    NetSession* u = net_session_alloc(e, s->quic);
    if (!u) return 0;
    u->carrier = s->carrier;
    u->wt = s->wt;
    u->upgrade = 1;
    u->attaching = 1;
    e->upgrade_session = net_session_handle(u);
    s->quic = nullptr;
    s->wt = nullptr;
    net_client_take_ws(s);
    s->resume = net_resume_create(e);
    net_session_send_control(e, s, NET_FRAME_RESUME_ASK, nullptr, 0);
    return 1;
}

void net_client_fallback_step(NetEndpoint* e, NetSession* s) {
    if (!e->desc.ws_url || s->state == NET_SESSION_FREE) return;
    QuicConn* racer = s->carrier != NET_CARRIER_WEBSOCKET ? s->quic : nullptr;
    const i32 alive = racer && racer->state < QUIC_CONN_CLOSING;
    if (racer && s->state == NET_SESSION_OPEN) s->settled = 1;
    if (s->settled) {
        if (racer && s->ws && !s->ws->standby) net_ws_conn_free(e, s);  // QUIC won the race
        return;
    }
    if (!s->ws) {
        // A WebSocket that failed is not started again: QUIC carries the session or its end alone.
        if (s->ws_failed) return;
        if (alive && e->now_us - s->created_us < (u64)e->desc.ws_delay_ms * 1000) return;
        if (!net_session_ws_connect(e, s)) {
            if (!racer) net_session_mark_closed(s, NET_CLOSE_CARRIER, "WebSocket refused");
            return;
        }
    }
    const u32 ws = os_ws_state(s->ws->client);
    if (ws == OS_WS_OPEN && s->carrier != NET_CARRIER_WEBSOCKET) {
        // A racer that already said HELLO is about to be answered on its own connection.
        if (alive && s->control_ready) return;
        if (alive && net_client_park_racer(e, s)) return;
        net_client_drop_racer(e, s);
        net_client_take_ws(s);
        return;
    }
    if (ws == OS_WS_CLOSED || ws == OS_WS_FAILED) {
        if (alive) {
            net_ws_conn_free(e, s);  // QUIC goes on alone
            s->ws_failed = 1;
            return;
        }
        const char* reason = !racer                     ? "WebSocket connection failed"
                             : e->desc.use_webtransport ? "no carrier: WebTransport and WebSocket both failed"
                                                        : "no carrier: QUIC and WebSocket both failed";
        net_client_drop_racer(e, s);
        s->carrier = NET_CARRIER_WEBSOCKET;
        net_session_mark_closed(s, NET_CLOSE_CARRIER, reason);
        return;
    }
    if (racer && !alive) {
        net_client_drop_racer(e, s);
        net_client_take_ws(s);
    }
}

void net_client_upgrade_end(NetEndpoint* e, NetSession* u) {
    u->event_posted = 1;  // the application never saw this session
    QuicConn* q = u->quic;
    net_session_free(e, u);
    if (q) quic_conn_free(q);
    e->upgrade_session = NET_SESSION_NONE;
    NetSession* m = net_session_get(e, e->main_session);
    if (!m) return;
    const i32 suspended = m->ws && m->ws->sends_suspended;
    if (m->resume && m->resume->state <= NET_RESUME_MOVED) {
        if (m->resume->state == NET_RESUME_KEY_KNOWN && m->state == NET_SESSION_OPEN && !suspended) {
            net_session_send_control(e, m, NET_FRAME_RESUME_END, nullptr, 0);
        }
        net_resume_drop(e, m->resume);
    }
    if (suspended && m->state != NET_SESSION_CLOSED) {
        net_session_mark_closed(m, NET_CLOSE_CARRIER, "WebSocket connection lost");
    }
}

void net_client_upgrade_step(NetEndpoint* e, NetSession* u) {
    const u32 handle = net_session_handle(u);
    if (u->quic) {
        if (quic_conn_next_timeout(u->quic) <= e->now_us) quic_conn_on_timeout(u->quic, e->now_us);
        net_session_quic_events(e, u);
        if (e->upgrade_session != handle) return;  // ATTACH_OK made it the main session
    }
    NetSession* m = net_session_get(e, e->main_session);
    if (u->state != NET_SESSION_CLOSING && u->state != NET_SESSION_CLOSED) {
        if (!m || m->state >= NET_SESSION_CLOSING || !m->resume || m->resume->state == NET_RESUME_ENDED) {
            net_session_fail(e, u, NET_CLOSE_NORMAL, "the upgrade ended");
        } else if (!u->attach_sent && u->control_ready && m->state == NET_SESSION_OPEN &&
                   m->resume->state == NET_RESUME_KEY_KNOWN) {
            u8 body[8 + 16 + NET_CHANNELS * 8], id[8];
            QuicWriter w;
            quic_wr_init(&w, body, sizeof body);
            store_le64(id, m->client_id);
            quic_wr_bytes(&w, id, sizeof id);
            quic_wr_bytes(&w, m->resume->key, sizeof m->resume->key);
            for (u32 c = 0; c < NET_CHANNELS; c++) quic_wr_varint(&w, m->resume->next_expected_id[c]);
            net_session_send_control(e, u, NET_FRAME_ATTACH, body, quic_wr_offset(&w, body));
            u->attach_sent = 1;
        }
    }
    net_session_tick(e, u);
    if (!u->quic || u->quic->state == QUIC_CONN_CLOSED) net_client_upgrade_end(e, u);
}

void net_client_attach_ok(NetEndpoint* e, NetSession* u, const u8* body, u32 length) {
    if (e->is_server || !u->upgrade || !u->attach_sent || u->state != NET_SESSION_CONNECTING) {
        net_session_fail(e, u, NET_CLOSE_PROTOCOL, "unexpected ATTACH_OK");
        return;
    }
    u64 ids[NET_CHANNELS];
    QuicReader r = quic_rd_init(body, length);
    for (u32 c = 0; c < NET_CHANNELS; c++) ids[c] = quic_rd_varint(&r);
    if (r.error || quic_rd_remaining(&r) != 0) {
        net_session_fail(e, u, NET_CLOSE_PROTOCOL, "malformed ATTACH_OK");
        return;
    }
    NetSession* m = net_session_get(e, e->main_session);
    if (!m || m->state != NET_SESSION_OPEN || !m->resume) {
        net_session_fail(e, u, NET_CLOSE_NORMAL, "the session ended");
        return;
    }
    for (u32 c = 0; c < NET_CHANNELS; c++) {
        // The server cannot have received messages that were never sent.
        if (ids[c] > m->resume->next_send_id[c]) {
            net_session_fail(e, u, NET_CLOSE_PROTOCOL, "malformed ATTACH_OK");
            return;
        }
    }
    net_session_move(e, m, e, u);
    e->main_session = net_session_handle(u);
    e->upgrade_session = NET_SESSION_NONE;
    u->upgrade = 0;
    NetResume* rec = u->resume;
    rec->ids_on = 1;
    net_resume_resend(e, u, ids);
    net_resume_drop(e, rec);  // a client keeps no resend buffer after a move; ids go on
    net_session_parse_held(e, u);
    u->next_echo_us = e->now_us;
    if (!u->ws) return;
    if (u->ws->sends_suspended) {
        net_ws_conn_free(e, u);
        return;
    }
    u->ws->standby = 1;
    u->ws->linger_deadline_us = e->now_us + (u64)e->desc.handshake_timeout_ms * 1000;
    net_ws_send_control(e, u, NET_FRAME_SWITCHED, nullptr, 0);
}
