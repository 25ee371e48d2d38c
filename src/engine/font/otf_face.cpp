// otf_face.cpp: the sfnt reader: directory checks, the face open, metrics, names and cmap lookups.
#include "engine/font/font.h"
#include "lib/byte_order.h"

namespace {

// Bounds-checked reads: out of range gives 0.
u16 rd16(const u8* p, u64 avail, u64 at) {
    return at + 2 <= avail ? load_be16(p + at) : 0;
}
bool known_version(u32 v) {
    return v == 0x00010000u || v == 0x4F54544Fu /* OTTO */ || v == 0x74727565u /* true */;
}
const u32 TAG_TTCF = 0x74746366u;

}  // namespace

// Checks one face's directory without building anything. A single table record reaching past the
// file refuses the face, while otf_face_open just skips such a record. Table offsets count from
// the start of the file, also inside a collection.
bool otf_face_check(const u8* bytes, u64 size, u32 face_index, u32* out_directory_offset) {
    if (!bytes) return false;
    u64 header = 0;
    if (size > 3 && load_be32(bytes) == TAG_TTCF) {
        if (size < 12) return false;
        u32 num_fonts = load_be32(bytes + 8);
        if (face_index >= num_fonts) return false;
        // The offset entry for face_index ends at 12 + 4 * (face_index + 1), which is 16 + 4 *
        // face_index.
        if (size < 16 + 4 * (u64)face_index) return false;
        header = load_be32(bytes + 12 + 4 * (u64)face_index);
    } else if (face_index != 0) {
        return false;
    }
    // header is 64 bits wide, so a collection offset near 2^32 cannot wrap past this comparison.
    if (header + 12 > size) return false;
    if (!known_version(load_be32(bytes + header))) return false;
    u32 num_tables = load_be16(bytes + header + 4);
    if (num_tables == 0 || header + 12 + 16 * (u64)num_tables > size) return false;
    for (u32 i = 0; i < num_tables; i++) {
        const u8* rec = bytes + header + 12 + 16 * (u64)i;
        if ((u64)load_be32(rec + 8) + load_be32(rec + 12) > size) return false;
    }
    if (out_directory_offset) *out_directory_offset = (u32)header;
    return true;
}

// Returns the offset as the first matching record states it, without comparing it to size;
// otf_find_table is the variant that checks the range. 0 means not found.
u32 otf_table_offset(const u8* bytes, u64 size, u32 directory_offset, u32 tag) {
    if (!bytes || (u64)directory_offset + 12 > size) return 0;
    u32 num_tables = load_be16(bytes + directory_offset + 4);
    for (u32 i = 0; i < num_tables; i++) {
        u64 rec = (u64)directory_offset + 12 + 16 * (u64)i;
        if (rec + 16 > size) return 0;
        if (load_be32(bytes + rec) == tag) return load_be32(bytes + rec + 8);
    }
    return 0;
}

OtfTable otf_find_table(const u8* bytes, u64 size, u32 directory_offset, u32 tag) {
    OtfTable t = {};
    if (!bytes || (u64)directory_offset + 12 > size) return t;
    u32 num_tables = load_be16(bytes + directory_offset + 4);
    for (u32 i = 0; i < num_tables; i++) {
        u64 rec = (u64)directory_offset + 12 + 16 * (u64)i;
        if (rec + 16 > size) break;
        if (load_be32(bytes + rec) != tag) continue;
        u64 off = load_be32(bytes + rec + 8), len = load_be32(bytes + rec + 12);
        // The first record with the tag decides: if its range leaves the file the result is the
        // empty table, and later records with the same tag are not tried.
        if (off + len > size) return t;
        t.data = bytes + off;
        t.length = (u32)len;
        return t;
    }
    return t;
}

u32 otf_face_count(const u8* bytes, u64 size) {
    if (!bytes || size < 4) return 0;
    u32 v = load_be32(bytes);
    if (known_version(v)) return 1;
    // This is the count the header claims; whether the offset array fits in the file is left to
    // otf_face_offset and the checks at open.
    if (v == TAG_TTCF && size >= 12) return load_be32(bytes + 8);
    return 0;
}

