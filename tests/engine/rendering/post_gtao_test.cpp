// The GTAO constant block's bytes against worked values, and the half sizes; on lavapipe with
// validation, the pass chain over scenes ray-cast on the CPU: a flat open plane is unoccluded at
// every rate, a right-angle corner darkens monotonically towards its edge, full and half rate
// agree on a smooth valley, and the full-size upscale is the depth-weighted bilinear blend of the
// reduced-rate visibility the lighting shaders would otherwise upsample.
#include "engine/rendering/post_gtao.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_camera.h"

namespace {

f32 f32_at(const GtaoConstants& c, u32 offset) {
    f32 v;
    memcpy(&v, (const u8*)&c + offset, 4);
    return v;
}
u32 u32_at(const GtaoConstants& c, u32 offset) {
    u32 v;
    memcpy(&v, (const u8*)&c + offset, 4);
    return v;
}

GtaoPassState gtao_state(u32 ao_w, u32 ao_h, u32 divisor) {
    GtaoPassState s = {};
    s.ao_width = ao_w, s.ao_height = ao_h;
    s.full_width = ao_w * divisor, s.full_height = ao_h * divisor;
    s.divisor = divisor;
    s.radius = 0.5f;
    s.tuning[0] = 0.25f, s.tuning[1] = 1.0f;
    s.slice_count = 3, s.steps_per_slice = 3;
    post_gtao_half_size(&s);
    return s;
}

}  // namespace

TEST(PostGtao, constants_hold_worked_values_at_their_offsets) {
    Camera cam = {};
    for (u32 i = 0; i < 16; i++) cam.view[i] = (f32)i;
    cam.proj[0] = 2.0f, cam.proj[5] = 4.0f, cam.proj[10] = 0.5f, cam.proj[14] = 0.25f;
    GtaoPassState s = gtao_state(800, 400, 2);
    GtaoConstants c;
    memset(&c, 0xCD, sizeof c);
    const f32 extra[3] = {7, 8, 9};
    post_gtao_fill_constants(&c, &s, &cam, 130, extra, -5);
    EXPECT_EQ(memcmp(&c, cam.view, 64), 0);
    const struct {
        u32 offset;
        f32 value;
    } floats[] = {
        {64, 800},         {68, 400},         {72, 1.0f / 800},   {76, 1.0f / 400},
        {92, 4},           {96, 0.25f},       {100, 0.5f},        {104, 0.5f},
        {108, 0.25f},      {112, 1},          {116, -0.5f},       {120, -0.5f},
        {124, 0.25f},      {128, 1.0f / 800}, {132, -0.5f / 400}, {136, 0.5f * 1.457f},
        {140, 0.615f},     {144, 1},          {148, 2},           {152, 3.3f},
        {156, 0.25f},      {160, 1.2f},       {192, 1.0f / 400},  {196, 1.0f / 200},
        {208, 1.0f / 800}, {212, 1.0f / 400}, {216, 800},         {220, 400},
        {224, 1.0f / 800}, {228, 1.0f / 400}, {232, 0.98f},       {236, 5},
        {240, 0.01f},      {244, 0.06f},      {248, 7},           {252, 8},
        {256, 9},
    };
    for (const auto& f : floats) EXPECT_FLOAT_EQ(f32_at(c, f.offset), f.value) << f.offset;
    const struct {
        u32 offset, value;
    } words[] = {{80, 1600}, {84, 800},  {88, 2},    {164, 130 & 63}, {168, 3},       {172, 3}, {176, 0}, {180, 0},
                 {184, 400}, {188, 200}, {200, 400}, {204, 200},      {260, (u32)-5}, {264, 0}, {268, 0}};
    for (const auto& w : words) EXPECT_EQ(u32_at(c, w.offset), w.value) << w.offset;
}

TEST(PostGtao, noise_index_wraps_and_extra_defaults) {
    Camera cam = {};
    cam.proj[0] = cam.proj[5] = 1.0f;
    GtaoPassState s = gtao_state(64, 64, 1);
    GtaoConstants c;
    const u32 frames[][2] = {{0, 0}, {63, 63}, {64, 0}, {65, 1}, {0xFFFFFFFFu, 63}};
    for (const auto& f : frames) {
        post_gtao_fill_constants(&c, &s, &cam, f[0], nullptr, 0);
        EXPECT_EQ(c.noise_index, f[1]) << f[0];
    }
    EXPECT_EQ(c.extra[0], 2.0f);
    EXPECT_EQ(c.extra[1], 1.0f);
    EXPECT_EQ(c.extra[2], 1.0f);
    // Full resolution: no half sizes and zero reciprocals instead of infinities.
    for (u32 offset = 184; offset < 216; offset += 4) EXPECT_EQ(u32_at(c, offset), 0u) << offset;
}

