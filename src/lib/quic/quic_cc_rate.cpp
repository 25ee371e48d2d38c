// The rate model of the rate-based mode: delivery-rate rounds, the bandwidth and minimum-RTT
// filters, jitter and queueing delay, the five-state cycle and the pacing rate and window it sets.
#include <string.h>

#include "lib/quic/internal/quic_cc_math.h"
#include "lib/quic/quic_cc.h"

// Turns every acknowledgement into a new pacing rate and window. quic_cc_rate_update is the entry:
// it looks for stalls, closes a round when the acknowledged packet was sent after that round
// began, adds the RTT sample, then calls quic_cc_model_update. Closing a round measures its
// delivery rate, feeds the bandwidth filter and lets quic_cc_state_update choose the next state
// before the round's fields are reset. Everything is shared through QuicCcState, with gains in
// units of 1/1024. While bw_mode is 0 the sender paces at max_rate; a congestion signal hands
// control to the measured bandwidth.
static u64 quic_since(u64 now, u64 then) {
    return now > then ? now - then : 0;
}

// A tie counts as better, so an equal newer sample replaces the old one and renews its time stamp.
int quic_minmax_better(int is_max, u64 a, u64 b) {
    return is_max ? a >= b : a <= b;
}

// Equal times in neighbouring slots tell quic_minmax_update that no separate later sample has been
// kept yet.
void quic_minmax_reset(QuicMinMax* f, u64 time, u64 value) {
    for (u32 i = 0; i < 3; i++) {
        f->time[i] = time;
        f->value[i] = value;
    }
}

// The slots run from best and oldest to weakest and newest. Window and time share a unit chosen by
// the caller: rounds for bandwidth, microseconds for RTT.
u64 quic_minmax_update(QuicMinMax* f, int is_max, u64 window, u64 time, u64 value) {
    // A new best makes all three slots obsolete. So does a gap in which even the newest slot has
    // left the window.
    if (quic_minmax_better(is_max, value, f->value[0]) || quic_since(time, f->time[2]) > window) {
        quic_minmax_reset(f, time, value);
        return value;
    }
    if (quic_minmax_better(is_max, value, f->value[1])) {
        f->time[1] = f->time[2] = time;
        f->value[1] = f->value[2] = value;
    } else if (quic_minmax_better(is_max, value, f->value[2])) {
        f->time[2] = time;
        f->value[2] = value;
    }
    u64 age = quic_since(time, f->time[0]);
    if (age > window) {
        // The best has expired, so the runners-up move up. The one promoted may be too old as
        // well, hence the second shift; the former third slot passed the window test at the top,
        // so two shifts are enough.
        f->time[0] = f->time[1], f->value[0] = f->value[1];
        f->time[1] = f->time[2], f->value[1] = f->value[2];
        f->time[2] = time, f->value[2] = value;
        if (quic_since(time, f->time[0]) > window) {
            f->time[0] = f->time[1], f->value[0] = f->value[1];
            f->time[1] = time, f->value[1] = value;
        }
    } else if (f->time[0] == f->time[1] && age > window / 4) {
        // Without a distinct runner-up after a quarter of the window, this sample becomes one, so
        // a successor exists when the best expires. With a window of 10 rounds this happens at age
        // 3, and the third slot is filled likewise at age 6.
        f->time[1] = f->time[2] = time;
        f->value[1] = f->value[2] = value;
    } else if (f->time[1] == f->time[2] && age > window / 2) {
        f->time[2] = time;
        f->value[2] = value;
    }
    return f->value[0];
}

// The RTT filter's best, or the smoothed RTT while the filter holds no sample.
static u64 quic_cc_model_rtt(const QuicCcState* cc, const QuicRtt* rtt) {
    u64 best = cc->min_rtt_filter.value[0];
    return best == QUIC_CC_NONE ? rtt->smoothed_rtt : best;
}

