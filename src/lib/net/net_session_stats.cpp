// net_session_stats.cpp: the figures a session samples once per interval, and the send budgets the
// netcode asks for before it writes unreliable data.
#include <string.h>

#include "lib/net/net_resume.h"
#include "lib/net/net_rtc.h"
#include "lib/net/net_session.h"
#include "lib/net/net_udp.h"
#include "lib/net/net_ws.h"
#include "lib/quic/quic_stream.h"

// Saturates instead of truncating: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give 0
// and turn a huge figure into none.
static u32 net_cap32(u64 v) {
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)v;
}

// The controller's allowance less the record's kind byte: 0 below 2.
static u32 net_ws_allowance_less_one(u64 allowance) {
    // The byte comes off before the cap, so an all-ones "no limit" allowance still reads as all
    // ones in 32 bits. An allowance of 1 would hold the kind byte and no payload, so it counts as
    // 0.
    return allowance < 2 ? 0 : net_cap32(allowance - 1);
}

// part x 1000000 / whole without overflow: a peer chooses how far its packet numbers jump.
static u32 net_ppm(u64 part, u64 whole) {
    // 5 of 100 gives 50000. A whole of 0, an interval with nothing to count, gives 0 rather than a
    // division by zero. The callers keep part at or below whole, so the result is at most 1000000
    // and fits 32 bits.
    return whole ? (u32)((unsigned __int128)part * 1000000 / whole) : 0;
}

// Numbers start at 0, so a largest received number of 9 means 10 packets were expected. All ones
// marks that none has arrived yet.
static u64 net_quic_expected(const QuicConn* q) {
    u64 largest = q->spaces[2].largest_rx;
    return largest == ~0ull ? 0 : largest + 1;
}

// The counters the interval figures grow from. Carriers that number their packets also give the
// largest number received + 1 (expected), packets received, lost and acknowledged.
struct NetStatsCounters {
    u64 expected, received, lost, acked, bytes_in, bytes_out;
    // 0 for carriers without packet numbers; the sampler then leaves both loss figures as they
    // were.
    i32 numbered;
};

// Running totals, not interval figures: the sampler subtracts the bases from them. Fields the
// carrier can't supply stay 0.
static NetStatsCounters net_stats_counters(const NetSession* s) {
    NetStatsCounters c = {};
    c.bytes_in = s->bytes_in;
    c.bytes_out = s->bytes_out;
    if (const QuicConn* q = s->quic) {
        c.numbered = 1;
        c.expected = net_quic_expected(q);
        c.received = q->packets_received;
        c.lost = q->packets_lost;
        c.acked = q->packets_acked;
        // The connection's own byte totals replace the session's here; the other carriers keep the
        // session's.
        c.bytes_in = q->bytes_received;
        c.bytes_out = q->bytes_sent;
    } else if (s->udp) {
        const NetUdpConn* u = &s->udp->conn;
        c.numbered = 1;
        c.expected = u->recv.any ? u->recv.largest + 1 : 0;
        c.received = u->packets_received;
        c.lost = u->packets_lost;
        c.acked = u->packets_acked;
    }
    return c;
}

// The bases and the sample time move together, so the next differences cover exactly the time that
// is divided by.
static void net_stats_take_bases(NetEndpoint* e, NetSession* s, const NetStatsCounters* now) {
    s->base_expected = now->expected;
    s->base_received = now->received;
    s->base_lost = now->lost;
    s->base_acked = now->acked;
    s->base_bytes_in = now->bytes_in;
    s->base_bytes_out = now->bytes_out;
    s->last_sample_us = e->now_us;
}

