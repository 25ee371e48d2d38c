// The painterly filter: the defaults, the tap spacing, the tap table against the sector
// polynomials evaluated in double, the blocks, the target sizes, and on lavapipe with validation
// the three passes against a CPU run of the same filter (height band and distance masks), a flat
// image coming back as its colour, and the kept pixels coming back untouched.
#include "engine/rendering/paint.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "bilinear_test_util.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/mesh_pack.h"

TEST(Paint, defaults_and_the_tap_spacing) {
    PaintParams p;
    // A fill of non-zero bytes makes a field that the defaults forget show up as garbage instead
    // of passing as 0.
    memset(&p, 0xAB, sizeof p);
    EXPECT_EQ(paint_params_default(&p), &p);
    EXPECT_EQ(p.enabled, 1);
    EXPECT_EQ(p.radius, 1.6f);
    EXPECT_EQ(p.variance_scale, 8000.0f);
    EXPECT_EQ(p.variance_power, 4.0f);
    EXPECT_EQ(p.sector_angle, 0.58f);
    EXPECT_EQ(p.band_height, 0.0f);
    EXPECT_EQ(p.band_width, 0.05f);
    EXPECT_EQ(p.mask_mode, 0);
    EXPECT_EQ(p.mask_start, 3.0f);
    EXPECT_EQ(p.mask_end, 30.0f);
    EXPECT_EQ(p.mask_amount, 1.0f);
    EXPECT_EQ(p.clamp_colors, 0);
    EXPECT_EQ(p.variance_cap, 0.0f);

    // The radius is given for 1080 rows and grows with the height, 1.6 x 2160 / 1080 = 3.2, but
    // does not shrink below 1080. Results stop at 3.75 (1.6 x 4 = 6.4 is cut) and a negative
    // radius gives 0.
    const struct {
        f32 radius;
        u32 height;
        f32 spacing;
    } rows[] = {
        {1.6f, 1080, 1.6f},  {1.6f, 2160, 3.2f},  {1.6f, 540, 1.6f},   {1.6f, 0, 1.6f},
        {1.6f, 4320, 3.75f}, {3.0f, 1440, 3.75f}, {-1.0f, 1080, 0.0f}, {2.0f, 1620, 3.0f},
    };
    for (const auto& r : rows) {
        p.radius = r.radius;
        EXPECT_NEAR(paint_radius(&p, r.height), r.spacing, 1e-5f) << r.radius << " at " << r.height << " rows";
    }
}

namespace {

// Sector j's polynomial of tap (x, y) in double, straight from the sector shapes: four axis
// sectors (+y, -y, +x, -x) and four diagonal ones, each max(v, 0)^2.
double paint_test_sector(int j, int x, int y, double angle) {
    // eta is chosen so that a sector's edge meets the unit circle at the given angle: with x =
    // sin(angle) and y = cos(angle), zeta - eta * x * x + y is 0. For 0.58 it is about 5.0.
    const double zeta = 2.0 / 3.0, eta = (cos(angle) + zeta) / (sin(angle) * sin(angle));
    // Dividing by 3 maps the tap disc to the unit disc. r and t are the same point in axes turned
    // by 45 degrees, so tap (3, 0) has r = t = 0.707.
    const double x3 = x / 3.0, y3 = y / 3.0, r = (x + y) / (3.0 * sqrt(2.0)), t = (x - y) / (3.0 * sqrt(2.0));
    // u falls off with the distance from the r diagonal and w with the distance from the t
    // diagonal; the cases add or subtract the position along it.
    const double u = zeta - eta * t * t, w = zeta - eta * r * r;
    double v = 0.0;
    switch (j) {
        case 0:
            v = zeta - eta * x3 * x3 + y3;
            break;  // a.x: +y
        case 1:
            v = u + r;
            break;  // a.y: D1
        case 2:
            v = zeta - eta * y3 * y3 - x3;
            break;  // a.z: -x
        case 3:
            v = w - t;
            break;  // a.w: D3
        case 4:
            v = zeta - eta * x3 * x3 - y3;
            break;  // b.x: -y
        case 5:
            v = u - r;
            break;  // b.y: D2
        case 6:
            v = zeta - eta * y3 * y3 + x3;
            break;  // b.z: +x
        default:
            v = w + t;
            break;  // b.w: D4
    }
    // Negative values must be cut before squaring, or taps outside the sector would gain weight
    // again.
    return v > 0.0 ? v * v : 0.0;
}

// The tap table for a sector angle (default parameters, spacing 1.5), and a walk over its taps
// in table order: the disc of radius 3, row by row.
struct PaintTestTaps {
    // Sectors 0 to 3 are in wa and 4 to 7 in wb, in the order of the cases above.
    f32 off[PAINT_TAP_COUNT][4], wa[PAINT_TAP_COUNT][4], wb[PAINT_TAP_COUNT][4];
    // Passes the spacing straight to the fill, so the table does not depend on a screen height or
    // on the spacing limits.
    explicit PaintTestTaps(f32 angle) {
        PaintParams p;
        paint_params_default(&p);
        p.sector_angle = angle;
        paint_fill_taps(off, wa, wb, &p, 1.5f);
    }
    template <class F>
    void each(F&& tap) const {
        u32 n = 0;
        // The order of these loops gives n its meaning: it must match the order in which the table
        // is filled. The rows hold 1, 5, 5, 7, 5, 5 and 1 taps, 29 together.
        for (int y = -3; y <= 3; y++)
            for (int x = -3; x <= 3; x++)
                if (x * x + y * y <= 9) tap(n++, x, y);
        EXPECT_EQ(n, (u32)PAINT_TAP_COUNT);
    }
};

}  // namespace

