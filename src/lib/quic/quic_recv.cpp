// The receive side of a connection: datagrams, packets, key phases, the frame dispatcher, CRYPTO
// reassembly, Version Negotiation, Retry, stateless resets and the local key update.
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/quic/quic_stream.h"

// Takes a datagram from its raw bytes to changes in connection state. quic_conn_recv_packet hands
// it to quic_conn_packets, which splits off coalesced packets; quic_conn_process decrypts and
// checks a packet, and quic_conn_frames feeds its frames to the dispatcher. Version Negotiation
// and Retry leave that path early, as they have no packet number or encrypted frames. Frame
// handlers return a transport error code or 0, and quic_conn_process turns an error into a
// connection close. QUIC_NONE stands for "no packet number yet", so code must test for it before
// doing arithmetic.
static const u64 QUIC_NONE = ~0ull;

// Index into conn->spaces: 0 for Initial, 1 for Handshake, 2 for the rest. 0-RTT would map to 2 as
// well, but quic_conn_process drops it before asking.
static u32 quic_space_of(u32 type) {
    return type == QUIC_PKT_INITIAL ? 0 : type == QUIC_PKT_HANDSHAKE ? 1 : 2;
}

// ---- key phases ----

// Both kinds of update: the receive keys move one generation (the old ones kept for three probe
// timeouts, the next ones derived ahead), the send keys follow, the phase bit flips. No further
// update of ours until the peer acknowledges a packet sent with the new keys.
static void quic_conn_rotate_keys(QuicConn* conn) {
    QuicSpace* app = &conn->spaces[2];
    // The order matters: the current keys are saved before being overwritten, and the next ones
    // are derived from those just promoted. With generation N in use, prev, current and next end
    // up as N, N + 1 and N + 2.
    conn->prev_rx_keys = app->rx_keys;
    conn->prev_rx_retained = 1;
    conn->prev_rx_discard = conn->now + 3 * quic_conn_pto(conn);
    app->rx_keys = conn->next_rx_keys;
    quic_keys_update(&conn->next_rx_keys, &app->rx_keys);
    quic_keys_update(&app->tx_keys, &app->tx_keys);
    conn->key_phase ^= 1;
    conn->key_phase_unacked = 1;
    // quic_conn_process reads this flag to refuse a further peer update until a packet of the
    // current phase has been acknowledged.
    conn->phase_rx_acked = 0;
}

// The peer moved to the next key phase.
static void quic_conn_take_peer_update(QuicConn* conn, u64 pn) {
    QuicSpace* app = &conn->spaces[2];
    quic_conn_rotate_keys(conn);
    conn->key_updates++;
    conn->key_update_first_pn = app->next_pn;
    // Packets below this number that carry the old phase bit are opened with the previous keys.
    conn->phase_first_rx_pn = pn;
}

// Starts an update from our side and returns 1, or returns 0 when the handshake is not confirmed,
// an earlier update is still open or there are no send keys yet.
int quic_conn_key_update(QuicConn* conn) {
    QuicSpace* app = &conn->spaces[2];
    if (!conn->handshake_confirmed || conn->key_update_pending || conn->key_phase_unacked || !app->tx_keys.ready)
        return 0;
    quic_conn_rotate_keys(conn);
    // The peer has sent nothing in the new phase so far. As QUIC_NONE is the largest u64, packet
    // numbers still arriving with the old phase bit compare below it and select the previous keys.
    conn->phase_first_rx_pn = QUIC_NONE;
    conn->key_update_pending = 1;
    conn->key_updates++;
    conn->key_update_first_pn = app->next_pn;
    return 1;
}

// ---- CRYPTO reassembly ----

