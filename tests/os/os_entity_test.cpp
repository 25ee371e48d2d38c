// Tests of the platform layer's entity table.
#include "os/os_entity.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The loop takes slots until the allocator returns null, so the checks after it see a full pool.
TEST(OsEntity, pool_runs_out_at_1024_and_reuses_a_released_slot_zeroed) {
    std::vector<OsEntity*> taken;
    while (OsEntity* e = os_entity_alloc(OS_ENTITY_SEMAPHORE)) {
        e->payload[0] = 0xAB;
        taken.push_back(e);
    }
    EXPECT_EQ(os_entity_high_water(), QV_OS_ENTITY_COUNT);
    EXPECT_EQ(os_entity_alloc(OS_ENTITY_MUTEX), nullptr);

    // With the pool full, the slot just released is the only one the next allocation can return;
    // its 0xAB byte must then read 0.
    OsEntity* released = taken.back();
    taken.pop_back();
    os_entity_release(released);
    OsEntity* again = os_entity_alloc(OS_ENTITY_THREAD);
    ASSERT_EQ(again, released);
    EXPECT_EQ(again->kind, OS_ENTITY_THREAD);
    EXPECT_EQ(again->payload[0], 0);
    taken.push_back(again);
    for (OsEntity* e : taken) os_entity_release(e);
    os_entity_release(nullptr);
}

TEST(OsEntityDeathTest, second_release_asserts) {
    OsEntity* e = os_entity_alloc(OS_ENTITY_MUTEX);
    ASSERT_NE(e, nullptr);
    os_entity_release(e);
    // EXPECT_DEATH runs the second release in a child process, so this process's table sees only
    // the first.
    EXPECT_DEATH(os_entity_release(e), "assert triggered: os entity released twice");
}

}  // namespace
