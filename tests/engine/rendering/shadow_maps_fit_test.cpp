// Fitting the view's cascades: coverage of each view slice, reentrancy across lanes, the stable
// working copy, and the inner rectangles.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/rendering/shadow_maps.h"

namespace {

// A camera at `cell` + (2, 3, 4) looking along a slightly tilted -Z, 60 degrees, 16:9.
RendererViewParams shadow_fit_view(i32 cell_x) {
    RendererViewParams v = {};
    // The camera's place is split into an integer origin and a small float position. That keeps
    // fractions of a unit exact enough even at x = 100000.
    v.origin[0] = cell_x;
    v.origin[1] = 7;
    v.origin[2] = -3;
    v.position[0] = 2.0f;
    v.position[1] = 3.0f;
    v.position[2] = 4.0f;
    // Forward and up are perpendicular for any tilt (-s * c + c * s = 0), and forward x up gives
    // +X, which matches right.
    f32 s = sinf(0.2f), c = cosf(0.2f);
    f32 fwd[3] = {0.0f, -s, -c}, up[3] = {0.0f, c, -s}, right[3] = {1.0f, 0.0f, 0.0f};
    memcpy(v.forward, fwd, sizeof fwd);
    memcpy(v.up, up, sizeof up);
    memcpy(v.right, right, sizeof right);
    // 0.5236 is half of 60 degrees in radians, so ty is about 0.577 and tx about 1.026. The
    // tangents are stored as left, right, bottom, top.
    f32 ty = tanf(0.5236f), tx = ty * 16.0f / 9.0f;
    v.tangents[0] = -tx;
    v.tangents[1] = tx;
    v.tangents[2] = -ty;
    v.tangents[3] = ty;
    v.near = 0.1f;
    v.far = 1000.0f;
    return v;
}

// Deliberately not unit length (about 1.137), so the fit has to normalise it before it reaches the
// key.
const f32 shadow_fit_light[3] = {0.3f, -1.0f, -0.45f};

// The fit's results occupy the bytes before state_copy, which is input. A result field placed
// after state_copy would drop out of the lane comparison.
size_t shadow_fit_output_bytes() {
    return offsetof(ShadowFitFrame, state_copy);
}

}  // namespace

TEST(ShadowMapsFit, EveryCascadeHoldsItsViewSlice) {
    ShadowMaps m = {};
    shadow_maps_init(&m, nullptr);
    // One bit per cascade: all four snap, which the check for radii in sixteenths relies on.
    m.snap_mask = 0xf;
    RendererViewParams v = shadow_fit_view(100000);
    auto f = std::make_unique<ShadowFitFrame>();
    shadow_fit_cascades(&m, shadow_fit_light, &v, 7, f.get());
    ASSERT_EQ(f->count, 4u);
    for (u32 i = 0; i < 4; i++) {
        // Each slice starts where the previous one ends, the first at the near plane, so together
        // they leave no gap in the view.
        f32 near_d = i ? m.split_distance[i - 1] : v.near;
        EXPECT_EQ(f->split[i], m.split_distance[i]);
        Vec3 corners[8];
        view_params_slice_corners(&v, near_d, m.split_distance[i], corners);
        for (const Vec3& q : corners) {
            f32 clip[3];
            for (u32 r = 0; r < 3; r++)
                clip[r] = f->lookup_projection[i][r] * q.x + f->lookup_projection[i][4 + r] * q.y +
                          f->lookup_projection[i][8 + r] * q.z + f->lookup_projection[i][12 + r];
            EXPECT_LE(fabsf(clip[0]), 1.0f) << i;
            EXPECT_LE(fabsf(clip[1]), 1.0f) << i;
            EXPECT_GE(clip[2], 0.0f) << i;
            EXPECT_LE(clip[2], 1.0f) << i;
        }
        EXPECT_EQ(f->radius[i], ceilf(f->radius[i] * 16.0f) / 16.0f) << "snapped radii are sixteenths";
        EXPECT_EQ(f->texel_size[i], 2.0f * f->radius[i] / 1024.0f);
        EXPECT_EQ(f->reference_depth[i], 1.0f);
        EXPECT_EQ(f->key[i].zero, 0u);
        // The key holds the normalised direction: -1 / sqrt(1.2925) is about -0.880.
        EXPECT_NEAR(f->key[i].light_dir[1], -1.0f / sqrtf(0.09f + 1.0f + 0.2025f), 1e-6f);
    }
    EXPECT_EQ(f->inner_rect_mask & 1u, 0u) << "cascade 0 has no inner rectangle";
}

TEST(ShadowMapsFit, LanesFitTheSameFrameAtOnceWithoutWritingTheRecord) {
    ShadowMaps m = {};
    shadow_maps_init(&m, nullptr);
    m.snap_mask = 0x3;
    RendererViewParams v = shadow_fit_view(-40000);
    ShadowMaps before = m;
    auto single = std::make_unique<ShadowFitFrame>();
    shadow_fit_cascades(&m, shadow_fit_light, &v, 4, single.get());
    const u32 lanes = 4;
    std::vector<std::unique_ptr<ShadowFitFrame>> frames;
    std::vector<std::thread> threads;
    // All frames are created before any thread starts, because growing the vector while a lane
    // indexes it would be a data race.
    for (u32 i = 0; i < lanes; i++) {
        frames.push_back(std::make_unique<ShadowFitFrame>());
        memset(frames.back().get(), 0x5a, sizeof(ShadowFitFrame));  // old bytes must not survive
    }
    for (u32 i = 0; i < lanes; i++)
        threads.emplace_back([&, i] {
            // Repeating the fit makes the lanes overlap in time instead of finishing one after
            // another.
            for (u32 k = 0; k < 50; k++) shadow_fit_cascades(&m, shadow_fit_light, &v, 4, frames[i].get());
        });
    for (std::thread& t : threads) t.join();
    for (u32 i = 0; i < lanes; i++)
        EXPECT_EQ(memcmp(frames[i].get(), single.get(), shadow_fit_output_bytes()), 0) << "lane " << i;
    EXPECT_EQ(memcmp(&m, &before, sizeof m), 0);
}