u32 quic_conn_crypto_frame(QuicConn* conn, u32 space, const QuicFrame* f) {
    QuicSpace* s = &conn->spaces[space];
    u64 offset = f->v[0], end = offset + f->len;
    // A retransmission of bytes already delivered is ignored.
    if (s->crypto_rx >= end) return 0;
    // Limits data to one buffer length beyond what was delivered. That also gives bytes waiting in
    // the ring distinct positions, so new data can't overwrite undelivered data.
    if (end - s->crypto_rx > QUIC_CRYPTO_BUF) return QUIC_ERR_CRYPTO_BUFFER_EXCEEDED;
    // With nothing buffered, in-order data goes to the handshake straight from the frame. If
    // crypto_rx is 100 and the frame covers [80,150), the first 20 bytes are skipped and 50
    // delivered.
    if (offset <= s->crypto_rx && s->crypto_ooo.count == 0) {
        u64 from = s->crypto_rx;
        s->crypto_rx = end;
        quic_conn_crypto_deliver(conn, (i32)space, f->data + (from - offset), (u32)(end - from));
        return 0;
    }
    if (!s->crypto_buf) s->crypto_buf = (u8*)conn->allocator->alloc(conn->allocator->user, QUIC_CRYPTO_BUF, 16, 0);
    u64 from = offset > s->crypto_rx ? offset : s->crypto_rx;
    for (u64 at = from; at < end;) {
        // The mask works as a modulo because the buffer size is a power of two. A piece that
        // crosses the end of the ring is copied in two runs, the second starting at position 0.
        u32 pos = (u32)(at & (QUIC_CRYPTO_BUF - 1));
        u32 run = QUIC_CRYPTO_BUF - pos;
        if (run > end - at) run = (u32)(end - at);
        memcpy(s->crypto_buf + pos, f->data + (at - offset), run);
        at += run;
    }
    quic_ranges_insert(&s->crypto_ooo, from, end);
    // A peer that scatters tiny pieces would make the range set grow without bound.
    if (s->crypto_ooo.count > QUIC_CRYPTO_RANGES_MAX) return QUIC_ERR_CRYPTO_BUFFER_EXCEEDED;
    // Touching ranges are merged, so the first range holds the whole contiguous stretch. The state
    // is tested again after deliveries because handling the bytes can close the connection.
    while (s->crypto_ooo.count && s->crypto_ooo.ranges[0] <= s->crypto_rx && conn->state < QUIC_CONN_CLOSING) {
        u64 stop = s->crypto_ooo.ranges[1];
        // The range leaves the set before its bytes are delivered, and stop keeps its end, so the
        // loop below doesn't depend on the set staying unchanged.
        quic_ranges_remove(&s->crypto_ooo, 0, stop);
        while (s->crypto_rx < stop && conn->state < QUIC_CONN_CLOSING) {
            u32 pos = (u32)(s->crypto_rx & (QUIC_CRYPTO_BUF - 1));
            u32 run = QUIC_CRYPTO_BUF - pos;
            if (run > stop - s->crypto_rx) run = (u32)(stop - s->crypto_rx);
            s->crypto_rx += run;
            quic_conn_crypto_deliver(conn, (i32)space, s->crypto_buf + pos, run);
        }
    }
    return 0;
}

// ---- frame dispatch ----

// Stream ids: bit 0 is the initiator (1 = server), bit 1 unidirectional.
static int quic_stream_local(const QuicConn* conn, u64 id) {
    // Stream 3 has both bits set: server-initiated and unidirectional, hence local on a server and
    // remote on a client.
    return (id & 1) == conn->is_server;
}

static int quic_stream_uni(u64 id) {
    return (id >> 1) & 1;
}

static u32 quic_conn_datagram_frame(QuicConn* conn, const QuicFrame* f) {
    // The whole frame (type, length varint when present, payload) must fit the size offered.
    u64 frame_len = 1 + (f->type == QUIC_FRAME_DATAGRAM_LEN ? quic_varint_len(f->len) : 0) + (u64)f->len;
    u64 limit = conn->config.max_datagram_frame_size;
    // A limit of 0 means datagrams were not offered, so any such frame is a violation. A 100-byte
    // payload with a length field counts as 1 + 2 + 100 = 103 bytes.
    if (!limit || frame_len > limit) return QUIC_ERR_PROTOCOL_VIOLATION;
    conn->datagram_frames++;
    if (quic_rq_push_one(&conn->dgram_recv, conn->allocator, f->data, f->len)) {
        quic_conn_push_event(conn, QUIC_EV_DATAGRAM, 0, 0);
    } else {
        // A datagram that can't be queued is counted and lost without an error, since DATAGRAM
        // frames carry no delivery guarantee.
        conn->datagrams_dropped++;
    }
    return 0;
}

