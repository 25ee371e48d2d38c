// Loss recovery of a connection: the sent-packet window and frame-record ring of each space, ACK
// processing with RTT samples, loss detection and persistent congestion, probe timeouts, ACK
// scheduling and writing (with the ACK frequency and time-stamp extensions), the discarding of a
// space and the path-MTU search.
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/quic/quic_stream.h"
#include "os/os_assert.h"

// Each space keeps its sent packets in a ring by consecutive packet number, and the frames they
// carried in a second ring that a packet indexes by first_frame and frame_count. quic_conn_on_ack
// marks packets done, feeds the RTT and congestion state, then runs quic_conn_detect_loss, which
// finishes the overdue ones. Both pass the frame records to quic_conn_frame_acked or
// quic_conn_frame_lost, where a loss sets pending state instead of sending. Probe timeouts reuse
// that loss path but leave the packet outstanding. Records must be handled before
// quic_sent_compact releases them. Times are in microseconds, and a deadline of 0 means no timer.
static const u64 QUIC_NONE = ~0ull;

static u64 quic_min(u64 a, u64 b) {
    return a < b ? a : b;
}

static u64 quic_max(u64 a, u64 b) {
    return a > b ? a : b;
}

// The amount is clamped, so bytes_in_flight stops at 0 rather than wrapping round.
static void quic_flight_leave(QuicConn* conn, const QuicSentPacket* p) {
    conn->cc.bytes_in_flight -= quic_min(p->size, conn->cc.bytes_in_flight);
}

// ---- the sent window and the frame ring ----

static QuicSentPacket* quic_sent_at(QuicSpace* s, u64 i) {
    return &s->sent[(s->sent_head + i) % s->sent_cap];
}

// Records lie in packet order, so moving frames_base past the head's last record releases exactly
// that packet's frames. The window must not be empty.
static void quic_sent_drop_head(QuicSpace* s) {
    const QuicSentPacket* p = &s->sent[s->sent_head];
    s->frames_base = p->first_frame + p->frame_count;
    s->sent_head = (s->sent_head + 1) % s->sent_cap;
    s->sent_base++;
    s->sent_count--;
}

// Appends a zeroed entry for pn. The pointer holds until the next push, which may move the ring.
QuicSentPacket* quic_sent_push(QuicSpace* s, Allocator* a, u64 pn) {
    // A peer need not acknowledge packets that elicit no ACK, so an endpoint that mostly receives
    // would otherwise grow this window without end.
    while (s->sent_count >= QUIC_ACK_ONLY_KEPT && !s->sent[s->sent_head].ack_eliciting &&
           !s->sent[s->sent_head].in_flight) {
        quic_sent_drop_head(s);
    }
    // An empty window may restart at any number; otherwise pn must follow the last entry, because
    // lookups turn a number into an index by subtraction.
    if (!s->sent_count) s->sent_base = pn;
    QV_ASSERT(pn == s->sent_base + s->sent_count);
    if (s->sent_count == s->sent_cap) {
        u32 cap = s->sent_cap ? s->sent_cap * 2 : 64;
        QuicSentPacket* ring = (QuicSentPacket*)a->alloc(a->user, (u64)cap * sizeof(QuicSentPacket), 16, 0);
        // Copying in window order unrolls a wrapped ring, which is why the head can restart at
        // slot 0.
        for (u32 i = 0; i < s->sent_count; i++) ring[i] = *quic_sent_at(s, i);
        if (s->sent) a->free(a->user, s->sent);
        s->sent = ring;
        s->sent_cap = cap;
        s->sent_head = 0;
    }
    QuicSentPacket* p = quic_sent_at(s, s->sent_count++);
    memset(p, 0, sizeof *p);
    p->pn = pn;
    return p;
}

QuicSentPacket* quic_sent_find(QuicSpace* s, u64 pn) {
    // The test against sent_base comes before the subtraction, which would wrap for an older
    // number.
    if (!s->sent_count || pn < s->sent_base || pn - s->sent_base >= s->sent_count) return nullptr;
    return quic_sent_at(s, pn - s->sent_base);
}

// Drops finished packets from the front only: a done packet behind a live one stays, since the
// window must remain contiguous.
void quic_sent_compact(QuicSpace* s) {
    while (s->sent_count && s->sent[s->sent_head].done) quic_sent_drop_head(s);
    if (!s->sent_count) s->frames_base = s->frames_end;
}

