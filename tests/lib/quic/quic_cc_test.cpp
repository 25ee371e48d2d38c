// The congestion controller: start windows, slow start, reductions and recovery in the cubic and
// halving modes, the pacer's wait, the stream carrier's ring, and the rate model's rounds, filters
// and states, with the worked numbers the controller is designed around.
#include "lib/quic/quic_cc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>

#include "support/test_arena.h"

namespace {

QuicSentPacket cc_packet(u64 send_time, u32 size, u64 delivered = 0) {
    QuicSentPacket p = {};
    p.time_sent = send_time;
    p.size = size;
    p.delivered = delivered;
    p.ack_eliciting = p.in_flight = 1;
    return p;
}

// A rate-mode controller at 10 MB/s and a fresh estimator; min_rtt non-zero puts a minimum RTT
// on record, as after a few acknowledgements.
struct CcRate {
    QuicCcState s;
    QuicRtt rtt;
    explicit CcRate(u64 min_rtt) {
        quic_cc_setup(&s, QUIC_CC_RATE, 1200, 10000000, 0);
        quic_rtt_init(&rtt);
        if (min_rtt) quic_minmax_reset(&s.min_rtt_filter, 0, min_rtt);
    }
};

}  // namespace

TEST(QuicCc, start_windows_follow_the_datagram_size) {
    struct Row {
        u32 size;
        u64 cwnd;
    } rows[] = {{1200, 12000}, {1500, 14720}, {9000, 18000}};
    for (const Row& r : rows) {
        QuicCcState s;
        quic_cc_setup(&s, QUIC_CC_CUBIC, r.size, 0, 0);
        EXPECT_EQ(s.cwnd, r.cwnd) << r.size;
        EXPECT_EQ(s.ssthresh, QUIC_CC_NONE);
        EXPECT_EQ(s.pacer_tokens, 10 * (i64)r.size);
    }
    QuicCc cc;
    quic_cc_init(&cc, 1200, 1250000, 0, 25000);
    EXPECT_EQ(cc.state.cwnd, 835000u);
    EXPECT_EQ(quic_cc_pto(&cc), 333000u + 666000u + 25000u);
}

TEST(QuicCc, cubic_slow_start_loss_recovery_and_growth_below_the_old_maximum) {
    QuicCcState s;
    QuicRtt rtt;
    quic_rtt_init(&rtt);
    quic_cc_setup(&s, QUIC_CC_CUBIC, 1200, 0, 0);
    QuicSentPacket p = cc_packet(10, 1200);
    quic_cc_stamp_sent(&s, &p);
    quic_cc_grow(&s, &rtt, &p, 100);
    EXPECT_EQ(s.cwnd, 13200u);  // slow start: one datagram per datagram acknowledged
    EXPECT_EQ(s.bytes_in_flight, 0u);

    quic_cc_congestion_event(&s, 50, 1000);
    EXPECT_EQ(s.w_max, 13200u);
    EXPECT_EQ(s.cwnd, 9240u);
    EXPECT_EQ(s.ssthresh, 9240u);
    quic_cc_congestion_event(&s, 900, 2000);  // sent before the reduction: same round trip
    EXPECT_EQ(s.cwnd, 9240u);
    QuicSentPacket old = cc_packet(1000, 1200);
    quic_cc_grow(&s, &rtt, &old, 3000);
    EXPECT_EQ(s.cwnd, 9240u);
    EXPECT_EQ(s.in_recovery, 1u);

    // First growth of the epoch: K is about 2.02 s and t (one smoothed RTT) is far below it, so the
    // cubic target lies under the old maximum rather than at the 1.5 x cwnd cap.
    QuicSentPacket fresh = cc_packet(1001, 1200);
    quic_cc_grow(&s, &rtt, &fresh, 1001);
    EXPECT_EQ(s.in_recovery, 0u);
    EXPECT_EQ(s.cubic_k, 2020620u);
    EXPECT_EQ(s.w_est, 9322u);
    EXPECT_EQ(s.cwnd, 9454u);

    quic_cc_congestion_event(&s, 5000, 6000);  // loss of a later packet: reduces again
    EXPECT_LT(s.cwnd, 9454u);
    quic_cc_collapse(&s);
    EXPECT_EQ(s.cwnd, 2400u);
    EXPECT_EQ(s.in_recovery, 0u);
    EXPECT_EQ(s.epoch_start, 0u);
}