static void quic_conn_peer_close(QuicConn* conn, const QuicFrame* f) {
    // A reason longer than the buffer is cut off, and peer_reason_len holds the stored length.
    u32 n = f->len < sizeof conn->peer_reason ? f->len : (u32)sizeof conn->peer_reason;
    if (n) memcpy(conn->peer_reason, f->data, n);
    conn->peer_reason_len = n;
    u32 is_app = f->type == QUIC_FRAME_CONNECTION_CLOSE_APP;
    // If we were already closing, our own close reason stays on record; the connection moves to
    // draining either way.
    if (conn->state < QUIC_CONN_CLOSING) {
        conn->close_kind = QUIC_CLOSE_PEER;
        conn->peer_error = f->v[0];
        conn->peer_is_app = is_app;
    }
    quic_conn_drain(conn, f->v[0], is_app);
}

static u32 quic_conn_one_frame(QuicConn* conn, QuicPacketInfo* info, const QuicFrame* f) {
    u64 t = f->type;
    u64 id = f->v[0];
    switch (t) {
        case QUIC_FRAME_ACK:
        case QUIC_FRAME_ACK_ECN:
            return quic_conn_on_ack(conn, info->space, f, conn->now);
        case QUIC_FRAME_CRYPTO:
            conn->crypto_frames++;
            return quic_conn_crypto_frame(conn, info->space, f);
        case QUIC_FRAME_NEW_TOKEN:
            // Only servers may send this frame. A client accepts it but doesn't keep the token.
            return conn->is_server ? QUIC_ERR_PROTOCOL_VIOLATION : 0;
        case QUIC_FRAME_RESET_STREAM:
        case QUIC_FRAME_STREAM_DATA_BLOCKED:
            // These two frames speak for the sending side of a stream, and the peer has none on a
            // unidirectional stream we opened.
            if (quic_stream_local(conn, id) && quic_stream_uni(id)) return QUIC_ERR_STREAM_STATE;
            return quic_conn_stream_frame(conn, f);
        case QUIC_FRAME_STOP_SENDING:
        case QUIC_FRAME_MAX_STREAM_DATA:
            // The mirror case: these address the receiver of the frame as a sender, which we are
            // not on a unidirectional stream opened by the peer.
            if (!quic_stream_local(conn, id) && quic_stream_uni(id)) return QUIC_ERR_STREAM_STATE;
            return quic_conn_stream_frame(conn, f);
        case QUIC_FRAME_MAX_DATA:
            // Limits can only grow. A smaller value comes from a frame that was delayed or
            // overtaken and is ignored, here and for the stream counts below.
            if (id > conn->peer_max_data) conn->peer_max_data = id;
            return 0;
        case QUIC_FRAME_MAX_STREAMS_BIDI:
        case QUIC_FRAME_MAX_STREAMS_UNI: {
            u64* m = &conn->peer_max_streams[t == QUIC_FRAME_MAX_STREAMS_UNI];
            if (id > *m) *m = id;
            return 0;
        }
        case QUIC_FRAME_CONNECTION_CLOSE:
        case QUIC_FRAME_CONNECTION_CLOSE_APP:
            quic_conn_peer_close(conn, f);
            return 0;
        case QUIC_FRAME_HANDSHAKE_DONE:
            if (conn->is_server) return QUIC_ERR_PROTOCOL_VIOLATION;
            // The server may repeat this frame, so a second one must not discard the Handshake
            // space again.
            if (!conn->handshake_confirmed) {
                conn->handshake_confirmed = 1;
                quic_conn_discard_space(conn, 1);
            }
            return 0;
        case QUIC_FRAME_IMMEDIATE_ACK:
            conn->spaces[info->space].ack_now = 1;
            return 0;
        case QUIC_FRAME_DATAGRAM:
        case QUIC_FRAME_DATAGRAM_LEN:
            return quic_conn_datagram_frame(conn, f);
        case QUIC_FRAME_ACK_FREQUENCY: {
            u64 floor = conn->config.min_ack_delay_us;
            // A floor of 0 means the extension was not offered. The requested delay must reach our
            // floor and stay below 16384000 microseconds, which is 2^14 milliseconds.
            if (!floor || f->v[2] < floor || f->v[2] >= 16384000) return QUIC_ERR_PROTOCOL_VIOLATION;
            quic_conn_ack_frequency_frame(conn, f);
            return 0;
        }
        case QUIC_FRAME_NEW_CONNECTION_ID:
            return quic_cid_on_new(conn, f);
        case QUIC_FRAME_RETIRE_CONNECTION_ID:
            return quic_cid_on_retire(conn, id, info->dcid);
        case QUIC_FRAME_PATH_CHALLENGE:
            quic_path_on_challenge(conn, info, f->data);
            return 0;
        case QUIC_FRAME_PATH_RESPONSE:
            quic_path_on_response(conn, f->data);
            return 0;
        case QUIC_FRAME_TIMESTAMP: {
            if (!conn->config.timestamps) return QUIC_ERR_PROTOCOL_VIOLATION;
            u64 e = conn->peer_params.ack_delay_exponent;
            // Scales the value by the peer's exponent, so 100 with exponent 3 becomes 800, and
            // saturates where the shift would lose high bits.
            conn->peer_ts = id > (~0ull >> e) ? ~0ull : id << e;
            conn->peer_ts_present = 1;
            return 0;
        }
        default:
            // The low three bits of a STREAM type are flags, so the types run from 0x08 to 0x0f
            // and can't be one case label.
            if (t >= QUIC_FRAME_STREAM && t <= 0x0f) {
                conn->stream_frames++;
                if (quic_stream_local(conn, id) && quic_stream_uni(id)) return QUIC_ERR_STREAM_STATE;
                return quic_conn_stream_frame(conn, f);
            }
            return 0;  // PADDING, PING, the blocked frames, connection ids and paths
    }
}