// 0xFFFFFFFF reports failure, because 0 is the valid answer for a file holding a single face. The
// offset read from a collection is returned without checking what it points to.
u32 otf_face_offset(const u8* bytes, u64 size, u32 face_index) {
    if (!bytes || size < 4) return 0xFFFFFFFFu;
    u32 v = load_be32(bytes);
    if (v == TAG_TTCF) {
        if (size < 12 || face_index >= load_be32(bytes + 8)) return 0xFFFFFFFFu;
        u64 at = 12 + 4 * (u64)face_index;
        if (at + 4 > size) return 0xFFFFFFFFu;
        return load_be32(bytes + at);
    }
    return face_index == 0 ? 0 : 0xFFFFFFFFu;
}

// ---- cmap ----

u32 otf_cmap_open(const OtfTable* cmap, u32 index, OtfCmapSubtable* out) {
    *out = {};
    // Returns 0 for a record that cannot be used, 1 for a recognised one that is not searched for
    // Unicode, and 2 for one that is. out may be partly filled when the result is 0, so callers
    // must go by the return value.
    const u8* c = cmap->data;
    u64 clen = cmap->length;
    u64 rec = 4 + 8 * (u64)index;
    if (!c || rec + 8 > clen) return 0;
    u16 platform = load_be16(c + rec), encoding = load_be16(c + rec + 2);
    u32 offset = load_be32(c + rec + 4);
    if (platform > 4) return 0;
    if ((u64)offset + 2 > clen) return 0;
    const u8* s = c + offset;
    // b runs to the end of the whole cmap table; the subtable's own length field is not consulted.
    u64 b = clen - offset;
    u16 format = load_be16(s);
    out->data = s;
    out->avail = b;
    out->format = format;
    switch (format) {
        case 0:
            if (b < 262) return 0;
            out->arrays[0] = {s + 6, 256};
            break;
        case 2: {
            if (b < 518) return 0;
            u32 max_key = 0;
            // The 256 keys are byte offsets into an array of 8-byte subheaders, so the largest key
            // tells how many must be present. A largest key of 16 means three subheaders, and 518
            // + 24 = 542 bytes are needed.
            for (u32 i = 0; i < 256; i++) {
                u32 k = load_be16(s + 6 + 2 * i);
                if (k > max_key) max_key = k;
            }
            u64 count = max_key / 8 + 1;
            if (518 + 8 * count > b) return 0;
            out->arrays[0] = {s + 6, 512};
            out->arrays[1] = {s + 518, (u32)(8 * count)};
            out->first_code = 518;
            break;
        }
        case 4: {
            if (b < 8) return 0;
            u32 seg_x2 = load_be16(s + 6);
            if (seg_x2 < 2) return 0;
            u32 seg = seg_x2 / 2;
            // Four parallel arrays follow the header, with a 2-byte pad after the end codes. With
            // two segments they start at 14, 20, 24 and 28, and the subtable needs 32 bytes.
            u64 end_at = 14, start_at = end_at + 2 * (u64)seg + 2, delta_at = start_at + 2 * (u64)seg,
                range_at = delta_at + 2 * (u64)seg;
            if (range_at + 2 * (u64)seg > b) return 0;
            out->arrays[0] = {s + end_at, 2 * seg};
            out->arrays[1] = {s + start_at, 2 * seg};
            out->arrays[2] = {s + delta_at, 2 * seg};
            out->arrays[3] = {s + range_at, 2 * seg};
            // For this format first_code holds the position of the range offset array, not a
            // character; otf_cmap_lookup needs it because those offsets count from their own
            // position.
            out->first_code = (u32)range_at;
            out->seg_count = (u16)seg;
            break;
        }
        case 6: {
            if (b < 10) return 0;
            u64 n = load_be16(s + 8);
            if (10 + 2 * n > b) return 0;
            out->arrays[0] = {s + 10, (u32)(2 * n)};
            out->first_code = load_be16(s + 6);
            break;
        }
        case 10: {
            if (b < 20) return 0;
            u64 n = load_be32(s + 16);
            if (20 + 2 * n > b) return 0;
            out->arrays[0] = {s + 20, (u32)(2 * n)};
            out->first_code = load_be32(s + 12);
            break;
        }
        case 12:
        // Both formats store 12-byte groups of first code, last code and glyph; only the lookup
        // treats the glyph differently. The 32-bit count is multiplied in 64 bits so that a huge
        // one fails the size test.
        case 13: {
            if (b < 16) return 0;
            u64 n = load_be32(s + 12);
            if (16 + 12 * n > b) return 0;
            out->arrays[0] = {s + 16, (u32)(12 * n)};
            break;
        }
        // Variation sequences are only checked for size. No arrays are filled, and the result 1
        // keeps them out of ordinary lookups.
        case 14: {
            if (b < 10) return 0;
            u64 n = load_be32(s + 6);
            if (10 + 11 * n > b) return 0;
            return 1;
        }
        case 8:
            return 1;
        default:
            return 0;
    }
    // Platform 0 is Unicode whatever its encoding. On platform 3, encoding 1 is the Basic
    // Multilingual Plane, and encoding 10 counts only with the 32-bit group formats.
    if (platform == 0) return 2;
    if (platform == 3 && encoding == 1) return 2;
    if (platform == 3 && encoding == 10 && (format == 12 || format == 13)) return 2;
    return 1;
}

