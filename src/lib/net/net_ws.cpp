// net_ws.cpp: the WebSocket carrier: the TLS listener and its accept limits, the server's upgrade,
// frame walk and framing, the client's platform WebSocket, records in and out, RECEIVED.
#include "lib/net/net_ws.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "lib/checksum.h"
#include "lib/net/net_resume.h"
#include "lib/net/net_session.h"
#include "lib/quic/quic_cursor.h"
#include "lib/ws_frame.h"
#include "os/os_http_parser.h"

// Carries session records over WebSocket for both ends. On the server net_ws_accept makes a
// session for a TLS connection, and net_ws_server_tick reads its bytes, answers the upgrade and
// then walks frames; on the client net_ws_client_tick takes whole messages from the platform's
// WebSocket. Records from both reach net_ws_on_record, and both ends send through
// net_ws_write_record from one scratch buffer per endpoint. The byte counts of sent and received
// records leave out RECEIVED and must agree on both ends, because they drive acknowledgement and
// resume. Handling a record can detach the connection, so s->ws has to be checked again after it.
static const char NET_WS_SUBPROTOCOL[] = "qv1";

static void net_ws_free_bytes(NetEndpoint* e, void* p) {
    if (p) e->allocator->free(e->allocator->user, p);
}

// Created on first use, so an endpoint that never touches WebSocket carries none of this state.
// Later code reads fields such as listener and sessions before anything sets them, so the record
// must start zeroed.
static NetWsEndpoint* net_ws_endpoint(NetEndpoint* e) {
    if (!e->ws) {
        e->ws = (NetWsEndpoint*)e->allocator->alloc(e->allocator->user, sizeof(NetWsEndpoint), 16, 1);
        crypto_rng_fill(&e->rng, (u8*)&e->ws->accept_seed, sizeof e->ws->accept_seed);
    }
    return e->ws;
}

// Room for a record of `length` bytes with the frame header's room in front; the record's start.
static u8* net_ws_scratch(NetEndpoint* e, u32 length) {
    NetWsEndpoint* w = net_ws_endpoint(e);
    // The 0 says that no old bytes need to survive growth. The buffer is shared by the whole
    // endpoint, so a record must be written out before the next one is assembled, and a pointer
    // into it dies with the next call.
    w->scratch = (u8*)net_session_grow(e, w->scratch, 0, &w->scratch_capacity, length + NET_WS_HEAD_ROOM);
    return w->scratch + NET_WS_HEAD_ROOM;
}

// The controller's record ring goes through quic_buffer_free, the record itself through ours.
static void net_ws_cc_free(NetEndpoint* e, NetWsConn* c) {
    if (!c->cc) return;
    quic_buffer_free(c->cc, e->allocator);
    net_ws_free_bytes(e, c->cc);
    c->cc = nullptr;
}

// The rate controller exists only when the endpoint has a send rate. Code that uses cc therefore
// tests it first, and without it net_ws_stream_allowance returns ~0ull, meaning no limit.
NetWsConn* net_ws_conn_create(NetEndpoint* e) {
    (void)net_ws_endpoint(e);
    NetWsConn* c = (NetWsConn*)e->allocator->alloc(e->allocator->user, sizeof(NetWsConn), 16, 1);
    if (e->desc.send_rate) {
        c->cc = (QuicStreamCc*)e->allocator->alloc(e->allocator->user, sizeof(QuicStreamCc), 16, 1);
        quic_cc_init_stream(c->cc, e->desc.send_rate, e->desc.send_interval_us, 25000);
    }
    return c;
}

u64 net_ws_stream_allowance(const NetEndpoint* e, const NetSession* s, u64 asked) {
    const NetWsConn* c = s->ws;
    return c && c->cc ? quic_cc_stream_allowance(c->cc, e->now_us, asked) : ~0ull;
}

i32 net_ws_rtt(const NetSession* s, u64* smoothed, u64* variation, u64* minimum) {
    const NetWsConn* c = s->ws;
    if (!c || !c->cc || !c->cc->rtt.has_sample) return 0;
    *smoothed = c->cc->rtt.smoothed_rtt;
    *variation = c->cc->rtt.rtt_var;
    *minimum = c->cc->rtt.min_rtt;
    return 1;
}

// Releases the connection but not the session. Only connections with a tcp were counted in
// sessions, so only they are taken off. Clearing s->ws at the end is what tells callers further up
// that the connection is gone.
void net_ws_conn_free(NetEndpoint* e, NetSession* s) {
    NetWsConn* c = s->ws;
    if (!c) return;
    if (c->tcp) {
        os_tcp_close(c->tcp);
        if (e->ws && e->ws->sessions) e->ws->sessions--;
    }
    if (c->client) os_ws_close(c->client);
    net_ws_free_bytes(e, c->recv);
    net_ws_free_bytes(e, c->fragment);
    net_ws_cc_free(e, c);
    net_ws_sim_free(e, c);
    net_ws_free_bytes(e, c);
    s->ws = nullptr;
}

