// otf_kern.cpp: kerning of a face's glyph slots: GPOS 'kern' pair adjustments (or the legacy
// 'kern' table) collected per glyph pair, then packed into one class matrix and sorted exceptions.
#include <string.h>

#include "engine/font/font_runtime.h"
#include "lib/byte_order.h"
#include "lib/fmt.h"
#include "os/os_assert.h"

namespace {

// Reads past the end yield 0, so a truncated table looks like one padded with zeros and the
// parsers need no check before each field. Offsets are 64-bit so that sums of offsets do not wrap.
u32 rd16(OtfView v, u64 at) {
    return at + 2 <= v.size ? load_be16(v.data + at) : 0;
}
i32 rds16(OtfView v, u64 at) {
    return (i16)rd16(v, at);
}
u32 rd32(OtfView v, u64 at) {
    return at + 4 <= v.size ? load_be32(v.data + at) : 0;
}

// Null when the allocator has not got the bytes left (the caller then gives up on kerning).
void* kern_alloc(Allocator* a, u64 bytes) {
    if (a->remaining && a->remaining(a->user) < bytes + 64) return nullptr;
    return a->alloc(a->user, bytes ? bytes : 1, 16, 0);
}

// Grows a record array by doubling from `start`; false when the allocator is out of room.
bool records_reserve(OtfKernRecord** items, u32* capacity, u32 count, u32 start, Allocator* a) {
    // True promises room for one more record. On failure the old array is left in place, and on
    // growth it is freed only after the copy, so both exist for a moment.
    if (count < *capacity) return true;
    u32 cap = *capacity ? *capacity * 2 : start;
    OtfKernRecord* grown = (OtfKernRecord*)kern_alloc(a, sizeof(OtfKernRecord) * (u64)cap);
    if (!grown) return false;
    if (count) memcpy(grown, *items, sizeof(OtfKernRecord) * (u64)count);
    if (*items) a->free(a->user, *items);
    *items = grown;
    *capacity = cap;
    return true;
}

// From GPOS the key packs left glyph, right glyph, lookup ordinal and subtable ordinal, 16 bits
// each from the top, so sorting by key groups the glyph pairs in lookup order. A failure sticks:
// later calls add nothing.
void pair_append(OtfKernPairs* p, u64 key, i32 value) {
    if (p->failed) return;
    if (p->count >= OTF_KERN_MAX_PAIRS || !records_reserve(&p->pairs, &p->capacity, p->count, 4096, p->alloc)) {
        p->failed = 1;
        return;
    }
    p->pairs[p->count++] = {key, value, 0};
}

bool used(const OtfKernPairs* p, u32 glyph) {
    return glyph < p->glyph_count && p->first_slot[glyph] >= 0;
}

// Counts work against the budget; a charge past it (however large) ends collection.
bool visit(OtfKernPairs* p, u64 n) {
    // Clamping to one past the limit makes a huge charge trip it, while the 64-bit sum pinned to
    // 32 bits cannot wrap back under it.
    if (n > OTF_KERN_MAX_VISITS) n = OTF_KERN_MAX_VISITS + 1;
    p->visits = p->visits + n > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)(p->visits + n);
    if (p->visits > OTF_KERN_MAX_VISITS) p->failed = 1;
    return !p->failed;
}

u32 value_size(u32 format) {
    // Each set bit of the low byte is one 16-bit field, so format 0x05 takes 4 bytes.
    return 2 * (u32)__builtin_popcount(format & 0xFF);
}
// XAdvance of one ValueRecord at `at`, 0 when the format has none.
i32 x_advance(OtfView v, u64 at, u32 format) {
    if (!(format & 4)) return 0;
    // XPlacement and YPlacement come before XAdvance when present: format 0x04 reads at offset 0,
    // 0x05 at 2 and 0x07 at 4.
    return rds16(v, at + 2 * (format & 1) + 2 * ((format >> 1) & 1));
}

// Calls fn(index, glyph) for the coverage entries in order until it returns false.
template <typename F>
void coverage_each(OtfView v, u32 cov, F fn) {
    u32 format = rd16(v, cov), count = rd16(v, cov + 2);
    if (format == 1) {
        for (u32 i = 0; i < count; i++)
            if (!fn(i, rd16(v, cov + 4 + 2 * (u64)i))) return;
    } else if (format == 2) {
        // The index counts on across ranges: 10..12 and 20..21 hand glyph 20 the index 3.
        u32 index = 0;
        for (u32 r = 0; r < count; r++) {
            u64 rec = cov + 4 + 6 * (u64)r;
            u32 start = rd16(v, rec), end = rd16(v, rec + 2);
            for (u32 g = start; g <= end && end >= start; g++)
                if (!fn(index++, g)) return;
        }
    }
}

