// The shaders' lattice-cell hash (shaders/include/qv_cell_hash.glsl) on the CPU, for the tests
// that evaluate the skies' noise and the water's detail ripples again.
#pragma once

#include "lib/base.h"

inline u32 test_cell_hash(i32 x, i32 y, u32 seed) {
    u32 h = ((u32)x * 0x8da6b343u) ^ ((u32)y * 0xd8163841u) ^ (seed * 0xcb1ab31fu);
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}