// Bytes held in `from`'s heap copied into a fresh buffer of `to`'s (power of two, 256 at least).
static u8* net_ws_move_bytes(NetEndpoint* to, NetEndpoint* from, u8* old, u32 used, u32* capacity) {
    if (!old) return nullptr;
    u32 fresh_capacity = 0;
    u8* fresh = (u8*)net_session_grow(to, nullptr, 0, &fresh_capacity, used ? used : 1);
    if (used) memcpy(fresh, old, used);
    net_ws_free_bytes(from, old);
    *capacity = fresh_capacity;
    return fresh;
}

// Rebuilds the connection in the heap of `to`, because each endpoint frees with its own allocator.
// c is freed here, so the caller must store the returned pointer in its place.
NetWsConn* net_ws_conn_move(NetEndpoint* to, NetEndpoint* from, NetWsConn* c) {
    NetWsConn* moved = net_ws_conn_create(to);
    // net_ws_conn_create may have made a controller for `to`. It is released before the struct
    // copy, which would overwrite the only pointer to it. After that copy the heap pointers still
    // refer to `from` and are replaced in turn.
    net_ws_cc_free(to, moved);
    *moved = *c;
    moved->recv = net_ws_move_bytes(to, from, c->recv, c->recv_length, &moved->recv_capacity);
    moved->fragment = net_ws_move_bytes(to, from, c->fragment, c->fragment_length, &moved->fragment_capacity);
    if (c->cc) {
        // The controller and its ring of writes, in the order the peer will acknowledge them.
        moved->cc = (QuicStreamCc*)to->allocator->alloc(to->allocator->user, sizeof(QuicStreamCc), 16, 1);
        *moved->cc = *c->cc;
        moved->cc->records = nullptr;
        moved->cc->capacity = moved->cc->count = moved->cc->head = 0;
        if (c->cc->count) {
            moved->cc->records = (QuicSentPacket*)to->allocator->alloc(
                to->allocator->user, (u64)c->cc->capacity * sizeof(QuicSentPacket), 16, 0);
            moved->cc->capacity = c->cc->capacity;
            // Unwraps the ring so that the oldest write lands in slot 0 and head stays 0: with
            // capacity 8, head 6 and count 4, slots 6, 7, 0 and 1 become 0 to 3.
            for (u32 i = 0; i < c->cc->count; i++)
                moved->cc->records[i] = c->cc->records[(c->cc->head + i) % c->cc->capacity];
            moved->cc->count = c->cc->count;
        }
        net_ws_cc_free(from, c);
    }
    if (c->sim) moved->sim = net_ws_sim_move(to, from, c->sim);
    net_ws_free_bytes(from, c);
    if (moved->tcp) {
        if (from->ws && from->ws->sessions) from->ws->sessions--;
        net_ws_endpoint(to)->sessions++;
    }
    return moved;
}

// A borrowed listener is left open, since net_endpoint_set_listener only lent it. Clearing e->ws
// makes a second call return at once.
void net_ws_endpoint_free(NetEndpoint* e) {
    if (!e->ws) return;
    if (e->ws->listener && !e->ws->listener_borrowed) os_tcp_listen_close(e->ws->listener);
    net_ws_free_bytes(e, e->ws->scratch);
    net_ws_free_bytes(e, e->ws);
    e->ws = nullptr;
}

// ---- listener and accepts ----

i32 net_ws_listen(NetEndpoint* e, const char* address, u16 port, const NetWsIdentity* identity) {
    if (!e->is_server || !identity || !identity->pfx || identity->pfx_length == 0) return 0;
    NetWsEndpoint* w = net_ws_endpoint(e);
    if (w->listener) return 0;
    w->listener = os_tcp_listen_tls(address, port, identity->pfx, identity->pfx_length, identity->password);
    return w->listener != nullptr;
}

i32 net_endpoint_set_listener(NetEndpoint* e, OsTcpListener* listener) {
    if (!e->is_server || !listener) return 0;
    NetWsEndpoint* w = net_ws_endpoint(e);
    if (w->listener) return 0;
    w->listener = listener;
    w->listener_borrowed = 1;
    return 1;
}

i32 net_ws_set_identity(NetEndpoint* e, const NetWsIdentity* identity) {
    if (!e->ws || !e->ws->listener || !identity || !identity->pfx) return 0;
    return os_tcp_listen_set_pfx(e->ws->listener, identity->pfx, identity->pfx_length, identity->password);
}

u16 net_ws_port(const NetEndpoint* e) {
    return e->ws && e->ws->listener ? os_tcp_listen_port(e->ws->listener) : 0;
}

// A burst of accepts per source address, then one per step: a peer opening TCP connections in a
// loop costs us a closed socket each, not a session.
static i32 net_ws_accept_allowed(NetWsEndpoint* w, const OsNetAddress* peer, u64 now) {
    u32 index =
        (u32)(wyhash(peer->address, sizeof peer->address, w->accept_seed, wyhash_default_secret) % NET_WS_ACCEPT_SLOTS);
    u64 t = w->accept_next[index] > now ? w->accept_next[index] : now;
    // accept_next holds the time up to which a slot has spent its allowance. An idle slot starts
    // at now, each accept adds one step, and a refusal adds nothing. At one instant the debt runs
    // 0, 1, 2 steps and on, and is still accepted when it equals the burst, so an idle slot lets
    // NET_WS_ACCEPT_BURST + 1 connections through.
    if (t - now > NET_WS_ACCEPT_BURST * NET_WS_ACCEPT_STEP_US) return 0;
    w->accept_next[index] = t + NET_WS_ACCEPT_STEP_US;
    return 1;
}

