// ASTC 4x4 compression of one RGBA8 level: a constant-colour block where all 16 texels agree, else
// one partition with direct endpoints at full 8-bit precision: RGB with eight weight levels for
// opaque blocks, RGBA with four levels where alpha varies, fitted along the principal axis and
// refined by least squares.
#include <math.h>
#include <string.h>

#include "lib/image/tex_block_encode.h"

// ---- Block layout ----

// Single plane, a 4 x 4 weight grid; weights 0..7 (3 bits each) or 0..3 (2 bits each).
#define ASTC_MODE_WEIGHTS8 0x053u
#define ASTC_MODE_WEIGHTS4 0x042u
// Colour endpoint modes: direct LDR RGB and RGBA.
#define ASTC_CEM_RGB 8u
#define ASTC_CEM_RGBA 12u
// The low 64 bits of a constant-colour block in LDR: no extent given.
#define ASTC_VOID_EXTENT_LOW 0xFFFFFFFFFFFFFDFCull

struct AstcBits {
    u64 word[2];
};

static void astc_put(AstcBits* b, u32 at, u32 value, u32 count) {
    for (u32 i = 0; i < count; i++)
        if ((value >> i) & 1) b->word[(at + i) >> 6] |= 1ull << ((at + i) & 63);
}

// ---- Fitting ----

static const u32 k_astc_weights8[8] = {0, 9, 18, 27, 37, 46, 55, 64};
static const u32 k_astc_weights4[4] = {0, 21, 43, 64};

struct AstcFit {
    i32 e0[4], e1[4];
    u8 index[16];
    f64 error;
};

// Index choice for integer endpoints: the level whose interpolated colour is nearest.
static void astc_choose(const f32 (*texels)[4], u32 channels, const u32* weights, u32 levels, AstcFit* fit) {
    fit->error = 0;
    for (u32 k = 0; k < 16; k++) {
        f64 best = 1e30;
        for (u32 i = 0; i < levels; i++) {
            f64 e = 0;
            for (u32 c = 0; c < channels; c++) {
                f64 v = (f64)(((64 - weights[i]) * fit->e0[c] + weights[i] * fit->e1[c] + 32) >> 6) - texels[k][c];
                e += v * v;
            }
            if (e < best) {
                best = e;
                fit->index[k] = (u8)i;
            }
        }
        fit->error += best;
    }
}

static void astc_round_endpoints(const f32* a, const f32* b, u32 channels, AstcFit* fit) {
    for (u32 c = 0; c < 4; c++) {
        f32 x = c < channels ? a[c] : 255.0f, y = c < channels ? b[c] : 255.0f;
        fit->e0[c] = (i32)(fminf(fmaxf(x, 0.0f), 255.0f) + 0.5f);
        fit->e1[c] = (i32)(fminf(fmaxf(y, 0.0f), 255.0f) + 0.5f);
    }
}

static AstcFit astc_fit(const f32 (*texels)[4], u32 channels, const u32* weights, u32 levels) {
    f32 mean[4] = {};
    for (u32 k = 0; k < 16; k++)
        for (u32 c = 0; c < channels; c++) mean[c] += texels[k][c] / 16.0f;
    f32 cov[4][4] = {};
    for (u32 k = 0; k < 16; k++)
        for (u32 i = 0; i < channels; i++)
            for (u32 j = 0; j < channels; j++) cov[i][j] += (texels[k][i] - mean[i]) * (texels[k][j] - mean[j]);
    f32 axis[4] = {1, 1, 1, 1};
    for (u32 it = 0; it < 8; it++) {
        f32 next[4] = {}, largest = 0;
        for (u32 i = 0; i < channels; i++) {
            for (u32 j = 0; j < channels; j++) next[i] += cov[i][j] * axis[j];
            largest = fmaxf(largest, fabsf(next[i]));
        }
        if (largest < 1e-9f) break;
        for (u32 i = 0; i < channels; i++) axis[i] = next[i] / largest;
    }
    f32 length2 = 0;
    for (u32 i = 0; i < channels; i++) length2 += axis[i] * axis[i];
    f32 lo[4], hi[4];
    f32 tmin = 0, tmax = 0;
    if (length2 > 1e-12f) {
        tmin = 1e30f, tmax = -1e30f;
        for (u32 k = 0; k < 16; k++) {
            f32 t = 0;
            for (u32 c = 0; c < channels; c++) t += (texels[k][c] - mean[c]) * axis[c];
            tmin = fminf(tmin, t / length2);
            tmax = fmaxf(tmax, t / length2);
        }
    }
    for (u32 c = 0; c < 4; c++) {
        lo[c] = mean[c] + tmin * axis[c];
        hi[c] = mean[c] + tmax * axis[c];
    }
    AstcFit best;
    astc_round_endpoints(lo, hi, channels, &best);
    astc_choose(texels, channels, weights, levels, &best);
    AstcFit fit = best;
    // Least squares from the chosen indices, three times.
    for (u32 round = 0; round < 3; round++) {
        f64 x = 0, y = 0, z = 0, p0[4] = {}, p1[4] = {};
        for (u32 k = 0; k < 16; k++) {
            f64 w1 = weights[fit.index[k]] / 64.0, w0 = 1.0 - w1;
            x += w0 * w0;
            y += w0 * w1;
            z += w1 * w1;
            for (u32 c = 0; c < channels; c++) {
                p0[c] += w0 * texels[k][c];
                p1[c] += w1 * texels[k][c];
            }
        }
        f64 det = x * z - y * y;
        if (fabs(det) < 1e-6) break;
        f32 a[4], b[4];
        for (u32 c = 0; c < channels; c++) {
            a[c] = (f32)((p0[c] * z - p1[c] * y) / det);
            b[c] = (f32)((p1[c] * x - p0[c] * y) / det);
        }
        astc_round_endpoints(a, b, channels, &fit);
        astc_choose(texels, channels, weights, levels, &fit);
        if (fit.error < best.error) best = fit;
    }
    return best;
}

