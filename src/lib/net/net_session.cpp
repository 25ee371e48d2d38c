// net_session.cpp: the qv/1 control frames, HELLO admission, incoming stream parsing and the
// disconnected event's composition.
#include "lib/net/net_session.h"

#include <stdio.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/net/net_resume.h"
#include "lib/net/net_rtc.h"
#include "lib/net/net_token.h"
#include "lib/net/net_udp.h"
#include "lib/net/net_ws.h"
#include "lib/quic/quic_cursor.h"
#include "lib/quic/quic_stream.h"
#include "os/os_log.h"

// Runs a session's control protocol and byte streams from admission to the disconnected event.
// Incoming bytes are collected per stream, cut into length-prefixed frames by net_session_parse,
// then handed to net_session_control or pushed as messages. Outgoing bytes go straight to the
// carrier or wait, in order, in a pending buffer until a tick or a writable event drains them. A
// session goes from CONNECTING through HELLO and WELCOME to OPEN, and a local close passes through
// CLOSING so that GOODBYE can still leave. WebSocket and WebRTC have their own framing and branch
// off early in the send calls.
static const char NET_HELLO_LABEL[] = "qv/1 hello";

// HMAC-SHA256 under the token's secret over the 10 label bytes and the 32 binding bytes. The label
// goes in without its NUL; both ends must feed the same 42 bytes or the proof does not match.
void net_hello_proof(const u8 secret[32], const u8 binding[32], u8 out[32]) {
    HmacSha256 mac;
    hmac_sha256_init(&mac, secret, 32);
    hmac_sha256_update(&mac, NET_HELLO_LABEL, sizeof NET_HELLO_LABEL - 1);
    hmac_sha256_update(&mac, binding, 32);
    hmac_sha256_final(&mac, out);
    crypto_wipe(&mac, sizeof mac);
}

// Picks the 32 bytes that tie a proof to this one connection. Client and server each call it on
// their own end, so both must reach the same branch with the same value. The TLS hash is taken
// only once the handshake is complete, as the transcript is not final before.
void net_session_binding(const NetSession* s, u8 out[32]) {
    if (s->udp) {
        memcpy(out, s->udp->binding, 32);
    } else if (net_session_on_ws(s) && s->ws->bound) {
        memcpy(out, s->ws->binding, 32);
    } else if (s->quic && s->quic->tls.complete) {
        memcpy(out, s->quic->tls.handshake_hash, 32);
    } else {
        memset(out, 0, 32);
    }
}

// ---- outgoing stream bytes ----

void* net_session_grow(NetEndpoint* e, void* old, u32 used, u32* capacity, u32 need) {
    // Returns old itself when it is big enough, else a fresh copy with old freed, so the caller
    // must store the result and drop pointers into the old buffer. Capacity doubles from 256: a
    // need of 1000 gives 1024, which spares repeated small appends a copy each time.
    if (need <= *capacity) return old;
    u32 cap = *capacity ? *capacity : 256;
    while (cap < need) cap *= 2;
    void* fresh = e->allocator->alloc(e->allocator->user, cap, 16, 0);
    if (used) memcpy(fresh, old, used);
    if (old) e->allocator->free(e->allocator->user, old);
    *capacity = cap;
    return fresh;
}

// Writes what the stream takes now; the rest waits, in order, behind earlier pending bytes.
// Bytes the stream takes now; on WebTransport no more than the session's data credit allows.
static u32 net_stream_write(NetSession* s, u64 id, const u8* data, u32 length) {
    if (s->udp) return net_udp_stream_write(&s->udp->conn, id, data, length);
    if (s->wt) {
        // Credit limits what is offered, but only what the stream took is reported: with 100 bytes
        // of credit a 250-byte write offers 100, and if QUIC accepts 60 of them, 60 are charged.
        u64 credit = h3_wt_send_credit(s->wt);
        if (length > credit) length = (u32)credit;
    }
    u32 n = quic_stream_write(s->quic, id, data, length, 0);
    if (s->wt && n) h3_wt_data_sent(s->wt, n);
    return n;
}

static void net_out_write(NetEndpoint* e, NetSession* s, NetChannelOut* c, const u8* data, u32 length) {
    // Writing directly is allowed only while nothing is pending; otherwise new bytes would
    // overtake older ones. Until the stream is open, everything goes to the pending buffer.
    if (c->stream >= 0 && c->length == 0 && (s->quic || s->udp)) {
        u32 n = net_stream_write(s, (u64)c->stream, data, length);
        data += n;
        length -= n;
    }
    if (length == 0) return;
    c->pending = (u8*)net_session_grow(e, c->pending, c->length, &c->capacity, c->length + length);
    memcpy(c->pending + c->length, data, length);
    c->length += length;
}

static void net_out_drain(NetSession* s, NetChannelOut* c) {
    if (c->stream < 0 || c->length == 0 || (!s->quic && !s->udp)) return;
    u32 n = net_stream_write(s, (u64)c->stream, c->pending, c->length);
    if (n == 0) return;
    // The carrier may take only a part, so the rest moves to the front and keeps its order for the
    // next drain.
    memmove(c->pending, c->pending + n, c->length - n);
    c->length -= n;
}

void net_session_send_control(NetEndpoint* e, NetSession* s, u32 kind, const u8* body, u32 length) {
    if (s->rtc) {
        // Each control frame is one message on its own stream: no length prefix.
        net_rtc_send_control(e, s, kind, body, length);
        return;
    }
    if (net_session_on_ws(s)) {
        net_ws_send_control(e, s, kind, body, length);
        return;
    }
    // Two QUIC varints of at most 8 bytes each fill this exactly.
    u8 head[16];
    QuicWriter w;
    quic_wr_init(&w, head, sizeof head);
    quic_wr_varint(&w, kind);
    quic_wr_varint(&w, length);
    // Head and body are separate writes yet stay adjacent: if part of the head has to wait, the
    // body queues behind it.
    net_out_write(e, s, &s->control_out, head, quic_wr_offset(&w, head));
    if (length) net_out_write(e, s, &s->control_out, body, length);
}

// ---- closing ----

void net_session_mark_closed(NetSession* s, u32 code, const char* reason) {
    if (s->state == NET_SESSION_CLOSED) return;
    // After a local close or a peer's GOODBYE the cause is settled, and a later carrier failure
    // must not replace it. Otherwise the code and reason stored here are what
    // net_session_post_disconnect can fall back on.
    if (!s->local_close && !s->peer_closed) {
        s->carrier_code = code;
        net_session_set_reason(s, reason);
    }
    s->state = NET_SESSION_CLOSED;
}

