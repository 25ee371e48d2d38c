// The RTT estimator, the window in cubic and halving modes, the pacer and the carriers' entry points.
#include "lib/quic/quic_cc.h"

#include <math.h>
#include <string.h>

#include "lib/quic/internal/quic_cc_math.h"

// Until a first sample arrives, the deviation is set to half the initial RTT, so quic_cc_pto
// starts at three initial RTTs plus the peer's ack delay.
void quic_rtt_init(QuicRtt* rtt) {
    memset(rtt, 0, sizeof *rtt);
    rtt->smoothed_rtt = QUIC_RTT_INITIAL;
    rtt->rtt_var = QUIC_RTT_INITIAL / 2;
}

void quic_rtt_update(QuicRtt* rtt, u64 sample, u64 ack_delay, u64 now) {
    rtt->latest_rtt = sample;
    // The first sample replaces the initial guess outright instead of being averaged into it, and
    // its ack delay is ignored.
    if (!rtt->has_sample) {
        rtt->has_sample = 1;
        rtt->min_rtt = sample;
        rtt->first_sample_time = now;
        rtt->smoothed_rtt = sample;
        rtt->rtt_var = sample / 2;
        return;
    }
    if (sample < rtt->min_rtt) rtt->min_rtt = sample;
    // The ack delay comes off only if the result stays at or above the minimum RTT. With a minimum
    // of 20000 and a delay of 5000, a sample of 30000 becomes 25000, while 22000 is kept whole.
    u64 adjusted = sample >= rtt->min_rtt + ack_delay ? sample - ack_delay : sample;
    u64 diff = rtt->smoothed_rtt > adjusted ? rtt->smoothed_rtt - adjusted : adjusted - rtt->smoothed_rtt;
    // The deviation must be updated before smoothed_rtt, since diff measures the distance from the
    // old average.
    rtt->rtt_var = (3 * rtt->rtt_var + diff) / 4;
    rtt->smoothed_rtt = (7 * rtt->smoothed_rtt + adjusted) / 8;
}

void quic_cc_setup(QuicCcState* cc, u32 mode, u32 datagram_size, u64 max_rate, u32 burst_us) {
    memset(cc, 0, sizeof *cc);
    cc->mode = mode;
    cc->datagram_size = datagram_size;
    cc->max_rate = max_rate;
    cc->burst_us = burst_us;
    cc->ssthresh = QUIC_CC_NONE;
    cc->pacer_tokens = 10 * (i64)datagram_size;
    cc->pacing_rate = max_rate;
    u64 d = datagram_size;
    // Ten datagrams, limited to 14720 bytes unless two datagrams are larger: size 1200 gives
    // 12000, size 1500 gives 14720, size 9000 gives 18000.
    cc->cwnd = quic_min_u64(10 * d, quic_max_u64(14720, 2 * d));
    cc->round_min_rtt = QUIC_CC_NONE;
    cc->round_app_limited = 1;
    for (u32 i = 0; i < 3; i++) cc->min_rtt_filter.value[i] = QUIC_CC_NONE;
}

// The delivered count survives because packets already sent carry snapshots of it, and
// app_limited_until is a position on the same count. Bytes in flight restart at 0, so later acks
// of older packets rely on the clamped subtraction in quic_cc_grow.
void quic_cc_reset(QuicCcState* cc) {
    u64 delivered = cc->delivered, until = cc->app_limited_until;
    quic_cc_setup(cc, cc->mode, cc->datagram_size, cc->max_rate, cc->burst_us);
    cc->delivered = delivered;
    cc->app_limited_until = until;
}

// Twice the bytes that max_rate delivers in the RTT plus 1 ms, and at least four datagrams. At
// 1000000 bytes per second and an RTT of 99000 us the product is 100000, so the window is 200000.
u64 quic_cc_rate_start_window(const QuicCcState* cc, u64 smoothed_rtt) {
    u64 bdp = quic_muldiv(smoothed_rtt + 1000, cc->max_rate, 1000000);
    return quic_max_u64(4 * (u64)cc->datagram_size, quic_sat_mul(2, bdp));
}

