/*
 * Checks the small readers and containers the importer builds on: JSON values, a hash index over
 * elements kept by the caller, merged ranges, numbers inside names, and text lines. The JSON
 * readers must use up exactly one value whatever its shape, since the next read starts where they
 * stop. The hash index stores positions only, so the same element array is passed to each call.
 */
#include "engine/assets/import/import_read.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/data/json_parser.h"
#include "support/test_arena.h"

namespace {

// A key is the address of a char pointer, so the hash follows it and covers the text, not the
// pointer.
u32 read_name_hash(const void* key) {
    u32 h = 2166136261u;
    for (const char* p = *(const char* const*)key; *p; p++) h = (h ^ (u8)*p) * 16777619u;
    return h & 0xF;  // few distinct hashes, so probing and equal-hash slots are exercised
}

i32 read_name_equal(const void* element, const void* key) {
    return strcmp(*(const char* const*)element, *(const char* const*)key) == 0;
}

}  // namespace

TEST(ImportRead, json_shapes) {
    TestArena arena;
    struct Case {
        const char* text;
        f32 expect[3];
    } vecs[] = {{"[1, 2]", {1, 2, 0}}, {"5", {0, 0, 0}}, {"[1, 2, 3, 4]", {1, 2, 3}}, {"[]", {0, 0, 0}}};
    for (const Case& c : vecs) {
        JsonReader r;
        // The appended comma shows where the reader stopped: it is found only if the whole value
        // was used up, the fourth element included.
        std::string text = std::string(c.text) + " ,7";
        json_reader_init(&r, text.c_str(), arena.get());
        // Left unset on purpose of the check: the zeros expected for missing elements must be
        // written by the reader.
        f32 v[3];
        json_read_vec3(&r, v);
        EXPECT_EQ(v[0], c.expect[0]) << c.text;
        EXPECT_EQ(v[1], c.expect[1]) << c.text;
        EXPECT_EQ(v[2], c.expect[2]) << c.text;
        EXPECT_TRUE(json_reader_expect_comma(&r)) << c.text << ": consumed more or less than one value";
    }
    JsonReader r;
    // The four values are read in turn by one reader, so the calls below must keep this order.
    json_reader_init(&r, "[0.5, 1, 2, 3] {\"index\": 4, \"texCoord\": 1, \"scale\": 0.25} \"no\" {\"scale\": 2}",
                     arena.get());
    f32 out[2];
    // Two floats are stored, but the other two must still be skipped or the next read would start
    // inside the array.
    EXPECT_EQ(json_read_float_array(&r, out, 2), 2u);
    EXPECT_EQ(out[1], 1.0f);
    f32 scale = 9.0f;
    EXPECT_EQ(json_read_texture_index_scale(&r, &scale), 4);
    EXPECT_EQ(scale, 0.25f);
    // A string where an object belongs gives -1, and so does the following object without an
    // index.
    EXPECT_EQ(json_read_texture_index(&r), -1);
    EXPECT_EQ(json_read_texture_index(&r), -1);
    EXPECT_TRUE(json_reader_at_end(&r));
}

TEST(ImportRead, hash_index_finds_inserts_and_grows) {
    TestArena arena;
    const char* names[40];
    char storage[40][8];
    for (u32 i = 0; i < 40; i++) {
        snprintf(storage[i], sizeof storage[i], "n%u", i);
        names[i] = storage[i];
    }
    HashIndex index;
    // Room for 2 entries is asked for and 40 follow, which forces growth and rehashing.
    hash_index_init(&index, arena.get(), 2, sizeof(const char*), read_name_hash, read_name_equal);
    for (u32 i = 0; i < 40; i++) EXPECT_EQ(hash_index_insert(&index, &names[i], names, i), i | QV_HASH_INDEX_ADDED);
    // At least two slots per entry: the table is never more than half full here.
    EXPECT_GE(index.slot_count, 80u);
    // Position 40 is offered, but the stored position comes back without the added flag.
    for (u32 i = 0; i < 40; i++) EXPECT_EQ(hash_index_insert(&index, &names[i], names, 40), i);
    const char* missing = "zz";
    EXPECT_EQ(hash_index_find(&index, &missing, names), QV_HASH_INDEX_NONE);
    EXPECT_EQ(hash_index_find(&index, &names[17], names), 17u);
    EXPECT_TRUE(is_pow2(0));
    EXPECT_FALSE(is_pow2(6));
}

TEST(ImportRead, ranges_digits_and_lines) {
    // The arguments are start and length. The range 0 to 10 touches 10 to 15 and they join, while
    // the gap before 20 keeps the last one apart.
    u64 ranges[] = {range_make(10, 5), range_make(0, 10), range_make(20, 1)};
    ASSERT_EQ(ranges_sort_merge(ranges, 3), 2u);
    EXPECT_EQ(ranges[0], range_make(0, 15));
    EXPECT_EQ(ranges[1], range_make(20, 1));

    EXPECT_EQ(string_digits_value("frame_012.png"), 12u);
    EXPECT_EQ(string_digits_value("18446744073709551614"), 18446744073709551614ull);
    // The limit is judged by value and not by digit count: the number above has 20 digits as well
    // and is accepted.
    EXPECT_EQ(string_digits_value("a18446744073709551616"), QV_DIGITS_OVERFLOW);  // one past u64
    EXPECT_EQ(string_digits_value("99999999999999999999999"), QV_DIGITS_OVERFLOW);
    std::string long_name(70, 'x');
    long_name[65] = '7';  // past the 63 bytes that are read
    EXPECT_EQ(string_digits_value(long_name.c_str()), 0u);

    LineReader r;
    line_reader_init(&r, "a\r\nb", 4);
    TextLine line;
    ASSERT_EQ(line_reader_next(&r, &line), 1);
    // The length of 1 shows that the carriage return is not part of the line.
    EXPECT_EQ(line.len, 1u);
    EXPECT_EQ(line.line, 1u);
    ASSERT_EQ(line_reader_next(&r, &line), 1);
    EXPECT_EQ(line.value[0], 'b');
    EXPECT_EQ(line.line, 2u);
    // The offset counts raw bytes: a, the carriage return and the newline come before b.
    EXPECT_EQ(line.offset, 3u);
    EXPECT_EQ(line_reader_next(&r, &line), 0);
}
