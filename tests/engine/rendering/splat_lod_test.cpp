// Splat LOD selection over a synthetic scene (one-unit blocks in front of a camera at z = 10
// looking down -z; four levels of 4096, 1024, 256 and 64 splats), with the workgroup map read back
// from the device: the map's pieces, the density level, the whole scene without a table, culling,
// one level, the four-frame switch and its eight-frame cross-fade, a flickering target that never
// switches, the minimum level, and a budget that coarsens the farthest blocks first.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/splat_system.h"

// Calls splat_lod_emit_workgroups directly, without a device. It takes the number of entries
// already in the map and returns the new total, so a caller can chain calls block after block. The
// range call starts at 1, which leaves entry 0 alone and puts its pieces at 1 to 3.
TEST(SplatLod, workgroup_pieces_and_the_density_level) {
    std::vector<SplatLodWorkgroup> map(8);
    SplatLodRange empty = {512, 2, 0}, range = {512, 2, 600};
    EXPECT_EQ(splat_lod_emit_workgroups(map.data(), 1, 8, &empty, 1.0f), 1u) << "an empty range adds nothing";
    ASSERT_EQ(splat_lod_emit_workgroups(map.data(), 1, 8, &range, 0.25f), 4u);
    // 600 splats make three pieces of at most 256: 256 + 256 + 88. The last piece carries the
    // remainder and isn't padded.
    const u32 want[3][2] = {{512, 256}, {768, 256}, {1024, 88}};
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(map[1 + i].first, want[i][0]);
        EXPECT_EQ(map[1 + i].count, want[i][1]);
        // The chunk index follows from the first record: 512 / 256 = 2, then 3 and 4. This holds
        // only while a range starts on a multiple of 256.
        EXPECT_EQ(map[1 + i].chunk, want[i][0] / 256);
        f32 w;
        // The weight field holds the bits of a float, so they are copied out rather than
        // converted.
        memcpy(&w, &map[1 + i].weight, 4);
        EXPECT_EQ(w, 0.25f);
    }
    const SplatLodRange levels[4] = {{0, 0, 4096}, {4096, 16, 1024}, {5120, 20, 256}, {5376, 21, 64}};
    const struct {
        f32 area, factor;
        u32 level;
    } rows[] = {{5620, 1, 0}, {58.4f, 1, 2}, {4.7f, 1, 3}, {0.2f, 1, 3}, {600, 1, 0}, {500, 1, 1}, {58.4f, 4, 1}};
    for (const auto& r : rows) EXPECT_EQ(splat_lod_density_level(levels, 4, r.area, r.factor), r.level) << r.area;
    EXPECT_EQ(splat_lod_density_level(levels, 1, 0.2f, 1), 0u);
}

TEST(SplatLodDeathTest, caps_assert) {
    SplatSystem* s = new SplatSystem();
    std::vector<SplatLodRange> table(8193);
    EXPECT_DEATH(splat_system_set_lod(s, table.data(), 8193, 1, nullptr), "splat lod: 8193 blocks exceeds cap 8192");
    std::vector<SplatLodWorkgroup> map(2);
    SplatLodRange range = {0, 0, 600};
    // Three pieces are needed and the map has room for two, so the check fires on the third, with
    // two entries already counted. EXPECT_DEATH runs its statement in a child process, so this
    // process goes on and can still delete s.
    EXPECT_DEATH(splat_lod_emit_workgroups(map.data(), 0, 2, &range, 1.0f), "workgroup map overflow \\(2 >= 2\\)");
    delete s;
}

