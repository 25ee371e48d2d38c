// Shadow maps on the CPU: descriptor defaults, atlas layout, split settings, stable anchors and the
// snapped cascade matrices with their keys.
#include "engine/rendering/shadow_maps.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_test_thread.h"
#include "support/test_log_capture.h"

namespace {

// Builds the record from a zeroed one. The tests that use it run without a device, so the settings
// are worked out but no atlas is created.
ShadowMaps shadow_maps_made(const RendererShadowDesc* desc) {
    ShadowMaps m = {};
    shadow_maps_init(&m, desc);
    return m;
}

// Clip coordinates of a point through a column-major projection (w is 1 for orthographic ones).
void shadow_maps_project(const f32 m[16], const f32 p[3], f32 out[3]) {
    // The fourth row is left out, so a perspective matrix would give wrong results here.
    for (u32 r = 0; r < 3; r++) out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
}

}  // namespace

TEST(ShadowMaps, NullDescriptorTakesEveryDefault) {
    TestLogCapture log;
    ShadowMaps m = shadow_maps_made(nullptr);
    EXPECT_EQ(m.tile_size, 1024u);
    EXPECT_EQ(m.configured_cascades, 4u);
    EXPECT_EQ(m.depth_format, (u32)GPU_DEPTH_FORMAT_D16_UNORM);
    EXPECT_EQ(m.filter_mode, 1u);
    EXPECT_EQ(m.max_distance, 200.0f);
    EXPECT_EQ(m.filter_radius_texels, 2.0f);
    EXPECT_EQ(m.strength, 1.0f);
    // The log split runs from 1 unit to the maximum distance: 200^(1/4) = 3.761, 200^(2/4) =
    // 14.142, 200^(3/4) = 53.183, and the last is 200 itself.
    const f32 want[4] = {3.761f, 14.142f, 53.183f, 200.0f};
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(m.split_distance[i], want[i], 1e-3f) << i;
    // Four cascades in 2 x 2 tiles of 1024 texels give 2048 each way.
    EXPECT_EQ(m.atlas_columns * m.tile_size, 2048u);
    EXPECT_EQ(m.atlas_rows * m.tile_size, 2048u);
    EXPECT_EQ(m.atlas, 0u);  // no device here: nothing made, nothing logged
    EXPECT_TRUE(log.lines.empty()) << log.last();
    // Infinity passes a plain "greater than zero" test but would make every log split useless, so
    // it has to be turned away separately.
    RendererShadowDesc endless = {};
    endless.max_distance = INFINITY;
    m = shadow_maps_made(&endless);
    EXPECT_EQ(m.max_distance, 200.0f) << "an infinite distance takes the default";
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(m.split_distance[i], want[i], 1e-3f) << i;
}

TEST(ShadowMaps, DescriptorCountsResolutionsAndFiltersAreBounded) {
    struct Case {
        u32 count, resolution, filter;
        u32 want_count, want_columns, want_rows, want_resolution, want_mode;
        const char* pins;
    } cases[] = {
        {7, 0, SHADOW_FILTER_HARD, 4, 2, 2, 1024, 0, "count capped at 4; resolution 0 takes the tile"},
        {1, 4096, SHADOW_FILTER_HIGH, 1, 1, 1, 1024, 2, "one tile; resolution clamped to the tile"},
        {2, 512, SHADOW_FILTER_LOW, 2, 2, 1, 512, 1, "two cascades side by side"},
        {3, 0, SHADOW_FILTER_DEFAULT, 3, 2, 2, 1024, 1, "three use the 2 x 2 atlas"},
    };
    for (const Case& c : cases) {
        RendererShadowDesc d = {};
        d.cascade_count = c.count;
        // Slot 0 stands for the others: 0 means a full tile, and a larger request is cut to the
        // tile because a cascade may not spill into its neighbour.
        d.cascade_resolution[0] = c.resolution;
        d.filter = c.filter;
        ShadowMaps m = shadow_maps_made(&d);
        EXPECT_EQ(m.configured_cascades, c.want_count) << c.pins;
        EXPECT_EQ(m.atlas_columns, c.want_columns) << c.pins;
        EXPECT_EQ(m.atlas_rows, c.want_rows) << c.pins;
        EXPECT_EQ(m.cascade_resolution[0], c.want_resolution) << c.pins;
        EXPECT_EQ(m.filter_mode, c.want_mode) << c.pins;
        // Whatever the count, the last cascade in use ends at the default maximum distance.
        EXPECT_NEAR(m.split_distance[c.want_count - 1], 200.0f, 1e-3f) << c.pins;
    }
    RendererShadowDesc d32 = {};
    // The requested format is kept when there is no device to ask about it.
    d32.depth_format = SHADOW_DEPTH_D32;
    EXPECT_EQ(shadow_maps_made(&d32).depth_format, (u32)GPU_DEPTH_FORMAT_D32_FLOAT);
}

