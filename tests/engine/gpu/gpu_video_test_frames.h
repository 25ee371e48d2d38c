// The video encoder tests' and benchmark's moving picture: drifting waves under a bright block
// that moves down and right, so every frame differs and much of it smoothly (frame f of an
// RGBA8 picture, rows of width x 4 bytes).
#pragma once

#include <math.h>

#include "lib/base.h"

static inline void gpu_video_test_frame(u8* rgba, u32 width, u32 height, u32 f) {
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            u8* p = &rgba[((u64)y * width + x) * 4];
            u32 block = x - 20 * f < 160 && y - 8 * f < 160;
            p[0] = block ? 250 : (u8)(128 + 100 * sin((x + 9.0 * f) / 37.0));
            p[1] = block ? 240 : (u8)(128 + 100 * sin((y - 5.0 * f) / 29.0));
            p[2] = block ? 30 : (u8)(128 + 80 * sin((x + y + 7.0 * f) / 53.0));
            p[3] = 255;
        }
}
