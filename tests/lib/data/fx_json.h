// A reflection-driven JSON writer for the tests' round trips: a record of the fixture types
// written with the JSON writer's tokens, field by field from its descriptors.
#pragma once

#include <string.h>

#include <string>

#include "lib/blob_asset.h"
#include "lib/data/json_serializer.h"
#include "lib/type_desc.h"

// How many elements a pointer field points at, when the record keeps the count elsewhere.
typedef u32 FxPointerCount(const void* record, const FieldDesc* field);

// Declared ahead because the two writers call each other: a record hands its values here, and a
// struct value goes back to fx_write_object.
inline void fx_write_value(JsonSerializer* s, u32 ft, const FieldDesc* f, const TypeDesc* et, const EnumDesc* ed,
                           const u8* p);

// Writes one record, at address v, as a JSON object. count_of is asked only for non-string pointer
// fields that hold scalars. Records reached through fx_write_value get a null count_of, so they
// must have no such field.
inline void fx_write_object(JsonSerializer* s, const TypeDesc* type, const u8* v, FxPointerCount* count_of) {
    json_write_object_begin(s);
    bool first = true;
    // Puts the comma before each member but the first. Skipped fields leave the loop before
    // calling it, so they leave no stray comma behind.
    auto key = [&](const char* name) {
        if (!first) json_write_comma(s);
        first = false;
        json_write_key(s, name);
    };
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        const u8* p = v + f->offset;
        switch (f->type) {
            case FIELD_TYPE_BLOB_HEADER:
            case FIELD_TYPE_HANDLE:
            case FIELD_TYPE_OPAQUE:
            case FIELD_TYPE_ENTITY:
            case FIELD_TYPE_FIXED_STRING:
                continue;
            case FIELD_TYPE_ARRAY:
                if (!f->blob_array) continue;
                break;
            case FIELD_TYPE_UNION: {
                // The tag is a sibling field of the same record, read sign-extended at its own
                // size so it compares with the alternative's i64 tag. The member is named after
                // the matching alternative, not after the union field; with no match, neither key
                // nor value is written.
                const FieldDesc* tag = &type->fields[f->union_tag_field];
                i64 t = field_read_signed(v + tag->offset, tag->size);
                for (u32 a = 0; a < f->union_desc->alt_count; ++a) {
                    const UnionAlt* alt = &f->union_desc->alts[a];
                    if (alt->tag != t) continue;
                    key(alt->name);
                    fx_write_value(s, alt->type, nullptr, alt->element_type, nullptr, p);
                }
                continue;
            }
            default:
                break;
        }
        key(f->name);
        if (f->type == FIELD_TYPE_FIXED_ARRAY) {
            // With a count prefix the u32 at the start is the live length and the elements begin
            // after the prefix; without one, all array_count elements are written. array_count
            // must not be zero, because the stride divides by it.
            u32 n = f->count_prefix ? (u32)field_read_unsigned(p, 4) : f->array_count;
            u32 stride = f->size / f->array_count;
            json_write_array_begin(s);
            for (u32 j = 0; j < n; ++j) {
                if (j) json_write_comma(s);
                const u8* e = p + f->count_prefix + j * stride;
                if (f->element_field_type == FIELD_TYPE_STRUCT)
                    fx_write_object(s, f->element_type, e, count_of);
                else
                    fx_write_value(s, f->element_field_type, nullptr, f->element_type, f->enum_desc, e);
            }
            json_write_array_end(s);
        } else if (f->is_pointer && f->type != FIELD_TYPE_STRING) {
            // A null pointer becomes JSON null. A struct pointer is one record, not an array; a
            // scalar pointer is an array whose length comes from count_of, called with the
            // enclosing record v rather than the target.
            const u8* target;
            memcpy(&target, p, sizeof target);
            if (!target) {
                json_write_null(s);
            } else if (f->type == FIELD_TYPE_STRUCT) {
                fx_write_object(s, f->element_type, target, count_of);
            } else {
                u32 n = count_of(v, f);
                u32 esize = field_type_scalar_size(f->type);
                json_write_array_begin(s);
                for (u32 j = 0; j < n; ++j) {
                    if (j) json_write_comma(s);
                    fx_write_value(s, f->type, f, nullptr, nullptr, target + j * esize);
                }
                json_write_array_end(s);
            }
        } else if (f->type == FIELD_TYPE_ARRAY) {
            BlobPtr bp;
            memcpy(&bp, p, sizeof bp);
            json_write_array_begin(s);
            // The sizes come from the copy, but the address is resolved from p, the field's own
            // place in the blob. With size 48 and type_size 16 the loop writes three records; a
            // type_size of 0 gives an empty array and avoids the division.
            const u8* items = (const u8*)blob_rel_resolve(p);
            for (u32 j = 0; bp.type_size && j < bp.size / bp.type_size; ++j) {
                if (j) json_write_comma(s);
                fx_write_object(s, f->element_type, items + j * bp.type_size, count_of);
            }
            json_write_array_end(s);
        } else if (f->type == FIELD_TYPE_STRUCT) {
            fx_write_object(s, f->element_type, p, count_of);
        } else {
            fx_write_value(s, f->type, f, f->element_type, f->enum_desc, p);
        }
    }
    json_write_object_end(s);
}

