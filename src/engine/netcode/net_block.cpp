// Block queues per connection, the block message, its acknowledgement; bit copies and weights.
#include "engine/netcode/net_block.h"

#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_time.h"
#include "os/os_assert.h"

// ---- Sizes ----

u32 net_ghost_type_worst_bytes(const NetGhostType* type) {
    // The sum is taken in 64 bits so that two large counts cannot wrap before the worst case is
    // worked out.
    return (u32)net_worst_bytes((u64)type->value_count + type->mask_words) + 16;
}

void net_blocks_create(NetcodeServer* s) {
    // Counts only types above the limit. If it stays 0, s->blocks stays null, which the functions
    // below test for.
    u32 largest = 0;
    for (u32 t = 0; t < s->type_count; t++) {
        u32 worst = net_ghost_type_worst_bytes(&s->types[t]);
        if (worst > NET_BLOCK_TYPE_LIMIT && worst > largest) largest = worst;
    }
    if (!largest) return;
    NetBlocks* b = (NetBlocks*)net_alloc(s->alloc, sizeof(NetBlocks));
    b->type_flags = (i32*)net_alloc(s->alloc, 4ull * s->type_count);
    for (u32 t = 0; t < s->type_count; t++) {
        b->type_flags[t] = net_ghost_type_worst_bytes(&s->types[t]) > NET_BLOCK_TYPE_LIMIT;
    }
    // With a largest worst case of 3000 bytes the bound is 3048, and a row's buffer becomes 3048 +
    // 16384 = 19432 bytes.
    b->bound = largest + 48;
    // The rows have to start zeroed: net_block_conn_reset takes a null buffer as the sign of first
    // use, and net_blocks_destroy frees the pointers of rows that never had a connection.
    b->rows = (NetBlockRow*)net_alloc(s->alloc, sizeof(NetBlockRow) * s->max_connections);
    s->blocks = b;
}

void net_blocks_destroy(NetcodeServer* s) {
    NetBlocks* b = s->blocks;
    if (!b) return;
    for (u32 r = 0; r < s->max_connections; r++) {
        net_free(s->alloc, b->rows[r].ring);
        net_free(s->alloc, b->rows[r].buffer);
    }
    net_free(s->alloc, b->rows);
    net_free(s->alloc, b->type_flags);
    net_free(s->alloc, b);
    // Makes a second call return at once and lets later queries see that there are no blocks.
    s->blocks = nullptr;
}

u32 net_block_type_uses(const NetcodeServer* s, u32 type) {
    return s->blocks && type < s->type_count && s->blocks->type_flags[type];
}

// ---- Rows ----

void net_block_conn_reset(NetcodeServer* s, u32 row) {
    if (!s->blocks) return;
    NetBlockRow* r = &s->blocks->rows[row];
    // The memory stays with the row from one connection to the next, so only the first reset
    // allocates.
    if (!r->buffer) {
        r->capacity = s->blocks->bound + NET_BLOCK_ROOM;
        r->buffer = (u8*)net_alloc(s->alloc, r->capacity);
        r->ring = (NetBlockEntry*)net_alloc(s->alloc, sizeof(NetBlockEntry) * NET_BLOCK_RING);
    }
    // The acknowledged count restarts too, because net_block_ack measures the client's count
    // against it.
    r->used = r->head = r->count = r->acknowledged = 0;
}

void net_block_conn_clear(NetcodeServer* s, u32 row) {
    if (s->blocks) s->blocks->rows[row].count = 0;
}

void net_block_conn_cancel(NetcodeServer* s, u32 row) {
    if (!s->blocks) return;
    NetBlockRow* r = &s->blocks->rows[row];
    u32 kept = 0, end = 0;
    for (u32 i = 0; i < r->count; i++) {
        NetBlockEntry* e = &r->ring[(r->head + i) % NET_BLOCK_RING];
        // Sent entries are marked as well: their acknowledgement still has to be counted, but must
        // not produce a baseline.
        e->dropped = 1;
        if (e->sent) {
            // Sent entries are a prefix of the ring, so the last one fixes both the count and the
            // end of the used bytes. With three blocks of 1000 bytes, two of them sent, count
            // becomes 2 and used 2000.
            kept = i + 1;
            end = e->offset + e->length;
        }
    }
    r->count = kept;
    r->used = end;
}

u32 net_block_may_queue(const NetcodeServer* s, u32 row, const NetKnownEntry* entry, const NetKnownAck* ack) {
    const NetBlockRow* r = &s->blocks->rows[row];
    if (r->count >= NET_BLOCK_RING) return 0;
    // An empty buffer takes a block of any permitted size, even a bound above NET_BLOCK_ROOM.
    // Otherwise a full bound has to fit in the room: with a bound of 3048, up to 13336 used bytes.
    // Either way the block fits the row's capacity.
    if (r->used != 0 && r->used + s->blocks->bound > NET_BLOCK_ROOM) return 0;
    if (entry->state == NET_KNOWN_NEW || ack->last_send_tick == 0) return 1;
    // A ghost waits until the connection has acknowledged the tick of its last send. For a send at
    // 120, an acknowledged tick of 118 gives 2 and waits; 120 gives 0 and may queue.
    return net_tick_distance(ack->last_send_tick, s->connections[row].acked_tick) <= 0;
}