namespace {

constexpr u32 kLevels = 4;
constexpr u32 kLodSide = 64;

struct SplatLodGpu : GpuValidatedDeviceTest {
    SplatSystem* s = nullptr;
    std::vector<SplatLodRange> table;
    std::vector<std::array<f32, 6>> bounds;
    Camera cam = {};
    RendererViewParams view = {};
    // The selection gets this position directly, but the view matrix is built from it in look(). A
    // test that moves the eye must call look() again before frame(), or the two disagree.
    f32 eye[3] = {0, 0, 10};
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        s = new SplatSystem();
        SplatSystemInitDesc d = {kLodSide, kLodSide, 1u << 20, 0, 1};
        splat_system_init(s, &d);
        look(0.0f, 0.0f, -1.0f);
    }
    void TearDown() override {
        // The system goes down before the base fixture, the reverse of SetUp, because the device
        // it was set up on belongs to the base.
        splat_system_shutdown(s);
        delete s;
        GpuValidatedDeviceTest::TearDown();
    }
    void look(f32 dx, f32 dy, f32 dz) {
        CameraDesc d = {};
        memcpy(d.position, eye, sizeof eye);
        d.target[0] = eye[0] + dx, d.target[1] = eye[1] + dy, d.target[2] = eye[2] + dz;
        camera_init(&cam, &d);
        camera_update(&cam, kLodSide, kLodSide);
        // Only view_proj is filled in; the other fields of the view stay zero, so a selection that
        // starts to read one of them needs it set here.
        memcpy(view.view_proj, cam.view_proj, sizeof view.view_proj);
    }
    // One-unit blocks centred at (x, 0, z), `levels` levels each (4096 >> 2l splats).
    void scene(const std::vector<f32>& zs, u32 levels = kLevels, f32 x = 0.0f) {
        table.clear();
        bounds.clear();
        u32 record = 0;
        for (f32 z : zs) {
            for (u32 l = 0; l < levels; l++) {
                u32 n = 4096u >> (2 * l);
                table.push_back({record, record / 256, n});
                // One box per chunk of 256 splats, rounded up, so the 64-splat level still gets
                // one. The chunks of a block all share the whole block's box.
                for (u32 c = 0; c < (n + 255) / 256; c++)
                    bounds.push_back({x - 0.5f, -0.5f, z - 0.5f, x + 0.5f, 0.5f, z + 0.5f});
                // Each level starts on a multiple of 256, which keeps record / 256 exact. With
                // four levels a block takes 4096 + 1024 + 256 + 256 = 5632 records, the last 256
                // holding only 64 splats.
                record += (n + 255) / 256 * 256;
            }
        }
        splat_system_set_lod(s, table.data(), (u32)zs.size(), levels, (const f32(*)[6])bounds.data());
    }
    // Half the image height in pixels times the projection's vertical scale: the size in pixels of
    // one unit seen from one unit away.
    f32 focal() const { return kLodSide * 0.5f * cam.proj[5]; }
    // One frame's selection with the map read back.
    std::vector<SplatLodWorkgroup> frame() {
        gpu_begin_frame();
        u32 n = splat_lod_select(s, &view, eye, focal());
        // The read is queued in the same frame as the selection that fills the map, and the device
        // must be idle before the bytes are fetched below.
        gpu_queue_buffer_read(s->lod_wg_map);
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<SplatLodWorkgroup> map(n);
        // An entry is 16 bytes: first, count, chunk and weight at four bytes each.
        EXPECT_NE(gpu_get_buffer_read(s->lod_wg_map, 0, map.data(), n * 16), 0u);
        EXPECT_EQ(n, s->lod_workgroups);
        return map;
    }
    static f32 weight(const SplatLodWorkgroup& w) {
        f32 f;
        memcpy(&f, &w.weight, 4);
        return f;
    }
};

}  // namespace

TEST_F(SplatLodGpu, without_a_table_the_whole_scene_draws_and_nothing_visible_gives_one_empty_entry) {
    // No table is set, so the count is written straight into the system. 1000 splats give four
    // pieces, the last starting at 768 with 232 left.
    s->drawn_count = 1000;
    std::vector<SplatLodWorkgroup> map = frame();
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map[3].first, 768u);
    EXPECT_EQ(map[3].count, 232u);
    for (const auto& w : map) EXPECT_EQ(weight(w), 1.0f);
    EXPECT_EQ(s->lod_selected, 1000u);
    // Blocks behind the camera only.
    scene({14.0f, 20.0f});
    map = frame();
    // The map keeps one entry with a zero count instead of becoming empty.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].count, 0u);
    EXPECT_EQ(map[0].first, 0u);
    EXPECT_EQ(s->lod_selected, 0u);
}

TEST_F(SplatLodGpu, one_level_draws_every_visible_block_at_level_zero) {
    scene({8.0f, 0.0f, -30.0f, 14.0f}, 1);
    std::vector<SplatLodWorkgroup> map;
    // Six frames are more than the four a switch waits for, so a wrongly chosen level would have
    // shown by now.
    for (u32 f = 0; f < 6; f++) map = frame();
    EXPECT_EQ(map.size(), 3u * 16u) << "three blocks in front of the camera, 4096 splats each";
    EXPECT_EQ(s->lod_selected, 3u * 4096u);
    for (const auto& w : map) EXPECT_EQ(weight(w), 1.0f);
    for (u32 b = 0; b < 4; b++) EXPECT_EQ(s->lod_fade[b], 0u);
}