TEST(Paint, the_tap_table_follows_the_sector_polynomials) {
    // Besides the default angle a wider one is run, so a table that ignores the parameter fails.
    for (f32 angle : {0.58f, 0.9f}) {
        const PaintTestTaps t(angle);
        const auto& off = t.off;
        const auto& wa = t.wa;
        const auto& wb = t.wb;
        t.each([&](u32 n, int x, int y) {
            std::string what = "tap (" + std::to_string(x) + ", " + std::to_string(y) + ") at " + std::to_string(angle);
            // Exact comparison is fine here: 1.5 times a small whole number has no rounding in a
            // float.
            EXPECT_EQ(off[n][0], 1.5f * (f32)x) << what;
            EXPECT_EQ(off[n][1], 1.5f * (f32)y) << what;
            EXPECT_EQ(off[n][2], 0.0f);
            EXPECT_EQ(off[n][3], 0.0f);
            double sector[8], sum = 0.0;
            // Dividing by the sum of all eight sectors shares each tap out completely, so that the
            // weights of a tap add up to its Gaussian and not to more where sectors overlap.
            for (int j = 0; j < 8; j++) sum += sector[j] = paint_test_sector(j, x, y, angle);
            // The Gaussian has a sigma of 1.2 in tap steps, not pixels: 1 at the centre and exp(-9
            // / 2.88), about 0.044, at tap (3, 0).
            const double gauss = exp(-(x * x + y * y) / (2.0 * 1.2 * 1.2));
            f32 got_sum = 0.0f;
            for (int j = 0; j < 8; j++) {
                f32 got = j < 4 ? wa[n][j] : wb[n][j - 4];
                got_sum += got;
                EXPECT_NEAR(got, gauss * sector[j] / sum, 2e-6) << what << " sector " << j;
            }
            EXPECT_NEAR(got_sum, gauss, 2e-6) << what << ": each tap's weights add to its Gaussian";
        });
        // The centre tap (14th) weighs every sector alike; sector j of b is sector j of a
        // mirrored through the centre (to the rounding of the sector sum's order).
        for (int j = 0; j < 4; j++) {
            // At the centre every polynomial is zeta, so each sector has an eighth of the Gaussian
            // 1.
            EXPECT_FLOAT_EQ(wa[14][j], 0.125f);
            EXPECT_FLOAT_EQ(wb[14][j], 0.125f);
        }
        // The disc is symmetric and listed row by row, so the mirror image of tap i is tap 28 - i.
        // Sectors j and j + 4 point in opposite directions, which makes their weights swap under
        // that mirroring.
        for (u32 i = 0; i < PAINT_TAP_COUNT; i++)
            for (int j = 0; j < 4; j++) EXPECT_FLOAT_EQ(wb[PAINT_TAP_COUNT - 1 - i][j], wa[i][j]) << i << " " << j;
    }
}

