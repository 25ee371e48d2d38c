// shadow_fit.h: the arithmetic of cascaded shadows for the main directional light: cascades in
// effect and their split distances, the light's view rotation, polygon clipping to a light-space
// rectangle and the depth range of a box inside one, the test that drops a caster from cascades
// whose finer neighbour already holds it, and the filter scale.
// Matrices are 4 x 4 f32, column-major (row r, column c at c·4 + r), transforming column vectors,
// as everywhere in the renderer; the light view's rows are right, up and -d (light space looks
// along its -Z, so "toward the light" is increasing z).
// Callers: the shadow maps (cascade fitting on every prepare lane), the renderer's caster culling.
// Threads: any: pure functions of their arguments; scratch is the caller's, so concurrent calls
// with separate scratch never meet.
// Never: allocates, keeps state, or divides by a zero length (zero directions give zero vectors).
#pragma once

#include "lib/base.h"

#define SHADOW_MAX_CASCADES 4u
#define SHADOW_FLT_MAX 3.4028235e38f

// The fields of the shadow settings the split computation reads and writes, in their order.
struct ShadowSplitSettings {
    f32 splits[SHADOW_MAX_CASCADES];               // far distance of each cascade (written)
    f32 max_distance;                              // far end of the last cascade
    i32 splits_fixed;                              // set: without fractions the splits are left alone
    u32 cascade_count;                             // cascades asked for
    u32 cascade_override;                          // non-zero: replaces cascade_count as the request
    u32 cascade_cap;                               // non-zero: an upper bound
    f32 split_fractions[SHADOW_MAX_CASCADES - 1];  // of max_distance; the first <= 0 means none
};

// A light-space rectangle.
struct ShadowRect {
    f32 min_x, min_y, max_x, max_y;
};

// min(override or count, cap when non-zero, count).
u32 shadow_cascade_count(const ShadowSplitSettings* settings);
// 1 when the first n - 1 fractions increase strictly inside (0, 1).
u32 shadow_split_fractions_valid(const f32 fractions[SHADOW_MAX_CASCADES - 1], u32 n);
// Explicit fractions when at least two cascades are in effect and the fractions are valid for
// them, else the logarithmic split from one unit (max_distance ^ ((i + 1) / n)) unless
// splits_fixed; writes nothing for zero cascades.
void shadow_cascade_splits(ShadowSplitSettings* settings);
// `direction` divided by its length; a zero direction gives the zero vector.
void shadow_unit_direction(f32 out[3], const f32 direction[3]);
// Rotation-only view looking along `direction` (non-zero, any length): rows right, up, -d, with
// right = normalise(d x Y) (X when |d.y| > 0.99). A light along -Z gives the identity.
void shadow_light_view(f32 out[16], const f32 direction[3]);
// One clipping pass of the closed polygon `src` to sign * (p[axis] - value) >= 0 (axis 0 or 1,
// sign +1 or -1); a vertex on the plane is inside. Returns the vertex count written to `dst`,
// which needs room for count + 1 vertices for a convex polygon.
u32 shadow_clip_polygon(const f32 (*src)[3], u32 count, f32 (*dst)[3], u32 axis, f32 value, f32 sign);
// The light-depth range of the parts of the box's six faces inside `rect`; `a` and `b` are the
// caller's scratch of 8 vertices each. The range (FLT_MAX, -FLT_MAX when empty) is written in
// every case; false when nothing of the box is inside.
bool shadow_box_depth_range(const f32 corners[8][3], const ShadowRect* rect, f32 (*a)[3], f32 (*b)[3], f32* out_min_z,
                            f32* out_max_z);
// The caster's cascade mask with bits 1 to 3 cleared where that cascade's rectangle holds the
// caster's light-space extent (rows 0 and 1 of `transform` map its local box into light space).
// Bit 0 is never cleared; when allowed & mask is 0 the mask is returned as it came.
u32 shadow_cascade_mask(const f32 transform[16], const ShadowRect rects[SHADOW_MAX_CASCADES], u32 allowed, u32 mask,
                        const f32 box_min[3], const f32 box_max[3]);
// 1 for filter 0, 4 for filter 2, 3 for any other value.
f32 shadow_filter_scale(i32 filter);
