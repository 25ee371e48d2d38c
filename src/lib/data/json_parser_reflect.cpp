// Reflection-driven JSON parsing: objects into records described by TypeDesc, in plain memory or
// laid out as a blob asset.
#include <string.h>

#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "lib/data/json_parser.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "lib/type_desc.h"
#include "os/os_log.h"

// Walks the text once, apart from lists counted ahead, and writes each value straight into its
// field's bytes. parse_object offers a key to the fields through parse_field, which hands the
// value to parse_value, parse_fixed_array or parse_pointer; these come back to parse_object for
// nested records. One ParseCtx goes down the whole recursion: its reader holds the position and
// allocates keys and scratch, its alloc supplies lasting memory, and its builder selects blob
// layout. A 0 unwinds to the entry point and leaves the record partly filled. Union tags are
// settled last, at the closing brace.
struct ParseCtx {
    JsonReader* r;
    Allocator* alloc;
    BlobBuilder* b;  // null in plain mode
};

// Declared ahead because the array, pointer and field parsers call back into these two. depth
// counts the records open around a value: it rises by one on each step into a nested object, and a
// list of scalars does not raise it.
static i32 parse_object(ParseCtx* c, const TypeDesc* type, u8* dst, u32 depth);
static i32 parse_value(ParseCtx* c, u32 ft, u32 size, const TypeDesc* et, const EnumDesc* ed, u8* dst, u32 depth);

// Memory that outlives the parse, asked for zeroed, which is what leaves a field without a key at
// zero. A size of 0 becomes 1 byte, so a null result can only mean refusal.
static void* take(Allocator* a, u64 size) {
    return a->alloc(a->user, size ? size : 1, 16, 1);
}

// ---- Numbers ----

// The double in [lo, hi) as an integer; refuses NaN, infinities and values outside the range, whose
// conversion C++ leaves undefined.
static i32 checked_int(f64 d, f64 lo, f64 hi, i64* out) {
    // Written as a negated test because comparisons with NaN are false, so NaN lands here too. hi
    // is excluded since 2^63 is exact as a double yet one too large for an i64.
    if (!(d >= lo && d < hi)) return 0;
    *out = (i64)d;
    return 1;
}

static i32 store_number(u32 ft, f64 d, u8* dst) {
    const f64 two31 = 2147483648.0, two63 = 9223372036854775808.0;
    i64 v = 0;
    switch (ft) {
        case FIELD_TYPE_U8:
        case FIELD_TYPE_I8:
            if (!checked_int(d, -two31, two31, &v)) return 0;
            field_write_int(dst, 1, (u64)v);  // low 8 bits: 300 stores 44
            return 1;
        case FIELD_TYPE_U16:
        case FIELD_TYPE_I16:
            // The check guards the conversion, not the 16-bit range: 70000 passes and stores 70000
            // - 65536 = 4464.
            if (!checked_int(d, -two31, two31, &v)) return 0;
            field_write_int(dst, 2, (u64)v);
            return 1;
        case FIELD_TYPE_U32:
            // The 64-bit limits are needed here because the 31-bit ones used for I32 would refuse
            // 2147483648 and above, the upper half of a u32.
            if (!checked_int(d, -two63, two63, &v)) return 0;
            field_write_int(dst, 4, (u64)v);  // 4294967295 and -1 both store 0xFFFFFFFF
            return 1;
        case FIELD_TYPE_I32:
            if (!checked_int(d, -two31, two31, &v)) return 0;
            field_write_int(dst, 4, (u64)v);
            return 1;
        case FIELD_TYPE_I64:
            // The value has already been through a double, which holds integers exactly only up to
            // 2^53: 9007199254740993 has no double of its own and arrives as a neighbour.
            if (!checked_int(d, -two63, two63, &v)) return 0;
            field_write_int(dst, 8, (u64)v);
            return 1;
        case FIELD_TYPE_U64: {
            u64 u;
            // The upper half of the u64 range does not fit the i64 step, so 2^63 is taken off
            // before the conversion and added back after it. 2^63 + 2048 becomes 2048, then 2^63 +
            // 2048 again; the subtraction is exact at this magnitude.
            if (d >= two63 && d < 2 * two63) {
                u = (u64)(i64)(d - two63) + (1ull << 63);
            } else {
                // Negative values are let through and wrap: -1 stores 64 set bits.
                if (!checked_int(d, -two63, two63, &v)) return 0;
                u = (u64)v;
            }
            field_write_int(dst, 8, u);
            return 1;
        }
        case FIELD_TYPE_F32: {
            // Beyond this magnitude the conversion gives an infinity (or is undefined).
            if (!(d > -3.4028235677973366e38 && d < 3.4028235677973366e38)) return 0;
            // Rounds to the nearest f32. The limit above lies halfway between the largest f32 and
            // 2^128, so a double slightly over the largest f32 still rounds down to it instead of
            // failing.
            f32 f = (f32)d;
            memcpy(dst, &f, 4);
            return 1;
        }
        default:
            // d - d is 0 for a finite d and NaN for an infinity or NaN, and NaN differs from 0.
            // Callers send only F64 to this branch.
            if (d - d != 0) return 0;  // an exponent beyond the range gave an infinity
            memcpy(dst, &d, 8);
            return 1;  // f64
    }
}

