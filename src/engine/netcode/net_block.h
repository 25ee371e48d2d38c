// net_block.h: ghosts too large for a snapshot travel alone, as block messages (kind 8: a snapshot
// header with one ghost record) that the connection's link sends reliably, at most four in flight
// per connection inside a bounded buffer. A block the client acknowledges becomes a baseline of its
// ghost for that connection, as an acknowledged snapshot does. Also here: the bit-copy helpers the
// snapshot and block writers share, and the baseline weights a receiver sets up for a ghost entry.
// Callers: the server (creation, connection open, destroy), the snapshot writer (may_queue, write),
// the link's send phase (the unsent entries of a row), the command-packet reader (net_block_ack).
// Threads: the main lane or the lane that owns the connection; a row is only touched by one lane at
// a time, so nothing here takes a lock.
// Errors: a block larger than its bound asserts ("netcode: a block outgrew its bound (% bits)");
// an acknowledgement of more blocks than were sent is ignored as a whole.
// Never: allocates after a row's first reset; reads a copy source past its last byte.
#pragma once

#include "engine/netcode/net_server.h"

#define NET_BLOCK_RING 4u
#define NET_BLOCK_ROOM 16384u         // bytes of queued blocks before a row stops taking more
#define NET_BLOCK_TYPE_LIMIT 1024u    // worst cases above this travel in blocks
#define NET_BLOCK_PAYLOAD_BITS 8192u  // payloads above this go into a block instead of the snapshot
#define NET_MESSAGE_BLOCK 8u

struct NetBlockEntry {
    u32 ghost;       // ghost id
    u32 spawn_tick;  // the ghost's spawn tick when written
    u32 tick;        // the snapshot tick the block belongs to
    u32 sent;        // handed to the endpoint
    u32 dropped;     // must not become a baseline
    u32 offset;      // of its message in the row's buffer
    u32 length;
    u8 sequence;  // the ghost's send sequence byte for this block
};

// One connection's queue: the ring's blocks lie in `buffer` back to back, oldest at offset 0 after
// each acknowledgement; the sent ones are a prefix of the ring.
struct NetBlockRow {
    NetBlockEntry* ring;  // NET_BLOCK_RING, made at the first reset
    u32 head;
    u32 count;
    u32 acknowledged;  // blocks acknowledged so far; the client's count is compared mod 65536
    u8* buffer;
    u32 used;
    u32 capacity;  // bound + NET_BLOCK_ROOM
};

struct NetBlocks {
    i32* type_flags;    // per ghost type: 1 when its ghosts may travel in blocks
    u32 bound;          // largest block a row must be able to take
    NetBlockRow* rows;  // one per connection row
};

// Worst-case bytes of one encoded ghost of the type.
u32 net_ghost_type_worst_bytes(const NetGhostType* type);
// Leaves server->blocks null unless a type's worst case exceeds NET_BLOCK_TYPE_LIMIT.
void net_blocks_create(NetcodeServer* server);
void net_blocks_destroy(NetcodeServer* server);
u32 net_block_type_uses(const NetcodeServer* server, u32 type);
// A connection's start: the row's buffer and ring on first use, then an empty row.
void net_block_conn_reset(NetcodeServer* server, u32 row);
void net_block_conn_clear(NetcodeServer* server, u32 row);
// Every queued block is marked dropped; the sent ones stay queued (the client counts them), the
// unsent ones are given back.
void net_block_conn_cancel(NetcodeServer* server, u32 row);
// 1 when a block for this ghost may be queued now (blocks must exist).
u32 net_block_may_queue(const NetcodeServer* server, u32 row, const NetKnownEntry* entry, const NetKnownAck* ack);
// Writes the block message of ghost `id` for `tick` into the row and queues it: the payload
// (bits long) is the ghost's state coded against the baselines at baseline_ticks (0: none). Does
// the ghost's per-connection bookkeeping of a sent entry and marks its block in flight.
void net_block_write(NetcodeServer* server, u32 row, u32 id, NetKnownEntry* entry, NetKnownAck* ack,
                     const u32 baseline_ticks[3], const u8* payload, u32 bits, u32 tick);
// The client has received `count` blocks (mod 65536): pops them, makes the live ones baselines and
// compacts the buffer.
void net_block_ack(NetcodeServer* server, u32 row, u32 count);
// The next queued block not yet sent, or null; net_block_sent marks it sent.
const NetBlockEntry* net_block_next_unsent(const NetcodeServer* server, u32 row);
void net_block_sent(NetcodeServer* server, u32 row);
static inline const u8* net_block_bytes(const NetcodeServer* server, u32 row, const NetBlockEntry* e) {
    return server->blocks->rows[row].buffer + e->offset;
}

// Records an acknowledged baseline: the three newest distinct ticks stay, newest first.
static inline void net_acked_ticks_insert(NetKnownAck* ack, u32 tick, u8 sequence) {
    net_acked_ticks_insert3(ack->acked, ack->seq, tick, sequence);
}

// Appends the first n bits of bytes (LSB-first).
void net_bits_copy(BitWriter* writer, const u8* bytes, u32 n);
// Appends n bits starting at bit `first` of bytes; reads only the bytes those bits lie in.
void net_bits_copy_at(BitWriter* writer, const u8* bytes, u32 first, u32 n);
// Up to three baselines, newest first (a missing one ends the list), with their ticks.
void net_baseline_weights(NetBaselineWeights* out, u32 target_tick, const u32* state0, u32 tick0, const u32* state1,
                          u32 tick1, const u32* state2, u32 tick2);