// An HTTP answer without a body, then the sending side shut.
static void net_ws_http_refusal(OsTcpConn* tcp, const char* status, const char* extra) {
    char text[512];
    // snprintf returns the length it wanted, not what fitted, so status and extra must stay short
    // enough for the whole answer to fit in 512 bytes.
    int n =
        snprintf(text, sizeof text, "HTTP/1.1 %s\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n", status, extra);
    if (n > 0) os_tcp_send(tcp, text, (u32)n);
    os_tcp_shutdown(tcp);
}

void net_ws_accept(NetEndpoint* e) {
    NetWsEndpoint* w = e->ws;
    if (!w || !w->listener) return;
    while (OsTcpConn* tcp = os_tcp_accept(w->listener)) {
        char text[64];
        OsNetAddress peer = {};
        // A peer whose address cannot be read counts as the all-zero address, so all such peers
        // share one slot of the rate limit.
        if (!os_tcp_peer_address(tcp, text, sizeof text) || !os_net_address_parse(text, 0, &peer)) peer = {};
        if (!net_ws_accept_allowed(w, &peer, e->now_us)) {
            w->accepts_over_rate++;
            os_tcp_close(tcp);
            continue;
        }
        NetSession* s = net_server_may_start(e, &peer) ? net_session_alloc(e, nullptr) : nullptr;
        if (!s) {
            w->accepts_over_cap++;
            net_ws_http_refusal(tcp, "503 Service Unavailable", "");
            os_tcp_close(tcp);
            continue;
        }
        s->carrier = NET_CARRIER_WEBSOCKET;
        s->ws = net_ws_conn_create(e);
        s->ws->tcp = tcp;
        s->ws->peer = peer;
        w->sessions++;
        if (e->sim_on) net_ws_sim_attach(e, s, &e->sim_profile);
    }
}

// ---- server: reading, upgrade, frames ----

void net_ws_take_bytes(NetEndpoint* e, NetSession* s, const u8* data, u32 length) {
    NetWsConn* c = s->ws;
    if (length == 0) return;
    c->recv = (u8*)net_session_grow(e, c->recv, c->recv_length, &c->recv_capacity, c->recv_length + length);
    memcpy(c->recv + c->recv_length, data, length);
    c->recv_length += length;
}

// Reads while fewer bytes than the limit are held; the peer-closed flag of the last read.
static i32 net_ws_read(NetEndpoint* e, NetWsConn* c) {
    // Once upgraded, the 64 spare bytes let the largest frame the parser accepts fit whole: up to
    // 17 bytes over max_message_size plus a masked header of up to 14 makes 31. With too little
    // room such a frame could never complete.
    u32 limit = c->upgraded ? e->desc.max_message_size + 64 : NET_WS_REQUEST_MAX;
    i32 closed = 0;
    // Bytes above the limit stay in the socket. If the buffer is already full nothing is read and
    // 0 is returned, so a peer's close shows only once the parser has made room.
    while (c->recv_length < limit) {
        u32 want = limit - c->recv_length < 16384 ? limit - c->recv_length : 16384;
        c->recv = (u8*)net_session_grow(e, c->recv, c->recv_length, &c->recv_capacity, c->recv_length + want);
        u32 n = os_tcp_recv(c->tcp, c->recv + c->recv_length, want, &closed);
        c->recv_length += n;
        if (n == 0) break;
    }
    return closed;
}

static void net_ws_consume(NetWsConn* c, u32 n) {
    if (n == 0) return;
    memmove(c->recv, c->recv + n, c->recv_length - n);
    c->recv_length -= n;
}

static void net_ws_refuse(NetEndpoint* e, NetSession* s, const char* status, const char* extra) {
    NetWsConn* c = s->ws;
    if (c->tcp) net_ws_http_refusal(c->tcp, status, extra);
    // The refusal already shut the sending side, so close_sent keeps net_ws_server_close from
    // adding a close frame. The linger time gives the answer a chance to reach the peer before the
    // connection is freed.
    c->close_sent = 1;
    c->linger_deadline_us = e->now_us + NET_WS_LINGER_US;
    net_session_mark_closed(s, NET_CLOSE_PROTOCOL, "WebSocket upgrade refused");
}

