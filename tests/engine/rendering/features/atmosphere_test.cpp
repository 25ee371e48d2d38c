// The "qv_atmosphere" feature through whole renderer frames on lavapipe with validation: its LUTs
// read back against CPU integrations of the same model written here (transmittance, single
// scattering of the sky view, the multiple-scattering series), the main light's tint against
// the CPU transmittance (zero below the horizon, reddening toward it), the passes counted frame by
// frame (a still sun re-renders nothing; captures follow the thresholds), quality levels, the
// hand-over to the sky feature and its withdrawal, the sky drawn behind an opaque box, a camera
// above the top of the air, and the night sky's stars.
#include "engine/rendering/features/atmosphere.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "../instances_test_util.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/checksum.h"

namespace {

const f64 kAtmospherePi = 3.14159265358979;

// ---- The model on the CPU, written from its description ----

struct Medium {
    f64 rayleigh[3], mie[3], extinction[3];
};

Medium medium_at(const SkyAtmosphereParams& p, f64 h) {
    Medium m;
    f64 dr = exp(-h / p.rayleigh_scale_height_km), dm = exp(-h / p.mie_scale_height_km);
    f64 w = fmax(p.ozone_width_km * 0.5, 0.001);
    f64 dozone = fmin(fmax(1.0 - fabs(h - p.ozone_center_km) / w, 0.0), 1.0);
    for (u32 c = 0; c < 3; c++) {
        m.rayleigh[c] = p.rayleigh_scattering[c] * dr;
        m.mie[c] = p.mie_scattering[c] * dm;
        m.extinction[c] =
            m.rayleigh[c] + (p.mie_scattering[c] + p.mie_absorption[c]) * dm + p.ozone_absorption[c] * dozone;
    }
    return m;
}

// Distance along unit d from o to the sphere of radius R (the nearest ahead), or -1.
f64 to_sphere(const f64 o[3], const f64 d[3], f64 radius) {
    f64 b = o[0] * d[0] + o[1] * d[1] + o[2] * d[2];
    f64 c = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - radius * radius;
    f64 disc = b * b - c;
    if (disc < 0) return -1;
    f64 t0 = -b - sqrt(disc), t1 = -b + sqrt(disc);
    return t0 > 0 ? t0 : t1 > 0 ? t1 : -1;
}

// Transmittance toward the sun from point x (0 when the planet is in the way), by the CPU function
// the feature's main light uses.
void sun_transmittance(const SkyAtmosphereParams& p, const f64 x[3], const f64 sun[3], f64 out[3], u32 n = 200) {
    f64 r = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    f64 mu = (x[0] * sun[0] + x[1] * sun[1] + x[2] * sun[2]) / r;
    if (to_sphere(x, sun, p.bottom_radius_km) > 0) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    f32 t[3];
    sky_atmosphere_transmittance(&p, (f32)r, (f32)mu, n, t);
    for (u32 c = 0; c < 3; c++) out[c] = t[c];
}

f64 mie_phase(f64 g, f64 c) {
    f64 g2 = g * g;
    return 3.0 / (8.0 * kAtmospherePi) * (1 - g2) / (2 + g2) * (1 + c * c) / pow(1 + g2 - 2 * g * c, 1.5);
}

// Single scattering of a unit sun seen from radius r along d, `n` uniform segments.
void single_scattering(const SkyAtmosphereParams& p, f64 r, const f64 d[3], const f64 sun[3], u32 n, f64 out[3]) {
    const f64 o[3] = {0, r, 0};
    f64 top = to_sphere(o, d, p.top_radius_km), ground = to_sphere(o, d, p.bottom_radius_km);
    f64 len = ground > 0 ? ground : top;
    f64 cosv = d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2];
    f64 pr = 3.0 / (16.0 * kAtmospherePi) * (1 + cosv * cosv), pm = mie_phase(p.mie_phase_g, cosv);
    f64 depth[3] = {}, dt = len / n;
    out[0] = out[1] = out[2] = 0;
    for (u32 i = 0; i < n; i++) {
        f64 t = (i + 0.5) * dt;
        f64 x[3] = {o[0] + d[0] * t, o[1] + d[1] * t, o[2] + d[2] * t};
        Medium m = medium_at(p, sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]) - p.bottom_radius_km);
        f64 ts[3];
        sun_transmittance(p, x, sun, ts);
        for (u32 c = 0; c < 3; c++) {
            depth[c] += m.extinction[c] * dt * 0.5;
            out[c] += exp(-depth[c]) * (m.rayleigh[c] * pr + m.mie[c] * pm) * ts[c] * dt;
            depth[c] += m.extinction[c] * dt * 0.5;
        }
    }
}

