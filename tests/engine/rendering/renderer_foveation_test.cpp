// Foveation: the rate of a tile by level and distance (a table with the radii's both sides), the
// rate bytes of a whole image for one and for two view centres, and on lavapipe (no shading-rate
// attachments) a foveated renderer keeps no image and its frames shade at full rate.
#include "engine/rendering/renderer_foveation.h"

#include <math.h>

#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_prepare.h"
#include "renderer_test_util.h"
#include "support/test_log_capture.h"

namespace {

TEST(RendererFoveation, rate_by_level_and_squared_distance) {
    const u8 X1 = RENDERER_FOVEATION_RATE_1X1, X2 = RENDERER_FOVEATION_RATE_2X2, X4 = RENDERER_FOVEATION_RATE_4X4;
    struct Case {
        u32 level;
        f32 d2;
        u32 allow_4x4;
        u8 rate;
    } cases[] = {
        // Level 1: 2x2 past 0.64, 4x4 past 4 (only the far corners of a wide image).
        {1, 0.0f, 1, X1},
        {1, 0.64f, 1, X1},
        {1, 0.6401f, 1, X2},
        {1, 4.0f, 1, X2},
        {1, 4.01f, 1, X4},
        {1, 4.01f, 0, X2},
        // Level 2: 2x2 past 0.36 (0.6 of the half-size), 4x4 past 0.81 (0.9).
        {2, 0.36f, 1, X1},
        {2, 0.3601f, 1, X2},
        {2, 0.81f, 1, X2},
        {2, 0.8101f, 1, X4},
        {2, 2.0f, 0, X2},
        // Level 3: 2x2 past 0.2025 (0.45), 4x4 past 0.5625 (0.75).
        {3, 0.2025f, 1, X1},
        {3, 0.203f, 1, X2},
        {3, 0.5625f, 1, X2},
        {3, 0.563f, 1, X4},
        {3, 0.563f, 0, X2},
        // An infinite distance (no view) is the coarsest allowed rate.
        {2, INFINITY, 1, X4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderer_foveation_rate(c.level, c.d2, c.allow_4x4), c.rate)
            << "level " << c.level << " d2 " << c.d2 << " allow " << c.allow_4x4;
}

// Level 2 over a 100 x 60 image in 8-pixel tiles: 13 x 8 tiles (the last column and row partly
// outside); a centred view keeps tiles within 0.6 of the centre at full rate and makes those past
// 0.9 4x4, each axis measured against its own half-size.
TEST(RendererFoveation, image_rates_follow_the_distance_to_the_nearest_view_centre) {
    const u32 W = 100, H = 60, T = 8, COLS = 13, ROWS = 8;
    auto radius = [&](u32 x, u32 y, const f32* c) {
        return hypotf(((f32)x * T + T / 2 - c[0]) / (W / 2.0f), ((f32)y * T + T / 2 - c[1]) / (H / 2.0f));
    };
    const f32 centred[1][2] = {{50.0f, 30.0f}};
    std::vector<u8> bytes(COLS * ROWS, 0xEE);
    ASSERT_EQ(renderer_foveation_build(2, W, H, T, centred, 1, 1, bytes.data()), COLS * ROWS);
    u32 seen[11] = {};
    for (u32 y = 0; y < ROWS; y++)
        for (u32 x = 0; x < COLS; x++) {
            f32 d = radius(x, y, centred[0]);
            u8 got = bytes[y * COLS + x];
            seen[got]++;
            // Tiles near either radius are left to the rate table above.
            if (fabsf(d - 0.6f) < 1e-3f || fabsf(d - 0.9f) < 1e-3f) continue;
            u8 want = d < 0.6f   ? RENDERER_FOVEATION_RATE_1X1
                      : d > 0.9f ? RENDERER_FOVEATION_RATE_4X4
                                 : RENDERER_FOVEATION_RATE_2X2;
            EXPECT_EQ(got, want) << x << "," << y;
        }
    EXPECT_GT(seen[RENDERER_FOVEATION_RATE_1X1], 0u);
    EXPECT_GT(seen[RENDERER_FOVEATION_RATE_2X2], 0u);
    EXPECT_GT(seen[RENDERER_FOVEATION_RATE_4X4], 0u);
    // Without the extra rates the far tiles stay 2x2.
    renderer_foveation_build(2, W, H, T, centred, 1, 0, bytes.data());
    for (u8 b : bytes) EXPECT_NE(b, RENDERER_FOVEATION_RATE_4X4);
    // Two eyes: each tile is measured to the nearer centre, so both centres shade at full rate
    // and the middle between eyes far apart does not.
    const f32 eyes[2][2] = {{10.0f, 30.0f}, {90.0f, 30.0f}};
    renderer_foveation_build(3, W, H, T, eyes, 2, 1, bytes.data());
    for (u32 y = 0; y < ROWS; y++)
        for (u32 x = 0; x < COLS; x++) {
            f32 d = fminf(radius(x, y, eyes[0]), radius(x, y, eyes[1]));
            u8 want = d * d > 0.5625f   ? RENDERER_FOVEATION_RATE_4X4
                      : d * d > 0.2025f ? RENDERER_FOVEATION_RATE_2X2
                                        : RENDERER_FOVEATION_RATE_1X1;
            EXPECT_EQ(bytes[y * COLS + x], want) << x << "," << y;
        }
    EXPECT_EQ(bytes[3 * COLS + 1], RENDERER_FOVEATION_RATE_1X1);
    EXPECT_EQ(bytes[3 * COLS + 11], RENDERER_FOVEATION_RATE_1X1);
    EXPECT_NE(bytes[3 * COLS + 6], RENDERER_FOVEATION_RATE_1X1);
}

// lavapipe has no shading-rate attachments: a foveation level that reached the renderer (the
// setter refuses it there) builds no image, says nothing and leaves the passes at full rate.
TEST_F(RendererDeviceFixture, foveation_without_shading_rate_attachments_keeps_no_image) {
    ASSERT_EQ(gpu_shading_rate_caps().supported, 0u);
    Camera cam = {};
    for (u32 i = 0; i < 16; i += 5) cam.proj[i] = 1.0f;
    TestLogCapture log;
    for (u32 level : {0u, 1u, 2u, 3u}) {
        r.foveation = level;
        renderer_foveation_update(&r, &cam);
        EXPECT_EQ(renderer_foveation_image(&r), 0u) << level;
    }
    EXPECT_TRUE(log.lines.empty()) << log.last();
    renderer_foveation_release(&r);
}

}  // namespace
