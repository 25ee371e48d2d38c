// The decoder pool over the decode path's device double: exact-shape reuse, the budget (idle
// decoders evicted first, refusals with their figures), make_room, the 4K and entry limits, trim
// and shutdown.
#include "engine/video/play/video_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "video_play_test_env.h"

namespace {

struct VideoPoolDecoders : ::testing::Test {
    VideoPlayEnv env;
    VideoDouble& dbl = env.decode.dbl;
};

constexpr u64 k_hd_bytes = 14ull * 1920 * 1088 * 3 / 2;  // 5 reference + 9 output slots

}  // namespace

TEST_F(VideoPoolDecoders, estimate_counts_one_nv12_picture_per_slot) {
    EXPECT_EQ(video_pool_bytes(1920, 1088, 5, 9), k_hd_bytes);
    EXPECT_EQ(k_hd_bytes >> 20, 41u);
    // 64-bit product: 4K with the most slots passes 4 GiB on paper only through the slot factor.
    EXPECT_EQ(video_pool_bytes(4096, 2304, 17, 24), 41ull * 4096 * 2304 * 3 / 2);
    EXPECT_EQ(video_pool_budget(), 402653184u);
}

TEST_F(VideoPoolDecoders, release_then_same_shape_reuses_and_other_shapes_make_new) {
    struct Case {
        const char* what;
        u32 profile, w, h, dpb, out;
        bool reused;
    } cases[] = {
        {"same shape", 0, 1920, 1088, 5, 9, true},
        {"other profile", 1, 1920, 1088, 5, 9, false},
        {"other width", 0, 1280, 1088, 5, 9, false},
        {"other height", 0, 1920, 720, 5, 9, false},
        {"other reference slots", 0, 1920, 1088, 6, 9, false},
        {"other output slots", 0, 1920, 1088, 5, 10, false},
    };
    for (const Case& c : cases) {
        video_pool_shutdown();
        GpuVideoDecoder first = video_pool_acquire(0, 1920, 1088, 5, 9);
        ASSERT_NE(first, 0u);
        video_pool_release(first);
        EXPECT_EQ(video_pool_idle_count(), 1u) << c.what;
        u32 creates = dbl.creates;
        GpuVideoDecoder second = video_pool_acquire(c.profile, c.w, c.h, c.dpb, c.out);
        ASSERT_NE(second, 0u) << c.what;
        EXPECT_EQ(second == first, c.reused) << c.what;
        EXPECT_EQ(dbl.creates - creates, c.reused ? 0u : 1u) << c.what;
        EXPECT_EQ(video_pool_idle_count(), c.reused ? 0u : 1u) << c.what;
        // Idle decoders keep counting against the budget.
        u64 expected = video_pool_bytes(1920, 1088, 5, 9) + (c.reused ? 0 : video_pool_bytes(c.w, c.h, c.dpb, c.out));
        EXPECT_EQ(video_pool_in_use(), expected) << c.what;
    }
}

TEST_F(VideoPoolDecoders, budget_evicts_idle_decoders_only_when_it_must) {
    video_pool_set_budget(QV_MB(64));
    GpuVideoDecoder a = video_pool_acquire(0, 1920, 1088, 5, 9);
    ASSERT_NE(a, 0u);
    // A small decoder fits beside the live one: nothing is evicted.
    GpuVideoDecoder small = video_pool_acquire(0, 320, 240, 2, 6);
    ASSERT_NE(small, 0u);
    video_pool_release(small);
    GpuVideoDecoder small_again = video_pool_acquire(0, 320, 240, 2, 6);
    EXPECT_EQ(small_again, small);
    video_pool_release(small_again);
    EXPECT_EQ(dbl.releases, 0u);

    // A second HD decoder does not fit beside the live one even after evicting the idle small one.
    {
        TestLogCapture log;
        EXPECT_EQ(video_pool_acquire(0, 1920, 1088, 5, 10), 0u);
        u64 in_use = k_hd_bytes;  // the idle small decoder went first
        EXPECT_EQ(log.last(), "video_pool_acquire: 1920 x 1088 decoder needs 44 MB, budget is 64 MB with " +
                                  std::to_string(in_use >> 20) + " MB in use by live players (short by " +
                                  std::to_string((in_use + video_pool_bytes(1920, 1088, 5, 10) - QV_MB(64)) >> 20) +
                                  " MB)");
        EXPECT_EQ(log.lines.back().tag, "video");
        EXPECT_EQ(dbl.releases, 1u);
        EXPECT_EQ(video_pool_in_use(), in_use);
    }
    // The same refusal with the figures of a live decoder of the same size.
    {
        TestLogCapture log;
        EXPECT_EQ(video_pool_acquire(0, 1920, 1088, 5, 9), 0u);
        EXPECT_EQ(log.last(),
                  "video_pool_acquire: 1920 x 1088 decoder needs 41 MB, budget is 64 MB with 41 MB in use by live "
                  "players (short by 19 MB)");
    }
    // Once the live one is idle it is evicted for a decoder of another shape.
    video_pool_release(a);
    GpuVideoDecoder b = video_pool_acquire(0, 1920, 1088, 5, 10);
    EXPECT_NE(b, 0u);
    EXPECT_EQ(dbl.releases, 2u);
    EXPECT_EQ(video_pool_idle_count(), 0u);
    EXPECT_EQ(video_pool_in_use(), video_pool_bytes(1920, 1088, 5, 10));
}