// Models a queue that drains at the estimated bandwidth, or at max_rate outside bw_mode, and
// returns the bytes in it up to and including this send. With 5000 bytes queued, 2 ms elapsed and
// 1000000 bytes per second, 3000 remain; a send of 1200 then sees 4200 if the burst allows 3000.
u32 quic_cc_queue_ahead(QuicCcState* cc, u64 now, u32 size) {
    u64 basis = cc->bw_mode ? cc->bw : cc->max_rate;
    u64 gap = now > cc->queue_time ? now - cc->queue_time : 0;
    u64 backlog = 0;
    // With no known rate, or after 1000 seconds of idling, the queue counts as empty.
    if (basis && gap < 1000000000ull) {
        u64 drained = quic_muldiv(basis, gap, 1000000);
        backlog = cc->queue_bytes > drained ? cc->queue_bytes - drained : 0;
    }
    // The burst limits just the backlog reported to the packet; the stored queue_bytes keeps the
    // full amount.
    u64 ahead = size + quic_min_u64(backlog, quic_cc_burst(cc));
    cc->queue_bytes = backlog + size;
    cc->queue_time = now;
    return (u32)quic_min_u64(ahead, 0xFFFFFFFFu);
}

// The packet's time_sent and size must be set before this call. The snapshot of delivered lets
// quic_cc_grow tell later which acknowledged packet was sent last.
void quic_cc_stamp_sent(QuicCcState* cc, QuicSentPacket* packet) {
    packet->queue_ahead = quic_cc_queue_ahead(cc, packet->time_sent, packet->size);
    packet->delivered = cc->delivered;
    packet->app_limited = cc->app_limited_until != 0;
    cc->probe_bytes += packet->size;
    cc->bytes_in_flight += packet->size;
    // A frozen window may grow again once at least half of it is in flight.
    if (2 * cc->bytes_in_flight >= cc->cwnd) cc->cwnd_frozen = 0;
}

static void quic_cc_cubic_grow(QuicCcState* cc, const QuicRtt* rtt, u64 size, u64 now) {
    double mss = cc->datagram_size;
    // An epoch_start of 0 means no epoch is running; the first growth after a congestion event or
    // a collapse opens one here.
    if (cc->epoch_start == 0) {
        cc->epoch_start = now;
        if (cc->cwnd < cc->w_max) {
            // K is the time in seconds the curve needs to climb back to w_max; 2.5 is 1/0.4. With
            // w_max 120000, cwnd 84000 and datagrams of 1200, it is the cube root of 75, about 4.2
            // s, stored in microseconds.
            double k = cbrt(2.5 * (double)(cc->w_max - cc->cwnd) / mss);
            cc->cubic_k = quic_double_to_u64(k * 1000000.0);
        } else {
            cc->w_max = cc->cwnd;
            cc->cubic_k = 0;
        }
        cc->w_est = cc->cwnd;
    }
    // t may be below K: the difference is taken in double, where it can go negative.
    u64 t = now - quic_min_u64(now, cc->epoch_start) + rtt->smoothed_rtt;
    double dt = (double)t - (double)cc->cubic_k;
    // The factor 1e-18 turns cubed microseconds into cubed seconds. At dt = -K in the example
    // above, the curve gives 120000 - 36000 = 84000, the window the epoch started from.
    u64 target = quic_double_to_u64((double)cc->w_max + 0.4e-18 * dt * dt * dt * mss);
    u64 cap = cc->cwnd + cc->cwnd / 2;
    // The target is held between the present window and one and a half times it, which also keeps
    // the unsigned subtraction below from wrapping.
    if (target < cc->cwnd) target = cc->cwnd;
    if (target > cap) target = cap;
    // The estimate of a Reno-like flow grows by 3 x (1 - 0.7) / (1 + 0.7) datagrams per window
    // acknowledged, matching the 0.7 cut. Where it exceeds the cubic target, the window follows it
    // instead.
    cc->w_est += quic_double_to_u64(0.5294117647058825 * mss * (double)size / (double)cc->cwnd);
    if (cc->w_est > target) {
        cc->cwnd = cc->w_est;
    } else {
        // Spreads the climb over one window of acks: cwnd 120000, target 132000 and datagrams of
        // 1200 give 120 bytes for a full datagram.
        cc->cwnd += ((target - cc->cwnd) * cc->datagram_size / cc->cwnd) * size / cc->datagram_size;
    }
}

