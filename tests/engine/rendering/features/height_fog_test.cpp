// The fog features: the CPU forms of the slice map, jitter, phase and optical depth against
// their formulas and numerical integrals, the saturating index conversion, and on lavapipe with
// validation the classic fog at analytic distances, the froxel volume against a CPU integral of
// the view ray, the history's reset on a camera cut, the volume's quality levels, and the
// physical sky under the classic fog, and the lens flare's sun dimmed by the height fog.
#include "engine/rendering/features/height_fog.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "../instances_test_util.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/render_index.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"

namespace {

const f64 kFogPi = 3.14159265358979;

// ---- CPU forms ----

TEST(RenderIndex, floats_saturate_into_the_cells_and_nan_gives_zero) {
    const struct {
        f32 v;
        u32 count, want;
    } cases[] = {
        {NAN, 8, 0},      {-NAN, 8, 0},     {-1.0f, 8, 0},  {-INFINITY, 8, 0},   {0.0f, 8, 0},
        {0.999f, 8, 0},   {3.5f, 8, 3},     {7.999f, 8, 7}, {8.0f, 8, 7},        {1e30f, 8, 7},
        {INFINITY, 8, 7}, {4e9f, 128, 127}, {2.5f, 0, 0},   {16777216.0f, 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(render_index_saturate(c.v, c.count), c.want) << c.v << " of " << c.count;
}

TEST(HeightFogMath, the_slice_map_goes_both_ways_and_saturates_its_index) {
    const struct { f32 uniformity, c; } ends[] = {{1.0f, 0.001f}, {0.0f, 2.0f}, {0.75f, 0.5f}};
    for (const auto& e : ends) {
        FogSliceMap m;
        fog_slice_map(0.1f, 1000.0f, 64.0f, e.uniformity, &m);
        EXPECT_FLOAT_EQ(m.decode[0], 1.0f / e.c);
        EXPECT_FLOAT_EQ(m.far_distance, 64.1f);
        EXPECT_FLOAT_EQ(m.decode[1], log2f(64.0f * e.c + 1.0f));
        EXPECT_NEAR(fog_slice_coordinate(&m, 0.1f), 0.0f, 1e-5f);
        EXPECT_NEAR(fog_slice_coordinate(&m, 64.1f), 1.0f, 1e-5f);
        for (f32 s : {0.1f, 0.37f, 0.9f})
            EXPECT_NEAR(fog_slice_coordinate(&m, fog_slice_depth(&m, s)), s, 1e-5f) << e.uniformity;
        // Depths before the near shift, NaN and huge depths saturate instead of indexing garbage.
        EXPECT_EQ(fog_slice_index(&m, NAN, 64), 0u);
        EXPECT_EQ(fog_slice_index(&m, -5.0f, 64), 0u);
        EXPECT_EQ(fog_slice_index(&m, 1e30f, 64), 63u);
        EXPECT_EQ(fog_slice_index(&m, INFINITY, 64), 63u);
        EXPECT_EQ(fog_slice_index(&m, fog_slice_depth(&m, 10.5f / 64.0f), 64), 10u);
    }
    FogSliceMap near_far;
    fog_slice_map(0.5f, 20.0f, 64.0f, 0.5f, &near_far);
    EXPECT_FLOAT_EQ(near_far.far_distance, 20.0f) << "the view's far plane ends the volume first";
}

TEST(HeightFogMath, jitter_phase_and_optical_depth_follow_their_formulas) {
    for (u32 k = 0; k < FOG_JITTER_FRAMES; k++) {
        f32 j[3], off[3];
        fog_jitter(k + FOG_JITTER_FRAMES, 0, j);
        fog_jitter(k, 1, off);
        EXPECT_EQ(off[0], 0.0f);
        EXPECT_EQ(off[2], 0.5f);
        // Slice fractions are (2m + 1) / 14, each m once over the seven frames; offsets inside a third of a tile.
        f32 m = j[2] * 14.0f - 1.0f;
        EXPECT_NEAR(m / 2.0f, roundf(m / 2.0f), 1e-5f) << k;
        EXPECT_LT(sqrtf(j[0] * j[0] + j[1] * j[1]), 0.35f);
    }
    f32 row2[3];
    fog_jitter(2, 0, row2);
    EXPECT_EQ(row2[0], 0.3294593f);
    EXPECT_EQ(row2[2], 0.78571427f);

    EXPECT_FLOAT_EQ(fog_phase(0.0f, 0.3f), 0.07957747f);
    for (f32 g : {-0.6f, 0.3f, 0.8f}) {
        f64 sum = 0.0;  // the phase over the sphere: 2 pi times its integral over mu
        const u32 n = 20000;
        for (u32 i = 0; i < n; i++) sum += fog_phase(g, -1.0f + 2.0f * (i + 0.5f) / n) * (2.0 / n);
        EXPECT_NEAR(2.0 * kFogPi * sum, 1.0, 2e-3) << g;
        EXPECT_GT(fog_phase(g, g > 0 ? 1.0f : -1.0f), fog_phase(g, g > 0 ? -1.0f : 1.0f)) << "peaks along g";
    }
    EXPECT_FLOAT_EQ(fog_one_minus_exp_over_x(0.0f), 1.0f);
    EXPECT_NEAR(fog_one_minus_exp_over_x(0.0009f), (1.0 - exp(-0.0009)) / 0.0009, 1e-7);

    const HeightFogMedium fog = {0.02f, 3.0f, 0.4f};
    // A numerical integral of the density along each segment.
    auto numeric = [&](f32 y0, f32 dy, f32 t) {
        f64 sum = 0.0;
        const u32 n = 20000;
        for (u32 i = 0; i < n; i++) {
            f64 y = y0 + dy * t * (i + 0.5) / n;
            sum += fog.density * (y <= fog.base_height ? 1.0 : exp(-fog.height_falloff * (y - fog.base_height)));
        }
        return sum * t / n;
    };
    const struct {
        f32 y0, dy, t;
    } segments[] = {{5.0f, 0.6f, 40.0f}, {9.0f, -0.5f, 4.0f},   {1.0f, 0.0f, 25.0f},
                    {0.0f, 0.8f, 30.0f}, {12.0f, -0.9f, 20.0f}, {3.0f, 1e-7f, 10.0f}};
    for (const auto& s : segments)
        EXPECT_NEAR(height_fog_optical_depth(&fog, s.y0, s.dy, s.t), numeric(s.y0, s.dy, s.t), 1e-5)
            << s.y0 << " " << s.dy << " " << s.t;
    EXPECT_FLOAT_EQ(height_fog_optical_depth(&fog, 1.0f, 0.0f, 25.0f), 0.02f * 25.0f) << "flat below the base";
}

// ---- On the GPU ----

struct FogFixture : DrawnSceneFixture {
    GpuTexture volume = 0;
    HeightFogState* s = nullptr;
    u32 slices = 16;

    // A fog of constant density over the whole volume (its base far above), 30 deep.
    static HeightFogParams constant_fog(f32 density, f32 start) {
        HeightFogParams p;
        height_fog_params_default(&p);
        p.density = density;
        p.base_height = 1e4f;
        p.start_distance = start;
        p.volume_distance = 30.0f;
        return p;
    }
    // The height fog with the given params, its volume at 8-pixel tiles and `slices` slices.
    void add_height_fog(const HeightFogParams& p) {
        ASSERT_NE(renderer_height_fog_add(r, &r->allocator, &p), 0u);
        s = renderer_height_fog_state(r);
        ASSERT_NE(s, nullptr);
        renderer_height_fog_set_volume(r, 8, slices);
        ASSERT_NE(s->volume.pipeline, 0u);
        ASSERT_TRUE(renderer_test_wait_compute_ready(s->volume.pipeline));
    }
    void sun(const f32 toward[3], f32 intensity, u32 casts = 0) {
        RendererDirectionalLight l = {{-toward[0], -toward[1], -toward[2]}, {1, 1, 1}, intensity, casts, 1, 0, 0, 0};
        renderer_set_directional_lights(r, &l, 1);
    }
    // Slice z of the volume, rgba per tile.
    std::vector<f32> slice(u32 z) {
        return renderer_test_read_halves(s->volume.volume, s->volume.tiles_x * s->volume.tiles_y * 4, z);
    }
    // The CPU integral along the view ray of tile (x, y) with jitter (0, 0, 0.5): for each slice
    // the in-scattered light and transmittance of a fog of constant density `sigma` lit by the sun.
    void expect_constant_fog(f32 sigma, u32 x, u32 y, f32 tolerance) {
        const RendererViewParams* vb = renderer_frame_view_block(r);
        ASSERT_NE(vb, nullptr);
        RendererSunDisk sd = renderer_sun_disk(r);
        const f32* m = vb->inv_view_proj_rotation;
        f32 nx = (x + 0.5f) / s->volume.tiles_x * 2 - 1, ny = 1 - (y + 0.5f) / s->volume.tiles_y * 2;
        f64 dir[3], len = 0, w = m[3] * nx + m[7] * ny + m[11] + m[15];
        for (u32 i = 0; i < 3; i++) {
            dir[i] = (m[i] * nx + m[4 + i] * ny + m[8 + i] + m[12 + i]) / w;
            len += dir[i] * dir[i];
        }
        for (f64& v : dir) v /= sqrt(len);
        f64 along = dir[0] * vb->forward[0] + dir[1] * vb->forward[1] + dir[2] * vb->forward[2];
        f64 toward[3], tl = 0;
        for (u32 i = 0; i < 3; i++) tl += sd.direction[i] * sd.direction[i];
        for (u32 i = 0; i < 3; i++) toward[i] = -sd.direction[i] / sqrt(tl);
        f32 mu = (f32)(dir[0] * toward[0] + dir[1] * toward[1] + dir[2] * toward[2]);
        f64 e = sd.intensity * fog_phase(s->params.anisotropy, mu);  // white sun, white albedo
        const f64 start = s->params.start_distance;
        for (u32 z = 0; z < slices; z++) {
            std::vector<f32> got = slice(z);
            f64 t_end = fog_slice_depth(&s->volume.map, (z + 0.5f) / slices) / along;
            // In-scatter: the midpoint rule over 4096 steps of sigma E p e^(-sigma (t - start)).
            f64 light = 0.0, tr = 1.0;
            if (t_end > start) {
                const u32 n = 4096;
                f64 h = (t_end - start) / n;
                for (u32 i = 0; i < n; i++) light += sigma * e * exp(-sigma * (i + 0.5) * h) * h;
                tr = exp(-sigma * (t_end - start));
            }
            if (z + 1 == slices) {
                EXPECT_GT(light, 0.02) << "the sun lights the fog";
            }
            const f32* px = &got[(y * s->volume.tiles_x + x) * 4];
            for (u32 c = 0; c < 3; c++) EXPECT_NEAR(px[c], light, tolerance * light + 1e-6) << "slice " << z;
            EXPECT_NEAR(px[3], tr, 2e-3) << "slice " << z;
        }
    }
};

struct HeightFogFeatureTest : FogFixture {};

// The same renderer with the shadows feature: four cascades of 256 texels.
struct HeightFogShadowTest : FogFixture {
    RendererShadowDesc shadow_desc = {256, {}, 0, 4, {}, 80.0f, 0, 0};
    HeightFogShadowTest() {
        shadows = 1;
        shadow_settings = &shadow_desc;
    }
};

// A stereo renderer over the stereo tests' two eyes (0.6 to either side, looking down -z).
struct StereoFogTest : FogFixture {
    Camera pair[2] = {};
    void SetUp() override {
        views = 2;
        FogFixture::SetUp();
        stereo_test_eyes(pair, kSide);
        eyes = pair;
    }
};

// The same renderer with the physical sky drawn behind everything.
struct SkyFogTest : FogFixture {
    SkyFogTest() { atmosphere = 1; }
};

// The classic modes against a red box whose front face is 9.5 along the view from the camera.
const f32 kClassicFogDistance = 9.5f;
const f32 kClassicFogSrgb[3] = {0.2f, 0.5f, 0.9f};
const struct ClassicFogCase {
    u32 mode;
    f32 density, start, end, keep;  // keep: the surface's share at the distance
} kClassicFogCases[] = {
    {RENDERER_FOG_LINEAR, 0.0f, 2.0f, 17.0f, (17.0f - kClassicFogDistance) / 15.0f},
    {RENDERER_FOG_EXP, 0.08f, 0.0f, 0.0f, expf(-0.08f * kClassicFogDistance)},
    {RENDERER_FOG_EXP2, 0.09f, 0.0f, 0.0f, expf(-(0.09f * kClassicFogDistance) * (0.09f * kClassicFogDistance))},
    {RENDERER_FOG_OFF, 0.5f, 0.0f, 1.0f, 1.0f},
};

// The centre pixel of `px` is the red surface blended toward the fog colour by the case's share.
void expect_classic_fog_centre(const std::vector<f32>& px, const ClassicFogCase& c) {
    const f32* mid = &px[(kSide / 2 * kSide + kSide / 2) * 4];
    const f32 surface[3] = {0.8f, 0.2f, 0.1f};
    for (u32 ch = 0; ch < 3; ch++) {
        f32 want = renderer_test_srgb_linear(kClassicFogSrgb[ch]) * (1.0f - c.keep) +
                   renderer_test_srgb_linear(surface[ch]) * c.keep;
        // The final pass leaves the output in steps of 1/256.
        EXPECT_NEAR(mid[ch], want, 2.5f / 255.0f) << "mode " << c.mode << " channel " << ch;
    }
}

void set_classic_fog(RendererState* r, const ClassicFogCase& c) {
    const f32* s = kClassicFogSrgb;
    RendererFogDesc f = {c.mode, {s[0], s[1], s[2], 1.0f}, c.density, c.start, c.end, 1};
    renderer_set_fog(r, &f);
}

}  // namespace

TEST_F(HeightFogFeatureTest, classic_fog_blends_toward_its_colour_by_the_distance_of_each_mode) {
    MaterialHandle red = flat("fog_red", {0.8f, 0.2f, 0.1f, 1.0f}, 0);
    place(box(-0.5f, 0.5f), red, 0.0f, 0.0f, -6.0f);  // its front face 9.5 from the camera at z = 4
    for (const auto& c : kClassicFogCases) {
        set_classic_fog(r, c);
        expect_classic_fog_centre(frames(2), c);
        FogInput in;
        memcpy(&in, r->lighting, sizeof in);
        EXPECT_EQ(in.mode, (i32)c.mode);
        EXPECT_EQ(in.sky_unfogged, 1);
    }
    // With the height fog the classic one is gone and renderer_set_fog changes nothing.
    ASSERT_NE(renderer_height_fog_add(r, &r->allocator, nullptr), 0u);
    EXPECT_EQ(renderer_find_feature(r, CLASSIC_FOG_FEATURE_NAME), 0u);
    RendererFogDesc f = {RENDERER_FOG_EXP, {1, 1, 1, 1}, 1.0f, 0, 0, 0};
    renderer_set_fog(r, &f);
    EXPECT_EQ(renderer_find_feature(r, CLASSIC_FOG_FEATURE_NAME), 0u);
    run_frames(1);
    FogInput in;
    memcpy(&in, r->lighting, sizeof in);
    EXPECT_EQ(in.mode, HEIGHT_FOG_MODE);
}

TEST_F(StereoFogTest, each_eye_sees_the_classic_fog_at_its_own_distance_in_the_multiview_form) {
    MaterialHandle red = flat("fog_red", {0.8f, 0.2f, 0.1f, 1.0f}, 0);
    place(box(-1.0f, 1.0f), red, 0.0f, 0.0f, -6.5f);  // its front face 9.5 ahead of each eye
    for (const auto& c : kClassicFogCases) {
        set_classic_fog(r, c);
        run_frames(2);
        for (u32 layer = 0; layer < 2; layer++) {
            SCOPED_TRACE(layer);
            expect_classic_fog_centre(read_half_texels(gpu_get_render_target_color(output, 0), 4, layer), c);
        }
    }
}

TEST_F(HeightFogFeatureTest, the_froxel_volume_of_a_constant_fog_equals_the_integral_along_each_view_ray) {
    HeightFogParams p = constant_fog(0.05f, 1.5f);
    p.anisotropy = 0.4f;
    add_height_fog(p);
    renderer_height_fog_set_temporal(r, 0);
    const f32 toward[3] = {0.3f, 0.5f, -0.81240384f};
    sun(toward, instances_test_light_intensity(r, 1.0f) * 3.0f);
    run_frames(3);
    ASSERT_EQ(s->volume.computed, 1u);
    FogInput in;
    memcpy(&in, r->lighting, sizeof in);
    EXPECT_EQ(in.volume, 1);
    EXPECT_EQ(in.volume_idx, (i32)gpu_get_texture_3d_srv_index(s->volume.volume));
    EXPECT_FLOAT_EQ(in.volume_encode[3], (f32)slices);
    EXPECT_EQ(renderer_height_fog_volume(r), s->volume.volume);
    const u32 tiles[][2] = {{0, 0}, {3, 4}, {7, 2}, {5, 7}};
    for (const auto& t : tiles) expect_constant_fog(p.density, t[0], t[1], 3e-3f);
}

TEST_F(HeightFogFeatureTest, a_surface_in_the_fog_is_dimmed_and_lit_by_the_volume_and_unfogged_when_disabled) {
    HeightFogParams p = constant_fog(0.08f, 0.5f);
    add_height_fog(p);
    renderer_height_fog_set_temporal(r, 0);
    const f32 toward[3] = {0.0f, 0.6f, -0.8f};
    sun(toward, instances_test_light_intensity(r, 1.0f) * 2.0f);
    MaterialHandle grey = flat("fog_grey", {0.6f, 0.6f, 0.6f, 1.0f}, 0);
    place(box(-0.5f, 0.5f), grey, 0.0f, 0.0f, -2.0f);  // its front face 5.5 from the camera
    renderer_height_fog_set_enabled(r, 0);
    std::vector<f32> clear = frames(2);
    FogInput off;
    memcpy(&off, r->lighting, sizeof off);
    EXPECT_EQ(off.mode, 0) << "a disabled fog tells the shaders there is none";
    renderer_height_fog_set_enabled(r, 1);
    std::vector<f32> fogged = frames(3);
    ASSERT_EQ(s->volume.computed, 1u);
    // The centre pixel's ray is the view's forward: the CPU integral to 5.5.
    const f32 t = 5.5f - p.start_distance, sigma = p.density;
    f64 e = renderer_sun_disk(r).intensity * fog_phase(0.0f, -0.8f), light = 0.0;
    for (u32 i = 0; i < 4096; i++) light += sigma * e * exp(-sigma * (i + 0.5) * t / 4096) * t / 4096;
    f32 tr = expf(-sigma * t);
    const u32 mid = (kSide / 2 * kSide + kSide / 2) * 4;
    EXPECT_GT(light, 0.02);
    for (u32 c = 0; c < 3; c++)
        EXPECT_NEAR(fogged[mid + c], clear[mid + c] * tr + light, 0.01f * light + 3.0f / 255.0f) << c;
}

TEST_F(HeightFogFeatureTest, a_camera_cut_drops_the_history_and_a_still_camera_blends_it) {
    HeightFogParams p = constant_fog(0.02f, 0.0f);
    add_height_fog(p);
    const f32 toward[3] = {0.0f, 0.6f, -0.8f};
    sun(toward, instances_test_light_intensity(r, 1.0f) * 3.0f);
    run_frames(8);
    ASSERT_EQ(s->volume.history_valid, 1u);
    // A new density with a cut: the frame after it stands alone (jitter row 0, no history).
    p.density = 0.06f;
    renderer_height_fog_set_params(r, &p);
    renderer_camera_cut(r);
    run_frames(1);
    expect_constant_fog(p.density, 2, 3, 3e-3f);
    std::vector<f32> alone = slice(slices - 1);
    // Back to the first density without a cut: 6/7 of the previous volume stays in, so the
    // transmittance moves about a seventh of the way toward its new value.
    p.density = 0.02f;
    renderer_height_fog_set_params(r, &p);
    run_frames(1);
    std::vector<f32> blended = slice(slices - 1);
    const u32 i = (3 * s->volume.tiles_x + 2) * 4;
    f32 t_end = fog_slice_depth(&s->volume.map, (slices - 0.5f) / slices);  // along ~1 at this tile
    f32 fresh = expf(-p.density * (t_end - p.start_distance));
    f32 step = fresh - alone[i + 3];
    ASSERT_GT(step, 0.2f);
    EXPECT_GT(blended[i + 3] - alone[i + 3], 0.05f * step);
    EXPECT_LT(blended[i + 3] - alone[i + 3], 0.3f * step);
}

TEST_F(HeightFogFeatureTest, quality_levels_size_the_volume_and_medium_has_none) {
    ASSERT_NE(renderer_height_fog_add(r, &r->allocator, nullptr), 0u);
    s = renderer_height_fog_state(r);
    const struct {
        RendererQuality q;
        u32 slices;
    } levels[] = {{RENDERER_QUALITY_HIGH, 64},
                  {RENDERER_QUALITY_MEDIUM, 0},
                  {RENDERER_QUALITY_ULTRA, 128},
                  {RENDERER_QUALITY_LOW, 0}};
    for (const auto& l : levels) {
        renderer_quality_apply(r, (i32)l.q, 0);
        run_frames(1);
        if (s->volume.pipeline) {
            ASSERT_TRUE(renderer_test_wait_compute_ready(s->volume.pipeline));
        }
        run_frames(1);
        EXPECT_EQ(s->volume.slices, l.slices) << l.q;
        EXPECT_EQ(s->volume.tiles_x, l.slices ? kSide / 8 : 0u);
        EXPECT_EQ(renderer_height_fog_volume(r) != 0, l.slices != 0);
        FogInput in;
        memcpy(&in, r->lighting, sizeof in);
        EXPECT_EQ(in.mode, HEIGHT_FOG_MODE);
        if (!l.slices) {
            EXPECT_EQ(in.volume, 0);
            EXPECT_EQ(s->volume.history_valid, 0u);
        } else {
            EXPECT_EQ(in.volume, 1);
        }
    }
}

TEST_F(HeightFogShadowTest, the_fog_in_a_shadow_scatters_no_sunlight_and_beside_it_all) {
    add_height_fog(constant_fog(0.05f, 0.0f));
    renderer_height_fog_set_temporal(r, 0);
    const f32 up[3] = {0.0f, 1.0f, 0.0f};
    sun(up, instances_test_light_intensity(r, 1.0f) * 3.0f, 1);
    // A roof over the half of the world where x < 0, above the view's rays.
    MaterialHandle grey = flat("fog_roof", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
    RendererSubmeshInstanceDesc d = {};
    d.submesh = box(-0.5f, 0.5f);
    d.material = grey;
    d.transform = {{-25.0f, 8.0f, -15.0f}, {0, 0, 0, 1}, {50.0f, 1.0f, 60.0f}};
    u64 roof = renderer_instantiate(r, &d);
    renderer_submesh_instance_set_cast_shadows(r, roof, 1);
    run_frames(4);
    ASSERT_EQ(s->volume.computed, 1u);
    // Mirror tiles about the view's centre: the lit one as the CPU integral, the shaded one dark.
    expect_constant_fog(0.05f, 6, 4, 3e-3f);
    std::vector<f32> last = slice(slices - 1);
    const u32 tx = s->volume.tiles_x;
    f32 lit = last[(4 * tx + 6) * 4], shaded = last[(4 * tx + 1) * 4];
    EXPECT_GT(lit, 0.02f);
    EXPECT_LT(shaded, 0.05f * lit);
    EXPECT_NEAR(last[(4 * tx + 1) * 4 + 3], last[(4 * tx + 6) * 4 + 3], 2e-3f) << "a shadow does not thin the fog";
}

TEST_F(SkyFogTest, the_classic_fog_covers_the_sky_unless_it_leaves_the_sky_unfogged) {
    const f32 toward[3] = {0.0f, 0.6f, -0.8f};
    sun(toward, instances_test_light_intensity(r, 1.0f));
    // The physical sky's passes compile on their own time: frames until it is lit, a minute at most
    // (a deadline, not a speed check: beside other tests the device's compiles share the processors).
    std::vector<f32> bare;
    f32 brightest = 0.0f;
    for (u64 until = os_now_ns() + 60000000000ull; brightest <= 0.05f && os_now_ns() < until;) {
        bare = frames(1);
        for (u32 i = 0; i < kSide * kSide; i++) brightest = std::max(brightest, bare[i * 4 + 1]);
    }
    ASSERT_GT(brightest, 0.05f) << "the sky must be lit";
    bare = frames(2);
    const f32 fog_srgb[3] = {0.2f, 0.5f, 0.9f};
    const struct {
        u32 mode;
        f32 density, start, end;
    } cases[] = {
        {RENDERER_FOG_LINEAR, 0.0f, 2.0f, 17.0f},
        {RENDERER_FOG_EXP, 0.08f, 0.0f, 0.0f},
        {RENDERER_FOG_EXP2, 0.09f, 0.0f, 0.0f},
        {RENDERER_FOG_OFF, 0.5f, 0.0f, 1.0f},
    };
    for (const auto& c : cases)
        for (u32 unfogged : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << " unfogged " << unfogged);
            RendererFogDesc f = {c.mode, {fog_srgb[0], fog_srgb[1], fog_srgb[2], 1.0f}, c.density, c.start, c.end, unfogged};
            renderer_set_fog(r, &f);
            const std::vector<f32> px = frames(2);
            // Every classic mode has faded out the sky at its distance; off or unfogged it is as it was.
            const bool fogged = c.mode != RENDERER_FOG_OFF && !unfogged;
            f32 worst = 0.0f;
            for (u32 i = 0; i < kSide * kSide; i++)
                for (u32 ch = 0; ch < 3; ch++) {
                    const f32 want = fogged ? renderer_test_srgb_linear(fog_srgb[ch]) : bare[i * 4 + ch];
                    worst = std::max(worst, fabsf(px[i * 4 + ch] - want) / (want + 1e-2f));
                }
            EXPECT_LT(worst, 0.02f);
        }
}

TEST_F(HeightFogFeatureTest, the_lens_flares_sun_is_dimmed_by_the_fog_along_its_direction) {
    const f32 up[3] = {0.0f, 1.0f, 0.0f}, slant[3] = {0.6f, 0.8f, 0.0f};
    EXPECT_EQ(lens_flare_sun_fog_factor(r, up, 0.0), 1.0f) << "no height fog";
    // Constant density below the base far above: the optical depth is density x length.
    HeightFogParams p = constant_fog(0.05f, 2.0f);
    p.max_distance = 12.0f;
    p.max_opacity = 1.0f;
    add_height_fog(p);
    const struct {
        f32 start, max_distance, max_opacity, want;
    } cases[] = {
        {2.0f, 12.0f, 1.0f, expf(-0.05f * 10.0f)},
        {-3.0f, 12.0f, 1.0f, expf(-0.05f * 12.0f)},  // a negative start counts as 0
        {2.0f, 12.0f, 0.2f, 0.8f},                   // the opacity cap
        {2.0f, 1.0f, 1.0f, 1.0f},                    // nothing between start and end
        {2.0f, 0.0f, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        p.start_distance = c.start, p.max_distance = c.max_distance, p.max_opacity = c.max_opacity;
        renderer_height_fog_set_params(r, &p);
        for (const f32* toward : {up, slant}) EXPECT_NEAR(lens_flare_sun_fog_factor(r, toward, 0.0), c.want, 1e-5f);
    }
    renderer_height_fog_set_enabled(r, 0);
    EXPECT_EQ(lens_flare_sun_fog_factor(r, up, 0.0), 1.0f) << "a disabled fog";
}