// Writes one value at p. f matters only for strings, et only for structs and ed only for enums, so
// callers pass null for the rest.
inline void fx_write_value(JsonSerializer* s, u32 ft, const FieldDesc* f, const TypeDesc* et, const EnumDesc* ed,
                           const u8* p) {
    switch (ft) {
        case FIELD_TYPE_U8:
        case FIELD_TYPE_U16:
        case FIELD_TYPE_U32:
        case FIELD_TYPE_U64:
            // Integers pass through f64, so above 2^53 neighbouring values can merge:
            // 9007199254740993 is written as 9007199254740992.
            json_write_number(s, (f64)field_read_unsigned(p, field_type_scalar_size(ft)));
            return;
        case FIELD_TYPE_I8:
        case FIELD_TYPE_I16:
        case FIELD_TYPE_I32:
        case FIELD_TYPE_I64:
            json_write_number(s, (f64)field_read_signed(p, field_type_scalar_size(ft)));
            return;
        case FIELD_TYPE_F32: {
            f32 x;
            memcpy(&x, p, 4);
            json_write_number(s, x);
            return;
        }
        case FIELD_TYPE_F64: {
            f64 x;
            memcpy(&x, p, 8);
            json_write_number(s, x);
            return;
        }
        case FIELD_TYPE_B32:
            json_write_bool(s, (i32)field_read_unsigned(p, 4));
            return;
        case FIELD_TYPE_VEC2:
        case FIELD_TYPE_VEC3:
        case FIELD_TYPE_VEC4:
        case FIELD_TYPE_MAT4: {
            // The component count is the byte size over four, so a 64 byte matrix becomes one flat
            // array of 16 numbers.
            u32 n = field_type_scalar_size(ft) / 4;
            json_write_array_begin(s);
            for (u32 i = 0; i < n; ++i) {
                if (i) json_write_comma(s);
                f32 x;
                memcpy(&x, p + 4 * i, 4);
                json_write_number(s, x);
            }
            json_write_array_end(s);
            return;
        }
        case FIELD_TYPE_STRING: {
            // A blob string carries its length and is resolved from p. Without a descriptor, as
            // for array elements and union alternatives, the bytes at p are taken as a pointer to
            // NUL-terminated text.
            if (f && f->blob_string) {
                StringBlob sb;
                memcpy(&sb, p, sizeof sb);
                json_write_string_n(s, (const char*)blob_rel_resolve(p), sb.len);
            } else {
                const char* text;
                memcpy(&text, p, sizeof text);
                json_write_string(s, text);
            }
            return;
        }
        case FIELD_TYPE_ENUM: {
            i64 value = field_read_signed(p, 4);
            // ed must list the value exactly once, since a string is written per matching entry.
            for (u32 i = 0; i < ed->value_count; ++i)
                if (ed->values[i].value == value) json_write_string(s, ed->values[i].name);
            return;
        }
        case FIELD_TYPE_ASSET_REF: {
            StringBlob sb;
            memcpy(&sb, p, sizeof sb);
            json_write_string_n(s, (const char*)blob_rel_resolve(p), sb.len);
            return;
        }
        case FIELD_TYPE_STRUCT:
            fx_write_object(s, et, p, nullptr);
            return;
        default:
            // A kind with no case still writes a token, so the key before it keeps a value.
            json_write_null(s);
            return;
    }
}
