// Tests of the compositor's bookkeeping and the game slots.
#include "os/os_compositor.h"

#include "os/os_process.h"
#include "os/os_time.h"
#include "os/os_window.h"
#include "os_test_util.h"
#include "support/test_main_thread.h"
#include "support/test_x_display.h"

namespace {

// Drives the compositor through attach, slot creation, rectangles, commit and detach, and checks
// return values, the dirty flag and exact log text. The attachment outlives a test body, so the
// fixture detaches after each test and the next one can attach again. Four of the tests attach
// made-up window ids; the monitor test opens a real window on its own X display.
struct OsCompositorTest : ::testing::Test {
    // Runs even when a failed ASSERT leaves a test early, and a second time where the test has
    // already detached, so detaching with nothing attached has to work.
    void TearDown() override { os_compositor_detach(); }
};

TEST_F(OsCompositorTest, attach_once_until_detached) {
    LogCapture log;
    EXPECT_FALSE(os_compositor_attach(0, nullptr));  // no window: no message
    EXPECT_EQ(log.errors, 0u);
    // The refused call with window 0 must not count as an attachment, or this one would fail too.
    ASSERT_TRUE(os_compositor_attach(0x400001, nullptr));
    EXPECT_FALSE(os_compositor_attach(0x400002, nullptr));
    EXPECT_EQ(log.text, "compositor: already attached to a window; detach first\n");
    EXPECT_EQ(os_compositor_attached(), 1u);
    u32 slot = os_game_slot_create();
    EXPECT_NE(slot, 0u);
    os_compositor_detach();  // releases the slot with everything else
    EXPECT_EQ(os_compositor_attached(), 0u);
    EXPECT_TRUE(os_compositor_attach(0x400002, nullptr));
    i32 x, y, visible;
    u32 w, h;
    // A handle from the earlier attachment must stay dead under the new one.
    EXPECT_FALSE(os_game_slot_rect(slot, &x, &y, &w, &h, &visible));
}

TEST_F(OsCompositorTest, slots_fill_reuse_and_refuse_stale_handles) {
    LogCapture log;
    EXPECT_EQ(os_game_slot_create(), 0u);
    EXPECT_EQ(log.text, "os_game_slot_create: no compositor (os_compositor_attach first)\n");
    ASSERT_TRUE(os_compositor_attach(0x400001, nullptr));
    u32 slots[OS_GAME_SLOT_COUNT];
    for (u32 i = 0; i < OS_GAME_SLOT_COUNT; i++) {
        slots[i] = os_game_slot_create();
        ASSERT_NE(slots[i], 0u);
        // The low 16 bits hold the slot's index plus one, so the first slot gives 1 and no valid
        // handle is 0.
        EXPECT_EQ(slots[i] & 0xFFFF, i + 1);
    }
    log.text.clear();
    EXPECT_EQ(os_game_slot_create(), 0u);
    // The message spells out the number, so it has to change together with OS_GAME_SLOT_COUNT.
    EXPECT_EQ(log.text, "os_game_slot_create: all 8 slots in use\n");

    u32 old = slots[2];
    EXPECT_EQ(old >> 16, 1u);  // a slot's first use has generation 1
    os_game_slot_destroy(old);
    u32 again = os_game_slot_create();
    // The destroyed slot is the only free one, so it is taken again with the next generation: 2 *
    // 65536 + 3 = 131075, while the old handle was 65539.
    EXPECT_EQ(again, 2u * 65536u + 3u);
    log.text.clear();
    os_game_slot_set_rect(old, 0, 0, 10, 10, 1);
    os_game_slot_destroy(old);  // ignored silently
    // These have slot number 0 or 9, outside 1 to 8, each with generation 0 and generation 1.
    for (u32 bad : {0u, 9u, 0x10000u, 0x10009u}) os_game_slot_set_rect(bad, 0, 0, 1, 1, 1);
    std::string expected;
    // One line comes from the stale handle and four from the made-up ones; the stale destroy adds
    // none.
    for (u32 i = 0; i < 5; i++) expected += "os_game_slot_set_rect: no such slot\n";
    EXPECT_EQ(log.text, expected);
    i32 x, y, visible;
    u32 w, h;
    // The stale destroy must not have freed the slot under its new handle.
    EXPECT_TRUE(os_game_slot_rect(again, &x, &y, &w, &h, &visible));
}

TEST_F(OsCompositorTest, rectangles_mark_changes_for_the_commit) {
    ASSERT_TRUE(os_compositor_attach(0x400001, nullptr));
    EXPECT_EQ(os_compositor_dirty(), 0u);
    u32 slot = os_game_slot_create();
    EXPECT_EQ(os_compositor_dirty(), 1u);
    EXPECT_TRUE(os_compositor_commit());
    EXPECT_EQ(os_compositor_dirty(), 0u);
    EXPECT_TRUE(os_compositor_commit());  // nothing pending

    // One call and what must follow: shown is the visibility read back, dirty the flag before the
    // commit.
    struct Step {
        i32 x, y;
        u32 w, h;
        i32 visible;
        i32 shown;
        u32 dirty;
    } steps[] = {
        {10, 20, 300, 200, 1, 1, 1}, {10, 20, 300, 200, 1, 1, 0},  // the same values change nothing
        {10, 20, 0, 200, 1, 0, 1},                                 // a zero width hides the slot, visible flag or not
        {10, 20, 0, 200, 1, 0, 0},   {10, 20, 300, 200, 0, 0, 1}, {-5, 20, 300, 200, 1, 1, 1},
    };
    // Each row is compared with the rectangle the row before it left, so the order of the rows
    // matters.
    for (const Step& s : steps) {
        os_game_slot_set_rect(slot, s.x, s.y, s.w, s.h, s.visible);
        EXPECT_EQ(os_compositor_dirty(), s.dirty) << s.x << " " << s.w << " " << s.visible;
        i32 x, y, visible;
        u32 w, h;
        ASSERT_TRUE(os_game_slot_rect(slot, &x, &y, &w, &h, &visible));
        EXPECT_EQ(visible, s.shown);
        EXPECT_EQ(x, s.x);
        // Clears the flag, so that the next row's dirty value comes from its own change alone.
        os_compositor_commit();
    }
    os_game_slot_destroy(slot);
    // Removing a slot is itself a change that waits for a commit.
    EXPECT_EQ(os_compositor_dirty(), 1u);
}

TEST_F(OsCompositorTest, events_wait_briefly_and_shares_are_not_supported) {
    ASSERT_TRUE(os_compositor_attach(0x400001, nullptr));
    u32 slot = os_game_slot_create();
    u64 start = os_now_ns();
    EXPECT_FALSE(os_game_slot_wait_notify(slot, 0.2));  // rounded up to 1 ms
    EXPECT_FALSE(os_game_slot_wait_notify(slot, -1));   // polls
    // A loose bound over both waits: it fails if the negative timeout were taken as a wait without
    // end.
    EXPECT_LT(os_now_ns() - start, 1000000000ull);
    EXPECT_FALSE(os_game_slot_wait_notify(slot + 1, 50));  // no such slot: at once
    os_game_slot_wake(slot);
    os_game_slot_wake(0);

    // A real child is needed to get past the child check and reach the "not supported" answer; it
    // sleeps so that it is still there during the calls.
    OsProcess child = os_process_start("sleep 5", nullptr);
    ASSERT_NE(child.pid, 0);
    LogCapture log;
    EXPECT_EQ(os_game_slot_share(slot, &child), 0u);
    EXPECT_EQ(os_game_slot_share_notify(slot, nullptr), 0u);
    EXPECT_EQ(os_game_slot_share_wake(0, &child), 0u);
    EXPECT_EQ(log.text,
              "os_game_slot_share: not supported (a GPU surface cannot be handed to another process here)\n"
              "os_game_slot_share_notify: no child process\n"
              "os_game_slot_share_wake: no such slot\n");
    os_process_kill_tree(&child);
}

TEST_F(OsCompositorTest, monitor_size_is_the_windows_monitor) {
    // Starting from 7 shows that the failing call writes zeros instead of leaving the values
    // alone.
    i32 w = 7, h = 7;
    EXPECT_FALSE(os_compositor_monitor_size(&w, &h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    TestMainThread main_thread;
    TestXDisplay display;
    ASSERT_TRUE(display.start()) << "no X display and Xvfb could not start";
    // The window is much smaller than the 1024 by 768 screen, so returning the window's size would
    // be noticed.
    OsWindowDesc desc = {"qv compositor test", 320, 200, 0};
    ASSERT_EQ(os_window_open(&desc), 1u);
    ASSERT_TRUE(os_compositor_attach(os_window_id(), nullptr));
    EXPECT_TRUE(os_compositor_monitor_size(&w, &h));
    EXPECT_EQ(w, 1024);  // the whole screen of the test's display, not a work area
    EXPECT_EQ(h, 768);
    os_compositor_detach();
    os_window_close();
}

}  // namespace
