// Draw buckets through growth and the ceiling, the key functions, texture cache names, the 4 x 4
// order, colour packing, ceil(log2 n) - 1, and texture arrays made (on a validated device) only
// when they would hold something.
#include "engine/rendering/render_table.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_res_test.h"
#include "lib/blob_asset.h"
#include "support/test_log_capture.h"
#include "support/test_png.h"

namespace {

// Owns the memory and the table most of these tests work on. The table allocates through an
// allocator laid over the arena, so the destructor releases the table before it destroys the
// arena. The table is also given the address of flag, and the ceiling test reads the result there.
struct BucketTable {
    Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
    Allocator a;
    u32 flag = 0;
    DrawBucketTable table;
    explicit BucketTable(u32 slots = 4) {
        arena_allocator(&a, arena);
        draw_bucket_table_init(&table, &a, slots, 0, &flag);
    }
    ~BucketTable() {
        draw_bucket_table_release(&table);
        arena_destroy(arena);
    }
    // Turns one number into a full set of key parts. i % 7 and i / 7 together identify i, so
    // different numbers give different buckets: 5 becomes 5, 0, 2 and 12 becomes 5, 1, 0. Asking
    // for 0, 1, 2 and so on in order therefore returns an index equal to i.
    u16 get(u32 i, u64 handle = 0) {
        return renderer_table_draw_bucket(nullptr, &table, i % 7, i / 7, i % 3, handle, (u64)i << 32 | i, i, ~i);
    }
};

using RenderTableDeviceTest = GpuResTest;

// Red counts the pixels upwards and blue downwards, so a misplaced texel shows, while green
// carries the tag that tells one image from another. Red and blue repeat after 256 pixels.
std::vector<u8> table_test_png(u32 w, u32 h, u8 tag) {
    std::vector<u8> px((size_t)w * h * 4);
    for (u32 i = 0; i < w * h; i++) {
        px[i * 4 + 0] = (u8)i;
        px[i * 4 + 1] = tag;
        px[i * 4 + 2] = (u8)(255 - i);
        px[i * 4 + 3] = 255;
    }
    return test_png_rgba(px.data(), w, h);
}

TEST_F(RenderTableDeviceTest, texture_arrays_are_made_only_when_they_would_hold_something) {
    std::vector<u8> a = table_test_png(4, 4, 11), b = table_test_png(4, 4, 22);
    GpuTextureLayer empty[2] = {{nullptr, 0, 0}, {nullptr, 0, 0}};
    {
        TestLogCapture log;
        EXPECT_EQ(texture_array_make_nonempty(empty, 0), 0u);
        EXPECT_EQ(texture_array_make_if_any(empty, 0), 0u);
        // Two layers are counted here but neither has data, which must give no texture and no log
        // line, just as a count of zero does.
        EXPECT_EQ(texture_array_make_if_any(empty, 2), 0u);
        EXPECT_TRUE(log.lines.empty()) << log.last();
    }
    GpuTextureLayer both[2] = {{a.data(), (u32)a.size(), 0}, {b.data(), (u32)b.size(), 0}};
    // The missing first layer still takes its place, so image b has to land in layer 1 and not
    // move down to layer 0.
    GpuTextureLayer second_only[2] = {{nullptr, 0, 0}, {b.data(), (u32)b.size(), 0}};
    GpuTexture made[2] = {texture_array_make_nonempty(both, 2), texture_array_make_if_any(second_only, 2)};
    ASSERT_NE(made[0], 0u);
    ASSERT_NE(made[1], 0u);
    settle();
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(gpu_get_texture_kind(made[i]), (u32)GPU_TEXTURE_KIND_ARRAY);
        std::vector<u8> got(4 * 4 * 4);
        ASSERT_EQ(gpu_read_texture(made[i], 0, 1, got.data(), (u32)got.size()), 1u);
        // Both arrays must pass the same check: red equal to p proves the texel order, and green
        // 22 proves the image is b, since a carries 11.
        for (u32 p = 0; p < 16; p++) {
            EXPECT_EQ(got[p * 4 + 0], (u8)p);
            EXPECT_EQ(got[p * 4 + 1], 22u) << "layer 1 holds the second image";
        }
        gpu_destroy_texture(made[i]);
    }
}

}  // namespace