// Extra gain of a probe in 1/1024, smaller on long paths: up to 100 ms it is 256 (25%), at 200 ms
// it is 128 (12.5%).
u64 quic_cc_probe_step(u64 min_rtt) {
    return quic_min_u64(25600000 / quic_max_u64(min_rtt, 1), 256);
}

// Time the path needs to send the bytes modelled as queued with the round's lowest RTT sample:
// 12500 bytes at 1250000 bytes per second take 10000 us.
static u64 quic_cc_queue_us(const QuicCcState* cc) {
    u64 basis = cc->bw_mode ? cc->bw : cc->max_rate;
    return quic_muldiv(cc->round_min_queue, 1000000, basis);
}

// How far a round's minimum may rise above the path minimum before it counts as inflated. The
// window adds the same amount, so it does not choke the sender inside that tolerance.
u64 quic_cc_delay_allowance(const QuicCcState* cc) {
    return cc->jitter + quic_cc_queue_us(cc) + 20000;
}

static u64 quic_cc_gain(const QuicCcState* cc, u64 m) {
    switch (cc->rate_state) {
        case QUIC_RATE_DRAIN:
            return 768;
        case QUIC_RATE_CRUISE:
            // Slows down by half the ratio of queueing delay to RTT, at most by a quarter: 12.5 ms
            // of queue on a 50 ms path gives 1024 - 128 = 896, or 0.875 of the bandwidth.
            return 1024 - quic_min_u64(quic_muldiv(cc->queue_delay, 512, quic_max_u64(m, 1)), 256);
        case QUIC_RATE_PROBE_UP:
            return 1024 + quic_cc_probe_step(m);
        case QUIC_RATE_PROBE_DOWN:
            return 1024 - quic_min_u64(cc->drain_cut, 1024);
        default:
            return 512;
    }
}

// One millisecond of pacing or the configured burst, whichever is larger, capped at 10 datagrams.
// At 5000000 bytes per second with bw_mode 0 and 1200-byte datagrams that is max(5000, 2400) =
// 5000 bytes.
u64 quic_cc_burst(const QuicCcState* cc) {
    u64 b = cc->bw_mode ? quic_muldiv(cc->pacing_rate, cc->burst_us, 1000000) : 2 * (u64)cc->datagram_size;
    return quic_min_u64(10 * (u64)cc->datagram_size, quic_max_u64(cc->pacing_rate / 1000, b));
}

void quic_cc_model_update(QuicCcState* cc, const QuicRtt* rtt) {
    u64 d = cc->datagram_size;
    if (!cc->bw_mode) {
        cc->pacing_rate = cc->max_rate;
        // With a smoothed RTT of 49 ms and 1000000 bytes per second this gives 2 x 50000 = 100000
        // bytes.
        cc->cwnd = quic_max_u64(4 * d, quic_sat_mul(2, quic_muldiv(rtt->smoothed_rtt + 1000, cc->max_rate, 1000000)));
        return;
    }
    u64 m = quic_cc_model_rtt(cc, rtt);
    u64 g = quic_cc_gain(cc, m);
    u64 paced = quic_sat_mul(cc->bw, g) >> 10;
    // The floor is two datagrams per RTT, so a tiny bandwidth estimate cannot stop the flow of
    // samples: 1200 bytes at 50 ms give 48000 bytes per second. max_rate still caps the floor.
    cc->pacing_rate = quic_min_u64(cc->max_rate, quic_max_u64(quic_muldiv(d, 2000000, quic_max_u64(m, 1000)), paced));
    if (cc->rate_state == QUIC_RATE_DRAIN || cc->rate_state == QUIC_RATE_PROBE_RTT) {
        // These two states want the queue to empty, so the reduced gain limits the window too, not
        // just the pacing.
        cc->cwnd = quic_max_u64(2 * d, quic_muldiv(paced, m, 1000000));
    } else {
        // The gain used for the window is never below 1, so cruising and probing down slow the
        // sender by pacing alone. The span also covers the peer's ack delay, or late ACKs would
        // leave the window full.
        u64 rate = quic_sat_mul(cc->bw, quic_max_u64(g, 1024)) >> 10;
        u64 span = quic_cc_delay_allowance(cc) + cc->max_ack_delay + m;
        cc->cwnd = quic_max_u64(4 * d, quic_sat_add(quic_muldiv(span, rate, 1000000), 2 * d));
    }
}