// Works in two parts: round-trip times, totals and the unsent backlog are refreshed on each call,
// while loss and rates change only once a full interval has passed since the last bases.
void net_session_sample_stats(NetEndpoint* e, NetSession* s) {
    NetSessionStats* st = &s->stats;
    const QuicConn* q = s->quic;
    u64 unsent = s->control_out.length;
    for (u32 c = 0; c < NET_CHANNELS; c++) unsent += s->channels[c].length;
    if (q) {
        st->srtt_us = net_cap32(q->rtt.smoothed_rtt);
        st->rttvar_us = net_cap32(q->rtt.rtt_var);
        // Reported as 0 until the connection has a first round-trip sample.
        st->min_rtt_us = net_cap32(q->rtt.has_sample ? q->rtt.min_rtt : 0);
        st->packets_sent = q->packets_sent;
        st->packets_lost = q->packets_lost;
        st->bytes_sent = q->bytes_sent;
        st->packets_dropped = q->packets_dropped;
        st->probe_timeouts = q->probe_timeouts;
        st->datagrams_dropped = q->datagrams_dropped;
        for (u32 c = 0; c < NET_CHANNELS; c++) {
            // A negative stream means the channel has none, and the cast below would turn it into
            // a huge id.
            if (s->channels[c].stream < 0) continue;
            const QuicStream* qs = (const QuicStream*)quic_map_get(&q->streams, (u64)s->channels[c].stream);
            // Bytes written to the stream but not yet sent for the first time count as backlog
            // too. The comparison keeps the unsigned difference from wrapping.
            if (qs && qs->write_end > qs->send_next) unsent += qs->write_end - qs->send_next;
        }
    } else if (s->udp) {
        const NetUdpConn* c = &s->udp->conn;
        st->srtt_us = net_cap32(c->cc.rtt.smoothed_rtt);
        st->rttvar_us = net_cap32(c->cc.rtt.rtt_var);
        st->min_rtt_us = net_cap32(c->cc.rtt.has_sample ? c->cc.rtt.min_rtt : 0);
        st->packets_sent = c->packets_sent;
        st->packets_lost = c->packets_lost;
        st->bytes_sent = c->bytes_sent;
    } else if (s->rtc && s->rtc->sctp) {
        // SCTP measures every acknowledged chunk; the echo estimate samples once an interval.
        SctpStats k;
        sctp_stats(s->rtc->sctp, &k);
        // A minimum of 0 is taken as no SCTP measurement yet, and all three figures then come from
        // the session's own estimate.
        const i32 measured = k.min_rtt != 0;
        st->srtt_us = measured ? net_cap32(k.smoothed_rtt) : s->srtt_us;
        st->rttvar_us = measured ? net_cap32(k.rtt_var) : s->rttvar_us;
        st->min_rtt_us = measured ? net_cap32(k.min_rtt) : s->min_rtt_us;
        st->packets_sent = k.packets_sent;
        st->packets_lost = k.retransmitted + k.messages_abandoned;
        st->bytes_sent = s->bytes_out;
        unsent += net_rtc_queued_bytes(s);
    } else {
        st->srtt_us = s->srtt_us;
        st->rttvar_us = s->rttvar_us;
        st->min_rtt_us = s->min_rtt_us;
        u64 smoothed, variation, minimum;
        // The session's estimate set above stands unless net_ws_rtt succeeds; the three locals are
        // uninitialised, so they may be read only after that.
        if (net_session_on_ws(s) && net_ws_rtt(s, &smoothed, &variation, &minimum)) {
            st->srtt_us = net_cap32(smoothed);
            st->rttvar_us = net_cap32(variation);
            st->min_rtt_us = net_cap32(minimum);
        }
    }
    st->unsent_bytes = net_cap32(unsent);
    u64 interval = (u64)e->desc.stats_interval_ms * 1000;
    u64 elapsed = e->now_us - s->last_sample_us;
    // Rates need time to have passed, also when every tick samples (an interval of 0).
    if (elapsed < interval || elapsed == 0) return;
    const NetStatsCounters now = net_stats_counters(s);
    if (now.numbered) {
        u64 expected = now.expected - s->base_expected;
        u64 received = now.received - s->base_received;
        // Expected going from 1000 to 1100 while received goes from 990 to 1085 is 95 of 100, so
        // 50000 ppm. Late packets from an earlier interval can push received past expected; that
        // counts as no loss, where the subtraction would wrap.
        st->recv_loss_ppm = received < expected ? net_ppm(expected - received, expected) : 0;
        u64 lost = now.lost - s->base_lost, acked = now.acked - s->base_acked;
        st->send_loss_ppm = net_ppm(lost, lost + acked);
    }
    // Bytes per second from microseconds: 250000 bytes over 2000000 us give 125000. Multiplying
    // first keeps the precision.
    st->recv_rate = net_cap32((now.bytes_in - s->base_bytes_in) * 1000000 / elapsed);
    st->send_rate = net_cap32((now.bytes_out - s->base_bytes_out) * 1000000 / elapsed);
    // Must come last, since the figures above still need the old bases.
    net_stats_take_bases(e, s, &now);
}

// Needed when the session's carrier changes: the new carrier's totals may lie below the old bases,
// and the unsigned differences would wrap into absurd rates and losses.
void net_session_stats_restart(NetEndpoint* e, NetSession* s) {
    const NetStatsCounters now = net_stats_counters(s);
    net_stats_take_bases(e, s, &now);
}

i32 net_session_stats(const NetEndpoint* e, u32 session, NetSessionStats* out) {
    const NetSession* s = net_session_get(e, session);
    if (!s) return 0;
    *out = s->stats;
    // These live in the session rather than in its stats, so they are filled in after the copy,
    // which would overwrite them.
    out->peer_loss_ppm = s->peer_loss_ppm;
    out->peer_rtt_us = s->peer_rtt_us;
    out->peer_recv_rate = s->peer_rate;
    out->resume_backlog = net_resume_backlog(s->resume);
    return 1;
}

// Bytes ahead of an unreliable payload in a QUIC datagram: the channel byte, and on WebTransport
// the session's datagram prefix before it.
static u32 net_quic_datagram_head(const NetSession* s) {
    // Scratch space: only the prefix's length is used.
    u8 prefix[16];
    return 1 + (s->wt ? h3_wt_datagram_prefix(s->wt, prefix) : 0);
}