// Sends the reason already stored in s, so the caller has to set it first. The 8 extra bytes of
// body are room for the longest varint code.
void net_session_send_goodbye(NetEndpoint* e, NetSession* s, u32 code) {
    u8 body[8 + NET_REASON_MAX];
    QuicWriter w;
    quic_wr_init(&w, body, sizeof body);
    quic_wr_varint(&w, code);
    quic_wr_bytes(&w, s->reason, s->reason_len);
    net_session_send_control(e, s, NET_FRAME_GOODBYE, body, quic_wr_offset(&w, body));
}

// Gives GOODBYE three probe timeouts to get through, but at least a second. Without QUIC or UDP
// the timeout is built from the echo round trips: srtt 50000 and rttvar 10000 make 90000 us, three
// times that is 270000, so the wait is 1000000. A timeout of 400000 us would wait 1200000.
u64 net_session_close_deadline(const NetEndpoint* e, const NetSession* s) {
    u64 pto = s->quic  ? quic_conn_pto(s->quic)
              : s->udp ? quic_cc_pto(&s->udp->conn.cc)
                       : (u64)s->srtt_us + 4ull * s->rttvar_us;
    u64 wait = 3 * pto > 1000000 ? 3 * pto : 1000000;
    return e->now_us + wait;
}

// An open session says GOODBYE and lingers in CLOSING, where net_session_closing_step finishes it;
// one that is still connecting fails at once. A repeated call on a closing or closed session does
// nothing, so the first reason stands.
void net_session_close(NetEndpoint* e, u32 session, const char* reason) {
    NetSession* s = net_session_get(e, session);
    if (!s || s->state == NET_SESSION_CLOSING || s->state == NET_SESSION_CLOSED) return;
    u32 code = e->is_server ? NET_CLOSE_BY_SERVER : NET_CLOSE_NORMAL;
    if (s->state == NET_SESSION_OPEN && (s->quic || s->udp || s->rtc || s->ws)) {
        net_session_set_reason(s, reason);
        net_session_send_goodbye(e, s, code);
        s->state = NET_SESSION_CLOSING;
        s->local_close = 1;
        s->local_code = (i32)code;
        s->close_deadline_us = net_session_close_deadline(e, s);
        return;
    }
    net_session_fail(e, s, code, reason);
}

// Drained: no control bytes wait here and the control stream has sent all it was given.
static i32 net_session_control_drained(const NetSession* s) {
    if (s->control_out.length) return 0;
    if (s->rtc) return net_rtc_drained(s);
    if (s->udp) return s->udp->conn.send[0].next >= s->udp->conn.send[0].end;
    if (!s->quic || s->control_stream < 0) return 1;
    const QuicStream* st = (const QuicStream*)quic_map_get(&s->quic->streams, (u64)s->control_stream);
    // Sent is enough here: send_next reaching write_end says the bytes have left, not that the
    // peer acknowledged them. A stream gone from the map has nothing left to send.
    return !st || st->send_next >= st->write_end;
}

void net_session_closing_step(NetEndpoint* e, NetSession* s) {
    if (s->state != NET_SESSION_CLOSING) return;
    net_out_drain(s, &s->control_out);
    // Past the deadline, undrained bytes are given up and the close goes on, so a silent peer
    // cannot hold the session in CLOSING.
    i32 late = e->now_us >= s->close_deadline_us;
    if (!net_session_control_drained(s) && !late) return;
    // WebTransport has a session close of its own that carries the code and reason. It is sent
    // once, and the QUIC connection stays up until the HTTP/3 side has drained or time runs out.
    // That is why the connection below can close with HTTP/3's no-error code: the session's code
    // has already been sent.
    if (s->wt) {
        if (!s->wt->wt_fin_sent) h3_wt_close(s->wt, (u32)s->local_code, (const u8*)s->reason, s->reason_len);
        if (!h3_session_drained(s->wt) && !late) return;
    }
    s->state = NET_SESSION_CLOSED;
    if (s->quic) quic_conn_close(s->quic, s->wt ? (u64)NET_CLOSE_H3_NO_ERROR : (u64)s->local_code, s->reason);
}

// ---- HELLO and WELCOME ----

void net_session_send_hello(NetEndpoint* e, NetSession* s) {
    u8 body[NET_HELLO_FIXED + 8 + NET_TOKEN_MAX + NET_HELLO_PROOF];
    QuicWriter w;
    quic_wr_init(&w, body, sizeof body);
    // Six 32-bit words: protocol version, game version, then each 64-bit hash as its high and low
    // half, the order in which net_session_hello puts them together. The proof has to come last,
    // since the reader accepts nothing after it.
    quic_wr_u32(&w, 1);
    quic_wr_u32(&w, e->desc.game_version);
    quic_wr_u32(&w, (u32)(e->desc.rpc_set_hash >> 32));
    quic_wr_u32(&w, (u32)e->desc.rpc_set_hash);
    quic_wr_u32(&w, (u32)(e->desc.schema_hash >> 32));
    quic_wr_u32(&w, (u32)e->desc.schema_hash);
    quic_wr_varint(&w, e->token_length);
    quic_wr_bytes(&w, e->token, e->token_length);
    u8 binding[32], proof[32];
    net_session_binding(s, binding);
    net_hello_proof(e->token_secret, binding, proof);
    quic_wr_bytes(&w, proof, sizeof proof);
    crypto_wipe(proof, sizeof proof);
    net_session_send_control(e, s, NET_FRAME_HELLO, body, quic_wr_offset(&w, body));
    // The frame still holds a copy of the token and the proof, hence a second wipe after sending.
    crypto_wipe(body, sizeof body);
}

static void net_session_refuse(NetEndpoint* e, NetSession* s, u32 code, const char* reason) {
    net_session_fail(e, s, code, reason);
}

static i32 net_session_admit_count(NetEndpoint* e) {
    u32 max = e->desc.max_sessions;
    // e->admitted is this endpoint's own count, which the caller raises on success; the shared
    // count, when there is one, is raised here.
    if (e->admitted >= max) return 0;
    std::atomic<u32>* shared = e->desc.shared_session_count;
    if (!shared) return 1;
    // Adds first and judges by the old value, so two callers cannot both get the last place. With
    // max 100 and 99 counted, the first reads 99 and stays; the second reads 100, and as 101 is
    // over the limit it gives its place back.
    if (shared->fetch_add(1) + 1 <= max) return 1;
    shared->fetch_sub(1);
    return 0;
}

