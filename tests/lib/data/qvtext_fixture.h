// A blob asset type with one field of every kind typed text reads and writes (QtDoc), its nested
// asset (QtInner) and element type (QtPair), and a canonical text of it as the writer lays it out.
#pragma once

#include <stddef.h>

#include "data_fixture.h"
#include "lib/blob_asset.h"
#include "lib/string_builder.h"

// The jump to 7 keeps an enumerator's value apart from its position in the list, and no union
// alternative belongs to that value.
enum QtKind {
    QT_KIND_BALL = 0,
    QT_KIND_CRATE = 1,
    QT_KIND_NONE = 7,
};

// One element type serves the growable array, the fixed array, the plain nested struct and the
// crate alternative, so a change to its layout reaches all four descriptors.
struct QtPair {
    u32 id;
    f32 weight;
};

// Nested asset with its own header, reached through an offset in QtDoc. The pad member has no
// descriptor, so it does not appear in text.
struct QtInner {
    BlobAssetHeader header;
    u32 depth;
    u32 pad;
    StringBlob note;
};

// Members stand in the order their text lines must follow, as the reader refuses fields out of
// declaration order. A new member therefore needs its QtField entry and its descriptor at the
// matching place.
struct QtDoc {
    BlobAssetHeader header;
    u8 a_u8;
    i8 a_i8;
    u16 a_u16;
    i16 a_i16;
    u32 a_u32;
    i32 a_i32;
    u64 a_u64;
    i64 a_i64;
    f32 a_f32;
    u32 a_b32;
    f64 a_f64;
    f32 v2[2];
    f32 v3[3];
    f32 v4[4];
    f32 m4[16];
    StringBlob name;
    String64Bytes label;
    BlobPtr pairs;
    BlobPtr tags;
    BlobPtr weights;
    BlobPtr refs;
    // Count of the used elements of the array below: "fixed 2 7 8" sets it to 2 and leaves the
    // third slot unused.
    u32 fixed_n;
    u32 fixed[3];
    // Has no count member, unlike the array above, though its text line still states the number of
    // elements.
    QtPair duo[2];
    QtPair pair;
    i32 inner_offset;  // pointer to a nested QtInner asset
    u32 inner_pad;
    i32 kind;
    // The kind member says which alternative is live. Both start at the same offset, so radius
    // shares its bytes with the id of crate.
    union {
        f32 radius;
        QtPair crate;
    } body;
    BlobAssetRef texture;
    u64 entity;
    u64 handle;
    u8 opaque[8];
    u32 scratch;  // transient
};

// Indexes into doc_fields, in the order of QtDoc's members. The values are used as numbers too:
// the union names its tag field by QT_KIND, and one loop runs from QT_PAIRS to QT_REFS.
enum QtField {
    QT_HEADER,
    QT_U8,
    QT_I8,
    QT_U16,
    QT_I16,
    QT_U32,
    QT_I32,
    QT_U64,
    QT_I64,
    QT_F32,
    QT_B32,
    QT_F64,
    QT_V2,
    QT_V3,
    QT_V4,
    QT_M4,
    QT_NAME,
    QT_LABEL,
    QT_PAIRS,
    QT_TAGS,
    QT_WEIGHTS,
    QT_REFS,
    QT_FIXED,
    QT_DUO,
    QT_PAIR,
    QT_INNER,
    QT_KIND,
    QT_BODY,
    QT_TEXTURE,
    QT_ENTITY,
    QT_HANDLE,
    QT_OPAQUE,
    QT_SCRATCH,
    QT_FIELD_COUNT
};

// Descriptors here point at other members of the same object, so a copied QtTypes would still
// refer to the one it was copied from. Keep it in one place, as qt_types() does.
struct QtTypes {
    EnumValue kind_values[3] = {{"QT_KIND_BALL", 0}, {"QT_KIND_CRATE", 1}, {"QT_KIND_NONE", 7}};
    EnumDesc kind_enum = {"QtKind", 3, kind_values};
    FieldDesc pair_fields[2];
    FieldDesc inner_fields[3];
    FieldDesc doc_fields[QT_FIELD_COUNT];
    UnionAlt body_alts[2];
    // Two alternatives in 8 bytes, the size of the larger one, QtPair.
    UnionDesc body_union = {2, body_alts, 8};
    TypeDesc f32_type = fx_type("f32", 4, 4, 0, nullptr);
    TypeDesc u32_type = fx_type("u32", 4, 4, 0, nullptr);
    TypeDesc string_blob = fx_type("StringBlob", 8, 4, 0, nullptr);
    TypeDesc asset_ref = fx_type("BlobAssetRef", 24, 8, 0, nullptr);
    // No struct of this name is needed: a reference only takes the name, the size of 64 and the
    // hash from it.
    TypeDesc texture = fx_type("QtTexture", 64, 8, 0, nullptr);
    TypeDesc pair = fx_type("QtPair", sizeof(QtPair), 4, 2, pair_fields);
    TypeDesc inner = fx_type("QtInner", sizeof(QtInner), 8, 3, inner_fields);
    TypeDesc doc = fx_type("QtDoc", sizeof(QtDoc), 8, QT_FIELD_COUNT, doc_fields);

