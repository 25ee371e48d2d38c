// msdf_generate.cpp: one glyph's four-channel distance field: framing into a cell, the per-channel
// pseudo-distance selectors with edge caches, contour combination by winding, and the bytes.
#include <math.h>

#include "engine/font/font.h"
#include "engine/font/internal/msdf_vec.h"

namespace {

// Stands for "no edge seen yet": far outside, and larger in size than real distances, so the first
// edge measured replaces it.
constexpr f64 EMPTY_DISTANCE = -1e240;

// A shape with no contours or edges asks for 0 bytes, which is raised to 1. The memory is not
// given back here; its lifetime is up to the allocator.
void* take(Allocator* alloc, u64 bytes, u32 zero) {
    return alloc->alloc(alloc->user, bytes ? bytes : 1, 16, zero);
}

void channel_init(MsdfChannelSelector* k) {
    k->min_true = {EMPTY_DISTANCE, 1};
    k->min_negative = EMPTY_DISTANCE;
    k->min_positive = -EMPTY_DISTANCE;
    k->near_edge = nullptr;
    k->near_param = 0;
}

// min_negative climbs towards 0 from below and min_positive falls towards it from above. A
// distance of exactly 0 settles both.
void offer_perpendicular(MsdfChannelSelector* k, f64 pd) {
    if (pd <= 0 && pd > k->min_negative) k->min_negative = pd;
    if (pd >= 0 && pd < k->min_positive) k->min_positive = pd;
}

// For (1, 5, 3), lo is 1 and hi is 5, m becomes 3, and the larger of lo and m is 3.
f64 median3(f64 a, f64 b, f64 c) {
    f64 lo = a < b ? a : b, hi = a < b ? b : a;
    f64 m = hi < c ? hi : c;
    return lo > m ? lo : m;
}

f64 med(const MsdfDistance4& d) {
    return median3(d.v[0], d.v[1], d.v[2]);
}

u32 shape_edge_count(const MsdfShape* shape) {
    u32 n = 0;
    for (u32 i = 0; i < shape->contour_count; i++) n += shape->contours[i].count;
    return n;
}

}  // namespace

f32 msdf_median(f32 a, f32 b, f32 c) {
    f32 lo = a < b ? a : b, hi = a < b ? b : a;
    f32 m = hi < c ? hi : c;
    return lo > m ? lo : m;
}

u8 msdf_float_to_byte(f32 v) {
    f32 s = v * 256.0f;
    // The negated test sends NaN to 0 as well. A value of 0.5 becomes 128, and anything from
    // 255/256 up becomes 255.
    if (!(s > 0)) return 0;
    if (s >= 255) return 255;
    return (u8)s;
}

// ---- selectors ----

void msdf_selector_init(MsdfMultiSelector* s, MsdfVec2 point) {
    s->point = point;
    for (u32 c = 0; c < 3; c++) channel_init(&s->channel[c]);
}

void msdf_selector_reset(MsdfMultiSelector* s, MsdfVec2 p) {
    // Moving the point by some length changes its distance to a shape by no more than that length.
    // The old distance widened by the move is therefore still an upper limit, and the extra 0.001
    // absorbs rounding so that the edge behind it can win again. A distance of 3 after a move of 1
    // becomes 4.001.
    f64 delta = 1.001 * v_len(v_sub(p, s->point));
    for (u32 c = 0; c < 3; c++) {
        MsdfChannelSelector* k = &s->channel[c];
        k->min_true.distance += k->min_true.distance > 0 ? delta : -delta;
        k->min_negative = -fabs(k->min_true.distance);
        k->min_positive = fabs(k->min_true.distance);
        // The widened value is only a limit and belongs to no edge until msdf_selector_add_edge
        // finds one that beats it.
        k->near_edge = nullptr;
        k->near_param = 0;
    }
    s->point = p;
}