// The server's side of admission. Each check refuses and returns, and the client id, the user data
// and the OPEN state are set only after the last one has passed.
void net_session_hello(NetEndpoint* e, NetSession* s, const u8* body, u32 length) {
    QuicReader r = quic_rd_init(body, length);
    u32 version = quic_rd_u32(&r), game = quic_rd_u32(&r);
    u64 rpc = (u64)quic_rd_u32(&r) << 32;
    rpc |= quic_rd_u32(&r);
    u64 schema = (u64)quic_rd_u32(&r) << 32;
    schema |= quic_rd_u32(&r);
    u64 token_length = quic_rd_varint(&r);
    // The length is compared as a u64 before the cast, so a huge varint cannot shrink into an
    // allowed one: 4294967297 would become 1. Too long a token leaves the pointer null and is
    // refused below as malformed.
    const u8* token = token_length <= NET_TOKEN_MAX ? quic_rd_bytes(&r, (u32)token_length) : nullptr;
    const u8* proof = quic_rd_bytes(&r, NET_HELLO_PROOF);
    // A second HELLO ends here as well, because the state is no longer CONNECTING, and so does a
    // HELLO that reaches a client.
    if (r.error || !token || !proof || quic_rd_remaining(&r) != 0 || s->state != NET_SESSION_CONNECTING ||
        !e->is_server) {
        net_session_refuse(e, s, NET_CLOSE_PROTOCOL, "malformed HELLO");
        return;
    }
    // Room for 64 characters and a NUL; snprintf cuts a longer text.
    char text[65];
    if (version != 1) {
        snprintf(text, sizeof text, "qv/1 version: server 1, client %u", version);
        net_session_refuse(e, s, NET_CLOSE_VERSION, text);
        return;
    }
    if (game != e->desc.game_version) {
        snprintf(text, sizeof text, "game version: server %u, client %u", e->desc.game_version, game);
        net_session_refuse(e, s, NET_CLOSE_VERSION, text);
        return;
    }
    if (rpc != e->desc.rpc_set_hash) {
        snprintf(text, sizeof text, "RPC set: server %llu, client %llu", (unsigned long long)e->desc.rpc_set_hash,
                 (unsigned long long)rpc);
        net_session_refuse(e, s, NET_CLOSE_VERSION, text);
        return;
    }
    if (schema != e->desc.schema_hash) {
        snprintf(text, sizeof text, "schema: server %llu, client %llu", (unsigned long long)e->desc.schema_hash,
                 (unsigned long long)schema);
        net_session_refuse(e, s, NET_CLOSE_VERSION, text);
        return;
    }
    // Wall-clock seconds derived from the endpoint's own clock: with now_at_init 5000000 and
    // now_us 12500000, 7 whole seconds are added to wall_s_at_init.
    u64 now_s = (e->now_us - e->now_at_init) / 1000000 + e->wall_s_at_init;
    NetOpenedToken opened;
    u32 code =
        net_connect_token_open(e->desc.token_key, e->desc.token_app_id, token, (u32)token_length, now_s, &opened);
    if (code == 0) {
        // The token alone is not enough: the peer proves it holds the token's secret on this very
        // connection, so a token seen on the wire admits nobody else.
        u8 binding[32], expect[32];
        net_session_binding(s, binding);
        net_hello_proof(opened.secret, binding, expect);
        // The secret to check against exists only once the token has opened, so this runs under
        // code == 0 alone. A wrong proof then leaves by the same exit, and with the same text, as
        // an invalid token.
        if (!crypto_equal(expect, proof, 32)) code = NET_CLOSE_REFUSED;
        crypto_wipe(expect, sizeof expect);
    }
    if (code != 0) {
        // opened holds the token's secret, so every path from here on wipes it, the successful one
        // included.
        crypto_wipe(&opened, sizeof opened);
        net_session_refuse(e, s, code,
                           code == NET_CLOSE_TOKEN_EXPIRED ? "connect token expired" : "invalid connect token");
        return;
    }
    const OsNetAddress* peer = net_session_peer_address(s);
    OsNetAddress none = {};
    // Asked only after the proof held, so a HELLO that carries a token without knowing its secret
    // never reaches the cache. A session with no known peer address is checked under a zeroed one.
    if (e->desc.token_cache && !net_token_cache_check(e->desc.token_cache, &opened, peer ? peer : &none, now_s)) {
        crypto_wipe(&opened, sizeof opened);
        net_session_refuse(e, s, NET_CLOSE_TOKEN_USED, "connect token already used");
        return;
    }
    // This check comes last because it may take a place in the shared count; a refusal after it
    // would have to give that place back.
    if (!net_session_admit_count(e)) {
        crypto_wipe(&opened, sizeof opened);
        net_session_refuse(e, s, NET_CLOSE_SERVER_FULL, "server full");
        return;
    }
    s->client_id = opened.client_id;
    memcpy(s->user_data, opened.user_data, sizeof s->user_data);
    crypto_wipe(&opened, sizeof opened);
    s->state = NET_SESSION_OPEN;
    s->counted = 1;
    e->admitted++;
    // Due at once: on carriers that use echoes, the first tick in the OPEN state sends one, so a
    // round-trip time is known early.
    s->next_echo_us = e->now_us;
    u8 welcome[8];
    store_le64(welcome, s->client_id);
    net_session_send_control(e, s, NET_FRAME_WELCOME, welcome, 8);
    net_resume_issue_key(e, s);
    NetEvent ev = {};
    ev.kind = NET_EVENT_CONNECTED;
    ev.session = net_session_handle(s);
    ev.client_id = s->client_id;
    memcpy(ev.user_data, s->user_data, sizeof ev.user_data);
    net_endpoint_push_event(e, &ev);
}

static void net_session_welcome(NetEndpoint* e, NetSession* s, const u8* body, u32 length) {
    // Valid once, on a client that is still connecting. The body is just the client id as 8
    // little-endian bytes.
    if (e->is_server || s->state != NET_SESSION_CONNECTING || length != 8) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "unexpected WELCOME");
        return;
    }
    s->client_id = load_le64(body);
    if (s->resume) s->resume->awaiting_key = 1;
    s->state = NET_SESSION_OPEN;
    s->counted = 1;
    e->admitted++;
    s->next_echo_us = e->now_us;
    NetEvent ev = {};
    ev.kind = NET_EVENT_CONNECTED;
    ev.session = net_session_handle(s);
    ev.client_id = s->client_id;
    net_endpoint_push_event(e, &ev);
}

// ---- QUALITY, ECHO, GOODBYE ----

