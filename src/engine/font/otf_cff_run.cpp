// otf_cff_run.cpp: the Type 2 charstring interpreters of CFF and CFF2 glyphs: numbers, stems and
// hint masks, widths, moves, lines, curves and flex, subroutine calls, seac, CFF2 blends.
#include "engine/font/font.h"
#include "lib/byte_order.h"
#include "lib/sfnt_variation.h"

namespace {

// How a charstring, or a subroutine within it, came to its end. A return lets the caller go on,
// while an endchar inside a subroutine ends the whole glyph and is passed up through each level.
// The two glyph functions differ in what they accept: CFF needs RUN_ENDCHAR, CFF2 needs RUN_DONE.
enum RunResult : i32 {
    RUN_FAIL = 0,
    RUN_DONE = 1,     // the end of the data or a return
    RUN_ENDCHAR = 2,  // endchar reached (CFF)
};

// The state of one glyph while it runs. Subroutines and seac components share it, so the stack,
// the current point, the stem count and the limits carry across calls. start() sets it up and
// finish() reads the bounds.
struct OtfCffCharstring {
    const OtfCff* cff;
    bool cff2;
    f32* stack;
    u32 count;
    u32 capacity;
    // The current point in charstring units. The transform is applied to points on their way out,
    // not to this, so relative moves add up in the original units.
    f32 x, y;
    // Set by the first move; lines, curves and flexes are refused until then.
    bool has_move;
    bool open;
    // The sink wrapper.
    const OtfOutlineSink* sink;
    // The box of the points after the transform, control points included.
    f32 x_min, y_min, x_max, y_max;
    bool transform;
    f32 m[6];
    f32 scale;
    // CFF.
    bool width_seen;
    // Counts the seac composites being drawn, to stop accents built from accents without end.
    u32 seac_nesting;
    // False for CID-keyed fonts until the first callsubr, when the INDEX for this glyph is looked
    // up.
    bool local_ready;
    OtfCffIndex local;
    u32 glyph;
    Allocator* alloc;
    // CFF2.
    u32 axis_count;
    // One factor per region of the selected variation data; blend multiplies the deltas by them.
    f32 scalars[SFNT_MAX_REGIONS];
    u32 scalar_count;
    bool scalars_ready;
    bool vsindex_seen;
    bool blend_seen;
    // Both.
    u32 stems;
    // Totals for the whole glyph, not per level, so nested subroutines cannot multiply the work
    // past the limits.
    u32 calls;
    u32 operators;
};

// Each point passes through here even with no sink, so the bounds can be had without an outline. A
// curve stays within the hull of its control points, so the box contains it but may be larger than
// the curve itself.
void emit_point(OtfCffCharstring* s, f32 x, f32 y, f32* ox, f32* oy) {
    if (s->transform) {
        // The matrix maps to a unit em and the scale brings it back to font units: with 0.001 and
        // 2048 units per em, x = 500 becomes 1024.
        f32 tx = s->scale * (s->m[0] * x + s->m[2] * y + s->m[4]);
        f32 ty = s->scale * (s->m[1] * x + s->m[3] * y + s->m[5]);
        x = tx;
        y = ty;
    }
    if (x < s->x_min) s->x_min = x;
    if (y < s->y_min) s->y_min = y;
    if (x > s->x_max) s->x_max = x;
    if (y > s->y_max) s->y_max = y;
    *ox = x;
    *oy = y;
}

void close_contour(OtfCffCharstring* s) {
    // The flag makes repeated calls harmless: the sink hears of each contour's end once.
    if (!s->open) return;
    s->open = false;
    if (s->sink) s->sink->close(s->sink->user);
}

void move_by(OtfCffCharstring* s, f32 dx, f32 dy) {
    // The previous contour is closed before the new one is marked open; the other way round, the
    // very first move would report a close for a contour that does not exist.
    close_contour(s);
    s->open = true;
    s->has_move = true;
    s->x += dx;
    s->y += dy;
    f32 px, py;
    emit_point(s, s->x, s->y, &px, &py);
    if (s->sink) s->sink->move_to(s->sink->user, px, py);
}

void line_by(OtfCffCharstring* s, f32 dx, f32 dy) {
    s->x += dx;
    s->y += dy;
    f32 px, py;
    emit_point(s, s->x, s->y, &px, &py);
    if (s->sink) s->sink->line_to(s->sink->user, px, py);
}

void curve_by(OtfCffCharstring* s, f32 dx1, f32 dy1, f32 dx2, f32 dy2, f32 dx3, f32 dy3) {
    // Each pair is relative to the point before it, not to the start of the curve. The current
    // point moves to the curve's end.
    f32 x1 = s->x + dx1, y1 = s->y + dy1;
    f32 x2 = x1 + dx2, y2 = y1 + dy2;
    s->x = x2 + dx3;
    s->y = y2 + dy3;
    f32 p[6];
    emit_point(s, x1, y1, &p[0], &p[1]);
    emit_point(s, x2, y2, &p[2], &p[3]);
    emit_point(s, s->x, s->y, &p[4], &p[5]);
    if (s->sink) s->sink->cubic_to(s->sink->user, p[0], p[1], p[2], p[3], p[4], p[5]);
}

// Takes the width argument in front of the stack (CFF only) when `has_width`; returns the index of
// the first real argument.
u32 take_width(OtfCffCharstring* s, bool has_width) {
    // CFF2 charstrings carry no width, so there the first argument is a real one. The width's
    // value is not kept; width_seen lets the later operators know that it has been taken.
    if (s->cff2 || !has_width) return 0;
    s->width_seen = true;
    return 1;
}

bool push(OtfCffCharstring* s, f32 v) {
    if (s->count == s->capacity) return false;
    s->stack[s->count++] = v;
    return true;
}

// A number at *p (its first byte b already read); false when cut off or the stack is full.
bool otf_cff_push_number(OtfCffCharstring* s, u32 b, const u8** p, const u8* end) {
    const u8* q = *p;
    f32 v;
    // Charstring numbers differ from DICT numbers: 29 and 30 are operators here, so 28 is the one
    // low byte that starts a number.
    if (b == 28) {
        if (end - q < 2) return false;
        v = (f32)(i16)load_be16(q);
        q += 2;
    } else if (b <= 246) {
        v = (f32)((i32)b - 139);
    } else if (b <= 250) {
        if (end - q < 1) return false;
        // Byte 248 followed by 10 is 1 * 256 + 10 + 108 = 374. The negative form below mirrors it
        // from -108 downwards.
        v = (f32)((i32)(b - 247) * 256 + q[0] + 108);
        q += 1;
    } else if (b <= 254) {
        if (end - q < 1) return false;
        v = (f32)(-(i32)(b - 251) * 256 - q[0] - 108);
        q += 1;
    } else {
        if (end - q < 4) return false;
        // Byte 255 starts a 16.16 fixed-point number: 00 01 80 00 is 98304 / 65536 = 1.5. The
        // division is done as f64 because an f32 cannot hold all 32 bits.
        v = (f32)((f64)(i32)load_be32(q) / 65536.0);
        q += 4;
    }
    *p = q;
    return push(s, v);
}

// Rebuilds a store view from the slices kept by otf_cff2_open and gets the region factors for one
// variation data entry. Fails if the font has no variation store.
bool otf_cff2_region_scalars(OtfCffCharstring* s, u32 vsindex) {
    const OtfCff* c = s->cff;
    SfntItemStore store = {};
    store.store = c->var_store.data;
    store.length = c->var_store.length;
    store.data_count = c->var_data_offsets.length / 4;
    u32 rac = c->region_axis_count;
    // Each axis of a region takes 6 bytes, so the region count is the byte length over 6 and over
    // the axis count. The test for zero axes avoids a division by zero.
    store.regions = {c->region_axes.data, c->region_axes.length, rac, rac ? c->region_axes.length / 6 / rac : 0};
    if (!store.store) return false;
    i32 n = sfnt_item_data_scalars(&store, vsindex, s->axis_count, nullptr, 0, s->scalars);
    if (n < 0) return false;
    s->scalar_count = (u32)n;
    s->scalars_ready = true;
    return true;
}

// Replaces n default values and their deltas by n blended values. The stack holds the n defaults,
// then k deltas for each of them in turn, then n itself. With n = 2 and k = 2 that is 6 values
// below the count, of which 2 remain.
bool blend(OtfCffCharstring* s) {
    if (s->count == 0) return false;
    f32 top = s->stack[--s->count];
    // The count has to be a whole number. Writing the range test as a negated condition also
    // rejects NaN before the cast.
    if (!(top >= 0 && top <= 65535) || top != (f32)(u32)top) return false;
    u32 n = (u32)top;
    // Without a vsindex operator, entry 0 applies. It is loaded at the first blend, so glyphs that
    // do not blend need no store.
    if (!s->scalars_ready && !otf_cff2_region_scalars(s, 0)) return false;
    s->blend_seen = true;
    u32 k = s->scalar_count;
    u64 need = (u64)n * (k + 1);
    // The 64-bit product keeps a large n from wrapping and passing this test.
    if (need > s->count) return false;
    u32 base = s->count - (u32)need;
    for (u32 i = 0; i < n; i++) {
        f32 v = s->stack[base + i];
        const f32* deltas = s->stack + base + n + (u64)i * k;
        for (u32 j = 0; j < k; j++) v += deltas[j] * s->scalars[j];
        // Writing in place is fine because the defaults lie below all the deltas, so no delta
        // still to be read is overwritten.
        s->stack[base + i] = v;
    }
    // Values below `base` belong to the coming operator and stay as they are.
    s->count = base + n;
    return true;
}

bool vsindex(OtfCffCharstring* s) {
    // Allowed once, before any blend, and with its argument alone on the stack: changing the entry
    // later would mix factors from two sets of regions.
    if (s->count != 1 || s->blend_seen || s->vsindex_seen) return false;
    f32 v = s->stack[0];
    s->count = 0;
    if (!(v >= 0 && v <= 65535) || v != (f32)(u32)v) return false;
    s->vsindex_seen = true;
    return otf_cff2_region_scalars(s, (u32)v);
}

// Declared ahead because call and seac run further charstrings through it, while it reaches both
// of them in turn.
i32 otf_cff_run(OtfCffCharstring* s, const u8* p, const u8* end, u32 depth);

// callsubr / callgsubr: runs the subroutine; RUN_FAIL, RUN_DONE or RUN_ENDCHAR.
i32 call(OtfCffCharstring* s, bool global, u32 depth) {
    // The depth limit bounds the recursion, so a subroutine that calls itself fails the glyph
    // instead of exhausting the native stack.
    if (s->count == 0 || depth == OTF_CFF_MAX_DEPTH) return RUN_FAIL;
    if (++s->calls > OTF_CFF_MAX_CALLS) return RUN_FAIL;
    if (!global && !s->local_ready) {
        if (!otf_cff_cid_subrs(s->cff, s->glyph, &s->local, s->alloc)) return RUN_FAIL;
        s->local_ready = true;
    }
    const OtfCffIndex* index = global ? &s->cff->global_subrs : &s->local;
    f32 v = s->stack[--s->count];
    // Keeps the cast to i32 in range, and NaN fails it too.
    if (!(v > -2147483649.0f && v < 2147483648.0f)) return RUN_FAIL;
    u32 count = otf_cff_index_count(index);
    // The operand is stored minus the bias: with 100 subroutines the bias is 107, so operand -107
    // is subroutine 0 and -8 is number 99. The sum is 64-bit and can be negative, hence the check
    // that follows.
    i64 i = (i64)(i32)v + otf_cff_bias(count);
    if (i < 0 || i > 2147483647) return RUN_FAIL;
    OtfTable code;
    if (!otf_cff_index_get(index, (u32)i, &code)) return RUN_FAIL;
    return otf_cff_run(s, code.data, code.data + code.length, depth + 1);
}

// endchar with 4 arguments: base and accent glyphs composed.
bool seac(OtfCffCharstring* s, u32 first, u32 depth) {
    if (depth == OTF_CFF_MAX_DEPTH || s->seac_nesting >= OTF_CFF_MAX_SEAC_NESTING) return false;
    const f32* a = s->stack + first;
    // The arguments are copied out now, because the components run on the same stack and overwrite
    // it.
    f32 adx = a[0], ady = a[1], bchar = a[2], achar = a[3];
    s->count = 0;
    if (!(bchar >= 0 && bchar <= 255 && achar >= 0 && achar <= 255)) return false;
    u32 base_glyph, accent_glyph;
    if (!otf_cff_seac_glyph(s->cff, (u32)bchar, &base_glyph)) return false;
    if (!otf_cff_seac_glyph(s->cff, (u32)achar, &accent_glyph)) return false;
    OtfTable base, accent;
    // Both components are looked up before either is drawn, so a missing accent fails without
    // sending the base to the sink.
    if (!otf_cff_index_get(&s->cff->charstrings, base_glyph, &base)) return false;
    if (!otf_cff_index_get(&s->cff->charstrings, accent_glyph, &accent)) return false;
    // Each component is a whole glyph: it may open with its own width and declares its own stems,
    // so neither what the composite nor what the base saw may carry over into the next one.
    s->seac_nesting++;
    // The base is drawn from the origin and the accent from (adx, ady), whatever point the base
    // ended on.
    s->x = s->y = 0;
    s->width_seen = false;
    s->stems = 0;
    bool ok = otf_cff_run(s, base.data, base.data + base.length, depth + 1) != RUN_FAIL;
    if (ok) {
        s->x = adx;
        s->y = ady;
        s->width_seen = false;
        s->stems = 0;
        ok = otf_cff_run(s, accent.data, accent.data + accent.length, depth + 1) != RUN_FAIL;
    }
    s->seac_nesting--;
    return ok;
}

// Curves of the alternating forms (hvcurveto starts horizontal, vhcurveto vertical).
bool alternating_curves(OtfCffCharstring* s, bool horizontal) {
    u32 n = s->count;
    // Valid counts are a multiple of four, or one more than that.
    if (n < 4 || n % 4 > 1) return false;
    const f32* a = s->stack;
    for (u32 i = 0; i + 4 <= n; i += 4) {
        // The extra argument belongs to the last curve, which may end off-axis. With 9 values, the
        // curve at i = 0 gets 0 and the one at i = 4 gets a[8].
        f32 last = (i + 5 == n) ? a[i + 4] : 0;
        if (horizontal)
            curve_by(s, a[i], 0, a[i + 1], a[i + 2], last, a[i + 3]);
        else
            curve_by(s, 0, a[i], a[i + 1], a[i + 2], a[i + 3], last);
        horizontal = !horizontal;
    }
    return true;
}

// Each form draws two curves. The shorter ones leave out deltas that are zero or follow from the
// flex ending at the height it started from.
bool flex(OtfCffCharstring* s, u32 op) {
    const f32* a = s->stack;
    u32 n = s->count;
    switch (op) {
        case 34:  // hflex
            if (n != 7) return false;
            curve_by(s, a[0], 0, a[1], a[2], a[3], 0);
            // -a[2] undoes the vertical step of the first curve and brings y back to its starting
            // value.
            curve_by(s, a[4], 0, a[5], -a[2], a[6], 0);
            return true;
        case 35:  // flex (the depth argument is ignored)
            if (n != 13) return false;
            curve_by(s, a[0], a[1], a[2], a[3], a[4], a[5]);
            curve_by(s, a[6], a[7], a[8], a[9], a[10], a[11]);
            return true;
        case 36:  // hflex1
            if (n != 9) return false;
            curve_by(s, a[0], a[1], a[2], a[3], a[4], 0);
            // The last vertical delta cancels the sum of the others, so here too the end is level
            // with the start.
            curve_by(s, a[5], 0, a[6], a[7], a[8], -(a[1] + a[3] + a[7]));
            return true;
        case 37: {  // flex1
            if (n != 11) return false;
            // Adds up the first five deltas to see which way the flex mainly runs. The final
            // argument goes to that direction, and the other coordinate returns to its start: with
            // dx = 50 and dy = 3, the last step is (a[10], -3). A tie counts as vertical.
            f32 dx = a[0] + a[2] + a[4] + a[6] + a[8], dy = a[1] + a[3] + a[5] + a[7] + a[9];
            bool to_x = __builtin_fabsf(dx) > __builtin_fabsf(dy);
            curve_by(s, a[0], a[1], a[2], a[3], a[4], a[5]);
            curve_by(s, a[6], a[7], a[8], a[9], to_x ? a[10] : -dx, to_x ? -dy : a[10]);
            return true;
        }
        default:
            return false;
    }
}

// One operator (not a number, not a call, not endchar); false fails the glyph.
bool draw_op(OtfCffCharstring* s, u32 op, const u8** p, const u8* end) {
    u32 n = s->count;
    const f32* a = s->stack;
    bool clear = true, ok = true;
    switch (op) {
        case 1:
        case 3:
        case 18:
        case 23: {
            // Stem arguments come in pairs, so an odd one at the front is the glyph's width. Only
            // the number of stems is kept, to size the hint masks.
            u32 first = take_width(s, n % 2 == 1 && !s->width_seen);
            s->stems += (n - first) / 2;
            break;
        }
        case 19:
        case 20: {
            u32 first = take_width(s, n % 2 == 1);
            // Arguments still on the stack at a mask are stems whose operator was left out, and
            // they must be counted before the mask is measured.
            s->stems += (n - first) / 2;
            // The mask has one bit per stem, rounded up to bytes: 9 stems take 2. These bytes are
            // data in the middle of the code, so a wrong stem count would have the rest read as
            // operators. The skip stops at `end` if fewer bytes remain.
            u64 mask = ((u64)s->stems + 7) / 8;
            *p = (u64)(end - *p) < mask ? end : *p + mask;
            break;
        }
        case 21: {
            // A move takes two arguments, or one for the horizontal and vertical forms below. One
            // more than that, before any width has been taken, is the width.
            u32 first = take_width(s, n == 3 && !s->width_seen);
            if (n - first != 2) return false;
            move_by(s, a[first], a[first + 1]);
            break;
        }
        case 22:
        case 4: {
            u32 first = take_width(s, n == 2 && !s->width_seen);
            if (n - first != 1) return false;
            if (op == 22)
                move_by(s, a[first], 0);
            else
                move_by(s, 0, a[first]);
            break;
        }
        default:
            if (!s->has_move) return false;
            switch (op) {
                case 5:
                    ok = n % 2 == 0;
                    for (u32 i = 0; ok && i < n; i += 2) line_by(s, a[i], a[i + 1]);
                    break;
                case 6:
                case 7: {
                    ok = n >= 1;
                    bool horizontal = op == 6;
                    // Each argument is one line, switching between horizontal and vertical; the
                    // operator just sets the first direction.
                    for (u32 i = 0; ok && i < n; i++, horizontal = !horizontal)
                        line_by(s, horizontal ? a[i] : 0, horizontal ? 0 : a[i]);
                    break;
                }
                case 8:
                    ok = n % 6 == 0;
                    for (u32 i = 0; ok && i < n; i += 6)
                        curve_by(s, a[i], a[i + 1], a[i + 2], a[i + 3], a[i + 4], a[i + 5]);
                    break;
                case 24:
                    // Curves of six arguments followed by one line of two: 8 arguments are one
                    // curve and the line, 14 are two curves and the line.
                    ok = n >= 8 && (n - 2) % 6 == 0;
                    for (u32 i = 0; ok && i + 2 < n; i += 6)
                        curve_by(s, a[i], a[i + 1], a[i + 2], a[i + 3], a[i + 4], a[i + 5]);
                    if (ok) line_by(s, a[n - 2], a[n - 1]);
                    break;
                case 25:
                    ok = n >= 8 && n % 2 == 0;
                    // The last six arguments are kept for the curve: with 10, lines are drawn at i
                    // = 0 and i = 2 and the curve starts at a[4].
                    for (u32 i = 0; ok && i + 6 < n; i += 2) line_by(s, a[i], a[i + 1]);
                    if (ok) curve_by(s, a[n - 6], a[n - 5], a[n - 4], a[n - 3], a[n - 2], a[n - 1]);
                    break;
                case 26:
                case 27: {
                    // An odd count means an extra first argument, the cross-axis start of the
                    // first curve. It is reset to 0 for the curves after that.
                    u32 i = n % 2;
                    ok = (n - i) % 4 == 0;
                    f32 first = i ? a[0] : 0;
                    for (; ok && i < n; i += 4, first = 0) {
                        if (op == 26)
                            curve_by(s, first, a[i], a[i + 1], a[i + 2], 0, a[i + 3]);
                        else
                            curve_by(s, a[i], first, a[i + 1], a[i + 2], a[i + 3], 0);
                    }
                    break;
                }
                case 30:
                case 31:
                    ok = alternating_curves(s, op == 31);
                    break;
                case 1234:
                case 1235:
                case 1236:
                case 1237:
                    ok = flex(s, op - 1200);
                    break;
                default:
                    return false;
            }
    }
    if (clear) s->count = 0;
    return ok;
}

i32 endchar(OtfCffCharstring* s, const u8* p, const u8* end, u32 depth) {
    u32 n = s->count;
    // Four arguments make a composite, and a fifth in front is the width if none has been taken. A
    // single argument is a width on its own.
    if (n == 4 || (n == 5 && !s->width_seen)) {
        if (!seac(s, take_width(s, n == 5), depth)) return RUN_FAIL;
    } else if (n == 1 && !s->width_seen) {
        take_width(s, true);
    }
    s->count = 0;
    close_contour(s);
    // Bytes after endchar fail the glyph. A caller of a subroutine that ended this way applies the
    // same test to its own code.
    return p == end ? RUN_ENDCHAR : RUN_FAIL;
}

// Numbers pile up on the stack until an operator uses them. `p` is local to each level, so
// returning from a subroutine resumes right after the call. Running off the end gives RUN_DONE,
// just like a return.
i32 otf_cff_run(OtfCffCharstring* s, const u8* p, const u8* end, u32 depth) {
    while (p < end) {
        u32 b = *p++;
        if (b == 28 || b >= 32) {
            if (!otf_cff_push_number(s, b, &p, end)) return RUN_FAIL;
            continue;
        }
        // Caps the operators of the whole glyph, so the running time stays bounded even with heavy
        // use of subroutines.
        if (++s->operators > OTF_CFF_MAX_OPERATORS) return RUN_FAIL;
        u32 op = b;
        if (b == 12) {
            if (p == end) return RUN_FAIL;
            // Two-byte operators become 1200 plus the second byte, the same numbering as in the
            // DICTs.
            op = 1200 + *p++;
        }
        switch (op) {
            case 10:
            case 29: {
                i32 r = call(s, op == 29, depth);
                if (r == RUN_FAIL) return RUN_FAIL;
                // The glyph is finished, so the call has to be the last thing at this level as
                // well.
                if (r == RUN_ENDCHAR) return p == end ? RUN_ENDCHAR : RUN_FAIL;
                break;
            }
            case 11:
                if (s->cff2) return RUN_FAIL;
                return RUN_DONE;
            case 14:
                if (s->cff2) return RUN_FAIL;
                return endchar(s, p, end, depth);
            case 1200:
                if (s->cff2) return RUN_FAIL;
                break;  // dotsection: the stack stays as it is
            case 15:
                if (!s->cff2 || !vsindex(s)) return RUN_FAIL;
                break;
            case 16:
                if (!s->cff2 || !blend(s)) return RUN_FAIL;
                break;
            default:
                if (!draw_op(s, op, &p, end)) return RUN_FAIL;
                break;
        }
    }
    return RUN_DONE;
}

bool start(OtfCffCharstring* s, const OtfCff* cff, u32 glyph, const OtfOutlineSink* sink, Allocator* alloc, bool cff2,
           OtfTable* code) {
    *s = {};
    // The glyph number is checked before the stack is allocated, so a glyph outside the font costs
    // no memory.
    if (!alloc || !otf_cff_index_get(&cff->charstrings, glyph, code)) return false;
    s->cff = cff;
    s->cff2 = cff2;
    s->capacity = cff2 ? OTF_CFF2_STACK : OTF_CFF_STACK;
    s->stack = (f32*)alloc->alloc(alloc->user, sizeof(f32) * s->capacity, 16, 0);
    s->sink = sink;
    // The box starts inside out, so the first point sets all four sides, and a box that is still
    // inside out tells finish() that no point was emitted.
    s->x_min = s->y_min = 3.4028235e38f;
    s->x_max = s->y_max = -3.4028235e38f;
    s->glyph = glyph;
    s->alloc = alloc;
    s->local = cff->local_subrs;
    // Other fonts have one local INDEX, copied from the open; a CID-keyed font has to find the one
    // for this glyph first.
    s->local_ready = !cff->cid;
    // CFF2 glyphs keep the zeroed transform flag, so their points go out unchanged.
    if (!cff2) {
        s->transform = cff->transform != 0;
        for (u32 i = 0; i < 6; i++) s->m[i] = cff->font_matrix[i];
        s->scale = cff->units_per_em;
    }
    return true;
}

bool finish(const OtfCffCharstring* s, OtfOutlineBounds* out) {
    if (s->x_min > s->x_max || s->y_min > s->y_max) return false;  // no point: no outline
    f32 v[4] = {s->x_min, s->y_min, s->x_max, s->y_max};
    i16 b[4];
    for (u32 i = 0; i < 4; i++) {
        // Checked before the conversion so that each value fits 16 bits; NaN is refused as well.
        if (!(v[i] > -32769.0f && v[i] < 32768.0f)) return false;
        b[i] = (i16)(i32)v[i];
    }
    *out = {b[0], b[1], b[2], b[3]};
    return true;
}

}  // namespace

