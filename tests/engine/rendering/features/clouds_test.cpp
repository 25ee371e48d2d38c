// The "qv_clouds" feature: its CPU model against the formulas written out here (defaults and the
// `_QvClouds` block, layer gaps, the beer shadow map's splits and cascade index, the sub-pixel
// order, phase functions, a layer's optical depth, quality modes, shadow snapping), and whole
// renderer frames on lavapipe with validation: the ground under a cloud slab is darkened by the
// slab's optical depth and the ground beside it is not, with and without the march; a still view
// settles to a fixed image over 16 marches and starts again from its blocks after a camera cut.
#include "engine/rendering/features/clouds.h"

#include <math.h>
#include <string.h>

#include <functional>
#include <vector>

#include "../instances_test_util.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/particle_system_gpu.h"
#include "engine/rendering/render_index.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"

namespace {

// ---- The CPU model ----

TEST(CloudsModelTest, defaults_give_the_layer_block_and_the_empty_interval) {
    CloudsParams p;
    clouds_params_default(&p);
    CloudsFrameInputs in = {};
    in.sun_direction[1] = 1.0f;
    in.bottom_radius_m = 6360000.0f;
    in.camera_absolute[0] = 12.5;
    in.camera_absolute[1] = -40.0;  // below the ground: the height is held at 1
    in.projection_y = 2.0f;
    in.view_height = 270;
    in.time = 10.0f;
    p.wind[0] = 5.0f;
    CloudsUniforms u;
    clouds_uniforms_build(&p, &in, &u);
    const f32 lo[4] = {750, 1000, 7500, 0}, hi[4] = {1400, 2200, 8000, 0}, mask[4] = {1, 1, 0, 0};
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(u.min_layer_heights[i], lo[i]);
        EXPECT_EQ(u.max_layer_heights[i], hi[i]);
        EXPECT_EQ(u.shadow_layer_mask[i], mask[i]);
    }
    EXPECT_EQ(u.density_scales[3], 0.0f) << "layer 3 is off";
    EXPECT_EQ(u.min_height, 750.0f);
    EXPECT_EQ(u.max_height, 8000.0f);
    EXPECT_EQ(u.min_interval_heights[0], 2200.0f);
    EXPECT_EQ(u.max_interval_heights[0], 7500.0f);
    EXPECT_EQ(u.min_interval_heights[1], 0.0f);
    EXPECT_EQ(u.camera[1], 1.0f + 6360000.0f);
    EXPECT_EQ(u.camera[0], 12.5f);
    EXPECT_FLOAT_EQ(u.pixel_angle, 2.0f / (270.0f * 2.0f));
    in.projection_y = -2.0f;  // the flipped projection of a y-up clip space: the same pixel
    CloudsUniforms flipped;
    clouds_uniforms_build(&p, &in, &flipped);
    EXPECT_FLOAT_EQ(flipped.pixel_angle, u.pixel_angle);
    in.projection_y = 2.0f;
    EXPECT_FLOAT_EQ(u.weather_offset[0], 5.0f * (-10.0f / 100000.0f));
    EXPECT_FLOAT_EQ(u.shape_repeat[0], 3.0f / 10000.0f);
    EXPECT_EQ(u.scatter_anisotropy[3], 0.0f);
    EXPECT_EQ(u.weather_texels, 512.0f);
    EXPECT_EQ(p.shape_tile_size, 3333.3333f);
    EXPECT_EQ(p.shape_detail_tile_size, 166.66667f);
}

