// The QUIC server: connection ids and their map, receive routing, acceptance of Initials with
// Retry tokens, the replies to traffic of no connection with their admission limits, timers,
// freeing and the round-robin sender.
#include "lib/quic/quic_server.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "os/os_log.h"

// One byte of slot and three random bytes. Short headers carry no id length, so the parser is
// given this same constant.
constexpr u32 QUIC_SERVER_CID_LEN = 4;
// The number of datagrams in a row after which quic_server_send moves on to the next connection.
constexpr u32 QUIC_SERVER_STREAK = 16;
// Each admission pushes a stored time forward by one step and is refused once that time is more
// than the burst ahead of now. 700000 / 100000 gives 7 steps ahead, so 8 replies can go out at
// once and then one per step.
constexpr u64 QUIC_ADMIT_BURST = 700000, QUIC_ADMIT_STEP = 100000;
// The same scheme for the shared limits: 127875 / 125 admits 1024 replies at once, and 63750 / 250
// admits 256 resets.
constexpr u64 QUIC_RESPONSE_BURST = 127875, QUIC_RESPONSE_STEP = 125;
constexpr u64 QUIC_RESET_BURST = 63750, QUIC_RESET_STEP = 250;

// The random seed keeps a peer from choosing ids that collide in the map.
u64 quic_server_cid_key(const QuicServer* s, const u8* id, u32 length) {
    return wyhash(id, length, s->seed, wyhash_default_secret);
}

// Derived from the id and the secret alone, so a reset can be produced for an id whose connection
// is gone. The token given out with a new id and the one in a later reset must come from this same
// function.
void quic_server_reset_token(const QuicServer* s, const u8* id, u32 length, u8 token[16]) {
    u8 tag[32];
    hmac_sha256(s->reset_secret, sizeof s->reset_secret, id, length, tag);
    memcpy(token, tag, 16);
    crypto_wipe(tag, sizeof tag);
}

// ---- connection ids of server connections ----

static void quic_server_new_cid(void* user, QuicConn* conn, QuicLocalCid* record, u8* reset_token) {
    QuicServer* s = (QuicServer*)user;
    u64 key;
    record->cid.len = QUIC_SERVER_CID_LEN;
    // Draws again until the key is unused, since setting a taken key would cut off the connection
    // that holds it.
    do {
        record->cid.id[0] = (u8)s->slot;
        crypto_rng_fill(s->rng, record->cid.id + 1, QUIC_SERVER_CID_LEN - 1);
        key = quic_server_cid_key(s, record->cid.id, QUIC_SERVER_CID_LEN);
    } while (quic_map_get(&s->cids, key));
    quic_map_set(&s->cids, key, conn);
    quic_server_reset_token(s, record->cid.id, QUIC_SERVER_CID_LEN, reset_token);
}

static void quic_server_unmap(QuicServer* s, const QuicConn* conn, const QuicCid* cid) {
    u64 key = quic_server_cid_key(s, cid->id, cid->len);
    // Removes the entry only if it still leads to this connection, so another connection under the
    // same key keeps its route.
    if (quic_map_get(&s->cids, key) == conn) quic_map_remove(&s->cids, key);
}

static void quic_server_retire_cid(void* user, QuicConn* conn, QuicLocalCid* record) {
    quic_server_unmap((QuicServer*)user, conn, &record->cid);
}

// ---- creation ----

