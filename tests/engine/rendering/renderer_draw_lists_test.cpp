// The prepared lists drawn by the whole renderer (forward3d, lavapipe, validation on), checked
// against a CPU reference of the same camera maths: flat-coloured boxes cover exactly the pixels
// their projected silhouettes hold, one draw per distinct bucket key, two overlapping transparent
// quads blend back to front, and the frame's depth holds a box's front face with the depth
// pre-pass on or off, in one view and in two.
#include "engine/rendering/renderer_draw_lists.h"

#include <math.h>

#include <algorithm>

#include "engine/gpu/gpu_draw.h"
#include "engine/perf_stats.h"
#include "engine/rendering/forward_phases.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_queries.h"
#include "instances_test_util.h"

using RendererDrawListsTest = DrawnSceneFixture;

TEST_F(RendererDrawListsTest, flat_boxes_cover_their_projected_silhouettes) {
    MaterialHandle red = flat("dl_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    MaterialHandle blue = flat("dl_blue", {0.125f, 0.5f, 1.0f, 1.0f}, 0);
    u64 small = box(-0.4f, 0.4f), large = box(-0.6f, 0.6f);
    const f32 at[3][3] = {{-1.2f, 0.8f, 0}, {1.1f, 0.9f, -1}, {0, -1.1f, 0.5f}};
    place(small, red, at[0][0], at[0][1], at[0][2]);
    place(large, blue, at[1][0], at[1][1], at[1][2]);
    place(small, red, at[2][0], at[2][1], at[2][2]);
    std::vector<f32> px = frames(4);
    EXPECT_EQ(r->buckets.count, 2u) << "two (geometry, material) keys";
    EXPECT_EQ(r->frame_lists->opaque_draws, 2u) << "one instanced draw per key";
    const f32 colors[3][3] = {{0.75f, 0.25f, 0.5f}, {0.125f, 0.5f, 1.0f}, {0.75f, 0.25f, 0.5f}};
    std::vector<std::vector<Pt>> shapes = {silhouette(-0.4f, 0.4f, at[0]), silhouette(-0.6f, 0.6f, at[1]),
                                           silhouette(-0.4f, 0.4f, at[2])};
    u32 checked_in = 0, checked_out = 0;
    u32 bad = mismatches(px, shapes, colors, &checked_in, &checked_out);
    EXPECT_GT(checked_in, 200u);
    EXPECT_GT(checked_out, 200u);
    EXPECT_EQ(bad, 0u);
}

TEST_F(RendererDrawListsTest, overlapping_transparent_quads_blend_back_to_front) {
    MaterialHandle far_red = flat("dl_glass_red", {1.0f, 0.0f, 0.0f, 0.5f}, 1);
    MaterialHandle near_blue = flat("dl_glass_blue", {0.0f, 0.0f, 1.0f, 0.5f}, 1);
    u64 quad = box(-1.0f, 1.0f, true);
    // Placed near first so that slot order alone would draw them the wrong way round.
    u64 n = place(quad, near_blue, 0.3f, 0, 0.5f);
    ASSERT_NE(n, 0u);
    u64 f = place(quad, far_red, -0.3f, 0, -1.5f);
    std::vector<f32> px = frames(4);
    ASSERT_EQ(renderer_transparent_count(r), 2u);
    EXPECT_EQ(r->frame_lists->transparent_draws, 2u);
    EXPECT_EQ(r->frame_lists->transparent[r->frame_lists->transparent_order[0]].slot, handle_slot(f));
    // Where both cover the centre: red over black gives 0.5, blue over that gives (0.25, 0, 0.5).
    const f32* c = &px[(kSide / 2 * kSide + kSide / 2) * 4];
    EXPECT_NEAR(c[0], 0.25f, 1.0f / 255.0f);
    EXPECT_NEAR(c[1], 0.0f, 1.0f / 255.0f);
    EXPECT_NEAR(c[2], 0.5f, 1.0f / 255.0f);
}

// Per-draw timing (GPU profiling level 2) ends and begins the lit pass again before each draw of a
// scope of its own: a square of 33282 triangles gets its own, the boxes share their row's "rest"
// one. What the first half drew must be loaded by the second: the image equals the untimed one.
// The square, the one draw of over 29,999 triangles, is listed once at INFO.
TEST_F(RendererDrawListsTest, per_draw_scopes_split_the_lit_pass_and_keep_what_was_drawn) {
    MaterialHandle red = flat("dl_split_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    MaterialHandle green = flat("dl_split_green", {0.25f, 1.0f, 0.125f, 1.0f}, 0);
    place(dense_square(), green, 0.6f, 0.0f, 0.0f);
    u64 small = box(-0.3f, 0.3f);
    place(small, red, -1.0f, 0.6f, 0.5f);
    place(small, red, -0.8f, -0.9f, 0.0f);

    std::vector<f32> plain = frames(2);
    u32 lit = 0;
    for (size_t i = 0; i < plain.size(); i += 4) lit += plain[i] + plain[i + 1] > 0.0f;
    EXPECT_GT(lit, 300u) << "both kinds of draw reach the image";
    perf_gpu_profile_set(2);
    TestLogCapture log;
    std::vector<f32> timed = frames(2);
    std::vector<const char*> names;
    for (u32 i = 0; i < r->buckets.count; i++) names.push_back(renderer_draw_scope_name(r, &r->buckets.items[i]));
    perf_gpu_profile_set(0);
    // The heavy draw, and only it, is listed, once over both frames.
    std::vector<std::string> listed;
    for (const TestLogCapture::Line& l : log.lines)
        if (l.message.rfind("gpu_profile draw: ", 0) == 0) listed.push_back(l.message);
    ASSERT_EQ(listed.size(), 1u);
    const DrawBucket* heavy = nullptr;
    for (u32 i = 0; i < r->buckets.count; i++)
        if (r->buckets.items[i].index_count == 33282u * 3) heavy = &r->buckets.items[i];
    ASSERT_NE(heavy, nullptr);
    const std::string want = std::string("gpu_profile draw: ") + renderer_pipeline_entry(r, heavy->pipeline)->name +
                             "#" + std::to_string(heavy->pipeline) + "." + std::to_string(heavy->first_index) +
                             " order 0 kind 0 tris/inst 33282 inst 1 tris 33282";
    EXPECT_EQ(listed[0], want);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_STRNE(names[0], names[1]) << "two scopes: two splits inside one pass";
    EXPECT_EQ(r->draw_scope_count, 2u);
    u32 differ = 0;
    for (size_t i = 0; i < plain.size(); i++) differ += plain[i] != timed[i];
    EXPECT_EQ(differ, 0u);
}

// The transparent list splits the same way: a dense glass square with a scope of its own between
// two glass boxes of the shared one, blended over each other, gives the untimed image.
TEST_F(RendererDrawListsTest, per_draw_scopes_split_the_transparent_pass_and_keep_what_was_blended) {
    MaterialHandle red = flat("dl_tsplit_red", {1.0f, 0.25f, 0.0f, 0.5f}, 1);
    MaterialHandle blue = flat("dl_tsplit_blue", {0.0f, 0.5f, 1.0f, 0.5f}, 1);
    u64 small = box(-0.4f, 0.4f);
    place(small, red, -0.3f, 0.2f, -1.0f);
    place(dense_square(), blue, 0.0f, 0.0f, 0.0f);
    place(small, red, 0.3f, -0.2f, 0.8f);

    std::vector<f32> plain = frames(2);
    ASSERT_EQ(renderer_transparent_count(r), 3u);
    u32 blended = 0;
    for (size_t i = 0; i < plain.size(); i += 4) blended += plain[i] > 0.0f && plain[i + 2] > 0.0f;
    EXPECT_GT(blended, 100u) << "the glass overlaps";
    perf_gpu_profile_set(2);
    std::vector<f32> timed = frames(2);
    perf_gpu_profile_set(0);
    EXPECT_EQ(r->frame_lists->transparent_draws, 3u);
    EXPECT_EQ(r->draw_scope_count, 2u) << "the square's own scope and the boxes' shared one";
    u32 differ = 0;
    for (size_t i = 0; i < plain.size(); i++) differ += plain[i] != timed[i];
    EXPECT_EQ(differ, 0u);
}

// The depth the frame leaves in the HDR target: over a box's front face the reversed depth of
// that plane as each view projects it, 0 around the box. With the depth pre-pass the lit pass
// tests against the pre-pass's depth and writes none, so the depth is the pre-pass's, and the
// box's colour shows that both passes put the face at the same depth.
struct DrawListsDepthCase {
    const char* name;
    u32 depth_prepass, views;
};

struct RendererDrawListsDepthTest : DrawnSceneFixture, testing::WithParamInterface<DrawListsDepthCase> {
    Camera pair[2] = {};
    void SetUp() override {
        depth_prepass = GetParam().depth_prepass;
        views = GetParam().views;
        DrawnSceneFixture::SetUp();
        if (views < 2) return;
        stereo_test_eyes(pair, kSide);
        eyes = pair;
    }
};

TEST_P(RendererDrawListsDepthTest, the_frame_depth_holds_the_front_face_of_a_box_and_nothing_around_it) {
    ASSERT_EQ(renderer_effective_depth_prepass(r), GetParam().depth_prepass);
    const f32 grey[3] = {0.5f, 0.5f, 0.5f}, at[3] = {0.0f, 0.0f, 0.0f};
    place(box(-0.5f, 0.5f), flat("dd_grey", {grey[0], grey[1], grey[2], 1.0f}, 0, GPU_CULL_BACK), at[0], at[1], at[2]);
    run_frames(3);
    GpuTexture depth = gpu_get_render_target_depth(r->main_pipeline->handles[FORWARD3D_TARGET_HDR]);
    ASSERT_NE(depth, 0u);
    for (u32 v = 0; v < (views ? views : 1); v++) {
        SCOPED_TRACE(testing::Message() << "view " << v);
        const Camera* seen = eyes ? &eyes[v] : &cam;
        std::vector<f32> d(kSide * kSide);
        ASSERT_NE(gpu_read_texture(depth, 0, v, d.data(), (u32)d.size() * 4), 0u);
        std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4, v);
        // The front face z = 0.5 faces the camera: one depth over its whole outline.
        std::vector<Pt> face;
        f32 clip[4] = {};
        for (u32 i = 0; i < 4; i++) {
            const f32 w[3] = {at[0] + (i & 1 ? 0.5f : -0.5f), at[1] + (i & 2 ? 0.5f : -0.5f), at[2] + 0.5f};
            f32 s[2];
            project_to_screen(seen->view_proj, w, (f32)kSide, (f32)kSide, s);
            face.push_back({s[0], s[1]});
            for (u32 k = 0; k < 4; k++)
                clip[k] = seen->view_proj[k] * w[0] + seen->view_proj[4 + k] * w[1] + seen->view_proj[8 + k] * w[2] +
                          seen->view_proj[12 + k];
        }
        face = hull(face);
        const f32 want = clip[2] / clip[3];
        ASSERT_GT(want, 0.0f);
        std::vector<Pt> whole = silhouette(-0.5f, 0.5f, at, seen);
        u32 on_face = 0, around = 0, bad_depth = 0, bad_colour = 0, bad_background = 0;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                Pt q = {(f32)x + 0.5f, (f32)y + 0.5f};
                f32 got = d[y * kSide + x];
                if (inside_by(face, q) >= 1.0f) {
                    on_face++;
                    if (fabsf(got - want) > want * 1e-4f && bad_depth++ < 3)
                        ADD_FAILURE() << "depth at " << x << ", " << y << ": " << got << " want " << want;
                    for (u32 c = 0; c < 3; c++)
                        bad_colour +=
                            fabsf(px[(y * kSide + x) * 4 + c] - renderer_test_srgb_linear(grey[c])) > 2.0f / 255.0f;
                } else if (inside_by(whole, q) <= -1.0f) {
                    around++;
                    bad_background += got != 0.0f;
                }
            }
        EXPECT_GT(on_face, 100u);
        EXPECT_GT(around, 1000u);
        EXPECT_EQ(bad_depth, 0u);
        EXPECT_EQ(bad_colour, 0u);
        EXPECT_EQ(bad_background, 0u);
    }
}

