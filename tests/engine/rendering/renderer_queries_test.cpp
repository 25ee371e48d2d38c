// Renderer queries: exposure of EV100 values and of a new renderer, the mirrored-scale test, and
// the packed instance transform read back as the shaders read it.
#include "engine/rendering/renderer_queries.h"

#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_settings.h"

namespace {

TEST(RendererQueries, exposure_is_one_over_1_2_times_two_to_the_ev100) {
    struct Case {
        f32 ev100, expect;
    } cases[] = {{0, 0.8333333f}, {1, 0.41666666f}, {15, 0.8333333f / 32768.0f}, {-2, 3.3333333f}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(exposure_from_ev100(c.ev100), c.expect) << c.ev100;
    // A light of intensity 3 at EV100 1 draws its sun disk at 1.25.
    EXPECT_FLOAT_EQ(3.0f * exposure_from_ev100(1.0f), 1.25f);
    RendererState* r = renderer_state_create(QV_MB(1));
    renderer_settings_init(r);
    EXPECT_FLOAT_EQ(renderer_exposure(r), exposure_from_ev100(15.0f));  // 15 until set
    r->exposure_ev100 = 0.0f;
    EXPECT_FLOAT_EQ(renderer_exposure(r), 0.8333333f);
    EXPECT_EQ(renderer_pipeline_bit(r), 1u);
    Arena* arena = r->arena;
    arena_destroy(arena);
}

TEST(RendererQueries, mirrored_scales_have_an_odd_number_of_negative_axes) {
    struct Case {
        f32 s[3];
        bool mirrored;
    } cases[] = {
        {{1, 1, 1}, false},   {{-1, -1, 1}, false}, {{-1, 1, 1}, true},
        {{-1, -1, -1}, true}, {{0, -1, 1}, false},  {{NAN, 1, 1}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scale_is_mirrored(c.s), c.mirrored) << c.s[0] << " " << c.s[1] << " " << c.s[2];
}

TEST(RendererQueries, packed_transforms_read_back_within_their_precision) {
    const f32 h = sqrtf(0.5f);
    struct Case {
        const char* what;
        RendererTransform t;
    } cases[] = {
        {"identity", {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}}},
        {"90 degrees about z, far away", {{1e5f, -3.25f, 7}, {0, 0, h, h}, {2, 0.5f, 3}}},
        {"negative w flips to the same rotation", {{1, 2, 3}, {0.5f, -0.5f, 0.5f, -0.5f}, {1, 1, 1}}},
        {"mirrored scale", {{0, 1, 0}, {0.1825742f, 0.3651484f, 0.5477226f, 0.7302967f}, {-1, 1, 1}}},
    };
    for (const Case& c : cases) {
        u32 words[6];
        renderer_pack_transform(&c.t, words);
        f32 p[3], q[4], s[3];
        instance_transform_unpack(words, p, q, s);
        f32 sign = c.t.rotation[3] < 0.0f ? -1.0f : 1.0f;
        for (u32 i = 0; i < 3; i++) {
            EXPECT_EQ(p[i], c.t.position[i]) << c.what;  // positions travel as bits
            EXPECT_NEAR(q[i], sign * c.t.rotation[i], 0.5f / 32767.0f) << c.what;
            EXPECT_NEAR(s[i], c.t.scale[i], fabsf(c.t.scale[i]) / 1024.0f) << c.what;
        }
        EXPECT_GE(q[3], 0.0f) << c.what;
        EXPECT_NEAR(q[3], sign * c.t.rotation[3], 2e-4f) << c.what;
        // The batch packer given the non-negative rotation writes the same words.
        f32 xyz[3] = {sign * c.t.rotation[0], sign * c.t.rotation[1], sign * c.t.rotation[2]};
        u32 batch[6];
        instance_transform_pack(c.t.position, xyz, c.t.scale, batch);
        for (u32 i = 0; i < 6; i++) EXPECT_EQ(batch[i], words[i]) << c.what << " word " << i;
    }
}

}  // namespace
