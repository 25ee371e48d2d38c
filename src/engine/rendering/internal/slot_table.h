// slot_table.h: the open-addressed u64 slot tables of the renderer's interning maps (geometry
// pool's reversed copies, draw templates): each slot holds a key hash in its low 32 bits and an
// element index in its high 32 bits, all ones when empty; linear probing from hash & mask, and
// deletion by backward shifting so no tombstones build up. Also the growth of the arrays these
// modules keep each in an arena of its own (the only allocation there, so it grows in place).
// Callers: geometry_pool.cpp, draw_template.cpp. Threads: the owner's. Never: allocates, but for
// the array growth.
#pragma once

#include <string.h>

#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"

#define SLOT_TABLE_EMPTY 0xFFFFFFFFFFFFFFFFull

static inline void slot_table_fill_empty(u64* slots, u32 count) {
    memset(slots, 0xFF, (u64)count * 8);
}

// Stores `slot` in the first empty place from its hash's home.
static inline void slot_table_place(u64* slots, u32 mask, u64 slot) {
    u32 i = (u32)slot & mask;
    while (slots[i] != SLOT_TABLE_EMPTY) i = (i + 1) & mask;
    slots[i] = slot;
}

// Moves every occupied slot of `from` (from_count slots) into the empty table `to`.
static inline void slot_table_rehash(const u64* from, u32 from_count, u64* to, u32 to_mask) {
    for (u32 i = 0; i < from_count; ++i) {
        if (from[i] != SLOT_TABLE_EMPTY) slot_table_place(to, to_mask, from[i]);
    }
}

// Empties slot `hole`, shifting back each following slot whose home does not lie cyclically in
// (hole, its position], so every remaining slot stays reachable from its home.
static inline void slot_table_remove_at(u64* slots, u32 mask, u32 hole) {
    for (u32 j = (hole + 1) & mask; slots[j] != SLOT_TABLE_EMPTY; j = (j + 1) & mask) {
        u32 home = (u32)slots[j] & mask;
        bool reachable = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (reachable) continue;
        slots[hole] = slots[j];
        hole = j;
    }
    slots[hole] = SLOT_TABLE_EMPTY;
}

// Doubling growth (from 8) of an array that is its arena's only allocation; zero-filled.
static inline void* arena_array_grow(Arena* arena, void* data, u32* capacity, u32 needed, u32 element_size) {
    Allocator a;
    arena_allocator(&a, arena);
    return array_grow(data, capacity, needed, element_size, 0, &a, 1);
}