TEST(RenderTable, bucket_found_again_keeps_its_index_and_first_fields) {
    BucketTable t;
    u16 a = t.get(5, 111);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(t.get(6), 1);
    // Same key parts, another material handle: the existing bucket, unchanged.
    EXPECT_EQ(t.get(5, 222), a);
    EXPECT_EQ(t.table.count, 2u);
    const DrawBucketRecord& b = t.table.records[a];
    u64 handle = b.material_handle;  // packed field: read by value
    EXPECT_EQ(handle, 111u);
    EXPECT_EQ(b.word1, 5u);
    EXPECT_EQ(b.word2, ~5u);
    // A new bucket starts with no item storage; looking it up twice must not have created any.
    EXPECT_EQ(b.items, nullptr);
    EXPECT_EQ(b.item_count, 0u);
    u64 key = b.key;
    EXPECT_EQ(key, (u64)5 << 32 | 5);
}

TEST(RenderTable, growing_the_slot_array_keeps_every_bucket_findable) {
    // Starting from a single slot makes the array grow many times on the way to 3000 buckets.
    BucketTable t(1);
    for (u32 i = 0; i < 3000; i++) ASSERT_EQ(t.get(i), i);
    // At least half the slots stay free, so 3000 buckets need 6000 slots or more. The mask check
    // below goes with a power-of-two count, of which 8192 is the smallest that fits.
    EXPECT_GE(t.table.slot_count, 2 * t.table.count);
    EXPECT_EQ(t.table.mask, t.table.slot_count - 1);
    // The second pass looks up every key after the last growth. A key lost in a move would be
    // added again, giving a new index and a count above 3000.
    for (u32 i = 0; i < 3000; i++) ASSERT_EQ(t.get(i), i) << i;
    EXPECT_EQ(t.table.count, 3000u);
}

TEST(RenderTable, ceiling_refuses_the_65535th_bucket_and_warns_once) {
    BucketTable t;
    TestLogCapture log;
    // Fills indices 0 to 65533, all that the ceiling of 65534 allows, and nothing may be logged up
    // to that point.
    for (u32 i = 0; i < DRAW_BUCKET_MAX; i++) ASSERT_EQ(t.get(i), i);
    EXPECT_EQ(t.get(DRAW_BUCKET_MAX - 1), 65533);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(t.get(DRAW_BUCKET_MAX), DRAW_BUCKET_NONE);
    EXPECT_EQ(t.get(DRAW_BUCKET_MAX + 1), DRAW_BUCKET_NONE);
    // Two requests were refused but only one line is logged; the flag set through the pointer
    // given at init records that the warning has been made.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].tag, "rendering");
    EXPECT_NE(log.lines[0].message.find("renderer: draw bucket ceiling (65534) reached"), std::string::npos);
    EXPECT_EQ(t.flag, 1u);
    // Existing buckets are still answered at the ceiling.
    EXPECT_EQ(t.get(1234), 1234);
}

// The bound is lowered to 8 after init and nine different buckets are requested. The table is
// built inside the death statement, so the abort happens in the child process. The parentheses are
// escaped because the expected text is a regular expression.
TEST(RenderTable, bucket_table_bound_asserts_when_reached) {
    EXPECT_DEATH(
        {
            BucketTable t;
            t.table.max_capacity = 8;
            for (u32 i = 0; i < 9; i++) t.get(i);
        },
        "bound \\(8\\) is reached");
}

