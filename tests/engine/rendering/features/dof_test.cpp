// Depth of field: sizes, levels, constants and radii against their formulas and edge cases
// (including non-finite inputs); on lavapipe with validation, pixels on the focus plane get zero
// CoC and leave the chain unchanged through the copy list, a step edge at a uniform far CoC blurs
// symmetrically over the width of its CoC (against a CPU disc reference), two views write their
// own layers through the layered twins, and the feature's
// quality, enabled predicate, camera rule and post-colour hand-over.
#include <math.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../renderer_test_util.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/features/post_dof.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_settings.h"

namespace {

const f32 kPiF = 3.14159265358979f;

// A reversed-depth projection as the camera builds it (near 0.1, far 100, 60 degrees).
void dof_test_projection(f32 proj[16], f32 aspect) {
    f32 t = tanf(30.0f * kPiF / 180.0f);
    perspective_from_tangents(proj, -t * aspect, t * aspect, -t, t, 0.1f, 100.0f);
}

// The device depth of view distance z under `proj`: D = -P[2][2] + P[3][2] / z.
f32 dof_test_depth_at(const f32 proj[16], f32 z) {
    return -proj[10] + proj[14] / z;
}

PostProcessingParams dof_test_params() {
    PostProcessingParams p = {};
    p.dof_mode = DOF_MODE_PHYSICAL;
    p.dof_focus_distance = 5.0f;
    p.dof_focal_length = 0.05f;
    p.dof_aperture = 1.4f;
    return p;
}

TEST(DofSizes, halve_to_tiles_and_count_the_colour_levels) {
    struct Case {
        u32 w, h;
        u32 hw, hh, qw, qh, tw, th, levels;
    } cases[] = {
        {1920, 1080, 960, 540, 480, 270, 240, 135, 4},
        {1921, 1081, 961, 541, 481, 271, 241, 136, 4},
        {5, 5, 3, 3, 2, 2, 1, 1, 2},  // half 3 x 3: two levels
        {16, 16, 8, 8, 4, 4, 2, 2, 4},
        {0, 0, 1, 1, 1, 1, 1, 1, 1},  // 0 counts as 1
        {8, 2, 4, 1, 2, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
        DofState s = {};
        dof_set_sizes(&s, c.w, c.h);
        EXPECT_EQ(s.half_width, c.hw) << what;
        EXPECT_EQ(s.half_height, c.hh) << what;
        EXPECT_EQ(s.quarter_width, c.qw) << what;
        EXPECT_EQ(s.quarter_height, c.qh) << what;
        EXPECT_EQ(s.tile_width, c.tw) << what;
        EXPECT_EQ(s.tile_height, c.th) << what;
        EXPECT_EQ(s.tile_width, (s.width + 7) / 8) << what << ": the tile grid is the dispatch grid";
        EXPECT_EQ(s.color_levels, c.levels) << what;
    }
}

TEST(DofConstants, follow_the_settings_and_their_edge_cases) {
    f32 proj[16];
    dof_test_projection(proj, 16.0f / 9.0f);
    DofState s = {};
    dof_set_sizes(&s, 1920, 1080);
    PostProcessingParams p = dof_test_params();
    DofConstants u;
    dof_fill_constants(&u, &s, &p, proj, 960, 540, nullptr, 1);
    EXPECT_EQ(u.size[2], 960.0f);
    EXPECT_EQ(u.size_rcp[1], 1.0f / 1080.0f);
    EXPECT_EQ(u.tiles[0], 240.0f);
    EXPECT_EQ(u.tiles[1], 135.0f);
    EXPECT_EQ(u.depth[0], proj[14]);
    EXPECT_EQ(u.depth[1], proj[10]);
    EXPECT_EQ(u.depth[2], 0.5f);
    EXPECT_EQ(u.band[0], 2.0f) << "no projection factors";
    EXPECT_EQ(u.band[1], 1.0f);
    EXPECT_EQ(u.view[0], 1.0f);
    EXPECT_EQ(u.misc_levels, 4u);
    // Physical mode by the formula: k = h |P11| (f / 2) / ((s - f) 2N).
    f32 k = 1080.0f * fabsf(proj[5]) * 0.025f / ((5.0f - 0.05f) * 2.0f * 1.4f);
    EXPECT_FLOAT_EQ(u.coc[0], k * 0.5f * 5.0f / proj[14]);
    EXPECT_FLOAT_EQ(u.coc[1], (5.0f * k * proj[10] / proj[14] - k) * 0.5f);
    EXPECT_EQ(u.coc[3], 1.0f);
    EXPECT_EQ(u.coc[2], 16.0f) << "32 pixels at 2160 lines is 16 at 1080";
    // On the focus plane the CoC vanishes; nearer is positive, farther negative, both bounded.
    EXPECT_NEAR(dof_coc_of_depth(&u, dof_test_depth_at(proj, 5.0f)), 0.0f, 1e-3f);
    EXPECT_NEAR(dof_coc_of_depth(&u, dof_test_depth_at(proj, 10.0f)), -0.25f * k, 1e-3f) << "0.5 k (s / z - 1)";
    EXPECT_EQ(dof_coc_of_depth(&u, dof_test_depth_at(proj, 0.2f)), 16.0f);
    EXPECT_EQ(dof_coc_of_depth(&u, NAN), 0.0f) << "NaN depth gives no blur";
    EXPECT_EQ(fabsf(dof_coc_of_depth(&u, INFINITY)), 16.0f) << "an infinite depth saturates";

    // Focal length and aperture 0 behave as 0.05 and 5.6; a focus inside the focal length is
    // raised to 1.0001 f.
    PostProcessingParams zero = dof_test_params(), given = dof_test_params();
    zero.dof_focal_length = 0.0f;
    zero.dof_aperture = 0.0f;
    given.dof_aperture = 5.6f;
    DofConstants a, b;
    dof_fill_constants(&a, &s, &zero, proj, 1920, 1080, nullptr, 0);
    dof_fill_constants(&b, &s, &given, proj, 1920, 1080, nullptr, 0);
    EXPECT_EQ(a.coc[0], b.coc[0]);
    EXPECT_EQ(a.coc[1], b.coc[1]);
    zero.dof_focus_distance = 0.01f;
    given.dof_focus_distance = 1.0001f * 0.05f;
    dof_fill_constants(&a, &s, &zero, proj, 1920, 1080, nullptr, 0);
    dof_fill_constants(&b, &s, &given, proj, 1920, 1080, nullptr, 0);
    EXPECT_EQ(a.coc[0], b.coc[0]);

    // Blades: fewer than 3 is round; 6 gives cos(pi / 6); curvature and rotation.
    struct Blade {
        i32 count;
        f32 curvature, rotation;
        f32 want[4];
    } blades[] = {
        {2, 0.25f, 90.0f, {0.0f, 0.75f, kPiF / 2.0f, 1.0f}},
        {6, 0.0f, 0.0f, {6.0f, 1.0f, 0.0f, cosf(kPiF / 6.0f)}},
        {5, 2.0f, 180.0f, {5.0f, 0.0f, kPiF, cosf(kPiF / 5.0f)}},
        {-3, -1.0f, 0.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
    };
    for (const Blade& bl : blades) {
        PostProcessingParams q = dof_test_params();
        q.dof_blade_count = bl.count;
        q.dof_blade_curvature = bl.curvature;
        q.dof_blade_rotation = bl.rotation;
        dof_fill_constants(&a, &s, &q, proj, 1920, 1080, nullptr, 0);
        for (u32 i = 0; i < 4; i++)
            EXPECT_FLOAT_EQ(a.blade[i], bl.want[i]) << "blades " << bl.count << " [" << i << "]";
    }

    // Maximum CoC and taps.
    struct Max {
        u32 w, h, mode;
        f32 pixels, range_radius;
        u32 setting, state_quality;
        f32 max_coc, taps;
    } maxima[] = {
        {3840, 2160, DOF_MODE_PHYSICAL, 0.0f, 0, DOF_QUALITY_DEFAULT, DOF_QUALITY_DEFAULT, 32.0f, 3},
        {1920, 1080, DOF_MODE_PHYSICAL, 0.0f, 0, DOF_QUALITY_DEFAULT, DOF_QUALITY_HIGH, 16.0f, 4},  // ULTRA
        {1920, 1080, DOF_MODE_PHYSICAL, 64.0f, 0, DOF_QUALITY_LOW, DOF_QUALITY_HIGH, 32.0f, 2},
        {1920, 1080, DOF_MODE_PHYSICAL, NAN, 0, DOF_QUALITY_MEDIUM, DOF_QUALITY_LOW, 16.0f, 3},
        {1920, 1080, DOF_MODE_RANGE, 0.0f, 1.0f, DOF_QUALITY_HIGH, 0, 0.888888f, 4},  // 960 / 1080
        {1920, 1080, DOF_MODE_RANGE, 0.0f, 10.0f, 0, 0, 2.0f, 3},
    };
    for (const Max& m : maxima) {
        DofState t = {};
        dof_set_sizes(&t, m.w, m.h);
        t.quality = m.state_quality;
        PostProcessingParams q = dof_test_params();
        q.dof_mode = m.mode;
        q.dof_max_coc_pixels = m.pixels;
        q.dof_range_max_radius = m.range_radius;
        q.dof_quality = m.setting;
        dof_fill_constants(&a, &t, &q, proj, m.w, m.h, nullptr, 0);
        std::string what = std::to_string(m.h) + " lines, mode " + std::to_string(m.mode);
        EXPECT_NEAR(a.coc[2], m.max_coc, 1e-5f) << what;
        EXPECT_EQ(a.misc_max_coc, a.coc[2]) << what;
        EXPECT_EQ(a.misc_taps, m.taps) << what;
    }
    EXPECT_EQ(dof_quality_for_level(RENDERER_QUALITY_ULTRA), (u32)DOF_QUALITY_HIGH);
    EXPECT_EQ(dof_quality_for_level(RENDERER_QUALITY_LOW), (u32)DOF_QUALITY_LOW);
    EXPECT_EQ(dof_quality_for_level(RENDERER_QUALITY_MEDIUM), (u32)DOF_QUALITY_MEDIUM);

    // Range mode: the end never before the start; 0 between them, the maximum well outside.
    PostProcessingParams r = dof_test_params();
    r.dof_mode = DOF_MODE_RANGE;
    r.dof_range_start = 4.0f;
    r.dof_range_end = 2.0f;
    r.dof_range_max_radius = 2.0f;
    const f32 factors[3] = {0.5f, 0.25f, 1.0f};
    dof_fill_constants(&a, &s, &r, proj, 1920, 1080, factors, 0);
    EXPECT_EQ(a.coc[3], 2.0f);
    EXPECT_EQ(a.coc[0], 0.0f);
    EXPECT_EQ(a.range[1], 4.0f);
    EXPECT_EQ(a.range[2], a.coc[2]);
    EXPECT_EQ(a.band[0], 0.5f);
    EXPECT_EQ(a.band[1], 0.25f);
    EXPECT_EQ(dof_coc_of_depth(&a, dof_test_depth_at(proj, 4.0f)), 0.0f);
    EXPECT_NEAR(dof_coc_of_depth(&a, dof_test_depth_at(proj, 1.0f)), a.coc[2], 1e-4f);
    EXPECT_NEAR(dof_coc_of_depth(&a, dof_test_depth_at(proj, 50.0f)), -a.coc[2], 1e-4f);
}

TEST(DofRadii, saturate_instead_of_converting_non_finite_values) {
    struct Case {
        f32 x;
        u32 limit, want;
    } cases[] = {{2.1f, 100, 3}, {2.0f, 100, 2},       {0.0f, 100, 0},    {-5.0f, 100, 0},
                 {NAN, 100, 0},  {INFINITY, 100, 100}, {1e30f, 100, 100}, {-INFINITY, 100, 0}};
    for (const Case& c : cases) EXPECT_EQ(dof_radius_tiles(c.x, c.limit), c.want) << c.x;
    DofState s = {};
    dof_set_sizes(&s, 1920, 1080);
    EXPECT_EQ(dof_dilate_radius(&s, 16.0f), 5u) << "ceil(16 / 4) + 1";
    EXPECT_EQ(dof_wide_radius(&s, 16.0f), 8u) << "min(max(5, 135), ceil((8 + 16) / 4) + 2)";
    EXPECT_EQ(dof_dilate_radius(&s, NAN), 1u);
    EXPECT_EQ(dof_dilate_radius(&s, INFINITY), 242u) << "bounded by the tile grid";
    EXPECT_LE(dof_wide_radius(&s, INFINITY), 243u);
}

// The chain on a device: an image, an R32F depth, the state and read-backs.
struct DofGpu : RendererDeviceFixture {
    DofState s = {};
    std::vector<GpuTexture> textures;
    f32 proj[16];
    static const u32 W = 128, H = 64;
    void SetUp() override {
        RendererDeviceFixture::SetUp();
        dof_test_projection(proj, (f32)W / (f32)H);
        dof_set_sizes(&s, W, H);
        dof_create_targets(&s);
        dof_create_pipelines(&s);
        ASSERT_EQ(dof_targets_ready(&s), 1u);
        for (u32 i = 0; i < 20000 && !dof_pipelines_ready(&s); i++) {
            usleep(1000);
            gpu_begin_frame();
            gpu_end_frame();
        }
        ASSERT_EQ(dof_pipelines_ready(&s), 1u);
    }
    void TearDown() override {
        for (GpuTexture t : textures) gpu_destroy_texture(t);
        dof_destroy_pipelines(&s);
        dof_destroy_targets(&s);
        RendererDeviceFixture::TearDown();
    }
    GpuTexture texture(u32 format, const std::vector<f32>& data, u32 layers = 1) {
        GpuTextureMipsDesc d = {};
        d.kind = layers > 1 ? GPU_TEXTURE_KIND_ARRAY : GPU_TEXTURE_KIND_2D;
        d.format = format;
        d.width = W;
        d.height = H;
        d.depth_or_layers = layers;
        d.mips = 1;
        d.data = data.data();
        d.size = data.size() * sizeof(f32);
        d.label = "dof test";
        GpuTexture t = gpu_make_texture_mips(&d);
        textures.push_back(t);
        return t;
    }
    std::vector<f32> read(GpuTexture t, u32 channels, u32 layer = 0) {
        std::vector<f32> out(W * H * channels);
        if (channels == 1) {
            EXPECT_EQ(gpu_read_texture(t, 0, layer, out.data(), (u32)out.size() * 4), 1u);
            return out;
        }
        std::vector<u16> half(W * H * channels);
        EXPECT_EQ(gpu_read_texture(t, 0, layer, half.data(), (u32)half.size() * 2), 1u);
        for (size_t i = 0; i < half.size(); i++) out[i] = mesh_half_to_float(half[i]);
        return out;
    }
    // The list info of the last run.
    std::vector<u32> info() {
        std::vector<u32> words(12);
        EXPECT_EQ(gpu_get_buffer_read(s.list_info, 0, words.data(), 48), 1u);
        return words;
    }
    GpuTexture run(GpuTexture colour, GpuTexture depth, const PostProcessingParams& p) {
        DofConstants u;
        dof_fill_constants(&u, &s, &p, proj, W, H, nullptr, 0);
        gpu_begin_frame();
        GpuTexture out = dof_run_view(&s, colour, depth, 1, &u);
        gpu_queue_buffer_read(s.list_info);
        gpu_end_frame();
        gpu_wait_idle();
        return out;
    }
};

// Colour that differs in every pixel and channel (exact in RGBA16F, the output's format).
std::vector<f32> dof_test_pattern() {
    std::vector<f32> px(DofGpu::W * DofGpu::H * 4);
    for (u32 i = 0; i < DofGpu::W * DofGpu::H; i++) {
        px[i * 4 + 0] = (f32)(i % 97) / 64.0f;
        px[i * 4 + 1] = (f32)(i % 13) / 8.0f + 0.5f;
        px[i * 4 + 2] = (f32)((i * 7) % 31) / 16.0f;
        px[i * 4 + 3] = 1.0f;
    }
    return px;
}

// A lens whose far CoC exceeds half a pixel on a 64-line image: 200 mm at f/1 focused at 1.
PostProcessingParams dof_test_long_lens() {
    PostProcessingParams p = dof_test_params();
    p.dof_focus_distance = 1.0f;
    p.dof_focal_length = 0.2f;
    p.dof_aperture = 1.0f;
    return p;
}

TEST_F(DofGpu, pixels_on_the_focus_plane_get_zero_coc_and_are_copied_unchanged) {
    PostProcessingParams p = dof_test_long_lens();
    p.dof_max_coc_pixels = 8.0f * 2160.0f / (f32)H;  // 8 pixels at this height
    std::vector<f32> colour = dof_test_pattern();
    GpuTexture c = texture(GPU_TEXTURE_FORMAT_RGBA32F, colour);
    // All on the focus plane; then the left half there and the right half far behind it.
    struct Case {
        const char* what;
        f32 right_z;
        u32 blur_tiles;
    } cases[] = {{"everything in focus", 1.0f, 0}, {"right half far", 60.0f, 8 * 9}};
    for (const Case& k : cases) {
        std::vector<f32> depth(W * H);
        for (u32 y = 0; y < H; y++)
            for (u32 x = 0; x < W; x++) depth[y * W + x] = dof_test_depth_at(proj, x < W / 2 ? 1.0f : k.right_z);
        GpuTexture out = run(c, texture(GPU_TEXTURE_FORMAT_R32F, depth), p);
        ASSERT_EQ(out, s.output) << k.what;
        std::vector<f32> coc = read(s.coc, 1), got = read(out, 4);
        std::vector<u32> words = info();
        EXPECT_EQ(words[0], 16u * 8u) << k.what;
        EXPECT_EQ(words[1], 16u) << k.what;
        EXPECT_EQ(words[2], k.blur_tiles) << k.what;
        EXPECT_EQ(words[5], 16u * 8u - k.blur_tiles) << k.what;
        EXPECT_EQ(words[3] + words[4] + words[6] + words[7], 4u) << k.what;
        // Copied tiles (left of the blurred ones and their one-tile margin) keep every bit.
        u32 copied_columns = k.blur_tiles ? W / 2 - 8 : W;
        for (u32 y = 0; y < H; y++)
            for (u32 x = 0; x < copied_columns; x++) {
                ASSERT_NEAR(coc[y * W + x], 0.0f, 1e-3f) << k.what << " at " << x << "," << y;
                for (u32 ch = 0; ch < 4; ch++)
                    ASSERT_EQ(got[(y * W + x) * 4 + ch], colour[(y * W + x) * 4 + ch])
                        << k.what << " at " << x << "," << y << " channel " << ch;
            }
        // In-focus pixels inside the blurred tiles' margin are combined, and keep their colour too.
        for (u32 y = 0; y < H && k.blur_tiles; y++)
            for (u32 x = copied_columns; x < W / 2; x++)
                ASSERT_EQ(got[(y * W + x) * 4], colour[(y * W + x) * 4]) << k.what << " at " << x << "," << y;
    }
}

TEST_F(DofGpu, two_views_run_the_layered_twins_and_write_each_layer) {
    // Two views: the passes reading the frame or writing the output take their layered twins.
    DofState v = {};
    v.layers = 2;
    dof_set_sizes(&v, W, H);
    dof_create_targets(&v);
    dof_create_pipelines(&v);
    for (u32 i = 0; i < 20000 && !dof_pipelines_ready(&v); i++) {
        usleep(1000);
        gpu_begin_frame();
        gpu_end_frame();
    }
    ASSERT_EQ(dof_pipelines_ready(&v), 1u);
    GpuTextureInfo out_info = {};
    ASSERT_EQ(gpu_get_texture_info(v.output, &out_info), 1u);
    EXPECT_EQ(out_info.layers, 2u);
    // View 0 all on the focus plane; view 1 with its right half far behind it.
    std::vector<f32> one = dof_test_pattern(), colour(one);
    for (u32 i = 0; i < W * H; i++)  // view 1: the pattern's pixels in reverse order
        for (u32 ch = 0; ch < 4; ch++) colour.push_back(one[(W * H - 1 - i) * 4 + ch]);
    std::vector<f32> depth(W * H * 2);
    for (u32 i = 0; i < W * H * 2; i++) depth[i] = dof_test_depth_at(proj, i >= W * H && i % W >= W / 2 ? 60.0f : 1.0f);
    GpuTexture c = texture(GPU_TEXTURE_FORMAT_RGBA32F, colour, 2), d = texture(GPU_TEXTURE_FORMAT_R32F, depth, 2);
    PostProcessingParams p = dof_test_long_lens();
    p.dof_max_coc_pixels = 8.0f * 2160.0f / (f32)H;
    gpu_begin_frame();
    for (u32 view = 0; view < 2; view++) {
        DofConstants u;
        dof_fill_constants(&u, &v, &p, proj, W, H, nullptr, view);
        EXPECT_EQ(dof_run_view(&v, c, d, 1, &u), v.output);
    }
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<f32> got0 = read(v.output, 4, 0), got1 = read(v.output, 4, 1);

    u32 changed = 0;
    for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
            size_t at = (y * W + x) * 4;
            ASSERT_EQ(got0[at], colour[at]) << "view 0 at " << x << "," << y;
            if (x < W / 2 - 8) {
                ASSERT_EQ(got1[at + 1], colour[W * H * 4 + at + 1]) << "view 1 at " << x << "," << y;
            }
            if (x >= W / 2 && got1[at] != colour[W * H * 4 + at]) changed++;
        }
    EXPECT_GT(changed, W * H / 4) << "view 1's far half is blurred";
    dof_destroy_pipelines(&v);
    dof_destroy_targets(&v);
}

// The fraction of a disc of radius r centred at signed distance d from a step that lies on its
// far side: the step's value after a uniform disc blur.
f32 dof_test_disc_step(f32 d, f32 r) {
    if (d <= -r) return 0.0f;
    if (d >= r) return 1.0f;
    f32 t = d / r;
    return 0.5f + (t * sqrtf(1.0f - t * t) + asinf(t)) / kPiF;
}

TEST_F(DofGpu, a_step_edge_blurs_symmetrically_about_its_coc) {
    PostProcessingParams p = dof_test_params();
    p.dof_max_coc_pixels = 8.0f * 2160.0f / (f32)H;
    DofConstants u;
    dof_fill_constants(&u, &s, &p, proj, W, H, nullptr, 0);
    // A uniform far depth at CoC -6, from the linear form coc = D scale + bias.
    const f32 want_coc = -6.0f;
    f32 d = (want_coc - u.coc[1]) / u.coc[0];
    ASSERT_NEAR(dof_coc_of_depth(&u, d), want_coc, 1e-3f);
    std::vector<f32> depth(W * H, d), colour(W * H * 4);
    for (u32 i = 0; i < W * H; i++) {
        f32 v = i % W >= W / 2 ? 1.0f : 0.0f;
        colour[i * 4 + 0] = colour[i * 4 + 1] = colour[i * 4 + 2] = v;
        colour[i * 4 + 3] = 1.0f;
    }
    GpuTexture out = run(texture(GPU_TEXTURE_FORMAT_RGBA32F, colour), texture(GPU_TEXTURE_FORMAT_R32F, depth), p);
    ASSERT_EQ(out, s.output);
    std::vector<f32> coc = read(s.coc, 1), got = read(out, 4);
    EXPECT_EQ(info()[2], 16u * 8u) << "every tile blurs";
    for (u32 y = 8; y < H - 8; y += 9) {
        for (u32 x = 0; x < W; x++) ASSERT_NEAR(coc[y * W + x], want_coc, 1e-3f) << x << "," << y;
        const f32* row = &got[y * W * 4];
        for (u32 i = 0; i < W / 2 - 8; i++) {
            f32 a = row[(W / 2 + i) * 4], b = row[(W / 2 - 1 - i) * 4];
            // Mirror symmetry about the edge (a rise of 1 - fall), the reference within one level
            // of the gather's rings, and untouched beyond the CoC and the half-resolution step.
            EXPECT_NEAR(a + b, 1.0f, 0.02f) << "row " << y << " offset " << i;
            f32 ref = dof_test_disc_step((f32)i + 0.5f, -want_coc);
            EXPECT_NEAR(a, ref, 0.12f) << "row " << y << " offset " << i;
            if ((f32)i >= -want_coc + 2.0f) {
                EXPECT_NEAR(a, 1.0f, 2e-3f) << "row " << y << " offset " << i;
            }
            EXPECT_EQ(row[(W / 2 + i) * 4 + 1], a) << "grey stays grey";
        }
        EXPECT_GT(row[(W / 2) * 4], 0.5f);
        EXPECT_LT(row[(W / 2) * 4], 0.9f) << "the edge is blurred";
    }
}

// The feature on the test pipeline whose post pass also replaces the HDR colour (64 x 32).
RendererPipelineDesc dof_test_pipeline() {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    d.passes[3].writes |= RENDERER_RESOURCE_HDR_COLOR;
    return d;
}
struct DofFeature : RendererFeatureDeviceFixture {
    DofFeature() { make_desc = dof_test_pipeline; }
};

TEST_F(DofFeature, follows_the_mode_quality_and_camera_and_hands_over_its_output) {
    u32 h = renderer_dof_add(&r, &r.allocator);
    ASSERT_NE(h, 0u);
    DofState* s = renderer_dof_get(&r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, 64u);
    EXPECT_EQ(s->height, 32u);
    EXPECT_EQ(s->layers, 0u);
    RendererFeatureSlot* slot = renderer_feature_slot(&r, h);
    EXPECT_EQ(slot->required_compute_count, DOF_PIPELINE_COUNT);

    // Quality: the callback maps the renderer's levels; the setter stores any value.
    const u32 levels[][2] = {{RENDERER_QUALITY_LOW, DOF_QUALITY_LOW},
                             {RENDERER_QUALITY_MEDIUM, DOF_QUALITY_MEDIUM},
                             {RENDERER_QUALITY_HIGH, DOF_QUALITY_HIGH},
                             {RENDERER_QUALITY_ULTRA, DOF_QUALITY_HIGH}};
    for (const auto& l : levels) {
        slot->quality_changed(&r, l[0], s);
        EXPECT_EQ(renderer_dof_quality(&r), l[1]) << "level " << l[0];
    }
    renderer_dof_set_quality(&r, DOF_QUALITY_LOW);
    EXPECT_EQ(s->quality, (u32)DOF_QUALITY_LOW);

    // Enabled only while the mode is not OFF.
    PostProcessingParams p = dof_test_params();
    p.dof_mode = DOF_MODE_OFF;
    renderer_set_post_processing(&r, &p);
    EXPECT_EQ(slot->enabled(s), 0);
    p.dof_mode = DOF_MODE_RANGE;
    renderer_set_post_processing(&r, &p);
    EXPECT_NE(slot->enabled(s), 0);

    // Resize to the output size, then once more with the same size (nothing made again).
    const RendererResizeInfo info = {16, 8, 32, 16};
    slot->resize(&r, &info, s);
    EXPECT_EQ(s->width, 32u);
    GpuTexture output = s->output;
    slot->resize(&r, &info, s);
    EXPECT_EQ(s->output, output);
    for (u32 i = 0; i < 20000 && !dof_pipelines_ready(s); i++) {
        usleep(1000);
        gpu_begin_frame();
        gpu_end_frame();
    }
    ASSERT_EQ(dof_pipelines_ready(s), 1u);

    // Record: without a camera nothing happens; with one the output becomes the post colour, or
    // the debug view when asked.
    std::vector<f32> px(32 * 16 * 4, 0.25f), depth(32 * 16, 0.5f);
    GpuTexture colour = gpu_make_texture_rgba_float(32, 16, px.data(), 0);
    GpuTextureMipsDesc dd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F, 32,         16, 1, 1,
                             depth.data(),        depth.size() * 4,        "dof depth"};
    GpuTexture depth_copy = gpu_make_texture_mips(&dd);
    Camera camera = {};
    dof_test_projection(camera.proj, 2.0f);
    RendererPhaseContext c = {};
    c.width = 32;
    c.height = 16;
    c.phase = RENDERER_PHASE_AFTER_RESOLVE;
    c.inputs[0] = colour;
    c.inputs[7] = depth_copy;  // no single-sample scene depth: the resolved R32F copy
    struct Step {
        const Camera* camera;
        i32 debug;
        GpuTexture post, debug_texture;
    } steps[] = {{nullptr, 0, 0, 0}, {&camera, 0, s->output, 0}, {&camera, 1, 0, s->output}};
    for (const Step& st : steps) {
        p.dof_debug_view = st.debug;
        renderer_set_post_processing(&r, &p);
        c.camera = st.camera;
        r.post_color = 0;
        r.debug_view = {};
        record_in_frame(slot, RENDERER_PHASE_AFTER_RESOLVE, &c, s);
        EXPECT_EQ(r.post_color, st.post) << "camera " << (st.camera != nullptr) << " debug " << st.debug;
        EXPECT_EQ(r.debug_view.texture, st.debug_texture) << "debug " << st.debug;
    }
    gpu_destroy_texture(colour);
    gpu_destroy_texture(depth_copy);
    ASSERT_EQ(renderer_remove_feature(&r, h), 0);
    EXPECT_EQ(renderer_dof_get(&r), nullptr);
    EXPECT_EQ(renderer_dof_quality(&r), 0u);
    renderer_dof_set_quality(&r, DOF_QUALITY_HIGH);
}

TEST(DofPipelineState, helpers_set_the_depth_and_cull_state) {
    GpuPipelineDesc d = {};
    d.cull_mode = 2;
    d.depth_write = 1;
    EXPECT_EQ(pipeline_desc_depth_test_only(&d), 0);
    EXPECT_EQ(d.depth_test, 1u);
    EXPECT_EQ(d.depth_write, 0u);
    EXPECT_EQ(d.cull_mode, (u32)GPU_CULL_NONE);
    EXPECT_EQ(d.depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
    d.cull_mode = 1;
    EXPECT_EQ(pipeline_desc_no_depth(&d), 0);
    EXPECT_EQ(d.depth_test, 0u);
    EXPECT_EQ(d.depth_write, 0u);
    EXPECT_EQ(d.cull_mode, (u32)GPU_CULL_NONE);
}

}  // namespace
