// Joining snapshot fragments on the receiving side, within a bound of 8 datagram payloads.
#include <string.h>

#include "engine/netcode/net_link.h"
#include "lib/memory.h"

#define NET_FRAGMENT_HEADER_BYTES 5u
#define NET_FRAGMENT_START_CAPACITY 4096u

// Grows *buffer (capacity *capacity, `keep` bytes in use) to hold need bytes, from 4096 by doubling;
// 0 when the allocator refused (the buffer is then as it was).
static u32 fragment_grow(Allocator* a, u8** buffer, u32* capacity, u32 keep, u64 need) {
    if (need <= *capacity) return 1;
    u64 cap = *capacity ? *capacity : NET_FRAGMENT_START_CAPACITY;
    while (cap < need) cap *= 2;
    if (cap > 0xFFFFFFFFull) return 0;
    u8* grown = (u8*)a->alloc(a->user, cap, 16, 0);
    if (!grown) return 0;
    if (keep) memcpy(grown, *buffer, keep);
    if (*buffer) a->free(a->user, *buffer);
    *buffer = grown;
    *capacity = (u32)cap;
    return 1;
}

u32 net_fragment_reassemble(NetFragmentState* st, Allocator* a, const u8* f, u32 length, const u8** out) {
    *out = nullptr;
    if (length <= NET_FRAGMENT_HEADER_BYTES) return 0;
    u32 index = f[3], count = f[4], payload = length - NET_FRAGMENT_HEADER_BYTES;
    u16 sequence = (u16)(f[1] | f[2] << 8);
    u32 bound = st->max_payload ? st->max_payload : NET_FRAGMENT_MAX_PAYLOAD;
    if (count < 2 || count > NET_LINK_MAX_FRAGMENTS || index >= count || payload > bound) return 0;
    if (st->count) {
        i16 d = (i16)(u16)(sequence - st->sequence);
        if (d < 0 || (d == 0 && count != st->count)) return 0;
        if (d > 0) st->count = 0;  // a newer set abandons the unfinished one
    }
    if (!st->count) {
        st->sequence = sequence;
        st->count = (u8)count;
        st->received = 0;
        st->used = 0;
    }
    if (st->received >> index & 1) return 0;
    if (!fragment_grow(a, &st->pieces, &st->capacity, st->used, (u64)st->used + payload)) return 0;
    memcpy(st->pieces + st->used, f + NET_FRAGMENT_HEADER_BYTES, payload);
    st->offsets[index] = st->used;
    st->lengths[index] = payload;
    st->used += payload;
    st->received |= 1u << index;
    if (st->received != (1u << count) - 1) return 0;
    st->count = 0;
    if (!fragment_grow(a, &st->message, &st->message_capacity, 0, st->capacity)) return 0;
    u32 total = 0;
    for (u32 i = 0; i < count; i++) {
        memcpy(st->message + total, st->pieces + st->offsets[i], st->lengths[i]);
        total += st->lengths[i];
    }
    if (st->message[0] != 1) return 0;  // only snapshots are cut into fragments
    *out = st->message;
    return total;
}

void net_fragment_state_free(NetFragmentState* st, Allocator* a) {
    if (st->pieces) a->free(a->user, st->pieces);
    if (st->message) a->free(a->user, st->message);
    memset(st, 0, sizeof(*st));
}
