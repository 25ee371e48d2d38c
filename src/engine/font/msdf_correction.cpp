// msdf_correction.cpp: finds texels of a distance field whose channels would draw false edges when
// filtered between neighbours, protects real corners and edges, and flattens the rest.
#include <math.h>

#include "engine/font/font.h"

namespace {

// The span factor: an interpolated median may stray this far beyond the full-rate change.
constexpr f64 SPAN_FACTOR = 1.1111111111111112;

const f32* texel(const f32* field, i32 width, i32 channels, i32 x, i32 y) {
    return field + ((u64)x + (u64)y * width) * channels;
}

f32 texel_median(const f32* t) {
    return msdf_median(t[0], t[1], t[2]);
}

// Rounds to f32 at the end; the equality tests on medians compare values that went through this
// same rounding.
f32 mix(f32 a, f32 b, f64 t) {
    return (f32)(a + (b - a) * t);
}

// The channel differences the artefact tests look at: green - red, blue - green, red - blue.
f32 pair_diff(const f32* t, i32 pair) {
    static const i32 hi[3] = {1, 2, 0}, lo[3] = {0, 1, 2};
    return t[hi[pair]] - t[lo[pair]];
}

// Largest change of a true distance value across one texel: k = 4 and s = 32 give 0.125.
f64 delta_of(f64 k, f64 s) {
    return fabs(k / s);
}

void protect_pair(u8* stencil, const f32* field, i32 width, i32 channels, i32 ax, i32 ay, i32 bx, i32 by, f32 radius) {
    const f32* a = texel(field, width, channels, ax, ay);
    const f32* b = texel(field, width, channels, bx, by);
    f32 am = texel_median(a), bm = texel_median(b);
    // The medians' distances from 0.5 must add up to less than the radius for a real edge to fit
    // between the texels. With radius 0.125, medians 0.45 and 0.55 pass (0.1), 0.3 and 0.7 do not
    // (0.4).
    if (fabsf(am - 0.5f) + fabsf(bm - 0.5f) >= radius) return;
    u32 mask = msdf_edge_between_texels(a, b);
    msdf_protect_extreme_channels(&stencil[ax + ay * width], a, am, mask);
    msdf_protect_extreme_channels(&stencil[bx + by * width], b, bm, mask);
}

}  // namespace

f32 msdf_interpolated_median(const f32* a, const f32* b, f64 t) {
    return msdf_median(mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t));
}

// Returns a bit for each channel that crosses 0.5 between the texels and is the median at that
// crossing, so it draws the edge there. For a = (0.25, 0, 1) and b = (0.75, 0, 1), red crosses at
// t = 0.5 with median 0.5, giving mask 1.
u32 msdf_edge_between_texels(const f32* a, const f32* b) {
    u32 mask = 0;
    for (i32 c = 0; c < 3; c++) {
        f64 t = ((f64)a[c] - 0.5) / ((f64)a[c] - (f64)b[c]);
        // Equal channel values divide by zero; the negated test rejects the resulting infinity or
        // NaN too.
        if (!(t > 0 && t < 1)) continue;
        f32 m[3] = {mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t)};
        if (msdf_median(m[0], m[1], m[2]) == m[c]) mask |= 1u << c;
    }
    return mask;
}

// Flattening sets all channels to the median, so an edge-drawing channel that already equals it
// loses nothing. The texel needs protection only when such a channel differs from the median.
void msdf_protect_extreme_channels(u8* stencil, const f32* t, f32 median, u32 mask) {
    for (i32 c = 0; c < 3; c++)
        if ((mask & (1u << c)) && t[c] != median) {
            *stencil |= MSDF_PROTECTED;
            return;
        }
}

// Judges the median xm at xt between ends at and bt. Returns 0 for no candidate, 1 for a candidate
// within the allowed rate of change, 3 for an artefact; callers test bit 2. With span 0.14, ends
// of 0.75 and xt halfway, the allowance is 0.07, so xm = 0.7 gives 1 and xm = 0.5 gives 3.
i32 msdf_artifact_range_test(f64 at, f64 bt, f64 xt, f32 am, f32 bm, f32 xm, f64 span, bool is_protected) {
    bool inverted = (am > 0.5f && bm > 0.5f && xm <= 0.5f) || (am < 0.5f && bm < 0.5f && xm >= 0.5f);
    if (!inverted) {
        // A protected texel is judged only when the interpolated median falls on the other side of
        // 0.5 from both ends, or on 0.5 itself.
        if (is_protected) return 0;
        if (xm == msdf_median(am, bm, xm)) return 0;
    }
    f64 ax_span = (xt - at) * span, bx_span = (bt - xt) * span;
    if (xm < am - ax_span || xm > am + ax_span || xm < bm - bx_span || xm > bm + bx_span) return 3;
    return 1;
}