i32 net_ws_upgrade(NetEndpoint* e, NetSession* s) {
    NetWsConn* c = s->ws;
    const char *method = nullptr, *path = nullptr;
    size_t method_len = 0, path_len = 0, header_count = 32;
    int minor = 0;
    phr_header headers[32];
    int head = phr_parse_request((const char*)c->recv, c->recv_length, &method, &method_len, &path, &path_len, &minor,
                                 headers, &header_count, 0);
    // -2 means the request head is still incomplete. Nothing is consumed, so the next tick parses
    // again from the start, until NET_WS_REQUEST_MAX bytes are held without an end to the head.
    if (head == -2) {
        if (c->recv_length >= NET_WS_REQUEST_MAX) net_ws_refuse(e, s, "431 Request Header Fields Too Large", "");
        return 0;
    }
    if (head < 0 || method_len != 3 || strncasecmp(method, "GET", 3) != 0 || minor == 0) {
        net_ws_refuse(e, s, "400 Bad Request", "");
        return 0;
    }
    i32 upgrade = 0, connection = 0, protocol = 0, version = -1;
    const char* key = nullptr;
    size_t key_len = 0;
    for (size_t i = 0; i < header_count; i++) {
        const phr_header& h = headers[i];
        // Results are ORed because a list header can be repeated; of several version or key
        // headers the last one counts.
        if (phr_header_name_is(h, "upgrade")) upgrade |= phr_header_has_token(h, "websocket");
        if (phr_header_name_is(h, "connection")) connection |= phr_header_has_token(h, "upgrade");
        if (phr_header_name_is(h, "sec-websocket-protocol")) protocol |= phr_header_has_token(h, NET_WS_SUBPROTOCOL);
        if (phr_header_name_is(h, "sec-websocket-version")) {
            version = h.value_len == 2 && memcmp(h.value, "13", 2) == 0 ? 13 : 0;
        }
        if (phr_header_name_is(h, "sec-websocket-key")) {
            key = h.value;
            key_len = h.value_len;
        }
    }
    const char* want = e->desc.h3.path && e->desc.h3.path[0] ? e->desc.h3.path : "/qv";
    // Finds the path's length without its query: "/qv?a=1" gives base 3 and matches "/qv".
    size_t base = 0;
    while (base < path_len && path[base] != '?') base++;
    if (base != strlen(want) || memcmp(path, want, base) != 0) {
        net_ws_refuse(e, s, "404 Not Found", "");
        return 0;
    }
    if (version != 13) {
        net_ws_refuse(e, s, "426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
        return 0;
    }
    // HELLO's proof binds to this connection's TLS: without keying material there is no session.
    if (!upgrade || !connection || !protocol || key_len != 24 ||
        !os_tcp_export_keying_material(c->tcp, NET_WS_EXPORTER_LABEL, c->binding, sizeof c->binding)) {
        net_ws_refuse(e, s, "400 Bad Request", "");
        return 0;
    }
    char accept[29];
    ws_accept_key(key, 24, accept);
    char text[256];
    int n = snprintf(text, sizeof text,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\n\r\n",
                     accept, NET_WS_SUBPROTOCOL);
    if (!os_tcp_send(c->tcp, text, (u32)n)) {
        net_session_mark_closed(s, NET_CLOSE_CARRIER, "WebSocket send failed");
        return 0;
    }
    c->bound = 1;
    c->upgraded = 1;
    s->settled = 1;
    s->last_recv_us = e->now_us;
    // Only the head is dropped; bytes behind it can be the first frames and are parsed on the next
    // tick. This comes after the last use of key and path, which point into c->recv.
    net_ws_consume(c, (u32)head);
    return 1;
}

// A frame of the server's: FIN, unmasked.
u8* net_ws_frame_head(u8* payload, u32 opcode, u32 length) {
    // Writes the header into the bytes just before the payload, so the payload is not copied; up
    // to 10 bytes there must be writable. A binary frame of 300 bytes takes the 4-byte form: 0x82,
    // 126, 0x01, 0x2C.
    u8* at;
    if (length <= 125) {
        at = payload - 2;
        at[1] = (u8)length;
    } else if (length <= 0xFFFF) {
        at = payload - 4;
        at[1] = 126;
        at[2] = (u8)(length >> 8);
        at[3] = (u8)length;
    } else {
        at = payload - 10;
        at[1] = 127;
        for (u32 i = 0; i < 8; i++) at[2 + i] = (u8)((u64)length >> (56 - 8 * i));
    }
    at[0] = (u8)(0x80 | opcode);
    return at;
}

static void net_ws_server_close(NetEndpoint* e, NetSession* s, NetWsConn* c) {
    if (c->close_sent || !c->tcp) return;
    // Records the link still holds (GOODBYE among them) go before the close frame.
    if (c->sim) net_ws_sim_flush(e, s, 1);
    if (c->upgraded) {
        static const u8 close_1000[4] = {0x88, 0x02, 0x03, 0xE8};
        os_tcp_send(c->tcp, close_1000, sizeof close_1000);
    }
    os_tcp_shutdown(c->tcp);
    c->close_sent = 1;
    c->linger_deadline_us = e->now_us + NET_WS_LINGER_US;
}

// Can be called on each tick of a closed session. A client with queued data returns early and
// tries again next time, until the queue is empty or the linger time is over. The server half at
// the end does nothing for a client, which has no tcp.
void net_ws_close(NetEndpoint* e, NetSession* s) {
    s->state = NET_SESSION_CLOSED;
    NetWsConn* c = s->ws;
    if (!c) return;
    if (c->client && !c->client_closed) {
        // The close frame goes behind what is queued (GOODBYE among it), which os_ws_close would drop.
        if (!c->linger_deadline_us) c->linger_deadline_us = e->now_us + NET_WS_LINGER_US;
        if (os_ws_send_pending(c->client) && e->now_us < c->linger_deadline_us) return;
        os_ws_close(c->client);
        c->client = nullptr;
        c->client_closed = 1;
    }
    net_ws_server_close(e, s, c);
}

static void net_ws_deliver(NetEndpoint* e, NetSession* s, const u8* record, u32 length) {
    if (s->ws->sim) {
        net_ws_sim_receive(e, s, record, length);
    } else {
        net_ws_on_record(e, s, record, length);
    }
}

void net_ws_parse_frames(NetEndpoint* e, NetSession* s) {
    NetWsConn* c = s->ws;
    const u64 limit = (u64)e->desc.max_message_size + 17;
    u32 at = 0;
    while (s->state != NET_SESSION_CLOSED && !c->close_sent && !c->close_received && at < c->recv_length) {
        WsFrame f;
        // The header alone is parsed first, so an oversized frame is refused by its declared
        // length before its payload is buffered.
        u64 head = ws_frame_parse_header(c->recv + at, c->recv_length - at, &f);
        if (head == 0) break;
        // Control frames may come between the fragments of a message but are no part of it.
        const u64 held = c->fragment_open && f.opcode == WS_OPCODE_CONTINUATION ? c->fragment_length : 0;
        if (head != WS_FRAME_ERROR && f.length + held > limit) {
            net_session_fail(e, s, NET_CLOSE_TOO_BIG, "message too big");
            break;
        }
        u64 size = head == WS_FRAME_ERROR ? head : ws_frame_parse(c->recv + at, c->recv_length - at, &f);
        if (size == 0) break;
        if (size == WS_FRAME_ERROR || !f.masked) {
            net_session_fail(e, s, NET_CLOSE_PROTOCOL, "bad WebSocket frame");
            break;
        }
        // `at` only counts what is done; the bytes stay put until the loop ends, so f.payload
        // keeps pointing at its data while a record is handled.
        at += (u32)size;
        const u32 n = (u32)f.length;
        switch (f.opcode) {
            case WS_OPCODE_PING: {
                // The protocol caps control payloads at 125 bytes, which this buffer and the
                // one-byte length depend on.
                u8 pong[2 + 125];
                pong[0] = 0x8A;
                pong[1] = (u8)n;
                memcpy(pong + 2, f.payload, n);
                os_tcp_send(c->tcp, pong, 2 + n);
                continue;
            }
            case WS_OPCODE_PONG:
                continue;
            case WS_OPCODE_CLOSE:
                // On standby the session has moved to another carrier, so the peer's close ends
                // this connection only and not the session.
                if (c->standby) {
                    c->close_received = 1;
                    continue;
                }
                if (!ws_close_body_valid(f.payload, n)) {
                    net_session_fail(e, s, NET_CLOSE_PROTOCOL, "bad WebSocket close frame");
                    break;
                }
                // A close frame sets the peer's reason only if neither side has announced an end
                // already, so an earlier reason is kept. The first two body bytes are the status
                // code and are skipped: n = 7 leaves 5 bytes of text.
                if (!s->local_close && !s->peer_closed) {
                    s->peer_closed = 1;
                    s->peer_code = 0;
                    u32 text = n > 2 ? n - 2 : 0;
                    s->peer_reason_len = text < NET_PEER_REASON_MAX ? text : NET_PEER_REASON_MAX;
                    if (s->peer_reason_len) memcpy(s->peer_reason, f.payload + 2, s->peer_reason_len);
                }
                net_ws_close(e, s);
                continue;
            case WS_OPCODE_BINARY:
            case WS_OPCODE_CONTINUATION:
                break;
            default:
                net_session_fail(e, s, NET_CLOSE_PROTOCOL, "WebSocket text message");
                continue;
        }
        // Both wrong cases are equalities: a binary frame while a message is open gives 1 == 1, a
        // continuation with none open gives 0 == 0.
        if ((f.opcode == WS_OPCODE_BINARY) == (c->fragment_open != 0)) {
            net_session_fail(e, s, NET_CLOSE_PROTOCOL, "bad WebSocket fragment");
            break;
        }
        if (f.fin && !c->fragment_open) {
            net_ws_deliver(e, s, f.payload, n);
            continue;
        }
        c->fragment =
            (u8*)net_session_grow(e, c->fragment, c->fragment_length, &c->fragment_capacity, c->fragment_length + n);
        if (n) memcpy(c->fragment + c->fragment_length, f.payload, n);
        c->fragment_length += n;
        c->fragment_open = 1;
        if (f.fin) {
            // The state is reset before delivery, because handling the record may release the
            // connection. The buffer itself is kept for the next message.
            c->fragment_open = 0;
            u32 whole = c->fragment_length;
            c->fragment_length = 0;
            net_ws_deliver(e, s, c->fragment, whole);
        }
    }
    // s->ws is read again because handling a record may have released c.
    if (s->ws) net_ws_consume(c, at < c->recv_length ? at : c->recv_length);
}

// ---- records ----

static void net_ws_on_received(NetEndpoint* e, NetSession* s, const u8* body, u32 length) {
    // The body must be exactly three varints, in the order net_ws_send_received writes them: bytes
    // received, microseconds since the last arrival, and the peer's clock. The byte total feeds
    // the rate controller and trims the resume state.
    QuicReader r = quic_rd_init(body, length);
    const u64 received = quic_rd_varint(&r);
    const u64 quiet = quic_rd_varint(&r);
    const u64 clock = quic_rd_varint(&r);
    if (r.error || quic_rd_remaining(&r) != 0) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "malformed RECEIVED");
        return;
    }
    if (s->ws->cc) quic_cc_on_stream_acked(s->ws->cc, e->now_us, received, quiet, clock);
    if (s->resume) net_resume_trim(s->resume, received);
}

