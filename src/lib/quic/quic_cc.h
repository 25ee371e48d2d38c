// quic_cc.h: the one congestion controller of the networking stack: the RTT estimator, the
// congestion window in three modes (cubic, halving, rate-based), the token-bucket pacer, the
// delivery-rate sampler and the rate model that paces by measured bandwidth and round-trip time.
// Callers: QUIC connections drive a QuicCcState with their own QuicRtt packet by packet; the
// real-time transports use the QuicCc entry points (datagram carriers) and the QuicStreamCc entry
// points (the byte-stream carrier, which reports acknowledged byte counts instead of packets).
// Threads: a controller belongs to one connection and the thread that services it.
// Units: times are u64 microseconds of the caller's monotonic clock (passed in, never read here),
// sizes bytes, rates bytes per second.
// Never: fails, reads a clock, or allocates (except the stream carrier's write-record ring, which
// doubles up to 4096 records and then merges writes into the newest record).
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

enum QuicCcMode { QUIC_CC_CUBIC = 0, QUIC_CC_HALVING = 1, QUIC_CC_RATE = 2 };

enum QuicRateState {
    QUIC_RATE_DRAIN = 0,
    QUIC_RATE_CRUISE = 1,
    QUIC_RATE_PROBE_UP = 2,
    QUIC_RATE_PROBE_DOWN = 3,
    QUIC_RATE_PROBE_RTT = 4,
};

constexpr u64 QUIC_CC_NONE = ~0ull;  // "none" for ssthresh, round_min_rtt and the RTT filter
constexpr u64 QUIC_RTT_INITIAL = 333000;
constexpr u32 QUIC_CC_RING_MAX = 4096;  // stream carrier: write records kept at most

struct QuicRtt {
    u64 latest_rtt;
    u64 smoothed_rtt;
    u64 rtt_var;
    u64 min_rtt;
    u32 has_sample;
    u64 first_sample_time;
};

// One sent packet (loss recovery keeps them per packet-number space; the datagram carriers keep
// their own). The stream carrier stores the stream offset reached by a write in `pn`.
struct QuicSentPacket {
    u64 pn;
    u64 time_sent;
    u32 size;  // bytes on the wire
    u16 frame_count;
    u8 ack_eliciting;
    u8 in_flight;
    u8 done;
    u8 mtu_probe;
    u8 probed;
    u8 app_limited;   // the controller was application-limited at send
    u32 queue_ahead;  // modelled bytes queued in the path ahead of this packet, itself included
    u64 first_frame;
    u64 delivered;  // the controller's `delivered` at send
};

// Running minimum or maximum over a window: the three best samples, 0 the best.
struct QuicMinMax {
    u64 time[3];
    u64 value[3];
};

struct QuicCcState {
    u32 mode;
    u64 cwnd;
    u64 ssthresh;
    u64 bytes_in_flight;
    u64 recovery_start;
    u32 in_recovery;     // no packet sent after recovery_start acknowledged yet
    u32 recovery_known;  // recovery_start holds a reduction: nothing sent before it grows or cuts again
    u32 datagram_size;
    u64 w_max;
    u64 epoch_start;
    u64 cubic_k;
    u64 w_est;
    u64 max_rate;
    u32 burst_us;
    i64 pacer_tokens;
    u64 pacer_time;
    u32 cwnd_frozen;
    u64 delivered;
    u64 app_limited_until;
    u64 sample_delivered;
    u64 sample_sent_time;
    u64 ack_bytes;
    u32 sample_app_limited;
    u32 sample_valid;
    u64 pacing_rate;
    u64 bw;
    // The rate model (mode 2).
    u64 probe_bw;
    u64 probe_start;
    u64 probe_bytes;
    u64 drain_cut;  // 1/1024
    u64 max_ack_delay;
    u64 state_time;
    u64 round;
    u64 round_delivered;
    u64 round_min_rtt;
    u32 round_min_queue;
    u64 round_rate;
    u64 round_ack_time;
    u64 round_send_time;
    u32 round_net_limited;
    u64 round_interval;
    u64 prev_round_min_rtt;
    u64 ring_time[8];
    u64 ring_delivered[8];
    u32 min_rtt_expired;
    u64 probe_rtt_start;
    u64 bw_round;
    u64 queue_bytes;
    u64 queue_time;
    u64 queue_delay;
    u64 peer_clock_offset;
    u32 peer_clock_set;
    u64 jitter;
    u64 last_rtt, prev_rtt;
    u64 loss_acked, loss_lost;
    u64 gap_ack_time, gap_send_time;
    u64 loss_window_start;
    u64 idle_total;
    u64 round_idle;
    u64 ring_idle[8];
    u64 saved_bw;
    QuicMinMax bw_filter;       // maximum, window 10 rounds
    QuicMinMax min_rtt_filter;  // minimum, window 10 s
    u32 rate_state;
    u32 rounds_flat;
    u32 rtt_samples;
    u32 bw_mode;
    u32 round_stale;
    u32 round_app_limited;
    u32 saved_valid;
    u32 saved_bw_mode;
};

struct QuicCc {
    QuicCcState state;
    QuicRtt rtt;
    u64 peer_max_ack_delay;
};

