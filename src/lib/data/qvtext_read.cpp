// qvtext_read.cpp: reading typed text: the header, field lines of nested structs, values, blob
// storage of strings, arrays and nested assets, and the range list of what was read.
#include <math.h>
#include <string.h>

#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "lib/data/qvtext.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

static const char k_line_blanks[] = " \t";

static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The next line without its LF and one CR before it; 0 at the end of the text.
static i32 cursor_take_line(QvtextCursor* c, String* line) {
    if (c->position >= c->length) return 0;
    u32 start = c->position, end = start;
    while (end < c->length && c->text[end] != '\n') end++;
    c->position = end < c->length ? end + 1 : end;
    c->line++;
    u32 len = end - start;
    if (len && c->text[start + len - 1] == '\r') len--;
    *line = String{c->text + start, len};
    return 1;
}

static bool line_is_blank(String line) {
    for (u32 i = 0; i < line.len; i++)
        if (!is_blank(line.value[i])) return false;
    return true;
}

static bool name_is(String name, const char* field_name) {
    u32 n = (u32)strlen(field_name);
    return n == name.len && memcmp(name.value, field_name, n) == 0;
}

// ---- Helpers of the interface ----

void string64_from_string(String text, String64Bytes* out) {
    u32 n = text.len < 63 ? text.len : 63;
    memset(out, 0, sizeof *out);
    memcpy(out->value, text.value, n);
    out->len = n;
}

i32 qvtext_next_token_string64(StringTokenizer* line, String64Bytes* out) {
    String token;
    if (!string_tokenize_next(line, &token)) return 0;
    string64_from_string(token, out);
    return 1;
}

i32 qvtext_next_string_token(StringTokenizer* line, String* out) {
    u32 p = line->position;
    while (p < line->text_len && (line->text[p] == ' ' || line->text[p] == '\t')) p++;
    line->position = p;
    if (p >= line->text_len) return 0;
    char q = line->text[p];
    if (q != '"' && q != '`') return string_tokenize_next(line, out);
    u32 start = p + 1, end = start;
    while (end < line->text_len && line->text[end] != q) end++;
    *out = String{line->text + start, end - start};
    line->position = end < line->text_len ? end + 1 : end;
    return 1;
}

u32 union_alternative_index(const UnionDesc* desc, i32 tag, u32 field_size) {
    if (tag >= 0 && (u32)tag < desc->alt_count) return (u32)tag;
    for (u32 a = 0; a < desc->alt_count; a++)
        if (desc->alts[a].size == field_size && desc->alts[a].type != FIELD_TYPE_OPAQUE) return a;
    return 0;
}

i32 qvtext_read_type_name(const char* text, u32 length, String64Bytes* out) {
    QvtextCursor c = {text, length, 0, 0};
    String line;
    while (cursor_take_line(&c, &line)) {
        if (line_is_blank(line)) continue;
        StringTokenizer t;
        string_tokenizer_init(&t, line, k_line_blanks);
        String first, second;
        if (!string_tokenize_next(&t, &first) || !name_is(first, "type")) return 0;
        if (!string_tokenize_next(&t, &second)) return 0;
        string64_from_string(second, out);
        return 1;
    }
    return 0;
}

// ---- Values ----

// Adds one decimal digit to *v; false when the number passes u64.
static bool digit_add(u64* v, char digit) {
    u64 d = (u64)(digit - '0');
    if (*v > (UINT64_MAX - d) / 10) return false;
    *v = *v * 10 + d;
    return true;
}

// The largest magnitude a field of size bytes holds, unsigned or (signed) positive; sizes other
// than 1, 2, 4 and 8 are stored in 4 bytes.
static u64 int_max(u32 size, bool is_signed) {
    u32 bits = size == 1 || size == 2 || size == 8 ? 8 * size : 32;
    u64 max = bits == 64 ? UINT64_MAX : (1ull << bits) - 1;
    return is_signed ? max >> 1 : max;
}

// A minus sign before a digit: a number below zero, which no unsigned field holds.
static bool is_negative_number(String token) {
    return token.len > 1 && token.value[0] == '-' && is_digit(token.value[1]);
}