void quic_server_init(QuicServer* s, const QuicConfig* config, Allocator* allocator, CryptoRng* rng, u32 slot,
                      u32 max_connections) {
    memset(s, 0, sizeof *s);
    s->config = *config;
    // The caller's id settings are overridden, because routing depends on ids of exactly this
    // length.
    s->config.cid_len = QUIC_SERVER_CID_LEN;
    s->config.zero_cid = 0;
    s->allocator = allocator;
    s->rng = rng;
    s->slot = slot;
    s->max_connections = max_connections;
    s->retry_threshold = 64;
    // The seed and secrets are drawn anew at each init, so Retry and reset tokens of another
    // instance do not match here.
    crypto_rng_fill(rng, (u8*)&s->seed, sizeof s->seed);
    crypto_rng_fill(rng, s->reset_secret, sizeof s->reset_secret);
    u8 key[16];
    crypto_rng_fill(rng, key, sizeof key);
    aes_gcm_init(&s->token_key, key, sizeof key);
    crypto_wipe(key, sizeof key);
    quic_map_init(&s->cids, allocator, 256);
    s->conn_cap = 16;
    s->conns = (QuicConn**)allocator->alloc(allocator->user, s->conn_cap * sizeof(QuicConn*), 16, 1);
    s->queue_buffers = (u8*)allocator->alloc(allocator->user, QUIC_SERVER_QUEUE * QUIC_SERVER_REPLY, 16, 0);
    // The reply buffers are slices of one block, so quic_server_free_all frees queue_buffers and
    // not the single entries.
    for (u32 i = 0; i < QUIC_SERVER_QUEUE; i++) s->queue[i].data = s->queue_buffers + i * QUIC_SERVER_REPLY;
    s->admission = (u64*)allocator->alloc(allocator->user, QUIC_SERVER_ADMISSION * sizeof(u64), 16, 1);
}

// ---- the handshake count ----

static void quic_server_recount(QuicServer* s, QuicConn* c) {
    // The flag makes the decrement happen once per connection. This has to run after each call
    // that can move a connection out of the handshake, or the Retry threshold would work on a
    // stale count.
    if (c->handshake_counted && c->state != QUIC_CONN_HANDSHAKE) {
        c->handshake_counted = 0;
        s->handshaking--;
    }
}

// ---- admission ----

int quic_server_rate_check(QuicServer* s, const OsNetAddress* source, int per_port, u64 now) {
    // Port 0x10000 lies outside the 16-bit range, so the per-address budget for resets gets a seed
    // that no real port produces.
    u64 seed = s->seed ^ (per_port ? (u64)source->port : 0x10000ull);
    // The table has a fixed size and no stored addresses: sources that hash to the same slot share
    // one budget.
    u32 index = (u32)(wyhash(source->address, 16, seed, wyhash_default_secret) % QUIC_SERVER_ADMISSION);
    u64 before = s->admission[index];
    // A time in the past counts as now, so a long quiet spell earns no more than the normal burst.
    u64 t = before > now ? before : now;
    if (t - now <= QUIC_ADMIT_BURST) {
        s->admission[index] = t + QUIC_ADMIT_STEP;
        u64* pacer = per_port ? &s->response_pacer : &s->reset_pacer;
        u64 g = *pacer > now ? *pacer : now;
        if (g - now <= (per_port ? QUIC_RESPONSE_BURST : QUIC_RESET_BURST)) {
            *pacer = g + (per_port ? QUIC_RESPONSE_STEP : QUIC_RESET_STEP);
            return 1;
        }
    }
    // When the shared pacer refuses, the source's slot is put back, so it does not pay for a reply
    // that was not sent.
    s->admission[index] = before;
    s->dropped++;
    s->refused++;
    return 0;
}

// ---- the queue of the server's own replies ----

static QuicServerDatagram* quic_server_queue_take(QuicServer* s, const OsNetAddress* to, u32 path_id) {
    if (s->queue_count == QUIC_SERVER_QUEUE) {
        s->queue_full++;
        s->dropped++;
        return nullptr;
    }
    // The new entry goes behind the last one, wrapping round the ring. Its length stays 0 until
    // the caller has written the reply.
    QuicServerDatagram* d = &s->queue[(s->queue_head + s->queue_count++) % QUIC_SERVER_QUEUE];
    d->addr = *to;
    d->path_id = path_id;
    d->length = 0;
    return d;
}

// Index 0 is the oldest waiting reply. The pointer refers to the ring itself, so its contents hold
// until the entry is popped and used again.
const QuicServerDatagram* quic_server_rx_at(const QuicServer* s, u32 i) {
    if (i >= s->queue_count) return nullptr;
    return &s->queue[(s->queue_head + i) % QUIC_SERVER_QUEUE];
}

