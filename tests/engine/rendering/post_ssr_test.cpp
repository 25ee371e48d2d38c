// Screen-space reflections: half sizes and level counts, the trace block's step count and
// matrices; on lavapipe with validation, a mirror floor under a box (ray-cast on the CPU, the
// previous frame holding each pixel's own coordinates) reflects the box at the screen position
// the mirrored ray meets it, and rays that leave the image without a hit report no confidence,
// in both modes; the resolve blends each full pixel from the half-size texels around it.
#include "engine/rendering/post_ssr.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_camera.h"

TEST(SsrSizes, half_sizes_and_level_counts) {
    const struct {
        u32 w, h, mode;
        u32 hw, hh, hiz, chain;
    } rows[] = {
        {1920, 1080, 1, 960, 540, 10, 11}, {1920, 1080, 0, 960, 540, 1, 1}, {3, 2, 1, 1, 1, 1, 2},
        {64, 32, 1, 32, 16, 5, 6},         {4, 4, 1, 2, 2, 2, 3},
    };
    for (const auto& r : rows) {
        SsrState s = {};
        ssr_set_sizes(&s, r.w, r.h, r.mode);
        std::string what = std::to_string(r.w) + "x" + std::to_string(r.h) + " mode " + std::to_string(r.mode);
        EXPECT_EQ(s.half_width, r.hw) << what;
        EXPECT_EQ(s.half_height, r.hh) << what;
        EXPECT_EQ(s.hiz_levels, r.hiz) << what;
        EXPECT_EQ(s.chain_levels, r.chain) << what;
    }
}

TEST(SsrTraceBlock, steps_exposure_and_the_moved_reprojection) {
    SsrParams p;
    ssr_params_default(&p);
    RendererViewParams v = {};
    v.origin[0] = 3, v.origin[1] = -1, v.origin[2] = 2;
    for (u32 i = 0; i < 16; i++) v.proj[i] = v.view[i] = i % 5 == 0 ? 1.0f : 0.0f;
    SsrState s = {};
    ssr_set_sizes(&s, 64, 32, 0);
    for (u32 i = 0; i < 16; i++) s.last_view_proj[i] = (f32)(i + 1);
    s.last_origin[0] = 1, s.last_origin[1] = 1, s.last_origin[2] = 1;
    s.last_exposure = 2.0f;
    SsrTraceParams u;
    // Mode 0 takes half the steps; a huge count is capped (512 steps, 256 in mode 0).
    const struct {
        u32 mode, max_steps, steps;
    } rows[] = {{0, 64, 32},          {0, 1, 1}, {0, 3, 1}, {1, 64, 64}, {1, 1, 1}, {0, 0xFFFFFFFFu, 256},
                {1, 0xFFFFFFFFu, 512}};
    for (const auto& r : rows) {
        s.mode = r.mode;
        p.max_steps = r.max_steps;
        ssr_fill_trace_params(&s, &p, &v, 3.0f, &u);
        EXPECT_EQ(u.num_steps, r.steps) << r.mode << " " << r.max_steps;
    }
    EXPECT_FLOAT_EQ(u.exposure_ratio, 1.5f);
    EXPECT_EQ(u.bisection_steps, 4u);
    EXPECT_EQ(u.inv_proj[0], 1.0f);
    // Translation column moved by (2, -2, 1) times the first three columns.
    for (u32 r = 0; r < 4; r++) {
        f32 want = (f32)(13 + r) + 2.0f * (f32)(1 + r) - 2.0f * (f32)(5 + r) + 1.0f * (f32)(9 + r);
        EXPECT_FLOAT_EQ(u.reprojection[12 + r], want) << r;
    }
    s.last_exposure = 0.0f;
    for (f32& x : v.proj) x = 0.0f;
    ssr_fill_trace_params(&s, &p, &v, 3.0f, &u);
    EXPECT_EQ(u.exposure_ratio, 1.0f);
    for (f32 x : u.inv_proj) EXPECT_EQ(x, 0.0f) << "a singular projection has a zero inverse";
}

