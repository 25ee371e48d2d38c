// The send side of a connection: which packets the next datagram holds (coalesced Initial,
// Handshake, 1-RTT), pacing and the amplification limit, padding duties, packet headers, frames in
// their order, sealing and the sent-packet records.
#include <string.h>

#include "lib/quic/quic_stream.h"

// The all-ones value marks a space in which no packet has been acknowledged yet.
static const u64 QUIC_NONE = ~0ull;
constexpr u32 QUIC_FRAMES_PER_PACKET = 24;

// The receiver rebuilds the full packet number from its low bytes, so twice the distance to the
// largest acknowledged one must fit the encoding. With next_pn 200 and largest_acked 100, n
// becomes 200 and one byte is enough; at a distance of 128 it becomes 256 and takes two.
static u32 quic_pn_length(const QuicSpace* s) {
    u64 n = s->largest_acked == QUIC_NONE ? s->next_pn + 1 : s->next_pn - s->largest_acked;
    n *= 2;
    return n < 256 ? 1 : n < 65536 ? 2 : n < 16777216 ? 3 : 4;
}

// The comparison is strict, so a caller passing 9 gets at least 10 free bytes.
static int quic_room_for(const QuicBuilder* b, u32 bytes) {
    return quic_wr_remaining(&b->w) > bytes;
}

static int quic_frames_left(const QuicBuilder* b) {
    return b->frame_count < QUIC_FRAMES_PER_PACKET;
}

// ---- frame writers ----

void quic_builder_frame(QuicConn* conn, QuicBuilder* b, u64 type, u32 kind, u64 id, const u64* values, u32 count) {
    quic_wr_varint(&b->w, type);
    for (u32 i = 0; i < count; i++) quic_wr_varint(&b->w, values[i]);
    // A kind of zero writes the frame without a record, so the packet's frame list does not
    // mention it.
    if (kind) quic_frame_push(conn, b, kind)->id = id;
    b->ack_eliciting = 1;
}

// Lost ranges go out before new handshake bytes, and the loop ends when nothing waits, the room is
// used up or the frame records run out. What was not written stays in crypto_resend or beyond
// crypto_sent for a later packet.
void quic_conn_write_crypto(QuicConn* conn, QuicBuilder* b) {
    QuicSpace* s = &conn->spaces[b->space];
    const QuicTlsBuf* out = &conn->tls.out[b->space];
    while (quic_frames_left(b)) {
        u64 offset, avail;
        int resend = s->crypto_resend.count != 0;
        if (resend) {
            // Ranges are stored as start and end pairs with the end excluded, so the difference is
            // the byte count.
            offset = s->crypto_resend.ranges[0];
            avail = s->crypto_resend.ranges[1] - offset;
        } else if (s->crypto_sent < out->len) {
            offset = s->crypto_sent;
            avail = out->len - offset;
        } else {
            return;
        }
        // The header is the type byte, the offset varint and a length fixed at two bytes, so its
        // size is known before n is. At offset 0 it takes 1 + 1 + 2 = 4 bytes, and a room of 1000
        // carries up to 996 bytes of data.
        u32 header = 1 + quic_varint_len(offset) + 2;
        u32 room = quic_wr_remaining(&b->w);
        // Equality also stops here, because a frame needs room for at least one data byte.
        if (room <= header) {
            b->full = 1;
            return;
        }
        u64 n = room - header;
        // 16383 is the largest value a two-byte varint can hold.
        if (n > 16383) n = 16383;
        if (n > avail) n = avail;
        quic_wr_u8(&b->w, QUIC_FRAME_CRYPTO);
        quic_wr_varint(&b->w, offset);
        quic_wr_varint_n(&b->w, n, 2);
        quic_wr_bytes(&b->w, out->data + offset, (u32)n);
        QuicFrameRecord* r = quic_frame_push(conn, b, QUIC_FR_CRYPTO);
        r->offset = offset;
        r->length = (u16)n;
        b->ack_eliciting = 1;
        // The bookkeeping shrinks by what was written, not by the whole range. If 900 bytes of a
        // lost range 0 to 1500 fit, 900 to 1500 remains for the next frame.
        if (resend) {
            quic_ranges_remove(&s->crypto_resend, offset, offset + n);
        } else {
            s->crypto_sent += n;
        }
    }
}

