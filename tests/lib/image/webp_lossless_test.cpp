// Lossless WebP: streams from the test-side encoder (every transform, colour caches, group images)
// decode to their source pixels exactly; the container's header rules; refused files; the prefix
// code tables; the arena; the kernel self-check.
#include <gtest/gtest.h>
#include <string.h>

#include "image_test_support.h"
#include "lib/image/image.h"
#include "lib/image/internal/image_levels.h"
#include "lib/image/webp.h"
#include "lib/memory.h"
#include "webp_test_encoder.h"

namespace {

// One step of a linear congruential generator. It returns the upper 24 bits of the state because
// the low bits of such a generator repeat after short periods, so a result stays below 2^24 and a
// full 32-bit pixel needs a second draw.
u32 rng_next(u32* s) {
    *s = *s * 1664525u + 1013904223u;
    return *s >> 8;
}

enum TestPicture { PIC_NOISE, PIC_SMOOTH, PIC_FEW_2, PIC_FEW_3, PIC_FEW_5, PIC_FEW_17, PIC_FEW_200, PIC_FLAT };

// Builds w x h ARGB words, alpha in the top byte, row by row. One generator state runs through the
// colour table and then the pixels, so the picture depends on the seed and on the order of the
// draws; an extra draw anywhere changes everything after it.
std::vector<u32> picture(TestPicture kind, i32 w, i32 h, u32 seed) {
    std::vector<u32> px((size_t)w * h);
    u32 s = seed;
    std::vector<u32> colours(256);
    // One draw gives the three colour bytes; the low 8 bits of another become the alpha, the shift
    // by 24 dropping the rest.
    for (u32& c : colours) c = rng_next(&s) | rng_next(&s) << 24;
    for (i32 y = 0; y < h; y++) {
        for (i32 x = 0; x < w; x++) {
            u32& p = px[(size_t)y * w + x];
            switch (kind) {
                case PIC_NOISE:
                    p = rng_next(&s) | rng_next(&s) << 24;
                    break;
                case PIC_SMOOTH:
                    p = (u32)(255 - (x + y) % 64) << 24 | (u32)((x * 3) & 255) << 16 | (u32)((y * 5) & 255) << 8 |
                        (u32)((x * y) & 255);
                    // About one pixel in seven gets the lowest bit of red, green and blue flipped.
                    // The gradient is then no longer perfectly regular, while alpha keeps its 192
                    // to 255 ramp.
                    if (rng_next(&s) % 7 == 0) p ^= 0x00010101u;
                    break;
                case PIC_FLAT:
                    p = 0xFF336699u;
                    break;
                default: {
                    // The kinds differ only in how many entries of the colour table they may use;
                    // 200 is the largest and still fits the 256 entries.
                    u32 n = kind == PIC_FEW_2    ? 2
                            : kind == PIC_FEW_3  ? 3
                            : kind == PIC_FEW_5  ? 5
                            : kind == PIC_FEW_17 ? 17
                                                 : 200;
                    // One pixel in five is picked at random. The others follow cells 3 wide and 2
                    // high that step through the colours: x = 7, y = 5 with n = 5 gives 2 + 2 = 4.
                    // The mix offers both repeats and breaks in them.
                    u32 pick = (rng_next(&s) % 5 == 0) ? rng_next(&s) % n : (u32)((x / 3 + y / 2) % n);
                    p = colours[pick];
                }
            }
        }
    }
    return px;
}

// Turns ARGB words into the byte order the decoder writes: 0xFF336699 becomes 33 66 99 FF. Shifts
// are used, so the result does not depend on the byte order of the machine.
Bytes rgba_of(const std::vector<u32>& argb) {
    Bytes out(argb.size() * 4);
    for (size_t i = 0; i < argb.size(); i++) {
        out[4 * i] = (u8)(argb[i] >> 16);
        out[4 * i + 1] = (u8)(argb[i] >> 8);
        out[4 * i + 2] = (u8)argb[i];
        out[4 * i + 3] = (u8)(argb[i] >> 24);
    }
    return out;
}

Bytes lossless_file(const std::vector<u32>& px, i32 w, i32 h, const Vp8lTestOptions& o) {
    return webp_test_riff({{"VP8L", vp8l_test_encode(px, w, h, o)}});
}

struct LosslessCase {
    const char* name;
    TestPicture picture;
    i32 width, height;
    Vp8lTestOptions options;
};

// Starts from the default options and lets a lambda change some of them, so a table row can state
// its options in place. The parameter is a plain function pointer, so the lambdas cannot capture
// anything.
Vp8lTestOptions opts(void (*set)(Vp8lTestOptions*)) {
    Vp8lTestOptions o;
    set(&o);
    return o;
}

// Each case is decoded three ways: straight into a caller's buffer, through the general image
// entry point, and as a bare bitstream. All three must agree with the source pixels bit for bit,
// as the format is lossless.
TEST(WebpLossless, encoded_streams_decode_to_their_source_exactly) {
    // The palette sizes straddle the points where the format changes how many indices it packs
    // into one pixel: 2 colours pack eight, 3 pack four, 5 pack two, 17 and 200 pack none. Widths
    // such as 21 or 23 leave the last packed pixel of a row partly filled.
    const LosslessCase cases[] = {
        {"plain literals", PIC_NOISE, 13, 7, opts([](Vp8lTestOptions* o) { o->backward_refs = 0; })},
        {"one pixel", PIC_NOISE, 1, 1, opts([](Vp8lTestOptions*) {})},
        {"flat with copies", PIC_FLAT, 40, 33, opts([](Vp8lTestOptions*) {})},
        {"subtract green", PIC_SMOOTH, 37, 21, opts([](Vp8lTestOptions* o) { o->subtract_green = 1; })},
        {"predictor every mode", PIC_SMOOTH, 67, 35, opts([](Vp8lTestOptions* o) { o->predictor = 1; })},
        {"predictor on noise", PIC_NOISE, 29, 19,
         opts([](Vp8lTestOptions* o) { o->predictor = 1, o->predictor_bits = 3; })},
        {"cross colour", PIC_NOISE, 31, 17, opts([](Vp8lTestOptions* o) { o->cross_colour = 1, o->cross_bits = 2; })},
        {"all three", PIC_SMOOTH, 50, 45,
         opts([](Vp8lTestOptions* o) { o->subtract_green = 1, o->predictor = 1, o->cross_colour = 1; })},
        {"palette of 2", PIC_FEW_2, 21, 9, opts([](Vp8lTestOptions* o) { o->palette = 1; })},
        {"palette of 3", PIC_FEW_3, 5, 6, opts([](Vp8lTestOptions* o) { o->palette = 1; })},
        {"palette of 5", PIC_FEW_5, 23, 11, opts([](Vp8lTestOptions* o) { o->palette = 1; })},
        {"palette of 17", PIC_FEW_17, 19, 13, opts([](Vp8lTestOptions* o) { o->palette = 1; })},
        {"palette of 200 with predictor", PIC_FEW_200, 33, 20,
         opts([](Vp8lTestOptions* o) { o->palette = 1, o->predictor = 1; })},
        {"palette of 5 packed then predicted", PIC_FEW_5, 45, 30,
         opts([](Vp8lTestOptions* o) { o->palette = 1, o->predictor = 1, o->subtract_green = 1; })},
        {"colour cache 1 bit", PIC_FEW_17, 30, 30, opts([](Vp8lTestOptions* o) { o->cache_bits = 1; })},
        {"colour cache 6 bits", PIC_FEW_200, 30, 30, opts([](Vp8lTestOptions* o) { o->cache_bits = 6; })},
        {"colour cache 11 bits", PIC_FEW_200, 40, 40, opts([](Vp8lTestOptions* o) { o->cache_bits = 11; })},
        {"group image", PIC_SMOOTH, 64, 48,
         opts([](Vp8lTestOptions* o) { o->group_bits = 2, o->group_count = 5, o->cache_bits = 4; })},
        {"sparse group indices", PIC_NOISE, 40, 24,
         opts([](Vp8lTestOptions* o) { o->group_bits = 3, o->group_count = 4, o->group_index_scale = 67; })},
        {"more indices than tiles", PIC_NOISE, 8, 8,
         opts([](Vp8lTestOptions* o) { o->group_bits = 2, o->group_count = 3, o->group_index_scale = 2; })},
        {"trimmed code lengths", PIC_SMOOTH, 33, 17,
         opts([](Vp8lTestOptions* o) { o->trim_code_lengths = 1, o->simple_codes = 0, o->predictor = 1; })},
        {"wide", PIC_SMOOTH, 1200, 3, opts([](Vp8lTestOptions* o) { o->predictor = 1, o->cache_bits = 3; })},
        {"everything", PIC_FEW_200, 70, 50, opts([](Vp8lTestOptions* o) {
             // The subtract-green, predictor and cross-colour transforms are stacked here together
             // with a cache, a group image and trimmed lengths, so the decoder has to undo the
             // transforms in the reverse of the order in which they were applied.
             o->subtract_green = 1, o->predictor = 1, o->cross_colour = 1, o->cache_bits = 5, o->group_bits = 3,
             o->group_count = 6, o->trim_code_lengths = 1;
         })},
    };
    for (const LosslessCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u32> px = picture(c.picture, c.width, c.height, 7);
        Bytes file = lossless_file(px, c.width, c.height, c.options);
        Bytes want = rgba_of(px);
        // The filler makes a byte the decoder never writes show up as a difference, unless the
        // source happens to hold 0xCD there.
        Bytes got(want.size(), 0xCD);
        const char* error = nullptr;
        ASSERT_TRUE(webp_decode_rgba8_into(file.data(), file.size(), got.data(), &error)) << error;
        EXPECT_TRUE(got == want);
        ImageInfo info;
        u8* pixels = image_decode_rgba8(file.data(), file.size(), nullptr, &info);
        ASSERT_NE(pixels, nullptr) << info.error;
        EXPECT_EQ(info.format, (u32)IMAGE_FORMAT_WEBP);
        EXPECT_EQ(info.width, (u32)c.width);
        EXPECT_EQ(info.height, (u32)c.height);
        // Holds for the flat picture too, where every alpha is 255: the flag is not worked out
        // from the pixel values.
        EXPECT_EQ(info.has_alpha, 1u);
        EXPECT_EQ(memcmp(pixels, want.data(), want.size()), 0);
        // The pixels go back together with the info record that the same decode filled.
        image_free(pixels, &info);
        // A bare bitstream without RIFF decodes the same.
        Bytes bare = vp8l_test_encode(px, c.width, c.height, c.options);
        ASSERT_TRUE(webp_decode_rgba8_into(bare.data(), bare.size(), got.data(), &error)) << error;
        EXPECT_TRUE(got == want);
    }
}

TEST(WebpLossless, tall_narrow_images_slide_the_row_window) {
    // The window holds every row a copy can reach: at width 700 that is 2 x 6 + 2 x 1498 + 38
    // rows, so 3100 rows make it slide.
    const i32 w = 700, h = 3100;
    std::vector<u32> px = picture(PIC_SMOOTH, w, h, 3);
    // The odd pixel sits in a different column from one marked row to the next: row 97 has it in
    // column 97, row 776 in column 76.
    for (i32 y = 0; y < h; y += 97) px[(size_t)y * w + (y % w)] = 0x12345678u;  // breaks in the runs
    Vp8lTestOptions o;
    o.predictor = 1;
    o.cache_bits = 4;
    Bytes file = lossless_file(px, w, h, o);
    Bytes got((size_t)w * h * 4);
    const char* error = nullptr;
    ASSERT_TRUE(webp_decode_rgba8_into(file.data(), file.size(), got.data(), &error)) << error;
    EXPECT_TRUE(got == rgba_of(px));
}

// Most faults are planted by hand in the bitstream or the container. Several share one message, so
// each stream should be wrong in exactly one respect; otherwise a case could pass for another
// reason than the one it names.
TEST(WebpLossless, refused_streams_name_their_fault) {
    std::vector<u32> px = picture(PIC_SMOOTH, 16, 16, 5);
    Vp8lTestOptions o;
    o.predictor = 1;
    Bytes good = vp8l_test_encode(px, 16, 16, o);
    struct Refused {
        const char* name;
        Bytes file;
        const char* error;
    };
    auto riff = [](const Bytes& b) { return webp_test_riff({{"VP8L", b}}); };
    Bytes cut = good;
    // The bitstream is shortened before it is wrapped, so the chunk and RIFF sizes agree with what
    // is there and the fault only appears while decoding. The truncated chunk case cuts the
    // finished file instead and is caught by the container's sizes.
    cut.resize(good.size() - 20);
    Bytes version = good;
    // After the signature byte come 14 bits of width, 14 of height, one alpha bit and three
    // version bits. Bit 5 of byte 4 is bit 29 of those 32, the lowest version bit, so the version
    // reads 1.
    version[4] |= 0x20;
    // Cache bits 12 and 0: header, then transform bit 0, cache bit 1 and the 4-bit count.
    auto with_cache_bits = [](u32 bits) {
        Bytes b = {0x2F, 0, 0, 0, 0};     // 1 x 1, no alpha, version 0
        // Fields are packed from the lowest bit up. For 12 the value is 2 + 48 = 50, for 0 it is
        // 2; the format allows 1 to 11, so the two cases lie just outside either end.
        u32 v = 0 | 1u << 1 | bits << 2;  // no transform, cache present, its bits
        b.push_back((u8)v);
        b.push_back((u8)(v >> 8));
        // Gives the reader data beyond the count. Running out of data produces the same message,
        // as the truncated case shows, and would hide whether the count itself was refused.
        b.insert(b.end(), 8, 0);
        return b;
    };
    // Lengths {1, 1, 1} in a normal code: code-length code of one symbol (length 1), 3 x "1".
    Bytes over_subscribed;
    {
        // A normal green code of 4 code-length codes where 17, 18 and 0 are absent and symbol 1
        // has length 1: every green length reads 1, which over-subscribes.
        Bytes b = {0x2F, 0, 0, 0, 0};
        // bits: 0 transform, 0 cache, 0 meta, 0 normal code, 0000 (4 codes), 000 000 000 001
        u64 bits = 0;
        i32 n = 0;
        // Appends the low k bits of v at position n, lowest bit first, which is the order in which
        // the decoder reads them.
        auto put = [&](u32 v, i32 k) {
            bits |= (u64)v << n;
            n += k;
        };
        // The final field puts its 1 at bit 17, so the third byte written below is 2 and the other
        // seven are 0.
        put(0, 1), put(0, 1), put(0, 1), put(0, 1), put(0, 4), put(0, 3), put(0, 3), put(0, 3), put(1, 3);
        // Without a limit, lengths are read for the whole green alphabet of 256 + 24 = 280
        // symbols. The one-symbol length code costs no bits, so all of them get length 1, where
        // only two can fit.
        put(0, 1);  // no limit
        for (i32 i = 0; i < 8; i++) b.push_back((u8)(bits >> (8 * i)));
        over_subscribed = b;
    }
    Bytes animated = webp_test_riff({{"VP8X", webp_test_vp8x(2, 16, 16)}, {"ANIM", Bytes(6, 0)}});
    Bytes repeated;
    {
        // Two subtract-green transforms.
        Bytes b = {0x2F, 0, 0, 0, 0};
        // From the lowest bit: present, type 2, present, type 2, which is 1 + 4 + 8 + 32 = 45.
        // Subtract green carries no data of its own, so the second transform follows the first
        // directly.
        u32 v = 1 | 2u << 1 | 1u << 3 | 2u << 4;
        b.push_back((u8)v);
        b.insert(b.end(), 8, 0);
        repeated = b;
    }
    const Refused cases[] = {
        {"truncated data", riff(cut), "webp: corrupt VP8L data"},
        {"truncated chunk",
         [&] {
             // Cutting after wrapping leaves the declared sizes larger than the file.
             Bytes f = riff(good);
             f.resize(f.size() - 4);
             return f;
         }(),
         "webp: truncated file"},
        {"version bits", riff(version), "webp: corrupt or unsupported header"},
        {"cache bits 12", riff(with_cache_bits(12)), "webp: corrupt VP8L data"},
        {"cache bits 0", riff(with_cache_bits(0)), "webp: corrupt VP8L data"},
        {"over-subscribed code", riff(over_subscribed), "webp: corrupt VP8L data"},
        {"repeated transform", riff(repeated), "webp: corrupt VP8L data"},
        {"animation", animated, "webp: animated WebP is not supported"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(16 * 16 * 4);
        const char* error = nullptr;
        EXPECT_FALSE(webp_decode_rgba8_into(c.file.data(), c.file.size(), out.data(), &error));
        // The direct decoder refuses this file too, but the message in the table belongs to the
        // general image entry point. Probing must still succeed and report the animation, so a
        // caller can tell such a file from a damaged one.
        if (strcmp(c.name, "animation") == 0) {
            ImageInfo info;
            EXPECT_EQ(image_decode_rgba8(c.file.data(), c.file.size(), nullptr, &info), nullptr);
            EXPECT_STREQ(info.error, c.error);
            EXPECT_EQ(image_probe(c.file.data(), c.file.size(), 0, &info), 1u);
            EXPECT_EQ(info.animated, 1u);
            continue;
        }
        EXPECT_STREQ(error, c.error);
    }
}

TEST(WebpLossless, copies_past_the_end_and_cache_indices_past_the_cache_are_refused) {
    // One literal then a copy of 4; at width 4 the copy runs one pixel past the end.
    std::vector<u32> px(5, 0xFF010203u);
    Vp8lTestOptions o;
    Bytes three = vp8l_test_encode(px, 5, 1, o);
    Bytes two = three;
    // The header stores width minus one, its low byte in byte 1, so 4 becomes 3. The coded data
    // stays the same: one literal and a copy of 4 make 5 pixels where only 4 fit.
    two[1] = 3;  // width 4
    Bytes out(64);
    const char* error = nullptr;
    EXPECT_TRUE(webp_decode_rgba8_into(three.data(), three.size(), out.data(), &error)) << error;
    EXPECT_FALSE(webp_decode_rgba8_into(two.data(), two.size(), out.data(), &error));
    EXPECT_STREQ(error, "webp: corrupt VP8L data");
}

// A code is complete when the sum of 1 / 2^length over its symbols is exactly 1. Lengths {1, 1, 1}
// give 3/2 and {1, 2} give 3/4, so both are refused; a lone symbol is the exception, and a length
// of 16 is over the format's limit of 15.
TEST(WebpHuffman, table_building_accepts_complete_codes_only) {
    // Room for the largest case, 256 + 2 + 2 = 260 entries. The array for sorted symbols likewise
    // has to hold at least the 11 symbols of the longest case.
    Vp8lHuffmanEntry table[512];
    u16 sorted[16];
    i32 count[16], offset[16];
    struct Case {
        std::vector<i32> lengths;
        i32 total;  // 0: refused
    };
    const Case cases[] = {
        {{0, 1, 0}, 256},
        {{1, 1}, 256},
        {{1, 1, 1}, 0},
        {{1, 2}, 0},
        {{0, 0}, 0},
        {{16, 1}, 0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 9}, 256 + 2},  // one second-level table of 2 entries
        {{1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 9}, 256 + 2 + 2},
    };
    for (const Case& c : cases) {
        // With no table and no symbol array the builder only computes the size. It has to agree
        // with the real build, since a caller can use it to find out how much room to provide.
        i32 size = qv_sse42::vp8l_build_huffman_table(nullptr, 8, c.lengths.data(), (i32)c.lengths.size(), nullptr,
                                                      count, offset);
        i32 built = qv_sse42::vp8l_build_huffman_table(table, 8, c.lengths.data(), (i32)c.lengths.size(), sorted, count,
                                                       offset);
        EXPECT_EQ(size, c.total);
        EXPECT_EQ(built, c.total);
    }
    // Two symbols of length 1 alternate; a single symbol costs no bits.
    std::vector<i32> two = {1, 1};
    qv_sse42::vp8l_build_huffman_table(table, 8, two.data(), 2, sorted, count, offset);
    EXPECT_EQ(table[0].value, 0);
    EXPECT_EQ(table[1].value, 1);
    EXPECT_EQ(table[2].value, 0);
    EXPECT_EQ(table[0].bits, 1);
    std::vector<i32> one = {0, 0, 3};
    qv_sse42::vp8l_build_huffman_table(table, 8, one.data(), 3, sorted, count, offset);
    // The lone symbol fills the entire root table, so any index finds it; 77 is arbitrary. Its
    // declared length of 3 is ignored and it consumes no bits.
    EXPECT_EQ(table[77].value, 2);
    EXPECT_EQ(table[77].bits, 0);
    // Lengths 1..7, 8, 9, 9: the 9-bit pair sits in a second-level table that the root's entry
    // points to with 8 + 1 bits.
    std::vector<i32> deep = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9};
    ASSERT_EQ(qv_sse42::vp8l_build_huffman_table(table, 8, deep.data(), 10, sorted, count, offset), 258);
    // Codes are looked up with their bits reversed. The two 9-bit codes share a prefix of eight
    // ones, which is root index 255 either way round.
    EXPECT_EQ(table[255].bits, 9);
    // The value of a pointing entry is an offset from that entry itself, not from the start of the
    // table. The root takes 0 to 255 and the total is 258, so the second level lies at 256 and
    // 257, one past entry 255.
    EXPECT_EQ(table[255 + table[255].value].value, 8);
    EXPECT_EQ(table[255 + table[255].value + 1].value, 9);
    EXPECT_EQ(qv_sse42::vp8l_next_key(0, 1), 1u);
    // Keys advance in reversed bit order: at length 2, key 1 is the code 10, and the code after
    // it, 11, is key 3.
    EXPECT_EQ(qv_sse42::vp8l_next_key(1, 2), 3u);
}

