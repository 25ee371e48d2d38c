// The "qv_water" feature: `_QvWaterInput` word by word against the rules written out here (its
// edge cases as a table), the defaults, the wave probe on lavapipe against the CPU wave sum at
// seeded points, the detail texture made once, published as "qv_water_detail" and holding the
// ripple sum evaluated here, the quality rules, the material's parameters and form, and a drawn
// water surface whose pixels stand where the CPU wave field puts them.
#include "engine/rendering/features/water.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "../cell_hash_test_util.h"
#include "../compute_test_util.h"
#include "../renderer_test_util.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/checksum.h"
#include "support/test_log_capture.h"

namespace {

// The float's representation is copied unchanged, so floats and plain integers can share one u32
// vector and be compared exactly; even 0.0 and -0.0 would count as different.
u32 water_bits(f32 f) {
    u32 u;
    memcpy(&u, &f, 4);
    return u;
}

// The 48 words of the block, written out from its table.
std::vector<u32> water_expected_words(const WaterParams& p, f32 time, u32 hq, u32 samples) {
    // Every word starts at zero, so the ones not assigned below (42, 45, 47 and the slots of waves
    // past n) are themselves expected to be zero.
    std::vector<u32> w(48, 0);
    // The count is limited before the loop, so a wave_count of 12 reads eight waves and word 32
    // then holds 8, not 12.
    u32 n = p.wave_count < 8 ? p.wave_count : 8;
    f32 sum = 0.0f;
    for (u32 i = 0; i < n; i++) {
        // Degrees become radians, and the sine goes first: 0 degrees gives (0, 1), 90 degrees
        // about (1, 0). The results are compared bit for bit, so this must round as the build
        // does.
        f32 a = p.waves[i].direction_deg * 0.017453292f;
        w[i * 4 + 0] = water_bits(sinf(a));
        w[i * 4 + 1] = water_bits(cosf(a));
        w[i * 4 + 2] = water_bits(p.waves[i].wavelength > 0.001f ? p.waves[i].wavelength : 0.001f);
        w[i * 4 + 3] = water_bits(p.waves[i].amplitude > 0.0f ? p.waves[i].amplitude : 0.0f);
        // The sum takes the raw amplitude, while the wave's own word is held at zero or above. An
        // amplitude of -0.5 therefore writes 0 in its slot but still lowers the sum by 0.5.
        sum += p.waves[i].amplitude;
    }
    w[32] = n;
    w[33] = water_bits(time);
    w[34] = water_bits(p.steepness);
    w[35] = hq;
    w[36] = water_bits(p.detail_scroll[0]);
    w[37] = water_bits(p.detail_scroll[1]);
    w[38] = water_bits(p.detail_tile > 0.001f ? p.detail_tile : 0.001f);
    w[39] = water_bits(p.detail_strength);
    w[40] = water_bits(p.foam_threshold);
    w[41] = water_bits(p.foam_softness);
    w[43] = samples;
    w[44] = water_bits(sum);
    w[46] = water_bits(p.reflection_distance > 0.001f ? p.reflection_distance : 0.001f);
    return w;
}

// The vector has room for 192 bytes and the copy takes sizeof in, so the block must not grow past
// 48 words without changing this size and the expected table.
std::vector<u32> water_words_of(const WaterInput& in) {
    std::vector<u32> w(48);
    memcpy(w.data(), &in, sizeof in);
    return w;
}

TEST(WaterBlock, the_input_block_is_byte_exact_for_each_case) {
    const WaterParams d = water_params_default();
    WaterParams twelve = d;
    twelve.wave_count = 12;
    // Just the eight slots are filled although the count says twelve. The amplitudes run 0.05,
    // 0.10 up to 0.40, which add up to 1.8.
    for (u32 i = 0; i < 8; i++) twelve.waves[i] = {10.0f * (f32)i - 35.0f, 3.0f + (f32)i, 0.05f * (f32)(i + 1)};
    // Each value here falls below its floor: the wavelength, tile and reflection distance should
    // come out as 0.001 and the amplitude as 0.
    WaterParams clamped = d;
    clamped.waves[1].wavelength = 0.0f;
    clamped.waves[2].amplitude = -0.5f;
    clamped.detail_tile = 0.0f;
    clamped.reflection_distance = -3.0f;
    // The wave slots still hold the default waves, so the zeros expected in the block come from
    // the count alone.
    WaterParams none = d;
    none.wave_count = 0;
    const struct {
        const char* what;
        const WaterParams* params;  // null: the defaults
        f32 time;
        u32 hq, samples;
    } cases[] = {
        {"null parameters give the defaults", nullptr, 0.0f, 0, 32},
        {"the defaults at a later time in high quality", &d, 12.5f, 1, 32},
        {"twelve waves use eight, the sum covers those eight", &twelve, 3.0f, 1, 64},
        {"a zero wavelength, a negative amplitude (raw in the sum), zero tile and distance", &clamped, 1.0f, 0, 32},
        {"no waves: all wave words and the sum zero", &none, 2.0f, 0, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WaterInput in = water_input_build(c.params, c.time, c.hq, c.samples);
        EXPECT_EQ(water_words_of(in), water_expected_words(c.params ? *c.params : d, c.time, c.hq, c.samples));
    }
    // The null case's first wave is (sin 0, cos 0, 18, 0.35); the clamped one's sum keeps the -0.5.
    WaterInput in = water_input_build(nullptr, 0.0f, 0, 32);
    EXPECT_EQ(in.waves[0][0], 0.0f);
    EXPECT_EQ(in.waves[0][1], 1.0f);
    EXPECT_EQ(in.waves[0][2], 18.0f);
    EXPECT_EQ(in.waves[0][3], 0.35f);
    // The terms stand in wave order because float addition depends on the order and the comparison
    // is exact; the result is about 0.11.
    EXPECT_EQ(water_input_build(&clamped, 0.0f, 0, 32).amplitude_sum, 0.35f + 0.2f - 0.5f + 0.06f);
    EXPECT_EQ(water_input_build(&twelve, 0.0f, 0, 32).wave_count, 8u);
    // The 36 is 1 + 2 + ... + 8. Eight rounded additions need not equal one product exactly, hence
    // the comparison within a few units in the last place.
    EXPECT_FLOAT_EQ(water_wave_amplitude_sum(&twelve), 0.05f * 36.0f);
}

TEST(WaterBlock, defaults_are_the_documented_values) {
    const WaterParams p = water_params_default();
    // Four rows are given and the language zeroes the other four, so the loop also checks that the
    // unused wave slots are zero by default.
    const f32 waves[8][3] = {{0, 18, 0.35f}, {30, 11, 0.2f}, {-20, 7, 0.12f}, {75, 4.3f, 0.06f}};
    for (u32 i = 0; i < 8; i++) {
        EXPECT_EQ(p.waves[i].direction_deg, waves[i][0]);
        EXPECT_EQ(p.waves[i].wavelength, waves[i][1]);
        EXPECT_EQ(p.waves[i].amplitude, waves[i][2]);
    }
    EXPECT_EQ(p.wave_count, 4u);
    EXPECT_EQ(p.steepness, 0.9f);
    EXPECT_EQ(p.detail_scroll[0], 0.2f);
    EXPECT_EQ(p.detail_scroll[1], 0.12f);
    EXPECT_EQ(p.detail_tile, 8.0f);
    EXPECT_EQ(p.detail_strength, 0.35f);
    EXPECT_EQ(p.foam_threshold, 0.4f);
    EXPECT_EQ(p.foam_softness, 0.2f);
    EXPECT_EQ(p.reflection_distance, 60.0f);
    const WaterMaterialParams m = water_material_params_default();
    // The first three words belong to the extinction and the last three to the scattering.
    // Comparing bits leaves no room for a default that is merely close.
    const u32 bits[6] = {0x3EAE8A72u, 0x3D6F34D6u, 0x3C6075F7u, 0x3B2D0508u, 0x3D0542A2u, 0x3EA82CD8u};
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(water_bits(m.extinction[i]), bits[i]);
        EXPECT_EQ(water_bits(m.scattering[i]), bits[3 + i]);
    }
    EXPECT_EQ(m.ambient_scattering, 1.0f);
    EXPECT_EQ(m.smoothness, 0.95f);
    EXPECT_EQ(m.max_refraction_distance, 0.5f);
    EXPECT_EQ(m.foam_strength, 1.0f);
}

// The CPU field against finite differences of itself: the normal is the height's slope.
TEST(WaterBlock, the_cpu_normal_is_the_slope_of_the_cpu_height) {
    WaterInput in = water_input_build(nullptr, 4.0f, 0, 32);
    const f32 pts[][2] = {{0.3f, 1.7f}, {-12.0f, 5.5f}, {40.25f, -9.0f}};
    for (const auto& p : pts) {
        f32 n[3];
        water_wave_eval(&in, p[0], p[1], n);
        // The step is a compromise: small beside the shortest default wavelength of 4.3, so
        // curvature hardly matters, yet large enough that subtracting two nearly equal f32 heights
        // keeps useful digits.
        const f32 e = 1e-2f;
        f32 dx =
            (water_wave_eval(&in, p[0] + e, p[1], nullptr) - water_wave_eval(&in, p[0] - e, p[1], nullptr)) / (2 * e);
        f32 dz =
            (water_wave_eval(&in, p[0], p[1] + e, nullptr) - water_wave_eval(&in, p[0], p[1] - e, nullptr)) / (2 * e);
        // A surface y = h(x, z) has a normal along (-dh/dx, 1, -dh/dz), so dividing by the y part
        // removes the length. A slope of 0.1 gives about (-0.0995, 0.995, 0), and 0.0995 / 0.995
        // is 0.1 again.
        EXPECT_NEAR(-n[0] / n[1], dx, 2e-3f);
        EXPECT_NEAR(-n[2] / n[1], dz, 2e-3f);
    }
}

// ---- On the device ----

struct WaterProbeTest : RendererDeviceFixture {
    // Held by the fixture and not by the test, so TearDown destroys it even when an ASSERT ends
    // the test early, and does so before the base fixture is torn down.
    WaterDetail detail = {};
    void TearDown() override {
        water_detail_destroy(&detail);
        RendererDeviceFixture::TearDown();
    }
};

TEST_F(WaterProbeTest, the_probe_gives_the_cpu_wave_sum_at_seeded_points) {
    ASSERT_EQ(water_detail_create(&detail), 1u);
    // At most 20000 sleeps of a millisecond, so about 20 seconds or somewhat more. Running out of
    // time just leaves the loop; the assertion after it reports the failure.
    for (u32 i = 0; i < 20000 && !water_probe_ready(&detail); i++) os_sleep_us(1000);  // a deadline
    ASSERT_EQ(water_probe_ready(&detail), 1u);
    EXPECT_EQ(detail.probe_made, 1u);

    WaterParams eight = water_params_default();
    eight.wave_count = 8;
    // Slots 4 to 7 are empty in the defaults, so they get directions of 180 to 315 degrees and
    // wavelengths of 5.5 to 8.5; the first four waves stay as they were.
    for (u32 i = 4; i < 8; i++) eight.waves[i] = {45.0f * (f32)i, 1.5f + (f32)i, 0.03f};
    eight.steepness = 1.6f;
    WaterParams plain = water_params_default();
    plain.steepness = 0.0f;
    const struct {
        const char* what;
        const WaterParams* params;
        f32 time;
    } cases[] = {{"the defaults at rest", nullptr, 0.0f},
                 {"plain sines later", &plain, 7.25f},
                 {"eight sharp waves", &eight, 31.0f}};
    const u32 count = 300;  // five groups, the last one partly
    // The fixed seed makes a failing point repeatable. The generator lives outside the loop, so
    // each case draws new points.
    std::mt19937 rng(94);
    std::uniform_real_distribution<f32> coord(-80.0f, 80.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<WaterProbePoint> pts(count);
        // The y coordinate is random too, although the CPU sum below takes x and z alone: a probe
        // that let the point's height affect the result would disagree.
        for (WaterProbePoint& p : pts) p = {{coord(rng), coord(rng), coord(rng)}, 0.0f};
        GpuBufferDesc in_desc = {GPU_BUFFER_STORAGE, 0, count * 16, 16, pts.data(), 1, "water probe points", 0};
        GpuBuffer in = gpu_make_buffer(&in_desc);
        // One result more than the count is allocated and all are filled with -99. No wave sum
        // here can reach that value, so a skipped point fails its comparison and a write past the
        // end shows in the extra element.
        std::vector<WaterProbeResult> out(count + 1);
        for (WaterProbeResult& o : out) o = {-99.0f, {-99.0f, -99.0f, -99.0f}};
        GpuBuffer results = test_storage_buffer(out.data(), (count + 1) * 16, "water probe results");
        ASSERT_NE(in, 0u);
        ASSERT_NE(results, 0u);
        // The same block feeds the shader and the CPU sum, so a difference can only come from how
        // the waves are evaluated, not from how the parameters were packed.
        WaterInput block = water_input_build(c.params, c.time, 0, 32);
        gpu_begin_frame();
        water_probe_dispatch(&detail, &block, in, results, count);
        // The read is queued after the dispatch in the same frame, and its data is fetched only
        // once the device is idle; fetched earlier, the results might not be there yet.
        gpu_queue_buffer_read(results);
        gpu_end_frame();
        gpu_wait_idle();
        ASSERT_NE(gpu_get_buffer_read(results, 0, out.data(), (count + 1) * 16), 0u);
        for (u32 i = 0; i < count; i++) {
            f32 n[3];
            f32 h = water_wave_eval(&block, pts[i].position[0], pts[i].position[2], n);
            ASSERT_NEAR(out[i].height, h, 2e-4f) << "point " << i;
            for (u32 k = 0; k < 3; k++) ASSERT_NEAR(out[i].normal[k], n[k], 1e-3f) << "point " << i << " axis " << k;
        }
        EXPECT_EQ(out[count].height, -99.0f) << "nothing past the count is written";
        gpu_destroy_buffer(in);
        gpu_destroy_buffer(results);
    }
}

// The ripple sum of the detail pass, written out again (water_detail.glsl) for texel (x, y).
void water_detail_texel(u32 x, u32 y, f32 out[4]) {
    const f32 two_pi = 6.28318531f;
    // The half texel moves the sample to the texel's centre, so x = 0 gives u = 0.5 / 256, not 0.
    f32 u = ((f32)x + 0.5f) / 256.0f, v = ((f32)y + 0.5f) / 256.0f;
    f32 height = 0, power = 0, sx = 0, sy = 0;
    for (u32 j = 0; j < 24; j++) {
        // One hash supplies the whole ripple: the low four bits give m, the next four n, both from
        // -7 to 8, and the upper 24 bits the phase.
        u32 h = test_cell_hash((i32)j, 0, 7u);
        i32 m = (i32)(h & 15u) - 7, n = (i32)((h >> 4) & 15u) - 7;
        // A ripple with m and n both zero would be constant and make the amplitude below divide by
        // zero, so it becomes (1, 0).
        if (m == 0 && n == 0) m = 1;
        // The amplitude falls with the frequency, (3, 4) giving 1 / 5 = 0.2, so that every ripple
        // contributes equally steep slopes.
        f32 a = 1.0f / sqrtf((f32)(m * m + n * n));
        f32 phase = (f32)(h >> 8) * (two_pi / 16777216.0f);
        // Since m and n are whole numbers, moving u or v by 1 adds full turns to the angle, which
        // lets the texture repeat without a seam.
        f32 p = two_pi * ((f32)m * u + (f32)n * v) + phase;
        height += a * sinf(p);
        sx += a * cosf(p) * two_pi * (f32)m;
        sy += a * cosf(p) * two_pi * (f32)n;
        power += a * a;
    }
    // Sines of amplitude a have a mean square of a * a / 2, so the root is the typical size of the
    // sum. Three times that maps to 1, and rarer peaks are clamped.
    f32 scale = 1.0f / (3.0f * sqrtf(0.5f * power));
    height = fminf(fmaxf(height * scale, -1.0f), 1.0f), sx *= scale, sy *= scale;
    // Slopes are divided by 32, clamped and moved into 0 to 1 for storage: a flat spot stores 0.5,
    // a slope of 16 stores 0.75.
    out[0] = fminf(fmaxf(sx / 32.0f, -1.0f), 1.0f) * 0.5f + 0.5f;
    out[1] = fminf(fmaxf(sy / 32.0f, -1.0f), 1.0f) * 0.5f + 0.5f;
    out[2] = height * 0.5f + 0.5f;
    // Foam is a smooth step over the stored height, not the signed one: 0 up to 0.55, 1 from 0.85,
    // and 0.5 at 0.7.
    f32 t = fminf(fmaxf((out[2] - 0.55f) / 0.3f, 0.0f), 1.0f);
    out[3] = t * t * (3.0f - 2.0f * t);
}

struct WaterFrames : RendererFrameFixture {
    // Only the water is switched on, with no gbuffer or upscaling, which is why the material test
    // further down meets a renderer that draws forward.
    void describe(RendererInitDesc* d) override { d->water_enabled = 1; }
};

TEST_F(WaterFrames, the_detail_texture_is_made_once_published_and_holds_the_ripple_sum) {
    ASSERT_NE(r, nullptr);
    WaterState* s = renderer_water_state(r);
    ASSERT_NE(s, nullptr);
    WaterDetail* d = renderer_water_detail(r);
    ASSERT_EQ((void*)d, (void*)&s->detail);
    EXPECT_EQ(*(GpuTexture*)d, d->texture) << "the texture is the first field";
    EXPECT_EQ(d->generations, 0u);
    // Waiting out the compilation first lets the few frames below run the pass; if the deadline
    // passes, the checks on built and generations fail instead.
    for (u32 i = 0; i < 20000 && gpu_compute_pipeline_status(d->detail_pipeline) == GPU_PIPELINE_COMPILING; i++)
        os_sleep_us(1000);
    for (u32 i = 0; i < 5; i++) frame();
    gpu_wait_idle();
    EXPECT_EQ(d->built, 1u);
    EXPECT_EQ(d->generations, 1u) << "made in the first frame that ran, never again";
    EXPECT_EQ(renderer_find_published_texture(r, fnv1a32_cstr("qv_water_detail"), 0, 0), d->texture);
    EXPECT_EQ(renderer_feature_texture(r, "qv_water_detail", 0), d->texture);

    std::vector<u8> texels(WATER_DETAIL_SIZE * WATER_DETAIL_SIZE * 4);
    ASSERT_NE(gpu_read_texture(d->texture, 0, 0, texels.data(), (u32)texels.size()), 0u);
    u32 foamy = 0;
    // Odd steps sample about 460 texels of the 256 by 256 image and, sharing no factor with its
    // size, do not keep landing on the same position within power-of-two blocks.
    for (u32 y = 1; y < WATER_DETAIL_SIZE; y += 13)
        for (u32 x = 3; x < WATER_DETAIL_SIZE; x += 11) {
            f32 want[4];
            water_detail_texel(x, y, want);
            const u8* px = &texels[(y * WATER_DETAIL_SIZE + x) * 4];
            for (u32 c = 0; c < 4; c++)
                EXPECT_NEAR(px[c] / 255.0f, want[c], 1.5f / 255.0f) << x << "," << y << " " << c;
            // Counting texels with clear foam makes sure the fourth channel was not compared only
            // where it is zero.
            foamy += px[3] > 128;
        }
    EXPECT_GT(foamy, 5u);

    // The block the frame uploaded: the record's build plus the texture's index, no jitter.
    WaterInput in = renderer_water_input(r);
    EXPECT_EQ(in.detail_index, gpu_get_texture_srv_index(d->texture));
    EXPECT_EQ(in.jittered, 0u);
    // The test does not set the clock, so the time is taken from the block itself. The index is
    // copied as well, having been checked against the texture above; every other byte must match
    // the build.
    WaterInput want = water_input_build(&s->params, in.time, 0, 32);
    want.detail_index = in.detail_index;
    EXPECT_EQ(memcmp(&in, &want, sizeof in), 0);
    const u8* named = renderer_named_uniform_data(r, fnv1a32_cstr("_QvWaterInput"), 192);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(memcmp(named, &in, sizeof in), 0);

    // Disabled, the feature does not run: the block keeps its last value.
    WaterParams p = s->params;
    p.steepness = 0.1f;
    renderer_water_set_params(r, &p);
    // With the feature present the call returns its state; the test without water at the end gets
    // null from it.
    EXPECT_EQ(renderer_water_set_enabled(r, 0), s);
    frame();
    // The new steepness is already in the parameters, but the block is written only when the
    // feature runs, so the change shows after the first frame once enabled again.
    EXPECT_EQ(renderer_water_input(r).steepness, in.steepness);
    renderer_water_set_enabled(r, 1);
    frame();
    EXPECT_EQ(renderer_water_input(r).steepness, 0.1f);
    EXPECT_EQ(d->generations, 1u);
}

TEST_F(WaterFrames, quality_sets_the_flag_and_the_sample_count) {
    ASSERT_NE(r, nullptr);
    WaterState* s = renderer_water_state(r);
    ASSERT_NE(s, nullptr);
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->feature);
    ASSERT_NE(slot, nullptr);
    const struct {
        u32 level, hq, samples;
    } cases[] = {{RENDERER_QUALITY_LOW, 0, 32},
                 {RENDERER_QUALITY_MEDIUM, 0, 32},
                 {RENDERER_QUALITY_HIGH, 1, 32},
                 {RENDERER_QUALITY_ULTRA, 1, 64}};
    for (const auto& c : cases) {
        // The callback is called directly with the water's own state, so the levels are tested
        // without changing the quality of the whole renderer.
        slot->quality_changed(r, c.level, s);
        EXPECT_EQ(s->high_quality, c.hq) << c.level;
        EXPECT_EQ(s->sample_count, c.samples) << c.level;
    }
}