// Stores the smallest interval enclosing all mapped ranges, so otf_glyph_index can pass over a
// cached subtable cheaply; gaps inside it are still possible. It has to run before a subtable is
// cached, since otf_cmap_open leaves both ends at 0 and all but code point 0 would be skipped.
void otf_cmap_range(OtfCmapSubtable* sub) {
    sub->range_first = 0;
    sub->range_last = 0xFFFFFFFFu;
    if (sub->format == 4) {
        u32 lo = 0xFFFF, hi = 0;
        for (u32 i = 0; i < sub->seg_count; i++) {
            u32 e = load_be16(sub->arrays[0].data + 2 * i), st = load_be16(sub->arrays[1].data + 2 * i);
            if (st < lo) lo = st;
            if (e > hi) hi = e;
        }
        sub->range_first = lo;
        sub->range_last = hi;
    } else if (sub->format == 12 || sub->format == 13) {
        u32 n = sub->arrays[0].length / 12;
        u32 lo = 0xFFFFFFFFu, hi = 0;
        for (u32 i = 0; i < n; i++) {
            const u8* g = sub->arrays[0].data + 12 * (u64)i;
            u32 st = load_be32(g), e = load_be32(g + 4);
            if (st < lo) lo = st;
            if (e > hi) hi = e;
        }
        if (n == 0) lo = 1, hi = 0;  // nothing mappable
        sub->range_first = lo;
        sub->range_last = hi;
    }
}

