// The decals feature in whole renderer frames on lavapipe with validation: every renderer with a
// scene has it; a decal in view is culled, packed and binned after the pre-pass and the frame's
// _QvDecals part of _QvLighting (its 32-byte slot) carries the grid, the words and the count; a
// hidden decal empties the list and the block says so.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>

#include "../renderer_test_util.h"
#include "engine/rendering/features/decals.h"
#include "engine/rendering/renderer_uniforms.h"

namespace {

struct DecalsFeatureTest : RendererFrameFixture {
    DecalsFeatureTest() { side_x = 96, side_y = 64; }
    DecalUniforms block() {
        DecalUniforms u;
        memcpy(&u, r->lighting + 192, sizeof u);
        return u;
    }
};

TEST_F(DecalsFeatureTest, a_decal_in_view_is_listed_and_the_lighting_block_carries_it) {
    DecalsFeature* F = renderer_decals_get(r);
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(renderer_decals_tiles_x(r), 3u);
    EXPECT_EQ(renderer_decals_tiles_y(r), 2u);
    RendererDecalDesc d = {};
    d.rotation[3] = 1;
    d.size[0] = d.size[1] = d.size[2] = 1;
    d.color[3] = 1;
    d.layers = DECAL_LAYERS_ALL;
    u64 decal = renderer_create_decal(r, &d);
    ASSERT_NE(decal, 0u);
    // The binning programs compile in the background: frames until the decal is listed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (renderer_decals_visible_count(r) == 0 && std::chrono::steady_clock::now() < deadline) {
        frame();
        if (!renderer_decals_visible_count(r)) os_sleep_us(2000);
    }
    ASSERT_EQ(renderer_decals_visible_count(r), 1u);
    EXPECT_EQ(renderer_decals_visible_handle(r, 0), decal);
    EXPECT_EQ(renderer_decals_visible_handle(r, 1), 0u);
    EXPECT_EQ(renderer_decals_word_count(r), 1u);
    DecalUniforms u = block();
    EXPECT_EQ(u.tiles_x, 3u);
    EXPECT_EQ(u.tiles_y, 2u);
    EXPECT_EQ(u.words, 1u);
    EXPECT_EQ(u.decal_count, 1u);
    EXPECT_EQ(u.view_word_stride, 3u * 2u * 8u * 2u);  // 256 decals: 8 words a tile, twice
    renderer_set_decal_visible(r, decal, 0);
    frame();
    EXPECT_EQ(renderer_decals_visible_count(r), 0u);
    u = block();
    EXPECT_EQ(u.words, 0u);
    EXPECT_EQ(u.decal_count, 0u);
    EXPECT_EQ(u.tiles_x, 3u);
    renderer_destroy_decal(r, decal);
    EXPECT_EQ(renderer_get_decal(r, decal), nullptr);
}

}  // namespace
