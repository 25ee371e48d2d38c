// The fit-box cascade (the box inside its tile with the border kept, the reference depth on the
// light-facing side, snapped so a drifting view origin keeps the key), applying a frame (cascades
// past the count zeroed), the per-frame uniform data (filter mode, dither, PCSS vectors), and the
// caster-to-cascade queries on a frame and on the applied cascades.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>

#include "engine/rendering/shadow_maps.h"

namespace {

// Both records sit on the heap and start value-initialised, so fields a test leaves alone have
// known contents. The 512-texel tile and the distance of 60 are the numbers behind later checks
// such as split[0] == 60 and texel_size == 2r / 512.
struct ApplyState {
    std::unique_ptr<ShadowMaps> maps{new ShadowMaps()};
    std::unique_ptr<ShadowFitFrame> frame{new ShadowFitFrame()};
    ApplyState() {
        RendererShadowDesc d = {};
        d.tile_size = 512;
        d.max_distance = 60.0f;
        shadow_maps_init(maps.get(), &d);
    }
};

// Clip x, y and depth of a world point through a column-major projection.
void apply_project(const f32 m[16], const f32 p[3], f32 out[3]) {
    f32 v[4];
    for (u32 r = 0; r < 4; r++) v[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
    for (u32 k = 0; k < 3; k++) out[k] = v[k] / v[3];
}

TEST(ShadowMapsApply, fit_box_cascade_holds_the_box_inside_its_border_and_refers_to_its_lit_side) {
    ApplyState s;
    const f32 light[3] = {0.3f, -1.0f, -0.45f};
    const f32 box[6] = {-3.0f, 0.0f, -2.0f, 5.0f, 4.0f, 1.5f};
    const i32 origin[3] = {0, 0, 0};
    ShadowFitFrame* F = s.frame.get();
    shadow_fit_bounds_cascade(s.maps.get(), light, box, origin, 4, 0.0f, F);
    ASSERT_EQ(F->count, 1u);
    // A fit to bounds gives one cascade that reaches the whole max_distance. It has no finer
    // neighbour, so no inner rectangle is published.
    EXPECT_EQ(F->split[0], 60.0f);
    EXPECT_EQ(F->inner_rect_mask, 0u);
    EXPECT_FLOAT_EQ(F->texel_size[0], 2.0f * F->radius[0] / 512.0f);
    EXPECT_EQ(F->radius[0], ceilf(F->radius[0] * 16.0f) / 16.0f) << "quantised to 1/16";
    f32 len = sqrtf(light[0] * light[0] + light[1] * light[1] + light[2] * light[2]);
    EXPECT_NEAR(F->key[0].light_dir[1], light[1] / len, 1e-6f);
    // Every corner inside the tile less the 4-texel border (snapping may move it one texel).
    f32 deepest = -1.0f, limit = 1.0f - 6.0f / 512.0f;
    // Clip space is 2 wide, so one texel is 2 / 512. The four border texels leave 1 - 8 / 512, and
    // the texel allowed for snapping gives back 2 / 512, hence the limit of 1 - 6 / 512, about
    // 0.988.
    for (u32 c = 0; c < 8; c++) {
        // Bits 0, 1 and 2 of c pick the maximum of x, y and z: c = 5 gives (5, 0, 1.5).
        const f32 p[3] = {box[(c & 1) ? 3 : 0], box[(c & 2) ? 4 : 1], box[(c & 4) ? 5 : 2]};
        f32 q[3];
        apply_project(F->lookup_projection[0], p, q);
        EXPECT_LE(fabsf(q[0]), limit) << c;
        EXPECT_LE(fabsf(q[1]), limit) << c;
        EXPECT_GT(q[2], 0.0f) << c;
        EXPECT_LT(q[2], 1.0f) << c;
        // Depth grows toward the light, so the largest corner depth belongs to the lit side.
        deepest = fmaxf(deepest, q[2]);
    }
    EXPECT_NEAR(F->reference_depth[0], deepest, 1e-5f) << "the light-facing side is the nearest to the light";

    // The same box seen from a view whose origin sits a few cells over snaps to the same cell.
    ShadowFitFrame moved = {};
    const i32 cell[3] = {3, -2, 1};
    // The box keeps its six numbers while the origin changes, so equal key bytes show that the key
    // does not depend on where the view's origin sits.
    shadow_fit_bounds_cascade(s.maps.get(), light, box, cell, 4, 0.0f, &moved);
    EXPECT_EQ(memcmp(&moved.key[0], &F->key[0], sizeof F->key[0]), 0);

    // A sideways margin widens the cascade.
    ShadowFitFrame wide = {};
    shadow_fit_bounds_cascade(s.maps.get(), light, box, origin, 4, 2.0f, &wide);
    EXPECT_GE(wide.radius[0], F->radius[0] + 2.0f);
}

TEST(ShadowMapsApply, applying_a_frame_copies_its_cascades_and_zeroes_those_past_the_count) {
    ApplyState s;
    ShadowMaps* m = s.maps.get();
    ShadowFitFrame* F = s.frame.get();
    // Every slot is filled, also those past the count of 2 set below, so a zero found there after
    // the apply was written by it. The values differ by index, which exposes a mixed-up slot.
    for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
        for (u32 k = 0; k < 4; k++) {
            F->atlas_mul_add[i][k] = 0.5f + (f32)i;
            F->centre[i][k] = 1.0f + (f32)i;
        }
        F->radius[i] = 3.0f;
        F->split[i] = 10.0f * (f32)(i + 1);
        F->lookup_projection[i][0] = (f32)(i + 7);
    }
    F->count = 2;
    F->inner_rect_mask = 2;
    shadow_apply_frame(m, F);
    EXPECT_EQ(m->applied, 1u);
    EXPECT_EQ(m->input.cascade_count, 2);
    EXPECT_EQ(m->inner_rect_mask, 2u);
    // The atlas size follows the configured layout of 2 x 2 tiles of 512 texels, not the two
    // cascades this frame carries.
    EXPECT_FLOAT_EQ(m->input.shadow_atlas_resolution_rcp[0], 1.0f / 1024.0f);
    EXPECT_FLOAT_EQ(m->input.shadow_atlas_resolution_rcp[1], 1.0f / 1024.0f);
    for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
        bool used = i < 2;
        // Matrices and splits are copied for every slot, so slot 2 still holds 9 and 30. Tile
        // transforms, centres and radii are the fields that go to zero past the count.
        EXPECT_EQ(m->input.shadow_view_proj[i][0], (f32)(i + 7)) << i;
        EXPECT_EQ(m->input.cascade_splits[i], 10.0f * (f32)(i + 1)) << i;
        EXPECT_EQ(m->input.cascade_atlas_mul_add[i][2], used ? 0.5f + (f32)i : 0.0f) << i;
        EXPECT_EQ(m->centre[i][1], used ? 1.0f + (f32)i : 0.0f) << i;
        EXPECT_EQ(m->radius[i], used ? 3.0f : 0.0f) << i;
    }
}

