// The atmosphere model: its GPU block against the table of the design, the CPU transmittance
// against the closed form of a vertical path through exponential layers and an ozone tent, the
// sun disk's visible fraction at the horizon, the main light's reddening toward the horizon, and
// the transmittance LUT baked on lavapipe against the CPU transmittance texel by texel.
#include "engine/rendering/sky_atmosphere.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/mesh_pack.h"
#include "renderer_test_util.h"

TEST(SkyAtmosphere, block_follows_the_params_with_the_ozone_tent_and_sun_disk) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    SkyAtmosphereInputs in = {};
    in.sun_direction[1] = 1.0f;
    in.sun_illuminance[0] = 3.0f;
    in.stars_intensity = -2.0f;
    in.time = 9.0f;
    SkyAtmosphere b;
    sky_atmosphere_build(&b, &p, &in);
    EXPECT_FLOAT_EQ(b.mie_extinction[0], 0.003996f + 0.000444f);
    EXPECT_FLOAT_EQ(b.rayleigh_density_exp_scale, -1.0f / 8.0f);
    EXPECT_FLOAT_EQ(b.mie_density_exp_scale, -1.0f / 1.2f);
    EXPECT_FLOAT_EQ(b.absorption_layer_width, 25.0f);
    EXPECT_FLOAT_EQ(b.absorption_linear0, 1.0f / 15.0f);
    EXPECT_FLOAT_EQ(b.absorption_constant0, -10.0f / 15.0f);
    EXPECT_FLOAT_EQ(b.absorption_linear1, -1.0f / 15.0f);
    EXPECT_FLOAT_EQ(b.absorption_constant1, 40.0f / 15.0f);
    EXPECT_FLOAT_EQ(b.camera_position[1], 6360.001f) << "a camera at 0 m sits a metre up";
    EXPECT_FLOAT_EQ(b.sun_angular_radius, 0.0046542f);
    EXPECT_NEAR(b.sun_disk_inv_solid_angle, 1.0 / (2 * M_PI * (1 - cos((double)b.sun_angular_radius))), 0.05);
    EXPECT_EQ(b.transmittance_size[0], 256.0f);
    EXPECT_EQ(b.stars[0], 0.0f);
    EXPECT_EQ(b.stars[1], 9.0f);
    EXPECT_EQ(b.sun_illuminance[0], 3.0f);
}

TEST(SkyAtmosphere, transmittance_matches_closed_forms_of_straight_paths) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    const double rb = 6360, rt = 6460, hr = 8, hm = 1.2;
    // Straight up from the ground: each exponential layer gives sigma H (1 - exp(-100 / H)) and the
    // tent (peak 25 km, half-width 15 km, inside the atmosphere) its area, 15 km.
    for (u32 n : {40u, 4000u}) {
        f32 t[3];
        sky_atmosphere_transmittance(&p, (f32)rb, 1.0f, n, t);
        for (u32 c = 0; c < 3; c++) {
            double depth = p.rayleigh_scattering[c] * hr * (1 - exp(-(rt - rb) / hr)) +
                           (p.mie_scattering[c] + p.mie_absorption[c]) * hm * (1 - exp(-(rt - rb) / hm)) +
                           p.ozone_absorption[c] * 15.0;
            EXPECT_NEAR(t[c], exp(-depth), n == 40 ? 2e-3 : 1e-5) << n << " steps, channel " << c;
        }
    }
    const struct {
        const char* what;
        f32 r, mu;
        bool unit;  // no path: (1, 1, 1)
    } cases[] = {
        {"above the top looking up", 6500, 1.0f, true},
        {"above the top looking away sideways", 6500, 0.0f, true},
        {"at the top looking up", 6460, 1.0f, true},
        {"into the ground from above it", 6361, -1.0f, false},
    };
    for (const auto& c : cases) {
        f32 t[3];
        sky_atmosphere_transmittance(&p, c.r, c.mu, 40, t);
        if (c.unit) {
            for (f32 v : t) EXPECT_EQ(v, 1.0f) << c.what;
        } else {
            for (f32 v : t) EXPECT_TRUE(v > 0.9f && v < 1.0f) << c.what << ": " << v;  // one kilometre down
        }
    }
}

TEST(SkyAtmosphere, sun_disk_sets_behind_the_horizon) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    const f32 r = 6360.001f;
    f32 horizon = acosf(-sqrtf(1.0f - (6360.0f / r) * (6360.0f / r)));
    const f32 a = p.sun_angular_diameter * 0.5f;
    const struct {
        f32 zenith;
        f32 visible;
    } cases[] = {{0.0f, 1.0f}, {horizon - 2 * a, 1.0f},    {horizon, 0.5f}, {horizon + 2 * a, 0.0f},
                 {3.0f, 0.0f}, {horizon - a * 0.5f, 0.75f}};
    for (const auto& c : cases)
        EXPECT_NEAR(sky_atmosphere_sun_visibility(&p, r, cosf(c.zenith)), c.visible, 2e-3f) << c.zenith;
}