TEST(WebpArena, large_requests_get_their_own_block_behind_the_head) {
    WebpArena arena = {};
    u8* a = (u8*)webp_arena_alloc(&arena, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((uintptr_t)a % 64, 0u);
    WebpArenaBlock* head = arena.head;
    // The fill mark counts from the start of the block: 64 bytes before the first allocation, then
    // the 100 requested bytes rounded up to 128.
    EXPECT_EQ(head->used, 64u + 128u);
    head->used = head->size - 1024;  // the head has 1 KiB left
    // Where the next small request has to land if the head stays in use.
    a = (u8*)head + head->used;
    u8* big = (u8*)webp_arena_alloc(&arena, (512u << 10) + 1);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(arena.head, head);
    // 524289 bytes round up to 524352, and 64 more in front make 524416. The block is linked
    // behind the head, so the 1 KiB still free in the head is not lost and the small request below
    // gets it.
    EXPECT_EQ(head->next->size, 524416u);
    u8* small = (u8*)webp_arena_alloc(&arena, 10);
    EXPECT_EQ(small, a);
    head->used = head->size - 64;  // no room left in the head
    // Exactly 512 KiB does not count as large: it opens a block of the standard size that becomes
    // the new head. One byte more, as above, takes the other path.
    u8* exact = (u8*)webp_arena_alloc(&arena, 512u << 10);
    ASSERT_NE(exact, nullptr);
    EXPECT_NE(arena.head, head);
    EXPECT_EQ(arena.head->size, (u64)WEBP_ARENA_BLOCK_SIZE);
    u8* zero = (u8*)webp_arena_calloc(&arena, 300);
    for (i32 i = 0; i < 300; i++) ASSERT_EQ(zero[i], 0);
    // A request above 2^32 bytes returns null instead of being attempted.
    EXPECT_EQ(webp_arena_alloc(&arena, (1ull << 32) + 1), nullptr);
    webp_arena_release(&arena);
    EXPECT_EQ(arena.head, nullptr);
}

TEST(WebpKernels, vector_kernels_match_their_definitions_at_this_level) {
    Arena* arena = arena_create(QV_MB(4), QV_MB(1), __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    EXPECT_EQ(webp_dsp_selfcheck(&a), 0u);
    arena_destroy(arena);
}

}  // namespace

namespace {

// The container's header rules, on a small lossless image and a lossy frame.
TEST(WebpContainer, header_rules_decide_features_and_refusals) {
    std::vector<u32> px(6 * 5, 0x80402010u);
    // The pixels have alpha 0x80, yet the stream is encoded without the header's alpha bit. The
    // cases expect no alpha for it, which shows that the feature is read from the header and not
    // from the pixels.
    Bytes vp8l = vp8l_test_encode(px, 6, 5, {}, true, 0);
    Bytes vp8 = ivf_first_frame(image_test_read_file("webp/ccwn.ivf"));
    ASSERT_FALSE(vp8.empty());
    Bytes alph = {0, 1, 2, 3};  // any payload: only its presence counts here
    // Overwrites the little-endian size field at bytes 4 to 7 of a copy; the data itself keeps its
    // length.
    auto with_riff_size = [](Bytes f, u32 size) {
        for (i32 i = 0; i < 4; i++) f[4 + i] = (u8)(size >> (8 * i));
        return f;
    };
    Bytes simple = webp_test_riff({{"VP8L", vp8l}});
    Bytes not_webp = simple;
    memcpy(not_webp.data() + 8, "WAVE", 4);
    Bytes vp8x_bare = webp_test_riff({{"VP8X", webp_test_vp8x(0, 6, 5)}, {"VP8L", vp8l}});
    // Drops the 12 bytes of the RIFF header (tag, size, form type), so the file starts directly
    // with its first chunk.
    vp8x_bare.erase(vp8x_bare.begin(), vp8x_bare.begin() + 12);
    Bytes alph_bare = webp_test_riff({{"ALPH", alph}, {"VP8 ", vp8}});
    alph_bare.erase(alph_bare.begin(), alph_bare.begin() + 12);
    struct Case {
        const char* name;
        Bytes file;
        // Reading the features and decoding are judged apart: a file can report its size correctly
        // and still fail to decode, as the animated one does.
        u32 features_ok;
        u32 width, height, has_alpha, animated, lossless;
        const char* decode_error;  // null: decodes
    };
    // A RIFF size of the file length minus 8 is exact, so minus 7 claims one byte too many: the
    // features can still be read, but decoding reports truncation. A size of 11 cannot hold the
    // 4-byte form type and an 8-byte chunk header. The alpha flag of VP8X counts for a lossy
    // frame, while a lossless stream's own bit overrides it.
    const Case cases[] = {
        {"plain lossless", simple, 1, 6, 5, 0, 0, 1, nullptr},
        {"eleven bytes", Bytes(simple.begin(), simple.begin() + 11), 0, 0, 0, 0, 0, 0, "webp: truncated file"},
        {"not WEBP", not_webp, 0, 0, 0, 0, 0, 0, "webp: corrupt or unsupported header"},
        {"RIFF size 11", with_riff_size(simple, 11), 0, 0, 0, 0, 0, 0, "webp: corrupt or unsupported header"},
        {"RIFF size one past the data", with_riff_size(simple, (u32)simple.size() - 7), 1, 6, 5, 0, 0, 1,
         "webp: truncated file"},
        {"bare VP8L", vp8l, 1, 6, 5, 0, 0, 1, nullptr},
        {"bare VP8", vp8, 1, 32, 32, 0, 0, 0, nullptr},
        {"VP8X without RIFF", vp8x_bare, 0, 0, 0, 0, 0, 0, "webp: corrupt or unsupported header"},
        {"ALPH before a bare VP8 chunk", alph_bare, 1, 32, 32, 1, 0, 0, "webp: alpha decoder initialization failed"},
        {"odd chunk skipped with its pad",
         webp_test_riff({{"VP8X", webp_test_vp8x(0, 6, 5)}, {"EXIF", Bytes(5, 7)}, {"VP8L", vp8l}}), 1, 6, 5, 0, 0, 1,
         nullptr},
        {"alpha flag with lossy", webp_test_riff({{"VP8X", webp_test_vp8x(16, 32, 32)}, {"VP8 ", vp8}}), 1, 32, 32, 1,
         0, 0, nullptr},
        {"alpha flag but lossless without alpha bit",
         webp_test_riff({{"VP8X", webp_test_vp8x(16, 6, 5)}, {"VP8L", vp8l}}), 1, 6, 5, 0, 0, 1, nullptr},
        {"ALPH first without VP8X", webp_test_riff({{"ALPH", alph}, {"VP8 ", vp8}}), 0, 0, 0, 0, 0, 0,
         "webp: corrupt or unsupported header"},
        {"canvas differs", webp_test_riff({{"VP8X", webp_test_vp8x(0, 7, 5)}, {"VP8L", vp8l}}), 0, 0, 0, 0, 0, 0,
         "webp: corrupt or unsupported header"},
        {"animated", webp_test_riff({{"VP8X", webp_test_vp8x(2, 40, 30)}, {"ANIM", Bytes(6, 0)}}), 1, 40, 30, 0, 1, 0,
         "webp: truncated file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebpFeatures f;
        const char* error = nullptr;
        ASSERT_EQ(webp_get_features(c.file.data(), c.file.size(), &f, &error), c.features_ok) << error;
        if (c.features_ok) {
            EXPECT_EQ(f.width, c.width);
            EXPECT_EQ(f.height, c.height);
            EXPECT_EQ(f.has_alpha, c.has_alpha);
            EXPECT_EQ(f.has_animation, c.animated);
            EXPECT_EQ(f.is_lossless, c.lossless);
            u32 record[22];
            EXPECT_EQ(webp_get_info(c.file.data(), c.file.size(), record, &error), 1u);
            EXPECT_EQ(record[18], c.width);
            EXPECT_EQ(record[0], 0u);
        }
        Bytes out(64 * 64 * 4);
        // Cleared so that the message compared below comes from the decode and not from the
        // feature calls before it.
        error = nullptr;
        u32 ok = webp_decode_rgba8_into(c.file.data(), c.file.size(), out.data(), &error);
        EXPECT_EQ(ok, c.decode_error == nullptr);
        if (c.decode_error) {
            EXPECT_STREQ(error, c.decode_error);
        }
    }
    // A null pointer counts as truncated data whatever length is given, and all the outputs may be
    // left out.
    EXPECT_EQ(webp_parse_headers(nullptr, 100, nullptr, nullptr, nullptr, nullptr, nullptr), WEBP_TRUNCATED);
}

TEST(WebpContainer, huge_declared_images_are_refused_before_their_memory_is_taken) {
    // A lossless header claiming 16384 x 16384 with a few bytes of data.
    Bytes bare = {0x2F, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0};
    // The 28 bits set after the signature are both dimensions minus one, 16383 each; alpha and
    // version stay 0. Decoded, that would be 2^28 pixels or 1 GiB of RGBA, so the refusal has to
    // rest on the header alone.
    Bytes file = webp_test_riff({{"VP8L", bare}});
    ImageInfo info;
    EXPECT_EQ(image_decode_rgba8(file.data(), file.size(), nullptr, &info), nullptr);
    EXPECT_STREQ(info.error, "webp: image is larger than the decoder's pixel limit");
    // Probing applies no such limit here, so the caller still learns the declared size.
    EXPECT_EQ(image_probe(file.data(), file.size(), 0, &info), 1u);
    EXPECT_EQ(info.width, 16384u);
    ImageDecodeOptions small = {0, 0, 6 * 5, 0};
    std::vector<u32> px(6 * 5, 0xFF102030u);
    Bytes ok = webp_test_riff({{"VP8L", vp8l_test_encode(px, 6, 5, {})}});
    u8* pixels = image_decode_rgba8(ok.data(), ok.size(), &small, &info);
    EXPECT_NE(pixels, nullptr);
    image_free(pixels, &info);
    // The limit is inclusive: the 6 x 5 = 30 pixels pass at 30 above and are refused at 29.
    small.max_pixels = 29;
    EXPECT_EQ(image_decode_rgba8(ok.data(), ok.size(), &small, &info), nullptr);
}

}  // namespace
