// A water surface drawn by a whole gbuffer renderer on lavapipe with validation: the water
// material on a fine grid at y = 0, lifted by its waves, seen from (0, 4, 4) under one slanted
// white light and a little ambient, over nothing (the scene copy black). Each pixel is held to
// the CPU model: the point where the pixel's ray meets the CPU wave field (water_wave_eval at the
// frame's block), its light (a GGX surface of roughness 1 - smoothness and f0 0.02, no diffuse:
// lit_directional_light) plus the light the water scatters back over max_refraction_distance.
// Without the lift or the field's normals the glints stand elsewhere.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "../lit_ground_test_util.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/renderer_accessors.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_shadows.h"
#include "support/test_flat_grid.h"

namespace {

struct WaterDrawnTest : LitGroundFixture {
    void SetUp() override {
        gbuffer = 1;
        water = 1;
        LitGroundFixture::SetUp();
        ASSERT_NE(r, nullptr);
        // The temporal filter would jitter the pixels the model is compared at.
        if (u32 taa = renderer_find_feature(r, "qv_taa")) {
            ASSERT_EQ(renderer_remove_feature(r, taa), 0);
        }
        instances_test_set_ambient(r, 0.25f, 1.0f);
        RendererDirectionalLight light = {{(f32)-to_light[0], (f32)-to_light[1], (f32)-to_light[2]},
                                          {1, 1, 1},
                                          instances_test_light_intensity(r, 1.0f),
                                          0,
                                          1,
                                          0,
                                          0,
                                          0};
        renderer_set_directional_lights(r, &light, 1);
    }
    // Where the ray through pixel (x, y) meets the field; false off the grid's inner part.
    bool hit(const WaterInput* in, f32 x, f32 y, f64 p[3], f64 n[3]) {
        Vec3 o, dir;
        camera_screen_ray(&cam, x, y, (f32)kSide, (f32)kSide, &o, &dir);
        if (dir.y >= 0.0f) return false;
        f32 t = -o.y / dir.y, h = 0.0f;
        for (u32 i = 0; i < 40; i++) {
            h = water_wave_eval(in, o.x + t * dir.x, o.z + t * dir.z, nullptr);
            t = (h - o.y) / dir.y;
        }
        f32 px = o.x + t * dir.x, pz = o.z + t * dir.z, nf[3];
        if (fabsf(px) > 2.7f || fabsf(pz) > 2.7f) return false;
        h = water_wave_eval(in, px, pz, nf);
        p[0] = px, p[1] = h, p[2] = pz;
        for (u32 k = 0; k < 3; k++) n[k] = nf[k];
        return true;
    }
    const f64 to_light[3] = {-0.5 / 1.2247449, 1.0 / 1.2247449, -0.5 / 1.2247449};
};

TEST_F(WaterDrawnTest, the_drawn_surface_shades_where_the_cpu_wave_field_puts_it) {
    WaterParams wp = water_params_default();
    wp.wave_count = 2;
    wp.waves[0] = {90.0f, 3.0f, 0.15f};
    wp.waves[1] = {20.0f, 2.2f, 0.08f};
    wp.steepness = 0.5f;
    wp.detail_strength = 0.0f;
    renderer_water_set_params(r, &wp);
    WaterMaterialParams mp = water_material_params_default();
    mp.smoothness = 0.5f;
    mp.foam_strength = 0.0f;
    u64 m = renderer_water_material_create(r, &mp);
    ASSERT_NE(m, 0u);
    ASSERT_TRUE(
        renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));
    place(test_flat_grid(r, 61, 6.0f), m, 0.0f, 0.0f, 0.0f);  // 0.1 m apart
    std::vector<f32> px = frames(4);
    const WaterInput in = renderer_water_input(r);
    ASSERT_EQ(in.wave_count, 2u);

    const f64 path = mp.max_refraction_distance, white[3] = {1, 1, 1};
    u32 judged = 0, bad = 0, glints = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            f64 p[3], n[3];
            if (!hit(&in, (f32)x + 0.5f, (f32)y + 0.5f, p, n)) continue;
            LitSurface s = {{p[0], p[1], p[2]}, {n[0], n[1], n[2]},  {cam.pos[0], cam.pos[1], cam.pos[2]},
                            {0, 0, 0},          1.0 - mp.smoothness, 0.02};
            f64 want[3];
            lit_directional_light(&s, to_light, white, want);
            for (u32 k = 0; k < 3; k++) {
                f64 e = mp.extinction[k];
                want[k] += mp.scattering[k] * mp.ambient_scattering * 0.25 * (1.0 - exp(-e * path)) / e;
            }
            judged++;
            glints += want[0] > 0.05;
            const f32* got = &px[(y * kSide + x) * 4];
            for (u32 k = 0; k < 3; k++)
                if (fabs(got[k] - want[k]) > 0.003 + LitGroundFixture::kStep[k] * want[k] && bad++ < 5)
                    ADD_FAILURE() << "pixel " << x << ", " << y << " channel " << k << ": " << got[k] << " want "
                                  << want[k];
        }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(judged, 1500u);
    EXPECT_GT(glints, 50u) << "the light glints on part of the waves";
}

}  // namespace

