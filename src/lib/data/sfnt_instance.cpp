// sfnt_instance.cpp: variable TrueType faces made static: face and fvar reading, axis
// normalization through avar, the per-glyph pass, metrics tables and the assembled sfnt file.
#include "lib/data/sfnt_instance.h"

#include <math.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/data/internal/sfnt_instance_internal.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

namespace {

// Turns one face of a variable font into a static font at chosen axis values. sfnt_open_face
// checks the table directory, and later lookups rely on the SfntFace it fills. instance() keeps a
// strict order: coordinates are normalized, glyphs parsed and varied, composite offsets corrected,
// bounds taken, and only then are glyphs encoded and metrics rebuilt, since each step reads what
// earlier ones left in the shared InstGlyph array. Working data sits in scratch memory, and the
// caller's allocator is asked once, after the checks on the font's data have passed.
constexpr u32 tag_of(const char t[5]) {
    return (u32)(u8)t[0] << 24 | (u32)(u8)t[1] << 16 | (u32)(u8)t[2] << 8 | (u32)(u8)t[3];
}

// Borrowed bytes, not owned. A table that is absent or runs past the font is a null pointer with
// length 0, so a test on the length alone refuses it as well.
struct View {
    const u8* data;
    u32 length;
};

View table(const SfntFace* f, const char tag[5]) {
    View v = {};
    sfnt_find_table(f, tag_of(tag), &v.data, &v.length);
    return v;
}

// The output table list: tag, bytes, length.
struct OutTable {
    u32 tag;
    // Points into the source font or into scratch. The bytes are copied only during assembly, so
    // scratch must not be rewound before then.
    const u8* data;
    u32 length;
};

// avar's segment map for one axis at `v`; the cursor moves past the map. False when the map runs
// past the table.
bool avar_map(const u8* avar, u32 length, u64* at, i32* v) {
    // `length - *at` would wrap if the cursor passed the end, so the sums are formed in 64 bits
    // and compared with the length instead.
    if (*at + 2 > length) return false;
    u32 pairs = load_be16(avar + *at);
    const u8* map = avar + *at + 2;
    if (*at + 2 + 4 * (u64)pairs > length) return false;
    *at += 2 + 4 * (u64)pairs;
    // The cursor has already moved, so an empty map leaves the coordinate alone and the next axis
    // still starts at the right byte.
    if (pairs == 0) return true;
    auto from = [&](u32 i) { return (i32)(i16)load_be16(map + 4 * i); };
    auto to = [&](u32 i) { return (i32)(i16)load_be16(map + 4 * i + 2); };
    i32 x = *v;
    // Outside the map, and with a single pair, the coordinate is shifted by the same amount as the
    // nearest end. With a first pair of -16384 to -16000, an input of -16384 gives -16000.
    if (pairs == 1 || x <= from(0)) {
        *v = to(0) + (x - from(0));
        return true;
    }
    if (x >= from(pairs - 1)) {
        *v = to(pairs - 1) + (x - from(pairs - 1));
        if (x == from(pairs - 1)) *v = to(pairs - 1);
        return true;
    }
    for (u32 i = 1; i < pairs; i++) {
        if (x == from(i)) {
            *v = to(i);
            return true;
        }
        if (x < from(i)) {
            // The loop gets here only with x above from(i - 1), so f1 - f0 is positive even when
            // the map is not sorted. Example: the segment 0..16384 mapped to 0..8192 takes x =
            // 4096 to (4096 * 8192 + 8192) / 16384 = 2048.
            i32 f0 = from(i - 1), f1 = from(i), t0 = to(i - 1), t1 = to(i);
            // In 64 bits: a map spanning the whole F2DOT14 range multiplies past 2^31.
            i64 num = (i64)(x - f0) * (t1 - t0);
            *v = f1 == f0 ? t1 : (i32)(t0 + (num + (f1 - f0) / 2) / (f1 - f0));
            return true;
        }
    }
    return true;
}

// The (outer, inner) pair of glyph g through HVAR's advance-width mapping.
void hvar_pair(const u8* map, u64 avail, u32 g, u32* outer, u32* inner) {
    *outer = 0, *inner = g;
    // Every early return from here on keeps the pair set above, outer 0 and inner g, which is also
    // the rule for an HVAR without a mapping.
    if (!map || avail < 2) return;
    u32 format = map[0], entry = map[1];
    u64 count, at;
    if (format == 0) {
        if (avail < 4) return;
        count = load_be16(map + 2), at = 4;
    } else if (format == 1) {
        if (avail < 6) return;
        count = load_be32(map + 2), at = 6;
    } else {
        return;
    }
    if (count == 0) return;
    // The entry byte packs two sizes, each stored less one: bits 4-5 the bytes per entry, bits 0-3
    // the width of the inner index. Example: 0x13 means 2 bytes with 4 inner bits, so the entry
    // 0x0025 splits into outer 2 and inner 5.
    u32 size = ((entry >> 4) & 3) + 1, inner_bits = (entry & 15) + 1;
    // Glyphs past the end of the mapping share its last entry.
    u64 i = g < count ? g : count - 1;
    if (at + size * (i + 1) > avail) return;
    u32 v = 0;
    for (u32 k = 0; k < size; k++) v = v << 8 | map[at + size * i + k];
    *outer = v >> inner_bits;
    *inner = v & ((1u << inner_bits) - 1);
}

// The rebuilt tables are patched in place, so they need a copy: the source font must stay as it
// was. An empty table still gets one byte, which keeps the pointer non-null.
u8* copy_table(Arena* a, View v) {
    u8* c = arena_push_array(a, u8, v.length ? v.length : 1);
    if (v.length) memcpy(c, v.data, v.length);
    return c;
}

// Returns 0 so that a caller can log and leave in one statement, `return fail(...)`.
i32 fail(const char* why) {
    QV_LOG_ERROR("lib", "sfnt_instance: %", why);
    return 0;
}

}  // namespace