// Besides the open state this demands a carrier, so callers that have ruled out WebSocket, UDP and
// RTC can use s->quic without a null check.
static const NetSession* net_open_session(const NetEndpoint* e, u32 session) {
    const NetSession* s = net_session_get(e, session);
    return s && s->state == NET_SESSION_OPEN && (s->quic || s->udp || s->rtc || net_session_on_ws(s)) ? s : nullptr;
}

u32 net_session_datagram_max(const NetEndpoint* e, u32 session) {
    const NetSession* s = net_open_session(e, session);
    if (!s) return 0;
    if (net_session_on_ws(s)) return e->desc.max_message_size;  // one record, any size up to the limit
    if (s->udp) return net_udp_message_max(&s->udp->conn);
    if (s->rtc) return net_rtc_datagram_max(s);
    const u32 max = quic_conn_datagram_max(s->quic), head = net_quic_datagram_head(s);
    return max > head ? max - head : 0;
}

u32 net_session_pacing_budget(const NetEndpoint* e, u32 session, u32 size) {
    const NetSession* s = net_open_session(e, session);
    if (s && net_session_on_ws(s)) {
        // Without a controller TCP paces itself, and the largest message is all the limit there is.
        if (!s->ws->cc) return net_session_datagram_max(e, session);
        return net_ws_allowance_less_one(net_ws_stream_allowance(e, s, size));
    }
    if (s && s->udp) return net_cap32(quic_cc_allowance(&s->udp->conn.cc, e->now_us, size));
    if (s && s->rtc) return net_cap32(sctp_send_room(s->rtc->sctp, e->now_us, size));
    return s ? net_cap32(quic_conn_pacing_budget(s->quic, e->now_us, size)) : 0;
}

u32 net_session_allowance(const NetEndpoint* e, u32 session, u32 size) {
    u32 max = net_session_datagram_max(e, session);
    if (max == 0) return 0;
    // Not null here: a session that isn't open has already returned with a maximum of 0.
    const NetSession* s = net_open_session(e, session);
    if (s->rtc) return net_rtc_datagram_room(e, s, size, max);
    if (net_session_on_ws(s)) {
        u32 a = net_ws_allowance_less_one(net_ws_stream_allowance(e, s, size));
        return a < max ? a : max;
    }
    if (s->udp) {
        const u64 a = net_udp_allowance(&s->udp->conn, e->now_us, size);
        // Compared in 64 bits before narrowing, so a huge allowance yields max instead of its low
        // bits.
        return a < max ? (u32)a : max;
    }
    u32 a = quic_conn_send_allowance(s->quic, e->now_us, size);
    const u32 head = net_quic_datagram_head(s);
    // The head spends allowance too: with a head of 1, an allowance of 500 leaves 499 for payload,
    // and 1 leaves 0.
    a = a > head ? a - head : 0;
    return a < max ? a : max;
}

void net_session_app_limited(NetEndpoint* e, u32 session) {
    const NetSession* s = net_open_session(e, session);
    if (!s || net_session_on_ws(s)) return;
    if (s->rtc) {
        // The cast only drops the const that net_open_session adds; the endpoint itself is mutable
        // here.
        net_rtc_app_limited((NetSession*)s);
    } else if (s->udp) {
        quic_cc_app_limited(&s->udp->conn.cc.state);
    } else {
        quic_conn_app_limited(s->quic);
    }
}

i32 net_session_link_stats(const NetEndpoint* e, u32 session, u32 horizon_us, QuicLinkStats* out) {
    const NetSession* s = net_session_get(e, session);
    // Only a QUIC connection's controller has these figures; the other carriers pace themselves.
    if (!s || s->state != NET_SESSION_OPEN || !s->quic || s->rtc || net_session_on_ws(s)) return 0;
    quic_conn_link_stats(s->quic, e->now_us, horizon_us, out);
    return 1;
}

// Reports changes only: path_reported and path remember what the slot was last told. When the
// peer's address changes, one call withdraws the old path and then announces the new one.
void net_session_report_path(NetEndpoint* e, NetSession* s) {
    if (!e->socket.on_peer) return;
    const QuicConn* q = s->quic;
    i32 live = s->state == NET_SESSION_OPEN && ((q && q->state == QUIC_CONN_OPEN) || s->udp || s->rtc);
    const OsNetAddress* address = net_session_peer_address(s);
    if (s->path_reported && (!live || !address || !os_net_address_eq(&s->path, address))) {
        // Passes the stored address, since the current one may be null or already different.
        e->socket.on_peer(e->socket.context, &s->path, 0);
        s->path_reported = 0;
    }
    if (live && address && !s->path_reported) {
        // Kept as a copy, so that later calls can detect a change and withdraw exactly what was
        // announced.
        s->path = *address;
        s->path_reported = 1;
        e->socket.on_peer(e->socket.context, address, 1);
    }
}