TEST(QuicCc, reductions_table) {
    struct Row {
        const char* name;
        u32 mode;
        u64 cwnd, w_max;
        u64 want_cwnd, want_w_max;
    } rows[] = {
        {"cubic fast convergence", QUIC_CC_CUBIC, 100000, 120000, 70000, 85000},
        {"cubic above the old maximum", QUIC_CC_CUBIC, 100000, 90000, 70000, 100000},
        {"halving floors at two datagrams", QUIC_CC_HALVING, 3000, 0, 2400, 0},
        {"halving", QUIC_CC_HALVING, 30000, 0, 15000, 0},
        {"rate mode ignores loss", QUIC_CC_RATE, 30000, 0, 30000, 0},
    };
    for (const Row& r : rows) {
        QuicCcState s;
        quic_cc_setup(&s, r.mode, 1200, 0, 0);
        s.cwnd = r.cwnd;
        s.w_max = r.w_max;
        quic_cc_congestion_event(&s, 10, 20);
        EXPECT_EQ(s.cwnd, r.want_cwnd) << r.name;
        EXPECT_EQ(s.w_max, r.want_w_max) << r.name;
        if (r.mode != QUIC_CC_RATE) {
            EXPECT_EQ(s.ssthresh, r.want_cwnd) << r.name;
        }
    }
}

// Acknowledgements and losses of packets sent at random times, against a small model of the
// halving window: a packet sent at or before the last reduction's start neither grows the window
// nor cuts it again, even after later packets ended the recovery period.
TEST(QuicCc, one_reduction_per_recovery_period_against_a_model) {
    struct Model {
        u64 cwnd = 12000, ssthresh = ~0ull, start = 0;
        int known = 0;
    };
    for (u32 seed = 1; seed <= 20; seed++) {
        std::mt19937 rng(seed);
        QuicCcState s;
        QuicRtt rtt;
        quic_rtt_init(&rtt);
        quic_cc_setup(&s, QUIC_CC_HALVING, 1200, 0, 0);
        Model m;
        u64 now = 1000;
        for (u32 step = 0; step < 400; step++) {
            now += 1 + rng() % 50;
            u64 sent = now - 1 - rng() % 200;
            QuicSentPacket p = cc_packet(sent, 1200);
            if (rng() % 4 == 0) {
                quic_cc_congestion_event(&s, sent, now);
                if (!m.known || sent > m.start) {
                    m.known = 1;
                    m.start = now;
                    m.ssthresh = m.cwnd / 2 < 2400 ? 2400 : m.cwnd / 2;
                    m.cwnd = m.ssthresh;
                }
            } else {
                quic_cc_grow(&s, &rtt, &p, now);
                if (!m.known || sent > m.start) m.cwnd += m.cwnd < m.ssthresh ? 1200 : 1200 * 1200 / m.cwnd;
            }
            ASSERT_EQ(s.cwnd, m.cwnd) << "seed " << seed << " step " << step;
            ASSERT_GE(s.cwnd, 2400u);
        }
    }
}

TEST(QuicCc, halving_avoidance_frozen_window_and_datagram_size) {
    QuicCcState s;
    QuicRtt rtt;
    quic_rtt_init(&rtt);
    quic_cc_setup(&s, QUIC_CC_HALVING, 1200, 0, 0);
    s.ssthresh = 12000;
    QuicSentPacket p = cc_packet(0, 1200);
    quic_cc_grow(&s, &rtt, &p, 1);
    EXPECT_EQ(s.cwnd, 12000u + 1200u * 1200u / 12000u);

    s.cwnd_frozen = 1;
    u64 before = s.cwnd;
    quic_cc_grow(&s, &rtt, &p, 2);
    EXPECT_EQ(s.cwnd, before);
    QuicSentPacket big = cc_packet(3, (u32)(before / 2));
    quic_cc_stamp_sent(&s, &big);
    EXPECT_EQ(s.cwnd_frozen, 0u);

    s.cwnd = 13000;
    quic_cc_set_datagram_size(&s, 1000);
    EXPECT_EQ(s.cwnd, 13000u);
    quic_cc_set_datagram_size(&s, 1452);
    EXPECT_EQ(s.cwnd, 14520u);
    EXPECT_EQ(s.datagram_size, 1452u);
}

