// net_field_send.cpp: a connection's side of the far field: messages opened into the link's slots,
// parts cut into fragments, the choice between a run of deltas and the newest full version, the
// record of what each message carried, acknowledgements, losses and resend requests.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_time.h"

// Tracks, per connection, the tick of the last version sent of each chain and brings it up to the
// newest. A version counts as held once it is written, not once it is acknowledged, so each
// fragment is also noted in a history ring that traces a lost message back to its chains and tick
// records. A loss that still matters, or a resend request, zeroes the chain's version and queues
// it, and the next send is then a full version. Once a writer is stopped, it opens no further
// message.
#define NET_FIELD_TICK_RECORD_MARK ((1u << 30) - 1u)

u32 net_field_conn_init(NetFieldConn* conn, u32 chain_count, Allocator* a) {
    // The arrays are made on the first call and reused later without resizing, so a later call
    // must not pass a larger chain_count. Either all three exist or none, so testing states is
    // enough.
    if (!conn->states) {
        conn->states = (NetFieldChainState*)net_alloc(a, sizeof(NetFieldChainState) * (u64)chain_count);
        conn->queue = (u32*)net_alloc(a, 4ull * chain_count);
        conn->history = (u32*)net_alloc(a, 4ull * NET_FIELD_HISTORY);
        if (!conn->states || !conn->queue || !conn->history) {
            net_free(a, conn->states), net_free(a, conn->queue), net_free(a, conn->history);
            conn->states = nullptr, conn->queue = nullptr, conn->history = nullptr;
            return 0;
        }
    }
    NetFieldChainState* states = conn->states;
    u32* queue = conn->queue;
    u32* history = conn->history;
    // The reach list is not allocated here, so its pointer and capacity are carried across the
    // memset that clears the rest.
    u32* reach = conn->reach;
    u32 reach_capacity = conn->reach_capacity;
    memset(states, 0, sizeof(NetFieldChainState) * (u64)chain_count);
    memset(conn, 0, sizeof *conn);
    conn->states = states, conn->queue = queue, conn->history = history;
    conn->reach = reach, conn->reach_capacity = reach_capacity;
    conn->chain_count = chain_count;
    conn->active = 1;
    return 1;
}

void net_field_conn_free(NetFieldConn* conn, Allocator* a) {
    net_free(a, conn->states), net_free(a, conn->queue), net_free(a, conn->history);
    net_free(a, conn->reach);
    memset(conn, 0, sizeof *conn);
}

// The queued flag admits a chain only once, so a ring of chain_count entries cannot overflow. With
// 6 chains, head 5 and length 3, the entry goes to (5 + 3) % 6 = 2.
void net_field_queue(NetFieldConn* conn, u32 chain) {
    if (chain >= conn->chain_count || conn->states[chain].queued) return;
    conn->states[chain].queued = 1;
    conn->queue[(conn->queue_head + conn->queue_length++) % conn->chain_count] = chain;
}

u32 net_field_dequeue(NetFieldConn* conn) {
    const u32 chain = conn->queue[conn->queue_head];
    conn->queue_head = (conn->queue_head + 1) % conn->chain_count;
    conn->queue_length--;
    conn->states[chain].queued = 0;
    return chain;
}

static u32 net_field_room(const NetFieldWriter* w, u32 n) {
    return (u64)w->capacity * 8 >= (u64)bit_writer_bits(&w->bits) + 168 + n && w->part_count < 65535;
}

void net_field_close_message(NetFieldWriter* w) {
    if (!w->open) return;
    u8* slot = w->slots + (u64)w->messages * w->slot_size;
    const u32 n = net_field_message_close(&w->bits, slot, w->part_count_offset, w->part_count);
    w->lengths[w->messages++] = n;
    w->used += n;
    w->open = 0;
}

u32 net_field_open_message(NetFieldWriter* w) {
    if (w->stopped) return 0;
    if (w->messages >= w->slot_count || w->budget - w->used < 64) {
        w->stopped = 1;
        return 0;
    }
    NetFieldConn* conn = w->conn;
    const u32 remaining = w->budget - w->used;
    w->capacity = remaining < w->slot_size ? remaining : w->slot_size;
    const u32 s = ++conn->last_sequence;
    if (!w->messages) conn->first_sequence = s;
    NetFieldSentMessage* r = &conn->sent[s % NET_FIELD_SENT];
    // The ring is about to reuse this record. If nothing has settled it, it is taken as lost now,
    // before its history range is overwritten.
    if (r->sequence && !r->settled) {
        r->settled = 1;
        net_field_handle_loss(w->chains, conn, r);
    }
    *r = {s, conn->history_position, 0, !conn->layout_acked, 0};
    w->record = r;
    bit_writer_init(&w->bits, w->slots + (u64)w->messages * w->slot_size, w->capacity);
    w->part_count_offset = net_field_message_open(&w->bits, s, w->tick, r->layout ? w->layout : nullptr);
    w->part_count = 0;
    w->previous_chain = 0;
    w->open = 1;
    return 1;
}