// The multiple-scattering term at radius r with the sun at zenith cosine mu_s: L2 / (1 - f_ms),
// both means over the sphere of directions (isotropic phase), over a much finer grid than the
// GPU's: the long rays just above the horizon gather most of the light.
void multi_scattering(const SkyAtmosphereParams& p, f64 r, f64 mu_s, f64 out[3]) {
    const f64 o[3] = {0, r, 0};
    const f64 sun[3] = {sqrt(fmax(1 - mu_s * mu_s, 0)), mu_s, 0};
    const u32 bands = 240, sectors = 16, steps = 80;
    f64 l2[3] = {}, fms[3] = {};
    for (u32 b = 0; b < bands; b++)
        for (u32 s = 0; s < sectors; s++) {
            f64 ct = 1 - 2 * (b + 0.5) / bands, st = sqrt(fmax(1 - ct * ct, 0)), ph = 2 * kAtmospherePi * (s + 0.5) / sectors;
            f64 d[3] = {st * cos(ph), ct, st * sin(ph)};
            f64 top = to_sphere(o, d, p.top_radius_km), ground = to_sphere(o, d, p.bottom_radius_km);
            f64 len = ground > 0 ? ground : top, depth[3] = {};
            for (u32 i = 0; i < steps; i++) {
                // Quadratic spacing: the air is thickest at the start.
                f64 ta = len * (f64)i * i / (steps * steps), tb = len * (f64)(i + 1) * (i + 1) / (steps * steps);
                f64 t = 0.5 * (ta + tb), dt = tb - ta;
                f64 x[3] = {d[0] * t, r + d[1] * t, d[2] * t};
                Medium m = medium_at(p, sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]) - p.bottom_radius_km);
                f64 ts[3];
                sun_transmittance(p, x, sun, ts, 40);
                for (u32 c = 0; c < 3; c++) {
                    f64 scat = m.rayleigh[c] + m.mie[c];
                    f64 tv = exp(-(depth[c] + m.extinction[c] * dt * 0.5));
                    l2[c] += tv * scat / (4 * kAtmospherePi) * ts[c] * dt;
                    fms[c] += tv * scat * dt;
                    depth[c] += m.extinction[c] * dt;
                }
            }
        }
    for (u32 c = 0; c < 3; c++) {
        f64 n = bands * sectors;
        out[c] = (l2[c] / n) / (1 - fms[c] / n);
    }
}

std::vector<f32> read_rgba16f(GpuTexture t, u32 w, u32 h) {
    std::vector<u16> half(w * h * 4);
    EXPECT_NE(gpu_read_texture(t, 0, 0, half.data(), (u32)half.size() * 2), 0u);
    std::vector<f32> out(half.size());
    for (size_t i = 0; i < half.size(); i++) out[i] = mesh_half_to_float(half[i]);
    return out;
}

struct SkyViewTexel {
    u32 x, y;
};

struct AtmosphereTest : DrawnSceneFixture {
    AtmosphereState* s = nullptr;
    SkyState* sky = nullptr;
    f32 light_intensity = 5.0f;

    AtmosphereTest() { atmosphere = 1; }
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        s = renderer_atmosphere_state(r);
        ASSERT_NE(s, nullptr);
        sky = renderer_sky_state(r);
        ASSERT_NE(sky, nullptr);
        // A small prefilter keeps lavapipe quick; the sizes do not change what is tested.
        lighting_skybox_destroy(&sky->skybox);
        LightingSkyboxDesc sd = {16, 2, 4, 0, 0, 1};
        ASSERT_EQ(lighting_skybox_init(&sky->skybox, &sd), 1u);
        renderer_feature_publish(r, sky->feature, "qv_env", sky->skybox.ibl_cubemap);
        // The feature's passes and the sky's prefilter (which builds the environment from the
        // capture) compile on their own time: waited for, twenty seconds at most each.
        std::vector<GpuComputePipeline> pipelines(s->pipelines, s->pipelines + ATMOSPHERE_PASS_COUNT);
        pipelines.push_back(sky->skybox.downsample_pipeline);
        pipelines.push_back(sky->skybox.prefilter_pipeline);
        for (GpuComputePipeline p : pipelines) {
            for (u32 i = 0; i < 20000 && gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++)
                os_sleep_us(1000);
            ASSERT_EQ(gpu_compute_pipeline_status(p), (u32)GPU_PIPELINE_READY);
        }
        // And the sky's material: a frame before its pipeline is ready draws no sky.
        const u64 sky_material = renderer_atmosphere_sky_material(r);
        ASSERT_NE(sky_material, 0u);
        ASSERT_TRUE(renderer_test_wait_ready(
            renderer_pipeline_entry(r, renderer_get_material(r, sky_material)->pipeline_index)->pipeline));
    }
    // Light 0 shining toward -direction of the sun at `elevation_deg`, azimuth `azimuth_deg`.
    void sun(f32 elevation_deg, f32 azimuth_deg = 0.0f, f32 red = 1.0f) {
        f32 e = elevation_deg * (f32)kAtmospherePi / 180.0f, a = azimuth_deg * (f32)kAtmospherePi / 180.0f;
        RendererDirectionalLight l = {};
        l.direction[0] = -cosf(e) * cosf(a);
        l.direction[1] = -sinf(e);
        l.direction[2] = -cosf(e) * sinf(a);
        l.color[0] = red, l.color[1] = l.color[2] = 1.0f;
        l.intensity = light_intensity;
        renderer_set_directional_lights(r, &l, 1);
    }
    void quality(RendererQuality q) { renderer_quality_apply(r, (i32)q, 0); }
    // A sky view LUT texel (read back as `view`) against a fine single-scattering integral of
    // `steps` segments from radius cam_r, with the sun of sun(30, 40); within `tolerance` of it.
    void expect_single_scattering(const SkyAtmosphereParams& p, const std::vector<f32>& view, SkyViewTexel k, f64 cam_r,
                                  u32 steps, f64 tolerance) {
        const u32 w = s->sky_view_width, h = s->sky_view_height;
        const f64 e = 30 * kAtmospherePi / 180, a = 40 * kAtmospherePi / 180;
        const f64 sun_dir[3] = {cos(e) * cos(a), sin(e), cos(e) * sin(a)};
        f64 az = 2 * kAtmospherePi * (k.x + 0.5) / w, el = kAtmospherePi * ((k.y + 0.5) / h - 0.5);
        f64 d[3] = {cos(el) * cos(az), sin(el), cos(el) * sin(az)};
        f64 want[3];
        single_scattering(p, cam_r, d, sun_dir, steps, want);
        for (u32 c = 0; c < 3; c++) {
            EXPECT_GT(want[c], 0.0);
            EXPECT_NEAR(view[4 * (k.y * w + k.x) + c], want[c], tolerance * want[c])
                << "texel " << k.x << "," << k.y << " channel " << c;
        }
    }
    // The counters moved by one frame: base LUTs, sky view, SH, captures.
    std::vector<u32> frame_counts() {
        u32 b[4] = {s->base_lut_renders, s->sky_view_renders, s->sh_projections, s->captures};
        run_frames(1);
        return {s->base_lut_renders - b[0], s->sky_view_renders - b[1], s->sh_projections - b[2], s->captures - b[3]};
    }
};

