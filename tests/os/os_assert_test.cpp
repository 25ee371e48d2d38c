// Tests of assertions and panics.
#include "os/os_assert.h"

#include <gtest/gtest.h>

namespace {

// Of whole numbers only 4 meets both bounds, so 4 comes back unchanged; 9 passes x > 3 and fails x
// < 5.
int fails_expression(int x) {
    QV_ASSERT(x > 3 && x < 5);
    return x;
}

int fails_with_message(u32 slot) {
    QV_ASSERTF(slot < 8, "fails_with_message: slot % is past %", slot, 8);
    return (int)slot;
}

TEST(OsAssertDeathTest, failed_assertions_log_then_trap) {
    EXPECT_EQ(fails_expression(4), 4);
    EXPECT_EQ(fails_with_message(7), 7);
    // EXPECT_DEATH runs its statement in a child process, so the trap leaves this test running.
    EXPECT_DEATH(fails_expression(9), "ERROR.*os_assert_test.cpp:[0-9]+: assert triggered x > 3 && x < 5");
    EXPECT_DEATH(fails_with_message(9), "assert triggered: fails_with_message: slot 9 is past 8");
    EXPECT_DEATH(QV_PANIC("plain %", "words"), "assert triggered: plain words");
}

}  // namespace