// Splits the part into fragments of NET_FIELD_PART_BITS; one 2.5 times that long makes three, the
// last half full. Returns 0 when the serving has no more room, though earlier fragments may
// already be written. next_piece, if given, then names the fragment to resume from; without it a
// retry starts at the first.
u32 net_field_write_part(NetFieldWriter* w, u32 kind, u32 chain, u32 tick, u32 base_tick, const u8* bytes, u32 bits,
                         u32* next_piece) {
    const u32 pieces = bits > NET_FIELD_PART_BITS ? (bits + NET_FIELD_PART_BITS - 1) / NET_FIELD_PART_BITS : 1;
    NetFieldConn* conn = w->conn;
    const u32 first = next_piece && *next_piece < pieces ? *next_piece : 0;
    for (u32 i = first; i < pieces; i++) {
        if (next_piece) *next_piece = i;
        const u32 n = pieces > 1 ? (i + 1 < pieces ? NET_FIELD_PART_BITS : bits - NET_FIELD_PART_BITS * i) : bits;
        if (w->open && !net_field_room(w, n)) net_field_close_message(w);
        if (!w->open && !net_field_open_message(w)) return 0;
        // No room at this point means that even a newly opened message is too small for the
        // fragment, as can happen near the end of the budget.
        if (!net_field_room(w, n)) {
            if (!w->part_count) {  // an empty message gives its sequence back
                conn->last_sequence--;
                memset(w->record, 0, sizeof *w->record);
                w->open = 0;
            } else {
                net_field_close_message(w);
            }
            w->stopped = 1;
            return 0;
        }
        NetFieldPartHeader h = {};
        h.kind = kind, h.chain = chain;
        h.age = (u32)net_tick_distance(w->tick, tick);
        h.base_age = kind == NET_FIELD_PART_DELTA ? (u32)net_tick_distance(tick, base_tick) : 0;
        h.fragmented = pieces > 1, h.index = i, h.count = pieces, h.total_bits = bits, h.bits = n;
        net_field_message_part(&w->bits, &h, &w->previous_chain, bytes + (u64)(NET_FIELD_PART_BITS / 8) * i);
        w->part_count++;
        if (!i) conn->counters[kind == NET_FIELD_PART_FULL ? 0 : kind == NET_FIELD_PART_DELTA ? 1 : 2]++;
        if (kind != NET_FIELD_PART_TICKS) conn->counters[kind == NET_FIELD_PART_FULL ? 3 : 4] += n;
        // The kind takes the top two bits and the chain the low 30, so chain numbers must stay
        // below the mark. Each fragment adds two entries, and a message's entries are contiguous
        // because only one message is open at a time.
        const u32 word = kind << 30 | (kind == NET_FIELD_PART_TICKS ? NET_FIELD_TICK_RECORD_MARK : chain);
        conn->history[conn->history_position % NET_FIELD_HISTORY] = word;
        conn->history[(conn->history_position + 1) % NET_FIELD_HISTORY] = tick;
        conn->history_position += 2;
        w->record->history_count++;
    }
    if (next_piece) *next_piece = pieces;
    return 1;
}

