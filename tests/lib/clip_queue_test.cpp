// Tests of the clip queue.
#include "lib/clip_queue.h"

#include <gtest/gtest.h>

#include <vector>

struct ClipQueueTest : ::testing::Test {
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    ClipQueue q;
    void SetUp() override {
        Allocator a;
        arena_allocator(&a, arena);
        clip_queue_init(&q, a, 64);
    }
    void TearDown() override { arena_destroy(arena); }
    void put(u8 id, u32 samples, i16 value) {
        std::vector<i16> v(samples, value);
        clip_queue_write(&q, id, v.data(), samples * 2);
    }
};

TEST_F(ClipQueueTest, thirteenth_clip_is_refused) {
    for (u32 i = 0; i < 12; i++) EXPECT_EQ(clip_queue_open(&q, (u8)(i + 1)), 1u);
    EXPECT_EQ(clip_queue_has_free_slot(&q), 0u);
    EXPECT_EQ(clip_queue_open(&q, 13), 0u);
}

TEST_F(ClipQueueTest, clips_play_in_order_with_silence_between_and_markers) {
    clip_queue_set_gap(&q, 5);  // rounded down to 4 bytes
    clip_queue_open(&q, 7);
    clip_queue_open(&q, 9);
    put(7, 3, 100);
    put(9, 2, 200);
    clip_queue_finish(&q, 7);
    clip_queue_finish(&q, 9);
    EXPECT_EQ(clip_queue_current_id(&q), 7);

    i16 out[16] = {};
    EXPECT_EQ(clip_queue_read(&q, out, 7), 6u) << "odd requests produce even bytes";
    EXPECT_EQ(out[2], 100);
    // Clip 7 is dry and finished: the gap plays as silence, then clip 9.
    u32 n = clip_queue_read(&q, out, 32);
    ASSERT_EQ(n, 8u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 200);
    EXPECT_EQ(out[3], 200);
    EXPECT_EQ(q.total, 7u);
    EXPECT_EQ(clip_queue_id_at(&q, 0), 9);
    EXPECT_EQ(clip_queue_id_at(&q, 2), 9);
    EXPECT_EQ(clip_queue_id_at(&q, 3), 7) << "samples 0..4 were clip 7 and the gap";
    EXPECT_EQ(clip_queue_id_at(&q, 8), 0);
    EXPECT_EQ(clip_queue_busy(&q), 0u);
    EXPECT_EQ(clip_queue_drained(&q), 0u);
    clip_queue_end(&q);
    EXPECT_EQ(clip_queue_drained(&q), 1u);
}

// Markers keep following the audible clip past the marker table's size (they stopped at the 64th
// clip until a reset); a look-back before the oldest kept marker knows no clip.
TEST_F(ClipQueueTest, markers_follow_clips_past_the_marker_table) {
    const u32 clips = 2 * CLIP_QUEUE_MARKERS + 3;
    i16 out[2];
    for (u32 c = 1; c <= clips; c++) {
        clip_queue_open(&q, (u8)c);
        put((u8)c, 4, (i16)c);
        clip_queue_finish(&q, (u8)c);
        ASSERT_EQ(clip_queue_read(&q, out, 4), 4u);  // half of clip c
        ASSERT_EQ(clip_queue_id_at(&q, 0), (u8)c) << c;
        ASSERT_EQ(clip_queue_id_at(&q, 4), (u8)(c - 1)) << c;  // half of the clip before
        clip_queue_read(&q, out, 4);
    }
    // Each clip is 4 samples: the oldest kept marker starts the 64th clip from the end.
    EXPECT_EQ(clip_queue_id_at(&q, 4 * CLIP_QUEUE_MARKERS), (u8)(clips - CLIP_QUEUE_MARKERS + 1));
    EXPECT_EQ(clip_queue_id_at(&q, 4 * CLIP_QUEUE_MARKERS + 1), 0);
}

TEST_F(ClipQueueTest, full_slot_counts_dropped_bytes_and_unfinished_clip_waits) {
    clip_queue_open(&q, 1);
    put(1, 40, 5);  // 80 bytes into a 64-byte slot
    ClipQueueStatus st = clip_queue_status(&q);
    EXPECT_EQ(st.dropped, 16u);
    EXPECT_EQ(st.bytes_left, 64u);
    i16 out[64];
    EXPECT_EQ(clip_queue_read(&q, out, 128), 64u);
    EXPECT_EQ(clip_queue_read(&q, out, 128), 0u) << "not finished: waits for more data";
    EXPECT_EQ(clip_queue_busy(&q), 1u);
    put(9, 4, 1);  // unknown id: nothing happens
    EXPECT_EQ(clip_queue_status(&q).dropped, 16u);
}

TEST_F(ClipQueueTest, rewind_only_before_playing) {
    clip_queue_open(&q, 3);
    put(3, 4, 1);
    clip_queue_finish(&q, 3);
    EXPECT_EQ(clip_queue_rewind(&q, 3), 1u);
    EXPECT_EQ(clip_queue_status(&q).bytes_left, 0u);
    EXPECT_EQ(q.slots[clip_queue_find(&q, 3)].finished, 0u);
    put(3, 4, 2);
    i16 out[2];
    clip_queue_read(&q, out, 4);
    EXPECT_EQ(clip_queue_rewind(&q, 3), 0u);
    EXPECT_EQ(clip_queue_rewind(&q, 4), 0u);
    EXPECT_EQ(clip_queue_finish(&q, 4), CLIP_QUEUE_SLOTS);
}

TEST_F(ClipQueueTest, reset_leaves_a_queue_that_plays_new_clips) {
    clip_queue_open(&q, 1);
    clip_queue_open(&q, 2);
    put(1, 4, 1);
    i16 out[8];
    clip_queue_read(&q, out, 4);
    clip_queue_reset(&q);
    EXPECT_EQ(clip_queue_busy(&q), 0u);
    EXPECT_EQ(clip_queue_status(&q).active_slots, 0u);
    clip_queue_open(&q, 5);
    put(5, 2, 42);
    clip_queue_finish(&q, 5);
    EXPECT_EQ(clip_queue_read(&q, out, 16), 4u);
    EXPECT_EQ(out[0], 42);
    EXPECT_EQ(clip_queue_id_at(&q, 0), 5);
}