using Counts = std::vector<u32>;

}  // namespace

TEST_F(AtmosphereTest, luts_match_cpu_integrations_of_the_model) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    p.multi_scattering_factor = 0.0f;  // the sky view as single scattering alone
    renderer_atmosphere_set_params(r, &p);
    sun(30.0f, 40.0f);
    run_frames(2);
    ASSERT_EQ(s->luts_valid, 1u);

    // Transmittance, texel by texel.
    std::vector<f32> t = read_rgba16f(s->transmittance_lut, SKY_TRANSMITTANCE_LUT_WIDTH, SKY_TRANSMITTANCE_LUT_HEIGHT);
    f64 worst = 0;
    for (u32 y = 0; y < SKY_TRANSMITTANCE_LUT_HEIGHT; y++)
        for (u32 x = 0; x < SKY_TRANSMITTANCE_LUT_WIDTH; x++) {
            f32 rr, mu, want[3];
            sky_transmittance_lut_coords(&p, (x + 0.5f) / SKY_TRANSMITTANCE_LUT_WIDTH,
                                         (y + 0.5f) / SKY_TRANSMITTANCE_LUT_HEIGHT, &rr, &mu);
            sky_atmosphere_transmittance(&p, rr, mu, SKY_ATMOSPHERE_SUN_STEPS, want);
            for (u32 c = 0; c < 3; c++)
                worst =
                    fmax(worst, fabs(t[4 * (y * SKY_TRANSMITTANCE_LUT_WIDTH + x) + c] - want[c]) / fmax(want[c], 1e-3));
        }
    EXPECT_LT(worst, 1e-3);

    // The sky view: directions of the upper sky, toward the sun, across and away from it, against
    // a fine single-scattering integral from the camera's radius.
    const u32 w = s->sky_view_width, h = s->sky_view_height;
    std::vector<f32> view = read_rgba16f(s->sky_view_lut, w, h);
    const f64 cam_r = s->current.camera_position[1];
    const SkyViewTexel texels[] = {
        {w / 9, h * 3 / 5}, {w / 9, h - 2}, {w / 2, h * 2 / 3}, {w * 3 / 4, h * 4 / 5}, {w / 4, h * 3 / 4}};
    for (const SkyViewTexel& k : texels) {
        expect_single_scattering(p, view, k, cam_r, 3000, 0.06);
        EXPECT_GT(view[4 * (k.y * w + k.x) + 2], view[4 * (k.y * w + k.x)]) << "the sky is blue";
    }

    // Multiple scattering: texels with the sun up against the series on the CPU (the GPU's 256
    // directions leave up to ~15% in red, whose light comes most from the rays along the
    // horizon); with the sun straight below every point is in the planet's shadow.
    std::vector<f32> ms = read_rgba16f(s->multi_scattering_lut, 32, 32);
    const struct { u32 x, y; } ms_texels[] = {{24, 0}, {28, 6}, {17, 2}};
    for (const auto& k : ms_texels) {
        f64 mu_s = (k.x + 0.5) / 32 * 2 - 1;
        f64 rr = p.bottom_radius_km + (k.y + 0.5) / 32 * (p.top_radius_km - p.bottom_radius_km);
        f64 want[3];
        multi_scattering(p, rr, mu_s, want);
        for (u32 c = 0; c < 3; c++)
            EXPECT_NEAR(ms[4 * (k.y * 32 + k.x) + c], want[c], 0.2 * want[c] + 1e-6)
                << "texel " << k.x << "," << k.y << " channel " << c;
    }
    for (u32 c = 0; c < 3; c++) EXPECT_LT(ms[c], 1e-6f);
}