u32 quic_conn_frames(QuicConn* conn, QuicPacketInfo* info, const u8* payload, u32 length, u64 now, u64* frame_type) {
    conn->now = now;
    // A timestamp belongs to the packet that carries it, so one left from an earlier packet is
    // cleared first.
    conn->peer_ts_present = 0;
    *frame_type = 0;
    if (!length) return QUIC_ERR_PROTOCOL_VIOLATION;
    QuicReader r = quic_rd_init(payload, length);
    // Every frame takes at least one byte, so at most `length` rounds.
    while (quic_rd_remaining(&r) && conn->state <= QUIC_CONN_CLOSING) {
        QuicFrame f;
        u32 err = quic_frame_parse(&r, &f);
        *frame_type = f.type;
        if (err) return err;
        if (!quic_frame_allowed(f.type, info->type)) return QUIC_ERR_PROTOCOL_VIOLATION;
        conn->frames_received++;
        // These flags are gathered before the frame is handled; quic_conn_process later uses them
        // to decide on acknowledging and on migration.
        if (quic_frame_ack_eliciting(f.type)) info->ack_eliciting = 1;
        if (!quic_frame_probing(f.type)) info->non_probing = 1;
        // While closing, frames are still parsed but just the peer's close has an effect. It moves
        // the state on to draining, which ends the loop.
        if (conn->state == QUIC_CONN_CLOSING && f.type != QUIC_FRAME_CONNECTION_CLOSE &&
            f.type != QUIC_FRAME_CONNECTION_CLOSE_APP) {
            continue;
        }
        err = quic_conn_one_frame(conn, info, &f);
        if (err) return err;
    }
    return 0;
}

// ---- packets ----

static void quic_conn_hold(QuicConn* conn, const u8* packet, u32 len, u32 datagram_len, u32 path_id,
                           const OsNetAddress* source) {
    if (conn->held_count >= QUIC_HELD_MAX) {
        conn->packets_dropped++;
        return;
    }
    QuicHeldPacket* h = &conn->held[conn->held_count++];
    // The packet must outlive this call, so it gets its own allocation, which
    // quic_conn_recv_packet frees after replaying it.
    h->copy = (u8*)conn->allocator->alloc(conn->allocator->user, len, 16, 0);
    memcpy(h->copy, packet, len);
    h->len = len;
    h->datagram_len = datagram_len;
    h->path_id = path_id;
    h->source = *source;
}