TEST(Paint, a_sector_angle_of_zero_keeps_the_tap_weights_finite) {
    // Zero (or so small that its sine squares to 0) makes the sector narrowing infinite: taps on
    // the narrowing's zero lines must weigh as at the limit, not as 0 x infinity.
    for (f32 angle : {0.0f, -0.0f, 1e-30f}) {
        const PaintTestTaps t(angle);
        const auto& wa = t.wa;
        const auto& wb = t.wb;
        t.each([&](u32 n, int x, int y) {
            f32 sum = 0.0f;
            for (int j = 0; j < 4; j++) {
                EXPECT_TRUE(isfinite(wa[n][j]) && isfinite(wb[n][j])) << x << ", " << y << " at " << angle;
                sum += wa[n][j] + wb[n][j];
            }
            // With infinite narrowing only taps exactly on a sector's axis keep a weight. Tap (1,
            // 2) lies on no axis or diagonal and may weigh 0 everywhere; a tap that has any weight
            // must still add up to its full Gaussian.
            if (sum != 0.0f) {
                EXPECT_NEAR(sum, exp(-(x * x + y * y) / (2.0 * 1.2 * 1.2)), 2e-6) << x << ", " << y;
            }
        });
        // The centre lies on the zero line of every sector, so it is the tap where 0 x infinity
        // would hit all eight at once.
        for (int j = 0; j < 4; j++) {
            EXPECT_FLOAT_EQ(wa[14][j], 0.125f) << angle;
            EXPECT_FLOAT_EQ(wb[14][j], 0.125f) << angle;
        }
    }
}

TEST(Paint, the_frame_block_takes_the_matrix_rows_and_bounds_its_values) {
    // Only the sizes are set: the block is filled from numbers alone, so this test needs no device
    // or textures.
    PaintState s = {};
    s.width = 1920, s.height = 1080, s.half_width = 960, s.half_height = 540;
    f32 m[16];
    // Every element differs, so the rows read below show which ones were taken: elements 1, 5, 9,
    // 13 for y and 3, 7, 11, 15 for w, the rows of a column-major matrix.
    for (u32 i = 0; i < 16; i++) m[i] = (f32)(i + 1);
    // The rows push values past their limits. Band width is at least 1e-4, start at least 0, end
    // at least start + 0.001 (10 and 4 become 10 and 10.001), amount lies in 0 to 1 and a negative
    // cap becomes 0. Only mode 1 counts as distance, so mode 2 comes out as 0, and any non-zero
    // clamp as 1.
    const struct {
        i32 mode;
        f32 band_width, start, end, amount, cap;
        i32 clamp;
        f32 mask[4], band, cap_out, tone;
    } rows[] = {
        {0, 0.05f, 3, 30, 1, 0, 0, {0, 3, 30, 1}, 0.05f, 0, 0},
        {1, 0.0f, 3, 30, 1, 5, 1, {1, 3, 30, 1}, 1e-4f, 5, 1},
        {1, -2.0f, 10, 4, 2, -1, 7, {1, 10, 10.001f, 1}, 1e-4f, 0, 1},
        {2, 0.5f, -4, -8, -0.5f, 0, 0, {0, 0, 0.001f, 0}, 0.5f, 0, 0},
    };
    for (const auto& r : rows) {
        PaintParams p;
        paint_params_default(&p);
        p.mask_mode = r.mode, p.band_width = r.band_width, p.mask_start = r.start, p.mask_end = r.end;
        p.mask_amount = r.amount, p.variance_cap = r.cap, p.clamp_colors = r.clamp, p.band_height = 2.5f;
        PaintUniforms u;
        // The depth size is smaller than the frame here, so the scale in u.depth, 1280 / 1920,
        // cannot be confused with 1.
        paint_fill_uniforms(&s, &p, m, 1280, 720, &u);
        std::string what = "mode " + std::to_string(r.mode) + " start " + std::to_string(r.start);
        for (u32 i = 0; i < 4; i++) {
            EXPECT_EQ(u.row_y[i], (f32)(2 + 4 * i)) << what;
            EXPECT_EQ(u.row_w[i], (f32)(4 + 4 * i)) << what;
            EXPECT_NEAR(u.mask[i], r.mask[i], 1e-6f) << what << " mask " << i;
        }
        const f32 size[4] = {1920, 1080, 960, 540};
        for (u32 i = 0; i < 4; i++) EXPECT_EQ(u.size[i], size[i]);
        EXPECT_FLOAT_EQ(u.depth[0], 1280.0f / 1920.0f);
        EXPECT_FLOAT_EQ(u.depth[1], 720.0f / 1080.0f);
        EXPECT_EQ(u.depth[2], 2.5f);
        EXPECT_EQ(u.depth[3], r.band) << what;
        EXPECT_EQ(u.vote[0], 8000.0f);
        EXPECT_EQ(u.vote[1], 4.0f);
        // 4.8 is three steps of the default spacing 1.6, the reach of the tap disc at 1080 rows.
        EXPECT_FLOAT_EQ(u.vote[2], 4.8f);
        EXPECT_EQ(u.vote[3], r.cap_out) << what;
        EXPECT_EQ(u.tone[0], r.tone) << what;
        EXPECT_EQ(u.tone[1] + u.tone[2] + u.tone[3], 0.0f);
    }
}

