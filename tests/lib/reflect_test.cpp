#include "lib/reflect.h"

#include <gtest/gtest.h>

#include "lib/string_builder.h"

namespace {

const TypeDesc k_mesh = {"MeshBlob", 16, 8, 0, 1, nullptr, 0, nullptr};
const TypeDesc k_texture = {"TextureBlob", 32, 8, 0, 1, nullptr, 0, nullptr};

TEST(Reflect, blob_index_takes_a_valid_selector_else_matches_the_type_hash) {
    // FNV-1a 32 of "TextureBlob", computed by hand so the test does not restate the code.
    u32 h = 0x811c9dc5u;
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
    for (const Case& c : cases)
        EXPECT_EQ(type_table_blob_index(c.table, c.selector, c.hash), c.expected) << "selector " << c.selector;
}

TEST(Reflect, unknown_hash_is_null_and_inline_print_is_braced) {
    EXPECT_EQ(type_table_get_by_hash(0x12345678u), nullptr);
    char buf[32];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    reflect_print_inline(&sb, &k_mesh, &k_mesh);
    EXPECT_STREQ(sb_cstr(&sb), "{ }");
}

}  // namespace
