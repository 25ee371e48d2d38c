// sfnt_instance_gpos.cpp: the instancer's positioning and metrics adjustments: GPOS value records
// and anchors varied through GDEF's store, and MVAR's deltas to OS/2, hhea and post.
#include <math.h>

#include "lib/byte_order.h"
#include "lib/data/internal/sfnt_instance_internal.h"

namespace {

// Folds the deltas for one set of axis coordinates into the 16-bit numbers the tables already
// hold, in place and without changing a table's size. The GPOS walk goes from the lookup list
// through lookups and subtables to value records and anchors, and ends in gpos_apply_device, which
// adds one delta and clears the offset that led to it. The helpers share one Gpos, so the bounds,
// coordinates and visit budget hold for the whole walk. Metrics take a separate path: mvar_apply
// reads MVAR's own store and matches its records against a fixed tag list.
struct Gpos {
    u8* data;
    u32 length;
    const SfntItemStore* store;
    const i32* coords;
    u32 axis_count;
    u64* budget;  // records and offsets the whole walk may still visit
};

// Lookups, subtables and arrays may share their targets and claim 65535 x 65535 records of no
// bytes: every visit comes off one budget, so a small hostile table cannot stall the walk.
#define GPOS_VISIT_BUDGET (1ull << 24)

bool spend(const Gpos* g) {
    if (*g->budget == 0) return false;
    --*g->budget;
    return true;
}

// The sum is taken in 64 bits, so positions built from 32-bit offsets cannot wrap round and pass.
bool fits(const Gpos* g, u64 at, u64 bytes) {
    return at + bytes <= g->length;
}
// A read past the end gives 0, which callers take as a zero count or an absent offset, so
// truncated data ends a loop instead of steering it.
u32 rd16(const Gpos* g, u64 at) {
    return fits(g, at, 2) ? load_be16(g->data + at) : 0;
}

// Adds the delta of the VariationIndex table at `device` to the i16 at `value` and drops the
// device offset at `offset_at`.
void gpos_apply_device(const Gpos* g, u64 value, u64 offset_at, u64 device) {
    // All three places are checked before the first write, so the value and its offset change
    // together or not at all.
    if (!fits(g, device, 6) || !fits(g, value, 2) || !fits(g, offset_at, 2)) return;
    // 0x8000 marks a VariationIndex table. Other device formats hold per-size hinting pixels and
    // keep their offset.
    if (load_be16(g->data + device + 4) != 0x8000) return;
    u32 outer = load_be16(g->data + device), inner = load_be16(g->data + device + 2);
    f64 delta = sfnt_item_delta(g->store, outer, inner, g->coords, g->axis_count);
    i16 v = (i16)load_be16(g->data + value);
    // Saturates instead of wrapping: -50 with a delta of 12.5 rounds to 13 and stores -37.
    store_be16(g->data + value, (u16)clamp_i16((f64)v + round_half_away(delta)));
    // Clearing the offset also makes the change happen once: a record reached again through a
    // shared lookup or subtable finds 0 here and is skipped.
    store_be16(g->data + offset_at, 0);
}

// Each set bit of the low byte stands for one 16-bit field, so format 0x0044 gives 4 bytes.
u32 value_record_size(u32 format) {
    return 2 * (u32)__builtin_popcount(format & 0xFF);
}

// One ValueRecord at `at` whose device offsets count from `base`.
void gpos_apply_value_record(const Gpos* g, u64 at, u32 format, u64 base) {
    u64 slot[8] = {};
    u64 pos = at;
    // Fields are packed in bit order with absent ones left out. For format 0x0044, slot[2] is at
    // and slot[6] is at + 2.
    for (u32 bit = 0; bit < 8; bit++)
        if (format & (1u << bit)) slot[bit] = pos, pos += 2;
    // Bits 0 to 3 are the values and bits 4 to 7 their device offsets. A device without its value
    // is skipped, having no number to add to.
    for (u32 v = 0; v < 4; v++) {
        u32 device_bit = v + 4;
        if (!(format & (1u << v)) || !(format & (1u << device_bit))) continue;
        u32 off = rd16(g, slot[device_bit]);
        if (off) gpos_apply_device(g, slot[v], slot[device_bit], base + off);
    }
}

// Only format 3 anchors carry device offsets, and these count from the anchor itself. The format
// stays 3 afterwards, with the offsets at zero.
void apply_anchor(const Gpos* g, u64 anchor) {
    if (rd16(g, anchor) != 3 || !fits(g, anchor, 10)) return;
    u32 xd = rd16(g, anchor + 6), yd = rd16(g, anchor + 8);
    if (xd) gpos_apply_device(g, anchor + 2, anchor + 6, anchor + xd);
    if (yd) gpos_apply_device(g, anchor + 4, anchor + 8, anchor + yd);
}

// Anchors of a MarkArray, and of an array of records of `classes` anchor offsets each.
void apply_mark_array(const Gpos* g, u64 array) {
    u32 n = rd16(g, array);
    for (u32 i = 0; i < n && fits(g, array + 2 + 4 * (u64)i, 4) && spend(g); i++) {
        // A mark record is a class followed by its anchor offset, hence the extra 2.
        u32 off = rd16(g, array + 2 + 4 * (u64)i + 2);
        if (off) apply_anchor(g, array + off);
    }
}
void apply_anchor_records(const Gpos* g, u64 array, u32 classes) {
    u32 n = rd16(g, array);
    // Rows of anchor offsets are read as one flat run: 3 records of 2 classes are 6 offsets in 12
    // bytes after the count.
    for (u64 i = 0; i < (u64)n * classes && fits(g, array + 2 + 2 * i, 2) && spend(g); i++) {
        u32 off = rd16(g, array + 2 + 2 * i);
        if (off) apply_anchor(g, array + off);
    }
}

void gpos_apply_subtable(const Gpos* g, u32 type, u64 st, u32 extension_depth) {
    if (!fits(g, st, 2)) return;
    u32 format = rd16(g, st);
    switch (type) {
        case 1: {
            u32 vf = rd16(g, st + 4);
            if (format == 1) {
                if (fits(g, st + 6, value_record_size(vf))) gpos_apply_value_record(g, st + 6, vf, st);
            } else if (format == 2) {
                u32 n = rd16(g, st + 6), size = value_record_size(vf);
                for (u32 i = 0; i < n && fits(g, st + 8 + (u64)size * (i + 1) - size, size) && spend(g); i++)
                    gpos_apply_value_record(g, st + 8 + (u64)size * i, vf, st);
            }
            break;
        }
        case 2: {
            u32 vf1 = rd16(g, st + 4), vf2 = rd16(g, st + 6);
            u32 s1 = value_record_size(vf1), s2 = value_record_size(vf2);
            if (format == 1) {
                u32 sets = rd16(g, st + 8);
                for (u32 i = 0; i < sets && fits(g, st + 10 + 2 * (u64)i, 2) && spend(g); i++) {
                    // Device offsets in these records count from the pair set, not from the
                    // subtable, so the set is passed on as the base.
                    u64 set = st + rd16(g, st + 10 + 2 * (u64)i);
                    u32 pairs = rd16(g, set);
                    // The leading 2 bytes are the second glyph's id; the two value records follow
                    // it.
                    u64 rec = 2 + (u64)s1 + s2;
                    for (u32 k = 0; k < pairs && fits(g, set + 2 + rec * k, rec) && spend(g); k++) {
                        u64 at = set + 2 + rec * k + 2;
                        gpos_apply_value_record(g, at, vf1, set);
                        gpos_apply_value_record(g, at + s1, vf2, set);
                    }
                }
            } else if (format == 2) {
                // The class matrix is stored row by row: with c2 = 4, the class pair (1, 2) is
                // record 6. If both formats are 0, rec is 0 and the bounds check never ends the
                // loop, leaving the count and the budget to do so.
                u64 c1 = rd16(g, st + 12), c2 = rd16(g, st + 14), rec = (u64)s1 + s2;
                for (u64 i = 0; i < c1 * c2 && fits(g, st + 16 + rec * i, rec) && spend(g); i++) {
                    gpos_apply_value_record(g, st + 16 + rec * i, vf1, st);
                    gpos_apply_value_record(g, st + 16 + rec * i + s1, vf2, st);
                }
            }
            break;
        }
        case 3: {
            if (format != 1) break;
            u32 n = rd16(g, st + 4);
            for (u32 i = 0; i < n && fits(g, st + 6 + 4 * (u64)i, 4) && spend(g); i++)
                for (u32 k = 0; k < 2; k++) {
                    // k picks the entry anchor, then the exit anchor; either may be absent.
                    u32 off = rd16(g, st + 6 + 4 * (u64)i + 2 * k);
                    if (off) apply_anchor(g, st + off);
                }
            break;
        }
        case 4:
        case 5:
        case 6: {
            if (format != 1 || !fits(g, st, 12)) break;
            u32 classes = rd16(g, st + 6);
            u32 marks = rd16(g, st + 8), other = rd16(g, st + 10);
            if (marks) apply_mark_array(g, st + marks);
            if (!other) break;
            // Types 4 and 6 keep their anchor records directly in the second array. Type 5 has one
            // more level: an offset per ligature to a table with one row per component.
            if (type != 5) {
                apply_anchor_records(g, st + other, classes);
                break;
            }
            u64 ligs = st + other;
            u32 n = rd16(g, ligs);
            for (u32 i = 0; i < n && fits(g, ligs + 2 + 2 * (u64)i, 2) && spend(g); i++) {
                u32 off = rd16(g, ligs + 2 + 2 * (u64)i);
                if (off) apply_anchor_records(g, ligs + off, classes);
            }
            break;
        }
        case 9: {
            // An extension only wraps another type behind a 32-bit offset. The depth limit, with
            // the refusal of an inner type 9, keeps the recursion to one step.
            if (format != 1 || extension_depth > 0 || !fits(g, st, 8)) break;
            u32 inner = rd16(g, st + 2);
            u64 off = load_be32(g->data + st + 4);
            if (inner != 9) gpos_apply_subtable(g, inner, st + off, 1);
            break;
        }
        // Contextual types 7 and 8 hold no values or anchors; they name other lookups, which the
        // list walk reaches in their own turn.
        default:
            break;
    }
}

struct MvarTag {
    char tag[5];
    u8 table;  // 0 OS/2, 1 hhea, 2 post
    u8 offset;
};

const MvarTag MVAR_TAGS[] = {
    {"hasc", 0, 68}, {"hdsc", 0, 70}, {"hlgp", 0, 72}, {"hcla", 0, 74}, {"hcld", 0, 76}, {"xhgt", 0, 86},
    {"cpht", 0, 88}, {"sbxs", 0, 10}, {"sbys", 0, 12}, {"sbxo", 0, 14}, {"sbyo", 0, 16}, {"spxs", 0, 18},
    {"spys", 0, 20}, {"spxo", 0, 22}, {"spyo", 0, 24}, {"strs", 0, 26}, {"stro", 0, 28}, {"hcrs", 1, 18},
    {"hcrn", 1, 20}, {"hcof", 1, 22}, {"undo", 2, 8},  {"unds", 2, 10},
};

// Packed high byte first, like the tags read from the table, so they compare directly.
constexpr u32 MVAR_WIN_ASCENT = 0x68636C61;   // 'hcla'
constexpr u32 MVAR_WIN_DESCENT = 0x68636C64;  // 'hcld'

}  // namespace

