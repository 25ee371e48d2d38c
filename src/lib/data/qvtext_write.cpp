// qvtext_write.cpp: writing typed text (headers, field lines, values, float text), the body hash,
// the generated-hash stamp and the edit check.
#include <string.h>

#include "lib/blob_asset.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "os/os_assert.h"
#include "os/os_log.h"

static void indent(StringBuilder* sb, u32 depth) {
    for (u32 i = 0; i < depth; i++) sb_append(sb, "  ", 2);
}

// ---- Float text ----

// x with d decimals (d <= 17), rounded half up; 0 when the scaled value does not fit 64 bits
// (infinities and NaN included), so the conversion below never leaves the integer range. The sign
// comes from the sign bit: -0.0 is written "-0.000000" and reads back negative.
static u32 format_fixed(char* out, f64 x, u32 d) {
    // The sign goes out before the range check, but on a 0 return the caller drops the whole
    // buffer, so a stray '-' does no harm.
    u32 n = 0;
    if (__builtin_signbit(x)) {
        out[n++] = '-';
        x = -x;
    }
    f64 scaled = x * (f64)fmt_pow10_u64[d] + 0.5;
    // The limit is 2^64. The comparison is negated so that NaN, which compares false with
    // everything, also returns 0.
    if (!(scaled < 18446744073709551616.0)) return 0;
    u64 m = (u64)scaled;
    n += fmt_u64(m / fmt_pow10_u64[d], out + n);
    out[n++] = '.';
    // The fraction is zero-padded to d digits: 1.05 with d = 2 gives m = 105, so "1." and then
    // "05". With d = 0 the text ends at the dot, as in "3.".
    return d ? n + (u32)fmt_u64_padded(out + n, d, m % fmt_pow10_u64[d], d) : n;
}

// x with j significant digits as mantissa 'e' exponent; 0 for infinities and NaN, which no
// scaling brings into [1, 10).
static u32 format_scientific(char* out, f64 x, u32 j) {
    if (x - x != 0) return 0;
    u32 n = 0;
    if (__builtin_signbit(x)) {
        out[n++] = '-';
        x = -x;
    }
    i32 e = 0;
    // Zero must skip the scaling, since the x < 1 loop would never end on it; it keeps exponent 0.
    if (x > 0) {
        // 250 goes to 25 and then 2.5 with e = 2, so j = 2 gives "2.5e2". Each step may round,
        // which is why write_float checks the finished text by reading it back.
        while (x >= 10) {
            x *= 0.1;
            e++;
        }
        while (x < 1) {
            x *= 10;
            e--;
        }
    }
    // Rounding can carry the mantissa to 10: 9.96 with j = 2 becomes "10.0e0", which still denotes
    // the rounded value, so the exponent is not adjusted.
    n += format_fixed(out + n, x, j - 1);
    out[n++] = 'e';
    if (e < 0) out[n++] = '-';
    return n + fmt_u64((u64)(e < 0 ? -e : e), out + n);
}

static bool write_nonfinite(StringBuilder* sb, f64 x) {
    // x - x is 0 for finite values and NaN for infinities and NaN. False means nothing was written
    // and the caller must format the number itself.
    if (x - x == 0) return false;
    sb_append_cstr(sb, x != x ? "nan" : x < 0 ? "-inf" : "inf");
    return true;
}

// Compares bits rather than using ==, so "0.000000" is not accepted for -0.0. With single set, the
// parsed double is narrowed first: a text passes if it gives the same f32, even when the doubles
// differ.
static bool reads_back(const char* text, u32 len, f64 x, bool single) {
    f64 back = parse_f64(text, len);
    if (single) {
        f32 b32 = (f32)back, want32 = (f32)x;
        return memcmp(&b32, &want32, 4) == 0;
    }
    return memcmp(&back, &x, 8) == 0;
}