// Appends a zeroed record to the packet being built and counts it there. The caller fills it in at
// once, as a later push may move the ring.
QuicFrameRecord* quic_frame_push(QuicConn* conn, QuicBuilder* b, u32 kind) {
    QuicSpace* s = &conn->spaces[b->space];
    u64 live = s->frames_end - s->frames_base;
    if (live == s->frames_cap) {
        Allocator* a = conn->allocator;
        u32 cap = s->frames_cap ? s->frames_cap * 2 : 256;
        QuicFrameRecord* ring = (QuicFrameRecord*)a->alloc(a->user, (u64)cap * sizeof(QuicFrameRecord), 16, 0);
        // Indices are running counters, so each record keeps its index and changes slot: growing
        // from 256 to 512, record 300 moves from slot 44 to slot 300.
        for (u64 i = s->frames_base; i < s->frames_end; i++) ring[i % cap] = s->frames[i % s->frames_cap];
        if (s->frames) a->free(a->user, s->frames);
        s->frames = ring;
        s->frames_cap = cap;
    }
    QuicFrameRecord* r = &s->frames[s->frames_end++ % s->frames_cap];
    memset(r, 0, sizeof *r);
    r->kind = (u8)kind;
    b->frame_count++;
    return r;
}

static const QuicFrameRecord* quic_frame_at(const QuicSpace* s, u64 i) {
    return &s->frames[i % s->frames_cap];
}

// Whether a packet is the path-MTU probe outstanding on the current path: one sent before the
// server followed its peer to another address tells nothing about the new path.
static int quic_mtu_probe_current(const QuicConn* conn, const QuicSentPacket* p) {
    return p->mtu_probe && conn->path.mtu_probe_inflight && p->pn == conn->path.mtu_probe_pn;
}

// ---- frames acknowledged and lost ----

void quic_conn_frame_acked(QuicConn* conn, u32 space, const QuicFrameRecord* r) {
    QuicSpace* s = &conn->spaces[space];
    switch (r->kind) {
        case QUIC_FR_STREAM:
        case QUIC_FR_RESET_STREAM:
            quic_stream_record_acked(conn, r);
            break;
        case QUIC_FR_CRYPTO:
            // Ranges are half-open. Removing the bytes from crypto_resend stops a retransmission
            // that was queued before this late acknowledgement.
            quic_ranges_insert(&s->crypto_acked, r->offset, r->offset + r->length);
            quic_ranges_remove(&s->crypto_resend, r->offset, r->offset + r->length);
            break;
        case QUIC_FR_RETIRE_CONNECTION_ID:
            for (QuicPeerCid& p : conn->peer_cids) {
                // The length test skips empty slots, whose zeroed seq would otherwise match id 0.
                // Clearing the slot makes it free again.
                if (p.seq == r->id && !p.in_use && p.cid.len) memset(&p, 0, sizeof p);
            }
            break;
        case QUIC_FR_ACK_FREQUENCY:
            if (r->id == conn->af_seq && conn->af_unacked) {
                // The requested delay counts only from here, because until the frame is
                // acknowledged the peer may still be using its earlier one.
                conn->peer_max_ack_delay = conn->af_delay;
                conn->af_unacked = 0;
            }
            break;
        case QUIC_FR_ACK:
            // The id is the largest number that ACK reported. The peer has now seen it, so
            // received ranges below the floor need no further reporting, which keeps rx_ranges
            // short.
            if (r->id + 1 > s->ack_floor) s->ack_floor = r->id + 1;
            quic_ranges_remove(&s->rx_ranges, 0, s->ack_floor);
            break;
        default:
            break;
    }
}

// Marks the content for sending again; nothing is written here. Kinds that fall to the default,
// ACK among them, are not repeated, as a fresh ACK replaces an old one.
void quic_conn_frame_lost(QuicConn* conn, u32 space, const QuicFrameRecord* r) {
    QuicSpace* s = &conn->spaces[space];
    switch (r->kind) {
        case QUIC_FR_STREAM:
        case QUIC_FR_MAX_STREAM_DATA:
        case QUIC_FR_RESET_STREAM:
        case QUIC_FR_STOP_SENDING:
            quic_stream_record_lost(conn, r);
            break;
        case QUIC_FR_CRYPTO:
            // Bytes that another packet already delivered are left out, and a discarded space has
            // no keys left to resend with.
            if (!s->discarded) quic_ranges_insert_minus(&s->crypto_resend, r->offset, r->offset + r->length, &s->crypto_acked);
            break;
        case QUIC_FR_MAX_DATA:
            conn->max_data_pending = 1;
            break;
        case QUIC_FR_MAX_STREAMS_BIDI:
        case QUIC_FR_MAX_STREAMS_UNI:
            conn->max_streams_pending[r->kind == QUIC_FR_MAX_STREAMS_UNI] = 1;
            break;
        case QUIC_FR_HANDSHAKE_DONE:
            conn->handshake_done_pending = 1;
            break;
        case QUIC_FR_NEW_TOKEN:
            conn->new_token_pending = 1;
            break;
        case QUIC_FR_NEW_CONNECTION_ID:
            for (QuicLocalCid& l : conn->local_cids) {
                if (l.active && l.seq == r->id) {
                    l.announce = 1;
                    conn->cid_frames_pending = 1;
                }
            }
            break;
        case QUIC_FR_RETIRE_CONNECTION_ID:
            for (QuicPeerCid& p : conn->peer_cids) {
                if (p.seq == r->id && !p.in_use && p.cid.len) {
                    p.retire = 1;
                    conn->cid_frames_pending = 1;
                }
            }
            break;
        case QUIC_FR_ACK_FREQUENCY:
            // A request with an older sequence number has been superseded, so losing it needs no
            // repeat.
            if (r->id == conn->af_seq) conn->af_pending = 1;
            break;
        default:
            break;
    }
}