TEST(QuicCc, rtt_estimator_and_ack_delay) {
    QuicRtt rtt;
    quic_rtt_init(&rtt);
    quic_rtt_update(&rtt, 100000, 5000, 1);
    EXPECT_EQ(rtt.smoothed_rtt, 100000u);
    EXPECT_EQ(rtt.rtt_var, 50000u);
    quic_rtt_update(&rtt, 120000, 10000, 2);  // 120000 >= 100000 + 10000: the delay is taken off
    EXPECT_EQ(rtt.min_rtt, 100000u);
    EXPECT_EQ(rtt.smoothed_rtt, (7 * 100000u + 110000u) / 8);
    EXPECT_EQ(rtt.rtt_var, (3 * 50000u + 10000u) / 4);
    quic_rtt_update(&rtt, 105000, 10000, 3);  // below min + delay: the sample stands
    EXPECT_EQ(rtt.latest_rtt, 105000u);
}

// The wait is ceil(-budget x 10^6 / rate): 1200 bytes owed at 1.25 MB/s are exactly 960 us.
TEST(QuicCc, pacer_wait_rounds_up_exactly_and_defers_to_a_full_window) {
    QuicCc cc;
    quic_cc_init(&cc, 1200, 1250000, 0, 25000);
    for (int i = 0; i < 3; i++) {
        QuicSentPacket p = cc_packet(0, 1200);
        quic_cc_on_sent(&cc, &p, 1000);
    }
    EXPECT_EQ(cc.state.pacer_tokens, -1200);  // the budget was capped at 2400 first
    EXPECT_EQ(quic_cc_next_send_time(&cc, 1000), 1000u + 960u);
    EXPECT_EQ(quic_cc_allowance(&cc, 1000, 0), 0u);
    EXPECT_EQ(quic_cc_allowance(&cc, 1000, 1920), 1200u);
    EXPECT_EQ(quic_cc_next_send_time(&cc, 1960), 1960u);  // the budget is back at 0: no wait left
    QuicSentPacket odd = cc_packet(0, 1);
    quic_cc_on_sent(&cc, &odd, 1960);  // one byte owed still waits one whole microsecond
    EXPECT_EQ(quic_cc_next_send_time(&cc, 1960), 1961u);
    cc.state.cwnd = cc.state.bytes_in_flight;
    EXPECT_EQ(quic_cc_next_send_time(&cc, 1960), 0u);
}

TEST(QuicCc, stream_carrier_starts_on_first_report_and_merges_beyond_the_ring) {
    TestArena arena;
    QuicStreamCc cc;
    quic_cc_init_stream(&cc, 1250000, 0, 25000);
    EXPECT_EQ(cc.state.cwnd, 835000u);
    EXPECT_EQ(quic_cc_stream_allowance(&cc, 0, 0), ~0ull);
    quic_cc_on_stream_sent(&cc, arena.get(), 10, 500);
    EXPECT_EQ(cc.count, 0u);
    quic_cc_on_stream_acked(&cc, 20, 0, 0, 0);
    EXPECT_EQ(cc.started, 1u);
    EXPECT_NE(quic_cc_stream_allowance(&cc, 20, 0), ~0ull);
    for (u32 i = 0; i < QUIC_CC_RING_MAX + 1; i++) quic_cc_on_stream_sent(&cc, arena.get(), 100 + i, 10);
    EXPECT_EQ(cc.count, QUIC_CC_RING_MAX);
    EXPECT_EQ(cc.capacity, QUIC_CC_RING_MAX);
    const QuicSentPacket& last = cc.records[(cc.head + cc.count - 1) % cc.capacity];
    EXPECT_EQ(last.size, 20u);
    EXPECT_EQ(last.pn, cc.bytes_written);
    EXPECT_EQ(cc.state.bytes_in_flight, 10u * (QUIC_CC_RING_MAX + 1));
    // The peer reports the first 100 stream bytes (the 500 before the start plus none of ours).
    quic_cc_on_stream_acked(&cc, 50000, 500 + 100, 0, 40000);
    EXPECT_EQ(cc.count, QUIC_CC_RING_MAX - 10);
    EXPECT_EQ(cc.state.delivered, 100u);
    EXPECT_EQ(cc.rtt.has_sample, 1u);
    quic_buffer_free(&cc, arena.get());
    EXPECT_EQ(cc.records, nullptr);
}