// ---- One block ----

static void astc_encode_block(const f32 (*texels)[4], u8* out) {
    AstcBits bits = {};
    bool uniform = true, opaque = true;
    for (u32 k = 0; k < 16; k++) {
        for (u32 c = 0; c < 4; c++) uniform &= texels[k][c] == texels[0][c];
        opaque &= texels[k][3] == 255.0f;
    }
    if (uniform) {
        bits.word[0] = ASTC_VOID_EXTENT_LOW;
        for (u32 c = 0; c < 4; c++) astc_put(&bits, 64 + 16 * c, (u32)texels[0][c] * 257u, 16);
        memcpy(out, bits.word, 16);
        return;
    }
    u32 channels = opaque ? 3 : 4, levels = opaque ? 8 : 4, weight_bits = opaque ? 3 : 2;
    AstcFit fit = astc_fit(texels, channels, opaque ? k_astc_weights8 : k_astc_weights4, levels);
    // The decoder swaps in blue contraction when the second endpoint's RGB sum is the smaller:
    // keep it the larger by exchanging the endpoints and mirroring the weights.
    if (fit.e1[0] + fit.e1[1] + fit.e1[2] < fit.e0[0] + fit.e0[1] + fit.e0[2]) {
        for (u32 c = 0; c < 4; c++) {
            i32 t = fit.e0[c];
            fit.e0[c] = fit.e1[c];
            fit.e1[c] = t;
        }
        for (u32 k = 0; k < 16; k++) fit.index[k] = (u8)(levels - 1 - fit.index[k]);
    }
    astc_put(&bits, 0, opaque ? ASTC_MODE_WEIGHTS8 : ASTC_MODE_WEIGHTS4, 11);
    astc_put(&bits, 11, 0, 2);  // one partition
    astc_put(&bits, 13, opaque ? ASTC_CEM_RGB : ASTC_CEM_RGBA, 4);
    u32 at = 17;
    for (u32 c = 0; c < channels; c++) {
        astc_put(&bits, at, (u32)fit.e0[c], 8);
        astc_put(&bits, at + 8, (u32)fit.e1[c], 8);
        at += 16;
    }
    // Weights in texel order, their bit stream laid from the block's top bit down.
    for (u32 k = 0; k < 16; k++)
        for (u32 b = 0; b < weight_bits; b++)
            if ((fit.index[k] >> b) & 1) {
                u32 bit = 127 - (k * weight_bits + b);
                bits.word[bit >> 6] |= 1ull << (bit & 63);
            }
    memcpy(out, bits.word, 16);
}

int astc_compress_4x4(const u8* rgba, u32 width, u32 height, u32 srgb, u8* out, u32* out_size) {
    (void)srgb;  // the fit works on the stored values either way; the decoder applies the encoding
    if (!rgba || !out || !out_size || width == 0 || height == 0) return 1;
    u64 bx = (width + 3) / 4, by = (height + 3) / 4;
    u64 size = bx * by * 16;
    if (size > 0xFFFFFFFFull || *out_size < size) return 1;
    for (u64 y = 0; y < by; y++)
        for (u64 x = 0; x < bx; x++) {
            // Texels past the level's edge repeat its last column and row.
            f32 texels[16][4];
            for (u32 j = 0; j < 4; j++)
                for (u32 i = 0; i < 4; i++) {
                    u64 sx = x * 4 + i < width ? x * 4 + i : width - 1,
                        sy = y * 4 + j < height ? y * 4 + j : height - 1;
                    const u8* p = rgba + (sy * width + sx) * 4;
                    for (u32 c = 0; c < 4; c++) texels[4 * j + i][c] = p[c];
                }
            astc_encode_block(texels, out + (y * bx + x) * 16);
        }
    *out_size = (u32)size;
    return 0;
}