// Collects the pairs listed glyph by glyph. Each coverage entry costs one visit, and the set of a
// used glyph costs its full pair count before it is walked, which bounds the work when sets
// overlap or are shared.
void pair_format1(OtfView v, u32 sub, u64 tail, OtfKernPairs* p) {
    u32 vf1 = rd16(v, sub + 4) & 0xFF, vf2 = rd16(v, sub + 6) & 0xFF;
    // A record is the second glyph and two value records: formats 4 and 0 give size1 2 and
    // rec_size 4.
    u32 size1 = value_size(vf1), rec_size = 2 + size1 + value_size(vf2);
    u32 set_count = rd16(v, sub + 8);
    coverage_each(v, sub + rd16(v, sub + 2), [&](u32 i, u32 first) {
        if (i >= set_count || !visit(p, 1)) return false;
        u32 set_off = rd16(v, sub + 10 + 2 * (u64)i);
        if (!used(p, first) || !set_off) return true;
        u64 set = (u64)sub + set_off;
        u32 n = rd16(v, set);
        if (!visit(p, n)) return false;
        for (u32 k = 0; k < n; k++) {
            u64 rec = set + 2 + (u64)rec_size * k;
            if (rec + rec_size > v.size) break;  // the rest read as zero: nothing to add
            u32 second = rd16(v, rec);
            i32 value = x_advance(v, rec + 2, vf1) + x_advance(v, rec + 2 + size1, vf2);
            if (value && used(p, second)) pair_append(p, ((u64)first << 16 | second) << 32 | tail, value);
        }
        return !p->failed;
    });
}

// Header of a class-pair subtable with its offsets made absolute. A class definition of 0 means
// absent, which otf_class_def reads as class 0 for every glyph.
struct ClassSub {
    u32 sub, coverage, class_def1, class_def2, class1_count, class2_count, vf1, vf2, size1, cell_size;
    u64 cells;
};

ClassSub class_sub(OtfView v, u32 sub) {
    ClassSub c;
    c.sub = sub;
    c.coverage = sub + rd16(v, sub + 2);
    c.vf1 = rd16(v, sub + 4) & 0xFF;
    c.vf2 = rd16(v, sub + 6) & 0xFF;
    c.class_def1 = rd16(v, sub + 8) ? sub + rd16(v, sub + 8) : 0;
    c.class_def2 = rd16(v, sub + 10) ? sub + rd16(v, sub + 10) : 0;
    c.class1_count = rd16(v, sub + 12);
    c.class2_count = rd16(v, sub + 14);
    c.size1 = value_size(c.vf1);
    c.cell_size = c.size1 + value_size(c.vf2);
    c.cells = (u64)sub + 16;
    return c;
}

i32 cell_value(OtfView v, const ClassSub& c, u32 c1, u32 c2) {
    // The grid is stored row by row: with 5 second classes and 2-byte cells, cell (2, 3) lies 26
    // bytes in.
    u64 at = c.cells + ((u64)c1 * c.class2_count + c2) * c.cell_size;
    return x_advance(v, at, c.vf1) + x_advance(v, at + c.size1, c.vf2);
}

// Rows of the class grid that lie (at least partly) inside the font: cells past the end read 0.
u32 rows_in_data(OtfView v, const ClassSub& c) {
    u64 row = (u64)c.class2_count * c.cell_size;
    if (!row || c.cells >= v.size) return row ? 0 : c.class1_count;
    // Rounds up so that a partly present row counts: 25 bytes left with 10-byte rows give 3.
    u64 rows = (v.size - c.cells + row - 1) / row;
    return rows < c.class1_count ? (u32)rows : c.class1_count;
}

// What one class subtable needs whichever lookups refer to it, built once: the used glyphs grouped
// by their ClassDef2 class (glyphs of class k are by_class[start[k] .. start[k + 1])) and the
// number of its non-zero cells, which picks the class matrix.
struct ClassPrep {
    u32 sub;          // 0: an empty slot of the table below
    u32 last_lookup;  // ordinal + 1 of the lookup that last took its pairs, 0 none
    // Null when the grid has no cells, which pair_format2 takes as nothing to add.
    u32* start;
    u16* by_class;
    u32 cells;
};

// Prepared subtables by offset (open addressing; the capacity is a power of two, at most half full).
struct PrepTable {
    ClassPrep* slots;
    u32 capacity;
    u32 count;
};

u32 prep_hash(u32 sub, u32 capacity) {
    return (u32)(((u64)sub * 0x9E3779B97F4A7C15ull) >> 40) & (capacity - 1);
}