static void quic_packet_frames(QuicConn* conn, u32 space, const QuicSentPacket* p, int acked) {
    QuicSpace* s = &conn->spaces[space];
    for (u64 i = p->first_frame; i < p->first_frame + p->frame_count; i++) {
        // A copy: the handlers may push frames (never in practice) but must not see a moved ring.
        QuicFrameRecord r = *quic_frame_at(s, i);
        if (acked) {
            quic_conn_frame_acked(conn, space, &r);
        } else {
            quic_conn_frame_lost(conn, space, &r);
        }
    }
}

// ---- ACK processing ----

static void quic_ack_frequency_decide(QuicConn* conn, u64 now);

// newest is set when the ACK's largest packet is newly acknowledged, and eliciting when some newly
// acknowledged packet elicited an ACK. An RTT sample needs both.
struct QuicAckWalk {
    QuicSentPacket* newest;
    u32 eliciting;
};

static void quic_ack_range(QuicConn* conn, u32 space, u64 lo, u64 hi, u64 largest, u64 now, QuicAckWalk* walk) {
    QuicSpace* s = &conn->spaces[space];
    if (!s->sent_count || hi < s->sent_base) return;
    // Clipping to the window bounds the loop by the packets still held, however wide a range the
    // peer claims.
    u64 from = quic_max(lo, s->sent_base), to = quic_min(hi, s->sent_base + s->sent_count - 1);
    for (u64 pn = from; pn <= to; pn++) {
        QuicSentPacket* p = quic_sent_at(s, pn - s->sent_base);
        // Skips repeated acknowledgements, and also packets already declared lost, so nothing is
        // counted twice.
        if (p->done) continue;
        if (pn == largest) walk->newest = p;
        if (p->in_flight) {
            // A path-MTU probe leaves the flight without being passed to quic_cc_grow.
            if (p->mtu_probe) {
                quic_flight_leave(conn, p);
            } else {
                quic_cc_grow(&conn->cc, &conn->rtt, p, now);
            }
        }
        p->done = 1;
        conn->packets_acked++;
        walk->eliciting |= p->ack_eliciting;
        quic_packet_frames(conn, space, p, 1);
        if (quic_mtu_probe_current(conn, p)) quic_mtu_probe_acked(conn);
    }
}

