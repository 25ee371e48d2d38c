// The connection-id map: hashing, probing, growth and backward-shift removal.
#include "lib/quic/quic_map.h"

#include "os/os_assert.h"

// The first half of the 64-bit MurmurHash3 finalizer: one multiply spreads the high bits of
// sequential ids into the low bits the mask keeps.
static u64 quic_map_hash(u64 x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

static QuicMapSlot* quic_map_alloc_slots(Allocator* allocator, u32 slot_count) {
    // Nothing here clears the slots, and probing stops at a null value, so the table relies on the
    // allocator returning zeroed memory.
    void* p = allocator->alloc(allocator->user, (u64)slot_count * sizeof(QuicMapSlot), 16, 1);
    QV_ASSERTF(p, "quic_map: allocator returned null for % slots", slot_count);
    return (QuicMapSlot*)p;
}

static void quic_map_place(QuicMapSlot* slots, u32 mask, u64 key, void* value) {
    // Does not look for the key, so callers must know it is absent. A free slot must exist or the
    // loop would not end.
    u32 i = (u32)quic_map_hash(key) & mask;
    while (slots[i].value) i = (i + 1) & mask;
    slots[i].key = key;
    slots[i].value = value;
}

// The slot holding key, or -1.
static i64 quic_map_find(const QuicMap* map, u64 key) {
    u32 i = (u32)quic_map_hash(key) & map->mask;
    // Ends because the table is at most half full, which leaves empty slots.
    while (map->slots[i].value) {
        if (map->slots[i].key == key) return i;
        i = (i + 1) & map->mask;
    }
    return -1;
}

void quic_map_init(QuicMap* map, Allocator* allocator, u32 slot_count) {
    // A power of two lets the mask replace a modulo.
    QV_ASSERT(slot_count && (slot_count & (slot_count - 1)) == 0);
    map->allocator = allocator;
    map->slots = quic_map_alloc_slots(allocator, slot_count);
    map->mask = slot_count - 1;
    map->count = 0;
}

void quic_map_free(QuicMap* map) {
    if (map->slots && map->allocator && map->allocator->free) map->allocator->free(map->allocator->user, map->slots);
    // A null table makes a second free do nothing.
    map->slots = nullptr;
    map->count = 0;
}

void* quic_map_get(const QuicMap* map, u64 key) {
    i64 i = quic_map_find(map, key);
    return i < 0 ? nullptr : map->slots[i].value;
}

void quic_map_set(QuicMap* map, u64 key, void* value) {
    QV_ASSERT(value);
    i64 found = quic_map_find(map, key);
    if (found >= 0) {
        map->slots[found].value = value;
        return;
    }
    // With 8 slots the fifth entry triggers growth, as 5 * 2 > 8, and the mask goes from 7 to 15.
    // Entries are placed afresh because their home slots depend on the mask.
    if ((u64)(map->count + 1) * 2 > (u64)map->mask + 1) {
        u32 new_mask = map->mask * 2 + 1;
        QuicMapSlot* grown = quic_map_alloc_slots(map->allocator, new_mask + 1);
        for (u32 i = 0; i <= map->mask; i++)
            if (map->slots[i].value) quic_map_place(grown, new_mask, map->slots[i].key, map->slots[i].value);
        if (map->allocator->free) map->allocator->free(map->allocator->user, map->slots);
        map->slots = grown;
        map->mask = new_mask;
    }
    quic_map_place(map->slots, map->mask, key, value);
    map->count++;
}

void quic_map_remove(QuicMap* map, u64 key) {
    i64 found = quic_map_find(map, key);
    if (found < 0) return;
    u32 hole = (u32)found;
    // An entry left beyond a hole would become unreachable. With 8 slots and the hole at 5, an
    // entry at 6 with home 6 stays, one at 7 with home 5 moves to 5, and 7 becomes the hole.
    for (u32 j = (hole + 1) & map->mask; map->slots[j].value; j = (j + 1) & map->mask) {
        u32 home = (u32)quic_map_hash(map->slots[j].key) & map->mask;
        // The entry may move back unless its home lies cyclically in (hole, j].
        bool moves = hole < j ? (home <= hole || home > j) : (home <= hole && home > j);
        if (!moves) continue;
        map->slots[hole] = map->slots[j];
        hole = j;
    }
    // Clearing waits for the final hole; the stale key does not matter.
    map->slots[hole].value = nullptr;
    map->count--;
}