// The subtable's slot, *fresh set when it was not prepared yet; null when scratch ran out.
ClassPrep* prep_slot(PrepTable* t, u32 sub, bool* fresh, Allocator* a) {
    // Growing at half full keeps an empty slot for the probe loops to stop at; with 64 slots the
    // 33rd subtable doubles the table. Growth moves the slots, so a returned pointer holds only
    // until the next call.
    if (2 * (t->count + 1) > t->capacity) {
        u32 cap = t->capacity ? t->capacity * 2 : 64;
        ClassPrep* grown = (ClassPrep*)kern_alloc(a, sizeof(ClassPrep) * (u64)cap);
        if (!grown) return nullptr;
        memset(grown, 0, sizeof(ClassPrep) * (u64)cap);
        for (u32 i = 0; i < t->capacity; i++) {
            if (!t->slots[i].sub) continue;
            u32 h = prep_hash(t->slots[i].sub, cap);
            while (grown[h].sub) h = (h + 1) & (cap - 1);
            grown[h] = t->slots[i];
        }
        if (t->slots) a->free(a->user, t->slots);
        t->slots = grown;
        t->capacity = cap;
    }
    u32 h = prep_hash(sub, t->capacity);
    while (t->slots[h].sub && t->slots[h].sub != sub) h = (h + 1) & (t->capacity - 1);
    *fresh = !t->slots[h].sub;
    if (*fresh) {
        t->slots[h].sub = sub;
        t->count++;
    }
    return &t->slots[h];
}

// The grouping and the cell count, counted against the budget: the class range and the cells
// walked cost what a lookup's pairs would.
bool class_prep_build(OtfView v, const ClassSub& c, const u16* used_glyphs, u32 used_count, Allocator* a,
                      OtfKernPairs* p, ClassPrep* prep) {
    if (!visit(p, (u64)used_count + c.class2_count + (u64)rows_in_data(v, c) * c.class2_count)) return false;
    prep->cells = otf_pair_class_count(v, c.sub);
    if (!c.class2_count || !c.cell_size) return true;
    prep->start = (u32*)kern_alloc(a, 4 * ((u64)c.class2_count + 1));
    prep->by_class = (u16*)kern_alloc(a, 2 * (u64)used_count + 2);
    u16* cls = (u16*)kern_alloc(a, 2 * (u64)used_count + 2);
    u32* fill = (u32*)kern_alloc(a, 4 * (u64)c.class2_count);
    if (!prep->start || !prep->by_class || !cls || !fill) return false;
    memset(prep->start, 0, 4 * ((u64)c.class2_count + 1));
    for (u32 i = 0; i < used_count; i++) {
        u32 k = otf_class_def(v, c.class_def2, used_glyphs[i]);
        cls[i] = (u16)k;
        // Counting one place up lets the running sum turn counts into starts. Used glyphs 7, 8, 9
        // of classes 1, 0, 1 give start {0, 1, 3} and by_class {8, 7, 9}.
        if (k < c.class2_count) prep->start[k + 1]++;
    }
    for (u32 k = 0; k < c.class2_count; k++) prep->start[k + 1] += prep->start[k];
    // The fill copy advances as glyphs are placed, while start has to keep its values for
    // pair_format2.
    memcpy(fill, prep->start, 4 * (u64)c.class2_count);
    for (u32 i = 0; i < used_count; i++)
        if (cls[i] < c.class2_count) prep->by_class[fill[cls[i]]++] = used_glyphs[i];
    a->free(a->user, fill);
    a->free(a->user, cls);
    return true;
}

// Expands the grid for the used first glyphs: each non-zero cell becomes one pair for every used
// glyph in its second class. Grouping by class beforehand avoids looking up the class of every
// second glyph for each first glyph.
void pair_format2(OtfView v, const ClassSub& c, const ClassPrep& prep, u64 tail, OtfKernPairs* p) {
    if (!prep.start) return;
    u32 rows = rows_in_data(v, c);
    coverage_each(v, c.coverage, [&](u32, u32 first) {
        if (!visit(p, 1)) return false;
        if (!used(p, first)) return true;
        u32 c1 = otf_class_def(v, c.class_def1, first);
        // A row outside the data reads as zeros, so its glyph is passed over and the walk goes on.
        if (c1 >= rows || !visit(p, c.class2_count)) return !p->failed;
        for (u32 c2 = 0; c2 < c.class2_count; c2++) {
            i32 value = cell_value(v, c, c1, c2);
            if (!value) continue;
            for (u32 k = prep.start[c2]; k < prep.start[c2 + 1] && !p->failed; k++)
                pair_append(p, ((u64)first << 16 | prep.by_class[k]) << 32 | tail, value);
        }
        return !p->failed;
    });
}

