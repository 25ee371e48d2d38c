// Tests of handle arrays.
#include "lib/handle.h"

#include <gtest/gtest.h>

namespace {

struct Item {
    u64 value;
    u32 tag;
};

struct Items {
    Arena* arena;
    Allocator allocator;
    HandleArray a = {};
    explicit Items(u32 max_capacity = 0) {
        arena = arena_create_raw(QV_MB(1), 0);
        arena_allocator(&allocator, arena);
        a.free_head = QV_HANDLE_NONE;
        a.max_capacity = max_capacity;
    }
    ~Items() { arena_destroy(arena); }
    void grow() {
        handle_array_grow(&allocator, &a.memory, &a.items, &a.dense_to_slot, &a.slots, &a.capacity, a.max_capacity,
                          sizeof(Item));
    }
    Handle add(u64 value) {
        if (!handle_array_has_room(&a)) grow();
        Item item = {value, (u32)value};
        return handle_array_add(a.slots, a.items, a.dense_to_slot, &a.count, &a.slot_count, &a.free_head, a.capacity,
                                &item, sizeof(Item));
    }
    Item* get(Handle h) { return (Item*)handle_array_get(a.slots, a.items, h, a.slot_count, sizeof(Item)); }
    void remove(Handle h) {
        handle_array_remove(a.slots, a.items, a.dense_to_slot, &a.count, &a.free_head, a.slot_count, sizeof(Item), h);
    }
};

TEST(HandleArray, generations_refuse_stale_handles) {
    Items items;
    Handle first = items.add(7);
    EXPECT_EQ(first, 1ull << 32);
    items.remove(first);
    EXPECT_EQ(items.get(first), nullptr);
    EXPECT_FALSE(handle_array_valid(items.a.slots, first, items.a.slot_count));
    Handle again = items.add(8);
    EXPECT_EQ(again, 3ull << 32) << "slot 0 reused with generation 3";
    EXPECT_EQ(items.get(first), nullptr) << "the old handle never matches the reused slot";
    items.remove(first);  // a stale remove changes nothing
    EXPECT_EQ(items.a.count, 1u);
    ASSERT_NE(items.get(again), nullptr);
    EXPECT_EQ(items.get(again)->value, 8u);

    Handle never = (1ull << 32) | 5;  // slot never handed out
    EXPECT_EQ(items.get(0), nullptr);
    EXPECT_EQ(items.get(never), nullptr);
    EXPECT_EQ(items.get(0x00000000FFFFFFFFull), nullptr);
    // An even generation names no item, though it equals a free slot's (removing through one once
    // wrapped the count).
    Handle freed = items.add(9);
    items.remove(freed);
    EXPECT_EQ(items.get(freed + (1ull << 32)), nullptr);
    items.remove(freed + (1ull << 32));
    EXPECT_EQ(items.a.count, 1u);
}

// A slot's generation that would wrap to 0 retires the slot: the next add would otherwise hand out
// generation 1 again, and every handle kept from that slot's first uses would name the new item.
TEST(HandleArray, a_slot_whose_generation_would_wrap_is_retired) {
    Items items(2);
    Handle first = items.add(1);
    items.remove(first);
    Handle last = items.add(2);
    // Reused 2^31 - 1 times since: its generation is the last odd one.
    items.a.slots[handle_slot(last)].generation = 0xFFFFFFFFu;
    last = handle_array_handle_at(&items.a, 0);
    EXPECT_EQ(items.get(last)->value, 2u);
    items.remove(last);
    EXPECT_EQ(items.get(last), nullptr);
    EXPECT_EQ(items.a.free_head, QV_HANDLE_NONE) << "not on the free list";
    EXPECT_TRUE(handle_array_has_room(&items.a));
    Handle next = items.add(3);
    EXPECT_NE(handle_slot(next), handle_slot(first)) << "a slot never handed out is taken instead";
    EXPECT_EQ(items.get(first), nullptr) << "a handle from the retired slot's first use stays stale";
    EXPECT_EQ(items.get(first + (2ull << 32)), nullptr);
    EXPECT_EQ(items.get(next)->value, 3u);
    // The retired slot counts against the capacity: the array of 2 is full with one live item.
    EXPECT_EQ(items.a.count, 1u);
    EXPECT_FALSE(handle_array_has_room(&items.a));
    items.remove(next);
    EXPECT_TRUE(handle_array_has_room(&items.a));
}

TEST(HandleArray, removal_keeps_items_packed) {
    Items items;
    Handle h[3] = {items.add(10), items.add(11), items.add(12)};
    items.remove(h[0]);
    EXPECT_EQ(items.a.count, 2u);
    EXPECT_EQ(((Item*)items.a.items)[0].value, 12u) << "the last item moved into the hole";
    EXPECT_EQ(items.get(h[2])->value, 12u);
    EXPECT_EQ(items.get(h[1])->value, 11u);
}

TEST(HandleArray, growth_keeps_handles_and_items) {
    Items items;
    Handle h[40];
    for (u32 i = 0; i < 40; i++) h[i] = items.add(100 + i);
    for (u32 i = 0; i < 40; i += 3) items.remove(h[i]);
    for (u32 i = 0; i < 40; i++) {
        if (i % 3 == 0) {
            EXPECT_EQ(items.get(h[i]), nullptr);
        } else {
            ASSERT_NE(items.get(h[i]), nullptr);
            EXPECT_EQ(items.get(h[i])->value, 100u + i);
        }
    }
    EXPECT_EQ(items.a.capacity, 64u);
}

TEST(HandleArray, capacity_limits_assert) {
    Items items(12);
    for (u32 i = 0; i < 12; i++) items.add(i);
    EXPECT_EQ(items.a.capacity, 12u);
    EXPECT_DEATH(items.grow(), "assert triggered: HandleArray exceeded max_capacity 12");
    // With a free slot, adding reuses it although the slot count is at the capacity.
    Handle h = (1ull << 32) | 0;
    items.remove(h);
    EXPECT_NE(items.add(99), 0u);
    EXPECT_EQ(items.a.slot_count, 12u);
    Item extra = {};
    EXPECT_DEATH(handle_array_add(items.a.slots, items.a.items, items.a.dense_to_slot, &items.a.count,
                                  &items.a.slot_count, &items.a.free_head, items.a.capacity, &extra, sizeof(Item)),
                 "assert triggered: handle array full \\(capacity 12\\)");
}

}  // namespace