// Indexed by the field type itself, so the names must stay in the order of the FIELD_TYPE values.
// The result is used only in log lines; a type past the table reads "number".
static const char* scalar_name(u32 ft) {
    static const char* const k_names[] = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64"};
    return ft < QV_ARRAY_COUNT(k_names) ? k_names[ft] : "number";
}

// One number into a field of type ft; a text without a digit or a value the type cannot hold fails
// the parse with its line.
static i32 parse_number(JsonReader* r, u32 ft, u8* dst) {
    // Without a digit json_reader_number takes only blanks and a minus sign and gives 0.0: that is
    // no value, not a zero.
    u32 start = r->pos;
    f64 d = json_reader_number(r);
    bool digit = false;
    // Looks only at the bytes the reader consumed. For "-x" that is the minus sign alone, so the
    // parse fails; for "0" a digit is found and the zero counts as a value.
    for (u32 i = start; i < r->pos && !digit; i++) digit = r->text[i] >= '0' && r->text[i] <= '9';
    if (!digit) {
        QV_LOG_ERROR("lib", "json_parse: expected a number for % at byte %", scalar_name(ft), start);
        return 0;
    }
    if (store_number(ft, d, dst)) return 1;
    QV_LOG_ERROR("lib", "json_parse: number % is out of range for %", d, scalar_name(ft));
    return 0;
}

// '[' then n numbers separated by ',' then ']', stored as consecutive f32, each read as a scalar f32
// field is.
static i32 parse_floats(JsonReader* r, u32 n, u8* dst) {
    if (!json_reader_expect(r, '[')) return 0;
    for (u32 i = 0; i < n; ++i) {
        if (i && !json_reader_expect_comma(r)) return 0;
        json_reader_skip_ws(r);
        i32 c = json_reader_peek(r);
        // Peek gives 0 at the end of the text, which is none of the accepted first bytes, so a
        // list cut short fails here.
        if (c != '-' && c != '.' && !(c >= '0' && c <= '9')) return 0;
        if (!parse_number(r, FIELD_TYPE_F32, dst + 4 * i)) return 0;
    }
    // The count must match exactly. With n = 3, "[1,2]" fails at the missing second comma and
    // "[1,2,3,4]" fails here, because a comma stands where ']' is due. Numbers read before the
    // failure stay in dst.
    return json_reader_expect(r, ']');
}

// ---- Values ----

