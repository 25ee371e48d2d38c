// Trails drawn by a whole renderer on lavapipe: the ribbon where the CPU build puts it, the draw's
// vertex count, the blend modes, the material's parameters, scrolling and the upload's extent.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/rendering/trail_system.h"
#include "instances_test_util.h"

namespace {

struct TrailDrawTest : DrawnSceneFixture {
    Arena* arena = nullptr;
    Allocator heap = {};
    TrailSystem* sys = nullptr;
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&heap, arena);
        TrailSystemDesc d = {};
        d.renderer = r;
        d.alloc = &heap;
        d.max_trails = 4;
        d.max_samples_total = 1024;  // 256 each
        sys = trail_system_create(&d);
        ASSERT_NE(trail_attach_to_renderer(sys, r), 0u);
    }
    void TearDown() override {
        if (sys) {
            trail_detach_from_renderer(sys, r);
            trail_system_destroy(sys);
        }
        arena_destroy(arena);
        DrawnSceneFixture::TearDown();
    }
    // A trail along x at height y from x0 to x1 (points a unit apart at most), ready to draw.
    TrailHandle straight(TrailDesc td, f32 x0, f32 x1, f32 y = 0.0f) {
        const TrailHandle h = trail_create(sys, &td);
        const u32 n = (u32)ceilf(x1 - x0) + 1;
        for (u32 i = 0; i < n; i++) {
            const f32 p[3] = {x0 + (x1 - x0) * (f32)i / (f32)(n - 1), y, 0.0f};
            trail_add_position(sys, h, p);
        }
        const RendererMaterial* m = renderer_get_material(r, trail_get(sys, h)->material);
        EXPECT_NE(m, nullptr);
        if (m) {
            EXPECT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, m->pipeline_index)->pipeline));
        }
        return h;
    }
    // n frames, each ticking and building the trails inside the GPU frame; the triangles of the
    // frame before the last.
    u64 trail_frames(u32 n, f32 dt = 0.0f) {
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        memcpy(begin.clear_color, clear_srgb, sizeof clear_srgb);
        if (eyes) begin.views[0] = &eyes[0], begin.views[1] = &eyes[1];
        u64 triangles = 0;
        for (u32 i = 0; i < n; i++) {
            gpu_begin_frame();
            GpuFrameStats stats = {};
            gpu_frame_stats_get(&stats);
            triangles = stats.triangles;
            trail_system_tick(sys, dt);
            trail_system_update(sys, &cam);
            renderer_update(r, &begin);
            gpu_end_frame();
        }
        gpu_wait_idle();
        return triangles;
    }
    std::vector<f32> image(void) { return read_half_texels(gpu_get_render_target_color(output, 0), 4); }
    const f32* words(TrailHandle h) {
        return (const f32*)renderer_material_words(r, renderer_get_material(r, trail_get(sys, h)->material));
    }
};

// A red ribbon across the middle of the view: pixels more than a pixel inside the edges the CPU
// ribbon projects to are red, those more than a pixel outside them keep the clear colour.
TEST_F(TrailDrawTest, straight_trail_draws_a_ribbon_of_its_colour_where_the_cpu_ribbon_lies) {
    TrailDesc td = {};
    td.width = 0.5f;
    const f32 red[4] = {1, 0, 0, 1};
    memcpy(td.color, red, sizeof red);
    const TrailHandle h = straight(td, -4.0f, 4.0f);
    trail_frames(3);
    const Trail* t = trail_get(sys, h);
    ASSERT_GT(t->vertex_count, 1u);
    // The ribbon record nearest the view's centre, its two edges on screen.
    const TrailSample* mid = nullptr;
    for (u32 i = 0; i < t->vertex_count; i++) {
        const TrailSample* s = &sys->cpu_samples[t->sample_base + i];
        if (!mid || fabsf(s->position[0]) < fabsf(mid->position[0])) mid = s;
    }
    f32 edge[2][3], screen[2][2];
    for (u32 k = 0; k < 3; k++) {
        edge[0][k] = mid->position[k] + mid->half_width[k];
        edge[1][k] = mid->position[k] - mid->half_width[k];
    }
    for (u32 e = 0; e < 2; e++) project_to_screen(cam.view_proj, edge[e], (f32)kSide, (f32)kSide, screen[e]);
    const f32 lo = fminf(screen[0][1], screen[1][1]), hi = fmaxf(screen[0][1], screen[1][1]);
    EXPECT_GT(hi - lo, 4.0f);  // 0.5 wide at 4 units: about 7 pixels
    const std::vector<f32> px = image();
    u32 inside = 0, outside = 0;
    for (u32 y = 0; y < kSide; y++) {
        const f32 cy = (f32)y + 0.5f;
        const bool in = cy > lo + 1.0f && cy < hi - 1.0f, out = cy < lo - 1.0f || cy > hi + 1.0f;
        if (!in && !out) continue;
        for (u32 x = 8; x < kSide - 8; x++) {
            const f32* p = &px[(y * kSide + x) * 4];
            const f32 want[3] = {in ? 1.0f : 0.0f, 0.0f, 0.0f};
            for (u32 c = 0; c < 3; c++) EXPECT_NEAR(p[c], want[c], 2.0f / 255.0f) << x << "," << y << " " << c;
            (in ? inside : outside)++;
        }
    }
    EXPECT_GT(inside, 100u);
    EXPECT_GT(outside, 1000u);
}