void net_session_send_quality(NetEndpoint* e, NetSession* s) {
    // Room for three varints at their longest, 8 bytes each.
    u8 body[24];
    QuicWriter w;
    quic_wr_init(&w, body, sizeof body);
    quic_wr_varint(&w, s->stats.recv_loss_ppm);
    quic_wr_varint(&w, s->stats.srtt_us);
    quic_wr_varint(&w, s->stats.recv_rate);
    net_session_send_control(e, s, NET_FRAME_QUALITY, body, quic_wr_offset(&w, body));
}

// The body is our own clock reading, which the peer returns unchanged, so the two clocks need not
// agree. Only the newest echo counts: one sent before the last was answered overwrites
// echo_sent_us, and the older reply is then ignored.
void net_session_send_echo(NetEndpoint* e, NetSession* s) {
    u8 body[8];
    store_le64(body, e->now_us);
    s->echo_sent_us = e->now_us;
    s->echo_waiting = 1;
    net_session_send_control(e, s, NET_FRAME_ECHO, body, 8);
}

static void net_session_echo_reply(NetEndpoint* e, NetSession* s, const u8* body, u32 length) {
    if (length != 8) return;
    u64 t = load_le64(body);
    // Only the reply to the one echo still awaited counts: a peer cannot feed made-up samples.
    if (!s->echo_waiting || t != s->echo_sent_us || t > e->now_us) return;
    s->echo_waiting = 0;
    u64 sample = e->now_us - t;
    if (sample > 0xFFFFFFFFull) sample = 0xFFFFFFFFull;
    // An srtt_us of 0 doubles as the mark for no sample yet. The first sample becomes the mean,
    // and half of it the deviation.
    if (s->srtt_us == 0) {
        s->srtt_us = (u32)sample;
        s->rttvar_us = (u32)(sample / 2);
        s->min_rtt_us = (u32)sample;
        return;
    }
    u64 srtt = s->srtt_us;
    u64 diff = sample > srtt ? sample - srtt : srtt - sample;
    // The new sample weighs 1/4 in the deviation and 1/8 in the mean, with diff measured from the
    // old mean. For srtt 80000, rttvar 40000 and a sample of 100000, diff is 20000, rttvar becomes
    // 140000 / 4 = 35000 and srtt 660000 / 8 = 82500.
    s->rttvar_us = (u32)((3ull * s->rttvar_us + diff) >> 2);
    s->srtt_us = (u32)((7ull * srtt + sample) >> 3);
    if (sample < s->min_rtt_us) s->min_rtt_us = (u32)sample;
}

static void net_session_goodbye(NetEndpoint* e, NetSession* s, const u8* body, u32 length) {
    QuicReader r = quic_rd_init(body, length);
    u64 code = quic_rd_varint(&r);
    if (r.error) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "malformed GOODBYE");
        return;
    }
    u32 rest = quic_rd_remaining(&r);
    // These fields must be filled before the event is posted below, because
    // net_session_post_disconnect takes the code and reason from them once peer_closed is set.
    s->peer_closed = 1;
    s->peer_code = (u32)code;
    // A reason that is too long is cut, not refused.
    s->peer_reason_len = rest < NET_PEER_REASON_MAX ? rest : NET_PEER_REASON_MAX;
    memcpy(s->peer_reason, quic_rd_bytes(&r, rest), s->peer_reason_len);
    // Posting here sets event_posted, so a later call for the same session adds no second event.
    if (e->is_server) net_session_post_disconnect(e, s);
    net_session_fail(e, s, NET_CLOSE_NORMAL, nullptr);
}

// Handles one complete frame. When net_session_parse calls it, body points into the stream's
// receive buffer, so a handler has to copy whatever it keeps.
void net_session_control(NetEndpoint* e, NetSession* s, u64 kind, const u8* body, u32 length) {
    switch (kind) {
        case NET_FRAME_HELLO:
            net_session_hello(e, s, body, length);
            return;
        case NET_FRAME_WELCOME:
            net_session_welcome(e, s, body, length);
            return;
        case NET_FRAME_QUALITY: {
            QuicReader r = quic_rd_init(body, length);
            u64 loss = quic_rd_varint(&r), rtt = quic_rd_varint(&r), rate = quic_rd_varint(&r);
            if (r.error || quic_rd_remaining(&r) != 0) {
                net_session_fail(e, s, NET_CLOSE_PROTOCOL, "malformed QUALITY");
                return;
            }
            // The peer's figures are clamped to fit their fields instead of being refused; loss
            // stops at 1000000 ppm, which is 100 percent.
            s->peer_loss_ppm = (u32)(loss < 1000000 ? loss : 1000000);
            s->peer_rtt_us = (u32)(rtt < 0xFFFFFFFFull ? rtt : 0xFFFFFFFFull);
            s->peer_rate = (u32)(rate < 0xFFFFFFFFull ? rate : 0xFFFFFFFFull);
            return;
        }
        case NET_FRAME_GOODBYE:
            net_session_goodbye(e, s, body, length);
            return;
        case NET_FRAME_ECHO:
            // Goes back byte for byte, since the value means something only to its sender. A body
            // of another length gets no answer.
            if (length == 8) net_session_send_control(e, s, NET_FRAME_ECHO_REPLY, body, 8);
            return;
        case NET_FRAME_ECHO_REPLY:
            net_session_echo_reply(e, s, body, length);
            return;
        default:
            if (kind >= NET_FRAME_RESUME_ASK && kind <= NET_FRAME_RESUME_END) {
                net_session_resume_frame(e, s, kind, body, length);
            }
            return;  // unknown kinds are skipped
    }
}

// ---- incoming streams ----

// Takes n bytes off the front of the stream's buffer and the session's shared count.
static void net_stream_consume(NetSession* s, NetStreamIn* in, u32 n) {
    if (n == 0) return;
    memmove(in->buffer, in->buffer + n, in->length - n);
    // Both counts fall together: recv_buffered is the sum over the session's streams, and the
    // limit in net_session_stream_bytes relies on it.
    in->length -= n;
    s->recv_buffered -= n;
}

// A varint length checked against the largest message: 1 when that many bytes follow in the
// buffer, 0 to wait for more, -1 when the length closed the session (before its body arrives).
static i32 net_parse_sized(NetEndpoint* e, NetSession* s, QuicReader* r, u64* len) {
    *len = quic_rd_varint(r);
    // Not a failure: the varint's own bytes have not all arrived yet.
    if (r->error) return 0;
    if (*len > e->desc.max_message_size) {
        net_session_fail(e, s, NET_CLOSE_TOO_BIG, "message too big");
        return -1;
    }
    return quic_rd_remaining(r) >= *len;
}