// 1 when every byte of the type is a number (scalars, vectors, enums, and records and fixed arrays
// of those), so that a list of f32s may stand for it; a text, an element pointer, an array or a
// reference would take float bits for its address or offset.
static i32 numbers_only(const TypeDesc* type, u32 depth) {
    // A record without a descriptor, or nested past the depth limit, counts as not numeric; the
    // limit also bounds this walk over the descriptors.
    if (!type || depth >= QV_JSON_MAX_DEPTH) return 0;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        // A fixed array is judged by what its elements are, not by being an array.
        u32 ft = f->type == FIELD_TYPE_FIXED_ARRAY ? f->element_field_type : f->type;
        if (f->is_pointer) return 0;
        if (ft == FIELD_TYPE_STRUCT) {
            if (!numbers_only(f->element_type, depth + 1)) return 0;
        } else if (ft > FIELD_TYPE_MAT4 && ft != FIELD_TYPE_ENUM) {
            return 0;
        }
    }
    return 1;
}

// The slot's size picks the form stored: 8 bytes in blob mode take a StringBlob filled by the
// builder; otherwise dst receives a pointer to a terminated copy, plus the length when the slot is
// a whole String.
static i32 parse_string(ParseCtx* c, u32 size, u8* dst) {
    char* s = json_reader_string(c->r);
    if (!s) return 0;
    u32 len = (u32)strlen(s);
    if (c->b && size == 8) {
        blob_builder_string(c->b, (StringBlob*)dst, s, len);
        return 1;
    }
    // s belongs to the reader's allocator, which _json_parse may rewind before returning, so the
    // record needs its own copy from the result allocator.
    char* copy = (char*)take(c->alloc, (u64)len + 1);
    if (!copy) return 0;
    memcpy(copy, s, len + 1);
    memcpy(dst, &copy, sizeof copy);
    // A String record {text, length} gets its length too, so the two agree.
    if (size == sizeof(String)) memcpy(dst + offsetof(String, len), &len, 4);
    return 1;
}

// Takes a quoted name only; a bare number fails. Names are compared byte for byte, case included,
// and when two entries share a name the first one wins.
static i32 parse_enum(JsonReader* r, u32 size, const EnumDesc* ed, u8* dst) {
    if (!ed || json_reader_peek(r) != '"') return 0;
    char* name = json_reader_string(r);
    if (!name) return 0;
    for (u32 i = 0; i < ed->value_count; ++i) {
        if (ed->values[i].name && strcmp(ed->values[i].name, name) == 0) {
            // size comes from the field or array slot, so it is checked to be an integer width
            // before the value is written with it.
            if (size != 1 && size != 2 && size != 4 && size != 8) return 0;
            field_write_int(dst, size, (u64)ed->values[i].value);
            return 1;
        }
    }
    QV_LOG_ERROR("lib", "json_parse: unknown enum value '%' for %", name, ed->name);
    return 0;
}

// Reads a list of objects into one contiguous run of et->size slots, with the BlobPtr at dst
// describing the run.
static i32 parse_blob_array(ParseCtx* c, const TypeDesc* et, u8* dst, u32 depth) {
    if (!c->b || !et) {
        QV_LOG_ERROR("lib", "json_parse: FIELD_TYPE_ARRAY requires blob mode");
        return 0;
    }
    u32 n = 0;
    // The builder needs the element count before the first element is read. Peeking walks the
    // whole list and puts pos back on '[', so the elements are scanned twice; a list that is not
    // closed fails here.
    if (!json_reader_peek_array(c->r, &n)) return 0;
    u32 typehash = fnv1a32_cstr(et->name);
    u8* items = nullptr;
    if (n > 0) {
        items = (u8*)blob_builder_alloc_array(c->b, (BlobPtr*)dst, et->size, et->align, typehash, n);
    } else {
        // Even an empty list records its element size and type hash.
        BlobPtr empty = {0, 0, et->size, typehash};  // no elements: offset and size 0
        memcpy(dst, &empty, sizeof empty);
    }
    json_reader_expect(c->r, '[');
    for (u32 i = 0; i < n; ++i) {
        if (i && !json_reader_expect_comma(c->r)) return 0;
        // Elements go directly to parse_object, so each must be written as {...}; the
        // list-of-numbers form that parse_value accepts for a record is not taken here.
        if (!parse_object(c, et, items + (u64)i * et->size, depth + 1)) return 0;
    }
    return json_reader_expect(c->r, ']');
}

