// Tests of the lane audit.
#include "lib/lane_audit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lane_test_util.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/lane_scope.h"
#include "os/os_init.h"
#include "os/os_thread.h"
#include "os/os_time.h"

using lane_test::run_lanes;

namespace {

// ---- Audit check (driven directly; audit builds call it from lane_sync) ----

TEST(LaneAudit, overlapping_writes_of_two_lanes_between_syncs_are_one_finding) {
    static ThreadContext c0, c1;
    static LaneBarrier barrier;
    tctx_create(&c0, 0, 2, &barrier, nullptr, QV_KB(64), 0);
    tctx_create(&c1, 1, 2, &barrier, nullptr, QV_KB(64), 0);
    static u8 buffer[256];
    lane_audit_record(&c0, buffer, buffer + 100, 2, 0, "out", "a.cpp", 10, 0);
    lane_audit_record(&c1, buffer + 64, buffer + 128, 1, 0, "in", "b.cpp", 20, 0);
    lane_audit_record(&c1, buffer + 100, buffer + 200, 2, 0, "tail", "b.cpp", 21, 1);  // touches only after 100
    LaneAuditFinding items[4];
    LaneAuditFindings f = {items, 0, 4};
    EXPECT_EQ(lane_audit_check(&c0, "x.cpp", 5, nullptr, &f), 1u);
    ASSERT_EQ(f.count, 1u);
    EXPECT_EQ(items[0].kind, LANE_AUDIT_OVERLAP);
    EXPECT_EQ(items[0].lane_b, 1);
    EXPECT_STREQ(items[0].term_b, "in");
    EXPECT_EQ(lane_access_log(1)->count, 0u) << "the check empties the logs";

    // The same overlap after the barrier moved on is no finding.
    lane_audit_record(&c0, buffer, buffer + 100, 2, 0, "out", "a.cpp", 10, 0);
    barrier.generation++;
    lane_audit_record(&c1, buffer + 64, buffer + 128, 1, 0, "in", "b.cpp", 20, 0);
    f.count = 0;
    EXPECT_EQ(lane_audit_check(&c0, "x.cpp", 6, nullptr, &f), 0u);

    // Different kernel arguments on lane 1.
    lane_audit_begin_call(&c0, 1);
    lane_audit_begin_call(&c1, 2);
    lane_test::LogCapture log;
    EXPECT_EQ(lane_audit_check(&c0, nullptr, 0, "the end of the frame", nullptr), 1u);
    EXPECT_EQ(log.count_containing("lane audit: lane 1 passed different pointers or counts to the lane-kernel calls "
                                   "(lane_run, lane_foreach, lane_schedule) before the end of the frame than lane 0"),
              1u)
        << log.all();
    tctx_release(&c0);
    tctx_release(&c1);
}

// The audited sync, called directly (audit builds call it from LANE_SYNC).
TEST(LaneAudit, audited_sync_checks_accesses_recorded_since_the_last_one) {
    static u8 buffer[64];
    static LaneAuditFinding items[8];
    static LaneAuditFindings findings;
    findings = {items, 0, 8};
    static std::atomic<u32> first, second;
    run_lanes(3, [](u32 lane) {
        ThreadContext* ctx = tctx_current();
        // Lanes 1 and 2 write overlapping bytes in different calls: one finding at the first sync.
        if (lane > 0) lane_audit_record(ctx, buffer + lane * 8, buffer + 24, 2, 0, "out", __FILE__, 100 + lane, lane);
        lane_sync_audited(ctx, __FILE__, __LINE__, lane == 0 ? &findings : nullptr);
        if (lane == 0) first = lane_access_log(0)->last_findings;
        // Disjoint writes after the sync: nothing.
        lane_audit_record(ctx, buffer + lane * 8, buffer + lane * 8 + 8, 2, 0, "own", __FILE__, 200, 0);
        lane_sync_audited(ctx, __FILE__, __LINE__, lane == 0 ? &findings : nullptr);
        if (lane == 0) second = lane_access_log(0)->last_findings;
        EXPECT_EQ(ctx->sync_count, 2u);
    });
    EXPECT_EQ(first.load(), 1u);
    EXPECT_EQ(second.load(), 0u);
    EXPECT_EQ(items[0].lane_a, 1);
    EXPECT_EQ(items[0].lane_b, 2);
}

// A run that ends between two checks leaves its lanes' rows filled; the next run in the same
// slots starts with rows of its own, not with the calls, accesses and labels of the last.
TEST(LaneAudit, a_later_run_inherits_nothing_from_rows_left_by_an_earlier_one) {
    static u8 buffer[64];
    run_lanes(2, [](u32 lane) {
        ThreadContext* ctx = tctx_current();
        if (lane != 1) return;
        lane_audit_begin_call(ctx, 7);
        lane_audit_record(ctx, buffer, buffer + 64, 2, 0, "left", __FILE__, __LINE__, 0);
        lane_enter_api("a lane-synced api of the earlier run");
    });
    EXPECT_EQ(lane_access_log(1)->count, 0u);
    EXPECT_EQ(lane_sync_info(1)->api_label, nullptr);
    static LaneAuditFinding items[4];
    static LaneAuditFindings findings;
    findings = {items, 0, 4};
    static std::atomic<u32> found;
    found = ~0u;
    run_lanes(2, [](u32 lane) {
        ThreadContext* ctx = tctx_current();
        lane_audit_record(ctx, buffer, buffer + 64, 1, 0, "read", __FILE__, __LINE__, 0);
        lane_sync_audited(ctx, __FILE__, __LINE__, lane == 0 ? &findings : nullptr);
        if (lane == 0) found = lane_access_log(0)->last_findings;
    });
    EXPECT_EQ(found.load(), 0u) << "first finding kind " << (u32)items[0].kind;
}

TEST(LaneAuditDeathTest, lanes_at_different_syncs_assert_a_mismatch) {
    EXPECT_DEATH(run_lanes(2,
                           [](u32 lane) {
                               ThreadContext* ctx = tctx_current();
                               if (lane == 1) lane_enter_api("renderer_update");
                               lane_sync_audited(ctx, "src/game/a.cpp", lane == 0 ? 10 : 20, nullptr);
                           }),
                 "assert triggered: SYNC MISMATCH at sync #0: lanes are not running the same code.\n  thread 0 : "
                 "a.cpp:10\n  thread 1 : renderer_update \\(a.cpp:20\\)\nevery lane must reach every lane_sync");
}

}  // namespace
