// net_udp_stream.cpp: the UDP carrier's range sets, reliable stream send and receive sides and the
// unreliable message queue.
#include <string.h>

#include "lib/memory.h"
#include "lib/net/net_udp_conn.h"

// ---- Ranges ----

static void* net_udp_grow(Allocator* a, void* items, u32 count, u32* capacity, u32 size, u32 need) {
    // The returned pointer replaces the caller's: after a growth the old array may already be
    // freed, so a pointer kept from before the call is stale. Capacity starts at 8 and doubles, so
    // a need of 9 gives 16.
    if (need <= *capacity) return items;
    u32 cap = *capacity ? *capacity : 8;
    while (cap < need) cap *= 2;
    void* fresh = a->alloc(a->user, (u64)cap * size, 16, 0);
    if (count) memcpy(fresh, items, (u64)count * size);
    if (items && a->free) a->free(a->user, items);
    *capacity = cap;
    return fresh;
}

// Finds the run of ranges [i, j) that overlap or touch the new one, widens the new one over them
// and stores the result at i. With [0, 10) and [20, 30) in the set, adding start 10, length 10
// takes in both and leaves [0, 30).
void net_range_add(NetRangeSet* set, Allocator* allocator, u64 start, u64 length) {
    if (!length) return;
    u64 end = start + length;
    // First range that ends at or after start (touching ranges merge).
    u32 i = 0;
    while (i < set->count && set->items[i].start + set->items[i].length < start) i++;
    u32 j = i;
    while (j < set->count && set->items[j].start <= end) {
        const NetRange& r = set->items[j];
        if (r.start < start) start = r.start;
        if (r.start + r.length > end) end = r.start + r.length;
        j++;
    }
    // An empty run means nothing merged, so a slot opens at i and the order holds. A run of
    // exactly one range needs no shifting and is simply overwritten below.
    if (j == i) {
        set->items = (NetRange*)net_udp_grow(allocator, set->items, set->count, &set->capacity, sizeof(NetRange),
                                             set->count + 1);
        memmove(set->items + i + 1, set->items + i, (u64)(set->count - i) * sizeof(NetRange));
        set->count++;
    } else if (j > i + 1) {
        memmove(set->items + i + 1, set->items + j, (u64)(set->count - j) * sizeof(NetRange));
        set->count -= j - i - 1;
    }
    set->items[i] = NetRange{start, end - start};
}

// Removing start 40, length 20 from [0, 100) leaves [0, 40) and [60, 100), and adds [40, 60) to
// `removed`. Parts of the span that the set doesn't hold are not reported. `removed` must be
// another set, since adding to this one would shift the items being walked.
void net_range_remove(NetRangeSet* set, Allocator* allocator, u64 start, u64 length, NetRangeSet* removed) {
    if (!length) return;
    const u64 end = start + length;
    for (u32 i = 0; i < set->count;) {
        NetRange r = set->items[i];
        const u64 r_end = r.start + r.length;
        if (r_end <= start) {
            i++;
            continue;
        }
        if (r.start >= end) break;
        const u64 cut_start = r.start > start ? r.start : start, cut_end = r_end < end ? r_end : end;
        if (removed) net_range_add(removed, allocator, cut_start, cut_end - cut_start);
        const bool keep_left = r.start<cut_start, keep_right = r_end> cut_end;
        if (keep_left && keep_right) {
            set->items = (NetRange*)net_udp_grow(allocator, set->items, set->count, &set->capacity, sizeof(NetRange),
                                                 set->count + 1);
            memmove(set->items + i + 2, set->items + i + 1, (u64)(set->count - i - 1) * sizeof(NetRange));
            set->count++;
            set->items[i] = NetRange{r.start, cut_start - r.start};
            set->items[i + 1] = NetRange{cut_end, r_end - cut_end};
            // The range reached past the cut's end, so no later range can meet the cut.
            return;
        }
        if (keep_left) {
            set->items[i].length = cut_start - r.start;
            i++;
        } else if (keep_right) {
            set->items[i] = NetRange{cut_end, r_end - cut_end};
            i++;
        } else {
            // i stays put because the next range has just slid into its place.
            memmove(set->items + i, set->items + i + 1, (u64)(set->count - i - 1) * sizeof(NetRange));
            set->count--;
        }
    }
}