static void net_session_parse(NetEndpoint* e, NetSession* s, NetStreamIn* in) {
    // An upgrade session holds data streams until the move makes it the session they belong to;
    // their bytes count against its buffer limit meanwhile.
    if (s->upgrade && !in->control) return;
    // Counts the bytes fully handled. Each pass reads afresh from here, and an incomplete frame
    // breaks out without moving it, so the next bytes retry that frame from its start. The buffer
    // is shifted once, after the loop.
    u32 at = 0;
    // Tested on each pass because a frame's handler may close the session; after that neither the
    // loop nor the final consume touches the stream's buffer.
    while (s->state != NET_SESSION_CLOSED) {
        QuicReader r = quic_rd_init(in->buffer + at, in->length - at);
        if (in->control) {
            u64 kind = quic_rd_varint(&r), len;
            if (r.error || net_parse_sized(e, s, &r, &len) <= 0) break;
            // The bytes the two varints took: with 20 in the buffer, at = 5 and 13 left in the
            // reader, head is 2 and the body starts at 7.
            u32 head = in->length - at - quic_rd_remaining(&r);
            net_session_control(e, s, kind, in->buffer + at + head, (u32)len);
            at += head + (u32)len;
            continue;
        }
        // A data stream names its channel once, in its first bytes, and all its messages belong to
        // it. The value -1 means the name has not been read yet.
        if (in->channel < 0) {
            u64 channel = quic_rd_varint(&r);
            if (r.error) break;
            if (channel >= NET_CHANNELS) {
                net_session_fail(e, s, NET_CLOSE_PROTOCOL, "bad channel");
                break;
            }
            in->channel = (i64)channel;
            at += in->length - at - quic_rd_remaining(&r);
            continue;
        }
        // With message ids on, the id of the first message follows the channel, once per stream.
        // Later ids are not on the wire: next_id++ below counts them, so no message on the stream
        // may be skipped without counting it.
        if (s->resume && s->resume->ids_on && !in->id_read) {
            in->next_id = quic_rd_varint(&r);
            if (r.error) break;
            in->id_read = 1;
            at += in->length - at - quic_rd_remaining(&r);
            continue;
        }
        u64 len;
        if (net_parse_sized(e, s, &r, &len) <= 0) break;
        u32 head = in->length - at - quic_rd_remaining(&r);
        if (in->id_read) {
            // A message without an id that completes while the session is not OPEN is not
            // delivered, yet the position still moves past it, so the stream stays in step.
            net_session_accept_id(e, s, (u32)in->channel, in->next_id++, in->buffer + at + head, (u32)len);
        } else if (s->state == NET_SESSION_OPEN) {
            net_endpoint_push_message(e, s, (u32)in->channel, 1, in->buffer + at + head, (u32)len);
        }
        at += head + (u32)len;
    }
    if (s->state != NET_SESSION_CLOSED) net_stream_consume(s, in, at);
}

void net_session_stream_bytes(NetEndpoint* e, NetSession* s, NetStreamIn* in, const u8* data, u32 length) {
    s->bytes_in += length;
    s->last_recv_us = e->now_us;
    // One limit over all of the session's streams: many half-sent messages cannot add up to more.
    u64 limit = 2ull * ((u64)e->desc.max_message_size + 16);
    // With a 65536-byte message limit this allows 2 * 65552 = 131104 bytes. The test comes before
    // the buffer grows, so bytes over the limit take up no memory, and the sum is done in u64 so
    // it cannot wrap.
    if ((u64)s->recv_buffered + length > limit) {
        net_session_fail(e, s, NET_CLOSE_TOO_BIG, "message too big");
        return;
    }
    in->buffer = (u8*)net_session_grow(e, in->buffer, in->length, &in->capacity, in->length + length);
    memcpy(in->buffer + in->length, data, length);
    // The bytes have to be counted before net_session_parse runs, since parsing takes them off
    // both counts again.
    in->length += length;
    s->recv_buffered += length;
    net_session_parse(e, s, in);
}

static NetStreamIn* net_stream_in_make(NetEndpoint* e, NetSession* s, u64 id, u32 control) {
    NetStreamIn* in = (NetStreamIn*)e->allocator->alloc(e->allocator->user, sizeof(NetStreamIn), 16, 1);
    in->id = id;
    // No channel known yet; net_session_parse reads it from the stream's first bytes.
    in->channel = -1;
    in->control = control;
    quic_map_set(&s->streams, id, in);
    return in;
}

static void net_stream_in_free(NetEndpoint* e, NetSession* s, NetStreamIn* in) {
    quic_map_remove(&s->streams, in->id);
    // Bytes that were never parsed still weigh on the session's shared limit, so they are taken
    // off before the buffer goes.
    s->recv_buffered -= in->length;
    if (in->buffer) e->allocator->free(e->allocator->user, in->buffer);
    e->allocator->free(e->allocator->user, in);
}

void net_session_control_open(NetEndpoint* e, NetSession* s, u64 stream) {
    s->control_stream = (i64)stream;
    s->control_out.stream = (i64)stream;
    s->control_ready = 1;
    if (!quic_map_get(&s->streams, stream)) net_stream_in_make(e, s, stream, 1);
    // Drained before HELLO is written, so frames queued before the stream existed keep their place
    // ahead of it.
    net_out_drain(s, &s->control_out);
    // An upgrade session never says HELLO: it takes over a session with ATTACH.
    if (!e->is_server && !s->upgrade) net_session_send_hello(e, s);
}

NetStreamIn* net_session_stream_state(NetEndpoint* e, NetSession* s, u64 id) {
    NetStreamIn* in = (NetStreamIn*)quic_map_get(&s->streams, id);
    if (in) return in;
    // The low two bits of a QUIC stream id tell its kind: bit 0 is set for a server-initiated
    // stream, bit 1 for a one-way stream. Id 0 is the client's first two-way stream, 2 its first
    // one-way stream, and 3 the server's first one-way stream.
    u32 initiated_by_server = (u32)(id & 1);
    u32 unidirectional = (u32)((id >> 1) & 1);
    if (unidirectional) {
        if (initiated_by_server == e->is_server) return nullptr;  // our own send stream
        return net_stream_in_make(e, s, id, 0);
    }
    // On plain QUIC the control stream is id 0. Under WebTransport HTTP/3 uses stream ids as well,
    // so the first two-way stream that arrives takes the part, whatever its id. Once a control
    // stream is known, another new two-way stream falls through and fails the session.
    if (e->is_server && s->control_stream < 0 && (id == 0 || s->wt)) {
        s->control_stream = (i64)id;
        s->control_out.stream = (i64)id;
        s->control_ready = 1;
        net_out_drain(s, &s->control_out);
        return net_stream_in_make(e, s, id, 1);
    }
    net_session_fail(e, s, NET_CLOSE_PROTOCOL, "unexpected bidi stream");
    return nullptr;
}

