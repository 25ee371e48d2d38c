// Tests of type table blobs: descriptors written relocatable, loaded back, and damage refused.
#include "lib/data/reflect_blob.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "data_fixture.h"
#include "lib/data/json_parser.h"
#include "lib/data/reflect_print.h"
#include "support/test_arena.h"

namespace {

// The result is a copy of the blob's bytes, so it stays valid after the arena behind `alloc` is
// gone. Roots go in as given, repeats included.
std::vector<u8> make_blob(std::vector<const TypeDesc*> roots, Allocator* alloc) {
    u32 size = 0;
    u8* blob = (u8*)type_table_blob(roots.data(), (u32)roots.size(), &size, alloc);
    return std::vector<u8>(blob, blob + size);
}

// Copying the header out with memcpy avoids reading a struct through a byte pointer, so the
// vector's storage needs no particular alignment.
TypeTableBlobHeader header_of(const std::vector<u8>& blob) {
    TypeTableBlobHeader h;
    memcpy(&h, blob.data(), sizeof h);
    return h;
}

// Loads a copy in 16-aligned memory; the copy must live as long as the roots are used.
struct Loaded {
    // The byte size is rounded up to whole words, so 150 bytes take (150 + 7) / 8 = 19 words, or
    // 152 bytes. The loader is still told the exact 150.
    std::vector<u64> words;
    const TypeDesc* const* roots = nullptr;
    u32 count = 0;
    i32 ok = 0;
    explicit Loaded(const std::vector<u8>& blob) : words((blob.size() + 7) / 8) {
        memcpy(words.data(), blob.data(), blob.size());
        // Loading works on the words buffer itself and leaves roots pointing into it. A copied
        // Loaded would own new words while its roots still pointed into the source's buffer.
        ok = type_table_blob_load(words.data(), (u32)blob.size(), &roots, &count);
    }
};

// Two descriptors describe the same layout, names compared as text.
void expect_same_type(const TypeDesc* a, const TypeDesc* b, u32 depth = 0) {
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(a->name, b->name);
    EXPECT_EQ(a->size, b->size);
    EXPECT_EQ(a->align, b->align);
    EXPECT_EQ(a->name_hash, b->name_hash);
    // Has to stop on a mismatch, because the loop below indexes both field arrays with a's count.
    ASSERT_EQ(a->field_count, b->field_count) << a->name;
    // Bounds the recursion for types that reach themselves. Fields are compared at depths 0 to 4;
    // at depth 5 only the name, size, alignment, hash and field count are.
    if (depth > 4) return;
    for (u32 i = 0; i < a->field_count; ++i) {
        const FieldDesc* f = &a->fields[i];
        const FieldDesc* g = &b->fields[i];
        EXPECT_STREQ(f->name, g->name);
        EXPECT_EQ(memcmp(&f->type, &g->type, 12), 0) << f->name;  // type, offset, size
        EXPECT_EQ(f->array_count, g->array_count);
        // One byte comparison spans several neighbouring members, so the 40 must follow any change
        // to that part of FieldDesc.
        EXPECT_EQ(memcmp(&f->element_field_type, &g->element_field_type, 40), 0) << f->name;  // the flags and net
        // The two sides hold pointers into different memory, so the addresses can't be compared.
        // Negating each one checks that both are null or both are set.
        EXPECT_EQ(!f->element_type, !g->element_type);
        if (f->element_type && g->element_type) expect_same_type(f->element_type, g->element_type, depth + 1);
        // An ASSERT rather than an EXPECT, since g's pointer is dereferenced next on the strength
        // of f's being set.
        ASSERT_EQ(!f->enum_desc, !g->enum_desc);
        if (f->enum_desc) {
            EXPECT_STREQ(f->enum_desc->name, g->enum_desc->name);
            ASSERT_EQ(f->enum_desc->value_count, g->enum_desc->value_count);
            for (u32 j = 0; j < f->enum_desc->value_count; ++j) {
                EXPECT_STREQ(f->enum_desc->values[j].name, g->enum_desc->values[j].name);
                EXPECT_EQ(f->enum_desc->values[j].value, g->enum_desc->values[j].value);
            }
        }
        ASSERT_EQ(!f->union_desc, !g->union_desc);
        if (f->union_desc) {
            ASSERT_EQ(f->union_desc->alt_count, g->union_desc->alt_count);
            EXPECT_EQ(f->union_desc->size, g->union_desc->size);
            for (u32 j = 0; j < f->union_desc->alt_count; ++j) {
                const UnionAlt* x = &f->union_desc->alts[j];
                const UnionAlt* y = &g->union_desc->alts[j];
                EXPECT_STREQ(x->name, y->name);
                EXPECT_EQ(x->type, y->type);
                EXPECT_EQ(x->size, y->size);
                EXPECT_EQ(x->tag, y->tag);
                // Alternatives are checked only for having an element type or not; the type itself
                // is not followed from here.
                EXPECT_EQ(!x->element_type, !y->element_type);
            }
        }
    }
}

TEST(ReflectBlob, a_bare_type_is_header_root_entry_and_name) {
    TestArena a;
    TypeDesc bare = fx_type("Bare", 4, 4, 0, nullptr);
    std::vector<u8> blob = make_blob({&bare}, &a.alloc);
    // 88 bytes of header, 8 for one root, 48 for one type entry, 1 for the empty string and 5 for
    // "Bare" with its terminator make 150.
    EXPECT_EQ(blob.size(), 88u + 8 + 48 + 1 + 5);
    TypeTableBlobHeader h = header_of(blob);
    EXPECT_EQ(memcmp(blob.data(), "QVTT", 4), 0);
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.layout, 0x923b27378f8c8085ull);
    EXPECT_EQ(h.total_size, blob.size());
    EXPECT_EQ(h.roots_offset, 88u);
    // With no fields, enums or unions, the pool follows the type entry directly, at 144. The empty
    // string sits there and "Bare" starts at 145.
    EXPECT_EQ(h.pool_offset, 88u + 8 + 48);
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_EQ(blob[h.pool_offset], 0);
    EXPECT_STREQ((const char*)blob.data() + h.pool_offset + 1, "Bare");
    Loaded l(blob);
    ASSERT_EQ(l.ok, 1);
    ASSERT_EQ(l.count, 1u);
    EXPECT_STREQ(l.roots[0]->name, "Bare");
    // A null array with a count of zero loads as null; the same null with a nonzero count is
    // refused in the damage test.
    EXPECT_EQ(l.roots[0]->fields, nullptr);
    EXPECT_EQ(l.roots[0]->layout_note, nullptr);
}