static void quic_cc_bw_set(QuicCcState* cc, u64 value, u64 now) {
    cc->bw = value;
    // Restarting the filter keeps older, higher samples from bringing the former rate back.
    // bw_round stops quic_cc_round_end from measuring across the change, and state_time marks RTT
    // samples of packets sent before it as stale.
    quic_minmax_reset(&cc->bw_filter, cc->round, value);
    cc->bw_round = cc->round;
    cc->state_time = now;
}

static void quic_cc_drain(QuicCcState* cc, u64 now) {
    cc->rate_state = QUIC_RATE_DRAIN;
    // No previous minimum: the first inflated round of a drain only records a baseline.
    cc->prev_round_min_rtt = QUIC_CC_NONE;
    cc->state_time = now;
}

static void quic_cc_lower_and_drain(QuicCcState* cc, u64 now) {
    // Every caller has checked that round_rate is not zero, so the bandwidth never drops to 0
    // here.
    quic_cc_bw_set(cc, cc->round_rate, now);
    quic_cc_drain(cc, now);
}

static void quic_cc_probe_up(QuicCcState* cc, u64 g, u64 now) {
    cc->probe_bytes = 0;
    cc->probe_start = now;
    cc->probe_bw = g;
    cc->rate_state = QUIC_RATE_PROBE_UP;
}

static void quic_cc_cruise(QuicCcState* cc) {
    cc->rate_state = QUIC_RATE_CRUISE;
    cc->rounds_flat = 0;
}

// Draining with an elevated round minimum: decide whether the queue shrinks, grows, or whether the
// higher RTT is the path's new floor.
static void quic_cc_drain_round(QuicCcState* cc, u64 r, u64 g, u64 now) {
    u64 prev = cc->prev_round_min_rtt;
    cc->prev_round_min_rtt = r;
    if (prev == QUIC_CC_NONE) return;
    // Only a change of an eighth of the round counts as a trend: 10 ms for a round of 80 ms.
    i64 step = (i64)(cc->round_interval / 8);
    i64 d = (i64)prev - (i64)r;
    if (d >= step) return;
    // The RTT keeps climbing although the sender drains, and the path delivers less than the
    // estimate, so the estimate is lowered once more.
    if (d <= -step && cc->round_net_limited && cc->round_rate && cc->round_rate < g) {
        quic_cc_lower_and_drain(cc, now);
        return;
    }
    // Neither trend holds, so r is taken as the path's own delay and the state saved before the
    // signal is restored. Setting min_rtt_expired makes the next quiet cruise round measure the
    // new floor in PROBE_RTT.
    quic_minmax_reset(&cc->min_rtt_filter, now, r);
    cc->min_rtt_expired = 1;
    if (cc->saved_valid) {
        cc->bw_mode = cc->saved_bw_mode;
        if (cc->bw_mode) {
            cc->bw = cc->saved_bw;
            quic_minmax_reset(&cc->bw_filter, cc->round, cc->saved_bw);
            cc->bw_round = cc->round;
        }
    }
    cc->saved_valid = 0;
    quic_cc_cruise(cc);
    cc->state_time = now;
}