TEST_F(TrailDrawTest, a_trail_of_ten_vertices_draws_fifty_four) {
    TrailDesc td = {};
    td.subdivisions = 9;  // one interval: 10 vertices
    const TrailHandle h = straight(td, -1.0f, 1.0f);
    trail_clear(sys, h);
    const u64 without = trail_frames(3);
    const f32 a[3] = {-1, 0, 0}, b[3] = {1, 0, 0};
    trail_add_position(sys, h, a);
    trail_add_position(sys, h, b);
    trail_cut(sys, h);  // no head: the two stored points alone
    const u64 with = trail_frames(3);
    EXPECT_EQ(trail_get(sys, h)->vertex_count, 10u);
    EXPECT_EQ(with - without, 54u / 3u);
}

// Clear grey 0.5 under a red trail of alpha 0.5: each blend mode's sum.
TEST_F(TrailDrawTest, blend_modes_with_multiply_winning_over_additive) {
    const f32 grey = 0.7353569f;  // sRGB of linear 0.5
    for (u32 c = 0; c < 3; c++) clear_srgb[c] = grey;
    clear_srgb[3] = 1.0f;
    struct Case {
        u32 multiply, additive;
        f32 red, green;
    } cases[] = {{0, 0, 0.75f, 0.25f}, {0, 1, 1.0f, 0.5f}, {1, 0, 0.5f, 0.25f}, {1, 1, 0.5f, 0.25f}};
    for (const Case& c : cases) {
        TrailDesc td = {};
        td.multiply = c.multiply;
        td.additive = c.additive;
        const f32 red[4] = {1, 0, 0, 0.5f};
        memcpy(td.color, red, sizeof red);
        const TrailHandle h = straight(td, -4.0f, 4.0f);
        EXPECT_FLOAT_EQ(words(h)[15], c.multiply ? 1.0f : 0.0f);
        EXPECT_FLOAT_EQ(words(h)[16], c.additive ? 1.0f : 0.0f);
        trail_frames(3);
        const std::vector<f32> px = image();
        const f32* p = &px[(kSide / 2 * kSide + kSide / 2) * 4];
        EXPECT_NEAR(p[0], c.red, 3.0f / 255.0f) << c.multiply << c.additive;
        EXPECT_NEAR(p[1], c.green, 3.0f / 255.0f) << c.multiply << c.additive;
        const f32* corner = &px[(2 * kSide + 2) * 4];
        EXPECT_NEAR(corner[0], 0.5f, 2.0f / 255.0f);
        trail_destroy(sys, h);
    }
    const GpuBlendState m = trail_blend_state(1, 1);
    EXPECT_EQ(m.src_factor, (u32)GPU_BLEND_ZERO);
    EXPECT_EQ(m.dst_factor, (u32)GPU_BLEND_SRC_COLOR);
    EXPECT_EQ(m.src_factor_alpha, (u32)GPU_BLEND_ZERO);
    EXPECT_EQ(m.dst_factor_alpha, (u32)GPU_BLEND_ONE);
}

