// Content hashes of real files at the chunk boundaries, the inputs hash and layout hashes that
// follow nested fields and stop at self-reference.
#include "engine/assets/cook/cook_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "cook_test_support.h"
#include "cook_test_types.h"
#include "engine/assets/import/import_primitive.h"

namespace {

TEST(CookHash, chunking_table) {
    // A file up to one full chunk is a single chunk of its own size, and one byte more makes a
    // second chunk. An empty file has no chunks, so its chunk size is 0 as well.
    struct Case {
        u64 size;
        u32 chunk;
        u64 count;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {COOK_CHUNK_BYTES, COOK_CHUNK_BYTES, 1},
        {COOK_CHUNK_BYTES + 1ull, COOK_CHUNK_BYTES, 2},
        {3ull * COOK_CHUNK_BYTES, COOK_CHUNK_BYTES, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cook_chunk_size(c.size), c.chunk) << c.size;
        EXPECT_EQ(cook_chunk_count(c.size), c.count) << c.size;
    }
}

TEST(CookHash, content_hash_of_files) {
    CookTempProject project;
    TestArena a;
    // The 9 shows that the call stores a result even when the file is missing.
    u32 ok = 9;
    EXPECT_EQ(cook_file_content_hash("missing.bin", a.get(), &ok), 0u);
    EXPECT_EQ(ok, 0u);
    cook_test_write("empty.bin", "");
    // An empty file hashes to 0 just like a missing one. Only ok tells them apart, so callers have
    // to look at it.
    EXPECT_EQ(cook_file_content_hash("empty.bin", a.get(), &ok), 0u);
    EXPECT_EQ(ok, 1u);

    // One byte past 4 MiB: two chunks, the second one byte long, folded as the rule says.
    std::string big(COOK_CHUNK_BYTES + 1ull, 'x');
    // A changed byte every 4093 bytes breaks up the run of x, so the content is not uniform within
    // the large chunk.
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = (char)(i * 7);
    cook_test_write("big.bin", big);
    u64 h = cook_file_content_hash("big.bin", a.get(), &ok);
    EXPECT_EQ(ok, 1u);
    u64 c0 = wyhash(big.data(), COOK_CHUNK_BYTES, 0, import_weld_secret);
    u64 c1 = wyhash(big.data() + COOK_CHUNK_BYTES, 1, 0, import_weld_secret);
    // The rule worked out by hand: start from the file size, then for each chunk in order xor in
    // its hash, multiply by its length to 128 bits and xor the two halves. A change to the rule
    // would change stored hashes, and this catches it.
    u64 expect = big.size();
    for (auto [chunk, len] : {std::pair<u64, u64>{c0, COOK_CHUNK_BYTES}, {c1, 1}}) {
        unsigned __int128 p = (unsigned __int128)(expect ^ chunk) * len;
        expect = (u64)p ^ (u64)(p >> 64);
    }
    EXPECT_EQ(h, expect);
    u64 hashes[2] = {c0, c1};
    // Combining chunk hashes made separately gives the whole file's hash, provided they are passed
    // in file order.
    EXPECT_EQ(cook_combine_chunk_hashes(big.size(), hashes, 2), expect);

    // Same bytes, other name and time: same hash. One byte changed: another.
    cook_test_write("sub/copy.bin", big);
    ASSERT_EQ(os_set_file_time("sub/copy.bin", 123456789), 1u);
    EXPECT_EQ(cook_file_content_hash("sub/copy.bin", a.get(), &ok), h);
    // This is the only byte of the second chunk, so the test fails if a short last chunk is left
    // out.
    big[COOK_CHUNK_BYTES] ^= 1;
    cook_test_write("sub/copy.bin", big);
    EXPECT_NE(cook_file_content_hash("sub/copy.bin", a.get(), &ok), h);

    // A chunk read beyond the file's end is refused.
    std::string buffer(COOK_CHUNK_BYTES, 0);
    u64 out = 0;
    // The offset lies five bytes past the end, so not even the single byte asked for can be read.
    EXPECT_EQ(cook_file_chunk_hash("big.bin", big.size() + 5, 1, buffer.data(), &out), 0u);
}

TEST(CookHash, inputs_hash_folds_version_blob_version_and_contents) {
    CookTempProject project;
    TestArena a;
    cook_test_write("a.txt", "alpha");
    cook_test_write("b.txt", "beta");
    const char* paths[] = {"a.txt", "b.txt"};
    u32 ok = 0;
    u64 h = cook_inputs_hash(paths, 2, 47, nullptr, a.get(), &ok);
    EXPECT_EQ(ok, 1u);
    u64 given[2];
    given[0] = cook_file_content_hash("a.txt", a.get(), &ok);
    given[1] = cook_file_content_hash("b.txt", a.get(), &ok);
    // Four 64-bit words in a fixed order: the version passed in, the blob version 23, then the
    // content hashes in path order. A new blob version has to be entered here too.
    u64 words[4] = {47, 23, given[0], given[1]};
    EXPECT_EQ(h, fnv1a64(words, sizeof words));
    // Hashes the caller already has replace the reading of the files and have to lead to the same
    // result.
    EXPECT_EQ(cook_inputs_hash(paths, 2, 47, given, a.get(), &ok), h);
    EXPECT_NE(cook_inputs_hash(paths, 2, 48, nullptr, a.get(), &ok), h);
    const char* with_missing[] = {"a.txt", "gone.txt"};
    // The returned value is ignored: with an input missing, only ok counts.
    cook_inputs_hash(with_missing, 2, 47, nullptr, a.get(), &ok);
    EXPECT_EQ(ok, 0u);
}

TEST(CookHash, mix_and_string_mix) {
    EXPECT_EQ(hash_mix(0, 0), 0u);
    unsigned __int128 p = (unsigned __int128)(5ull ^ 3ull) * 0x9E3779B97F4A7C15ull;
    // 5 ^ 3 is 6, and six times the constant overflows 64 bits with 3 in the upper half. That half
    // is xored into the lower one and not lost.
    EXPECT_EQ(hash_mix(5, 3), (u64)p ^ (u64)(p >> 64));
    EXPECT_EQ(hash_mix_str(9, nullptr), hash_mix(9, 0));
    // A null string mixes in 0, while an empty one mixes in the FNV-1a start value, so the two
    // give different hashes.
    EXPECT_EQ(hash_mix_str(9, ""), hash_mix(9, 0xcbf29ce484222325ull));
}

TEST(CookHash, layout_hash_follows_nested_fields_and_ends_cycles) {
    CookTestTypes* t = cook_test_types();
    u64 part = cook_type_layout_hash(&t->part);
    u64 holder = cook_type_layout_hash(&t->holder);
    u64 node = cook_type_layout_hash(&t->node);  // refers to itself: must end
    EXPECT_NE(part, 0u);
    EXPECT_NE(node, 0u);
    EXPECT_NE(part, holder);
    EXPECT_EQ(cook_type_layout_hash(&t->part), part);

    FieldDesc* fields = cook_test_part_fields();
    // The lambdas capture nothing, so they convert to plain function pointers. Each change is
    // undone before the next, since all of them edit the same shared fields.
    struct Change {
        const char* what;
        void (*apply)(FieldDesc*);
        void (*undo)(FieldDesc*);
    } changes[] = {
        {"offset", [](FieldDesc* f) { f[1].offset = 8; }, [](FieldDesc* f) { f[1].offset = 4; }},
        {"kind", [](FieldDesc* f) { f[1].type = FIELD_TYPE_U32; }, [](FieldDesc* f) { f[1].type = FIELD_TYPE_F32; }},
        {"name", [](FieldDesc* f) { f[0].name = "c"; }, [](FieldDesc* f) { f[0].name = "a"; }},
    };
    for (const Change& c : changes) {
        c.apply(fields);
        EXPECT_NE(cook_type_layout_hash(&t->part), part) << c.what;
        // The holder's own descriptor is untouched, so its hash can change only by following the
        // nested part.
        EXPECT_NE(cook_type_layout_hash(&t->holder), holder) << c.what << " seen through the holder";
        c.undo(fields);
        EXPECT_EQ(cook_type_layout_hash(&t->part), part) << c.what;
    }
    // An enumeration's values count.
    static const EnumValue v1[] = {{"X_A", 0}, {"X_B", 1}};
    // Names and count equal v1; only X_B's value differs, 2 against 1.
    static const EnumValue v2[] = {{"X_A", 0}, {"X_B", 2}};
    static const EnumDesc e1 = {"X", 2, v1}, e2 = {"X", 2, v2};
    FieldDesc f = field_desc("e", FIELD_TYPE_ENUM, 0, 4);
    // The caller provides the list of types already entered. A count of 0 starts with none, so its
    // contents need no initial values.
    const TypeDesc* visited[COOK_LAYOUT_VISITED_MAX];
    f.enum_desc = &e1;
    u64 h1 = field_layout_hash(1, &f, visited, 0);
    f.enum_desc = &e2;
    EXPECT_NE(field_layout_hash(1, &f, visited, 0), h1);
    // Nesting stops at 32 levels: a full visited list hashes the type's own line only.
    for (u32 i = 0; i < COOK_LAYOUT_VISITED_MAX; i++) visited[i] = &t->node;
    // With the list full, the fields are left out: the seed 7 is mixed with the name, the part's
    // size of 8 goes into the upper 32 bits, and a final mix closes it.
    EXPECT_EQ(type_layout_hash(7, &t->part, visited, COOK_LAYOUT_VISITED_MAX),
              hash_mix(hash_mix_str(7, "CookTestPart") ^ ((8ull << 32) + 4), 0));
    EXPECT_EQ(type_layout_hash(7, nullptr, visited, 0), hash_mix(7, 0));
}

}  // namespace