void net_range_free(NetRangeSet* set, Allocator* allocator) {
    if (set->items && allocator->free) allocator->free(allocator->user, set->items);
    *set = {};
}

// ---- Streams ----

i32 net_udp_stream_slot(u64 id) {
    // Ids 2 and 3 both map to slot 1, and 62 and 63 to slot 16. Ids without bit 1, such as 1 or 4,
    // are refused.
    if (id == 0) return 0;
    if (!(id & 2) || (id >> 2) >= 16) return -1;
    return (i32)(id >> 2) + 1;
}

i32 net_udp_stream_open(NetUdpConn* c, u32 control, u64* id) {
    // The control stream may be opened before the handshake ends; channel streams need an
    // established connection.
    if (c->state != NET_UDP_STATE_ESTABLISHED && !(control && c->state == NET_UDP_STATE_HELLO)) return 0;
    if (control) {
        if (c->desc.is_server || c->send[0].active) return 0;
        c->send[0].active = 1;
        c->send[0].id = *id = 0;
        return 1;
    }
    if (c->channel_streams_opened >= 16) return 0;
    // The k-th stream gets an id that net_udp_stream_slot maps back to k + 1: a client's third is
    // 10, a server's 11, both slot 3.
    const u64 k = c->channel_streams_opened++;
    *id = 4 * k + (c->desc.is_server ? 3 : 2);
    NetUdpSendStream* s = &c->send[k + 1];
    s->active = 1;
    s->id = *id;
    return 1;
}

// Both sets are sorted, so their first items suffice. With next 500, in flight [300, 400) and lost
// [100, 200), the answer is 100; with both sets empty, everything sent is acknowledged and it is
// next.
static u64 net_udp_lowest_unacked(const NetUdpSendStream* s) {
    u64 low = s->next;
    if (s->in_flight.count && s->in_flight.items[0].start < low) low = s->in_flight.items[0].start;
    if (s->lost.count && s->lost.items[0].start < low) low = s->lost.items[0].start;
    return low;
}

u32 net_udp_stream_write(NetUdpConn* c, u64 id, const u8* data, u32 length) {
    const i32 slot = net_udp_stream_slot(id);
    if (slot < 0 || c->state != NET_UDP_STATE_ESTABLISHED) return 0;
    NetUdpSendStream* s = &c->send[slot];
    // The two sides' ids share slots, so the id check refuses a write to the peer's stream.
    if (!s->active || s->id != id) return 0;
    const u64 low = net_udp_lowest_unacked(s);
    const u64 acked_front = low - s->base, unacked = s->end - low;
    // The acknowledged front is dropped only once it is at least as long as the rest, so a move
    // never copies more bytes than it frees. base must move with the data, as buffer positions are
    // offsets less base.
    if (acked_front && acked_front >= unacked) {
        memmove(s->buffer, s->buffer + acked_front, unacked);
        s->base = low;
    }
    const u64 limit = c->desc.stream_send_limit;
    // This also keeps limit - unacked below from wrapping.
    if (unacked >= limit) return 0;
    const u32 take = (u32)(length < limit - unacked ? length : limit - unacked);
    // An acknowledged front not yet dropped still takes room, so the buffer can outgrow the send
    // limit, though need stays under twice that limit.
    const u64 need = s->end - s->base + take;
    if (need > s->capacity) {
        u32 cap = s->capacity ? s->capacity : 4096;
        while (cap < need) cap *= 2;
        u8* fresh = (u8*)c->allocator->alloc(c->allocator->user, cap, 16, 0);
        if (s->end > s->base) memcpy(fresh, s->buffer, s->end - s->base);
        if (s->buffer && c->allocator->free) c->allocator->free(c->allocator->user, s->buffer);
        s->buffer = fresh;
        s->capacity = cap;
    }
    memcpy(s->buffer + (s->end - s->base), data, take);
    s->end += take;
    return take;
}