// Scans the flags on the ids themselves. cid_frames_pending is the cheap summary that lets callers
// skip this scan.
static int quic_cid_frames_due(const QuicConn* conn) {
    for (const QuicLocalCid& l : conn->local_cids) {
        if (l.active && l.announce) return 1;
    }
    for (const QuicPeerCid& p : conn->peer_cids) {
        if (p.retire) return 1;
    }
    return 0;
}

// A pending flag is cleared after its frame has been written, so a frame that finds no room or no
// record slot stays pending for a later packet. The room checks use worst-case sizes, for example
// 9 for a type byte and an 8-byte varint.
void quic_conn_write_control(QuicConn* conn, QuicBuilder* b) {
    QuicWriter* w = &b->w;
    if (conn->handshake_done_pending && quic_frames_left(b) && quic_room_for(b, 1)) {
        quic_wr_u8(w, QUIC_FRAME_HANDSHAKE_DONE);
        quic_frame_push(conn, b, QUIC_FR_HANDSHAKE_DONE);
        conn->handshake_done_pending = 0;
        b->ack_eliciting = 1;
    }
    if (conn->max_data_pending && quic_frames_left(b) && quic_room_for(b, 9)) {
        quic_builder_frame(conn, b, QUIC_FRAME_MAX_DATA, QUIC_FR_MAX_DATA, 0, &conn->max_data, 1);
        conn->max_data_pending = 0;
    }
    // Direction 0 is bidirectional and 1 is unidirectional; each has its own limit and pending
    // flag.
    for (u32 dir = 0; dir < 2; dir++) {
        if (!conn->max_streams_pending[dir] || !quic_frames_left(b) || !quic_room_for(b, 9)) continue;
        quic_builder_frame(conn, b, dir ? QUIC_FRAME_MAX_STREAMS_UNI : QUIC_FRAME_MAX_STREAMS_BIDI,
                           dir ? QUIC_FR_MAX_STREAMS_UNI : QUIC_FR_MAX_STREAMS_BIDI, 0, &conn->max_streams[dir], 1);
        conn->max_streams_pending[dir] = 0;
    }
    if (conn->cid_frames_pending) {
        for (QuicLocalCid& l : conn->local_cids) {
            // 53 covers the largest frame: type 1, sequence 8, retire field 1, length 1, id 20 and
            // reset token 16 make 47 bytes.
            if (!l.active || !l.announce || !quic_frames_left(b) || !quic_room_for(b, 53)) continue;
            quic_wr_u8(w, QUIC_FRAME_NEW_CONNECTION_ID);
            quic_wr_varint(w, l.seq);
            // The zero is the Retire Prior To field, so the peer is not asked to give up older
            // ids.
            quic_wr_varint(w, 0);
            quic_wr_u8(w, l.cid.len);
            quic_wr_bytes(w, l.cid.id, l.cid.len);
            quic_wr_bytes(w, l.reset_token, 16);
            quic_frame_push(conn, b, QUIC_FR_NEW_CONNECTION_ID)->id = l.seq;
            l.announce = 0;
            b->ack_eliciting = 1;
        }
        for (QuicPeerCid& p : conn->peer_cids) {
            // Because the room check is strict, 8 guarantees the 9 bytes of a type byte and the
            // longest sequence varint.
            if (!p.retire || !quic_frames_left(b) || !quic_room_for(b, 8)) continue;
            quic_builder_frame(conn, b, QUIC_FRAME_RETIRE_CONNECTION_ID, QUIC_FR_RETIRE_CONNECTION_ID, p.seq, &p.seq, 1);
            p.retire = 0;
        }
        // Computed again from the flags, since some ids may not have fitted; the summary stays set
        // until they have gone out.
        conn->cid_frames_pending = (u32)quic_cid_frames_due(conn);
    }
    // 35 leaves room for the type and four varints of up to 8 bytes each.
    if (conn->af_pending && quic_frames_left(b) && quic_room_for(b, 35)) {
        u64 v[4] = {conn->af_seq, conn->af_threshold, conn->af_delay, conn->af_reorder};
        quic_builder_frame(conn, b, QUIC_FRAME_ACK_FREQUENCY, QUIC_FR_ACK_FREQUENCY, conn->af_seq, v, 4);
        conn->af_pending = 0;
    }
    // Clients do not send NEW_TOKEN. The strict test leaves three bytes beside the token, one for
    // the type and two for the length varint.
    if (conn->is_server && conn->new_token_pending && quic_frames_left(b) &&
        conn->new_token_len + 2 < quic_wr_remaining(w)) {
        quic_wr_u8(w, QUIC_FRAME_NEW_TOKEN);
        quic_wr_varint(w, conn->new_token_len);
        quic_wr_bytes(w, conn->new_token, conn->new_token_len);
        quic_frame_push(conn, b, QUIC_FR_NEW_TOKEN);
        conn->new_token_pending = 0;
        b->ack_eliciting = 1;
    }
}