// Drops one packet silently.
static void quic_conn_drop(QuicConn* conn) {
    conn->packets_dropped++;
}

// Processes one packet of `len` bytes at `in`, unprotected into `packet` (the same place or
// scratch room of len bytes): decrypting out of place spares copying the datagram first.
static void quic_conn_process(QuicConn* conn, const QuicPacketHeader* h, const u8* in, u8* packet, u32 len,
                              u32 datagram_len, u32 path_id, const OsNetAddress* source, u64 now) {
    if (h->type == QUIC_PKT_0RTT || h->type == QUIC_PKT_RETRY || h->type == QUIC_PKT_VERSION_NEG) {
        quic_conn_drop(conn);
        return;
    }
    // 1-RTT packets can overtake the end of the handshake. A server must not act on them before
    // the client has completed it, so they wait and are replayed later.
    if (conn->is_server && h->type == QUIC_PKT_1RTT && !conn->tls.complete) {
        quic_conn_hold(conn, in, len, datagram_len, path_id, source);
        return;
    }
    u32 space = quic_space_of(h->type);
    QuicSpace* s = &conn->spaces[space];
    // A client's first Initial packets carry an id the client picked itself, as it has not learned
    // ours yet. That id is therefore accepted on Initial packets in addition to our own.
    int addressed = quic_conn_local_cid_match(conn, h->dcid.id, h->dcid.len) ||
                    (conn->is_server && h->type == QUIC_PKT_INITIAL &&
                     quic_cid_equal(&conn->initial_dcid, h->dcid.id, h->dcid.len));
    if (!addressed || s->discarded || !s->rx_keys.ready) return quic_conn_drop(conn);
    // Once the client has adopted the server's connection id, long-header packets naming another
    // source id are dropped.
    if (!conn->is_server && h->type != QUIC_PKT_1RTT && conn->first_server_packet &&
        !quic_cid_equal(&conn->peer_cids[0].cid, h->scid.id, h->scid.len)) {
        return quic_conn_drop(conn);
    }
    // Header protection needs the header and its sample where the packet is unprotected.
    u32 sampled = h->pn_offset + 4 + QUIC_HP_SAMPLE_LEN;
    // Just the header and sample are copied, as the payload is decrypted directly from in. Taking
    // the smaller length avoids reading past a short packet.
    if (packet != in) memcpy(packet, in, len < sampled ? len : sampled);
    u32 pn_len = quic_hp_remove(&s->rx_keys, packet, len, h->pn_offset);
    if (!pn_len) return quic_conn_drop(conn);
    u64 truncated = 0;
    for (u32 i = 0; i < pn_len; i++) truncated = truncated << 8 | packet[h->pn_offset + i];
    // The wire carries only the low bytes of the number; the rest is inferred from the largest one
    // received. After 1000 (0x3E8), a single byte 0xEA decodes to 1002 (0x3EA).
    u64 pn = quic_pn_decode(s->largest_rx == QUIC_NONE ? 0 : s->largest_rx, truncated, pn_len);
    const QuicKeys* keys = &s->rx_keys;
    int next_phase = 0;
    // The phase bit is readable only now that header protection is off. If it differs, the packet
    // number decides: with the current phase starting at 500, packet 498 is a late one for the
    // previous keys, while 510 announces the next phase.
    if (h->type == QUIC_PKT_1RTT && ((packet[0] >> 2) & 1) != conn->key_phase) {
        if (conn->prev_rx_retained && pn < conn->phase_first_rx_pn) {
            keys = &conn->prev_rx_keys;
        } else {
            keys = &conn->next_rx_keys;
            next_phase = 1;
        }
    }
    u32 header = h->pn_offset + pn_len;
    // Keys are not rotated until the packet has been authenticated under the chosen ones, so a
    // packet that fails here can't move the key phase.
    if (len - header < QUIC_TAG_LEN || !keys->ready ||
        !quic_keys_open_to(keys, pn, packet, header, in + header, len - header, packet + header)) {
        return quic_conn_drop(conn);
    }
    // The reserved bits are covered by header protection, so a wrong value is an error of the peer
    // only once decryption has succeeded. Before that, the packet could simply be damaged.
    u8 reserved = (packet[0] & 0x80) ? 0x0C : 0x18;
    if (packet[0] & reserved) {
        quic_conn_transport_close(conn, QUIC_ERR_PROTOCOL_VIOLATION, 0);
        return;
    }
    // Frames must not be applied twice. Numbers below ack_floor are refused too, because the range
    // set may have forgotten whether they arrived.
    if (pn < s->ack_floor || quic_ranges_contains(&s->rx_ranges, pn)) return quic_conn_drop(conn);
    if (next_phase) {
        // The peer may update again only once it holds an ACK of one of its packets of the current
        // phase, and only we can have sent that. Whether the peer has acknowledged our packets yet
        // does not matter: its ACKs may still be lost or on their way.
        if (conn->key_updates && !conn->phase_rx_acked) {
            quic_conn_transport_close(conn, QUIC_ERR_KEY_UPDATE, 0);
            return;
        }
        quic_conn_take_peer_update(conn, pn);
    } else if (h->type == QUIC_PKT_1RTT && keys == &s->rx_keys &&
               (conn->phase_first_rx_pn == QUIC_NONE || pn < conn->phase_first_rx_pn)) {
        conn->phase_first_rx_pn = pn;
    }
    conn->packets_received++;
    if (conn->is_server && h->type == QUIC_PKT_HANDSHAKE) {
        // A client can send a Handshake packet only after reading our reply, which proves that it
        // receives at its address. Initial keys have then done their work.
        conn->path.validated = 1;
        if (!conn->spaces[0].discarded) quic_conn_discard_space(conn, 0);
    }
    if (!conn->is_server && h->type != QUIC_PKT_1RTT && !conn->first_server_packet) {
        // The client replaces the id it had made up with the one the server chose, and the check
        // further up holds later packets to it.
        conn->peer_cids[0].cid = h->scid;
        conn->peer_cids[0].in_use = 1;
        conn->first_server_packet = 1;
    }
    QuicPacketInfo info = {h->type, space, pn, 0, 0, path_id, source, datagram_len, &h->dcid};
    u64 frame_type = 0;
    u32 err = quic_conn_frames(conn, &info, packet + header, len - header - QUIC_TAG_LEN, now, &frame_type);
    if (err) quic_conn_transport_close(conn, err, frame_type);
    // While closing, an incoming packet triggers another close packet until close_budget runs out,
    // which bounds how much we answer.
    if (conn->state == QUIC_CONN_CLOSING && conn->close_budget) {
        conn->close_budget--;
        conn->close_send = 1;
    }
    // Both values compare with the old largest_rx and must be computed before it is updated below.
    int in_order = s->largest_rx == QUIC_NONE || pn == s->largest_rx + 1;
    int raised = s->largest_rx == QUIC_NONE || pn > s->largest_rx;
    // Only the highest-numbered packet may move the path; otherwise a delayed packet from the old
    // address would switch it back. Probing frames alone don't cause a move.
    if (conn->is_server && conn->handshake_confirmed && h->type == QUIC_PKT_1RTT && info.non_probing && raised &&
        conn->state < QUIC_CONN_CLOSING &&
        (path_id != conn->path.path_id || !quic_path_same_address(source, &conn->path.addr))) {
        quic_path_migrate(conn, path_id, source, datagram_len, now);
    }
    if (s->largest_rx == QUIC_NONE || s->largest_rx < pn) {
        s->largest_rx = pn;
        s->largest_rx_time = now;
    }
    // If the set is at its limit and its lowest start has risen, insertion pushed out the oldest
    // range. With a limit of 2, adding 9 to [1,2) [5,6) drops the first one and sets ack_floor to
    // 5, so a late packet 3 is refused.
    u64 first_before = s->rx_ranges.count ? s->rx_ranges.ranges[0] : 0;
    quic_ranges_insert(&s->rx_ranges, pn, pn + 1);
    if (s->rx_ranges.count == s->rx_ranges.limit && s->rx_ranges.ranges[0] > first_before &&
        s->rx_ranges.ranges[0] > s->ack_floor) {
        s->ack_floor = s->rx_ranges.ranges[0];
    }
    if (info.ack_eliciting && conn->state < QUIC_CONN_CLOSING) quic_conn_ack_received(conn, space, pn, in_order);
    conn->last_activity = now;
    conn->activity_restarted = 0;
}

