// net_udp.cpp: the UDP carrier on an endpoint: hello answers, connection ids, the client's hello
// schedule, dispatch, the send pump and the session glue.
#include "lib/net/net_udp.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/sha256.h"
#include "lib/net/net_session.h"
#include "lib/net/net_token.h"
#include "os/os_log.h"

// Answers hellos, turns a valid first data packet into a session, and moves datagrams between the
// endpoint's sessions and their NetUdpConn. On the server a hello leaves just a queued challenge;
// the connection is built from the cookie that the client sends back. The client repeats its hello
// until a challenge opens, then builds its connection from the same secret, cookie and id. Hooks
// in NetUdpGlue carry stream bytes, messages and closes up into the session.
// net_udp_endpoint_start must run before the rest, since the state hangs off e->udp and most entry
// points do nothing while that is null.
static void* net_udp_alloc(NetEndpoint* e, u64 size) {
    return e->allocator->alloc(e->allocator->user, size, 16, 1);
}

// Takes null, and does nothing for an allocator without a free function.
static void net_udp_release(NetEndpoint* e, void* p) {
    if (p && e->allocator->free) e->allocator->free(e->allocator->user, p);
}

// Sessions lie in blocks of NET_SLOT_BLOCK, so a slot number splits into a block index and a place
// in that block. The slot must be below e->slots_made.
static NetSession* net_udp_slot(const NetEndpoint* e, u32 slot) {
    return &e->blocks[slot / NET_SLOT_BLOCK][slot % NET_SLOT_BLOCK];
}

// Plain mode drops the packets' authentication: a test-build aid for reading captures, granted
// only to local peers. Granting it to any address would let anyone on the path forge packets.
static u32 net_udp_plain_allowed(const NetEndpoint* e) {
#ifdef QV_NET_UDP_PLAIN
    return e->desc.udp_plain ? 1 : 0;
#else
    (void)e;
    return 0;
#endif
}

void net_udp_endpoint_start(NetEndpoint* e) {
    // Counts, capacities and ring pointers are not set below, and net_udp_closed_add and
    // net_udp_on_hello read them as zero on first use, so this allocation has to come back zeroed.
    NetUdpEndpoint* u = (NetUdpEndpoint*)net_udp_alloc(e, sizeof(NetUdpEndpoint));
    e->udp = u;
    u->plain = net_udp_plain_allowed(e);
    if (e->is_server && e->desc.udp_plain_public) {
        QV_LOG_WARN("net", "net: udp_plain_public refused: plain mode is granted to local peers only%", "");
        e->desc.udp_plain_public = 0;
    }
    // Both keys are drawn anew at each start, so a cookie made under an earlier start does not
    // match them.
    crypto_rng_fill(&e->rng, u->cookie_key, sizeof u->cookie_key);
    crypto_rng_fill(&e->rng, &u->address_key, sizeof u->address_key);
    quic_map_init(&u->active, e->allocator, 64);
    quic_map_init(&u->closed, e->allocator, 16);
}

void net_udp_endpoint_free(NetEndpoint* e) {
    NetUdpEndpoint* u = e->udp;
    if (!u) return;
    quic_map_free(&u->active);
    quic_map_free(&u->closed);
    // The rings are reachable through u alone, so they go before u is wiped. The wipe covers the
    // cookie key and, on a client, the token's secret.
    net_udp_release(e, u->closed_ring);
    net_udp_release(e, u->challenges);
    crypto_wipe(u, sizeof *u);
    net_udp_release(e, u);
    e->udp = nullptr;
}

// ---- Reserved ids ----

static void net_udp_closed_purge(NetEndpoint* e) {
    // Expired ids leave from the head and the loop stops at the first one still reserved. An entry
    // that expires sooner but sits behind a later one just stays reserved a little longer; no id
    // is given up early.
    NetUdpEndpoint* u = e->udp;
    while (u->closed_count && u->closed_ring[u->closed_head].until_us <= e->now_us) {
        quic_map_remove(&u->closed, u->closed_ring[u->closed_head].connection_id);
        u->closed_head = (u->closed_head + 1) % u->closed_capacity;
        u->closed_count--;
    }
}

