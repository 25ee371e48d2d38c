// otf_cff.cpp: the CFF and CFF2 tables: INDEX and DICT reading, the opens (Top DICT, charset,
// Private DICTs, FDArray and FDSelect, the CFF2 variation store), seac glyph lookup and the local
// subroutines of CID-keyed glyphs.
#include <math.h>

#include "engine/font/font.h"
#include "lib/byte_order.h"
#include "lib/sfnt_variation.h"

namespace {

// A matrix equal to this one, in a font of 1000 units per em, scales by 0.001 * 1000 = 1, so
// otf_cff_open can leave the transform off. It also stands in when the Top DICT gives no
// FontMatrix with six operands.
const f32 DEFAULT_MATRIX[6] = {0.001f, 0, 0, 0.001f, 0, 0};

// Code -> SID of the Standard Encoding (codes without a character are 0).
u8 standard_sid(u32 code) {
    // The printable ASCII run maps in order: code 65 gives 34. From 161 to 208 the table is
    // indexed by code - 161, and its zeros are gaps in the encoding. The codes above that are too
    // sparse for a table.
    if (code >= 32 && code <= 126) return (u8)(code - 31);
    static const u8 high[] = {// 161..208
                              96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 0,
                              111, 112, 113, 114, 0,   115, 116, 117, 118, 119, 120, 121, 122, 0,   123, 0,
                              124, 125, 126, 127, 128, 129, 130, 131, 0,   132, 133, 0,   134, 135, 136, 137};
    if (code >= 161 && code <= 208) return high[code - 161];
    switch (code) {
        case 225:
            return 138;
        case 227:
            return 139;
        case 232:
            return 140;
        case 233:
            return 141;
        case 234:
            return 142;
        case 235:
            return 143;
        case 241:
            return 144;
        case 245:
            return 145;
        case 248:
            return 146;
        case 249:
            return 147;
        case 250:
            return 148;
        case 251:
            return 149;
        default:
            return 0;
    }
}

// Big-endian, 1 to 4 bytes wide. The caller has already checked that `size` bytes are there, and a
// size above 4 would shift the high bytes out.
u32 read_offset(const u8* p, u32 size) {
    u32 v = 0;
    for (u32 i = 0; i < size; i++) v = v << 8 | p[i];
    return v;
}

// An operand as an integer: saturated at the 32-bit ends, truncated toward zero.
i32 as_int(f64 v) {
    // Both range tests come before the cast because converting an out-of-range double to an
    // integer is undefined. NaN fails both comparisons and ends up as the lowest value, which
    // non_negative then rejects.
    if (v >= 2147483647.0) return 2147483647;
    if (v > -2147483648.0) return (i32)v;
    return (-2147483647 - 1);
}

// Exactly `n` operands, every one non-negative as an integer.
bool non_negative(const OtfCffDict* d, u32 n, i32* out) {
    // The count must match exactly, so an operator with missing or surplus operands is refused.
    // The sign is tested after truncation, so -0.5 becomes 0 and passes. On failure, `out` may
    // already hold some of the values.
    if (d->count != n) return false;
    for (u32 i = 0; i < n; i++) {
        out[i] = as_int(d->operands[i]);
        if (out[i] < 0) return false;
    }
    return true;
}

// Scratch space for decoded DICT operands. One buffer serves several DICTs in turn, since each
// value needed is copied out as an integer before the next DICT is decoded.
f64* operand_buffer(Allocator* a, u32 capacity) {
    return (f64*)a->alloc(a->user, sizeof(f64) * capacity, 16, 0);
}

// Finds Subrs (19) in a Private DICT; 1 found, 0 none, -1 malformed.
i32 private_subrs(const u8* priv, u64 size, f64* ops, u32 capacity, Allocator* a, i32* out_offset) {
    // The offset handed back is relative to the start of the Private DICT, not to the table;
    // callers add the DICT's own position before reading the INDEX.
    OtfCffDict d;
    otf_cff_dict_init(&d, priv, size, ops, capacity, a);
    for (i32 op; (op = otf_cff_dict_next(&d)) >= 0;) {
        if (op == 20 || op == 21) {
            if (!otf_cff_dict_operands(&d)) return -1;  // widths: decoded, not used
        } else if (op == 19) {
            if (!otf_cff_dict_operands(&d) || !non_negative(&d, 1, out_offset)) return -1;
            return 1;
        }
    }
    return 0;
}

// A font DICT's Private (18): 1 with size and offset inside the table, 0 absent, -1 malformed.
i32 dict_private(const u8* dict, u64 size, u64 table_length, f64* ops, u32 capacity, Allocator* a, i32 out[2]) {
    OtfCffDict d;
    otf_cff_dict_init(&d, dict, size, ops, capacity, a);
    for (i32 op; (op = otf_cff_dict_next(&d)) >= 0;) {
        if (op != 18) continue;
        if (!otf_cff_dict_operands(&d) || !non_negative(&d, 2, out)) return -1;
        // out[0] is the size and out[1] the offset, in the order the operands are stored. Adding
        // them as 64-bit values keeps two large operands from wrapping round and slipping under
        // the table length.
        if ((u64)out[1] + (u64)out[0] > table_length) return -1;
        return 1;
    }
    return 0;
}

// Checks the charset once and keeps a slice cut to exactly the bytes in use, so that
// otf_cff_seac_glyph can walk it without further bounds checks. glyph_count must be set and at
// least 1 before the call.
bool otf_cff_charset_read(OtfCff* cff, const u8* t, u64 length, u64 at) {
    if (at >= length) return false;
    u32 format = t[at];
    // Glyph 0 is .notdef and has no entry in the charset, so one glyph fewer needs covering.
    u64 need = cff->glyph_count - 1u;
    const u8* p = t + at + 1;
    u64 avail = length - at - 1;
    if (format == 0) {
        if (2 * need > avail) return false;
        cff->charset = {p, (u32)(2 * need)};
        cff->charset_kind = OTF_CFF_CHARSET_FORMAT0;
        return true;
    }
    if (format != 1 && format != 2) return false;
    // A range is a 16-bit first SID followed by a count of further glyphs, in one byte for format
    // 1 and two for format 2. It covers n_left + 1 glyphs: with 229 glyphs, need is 228 and a
    // single range with n_left 227 fills it.
    u64 range_size = format == 1 ? 3 : 4, pos = 0, covered = 0;
    while (covered < need) {
        if (pos + range_size > avail) return false;
        u32 n_left = format == 1 ? p[pos + 2] : load_be16(p + pos + 2);
        if (n_left == 0xFFFF) return false;
        // The ranges have to end exactly on the last glyph; one that runs past it makes the
        // charset invalid.
        if (covered + n_left + 1 > need) return false;
        covered += n_left + 1;
        pos += range_size;
    }
    cff->charset = {p, (u32)pos};
    cff->charset_kind = format == 1 ? OTF_CFF_CHARSET_FORMAT1 : OTF_CFF_CHARSET_FORMAT2;
    return true;
}

// Verifies that a custom encoding lies inside the table. The low seven bits of the first byte are
// the format, and the top bit announces supplements of three bytes each. Nothing is stored: the
// outcome just decides whether the font opens.
bool encoding_check(const u8* t, u64 length, u64 at) {
    if (at >= length) return false;
    u32 format = t[at] & 0x7F;
    u64 pos = at + 1;
    if (pos >= length) return false;
    // The count is of codes, one byte each, in format 0 and of ranges, two bytes each, in format
    // 1.
    u64 n = t[pos++];
    if (format == 0)
        pos += n;
    else if (format == 1)
        pos += 2 * n;
    else
        return false;
    if (pos > length) return false;
    if (t[at] & 0x80) {
        if (pos >= length) return false;
        u64 supplements = t[pos++];
        if (pos + 3 * supplements > length) return false;
    }
    return true;
}

}  // namespace