TEST_F(AtmosphereTest, the_main_light_is_the_sun_through_the_atmosphere) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    const f32 rr = p.bottom_radius_km + 0.001f * fmaxf(cam.pos[1], 1.0f);
    run_frames(1);  // the source counts once its feature has run
    // High to low: each step redder than the last, every channel darker; below the horizon none.
    f32 prev_ratio = 0.0f, prev[3] = {2, 2, 2};
    for (f32 elev : {89.0f, 60.0f, 30.0f, 10.0f, 3.0f, 1.0f, 0.3f}) {
        SCOPED_TRACE(elev);
        sun(elev);
        renderer_frame_main_light(r);
        ASSERT_EQ(r->main_light_tinted, 1u);
        f32 want[3];
        f32 mu = sinf(elev * (f32)kAtmospherePi / 180.0f);
        sky_atmosphere_transmittance(&p, rr, mu, SKY_ATMOSPHERE_SUN_STEPS, want);
        f32 v = sky_atmosphere_sun_visibility(&p, rr, mu);
        for (u32 c = 0; c < 3; c++) {
            EXPECT_NEAR(r->main_light_tint[c], want[c] * v, 1e-5f);
            EXPECT_LT(r->main_light_tint[c], prev[c]);
            prev[c] = r->main_light_tint[c];
        }
        f32 ratio = r->main_light_tint[0] / r->main_light_tint[2];
        EXPECT_GT(ratio, prev_ratio);
        prev_ratio = ratio;
    }
    for (f32 elev : {-1.0f, -30.0f, -90.0f}) {
        sun(elev);
        renderer_frame_main_light(r);
        for (u32 c = 0; c < 3; c++) EXPECT_EQ(r->main_light_tint[c], 0.0f) << elev;
    }
    // The sun's centre on the horizon: half the disk, half the transmittance.
    const f32 horizon = -sqrtf(1.0f - (p.bottom_radius_km / (p.bottom_radius_km + 0.001f)) *
                                          (p.bottom_radius_km / (p.bottom_radius_km + 0.001f)));
    const f32 dir[3] = {sqrtf(1.0f - horizon * horizon), horizon, 0.0f};
    f32 got[3], full[3];
    renderer_atmosphere_sun_transmittance(r, 0.0f, dir, got);
    sky_atmosphere_transmittance(&p, p.bottom_radius_km + 0.001f, horizon, SKY_ATMOSPHERE_SUN_STEPS, full);
    for (u32 c = 0; c < 3; c++) EXPECT_NEAR(got[c], 0.5f * full[c], 0.02f * full[c]);
    // Disabled: no tint of the sun's transmittance.
    renderer_atmosphere_set_enabled(r, 0);
    renderer_atmosphere_sun_transmittance(r, 0.0f, dir, got);
    for (f32 g : got) EXPECT_EQ(g, 1.0f);
}

TEST_F(AtmosphereTest, a_still_sun_rerenders_nothing_and_captures_follow_the_thresholds) {
    quality(RENDERER_QUALITY_HIGH);
    ASSERT_NE(s->capture_cube, 0u);
    ASSERT_NE(s->aerial_lut, 0u);
    sun(30.0f);
    // First frame: everything once; the still sun after it: nothing but the aerial LUT.
    EXPECT_EQ(frame_counts(), (Counts{1, 1, 1, 1}));
    u32 aerial = s->aerial_renders;
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(frame_counts(), (Counts{0, 0, 0, 0})) << "still frame " << i;
    EXPECT_EQ(s->aerial_renders, aerial + 3);
    // The capture is the sky feature's override, with the light's intensity.
    EXPECT_EQ(sky->override_texture, s->capture_cube);
    EXPECT_EQ(renderer_environment_ibl(r).specular_intensity, light_intensity);
    EXPECT_EQ(sky->irradiance_sh, 1u);
    EXPECT_EQ(sky->irradiance_scale[0], light_intensity);

    struct Step {
        const char* what;
        f32 deg_per_frame;
        u32 frames;
        std::vector<u32> captures;  // per frame while moving, then the frame after it stops
    };
    const Step steps[] = {
        {"0.4 degrees a frame: every second frame, and once more on stopping", 0.4f, 5, {0, 1, 0, 1, 0, 1}},
        {"0.6 degrees a frame: every frame, nothing more on stopping", 0.6f, 3, {1, 1, 1, 0}},
    };
    f32 elev = 30.0f;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        std::vector<u32> got;
        for (u32 i = 0; i <= st.frames; i++) {
            if (i < st.frames) elev -= st.deg_per_frame;
            sun(elev);
            Counts c = frame_counts();
            EXPECT_EQ(c[1], i < st.frames ? 1u : 0u) << "the sky view follows every move";
            got.push_back(c[3]);
        }
        EXPECT_EQ(got, st.captures);
        EXPECT_EQ(frame_counts(), (Counts{0, 0, 0, 0}));
    }
    // The sun turning at the same height: the world-axis sky view and the capture follow it.
    sun(elev, 10.0f);
    EXPECT_EQ(frame_counts(), (Counts{0, 1, 1, 1}));
    // A light colour change: only the capture.
    sun(elev, 10.0f, 0.5f);
    Counts c = frame_counts();
    EXPECT_EQ(c, (Counts{0, 0, 0, 1}));
    // New params: everything once more.
    SkyAtmosphereParams p = renderer_atmosphere_params(r);
    p.rayleigh_scattering[2] *= 1.1f;
    renderer_atmosphere_set_params(r, &p);
    EXPECT_EQ(frame_counts(), (Counts{1, 1, 1, 1}));
}

