// handle.h: handle arrays. Objects that others refer to live packed at the front of one dense
// item array and are named by a 64-bit handle (generation in the high 32 bits, slot index in the
// low 32), never by pointer. A handle to a removed item never matches again: a live slot's
// generation is odd, and it rises on every add and every remove. A slot whose generation would
// wrap to 0 is retired instead of freed, since its next add would repeat a handle already given
// out; it holds no item and is never handed out again. 0 is no object.
// Callers: every owner of referable objects (GPU buffers and textures, assets, physics bodies,
// sessions), each with its own handle type over this scheme.
// Threads: none inside; the owner guards its array as it needs.
// Never: dereferences a stale handle; item pointers stay valid only until the next growth.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

typedef u64 Handle;

struct HandleSlot {
    u32 index;       // live: the item's dense position; free: the next free slot
    u32 generation;  // odd while live
};

// The owner's record. items, dense_to_slot and slots share one allocation (`memory`): items from
// byte 0, dense_to_slot from items' end rounded up to 8, slots after that rounded up to 8.
struct HandleArray {
    void* memory;
    void* items;
    u32* dense_to_slot;  // per item: the slot that owns it
    HandleSlot* slots;
    u32 slot_count;  // slots ever handed out; lookups refuse slots at or above it
    u32 capacity;
    u32 max_capacity;  // 0: unlimited
    u32 count;         // live items, packed at the front
    u32 free_head;     // first free slot, QV_HANDLE_NONE when none (a new array starts so)
};

#define QV_HANDLE_NONE 0xFFFFFFFFu

static inline u32 handle_slot(Handle h) {
    return (u32)h;
}
static inline u32 handle_generation(Handle h) {
    return (u32)(h >> 32);
}

// Whether an add finds a slot (a freed one, or one never handed out). Owners ask this, not whether
// the live count is below the capacity, before they add or grow: retired slots hold neither an item
// nor a place on the free list. The first form is for owners that keep the array's parts apart.
static inline bool handle_array_slot_available(u32 free_head, u32 slot_count, u32 capacity) {
    return free_head != QV_HANDLE_NONE || slot_count < capacity;
}
static inline bool handle_array_has_room(const HandleArray* a) {
    return handle_array_slot_available(a->free_head, a->slot_count, a->capacity);
}

// Doubles the capacity (from 8), cut to max_capacity; growing past it asserts. Items keep their
// positions.
void handle_array_grow(Allocator* allocator, void** memory, void** items, u32** dense_to_slot, HandleSlot** slots,
                       u32* capacity, u32 max_capacity, u32 item_size);
// The handle of the live item at dense position i (pool order), or 0 past the live items.
static inline Handle handle_array_handle_at(const HandleArray* a, u32 i) {
    if (i >= a->count) return 0;
    u32 slot = a->dense_to_slot[i];
    return (u64)a->slots[slot].generation << 32 | slot;
}
// An empty array of exactly `capacity` items in one zeroed block, which never grows (max_capacity
// = capacity); for owners whose pools are sized once.
void handle_array_init_fixed(Allocator* allocator, HandleArray* array, u32 capacity, u32 item_size);
// Copies the item in and returns its handle; a full array asserts. Reuses the last freed slot.
Handle handle_array_add(HandleSlot* slots, void* items, u32* dense_to_slot, u32* count, u32* slot_count, u32* free_head,
                        u32 capacity, const void* item, u32 item_size);
// The live item, or null for a zero, stale or out-of-range handle.
void* handle_array_get(const HandleSlot* slots, void* items, Handle handle, u32 slot_count, u32 item_size);
bool handle_array_valid(const HandleSlot* slots, Handle handle, u32 slot_count);
// Moves the last item into the hole. An invalid handle changes nothing.
void handle_array_remove(HandleSlot* slots, void* items, u32* dense_to_slot, u32* count, u32* free_head, u32 slot_count,
                         u32 item_size, Handle handle);