static void net_udp_closed_add(NetEndpoint* e, u32 id, u64 until) {
    NetUdpEndpoint* u = e->udp;
    // Count and capacity are both 0 on the first call, so this branch makes the first 16 entries
    // before any modulo by the capacity runs.
    if (u->closed_count == u->closed_capacity) {
        u32 cap = u->closed_capacity ? u->closed_capacity * 2 : 16;
        NetUdpClosedEntry* fresh = (NetUdpClosedEntry*)net_udp_alloc(e, sizeof(NetUdpClosedEntry) * cap);
        // Copying unrolls the ring so the head can restart at 0. With capacity 16 and head 5,
        // entry 12 comes from index (5 + 12) % 16 = 1.
        for (u32 i = 0; i < u->closed_count; i++) fresh[i] = u->closed_ring[(u->closed_head + i) % u->closed_capacity];
        net_udp_release(e, u->closed_ring);
        u->closed_ring = fresh;
        u->closed_capacity = cap;
        u->closed_head = 0;
    }
    u->closed_ring[(u->closed_head + u->closed_count) % u->closed_capacity] = NetUdpClosedEntry{id, until};
    u->closed_count++;
    // The value is a mere marker: lookups test for non-null, so presence is all it tells.
    quic_map_set(&u->closed, id, (void*)1);
}

static u32 net_udp_new_id(NetEndpoint* e) {
    // The endpoint id fills the top 8 bits and random bits the lower 24: endpoint 3 with r =
    // 0xABCDEF12 gives 0x03CDEF12. An id that is in use or still reserved is drawn again.
    for (;;) {
        u32 r;
        crypto_rng_fill(&e->rng, &r, sizeof r);
        const u32 id = (u32)e->desc.endpoint_id << 24 | (r & 0xFFFFFF);
        if (!quic_map_get(&e->udp->active, id) && !quic_map_get(&e->udp->closed, id)) return id;
    }
}

// ---- Session glue ----

static i32 net_udp_glue_stream(void* user, u64 stream, const u8* data, u32 length) {
    // Returns 0 once the session is closed, which makes net_udp_feed report a stop and ends
    // delivery of the stream's remaining bytes.
    NetUdpGlue* g = (NetUdpGlue*)user;
    NetSession* s = g->session;
    if (s->state == NET_SESSION_CLOSED) return 0;
    s->last_recv_us = g->endpoint->now_us;
    s->bytes_in += length;
    NetStreamIn* in = net_session_stream_state(g->endpoint, s, stream);
    if (in) net_session_stream_bytes(g->endpoint, s, in, data, length);
    // Read again here because handling the bytes can itself close the session.
    return s->state != NET_SESSION_CLOSED;
}

static void net_udp_glue_message(void* user, u32 channel, const u8* data, u32 length) {
    NetUdpGlue* g = (NetUdpGlue*)user;
    NetSession* s = g->session;
    s->last_recv_us = g->endpoint->now_us;
    // The extra byte is the channel number, which the connection strips off before it calls this
    // hook.
    s->bytes_in += length + 1ull;
    // A message that arrives before the session is open is dropped, though it still counts as
    // traffic and as a sign of life.
    if (s->state == NET_SESSION_OPEN) net_endpoint_push_message(g->endpoint, s, channel, 0, data, length);
}

static void net_udp_glue_closed(void* user, u32 code, const u8* reason, u32 length, u32 by_peer) {
    NetUdpGlue* g = (NetUdpGlue*)user;
    NetSession* s = g->session;
    // The connection itself failed. The reason comes with a length and no terminator, so it is cut
    // to NET_REASON_MAX and terminated for net_session_fail.
    if (!by_peer) {
        char text[NET_REASON_MAX + 1];
        u32 n = length < NET_REASON_MAX ? length : NET_REASON_MAX;
        memcpy(text, reason, n);
        text[n] = 0;
        net_session_fail(g->endpoint, s, code, text);
        return;
    }
    // The first close wins: a peer's CLOSE that arrives after a local close or an earlier peer
    // close does not replace the recorded code and reason.
    if (!s->local_close && !s->peer_closed) {
        s->peer_closed = 1;
        s->peer_code = code;
        s->peer_reason_len = length < NET_PEER_REASON_MAX ? length : NET_PEER_REASON_MAX;
        memcpy(s->peer_reason, reason, s->peer_reason_len);
    }
    s->state = NET_SESSION_CLOSED;
}