void gpos_apply_lookups(u8* gpos, u32 length, const SfntItemStore* store, const i32* coords, u32 axis_count) {
    u64 budget = GPOS_VISIT_BUDGET;
    Gpos g = {gpos, length, store, coords, axis_count, &budget};
    if (!fits(&g, 0, 10)) return;
    u64 list = rd16(&g, 8);
    if (!list) return;
    u32 lookups = rd16(&g, list);
    for (u32 i = 0; i < lookups && fits(&g, list + 2 + 2 * (u64)i, 2) && spend(&g); i++) {
        u64 lookup = list + rd16(&g, list + 2 + 2 * (u64)i);
        if (!fits(&g, lookup, 6)) continue;
        u32 type = rd16(&g, lookup), subtables = rd16(&g, lookup + 4);
        for (u32 k = 0; k < subtables && fits(&g, lookup + 6 + 2 * (u64)k, 2) && spend(&g); k++)
            gpos_apply_subtable(&g, type, lookup + rd16(&g, lookup + 6 + 2 * (u64)k), 0);
    }
}

void mvar_apply(const u8* mvar, u32 length, u8* os2, u32 os2_length, u8* hhea, u32 hhea_length, u8* post,
                u32 post_length, const i32* coords, u32 axis_count) {
    if (length < 12 || load_be16(mvar) != 1) return;
    // The stride comes from the table, so records longer than 8 bytes still step correctly.
    u32 record_size = load_be16(mvar + 6), records = load_be16(mvar + 8), store_at = load_be16(mvar + 10);
    if (records == 0 || record_size < 8) return;
    SfntItemStore store = {};
    if (store_at != 0 && store_at < length) sfnt_item_store_open(&store, mvar + store_at, length - store_at);
    u8* tables[3] = {os2, hhea, post};
    u32 lengths[3] = {os2_length, hhea_length, post_length};
    for (u32 i = 0; i < records; i++) {
        u64 at = 12 + (u64)record_size * i;
        if (at + 8 > length) break;
        u32 tag = load_be32(mvar + at);
        for (const MvarTag& t : MVAR_TAGS) {
            u32 want = (u32)(u8)t.tag[0] << 24 | (u32)(u8)t.tag[1] << 16 | (u32)(u8)t.tag[2] << 8 | (u8)t.tag[3];
            if (want != tag) continue;
            u8* table = tables[t.table];
            // A missing table or one too short for the field skips this record only: cpht at 88
            // needs an OS/2 of at least 90 bytes.
            if (!table || (u32)t.offset + 2 > lengths[t.table]) break;
            f64 delta = store.store ? sfnt_item_delta(&store, load_be16(mvar + at + 4), load_be16(mvar + at + 6),
                                                      coords, axis_count)
                                    : 0;
            f64 v = round_half_away(delta);
            // Read as signed, a stored 40000 would become -25536, so these two are added and
            // clamped as unsigned.
            if (tag == MVAR_WIN_ASCENT || tag == MVAR_WIN_DESCENT)  // usWinAscent, usWinDescent: u16
                v = fmin(65535.0, fmax(0.0, v + load_be16(table + t.offset)));
            else
                v = clamp_i16(v + (i16)load_be16(table + t.offset));
            // Goes through i32 because converting a negative floating-point value straight to u16
            // is undefined; -200 is stored as 0xFF38.
            store_be16(table + t.offset, (u16)(i32)v);
            break;
        }
    }
}