TEST_F(AtmosphereTest, quality_levels_size_the_sky_view_and_own_the_aerial_lut_and_capture) {
    sun(20.0f);
    quality(RENDERER_QUALITY_LOW);
    EXPECT_EQ(s->sky_view_width, 96u);
    EXPECT_EQ(s->sky_view_height, 50u);
    EXPECT_EQ(s->sky_view_max_spp, 8.0f);
    EXPECT_EQ(s->aerial_lut, 0u);
    EXPECT_EQ(s->capture_cube, 0u);
    run_frames(2);
    EXPECT_EQ(s->current.sky_view_size[0], 96.0f);
    EXPECT_EQ(s->current.sky_view_max_spp, 8.0f);
    const RendererNamedBlock* b = renderer_named_uniform_block(r, fnv1a32_cstr("_QvAtmosphere"), 224);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memcmp(b->data, &s->current, 224), 0);
    AtmosphereAerialInput zero = {};
    EXPECT_EQ(memcmp(r->lighting + 112, &zero, 32), 0) << "no aerial LUT: the member is all zero";
    EXPECT_EQ(sky->override_texture, 0u);

    // A requested capture at LOW; withdrawn, the override goes with the cube.
    renderer_atmosphere_set_capture(r, 1);
    ASSERT_NE(s->capture_cube, 0u);
    run_frames(1);
    EXPECT_EQ(sky->override_texture, s->capture_cube);
    renderer_atmosphere_set_capture(r, 0);
    EXPECT_EQ(s->capture_cube, 0u);
    EXPECT_EQ(sky->override_texture, 0u);

    quality(RENDERER_QUALITY_ULTRA);
    EXPECT_EQ(s->sky_view_width, 192u);
    EXPECT_EQ(s->sky_view_height, 108u);
    EXPECT_EQ(s->sky_view_max_spp, 14.0f);
    ASSERT_NE(s->aerial_lut, 0u);
    ASSERT_NE(s->capture_cube, 0u);
    run_frames(2);
    AtmosphereAerialInput a;
    memcpy(&a, r->lighting + 112, 32);
    EXPECT_EQ(a.enabled, 1);
    EXPECT_EQ(a.lut_idx, (i32)gpu_get_descriptor_index(s->aerial_lut));
    EXPECT_EQ(a.km_per_slice, 4.0f);
    EXPECT_EQ(a.slice_count, 32.0f);
    EXPECT_NEAR(a.sun_illuminance[1], light_intensity * renderer_exposure(r), 1e-6f);
    // The aerial LUT along a ray above the horizon (row 8 of 32 looks up): the nearest slice lets
    // most light through, the farthest less, and the far slices gather more light.
    std::vector<u16> half(1024 * 32 * 4);
    ASSERT_NE(gpu_read_texture(s->aerial_lut, 0, 0, half.data(), (u32)half.size() * 2), 0u);
    auto at = [&](u32 slice, u32 ch) { return mesh_half_to_float(half[4 * (8 * 1024 + slice * 32 + 16) + ch]); };
    EXPECT_GT(at(0, 3), at(31, 3));
    EXPECT_GT(at(0, 3), 0.9f);
    EXPECT_GT(at(31, 2), at(0, 2));
}

TEST_F(AtmosphereTest, disabling_or_no_light_withdraws_what_the_sky_feature_was_given) {
    quality(RENDERER_QUALITY_HIGH);
    run_frames(1);
    // No main light: the sun straight down, no light, a zero irradiance scale.
    EXPECT_EQ(s->current.sun_direction[1], -1.0f);
    EXPECT_EQ(s->current.sun_illuminance[0], 0.0f);
    EXPECT_EQ(sky->irradiance_sh, 1u);
    for (f32 v : sky->irradiance_scale) EXPECT_EQ(v, 0.0f);
    sun(45.0f);
    run_frames(1);
    EXPECT_EQ(sky->override_texture, s->capture_cube);
    EXPECT_NE(renderer_atmosphere_sky_sh(r), 0u);
    renderer_atmosphere_set_enabled(r, 0);
    EXPECT_EQ(renderer_atmosphere_enabled(r), 0u);
    EXPECT_EQ(sky->irradiance_sh, 0u);
    EXPECT_EQ(sky->override_texture, 0u);
    EXPECT_EQ(renderer_atmosphere_sky_sh(r), 0u);
    EXPECT_EQ(renderer_atmosphere_aerial_lut(r), 0u);
    u32 views = s->sky_view_renders;
    run_frames(2);
    EXPECT_EQ(s->sky_view_renders, views) << "a disabled feature records nothing";
    // Removed: every operation does nothing.
    renderer_remove_feature(r, s->feature);
    EXPECT_EQ(renderer_atmosphere_state(r), nullptr);
    EXPECT_EQ(renderer_atmosphere_transmittance_lut(r), 0u);
    EXPECT_EQ(renderer_atmosphere_params(r).bottom_radius_km, 6360.0f);
}