TEST(ShadowMapsApply, uniform_blocks_follow_the_filter_jitter_and_pcss_switch) {
    const struct {
        u32 filter, has_jitter;
        f32 jitter;
        i32 mode;
        // The expected values agree with 1 + fract(jitter + 0.5): 0.25 gives 1.75, 0.6 gives 1.1,
        // and -0.75 wraps to the same 1.75 as 0.25. Without jitter the dither is 0. Jitter also
        // lifts the hard filter from mode 0 to mode 1.
        f32 dither;
    } rows[] = {
        {SHADOW_FILTER_HARD, 0, 0.25f, 0, 0.0f},   {SHADOW_FILTER_HARD, 1, 0.25f, 1, 1.75f},
        {SHADOW_FILTER_HARD, 1, -0.75f, 1, 1.75f}, {SHADOW_FILTER_LOW, 1, 0.6f, 1, 1.1f},
        {SHADOW_FILTER_HIGH, 0, 0.0f, 2, 0.0f},    {SHADOW_FILTER_DEFAULT, 0, 0.0f, 1, 0.0f},
    };
    for (const auto& row : rows) {
        ApplyState s;
        ShadowMaps* m = s.maps.get();
        m->filter = row.filter;
        shadow_set_filter_mode(m, row.filter);
        ShadowPcssBlock pcss;
        shadow_uniform_blocks(m, 9, row.has_jitter, row.jitter, 3, &pcss);
        EXPECT_EQ(m->input.shadow_filter, row.mode) << row.filter << " " << row.has_jitter;
        EXPECT_NEAR(m->input.cascade_dither, row.dither, 1e-6f) << row.filter << " " << row.jitter;
        EXPECT_EQ(m->input.shadow_map_idx, 9);
        // The angle is the frame argument times a fixed step, wrapped: 3 * 2.39996314 = 7.19989,
        // less 6.28318548, leaves about 0.9167.
        EXPECT_NEAR(pcss.rotation, fmod(3.0 * 2.39996314, 6.28318548), 1e-6);
    }
    ApplyState s;
    ShadowMaps* m = s.maps.get();
    const f32 colour[3] = {0.2f, 0.3f, 0.4f};
    memcpy(m->shadow_colour, colour, sizeof colour);
    m->light_size = 0.01f;
    m->pcss_cascade[1][2] = 0.75f;
    ShadowPcssBlock pcss;
    shadow_uniform_blocks(m, 0, 0, 0.0f, 0, &pcss);
    EXPECT_EQ(memcmp(m->input.shadow_color, colour, sizeof colour), 0);
    EXPECT_EQ(m->input.shadow_strength, 1.0f);
    EXPECT_EQ(m->input.shadow_filter_radius_texels, 2.0f);
    EXPECT_EQ(pcss.light_size, 0.01f);
    EXPECT_EQ(pcss.cascade[1][2], 0.75f);
    m->pcss_off = 1;
    // The block is reused and still holds 0.01 from the call above, so the switch has to write a
    // zero light size, not just skip the field.
    shadow_uniform_blocks(m, 0, 0, 0.0f, 0, &pcss);
    EXPECT_EQ(pcss.light_size, 0.0f);
}

