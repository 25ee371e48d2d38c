// The SCTP data path: send queues and DATA cutting, the sent-chunk ring, SACK processing and loss
// detection, partial reliability with FORWARD-TSN, the received-TSN map, reassembly and ordered
// delivery, and outgoing stream reset by RE-CONFIG.
#include <string.h>

#include "lib/byte_order.h"
#include "lib/net/internal/net_sctp_internal.h"
#include "lib/net/net_sctp.h"

constexpr u32 SCTP_RING_START = 256;
constexpr u32 SCTP_FRAGS_START = 32;
constexpr u32 SCTP_HELD_START = 16;
constexpr u32 SCTP_GAP_BLOCKS_MAX = 64;
constexpr u32 SCTP_RECONFIG_REQUEST_ROOM = 84;

enum {
    SCTP_RESULT_SUCCESS_NOP = 0,
    SCTP_RESULT_SUCCESS = 1,
    SCTP_RESULT_DENIED = 2,
    SCTP_RESULT_BAD_SEQUENCE = 5,
    SCTP_RESULT_IN_PROGRESS = 6,
};

// ---- set-up ----

i32 sctp_data_init(SctpAssoc* a) {
    u32 streams = a->config.stream_count ? a->config.stream_count : 1;
    a->out_ssn = (u16*)sctp_alloc(a, streams * sizeof(u16));
    a->in_ssn = (u16*)sctp_alloc(a, streams * sizeof(u16));
    a->map = (u8*)sctp_alloc(a, SCTP_MAP_BITS / 8);
    a->held = (SctpHeldHeap*)sctp_alloc(a, streams * sizeof(SctpHeldHeap));
    a->ring = (SctpSentChunk*)sctp_alloc(a, SCTP_RING_START * sizeof(SctpSentChunk));
    a->ring_capacity = SCTP_RING_START;
    return a->out_ssn && a->in_ssn && a->held && a->map && a->ring;
}

static void sctp_message_unref(SctpAssoc* a, SctpOutMessage* m) {
    if (--m->refs == 0 && m->cut == m->length) sctp_release(a, m);
}

static SctpSentChunk* sctp_ring_at(const SctpAssoc* a, u32 i) {
    return &a->ring[(a->ring_head + i) & (a->ring_capacity - 1)];
}

void sctp_data_free(SctpAssoc* a) {
    // Ring entries first: a message that left its queue is freed by its last chunk; the ones still
    // queued are not cut completely and go with their queues.
    if (a->ring) {
        for (u32 i = 0; i < a->ring_count; i++) {
            SctpSentChunk* e = sctp_ring_at(a, i);
            if (e->msg) sctp_message_unref(a, e->msg);
        }
    }
    SctpQueue* queues[2] = {&a->limited, &a->reliable};
    for (SctpQueue* q : queues) {
        for (SctpOutMessage* m = q->head; m;) {
            SctpOutMessage* next = m->next;
            sctp_release(a, m);
            m = next;
        }
    }
    for (u32 i = 0; i < a->frag_count; i++) sctp_release(a, a->frags[i].data);
    for (u32 s = 0; a->held && s < a->config.stream_count; s++) {
        for (u32 i = 0; i < a->held[s].count; i++) sctp_release(a, a->held[s].items[i].data);
        sctp_release(a, a->held[s].items);
    }
    sctp_release(a, a->frags);
    sctp_release(a, a->held);
    sctp_release(a, a->ring);
    sctp_release(a, a->map);
    sctp_release(a, a->out_ssn);
    sctp_release(a, a->in_ssn);
}

void sctp_recv_reset(SctpAssoc* a, u32 peer_itsn) {
    a->cum_recv = a->high_recv = peer_itsn - 1;
    memset(a->map, 0, SCTP_MAP_BITS / 8);
    a->map_base = 0;
    a->orphan_mark = peer_itsn;
}

bool sctp_all_sent(const SctpAssoc* a) {
    return !a->limited.head && !a->reliable.head && a->ring_count == 0;
}

// ---- sending ----

static bool sctp_reset_list_has(const SctpResetList* l, u16 stream) {
    for (u32 i = 0; i < l->count; i++)
        if (l->streams[i] == stream) return true;
    return false;
}

static bool sctp_queue_has_ordered(const SctpQueue* q, u16 stream) {
    for (const SctpOutMessage* m = q->head; m; m = m->next)
        if (m->stream == stream && !m->unordered) return true;
    return false;
}

i32 sctp_send(SctpAssoc* a, u16 stream, u32 ppid, const void* data, u32 length, u32 unordered, i32 limit) {
    if (a->state != SCTP_ESTABLISHED || stream >= a->out_streams || !length || a->queued_bytes + length > SCTP_RWND ||
        sctp_reset_list_has(&a->reset_in_flight, stream) || sctp_reset_list_has(&a->reset_pending, stream))
        return 0;
    SctpOutMessage* m = (SctpOutMessage*)sctp_alloc(a, sizeof(SctpOutMessage) + length);
    if (!m) return 0;
    memcpy(m + 1, data, length);
    m->length = length;
    m->ppid = ppid;
    m->limit = a->peer_forward_tsn ? limit : -1;
    m->stream = stream;
    m->unordered = unordered ? 1 : 0;
    m->ssn = unordered ? 0 : a->out_ssn[stream]++;
    // The limited queue goes out first, but an ordered message never overtakes one of its stream:
    // SSNs leave in TSN order, so a FORWARD-TSN that skips an abandoned SSN never skips an earlier
    // one still on its way (the receiver would then drop it as old).
    m->limited = limit != -1 && (unordered || !sctp_queue_has_ordered(&a->reliable, stream));
    SctpQueue* q = m->limited ? &a->limited : &a->reliable;
    if (q->tail)
        q->tail->next = m;
    else
        q->head = m;
    q->tail = m;
    q->bytes += length;
    a->queued_bytes += length;
    a->counters.messages_queued++;
    return 1;
}