// Unsigned digits stored in size bytes; 0 when the token does not begin with one, -1 (the field
// unchanged) for a number past the field's range, a negative one included.
static i32 read_unsigned(String token, u32 size, void* dst) {
    if (is_negative_number(token)) return -1;
    if (!token.len || !is_digit(token.value[0])) return 0;
    u64 v = 0;
    for (u32 i = 0; i < token.len && is_digit(token.value[i]); i++)
        if (!digit_add(&v, token.value[i])) return -1;
    if (v > int_max(size, false)) return -1;
    field_write_int(dst, size, v);
    return 1;
}

// Signed digits stored in size bytes, at most positive_max above zero; 0 and -1 as read_unsigned.
static i32 read_signed(String token, u32 size, u64 positive_max, void* dst) {
    u32 i = 0;
    bool negative = token.len && token.value[0] == '-';
    if (token.len && (token.value[0] == '-' || token.value[0] == '+')) i++;
    if (i >= token.len || !is_digit(token.value[i])) return 0;
    u64 v = 0;
    for (; i < token.len && is_digit(token.value[i]); i++)
        if (!digit_add(&v, token.value[i])) return -1;
    if (v > (negative ? int_max(size, true) + 1 : positive_max)) return -1;
    field_write_int(dst, size, negative ? 0 - v : v);
    return 1;
}

// Every digit of the token in order, other bytes skipped; a leading sign when signed. -1 (the
// field unchanged) for a number past the range of u64 (a negative one included), or of i64 when
// signed.
static i32 read_digits64(String token, bool is_signed, void* dst) {
    if (!is_signed && is_negative_number(token)) return -1;
    u32 i = 0;
    bool negative = false;
    if (is_signed && token.len && (token.value[0] == '-' || token.value[0] == '+')) negative = token.value[i++] == '-';
    u64 v = 0;
    for (; i < token.len; i++)
        if (is_digit(token.value[i]) && !digit_add(&v, token.value[i])) return -1;
    if (is_signed && v > int_max(8, true) + negative) return -1;
    if (negative) v = 0 - v;
    memcpy(dst, &v, 8);
    return 1;
}

// "0x" hexadecimal digits, an optional '.' and more of them, 'p' and a signed decimal power of two
// (p points past the sign, end at the token's end): the writer's exact form of the doubles no
// decimal text reaches. Letters in either case, as C's "%a" and "%A" print them.
static f64 parse_hex(const char* p, const char* end) {
    u64 m = 0;
    i32 shift = 0;
    bool fraction = false;
    for (p += 2; p < end; p++) {
        char lower = *p >= 'A' && *p <= 'F' ? (char)(*p - 'A' + 'a') : *p;
        u32 v = is_digit(*p) ? (u32)(*p - '0') : lower >= 'a' && lower <= 'f' ? (u32)(lower - 'a' + 10) : 16;
        if (*p == '.' && !fraction) {
            fraction = true;
            continue;
        }
        if (v == 16) break;
        if (m >> 56) {
            shift += fraction ? 0 : 4;  // past 60 bits: further digits only scale the integer part
            continue;
        }
        m = m << 4 | v;
        shift -= fraction ? 4 : 0;
    }
    if (p < end && (*p == 'p' || *p == 'P')) {
        p++;
        bool negative = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+')) p++;
        i32 e = 0;
        for (; p < end && is_digit(*p); p++)
            if (e < 100000) e = e * 10 + (*p - '0');
        shift += negative ? -e : e;
    }
    return ldexp((f64)m, shift);
}

// A number, or one of the words the writer gives values without digits ("inf", "-inf", "nan"): 1.
// 0 for any other token (the field keeps its value). -1, with the token in *refused, for a number
// beyond the range of the field (f32 when `single`): digits never stand for an infinity.
static i32 read_float(String token, bool single, f64* out, String* refused) {
    if (name_is(token, "inf") || name_is(token, "-inf")) {
        *out = token.value[0] == '-' ? -__builtin_inf() : __builtin_inf();
        return 1;
    }
    if (name_is(token, "nan")) {
        *out = __builtin_nan("");
        return 1;
    }
    const char* p = token.value;
    const char* end = token.value + token.len;
    if (p < end && (*p == '-' || *p == '+')) p++;
    if (p == end || (!is_digit(*p) && *p != '.')) return 0;
    bool hex = end - p > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    f64 v = hex ? (token.value[0] == '-' ? -parse_hex(p, end) : parse_hex(p, end)) : parse_f64(token.value, token.len);
    f64 stored = single ? (f64)(f32)v : v;
    if (stored - stored != 0) {
        *refused = token;
        return -1;
    }
    *out = v;
    return 1;
}