// Depends on the array sizes otf_cmap_open has checked. OTF_CMAP_NOT_FOUND lets the caller try the
// next subtable, whereas a returned glyph 0 is an answer and ends its search.
u32 otf_cmap_lookup(const OtfCmapSubtable* sub, u32 cp) {
    const u8* s = sub->data;
    u64 b = sub->avail;
    switch (sub->format) {
        case 0:
            if (cp <= 255 && sub->arrays[0].data[cp] != 0) return sub->arrays[0].data[cp];
            return OTF_CMAP_NOT_FOUND;
        case 2: {
            if (cp > 0xFFFF) return OTF_CMAP_NOT_FOUND;
            u32 k = cp >= 255 ? load_be16(sub->arrays[0].data + 2 * (cp >> 8)) / 8 : 0;
            if (k >= sub->arrays[1].length / 8) return OTF_CMAP_NOT_FOUND;
            const u8* h = sub->arrays[1].data + 8 * (u64)k;
            u32 first = load_be16(h), count = load_be16(h + 2);
            i32 delta = (i16)load_be16(h + 4);
            u32 range = load_be16(h + 6), lo = cp & 0xFF;
            if (first + count > 0xFFFF || lo < first || lo >= first + count) return OTF_CMAP_NOT_FOUND;
            // The range offset counts from its own field, which sits 6 bytes into subheader k;
            // hence 518 + 8k + 6.
            u64 at = 518 + 8 * (u64)k + 6 + range + 2 * (u64)(lo - first);
            u32 g = rd16(s, b, at);
            if (g == 0) return OTF_CMAP_NOT_FOUND;
            i32 sum = (i32)g + delta;
            if (sum < 0) return OTF_CMAP_NOT_FOUND;
            return (u32)sum & 0xFFFF;
        }
        case 4: {
            if (cp > 0xFFFF) return OTF_CMAP_NOT_FOUND;
            u32 lo = 0, hi = sub->seg_count;
            // The binary search needs segments sorted and disjoint. In an unsorted table it may
            // miss a mapping, but mid stays below seg_count.
            while (lo < hi) {
                u32 mid = (lo + hi) / 2;
                u32 e = load_be16(sub->arrays[0].data + 2 * mid), st = load_be16(sub->arrays[1].data + 2 * mid);
                if (e < cp) {
                    lo = mid + 1;
                } else if (st > cp) {
                    hi = mid;
                } else {
                    u16 delta = load_be16(sub->arrays[2].data + 2 * mid);
                    u16 range = load_be16(sub->arrays[3].data + 2 * mid);
                    // The sum is taken modulo 65536, which lets a delta act as a negative number:
                    // 0x41 + 0xFFE3 gives glyph 0x24.
                    if (range == 0) return (u16)(cp + delta);
                    if (range == 0xFFFF) return OTF_CMAP_NOT_FOUND;
                    // The offset counts from the segment's own entry in the range array, at
                    // first_code + 2 * mid. With that array at 28, segment 0, range 4 and the
                    // segment's second character, the glyph is read at 28 + 4 + 2 = 34. A position
                    // past the table reads as 0, meaning unmapped.
                    u16 at = (u16)(sub->first_code + 2 * mid + range + 2 * (cp - st));
                    u32 g = rd16(s, b, at);
                    if (g == 0) return OTF_CMAP_NOT_FOUND;
                    // Glyph ids are 16-bit: 32,768 and up are as valid here as through the
                    // delta (fonts with that many glyphs map CJK this way).
                    return (u16)(g + delta);
                }
            }
            return OTF_CMAP_NOT_FOUND;
        }
        case 6:
        case 10: {
            if (sub->format == 6 && cp > 0xFFFF) return OTF_CMAP_NOT_FOUND;
            u64 n = sub->arrays[0].length / 2;
            // The end is computed in 64 bits because a format 10 first code can lie close to 2^32.
            if (cp < sub->first_code || (u64)cp >= (u64)sub->first_code + n) return OTF_CMAP_NOT_FOUND;
            return load_be16(sub->arrays[0].data + 2 * (u64)(cp - sub->first_code));
        }
        case 12: {
            u32 n = sub->arrays[0].length / 12, lo = 0, hi = n;
            while (lo < hi) {  // first group whose start is above cp
                u32 mid = (lo + hi) / 2;
                if (load_be32(sub->arrays[0].data + 12 * (u64)mid) <= cp)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // No group starts at or below cp. Otherwise the group before lo is the only candidate,
            // and its end still has to be checked.
            if (lo == 0) return OTF_CMAP_NOT_FOUND;
            const u8* g = sub->arrays[0].data + 12 * (u64)(lo - 1);
            u32 st = load_be32(g), e = load_be32(g + 4);
            if (cp > e) return OTF_CMAP_NOT_FOUND;
            // Glyphs run on through a group: one starting at 0x4E00 with glyph 100 maps 0x4E03 to
            // 103. Results that do not fit 16 bits count as unmapped.
            u64 glyph = (u64)load_be32(g + 8) + (cp - st);
            return glyph < 0x10000 ? (u32)glyph : OTF_CMAP_NOT_FOUND;
        }
        case 13: {
            u32 n = sub->arrays[0].length / 12;
            // All characters of a group share one glyph here. The scan takes the first match in
            // table order, so groups need not be sorted.
            for (u32 i = 0; i < n; i++) {
                const u8* g = sub->arrays[0].data + 12 * (u64)i;
                if (cp >= load_be32(g) && cp <= load_be32(g + 4)) {
                    u32 glyph = load_be32(g + 8);
                    return glyph < 0x10000 ? glyph : OTF_CMAP_NOT_FOUND;
                }
            }
            return OTF_CMAP_NOT_FOUND;
        }
        default:
            return OTF_CMAP_NOT_FOUND;
    }
}

// Subtables are tried in record order, first the cached ones and then those from cmap_resume on,
// and the first answer wins. 0 stands for no glyph, surrogates and values past 0x10FFFF included.
u32 otf_glyph_index(const OtfFace* face, u32 cp) {
    if (!face || !face->cmap_ok || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    for (u32 i = 0; i < face->cmap_cached_count; i++) {
        const OtfCmapSubtable* sub = &face->cmap_cached[i];
        if (cp < sub->range_first || cp > sub->range_last) continue;
        u32 g = otf_cmap_lookup(sub, cp);
        if (g != OTF_CMAP_NOT_FOUND) return g;
    }
    // Past the cache each record is opened again at every lookup: a face with thousands of them
    // (only a damaged or hostile one has) would stall every text it shapes, and listing its code
    // points when a runtime is made would take hours. Records past the bound are not consulted.
    u32 end = face->cmap_record_count;
    if (end - face->cmap_resume > OTF_CMAP_UNCACHED_RECORDS) end = face->cmap_resume + OTF_CMAP_UNCACHED_RECORDS;
    for (u32 i = face->cmap_resume; i < end; i++) {
        OtfCmapSubtable sub;
        u32 r = otf_cmap_open(&face->cmap, i, &sub);
        // An unusable record ends the walk, the same rule otf_face_open follows while filling the
        // cache.
        if (r == 0) break;
        if (r != 2) continue;
        u32 g = otf_cmap_lookup(&sub, cp);
        if (g != OTF_CMAP_NOT_FOUND) return g;
    }
    return 0;
}

// One subtable supplies the candidates and otf_glyph_index confirms each, so the list agrees with
// what lookups on the face return. Characters found only in another subtable are not listed. The
// result is sorted and unique; capacity applies before duplicates are dropped, so a full buffer
// can still yield fewer.
u32 otf_cmap_codepoints(const OtfTable* cmap, const OtfFace* face, u32* out, u32 capacity) {
    if (!cmap || !cmap->data || cmap->length < 4 || !out) return 0;
    u32 records = load_be16(cmap->data + 2);
    OtfCmapSubtable f12 = {}, f4 = {};
    u32 have12 = 0, have4 = 0;
    for (u32 i = 0; i < records; i++) {
        u64 rec = 4 + 8 * (u64)i;
        if (rec + 8 > cmap->length) break;
        u16 platform = load_be16(cmap->data + rec), encoding = load_be16(cmap->data + rec + 2);
        if (!(platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))) continue;
        OtfCmapSubtable sub;
        if (otf_cmap_open(cmap, i, &sub) == 0) continue;
        if (sub.format == 12 && !have12) f12 = sub, have12 = 1;
        if (sub.format == 4 && !have4) f4 = sub, have4 = 1;
    }
    u32 n = 0;
    // Code points looked up, all groups or segments together: disjoint ones never need more than
    // the code space, while overlapping ones that map nothing could otherwise repeat it without end.
    u32 budget = 0x110000;
    // Format 12 is preferred because it can reach beyond 0xFFFF; format 4 is walked only when
    // there is none.
    if (have12) {
        u32 groups = f12.arrays[0].length / 12;
        for (u32 i = 0; i < groups && n < capacity && budget; i++) {
            const u8* g = f12.arrays[0].data + 12 * (u64)i;
            u32 st = load_be32(g), e = load_be32(g + 4);
            // Besides dropping invalid code points, the clamp keeps cp <= e from holding forever
            // when e is 0xFFFFFFFF.
            if (e > 0x10FFFF) e = 0x10FFFF;
            if (e < st) continue;
            for (u32 cp = st; cp <= e && n < capacity && budget; cp++, budget--) {
                if (cp >= 0xD800 && cp <= 0xDFFF) continue;
                if (otf_glyph_index(face, cp) != 0) out[n++] = cp;
            }
        }
    } else if (have4) {
        for (u32 i = 0; i < f4.seg_count && n < capacity && budget; i++) {
            u32 st = load_be16(f4.arrays[1].data + 2 * i), e = load_be16(f4.arrays[0].data + 2 * i);
            // Stopping short of 0xFFFF leaves out the closing segment that format 4 tables end
            // with.
            for (u32 cp = st; cp <= e && cp < 0xFFFF && n < capacity && budget; cp++, budget--) {
                if (cp >= 0xD800 && cp <= 0xDFFF) continue;
                if (otf_glyph_index(face, cp) != 0) out[n++] = cp;
            }
        }
    } else {
        // With neither format present, every code from 32 to 0xFFFF is probed, which is already
        // bounded and needs no budget.
        for (u32 cp = 32; cp <= 0xFFFF && n < capacity; cp++) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            if (otf_glyph_index(face, cp) != 0) out[n++] = cp;
        }
    }
    // Insertion sort, then drop duplicates; already-sorted runs make it nearly linear.
    for (u32 i = 1; i < n; i++) {
        u32 v = out[i], j = i;
        while (j > 0 && out[j - 1] > v) {
            out[j] = out[j - 1];
            j--;
        }
        out[j] = v;
    }
    u32 kept = 0;
    for (u32 i = 0; i < n; i++)
        if (kept == 0 || out[kept - 1] != out[i]) out[kept++] = out[i];
    return kept;
}