struct QuicStreamCc {
    QuicCcState state;
    QuicRtt rtt;
    QuicSentPacket* records;  // ring of write records from the caller's allocator
    u32 capacity, head, count;
    i64 pacer_tokens;
    u64 pacer_time;
    u64 bytes_written;
    u64 peer_max_ack_delay;
    u32 started;
};

// ---- the estimator ----

void quic_rtt_init(QuicRtt* rtt);
// RTT sample s with the peer's ack delay d (not capped here).
void quic_rtt_update(QuicRtt* rtt, u64 sample, u64 ack_delay, u64 now);

// ---- a controller with an external estimator (QUIC connections) ----

void quic_cc_setup(QuicCcState* cc, u32 mode, u32 datagram_size, u64 max_rate, u32 burst_us);
// Setup again with the same settings, keeping `delivered` and `app_limited_until`.
void quic_cc_reset(QuicCcState* cc);
// The window a rate-mode sender starts with: 2 x (srtt + 1 ms) of max_rate, at least 4 datagrams.
u64 quic_cc_rate_start_window(const QuicCcState* cc, u64 smoothed_rtt);
void quic_cc_stamp_sent(QuicCcState* cc, QuicSentPacket* packet);
// Forgets the per-ACK delivery sample (a new ACK begins).
void quic_cc_clear_sample(QuicCcState* cc);
void quic_cc_grow(QuicCcState* cc, const QuicRtt* rtt, const QuicSentPacket* packet, u64 now);
// rtt_sample is the ack-delay-adjusted sample, 0 when the ACK gave none.
void quic_cc_rate_update(QuicCcState* cc, const QuicRtt* rtt, u64 now, u64 ack_time, u64 rtt_sample, u64 queue_ahead,
                         u64 peer_max_ack_delay);
void quic_cc_congestion_event(QuicCcState* cc, u64 sent_time, u64 now);
u32 quic_cc_queue_ahead(QuicCcState* cc, u64 now, u32 size);
i64 quic_cc_pacer_tokens(const QuicCcState* cc, const QuicRtt* rtt, u64 now);
u64 quic_cc_pacing_rate(const QuicCcState* cc, const QuicRtt* rtt);
u64 quic_cc_send_allowance(const QuicCcState* cc, const QuicRtt* rtt, u64 now, u64 look_ahead);
// 0: send now, or wait for acknowledgements (window full), or no pacing; else when the pacer
// next allows a byte: now + ceil(-budget x 10^6 / rate).
u64 quic_cc_pacer_wait(const QuicCcState* cc, const QuicRtt* rtt, u64 now);

// ---- the rate model ----

u64 quic_minmax_update(QuicMinMax* filter, int is_max, u64 window, u64 time, u64 value);
void quic_minmax_reset(QuicMinMax* filter, u64 time, u64 value);
int quic_minmax_better(int is_max, u64 a, u64 b);
void quic_cc_state_update(QuicCcState* cc, const QuicRtt* rtt, u64 now);
void quic_cc_model_update(QuicCcState* cc, const QuicRtt* rtt);
u64 quic_cc_burst(const QuicCcState* cc);
u64 quic_cc_probe_step(u64 min_rtt);
u64 quic_cc_delay_allowance(const QuicCcState* cc);

// ---- datagram carriers (QuicCc, always mode 2) ----

void quic_cc_init(QuicCc* cc, u32 datagram_size, u64 max_rate, u32 burst_us, u64 peer_max_ack_delay);
void quic_cc_on_sent(QuicCc* cc, QuicSentPacket* packet, u64 now);
void quic_cc_sample_begin(QuicCc* cc);
void quic_cc_on_acked(QuicCc* cc, const QuicSentPacket* packet, u64 now);
void quic_cc_on_lost(QuicCc* cc, const QuicSentPacket* packet, u64 now);
void quic_cc_on_discarded(QuicCc* cc, const QuicSentPacket* packet);
void quic_cc_ack_end(QuicCc* cc, const QuicSentPacket* newest, u64 ack_delay, u64 now);
// As quic_cc_ack_end, the ack time taken from the peer's time stamp.
void quic_cc_ack_end_stamped(QuicCc* cc, const QuicSentPacket* newest, u64 ack_delay, u64 peer_time, u64 now);
u64 quic_cc_allowance(const QuicCc* cc, u64 now, u64 look_ahead);
u64 quic_cc_next_send_time(const QuicCc* cc, u64 now);
void quic_cc_app_limited(QuicCcState* cc);
void quic_cc_collapse(QuicCcState* cc);
u64 quic_cc_pto(const QuicCc* cc);
void quic_cc_set_datagram_size(QuicCcState* cc, u32 size);

// ---- the byte-stream carrier ----

void quic_cc_init_stream(QuicStreamCc* cc, u64 max_rate, u32 burst_us, u64 peer_max_ack_delay);
void quic_cc_on_stream_sent(QuicStreamCc* cc, Allocator* allocator, u64 now, u32 bytes);
void quic_cc_on_stream_acked(QuicStreamCc* cc, u64 now, u64 received, u64 ack_delay, u64 peer_time);
u64 quic_cc_stream_allowance(const QuicStreamCc* cc, u64 now, u64 look_ahead);
i64 quic_cc_stream_tokens(const QuicStreamCc* cc, u64 now);
void quic_buffer_free(QuicStreamCc* cc, Allocator* allocator);