u32 quic_conn_on_ack(QuicConn* conn, u32 space, const QuicFrame* f, u64 now) {
    QuicSpace* s = &conn->spaces[space];
    u64 largest = f->v[0];
    // Acknowledging a number that was never sent is a protocol error, caught before any state
    // changes.
    if (largest >= s->next_pn) return QUIC_ERR_PROTOCOL_VIOLATION;
    if (s->largest_acked == QUIC_NONE || largest > s->largest_acked) s->largest_acked = largest;
    quic_cc_clear_sample(&conn->cc);
    QuicAckWalk walk = {nullptr, 0};
    // The parser checked that every range stays at or above 0.
    u64 hi = largest, lo = largest - f->v[3];
    QuicReader r = quic_rd_init(f->data, f->len);
    for (u64 i = 0;; i++) {
        quic_ack_range(conn, space, lo, hi, largest, now, &walk);
        if (i == f->v[2]) break;
        u64 gap = quic_rd_varint(&r), len = quic_rd_varint(&r);
        // The wire gap is one less than the count of missing packets. With 8 to 10 acknowledged,
        // gap 1 and length 0 give hi = 8 - 1 - 2 = 5 and lo = 5, so 6 and 7 are missing.
        hi = lo - gap - 2;
        lo = hi - len;
    }
    u64 ack_delay = 0;
    if (space == 2) {
        u64 e = conn->peer_params.ack_delay_exponent;
        // The shift saturates instead of overflowing; the minimum with latest below then brings it
        // back into range.
        ack_delay = f->v[1] > (~0ull >> e) ? ~0ull : f->v[1] << e;
    }
    // Once the handshake is confirmed a peer may not claim more delay than it promised: an
    // inflated report would otherwise pull the RTT estimate below the path's.
    u64 rtt_delay = ack_delay;
    if (space == 2 && conn->handshake_confirmed) rtt_delay = quic_min(ack_delay, quic_conn_max_ack_delay(conn));
    u64 latest = walk.newest ? now - walk.newest->time_sent : conn->rtt.latest_rtt;
    // Capping the delay at the measured round trip keeps ack_time from falling before the newest
    // packet was sent.
    u64 d = quic_min(ack_delay, latest);
    u64 ack_time = now - d;
    if (space == 2 && conn->peer_ts_present) {
        u64 t = conn->peer_ts - quic_min(d, conn->peer_ts);
        // The first stamped ACK fixes the offset between the clocks. If ack_time is 5000 and t is
        // 2000 the offset is 3000, and a later t of 2600 maps to 5600 whenever its ACK arrives,
        // which takes return-path jitter out.
        if (!conn->cc.peer_clock_set) {
            conn->cc.peer_clock_offset = ack_time - t;
            conn->cc.peer_clock_set = 1;
        }
        ack_time = t + conn->cc.peer_clock_offset;
    }
    u64 sample = 0;
    if (walk.newest && walk.eliciting) {
        quic_rtt_update(&conn->rtt, latest, rtt_delay, now);
        // The delay is subtracted unless that would go below min_rtt. With latest 50000 and
        // min_rtt 40000, a delay of 8000 gives 42000, while 12000 leaves 50000. A result of 0
        // becomes 1, as 0 stands for no sample.
        sample = latest >= conn->rtt.min_rtt + rtt_delay ? latest - rtt_delay : latest;
        if (!sample) sample = 1;
    }
    quic_cc_rate_update(&conn->cc, &conn->rtt, now, ack_time, sample, walk.newest ? walk.newest->queue_ahead : 0,
                        conn->peer_max_ack_delay);
    if (space == 2) {
        if (largest >= conn->key_update_first_pn) conn->key_update_pending = conn->key_phase_unacked = 0;
        conn->pto_count = 0;
    } else if (conn->is_server || space != 0) {
        // A client does not reset its backoff on an Initial ACK, because that does not show that
        // the server has validated its address.
        conn->pto_count = 0;
    }
    quic_conn_detect_loss(conn, space, now);
    // An acknowledged 1-RTT packet proves to the client that the server finished the handshake, so
    // the Handshake space can go without waiting for HANDSHAKE_DONE.
    if (space == 2 && !conn->is_server && !conn->handshake_confirmed && conn->tls.complete) {
        conn->handshake_confirmed = 1;
        quic_conn_discard_space(conn, 1);
    }
    if (space == 2) quic_ack_frequency_decide(conn, now);
    quic_sent_compact(s);
    return 0;
}

// ---- loss detection ----

