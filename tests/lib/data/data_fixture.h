// Hand-built reflected fixture types shared by the data library's tests: FxRecord holds one field
// of every kind a live record can hold, FxBlob every kind a blob asset holds. Their descriptors
// are built once and registered in the process's type table by fx_types().
#pragma once

#include <stddef.h>

#include "lib/blob_asset.h"
#include "lib/blob_type_fixture.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/type_desc.h"

// Defines plain structs with many field kinds and describes their memory layout by hand in the
// descriptor form that reflection code reads. The FxTypes constructor fills the field tables,
// taking most offsets and sizes from the structs themselves. The descriptors point at one another
// and at arrays inside the same FxTypes object, so that object must stay at one address; use it
// through fx_types() instead of copying it. Adding a record field means changing the struct, its
// index in FxRecordField and its entry in the constructor together.
struct FxPair {
    u32 id;
    f32 weight;
};

enum FxShape {
    FX_SHAPE_NONE = 0,
    FX_SHAPE_SPHERE = 1,
    FX_SHAPE_BOX = 2,
    // The gap before 5 makes value and position differ: this entry is at index 3 of shape_values,
    // so a lookup must search by value.
    FX_SHAPE_PAIR = 5,
};

struct FxPairArray {  // plain array: count, then the element pointer
    u32 count;
    // Fills the gap before the 8-byte-aligned pointer, so the padding is a named member.
    u32 pad;
    FxPair* items;
};

struct FxPairDyn {  // growable array with its own allocator
    u32 capacity;
    u32 count;
    u64 reserved;
    FxPair* items;
    Allocator* alloc;
};

struct FxRecord {
    u8 u8v;
    i8 i8v;
    u16 u16v;
    i16 i16v;
    u32 u32v;
    i32 i32v;
    u64 u64v;
    i64 i64v;
    f32 f32v;
    u32 flag;
    f64 f64v;
    f32 v2[2];
    f32 v3[3];
    f32 v4[4];
    f32 m4[16];
    const char* name;
    String title;
    // Live element count of counts. It must stay directly in front of the array, because one
    // descriptor covers both and finds the elements 4 bytes after this member.
    u32 counts_n;
    u32 counts[4];
    FxPair pairs[2];
    FxPair pair;
    FxPair* pair_ptr;
    f32* samples;
    u32 sample_count;
    i32 shape;
    // The shape member above selects the active alternative. The largest one, extent, sets the
    // size of 3 * 4 = 12 bytes.
    union {
        f32 radius;
        f32 extent[3];
        FxPair pair;
    } body;
    u64 entity;
    u64 handle;
    u8 opaque[8];
    FxPairArray list;
    FxPairDyn grow;
    String32Bytes label;
};

struct FxBlob {
    BlobAssetHeader header;
    StringBlob name;
    BlobPtr pairs;
    BlobAssetRef texture;
    u32 count;
    f32 scale;
    f32 pos[3];
    i32 shape;
    // Count prefix of fixed, which must directly follow it, as with counts_n in FxRecord.
    u32 fixed_n;
    u32 fixed[3];
    // Raw storage for the union that blob_union describes; shape tells how to read it.
    u8 body[12];
};

// Field indices of FxRecord, in declaration order.
enum FxRecordField {
    FX_U8,
    FX_I8,
    FX_U16,
    FX_I16,
    FX_U32,
    FX_I32,
    FX_U64,
    FX_I64,
    FX_F32,
    FX_FLAG,
    FX_F64,
    FX_V2,
    FX_V3,
    FX_V4,
    FX_M4,
    FX_NAME,
    FX_TITLE,
    // Stands for counts_n and counts together, so the prefix has no index of its own.
    FX_COUNTS,
    FX_PAIRS,
    FX_PAIR,
    FX_PAIR_PTR,
    FX_SAMPLES,
    FX_SAMPLE_COUNT,
    FX_SHAPE,
    FX_BODY,
    FX_ENTITY,
    FX_HANDLE,
    FX_OPAQUE,
    FX_LIST,
    FX_GROW,
    FX_LABEL,
    // Must stay last: it sizes record_fields and is the field count given for FxRecord.
    FX_FIELD_COUNT
};