// Delivery accounting and the rate sample are handled for all modes first; the window steps after
// that apply to the cubic and halving modes.
void quic_cc_grow(QuicCcState* cc, const QuicRtt* rtt, const QuicSentPacket* packet, u64 now) {
    u64 size = packet->size;
    cc->delivered += size;
    cc->ack_bytes += size;
    cc->bytes_in_flight -= quic_min_u64(size, cc->bytes_in_flight);
    // The sample follows the acknowledged packet with the highest delivered snapshot, ties going
    // to the later send time, so the order of calls within one ack does not matter.
    if (!cc->sample_valid || packet->delivered > cc->sample_delivered ||
        (packet->delivered == cc->sample_delivered && packet->time_sent > cc->sample_sent_time)) {
        cc->sample_valid = 1;
        cc->sample_delivered = packet->delivered;
        cc->sample_sent_time = packet->time_sent;
        cc->sample_app_limited = packet->app_limited;
    }
    if (cc->mode == QUIC_CC_RATE) return;
    // Acks of packets sent up to the start of recovery say nothing about the reduced window, so
    // they do not grow it; the first ack of a later packet ends recovery.
    if (cc->recovery_known && packet->time_sent <= cc->recovery_start) return;
    cc->in_recovery = 0;
    if (cc->cwnd_frozen) return;
    if (cc->cwnd < cc->ssthresh) {
        cc->cwnd += size;
        return;
    }
    if (cc->mode == QUIC_CC_HALVING) {
        // About one datagram per window acknowledged: 1200 x 1200 / 12000 = 120 bytes for one
        // datagram.
        cc->cwnd += (u64)cc->datagram_size * size / cc->cwnd;
        return;
    }
    quic_cc_cubic_grow(cc, rtt, size, now);
}

void quic_cc_congestion_event(QuicCcState* cc, u64 sent_time, u64 now) {
    if (cc->mode == QUIC_CC_RATE) return;
    // Losses among packets sent before the last reduction belong to the same event, so a burst of
    // them cuts the window once.
    if (cc->recovery_known && sent_time <= cc->recovery_start) return;
    cc->in_recovery = 1;
    cc->recovery_known = 1;
    cc->recovery_start = now;
    if (cc->mode == QUIC_CC_HALVING) {
        cc->ssthresh = cc->cwnd / 2;
    } else {
        // A window cut again before regaining w_max lowers the peak further, leaving room to other
        // flows. With w_max 120000 and cwnd 100000, w_max becomes 85000 and ssthresh 70000. This
        // must read cwnd before it is reduced below.
        cc->w_max = cc->cwnd < cc->w_max ? quic_double_to_u64(0.85 * (double)cc->cwnd) : cc->cwnd;
        cc->epoch_start = 0;
        cc->ssthresh = quic_double_to_u64(0.7 * (double)cc->cwnd);
    }
    if (cc->ssthresh < 2 * (u64)cc->datagram_size) cc->ssthresh = 2 * (u64)cc->datagram_size;
    cc->cwnd = cc->ssthresh;
}

// Since ssthresh is kept, the window regrows in slow start up to the old threshold. Forgetting
// recovery lets acks of earlier packets count towards that growth.
void quic_cc_collapse(QuicCcState* cc) {
    if (cc->mode == QUIC_CC_RATE) return;
    cc->cwnd = 2 * (u64)cc->datagram_size;
    cc->in_recovery = 0;
    cc->recovery_known = 0;
    cc->epoch_start = 0;
}

