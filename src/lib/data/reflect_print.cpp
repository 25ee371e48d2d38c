// Reflection printing: long and inline forms of reflected values, type and enum descriptions.
#include "lib/data/reflect_print.h"

#include <string.h>

#include "lib/blob_asset.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "os/os_log.h"

// Turns reflected values and their descriptors into text by walking field tables and reading each
// field's bytes at its offset. reflect_print_value builds the long form over several lines and
// recurses into larger records, while inline_at builds a one-line form with fewer decimals and
// named enum values. Both rely on long_value for integers and booleans, and on the same readers
// for strings and array counts. The log functions build their text in a stack buffer and send it
// as one message. field_type_name looks names up by type number, so its table must follow the
// enumerators' order; blank entries and numbers past the end give "unknown".
const char* field_type_name(u32 field_type) {
    static const char* const k_names[] = {"u8",   "u16",    "u32", "u64",   "i8",   "i16",    "i32",
                                          "i64",  "f32",    "f64", "b32",   "vec2", "vec3",   "vec4",
                                          "mat4", "string", "",    "array", "",     "struct", "enum"};
    if (field_type < QV_ARRAY_COUNT(k_names) && k_names[field_type][0]) return k_names[field_type];
    return "unknown";
}

// ---- Reading fields ----

static u32 scalar_width(u32 type) {
    // Falls back to 4 bytes when the type has no scalar size, so the readers never get a width of
    // 0.
    u32 w = field_type_scalar_size(type);
    return w ? w : 4;
}

// The text of a string field in any of its forms; null for a null pointer.
static const char* string_text(const FieldDesc* f, const u8* p, u32* len) {
    // The pointer form is tested first, then the blob form, and what remains is read as a String.
    // Only the pointer form needs strlen; the other two carry their length.
    if (f->is_pointer) {
        const char* s;
        memcpy(&s, p, sizeof s);
        *len = s ? (u32)strlen(s) : 0;
        return s;
    }
    if (f->blob_string) {
        StringBlob sbl;
        memcpy(&sbl, p, sizeof sbl);
        *len = sbl.len;
        // Resolved from p, the field's own address, and not from the local copy, because a
        // relative reference only holds at the place where it is stored. An empty blob string
        // returns "" and so prints as a pair of quotes, not as null.
        return sbl.len ? (const char*)blob_rel_resolve(p) : "";
    }
    String s;
    memcpy(&s, p, sizeof s);
    *len = s.value ? s.len : 0;
    return s.value;
}

static u32 array_count_of(const FieldDesc* f, const u8* p) {
    // Twelve bytes are enough to find the count in each of the three array forms.
    u32 words[3];
    memcpy(words, p, sizeof words);
    // A size of 48 with a type_size of 12 gives 4 elements; a type_size of 0 gives 0 and avoids
    // the division.
    if (f->blob_array) return words[2] ? words[1] / words[2] : 0;  // BlobPtr: size / type_size
    if (f->dyn_array) return words[1];                             // capacity, count
    return words[0];
}

static void append_f(StringBuilder* sb, f64 v, i32 decimals) {
    char buf[64];
    u32 n = fmt_f64(v, buf, decimals, 1);
    sb_append(sb, buf, n);
}

// Reads n packed f32 values, 4 bytes apart, and puts the separator before each one except the
// first.
static void append_vector(StringBuilder* sb, const u8* p, u32 n, i32 decimals) {
    sb_append_char(sb, '(');
    for (u32 i = 0; i < n; ++i) {
        f32 c;
        memcpy(&c, p + 4 * i, 4);
        if (i) sb_append_cstr(sb, ", ");
        append_f(sb, c, decimals);
    }
    sb_append_char(sb, ')');
}

static void append_slot_generation(StringBuilder* sb, const char* kind, u64 handle) {
    // The low 32 bits are printed first and the high 32 bits second: 0x0000000200000005 with the
    // kind "asset" gives asset(5:2).
    sb_fmt(sb, "%(%:%)", FMT_ARGS(kind, (u32)handle, (u32)(handle >> 32)));
}