bool msdf_has_linear_artifact(f64 span, bool is_protected, f32 am, const f32* a, const f32* b) {
    f32 bm = texel_median(b);
    // Only the texel farther from the edge value is blamed, so the one nearer the outline keeps
    // its channels; on a tie both are tested.
    if (fabsf(am - 0.5f) < fabsf(bm - 0.5f)) return false;
    for (i32 pair = 0; pair < 3; pair++) {
        f64 da = pair_diff(a, pair), db = pair_diff(b, pair);
        // The two channels are equal at t, where the median can switch from one to the other and
        // so peak or dip. Differences of -0.6 and 0.6 meet at t = 0.5.
        f64 t = da / (da - db);
        if (!(t > 0.01 && t < 0.99)) continue;
        f32 xm = msdf_interpolated_median(a, b, t);
        if (msdf_artifact_range_test(0, 1, t, am, bm, xm, span, is_protected) & 2) return true;
    }
    return false;
}

bool msdf_has_diagonal_artifact(f64 span, bool is_protected, f32 am, const f32* a, const f32* b, const f32* c,
                                const f32* d) {
    f32 dm = texel_median(d);
    if (fabsf(am - 0.5f) < fabsf(dm - 0.5f)) return false;
    f64 lin[3], quad[3], ext[3];
    for (i32 ch = 0; ch < 3; ch++) {
        // Along the diagonal, bilinear filtering gives a + lin * t + quad * t * t, with lin = b +
        // c - 2a and quad = a - b - c + d. ext is where that curve turns; a zero quad makes it
        // infinite or NaN, which the range test on e rejects.
        f64 abc = (f64)a[ch] - b[ch] - c[ch];
        lin[ch] = -a[ch] - abc;
        quad[ch] = d[ch] + abc;
        ext[ch] = -0.5 * lin[ch] / quad[ch];
    }
    auto median_at = [&](f64 t) {
        f32 v[3];
        for (i32 ch = 0; ch < 3; ch++) v[ch] = (f32)(a[ch] + lin[ch] * t + quad[ch] * t * t);
        return msdf_median(v[0], v[1], v[2]);
    };
    // Pairs (green, red), (blue, green), (red, blue) and their channels' extremes.
    static const i32 ext_a[3] = {0, 1, 2}, ext_b[3] = {1, 2, 0};
    for (i32 pair = 0; pair < 3; pair++) {
        f64 da = pair_diff(a, pair), dbc = (f64)pair_diff(b, pair) + pair_diff(c, pair), dd = pair_diff(d, pair);
        f64 roots[2];
        // Solves for the points where the pair's two channels are equal on the diagonal; being
        // quadratic, there can be two.
        i32 n = msdf_solve_quadratic(roots, dd - dbc + da, dbc - 2 * da, da);
        for (i32 r = 0; r < n; r++) {
            f64 t = roots[r];
            if (!(t > 0.01 && t < 0.99)) continue;
            f32 xm = median_at(t);
            i32 flags = msdf_artifact_range_test(0, 1, t, am, dm, xm, span, is_protected);
            // A channel can bulge between the corners, so the ends alone may hide a jump. Each
            // turning point replaces the end on its side of t, and xm is judged again over that
            // shorter interval. ext_a and ext_b must name the same channels as pair_diff.
            f64 extremes[2] = {ext[ext_a[pair]], ext[ext_b[pair]]};
            for (f64 e : extremes) {
                if (!(e > 0 && e < 1)) continue;
                f64 at = 0, bt = 1;
                f32 em = median_at(e), lo_m = am, hi_m = dm;
                if (e > t) {
                    bt = e;
                    hi_m = em;
                } else {
                    at = e;
                    lo_m = em;
                }
                flags |= msdf_artifact_range_test(at, bt, t, lo_m, hi_m, xm, span, is_protected);
            }
            if (flags & 2) return true;
        }
    }
    return false;
}

void msdf_protect_corners(u8* stencil, const MsdfShape* shape, i32 width, i32 height, f64 s, MsdfVec2 tr) {
    for (u32 ci = 0; ci < shape->contour_count; ci++) {
        const MsdfContour* c = &shape->contours[ci];
        if (c->count == 0) continue;
        for (u32 i = 0; i < c->count; i++) {
            const MsdfEdge* prev = &c->edges[i == 0 ? c->count - 1 : i - 1];
            const MsdfEdge* e = &c->edges[i];
            u32 common = (u32)(prev->color & e->color);
            // An edge pair sharing one channel or none marks a corner. A contour of one
            // two-channel edge is its own predecessor and is skipped here.
            if (common & (common - 1)) continue;  // two or more shared channels: no corner
            f64 px = (e->p[0].x + tr.x) * s, py = (e->p[0].y + tr.y) * s;
            // Texel centres lie at half pixels, so px = 10.2 falls between columns 9 and 10, and
            // all four surrounding texels are protected.
            f64 fl = floor(px - 0.5), fb = floor(py - 0.5);
            // Tested before the casts, so huge or NaN coordinates never reach i32. A floor of -1
            // passes because column or row 0 is still touched.
            if (!(fl < width && fb < height && fl + 1 >= 0 && fb + 1 >= 0)) continue;
            i32 l = (i32)fl, b = (i32)fb;
            for (i32 dy = 0; dy < 2; dy++)
                for (i32 dx = 0; dx < 2; dx++) {
                    i32 x = l + dx, y = b + dy;
                    if (x >= 0 && y >= 0 && x < width && y < height) stencil[x + y * width] |= MSDF_PROTECTED;
                }
        }
    }
}