void net_session_read_stream(NetEndpoint* e, NetSession* s, u64 id) {
    NetStreamIn* in = net_session_stream_state(e, s, id);
    if (!in) return;
    int fin = 0;
    for (;;) {
        // One event may stand for more bytes than the scratch buffer holds, so this reads on until
        // the stream has nothing left.
        u32 n = quic_stream_read(s->quic, id, e->scratch, NET_SCRATCH, &fin);
        if (n == 0) break;
        if (s->wt) {
            // The HTTP/3 layer is told of the bytes first; if that leaves the WebTransport session
            // closed, they are dropped unparsed.
            h3_wt_data_received(s->wt, n);
            if (s->wt->wt_state == H3_WT_CLOSED) return;
        }
        net_session_stream_bytes(e, s, in, e->scratch, n);
        if (s->state == NET_SESSION_CLOSED) return;
    }
    // The end of a stream frees data streams only; the control stream keeps its state. A data
    // stream that ends in the middle of a message loses that part, and freeing it returns the
    // leftover bytes to the shared limit.
    if (fin && !in->control && s->upgrade) {
        in->fin = 1;  // held: freed once parsed after the move
    } else if (fin && !in->control) {
        net_stream_in_free(e, s, in);
        if (s->wt) h3_wt_stream_closed(s->wt, 0);
    }
}

// Parses what an upgrade session held back. s->upgrade must be clear by now, or net_session_parse
// returns at once and the bytes stay. A finished stream is freed only when its buffer is empty.
void net_session_parse_held(NetEndpoint* e, NetSession* s) {
    // The mask is the index of the last slot, hence <=. When slot 0 is freed, i-- wraps the
    // unsigned index and the loop's i++ brings it back to 0, so that slot is looked at again.
    for (u32 i = 0; s->streams.slots && i <= s->streams.mask && s->state != NET_SESSION_CLOSED; i++) {
        NetStreamIn* in = (NetStreamIn*)s->streams.slots[i].value;
        if (!in || in->control) continue;
        net_session_parse(e, s, in);
        if (s->state == NET_SESSION_CLOSED) return;
        if (in->fin && in->length == 0) {
            net_stream_in_free(e, s, in);
            if (s->wt) h3_wt_stream_closed(s->wt, 0);
            i--;  // the slot may now hold an entry moved back by the removal
        }
    }
}

// ---- QUIC carrier events ----

static void net_session_datagrams(NetEndpoint* e, NetSession* s) {
    for (;;) {
        u32 n = quic_conn_recv_datagram(s->quic, e->scratch, NET_SCRATCH);
        if (n == 0) break;
        u32 at = 0;
        if (s->wt && (s->wt->wt_state != H3_WT_OPEN || !h3_wt_datagram_parse(s->wt, e->scratch, n, &at))) continue;
        s->bytes_in += n - at;
        s->last_recv_us = e->now_us;
        // After the WebTransport prefix, if there is one, comes one channel byte and then the
        // message: n = 11 and at = 1 put the channel at 1 and 9 message bytes from 2 on. A
        // datagram that comes too early or names an unknown channel is dropped without closing the
        // session, as datagrams may be lost anyway.
        if (s->state == NET_SESSION_OPEN && at < n && e->scratch[at] < NET_CHANNELS) {
            net_endpoint_push_message(e, s, e->scratch[at], 0, e->scratch + at + 1, n - at - 1);
        }
    }
}

void net_session_quic_events(NetEndpoint* e, NetSession* s) {
    QuicEvent ev;
    // The pointer is tested again on each pass, in case handling an event has taken the connection
    // away from the session.
    while (s->quic && quic_conn_poll_event(s->quic, &ev)) {
        switch (ev.kind) {
            case QUIC_EV_HANDSHAKE_DONE: {
                if (s->quic->tls.alpn_index < 0) {
                    net_session_fail(e, s, NET_CLOSE_PROTOCOL, "no ALPN");
                    break;
                }
                if (e->desc.send_rate && s->quic->cc.mode != 2) {
                    quic_conn_set_cc(s->quic, 2, e->desc.send_rate, e->desc.send_interval_us);
                }
                if (net_session_alpn_is_h3(s->quic)) {
                    if (!s->wt) net_session_wt_start(e, s);
                    break;
                }
                if (!e->is_server && s->state == NET_SESSION_CONNECTING) {
                    u64 id = 0;
                    // The id must be 0, because on plain QUIC the server accepts that one as the
                    // control stream and treats other two-way streams as a protocol failure.
                    if (!quic_conn_open_stream(s->quic, 1, &id) || id != 0) {
                        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "control stream refused");
                        break;
                    }
                    net_session_control_open(e, s, id);
                }
                break;
            }
            case QUIC_EV_STREAM_OPENED:
            case QUIC_EV_STREAM_READABLE:
                if (s->state == NET_SESSION_CLOSED) break;
                // A server may see the client's first streams before its handshake event: the
                // agreed ALPN already says whether they belong to HTTP/3.
                if (!s->wt && net_session_alpn_is_h3(s->quic)) net_session_wt_start(e, s);
                if (s->wt) {
                    net_session_wt_readable(e, s, ev.id);
                } else {
                    net_session_read_stream(e, s, ev.id);
                }
                break;
            case QUIC_EV_STREAM_WRITABLE:
                // Drains the queue whose stream has room again. An unopened stream is -1, which as
                // a u64 lies above the largest QUIC stream id and so matches no event.
                if (ev.id == (u64)s->control_stream) net_out_drain(s, &s->control_out);
                for (u32 c = 0; c < NET_CHANNELS; c++) {
                    if (s->channels[c].stream == (i64)ev.id) net_out_drain(s, &s->channels[c]);
                }
                break;
            case QUIC_EV_STREAM_RESET:
                // HTTP/3 gets the first say about its streams. Otherwise a reset means reliable
                // bytes are lost for good, so the whole session ends and not just the stream.
                if (s->wt && h3_stream_reset(s->wt, ev.id)) break;
                if (s->state != NET_SESSION_CLOSED) net_session_fail(e, s, NET_CLOSE_PROTOCOL, "stream reset");
                break;
            case QUIC_EV_DATAGRAM:
                net_session_datagrams(e, s);
                break;
            case QUIC_EV_CLOSED:
                // If the server can move the session back, it is neither closed nor reported, and
                // the loop leaves without touching s again.
                if (e->is_server && net_session_move_back(e, s)) return;
                s->state = NET_SESSION_CLOSED;
                if (e->is_server) net_session_post_disconnect(e, s);
                break;
            default:
                break;
        }
        if (s->wt && s->state != NET_SESSION_CLOSED) net_session_wt_step(e, s);
    }
    // Once more after the loop, so that the step also runs in a call that found no event.
    if (s->wt && s->state != NET_SESSION_CLOSED) net_session_wt_step(e, s);
}