void quic_server_rx_pop(QuicServer* s, u32 n) {
    // Asking for more than is queued empties the queue instead of making the count wrap.
    if (n > s->queue_count) n = s->queue_count;
    s->queue_head = (s->queue_head + n) % QUIC_SERVER_QUEUE;
    s->queue_count -= n;
}

// ---- replies to traffic of no connection ----

// An admitted long-header reply: a random first byte with `bits` set, the version and the
// destination id written; null when admission or the queue refuses.
static QuicServerDatagram* quic_server_reply(QuicServer* s, const OsNetAddress* source, u32 path_id, u64 now, u8 bits,
                                             u32 version, const u8* dcid, u32 dcid_len, QuicWriter* w) {
    // Admission comes before the queue, so a refused source takes up no entry.
    if (!quic_server_rate_check(s, source, 1, now)) return nullptr;
    QuicServerDatagram* d = quic_server_queue_take(s, source, path_id);
    if (!d) return nullptr;
    quic_wr_init(w, d->data, QUIC_SERVER_REPLY);
    u8 first;
    crypto_rng_fill(s->rng, &first, 1);
    // The bits that `bits` leaves clear stay random: with 0xF0 the low four, with 0x80 the low
    // seven.
    quic_wr_u8(w, first | bits);
    quic_wr_u32(w, version);
    quic_wr_u8(w, dcid_len);
    quic_wr_bytes(w, dcid, dcid_len);
    return d;
}

static void quic_server_send_retry(QuicServer* s, const QuicPacketHeader* h, u32 path_id, const OsNetAddress* source,
                                   u64 now) {
    QuicWriter w;
    QuicServerDatagram* d = quic_server_reply(s, source, path_id, now, 0xF0, QUIC_VERSION_1, h->scid.id, h->scid.len, &w);
    if (!d) return;
    u8 scid[8];
    // The client uses this id as its next destination. It is not put in the map; the token that
    // comes back with it leads through quic_server_accept.
    scid[0] = (u8)s->slot;
    crypto_rng_fill(s->rng, scid + 1, 7);
    quic_wr_u8(&w, 8);
    quic_wr_bytes(&w, scid, 8);
    // The token's size is known only after sealing, so the maximum is reserved and the unused part
    // taken off. With an 8-byte client id the fields before the token take 23 bytes; a 60-byte
    // token gives len 83 and, with the tag, 99.
    u8* token = quic_wr_reserve(&w, QUIC_TOKEN_MAX);
    // The token carries the original destination id, bound to the source and the time, so the
    // server keeps no state for a client it has sent a Retry.
    u32 token_len = quic_token_seal(&s->token_key, s->rng, source, &h->dcid, now, token);
    u32 len = quic_wr_offset(&w, d->data) - QUIC_TOKEN_MAX + token_len;
    // The integrity tag also covers the original destination id, which is not in the packet
    // itself; the client checks it with the id it chose.
    quic_retry_tag(&h->dcid, d->data, len, d->data + len);
    d->length = len + 16;
    s->retries_sent++;
}

static void quic_server_send_version_negotiation(QuicServer* s, const QuicPacketHeader* h, u32 path_id,
                                                 const OsNetAddress* source, u64 now) {
    QuicWriter w;
    // The raw ids are echoed with source and destination swapped, because another version may use
    // ids longer than this one allows.
    QuicServerDatagram* d = quic_server_reply(s, source, path_id, now, 0x80, 0, h->raw_scid, h->raw_scid_len, &w);
    if (!d) return;
    quic_wr_u8(&w, h->raw_dcid_len);
    quic_wr_bytes(&w, h->raw_dcid, h->raw_dcid_len);
    quic_wr_u32(&w, QUIC_VERSION_1);
    quic_wr_u32(&w, 0x1a2a3a4a);
    d->length = quic_wr_offset(&w, d->data);
    s->version_negotiations_sent++;
}