i32 sctp_reset_stream(SctpAssoc* a, u16 stream) {
    if (a->state != SCTP_ESTABLISHED || stream >= a->out_streams) return 0;
    SctpResetList* l = &a->reset_pending;
    if (l->count == SCTP_RESET_LIST_MAX) return 0;
    if (sctp_reset_list_has(l, stream)) return 1;
    l->streams[l->count++] = stream;
    if (!a->reset_in_flight.count) a->want_reconfig_request = 1;
    return 1;
}

u64 sctp_queued_bytes(const SctpAssoc* a) {
    return a->queued_bytes;
}

u32 sctp_max_payload(const SctpAssoc* a) {
    return a->config.max_packet_size - 31;
}

u64 sctp_send_room(const SctpAssoc* a, u64 now, u64 lookahead) {
    u64 allowance = quic_cc_allowance(&a->cc, now, lookahead);
    return allowance > a->limited.bytes ? allowance - a->limited.bytes : 0;
}

void sctp_app_limited(SctpAssoc* a) {
    quic_cc_app_limited(&a->cc.state);
}

u64 sctp_peer_window(const SctpAssoc* a) {
    return a->peer_window;
}

// ---- the sent-chunk ring ----

static SctpSentChunk* sctp_ring_push(SctpAssoc* a) {
    if (a->ring_count == a->ring_capacity) {
        u32 capacity = a->ring_capacity * 2;
        SctpSentChunk* ring = (SctpSentChunk*)sctp_alloc(a, (u64)capacity * sizeof(SctpSentChunk));
        for (u32 i = 0; i < a->ring_count; i++) ring[i] = *sctp_ring_at(a, i);
        sctp_release(a, a->ring);
        a->ring = ring;
        a->ring_capacity = capacity;
        a->ring_head = 0;
    }
    SctpSentChunk* e = sctp_ring_at(a, a->ring_count++);
    memset(e, 0, sizeof *e);
    return e;
}

static void sctp_ring_pop(SctpAssoc* a) {
    a->ring_head = (a->ring_head + 1) & (a->ring_capacity - 1);
    a->ring_count--;
}

static u32 sctp_chunk_size(const SctpSentChunk* e) {
    return sctp_pad4(16 + e->length);
}

static void sctp_start_t3(SctpAssoc* a, u64 now) {
    a->t3_deadline = now + sctp_backoff_time(a, quic_cc_pto(&a->cc));
}

// Drops the chunk's share of the flight, the outstanding bytes and its message reference.
static void sctp_chunk_settle(SctpAssoc* a, SctpSentChunk* e, u8 state) {
    if (e->state == SCTP_CHUNK_MARKED) a->marked--;
    if (e->state == SCTP_CHUNK_IN_FLIGHT) a->outstanding -= e->length;
    e->in_flight = 0;
    e->state = state;
    a->queued_bytes -= e->length;
    if (e->msg) sctp_message_unref(a, e->msg);
    e->msg = nullptr;
}

// Steps the advanced peer ack point over abandoned chunks; true when it moved to a point ahead of
// the cumulative ack, one no FORWARD-TSN told the peer yet.
static bool sctp_advance_peer_ack(SctpAssoc* a) {
    const u32 before = a->adv_ack;
    if (sctp_tsn_lt(a->adv_ack, a->cum_ack)) a->adv_ack = a->cum_ack;
    for (;;) {
        u32 i = a->adv_ack - a->cum_ack;  // entry index of TSN adv_ack + 1
        if (i >= a->ring_count || sctp_ring_at(a, i)->state != SCTP_CHUNK_ABANDONED) break;
        a->adv_ack++;
    }
    return a->adv_ack != before && sctp_tsn_lt(a->cum_ack, a->adv_ack);
}

static void sctp_abandon(SctpAssoc* a, SctpOutMessage* m) {
    if (m->abandoned) return;
    m->abandoned = 1;
    a->counters.messages_abandoned++;
    m->refs++;  // held while its chunks let go of it
    bool cut_short = m->cut < m->length;
    if (cut_short) {
        SctpQueue* q = m->limited ? &a->limited : &a->reliable;
        u32 rest = m->length - m->cut;
        if (q->head == m) {
            q->head = m->next;
            if (!q->head) q->tail = nullptr;
        }
        q->bytes -= rest;
        a->queued_bytes -= rest;
        m->cut = m->length;
        if (a->current == m) a->current = nullptr;
    }
    for (u32 i = 0; i < a->ring_count; i++) {
        SctpSentChunk* e = sctp_ring_at(a, i);
        if (e->msg != m) continue;
        if (e->in_flight) quic_cc_on_discarded(&a->cc, &e->stamp);
        sctp_chunk_settle(a, e, SCTP_CHUNK_ABANDONED);
    }
    // Pieces that went out without the last one can all have arrived, so a FORWARD-TSN ending at the
    // last of them tells the peer nothing new and it would hold them (and, ordered, the stream behind
    // them) forever. One more TSN stands for the pieces never cut, abandoned from the start: the skip
    // then reaches past everything the peer holds of the message.
    if (cut_short) {
        SctpSentChunk* e = sctp_ring_push(a);
        e->stream = m->stream;
        e->ssn = m->ssn;
        e->ppid = m->ppid;
        e->flags = (u8)(SCTP_DATA_E | (m->unordered ? SCTP_DATA_U : 0));
        e->state = SCTP_CHUNK_ABANDONED;
        a->next_tsn++;
    }
    sctp_message_unref(a, m);
    if (sctp_advance_peer_ack(a)) a->want_forward_tsn = 1;
}

static void sctp_mark_lost(SctpAssoc* a, SctpSentChunk* e, u64 now) {
    if (e->in_flight) quic_cc_on_lost(&a->cc, &e->stamp, now);
    e->in_flight = 0;
    if (e->state == SCTP_CHUNK_IN_FLIGHT) a->outstanding -= e->length;
    e->state = SCTP_CHUNK_MARKED;
    e->misses = 0;
    a->marked++;
    SctpOutMessage* m = e->msg;
    if (m && m->limit != -1 && e->retransmits >= (u32)m->limit && a->peer_forward_tsn) sctp_abandon(a, m);
}

