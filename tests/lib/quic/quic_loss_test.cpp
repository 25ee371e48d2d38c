// Loss recovery on a real connection after a handshake in memory: sent records are pushed as the
// packet builder would, ACK frames are written as bytes and parsed back before they are applied.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "quic_conn_test_util.h"

namespace {

// An ACK frame over [lo, hi] pairs given highest first, as the peer would write it.
struct LossAck {
    // The range pairs after the first stay encoded in the parsed frame (`data` and `len`), so the
    // encoded bytes are kept beside it for as long as the frame is used.
    std::vector<u8> bytes;
    QuicFrame frame = {};
    // `ranges` must not be empty, since the first pair is read unconditionally. Bounds are
    // inclusive, and `delay` is the raw wire value, so a caller holding microseconds shifts by the
    // ACK delay exponent first.
    LossAck(const std::vector<std::pair<u64, u64>>& ranges, u64 delay = 0) {
        bytes.resize(512);
        QuicWriter w;
        quic_wr_init(&w, bytes.data(), (u32)bytes.size());
        quic_wr_u8(&w, QUIC_FRAME_ACK);
        quic_wr_varint(&w, ranges[0].second);
        quic_wr_varint(&w, delay);
        quic_wr_varint(&w, ranges.size() - 1);
        quic_wr_varint(&w, ranges[0].second - ranges[0].first);
        for (size_t i = 1; i < ranges.size(); i++) {
            // The wire gap is one less than the number of missing packets. For {9,9} then {5,5},
            // packets 6 to 8 are missing and the gap is 9 - 5 - 2 = 2. Adjacent or overlapping
            // ranges would wrap below zero, so the caller must merge them beforehand.
            quic_wr_varint(&w, ranges[i - 1].first - ranges[i].second - 2);
            quic_wr_varint(&w, ranges[i].second - ranges[i].first);
        }
        // Cut to the written length because some tests send these bytes as a packet's payload,
        // where the unused part of the 512 bytes would go along.
        bytes.resize(quic_wr_offset(&w, bytes.data()));
        QuicReader r = quic_rd_init(bytes.data(), (u32)bytes.size());
        // EXPECT rather than ASSERT: the fatal form returns from the function, which a constructor
        // does not allow.
        EXPECT_EQ(quic_frame_parse(&r, &frame), 0u);
    }
};

// Records a sent ack-eliciting packet of `size` bytes at `time` with optional frame records.
QuicSentPacket* loss_sent(QuicConn* c, u32 space, u64 time, u32 size = 1200,
                          std::vector<QuicFrameRecord> frames = {}) {
    QuicSpace* s = &c->spaces[space];
    QuicBuilder b = {};
    b.space = space;
    u64 first = s->frames_end;
    // The records go into the space's frame ring before the packet exists. The packet then refers
    // to them by `first`, taken before the pushes, and by the count the builder gathered.
    for (const QuicFrameRecord& f : frames) *quic_frame_push(c, &b, f.kind) = f;
    QuicSentPacket* p = quic_sent_push(s, c->allocator, s->next_pn++);
    p->time_sent = time;
    p->size = size;
    p->ack_eliciting = 1;
    p->in_flight = 1;
    p->first_frame = first;
    p->frame_count = (u16)b.frame_count;
    // Needs `size` set already: this call adds the packet to `bytes_in_flight`, which is why six
    // default packets give 7200. A test that later clears `in_flight` has to take the size off
    // again itself.
    quic_cc_stamp_sent(&c->cc, p);
    s->last_eliciting_time = time;
    // Callers adjust the returned record before pushing another one.
    return p;
}

// A client after the handshake with an empty application window starting at packet 5.
struct LossFixture {
    ConnPair pair;
    QuicConn* c = nullptr;
    LossFixture() {
        pair.handshake();
        c = pair.client;
        c->handshake_confirmed = 1;
        // Fixes the numbering the tests rely on: the first record pushed is packet 5, the next 6,
        // and so on.
        c->spaces[2].next_pn = 5;
        // What the handshake left in flight is cleared so that tests can compare exact byte
        // counts.
        c->cc.bytes_in_flight = 0;
    }
};

}  // namespace