TEST(ShadowMapsFit, StableCascadesFitFromTheWorkingCopyAndKeepTheirKey) {
    ShadowMaps m = {};
    shadow_maps_init(&m, nullptr);
    // Mask 0x6 makes cascades 1 and 2 stable; 0.25 is the share of its split distance the camera
    // may move before a cascade re-anchors.
    shadow_set_stable(&m, 0x6, 0.25f, 100.0f);
    RendererViewParams v = shadow_fit_view(12);
    auto f = std::make_unique<ShadowFitFrame>();
    // The frame's working copy re-anchors and the fit reads it in place.
    auto fit_from_copy = [&](const RendererViewParams& view) {
        f->state_copy = m;
        // The anchors must move before the fit, which places the stable cascades from them.
        shadow_stable_move_anchors(&f->state_copy, shadow_stable_moved(&f->state_copy, &view), &view);
        ShadowMaps copy = f->state_copy;
        shadow_fit_cascades(&f->state_copy, shadow_fit_light, &view, 4, f.get());
        EXPECT_EQ(memcmp(&copy, &f->state_copy, sizeof copy), 0) << "the fit does not write its input";
    };
    fit_from_copy(v);
    // What apply commits.
    memcpy(m.anchor_origin, f->state_copy.anchor_origin, sizeof m.anchor_origin);
    // Each call to fit_from_copy starts from m again. Without this commit the next one would begin
    // from the old anchors, re-anchor at the moved camera and change the keys.
    memcpy(m.anchor, f->state_copy.anchor, sizeof m.anchor);
    ShadowCascadeKey key1 = f->key[1], key2 = f->key[2];
    // The extra quarter of the radius covers the camera's permitted drift: 14.142 becomes about
    // 17.68.
    EXPECT_EQ(f->radius[1], 1.25f * m.split_distance[1]);
    // A small camera move keeps the stable cascades where they were, byte for byte.
    v.position[0] += 0.3f;
    // The move is about 0.36 long, far below the limits of 3.5 for cascade 1 and 13.3 for cascade
    // 2.
    v.position[2] -= 0.2f;
    fit_from_copy(v);
    EXPECT_EQ(memcmp(&f->key[1], &key1, sizeof key1), 0);
    EXPECT_EQ(memcmp(&f->key[2], &key2, sizeof key2), 0);
    // Past a quarter of the split the cascade re-anchors and its key moves.
    v.position[0] += 0.3f * m.split_distance[1];
    // 0.3 * 14.142 is about 4.24, past cascade 1's limit of 3.54.
    fit_from_copy(v);
    EXPECT_NE(memcmp(&f->key[1], &key1, sizeof key1), 0);
}

TEST(ShadowMapsFit, InnerRectanglesAreTheFinerCascadesCoreLessTheFilterMargin) {
    RendererViewParams v = shadow_fit_view(0);
    u32 published = 0;
    for (u32 mode : {0u, 2u}) {
        for (f32 light_y : {-1.0f, -0.2f}) {
            ShadowMaps m = {};
            shadow_maps_init(&m, nullptr);
            m.filter_mode = mode;
            const f32 light[3] = {0.3f, light_y, -0.45f};
            auto f = std::make_unique<ShadowFitFrame>();
            shadow_fit_cascades(&m, light, &v, 4, f.get());
            for (u32 j = 1; j < 4; j++) {
                // The fit may publish no rectangle for a cascade. The counter checked at the end
                // keeps the test from passing with every one skipped.
                if (!(f->inner_rect_mask & (1u << j))) continue;
                published++;
                // The inner rectangle is 80% of cascade j - 1's width (2r) less the margin each side.
                f32 m_t = 0.4f * 2.0f * 2.0f + (mode == 0 ? 2.0f : 8.0f);
                // m_t counts half texels of cascade j, whose texel is 2r / 1024. It is 3.6 in mode
                // 0 and 9.6 in mode 2, so a radius of 16 in mode 0 gives a margin of 0.05625.
                f32 margin = f->radius[j] * m_t / 1024.0f;
                const ShadowRect& r = f->inner_rect[j];
                f32 w = r.max_x - r.min_x + 2.0f * margin, h = r.max_y - r.min_y + 2.0f * margin;
                EXPECT_NEAR(w, 0.8f * 2.0f * f->radius[j - 1], 1e-3f * f->radius[j - 1]) << j;
                EXPECT_NEAR(h, 0.8f * 2.0f * f->radius[j - 1], 1e-3f * f->radius[j - 1]) << j;
                // Centred on cascade j - 1: its projection's x translation is -centre / half-width.
                f32 half = 1.0f / f->lookup_projection[j - 1][0] * f->light_view[0];
                // Dividing the view's first element by the projection's cancels the rotation and
                // leaves the half-width. The centres may differ by one texel of the finer cascade.
                f32 texel = f->texel_size[j - 1];
                EXPECT_NEAR(0.5f * (r.min_x + r.max_x), -f->lookup_projection[j - 1][12] * half, texel) << j;
                EXPECT_NEAR(0.5f * (r.min_y + r.max_y), -f->lookup_projection[j - 1][13] * half, texel) << j;
            }
        }
    }
    EXPECT_GT(published, 0u);
}