static void sctp_on_sent(SctpAssoc* a, SctpSentChunk* e, u32 tsn, u64 now) {
    e->stamp.pn = tsn;
    e->stamp.size = sctp_chunk_size(e);
    quic_cc_on_sent(&a->cc, &e->stamp, now);
    e->state = SCTP_CHUNK_IN_FLIGHT;
    e->in_flight = 1;
    e->misses = 0;
    a->outstanding += e->length;
    a->peer_window = a->peer_window > e->length ? a->peer_window - e->length : 0;
    if (!a->t3_deadline) sctp_start_t3(a, now);
}

static u32 sctp_put_data(const SctpSentChunk* e, u32 tsn, u8* p, u32 pos) {
    u8* c = p + pos;
    c[0] = SCTP_CHUNK_DATA;
    c[1] = e->flags;
    store_be16(c + 2, (u16)(16 + e->length));
    store_be32(c + 4, tsn);
    store_be16(c + 8, e->stream);
    store_be16(c + 10, e->ssn);
    store_be32(c + 12, e->ppid);
    memcpy(c + 16, (const u8*)(e->msg + 1) + e->offset, e->length);
    u32 end = pos + 16 + e->length;
    while (end & 3) p[end++] = 0;
    return end;
}

u32 sctp_write_data(SctpAssoc* a, u8* p, u32 pos, u32 limit, u64 now) {
    u32 last_flags = 0;
    for (u32 i = 0; i < a->ring_count && a->marked; i++) {
        SctpSentChunk* e = sctp_ring_at(a, i);
        if (e->state != SCTP_CHUNK_MARKED) continue;
        if (pos + sctp_chunk_size(e) > limit) break;
        if (!a->t3_flag && quic_cc_allowance(&a->cc, now, 0) == 0) break;
        last_flags = pos + 1;
        pos = sctp_put_data(e, a->cum_ack + 1 + i, p, pos);
        a->marked--;
        e->retransmits++;
        a->counters.retransmitted++;
        sctp_on_sent(a, e, a->cum_ack + 1 + i, now);
    }
    a->t3_flag = 0;
    u32 max_piece = a->config.max_packet_size - 31;
    while (!a->marked) {
        SctpOutMessage* m = a->current ? a->current : a->limited.head ? a->limited.head : a->reliable.head;
        if (!m) break;
        u32 room = limit > pos + 19 ? limit - pos - 19 : 0;
        u32 remaining = m->length - m->cut;
        u32 piece = remaining < max_piece ? remaining : max_piece;
        if (room < piece) {
            if (remaining <= max_piece || room < 64) break;
            piece = room;
        }
        if (quic_cc_allowance(&a->cc, now, 0) == 0 || (a->ring_count && a->peer_window < piece)) break;
        SctpSentChunk* e = sctp_ring_push(a);
        e->msg = m;
        e->offset = m->cut;
        e->length = (u16)piece;
        e->stream = m->stream;
        e->ssn = m->ssn;
        e->ppid = m->ppid;
        e->flags = (u8)((piece == remaining ? SCTP_DATA_E : 0) | (m->cut == 0 ? SCTP_DATA_B : 0) |
                        (m->unordered ? SCTP_DATA_U : 0));
        m->cut += piece;
        m->refs++;
        SctpQueue* q = m->limited ? &a->limited : &a->reliable;
        q->bytes -= piece;
        a->current = m;
        if (m->cut == m->length) {
            q->head = m->next;
            if (!q->head) q->tail = nullptr;
            m->next = nullptr;
            a->current = nullptr;
        }
        u32 tsn = a->next_tsn++;
        last_flags = pos + 1;
        pos = sctp_put_data(e, tsn, p, pos);
        sctp_on_sent(a, e, tsn, now);
    }
    if (last_flags) p[last_flags] |= SCTP_DATA_I;
    bool more = a->limited.head || a->reliable.head || a->marked;
    a->pacer_deadline = more ? quic_cc_next_send_time(&a->cc, now) : 0;
    return pos;
}

// ---- acknowledgements and loss ----

// The RTT sample of one SACK: the newest acknowledged chunk that was never retransmitted.
struct SctpRttSample {
    QuicSentPacket stamp;
    bool have;
};

static void sctp_ack_entry(SctpAssoc* a, SctpSentChunk* e, SctpRttSample* sample, u64 now) {
    if (e->state == SCTP_CHUNK_IN_FLIGHT && e->stamp.time_sent > a->latest_acked_sent)
        a->latest_acked_sent = e->stamp.time_sent;
    if (e->in_flight) {
        quic_cc_on_acked(&a->cc, &e->stamp, now);
        if (!e->retransmits && (!sample->have || e->stamp.time_sent >= sample->stamp.time_sent)) {
            sample->stamp = e->stamp;
            sample->have = true;
        }
    }
    sctp_chunk_settle(a, e, SCTP_CHUNK_ACKED);
}

void sctp_loss_timer(SctpAssoc* a, u64 now) {
    u64 rtt = a->cc.rtt.latest_rtt > a->cc.rtt.smoothed_rtt ? a->cc.rtt.latest_rtt : a->cc.rtt.smoothed_rtt;
    u64 threshold = 9 * rtt <= 8007 ? 1000 : 9 * rtt / 8;
    a->loss_deadline = 0;
    for (u32 i = 0; i < a->ring_count; i++) {
        SctpSentChunk* e = sctp_ring_at(a, i);
        if (e->state != SCTP_CHUNK_IN_FLIGHT || e->stamp.time_sent >= a->latest_acked_sent) continue;
        if (now - e->stamp.time_sent < threshold) {
            u64 due = e->stamp.time_sent + threshold;
            if (!a->loss_deadline || due < a->loss_deadline) a->loss_deadline = due;
        } else {
            sctp_mark_lost(a, e, now);
        }
    }
}