static i32 read_floats(StringTokenizer* line, u32 count, f32* dst, String* refused) {
    for (u32 i = 0; i < count; i++) {
        String token;
        if (!string_tokenize_next(line, &token)) return 1;
        f64 v;
        i32 r = read_float(token, true, &v, refused);
        if (r < 0) return r;
        if (r == 0) continue;
        f32 f = (f32)v;
        memcpy(dst + i, &f, 4);
    }
    return 1;
}

// An integer reader's result as a value's: a number past the field's range is refused (-1, the
// token in *refused), never wrapped into the field; any other token leaves the field as it is.
static i32 integer_read(i32 read, String token, String* refused) {
    if (read >= 0) return 1;
    *refused = token;
    return -1;
}

// A reference inside a union may sit at a 4-aligned offset: its words are written one by one.
static void write_asset_type(u8* ref, u32 type_size, u32 typehash) {
    memcpy(ref + offsetof(BlobAssetRef, type_size), &type_size, 4);
    memcpy(ref + offsetof(BlobAssetRef, typehash), &typehash, 4);
}

// The type of an asset reference: a type name (only "u8" without an element type), or the type
// size and hash as decimals. -1, with the token in *refused, for a size or hash past 32 bits.
static i32 read_asset_type(StringTokenizer* line, const FieldDesc* field, u8* ref, String* refused) {
    String token;
    if (!string_tokenize_next(line, &token)) return 1;
    char c = token.value[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
        if (field->element_type)
            write_asset_type(ref, field->element_type->size, blob_type_hash(field->element_type->name));
        else if (name_is(token, "u8"))
            write_asset_type(ref, 1, blob_type_hash("u8"));
        return 1;
    }
    u32 size = 0, hash = 0;
    memcpy(&size, ref + offsetof(BlobAssetRef, type_size), 4);
    memcpy(&hash, ref + offsetof(BlobAssetRef, typehash), 4);
    if (integer_read(read_unsigned(token, 4, &size), token, refused) < 0) return -1;
    if (string_tokenize_next(line, &token) && integer_read(read_unsigned(token, 4, &hash), token, refused) < 0)
        return -1;
    write_asset_type(ref, size, hash);
    return 1;
}

