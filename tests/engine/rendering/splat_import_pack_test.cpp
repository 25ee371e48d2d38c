// The packed splat record's quantisers and payload layout.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/splat_import.h"

namespace {

// The table covers both ends of the half range. Halves step by 1/1024 just above 1, so 1 + 1/2048
// keeps the code of 1. The smallest values become a zero that still carries the sign bit, as in
// 0x8000 for -1e-5.
TEST(SplatPack, half_conversion_keeps_sign_truncates_and_saturates) {
    struct Case {
        f32 v;
        u16 half;
        const char* pins;
    } cases[] = {
        {1.0f, 0x3C00, "one"},
        {-2.0f, 0xC000, "sign kept"},
        {1.0f + 1.0f / 2048.0f, 0x3C00, "mantissa truncated, not rounded"},
        {70000.0f, 0x7C00, "2^16 and above is infinity"},
        {65535.0f, 0x7BFF, "just below 2^16 stays finite"},
        {-70000.0f, 0xFC00, "negative infinity"},
        {1e-5f, 0x0000, "below 2^-14 is zero"},
        {-1e-5f, 0x8000, "signed zero"},
        {NAN, 0x0000, "NaN packs as zero"},
    };
    for (const Case& c : cases) EXPECT_EQ(splat_half(c.v), c.half) << c.pins;
}

// NaN lands on a different code in each quantiser: 0 for unorm, but 128 for an SH byte, the same
// as a coefficient of zero. For 0.5 the 16-bit scale gives 32767.5, which becomes 32768.
TEST(SplatPack, unorm_and_sh_bytes_clamp_nan_first) {
    EXPECT_EQ(splat_unorm16(NAN), 0u);
    EXPECT_EQ(splat_unorm16(-1.0f), 0u);
    EXPECT_EQ(splat_unorm16(2.0f), 65535u);
    EXPECT_EQ(splat_unorm16(0.5f), 32768u);
    EXPECT_EQ(splat_unorm_bits(INFINITY, 11), 2047u);
    EXPECT_EQ(splat_sh_byte(0.0f), 128);
    EXPECT_EQ(splat_sh_byte(1.0f), 255);
    EXPECT_EQ(splat_sh_byte(-1.0f), 0);
    EXPECT_EQ(splat_sh_byte(NAN), 128);
    EXPECT_EQ(splat_sh_byte(1e30f), 255);
    EXPECT_EQ(splat_sh_byte(-1e30f), 0);
    // Three channels of (degree + 1)^2 - 1 coefficients give 9, 24 and 45. Degree 0 has none, and
    // degree 4 is out of range and also gives 0.
    u32 counts[] = {splat_sh_coeff_count(0), splat_sh_coeff_count(1), splat_sh_coeff_count(2), splat_sh_coeff_count(3),
                    splat_sh_coeff_count(4)};
    EXPECT_EQ(counts[1], 9u);
    EXPECT_EQ(counts[2], 24u);
    EXPECT_EQ(counts[3], 45u);
    EXPECT_EQ(counts[0] + counts[4], 0u);
}

TEST(SplatPack, sh_record_bytes_match_the_single_byte_quantiser) {
    f32 row[60];
    i32 columns[45];
    f32 sign[45];
    const f32 specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1.0f, -1.0f, 0.99609375f, -1.00390625f, 1e-30f};
    for (u32 i = 0; i < 60; i++) row[i] = i < 10 ? specials[i] : ((f32)i - 30.0f) / 23.0f;
    // Columns are read backwards from 59 so that a mix-up between record index and row index
    // shows. At 6, 13, 20 and so on, -1 marks a coefficient with no source column.
    for (u32 i = 0; i < 45; i++) columns[i] = i % 7 == 6 ? -1 : (i32)(59 - i);
    for (u32 degree = 0; degree < 4; degree++) {
        const u32 count = splat_sh_coeff_count(degree);
        splat_sh_sign_table_init(sign, degree);
        u8 record[48];
        splat_sh_quantize(record, row, columns, sign, count);
        // All 48 bytes are checked, not just the first count: unused and unmapped ones must hold
        // the byte for zero, so at degree 0 the whole record is 128.
        for (u32 i = 0; i < 48; i++) {
            f32 v = i < count && columns[i] >= 0 ? row[columns[i]] * sign[i] : 0.0f;
            ASSERT_EQ(record[i], splat_sh_byte(v)) << count << " " << i;
        }
    }
}

// The low two bits name the dropped component, and the other three follow in index order as 10-bit
// fields at bits 2, 12 and 22. In a unit quaternion those are at most 0.7071 in size, so scaling
// by 0.7071 and adding 0.5 maps them into 0 to 1.
TEST(SplatPack, rotation_drops_the_largest_component_lowest_index_on_ties) {
    f32 tie[4] = {0.5f, -0.5f, 0.5f, 0.5f};
    u32 w = splat_pack_rotation(tie);
    EXPECT_EQ(w & 3u, 0u);
    EXPECT_EQ((w >> 2) & 0x3FF, splat_unorm_bits(-0.5f * 0.70710678f + 0.5f, 10));
    // A negative largest component negates the whole quaternion.
    f32 neg[4] = {0.1f, -0.9f, 0.3f, 0.2f};
    w = splat_pack_rotation(neg);
    EXPECT_EQ(w & 3u, 1u);
    EXPECT_EQ((w >> 2) & 0x3FF, splat_unorm_bits(-0.1f * 0.70710678f + 0.5f, 10));
    EXPECT_EQ((w >> 12) & 0x3FF, splat_unorm_bits(-0.3f * 0.70710678f + 0.5f, 10));
    EXPECT_EQ((w >> 22) & 0x3FF, splat_unorm_bits(-0.2f * 0.70710678f + 0.5f, 10));
}

TEST(SplatPack, payload_layout_counts_whole_chunks_and_blocks_in_u64) {
    SplatPayloadLayout one = splat_payload_layout(1, 0);
    EXPECT_EQ(one.padded_count, 256u);
    EXPECT_EQ(one.chunk_count, 1u);
    EXPECT_EQ(one.block_count, 1u);
    // One splat still pays for a whole chunk: a 48-byte chunk header, 256 records of 24 bytes and
    // one 12-byte LOD range, 6204 bytes in all.
    EXPECT_EQ(one.payload_size, 48u + 256u * 24u + 12u);
    // 4097 is one past a full block, so it needs a second block and a 17th chunk (4352 records).
    // With SH, each record costs 24 + 48 = 72 bytes.
    SplatPayloadLayout sh = splat_payload_layout(4097, 3);
    EXPECT_EQ(sh.block_count, 2u);
    EXPECT_EQ(sh.payload_size, 17ull * 48 + 4352ull * 72 + 2 * 12);
    EXPECT_EQ(sh.record_offset, 2ull * 12 + 17 * 48);
    // A count read from a file past 32 bits never wraps the size.
    SplatPayloadLayout huge = splat_payload_layout(0xFFFFFFFFull, 3);
    EXPECT_GT(huge.payload_size, 1ull << 32);
    EXPECT_GT(huge.block_count, SPLAT_MAX_BLOCKS);
}

}  // namespace