// The bookkeeping of a ghost that a message carries: the client keeps 32 states per ghost, so
// baselines whose sequence byte falls 32 sends behind are forgotten.
static void block_note_send(NetKnownEntry* entry, NetKnownAck* ack, u32 tick) {
    if (entry->state == NET_KNOWN_NEW) {
        memset(ack, 0, sizeof(*ack));
        entry->state = NET_KNOWN_SENT;
        entry->baseline_tick2 = 0;
    }
    ack->send_seq = (u8)(ack->send_seq + 1);
    for (u32 k = 0; k < 3; k++) {
        // The u8 cast keeps this right across the wrap. With send_seq now 40, sequence 7 gives 32
        // and is forgotten, 8 gives 31 and stays; send_seq 3 with sequence 250 gives 8.
        if ((u8)(ack->send_seq - ack->seq[k] - 1) >= 32) ack->acked[k] = 0;
    }
    entry->priority = 0;
    // Read after the loop, which may just have cleared this tick.
    entry->baseline_tick2 = ack->acked[1];
    ack->last_send_tick = tick;
    ack->block_in_flight = 1;
}

// Call only after net_block_may_queue returned 1 for this ghost: a full ring is not checked here,
// and a block too long for the buffer asserts.
void net_block_write(NetcodeServer* s, u32 row, u32 id, NetKnownEntry* entry, NetKnownAck* ack,
                     const u32 baseline_ticks[3], const u8* payload, u32 bits, u32 tick) {
    NetBlockRow* r = &s->blocks->rows[row];
    NetCodeClass* const* cls = s->codes.global_slots;
    BitWriter w;
    bit_writer_init(&w, r->buffer + r->used, r->capacity - r->used);
    bit_writer_write(&w, NET_MESSAGE_BLOCK, 8);
    bit_writer_write(&w, tick, 32);
    bit_writer_write(&w, s->connections[row].epoch, 8);
    // No input feedback, no resync, no scenes, no removals of either kind; one record.
    bit_writer_write(&w, 0, 8);
    bit_writer_write(&w, 1, 16);
    bit_writer_write(&w, 0, 1);  // exact baseline ticks
    for (u32 k = 0; k < 3; k++) {
        u32 b = baseline_ticks[k];
        // Baselines travel as their distance back from tick: 117 at tick 120 is written as 3, and
        // 0 stands for none.
        net_write_value(&w, cls[2 + k], b ? (u32)net_tick_distance(tick, b) : 0);
    }
    net_write_value(&w, cls[5], 1);
    // Ghost ids start at 1 here; an id of 0 would wrap.
    net_write_value(&w, cls[0], id - 1);
    net_write_value(&w, cls[1], bits);
    net_bits_copy(&w, payload, bits);
    u32 length = bit_writer_flush(&w);
    QV_ASSERTF(!w.overflow, "netcode: a block outgrew its bound (% bits)", bits);
    // Taken before block_note_send advances it. For a new ghost that call also clears ack, whose
    // old contents do not count, so its first block has sequence 0.
    u8 sequence = ack->send_seq;
    if (entry->state == NET_KNOWN_NEW) sequence = 0;
    block_note_send(entry, ack, tick);
    NetBlockEntry* e = &r->ring[(r->head + r->count) % NET_BLOCK_RING];
    *e = {};
    e->ghost = id;
    // Lets block_settle tell this ghost from a later one under the same id.
    e->spawn_tick = s->ghosts[id].spawn_tick;
    e->tick = tick;
    e->sequence = sequence;
    e->offset = r->used;
    e->length = length;
    r->count++;
    r->used += length;
    s->connections[row].blocks_sent++;
}

const NetBlockEntry* net_block_next_unsent(const NetcodeServer* s, u32 row) {
    if (!s->blocks) return nullptr;
    const NetBlockRow* r = &s->blocks->rows[row];
    // Walks from the oldest entry, so blocks go out in queue order and the sent ones stay a
    // prefix.
    for (u32 i = 0; i < r->count; i++) {
        const NetBlockEntry* e = &r->ring[(r->head + i) % NET_BLOCK_RING];
        if (!e->sent) return e;
    }
    return nullptr;
}

void net_block_sent(NetcodeServer* s, u32 row) {
    // Finds the entry again by the same search, so it has to be called after each block handed
    // over and before the next one is fetched.
    NetBlockEntry* e = (NetBlockEntry*)net_block_next_unsent(s, row);
    if (e) e->sent = 1;
}