void net_ws_on_record(NetEndpoint* e, NetSession* s, const u8* record, u32 length) {
    NetWsConn* c = s->ws;
    s->bytes_in += length;
    s->last_recv_us = e->now_us;
    // The first byte is the record's type: reliable channels from 0, unreliable ones from
    // NET_WS_UNRELIABLE, and NET_WS_CONTROL as the highest. The test for length 0 must come before
    // the length - 1 below, which would wrap.
    if (length == 0 || record[0] > NET_WS_CONTROL) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "bad WebSocket record");
        return;
    }
    if (length - 1 > e->desc.max_message_size) {
        net_session_fail(e, s, NET_CLOSE_TOO_BIG, "message too big");
        return;
    }
    if (record[0] == NET_WS_CONTROL) {
        QuicReader r = quic_rd_init(record + 1, length - 1);
        u64 kind = quic_rd_varint(&r);
        if (length < 2 || r.error) {
            net_session_fail(e, s, NET_CLOSE_PROTOCOL, "bad control record");
            return;
        }
        // Offset of the body in the record: with length 10 and a one-byte kind, 8 bytes remain and
        // body is 2.
        u32 body = length - quic_rd_remaining(&r);
        // RECEIVED returns before the byte count grows, just as its sender leaves it uncounted.
        // Otherwise each RECEIVED would call for another and the two ends would never fall quiet.
        if (kind == NET_FRAME_RECEIVED) {
            net_ws_on_received(e, s, record + body, length - body);
            return;
        }
        c->bytes_received += length;
        // The server answered WELCOME with something other than RESUME_KEY: it keeps no resume state.
        if (s->resume && s->resume->awaiting_key && kind != NET_FRAME_RESUME_KEY) net_session_move_refused(e, s);
        net_session_control(e, s, kind, record + body, length - body);
        return;
    }
    c->bytes_received += length;
    if (s->resume && s->resume->awaiting_key) net_session_move_refused(e, s);
    const u32 reliable = record[0] < NET_WS_UNRELIABLE;
    if (reliable && s->resume) {
        net_session_accept_ws_id(e, s, record[0], record + 1, length - 1);
        return;
    }
    if (s->state != NET_SESSION_OPEN) return;
    // The mask yields the channel for both ranges, which holds only while NET_CHANNELS is a power
    // of two and NET_WS_UNRELIABLE a multiple of it.
    net_endpoint_push_message(e, s, record[0] & (NET_CHANNELS - 1), reliable, record + 1, length - 1);
}

