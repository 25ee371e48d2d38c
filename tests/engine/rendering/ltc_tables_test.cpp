// The built-in LTC tables against brute-force integration of the GGX lobe: rects around the
// mirror direction at sampled roughness and view angles, the Fresnel-weighted amplitude, the form
// factor with horizon clipping, and the tables' bounds.
#include "engine/rendering/ltc_tables.h"

#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/mesh_pack.h"

namespace {

constexpr f64 kLtcPi = 3.14159265358979323846;

struct Rect {
    f64 centre[3], right[3], up[3], half;
};

// A square of half side `half` at distance 1 in direction (elevation, azimuth), facing the origin.
Rect ltc_test_rect(f64 elevation, f64 azimuth, f64 half) {
    Rect r = {};
    f64 d[3] = {sin(elevation) * cos(azimuth), sin(elevation) * sin(azimuth), cos(elevation)};
    f64 a[3] = {0, 0, 1};
    if (fabs(d[2]) > 0.9) a[0] = 1, a[2] = 0;
    f64 ad = a[0] * d[0] + a[1] * d[1] + a[2] * d[2], len = 0;
    for (u32 k = 0; k < 3; k++) {
        r.centre[k] = d[k];
        r.up[k] = a[k] - d[k] * ad;
        len += r.up[k] * r.up[k];
    }
    for (u32 k = 0; k < 3; k++) r.up[k] /= sqrt(len);
    // Facing the origin: the light's direction is -d = up x right, so right = -d x up.
    r.right[0] = -(d[1] * r.up[2] - d[2] * r.up[1]);
    r.right[1] = -(d[2] * r.up[0] - d[0] * r.up[2]);
    r.right[2] = -(d[0] * r.up[1] - d[1] * r.up[0]);
    r.half = half;
    return r;
}

void ltc_test_corners(const Rect& r, f64 out[4][3]) {
    const f64 sx[4] = {-1, 1, 1, -1}, sy[4] = {-1, -1, 1, 1};
    for (u32 i = 0; i < 4; i++)
        for (u32 k = 0; k < 3; k++) out[i][k] = r.centre[k] + (sx[i] * r.right[k] + sy[i] * r.up[k]) * r.half;
}

// Midpoint rule over the rect's area of f(l) x cos at the light / d^2.
template <typename F>
f64 ltc_test_brute(const Rect& r, F&& f) {
    const u32 grid = 160;
    f64 step = 2.0 * r.half / grid, sum = 0.0;
    for (u32 i = 0; i < grid; i++)
        for (u32 j = 0; j < grid; j++) {
            f64 s = -r.half + (i + 0.5) * step, t = -r.half + (j + 0.5) * step, p[3];
            for (u32 k = 0; k < 3; k++) p[k] = r.centre[k] + s * r.right[k] + t * r.up[k];
            f64 d2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2], d = sqrt(d2);
            f64 l[3] = {p[0] / d, p[1] / d, p[2] / d};
            // |l . n| with n = -centre direction (unit: the centre is at distance 1).
            f64 cos_light = fabs(l[0] * r.centre[0] + l[1] * r.centre[1] + l[2] * r.centre[2]);
            sum += f(l) * cos_light * step * step / d2;
        }
    return sum;
}

TEST(LtcTables, the_fit_follows_brute_force_ggx_integration_within_its_error_budget) {
    // Each row: roughness, view angle, rect half side, elevation past the mirror direction, and
    // the largest error allowed as a fraction of the lobe's whole (Fresnel-weighted) albedo. Near
    // grazing the Schlick-weighted lobe leans further out than the fitted (white) one: the LTC
    // keeps the white lobe's shape, so those rows allow more.
    struct Case {
        f64 roughness, view, half, past, budget;
    };
    const Case cases[] = {
        {0.25, 0.0, 0.15, 0.0, 0.01}, {0.25, 0.0, 0.4, 0.3, 0.01}, {0.25, 0.7, 0.15, 0.0, 0.02},
        {0.25, 0.7, 0.4, 0.3, 0.03},  {0.5, 0.0, 0.4, 0.0, 0.01},  {0.5, 0.0, 0.15, 0.3, 0.01},
        {0.5, 0.7, 0.4, 0.0, 0.02},   {0.5, 0.7, 0.15, 0.3, 0.02}, {0.5, 1.2, 0.4, 0.0, 0.2},
        {0.5, 1.2, 0.4, 0.25, 0.2},   {0.75, 0.0, 0.4, 0.0, 0.01}, {0.75, 0.7, 0.4, 0.3, 0.03},
        {0.75, 1.2, 0.15, 0.0, 0.1},  {1.0, 0.0, 0.4, 0.3, 0.01},  {1.0, 0.7, 0.4, 0.0, 0.02},
        {1.0, 1.2, 0.4, 0.25, 0.1},
    };
    const f64 f0 = 0.04;
    for (const Case& c : cases) {
        const f64 v[3] = {sin(c.view), 0.0, cos(c.view)};
        f64 elevation = c.view + c.past;
        Rect r = ltc_test_rect(elevation > 1.45 ? 1.45 : elevation, kLtcPi, c.half);
        f64 want = ltc_test_brute(r, [&](const f64 l[3]) {
            f64 h[3] = {v[0] + l[0], v[1] + l[1], v[2] + l[2]};
            f64 hl = sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
            f64 vh = (v[0] * h[0] + v[2] * h[2] + v[1] * h[1]) / hl;
            return ggx_cos_lobe(v, l, c.roughness) * (f0 + (1.0 - f0) * fresnel_schlick_weight(vh));
        });
        LtcMatrix minv;
        f64 amp[2], corners[4][3], warped[4][3];
        ltc_lookup(c.roughness, v[2], &minv, amp);
        ltc_test_corners(r, corners);
        for (u32 i = 0; i < 4; i++) ltc_apply(&minv, corners[i], warped[i]);
        f64 albedo = f0 * amp[0] + (1.0 - f0) * amp[1];
        f64 got = ltc_polygon_form_factor(warped, 4) * albedo;
        EXPECT_LE(fabs(got - want), c.budget * albedo)
            << "roughness " << c.roughness << " view " << c.view << " half " << c.half << " past " << c.past << ": ltc "
            << got << " brute force " << want << " albedo " << albedo;
        EXPECT_GT(want, 0.002 * albedo) << "the rect catches part of the lobe";
    }
}