// ---- face open ----

bool otf_face_open(OtfFace* face, const u8* bytes, u64 size, u32 face_index, Allocator* scratch) {
    *face = {};
    // The face keeps pointers into bytes and copies no table, so the buffer must outlive it. A
    // failure further down can leave some fields set, so only a true result makes the face usable.
    if (!bytes || size <= 3) return false;
    u64 dir;
    u32 v = load_be32(bytes);
    if (known_version(v)) {
        if (face_index != 0) return false;
        // dir points at the table count, just past the 4-byte version, so the records begin at dir
        // + 8 in both branches.
        dir = 4;
    } else if (v == TAG_TTCF) {
        if (size < 12) return false;
        u64 num_fonts = load_be32(bytes + 8);
        if (4 * num_fonts > size - 12 || face_index >= num_fonts) return false;
        u64 off = load_be32(bytes + 12 + 4 * (u64)face_index);
        // A face's directory may not begin inside the collection's header or offset array.
        if (off < 12 + 4 * num_fonts || off + 4 > size) return false;
        if (!known_version(load_be32(bytes + off))) return false;
        dir = off + 4;
    } else {
        return false;
    }
    if (dir + 8 > size) return false;
    u32 num_tables = load_be16(bytes + dir);
    if (num_tables == 0 || dir + 8 + 16 * (u64)num_tables > size) return false;
    face->data = bytes;
    face->size = size;

    OtfTable head = {}, hhea = {}, hmtx = {}, loca = {}, maxp = {}, name = {}, cff = {}, cff2 = {}, cmap = {},
             fvar = {}, glyf = {};
    for (u32 i = 0; i < num_tables; i++) {
        const u8* rec = bytes + dir + 8 + 16 * (u64)i;
        u32 tag = load_be32(rec);
        u64 off = load_be32(rec + 8), len = load_be32(rec + 12);
        // A record reaching outside the file is treated as if the table were absent. Among valid
        // records with the same tag the last wins, while otf_find_table takes the first.
        if (off + len > size) continue;
        OtfTable t = {bytes + off, (u32)len};
        if (tag == otf_tag("head"))
            head = t;
        else if (tag == otf_tag("hhea"))
            hhea = t;
        else if (tag == otf_tag("hmtx"))
            hmtx = t;
        else if (tag == otf_tag("loca"))
            loca = t;
        else if (tag == otf_tag("maxp"))
            maxp = t;
        else if (tag == otf_tag("name"))
            name = t;
        else if (tag == otf_tag("CFF "))
            cff = t;
        else if (tag == otf_tag("CFF2"))
            cff2 = t;
        else if (tag == otf_tag("cmap"))
            cmap = t;
        else if (tag == otf_tag("fvar"))
            fvar = t;
        else if (tag == otf_tag("glyf"))
            glyf = t;
    }

    // Only these three tables are mandatory. Without usable hmtx, outlines, cmap or name data the
    // face still opens, and the matching fields stay zero.
    if (head.length < 54 || hhea.length < 36 || maxp.length < 6) return false;
    u32 upem = load_be16(head.data + 18);
    i16 loc_format = (i16)load_be16(head.data + 50);
    if (upem < 16 || upem > 16384 || (loc_format != 0 && loc_format != 1)) return false;
    // Version 0.5 is the short form used with CFF outlines and 1.0 the full one; the glyph count
    // is at the same place in both.
    u32 maxp_version = load_be32(maxp.data);
    if (maxp_version != 0x00005000u && maxp_version != 0x00010000u) return false;
    u32 num_glyphs = load_be16(maxp.data + 4);
    if (num_glyphs == 0) return false;
    face->units_per_em = (u16)upem;
    face->glyph_count = (u16)num_glyphs;
    face->ascender = (i16)load_be16(hhea.data + 4);
    face->descender = (i16)load_be16(hhea.data + 6);
    face->line_gap = (i16)load_be16(hhea.data + 8);

    u32 long_metrics = load_be16(hhea.data + 34);
    if (hmtx.data && long_metrics != 0 && hmtx.length >= 4 * long_metrics) {
        face->hmtx_long = {hmtx.data, 4 * long_metrics};
        face->has_hmtx = 1;
        face->hmetric_count = (u16)long_metrics;
        // hmetric_count is the number of glyphs that have an advance, not the number of stored
        // pairs, which is hmtx_long.length / 4. With 5 glyphs and 3 pairs it is 5, the pairs take
        // 12 bytes and the remaining bearings 4. If those bearings do not fit, the advances are
        // kept and hmtx_lsb stays empty.
        if (num_glyphs >= long_metrics) {
            face->hmetric_count = (u16)num_glyphs;
            u64 lsb_bytes = 2 * (u64)(num_glyphs - long_metrics);
            if (4 * (u64)long_metrics + lsb_bytes <= hmtx.length)
                face->hmtx_lsb = {hmtx.data + 4 * long_metrics, (u32)lsb_bytes};
        }
    }

    if (loca.data && glyf.data) {
        face->outline_kind = OTF_OUTLINE_GLYF;
        face->loca_long = loc_format == 1;
        u32 entries = face->loca_long ? loca.length >> 2 : loca.length >> 1;
        // n glyphs need n + 1 offsets, since each outline ends where the next begins. Extra
        // entries are cut off; a shorter table is accepted with the entries it has.
        if (entries > num_glyphs + 1) entries = num_glyphs + 1;
        face->loca = {loca.data, entries << (face->loca_long ? 2 : 1)};
        face->glyf = glyf;
    }
    // CFF is tried only when there is no glyf and loca pair, and it needs scratch. With a null
    // scratch the face opens without CFF outlines.
    if (!face->outline_kind && cff.data && scratch &&
        otf_cff_open(&face->cff, cff.data, cff.length, (u16)upem, scratch))
        face->outline_kind = OTF_OUTLINE_CFF;

    if (fvar.length > 9 && load_be32(fvar.data) == 0x00010000u) {
        u32 axes = load_be16(fvar.data + 8), axes_at = load_be16(fvar.data + 4);
        // The axis count is stored in 8 bits, and the cap of 64 keeps it within that.
        if (axes != 0 && (u64)axes_at + 20 * (u64)axes <= fvar.length)
            face->fvar_axis_count = (u8)(axes < 64 ? axes : 64);
    }
    if (!face->outline_kind && cff2.data && scratch && otf_cff2_open(&face->cff, cff2.data, cff2.length, scratch))
        face->outline_kind = OTF_OUTLINE_CFF2;

    if (cmap.length > 3) {
        u32 records = load_be16(cmap.data + 2);
        if (8 * (u64)records <= cmap.length - 4) {
            face->cmap_ok = 1;
            face->cmap = cmap;
            face->cmap_record_count = (u16)records;
            // Starting at the end means nothing is left to search past the cache; the value moves
            // back only if the cache fills up.
            face->cmap_resume = (u16)records;
            for (u32 i = 0; i < records; i++) {
                OtfCmapSubtable sub;
                u32 r = otf_cmap_open(&cmap, i, &sub);
                if (r == 0) break;
                if (r != 2) continue;
                bool cached = false;
                // Several records may point at the same subtable. Storing it once leaves the slots
                // for distinct ones, and testing before the capacity check keeps a repeat from
                // setting cmap_resume.
                for (u32 k = 0; k < face->cmap_cached_count; k++) cached |= face->cmap_cached[k].data == sub.data;
                if (cached) continue;
                if (face->cmap_cached_count == OTF_CMAP_CACHE) {
                    face->cmap_resume = (u16)i;
                    break;
                }
                otf_cmap_range(&sub);
                face->cmap_cached[face->cmap_cached_count++] = sub;
            }
        }
    }

    if (name.length > 5) {
        u32 format = load_be16(name.data), count = load_be16(name.data + 2), storage = load_be16(name.data + 4);
        u64 records_end = 6 + 12 * (u64)count;
        if ((format == 0 || format == 1) && records_end <= name.length) {
            // Strings start at the stated storage offset or at the end of the records, whichever
            // is later. Ten records end at byte 126, so a stated offset of 100 becomes 126.
            u64 start = records_end > storage ? records_end : storage;
            if (start <= name.length) {
                face->has_name = 1;
                face->name_records = {name.data + 6, 12 * count};
                face->name_storage = {name.data + start, (u32)(name.length - start)};
            }
        }
    }
    return true;
}