// Datagrams leave in queue order and are not split: the first one that does not fit ends the loop
// and stays at the head. No frame record is pushed, so a lost packet holds nothing that names its
// datagrams.
void quic_conn_write_datagrams(QuicConn* conn, QuicBuilder* b) {
    u32 len;
    const u8* p;
    while ((p = quic_rq_peek(&conn->dgram_send, &len)) != nullptr) {
        if (quic_wr_remaining(&b->w) < 1 + quic_varint_len(len) + len) {
            b->full = 1;
            return;
        }
        quic_wr_u8(&b->w, QUIC_FRAME_DATAGRAM_LEN);
        quic_wr_varint(&b->w, len);
        quic_wr_bytes(&b->w, p, len);
        // Popped after the copy, because p points to the queue's own storage.
        quic_rq_pop(&conn->dgram_send);
        conn->datagrams_sent++;
        b->ack_eliciting = 1;
    }
}

// ---- deciding ----

int quic_conn_has_data(const QuicConn* conn) {
    // Covers the 1-RTT work apart from acknowledgements and handshake bytes, which
    // quic_conn_build_datagram asks about through quic_ack_due and quic_crypto_waiting.
    return conn->handshake_done_pending || conn->path.response_due || conn->path.challenge_due ||
           conn->max_data_pending || conn->max_streams_pending[0] || conn->max_streams_pending[1] ||
           conn->af_pending || conn->new_token_pending || conn->dgram_send.count ||
           (conn->cid_frames_pending && quic_cid_frames_due(conn)) || quic_streams_have_data(conn);
}

// Without received ranges there is nothing to acknowledge. While the pacer holds data back for a
// short wait, a merely pending ACK waits to travel with that data, but ack_now and a passed
// deadline still count. A deadline of 0 means none is set.
static int quic_ack_due(const QuicConn* conn, const QuicSpace* s) {
    return s->rx_ranges.count &&
           (s->ack_now || (s->ack_pending && !conn->pacing_limited) || (s->ack_deadline && s->ack_deadline <= conn->now));
}

// Whether the builder writes an ACK (beyond the due cases: piggybacking and refreshing).
static int quic_ack_wanted(const QuicConn* conn, u32 space, int may_send, int probe) {
    const QuicSpace* s = &conn->spaces[space];
    if (!s->rx_ranges.count) return 0;
    if (quic_ack_due(conn, s)) return 1;
    // An ACK rides along with data being sent, except in the 1-RTT space when af_received is set
    // with a threshold of 2 or more; there the checks below decide.
    if (may_send && s->eliciting_since_ack && (space != 2 || !conn->af_received || conn->ack_threshold < 2)) return 1;
    if (space != 2 || !may_send) return 0;
    int data = quic_conn_has_data(conn);
    if (probe || (s->ack_refresh_time && s->ack_refresh_time <= conn->now && data)) return 1;
    // Under the rate controller, an ACK that would fall due within the coming burst interval goes
    // out now with the data instead of later in a packet of its own.
    if (s->eliciting_since_ack && conn->cc.mode == QUIC_CC_RATE && conn->cc.burst_us && data) {
        u64 due = s->ack_deadline;
        if (conn->af_received && s->last_ack_time) {
            // The own interval is the larger of the local ACK delay and the smoothed round trip.
            // With no deadline, last_ack_time 1000, delay 25000 and round trip 40000, due is
            // 41000, and a burst_us of 2000 lets the ACK go from 39000 on.
            u64 own = conn->own_ack_delay > conn->rtt.smoothed_rtt ? conn->own_ack_delay : conn->rtt.smoothed_rtt;
            if (!due || s->last_ack_time + own < due) due = s->last_ack_time + own;
        }
        if (due && due <= conn->now + conn->cc.burst_us) return 1;
    }
    return 0;
}

