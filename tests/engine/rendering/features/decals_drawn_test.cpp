// Decals drawn by the standard lit material in whole renderer frames on lavapipe with validation:
// a red decal box over the middle of a grey box's front face tints the face's colour inside the
// decal's box and leaves it grey outside; a half-transparent one blends halfway. On the lit ground,
// against the CPU lit model: an sRGB and a linear BC7 albedo (each decoded by its own format, the
// record's sRGB bit clear), a normal map alone (the surface's normal turned in the decal's frame,
// its colour kept), an ORM map (occlusion of the ambient, roughness, metalness turning the colour
// into the specular colour) and a half-covering tint that glows.
#include <gtest/gtest.h>

#include <chrono>

#include "../decal_texture_test_util.h"
#include "../lit_ground_test_util.h"
#include "../texture_asset_test_util.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/rendering/features/decals.h"
#include "engine/rendering/renderer_shadows.h"

namespace {

using DecalsDrawnTest = DrawnSceneFixture;

TEST_F(DecalsDrawnTest, a_decal_tints_the_surface_inside_its_box_only) {
    MaterialHandle grey = flat("decal_ground", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
    place(box(-1.0f, 1.0f), grey, 0.0f, 0.0f, 0.0f);
    struct Case {
        f32 alpha;
        f32 red, green;  // linear output in the decal's middle
    };
    const f32 g = renderer_test_srgb_linear(0.5f);
    const Case cases[] = {{1.0f, 1.0f, 0.0f}, {0.5f, 0.5f * (1.0f + g), 0.5f * g}};
    for (const Case& c : cases) {
        // The face z = 1 seen from z = 4: 18.5 pixels a unit, so the face spans pixels 14 to 50 and
        // the 1 x 1 decal 23 to 41.
        RendererDecalDesc d = {};
        d.position[2] = 1.0f;
        d.rotation[3] = 1;
        d.size[0] = d.size[1] = d.size[2] = 1;
        d.color[0] = 1, d.color[3] = c.alpha;
        d.layers = DECAL_LAYERS_ALL;
        u64 decal = renderer_create_decal(r, &d);
        ASSERT_NE(decal, 0u);
        std::vector<f32> px;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        do {
            px = frames(1);
        } while (fabsf(px[(32 * kSide + 32) * 4] - c.red) > 0.02f && std::chrono::steady_clock::now() < deadline);
        const f32* mid = &px[(32 * kSide + 32) * 4];
        EXPECT_NEAR(mid[0], c.red, 0.02f) << c.alpha;
        EXPECT_NEAR(mid[1], c.green, 0.02f) << c.alpha;
        for (u32 x : {17u, 47u}) {
            const f32* out = &px[(32 * kSide + x) * 4];
            EXPECT_NEAR(out[0], g, 0.02f) << x;
            EXPECT_NEAR(out[1], g, 0.02f) << x;
        }
        renderer_destroy_decal(r, decal);
    }
}

// ---- Textured decals on the lit ground ----

// The ground of the lit-ground fixture under one decal projecting straight down over all of it,
// ambient 0.25 and one white light of intensity 1 (as the shaders see it) from above at a slant.
struct DecalsLitTest : LitGroundFixture {
    void SetUp() override {
        AssetSystemCreateDesc ad = {};
        ad.no_builtin_types = 1;
        assets = asset_system_create(&ad);
        LitGroundFixture::SetUp();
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
    void TearDown() override {
        LitGroundFixture::TearDown();
        asset_system_destroy(assets);
    }
    u64 texture(const char* name, u32 format, const u8 rgba[4], u32 srgb) {
        AssetHandle h = texture_asset_put(assets, name, bc7_solid_ktx(format, 4, 4, 3, rgba), TEX_FORMAT_BC7, 0, 0);
        ((TextureBlobAsset*)asset_get_blob(assets, h))->is_srgb = srgb;
        return h;
    }
    const f64 to_light[3] = {0.3 / 1.0630146, 1.0 / 1.0630146, 0.2 / 1.0630146};
};

TEST_F(DecalsLitTest, albedo_normal_orm_and_emission_shade_the_surface_as_the_cpu_model_does) {
    ground();
    const u8 paint[4] = {201, 81, 41, 255}, bump[4] = {177, 101, 255, 255}, orm_texel[4] = {153, 201, 127, 255};
    const u64 albedo_srgb = texture("decal_albedo_srgb", 36493, paint, 1);
    const u64 albedo_linear = texture("decal_albedo_linear", 36492, paint, 0);
    const u64 normal_map = texture("decal_normal", 36492, bump, 0);
    const u64 orm_map = texture("decal_orm", 36492, orm_texel, 0);
    const f32 exposure = renderer_exposure(r);
    struct Case {
        const char* name;
        u64 albedo, normal, orm;
        f32 color[4];  // sRGB tint, linear alpha
        f32 emission;  // as the shaders see it: times the exposure
    };
    const Case cases[] = {
        {"sRGB albedo: decoded by its format", albedo_srgb, 0, 0, {1, 1, 1, 1}, 0},
        {"linear albedo under a tint", albedo_linear, 0, 0, {1, 0.5f, 1, 1}, 0},
        {"normal map alone: the colour stays", 0, normal_map, 0, {1, 1, 1, 1}, 0},
        {"ORM map: occlusion, roughness, half metal", albedo_linear, 0, orm_map, {1, 1, 1, 1}, 0},
        {"half-covering tint that glows", 0, 0, 0, {1, 0.5f, 0.25f, 0.5f}, 0.75f},
    };
    f32 down[4];
    const f32 dir[3] = {0, -1, 0}, up[3] = {0, 0, -1};
    decal_look_rotation(dir, up, down);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererDecalDesc d = {};
        memcpy(d.rotation, down, sizeof down);
        d.size[0] = d.size[1] = 8.0f;
        d.size[2] = 1.0f;
        memcpy(d.color, c.color, sizeof d.color);
        d.albedo = c.albedo, d.normal = c.normal, d.orm = c.orm;
        d.emission_intensity = c.emission / exposure;
        d.normal_strength = 1.0f;
        d.layers = DECAL_LAYERS_ALL;
        ASSERT_EQ(renderer_check_decal_textures(r, &d), (u32)DECAL_TEXTURES_READY);
        u64 decal = renderer_create_decal(r, &d);
        ASSERT_NE(decal, 0u);
        DecalGpuRecord packed;
        decal_gpu_record_pack(renderer_get_decal(r, decal), &packed);
        EXPECT_EQ(packed.indices_high >> 15, 0u) << "the albedo's sRGB bit stays clear";
        // What the shader reads of the record: the tint as linear unorm8, the emission's half.
        f64 tint[3], weight = (packed.color >> 24) / 255.0;
        for (u32 k = 0; k < 3; k++) tint[k] = (packed.color >> (8 * k) & 255u) / 255.0;
        const f64 glow = mesh_half_to_float(packed.emission) * 1024.0 * exposure;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::vector<f32> px;
        do {
            px = frames(1);
        } while (renderer_decals_visible_count(r) == 0 && std::chrono::steady_clock::now() < deadline);
        px = frames(1);
        ASSERT_EQ(renderer_decals_visible_count(r), 1u);
        u32 lit = 0;
        f64 spec_share = 0;
        expect_pixels(
            px,
            [&](const LitSurface* s, f64 out[3]) {
                f64 colour[3];
                for (u32 k = 0; k < 3; k++) {
                    f64 texel = bc7_solid_value(paint[k]) / 255.0;
                    if (c.albedo == albedo_srgb) texel = renderer_test_srgb_linear((f32)texel);
                    colour[k] = tint[k] * (c.albedo ? texel : 1.0);
                }
                const bool paints = c.albedo || (!c.normal && !c.orm);
                LitSurface t = *s;
                f64 occlusion = 1.0, metal = 0.0;
                for (u32 k = 0; k < 3; k++)
                    t.base[k] = paints ? weight * colour[k] + (1 - weight) * s->base[k] : s->base[k];
                if (c.normal) {
                    // The image's right is the box's -X (world +x here), its up the box's +Y (world -z).
                    const f64 x = bc7_solid_value(bump[0]) / 255.0 * 2 - 1,
                              y = bc7_solid_value(bump[1]) / 255.0 * 2 - 1;
                    const f64 z = sqrt(fmax(1 - x * x - y * y, 0.0));
                    const f64 n[3] = {x, z, -y}, l = sqrt(x * x + y * y + z * z);
                    for (u32 k = 0; k < 3; k++) t.normal[k] = n[k] / l;
                }
                if (c.orm) {
                    occlusion = bc7_solid_value(orm_texel[0]) / 255.0;
                    t.roughness = bc7_solid_value(orm_texel[1]) / 255.0;
                    metal = bc7_solid_value(orm_texel[2]) / 255.0;
                }
                const f64 white[3] = {1, 1, 1};
                for (u32 k = 0; k < 3; k++) {
                    LitSurface channel = t;
                    channel.f0 = t.f0 + (t.base[k] - t.f0) * metal;
                    for (u32 j = 0; j < 3; j++) channel.base[j] = t.base[j] * (1 - metal);
                    f64 direct[3];
                    lit_directional_light(&channel, to_light, white, direct);
                    out[k] = channel.base[k] * 0.25 * occlusion + direct[k] + weight * colour[k] * glow;
                }
            },
            &lit, &spec_share);
        EXPECT_GT(lit, 1000u);
        renderer_destroy_decal(r, decal);
    }
}

}  // namespace