    // Runs after the member initializers, so the type descriptors already hold the addresses of
    // the field arrays that are filled in here.
    QtTypes() {
        pair_fields[0] = fx_field("id", FIELD_TYPE_U32, 0, 4);
        pair_fields[1] = fx_field("weight", FIELD_TYPE_F32, 4, 4);
        inner_fields[0] = fx_field("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader));
        inner_fields[1] = fx_field("depth", FIELD_TYPE_U32, offsetof(QtInner, depth), 4);
        inner_fields[2] = fx_field("note", FIELD_TYPE_STRING, offsetof(QtInner, note), 8);
        inner_fields[2].blob_string = 1;
        FieldDesc* d = doc_fields;
// Expands to two arguments, offset and size, which fill the last two parameters of fx_field. The
// null pointer is never followed, since sizeof does not evaluate its operand.
#define QT_AT(m) (u32) offsetof(QtDoc, m), (u32)sizeof(((QtDoc*)0)->m)
        d[QT_HEADER] = fx_field("header", FIELD_TYPE_BLOB_HEADER, QT_AT(header));
        d[QT_U8] = fx_field("a_u8", FIELD_TYPE_U8, QT_AT(a_u8));
        d[QT_I8] = fx_field("a_i8", FIELD_TYPE_I8, QT_AT(a_i8));
        d[QT_U16] = fx_field("a_u16", FIELD_TYPE_U16, QT_AT(a_u16));
        d[QT_I16] = fx_field("a_i16", FIELD_TYPE_I16, QT_AT(a_i16));
        d[QT_U32] = fx_field("a_u32", FIELD_TYPE_U32, QT_AT(a_u32));
        d[QT_I32] = fx_field("a_i32", FIELD_TYPE_I32, QT_AT(a_i32));
        d[QT_U64] = fx_field("a_u64", FIELD_TYPE_U64, QT_AT(a_u64));
        d[QT_I64] = fx_field("a_i64", FIELD_TYPE_I64, QT_AT(a_i64));
        d[QT_F32] = fx_field("a_f32", FIELD_TYPE_F32, QT_AT(a_f32));
        d[QT_B32] = fx_field("a_b32", FIELD_TYPE_B32, QT_AT(a_b32));
        d[QT_F64] = fx_field("a_f64", FIELD_TYPE_F64, QT_AT(a_f64));
        d[QT_V2] = fx_field("v2", FIELD_TYPE_VEC2, QT_AT(v2));
        d[QT_V3] = fx_field("v3", FIELD_TYPE_VEC3, QT_AT(v3));
        d[QT_V4] = fx_field("v4", FIELD_TYPE_VEC4, QT_AT(v4));
        d[QT_M4] = fx_field("m4", FIELD_TYPE_MAT4, QT_AT(m4));
        d[QT_NAME] = fx_field("name", FIELD_TYPE_STRING, QT_AT(name));
        d[QT_NAME].blob_string = 1;
        d[QT_LABEL] = fx_field("label", FIELD_TYPE_FIXED_STRING, QT_AT(label));
        d[QT_PAIRS] = fx_field("pairs", FIELD_TYPE_ARRAY, QT_AT(pairs));
        d[QT_PAIRS].element_type = &pair;
        d[QT_PAIRS].element_field_type = FIELD_TYPE_STRUCT;
        d[QT_TAGS] = fx_field("tags", FIELD_TYPE_ARRAY, QT_AT(tags));
        d[QT_TAGS].element_type = &string_blob;
        d[QT_TAGS].element_field_type = FIELD_TYPE_STRING;
        d[QT_WEIGHTS] = fx_field("weights", FIELD_TYPE_ARRAY, QT_AT(weights));
        d[QT_WEIGHTS].element_type = &f32_type;
        d[QT_REFS] = fx_field("refs", FIELD_TYPE_ARRAY, QT_AT(refs));
        d[QT_REFS].element_type = &asset_ref;
        d[QT_REFS].element_field_type = FIELD_TYPE_ASSET_REF;
        // Relies on pairs, tags, weights and refs being neighbours in QtField; an entry put
        // between them would be marked as a growable array as well.
        for (u32 i = QT_PAIRS; i <= QT_REFS; i++) d[i].blob_array = 1;
        // The offset is that of the count, while the size of 12 covers only the three u32
        // elements; count_prefix accounts for the 4 bytes in front of them.
        d[QT_FIXED] = fx_field("fixed", FIELD_TYPE_FIXED_ARRAY, (u32)offsetof(QtDoc, fixed_n), 12);
        d[QT_FIXED].count_prefix = 4;
        d[QT_FIXED].array_count = 3;
        d[QT_FIXED].element_type = &u32_type;
        d[QT_FIXED].element_field_type = FIELD_TYPE_U32;
        d[QT_DUO] = fx_field("duo", FIELD_TYPE_FIXED_ARRAY, QT_AT(duo));
        d[QT_DUO].array_count = 2;
        d[QT_DUO].element_type = &pair;
        d[QT_DUO].element_field_type = FIELD_TYPE_STRUCT;
        d[QT_PAIR] = fx_field("pair", FIELD_TYPE_STRUCT, QT_AT(pair));
        d[QT_PAIR].element_type = &pair;
        // The size of 8 spans the offset and the pad after it. With is_pointer set, the value is
        // found by following the offset, not at this place.
        d[QT_INNER] = fx_field("inner", FIELD_TYPE_STRUCT, (u32)offsetof(QtDoc, inner_offset), 8);
        d[QT_INNER].element_type = &inner;
        d[QT_INNER].is_pointer = 1;
        d[QT_KIND] = fx_field("kind", FIELD_TYPE_ENUM, QT_AT(kind));
        d[QT_KIND].enum_desc = &kind_enum;
        d[QT_BODY] = fx_field("", FIELD_TYPE_UNION, QT_AT(body));
        d[QT_BODY].union_desc = &body_union;
        // A field index, not a byte offset. The tag comes before the union, so its line is read
        // first and an alternative that disagrees with it can be refused.
        d[QT_BODY].union_tag_field = QT_KIND;
        d[QT_TEXTURE] = fx_field("texture", FIELD_TYPE_ASSET_REF, QT_AT(texture));
        d[QT_TEXTURE].element_type = &texture;
        d[QT_ENTITY] = fx_field("entity", FIELD_TYPE_ENTITY, QT_AT(entity));
        d[QT_HANDLE] = fx_field("handle", FIELD_TYPE_HANDLE, QT_AT(handle));
        d[QT_OPAQUE] = fx_field("opaque", FIELD_TYPE_OPAQUE, QT_AT(opaque));
        d[QT_SCRATCH] = fx_field("scratch", FIELD_TYPE_U32, QT_AT(scratch));
        d[QT_SCRATCH].transient = 1;
#undef QT_AT
        // Each entry gives the line name, kind, size, element type and the tag value that selects
        // it; reading "crate" without a kind line sets the tag to 1.
        body_alts[0] = {"ball", FIELD_TYPE_F32, 4, nullptr, QT_KIND_BALL};
        body_alts[1] = {"crate", FIELD_TYPE_STRUCT, 8, &pair, QT_KIND_CRATE};
    }
};

// Built on the first call and never destroyed, so descriptor addresses stay valid for the whole
// run and every test shares one set.
inline const QtTypes& qt_types() {
    static QtTypes* types = new QtTypes();
    return *types;
}

// Every field kind, laid out exactly as qvtext_write writes it.
inline const char* qt_canonical_text() {
    // Compared byte for byte, so the space after m4 and the blank lines between struct elements
    // count. The label is in backticks because it contains double quotes. One reference names its
    // type, u8, while the other gives size 64 and hash 77 as numbers. Only crate appears from the
    // union, as kind selects it, and handle, opaque and scratch have no line.
    return "type QtDoc\n"
           "version 3\n"
           "---\n"
           "a_u8 200\n"
           "a_i8 -100\n"
           "a_u16 65535\n"
           "a_i16 -32768\n"
           "a_u32 4000000000\n"
           "a_i32 -2000000000\n"
           "a_u64 18446744073709551615\n"
           "a_i64 -9223372036854775807\n"
           "a_f32 0.100000\n"
           "a_b32 true\n"
           "a_f64 2.500000\n"
           "v2 1.000000 -2.000000\n"
           "v3 0.500000 0.250000 0.125000\n"
           "v4 1.000000 2.000000 3.000000 4.000000\n"
           "m4 \n"
           "name \"shop front\"\n"
           "label `say \"hi\"`\n"
           "pairs 2\n"
           "  id 1\n"
           "  weight 0.500000\n"
           "\n"
           "  id 2\n"
           "  weight 1.500000\n"
           "tags 3 \"red\" \"\" \"big blue\"\n"
           "weights 3 1.000000 2.000000 3.000000\n"
           "refs 2\n"
           "  \"a.qva\" u8\n"
           "\n"
           "  \"b.qva\" 64 77\n"
           "fixed 2 7 8\n"
           "duo 2\n"
           "  id 3\n"
           "  weight 0.000000\n"
           "\n"
           "  id 4\n"
           "  weight 0.000000\n"
           "pair\n"
           "  id 5\n"
           "  weight 2.000000\n"
           "inner\n"
           "  depth 9\n"
           "  note \"deep\"\n"
           "kind QT_KIND_CRATE\n"
           "crate\n"
           "  id 6\n"
           "  weight 0.750000\n"
           "texture \"tex/wood.qva\" QtTexture\n"
           "entity 123456789\n";
}
