// render_index.h: turning a float position along a table (a march slice, a cascade, a LUT slice)
// into an index of that table. The passes' CPU halves and their tests use it; the shaders carry the
// same rule (qv_render_index.glsl).
// Threads: any; pure.
// Never: returns an index outside 0..count-1 (count 0 gives 0); lets NaN, infinities or values past
// the u32 range reach an integer conversion (undefined in C++ and in GLSL).
#pragma once

#include "lib/base.h"

// floor(v) clamped to 0..count-1; NaN gives 0, +inf and huge values count-1, negatives 0.
static inline u32 render_index_saturate(f32 v, u32 count) {
    if (count == 0 || !(v > 0.0f)) return 0;  // NaN fails every comparison
    f32 last = (f32)(count - 1);
    if (v >= last) return count - 1;
    return (u32)v;
}