// The entry's tick becomes a baseline when the ghost is still the one the block carried: same
// spawn, live, and its owner not changed after the block's tick.
static void block_settle(NetcodeServer* s, NetServerConnection* c, const NetBlockEntry* e) {
    i32 at = net_known_find(&c->known, e->ghost);
    if (at < 0) return;
    NetKnownEntry* entry = &c->known.entries[at];
    NetKnownAck* ack = &c->known.acks[at];
    // Cleared before the checks below, so the flag goes down even when the block can no longer
    // serve as a baseline.
    ack->block_in_flight = 0;
    const NetGhostRecord* g = &s->ghosts[e->ghost];
    if (entry->state != NET_KNOWN_SENT || g->state != GHOST_LIVE || g->spawn_tick != e->spawn_tick) return;
    // An owner change at 130 rules out a block of tick 120; a change on the block's own tick does
    // not.
    if (net_tick_distance(g->owner_tick, e->tick) > 0) return;
    net_acked_ticks_insert(ack, e->tick, e->sequence);
    entry->baseline_tick2 = ack->acked[1];
}

void net_block_ack(NetcodeServer* s, u32 row, u32 count) {
    if (!s->blocks) return;
    NetBlockRow* r = &s->blocks->rows[row];
    NetServerConnection* c = &s->connections[row];
    u32 sent = 0;
    while (sent < r->count && r->ring[(r->head + sent) % NET_BLOCK_RING].sent) sent++;
    // Serial arithmetic on 16 bits: a count behind ours or past what was sent releases nothing.
    u32 n = (count - r->acknowledged) & 0xFFFF;
    // With 65534 acknowledged, a count of 1 gives n = 3 and is taken if three blocks were sent. A
    // late count of 4 after 5 gives 65535 and is ignored.
    if (n > sent) return;
    for (u32 i = 0; i < n; i++) {
        const NetBlockEntry* e = &r->ring[r->head];
        r->count--;
        r->acknowledged++;
        r->head = (r->head + 1) % NET_BLOCK_RING;
        c->blocks_dropped += e->dropped;
        if (!e->dropped) block_settle(s, c, e);
    }
    // The bytes in front of the oldest block left, or all used bytes when none is left.
    u32 b = r->count ? r->ring[r->head].offset : r->used;
    if (b == 0) return;
    // Pointers from net_block_bytes go stale here. With blocks at 0, 1000 and 2500 and one
    // released, b is 1000 and the other two move to 0 and 1500, which the loop below records.
    memmove(r->buffer, r->buffer + b, r->used - b);
    r->used -= b;
    for (u32 i = 0; i < r->count; i++) r->ring[(r->head + i) % NET_BLOCK_RING].offset -= b;
}

// ---- Bit copies and weights ----

void net_bits_copy(BitWriter* w, const u8* bytes, u32 n) {
    net_bits_copy_at(w, bytes, 0, n);
}

void net_bits_copy_at(BitWriter* w, const u8* bytes, u32 first, u32 n) {
    // Up to 56 bits a step (32 when the writer takes them in one store), from an 8-byte load at
    // the byte of the first bit; near the end only the bytes that hold the remaining bits are
    // loaded, so an unpadded source is safe.
    u64 end_byte = ((u64)first + n + 7) / 8;
    while (n) {
        // shift is at most 7, so an 8-byte load still holds 57 wanted bits, enough for a step of
        // 56.
        u32 byte = first / 8, shift = first % 8;
        u64 avail = end_byte - byte;
        u64 word = 0;
        if (avail >= 8) {
            memcpy(&word, bytes + byte, 8);
        } else {
            // Puts the bytes together lowest first, giving the word the 8-byte load would give on
            // a little-endian machine.
            for (u32 k = 0; k < avail; k++) word |= (u64)bytes[byte + k] << (8 * k);
        }
        if (n <= 32) {
            bit_writer_write_u32_fast(w, (u32)(word >> shift), n);  // the writer keeps the low n bits
            return;
        }
        // A copy of 100 bits takes a step of 56 and then one of 44; a remainder of 32 or less
        // leaves through the branch above.
        u32 step = n < 56 ? n : 56;
        bit_writer_write(w, (word >> shift) & ((1ull << step) - 1), step);
        first += step;
        n -= step;
    }
}

void net_baseline_weights(NetBaselineWeights* out, u32 target_tick, const u32* state0, u32 tick0, const u32* state1,
                          u32 tick1, const u32* state2, u32 tick2) {
    *out = {};
    out->state0 = state0;
    // A missing state also drops those after it, so a gap never sits inside the list.
    out->state1 = state0 ? state1 : nullptr;
    out->state2 = out->state1 ? state2 : nullptr;
    if (!out->state2) return;
    i32 b = net_tick_distance(target_tick, tick0);
    i32 c = net_tick_distance(tick0, tick1);
    i32 d = net_tick_distance(tick1, tick2);
    const i32 limit = 1 << 24;
    // Ticks out of order or equal would give a negative weight or a division by zero. The limit
    // keeps the products with 16 below 2^28, inside an i32. The states stay set; only use_weights
    // remains 0.
    if (b <= 0 || c <= 0 || d <= 0 || b >= limit || c >= limit || d >= limit) return;
    out->use_weights = 1;
    // Ratios of tick gaps in sixteenths. For target 112 and ticks 110, 106 and 104 the gaps are 2,
    // 4 and 2, so weight0 is 64 / 2 = 32, meaning 2.0, and weight1 is 32 / 4 = 8, meaning 0.5.
    out->weight0 = (c * 16) / d;
    out->weight1 = (b * 16) / c;
}
