// sfnt_instance_glyf.cpp: the instancer's glyph work: glyph parsing, gvar deltas with inferred
// untouched points, bounds through composite components, and re-encoding of varied glyphs.
#include <math.h>

#include "lib/byte_order.h"
#include "lib/data/internal/sfnt_instance_internal.h"

// Turns glyph bytes into editable points or components, moves them by the font's variation data,
// and writes them back. The caller parses a glyph, has its deltas summed, and applies them itself;
// bounds come later, once all glyphs are final, because a composite's box depends on the glyphs it
// names. Encoding comes last, as it writes those bounds. Parsed arrays live in the caller's arena
// and must outlast all of these steps.
f64 round_half_away(f64 v) {
    return round(v);
}

// Rounds before clamping, and clamps before the cast, because converting an out-of-range floating
// value to an integer is undefined. 40000.2 gives 32767.
i16 clamp_i16(f64 v) {
    v = round(v);
    return v < -32768 ? (i16)-32768 : v > 32767 ? (i16)32767 : (i16)v;
}

// The same order as clamp_i16, for coordinates that deltas may push far beyond 16 bits: 3e9 gives
// 2147483647.
i32 round_i32(f64 v) {
    v = round(v);
    return v < -2147483648.0 ? (i32)(-2147483647 - 1) : v > 2147483647.0 ? 2147483647 : (i32)v;
}