TEST(RenderTable, handle_key_hash_and_equality) {
    // A zero high half multiplies the low half by the FNV prime four times.
    for (u64 low : {0ull, 1ull, 0xDEADBEEFull, 0xFFFFFFFFull}) {
        u32 expect = (u32)low;
        // An FNV-1a step XORs in a byte and then multiplies. The four high bytes are zero, so only
        // the multiplications remain, and a low half of 0 hashes to 0.
        for (u32 i = 0; i < 4; i++) expect *= 16777619u;
        EXPECT_EQ(handle_key_hash(&low), expect) << low;
    }
    // c differs from a only in the high half and d only in the low half, so equality has to
    // compare all 64 bits.
    u64 a = 0x0000000700000003ull, b = 0x0000000700000003ull, c = 0x0000000800000003ull, d = 0x0000000700000004ull;
    EXPECT_EQ(handle_key_equal(&a, &b), 1u);
    EXPECT_EQ(handle_key_equal(&a, &c), 0u);
    EXPECT_EQ(handle_key_equal(&a, &d), 0u);
    EXPECT_NE(handle_key_hash(&a), handle_key_hash(&c));
}

TEST(RenderTable, key4_hash_follows_each_part) {
    Key4 k = {1, 2, 3, 0x0000000500000004ull};
    u32 h = 1;
    // The hash starts from k0 and mixes in k1, k2, then the low and high halves of k3. The first
    // step, with h = 1 and v = 2, gives (2 + 64 + 0 + 0x9E3779B9) ^ 1 = 0x9E3779FA.
    for (u32 v : {2u, 3u, 4u, 5u}) h = (v + (h << 6) + (h >> 2) + 0x9E3779B9u) ^ h;
    EXPECT_EQ(key4_hash(&k), h);
    Key4 same = k;
    EXPECT_EQ(key4_equal(&k, &same), 1u);
    std::set<u32> hashes = {key4_hash(&k)};
    for (u32 part = 0; part < 5; part++) {
        Key4 other = k;
        if (part == 0) other.k0++;
        if (part == 1) other.k1++;
        if (part == 2) other.k2++;
        if (part == 3) other.k3 += 1;
        if (part == 4) other.k3 += 1ull << 32;
        EXPECT_EQ(key4_equal(&k, &other), 0u) << part;
        hashes.insert(key4_hash(&other));
    }
    // The original and its five variants; any collision would make the set smaller.
    EXPECT_EQ(hashes.size(), 6u);
}

TEST(RenderTable, codec_names_follow_the_backend) {
    // The asset importer's table, which the texture names share.
    const char* names[] = {"unknown", "bc1", "bc2", "bc3", "bc5", "bc7", "etc2", "astc", "unknown"};
    for (u32 c = 0; c < 9; c++) EXPECT_STREQ(tex_codec_name(c), names[c]) << c;
    EXPECT_STREQ(texture_codec_name(TEX_FORMAT_RGBA8), "rgba8");
    const struct {
        u32 format;
        const char* name;
    } rows[] = {
        {TEX_FORMAT_BC1, "bc1"},  {TEX_FORMAT_BC3, "bc3"},  {TEX_FORMAT_BC5, "bc5"},
        {TEX_FORMAT_BC7, "bc7"},  {TEX_FORMAT_ETC2, "bc1"},  // transcoded to BC1 on this backend
        {TEX_FORMAT_ASTC, "bc1"}, {TEX_FORMAT_RAW, "bc1"},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(texture_codec_name(r.format), r.name) << r.format;
        // Ties the name to the codec the texture is really stored in on this backend, not to the
        // format of its source.
        EXPECT_STREQ(texture_codec_name(r.format), tex_codec_name(gpu_get_native_codec(r.format))) << r.format;
    }
}