// The document supplies only the path. Type size and hash come from the descriptor, or are 0
// without one, and the handle starts at 0.
static i32 parse_asset_ref(ParseCtx* c, const TypeDesc* et, u8* dst) {
    if (!c->b) {
        QV_LOG_ERROR("lib", "json_parse: FIELD_TYPE_ASSET_REF requires blob mode");
        return 0;
    }
    char* path = json_reader_string(c->r);
    if (!path) return 0;
    BlobAssetRef* ref = (BlobAssetRef*)dst;
    blob_builder_string(c->b, &ref->path, path, (u32)strlen(path));
    ref->type_size = et ? et->size : 0;
    ref->typehash = et ? fnv1a32_cstr(et->name) : 0;
    ref->handle = 0;
    return 1;
}

// Sends one value to the reader for its field type. dst must have room for size bytes.
static i32 parse_value(ParseCtx* c, u32 ft, u32 size, const TypeDesc* et, const EnumDesc* ed, u8* dst, u32 depth) {
    JsonReader* r = c->r;
    // Needed before the switch because the record and enum cases look at the very next byte.
    json_reader_skip_ws(r);
    switch (ft) {
        case FIELD_TYPE_U8:
        case FIELD_TYPE_U16:
        case FIELD_TYPE_U32:
        case FIELD_TYPE_U64:
        case FIELD_TYPE_I8:
        case FIELD_TYPE_I16:
        case FIELD_TYPE_I32:
        case FIELD_TYPE_I64:
        case FIELD_TYPE_F32:
        case FIELD_TYPE_F64:
            return parse_number(r, ft, dst);
        case FIELD_TYPE_B32: {
            i32 b = json_reader_bool(r);
            if (b == JSON_READER_NOT_BOOL) return 0;
            field_write_int(dst, 4, (u64)b);
            return 1;
        }
        case FIELD_TYPE_VEC2:
            return parse_floats(r, 2, dst);
        case FIELD_TYPE_VEC3:
            return parse_floats(r, 3, dst);
        case FIELD_TYPE_VEC4:
            return parse_floats(r, 4, dst);
        case FIELD_TYPE_MAT4:
            return parse_floats(r, 16, dst);
        case FIELD_TYPE_STRING:
            return parse_string(c, size, dst);
        case FIELD_TYPE_ARRAY:
            return parse_blob_array(c, et, dst, depth);
        case FIELD_TYPE_STRUCT:
            if (!et) return 0;
            if (json_reader_peek(r) == '[') {
                // A numeric record may be written as a plain list, one f32 for each 4 bytes: a
                // 12-byte record takes exactly three numbers.
                if (numbers_only(et, 0)) return parse_floats(r, size / 4, dst);
                QV_LOG_ERROR("lib", "json_parse: % cannot be written as a list of numbers", et->name);
                return 0;
            }
            return parse_object(c, et, dst, depth + 1);
        case FIELD_TYPE_ENUM:
            return parse_enum(r, size, ed, dst);
        case FIELD_TYPE_ASSET_REF:
            return parse_asset_ref(c, et, dst);
        default:
            QV_LOG_ERROR("lib", "json_parse: unsupported field type %", ft);
            return 0;
    }
}