namespace {

// Signed, with 14 fraction bits: 0x4000 is 1, 0x6000 is 1.5 and 0xC000 is -1.
f32 f2dot14(const u8* p) {
    return (f32)(i16)load_be16(p) / 16384.0f;
}

// A cursor over one glyph's variation data: every read is checked against `end`.
struct Reader {
    const u8* p;
    const u8* end;
    // Stays false after the first read past the end, and later reads then return 0 without moving.
    // Callers can make several reads and test once.
    bool ok;
    u32 u8v() {
        if (!ok || p + 1 > end) return ok = false, 0;
        return *p++;
    }
    u32 u16v() {
        if (!ok || p + 2 > end) return ok = false, 0;
        u32 v = load_be16(p);
        p += 2;
        return v;
    }
};

bool parse_simple(const u8* p, u32 length, InstGlyph* g, Arena* a) {
    u32 nc = (u32)g->contours;
    // Covers the 10-byte header, the end points and the instruction length that follows them, all
    // of which are read below without further checks.
    if (length < nc * 2 + 12) return false;
    g->end_points = arena_push_array(a, u16, nc ? nc : 1);
    for (u32 i = 0; i < nc; i++) g->end_points[i] = load_be16(p + 10 + 2 * i);
    // The last end point gives the point count: contours ending at 3 and 7 make 8 points.
    u32 n = nc ? (u32)g->end_points[nc - 1] + 1 : 0;
    u64 at = 10 + 2 * (u64)nc;
    u32 instructions = load_be16(p + at);
    // Instructions are stepped over, not kept; glyph_encode writes a length of 0 in their place.
    at += 2 + instructions;
    g->points = n;
    g->flags = arena_push_array(a, u8, n ? n : 1);
    g->x = arena_push_array(a, i32, n ? n : 1);
    g->y = arena_push_array(a, i32, n ? n : 1);
    for (u32 i = 0; i < n;) {
        if (at >= length) return false;
        u8 f = p[at++];
        u32 repeat = 0;
        // Bit 3 says that a count of further points with the same flag follows. A count of 3
        // covers 4 points in all, and a run reaching past the last point is cut there.
        if (f & 8) {
            if (at >= length) return false;
            repeat = p[at++];
        }
        for (u32 r = 0; r <= repeat && i < n; r++) g->flags[i++] = f;
    }
    // All x values come first, then all y values, each as a step from the point before. The sums
    // are stored, so g->x and g->y hold absolute positions. At most 65536 points of 16-bit steps
    // cannot overflow the i32.
    for (u32 axis = 0; axis < 2; axis++) {
        u8 short_bit = axis ? 4 : 2, same_bit = axis ? 0x20 : 0x10;
        i32* out = axis ? g->y : g->x;
        i32 v = 0;
        for (u32 i = 0; i < n; i++) {
            u8 f = g->flags[i];
            // With the short bit, one byte holds the size of the step and the other bit means
            // positive. Without it, the other bit means no step and no bytes, and its absence a
            // signed word.
            if (f & short_bit) {
                if (at + 1 > length) return false;
                i32 d = p[at++];
                v += (f & same_bit) ? d : -d;
            } else if (!(f & same_bit)) {
                if (at + 2 > length) return false;
                v += (i16)load_be16(p + at);
                at += 2;
            }
            out[i] = v;
        }
    }
    return true;
}

// Components of a composite: counted in a first pass, read in the second.
bool parse_composite(const u8* p, u32 length, InstGlyph* g, Arena* a) {
    // The first pass makes the same checks over the same bytes, so the array gets its exact size
    // before the second pass fills it. At least one component is read before the loop can end, so
    // n is never 0.
    for (u32 pass = 0; pass < 2; pass++) {
        u64 at = 10;
        u32 n = 0;
        for (;;) {
            if (at + 4 > length) return false;
            u32 flags = load_be16(p + at), glyph = load_be16(p + at + 2);
            at += 4;
            u32 arg_size = (flags & SFNT_ARG_WORDS) ? 4 : 2;
            // At most one kind of matrix is read, in this order of preference. The chain further
            // down that reads it must keep the same order, or the bytes would be taken apart
            // differently from how they were counted.
            u32 scale_size = (flags & SFNT_HAVE_SCALE)      ? 2
                             : (flags & SFNT_HAVE_XY_SCALE) ? 4
                             : (flags & SFNT_HAVE_2X2)      ? 8
                                                            : 0;
            if (at + arg_size + scale_size > length) return false;
            if (pass == 1) {
                InstComponent* c = &g->components[n];
                *c = {};
                c->flags = (u16)flags;
                c->glyph = (u16)glyph;
                // Offsets are signed, point numbers are not: the byte 0xFE is -2 as an offset and
                // 254 as a point number.
                bool xy = (flags & SFNT_ARGS_XY) != 0;
                if (flags & SFNT_ARG_WORDS) {
                    c->arg1 = xy ? (i16)load_be16(p + at) : (i32)load_be16(p + at);
                    c->arg2 = xy ? (i16)load_be16(p + at + 2) : (i32)load_be16(p + at + 2);
                } else {
                    c->arg1 = xy ? (i8)p[at] : (i32)p[at];
                    c->arg2 = xy ? (i8)p[at + 1] : (i32)p[at + 1];
                }
                const u8* s = p + at + arg_size;
                // Without a stored matrix the component is placed unscaled. The cross terms stay 0
                // from the clearing above unless all four values are given.
                c->xx = c->yy = 1.0f;
                if (flags & SFNT_HAVE_SCALE) {
                    c->xx = c->yy = f2dot14(s);
                } else if (flags & SFNT_HAVE_XY_SCALE) {
                    c->xx = f2dot14(s), c->yy = f2dot14(s + 2);
                } else if (flags & SFNT_HAVE_2X2) {
                    c->xx = f2dot14(s), c->xy = f2dot14(s + 2), c->yx = f2dot14(s + 4), c->yy = f2dot14(s + 6);
                }
            }
            at += arg_size + scale_size;
            n++;
            if (!(flags & SFNT_MORE_COMPONENTS)) break;
        }
        if (pass == 0) {
            g->components = arena_push_array(a, InstComponent, n);
            g->component_count = n;
        }
    }
    return true;
}

bool unpack_point_numbers(Reader* r, u32 n, u16** out, u32* count, bool* all, Arena* a) {
    u32 c = r->u8v();
    // A high bit marks a two-byte count: 0x81 0x05 is 1 * 256 + 5 = 261.
    if (c & 0x80) c = (c & 0x7F) << 8 | r->u8v();
    if (!r->ok) return false;
    *all = c == 0;
    *count = c;
    // A count of 0 stands for every point. `out` is left alone then, so the caller has to look at
    // `all` first.
    if (c == 0) return true;
    u16* pts = arena_push_array(a, u16, c);
    u32 i = 0, v = 0;
    while (i < c) {
        u32 control = r->u8v();
        if (!r->ok) return false;
        u32 run = (control & 0x7F) + 1;
        for (u32 k = 0; k < run && i < c; k++) {
            // Numbers are stored as increases over the one before, as bytes or, with the high bit
            // of the control, as words. Control 0x02 and the bytes 3, 1, 4 give the points 3, 4,
            // 8.
            v += (control & 0x80) ? r->u16v() : r->u8v();
            // Keeps every number below n, so gvar_apply_glyph can use them as indexes unchecked.
            if (!r->ok || v >= n) return false;
            pts[i++] = (u16)v;
        }
    }
    *out = pts;
    return true;
}

bool unpack_deltas(Reader* r, u32 count, f32* out) {
    u32 i = 0;
    while (i < count) {
        u32 control = r->u8v();
        if (!r->ok) return false;
        // Runs of 1 to 64 deltas. Control 0x83 gives four zeros with no bytes of their own, 0x41
        // two signed words and 0x01 two signed bytes.
        u32 run = (control & 0x3F) + 1;
        for (u32 k = 0; k < run && i < count; k++) {
            i32 v = 0;
            if (control & 0x80)
                v = 0;
            else if (control & 0x40)
                v = (i16)r->u16v();
            else
                v = (i8)r->u8v();
            if (!r->ok) return false;
            out[i++] = (f32)v;
        }
    }
    return true;
}

// Infers the deltas of untouched points of one axis, contour by contour.
void glyph_iup(const InstGlyph* g, const i32* orig, f32* d, const u8* touched) {
    u32 start = 0;
    for (u32 c = 0; c < (u32)g->contours; c++) {
        u32 end = g->end_points[c];
        // End points come from the font as they were. A contour that runs backwards or past the
        // points ends the work before anything is indexed with it.
        if (end < start || end >= g->points) return;
        u32 first = 0xFFFFFFFFu;
        for (u32 i = start; i <= end; i++)
            if (touched[i]) {
                first = i;
                break;
            }
        // A contour with no touched point keeps its zero deltas.
        if (first != 0xFFFFFFFFu) {
            u32 len = end - start + 1;
            // Walk the touched points cyclically; fill the untouched ones between each pair.
            u32 prev = first;
            // The last step comes back to `first`, closing the circle. With a single touched
            // point, prev and next are then the same point, and the whole contour takes its delta.
            for (u32 step = 1; step <= len; step++) {
                u32 i = start + (first - start + step) % len;
                if (!touched[i]) continue;
                u32 next = i;
                for (u32 k = start + (prev - start + 1) % len; k != next; k = start + (k - start + 1) % len) {
                    // `orig` must hold the unvaried coordinates. instance() moves g->x and g->y
                    // only after all tuples are summed, so each tuple is inferred from the same
                    // shape.
                    f64 a = orig[prev], b = orig[next], da = d[prev], db = d[next];
                    if (a == b) {
                        d[k] = da == db ? (f32)da : 0.0f;
                        continue;
                    }
                    // Between the two touched positions the delta is interpolated; at or beyond
                    // either one it is copied from it. With positions 100 and 200 moving by 10 and
                    // 20, a point at 150 moves by 15 and a point at 50 by 10.
                    f64 lo = a, hi = b, dlo = da, dhi = db;
                    if (lo > hi) lo = b, hi = a, dlo = db, dhi = da;
                    f64 v = orig[k];
                    if (v <= lo)
                        d[k] = (f32)dlo;
                    else if (v >= hi)
                        d[k] = (f32)dhi;
                    else
                        d[k] = (f32)(dlo + (v - lo) * (dhi - dlo) / (hi - lo));
                }
                prev = next;
            }
        }
        start = end + 1;
    }
}

}  // namespace