// qvtext_parse_value, with the token of a number beyond its field's range in *refused.
static i32 parse_value(StringTokenizer* line, const FieldDesc* field, void* dst, BlobBuilder* builder,
                       String* refused) {
    u32 ft = field->type;
    String token;
    switch (ft) {
        case FIELD_TYPE_STRING: {
            if (!qvtext_next_string_token(line, &token)) return 0;
            // Only the blob form can hold text read here; other string forms stay as they are.
            if (builder && !field->is_pointer && field->size == sizeof(StringBlob))
                blob_builder_string(builder, (StringBlob*)dst, token.value, token.len);
            return 1;
        }
        case FIELD_TYPE_FIXED_STRING: {
            if (!qvtext_next_string_token(line, &token)) return 0;
            u32 room = field->size >= 5 ? field->size - 5 : 0;
            u32 n = token.len < room ? token.len : room;
            if (field->size >= 5) {
                memcpy(dst, &n, 4);
                memcpy((u8*)dst + 4, token.value, n);
                ((u8*)dst)[4 + n] = 0;
            } else if (field->size >= 4) {
                memset(dst, 0, 4);
            }
            return 1;
        }
        case FIELD_TYPE_ASSET_REF: {
            if (!qvtext_next_string_token(line, &token)) return 0;
            if (builder) blob_builder_string(builder, (StringBlob*)dst, token.value, token.len);
            return read_asset_type(line, field, (u8*)dst, refused);
        }
        case FIELD_TYPE_VEC2:
        case FIELD_TYPE_VEC3:
        case FIELD_TYPE_VEC4:
            return read_floats(line, ft - FIELD_TYPE_VEC2 + 2, (f32*)dst, refused);
        case FIELD_TYPE_MAT4:
        case FIELD_TYPE_ARRAY:
        case FIELD_TYPE_FIXED_ARRAY:
        case FIELD_TYPE_STRUCT:
            return 0;
        default:
            if (ft >= FIELD_TYPE_BLOB_HEADER && ft != FIELD_TYPE_ENTITY) return 0;
            break;
    }
    if (!string_tokenize_next(line, &token)) return 0;
    switch (ft) {
        case FIELD_TYPE_U8:
        case FIELD_TYPE_U16:
        case FIELD_TYPE_U32:
            return integer_read(read_unsigned(token, field_type_scalar_size(ft), dst), token, refused);
        case FIELD_TYPE_I8:
        case FIELD_TYPE_I16:
        case FIELD_TYPE_I32: {
            u32 size = field_type_scalar_size(ft);
            return integer_read(read_signed(token, size, int_max(size, true), dst), token, refused);
        }
        case FIELD_TYPE_U64:
        case FIELD_TYPE_ENTITY:
            return integer_read(read_digits64(token, false, dst), token, refused);
        case FIELD_TYPE_I64:
            return integer_read(read_digits64(token, true, dst), token, refused);
        case FIELD_TYPE_F32:
        case FIELD_TYPE_F64: {
            f64 v;
            i32 r = read_float(token, ft == FIELD_TYPE_F32, &v, refused);
            if (r <= 0) return r < 0 ? r : 1;
            if (ft == FIELD_TYPE_F32) {
                f32 f = (f32)v;
                memcpy(dst, &f, 4);
            } else {
                memcpy(dst, &v, 8);
            }
            return 1;
        }
        case FIELD_TYPE_B32: {
            u32 v = name_is(token, "true") ? 1u : 0u;
            memcpy(dst, &v, 4);
            return 1;
        }
        case FIELD_TYPE_ENUM: {
            u32 size = field->size ? field->size : 4;
            const EnumDesc* e = field->enum_desc;
            for (u32 i = 0; e && i < e->value_count; i++) {
                if (name_is(token, e->values[i].name)) {
                    field_write_int(dst, size, (u64)e->values[i].value);
                    return 1;
                }
            }
            // A number of the enum's size, read as signed or unsigned.
            return integer_read(read_signed(token, size, int_max(size, false), dst), token, refused);
        }
        default:
            return 0;
    }
}

i32 qvtext_parse_value(StringTokenizer* line, const FieldDesc* field, void* dst, BlobBuilder* builder) {
    String refused;
    return parse_value(line, field, dst, builder, &refused);
}

// ---- Structs ----

struct ReadCtx {
    QvtextCursor* cursor;
    BlobBuilder* builder;
    i32* error;
    u32 depth;
    u64 elements;  // growable-array elements declared so far: at most the text's length
};

static void read_failed(ReadCtx* c) {
    if (c->error) *c->error = 1;
}

static void number_refused(ReadCtx* c, String number, const char* name) {
    QV_LOG_ERROR("lib", "qvtext: line %: '%' is beyond the range of '%'", c->cursor->line, number, name);
    read_failed(c);
}

// One value by qvtext_parse_value's rules, named `name` in the message when its number is refused.
static i32 read_value(ReadCtx* c, StringTokenizer* line, const FieldDesc* f, void* dst, const char* name) {
    String refused = {};
    i32 r = parse_value(line, f, dst, c->builder, &refused);
    if (r < 0) number_refused(c, refused, name);
    return r;
}

static void range_record(const QvtextScope* scope, const void* at, u32 size) {
    FieldRangeList* list = scope ? scope->ranges : nullptr;
    if (!list || !list->base || (const u8*)at < list->base) return;
    u64 offset = (u64)((const u8*)at - list->base);
    if (offset > 0xFFFFFFFFull) return;
    if (list->count == list->capacity) {
        u32 grown = list->capacity ? list->capacity * 2 : 8;
        if (list->max_capacity && grown > list->max_capacity) grown = list->max_capacity;
        if (grown <= list->capacity || !list->allocator) return;  // full: the range is dropped
        void* items = list->allocator->realloc(list->allocator->user, list->items, (u64)grown * sizeof(FieldRange), 1);
        if (!items) return;
        list->items = (FieldRange*)items;
        list->capacity = grown;
    }
    list->items[list->count++] = FieldRange{(u32)offset, size};
}