// Bytes one element of a field type needs in its slot (0: any slot will do).
static u32 slot_need(u32 ft, const TypeDesc* et) {
    switch (ft) {
        case FIELD_TYPE_STRING:
            return 8;
        case FIELD_TYPE_STRUCT:
            return et ? et->size : 0;
        // This is a minimum, not the exact width: parse_enum writes as many bytes as its slot has,
        // so one byte is enough.
        case FIELD_TYPE_ENUM:
            return 1;
        case FIELD_TYPE_ASSET_REF:
            return sizeof(BlobAssetRef);
        case FIELD_TYPE_ARRAY:
            return sizeof(BlobPtr);
        default:
            return field_type_scalar_size(ft);
    }
}

// Fills the slots inside the record itself, in order. Fewer elements than the capacity are
// accepted, and the remaining slots keep what they held.
static i32 parse_fixed_array(ParseCtx* c, const FieldDesc* f, u8* record, u32 depth) {
    JsonReader* r = c->r;
    if (f->array_count == 0) {
        QV_LOG_ERROR("lib", "json_parse: '%' fixed array missing array_count", f->name);
        return 0;
    }
    // array_count was refused at 0 above, so the division is defined. f->size is taken as the
    // bytes of the slots alone, without the count prefix: 64 bytes for 4 elements give a stride of
    // 16.
    u32 stride = f->size / f->array_count;
    u32 ft = f->element_field_type;
    // Slots of record or text pointers, or slots narrower than what an element stores, are never
    // written through: the element would not fit.
    if ((f->is_pointer && ft != FIELD_TYPE_STRING) || slot_need(ft, f->element_type) > stride) {
        QV_LOG_ERROR("lib", "json_parse: fixed array '%' has % byte slots that cannot hold its elements", f->name,
                     stride);
        return 0;
    }
    if (!json_reader_expect(r, '[')) return 0;
    u8* items = record + f->offset + f->count_prefix;
    u32 n = 0;
    json_reader_skip_ws(r);
    if (json_reader_peek(r) != ']') {
        for (;;) {
            u8* slot = items + (u64)n * stride;
            i32 ok = ft == FIELD_TYPE_STRUCT ? parse_object(c, f->element_type, slot, depth + 1)
                                             : parse_value(c, ft, stride, f->element_type, f->enum_desc, slot, depth);
            if (!ok) return 0;
            n++;
            if (!json_reader_expect_comma(r)) break;
            // Tested after a comma and before the next slot is touched. With capacity 4, a list of
            // four ends at ']' and passes, while a fifth element fails before anything is written
            // past the array.
            if (n == f->array_count) {
                QV_LOG_ERROR("lib", "json_parse: array '%' overflows capacity %", f->name, f->array_count);
                return 0;
            }
        }
    }
    if (!json_reader_expect(r, ']')) return 0;
    // The count goes in only once the closing bracket has been seen. Without a prefix the record
    // does not keep how many elements were read.
    if (f->count_prefix) field_write_int(record + f->offset, 4, n);
    return 1;
}

