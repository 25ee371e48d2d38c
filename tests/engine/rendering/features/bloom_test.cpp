// Bloom: level sizes, mip counts, the threshold curve, scatter and tint against the stated
// values; on lavapipe with validation, a uniform image under the knee gives nothing, a centred
// point spreads mirror-symmetrically with its peak at the centre, the chain keeps the energy above
// the threshold at every scatter, two views each keep their own energy in their own layer
// through the multiview twins, a one-level chain returns its first level, resizes and mip changes
// keep the quarter choice; the feature's off block, tinted block, quality and resize.
#include "engine/rendering/features/bloom.h"

#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "../renderer_test_util.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_texture_asset.h"
#include "lib/checksum.h"

namespace {

TEST(BloomLevels, sizes_and_mip_counts_follow_the_input_and_the_maximum) {
    struct Case {
        u32 width, height, quarter, max_mips;
        u32 base_width, base_height, mips;
    } cases[] = {
        {1920, 1080, 0, 6, 960, 540, 6},  // n = 9
        {1920, 1080, 1, 6, 480, 270, 6},  // n = 8: 7 allowed, capped at 6
        {1920, 1080, 1, 8, 480, 270, 7}, {1920, 1080, 0, 3, 960, 540, 3}, {4, 4, 0, 6, 2, 2, 1},  // n = 1: one level
        {1, 1, 1, 6, 1, 1, 1},                                                                    // sizes never reach 0
        {7, 300, 0, 6, 3, 150, 6},
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + (c.quarter ? " quarter" : "") +
                           " max " + std::to_string(c.max_mips);
        BloomState s = {};
        s.input_width = c.width;
        s.input_height = c.height;
        s.max_mips = c.max_mips;
        bloom_resize(&s, c.quarter);
        EXPECT_EQ(s.base_width, c.base_width) << what;
        EXPECT_EQ(s.base_height, c.base_height) << what;
        EXPECT_EQ(s.mip_count, c.mips) << what;
    }
    const u32 quality_mips[6][2] = {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {4, 7}, {99, 7}};
    for (auto& q : quality_mips) EXPECT_EQ(bloom_mips_for_quality(q[0]), q[1]) << q[0];
}

TEST(BloomLevels, threshold_scatter_and_tint_follow_their_curves) {
    struct Threshold {
        f32 x, t;
    } thresholds[] = {
        {0.5f, powf(0.555f / 1.055f, 2.4f)},  // ~0.214
        {2.0f, powf(2.0f, 2.2f)},             // ~4.595, the power curve above 1
        {1.0f, 1.0f},
        {0.04f, 0.04f / 12.92f},
        {0.0f, 0.0f},
    };
    EXPECT_NEAR(bloom_linear_threshold(0.5f), 0.214f, 1e-3f);
    EXPECT_NEAR(bloom_linear_threshold(2.0f), 4.595f, 1e-3f);
    for (const Threshold& c : thresholds) EXPECT_NEAR(bloom_linear_threshold(c.x), c.t, 1e-6f * (1 + c.t)) << c.x;
    // Just below 1 the sRGB curve, at 1 the power: both meet at 1.
    EXPECT_NEAR(bloom_linear_threshold(0.9999f), 1.0f, 1e-3f);

    const f32 scatters[5][2] = {{2.0f, 0.95f}, {-1.0f, 0.05f}, {0.5f, 0.5f}, {1.0f, 0.95f}, {NAN, 0.05f}};
    for (auto& s : scatters) EXPECT_FLOAT_EQ(bloom_scatter(s[0]), s[1]) << s[0];

    struct Tint {
        f32 in[3], out[3];
    } tints[] = {
        {{1, 1, 1}, {1 / 1.0000001f, 1 / 1.0000001f, 1 / 1.0000001f}},
        {{2, 0, 0}, {1 / 0.2126729f, 0, 0}},
        {{0, 0, 0}, {1, 1, 1}},
        {{-1, -1, -1}, {1, 1, 1}},
    };
    for (const Tint& t : tints) {
        f32 out[3];
        bloom_tint_normalise(out, t.in);
        for (u32 i = 0; i < 3; i++) EXPECT_NEAR(out[i], t.out[i], 1e-5f) << t.in[0] << " channel " << i;
    }
}

// R11G11B10F texels as floats.
f32 bloom_unpack_float(u32 bits, u32 mantissa_bits) {
    u32 m = bits & ((1u << mantissa_bits) - 1u), e = bits >> mantissa_bits;
    f32 frac = (f32)m / (f32)(1u << mantissa_bits);
    if (e == 0) return ldexpf(frac, -14);
    if (e == 31) return INFINITY;
    return ldexpf(1.0f + frac, (i32)e - 15);
}

struct BloomRgb {
    f32 r, g, b;
};

// The mean of a 256 x 128 chain's output against a 16 x 16 patch of `colour` at threshold 1, which
// keeps (8 - 1) / 8 of a brightness of 8: the filters keep the energy exactly; what the packed
// float format may lose is one rounding step per pass on the longest path (prefilter, two blurs
// per lower level, one upsample per level: 7 passes), 2^-6 of the value in red and green and 2^-5
// in blue if the device truncates. Nothing may be gained beyond rounding.
void bloom_expect_patch_energy(const std::vector<BloomRgb>& out, const BloomRgb& colour) {
    const f32 keep = 7.0f / 8.0f, area = 256.0f / (256.0f * 128.0f);
    const f32 want[3] = {colour.r * keep * area, colour.g * keep * area, colour.b * keep * area};
    const f32 mantissa_step[3] = {1.0f / 64.0f, 1.0f / 64.0f, 1.0f / 32.0f};
    double sum[3] = {};
    for (const BloomRgb& p : out) {
        sum[0] += p.r;
        sum[1] += p.g;
        sum[2] += p.b;
    }
    for (u32 c = 0; c < 3; c++) {
        f32 ratio = (f32)(sum[c] / (double)out.size()) / want[c];
        EXPECT_LE(ratio, 1.0f + 0.5f * mantissa_step[c]) << "channel " << c;
        EXPECT_GE(ratio, 1.0f - 7.0f * mantissa_step[c]) << "channel " << c;
    }
}

// The chain on a device: images, one run, the result read back.
struct BloomGpu : RendererDeviceFixture {
    BloomState s = {};
    std::vector<GpuTexture> textures;
    void TearDown() override {
        for (GpuTexture t : textures) gpu_destroy_texture(t);
        bloom_destroy(&s);
        RendererDeviceFixture::TearDown();
    }
    void init(u32 width, u32 height, u32 mips = 0, u32 quarter = 0, u32 views = 0) {
        RendererBloomDesc d = {width, height, mips, quarter, views};
        bloom_init(&s, &d);
    }
    // The input's texels of f, row after row (RGBA, alpha 1).
    std::vector<f32> pixels(std::function<BloomRgb(u32 x, u32 y)> f) {
        std::vector<f32> px((size_t)s.input_width * s.input_height * 4);
        for (u32 y = 0; y < s.input_height; y++)
            for (u32 x = 0; x < s.input_width; x++) {
                BloomRgb c = f(x, y);
                f32* p = &px[((size_t)y * s.input_width + x) * 4];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
                p[3] = 1.0f;
            }
        return px;
    }
    GpuTexture image(std::function<BloomRgb(u32 x, u32 y)> f) {
        std::vector<f32> px = pixels(f);
        GpuTexture t = gpu_make_texture_rgba_float(s.input_width, s.input_height, px.data(), 0);
        textures.push_back(t);
        return t;
    }
    // One run; the result's texels (of `layer`), row after row.
    std::vector<BloomRgb> run(GpuTexture hdr, f32 threshold, f32 scatter, f32 clamp = 65472.0f, u32 layer = 0) {
        BloomRunParams p = {threshold, scatter, clamp};
        gpu_begin_frame();
        GpuTexture out = bloom_run(&s, hdr, &p);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(out, bloom_output(&s));
        return read(out, layer);
    }
    std::vector<BloomRgb> read(GpuTexture out, u32 layer) {
        GpuTextureInfo info = {};
        gpu_get_texture_info(out, &info);
        std::vector<u32> raw((size_t)info.width * info.height);
        EXPECT_NE(gpu_read_texture(out, 0, layer, raw.data(), (u32)(raw.size() * 4)), 0u);
        std::vector<BloomRgb> texels(raw.size());
        for (size_t i = 0; i < raw.size(); i++)
            texels[i] = {bloom_unpack_float(raw[i] & 0x7FFu, 6), bloom_unpack_float(raw[i] >> 11 & 0x7FFu, 6),
                         bloom_unpack_float(raw[i] >> 22, 5)};
        return texels;
    }
};

TEST_F(BloomGpu, a_uniform_image_below_the_knee_gives_nothing) {
    init(64, 32);
    // Threshold 1 (linear 1, knee 0.5): nothing passes below 0.5; likewise 0.2 under 0.214 / 2.
    const f32 cases[3][2] = {{1.0f, 0.49f}, {1.0f, 0.0f}, {0.5f, 0.1f}};
    for (auto& c : cases) {
        GpuTexture t = image([&](u32, u32) { return BloomRgb{c[1], c[1], c[1]}; });
        for (const BloomRgb& px : run(t, c[0], 0.5f)) {
            ASSERT_EQ(px.r + px.g + px.b, 0.0f) << "threshold " << c[0] << " value " << c[1];
        }
    }
}

TEST_F(BloomGpu, a_centred_point_spreads_mirror_symmetrically_with_its_peak_at_the_centre) {
    init(256, 128);
    ASSERT_EQ(s.mip_count, 6u);
    GpuTexture t = image([](u32 x, u32 y) {
        bool centre = (x == 127 || x == 128) && (y == 63 || y == 64);
        return centre ? BloomRgb{100, 50, 25} : BloomRgb{0, 0, 0};
    });
    std::vector<BloomRgb> out = run(t, 1.0f, 0.7f);
    const u32 w = s.base_width, h = s.base_height;
    ASSERT_EQ(out.size(), (size_t)w * h);
    f32 peak = 0.0f;
    u32 peak_at = 0;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            const BloomRgb& a = out[y * w + x];
            if (a.r > peak) {
                peak = a.r;
                peak_at = y * w + x;
            }
            // Mirrored texels hold the same value up to one step of the 6-bit mantissa.
            for (u32 m : {y * w + (w - 1 - x), (h - 1 - y) * w + x}) {
                const BloomRgb& b = out[m];
                EXPECT_NEAR(a.r, b.r, a.r / 32.0f + 1e-6f) << x << "," << y;
                EXPECT_NEAR(a.b, b.b, a.b / 16.0f + 1e-6f) << x << "," << y;
            }
        }
    u32 px = peak_at % w, py = peak_at / w;
    EXPECT_TRUE((px == w / 2 - 1 || px == w / 2) && (py == h / 2 - 1 || py == h / 2)) << px << "," << py;
    EXPECT_GT(out[0].r, 0.0f) << "the widest level reaches the corner";
    EXPECT_LT(out[0].r, peak * 1e-2f);
}