static NetUdpGlue* net_udp_glue_make(NetEndpoint* e, NetSession* s, const NetUdpConnDesc* d, const u8 secret[32]) {
    // The hooks keep g as their user pointer and the connection lives inside it, so the glue must
    // stay at this address until net_udp_conn_free.
    NetUdpGlue* g = (NetUdpGlue*)net_udp_alloc(e, sizeof(NetUdpGlue));
    g->endpoint = e;
    g->session = s;
    const NetUdpHooks hooks = {g, net_udp_glue_stream, net_udp_glue_message, net_udp_glue_closed};
    net_udp_conn_init(&g->conn, d, secret, &hooks, e->allocator, &e->rng, e->now_us);
    // HELLO's proof binds to this connection: its cookie nonce and id, which only the two ends
    // holding the token's secret could have agreed on.
    u8 bind[28];
    // Both ends hash the same 28 bytes: the client takes the cookie from the challenge, the server
    // from the first data packet that carries it back.
    memcpy(bind, d->cookie, 24);
    store_be32(bind + 24, d->connection_id);
    sha256(bind, sizeof bind, g->binding);
    s->udp = g;
    s->carrier = NET_CARRIER_UDP;
    s->settled = 1;
    s->last_recv_us = e->now_us;
    return g;
}

static void net_udp_conn_desc(const NetEndpoint* e, NetUdpConnDesc* d) {
    *d = {};
    // Zero in the endpoint's configuration means unset, and the default takes its place: 25 ms,
    // 1452 bytes and, for the stream buffer, 1 MiB.
    d->max_ack_delay_ms = e->desc.quic.max_ack_delay_ms ? e->desc.quic.max_ack_delay_ms : 25;
    d->max_udp_payload = e->desc.quic.max_udp_payload ? (u32)e->desc.quic.max_udp_payload : 1452;
    if (d->max_udp_payload > NET_DATAGRAM_MAX) d->max_udp_payload = NET_DATAGRAM_MAX;
    d->stream_send_limit = e->desc.quic.stream_send_buffer ? e->desc.quic.stream_send_buffer : 1u << 20;
    // The controller always paces by a rate: the endpoint's, else the QUIC configuration's, else
    // 100 Mbit/s.
    d->send_rate = e->desc.send_rate          ? e->desc.send_rate
                   : e->desc.quic.cc_max_rate ? e->desc.quic.cc_max_rate
                                              : 12500000;
    d->send_interval_us = e->desc.send_interval_us;
    d->idle_timeout_us = net_idle_timeout_us(e);
}

void net_udp_conn_free(NetEndpoint* e, NetSession* s) {
    NetUdpGlue* g = s->udp;
    if (!g) return;
    NetUdpEndpoint* u = e->udp;
    if (u && e->is_server) {
        // The id is read first because net_udp_conn_release wipes the connection that holds it.
        const u32 id = g->conn.desc.connection_id;
        // The entry goes only if it still names this session, so another session under that id
        // would keep its own.
        if (quic_map_get(&u->active, id) == s) quic_map_remove(&u->active, id);
        // Purging before adding frees expired places, so the ring grows only when that many ids
        // are truly still reserved.
        net_udp_closed_purge(e);
        // A replayed first-data packet with the old cookie can never make a second connection.
        if (e->now_us < g->conn.reserved_until_us) net_udp_closed_add(e, id, g->conn.reserved_until_us);
    }
    net_udp_conn_release(&g->conn);
    crypto_wipe(g, sizeof *g);
    net_udp_release(e, g);
    s->udp = nullptr;
}

// ---- Client ----

void net_udp_client_start(NetEndpoint* e, const u8 secret[32]) {
    net_udp_endpoint_start(e);
    NetSession* s = net_session_alloc(e, nullptr);
    if (!s) return;
    s->carrier = NET_CARRIER_UDP;
    e->main_session = net_session_handle(s);
    memcpy(e->udp->secret, secret, 32);
    e->udp->cipher = (crypto_cpu_features() & 3) == 3 ? NET_UDP_CIPHER_AES128GCM : NET_UDP_CIPHER_CHACHA20POLY1305;
    // Zero makes the first hello due on the first send pass.
    e->udp->next_hello_us = 0;
    // The size is checked after the session exists, so that the failure has a session to be
    // reported through.
    if (e->token_length != NET_TOKEN_SIZE) net_session_fail(e, s, NET_CLOSE_REFUSED, "connect token of the wrong size");
}