static void quic_cc_quiet_round(QuicCcState* cc, u64 big_m, int inflated, u64 now) {
    // The saved bandwidth stays until the RTT is back to normal, because a drain may still have to
    // restore it.
    if (!inflated) cc->saved_valid = 0;
    u64 g = cc->bw = cc->bw_filter.value[0];
    switch (cc->rate_state) {
        case QUIC_RATE_DRAIN:
            quic_cc_cruise(cc);
            break;
        case QUIC_RATE_CRUISE:
            if (cc->min_rtt_expired) {
                cc->min_rtt_expired = 0;
                cc->rate_state = QUIC_RATE_PROBE_RTT;
                cc->probe_rtt_start = now;
            } else if (!cc->round_stale && cc->round_net_limited && cc->queue_delay > cc->jitter &&
                       cc->round_rate < g) {
                g = cc->round_rate;
                quic_cc_bw_set(cc, g, now);
            } else if (++cc->rounds_flat >= 6) {
                quic_cc_probe_up(cc, g, now);
            }
            break;
        case QUIC_RATE_PROBE_UP: {
            // What the probe sent beyond the old bandwidth is taken back over about one RTT. With
            // g = 1000000, an RTT of 50 ms and 6250 excess bytes, the excess is 125000 bytes per
            // second, a cut of 128/1024.
            u64 paced = quic_muldiv(g, quic_since(now, cc->probe_start), 1000000);
            u64 excess = cc->probe_bytes > paced ? cc->probe_bytes - paced : 0;
            u64 cut =
                g ? quic_muldiv(quic_sat_mul(quic_muldiv(excess, 1000000, quic_max_u64(big_m, 1)), 1024), 1, g) : 0;
            cc->drain_cut = quic_min_u64(quic_cc_probe_step(big_m), cut);
            cc->rate_state = QUIC_RATE_PROBE_DOWN;
            break;
        }
        case QUIC_RATE_PROBE_DOWN: {
            // A standing queue means the probe went beyond the path's capacity, so its rate is not
            // adopted.
            if (cc->queue_delay > cc->jitter) {
                quic_cc_cruise(cc);
                break;
            }
            // Accepts at most half the probe step over the bandwidth the probe started from: with
            // a step of 256, 1000000 may become 1125000. Reaching this cap suggests there is more
            // to find, so the next probe starts at once.
            u64 cap = quic_sat_mul(quic_cc_probe_step(big_m) + 2048, cc->probe_bw) >> 11;
            if (cc->round_rate > g) {
                g = quic_min_u64(cc->round_rate, cap);
                quic_cc_bw_set(cc, g, now);
            }
            if (cc->round_rate >= cap) {
                quic_cc_probe_up(cc, g, now);
            } else {
                quic_cc_cruise(cc);
            }
            break;
        }
        default:
            break;
    }
    // Once the estimate reaches max_rate the model has nothing left to limit, and pacing returns
    // to the fixed rate.
    if (g >= cc->max_rate) {
        cc->bw_mode = 0;
        cc->state_time = now;
    }
}