TEST(LtcTables, the_albedo_terms_match_the_integrated_lobe_and_stay_in_range) {
    for (f64 roughness : {0.1, 0.4, 0.8}) {
        for (f64 view : {0.0, 0.6, 1.2}) {
            const f64 v[3] = {sin(view), 0.0, cos(view)};
            f64 albedo = 0.0, schlick = 0.0;
            const u32 n = 256;
            for (u32 i = 0; i < n; i++)
                for (u32 j = 0; j < n; j++) {
                    f64 l[3];
                    f64 pdf = ggx_sample(v, roughness, (i + 0.5) / n, (j + 0.5) / n, l);
                    if (!(pdf > 0.0)) continue;
                    f64 w = ggx_cos_lobe(v, l, roughness) / pdf;
                    f64 h[3] = {v[0] + l[0], v[1] + l[1], v[2] + l[2]};
                    f64 hl = sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
                    albedo += w;
                    schlick += w * fresnel_schlick_weight((v[0] * h[0] + v[1] * h[1] + v[2] * h[2]) / hl);
                }
            albedo /= n * n;
            schlick /= n * n;
            LtcMatrix minv;
            f64 amp[2];
            ltc_lookup(roughness, v[2], &minv, amp);
            // The tables hold texel centres: between them the terms are bilinear.
            EXPECT_NEAR(amp[0], albedo, 0.02) << roughness << " " << view;
            EXPECT_NEAR(amp[1], schlick, 0.02) << roughness << " " << view;
        }
    }
    for (u32 i = 0; i < LTC_TABLE_SIZE * LTC_TABLE_SIZE; i++) {
        const u16* a = &qv_ltc_amp_halves[i * 4];
        EXPECT_TRUE(a[0] > 0 && a[0] <= 0x3C00 && a[1] <= 0x3C00 && a[2] == 0 && a[3] == 0) << "texel " << i;
    }
    // Roughness near 0 at normal incidence: a mirror, all of the light, no Schlick part.
    EXPECT_NEAR(mesh_half_to_float(qv_ltc_amp_halves[0]), 1.0, 0.01);
    EXPECT_NEAR(mesh_half_to_float(qv_ltc_amp_halves[1]), 0.0, 0.001);
    EXPECT_NEAR(mesh_half_to_float(qv_ltc_mat_halves[0]), 1.0, 0.01);
}

TEST(LtcTables, the_form_factor_matches_the_cosine_integral_with_part_below_the_horizon) {
    struct Case {
        f64 elevation, azimuth, half;
    };
    // Above, straddling and mostly below the horizon (elevation near pi / 2 with a wide rect).
    const Case cases[] = {{0.0, 0.0, 0.3}, {0.9, 1.0, 0.5}, {1.5, 0.3, 0.4}, {1.65, 2.0, 0.3}, {1.9, 0.0, 0.2}};
    for (const Case& c : cases) {
        Rect r = ltc_test_rect(c.elevation, c.azimuth, c.half);
        f64 want = ltc_test_brute(r, [](const f64 l[3]) { return l[2] > 0.0 ? l[2] / kLtcPi : 0.0; });
        f64 corners[4][3];
        ltc_test_corners(r, corners);
        EXPECT_NEAR(ltc_polygon_form_factor(corners, 4), want, 2e-4 + 1e-3 * want) << c.elevation;
    }
}

}  // namespace
