// nn_half.h: exact IEEE 754 binary16 to binary32 conversion, as a static inline so that every CPU
// level's build keeps its own copy (the level source includes it inside its namespace). Callers: the level kernels (f16
// weights) and nn_f16_to_f32.
#pragma once

#include "lib/base.h"

static inline f32 nn_half_to_float(u16 h) {
    u32 sign = (u32)(h & 0x8000u) << 16;
    u32 e = (h >> 10) & 0x1Fu;
    u32 m = h & 0x3FFu;
    u32 bits;
    if (e == 31) {
        bits = sign | 0x7F800000u | (m << 13);  // infinity, or NaN with its payload moved up
    } else if (e != 0) {
        bits = sign | (((u32)(h & 0x7FFFu) << 13) + 0x38000000u);
    } else if (m == 0) {
        bits = sign;
    } else {
        u32 k = 0;  // a subnormal half is a normal float: shift until the implicit bit appears
        while (!(m & 0x400u)) {
            m <<= 1;
            k++;
        }
        bits = sign | ((113u - k) << 23) | ((m & 0x3FFu) << 13);
    }
    f32 f;
    __builtin_memcpy(&f, &bits, sizeof f);
    return f;
}
