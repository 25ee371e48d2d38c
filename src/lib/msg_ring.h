// msg_ring: a single-producer, single-consumer ring of variable-length tagged messages in one
// block of memory. The header names its data area by an offset, not a pointer, so header and
// data can live in memory that two processes map at different addresses.
// Callers: one producer thread and one consumer thread, possibly in different processes. The
// producer alone writes the cursor and message bytes; the consumer alone writes next_read. Each
// publishes its position with an atomic exchange and reads the other's with a full-barrier load.
// Never allocates or blocks; a message never wraps around the end of the data area.
//
// Message: u32 payload length, u32 tag, payload padded to 4 bytes. A length of 0xFFFFFFFF is the
// wrap marker: nothing follows it before the end, the next message starts at offset 0.
#pragma once

#include "lib/base.h"

#define MSG_RING_WRAP 0xFFFFFFFFu

// What precedes every payload in the data area.
struct MsgRingMessageHeader {
    u32 length;  // payload bytes, or MSG_RING_WRAP
    u32 tag;
};
static_assert(sizeof(MsgRingMessageHeader) == 8 && offsetof(MsgRingMessageHeader, tag) == 4,
              "ring message header layout");
#define MSG_RING_MESSAGE_HEADER ((u32)sizeof(MsgRingMessageHeader))

// Positions run freely over the u32 range; the offset inside the data area is pos & (capacity - 1).
struct MessageRing {
    u32 read_position;   // consumer, published atomically: bytes released
    u32 write_position;  // producer, published atomically: bytes published
    u32 capacity;        // data area bytes, a power of two
    u32 write_cursor;    // producer only: position of the next reservation
    u32 next_read;       // consumer only: position after the message last peeked
    u32 data_offset;     // from the header to the data area
};
static_assert(sizeof(MessageRing) == 24, "message ring header is six u32");
static_assert(offsetof(MessageRing, write_position) == 4 && offsetof(MessageRing, capacity) == 8,
              "message ring header layout");
static_assert(offsetof(MessageRing, write_cursor) == 12 && offsetof(MessageRing, next_read) == 16 &&
                  offsetof(MessageRing, data_offset) == 20,
              "message ring header layout");

struct RingMessage {
    u32 tag;
    u32 length;
    u8* payload;  // inside the data area; valid until msg_ring_release
};

// The data area must follow the header within 4 GiB and hold a power-of-two capacity (asserted).
u32 msg_ring_init(MessageRing* ring, void* data, u32 capacity);
u8* msg_ring_data(MessageRing* ring);
u32 msg_ring_max_payload(const MessageRing* ring);  // capacity / 2 - 8

// Producer. Space for a payload, or null when it is too long or does not fit now. Reserved
// messages become visible together at msg_ring_publish, which returns the previous position.
void* msg_ring_reserve(MessageRing* ring, u32 tag, u32 length);
u32 msg_ring_publish(MessageRing* ring);
void msg_ring_free_space(MessageRing* ring, u32* contiguous, u32* total);
u32 msg_ring_used(MessageRing* ring);
u32 msg_ring_reservable(MessageRing* ring);

// Consumer. 1 and the oldest unreleased message (the same one until released); 0 when none, or
// when the next length or wrap marker would reach past the end of the data area or past the
// bytes published.
u32 msg_ring_peek(MessageRing* ring, RingMessage* out);
u32 msg_ring_release(MessageRing* ring);  // returns the previous read position