// The long value of one value of a field type at p.
static void long_value(StringBuilder* sb, const FieldDesc* f, u32 type, u32 size, const u8* p) {
    // The type and size come as parameters and are not taken from f, because fixed_array_element
    // passes an element's type and stride while f still describes the whole array. The size
    // matters only for enums; the other cases know their width from the type.
    switch (type) {
        case FIELD_TYPE_U8:
        case FIELD_TYPE_U16:
        case FIELD_TYPE_U32:
        case FIELD_TYPE_U64:
            sb_append_u64(sb, field_read_unsigned(p, scalar_width(type)));
            return;
        case FIELD_TYPE_I8:
        case FIELD_TYPE_I16:
        case FIELD_TYPE_I32:
        case FIELD_TYPE_I64:
            sb_fmt(sb, "%", FMT_ARGS(field_read_signed(p, scalar_width(type))));
            return;
        case FIELD_TYPE_F32: {
            f32 v;
            memcpy(&v, p, 4);
            append_f(sb, v, 3);
            return;
        }
        case FIELD_TYPE_F64: {
            f64 v;
            memcpy(&v, p, 8);
            append_f(sb, v, 3);
            return;
        }
        case FIELD_TYPE_B32:
            sb_append_cstr(sb, field_read_unsigned(p, 4) ? "true" : "false");
            return;
        case FIELD_TYPE_VEC2:
        case FIELD_TYPE_VEC3:
        case FIELD_TYPE_VEC4:
            // The component count comes from the distance to FIELD_TYPE_VEC2, so the three vector
            // types must stay consecutive: VEC3 gives 1 + 2 = 3.
            append_vector(sb, p, type - FIELD_TYPE_VEC2 + 2, 2);
            return;
        case FIELD_TYPE_MAT4:
            sb_append_cstr(sb, "[mat4]");
            return;
        case FIELD_TYPE_STRING: {
            u32 len = 0;
            // Without a field descriptor the string's form is unknown, so it prints as (null) and
            // the bytes are not read.
            const char* s = f ? string_text(f, p, &len) : nullptr;
            if (!s) {
                sb_append_cstr(sb, "(null)");
                return;
            }
            sb_append_char(sb, '"');
            sb_append(sb, s, len);
            sb_append_char(sb, '"');
            return;
        }
        case FIELD_TYPE_ARRAY:
            sb_fmt(sb, "[% elements]", FMT_ARGS(f ? array_count_of(f, p) : 0u));
            return;
        case FIELD_TYPE_FIXED_ARRAY:
            sb_append_cstr(sb, "<fixed_array>");
            return;
        case FIELD_TYPE_STRUCT:
            sb_append_cstr(sb, "{...}");
            return;
        case FIELD_TYPE_ENUM:
            // The long form shows the number only; enum_name, used by the inline form, looks up
            // the name. A size of 0 is read as 4 bytes.
            sb_fmt(sb, "<enum:%>", FMT_ARGS(field_read_signed(p, size ? size : 4)));
            return;
        case FIELD_TYPE_ASSET_REF: {
            u64 handle = field_read_unsigned(p + offsetof(BlobAssetRef, handle), 8);
            // The high half decides whether the reference counts as resolved: a handle with 7 in
            // its low half and 0 in its high half prints <unresolved>.
            if (handle >> 32)
                append_slot_generation(sb, "asset", handle);
            else
                sb_append_cstr(sb, "<unresolved>");
            return;
        }
        case FIELD_TYPE_ENTITY: {
            u64 id = field_read_unsigned(p, 8);
            // Here the whole id is tested, unlike the asset and handle cases, so an id with only
            // low bits set still prints as an entity.
            if (id)
                sb_fmt(sb, "entity(%)", FMT_ARGS(id));
            else
                sb_append_cstr(sb, "<none>");
            return;
        }
        case FIELD_TYPE_HANDLE: {
            u64 handle = field_read_unsigned(p, 8);
            if (handle >> 32)
                append_slot_generation(sb, "handle", handle);
            else
                sb_append_cstr(sb, "<none>");
            return;
        }
        default:
            sb_append_cstr(sb, "<unknown>");
            return;
    }
}