u32 otf_cff_bias(u32 count) {
    // Subroutine numbers are stored minus this bias so that small operands reach more of them.
    // With 1239 subroutines the bias is 107, and operand -107 means subroutine 0; with 1240 it
    // becomes 1131.
    return count < 1240 ? 107u : count < 33900 ? 1131u : 32768u;
}

// ---- INDEX ----

bool otf_cff_index_read(const u8* t, u64 length, u64* cursor, bool cff2, bool read, OtfCffIndex* out) {
    *out = {};
    // The empty result has a null offsets pointer and a width of 1, so that otf_cff_index_count
    // reports 0 for it without dividing by zero. The empty cases below return true with this
    // value.
    out->off_size = 1;
    u64 at = *cursor, count_size = cff2 ? 4 : 2;
    if (at + count_size > length) return false;
    u64 count = cff2 ? load_be32(t + at) : load_be16(t + at);
    at += count_size;
    // An empty INDEX is just its count field, with no offset size or offsets after it, so the
    // cursor stops right behind the count.
    if (count == 0 || (cff2 && count == 0xFFFFFFFFu)) {
        *cursor = at;
        return true;
    }
    if (at + 1 > length) return false;
    u32 off_size = t[at++];
    if (off_size < 1 || off_size > 4) return false;
    // There is one offset more than there are items, because the last one marks the end of the
    // data. The product is 64-bit, as a CFF2 count can be close to 2^32.
    u64 offsets_length = off_size * (count + 1);
    if (offsets_length > 0xFFFFFFFFu || at + offsets_length > length) return false;
    u32 last = read_offset(t + at + offsets_length - off_size, off_size);
    u64 data_at = at + offsets_length;
    if (last == 0) {
        *cursor = data_at;
        return true;
    }
    // Offsets count from 1, relative to the byte before the data, so a last offset of 10 means 9
    // bytes of data. Only this last offset is looked at here; the ones between are checked when
    // otf_cff_index_get uses them.
    u64 data_length = (u64)last - 1;
    // Skip mode moves the cursor but leaves `out` empty and does not test the data against the
    // table. If the data runs past the end, the next INDEX read from this cursor fails on its
    // count field.
    if (!read) {
        *cursor = data_at + data_length;
        return true;
    }
    if (data_at + data_length > length) return false;
    *out = {t + data_at, data_length, t + at, offsets_length, off_size};
    *cursor = data_at + data_length;
    return true;
}

