// Temporal upscaling: the sizing rules (the quality scale table with the render sizes it gives a
// 1920 x 1080 output, which the renderer sizes its targets with; the jitter period of a scale; the
// luminance pyramid's depth) and, on lavapipe with validation, the upscaler's state: the software
// variant the flags pick with the hardware reason logged (a two-view upscaler never asks for the
// hardware one), its targets at the render and output sizes, resizes, the refused promotion (no
// hardware upscaler here), the jitter and the view limit; over real frames both variants converge
// to the un-jittered reference (each of two views to its own), a reset drops the history and the
// depth clip flags what a moving occluder uncovers in each view's own layer.
#include "engine/rendering/features/taau.h"

#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "../renderer_test_util.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_upscaler.h"
#include "support/test_log_capture.h"

namespace {

TEST(TaauSizing, quality_scales_give_the_render_sizes_of_a_full_hd_output) {
    struct Row {
        u32 quality;
        f32 scale;
        u32 width, height;  // of a 1920 x 1080 output, rounded to nearest
    } rows[] = {
        {0, 1.0f, 1920, 1080},      {1, 0.6666667f, 1280, 720}, {2, 0.58823526f, 1129, 635},     {3, 0.5f, 960, 540},
        {4, 0.33333334f, 640, 360}, {5, 1.0f, 1920, 1080},      {0xFFFFFFFFu, 1.0f, 1920, 1080},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.quality);
        f32 s = taau_quality_scale(r.quality);
        EXPECT_EQ(s, r.scale);
        EXPECT_EQ((u32)(1920.0f * s + 0.5f), r.width);
        EXPECT_EQ((u32)(1080.0f * s + 0.5f), r.height);
    }
}

TEST(TaauSizing, jitter_period_follows_the_scale_and_the_pyramid_the_larger_side) {
    struct Period {
        f32 scale;
        u32 period;
    } periods[] = {
        {1.0f, 8},
        {0.5f, 32},
        {0.25f, 128},
        {0.58823526f, 23},
        {0.6666667f, 18},
        {0.0f, 8},
        {-0.5f, 8},
        {1.5f, 8},
        {NAN, 8},
        {INFINITY, 8},
        {0.9f, 10},
        {0.99f, 8},
        {1e-20f, 0xFFFFFFFFu},
    };
    for (const Period& p : periods) EXPECT_EQ(taau_jitter_period(p.scale), p.period) << p.scale;
    const u32 mips[][3] = {{1920, 1080, 11}, {1129, 635, 11}, {0, 0, 1},     {1, 1, 1},
                           {2, 1, 2},        {1, 3, 2},       {4096, 1, 13}, {0xFFFFFFFFu, 5, 32}};
    for (const auto& m : mips) EXPECT_EQ(taau_mip_count(m[0], m[1]), m[2]) << m[0] << "x" << m[1];
}

using TaauGpu = GpuValidatedDeviceTest;

void taau_expect_texture(GpuTexture t, u32 width, u32 height, u32 mips, u32 layers) {
    GpuTextureInfo info = {};
    ASSERT_NE(gpu_get_texture_info(t, &info), 0u);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    EXPECT_EQ(info.mips, mips);
    EXPECT_EQ(info.layers, layers);
}

// An empty size makes 1 x 1 targets.
void taau_expect_target(GpuRenderTarget t, u32 width, u32 height) {
    ASSERT_NE(t, 0u);
    GpuSize2 size = gpu_get_render_target_size(t, 0);
    EXPECT_EQ((u32)size.width, width ? width : 1);
    EXPECT_EQ((u32)size.height, height ? height : 1);
}