TEST_F(BloomGpu, the_chain_keeps_the_energy_above_the_threshold_at_every_scatter) {
    // Three levels: the widest blur stays inside the frame, so no energy leaves it.
    init(256, 128, 3);
    ASSERT_EQ(s.mip_count, 3u);
    // A 16 x 16 patch of (8, 4, 2) with threshold 1: brightness 8 is past the knee, so each pixel
    // keeps (8 - 1) / 8 of its colour.
    const BloomRgb colour = {8, 4, 2};
    GpuTexture t = image([&](u32 x, u32 y) {
        bool in = x >= 120 && x < 136 && y >= 56 && y < 72;
        return in ? colour : BloomRgb{0, 0, 0};
    });
    for (f32 scatter : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(scatter);
        bloom_expect_patch_energy(run(t, 1.0f, scatter), colour);
    }
}

// Two views, each with its patch in its own half (view 0 on the left, view 1 on the right, in
// other colours): each layer keeps its own view's energy and shows nothing where the other view's
// patch lies (the three levels' widest reach is far shorter than the distance between them).
TEST_F(BloomGpu, two_views_keep_each_its_own_energy_in_its_own_layer) {
    init(256, 128, 3, 0, 2);
    ASSERT_EQ(s.views, 2u);
    const BloomRgb colours[2] = {{8, 4, 2}, {2, 4, 8}};
    const u32 lefts[2] = {64, 176};
    std::vector<f32> px;
    for (u32 v = 0; v < 2; v++) {
        std::vector<f32> one = pixels([&](u32 x, u32 y) {
            bool in = x >= lefts[v] && x < lefts[v] + 16 && y >= 56 && y < 72;
            return in ? colours[v] : BloomRgb{0, 0, 0};
        });
        px.insert(px.end(), one.begin(), one.end());
    }
    GpuTexture t = renderer_test_layered_image(256, 128, 2, px);
    ASSERT_NE(t, 0u);
    textures.push_back(t);
    BloomRunParams p = {1.0f, 0.5f, 65472.0f};
    gpu_begin_frame();
    GpuTexture out = bloom_run(&s, t, &p);
    gpu_end_frame();
    gpu_wait_idle();
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_info(out, &info));
    EXPECT_EQ(info.layers, 2u);
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        std::vector<BloomRgb> layer = read(out, v);
        bloom_expect_patch_energy(layer, colours[v]);
        // Level 0 is half the input: the other patch's centre.
        const BloomRgb& other = layer[32 * s.base_width + (lefts[v ^ 1u] + 8) / 2];
        EXPECT_EQ(other.r + other.g + other.b, 0.0f);
    }
}