u64 glyph_scratch_bound(const u8* p, u32 length) {
    // Data too short for the header or the end points gives 0: glyph_parse refuses it, or takes it
    // as an empty glyph, before pushing anything.
    if (length < 10) return 0;
    i32 contours = (i16)load_be16(p);
    u64 points, kept;
    if (contours >= 0) {
        u64 nc = (u64)contours;
        if (length < 12 + 2 * nc) return 0;
        points = nc ? (u64)load_be16(p + 10 + 2 * (nc - 1)) + 1 : 0;
        kept = 2 * nc + 9 * points;  // end points, flags, x, y
    } else {
        points = length / 4;  // components of 4 bytes at the least
        kept = sizeof(InstComponent) * points;
    }
    // While the glyph is varied: dx, dy; tx, ty, touched; shared and private point numbers and
    // one tuple's deltas; each over the points and 4 phantoms. Then alignment.
    return kept + 33 * (points + 4) + 256;
}

bool glyph_parse(const u8* p, u32 length, InstGlyph* g, Arena* a) {
    *g = {};
    // An empty glyph has contours 0 and no points, so the code for simple glyphs handles it
    // without a special case.
    if (length == 0) {
        g->empty = 1;
        return true;
    }
    if (length < 10) return false;
    g->contours = (i16)load_be16(p);
    for (u32 i = 0; i < 4; i++) g->source_bounds[i] = (i16)load_be16(p + 2 + 2 * i);
    if (g->contours >= 0) return parse_simple(p, length, g, a);
    return parse_composite(p, length, g, a);
}

