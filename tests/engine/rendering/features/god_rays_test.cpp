// The "qv_god_rays" feature: the sun's screen position, fade, sample counts and defaults against
// their rules, and on lavapipe with validation whole frames: no rays with the sun behind the
// camera or covered, rays symmetric about a centred sun between symmetric occluders, and the
// composite adding them.
#include "engine/rendering/features/god_rays.h"

#include <math.h>
#include <string.h>

#include <thread>
#include <vector>

#include "../instances_test_util.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"

namespace {

// A view-projection that is the identity but for w = -z (a camera looking down -z).
void looking_down_minus_z(f32 m[16]) {
    memset(m, 0, 16 * sizeof(f32));
    m[0] = m[5] = 1.0f;
    m[11] = -1.0f;
}

}  // namespace

TEST(GodRaysMath, the_sun_fades_at_the_edge_and_behind_the_camera_and_samples_follow_the_quality) {
    f32 vp[16];
    looking_down_minus_z(vp);
    const struct {
        f32 toward[3];
        u32 visible;
        f32 u, v, fade;
    } cases[] = {
        {{0.0f, 0.0f, -1.0f}, 1, 0.5f, 0.5f, 1.0f},      // straight ahead
        {{0.0f, 0.0f, 1.0f}, 0, 0.0f, 0.0f, 0.0f},       // behind: w < 0
        {{1.0f, 0.0f, 0.0f}, 0, 0.0f, 0.0f, 0.0f},       // beside: w = 0
        {{0.55f, 0.0f, -0.5f}, 1, 1.05f, 0.5f, 1.0f},    // x / w = 1.1: where the edge fade begins
        {{1.45f, 0.0f, -1.0f}, 1, 1.225f, 0.5f, 0.5f},   // x / w = 1.45: half way through it
        {{0.9f, 0.0f, -0.5f}, 0, 1.4f, 0.5f, 0.0f},      // x / w = 1.8: faded out
        {{0.0f, 0.5f, -0.5f}, 1, 0.5f, 0.0f, 1.0f},      // y up is v 0
        {{0.0f, 0.0f, -0.1f}, 1, 0.5f, 0.5f, 0.15625f},  // w = 0.1: near the camera's side plane
    };
    for (const auto& c : cases) {
        GodRaysSun s = god_rays_sun_on_screen(vp, c.toward);
        EXPECT_EQ(s.visible, c.visible) << c.toward[0] << " " << c.toward[1] << " " << c.toward[2];
        if (!c.visible) continue;
        EXPECT_NEAR(s.u, c.u, 1e-5f);
        EXPECT_NEAR(s.v, c.v, 1e-5f);
        EXPECT_NEAR(s.fade, c.fade, 2e-3f);
    }
    const struct {
        u32 samples, divisor, want;
    } counts[] = {{0, 2, 16},  {0, 1, 32}, {16, 2, 8},    {10, 2, 8},    {40, 2, 20},
                  {64, 1, 64}, {3, 0, 8},  {256, 1, 256}, {600, 2, 256}, {0xFFFFFFFFu, 1, 256}};
    for (const auto& c : counts) EXPECT_EQ(god_rays_samples(c.samples, c.divisor), c.want) << c.samples;
    f32 proj[16] = {};
    proj[10] = 0.0f, proj[11] = -1.0f, proj[14] = 0.1f;  // reversed infinite: depth = near / distance
    EXPECT_FLOAT_EQ(god_rays_sky_depth(proj, 0.0f), 1e-5f);
    EXPECT_FLOAT_EQ(god_rays_sky_depth(proj, 50.0f), 0.002f);
    EXPECT_FLOAT_EQ(god_rays_sky_depth(proj, 1e9f), 1e-5f);
}

TEST(GodRaysDeathTest, the_front_end_asserts_the_main_thread) {
    TestMainThread main;
    EXPECT_DEATH(
        {
            std::thread t([] { renderer_god_rays_add(nullptr, nullptr, nullptr); });
            t.join();
        },
        "assert triggered: renderer_god_rays_add: main thread only");
}