// The application form of the frame exists in 1-RTT packets alone. In Initial and Handshake
// packets an application close is replaced by a transport close without the application's code or
// reason.
static void quic_write_close(QuicConn* conn, QuicBuilder* b) {
    QuicWriter* w = &b->w;
    int app = conn->close_is_app && b->space == 2;
    if (conn->close_is_app && b->space < 2) {
        // An application's reason must not be seen before the handshake authenticates the peer.
        quic_wr_u8(w, QUIC_FRAME_CONNECTION_CLOSE);
        quic_wr_varint(w, 12);
        quic_wr_varint(w, 0);
        quic_wr_varint(w, 0);
        return;
    }
    quic_wr_u8(w, app ? QUIC_FRAME_CONNECTION_CLOSE_APP : QUIC_FRAME_CONNECTION_CLOSE);
    quic_wr_varint(w, conn->close_error);
    // The application form has no frame type field, so writing it there would shift the reason
    // length.
    if (!app) quic_wr_varint(w, conn->close_frame_type);
    quic_wr_varint(w, conn->close_reason_len);
    quic_wr_bytes(w, conn->close_reason, conn->close_reason_len);
}

// ---- one packet ----

u32 quic_conn_build_packet(QuicConn* conn, u32 space, u8* out, u32 room, u32 may_send, u32 pad_to, u32 probe,
                           u32* ack_eliciting) {
    *ack_eliciting = 0;
    // The header is written straight into out, the frames behind it through a second writer, and
    // the two are sealed in place. A return of 0 means that no packet number was used and no sent
    // record was made.
    QuicSpace* s = &conn->spaces[space];
    u32 pn_len = quic_pn_length(s);
    u64 pn = s->next_pn;
    const QuicCid* dcid = quic_conn_dcid(conn);
    QuicWriter h;
    quic_wr_init(&h, out, room);
    u32 length_at = 0;
    if (space < 2) {
        // The low two bits hold the packet number length minus one, so a Handshake packet with a
        // two-byte number starts with 0xE1 before header protection.
        quic_wr_u8(&h, (space == 0 ? 0xC0 : 0xE0) | (pn_len - 1));
        quic_wr_u32(&h, QUIC_VERSION_1);
        quic_wr_u8(&h, dcid->len);
        quic_wr_bytes(&h, dcid->id, dcid->len);
        // The first active local id is the source id; the first record serves when none is active.
        const QuicCid* scid = &conn->local_cids[0].cid;
        for (const QuicLocalCid& l : conn->local_cids) {
            if (l.active) {
                scid = &l.cid;
                break;
            }
        }
        quic_wr_u8(&h, scid->len);
        quic_wr_bytes(&h, scid->id, scid->len);
        if (space == 0) {
            // The token field must be present in an Initial, so a server writes a zero length,
            // while a client repeats its token.
            u32 token_len = conn->is_server ? 0 : conn->token_len;
            quic_wr_varint(&h, token_len);
            quic_wr_bytes(&h, conn->token, token_len);
        }
        // The Length field is held open as two bytes, since its value is known only after the
        // frames and padding.
        length_at = quic_wr_offset(&h, out);
        quic_wr_u16(&h, 0);
    } else {
        quic_wr_u8(&h, 0x40 | (conn->key_phase << 2) | (pn_len - 1));
        quic_wr_bytes(&h, dcid->id, dcid->len);
    }
    u32 pn_offset = quic_wr_offset(&h, out);
    // Writes the low pn_len bytes with the highest first: number 0x1234 in two bytes gives 0x12,
    // 0x34.
    for (u32 i = pn_len; i-- > 0;) quic_wr_u8(&h, (u32)(pn >> (8 * i)));
    u32 header = quic_wr_offset(&h, out);
    // 20 bytes beyond the header leave 4 for payload beside the 16-byte tag, and keep the
    // subtraction below from wrapping.
    if (h.error || room < header + 20) return 0;

    QuicBuilder b = {};
    b.space = space;
    quic_wr_init(&b.w, out + header, room - header - QUIC_TAG_LEN);
    // Remembers where this packet's frame records begin, both for the sent record and for undoing
    // an empty packet.
    u64 frames_before = s->frames_end;
    u32 acked_frame = 0;
    if (conn->state == QUIC_CONN_CLOSING) {
        quic_write_close(conn, &b);
    } else {
        // A packet for another path, marked by probe_sending, carries no ACK.
        if (!conn->probe_sending && quic_ack_wanted(conn, space, (int)may_send, (int)probe)) {
            acked_frame = (u32)quic_conn_write_ack(conn, &b);
        }
        if (space == 2 && conn->probe_sending) {
            // 19 bytes hold the 9-byte response and still leave the 10 that the challenge check
            // below asks for.
            if (quic_wr_remaining(&b.w) >= 19) {
                quic_wr_u8(&b.w, QUIC_FRAME_PATH_RESPONSE);
                quic_wr_bytes(&b.w, conn->probe_response, 8);
                b.ack_eliciting = 1;
            }
            if (conn->probe_challenge_out && quic_room_for(&b, 9)) {
                quic_wr_u8(&b.w, QUIC_FRAME_PATH_CHALLENGE);
                quic_wr_bytes(&b.w, conn->probe_challenge, 8);
            }
        } else if (space == 2) {
            QuicPath* path = &conn->path;
            if (path->response_due && quic_room_for(&b, 9)) {
                quic_wr_u8(&b.w, QUIC_FRAME_PATH_RESPONSE);
                quic_wr_bytes(&b.w, path->response, 8);
                path->response_due = 0;
                b.ack_eliciting = 1;
            }
            if (path->challenge_due && quic_room_for(&b, 9)) {
                quic_wr_u8(&b.w, QUIC_FRAME_PATH_CHALLENGE);
                quic_wr_bytes(&b.w, path->challenge, 8);
                path->challenge_due = 0;
                b.ack_eliciting = 1;
            }
        }
        // The order is a priority: whatever is written earlier takes the room first, so handshake
        // bytes go ahead of control frames, datagrams and streams. Without may_send the packet is
        // limited to ACK, path and PING frames.
        if (may_send) {
            quic_conn_write_crypto(conn, &b);
            if (space == 2) {
                quic_conn_write_control(conn, &b);
                quic_conn_write_datagrams(conn, &b);
                quic_conn_write_streams(conn, &b);
            }
        }
        // A probe must draw an acknowledgement, so a packet that holds nothing ack-eliciting by
        // now gets a PING.
        if (probe && !b.ack_eliciting && quic_wr_remaining(&b.w)) {
            quic_wr_u8(&b.w, QUIC_FRAME_PING);
            b.ack_eliciting = 1;
        }
    }
    u32 payload = quic_wr_offset(&b.w, out + header);
    // An empty packet is normally abandoned. A pad_to from 1 to 1199 is the exception: it lets
    // quic_conn_build_datagram request a packet of pure padding to fill up a datagram.
    if (!payload && !(pad_to >= 1 && pad_to < 1200)) {
        s->frames_end = frames_before;
        return 0;
    }
    u32 padded = 0;
    u32 max_payload = room - header - QUIC_TAG_LEN;
    u32 want = payload;
    // Header protection samples 16 bytes starting 4 bytes after the start of the packet number.
    // Number and payload must therefore span 4 bytes together: a one-byte number needs 3 payload
    // bytes.
    if (want < 4 - pn_len) want = 4 - pn_len;
    // pad_to counts the finished packet, header and tag included. With a header of 30, a payload
    // of 100 and pad_to 1200, the payload grows to 1154.
    if (header + want + QUIC_TAG_LEN < pad_to) want = pad_to - header - QUIC_TAG_LEN;
    if (want > max_payload) want = max_payload;
    if (want > payload) {
        // Zero bytes are PADDING frames. Padding makes the packet count as in flight even when it
        // elicits no ACK.
        memset(out + header + payload, 0, want - payload);
        padded = 1;
        payload = want;
    }
    // Length covers the packet number, payload and tag: 2 + 1000 + 16 gives 1018.
    if (space < 2) quic_varint_put(out + length_at, pn_len + payload + QUIC_TAG_LEN, 2);
    // Sealing comes last because the header, with its final Length, is authenticated together with
    // the payload.
    quic_keys_seal_protect(&s->tx_keys, pn, out, pn_offset, pn_len, payload);
    u32 size = header + payload + QUIC_TAG_LEN;

    QuicSentPacket* p = quic_sent_push(s, conn->allocator, pn);
    p->time_sent = conn->now;
    p->size = size;
    p->ack_eliciting = (u8)b.ack_eliciting;
    // Packets sent to another path stay out of this path's bytes in flight.
    p->in_flight = (u8)((b.ack_eliciting || padded) && !conn->probe_sending);
    p->first_frame = frames_before;
    p->frame_count = (u16)b.frame_count;
    // The number advances even for a packet that only acknowledges, since a number must not be
    // used twice with the same key.
    s->next_pn++;
    if (p->in_flight) {
        quic_cc_stamp_sent(&conn->cc, p);
    } else {
        p->queue_ahead = quic_cc_queue_ahead(&conn->cc, conn->now, size);
    }
    if (b.ack_eliciting) {
        s->last_eliciting_time = conn->now;
        // The first ack-eliciting packet restarts the idle clock. While activity_restarted stays
        // set, further sends do not push it on.
        if (!conn->activity_restarted) {
            conn->last_activity = conn->now;
            conn->activity_restarted = 1;
        }
    } else if (acked_frame) {
        conn->ack_only_sent++;
    }
    conn->packets_sent++;
    *ack_eliciting = b.ack_eliciting;
    return size;
}