namespace {

const f32 kSsrPi = 3.14159265358979f;

// An unsigned 11- or 10-bit float (5 exponent bits, `mantissa` bits), rounded to nearest.
u32 ssr_test_small_float(f32 v, u32 mantissa) {
    if (!(v > 0.0f)) return 0;
    int e;
    f32 m = frexpf(v, &e);  // v = m 2^e, m in [0.5, 1)
    i32 exp = e - 1 + 15;
    if (exp <= 0) return 0;
    u32 bits = (u32)lroundf((m * 2.0f - 1.0f) * (f32)(1u << mantissa));
    if (bits == (1u << mantissa)) bits = 0, exp++;
    return ((u32)exp << mantissa) | bits;
}

u32 ssr_test_pack(const f32 c[3]) {
    return ssr_test_small_float(c[0], 6) | ssr_test_small_float(c[1], 6) << 11 | ssr_test_small_float(c[2], 5) << 22;
}

void ssr_test_octahedral(const f32 n[3], u8 out[4]) {
    f32 s = fabsf(n[0]) + fabsf(n[1]) + fabsf(n[2]), x = n[0] / s, y = n[1] / s;
    if (n[2] < 0.0f) {
        f32 ox = (1.0f - fabsf(y)) * (x >= 0.0f ? 1.0f : -1.0f), oy = (1.0f - fabsf(x)) * (y >= 0.0f ? 1.0f : -1.0f);
        x = ox, y = oy;
    }
    out[0] = (u8)lroundf((x * 0.5f + 0.5f) * 255.0f);
    out[1] = (u8)lroundf((y * 0.5f + 0.5f) * 255.0f);
    out[2] = 0, out[3] = 255;
}

// The box on the mirror floor.
const f32 kBoxLo[3] = {-0.8f, 0.0f, -5.5f}, kBoxHi[3] = {0.8f, 1.4f, -4.5f};

// The ray's first hit with the box: distance (0 none), the face's normal.
f32 ssr_test_box(const f32 o[3], const f32 d[3], f32 n[3]) {
    f32 t0 = -1e30f, t1 = 1e30f;
    u32 axis = 0;
    f32 sign = 0;
    for (u32 a = 0; a < 3; a++) {
        if (fabsf(d[a]) < 1e-9f) {
            if (o[a] < kBoxLo[a] || o[a] > kBoxHi[a]) return 0.0f;
            continue;
        }
        f32 ta = (kBoxLo[a] - o[a]) / d[a], tb = (kBoxHi[a] - o[a]) / d[a];
        f32 near = fminf(ta, tb), far = fmaxf(ta, tb);
        if (near > t0) t0 = near, axis = a, sign = d[a] > 0 ? -1.0f : 1.0f;
        t1 = fminf(t1, far);
    }
    if (t0 > t1 || t0 <= 1e-4f) return 0.0f;
    n[0] = n[1] = n[2] = 0.0f;
    n[axis] = sign;
    return t0;
}

// The world normal of a 0..1 octahedral texel, zero where no surface was drawn.
void ssr_test_unfold(const u8 rg[2], f32 n[3]) {
    n[0] = n[1] = n[2] = 0.0f;
    if (!rg[0] && !rg[1]) return;
    f32 x = rg[0] / 255.0f * 2.0f - 1.0f, y = rg[1] / 255.0f * 2.0f - 1.0f, z = 1.0f - fabsf(x) - fabsf(y);
    if (z < 0.0f) {
        f32 ox = (1.0f - fabsf(y)) * (x >= 0.0f ? 1.0f : -1.0f), oy = (1.0f - fabsf(x)) * (y >= 0.0f ? 1.0f : -1.0f);
        x = ox, y = oy;
    }
    f32 len = sqrtf(x * x + y * y + z * z);
    n[0] = x / len, n[1] = y / len, n[2] = z / len;
}

// The half-size texels a traced frame left: level 0 of the Hi-Z, the normals (RGBA8) and the
// traced colour.
struct SsrHalfTexels {
    std::vector<f32> depth;
    std::vector<u8> normal;
    std::vector<f32> colour;
};

// The full-size reflection of pixel (x, y) of a w x h image from the half-size texels: the
// bilinear blend of the four texels around it weighted by depth (1 within 1 %, 0 from 4 %) and
// normal agreement, the nearest texel when no weight is left, nothing without a surface.
void ssr_test_resolve(u32 x, u32 y, u32 w, u32 h, u32 hw, u32 hh, f32 d, const u8 rg[2], const SsrHalfTexels& t,
                      f32 out[4]) {
    f32 n[3];
    ssr_test_unfold(rg, n);
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    if (d <= 0.0f || (n[0] == 0.0f && n[1] == 0.0f && n[2] == 0.0f)) return;
    f32 c[2] = {((f32)x + 0.5f) * (f32)hw / (f32)w - 0.5f, ((f32)y + 0.5f) * (f32)hh / (f32)h - 0.5f};
    i32 b[2] = {(i32)floorf(c[0]), (i32)floorf(c[1])};
    auto at = [&](i32 qx, i32 qy) {
        qx = qx < 0 ? 0 : qx > (i32)hw - 1 ? (i32)hw - 1 : qx;
        qy = qy < 0 ? 0 : qy > (i32)hh - 1 ? (i32)hh - 1 : qy;
        return (u32)qy * hw + (u32)qx;
    };
    f32 sum[4] = {}, weight = 0.0f;
    for (u32 k = 0; k < 4; k++) {
        u32 ox = k & 1, oy = k >> 1, q = at(b[0] + (i32)ox, b[1] + (i32)oy);
        f32 fx = c[0] - (f32)b[0], fy = c[1] - (f32)b[1];
        f32 bw = (ox ? fx : 1.0f - fx) * (oy ? fy : 1.0f - fy);
        f32 dw = fminf(fmaxf((0.04f * d - fabsf(t.depth[q] - d)) / (0.03f * d), 0.0f), 1.0f);
        f32 nq[3];
        ssr_test_unfold(&t.normal[q * 4], nq);
        f32 nw = fminf(fmaxf((n[0] * nq[0] + n[1] * nq[1] + n[2] * nq[2]) * 4.0f - 3.0f, 0.0f), 1.0f);
        f32 wk = bw * dw * nw;
        for (u32 ch = 0; ch < 4; ch++) sum[ch] += t.colour[q * 4 + ch] * wk;
        weight += wk;
    }
    u32 nearest = at((i32)lroundf(c[0]), (i32)lroundf(c[1]));
    for (u32 ch = 0; ch < 4; ch++) out[ch] = weight > 1e-3f ? sum[ch] / weight : t.colour[nearest * 4 + ch];
}

struct SsrGpu : GpuValidatedDeviceTest {
    u32 W = 96, H = 64;
    f32 eye[3] = {0.0f, 1.0f, 0.0f};
    f32 basis[3][3];
    RendererViewParams view = {};
    std::vector<GpuTexture> textures;
    std::vector<f32> hit_t;     // view distance per pixel (0 sky)
    std::vector<u8> is_floor;   // 1 where the floor was met
    std::vector<f32> depth_px;  // the cast depth and normals
    std::vector<u8> normal_px;
    void SetUp() override {
        // The passes hand their storage textures to each other: the layer checks the barriers too.
        sync_validation = true;
        GpuValidatedDeviceTest::SetUp();
        frame(W, H);
    }
    // The camera over the floor for a w x h image.
    void frame(u32 w, u32 h) {
        W = w, H = h;
        f32 pitch = 12.0f * kSsrPi / 180.0f;
        const f32 rows[3][3] = {{1, 0, 0}, {0, cosf(pitch), -sinf(pitch)}, {0, sinf(pitch), cosf(pitch)}};
        memcpy(basis, rows, sizeof basis);
        for (u32 r = 0; r < 3; r++) {
            for (u32 c = 0; c < 3; c++) view.view[c * 4 + r] = basis[r][c];
            view.view[12 + r] = -(basis[r][0] * eye[0] + basis[r][1] * eye[1] + basis[r][2] * eye[2]);
        }
        view.view[15] = 1.0f;
        f32 t = tanf(30.0f * kSsrPi / 180.0f), a = (f32)W / (f32)H;
        perspective_from_tangents(view.proj, -t * a, t * a, -t, t, 0.1f, 100.0f);
        for (u32 c = 0; c < 4; c++)
            for (u32 r = 0; r < 4; r++) {
                f32 sum = 0.0f;
                for (u32 k = 0; k < 4; k++) sum += view.proj[k * 4 + r] * view.view[c * 4 + k];
                view.view_proj[c * 4 + r] = sum;
            }
    }
    void TearDown() override {
        for (GpuTexture t : textures) gpu_destroy_texture(t);
        GpuValidatedDeviceTest::TearDown();
    }
    // World direction of the pixel centre's ray (its view-space z is -1).
    void ray(f32 x, f32 y, f32 out[3]) const {
        // Rows run down the view's y whichever way clip y points (as the camera's screen rays).
        f32 dv[3] = {(2.0f * x / W - 1.0f) / view.proj[0], (1.0f - 2.0f * y / H) / fabsf(view.proj[5]), -1.0f};
        for (u32 c = 0; c < 3; c++) out[c] = basis[0][c] * dv[0] + basis[1][c] * dv[1] + basis[2][c] * dv[2];
    }
    // The pixel coordinates (x, y) of a world point.
    void project(const f32 p[3], f32* x, f32* y) const {
        f32 clip[4];
        for (u32 r = 0; r < 4; r++)
            clip[r] = view.view_proj[r] * p[0] + view.view_proj[4 + r] * p[1] + view.view_proj[8 + r] * p[2] +
                      view.view_proj[12 + r];
        *x = (clip[0] / clip[3] * 0.5f + 0.5f) * W;
        *y = ((view.proj[5] < 0.0f ? 1.0f : -1.0f) * clip[1] / clip[3] * 0.5f + 0.5f) * H;
    }
    // Depth, structure normals and the previous frame: each pixel's colour is its own coordinates
    // (x / W, y / H, 1) on the box and (0.25, 0.25, 0.25) on the floor.
    void cast(GpuTexture* depth, GpuTexture* normal, GpuTexture* colour) {
        std::vector<f32> d(W * H, 0.0f), packed(W * H, 0.0f);
        std::vector<u8> n(W * H * 4, 0);
        hit_t.assign(W * H, 0.0f);
        is_floor.assign(W * H, 0);
        for (u32 y = 0; y < H; y++)
            for (u32 x = 0; x < W; x++) {
                f32 dir[3], nb[3];
                ray((f32)x + 0.5f, (f32)y + 0.5f, dir);
                f32 tb = ssr_test_box(eye, dir, nb), tf = dir[1] < 0.0f ? -eye[1] / dir[1] : 0.0f;
                u32 i = y * W + x;
                f32 c[3] = {0, 0, 0};
                const f32 up[3] = {0, 1, 0};
                const f32* nw = nullptr;
                if (tb > 0.0f && (tf <= 0.0f || tb < tf)) {
                    hit_t[i] = tb, nw = nb;
                    c[0] = ((f32)x + 0.5f) / W, c[1] = ((f32)y + 0.5f) / H, c[2] = 1.0f;
                } else if (tf > 0.0f) {
                    hit_t[i] = tf, nw = up, is_floor[i] = 1;
                    c[0] = c[1] = c[2] = 0.25f;
                }
                if (!nw) continue;
                d[i] = -view.proj[10] + view.proj[14] / hit_t[i];
                ssr_test_octahedral(nw, &n[i * 4]);
                u32 bits = ssr_test_pack(c);
                memcpy(&packed[i], &bits, 4);
            }
        GpuTextureMipsDesc dd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F, W, H, 1, 1, d.data(),
                                 d.size() * 4,        "ssr test depth"};
        *depth = gpu_make_texture_mips(&dd);
        *normal = gpu_make_texture_rgba8(W, H, n.data(), 0);
        depth_px = d, normal_px = n;
        // R11G11B10F bits in a 32-bit texel: the copy into the last frame keeps them as they are.
        GpuTextureMipsDesc cd = dd;
        cd.data = packed.data();
        cd.label = "ssr test colour";
        *colour = gpu_make_texture_mips(&cd);
        for (GpuTexture t : {*depth, *normal, *colour}) textures.push_back(t);
    }
    // The output after one traced frame; `trace` (when given) gets the half-size trace's texels,
    // with `debug_hits` set while tracing.
    std::vector<f32> run(u32 mode, GpuTexture depth, GpuTexture normal, GpuTexture colour,
                         std::vector<f32>* trace = nullptr, u32 debug_hits = 0, GpuTexture smoothness = 0,
                         SsrHalfTexels* half_texels = nullptr) {
        SsrState s = {};
        s.debug_hits = debug_hits;
        ssr_set_sizes(&s, W, H, mode);
        ssr_create_pipelines(&s);
        ssr_create_targets(&s);
        for (u32 i = 0; i < 20000 && !ssr_pipelines_ready(&s); i++) {
            usleep(1000);
            gpu_begin_frame();
            gpu_end_frame();
        }
        EXPECT_EQ(ssr_pipelines_ready(&s), 1u);
        SsrParams p;
        ssr_params_default(&p);
        SsrFrameInputs in = {&view, depth, normal, smoothness, 1.0f, 0.0f};
        gpu_begin_frame();
        ssr_copy_frame(&s, colour, &view, 1.0f);
        GpuTexture out = ssr_trace(&s, &p, &in);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(out, s.output);
        EXPECT_EQ(s.history_valid, 1u);
        std::vector<u16> half(W * H * 4);
        std::vector<f32> px(W * H * 4, -1.0f);
        if (out && gpu_read_texture(out, 0, 0, half.data(), (u32)half.size() * 2) == 1u)
            for (u32 i = 0; i < W * H * 4; i++) px[i] = mesh_half_to_float(half[i]);
        if (trace) {
            std::vector<u16> texels(s.half_width * s.half_height * 4);
            trace->assign(texels.size(), -1.0f);
            if (gpu_read_texture(s.ssr_half, 0, 0, texels.data(), (u32)texels.size() * 2) == 1u)
                for (size_t i = 0; i < texels.size(); i++) (*trace)[i] = mesh_half_to_float(texels[i]);
        }
        if (half_texels) {
            const u32 n = s.half_width * s.half_height;
            std::vector<u16> colour(n * 4);
            half_texels->depth.assign(n, -1.0f);
            half_texels->normal.assign(n * 4, 0);
            half_texels->colour.assign(n * 4, -1.0f);
            EXPECT_EQ(gpu_read_texture(s.hiz, 0, 0, half_texels->depth.data(), n * 4), 1u);
            EXPECT_EQ(gpu_read_texture(s.normal_half, 0, 0, half_texels->normal.data(), n * 4), 1u);
            EXPECT_EQ(gpu_read_texture(s.ssr_half, 0, 0, colour.data(), n * 8), 1u);
            for (u32 i = 0; i < n * 4; i++) half_texels->colour[i] = mesh_half_to_float(colour[i]);
        }
        ssr_destroy_targets(&s);
        ssr_destroy_pipelines(&s);
        return px;
    }
};

}  // namespace