TEST(RenderTable, ktx_cache_name_joins_path_and_codec) {
    // A texture record with its image path stored just after it, as a cooked blob lays it out.
    struct {
        TextureBlobAsset texture;
        char path[16];
    } blob = {};
    memcpy(blob.path, "terrain/rock", 13);
    // The stored offset counts from the path field itself, not from the start of the record. The
    // 13 bytes copied above include the terminating zero, which len leaves out.
    i32 off = (i32)((u8*)blob.path - (u8*)&blob.texture.image.path);
    memcpy(&blob.texture.image.path, &off, sizeof off);
    blob.texture.image.path.len = 12;
    blob.texture.format = TEX_FORMAT_BC7;
    // Used only for its allocator; the names live in its arena until the end of the test.
    BucketTable t;
    EXPECT_STREQ(texture_ktx_cache_name(&blob.texture, &t.a), "terrain/rock_bc7.ktx");
    blob.texture.format = TEX_FORMAT_RGBA8;
    EXPECT_STREQ(texture_ktx_cache_name(&blob.texture, &t.a), "terrain/rock_rgba8.ktx");
}

TEST(RenderTable, ordered_4x4_visits_every_cell_once) {
    // The first four cells are the even ones, and each later group of four repeats them shifted by
    // (1, 1), (1, 0) and (0, 1).
    const u32 expect[16][2] = {{0, 0}, {2, 2}, {2, 0}, {0, 2}, {1, 1}, {3, 3}, {3, 1}, {1, 3},
                               {1, 0}, {3, 2}, {3, 0}, {1, 2}, {0, 1}, {2, 3}, {2, 1}, {0, 3}};
    std::set<std::pair<u32, u32>> seen;
    for (u32 i = 0; i < 16; i++) {
        u32 f, s;
        ordered_4x4_offset(i, &f, &s);
        EXPECT_EQ(f, expect[i][0]) << i;
        EXPECT_EQ(s, expect[i][1]) << i;
        seen.insert({f, s});
        u32 f2, s2;
        ordered_4x4_offset(i + 16, &f2, &s2);  // only the low four bits count
        EXPECT_EQ(f2, f);
        EXPECT_EQ(s2, s);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(RenderTable, ceil_log2_minus_one_worked_values) {
    // Inputs 0, 1 and 2 all give 0 instead of going below it. For 5, log2 rounds up to 3 and the
    // result is 2; one past 2^31 rounds up to 32 and gives 31.
    const u32 rows[][2] = {{0, 0},           {1, 0}, {2, 0},  {3, 1},  {4, 1},         {5, 2},
                           {8, 2},           {9, 3}, {16, 3}, {17, 4}, {1u << 31, 30}, {(1u << 31) + 1, 31},
                           {0xFFFFFFFFu, 31}};
    for (const auto& r : rows) EXPECT_EQ(ceil_log2_minus_one(r[0]), r[1]) << r[0];
}

TEST(RenderTable, color_pack_clamps_before_converting) {
    // Converting a NaN or an out-of-range float to an integer is undefined in C++, so clamping has
    // to come first. The first channel goes in the lowest byte: in the first row 1 gives FF, 0.5
    // gives 7F, 0 gives 00 and the clamped 2 gives FF on top.
    const f32 inf = INFINITY, nan = NAN;
    const struct {
        f32 c[4];
        u32 packed;
    } rows[] = {
        {{1, 0.5f, 0, 2}, 0xFF007FFFu},            // 127.5 truncates; 2 clamps to 1
        {{0, 0, 0, 0}, 0u},                        //
        {{1, 1, 1, 1}, 0xFFFFFFFFu},               //
        {{nan, 1, nan, 1}, 0xFF00FF00u},           // NaN channels give 0
        {{inf, -inf, -0.5f, 1e30f}, 0xFF0000FFu},  // infinities and far values clamp
    };
    for (const auto& r : rows) EXPECT_EQ(color_pack_rgba8(r.c), r.packed) << std::hex << r.packed;
}

TEST(RenderTable, constant_callbacks) {
    // Both are called with null, so neither may read through its argument.
    EXPECT_EQ(callback_return_zero(nullptr), 0u);
    EXPECT_EQ(callback_return_one(nullptr), 1u);
}