// Whether the name is a plain field name of the type.
static bool type_has_name(const TypeDesc* type, String name) {
    for (u32 i = 0; type && i < type->field_count; i++)
        if (type->fields[i].name && name_is(name, type->fields[i].name)) return true;
    return false;
}

// The name of a field or of one of its union's alternatives.
static i32 field_matches(const FieldDesc* f, String name) {
    if (f->type == FIELD_TYPE_UNION) {
        const UnionDesc* u = f->union_desc;
        for (u32 a = 0; u && a < u->alt_count; a++)
            if (name_is(name, u->alts[a].name)) return (i32)a;
        return -1;
    }
    return f->name && name_is(name, f->name) ? 0 : -1;
}

static u32 read_fields(ReadCtx* c, const TypeDesc* type, u8* value, const QvtextScope* parent, i32 stop_after_last);

// A nested struct at dst. Elements and pointer targets lie outside the root value: their scope
// records no ranges but keeps the chain of enclosing names.
static u32 read_nested(ReadCtx* c, const TypeDesc* type, u8* dst, const QvtextScope* scope, bool inside_root,
                       i32 stop_after_last) {
    if (c->depth >= QV_QVTEXT_MAX_DEPTH) {
        QV_LOG_ERROR("lib", "qvtext: line %: structs nested deeper than % levels", c->cursor->line,
                     QV_QVTEXT_MAX_DEPTH);
        read_failed(c);
        return 0;
    }
    QvtextScope outside = {scope, nullptr, nullptr};
    c->depth++;
    u32 n = read_fields(c, type, dst, inside_root ? scope : &outside, stop_after_last);
    c->depth--;
    return n;
}

static u32 element_typehash(const FieldDesc* f) {
    return f->element_field_type == FIELD_TYPE_ASSET_REF ? blob_type_hash("BlobAssetRef")
                                                         : blob_type_hash(f->element_type->name);
}

u32 field_type_of_primitive(const TypeDesc* type) {
    static const char* const names[] = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64", "b32"};
    for (u32 i = 0; i < 11; i++)
        if (type && type->name && strcmp(type->name, names[i]) == 0) return i;
    return FIELD_TYPE_U8;
}

// The field type of scalar elements; opaque ones take it from the element type's name.
static u32 element_scalar_type(const FieldDesc* f) {
    return f->element_field_type != FIELD_TYPE_OPAQUE ? f->element_field_type
                                                      : field_type_of_primitive(f->element_type);
}

// count elements at items, stride bytes apart (0: each over the last), in the form the element
// type calls for. Returns the lines taken after the array's own line.
static u32 read_elements(ReadCtx* c, const FieldDesc* f, u8* items, u32 count, u32 element_size, u32 stride,
                         StringTokenizer* line, const QvtextScope* scope) {
    const TypeDesc* et = f->element_type;
    u32 taken = 0;
    if (f->element_field_type != FIELD_TYPE_STRING && f->element_field_type != FIELD_TYPE_ASSET_REF &&
        et->field_count > 0) {
        for (u32 e = 0; e < count; e++)
            taken += read_nested(c, et, items + (u64)e * stride, scope, false, e + 1 < count);
        return taken;
    }
    FieldDesc ef = {};
    ef.name = f->name;
    ef.size = element_size;
    ef.element_type = et;
    if (f->element_field_type == FIELD_TYPE_ASSET_REF) {
        ef.type = FIELD_TYPE_ASSET_REF;
        ef.element_type = nullptr;  // the type is named on each line
        for (u32 e = 0; e < count;) {
            u32 saved_position = c->cursor->position, saved_line = c->cursor->line;
            String text;
            if (!cursor_take_line(c->cursor, &text)) break;
            if (line_is_blank(text)) {  // a separating line, with any blanks an editor left on it
                taken++;
                continue;
            }
            StringTokenizer t;
            string_tokenizer_init(&t, text, k_line_blanks);
            // The writer quotes every path: a plain first word that names a field of an enclosing
            // struct ends a list shorter than its count, as it ends a list of struct elements.
            StringTokenizer probe = t;
            String first;
            bool enclosing = false;
            if (string_tokenize_next(&probe, &first) && first.value[0] != '"' && first.value[0] != '`')
                for (const QvtextScope* s = scope; s && !enclosing; s = s->parent)
                    enclosing = type_has_name(s->type, first);
            if (enclosing) {
                c->cursor->position = saved_position;
                c->cursor->line = saved_line;
                break;
            }
            taken++;
            read_value(c, &t, &ef, items + (u64)e * stride, f->name);
            e++;
        }
        return taken;
    }
    ef.type = f->element_field_type == FIELD_TYPE_STRING ? (u32)FIELD_TYPE_STRING : element_scalar_type(f);
    for (u32 e = 0; e < count; e++)
        if (read_value(c, line, &ef, items + (u64)e * stride, f->name) <= 0) break;
    return taken;
}