TEST_F(SsrGpu, a_mirror_floor_reflects_the_box_where_the_mirrored_ray_meets_it) {
    GpuTexture depth, normal, colour;
    cast(&depth, &normal, &colour);
    for (u32 mode : {0u, 1u}) {
        std::vector<f32> px = run(mode, depth, normal, colour);
        u32 reflected = 0, matched = 0, left = 0, dark = 0;
        for (u32 y = 2; y + 2 < H; y++)
            for (u32 x = 2; x + 2 < W; x++) {
                u32 i = y * W + x;
                // Floor pixels only, and not next to the box's outline: the half-size trace cannot
                // tell which side of it a full pixel lies on.
                bool inside = true;
                for (u32 k = 0; k < 25; k++) inside = inside && is_floor[(y + k / 5 - 2) * W + x + k % 5 - 2];
                if (!inside) continue;
                // The floor point, its mirrored ray and what that ray meets.
                f32 dir[3], p[3], nb[3];
                ray((f32)x + 0.5f, (f32)y + 0.5f, dir);
                for (u32 c = 0; c < 3; c++) p[c] = eye[c] + hit_t[i] * dir[c];
                f32 r[3] = {dir[0], -dir[1], dir[2]};
                f32 t = ssr_test_box(p, r, nb);
                const f32* got = &px[i * 4];
                if (t > 0.0f) {
                    f32 hit[3] = {p[0] + t * r[0], p[1] + t * r[1], p[2] + t * r[2]};
                    // Well inside the front face only: edges meet neighbouring faces and the floor.
                    if (nb[2] != 1.0f || fabsf(hit[0]) > 0.6f || hit[1] < 0.2f || hit[1] > 1.2f) continue;
                    f32 sx, sy;
                    project(hit, &sx, &sy);
                    reflected++;
                    if (got[3] > 0.5f && fabsf(got[0] * W - sx) < 2.5f && fabsf(got[1] * H - sy) < 2.5f &&
                        got[2] > 0.9f)
                        matched++;
                } else {
                    // A ray that clears the box's front face by a margin (it rises from there on)
                    // runs up and out of the image.
                    f32 s = (kBoxHi[2] - p[2]) / r[2];
                    f32 at[3] = {p[0] + s * r[0], p[1] + s * r[1], 0.0f};
                    bool clear = s < 0.0f || fabsf(at[0]) > kBoxHi[0] + 0.3f || at[1] > kBoxHi[1] + 0.3f;
                    if (!clear) continue;
                    left++;
                    if (got[3] == 0.0f) dark++;
                }
            }
        EXPECT_GT(reflected, 100u) << "mode " << mode;
        EXPECT_GE(matched * 100, reflected * 95) << "mode " << mode << ": " << matched << " of " << reflected;
        EXPECT_GT(left, 100u) << "mode " << mode;
        EXPECT_EQ(dark, left) << "mode " << mode << ": rays leaving the image keep no confidence";
    }
}