const DrawListsDepthCase k_draw_lists_depth_cases[] = {
    {"mono", 0, 0},
    {"mono_prepass", 1, 0},
    {"stereo", 0, 2},
    {"stereo_prepass", 1, 2},
};

INSTANTIATE_TEST_SUITE_P(, RendererDrawListsDepthTest, testing::ValuesIn(k_draw_lists_depth_cases),
                         [](const testing::TestParamInfo<DrawListsDepthCase>& i) { return std::string(i.param.name); });

// GPU scope names of the material draws: the triangle threshold between one shared "rest" scope
// per pipeline and a scope of the draw's own, the base name after the last '/', and the cache
// that hands the same string back.
namespace {

struct RendererDrawListsScopeTest : RendererTest {
    RendererPipelineEntry rows[2] = {};
    void SetUp() override {
        RendererTest::SetUp();
        strcpy(rows[0].name, "shaders/lit/stone");
        strcpy(rows[1].name, "plain");
        r.pipeline_table = rows;
        r.pipeline_count = 2;
    }
    void TearDown() override {
        r.pipeline_table = nullptr;
        r.pipeline_count = 0;
        RendererTest::TearDown();
    }
};

TEST_F(RendererDrawListsScopeTest, small_draws_share_a_rest_scope_and_large_ones_get_their_own) {
    struct Case {
        u32 row, first_index, index_count, instances;
        const char* name;
    } cases[] = {
        {0, 30, 3, 9999, "m.stone#0.rest"},   // 9999 triangles
        {0, 60, 9, 10000, "m.stone#0.60"},    // 30000 triangles
        {0, 90, 3, 29999, "m.stone#0.rest"},  // one short of the threshold
        {1, 12, 90000, 1, "m.plain#1.12"},   {1, 15, 6, 2, "m.plain#1.rest"},
    };
    for (const Case& c : cases) {
        DrawBucket b = {};
        b.pipeline = c.row;
        b.first_index = c.first_index;
        b.index_count = c.index_count;
        b.instance_count = c.instances;
        EXPECT_STREQ(renderer_draw_scope_name(&r, &b), c.name) << c.name;
    }
    // Asked again: the kept string, not a new one; the rest scope of a row is one entry.
    DrawBucket again = {};
    again.pipeline = 0;
    again.first_index = 1234;
    again.index_count = 3;
    again.instance_count = 1;
    const char* first = renderer_draw_scope_name(&r, &again);
    EXPECT_EQ(renderer_draw_scope_name(&r, &again), first);
    EXPECT_EQ(r.draw_scope_count, 4u);
}

// Without per-draw timing, without a name or inside a tile pass a split changes nothing (no GPU
// call is made: there is no device here).
TEST_F(RendererDrawListsScopeTest, splits_are_refused_when_off_unnamed_or_in_a_tile_pass) {
    struct Case {
        u32 scopes, tile;
        const char* name;
    } cases[] = {{0, 0, "m.stone#0.rest"}, {1, 0, nullptr}, {1, 1, "m.stone#0.rest"}};
    for (const Case& c : cases) {
        r.draw_gpu_scopes = c.scopes;
        r.draw_pass.tile_pass = c.tile;
        EXPECT_EQ(renderer_draw_scope_split(&r, c.name), 0u) << c.scopes << " " << c.tile;
    }
}

}  // namespace