// The targets of the variant in use exist at their sizes; the other variant's do not.
void taau_expect_targets(const TaauState& s) {
    u32 rw = s.render_width, rh = s.render_height, layers = s.views > 1 ? s.views : 1;
    EXPECT_EQ(gpu_buffer_size(s.shared.recon_prev_depth), rw * rh * layers * 4);
    EXPECT_EQ(gpu_buffer_size(s.shared.exposure), layers * 8);
    EXPECT_EQ(s.luma_mips, taau_mip_count(rw, rh));
    taau_expect_texture(s.shared.luma_mip, rw, rh, s.luma_mips, layers);
    for (GpuTexture t : s.shared.dilated) taau_expect_texture(t, rw, rh, 1, layers);
    taau_expect_texture(s.shared.new_locks, rw, rh, 1, layers);
    for (u32 i = 0; i < 2; i++) {
        if (s.mobile) {
            taau_expect_target(s.mobile_targets.depthclip[i], rw, rh);
            taau_expect_target(s.mobile_targets.resolve[i], s.output_width, s.output_height);
            EXPECT_EQ(s.desktop.resolve[i], 0u);
            EXPECT_EQ(s.desktop.accumulation[i], 0u);
        } else {
            taau_expect_target(s.desktop.resolve[i], s.output_width, s.output_height);
            taau_expect_texture(s.desktop.accumulation[i], rw, rh, 1, layers);
            taau_expect_texture(s.desktop.prev_pre_alpha[i], rw, rh, 1, layers);
            EXPECT_EQ(s.mobile_targets.depthclip[i], 0u);
        }
    }
    if (!s.mobile) taau_expect_texture(s.desktop.prepared, rw, rh, 1, layers);
}

TEST_F(TaauGpu, flags_pick_the_software_variant_and_the_log_names_the_hardware_reason) {
    ASSERT_EQ(gpu_supports_temporal_upscale(), 0u) << "this platform has no hardware upscaler";
    ASSERT_NE(gpu_supports_float32_filtering(), 0u) << "lavapipe filters R32F";
    struct Case {
        u32 no_hardware, prefer_mobile, prefer_desktop, layers;
        u32 mobile, views;
        const char* log;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, "taau: software desktop upscaler 64x36 -> 96x54 (hardware unsupported)"},
        {1, 0, 0, 0, 0, 0, "taau: software desktop upscaler 64x36 -> 96x54 (hardware not requested)"},
        {0, 1, 0, 0, 1, 0, "taau: software mobile upscaler 64x36 -> 96x54 (hardware unsupported)"},
        {0, 1, 1, 0, 0, 0, "taau: software desktop upscaler 64x36 -> 96x54 (hardware unsupported)"},
        {0, 0, 0, 1, 0, 0, "taau: software desktop upscaler 64x36 -> 96x54 (hardware unsupported)"},
        // Two views never try the hardware upscaler (it takes one view): "unsupported" whatever the
        // device, and both variants find the twins of their passes.
        {0, 0, 0, 2, 0, 2, "taau: software desktop upscaler 64x36 -> 96x54 (hardware unsupported)"},
        {0, 1, 0, 2, 1, 2, "taau: software mobile upscaler 64x36 -> 96x54 (hardware unsupported)"},
        {1, 0, 0, 2, 0, 2, "taau: software desktop upscaler 64x36 -> 96x54 (hardware not requested)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        TestLogCapture log;
        TaauDesc d = {64, 36, 96, 54, 0.6666667f, 0.0f, c.no_hardware, c.prefer_mobile, c.prefer_desktop, 0, c.layers};
        TaauState s;
        taau_init(&s, &d);
        EXPECT_EQ(log.last(), c.log);
        for (const TestLogCapture::Line& l : log.lines) EXPECT_NE(l.level, OS_LOG_ERROR) << l.message;
        EXPECT_EQ(s.hardware, 0u);
        EXPECT_EQ(s.mobile, c.mobile);
        EXPECT_EQ(s.views, c.views);
        EXPECT_EQ(s.sharpness, 0.5f);
        EXPECT_EQ(s.jitter_period, 18u);
        taau_expect_targets(s);
        // Promotion finds no hardware upscaler and keeps the software variant running.
        EXPECT_EQ(taau_promote_to_hardware(&s), 0u);
        EXPECT_EQ(s.hardware, 0u);
        taau_expect_targets(s);
        taau_destroy(&s);
        EXPECT_EQ(s.shared.luma_mip, 0u);
    }
}

