// shadow_fit.cpp: cascade counts and splits, the light view, light-space clipping and caster masks.
#include "engine/rendering/shadow_fit.h"

#include <math.h>
#include <string.h>

// Works out cascade split distances and the light-space geometry that decides what a cascade
// covers, without keeping state. The cascade count sets how many splits are computed: a count of
// 4, an override of 3 and a cap of 2 give 2, and an override above the count cannot raise it.
// Boxes in light space are clipped face by face to find their depth range inside a rectangle, and
// a caster's light-space extent is tested against the cascades' rectangles.
u32 shadow_cascade_count(const ShadowSplitSettings* s) {
    u32 request = s->cascade_override ? s->cascade_override : s->cascade_count;
    if (s->cascade_cap && request > s->cascade_cap) request = s->cascade_cap;
    return request < s->cascade_count ? request : s->cascade_count;
}

u32 shadow_split_fractions_valid(const f32 fractions[SHADOW_MAX_CASCADES - 1], u32 n) {
    f32 previous = 0.0f;
    for (u32 i = 0; i + 1 < n && i + 1 < SHADOW_MAX_CASCADES; i++) {
        // Written as negated comparisons so that a NaN fraction is rejected too.
        if (!(fractions[i] > previous) || !(fractions[i] < 1.0f)) return 0;
        previous = fractions[i];
    }
    return 1;
}

void shadow_cascade_splits(ShadowSplitSettings* s) {
    u32 n = shadow_cascade_count(s);
    if (n > SHADOW_MAX_CASCADES) n = SHADOW_MAX_CASCADES;
    // Fractions checked when they were set may meet more cascades later (a raised quality cap):
    // they are used only while they still hold for the cascades in effect.
    if (n >= 2 && s->split_fractions[0] > 0.0f && shadow_split_fractions_valid(s->split_fractions, n)) {
        // Fractions 0.1 and 0.3 with three cascades and distance 200 give 20, 60 and 200.
        for (u32 i = 0; i + 1 < n; i++) s->splits[i] = s->split_fractions[i] * s->max_distance;
        s->splits[n - 1] = s->max_distance;
        return;
    }
    // Tested after the fractions, so valid fractions replace even fixed splits.
    if (s->splits_fixed) return;
    // Distance 200 with four cascades gives about 3.8, 14.1, 53.2 and 200. Entries past n keep
    // their old values.
    for (u32 i = 0; i < n; i++) s->splits[i] = powf(s->max_distance, (f32)(i + 1) / (f32)n);
}

