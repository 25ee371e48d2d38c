// type_desc.h: the reflection descriptor records (TypeDesc, FieldDesc, EnumDesc, UnionDesc) that
// every reflected record of the engine is described by, the pure helpers over them, and the small
// table of functions through which this base library reaches the data library's type table and
// printer (the data library fills it when its type table starts; until then types are not found
// by hash and reflected values print as empty braces).
// Descriptors are constant records in read-only data, generated from the record declarations;
// nothing here builds or frees them. Callers: the formatter's reflected-value kind, the blob
// builder and the memory audits here; the data library's type table, parsers, printers and
// snapshots.
// Threads: descriptors are read-only. The hook table is installed once during start-up, before
// worker lanes run, and only read afterwards.
// Never: allocates, or compares names as text (hashes stand for names).
#pragma once

#include "lib/base.h"

struct StringBuilder;

// How a field is stored. The flags is_pointer, dyn_array, blob_array and blob_string of a
// FieldDesc pick among the storage forms of one field type.
enum FieldType {
    FIELD_TYPE_U8 = 0,
    FIELD_TYPE_U16 = 1,
    FIELD_TYPE_U32 = 2,
    FIELD_TYPE_U64 = 3,
    FIELD_TYPE_I8 = 4,
    FIELD_TYPE_I16 = 5,
    FIELD_TYPE_I32 = 6,
    FIELD_TYPE_I64 = 7,
    FIELD_TYPE_F32 = 8,
    FIELD_TYPE_F64 = 9,
    FIELD_TYPE_B32 = 10,
    FIELD_TYPE_VEC2 = 11,
    FIELD_TYPE_VEC3 = 12,
    FIELD_TYPE_VEC4 = 13,
    FIELD_TYPE_MAT4 = 14,
    FIELD_TYPE_STRING = 15,
    FIELD_TYPE_FIXED_STRING = 16,
    FIELD_TYPE_ARRAY = 17,
    FIELD_TYPE_FIXED_ARRAY = 18,
    FIELD_TYPE_STRUCT = 19,
    FIELD_TYPE_ENUM = 20,
    FIELD_TYPE_ASSET_REF = 21,
    FIELD_TYPE_ENTITY = 22,
    FIELD_TYPE_BLOB_HEADER = 23,
    FIELD_TYPE_HANDLE = 24,
    FIELD_TYPE_UNION = 25,
    FIELD_TYPE_OPAQUE = 26,
};

struct TypeDesc;
struct FieldDesc;

struct EnumValue {
    const char* name;  // the enumerator as written in the source
    i64 value;
};

// The first value is the default.
struct EnumDesc {
    const char* name;
    u32 value_count;
    const EnumValue* values;
};

struct UnionAlt {
    const char* name;  // the key that selects it in text formats
    u32 type;          // FieldType
    u32 size;
    const TypeDesc* element_type;  // may be null
    i64 tag;                       // value of the tag field that selects this alternative
};

struct UnionDesc {
    u32 alt_count;
    const UnionAlt* alts;
    u32 size;  // bytes of the union's storage
};

struct TypeDesc {
    const char* name;  // unique in the whole program
    u32 size;
    u32 align;
    u32 field_count;
    u32 portable;  // 1: same layout in 64-bit and 32-bit WebAssembly builds
    const FieldDesc* fields;
    u64 name_hash;            // FNV-1a 64 of the name
    const char* layout_note;  // may be null
};

struct FieldDesc {
    const char* name;  // empty for a union's storage
    u32 type;          // FieldType
    u32 offset;
    u32 size;  // for a fixed array: the elements only, without a count prefix
    const TypeDesc* element_type;
    const EnumDesc* enum_desc;
    u32 array_count;  // fixed array: element capacity; fixed string: character capacity
    const UnionDesc* union_desc;
    u32 element_field_type;  // FIELD_TYPE_OPAQUE when the field has no elements
    u32 count_prefix;        // bytes from the field's offset to its first element (a u32 count precedes)
    u32 is_pointer;          // owned data: a pointer so flagged holds a nested blob
    i32 union_tag_field;     // index of the enum field selecting a union's alternative, else -1
    u32 dyn_array;
    u32 blob_array;
    u32 blob_string;
    u32 transient;
    u64 net;
};

// The descriptors travel in type table blobs with exactly these layouts (pointers widened to
// offsets of the same 8 bytes).
static_assert(sizeof(TypeDesc) == 48 && sizeof(FieldDesc) == 96 && sizeof(EnumDesc) == 24 && sizeof(EnumValue) == 16 &&
                  sizeof(UnionDesc) == 24 && sizeof(UnionAlt) == 32,
              "descriptor layouts");
static_assert(__builtin_offsetof(TypeDesc, fields) == 24 && __builtin_offsetof(TypeDesc, name_hash) == 32 &&
                  __builtin_offsetof(TypeDesc, layout_note) == 40,
              "TypeDesc layout");