namespace {

struct PaintGpu : GpuValidatedDeviceTest {
    static constexpr u32 W = 40, H = 30;
    // Textures made by the helpers below belong to the fixture; tests do not destroy them.
    std::vector<GpuTexture> textures;
    // The textures go before the base class tears down, while the device they belong to is still
    // there.
    void TearDown() override {
        for (GpuTexture t : textures) gpu_destroy_texture(t);
        GpuValidatedDeviceTest::TearDown();
    }
    GpuTexture colour_texture(const std::vector<f32>& rgba) {
        GpuTexture t = gpu_make_texture_rgba_float(W, H, rgba.data(), 1);
        textures.push_back(t);
        return t;
    }
    GpuTexture depth_texture(const std::vector<f32>& d) {
        GpuTextureMipsDesc dd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F, W, H, 1, 1, d.data(),
                                 d.size() * 4,        "paint test depth"};
        GpuTexture t = gpu_make_texture_mips(&dd);
        textures.push_back(t);
        return t;
    }
    // Runs the three passes and reads the output (RGBA, floats).
    std::vector<f32> run(PaintState* s, GpuTexture colour, GpuTexture depth, bool r32f, const f32* m,
                         const PaintParams* p) {
        // The passes are recorded inside one frame, and the wait for an idle GPU makes sure they
        // have finished before the pixels are read.
        gpu_begin_frame();
        GpuTexture out = paint_execute(s, colour, depth, r32f, W, H, m, p);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(out, s->output);
        std::vector<u16> half(W * H * 4);
        // Starts at -1, so a failed read leaves values that the comparisons with the expected
        // colours reject.
        std::vector<f32> px(W * H * 4, -1.0f);
        if (gpu_read_texture(out, 0, 0, half.data(), (u32)half.size() * 2) == 1u)
            for (u32 i = 0; i < W * H * 4; i++) px[i] = mesh_half_to_float(half[i]);
        return px;
    }
};

// Rounds a float to the nearest value that a half-float texture can hold, by a trip there and
// back.
f32 paint_test_half(f32 v) {
    return mesh_half_to_float(gpu_float_to_half(v));
}

// The smoothstep curve with its input clamped: 0.25 gives 0.0625 x 2.5 = 0.156, and anything
// outside 0 to 1 gives exactly 0 or 1.
f32 paint_test_smooth(f32 a) {
    a = fminf(fmaxf(a, 0.0f), 1.0f);
    return a * a * (3.0f - 2.0f * a);
}