// Reads the legacy table, version 0 only, taking pair lists (format 0 in the high coverage byte)
// with the horizontal bit set. Other subtables are stepped over by their length.
void legacy_kern(OtfView v, u32 kern, OtfKernPairs* p) {
    if (!kern || rd16(v, kern) != 0) return;
    u32 tables = rd16(v, kern + 2);
    u64 sub = (u64)kern + 4;
    for (u32 t = 0; t < tables && sub < v.size && visit(p, 1); t++) {
        u32 length = rd16(v, sub + 2), coverage = rd16(v, sub + 4);
        if ((coverage >> 8) == 0 && (coverage & 1)) {
            // Subtables may overlap (a length shorter than the pairs), so every pair read is work.
            u32 n = rd16(v, sub + 6);
            if (!visit(p, n)) return;
            for (u32 i = 0; i < n && !p->failed; i++) {
                u64 rec = sub + 14 + 6 * (u64)i;
                if (rec + 6 > v.size) break;
                u32 left = rd16(v, rec), right = rd16(v, rec + 2);
                i32 value = rds16(v, rec + 4);
                // The key is the bare glyph pair, the form reduce_pairs leaves behind, because
                // these records do not pass through it.
                if (value && used(p, left) && used(p, right)) pair_append(p, (u64)left << 16 | right, value);
            }
        }
        // A zero length would read the same subtable again on each turn.
        if (!length) break;
        sub += length;
    }
}

// Sums the first record of each lookup per glyph pair; drops zero sums. Records must be sorted.
void reduce_pairs(OtfKernPairs* p) {
    u32 out = 0;
    for (u32 i = 0; i < p->count;) {
        u64 glyphs = p->pairs[i].key >> 32;
        i64 sum = 0;
        // No 16-bit lookup ordinal can equal this, so the first record counts. Values -10 and -4
        // from two subtables of lookup 0 and 3 from lookup 1 sum to -7.
        u32 last_lookup = 0xFFFFFFFFu;
        for (; i < p->count && p->pairs[i].key >> 32 == glyphs; i++) {
            u32 lookup = (u32)(p->pairs[i].key >> 16) & 0xFFFF;
            if (lookup != last_lookup) sum += p->pairs[i].value;
            last_lookup = lookup;
        }
        if (sum)
            p->pairs[out++] = {glyphs, (i32)(sum > 0x7FFFFFFF ? 0x7FFFFFFF : sum < -0x7FFFFFFF ? -0x7FFFFFFF : sum), 0};
    }
    p->count = out;
}

// Slots of each class (counting sort): slots of class c are list[start[c] .. start[c + 1]).
bool slots_by_class(const u16* cls, u32 slot_count, u32 classes, u32** out_start, u32** out_list, Allocator* a) {
    u32* start = (u32*)kern_alloc(a, 4 * ((u64)classes + 1));
    u32* fill = (u32*)kern_alloc(a, 4 * ((u64)classes + 1));
    u32* list = (u32*)kern_alloc(a, 4 * (u64)slot_count + 4);
    if (!start || !fill || !list) return false;
    memset(start, 0, 4 * ((u64)classes + 1));
    for (u32 s = 0; s < slot_count; s++)
        if (cls[s] < classes) start[cls[s] + 1]++;
    for (u32 c = 0; c < classes; c++) start[c + 1] += start[c];
    memcpy(fill, start, 4 * ((u64)classes + 1));
    for (u32 s = 0; s < slot_count; s++)
        if (cls[s] < classes) list[fill[cls[s]]++] = s;
    *out_start = start;
    *out_list = list;
    return true;
}

struct RecordList {
    OtfKernRecord* items;
    u32 count;
    u32 capacity;
};

// Each list has its own cap, and reaching it makes otf_kern_build drop the kerning of the whole
// face.
bool list_add(RecordList* l, u64 key, i32 value, Allocator* a) {
    if (l->count >= OTF_KERN_MAX_EXPANDED || !records_reserve(&l->items, &l->capacity, l->count, 1024, a)) return false;
    l->items[l->count++] = {key, value, 0};
    return true;
}