// ---- metrics and names ----

bool otf_glyph_advance(const OtfFace* face, u32 glyph, u16* out_advance) {
    if (!face || !face->has_hmtx || glyph >= face->hmetric_count) return false;
    u32 long_count = face->hmtx_long.length / 4;
    // Glyphs past the stored pairs share the last advance: with 3 pairs, glyph 4 reads pair 2.
    // has_hmtx guarantees at least one pair.
    u32 i = glyph < long_count ? glyph : long_count - 1;
    *out_advance = load_be16(face->hmtx_long.data + 4 * i);
    return true;
}

bool otf_glyph_lsb(const OtfFace* face, u32 glyph, i16* out_lsb) {
    if (!face || !face->has_hmtx || glyph > 0xFFFF) return false;
    u32 long_count = face->hmtx_long.length / 4;
    if (glyph < long_count) {
        *out_lsb = (i16)load_be16(face->hmtx_long.data + 4 * glyph + 2);
        return true;
    }
    // After the pairs come bare 2-byte bearings: with 3 pairs, glyph 4 is read at byte 2. Unlike
    // the advance, a missing bearing has no fallback and gives false.
    u64 at = 2 * (u64)(glyph - long_count);
    if (!face->hmtx_lsb.data || at + 2 > face->hmtx_lsb.length) return false;
    *out_lsb = (i16)load_be16(face->hmtx_lsb.data + at);
    return true;
}

