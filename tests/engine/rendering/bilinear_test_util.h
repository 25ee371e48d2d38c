// A CPU twin of a clamped bilinear sampler over an RGBA float image (tight rows), as the GPU tests'
// references sample the textures their passes read.
#pragma once

#include <math.h>

#include <vector>

#include "lib/base.h"

// Texel (x, y) of channel c, coordinates clamped to the image.
inline f32 test_rgba_texel(const std::vector<f32>& img, u32 w, u32 h, i32 x, i32 y, u32 c) {
    x = x < 0 ? 0 : (x >= (i32)w ? (i32)w - 1 : x);
    y = y < 0 ? 0 : (y >= (i32)h ? (i32)h - 1 : y);
    return img[((u32)y * w + (u32)x) * 4 + c];
}

// The four channels at normalised (u, v), texel centres at (i + 0.5) / size.
inline void test_rgba_bilinear(const std::vector<f32>& img, u32 w, u32 h, f32 u, f32 v, f32 out[4]) {
    f32 fx = u * (f32)w - 0.5f, fy = v * (f32)h - 0.5f;
    i32 x0 = (i32)floorf(fx), y0 = (i32)floorf(fy);
    f32 ax = fx - (f32)x0, ay = fy - (f32)y0;
    for (u32 c = 0; c < 4; c++)
        out[c] = (test_rgba_texel(img, w, h, x0, y0, c) * (1 - ax) + test_rgba_texel(img, w, h, x0 + 1, y0, c) * ax) *
                     (1 - ay) +
                 (test_rgba_texel(img, w, h, x0, y0 + 1, c) * (1 - ax) +
                  test_rgba_texel(img, w, h, x0 + 1, y0 + 1, c) * ax) *
                     ay;
}