// The bits of x as hexadecimal: "0x1.<13 digits>p<exponent>", subnormals "0x0.<13 digits>p-1022".
static u32 format_hex(char* out, f64 x) {
    static const char digits[] = "0123456789abcdef";
    u64 bits;
    memcpy(&bits, &x, 8);
    // 1.5 has the bits 0x3FF8000000000000: biased is 1023, the exponent 0 and the first mantissa
    // digit 8, giving "0x1.8000000000000p0".
    u32 n = 0, biased = (u32)(bits >> 52) & 0x7FF;
    if (bits >> 63) out[n++] = '-';
    out[n++] = '0';
    out[n++] = 'x';
    out[n++] = biased ? '1' : '0';
    out[n++] = '.';
    // The 52 mantissa bits are exactly 13 hex digits, taken from the top four (shift 48) down to
    // shift 0, so nothing is rounded.
    for (u32 i = 0; i < 13; i++) out[n++] = digits[(bits >> (48 - 4 * i)) & 15];
    out[n++] = 'p';
    i32 e = biased ? (i32)biased - 1023 : -1022;
    if (e < 0) out[n++] = '-';
    return n + fmt_u64((u64)(e < 0 ? -e : e), out + n);
}

// Tries fixed text with the decimals allowed, then scientific text with 1 to 17 digits; the first
// that reads back to the same bits wins. The reader's scaling steps round, so some doubles (about
// one in a thousand near 1, more far from it) no decimal text reaches: those are written as their
// exact bits in hexadecimal.
static void write_float(StringBuilder* sb, f64 x, bool single, u32 max_fixed) {
    for (u32 pass = 0; pass < 2; pass++) {
        // Fixed text starts at six decimals, so 0.5 is written "0.500000" and not "0.5". In the
        // second pass d counts significant digits instead.
        u32 first = pass == 0 ? 6 : 1, last = pass == 0 ? max_fixed : 17;
        for (u32 d = first; d <= last; d++) {
            char text[64];
            u32 len;
            if (pass == 0) {
                f64 mag = x < 0 ? -x : x;
                // More decimals are tried just while the scaled value fits 64 bits. Six decimals
                // are tried regardless, and format_fixed returns 0 if they do not fit: 1e14 fails
                // there, breaks off at d = 7 and goes on to the scientific pass.
                if (d != 6 && !(mag * (f64)fmt_pow10_u64[d] < 1.8e19)) break;
                len = format_fixed(text, x, d);
            } else {
                len = format_scientific(text, x, d);
            }
            if (len && reads_back(text, len, x, single)) {
                sb_append(sb, text, len);
                return;
            }
        }
    }
    char text[64];
    // The length argument is evaluated before the call, so format_hex has filled text by the time
    // sb_append reads it.
    sb_append(sb, text, format_hex(text, x));
}

// The f32 widens to f64 exactly, and the read-back test is done at f32 precision: 0.1f is accepted
// as "0.100000" although its widened value is not exactly 0.1.
void qvtext_write_f32(StringBuilder* sb, f32 value) {
    if (!write_nonfinite(sb, value)) write_float(sb, value, true, 9);
}

// 17 decimals is the most format_fixed accepts; max_fixed must not go above it.
void qvtext_write_f64(StringBuilder* sb, f64 value) {
    if (!write_nonfinite(sb, value)) write_float(sb, value, false, 17);
}

// ---- Values ----

i32 qvtext_string_is_writable(const char* text, u32 len) {
    if (!len) return 1;
    return !memchr(text, '\n', len) && !(memchr(text, '"', len) && memchr(text, '`', len));
}

// Quoted by '"', or by '`' when the text holds a '"'. Text that no quoting holds is written all
// the same (the reader would cut it short) and refused: 0, with the field named in the log.
static i32 write_quoted(StringBuilder* sb, const char* text, u32 len, const char* field) {
    char q = memchr(text, '"', len) ? '`' : '"';
    sb_append_char(sb, q);
    sb_append(sb, text, len);
    sb_append_char(sb, q);
    if (qvtext_string_is_writable(text, len)) return 1;
    QV_LOG_ERROR("lib", "qvtext: '%' holds a line break or both quote characters; it cannot be written",
                 field ? field : "");
    return 0;
}

