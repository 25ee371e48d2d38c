// render_index.h: the one conversion from a float coordinate to an index into a fixed run of
// cells (froxel slices, ray-march steps, LUT rows): floor, then saturate into 0 .. count - 1,
// with NaN giving 0. Depths from a broken projection, an infinite far plane or a cleared depth
// buffer come out as NaN or huge values; a plain cast of those is undefined and indexes memory
// far outside the table. shaders/include/qv_render_index.glsl is the shaders' twin of this rule.
// Callers: the height fog's slice map, the volumetric clouds' march indices, tests.
// Threads: any (pure arithmetic).
// Never: returns an index at or past `count` (a count of 0 gives 0).
#pragma once

#include "lib/base.h"

// floor(v) held in [0, count - 1]; NaN and values below 0 give 0, values at or past count (and
// +infinity) give count - 1.
static inline u32 render_index_saturate(f32 v, u32 count) {
    if (count == 0 || !(v > 0.0f)) return 0;  // NaN fails every comparison
    if (v >= (f32)count) return count - 1;
    u32 i = (u32)v;
    return i < count ? i : count - 1;
}
