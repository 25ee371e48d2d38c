// The ETC1, ETC2 RGB and EAC block encoders, their block runs, the ASTC 4x4 compression through
// astcenc and the KTX files written from them: pinned blocks, and every file decoded by Mesa's
// OpenGL (an independent decoder) against its source levels; ASTC files by astcenc's decoder too.
#include "lib/image/tex_block_encode.h"

#include <astcenc.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/image/ktx.h"
#include "lib/memory.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_gl_decode.h"
#include "support/test_temp_dir.h"

namespace {

// A block buffer of one colour (bytes R, G, B, A).
std::vector<u32> solid_block(u8 r, u8 g, u8 b, u8 a) {
    return std::vector<u32>(16, (u32)r | (u32)g << 8 | (u32)b << 16 | (u32)a << 24);
}

std::vector<u8> stored(u64 value) {
    std::vector<u8> bytes(8);
    memcpy(bytes.data(), &value, 8);
    return bytes;
}

std::vector<u8> hex_bytes(const char* hex) {
    std::vector<u8> out;
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        while (*p == ' ') p++;
        out.push_back((u8)strtoul(std::string(p, 2).c_str(), nullptr, 16));
    }
    return out;
}

TEST(TexBlockEncode, pinned_blocks) {
    std::vector<u32> flat = solid_block(200, 100, 50, 255);
    u8 v77[16], halves[16];
    memset(v77, 77, 16);
    for (u32 k = 0; k < 16; k++) halves[k] = k < 8 ? 0 : 255;
    struct Case {
        const char* what;
        u64 block;
        const char* bytes;
    } cases[] = {
        // The uniform shortcut cuts each channel to 5 bits (decodes as 208, 101, 51): pinned bytes.
        {"etc1 uniform", etc1_encode_block(flat.data()), "C8603002 00000000"},
        {"etc2 uniform is the etc1 block", etc2_encode_rgb_block(flat.data(), 1), "C8603002 00000000"},
        {"etc2 uniform without heuristics", etc2_encode_rgb_block(flat.data(), 0), "C8603002 00000000"},
        {"eac alpha uniform", eac_encode_alpha_block(v77), "4D000000 00000000"},
        // Range 0: rows 0-12 leave an error, row 13 (index 4 is 0) fits: multiplier 1, table 13.
        {"eac channel uniform", eac_encode_channel_block(v77), "4D1D9249 24924924"},
        // Base 127, row 0, multiplier 9: index 3 (0) for the zeros, index 7 (253) for the 255s.
        {"eac channel halves", eac_encode_channel_block(halves), "7F906DB6 DBFFFFFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(stored(c.block), hex_bytes(c.bytes)) << c.what;
    EXPECT_EQ(etc_check_solid(flat.data()), etc1_encode_block(flat.data()));
    // Differing only in alpha is not uniform: the full search runs.
    std::vector<u32> alpha_only = flat;
    alpha_only[5] = (alpha_only[5] & 0x00FFFFFF) | 0x10000000;
    EXPECT_EQ(etc_check_solid(alpha_only.data()), 0u);
    EXPECT_NE(etc1_encode_block(alpha_only.data()), etc_check_solid(flat.data()));
}

// The EAC search written out one value and one index at a time: the encoder's vector form must
// choose the same row, multiplier and indices on every block.
u64 eac_reference(const u8* v) {
    static const i32 t[16][8] = {
        {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
        {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11},  {-3, -7, -9, -11, 2, 6, 8, 10},
        {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},  {-2, -6, -8, -10, 1, 5, 7, 9},
        {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},   {-2, -5, -7, -10, 1, 4, 6, 9},
        {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},   {-4, -6, -8, -9, 3, 5, 7, 8},
        {-3, -5, -7, -9, 2, 4, 6, 8}};
    i32 lo = *std::min_element(v, v + 16), hi = *std::max_element(v, v + 16);
    i32 range = hi - lo, base = lo + range / 2;
    i32 best = 2147483647, best_row = 0, best_m = 0;
    u8 best_idx[16] = {};
    for (i32 r = 0; r < 16; r++) {
        i32 m = ((range * (65791 / (1 + t[r][7] - t[r][3]))) >> 16) + 1;
        i32 sum = 0;
        u8 idx[16];
        for (u32 k = 0; k < 16; k++) {
            i32 e_best = -1;
            for (u32 j = 0; j < 8; j++) {
                i32 rec = std::clamp(base + t[r][j] * m, 0, 255);
                i32 e = (v[k] - rec) * (v[k] - rec);
                if (e_best < 0 || e < e_best) {
                    e_best = e;
                    idx[k] = (u8)j;
                }
            }
            sum += e_best;
        }
        if (sum < best) {
            best = sum, best_row = r, best_m = m;
            memcpy(best_idx, idx, 16);
            if (sum == 0) break;
        }
    }
    u64 w = (u64)base << 56 | (u64)best_m << 52 | (u64)best_row << 48;
    for (u32 k = 0; k < 16; k++) w |= (u64)best_idx[k] << (45 - 3 * k);
    return __builtin_bswap64(w);
}

TEST(TexBlockEncode, eac_search_matches_the_rule_on_random_blocks) {
    u32 state = 12345;
    for (u32 n = 0; n < 4000; n++) {
        u8 v[16];
        u32 spread = 1u << (n % 9);  // ranges from 0 to the whole byte
        u32 centre = (state >> 8) & 255;
        for (u32 k = 0; k < 16; k++) {
            state = state * 1664525u + 1013904223u;
            v[k] = (u8)std::clamp<i32>((i32)centre + (i32)((state >> 16) % (spread + 1)) - (i32)spread / 2, 0, 255);
        }
        ASSERT_EQ(eac_encode_channel_block(v), eac_reference(v)) << n;
    }
}

// ETC2 block kinds as the decoder tells them: individual, differential, or the mode the overflow of
// a differential channel marks (red T, green H, blue planar).
enum Etc2Kind { KIND_INDIVIDUAL, KIND_DIFFERENTIAL, KIND_T, KIND_H, KIND_PLANAR };

u32 etc2_kind(u64 block) {
    u8 b[8];
    memcpy(b, &block, 8);
    if (!(b[3] & 2)) return KIND_INDIVIDUAL;
    auto overflows = [](u8 byte) {
        i32 base = byte >> 3, delta = (i32)(byte & 7) - ((byte & 4) ? 8 : 0);
        return base + delta < 0 || base + delta > 31;
    };
    if (overflows(b[0])) return KIND_T;
    if (overflows(b[1])) return KIND_H;
    if (overflows(b[2])) return KIND_PLANAR;
    return KIND_DIFFERENTIAL;
}

std::vector<u32> block_of(u32 (*texel)(u32 x, u32 y)) {
    std::vector<u32> block(16);
    for (u32 k = 0; k < 16; k++) block[k] = texel(k / 4, k % 4);
    return block;
}

TEST(TexBlockEncode, etc2_modes_follow_the_luma_range) {
    // A gentle ramp: luma range at most 0.03, planar without any error computed.
    std::vector<u32> ramp = block_of([](u32 x, u32 y) { return 0xFF000000u | (100 + x + y) * 0x010101u; });
    EXPECT_EQ(etc2_kind(etc2_encode_rgb_block(ramp.data(), 1)), (u32)KIND_PLANAR);
    // Range up to 0.09 with the extremes on one diagonal's ends: planar too.
    std::vector<u32> diagonal = block_of([](u32 x, u32 y) { return 0xFF000000u | (100 + 3 * (x + y)) * 0x010101u; });
    EXPECT_EQ(etc2_kind(etc2_encode_rgb_block(diagonal.data(), 1)), (u32)KIND_PLANAR);
    // Black and white halves (range 1.0): T/H against ETC1. The T/H paints reach 0 and 255 exactly
    // (error 0) where ETC1's luma-weighted error counts the clamped modifiers: T/H wins.
    std::vector<u32> contrast = block_of([](u32 x, u32) { return x < 2 ? 0xFF000000u : 0xFFFFFFFFu; });
    u32 kind = etc2_kind(etc2_encode_rgb_block(contrast.data(), 1));
    EXPECT_TRUE(kind == KIND_T || kind == KIND_H) << kind;
    // Without the heuristic the same block is ETC1 or planar, never T/H.
    kind = etc2_kind(etc2_encode_rgb_block(contrast.data(), 0));
    EXPECT_TRUE(kind != KIND_T && kind != KIND_H) << kind;
    // Medium contrast (undecided): always ETC1.
    std::vector<u32> medium =
        block_of([](u32 x, u32 y) { return 0xFF000000u | (80 + 12 * x + 5 * (y & 1)) * 0x010101u; });
    kind = etc2_kind(etc2_encode_rgb_block(medium.data(), 1));
    EXPECT_TRUE(kind == KIND_INDIVIDUAL || kind == KIND_DIFFERENTIAL) << kind;
    // Without the heuristic the better of ETC1 and planar; a ramp is a plane.
    EXPECT_EQ(etc2_kind(etc2_encode_rgb_block(ramp.data(), 0)), (u32)KIND_PLANAR);
}

// Blocks of the cube's corner colours, saturated and far apart: the T/H paints fit none of them well
// and the T/H error, a sum of sixteen weighted squares, passes 2^32. Cut to 32 bits it came out
// small and T/H won over the far better ETC1 block.
TEST(TexBlockEncode, etc2_th_error_past_32_bits_loses_to_etc1) {
    const u32 etc2_corners[8] = {0xFF000000u, 0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u,
                                 0xFF00FFFFu, 0xFFFF00FFu, 0xFFFFFF00u, 0xFFFFFFFFu};
    for (const char* corners : {"1147255141511135", "3151352157151312"}) {
        std::vector<u32> block(16);
        for (u32 k = 0; k < 16; k++) block[k] = etc2_corners[corners[k] - '0'];
        const u32 kind = etc2_kind(etc2_encode_rgb_block(block.data(), 1));
        EXPECT_TRUE(kind == KIND_INDIVIDUAL || kind == KIND_DIFFERENTIAL) << corners << " kind " << kind;
    }
}

// ---- Runs ----

TEST(TexBlockEncode, runs_walk_bands_and_ignore_the_columns_past_whole_blocks) {
    // 10 texels wide (two blocks and two unread columns), 8 rows: two bands.
    const u32 w = 10, h = 8;
    std::vector<u8> px(w * h * 4);
    for (u32 i = 0; i < px.size(); i++) px[i] = (u8)(i * 37 + (i >> 5));
    auto block_at = [&](u32 bx, u32 by) {
        std::vector<u32> b(16);
        for (u32 k = 0; k < 16; k++) memcpy(&b[k], &px[((by * 4 + k % 4) * w + bx * 4 + k / 4) * 4], 4);
        return b;
    };
    std::vector<u64> got(4 * 2);
    etc2_compress_rgba(px.data(), (u8*)got.data(), 4, w);
    u32 i = 0;
    for (u32 by = 0; by < 2; by++)
        for (u32 bx = 0; bx < 2; bx++, i++) {
            std::vector<u32> b = block_at(bx, by);
            u8 alpha[16];
            for (u32 k = 0; k < 16; k++) alpha[k] = (u8)(b[k] >> 24);
            EXPECT_EQ(got[2 * i], eac_encode_alpha_block(alpha)) << i;
            EXPECT_EQ(got[2 * i + 1], etc2_encode_rgb_block(b.data(), 1)) << i;
        }
    // One band exactly: the same first two blocks, the rest of the destination untouched.
    std::vector<u64> one(3, 0x5555);
    etc1_compress_rgb_blocks(px.data(), (u8*)one.data(), 2, w);
    EXPECT_EQ(one[0], etc1_encode_block(block_at(0, 0).data()));
    EXPECT_EQ(one[1], etc1_encode_block(block_at(1, 0).data()));
    EXPECT_EQ(one[2], 0x5555u);
    // Red and green halves of two-channel EAC, without the uniform shortcut.
    std::vector<u8> flat(16 * 4);
    for (u32 t = 0; t < 16; t++) flat[t * 4] = 77, flat[t * 4 + 1] = 77, flat[t * 4 + 3] = 255;
    u64 rg[2] = {};
    eac_compress_rg(flat.data(), (u8*)rg, 1, 4);
    EXPECT_EQ(stored(rg[0]), hex_bytes("4D1D9249 24924924"));
    EXPECT_EQ(stored(rg[1]), hex_bytes("4D1D9249 24924924"));
    u64 r = 0;
    eac_compress_r_blocks(flat.data(), (u8*)&r, 1, 4);
    EXPECT_EQ(r, rg[0]);
    // An opaque ETC2 RGBA block starts with alpha 255, multiplier 0, table 0.
    u64 rgba[2] = {};
    etc2_compress_rgba(flat.data(), (u8*)rgba, 1, 4);
    EXPECT_EQ(stored(rgba[0]), hex_bytes("FF000000 00000000"));
}

TEST(TexBlockEncode, astc_sizes_and_a_short_buffer) {
    std::vector<u8> px(5 * 5 * 4);
    for (u32 i = 0; i < px.size(); i++) px[i] = (u8)(i * 29 + 7);
    const std::vector<u8> source = px;
    u8 out[80];
    struct Case {
        const char* what;
        u32 w, h, capacity;
        int result;
        u32 size_after;
    } cases[] = {
        {"one texel is one block", 1, 1, 80, 0, 16},
        {"5x5 is four blocks", 5, 5, 80, 0, 64},
        {"an exact capacity", 5, 5, 64, 0, 64},
        {"one byte short: refused, nothing written, the size word unchanged", 5, 5, 63, 1, 63},
        {"an empty level has no blocks", 0, 5, 80, 0, 0},
        // 65536 x 65536 blocks: 2^36 bytes, which wraps to 0 in 32 bits. Refused before the
        // compressor could read far past `px`.
        {"a size past 32 bits", 1u << 18, 1u << 18, 80, 1, 80},
    };
    for (const Case& c : cases) {
        memset(out, 0xEE, sizeof out);
        u32 size = c.capacity;
        EXPECT_EQ(astc_compress_4x4(px.data(), c.w, c.h, 0, out, &size), c.result) << c.what;
        EXPECT_EQ(size, c.size_after) << c.what;
        EXPECT_EQ(std::count(out, out + sizeof out, 0xEE), (long)(sizeof out - (c.result ? 0 : c.size_after)))
            << c.what;
        EXPECT_EQ(px, source) << c.what << ": the level is only read";
    }
}

// astcenc's own decoder, the second oracle of the ASTC files: width x height RGBA8 texels, empty
// when it refuses the blocks.
std::vector<u8> astcenc_decode(u32 srgb, u32 width, u32 height, const u8* blocks, u32 size) {
    std::vector<u8> out;
    astcenc_config config;
    astcenc_context* context = nullptr;
    if (astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, 4, 4, 1, 60.0f, ASTCENC_FLG_DECOMPRESS_ONLY,
                            &config) != ASTCENC_SUCCESS ||
        astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS)
        return out;
    out.resize((u64)width * height * 4);
    void* slice = out.data();
    astcenc_image image = {width, height, 1, ASTCENC_TYPE_U8, &slice};
    const astcenc_swizzle swizzle = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    if (astcenc_decompress_image(context, blocks, size, &image, &swizzle, 0) != ASTCENC_SUCCESS) out.clear();
    astcenc_context_free(context);
    return out;
}

// ---- Files decoded by the oracle ----

enum TexPattern { TEX_FLAT, TEX_GRADIENT, TEX_NOISE, TEX_ALPHA_EDGE };

std::vector<u8> tex_pattern(u32 pattern, u32 w, u32 h) {
    std::vector<u8> px((u64)w * h * 4);
    u32 state = w * 131 + h * 7 + pattern;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            state = state * 1664525u + 1013904223u;
            u8* p = &px[((u64)y * w + x) * 4];
            u8 rx = (u8)(x * 255 / (w > 1 ? w - 1 : 1)), ry = (u8)(y * 255 / (h > 1 ? h - 1 : 1));
            switch (pattern) {
                case TEX_FLAT:
                    p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 255;
                    break;
                case TEX_GRADIENT:
                    p[0] = rx, p[1] = ry, p[2] = (u8)((rx + ry) / 2), p[3] = 255;
                    break;
                case TEX_NOISE:
                    p[0] = (u8)(state >> 24), p[1] = (u8)(state >> 16), p[2] = (u8)(state >> 8), p[3] = 255;
                    break;
                case TEX_ALPHA_EDGE:
                    p[0] = rx, p[1] = 128, p[2] = ry, p[3] = x < w / 2 ? 0 : 255;
                    break;
            }
        }
    return px;
}

// A chain of levels halved with a plain 2 x 2 mean.
std::vector<std::vector<u8>> tex_chain(const std::vector<u8>& base, u32 w, u32 h, std::vector<KtxImage>* images) {
    std::vector<std::vector<u8>> levels = {base};
    images->push_back({nullptr, w, h});
    while (w > 1 || h > 1) {
        u32 nw = w > 1 ? w / 2 : 1, nh = h > 1 ? h / 2 : 1;
        std::vector<u8> next((u64)nw * nh * 4);
        const std::vector<u8>& up = levels.back();
        for (u32 y = 0; y < nh; y++)
            for (u32 x = 0; x < nw; x++)
                for (u32 c = 0; c < 4; c++) {
                    u32 x0 = 2 * x < w ? 2 * x : w - 1, x1 = 2 * x + 1 < w ? 2 * x + 1 : w - 1;
                    u32 y0 = 2 * y < h ? 2 * y : h - 1, y1 = 2 * y + 1 < h ? 2 * y + 1 : h - 1;
                    u32 s = up[(y0 * w + x0) * 4 + c] + up[(y0 * w + x1) * 4 + c] + up[(y1 * w + x0) * 4 + c] +
                            up[(y1 * w + x1) * 4 + c];
                    next[(y * nw + x) * 4 + c] = (u8)((s + 2) / 4);
                }
        levels.push_back(next);
        images->push_back({nullptr, nw, nh});
        w = nw;
        h = nh;
    }
    for (u32 i = 0; i < levels.size(); i++) (*images)[i].pixels = levels[i].data();
    return levels;
}

struct FileCase {
    const char* what;
    u32 pattern, w, h;
    u32 codec, two_channel, alpha, srgb;
    const char* suffix;
    u32 gl_format;
    u32 channels;  // mask of the channels compared
    f64 floor;     // PSNR of level 0, dB: a measured run less 1 (the flat ETC2 image is the uniform
                   // shortcut's 5-bit cut: 34.7 dB)
};

// High-contrast blocks of two clusters go through the T/H search; the decoder must read back what
// the search chose: the exact two colours, or both clusters within a few steps.
TEST(TexBlockEncode, two_cluster_blocks_decode_as_encoded) {
    TestGlDecoder gl;
    ASSERT_TRUE(gl.ok);
    struct Case {
        const char* what;
        u32 a, b;   // RGBA words of the clusters
        u32 split;  // texels (row-major) of cluster b: bit set
        bool spread;
        u32 kind;
        f64 floor;  // dB, a measured run less 1
    } cases[] = {
        {"black and white halves", 0xFF000000u, 0xFFFFFFFFu, 0xCCCC, false, KIND_T, 99},
        {"dark red and a cyan corner", 0xFF0000C8u, 0xFFFFFF00u, 0x0013, false, KIND_T, 31.1},
        {"two greys and a green", 0xFF202020u, 0xFF30F040u, 0x6996, false, KIND_T, 39.8},
        {"two spread pairs", 0xFF101010u, 0xFFC0C0C0u, 0x5A5A, true, KIND_H, 30.8},
    };
    for (const Case& c : cases) {
        u8 px[64];
        for (u32 t = 0; t < 16; t++) memcpy(&px[t * 4], (c.split >> t) & 1 ? &c.b : &c.a, 4);
        // Spread both clusters alike (every other texel 40 brighter): the H split.
        if (c.spread)
            for (u32 t = 0; t < 16; t += 2)
                for (u32 ch = 0; ch < 3; ch++) px[t * 4 + ch] = (u8)(px[t * 4 + ch] + 40);
        u64 block = 0;
        etc2_compress_rgb(px, (u8*)&block, 1, 4);
        u32 kind = etc2_kind(block);
        EXPECT_EQ(kind, c.kind) << c.what;
        std::vector<u8> decoded = gl.decode(0x9274, 4, 4, &block, 8);
        ASSERT_EQ(decoded.size(), 64u);
        EXPECT_GE(test_psnr(decoded.data(), px, 16, 7), c.floor) << c.what;
    }
}

TEST(TexBlockEncode, ktx_files_decode_close_to_their_levels) {
    TestGlDecoder gl;
    ASSERT_TRUE(gl.ok) << "surfaceless EGL with Mesa's OpenGL";
    TestArena arena;
    TestTempDir dir("qv_texblock");
    ASSERT_FALSE(dir.path.empty());
    const FileCase cases[] = {
        {"etc2 flat", TEX_FLAT, 16, 16, KTX_CODEC_ETC, 0, 0, 0, "_etc2.ktx", 0x9274, 7, 33.7},
        {"etc2 gradient", TEX_GRADIENT, 32, 32, KTX_CODEC_ETC, 0, 0, 0, "_etc2.ktx", 0x9274, 7, 33.0},
        {"etc2 noise", TEX_NOISE, 16, 16, KTX_CODEC_ETC, 0, 0, 0, "_etc2.ktx", 0x9274, 7, 11.2},
        {"etc2 srgb gradient", TEX_GRADIENT, 32, 32, KTX_CODEC_ETC, 0, 0, 1, "_etc2.ktx", 0x9275, 7, 33.0},
        {"etc2 rgba alpha edge", TEX_ALPHA_EDGE, 16, 8, KTX_CODEC_ETC, 0, 1, 0, "_etc2.ktx", 0x9278, 15, 25.3},
        {"etc2 rgba srgb", TEX_ALPHA_EDGE, 16, 8, KTX_CODEC_ETC, 0, 1, 1, "_etc2.ktx", 0x9279, 15, 25.3},
        {"eac rg gradient", TEX_GRADIENT, 32, 32, KTX_CODEC_ETC, 1, 0, 0, "_eac.ktx", 0x9272, 3, 49.1},
        {"eac rg noise", TEX_NOISE, 16, 16, KTX_CODEC_ETC, 1, 0, 0, "_eac.ktx", 0x9272, 3, 28.9},
        {"etc2 one texel", TEX_NOISE, 1, 1, KTX_CODEC_ETC, 0, 0, 0, "_etc2.ktx", 0x9274, 7, 35.4},
        {"etc2 3x5", TEX_GRADIENT, 3, 5, KTX_CODEC_ETC, 0, 0, 0, "_etc2.ktx", 0x9274, 7, 16.2},
        {"etc2 odd 13x7", TEX_NOISE, 13, 7, KTX_CODEC_ETC, 0, 0, 0, "_etc2.ktx", 0x9274, 7, 11.0},
        {"astc flat", TEX_FLAT, 16, 16, KTX_CODEC_ASTC, 0, 0, 0, "_astc.ktx", 0x93B0, 15, 98},
        {"astc gradient", TEX_GRADIENT, 32, 32, KTX_CODEC_ASTC, 0, 0, 0, "_astc.ktx", 0x93B0, 15, 39.4},
        {"astc noise", TEX_NOISE, 16, 16, KTX_CODEC_ASTC, 0, 0, 0, "_astc.ktx", 0x93B0, 15, 18.6},
        {"astc alpha edge", TEX_ALPHA_EDGE, 16, 8, KTX_CODEC_ASTC, 0, 1, 0, "_astc.ktx", 0x93B0, 15, 44.3},
        {"astc srgb", TEX_GRADIENT, 32, 32, KTX_CODEC_ASTC, 0, 0, 1, "_astc.ktx", 0x93D0, 15, 39.5},
        {"astc one texel", TEX_NOISE, 1, 1, KTX_CODEC_ASTC, 0, 0, 0, "_astc.ktx", 0x93B0, 15, 98},
        {"astc odd 13x7", TEX_NOISE, 13, 7, KTX_CODEC_ASTC, 0, 0, 0, "_astc.ktx", 0x93B0, 15, 19.4},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<KtxImage> images;
        std::vector<std::vector<u8>> levels = tex_chain(tex_pattern(c.pattern, c.w, c.h), c.w, c.h, &images);
        std::string base = dir / "t";
        ASSERT_EQ(ktx_compress_and_write_mips(images.data(), (u32)images.size(), c.two_channel, c.alpha, c.srgb,
                                              base.c_str(), c.codec, arena.get()),
                  1u);
        OsFileData file = os_read_file((base + c.suffix).c_str(), arena.get());
        ASSERT_TRUE(file.ok);
        KtxFile ktx = {};
        ASSERT_EQ(ktx_read(file.data, file.size, &ktx, arena.get()), 1u);
        EXPECT_EQ(ktx.gl_internal_format, c.gl_format);
        ASSERT_EQ(ktx.level_count, images.size());
        for (u32 i = 0; i < ktx.level_count; i++) {
            const KtxLevel& l = ktx.levels[i];
            u32 bytes_per_block = c.codec == KTX_CODEC_ASTC || c.two_channel || c.alpha ? 16 : 8;
            EXPECT_EQ(l.image_size, (l.width + 3) / 4 * ((l.height + 3) / 4) * bytes_per_block);
            std::vector<u8> decoded = gl.decode(c.gl_format, l.width, l.height, l.data, l.image_size);
            ASSERT_EQ(decoded.size(), (u64)l.width * l.height * 4) << "level " << i;
            f64 psnr = test_psnr(decoded.data(), levels[i].data(), (u64)l.width * l.height, c.channels);
            EXPECT_GE(psnr, i == 0 ? c.floor : 10.0) << "level " << i;
            if (c.codec == KTX_CODEC_ASTC) {
                // Both decoders read the same blocks to the same texels, give or take the rounding
                // of an sRGB or interpolated value.
                std::vector<u8> second = astcenc_decode(c.srgb, l.width, l.height, l.data, l.image_size);
                ASSERT_EQ(second.size(), decoded.size()) << "level " << i;
                u32 worst = 0;
                for (u64 k = 0; k < second.size(); k++) worst = std::max(worst, (u32)abs(second[k] - decoded[k]));
                EXPECT_LE(worst, 1u) << "level " << i;
            }
        }
    }
}

}  // namespace