u32 sfnt_table_checksum(const u8* data, u32 length) {
    u32 sum = 0, i = 0;
    for (; i + 4 <= length; i += 4) sum += load_be32(data + i);
    // One to three bytes are left. They become the high bytes of a final word: a tail of the
    // single byte 02 adds 0x02000000.
    if (i < length) {
        u8 last[4] = {0, 0, 0, 0};
        memcpy(last, data + i, length - i);
        sum += load_be32(last);
    }
    return sum;
}

// Indexed by width class less one: class 5 is 100 percent.
static const f32 WIDTH_PERCENT[9] = {50, 62.5f, 75, 87.5f, 100, 112.5f, 125, 150, 200};

u32 sfnt_width_class(f32 percent) {
    u32 best = 1;
    // The strict comparison keeps the earlier class on a tie: 106.25 is as far from 100 as from
    // 112.5 and stays in class 5. A NaN compares false throughout and gives class 1.
    for (u32 c = 2; c <= 9; c++)
        if (fabsf(percent - WIDTH_PERCENT[c - 1]) < fabsf(percent - WIDTH_PERCENT[best - 1])) best = c;
    return best;
}

f32 sfnt_width_percent(u32 width_class) {
    return width_class >= 1 && width_class <= 9 ? WIDTH_PERCENT[width_class - 1] : 100.0f;
}

bool sfnt_open_face(SfntFace* face, const u8* bytes, u32 length, u32 face_index) {
    *face = {};
    // The face was cleared first, so after a failure its table count is 0 and lookups through it
    // find nothing.
    if (!bytes || length < 12) return false;
    u64 dir = 0;
    // A collection starts with a list of directory offsets, one per face, from byte 12. A plain
    // font has its directory at byte 0 and only face 0.
    if (load_be32(bytes) == tag_of("ttcf")) {
        u32 fonts = load_be32(bytes + 8);
        if (face_index >= fonts || 12 + 4 * (u64)face_index + 4 > length) return false;
        dir = load_be32(bytes + 12 + 4 * (u64)face_index);
    } else if (face_index != 0) {
        return false;
    }
    if (dir + 12 > length) return false;
    u32 tables = load_be16(bytes + dir + 4);
    // The whole directory is checked here, 12 bytes and 16 per table. sfnt_find_table and the
    // assembly loop step through the records without checking again.
    if (dir + 12 + 16 * (u64)tables > length) return false;
    *face = {bytes, length, (u32)dir, (u16)tables};
    return true;
}

bool sfnt_find_table(const SfntFace* f, u32 tag, const u8** out, u32* out_length) {
    for (u32 i = 0; i < f->table_count; i++) {
        const u8* r = f->data + f->directory + 12 + 16 * i;
        if (load_be32(r) != tag) continue;
        // Offsets count from the start of the data, not from this face's directory, which is what
        // lets the faces of a collection share tables.
        u64 off = load_be32(r + 8), len = load_be32(r + 12);
        // The first record with the tag decides: if its range is bad, the search ends and the
        // outputs stay untouched.
        if (off + len > f->length) return false;
        *out = f->data + off;
        *out_length = (u32)len;
        return true;
    }
    return false;
}