TEST(QuicLoss, packet_threshold_time_threshold_and_the_delay_floor) {
    LossFixture f;
    QuicConn* c = f.c;
    u64 t = f.pair.now;
    // All six share one send time, so the packet threshold and the time threshold can be told
    // apart by number alone.
    for (int i = 0; i < 6; i++) loss_sent(c, 2, t);  // packets 5..10
    EXPECT_EQ(c->cc.bytes_in_flight, 7200u);
    LossAck ack({{10, 10}});
    ASSERT_EQ(quic_conn_on_ack(c, 2, &ack.frame, t + 8000), 0u);
    // 5, 6 and 7 are three or more below the largest; 8 and 9 wait 9/8 of the 8 ms RTT.
    EXPECT_EQ(c->packets_lost, 3u);
    EXPECT_EQ(c->packets_acked, 1u);
    EXPECT_EQ(c->rtt.latest_rtt, 8000u);
    // The time threshold runs from the send time: 8000 * 9 / 8 = 9000 after t.
    EXPECT_EQ(c->spaces[2].loss_time, t + 9000);
    // Six packets less three lost and one acknowledged leave 8 and 9, 2 * 1200 bytes.
    EXPECT_EQ(c->cc.bytes_in_flight, 2400u);
    // Packet 10 is finished too but sits behind 8 and 9, so the head stops at 8.
    EXPECT_EQ(c->spaces[2].sent_base, 8u) << "lost and acknowledged records leave the window head";
    // The deadline is inclusive: at exactly `loss_time` both waiting packets are lost, and the
    // window then empties past packet 10 as well.
    quic_conn_on_timeout(c, t + 9000);
    EXPECT_EQ(c->packets_lost, 5u);
    EXPECT_EQ(c->spaces[2].sent_count, 0u);
    EXPECT_EQ(c->cc.bytes_in_flight, 0u);

    // An RTT of 800 us would give 900 us; the floor is 1 ms.
    loss_sent(c, 2, t + 10000);  // 11
    // Marking the record by hand avoids an RTT sample, which would overwrite the 800 us set below.
    loss_sent(c, 2, t + 10000)->done = 1;  // 12, as if acknowledged
    c->rtt.smoothed_rtt = c->rtt.latest_rtt = 800;
    // Packet 11 is only one below the largest acknowledged, so the packet threshold stays out of
    // it and time alone decides.
    c->spaces[2].largest_acked = 12;
    // 950 us after sending lies between the unfloored 900 us and the 1 ms floor, so a loss here
    // would mean the floor was ignored.
    quic_conn_detect_loss(c, 2, t + 10950);
    EXPECT_EQ(c->spaces[2].loss_time, t + 11000);
    EXPECT_EQ(c->packets_lost, 5u);
    quic_conn_detect_loss(c, 2, t + 11000);
    EXPECT_EQ(c->packets_lost, 6u);
}

TEST(QuicLoss, acknowledged_and_lost_frames_move_between_the_crypto_and_ack_ranges) {
    LossFixture f;
    QuicConn* c = f.c;
    QuicSpace* s = &c->spaces[2];
    u64 t = f.pair.now;
    // For CRYPTO records the third value is the length and the last the offset, so these cover
    // bytes 0 to 99 and 100 to 199. For an ACK record the fourth value is the largest packet
    // number it reported.
    QuicFrameRecord crypto_a = {QUIC_FR_CRYPTO, 0, 100, 0, 0}, crypto_b = {QUIC_FR_CRYPTO, 0, 100, 0, 100};
    QuicFrameRecord ack_rec = {QUIC_FR_ACK, 0, 0, 40, 0};
    loss_sent(c, 2, t, 1200, {crypto_a, ack_rec});  // 5
    loss_sent(c, 2, t, 1200, {crypto_b});           // 6
    for (int i = 0; i < 3; i++) loss_sent(c, 2, t);  // 7..9
    quic_ranges_insert(&s->rx_ranges, 0, 10);
    // Ends at 41, exclusive, exactly where the floor will land. This range must vanish whole while
    // 45 to 49 survives.
    quic_ranges_insert(&s->rx_ranges, 20, 41);
    quic_ranges_insert(&s->rx_ranges, 45, 50);
    // Leaves 6, 7 and 8 unacknowledged; 7 and 8 are within three of the largest and stay
    // outstanding.
    LossAck ack({{9, 9}, {5, 5}});
    ASSERT_EQ(quic_conn_on_ack(c, 2, &ack.frame, t + 5000), 0u);
    // Packet 5 acknowledged: its CRYPTO range is acknowledged and its ACK of 40 sets the floor.
    EXPECT_EQ(s->crypto_acked.count, 1u);
    EXPECT_EQ(s->crypto_acked.ranges[1], 100u);
    EXPECT_EQ(s->ack_floor, 41u);
    ASSERT_EQ(s->rx_ranges.count, 1u);
    EXPECT_EQ(s->rx_ranges.ranges[0], 45u);
    // Packet 6 lost (9 >= 6 + 3): its range goes to resend.
    ASSERT_EQ(s->crypto_resend.count, 1u);
    EXPECT_EQ(s->crypto_resend.ranges[0], 100u);
    EXPECT_EQ(s->crypto_resend.ranges[1], 200u);
    // A loss of bytes that are partly acknowledged resends only the rest.
    QuicFrameRecord overlap = {QUIC_FR_CRYPTO, 0, 300, 0, 0};
    // Empties the resend set so the next check sees only what `quic_conn_frame_lost` adds. Bytes 0
    // to 99 are still in `crypto_acked`, so of the lost 0 to 299 only 100 to 299 should return.
    quic_ranges_remove(&s->crypto_resend, 0, 1000);
    quic_conn_frame_lost(c, 2, &overlap);
    ASSERT_EQ(s->crypto_resend.count, 1u);
    EXPECT_EQ(s->crypto_resend.ranges[0], 100u);
    EXPECT_EQ(s->crypto_resend.ranges[1], 300u);
    // An ACK of a packet never sent closes with PROTOCOL_VIOLATION.
    LossAck bad({{s->next_pn, s->next_pn}});
    EXPECT_EQ(quic_conn_on_ack(c, 2, &bad.frame, t + 6000), (u32)QUIC_ERR_PROTOCOL_VIOLATION);
}

