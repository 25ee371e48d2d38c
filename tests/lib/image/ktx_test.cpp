// The KTX 1 container: reading both byte orders, the refusals with their texts, the writers and
// their padding, the RGBA8 layout, the format names, and the refused encoding requests (the
// encoded files themselves are tested with the block encoders).
#include "lib/image/ktx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "image_test_support.h"
#include "lib/memory.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "support/test_counting_allocator.h"
#include "support/test_temp_dir.h"

namespace {

// Gives each test an arena and collects the library's log messages in lines, so that a test can
// compare the exact text of a refusal or show that a success logged nothing.
struct KtxFixture : testing::Test {
    Arena* arena = arena_create(QV_MB(4), QV_MB(1), __FILE__, __LINE__);
    Allocator allocator;
    std::vector<std::string> lines;
    void SetUp() override {
        arena_allocator(&allocator, arena);
        os_log_hook_set(
            [](const OsLogRecord* r, void* user) {
                // Messages with other tags are dropped, because tests count the lines. The text is
                // copied by its length, as the record may not outlive the call.
                if (std::string(r->tag) == "lib")
                    ((std::vector<std::string>*)user)->emplace_back(r->message, r->length);
            },
            &lines);
    }
    void TearDown() override {
        // The hook holds a pointer to lines, a member of this fixture, so it must be removed
        // before the object goes away; a later message would otherwise write to a dead vector.
        os_log_hook_set(nullptr, nullptr);
        arena_destroy(arena);
    }
};

u32 get32(const Bytes& b, size_t at) {
    u32 v;
    // memcpy works at any alignment. The value comes back in host order, which suits files written
    // on the same machine.
    memcpy(&v, &b[at], 4);
    return v;
}

// Writes into a 4096-byte buffer and trims it to the returned size. A refused write returns 0 and
// so gives an empty vector.
Bytes write(const KtxMip* mips, u32 count, u32 format) {
    Bytes b(4096);
    u32 n = ktx_write_to_buffer(format, mips, count, b.data(), b.size());
    b.resize(n);
    return b;
}

TEST_F(KtxFixture, written_chain_reads_back_in_both_byte_orders) {
    u8 a[6] = {1, 2, 3, 4, 5, 6}, c[16] = {7}, d[1] = {9};
    // The fields are data, byte count, width and height. The sizes 16, 6 and 1 need 0, 2 and 3
    // bytes of padding to reach a multiple of 4.
    KtxMip mips[3] = {{c, 16, 8, 4}, {a, 6, 4, 2}, {d, 1, 2, 1}};
    Bytes file = write(mips, 3, 0x93B0);
    // A level of 6 bytes takes 4 + 6 + 2.
    ASSERT_EQ(file.size(), 64u + (4 + 16) + (4 + 8) + (4 + 4));
    // Header offsets of KTX 1: 28 is the internal format, 36 the width, 56 the level count.
    EXPECT_EQ(get32(file, 28), 0x93B0u);
    EXPECT_EQ(get32(file, 36), 8u);
    EXPECT_EQ(get32(file, 56), 3u);
    // The big-endian twin: every header word and size word reversed.
    Bytes big = file;
    // Starts at 12 because the identifier before it is a byte string, the same in both orders.
    for (size_t at = 12; at < 64; at += 4) std::reverse(big.begin() + (long)at, big.begin() + (long)at + 4);
    // The size words follow from the padded levels: 64, then 64 + 4 + 16 = 84, then 84 + 4 + 8 =
    // 96. The level data are bytes and stay as they are.
    for (size_t at : {64ul, 84ul, 96ul}) std::reverse(big.begin() + (long)at, big.begin() + (long)at + 4);
    for (const Bytes* f : {&file, &big}) {
        KtxFile k = {};
        ASSERT_EQ(ktx_read(f->data(), f->size(), &k, &allocator), 1u);
        EXPECT_EQ(k.gl_internal_format, 0x93B0u);
        ASSERT_EQ(k.level_count, 3u);
        // byte_count includes the padding, image_size is the word stored in the file.
        EXPECT_EQ(k.levels[1].byte_count, 8u);
        EXPECT_EQ(k.levels[1].image_size, 6u);
        EXPECT_EQ(memcmp(k.levels[1].data, a, 6), 0);
        // The file stores the base size alone, so the reader derives 8 >> 2 = 2 and 4 >> 2 = 1 for
        // level 2.
        EXPECT_EQ(k.levels[2].width, 2u);
        EXPECT_EQ(k.levels[2].height, 1u);
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(KtxFixture, refused_files_are_logged_with_their_fault) {
    u8 px[8] = {};
    KtxMip mip = {px, 6, 2, 2};
    // One level of 6 bytes padded to 8: the file is 64 + 4 + 8 = 76 bytes, which the cases below
    // rely on.
    Bytes good = write(&mip, 1, 0x8058);
    auto with = [](Bytes b, size_t at, u32 v) {
        memcpy(&b[at], &v, 4);
        return b;
    };
    Bytes bad_id = good;
    bad_id[11] = 0x0B;
    // Several values aim at 32-bit wrapping: 64 + 0xFFFFFFF0 would become 48, and 0xFFFFFFFF
    // rounded up to a multiple of 4 would become 0. A second level would need its size word at 76,
    // where the file ends. Six faces would need 6 x 8 = 48 bytes where 8 are left.
    struct Case {
        const char* what;
        Bytes file;
        const char* log;
    } cases[] = {
        {"63 bytes", Bytes(good.begin(), good.begin() + 63), "KTX buffer too small: 63 bytes"},
        {"identifier", bad_id, "Invalid KTX identifier at byte 11"},
        {"endianness", with(good, 12, 0x01020305), "Invalid KTX endianness marker: 16909061"},
        {"key-value", with(good, 60, 0xFFFFFFF0u), "KTX key-value data extends beyond buffer"},
        {"level count", with(good, 56, 0x7FFFFFFF),
         "KTX mip level count 2147483647 is more than the file can hold (at most 32)"},
        {"33 levels", with(Bytes(good.begin(), good.end()), 56, 33),
         "KTX mip level count 33 is more than the file can hold (at most 32)"},
        {"faces", with(good, 52, 3), "KTX face count 3 is not 1 or 6"},
        {"image size", with(good, 64, 0xFFFFFFFFu), "KTX mipmap 0 data extends beyond buffer"},
        {"second level", with(good, 56, 2), "KTX mipmap 1 size extends beyond buffer"},
        {"cubemap padding", with(good, 52, 6), "KTX mipmap 0 data extends beyond buffer"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the count below proves exactly one message per refused
        // file.
        lines.clear();
        KtxFile k = {};
        EXPECT_EQ(ktx_read(c.file.data(), c.file.size(), &k, &allocator), 0u) << c.what;
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0], c.log) << c.what;
    }
    // 0 levels and 0 faces read as one level of one face.
    Bytes zero = with(with(good, 56, 0), 52, 0);
    KtxFile k = {};
    ASSERT_EQ(ktx_read(zero.data(), zero.size(), &k, &allocator), 1u);
    EXPECT_EQ(k.level_count, 1u);
    EXPECT_EQ(k.levels[0].faces, 1u);
}

TEST_F(KtxFixture, cubemap_and_uncompressed_writers_lay_out_faces_and_types) {
    u8 face[6][6];
    // Face f is filled with f + 1, so a byte read back tells which face it came from.
    for (u32 f = 0; f < 6; f++) memset(face[f], (int)f + 1, 6);
    KtxCubeLevel level = {{face[0], face[1], face[2], face[3], face[4], face[5]}, 6, 1, 1};
    Bytes b(200);
    // Each face of 6 bytes is padded to 8, so the level holds 48 bytes and the file 116.
    ASSERT_EQ(ktx_write_cubemap_to_buffer(0x8058, 0x1908, 0x1401, &level, 1, b.data(), b.size()), 64u + 4 + 48);
    KtxFile k = {};
    ASSERT_EQ(ktx_read(b.data(), 116, &k, &allocator), 1u);
    EXPECT_EQ(k.levels[0].faces, 6u);
    EXPECT_EQ(k.levels[0].byte_count, 48u);
    // The sixth face starts at 8 x 5 = 40 and holds the value 6.
    EXPECT_EQ(k.levels[0].data[8 * 5], 6);
    EXPECT_EQ(ktx_write_cubemap_to_buffer(0x8058, 0x1908, 0x1401, &level, 1, b.data(), 100), 0u);
    EXPECT_EQ(lines.back(), "ktx cubemap write: buffer too small (need 116, have 100)");
    KtxMip mip = {face[0], 6, 3, 1};
    // 64 + 4 + 8 = 76 bytes. The words checked below are the type at 16, its size at 20 and the
    // base format at 32.
    ASSERT_EQ(ktx_write_uncompressed_to_buffer(0x881A, 0x1908, 0x140B, &mip, 1, b.data(), b.size()), 76u);
    EXPECT_EQ(get32(b, 16), 0x140Bu);
    EXPECT_EQ(get32(b, 20), 2u);
    EXPECT_EQ(get32(b, 32), 0x1908u);
    // The 6 data bytes would end at 74 and fit in 75, so the refusal shows that the padding counts
    // as needed space.
    EXPECT_EQ(ktx_write_to_buffer(0x8058, &mip, 1, b.data(), 75), 0u);
    EXPECT_EQ(lines.back(), "ktx write: buffer too small (need 76, have 75)");
}

TEST_F(KtxFixture, uncompressed_and_cubemap_headers_give_the_type_size) {
    // glTypeSize is the swap unit for a reader of the other byte order: 1 for bytes and for
    // compressed data (type 0), 2 for half floats, 4 for floats.
    u8 texel[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        u32 type, size;
    } cases[] = {{0x1401, 1}, {0, 1}, {0x140B, 2}, {0x1406, 4}};
    for (const Case& c : cases) {
        Bytes b(200);
        KtxMip mip = {texel, 8, 1, 1};
        ASSERT_GT(ktx_write_uncompressed_to_buffer(0x8058, 0x1908, c.type, &mip, 1, b.data(), b.size()), 0u);
        EXPECT_EQ(get32(b, 20), c.size) << "2D, type " << c.type;
        // Overwrites the buffer of the 2D file, whose size word has been checked by then.
        KtxCubeLevel level = {{texel, texel, texel, texel, texel, texel}, 8, 1, 1};
        ASSERT_GT(ktx_write_cubemap_to_buffer(0x8058, 0x1908, c.type, &level, 1, b.data(), b.size()), 0u);
        EXPECT_EQ(get32(b, 20), c.size) << "cubemap, type " << c.type;
    }
}

TEST_F(KtxFixture, rgba8_layout_and_file_writes) {
    // A side stops shrinking at 1, so three levels of one RGBA pixel take 64 + 3 x (4 + 4) = 88
    // bytes.
    EXPECT_EQ(ktx_rgba8_file_size(1, 1, 3), 88u);
    // 65536 x 65536 x 4 is 2^34 bytes, too many for a 32-bit size word; 0 reports that.
    EXPECT_EQ(ktx_rgba8_file_size(65536, 65536, 1), 0u);
    Bytes b(ktx_rgba8_file_size(4, 1, 3));
    u64 offsets[3];
    ktx_rgba8_write_header(b.data(), 4, 1, 3, 1, offsets);
    EXPECT_EQ(get32(b, 28), 0x8C43u);
    // Offsets point at the pixels, past each level's size word: 64 + 4 = 68, then 16 bytes and the
    // next word give 88, then 8 bytes and a word give 100.
    EXPECT_EQ(offsets[0], 68u);
    EXPECT_EQ(offsets[1], 68u + 16 + 4);
    EXPECT_EQ(offsets[2], 68u + 16 + 4 + 8 + 4);
    KtxFile k = {};
    ASSERT_EQ(ktx_read(b.data(), b.size(), &k, &allocator), 1u);
    EXPECT_EQ(k.levels[1].width, 2u);
    EXPECT_EQ(k.levels[2].width, 1u);

    TestTempDir dir("qv_ktx");
    ASSERT_FALSE(dir.path.empty());
    std::string base = dir / "albedo";
    u8 px[16] = {1, 2, 3};
    KtxMip mip = {px, 16, 4, 4};
    ASSERT_EQ(ktx_write_mips(0x83F0, &mip, 1, base.c_str(), "_bc1.ktx", &allocator), 1u);
    // Larger than the expected 64 + 4 + 16 = 84 bytes, so extra bytes at the end of the file would
    // be read too and fail the comparison.
    Bytes written(200);
    FILE* f = fopen((base + "_bc1.ktx").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    written.resize(fread(written.data(), 1, written.size(), f));
    fclose(f);
    // The file writer and the buffer writer must produce the same bytes.
    EXPECT_EQ(written, write(&mip, 1, 0x83F0));
    std::string long_base = dir / std::string(500, 'a');
    EXPECT_EQ(ktx_write_mips(0x83F0, &mip, 1, long_base.c_str(), "_bc1.ktx", &allocator), 0u);
}

TEST_F(KtxFixture, format_names_suffixes_and_unserved_encodings) {
    struct Name {
        u32 format;
        const char* name;
        u32 cls;
        u32 srgb;
    } names[] = {{0x8C4F, "BC3 sRGBA", 3, 1},
                 {0x8DBE, "BC5 RG (signed)", 4, 0},
                 {0x93D0, "ASTC 4x4 sRGBA", 6, 1},
                 {0x9274, "Unknown", 0, 0},
                 {0x822F, "RG16F", 9, 0}};
    for (const Name& n : names) {
        EXPECT_STREQ(ktx_format_name(n.format), n.name);
        EXPECT_EQ(ktx_format_class(n.format), n.cls);
        EXPECT_EQ(ktx_format_is_srgb(n.format), n.srgb);
    }
    EXPECT_STREQ(ktx_format_class_name(5), "BC7 (BPTC)");
    EXPECT_STREQ(ktx_format_class_name(11), "Unknown");
    // With all three arguments set the result is 0x8DBD; without the first it is 0x8C4F, the BC3
    // sRGBA of the table above. The first argument thus outranks the other two here.
    EXPECT_EQ(ktx_gl_format_bc(1, 1, 1), 0x8DBDu);
    EXPECT_EQ(ktx_gl_format_bc(0, 1, 1), 0x8C4Fu);
    EXPECT_EQ(ktx_gl_format_bc(0, 0, 0), 0x83F0u);
    EXPECT_STREQ(ktx_file_suffix(1, 0, 1), "_bc3.ktx");
    EXPECT_STREQ(ktx_file_suffix(2, 1, 0), "_eac.ktx");
    // A codec without a suffix gives null and not an empty string, so a caller has to test the
    // result before appending it.
    EXPECT_EQ(ktx_file_suffix(3, 0, 0), nullptr);
    u8 px[4 * 15] = {};
    KtxImage image = {px, 5, 3};
    lines.clear();
    EXPECT_EQ(ktx_compress_and_write_mips(&image, 1, 0, 1, 0, "/tmp/qv_ktx_never", 1, &allocator), 0u);
    EXPECT_EQ(lines.at(0),
              "ktx: BC is encoded on the gpu (tex_mipgen_build_bc_batch), not by ktx_compress_and_write_mips");
    EXPECT_EQ(ktx_compress_and_write_mips(nullptr, 0, 0, 1, 0, "/tmp/qv_ktx_never", 2, &allocator), 0u);
    // Valid pixels but a width of 0: the level is refused by its dimensions, and the message names
    // the level and the base path.
    KtxImage empty = {px, 0, 3};
    lines.clear();
    EXPECT_EQ(ktx_compress_and_write_mips(&empty, 1, 0, 1, 0, "/tmp/qv_ktx_never", 2, &allocator), 0u);
    EXPECT_EQ(lines.at(0), "ktx: level 0 of /tmp/qv_ktx_never has no pixels");
    // After the refusals there must be no output file under the name that codec 2 would have used.
    EXPECT_NE(access("/tmp/qv_ktx_never_etc2.ktx", F_OK), 0);
}

TEST_F(KtxFixture, compressed_chains_past_the_32_bit_sizes_are_refused_before_any_work) {
    // 65536 x 65536 in 16-byte blocks is 2^32 bytes, which a level's 32-bit size word wraps to 0;
    // 65540 x 65536 wraps to 262,144. The pixels are zero pages that are never touched: the writer
    // must refuse from the sizes alone, before it allocates or compresses anything.
    const u64 reserved = QV_GB(17);
    u8* zeros = (u8*)os_reserve(reserved);
    ASSERT_NE(zeros, nullptr);
    if (!os_commit(zeros, reserved)) {  // a system that accounts every committed page refuses 17 GiB
        os_free(zeros, reserved);
        GTEST_SKIP() << "the system does not commit 17 GiB of untouched pages";
    }
    TestTempDir dir("qv_ktx_huge");
    ASSERT_FALSE(dir.path.empty());
    std::string base = dir / "big";
    // In the RGB case blocks of 8 bytes make each level 2^31 bytes, which fits its size word, but
    // the two together pass the 4 GiB of the file. In the last case the width plus 3, as used to
    // round up to blocks, would wrap to 2 in 32 bits and give zero blocks.
    struct Case {
        const char* what;
        u32 width, height, levels, two_channel, alpha, codec;
        const char* suffix;
    } cases[] = {
        {"EAC at 65536 x 65536", 65536, 65536, 1, 1, 0, KTX_CODEC_ETC, "_eac.ktx"},
        {"ETC2 RGBA at 65540 x 65536", 65540, 65536, 1, 0, 1, KTX_CODEC_ETC, "_etc2.ktx"},
        {"ASTC at 65536 x 65536", 65536, 65536, 1, 0, 0, KTX_CODEC_ASTC, "_astc.ktx"},
        {"ETC2 RGB, two levels of 2 GiB", 65536, 65536, 2, 0, 0, KTX_CODEC_ETC, "_etc2.ktx"},
        {"ASTC, a row of 2^32 - 1 texels", 0xFFFFFFFFu, 1, 1, 0, 0, KTX_CODEC_ASTC, "_astc.ktx"},
    };
    for (const Case& c : cases) {
        KtxImage images[2] = {{zeros, c.width, c.height}, {zeros, c.width, c.height}};
        CountingAllocator counting;
        counting.fail_at = 0;  // an old path that still allocates fails at once instead of taking gigabytes
        lines.clear();
        EXPECT_EQ(ktx_compress_and_write_mips(images, c.levels, c.two_channel, c.alpha, 0, base.c_str(), c.codec,
                                              counting.get()),
                  0u)
            << c.what;
        // No allocation was even attempted, so the refusal came from the dimensions.
        EXPECT_EQ(counting.calls, 0) << c.what;
        std::string want = "ktx: " + base + c.suffix + " would take more than the 4 GiB a KTX file holds (" +
                           std::to_string(c.levels) + " levels from " + std::to_string(c.width) + " x " +
                           std::to_string(c.height) + ")";
        // Comparing whole vectors also demands that this is the one message logged.
        EXPECT_EQ(lines, std::vector<std::string>{want}) << c.what;
        EXPECT_FALSE(os_file_exists((base + c.suffix).c_str())) << c.what;
    }
    os_free(zeros, reserved);
}

// Runs each kind of write once to count its allocations, then repeats it once per allocation with
// that one failing. Each failed run must return 0, log one message and leave no file behind.
TEST_F(KtxFixture, every_failed_allocation_of_a_write_fails_it_cleanly) {
    TestTempDir dir("qv_ktx_alloc");
    ASSERT_FALSE(dir.path.empty());
    std::string base = dir / "t";
    u8 px0[4 * 5 * 3], px1[4 * 2 * 1];
    for (u32 i = 0; i < sizeof px0; i++) px0[i] = (u8)(i * 7);
    for (u32 i = 0; i < sizeof px1; i++) px1[i] = (u8)(i * 13);
    // 5 x 3 and 2 x 1 are not multiples of the 4 x 4 block, so the encoders also meet partly
    // covered blocks.
    KtxImage images[2] = {{px0, 5, 3}, {px1, 2, 1}};
    u8 block[16] = {1, 2, 3};
    KtxMip mip = {block, 16, 4, 4};
    struct Case {
        const char* what;
        u32 two_channel, alpha, codec;  // codec 0: the BC chain through ktx_write_mips
        const char* suffix;
    } cases[] = {
        {"EAC", 1, 0, KTX_CODEC_ETC, "_eac.ktx"},
        {"ETC2 RGBA", 0, 1, KTX_CODEC_ETC, "_etc2.ktx"},
        {"ASTC", 0, 0, KTX_CODEC_ASTC, "_astc.ktx"},
        {"BC1", 0, 0, 0, "_bc1.ktx"},
    };
    for (const Case& c : cases) {
        std::string file = base + c.suffix;
        auto run = [&](Allocator* a) {
            return c.codec ? ktx_compress_and_write_mips(images, 2, c.two_channel, c.alpha, 0, base.c_str(), c.codec, a)
                           : ktx_write_mips(0x83F0, &mip, 1, base.c_str(), c.suffix, a);
        };
        CountingAllocator whole;
        ASSERT_EQ(run(whole.get()), 1u) << c.what;
        ASSERT_TRUE(os_file_exists(file.c_str())) << c.what;
        // The successful run's file must go, or the existence checks below would find it and blame
        // a failed run.
        ASSERT_EQ(unlink(file.c_str()), 0);
        // With no allocations the loop below would not run and the case would pass without testing
        // anything.
        ASSERT_GT(whole.calls, 0) << c.what;
        for (long n = 0; n < whole.calls; n++) {
            // A fresh allocator for each pass, because its count has to start again at 0 for
            // fail_at to mean the same allocation.
            CountingAllocator counting;
            counting.fail_at = n;
            lines.clear();
            EXPECT_EQ(run(counting.get()), 0u) << c.what << " allocation " << n;
            EXPECT_EQ(lines.size(), 1u) << c.what << " allocation " << n;
            EXPECT_FALSE(os_file_exists(file.c_str())) << c.what << " allocation " << n;
        }
    }
}

}  // namespace