static void quic_server_send_reset(QuicServer* s, const QuicPacketHeader* h, u32 path_id, const OsNetAddress* source,
                                   u32 length, u64 now) {
    // A trigger of 23 bytes gives a reset of 22: 6 leading bytes and the 16-byte token.
    if (length < 23 || !quic_server_rate_check(s, source, 0, now)) return;
    QuicServerDatagram* d = quic_server_queue_take(s, source, path_id);
    if (!d) return;
    // Shorter than its trigger, so that two endpoints can never reset each other in a loop.
    u32 n = length < 44 ? length - 1 : 43;
    crypto_rng_fill(s->rng, d->data, n - 16);
    // Clears the long-header bit and sets the fixed bit, so the reset looks like an ordinary 1-RTT
    // packet.
    d->data[0] = (u8)((d->data[0] & 0x3F) | 0x40);
    quic_server_reset_token(s, h->dcid.id, h->dcid.len, d->data + n - 16);
    d->length = n;
    s->resets_sent++;
}

// ---- accepting ----

static void quic_server_drop_initial(QuicServer* s, const QuicPacketHeader* h, const OsNetAddress* source,
                                     u32 length) {
    s->dropped++;
    // Initials turned away because the server is full are counted apart and not logged. The others
    // are logged up to 16 times, so a flood cannot fill the log.
    if (s->conn_count >= s->max_connections) {
        s->initials_dropped_full++;
        return;
    }
    s->initials_dropped++;
    if (s->initial_drop_logs >= 16) return;
    s->initial_drop_logs++;
    QV_LOG_WARN("quic", "quic server: dropped an Initial for no connection: % B (packet % B, token % B), dcid % B scid % B, from %.%.%.% port %",
                length, h->length, h->token_len, h->dcid.len, h->scid.len, source->address[0], source->address[1],
                source->address[2], source->address[3], source->port);
}

static void quic_server_add(QuicServer* s, QuicConn* c) {
    // Doubling, for example from 16 to 32, keeps additions cheap. The pointers are copied before
    // the old array is freed.
    if (s->conn_count == s->conn_cap) {
        Allocator* a = s->allocator;
        u32 cap = s->conn_cap * 2;
        QuicConn** grown = (QuicConn**)a->alloc(a->user, cap * sizeof(QuicConn*), 16, 1);
        memcpy(grown, s->conns, s->conn_count * sizeof(QuicConn*));
        a->free(a->user, s->conns);
        s->conns = grown;
        s->conn_cap = cap;
    }
    s->conns[s->conn_count++] = c;
}

static void quic_server_accept(QuicServer* s, const QuicPacketHeader* h, u32 path_id, const OsNetAddress* source,
                               const u8* datagram, u32 length, u64 now) {
    // QUIC requires a client's Initial datagram to be at least 1200 bytes and its first
    // destination id at least 8. The id check is waived when a token is present.
    if (length < 1200 || (h->dcid.len < 8 && !h->token_len) || s->conn_count >= s->max_connections) {
        quic_server_drop_initial(s, h, source, length);
        return;
    }
    QuicCid odcid;
    int validated = 0;
    if (h->token_len) {
        int expired = 0;
        validated = quic_token_open(&s->token_key, h->token, (u32)h->token_len, source, now, &odcid, &expired);
        if (!validated && !expired) {
            s->invalid_tokens++;
            s->dropped++;
            return;
        }
        // A stale token of ours is no token: the client gets a fresh Retry rather than silence.
        if (expired) {
            quic_server_send_retry(s, h, path_id, source, now);
            return;
        }
    }
    // Mode 1 demands a Retry from each client without a valid token; mode 0 does so once
    // handshaking reaches the threshold. Other values send none here.
    if (!validated && (s->retry_mode == 1 || (s->retry_mode == 0 && s->handshaking >= s->retry_threshold))) {
        quic_server_send_retry(s, h, path_id, source, now);
        return;
    }
    QuicConnCallbacks callbacks = {s, quic_server_new_cid, quic_server_retire_cid};
    // After a Retry the connection needs both the client's original id, taken from the token, and
    // the id the Retry gave it; otherwise both are null.
    QuicConn* c = quic_conn_accept(&s->config, s->allocator, s->rng, &callbacks, source, h,
                                   validated ? &odcid : nullptr, validated ? &h->dcid : nullptr, now);
    c->path.path_id = path_id;
    // The client keeps using this id until it learns one of ours, so its next packets must find
    // the connection under it too. quic_server_update removes the entry at the end.
    quic_map_set(&s->cids, quic_server_cid_key(s, h->dcid.id, h->dcid.len), c);
    quic_server_add(s, c);
    s->accepted++;
    // Counted before the first packet is processed, so that the recount below can take it back if
    // that packet ends the handshake state.
    if (c->state == QUIC_CONN_HANDSHAKE) {
        c->handshake_counted = 1;
        s->handshaking++;
    }
    quic_conn_recv_packet(c, now, path_id, source, datagram, length);
    quic_server_recount(s, c);
}

