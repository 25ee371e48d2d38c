// Tests of the PCM sample ring.
#include "lib/sample_ring.h"

#include <gtest/gtest.h>

#include <vector>

TEST(SampleRing, holds_at_most_capacity_minus_a_frame_and_keeps_the_newest) {
    u8 mem[16];
    SampleRing r = {mem, 16, 0, 0, 4};
    u8 data[20];
    for (u32 i = 0; i < 20; i++) data[i] = (u8)i;
    ring_write(&r, data, 20);
    EXPECT_EQ(ring_count(&r), 12u);
    EXPECT_EQ(ring_free(&r), 0u);
    for (u32 i = 0; i < 12; i++) EXPECT_EQ(mem[(r.read + i) % 16], 8 + i);

    SampleRing s = {mem, 16, 0, 0, 4};
    ring_write(&s, data, 6);
    EXPECT_EQ(ring_count(&s), 4u) << "6 bytes with a frame of 4 write one frame";
    ring_write(&s, data, 8);
    ring_write(&s, data + 8, 4);  // full: the oldest frame goes
    EXPECT_EQ(ring_count(&s), 12u);
    EXPECT_EQ(mem[s.read], 0);     // the first write's frame is gone; the second write comes first
    ring_write(&s, data + 12, 8);  // wraps around the end
    EXPECT_EQ(ring_count(&s), 12u);
    for (u32 i = 0; i < 12; i++) EXPECT_EQ(mem[(s.read + i) % 16], 8 + i);
}

TEST(SampleRing, interpolates_between_frames_without_consuming) {
    std::vector<u8> mem(64);
    SampleRing r = {mem.data(), 64, 60, 60, 2};  // starts near the end so samples wrap
    const i16 mono[3] = {0, 16384, -32768};
    ring_write(&r, mono, sizeof(mono));
    f32 l, rr;
    ASSERT_EQ(ring_sample_at(&r, 1, 0.5f, &l, &rr), 1u);
    EXPECT_FLOAT_EQ(l, 0.25f);
    EXPECT_FLOAT_EQ(rr, 0.25f);
    ASSERT_EQ(ring_sample_at(&r, 1, 1.5f, &l, &rr), 1u);
    EXPECT_FLOAT_EQ(l, -0.25f);
    ASSERT_EQ(ring_sample_at(&r, 1, 2.5f, &l, &rr), 1u) << "the last frame interpolates with itself";
    EXPECT_FLOAT_EQ(l, -1.0f);
    EXPECT_EQ(ring_sample_at(&r, 1, 3.0f, &l, &rr), 0u);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(ring_sample_at(&r, 1, -1.0f, &l, &rr), 0u);
    EXPECT_EQ(ring_count(&r), 6u);

    SampleRing st = {mem.data(), 64, 0, 0, 4};
    const i16 stereo[4] = {0, 32767, 8192, -32768};
    ring_write(&st, stereo, sizeof(stereo));
    ASSERT_EQ(ring_sample_at(&st, 2, 0.5f, &l, &rr), 1u);
    EXPECT_FLOAT_EQ(l, 0.125f);
    EXPECT_NEAR(rr, (32767.0f / 32768.0f - 1.0f) / 2, 1e-6);
}

// A stream smaller than one frame gets a ring with no room at all (capacity 0, or not above the
// frame): it holds nothing, has no free bytes and is sampled as silence, never divided by zero.
TEST(SampleRing, a_ring_without_room_for_a_frame_is_empty_and_full) {
    u8 mem[4] = {1, 2, 3, 4};
    const struct {
        u8* data;
        u32 capacity, frame;
    } sample_ring_tiny[] = {{nullptr, 0, 4}, {nullptr, 0, 0}, {mem, 4, 4}, {mem, 2, 4}};
    for (const auto& c : sample_ring_tiny) {
        SampleRing r = {c.data, c.capacity, 0, 0, c.frame};
        EXPECT_EQ(ring_count(&r), 0u) << c.capacity << " " << c.frame;
        EXPECT_EQ(ring_free(&r), 0u) << c.capacity << " " << c.frame;
        ring_write(&r, mem, 4);
        EXPECT_EQ(ring_count(&r), 0u) << c.capacity << " " << c.frame;
        f32 l = 1, rr = 1;
        EXPECT_EQ(ring_sample_at(&r, 2, 0.0f, &l, &rr), 0u);
        EXPECT_EQ(l, 0.0f);
        EXPECT_EQ(rr, 0.0f);
    }
}