// An array's count: 0 when none is given, and for one past 32 bits, which is refused.
static u32 read_count(ReadCtx* c, const FieldDesc* f, StringTokenizer* line) {
    String token;
    u32 n = 0;
    if (string_tokenize_next(line, &token) && read_unsigned(token, 4, &n) < 0) number_refused(c, token, f->name);
    return n;
}

// Every element the writer writes takes at least one byte of its own after its array's count, so a
// count above the bytes left, or counts that together pass the text's length, are not the
// writer's: refused before the elements are laid out (a few bytes could otherwise claim gigabytes).
static bool count_is_backed(ReadCtx* c, const FieldDesc* f, u32 count, const StringTokenizer* line) {
    const QvtextCursor* cur = c->cursor;
    u64 after = cur->length - (u64)(line->text + line->position - cur->text);
    c->elements += count;
    if (count <= after && c->elements <= cur->length) return true;
    QV_LOG_ERROR("lib", "qvtext: line %: '%' declares % elements, more than the text after it holds", cur->line,
                 f->name, count);
    read_failed(c);
    return false;
}

static u32 read_growable_array(ReadCtx* c, const FieldDesc* f, u8* at, StringTokenizer* line,
                               const QvtextScope* scope) {
    u32 count = read_count(c, f, line);
    if (count == 0 || !f->blob_array || !count_is_backed(c, f, count, line)) return 0;
    const TypeDesc* et = f->element_type;
    bool refs = f->element_field_type == FIELD_TYPE_ASSET_REF;
    u32 size = refs ? (u32)sizeof(BlobAssetRef) : et->size;
    u32 align = refs ? 8u : (et->align ? et->align : 1u);
    if (size == 0) return 0;
    if (!c->builder) {
        // Nothing to build into: the elements are read into one scratch element and dropped, so
        // their lines are not taken for the fields after the array; the field stays empty.
        TempScope temp = temp_scope_begin(temp_arena_get(nullptr));
        u8* scratch = (u8*)arena_push(temp.arena, size, align, 1);
        u32 n = read_elements(c, f, scratch, count, size, 0, line, scope);
        temp_scope_end(temp);
        return n;
    }
    u8* items = (u8*)blob_builder_alloc_array(c->builder, (BlobPtr*)at, size, align, element_typehash(f), count);
    return read_elements(c, f, items, count, size, size, line, scope);
}

static u32 read_fixed_array(ReadCtx* c, const FieldDesc* f, u8* at, StringTokenizer* line, const QvtextScope* scope) {
    u32 count = read_count(c, f, line);
    if (f->array_count == 0) return 0;
    u32 n = count < f->array_count ? count : f->array_count;
    u32 element_size = f->size / f->array_count;
    if (f->count_prefix) memcpy(at, &n, 4);
    if (element_size == 0) return 0;
    // String elements need the builder for their text; without one they are left out.
    return read_elements(c, f, at + f->count_prefix, n, element_size, element_size, line, scope);
}