TEST(SkyAtmosphere, the_main_light_reddens_steadily_toward_the_horizon) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    const f32 r = 6360.001f;
    f32 prev[3] = {2, 2, 2}, prev_ratio = 0;
    for (i32 deg = 90; deg >= 1; deg--) {
        f32 t[3];
        sky_atmosphere_transmittance(&p, r, sinf((f32)deg * 0.0174532925f), SKY_ATMOSPHERE_SUN_STEPS, t);
        for (u32 c = 0; c < 3; c++) EXPECT_LT(t[c], prev[c]) << "elevation " << deg << " channel " << c;
        f32 ratio = t[0] / t[2];
        EXPECT_GT(ratio, prev_ratio) << "elevation " << deg;
        memcpy(prev, t, sizeof prev);
        prev_ratio = ratio;
    }
}

struct SkyAtmosphereDeviceTest : GpuValidatedDeviceTest {};

TEST_F(SkyAtmosphereDeviceTest, transmittance_lut_matches_the_cpu_transmittance_per_texel) {
    no_leaks = true;
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    SkyAtmosphereInputs in = {};
    SkyAtmosphere block;
    sky_atmosphere_build(&block, &p, &in);
    SkyTransmittanceLut lut;
    ASSERT_EQ(sky_transmittance_lut_make(&lut), 1u);
    u32 baked = 0;
    for (u32 frame = 0; frame < 200 && !baked; frame++) {
        gpu_begin_frame();
        baked = sky_transmittance_lut_bake(&lut, &block);
        gpu_end_frame();
        gpu_wait_idle();
    }
    ASSERT_EQ(baked, 1u);
    const u32 w = SKY_TRANSMITTANCE_LUT_WIDTH, h = SKY_TRANSMITTANCE_LUT_HEIGHT;
    std::vector<u16> half(w * h * 4);
    ASSERT_NE(gpu_read_texture(lut.lut, 0, 0, half.data(), (u32)half.size() * 2), 0u);
    f64 worst = 0;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            f32 r, mu, want[3];
            sky_transmittance_lut_coords(&p, (x + 0.5f) / w, (y + 0.5f) / h, &r, &mu);
            sky_atmosphere_transmittance(&p, r, mu, SKY_ATMOSPHERE_SUN_STEPS, want);
            for (u32 c = 0; c < 3; c++) {
                f32 got = mesh_half_to_float(half[4 * (y * w + x) + c]);
                // Relative, with a floor at the smallest transmittance a half float holds to 1e-3.
                f64 err = fabs(got - want[c]) / fmax(want[c], 1e-3);
                worst = fmax(worst, err);
            }
        }
    EXPECT_LT(worst, 1e-3);
    // Straight up from the ground is the brightest column, the grazing rays the darkest.
    EXPECT_GT(mesh_half_to_float(half[0]), mesh_half_to_float(half[4 * (w - 1)]));
    sky_transmittance_lut_destroy(&lut);
}

// A sky view LUT of one colour over a whole or half sphere, projected on the GPU: the nine
// coefficients against the closed-form integrals of the basis over that part of the sphere.
TEST_F(SkyAtmosphereDeviceTest, sh_of_constant_skies_equals_the_closed_form_coefficients) {
    no_leaks = true;
    const f32 pi = 3.14159265358979f;
    const f32 c[3] = {0.5f, 1.0f, 2.0f};
    struct Case {
        const char* name;
        bool upper_only;   // the lower half (below the horizon) black
        f32 want[9];       // per unit radiance
    } cases[] = {
        // The whole sphere: only the constant band, 4 pi Y00.
        {"whole", false, {4.0f * pi * 0.2820948f, 0, 0, 0, 0, 0, 0, 0, 0}},
        // The upper hemisphere: 2 pi Y00, and pi 0.4886025 for the band-1 term along y (the
        // hemisphere's mean of y is 1/2); every other term cancels by symmetry.
        {"upper", true, {2.0f * pi * 0.2820948f, pi * 0.4886025f, 0, 0, 0, 0, 0, 0, 0}},
    };
    SkyShProjection p;
    ASSERT_EQ(sky_sh_projection_make(&p, 1), 1u);
    const u32 w = 96, h = 54;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<f32> texels(w * h * 4);
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++)
                for (u32 ch = 0; ch < 4; ch++)
                    texels[4 * (y * w + x) + ch] = ch == 3 ? 1.0f : (k.upper_only && y < h / 2 ? 0.0f : c[ch]);
        GpuTextureDesc td = {texels.data(), (u32)texels.size() * 4, GPU_TEXTURE_DATA_RGBA_FLOAT, w, h, 0, 0};
        GpuTexture lut = gpu_make_texture(&td);
        ASSERT_NE(lut, 0u);
        u32 done = 0;
        for (u32 frame = 0; frame < 200 && !done; frame++) {
            gpu_begin_frame();
            done = gpu_texture_ready(lut) ? sky_sh_project(&p, lut) : 0;
            if (done) gpu_queue_buffer_read(p.sh);
            gpu_end_frame();
            gpu_wait_idle();
        }
        ASSERT_EQ(done, 1u);
        f32 sh[SKY_SH_COEFFICIENTS * 4];
        ASSERT_NE(gpu_get_buffer_read(p.sh, 0, sh, SKY_SH_BYTES), 0u);
        for (u32 i = 0; i < SKY_SH_COEFFICIENTS; i++)
            for (u32 ch = 0; ch < 3; ch++)
                // The midpoint sum over 54 rows is within ~1e-4 of the integral.
                EXPECT_NEAR(sh[4 * i + ch], k.want[i] * c[ch], 1e-3f * c[ch]) << "coefficient " << i << " channel " << ch;
        gpu_destroy_texture(lut);
    }
    sky_sh_projection_destroy(&p);
}