void msdf_protect_edges(u8* stencil, const f32* field, i32 width, i32 height, i32 channels, f64 s, f64 k) {
    f64 d = delta_of(k, s);
    f32 radius = (f32)(1.001 * d);
    for (i32 y = 0; y < height; y++)
        for (i32 x = 0; x + 1 < width; x++) protect_pair(stencil, field, width, channels, x, y, x + 1, y, radius);
    for (i32 x = 0; x < width; x++)
        for (i32 y = 0; y + 1 < height; y++) protect_pair(stencil, field, width, channels, x, y, x, y + 1, radius);
    // Diagonal neighbours are sqrt(2) texels apart, so the median may change by that much more.
    radius = (f32)(1.001 * sqrt(2 * d * d));
    for (i32 y = 0; y + 1 < height; y++)
        for (i32 x = 0; x + 1 < width; x++) {
            protect_pair(stencil, field, width, channels, x, y, x + 1, y + 1, radius);
            protect_pair(stencil, field, width, channels, x + 1, y, x, y + 1, radius);
        }
}

// Reads the field and the protected flags but writes only error flags, so the result does not
// depend on the order texels are visited.
void msdf_find_errors(u8* stencil, const f32* field, i32 width, i32 height, i32 channels, f64 s, f64 k) {
    f64 d = delta_of(k, s);
    f64 h_span = SPAN_FACTOR * d, v_span = SPAN_FACTOR * d, d_span = SPAN_FACTOR * sqrt(2 * d * d);
    for (i32 y = 0; y < height; y++)
        for (i32 x = 0; x < width; x++) {
            const f32* c = texel(field, width, channels, x, y);
            f32 cm = texel_median(c);
            bool prot = (stencil[x + y * width] & MSDF_PROTECTED) != 0;
            auto at = [&](i32 dx, i32 dy) { return texel(field, width, channels, x + dx, y + dy); };
            // These flags must come before each at() call in the chain below, since they keep it
            // from reading outside the field.
            bool l = x > 0, b = y > 0, r = x < width - 1, t = y < height - 1;
            bool err = (l && msdf_has_linear_artifact(h_span, prot, cm, c, at(-1, 0))) ||
                       (b && msdf_has_linear_artifact(v_span, prot, cm, c, at(0, -1))) ||
                       (r && msdf_has_linear_artifact(h_span, prot, cm, c, at(1, 0))) ||
                       (t && msdf_has_linear_artifact(v_span, prot, cm, c, at(0, 1))) ||
                       (l && b && msdf_has_diagonal_artifact(d_span, prot, cm, c, at(-1, 0), at(0, -1), at(-1, -1))) ||
                       (r && b && msdf_has_diagonal_artifact(d_span, prot, cm, c, at(1, 0), at(0, -1), at(1, -1))) ||
                       (l && t && msdf_has_diagonal_artifact(d_span, prot, cm, c, at(-1, 0), at(0, 1), at(-1, 1))) ||
                       (r && t && msdf_has_diagonal_artifact(d_span, prot, cm, c, at(1, 0), at(0, 1), at(1, 1)));
            if (err) stencil[x + y * width] |= MSDF_ERROR;
        }
}

// Runs after detection is complete, as a flattened texel would alter its neighbours' tests. The
// texel's own median stays the same, and a fourth channel is left untouched.
void msdf_apply_errors(const u8* stencil, f32* field, i32 width, i32 height, i32 channels) {
    for (i32 i = 0; i < width * height; i++) {
        if (!(stencil[i] & MSDF_ERROR)) continue;
        f32* t = field + (u64)i * channels;
        f32 m = texel_median(t);
        t[0] = t[1] = t[2] = m;
    }
}

// Needs the shape with its colours already assigned, since corners are found from them. s scales
// shape units to pixels after translate is added.
void msdf_error_correction(MsdfBitmap* f, const MsdfShape* shape, f64 s, MsdfVec2 translate, f64 k, Allocator* alloc) {
    u64 n = (u64)f->width * f->height;
    u8* stencil = (u8*)alloc->alloc(alloc->user, n ? n : 1, 16, 1);
    // Both protection passes must precede the search, which reads their flags. All passes only OR
    // bits in, so the stencil has to start at zero.
    msdf_protect_corners(stencil, shape, f->width, f->height, s, translate);
    msdf_protect_edges(stencil, f->pixels, f->width, f->height, f->channels, s, k);
    msdf_find_errors(stencil, f->pixels, f->width, f->height, f->channels, s, k);
    msdf_apply_errors(stencil, f->pixels, f->width, f->height, f->channels);
}