void quic_cc_set_datagram_size(QuicCcState* cc, u32 size) {
    if (size <= cc->datagram_size) return;
    // The window keeps its number of whole datagrams: 12500 bytes at size 1200 is 10 datagrams, so
    // size 1400 gives 14000. The old datagram_size is needed here, hence the assignment after it.
    cc->cwnd = (cc->cwnd / cc->datagram_size) * size;
    cc->datagram_size = size;
}

// Marks the delivered count at which everything now in flight will have been acknowledged. Zero
// stands for "not limited", so an empty sum is stored as 1.
void quic_cc_app_limited(QuicCcState* cc) {
    u64 sum = cc->delivered + cc->bytes_in_flight;
    cc->app_limited_until = sum ? sum : 1;
}

u64 quic_cc_pacing_rate(const QuicCcState* cc, const QuicRtt* rtt) {
    if (cc->mode == QUIC_CC_RATE) return cc->pacing_rate;
    u64 srtt = quic_max_u64(rtt->smoothed_rtt, 1000);
    // Twice the window per RTT in slow start, 1.25 times after it: a 12000-byte window over 100000
    // us gives 240000 or 150000 bytes per second. The RTT floor of 1 ms bounds the rate on very
    // short paths.
    return cc->cwnd < cc->ssthresh ? quic_muldiv(2000000, cc->cwnd, srtt) : quic_muldiv(1250000, cc->cwnd, srtt);
}

// The pacer's budget brought forward from `time` to now at `rate`, capped at the mode's burst.
static i64 quic_cc_tokens_at(const QuicCcState* cc, i64 tokens, u64 time, u64 rate, u64 now) {
    i64 t = tokens;
    // Tokens may be negative, a debt left by an earlier send; elapsed time pays it off before new
    // budget builds up.
    if (now > time) t = quic_sat_add_i64(t, quic_muldiv(rate, now - time, 1000000));
    i64 cap = (i64)(cc->mode == QUIC_CC_RATE ? quic_cc_burst(cc) : 10 * (u64)cc->datagram_size);
    return t < cap ? t : cap;
}

i64 quic_cc_pacer_tokens(const QuicCcState* cc, const QuicRtt* rtt, u64 now) {
    return quic_cc_tokens_at(cc, cc->pacer_tokens, cc->pacer_time, quic_cc_pacing_rate(cc, rtt), now);
}

static u64 quic_cc_room(const QuicCcState* cc) {
    return cc->cwnd > cc->bytes_in_flight ? cc->cwnd - cc->bytes_in_flight : 0;
}

// min(room, max(tokens + look-ahead x rate, 0)); the room alone without pacing.
static u64 quic_cc_allow(const QuicCcState* cc, i64 tokens, u64 rate, u64 look_ahead) {
    u64 room = quic_cc_room(cc);
    if (rate == 0) return room;
    // Tokens of -3000 at 1000000 bytes per second with a look-ahead of 5000 us give a budget of
    // 2000 bytes.
    i64 budget = quic_sat_add_i64(tokens, quic_muldiv(look_ahead, rate, 1000000));
    return budget <= 0 ? 0 : quic_min_u64(room, (u64)budget);
}

u64 quic_cc_send_allowance(const QuicCcState* cc, const QuicRtt* rtt, u64 now, u64 look_ahead) {
    return quic_cc_allow(cc, quic_cc_pacer_tokens(cc, rtt, now), quic_cc_pacing_rate(cc, rtt), look_ahead);
}

// Returns an absolute time, or 0 when waiting on the pacer is pointless: the window is full and
// needs an ack, pacing is off, or tokens are left. A debt of 1500 bytes at 1000000 bytes per
// second gives now + 1500.
u64 quic_cc_pacer_wait(const QuicCcState* cc, const QuicRtt* rtt, u64 now) {
    if (cc->bytes_in_flight >= cc->cwnd) return 0;
    u64 rate = quic_cc_pacing_rate(cc, rtt);
    i64 tokens = quic_cc_pacer_tokens(cc, rtt, now);
    if (rate == 0 || tokens > 0) return 0;
    return quic_sat_add(now, quic_ceil_wait(tokens, rate));
}

