// The static shadow cache: rebuild plans within a budget, reuse shifted to the current origin,
// store and invalidation masks.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>

#include "engine/rendering/shadow_maps.h"

namespace {

// Keeps the cache, the view and the fit together across frames. Tests that must look between
// planning and storing call the steps themselves instead of frame().
struct ShadowCacheFixture {
    ShadowMaps m = {};
    RendererViewParams v = {};
    std::unique_ptr<ShadowFitFrame> f = std::make_unique<ShadowFitFrame>();
    // One vector per cascade. The plan compares them with the stored ones, so changing row 3 makes
    // cascade 3 alone stale.
    f32 bias[4][4] = {{1, 2, 0, 0}, {3, 4, 0, 0}, {5, 6, 0, 0}, {7, 8, 0, 0}};
    // Used for planning and storing, while the fit reads the origin in v. Both are zero here; a
    // test that moves one must move the other.
    i32 origin[3] = {0, 0, 0};

    ShadowCacheFixture() {
        shadow_maps_init(&m, nullptr);
        m.snap_mask = 0xf;
        // The camera looks along -z with y up, and tangents of 1 on each side give a 90 degree
        // field of view.
        v.forward[2] = -1.0f;
        v.up[1] = 1.0f;
        v.right[0] = 1.0f;
        v.tangents[0] = v.tangents[2] = -1.0f;
        v.tangents[1] = v.tangents[3] = 1.0f;
        v.near = 0.1f;
        v.far = 500.0f;
        // The mask enables cascades 0 to 3. The last argument is the number of rebuilds allowed
        // per frame, where 0 means no limit.
        shadow_cache_configure(&m, 0xf, 1);
    }
    // Fits, plans, and stores what the plan rebuilt; returns the plan.
    u32 frame(const f32 light[3]) {
        shadow_fit_cascades(&m, light, &v, 4, f.get());
        // Planning only reads the cache. Without the store after it, the next frame would plan the
        // same cascades again.
        u32 rebuild = shadow_cache_plan(&m, f.get(), origin, bias);
        shadow_cache_store(&m, f.get(), origin, bias, rebuild);
        return rebuild;
    }
};

const f32 shadow_cache_light[3] = {0.2f, -1.0f, 0.3f};

}  // namespace

TEST(ShadowCache, EverythingBuildsOnceThenNothingWhileUnchanged) {
    ShadowCacheFixture t;
    shadow_cache_configure(&t.m, 0xf, 0);
    EXPECT_EQ(t.frame(shadow_cache_light), 0xfu) << "unlimited budget: every invalid cascade at once";
    EXPECT_EQ(t.m.cache.valid_mask, 0xfu);
    EXPECT_EQ(t.frame(shadow_cache_light), 0u);
    // Changing the enabled mask or the cascade count invalidates.
    shadow_cache_configure(&t.m, 0x7, 0);
    EXPECT_EQ(t.m.cache.valid_mask, 0u);
    EXPECT_EQ(t.frame(shadow_cache_light), 0x7u);
    // All three enabled cascades are valid at this point, so only the drop from four fitted
    // cascades to two can cause a rebuild. Enabled 0x7 limited to two cascades gives 0x3.
    shadow_fit_cascades(&t.m, shadow_cache_light, &t.v, 2, t.f.get());
    EXPECT_EQ(shadow_cache_plan(&t.m, t.f.get(), t.origin, t.bias), 0x3u);
}

TEST(ShadowCache, TwoDirtyCascadesRebuildOnePerFrameAndReuseTheOther) {
    ShadowCacheFixture t;
    shadow_cache_configure(&t.m, 0xf, 0);
    t.frame(shadow_cache_light);
    // Changing only the budget keeps the stored cascades valid.
    shadow_cache_configure(&t.m, 0xf, 1);
    ShadowCachedCascade stored2 = t.m.cache.cascade[2];
    shadow_cache_invalidate(&t.m, 0x6);
    shadow_fit_cascades(&t.m, shadow_cache_light, &t.v, 4, t.f.get());
    // The reused cascade must be the stored one, whatever the fit wrote there.
    memset(t.f->lookup_projection[2], 0, sizeof t.f->lookup_projection[2]);
    u32 rebuild = shadow_cache_plan(&t.m, t.f.get(), t.origin, t.bias);
    // Cascades 1 and 2 are dirty (0x6) and the budget is one, so the lower one is rebuilt. Cascade
    // 2 has to wait and takes its stored matrix.
    EXPECT_EQ(rebuild, 0x2u);
    EXPECT_EQ(memcmp(t.f->lookup_projection[2], stored2.lookup_projection, sizeof stored2.lookup_projection), 0);
    EXPECT_EQ(t.m.cache.dirty_mask, 0x6u) << "the plan never writes the cache";
    shadow_cache_store(&t.m, t.f.get(), t.origin, t.bias, rebuild);
    // Storing clears just the bits that were rebuilt: 0x6 without 0x2 leaves 0x4 for the next
    // frame.
    EXPECT_EQ(t.m.cache.dirty_mask, 0x4u);
    EXPECT_EQ(t.frame(shadow_cache_light), 0x4u);
    EXPECT_EQ(t.frame(shadow_cache_light), 0u);
    // Another bias vector counts as a change.
    t.bias[3][0] = 9.0f;
    EXPECT_EQ(t.frame(shadow_cache_light), 0x8u);
}