u32 otf_cff_index_count(const OtfCffIndex* index) {
    if (!index->offsets || index->off_size == 0) return 0;
    // The count is not stored but recovered from the offset array, which has one entry more than
    // the items: 12 bytes of 2-byte offsets are 6 entries, so 5 items.
    u64 n = index->offsets_length / index->off_size;
    return n == 0 ? 0 : (u32)(n - 1);
}

bool otf_cff_index_get(const OtfCffIndex* index, u32 i, OtfTable* out) {
    *out = {};
    if (i == 0xFFFFFFFFu || i >= otf_cff_index_count(index)) return false;
    u32 s = index->off_size;
    // Item i runs from offset i up to offset i + 1. With offsets 1, 4, 9, item 1 starts at data +
    // 3 and is 5 bytes long.
    u32 a = read_offset(index->offsets + (u64)i * s, s), b = read_offset(index->offsets + ((u64)i + 1) * s, s);
    // Each pair is checked on its own, so a bad offset spoils just the items that touch it. Equal
    // offsets are valid and give an item of length 0.
    if (a < 1 || b < 1 || b < a || (u64)b - 1 > index->data_length) return false;
    *out = {index->data + a - 1, b - a};
    return true;
}

// ---- DICT ----

void otf_cff_dict_init(OtfCffDict* d, const u8* bytes, u64 length, f64* operands, u32 capacity, Allocator* alloc) {
    *d = {bytes, bytes + length, bytes, bytes, operands, capacity, 0, alloc};
}

// Steps over the operands to the next operator and returns its code, with a two-byte operator 12 n
// as 1200 + n. Operands are skipped by size, not decoded; operand_start remembers where they begin
// so that otf_cff_dict_operands can decode those of interest. Returns -1 at the end and -2 for an
// escape byte with nothing after it.
i32 otf_cff_dict_next(OtfCffDict* d) {
    d->operand_start = d->cursor;
    d->count = 0;
    const u8* p = d->cursor;
    while (p < d->end) {
        u32 b = *p;
        if (b <= 27 || b == 31 || b == 255) {
            if (b == 12) {
                // The cursor stays where it was, short of the end. That is how the opens tell a
                // cut-off DICT from a finished one, since their loops stop on any negative result.
                if (p + 1 >= d->end) return -2;
                d->cursor = p + 2;
                return 1200 + p[1];
            }
            d->cursor = p + 1;
            return (i32)b;
        }
        if (b == 28)
            p += 3;
        else if (b == 29)
            p += 5;
        else if (b == 30) {
            // A real has no length field: its nibbles go on until one is 15, so this steps over
            // byte 30, searches for the byte holding that nibble, then passes it.
            p++;
            while (p < d->end && (*p >> 4) != 15 && (*p & 15) != 15) p++;
            p++;
        } else if (b <= 246)
            p += 1;
        else
            p += 2;
    }
    d->cursor = d->end;
    return -1;
}