// ---- datagram carriers ----

void quic_cc_init(QuicCc* cc, u32 datagram_size, u64 max_rate, u32 burst_us, u64 peer_max_ack_delay) {
    memset(cc, 0, sizeof *cc);
    quic_rtt_init(&cc->rtt);
    quic_cc_setup(&cc->state, QUIC_CC_RATE, datagram_size, max_rate, burst_us);
    // Replaces the datagram-based window from quic_cc_setup, and must follow it because it reads
    // max_rate and datagram_size from the state.
    cc->state.cwnd = quic_cc_rate_start_window(&cc->state, QUIC_RTT_INITIAL);
    cc->peer_max_ack_delay = peer_max_ack_delay;
    cc->state.pacer_tokens = 10 * (i64)datagram_size;
}

void quic_cc_on_sent(QuicCc* cc, QuicSentPacket* packet, u64 now) {
    packet->ack_eliciting = 1;
    packet->in_flight = 1;
    packet->time_sent = now;
    // Refills up to now before charging the packet, so it must run while pacer_time still holds
    // the previous send. The result may go below zero.
    cc->state.pacer_tokens = quic_cc_pacer_tokens(&cc->state, &cc->rtt, now) - (i64)packet->size;
    cc->state.pacer_time = now;
    quic_cc_stamp_sent(&cc->state, packet);
}

void quic_cc_clear_sample(QuicCcState* cc) {
    cc->sample_delivered = 0;
    cc->sample_sent_time = 0;
    cc->ack_bytes = 0;
    cc->sample_app_limited = 0;
    cc->sample_valid = 0;
}

// Call this before the quic_cc_on_acked calls of one ack, then finish with quic_cc_ack_end or its
// stamped variant, which hands the gathered sample to the rate model.
void quic_cc_sample_begin(QuicCc* cc) {
    quic_cc_clear_sample(&cc->state);
}

void quic_cc_on_acked(QuicCc* cc, const QuicSentPacket* packet, u64 now) {
    quic_cc_grow(&cc->state, &cc->rtt, packet, now);
}

void quic_cc_on_lost(QuicCc* cc, const QuicSentPacket* packet, u64 now) {
    QuicCcState* s = &cc->state;
    s->bytes_in_flight -= quic_min_u64(packet->size, s->bytes_in_flight);
    // Counted separately because quic_cc_congestion_event returns at once in rate mode; packets
    // sent before the current loss window are left out.
    if (packet->time_sent >= s->loss_window_start) s->loss_lost += packet->size;
    quic_cc_congestion_event(s, packet->time_sent, now);
}

// Takes the packet out of flight without counting it as delivered or lost, so the window does not
// react.
void quic_cc_on_discarded(QuicCc* cc, const QuicSentPacket* packet) {
    cc->state.bytes_in_flight -= quic_min_u64(packet->size, cc->state.bytes_in_flight);
}

// The RTT sample of the newest acknowledged packet sent at send_time: the estimator takes it, and
// the rate model gets the delay-adjusted sample (at least 1) and the ack delay actually used.
static void quic_cc_take_sample(QuicRtt* rtt, u64 send_time, u64 ack_delay, u64 now, u64* adjusted, u64* used) {
    u64 s = now > send_time ? now - send_time : 1;
    quic_rtt_update(rtt, s, ack_delay, now);
    *used = quic_min_u64(ack_delay, s);
    // Tested after quic_rtt_update, so min_rtt already includes this sample; a new minimum is not
    // reduced by the delay.
    u64 a = s >= rtt->min_rtt + ack_delay ? s - ack_delay : s;
    *adjusted = a ? a : 1;
}