static void shadow_cross(f32 out[3], const f32 a[3], const f32 b[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Unit vector, or zero for a zero length.
static void shadow_normalise(f32 v[3]) {
    f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    f32 inv = len > 0.0f ? 1.0f / len : 0.0f;
    for (u32 i = 0; i < 3; i++) v[i] *= inv;
}

void shadow_unit_direction(f32 out[3], const f32 direction[3]) {
    f32 len = sqrtf(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    for (u32 i = 0; i < 3; i++) out[i] = len > 0.0f ? direction[i] / len : 0.0f;
}

void shadow_light_view(f32 out[16], const f32 direction[3]) {
    f32 d[3] = {direction[0], direction[1], direction[2]};
    shadow_normalise(d);
    const f32 y_axis[3] = {0.0f, 1.0f, 0.0f}, x_axis[3] = {1.0f, 0.0f, 0.0f};
    // The cross product with Y shrinks to nothing as the light nears vertical, so X takes over
    // there. For a light straight down, right becomes +Z and up becomes +X.
    const f32* h = fabsf(d[1]) > 0.99f ? x_axis : y_axis;
    f32 right[3], up[3];
    shadow_cross(right, d, h);
    shadow_normalise(right);
    shadow_cross(up, right, d);
    memset(out, 0, 16 * sizeof(f32));
    // Rows right, up, -d: element (row r, column c) sits at c * 4 + r.
    for (u32 c = 0; c < 3; c++) {
        out[c * 4 + 0] = right[c];
        out[c * 4 + 1] = up[c];
        out[c * 4 + 2] = -d[c];
    }
    out[15] = 1.0f;
}

u32 shadow_clip_polygon(const f32 (*src)[3], u32 count, f32 (*dst)[3], u32 axis, f32 value, f32 sign) {
    u32 out = 0;
    for (u32 i = 0; i < count; i++) {
        const f32* a = src[i];
        const f32* b = src[(i + 1) % count];
        f32 ga = sign * (a[axis] - value), gb = sign * (b[axis] - value);
        if (ga >= 0.0f) {
            memcpy(dst[out++], a, 3 * sizeof(f32));
        }
        if ((ga >= 0.0f) != (gb >= 0.0f)) {
            // The signs differ here, so ga - gb is never 0. With value 1 and sign +1, an edge from
            // -1 to 3 has ga = -2 and gb = 2, so t = 0.5 and the new vertex sits at 1.
            f32 t = ga / (ga - gb);
            for (u32 k = 0; k < 3; k++) dst[out][k] = a[k] + t * (b[k] - a[k]);
            out++;
        }
    }
    return out;
}

bool shadow_box_depth_range(const f32 corners[8][3], const ShadowRect* rect, f32 (*a)[3], f32 (*b)[3], f32* out_min_z,
                            f32* out_max_z) {
    // Each face lists its corners in ring order, as the clipper needs a closed polygon. Clipping
    // the faces is enough because the depth extremes of a convex box within the rectangle lie on
    // its surface.
    static const u8 faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 2, 6, 7}, {1, 2, 6, 5}, {0, 3, 7, 4}};
    const f32 values[4] = {rect->min_x, rect->max_x, rect->min_y, rect->max_y};
    const u32 axes[4] = {0, 0, 1, 1};
    const f32 signs[4] = {1.0f, -1.0f, 1.0f, -1.0f};
    f32 lo = SHADOW_FLT_MAX, hi = -SHADOW_FLT_MAX;
    bool any = false;
    for (u32 f = 0; f < 6; f++) {
        for (u32 v = 0; v < 4; v++) memcpy(a[v], corners[faces[f][v]], 3 * sizeof(f32));
        u32 count = 4;
        f32(*from)[3] = a;
        f32(*to)[3] = b;
        // Each of the four passes can add one vertex to the starting four, hence scratch for 8.
        // The buffers swap after each pass, so `from` holds the latest result when the depths are
        // read.
        for (u32 pass = 0; pass < 4 && count; pass++) {
            count = shadow_clip_polygon(from, count, to, axes[pass], values[pass], signs[pass]);
            f32(*t)[3] = from;
            from = to;
            to = t;
        }
        for (u32 v = 0; v < count; v++) {
            lo = fminf(lo, from[v][2]);
            hi = fmaxf(hi, from[v][2]);
        }
        if (count) any = true;
    }
    *out_min_z = lo;
    *out_max_z = hi;
    return any;
}

// The light-space extent of a box along one row of the transform (translation in column 3).
static void shadow_row_extent(const f32 m[16], u32 row, const f32 mn[3], const f32 mx[3], f32* lo, f32* hi) {
    f32 l = m[12 + row], h = m[12 + row];
    for (u32 k = 0; k < 3; k++) {
        f32 e = m[k * 4 + row], p = e * mn[k], q = e * mx[k];
        l += fminf(p, q);
        h += fmaxf(p, q);
    }
    *lo = l;
    *hi = h;
}

u32 shadow_cascade_mask(const f32 transform[16], const ShadowRect rects[SHADOW_MAX_CASCADES], u32 allowed, u32 mask,
                        const f32 box_min[3], const f32 box_max[3]) {
    u32 live = allowed & mask;
    if (!live) return mask;
    f32 lo_x, hi_x, lo_y, hi_y;
    shadow_row_extent(transform, 0, box_min, box_max, &lo_x, &hi_x);
    shadow_row_extent(transform, 1, box_min, box_max, &lo_y, &hi_y);
    // A caster that only partly fits rects[k] keeps bit k, as does one whose bit is not in
    // `allowed`. With mask 7, allowed 6 and only rects[1] holding the extent, the result is 5.
    for (u32 k = 1; k < SHADOW_MAX_CASCADES; k++) {
        u32 bit = 1u << k;
        const ShadowRect* r = &rects[k];
        if ((live & bit) && r->min_x <= lo_x && hi_x <= r->max_x && r->min_y <= lo_y && hi_y <= r->max_y) mask &= ~bit;
    }
    return mask;
}

// shadow_set_filter_mode stores 0, 1 or 2, so the fallback value serves mode 1.
f32 shadow_filter_scale(i32 filter) {
    if (filter == 0) return 1.0f;
    if (filter == 2) return 4.0f;
    return 3.0f;
}