static i32 write_string_blob(StringBuilder* sb, const StringBlob* s, const char* field) {
    StringBlob v;
    // The header is copied out because s may be less aligned than its type requires. The text
    // itself is still looked up through s, the stored field, not through the copy.
    memcpy(&v, s, sizeof v);
    if (v.offset == 0 || v.len == 0) return write_quoted(sb, "", 0, field);
    return write_quoted(sb, blob_string_text(s), v.len, field);
}

static void write_i64(StringBuilder* sb, i64 v) {
    if (v < 0) sb_append_char(sb, '-');
    // Negating in unsigned arithmetic keeps the smallest i64 correct: -9223372036854775808 has no
    // positive i64 counterpart, but 0 - (u64)v is 9223372036854775808.
    sb_append_u64(sb, v < 0 ? 0 - (u64)v : (u64)v);
}

// Writes the bare value, with no name, indent or line end, since those belong to the caller. A 0
// can come just from text that cannot be quoted; the output is still written in that case. Types
// without a case write nothing and return 1.
i32 qvtext_write_value(StringBuilder* sb, const FieldDesc* field, const void* at) {
    const u8* p = (const u8*)at;
    switch (field->type) {
        case FIELD_TYPE_U8:
        case FIELD_TYPE_U16:
        case FIELD_TYPE_U32:
        case FIELD_TYPE_U64:
        case FIELD_TYPE_ENTITY:
            sb_append_u64(
                sb, field_read_unsigned(p, field->type == FIELD_TYPE_ENTITY ? 8 : field_type_scalar_size(field->type)));
            return 1;
        case FIELD_TYPE_I8:
        case FIELD_TYPE_I16:
        case FIELD_TYPE_I32:
        case FIELD_TYPE_I64:
            write_i64(sb, field_read_signed(p, field_type_scalar_size(field->type)));
            return 1;
        case FIELD_TYPE_F32: {
            f32 v;
            memcpy(&v, p, 4);
            qvtext_write_f32(sb, v);
            return 1;
        }
        case FIELD_TYPE_F64: {
            f64 v;
            memcpy(&v, p, 8);
            qvtext_write_f64(sb, v);
            return 1;
        }
        case FIELD_TYPE_B32:
            sb_append_cstr(sb, field_read_unsigned(p, 4) ? "true" : "false");
            return 1;
        case FIELD_TYPE_VEC2:
        case FIELD_TYPE_VEC3:
        case FIELD_TYPE_VEC4:
            // The component count comes from the enum order: VEC2, VEC3 and VEC4 must stay
            // consecutive for this to give 2, 3 and 4.
            for (u32 i = 0; i < field->type - FIELD_TYPE_VEC2 + 2; i++) {
                f32 v;
                memcpy(&v, p + 4 * i, 4);
                if (i) sb_append_char(sb, ' ');
                qvtext_write_f32(sb, v);
            }
            return 1;
        case FIELD_TYPE_STRING:
            if (!field->is_pointer && field->size == sizeof(StringBlob))
                return write_string_blob(sb, (const StringBlob*)p, field->name);
            return write_quoted(sb, "", 0, field->name);  // only the blob form is written
        case FIELD_TYPE_FIXED_STRING: {
            // The field starts with a 4-byte length, followed by the text, and one more byte is
            // held back: a size of 32 leaves room for 27 characters.
            u32 len = 0, room = field->size >= 5 ? field->size - 5 : 0;
            if (field->size >= 4) memcpy(&len, p, 4);
            // A stored length beyond the field's room is capped, so the read stays inside the
            // field.
            if (len > room) len = room;
            return write_quoted(sb, (const char*)p + 4, len, field->name);
        }
        case FIELD_TYPE_ENUM: {
            i64 v = field_read_signed(p, field->size ? field->size : 4);
            const EnumDesc* e = field->enum_desc;
            // The first entry with a matching value gives the name. Without an enum_desc, or with
            // a value it does not list, the number is written instead.
            for (u32 i = 0; e && i < e->value_count; i++) {
                if (e->values[i].value == v) {
                    sb_append_cstr(sb, e->values[i].name);
                    return 1;
                }
            }
            write_i64(sb, v);
            return 1;
        }
        case FIELD_TYPE_ASSET_REF: {
            // A reference inside a union may sit at a 4-aligned offset: its words are read one by one.
            i32 ok = write_string_blob(sb, (const StringBlob*)p, field->name);
            sb_append_char(sb, ' ');
            u32 type_size, typehash;
            memcpy(&type_size, p + offsetof(BlobAssetRef, type_size), 4);
            memcpy(&typehash, p + offsetof(BlobAssetRef, typehash), 4);
            // The type after the path is the descriptor's name if the field has one, otherwise it
            // comes from the reference's own stored size and hash, as in "16 305419896".
            if (field->element_type) {
                sb_append_cstr(sb, field->element_type->name);
            } else if (type_size == 1 && typehash == blob_type_hash("u8")) {
                // "u8" reads back as u8's hash: other one-byte types keep their numbers.
                sb_append_cstr(sb, "u8");
            } else {
                sb_append_u64(sb, type_size);
                sb_append_char(sb, ' ');
                sb_append_u64(sb, typehash);
            }
            return ok;
        }
        default:
            return 1;
    }
}