namespace {

struct GodRaysFeatureTest : DrawnSceneFixture {
    GodRaysState* s = nullptr;
    MaterialHandle grey = 0;
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        // The sky behind everything: a bright clear colour.
        clear_srgb[0] = clear_srgb[1] = clear_srgb[2] = 0.9f;
        clear_srgb[3] = 1.0f;
        ASSERT_NE(renderer_god_rays_add(r, &r->allocator, nullptr), 0u);
        s = renderer_god_rays_state(r);
        ASSERT_NE(s, nullptr);
        for (GpuPipeline p : s->pipelines) ASSERT_TRUE(renderer_test_wait_ready(p));
        grey = flat("god_rays_grey", {0.1f, 0.1f, 0.1f, 1.0f}, 0);
    }
    void sun(f32 x, f32 y, f32 z) {
        RendererDirectionalLight l = {{-x, -y, -z}, {1, 1, 1}, 1.0f, 0, 1, 0, 0, 0};
        renderer_set_directional_lights(r, &l, 1);
    }
    GodRaysInput input() {
        GodRaysInput in;
        memcpy(&in, r->lighting + 1280, sizeof in);
        return in;
    }
    // Target a's rgba, w x h.
    std::vector<f32> rays(u32* w, u32* h) {
        *w = (kSide + s->downsample - 1) / s->downsample;
        *h = *w;
        return renderer_test_read_halves(gpu_get_render_target_color(s->target_a, 0), *w * *h * 4);
    }
};

}  // namespace

TEST_F(GodRaysFeatureTest, no_rays_with_the_sun_behind_the_camera_or_covered) {
    EXPECT_EQ(renderer_god_rays_params(r).clamp_max, 12.0f);
    sun(0.0f, 0.0f, 1.0f);  // behind the camera at z = 4 looking down -z
    run_frames(2);
    EXPECT_EQ(s->runs, 0u);
    GodRaysInput in = input();
    EXPECT_EQ(in.intensity, 0.0f);
    EXPECT_EQ(in.rays_idx, -1);

    // Ahead, in open sky: the rays run and are lit.
    sun(0.0f, 0.0f, -1.0f);
    run_frames(2);
    EXPECT_EQ(s->runs, 2u);
    in = input();
    EXPECT_EQ(in.intensity, 1.0f);
    EXPECT_EQ(in.rays_idx, (i32)gpu_get_descriptor_index(gpu_get_render_target_color(s->target_a, 0)));
    u32 w, h;
    std::vector<f32> open = rays(&w, &h);
    f32 centre = open[((h / 2) * w + w / 2) * 4];
    EXPECT_GT(centre, 0.05f);
    // The composite adds them to the sky (the four texels around the centre are equal).
    std::vector<f32> out = frames(1);
    f32 sky = renderer_test_srgb_linear(0.9f);
    EXPECT_NEAR(out[(kSide / 2 * kSide + kSide / 2) * 4], sky + centre, 0.02f * centre + 3.0f / 255.0f);

    // A wall over the whole view: the passes run, and nothing comes through.
    place(box(-50.0f, 50.0f, true), grey, 0.0f, 0.0f, -10.0f);
    run_frames(2);
    std::vector<f32> covered = rays(&w, &h);
    f32 most = 0.0f;
    for (size_t i = 0; i < covered.size(); i += 4)
        for (u32 c = 0; c < 3; c++) most = fmaxf(most, covered[i + c]);
    EXPECT_EQ(most, 0.0f);
}

TEST_F(GodRaysFeatureTest, rays_are_symmetric_about_a_centred_sun_between_symmetric_occluders) {
    sun(0.0f, 0.0f, -1.0f);
    // Four posts at the corners of a square around the view's centre, the sun open between them.
    u64 post = box(-0.25f, 0.25f);
    for (f32 x : {-0.9f, 0.9f})
        for (f32 y : {-0.9f, 0.9f}) place(post, grey, x, y, 0.0f);
    run_frames(3);
    ASSERT_GE(s->runs, 1u);
    u32 w, h;
    std::vector<f32> px = rays(&w, &h);
    auto at = [&](u32 x, u32 y) { return px[(y * w + x) * 4]; };
    f32 lo = 1e30f, hi = 0.0f, worst = 0.0f;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            f32 v = at(x, y);
            lo = fminf(lo, v), hi = fmaxf(hi, v);
            const f32 mirrors[3] = {at(w - 1 - x, y), at(x, h - 1 - y), at(y, x)};
            for (f32 m : mirrors) worst = fmaxf(worst, fabsf(v - m));
        }
    EXPECT_GT(hi, 0.05f);
    EXPECT_GT(hi - lo, 0.05f) << "the posts shade the rays";
    EXPECT_LT(worst, 2e-3f * hi + 1e-4f) << "largest difference from a mirrored pixel";
}