TEST(CloudsModelTest, gaps_sort_and_merge_the_active_layers) {
    struct Case {
        f32 spans[4][2];  // altitude, height
        u32 gaps;
        f32 lo[3], hi[3];
    } cases[] = {
        {{{5000, 100}, {100, 100}, {0, 0}, {2000, 500}}, 2, {200, 2500, 0}, {2000, 5000, 0}},
        {{{100, 1000}, {500, 200}, {1200, 100}, {0, -1}}, 1, {1100, 0, 0}, {1200, 0, 0}},  // overlap merged
        {{{100, 100}, {300, 100}, {500, 100}, {700, 100}}, 3, {200, 400, 600}, {300, 500, 700}},
        {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        CloudsParams p;
        clouds_params_default(&p);
        for (u32 i = 0; i < 4; i++) p.layers[i].altitude = c.spans[i][0], p.layers[i].height = c.spans[i][1];
        f32 lo[3], hi[3];
        ASSERT_EQ(clouds_layer_gaps(&p, lo, hi), c.gaps);
        for (u32 i = 0; i < 3; i++) {
            EXPECT_EQ(lo[i], c.lo[i]) << i;
            EXPECT_EQ(hi[i], c.hi[i]) << i;
        }
    }
    CloudsParams none;
    clouds_params_default(&none);
    for (CloudLayerParams& l : none.layers) l.height = 0.0f;
    f32 b = 1, t = 1;
    clouds_layer_extent(&none, 0, &b, &t);
    EXPECT_EQ(b, 0.0f);
    EXPECT_EQ(t, 0.0f);
}

TEST(CloudsModelTest, the_sub_pixel_order_visits_every_pixel_of_a_block_once_in_16_frames) {
    u32 seen = 0;
    for (u32 f = 0; f < 16; f++) {
        i32 x, y;
        clouds_sub_pixel(f + 32, &x, &y);  // the order repeats every 16 frames
        u32 b0 = f & 1, b1 = (f >> 1) & 1, b2 = (f >> 2) & 1, b3 = (f >> 3) & 1;
        EXPECT_EQ(x, (i32)(((b0 ^ b1) << 1) | (b2 ^ b3))) << f;
        EXPECT_EQ(y, (i32)((b0 << 1) | b2)) << f;
        ASSERT_TRUE(x >= 0 && x < 4 && y >= 0 && y < 4);
        seen |= 1u << (y * 4 + x);
    }
    EXPECT_EQ(seen, 0xFFFFu);
}

TEST(CloudsModelTest, splits_follow_the_blend_and_the_cascade_index_saturates) {
    for (u32 n : {2u, 3u}) {
        f32 s[4];
        clouds_bsm_splits(0.5f, 50000.0f, n, s);
        for (u32 k = 1; k <= n; k++) {
            f64 lin = 0.5 + (50000.0 - 0.5) * k / n, lg = 0.5 * pow(50000.0 / 0.5, (f64)k / n);
            EXPECT_NEAR(s[k - 1], lin + 0.6 * (lg - lin), 1e-3 * s[k - 1]) << n << " " << k;
        }
        EXPECT_EQ(s[n - 1], 50000.0f * 1.0f) << "the last split is the far plane";
    }
    f32 s[4];
    clouds_bsm_splits(0.5f, 50000.0f, 3, s);
    struct {
        f32 depth;
        u32 cascade;
    } cases[] = {{0.0f, 0},       {s[0], 0},  {s[0] * 1.01f, 1}, {s[1] * 1.01f, 2}, {1e30f, 2},
                 {INFINITY, 2},   {NAN, 0},   {-INFINITY, 0},    {-5.0f, 0}};
    for (auto& c : cases) EXPECT_EQ(clouds_bsm_cascade_of(s, 3, c.depth), c.cascade) << c.depth;
    // The shared conversion: NaN and anything at or below 0 give 0, anything past the end the last.
    struct {
        f32 v;
        u32 count, want;
    } index[] = {{NAN, 8, 0},  {-1.0f, 8, 0},  {0.99f, 8, 0},  {1.0f, 8, 1}, {6.5f, 8, 6},
                 {7.0f, 8, 7}, {1e20f, 8, 7}, {INFINITY, 8, 7}, {3.0f, 0, 0}, {5e9f, 32, 31}};
    for (auto& c : index) EXPECT_EQ(render_index_saturate(c.v, c.count), c.want) << c.v << " of " << c.count;
}

f64 hg(f64 g, f64 c) {
    return (1 - g * g) * 0.07957747 / fmax(pow(1 + g * g - 2 * g * c, 1.5), 1e-7);
}

TEST(CloudsModelTest, phase_functions_match_their_formulas) {
    const f32 a[3] = {0.7f, -0.2f, 0.5f};
    for (f32 c : {-1.0f, -0.3f, 0.0f, 0.5f, 0.99f, 1.0f}) {
        // Near g = 1 and cos = 1 the f32 denominator loses digits to the cancellation.
        for (f32 g : {0.0f, 0.7f, -0.2f, 0.999f})
            EXPECT_NEAR(clouds_phase_hg(g, c), hg(g, c), (g > 0.99f ? 1e-4 : 1e-5) * hg(g, c)) << g;
        for (f32 s : {1.0f, 0.5f}) {
            f64 want = 0.5 * hg(s * -0.2, c) + 0.5 * hg(s * 0.7, c);
            EXPECT_NEAR(clouds_dual_lobe_phase(a, s, c), want, 1e-5 * want);
        }
        for (f32 depth : {0.0f, 0.3f, 4.0f}) {
            f64 want = 0;
            for (u32 k = 0; k < 8; k++) {
                f64 f = pow(0.5, k);
                want += f * (0.5 * hg(f * -0.2, c) + 0.5 * hg(f * 0.7, c)) * exp(-f * depth);
            }
            EXPECT_NEAR(clouds_multi_scatter_phase(a, 8, depth, c), want, 1e-5 * want) << c << " " << depth;
        }
    }
    // g = 0 is isotropic: 1 / (4 pi) everywhere.
    EXPECT_NEAR(clouds_phase_hg(0.0f, 0.3f), 1.0 / (4 * 3.14159265358979), 1e-7);
    EXPECT_EQ(clouds_multi_scatter_phase(a, 0, 0.0f, 0.5f), 0.0f);
}

TEST(CloudsModelTest, a_layers_optical_depth_is_its_profile_integrated_through_it) {
    CloudsParams p;
    clouds_params_default(&p);
    p.scattering_coefficient = 0.8f;
    p.absorption_coefficient = 0.2f;
    struct {
        CloudDensityProfile profile;
        f32 sun_y;
    } cases[] = {{{0, 0, 0.75f, 0.25f}, 1.0f}, {{0.5f, -2.0f, 0.1f, 0.0f}, 0.5f}, {{1, 0, 0, 0}, 0.01f}};
    for (auto& c : cases) {
        p.layers[1].density_profile = c.profile;
        // A fine midpoint integral of the profile over the layer's height along the ray.
        const CloudLayerParams& l = p.layers[1];
        f64 sum = 0;
        const u32 n = 20000;
        for (u32 i = 0; i < n; i++) sum += clouds_profile_density(&l, (i + 0.5f) / n) / n;
        f64 want = 1.0 * sum * 0.7 * l.height / fmax(c.sun_y, 0.05);
        EXPECT_NEAR(clouds_layer_optical_depth(&p, 1, 0.7f, c.sun_y), want, 1e-4 * want);
    }
    EXPECT_EQ(clouds_layer_optical_depth(&p, 3, 1.0f, 1.0f), 0.0f) << "an off layer casts nothing";
}

TEST(CloudsModelTest, quality_modes_settings_and_snapping) {
    struct {
        u32 override_mode, quality, mode, level, shadow;
    } cases[] = {{0, RENDERER_QUALITY_LOW, 1, 2, 512},   {0, RENDERER_QUALITY_MEDIUM, 1, 2, 512},
                 {0, RENDERER_QUALITY_HIGH, 4, 2, 512},  {0, RENDERER_QUALITY_ULTRA, 5, 3, 512},
                 {0, RENDERER_QUALITY_COUNT, 5, 3, 512}, {2, RENDERER_QUALITY_HIGH, 2, 0, 256},
                 {3, RENDERER_QUALITY_LOW, 3, 1, 256}};
    for (auto& c : cases) {
        u32 m = clouds_quality_mode(c.override_mode, c.quality);
        EXPECT_EQ(m, c.mode);
        EXPECT_EQ(clouds_mode_settings_level(m), c.level);
        EXPECT_EQ(clouds_mode_shadow_resolution(m), c.shadow);
    }
    CloudMarchSettings ultra = clouds_march_settings(3), low = clouds_march_settings(0);
    EXPECT_EQ(ultra.min_step, 10.0f);
    EXPECT_EQ(ultra.bsm_size, 1024u);
    EXPECT_EQ(ultra.bsm_cascade_count, 3u);
    EXPECT_EQ(low.bsm_cascade_count, 2u);
    EXPECT_EQ(low.max_iterations, 200u);
    EXPECT_EQ(low.min_transmittance, 0.1f);
    EXPECT_EQ(clouds_shadow_snap(10000.0, 512), 9984.0f);
    EXPECT_EQ(clouds_shadow_snap(-1.0, 512), -32.0f);
    EXPECT_EQ(clouds_shadow_snap(1e9 + 70.0, 256), (f32)(floor((1e9 + 70.0) / 64.0) * 64.0));
}

// ---- Whole frames ----

// A 1200-unit ground (the top of a grey cube at y = 0) under a camera looking down from 500 units,
// the sun straight overhead, no ambient, and the clouds feature with one layer of constant shape.
struct CloudsFrameTest : DrawnSceneFixture {
    VolumetricClouds* c = nullptr;
    CloudsParams params;
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        clouds_params_default(&params);
        params.layers[0] = clouds_layer_make(750.0f, 650.0f, 0.001f, 0.0f, 0.0f, 0.6f, 1);
        for (u32 i = 1; i < 4; i++) params.layers[i].height = 0.0f;
        params.coverage = 1.0f;
        params.weather_tile_size = 2048.0f;  // one weather texel is 4 units
        ASSERT_NE(renderer_clouds_add(r, &r->allocator, &params), 0u);
        c = renderer_clouds_state(r);
        ASSERT_NE(c, nullptr);
    }
    void wait_compiled(GpuComputePipeline p) {
        for (u32 i = 0; i < 60000 && gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
        ASSERT_EQ(gpu_compute_pipeline_status(p), (u32)GPU_PIPELINE_READY);
    }
    void wait_all() {
        for (GpuComputePipeline p : c->noise.pipelines) wait_compiled(p);
        if (c->march.march)
            for (GpuComputePipeline p : {c->march.march, c->march.bsm_pipeline, c->march.resolve}) wait_compiled(p);
    }
    void sun_overhead() {
        RendererDirectionalLight l = {};
        l.direction[1] = -1.0f;
        l.color[0] = l.color[1] = l.color[2] = 1.0f;
        l.intensity = instances_test_light_intensity(r, 1.0f);
        renderer_set_directional_lights(r, &l, 1);
    }
    // Frames with the weather map's mip 0 replaced by `weather` (when given) before each.
    void frames(u32 n, const std::vector<u8>* weather) {
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        for (u32 i = 0; i < n; i++) {
            gpu_begin_frame();
            if (weather) gpu_update_texture_region(c->noise.weather, 0, 0, 512, 512, weather->data());
            renderer_update(r, &begin);
            gpu_end_frame();
        }
        gpu_wait_idle();
    }
};

// The slab covers x in [-1024, 0) of each 2048-unit tile: weather texels 256..511 across u.
std::vector<u8> slab_weather() {
    std::vector<u8> w(512 * 512 * 4, 0);
    for (u32 y = 0; y < 512; y++)
        for (u32 x = 256; x < 512; x++) w[(y * 512 + x) * 4] = 255;
    return w;
}

TEST_F(CloudsFrameTest, the_cloud_shadow_darkens_the_ground_under_a_slab_by_its_optical_depth_and_not_beside_it) {
    CameraDesc cd = {{0.0f, 500.0f, 0.01f}, {0.0f, 0.0f, 0.0f}, {}, 0, 60.0f};
    camera_init(&cam, &cd);
    camera_update(&cam, kSide, kSide);
    instances_test_set_ambient(r, 0.0f, 0.0f);
    MaterialHandle grey = flat("cloud_ground", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
    place(box(-600.0f, 600.0f), grey, 0.0f, -600.0f, 0.0f);
    sun_overhead();
    const f32 tau = clouds_layer_optical_depth(&params, 0, 1.0f, 1.0f);
    ASSERT_NEAR(tau, 0.001f * 0.625f * 650.0f, 1e-6f);
    const std::vector<u8> weather = slab_weather();
    // Mode 1: no march, the columns in closed form; mode 2: the march's settings, 32 steps up
    // each column through the noise functions (no noise at shape amounts 0).
    for (u32 mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        renderer_clouds_set_quality(r, mode);
        ASSERT_EQ(c->marching, mode != 1 ? 1u : 0u);
        ASSERT_EQ(c->noise.shadow_resolution, mode == 2 ? 256u : 512u);
        wait_all();
        frames(2, nullptr);
        ASSERT_EQ(c->noise.generated, 1u);
        frames(2, &weather);
        std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4);
        // The camera looks straight down with -z up on screen: image x runs along world x.
        f64 under = 0, beside = 0;
        u32 nu = 0, nb = 0;
        for (u32 y = 8; y < kSide - 8; y++)
            for (u32 x = 0; x < kSide; x++) {
                Vec3 o, d;
                camera_screen_ray(&cam, x + 0.5f, y + 0.5f, (f32)kSide, (f32)kSide, &o, &d);
                f32 gx = o.x - o.y / d.y * d.x;
                f32 v = px[(y * kSide + x) * 4 + 1];
                if (gx < -100.0f && gx > -250.0f) under += v, nu++;
                if (gx > 100.0f && gx < 250.0f) beside += v, nb++;
            }
        ASSERT_GT(nu, 100u);
        ASSERT_GT(nb, 100u);
        under /= nu, beside /= nb;
        EXPECT_GT(beside, 0.05);
        EXPECT_NEAR(under / beside, exp(-tau), 0.03) << "under " << under << " beside " << beside;
        if (mode == 2) {
            // The clouds' own beer shadow map holds the slab's column above x = -500 and nothing
            // above x = +500 (cascade 0, around the camera).
            const CloudsBsmCascades& k = c->march.cascades;
            ASSERT_EQ(k.count, 2u);
            const u32 size = c->march.cascade_size;
            std::vector<u16> half(size * k.count * size * 4);
            ASSERT_NE(gpu_read_texture(c->march.bsm, 0, 0, half.data(), (u32)half.size() * 2), 0u);
            for (f32 wx : {-500.0f, 500.0f}) {
                const f32 rel[3] = {wx - cam.pos[0], 1000.0f - cam.pos[1], -cam.pos[2]};
                const f32* m = k.light_view_proj[0];
                f32 cx = m[0] * rel[0] + m[4] * rel[1] + m[8] * rel[2] + m[12];
                f32 cy = m[1] * rel[0] + m[5] * rel[1] + m[9] * rel[2] + m[13];
                u32 tx = (u32)((cx * 0.5f + 0.5f) * size), ty = (u32)((cy * 0.5f + 0.5f) * size);
                ASSERT_LT(tx, size);
                ASSERT_LT(ty, size);
                f32 depth = mesh_half_to_float(half[(ty * size * k.count + tx) * 4 + 2]);
                if (wx < 0.0f)
                    EXPECT_NEAR(depth, tau, 0.05f * tau);
                else
                    EXPECT_EQ(depth, 0.0f);
            }
        }
        // Beside the slab the ground is as bright as with no clouds at all.
        renderer_clouds_set_enabled(r, 0);
        frames(2, nullptr);
        std::vector<f32> clear = read_half_texels(gpu_get_render_target_color(output, 0), 4);
        renderer_clouds_set_enabled(r, 1);
        f64 clear_beside = 0, clear_under = 0;
        for (u32 y = 8; y < kSide - 8; y++)
            for (u32 x = 0; x < kSide; x++) {
                Vec3 o, d;
                camera_screen_ray(&cam, x + 0.5f, y + 0.5f, (f32)kSide, (f32)kSide, &o, &d);
                f32 gx = o.x - o.y / d.y * d.x;
                if (gx > 100.0f && gx < 250.0f) clear_beside += clear[(y * kSide + x) * 4 + 1];
                if (gx < -100.0f && gx > -250.0f) clear_under += clear[(y * kSide + x) * 4 + 1];
            }
        EXPECT_NEAR(clear_beside / nb, beside, 0.01 * beside);
        // Switched off, the clouds' part of the lighting says so and nothing is shadowed.
        EXPECT_NEAR(clear_under / nu, beside, 0.02 * beside);
    }
}

TEST_F(CloudsFrameTest, a_still_view_settles_over_16_marches_and_a_camera_cut_starts_again) {
    // From the ground looking up at default clouds, the sun high in the east.
    CloudsParams p;
    clouds_params_default(&p);
    p.coverage = 0.6f;
    renderer_clouds_set_params(r, &p);
    CameraDesc cd = {{0.0f, 2.0f, 0.0f}, {0.0f, 100.0f, -60.0f}, {}, 0, 70.0f};
    camera_init(&cam, &cd);
    camera_update(&cam, kSide, kSide);
    RendererDirectionalLight l = {};
    l.direction[0] = -0.5f, l.direction[1] = -0.8f;
    l.color[0] = l.color[1] = l.color[2] = 1.0f;
    l.intensity = instances_test_light_intensity(r, 3.0f);
    renderer_set_directional_lights(r, &l, 1);
    renderer_clouds_set_quality(r, 2);
    ASSERT_NE(c->march.march, 0u);
    wait_all();
    frames(1, nullptr);
    ASSERT_EQ(c->noise.generated, 1u);
    ASSERT_EQ(c->march.width, kSide);
    // The first march has no history: every 4 x 4 block is its one sample.
    u32 marched = c->march.marches;
    ASSERT_GE(marched, 1u);
    GpuTexture out = renderer_clouds_texture(r);
    renderer_camera_cut(r);
    frames(1, nullptr);
    std::vector<f32> first = read_half_texels(out, 4);
    auto blocky = [](const std::vector<f32>& px) {
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++)
                for (u32 k = 0; k < 4; k++)
                    if (px[(y * kSide + x) * 4 + k] != px[((y / 4 * 4) * kSide + x / 4 * 4) * 4 + k]) return false;
        return true;
    };
    EXPECT_TRUE(blocky(first));
    f64 clouds_seen = 0;
    for (u32 i = 0; i < kSide * kSide; i++) clouds_seen += 1.0 - first[i * 4 + 3];
    ASSERT_GT(clouds_seen, 20.0) << "the view must hold clouds";
    // 16 marches visit every pixel; after them the image holds still.
    frames(16, nullptr);
    std::vector<f32> settled = read_half_texels(out, 4);
    EXPECT_FALSE(blocky(settled));
    for (f32 v : settled) ASSERT_TRUE(std::isfinite(v));
    frames(7, nullptr);
    EXPECT_EQ(read_half_texels(out, 4), settled);
    // A camera cut drops the history: blocks again, then the same still image 16 marches later.
    renderer_camera_cut(r);
    EXPECT_EQ(c->march.history_valid, 0u);
    frames(1, nullptr);
    EXPECT_TRUE(blocky(read_half_texels(out, 4)));
    frames(16, nullptr);
    EXPECT_EQ(read_half_texels(out, 4), settled);
}