// Turns the chosen class subtable into sparse rows. Classes are stored one higher than in the
// font, so that 0 means no class; row r holds the matrix entries from row_offset[r] up to
// row_offset[r + 1].
bool build_matrix(OtfView v, const OtfKernPairs& p, const u32* slot_glyphs, u32 slot_count, Allocator* a,
                  OtfKernTables* k) {
    ClassSub c = class_sub(v, p.matrix_offset);
    for (u32 s = 0; s < slot_count; s++) {
        u32 g = slot_glyphs[s];
        if (g >= p.glyph_count) continue;
        // A class past the grid's counts has no cells: 0, as the lookup would treat it, so that
        // the index checker's class bounds hold.
        u32 left = otf_class_def(v, c.class_def1, g), right = otf_class_def(v, c.class_def2, g);
        // Coverage has to be checked for the left side: an uncovered glyph can also read as class
        // 0 and would otherwise take the kerning of that row.
        k->left_class[s] = otf_coverage_index(v, c.coverage, g) >= 0 && left < c.class1_count ? (u16)(left + 1) : 0;
        k->right_class[s] = right < c.class2_count ? (u16)(right + 1) : 0;
    }
    k->class1_count = (u16)(c.class1_count + 1);
    k->class2_count = (u16)(c.class2_count + 1);
    k->row_offset = (u32*)kern_alloc(a, 4 * ((u64)k->class1_count + 1));
    // otf_pair_class_count walks the same cells as the loop below, so the array is sized exactly.
    u32 cap = otf_pair_class_count(v, p.matrix_offset);
    k->matrix = (MsdfKernMatrixEntry*)kern_alloc(a, sizeof(MsdfKernMatrixEntry) * (u64)cap);
    if (!k->row_offset || !k->matrix) return false;
    k->row_offset[0] = k->row_offset[1] = 0;  // row 0 (no class) is empty
    u32 rows = rows_in_data(v, c);
    for (u32 c1 = 0; c1 < c.class1_count; c1++) {
        for (u32 c2 = 0; c1 < rows && c2 < c.class2_count; c2++) {
            i32 value = cell_value(v, c, c1, c2);
            if (!value || k->matrix_count >= cap) continue;
            i32 clamped = value > 32767 ? 32767 : value < -32768 ? -32768 : value;
            k->matrix[k->matrix_count++] = {(u16)(c2 + 1), (i16)clamped};
        }
        // Font class c1 is row c1 + 1, so its end goes at c1 + 2: three non-zero cells in class 0
        // make the offsets 0, 0, 3.
        k->row_offset[c1 + 2] = k->matrix_count;
    }
    return true;
}

// The expected slot pairs (from the collected glyph pairs) and the slot pairs the matrix gives.
bool expand_pairs(const OtfKernPairs& p, const OtfKernTables& k, u32 slot_count, Allocator* a, RecordList* expected,
                  RecordList* matrix) {
    for (u32 i = 0; i < p.count; i++) {
        u32 left = (u32)(p.pairs[i].key >> 16), right = (u32)p.pairs[i].key & 0xFFFF;
        // A glyph may fill several slots, so each combination is listed: 2 left slots and 3 right
        // slots give 6 records. The left slot sits above the 21 bits of the right one.
        for (i32 s = p.first_slot[left]; s >= 0; s = p.next_slot[s])
            for (i32 t = p.first_slot[right]; t >= 0; t = p.next_slot[t])
                if (!list_add(expected, (u64)s << 21 | (u32)t, p.pairs[i].value, a)) return false;
    }
    // No matrix was built, so its list stays empty and the collected pairs all go to the
    // exceptions.
    if (!k.class1_count) return true;
    u32 *lstart, *llist, *rstart, *rlist;
    if (!slots_by_class(k.left_class, slot_count, k.class1_count, &lstart, &llist, a) ||
        !slots_by_class(k.right_class, slot_count, k.class2_count, &rstart, &rlist, a))
        return false;
    for (u32 c = 1; c < k.class1_count; c++) {
        for (u32 e = k.row_offset[c]; e < k.row_offset[c + 1]; e++) {
            u32 r = k.matrix[e].class2;
            for (u32 i = lstart[c]; i < lstart[c + 1]; i++)
                for (u32 j = rstart[r]; j < rstart[r + 1]; j++)
                    if (!list_add(matrix, (u64)llist[i] << 21 | rlist[j], k.matrix[e].value, a)) return false;
        }
    }
    return true;
}

