// Auto exposure: the metering block against the sizes, views and limits; on lavapipe with
// validation, both methods meter uniform images to EV100 = log2(8 L) (the histogram within one
// bin), percentiles trim a two-level image as the reference says, adaptation follows
// exp(-speed t) at the speed of its direction and a reset jumps to the target, non-finite colours
// saturate to the limits, two views meter both layers of an array through the layered twins;
// the feature's quality switch, enable switch, input block, read-back into the renderer's EV100
// and absence.
#include "engine/rendering/features/exposure.h"

#include <math.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "../renderer_test_util.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/checksum.h"

// Generated from shaders/exposure_*.glsl.
GpuComputePipelineDesc* gpu_shader_exposure_histogram(void);
GpuComputePipelineDesc* gpu_shader_exposure_histogram_reduce(void);
GpuComputePipelineDesc* gpu_shader_exposure_average(void);

namespace {

// The weights add up to one to float precision, so a grey pixel's luminance equals its grey value
// and the references below can treat the two as the same.
const f32 kExposureLuma = 0.2126729f + 0.7151522f + 0.0721750f;

// The reference meter: EV100 of a grey level in a colour pre-exposed by `exposure`.
f32 exposure_ev_of(f32 grey, f32 exposure) {
    // Dividing by the exposure undoes the pre-exposure before the EV is taken. Grey 0.25 at
    // exposure 0.02 gives 8 * 0.25 / 0.02 = 100, and log2(100) is about 6.64 EV.
    return log2f(8.0f * grey * kExposureLuma / exposure);
}

// The centre of the histogram bin holding `ev` between the limits.
f32 exposure_bin_centre(f32 ev, f32 lo, f32 hi) {
    // Values outside the limits clamp to the ends, so they land in the first or last bin instead
    // of being dropped.
    f32 t = fminf(fmaxf((ev - lo) / (hi - lo), 0.0f), 1.0f);
    // An EV at the upper limit has t = 1 and would give bin 128, one past the end; the cap puts it
    // in bin 127.
    f32 bin = fminf(floorf(t * 128.0f), 127.0f);
    // With limits -1 to 16, 6.64 EV gives t = 0.4496 and bin 57, whose centre is -1 + 57.5 / 128 *
    // 17 = 6.637. The end bins have their centres half a bin inside the limits, at about -0.934
    // and 15.934.
    return lo + (bin + 0.5f) / 128.0f * (hi - lo);
}

// About 0.133 EV. It holds only for limits 17 EV apart, so a test that changes the limits needs
// its own width.
const f32 kExposureBin = 17.0f / 128.0f;  // one bin between the default limits, in EV

TEST(ExposureBlock, follows_the_size_views_and_limits) {
    struct Case {
        // The expected counts fit tiles of 8 x 8 half-resolution pixels, rounded up at both steps:
        // 1080 halves to 540, which needs 68 rows, and 120 * 68 = 8160. A second view doubles
        // tile_total but not tiles_per_view, and in the 1080-line case it halves weight_scale.
        u32 width, height, views;
        f32 min_ev, max_ev;
        u32 tiles_x, tiles_per_view, tile_total;
        f32 weight_scale, ev_scale;
    } cases[] = {
        {1920, 1080, 1, -1, 16, 120, 8160, 8160, 2048, 1.0f / 17.0f},
        {1920, 1080, 2, -1, 16, 120, 8160, 16320, 1024, 1.0f / 17.0f},
        {17, 3, 1, -1, 16, 2, 2, 2, 2048, 1.0f / 17.0f},  // half 9 x 2
        {1, 1, 1, 0, 8, 1, 1, 1, 2048, 0.125f},
        {64, 32, 1, 4, 4, 4, 8, 8, 2048, 1e5f},  // equal limits: the 1e-5 floor
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " views " +
                           std::to_string(c.views) + " limits " + std::to_string(c.min_ev);
        AutoExposureState s = {};
        auto_exposure_default_params(&s.params);
        s.params.limit_min_ev = c.min_ev;
        s.params.limit_max_ev = c.max_ev;
        s.views = c.views;
        s.reset = 1;
        AutoExposureBlock u;
        auto_exposure_fill_block(&s, c.width, c.height, 0.5f, 0.25f, &u);
        EXPECT_EQ(u.tiles_x, c.tiles_x) << what;
        EXPECT_EQ(u.tiles_per_view, c.tiles_per_view) << what;
        EXPECT_EQ(u.tile_total, c.tile_total) << what;
        EXPECT_EQ(u.weight_scale, c.weight_scale) << what;
        EXPECT_FLOAT_EQ(u.ev_scale, c.ev_scale) << what;
        // Scale and bias together map an EV to 0..1 across the limits: for -1 to 16, ev / 17 + 1 /
        // 17 is 0 at -1 and 1 at 16.
        EXPECT_FLOAT_EQ(u.ev_bias, -c.min_ev * c.ev_scale) << what;
        EXPECT_EQ(u.inverse_exposure, 2.0f) << what;
        EXPECT_EQ(u.delta_time, 0.25f) << what;
        EXPECT_EQ(u.metering, (u32)AUTO_EXPOSURE_METER_CENTER) << what;
        EXPECT_EQ(u.reset, 1u) << what;
        // The request moves from the state into the block, so filling a block has a side effect: a
        // second fill without a new request would not carry the reset.
        EXPECT_EQ(s.reset, 0u) << what << ": the block takes the reset";
    }
    // A zero, negative or NaN multiplier gives the largest inverse, never a NaN or an infinity.
    for (f32 e : {0.0f, -1.0f, NAN}) {
        AutoExposureState s = {};
        s.views = 1;
        AutoExposureBlock u;
        auto_exposure_fill_block(&s, 8, 8, e, 0.0f, &u);
        EXPECT_FLOAT_EQ(u.inverse_exposure, 1e30f) << e;
    }
    // The initialiser is positional and the comparison bytewise, so a changed default, or a
    // reordering that moves these values, shows up here.
    AutoExposureParams d, want = {-1.0f, 16.0f, 0.0f, 3.0f, 1.0f, 0.4f, 0.9f, AUTO_EXPOSURE_METER_CENTER};
    auto_exposure_default_params(&d);
    EXPECT_EQ(memcmp(&d, &want, sizeof d), 0);
}

// The metering passes on a device: images, frames and the state they leave.
struct ExposureGpu : RendererDeviceFixture {
    AutoExposureState s = {};
    std::vector<GpuTexture> textures;
    void SetUp() override {
        // The device has to exist before the metering state is created on it; TearDown goes the
        // other way and releases textures and state before the base fixture.
        RendererDeviceFixture::SetUp();
        auto_exposure_init(&s, AUTO_EXPOSURE_HISTOGRAM, 1);
    }
    void TearDown() override {
        for (GpuTexture t : textures) gpu_destroy_texture(t);
        auto_exposure_destroy(&s);
        RendererDeviceFixture::TearDown();
    }
    // Pipelines may still be building after a method change, so every switch waits before a frame
    // is dispatched.
    void use(u32 method) {
        auto_exposure_set_method(&s, method);
        wait_ready();
    }
    void wait_ready() {
        // Polls with a sleep of 1 ms and an empty frame per try, so a pipeline that never becomes
        // ready fails the assertion after 20 seconds or a little more instead of hanging.
        for (u32 i = 0; i < 20000 && !auto_exposure_pipelines_ready(&s); i++) {
            usleep(1000);
            gpu_begin_frame();
            gpu_end_frame();
        }
        ASSERT_EQ(auto_exposure_pipelines_ready(&s), 1u);
    }
    // A 64 x 32 grey image (RGBA32F keeps NaNs; RGBA16F is what the renderer meters).
    GpuTexture image(std::function<f32(u32 x, u32 y)> grey, u32 full = 0) {
        std::vector<f32> px(64 * 32 * 4);
        for (u32 y = 0; y < 32; y++)
            for (u32 x = 0; x < 64; x++) {
                f32 g = grey(x, y);
                f32* p = &px[(y * 64 + x) * 4];
                p[0] = p[1] = p[2] = g;
                p[3] = 1.0f;
            }
        GpuTexture t = gpu_make_texture_rgba_float(64, 32, px.data(), full);
        textures.push_back(t);
        return t;
    }
    // One frame of metering; the state it leaves: target, adapted, metered, written flag.
    std::array<f32, 4> frame(GpuTexture colour, f32 exposure, f32 dt) {
        gpu_begin_frame();
        auto_exposure_dispatch(&s, colour, 64, 32, exposure, dt);
        // The read is queued after the dispatch and inside the same frame, so it copies the state
        // this dispatch wrote. The idle wait below then makes the copy available before it is
        // fetched.
        gpu_queue_buffer_read(s.state_buffer);
        gpu_end_frame();
        gpu_wait_idle();
        std::array<f32, 4> out = {};
        EXPECT_EQ(gpu_get_buffer_read(s.state_buffer, 0, out.data(), 16), 1u);
        return out;
    }
};

TEST_F(ExposureGpu, uniform_images_meter_their_ev100_with_both_methods_and_every_weighting) {
    struct Case {
        f32 grey, exposure, compensation;
        u32 metering;
    } cases[] = {
        {0.25f, 0.02f, 0, AUTO_EXPOSURE_METER_AVERAGE}, {2.0f, 0.001f, 0, AUTO_EXPOSURE_METER_SPOT},
        {0.0625f, 0.5f, 0, AUTO_EXPOSURE_METER_CENTER}, {0.25f, 0.02f, 1.5f, AUTO_EXPOSURE_METER_CENTER},
        {2.0f, 1e-6f, 0, AUTO_EXPOSURE_METER_CENTER},   // 23.9 EV: the upper limit
        {0.001f, 1.0f, 0, AUTO_EXPOSURE_METER_CENTER},  // -7 EV: the lower limit
    };
    for (u32 method : {AUTO_EXPOSURE_HISTOGRAM, AUTO_EXPOSURE_AVERAGE}) {
        use(method);
        for (const Case& c : cases) {
            std::string what = std::string(method ? "histogram" : "average") + " grey " + std::to_string(c.grey) +
                               " exposure " + std::to_string(c.exposure) + " metering " + std::to_string(c.metering);
            s.params.compensation_ev = c.compensation;
            s.params.metering = c.metering;
            // Without a reset the adapted value would start from the previous case's result, and
            // the equality of adapted and target below would fail.
            s.reset = 1;
            GpuTexture t = image([&](u32, u32) { return c.grey; });
            // The reference clamps as the meter does: 2.0 at exposure 1e-6 is 23.9 EV and is
            // expected as 16, while 0.001 at exposure 1 is -7 EV and is expected as -1.
            f32 ev = fminf(fmaxf(exposure_ev_of(c.grey, c.exposure), -1.0f), 16.0f);
            auto st = frame(t, c.exposure, 0.5f);
            // The histogram answers with a bin centre, hence the wide tolerance here and the
            // tighter check against that exact centre below. The average has no bins to round to.
            f32 tolerance = method == AUTO_EXPOSURE_HISTOGRAM ? kExposureBin : 0.01f;
            EXPECT_NEAR(st[2], ev, tolerance) << what;
            if (method == AUTO_EXPOSURE_HISTOGRAM) {
                EXPECT_NEAR(st[2], exposure_bin_centre(ev, -1, 16), 1e-4f) << what;
            }
            // Compensation is subtracted after metering and the result clamped again, so it moves
            // the target but not the metered value: 6.637 metered with 1.5 EV of compensation
            // gives a target of 5.137.
            f32 target = fminf(fmaxf(st[2] - c.compensation, -1.0f), 16.0f);
            EXPECT_NEAR(st[0], target, 1e-5f) << what;
            EXPECT_EQ(st[1], st[0]) << what << ": a reset starts at the target";
            EXPECT_EQ(st[3], 1.0f) << what;
        }
    }
}

TEST_F(ExposureGpu, percentiles_trim_a_two_level_image_and_the_average_takes_the_log_mean) {
    // Left half dark, right half bright: half the weight at each level (average weighting).
    const f32 dark = 0.01f, bright = 4.0f, exposure = 0.01f;
    // These are 3 EV and about 11.64 EV, in bins 30 and 95, far enough apart that the weight of
    // each level can be told from the result.
    f32 a = exposure_ev_of(dark, exposure), b = exposure_ev_of(bright, exposure);
    for (u32 method : {AUTO_EXPOSURE_HISTOGRAM, AUTO_EXPOSURE_AVERAGE}) {
        use(method);
        s.params.metering = AUTO_EXPOSURE_METER_AVERAGE;
        // The edge at x = 32 lies between two columns of tiles, each 16 pixels wide at full size,
        // so no tile mixes the two levels.
        GpuTexture t = image([&](u32 x, u32) { return x < 32 ? dark : bright; });
        // The dark level fills the weight range 0 to 0.5 and the bright one 0.5 to 1. Percentiles
        // 0.4 to 0.9 therefore keep 0.1 dark and 0.4 bright: (0.1 * 3.051 + 0.4 * 11.684) / 0.5 is
        // about 9.957 EV.
        struct Case {
            f32 low, high;
            f32 want_histogram;
        } cases[] = {
            // 0.1 of the weight from the dark bin, 0.4 from the bright one.
            {0.4f, 0.9f, (0.1f * exposure_bin_centre(a, -1, 16) + 0.4f * exposure_bin_centre(b, -1, 16)) / 0.5f},
            {0.0f, 1.0f, 0.5f * (exposure_bin_centre(a, -1, 16) + exposure_bin_centre(b, -1, 16))},
            {0.0f, 0.5f, exposure_bin_centre(a, -1, 16)},
            {0.6f, 0.6f, exposure_bin_centre(b, -1, 16)},  // equal percentiles: the bin holding them
        };
        for (const Case& c : cases) {
            std::string what =
                std::string(method ? "histogram " : "average ") + std::to_string(c.low) + ".." + std::to_string(c.high);
            s.params.percentile_low = c.low;
            s.params.percentile_high = c.high;
            s.reset = 1;
            auto st = frame(t, exposure, 0.0f);
            if (method == AUTO_EXPOSURE_HISTOGRAM) {
                EXPECT_NEAR(st[2], c.want_histogram, 1e-3f) << what;
            } else {
                // Every percentile pair must give the same 7.32 EV here, because this method takes
                // the mean of the logarithms over the whole image.
                EXPECT_NEAR(st[2], 0.5f * (a + b), 0.01f) << what << ": percentiles do not apply";
            }
        }
    }
}

TEST_F(ExposureGpu, two_views_meter_both_layers_through_the_layered_twins) {
    // The metering passes read a 2D array on a two-view renderer: their records carry layered
    // twins, and only those read the array view validly.
    EXPECT_NE(gpu_shader_exposure_histogram()->multiview_cs_code, nullptr);
    EXPECT_NE(gpu_shader_exposure_average()->multiview_cs_code, nullptr);
    EXPECT_EQ(gpu_shader_exposure_histogram_reduce()->multiview_cs_code, nullptr) << "buffers only: no twin";
    // SetUp created the state for one view. It is destroyed before being initialised again for
    // two, and TearDown then releases the new one.
    auto_exposure_destroy(&s);
    auto_exposure_init(&s, AUTO_EXPOSURE_HISTOGRAM, 2);
    // View 0 dark, view 1 bright, each uniform: with equal weights and nothing trimmed both
    // methods meter the mean of the two levels (the histogram's bin centres).
    const f32 dark = 0.01f, bright = 4.0f, exposure = 0.01f;
    f32 a = exposure_ev_of(dark, exposure), b = exposure_ev_of(bright, exposure);
    std::vector<f32> px(64 * 32 * 4 * 2);
    // Layers are stored one after the other, so the first 2048 pixels are view 0 and the next 2048
    // are view 1.
    for (u32 i = 0; i < 64 * 32 * 2; i++) {
        f32 g = i < 64 * 32 ? dark : bright;
        px[i * 4 + 0] = px[i * 4 + 1] = px[i * 4 + 2] = g;
        px[i * 4 + 3] = 1.0f;
    }
    GpuTextureMipsDesc d = {GPU_TEXTURE_KIND_ARRAY,
                            GPU_TEXTURE_FORMAT_RGBA32F,
                            64,
                            32,
                            2,
                            1,
                            px.data(),
                            px.size() * sizeof(f32),
                            "two views"};
    GpuTexture t = gpu_make_texture_mips(&d);
    ASSERT_NE(t, 0u);
    // Once in the list, the array texture is destroyed by TearDown like those made by image().
    textures.push_back(t);
    for (u32 method : {AUTO_EXPOSURE_HISTOGRAM, AUTO_EXPOSURE_AVERAGE}) {
        use(method);
        s.params.metering = AUTO_EXPOSURE_METER_CENTER;
        s.params.percentile_low = 0.0f;
        s.params.percentile_high = 1.0f;
        s.reset = 1;
        auto st = frame(t, exposure, 0.0f);
        // Reading one layer twice would give about 3.05 or 11.68 EV from the histogram; only
        // metering both layers equally gives the midpoint, about 7.37.
        f32 want = method == AUTO_EXPOSURE_HISTOGRAM
                       ? 0.5f * (exposure_bin_centre(a, -1, 16) + exposure_bin_centre(b, -1, 16))
                       : 0.5f * (a + b);
        EXPECT_NEAR(st[2], want, method == AUTO_EXPOSURE_HISTOGRAM ? 1e-3f : 0.01f) << "method " << method;
        EXPECT_EQ(st[3], 1.0f) << "method " << method;
    }
}

TEST_F(ExposureGpu, adaptation_follows_the_speed_of_its_direction_and_a_reset_jumps) {
    use(AUTO_EXPOSURE_HISTOGRAM);
    s.params.speed_dark_to_light = 3.0f;
    s.params.speed_light_to_dark = 0.5f;
    const f32 exposure = 0.01f, dt = 0.1f;
    GpuTexture dim = image([](u32, u32) { return 0.05f; });
    GpuTexture lit = image([](u32, u32) { return 3.0f; });
    // No reset is requested here, yet the first frame lands on its target. With a zero time step,
    // ordinary adaptation could not have moved it, so this checks that a fresh state starts with a
    // jump.
    auto first = frame(dim, exposure, 0.0f);
    ASSERT_EQ(first[1], first[0]);
    struct Leg {
        GpuTexture to;
        f32 speed;
    } legs[] = {{lit, 3.0f}, {dim, 0.5f}};
    f32 adapted = first[1];
    for (const Leg& leg : legs) {
        f32 start = adapted, target = 0.0f;
        for (u32 k = 1; k <= 6; k++) {
            auto st = frame(leg.to, exposure, dt);
            target = st[0];
            // Each frame multiplies the remaining distance by exp(-speed * dt), so k frames
            // multiply it by exp(-speed * dt * k). In the first leg, six frames leave exp(-1.8) =
            // 0.165 of about 5.98 EV, roughly 0.99 EV. The second leg starts from there.
            f32 want = target + (start - target) * expf(-leg.speed * dt * (f32)k);
            EXPECT_NEAR(st[1], want, 2e-3f) << "speed " << leg.speed << " frame " << k;
            adapted = st[1];
        }
        // A meter that jumped straight to the target would leave no distance, so this keeps the
        // legs from passing with adaptation skipped.
        EXPECT_GT(fabsf(adapted - target), 0.05f) << "still on its way after 0.6 s";
    }
    // A zero time step holds; a reset jumps to the target.
    auto held = frame(lit, exposure, 0.0f);
    // The lit target is more than 2 EV above the adapted value at this point, so staying put is a
    // real hold and not an arrival.
    EXPECT_NEAR(held[1], adapted, 1e-5f);
    s.reset = 1;
    auto cut = frame(lit, exposure, dt);
    EXPECT_EQ(cut[1], cut[0]);
}

TEST_F(ExposureGpu, non_finite_colours_saturate_to_the_limits) {
    // NaN, negative values and zero have no usable logarithm and are expected at the lower limit;
    // only positive infinity goes to the upper one.
    struct Case {
        const char* what;
        f32 value;
        f32 want;
    } cases[] = {
        {"NaN", NAN, -1.0f},        {"+inf", INFINITY, 16.0f}, {"-inf", -INFINITY, -1.0f},
        {"negative", -2.0f, -1.0f}, {"zero", 0.0f, -1.0f},
    };
    for (u32 method : {AUTO_EXPOSURE_HISTOGRAM, AUTO_EXPOSURE_AVERAGE}) {
        use(method);
        for (const Case& c : cases) {
            s.reset = 1;
            // The last argument asks for full 32-bit floats, so the special values reach the
            // shader as written.
            GpuTexture t = image([&](u32, u32) { return c.value; }, 1);
            auto st = frame(t, 0.5f, 0.1f);
            // The histogram can come no nearer to a limit than the centre of its end bin, half a
            // bin or about 0.066 EV away; the average reaches the limit itself.
            f32 tolerance = method == AUTO_EXPOSURE_HISTOGRAM ? 0.5f * kExposureBin + 1e-4f : 1e-4f;
            EXPECT_NEAR(st[1], c.want, tolerance) << c.what << (method ? " histogram" : " average");
            // The adapted value is covered by the comparison above, so this looks at the target
            // and metered values. A NaN left in the state could otherwise carry over into later
            // frames.
            EXPECT_TRUE(isfinite(st[0]) && isfinite(st[2])) << c.what;
        }
    }
}

// The feature on a renderer with the test pipeline.
struct ExposureFeature : RendererFeatureDeviceFixture {
    u32 h = 0;
    void SetUp() override {
        RendererFeatureDeviceFixture::SetUp();
        h = renderer_exposure_add(&r, &r.allocator, nullptr);
        ASSERT_NE(h, 0u);
    }
    RendererFeatureSlot* slot() { return renderer_feature_slot(&r, h); }
    // Reads the CPU copy of the block the feature publishes, looked up by the hash of its name,
    // and returns it by value so that a later record cannot change what a test holds.
    AutoExposureInput input() {
        RendererNamedBlock* b = renderer_named_uniform_block(&r, fnv1a32_cstr("_QvExposureInput"), 16);
        AutoExposureInput in;
        memcpy(&in, b->data, sizeof in);
        return in;
    }
    // Fills in just the context fields these tests need. The time is absolute, not a step: the
    // feature keeps the previous time in its state and tracks whether it is known.
    void record(GpuTexture colour, f32 time) {
        RendererPhaseContext c = {};
        c.width = 64;
        c.height = 32;
        c.time = time;
        c.phase = RENDERER_PHASE_AFTER_RESOLVE;
        c.inputs[0] = colour;
        slot()->record[RENDERER_PHASE_AFTER_RESOLVE](&r, &c, slot()->user);
    }
};

TEST_F(ExposureFeature, quality_picks_the_method_and_keeps_both_pairs) {
    AutoExposureState* s = renderer_exposure_state(&r);
    ASSERT_NE(s, nullptr);
    AutoExposureParams defaults, got;
    auto_exposure_default_params(&defaults);
    renderer_exposure_params(&got, &r);
    EXPECT_EQ(memcmp(&got, &defaults, sizeof got), 0);
    EXPECT_EQ(s->method, (u32)AUTO_EXPOSURE_HISTOGRAM);
    EXPECT_EQ(slot()->required_compute_count, 2u);
    EXPECT_EQ(slot()->required_compute[0], s->histogram_pipelines[0]);
    EXPECT_EQ(slot()->required_compute[1], s->histogram_pipelines[1]);
    EXPECT_EQ(s->average_pipelines[0], 0u) << "the average pair is made on first use";
    // Cleared first, so that the reset seen after the quality change can only come from the change
    // itself.
    s->reset = 0;
    slot()->quality_changed(&r, RENDERER_QUALITY_LOW, s);
    EXPECT_EQ(s->method, (u32)AUTO_EXPOSURE_AVERAGE);
    EXPECT_EQ(s->reset, 1u);
    EXPECT_EQ(slot()->required_compute[0], s->average_pipelines[0]);
    EXPECT_EQ(slot()->required_compute[1], s->average_pipelines[1]);
    // The handles are kept to compare after the switch back: the same handles mean the pipelines
    // were reused and not built again.
    GpuComputePipeline histogram = s->histogram_pipelines[0], average = s->average_pipelines[0];
    slot()->quality_changed(&r, RENDERER_QUALITY_HIGH, s);
    EXPECT_EQ(s->method, (u32)AUTO_EXPOSURE_HISTOGRAM);
    EXPECT_EQ(slot()->required_compute[0], histogram);
    EXPECT_EQ(s->average_pipelines[0], average) << "switching back keeps both pairs";
}

TEST_F(ExposureFeature, the_state_reaches_the_renderers_ev100_and_disabling_zeroes_the_input) {
    AutoExposureState* s = renderer_exposure_state(&r);
    // Fixes the exposure the frame is recorded with. At EV100 0 the multiplier is 1 / 1.2, which
    // is why the inverse exposure is expected to be 1.2 below.
    renderer_set_exposure_ev100(&r, 0.0f);
    for (u32 i = 0; i < 20000 && !auto_exposure_pipelines_ready(s); i++) {
        usleep(1000);
        gpu_begin_frame();
        gpu_end_frame();
    }
    ASSERT_EQ(auto_exposure_pipelines_ready(s), 1u);
    std::vector<f32> px(64 * 32 * 4, 0.5f);
    GpuTexture t = gpu_make_texture_rgba_float(64, 32, px.data(), 0);
    gpu_begin_frame();
    record(t, 1.0f);
    gpu_end_frame();
    // The GPU has to finish before prepare runs, so that the queued state copy is there to be read
    // back.
    gpu_wait_idle();
    EXPECT_EQ(s->readback_pending, 1u);
    EXPECT_EQ(s->previous_time_known, 1u);
    AutoExposureInput in = input();
    EXPECT_EQ(in.enabled, 1u);
    EXPECT_NEAR(in.inverse_exposure, 1.2f, 1e-6f);
    // Prepare consumes the pending read-back: it clears the flag and hands the metered EV to the
    // renderer. Grey 0.5 gives log2(8 * 0.5 * 1.2), about 2.26 EV, and one frame is enough because
    // a fresh state jumps to its target.
    slot()->prepare(&r, nullptr, s);
    EXPECT_EQ(s->readback_pending, 0u);
    EXPECT_NEAR(renderer_exposure_ev100(&r), exposure_ev_of(0.5f, exposure_from_ev100(0.0f)), kExposureBin);

    // Off: a reset waits, the input is all zero, the EV100 stays.
    f32 ev = renderer_exposure_ev100(&r);
    // Disabling also forgets the previous time, so the time spent switched off is not taken as one
    // long adaptation step.
    ASSERT_EQ(renderer_exposure_set_enabled(&r, 0), s);
    EXPECT_EQ(s->reset, 1u);
    EXPECT_EQ(s->previous_time_known, 0u);
    EXPECT_EQ(renderer_exposure_enabled(&r), 0u);
    gpu_begin_frame();
    // Recording while disabled still matters: it replaces the earlier input, with enabled = 1, by
    // zeros, so shaders do not go on using stale values.
    record(t, 2.0f);
    gpu_end_frame();
    in = input();
    const AutoExposureInput zero = {};
    EXPECT_EQ(memcmp(&in, &zero, sizeof in), 0);
    // The state buffer stays in the slot's list while the feature is off.
    EXPECT_EQ(slot()->buffer_count, 1u);
    EXPECT_EQ(slot()->buffers[0].buffer, renderer_exposure_state_buffer(&r));
    slot()->prepare(&r, nullptr, s);
    EXPECT_EQ(renderer_exposure_ev100(&r), ev);
    // This fixture has no texture list as ExposureGpu does, so the test destroys its own texture.
    gpu_destroy_texture(t);

    // Parameters replace without a reset; a camera cut resets.
    s->reset = 0;
    AutoExposureParams p;
    renderer_exposure_params(&p, &r);
    p.compensation_ev = 2.0f;
    renderer_exposure_set_params(&r, &p);
    EXPECT_EQ(s->params.compensation_ev, 2.0f);
    EXPECT_EQ(s->reset, 0u);
    slot()->event(&r, RENDERER_FEATURE_EVENT_CAMERA_CUT, s);
    EXPECT_EQ(s->reset, 1u);
}

TEST_F(ExposureFeature, after_removal_setters_do_nothing_and_getters_give_defaults) {
    ASSERT_EQ(renderer_remove_feature(&r, h), 0);
    EXPECT_EQ(renderer_exposure_state(&r), nullptr);
    EXPECT_EQ(renderer_exposure_set_enabled(&r, 0), nullptr);
    EXPECT_EQ(renderer_exposure_enabled(&r), 0u);
    EXPECT_EQ(renderer_exposure_state_buffer(&r), 0u);
    // The values differ from the defaults on purpose. The setter must ignore them, and the getter
    // must then overwrite the whole struct, or the bytewise comparison would find what was left.
    AutoExposureParams p = {}, defaults;
    p.limit_max_ev = 3.0f;
    renderer_exposure_set_params(&r, &p);
    renderer_exposure_params(&p, &r);
    auto_exposure_default_params(&defaults);
    EXPECT_EQ(memcmp(&p, &defaults, sizeof p), 0);
}

}  // namespace