static void net_udp_on_challenge(NetEndpoint* e, NetSession* s, const u8* data, u32 length) {
    if (s->udp || s->state != NET_SESSION_CONNECTING) return;  // a second challenge is ignored
    NetUdpConnDesc d;
    net_udp_conn_desc(e, &d);
    u32 plain = 0;
    // A challenge that does not open changes nothing: s->udp stays null and the hellos go on by
    // their schedule.
    if (!net_udp_challenge_open(e->udp->secret, data, length, &d.connection_id, &plain, d.cookie)) return;
    d.cipher = e->udp->cipher;
    // Plain mode needs both the flag in the challenge and this endpoint's own permission.
    d.plain = plain && e->udp->plain;
    d.peer = e->server_address;
    NetUdpGlue* g = net_udp_glue_make(e, s, &d, e->udp->secret);
    u64 id;
    net_udp_stream_open(&g->conn, 1, &id);
    net_session_control_open(e, s, 0);
}

// ---- Server ----

static NetUdpHelloPolicy net_udp_policy(const NetEndpoint* e) {
    // The answer to a hello and the check of its cookie both use this policy, so the two steps
    // work with the same keys.
    NetUdpHelloPolicy p = {};
    p.token_key = e->desc.token_key;
    p.token_app_id = e->desc.token_app_id;
    p.cookie_key = e->udp->cookie_key;
    p.address_key = e->udp->address_key;
    p.handshake_timeout_us = (u64)e->desc.handshake_timeout_ms * 1000;
    p.plain_allowed = e->udp->plain;
    p.plain_public = 0;
    return p;
}

static void net_udp_on_hello(NetEndpoint* e, const OsNetAddress* source, const u8* data, u32 length) {
    NetUdpEndpoint* u = e->udp;
    if (length < NET_UDP_HELLO_SIZE || data[2] != NET_UDP_VERSION || data[3] > 1) return;
    // Tested before the rate check, so a hello dropped for a full ring does not reach the limiter.
    if (u->challenge_count >= NET_UDP_CHALLENGES_MAX) {
        u->hellos_dropped++;
        return;
    }
    if (!quic_server_rate_check(&e->server, source, 0, e->now_us)) return;
    // Capacity doubles from 64 through 128, 256 and 512 to 1024, where the check above stops
    // further growth.
    if (u->challenge_count == u->challenge_capacity) {
        u32 cap = u->challenge_capacity ? u->challenge_capacity * 2 : NET_UDP_CHALLENGES_FIRST;
        NetUdpChallengeEntry* fresh = (NetUdpChallengeEntry*)net_udp_alloc(e, sizeof(NetUdpChallengeEntry) * cap);
        for (u32 i = 0; i < u->challenge_count; i++)
            fresh[i] = u->challenges[(u->challenge_head + i) % u->challenge_capacity];
        net_udp_release(e, u->challenges);
        u->challenges = fresh;
        u->challenge_capacity = cap;
        u->challenge_head = 0;
    }
    // This is the free place at the tail. It counts as taken only at challenge_count++ below, so a
    // refused hello leaves it to be overwritten by the next one.
    NetUdpChallengeEntry* c = &u->challenges[(u->challenge_head + u->challenge_count) % u->challenge_capacity];
    const NetUdpHelloPolicy policy = net_udp_policy(e);
    // Wall time is the start's wall clock plus the time elapsed since: 90,500,000 us after a start
    // at second 1000 gives 1090.
    const u64 now_s = (e->now_us - e->now_at_init) / 1000000 + e->wall_s_at_init;
    // The new id enters neither map here. It travels in the challenge and becomes active in
    // net_udp_on_first_data.
    if (!net_udp_hello_answer(&policy, e->now_us, now_s, source, data, length, net_udp_new_id(e), &e->rng, c->datagram))
        return;
    c->to = *source;
    u->challenge_count++;
    u->hellos_answered++;
}