// Works from the raw file and a directory offset, without an open face. The typographic values of
// OS/2 come first, then its Windows values, then hhea; a missing hhea reads as zeros. Descent is
// negative below the baseline and the line gap never is.
OtfVerticalMetrics otf_vertical_metrics(const u8* bytes, u64 size, u32 directory_offset) {
    OtfVerticalMetrics m = {};
    OtfTable hhea = otf_find_table(bytes, size, directory_offset, otf_tag("hhea"));
    i32 asc = (i16)rd16(hhea.data, hhea.length, 4), desc = (i16)rd16(hhea.data, hhea.length, 6),
        gap = (i16)rd16(hhea.data, hhea.length, 8);
    OtfTable os2 = otf_find_table(bytes, size, directory_offset, otf_tag("OS/2"));
    if (os2.length >= 78) {
        i32 typo_asc = (i16)load_be16(os2.data + 68), typo_desc = (i16)load_be16(os2.data + 70),
            typo_gap = (i16)load_be16(os2.data + 72);
        u32 win_asc = load_be16(os2.data + 74), win_desc = load_be16(os2.data + 76);
        // Byte 63 is the low half of the selection flags, and its top bit asks for the typographic
        // metrics. They are taken only if the ascent lies above the descent.
        if ((os2.data[63] & 0x80) && typo_desc < typo_asc) {
            m.ascent = typo_asc;
            m.descent = typo_desc;
            m.line_gap = typo_gap > 0 ? typo_gap : 0;
            return m;
        }
        if (win_asc + win_desc != 0) {
            m.ascent = (i32)win_asc;
            m.descent = -(i32)win_desc;
            // The gap is what the hhea line height has beyond the Windows box. An hhea of 900,
            // -300 and 100 makes 1300; a box of 950 + 250 = 1200 leaves a gap of 100.
            i32 g = (asc - desc + gap) - (i32)(win_asc + win_desc);
            m.line_gap = g > 0 ? g : 0;
            return m;
        }
    }
    m.ascent = asc;
    m.descent = desc;
    m.line_gap = gap > 0 ? gap : 0;
    return m;
}

// All four keys must match exactly, and the first such record wins. out points at the undecoded
// bytes inside the font data, so it lives only as long as that buffer.
bool otf_name_find(const OtfFace* face, u16 platform, u16 encoding, u16 language, u16 name_id, OtfTable* out) {
    if (!face || !face->has_name) return false;
    u32 count = face->name_records.length / 12;
    for (u32 i = 0; i < count; i++) {
        const u8* r = face->name_records.data + 12 * (u64)i;
        u16 p = load_be16(r), e = load_be16(r + 2), l = load_be16(r + 4), n = load_be16(r + 6);
        u32 len = load_be16(r + 8), off = load_be16(r + 10);
        // A malformed record ends the search even if a matching one follows; records after an
        // earlier match are never examined.
        if (p > 4 || (u64)off + len > face->name_storage.length) return false;
        if (p == platform && e == encoding && l == language && n == name_id) {
            *out = {face->name_storage.data + off, len};
            return true;
        }
    }
    return false;
}