// The text's first byte decides what the pointer gets: a list allocates a contiguous run of
// elements, an object a single record, and null clears it. Used in plain mode only, since
// parse_field refuses raw pointers when there is a builder.
static i32 parse_pointer(ParseCtx* c, const FieldDesc* f, u8* record, u32 depth) {
    JsonReader* r = c->r;
    u32 esize = f->element_type ? f->element_type->size : field_type_scalar_size(f->type);
    if (esize == 0) {
        QV_LOG_ERROR("lib", "json_parse: cannot size pointer field '%'", f->name);
        return 0;
    }
    u8* field = record + f->offset;
    void* none = nullptr;
    json_reader_skip_ws(r);
    switch (json_reader_peek(r)) {
        case '[': {
            u32 n = 0;
            if (!json_reader_peek_array(r, &n)) return 0;
            json_reader_expect(r, '[');
            u8* items = nullptr;
            if (n > 0) {
                items = (u8*)take(c->alloc, (u64)n * esize);
                if (!items) return 0;
            }
            // An empty list stores a null pointer. The number of elements is not stored here, so
            // the record alone does not tell how long the run is.
            memcpy(field, &items, sizeof items);
            for (u32 i = 0; i < n; ++i) {
                if (i && !json_reader_expect_comma(r)) return 0;
                // Elements pass through parse_value, so unlike those of a blob array they may be
                // scalars, or numeric records written as lists.
                if (!parse_value(c, f->type, esize, f->element_type, f->enum_desc, items + (u64)i * esize, depth))
                    return 0;
            }
            return json_reader_expect(r, ']');
        }
        case '{': {
            if (!f->element_type) {
                QV_LOG_ERROR("lib", "json_parse: pointer field '%' is `{...}` but has no element_type", f->name);
                return 0;
            }
            u8* target = (u8*)take(c->alloc, esize);
            if (!target) return 0;
            // Stored before the record is read, so a failure inside it leaves the field pointing
            // at a partly filled target.
            memcpy(field, &target, sizeof target);
            return parse_object(c, f->element_type, target, depth + 1);
        }
        case 'n':
            // Only the first letter has been seen so far; this checks the whole word.
            if (!json_reader_null(r)) return 0;
            memcpy(field, &none, sizeof none);
            return 1;
        default:
            QV_LOG_ERROR("lib", "json_parse: pointer field '%' expects array, object, or null", f->name);
            return 0;
    }
}

// ---- Objects ----

// Which union alternative a document filled, and whether it set the union's tag itself.
struct UnionPick {
    i32 alt;       // -1: none yet
    i32 tag_seen;  // the tag field's own key was read
};

// Returns 1 when the key was this field's and its value was stored, 0 on failure, and -1 with
// nothing consumed when the key is not this field's. A union answers to the names of its
// alternatives, not to its own. picks has one entry per field of type.
static i32 parse_field(ParseCtx* c, const TypeDesc* type, u32 i, const char* key, u8* dst, UnionPick* picks,
                       u32 depth) {
    const FieldDesc* f = &type->fields[i];
    if (f->type == FIELD_TYPE_UNION) {
        const UnionDesc* u = f->union_desc;
        for (u32 a = 0; a < u->alt_count; ++a) {
            const UnionAlt* alt = &u->alts[a];
            if (!alt->name || strcmp(alt->name, key) != 0) continue;
            if (alt->size > u->size || alt->size > f->size) {
                QV_LOG_ERROR("lib", "json_parse: union alternative '%' is larger than its storage", key);
                return 0;
            }
            // Giving the same alternative twice is allowed and the later value replaces the
            // earlier; only two different ones conflict.
            if (picks[i].alt >= 0 && picks[i].alt != (i32)a) {
                QV_LOG_ERROR("lib", "json_parse: union alternatives '%' and '%' both given", u->alts[picks[i].alt].name,
                             key);
                return 0;
            }
            picks[i].alt = (i32)a;
            // Clears the whole storage, since an alternative may be smaller than the union and a
            // repeated one would otherwise leave bytes of the earlier value.
            memset(dst + f->offset, 0, f->size);
            return parse_value(c, alt->type, alt->size, alt->element_type, nullptr, dst + f->offset, depth);
        }
        return -1;
    }
    if (!f->name || strcmp(f->name, key) != 0) return -1;
    // Marked for any matched field that is not a union, because each could be the tag of one;
    // settle_unions looks only at the entries that are.
    picks[i].tag_seen = 1;
    if (f->type == FIELD_TYPE_FIXED_ARRAY) return parse_fixed_array(c, f, dst, depth);
    // Text pointers are left to parse_value, since parse_string stores the pointer itself.
    if (f->is_pointer && f->type != FIELD_TYPE_STRING) {
        if (!c->b) return parse_pointer(c, f, dst, depth);
        QV_LOG_ERROR("lib", "json_parse: blob mode does not support raw pointer field '%'", f->name);
        return 0;
    }
    return parse_value(c, f->type, f->size, f->element_type, f->enum_desc, dst + f->offset, depth);
}