bool gvar_apply_glyph(const InstGvar* gv, u32 glyph, const InstGlyph* g, u32 point_count, const i32* coords, f32* dx,
                      f32* dy, Arena* a) {
    // Returning true here means "no variation", not an error. dx and dy are added to, never set,
    // so they have to hold zeros when this is called.
    if (!gv->data || glyph >= gv->glyph_count) return true;
    u32 n = point_count + 4;
    const u8* offs = gv->data + 20;
    u64 start, end;
    if (gv->long_offsets)
        start = load_be32(offs + 4 * (u64)glyph), end = load_be32(offs + 4 * (u64)glyph + 4);
    else
        start = 2 * (u64)load_be16(offs + 2 * (u64)glyph), end = 2 * (u64)load_be16(offs + 2 * (u64)glyph + 2);
    // Equal offsets mean that the glyph does not vary. Both are relative to array_at, which is
    // added only below.
    if (end < start) return false;  // the offsets must not decrease
    if (end == start) return true;
    u64 from = gv->array_at + start, to = gv->array_at + end;
    if (to > gv->length) return false;
    const u8* base = gv->data + from;
    const u8* limit = gv->data + to;
    // Two cursors run side by side: `h` over the tuple headers and `data` over the packed points
    // and deltas, which start at data_offset.
    Reader h = {base, limit, true};
    u32 tuple_field = h.u16v(), data_offset = h.u16v();
    if (!h.ok || data_offset > to - from) return false;
    // The low 12 bits count the tuples. Bit 15 says that point numbers shared by the tuples come
    // first in the data.
    u32 tuples = tuple_field & 0x0FFF;
    Reader data = {base + data_offset, limit, true};
    u16* shared_points = nullptr;
    u32 shared_count = 0;
    bool shared_all = true;
    if ((tuple_field & 0x8000) && !unpack_point_numbers(&data, n, &shared_points, &shared_count, &shared_all, a)) return false;
    u32 axes = gv->axis_count;
    f32* tx = arena_push_array(a, f32, n);
    f32* ty = arena_push_array(a, f32, n);
    u8* touched = arena_push_array(a, u8, n);
    for (u32 t = 0; t < tuples; t++) {
        u32 size = h.u16v(), index = h.u16v();
        if (!h.ok) return false;
        const u8* peak;
        // The peak is either in the header itself or one of the shared ones. For those only the
        // index needs a check, because instance() has measured the shared block.
        if (index & 0x8000) {
            if (h.p + 2 * (u64)axes > h.end) return false;
            peak = h.p;
            h.p += 2 * axes;
        } else {
            if ((index & 0x0FFF) >= gv->shared_count) return false;
            peak = gv->data + gv->shared_at + 2 * (u64)axes * (index & 0x0FFF);
        }
        const u8* inter = nullptr;
        if (index & 0x4000) {
            if (h.p + 4 * (u64)axes > h.end) return false;
            inter = h.p;
            h.p += 4 * axes;
        }
        // The data cursor moves on before the tuple's weight is known, so a tuple skipped for
        // weight 0 still leaves the next one at its own bytes.
        const u8* tuple_data = data.p;
        if (tuple_data + size > limit) return false;
        data.p += size;
        f32 scalar = 1.0f;
        for (u32 j = 0; j < axes && scalar != 0.0f; j++) {
            i32 pk = (i16)load_be16(peak + 2 * j);
            // Without an explicit range the tuple reaches from 0 to its peak: a peak of -16384
            // gives start -16384 and end 0. An explicit range stores all the starts, then all the
            // ends.
            i32 st = inter ? (i16)load_be16(inter + 2 * j) : (pk < 0 ? pk : 0);
            i32 en = inter ? (i16)load_be16(inter + 2 * axes + 2 * j) : (pk > 0 ? pk : 0);
            // The weight is the product over the axes, so a single factor of 0 rules the tuple out
            // and ends the loop.
            scalar *= sfnt_variation_tent(st, pk, en, coords[j]);
        }
        if (scalar == 0.0f) continue;
        // This tuple's points and deltas go when it is summed: 4095 tuples of all points would
        // otherwise pile up far more scratch than the glyph has bytes.
        TempScope tuple_scratch = temp_scope_begin(a);
        Reader r = {tuple_data, tuple_data + size, true};
        u16* points = shared_points;
        u32 count = shared_count;
        bool all = shared_all;
        // A tuple's own point numbers stand in front of its deltas and replace the shared ones for
        // this tuple only. A false return may leave the tuple's scope open and dx and dy half
        // summed; instance() then rewinds its outer scope and gives up on the font.
        if ((index & 0x2000) && !unpack_point_numbers(&r, n, &points, &count, &all, a)) return false;
        u32 m = all ? n : count;
        f32* xs = arena_push_array(a, f32, m ? m : 1);
        f32* ys = arena_push_array(a, f32, m ? m : 1);
        // All x deltas precede all y deltas, so both calls must use the same reader, in this
        // order.
        if (!unpack_deltas(&r, m, xs) || !unpack_deltas(&r, m, ys)) return false;
        if (all) {
            for (u32 i = 0; i < n; i++) dx[i] += scalar * xs[i], dy[i] += scalar * ys[i];
            temp_scope_end(tuple_scratch);
            continue;
        }
        // Deltas gather in tx and ty first, because inference needs this tuple's deltas alone and
        // unweighted. Points named twice add up. Phantom points and components are not inferred,
        // so the ones not named stay at 0.
        for (u32 i = 0; i < n; i++) tx[i] = ty[i] = 0.0f, touched[i] = 0;
        for (u32 i = 0; i < m; i++) tx[points[i]] += xs[i], ty[points[i]] += ys[i], touched[points[i]] = 1;
        if (g->contours > 0) {
            glyph_iup(g, g->x, tx, touched);
            glyph_iup(g, g->y, ty, touched);
        }
        for (u32 i = 0; i < n; i++) dx[i] += scalar * tx[i], dy[i] += scalar * ty[i];
        temp_scope_end(tuple_scratch);
    }
    return true;
}