TEST(ReflectBlob, shared_types_and_names_are_stored_once) {
    TestArena a;
    FieldDesc inner_fields[1] = {fx_field("Leaf", FIELD_TYPE_U32, 0, 4)};  // a field named like a type
    TypeDesc leaf = fx_type("Leaf", 4, 4, 1, inner_fields);
    FieldDesc a_fields[1] = {fx_field("x", FIELD_TYPE_STRUCT, 0, 4)};
    FieldDesc b_fields[1] = {fx_field("x", FIELD_TYPE_STRUCT, 0, 4)};
    a_fields[0].element_type = &leaf;
    b_fields[0].element_type = &leaf;
    TypeDesc ta = fx_type("A", 4, 4, 1, a_fields), tb = fx_type("B", 4, 4, 1, b_fields);
    std::vector<u8> blob = make_blob({&ta, &tb, &ta}, &a.alloc);
    TypeTableBlobHeader h = header_of(blob);
    EXPECT_EQ(h.type_count, 3u);                 // A, Leaf, B
    EXPECT_EQ(h.field_count, 3u);                // one each
    // Adds up to 12 bytes. Storing the second "x" and the second "Leaf" again would add 2 + 5 and
    // give 19.
    EXPECT_EQ(h.pool_size, 1u + 2 + 2 + 5 + 2);  // "", "A", "x", "Leaf", "B"
    Loaded l(blob);
    ASSERT_EQ(l.ok, 1);
    ASSERT_EQ(l.count, 3u);
    EXPECT_EQ(l.roots[0], l.roots[2]);  // a root given twice points at one entry
    EXPECT_STREQ(l.roots[1]->name, "B");
    EXPECT_EQ(l.roots[0]->fields[0].element_type, l.roots[1]->fields[0].element_type);
    // Compares addresses, not text: the field name and the type name must be the very same pool
    // string.
    EXPECT_EQ(l.roots[0]->fields[0].element_type->fields[0].name, l.roots[0]->fields[0].element_type->name);
}