TEST_F(SplatLodGpu, a_switch_waits_four_frames_then_cross_fades_over_eight) {
    scene({-30.0f});  // 40 units away: the density level is 3
    for (u32 f = 1; f <= 3; f++) {
        // The wanted level is already 3, but level 0 is still drawn in full: 4096 / 256 = 16
        // pieces.
        std::vector<SplatLodWorkgroup> map = frame();
        EXPECT_EQ(s->lod_current[0], 0u) << "frame " << f;
        EXPECT_EQ(map.size(), 16u);
    }
    // The first pass here is the fourth frame in total. The block goes from level 0 to level 3 in
    // one step, and that same frame already draws the new level at 1/8.
    for (u32 f = 1; f <= 8; f++) {
        std::vector<SplatLodWorkgroup> map = frame();
        EXPECT_EQ(s->lod_current[0], 3u);
        if (f < 8) {
            ASSERT_EQ(map.size(), 17u) << "the new level's one piece, then the old level's sixteen";
            EXPECT_EQ(map[0].count, 64u);
            // The two weights add up to one: on fade frame 3 they are 0.375 and 0.625. Both levels
            // count towards lod_selected until frame 8, when the old one is dropped.
            EXPECT_FLOAT_EQ(weight(map[0]), (f32)f / 8.0f) << "fade frame " << f;
            EXPECT_FLOAT_EQ(weight(map[1]), 1.0f - (f32)f / 8.0f);
            EXPECT_EQ(s->lod_selected, 64u + 4096u);
        } else {
            ASSERT_EQ(map.size(), 1u);
            EXPECT_EQ(weight(map[0]), 1.0f);
            EXPECT_EQ(s->lod_selected, 64u);
        }
    }
}

TEST_F(SplatLodGpu, a_flickering_target_never_switches_and_the_minimum_level_holds) {
    scene({-30.0f});
    // Twelve frames are three times the wait, but the target changes on each of them, so level 3
    // is never wanted four times in a row.
    for (u32 f = 0; f < 12; f++) {
        eye[2] = f % 2 ? 10.0f : -28.0f;  // 40 away (level 3), then 2 away (level 0)
        look(0.0f, 0.0f, -1.0f);
        frame();
        EXPECT_EQ(s->lod_current[0], 0u) << f;
    }
    // The table has levels 0 to 3. Asking for 7 leaves the minimum at 0; it isn't clamped to 3.
    splat_system_set_min_lod(s, 7);
    EXPECT_EQ(s->lod_min_level, 0u);
    splat_system_set_min_lod(s, 2);
    eye[2] = -28.0f;
    look(0.0f, 0.0f, -1.0f);
    // A single frame is enough: the minimum takes effect without the four-frame wait and without a
    // cross-fade, so the map has just one entry.
    std::vector<SplatLodWorkgroup> map = frame();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].count, 256u) << "level 2 at the least";
    EXPECT_EQ(map[0].first, table[2].record_base);
}

TEST_F(SplatLodGpu, a_budget_coarsens_the_farthest_blocks_first_and_holds_every_frame) {
    std::vector<f32> zs;
    for (u32 i = 0; i < 16; i++) zs.push_back(8.0f - 2.0f * (f32)i);  // 2 to 32 away
    scene(zs);
    // Far below the 16 * 4096 = 65536 splats of the finest levels, yet above the 16 * 64 = 1024 of
    // the coarsest, so a selection that fits exists.
    const u32 budget = 9000;
    splat_system_set_budget(s, budget);
    // Twenty frames cover the four-frame wait and the eight-frame fade. The limit is checked on
    // each one, because a fading block counts both of its levels.
    for (u32 f = 0; f < 20; f++) {
        frame();
        EXPECT_LE(s->lod_selected, budget) << "frame " << f;
    }
    EXPECT_GT(s->lod_scale, 0.0f) << "the search ran";
    // Blocks are listed from near to far, so levels may only stay equal or rise along the index.
    for (u32 b = 1; b < 16; b++) EXPECT_GE(s->lod_current[b], s->lod_current[b - 1]) << "farther is never finer " << b;
    EXPECT_EQ(s->lod_current[0], 0u) << "the nearest block keeps its finest level";
    // Without a budget the same view draws each block at its density level, and no search runs.
    splat_system_set_budget(s, 0);
    splat_system_set_lod(s, table.data(), 16, kLevels, (const f32(*)[6])bounds.data());
    frame();
    EXPECT_EQ(s->lod_scale, 0.0f);
    EXPECT_GT(s->lod_selected, budget);
}