TEST(QuicLoss, persistent_congestion_collapses_the_window_in_window_modes) {
    for (u32 mode : {(u32)QUIC_CC_CUBIC, (u32)QUIC_CC_HALVING}) {
        SCOPED_TRACE(mode);
        LossFixture f;
        QuicConn* c = f.c;
        quic_conn_set_cc(c, mode, 0, 0);
        c->cc.cwnd = 40 * 1200;
        u64 t = f.pair.now;
        c->rtt.has_sample = 1;
        // Just before the first send, so both lost packets were sent after an RTT sample existed;
        // losses from before the first sample do not count towards persistent congestion.
        c->rtt.first_sample_time = t - 1;
        c->rtt.smoothed_rtt = c->rtt.latest_rtt = c->rtt.min_rtt = 10000;
        c->rtt.rtt_var = 5000;
        // Three probe timeouts: smoothed RTT 10000, four times the variance 5000, and the peer's
        // maximum ACK delay. With a 25 ms maximum this would be 3 * 55000 = 165000 us.
        u64 span = 3 * (10000 + 20000 + c->peer_max_ack_delay);
        loss_sent(c, 2, t);                                   // 5 starts the run
        for (int i = 0; i < 4; i++) loss_sent(c, 2, t + span);  // 6 ends it a full span later; 7..9
        // Acknowledging 9 makes 5 and 6 lost by number (9 - 3 = 6). They were sent exactly one
        // span apart with nothing acknowledged between them, and 7 and 8 stay outstanding.
        LossAck ack({{9, 9}});
        ASSERT_EQ(quic_conn_on_ack(c, 2, &ack.frame, t + span + 10000), 0u);
        EXPECT_EQ(c->packets_lost, 2u);
        EXPECT_EQ(c->cc.cwnd, 2u * c->cc.datagram_size);
    }
    // Two losses inside one span are an ordinary congestion event.
    LossFixture f;
    // The same two losses by number, but all packets are sent at t, so the lost run has no length.
    // The window must shrink from 40 datagrams without falling to the minimum of two.
    QuicConn* c = f.c;
    c->cc.cwnd = 40 * 1200;
    u64 t = f.pair.now;
    c->rtt.has_sample = 1;
    c->rtt.first_sample_time = t - 1;
    c->rtt.smoothed_rtt = c->rtt.latest_rtt = c->rtt.min_rtt = 10000;
    for (int i = 0; i < 5; i++) loss_sent(c, 2, t);
    LossAck ack({{9, 9}});
    ASSERT_EQ(quic_conn_on_ack(c, 2, &ack.frame, t + 10000), 0u);
    EXPECT_EQ(c->packets_lost, 2u);
    EXPECT_GT(c->cc.cwnd, 2u * c->cc.datagram_size);
    EXPECT_LT(c->cc.cwnd, 40u * 1200);
}