TEST_F(TaauGpu, resizes_rebuild_the_targets_and_drop_the_history_unless_nothing_changed) {
    for (u32 prefer_mobile = 0; prefer_mobile < 2; prefer_mobile++) {
        SCOPED_TRACE(prefer_mobile);
        TaauDesc d = {60, 34, 120, 68, 0.5f, 0.25f, 1, prefer_mobile, 0, 0, 0};
        TaauState s;
        taau_init(&s, &d);
        EXPECT_EQ(s.jitter_period, 32u);
        EXPECT_EQ(s.sharpness, 0.25f);
        s.history_valid = 1;
        s.frame_count = 7;
        taau_resize(&s, 60, 34, 120, 68);
        EXPECT_EQ(s.history_valid, 1u) << "the same sizes keep everything";
        taau_resize(&s, 30, 17, 120, 68);
        EXPECT_EQ(s.history_valid, 0u);
        EXPECT_EQ(s.render_scale, 0.25f);
        EXPECT_EQ(s.jitter_period, 128u);
        EXPECT_EQ(s.mobile, prefer_mobile);
        taau_expect_targets(s);
        taau_resize(&s, 33, 20, 0, 0);
        EXPECT_EQ(s.render_scale, 1.0f) << "an empty output counts as scale 1";
        EXPECT_EQ(s.jitter_period, 8u);
        taau_expect_targets(s);
        taau_destroy(&s);
    }
}

