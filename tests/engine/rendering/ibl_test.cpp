// The image-based-lighting helpers against computations written here: the BRDF table against a
// dense quadrature of the split-sum integral, the cube faces against the major-axis rule GPUs use
// to pick a face and texel, equirectangular sampling at the poles and seams, a single bright texel
// carried to the face and texel that look at it, the roughness per mip, and half packing.
#include "engine/rendering/ibl.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

namespace {

const double k_pi = 3.14159265358979323846;

// The split-sum pair (scale, bias) at roughness r and NoV by the midpoint rule over a grid of the
// GGX half-vector distribution: `nt` polar steps evenly spaced in its cumulative distribution and
// `np` azimuth steps, in double precision.
void ibl_test_split_sum(double r, double nov, u32 nt, u32 np, double* scale, double* bias) {
    double a = r * r, k = a, a2 = a * a;
    double vx = sqrt(1.0 - nov * nov), vz = nov;
    double g1v = nov / (nov * (1.0 - k) + k);
    double s = 0.0, b = 0.0;
    for (u32 t = 0; t < nt; t++) {
        double xi = (t + 0.5) / nt;
        double cos2 = (1.0 - xi) / (1.0 + (a2 - 1.0) * xi);
        double ct = sqrt(cos2), st = sqrt(1.0 - cos2);
        for (u32 p = 0; p < np; p++) {
            double phi = 2.0 * k_pi * (p + 0.5) / np;
            double voh = fmax(vx * st * cos(phi) + vz * ct, 0.0);
            double nol = 2.0 * voh * ct - nov;
            if (nol <= 0.0) continue;
            double gv = nol / (nol * (1.0 - k) + k) * g1v * voh / (ct * nov);
            double fc = pow(1.0 - voh, 5.0);
            s += (1.0 - fc) * gv;
            b += fc * gv;
        }
    }
    *scale = s / ((double)nt * np);
    *bias = b / ((double)nt * np);
}

// The face and texel a GPU samples for direction d: the major axis picks the face, then
// s = (sc / |ma| + 1) / 2 and t = (tc / |ma| + 1) / 2 with the per-face sc and tc of the Vulkan
// and Direct3D cube rule.
void ibl_test_gpu_texel(const f32 d[3], u32 size, u32* face, u32* x, u32* y) {
    f32 ax = fabsf(d[0]), ay = fabsf(d[1]), az = fabsf(d[2]);
    f32 sc, tc, ma;
    if (ax >= ay && ax >= az) {
        *face = d[0] > 0 ? 0 : 1;
        sc = d[0] > 0 ? -d[2] : d[2], tc = -d[1], ma = ax;
    } else if (ay >= az) {
        *face = d[1] > 0 ? 2 : 3;
        sc = d[0], tc = d[1] > 0 ? d[2] : -d[2], ma = ay;
    } else {
        *face = d[2] > 0 ? 4 : 5;
        sc = d[2] > 0 ? d[0] : -d[0], tc = -d[1], ma = az;
    }
    *x = (u32)floorf((sc / ma + 1.0f) * 0.5f * (f32)size);
    *y = (u32)floorf((tc / ma + 1.0f) * 0.5f * (f32)size);
}

}  // namespace

TEST(Ibl, brdf_table_matches_a_dense_quadrature_of_the_split_sum) {
    const u32 n = 8, samples = 1024;
    std::vector<f32> table(n * n * 2, -1.0f);
    ibl_brdf_table(table.data(), n, samples);
    for (u32 i = 0; i < n; i++)
        for (u32 j = 0; j < n; j++) {
            double scale, bias;
            ibl_test_split_sum((i + 0.5) / n, (j + 0.5) / n, 256, 128, &scale, &bias);
            const f32* t = &table[2 * (i * n + j)];
            EXPECT_NEAR(t[0], scale, 4e-3) << "roughness row " << i << " NoV column " << j;
            EXPECT_NEAR(t[1], bias, 4e-3) << "roughness row " << i << " NoV column " << j;
            // Energy is lost, never made: scale + bias stays at or below 1.
            EXPECT_LE(t[0] + t[1], 1.0f + 1e-3f);
        }
    // Nothing is written for an empty table or no samples.
    f32 guard[2] = {7.0f, 7.0f};
    ibl_brdf_table(guard, 1, 0);
    ibl_brdf_table(guard, 0, 16);
    EXPECT_EQ(guard[0], 7.0f);
    EXPECT_EQ(guard[1], 7.0f);
}