TEST(QuicCcRate, minmax_filter_keeps_the_best_of_its_window) {
    QuicMinMax f;
    quic_minmax_reset(&f, 0, 100);
    EXPECT_EQ(quic_minmax_update(&f, 1, 10, 1, 90), 100u);
    EXPECT_EQ(quic_minmax_update(&f, 1, 10, 2, 120), 120u);
    EXPECT_EQ(quic_minmax_update(&f, 1, 10, 5, 80), 120u);
    EXPECT_EQ(quic_minmax_update(&f, 1, 10, 13, 70), 80u);  // 120 aged out; the next best remains
    quic_minmax_reset(&f, 0, QUIC_CC_NONE);
    EXPECT_EQ(quic_minmax_update(&f, 0, 100, 1, 50), 50u);
    EXPECT_EQ(quic_cc_probe_step(100000), 256u);
    EXPECT_EQ(quic_cc_probe_step(200000), 128u);
    EXPECT_EQ(quic_cc_probe_step(0), 256u);
}

TEST(QuicCcRate, before_any_rtt_sample_the_sender_paces_at_max_rate) {
    QuicCc cc;
    quic_cc_init(&cc, 1200, 1250000, 1000, 25000);
    quic_cc_sample_begin(&cc);
    quic_cc_ack_end(&cc, nullptr, 0, 5000);
    EXPECT_EQ(cc.state.pacing_rate, 1250000u);
    EXPECT_EQ(cc.state.cwnd, 835000u);
    EXPECT_EQ(cc.state.bw_mode, 0u);
    // With a tiny rate the window is still four datagrams.
    quic_cc_init(&cc, 1200, 1000, 1000, 25000);
    quic_cc_ack_end(&cc, nullptr, 0, 5000);
    EXPECT_EQ(cc.state.cwnd, 4800u);
}

TEST(QuicCcRate, loss_window_counts_just_over_fifteen_percent_as_lossy) {
    struct Row {
        u64 lost;
        u32 bw_mode;
    } rows[] = {{9831, 1}, {9830, 0}};
    for (const Row& r : rows) {
        CcRate f(50000);
        QuicCcState& s = f.s;
        QuicRtt& rtt = f.rtt;
        s.round_rate = 1000000;
        s.loss_lost = r.lost;
        s.loss_acked = 65536 - r.lost;
        quic_cc_state_update(&s, &rtt, 1000000);
        EXPECT_EQ(s.bw_mode, r.bw_mode) << r.lost;
        EXPECT_EQ(s.loss_lost + s.loss_acked, 0u) << r.lost;
        if (r.bw_mode) {
            EXPECT_EQ(s.rate_state, (u32)QUIC_RATE_DRAIN);
            EXPECT_EQ(s.bw, 1000000u);
        }
    }
}

TEST(QuicCcRate, application_limited_round_never_lowers_the_bandwidth_filter) {
    for (u32 app_limited = 0; app_limited < 2; app_limited++) {
        CcRate f(0);
        QuicCcState& s = f.s;
        quic_minmax_reset(&s.bw_filter, 0, 2000000);
        s.round = 12;
        s.ring_time[12 % 8] = 1000000;
        s.round_ack_time = 1000000;
        s.delivered = 10000;
        s.sample_valid = 1;
        s.sample_delivered = 5000;
        s.sample_app_limited = app_limited;
        s.round_app_limited = app_limited;
        quic_cc_rate_update(&s, &f.rtt, 1100000, 1100000, 0, 0, 25000);
        EXPECT_EQ(s.round_rate, 100000u);
        EXPECT_EQ(s.bw_filter.value[0], app_limited ? 2000000u : 100000u) << app_limited;
        EXPECT_EQ(s.round, 13u);
    }
}