void quic_conn_detect_loss(QuicConn* conn, u32 space, u64 now) {
    QuicSpace* s = &conn->spaces[space];
    // Cleared first, so each call leaves either no timer or the earliest time at which a remaining
    // packet becomes overdue.
    s->loss_time = 0;
    if (s->largest_acked == QUIC_NONE) return;
    const QuicRtt* rtt = &conn->rtt;
    // Nine eighths of the larger RTT, at least 1 ms: smoothed 40000 and latest 48000 give 54000.
    u64 delay = quic_max(9 * quic_max(rtt->smoothed_rtt, rtt->latest_rtt) / 8, 1000);
    u64 lost_before = now > delay ? now - delay : 0;
    // The persistent congestion period. Smoothed 40000, variance 5000 and a peer delay of 25000
    // give 3 * (40000 + 20000 + 25000) = 255000.
    u64 span = 3 * (rtt->smoothed_rtt + quic_max(4 * rtt->rtt_var, 1000) + conn->peer_max_ack_delay);
    u64 latest_lost = 0;
    int congestion = 0, persistent = 0, run = 0;
    u64 run_start = 0;
    for (u32 i = 0; i < s->sent_count; i++) {
        QuicSentPacket* p = quic_sent_at(s, i);
        if (p->pn > s->largest_acked) break;
        if (p->done) {
            // done does not tell acknowledged from lost earlier, so either ends the run. A
            // finished MTU probe does not.
            if (!p->mtu_probe) run = 0;
            continue;
        }
        // A packet survives if it is both recent and fewer than three numbers behind. With
        // largest_acked 10, packet 8 may wait while packet 7 is lost whatever its age.
        if (p->time_sent > lost_before && p->pn + 3 > s->largest_acked) {
            u64 t = p->time_sent + delay;
            if (!s->loss_time || t < s->loss_time) s->loss_time = t;
            run = 0;
            continue;
        }
        conn->packets_lost++;
        if (p->in_flight) {
            quic_flight_leave(conn, p);
            if (!p->mtu_probe) {
                if (p->time_sent >= conn->cc.loss_window_start) conn->cc.loss_lost += p->size;
                if (p->time_sent > latest_lost) latest_lost = p->time_sent;
                congestion = 1;
            }
        }
        // The run measures the send times between lost packets that elicit ACKs. Those sent before
        // the first RTT sample are left out, as the period has no measured basis for them.
        if (p->ack_eliciting && !p->mtu_probe && rtt->has_sample && p->time_sent > rtt->first_sample_time) {
            if (!run) {
                run = 1;
                run_start = p->time_sent;
            } else if (p->time_sent - run_start >= span) {
                persistent = 1;
            }
        }
        p->done = 1;
        // quic_conn_queue_probes has already requeued the frames of a probed packet, so doing it
        // here would send them once more.
        if (!p->probed) quic_packet_frames(conn, space, p, 0);
        if (quic_mtu_probe_current(conn, p)) quic_mtu_probe_lost(conn);
    }
    // One event covers the whole pass, dated by the newest lost packet, rather than one reduction
    // per packet. The collapse comes after it and so has the last word.
    if (congestion) quic_cc_congestion_event(&conn->cc, latest_lost, now);
    if (persistent) quic_cc_collapse(&conn->cc);
    quic_sent_compact(s);
}

// ---- probe timeouts ----

static int quic_space_eliciting_in_flight(const QuicSpace* s) {
    for (u32 i = 0; i < s->sent_count; i++) {
        const QuicSentPacket* p = &s->sent[(s->sent_head + i) % s->sent_cap];
        if (!p->done && p->ack_eliciting && p->in_flight) return 1;
    }
    return 0;
}

// Unlike the check above, this also counts in-flight packets that elicit no ACK.
static int quic_space_in_flight(const QuicSpace* s) {
    for (u32 i = 0; i < s->sent_count; i++) {
        const QuicSentPacket* p = &s->sent[(s->sent_head + i) % s->sent_cap];
        if (!p->done && p->in_flight) return 1;
    }
    return 0;
}

// Returns the earliest probe deadline and its space, or 0 for no timer. On a tie the lower space
// wins.
u64 quic_conn_pto_deadline(const QuicConn* conn, u32* space) {
    *space = 0;
    if (conn->state >= QUIC_CONN_CLOSING) return 0;
    // An unvalidated server may send three times what it received. At that limit a probe could not
    // leave, so no timer runs until more arrives.
    if (conn->is_server && !conn->path.validated && conn->path.bytes_sent >= 3 * conn->path.bytes_rcvd) return 0;
    // The wait doubles with each timeout, so a pto_count of 3 gives 8 times the base. The cap at
    // 20 keeps the shift in range.
    u64 backoff = 1ull << quic_min(conn->pto_count, 20);
    u64 base = conn->rtt.smoothed_rtt + quic_max(4 * conn->rtt.rtt_var, 1000);
    u64 best = 0;
    int any = 0;
    for (u32 i = 0; i < 3; i++) {
        const QuicSpace* s = &conn->spaces[i];
        int eligible = !s->discarded && (quic_space_eliciting_in_flight(s) || (i < 2 && s->crypto_resend.count));
        if (!eligible) continue;
        any = 1;
        // Application data gets no timer before confirmation, since the peer may not yet be able
        // to read it; any still records that something is outstanding.
        if (i == 2 && !conn->handshake_confirmed) continue;
        u64 add = i == 2 ? quic_conn_pto(conn) : base;
        u64 t = s->last_eliciting_time + backoff * add;
        if (!best || t < best) {
            best = t;
            *space = i;
        }
    }
    if (any) return best;
    // With nothing outstanding, an unconfirmed client keeps a timer, because the server may be
    // stuck at its sending limit until another packet reaches it.
    if (conn->is_server || conn->handshake_confirmed) return 0;
    const QuicSpace* hs = &conn->spaces[1];
    *space = hs->rx_keys.ready && hs->tx_keys.ready ? 1 : 0;
    return conn->last_activity + backoff * base;
}