// ---- receiving ----

static QuicConn* quic_server_find(const QuicServer* s, const QuicCid* dcid) {
    QuicConn* c = (QuicConn*)quic_map_get(&s->cids, quic_server_cid_key(s, dcid->id, dcid->len));
    if (!c) return nullptr;
    // The map compares hashed keys only, so the id itself is checked before a packet is handed to
    // the connection.
    if (quic_conn_local_cid_match(c, dcid->id, dcid->len) || quic_cid_equal(&c->initial_dcid, dcid->id, dcid->len)) {
        return c;
    }
    return nullptr;
}

static int quic_server_routable(const QuicPacketHeader* h) {
    // 1-RTT packets carry no version, so the version is checked for long headers alone.
    return h->type == QUIC_PKT_1RTT || (h->version == QUIC_VERSION_1 && h->type != QUIC_PKT_VERSION_NEG);
}

// Finds the owner of a datagram without changing counters or sending replies.
QuicConn* quic_server_lookup(const QuicServer* s, const u8* datagram, u32 length) {
    QuicPacketHeader h;
    if (!quic_packet_parse(datagram, length, QUIC_SERVER_CID_LEN, &h) || !quic_server_routable(&h)) return nullptr;
    return quic_server_find(s, &h.dcid);
}

void quic_server_recv(QuicServer* s, u64 now, u32 path_id, const OsNetAddress* source, const u8* datagram,
                      u32 length) {
    s->now = now;
    QuicPacketHeader h;
    if (!quic_packet_parse(datagram, length, QUIC_SERVER_CID_LEN, &h)) {
        s->unparsable++;
        s->dropped++;
        return;
    }
    if (quic_server_routable(&h)) {
        QuicConn* c = quic_server_find(s, &h.dcid);
        if (c) {
            quic_conn_recv_packet(c, now, path_id, source, datagram, length);
            quic_server_recount(s, c);
        } else if (h.type == QUIC_PKT_INITIAL) {
            quic_server_accept(s, &h, path_id, source, datagram, length, now);
        } else if (h.type == QUIC_PKT_1RTT) {
            s->no_connection++;
            s->dropped++;
            quic_server_send_reset(s, &h, path_id, source, length, now);
        } else {
            s->no_connection++;
            s->dropped++;
        }
        return;
    }
    s->dropped++;
    if (h.type == QUIC_PKT_VERSION_NEG || h.version == 0) return;  // never answered
    s->other_versions++;
    // A small datagram gets no answer. With ids of at most 255 bytes the reply is at most 525
    // bytes, so it stays below its trigger.
    if (length >= 1200) quic_server_send_version_negotiation(s, &h, path_id, source, now);
}

// ---- timers, freeing, sending ----

static void quic_server_release(QuicServer* s, QuicConn* c) {
    // The callback runs before the free, while the connection can still be read.
    if (s->on_free) s->on_free(s->on_free_user, c);
    if (c->handshake_counted) s->handshaking--;
    quic_conn_free(c);
}