// The filter run on the CPU over the same inputs: the prepared source (RGBA, the keep factor in
// alpha, rounded to half floats as the target holds it), then the filter at half size with
// bilinear taps, then the composite.
struct PaintCpu {
    // Full and half size. The caller sets them and then runs prepare, filter and composite in that
    // order, since each reads what the one before it stored.
    u32 w, h, hw, hh;
    std::vector<f32> source, painted;
    void prepare(const std::vector<f32>& rgba, const std::vector<f32>& depth, const PaintUniforms& u) {
        source.assign(w * h * 4, 0.0f);
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++) {
                u32 i = y * w + x;
                f32 d = depth[i];
                // The pixel centre in NDC. Row 0 is the top of the image, so y is flipped: with 30
                // rows the first one sits at 1 - 1 / 30 = 0.967.
                f32 q[4] = {((f32)x + 0.5f) / u.size[0] * 2.0f - 1.0f, 1.0f - ((f32)y + 0.5f) / u.size[1] * 2.0f, d,
                            1.0f};
                auto dot = [&](const f32* r) { return r[0] * q[0] + r[1] * q[1] + r[2] * q[2] + r[3] * q[3]; };
                f32 keep = 1.0f;
                if (u.mask[0] > 0.5f) {
                    // The mask value starts at the full amount, so the sky (depth 0) and points
                    // with no positive w are painted as if they were beyond the far end.
                    f32 wv = dot(u.row_w), mv = u.mask[3];
                    if (d > 0.0f && wv > 0.0f)
                        mv = u.mask[3] * paint_test_smooth((1.0f / wv - u.mask[1]) / (u.mask[2] - u.mask[1]));
                    // A mask of 0.02 or less is snapped to a keep factor of exactly 1, which the
                    // composite treats as untouched. A mask of 0.5 keeps half.
                    keep = mv > 0.02f ? 1.0f - mv : 1.0f;
                } else if (d > 0.0f) {
                    // The height is divided by w, and hb is half the band width. Keep is 0 up to
                    // hb from the centre and reaches 1 at twice that. With centre 0.1 and width
                    // 0.6, a height of 0.55 gives (0.45 - 0.3) / 0.3 = 0.5, so keep is 0.5. Sky
                    // pixels skip this and stay kept.
                    f32 yw = dot(u.row_y) / dot(u.row_w), hb = u.depth[3] * 0.5f;
                    keep = paint_test_smooth((fabsf(yw - u.depth[2]) - hb) / hb);
                }
                for (u32 c = 0; c < 3; c++) source[i * 4 + c] = paint_test_half(rgba[i * 4 + c]);
                // The keep factor replaces the picture's own alpha, and goes through half
                // precision too because the GPU passes read it from the same texel as the colour.
                source[i * 4 + 3] = paint_test_half(keep);
            }
    }
    void filter(const PaintFilterBlock& b) {
        const PaintUniforms& u = b.uniforms;
        painted.assign(hw * hh * 4, 0.0f);
        bool clamping = u.tone[0] > 0.5f;
        // In the height band, kept pixels must not bleed into the painted ones, so f = 1 lets the
        // keep factor take weight from a tap. The distance mask sets f = 0 and every tap counts in
        // full.
        f32 f = u.mask[0] > 0.5f ? 0.0f : 1.0f;
        for (u32 y = 0; y < hh; y++)
            for (u32 x = 0; x < hw; x++) {
                f32 uv[2] = {((f32)x + 0.5f) / (f32)hw, ((f32)y + 0.5f) / (f32)hh};
                // Weight, weighted colour and weighted squared colour for each sector. Doubles
                // keep the reference's own rounding small, which matters for the variance, a
                // difference of two close numbers.
                double n[8] = {}, m[8][3] = {}, s[8][3] = {};
                for (u32 i = 0; i < PAINT_TAP_COUNT; i++) {
                    f32 t[4];
                    // The tap offsets are in full-size pixels, hence the division by w and h
                    // although the loop walks the half-size image.
                    test_rgba_bilinear(source, w, h, uv[0] + b.taps[i][0] / (f32)w, uv[1] + b.taps[i][1] / (f32)h, t);
                    f32 c[3];
                    for (u32 k = 0; k < 3; k++) {
                        c[k] = fmaxf(t[k], 0.0f);
                        // Without clamping, bright colours are compressed into 0 to 1 so that they
                        // do not dominate the mean and variance: 1 becomes 0.5 and 3 becomes 0.75.
                        // The clamping mode cuts at 1 instead.
                        c[k] = clamping ? fminf(c[k], 1.0f) : c[k] / (c[k] + 1.0f);
                    }
                    f32 factor = 1.0f - t[3] * f;
                    for (u32 j = 0; j < 8; j++) {
                        double wj = (j < 4 ? b.weights_a[i][j] : b.weights_b[i][j - 4]) * factor;
                        n[j] += wj;
                        for (u32 k = 0; k < 3; k++) m[j][k] += wj * c[k], s[j][k] += wj * c[k] * c[k];
                    }
                }
                double votes = 0.0, sum[3] = {};
                for (u32 j = 0; j < 8; j++) {
                    // A sector whose taps were nearly all kept has no usable mean, and dividing by
                    // its weight would blow up, so it gets no vote.
                    if (n[j] < 1e-4) continue;
                    double mean[3], v = 0.0;
                    // The variance is the mean of the squares less the square of the mean, added
                    // over the channels. Rounding can push it slightly below 0, hence fabs.
                    for (u32 k = 0; k < 3; k++) mean[k] = m[j][k] / n[j], v += fabs(s[j][k] / n[j] - mean[k] * mean[k]);
                    v *= u.vote[0];
                    if (u.vote[3] > 0.0f) v = fmin(v, u.vote[3]);
                    // Calm sectors win the vote. With scale 8000 and power 4, a variance of
                    // 0.000125 scales to 1 and votes 0.5, while 0.00025 scales to 2 and votes 1 /
                    // 17. Zero variance votes 1 whatever the power is, even 0, where pow(0, 0) = 1
                    // would give one half.
                    double alpha = v == 0.0 ? 1.0 : 1.0 / (1.0 + pow(v, u.vote[1]));
                    votes += alpha;
                    for (u32 k = 0; k < 3; k++) sum[k] += alpha * mean[k];
                }
                f32* o = &painted[(y * hw + x) * 4];
                if (votes > 1e-5) {
                    for (u32 k = 0; k < 3; k++) {
                        double r = sum[k] / votes;
                        // Undoes the compression: 0.5 goes back to 1. The lower bound on 1 - r
                        // avoids a division by zero when the mean reaches 1.
                        o[k] = (f32)(clamping ? r : r / fmax(1e-4, 1.0 - r));
                    }
                } else {
                    // With no vote at all, as when every tap is kept, the source colour at this
                    // place is used, so the half-size image holds no black holes that the
                    // upsampling could spread.
                    test_rgba_bilinear(source, w, h, uv[0], uv[1], o);
                }
                o[3] = 1.0f;
            }
    }
    std::vector<f32> composite() const {
        std::vector<f32> out(w * h * 4, 0.0f);
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++) {
                const f32* sp = &source[(y * w + x) * 4];
                f32 q[4];
                test_rgba_bilinear(painted, hw, hh, ((f32)x + 0.5f) / (f32)w, ((f32)y + 0.5f) / (f32)h, q);
                // Blends from the painted colour at keep 0 to the source at keep 1. A keep of
                // exactly 1 takes the source directly, so such pixels gain no rounding from the
                // blend.
                for (u32 k = 0; k < 3; k++)
                    out[(y * w + x) * 4 + k] = sp[3] < 1.0f ? (sp[k] - q[k]) * sp[3] + q[k] : sp[k];
                out[(y * w + x) * 4 + 3] = 1.0f;
            }
        return out;
    }
};

