// otf_glyf.cpp: TrueType glyph decoding: loca ranges, simple and composite glyphs into a sink.
#include "engine/font/font.h"
#include "lib/byte_order.h"

namespace {

// Applies the pen's affine transform, skipped when identity is set, and grows the bounds.
// Off-curve control points come through here too, so the box encloses the control points and may
// be larger than the drawn curve.
void pen_point(OtfQuadPen* pen, f32 x, f32 y, f32* ox, f32* oy) {
    if (!pen->identity) {
        f32 tx = pen->a * x + pen->c * y + pen->e;
        f32 ty = pen->b * x + pen->d * y + pen->f;
        x = tx;
        y = ty;
    }
    if (x < pen->x_min) pen->x_min = x;
    if (y < pen->y_min) pen->y_min = y;
    if (x > pen->x_max) pen->x_max = x;
    if (y > pen->y_max) pen->y_max = y;
    *ox = x;
    *oy = y;
}

void pen_move(OtfQuadPen* pen, f32 x, f32 y) {
    f32 px, py;
    pen_point(pen, x, y, &px, &py);
    if (pen->sink) pen->sink->move_to(pen->sink->user, px, py);
}

void pen_line(OtfQuadPen* pen, f32 x, f32 y) {
    f32 px, py;
    pen_point(pen, x, y, &px, &py);
    if (pen->sink) pen->sink->line_to(pen->sink->user, px, py);
}

void pen_quad(OtfQuadPen* pen, f32 cx, f32 cy, f32 x, f32 y) {
    f32 pcx, pcy, px, py;
    pen_point(pen, cx, cy, &pcx, &pcy);
    pen_point(pen, x, y, &px, &py);
    if (pen->sink) pen->sink->quad_to(pen->sink->user, pcx, pcy, px, py);
}

// Turns the point stream of one contour into moves, lines and quads. Coordinates stay
// untransformed in the pen; the emitters transform them, which gives the same midpoints because
// the transform is affine.
void pen_add(OtfQuadPen* pen, f32 x, f32 y, bool on_curve) {
    if (!pen->started) {
        if (!on_curve) {
            // A contour may open with an off-curve point, which is held back until the next point
            // settles the start. Off (0,0) then off (10,0) starts at (5,0) with (10,0) pending;
            // off then on starts at the on-curve point.
            if (!pen->has_first_off) {
                pen->has_first_off = 1;
                pen->first_off_x = x;
                pen->first_off_y = y;
                return;
            }
            pen->has_pending = 1;
            pen->pending_x = x;
            pen->pending_y = y;
            pen->start_x = (pen->first_off_x + x) * 0.5f;
            pen->start_y = (pen->first_off_y + y) * 0.5f;
        } else {
            pen->start_x = x;
            pen->start_y = y;
        }
        pen->started = 1;
        pen_move(pen, pen->start_x, pen->start_y);
        return;
    }
    if (!pen->has_pending) {
        if (on_curve) {
            pen_line(pen, x, y);
        } else {
            pen->has_pending = 1;
            pen->pending_x = x;
            pen->pending_y = y;
        }
        return;
    }
    if (on_curve) {
        pen_quad(pen, pen->pending_x, pen->pending_y, x, y);
        pen->has_pending = 0;
    } else {
        // Two off-curve points in a row imply an on-curve point halfway: pending (0,10) and new
        // (10,10) end this quad at (5,10), and (10,10) becomes the next control point.
        pen_quad(pen, pen->pending_x, pen->pending_y, (pen->pending_x + x) * 0.5f, (pen->pending_y + y) * 0.5f);
        pen->pending_x = x;
        pen->pending_y = y;
    }
}

void pen_close(OtfQuadPen* pen) {
    // With control points waiting at both ends of the contour, the implied midpoint between them
    // ends one quad here; the quad through the held-back first point then returns to the start.
    if (pen->has_first_off && pen->has_pending) {
        pen_quad(pen, pen->pending_x, pen->pending_y, (pen->pending_x + pen->first_off_x) * 0.5f,
                 (pen->pending_y + pen->first_off_y) * 0.5f);
        pen->has_pending = 0;
    }
    if (pen->started) {
        if (pen->has_first_off)
            pen_quad(pen, pen->first_off_x, pen->first_off_y, pen->start_x, pen->start_y);
        else if (pen->has_pending)
            pen_quad(pen, pen->pending_x, pen->pending_y, pen->start_x, pen->start_y);
        else
            pen_line(pen, pen->start_x, pen->start_y);
    }
    pen->started = pen->has_first_off = pen->has_pending = 0;
    if (pen->sink) pen->sink->close(pen->sink->user);
}

const u32 FLAG_ON = 0x01, FLAG_X_SHORT = 0x02, FLAG_Y_SHORT = 0x04, FLAG_REPEAT = 0x08, FLAG_X_SAME = 0x10,
          FLAG_Y_SAME = 0x20;

}  // namespace