void quic_server_update(QuicServer* s, u64 now) {
    s->now = now;
    // i does not advance after a removal, because the last connection has moved into that place
    // and still needs its turn.
    for (u32 i = 0; i < s->conn_count;) {
        QuicConn* c = s->conns[i];
        if (now >= quic_conn_next_timeout(c)) quic_conn_on_timeout(c, now);
        quic_server_recount(s, c);
        if (c->state != QUIC_CONN_CLOSED) {
            i++;
            continue;
        }
        // The map holds plain pointers, so each route must go before the connection is freed. The
        // client's initial id is not among the local ids and is removed separately below.
        for (const QuicLocalCid& l : c->local_cids) {
            if (l.active) quic_server_unmap(s, c, &l.cid);
        }
        quic_server_unmap(s, c, &c->initial_dcid);
        if (!c->handshake_event_sent && s->early_close_logs < 4) {
            s->early_close_logs++;
            const u8* id = c->initial_dcid.id;
            u32 first4 = (u32)id[0] << 24 | (u32)id[1] << 16 | (u32)id[2] << 8 | id[3];
            const OsNetAddress* a = &c->path.addr;
            QV_LOG_WARN("quic", "quic server: slot % freed a connection before its handshake finished: from %.%.%.% port %, Initial DCID % (% B), packets sent % (% B) received % (% B) dropped %, PTOs %, close error % peer close error %",
                        s->slot, a->address[0], a->address[1], a->address[2], a->address[3], a->port, first4,
                        c->initial_dcid.len, c->packets_sent, c->bytes_sent, c->packets_received, c->bytes_received,
                        c->packets_dropped, c->probe_timeouts, c->close_error, c->peer_error);
        }
        // Cleared so that it does not point to freed memory.
        if (s->last_sender == c) s->last_sender = nullptr;
        quic_server_release(s, c);
        s->conns[i] = s->conns[--s->conn_count];
    }
    // Removals may have left the cursor past the end. It starts over at 0 with a new streak.
    if (s->send_cursor >= s->conn_count) {
        s->send_cursor = 0;
        s->send_streak = 0;
    }
}

u64 quic_server_next_timeout(const QuicServer* s) {
    // All ones means no timer, which is also the result with no connections.
    u64 t = ~0ull;
    for (u32 i = 0; i < s->conn_count; i++) {
        u64 c = quic_conn_next_timeout(s->conns[i]);
        if (c < t) t = c;
    }
    return t;
}

u32 quic_server_send(QuicServer* s, u64 now, u8* buffer, u32 size, OsNetAddress* addr, u32* path_id) {
    s->now = now;
    u32 n = s->conn_count;
    // Starts at the cursor and tries each connection once, so idle ones are passed over. With no
    // connections the loop does not run and the modulo by zero is not reached.
    for (u32 k = 0; k < n; k++) {
        u32 i = (s->send_cursor + k) % n;
        QuicConn* c = s->conns[i];
        u32 len = quic_conn_build_datagram(c, now, buffer, size, addr, path_id);
        quic_server_recount(s, c);
        if (!len) continue;
        // The connection at the cursor keeps its turn for up to 16 datagrams in a row, then the
        // next one leads.
        if (k == 0) {
            if (++s->send_streak >= QUIC_SERVER_STREAK) {
                s->send_cursor = (i + 1) % n;
                s->send_streak = 0;
            }
        } else {
            // Another connection sent because those before it had nothing: with the cursor at 2
            // and connection 4 sending, the cursor moves to 4 with a streak of 1.
            s->send_cursor = i;
            s->send_streak = 1;
        }
        s->last_sender = c;
        return len;
    }
    return 0;
}

void quic_server_free_all(QuicServer* s) {
    Allocator* a = s->allocator;
    // Connections go before the map, because their retire callback looks ids up in it.
    for (u32 i = 0; i < s->conn_count; i++) quic_server_release(s, s->conns[i]);
    s->conn_count = 0;
    if (s->conns) a->free(a->user, s->conns);
    quic_map_free(&s->cids);
    if (s->queue_buffers) a->free(a->user, s->queue_buffers);
    if (s->admission) a->free(a->user, s->admission);
    // The cleared pointers and the zero count make a second call skip these frees.
    s->conns = nullptr;
    s->queue_buffers = nullptr;
    s->admission = nullptr;
    // Whoever holds these secrets could forge reset and Retry tokens, so they are wiped from
    // memory.
    crypto_wipe(s->reset_secret, sizeof s->reset_secret);
    crypto_wipe(&s->token_key, sizeof s->token_key);
}