// Walks both sorted lists side by side and stores what the matrix gets wrong, so that matrix and
// exceptions together yield the expected values. A pair only the matrix gives is cancelled by a 0;
// a pair in both is stored only when the values differ.
bool merge_exceptions(const RecordList& e, const RecordList& m, Allocator* a, OtfKernTables* k) {
    k->exceptions = (MsdfKernException*)kern_alloc(a, sizeof(MsdfKernException) * ((u64)e.count + m.count));
    if (!k->exceptions) return false;
    u32 i = 0, j = 0, n = 0;
    while (i < e.count || j < m.count) {
        // A finished list reports the largest key, which no 42-bit slot key reaches, so the other
        // list drains.
        u64 ek = i < e.count ? e.items[i].key : ~0ull, mk = j < m.count ? m.items[j].key : ~0ull;
        if (ek < mk) {
            k->exceptions[n++] = otf_kern_exception(ek, e.items[i].value);
        } else if (mk < ek) {
            k->exceptions[n++] = otf_kern_exception(mk, 0);
        } else {
            MsdfKernException x = otf_kern_exception(ek, e.items[i].value);
            // Both sides were clamped to 16 bits the same way, so 40000 on each side matches as
            // 32767 and needs no exception.
            if (x.value != m.items[j].value) k->exceptions[n++] = x;
        }
        u64 taken = ek < mk ? ek : mk;
        // A key listed twice (a legacy table repeating a pair) keeps its first value.
        while (i < e.count && e.items[i].key == taken) i++;
        while (j < m.count && m.items[j].key == taken) j++;
    }
    k->exception_count = n;
    return true;
}

}  // namespace

// The tables of a face without kerning: zero counts, so no matrix rows and no exceptions. The
// class arrays are real, because build_matrix fills them in place.
OtfKernTables otf_kern_empty(u32 slot_count, Allocator* a) {
    OtfKernTables k = {};
    k.left_class = (u16*)a->alloc(a->user, 2 * (u64)slot_count + 2, 16, 1);
    k.right_class = (u16*)a->alloc(a->user, 2 * (u64)slot_count + 2, 16, 1);
    k.row_offset = (u32*)a->alloc(a->user, 4, 16, 1);
    return k;
}

u32 otf_class_def(OtfView v, u32 offset, u32 glyph) {
    if (!offset) return 0;
    u32 format = rd16(v, offset);
    if (format == 1) {
        u32 start = rd16(v, offset + 2), count = rd16(v, offset + 4);
        return glyph >= start && glyph - start < count ? rd16(v, offset + 6 + 2 * (u64)(glyph - start)) : 0;
    }
    if (format == 2) {
        u32 count = rd16(v, offset + 2);
        for (u32 i = 0; i < count; i++) {
            u64 rec = offset + 4 + 6 * (u64)i;
            if (rec + 6 > v.size) break;
            if (glyph >= rd16(v, rec) && glyph <= rd16(v, rec + 2)) return rd16(v, rec + 4);
        }
    }
    return 0;
}

// Returns -1 for an uncovered glyph, which differs from index 0. The binary search of format 1
// relies on ascending glyph numbers; format 2 is scanned range by range.
i32 otf_coverage_index(OtfView v, u32 offset, u32 glyph) {
    u32 format = rd16(v, offset), count = rd16(v, offset + 2);
    if (format == 1) {
        u32 lo = 0, hi = count;
        while (lo < hi) {
            u32 mid = lo + (hi - lo) / 2;
            u32 g = rd16(v, offset + 4 + 2 * (u64)mid);
            if (g == glyph) return (i32)mid;
            if (g < glyph)
                lo = mid + 1;
            else
                hi = mid;
        }
    } else if (format == 2) {
        for (u32 i = 0; i < count; i++) {
            u64 rec = offset + 4 + 6 * (u64)i;
            if (rec + 6 > v.size) break;
            u32 start = rd16(v, rec), end = rd16(v, rec + 2);
            // The record holds the index of its first glyph: a range 10..20 starting at index 5
            // gives glyph 12 index 7.
            if (glyph >= start && glyph <= end) return (i32)(rd16(v, rec + 4) + glyph - start);
        }
    }
    return -1;
}

u32 otf_pair_class_count(OtfView v, u32 subtable) {
    ClassSub c = class_sub(v, subtable);
    if (!c.cell_size) return 0;
    u32 rows = rows_in_data(v, c), n = 0;
    for (u32 c1 = 0; c1 < rows; c1++)
        for (u32 c2 = 0; c2 < c.class2_count; c2++) n += cell_value(v, c, c1, c2) != 0;
    return n;
}

MsdfKernException otf_kern_exception(u64 key, i32 value) {
    i32 clamped = value > 32767 ? 32767 : value < -32768 ? -32768 : value;
    return {(u32)(key >> 21), (u32)key & 0x1FFFFF, (i16)clamped, 0};
}