TEST_F(VideoPoolDecoders, make_room_destroys_idle_decoders_in_entry_order_until_it_fits) {
    struct Case {
        const char* what;
        u64 headroom, ask;  // the budget is what the three decoders take plus headroom
        bool fits;
        u32 evicted;
    } cases[] = {
        {"fits already", QV_MB(2), QV_MB(1), true, 0},
        {"the first idle decoder is enough", 0, QV_MB(1), true, 1},
        {"both idle decoders go", 0, QV_MB(15), true, 2},
        {"the live decoder is never destroyed", 0, QV_MB(30), false, 2},
    };
    for (const Case& c : cases) {
        video_pool_shutdown();
        video_pool_set_budget(QV_MB(100));
        GpuVideoDecoder d[3];
        for (u32 i = 0; i < 3; i++) d[i] = video_pool_acquire(0, 1280, 720, 2, 6 + i);  // 10.5, 11.9, 13.2 MiB
        video_pool_release(d[0]);
        video_pool_release(d[1]);
        video_pool_set_budget(video_pool_in_use() + c.headroom);
        u32 releases = dbl.releases;
        EXPECT_EQ(video_pool_make_room(video_pool_get(), c.ask), c.fits) << c.what;
        EXPECT_EQ(dbl.releases - releases, c.evicted) << c.what;
        EXPECT_EQ(video_pool_idle_count(), 2 - c.evicted) << c.what;
        // Entry order: the first idle decoder goes first.
        if (c.evicted == 1) {
            EXPECT_EQ(video_pool_get()->entries[0].valid, 0u) << c.what;
        }
        EXPECT_EQ(video_pool_get()->entries[2].live, 1u) << c.what;
    }
}

TEST_F(VideoPoolDecoders, sizes_past_4k_are_refused) {
    struct Case {
        u32 w, h;
        bool accepted;
    } cases[] = {{4096, 2304, true}, {4097, 2304, false}, {4096, 2305, false}};
    video_pool_set_budget(~0ull >> 1);
    for (const Case& c : cases) {
        TestLogCapture log;
        GpuVideoDecoder d = video_pool_acquire(0, c.w, c.h, 2, 6);
        EXPECT_EQ(d != 0, c.accepted) << c.w << "x" << c.h;
        if (!c.accepted) {
            EXPECT_EQ(log.last(), "video_pool_acquire: " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                                      " exceeds the supported maximum of 4096 x 2304 (4K)");
        }
    }
}

TEST_F(VideoPoolDecoders, seventeenth_live_decoder_is_refused_and_a_freed_entry_is_reused) {
    std::vector<GpuVideoDecoder> live;
    for (u32 i = 0; i < 16; i++) {
        live.push_back(video_pool_acquire(0, 64, 64, 2, 2 + i));
        ASSERT_NE(live.back(), 0u) << i;
    }
    EXPECT_EQ(video_pool_entry_count(), 16u);
    {
        TestLogCapture log;
        EXPECT_EQ(video_pool_acquire(0, 64, 64, 3, 3), 0u);
        EXPECT_EQ(log.last(), "video_pool_acquire: all 16 pool entries are live");
    }
    // An idle entry that fits the budget is not evicted for a new shape...
    video_pool_release(live[4]);
    EXPECT_EQ(video_pool_acquire(0, 64, 64, 3, 3), 0u);
    // ...but once trimmed its entry takes the next decoder.
    video_pool_trim();
    EXPECT_EQ(video_pool_idle_count(), 0u);
    GpuVideoDecoder again = video_pool_acquire(0, 64, 64, 3, 3);
    EXPECT_NE(again, 0u);
    EXPECT_EQ(video_pool_get()->entries[4].decoder, again);
    EXPECT_EQ(video_pool_entry_count(), 16u);
}

TEST_F(VideoPoolDecoders, release_ignores_unknown_decoders_and_shutdown_destroys_every_one) {
    GpuVideoDecoder a = video_pool_acquire(0, 320, 240, 2, 6);
    GpuVideoDecoder b = video_pool_acquire(0, 320, 240, 2, 7);
    video_pool_release(0);
    video_pool_release(a + 5);  // another slot index
    EXPECT_EQ(video_pool_idle_count(), 0u);
    video_pool_release(b);
    video_pool_release(b);  // twice: still one idle entry
    EXPECT_EQ(video_pool_idle_count(), 1u);
    video_pool_shutdown();
    EXPECT_EQ(dbl.releases, 2u);
    EXPECT_EQ(video_pool_in_use(), 0u);
    EXPECT_EQ(video_pool_entry_count(), 0u);
    EXPECT_EQ(gpu_vk_video_decoder(a), nullptr);
    EXPECT_EQ(gpu_vk_video_decoder(b), nullptr);
}