namespace {

// The material's words as the shader reads them: vec4 extinction (w 0), vec4 scattering (w the
// ambient scattering), then the three floats; the defaults for null parameters.
TEST_F(WaterDrawnTest, the_material_holds_its_parameters_as_the_shader_reads_them) {
    u64 m = renderer_water_material_create(r, nullptr);
    ASSERT_NE(m, 0u);
    auto vec4_of = [&](const char* name, f32 out[4]) {
        const RendererMaterial* rec = nullptr;
        u32 at = 0;
        ASSERT_TRUE(material_find_property(r, m, name, &rec, &at)) << name;
        EXPECT_EQ(rec->mat.properties[at].type, (u32)MAT_PROP_VEC4);
        ASSERT_TRUE(renderer_material_read(r, m, &rec->mat.properties[at], out, 16)) << name;
    };
    const WaterMaterialParams d = water_material_params_default();
    f32 ext[4], sca[4];
    vec4_of("extinction", ext);
    vec4_of("scattering", sca);
    for (u32 k = 0; k < 3; k++) {
        EXPECT_EQ(ext[k], d.extinction[k]);
        EXPECT_EQ(sca[k], d.scattering[k]);
    }
    EXPECT_EQ(ext[3], 0.0f);
    EXPECT_EQ(sca[3], 1.0f) << "the ambient scattering";
    EXPECT_EQ(renderer_test_material_float(r, m, "smoothness"), 0.95f);
    EXPECT_EQ(renderer_test_material_float(r, m, "max_refraction_distance"), 0.5f);
    EXPECT_EQ(renderer_test_material_float(r, m, "foam_strength"), 1.0f);

    WaterMaterialParams p = d;
    p.ambient_scattering = 0.25f;
    p.extinction[1] = 2.0f;
    p.foam_strength = 0.0f;
    renderer_water_material_set_params(r, m, &p);
    vec4_of("extinction", ext);
    vec4_of("scattering", sca);
    EXPECT_EQ(ext[1], 2.0f);
    EXPECT_EQ(sca[3], 0.25f);
    EXPECT_EQ(renderer_test_material_float(r, m, "foam_strength"), 0.0f);
    renderer_water_material_set_params(r, m, nullptr);
    EXPECT_EQ(renderer_test_material_float(r, m, "foam_strength"), 1.0f) << "null parameters: the defaults";
    EXPECT_TRUE(renderer_get_material(r, m)->mat.pipeline != 0);
}

}  // namespace

namespace {

// The upscaling renderer draws the water in its own form (six attachments, reactive 1): water
// seen from above fills the lower image with finite light brighter than the black behind it.
struct WaterUpscaledFrames : RendererFrameFixture {
    WaterUpscaledFrames() { side_x = side_y = 48; }
    void describe(RendererInitDesc* d) override {
        d->gbuffer_enabled = 1;
        d->upscale = 1;
        d->upscale_mode = 2;
        d->water_enabled = 1;
        d->max_submeshes = 8;
        d->max_submesh_instances = 16;
    }
};

TEST_F(WaterUpscaledFrames, the_upscaling_form_draws_the_water) {
    ASSERT_NE(r, nullptr);
    ASSERT_NE(builtin_shader_variant("water_taau"), nullptr);
    instances_test_set_ambient(r, 0.5f, 1.0f);
    u64 m = renderer_water_material_create(r, nullptr);
    ASSERT_NE(m, 0u);
    ASSERT_TRUE(
        renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));
    RendererSubmeshInstanceDesc d = {};
    d.submesh = test_flat_grid(r, 41, 40.0f);
    d.material = m;
    d.transform = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    ASSERT_NE(renderer_instantiate(r, &d), 0u);
    CameraDesc c = {{0.0f, 3.0f, 6.0f}, {0.0f, 0.0f, -4.0f}, {}, 0, 60.0f};
    camera_init(&cam, &c);
    camera_update(&cam, side_x, side_y);
    for (u32 i = 0; i < 6; i++) frame();
    gpu_wait_idle();
    std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4);
    u32 lit = 0, judged = 0;
    for (u32 y = side_y * 2 / 3; y < side_y; y++)
        for (u32 x = 0; x < side_x; x++) {
            const f32* p = &px[(y * side_x + x) * 4];
            ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) << x << "," << y;
            lit += p[2] > 0.001f;
            judged++;
        }
    EXPECT_EQ(lit, judged) << "the water's scattered light shows under the whole lower image";
    // The upscaler jitters the projection, and the block says so.
    f32 jx = 0.0f, jy = 0.0f;
    renderer_get_jitter(r, &jx, &jy);
    EXPECT_TRUE(jx != 0.0f || jy != 0.0f);
    EXPECT_EQ(renderer_water_input(r).jittered, 1u);
}

}  // namespace

namespace {

// A stereo gbuffer renderer draws the water's multiview form, reading the scene copy and the
// opaque depth as layers: both eyes see the water, finite and lit, below the horizon.
struct WaterStereoTest : DrawnSceneFixture {
    Camera pair[2] = {};
    void SetUp() override {
        views = 2;
        gbuffer = 1;
        water = 1;
        DrawnSceneFixture::SetUp();
        ASSERT_NE(r, nullptr);
        stereo_test_eyes(pair, kSide);
        eyes = pair;
        instances_test_set_ambient(r, 0.5f, 1.0f);
    }
};

TEST_F(WaterStereoTest, both_eyes_see_the_water_in_its_multiview_form) {
    u64 m = renderer_water_material_create(r, nullptr);
    ASSERT_NE(m, 0u);
    ASSERT_TRUE(
        renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));
    place(test_flat_grid(r, 41, 40.0f), m, 0.0f, -1.0f, 0.0f);
    place(box(-0.5f, 0.5f), flat("water_stereo_box", {0.8f, 0.4f, 0.2f, 1.0f}, 0), 0.0f, -1.0f, -2.0f);
    run_frames(4);
    for (u32 layer = 0; layer < 2; layer++) {
        SCOPED_TRACE(layer);
        std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4, layer);
        u32 lit = 0, judged = 0;
        for (u32 y = kSide * 3 / 4; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                const f32* p = &px[(y * kSide + x) * 4];
                ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) << x << "," << y;
                lit += p[2] > 0.001f;
                judged++;
            }
        EXPECT_EQ(lit, judged);
    }
}

}  // namespace