// Three nested cascades around the origin under a light along -z (light space is world space):
// [-2, 2], [-4, 4] and [-8, 8] in x and y, depth reach 50 either way; inner rectangle 1 is
// [-1.5, 1.5] and inner rectangle 2 [-3, 3]. Boxes inside, straddling and outside them.
TEST(ShadowMapsApply, cascade_queries_place_boxes_in_the_cascades_they_touch_and_refine_by_the_inner_rects) {
    ApplyState s;
    ShadowMaps* m = s.maps.get();
    ShadowFitFrame* F = s.frame.get();
    const f32 down[3] = {0.0f, 0.0f, -1.0f};
    shadow_light_view(F->light_view, down);
    const f64 origin[3] = {0, 0, 0};
    F->count = 3;
    for (u32 i = 0; i < 3; i++) {
        ShadowCascadeMatrices out;
        f32 r = 2.0f * (f32)(1u << i);
        shadow_cascade_matrices(m, F->light_view, origin, {0, 0, 0}, r, 1, i, 50.0f, 50.0f, 512, &out);
        // The centre lies at the origin, on a texel boundary, so snapping must not shift the
        // rectangle. The comparison is exact and fatal because the boxes below are placed by these
        // edges.
        ASSERT_EQ(out.rect.min_x, -r) << i;
        ASSERT_EQ(out.rect.max_x, r) << i;
        memcpy(F->cull_projection[i], out.cull_projection, sizeof out.cull_projection);
        shadow_projection_planes(out.cull_projection, F->cull_planes[i]);
    }
    F->inner_rect[1] = {-1.5f, -1.5f, 1.5f, 1.5f};
    F->inner_rect[2] = {-3.0f, -3.0f, 3.0f, 3.0f};
    F->inner_rect_mask = 0x6u;
    const f32 centre[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
    // The frame is already filled here, yet both queries answer 0: they read the cascades applied
    // to m, not F.
    EXPECT_EQ(shadow_cascade_mask_for_bounds(m, centre), 0u) << "nothing applied yet";
    EXPECT_EQ(shadow_cascade_contains_bounds(m, 0, centre), 0u) << "nothing applied yet";
    shadow_apply_frame(m, F);

    const struct {
        const char* what;
        f32 box[6];
        // touched has a bit for each cascade the box meets; refined drops cascade j when the box
        // lies within inner_rect[j]. For x 1.8..2.5 the box leaves rectangle 1 (1.5) but fits
        // rectangle 2 (3), so 0x7 becomes 0x3.
        u32 touched, refined;
    } rows[] = {
        {"inside every cascade and both rectangles", {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, 0x7u, 0x1u},
        {"straddling cascade 0's edge", {1.8f, -0.2f, 0.0f, 2.5f, 0.2f, 1.0f}, 0x7u, 0x3u},
        {"straddling rectangle 2's edge", {2.5f, 2.5f, 0.0f, 3.5f, 3.5f, 1.0f}, 0x6u, 0x6u},
        {"in cascade 2 alone", {5.0f, -1.0f, 0.0f, 6.0f, 1.0f, 1.0f}, 0x4u, 0x4u},
        {"touching cascade 2's corner from outside", {8.0f, 8.0f, 0.0f, 9.0f, 9.0f, 1.0f}, 0x4u, 0x4u},
        {"beside every cascade", {10.0f, -1.0f, 0.0f, 11.0f, 1.0f, 1.0f}, 0x0u, 0x0u},
        {"beyond the depth reach", {-0.5f, -0.5f, 60.0f, 0.5f, 0.5f, 70.0f}, 0x0u, 0x0u},
        {"over every cascade", {-20.0f, -20.0f, -1.0f, 20.0f, 20.0f, 1.0f}, 0x7u, 0x7u},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(shadow_frame_cascade_mask(F, row.box), row.touched) << row.what;
        u32 each = 0;
        // The per-cascade answer is 0 or 1, so shifting it by i rebuilds the mask, which must
        // match the one computed from the frame.
        for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) each |= shadow_cascade_contains_bounds(m, i, row.box) << i;
        EXPECT_EQ(each, row.touched) << row.what;
        EXPECT_EQ(shadow_cascade_mask_for_bounds(m, row.box), row.refined) << row.what;
        EXPECT_EQ(shadow_refine_cascade_mask(m, row.touched, row.box), row.refined) << row.what;
        EXPECT_EQ(shadow_refine_cascade_mask(m, 0xFu, row.box) & 0x1u, 0x1u) << row.what << ": cascade 0 stays";
    }
    // This box spans -20..20 and meets all three applied cascades, so the 0 comes from the cascade
    // count and not from its position.
    EXPECT_EQ(shadow_cascade_contains_bounds(m, 3, rows[7].box), 0u) << "cascade 3 is not applied";
    // The rectangles themselves stay in place; clearing their mask bits is enough to turn
    // refinement off.
    m->inner_rect_mask = 0;
    EXPECT_EQ(shadow_cascade_mask_for_bounds(m, rows[0].box), 0x7u) << "no rectangles: nothing refined";
}

}  // namespace