TEST_F(TrailDrawTest, material_parameters_and_scrolling) {
    TrailDesc td = {};
    const f32 half[4] = {0, 0, 0.5f, 0.5f};
    memcpy(td.tex_mul_add, half, sizeof half);
    td.scroll[0] = 1.0f;
    td.depth_falloff = 2.0f;
    td.layer2_weight = 0.7f;  // without albedo2: stays 0
    const TrailHandle h = straight(td, -1.0f, 1.0f);
    const Trail* t = trail_get(sys, h);
    const f32* w = words(h);
    const f32 want_tint[4] = {1, 1, 1, 1}, want_mul[4] = {1, 1, 0, 0};
    for (u32 k = 0; k < 4; k++) {
        EXPECT_FLOAT_EQ(w[k], want_tint[k]);
        EXPECT_FLOAT_EQ(w[5 + k], want_mul[k]);
        EXPECT_FLOAT_EQ(w[9 + k], want_mul[k]);
    }
    u32 base = 0;
    memcpy(&base, &w[4], 4);
    EXPECT_EQ(base, t->sample_base);
    EXPECT_FLOAT_EQ(w[13], 0.0f);
    EXPECT_FLOAT_EQ(w[14], 2.0f);
    trail_frames(1, 1.0f);
    trail_frames(1, 1.5f);
    EXPECT_FLOAT_EQ(t->tex_mul_add[2], 2.5f);
    EXPECT_FLOAT_EQ(words(h)[7], 2.5f);
    EXPECT_FLOAT_EQ(words(h)[8], 0.0f);
    EXPECT_FLOAT_EQ(words(h)[11], 0.0f);
}

TEST_F(TrailDrawTest, a_trail_whose_material_is_gone_draws_nothing) {
    TrailDesc td = {};
    td.subdivisions = 4;
    const TrailHandle h = straight(td, -1.0f, 1.0f);
    const u64 with = trail_frames(3);
    renderer_release_material(r, trail_get(sys, h)->material);
    const u64 without = trail_frames(3);
    const u32 vertices = trail_get(sys, h)->vertex_count;
    EXPECT_EQ(vertices, 13u);  // three intervals (the head repeats the last point) of 4
    EXPECT_EQ(with - without, (u64)(vertices - 1) * 2u);
    EXPECT_EQ(trail_has_work(sys), 1);  // it still has vertices; only its draw is skipped
    trail_destroy(sys, h);
}

// Lifetime 2 with fading from half of it: points 1.5 s old keep half their alpha; the head, never
// stored, is not faded; a looped trail's first stroke closes.
TEST_F(TrailDrawTest, update_fades_stored_points_by_age_and_closes_a_looped_trail) {
    TrailDesc td = {};
    td.lifetime = 2.0f;
    td.fade_with_age = 1;
    td.fade_start = 0.5f;
    td.subdivisions = 2;
    const TrailHandle h = straight(td, -1.0f, 1.0f);
    const f32 near_end[3] = {1.005f, 0, 0};
    trail_add_position(sys, h, near_end);  // too near to store: the head alone moves
    trail_frames(1, 1.5f);
    const Trail* t = trail_get(sys, h);
    ASSERT_EQ(t->point_count, 3u);
    ASSERT_EQ(t->vertex_count, 7u);  // two stored intervals and the head's
    EXPECT_NEAR(sys->cpu_samples[t->sample_base].color[3], 0.5f, 1e-5f);
    EXPECT_NEAR(sys->cpu_samples[t->sample_base + 6].color[3], 1.0f, 1e-3f);
    EXPECT_NEAR(sys->cpu_samples[t->sample_base + 6].position[0], 1.005f, 1e-5f);
    TrailDesc loop = {};
    loop.looped = 1;
    loop.subdivisions = 2;
    const TrailHandle l = trail_create(sys, &loop);
    const f32 square[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (const f32* p : square) trail_add_position(sys, l, p);
    trail_cut(sys, l);
    trail_frames(1);
    const Trail* lt = trail_get(sys, l);
    ASSERT_EQ(lt->vertex_count, 9u);  // four sides of two
    const f32* end = sys->cpu_samples[lt->sample_base + 8].position;
    EXPECT_NEAR(fabsf(end[0]) + fabsf(end[1]), 0.0f, 1e-5f);
}

TEST_F(TrailDrawTest, upload_reaches_the_highest_slice_in_use) {
    TrailDesc td = {};
    const TrailHandle a = straight(td, -2.0f, 2.0f);
    const TrailHandle gone = straight(td, -2.0f, 2.0f, 1.0f);
    const TrailHandle c = straight(td, -2.0f, 2.0f, -1.0f);
    trail_destroy(sys, gone);
    EXPECT_EQ(trail_get(sys, c)->sample_base, 512u);
    trail_frames(2);
    const u32 count = trail_get(sys, c)->vertex_count;
    ASSERT_GT(count, 1u);
    EXPECT_GT(trail_get(sys, a)->vertex_count, 1u);
    EXPECT_EQ(trail_system_upload_records(sys), 2u * 256u + count);
    EXPECT_EQ(trail_has_work(sys), 1);
    trail_clear(sys, a);
    trail_clear(sys, c);
    trail_frames(1);
    EXPECT_EQ(trail_has_work(sys), 0);
    EXPECT_EQ(trail_system_upload_records(sys), 0u);
}

}  // namespace