u32 sfnt_read_fvar(const SfntFace* f, FvarAxis* axes) {
    View fvar = table(f, "fvar");
    if (fvar.length < 16 || load_be16(fvar.data) != 1) return 0;
    u32 at = load_be16(fvar.data + 4), count = load_be16(fvar.data + 8), size = load_be16(fvar.data + 10);
    // `axes` must have room for SFNT_MAX_AXES entries, and a font with more is refused rather than
    // cut. Records longer than 20 bytes are accepted and stepped over by their stated size.
    if (size < 20 || count > SFNT_MAX_AXES || (u64)at + (u64)size * count > fvar.length) return 0;
    for (u32 i = 0; i < count; i++) {
        const u8* r = fvar.data + at + size * i;
        // The values are signed 16.16 fixed point: 0x02BC0000 becomes 700.
        axes[i] = {load_be32(r), (f32)(i32)load_be32(r + 4) / 65536.0f, (f32)(i32)load_be32(r + 8) / 65536.0f,
                   (f32)(i32)load_be32(r + 12) / 65536.0f};
        // A record out of order has no range to normalize over (its sides would divide by the
        // wrong sign or by almost nothing): the axis stays at its default.
        if (!(axes[i].minimum <= axes[i].default_value && axes[i].default_value <= axes[i].maximum))
            axes[i].minimum = axes[i].maximum = axes[i].default_value;
    }
    return count;
}

void sfnt_normalize_axes(const SfntFace* f, const FvarAxis* axes, u32 axis_count, const SfntAxisValue* values,
                         u32 value_count, i32* out) {
    for (u32 i = 0; i < axis_count; i++) {
        const FvarAxis* a = &axes[i];
        f32 v = a->default_value;
        // The scan does not stop at a match, so the last value wins when a tag is given twice. An
        // axis nobody names keeps its default.
        for (u32 k = 0; k < value_count; k++)
            if (values[k].tag == a->tag) v = values[k].value;
        if (!(v >= a->minimum)) v = a->minimum;  // NaN takes the minimum
        if (v > a->maximum) v = a->maximum;
        // Each side of the default is scaled by its own length, giving -1 to 1. For an axis of
        // 100, 400, 900 the value 650 gives 0.5 and is stored as 8192, and 175 gives -0.75 and is
        // stored as -12288. The tests against the default keep a side of no length from dividing
        // by zero.
        f64 n = 0;
        if (v > a->default_value && a->maximum != a->default_value)
            n = ((f64)v - a->default_value) / ((f64)a->maximum - a->default_value);
        else if (v < a->default_value && a->minimum != a->default_value)
            n = -((f64)a->default_value - v) / ((f64)a->default_value - a->minimum);
        out[i] = (i32)round_half_away(n * 16384.0);
    }
    View avar = table(f, "avar");
    // An avar that does not cover exactly these axes cannot be matched to them and is ignored,
    // leaving the plain normalized values.
    if (avar.length < 8 || load_be16(avar.data) != 1 || load_be16(avar.data + 6) != axis_count) return;
    // The maps follow one another with varying lengths, so the start of one is known only after
    // reading the one before. A map that does not fit therefore ends the pass, and the remaining
    // axes keep their unmapped values.
    u64 at = 8;
    for (u32 i = 0; i < axis_count; i++)
        if (!avar_map(avar.data, avar.length, &at, &out[i])) break;
}

i32 sfnt_is_variable(const u8* bytes, u32 length, u32 face_index) {
    SfntFace f;
    const u8* d;
    u32 n;
    return sfnt_open_face(&f, bytes, length, face_index) && sfnt_find_table(&f, tag_of("fvar"), &d, &n) ? 1 : 0;
}

i32 sfnt_axis_info(const u8* bytes, u32 length, u32 face_index, u32 tag, f32* out_min, f32* out_default, f32* out_max) {
    SfntFace f;
    FvarAxis axes[SFNT_MAX_AXES];
    if (!sfnt_open_face(&f, bytes, length, face_index)) return 0;
    // A count of 0 skips the loop, so a malformed fvar reads the same as a missing axis. The
    // outputs are written only on success.
    u32 n = sfnt_read_fvar(&f, axes);
    for (u32 i = 0; i < n; i++)
        if (axes[i].tag == tag) {
            *out_min = axes[i].minimum, *out_default = axes[i].default_value, *out_max = axes[i].maximum;
            return 1;
        }
    return 0;
}

