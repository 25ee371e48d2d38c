// The stamp manifest's bytes: the writer's placement, the header conditions, and the reader's
// refusal of entries that do not lie in the file.
#include "engine/assets/cook/cook_manifest.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "support/test_arena.h"

namespace {

// Checks the manifest's byte layout against fixed offsets, then reads manifests back and hands the
// reader damaged ones. Each test builds its bytes with cook_manifest_write in an arena and
// examines them with rd32, cook_manifest_header_ok or cook_manifest_read. Offsets stored in the
// file count from the field that holds them, so a target is the field's own position plus its
// value. The expected numbers are written out by hand, so a change to the header or record layout
// has to be matched here.
u32 rd32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

TEST(CookManifest, one_record_placement) {
    TestArena a;
    const char* outputs[] = {"cooked/x.qva"};
    CookStamp s = {};
    s.key = "abcd";  // 4 characters: 8 bytes
    s.version = COOK_STAMP_VERSION;
    s.inputs_hash = 0x1122334455667788ull;
    s.stamp_time = 1700000000000000ll;
    s.outputs = outputs;
    s.output_count = 1;
    const CookStamp* list[] = {&s};
    u32 size = 0;
    const u8* f = (const u8*)cook_manifest_write(list, 1, a.get(), &size);
    // 72 head, 88 record, 8 key, empty inputs at 168 (already 8-aligned), 8 outputs array, 12+4 string.
    ASSERT_EQ(size, 72u + 88u + 8u + 8u + 16u);
    EXPECT_EQ(cook_manifest_header_ok(f, size), 1u);
    // The array descriptor at 56 holds offset, byte size, element size and type hash in four
    // words; 56 + 16 gives the first record at 72.
    EXPECT_EQ(rd32(f + 56), 16u);  // records at 72
    EXPECT_EQ(rd32(f + 60), 88u);
    EXPECT_EQ(rd32(f + 64), 88u);
    EXPECT_EQ(rd32(f + 68), blob_type_hash("CookStampRecBlob"));
    // The key's offset field is the record's first word, at 72, so 72 + 88 = 160, where the key's
    // bytes are compared next.
    EXPECT_EQ((i32)rd32(f + 72), 88);  // key right after the record
    EXPECT_EQ(memcmp(f + 160, "abcd\0\0\0\0", 8), 0);
    const u8* rec = f + 72;
    // The field sits at file position 72 + 32 = 104 and must hold 64 to reach 168. An empty array
    // still gets a real offset, and the outputs array shares that position because the empty one
    // takes no bytes.
    EXPECT_EQ((i32)rd32(rec + 32) + 72 + 32, 168);  // empty inputs at its aligned place
    EXPECT_EQ(rd32(rec + 36), 0u);
    EXPECT_EQ(rd32(rec + 40), 24u);
    EXPECT_EQ((i32)rd32(rec + 48) + 72 + 48, 168);  // outputs array
    EXPECT_EQ(rd32(rec + 52), 8u);
    EXPECT_EQ((i32)rd32(f + 168) + 168, 176);
    EXPECT_EQ(memcmp(f + 176, "cooked/x.qva\0\0\0\0", 16), 0);

    // With the terminator the key ends at 164 instead of 165; both round up to 168, so the total
    // stays 192.
    s.key = "abc";  // 3 characters: 4 bytes, and the empty inputs then pads to 8
    u32 size3 = 0;
    cook_manifest_write(list, 1, a.get(), &size3);
    EXPECT_EQ(size3, size);

    const char* error = nullptr;
    u32 count = 0;
    // f still holds the first manifest, so the key read back must be "abcd" although s.key has
    // since become "abc".
    CookStamp* back = cook_manifest_read(f, size, &count, a.get(), &error);
    ASSERT_NE(back, nullptr) << error;
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(back[0].key, "abcd");
    EXPECT_EQ(back[0].inputs_hash, s.inputs_hash);
    EXPECT_EQ(back[0].stamp_time, s.stamp_time);
    ASSERT_EQ(back[0].output_count, 1u);
    EXPECT_STREQ(back[0].outputs[0], "cooked/x.qva");
    EXPECT_EQ(back[0].input_count, 0u);
    EXPECT_EQ(back[0].type_count, 0u);
}

TEST(CookManifest, header_conditions) {
    TestArena a;
    u32 size = 0;
    u8* f = (u8*)cook_manifest_write(nullptr, 0, a.get(), &size);
    ASSERT_EQ(size, 72u);
    EXPECT_EQ(cook_manifest_header_ok(f, size), 1u);
    EXPECT_EQ(cook_manifest_header_ok(nullptr, size), 0u);
    EXPECT_EQ(cook_manifest_header_ok(f, 71), 0u);
    // Flipping the low bit breaks one header field at a time, and the second flip restores it so
    // that the next field is tested alone.
    for (u32 at : {0u, 8u, 16u, 24u}) {  // magic, asset_size, type hash, version
        f[at] ^= 1;
        EXPECT_EQ(cook_manifest_header_ok(f, size), 0u) << at;
        f[at] ^= 1;
    }
    // Preset to a wrong value, so the 0 below must come from the reader. An empty manifest returns
    // a non-null pointer, which keeps it distinct from a refused one.
    u32 count = 7;
    const char* error = nullptr;
    EXPECT_NE(cook_manifest_read(f, size, &count, a.get(), &error), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(CookManifest, full_record_round_trip) {
    TestArena a;
    CookStampFile inputs[] = {{"assets/a.png", 11, 22}, {"assets/b.qvt", 33, 44}};
    const char* outputs[] = {"cooked/a.qva", "cooked/a_bc1.ktx"};
    u32 types[] = {3, 9, 400};
    CookStamp s = {"cooked/cook_deps/a.png.d", 5, 2, 47, 1000, inputs, 2, 2, outputs, types, 3, 77};
    CookStamp t = {"k2", 6, 0, 47, 2000, nullptr, 0, 0, nullptr, nullptr, 0, 0};
    const CookStamp* list[] = {&s, &t};
    u32 size = 0;
    void* f = cook_manifest_write(list, 2, a.get(), &size);
    u32 count = 0;
    const char* error = nullptr;
    CookStamp* back = cook_manifest_read(f, size, &count, a.get(), &error);
    ASSERT_EQ(count, 2u) << error;
    EXPECT_STREQ(back[0].inputs[1].path, "assets/b.qvt");
    EXPECT_EQ(back[0].inputs[1].mtime, 33);
    EXPECT_EQ(back[0].inputs[1].size, 44u);
    EXPECT_STREQ(back[0].outputs[1], "cooked/a_bc1.ktx");
    ASSERT_EQ(back[0].type_count, 3u);
    EXPECT_EQ(back[0].types[2], 400u);
    EXPECT_EQ(back[0].types_hash, 77u);
    EXPECT_EQ(back[0].mask, 2u);
    EXPECT_STREQ(back[1].key, "k2");
    EXPECT_EQ(back[1].stamp_time, 2000);
}

TEST(CookManifest, damaged_entries_are_refused) {
    TestArena a;
    CookStampFile inputs[] = {{"assets/a.png", 11, 22}};
    const char* outputs[] = {"cooked/a.qva"};
    u32 types[] = {3};
    CookStamp s = {"key", 5, 0, 47, 1000, inputs, 1, 1, outputs, types, 1, 77};
    const CookStamp* list[] = {&s};
    u32 size = 0;
    const u8* good = (const u8*)cook_manifest_write(list, 1, a.get(), &size);
    // Each case overwrites one 32-bit word at a file offset. The only record starts at 72, so 72 +
    // 36 is the byte size of its inputs: 25 is no multiple of the 24-byte element.
    struct Case {
        const char* what;
        u32 at;
        u32 value;
    } cases[] = {
        {"records past the end", 56, 0x7FFFFF00u},
        {"records of another element size", 64, 80},
        {"records of another type", 68, 1},
        {"key offset past the end", 72, 0x10000},
        {"key without its terminator", 76, 8},
        {"inputs negative offset", 72 + 32, 0x80000000u},
        {"inputs size not a multiple", 72 + 36, 25},
        {"outputs of another type", 72 + 60, 5},
        {"types longer than the file", 72 + 68, 4000},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps damage from adding up, and the length stays equal to the
        // header's size, so the entry itself must cause the refusal.
        std::string bytes((const char*)good, size);
        memcpy(&bytes[c.at], &c.value, 4);
        u32 count = 9;
        const char* error = nullptr;
        EXPECT_EQ(cook_manifest_read(bytes.data(), size, &count, a.get(), &error), nullptr) << c.what;
        EXPECT_NE(error, nullptr) << c.what;
        EXPECT_EQ(count, 0u) << c.what;
    }
}

}  // namespace