// Writes the record assembled at net_ws_scratch's position: 1 sent or queued, 0 failed.
static i32 net_ws_write_record(NetEndpoint* e, NetSession* s, u8* record, u32 length, u32 counted) {
    NetWsConn* c = s->ws;
    if (c->sends_suspended) return 1;  // a move is under way: the resend after it covers these
    s->bytes_out += length;
    // The full record length counts, type byte included but no frame header, to match
    // bytes_received at the peer.
    if (counted) {
        c->bytes_sent += length;
        if (c->cc) quic_cc_on_stream_sent(c->cc, e->allocator, e->now_us, length);
    }
    if (c->client) return os_ws_send_binary(c->client, record, length);
    if (!c->tcp || !c->upgraded || c->close_sent) return 0;
    if (c->sim) return net_ws_sim_send(e, s, record, length);
    // The header goes into the head room before the record: for 300 bytes, frame is record - 4 and
    // 304 bytes are sent. A client returned earlier, as the platform frames its messages.
    u8* frame = net_ws_frame_head(record, WS_OPCODE_BINARY, length);
    return os_tcp_send(c->tcp, frame, (u32)(record + length - frame));
}

static void net_ws_send_failed(NetSession* s) {
    net_session_mark_closed(s, NET_CLOSE_CARRIER, "WebSocket send failed");
}

