// net_endpoint.cpp: endpoint set-up and teardown, the session table and its handles, the event
// ring, the message list and the shared close path.
#include "lib/net/net_endpoint.h"

#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/net/net_cert.h"
#include "lib/net/net_resume.h"
#include "lib/net/net_rtc.h"
#include "lib/net/net_session.h"
#include "lib/net/net_udp.h"
#include "lib/net/net_ws.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Spelled as character arrays so that sizeof gives the name's length without a terminating zero.
static const u8 NET_ALPN_QV1[] = {'q', 'v', '/', '1'};
static const u8 NET_ALPN_H3[] = {'h', '3'};

static void* net_alloc(NetEndpoint* e, u64 size, u32 zero) {
    return e->allocator->alloc(e->allocator->user, size, 16, zero);
}

static void net_free(NetEndpoint* e, void* p) {
    // Accepting null lets teardown pass buffers that were never allocated.
    if (p) e->allocator->free(e->allocator->user, p);
}

void net_endpoint_desc_default(NetEndpointDesc* d) {
    // Clearing comes first, so an option not set below reads as zero or null. The idle timeout has
    // to follow quic_config_default, which fills the same struct.
    memset((void*)d, 0, sizeof *d);
    quic_config_default(&d->quic);
    d->quic.idle_timeout_ms = 10000;
    h3_config_default(&d->h3);
    d->max_sessions = 256;
    d->max_message_size = 1048576;
    d->handshake_timeout_ms = 10000;
    d->stats_interval_ms = 1000;
}

// Shared set-up for the server and all client kinds; a null socket leaves e->socket zeroed. desc
// is copied member by member, so what its pointers refer to, and the allocator itself, must
// outlive the endpoint. Times are microseconds in now and seconds in wall_s.
static void net_endpoint_init(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator,
                              const NetSocket* socket, u32 is_server, u64 now, u64 wall_s) {
    memset((void*)e, 0, sizeof *e);
    e->desc = *desc;
    e->is_server = is_server;
    e->allocator = allocator;
    if (socket) e->socket = *socket;
    e->now_us = e->now_at_init = now;
    e->wall_s_at_init = wall_s;
    QV_ASSERTF(crypto_rng_seed_os(&e->rng), "net: no system random source%", "");
    e->arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_allocator(&e->arena_alloc, e->arena);

    e->recv_size = e->socket.receive_size ? e->socket.receive_size : 2048;
    // Small datagrams are received in larger batches: 64 buffers of 2048 bytes take 128 KiB, while
    // 16 of 65536 take 1 MiB.
    e->recv_count = e->recv_size <= 2048 ? 64 : 16;
    e->recv_records = (NetDatagram*)net_alloc(e, (u64)e->recv_count * sizeof(NetDatagram), 1);
    e->recv_buffer = (u8*)net_alloc(e, (u64)e->recv_count * e->recv_size, 0);
    e->send_buffer = (u8*)net_alloc(e, NET_SEND_BUFFER, 0);
    e->scratch = (u8*)net_alloc(e, NET_SCRATCH, 0);

    if (!is_server) e->desc.max_sessions = 1;
    if (e->desc.max_sessions == 0) e->desc.max_sessions = 1;
    QV_ASSERTF(e->desc.max_sessions <= NET_MAX_SESSIONS, "net: max_sessions % above %", e->desc.max_sessions,
               NET_MAX_SESSIONS);
    // A client racing QUIC against a WebSocket keeps a second slot for the session it moves onto.
    e->slot_limit = is_server ? e->desc.max_sessions + NET_SPARE_SLOTS : e->desc.ws_url ? 2 : 1;
    // Rounds up to whole blocks: if a block held 64 slots, 70 slots would need 2. Only the pointer
    // table is allocated here; net_session_alloc makes each block when it is first needed.
    u32 block_count = (e->slot_limit + NET_SLOT_BLOCK - 1) / NET_SLOT_BLOCK;
    e->blocks = (NetSession**)net_alloc(e, (u64)block_count * sizeof(NetSession*), 1);
    e->free_slots = (u32*)net_alloc(e, (u64)e->slot_limit * sizeof(u32), 0);
    // The cleared value 0 is not NET_SESSION_NONE, so both handles need setting.
    e->main_session = e->upgrade_session = NET_SESSION_NONE;

    QuicTlsConfig* tls = &e->desc.quic.tls;
    // Replaces whatever protocol list the caller supplied. A server accepts both names, while a
    // client offers just the one it will speak.
    tls->alpn_count = 0;
    if (is_server || !e->desc.use_webtransport) tls->alpn[tls->alpn_count++] = {NET_ALPN_QV1, sizeof NET_ALPN_QV1};
    if (is_server || e->desc.use_webtransport) tls->alpn[tls->alpn_count++] = {NET_ALPN_H3, sizeof NET_ALPN_H3};
    tls->is_server = is_server;
    if (e->desc.quic.max_datagram_frame_size == 0) e->desc.quic.max_datagram_frame_size = 65535;
    // The peer should acknowledge no later than a little after our next send.
    u32 ack_ms = (u32)((((u64)e->desc.send_interval_us * 5 >> 2) + 999) / 1000);
    // ack_ms is 1.25 send intervals rounded up to a millisecond: 16667 us gives 20833 us, so 21
    // ms. A larger configured delay is kept.
    if (e->desc.quic.max_ack_delay_ms < ack_ms) e->desc.quic.max_ack_delay_ms = ack_ms;
}