TEST_F(BloomGpu, one_level_returns_its_first_level_and_resizes_keep_the_quarter_choice) {
    init(4, 4);
    ASSERT_EQ(s.mip_count, 1u);
    EXPECT_EQ(bloom_output(&s), gpu_get_render_target_color(s.down[0], 0));
    EXPECT_EQ(s.up[1], 0u);
    GpuTexture t = image([](u32, u32) { return BloomRgb{4, 4, 4}; });
    std::vector<BloomRgb> out = run(t, 1.0f, 0.5f);
    ASSERT_EQ(out.size(), 4u);
    for (const BloomRgb& p : out) EXPECT_NEAR(p.r, 3.0f, 3.0f / 32.0f) << "4 x (4 - 1) / 4";
    bloom_destroy(&s);

    init(1920, 1080, 0, 1);
    EXPECT_EQ(s.base_width, 480u);
    GpuRenderTarget before = s.down[0];
    bloom_set_size(&s, 1920, 1080);
    EXPECT_EQ(s.down[0], before) << "an unchanged size keeps the targets";
    bloom_set_size(&s, 1280, 720);
    EXPECT_EQ(s.base_width, 320u) << "still a quarter";
    EXPECT_EQ(s.mip_count, 6u);
    bloom_set_max_mips(&s, 4);
    EXPECT_EQ(s.base_width, 320u);
    EXPECT_EQ(s.mip_count, 4u);
    EXPECT_EQ(s.down[4], 0u);
    bloom_set_max_mips(&s, 0);
    EXPECT_EQ(s.max_mips, 1u) << "0 counts as 1";
    EXPECT_EQ(s.mip_count, 1u);
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_info(bloom_output(&s), &info));
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 180u);
}