// The whole instancing; `a` is scratch, `alloc` receives only the output.
static i32 instance(const u8* bytes, u32 length, u32 face_index, const SfntAxisValue* values, u32 value_count,
                    Allocator* alloc, u8** out, u32* out_size, Arena* a) {
    SfntFace f;
    if (!sfnt_open_face(&f, bytes, length, face_index)) return fail("not an sfnt face");
    View fvar_view = table(&f, "fvar");
    if (!fvar_view.data) return fail("no fvar axes");
    View glyf = table(&f, "glyf"), loca = table(&f, "loca");
    if (!glyf.data || !loca.data)
        return fail(table(&f, "CFF2").data ? "CFF2 outlines are not instanced" : "no glyf/loca");
    View head = table(&f, "head"), maxp = table(&f, "maxp"), hhea = table(&f, "hhea"), hmtx = table(&f, "hmtx");
    // These lengths cover the fixed offsets read and patched below, up to head byte 50 and hhea
    // byte 34.
    if (head.length < 54 || maxp.length < 6 || hhea.length < 36 || !hmtx.data) return fail("missing core tables");
    FvarAxis axes[SFNT_MAX_AXES];
    u32 axis_count = sfnt_read_fvar(&f, axes);
    if (axis_count == 0) return fail("malformed fvar");
    i32 coords[SFNT_MAX_AXES];
    sfnt_normalize_axes(&f, axes, axis_count, values, value_count, coords);

    u32 metrics = load_be16(hhea.data + 34), glyphs = load_be16(maxp.data + 4);
    bool long_loca = (i16)load_be16(head.data + 50) != 0;
    // loca has one entry more than there are glyphs, the last marking the end of the final glyph.
    // With this checked, the glyph loop can read entry g + 1 for every g.
    if (metrics < 1 || 4 * (u64)metrics > hmtx.length || (u64)(glyphs + 1) * (long_loca ? 4 : 2) > loca.length)
        return fail("inconsistent loca/hmtx");

    // A zeroed gvar stays valid: gvar_apply_glyph returns at once when its data is null, and the
    // outlines keep their default shape.
    InstGvar gvar = {};
    View gv = table(&f, "gvar");
    if (gv.length >= 20 && load_be16(gv.data) == 1) {
        gvar = {gv.data,
                gv.length,
                load_be16(gv.data + 4),
                load_be16(gv.data + 6),
                load_be32(gv.data + 8),
                load_be16(gv.data + 12),
                load_be16(gv.data + 14) & 1u,
                load_be32(gv.data + 16)};
        // The shared peaks and the offset array are checked as a whole here, because
        // gvar_apply_glyph indexes both without looking at the length. The axis count must match
        // since each peak is read against `coords`.
        u64 shared_end = (u64)gvar.shared_at + 2 * (u64)gvar.shared_count * gvar.axis_count;
        u64 offsets_end = 20 + (u64)(gvar.glyph_count + 1) * (gvar.long_offsets ? 4 : 2);
        if (gvar.axis_count != axis_count || shared_end > gv.length || offsets_end > gv.length)
            return fail("malformed gvar");
    }

    SfntItemStore hvar_store = {};
    const u8* hvar_map = nullptr;
    u64 hvar_map_avail = 0;
    View hvar = table(&f, "HVAR");
    if (hvar.length >= 20 && load_be16(hvar.data) == 1) {
        u32 store_at = load_be32(hvar.data + 4), map_at = load_be32(hvar.data + 8);
        // An unreadable store leaves HVAR out, and the phantom points give the advances.
        if (store_at != 0 && store_at < hvar.length &&
            !sfnt_item_store_open(&hvar_store, hvar.data + store_at, hvar.length - store_at))
            hvar_store = {};
        // With no map, hvar_pair falls back to using the glyph number as the inner index.
        if (map_at != 0 && map_at < hvar.length) hvar_map = hvar.data + map_at, hvar_map_avail = hvar.length - map_at;
    }

    InstGlyph* gs = arena_push_array(a, InstGlyph, glyphs ? glyphs : 1);
    for (u32 g = 0; g < glyphs; g++) {
        u64 start, end;
        if (long_loca)
            start = load_be32(loca.data + 4 * (u64)g), end = load_be32(loca.data + 4 * (u64)g + 4);
        else
            start = 2 * (u64)load_be16(loca.data + 2 * (u64)g), end = 2 * (u64)load_be16(loca.data + 2 * (u64)g + 2);
        // Short offsets were doubled above, as they are stored in halves. Equal offsets are
        // allowed and mean a glyph without an outline.
        if (end < start || end > glyf.length) return fail("loca points outside glyf");
        InstGlyph* gl = &gs[g];
        // Glyphs may share their bytes through loca, and a few kilobytes can name millions of
        // points: refuse what the scratch arena cannot hold rather than run it out.
        if (glyph_scratch_bound(glyf.data + start, (u32)(end - start)) > arena_remaining(a))
            return fail("glyphs need more scratch than there is");
        if (!glyph_parse(glyf.data + start, (u32)(end - start), gl, a)) return fail("malformed glyph");
        u32 advance;
        i32 lsb;
        if (g < metrics) {
            advance = load_be16(hmtx.data + 4 * g), lsb = (i16)load_be16(hmtx.data + 4 * g + 2);
        } else {
            // Glyphs past the long entries share the last advance, and only their bearings are
            // stored, two bytes each. With 3 long entries, glyph 5 takes the advance of entry 2
            // and its bearing from byte 12 + 2 * 2 = 16. A bearing beyond the table counts as 0.
            advance = load_be16(hmtx.data + 4 * (metrics - 1));
            u64 at = 4 * (u64)metrics + 2 * (u64)(g - metrics);
            lsb = at + 2 <= hmtx.length ? (i16)load_be16(hmtx.data + at) : 0;
        }
        // A simple glyph has a delta per point, a composite one per component. The four phantom
        // points follow, so dx[p] moves the left origin and dx[p + 1] the advance point.
        u32 p = gl->contours >= 0 ? gl->points : gl->component_count;
        TempScope glyph_scratch = temp_scope_begin(a);  // the deltas live until the glyph is varied
        f32* dx = arena_push_array(a, f32, p + 4);
        f32* dy = arena_push_array(a, f32, p + 4);
        if (!gvar_apply_glyph(&gvar, g, gl, p, coords, dx, dy, a)) {
            temp_scope_end(glyph_scratch);
            return fail("malformed gvar glyph data");
        }
        f64 xmin = gl->empty ? 0 : gl->source_bounds[0];
        // The left origin sits at xmin - lsb and moves with its own delta. Outlines are shifted so
        // that it lands on 0. Example: xmin 50, lsb 50 and dx[p] = -10 give pp1 = -10, and a point
        // at 50 with a delta of 5 ends at 65.
        gl->pp1 = (f32)((xmin - lsb) + dx[p]);
        if (gl->contours >= 0) {
            for (u32 i = 0; i < p; i++) {
                gl->x[i] = round_i32((f64)gl->x[i] + dx[i] - gl->pp1);
                gl->y[i] = round_i32((f64)gl->y[i] + dy[i]);
            }
        } else {
            for (u32 i = 0; i < p; i++) {
                InstComponent* c = &gl->components[i];
                // Without this flag the arguments are point numbers, which deltas must not change.
                // The shift by pp1 waits for the next loop, because a component may be a glyph
                // that has not been varied yet.
                if (!(c->flags & SFNT_ARGS_XY)) continue;
                c->arg1 = round_i32((f64)c->arg1 + dx[i]);
                c->arg2 = round_i32((f64)c->arg2 + dy[i]);
            }
        }
        f64 new_advance;
        if (hvar_store.store) {
            u32 outer, inner;
            hvar_pair(hvar_map, hvar_map_avail, g, &outer, &inner);
            new_advance = round_half_away(advance + sfnt_item_delta(&hvar_store, outer, inner, coords, axis_count));
        } else {
            new_advance = round_half_away((f64)advance + dx[p + 1] - dx[p]);
        }
        // hmtx advances are unsigned: deltas that shrink one past 0 leave 0, never a wrapped 65k.
        gl->advance = (i16)(u16)fmax(0.0, fmin(65535.0, new_advance));
        temp_scope_end(glyph_scratch);
    }

    // Needs every pp1 to be final. Each component's outline was moved by its own pp1, so its
    // offset takes that back through the matrix and then applies the composite's shift. Unscaled,
    // with an offset of 100, a component pp1 of -10 and a composite pp1 of 4, the result is 86.
    for (u32 g = 0; g < glyphs; g++) {
        InstGlyph* gl = &gs[g];
        if (gl->contours >= 0) continue;
        for (u32 i = 0; i < gl->component_count; i++) {
            InstComponent* c = &gl->components[i];
            if (!(c->flags & SFNT_ARGS_XY) || c->glyph >= glyphs) continue;
            f64 cp = gs[c->glyph].pp1, s = gl->pp1;
            if (c->flags & SFNT_SCALED_OFFSET) {
                // The offset is in the component's space, before its transform: the component's
                // own shift adds as is, the composite's comes back through the inverse transform.
                f64 det = (f64)c->xx * c->yy - (f64)c->yx * c->xy;
                // Example with xx = yy = 0.5, so det = 0.25: offset 100, cp = -10 and s = 4 give
                // 100 - 10 - 0.5 * 4 / 0.25 = 82. A matrix with no inverse takes the shift
                // unconverted.
                if (det != 0) {
                    c->arg1 = round_i32(c->arg1 + cp - c->yy * s / det);
                    c->arg2 = round_i32(c->arg2 + c->xy * s / det);
                } else {
                    c->arg1 = round_i32(c->arg1 + cp - s);
                }
            } else {
                c->arg1 = round_i32(c->arg1 + cp * c->xx - s);
                c->arg2 = round_i32(c->arg2 + cp * c->xy);
            }
        }
    }
    // One budget is shared by all glyphs, so the work for the whole font is bounded, not just that
    // of each glyph. The walk reads points and offsets, hence its place after both are final.
    u64 bounds_budget = SFNT_BOUNDS_BUDGET;
    for (u32 g = 0; g < glyphs; g++) {
        i32 b = glyph_bounds(gs, glyphs, g, &bounds_budget);
        if (b < 0) return fail("composite glyph contains itself");
        if (b == 0) return fail("composite glyphs nest past their bound");
    }

    // The most each glyph can take once re-encoded: a source packed with repeated flags and
    // unchanged coordinates can grow to a flag and two words per point.
    u64 glyf_cap = 64;
    for (u32 g = 0; g < glyphs; g++) {
        const InstGlyph* gl = &gs[g];
        if (gl->empty) continue;
        if (gl->contours >= 0)
            glyf_cap += 12 + 2 * (u64)gl->contours + 5 * (u64)gl->points + 3;
        else
            glyf_cap += 10 + 16 * (u64)gl->component_count + 3;
    }
    // The glyphs, loca, hmtx and the copies of the tables adjusted below.
    u64 tables_bytes =
        (u64)head.length + hhea.length + table(&f, "OS/2").length + table(&f, "post").length + table(&f, "GPOS").length;
    // Checked before the pushes below. The 8 bytes per glyph are 4 for the loca entry and 4 for
    // the hmtx entry, and the 16 per table are for the output list.
    if (glyf_cap + 8 * ((u64)glyphs + 1) + tables_bytes + 16 * (u64)f.table_count + 1024 > arena_remaining(a))
        return fail("glyphs need more scratch than there is");
    u8* new_glyf = arena_push_array(a, u8, glyf_cap);
    u8* new_loca = arena_push_array(a, u8, 4 * ((u64)glyphs + 1));
    u64 glyf_at = 0;
    for (u32 g = 0; g < glyphs; g++) {
        // The offset is stored before encoding, so an empty glyph, which encodes to 0 bytes, gets
        // the same offset as its successor.
        store_be32(new_loca + 4 * (u64)g, (u32)glyf_at);
        i64 n = glyph_encode(&gs[g], new_glyf + glyf_at, glyf_cap - glyf_at);
        if (n < 0) return fail("glyf grew past its bound");
        glyf_at += (u64)n;
    }
    store_be32(new_loca + 4 * (u64)glyphs, (u32)glyf_at);

    u8* new_hmtx = arena_push_array(a, u8, 4 * (u64)(glyphs ? glyphs : 1));
    i32 hx0 = 32767, hy0 = 32767, hx1 = -32768, hy1 = -32768, min_lsb = 32767, min_rsb = 32767, max_extent = -32768;
    u32 max_advance = 0;
    for (u32 g = 0; g < glyphs; g++) {
        const InstGlyph* gl = &gs[g];
        store_be16(new_hmtx + 4 * g, (u16)gl->advance);
        store_be16(new_hmtx + 4 * g + 2, gl->empty ? 0 : (u16)gl->bounds[0]);
        // Advances went in through (i16)(u16), so they must come back through u16: 40000 reads as
        // -25536 otherwise.
        if ((u16)gl->advance > max_advance) max_advance = (u16)gl->advance;
        // Glyphs without an outline have zero bounds, which would pull the font-wide extremes
        // towards 0.
        if (gl->empty || gl->contours == 0) continue;
        hx0 = gl->bounds[0] < hx0 ? gl->bounds[0] : hx0;
        hy0 = gl->bounds[1] < hy0 ? gl->bounds[1] : hy0;
        hx1 = gl->bounds[2] > hx1 ? gl->bounds[2] : hx1;
        hy1 = gl->bounds[3] > hy1 ? gl->bounds[3] : hy1;
        min_lsb = gl->bounds[0] < min_lsb ? gl->bounds[0] : min_lsb;
        i32 rsb = clamp_i16((f64)(u16)gl->advance - gl->bounds[2]);
        min_rsb = rsb < min_rsb ? rsb : min_rsb;
        max_extent = gl->bounds[2] > max_extent ? gl->bounds[2] : max_extent;
    }
    u8* new_head = copy_table(a, head);
    // The adjustment field has to be zero while both the table checksum and the file checksum are
    // taken. The real value goes in as the very last write.
    store_be32(new_head + 8, 0);
    store_be16(new_head + 36, (u16)hx0), store_be16(new_head + 38, (u16)hy0);
    store_be16(new_head + 40, (u16)hx1), store_be16(new_head + 42, (u16)hy1);
    // The rebuilt loca holds 32-bit offsets, whatever the source used, and this field has to say
    // so.
    store_be16(new_head + 50, 1);
    u8* new_hhea = copy_table(a, hhea);
    store_be16(new_hhea + 10, (u16)max_advance);
    store_be16(new_hhea + 12, (u16)min_lsb), store_be16(new_hhea + 14, (u16)min_rsb);
    store_be16(new_hhea + 16, (u16)max_extent);
    // The new hmtx gives each glyph its own advance and bearing, with no shared tail, so the
    // long-entry count is the glyph count.
    store_be16(new_hhea + 34, (u16)glyphs);

    View os2 = table(&f, "OS/2"), post = table(&f, "post");
    u8* new_os2 = os2.length >= 78 ? copy_table(a, os2) : nullptr;
    u8* new_post = post.length >= 12 ? copy_table(a, post) : nullptr;
    if (new_os2) {
        for (u32 k = 0; k < value_count; k++) {
            for (u32 i = 0; i < axis_count; i++) {
                if (axes[i].tag != values[k].tag) continue;
                f32 v = values[k].value;
                // The same clamping as in sfnt_normalize_axes, so the stated class agrees with the
                // outlines. An axis that was not requested leaves its class field as the source
                // had it.
                if (!(v >= axes[i].minimum)) v = axes[i].minimum;
                if (v > axes[i].maximum) v = axes[i].maximum;
                if (values[k].tag == tag_of("wght"))
                    store_be16(new_os2 + 4, (u16)round_half_away(fmin(fmax(v, 1.0f), 1000.0f)));
                else if (values[k].tag == tag_of("wdth"))
                    store_be16(new_os2 + 6, (u16)sfnt_width_class(v));
            }
        }
    }
    View mvar = table(&f, "MVAR");
    if (mvar.data)
        mvar_apply(mvar.data, mvar.length, new_os2, os2.length, new_hhea, hhea.length, new_post, post.length, coords,
                   axis_count);
    View gpos = table(&f, "GPOS"), gdef = table(&f, "GDEF");
    u8* new_gpos = gpos.data ? copy_table(a, gpos) : nullptr;
    // GDEF has a variation store offset only from version 1.3 on, at byte 14, hence the 18 bytes.
    if (new_gpos && gdef.length >= 18 && load_be16(gdef.data) == 1 && load_be16(gdef.data + 2) >= 3) {
        u32 store_at = load_be32(gdef.data + 14);
        if (store_at != 0 && store_at < gdef.length) {
            SfntItemStore store;
            sfnt_item_store_open(&store, gdef.data + store_at, gdef.length - store_at);
            gpos_apply_lookups(new_gpos, gpos.length, &store, coords, axis_count);
        }
    }

    // Assemble: every table of the face but the variation ones, rebuilt ones replaced, by tag.
    static const char* const DROPPED[] = {"fvar", "avar", "gvar", "HVAR", "VVAR", "MVAR",
                                          "cvar", "STAT", "hdmx", "LTSH", "VDMX", "DSIG"};
    OutTable* list = arena_push_array(a, OutTable, f.table_count ? f.table_count : 1);
    u32 n = 0;
    for (u32 i = 0; i < f.table_count; i++) {
        const u8* r = f.data + f.directory + 12 + 16 * i;
        u32 tag = load_be32(r);
        bool dropped = false;
        // hdmx, LTSH and VDMX hold device metrics of the source outlines and DSIG signs the source
        // bytes, so none of them would match the instance.
        for (const char* d : DROPPED) dropped |= tag == tag_of(d);
        bool seen = false;
        // A repeated tag is taken once, from the first record, which is also the one
        // sfnt_find_table returns.
        for (u32 k = 0; k < n; k++) seen |= list[k].tag == tag;
        const u8* data;
        u32 len;
        if (dropped || seen || !sfnt_find_table(&f, tag, &data, &len)) continue;
        // Only glyf, loca and hmtx change length. The others are patched copies and keep the
        // length found in the directory.
        if (tag == tag_of("glyf")) data = new_glyf, len = (u32)glyf_at;
        if (tag == tag_of("loca")) data = new_loca, len = 4 * (glyphs + 1);
        if (tag == tag_of("hmtx")) data = new_hmtx, len = 4 * glyphs;
        if (tag == tag_of("head")) data = new_head;
        if (tag == tag_of("hhea")) data = new_hhea;
        if (tag == tag_of("OS/2") && new_os2) data = new_os2;
        if (tag == tag_of("post") && new_post) data = new_post;
        if (tag == tag_of("GPOS") && new_gpos) data = new_gpos;
        list[n++] = {tag, data, len};
    }
    // Readers may search the directory by bisection, so the records must be in ascending tag
    // order. An insertion sort is enough for so short a list.
    for (u32 i = 1; i < n; i++)
        for (u32 k = i; k > 0 && list[k - 1].tag > list[k].tag; k--) {
            OutTable t = list[k];
            list[k] = list[k - 1], list[k - 1] = t;
        }
    u64 size = 12 + 16 * (u64)n;
    // Every table starts on a multiple of 4: a length of 13 takes 16 bytes. The directory keeps
    // the unpadded length.
    for (u32 i = 0; i < n; i++) size += ((u64)list[i].length + 3) & ~3ull;
    if (size >= (1ull << 31)) return fail("instance too large");
    u8* o = (u8*)alloc->alloc(alloc->user, size, 16, 1);
    if (!o) return fail("the allocator refused the instance");
    // Search fields for the bisection, from the largest power of two not above n. Ten tables give
    // range 8 and selector 3, stored as 128, 3 and a remainder of 32.
    u32 range = 1, selector = 0;
    while (range * 2 <= n) range *= 2, selector++;
    store_be32(o, 0x00010000u);
    store_be16(o + 4, (u16)n), store_be16(o + 6, (u16)(16 * range)), store_be16(o + 8, (u16)selector);
    store_be16(o + 10, (u16)(16 * n - 16 * range));
    u64 at = 12 + 16 * (u64)n, head_at = 0;
    for (u32 i = 0; i < n; i++) {
        u8* r = o + 12 + 16 * i;
        store_be32(r, list[i].tag);
        store_be32(r + 4, sfnt_table_checksum(list[i].data, list[i].length));
        store_be32(r + 8, (u32)at), store_be32(r + 12, list[i].length);
        memcpy(o + at, list[i].data, list[i].length);
        if (list[i].tag == tag_of("head")) head_at = at;
        at += ((u64)list[i].length + 3) & ~3ull;
    }
    // Must come last, since it sums the finished file with the field still zero. Once it is
    // stored, the words of the file add up to 0xB1B0AFBA modulo 2^32.
    store_be32(o + head_at + 8, 0xB1B0AFBAu - sfnt_table_checksum(o, (u32)size));
    *out = o;
    *out_size = (u32)size;
    return 1;
}

i32 sfnt_instance(const u8* bytes, u32 length, u32 face_index, const SfntAxisValue* values, u32 value_count,
                  Allocator* alloc, u8** out, u32* out_size) {
    *out = nullptr;
    *out_size = 0;
    // Scratch has to be a different arena from the one `alloc` works on; otherwise ending the
    // scope would rewind the finished font along with the working data.
    Arena* scratch = temp_arena_get(allocator_arena(alloc));
    TempScope scope = temp_scope_begin(scratch);
    i32 r = instance(bytes, length, face_index, values, value_count, alloc, out, out_size, scratch);
    temp_scope_end(scope);
    return r;
}