// A type of 1 to 8 fields that holds no string, array, nested record, header or opaque bytes.
static bool is_flat_small(const TypeDesc* t) {
    // A type without fields is not flat, so it is printed with braces and not as an empty tuple.
    if (!t || t->field_count < 1 || t->field_count > 8) return false;
    for (u32 i = 0; i < t->field_count; ++i) {
        switch (t->fields[i].type) {
            case FIELD_TYPE_STRING:
            case FIELD_TYPE_ARRAY:
            case FIELD_TYPE_FIXED_ARRAY:
            case FIELD_TYPE_STRUCT:
            case FIELD_TYPE_BLOB_HEADER:
            case FIELD_TYPE_OPAQUE:
                return false;
            default:
                break;
        }
    }
    return true;
}

// Prints the values without field names, in field order. The type must be non-null, which
// is_flat_small has already checked for the callers here; it also rules out nested records, so one
// level is enough.
static void tuple(StringBuilder* sb, const u8* value, const TypeDesc* t) {
    sb_append_char(sb, '(');
    for (u32 i = 0; i < t->field_count; ++i) {
        const FieldDesc* f = &t->fields[i];
        if (i) sb_append_cstr(sb, ", ");
        long_value(sb, f, f->type, f->size, value + f->offset);
    }
    sb_append_char(sb, ')');
}

// A line break only when it and one more byte fit, or the builder can grow.
static void line_break(StringBuilder* sb) {
    if (sb->allocator || sb_remaining(sb) >= 2) sb_append_char(sb, '\n');
}

static void fixed_array_element(StringBuilder* sb, const FieldDesc* f, const u8* p, u32 stride) {
    const TypeDesc* et = f->element_type;
    // An element type without fields has nothing to walk, so the element is printed as a single
    // value of element_field_type. The caller has made sure that et is not null.
    if (et->field_count == 0) {
        u32 type = f->element_field_type;
        if (type == FIELD_TYPE_OPAQUE) {
            // Opaque elements are told apart by their width alone and shown as floats: an array of
            // 48 bytes with 4 elements has a stride of 12 and prints as vec3 values. Other widths
            // stay opaque and print as <unknown>.
            switch (stride) {
                case 4:
                    type = FIELD_TYPE_F32;
                    break;
                case 8:
                    type = FIELD_TYPE_VEC2;
                    break;
                case 12:
                    type = FIELD_TYPE_VEC3;
                    break;
                case 16:
                    type = FIELD_TYPE_VEC4;
                    break;
                default:
                    type = FIELD_TYPE_OPAQUE;
                    break;
            }
        }
        long_value(sb, f, type, stride, p);
    } else if (is_flat_small(et)) {
        tuple(sb, p, et);
    } else {
        // Larger records inside a fixed array are not expanded, so each element stays on one line.
        sb_append_cstr(sb, "{...}");
    }
}