// ---- Version Negotiation and Retry (client) ----

static void quic_conn_version_neg(QuicConn* conn, const QuicPacketHeader* h, const u8* packet, u32 len) {
    // The server's first processed packet or a Retry settles the version, so negotiation arriving
    // later is ignored.
    if (conn->is_server || conn->first_server_packet || conn->retry_received) return;
    // The packet is not encrypted, so the echoed ids serve as evidence that it answers ours: they
    // must be our own id and the destination id we first sent to.
    if (!quic_cid_equal(&conn->local_cids[0].cid, h->raw_dcid, h->raw_dcid_len) ||
        !quic_cid_equal(&conn->original_dcid, h->raw_scid, h->raw_scid_len)) {
        return;
    }
    u32 at = (u32)(h->raw_scid + h->raw_scid_len - packet);
    for (; at + 4 <= len; at += 4) {
        u32 v = (u32)packet[at] << 24 | (u32)packet[at + 1] << 16 | (u32)packet[at + 2] << 8 | packet[at + 3];
        // A list that contains the version we already use gives no reason to give up, so the
        // packet is ignored.
        if (v == QUIC_VERSION_1) return;
    }
    conn->state = QUIC_CONN_CLOSED;
    conn->close_kind = QUIC_CLOSE_VERSION;
    quic_conn_push_event(conn, QUIC_EV_CLOSED, 0, 2);
}