// Requeues the frames of the oldest unprobed packets so that probes carry useful data. The packets
// stay outstanding and in flight, and may still be acknowledged or declared lost.
void quic_conn_queue_probes(QuicConn* conn, u32 space) {
    QuicSpace* s = &conn->spaces[space];
    u32 counted = 0;
    for (u32 i = 0; i < s->sent_count && counted < 2; i++) {
        QuicSentPacket* p = quic_sent_at(s, i);
        if (p->done || !p->ack_eliciting || p->probed) continue;
        int other = 0;
        for (u64 k = p->first_frame; k < p->first_frame + p->frame_count; k++) {
            QuicFrameRecord r = *quic_frame_at(s, k);
            // A packet whose records are all ACKs puts nothing back in the queue, so it does not
            // use up one of the two places.
            if (r.kind != QUIC_FR_ACK) other = 1;
            quic_conn_frame_lost(conn, space, &r);
        }
        // The mark makes the next timeout move on to later packets.
        p->probed = 1;
        counted += other;
    }
}

void quic_conn_on_pto(QuicConn* conn, u32 space) {
    QuicSpace* s = &conn->spaces[space];
    conn->pto_count++;
    conn->probe_timeouts++;
    if (conn->is_server || conn->handshake_confirmed || quic_space_eliciting_in_flight(s)) {
        s->probes = 2;
        quic_conn_queue_probes(conn, space);
        if (space < 2) {
            QuicSpace* other = &conn->spaces[1 - space];
            // Initial and Handshake packets are often lost together, so the sibling space gets a
            // probe too instead of waiting for its own timer.
            if (!other->discarded && quic_space_in_flight(other)) {
                other->probes = 1;
                quic_conn_queue_probes(conn, 1 - space);
            }
        }
        return;
    }
    // Here a client has nothing to repeat and probes just to give the server more sending
    // allowance. In the Initial space its whole CRYPTO data is queued from offset 0, without
    // subtracting crypto_acked.
    s->probes = 1;
    if (space == 0 && s->crypto_sent) quic_ranges_insert(&s->crypto_resend, 0, s->crypto_sent);
}

// Drops a space for good. Its packets leave the flight as neither acknowledged nor lost, so
// congestion state sees no signal. A second call does nothing.
void quic_conn_discard_space(QuicConn* conn, u32 space) {
    QuicSpace* s = &conn->spaces[space];
    if (s->discarded) return;
    for (u32 i = 0; i < s->sent_count; i++) {
        QuicSentPacket* p = quic_sent_at(s, i);
        if (!p->done && p->in_flight) quic_flight_leave(conn, p);
        // With every packet done, the compaction below empties both rings.
        p->done = 1;
    }
    quic_sent_compact(s);
    crypto_wipe(&s->rx_keys, sizeof s->rx_keys);
    crypto_wipe(&s->tx_keys, sizeof s->tx_keys);
    s->active = 0;
    s->loss_time = s->ack_deadline = 0;
    s->ack_now = s->ack_pending = 0;
    s->probes = 0;
    s->last_eliciting_time = 0;
    s->discarded = 1;
    conn->pto_count = 0;
}

// ---- ACK scheduling ----

static int quic_reordered(const QuicConn* conn, const QuicSpace* s, u64 pn) {
    u64 r = conn->reorder_threshold;
    if (r == 0) return 0;
    // A threshold of 1 reports any disorder. The last test catches a packet that fills a hole at
    // least r below the last report, such as 7 with r = 3 after reporting 10.
    if (r == 1 || s->largest_reported == QUIC_NONE || pn + r <= s->largest_reported) return 1;
    u64 from = s->largest_reported + 1 > r ? s->largest_reported - r + 1 : 0;
    u64 m = quic_ranges_skip(&s->rx_ranges, from);
    // With r = 3, a last report of 10 and 11 missing, m is 11: receiving 13 is not enough, but 14
    // is, as 14 - 11 = 3.
    return m < s->largest_rx && s->largest_rx - m >= r;
}

void quic_conn_ack_received(QuicConn* conn, u32 space, u64 pn, int in_order) {
    QuicSpace* s = &conn->spaces[space];
    u64 now = conn->now;
    s->eliciting_since_ack++;
    if (space < 2) {
        s->ack_now = 1;
        return;
    }
    if (!in_order && quic_reordered(conn, s, pn)) {
        s->ack_now = 1;
        return;
    }
    // The threshold is how many packets may go without an ACK, so a value of 1 triggers on the
    // second.
    if (s->eliciting_since_ack > conn->ack_threshold) {
        if (conn->ack_threshold < 2) {
            s->ack_now = 1;
        } else {
            s->ack_pending = 1;
        }
        return;
    }
    // After a long silence the first packet is acknowledged at once, so the sender need not wait
    // out a delay that it asked for under steady traffic.
    if (conn->af_received && s->last_ack_time &&
        s->last_ack_time + quic_max(conn->own_ack_delay, conn->rtt.smoothed_rtt) < now) {
        s->ack_now = 1;
    }
    // The oldest unreported packet sets the deadline; later ones must not push it back.
    if (!s->ack_deadline) s->ack_deadline = now + conn->own_ack_delay;
}