// Finds the bytes of a glyph between its own loca entry and the next one. Short entries hold half
// the offset: 50 and 60 give bytes 100 to 120. An empty range returns false just like a bad one,
// so blank glyphs fail here.
bool otf_loca_range(const OtfFace* face, u32 glyph, OtfTable* out_bytes) {
    if (!face || face->outline_kind != OTF_OUTLINE_GLYF) return false;
    u32 entries = face->loca_long ? face->loca.length >> 2 : face->loca.length >> 1;
    if ((u64)glyph + 1 >= entries) return false;
    u64 start, end;
    if (face->loca_long) {
        start = load_be32(face->loca.data + 4 * (u64)glyph);
        end = load_be32(face->loca.data + 4 * (u64)glyph + 4);
    } else {
        start = 2 * (u64)load_be16(face->loca.data + 2 * (u64)glyph);
        end = 2 * (u64)load_be16(face->loca.data + 2 * (u64)glyph + 2);
    }
    if (start >= end || end > face->glyf.length) return false;
    *out_bytes = {face->glyf.data + start, (u32)(end - start)};
    return true;
}

// Decodes n > 0 contours from the bytes after the glyph header: end points, instructions, flags, x
// deltas, y deltas. The first pass checks every size before the pen sees a point, so the second
// pass can read without bounds checks.
bool otf_glyf_simple(const u8* p, u32 len, i32 n, OtfGlyfBudget* budget, OtfQuadPen* pen) {
    u64 at = 2 * (u64)n;
    if (at > len) return false;
    u32 last = load_be16(p + at - 2);
    // The last end point fixes the point count. 0 means a lone point, which draws nothing yet
    // counts as success.
    if (last == 0xFFFF) return false;
    if (last == 0) return true;
    u32 points = last + 1;
    if (points > budget->points) return false;
    budget->points -= points;
    if (at + 2 > len) return false;
    u64 flags_at = at + 2 + load_be16(p + at);
    // First pass: count the flag bytes and the coordinate bytes.
    u64 cur = flags_at, x_bytes = 0, y_bytes = 0;
    for (u32 done = 0; done < points;) {
        if (cur >= len) return false;
        u32 flag = p[cur++], run = 1;
        if (flag & FLAG_REPEAT) {
            if (cur >= len) return false;
            run += p[cur++];
            if (run > points - done) return false;
        }
        // A short delta takes one byte, a repeated coordinate none, and any other two, so a run of
        // 3 short flags adds 3 bytes.
        x_bytes += (u64)run * ((flag & FLAG_X_SHORT) ? 1 : (flag & FLAG_X_SAME) ? 0 : 2);
        y_bytes += (u64)run * ((flag & FLAG_Y_SHORT) ? 1 : (flag & FLAG_Y_SAME) ? 0 : 2);
        done += run;
    }
    u64 x_at = cur, y_at = x_at + x_bytes;
    if (y_at + y_bytes > len) return false;
    // Second pass: the points, contour by contour.
    u64 fl = flags_at;
    u32 flag = 0, repeat = 0;
    // Unsigned 16-bit sums wrap without undefined behaviour, and the cast to i16 restores the
    // sign: 5 minus 10 is 65531, read as -5.
    u16 x = 0, y = 0;
    u32 contour = 0, contour_end = load_be16(p);
    for (u32 i = 0; i < points; i++) {
        if (repeat > 0) {
            repeat--;
        } else {
            flag = p[fl++];
            if (flag & FLAG_REPEAT) repeat = p[fl++];
        }
        if (flag & FLAG_X_SHORT) {
            u16 dx = p[x_at++];
            x = (flag & FLAG_X_SAME) ? (u16)(x + dx) : (u16)(x - dx);
        } else if (!(flag & FLAG_X_SAME)) {
            x = (u16)(x + load_be16(p + x_at));
            x_at += 2;
        }
        if (flag & FLAG_Y_SHORT) {
            u16 dy = p[y_at++];
            y = (flag & FLAG_Y_SAME) ? (u16)(y + dy) : (u16)(y - dy);
        } else if (!(flag & FLAG_Y_SAME)) {
            y = (u16)(y + load_be16(p + y_at));
            y_at += 2;
        }
        pen_add(pen, (f32)(i16)x, (f32)(i16)y, (flag & FLAG_ON) != 0);
        if (i == contour_end) {
            pen_close(pen);
            contour++;
            if (contour < (u32)n) {
                u32 prev = load_be16(p + 2 * (contour - 1)), next = load_be16(p + 2 * contour);
                // End points that fail to rise still give the contour one point, so contour_end
                // keeps growing: stated ends 3, 3, 9 are used as 3, 4, 10, and the final close
                // ends the last contour.
                contour_end = next > prev ? contour_end + (next - prev) : contour_end + 1;
            } else {
                contour_end = 0xFFFFFFFFu;
            }
        }
    }
    // Points left over past the stated contours belong to the last one.
    if (pen->started || pen->has_first_off) pen_close(pen);
    return true;
}

