// net_move.cpp: moving a session from its WebSocket onto a QUIC or WebTransport connection:
// ATTACH and its matching on a server, giving one session's identity and state to another, the
// resend of what the peer has not confirmed, and the end of a move (SWITCHED or its timeout).
#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_util.h"
#include "lib/net/net_resume.h"
#include "lib/net/net_session.h"
#include "lib/net/net_ws.h"
#include "lib/quic/quic_cursor.h"

// 16 varints filling the body exactly: 1, else 0.
static i32 net_move_read_ids(const u8* body, u32 length, u64 out[NET_CHANNELS]) {
    QuicReader r = quic_rd_init(body, length);
    for (u32 c = 0; c < NET_CHANNELS; c++) out[c] = quic_rd_varint(&r);
    return !r.error && quic_rd_remaining(&r) == 0;
}

static u32 net_move_write_ids(const u64 ids[NET_CHANNELS], u8* out, u32 capacity) {
    QuicWriter w;
    quic_wr_init(&w, out, capacity);
    for (u32 c = 0; c < NET_CHANNELS; c++) quic_wr_varint(&w, ids[c]);
    return quic_wr_offset(&w, out);
}

void net_session_attach(NetEndpoint* e, NetSession* s, const u8* body, u32 length) {
    if (!e->is_server || net_session_on_ws(s) || s->state != NET_SESSION_CONNECTING || s->resume || s->attaching ||
        length < 24) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "unexpected ATTACH");
        return;
    }
    NetResume* r = net_resume_create(e);
    s->resume = r;
    r->attach_client_id = load_le64(body);
    memcpy(r->key, body + 8, sizeof r->key);
    if (!net_move_read_ids(body + 24, length - 24, r->client_expected)) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "malformed ATTACH");
        return;
    }
    s->attaching = 1;
    e->pending_attach++;
}

void net_resume_resend(NetEndpoint* e, NetSession* s, const u64 expected[NET_CHANNELS]) {
    NetResume* r = s->resume;
    for (u32 at = r->read; at < r->end;) {
        const u8* entry = r->buffer + at;
        const u64 id = load_le64(entry);
        const u32 length = load_le32(entry + 16), channel = load_le32(entry + 20);
        at += NET_RESUME_ENTRY_HEAD + ((length + 7) & ~7u);
        if (channel < NET_CHANNELS && id >= expected[channel]) {
            net_session_channel_write(e, s, channel, id, entry + NET_RESUME_ENTRY_HEAD, length);
        }
    }
}

// A record on `to` holding what `r` (on `from`) holds: its own resend buffer with the unread
// entries only. `r` is left as it was.
static NetResume* net_resume_copy(NetEndpoint* to, const NetResume* r) {
    NetResume* copy = net_resume_create(to);
    *copy = *r;
    copy->buffer = nullptr;
    copy->read = copy->end = copy->capacity = 0;
    const u32 unread = r->end - r->read;
    if (unread) {
        copy->buffer = (u8*)net_session_grow(to, nullptr, 0, &copy->capacity, unread);
        memcpy(copy->buffer, r->buffer + r->read, unread);
        copy->end = unread;
    }
    return copy;
}

// Messages of `from` waiting in a's list go to b's under `to`'s handle; the others keep their order.
static void net_move_messages(NetEndpoint* a, NetSession* from, NetEndpoint* b, NetSession* to) {
    const u32 old = net_session_handle(from);
    u32 kept = a->message_read;
    for (u32 i = a->message_read; i < a->message_count; i++) {
        const NetMessage m = a->messages[i];
        if (m.session != old) {
            a->messages[kept++] = m;
            continue;
        }
        if (to->state == NET_SESSION_OPEN) net_endpoint_push_message(b, to, m.channel, m.reliable, m.data, m.length);
    }
    a->message_count = kept;
}