TEST(Ibl, cube_texels_follow_the_gpu_face_rule_and_the_face_bases) {
    const u32 size = 8;
    for (u32 face = 0; face < 6; face++) {
        f32 right[3], up[3], fwd[3];
        ibl_cube_face_basis(face, right, up, fwd);
        for (u32 y = 0; y < size; y++)
            for (u32 x = 0; x < size; x++) {
                f32 d[3];
                ibl_cube_face_direction(face, x, y, size, d);
                u32 gf, gx, gy;
                ibl_test_gpu_texel(d, size, &gf, &gx, &gy);
                ASSERT_EQ(gf, face) << x << "," << y;
                ASSERT_EQ(gx, x) << "face " << face;
                ASSERT_EQ(gy, y) << "face " << face;
                // The direction is forward + u right + v up.
                f32 u = (2.0f * x + 1.0f) / size - 1.0f, v = 1.0f - (2.0f * y + 1.0f) / size;
                for (u32 c = 0; c < 3; c++) ASSERT_FLOAT_EQ(d[c], fwd[c] + u * right[c] + v * up[c]);
            }
    }
    f32 d[3] = {5, 5, 5}, r[3] = {5, 5, 5}, u[3] = {5, 5, 5}, f[3] = {5, 5, 5};
    ibl_cube_face_direction(6, 0, 0, size, d);
    ibl_cube_face_basis(6, r, u, f);
    for (u32 c = 0; c < 3; c++) EXPECT_TRUE(d[c] == 5 && r[c] == 5 && u[c] == 5 && f[c] == 5);
}

TEST(Ibl, equirect_sampling_reaches_poles_and_wraps_columns) {
    // Red holds the column, green the row, so a sample reads back where it landed.
    const u32 w = 16, h = 8;
    std::vector<f32> img(w * h * 4);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            f32* p = &img[4 * (y * w + x)];
            p[0] = (f32)x, p[1] = (f32)y, p[2] = 1.0f, p[3] = 1.0f;
        }
    const struct {
        const char* what;
        f32 dir[3];
        f32 column;  // < 0: not checked (the pole's column is any)
        f32 row;
    } cases[] = {
        {"straight up reads the top row", {0, 3, 0}, -1, 0},
        {"straight down reads the bottom row", {0, -1, 0}, -1, h - 1},
        {"+X reads between the middle columns", {2, 0, 0}, w / 2 - 0.5f, h / 2 - 0.5f},
        {"+Z a quarter turn on", {0, 0, 1}, 3 * w / 4 - 0.5f, h / 2 - 0.5f},
        {"-Z a quarter turn back", {0, 0, -1}, w / 4 - 0.5f, h / 2 - 0.5f},
    };
    for (const auto& c : cases) {
        f32 rgb[3];
        ibl_equirect_sample(img.data(), w, h, c.dir, rgb);
        if (c.column >= 0) {
            EXPECT_NEAR(rgb[0], c.column, 1e-4f) << c.what;
        }
        EXPECT_NEAR(rgb[1], c.row, 1e-4f) << c.what;
        EXPECT_FLOAT_EQ(rgb[2], 1.0f) << c.what;
    }
    // -X sits on the seam: half of the last column and half of the first.
    f32 rgb[3];
    const f32 minus_x[3] = {-1, 0, 1e-7f};
    ibl_equirect_sample(img.data(), w, h, minus_x, rgb);
    EXPECT_NEAR(rgb[0], (w - 1) * 0.5f, 1e-3f);
    const f32 zero[3] = {0, 0, 0};
    rgb[0] = 9;
    ibl_equirect_sample(img.data(), w, h, zero, rgb);
    EXPECT_EQ(rgb[0], 0.0f);
}

