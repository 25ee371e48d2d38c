// Tests of the type table and reflection printing.
#include "lib/data/reflect.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "data_fixture.h"
#include "lib/data/reflect_print.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "support/test_log_capture.h"

namespace {

// Exercises four things in turn: choosing a blob type from a union, the life of the process-wide
// type table, lookups in it, and the text printed for values and types. Tables are registered
// first, then finalized once; registering later, or looking up by name earlier, ends the process.
// The cases that build their own tables therefore run in child processes, while the lookup and
// printing tests share the descriptors of fx_types(). Long and inline printing go through two
// small helpers that return the builder's text as a string.
const TypeDesc k_mesh = {"MeshBlob", 16, 8, 0, 1, nullptr, 0, nullptr};
const TypeDesc k_texture = {"TextureBlob", 32, 8, 0, 1, nullptr, 0, nullptr};

TEST(Reflect, blob_index_takes_a_valid_selector_else_matches_the_type_hash) {
    // FNV-1a 32 of "TextureBlob", computed by hand so the test does not restate the code.
    u32 h = 0x811c9dc5u;
    // The xor comes before the multiply, which wraps modulo 2^32.
    for (const char* p = "TextureBlob"; *p; ++p) h = (h ^ (u8)*p) * 16777619u;
    const UnionAlt alts[] = {
        {"raw", FIELD_TYPE_OPAQUE, 32, &k_texture, 0},  // opaque entries never match
        {"mesh", FIELD_TYPE_STRUCT, 16, &k_mesh, 1},
        {"tex", FIELD_TYPE_STRUCT, 32, &k_texture, 2},
    };
    const UnionDesc table = {3, alts, 32};
    const UnionDesc empty = {0, nullptr, 0};
    struct Case {
        const UnionDesc* table;
        i64 selector;
        u32 hash;
        u32 expected;
    } cases[] = {
        {&table, 1, h, 1},                          // a valid selector wins over the hash
        {&table, 0, 0, 0},  {&table, 3, h, 2},      // past the end: the hash decides, skipping the opaque entry
        {&table, -1, h, 2}, {&table, 7, 12345, 0},  // nothing matches
        {&empty, 0, h, 0},  {&empty, 5, h, 0},
    };
    // Index 0 is both a valid choice and the answer when nothing matches, so the result alone does
    // not tell the two apart. With selector 3 and the texture's hash the answer is 2, although
    // entry 0 refers to the same type, because entry 0 is opaque.
    for (const Case& c : cases)
        EXPECT_EQ(type_table_blob_index(c.table, c.selector, c.hash), c.expected) << "selector " << c.selector;
}

// ---- The table's life, each case in a fresh process (the table is process-wide) ----

std::vector<TypeDesc> make_types(u32 n, const char* prefix) {
    // The descriptors point at the characters of these strings, so the strings must outlive them
    // and must not move. The list is static for the first reason and reserved up front for the
    // second: short strings may keep their characters inside the object, and a reallocation would
    // leave earlier names dangling. The reserve covers all calls in one process together.
    static std::vector<std::string> names;
    names.reserve(100000);
    std::vector<TypeDesc> types;
    for (u32 i = 0; i < n; ++i) {
        names.push_back(std::string(prefix) + std::to_string(i));
        types.push_back(fx_type(names.back().c_str(), 4, 4, 0, nullptr));
    }
    return types;
}

// The results point into the vector passed in, so it must stay alive and must not grow while the
// table is in use.
std::vector<const TypeDesc*> pointers(std::vector<TypeDesc>& types) {
    std::vector<const TypeDesc*> out;
    for (TypeDesc& t : types) out.push_back(&t);
    return out;
}

// The DeathTest suffix matters: GoogleTest runs suites named this way before the others, so the
// children start before the tests below have used a finalized table.
TEST(ReflectTableDeathTest, registration_closes_at_finalize) {
    EXPECT_DEATH(
        {
            type_table_finalize();
            type_table_register(nullptr, 0);
        },
        "type_table_register after finalize");
    // Eight registrations fit and the ninth fails. Empty tables count towards the limit too.
    EXPECT_DEATH(
        {
            for (u32 i = 0; i < 9; ++i) type_table_register(nullptr, 0);
        },
        "type_table_register: too many tables \\(max 8\\)");
    EXPECT_DEATH((void)type_table_get("x"), "type_table_get before type_table_finalize");
    EXPECT_DEATH((void)type_table_dense_entries(nullptr), "type_table_dense_entries before type_table_finalize");
}

TEST(ReflectTableDeathTest, duplicate_names_end_the_process_naming_both) {
    // The sizes differ, 4 and 8, so the name alone makes the two clash.
    EXPECT_DEATH(
        {
            static TypeDesc a = fx_type("Camera", 4, 4, 0, nullptr);
            static TypeDesc b = fx_type("Camera", 8, 4, 0, nullptr);
            static const TypeDesc* t1[] = {&a};
            static const TypeDesc* t2[] = {&b};
            type_table_register(t1, 1);
            type_table_register(t2, 1);
            type_table_finalize();
        },
        "duplicate type name 'Camera' registered by two tables \\(or an FNV-64 collision with 'Camera'\\)");
}

TEST(ReflectTableDeathTest, slot_count_doubles_past_half_full) {
    // 128 types fill exactly half of 256 slots and stay there, 129 need 512, and 4096, the most
    // allowed, take 8192.
    for (u32 n : {128u, 129u, 4096u}) {
        // A failed expectation inside the child would not reach the parent's results, so the
        // checks are gathered in ok and reported through the exit code.
        EXPECT_EXIT(
            {
                std::vector<TypeDesc> types = make_types(n, "T");
                std::vector<const TypeDesc*> table = pointers(types);
                i32 ok = type_table_get_by_hash(fnv1a32_cstr("T0")) == nullptr;  // null before finalize
                type_table_register(table.data(), n);
                type_table_finalize();
                type_table_finalize();  // a second call changes nothing
                u32 count = 0;
                type_table_dense_entries(&count);
                ok &= count == n && type_table_slot_count() == (n <= 128 ? 256u : n <= 256 ? 512u : 8192u);
                for (u32 i = 0; i < n; i += 37) {
                    // Comparing addresses shows that the table hands back the registered
                    // descriptor itself. The step of 37 samples 0, 37, 74 and 111 for the two
                    // small tables.
                    ok &= type_table_get(types[i].name) == &types[i];
                    ok &= type_table_get_by_hash(fnv1a32_cstr(types[i].name)) == &types[i];
                }
                ok &= type_table_get("never registered") == nullptr;
                exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
    EXPECT_DEATH(
        {
            std::vector<TypeDesc> types = make_types(4097, "U");
            std::vector<const TypeDesc*> table = pointers(types);
            type_table_register(table.data(), 4097);
            type_table_finalize();
        },
        "type table: too many types \\(max 4096\\)");
}

// ---- Lookups and printing over the registered fixture ----

TEST(Reflect, lookups_find_registered_types_by_name_and_hash) {
    const FxTypes& fx = fx_types();
    EXPECT_EQ(type_table_get("FxRecord"), &fx.record);
    EXPECT_EQ(type_table_get("FxPair"), &fx.pair);
    EXPECT_EQ(type_table_get("FxPai"), nullptr);
    EXPECT_EQ(type_table_get_by_hash(0x811c9dc5u), nullptr);
    EXPECT_EQ(type_table_get_by_hash(fnv1a32_cstr("FxBlob")), &fx.blob);
    u32 count = 0;
    const TypeDesc* const* dense = type_table_dense_entries(&count);
    // Stops the test before the indexing below could run past a shorter list.
    ASSERT_GE(count, 3u);
    EXPECT_EQ(dense[0], &fx.pair);  // registration order
    EXPECT_EQ(dense[1], &fx.record);
    // The blob builder's mismatch message names types through the hook the table installed.
    EXPECT_EQ(reflect_hook_type_by_hash(fnv1a32_cstr("FxPair")), &fx.pair);
}

// Each level of depth indents by two spaces, so depth 2 starts the line with four. The text is
// copied into the returned string before the local buffer goes away.
std::string long_form(const void* v, const TypeDesc* t, u32 depth = 0) {
    char buf[8192];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    reflect_print_value(&sb, v, t, depth);
    return sb_cstr(&sb);
}

std::string inline_form(const void* v, const TypeDesc* t) {
    char buf[4096];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    reflect_print_inline(&sb, v, t);
    return sb_cstr(&sb);
}

FxRecord sample_record() {
    FxRecord r = {};
    r.u8v = 200;
    r.i8v = -5;
    // Above 2147483647, so printing it as a signed 32-bit number would show a negative value.
    r.u32v = 4000000000u;
    r.i64v = -9000000000ll;
    r.f32v = 1.5f;
    r.flag = 1;
    r.f64v = 0.25;
    r.v3[0] = 1, r.v3[1] = 2, r.v3[2] = 3.25f;
    r.name = "hero";
    r.counts_n = 2;
    r.counts[0] = 7, r.counts[1] = 8;
    r.pairs[1] = {3, 0.5f};
    r.pair = {5, 1.5f};
    r.shape = FX_SHAPE_BOX;
    r.entity = 42;
    // The low 32 bits hold 9 and the high ones 3, which the long form prints as handle(9:3).
    r.handle = (3ull << 32) | 9;
    // The items pointer stays null, so both printers must show the list from its count without
    // reading an element.
    r.list.count = 4;
    return r;
}

TEST(ReflectPrint, long_form_prints_flat_types_as_tuples_and_others_as_blocks) {
    const FxTypes& fx = fx_types();
    FxPair p = {5, 1.5f};
    EXPECT_EQ(long_form(&p, &fx.pair), "FxPair (5, 1.500)\n");
    EXPECT_EQ(long_form(&p, &fx.pair, 2), "    FxPair (5, 1.500)\n");
    FxRecord r = sample_record();
    std::string out = long_form(&r, &fx.record);
    const char* lines[] = {
        "FxRecord {\n",
        "  u8v: 200\n",
        "  i8v: -5\n",
        "  u32v: 4000000000\n",
        "  i64v: -9000000000\n",
        "  f32v: 1.500\n",
        "  flag: true\n",
        "  f64v: 0.250\n",
        "  v3: (1.00, 2.00, 3.25)\n",
        "  m4: [mat4]\n",
        "  name: \"hero\"\n",
        "  title: (null)\n",
        "  counts: [4]\n    7\n    8\n    0\n    0\n",
        "  pairs: [2]\n    (0, 0.000)\n    (3, 0.500)\n",
        "  pair: (5, 1.500)\n",
        "  pair_ptr: {...}\n",
        "  samples: <unknown>\n",
        "  shape: <enum:2>\n",
        "  entity: entity(42)\n",
        "  handle: handle(9:3)\n",
        "  list: [4 elements]\n",
        "  label: <unknown>\n",
        "}\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " in\n" << out;
        // The next search starts from this match, so the lines must appear in the listed order,
        // though others may stand between them. A missing line leaves the position alone and the
        // rest are still checked.
        if (found != std::string::npos) at = found;
    }
    // An f64 keeps its own precision (it once went through f32 first).
    struct F64Case {
        // 16777217 is 2^24 + 1, the first whole number an f32 cannot hold; passing through one
        // would print 16777216.000. 1e300 is beyond the f32 range altogether and also shows the
        // switch to exponent form.
        f64 value;
        const char* line;
    } f64_cases[] = {
        {16777217.0, "  f64v: 16777217.000\n"},
        {0.1, "  f64v: 0.100\n"},
        {-123456789.125, "  f64v: -123456789.125\n"},
        {1e300, "  f64v: 1e+300\n"},
    };
    for (const F64Case& c : f64_cases) {
        r.f64v = c.value;
        std::string text = long_form(&r, &fx.record);
        EXPECT_NE(text.find(c.line), std::string::npos) << c.line << " in\n" << text;
    }
}

TEST(ReflectPrint, inline_form_is_compact_and_names_enumerators) {
    const FxTypes& fx = fx_types();
    FxPair p = {5, 1.5f};
    EXPECT_EQ(inline_form(&p, &fx.pair), "{ id: 5, weight: 1.50 }");
    FxRecord r = sample_record();
    std::string out = inline_form(&r, &fx.record);
    // Each piece is searched for from the start, so their order here does not matter. Vector parts
    // get one decimal in this form, and 3.25, exactly halfway, comes out as 3.3.
    for (const char* piece :
         {"{ u8v: 200, i8v: -5, ", "f32v: 1.50, flag: true, f64v: 0.25, ", "v3: (1.0, 2.0, 3.3)",
          "samples: ?, sample_count: 0",
          "name: \"hero\", title: null, counts: ?, pairs: ?, pair: { id: 5, weight: 1.50 }, ", "pair_ptr: {...}, ",
          "shape: FX_SHAPE_BOX, : ?, entity: ?", "list: [4], grow: [0], label: ? }"})
        EXPECT_NE(out.find(piece), std::string::npos) << piece << " in " << out;
    // The value falls in the gap between FX_SHAPE_BOX (2) and FX_SHAPE_PAIR (5).
    r.shape = 3;  // no enumerator has it: the number
    EXPECT_NE(inline_form(&r, &fx.record).find("shape: 3,"), std::string::npos);

    // The formatter reaches the printer through the hook; a short buffer is cut and terminated.
    char buf[64];
    fmt_buf(buf, sizeof buf, "[%]", FMT_ARGS(fmt_arg_reflect(&p, &fx.pair)));
    EXPECT_STREQ(buf, "[FxPair { id: 5, weight: 1.50 }]");
    // The count leaves out the terminator: 7 characters for the type name and its space, 23 for
    // the braces and their content.
    EXPECT_EQ(reflect_format_value(buf, sizeof buf, &p, &fx.pair), 30u);
    EXPECT_STREQ(buf, "FxPair { id: 5, weight: 1.50 }");
    // Eight bytes hold 7 characters and the terminator. The result is the length actually written,
    // not the 30 the full text would need.
    EXPECT_EQ(reflect_format_value(buf, 8, &p, &fx.pair), 7u);
    EXPECT_STREQ(buf, "FxPair ");
}

TEST(ReflectPrint, type_and_enum_descriptions_go_to_the_log) {
    const FxTypes& fx = fx_types();
    TestLogCapture log;
    reflect_print_type(&fx.pair);
    // The whole description arrives as one log entry, so last() returns all of its lines.
    EXPECT_EQ(log.last(),
              "=== FxPair ===\n  size: 8 bytes, alignment: 4\n  fields (2): \n"
              "    [0] id : u32 (offset=0, size=4)\n    [1] weight : f32 (offset=4, size=4)\n");
    reflect_print_enum(&fx.shape_enum);
    EXPECT_EQ(log.last(),
              "=== FxShape (enum) ===\n  values (4): \n    FX_SHAPE_NONE = 0\n    FX_SHAPE_SPHERE = 1\n"
              "    FX_SHAPE_BOX = 2\n    FX_SHAPE_PAIR = 5\n");
    FxPair p = {1, 2};
    reflect_log_value(&p, &fx.pair);
    EXPECT_EQ(log.last(), "FxPair (1, 2.000)\n");
    EXPECT_STREQ(field_type_name(FIELD_TYPE_ENUM), "enum");
    // This type has no name of its own and gives the same text as the number 99, which agrees with
    // the label field printing as <unknown> in the long form.
    EXPECT_STREQ(field_type_name(FIELD_TYPE_FIXED_STRING), "unknown");
    EXPECT_STREQ(field_type_name(99), "unknown");
}

}  // namespace