u32 net_field_send_chain(NetFieldWriter* w, u32 chain) {
    const NetFieldChain* ch = &w->chains[chain];
    NetFieldChainState* st = &w->conn->states[chain];
    if (!ch->link_count) return 1;
    const u32 cap = ch->capacity ? ch->capacity : 1;
    const NetFieldLink* newest = &ch->links[(ch->link_count - 1) % cap];
    if (st->version == newest->tick) return 1;
    if (st->version) {
        const u32 k = ch->link_count < cap ? ch->link_count : cap, oldest = ch->link_count - k;
        u32 start = ~0u;
        // The held version may have left the ring while the oldest kept delta still starts from
        // it.
        if (ch->links[oldest % cap].base_tick == st->version) {
            start = oldest;
        } else {
            u32 lo = oldest, hi = ch->link_count;  // the first link whose tick is not before the held one
            while (lo < hi) {
                const u32 mid = lo + (hi - lo) / 2;
                if (net_tick_distance(ch->links[mid % cap].tick, st->version) < 0)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // Deltas need an exact match to continue from. With ticks 10, 20, 30 and 40, version
            // 20 starts at the link of 30, while version 25 matches none and gets a full version.
            if (lo + 1 < ch->link_count && ch->links[lo % cap].tick == st->version) start = lo + 1;
        }
        if (start != ~0u) {
            const NetFieldLink* s = &ch->links[start % cap];
            // delta_sum is read as a running total that includes the link's own delta. Deltas of
            // 100, 50 and 70 bits have sums 100, 150 and 220, so a run from the second costs 220 -
            // 150 + 50 = 120.
            const u64 run = newest->delta_sum - s->delta_sum + s->delta_bits;
            if (run < newest->full_bits) {
                for (u32 i = start; i < ch->link_count; i++) {
                    const NetFieldLink* l = &ch->links[i % cap];
                    if (!net_field_write_part(w, NET_FIELD_PART_DELTA, chain, l->tick, l->base_tick, l->delta,
                                              l->delta_bits))
                        return 0;
                    // Advancing after each delta lets a serving that fills up midway resume at the
                    // first delta not fully written.
                    st->version = l->tick;
                }
                return 1;
            }
        }
    }
    if (!net_field_write_part(w, NET_FIELD_PART_FULL, chain, newest->tick, 0, newest->full, newest->full_bits))
        return 0;
    st->version = st->keyframe = newest->tick;
    return 1;
}

void net_field_handle_loss(const NetFieldChain* chains, NetFieldConn* conn, const NetFieldSentMessage* r) {
    (void)chains;
    conn->counters[6]++;
    if (conn->history_position - r->history_position > NET_FIELD_HISTORY) return;  // overwritten
    for (u32 i = 0; i < r->history_count; i++) {
        const u64 at = r->history_position + 2ull * i;
        const u32 word = conn->history[at % NET_FIELD_HISTORY], tick = conn->history[(at + 1) % NET_FIELD_HISTORY];
        const u32 low = word & NET_FIELD_TICK_RECORD_MARK, kind = word >> 30;
        if (low == NET_FIELD_TICK_RECORD_MARK) {
            // Stepping back makes the next serving start at the lost tick: with records sent up to
            // 50 and 47 lost, 46 is stored and 47 to 50 go again.
            const u32 e = net_tick_sub(tick, 1);
            if (conn->tick_records_sent && net_tick_newer(conn->tick_records_sent, e)) conn->tick_records_sent = e;
            // A record still going out in pieces lost some of them: it starts again from its first.
            if (conn->record_tick == tick) conn->record_pieces = 0;
            continue;
        }
        if (low >= conn->chain_count) continue;
        NetFieldChainState* st = &conn->states[low];
        const u32 k = st->keyframe;
        // A lost delta matters only if no later full version replaced it: with keyframe 40, losing
        // the delta of 44 counts and that of 36 does not. A lost full version matters only while
        // it is the keyframe.
        const u32 counts = kind == NET_FIELD_PART_DELTA ? (!k || !net_tick_newer(k, tick)) : tick == k;
        if (counts && st->version) {
            st->version = st->keyframe = 0;
            net_field_queue(conn, low);
        }
    }
}

// Bit d - 1 of bits stands for sequence a - d. With a = 20 and bits 101 in binary, 19 and 17 are
// settled as received, 18 waits, and 16 is settled as lost, because a gap counts as a loss only
// when d is above 2.
void net_field_conn_ack(const NetFieldChain* chains, NetFieldConn* conn, u32 a, u64 bits, const u32* requests,
                        u32 request_count) {
    if (a) {
        if ((!conn->latest_acked || (i32)(a - conn->latest_acked) > 0) && (i32)(a - conn->last_sequence) <= 0)
            conn->latest_acked = a;
        for (NetFieldSentMessage& r : conn->sent) {
            if (!r.sequence || r.settled || (i32)(r.sequence - a) > 0) continue;
            const i32 d = (i32)(a - r.sequence);
            if (d == 0 || (d <= 64 && (bits >> (d - 1) & 1))) {
                r.settled = 1;
                if (r.layout) conn->layout_acked = 1;
            } else if (d > 2) {
                r.settled = 1;
                net_field_handle_loss(chains, conn, &r);
            }
        }
    }
    conn->counters[7] += request_count;
    for (u32 i = 0; i < request_count; i++) {
        const u32 chain = requests[i];
        if (chain >= conn->chain_count) continue;
        conn->states[chain].version = conn->states[chain].keyframe = 0;
        net_field_queue(conn, chain);
    }
}