// The pointer's target as a nested blob asset of the element type.
static u32 read_pointer(ReadCtx* c, const FieldDesc* f, u8* at, const QvtextScope* scope) {
    const TypeDesc* et = f->element_type;
    if (!c->builder) {
        // Nothing to build into: the lines are read into scratch and dropped; the field stays null.
        TempScope temp = temp_scope_begin(temp_arena_get(nullptr));
        u8* scratch = (u8*)arena_push(temp.arena, et->size ? et->size : 1, et->align ? et->align : 1, 1);
        u32 n = read_nested(c, et, scratch, scope, false, 0);
        temp_scope_end(temp);
        return n;
    }
    u32 target = 0;
    u8* dst = (u8*)blob_builder_alloc_at(c->builder, et->size ? et->size : 1, et->align ? et->align : 1, &target);
    blob_builder_add_fixup(c->builder, (i32*)at, target);
    range_record(scope, at, f->size);
    u32 n = read_nested(c, et, dst, scope, false, 0);
    if (et->field_count && et->fields[0].type == FIELD_TYPE_BLOB_HEADER && et->fields[0].offset == 0 &&
        et->size >= sizeof(BlobAssetHeader)) {
        BlobAssetHeader* h = (BlobAssetHeader*)dst;
        h->magic = QV_BLOB_ASSET_MAGIC;
        h->version = QV_BLOB_ASSET_VERSION;
        h->asset_type_hash = blob_type_hash(et->name);
        h->asset_size = c->builder->size - target;
    }
    return n;
}

// The enum field that selects the alternative of the union at index k: the last one before it.
static i32 union_tag_index(const TypeDesc* type, u32 k) {
    for (u32 i = k; i-- > 0;)
        if (type->fields[i].type == FIELD_TYPE_ENUM) return (i32)i;
    return -1;
}

// Reads one alternative; the tag must select it, and is set from it when the text gave none.
static u32 read_union(ReadCtx* c, const TypeDesc* type, u32 k, u32 alt, u8* value, StringTokenizer* line,
                      const QvtextScope* scope, i32 tag_read) {
    const FieldDesc* f = &type->fields[k];
    const UnionAlt* a = &f->union_desc->alts[alt];
    u8* at = value + f->offset;
    i32 tag_at = union_tag_index(type, k);
    if (tag_at >= 0) {
        const FieldDesc* tf = &type->fields[tag_at];
        u32 tag_size = tf->size ? tf->size : 4;
        if (tag_read == tag_at) {
            i32 tag = (i32)field_read_signed(value + tf->offset, tag_size);
            u32 selected = union_alternative_index(f->union_desc, tag, f->size);
            if (selected != alt) {
                QV_LOG_ERROR("lib",
                             "qvtext: line %: '%' in struct '%' is not the alternative its tag '%' selects ('%')",
                             c->cursor->line, a->name, type->name, tf->name, f->union_desc->alts[selected].name);
                read_failed(c);
                return 0;
            }
        } else {
            field_write_int(value + tf->offset, tag_size, alt);
        }
    }
    u32 taken = 0;
    if (a->type == FIELD_TYPE_STRUCT && a->element_type) {
        taken = read_nested(c, a->element_type, at, scope, true, 0);
    } else {
        FieldDesc af = {};
        af.name = a->name;
        af.type = a->type;
        af.size = a->size;
        af.element_type = a->element_type;
        read_value(c, line, &af, at, a->name);
    }
    range_record(scope, at, f->size);
    return taken;
}

// Fields the writer leaves out of the text: transient ones, kinds without a text form, empty asset
// references and null nested assets.
static bool writer_may_omit(const FieldDesc* f) {
    u32 ft = f->type;
    return f->transient || ft == FIELD_TYPE_BLOB_HEADER || ft == FIELD_TYPE_HANDLE || ft == FIELD_TYPE_OPAQUE ||
           ft == FIELD_TYPE_ASSET_REF || (ft == FIELD_TYPE_STRUCT && f->is_pointer);
}