// ---- the disconnected event ----

static void net_event_reason(NetEvent* ev, const void* text, u32 length) {
    // A longer reason is cut to the event's field, and reason_len alone marks its end: no NUL is
    // written.
    ev->reason_len = length < sizeof ev->reason ? length : (u32)sizeof ev->reason;
    if (ev->reason_len) memcpy(ev->reason, text, ev->reason_len);
}

// Several paths lead here, and the flag lets just the first one post. The branches are tried in
// order of precedence: the peer's GOODBYE, our own close, the WebTransport close and errors, then
// what QUIC or the carrier recorded. A carrier error that follows a proper close therefore does
// not hide the code given with that close.
void net_session_post_disconnect(NetEndpoint* e, NetSession* s) {
    if (s->event_posted) return;
    s->event_posted = 1;
    NetEvent ev = {};
    ev.kind = NET_EVENT_DISCONNECTED;
    ev.session = net_session_handle(s);
    ev.client_id = s->client_id;
    const QuicConn* q = s->quic;
    if (s->peer_closed) {
        ev.code = s->peer_code;
        ev.by_peer = 1;
        net_event_reason(&ev, s->peer_reason, s->peer_reason_len);
    } else if (s->local_close || (q && q->close_kind == QUIC_CLOSE_APP && s->reason_len)) {
        ev.code = (u32)s->local_code;
        net_event_reason(&ev, s->reason, s->reason_len);
    } else if (s->wt && s->wt->wt_closed && s->wt->error_code == 0) {
        ev.code = s->wt->wt_close_code;
        ev.by_peer = 1;
        net_event_reason(&ev, s->wt->wt_close_reason, s->wt->wt_close_reason_len);
    } else if (s->wt && q && q->close_kind == QUIC_CLOSE_PEER && q->peer_is_app) {
        ev.by_peer = 1;
        // This code belongs to HTTP/3 and not to the session's own set, so it is mapped: HTTP/3's
        // no-error code becomes a normal close, and other codes become a protocol failure.
        ev.code = q->peer_error == NET_CLOSE_H3_NO_ERROR ? (u32)NET_CLOSE_NORMAL : (u32)NET_CLOSE_PROTOCOL;
        net_event_reason(&ev, q->peer_reason, q->peer_reason_len);
    } else if (s->wt && s->wt->error_code) {
        ev.code = NET_CLOSE_PROTOCOL;
        net_event_reason(&ev, s->wt->error_text, (u32)strlen(s->wt->error_text));
    } else if (!q) {
        // Without QUIC the cause is whatever net_session_mark_closed stored. A 0 means no cause
        // was named, and that is reported as a timeout.
        ev.code = s->carrier_code ? s->carrier_code : (u32)NET_CLOSE_TIMEOUT;
        net_event_reason(&ev, s->reason, s->reason_len);
    } else if (q->close_kind == QUIC_CLOSE_APP) {
        ev.code = (u32)q->close_error;
        net_event_reason(&ev, q->close_reason, q->close_reason_len);
    } else if (q->close_kind == QUIC_CLOSE_TRANSPORT) {
        char text[65];
        // At most 11 + 20 + 10 + 20 = 61 characters, so the text fits with its NUL.
        snprintf(text, sizeof text, "quic error %llu in frame %llu", (unsigned long long)q->close_error,
                 (unsigned long long)q->close_frame_type);
        ev.code = NET_CLOSE_CARRIER;
        net_event_reason(&ev, text, (u32)strlen(text));
    } else if (q->close_kind == QUIC_CLOSE_PEER) {
        ev.by_peer = 1;
        ev.code = q->peer_is_app ? (u32)q->peer_error : (u32)NET_CLOSE_CARRIER;
        // An application close with an empty reason stays empty, since the peer chose its code;
        // only a transport close without a text gets one made from its number.
        if (q->peer_reason_len || q->peer_is_app) {
            net_event_reason(&ev, q->peer_reason, q->peer_reason_len);
        } else {
            char text[65];
            snprintf(text, sizeof text, "peer quic error %llu", (unsigned long long)q->peer_error);
            net_event_reason(&ev, text, (u32)strlen(text));
        }
    } else {
        ev.code = s->carrier_code ? s->carrier_code : (u32)NET_CLOSE_TIMEOUT;
        net_event_reason(&ev, s->reason, s->reason_len);
    }
    net_endpoint_push_event(e, &ev);
}

// ---- tick ----

// The first four bytes of a connection id as a big-endian number, for the log.
static u32 net_cid_prefix(const QuicCid* id) {
    u32 v = 0;
    // An id shorter than four bytes is filled up with zeros at the low end: the two bytes 12 34
    // give 0x12340000.
    for (u32 i = 0; i < 4; i++) v = v << 8 | (i < id->len ? id->id[i] : 0u);
    return v;
}

static void net_session_log_timeout(const NetSession* s) {
    const QuicConn* q = s->quic;
    QuicCid none = {};
    // Without a connection the zeroed id is used instead, so the log line below can be built for
    // carriers that have no QUIC underneath.
    const QuicCid* dcid = q ? quic_conn_dcid(q) : &none;
    const QuicCid* scid = q ? &q->local_cids[0].cid : &none;
    QV_LOG_WARN("net",
                "net: session % handshake timed out: carrier %, transport open %, QUIC % (state %, established %), "
                "% B in, % B out; DCID % SCID %; QUIC packets sent % (% B) received % (% B) dropped % lost % "
                "acked %, PTOs %",
                s->slot, s->carrier, s->settled, q ? 1 : 0, q ? q->state : 0, q && q->state == QUIC_CONN_OPEN ? 1 : 0,
                s->bytes_in, s->bytes_out, net_cid_prefix(dcid ? dcid : &none), net_cid_prefix(scid ? scid : &none),
                q ? q->packets_sent : 0, q ? q->bytes_sent : 0, q ? q->packets_received : 0, q ? q->bytes_received : 0,
                q ? q->packets_dropped : 0, q ? q->packets_lost : 0, q ? q->packets_acked : 0,
                q ? q->probe_timeouts : 0);
}