TEST_F(TaauGpu, jitter_walks_the_halton_terms_of_the_period_over_the_render_size) {
    TaauDesc d = {64, 32, 128, 64, 0.5f, 0.0f, 1, 0, 0, 0, 0};
    TaauState s;
    taau_init(&s, &d);
    ASSERT_EQ(s.jitter_period, 32u);
    for (u32 frame : {0u, 1u, 31u, 32u, 33u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(frame);
        s.frame_count = frame;
        f32 offsets[2] = {0.25f, -0.25f}, pixels[2];
        taau_jitter(&s, offsets, pixels);
        u32 n = frame % 32u + 1u;
        f32 hx = taau_radical_inverse(n, 2), hy = taau_radical_inverse(n, 3);
        EXPECT_EQ(pixels[0], hx - 0.5f);
        EXPECT_EQ(pixels[1], hy - 0.5f);
        EXPECT_EQ(s.jitter_x, pixels[0]);
        EXPECT_EQ(s.history_index, frame & 1u);
        EXPECT_FLOAT_EQ(offsets[0], 0.25f - (2.0f * hx - 1.0f) / 64.0f);
        EXPECT_FLOAT_EQ(offsets[1], -0.25f - (2.0f * hy - 1.0f) / 32.0f);
    }
    s.frame_count = 0;
    f32 first[2];
    taau_jitter(&s, nullptr, first);
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_FLOAT_EQ(first[1], -1.0f / 6.0f);
    taau_destroy(&s);
}

TEST(TaauDeathTest, three_views_are_fatal_at_init) {
    TaauDesc d = {64, 32, 128, 64, 0.5f, 0.0f, 0, 0, 0, 0, 3};
    TaauState s;
    EXPECT_DEATH(taau_init(&s, &d), "taau_init: more views than the mobile depth-clip's per-view params hold");
}

f32 half_value(u16 h) {
    u32 e = h >> 10 & 31u, m = h & 1023u;
    f32 v = e == 0 ? ldexpf((f32)m, -24) : ldexpf((f32)(m | 1024u), (i32)e - 25);
    return h & 0x8000u ? -v : v;
}

// Either variant over real frames: render 32 x 16 upscaled to 64 x 32, with one view or two (the
// renderer's frame textures then 2D arrays of a layer per view).
struct TaauFrames : RendererDeviceFixture {
    TaauState s = {};
    u32 layers = 1;
    GpuTexture black = 0;
    GpuTexture depth = 0, motion = 0;  // the frame's depth and motion (black when 0)
    std::vector<GpuTexture> textures;
    void start(u32 prefer_mobile, u32 layer_count = 0) {
        TaauDesc d = {32, 16, 64, 32, 0.5f, 0.0f, 1, prefer_mobile, 0, 0, layer_count};
        taau_init(&s, &d);
        layers = layer_count > 1 ? layer_count : 1;
        black = layered(std::vector<f32>(32 * 16 * 4 * layers, 0.0f), false);
    }
    void TearDown() override {
        for (GpuTexture t : textures) gpu_destroy_texture(t);
        if (black) gpu_destroy_texture(black);
        taau_destroy(&s);
        RendererDeviceFixture::TearDown();
    }
    // A 32 x 16 RGBA32F texture of `layers` layers (a 2D array for two) from their texels in order.
    GpuTexture layered(const std::vector<f32>& px, bool keep = true) {
        GpuTexture t = renderer_test_layered_image(32, 16, layers, px);
        EXPECT_NE(t, 0u);
        if (keep) textures.push_back(t);
        return t;
    }
    // The image f sampled at each render pixel centre moved by (jx, jy) render pixels (the same in
    // every layer).
    GpuTexture frame_image(std::function<f32(f32 x, f32 y)> f, f32 jx, f32 jy) { return frame_views({f}, jx, jy); }
    // Layer v from views[v] (the last one for the further layers).
    GpuTexture frame_views(const std::vector<std::function<f32(f32 x, f32 y)>>& views, f32 jx, f32 jy) {
        std::vector<f32> px;
        for (u32 v = 0; v < layers; v++) {
            std::vector<f32> one =
                renderer_test_jittered_image(views[v < views.size() ? v : views.size() - 1], 32, 16, jx, jy);
            px.insert(px.end(), one.begin(), one.end());
        }
        return layered(px);
    }
    // One frame; returns the green channel of layer 0 of the history colour it wrote (64 x 32),
    // its accumulated weight in `weight`.
    std::vector<f32> weight;
    std::vector<f32> run(GpuTexture colour) {
        step(colour);
        return result(0);
    }
    void step(GpuTexture colour) {
        TaauInput in = {};
        in.colour = colour;
        in.motion_vectors = in.structure_depth = in.frame_texture = in.opaque_colour = in.depth = black;
        if (depth) in.structure_depth = in.depth = depth;
        if (motion) in.motion_vectors = motion;
        in.frame_ms = 16.6f;
        in.views[0] = in.views[1] = {0.1f, 100.0f, 1.0f, 0.5f};
        in.exposure = 1.0f;
        gpu_begin_frame();
        GpuTexture out = taau_run(&s, &in);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(out, gpu_get_render_target_color(written(), 0));
    }
    // The resolve target the last frame wrote.
    GpuRenderTarget written() const {
        u32 i = s.history_index ^ 1u;
        return s.mobile ? s.mobile_targets.resolve[i] : s.desktop.resolve[i];
    }
    // The green channel of one layer of the last frame's history colour, its weight in `weight`.
    std::vector<f32> result(u32 layer) {
        GpuRenderTarget target = written();
        auto value = half_value;
        std::vector<f32> g(64 * 32);
        weight.resize(g.size());
        if (!s.mobile) {
            // Desktop: colour 1 is {result, weight} in RGBA16F.
            std::vector<u16> half(64 * 32 * 4);
            EXPECT_NE(
                gpu_read_texture(gpu_get_render_target_color(target, 1), 0, layer, half.data(), (u32)half.size() * 2),
                0u);
            for (size_t i = 0; i < g.size(); i++) {
                g[i] = value(half[i * 4 + 1]);
                weight[i] = value(half[i * 4 + 3]);
            }
            return g;
        }
        // Mobile: the result in colour 0 (R11G11B10F), the weight in colour 1's red (RG16F).
        std::vector<u32> packed(64 * 32);
        EXPECT_NE(
            gpu_read_texture(gpu_get_render_target_color(target, 0), 0, layer, packed.data(), (u32)packed.size() * 4),
            0u);
        std::vector<u16> rg(64 * 32 * 2);
        EXPECT_NE(gpu_read_texture(gpu_get_render_target_color(target, 1), 0, layer, rg.data(), (u32)rg.size() * 2),
                  0u);
        for (size_t i = 0; i < g.size(); i++) {
            u32 bits = packed[i] >> 11 & 0x7FFu, m = bits & 63u, e = bits >> 6;
            g[i] = e ? ldexpf(1.0f + (f32)m / 64.0f, (i32)e - 15) : ldexpf((f32)m / 64.0f, -14);
            weight[i] = value(rg[i * 2]);
        }
        return g;
    }
};

// The largest distance of an output image from f at each output pixel centre (in render pixels),
// two pixels in from the border.
f32 taau_worst_error(const std::vector<f32>& g, const std::function<f32(f32 x, f32 y)>& f) {
    f32 worst = 0.0f;
    for (u32 y = 2; y < 30; y++)
        for (u32 x = 2; x < 62; x++)
            worst = fmaxf(worst, fabsf(g[y * 64 + x] - f((x + 0.5f) * 0.5f, (y + 0.5f) * 0.5f)));
    return worst;
}

TEST_F(TaauFrames, a_static_scene_converges_to_the_unjittered_reference_at_the_output_size) {
    start(0);
    ASSERT_EQ(s.hardware, 0u) << "no hardware upscaler here";
    ASSERT_EQ(s.mobile, 0u) << "lavapipe filters R32F: the desktop variant";
    ASSERT_NE(s.pipelines.resolve, 0u);
    // A slope steep enough that samples taken at the wrong place (a jitter applied with the wrong
    // sign or scale, a half-pixel offset) miss the reference by more than the tolerance.
    auto f = [](f32 x, f32 y) { return 0.2f + 0.01f * x + 0.006f * y; };
    std::vector<f32> g;
    for (u32 frame = 0; frame < 64; frame++) {
        f32 px[2];
        taau_jitter(&s, nullptr, px);
        g = run(frame_image(f, px[0], px[1]));
    }
    EXPECT_EQ(s.frame_count, 64u);
    // The reference: f at each output pixel centre, in render pixels.
    EXPECT_LT(taau_worst_error(g, f), 1.0f / 255.0f);
}

// The mobile variant keeps its history in R11G11B10F: a gentler slope kept in [0.125, 0.25),
// where the format steps by 1/512.
TEST_F(TaauFrames, the_mobile_variant_converges_with_its_raster_depth_clip_and_resolve) {
    start(1);
    ASSERT_EQ(s.mobile, 1u);
    ASSERT_NE(s.pipelines.depthclip_mobile, 0u);
    ASSERT_NE(s.pipelines.resolve_mobile, 0u);
    auto f = [](f32 x, f32 y) { return 0.13f + 0.003f * x + 0.002f * y; };
    std::vector<f32> g;
    for (u32 frame = 0; frame < 64; frame++) {
        f32 px[2];
        taau_jitter(&s, nullptr, px);
        g = run(frame_image(f, px[0], px[1]));
    }
    EXPECT_LT(taau_worst_error(g, f), 1.0f / 255.0f);
    EXPECT_GT(weight[12 * 64 + 20], 12.0f) << "the history gathers its weight";
}

struct TaauViewFrames : TaauFrames, ::testing::WithParamInterface<u32> {};

// Two views of different images, each layer upscaled from its own: a layer that read the other
// view's samples, history or exposure, or was left unwritten, misses its reference. Slopes of
// opposite directions kept in [0.125, 0.25), where the mobile variant's R11G11B10F steps by 1/512.
TEST_P(TaauViewFrames, two_views_converge_each_to_its_own_unjittered_reference) {
    start(GetParam(), 2);
    ASSERT_EQ(s.views, 2u);
    ASSERT_EQ(s.mobile, GetParam());
    const std::function<f32(f32, f32)> views[2] = {[](f32 x, f32 y) { return 0.13f + 0.003f * x + 0.002f * y; },
                                                   [](f32 x, f32 y) { return 0.245f - 0.003f * x - 0.001f * y; }};
    for (u32 frame = 0; frame < 64; frame++) {
        f32 px[2];
        taau_jitter(&s, nullptr, px);
        step(frame_views({views[0], views[1]}, px[0], px[1]));
    }
    GpuTextureInfo info = {};
    ASSERT_NE(gpu_get_texture_info(gpu_get_render_target_color(written(), 0), &info), 0u);
    EXPECT_EQ(info.layers, 2u);
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        std::vector<f32> g = result(v);
        EXPECT_LT(taau_worst_error(g, views[v]), 1.0f / 255.0f);
        EXPECT_GT(weight[12 * 64 + 20], 12.0f) << "each layer gathers its own history";
    }
}
INSTANTIATE_TEST_SUITE_P(Variants, TaauViewFrames, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<u32>& i) { return i.param ? "mobile" : "desktop"; });

