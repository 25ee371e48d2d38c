// quic_map.h: QuicMap, the one associative table of the QUIC layer and the real-time transports:
// 64-bit keys (connection ids, stream ids, session ids) to non-null pointers. Open addressing with
// linear probing over a power-of-two table kept at most half full; removal shifts entries back, so
// there are no tombstones and a lookup ends at the first empty slot.
// Callers: the QUIC server (connections by id), connections (streams by id), HTTP/3 and
// WebTransport stream records, the transports' sessions and peers.
// Threads: a map belongs to one owner and one thread at a time.
// Never: stores a null value (a null value marks an empty slot), shrinks, or rejects a key.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

struct QuicMapSlot {
    u64 key;
    void* value;  // null: the slot is empty
};
static_assert(sizeof(QuicMapSlot) == 16, "QuicMapSlot layout");

struct QuicMap {
    QuicMapSlot* slots;  // slot_count entries from `allocator`, 16-byte aligned
    u32 mask;            // slot_count - 1
    u32 count;           // occupied slots
    Allocator* allocator;
};

// slot_count is a non-zero power of two (asserts otherwise). An allocator that cannot supply the
// table is fatal: a map without a table cannot keep its promises.
void quic_map_init(QuicMap* map, Allocator* allocator, u32 slot_count);
// Gives the table back; the map must be initialised again before any other use.
void quic_map_free(QuicMap* map);
void* quic_map_get(const QuicMap* map, u64 key);
// Replaces the value of a present key, else inserts it (doubling the table first when the new
// count would pass half of it). value must not be null.
void quic_map_set(QuicMap* map, u64 key, void* value);
// Absent keys are ignored.
void quic_map_remove(QuicMap* map, u64 key);
