// The main loop's wait: a wake from another thread, or one that came before the wait, ends it
// early; without one it lasts to the deadline.
#include "os/os_main_wait.h"

#include <gtest/gtest.h>

#include "os/os_thread.h"
#include "os/os_time.h"

namespace {

TEST(OsMainWait, a_wake_ends_the_wait_and_a_past_deadline_returns_at_once) {
    ASSERT_EQ(os_main_wait_open(), 1);
    ASSERT_EQ(os_main_wait_open(), 1) << "opening twice keeps the one wake object";
    // A wake that arrives before the wait is not lost.
    os_main_wake();
    EXPECT_EQ(os_main_wait_until(os_now_ns() + 60ull * 1000000000ull), 1);
    // A wake from another thread while the main thread waits (a minute's deadline: only the wake
    // can end it in a passing test).
    OsThread t = os_thread_create([](void*) { os_main_wake(); }, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_main_wait_until(os_now_ns() + 60ull * 1000000000ull), 1);
    os_thread_join(t, 0);
    EXPECT_EQ(os_main_wait_until(os_now_ns() > 0 ? os_now_ns() - 1 : 0), 0);
    u64 deadline = os_now_ns() + 2000000;
    EXPECT_EQ(os_main_wait_until(deadline), 0);
    EXPECT_GE(os_now_ns(), deadline) << "an unwoken wait lasts to its deadline";
}

}  // namespace