TEST(ShadowMaps, SceneFractionsAreValidatedAndFallBackToTheLogSplit) {
    struct Case {
        f32 f[3];
        u32 count;
        bool warns;
        f32 want[4];
        const char* pins;
    } cases[] = {
        {{0.1f, 0.3f, 0.6f}, 4, false, {10, 30, 60, 100}, "valid fractions"},
        {{0.1f, 0.05f, 0.5f}, 4, true, {3.1623f, 10, 31.623f, 100}, "decreasing: warned, log split"},
        {{0.1f, 0.3f, 1.0f}, 4, true, {3.1623f, 10, 31.623f, 100}, "1.0 in use is invalid"},
        {{0.1f, 0.3f, 1.0f}, 3, false, {10, 30, 100, 0}, "1.0 beyond the cascades in use is not read"},
        {{0, 0, 0}, 4, false, {3.1623f, 10, 31.623f, 100}, "all zero: log split, silently"},
        {{0.5f, 0.7f, 0.9f}, 1, false, {100, 0, 0, 0}, "one cascade: the max distance"},
    };
    for (const Case& c : cases) {
        RendererShadowDesc d = {};
        d.max_distance = 100.0f;
        ShadowMaps m = shadow_maps_made(&d);
        // Initialisation has already derived splits from the distance. Clearing them makes sure
        // the values checked below come from shadow_set_scene_splits.
        memset(m.split_distance, 0, sizeof m.split_distance);
        // The capture begins after the record is made, so the line count covers the call under
        // test alone.
        TestLogCapture log;
        // A count of n uses n - 1 fractions, as the last split is the maximum distance. With 3
        // cascades the third fraction, 1.0, is never validated; with 4 it is, and it fails.
        shadow_set_scene_splits(&m, c.count, c.f[0], c.f[1], c.f[2]);
        // Fatal on a mismatch, since lines[0] is read next and would not exist in an empty log.
        ASSERT_EQ(log.lines.size(), c.warns ? 1u : 0u) << c.pins;
        if (c.warns) {
            EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
            EXPECT_EQ(log.lines[0].tag, "rendering");
            EXPECT_EQ(log.last(), "shadows: cascade splits must increase strictly inside (0,1); using log split");
            EXPECT_EQ(m.split_fraction[0], 0.0f) << "cleared so the warning does not repeat";
        }
        // Entries past the count are not compared. For rejected fractions the values are 100^(1/4)
        // = 3.1623, 100^(2/4) = 10 and so on.
        for (u32 i = 0; i < c.count; i++) EXPECT_NEAR(m.split_distance[i], c.want[i], 1e-3f) << c.pins << " " << i;
        EXPECT_EQ(shadow_effective_cascades(&m), c.count) << c.pins;
    }
}

TEST(ShadowMaps, CustomSplitsSurviveSceneChangesAndQualityCapsTheCount) {
    RendererShadowDesc d = {};
    // Absolute distances in the descriptor mark the splits as custom, which keeps later changes of
    // distance or scene from recomputing them.
    d.cascade_splits[0] = 5.0f;
    d.cascade_splits[1] = 25.0f;
    d.cascade_splits[2] = 70.0f;
    d.cascade_splits[3] = 150.0f;
    ShadowMaps m = shadow_maps_made(&d);
    EXPECT_EQ(m.custom_splits, 1u);
    // All-zero fractions mean that the scene asks for nothing special, so the custom distances
    // stay.
    shadow_set_scene_splits(&m, 4, 0, 0, 0);
    shadow_set_max_distance(&m, 300.0f);
    // The cap lowers how many cascades are in use and leaves the stored distances alone, so all
    // four are still there below.
    shadow_set_quality_cap(&m, 2);
    EXPECT_EQ(shadow_effective_cascades(&m), 2u);
    const f32 want[4] = {5.0f, 25.0f, 70.0f, 150.0f};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(m.split_distance[i], want[i]);
    // Fractions still win over absolute splits; a distance not above 0 or not finite is ignored.
    for (f32 distance : {-1.0f, INFINITY, __builtin_nanf("")}) {
        shadow_set_max_distance(&m, distance);
        EXPECT_EQ(m.max_distance, 300.0f) << distance;
    }
    // Two cascades read one fraction: 0.25 * 300 = 75, then the maximum distance. The 300 also
    // shows that the earlier call stored its distance although the custom splits did not move.
    shadow_set_scene_splits(&m, 2, 0.25f, 0, 0);
    EXPECT_EQ(m.split_distance[0], 75.0f);
    EXPECT_EQ(m.split_distance[1], 300.0f);
}