// With debug_hits the trace marks hits green and misses red, the coarsest Hi-Z level its march
// read in blue: mode 0 reads only level 0; mode 1 passes the open stretches of the long rays over
// coarse cells, and hits as many half-size pixels as mode 0 does.
TEST_F(SsrGpu, mode_1_marches_over_the_coarse_levels_and_finds_the_same_hits) {
    GpuTexture depth, normal, colour;
    cast(&depth, &normal, &colour);
    std::vector<f32> trace[2];
    for (u32 mode : {0u, 1u}) run(mode, depth, normal, colour, &trace[mode], 1);
    const u32 texels = (W / 2) * (H / 2);
    ASSERT_EQ(trace[1].size(), texels * 4u);
    u32 hits[2] = {}, coarse = 0, agree = 0, mode0_levels = 0;
    for (u32 i = 0; i < texels; i++) {
        for (u32 m = 0; m < 2; m++) hits[m] += trace[m][i * 4 + 1] == 1.0f;
        mode0_levels += trace[0][i * 4 + 2] != 0.0f;
        bool hit = trace[1][i * 4 + 1] == 1.0f;
        coarse += hit && trace[1][i * 4 + 2] >= 2.0f;
        agree += hit == (trace[0][i * 4 + 1] == 1.0f);
    }
    EXPECT_EQ(mode0_levels, 0u) << "mode 0 reads level 0 only";
    ASSERT_GT(hits[0], 50u);
    EXPECT_GE(agree * 100, texels * 98) << "the two marches hit the same pixels";
    EXPECT_GE(coarse * 2, hits[1]) << "most hits were reached over cells of 4 texels or more: " << coarse << " of "
                                   << hits[1];
}