// depth is the indentation level: the type name and closing brace sit at depth, fields one level
// deeper and fixed array elements two. A null type prints nothing, not even a line break.
void reflect_print_value(StringBuilder* sb, const void* value, const TypeDesc* type, u32 depth) {
    if (!type) return;
    const u8* v = (const u8*)value;
    sb_append_indent(sb, (i32)depth);
    sb_append_cstr(sb, type->name);
    // A small flat type takes one line, its name followed by the tuple, and needs no braces.
    if (is_flat_small(type)) {
        sb_append_char(sb, ' ');
        tuple(sb, v, type);
        line_break(sb);
        return;
    }
    sb_append_cstr(sb, " {");
    line_break(sb);
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        const u8* p = v + f->offset;
        sb_append_indent(sb, (i32)depth + 1);
        sb_append_cstr(sb, f->name);
        sb_append_cstr(sb, ": ");
        // Only records held in place are opened. A pointer to a record goes to the last branch and
        // prints as {...} without being followed.
        if (f->type == FIELD_TYPE_STRUCT && f->element_type && !f->is_pointer) {
            if (is_flat_small(f->element_type)) {
                tuple(sb, p, f->element_type);
                line_break(sb);
            } else {
                // The nested call writes its own indentation and type name, so the field's line
                // has to end first.
                line_break(sb);
                reflect_print_value(sb, p, f->element_type, depth + 1);
            }
        } else if (f->type == FIELD_TYPE_FIXED_ARRAY && f->element_type && f->array_count && !f->is_pointer) {
            sb_fmt(sb, "[%]", FMT_ARGS(f->array_count));
            line_break(sb);
            // The caller's test for a non-zero array_count protects this division. The stride
            // covers the elements only, which is why the count prefix is added separately when an
            // element is addressed.
            u32 stride = f->size / f->array_count;
            for (u32 j = 0; j < f->array_count; ++j) {
                sb_append_indent(sb, (i32)depth + 2);
                fixed_array_element(sb, f, p + f->count_prefix + j * stride, stride);
                line_break(sb);
            }
        } else {
            // A pointer to scalars holds an address, not a value of its type.
            bool address = f->is_pointer && f->type != FIELD_TYPE_STRING && f->type != FIELD_TYPE_STRUCT;
            // Passing the opaque type makes long_value print <unknown> without reading the address
            // as a number.
            long_value(sb, f, address ? (u32)FIELD_TYPE_OPAQUE : f->type, f->size, p);
            line_break(sb);
        }
    }
    sb_append_indent(sb, (i32)depth);
    sb_append_char(sb, '}');
    line_break(sb);
}

static void enum_name(StringBuilder* sb, const EnumDesc* e, i64 value) {
    if (e) {
        for (u32 i = 0; i < e->value_count; ++i) {
            // The first entry with the value wins. If that entry has no name the search ends, and
            // the number is printed as it is for a value with no entry or a field with no enum
            // descriptor.
            if (e->values[i].value == value) {
                if (!e->values[i].name) break;
                sb_append_cstr(sb, e->values[i].name);
                return;
            }
        }
    }
    sb_fmt(sb, "%", FMT_ARGS(value));
}

// Nested inline forms follow the value's own nesting, which descriptors bound; a cycle of
// in-place structs cannot exist in a real layout, but the depth bound keeps a bad table finite.
static void inline_at(StringBuilder* sb, const u8* v, const TypeDesc* type, u32 depth) {
    sb_append_cstr(sb, "{ ");
    // A null type skips the loop and leaves just the opening and closing braces.
    for (u32 i = 0; type && i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        const u8* p = v + f->offset;
        if (i) sb_append_cstr(sb, ", ");
        sb_append_cstr(sb, f->name);
        sb_append_cstr(sb, ": ");
        bool address = f->is_pointer && f->type != FIELD_TYPE_STRING && f->type != FIELD_TYPE_STRUCT;
        // A pointer to scalars is switched to the opaque type and ends in the default case, which
        // prints a question mark.
        switch (address ? (u32)FIELD_TYPE_OPAQUE : f->type) {
            case FIELD_TYPE_U8:
            case FIELD_TYPE_U16:
            case FIELD_TYPE_U32:
            case FIELD_TYPE_U64:
            case FIELD_TYPE_I8:
            case FIELD_TYPE_I16:
            case FIELD_TYPE_I32:
            case FIELD_TYPE_I64:
            case FIELD_TYPE_B32:
                long_value(sb, f, f->type, f->size, p);
                break;
            case FIELD_TYPE_F32: {
                f32 x;
                memcpy(&x, p, 4);
                // Floats take 2 decimals here and vectors 1, against 3 and 2 in the long form,
                // which is why these cases do not go through long_value.
                append_f(sb, x, 2);
                break;
            }
            case FIELD_TYPE_F64: {
                f64 x;
                memcpy(&x, p, 8);
                append_f(sb, x, 2);
                break;
            }
            case FIELD_TYPE_VEC2:
            case FIELD_TYPE_VEC3:
            case FIELD_TYPE_VEC4:
                append_vector(sb, p, f->type - FIELD_TYPE_VEC2 + 2, 1);
                break;
            case FIELD_TYPE_STRING: {
                u32 len = 0;
                const char* s = string_text(f, p, &len);
                if (!s) {
                    sb_append_cstr(sb, "null");
                    break;
                }
                sb_append_char(sb, '"');
                sb_append(sb, s, len);
                sb_append_char(sb, '"');
                break;
            }
            case FIELD_TYPE_ARRAY:
                sb_fmt(sb, "[%]", FMT_ARGS(array_count_of(f, p)));
                break;
            case FIELD_TYPE_STRUCT:
                // Records nested in place are opened down to depth 32; beyond that, and for
                // pointers or a missing element type, a placeholder is printed.
                if (f->element_type && !f->is_pointer && depth < 32)
                    inline_at(sb, p, f->element_type, depth + 1);
                else
                    sb_append_cstr(sb, "{...}");
                break;
            case FIELD_TYPE_ENUM:
                enum_name(sb, f->enum_desc, field_read_signed(p, f->size ? f->size : 4));
                break;
            // Matrices, fixed arrays, asset references, entities and handles also end here,
            // although the long form has its own text for each of them.
            default:
                sb_append_char(sb, '?');
                break;
        }
    }
    sb_append_cstr(sb, " }");
}