namespace {

struct Affine {
    f64 xx, xy, yx, yy, dx, dy;
};

// One walk's state: the glyphs above the current one, and the points and components it may
// still visit (nested composites multiply: a few kilobytes of components can name billions).
struct BoundsWalk {
    // The glyph numbers from the outermost composite down. Entries are written at depths 0 to 7
    // only, as the walk stops at depth 8.
    u32 path[9];
    u64 budget;
    bool recursive;
};

bool component_offset(const InstGlyph* glyphs, u32 count, u32 g, u32 index, u32 depth, BoundsWalk* w, f64* ox, f64* oy);

// The points of glyph g as a composite numbers them: its own, or those of its components in
// order, to the nesting limit. Each component counted comes off the budget.
u64 walk_points(const InstGlyph* glyphs, u32 count, u32 g, u32 depth, BoundsWalk* w) {
    const InstGlyph* gl = &glyphs[g];
    if (gl->contours >= 0) return gl->points;
    if (depth >= 8) return 0;
    u64 n = 0;
    for (u32 i = 0; i < gl->component_count && w->budget; i++) {
        if (gl->components[i].glyph >= count) continue;
        w->budget--;
        n += walk_points(glyphs, count, gl->components[i].glyph, depth + 1, w);
    }
    return n;
}

// Point k of glyph g in its own space, counted over its first `end` components when it is a
// composite; false when there is no such point or a component before it cannot be placed.
bool walk_point(const InstGlyph* glyphs, u32 count, u32 g, u32 end, u64 k, u32 depth, BoundsWalk* w, f64* x, f64* y) {
    const InstGlyph* gl = &glyphs[g];
    if (gl->contours >= 0) {
        if (k >= gl->points) return false;
        *x = gl->x[k], *y = gl->y[k];
        return true;
    }
    if (depth >= 8) return false;
    for (u32 i = 0; i < gl->component_count && i < end && w->budget; i++) {
        const InstComponent* c = &gl->components[i];
        if (c->glyph >= count) continue;
        w->budget--;
        // k is counted down by the size of each component until it falls inside one. With
        // components of 4 and 6 points, k = 5 is point 1 of the second.
        u64 n = walk_points(glyphs, count, c->glyph, depth + 1, w);
        if (k >= n) {
            k -= n;
            continue;
        }
        f64 px, py, ox, oy;
        // The point is found in the component's own space and then goes through the component's
        // matrix and offset. That offset may itself come from point matching, so these functions
        // call each other; depth and budget end the recursion.
        if (!walk_point(glyphs, count, c->glyph, ~0u, k, depth + 1, w, &px, &py) ||
            !component_offset(glyphs, count, g, i, depth, w, &ox, &oy))
            return false;
        *x = c->xx * px + c->yx * py + ox;
        *y = c->xy * px + c->yy * py + oy;
        return true;
    }
    return false;
}

// Where component `index` of composite g puts its origin in the composite's space: its offset
// (first through its own matrix with SCALED_OFFSET), or, for point matching, the offset that lays
// its point arg2 onto the composite's point arg1 (numbered over the components before it). False
// when the point numbers name no point.
bool component_offset(const InstGlyph* glyphs, u32 count, u32 g, u32 index, u32 depth, BoundsWalk* w, f64* ox,
                      f64* oy) {
    const InstComponent* c = &glyphs[g].components[index];
    if (c->flags & SFNT_ARGS_XY) {
        *ox = c->arg1, *oy = c->arg2;
        if (c->flags & SFNT_SCALED_OFFSET) {
            f64 tx = c->xx * *ox + c->yx * *oy, ty = c->xy * *ox + c->yy * *oy;
            *ox = tx, *oy = ty;
        }
        return true;
    }
    f64 px, py, qx, qy;
    // `index` limits the search to the components before this one, since a component can be
    // attached only to points already placed. Its own point is searched over all of its glyph,
    // with ~0u as the limit.
    if (!walk_point(glyphs, count, g, index, (u32)c->arg1, depth, w, &px, &py) ||
        !walk_point(glyphs, count, c->glyph, ~0u, (u32)c->arg2, depth + 1, w, &qx, &qy))
        return false;
    *ox = px - (c->xx * qx + c->yx * qy);
    *oy = py - (c->xy * qx + c->yy * qy);
    return true;
}

void bounds_walk(const InstGlyph* glyphs, u32 count, u32 g, Affine m, u32 depth, f64 box[4], bool* any, BoundsWalk* w) {
    const InstGlyph* gl = &glyphs[g];
    if (gl->contours >= 0) {
        // A glyph that does not fit in the budget zeroes it, which glyph_bounds reports as 0. The
        // charge comes before the loop, so no more points are visited than were allowed.
        if (gl->points > w->budget) return void(w->budget = 0);
        w->budget -= gl->points;
        for (u32 i = 0; i < gl->points; i++) {
            f64 x = m.xx * gl->x[i] + m.yx * gl->y[i] + m.dx, y = m.xy * gl->x[i] + m.yy * gl->y[i] + m.dy;
            box[0] = fmin(box[0], x), box[1] = fmin(box[1], y), box[2] = fmax(box[2], x), box[3] = fmax(box[3], y);
            *any = true;
        }
        return;
    }
    if (depth >= 8) return;
    w->path[depth] = g;
    for (u32 i = 0; i < gl->component_count && w->budget && !w->recursive; i++) {
        const InstComponent* c = &gl->components[i];
        if (c->glyph >= count) continue;
        // The path includes the current glyph, so a composite that names itself is caught as well
        // as a longer circle. The same component used twice side by side is no circle and passes.
        for (u32 k = 0; k <= depth; k++) w->recursive |= w->path[k] == c->glyph;
        if (w->recursive) return;
        w->budget--;
        f64 ox, oy;
        if (!component_offset(glyphs, count, g, i, depth, w, &ox, &oy)) continue;
        // k applies the component's matrix first and then m, while the offset goes through m
        // alone. With m only shifting by 10, a component scaled by 0.5 at offset 20 takes x = 100
        // to 50 + 30 = 80.
        Affine k;
        k.xx = m.xx * c->xx + m.yx * c->xy;
        k.xy = m.xy * c->xx + m.yy * c->xy;
        k.yx = m.xx * c->yx + m.yx * c->yy;
        k.yy = m.xy * c->yx + m.yy * c->yy;
        k.dx = m.dx + m.xx * ox + m.yx * oy;
        k.dy = m.dy + m.xy * ox + m.yy * oy;
        bounds_walk(glyphs, count, c->glyph, k, depth + 1, box, any, w);
    }
}

}  // namespace