// The sink gets the outline while the charstring runs, so on false it may already hold part of a
// glyph that the caller has to discard. A glyph that draws nothing also returns false.
bool otf_cff_glyph(const OtfCff* cff, u32 glyph, const OtfOutlineSink* sink, OtfOutlineBounds* out_bounds,
                   Allocator* alloc) {
    OtfCffCharstring s;
    OtfTable code;
    if (!start(&s, cff, glyph, sink, alloc, false, &code)) return false;
    if (otf_cff_run(&s, code.data, code.data + code.length, 0) != RUN_ENDCHAR) return false;
    return finish(&s, out_bounds);
}

bool otf_cff2_glyph(const OtfCff* cff, u32 axis_count, u32 glyph, const OtfOutlineSink* sink,
                    OtfOutlineBounds* out_bounds, Allocator* alloc) {
    OtfCffCharstring s;
    OtfTable code;
    if (!start(&s, cff, glyph, sink, alloc, true, &code)) return false;
    // Has to follow start(), which clears the whole state.
    s.axis_count = axis_count;
    // CFF2 has neither endchar nor return, so a complete glyph is one whose data simply runs out.
    if (otf_cff_run(&s, code.data, code.data + code.length, 0) != RUN_DONE) return false;
    return finish(&s, out_bounds);
}