TEST(QuicCcRate, stall_threshold_is_exclusive) {
    for (u64 extra = 0; extra < 2; extra++) {
        CcRate f(0);  // no filter sample: the threshold is the smoothed 333000
        QuicCcState& s = f.s;
        s.gap_ack_time = 1000000;
        s.gap_send_time = 500000;
        s.sample_valid = 1;
        s.sample_sent_time = 600000;
        s.sample_delivered = 1;  // ahead of `delivered`: no round end
        u64 ack = 1000000 + 100000 + 333000 + extra;
        quic_cc_rate_update(&s, &f.rtt, ack, ack, 0, 0, 25000);
        EXPECT_EQ(s.idle_total, extra ? 333001u : 0u);
        EXPECT_EQ(s.gap_ack_time, ack);
        EXPECT_EQ(s.loss_window_start, extra ? ack : 0u);
    }
}

TEST(QuicCcRate, probe_rtt_ends_after_200ms_even_without_a_round) {
    CcRate f(50000);
    QuicCcState& s = f.s;
    QuicRtt& rtt = f.rtt;
    s.bw_mode = 1;
    s.bw = 1000000;
    s.rate_state = QUIC_RATE_PROBE_RTT;
    s.probe_rtt_start = 1000000;
    quic_cc_rate_update(&s, &rtt, 1199999, 1199999, 0, 0, 25000);
    EXPECT_EQ(s.rate_state, (u32)QUIC_RATE_PROBE_RTT);
    EXPECT_EQ(s.cwnd, 25000u);  // half the bandwidth-delay product: 0.5 x 1 MB/s x 50 ms
    quic_cc_rate_update(&s, &rtt, 1200000, 1200000, 0, 0, 25000);
    EXPECT_EQ(s.rate_state, (u32)QUIC_RATE_CRUISE);
}

TEST(QuicCcRate, quiet_rounds_cruise_then_probe_and_return_to_max_rate) {
    CcRate f(50000);
    QuicCcState& s = f.s;
    QuicRtt& rtt = f.rtt;
    s.bw_mode = 1;
    s.rate_state = QUIC_RATE_CRUISE;
    s.round_rate = 1000000;
    quic_minmax_reset(&s.bw_filter, 0, 1000000);
    for (int i = 0; i < 5; i++) quic_cc_state_update(&s, &rtt, 1000 + i);
    EXPECT_EQ(s.rate_state, (u32)QUIC_RATE_CRUISE);
    quic_cc_state_update(&s, &rtt, 2000);
    EXPECT_EQ(s.rate_state, (u32)QUIC_RATE_PROBE_UP);
    EXPECT_EQ(s.probe_bw, 1000000u);
    quic_cc_model_update(&s, &rtt);
    EXPECT_EQ(s.pacing_rate, 1000000u * (1024 + 256) / 1024);

    // The filter reaching max_rate after a quiet round hands pacing back to max_rate.
    s.rate_state = QUIC_RATE_CRUISE;
    quic_minmax_reset(&s.bw_filter, 0, 10000000);
    quic_cc_state_update(&s, &rtt, 3000);
    EXPECT_EQ(s.bw_mode, 0u);
    quic_cc_model_update(&s, &rtt);
    EXPECT_EQ(s.pacing_rate, 10000000u);
}

TEST(QuicCcRate, inflated_rtt_with_a_net_limited_round_switches_to_the_model) {
    CcRate f(50000);
    QuicCcState& s = f.s;
    QuicRtt& rtt = f.rtt;
    s.round_rate = 3000000;
    s.round_net_limited = 1;
    s.round_min_rtt = 50000 + 20000 + 1;  // just beyond the delay allowance
    quic_cc_state_update(&s, &rtt, 7000);
    EXPECT_EQ(s.bw_mode, 1u);
    EXPECT_EQ(s.bw, 3000000u);
    EXPECT_EQ(s.rate_state, (u32)QUIC_RATE_DRAIN);
    EXPECT_EQ(s.queue_delay, 20001u);
    quic_cc_model_update(&s, &rtt);
    EXPECT_EQ(s.pacing_rate, 2250000u);  // 0.75 of the measured rate
    EXPECT_EQ(s.cwnd, 112500u);          // that rate over the minimum RTT
}