i32 glyph_bounds(InstGlyph* glyphs, u32 count, u32 g, u64* budget) {
    InstGlyph* gl = &glyphs[g];
    if (gl->bounds_done) return 1;
    // Marks the glyph before the walk, whatever comes of it, so after a result of -1 or 0 the
    // caller has to stop and not ask again.
    gl->bounds_done = 1;
    f64 box[4] = {1e300, 1e300, -1e300, -1e300};
    bool any = false;
    BoundsWalk w = {};
    w.budget = *budget;
    // Walks the actual points down to the simple glyphs instead of joining the components' boxes,
    // because the box of a rotated box can be larger than that of its points.
    bounds_walk(glyphs, count, g, {1, 0, 0, 1, 0, 0}, 0, box, &any, &w);
    if (w.recursive) return -1;
    if (w.budget == 0) return 0;
    *budget = w.budget;
    // With no point visited the box still holds its starting extremes, so zeros are stored
    // instead.
    for (u32 i = 0; i < 4; i++) gl->bounds[i] = any ? clamp_i16(box[i]) : (i16)0;
    return 1;
}

i64 glyph_encode(const InstGlyph* g, u8* out, u64 cap) {
    if (g->empty) return 0;
    u64 at = 0;
    bool fits = true;
    // Both writers check the room first and then leave `fits` false, so a full buffer is reported
    // once at the end and nothing is written past `cap`.
    auto put8 = [&](u32 v) {
        if (at + 1 > cap) return void(fits = false);
        out[at++] = (u8)v;
    };
    auto put16 = [&](u32 v) {
        if (at + 2 > cap) return void(fits = false);
        store_be16(out + at, (u16)v);
        at += 2;
    };
    put16((u16)g->contours);
    for (u32 i = 0; i < 4; i++) put16((u16)g->bounds[i]);
    if (g->contours >= 0) {
        for (u32 i = 0; i < (u32)g->contours; i++) put16(g->end_points[i]);
        put16(0);
        u64 flags_at = at;
        // Reserves one flag per point, since a flag is complete only after both axes are done. The
        // axis loops run only while `fits` holds, so the flags they rewrite are inside the buffer.
        for (u32 i = 0; i < g->points; i++) put8(0);
        for (u32 axis = 0; axis < 2 && fits; axis++) {
            const i32* v = axis ? g->y : g->x;
            u8 short_bit = axis ? 4 : 2, same_bit = axis ? 0x20 : 0x10;
            i32 prev = 0;
            for (u32 i = 0; i < g->points && fits; i++) {
                i64 d = (i64)v[i] - prev;
                prev = v[i];
                u8 f = out[flags_at + i];
                // The x pass starts the flag afresh from the on-curve bit, plus bit 6 for the
                // first point. The y pass reads that flag back and adds to it. The source's repeat
                // bit must not survive, as every point gets its own flag here.
                if (axis == 0) f = (u8)(g->flags[i] & 1) | (i == 0 ? (g->flags[0] & 0x40) : 0);
                // A step of 0 takes no bytes, one up to 255 either way a single byte and the rest
                // a word. -20 is the byte 20 with the short bit alone, 20 is the same byte with
                // both bits, and 300 is the word 0x012C.
                if (d == 0) {
                    f |= same_bit;
                } else if (d >= -255 && d <= 255) {
                    f |= short_bit;
                    if (d > 0) f |= same_bit;
                    put8((u32)(d < 0 ? -d : d));
                } else {
                    put16((u16)clamp_i16((f64)d));
                }
                out[flags_at + i] = f;
            }
        }
    } else {
        for (u32 i = 0; i < g->component_count; i++) {
            const InstComponent* c = &g->components[i];
            // Arguments are always written as words, since a varied offset may not fit in a byte.
            // The instruction bit goes because no instructions are written, and the continuation
            // bit is set again from the position in the list.
            u32 flags = (c->flags | SFNT_ARG_WORDS) & ~(SFNT_HAVE_INSTRUCTIONS | SFNT_MORE_COMPONENTS);
            if (i + 1 < g->component_count) flags |= SFNT_MORE_COMPONENTS;
            put16(flags);
            put16(c->glyph);
            if (c->flags & SFNT_ARGS_XY) {
                put16((u16)clamp_i16(c->arg1));
                put16((u16)clamp_i16(c->arg2));
            } else {
                put16((u16)c->arg1);
                put16((u16)c->arg2);
            }
            // Back to 14 fraction bits, the reverse of f2dot14: 1.5 becomes 24576. The branches
            // must follow the scale flags, which were written out unchanged above.
            auto scale = [&](f32 v) { put16((u16)clamp_i16((f64)v * 16384.0)); };
            if (c->flags & SFNT_HAVE_SCALE)
                scale(c->xx);
            else if (c->flags & SFNT_HAVE_XY_SCALE)
                scale(c->xx), scale(c->yy);
            else if (c->flags & SFNT_HAVE_2X2)
                scale(c->xx), scale(c->xy), scale(c->yx), scale(c->yy);
        }
    }
    while (fits && (at & 3)) put8(0);
    // The length includes the padding to a multiple of 4, so in the rebuilt glyf every glyph
    // starts aligned.
    return fits ? (i64)at : -1;
}