namespace {

TrailSystem* g_lane_sys;
const Camera* g_lane_cam;

// The same trails built on one lane and on four: each lane builds its own share of the trails,
// and the records and counts are those of one lane, uploaded once.
TEST_F(TrailDrawTest, update_over_four_lanes_builds_what_one_lane_builds) {
    TrailDesc td = {};
    TrailHandle h[4];
    for (u32 i = 0; i < 4; i++) {
        td.twist = 0.25f * (f32)i;
        h[i] = straight(td, -3.0f, 3.0f, (f32)i - 1.5f);
    }
    trail_frames(1);
    std::vector<TrailSample> one(sys->cpu_samples, sys->cpu_samples + 1024);
    u32 counts[4];
    for (u32 i = 0; i < 4; i++) counts[i] = trail_get(sys, h[i])->vertex_count;
    // The first frame's build again, from nothing.
    for (u32 i = 0; i < 4; i++) trail_get(sys, h[i])->frame_valid = 0;
    memset(sys->cpu_samples, 0, 1024 * sizeof(TrailSample));
    g_lane_sys = sys;
    g_lane_cam = &cam;
    gpu_begin_frame();
    LanePlan plan = {};
    plan.lanes = plan.threads = 4;
    mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32) { trail_system_update(g_lane_sys, g_lane_cam); });
    gpu_end_frame();
    gpu_wait_idle();
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(trail_get(sys, h[i])->vertex_count, counts[i]) << i;
    EXPECT_EQ(memcmp(one.data(), sys->cpu_samples, 1024 * sizeof(TrailSample)), 0);
    EXPECT_EQ(trail_system_upload_records(sys), 3u * 256u + counts[3]);
}

}  // namespace

namespace {

// A renderer drawing two views draws each trail into both through the multiview twin.
struct TrailStereoDrawTest : TrailDrawTest {
    Camera pair[2] = {};
    void SetUp() override {
        views = 2;
        TrailDrawTest::SetUp();
        stereo_test_eyes(pair, kSide);
        eyes = pair;
    }
};

TEST_F(TrailStereoDrawTest, both_views_show_the_ribbon) {
    TrailDesc td = {};
    td.width = 1.0f;
    const f32 red[4] = {1, 0, 0, 1};
    memcpy(td.color, red, sizeof red);
    straight(td, -4.0f, 4.0f);
    trail_frames(3);
    for (u32 v = 0; v < 2; v++) {
        const std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4, v);
        f32 s[2];
        const f32 centre[3] = {0, 0, 0};
        project_to_screen(pair[v].view_proj, centre, (f32)kSide, (f32)kSide, s);
        const f32* p = &px[((u32)s[1] * kSide + kSide / 2) * 4];
        EXPECT_NEAR(p[0], 1.0f, 2.0f / 255.0f) << v;
        EXPECT_NEAR(p[1], 0.0f, 2.0f / 255.0f) << v;
        const f32* corner = &px[(1 * kSide + 1) * 4];
        EXPECT_NEAR(corner[0], 0.0f, 2.0f / 255.0f) << v;
    }
}

}  // namespace