// The relevance test with the distance moved since the cache's point already known.
static bool edge_relevant_moved(const MsdfEdgeCache* c, const MsdfChannelSelector* k, f64 delta) {
    // The edge can have come closer by at most delta since it was measured. If even that leaves it
    // farther than the current best, its true distance cannot matter.
    if (c->abs_distance - delta <= fabs(k->min_true.distance)) return true;
    // A domain value this close to 0 may have changed sign since, so the cached perpendicular
    // distances can't be relied on.
    if (fabs(c->start_domain) < delta || fabs(c->end_domain) < delta) return true;
    // start_perp is meaningful only while start_domain is positive, since msdf_selector_add_edge
    // writes it only then. The same holds for the end pair below.
    if (c->start_domain > 0 &&
        (c->start_perp < 0 ? c->start_perp + delta >= k->min_negative : c->start_perp - delta <= k->min_positive))
        return true;
    if (c->end_domain > 0 &&
        (c->end_perp < 0 ? c->end_perp + delta >= k->min_negative : c->end_perp - delta <= k->min_positive))
        return true;
    return false;
}

// Works out the move for a single channel. msdf_selector_add_edge calls the inner test directly,
// so that one length serves all three channels.
bool msdf_edge_relevant(const MsdfEdgeCache* c, const MsdfChannelSelector* k, MsdfVec2 p) {
    return edge_relevant_moved(c, k, 1.001 * v_len(v_sub(p, c->point)));
}

// Measures the edge once and offers the result to each channel in its colour. prev and next must
// be its neighbours on the contour, because their directions decide which side of each corner the
// point is on.
void msdf_selector_add_edge(MsdfMultiSelector* s, MsdfEdgeCache* c, const MsdfEdge* prev, const MsdfEdge* e,
                            const MsdfEdge* next) {
    MsdfVec2 p = s->point;
    bool relevant = false;
    f64 moved = 1.001 * v_len(v_sub(p, c->point));
    for (u32 ch = 0; ch < 3 && !relevant; ch++)
        if ((e->color & (1 << ch)) && edge_relevant_moved(c, &s->channel[ch], moved)) relevant = true;
    // The cache must stay untouched here: its values belong to c->point, and later moves have to
    // be measured from there.
    if (!relevant) return;
    f64 param = 0;
    MsdfSignedDistance d = msdf_edge_signed_distance(e, p, &param);
    for (u32 ch = 0; ch < 3; ch++) {
        MsdfChannelSelector* k = &s->channel[ch];
        if (!(e->color & (1 << ch)) || !msdf_distance_less(d, k->min_true)) continue;
        k->min_true = d;
        k->near_edge = e;
        k->near_param = param;
    }
    c->point = p;
    c->abs_distance = fabs(d.distance);
    MsdfVec2 ap = v_sub(p, msdf_edge_point(e, 0)), bp = v_sub(p, msdf_edge_point(e, 1));
    MsdfVec2 a_dir = v_norm(msdf_edge_direction(e, 0)), b_dir = v_norm(msdf_edge_direction(e, 1));
    MsdfVec2 prev_dir = v_norm(msdf_edge_direction(prev, 1)), next_dir = v_norm(msdf_edge_direction(next, 0));
    // The sum of the two unit directions at the corner splits the plane between the neighbouring
    // edges. A positive value puts the point on this edge's side.
    f64 start_domain = v_dot(ap, v_norm(v_add(prev_dir, a_dir)));
    f64 end_domain = -v_dot(bp, v_norm(v_add(b_dir, next_dir)));
    if (start_domain > 0) {
        f64 pd = d.distance;
        MsdfVec2 back = v_mul(a_dir, -1);
        f64 cr = v_cross(ap, back);
        // The point must lie behind the start, and the edge's extended line must be nearer than
        // the edge itself. For an edge leaving (0, 0) along +x and the point (-3, -1), the true
        // distance is about 3.16 and the line's is 1, so 1 is offered.
        if (v_dot(ap, back) > 0 && fabs(cr) < fabs(pd)) {
            // back is the reversed direction, which flips the sign of the cross product; the minus
            // restores it. The end case below uses b_dir as it is and needs none.
            pd = -cr;
            for (u32 ch = 0; ch < 3; ch++)
                if (e->color & (1 << ch)) offer_perpendicular(&s->channel[ch], pd);
        }
        c->start_perp = pd;
    }
    if (end_domain > 0) {
        f64 pd = d.distance;
        f64 cr = v_cross(bp, b_dir);
        if (v_dot(bp, b_dir) > 0 && fabs(cr) < fabs(pd)) {
            pd = cr;
            for (u32 ch = 0; ch < 3; ch++)
                if (e->color & (1 << ch)) offer_perpendicular(&s->channel[ch], pd);
        }
        c->end_perp = pd;
    }
    c->start_domain = start_domain;
    c->end_domain = end_domain;
}