void net_server_init(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const NetSocket* socket,
                     u64 now, u64 wall_s) {
    net_endpoint_init(e, desc, allocator, socket, 1, now, wall_s);
    // Needs the random generator and slot_limit that net_endpoint_init has just set.
    quic_server_init(&e->server, &e->desc.quic, allocator, &e->rng, e->desc.endpoint_id, e->slot_limit);
    e->server.retry_mode = e->desc.quic_retry;
    e->server.on_free = net_server_on_conn_freed;
    // The hook keeps this pointer, so the endpoint must stay at its address while the server
    // exists.
    e->server.on_free_user = e;
    net_udp_endpoint_start(e);
    net_endpoint_take_identity(e);
}

// The token HELLO carries and the secret its proof is made with (null = zeros).
static void net_client_take_token(NetEndpoint* e, const u8* token, u32 token_length, const u8* token_secret) {
    if (token_secret) memcpy(e->token_secret, token_secret, sizeof e->token_secret);
    // An overlong token is cut to NET_TOKEN_MAX here, whereas the UDP and RTC clients end up with
    // no token at all.
    e->token_length = token_length < NET_TOKEN_MAX ? token_length : NET_TOKEN_MAX;
    if (e->token_length) memcpy(e->token, token, e->token_length);
}

void net_client_init(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const NetSocket* socket,
                     const OsNetAddress* server, const u8* token, u32 token_length, const u8* token_secret, u64 now,
                     u64 wall_s) {
    net_endpoint_init(e, desc, allocator, socket, 0, now, wall_s);
    net_client_take_token(e, token, token_length, token_secret);
    e->server_address = *server;
    QuicConn* conn = quic_conn_connect(&e->desc.quic, allocator, &e->rng, nullptr, server, now);
    NetSession* s = conn ? net_session_alloc(e, conn) : nullptr;
    // On failure main_session stays NET_SESSION_NONE, which is how a caller can tell. No session
    // owns the connection yet, so it has to be freed here.
    if (!s) {
        if (conn) quic_conn_free(conn);
        return;
    }
    s->carrier = e->desc.use_webtransport ? NET_CARRIER_WEBTRANSPORT : NET_CARRIER_QUIC;
    e->main_session = net_session_handle(s);
}

void net_client_init_udp(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const NetSocket* socket,
                         const OsNetAddress* server, const u8* token, u32 token_length, const u8* token_secret, u64 now,
                         u64 wall_s) {
    net_endpoint_init(e, desc, allocator, socket, 0, now, wall_s);
    net_client_take_token(e, token, token_length, token_secret);
    e->server_address = *server;
    // Tests the argument because e->token_length has already been clipped, and does so before the
    // start call below can use the token.
    if (token_length > NET_TOKEN_MAX) e->token_length = 0;  // refused as the wrong size
    net_udp_client_start(e, e->token_secret);
}