// A picture with smooth colour waves and a hard vertical edge, every value in [0, 2].
std::vector<f32> paint_test_picture(u32 w, u32 h) {
    std::vector<f32> rgba(w * h * 4);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            f32* p = &rgba[(y * w + x) * 4];
            // The right half goes above 1, so clamping the colours gives a different picture from
            // compressing them.
            f32 edge = x < w / 2 ? 0.2f : 1.4f;
            p[0] = edge + 0.3f * sinf((f32)x * 0.4f) * cosf((f32)y * 0.3f);
            p[1] = 0.5f + 0.4f * cosf((f32)(x + y) * 0.25f);
            p[2] = edge * 0.5f + 0.2f * sinf((f32)y * 0.5f);
            p[3] = 1.0f;
        }
    return rgba;
}

}  // namespace

TEST_F(PaintGpu, targets_take_the_sizes_and_a_resize_to_the_same_size_keeps_everything) {
    const struct {
        // Sizes of 0 are raised to 1. Half sizes round down but also stay at least 1: 1081 gives
        // 540 and 1 gives 1.
        u32 w, h, fw, fh, hw, hh;
    } rows[] = {{0, 0, 1, 1, 1, 1}, {1, 1081, 1, 1081, 1, 540}, {3, 2, 3, 2, 1, 1}, {40, 30, 40, 30, 20, 15}};
    for (const auto& r : rows) {
        PaintState s;
        paint_init(&s, r.w, r.h);
        std::string what = std::to_string(r.w) + "x" + std::to_string(r.h);
        EXPECT_EQ(s.width, r.fw) << what;
        EXPECT_EQ(s.height, r.fh) << what;
        EXPECT_EQ(s.half_width, r.hw) << what;
        EXPECT_EQ(s.half_height, r.hh) << what;
        GpuTextureInfo full = {}, half = {};
        EXPECT_EQ(gpu_get_texture_info(s.output, &full), 1u) << what;
        EXPECT_EQ(gpu_get_texture_info(s.painted, &half), 1u) << what;
        EXPECT_EQ(full.width, r.fw) << what;
        EXPECT_EQ(full.height, r.fh) << what;
        EXPECT_EQ(half.width, r.hw) << what;
        EXPECT_EQ(half.height, r.hh) << what;
        for (GpuComputePipeline p : {s.prep, s.prep_r32f, s.filter, s.composite}) EXPECT_NE(p, 0u) << what;
        // A byte copy of the whole state catches any handle or size that a resize to the same size
        // would change.
        PaintState before = s;
        paint_resize(&s, r.fw, r.fh);
        EXPECT_EQ(memcmp(&before, &s, sizeof s), 0) << what << ": the same size keeps textures and pipelines";
        // A real change of size must update the size and yet keep the pipelines, which do not
        // depend on it.
        paint_resize(&s, r.fw + 2, r.fh);
        EXPECT_EQ(s.width, r.fw + 2) << what;
        EXPECT_EQ(s.prep, before.prep) << what;
        EXPECT_EQ(s.composite, before.composite) << what;
        paint_destroy(&s);
        // Destroying leaves the state all zero, so no old handle stays behind in it.
        PaintState zero = {};
        EXPECT_EQ(memcmp(&zero, &s, sizeof s), 0) << what;
    }
}

