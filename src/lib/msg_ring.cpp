// The single-producer, single-consumer ring of variable-length tagged messages.
#include "lib/msg_ring.h"

#include <string.h>

#include "os/os_assert.h"

// Moves tagged byte messages from one thread to another. msg_ring_reserve lays down a header and
// hands out the payload address, the caller fills it, and msg_ring_publish exposes everything
// reserved so far. On the other side msg_ring_peek checks the message at read_position and
// msg_ring_release turns its bytes back into free space. A release must follow a successful peek,
// since it only stores the position that peek left in next_read.
static inline u32 ring_load(const u32* p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
static inline u32 ring_exchange(u32* p, u32 v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

u32 msg_ring_init(MessageRing* ring, void* data, u32 capacity) {
    QV_ASSERTF(is_power_of_two(capacity) && capacity >= 16, "msg_ring_init: capacity % is not a power of two >= 16",
               capacity);
    uintptr_t header = (uintptr_t)ring, area = (uintptr_t)data;
    QV_ASSERTF(area >= header + sizeof(MessageRing) && area - header <= 0xFFFFFFFFu,
               "msg_ring_init: the data area must follow the header within 4 GiB");
    ring->read_position = 0;
    ring->write_position = 0;
    ring->capacity = capacity;
    ring->write_cursor = 0;
    ring->next_read = 0;
    ring->data_offset = (u32)(area - header);
    return 0;
}

u8* msg_ring_data(MessageRing* ring) {
    return (u8*)ring + ring->data_offset;
}

u32 msg_ring_max_payload(const MessageRing* ring) {
    // Half the capacity guarantees that an empty ring accepts the longest message wherever the
    // cursor stands: if the piece up to the end is too short, the piece from offset 0 is longer
    // than half.
    return ring->capacity / 2 - MSG_RING_MESSAGE_HEADER;
}

void msg_ring_free_space(MessageRing* ring, u32* contiguous, u32* total) {
    // Unsigned subtraction stays right when the positions overflow: cursor 8 minus read position
    // 0xFFFFFFF8 is 16 bytes in use.
    u32 used = ring->write_cursor - ring_load(&ring->read_position);
    u32 free_total = ring->capacity - used;
    u32 to_end = ring->capacity - (ring->write_cursor & (ring->capacity - 1));
    *total = free_total;
    *contiguous = free_total < to_end ? free_total : to_end;
}

u32 msg_ring_used(MessageRing* ring) {
    return ring->write_cursor - ring_load(&ring->read_position);
}

void* msg_ring_reserve(MessageRing* ring, u32 tag, u32 length) {
    if (length > msg_ring_max_payload(ring)) return nullptr;
    u32 needed = (u32)align_up_pow2(length, 4) + MSG_RING_MESSAGE_HEADER;
    u32 room, total;
    msg_ring_free_space(ring, &room, &total);
    u8* data = msg_ring_data(ring);
    u32 mask = ring->capacity - 1;
    if (needed > room) {
        // Capacity 64, cursor 52, read position 40: 12 bytes remain before the end and 40 after
        // it. A 20-byte payload needs 28, so the marker goes to offset 52 and the message to
        // offset 0. Sizes are multiples of 4, so the marker fits.
        if (needed > total - room) return nullptr;
        u32 marker = MSG_RING_WRAP;
        memcpy(data + (ring->write_cursor & mask), &marker, 4);
        ring->write_cursor += room;
    }
    u8* message = data + (ring->write_cursor & mask);
    MsgRingMessageHeader header = {length, tag};
    memcpy(message, &header, sizeof(header));
    ring->write_cursor += needed;
    return message + MSG_RING_MESSAGE_HEADER;
}

u32 msg_ring_publish(MessageRing* ring) {
    return ring_exchange(&ring->write_position, ring->write_cursor);
}

u32 msg_ring_peek(MessageRing* ring, RingMessage* out) {
    u8* data = msg_ring_data(ring);
    u32 mask = ring->capacity - 1;
    for (;;) {
        u32 written = ring_load(&ring->write_position);
        u32 read = ring_load(&ring->read_position);
        if (written == read) return 0;
        u32 published = written - read;
        u32 offset = read & mask;
        MsgRingMessageHeader header;
        memcpy(&header.length, data + offset, 4);  // a wrap marker may be the last 4 bytes
        u32 length = header.length;
        // The bytes may come from another process: a length that would reach past the data area,
        // or past what the producer published, is never handed out, and a skip never takes the
        // read position past the write position.
        if (length == MSG_RING_WRAP) {
            u32 skip = ring->capacity - offset;
            if (skip > published) return 0;
            ring_exchange(&ring->read_position, read + skip);
            continue;
        }
        // The first test keeps the subtraction in the second from going below zero when fewer than
        // 8 bytes remain.
        if (offset > ring->capacity - MSG_RING_MESSAGE_HEADER ||
            length > ring->capacity - offset - MSG_RING_MESSAGE_HEADER ||
            MSG_RING_MESSAGE_HEADER + (u32)align_up_pow2(length, 4) > published)
            return 0;
        memcpy(&header.tag, data + offset + 4, 4);
        out->tag = header.tag;
        out->length = length;
        out->payload = data + offset + MSG_RING_MESSAGE_HEADER;
        ring->next_read = read + MSG_RING_MESSAGE_HEADER + (u32)align_up_pow2(length, 4);
        return 1;
    }
}

u32 msg_ring_release(MessageRing* ring) {
    return ring_exchange(&ring->read_position, ring->next_read);
}

u32 msg_ring_reservable(MessageRing* ring) {
    u32 contiguous, total;
    msg_ring_free_space(ring, &contiguous, &total);
    // A message cannot straddle the end, so the larger piece counts, not the sum: 12 and 40 free
    // bytes give 32, capped at 24 for capacity 64.
    u32 after_wrap = total - contiguous;
    u32 a = contiguous > MSG_RING_MESSAGE_HEADER ? contiguous - MSG_RING_MESSAGE_HEADER : 0;
    u32 b = after_wrap > MSG_RING_MESSAGE_HEADER ? after_wrap - MSG_RING_MESSAGE_HEADER : 0;
    u32 best = a > b ? a : b;
    u32 cap = msg_ring_max_payload(ring);
    return best < cap ? best : cap;
}
