// Decal textures for the renderer's tests: BC7 KTX files of one colour (mode 6 blocks, 7-bit
// endpoints with p-bit 1, so a channel v decodes to (v & ~1) | 1), as the texture cook writes
// decal textures.
#pragma once

#include <string.h>

#include <algorithm>
#include <vector>

#include "lib/base.h"
#include "lib/image/ktx.h"

// A BC7 mode 6 block of one colour (7-bit endpoints, p-bit 1, every index 0).
inline void bc7_solid_block(u8 out[16], u8 r, u8 g, u8 b, u8 a) {
    memset(out, 0, 16);
    u32 bit = 0;
    auto put = [&](u32 value, u32 bits) {
        for (u32 i = 0; i < bits; i++, bit++)
            if (value >> i & 1u) out[bit >> 3] |= (u8)(1u << (bit & 7));
    };
    put(1u << 6, 7);  // mode 6
    const u8 c[4] = {r, g, b, a};
    for (u8 v : c) {
        put(v >> 1, 7);
        put(v >> 1, 7);
    }
    put(1, 1);
    put(1, 1);
}

// What a channel of bc7_solid_block decodes to.
inline u8 bc7_solid_value(u8 v) {
    return (u8)((v & ~1u) | 1u);
}

// A KTX file of BC7 blocks of `rgba` (`format` 36492 linear or 36493 sRGB), `levels` levels from
// w x h.
inline std::vector<u8> bc7_solid_ktx(u32 format, u32 w, u32 h, u32 levels, const u8 rgba[4]) {
    std::vector<std::vector<u8>> data(levels);
    std::vector<KtxMip> mips(levels);
    for (u32 i = 0; i < levels; i++) {
        u32 lw = std::max(w >> i, 1u), lh = std::max(h >> i, 1u);
        u32 blocks = ((lw + 3) / 4) * ((lh + 3) / 4);
        data[i].resize(blocks * 16);
        for (u32 b = 0; b < blocks; b++) bc7_solid_block(&data[i][b * 16], rgba[0], rgba[1], rgba[2], rgba[3]);
        mips[i] = {data[i].data(), (u32)data[i].size(), lw, lh};
    }
    std::vector<u8> file(64 + 64 * 1024);
    u32 n = ktx_write_to_buffer(format, mips.data(), levels, file.data(), file.size());
    file.resize(n);
    return file;
}