// Sorts by one byte per pass from the lowest up, so 48 bits take six passes. It is stable: equal
// keys keep their input order, which lets merge_exceptions keep the first value of a repeated
// legacy pair.
bool otf_radix_sort(OtfKernRecord* records, u32 count, u32 key_bits, Allocator* alloc) {
    if (count < 2) return true;
    OtfKernRecord* scratch = (OtfKernRecord*)kern_alloc(alloc, sizeof(OtfKernRecord) * (u64)count);
    if (!scratch) return false;
    OtfKernRecord *from = records, *to = scratch;
    for (u32 shift = 0; shift < key_bits; shift += 8) {
        u32 start[257] = {};
        for (u32 i = 0; i < count; i++) start[((from[i].key >> shift) & 0xFF) + 1]++;
        for (u32 b = 0; b < 256; b++) start[b + 1] += start[b];
        for (u32 i = 0; i < count; i++) to[start[(from[i].key >> shift) & 0xFF]++] = from[i];
        OtfKernRecord* t = from;
        from = to;
        to = t;
    }
    if (from != records) memcpy(records, from, sizeof(OtfKernRecord) * (u64)count);
    alloc->free(alloc->user, scratch);
    return true;
}

namespace {

// One PairPos subtable's pairs; a class subtable is prepared on its first reference (through the
// table when one is given). A second reference within one lookup adds nothing: per glyph pair the
// first subtable's record of a lookup wins, and the earlier reference gave the same records.
void pair_subtable(OtfView v, u32 subtable, u32 lookup_ordinal, u32 subtable_ordinal, const u16* used_glyphs,
                   u32 used_count, Allocator* alloc, PrepTable* table, OtfKernPairs* p) {
    u64 tail = (u64)(lookup_ordinal & 0xFFFF) << 16 | (subtable_ordinal & 0xFFFF);
    u32 format = rd16(v, subtable);
    if (format == 1) pair_format1(v, subtable, tail, p);
    if (format != 2) return;
    ClassSub c = class_sub(v, subtable);
    // Stands in when no table is given: it is fresh on each call, so the grouping is rebuilt each
    // time.
    ClassPrep one = {subtable, 0, nullptr, nullptr, 0};
    bool fresh = true;
    ClassPrep* prep = table ? prep_slot(table, subtable, &fresh, alloc) : &one;
    if (!prep || (fresh && !class_prep_build(v, c, used_glyphs, used_count, alloc, p, prep))) {
        p->failed = 1;
        return;
    }
    // The strict comparison lets the earliest subtable win a tie.
    if (fresh && c.class1_count < 0xFFFF && c.class2_count < 0xFFFF && prep->cells > p->matrix_cells) {
        // The subtable with the most cells becomes the class matrix (counts + 1 must fit 16 bits).
        p->matrix_cells = prep->cells;
        p->matrix_offset = subtable;
    }
    // The ordinal is stored plus one so that lookup 0 differs from the cleared state.
    if (prep->last_lookup == lookup_ordinal + 1) return;
    prep->last_lookup = lookup_ordinal + 1;
    pair_format2(v, c, *prep, tail, p);
}

}  // namespace

void otf_gpos_pair_subtable(OtfView v, u32 subtable, u32 lookup_ordinal, u32 subtable_ordinal, const i32*, u32,
                            const u16* used_glyphs, u32 used_count, Allocator* alloc, OtfKernPairs* pairs) {
    pair_subtable(v, subtable, lookup_ordinal, subtable_ordinal, used_glyphs, used_count, alloc, nullptr, pairs);
}