TEST(PostGtao, half_sizes_round_up_odd_and_even) {
    const struct {
        u32 ao, divisor, half, aligned;
    } rows[] = {{1919, 2, 960, 960}, {1921, 2, 961, 968}, {1920, 2, 960, 960}, {1, 2, 1, 8},
                {0, 2, 0, 0},        {1921, 1, 0, 0},     {1080, 4, 540, 544}};
    for (const auto& r : rows) {
        GtaoPassState s = {};
        s.ao_width = r.ao, s.ao_height = r.ao + 1, s.divisor = r.divisor;
        EXPECT_EQ(post_gtao_half_size(&s), r.aligned) << r.ao;
        EXPECT_EQ(s.half_width, r.half) << r.ao;
        EXPECT_EQ(s.half_width_aligned, r.aligned) << r.ao;
        EXPECT_EQ(s.half_height, r.divisor > 1 ? (r.ao + 2) / 2 : 0) << r.ao;
        EXPECT_EQ(s.half_height_aligned % 8, 0u);
    }
}

// ---- The passes on lavapipe, against scenes ray-cast on the CPU ----

namespace {

const f32 kGtaoPi = 3.14159265358979f;

// A camera at `eye` pitched down by `pitch` radians, looking along -z, 60 degrees vertically.
struct GtaoTestView {
    f32 eye[3];
    f32 basis[3][3];  // right, up, back: the view matrix's rows
    Camera camera = {};
    GtaoTestView(f32 height, f32 pitch, u32 width, u32 h) {
        eye[0] = 0, eye[1] = height, eye[2] = 0;
        const f32 rows[3][3] = {{1, 0, 0}, {0, cosf(pitch), -sinf(pitch)}, {0, sinf(pitch), cosf(pitch)}};
        memcpy(basis, rows, sizeof basis);
        for (u32 r = 0; r < 3; r++) {
            for (u32 c = 0; c < 3; c++) camera.view[c * 4 + r] = basis[r][c];
            camera.view[12 + r] = -(basis[r][0] * eye[0] + basis[r][1] * eye[1] + basis[r][2] * eye[2]);
        }
        camera.view[15] = 1.0f;
        f32 t = tanf(30.0f * kGtaoPi / 180.0f), a = (f32)width / (f32)h;
        perspective_from_tangents(camera.proj, -t * a, t * a, -t, t, 0.1f, 100.0f);
    }
};

// Pixel rows run down the view's y, as the camera's screen rays have them whichever way clip y
// points. What a ray meets: the distance along it (0 = nothing) and the world normal there.
typedef f32 GtaoTestScene(const f32 o[3], const f32 d[3], f32 n[3]);

f32 gtao_test_floor(const f32 o[3], const f32 d[3], f32 n[3]) {
    n[0] = 0, n[1] = 1, n[2] = 0;
    return d[1] < 0.0f ? -o[1] / d[1] : 0.0f;
}

// The floor y = 0 meeting the wall z = -4 at a right angle.
f32 gtao_test_corner(const f32 o[3], const f32 d[3], f32 n[3]) {
    f32 floor = d[1] < 0.0f ? -o[1] / d[1] : 1e30f, wall = d[2] < 0.0f ? (-4.0f - o[2]) / d[2] : 1e30f;
    if (floor < wall) {
        n[0] = 0, n[1] = 1, n[2] = 0;
        return floor;
    }
    n[0] = 0, n[1] = 0, n[2] = 1;
    return wall < 1e30f ? wall : 0.0f;
}

// The valley y = 0.4 x^2: smooth everywhere, darkening gently towards its floor.
f32 gtao_test_valley(const f32 o[3], const f32 d[3], f32 n[3]) {
    const f32 k = 0.4f;
    f32 a = k * d[0] * d[0], b = 2.0f * k * o[0] * d[0] - d[1], c = k * o[0] * o[0] - o[1];
    f32 t;
    if (fabsf(a) < 1e-9f) {
        t = -c / b;
    } else {
        f32 disc = b * b - 4.0f * a * c;
        if (disc < 0.0f) return 0.0f;
        t = (-b - sqrtf(disc)) / (2.0f * a);
        if (t <= 0.0f) t = (-b + sqrtf(disc)) / (2.0f * a);
    }
    if (!(t > 0.0f)) return 0.0f;
    f32 x = o[0] + t * d[0], g[3] = {-2.0f * k * x, 1.0f, 0.0f}, len = sqrtf(g[0] * g[0] + 1.0f);
    for (u32 i = 0; i < 3; i++) n[i] = g[i] / len;
    return t;
}

void gtao_test_octahedral(const f32 n[3], u8 out[4]) {
    f32 s = fabsf(n[0]) + fabsf(n[1]) + fabsf(n[2]), x = n[0] / s, y = n[1] / s;
    if (n[2] < 0.0f) {
        f32 ox = (1.0f - fabsf(y)) * (x >= 0.0f ? 1.0f : -1.0f), oy = (1.0f - fabsf(x)) * (y >= 0.0f ? 1.0f : -1.0f);
        x = ox, y = oy;
    }
    out[0] = (u8)lroundf((x * 0.5f + 0.5f) * 255.0f);
    out[1] = (u8)lroundf((y * 0.5f + 0.5f) * 255.0f);
    out[2] = 0, out[3] = 255;
}

struct GtaoGpu : GpuValidatedDeviceTest {
    static constexpr u32 W = 96, H = 64;
    std::vector<GpuTexture> textures;
    std::vector<f32> distance;  // view distance per pixel, 0 where nothing was met
    void TearDown() override {
        for (GpuTexture t : textures) gpu_destroy_texture(t);
        GpuValidatedDeviceTest::TearDown();
    }
    // The scene's device depth (R32F) and structure normals (RGBA8) as the pre-pass writes them.
    void cast(const GtaoTestView& v, GtaoTestScene* scene, GpuTexture* depth, GpuTexture* normal) {
        std::vector<f32> d(W * H, 0.0f);
        std::vector<u8> n(W * H * 4, 0);
        distance.assign(W * H, 0.0f);
        const f32* p = v.camera.proj;
        for (u32 y = 0; y < H; y++)
            for (u32 x = 0; x < W; x++) {
                f32 u = ((f32)x + 0.5f) / W, w = ((f32)y + 0.5f) / H;
                f32 dv[3] = {(2.0f * u - 1.0f) / p[0], (1.0f - 2.0f * w) / fabsf(p[5]), -1.0f}, dw[3], nw[3];
                for (u32 c = 0; c < 3; c++)
                    dw[c] = v.basis[0][c] * dv[0] + v.basis[1][c] * dv[1] + v.basis[2][c] * dv[2];
                f32 t = scene(v.eye, dw, nw);
                if (t <= 0.0f) continue;
                distance[y * W + x] = t;  // dv has z = -1: t is the view distance
                d[y * W + x] = -p[10] + p[14] / t;
                gtao_test_octahedral(nw, &n[(y * W + x) * 4]);
            }
        GpuTextureMipsDesc dd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F, W, H, 1, 1, d.data(),
                                 d.size() * 4,        "gtao test depth"};
        *depth = gpu_make_texture_mips(&dd);
        *normal = gpu_make_texture_rgba8(W, H, n.data(), 0);
        textures.push_back(*depth);
        textures.push_back(*normal);
    }
    // The output texture's bytes after the chain (`bytes` of them, empty when it failed).
    std::vector<u8> chain(const GtaoTestView& v, GpuTexture depth, GpuTexture normal, const RendererGtaoDesc& desc,
                          u32 bytes) {
        GtaoState s = {};
        gtao_state_init(&s, &desc, W, H);
        for (u32 i = 0; i < 20000 && !gtao_pipelines_ready(&s); i++) {
            usleep(1000);
            gpu_begin_frame();
            gpu_end_frame();
        }
        EXPECT_EQ(gtao_pipelines_ready(&s), 1u);
        gpu_begin_frame();
        GpuTexture out = gtao_run_view(&s, &v.camera, depth, normal, 0, nullptr, 0);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(out, gtao_output(&s));
        std::vector<u8> px(bytes);
        if (!out || gpu_read_texture(out, 0, 0, px.data(), bytes) != 1u) px.clear();
        gtao_destroy_targets(&s);
        gtao_destroy_pipelines(&s);
        return px;
    }
    static RendererGtaoDesc desc_of(u32 resolution, f32 radius, u32 slices) {
        RendererGtaoDesc desc = {};
        desc.radius = radius;
        desc.slice_count = slices;
        desc.steps_per_slice = 4;
        desc.resolution = resolution;
        return desc;
    }
    // The visibility of every full-size pixel after the chain at `resolution` (0..1).
    std::vector<f32> run(const GtaoTestView& v, GpuTexture depth, GpuTexture normal, u32 resolution, f32 radius,
                         u32 slices) {
        std::vector<u8> px = chain(v, depth, normal, desc_of(resolution, radius, slices), W * H * 4);
        std::vector<f32> ao(W * H, -1.0f);
        for (u32 i = 0; i < W * H && !px.empty(); i++) ao[i] = px[i * 4] / 255.0f;
        return ao;
    }
};

}  // namespace