// The sign of the true distance chooses the bound, so a perpendicular distance can bring the
// result nearer to 0 but not move it to the other side on its own.
f64 msdf_channel_distance(const MsdfChannelSelector* k, MsdfVec2 p) {
    f64 m = k->min_true.distance < 0 ? k->min_negative : k->min_positive;
    f64 candidate = k->min_true.distance;
    const MsdfEdge* e = k->near_edge;
    if (e) {
        f64 t = k->near_param, limit = fabs(k->min_true.distance);
        // Only a parameter beyond an end swaps the true distance for the one to the extended
        // tangent, and only when that is no larger. Between 0 and 1 the true distance stands.
        if (t < 0) {
            MsdfVec2 dir = v_norm(msdf_edge_direction(e, 0)), aq = v_sub(p, msdf_edge_point(e, 0));
            if (v_dot(aq, dir) < 0 && fabs(v_cross(aq, dir)) <= limit) candidate = v_cross(aq, dir);
        } else if (t > 1) {
            MsdfVec2 dir = v_norm(msdf_edge_direction(e, 1)), bq = v_sub(p, msdf_edge_point(e, 1));
            if (v_dot(bq, dir) > 0 && fabs(v_cross(bq, dir)) <= limit) candidate = v_cross(bq, dir);
        }
    }
    if (fabs(candidate) < fabs(m)) m = candidate;
    return m;
}

MsdfDistance4 msdf_selector_distance(const MsdfMultiSelector* s) {
    MsdfDistance4 d;
    for (u32 c = 0; c < 3; c++) d.v[c] = msdf_channel_distance(&s->channel[c], s->point);
    // The fourth channel takes the plain nearest distance over all colours, without the extended
    // lines, so corners are round in it.
    MsdfSignedDistance nearest = s->channel[0].min_true;
    if (msdf_distance_less(s->channel[1].min_true, nearest)) nearest = s->channel[1].min_true;
    if (msdf_distance_less(s->channel[2].min_true, nearest)) nearest = s->channel[2].min_true;
    d.v[3] = nearest.distance;
    return d;
}

// Both selectors must be set to the same point. near_edge and near_param have to travel with
// min_true, since msdf_channel_distance reads the three together. On a tie a keeps its own.
void msdf_selector_merge(MsdfMultiSelector* a, const MsdfMultiSelector* b) {
    for (u32 c = 0; c < 3; c++) {
        MsdfChannelSelector* ka = &a->channel[c];
        const MsdfChannelSelector* kb = &b->channel[c];
        if (msdf_distance_less(kb->min_true, ka->min_true)) {
            ka->min_true = kb->min_true;
            ka->near_edge = kb->near_edge;
            ka->near_param = kb->near_param;
        }
        if (kb->min_negative > ka->min_negative) ka->min_negative = kb->min_negative;
        if (kb->min_positive < ka->min_positive) ka->min_positive = kb->min_positive;
    }
}