static void net_udp_on_first_data(NetEndpoint* e, const OsNetAddress* source, u8* data, u32 length) {
    const NetUdpHelloPolicy policy = net_udp_policy(e);
    NetUdpCookie cookie;
    if (!net_udp_first_data_cookie(&policy, e->now_us, source, data, length, &cookie)) return;
    // Expired reservations must leave before the lookup below, or an id would look reserved past
    // its time.
    net_udp_closed_purge(e);
    // A reserved id means that its connection already lived and ended, so a repeated first data
    // packet stops here. The limit on new sessions is asked next, and a slot is taken last.
    NetSession* s = quic_map_get(&e->udp->closed, cookie.connection_id) || !net_server_may_start(e, source)
                        ? nullptr
                        : net_session_alloc(e, nullptr);
    if (!s) {
        crypto_wipe(&cookie, sizeof cookie);
        return;
    }
    NetUdpConnDesc d;
    net_udp_conn_desc(e, &d);
    d.is_server = 1;
    d.connection_id = cookie.connection_id;
    d.cipher = cookie.cipher;
    d.plain = cookie.plain;
    d.peer = *source;
    // The cookie starts after the type byte and the 4-byte connection id.
    memcpy(d.cookie, data + 5, NET_UDP_COOKIE_SIZE);
    NetUdpGlue* g = net_udp_glue_make(e, s, &d, cookie.secret);
    // When the connection ends, net_udp_conn_free reserves its id until this time.
    g->conn.reserved_until_us = cookie.expiry_us;
    crypto_wipe(&cookie, sizeof cookie);
    quic_map_set(&e->udp->active, d.connection_id, s);
    net_udp_conn_recv(&g->conn, e->now_us, source, data, length);
    // The count rises only after a packet has passed the checks in net_udp_conn_recv, opening
    // included, so 0 means that this one was refused and the session must not stay.
    if (g->conn.packets_received == 0) {
        net_session_free(e, s);  // it did not authenticate
        return;
    }
    if (e->sim_on) net_session_apply_sim(e, s, &e->sim_profile);
}

// One receive pass may read far more than 16 packets of a connection before the send pass: the
// ACK they call for goes out at once, or packets more than 62 below the pass's last one would
// never be described by any ACK and their sender would count them lost.
static void net_udp_ack_now(NetEndpoint* e, NetSession* s) {
    NetUdpConn* c = &s->udp->conn;
    if (!c->ack_pending || c->eliciting_unacked < NET_UDP_ACK_EVERY || !e->socket.send) return;
    NetDatagram d = {};
    d.data = e->scratch;
    // The usual packet builder runs, so the datagram can carry stream data along with the ACK.
    d.length = d.capacity = net_udp_build_packet(c, e->now_us, e->scratch, &d.peer);
    // A simulated link takes it like any datagram of the session.
    if (d.length && !net_session_sim_offer(e, s, &d)) e->socket.send(e->socket.context, &d, 1);
}

void net_udp_recv_datagram(NetEndpoint* e, const OsNetAddress* source, u8* data, u32 length) {
    if (!e->udp || !net_udp_is_carrier_datagram(data, length)) return;
    if (!e->is_server) {
        NetSession* s = net_session_get(e, e->main_session);
        if (!s || s->carrier != NET_CARRIER_UDP || !os_net_address_eq(source, &e->server_address)) return;
        if (data[0] == NET_UDP_CHALLENGE) {
            net_udp_on_challenge(e, s, data, length);
        } else if ((data[0] == NET_UDP_DATA || data[0] == NET_UDP_PLAIN) && s->udp) {
            net_udp_conn_recv(&s->udp->conn, e->now_us, source, data, length);
            // Looked up again since reading the packet runs hooks into the session, which may have
            // let go of its connection.
            if (s->udp) net_udp_ack_now(e, s);
        }
        return;
    }
    if (data[0] == NET_UDP_HELLO) {
        net_udp_on_hello(e, source, data, length);
        return;
    }
    if (data[0] == NET_UDP_CHALLENGE || length < NET_UDP_CLIENT_HEADER) return;
    // A client repeats first data packets until it hears the server; those for an id already
    // active go to its connection like any other packet.
    NetSession* s = (NetSession*)quic_map_get(&e->udp->active, load_be32(data + 1));
    if (!s) {
        if (data[0] == NET_UDP_FIRST_DATA) net_udp_on_first_data(e, source, data, length);
        return;
    }
    // A session closed by anyone sends its CLOSE from the next update; until then it reads nothing.
    if (s->udp && !(s->state == NET_SESSION_CLOSED && s->udp->conn.state == NET_UDP_STATE_ESTABLISHED)) {
        net_udp_conn_recv(&s->udp->conn, e->now_us, source, data, length);
        if (s->udp) net_udp_ack_now(e, s);
    }
}

// ---- Sending ----