TEST(QuicLoss, reported_ack_delay_counts_at_most_the_peer_maximum_once_confirmed) {
    // 150 ms RTT sample over a 20 ms minimum, the peer's maximum 25 ms.
    struct Case {
        const char* what;
        u64 reported_us;
        u32 confirmed;
        // The sample after the delay is taken off: 150000 - 10000, 150000 - 25000 and 150000 -
        // 100000. Each result stays above the 20 ms minimum RTT, so that limit does not interfere.
        u64 adjusted_us;
    };
    const Case cases[] = {
        {"a delay within the maximum is taken off whole", 10000, 1, 140000},
        {"a delay past the maximum counts as the maximum", 100000, 1, 125000},
        {"before confirmation the reported delay stands", 100000, 0, 50000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LossFixture f;
        QuicConn* c = f.c;
        c->handshake_confirmed = k.confirmed;
        c->peer_max_ack_delay = 25000;
        u64 t = f.pair.now;
        // With an earlier sample present the new one is averaged in; a first sample would replace
        // the smoothed value outright.
        c->rtt.has_sample = 1;
        c->rtt.min_rtt = 20000;
        c->rtt.smoothed_rtt = 100000;
        c->rtt.rtt_var = 10000;
        loss_sent(c, 2, t);
        // The frame carries the delay in units of 2^exponent microseconds. At exponent 3, 10000
        // becomes 1250 and decodes back without rounding.
        LossAck ack({{5, 5}}, k.reported_us >> c->peer_params.ack_delay_exponent);
        ASSERT_EQ(quic_conn_on_ack(c, 2, &ack.frame, t + 150000), 0u);
        EXPECT_EQ(c->rtt.latest_rtt, 150000u);
        // New samples weigh one eighth: an adjusted 140000 gives (700000 + 140000) / 8 = 105000.
        // `latest_rtt` keeps the unadjusted sample.
        EXPECT_EQ(c->rtt.smoothed_rtt, (7 * 100000 + k.adjusted_us) / 8);
    }
}

TEST(QuicLoss, probe_timeouts_back_off_to_a_ceiling_and_queue_probes) {
    LossFixture f;
    QuicConn* c = f.c;
    QuicSpace* s = &c->spaces[2];
    u64 t = f.pair.now;
    QuicFrameRecord crypto = {QUIC_FR_CRYPTO, 0, 50, 0, 0};
    loss_sent(c, 2, t, 1200, {crypto});
    // Not a valid space, so the check for 2 below shows that the call wrote it.
    u32 space = 9;
    u64 pto = c->rtt.smoothed_rtt + std::max<u64>(4 * c->rtt.rtt_var, 1000) + c->peer_max_ack_delay;
    c->pto_count = 0;
    EXPECT_EQ(quic_conn_pto_deadline(c, &space), t + pto);
    EXPECT_EQ(space, 2u);
    c->pto_count = 20;
    u64 at20 = quic_conn_pto_deadline(c, &space);
    EXPECT_EQ(at20, t + (1ull << 20) * pto);
    // The doubling stops at 20, so a count of 21 must give the same deadline and the shift cannot
    // grow without limit.
    c->pto_count = 21;
    EXPECT_EQ(quic_conn_pto_deadline(c, &space), at20);
    c->pto_count = 0;
    // Firing at exactly the deadline asks for two probes, marks the oldest packet as probed and
    // queues its CRYPTO bytes again while the packet stays outstanding.
    quic_conn_on_timeout(c, t + pto);
    EXPECT_EQ(c->pto_count, 1u);
    EXPECT_EQ(s->probes, 2u);
    EXPECT_EQ(s->sent[s->sent_head].probed, 1u);
    ASSERT_EQ(s->crypto_resend.count, 1u) << "the probe requeued the packet's frames";
    // A probed packet later declared lost does not queue its frames twice.
    quic_ranges_remove(&s->crypto_resend, 0, 100);
    loss_sent(c, 2, t + pto);
    loss_sent(c, 2, t + pto);
    loss_sent(c, 2, t + pto);
    // Packets 6 to 8 were just pushed, so acknowledging 8 makes the probed packet 5 lost by number
    // (8 >= 5 + 3). 6 and 7 are only 2 ms old and stay.
    LossAck ack({{8, 8}});
    ASSERT_EQ(quic_conn_on_ack(c, 2, &ack.frame, t + pto + 2000), 0u);
    EXPECT_EQ(c->packets_lost, 1u);
    EXPECT_EQ(s->crypto_resend.count, 0u);
    EXPECT_EQ(c->pto_count, 0u);
}

// A client cannot tell from an Initial acknowledgement that the server has validated its address,
// so it keeps backing off; a server has no such doubt.
TEST(QuicLoss, an_initial_ack_resets_the_probe_count_of_a_server_only) {
    ConnPair p;
    p.start();
    for (QuicConn* c : {p.client, p.server}) {
        SCOPED_TRACE(c->is_server);
        QuicSpace* s = &c->spaces[0];
        loss_sent(c, 0, p.now);
        c->pto_count = 3;
        // Starting the connection may already have used packet numbers in this space, so the
        // number is taken from the record just pushed.
        u64 pn = s->next_pn - 1;
        LossAck ack({{pn, pn}});
        ASSERT_EQ(quic_conn_on_ack(c, 0, &ack.frame, p.now + 1000), 0u);
        EXPECT_EQ(c->pto_count, c->is_server ? 0u : 3u);
    }
}

TEST(QuicLoss, ack_scheduling_follows_thresholds_and_reordering) {
    struct Case {
        const char* what;
        u32 ack_threshold, reorder_threshold;
        u64 largest_reported;      // all ones: no ACK sent yet
        std::vector<u64> packets;  // received in this order
        u32 ack_now, ack_pending;
    };
    // Passing `ack_threshold` has two outcomes: two packets at threshold 1 set `ack_now`, while
    // three at threshold 2 set `ack_pending`. The rows with threshold 9 stay below it, so only
    // reordering can trigger an ACK there. For a report of 0 and threshold 3, packet 3 is two past
    // the missing 1 and waits, while packet 4 is three past it and asks.
    const Case cases[] = {
        {"one packet waits for the delay", 1, 1, ~0ull, {0}, 0, 0},
        {"the second is acknowledged at once", 1, 1, ~0ull, {0, 1}, 1, 0},
        {"a first packet after a gap waits like any first", 1, 1, ~0ull, {1}, 0, 0},
        {"a gap with threshold 1 asks at once", 1, 1, ~0ull, {0, 2}, 1, 0},
        {"threshold 0 never asks for reordering", 9, 0, ~0ull, {0, 5}, 0, 0},
        {"with nothing reported any gap asks", 9, 3, ~0ull, {0, 3}, 1, 0},
        {"threshold 3 tolerates a gap of 2 past the last report", 9, 3, 0, {0, 3}, 0, 0},
        {"threshold 3 asks for a gap of 3", 9, 3, 0, {0, 4}, 1, 0},
        {"a late packet below the last report minus 3 asks", 9, 3, 10, {12, 6}, 1, 0},
        {"a larger threshold defers to the pending flag", 2, 0, ~0ull, {0, 1, 2}, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LossFixture f;
        QuicConn* c = f.c;
        QuicSpace* s = &c->spaces[2];
        // The handshake already received packets in this space. Everything down to the received
        // ranges is reset so that each row starts as if nothing had arrived.
        s->ack_now = s->ack_pending = 0;
        s->ack_deadline = 0;
        s->eliciting_since_ack = 0;
        s->largest_rx = ~0ull;
        quic_ranges_free(&s->rx_ranges);
        c->ack_threshold = k.ack_threshold;
        c->reorder_threshold = k.reorder_threshold;
        s->largest_reported = k.largest_reported;
        for (u64 pn : k.packets) {
            // Must be worked out before `largest_rx` moves, or each new highest packet would be
            // compared with itself.
            int in_order = s->largest_rx == ~0ull || pn == s->largest_rx + 1;
            if (s->largest_rx == ~0ull || pn > s->largest_rx) s->largest_rx = pn;
            quic_ranges_insert(&s->rx_ranges, pn, pn + 1);
            quic_conn_ack_received(c, 2, pn, in_order);
        }
        EXPECT_EQ(s->ack_now, k.ack_now);
        EXPECT_EQ(s->ack_pending, k.ack_pending);
        // With neither flag raised the packets rely on the delay timer, which must be armed from
        // the current time.
        if (!k.ack_now && !k.ack_pending) {
            EXPECT_EQ(s->ack_deadline, c->now + c->own_ack_delay);
        }
    }
}

TEST(QuicLoss, written_acks_keep_the_newest_ranges_that_fit_and_parse_back) {
    struct Case {
        u32 room, ranges_written;
    };
    // Sizes explain the counts. Type, largest (2 bytes), delay (2), count and first length take 7
    // bytes, and each further range takes 2. So 32 ranges need 69 bytes, 16 need 37, 4 need 13 and
    // 2 need 9. Room for 60 could hold 27, yet 16 is expected, which matches halving the count
    // from 32 until it fits.
    const Case cases[] = {{2000, 32}, {60, 16}, {10, 2}, {8, 1}, {5, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.room);
        LossFixture f;
        QuicConn* c = f.c;
        // Otherwise a TIMESTAMP frame could come before the ACK and use part of the room.
        c->config.timestamps = 0;
        QuicSpace* s = &c->spaces[2];
        quic_ranges_free(&s->rx_ranges);
        s->rx_ranges.limit = 0;
        // Forty separate ranges of three packets, more than the 32 an ACK may carry. The newest is
        // 390 to 392, hence the largest of 392 and first length of 2 checked below.
        for (u64 i = 0; i < 40; i++) quic_ranges_insert(&s->rx_ranges, 10 * i, 10 * i + 3);
        s->largest_rx_time = c->now - 800;
        std::vector<u8> buf(k.room);
        QuicBuilder b = {};
        b.space = 2;
        quic_wr_init(&b.w, buf.data(), k.room);
        int wrote = quic_conn_write_ack(c, &b);
        ASSERT_EQ(wrote, k.ranges_written ? 1 : 0);
        if (!wrote) continue;
        QuicReader r = quic_rd_init(buf.data(), quic_wr_offset(&b.w, buf.data()));
        QuicFrame ack;
        ASSERT_EQ(quic_frame_parse(&r, &ack), 0u);
        EXPECT_EQ(ack.v[0], 392u);
        EXPECT_EQ(ack.v[1], 100u) << "800 us at exponent 3";
        EXPECT_EQ(ack.v[2] + 1, k.ranges_written);
        EXPECT_EQ(ack.v[3], 2u);
        EXPECT_EQ(s->largest_reported, 392u);
        EXPECT_EQ(b.frame_count, 1u);
        // The frame ring is indexed modulo its capacity. The stored id is what later lets an
        // acknowledgement of this packet raise the ACK floor to 393.
        EXPECT_EQ(s->frames[(s->frames_end - 1) % s->frames_cap].id, 392u);
        // The lowest range written decodes to its true bounds.
        u64 lo = ack.v[0] - ack.v[3];
        QuicReader pairs = quic_rd_init(ack.data, ack.len);
        for (u64 i = 0; i < ack.v[2]; i++) {
            // The two reads run left to right, matching the wire order of gap then length.
            u64 gap = quic_rd_varint(&pairs), len = quic_rd_varint(&pairs);
            // From 390, a gap of 6 and length of 2 give 390 - 6 - 2 - 2 = 380, the start of the
            // next lower range.
            lo = lo - gap - 2 - len;
        }
        EXPECT_EQ(lo, 10 * (40 - k.ranges_written));
    }
}

TEST(QuicLoss, timestamps_precede_the_ack_and_set_the_peer_clock) {
    LossFixture f;
    QuicConn* c = f.c;
    QuicConn* server = f.pair.server;
    ASSERT_EQ(c->peer_params.enable_timestamp & 1, 1u);
    QuicSpace* s = &c->spaces[2];
    quic_ranges_insert(&s->rx_ranges, 0, 1);
    s->largest_rx_time = c->now;
    std::vector<u8> buf(100);
    QuicBuilder b = {};
    b.space = 2;
    quic_wr_init(&b.w, buf.data(), 100);
    ASSERT_EQ(quic_conn_write_ack(c, &b), 1);
    QuicReader r = quic_rd_init(buf.data(), quic_wr_offset(&b.w, buf.data()));
    QuicFrame ts, ack;
    ASSERT_EQ(quic_frame_parse(&r, &ts), 0u);
    EXPECT_EQ(ts.type, (u64)QUIC_FRAME_TIMESTAMP);
    // The stamp counts from the connection's own origin in units of 8 us.
    EXPECT_EQ(ts.v[0], (c->now - c->ts_origin) >> 3);
    ASSERT_EQ(quic_frame_parse(&r, &ack), 0u);
    EXPECT_EQ(ack.type, (u64)QUIC_FRAME_ACK);
    // The server reads a stamp of 5000 us with its ACK: the first sets the peer clock offset.
    u64 t = f.pair.now;
    loss_sent(server, 2, t);
    // Sets the state a received stamp would leave, so the ACK can be applied without sending a
    // packet.
    server->peer_ts = 5000;
    server->peer_ts_present = 1;
    u64 pn = server->spaces[2].next_pn - 1;
    LossAck a({{pn, pn}});
    ASSERT_EQ(quic_conn_on_ack(server, 2, &a.frame, t + 4000), 0u);
    EXPECT_EQ(server->cc.peer_clock_set, 1u);
    // The offset is local arrival time minus the peer's stamp, here t - 1000.
    EXPECT_EQ(server->cc.peer_clock_offset, t + 4000 - 5000);
}

TEST(QuicLoss, mtu_search_halves_after_three_losses_and_grows_on_acks) {
    LossFixture f;
    QuicConn* c = f.c;
    QuicPath* path = &c->path;
    path->mtu = 1200;
    path->mtu_limit = 1452;
    quic_mtu_start(c);
    // The probe is the midpoint rounded up: 1200 + (1452 - 1200 + 1) / 2 = 1326.
    EXPECT_EQ(path->mtu_probe, 1326u);
    for (int i = 0; i < 3; i++) quic_mtu_probe_lost(c);
    // Three losses rule the size out, so the limit drops to one below it and the search continues
    // at 1200 + (1325 - 1200 + 1) / 2 = 1263.
    EXPECT_EQ(path->mtu_limit, 1325u);
    EXPECT_EQ(path->mtu_probe, 1263u);
    c->cc.cwnd = 12000;
    quic_mtu_probe_acked(c);
    EXPECT_EQ(path->mtu, 1263u);
    EXPECT_EQ(c->cc.datagram_size, 1263u);
    // The window keeps its count of ten datagrams, so its bytes grow with the datagram size.
    EXPECT_EQ(c->cc.cwnd, 10u * 1263);
    EXPECT_EQ(path->mtu_probe, 1263u + (1325 - 1263 + 1) / 2);
    // A probe's acknowledgement does not grow the window and its loss is no congestion event.
    QuicSentPacket* p = loss_sent(c, 2, f.pair.now, 1294);
    p->mtu_probe = 1;
    path->mtu_probe_inflight = 1;  // as the probe sender marks it
    path->mtu_probe_pn = p->pn;
    loss_sent(c, 2, f.pair.now);
    u64 cwnd = c->cc.cwnd;
    LossAck ack({{5, 6}});
    ASSERT_EQ(quic_conn_on_ack(c, 2, &ack.frame, f.pair.now + 3000), 0u);
    EXPECT_EQ(path->mtu, 1294u);
    EXPECT_GE(c->cc.cwnd, cwnd);
}

TEST(QuicLoss, discarding_a_space_releases_its_flight_once) {
    ConnPair p;
    p.start();
    QuicConn* c = p.client;
    loss_sent(c, 0, p.now);
    loss_sent(c, 0, p.now);
    // Read after both pushes, so the difference below is exactly their 2 * 1200 bytes and any
    // flight in other spaces stays counted.
    u64 before = c->cc.bytes_in_flight;
    c->pto_count = 2;
    quic_conn_discard_space(c, 0);
    EXPECT_EQ(c->cc.bytes_in_flight, before - 2400);
    EXPECT_EQ(c->spaces[0].sent_count, 0u);
    EXPECT_EQ(c->pto_count, 0u);
    EXPECT_EQ(c->spaces[0].tx_keys.ready, 0u);
    // Made nonzero again so that a repeated reset would show.
    c->pto_count = 2;
    quic_conn_discard_space(c, 0);
    EXPECT_EQ(c->pto_count, 2u) << "a second discard does nothing";
}

// A path-MTU probe sent before the server followed the client elsewhere proves nothing about the
// new address: its acknowledgement leaves the new path at 1200 bytes. A rebinding that keeps the
// address keeps the probe.
TEST(QuicLoss, a_probe_sent_before_a_migration_does_not_size_the_new_path) {
    struct Row {
        const char* what;
        u8 last_byte;
        u16 port;
        u32 mtu;
    } rows[] = {
        {"new address", 9, 40000, 1200},
        {"new port", 1, 40001, 1326},
    };
    for (const Row& r : rows) {
        ConnPair p;
        p.handshake();
        QuicConn* s = p.server;
        ASSERT_EQ(s->path.mtu_probe, 1326u) << r.what;
        std::vector<u8> probe(2048);
        // The probe builder takes no time argument, so the connection's clock is set by hand.
        s->now = p.now;
        ASSERT_EQ(quic_conn_mtu_probe(s, probe.data(), (u32)probe.size()), 1326u) << r.what;
        // Read before the migration, which may replace the path state that holds it.
        u64 pn = s->path.mtu_probe_pn;
        OsNetAddress moved = conn_test_address(r.last_byte, r.port);
        quic_path_migrate(s, 0, &moved, 1200, p.now);
        LossAck ack({{pn, pn}});
        ASSERT_EQ(quic_conn_on_ack(s, 2, &ack.frame, p.now + 20000), 0u) << r.what;
        EXPECT_EQ(s->path.mtu, r.mtu) << r.what;
        EXPECT_EQ(s->cc.datagram_size, r.mtu) << r.what;
    }
}

// A peer that uploads and never acknowledges what it gets back: it sends PINGs, the server answers
// every second one with an ACK-only packet. Those records must not pile up, and an ACK of the newest
// one still lets the server stop repeating the ranges it reported there.
TEST(QuicLoss, records_of_unacknowledged_ack_only_packets_stay_bounded) {
    ConnPair pair;
    pair.handshake();
    QuicConn* srv = pair.server;
    QuicSpace* s = &srv->spaces[2];
    std::vector<u8> out(1500);
    OsNetAddress dest;
    u32 path_id;
    auto loss_drain = [&] {
        while (quic_conn_build_datagram(srv, pair.now, out.data(), (u32)out.size(), &dest, &path_id)) {
        }
    };
    // The handshake's packets and what their acknowledgement brings out (ACK_FREQUENCY) are
    // acknowledged first.
    for (int round = 0; round < 3; round++) {
        loss_drain();
        if (!s->sent_count) break;
        // One range from 0 to the newest packet covers whatever the drain has sent so far.
        LossAck ack({{0, s->next_pn - 1}});
        pair.send(pair.client, ack.bytes);
    }
    ASSERT_EQ(s->sent_count, 0u);
    u64 ack_only = srv->ack_only_sent;
    // Each round brings two PINGs, and the second passes the ACK threshold, so exactly one
    // ACK-only packet leaves per round. The client acknowledges none of them.
    for (int i = 0; i < 1500; i++) {
        pair.now += 1000;
        pair.send(pair.client, {(u8)QUIC_FRAME_PING});
        pair.send(pair.client, {(u8)QUIC_FRAME_PING});
        loss_drain();
    }
    EXPECT_EQ(srv->ack_only_sent - ack_only, 1500u);
    EXPECT_LE(s->sent_count, QUIC_ACK_ONLY_KEPT);
    // Each of these packets owns one ACK record, so the frame ring has to shrink along with the
    // packet window, not just the packets themselves.
    EXPECT_LE(s->frames_end - s->frames_base, (u64)QUIC_ACK_ONLY_KEPT);
    EXPECT_LE(s->sent_cap, QUIC_ACK_ONLY_KEPT);
    // Saved before the last packet arrives, so the floor is compared with what the newest ACK
    // actually reported.
    u64 reported = s->largest_reported;
    LossAck last({{s->next_pn - 1, s->next_pn - 1}});
    pair.send(pair.client, last.bytes);
    EXPECT_EQ(s->ack_floor, reported + 1);
    EXPECT_EQ(srv->state, (u32)QUIC_CONN_OPEN);
}

// Which record leaves the window head once the newest ACK-only records reach the bound: only one
// that is neither ack-eliciting nor in flight carries no duty left.
TEST(QuicLoss, only_records_without_a_loss_duty_leave_a_full_window) {
    struct LossHeadCase {
        const char* what;
        u8 ack_eliciting, in_flight;
        bool leaves;
    } cases[] = {
        {"an ACK-only packet", 0, 0, true},
        {"a padded ACK-only packet counts in flight", 0, 1, false},
        {"an ack-eliciting packet", 1, 1, false},
        {"a probe on another path is ack-eliciting", 1, 0, false},
    };
    for (const LossHeadCase& k : cases) {
        LossFixture f;
        QuicConn* c = f.c;
        QuicSpace* s = &c->spaces[2];
        u64 t = f.pair.now;
        QuicSentPacket* head = loss_sent(c, 2, t, 1200, {{QUIC_FR_ACK, 0, 0, 30, 0}});  // 5
        head->ack_eliciting = k.ack_eliciting;
        // `loss_sent` counted the packet in flight, so clearing the flag has to give back its 1200
        // bytes.
        if (!k.in_flight) {
            head->in_flight = 0;
            c->cc.bytes_in_flight -= 1200;
        }
        // With the head this makes one record more than the bound, so the head has to go if it
        // may. The reported numbers run from 40 to 40 + QUIC_ACK_ONLY_KEPT - 1.
        for (u32 i = 0; i < QUIC_ACK_ONLY_KEPT; i++) {
            QuicSentPacket* p = loss_sent(c, 2, t, 40, {{QUIC_FR_ACK, 0, 0, 40 + i, 0}});
            p->ack_eliciting = p->in_flight = 0;
            c->cc.bytes_in_flight -= 40;
        }
        EXPECT_EQ(s->sent_base == 5, !k.leaves) << k.what;
        EXPECT_EQ(c->cc.bytes_in_flight, k.in_flight ? 1200u : 0u) << k.what;
        // An ACK of the newest record still sets the floor; one of a dropped record is ignored.
        quic_ranges_insert(&s->rx_ranges, 0, 200);
        LossAck old_ack({{5, 5}});
        ASSERT_EQ(quic_conn_on_ack(c, 2, &old_ack.frame, t + 5000), 0u) << k.what;
        // If the head stayed, its ACK of 30 gives a floor of 31. If it was dropped, the late
        // acknowledgement is accepted without error and the floor stays at 0.
        EXPECT_EQ(s->ack_floor, k.leaves ? 0u : 31u) << k.what;
        u64 newest = s->next_pn - 1;
        LossAck new_ack({{newest, newest}});
        ASSERT_EQ(quic_conn_on_ack(c, 2, &new_ack.frame, t + 6000), 0u) << k.what;
        EXPECT_EQ(s->ack_floor, 40u + QUIC_ACK_ONLY_KEPT) << k.what;
        ASSERT_EQ(s->rx_ranges.count, 1u) << k.what;
        EXPECT_EQ(s->rx_ranges.ranges[0], 40u + QUIC_ACK_ONLY_KEPT) << k.what;
    }
}
