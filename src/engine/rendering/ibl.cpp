// ibl.cpp: the split-sum BRDF table, cube face conventions, equirectangular sampling and the
// roughness of prefiltered mips.
#include "engine/rendering/ibl.h"

#include <math.h>

#include "engine/gpu/gpu_resources.h"

// Builds image-based lighting data on the CPU: a numerically integrated table for the GGX
// environment BRDF, cube faces resampled from a latitude-longitude image, and the roughness curve
// over a mip chain. In the cube conversion, each texel's direction comes from
// ibl_cube_face_direction and goes to ibl_equirect_sample, which normalises it and blends four
// texels. The functions share only constants, so they can be called in any order.
static const f32 k_ibl_pi = 3.14159265358979f;

// Van der Corput radical inverse in base 2: the second Hammersley coordinate.
static f32 ibl_radical_inverse(u32 i) {
    // Reverses the 32 bits by swapping halves, then neighbouring bits, pairs, nibbles and bytes.
    // Index 1 becomes 0x80000000, giving 0.5; index 3 gives 0.75.
    i = (i << 16) | (i >> 16);
    i = ((i & 0x55555555u) << 1) | ((i & 0xAAAAAAAAu) >> 1);
    i = ((i & 0x33333333u) << 2) | ((i & 0xCCCCCCCCu) >> 2);
    i = ((i & 0x0F0F0F0Fu) << 4) | ((i & 0xF0F0F0F0u) >> 4);
    i = ((i & 0x00FF00FFu) << 8) | ((i & 0xFF00FF00u) >> 8);
    return (f32)((f64)i * (1.0 / 4294967296.0));
}

void ibl_brdf_table(f32* out, u32 n, u32 samples) {
    if (!out || !n || !samples) return;
    for (u32 i = 0; i < n; i++) {
        f32 r = ((f32)i + 0.5f) / (f32)n;
        f32 a = r * r, k = a, a2 = a * a;
        for (u32 j = 0; j < n; j++) {
            f32 nov = fmaxf(((f32)j + 0.5f) / (f32)n, 0.0001f);
            // The normal is +z and the view lies in the xz plane, so the y of the half vector is
            // never needed.
            f32 vx = sqrtf(1.0f - nov * nov), vz = nov;
            f32 g1v = nov / (nov * (1.0f - k) + k);
            // Four running sums, one per lane of a group of four samples, added at the end: the
            // order of the sums does not depend on whether the samples come in fours.
            f32 scale[4] = {}, bias[4] = {};
            for (u32 s = 0; s < samples; s++) {
                f32 phi = 2.0f * k_ibl_pi * (f32)s / (f32)samples;
                f32 xi = ibl_radical_inverse(s);
                // Inverts the GGX distribution: xi 0 puts the half vector on the normal. Roughness
                // 0.5 gives a2 = 0.0625, so xi 0.5 yields 0.5 / 0.53125, about 0.94.
                f32 cos2 = (1.0f - xi) / (1.0f + (a2 - 1.0f) * xi);
                f32 cos_t = sqrtf(cos2), sin_t = sqrtf(fmaxf(1.0f - cos2, 0.0f));
                f32 hx = sin_t * cosf(phi), hz = cos_t;
                f32 voh = fmaxf(vx * hx + vz * hz, 0.0f);
                f32 nol = 2.0f * voh * cos_t - nov;
                // A reflection below the horizon adds nothing but still counts in the division by
                // samples.
                if (nol <= 0.0f) continue;
                f32 g = nol / (nol * (1.0f - k) + k) * g1v;
                // Sampling in proportion to the distribution cancels it from this weight; the
                // small constant keeps the divisor above zero.
                f32 gv = g * voh / (cos_t * nov + 0.00001f);
                // Schlick's Fresnel is F0 * (1 - fc) + fc, so scale multiplies F0 and bias is
                // added.
                f32 fc = powf(1.0f - voh, 5.0f);
                scale[s & 3] += (1.0f - fc) * gv;
                bias[s & 3] += fc * gv;
            }
            f32* t = out + 2 * ((size_t)i * n + j);
            t[0] = ((scale[0] + scale[1]) + (scale[2] + scale[3])) / (f32)samples;
            t[1] = ((bias[0] + bias[1]) + (bias[2] + bias[3])) / (f32)samples;
        }
    }
}