TEST_F(TaauFrames, a_reset_drops_the_history_at_once) {
    start(0);
    GpuTexture bright = frame_image([](f32, f32) { return 0.4f; }, 0, 0);
    GpuTexture dark = frame_image([](f32 x, f32) { return x < 16 ? 0.05f : 0.1f; }, 0, 0);
    for (u32 i = 0; i < 24; i++) run(bright);
    EXPECT_EQ(s.history_valid, 1u);
    // The history has gathered about its cap (16 frames' weight, each frame's samples 1 to 3).
    const u32 probe = 12 * 64 + 20;
    EXPECT_GT(weight[probe], 12.0f);
    // The depth clip's count of frames each render pixel has accumulated (R32F, at most 32).
    auto frames = [&] {
        std::vector<f32> n(32 * 16);
        EXPECT_NE(gpu_read_texture(s.desktop.accumulation[s.history_index ^ 1u], 0, 0, n.data(), (u32)n.size() * 4),
                  0u);
        return n;
    };
    for (f32 n : frames()) ASSERT_EQ(n, 24.0f);
    // A camera cut: the next frame is the current samples alone, without a trace of the old scene.
    s.history_valid = 0;
    std::vector<f32> g = run(dark);
    for (u32 y = 0; y < 32; y++)
        for (u32 x : {0u, 10u, 25u, 38u, 50u, 63u}) EXPECT_NEAR(g[y * 64 + x], x < 32 ? 0.05f : 0.1f, 1e-3f) << x;
    // Only this frame's samples carry weight: the gathered history is gone, and the depth clip
    // counts every pixel from its first frame again.
    EXPECT_LT(weight[probe], 4.0f);
    for (f32 n : frames()) ASSERT_EQ(n, 1.0f) << "the depth clip saw the reset";
    EXPECT_EQ(s.history_valid, 1u);
}