// Decodes one glyph record and recurses into composites. Depth and the shared budget bound
// components that refer back to themselves. A negative contour count marks a composite.
bool otf_glyf_decode(const OtfFace* face, OtfTable g, u32 depth, OtfGlyfBudget* budget, OtfQuadPen* pen) {
    if (depth >= OTF_GLYF_MAX_DEPTH || budget->records == 0) return false;
    budget->records--;
    if (g.length < 2) return false;
    i32 n = (i16)load_be16(g.data);
    if (n == 0) return true;
    if (g.length < 10) return false;
    if (n > 0) return otf_glyf_simple(g.data + 10, g.length - 10, n, budget, pen);
    u64 at = 10;
    const u8* p = g.data;
    u64 len = g.length;
    for (;;) {
        // A component list cut short ends the glyph with what was drawn so far rather than failing
        // it.
        if (at + 4 > len) return true;
        u32 flags = load_be16(p + at), index = load_be16(p + at + 2);
        at += 4;
        f32 dx = 0, dy = 0;
        u64 arg_bytes = (flags & 0x0001) ? 4 : 2;
        if (at + arg_bytes > len) return true;
        if (flags & 0x0002) {
            if (flags & 0x0001) {
                dx = (i16)load_be16(p + at);
                dy = (i16)load_be16(p + at + 2);
            } else {
                dx = (i8)p[at];
                dy = (i8)p[at + 1];
            }
        }
        at += arg_bytes;
        f32 xs = 1, s01 = 0, s10 = 0, ys = 1;
        auto f2dot14 = [&](u64 o) { return (f32)(i16)load_be16(p + at + o) * (1.0f / 16384.0f); };
        if (flags & 0x0080) {
            if (at + 8 > len) return true;
            xs = f2dot14(0), s01 = f2dot14(2), s10 = f2dot14(4), ys = f2dot14(6);
            at += 8;
        } else if (flags & 0x0040) {
            if (at + 4 > len) return true;
            xs = f2dot14(0), ys = f2dot14(2);
            at += 4;
        } else if (flags & 0x0008) {
            if (at + 2 > len) return true;
            xs = ys = f2dot14(0);
            at += 2;
        }
        OtfTable child_bytes;
        if (otf_loca_range(face, index, &child_bytes)) {
            // The child copies the sink and the bounds so far, and applies its own matrix before
            // the parent's. Its offset passes through the parent matrix only: under a parent that
            // just scales by 2, dx 100 and xs 0.5 give a = 1 and e = 200.
            OtfQuadPen child = *pen;
            child.a = xs * pen->a + s01 * pen->c;
            child.b = xs * pen->b + s01 * pen->d;
            child.c = s10 * pen->a + ys * pen->c;
            child.d = s10 * pen->b + ys * pen->d;
            child.e = dx * pen->a + dy * pen->c + pen->e;
            child.f = dx * pen->b + dy * pen->d + pen->f;
            child.identity =
                child.a == 1 && child.b == 0 && child.c == 0 && child.d == 1 && child.e == 0 && child.f == 0;
            child.started = child.has_first_off = child.has_pending = 0;
            if (!otf_glyf_decode(face, child_bytes, depth + 1, budget, &child)) return false;
            // Only the bounds come back; they began as the parent's, so this is the union.
            pen->x_min = child.x_min, pen->y_min = child.y_min, pen->x_max = child.x_max, pen->y_max = child.y_max;
        }
        if (!(flags & 0x0020)) return true;
    }
}

bool otf_glyf_glyph(const OtfFace* face, u32 glyph, const OtfOutlineSink* sink, OtfOutlineBounds* out_bounds) {
    OtfTable bytes;
    if (!otf_loca_range(face, glyph, &bytes)) return false;
    OtfQuadPen pen = {};
    pen.sink = sink;
    pen.a = pen.d = 1;
    pen.identity = 1;
    // Inverted extremes let the first point set all four bounds; an x_min left untouched means
    // that nothing was drawn, and the glyph is refused.
    pen.x_min = pen.y_min = 3.4028235e38f;
    pen.x_max = pen.y_max = -3.4028235e38f;
    OtfGlyfBudget budget = {OTF_GLYF_MAX_RECORDS, OTF_GLYF_MAX_POINTS};
    if (!otf_glyf_decode(face, bytes, 0, &budget, &pen)) return false;
    if (pen.x_min == 3.4028235e38f) return false;
    f32 v[4] = {pen.x_min, pen.y_min, pen.x_max, pen.y_max};
    i16 out[4];
    for (u32 i = 0; i < 4; i++) {
        f32 t = __builtin_truncf(v[i]);
        if (!(t >= -32768.0f && t <= 32767.0f)) return false;
        out[i] = (i16)t;
    }
    if (out_bounds) *out_bounds = {out[0], out[1], out[2], out[3]};
    return true;
}