// Turns packed nibbles into text and has otf_parse_double read it. The bytes 5A 2F, for example,
// give 5.2. The cursor moves past the whole byte that holds the end nibble, and stays put if the
// data runs out first.
bool otf_cff_real(const u8** cursor, const u8* end, f64* out, Allocator* alloc) {
    char text[66];
    u32 n = 0;
    const u8* p = *cursor;
    for (;;) {
        if (p >= end) return false;
        u8 byte = *p++;
        for (u32 half = 0; half < 2; half++) {
            u32 nib = half == 0 ? byte >> 4 : byte & 15;
            if (nib == 15) {
                *cursor = p;
                u64 bits;
                if (!otf_parse_double(text, n, &bits, alloc)) return false;
                __builtin_memcpy(out, &bits, 8);
                return true;
            }
            if (nib == 13) return false;
            // Nibble 12 stands for "E-" and takes two characters. Checking the room before writing
            // keeps the text to 64 characters, within the buffer.
            u32 need = nib == 12 ? 2 : 1;
            if (n + need > 64) return false;
            if (nib <= 9)
                text[n++] = (char)('0' + nib);
            else if (nib == 10)
                text[n++] = '.';
            else if (nib == 11)
                text[n++] = 'E';
            else if (nib == 12) {
                text[n++] = 'E';
                text[n++] = '-';
            } else
                text[n++] = '-';
        }
    }
}

// Decodes the operands of the operator that otf_cff_dict_next returned last. The cursor is left
// alone, so the scan carries on unaffected, but the operand array is overwritten by each call.
bool otf_cff_dict_operands(OtfCffDict* d) {
    d->count = 0;
    const u8* p = d->operand_start;
    const u8* end = d->end;
    while (p < end) {
        u32 b = *p;
        f64 v;
        if (b == 28) {
            if (p + 3 > end) return false;
            v = (i16)load_be16(p + 1);
            p += 3;
        } else if (b == 29) {
            if (p + 5 > end) return false;
            v = (i32)load_be32(p + 1);
            p += 5;
        } else if (b == 30) {
            p++;
            if (!otf_cff_real(&p, end, &v, d->alloc)) return false;
        } else if (b >= 32 && b <= 246) {
            // One byte covers -107 to 107, with 139 as zero. The two-byte forms below continue
            // from there: 247 0 is 108, 250 255 is 1131, and 251 to 254 mirror these as negatives.
            v = (f64)b - 139;
            p++;
        } else if (b >= 247 && b <= 254) {
            if (p + 2 > end) return false;
            v = b <= 250 ? (f64)((b - 247) * 256 + p[1] + 108) : -(f64)((b - 251) * 256 + p[1] + 108);
            p += 2;
        } else {
            // Any other byte is an operator, which ends the operand list.
            break;
        }
        // Operands beyond the capacity are read but dropped, so a long list cannot overrun the
        // buffer.
        if (d->count < d->capacity) d->operands[d->count++] = v;
    }
    return true;
}

// ---- CFF open ----