i32 net_ws_send_message(NetEndpoint* e, NetSession* s, u32 channel, const u8* payload, u32 length, u32 reliable) {
    NetWsConn* c = s->ws;
    if (!c) return 0;
    if (!reliable) {
        // Unreliable messages are dropped once too much is queued, since they would only arrive
        // late behind it.
        u32 pending = c->client ? os_ws_send_pending(c->client) : c->tcp ? os_tcp_send_pending(c->tcp) : 0;
        if (pending > NET_WS_UNRELIABLE_QUEUE) return 0;
        if (net_ws_sim_loses_sent(c)) return 1;
    }
    u8* record = net_ws_scratch(e, length + 1);
    record[0] = (u8)(reliable ? channel : channel + NET_WS_UNRELIABLE);
    if (length) memcpy(record + 1, payload, length);
    if (net_ws_write_record(e, s, record, length + 1, 1)) return 1;
    // A reliable message that cannot be sent would leave a gap, so the session ends; an unreliable
    // one just returns 0.
    if (reliable) net_ws_send_failed(s);
    return 0;
}

void net_ws_send_control(NetEndpoint* e, NetSession* s, u32 kind, const u8* body, u32 length) {
    if (!s->ws) return;
    u8* record = net_ws_scratch(e, length + 9);
    QuicWriter w;
    quic_wr_init(&w, record, length + 9);
    quic_wr_u8(&w, NET_WS_CONTROL);
    quic_wr_varint(&w, kind);
    quic_wr_bytes(&w, body, length);
    // RECEIVED goes out uncounted. A failed write ends the session, except on standby, where this
    // is only the connection left behind by a move.
    if (!net_ws_write_record(e, s, record, quic_wr_offset(&w, record), kind != NET_FRAME_RECEIVED) &&
        s->state != NET_SESSION_CLOSED && !s->ws->standby) {
        net_ws_send_failed(s);
    }
}

void net_ws_send_received(NetEndpoint* e, NetSession* s) {
    NetWsConn* c = s->ws;
    if (!c || c->bytes_received == c->bytes_received_reported) return;
    u8 body[24];
    QuicWriter w;
    quic_wr_init(&w, body, sizeof body);
    quic_wr_varint(&w, c->bytes_received);
    quic_wr_varint(&w, e->now_us - s->last_recv_us);
    quic_wr_varint(&w, e->now_us);
    c->bytes_received_reported = c->bytes_received;
    net_ws_send_control(e, s, NET_FRAME_RECEIVED, body, quic_wr_offset(&w, body));
}

// ---- per-update steps ----

// The session's own tick while it lives on, then RECEIVED for what came in.
static void net_ws_session_step(NetEndpoint* e, NetSession* s) {
    net_session_tick(e, s);
    if (s->state == NET_SESSION_OPEN) net_ws_send_received(e, s);
}

void net_ws_server_tick(NetEndpoint* e, NetSession* s) {
    NetWsConn* c = s->ws;
    // Bytes are read and parsed before the close is acted on, so what the peer sent just before
    // closing is still handled.
    i32 peer_closed = net_ws_read(e, c);
    if (s->state != NET_SESSION_CLOSED && !c->close_sent) {
        if (c->upgraded) {
            net_ws_parse_frames(e, s);
            net_ws_sim_flush(e, s, 0);
        } else {
            net_ws_upgrade(e, s);
        }
    }
    const u32 tcp = os_tcp_state(c->tcp);
    if (peer_closed || tcp == OS_TCP_FAILED) {
        // A connection that drops while the session is closing is the expected end, and is not
        // reported as a loss.
        if (s->state != NET_SESSION_CLOSING && s->state != NET_SESSION_CLOSED) {
            net_session_mark_closed(s, NET_CLOSE_CARRIER, "WebSocket connection lost");
        }
    } else if (s->state != NET_SESSION_CLOSED) {
        net_ws_session_step(e, s);
        if (s->state != NET_SESSION_CLOSED) return;
    }
    net_ws_close(e, s);
    // net_ws_close above sets the linger deadline, so this test must follow it; with the deadline
    // still at 0 the session would be freed at once. s must not be touched after net_session_free.
    if (peer_closed || tcp >= OS_TCP_CLOSED || e->now_us >= c->linger_deadline_us) {
        net_session_post_disconnect(e, s);
        net_session_free(e, s);
    }
}

// A client lets go of its connection at once; a server sends its close and leaves
// net_ws_standby_tick to free the connection when the peer closes or the linger time ends. The
// session itself stays.
void net_ws_standby_close(NetEndpoint* e, NetSession* s) {
    if (!s->ws) return;
    NetWsConn* c = s->ws;
    c->standby = 1;
    if (c->client) {
        net_ws_conn_free(e, s);
        return;
    }
    net_ws_server_close(e, s, c);
}

void net_ws_standby_tick(NetEndpoint* e, NetSession* s) {
    NetWsConn* c = s->ws;
    const i32 peer_closed = net_ws_read(e, c);
    if (!c->close_sent && s->state != NET_SESSION_CLOSED) {
        net_ws_parse_frames(e, s);
        net_ws_sim_flush(e, s, 0);
    }
    if (!s->ws) return;
    const u32 tcp = os_tcp_state(c->tcp);
    if (peer_closed || c->close_received || tcp >= OS_TCP_CLOSED) {
        // Gone before SWITCHED: there is nothing to move back onto, so nothing to keep.
        if (!c->close_sent && s->resume && s->resume->state == NET_RESUME_MOVED) net_resume_drop(e, s->resume);
        net_ws_conn_free(e, s);
    } else if (c->close_sent && e->now_us >= c->linger_deadline_us) {
        net_ws_conn_free(e, s);
    }
}