i32 net_udp_stream_idle(const NetUdpConn* c, u64 id) {
    const i32 slot = net_udp_stream_slot(id);
    if (slot < 0) return 1;
    const NetUdpSendStream* s = &c->send[slot];
    // Sent is not enough: bytes in flight or lost may still have to go out again.
    return s->next == s->end && s->in_flight.count == 0 && s->lost.count == 0;
}

u64 net_udp_unacked_bytes(const NetUdpConn* c) {
    u64 sum = 0;
    // Bytes never sent count too, since the lowest unacknowledged offset is at most next.
    for (const NetUdpSendStream& s : c->send) sum += s.end - net_udp_lowest_unacked(&s);
    return sum;
}

// ---- Messages ----

// What a packet carrying one message adds around it: the client's connection id, the tag unless
// plain, the header and the message frame's head.
static u32 net_udp_message_overhead(const NetUdpConn* c) {
    return (c->desc.is_server ? 0 : 4) + (c->desc.plain ? 0 : NET_UDP_TAG) + 7;
}

u32 net_udp_message_max(const NetUdpConn* c) {
    if (c->state != NET_UDP_STATE_ESTABLISHED) return 0;
    u32 over = net_udp_message_overhead(c);
    // The comparison keeps the unsigned subtraction from wrapping. A plain client with 1200-byte
    // datagrams gets 1200 - 11 = 1189.
    return c->datagram_size > over ? c->datagram_size - over : 0;
}

u64 net_udp_allowance(const NetUdpConn* c, u64 now, u64 asked) {
    // Messages still queued take their bytes out of the allowance, each with the overhead of a
    // packet of its own less one byte, and the next message's packet takes its whole overhead.
    const u64 over = net_udp_message_overhead(c);
    // For a plain server the overhead is 7: two queued 100-byte messages commit 206 + 2 * 6 + 7 =
    // 225 bytes, so an allowance of 1000 becomes 775.
    const u64 committed = (u64)c->queue_bytes + (u64)c->queue_count * (over - 1) + over;
    const u64 a = quic_cc_allowance(&c->cc, now, asked);
    return a > committed ? a - committed : 0;
}

i32 net_udp_send_message(NetUdpConn* c, u32 channel, const u8* data, u32 length) {
    if (c->state != NET_UDP_STATE_ESTABLISHED || length > net_udp_message_max(c) || channel >= 16) return 0;
    const u32 size = length + 3;
    // Together with the move to the front below, this bound ensures the record fits the buffer. It
    // also keeps length + 1 within the 16-bit size field.
    if (c->queue_bytes + size > NET_UDP_QUEUE_MAX) return 0;
    if (!c->queue) {
        c->queue = (u8*)c->allocator->alloc(c->allocator->user, NET_UDP_QUEUE_MAX, 16, 0);
        c->queue_capacity = NET_UDP_QUEUE_MAX;
    }
    // Records are stored contiguously and never wrap around; when the tail is short, the unread
    // ones move to the front.
    if (c->queue_read + c->queue_bytes + size > c->queue_capacity) {
        memmove(c->queue, c->queue + c->queue_read, c->queue_bytes);
        c->queue_read = 0;
    }
    u8* at = c->queue + c->queue_read + c->queue_bytes;
    // The size is stored high byte first and counts the channel byte: a 300-byte payload gives
    // 301, stored as 1 and 45, and an empty message gives 1.
    at[0] = (u8)((length + 1) >> 8);
    at[1] = (u8)(length + 1);
    at[2] = (u8)channel;
    if (length) memcpy(at + 3, data, length);
    c->queue_bytes += size;
    c->queue_count++;
    return 1;
}