// A smoothness texture (red channel) reaches the trace: a surface rougher than the cutoff (0.7)
// traces nothing, in both modes, while a smooth one hits as it does without the texture.
TEST_F(SsrGpu, the_smoothness_input_keeps_rough_surfaces_from_tracing) {
    GpuTexture depth, normal, colour;
    cast(&depth, &normal, &colour);
    std::vector<u8> rough(W * H * 4, (u8)(0.2f * 255.0f)), smooth(W * H * 4, 255);
    GpuTexture rough_tex = gpu_make_texture_rgba8(W, H, rough.data(), 0);
    GpuTexture smooth_tex = gpu_make_texture_rgba8(W, H, smooth.data(), 0);
    textures.push_back(rough_tex);
    textures.push_back(smooth_tex);
    for (u32 mode : {0u, 1u}) {
        std::vector<f32> plain = run(mode, depth, normal, colour);
        std::vector<f32> smooth_px = run(mode, depth, normal, colour, nullptr, 0, smooth_tex);
        std::vector<f32> rough_px = run(mode, depth, normal, colour, nullptr, 0, rough_tex);
        u32 hits = 0, same = 0, rough_hits = 0;
        for (u32 i = 0; i < W * H; i++) {
            hits += plain[i * 4 + 3] > 0.0f;
            same += smooth_px[i * 4 + 3] == plain[i * 4 + 3];
            rough_hits += rough_px[i * 4 + 3] > 0.0f;
        }
        EXPECT_GT(hits, 100u) << "mode " << mode;
        EXPECT_EQ(same, W * H) << "mode " << mode << ": smoothness 1 traces as no texture does";
        EXPECT_EQ(rough_hits, 0u) << "mode " << mode << ": roughness 0.8 is past the cutoff";
    }
}