// Collects the non-zero kerning between the glyphs that fill slots. GPOS comes first, and the
// legacy table is read only when that yields no pairs. The caller must check failed before using
// the pairs, as a failed run can leave them partial.
OtfKernPairs otf_kern_pairs(OtfView v, u32 face_offset, const u32* slot_glyphs, u32 slot_count, Allocator* a) {
    OtfKernPairs p = {};
    p.alloc = a;
    u32 maxp = otf_table_offset(v.data, v.size, face_offset, otf_tag("maxp"));
    p.glyph_count = maxp ? rd16(v, maxp + 4) : 0;
    if (!p.glyph_count) return p;
    p.first_slot = (i32*)kern_alloc(a, 4 * (u64)p.glyph_count);
    p.next_slot = (i32*)kern_alloc(a, 4 * (u64)slot_count + 4);
    u16* used_glyphs = (u16*)kern_alloc(a, 2 * (u64)p.glyph_count);
    if (!p.first_slot || !p.next_slot || !used_glyphs) {
        p.failed = 1;
        return p;
    }
    // All bytes 0xFF make each entry -1, the end of a slot chain.
    memset(p.first_slot, 0xFF, 4 * (u64)p.glyph_count);
    for (u32 i = 0; i < slot_count; i++) {
        u32 g = slot_glyphs[i];
        p.next_slot[i] = -1;
        if (g >= p.glyph_count) continue;
        // Pushes the slot on the front of its glyph's chain: slots holding glyphs 5, 9, 5 give
        // first_slot[5] = 2, then next_slot[2] = 0 and next_slot[0] = -1.
        p.next_slot[i] = p.first_slot[g];
        p.first_slot[g] = (i32)i;
    }
    u32 used_count = 0;
    for (u32 g = 0; g < p.glyph_count; g++)
        if (p.first_slot[g] >= 0) used_glyphs[used_count++] = (u16)g;

    u32 gpos = otf_table_offset(v.data, v.size, face_offset, otf_tag("GPOS"));
    if (gpos) {
        u64 features = (u64)gpos + rd16(v, gpos + 6), lookups = (u64)gpos + rd16(v, gpos + 8);
        u32 lookup_count = rd16(v, lookups);
        u8* marked = (u8*)kern_alloc(a, (u64)lookup_count + 1);
        if (!marked) {
            p.failed = 1;
            return p;
        }
        memset(marked, 0, (u64)lookup_count + 1);
        u32 feature_count = rd16(v, features);
        // Marks the lookups of every 'kern' feature whatever its script or language. The marks
        // make a lookup shared by several features count once, and the loop below visits them in
        // lookup list order.
        for (u32 f = 0; f < feature_count; f++) {
            u64 rec = features + 2 + 6 * (u64)f;
            if (rec + 6 > v.size) break;
            if (rd32(v, rec) != otf_tag("kern")) continue;
            u64 table = features + rd16(v, rec + 4);
            u32 n = rd16(v, table + 2);
            for (u32 i = 0; i < n; i++) {
                u32 index = rd16(v, table + 4 + 2 * (u64)i);
                if (index < lookup_count) marked[index] = 1;
            }
        }
        u32 ordinal = 0;
        PrepTable prepared = {};
        for (u32 l = 0; l < lookup_count && !p.failed; l++) {
            if (!marked[l]) continue;
            u64 lookup = lookups + rd16(v, lookups + 2 + 2 * (u64)l);
            u32 type = rd16(v, lookup), sub_count = rd16(v, lookup + 4), pair_ordinal = 0;
            for (u32 s = 0; s < sub_count && visit(&p, 1); s++) {
                u64 sub = lookup + rd16(v, lookup + 6 + 2 * (u64)s);
                u32 sub_type = type;
                // Type 9 is an extension: it holds the real type and a 32-bit offset counted from
                // itself.
                if (type == 9) {
                    sub_type = rd16(v, sub + 2);
                    sub += rd32(v, sub + 4);
                }
                if (sub_type != 2 || sub >= v.size) continue;
                pair_subtable(v, (u32)sub, ordinal, pair_ordinal++, used_glyphs, used_count, a, &prepared, &p);
            }
            ordinal++;
        }
        // The full 64-bit sort puts the records of a pair side by side in lookup and subtable
        // order, as reduce_pairs requires.
        if (!p.failed && !otf_radix_sort(p.pairs, p.count, 64, a)) p.failed = 1;
        if (!p.failed) reduce_pairs(&p);
    }
    if (!p.failed && p.count == 0) legacy_kern(v, otf_table_offset(v.data, v.size, face_offset, otf_tag("kern")), &p);
    return p;
}

OtfKernTables otf_kern_build(const u8* data, u64 size, u32 face_offset, const u32* slot_glyphs, u32 slot_count,
                             Allocator* alloc) {
    QV_ASSERTF(slot_count <= OTF_KERN_MAX_SLOTS, "otf kern: % glyph slots exceed the key width", slot_count);
    OtfKernTables k = otf_kern_empty(slot_count, alloc);
    OtfView v = {data, size};
    OtfKernPairs p = otf_kern_pairs(v, face_offset, slot_glyphs, slot_count, alloc);
    if (p.failed || !p.glyph_count) return k;
    // built shares its class arrays with k, so build_matrix writes into both; that is why a
    // failure below must clear them before k is returned as empty.
    OtfKernTables built = k;
    RecordList expected = {}, matrix = {};
    bool ok = !p.matrix_offset || build_matrix(v, p, slot_glyphs, slot_count, alloc, &built);
    // Both lists must be sorted before the merge. Slot keys use 42 bits, so 48 bits of sorting
    // cover them.
    ok = ok && expand_pairs(p, built, slot_count, alloc, &expected, &matrix) &&
         otf_radix_sort(expected.items, expected.count, 48, alloc) &&
         otf_radix_sort(matrix.items, matrix.count, 48, alloc) && merge_exceptions(expected, matrix, alloc, &built);
    if (ok) return built;
    // Over a limit: no kerning at all rather than part of it.
    memset(k.left_class, 0, 2 * (u64)slot_count);
    memset(k.right_class, 0, 2 * (u64)slot_count);
    return k;
}