void sctp_on_sack(SctpAssoc* a, u32 cum, u64 rwnd, const u8* gaps, u32 gap_count, u64 now) {
    if (sctp_tsn_lt(cum, a->cum_ack)) return;
    if (!sctp_tsn_lt(cum, a->next_tsn)) {
        sctp_abort_with(a, "SACK for TSNs never sent", 1);
        return;
    }
    quic_cc_sample_begin(&a->cc);
    SctpRttSample sample = {};
    bool advanced = cum != a->cum_ack;
    while (a->cum_ack != cum) {
        SctpSentChunk* e = sctp_ring_at(a, 0);
        if (e->state == SCTP_CHUNK_IN_FLIGHT || e->state == SCTP_CHUNK_MARKED) sctp_ack_entry(a, e, &sample, now);
        sctp_ring_pop(a);
        a->cum_ack++;
    }
    u32 highest_gap = cum;
    for (u32 g = 0; g < gap_count; g++) {
        u32 start = load_be16(gaps + 4 * g);
        u32 end = load_be16(gaps + 4 * g + 2);
        for (u32 j = start; j <= end; j++) {
            if (j == 0 || j > a->ring_count) break;
            SctpSentChunk* e = sctp_ring_at(a, j - 1);
            if (e->state != SCTP_CHUNK_IN_FLIGHT && e->state != SCTP_CHUNK_MARKED) continue;
            sctp_ack_entry(a, e, &sample, now);
            if (sctp_tsn_lt(highest_gap, cum + j)) highest_gap = cum + j;
        }
    }
    quic_cc_ack_end(&a->cc, sample.have ? &sample.stamp : nullptr, 0, now);
    for (u32 i = 0; i < a->ring_count && sctp_tsn_lt(a->cum_ack + 1 + i, highest_gap); i++) {
        SctpSentChunk* e = sctp_ring_at(a, i);
        if (e->state != SCTP_CHUNK_IN_FLIGHT || e->stamp.time_sent >= a->latest_acked_sent) continue;
        if (++e->misses >= 3) sctp_mark_lost(a, e, now);
    }
    if (a->state == SCTP_CLOSED) return;
    sctp_loss_timer(a, now);
    a->peer_window = rwnd > a->outstanding ? rwnd - a->outstanding : 0;
    if (advanced) {
        a->backoff = 0;
        a->t3_run = 0;
        bool flying = false;
        for (u32 i = 0; i < a->ring_count && !flying; i++) flying = sctp_ring_at(a, i)->state == SCTP_CHUNK_IN_FLIGHT;
        if (flying)
            sctp_start_t3(a, now);
        else
            a->t3_deadline = 0;
    }
    // A skip the peer was told already is repeated once a round trip has passed since (the SACKs
    // that crossed the FORWARD-TSN on its way say nothing about it), or when T3 fires.
    bool moved = sctp_advance_peer_ack(a);
    if (sctp_tsn_lt(a->cum_ack, a->adv_ack) &&
        (moved || advanced || now - a->last_forward_tsn > a->cc.rtt.smoothed_rtt))
        a->want_forward_tsn = 1;
    sctp_shutdown_check(a, now);
}

void sctp_t3_expired(SctpAssoc* a, u64 now) {
    a->t3_deadline = 0;
    i64 budget = (i64)a->config.max_packet_size - 12;
    bool any = false;
    for (u32 i = 0; i < a->ring_count; i++) {
        SctpSentChunk* e = sctp_ring_at(a, i);
        if (e->state != SCTP_CHUNK_IN_FLIGHT) continue;
        i64 size = sctp_chunk_size(e);
        if (any && size > budget) break;
        budget = budget > size ? budget - size : 0;
        sctp_mark_lost(a, e, now);
        any = true;
    }
    a->t3_flag = any ? 1 : 0;
    if (sctp_tsn_lt(a->cum_ack, a->adv_ack))
        a->want_forward_tsn = 1;
    else if (!any)
        return;
    quic_cc_collapse(&a->cc.state);
    a->counters.t3_expirations++;
    if (++a->t3_run > 10) {
        sctp_abort_with(a, "peer stopped acknowledging", 1);
        return;
    }
    a->backoff++;
    if (!a->marked) sctp_start_t3(a, now);
}

// ---- FORWARD-TSN ----

u32 sctp_write_forward_tsn(SctpAssoc* a, u8* p, u32 pos, u32 limit, u64 now) {
    if (!a->want_forward_tsn || !a->peer_forward_tsn || !sctp_tsn_lt(a->cum_ack, a->adv_ack) || pos + 8 > limit)
        return pos;
    u8* c = sctp_chunk_start(p + pos, SCTP_CHUNK_FORWARD_TSN);
    u32 length = 8;
    u32 upto = a->adv_ack - a->cum_ack;
    // The skip reaches only as far as its stream list: a stream left out of it would wait forever
    // for the SSN skipped under it. The rest goes in a later FORWARD-TSN, from the point this one
    // reached.
    u32 i = 0;
    for (; i < upto && i < a->ring_count; i++) {
        SctpSentChunk* e = sctp_ring_at(a, i);
        if (e->state != SCTP_CHUNK_ABANDONED || (e->flags & SCTP_DATA_U)) continue;
        bool listed = false;
        for (u32 k = 8; k < length; k += 4) {
            if (load_be16(c + k) != e->stream) continue;
            if (sctp_ssn_lt(load_be16(c + k + 2), e->ssn)) store_be16(c + k + 2, e->ssn);
            listed = true;
        }
        if (listed) continue;
        if (pos + length + 4 > limit) break;
        store_be16(c + length, e->stream);
        store_be16(c + length + 2, e->ssn);
        length += 4;
    }
    if (i == 0) return pos;
    store_be32(c + 4, a->cum_ack + i);
    store_be16(c + 2, (u16)length);
    a->want_forward_tsn = 0;
    a->last_forward_tsn = now;
    if (!a->t3_deadline) a->t3_deadline = now + sctp_rto(a);
    return pos + length;
}