// The half-size inputs and the resolve against their definitions, texel by texel and pixel by
// pixel: each half-size texel the closest of its 2 x 2 full depths (clamped to the image) with
// that pixel's normal, each full pixel blended from the half-size texels the same frame left; at
// sizes twice the half size (whole and partial blocks at the edges) and at odd ones, where a full
// pixel's footprint does not fall on a fixed texel.
TEST_F(SsrGpu, the_half_size_inputs_and_the_resolve_follow_their_definitions_at_any_size) {
    const struct {
        u32 w, h, mode;
    } rows[] = {{96, 64, 0}, {96, 64, 1}, {70, 38, 0}, {97, 65, 0}, {97, 65, 1}, {3, 2, 0}};
    for (const auto& r : rows) {
        frame(r.w, r.h);
        GpuTexture depth, normal, colour;
        cast(&depth, &normal, &colour);
        SsrHalfTexels half;
        std::vector<f32> px = run(r.mode, depth, normal, colour, nullptr, 0, 0, &half);
        const u32 hw = r.w < 4 ? 1 : r.w / 2, hh = r.h < 4 ? 1 : r.h / 2;
        ASSERT_EQ(half.depth.size(), hw * hh);
        u32 wrong_half = 0;
        for (u32 q = 0; q < hw * hh; q++) {
            u32 at = 0;
            f32 best = -1.0f;
            for (u32 k = 0; k < 4; k++) {
                u32 fx = std::min(q % hw * 2 + (k & 1), W - 1), fy = std::min(q / hw * 2 + (k >> 1), H - 1);
                if (depth_px[fy * W + fx] > best) best = depth_px[fy * W + fx], at = fy * W + fx;
            }
            wrong_half += half.depth[q] != std::max(best, 0.0f) || half.normal[q * 4] != normal_px[at * 4] ||
                          half.normal[q * 4 + 1] != normal_px[at * 4 + 1];
        }
        EXPECT_EQ(wrong_half, 0u) << r.w << "x" << r.h << " mode " << r.mode << ": half-size texels";
        u32 wrong = 0, lit = 0;
        for (u32 y = 0; y < H; y++)
            for (u32 x = 0; x < W; x++) {
                u32 i = y * W + x;
                f32 want[4];
                ssr_test_resolve(x, y, W, H, hw, hh, depth_px[i], &normal_px[i * 4], half, want);
                lit += want[3] > 0.0f;
                bool same = true;
                for (u32 ch = 0; ch < 4; ch++)
                    same = same && fabsf(px[i * 4 + ch] - want[ch]) <= 2e-3f + 2e-3f * fabsf(want[ch]);
                if (!same && wrong++ < 3)
                    ADD_FAILURE() << r.w << "x" << r.h << " mode " << r.mode << " pixel (" << x << ", " << y
                                  << "): " << px[i * 4] << " " << px[i * 4 + 1] << " " << px[i * 4 + 2] << " "
                                  << px[i * 4 + 3] << " against " << want[0] << " " << want[1] << " " << want[2] << " "
                                  << want[3];
            }
        EXPECT_EQ(wrong, 0u) << r.w << "x" << r.h << " mode " << r.mode;
        if (r.w > 8) {
            EXPECT_GT(lit * 20, W * H) << r.w << "x" << r.h << ": the floor reflects the box";
        }
    }
}