TEST_F(PaintGpu, the_passes_agree_with_the_cpu_filter_in_both_masks) {
    std::vector<f32> rgba = paint_test_picture(W, H);
    // Depth: the sky (0) in the top rows, then a ramp from far to near down the image.
    std::vector<f32> depth(W * H);
    // Row 4 gets 0.02 and the last row 0.02 + 0.98 x 25 / 25 = 1.
    for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) depth[y * W + x] = y < 4 ? 0.0f : 0.02f + 0.98f * (f32)(y - 4) / (f32)(H - 5);
    GpuTexture colour = colour_texture(rgba), d = depth_texture(depth);
    // Height band: the identity matrix makes the world height the pixel's NDC y. Distance: the
    // w row reads the depth, so the view distance is 1 / depth (50 at the far end, 1 near).
    f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Only element 11 feeds the w row, so w is the depth itself. At depth 0.1 the distance is 10,
    // which lies (10 - 3) / 27 = 0.26 of the way along the default mask range; smoothed that is a
    // mask of 0.17 and a keep of 0.83.
    f32 by_depth[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    PaintState s;
    paint_init(&s, W, H);
    // The rows cover both masks, both colour modes and both values of the r32f flag.
    const struct {
        const char* name;
        i32 mode, clamp;
        f32 band_height, band_width;
        const f32* matrix;
        bool r32f;
    } rows[] = {
        {"height band", 0, 0, 0.1f, 0.6f, identity, true},
        {"height band, clamped colours", 0, 1, -0.2f, 0.8f, identity, false},
        {"distance", 1, 0, 0.0f, 0.05f, by_depth, true},
    };
    for (const auto& r : rows) {
        PaintParams p;
        paint_params_default(&p);
        p.mask_mode = r.mode, p.clamp_colors = r.clamp, p.band_height = r.band_height, p.band_width = r.band_width;
        std::vector<f32> got = run(&s, colour, d, r.r32f, r.matrix, &p);

        // The CPU run takes its uniforms and taps from the same functions as the GPU, so a
        // mismatch here points at the passes; the tests above check those values on their own.
        PaintFilterBlock b = {};
        paint_fill_uniforms(&s, &p, r.matrix, W, H, &b.uniforms);
        paint_fill_taps(b.taps, b.weights_a, b.weights_b, &p, paint_radius(&p, H));
        PaintCpu cpu = {W, H, W / 2, H / 2, {}, {}};
        cpu.prepare(rgba, depth, b.uniforms);
        cpu.filter(b);
        std::vector<f32> want = cpu.composite();
        u32 painted = 0, kept = 0, off = 0;
        f32 worst = 0.0f;
        for (u32 i = 0; i < W * H; i++) {
            f32 keep = cpu.source[i * 4 + 3];
            // Pixels with a keep factor from 0.5 to just under 1 fall into neither count.
            painted += keep < 0.5f, kept += keep == 1.0f;
            for (u32 k = 0; k < 3; k++) {
                // The error is absolute for values up to 1 and relative above, since half floats
                // get coarser as values grow. At 1.6 the limit of 0.005 allows a difference of
                // 0.008.
                f32 e = fabsf(got[i * 4 + k] - want[i * 4 + k]) / fmaxf(1.0f, want[i * 4 + k]);
                worst = fmaxf(worst, e);
                // Differences are counted and reported once with the worst, so a broken pass does
                // not print thousands of lines.
                off += e > 0.005f;
                // Kept pixels are the frame's own, to half precision.
                if (keep == 1.0f) {
                    EXPECT_NEAR(got[i * 4 + k], cpu.source[i * 4 + k], 1e-3f) << r.name << " " << i;
                }
            }
        }
        EXPECT_EQ(off, 0u) << r.name << ": worst relative difference " << worst;
        // Guards against a comparison that passes because the mask did nothing. The four sky rows
        // alone hold exactly W * 4 pixels, so either count has to include ground pixels as well.
        EXPECT_GT(painted, W * 4) << r.name << ": the mask paints some rows";
        EXPECT_GT(kept, W * 4) << r.name << ": and keeps others";
    }
    paint_destroy(&s);
}