void net_client_init_ws(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const u8* token,
                        u32 token_length, const u8* token_secret, u64 now, u64 wall_s) {
    // No datagram socket: a null one receives nothing and sends nothing.
    net_endpoint_init(e, desc, allocator, nullptr, 0, now, wall_s);
    net_client_take_token(e, token, token_length, token_secret);
    // The table is still empty and a client has at least one slot, so a slot is available.
    NetSession* s = net_session_alloc(e, nullptr);
    s->carrier = NET_CARRIER_WEBSOCKET;
    e->main_session = net_session_handle(s);
    // A failed connect leaves a closed session with a reason rather than no session, so the cause
    // can be read through the handle.
    if (!net_session_ws_connect(e, s)) {
        net_session_mark_closed(s, NET_CLOSE_CARRIER, e->desc.ws_url ? "WebSocket refused" : "no carrier configured");
    }
}

void net_client_init_rtc(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const NetSocket* socket,
                         const u8* token, u32 token_length, const u8* token_secret, u64 now, u64 wall_s) {
    net_endpoint_init(e, desc, allocator, socket, 0, now, wall_s);
    if (token_secret) memcpy(e->token_secret, token_secret, sizeof e->token_secret);
    e->token_length = token_length <= NET_TOKEN_MAX ? token_length : 0;
    if (e->token_length) memcpy(e->token, token, e->token_length);
    net_rtc_client_start(e);
}

// ---- session table ----

static NetSession* net_slot(const NetEndpoint* e, u32 slot) {
    // Blocks stay where they were allocated, so session pointers remain valid as the table grows.
    // slot must be below slots_made, as later block pointers are still null.
    return &e->blocks[slot / NET_SLOT_BLOCK][slot % NET_SLOT_BLOCK];
}

// A handle is the generation in the high 16 bits and the slot in the low 16: 0x00030005 is slot 5,
// generation 3. Once that slot is reused its generation is 4, and the old handle gives null
// instead of the new session.
NetSession* net_session_get(const NetEndpoint* e, u32 session) {
    if (session == NET_SESSION_NONE) return nullptr;
    u32 slot = session & 0xFFFFu;
    if (slot >= e->slots_made) return nullptr;
    NetSession* s = net_slot(e, slot);
    if (s->state == NET_SESSION_FREE || s->generation != (session >> 16)) return nullptr;
    return s;
}

static void net_channel_reset(NetChannelOut* c) {
    // -1 means no stream, because 0 is a valid QUIC stream id. pending is dropped without being
    // freed, so a caller that owns a buffer there frees it first.
    c->stream = -1;
    c->pending = nullptr;
    c->length = c->capacity = 0;
}

// Reuses the most recently freed slot, or adds a block when none is free. Returns null once
// slot_limit is reached. A given quic connection gets its owner set to the session, but
// net_session_free does not free the connection.
NetSession* net_session_alloc(NetEndpoint* e, QuicConn* quic) {
    if (e->free_count == 0) {
        if (e->slots_made >= e->slot_limit) return nullptr;
        // The last block may go past slot_limit. It is allocated at full size, but only the n
        // slots within the limit become available.
        u32 n = e->slot_limit - e->slots_made < NET_SLOT_BLOCK ? e->slot_limit - e->slots_made : NET_SLOT_BLOCK;
        NetSession* block = (NetSession*)net_alloc(e, NET_SLOT_BLOCK * sizeof(NetSession), 1);
        e->blocks[e->slots_made / NET_SLOT_BLOCK] = block;
        // Pushed highest first so the lowest slot is popped first.
        for (u32 i = n; i-- > 0;) {
            block[i].slot = e->slots_made + i;
            e->free_slots[e->free_count++] = e->slots_made + i;
        }
        e->slots_made += n;
    }
    u32 slot = e->free_slots[--e->free_count];
    NetSession* s = net_slot(e, slot);
    // The generation must survive the clearing below, or old handles to this slot would match
    // again.
    u16 generation = s->generation;
    memset((void*)s, 0, sizeof *s);
    s->slot = slot;
    const u16 last = slot == 0xFFFFu ? 0xFFFE : 0xFFFF;  // generation 65535 of slot 65535 is NET_SESSION_NONE
    // Generation 0 is skipped: 4 becomes 5, and 65535 becomes 1. A handle of 0 therefore never
    // names a session.
    s->generation = generation >= last ? 1 : (u16)(generation + 1);
    s->state = NET_SESSION_CONNECTING;
    s->quic = quic;
    s->control_stream = -1;
    net_channel_reset(&s->control_out);
    for (u32 c = 0; c < NET_CHANNELS; c++) net_channel_reset(&s->channels[c]);
    quic_map_init(&s->streams, e->allocator, 16);
    // Starting these at the current time keeps a new session from looking as if it had been silent
    // since time zero.
    s->created_us = s->last_sample_us = s->last_recv_us = e->now_us;
    s->next_quality_us = e->now_us + (u64)e->desc.stats_interval_ms * 1000;
    if (quic) quic->owner = s;
    if (quic && e->is_server && e->sim_on) net_session_apply_sim(e, s, &e->sim_profile);
    return s;
}