// ---- client ----

i32 net_session_ws_connect(NetEndpoint* e, NetSession* s) {
    const char* url = e->desc.ws_url;
    // TLS only: the proof in HELLO binds to the TLS exporter, and a plain connection has none.
    if (!url || (strncasecmp(url, "wss://", 6) != 0 && strncasecmp(url, "https://", 8) != 0)) return 0;
    OsWsConnectDesc d = {};
    d.url = url;
    d.subprotocol = NET_WS_SUBPROTOCOL;
    d.pin = e->desc.ws_pin;
    OsWebSocket* ws = os_ws_connect(&d);
    if (!ws) return 0;
    // The connection record is made only after the platform took the request, so a failure leaves
    // nothing to undo. HELLO waits until net_ws_client_tick sees the socket open.
    s->ws = net_ws_conn_create(e);
    s->ws->client = ws;
    return 1;
}

// The client's WebSocket kept after a move: records still flow until it ends or lingers out.
static void net_ws_client_standby(NetEndpoint* e, NetSession* s) {
    NetWsConn* c = s->ws;
    OsWsMessage m;
    while (s->state != NET_SESSION_CLOSED && c->client && os_ws_recv(c->client, &m, e->allocator)) {
        if (m.opcode == WS_OPCODE_BINARY) net_ws_on_record(e, s, (const u8*)m.data, m.size);
        // The message came from e's allocator, not from the connection, so it is freed before the
        // check for a vanished s->ws.
        net_ws_free_bytes(e, m.data);
        if (!s->ws) return;
    }
    const u32 state = c->client ? os_ws_state(c->client) : (u32)OS_WS_CLOSED;
    // linger_deadline_us must be set when the connection goes on standby; left at 0, the first
    // tick would free it.
    if (state >= OS_WS_CLOSED || e->now_us >= c->linger_deadline_us || s->state == NET_SESSION_CLOSED) {
        net_ws_conn_free(e, s);
    }
}

// The client's upgrade session sent ATTACH and waits for the answer: the move can still complete.
static i32 net_ws_move_under_way(const NetEndpoint* e, const NetSession* s) {
    const NetSession* u = net_session_get(e, e->upgrade_session);
    return u && u->attach_sent && u->state == NET_SESSION_CONNECTING && s->state == NET_SESSION_OPEN && s->resume;
}

void net_ws_client_tick(NetEndpoint* e, NetSession* s) {
    NetWsConn* c = s->ws;
    if (!c) {
        if (s->state == NET_SESSION_CLOSED) net_session_post_disconnect(e, s);
        return;
    }
    if (c->standby) {
        net_ws_client_standby(e, s);
        return;
    }
    if (c->sends_suspended) return;
    // Read once, before the messages are drained, so a socket that has closed still gets its
    // waiting messages handled before the loss is acted on.
    const u32 state = c->client ? os_ws_state(c->client) : (u32)OS_WS_CLOSED;
    if (!s->settled && state == OS_WS_OPEN && s->state == NET_SESSION_CONNECTING) {
        if (!os_ws_export_keying_material(c->client, NET_WS_EXPORTER_LABEL, c->binding, sizeof c->binding)) {
            net_session_mark_closed(s, NET_CLOSE_CARRIER, "WebSocket refused");
        } else {
            // The binding has to be exported before HELLO is sent, because the proof in HELLO
            // covers it. settled keeps this step from running twice.
            c->bound = 1;
            s->settled = 1;
            s->last_recv_us = e->now_us;
            net_session_send_hello(e, s);
        }
    }
    if (s->settled && c->client && !c->client_closed) {
        OsWsMessage m;
        while (s->state != NET_SESSION_CLOSED && os_ws_recv(c->client, &m, e->allocator)) {
            if (m.opcode == WS_OPCODE_BINARY) {
                net_ws_on_record(e, s, (const u8*)m.data, m.size);
            } else {
                net_session_fail(e, s, NET_CLOSE_PROTOCOL, "WebSocket text message");
            }
            net_ws_free_bytes(e, m.data);
        }
    }
    if ((state == OS_WS_CLOSED || state == OS_WS_FAILED) && s->state != NET_SESSION_CLOSED) {
        // An end that either side had announced closes quietly; otherwise the connection counts as
        // lost, unless a move is still under way.
        if (s->state == NET_SESSION_CLOSING || s->peer_closed) {
            s->state = NET_SESSION_CLOSED;
        } else if (net_ws_move_under_way(e, s)) {
            c->sends_suspended = 1;  // ATTACH_OK may still move the session
            return;
        } else {
            net_session_mark_closed(s, NET_CLOSE_CARRIER, "WebSocket connection lost");
        }
    }
    if (s->state != NET_SESSION_CLOSED) net_ws_session_step(e, s);
    if (s->state == NET_SESSION_CLOSED) {
        // net_ws_close can return with data still queued, so later ticks of a closed session have
        // to reach this call again.
        net_ws_close(e, s);
        net_session_post_disconnect(e, s);
    }
}