void net_session_move(NetEndpoint* a, NetSession* from, NetEndpoint* b, NetSession* to) {
    to->client_id = from->client_id;
    memcpy(to->user_data, from->user_data, sizeof to->user_data);
    to->state = NET_SESSION_OPEN;
    to->control_ready = 1;
    to->attaching = 0;
    to->last_recv_us = b->now_us;
    // One admitted session before and after: the count moves with it. The shared count of a
    // host's slots already holds it.
    to->counted = from->counted;
    if (from->counted && a != b) {
        a->admitted--;
        b->admitted++;
    }
    from->counted = 0;
    net_resume_free(b, to);
    if (a == b) {
        to->resume = from->resume;
        from->resume = nullptr;
        to->ws = from->ws;
        from->ws = nullptr;
        const u32 old = net_session_handle(from), fresh = net_session_handle(to);
        for (u32 i = a->message_read; i < a->message_count; i++) {
            if (a->messages[i].session == old) a->messages[i].session = fresh;
        }
    } else {
        if (from->resume) to->resume = net_resume_copy(b, from->resume);
        net_resume_free(a, from);
        if (from->ws) to->ws = net_ws_conn_move(b, a, from->ws);
        from->ws = nullptr;
        net_move_messages(a, from, b, to);
    }
    net_session_move_sim(a, from, b, to);
    from->event_posted = 1;
    net_session_free(a, from);
    // The new carrier's counters include everything it carried before the move.
    net_session_stats_restart(b, to);
}

// The server's end of a move: the new carrier works, the held WebSocket and the buffer go.
static void net_resume_switched(NetEndpoint* e, NetSession* s) {
    net_resume_drop(e, s->resume);
    if (s->ws) net_ws_standby_close(e, s);
}

void net_resume_tick(NetEndpoint* e, NetSession* s) {
    NetResume* r = s->resume;
    if (!r || r->state != NET_RESUME_MOVED || net_session_on_ws(s)) return;
    if (e->now_us - r->move_time_us > (u64)e->desc.handshake_timeout_ms * 1000) net_resume_switched(e, s);
}

// The server's completion of a move: `old` on endpoint a, the attaching session `s` on endpoint e.
static void net_session_attach_accept(NetEndpoint* a, NetSession* old, NetEndpoint* e, NetSession* s) {
    u64 expected[NET_CHANNELS];
    memcpy(expected, s->resume->client_expected, sizeof expected);
    const u32 old_handle = net_session_handle(old);
    net_session_move(a, old, e, s);
    NetResume* r = s->resume;
    r->state = NET_RESUME_MOVED;
    r->ids_on = 1;
    r->move_time_us = e->now_us;
    if (s->ws) s->ws->standby = 1;
    s->next_echo_us = e->now_us;
    u8 body[NET_CHANNELS * 8];
    net_session_send_control(e, s, NET_FRAME_ATTACH_OK, body,
                             net_move_write_ids(r->next_expected_id, body, sizeof body));
    net_resume_resend(e, s, expected);
    NetEvent ev = {};
    ev.kind = NET_EVENT_MOVED_IN;
    ev.session = net_session_handle(s);
    ev.client_id = s->client_id;
    memcpy(ev.user_data, s->user_data, sizeof ev.user_data);
    ev.previous_session = old_handle;
    ev.previous_endpoint = a->desc.endpoint_id;
    net_endpoint_push_event(e, &ev);
}

// An open WebSocket session holding the key that ATTACH names, over every endpoint that holds
// WebSocket connections; its endpoint in *where. Null when none does.
static NetSession* net_resume_find(NetEndpoint* endpoints, u32 count, const NetResume* ask, NetEndpoint** where) {
    for (u32 k = 0; k < count; k++) {
        NetEndpoint* e = &endpoints[k];
        if (!e->ws) continue;
        for (u32 i = 0; i < e->slots_made; i++) {
            NetSession* s = &e->blocks[i / NET_SLOT_BLOCK][i % NET_SLOT_BLOCK];
            if (s->state != NET_SESSION_OPEN || !net_session_on_ws(s) || !s->resume ||
                s->resume->state != NET_RESUME_KEY_KNOWN || s->client_id != ask->attach_client_id) {
                continue;
            }
            if (crypto_equal(s->resume->key, ask->key, sizeof ask->key)) {
                *where = e;
                return s;
            }
        }
    }
    return nullptr;
}

static i32 net_session_has_data_stream(const NetSession* s) {
    for (u32 i = 0; s->streams.slots && i <= s->streams.mask; i++) {
        const NetStreamIn* in = (const NetStreamIn*)s->streams.slots[i].value;
        if (in && !in->control) return 1;
    }
    return 0;
}