// Drops all stream state but keeps the session itself, so it can carry on over another carrier.
void net_session_release_streams(NetEndpoint* e, NetSession* s) {
    // A stream may still hold bytes of a message that never completed (the peer left, or the
    // session failed or moved back to its WebSocket, part way through one): its buffer goes with
    // it, and out of the session's count of buffered bytes.
    for (u32 i = 0; s->streams.slots && i <= s->streams.mask; i++) {
        NetStreamIn* in = (NetStreamIn*)s->streams.slots[i].value;
        if (!in) continue;
        s->recv_buffered -= in->length;
        net_free(e, in->buffer);
        net_free(e, in);
    }
    quic_map_free(&s->streams);
    net_free(e, s->control_out.pending);
    net_channel_reset(&s->control_out);
    for (u32 c = 0; c < NET_CHANNELS; c++) {
        net_free(e, s->channels[c].pending);
        net_channel_reset(&s->channels[c]);
    }
    s->control_stream = -1;
    if (s->wt) {
        // The HTTP/3 session's own contents must go before the memory that holds it.
        h3_session_free(s->wt);
        net_free(e, s->wt);
        s->wt = nullptr;
    }
}

// Releases everything the session holds and returns its slot. It posts no disconnect event and
// leaves the QUIC connection to the caller, so do both around this call where needed.
void net_session_free(NetEndpoint* e, NetSession* s) {
    net_session_release_streams(e, s);
    net_udp_conn_free(e, s);
    net_rtc_free(e, s);
    net_ws_conn_free(e, s);
    net_resume_free(e, s);
    net_session_sim_free(e, s);
    // With the owner cleared, a later free of the connection makes net_server_on_conn_freed return
    // at once instead of touching a reused slot.
    if (s->quic) s->quic->owner = nullptr;
    if (s->path_reported && e->socket.on_peer) e->socket.on_peer(e->socket.context, &s->path, 0);
    // Undoes the admission count just for sessions that were counted. The shared counter is
    // changed atomically.
    if (s->counted) {
        e->admitted--;
        if (e->is_server && e->desc.shared_session_count) e->desc.shared_session_count->fetch_sub(1);
    }
    u16 generation = s->generation;
    u32 slot = s->slot;
    // Clearing is also what marks the slot free, as no state is set afterwards: NET_SESSION_FREE
    // has to be zero.
    memset((void*)s, 0, sizeof *s);
    s->generation = generation;
    s->slot = slot;
    e->free_slots[e->free_count++] = slot;
}

// Cuts the text at NET_REASON_MAX characters and always terminates it, so the buffer needs one
// byte more. Null gives an empty reason.
void net_session_set_reason(NetSession* s, const char* text) {
    u32 n = 0;
    while (text && text[n] && n < NET_REASON_MAX) {
        s->reason[n] = text[n];
        n++;
    }
    s->reason[n] = 0;
    s->reason_len = n;
}