// Overlapping contours work because a point inside one outer contour takes the nearest inner
// (positively wound) distance that is still inside, never a seam between the two.
MsdfDistance4 msdf_combine_contours(const MsdfMultiSelector* sel, const i32* w, u32 count, MsdfVec2 p) {
    MsdfMultiSelector shape, inner, outer;
    msdf_selector_init(&shape, p);
    msdf_selector_init(&inner, p);
    msdf_selector_init(&outer, p);
    for (u32 i = 0; i < count; i++) {
        MsdfDistance4 d = msdf_selector_distance(&sel[i]);
        msdf_selector_merge(&shape, &sel[i]);
        // inner gathers the positively wound contours that have the point inside, and outer the
        // negatively wound ones that have it on their negative side. Contours of winding 0 go into
        // shape alone.
        if (w[i] > 0 && med(d) >= 0) msdf_selector_merge(&inner, &sel[i]);
        if (w[i] < 0 && med(d) <= 0) msdf_selector_merge(&outer, &sel[i]);
    }
    MsdfDistance4 shape_d = msdf_selector_distance(&shape);
    MsdfDistance4 inner_d = msdf_selector_distance(&inner);
    MsdfDistance4 outer_d = msdf_selector_distance(&outer);
    f64 in = med(inner_d), out = med(outer_d);
    MsdfDistance4 result;
    i32 winding;
    // A selector that gathered nothing has a median of -1e240. An empty inner fails the first
    // test, an empty outer loses on size to any real inner distance, and with both empty neither
    // branch holds and shape_d is returned.
    if (in >= 0 && fabs(in) <= fabs(out)) {
        result = inner_d;
        winding = 1;
        for (u32 i = 0; i < count; i++) {
            if (w[i] <= 0) continue;
            MsdfDistance4 d = msdf_selector_distance(&sel[i]);
            // With the point inside two overlapping contours at medians 3 and 5, the merged inner
            // gives 3, the seam. This step raises it to 5, as long as that is nearer than the
            // outer distance.
            if (fabs(med(d)) < fabs(out) && med(d) > med(result)) result = d;
        }
    } else if (out <= 0 && fabs(out) < fabs(in)) {
        result = outer_d;
        winding = -1;
        for (u32 i = 0; i < count; i++) {
            if (w[i] >= 0) continue;
            MsdfDistance4 d = msdf_selector_distance(&sel[i]);
            if (fabs(med(d)) < fabs(in) && med(d) < med(result)) result = d;
        }
    } else {
        return shape_d;
    }
    for (u32 i = 0; i < count; i++) {
        if (w[i] == winding) continue;
        MsdfDistance4 d = msdf_selector_distance(&sel[i]);
        // The remaining contours may still be closer on the same side. Inside a letter at 5 from
        // the outline but 1 from a hole, the hole's distance wins.
        if (med(d) * med(result) >= 0 && fabs(med(d)) < fabs(med(result))) result = d;
    }
    // When the choice made no difference to the median, the merge of all contours is preferred, as
    // its channels take in the edges of every contour.
    if (med(result) == med(shape_d)) return shape_d;
    return result;
}

// ---- the field ----

void msdf_generate_mtsdf(MsdfBitmap* bm, const MsdfShape* shape, f64 scale, MsdfVec2 translate, f64 lower, f64 upper,
                         Allocator* alloc) {
    u32 edges = shape_edge_count(shape);
    // The caches must start zeroed: a cached distance of 0 passes the first relevance test at any
    // point, so each coloured edge is measured the first time it is met.
    MsdfEdgeCache* caches = (MsdfEdgeCache*)take(alloc, sizeof(MsdfEdgeCache) * edges, 1);
    MsdfMultiSelector* sel = (MsdfMultiSelector*)take(alloc, sizeof(MsdfMultiSelector) * shape->contour_count, 0);
    i32* windings = (i32*)take(alloc, sizeof(i32) * shape->contour_count, 0);
    for (u32 i = 0; i < shape->contour_count; i++) {
        msdf_selector_init(&sel[i], {0, 0});
        windings[i] = msdf_contour_winding(&shape->contours[i]);
    }
    f64 range = upper - lower;
    for (i32 row = 0; row < bm->height; row++) {
        // Odd rows run backwards, so each pixel is next to the one before it. The move stays at
        // one pixel, which keeps the carried limits tight and lets more edges be skipped.
        bool leftward = row & 1;
        for (i32 i = 0; i < bm->width; i++) {
            i32 col = leftward ? bm->width - 1 - i : i;
            // Pixel centres are mapped back to shape units; translate is in those units, not in
            // pixels.
            MsdfVec2 p = {(col + 0.5) / scale - translate.x, (row + 0.5) / scale - translate.y};
            u32 slot = 0;
            for (u32 ci = 0; ci < shape->contour_count; ci++) {
                // Done even for an empty contour, whose selector would otherwise keep an old
                // point.
                msdf_selector_reset(&sel[ci], p);
                const MsdfContour* c = &shape->contours[ci];
                if (c->count == 0) continue;
                u32 n = c->count;
                for (u32 k = 0; k < n; k++) {
                    // The walk starts at the last edge: with three edges, k = 0 gives cur 2, prev
                    // 1 and next 0. The order must be the same for every pixel, because slot ties
                    // each cache to one edge by position.
                    u32 cur = (k + n - 1) % n;
                    const MsdfEdge* prev = &c->edges[(cur + n - 1) % n];
                    const MsdfEdge* next = &c->edges[(cur + 1) % n];
                    msdf_selector_add_edge(&sel[ci], &caches[slot++], prev, &c->edges[cur], next);
                }
            }
            MsdfDistance4 d = msdf_combine_contours(sel, windings, shape->contour_count, p);
            f32* px = bm->pixels + ((u64)col + (u64)row * bm->width) * bm->channels;
            // lower maps to 0 and upper to 1, so the outline falls at 0.5 when the range is
            // symmetric. The bitmap needs at least four channels per pixel.
            for (u32 ch = 0; ch < 4; ch++) px[ch] = (f32)((d.v[ch] - lower) / range);
        }
    }
    msdf_sign_correction(bm, shape, scale, translate, lower, upper, alloc);
    msdf_error_correction(bm, shape, scale, translate, 1.0 / range, alloc);
}