TEST_F(PaintGpu, a_flat_picture_comes_back_as_its_colour_and_a_fully_kept_band_filters_nothing) {
    // The blue value lies above 1, so it comes back right only if the compression is undone after
    // filtering.
    const f32 flat[4] = {0.8f, 0.3f, 1.7f, 1.0f};
    std::vector<f32> rgba(W * H * 4);
    for (u32 i = 0; i < W * H; i++) memcpy(&rgba[i * 4], flat, sizeof flat);
    std::vector<f32> sky(W * H, 0.0f), ground(W * H, 0.5f);
    GpuTexture colour = colour_texture(rgba), no_depth = depth_texture(sky), mid = depth_texture(ground);
    f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    PaintState s;
    paint_init(&s, W, H);
    PaintParams p;
    paint_params_default(&p);
    // The distance mask paints the sky fully: the output is the filter's, which for a flat
    // picture is its colour.
    p.mask_mode = 1;
    // Sky depth with the default amount of 1 gives a keep factor of 0 everywhere, so nothing of
    // the source is mixed back in to hide a filter error.
    std::vector<f32> got = run(&s, colour, no_depth, true, identity, &p);
    for (u32 i = 0; i < W * H; i++) {
        for (u32 k = 0; k < 3; k++) ASSERT_NEAR(got[i * 4 + k], flat[k], flat[k] * 2e-3f) << i << " " << k;
    }
    // A band holding every pixel (world height 0 within 1 of the centre): every tap is painted
    // and feeds the filter. Then a band far away: every tap is kept, none feeds the filter, and
    // the filter falls back to the source at the pixel's own place.
    p.mask_mode = 0;
    // Half the width is 2 and the heights stay within -1 to 1, so the keep factor is 0 for every
    // pixel.
    p.band_width = 4.0f;
    got = run(&s, colour, mid, true, identity, &p);
    for (u32 i = 0; i < W * H; i++) {
        for (u32 k = 0; k < 3; k++) ASSERT_NEAR(got[i * 4 + k], flat[k], flat[k] * 2e-3f) << i << " " << k;
    }
    // Heights near 0 are about 100 from the centre, far past the 4 at which keep reaches 1.
    p.band_height = 100.0f;
    got = run(&s, colour, mid, true, identity, &p);
    // Reads the half-size image rather than the output, because the composite returns the source
    // for kept pixels whatever the filter wrote.
    std::vector<u16> half(s.half_width * s.half_height * 4);
    ASSERT_EQ(gpu_read_texture(s.painted, 0, 0, half.data(), (u32)half.size() * 2), 1u);
    for (u32 i = 0; i < s.half_width * s.half_height; i++) {
        for (u32 k = 0; k < 3; k++) ASSERT_NEAR(mesh_half_to_float(half[i * 4 + k]), flat[k], 2e-3f) << i;
    }
    paint_destroy(&s);
}