// Every union the document filled gets its tag from the alternative's key; a tag the document set
// to another alternative fails.
static i32 settle_unions(const TypeDesc* type, u8* dst, const UnionPick* picks) {
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        // A document that gives a tag but no alternative is left as it is: the tag keeps its value
        // and the storage is not touched.
        if (f->type != FIELD_TYPE_UNION || picks[i].alt < 0) continue;
        i32 t = f->union_tag_field;
        // An index outside the record's fields means the union has no tag to set.
        if (t < 0 || (u32)t >= type->field_count) continue;
        const FieldDesc* tag = &type->fields[t];
        const UnionAlt* alt = &f->union_desc->alts[picks[i].alt];
        // Compared only now, after the whole object, so the tag may come before or after the
        // alternative in the text.
        if (picks[t].tag_seen && field_read_signed(dst + tag->offset, tag->size) != alt->tag) {
            QV_LOG_ERROR("lib", "json_parse: '%' names another alternative than '%'", tag->name, alt->name);
            return 0;
        }
        field_write_int(dst + tag->offset, tag->size, (u64)alt->tag);
    }
    return 1;
}

// Reads one {...} into dst. Fields without a key are not touched, so the caller must hand over
// zeroed memory if they are to read as zero.
static i32 parse_object(ParseCtx* c, const TypeDesc* type, u8* dst, u32 depth) {
    JsonReader* r = c->r;
    // The outermost object has depth 0, so 128 nested objects are read and the 129th fails.
    if (depth >= QV_JSON_MAX_DEPTH) {
        QV_LOG_ERROR("lib", "json_parse: objects nested deeper than % levels", QV_JSON_MAX_DEPTH);
        return 0;
    }
    if (!json_reader_expect_object(r)) return 0;
    if (json_reader_expect_object_end(r)) return 1;
    UnionPick* picks = nullptr;
    if (type->field_count) {
        // Scratch for this object only, so it comes from the reader's allocator and not from the
        // one results go to.
        picks = (UnionPick*)take(r->alloc, (u64)type->field_count * sizeof(UnionPick));
        if (!picks) return 0;
        // The memory comes zeroed, but alt 0 would mean that the first alternative was given, so
        // -1 has to be written.
        for (u32 i = 0; i < type->field_count; ++i) picks[i] = {-1, 0};
    }
    for (;;) {
        char* key = json_reader_string(r);
        if (!key || !json_reader_expect_colon(r)) return 0;
        i32 taken = -1;
        // Stops at the first field that accepts the key. A repeated key therefore reaches the same
        // field again, and for a plain field the later value overwrites the earlier.
        for (u32 i = 0; i < type->field_count && taken < 0; ++i) {
            u32 ft = type->fields[i].type;
            // A document cannot set these kinds: a key with such a field's name is treated as
            // unknown and its value skipped.
            if (ft == FIELD_TYPE_BLOB_HEADER || ft == FIELD_TYPE_HANDLE || ft == FIELD_TYPE_OPAQUE) continue;
            if (ft == FIELD_TYPE_UNION && !type->fields[i].union_desc) continue;
            taken = parse_field(c, type, i, key, dst, picks, depth);
        }
        if (taken == 0) return 0;
        if (taken < 0) json_reader_skip_value(r);
        if (json_reader_at_end(r)) return 0;
        // A comma must be followed by another key: in {"a":1,} the next read finds '}' instead of
        // a string and fails.
        if (json_reader_expect_comma(r)) continue;
        // Also catches a skipped value that was nested too deep: the skip stops on its opening
        // bracket, which is neither ',' nor '}'.
        if (!json_reader_expect_object_end(r)) return 0;
        return picks ? settle_unions(type, dst, picks) : 1;
    }
}