TEST_F(AtmosphereTest, the_sky_shows_behind_every_opaque_pixel_as_the_luts_say) {
    sun(30.0f);
    u64 m = renderer_atmosphere_sky_material(r);
    ASSERT_NE(m, 0u);
    ASSERT_TRUE(
        renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));
    MaterialHandle red = flat("atmosphere_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    const f32 at[3] = {0.0f, 0.0f, 0.0f};
    place(box(-0.6f, 0.6f), red, at[0], at[1], at[2]);
    std::vector<f32> px = frames(3);
    f32 exposure = 0;
    memcpy(&exposure, r->frame_lists->scene_constants + 304, 4);
    const u32 w = s->sky_view_width, h = s->sky_view_height;
    std::vector<f32> view = read_rgba16f(s->sky_view_lut, w, h);
    std::vector<Pt> shape = silhouette(-0.6f, 0.6f, at);
    const RendererViewParams* vb = renderer_frame_view_block(r);
    ASSERT_NE(vb, nullptr);
    const f32 red_srgb[3] = {0.75f, 0.25f, 0.5f};
    u32 sky_px = 0, box_px = 0, bad = 0;
    for (u32 y = 0; y < kSide; y += 3)
        for (u32 x = 0; x < kSide; x += 3) {
            f32 d = inside_by(shape, {(f32)x + 0.5f, (f32)y + 0.5f});
            if (fabsf(d) < 1.0f) continue;
            const f32* got = &px[(y * kSide + x) * 4];
            if (d >= 1.0f) {
                for (u32 c = 0; c < 3; c++) bad += got[c] < renderer_test_srgb_linear(red_srgb[c]) - 2.0f / 255.0f;
                box_px++;
                continue;
            }
            // The ray through the pixel centre, as the material rebuilds it from the view block.
            const f32* m4 = vb->inv_view_proj_rotation;
            f32 nx = (x + 0.5f) / kSide * 2 - 1, ny = 1 - (y + 0.5f) / kSide * 2;
            f32 dir[3], len = 0;
            f32 wq = m4[3] * nx + m4[7] * ny + m4[11] + m4[15];
            for (u32 i = 0; i < 3; i++) {
                dir[i] = (m4[i] * nx + m4[4 + i] * ny + m4[8 + i] + m4[12 + i]) / wq;
                len += dir[i] * dir[i];
            }
            len = sqrtf(len);
            for (f32& v : dir) v /= len;
            if (fabsf(dir[1]) < 0.05f) continue;  // the horizon's steep band
            f32 az = atan2f(dir[2], dir[0]);
            if (az < 0) az += 2 * (f32)kAtmospherePi;
            u32 tx = (u32)fminf(az / (2 * (f32)kAtmospherePi) * w, w - 1.0f);
            u32 ty = (u32)fminf((asinf(dir[1]) / (f32)kAtmospherePi + 0.5f) * h, h - 1.0f);
            for (u32 c = 0; c < 3; c++) {
                f32 want = view[4 * (ty * w + tx) + c] * s->current.sun_illuminance[c] * exposure;
                bad += fabsf(got[c] - want) > 0.25f * want + 1e-4f;
            }
            sky_px++;
        }
    EXPECT_GT(box_px, 20u);
    EXPECT_GT(sky_px, 100u);
    EXPECT_EQ(bad, 0u) << "centre " << px[(kSide / 2 * kSide + kSide / 2) * 4] << ", corner " << px[0] << " " << px[1]
                       << " " << px[2];
}

TEST_F(AtmosphereTest, a_camera_in_space_sees_the_lit_air_below_it) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    p.multi_scattering_factor = 0.0f;  // single scattering, as the CPU integral here
    renderer_atmosphere_set_params(r, &p);
    light_intensity = 40000.0f;  // a daylight sun: the air's light well above half-float's smallest
    sun(30.0f, 40.0f);
    // 300 km up, 200 km above the top of the air, looking 60 degrees down: every pixel's ray meets
    // the planet through the air (the horizon lies 17 degrees below the level, the top edge of the
    // view 30).
    CameraDesc c = {};
    c.position[1] = 300000.0f;
    c.target[2] = -173205.0f;
    camera_init(&cam, &c);
    camera_update(&cam, kSide, kSide);
    std::vector<f32> px = frames(3);
    ASSERT_EQ(s->luts_valid, 1u);
    const f64 cam_r = s->current.camera_position[1];
    ASSERT_GT(cam_r, p.top_radius_km + 150.0);
    u32 dark = 0, broken = 0;
    for (u32 i = 0; i < kSide * kSide; i++)
        for (u32 ch = 0; ch < 3; ch++) {
            broken += !std::isfinite(px[4 * i + ch]);
            dark += !(px[4 * i + ch] > 0.0f);
        }
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(dark, 0u) << "centre " << px[(kSide / 2 * kSide + kSide / 2) * 4];

    // The sky view from up there: rays into the planet carry the light the air scatters toward
    // the camera, as a fine integral from the camera says; rays above the limb see only space.
    const u32 w = s->sky_view_width, h = s->sky_view_height;
    std::vector<f32> view = read_rgba16f(s->sky_view_lut, w, h);
    for (f32 v : view) ASSERT_TRUE(std::isfinite(v));
    const SkyViewTexel texels[] = {{w / 9, h / 5}, {w / 2, h / 4}, {w * 3 / 4, h / 10}, {w / 4, h / 3}};
    for (const SkyViewTexel& k : texels) expect_single_scattering(p, view, k, cam_r, 6000, 0.1);
    for (u32 x = 0; x < w; x += 7)
        for (u32 ch = 0; ch < 3; ch++) EXPECT_EQ(view[4 * ((h - 1) * w + x) + ch], 0.0f) << "straight up, column " << x;
}