// Closes a session from this side. With WebTransport the first call sends the close and moves to
// CLOSING, and further calls do nothing while wt exists. Other carriers go straight to CLOSED. A
// closed session is left alone.
void net_session_fail(NetEndpoint* e, NetSession* s, u32 code, const char* reason) {
    (void)e;
    if (s->state == NET_SESSION_CLOSED) return;
    i32 closing = s->state == NET_SESSION_CLOSING;
    if (!closing) {
        // If the peer closed first, this is not recorded as a local close, and no GOODBYE is sent
        // for it below.
        i32 peer_done = s->peer_closed || (s->wt && s->wt->wt_closed);
        if (!peer_done) s->local_close = 1;
        s->local_code = (i32)code;
    } else {
        // The first code and reason of a close win.
        code = (u32)s->local_code;
    }
    if (s->wt) {
        if (closing) return;
        net_session_set_reason(s, reason);
        h3_wt_close(s->wt, code, (const u8*)s->reason, s->reason_len);
        s->state = NET_SESSION_CLOSING;
        return;
    }
    if (!closing) net_session_set_reason(s, reason);
    s->state = NET_SESSION_CLOSED;
    if (s->quic) quic_conn_close(s->quic, code, s->reason);
    // A WebSocket has no close code of our own: GOODBYE carries it (closed first, so a failed
    // write of it cannot come back here).
    if (net_session_on_ws(s) && !closing && s->local_close) net_session_send_goodbye(e, s, code);
}

i32 net_session_is_open(const NetEndpoint* e, u32 session) {
    const NetSession* s = net_session_get(e, session);
    return s && s->state == NET_SESSION_OPEN;
}

// The result points into the session or its connection and lasts no longer than they do;
// net_session_peer hands out a copy instead. It is null when no carrier is attached.
const OsNetAddress* net_session_peer_address(const NetSession* s) {
    if (s->udp) return &s->udp->conn.desc.peer;
    if (s->rtc) return net_rtc_peer_address(s);
    if (net_session_on_ws(s)) return &s->ws->peer;
    return s->quic ? &s->quic->path.addr : nullptr;
}

// Returns 0 just for a stale or empty handle. A live session without an address returns 1 with a
// zeroed one.
i32 net_session_peer(const NetEndpoint* e, u32 session, OsNetAddress* out) {
    const NetSession* s = net_session_get(e, session);
    if (!s) return 0;
    const OsNetAddress* a = net_session_peer_address(s);
    *out = a ? *a : OsNetAddress{};
    return 1;
}

// ---- events and messages ----

void net_endpoint_push_event(NetEndpoint* e, const NetEvent* event) {
    // When full, the ring doubles and is unrolled so that the oldest event lands at index 0. With
    // capacity 16 and head 5, event 11 comes from old slot (5 + 11) % 16 = 0. On the first growth
    // the count is 0, so the modulo by a zero capacity is not reached.
    if (e->event_count == e->event_capacity) {
        u32 cap = e->event_capacity ? e->event_capacity * 2 : 16;
        NetEvent* fresh = (NetEvent*)net_alloc(e, (u64)cap * sizeof(NetEvent), 0);
        for (u32 i = 0; i < e->event_count; i++) fresh[i] = e->events[(e->event_head + i) % e->event_capacity];
        net_free(e, e->events);
        e->events = fresh;
        e->event_capacity = cap;
        e->event_head = 0;
    }
    e->events[(e->event_head + e->event_count) % e->event_capacity] = *event;
    e->event_count++;
}

i32 net_endpoint_poll_event(NetEndpoint* e, NetEvent* out) {
    // This test also guards the modulo below, since the capacity is 0 until the first push.
    if (e->event_count == 0) return 0;
    *out = e->events[e->event_head];
    e->event_head = (e->event_head + 1) % e->event_capacity;
    e->event_count--;
    return 1;
}