// Both shadow maps are functions of their blocks and the noise: a frame that would write what
// they hold keeps them, and any input either map reads draws it again.
TEST_F(CloudsFrameTest, the_shadow_maps_are_drawn_again_exactly_when_what_they_read_changes) {
    CameraDesc cd = {{0.0f, 500.0f, 0.01f}, {0.0f, 0.0f, 0.0f}, {}, 0, 60.0f};
    camera_init(&cam, &cd);
    camera_update(&cam, kSide, kSide);
    sun_overhead();
    renderer_clouds_set_quality(r, 2);  // 256-texel cloud shadow map (64 units a texel), 2 cascades
    wait_all();
    frames(2, nullptr);
    ASSERT_EQ(c->noise.generated, 1u);
    ASSERT_GE(c->march.bsm_passes, 1u);
    const std::vector<u8> weather = slab_weather();
    auto move_camera = [&](f32 x) {
        CameraDesc moved = cd;
        moved.position[0] = moved.target[0] = x;
        camera_init(&cam, &moved);
        camera_update(&cam, kSide, kSide);
    };
    auto set_light = [&](f32 tilt, f32 strength) {
        RendererDirectionalLight l = {};
        l.direction[0] = tilt, l.direction[1] = -1.0f;
        l.color[0] = l.color[1] = l.color[2] = 1.0f;
        l.intensity = instances_test_light_intensity(r, strength);
        renderer_set_directional_lights(r, &l, 1);
    };
    struct Step {
        const char* change;
        std::function<void()> apply;
        bool weather_written, cloud_shadow_drawn, beer_shadow_drawn;
    } steps[] = {
        {"nothing", [] {}, false, false, false},
        {"the light twice as bright", [&] { set_light(0.0f, 2.0f); }, false, false, false},
        {"the camera 10 units along x, inside a cloud shadow texel", [&] { move_camera(10.0f); }, false, false, true},
        {"the camera across cloud shadow texels", [&] { move_camera(200.0f); }, false, true, true},
        {"nothing again", [] {}, false, false, false},
        {"the sun tilted", [&] { set_light(0.3f, 2.0f); }, false, true, true},
        {"the weather map written", [] {}, true, true, true},
        {"the coverage lowered",
         [&] {
             params.coverage = 0.7f;
             renderer_clouds_set_params(r, &params);
         },
         false, true, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.change);
        s.apply();
        const u32 shadow = c->noise.shadow_passes, bsm = c->march.bsm_passes;
        frames(1, s.weather_written ? &weather : nullptr);
        EXPECT_EQ(c->noise.shadow_passes - shadow, s.cloud_shadow_drawn ? 1u : 0u);
        EXPECT_EQ(c->march.bsm_passes - bsm, s.beer_shadow_drawn ? 1u : 0u);
    }
    // A kept map is the map a pass would draw now: drop what it holds and compare.
    std::vector<u16> kept(256 * 256 * 4), drawn(256 * 256 * 4);
    ASSERT_NE(gpu_read_texture(c->noise.shadow, 0, 0, kept.data(), (u32)kept.size() * 2), 0u);
    const u32 before_cut = c->noise.shadow_passes;
    renderer_camera_cut(r);
    frames(1, nullptr);
    ASSERT_EQ(c->noise.shadow_passes, before_cut + 1);
    ASSERT_NE(gpu_read_texture(c->noise.shadow, 0, 0, drawn.data(), (u32)drawn.size() * 2), 0u);
    EXPECT_EQ(kept, drawn);
}

