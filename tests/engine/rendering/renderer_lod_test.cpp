// Level-of-detail rules: the pick with its 5 % hold and cull coverage, the slack, fade picks and
// their bytes, the ordered dither of fade bytes, and the Morton order of objects.
#include "engine/rendering/renderer_lod.h"

#include <float.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compute_test_util.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/render_table.h"
#include "lib/morton.h"
#include "support/test_arena.h"

namespace {

// Checks the CPU level-of-detail functions against hand-worked tables, then compares the shader's
// dither with the CPU rule for each fade byte. Entry i of this table is the coverage below which
// level i takes over, so FLT_MAX lets level 0 qualify at every coverage used here. An index equal
// to the level count, 3 with this table, stands for nothing drawn. The fade bytes expected from
// the fade pick have the same form as those the dither test feeds to the coverage function.
const f32 kSwitches[3] = {FLT_MAX, 0.5f, 0.25f};

// The hold applies only on the way to a finer level: from level 1 the pick returns to 0 at 1.05 x
// 0.5 = 0.525, so 0.52 stays. Culling has its own hold, 1.05 x 0.1 = 0.105, measured on the cull
// metric rather than the coverage.
TEST(RendererLod, pick_follows_the_coverage_rule_with_a_five_percent_hold) {
    struct Case {
        const char* what;
        f32 cull;
        u32 current;
        f32 coverage, cull_metric;
        u32 expect;
    } cases[] = {
        {"exactly switch[1] is the finer level", 0, 0, 0.5f, 1, 0},
        {"just below switch[1] is level 1", 0, 0, 0.4999f, 1, 1},
        {"below switch[2] is level 2", 0, 0, 0.2f, 1, 2},
        {"at level 1, 1.04 x switch[1] holds", 0, 1, 0.52f, 1, 1},
        {"at level 1, 1.05 x switch[1] goes finer", 0, 1, 0.525f, 1, 0},
        {"at level 2, a coarser choice never waits", 0, 0, 0.2f, 1, 2},
        {"under the cull coverage: not drawn", 0.1f, 0, 0.5f, 0.09f, 3},
        {"culled stays culled below 1.05 x the cull coverage", 0.1f, 3, 0.5f, 0.104f, 3},
        {"culled comes back above 1.05 x the cull coverage", 0.1f, 3, 0.5f, 0.106f, 0},
        {"culled, coming back holds at the coarsest level", 0.1f, 3, 0.51f, 0.2f, 0},
        {"cull coverage 0 never culls", 0, 0, 0.0f, 0.0f, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renderer_lod_pick(kSwitches, 1, 3, c.cull, c.current, c.coverage, c.cull_metric), c.expect) << c.what;
    }
    // A stride reads interleaved records.
    const f32 rows[6] = {FLT_MAX, 9, 0.5f, 9, 0.25f, 9};
    // With stride 2 the switches read are 0.5 and 0.25, so 0.3 gives level 1. Reading the 9s as
    // switches would give level 2.
    EXPECT_EQ(renderer_lod_pick(rows, 2, 3, 0, 0, 0.3f, 1), 1u);
}

// Coverage is r_switch / distance, so switch 1 lies at 4 / 0.5 = 8. The raw gap is then reduced by
// distance x 1e-4 and by 0.001: from distance 10 the gap of 2 becomes 1.998. On the boundary the
// result is clamped to 0 instead of going negative.
TEST(RendererLod, slack_is_the_nearest_distance_at_which_the_choice_could_change) {
    struct Case {
        const char* what;
        u32 count;
        f32 cull;
        u32 chosen;
        f32 distance, r_switch, r_cull;
        f32 expect;
    } cases[] = {
        // Switch 1 at distance 8, the way back to level 0 at 8 / 1.05.
        {"two levels, past the switch", 2, 0, 1, 10, 4, 4, 2.0f - 0.001f - 0.001f},
        {"two levels, nearer the way back", 2, 0, 1, 7.7f, 4, 4, 7.7f - 0.952381f * 8 - 7.7e-4f - 0.001f},
        // Cull at 4 / 0.5 = 8 from distance 7.5 while the switch sits at 40.
        {"cull coverage nearest", 2, 0.5f, 0, 7.5f, 20, 4, 0.5f - 7.5e-4f - 0.001f},
        {"at the boundary: no slack", 2, 0, 0, 8.0f, 4, 4, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(renderer_lod_slack(kSwitches, 1, c.count, c.cull, c.chosen, c.distance, c.r_switch, c.r_cull),
                    c.expect, 1e-4f)
            << c.what;
    }
}

// The band reaches from a switch to 1.25 x that switch, here 0.5 to 0.625. Coverage 0.5625 is
// halfway, so the step is 8 of 16: the finer level gets (16 - 8) << 4 = 128 and the coarser one 8.
// When the cull band is active as well, it wins and the second level is dropped.
TEST(RendererLod, fade_picks_split_the_dither_cells_between_two_levels) {
    struct Case {
        const char* what;
        f32 cull, band, coverage, cull_metric;
        u32 first, second;
        u8 first_fade, second_fade;
    } cases[] = {
        {"band 0.25 at 1.125 x switch[1]: step 8", 0, 0.25f, 0.5625f, 1, 0, 1, 128, 8},
        {"past the band: level 0 alone", 0, 0.25f, 0.7f, 1, 0, 3, 0, 0},
        {"below switch[1]: level 1 alone", 0, 0.25f, 0.45f, 1, 1, 3, 0, 0},
        {"step 4 into level 2", 0, 0.25f, 0.265625f, 1, 1, 2, 0xC0, 4},
        {"cull band halfway with no level fade", 0.1f, 0.25f, 1.0f, 0.1125f, 0, 3, 0x80, 0},
        {"below the cull coverage: nothing drawn", 0.1f, 0.25f, 1.0f, 0.09f, 3, 3, 0, 0},
        {"level fade inside the cull fade", 0.1f, 0.25f, 0.5625f, 0.1125f, 0, 3, 0x80, 0},
    };
    for (const Case& c : cases) {
        // r_switch and r_cull at distance 1 are the coverage and cull metric themselves.
        RendererLodFadePick p = renderer_lod_fade_pick(kSwitches, 3, c.cull, c.band, 1.0f, c.coverage, c.cull_metric);
        EXPECT_EQ(p.first, c.first) << c.what;
        EXPECT_EQ(p.second, c.second) << c.what;
        EXPECT_EQ(p.first_fade, c.first_fade) << c.what;
        EXPECT_EQ(p.second_fade, c.second_fade) << c.what;
        EXPECT_GE(p.slack, 0.0f) << c.what;
    }
}

TEST(RendererLod, dither_cells_are_a_permutation_and_fade_pairs_cover_every_pixel_once) {
    // The cell numbers must be 0 to 15 with no repeats, otherwise a fade step would add no pixel
    // or several at once.
    std::vector<u32> cells;
    for (u32 y = 0; y < 4; y++)
        for (u32 x = 0; x < 4; x++) cells.push_back(renderer_lod_dither_cell(x, y));
    std::vector<u32> sorted = cells;
    std::sort(sorted.begin(), sorted.end());
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(sorted[i], i);
    // Steps taken in order are the ordered visiting order.
    for (u32 k = 0; k < 16; k++) {
        u32 a, b;
        ordered_4x4_offset(k, &a, &b);
        EXPECT_EQ(renderer_lod_dither_cell(a, b), k) << k;
    }
    u32 full = 0, none = 0;
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 8; x++) {
            full += renderer_lod_fade_covers(0, x, y);
            none += renderer_lod_fade_covers(0xFF, x, y);
        }
    EXPECT_EQ(full, 64u);
    EXPECT_EQ(none, 0u);
    // Step 0 is left out because a fade byte of 0 means fully drawn, not the start of a fade.
    for (u32 m = 1; m < 16; m++) {
        // The outgoing level's step sits in the high four bits and the incoming level's in the low
        // four. Step 4 gives 0xC0, which draws 4 of the 16 cells, and 0x04, which draws the other
        // 12.
        u8 drawn = (u8)(((16 - m) % 16) << 4), fading = (u8)m;
        u32 first = 0;
        for (u32 y = 0; y < 4; y++)
            for (u32 x = 0; x < 4; x++) {
                bool a = renderer_lod_fade_covers(drawn, x, y), b = renderer_lod_fade_covers(fading, x, y);
                EXPECT_NE(a, b) << "step " << m << " pixel " << x << "," << y;
                first += a;
            }
        EXPECT_EQ(first, m) << "step " << m;
    }
}

TEST(RendererLod, morton_order_sorts_objects_by_their_interleaved_codes) {
    const u32 n = 5000;
    std::vector<f32> centers(n * 3);
    u64 s = 0x1234567u;
    for (f32& c : centers) {
        // A fixed seed repeats the same points on every run. The top 24 bits fit an f32 exactly,
        // and scaling puts each coordinate in the range -100 to 100.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        c = (f32)(s >> 40) / (f32)(1u << 24) * 200.0f - 100.0f;
    }
    TestArena arena;
    const u32* order = renderer_lod_objects_morton_order(arena.get(), centers.data(), n);
    // The same codes by the plain definition, then a stable sort.
    f32 lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (u32 i = 0; i < n; i++)
        for (u32 a = 0; a < 3; a++) {
            lo[a] = std::min(lo[a], centers[i * 3 + a]);
            hi[a] = std::max(hi[a], centers[i * 3 + a]);
        }
    std::vector<std::pair<u32, u32>> codes;
    for (u32 i = 0; i < n; i++) {
        u32 code = 0;
        for (u32 a = 0; a < 3; a++) {
            // The cap keeps rounding at the upper bound from producing 1024, which needs an
            // eleventh bit that the loop below would drop.
            u32 q = (u32)std::min(1023.0f, (centers[i * 3 + a] - lo[a]) * (1023.0f / (hi[a] - lo[a])));
            // Bit b of axis a lands at b x 3 + a: quantized coordinates (1, 0, 2) set bits 0 and
            // 5, giving code 33.
            for (u32 bit = 0; bit < 10; bit++) code |= ((q >> bit) & 1u) << (bit * 3 + a);
        }
        codes.push_back({code, i});
    }
    // Only the codes are compared, so objects with equal codes must stay in index order; the
    // function under test has to break ties the same way.
    std::stable_sort(codes.begin(), codes.end(), [](auto x, auto y) { return x.first < y.first; });
    for (u32 i = 0; i < n; i++) ASSERT_EQ(order[i], codes[i].second) << i;
    EXPECT_EQ(morton_spread10(0x3FF), 0x09249249u);
}

// The shaders' dither on lavapipe against the CPU rule: every fade byte over an 8 x 8 block.
struct RendererLodDitherTest : GpuValidatedDeviceTest {};

TEST_F(RendererLodDitherTest, the_shader_dither_draws_the_cells_the_cpu_rule_names) {
    const u32 n = 256 * 64;
    // The buffer starts at 7, which is neither 0 nor 1, so a word the shader leaves unwritten
    // fails the comparison. Each fade byte owns 64 consecutive words, one per pixel.
    std::vector<u32> start(n, 7), got(n);
    GpuBuffer out = test_storage_buffer(start.data(), n * 4, "dither covers");
    ASSERT_NE(out, 0u);
    ASSERT_TRUE(test_compute_run("test_lod_fade", {out}, nullptr, 0, n / 64, out, got.data(), n * 4));
    for (u32 fade = 0; fade < 256; fade++)
        for (u32 y = 0; y < 8; y++)
            for (u32 x = 0; x < 8; x++)
                ASSERT_EQ(got[fade * 64 + y * 8 + x], renderer_lod_fade_covers((u8)fade, x, y) ? 1u : 0u)
                    << "fade " << fade << " pixel " << x << "," << y;
    gpu_destroy_buffer(out);
}

}  // namespace