TEST_F(AtmosphereTest, the_night_sky_draws_the_stars_its_block_carries) {
    // No light: the air scatters nothing, so whatever the sky shows is its stars.
    const auto look = [&](f32 ty, f32 tz) {
        CameraDesc c = {};
        c.target[1] = ty;
        c.target[2] = tz;
        camera_init(&cam, &c);
        camera_update(&cam, kSide, kSide);
    };
    const f32 none[4] = {}, quarter_turn[4] = {0.0f, 0.70710678f, 0.0f, 0.70710678f};
    const auto stars = [&](f32 intensity, const f32 rotation[4]) {
        renderer_atmosphere_set_stars(r, intensity, rotation);
        return frames(3);
    };
    look(1.0f, -1.0f);  // 45 degrees up: every pixel is sky
    std::vector<f32> off = stars(0.0f, none);
    for (f32 v : off) ASSERT_TRUE(std::isfinite(v));
    for (u32 i = 0; i < kSide * kSide; i++) ASSERT_EQ(off[4 * i], 0.0f) << "pixel " << i;
    f32 exposure = 0;
    memcpy(&exposure, r->frame_lists->scene_constants + 304, 4);
    const f32 k = 0.5f / exposure;
    std::vector<f32> one = stars(k, none), two = stars(2 * k, none), turned = stars(k, quarter_turn);
    u32 lit = 0, moved = 0;
    for (u32 i = 0; i < kSide * kSide; i++) {
        const f32* a = &one[4 * i];
        if (a[0] > 0.0f) lit++;
        moved += (a[0] > 0.0f) != (turned[4 * i] > 0.0f);
        // Points no brighter than the intensity (the air dims them a little), linear in it.
        EXPECT_LE(a[0], 0.5f + 1e-3f) << "pixel " << i;
        EXPECT_NEAR(two[4 * i], 2 * a[0], 2e-3f * a[0] + 1e-6f) << "pixel " << i;
    }
    EXPECT_GT(lit, 3u);
    EXPECT_GT(moved, 0u) << "the rotation turns the star field";
    look(-1.0f, -1.0f);  // 45 degrees down: the planet hides them
    std::vector<f32> ground = stars(k, none);
    for (u32 i = 0; i < kSide * kSide; i++) ASSERT_EQ(ground[4 * i], 0.0f) << "pixel " << i;
}