// With the depth pre-pass the clouds march up to the scene's depth, and what lies behind them
// shows them: each pixel is what it was without the clouds, dimmed by their transmittance there,
// plus the light they scatter (both read from the clouds' texture).
struct CloudsOverDepthFrameTest : CloudsFrameTest {
    CloudsOverDepthFrameTest() { depth_prepass = 1; }
    void look_up() {
        CameraDesc cd = {{0.0f, 2.0f, 0.0f}, {0.0f, 100.0f, -30.0f}, {}, 0, 60.0f};
        camera_init(&cam, &cd);
        camera_update(&cam, kSide, kSide);
    }
    void expect_composited() {
        renderer_clouds_set_quality(r, 2);
        wait_all();
        const std::vector<u8> weather = slab_weather();
        frames(24, &weather);  // settled: the resolve holds still
        ASSERT_EQ(c->noise.uniforms.lit_apply, 1);
        const std::vector<f32> seen = read_half_texels(gpu_get_render_target_color(output, 0), 4);
        const std::vector<f32> k = read_half_texels(renderer_clouds_texture(r), 4);
        renderer_clouds_set_enabled(r, 0);
        frames(2, nullptr);
        const std::vector<f32> bare = read_half_texels(gpu_get_render_target_color(output, 0), 4);
        u32 behind = 0, clear = 0;
        for (u32 i = 0; i < kSide * kSide; i++) {
            ASSERT_GT(bare[i * 4 + 1], 0.01f) << "the view is filled at " << i;
            // The scene colour is R11G11B10F: five mantissa bits in blue, so 4 % covers its rounding.
            for (u32 ch = 0; ch < 3; ch++) {
                const f32 want = bare[i * 4 + ch] * k[i * 4 + 3] + k[i * 4 + ch];
                ASSERT_NEAR(seen[i * 4 + ch], want, 0.04f * want + 1e-3f) << "pixel " << i << " channel " << ch;
            }
            if (k[i * 4 + 3] < 0.8f) behind++;
            if (k[i * 4 + 3] > 0.99f) clear++;
        }
        EXPECT_GT(behind, 200u) << "the slab must cover part of the view";
        EXPECT_GT(clear, 100u) << "and leave part of it clear";
    }
};