void net_resume_match(NetEndpoint* endpoints, u32 count) {
    for (u32 k = 0; k < count; k++) {
        NetEndpoint* e = &endpoints[k];
        if (!e->pending_attach) continue;
        e->pending_attach = 0;
        for (u32 i = 0; i < e->slots_made; i++) {
            NetSession* s = &e->blocks[i / NET_SLOT_BLOCK][i % NET_SLOT_BLOCK];
            if (s->state != NET_SESSION_CONNECTING || !s->attaching || !s->resume) continue;
            NetEndpoint* home = nullptr;
            NetSession* old = net_resume_find(endpoints, count, s->resume, &home);
            i32 sound = old && !net_session_has_data_stream(s);
            for (u32 c = 0; sound && c < NET_CHANNELS; c++) {
                // The client cannot have received messages that were never sent.
                sound = old->resume->next_send_id[c] >= s->resume->client_expected[c];
            }
            if (!sound) {
                net_session_fail(e, s, NET_CLOSE_REFUSED, "resume refused");
                continue;
            }
            net_session_attach_accept(home, old, e, s);
        }
    }
}

void net_resume_on_switched(NetEndpoint* e, NetSession* s) {
    if (!e->is_server || !s->resume) return;
    if (s->resume->moved_back) {
        net_session_mark_closed(s, NET_CLOSE_CARRIER, "carrier lost while switching");
        return;
    }
    if (s->resume->state == NET_RESUME_MOVED) net_resume_switched(e, s);
}

i32 net_session_move_back(NetEndpoint* e, NetSession* s) {
    NetResume* r = s->resume;
    NetWsConn* c = s->ws;
    if (!r || r->state != NET_RESUME_MOVED || !c || c->close_sent || c->close_received ||
        os_tcp_state(c->tcp) >= OS_TCP_CLOSED || s->state != NET_SESSION_OPEN) {
        return 0;
    }
    if (s->path_reported && e->socket.on_peer) e->socket.on_peer(e->socket.context, &s->path, 0);
    s->path_reported = 0;
    const u64 code = s->wt ? (u64)NET_CLOSE_H3_NO_ERROR : 0;
    net_session_release_streams(e, s);
    quic_map_init(&s->streams, e->allocator, 16);
    if (QuicConn* q = s->quic) {
        q->owner = nullptr;
        s->quic = nullptr;
        if (q->state < QUIC_CONN_CLOSING) quic_conn_close(q, code, "moved back to the WebSocket");
    }
    s->carrier = NET_CARRIER_WEBSOCKET;
    c->standby = 0;
    // The rates were sampled against the connection's byte counts; the session's own counts
    // (far smaller) take over, so the sample starts again here.
    net_session_stats_restart(e, s);
    s->control_ready = 1;
    s->last_recv_us = s->next_echo_us = e->now_us;
    r->ids_on = 0;
    r->moved_back = 1;
    // SEQUENCE: for each channel used, the id of its first remembered message (else the next id).
    u64 first[NET_CHANNELS];
    u32 seen[NET_CHANNELS] = {};
    memcpy(first, r->next_send_id, sizeof first);
    for (u32 at = r->read; at < r->end;) {
        const u8* entry = r->buffer + at;
        const u32 channel = load_le32(entry + 20);
        at += NET_RESUME_ENTRY_HEAD + ((load_le32(entry + 16) + 7) & ~7u);
        if (channel < NET_CHANNELS && !seen[channel]) {
            seen[channel] = 1;
            first[channel] = load_le64(entry);
        }
    }
    u8 body[NET_CHANNELS * 18];
    QuicWriter w;
    quic_wr_init(&w, body, sizeof body);
    for (u32 ch = 0; ch < NET_CHANNELS; ch++) {
        if (r->next_send_id[ch] == 0) continue;
        quic_wr_varint(&w, ch);
        quic_wr_varint(&w, first[ch]);
    }
    if (quic_wr_offset(&w, body)) net_ws_send_control(e, s, NET_FRAME_SEQUENCE, body, quic_wr_offset(&w, body));
    for (u32 at = r->read; at < r->end && s->state == NET_SESSION_OPEN;) {
        const u8* entry = r->buffer + at;
        const u32 length = load_le32(entry + 16), channel = load_le32(entry + 20);
        at += NET_RESUME_ENTRY_HEAD + ((length + 7) & ~7u);
        net_ws_send_message(e, s, channel, entry + NET_RESUME_ENTRY_HEAD, length, 1);
    }
    net_resume_drop(e, r);
    return 1;
}