// ---- writing an ACK ----

// Bytes of an ACK frame (type 0x02) over the highest `n` received ranges.
static u32 quic_ack_size(const QuicRangeSet* set, u32 n, u64 delay) {
    // Must match the fields quic_conn_write_ack writes, as its fit test relies on this size. n
    // runs from 1 to the range count. For [3,6) and [8,11) the first length is 2 and the gap is 8
    // - 6 - 1 = 1.
    const u64* r = set->ranges;
    u32 top = set->count - 1;
    u32 size = 1 + quic_varint_len(r[2 * top + 1] - 1) + quic_varint_len(delay) + quic_varint_len(n - 1) +
               quic_varint_len(r[2 * top + 1] - r[2 * top] - 1);
    for (u32 k = 1; k < n; k++) {
        u32 i = top - k;
        size += quic_varint_len(r[2 * (i + 1)] - r[2 * i + 1] - 1) + quic_varint_len(r[2 * i + 1] - r[2 * i] - 1);
    }
    return size;
}

// Writes an ACK, preceded by a time stamp if both ends agreed on it, and returns 1. It returns 0
// with nothing written if there is nothing to report or no room.
int quic_conn_write_ack(QuicConn* conn, QuicBuilder* b) {
    QuicSpace* s = &conn->spaces[b->space];
    const QuicRangeSet* set = &s->rx_ranges;
    if (!set->count || b->frame_count > 23) return 0;
    u64 now = conn->now;
    // The shift by 3 encodes units of 8 microseconds, so 25000 is sent as 3125. Handshake spaces
    // send 0.
    u64 delay = b->space == 2 ? (now - s->largest_rx_time) >> 3 : 0;
    u32 stamp = 0;
    u64 ts = 0;
    if (b->space == 2 && conn->config.timestamps && (conn->peer_params.enable_timestamp & 1)) {
        ts = (now - conn->ts_origin) >> 3;
        stamp = 2 + quic_varint_len(ts);
    }
    u32 room = quic_wr_remaining(&b->w);
    if (room < stamp) return 0;
    room -= stamp;
    u32 n = 0;
    // Halves the number of ranges until the frame fits, keeping the highest. With 5 ranges it
    // tries 5, then 4, 2 and 1.
    for (u32 want = 32; want >= 1 && !n; want /= 2) {
        u32 k = want < set->count ? want : set->count;
        if (quic_ack_size(set, k, delay) <= room) n = k;
    }
    if (!n) return 0;
    if (stamp) {
        quic_wr_varint_n(&b->w, QUIC_FRAME_TIMESTAMP, 2);
        quic_wr_varint(&b->w, ts);
    }
    const u64* r = set->ranges;
    u32 top = set->count - 1;
    u64 largest = r[2 * top + 1] - 1;
    quic_wr_u8(&b->w, QUIC_FRAME_ACK);
    quic_wr_varint(&b->w, largest);
    quic_wr_varint(&b->w, delay);
    quic_wr_varint(&b->w, n - 1);
    quic_wr_varint(&b->w, r[2 * top + 1] - r[2 * top] - 1);
    for (u32 k = 1; k < n; k++) {
        u32 i = top - k;
        quic_wr_varint(&b->w, r[2 * (i + 1)] - r[2 * i + 1] - 1);
        quic_wr_varint(&b->w, r[2 * i + 1] - r[2 * i] - 1);
    }
    // Once this packet is acknowledged, the id lets quic_conn_frame_acked raise ack_floor.
    quic_frame_push(conn, b, QUIC_FR_ACK)->id = largest;
    if (b->space == 2 && largest >= conn->phase_first_rx_pn) conn->phase_rx_acked = 1;
    s->largest_reported = largest;
    s->last_ack_time = now;
    s->ack_refresh_time = now + conn->peer_max_ack_delay + conn->rtt.smoothed_rtt + 1000;
    s->ack_now = s->ack_pending = 0;
    s->ack_deadline = 0;
    s->eliciting_since_ack = 0;
    conn->acks_sent++;
    return 1;
}

// ---- ACK frequency ----