// The ack time on the peer's clock: the first stamped report fixes the offset between the clocks.
static u64 quic_cc_peer_ack_time(QuicCcState* cc, u64 peer_time, u64 used, u64 now) {
    u64 peer_ack = peer_time - quic_min_u64(used, peer_time);
    if (!cc->peer_clock_set) {
        cc->peer_clock_set = 1;
        // The difference may wrap below zero; the unsigned addition in the return undoes it. With
        // now 1000, used 100 and peer time 5000, the result is 900, and a later peer ack time of
        // 5400 maps to 1400.
        cc->peer_clock_offset = (now > used ? now - used : 0) - peer_ack;
    }
    return cc->peer_clock_offset + peer_ack;
}

static void quic_cc_ack_finish(QuicCc* cc, const QuicSentPacket* newest, u64 ack_delay, const u64* peer_time, u64 now) {
    u64 used = 0, a = 0, q = 0;
    // Without a newest packet the estimator is untouched and the rate model is called with an RTT
    // sample and queue of 0.
    if (newest) {
        quic_cc_take_sample(&cc->rtt, newest->time_sent, ack_delay, now, &a, &used);
        q = newest->queue_ahead;
    }
    u64 ack_time = now > used ? now - used : 0;
    // Spacing acks by the peer's clock keeps delay variation on the return path out of the ack
    // times.
    if (peer_time) ack_time = quic_cc_peer_ack_time(&cc->state, *peer_time, used, now);
    quic_cc_rate_update(&cc->state, &cc->rtt, now, ack_time, a, q, cc->peer_max_ack_delay);
}

void quic_cc_ack_end(QuicCc* cc, const QuicSentPacket* newest, u64 ack_delay, u64 now) {
    quic_cc_ack_finish(cc, newest, ack_delay, nullptr, now);
}

void quic_cc_ack_end_stamped(QuicCc* cc, const QuicSentPacket* newest, u64 ack_delay, u64 peer_time, u64 now) {
    quic_cc_ack_finish(cc, newest, ack_delay, &peer_time, now);
}

u64 quic_cc_allowance(const QuicCc* cc, u64 now, u64 look_ahead) {
    return quic_cc_send_allowance(&cc->state, &cc->rtt, now, look_ahead);
}

u64 quic_cc_next_send_time(const QuicCc* cc, u64 now) {
    return quic_cc_pacer_wait(&cc->state, &cc->rtt, now);
}

u64 quic_cc_pto(const QuicCc* cc) {
    return cc->rtt.smoothed_rtt + quic_max_u64(4 * cc->rtt.rtt_var, 1000) + cc->peer_max_ack_delay;
}

// ---- the byte-stream carrier ----

void quic_cc_init_stream(QuicStreamCc* cc, u64 max_rate, u32 burst_us, u64 peer_max_ack_delay) {
    memset(cc, 0, sizeof *cc);
    quic_rtt_init(&cc->rtt);
    quic_cc_setup(&cc->state, QUIC_CC_RATE, 1200, max_rate, burst_us);
    // The stream carrier paces with its own token fields, not those in the state; 12000 is ten of
    // its nominal 1200-byte datagrams.
    cc->pacer_tokens = 12000;
    cc->peer_max_ack_delay = peer_max_ack_delay;
    cc->state.cwnd = quic_cc_rate_start_window(&cc->state, QUIC_RTT_INITIAL);
}

i64 quic_cc_stream_tokens(const QuicStreamCc* cc, u64 now) {
    return quic_cc_tokens_at(&cc->state, cc->pacer_tokens, cc->pacer_time, quic_cc_pacing_rate(&cc->state, &cc->rtt),
                             now);
}

static void quic_cc_ring_grow(QuicStreamCc* cc, Allocator* allocator) {
    u32 cap = cc->capacity ? cc->capacity * 2 : 64;
    QuicSentPacket* ring = (QuicSentPacket*)allocator->alloc(allocator->user, (u64)cap * sizeof(QuicSentPacket), 16, 0);
    // Copies oldest first, so the unwrapped ring starts at index 0. On the first growth count is
    // 0, and the modulo by a zero capacity is never evaluated.
    for (u32 i = 0; i < cc->count; i++) ring[i] = cc->records[(cc->head + i) % cc->capacity];
    if (cc->records) allocator->free(allocator->user, cc->records);
    cc->records = ring;
    cc->capacity = cap;
    cc->head = 0;
}

