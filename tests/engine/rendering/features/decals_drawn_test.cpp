// Decals drawn by the standard lit material in whole renderer frames on lavapipe with validation:
// a red decal box over the middle of a grey box's front face tints the face's colour inside the
// decal's box and leaves it grey outside; a half-transparent one blends halfway.
#include <gtest/gtest.h>

#include <chrono>

#include "../instances_test_util.h"
#include "engine/rendering/features/decals.h"

namespace {

using DecalsDrawnTest = DrawnSceneFixture;

TEST_F(DecalsDrawnTest, a_decal_tints_the_surface_inside_its_box_only) {
    MaterialHandle grey = flat("decal_ground", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
    place(box(-1.0f, 1.0f), grey, 0.0f, 0.0f, 0.0f);
    struct Case {
        f32 alpha;
        f32 red, green;  // linear output in the decal's middle
    };
    const f32 g = renderer_test_srgb_linear(0.5f);
    const Case cases[] = {{1.0f, 1.0f, 0.0f}, {0.5f, 0.5f * (1.0f + g), 0.5f * g}};
    for (const Case& c : cases) {
        // The face z = 1 seen from z = 4: 18.5 pixels a unit, so the face spans pixels 14 to 50 and
        // the 1 x 1 decal 23 to 41.
        RendererDecalDesc d = {};
        d.position[2] = 1.0f;
        d.rotation[3] = 1;
        d.size[0] = d.size[1] = d.size[2] = 1;
        d.color[0] = 1, d.color[3] = c.alpha;
        d.layers = DECAL_LAYERS_ALL;
        u64 decal = renderer_create_decal(r, &d);
        ASSERT_NE(decal, 0u);
        std::vector<f32> px;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        do {
            px = frames(1);
        } while (fabsf(px[(32 * kSide + 32) * 4] - c.red) > 0.02f && std::chrono::steady_clock::now() < deadline);
        const f32* mid = &px[(32 * kSide + 32) * 4];
        EXPECT_NEAR(mid[0], c.red, 0.02f) << c.alpha;
        EXPECT_NEAR(mid[1], c.green, 0.02f) << c.alpha;
        for (u32 x : {17u, 47u}) {
            const f32* out = &px[(32 * kSide + x) * 4];
            EXPECT_NEAR(out[0], g, 0.02f) << x;
            EXPECT_NEAR(out[1], g, 0.02f) << x;
        }
        renderer_destroy_decal(r, decal);
    }
}

}  // namespace