u32 net_udp_next_datagram(NetEndpoint* e, u8* out, OsNetAddress* destination) {
    NetUdpEndpoint* u = e->udp;
    if (!u) return 0;
    // Cleared up front, so that it stays null when a challenge goes out or nothing does.
    u->last_sender = nullptr;
    if (u->challenge_count) {
        NetUdpChallengeEntry* c = &u->challenges[u->challenge_head];
        memcpy(out, c->datagram, NET_UDP_CHALLENGE_SIZE);
        *destination = c->to;
        u->challenge_head = (u->challenge_head + 1) % u->challenge_capacity;
        u->challenge_count--;
        return NET_UDP_CHALLENGE_SIZE;
    }
    if (!e->is_server) {
        NetSession* s = net_session_get(e, e->main_session);
        if (!s || s->carrier != NET_CARRIER_UDP) return 0;
        if (!s->udp) {
            // With no connection yet the client has just hellos to send, and it stops them once
            // the session leaves CONNECTING.
            if (s->state != NET_SESSION_CONNECTING || e->now_us < u->next_hello_us) return 0;
            u8 random;
            crypto_rng_fill(&e->rng, &random, 1);
            const u32 n = net_udp_hello_write(out, random, u->cipher, u->plain, e->token, e->token_length);
            if (!n) return 0;
            // The schedule moves on only after a hello was written. The count goes in before it is
            // raised, so the first delay is that of hello 0.
            u->next_hello_us = e->now_us + net_udp_hello_delay_us(u->hellos_sent++);
            *destination = e->server_address;
            return n;
        }
        return net_udp_build_packet(&s->udp->conn, e->now_us, out, destination);
    }
    // The cursor stays on a session until that one has no packet left, then moves to the next
    // slot. It is not set back here, so after the last slot a call yields challenges or nothing.
    for (; u->send_cursor < e->slots_made; u->send_cursor++) {
        NetSession* s = net_udp_slot(e, u->send_cursor);
        if (s->state == NET_SESSION_FREE || !s->udp) continue;
        const u32 n = net_udp_build_packet(&s->udp->conn, e->now_us, out, destination);
        if (n) {
            u->last_sender = s;
            return n;
        }
    }
    return 0;
}

// ---- Per update ----

// Closing both ways, then the disconnect event (and on a server the slot) once the carrier is done.
static void net_udp_session_step(NetEndpoint* e, NetSession* s) {
    NetUdpGlue* g = s->udp;
    if (g) {
        NetUdpConn* c = &g->conn;
        net_udp_tick(c, e->now_us);
        // This covers a session closed above the carrier. net_udp_conn_close changes the state, so
        // the branch runs once per connection.
        if (s->state == NET_SESSION_CLOSED && c->state == NET_UDP_STATE_ESTABLISHED) {
            const u32 code = s->local_close ? (u32)s->local_code : s->carrier_code;
            net_udp_conn_close(c, e->now_us, code, s->reason);
            if (s->peer_closed) c->done = 1;  // the peer said GOODBYE: nothing more to tell it
        }
    }
    if (s->state != NET_SESSION_CLOSED) {
        net_session_tick(e, s);
        return;
    }
    // The event waits until the connection is done, which gives the CLOSE its time on the wire. A
    // session without a connection has nothing to wait for.
    if (g && !g->conn.done) return;
    net_session_post_disconnect(e, s);
    if (e->is_server) net_session_free(e, s);
}

void net_udp_update(NetEndpoint* e) {
    if (!e->udp) return;
    if (!e->is_server) {
        // The client's session is stepped even before it has a connection, so the session's own
        // tick also runs during the hello phase.
        NetSession* s = net_session_get(e, e->main_session);
        if (s && s->carrier == NET_CARRIER_UDP) net_udp_session_step(e, s);
        return;
    }
    for (u32 i = 0; i < e->slots_made; i++) {
        NetSession* s = net_udp_slot(e, i);
        if (s->state != NET_SESSION_FREE && s->udp) net_udp_session_step(e, s);
    }
}

u64 net_udp_endpoint_next_wake(const NetEndpoint* e) {
    const NetUdpEndpoint* u = e->udp;
    if (!u) return ~0ull;
    // A queued challenge is due at once.
    if (u->challenge_count) return e->now_us;
    u64 wake = ~0ull;
    for (u32 i = 0; i < e->slots_made; i++) {
        const NetSession* s = net_udp_slot(e, i);
        if (s->state == NET_SESSION_FREE || s->carrier != NET_CARRIER_UDP) continue;
        // A client that has no connection yet wakes for its next hello while connecting; ~0 stands
        // for no wake at all.
        const u64 t = s->udp ? net_udp_next_wake(&s->udp->conn, e->now_us)
                             : (s->state == NET_SESSION_CONNECTING ? u->next_hello_us : ~0ull);
        if (t < wake) wake = t;
    }
    return wake;
}