static u32 read_fields(ReadCtx* c, const TypeDesc* type, u8* value, const QvtextScope* parent, i32 stop_after_last) {
    memset(value, 0, type->size);
    QvtextScope scope = {parent, type, parent ? parent->ranges : nullptr};
    QvtextCursor* cur = c->cursor;
    u32 i = 0, count = 0;
    i32 last_enum_read = -1;
    for (;;) {
        u32 saved_position = cur->position, saved_line = cur->line;
        String text;
        if (!cursor_take_line(cur, &text)) return count;
        if (line_is_blank(text)) {
            count++;
            continue;
        }
        StringTokenizer line;
        string_tokenizer_init(&line, text, k_line_blanks);
        String name;
        string_tokenize_next(&line, &name);
        u32 k = i;
        i32 alt = -1;
        for (; k < type->field_count; k++) {
            u32 ft = type->fields[k].type;
            if (ft == FIELD_TYPE_BLOB_HEADER || ft == FIELD_TYPE_HANDLE || ft == FIELD_TYPE_OPAQUE) continue;
            if ((alt = field_matches(&type->fields[k], name)) >= 0) break;
        }
        if (k == type->field_count) {
            bool known = false;
            for (u32 j = 0; j < type->field_count && !known; j++) known = field_matches(&type->fields[j], name) >= 0;
            // An array element with more to follow whose remaining fields the writer may have left
            // out: a field it already passed begins the next element.
            bool rest_omitted = stop_after_last && known;
            for (u32 j = i; j < type->field_count && rest_omitted; j++) rest_omitted = writer_may_omit(&type->fields[j]);
            bool enclosing = rest_omitted;
            for (const QvtextScope* s = parent; s && !enclosing; s = s->parent)
                enclosing = type_has_name(s->type, name);
            if (!enclosing) {
                if (known) {
                    QV_LOG_ERROR("lib",
                                 "qvtext: field '%' in struct '%' is out of declaration order — .qvt field order must "
                                 "match the struct definition (fields may be omitted, but present fields must stay in "
                                 "declared order).",
                                 name, type->name);
                    read_failed(c);
                }
            }
            cur->position = saved_position;
            cur->line = saved_line;
            return count;
        }
        const FieldDesc* f = &type->fields[k];
        u8* at = value + f->offset;
        u32 taken = 1;
        if (f->type == FIELD_TYPE_UNION) {
            taken += read_union(c, type, k, (u32)alt, value, &line, &scope, last_enum_read);
        } else if (f->type == FIELD_TYPE_STRUCT && f->element_type) {
            if (!f->is_pointer)
                taken += read_nested(c, f->element_type, at, &scope, true, 0);
            else
                taken += read_pointer(c, f, at, &scope);
        } else if (f->type == FIELD_TYPE_ARRAY && f->element_type) {
            range_record(&scope, at, f->size);
            taken += read_growable_array(c, f, at, &line, &scope);
        } else if (f->type == FIELD_TYPE_FIXED_ARRAY && f->element_type) {
            range_record(&scope, at, f->count_prefix + f->size);
            taken += read_fixed_array(c, f, at, &line, &scope);
        } else {
            read_value(c, &line, f, at, f->name);
            range_record(&scope, at, f->size);
            if (f->type == FIELD_TYPE_ENUM) last_enum_read = (i32)k;
        }
        count += taken;
        i = k + 1;
        if (c->error && *c->error) return count;
        if (stop_after_last && k + 1 == type->field_count) return count;
    }
}

u32 qvtext_parse_fields(QvtextCursor* cursor, const TypeDesc* type, void* value, const QvtextScope* parent,
                        BlobBuilder* builder, i32 stop_after_last, i32* error) {
    ReadCtx c = {cursor, builder, error, 0, 0};
    return read_fields(&c, type, (u8*)value, parent, stop_after_last);
}

u32 qvtext_parse_body(QvtextCursor* cursor, const TypeDesc* type, void* value, BlobBuilder* builder,
                      FieldRangeList* ranges, i32* error) {
    ranges->base = (u8*)value;
    QvtextScope root = {nullptr, nullptr, ranges};
    ReadCtx c = {cursor, builder, error, 0, 0};
    return read_fields(&c, type, (u8*)value, &root, 0);
}

i32 qvtext_parse(String text, const TypeDesc* type, void* value, u32* version, BlobBuilder* builder) {
    memset(value, 0, type->size);
    if (version) *version = 0;
    QvtextCursor c = {text.value, text.len, 0, 0};
    String line;
    while (cursor_take_line(&c, &line)) {
        if (line_is_blank(line)) continue;
        if (line.len >= 3 && memcmp(line.value, "---", 3) == 0) {
            i32 error = 0;
            qvtext_parse_fields(&c, type, value, nullptr, builder, 0, &error);
            return error ? 0 : 1;
        }
        StringTokenizer t;
        string_tokenizer_init(&t, line, k_line_blanks);
        String first, second;
        if (version && string_tokenize_next(&t, &first) && name_is(first, "version") &&
            string_tokenize_next(&t, &second))
            read_unsigned(second, 4, version);
    }
    return 0;
}