TEST_F(GtaoGpu, a_flat_open_plane_is_unoccluded_at_every_rate) {
    GtaoTestView v(2.0f, 40.0f * kGtaoPi / 180.0f, W, H);
    GpuTexture depth, normal;
    cast(v, gtao_test_floor, &depth, &normal);
    for (u32 i = 0; i < W * H; i++) ASSERT_GT(distance[i], 0.0f) << "the floor fills the view";
    const u32 resolutions[] = {GTAO_RESOLUTION_FULL, GTAO_RESOLUTION_HALF, GTAO_RESOLUTION_QUARTER};
    for (u32 res : resolutions) {
        std::vector<f32> ao = run(v, depth, normal, res, 1.0f, 3);
        f32 lowest = 1.0f;
        for (f32 a : ao) lowest = fminf(lowest, a);
        EXPECT_GE(lowest, 1.0f - 1.0f / 255.0f) << "resolution " << res;
    }
}

// Along the floor towards the wall, row means darken monotonically; beyond the effect radius
// (1.457 x the radius) the floor is open; next to the edge about half the hemisphere is gone.
TEST_F(GtaoGpu, a_right_angle_corner_darkens_monotonically_towards_its_edge) {
    GtaoTestView v(2.0f, 25.0f * kGtaoPi / 180.0f, W, H);
    GpuTexture depth, normal;
    cast(v, gtao_test_corner, &depth, &normal);
    const f32 radius = 1.5f, reach = radius * 1.457f;
    for (u32 res : {(u32)GTAO_RESOLUTION_FULL, (u32)GTAO_RESOLUTION_HALF}) {
        std::vector<f32> ao = run(v, depth, normal, res, radius, 9);
        // Whole floor rows, ordered by their distance to the wall (along z), farthest first.
        std::vector<std::pair<f32, f32>> rows;  // (gap, mean visibility)
        for (u32 y = 0; y < H; y++) {
            f32 sum = 0.0f, gap = 0.0f;
            bool floor_row = true;
            for (u32 x = W / 4; x < 3 * W / 4; x++) {
                f32 t = distance[y * W + x];
                f32 u = ((f32)x + 0.5f) / W, w = ((f32)y + 0.5f) / H;
                f32 dv[3] = {(2.0f * u - 1.0f) / v.camera.proj[0], (1.0f - 2.0f * w) / fabsf(v.camera.proj[5]), -1.0f};
                f32 wy = v.eye[1], wz = 0.0f;
                for (u32 c = 0; c < 3; c++) {
                    wy += t * v.basis[c][1] * dv[c];
                    wz += t * v.basis[c][2] * dv[c];
                }
                if (fabsf(wy) > 1e-3f) floor_row = false;
                gap = wz + 4.0f;
                sum += ao[y * W + x];
            }
            if (floor_row) rows.push_back({gap, sum / (f32)(W / 2)});
        }
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<f32> means, gaps;
        for (const auto& row : rows) gaps.push_back(row.first), means.push_back(row.second);
        ASSERT_GE(means.size(), 8u);
        ASSERT_LT(gaps.back(), reach * 0.25f) << "the last floor row lies next to the edge";
        for (size_t i = 1; i < means.size(); i++)
            EXPECT_LE(means[i], means[i - 1] + 1.5f / 255.0f) << "res " << res << " row " << i << " gap " << gaps[i];
        for (size_t i = 0; i < means.size(); i++) {
            if (gaps[i] > reach * 1.1f) {
                EXPECT_GE(means[i], 1.0f - 1.0f / 255.0f) << "res " << res << " gap " << gaps[i];
            }
        }
        EXPECT_LT(means.back(), 0.8f) << "res " << res;
        EXPECT_GT(means.back(), 0.35f) << "res " << res;
    }
}