void quic_cc_state_update(QuicCcState* cc, const QuicRtt* rtt, u64 now) {
    (void)rtt;
    int lossy = 0;
    // Loss is judged over at least 64 KiB of acknowledged and lost bytes, then counted afresh. Of
    // 65536 bytes, 9831 lost is just over 15%.
    if (cc->loss_acked + cc->loss_lost >= 65536) {
        lossy = cc->loss_lost * 100 > (cc->loss_acked + cc->loss_lost) * 15;
        cc->loss_acked = cc->loss_lost = 0;
    }
    u64 big_m = cc->min_rtt_filter.value[0];
    if (big_m == QUIC_CC_NONE) return;
    u64 r = cc->round_min_rtt;
    u64 g = cc->bw;
    int inflated = r != QUIC_CC_NONE && r > big_m + quic_cc_delay_allowance(cc);
    int signal = (inflated || lossy) && cc->round_rate != 0;
    if (!cc->round_stale && r != QUIC_CC_NONE) {
        // The sender's own modelled queue is subtracted, so queue_delay holds only delay from
        // elsewhere. A stale round keeps the previous value.
        u64 floor = big_m + quic_cc_queue_us(cc);
        cc->queue_delay = r > floor ? r - floor : 0;
    }
    if (!cc->bw_mode) {
        // High RTT alone does not end fixed-rate pacing; the round must also have been limited by
        // the network, unless loss is high.
        if (!(signal && (cc->round_net_limited || lossy))) return;
        cc->saved_valid = 1;
        cc->saved_bw_mode = 0;
        cc->bw_mode = 1;
        quic_cc_lower_and_drain(cc, now);
        return;
    }
    if (inflated && !cc->round_stale && cc->rate_state == QUIC_RATE_DRAIN) {
        quic_cc_drain_round(cc, r, g, now);
    } else if (signal) {
        // Only the first signal of a series saves the bandwidth, since later values are already
        // reduced.
        if (!cc->saved_valid) {
            cc->saved_bw = g;
            cc->saved_valid = 1;
            cc->saved_bw_mode = 1;
        }
        if (cc->rate_state == QUIC_RATE_DRAIN) return;
        if (cc->round_net_limited && cc->round_rate < g) {
            quic_cc_lower_and_drain(cc, now);
        } else {
            // The round's rate gives no reason to lower the estimate, so only the queue is
            // drained.
            quic_cc_drain(cc, now);
        }
    } else {
        quic_cc_quiet_round(cc, big_m, inflated, now);
    }
}

// A span of ack time shortened by the stalls inside it, but never below a quarter of it.
static u64 quic_cc_active_span(u64 span, u64 idle) {
    if (!idle) return span;
    if (idle >= span) return span / 4;
    return quic_max_u64(span - idle, span / 4);
}

static void quic_cc_round_end(QuicCcState* cc, const QuicRtt* rtt, u64 now, u64 ack_time) {
    u64 interval = quic_cc_active_span(quic_since(ack_time, cc->round_ack_time), cc->idle_total - cc->round_idle);
    cc->round_rate = quic_muldiv(cc->delivered - cc->round_delivered, 1000000, interval);
    cc->round_interval = interval;
    // ACKs spread out more than the packets were when sent, by over twice the jitter, show that
    // the path set the pace.
    cc->round_net_limited = interval > quic_since(cc->sample_sent_time, cc->round_send_time) + 2 * cc->jitter;

    u64 n = cc->round - cc->bw_round;
    // Walks back through round starts until the span is 64 times the jitter, without passing the
    // last bandwidth change or the ring's 8 entries. With 1 ms of jitter and 20 ms rounds it stops
    // at i = 3, a span of 80 ms.
    u64 i = 0;
    while (i + 1 < n && i < 7 && ack_time < cc->ring_time[(cc->round - i) % 8] + 64 * cc->jitter) i++;
    u32 j = (u32)((cc->round - i) % 8);
    u64 e = quic_cc_active_span(quic_since(ack_time, cc->ring_time[j]), cc->idle_total - cc->ring_idle[j]);
    u64 f = quic_muldiv(cc->delivered - cc->ring_delivered[j], 1000000, e);
    // An application-limited rate can only understate the path, so it counts only when it reaches
    // the current maximum.
    if (f && (e >= 64 * cc->jitter || i + 1 < n) && (!cc->round_app_limited || f >= cc->bw_filter.value[0])) {
        quic_minmax_update(&cc->bw_filter, 1, 10, cc->round, f);
    }
    u32 next = (u32)((cc->round + 1) % 8);
    cc->ring_time[next] = ack_time;
    cc->ring_delivered[next] = cc->delivered;
    cc->ring_idle[next] = cc->idle_total;

    // Must run before the resets below, because it reads the closing round's minimum RTT, rate and
    // stale flag.
    quic_cc_state_update(cc, rtt, now);

    cc->round++;
    cc->round_delivered = cc->delivered;
    cc->round_idle = cc->idle_total;
    cc->round_ack_time = ack_time;
    cc->round_send_time = cc->sample_sent_time;
    cc->round_min_rtt = QUIC_CC_NONE;
    cc->round_stale = 0;
    // Starts as 1 and is combined with each sample by AND, so one sample that was not
    // application-limited clears it.
    cc->round_app_limited = 1;
}