// ---- Fields ----

static i32 write_fields_tagged(StringBuilder* sb, const TypeDesc* type, const u8* value, u32 depth) {
    i32 tag = 0, ok = 1;
    for (u32 i = 0; i < type->field_count; i++) {
        const FieldDesc* f = &type->fields[i];
        if (f->transient) continue;
        ok &= qvtext_write_field(sb, f, value + f->offset, depth, tag);
        if (f->type == FIELD_TYPE_ENUM) tag = (i32)field_read_signed(value + f->offset, f->size ? f->size : 4);
    }
    return ok;
}

i32 qvtext_write_fields(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth) {
    return write_fields_tagged(sb, type, (const u8*)value, depth);
}

// Strings and asset references are excluded even if their element type describes fields, because
// they are written as values.
static bool struct_elements(const FieldDesc* f) {
    return f->element_type && f->element_type->field_count > 0 && f->element_field_type != FIELD_TYPE_STRING &&
           f->element_field_type != FIELD_TYPE_ASSET_REF;
}

// One element FieldDesc for the value-per-element forms.
static FieldDesc element_field(const FieldDesc* f, u32 element_size) {
    FieldDesc ef = {};
    ef.name = f->name;
    ef.size = element_size;
    if (f->element_field_type == FIELD_TYPE_ASSET_REF || f->element_field_type == FIELD_TYPE_STRING) {
        ef.type = f->element_field_type;
        // Returning before element_type is set makes qvtext_write_value describe each reference by
        // its own stored size and hash instead of a shared type name.
        return ef;
    }
    ef.element_type = f->element_type;
    ef.type = f->element_field_type;
    // An opaque element kind is resolved from the element type when that is a primitive.
    if (ef.type == FIELD_TYPE_OPAQUE) ef.type = field_type_of_primitive(f->element_type);
    return ef;
}

// The caller has already written the name and count; this finishes that line. Structs go on the
// lines below with a blank line between elements, asset references go one per indented line, and
// other values follow on the same line, as in "ids 3 7 8 9". With count 0, items is not read and
// may be null.
static i32 write_elements(StringBuilder* sb, const FieldDesc* f, const u8* items, u32 count, u32 stride, u32 depth) {
    if (count == 0) {
        sb_append_char(sb, '\n');
        return 1;
    }
    i32 ok = 1;
    if (struct_elements(f)) {
        sb_append_char(sb, '\n');
        for (u32 e = 0; e < count; e++) {
            if (e) sb_append_char(sb, '\n');
            // The index is widened before multiplying, so a large array's byte offset does not
            // wrap at 32 bits.
            ok &= write_fields_tagged(sb, f->element_type, items + (u64)e * stride, depth + 1);
        }
        return ok;
    }
    FieldDesc ef = element_field(f, stride);
    if (f->element_field_type == FIELD_TYPE_ASSET_REF) {
        sb_append_char(sb, '\n');
        for (u32 e = 0; e < count; e++) {
            if (e) sb_append_char(sb, '\n');
            indent(sb, depth + 1);
            ok &= qvtext_write_value(sb, &ef, items + (u64)e * stride);
            sb_append_char(sb, '\n');
        }
        return ok;
    }
    for (u32 e = 0; e < count; e++) {
        sb_append_char(sb, ' ');
        ok &= qvtext_write_value(sb, &ef, items + (u64)e * stride);
    }
    sb_append_char(sb, '\n');
    return ok;
}