// ---- receiving ----

// Grows an array by doubling (from `start` entries) when it is full.
static void sctp_make_room(SctpAssoc* a, void** array, u32* capacity, u32 count, u32 start, u32 item) {
    if (count < *capacity) return;
    u32 grown = *capacity ? *capacity * 2 : start;
    void* bigger = sctp_alloc(a, (u64)grown * item);
    if (count) memcpy(bigger, *array, (u64)count * item);
    sctp_release(a, *array);
    *array = bigger;
    *capacity = grown;
}

static u32 sctp_map_index(const SctpAssoc* a, u32 tsn) {
    return (a->map_base + (tsn - a->cum_recv - 1)) & (SCTP_MAP_BITS - 1);
}
static bool sctp_map_get(const SctpAssoc* a, u32 tsn) {
    u32 i = sctp_map_index(a, tsn);
    return (a->map[i >> 3] >> (i & 7)) & 1;
}
static void sctp_map_set(SctpAssoc* a, u32 tsn, bool on) {
    u32 i = sctp_map_index(a, tsn);
    if (on)
        a->map[i >> 3] |= (u8)(1u << (i & 7));
    else
        a->map[i >> 3] &= (u8) ~(1u << (i & 7));
}

// Moves the cumulative TSN received one step, the map's ring with it.
static void sctp_cum_step(SctpAssoc* a) {
    sctp_map_set(a, a->cum_recv + 1, false);
    a->cum_recv++;
    a->map_base = (a->map_base + 1) & (SCTP_MAP_BITS - 1);
}

static void sctp_frag_remove(SctpAssoc* a, u32 first, u32 count, bool free_data);