// ---- the datagram ----

static int quic_space_sendable(const QuicConn* conn, u32 i) {
    const QuicSpace* s = &conn->spaces[i];
    // The 1-RTT space needs no active flag; its keys decide.
    return s->tx_keys.ready && !s->discarded && (i == 2 || s->active);
}

static int quic_crypto_waiting(const QuicConn* conn, u32 i) {
    const QuicSpace* s = &conn->spaces[i];
    return s->crypto_resend.count || s->crypto_sent < conn->tls.out[i].len;
}

static void quic_sent_bytes(QuicConn* conn, u32 size) {
    // The count feeds the amplification limit, which no longer matters once the path is validated.
    if (!conn->path.validated) conn->path.bytes_sent += size;
    // Tokens may go below zero; quic_pace turns that debt into waiting time.
    conn->cc.pacer_tokens -= (i64)size;
    conn->bytes_sent += size;
}

// The pacer's verdict: 1 when sending is allowed now.
static int quic_pace(QuicConn* conn, u64 now, int probes) {
    QuicCcState* cc = &conn->cc;
    // With the window full, pacing_time stays 0, because waiting would not open the window. Probes
    // pass both this check and the pacer.
    if (cc->bytes_in_flight >= cc->cwnd && !probes) {
        conn->pacing_time = 0;
        return 0;
    }
    conn->pacing_time = 0;
    if (probes) return 1;
    i64 budget = quic_cc_pacer_tokens(cc, &conn->rtt, now);
    cc->pacer_tokens = budget;
    cc->pacer_time = now;
    if (budget >= 0) return 1;
    u64 rate = quic_cc_pacing_rate(cc, &conn->rtt);
    if (!rate) return 1;
    // The wait is the debt divided by the rate, rounded up: 3000 bytes at 1500000 per second give
    // 2000 microseconds. The 128-bit product cannot overflow.
    u64 wait = (u64)(((unsigned __int128)(u64)(-budget) * 1000000 + rate - 1) / rate);
    conn->pacing_time = now + wait;
    // For a short wait with data ready, quic_ack_due is told to hold pending ACKs back for that
    // data.
    if (wait <= conn->own_ack_delay && quic_conn_has_data(conn)) conn->pacing_limited = 1;
    return 0;
}