// at points to the field itself, not to the start of its struct. tag matters just for unions.
// Several cases return 1 without writing a line: header, handle and opaque fields, unions without
// alternatives, empty asset references and null struct pointers.
i32 qvtext_write_field(StringBuilder* sb, const FieldDesc* field, const void* at, u32 depth, i32 tag) {
    const u8* p = (const u8*)at;
    u32 ft = field->type;
    if (ft == FIELD_TYPE_BLOB_HEADER || ft == FIELD_TYPE_HANDLE || ft == FIELD_TYPE_OPAQUE) return 1;
    if (ft == FIELD_TYPE_UNION) {
        const UnionDesc* u = field->union_desc;
        if (!u || u->alt_count == 0) return 1;
        const UnionAlt* a = &u->alts[union_alternative_index(u, tag, field->size)];
        indent(sb, depth);
        // The line carries the alternative's name, not the field's, so the text itself records
        // which alternative was active.
        sb_append_cstr(sb, a->name);
        if (a->type == FIELD_TYPE_STRUCT && a->element_type) {
            sb_append_char(sb, '\n');
            return write_fields_tagged(sb, a->element_type, p, depth + 1);
        }
        FieldDesc af = {};
        af.name = a->name;
        af.type = a->type;
        af.size = a->size;
        af.element_type = a->element_type;
        sb_append_char(sb, ' ');
        i32 ok = qvtext_write_value(sb, &af, p);
        sb_append_char(sb, '\n');
        return ok;
    }
    if (ft == FIELD_TYPE_ASSET_REF) {
        u32 len;
        memcpy(&len, p + offsetof(BlobAssetRef, path.len), 4);
        if (len == 0) return 1;
    }
    i32 offset = 0;
    if (ft == FIELD_TYPE_STRUCT && field->is_pointer) {
        // A struct pointer is a 4-byte offset counted from the field's own address, with 0 meaning
        // null.
        memcpy(&offset, p, 4);
        if (offset == 0) return 1;
    }
    indent(sb, depth);
    sb_append_cstr(sb, field->name);
    if (ft == FIELD_TYPE_STRUCT && field->element_type) {
        sb_append_char(sb, '\n');
        return write_fields_tagged(sb, field->element_type, field->is_pointer ? p + offset : p, depth + 1);
    }
    if (ft == FIELD_TYPE_ARRAY && field->element_type) {
        BlobPtr ptr = {};
        // Arrays without blob_array keep the zeroed ptr and are written with count 0.
        if (field->blob_array) memcpy(&ptr, p, sizeof ptr);
        u32 count = 0;
        if (ptr.size) {
            // The size is in bytes: 48 with a type_size of 12 gives 4 elements. A zero type_size
            // makes the remainder the whole size, so the assertion covers it before the division
            // below.
            u32 rem = ptr.type_size ? ptr.size % ptr.type_size : ptr.size;
            QV_ASSERTF(rem == 0, "BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %", ptr.size,
                       ptr.type_size, rem);
            count = ptr.size / ptr.type_size;
        }
        sb_append_char(sb, ' ');
        sb_append_u32(sb, count);
        // Relative to the field itself, never to the local copy.
        return write_elements(sb, field, count ? p + ptr.offset : nullptr, count, ptr.type_size, depth);
    }
    if (ft == FIELD_TYPE_FIXED_ARRAY && field->element_type) {
        u32 n = field->array_count;
        // The stored count precedes the elements. It can shorten the array but not extend it past
        // array_count: with 10 slots, a stored 3 writes 3 elements and a stored 99 writes 10.
        if (field->count_prefix) {
            u32 stored;
            memcpy(&stored, p, 4);
            if (stored < n) n = stored;
        }
        sb_append_char(sb, ' ');
        sb_append_u32(sb, n);
        // size covers the elements without the prefix, so 40 bytes over 10 slots gives a stride of
        // 4.
        u32 stride = field->array_count ? field->size / field->array_count : 0;
        return write_elements(sb, field, p + field->count_prefix, n, stride, depth);
    }
    sb_append_char(sb, ' ');
    i32 ok = qvtext_write_value(sb, field, p);
    sb_append_char(sb, '\n');
    return ok;
}