bool otf_cff_open(OtfCff* cff, const u8* t, u32 length, u16 units_per_em, Allocator* scratch) {
    *cff = {};
    if (!t || length < 3 || t[0] != 1) return false;
    // The header gives its own size, but the INDEXes are not looked for before byte 4. From here
    // one cursor runs through the name, Top DICT, string and global subroutine INDEXes, which
    // follow each other without offsets, so their order must not change.
    u64 cursor = t[2] > 4 ? t[2] : 4;
    OtfCffIndex names, top_index, strings;
    if (!otf_cff_index_read(t, length, &cursor, false, false, &names)) return false;
    if (!otf_cff_index_read(t, length, &cursor, false, true, &top_index)) return false;
    OtfTable top;
    // Only the first font of the table is opened.
    if (!otf_cff_index_get(&top_index, 0, &top)) return false;

    f64* ops = operand_buffer(scratch, OTF_CFF_STACK);
    i32 charset = 0, encoding = 0, charstrings = 0, priv[2] = {0, 0}, fd_array = 0, fd_select = 0;
    bool has_private = false, has_ros = false, has_fd_array = false, has_fd_select = false;
    f32 matrix[6];
    for (u32 i = 0; i < 6; i++) matrix[i] = DEFAULT_MATRIX[i];
    OtfCffDict d;
    otf_cff_dict_init(&d, top.data, top.length, ops, OTF_CFF_STACK, scratch);
    for (i32 op; (op = otf_cff_dict_next(&d)) >= 0;) {
        switch (op) {
            case 15:
                if (!otf_cff_dict_operands(&d) || !non_negative(&d, 1, &charset)) return false;
                break;
            case 16:
                if (!otf_cff_dict_operands(&d) || !non_negative(&d, 1, &encoding)) return false;
                break;
            case 17:
                if (!otf_cff_dict_operands(&d) || !non_negative(&d, 1, &charstrings)) return false;
                break;
            case 18:
                if (!otf_cff_dict_operands(&d) || !non_negative(&d, 2, priv)) return false;
                has_private = true;
                break;
            case 1207:
                if (!otf_cff_dict_operands(&d)) return false;
                // A FontMatrix with any other number of operands is passed over and the default
                // stays in force.
                if (d.count == 6)
                    for (u32 i = 0; i < 6; i++) matrix[i] = (f32)d.operands[i];
                break;
            case 1230:
                // Having this operator is what marks the font as CID-keyed; its operands are not
                // needed.
                has_ros = true;
                break;
            case 1236:
                if (!otf_cff_dict_operands(&d) || !non_negative(&d, 1, &fd_array)) return false;
                has_fd_array = true;
                break;
            case 1237:
                if (!otf_cff_dict_operands(&d) || !non_negative(&d, 1, &fd_select)) return false;
                has_fd_select = true;
                break;
            default:
                break;
        }
    }
    // The cursor is short of the end if the DICT was cut off in an escape. CharStrings is
    // required, and offset 0 can serve as "absent" because the header is there.
    if (d.cursor != d.end || charstrings == 0) return false;
    if (!otf_cff_index_read(t, length, &cursor, false, true, &strings)) return false;
    if (!otf_cff_index_read(t, length, &cursor, false, true, &cff->global_subrs)) return false;
    if ((u64)charstrings >= length) return false;
    u64 at = (u64)charstrings;
    if (!otf_cff_index_read(t, length, &at, false, true, &cff->charstrings)) return false;
    u32 glyphs = otf_cff_index_count(&cff->charstrings);
    // The glyph count comes from the CharStrings INDEX, and the limit lets it fit 16 bits. It has
    // to be stored before the charset is read, as otf_cff_charset_read depends on it.
    if (glyphs < 1 || glyphs > 65535) return false;
    cff->glyph_count = (u16)glyphs;
    cff->table = {t, length};
    cff->units_per_em = units_per_em;

    // The values 0 to 2 name predefined charsets and are kept as the kind itself; larger ones are
    // offsets into the table.
    if (charset <= 2)
        cff->charset_kind = (u32)charset;
    else if (!otf_cff_charset_read(cff, t, length, (u64)charset))
        return false;

    // The transform is needed if either the em size or any matrix entry differs from the default.
    // A 2048-unit font with the default matrix still has to scale by 2.048.
    bool transform = units_per_em != 1000;
    for (u32 i = 0; i < 6; i++) {
        cff->font_matrix[i] = matrix[i];
        transform |= matrix[i] != DEFAULT_MATRIX[i];
    }
    cff->transform = transform;

    if (!has_ros) {
        // Encodings 0 and 1 are predefined and have no data to check.
        if (encoding > 1 && !encoding_check(t, length, (u64)encoding)) return false;
        if (!has_private) return true;
        if ((u64)priv[1] + (u64)priv[0] > length) return false;
        i32 subrs = 0;
        i32 found = private_subrs(t + priv[1], (u64)priv[0], ops, OTF_CFF_STACK, scratch, &subrs);
        if (found < 0) return false;
        if (found == 0) return true;
        // The Subrs offset counts from the Private DICT, so its position is added. A font without
        // Private or without Subrs has already returned true, with an empty local INDEX.
        u64 sat = (u64)priv[1] + (u64)subrs;
        return otf_cff_index_read(t, length, &sat, false, true, &cff->local_subrs);
    }
    // A CID-keyed font holds a Private DICT per font DICT, so local subroutines cannot be settled
    // here. The open just keeps FDArray and FDSelect, and otf_cff_cid_subrs resolves them for each
    // glyph that needs them.
    if (charset <= 2 || !has_fd_array || !has_fd_select) return false;
    u64 fat = (u64)fd_array;
    if (fat >= length || !otf_cff_index_read(t, length, &fat, false, true, &cff->fd_array)) return false;
    if ((u64)fd_select >= length) return false;
    u32 format = t[fd_select];
    u64 rest = length - (u64)fd_select - 1;
    if (format == 0) {
        // Format 0 has one byte per glyph, so its size is known now. The ranges of format 3 are
        // checked at lookup.
        if (rest < glyphs) return false;
    } else if (format != 3) {
        return false;
    }
    cff->fd_select_format = (u8)format;
    // The slice starts behind the format byte and runs to the end of the table, so its length is
    // an upper bound rather than the size of FDSelect.
    cff->fd_select = {t + fd_select + 1, (u32)rest};
    cff->cid = 1;
    return true;
}