static u32 quic_conn_mtu_probe_at(QuicConn* conn, u8* out, u32 capacity) {
    QuicPath* path = &conn->path;
    u32 size = path->mtu_probe;
    if (capacity < size) return 0;
    u32 eliciting;
    // Room and pad_to are both the probed size, so the packet comes out at exactly that size.
    // may_send is 0, which keeps crypto, control and stream data out of a packet that may be lost
    // for its size alone.
    u32 n = quic_conn_build_packet(conn, 2, out, size, 0, size, 1, &eliciting);
    if (!n) return 0;
    QuicSpace* s = &conn->spaces[2];
    // Building advanced next_pn, so the packet just recorded is the one before it.
    QuicSentPacket* p = quic_sent_find(s, s->next_pn - 1);
    p->mtu_probe = 1;
    path->mtu_probe_inflight = 1;
    path->mtu_probe_pn = p->pn;
    quic_sent_bytes(conn, n);
    return n;
}

// Checks the capacity and nothing else about whether a probe is due. The packet is stamped with
// conn->now as the caller left it.
u32 quic_conn_mtu_probe(QuicConn* conn, u8* out, u32 capacity) {
    return quic_conn_mtu_probe_at(conn, out, capacity);
}

u32 quic_conn_build_datagram(QuicConn* conn, u64 now, u8* out, u32 capacity, OsNetAddress* dest, u32* path_id) {
    conn->now = now;
    if (conn->state >= QUIC_CONN_DRAINING) return 0;
    conn->pacing_limited = 0;
    *dest = conn->path.addr;
    *path_id = conn->path.path_id;
    QuicPath* path = &conn->path;
    // If the path to answer is the current one, the response joins the normal traffic. Otherwise
    // it gets a datagram of its own to the other address, and normal sending goes on when that
    // yields nothing.
    if (conn->probe_send_due && conn->state == QUIC_CONN_OPEN && conn->spaces[2].tx_keys.ready) {
        if (conn->probe_path_id == path->path_id && quic_path_same_address(&conn->probe_addr, &path->addr)) {
            memcpy(path->response, conn->probe_response, 8);
            path->response_due = 1;
            conn->probe_send_due = 0;
        } else {
            u32 k = quic_conn_probe_path_datagram(conn, out, capacity, dest, path_id);
            if (k) return k;
        }
    }
    u64 n = capacity;
    // The datagram is bounded by the buffer and the path MTU, or by 1200 while no MTU is known.
    if (path->mtu ? path->mtu < n : 1200 < n) n = path->mtu ? path->mtu : 1200;
    if (conn->is_server && !path->validated) {
        // An unvalidated client may be sent three times what it has sent: after 1200 bytes
        // received and 3000 sent, 600 remain. The comparison keeps the unsigned subtraction from
        // wrapping.
        u64 allowed = 3 * path->bytes_rcvd > path->bytes_sent ? 3 * path->bytes_rcvd - path->bytes_sent : 0;
        if (allowed < n) n = allowed;
    }
    if (n < 64) return 0;
    u32 total = 0;
    if (conn->state == QUIC_CONN_CLOSING) {
        if (!conn->close_send) return 0;
        conn->close_send = 0;
        // The close is repeated in each space that still has keys, since the peer may not be able
        // to read the later ones yet.
        for (u32 i = 0; i < 3; i++) {
            if (!conn->spaces[i].tx_keys.ready || conn->spaces[i].discarded || n - total < 64) continue;
            u32 eliciting;
            total += quic_conn_build_packet(conn, i, out + total, (u32)n - total, 0, 0, 0, &eliciting);
        }
        if (total) quic_sent_bytes(conn, total);
        return total;
    }
    int probes = conn->spaces[0].probes || conn->spaces[1].probes || conn->spaces[2].probes;
    int allowed = quic_pace(conn, now, probes);
    const QuicSpace* app = &conn->spaces[2];
    // An MTU probe travels alone and waits for a confirmed handshake, a willing pacer and a limit
    // n that admits its full size.
    if (allowed && !conn->pacing_limited && app->tx_keys.ready && app->rx_keys.ready && path->mtu_probe &&
        !path->mtu_probe_inflight && path->mtu_next_time <= now && conn->handshake_confirmed && n >= path->mtu_probe) {
        u32 k = quic_conn_mtu_probe_at(conn, out, capacity);
        if (k) return k;
    }
    int has[3] = {0, 0, 0};
    int last = -1;
    for (u32 i = 0; i < 3; i++) {
        const QuicSpace* s = &conn->spaces[i];
        if (!quic_space_sendable(conn, i)) continue;
        int any = quic_ack_due(conn, s) || s->probes || quic_crypto_waiting(conn, i);
        if (i == 2) {
            any = any || quic_conn_has_data(conn);
            // A client holds 1-RTT packets until its handshake is complete; a server may send them
            // earlier.
            any = any && (conn->is_server || conn->tls.complete);
        }
        if (any) {
            has[i] = 1;
            last = (int)i;
        }
    }
    // A client's datagram with an Initial is padded to 1200 bytes. A server's is padded when
    // handshake bytes or a probe will make the Initial ack-eliciting.
    int pad_initial = has[0] && n >= 1200 &&
                      (!conn->is_server || quic_crypto_waiting(conn, 0) || conn->spaces[0].probes);
    int pad_app = has[2] && n >= 1200 && (path->response_due || path->challenge_due);
    // A server's ack-eliciting Initial needs a datagram of 1200 bytes: when the amplification
    // limit leaves less, its Initial carries at most an acknowledgement.
    int initial_ack_only = conn->is_server && n < 1200;
    u32 built_space = 0, built_any = 0, initial_built = 0, initial_eliciting = 0, handshake_built = 0;
    for (u32 i = 0; i < 3; i++) {
        if (!has[i] || (i > 0 && n - total < 64)) continue;
        QuicSpace* s = &conn->spaces[i];
        // Padding goes into the last planned packet, for the whole datagram: after a 300-byte
        // Initial, the Handshake packet is padded to 900.
        u32 pad = (int)i == last && (pad_initial || pad_app) ? 1200 - total : 0;
        u32 eliciting = 0;
        // A refusal by the pacer does not skip the loop: acknowledgements can still be built, and
        // a space with probes may send data regardless.
        int may_send = allowed || s->probes, probe = s->probes != 0;
        if (i == 0 && initial_ack_only) may_send = probe = 0;
        u32 k =
            quic_conn_build_packet(conn, i, out + total, (u32)n - total, (u32)may_send, pad, (u32)probe, &eliciting);
        if (!k) continue;
        if (eliciting && s->probes) s->probes--;
        total += k;
        built_any = 1;
        built_space = i;
        if (i == 0) {
            initial_built = 1;
            initial_eliciting = eliciting;
        }
        if (i == 1) handshake_built = 1;
    }
    if (!built_any) {
        // Sending was allowed, nothing waited and less than half the window was in use, for
        // example 10000 bytes of 24000, so the window is marked as not being the limit.
        if (allowed && !quic_conn_has_data(conn) && 2 * conn->cc.bytes_in_flight < conn->cc.cwnd) {
            conn->cc.cwnd_frozen = 1;
        }
        return 0;
    }
    // The packet chosen for the padding may have come out empty and been skipped. A padding-only
    // packet in the last built space then makes up the rest: after 700 bytes it takes 500.
    if (initial_built && (!conn->is_server || initial_eliciting) && total < 1200 && n >= 1200) {
        u32 eliciting;
        total += quic_conn_build_packet(conn, built_space, out + total, (u32)n - total, 0, 1200 - total, 0, &eliciting);
    }
    // The client's first Handshake packet, even one that only acknowledges, ends the Initial space.
    if (!conn->is_server && handshake_built) quic_conn_discard_space(conn, 0);
    // The whole datagram is charged once, after its packets are built.
    quic_sent_bytes(conn, total);
    return total;
}