// Descriptors built member by member in memory that held other bytes (as on the stack or the heap)
// leave their padding as it was: the blob must not carry it.
TEST(ReflectBlob, padding_in_the_descriptors_does_not_reach_the_blob) {
    // Keeps every descriptor in one block, so a single memset reaches all their padding and the
    // pointers between them stay inside it.
    struct Set {
        EnumValue values[1];
        EnumDesc shape;
        UnionAlt alts[1];
        UnionDesc shapes;
        FieldDesc fields[2];
        TypeDesc type;
    };
    auto blob_of = [](u8 fill) {
        alignas(Set) u8 storage[sizeof(Set)];
        memset(storage, fill, sizeof storage);
        Set* s = (Set*)storage;
        s->values[0].name = "ONE";
        s->values[0].value = 1;
        s->shape.name = "Shape";
        s->shape.value_count = 1;
        s->shape.values = s->values;
        s->alts[0].name = "one";
        s->alts[0].type = FIELD_TYPE_U32;
        s->alts[0].size = 4;
        s->alts[0].element_type = nullptr;
        s->alts[0].tag = 1;
        s->shapes.alt_count = 1;
        s->shapes.alts = s->alts;
        s->shapes.size = 4;
        for (FieldDesc& f : s->fields) {
            // Defaults are copied member by member because assigning the whole struct could also
            // copy its padding and wipe out the fill.
            FieldDesc plain = field_desc("", FIELD_TYPE_U32, 0, 4);
            f.name = plain.name;
            f.type = plain.type;
            f.offset = plain.offset;
            f.size = plain.size;
            f.element_type = plain.element_type;
            f.enum_desc = plain.enum_desc;
            f.array_count = plain.array_count;
            f.union_desc = plain.union_desc;
            f.element_field_type = plain.element_field_type;
            f.count_prefix = plain.count_prefix;
            f.is_pointer = plain.is_pointer;
            f.union_tag_field = plain.union_tag_field;
            f.dyn_array = plain.dyn_array;
            f.blob_array = plain.blob_array;
            f.blob_string = plain.blob_string;
            f.transient = plain.transient;
            f.net = plain.net;
        }
        // Turns the two default fields into an 8-byte record: the enum in bytes 0 to 3 and the
        // union in bytes 4 to 7.
        s->fields[0].name = "kind";
        s->fields[0].type = FIELD_TYPE_ENUM;
        s->fields[0].enum_desc = &s->shape;
        s->fields[1].name = "value";
        s->fields[1].type = FIELD_TYPE_UNION;
        s->fields[1].offset = 4;
        s->fields[1].union_desc = &s->shapes;
        s->fields[1].union_tag_field = 0;
        s->type.name = "Padded";
        s->type.size = 8;
        s->type.align = 4;
        s->type.field_count = 2;
        s->type.portable = 1;
        s->type.fields = s->fields;
        s->type.name_hash = fnv1a64_cstr("Padded");
        s->type.layout_note = nullptr;
        TestArena a;
        // The bytes are copied out before storage and the arena end with the lambda, so the
        // returned vector depends on neither.
        return make_blob({&s->type}, &a.alloc);
    };
    // A padding byte or unset member that got through would be 0x00 in one blob and 0xFF in the
    // other, so comparing all bytes exposes it.
    const std::vector<u8> zeros = blob_of(0x00), ones = blob_of(0xFF);
    EXPECT_EQ(zeros, ones);
    Loaded l(ones);
    ASSERT_EQ(l.ok, 1);
    EXPECT_EQ(l.roots[0]->fields[1].union_desc->alts[0].tag, 1);
    EXPECT_STREQ(l.roots[0]->fields[0].enum_desc->values[0].name, "ONE");
}

TEST(ReflectBlob, loaded_descriptors_read_data_as_the_originals_do) {
    const FxTypes& fx = fx_types();
    TestArena a;
    std::vector<u8> blob = make_blob({&fx.record, &fx.blob}, &a.alloc);
    Loaded l(blob);
    ASSERT_EQ(l.ok, 1);
    ASSERT_EQ(l.count, 2u);
    expect_same_type(l.roots[0], &fx.record);
    expect_same_type(l.roots[1], &fx.blob);

    // The loaded record type parses and prints a value exactly like the compiled-in one.
    const char* text = R"({"u32v": 7, "name": "x", "counts": [1, 2], "shape": "FX_SHAPE_BOX", "box": [1, 2, 3]})";
    // The same text is parsed once per descriptor, and each result is printed with the descriptor
    // that parsed it, so a difference in either step shows up in the strings.
    FxRecord* x = (FxRecord*)_json_parse(text, &fx.record, &a.alloc);
    FxRecord* y = (FxRecord*)_json_parse(text, l.roots[0], &a.alloc);
    ASSERT_TRUE(x && y);
    char bx[2048], by[2048];
    reflect_format_value(bx, sizeof bx, x, &fx.record);
    reflect_format_value(by, sizeof by, y, l.roots[0]);
    EXPECT_STREQ(bx, by);
}