// Fields start with no element kind, no union tag and neither blob form (the cases set their own).
inline FieldDesc fx_field(const char* name, u32 type, u32 offset, u32 size) {
    FieldDesc f = field_desc(name, type, offset, size);
    f.blob_array = 0;
    f.blob_string = 0;
    return f;
}

// The hash comes from the name alone, so each described type needs a distinct name.
inline TypeDesc fx_type(const char* name, u32 size, u32 align, u32 count, const FieldDesc* fields) {
    return TypeDesc{name, size, align, count, 1, fields, fnv1a64_cstr(name), nullptr};
}

// Owns every descriptor of the fixture. The member initializers store only the addresses of the
// field and alternative arrays, which the constructor body fills afterwards. A copy would still
// point into the original object.
struct FxTypes {
    EnumValue shape_values[4] = {
        {"FX_SHAPE_NONE", 0}, {"FX_SHAPE_SPHERE", 1}, {"FX_SHAPE_BOX", 2}, {"FX_SHAPE_PAIR", 5}};
    EnumDesc shape_enum = {"FxShape", 4, shape_values};
    FieldDesc pair_fields[2];
    FieldDesc record_fields[FX_FIELD_COUNT];
    FieldDesc blob_fields[10];
    FieldDesc header_fields[1];
    UnionAlt record_alts[3];
    // Three alternatives in 12 bytes of storage, matching the size of the body union in FxRecord.
    UnionDesc record_union = {3, record_alts, 12};
    UnionAlt blob_alts[2];
    UnionDesc blob_union = {2, blob_alts, 12};
    TypeDesc f32_type = fx_type("f32", 4, 4, 0, nullptr);
    TypeDesc u32_type = fx_type("u32", 4, 4, 0, nullptr);
    TypeDesc vec3_type = fx_type("vec3", 12, 4, 0, nullptr);
    TypeDesc string_blob = fx_type("StringBlob", 8, 4, 0, nullptr);
    TypeDesc texture = fx_type("FxTexture", 64, 8, 0, nullptr);
    TypeDesc pair = fx_type("FxPair", sizeof(FxPair), 4, 2, pair_fields);
    TypeDesc record = fx_type("FxRecord", sizeof(FxRecord), 8, FX_FIELD_COUNT, record_fields);
    TypeDesc header = fx_type("BlobAssetHeader", sizeof(BlobAssetHeader), 8, 1, header_fields);
    // The 10 must match both the length of blob_fields and the entries b[0] to b[9] set below.
    TypeDesc blob = fx_type("FxBlob", sizeof(FxBlob), 8, 10, blob_fields);