static void quic_conn_retry(QuicConn* conn, const QuicPacketHeader* h, const u8* packet, u32 len) {
    if (conn->is_server || conn->first_server_packet || conn->retry_received || h->token_len == 0) return;
    u8 tag[16];
    // The last 16 bytes are an integrity tag computed over the original destination id and the
    // rest of the packet, which ties the Retry to our first Initial.
    quic_retry_tag(&conn->original_dcid, packet, len - 16, tag);
    if (!crypto_equal(tag, packet + len - 16, 16)) return;
    QuicPeerCid* peer = &conn->peer_cids[conn->peer_cid_index];
    if (quic_cid_equal(&peer->cid, h->scid.id, h->scid.len)) return;
    conn->retry_received = 1;
    conn->retry_scid = h->scid;
    peer->cid = h->scid;
    Allocator* a = conn->allocator;
    if (conn->token) a->free(a->user, conn->token);
    conn->token = (u8*)a->alloc(a->user, h->token_len, 16, 0);
    memcpy(conn->token, h->token, h->token_len);
    conn->token_len = (u32)h->token_len;
    QuicSpace* s = &conn->spaces[0];
    // Initial keys are derived from the destination connection id, so the new id requires new keys
    // in both directions. Packet numbers are not reset here.
    quic_initial_keys(h->scid.id, h->scid.len, &s->tx_keys, &s->rx_keys);
    // The Initials sent so far will not be answered, so they are marked done and taken out of
    // bytes in flight, with the subtraction clamped at 0.
    for (u32 i = 0; i < s->sent_count; i++) {
        QuicSentPacket* p = &s->sent[(s->sent_head + i) % s->sent_cap];
        if (p->done) continue;
        p->done = 1;
        if (p->in_flight)
            conn->cc.bytes_in_flight -= p->size < conn->cc.bytes_in_flight ? p->size : conn->cc.bytes_in_flight;
    }
    // All CRYPTO bytes already sent are queued again from offset 0, to go out with the token and
    // under the new keys.
    if (s->crypto_sent) quic_ranges_insert(&s->crypto_resend, 0, s->crypto_sent);
    quic_rtt_init(&conn->rtt);
    quic_cc_reset(&conn->cc);
    conn->pto_count = 0;
}