TEST(Ibl, a_single_bright_texel_lands_on_the_face_and_texel_looking_at_it) {
    // Cube texels finer than the image's, so that every image texel's footprint holds some.
    const u32 w = 32, h = 16, s = 32;
    const struct {
        u32 column, row;
    } texels[] = {{16, 8}, {23, 6}, {2, 10}, {8, 7}, {20, 2}, {10, 14}, {28, 4}, {0, 8}, {31, 12}};
    for (const auto& t : texels) {
        std::vector<f32> img(w * h * 4, 0.0f);
        img[4 * (t.row * w + t.column)] = 1000.0f;
        std::vector<f32> faces(6 * s * s * 4, -1.0f);
        f32* const out[6] = {&faces[0],
                             &faces[s * s * 4],
                             &faces[2 * s * s * 4],
                             &faces[3 * s * s * 4],
                             &faces[4 * s * s * 4],
                             &faces[5 * s * s * 4]};
        ibl_equirect_to_cube(img.data(), w, h, out, s);
        u32 best = 0;
        for (u32 i = 0; i < 6 * s * s; i++) {
            ASSERT_EQ(faces[4 * i + 3], 1.0f);
            if (faces[4 * i] > faces[4 * best]) best = i;
        }
        ASSERT_GT(faces[4 * best], 0.0f) << "texel " << t.column << "," << t.row;
        // The texel centre's direction, from longitude and latitude.
        double lon = ((t.column + 0.5) / w - 0.5) * 2.0 * k_pi, lat = (0.5 - (t.row + 0.5) / h) * k_pi;
        f32 d[3] = {(f32)(cos(lat) * cos(lon)), (f32)sin(lat), (f32)(cos(lat) * sin(lon))};
        u32 face, x, y;
        ibl_test_gpu_texel(d, s, &face, &x, &y);
        u32 bf = best / (s * s), bx = best % s, by = best / s % s;
        EXPECT_EQ(bf, face) << "texel " << t.column << "," << t.row;
        EXPECT_LE(abs((int)bx - (int)x), 1) << "texel " << t.column << "," << t.row;
        EXPECT_LE(abs((int)by - (int)y), 1) << "texel " << t.column << "," << t.row;
    }
}

TEST(Ibl, roughness_per_mip_inverts_the_mip_curve) {
    const struct {
        u32 mip, mips;
        f32 roughness;  // < 0: checked through the curve x = 1.7 r - 0.7 r^2
    } cases[] = {{0, 5, 0.0f}, {4, 5, 1.0f}, {9, 5, 1.0f}, {0, 1, 0.0f}, {3, 1, 0.0f}, {0, 0, 0.0f},
                 {1, 5, -1},   {2, 5, -1},   {3, 5, -1},   {1, 2, 1.0f}, {3, 7, -1}};
    for (const auto& c : cases) {
        f32 r = ibl_mip_roughness(c.mip, c.mips);
        if (c.roughness >= 0) {
            // The single-precision constants put the last mip a few ulp below 1.
            EXPECT_NEAR(r, c.roughness, 1e-6f) << c.mip << " of " << c.mips;
            continue;
        }
        double x = (double)c.mip / (c.mips - 1);
        EXPECT_NEAR(1.7 * r - 0.7 * r * r, x, 2e-6) << c.mip << " of " << c.mips;
        EXPECT_NEAR(r, 17.0 / 14.0 - sqrt(289.0 / 196.0 - 10.0 / 7.0 * x), 1e-6) << c.mip << " of " << c.mips;
    }
    for (u32 m = 1; m < 8; m++) EXPECT_GT(ibl_mip_roughness(m, 8), ibl_mip_roughness(m - 1, 8));
}

TEST(Ibl, half_packing_truncates_and_saturates) {
    const f32 nan = nanf("");
    const f32 in[12] = {65536.0f, nan,  65520.0f,      1e-5f,          -1e-5f,    1.0f,
                        -2.0f,    0.5f, 1.0009765625f, 1.00146484375f, -65536.0f, 6.103515625e-05f};
    const u16 want[12] = {0x7c00, 0x7c00, 0x7bff, 0x0000, 0x8000, 0x3c00,
                          0xc000, 0x3800, 0x3c01, 0x3c01, 0xfc00, 0x0400};
    u16 out[12];
    memset(out, 0xAB, sizeof out);
    ibl_pack_half4(in, 3, out);
    for (u32 i = 0; i < 12; i++) EXPECT_EQ(out[i], want[i]) << i;
}
