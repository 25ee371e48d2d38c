// The connection-id map against a reference std::unordered_map through random sets and removals,
// plus its growth point, edge keys and the slot-count assertion.
#include "lib/quic/quic_map.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "lib/rng.h"
#include "support/test_arena.h"

namespace {

void* quic_map_test_value(u64 v) {
    return (void*)(uintptr_t)(v * 16 + 8);
}

}  // namespace

TEST(QuicMap, edge_keys_replacement_and_growth_at_the_half_full_insertion) {
    TestArena arena;
    QuicMap map;
    quic_map_init(&map, arena.get(), 16);
    quic_map_set(&map, 0, quic_map_test_value(1));
    quic_map_set(&map, ~0ull, quic_map_test_value(2));
    quic_map_set(&map, 0, quic_map_test_value(3));
    EXPECT_EQ(map.count, 2u);
    EXPECT_EQ(quic_map_get(&map, 0), quic_map_test_value(3));
    EXPECT_EQ(quic_map_get(&map, ~0ull), quic_map_test_value(2));
    EXPECT_EQ(quic_map_get(&map, 1), nullptr);
    for (u64 k = 10; k < 16; k++) quic_map_set(&map, k, quic_map_test_value(k));
    EXPECT_EQ(map.count, 8u);
    EXPECT_EQ(map.mask, 15u) << "the 8th key still fits 16 slots";
    quic_map_set(&map, 16, quic_map_test_value(16));
    EXPECT_EQ(map.mask, 31u) << "the 9th doubles the table";
    for (u64 k = 10; k <= 16; k++) EXPECT_EQ(quic_map_get(&map, k), quic_map_test_value(k));
    quic_map_remove(&map, 12345);  // absent: ignored
    EXPECT_EQ(map.count, 9u);
    quic_map_free(&map);
    EXPECT_EQ(map.slots, nullptr);
}

// Keys that share home slots near the end of the table make wrapping clusters; removals in random
// order must leave every remaining key reachable (no hole inside a probe run).
TEST(QuicMap, random_sets_and_removals_match_a_reference_map) {
    TestArena arena;
    QuicMap map;
    quic_map_init(&map, arena.get(), 4);
    std::unordered_map<u64, void*> ref;
    Pcg32 g;
    pcg32_seed(&g, 0x71u, 3);
    for (u32 step = 0; step < 20000; step++) {
        u64 key = pcg32_range_u32(&g, 0, 300);  // small key space: many repeats and removals
        if (pcg32_range_u32(&g, 0, 3) == 0) {
            quic_map_remove(&map, key);
            ref.erase(key);
        } else {
            quic_map_set(&map, key, quic_map_test_value(step));
            ref[key] = quic_map_test_value(step);
        }
        ASSERT_EQ(map.count, ref.size());
        ASSERT_LE(map.count * 2, map.mask + 1);
        if (step % 97 == 0)
            for (u64 k = 0; k < 300; k++) {
                auto it = ref.find(k);
                ASSERT_EQ(quic_map_get(&map, k), it == ref.end() ? nullptr : it->second) << "key " << k;
            }
    }
    quic_map_free(&map);
}

TEST(QuicMapDeathTest, slot_count_must_be_a_non_zero_power_of_two) {
    TestArena arena;
    QuicMap map;
    for (u32 bad : {0u, 24u})
        EXPECT_DEATH(quic_map_init(&map, arena.get(), bad),
                     "assert triggered slot_count && \\(slot_count & \\(slot_count - 1\\)\\) == 0");
}