void msdf_sign_correction(MsdfBitmap* bm, const MsdfShape* shape, f64 scale, MsdfVec2 translate, f64 lower, f64 upper,
                          Allocator* alloc) {
    // The stored value of distance 0, by the same mapping as in msdf_generate_mtsdf. A range of -2
    // to 2 gives 0.5.
    f32 z = lower == upper ? 0.5f : (f32)(lower / (lower - upper));
    i32 w = bm->width, h = bm->height, nc = bm->channels;
    // Per pixel: 1 where the sign agreed with the scanline, -1 where it was flipped, 0 where it
    // was undecided. The last relies on zeroed memory.
    i8* match = (i8*)take(alloc, (u64)w * h, 1);
    MsdfScanline sl = {};
    // A single edge crosses a line at most three times, so this is enough for msdf_scanline, which
    // asserts on its capacity. The list is reused for each row.
    sl.cap = 3 * shape_edge_count(shape) + 16;
    sl.items = (MsdfIntersection*)take(alloc, sizeof(MsdfIntersection) * sl.cap, 0);
    bool ambiguous = false;
    for (i32 row = 0; row < h; row++) {
        msdf_scanline(shape, (row + 0.5) / scale - translate.y, &sl);
        for (i32 col = 0; col < w; col++) {
            bool filled = msdf_scanline_filled(&sl, (col + 0.5) / scale - translate.x) != 0;
            f32* px = bm->pixels + ((u64)col + (u64)row * w) * nc;
            f32 sd = msdf_median(px[0], px[1], px[2]);
            i8* m = &match[col + row * w];
            if (sd == z) {
                ambiguous = true;
            } else if ((sd > z) == filled) {
                *m = 1;
            } else {
                // Mirrors the channels about z, for example 0.7 to 0.3 with z at 0.5. Mirroring
                // all three mirrors their median too.
                for (u32 c = 0; c < 3; c++) px[c] = 2 * z - px[c];
                *m = -1;
            }
            // The true distance is checked on its own, since it can be on the right side while the
            // median is not, or the reverse.
            if ((px[3] > z) != filled) px[3] = 2 * z - px[3];
        }
    }
    if (!ambiguous) return;
    for (i32 row = 0; row < h; row++) {
        for (i32 col = 0; col < w; col++) {
            if (match[col + row * w] != 0) continue;
            i32 sum = 0;
            if (col > 0) sum += match[col - 1 + row * w];
            if (col < w - 1) sum += match[col + 1 + row * w];
            if (row > 0) sum += match[col + (row - 1) * w];
            if (row < h - 1) sum += match[col + (row + 1) * w];
            // An undecided pixel follows its neighbours and is mirrored only when more of them
            // were flipped than agreed. Its median stays at z, but the channels swap sides. match
            // is not updated, so the visiting order has no effect.
            if (sum >= 0) continue;
            f32* px = bm->pixels + ((u64)col + (u64)row * w) * nc;
            for (u32 c = 0; c < 3; c++) px[c] = 2 * z - px[c];
        }
    }
}

// ---- framing and the glyph ----