TEST_F(BloomGpu, a_resize_through_a_tiny_size_keeps_the_quarter_choice) {
    // Below 4 pixels a quarter and a half level 0 are both 1 wide: the choice cannot be read back
    // from the sizes, yet it must survive the way back to a full size.
    struct Case {
        u32 quarter, tiny_width, tiny_height, base_width;
    } cases[] = {{1, 1, 1, 480}, {1, 3, 2, 480}, {1, 2, 1080, 480}, {0, 1, 1, 960}, {0, 3, 3, 960}};
    for (const Case& c : cases) {
        init(1920, 1080, 0, c.quarter);
        bloom_set_size(&s, c.tiny_width, c.tiny_height);
        EXPECT_EQ(s.base_width, 1u);
        bloom_set_size(&s, 1920, 1080);
        EXPECT_EQ(s.base_width, c.base_width) << c.tiny_width << "x" << c.tiny_height << (c.quarter ? " quarter" : "");
        bloom_set_size(&s, 2, 2);
        bloom_set_max_mips(&s, 3);
        bloom_set_size(&s, 1920, 1080);
        EXPECT_EQ(s.base_width, c.base_width) << "after a mip change at 2 x 2";
        bloom_destroy(&s);
        s = {};
    }
}

// The feature on a renderer with the test pipeline (64 x 32: level 0 is 32 x 16, four levels).
struct BloomFeature : RendererFeatureDeviceFixture {
    u32 h = 0;
    GpuTexture hdr = 0;
    void SetUp() override {
        RendererFeatureDeviceFixture::SetUp();
        h = renderer_bloom_add(&r, &r.allocator, nullptr);
        ASSERT_NE(h, 0u);
        std::vector<f32> px(64 * 32 * 4, 2.0f);
        hdr = gpu_make_texture_rgba_float(64, 32, px.data(), 0);
    }
    void TearDown() override {
        gpu_destroy_texture(hdr);
        RendererFeatureDeviceFixture::TearDown();
    }
    RendererFeatureSlot* slot() { return renderer_feature_slot(&r, h); }
    BloomInput record() {
        RendererPhaseContext c = {};
        c.width = 64;
        c.height = 32;
        c.phase = RENDERER_PHASE_AFTER_RESOLVE;
        c.inputs[0] = hdr;
        gpu_begin_frame();
        slot()->record[RENDERER_PHASE_AFTER_RESOLVE](&r, &c, slot()->user);
        gpu_end_frame();
        RendererNamedBlock* b = renderer_named_uniform_block(&r, fnv1a32_cstr("_QvBloomInput"), 32);
        BloomInput in;
        memcpy(&in, b->data, sizeof in);
        return in;
    }
};