// ---- Selected fields ----

static u32 field_bytes(const FieldDesc* f) {
    // A fixed array's size leaves out its count prefix, which must be added for a change to the
    // count alone to touch the field.
    return f->type == FIELD_TYPE_FIXED_ARRAY ? f->count_prefix + f->size : f->size;
}

// root stays the outermost value through the recursion, because the ranges are offsets from it,
// while value moves to the nested struct. A field that no range touches writes nothing.
static i32 write_ranges_at(StringBuilder* sb, const TypeDesc* type, const u8* value, const u8* root, u32 depth,
                           const FieldRange* ranges, u32 count) {
    i32 tag = 0, ok = 1;
    for (u32 i = 0; i < type->field_count; i++) {
        const FieldDesc* f = &type->fields[i];
        if (f->transient) continue;
        const u8* at = value + f->offset;
        u64 start = (u64)(at - root), end = start + field_bytes(f);
        bool covered = false, touched = false;
        for (u32 r = 0; r < count; r++) {
            // The ends are summed in 64 bits so that offset plus size cannot wrap.
            u64 rs = ranges[r].offset, re = rs + ranges[r].size;
            if (rs < end && re > start) touched = true;
            // One range must contain the whole field to cover it. For a field at bytes 8 to 20 and
            // a range at 12 to 16, the field is touched but not covered: a struct held by value is
            // entered and just its touched members written, while another kind of field is written
            // whole.
            if (rs <= start && re >= end) covered = true;
        }
        if (covered || (touched && !(f->type == FIELD_TYPE_STRUCT && f->element_type && !f->is_pointer))) {
            ok &= qvtext_write_field(sb, f, at, depth, tag);
        } else if (touched) {
            indent(sb, depth);
            sb_append_cstr(sb, f->name);
            sb_append_char(sb, '\n');
            ok &= write_ranges_at(sb, f->element_type, at, root, depth + 1, ranges, count);
        }
        // The tag is updated even when the enum was not selected; otherwise a selected union after
        // it would be written under the wrong alternative.
        if (f->type == FIELD_TYPE_ENUM) tag = (i32)field_read_signed(at, f->size ? f->size : 4);
    }
    return ok;
}

i32 qvtext_write_ranges(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth, const FieldRange* ranges,
                        u32 count) {
    return write_ranges_at(sb, type, (const u8*)value, (const u8*)value, depth, ranges, count);
}

// ---- Whole texts ----

static void write_header_start(StringBuilder* sb, const TypeDesc* type, u32 version) {
    sb_append_cstr(sb, "type ");
    sb_append_cstr(sb, type->name);
    sb_append_cstr(sb, "\nversion ");
    sb_append_u32(sb, version);
    sb_append_char(sb, '\n');
}

// Writes exactly 16 lowercase digits, highest first, and no terminator, so it can overwrite digits
// in the middle of a text. qvtext_read_generated accepts this form.
static void put_hex16(char* out, u64 hash) {
    static const char digits[] = "0123456789abcdef";
    for (u32 i = 0; i < 16; i++) out[i] = digits[(hash >> (60 - 4 * i)) & 15];
}

i32 qvtext_write(StringBuilder* sb, const TypeDesc* type, const void* value, u32 version) {
    write_header_start(sb, type, version);
    sb_append_cstr(sb, "---\n");
    return qvtext_write_fields(sb, type, value, 0);
}