TEST(ReflectBlob, foreign_or_damaged_blobs_are_refused_untouched) {
    const FxTypes& fx = fx_types();
    TestArena a;
    std::vector<u8> good = make_blob({&fx.record}, &a.alloc);
    TypeTableBlobHeader h = header_of(good);
    auto set_u32 = [](std::vector<u8>& b, u64 at, u32 v) { memcpy(b.data() + at, &v, 4); };
    auto set_u64 = [](std::vector<u8>& b, u64 at, u64 v) { memcpy(b.data() + at, &v, 8); };
    const u64 field0 = h.fields_offset, type0 = h.types_offset;
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
        // Added to the size passed to the loader, without touching the bytes, so a wrong size can
        // be tested apart from wrong content.
        i64 size_change;
    } cases[] = {
        {"size given 2 short of the header's", [](std::vector<u8>&) {}, -2},
        {"header says 2 more than real", [&](std::vector<u8>& b) { set_u32(b, 16, h.total_size + 2); }, 0},
        {"magic", [](std::vector<u8>& b) { b[0] = 'X'; }, 0},
        {"version", [&](std::vector<u8>& b) { set_u32(b, 4, 1); }, 0},
        {"layout", [&](std::vector<u8>& b) { set_u64(b, 8, 1); }, 0},
        {"a gap before the pool", [&](std::vector<u8>& b) { set_u32(b, 80, h.pool_offset + 8); }, 0},
        {"pool not terminated", [&](std::vector<u8>& b) { b.back() = 'x'; }, 0},
        {"name past the pool", [&](std::vector<u8>& b) { set_u64(b, field0, h.total_size); }, 0},
        {"element type into the pool", [&](std::vector<u8>& b) { set_u64(b, field0 + 24, h.pool_offset); }, 0},
        {"element type between entries", [&](std::vector<u8>& b) { set_u64(b, field0 + 24, type0 + 8); }, 0},
        {"fields run past their section",
         [&](std::vector<u8>& b) { set_u64(b, type0 + 24, h.fields_offset + 96ull * (h.field_count - 1)); }, 0},
        {"root into the fields", [&](std::vector<u8>& b) { set_u64(b, 88, field0); }, 0},
        {"too short for a header", [](std::vector<u8>& b) { b.resize(40); }, 0},
        // Arrays with a count but no place: readers would walk a null pointer.
        {"fields null with a field count", [&](std::vector<u8>& b) { set_u64(b, type0 + 24, 0); }, 0},
        {"enum values null with a value count",
         [&](std::vector<u8>& b) { set_u64(b, h.enums_offset + offsetof(EnumDesc, values), 0); }, 0},
    };
    for (const Case& c : cases) {
        std::vector<u8> bad = good;
        c.damage(bad);
        // Taken after the damage, so the comparison below shows whether a refused load had already
        // rewritten some offsets.
        std::vector<u8> before = bad;
        // The extra zeroed word keeps the two bytes claimed by the oversized header case inside
        // the buffer.
        std::vector<u64> words((bad.size() + 7) / 8 + 1);
        memcpy(words.data(), bad.data(), bad.size());
        // Starts with a non-null pointer and a count of 99, so the checks below prove that a
        // refusal clears both outputs. The pointer is only compared, not followed.
        const TypeDesc* const* roots = (const TypeDesc* const*)&good;
        u32 count = 99;
        // The negative change wraps in unsigned arithmetic and comes out right: 150 with -2 gives
        // 148.
        EXPECT_EQ(type_table_blob_load(words.data(), (u32)(bad.size() + c.size_change), &roots, &count), 0) << c.what;
        EXPECT_EQ(roots, nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(memcmp(words.data(), before.data(), before.size()), 0) << c.what;
    }
    const TypeDesc* const* roots;
    u32 count;
    EXPECT_EQ(type_table_blob_load(nullptr, 100, &roots, &count), 0);
    // The undamaged blob must still load, which ties the refusals above to the damage and not to
    // the blob they started from.
    Loaded ok(good);
    EXPECT_EQ(ok.ok, 1);
}

}  // namespace
