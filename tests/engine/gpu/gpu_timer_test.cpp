// Named GPU timers on the real driver (lavapipe in CI) with the validation layer on: spans that
// arrive when the frame slot comes round, their order, reuse of query slots, timestamps after a
// multiview pass, the misuse messages and the answers without a device.
#include "engine/gpu/gpu_timer.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/internal/gpu_vulkan.h"
#include "gpu_test_thread.h"
#include "support/test_log_capture.h"

namespace {

struct GpuTimerTest : GpuValidatedDeviceTest {};

TEST_F(GpuTimerTest, spans_arrive_when_the_slot_comes_round_ordered_and_non_negative) {
    GpuTimer a = gpu_create_timer("a");
    GpuTimer b = gpu_create_timer("b");
    ASSERT_NE(a >> 32, 0u);
    ASSERT_NE(b >> 32, 0u);
    EXPECT_EQ(gpu_timer_count(), 2u);
    gpu_begin_frame();
    gpu_timer_begin(a);
    gpu_timer_end(a);
    gpu_timer_begin(b);
    gpu_timer_end(b);
    gpu_end_frame();
    // The frame's slot is read back when it is used again: three frames later.
    for (u32 frame = 1; frame < 3; frame++) {
        gpu_begin_frame();
        EXPECT_EQ(gpu_timer_span(a).valid, 0u) << frame;
        gpu_end_frame();
    }
    gpu_begin_frame();
    GpuTimerSpan sa = gpu_timer_span(a), sb = gpu_timer_span(b);
    gpu_end_frame();
    ASSERT_EQ(sa.valid, 1u);
    ASSERT_EQ(sb.valid, 1u);
    EXPECT_EQ(sa.start_ms, 0.0f);  // the earliest start of the frame
    EXPECT_LE(sa.start_ms, sa.end_ms);
    EXPECT_LE(sa.end_ms, sb.start_ms);
    EXPECT_LE(sb.start_ms, sb.end_ms);
    EXPECT_EQ(sa.vertex_end_ms, 0.0f);
    EXPECT_GE(gpu_timer_read_ms(b), 0.0f);
    EXPECT_GT(gpu_timer_resolution_ms(), 0.0);
    // A timer not begun in the resolved frame loses its span but keeps its last duration.
    for (u32 frame = 0; frame < 3; frame++) {
        gpu_begin_frame();
        gpu_end_frame();
    }
    EXPECT_EQ(gpu_timer_span(a).valid, 0u);
    gpu_destroy_timer(a);
    gpu_destroy_timer(b);
    EXPECT_EQ(gpu_timer_count(), 0u);
}

// A frame whose submit failed measured nothing: when its slot comes round, neither its timers nor
// the frame time take the older results its slot's queries still hold.
TEST_F(GpuTimerTest, a_frame_whose_submit_failed_resolves_no_times) {
    GpuTimer a = gpu_create_timer("a");
    auto frame = [&](bool timed) {
        gpu_begin_frame();
        if (timed) {
            gpu_timer_begin(a);
            gpu_timer_end(a);
        }
        gpu_end_frame();
    };
    for (u32 i = 0; i <= GPU_FRAME_SLOTS; i++) frame(true);
    gpu_vk_debug_fail_next_submit(VK_ERROR_OUT_OF_HOST_MEMORY);
    frame(true);
    for (u32 i = 1; i < GPU_FRAME_SLOTS; i++) frame(false);
    f64 frame_ms = gpu_frame_gpu_ms();
    gpu_begin_frame();  // the failed frame's slot
    EXPECT_EQ(gpu_timer_span(a).valid, 0u);
    EXPECT_EQ(gpu_frame_gpu_ms(), frame_ms);
    gpu_end_frame();
    EXPECT_FALSE(gpu_device_lost());
    gpu_destroy_timer(a);
}

TEST_F(GpuTimerTest, destroyed_handles_go_stale_and_the_table_holds_sixty_four) {
    GpuTimer first = gpu_create_timer("first");
    gpu_destroy_timer(first);
    EXPECT_EQ(gpu_timer_name(first), nullptr);
    EXPECT_EQ(gpu_timer_read_ms(first), 0.0f);
    GpuTimer timers[GPU_TIMER_MAX];
    for (u32 i = 0; i < GPU_TIMER_MAX; i++) ASSERT_NE(timers[i] = gpu_create_timer("t"), 0u) << i;
    EXPECT_EQ(gpu_timer_count(), GPU_TIMER_MAX);
    EXPECT_EQ(gpu_timer_at(GPU_TIMER_MAX), 0u);
    {
        TestLogCapture log;
        EXPECT_EQ(gpu_create_timer("one too many"), 0u);
        EXPECT_EQ(log.last(),
                  "gpu_create_timer: 64 timers are alive, the most a frame can time; 'one too many' refused");
    }
    // Every one of the 64 can be timed in one frame: each has a query slot of its own.
    gpu_begin_frame();
    for (GpuTimer t : timers) gpu_timer_begin(t);
    for (GpuTimer t : timers) gpu_timer_end(t);
    gpu_end_frame();
    for (GpuTimer t : timers) gpu_destroy_timer(t);
    EXPECT_EQ(gpu_timer_count(), 0u);
}

// A timer made on the query slot of a destroyed one reads none of the results the destroyed timer
// left on their way; one destroyed inside the frame it began in gives a slot that a timer made
// and timed in the same frame does not take (its queries are written already).
TEST_F(GpuTimerTest, a_timer_on_a_destroyed_timers_slot_reads_none_of_its_results) {
    for (bool same_frame : {false, true}) {
        SCOPED_TRACE(same_frame ? "destroyed in its frame" : "destroyed after its frame");
        GpuTimer old_timer = gpu_create_timer("old");
        gpu_begin_frame();
        gpu_timer_begin(old_timer);
        gpu_timer_end(old_timer);
        if (!same_frame) gpu_end_frame();
        gpu_destroy_timer(old_timer);
        GpuTimer fresh = gpu_create_timer("fresh");
        ASSERT_NE(fresh >> 32, 0u);
        if (same_frame) {
            gpu_timer_begin(fresh);
            gpu_timer_end(fresh);
            gpu_end_frame();
        }
        for (u32 frame = 1; frame < 3; frame++) {
            gpu_begin_frame();
            gpu_end_frame();
        }
        gpu_begin_frame();  // the old timer's frame slot comes round
        // Timed in the old timer's frame on a slot of its own, or never timed at all.
        EXPECT_EQ(gpu_timer_span(fresh).valid, same_frame ? 1u : 0u);
        if (!same_frame) {
            EXPECT_EQ(gpu_timer_read_ms(fresh), 0.0f);
        }
        gpu_end_frame();
        gpu_destroy_timer(fresh);
    }
}

// Lavapipe writes one query per view for every timestamp after a multiview pass, to the end of
// the command buffer. With a query a timestamp, a frame's end overwrote the next frame slot's
// begin before it was read (that frame then read 0 ms) and the last slot's end wrote past the pool.
TEST_F(GpuTimerTest, timestamps_after_a_multiview_pass_keep_their_frames_apart) {
    if (gpu_max_view_count() < 2) GTEST_SKIP() << "the device has no two-view targets";
    GpuRenderTargetDesc rd = {};
    rd.label = "two views";
    rd.width = 8;
    rd.height = 4;
    rd.view_count = 2;
    GpuRenderTarget views = gpu_make_render_target(&rd);
    ASSERT_NE(views, 0u);
    GpuTimer after = gpu_create_timer("after the pass");
    const u32 frames = 4 * 3;  // four rounds of the frame slots
    u32 timed = 0;
    for (u32 frame = 0; frame < frames; frame++) {
        gpu_begin_frame();
        if (frame >= 3) {  // this slot's previous frame has been read back
            EXPECT_GT(gpu_frame_gpu_ms(), 0.0) << "frame " << frame;
            GpuTimerSpan span = gpu_timer_span(after);
            EXPECT_EQ(span.valid, 1u) << "frame " << frame;
            EXPECT_LE(span.start_ms, span.end_ms) << "frame " << frame;
            timed++;
        }
        GpuPassDesc p = {};
        p.render_target = views;
        p.clear_color[0] = 1.0f;
        gpu_begin_pass(&p);
        gpu_end_pass();
        gpu_timer_begin(after);
        gpu_timer_end(after);
        gpu_end_frame();
    }
    EXPECT_EQ(timed, frames - 3);
    gpu_destroy_timer(after);
    gpu_destroy_render_target(views);
}

TEST_F(GpuTimerTest, outside_a_frame_begin_and_end_log_and_do_nothing) {
    GpuTimer t = gpu_create_timer("outside");
    TestLogCapture log;
    gpu_timer_begin(t);
    EXPECT_EQ(log.last(), "gpu_timer_begin must be called inside a frame");
    gpu_timer_end(t);
    EXPECT_EQ(log.last(), "gpu_timer_end must be called inside a frame");
    gpu_destroy_timer(t);
}

// Timestamps with fewer valid bits wrap within a run: a frame's spans are measured across the wrap.
TEST(GpuTimer, spans_of_a_frame_are_measured_across_a_timestamp_wrap) {
    struct Case {
        const char* what;
        u64 mask;
        GpuVkTimestampPair pairs[3];
        GpuTimerSpan want[3];
        f32 ms[3];
    };
    const u64 m32 = 0xFFFFFFFFull, m64 = ~0ull;
    const Case cases[] = {
        {"no wrap", m32, {{100, 110, 1}, {120, 150, 1}, {0, 0, 0}}, {{0, 0, 10, 1}, {20, 0, 50, 1}, {}}, {10, 30, 0}},
        {"a wrap between two timers",
         m32,
         {{m32 - 9, m32, 1}, {5, 25, 1}, {0, 0, 0}},
         {{0, 0, 9, 1}, {15, 0, 35, 1}, {}},
         {9, 20, 0}},
        {"a wrap inside a timer, listed after one that began later",
         m32,
         {{10, 20, 1}, {m32 - 4, 5, 1}, {30, 40, 1}},
         {{15, 0, 25, 1}, {0, 0, 10, 1}, {35, 0, 45, 1}},
         {10, 10, 10}},
        {"an end before its begin, and a begin of 0",
         m64,
         {{50, 40, 1}, {0, 10, 1}, {60, 70, 1}},
         {{}, {}, {0, 0, 10, 1}},
         {0, 10, 10}},
    };
    for (const Case& c : cases) {
        GpuTimerSpan spans[3];
        f32 ms[3] = {-1, -1, -1};
        u64 granularity = 0;
        gpu_vk_timer_spans(c.pairs, 3, c.mask, 1.0, spans, ms, &granularity);
        for (u32 i = 0; i < 3; i++) {
            EXPECT_EQ(spans[i].valid, c.want[i].valid) << c.what << " " << i;
            EXPECT_EQ(spans[i].start_ms, c.want[i].start_ms) << c.what << " " << i;
            EXPECT_EQ(spans[i].end_ms, c.want[i].end_ms) << c.what << " " << i;
            EXPECT_EQ(ms[i], c.pairs[i].read ? c.ms[i] : -1.0f) << c.what << " " << i;  // unread: untouched
        }
        EXPECT_NE(granularity, 0u) << c.what;
    }
    // The frame timer's length takes the same step.
    EXPECT_EQ(gpu_vk_timestamp_step(m32 - 1, 3, m32), 5);
    EXPECT_EQ(gpu_vk_timestamp_step(3, m32 - 1, m32), -5);
    EXPECT_EQ(gpu_vk_timestamp_step(40, 50, m64), 10);
    EXPECT_EQ(gpu_vk_timestamp_step(50, 40, m64), -10);
}

TEST(GpuTimer, without_a_device_every_answer_is_zero) {
    TestMainThread main_thread;
    EXPECT_EQ(gpu_create_timer("x"), 0u);
    EXPECT_EQ(gpu_timer_count(), 0u);
    EXPECT_EQ(gpu_timer_at(0), 0u);
    EXPECT_EQ(gpu_timer_read_ms(0x100000000ull), 0.0f);
    EXPECT_EQ(gpu_timer_span(0x100000000ull).valid, 0u);
    EXPECT_EQ(gpu_timer_resolution_ms(), 0.0);
    gpu_timer_begin(0x100000000ull);  // no device: nothing to record, nothing logged
}

TEST(GpuTimerDeathTest, begun_twice_or_ended_unbegun_in_a_frame_traps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto misuse = [](u32 twice) {
        TestMainThread main_thread;
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = desc.height = 16;
        if (!gpu_init(&desc)) return;
        GpuTimer t = gpu_create_timer("twice");
        gpu_begin_frame();
        gpu_timer_begin(t);
        if (twice) gpu_timer_begin(t);
        gpu_end_frame();
        // Begun in one frame, ended in the next: the begin does not carry over.
        gpu_begin_frame();
        gpu_timer_end(t);
    };
    EXPECT_DEATH(misuse(1), "gpu_timer_begin: timer 'twice' already begun this frame");
    EXPECT_DEATH(misuse(0), "gpu_timer_end: timer 'twice' was not begun this frame");
}

}  // namespace