TEST_F(GtaoGpu, full_and_half_rate_agree_on_a_smooth_scene) {
    GtaoTestView v(2.0f, 30.0f * kGtaoPi / 180.0f, W, H);
    GpuTexture depth, normal;
    cast(v, gtao_test_valley, &depth, &normal);
    std::vector<f32> full = run(v, depth, normal, GTAO_RESOLUTION_FULL, 2.0f, 9);
    std::vector<f32> half = run(v, depth, normal, GTAO_RESOLUTION_HALF, 2.0f, 9);
    f32 sum = 0.0f, worst = 0.0f, lowest = 1.0f;
    u32 n = 0;
    for (u32 y = 4; y < H - 4; y++)
        for (u32 x = 4; x < W - 4; x++) {
            f32 d = fabsf(full[y * W + x] - half[y * W + x]);
            sum += d, worst = fmaxf(worst, d), n++;
            lowest = fminf(lowest, full[y * W + x]);
        }
    EXPECT_LT(lowest, 0.95f) << "the valley is occluded somewhere";
    EXPECT_LT(sum / (f32)n, 0.01f);
    EXPECT_LT(worst, 0.1f);
}

// The upscale to full size against the reduced-rate visibility (r) and distance (g) the inline
// mode hands the lighting shaders, from the same chain: each full pixel is the bilinear blend of
// the four AO pixels around its centre (clamped into the image), each weighted by how close its
// distance lies to the pixel's own (1 within 2 %, 0 from 5 %), the nearest alone when none is
// close. The corner's visibility changes from row to row, so a tap one AO pixel off shows.
TEST_F(GtaoGpu, the_full_size_upscale_blends_the_reduced_visibility_around_each_pixel) {
    GtaoTestView v(2.0f, 25.0f * kGtaoPi / 180.0f, W, H);
    GpuTexture depth, normal;
    cast(v, gtao_test_corner, &depth, &normal);
    const u32 aw = W / 2, ah = H / 2;
    RendererGtaoDesc desc = desc_of(GTAO_RESOLUTION_HALF, 1.5f, 9);
    std::vector<u8> full = chain(v, depth, normal, desc, W * H * 4);
    desc.upsample = GTAO_UPSAMPLE_INLINE;
    std::vector<u8> half = chain(v, depth, normal, desc, aw * ah * 8);
    ASSERT_FALSE(full.empty());
    ASSERT_FALSE(half.empty());
    auto at = [&](i32 x, i32 y, u32 channel) {
        x = std::clamp(x, 0, (i32)aw - 1), y = std::clamp(y, 0, (i32)ah - 1);
        u16 h;
        memcpy(&h, &half[((u32)y * aw + (u32)x) * 8 + channel * 2], 2);
        return mesh_half_to_float(h);
    };
    f32 worst = 0.0f, lowest = 1.0f;
    u32 compared = 0;
    for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
            f32 d = distance[y * W + x];
            if (d <= 0.0f) continue;
            f32 cx = ((f32)x + 0.5f) / 2.0f - 0.5f, cy = ((f32)y + 0.5f) / 2.0f - 0.5f;
            i32 bx = (i32)floorf(cx), by = (i32)floorf(cy);
            f32 fx = cx - (f32)bx, fy = cy - (f32)by, sum = 0.0f, weight = 0.0f;
            for (u32 k = 0; k < 4; k++) {
                i32 ox = (i32)(k & 1), oy = (i32)(k >> 1);
                f32 bw = (ox ? fx : 1.0f - fx) * (oy ? fy : 1.0f - fy);
                f32 dn = at(bx + ox, by + oy, 1);
                f32 w = bw * std::clamp((0.05f * d - fabsf(dn - d)) / (0.03f * d), 0.0f, 1.0f) + 1e-4f * bw;
                sum += at(bx + ox, by + oy, 0) * w;
                weight += w;
            }
            f32 want = weight > 2e-4f ? sum / weight : at(bx + (fx > 0.5f), by + (fy > 0.5f), 0);
            f32 got = full[(y * W + x) * 4] / 255.0f;
            worst = fmaxf(worst, fabsf(got - want));
            lowest = fminf(lowest, want);
            compared++;
        }
    EXPECT_GT(compared, W * H / 2);
    EXPECT_LT(lowest, 0.8f) << "the corner is occluded somewhere";
    EXPECT_LE(worst, 2.0f / 255.0f);
}