static_assert(__builtin_offsetof(FieldDesc, element_type) == 24 && __builtin_offsetof(FieldDesc, enum_desc) == 32 &&
                  __builtin_offsetof(FieldDesc, array_count) == 40 && __builtin_offsetof(FieldDesc, union_desc) == 48 &&
                  __builtin_offsetof(FieldDesc, element_field_type) == 56 &&
                  __builtin_offsetof(FieldDesc, union_tag_field) == 68 && __builtin_offsetof(FieldDesc, net) == 88,
              "FieldDesc layout");
static_assert(__builtin_offsetof(EnumDesc, values) == 16 && __builtin_offsetof(UnionDesc, alts) == 8 &&
                  __builtin_offsetof(UnionDesc, size) == 16 && __builtin_offsetof(UnionAlt, element_type) == 16 &&
                  __builtin_offsetof(UnionAlt, tag) == 24,
              "enum and union layouts");

// ---- Descriptors declared in source ----

// FNV-1a 64 of a type name (TypeDesc.name_hash), at compile time.
constexpr u64 type_name_hash64(const char* name) {
    u64 h = 0xcbf29ce484222325ull;
    for (; *name; ++name) h = (h ^ (u8)*name) * 0x100000001b3ull;
    return h;
}

// One field of a record whose descriptor is written by hand: strings and growable arrays in their
// blob forms, element_field_type the kind of an array's elements, no union tag.
constexpr FieldDesc field_desc(const char* name, u32 type, u32 offset, u32 size, const TypeDesc* element = nullptr,
                               u32 element_field_type = FIELD_TYPE_OPAQUE) {
    FieldDesc f = {};
    f.name = name;
    f.type = type;
    f.offset = offset;
    f.size = size;
    f.element_type = element;
    f.element_field_type = element_field_type;
    f.union_tag_field = -1;
    f.blob_array = type == FIELD_TYPE_ARRAY;
    f.blob_string = type == FIELD_TYPE_STRING;
    return f;
}

// An enum field of 4 bytes described by desc.
constexpr FieldDesc field_desc_enum(const char* name, u32 offset, const EnumDesc* desc) {
    FieldDesc f = field_desc(name, FIELD_TYPE_ENUM, offset, 4);
    f.enum_desc = desc;
    return f;
}

// A fixed array of `count` records of `element` in place; with count_prefix 4 the field starts at
// a u32 count of the elements in use that comes right before them.
constexpr FieldDesc field_desc_fixed_array(const char* name, u32 offset, u32 count, const TypeDesc* element,
                                           u32 count_prefix = 0) {
    FieldDesc f = field_desc(name, FIELD_TYPE_FIXED_ARRAY, offset, count * element->size, element, FIELD_TYPE_STRUCT);
    f.array_count = count;
    f.count_prefix = count_prefix;
    return f;
}

// The description of a hand-described record of plain fields (portable: no pointers).
constexpr TypeDesc type_desc_plain(const char* name, u32 size, u32 align, const FieldDesc* fields, u32 count) {
    return TypeDesc{name, size, align, count, 1, fields, type_name_hash64(name), nullptr};
}

// A field of record T in a hand-written field list, its name, offset and size taken from T; and a
// growable array field of T in its blob form, `element` the elements' type and `kind` their field
// type (where it is used, BlobPtr comes from lib/blob_asset.h).
#define FIELD_DESC(T, field, type) field_desc(#field, type, __builtin_offsetof(T, field), sizeof(((T*)0)->field))
#define FIELD_DESC_ARRAY(T, field, element, kind) \
    field_desc(#field, FIELD_TYPE_ARRAY, __builtin_offsetof(T, field), sizeof(BlobPtr), &element, kind)

// Which alternative of a union holds: the selector itself when it is a valid index, else the first
// alternative (opaque ones skipped) whose type hash matches, else 0.
u32 type_table_blob_index(const UnionDesc* table, i64 selector, u32 type_hash);

// Bytes of one element of a field type: 1, 2, 4, 8, 12, 16 or 64 for the scalars and vectors, the
// element type's size for a struct (0 without one), 0 for every other type.
u32 field_type_element_size(u32 field_type, const TypeDesc* element_type);
// The same for the scalar and vector types 0 to 14 only; 0 above.
u32 field_type_scalar_size(u32 field_type);

// Integers of 1, 2, 4 or 8 bytes at any alignment (other sizes read and write 4 bytes), as enum
// values and union tags are stored.
i64 field_read_signed(const void* p, u32 size);
u64 field_read_unsigned(const void* p, u32 size);
void field_write_int(void* p, u32 size, u64 value);

// ---- Hooks into the data library ----

struct ReflectHooks {
    const TypeDesc* (*type_by_hash)(u32 type_hash);
    void (*print_inline)(StringBuilder* sb, const void* value, const TypeDesc* type);
};

// Installs the table (kept by pointer: it must live for the rest of the process).
void reflect_hooks_install(const ReflectHooks* hooks);
// The registered type with that FNV-1a 32 type hash; null before the data library's type table
// is finalized, or when no type has it.
const TypeDesc* reflect_hook_type_by_hash(u32 type_hash);
// "{ name: value, ... }" through the data library's printer; "{ }" before it is installed.
void reflect_hook_print_inline(StringBuilder* sb, const void* value, const TypeDesc* type);