TEST(ShadowMaps, ResizeScalesResolutionsNeverBelowOne) {
    RendererShadowDesc d = {};
    // Halving the tile takes 1000 to 500 and the unset third slot from 1024 to 512. The value 1
    // would fall to 0, an empty viewport, so it is held at 1.
    d.cascade_resolution[0] = 1000;
    d.cascade_resolution[1] = 1;
    ShadowMaps m = shadow_maps_made(&d);
    // The return value tells whether anything changed: the present size and a size of 0 both leave
    // the record as it was.
    EXPECT_EQ(shadow_atlas_resize(&m, 1024), 0u);
    EXPECT_EQ(shadow_atlas_resize(&m, 0), 0u);
    EXPECT_EQ(shadow_atlas_resize(&m, 512), 1u);
    EXPECT_EQ(m.tile_size, 512u);
    EXPECT_EQ(m.cascade_resolution[0], 500u);
    EXPECT_EQ(m.cascade_resolution[1], 1u);
    EXPECT_EQ(m.cascade_resolution[2], 512u);
    // Four cascades already have their 2 x 2 layout. Two need 2 x 1 and one needs 1 x 1, so those
    // calls report a change.
    EXPECT_EQ(shadow_atlas_ensure_layout(&m, 4), 0u);
    EXPECT_EQ(shadow_atlas_ensure_layout(&m, 2), 1u);
    EXPECT_EQ(m.atlas_rows, 1u);
    EXPECT_EQ(shadow_atlas_ensure_layout(&m, 1), 1u);
    EXPECT_EQ(m.atlas_columns, 1u);
}

TEST(ShadowMaps, StableCascadeReanchorsOnlyPastItsFraction) {
    ShadowMaps m = shadow_maps_made(nullptr);
    m.split_distance[1] = 40.0f;
    // 0x12 sets bits 1 and 4. Bit 4 lies beyond the four cascades and is dropped, leaving 2.
    shadow_set_stable(&m, 0x12, 0.25f, 100.0f);
    EXPECT_EQ(m.stable_mask, 2u);
    RendererViewParams v = {};
    v.origin[0] = 3;  // anchors sit relative to (0, 0, 0): the camera is at x = 3 + position
    struct Step {
        f32 x;
        u32 want;
    } steps[] = {{6.9f, 0}, {7.0f, 0}, {7.01f, 2}, {-14.0f, 2}};
    for (const Step& s : steps) {
        // The limit is 0.25 * 40 = 10 units from the anchor at 0. The camera stands at 9.9,
        // exactly 10, 10.01 and -11: reaching the limit does not count as past it, and the
        // direction does not matter.
        v.position[0] = s.x;
        EXPECT_EQ(shadow_stable_moved(&m, &v), s.want) << s.x;
    }
    // Re-anchoring moves cascade 1 to the camera and rebases the others to the view's origin.
    m.anchor[0] = {1.0f, 2.0f, 3.0f};
    v.position[0] = 8.0f;
    // The second argument is a mask, so 2 means cascade 1.
    shadow_stable_move_anchors(&m, 2, &v);
    EXPECT_EQ(m.anchor_origin[0], 3);
    EXPECT_EQ(m.anchor[1].x, 8.0f);
    // Anchors are stored relative to anchor_origin. When that goes from 0 to 3, the anchor at x =
    // 1 must become -2 to stay at the same place in the world; y is unchanged because the origin's
    // y is still 0.
    EXPECT_EQ(m.anchor[0].x, -2.0f);
    EXPECT_EQ(m.anchor[0].y, 2.0f);
    EXPECT_EQ(shadow_stable_moved(&m, &v), 0u);
}