// Index of the first stored piece at or after `tsn` (the pieces are sorted by TSN).
static u32 sctp_frag_lower_bound(const SctpAssoc* a, u32 tsn) {
    if (!a->frag_count || sctp_tsn_le(tsn, a->frags[0].tsn)) return 0;
    const u32 base = a->frags[0].tsn, key = tsn - base;
    u32 lo = 0, hi = a->frag_count;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (a->frags[mid].tsn - base < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// A stored middle or last piece whose predecessor was received or skipped but is not stored can
// never complete: a FORWARD-TSN may end inside a message whose later pieces already arrived. Such
// pieces go in TSN order, so each one dropped lets the next one go too. Pieces before the mark were
// looked at already and only change when their predecessor goes (sctp_frag_remove lowers the mark).
static void sctp_frag_drop_orphans(SctpAssoc* a) {
    for (u32 i = sctp_frag_lower_bound(a, a->orphan_mark);
         i < a->frag_count && sctp_tsn_le(a->frags[i].tsn, a->cum_recv + 1);) {
        bool linked = i > 0 && a->frags[i - 1].tsn == a->frags[i].tsn - 1;
        if (!(a->frags[i].flags & SCTP_DATA_B) && !linked)
            sctp_frag_remove(a, i, 1, true);
        else
            i++;
    }
    a->orphan_mark = a->cum_recv + 2;
}

static void sctp_advance_cum(SctpAssoc* a) {
    while (sctp_map_get(a, a->cum_recv + 1)) sctp_cum_step(a);
    if (sctp_tsn_lt(a->high_recv, a->cum_recv)) a->high_recv = a->cum_recv;
    sctp_frag_drop_orphans(a);
}

// A message dropped for its size comes without data: it only takes its SSN.
static void sctp_callback(SctpAssoc* a, u16 stream, u32 ppid, const u8* data, u32 length) {
    if (!data) return;
    a->counters.messages_delivered++;
    if (a->config.on_message) a->config.on_message(a->config.user, stream, ppid, data, length);
}

// A held message's place: its SSN counted from the stream's expected one. Every held SSN is ahead
// of the expected one by less than half the SSN space and stays so as it advances (never past a
// held one), so the order of a stream's heap holds while the expected SSN moves.
static u16 sctp_held_key(const SctpAssoc* a, const SctpHeldMessage* h) {
    return (u16)(h->ssn - a->in_ssn[h->stream]);
}

static void sctp_held_sift_down(const SctpAssoc* a, SctpHeldHeap* q, u32 i) {
    for (;;) {
        u32 least = i;
        for (u32 c = 2 * i + 1; c <= 2 * i + 2 && c < q->count; c++)
            if (sctp_held_key(a, &q->items[c]) < sctp_held_key(a, &q->items[least])) least = c;
        if (least == i) return;
        SctpHeldMessage t = q->items[i];
        q->items[i] = q->items[least];
        q->items[least] = t;
        i = least;
    }
}

static void sctp_held_push(SctpAssoc* a, const SctpHeldMessage& h) {
    SctpHeldHeap* q = &a->held[h.stream];
    sctp_make_room(a, (void**)&q->items, &q->capacity, q->count, SCTP_HELD_START, sizeof(SctpHeldMessage));
    u32 i = q->count++;
    for (; i > 0 && sctp_held_key(a, &h) < sctp_held_key(a, &q->items[(i - 1) / 2]); i = (i - 1) / 2)
        q->items[i] = q->items[(i - 1) / 2];
    q->items[i] = h;
    a->held_count++;
    a->buffered += h.length;
}

static SctpHeldMessage sctp_held_pop(SctpAssoc* a, SctpHeldHeap* q) {
    SctpHeldMessage h = q->items[0];
    q->items[0] = q->items[--q->count];
    sctp_held_sift_down(a, q, 0);
    a->held_count--;
    a->buffered -= h.length;
    return h;
}

// Delivers the stream's held messages while the top one carries its expected SSN. Another message
// the peer sent under the same SSN goes with it, never to be delivered.
static void sctp_deliver_held(SctpAssoc* a, u16 stream) {
    SctpHeldHeap* q = &a->held[stream];
    while (q->count && q->items[0].ssn == a->in_ssn[stream]) {
        SctpHeldMessage h = sctp_held_pop(a, q);
        while (q->count && q->items[0].ssn == h.ssn) sctp_release(a, sctp_held_pop(a, q).data);
        a->in_ssn[stream] = (u16)(h.ssn + 1);
        sctp_callback(a, stream, h.ppid, h.data, h.length);
        sctp_release(a, h.data);
        if (a->state == SCTP_CLOSED) return;
    }
}

// `owned`: data is an allocation handed over (freed here), else the caller's bytes.
static void sctp_deliver(SctpAssoc* a, u16 stream, u16 ssn, u32 ppid, u32 unordered, u8* data, u32 length, bool owned) {
    if (!unordered && ssn != a->in_ssn[stream]) {
        if (sctp_ssn_lt(ssn, a->in_ssn[stream])) {
            if (owned) sctp_release(a, data);
            return;
        }
        // Everything held for a missing SSN counts against the receive buffer, and so does each
        // message: a peer that skips one SSN cannot make us hold an unbounded amount behind it.
        if (a->buffered + length > SCTP_RWND || a->held_count >= SCTP_HELD_MAX) {
            if (owned) sctp_release(a, data);
            sctp_abort_with(a, "messages held for a missing one overran the receive buffer", 1);
            return;
        }
        if (!owned) data = (u8*)sctp_copy(a, data, length);
        sctp_held_push(a, SctpHeldMessage{data, length, ppid, stream, ssn});
        return;
    }
    sctp_callback(a, stream, ppid, data, length);
    if (owned) sctp_release(a, data);
    if (unordered || a->state == SCTP_CLOSED) return;
    a->in_ssn[stream]++;
    sctp_deliver_held(a, stream);
}

static u32 sctp_frag_find(const SctpAssoc* a, u32 tsn) {
    const u32 i = sctp_frag_lower_bound(a, tsn);
    return i < a->frag_count && a->frags[i].tsn == tsn ? i : ~0u;
}

static void sctp_frag_remove(SctpAssoc* a, u32 first, u32 count, bool free_data) {
    if (!count) return;
    for (u32 i = first; i < first + count; i++) {
        a->buffered -= a->frags[i].length;
        if (free_data) sctp_release(a, a->frags[i].data);
    }
    memmove(a->frags + first, a->frags + first + count, (a->frag_count - first - count) * sizeof(SctpFragment));
    a->frag_count -= count;
    // The piece after the gap lost its predecessor: the next orphan scan looks at it again.
    if (first < a->frag_count && sctp_tsn_lt(a->frags[first].tsn, a->orphan_mark)) a->orphan_mark = a->frags[first].tsn;
}

// A middle or last piece right after the cumulative TSN whose predecessor is gone can never complete.
static bool sctp_frag_orphan(const SctpAssoc* a, u32 tsn, u8 flags) {
    return !(flags & SCTP_DATA_B) && tsn == a->cum_recv + 1 && sctp_frag_find(a, tsn - 1) == ~0u;
}

static bool sctp_frag_joins(const SctpFragment* x, const SctpFragment* y) {
    return y->tsn == x->tsn + 1 && x->stream == y->stream && (x->flags & SCTP_DATA_U) == (y->flags & SCTP_DATA_U);
}

static void sctp_reassemble(SctpAssoc* a, u32 at) {
    // The end first: a piece that came in order is the last one stored, so it waits after one step
    // instead of a walk back over every earlier piece of its message.
    u32 last = at;
    while (!(a->frags[last].flags & SCTP_DATA_E)) {
        if (last + 1 >= a->frag_count || !sctp_frag_joins(&a->frags[last], &a->frags[last + 1])) return;
        last++;
    }
    u32 first = at;
    while (!(a->frags[first].flags & SCTP_DATA_B)) {
        if (first == 0 || !sctp_frag_joins(&a->frags[first - 1], &a->frags[first])) return;
        first--;
    }
    u64 total = 0;
    for (u32 i = first; i <= last; i++) total += a->frags[i].length;
    u32 count = last - first + 1;
    if (total > a->config.max_message_size) {
        SctpFragment head = a->frags[first];
        sctp_frag_remove(a, first, count, true);
        a->counters.dropped++;
        // An ordered one still takes its SSN, or the messages after it would wait for it forever.
        if (!(head.flags & SCTP_DATA_U)) sctp_deliver(a, head.stream, head.ssn, head.ppid, 0, nullptr, 0, true);
        return;
    }
    u8* whole = (u8*)sctp_alloc(a, total);
    u64 o = 0;
    for (u32 i = first; i <= last; i++) {
        memcpy(whole + o, a->frags[i].data, a->frags[i].length);
        o += a->frags[i].length;
    }
    SctpFragment head = a->frags[first];
    sctp_frag_remove(a, first, count, true);
    sctp_deliver(a, head.stream, head.ssn, head.ppid, head.flags & SCTP_DATA_U, whole, (u32)total, true);
}

static void sctp_frag_store(SctpAssoc* a, u32 tsn, u16 stream, u16 ssn, u32 ppid, u8 flags, const u8* data,
                            u32 length) {
    sctp_make_room(a, (void**)&a->frags, &a->frag_capacity, a->frag_count, SCTP_FRAGS_START, sizeof(SctpFragment));
    u32 at = a->frag_count;
    while (at > 0 && sctp_tsn_lt(tsn, a->frags[at - 1].tsn)) at--;
    memmove(a->frags + at + 1, a->frags + at, (a->frag_count - at) * sizeof(SctpFragment));
    a->frag_count++;
    a->frags[at] = SctpFragment{tsn, ppid, (u8*)sctp_copy(a, data, length), length, stream, ssn, flags};
    a->buffered += length;
    sctp_reassemble(a, at);
}

void sctp_on_data(SctpAssoc* a, const u8* c, u32 length) {
    if (length <= 16) {
        sctp_abort_with(a, "DATA chunk without user data", 1);
        return;
    }
    a->want_sack = 1;
    u32 tsn = load_be32(c + 4);
    if (sctp_tsn_le(tsn, a->cum_recv) || (tsn - a->cum_recv <= SCTP_MAP_BITS && sctp_map_get(a, tsn))) {
        if (a->dup_count < SCTP_DUP_MAX) a->dups[a->dup_count++] = tsn;
        return;
    }
    if (tsn - a->cum_recv > SCTP_MAP_BITS) return;
    u8 flags = c[1];
    u32 payload = length - 16;
    bool whole = (flags & (SCTP_DATA_B | SCTP_DATA_E)) == (SCTP_DATA_B | SCTP_DATA_E);
    if (!whole && (a->buffered + payload > SCTP_RWND || a->frag_count >= SCTP_FRAGS_MAX)) return;
    u16 stream = load_be16(c + 8);
    u16 ssn = load_be16(c + 10);
    // A whole message that would wait behind a missing one past the cap is not taken either: the
    // peer sends it again, once the missing one let the held ones go.
    if (whole && !(flags & SCTP_DATA_U) && stream < a->config.stream_count && a->held_count >= SCTP_HELD_MAX &&
        ssn != a->in_ssn[stream] && !sctp_ssn_lt(ssn, a->in_ssn[stream]))
        return;
    sctp_map_set(a, tsn, true);
    if (sctp_tsn_lt(a->high_recv, tsn)) a->high_recv = tsn;
    u32 ppid = load_be32(c + 12);
    if (stream >= a->config.stream_count) {
        a->counters.dropped++;
    } else if (whole) {
        sctp_deliver(a, stream, ssn, ppid, flags & SCTP_DATA_U, (u8*)(c + 16), payload, false);
    } else if (!sctp_frag_orphan(a, tsn, flags)) {
        sctp_frag_store(a, tsn, stream, ssn, ppid, flags, c + 16, payload);
    }
    sctp_advance_cum(a);
}

u32 sctp_write_sack(SctpAssoc* a, u8* p, u32 pos, u32 limit) {
    if (!a->want_sack || pos + 16 > limit) return pos;
    u8* c = sctp_chunk_start(p + pos, SCTP_CHUNK_SACK);
    store_be32(c + 4, a->cum_recv);
    store_be32(c + 8, a->buffered < SCTP_RWND ? (u32)(SCTP_RWND - a->buffered) : 0);
    u32 length = 16;
    u32 blocks = 0;
    u32 span = a->high_recv - a->cum_recv;
    for (u32 off = 1; off <= span && blocks < SCTP_GAP_BLOCKS_MAX && pos + length + 4 <= limit; off++) {
        if (!sctp_map_get(a, a->cum_recv + off)) continue;
        u32 end = off;
        while (end < span && sctp_map_get(a, a->cum_recv + end + 1)) end++;
        store_be16(c + length, (u16)off);
        store_be16(c + length + 2, (u16)end);
        length += 4;
        blocks++;
        off = end;
    }
    u32 dups = 0;
    for (; dups < a->dup_count && pos + length + 4 <= limit; dups++) {
        store_be32(c + length, a->dups[dups]);
        length += 4;
    }
    store_be16(c + 12, (u16)blocks);
    store_be16(c + 14, (u16)dups);
    store_be16(c + 2, (u16)length);
    a->dup_count = 0;
    a->want_sack = 0;
    return pos + length;
}

void sctp_on_forward_tsn(SctpAssoc* a, const u8* c, u32 length) {
    if (length < 8) return;
    a->want_sack = 1;
    u32 new_cum = load_be32(c + 4);
    if (sctp_tsn_le(new_cum, a->cum_recv)) return;
    if (new_cum - a->cum_recv > SCTP_MAP_BITS) {
        sctp_abort_with(a, "FORWARD-TSN beyond what was sent", 1);
        return;
    }
    while (a->cum_recv != new_cum) sctp_cum_step(a);
    if (sctp_tsn_lt(a->high_recv, a->cum_recv)) a->high_recv = a->cum_recv;
    u32 stale = 0;
    while (stale < a->frag_count && sctp_tsn_le(a->frags[stale].tsn, new_cum)) stale++;
    sctp_frag_remove(a, 0, stale, true);
    for (u32 at = 8; at + 4 <= length; at += 4) {
        u16 stream = load_be16(c + at);
        u16 ssn = load_be16(c + at + 2);
        if (stream >= a->config.stream_count || sctp_ssn_lt(ssn, a->in_ssn[stream])) continue;
        // The skip names the highest SSN given up on, not every SSN below it: whole messages held
        // up to it arrived (abandoned after they did, their acknowledgement lost, or never
        // abandoned at all) and go up first, lowest SSN first.
        SctpHeldHeap* q = &a->held[stream];
        const u16 reach = (u16)(ssn - a->in_ssn[stream]);
        while (q->count && sctp_held_key(a, &q->items[0]) <= reach) {
            SctpHeldMessage h = sctp_held_pop(a, q);
            sctp_callback(a, stream, h.ppid, h.data, h.length);
            sctp_release(a, h.data);
            if (a->state == SCTP_CLOSED) return;
        }
        a->in_ssn[stream] = (u16)(ssn + 1);
        sctp_deliver_held(a, stream);
        if (a->state == SCTP_CLOSED) return;
    }
    sctp_advance_cum(a);
}

// ---- stream reset ----

u32 sctp_write_reconfig_response(SctpAssoc* a, u8* p, u32 pos, u32 limit) {
    if (!a->want_reconfig_response || pos + 16 > limit) return pos;
    u8* c = sctp_chunk_start(p + pos, SCTP_CHUNK_RECONFIG);
    store_be16(c + 2, 16);
    store_be16(c + 4, 16);
    store_be16(c + 6, 12);
    store_be32(c + 8, a->response_seq);
    store_be32(c + 12, a->response_result);
    a->want_reconfig_response = 0;
    return pos + 16;
}

static bool sctp_queue_touches(const SctpQueue* q, const SctpResetList* x, const SctpResetList* y) {
    for (const SctpOutMessage* m = q->head; m; m = m->next)
        if (sctp_reset_list_has(x, m->stream) || sctp_reset_list_has(y, m->stream)) return true;
    return false;
}

u32 sctp_write_reconfig_request(SctpAssoc* a, u8* p, u32 pos, u32 limit, u64 now) {
    if (!a->want_reconfig_request || pos + SCTP_RECONFIG_REQUEST_ROOM > limit) return pos;
    // A stream is reset only once everything queued on it went out.
    if (sctp_queue_touches(&a->limited, &a->reset_in_flight, &a->reset_pending) ||
        sctp_queue_touches(&a->reliable, &a->reset_in_flight, &a->reset_pending))
        return pos;
    if (!a->reset_in_flight.count) {
        a->reset_in_flight = a->reset_pending;
        a->reset_pending.count = 0;
    }
    u32 n = a->reset_in_flight.count;
    if (!n) {
        a->want_reconfig_request = 0;
        return pos;
    }
    u8* c = sctp_chunk_start(p + pos, SCTP_CHUNK_RECONFIG);
    store_be16(c + 2, (u16)(20 + 2 * n));
    store_be16(c + 4, 13);
    store_be16(c + 6, (u16)(16 + 2 * n));
    store_be32(c + 8, a->reconfig_seq);
    store_be32(c + 12, a->peer_reconfig_seq - 1);
    store_be32(c + 16, a->next_tsn - 1);
    for (u32 i = 0; i < n; i++) store_be16(c + 20 + 2 * i, a->reset_in_flight.streams[i]);
    u32 end = pos + 20 + 2 * n;
    while (end & 3) p[end++] = 0;
    a->want_reconfig_request = 0;
    a->reconfig_deadline = now + sctp_rto(a);
    return end;
}

static void sctp_on_reset_response(SctpAssoc* a, u32 seq, u32 result, u64 now) {
    if (!a->reset_in_flight.count || seq != a->reconfig_seq) return;
    if (result == SCTP_RESULT_IN_PROGRESS) {
        a->reconfig_deadline = now + sctp_backoff_time(a, quic_cc_pto(&a->cc));
        return;
    }
    if (result == SCTP_RESULT_SUCCESS_NOP || result == SCTP_RESULT_SUCCESS) {
        for (u32 i = 0; i < a->reset_in_flight.count; i++) {
            u16 s = a->reset_in_flight.streams[i];
            if (s < a->config.stream_count) a->out_ssn[s] = 0;
        }
    }
    a->reconfig_seq++;
    a->reset_in_flight.count = 0;
    a->reconfig_deadline = 0;
    if (a->reset_pending.count) a->want_reconfig_request = 1;
}

// The peer's stream restarts at SSN 0. Everything it sent on the stream before carries a TSN up to
// `last_tsn`, all of which has arrived: a message still held or a piece still unjoined belongs to
// the old sequence and never goes up, neither in place of a new SSN nor joined to a new piece.
static void sctp_in_stream_reset(SctpAssoc* a, u16 s, u32 last_tsn) {
    a->in_ssn[s] = 0;
    SctpHeldHeap* q = &a->held[s];
    while (q->count) sctp_release(a, sctp_held_pop(a, q).data);
    for (u32 i = 0; i < a->frag_count && sctp_tsn_le(a->frags[i].tsn, last_tsn);) {
        const SctpFragment* f = &a->frags[i];
        if (f->stream == s && !(f->flags & SCTP_DATA_U))
            sctp_frag_remove(a, i, 1, true);
        else
            i++;
    }
    if (a->config.on_stream_reset) a->config.on_stream_reset(a->config.user, s, s);
}

static u32 sctp_on_reset_request(SctpAssoc* a, const u8* param, u32 plen) {
    u32 seq = load_be32(param + 4);
    if (seq == a->peer_reconfig_seq - 1) return a->response_result;
    if (seq != a->peer_reconfig_seq) return SCTP_RESULT_BAD_SEQUENCE;
    u32 last_tsn = load_be32(param + 12);
    if (sctp_tsn_lt(a->cum_recv, last_tsn)) return SCTP_RESULT_IN_PROGRESS;
    u32 n = (plen - 16) / 2;
    if (!n)
        for (u32 s = 0; s < a->config.stream_count; s++) sctp_in_stream_reset(a, (u16)s, last_tsn);
    for (u32 i = 0; i < n; i++) {
        u16 s = load_be16(param + 16 + 2 * i);
        if (s < a->config.stream_count) sctp_in_stream_reset(a, s, last_tsn);
    }
    a->peer_reconfig_seq++;
    return SCTP_RESULT_SUCCESS;
}

void sctp_on_reconfig(SctpAssoc* a, const u8* c, u32 length, u64 now) {
    for (u32 at = 4; at + 8 <= length && a->state != SCTP_CLOSED;) {
        const u8* param = c + at;
        u32 type = load_be16(param);
        u32 plen = load_be16(param + 2);
        if (plen < 8 || at + plen > length) break;
        if (type == 16) {
            if (plen >= 12) sctp_on_reset_response(a, load_be32(param + 4), load_be32(param + 8), now);
        } else {
            u32 result = SCTP_RESULT_DENIED;
            if (type == 13) {
                if (plen < 16) {
                    at += sctp_pad4(plen);
                    continue;
                }
                result = sctp_on_reset_request(a, param, plen);
            }
            a->response_seq = load_be32(param + 4);
            a->response_result = result;
            a->want_reconfig_response = 1;
        }
        at += sctp_pad4(plen);
    }
}