void reflect_print_inline(StringBuilder* sb, const void* value, const TypeDesc* type) {
    inline_at(sb, (const u8*)value, type, 0);
}

// Writes the type name, a space and the inline form into the caller's buffer and returns the
// builder's length. With no buffer or no capacity it returns 0 before the builder is set up. A
// null type leaves out the name but keeps the space and the empty braces.
u32 reflect_format_value(char* buffer, u32 capacity, const void* value, const TypeDesc* type) {
    if (!buffer || capacity == 0) return 0;
    StringBuilder sb;
    sb_init(&sb, buffer, capacity);
    if (type) sb_append_cstr(&sb, type->name);
    sb_append_char(&sb, ' ');
    reflect_print_inline(&sb, value, type);
    return (u32)sb.length;
}

void reflect_log_value(const void* value, const TypeDesc* type) {
    char buf[4096];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    reflect_print_value(&sb, value, type, 0);
    // The text is passed as an argument with its length, not as the format, so a % inside a
    // printed string is not taken for a placeholder.
    QV_LOG_INFO("lib", "%", fmt_arg_bytes(sb.data, (u32)sb.length));
}

void reflect_print_type(const TypeDesc* type) {
    if (!type) return;
    char buf[4096];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    sb_fmt(&sb, "=== % ===\n  size: % bytes, alignment: %\n  fields (%): \n",
           FMT_ARGS(type->name, type->size, type->align, type->field_count));
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        sb_fmt(&sb, "    [%] % : % (offset=%, size=%)",
               FMT_ARGS(i, f->name, field_type_name(f->type), f->offset, f->size));
        // Both arrows are optional and independent: one names the element type, the other the
        // enum, and a field with neither ends after its size.
        if (f->element_type) sb_fmt(&sb, " -> %", FMT_ARGS(f->element_type->name));
        if (f->enum_desc) sb_fmt(&sb, " -> %", FMT_ARGS(f->enum_desc->name));
        sb_append_char(&sb, '\n');
    }
    QV_LOG_INFO("lib", "%", fmt_arg_bytes(sb.data, (u32)sb.length));
}

void reflect_print_enum(const EnumDesc* e) {
    if (!e) return;
    char buf[4096];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    sb_fmt(&sb, "=== % (enum) ===\n  values (%): \n", FMT_ARGS(e->name, e->value_count));
    // Entries are listed in table order, and values that occur twice are listed twice, whereas
    // enum_name stops at the first match.
    for (u32 i = 0; i < e->value_count; ++i)
        sb_fmt(&sb, "    % = %\n", FMT_ARGS(e->values[i].name, e->values[i].value));
    QV_LOG_INFO("lib", "%", fmt_arg_bytes(sb.data, (u32)sb.length));
}