// ---- CFF2 open ----

bool otf_cff2_open(OtfCff* cff, const u8* t, u32 length, Allocator* scratch) {
    *cff = {};
    if (!t || length < 5 || t[0] != 2) return false;
    u64 header = t[2], top_length = load_be16(t + 3);
    if (header < 5 || header + top_length > length) return false;
    f64* ops = operand_buffer(scratch, OTF_CFF2_STACK);
    // Absent offsets are -1 here, which non_negative cannot produce, so any decoded value counts
    // as present.
    i32 charstrings = -1, fd_array = -1, vstore = -1;
    OtfCffDict d;
    otf_cff_dict_init(&d, t + header, top_length, ops, OTF_CFF2_STACK, scratch);
    for (i32 op; (op = otf_cff_dict_next(&d)) >= 0;) {
        i32* target = op == 17 ? &charstrings : op == 1236 ? &fd_array : op == 24 ? &vstore : nullptr;
        if (!target) continue;
        if (!otf_cff_dict_operands(&d) || !non_negative(&d, 1, target)) return false;
    }
    if (d.cursor != d.end || charstrings < 0) return false;
    // The global subroutines directly follow the Top DICT and have no offset of their own.
    u64 cursor = header + top_length;
    if (!otf_cff_index_read(t, length, &cursor, true, true, &cff->global_subrs)) return false;
    u64 at = (u64)charstrings;
    if (!otf_cff_index_read(t, length, &at, true, true, &cff->charstrings)) return false;
    u32 glyphs = otf_cff_index_count(&cff->charstrings);
    if (glyphs > 65535) return false;
    cff->glyph_count = (u16)glyphs;
    cff->table = {t, length};

    if (vstore >= 0) {
        // The store is preceded by a 16-bit length, which is skipped.
        u64 store_at = (u64)vstore + 2;
        if (store_at > length) return false;
        SfntItemStore store;
        if (!sfnt_item_store_open(&store, t + store_at, length - store_at)) return false;
        cff->var_store = {t + store_at, (u32)(length - store_at)};
        // The data offsets begin after 8 bytes of store header (format, region list offset, count)
        // and take 4 bytes each. The slices point into the table, so its bytes must outlive `cff`.
        cff->var_data_offsets = {t + store_at + 8, 4 * store.data_count};
        cff->region_axis_count = (u16)store.regions.region_axis_count;
        cff->region_axes = {store.regions.axes, (u32)store.regions.axes_bytes};
    }

    if (fd_array < 0) return true;
    u64 fat = (u64)fd_array;
    if (fat >= length || !otf_cff_index_read(t, length, &fat, true, true, &cff->fd_array)) return false;
    u32 fonts = otf_cff_index_count(&cff->fd_array);
    for (u32 i = 0; i < fonts; i++) {
        OtfTable font;
        if (!otf_cff_index_get(&cff->fd_array, i, &font)) return false;
        i32 priv[2];
        i32 found = dict_private(font.data, font.length, length, ops, OTF_CFF2_STACK, scratch, priv);
        if (found < 0) return false;
        if (found == 0) continue;
        i32 subrs = 0;
        found = private_subrs(t + priv[1], (u64)priv[0], ops, OTF_CFF2_STACK, scratch, &subrs);
        if (found < 0) return false;
        if (found == 0) continue;
        u64 sat = (u64)priv[1] + (u64)subrs;
        if (sat >= length || !otf_cff_index_read(t, length, &sat, true, true, &cff->local_subrs)) return false;
        return true;
    }
    return true;
}