TEST(FrustumTests, a_box_or_sphere_is_hidden_only_wholly_outside_one_plane) {
    // The unit cube's six faces, normals inward: inside is n . p >= -d.
    const f32 planes[6][4] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}};
    const struct {
        const char* what;
        f32 lo[3], hi[3];
        u32 visible;
    } cases[] = {
        {"inside", {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, 1},
        {"straddling a face", {0.5f, -0.2f, -0.2f}, {1.5f, 0.2f, 0.2f}, 1},
        {"touching a face", {1.0f, 0.0f, 0.0f}, {2.0f, 1.0f, 1.0f}, 1},
        {"beyond +x", {1.01f, -1.0f, -1.0f}, {2.0f, 1.0f, 1.0f}, 0},
        {"beyond -y", {-1.0f, -3.0f, -1.0f}, {1.0f, -1.5f, 1.0f}, 0},
        {"enclosing the frustum", {-5.0f, -5.0f, -5.0f}, {5.0f, 5.0f, 5.0f}, 1},
        {"beyond the +x +y edge", {1.2f, 1.2f, -0.1f}, {1.4f, 1.4f, 0.1f}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(frustum_box_visible(c.lo, c.hi, planes), c.visible) << c.what;
    const struct {
        const char* what;
        f32 centre[3], radius;
        u32 visible;
    } spheres[] = {
        {"inside", {0, 0, 0}, 0.1f, 1},
        {"centre outside, reaching in", {1.5f, 0, 0}, 0.6f, 1},
        {"touching a face", {2.0f, 0, 0}, 1.0f, 1},
        {"beyond -z", {0, 0, -2.0f}, 0.9f, 0},
        {"larger than the frustum", {0, 0, 0}, 10.0f, 1},
    };
    for (const auto& c : spheres) EXPECT_EQ(frustum_sphere_visible(planes, c.centre, c.radius), c.visible) << c.what;
}

TEST_F(AtmosphereTest, a_far_surface_is_seen_through_the_air_between) {
    // No light: the air only dims (its in-scattered light is per unit sun, here zero). From 500 m
    // up (the rays below the view's axis meet no ground for tens of kilometres) a box 5.6 km down
    // the view, its front face between the first two slices.
    CameraDesc cd = {};
    cd.position[1] = cd.target[1] = 500.0f;
    cd.position[2] = 4.0f;
    cd.target[2] = -100.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, kSide, kSide);
    MaterialHandle red = flat("atmosphere_far_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    place(box(-400.0f, 400.0f), red, 0.0f, 500.0f, -6000.0f);
    quality(RENDERER_QUALITY_LOW);
    std::vector<f32> clear_air = frames(3);
    quality(RENDERER_QUALITY_HIGH);
    std::vector<f32> seen = frames(3);
    ASSERT_NE(s->aerial_lut, 0u);
    std::vector<u16> half(1024 * 32 * 4);
    ASSERT_NE(gpu_read_texture(s->aerial_lut, 0, 0, half.data(), (u32)half.size() * 2), 0u);
    const f32 slice = (6000.0f - 400.0f + cam.pos[2]) * 0.001f / 4.0f - 1.0f;
    u32 judged = 0;
    for (u32 y = kSide / 2 - 4; y < kSide / 2 + 4; y++)
        for (u32 x = kSide / 2 - 4; x < kSide / 2 + 4; x++) {
            // The LUT texel under the pixel, in slices 0 and 1, blended at the face's distance.
            u32 tx = x * 32 / kSide, ty = y * 32 / kSide;
            f32 a0 = mesh_half_to_float(half[4 * (ty * 1024 + tx) + 3]);
            f32 a1 = mesh_half_to_float(half[4 * (ty * 1024 + 32 + tx) + 3]);
            f32 t = a0 + (a1 - a0) * slice;
            ASSERT_LT(t, 0.97f) << "kilometres of air dim the view";
            for (u32 c = 0; c < 3; c++) {
                f32 before = clear_air[(y * kSide + x) * 4 + c], after = seen[(y * kSide + x) * 4 + c];
                EXPECT_NEAR(before, renderer_test_srgb_linear(c == 0 ? 0.75f : c == 1 ? 0.25f : 0.5f), 2.0f / 255.0f);
                EXPECT_NEAR(after, before * t, before / 32.0f + 1.0f / 255.0f) << x << "," << y << " channel " << c;
            }
            judged++;
        }
    EXPECT_EQ(judged, 64u);
}

namespace {
using AtmosphereTemporalFrames = GpuValidatedDeviceTest;
}  // namespace

// The gbuffer and upscaling renderers draw the sky in their own forms (the extra attachments of
// their HDR targets written too): the upper half of a view toward the horizon shows a blue sky.
TEST_F(AtmosphereTemporalFrames, gbuffer_and_upscaling_renderers_draw_the_sky_in_their_forms) {
    const struct {
        const char* what;
        u32 upscale;
    } cases[] = {{"gbuffer", 0}, {"upscaling", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GpuRenderTarget output = renderer_test_float_output(kSide, kSide, "atmosphere temporal output");
        RendererInitDesc d = {};
        d.output_target = output;
        d.output_width = d.output_height = kSide;
        d.gbuffer_enabled = 1;
        d.upscale = c.upscale;
        d.upscale_mode = 2;
        d.atmosphere_enabled = 1;
        RendererState* r = renderer_init(&d);
        ASSERT_NE(r, nullptr);
        AtmosphereState* s = renderer_atmosphere_state(r);
        ASSERT_NE(s, nullptr);
        u64 m = renderer_atmosphere_sky_material(r);
        ASSERT_NE(m, 0u);
        ASSERT_NE(builtin_shader_variant(c.upscale ? "sky_atmosphere_taau" : "sky_atmosphere_gbuffer"), nullptr);
        ASSERT_TRUE(renderer_test_wait_ready(
            renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));
        for (GpuComputePipeline p : s->pipelines)
            for (u32 i = 0; i < 20000 && gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++)
                os_sleep_us(1000);
        RendererDirectionalLight l = {};
        l.direction[0] = -0.8f, l.direction[1] = -0.6f;
        l.color[0] = l.color[1] = l.color[2] = 1.0f;
        l.intensity = 5.0f;
        renderer_set_directional_lights(r, &l, 1);
        CameraDesc cd = {};
        cd.position[1] = cd.target[1] = 2.0f;
        cd.target[2] = -10.0f;
        Camera cam;
        camera_init(&cam, &cd);
        camera_update(&cam, kSide, kSide);
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        for (u32 i = 0; i < 6; i++) {
            gpu_begin_frame();
            renderer_update(r, &begin);
            gpu_end_frame();
        }
        gpu_wait_idle();
        std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4);
        u32 blue = 0;
        for (u32 y = 2; y < kSide / 3; y++)
            for (u32 x = 0; x < kSide; x++) {
                const f32* p = &px[(y * kSide + x) * 4];
                blue += p[2] > p[0] && p[2] > 0.0f;
            }
        EXPECT_EQ(blue, (kSide / 3 - 2) * kSide) << "top left " << px[0] << " " << px[1] << " " << px[2];
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
    }
}