TEST(ShadowCache, ANewLightDirectionRebuildsOneCascadePerFrame) {
    ShadowCacheFixture t;
    shadow_cache_configure(&t.m, 0xf, 0);
    t.frame(shadow_cache_light);
    shadow_cache_configure(&t.m, 0xf, 1);
    const f32 turned[3] = {-0.4f, -1.0f, 0.1f};
    // The new direction makes all four cascades stale at once, and they are rebuilt in the order
    // 0x1, 0x2, 0x4, 0x8.
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(t.frame(turned), 1u << i) << i;
    EXPECT_EQ(t.frame(turned), 0u);
}

TEST(ShadowCache, ReusedCascadesAreShiftedToTheCurrentOrigin) {
    ShadowCacheFixture t;
    shadow_cache_configure(&t.m, 0xf, 0);
    t.frame(shadow_cache_light);  // every cascade stored at origin (0, 0, 0)
    shadow_cache_configure(&t.m, 0xf, 1);
    // With two dirty cascades and a budget of one, cascade 1 is reused although it is dirty, which
    // is the case to examine.
    shadow_cache_invalidate(&t.m, 0x3);
    ShadowCachedCascade stored = t.m.cache.cascade[1];
    const i32 moved[3] = {10, -4, 3};
    // The fit takes the origin from the view and the plan takes it as an argument, so both must be
    // given the same one.
    memcpy(t.v.origin, moved, sizeof moved);
    shadow_fit_cascades(&t.m, shadow_cache_light, &t.v, 4, t.f.get());
    ASSERT_EQ(shadow_cache_plan(&t.m, t.f.get(), moved, t.bias) & 0x3u, 0x1u) << "0 rebuilt, 1 reused";
    // One absolute point seen from both origins lands on the same texel and depth.
    const f32 absolute[3] = {12.5f, -1.0f, -20.0f};
    f32 old_rel[3], new_rel[3];
    for (u32 k = 0; k < 3; k++) {
        old_rel[k] = absolute[k];
        // Seen from (10, -4, 3), the point (12.5, -1, -20) is at (2.5, 3, -23).
        new_rel[k] = absolute[k] - (f32)moved[k];
    }
    for (u32 r = 0; r < 4; r++) {
        const f32* a = stored.lookup_projection;
        const f32* b = t.f->lookup_projection[1];
        // Row r of a column-major matrix times the point with w = 1.
        f32 pa = a[r] * old_rel[0] + a[4 + r] * old_rel[1] + a[8 + r] * old_rel[2] + a[12 + r];
        f32 pb = b[r] * new_rel[0] + b[4 + r] * new_rel[1] + b[8 + r] * new_rel[2] + b[12 + r];
        EXPECT_NEAR(pa, pb, 1e-5f) << r;
    }
    // Moving the origin leaves a plane's normal alone and changes its distance by normal · moved,
    // so the point's signed distance must stay the same.
    for (u32 p = 0; p < 6; p++) {
        const f32* a = stored.cull_planes[p];
        const f32* b = t.f->cull_planes[1][p];
        EXPECT_NEAR(a[0] * old_rel[0] + a[1] * old_rel[1] + a[2] * old_rel[2] + a[3],
                    b[0] * new_rel[0] + b[1] * new_rel[1] + b[2] * new_rel[2] + b[3], 1e-3f)
            << p;
    }
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(t.f->centre[1][k], stored.centre[k] - (f32)moved[k]);
    // The key is the stored one as well, so it still describes the contents being reused, not the
    // new fit.
    EXPECT_EQ(memcmp(&t.f->key[1], &stored.key, sizeof stored.key), 0);
}

TEST(ShadowCache, BoundsDirtyOnlyTheCascadesTheyReach) {
    ShadowCacheFixture t;
    shadow_cache_configure(&t.m, 0xf, 0);
    t.frame(shadow_cache_light);
    // A box at a cascade centre touches it; one far beyond every cascade touches none.
    f32 c[3] = {t.f->centre[0][0], t.f->centre[0][1], t.f->centre[0][2]};
    const f32 lo[3] = {c[0] - 0.01f, c[1] - 0.01f, c[2] - 0.01f}, hi[3] = {c[0] + 0.01f, c[1] + 0.01f, c[2] + 0.01f};
    shadow_cache_invalidate_bounds(&t.m, lo, hi, t.origin);
    EXPECT_TRUE(t.m.cache.dirty_mask & 1u);
    // Cleared by hand so that the next check sees only what its own call marks.
    t.m.cache.dirty_mask = 0;
    const f32 far_lo[3] = {5000, 5000, 5000}, far_hi[3] = {5001, 5001, 5001};
    shadow_cache_invalidate_bounds(&t.m, far_lo, far_hi, t.origin);
    EXPECT_EQ(t.m.cache.dirty_mask, 0u);
    // The same far box seen from an origin 5000 units away is back at the centre.
    const i32 shifted[3] = {-5000, -5000, -5000};
    // Positions are relative to the given origin: 5000 + lo seen from -5000 is lo again, the box
    // around the centre.
    const f32 back_lo[3] = {5000 + lo[0], 5000 + lo[1], 5000 + lo[2]};
    const f32 back_hi[3] = {5000 + hi[0], 5000 + hi[1], 5000 + hi[2]};
    shadow_cache_invalidate_bounds(&t.m, back_lo, back_hi, shifted);
    EXPECT_TRUE(t.m.cache.dirty_mask & 1u);
    shadow_cache_reset(&t.m);
    EXPECT_EQ(t.m.cache.valid_mask, 0u);
}