// ---- glyph lookups ----

bool otf_cff_seac_glyph(const OtfCff* cff, u32 code, u32* out) {
    if (code > 255) return false;
    u32 sid = standard_sid(code);
    switch (cff->charset_kind) {
        case OTF_CFF_CHARSET_ISOADOBE:
            // In this charset the SID is the glyph number, up to 228.
            if (sid > 228) return false;
            *out = sid;
            return true;
        case OTF_CFF_CHARSET_FORMAT0: {
            // SID 0 is .notdef, which the charset data leaves out, so it is answered before the
            // search. For the same reason entry i belongs to glyph i + 1.
            if (sid == 0) return *out = 0, true;
            u32 n = cff->charset.length / 2;
            for (u32 i = 0; i < n; i++)
                if (load_be16(cff->charset.data + 2 * i) == sid) return *out = i + 1, true;
            return false;
        }
        case OTF_CFF_CHARSET_FORMAT1:
        case OTF_CFF_CHARSET_FORMAT2: {
            if (sid == 0) return *out = 0, true;
            // `glyph` is the first glyph of the current range. With ranges (first 1, n_left 9) and
            // (first 34, n_left 25), SID 36 is in the second, which starts at glyph 11, so the
            // result is 13.
            u32 size = cff->charset_kind == OTF_CFF_CHARSET_FORMAT1 ? 3 : 4, glyph = 1;
            for (u32 pos = 0; pos + size <= cff->charset.length; pos += size) {
                const u8* r = cff->charset.data + pos;
                u32 first = load_be16(r), n_left = size == 3 ? r[2] : load_be16(r + 2);
                if (sid >= first && sid <= first + n_left) return *out = glyph + (sid - first), true;
                glyph += n_left + 1;
            }
            return false;
        }
        default:
            return false;
    }
}

// Follows a glyph through FDSelect to its font DICT, then to the Private DICT and its Subrs. Any
// missing link returns false, so a font DICT without local subroutines fails here, which matters
// just when a glyph really calls one.
bool otf_cff_cid_subrs(const OtfCff* cff, u32 glyph, OtfCffIndex* out, Allocator* alloc) {
    u32 fd;
    const OtfTable* s = &cff->fd_select;
    if (cff->fd_select_format == 0) {
        if (glyph >= s->length) return false;
        fd = s->data[glyph];
    } else {
        if (s->length < 2) return false;
        u32 ranges = load_be16(s->data);
        // The size is a 2-byte count, 3 bytes per range and a 2-byte closing glyph number.
        // Checking it once makes the reads in the loop valid.
        if (ranges < 1 || ranges > 65534 || 2 + 3 * (u64)ranges + 2 > s->length) return false;
        bool found = false;
        fd = 0;
        for (u32 i = 0; i < ranges; i++) {
            const u8* r = s->data + 2 + 3 * (u64)i;
            // A range ends where the next begins, and for the last one r + 3 lands on the closing
            // number. With ranges starting at 0 and 100 and a closing 250, glyph 120 belongs to
            // the second and glyph 250 to none.
            u32 first = load_be16(r), next = load_be16(r + 3);
            if (glyph >= first && glyph < next) {
                fd = r[2];
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    OtfTable font;
    if (!otf_cff_index_get(&cff->fd_array, fd, &font)) return false;
    f64* ops = operand_buffer(alloc, OTF_CFF_STACK);
    i32 priv[2];
    if (dict_private(font.data, font.length, cff->table.length, ops, OTF_CFF_STACK, alloc, priv) != 1) return false;
    i32 subrs = 0;
    if (private_subrs(cff->table.data + priv[1], (u64)priv[0], ops, OTF_CFF_STACK, alloc, &subrs) != 1) return false;
    u64 at = (u64)priv[1] + (u64)subrs;
    return otf_cff_index_read(cff->table.data, cff->table.length, &at, false, true, out);
}