// ---- Entry points ----

i32 json_parse_object(JsonReader* reader, const TypeDesc* type, void* dst, Allocator* alloc, BlobBuilder* builder) {
    // Depth starts at 0 in this and the next three functions, so nesting the caller has already
    // walked is not counted.
    ParseCtx c = {reader, alloc, builder};
    return parse_object(&c, type, (u8*)dst, 0);
}

i32 json_parse_value(JsonReader* reader, u32 field_type, u32 size, const TypeDesc* element_type,
                     const EnumDesc* enum_desc, void* dst, Allocator* alloc, BlobBuilder* builder) {
    ParseCtx c = {reader, alloc, builder};
    return parse_value(&c, field_type, size, element_type, enum_desc, (u8*)dst, 0);
}

i32 json_parse_fixed_array(JsonReader* reader, const FieldDesc* field, void* record, Allocator* alloc,
                           BlobBuilder* builder) {
    ParseCtx c = {reader, alloc, builder};
    return parse_fixed_array(&c, field, (u8*)record, 0);
}

i32 json_parse_pointer(JsonReader* reader, const FieldDesc* field, void* record, Allocator* alloc) {
    ParseCtx c = {reader, alloc, nullptr};
    return parse_pointer(&c, field, (u8*)record, 0);
}

void* _json_parse(const char* text, const TypeDesc* type, Allocator* alloc) {
    // Keys and scratch strings live in a temporary arena other than the one results go to; it is
    // rewound afterwards unless it is that same arena (a thread without a context has only one).
    Arena* result_arena = allocator_arena(alloc);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, result_arena);
    JsonReader r;
    json_reader_init(&r, text, &scope.allocator);
    // Comes zeroed from alloc, which gives missing fields their zero value.
    void* value = take(alloc, type->size);
    i32 ok = value && json_parse_object(&r, type, value, alloc, nullptr);
    if (scope.arena != result_arena) temp_alloc_scope_end(&scope);
    if (ok) return value;
    QV_LOG_ERROR("lib", "_json_parse: failed to parse %", type->name);
    return nullptr;
}

void* _json_parse_blob(const char* text, const TypeDesc* type, Allocator* alloc) {
    // The field count is tested first because fields[0] is read next. The offset and size tests
    // are what allow root to be used as a BlobAssetHeader below.
    if (type->field_count == 0 || type->fields[0].type != FIELD_TYPE_BLOB_HEADER || type->fields[0].offset != 0 ||
        type->size < sizeof(BlobAssetHeader)) {
        QV_LOG_ERROR("lib", "_json_parse_blob: % does not begin with its BlobAssetHeader", type->name);
        return nullptr;
    }
    BlobBuilder b;
    blob_builder_begin_avoiding(&b, allocator_arena(alloc), 0);
    // Keys and scratch strings share the builder's arena and go when the builder ends.
    Allocator scratch;
    // Must follow the begin call, which sets b.arena.
    arena_allocator(&scratch, b.arena);
    JsonReader r;
    json_reader_init(&r, text, &scratch);
    u8* root = (u8*)blob_builder_alloc(&b, type->size, type->align);
    if (!json_parse_object(&r, type, root, alloc, &b)) {
        blob_builder_end(&b);
        QV_LOG_ERROR("lib", "_json_parse_blob: failed to parse %", type->name);
        return nullptr;
    }
    // Relies on the builder leaving root where it was allocated while the parse added arrays and
    // strings.
    BlobAssetHeader* header = (BlobAssetHeader*)root;
    memset(header, 0, sizeof *header);  // the document cannot set it; only the builder's figures go in
    blob_write_header(header, &b, type->name);
    void* data = nullptr;
    u32 size = 0;
    // data starts null, so a finish that delivers nothing makes the caller see a failure.
    blob_builder_finish(&b, alloc, &data, &size);
    return data;
}