TEST_F(BloomFeature, the_input_block_says_off_unless_enabled_with_an_intensity) {
    BloomState* s = renderer_bloom_state(&r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->base_width, 32u);
    EXPECT_EQ(s->mip_count, 4u);
    EXPECT_EQ(slot()->outputs[0].published, bloom_output(s));
    PostProcessingParams* pp = renderer_post_processing(&r);
    const BloomInput off = {{0, 0, 0}, 0, 0xFFFFFFFFu, {}};
    pp->bloom_intensity = 0.0f;
    BloomInput in = record();
    EXPECT_EQ(memcmp(&in, &off, sizeof in), 0) << "intensity 0";
    pp->bloom_intensity = 0.7f;
    pp->bloom_tint[0] = 2.0f;
    pp->bloom_tint[1] = pp->bloom_tint[2] = 0.0f;
    in = record();
    EXPECT_NEAR(in.tint[0], 1.0f / 0.2126729f, 1e-5f);
    EXPECT_EQ(in.tint[1], 0.0f);
    EXPECT_EQ(in.intensity, 0.7f);
    EXPECT_EQ(in.texture_index, renderer_texture_srv_index(0, bloom_output(s)));
    GpuTexture colour = hdr;
    hdr = 0;
    in = record();
    EXPECT_EQ(memcmp(&in, &off, sizeof in), 0) << "no colour this frame";
    hdr = colour;
    ASSERT_EQ(renderer_bloom_set_enabled(&r, 0), s);
    in = record();
    EXPECT_EQ(memcmp(&in, &off, sizeof in), 0) << "disabled";
}

TEST_F(BloomFeature, quality_and_resize_rebuild_the_levels_and_republish) {
    BloomState* s = renderer_bloom_state(&r);
    slot()->quality_changed(&r, RENDERER_QUALITY_LOW, s);
    EXPECT_EQ(s->max_mips, 4u);
    const RendererResizeInfo info = {100, 50, 512, 256};
    slot()->resize(&r, &info, s);
    EXPECT_EQ(s->input_width, 512u) << "the size after the temporal upscale";
    EXPECT_EQ(s->base_width, 256u);
    EXPECT_EQ(s->mip_count, 4u);
    EXPECT_EQ(slot()->outputs[0].published, bloom_output(s));
    slot()->quality_changed(&r, RENDERER_QUALITY_ULTRA, s);
    EXPECT_EQ(s->mip_count, 7u) << "n = 8 allows 7, as many as ultra asks";
    EXPECT_EQ(slot()->outputs[0].published, bloom_output(s));
    ASSERT_EQ(renderer_remove_feature(&r, h), 0);
    EXPECT_EQ(renderer_bloom_set_enabled(&r, 1), nullptr);
    EXPECT_EQ(renderer_bloom_state(&r), nullptr);
}

}  // namespace