// A lit ceiling above the layer; no sun, so the cloud shadow leaves it as it is and the clouds
// scatter the ambient light.
TEST_F(CloudsOverDepthFrameTest, surfaces_behind_the_clouds_are_dimmed_by_their_transmittance_and_get_their_light) {
    look_up();
    instances_test_set_ambient(r, 1.0f, 0.5f);
    MaterialHandle grey = flat("cloud_ceiling", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
    place(box(-20000.0f, 20000.0f), grey, 0.0f, 22000.0f, 0.0f);  // its underside at y = 2000
    expect_composited();
}

// A red particle 30 units up the view, its centre seen through the slab: its fog-and-clouds form
// keeps the clouds' transmittance of its light and adds theirs (the clouds' texture holds the
// transmittance, T, in alpha), as a surface behind the clouds gets: red x T + K.rgb where it is
// opaque.
TEST_F(CloudsOverDepthFrameTest, a_particle_takes_the_clouds_transmittance_and_light_in_its_fog_and_clouds_form) {
    look_up();
    instances_test_set_ambient(r, 1.0f, 0.5f);
    MaterialHandle grey = flat("cloud_ceiling", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
    place(box(-20000.0f, 20000.0f), grey, 0.0f, 22000.0f, 0.0f);  // its underside at y = 2000
    ParticleSystemInitDesc sd = {};
    sd.renderer = r;
    ParticleSystem* sys = particle_system_create(&sd);
    ASSERT_NE(particle_system_attach_to_renderer(sys, r), 0u);
    ParticleEmitterDesc ed = {};
    ed.max_particles = 4;
    ed.life = 30;
    ed.size[0] = ed.size[1] = 3;
    ed.drag = 1;
    ed.color[0] = ed.color[3] = 1;
    u64 e = particle_emitter_create(sys, &ed);
    const ParticleMaterial* m = particle_material_get(sys, particle_emitter_get(sys, e)->material);
    for (const ParticleRenderVariant& v : m->gpu->variants) {
        ASSERT_NE(v.pipeline, 0u);
        ASSERT_TRUE(renderer_test_wait_ready(v.pipeline));
    }
    for (GpuComputePipeline p : {m->gpu->programs.sim, sys->gpu->shared.emit, sys->gpu->shared.kickoff,
                                 sys->gpu->shared.cull, sys->gpu->shared.finish}) {
        wait_compiled(p);
    }
    const f32 at[3] = {-12.0f, 28.0f, -9.0f};  // in view; the ray on meets the slab at x < 0
    particle_emitter_burst(sys, e, 1, at, 0);
    renderer_clouds_set_quality(r, 2);
    wait_all();
    const std::vector<u8> weather = slab_weather();
    RendererBeginFrameDesc begin = {};
    begin.camera = &cam;
    ParticleFrameDesc frame = {};
    frame.dt = 0.001f;
    frame.camera = cam;
    for (u32 i = 0; i < 24; i++) {  // settled: the resolve holds still
        gpu_begin_frame();
        gpu_update_texture_region(c->noise.weather, 0, 0, 512, 512, weather.data());
        particle_system_update(sys, &frame);
        renderer_update(r, &begin);
        gpu_end_frame();
    }
    gpu_wait_idle();
    EXPECT_EQ(particle_fog_variant(r->lighting), 2u);
    const std::vector<f32> seen = read_half_texels(gpu_get_render_target_color(output, 0), 4);
    const std::vector<f32> k = read_half_texels(renderer_clouds_texture(r), 4);
    f32 centre[2];
    project_to_screen(cam.view_proj, at, (f32)kSide, (f32)kSide, centre);
    const i32 around[5][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};  // the opaque core
    for (const auto& d : around) {
        const u32 i = (u32)(centre[1] + d[1]) * kSide + (u32)(centre[0] + d[0]);
        SCOPED_TRACE(i);
        ASSERT_LT(k[i * 4 + 3], 0.9f) << "the clouds cover the particle";
        const f32 red[3] = {1, 0, 0};
        for (u32 ch = 0; ch < 3; ch++) {
            const f32 want = red[ch] * k[i * 4 + 3] + k[i * 4 + ch];
            EXPECT_NEAR(seen[i * 4 + ch], want, 0.04f * want + 2e-3f) << "channel " << ch;
        }
    }
    particle_system_detach_from_renderer(sys, r);
    particle_system_destroy(sys);
}

// The physical sky, the sun overhead: the sky material composites the clouds the same way.
struct CloudsOverSkyFrameTest : CloudsOverDepthFrameTest {
    CloudsOverSkyFrameTest() { atmosphere = 1; }
};

TEST_F(CloudsOverSkyFrameTest, the_sky_behind_the_clouds_is_dimmed_by_their_transmittance_and_gets_their_light) {
    look_up();
    sun_overhead();
    const u64 sky = renderer_atmosphere_sky_material(r);
    ASSERT_NE(sky, 0u);
    ASSERT_TRUE(
        renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, sky)->pipeline_index)->pipeline));
    expect_composited();
}

}  // namespace
