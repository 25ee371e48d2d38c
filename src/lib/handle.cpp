// handle.cpp: handle arrays over one shared allocation.
#include "lib/handle.h"

#include <string.h>

#include "os/os_assert.h"

// Stores items packed at the front of one block and reaches them through slots, so an item can
// change position while its handle stays good. A handle names a slot, the slot's index gives the
// dense position, and dense_to_slot leads back from position to slot; add and remove must keep
// both directions in step. The two offset helpers fix the block's layout for growth and fixed
// setup alike: capacity 8 with 12-byte items puts dense_to_slot at byte 96 and slots at 128.
static u64 dense_offset(u32 capacity, u32 item_size) {
    return align_up_pow2((u64)capacity * item_size, 8);
}
static u64 slots_offset(u32 capacity, u32 item_size) {
    return align_up_pow2(dense_offset(capacity, item_size) + (u64)capacity * 4, 8);
}

void handle_array_grow(Allocator* allocator, void** memory, void** items, u32** dense_to_slot, HandleSlot** slots,
                       u32* capacity, u32 max_capacity, u32 item_size) {
    u32 old = *capacity;
    u32 cap = old ? old * 2 : 8;
    // With max_capacity 10, a capacity of 8 grows to 10 and not 16; the next call gets 10 again,
    // which is no gain and trips the assertion.
    if (max_capacity && cap > max_capacity) cap = max_capacity;
    QV_ASSERTF(cap > old, "HandleArray exceeded max_capacity %", max_capacity);
    u64 total = slots_offset(cap, item_size) + (u64)cap * sizeof(HandleSlot);
    u8* mem = (u8*)allocator->realloc(allocator->user, *memory, total, 1);
    QV_ASSERTF(mem, "handle_array_grow: allocator returned null for % bytes", total);
    // Slots first: they move furthest, so moving them first never overwrites the dense entries.
    memmove(mem + slots_offset(cap, item_size), mem + slots_offset(old, item_size), (u64)old * sizeof(HandleSlot));
    memmove(mem + dense_offset(cap, item_size), mem + dense_offset(old, item_size), (u64)old * 4);
    // New slots must start at generation 0: their first add raises it to 1, the odd value that
    // marks a live slot.
    memset(mem + slots_offset(cap, item_size) + (u64)old * sizeof(HandleSlot), 0,
           (u64)(cap - old) * sizeof(HandleSlot));
    *memory = mem;
    *items = mem;
    *dense_to_slot = (u32*)(mem + dense_offset(cap, item_size));
    *slots = (HandleSlot*)(mem + slots_offset(cap, item_size));
    *capacity = cap;
}

void handle_array_init_fixed(Allocator* allocator, HandleArray* a, u32 capacity, u32 item_size) {
    *a = {};
    u64 total = slots_offset(capacity, item_size) + (u64)capacity * sizeof(HandleSlot);
    // A capacity of 0 still asks for 8 bytes, so a null result means failure and not an empty
    // array.
    u8* mem = (u8*)allocator->alloc(allocator->user, total ? total : 8, 16, 1);
    QV_ASSERTF(mem, "handle_array_init_fixed: allocator returned null for % bytes", total);
    a->memory = mem;
    a->items = mem;
    a->dense_to_slot = (u32*)(mem + dense_offset(capacity, item_size));
    a->slots = (HandleSlot*)(mem + slots_offset(capacity, item_size));
    a->capacity = capacity;
    a->max_capacity = capacity;
    // Slot 0 is a real slot, so the zero left by the clearing above would read as a free slot 0,
    // and the first add would take it without raising slot_count.
    a->free_head = QV_HANDLE_NONE;
}

Handle handle_array_add(HandleSlot* slots, void* items, u32* dense_to_slot, u32* count, u32* slot_count, u32* free_head,
                        u32 capacity, const void* item, u32 item_size) {
    u32 slot;
    if (*free_head != QV_HANDLE_NONE) {
        // Free slots are chained through index, so the next link is read here before index becomes
        // a dense position below.
        slot = *free_head;
        *free_head = slots[slot].index;
    } else {
        QV_ASSERTF(*slot_count < capacity, "handle array full (capacity %)", capacity);
        slot = (*slot_count)++;
    }
    u32 pos = (*count)++;
    // Even turns odd here. Slot 3 used for the first time gives handle 0x0000000100000003; after a
    // remove and another add it gives 0x0000000300000003, and the first no longer matches.
    slots[slot].generation++;
    slots[slot].index = pos;
    memcpy((u8*)items + (u64)pos * item_size, item, item_size);
    dense_to_slot[pos] = slot;
    return (u64)slots[slot].generation << 32 | slot;
}

bool handle_array_valid(const HandleSlot* slots, Handle handle, u32 slot_count) {
    // Live slots hold odd generations: an even one (0 among them) names no item, though it may
    // equal a free slot's.
    if (!(handle_generation(handle) & 1)) return false;
    u32 slot = handle_slot(handle);
    // The range test comes first because the slot number is taken from the handle unchecked.
    return slot < slot_count && slots[slot].generation == handle_generation(handle);
}

void* handle_array_get(const HandleSlot* slots, void* items, Handle handle, u32 slot_count, u32 item_size) {
    if (!handle_array_valid(slots, handle, slot_count)) return nullptr;
    // The pointer belongs to a position, not to the item: a later remove may move the last item
    // there.
    return (u8*)items + (u64)slots[handle_slot(handle)].index * item_size;
}

void handle_array_remove(HandleSlot* slots, void* items, u32* dense_to_slot, u32* count, u32* free_head, u32 slot_count,
                         u32 item_size, Handle handle) {
    if (!handle_array_valid(slots, handle, slot_count)) return;
    u32 slot = handle_slot(handle);
    u32 pos = slots[slot].index;
    u32 last = *count - 1;
    // Removing position 1 of 5 copies item 4 into it, then points dense_to_slot[1] and the moved
    // item's slot at each other. Handles to the moved item stay good because they name its slot.
    if (pos != last) {
        memcpy((u8*)items + (u64)pos * item_size, (u8*)items + (u64)last * item_size, item_size);
        u32 moved = dense_to_slot[last];
        dense_to_slot[pos] = moved;
        slots[moved].index = pos;
    }
    *count = last;
    // Generation 0 is even, so no handle names the retired slot; off the free list, it is never
    // handed out again.
    if (++slots[slot].generation == 0) {
        slots[slot].index = QV_HANDLE_NONE;
        return;
    }
    // The generation is even by now, so index changes meaning from dense position to next free
    // slot.
    slots[slot].index = *free_head;
    *free_head = slot;
}