static void quic_cc_rtt_sample(QuicCcState* cc, u64 now, u64 c, u64 q) {
    if (cc->rtt_samples < 2) {
        cc->rtt_samples++;
    } else {
        // Change between two successive RTT differences, so a steady slope counts as no jitter:
        // 50, 52, 57 ms give 57 + 50 - 104 = 3 ms. The average moves by 1/16 of the deviation.
        i64 dev = (i64)(c + cc->prev_rtt) - 2 * (i64)cc->last_rtt;
        if (dev < 0) dev = -dev;
        cc->jitter = (u64)((i64)cc->jitter + (dev - (i64)cc->jitter) / 16);
    }
    cc->prev_rtt = cc->last_rtt;
    cc->last_rtt = c;
    quic_minmax_update(&cc->min_rtt_filter, 0, 10000000, now, c);
    if (c < cc->round_min_rtt) {
        cc->round_min_rtt = c;
        cc->round_min_queue = (u32)quic_min_u64(q, 0xFFFFFFFFu);
    }
    if (cc->sample_sent_time < cc->state_time) cc->round_stale = 1;
}

void quic_cc_rate_update(QuicCcState* cc, const QuicRtt* rtt, u64 now, u64 ack_time, u64 rtt_sample, u64 queue_ahead,
                         u64 peer_max_ack_delay) {
    // Runs for all modes, ahead of the mode check, so cubic and halving also leave the
    // application-limited phase.
    if (cc->app_limited_until && cc->delivered > cc->app_limited_until) cc->app_limited_until = 0;
    if (cc->mode != QUIC_CC_RATE) return;
    cc->max_ack_delay = peer_max_ack_delay;
    if (cc->sample_valid) {
        if (cc->gap_ack_time && ack_time > cc->gap_ack_time && cc->sample_sent_time > cc->gap_send_time) {
            // Packets sent 10 ms apart but acknowledged 300 ms apart give a gap of 290 ms. Above
            // the threshold it is a stall: it is taken out of later rate spans, and the loss count
            // starts again.
            i64 gap = (i64)(ack_time - cc->gap_ack_time) - (i64)(cc->sample_sent_time - cc->gap_send_time);
            u64 threshold = quic_max_u64(quic_max_u64(20000, quic_cc_model_rtt(cc, rtt)), 4 * cc->jitter);
            if (gap > 0 && (u64)gap > threshold) {
                cc->idle_total += (u64)gap;
                cc->loss_window_start = now;
                cc->loss_acked = cc->loss_lost = 0;
            }
        }
        if (cc->sample_sent_time >= cc->gap_send_time) {
            cc->gap_ack_time = ack_time;
            cc->gap_send_time = cc->sample_sent_time;
        }
        if (cc->sample_delivered <= cc->delivered) {
            // The packet was sent after the last round closed, so a full round trip has passed.
            // The round closes before this ACK's bytes and RTT are added, which puts them in the
            // next round.
            if (cc->sample_delivered >= cc->round_delivered) quic_cc_round_end(cc, rtt, now, ack_time);
            cc->loss_acked += cc->ack_bytes;
            cc->round_app_limited = cc->round_app_limited && cc->sample_app_limited;
            if (rtt_sample) quic_cc_rtt_sample(cc, now, rtt_sample, queue_ahead);
        }
    }
    if (cc->rate_state == QUIC_RATE_PROBE_RTT && quic_since(now, cc->probe_rtt_start) >= 200000) {
        cc->rate_state = QUIC_RATE_CRUISE;
    }
    quic_cc_model_update(cc, rtt);
}