void quic_cc_on_stream_sent(QuicStreamCc* cc, Allocator* allocator, u64 now, u32 bytes) {
    cc->pacer_tokens = quic_cc_stream_tokens(cc, now) - (i64)bytes;
    cc->pacer_time = now;
    cc->bytes_written += bytes;
    // Bytes written before the peer's first report are paced and counted in bytes_written but get
    // no record.
    if (!cc->started) return;
    if (cc->count == cc->capacity && cc->capacity < QUIC_CC_RING_MAX) quic_cc_ring_grow(cc, allocator);
    if (cc->count == cc->capacity) {
        // With the ring at its maximum, the write is merged into the newest record, which keeps
        // its send time and delivered snapshot and is acknowledged once the extended end position
        // is reached.
        QuicSentPacket* last = &cc->records[(cc->head + cc->count - 1) % cc->capacity];
        last->size += bytes;
        last->pn = cc->bytes_written;
        last->queue_ahead = quic_cc_queue_ahead(&cc->state, now, bytes);
        cc->state.probe_bytes += bytes;
        cc->state.bytes_in_flight += bytes;
        return;
    }
    QuicSentPacket* r = &cc->records[(cc->head + cc->count) % cc->capacity];
    memset(r, 0, sizeof *r);
    // The record's number is the stream position after this write, so bytes_written has to be
    // advanced first; quic_cc_on_stream_acked compares it with the received byte count.
    r->pn = cc->bytes_written;
    r->time_sent = now;
    r->size = bytes;
    r->ack_eliciting = 1;
    r->in_flight = 1;
    cc->count++;
    quic_cc_stamp_sent(&cc->state, r);
}

void quic_cc_on_stream_acked(QuicStreamCc* cc, u64 now, u64 received, u64 ack_delay, u64 peer_time) {
    // The first report just switches tracking on, and with it the limit in
    // quic_cc_stream_allowance.
    if (!cc->started) {
        cc->started = 1;
        return;
    }
    quic_cc_clear_sample(&cc->state);
    QuicSentPacket last = {};
    u32 popped = 0;
    // A record is released once it has been received in full: with ends at 1000, 2500 and 4000, a
    // report of 3000 releases the first two, and the second supplies the RTT sample.
    while (cc->count && cc->records[cc->head].pn <= received) {
        last = cc->records[cc->head];
        quic_cc_grow(&cc->state, &cc->rtt, &last, now);
        cc->head = (cc->head + 1) % cc->capacity;
        cc->count--;
        popped++;
    }
    // A report that completes no record yields no RTT sample and leaves the clock offset and rate
    // model alone.
    if (!popped) return;
    u64 a, used;
    quic_cc_take_sample(&cc->rtt, last.time_sent, ack_delay, now, &a, &used);
    u64 ack_time = quic_cc_peer_ack_time(&cc->state, peer_time, used, now);
    quic_cc_rate_update(&cc->state, &cc->rtt, now, ack_time, a, last.queue_ahead, cc->peer_max_ack_delay);
}

u64 quic_cc_stream_allowance(const QuicStreamCc* cc, u64 now, u64 look_ahead) {
    // No limit applies until the first report shows that the peer sends them.
    if (!cc->started) return ~0ull;
    return quic_cc_allow(&cc->state, quic_cc_stream_tokens(cc, now), quic_cc_pacing_rate(&cc->state, &cc->rtt),
                         look_ahead);
}

// Pass the allocator used for quic_cc_on_stream_sent, which allocated the ring. With capacity back
// at 0, a later recorded write would allocate a new one.
void quic_buffer_free(QuicStreamCc* cc, Allocator* allocator) {
    if (cc->records) allocator->free(allocator->user, cc->records);
    cc->records = nullptr;
    cc->capacity = 0;
    cc->count = 0;
}