// The material has only gbuffer and upscaling forms: a forward renderer is told so.
TEST_F(WaterFrames, a_forward_renderer_refuses_the_water_material) {
    ASSERT_NE(r, nullptr);
    // The capture has to exist before the call, since the refusal's reason is found only in the
    // log; the return value is just 0.
    TestLogCapture log;
    EXPECT_EQ(renderer_water_material_create(r, nullptr), 0u);
    EXPECT_EQ(log.last(),
              "renderer_water_material_create: the water material draws only in the gbuffer and upscaling modes; "
              "this renderer draws forward");
}

TEST(WaterAbsent, getters_give_defaults_and_setters_do_nothing) {
    TestMainThread main_thread;
    RendererState r;
    renderer_test_state_init(&r);
    WaterParams p = renderer_water_params(&r);
    WaterParams d = water_params_default();
    EXPECT_EQ(memcmp(&p, &d, sizeof p), 0);
    renderer_water_set_params(&r, &d);
    EXPECT_EQ(renderer_water_set_enabled(&r, 1), nullptr);
    // Without the feature the block is all zero, unlike the parameters getter above, which falls
    // back to the defaults; a caller sees a wave_count of 0 here.
    WaterInput in = renderer_water_input(&r);
    const WaterInput zero = {};
    EXPECT_EQ(memcmp(&in, &zero, sizeof in), 0);
    EXPECT_EQ(renderer_water_detail(&r), nullptr);
    EXPECT_EQ(renderer_water_state(&r), nullptr);
    renderer_test_state_release(&r);
}

}  // namespace