void ibl_equirect_sample(const f32* image, u32 w, u32 h, const f32 dir[3], f32 rgb[3]) {
    rgb[0] = rgb[1] = rgb[2] = 0.0f;
    f32 len = sqrtf(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (!image || !w || !h || !(len > 0.0f)) return;
    f32 dx = dir[0] / len, dy = dir[1] / len, dz = dir[2] / len;
    // Subtracting 0.5 puts texel centres on whole numbers. With w = 4, +X gives 1.5, midway
    // between columns 1 and 2.
    f32 u = (atan2f(dz, dx) / (2.0f * k_ibl_pi) + 0.5f) * (f32)w - 0.5f;
    // Rounding can push dy just past 1, where asinf would return NaN.
    f32 v = (0.5f - asinf(fminf(fmaxf(dy, -1.0f), 1.0f)) / k_ibl_pi) * (f32)h - 0.5f;
    f32 fu = floorf(u), fv = floorf(v);
    f32 tu = u - fu, tv = v - fv;
    i64 c0 = (i64)fu % (i64)w;
    // The remainder keeps its sign, so column -1 becomes w - 1.
    if (c0 < 0) c0 += w;
    i64 c1 = (c0 + 1) % (i64)w;
    i64 r0 = (i64)fv, r1 = r0 + 1;
    // Both rows are clamped after r1 is derived: at the top pole -1 and 0 both become row 0,
    // without blending in row 1.
    r0 = r0 < 0 ? 0 : r0 > (i64)h - 1 ? (i64)h - 1 : r0;
    r1 = r1 < 0 ? 0 : r1 > (i64)h - 1 ? (i64)h - 1 : r1;
    const f32* p00 = image + 4 * ((size_t)r0 * w + c0);
    const f32* p01 = image + 4 * ((size_t)r0 * w + c1);
    const f32* p10 = image + 4 * ((size_t)r1 * w + c0);
    const f32* p11 = image + 4 * ((size_t)r1 * w + c1);
    for (u32 c = 0; c < 3; c++) {
        f32 top = p00[c] + (p01[c] - p00[c]) * tu;
        f32 bottom = p10[c] + (p11[c] - p10[c]) * tu;
        rgb[c] = top + (bottom - top) * tv;
    }
}

void ibl_equirect_to_cube(const f32* image, u32 w, u32 h, f32* const faces[6], u32 s) {
    for (u32 f = 0; f < 6; f++) {
        if (!faces[f]) continue;
        for (u32 y = 0; y < s; y++)
            for (u32 x = 0; x < s; x++) {
                f32 d[3], rgb[3];
                ibl_cube_face_direction(f, x, y, s, d);
                ibl_equirect_sample(image, w, h, d, rgb);
                f32* t = faces[f] + 4 * ((size_t)y * s + x);
                t[0] = rgb[0], t[1] = rgb[1], t[2] = rgb[2], t[3] = 1.0f;
            }
    }
}

void ibl_cube_face_direction(u32 face, u32 x, u32 y, u32 s, f32 d[3]) {
    if (face > 5 || !s) return;
    f32 u = (2.0f * (f32)x + 1.0f) / (f32)s - 1.0f;
    f32 v = 1.0f - (2.0f * (f32)y + 1.0f) / (f32)s;
    const f32 rows[6][3] = {{1, v, -u}, {-1, v, u}, {u, 1, -v}, {u, -1, v}, {u, v, 1}, {-u, v, -1}};
    d[0] = rows[face][0], d[1] = rows[face][1], d[2] = rows[face][2];
}

void ibl_cube_face_basis(u32 face, f32 right[3], f32 up[3], f32 forward[3]) {
    // Rows are right, up, forward; forward + u * right + v * up equals ibl_cube_face_direction's
    // result, so the two tables must change together.
    static const f32 k_bases[6][3][3] = {
        {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
    };
    if (face > 5) return;
    for (u32 c = 0; c < 3; c++) {
        right[c] = k_bases[face][0][c];
        up[c] = k_bases[face][1][c];
        forward[c] = k_bases[face][2][c];
    }
}

f32 ibl_mip_roughness(u32 mip, u32 mips) {
    if (mips < 2) return 0.0f;
    // Mip 2 of 5 gives x = 0.5 and roughness of about 0.34.
    f32 x = fminf(fmaxf((f32)mip / (f32)(mips - 1), 0.0f), 1.0f);
    // The inverse of x = 1.7 r - 0.7 r^2: r = 17/14 - sqrt((17/14)^2 - (10/7) x).
    f32 r = 1.2142857f - sqrtf(1.4744898f - 1.4285713f * x);
    return fminf(fmaxf(r, 0.0f), 1.0f);
}

void ibl_pack_half4(const f32* rgba, u32 texels, u16* out) {
    // The 64-bit count keeps texels * 4 from wrapping.
    for (u64 i = 0; i < (u64)texels * 4; i++) out[i] = gpu_float_to_half(rgba[i]);
}