void quic_conn_ack_frequency_frame(QuicConn* conn, const QuicFrame* f) {
    // Packets can arrive out of order, so a request older than the last one applied is ignored.
    if (conn->af_received && f->v[0] < conn->af_next_seq) return;
    conn->af_received = 1;
    conn->af_next_seq = f->v[0] + 1;
    conn->own_ack_delay = f->v[2];
    // Clamping before the cast keeps a huge value from being cut to a small one.
    conn->ack_threshold = (u32)quic_min(f->v[1], 1048576);
    conn->reorder_threshold = (u32)quic_min(f->v[3], 1048576);
}

static void quic_ack_frequency_decide(QuicConn* conn, u64 now) {
    const QuicTransportParams* p = &conn->peer_params;
    const QuicCcState* cc = &conn->cc;
    u64 srtt = conn->rtt.smoothed_rtt;
    if (!conn->peer_params_applied || !p->has_min_ack_delay || !conn->handshake_confirmed ||
        conn->state != QUIC_CONN_OPEN || !conn->rtt.has_sample) {
        return;
    }
    // At most one new request per round trip, so the previous one has time to take effect.
    if (conn->af_active && now < conn->af_time + srtt) return;
    u64 f = 2;
    if (cc->mode == QUIC_CC_RATE || cc->cwnd >= cc->ssthresh) {
        u64 n = cc->cwnd / (cc->datagram_size ? cc->datagram_size : 1200);
        // Asks for about four ACKs per window: 24 datagrams give 6, 60 give the cap of 10, and 5
        // give the floor of 2. Below ssthresh f stays at 2, because growth there depends on
        // frequent ACKs.
        f = quic_max(2, n < 40 ? n / 4 : 10);
    }
    u64 peer_delay = p->max_ack_delay * 1000;
    u64 j = quic_max(quic_min(srtt, peer_delay), p->min_ack_delay);
    if (cc->mode == QUIC_CC_RATE && cc->burst_us && peer_delay > 25000) {
        j = quic_max(peer_delay, p->min_ack_delay);
        // Rounds up the bursts that fit in the delay and adds one. A delay of 40000 with bursts of
        // 10000 gives 4 + 1 = 5, so the timer normally acts before the count.
        f = quic_max(2, (j + cc->burst_us - 1) / cc->burst_us + 1);
    }
    if (conn->af_active) {
        u64 diff = conn->af_delay > j ? conn->af_delay - j : j - conn->af_delay;
        // Small changes are not worth a frame. With 20000 in force, 24000 is ignored as 4 * 4000 <
        // 20000, while 25000 is sent.
        if (f == (u64)conn->af_threshold + 1 && conn->af_reorder == 3 && 4 * diff < conn->af_delay) return;
        conn->af_seq++;
    }
    conn->af_active = 1;
    // The wire value counts packets that may pass without an ACK, one less than the packets per
    // ACK.
    conn->af_threshold = (u32)(f - 1);
    conn->af_reorder = 3;
    conn->af_delay = j;
    conn->af_time = now;
    conn->af_unacked = 1;
    conn->af_pending = 1;
}

// ---- path-MTU search ----

static void quic_mtu_next(QuicPath* path, u64 now) {
    if (path->mtu + 1 < path->mtu_limit) {
        path->mtu_fails = 0;
        // Bisects between the proven size and the highest still possible: 1200 and 1500 give 1350,
        // and if that is acknowledged the next is 1425. A probe size of 0 ends the search.
        path->mtu_probe = path->mtu + (path->mtu_limit - path->mtu + 1) / 2;
        path->mtu_next_time = now;
    } else {
        path->mtu_probe = 0;
    }
}

void quic_mtu_start(QuicConn* conn) {
    quic_mtu_next(&conn->path, conn->now);
}

void quic_mtu_probe_acked(QuicConn* conn) {
    QuicPath* path = &conn->path;
    path->mtu_probe_inflight = 0;
    if (path->mtu_probe > path->mtu) {
        path->mtu = path->mtu_probe;
        quic_cc_set_datagram_size(&conn->cc, path->mtu_probe);
    }
    quic_mtu_next(path, conn->now);
}

void quic_mtu_probe_lost(QuicConn* conn) {
    QuicPath* path = &conn->path;
    path->mtu_probe_inflight = 0;
    // A single loss may be ordinary congestion, so a size is ruled out after three failures and
    // retried until then.
    if (++path->mtu_fails >= 3) {
        u32 old = path->mtu_probe;
        path->mtu_limit = old - 1;
        if (path->mtu + 1 >= path->mtu_limit) {
            path->mtu_probe = 0;
            return;
        }
        path->mtu_fails = 0;
        // The midpoint of the reduced interval: after 1350 fails with 1200 proven, the limit is
        // 1349 and the next probe 1275.
        path->mtu_probe = path->mtu + (old - path->mtu) / 2;
    }
    path->mtu_next_time = conn->now;
}