// ---- datagrams ----

// Parses and processes the packets of one datagram; returns when a Version Negotiation or Retry
// ended it.
static void quic_conn_packets(QuicConn* conn, const u8* data, u8* scratch, u32 length, u32 path_id,
                              const OsNetAddress* source, u64 now) {
    u32 at = 0;
    while (at < length && conn->state < QUIC_CONN_DRAINING) {
        QuicPacketHeader h;
        // Without a parsed header the start of the next packet is unknown, so the remainder of the
        // datagram is given up.
        if (!quic_packet_parse(data + at, length - at, conn->config.cid_len, &h)) return;
        if (h.type == QUIC_PKT_VERSION_NEG && h.version == 0) {
            quic_conn_version_neg(conn, &h, data + at, length - at);
            return;
        }
        if (h.version != QUIC_VERSION_1) return;
        if (h.type == QUIC_PKT_RETRY) {
            quic_conn_retry(conn, &h, data + at, length - at);
            return;
        }
        // The full datagram length goes along with the packet's own, and scratch uses the same
        // offset as data, so coalesced packets don't overlap.
        quic_conn_process(conn, &h, data + at, scratch + at, h.length, length, path_id, source, now);
        at += h.length;
    }
}

void quic_conn_recv_packet(QuicConn* conn, u64 now, u32 path_id, const OsNetAddress* source, const u8* datagram,
                           u32 length) {
    conn->now = now;
    if (conn->state >= QUIC_CONN_DRAINING) return;
    conn->bytes_received += length;
    // Until the address is validated, a server may send only a multiple of what it received from
    // it, so only bytes arriving from that very path are credited.
    if (!conn->path.validated && path_id == conn->path.path_id && quic_path_same_address(source, &conn->path.addr)) {
        conn->path.bytes_rcvd += length;
    }
    u64 received_before = conn->packets_received;
    u8 tail[16];
    if (length > 20) memcpy(tail, datagram + length - 16, 16);
    // Packets are unprotected into scratch room so the caller's datagram stays intact.
    u8 scratch[65536];
    u32 n = length < sizeof scratch ? length : (u32)sizeof scratch;
    quic_conn_packets(conn, datagram, scratch, n, path_id, source, now);
    // The datagram just handled may have completed the handshake, so held packets are replayed now
    // and don't wait for the next arrival.
    if (conn->is_server && conn->held_count && conn->tls.complete) {
        QuicHeldPacket held[QUIC_HELD_MAX];
        u32 count = conn->held_count;
        // The list is moved to the stack and emptied before the replay, so processing can't alter
        // the entries being walked.
        memcpy(held, conn->held, sizeof held);
        conn->held_count = 0;
        for (u32 i = 0; i < count; i++) {
            if (conn->state < QUIC_CONN_DRAINING) {
                QuicPacketHeader h;
                if (quic_packet_parse(held[i].copy, held[i].len, conn->config.cid_len, &h)) {
                    quic_conn_process(conn, &h, held[i].copy, held[i].copy, h.length, held[i].datagram_len,
                                      held[i].path_id, &held[i].source, now);
                }
            }
            // Runs even if the connection began draining midway, as the copies would otherwise
            // leak.
            conn->allocator->free(conn->allocator->user, held[i].copy);
        }
    }
    // A stateless reset looks like a packet that can't be decrypted and ends in a 16-byte token.
    // The token is therefore compared only if no packet of this datagram was accepted and it has
    // at least 21 bytes.
    if (conn->packets_received == received_before && length > 20 && quic_cid_reset_match(conn, tail)) {
        if (conn->state < QUIC_CONN_CLOSING) conn->close_kind = QUIC_CLOSE_RESET;
        quic_conn_drain(conn, 0, 0);
        // The peer has lost its state and will send nothing more for this connection, so the
        // draining period is skipped.
        conn->state = QUIC_CONN_CLOSED;
    }
}