void net_session_tick(NetEndpoint* e, NetSession* s) {
    // Waiting control bytes go first, ahead of the frames this tick adds.
    if (s->state != NET_SESSION_CLOSED) net_out_drain(s, &s->control_out);
    if (s->state == NET_SESSION_CLOSING) net_session_closing_step(e, s);
    // The span runs from creation to OPEN, not just over the carrier's handshake, so a peer that
    // connects and never completes HELLO ends here too. The product is made in u64: 10000 ms are
    // 10000000 us.
    if (s->state == NET_SESSION_CONNECTING && e->now_us - s->created_us > (u64)e->desc.handshake_timeout_ms * 1000) {
        net_session_log_timeout(s);
        net_session_fail(e, s, NET_CLOSE_HANDSHAKE_TIMEOUT, "handshake timeout");
        return;
    }
    // WebSocket, WebRTC and the UDP carrier have no liveness of their own, as QUIC has: a session
    // that hears nothing for the idle timeout ends, and echoes keep a live one heard.
    const bool own_liveness = !s->quic && (net_session_on_ws(s) || s->rtc || s->udp);
    // Until the session is settled only the handshake timeout above applies. A CLOSING session can
    // end here as well, and its own close code is kept by net_session_mark_closed.
    if (own_liveness && s->settled && s->state != NET_SESSION_CLOSED &&
        e->now_us - s->last_recv_us > net_idle_timeout_us(e)) {
        net_session_mark_closed(s, NET_CLOSE_TIMEOUT, "idle timeout");
        return;
    }
    if (s->state != NET_SESSION_OPEN) return;
    net_session_push_channels(e, s);
    net_session_sample_stats(e, s);
    if (e->now_us >= s->next_quality_us) {
        net_session_send_quality(e, s);
        s->next_quality_us = e->now_us + (u64)e->desc.stats_interval_ms * 1000;
    }
    // Each echo draws a reply, so both ends hear something while the link works. For that to keep
    // a quiet session alive, stats_interval_ms has to stay shorter than the idle timeout.
    if (own_liveness && e->now_us >= s->next_echo_us) {
        net_session_send_echo(e, s);
        s->next_echo_us = e->now_us + (u64)e->desc.stats_interval_ms * 1000;
    }
}

// ---- send path ----

i32 net_session_send(NetEndpoint* e, u32 session, u32 channel, const u8* data, u32 length, u32 reliable) {
    NetSession* s = net_session_get(e, session);
    if (!s || s->state != NET_SESSION_OPEN || channel >= NET_CHANNELS || length > e->desc.max_message_size) return 0;
    if (s->rtc) {
        return reliable ? net_rtc_send_message(e, s, channel, data, length)
                        : net_rtc_send_datagram(e, s, (u8)channel, data, length);
    }
    if (net_session_on_ws(s)) {
        const i32 sent = net_ws_send_message(e, s, channel, data, length, reliable);
        // Remembered only after the send was accepted, so resume does not hold a message that the
        // caller was told had failed.
        if (sent && reliable && s->resume) net_resume_remember(e, s, channel, data, length, s->ws->bytes_sent);
        return sent;
    }
    if (!s->quic && !s->udp) return 0;
    if (!reliable && s->udp) {
        if (!net_udp_send_message(&s->udp->conn, channel, data, length)) return 0;
        s->bytes_out += length + 1ull;
        return 1;
    }
    if (!reliable) {
        u8 prefix[16];
        // The channel byte follows the WebTransport prefix, the order in which
        // net_session_datagrams reads them. Prefix and message are handed over as two pieces,
        // which saves joining them here.
        u32 n = s->wt ? h3_wt_datagram_prefix(s->wt, prefix) : 0;
        prefix[n++] = (u8)channel;
        if (!quic_conn_send_datagram(s->quic, prefix, n, data, length)) return 0;
        // Counts the channel byte along with the message; the WebTransport prefix is left out.
        s->bytes_out += length + 1ull;
        return 1;
    }
    const u64 id = s->resume ? s->resume->next_send_id[channel] : 0;
    net_session_channel_write(e, s, channel, id, data, length);
    s->bytes_out += length;
    if (s->resume) net_resume_remember(e, s, channel, data, length, 0);
    return 1;
}

void net_session_channel_write(NetEndpoint* e, NetSession* s, u32 channel, u64 id, const u8* data, u32 length) {
    NetChannelOut* c = &s->channels[channel];
    // Room for three varints of up to 8 bytes each: channel, id and length.
    u8 head[24];
    QuicWriter w;
    quic_wr_init(&w, head, sizeof head);
    // The stream's first bytes name its channel (and, with message ids on, the id of its first
    // message); the stream itself is opened by the next push.
    if (c->stream < 0 && c->length == 0) {
        // Pending bytes would mean the start of the stream is queued already, so both conditions
        // are needed to write it just once. With ids on, a first 5-byte message with id 7 on
        // channel 1 goes out as 1, 7, 5 and its payload; a second one of that size is only 5 and
        // its payload.
        quic_wr_varint(&w, channel);
        if (s->resume && s->resume->ids_on) quic_wr_varint(&w, id);
    }
    quic_wr_varint(&w, length);
    net_out_write(e, s, c, head, quic_wr_offset(&w, head));
    if (length) net_out_write(e, s, c, data, length);
}

void net_session_push_channels(NetEndpoint* e, NetSession* s) {
    (void)e;
    // Other carriers have no streams to open here; their messages left in net_session_send.
    if (!s->quic && !s->udp) return;
    for (u32 c = 0; c < NET_CHANNELS; c++) {
        NetChannelOut* out = &s->channels[c];
        // A stream is opened only when its channel has bytes queued, so an unused channel costs
        // none.
        if (out->stream < 0 && out->length) {
            u64 id;
            int opened = s->udp  ? net_udp_stream_open(&s->udp->conn, 0, &id)
                         : s->wt ? h3_wt_open_stream(s->wt, 0, &id)
                                 : quic_conn_open_stream(s->quic, 0, &id);
            // The bytes stay pending when no stream can be had, and the next tick tries again.
            if (!opened) return;
            out->stream = (i64)id;
        }
        net_out_drain(s, out);
    }
}