// Stamps the hash it is given without comparing it to the body. If the two differ,
// qvtext_was_edited reports the text as edited.
i32 qvtext_write_with_hash(StringBuilder* sb, const TypeDesc* type, const void* value, u32 version, u64 hash) {
    write_header_start(sb, type, version);
    char line[] = "generated 0000000000000000\n---\n";
    // "generated " is 10 characters long, so the digits start at index 10.
    put_hex16(line + 10, hash);
    sb_append_cstr(sb, line);
    return qvtext_write_fields(sb, type, value, 0);
}

i32 qvtext_write_generated(StringBuilder* sb, const TypeDesc* type, const void* value, u32 version) {
    write_header_start(sb, type, version);
    // The hash is known once the body is written, so zeros hold its place and are overwritten
    // afterwards. The place is kept as an offset, not a pointer, so it stays valid if the
    // builder's buffer moves while it grows.
    u64 digits_at = sb_len(sb) + 10;
    sb_append_cstr(sb, "generated 0000000000000000\n---\n");
    u64 body = sb_len(sb);
    i32 ok = qvtext_write_fields(sb, type, value, 0);
    // A fixed builder may have cut the text: the hash covers what it kept.
    if (digits_at + 16 > sb_len(sb)) return ok;
    u64 hash = fnv1a64_skip_cr(sb->data + body, (u32)(sb_len(sb) - body));
    put_hex16(sb->data + digits_at, hash);
    return ok;
}

// ---- Hashes ----

u64 fnv1a64_skip_cr(const char* data, u32 length) {
    u64 h = 0xcbf29ce484222325ull;
    for (u32 i = 0; i < length; i++) {
        if (data[i] == '\r') continue;
        // The cast to u8 matters where char is signed: a byte of 0x80 or above would otherwise be
        // sign-extended and flip the upper bits of the hash.
        h = (h ^ (u8)data[i]) * 0x100000001b3ull;
    }
    return h;
}

// The start of the line after the first line that is exactly "---" (a CR allowed before its LF).
i32 qvtext_body_offset(const char* text, u32 length, u32* out) {
    u32 p = 0;
    while (p < length) {
        u32 end = p;
        while (end < length && text[end] != '\n') end++;
        u32 len = end - p;
        if (len && text[end - 1] == '\r') len--;
        if (len == 3 && memcmp(text + p, "---", 3) == 0) {
            *out = end < length ? end + 1 : end;
            return 1;
        }
        p = end + 1;
    }
    return 0;
}

// Header lines are outside the hash, so changing the version or the stamp does not alter it.
i32 qvtext_body_hash(const char* text, u32 length, u64* out) {
    u32 body;
    if (!qvtext_body_offset(text, length, &body)) return 0;
    *out = fnv1a64_skip_cr(text + body, length - body);
    return 1;
}

i32 qvtext_read_generated(const char* text, u32 length, u64* out) {
    u32 body;
    if (!qvtext_body_offset(text, length, &body)) return 0;
    // The search stops at the body, so a body line that begins with "generated " is not taken for
    // the stamp.
    for (u32 p = 0; p < body;) {
        u32 end = p;
        while (end < body && text[end] != '\n') end++;
        // 26 is the 10-character prefix plus 16 digits. Longer lines pass too, which lets a CR
        // follow the digits.
        if (end - p >= 26 && memcmp(text + p, "generated ", 10) == 0) {
            u64 h = 0;
            for (u32 i = 0; i < 16; i++) {
                char c = text[p + 10 + i];
                u32 v = c >= '0' && c <= '9' ? (u32)(c - '0') : c >= 'a' && c <= 'f' ? (u32)(c - 'a' + 10) : 16;
                // One character that is not a lowercase hex digit ends the search with 0; later
                // lines are not tried.
                if (v == 16) return 0;
                h = h << 4 | v;
            }
            *out = h;
            return 1;
        }
        p = end + 1;
    }
    return 0;
}

// Returns 1 just when a stamp is present and differs from the hash of the current body. Text
// without a stamp or a separator counts as not edited, so 0 does not prove that the text was
// generated.
i32 qvtext_was_edited(const char* text, u32 length) {
    u64 stored, now;
    if (!qvtext_read_generated(text, length, &stored)) return 0;
    if (!qvtext_body_hash(text, length, &now)) return 0;
    return stored != now ? 1 : 0;
}