// Depth is reversed (larger is nearer), as the temporal-upscaling materials write their device
// depth. A square near the camera (depth 0.8 and up) over a far slope (0.05 plus 0.002 a pixel)
// moves 4 render pixels right between two frames: the dilation must take the nearer, larger depth
// with its motion, and the background the square uncovers is disoccluded while the rest of the
// frame, the moved square included, keeps its history. With two views the second sees the scene
// mirrored (x to 31 - x, the square moving left): a view whose dilation, reconstructed depth or
// previous frame came from the other's layer flags other pixels.
struct TaauDepthCase {
    u32 mobile, views;
};

struct TaauDepthFrames : TaauFrames, ::testing::WithParamInterface<TaauDepthCase> {};

TEST_P(TaauDepthFrames, the_depth_clip_reads_reversed_depth_and_flags_what_a_moving_occluder_uncovers) {
    const TaauDepthCase c = GetParam();
    start(c.mobile, c.views);
    ASSERT_EQ(s.mobile, c.mobile);
    auto background = [](u32 x) { return 0.05f + 0.002f * (f32)x; };
    auto square = [](u32 y) { return 0.8f + 0.004f * (f32)y; };
    // The column of view v that shows column x of the scene.
    auto at = [](u32 v, u32 x) { return v ? 31u - x : x; };
    auto frame = [&](u32 left, f32 motion_x) {
        std::vector<f32> d(32 * 16 * 4 * layers, 0.0f), m(d.size(), 0.0f);
        for (u32 v = 0; v < layers; v++)
            for (u32 y = 0; y < 16; y++)
                for (u32 x = 0; x < 32; x++) {
                    bool near = x >= left && x < left + 8 && y >= 4 && y < 12;
                    size_t i = ((size_t)v * 32 * 16 + y * 32 + at(v, x)) * 4;
                    d[i] = near ? square(y) : background(x);
                    m[i] = near ? (v ? -motion_x : motion_x) : 0.0f;
                }
        depth = layered(d);
        motion = layered(m);
    };
    GpuTexture grey = frame_image([](f32, f32) { return 0.3f; }, 0, 0);
    frame(8, 0.0f);
    run(grey);
    run(grey);
    // 4 render pixels of a 32-pixel frame: 0.25 in NDC.
    frame(12, 0.25f);
    u32 d = s.dilated_index;
    run(grey);
    for (u32 v = 0; v < layers; v++) {
        SCOPED_TRACE(v);
        std::vector<u16> dilated(32 * 16 * 4);
        ASSERT_NE(gpu_read_texture(s.shared.dilated[d], 0, v, dilated.data(), (u32)dilated.size() * 2), 0u);
        // {reactive, disoccluded, ...} in RGBA8: the desktop's dilated reactive mask, the mobile
        // depth clip's second colour.
        GpuTexture mask_texture = s.mobile
                                      ? gpu_get_render_target_color(s.mobile_targets.depthclip[s.history_index ^ 1u], 1)
                                      : s.desktop.dilated_reactive;
        std::vector<u32> masks(32 * 16);
        ASSERT_NE(gpu_read_texture(mask_texture, 0, v, masks.data(), (u32)masks.size() * 4), 0u);
        auto dilated_at = [&](u32 x, u32 y, u32 ch) { return half_value(dilated[(y * 32 + at(v, x)) * 4 + ch]); };
        auto disoccluded = [&](u32 x, u32 y) { return (masks[y * 32 + at(v, x)] >> 8 & 0xFFu) > 127u; };
        // Dilation: the nearest of the 3 x 3 neighbourhood is the largest depth.
        EXPECT_NEAR(dilated_at(5, 8, 2), background(6), 2e-4f) << "the slope's nearer neighbour is towards the square";
        EXPECT_NEAR(dilated_at(11, 8, 2), square(9), 2e-3f) << "the square's edge wins over the background";
        EXPECT_NEAR(dilated_at(11, 8, 0), v ? -0.25f : 0.25f, 1e-3f) << "with its motion";
        EXPECT_NEAR(dilated_at(9, 8, 0), 0.0f, 1e-6f);
        // Disocclusion, row by row inside the square's rows.
        struct Case {
            u32 x;
            bool uncovered;
            const char* what;
        };
        const Case cases[] = {{2, false, "background never covered"}, {5, false, "background never covered"},
                              {8, true, "uncovered by the move"},     {9, true, "uncovered by the move"},
                              {10, true, "uncovered by the move"},    {14, false, "the moved square"},
                              {17, false, "the moved square"},        {25, false, "background never covered"}};
        for (u32 y = 5; y < 11; y++)
            for (const Case& k : cases)
                EXPECT_EQ(disoccluded(k.x, y), k.uncovered) << k.what << " at " << k.x << ", " << y;
        // Rows the square never reached keep their history everywhere.
        for (u32 x = 0; x < 32; x += 3) EXPECT_FALSE(disoccluded(x, 1)) << x;
    }
}
INSTANTIATE_TEST_SUITE_P(Variants, TaauDepthFrames,
                         ::testing::Values(TaauDepthCase{0, 0}, TaauDepthCase{1, 0}, TaauDepthCase{0, 2},
                                           TaauDepthCase{1, 2}),
                         [](const ::testing::TestParamInfo<TaauDepthCase>& i) {
                             return std::string(i.param.mobile ? "mobile" : "desktop") +
                                    (i.param.views ? "_two_views" : "");
                         });

}  // namespace