void msdf_frame(MsdfGlyphWork* work, f64 pixels_per_em, f64 range_px) {
    f64 s = pixels_per_em * work->scale;
    // Half the range in shape units, so that the field spans range_px pixels at any size.
    f64 half = 0.5 * range_px / s;
    work->pixels_per_unit = s;
    work->range_lower = -half;
    work->range_upper = half;
    work->border = 0;
    if (work->left >= work->right || work->bottom >= work->top) {
        work->width = work->height = 0;
        work->translate_x = work->translate_y = 0;
        return;
    }
    f64 l = work->left - half, b = work->bottom - half, r = work->right + half, t = work->top + half;
    f64 wpx = (r - l) * s;
    // The extra pixel leaves room to centre the glyph. A width of 10.4 becomes 12, and the spare
    // 1.6 is split into 0.8 on each side.
    work->width = (i32)ceil(wpx) + 1;
    work->translate_x = (work->width - wpx) * 0.5 / s - l;
    // Vertically the shift is a whole number of pixels instead, so y = 0 lands on a pixel
    // boundary. With b * s = -3.2 and t * s = 10.1, y0 is -4, the height is 15 and y = 0 sits 4
    // pixels up.
    f64 y0 = floor(b * s - 0.5);
    work->height = (i32)(ceil(t * s + 0.5) - y0);
    work->translate_y = -y0 / s;
}

// Returns 0 if the glyph is still too large after five framings; work then holds the last one.
i32 msdf_glyph_fit(MsdfGlyphWork* work, f64 start_pixel_size) {
    f64 size = start_pixel_size;
    msdf_frame(work, size, MSDF_RANGE_PX);
    for (u32 frames = 1; work->width > MSDF_CELL_PX || work->height > MSDF_CELL_PX; frames++) {
        if (frames == 5) return 0;
        // The border around the glyph is fixed in pixels and does not shrink with the size, so one
        // step may not be enough. Aiming 2 pixels under the cell leaves room for the rounding in
        // msdf_frame.
        size = size * (MSDF_CELL_PX - 2) / (work->width > work->height ? work->width : work->height);
        msdf_frame(work, size, MSDF_RANGE_PX);
    }
    return 1;
}

// A result of 1 does not promise pixels: blank or overly costly glyphs also return 1 with *out
// null. Only a failed fit returns 0.
i32 msdf_glyph_generate(const MsdfGlyphSource* source, u32 code_point, f64 scale, MsdfGlyphWork* work, u8** out,
                        Allocator* alloc) {
    *out = nullptr;
    work->width = work->height = 0;
    if (!msdf_glyph_shape(work, source, code_point, scale, alloc)) {
        u32 glyph = code_point == MSDF_MISSING_GLYPH ? 0 : source->glyph_index(source->user, code_point);
        work->code_point = code_point;
        work->scale = scale;
        work->advance = source->glyph_advance(source->user, (i32)glyph) * scale;
        work->has_outline = 0;
        return 1;
    }
    if (work->right <= work->left || work->top <= work->bottom) return 1;
    if (!msdf_glyph_fit(work, MSDF_SIZE_PX)) return 0;
    if (work->width == 0 || work->height == 0) return 1;
    u64 pixels = (u64)work->width * (u64)work->height;
    // The work grows with edges times pixels, so a glyph over the limit is turned into one without
    // an outline. The product is taken in 64 bits to keep it from wrapping.
    if ((u64)shape_edge_count(&work->shape) * pixels > MSDF_MAX_EDGE_PIXELS) {
        work->width = work->height = 0;
        work->has_outline = 0;
        return 1;
    }
    // Colours must be set before the field is built, because msdf_selector_add_edge skips an edge
    // that has none of the three channel bits.
    msdf_edge_coloring(&work->shape, 3.0, 0, alloc);
    MsdfBitmap bm = {(f32*)take(alloc, sizeof(f32) * 4 * pixels, 0), work->width, work->height, 4};
    msdf_generate_mtsdf(&bm, &work->shape, work->pixels_per_unit, {work->translate_x, work->translate_y},
                        work->range_lower, work->range_upper, alloc);
    u8* bytes = (u8*)take(alloc, 4 * pixels, 0);
    for (u64 i = 0; i < 4 * pixels; i++) bytes[i] = msdf_float_to_byte(bm.pixels[i]);
    *out = bytes;
    return 1;
}