TEST(ShadowMaps, CascadeMatricesFollowTheLightAndSnapToTexels) {
    ShadowMaps m = shadow_maps_made(nullptr);
    const f32 dir[3] = {1.0f, -2.0f, 0.5f};
    f32 L[16];
    shadow_light_view(L, dir);
    const f64 origin[3] = {1234.0, -56.0, 789.0};
    Vec3 c = {4.0f, 1.0f, -2.0f};
    ShadowCascadeMatrices a;
    // The centre has radius 8, snapping on, tile index 3, a depth reach of 30 away from the light
    // and 8 toward it, and 512 texels across.
    shadow_cascade_matrices(&m, L, origin, c, 8.0f, 1, 3, 30.0f, 8.0f, 512, &a);
    f32 len = sqrtf(1.0f + 4.0f + 0.25f);
    // The view is column-major, so its first row, the light's right, sits at elements 0, 4 and 8.
    f32 right[3] = {L[0], L[4], L[8]}, d[3] = {dir[0] / len, dir[1] / len, dir[2] / len};
    f32 centre[3] = {c.x, c.y, c.z}, clip[3];
    shadow_maps_project(a.lookup_projection, centre, clip);
    f32 texel_clip = 2.0f / 512.0f;  // one texel in clip units (the box is 2r wide, 512 texels)
    EXPECT_NEAR(clip[0], 0.0f, texel_clip + 1e-4f);
    EXPECT_NEAR(clip[1], 0.0f, texel_clip + 1e-4f);
    EXPECT_NEAR(clip[2], 0.5f, 1.0f / 64.0f + 1e-4f);  // depth snapped within a texel of 8r
    // Half a width along the light's right moves clip x by exactly one; toward the light raises depth.
    f32 moved[3], moved_clip[3];
    for (u32 k = 0; k < 3; k++) moved[k] = centre[k] + 8.0f * right[k];
    shadow_maps_project(a.lookup_projection, moved, moved_clip);
    // Differences between two projected points cancel the snapping offset, so these checks can be
    // much tighter than the ones on the centre.
    EXPECT_NEAR(moved_clip[0] - clip[0], 1.0f, 1e-4f);
    EXPECT_NEAR(moved_clip[1] - clip[1], 0.0f, 1e-4f);
    for (u32 k = 0; k < 3; k++) moved[k] = centre[k] - 16.0f * d[k];
    shadow_maps_project(a.lookup_projection, moved, moved_clip);
    // The lookup depth covers 8r = 64 units, and the point moved 16 toward the light: 16 / 64 =
    // 0.25.
    EXPECT_NEAR(moved_clip[2] - clip[2], 0.25f, 1e-4f);
    // The cull projection spans [zc - away, zc + toward] = 38 units of depth.
    shadow_maps_project(a.cull_projection, moved, moved_clip);
    f32 cull_centre[3];
    shadow_maps_project(a.cull_projection, centre, cull_centre);
    // The moved point lies beyond the 8 units of reach, so its cull depth passes 1. The projection
    // is linear, so the difference still measures the scale.
    EXPECT_NEAR(moved_clip[2] - cull_centre[2], 16.0f / 38.0f, 1e-4f);
    EXPECT_EQ(a.lookup_depth_range, 64.0f);
    // Cascade 3 sits in the lower right tile of the 2 x 2 atlas.
    EXPECT_EQ(a.atlas_mul_add[0], 0.25f);
    // The cascade uses 512 texels of a 2048-texel atlas, hence 0.25; its tile starts halfway
    // across and down, hence the offsets of 0.5.
    EXPECT_EQ(a.atlas_mul_add[1], 0.25f);
    EXPECT_EQ(a.atlas_mul_add[2], 0.5f);
    EXPECT_EQ(a.atlas_mul_add[3], 0.5f);
    // The centre lies inside all six culling planes, whose normals are unit length.
    f32 planes[6][4];
    shadow_projection_planes(a.cull_projection, planes);
    for (const auto& p : planes) {
        EXPECT_NEAR(sqrtf(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1.0f, 1e-5f);
        // Plane normals point inward, so a positive signed distance means inside.
        EXPECT_GT(p[0] * c.x + p[1] * c.y + p[2] * c.z + p[3], 0.0f);
    }
    f32 zero_planes[6][4];
    f32 degenerate[16] = {};
    // An all-zero matrix gives normals of length zero. The planes must come out as zeros and not
    // as the NaNs that dividing by that length would produce.
    shadow_projection_planes(degenerate, zero_planes);
    for (const auto& p : zero_planes)
        for (f32 v : p) EXPECT_EQ(v, 0.0f);
}

TEST(ShadowMaps, SubTexelMovesNeitherShimmerNorChangeTheKey) {
    ShadowMaps m = shadow_maps_made(nullptr);
    const f32 dir[3] = {-0.4f, -1.0f, 0.7f};
    f32 L[16];
    shadow_light_view(L, dir);
    const f64 origin[3] = {0.0, 0.0, 0.0};
    // The cascade is 32 units wide over 1024 texels, so a texel is 1 / 32 of a unit.
    const f32 r = 16.0f, texel = 2.0f * r / 1024.0f;
    const f32 probe[3] = {3.0f, 0.5f, -7.0f};
    f32 right[3] = {L[0], L[4], L[8]};
    // Light-space y and z of the centre sit mid-texel, away from any snapping boundary.
    f32 base[3];
    for (u32 k = 0; k < 3; k++) base[k] = 0.5f * texel * (L[k * 4 + 1] + L[k * 4 + 2]);
    f32 first_fraction = 0.0f;
    ShadowCascadeKey first_key;
    // Twelve steps drift by 11 / 12 of a texel in all, so at most one snapping boundary is crossed
    // and the key's x cell can change by no more than one.
    for (u32 step = 0; step < 12; step++) {
        // The camera drifts along the light's right by a twelfth of a texel per frame.
        f32 s = texel * (f32)step / 12.0f;
        Vec3 c = {base[0] + right[0] * s, base[1] + right[1] * s, base[2] + right[2] * s};
        ShadowCascadeMatrices out;
        memset(&out, 0xab, sizeof out);  // a key compared bytewise must not carry old bytes
        shadow_cascade_matrices(&m, L, origin, c, r, 1, 0, 100.0f, r, 1024, &out);
        f32 clip[3];
        shadow_maps_project(out.lookup_projection, probe, clip);
        // Where the fixed probe falls inside its texel must not move with the camera.
        f32 texel_coord = (clip[0] * 0.5f + 0.5f) * 1024.0f;
        // The whole part of the coordinate may jump as the cascade snaps along. Shimmer would show
        // in the fractional part, the probe's place within its texel.
        f32 fraction = texel_coord - floorf(texel_coord);
        if (step == 0) {
            first_fraction = fraction;
            first_key = out.key;
        }
        EXPECT_NEAR(fraction, first_fraction, 2e-3f) << step;
        EXPECT_EQ(out.key.zero, 0u);
        // Drifting along x, the key may move one cell in x and is otherwise the same bytes.
        EXPECT_LE(fabs(out.key.cell[0] - first_key.cell[0]), 1.0) << step;
        ShadowCascadeKey same = out.key;
        // The x cell is the one part allowed to differ, so it is overwritten before the rest of
        // the key is compared byte for byte.
        same.cell[0] = first_key.cell[0];
        EXPECT_EQ(memcmp(&same, &first_key, sizeof first_key), 0) << step;
    }
}

using ShadowMapsDeviceTest = GpuValidatedDeviceTest;

TEST_F(ShadowMapsDeviceTest, AtlasFollowsTheTileLayoutOnTheDevice) {
    RendererShadowDesc d = {};
    d.tile_size = 256;
    d.cascade_count = 2;
    d.depth_format = SHADOW_DEPTH_D32;
    TestLogCapture log;
    ShadowMaps m = {};
    shadow_maps_init(&m, &d);
    EXPECT_TRUE(log.lines.empty()) << log.last();  // lavapipe filters D32: no fallback
    EXPECT_EQ(m.depth_format, (u32)GPU_DEPTH_FORMAT_D32_FLOAT);
    // With a device present, initialisation creates the atlas itself, and its depth texture can be
    // queried.
    ASSERT_NE(m.atlas, 0u);
    EXPECT_NE(gpu_get_render_target_depth(m.atlas), 0u);
    struct Step {
        u32 cascades, tile;
        u32 width, height;
    } steps[] = {{2, 256, 512, 256}, {4, 256, 512, 512}, {4, 128, 256, 256}, {1, 128, 128, 128}};
    // The steps share one record, so each starts from the atlas the last one left: the first
    // changes nothing, the second adds a row, the third halves the tile and the fourth shrinks to
    // a single tile.
    for (const Step& s : steps) {
        shadow_atlas_ensure_layout(&m, s.cascades);
        shadow_atlas_resize(&m, s.tile);
        ASSERT_NE(m.atlas, 0u);
        GpuTextureInfo info = {};
        // The handle is read from m again after both calls, since either may have replaced the
        // atlas.
        ASSERT_EQ(gpu_get_texture_info(gpu_get_render_target_depth(m.atlas), &info), 1u);
        EXPECT_EQ(info.width, s.width) << s.cascades << " x " << s.tile;
        EXPECT_EQ(info.height, s.height) << s.cascades << " x " << s.tile;
    }
    // The record owns the atlas, so it is released while the fixture's device still exists, and
    // the handle goes back to 0.
    shadow_atlas_destroy(&m);
    EXPECT_EQ(m.atlas, 0u);
}