// Queues a copy of the message for net_endpoint_recv. If it would exceed the budget, the message
// is dropped and its session failed; messages already queued stay.
void net_endpoint_push_message(NetEndpoint* e, NetSession* s, u32 channel, u32 reliable, const u8* data, u32 length) {
    // Each message costs its record too, so a flood of empty messages is bounded as well.
    u64 cost = (u64)length + sizeof(NetMessage);
    if (e->message_bytes + cost > NET_UPDATE_MESSAGE_BUDGET) {
        net_session_fail(e, s, NET_CLOSE_TOO_BIG, "update message budget exceeded");
        return;
    }
    e->message_bytes += cost;
    if (e->message_count == e->message_capacity) {
        u32 cap = e->message_capacity ? e->message_capacity * 2 : 256;
        NetMessage* fresh = (NetMessage*)net_alloc(e, (u64)cap * sizeof(NetMessage), 0);
        if (e->message_count) memcpy(fresh, e->messages, (u64)e->message_count * sizeof(NetMessage));
        net_free(e, e->messages);
        e->messages = fresh;
        e->message_capacity = cap;
    }
    NetMessage* m = &e->messages[e->message_count++];
    *m = {};
    m->session = net_session_handle(s);
    m->channel = channel;
    m->reliable = reliable;
    m->length = length;
    // An empty message is still delivered, with null data and length 0.
    if (length) {
        u8* copy = (u8*)arena_push(e->arena, length, 1, 0);
        memcpy(copy, data, length);
        m->data = copy;
    }
}

i32 net_endpoint_recv(NetEndpoint* e, NetMessage* out) {
    // Reading advances an index and leaves the list as it is. The data pointer handed out refers
    // to the endpoint's arena, so the caller must not free it.
    if (e->message_read >= e->message_count) return 0;
    *out = e->messages[e->message_read++];
    return 1;
}

// Runs while the QUIC server is freeing conn. A null owner means the session was already detached.
// If net_session_move_back succeeds the session lives on, so it is neither reported nor freed
// here.
void net_server_on_conn_freed(void* user, QuicConn* conn) {
    NetEndpoint* e = (NetEndpoint*)user;
    NetSession* s = (NetSession*)conn->owner;
    if (!s) return;
    if (net_session_move_back(e, s)) return;
    if (s->state != NET_SESSION_CLOSED) s->state = NET_SESSION_CLOSED;
    // Has to come before net_session_free, which clears the session the event is about.
    net_session_post_disconnect(e, s);
    s->quic = nullptr;
    conn->owner = nullptr;
    net_session_free(e, s);
}

// ---- teardown ----

void net_endpoint_deinit(NetEndpoint* e) {
    if (e->is_server) {
        // Goes first, because each freed connection may call net_server_on_conn_freed, which still
        // needs the session table and allocator. The loop below then frees sessions left without a
        // connection.
        quic_server_free_all(&e->server);
        net_endpoint_drop_identity(e);
        for (u32 i = 0; i < e->slots_made; i++) {
            NetSession* s = net_slot(e, i);
            if (s->state != NET_SESSION_FREE) net_session_free(e, s);
        }
    } else {
        for (u32 handle : {e->main_session, e->upgrade_session}) {
            NetSession* s = net_session_get(e, handle);
            if (!s) continue;
            // Saved because net_session_free clears the session. The connection is freed second,
            // as net_session_free still writes to its owner field.
            QuicConn* conn = s->quic;
            net_session_free(e, s);
            if (conn) quic_conn_free(conn);
        }
    }
    net_udp_endpoint_free(e);
    net_rtc_endpoint_free(e);
    net_ws_endpoint_free(e);
    if (e->sim) {
        net_sim_destroy(e->sim);
        net_free(e, e->sim);
    }
    net_free(e, e->events);
    net_free(e, e->messages);
    net_free(e, e->recv_records);
    net_free(e, e->recv_buffer);
    net_free(e, e->send_buffer);
    net_free(e, e->scratch);
    // Counts a partly used last block too. The blocks hold the sessions themselves, so they go
    // after everything that touches a session.
    for (u32 b = 0; b * NET_SLOT_BLOCK < e->slots_made; b++) net_free(e, e->blocks[b]);
    net_free(e, e->blocks);
    net_free(e, e->free_slots);
    arena_destroy(e->arena);
    // The endpoint's memory belongs to the caller and is not freed here, so the random state and
    // token secrets are erased from it.
    crypto_wipe(&e->rng, sizeof e->rng);
    crypto_wipe(e->token, sizeof e->token);
    crypto_wipe(e->token_secret, sizeof e->token_secret);
}
