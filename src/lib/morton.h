// morton.h: bit interleaving for Morton (Z-order) codes of 10-bit grid coordinates.
// Callers: the spatial grid's trees, splat import ordering, LOD object ordering.
// Threads: any (pure).
// Never: reads more than the low 10 bits of its argument.
#pragma once

#include "lib/base.h"

// v's 10 low bits spread to every third bit (bit i to bit 3i).
static inline u32 morton_spread10(u32 v) {
    v &= 0x3FFu;
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}