    FxTypes() {
        pair_fields[0] = fx_field("id", FIELD_TYPE_U32, 0, 4);
        pair_fields[1] = fx_field("weight", FIELD_TYPE_F32, 4, 4);

        FieldDesc* r = record_fields;
// Expands to two arguments, offset and size, so entries follow the struct when members move. For
// u16v it yields offset 2 and size 2, after the two single-byte members.
#define FX_AT(m) (u32) offsetof(FxRecord, m), (u32)sizeof(((FxRecord*)0)->m)
        r[FX_U8] = fx_field("u8v", FIELD_TYPE_U8, FX_AT(u8v));
        r[FX_I8] = fx_field("i8v", FIELD_TYPE_I8, FX_AT(i8v));
        r[FX_U16] = fx_field("u16v", FIELD_TYPE_U16, FX_AT(u16v));
        r[FX_I16] = fx_field("i16v", FIELD_TYPE_I16, FX_AT(i16v));
        r[FX_U32] = fx_field("u32v", FIELD_TYPE_U32, FX_AT(u32v));
        r[FX_I32] = fx_field("i32v", FIELD_TYPE_I32, FX_AT(i32v));
        r[FX_U64] = fx_field("u64v", FIELD_TYPE_U64, FX_AT(u64v));
        r[FX_I64] = fx_field("i64v", FIELD_TYPE_I64, FX_AT(i64v));
        r[FX_F32] = fx_field("f32v", FIELD_TYPE_F32, FX_AT(f32v));
        r[FX_FLAG] = fx_field("flag", FIELD_TYPE_B32, FX_AT(flag));
        r[FX_F64] = fx_field("f64v", FIELD_TYPE_F64, FX_AT(f64v));
        r[FX_V2] = fx_field("v2", FIELD_TYPE_VEC2, FX_AT(v2));
        r[FX_V3] = fx_field("v3", FIELD_TYPE_VEC3, FX_AT(v3));
        r[FX_V4] = fx_field("v4", FIELD_TYPE_VEC4, FX_AT(v4));
        r[FX_M4] = fx_field("m4", FIELD_TYPE_MAT4, FX_AT(m4));
        r[FX_NAME] = fx_field("name", FIELD_TYPE_STRING, FX_AT(name));
        // Tells this const char* apart from title, which has the same field type but is a String
        // held in the record.
        r[FX_NAME].is_pointer = 1;
        r[FX_TITLE] = fx_field("title", FIELD_TYPE_STRING, FX_AT(title));
        // The offset is that of the count, while the size covers only the elements: 4 * 4 = 16
        // bytes. With count_prefix 4 the elements begin at offset + 4, and the whole field spans
        // 20 bytes.
        r[FX_COUNTS] = fx_field("counts", FIELD_TYPE_FIXED_ARRAY, (u32)offsetof(FxRecord, counts_n), 16);
        r[FX_COUNTS].count_prefix = 4;
        r[FX_COUNTS].array_count = 4;
        r[FX_COUNTS].element_field_type = FIELD_TYPE_U32;
        r[FX_COUNTS].element_type = &u32_type;
        // No count is stored beside this array; both elements belong to the field, 2 * 8 = 16
        // bytes.
        r[FX_PAIRS] = fx_field("pairs", FIELD_TYPE_FIXED_ARRAY, FX_AT(pairs));
        r[FX_PAIRS].array_count = 2;
        r[FX_PAIRS].element_field_type = FIELD_TYPE_STRUCT;
        r[FX_PAIRS].element_type = &pair;
        r[FX_PAIR] = fx_field("pair", FIELD_TYPE_STRUCT, FX_AT(pair));
        r[FX_PAIR].element_type = &pair;
        r[FX_PAIR_PTR] = fx_field("pair_ptr", FIELD_TYPE_STRUCT, FX_AT(pair_ptr));
        r[FX_PAIR_PTR].element_type = &pair;
        // The size recorded above is that of the pointer, while element_type describes the struct
        // it points to.
        r[FX_PAIR_PTR].is_pointer = 1;
        // Nothing in this descriptor ties the pointer to sample_count, which is described as an
        // ordinary integer field.
        r[FX_SAMPLES] = fx_field("samples", FIELD_TYPE_F32, FX_AT(samples));
        r[FX_SAMPLES].is_pointer = 1;
        r[FX_SAMPLE_COUNT] = fx_field("sample_count", FIELD_TYPE_U32, FX_AT(sample_count));
        r[FX_SHAPE] = fx_field("shape", FIELD_TYPE_ENUM, FX_AT(shape));
        r[FX_SHAPE].enum_desc = &shape_enum;
        r[FX_BODY] = fx_field("", FIELD_TYPE_UNION, FX_AT(body));
        r[FX_BODY].union_desc = &record_union;
        // The tag is named by its index in record_fields, not by its byte offset, so it must
        // follow any renumbering of the fields.
        r[FX_BODY].union_tag_field = FX_SHAPE;
        r[FX_ENTITY] = fx_field("entity", FIELD_TYPE_ENTITY, FX_AT(entity));
        r[FX_HANDLE] = fx_field("handle", FIELD_TYPE_HANDLE, FX_AT(handle));
        r[FX_OPAQUE] = fx_field("opaque", FIELD_TYPE_OPAQUE, FX_AT(opaque));
        r[FX_LIST] = fx_field("list", FIELD_TYPE_ARRAY, FX_AT(list));
        r[FX_LIST].element_field_type = FIELD_TYPE_STRUCT;
        r[FX_LIST].element_type = &pair;
        r[FX_GROW] = fx_field("grow", FIELD_TYPE_ARRAY, FX_AT(grow));
        r[FX_GROW].element_field_type = FIELD_TYPE_STRUCT;
        r[FX_GROW].element_type = &pair;
        // Marks the FxPairDyn layout with capacity and allocator; list has the same field type but
        // the smaller FxPairArray layout.
        r[FX_GROW].dyn_array = 1;
        r[FX_LABEL] = fx_field("label", FIELD_TYPE_FIXED_STRING, FX_AT(label));
        r[FX_LABEL].array_count = 32;
        r[FX_LABEL].count_prefix = 4;
#undef FX_AT
        // The last value of each entry is the shape that selects it, and the third is its size.
        // FX_SHAPE_NONE has no entry, so a record with that shape has no active alternative.
        record_alts[0] = {"sphere", FIELD_TYPE_F32, 4, nullptr, FX_SHAPE_SPHERE};
        record_alts[1] = {"box", FIELD_TYPE_VEC3, 12, &vec3_type, FX_SHAPE_BOX};
        record_alts[2] = {"duo", FIELD_TYPE_STRUCT, 8, &pair, FX_SHAPE_PAIR};

        FieldDesc* b = blob_fields;
// Defined again for FxBlob; the #undef above is what lets the same name serve both tables.
#define FX_AT(m) (u32) offsetof(FxBlob, m), (u32)sizeof(((FxBlob*)0)->m)
        // Offset 40 and size 16 are written by hand here, so they must be updated if the layout of
        // BlobAssetHeader changes.
        header_fields[0] = fx_field("dependencies", FIELD_TYPE_ARRAY, 40, 16);
        header_fields[0].blob_array = 1;
        header_fields[0].element_field_type = FIELD_TYPE_STRING;
        header_fields[0].element_type = &string_blob;
        b[0] = fx_field("header", FIELD_TYPE_BLOB_HEADER, FX_AT(header));
        b[0].element_type = &header;
        b[1] = fx_field("name", FIELD_TYPE_STRING, FX_AT(name));
        b[1].blob_string = 1;
        b[2] = fx_field("pairs", FIELD_TYPE_ARRAY, FX_AT(pairs));
        // Marks the array as stored through a BlobPtr, unlike the pointer-based list and grow of
        // the live record.
        b[2].blob_array = 1;
        b[2].element_field_type = FIELD_TYPE_STRUCT;
        b[2].element_type = &pair;
        b[3] = fx_field("texture", FIELD_TYPE_ASSET_REF, FX_AT(texture));
        b[3].element_type = &texture;
        b[4] = fx_field("count", FIELD_TYPE_U32, FX_AT(count));
        b[5] = fx_field("scale", FIELD_TYPE_F32, FX_AT(scale));
        b[6] = fx_field("pos", FIELD_TYPE_VEC3, FX_AT(pos));
        b[7] = fx_field("shape", FIELD_TYPE_ENUM, FX_AT(shape));
        b[7].enum_desc = &shape_enum;
        // Same scheme as counts: the offset points at fixed_n, and 12 is the three u32 elements
        // without the 4-byte prefix.
        b[8] = fx_field("fixed", FIELD_TYPE_FIXED_ARRAY, (u32)offsetof(FxBlob, fixed_n), 12);
        b[8].count_prefix = 4;
        b[8].array_count = 3;
        b[8].element_field_type = FIELD_TYPE_U32;
        b[8].element_type = &u32_type;
        b[9] = fx_field("", FIELD_TYPE_UNION, FX_AT(body));
        b[9].union_desc = &blob_union;
        // Index of the shape entry b[7]. There is no enum for blob fields, so inserting an entry
        // before it means changing this number too.
        b[9].union_tag_field = 7;
#undef FX_AT
        // Only two alternatives here: FX_SHAPE_PAIR is a valid value of the shared enum but
        // selects nothing in a blob.
        blob_alts[0] = {"sphere", FIELD_TYPE_F32, 4, nullptr, FX_SHAPE_SPHERE};
        blob_alts[1] = {"box", FIELD_TYPE_VEC3, 12, &vec3_type, FX_SHAPE_BOX};
    }
};

// The fixture's descriptors, registered in the type table and the table finalized on first use.
const FxTypes& fx_types();
