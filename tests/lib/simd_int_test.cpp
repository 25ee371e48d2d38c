// Tests of the 128-bit integer vector helpers.
#include "lib/simd_int.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "lib/rng.h"

// Each binary byte-lane operation against its scalar definition on random vectors, with edge
// values mixed in so saturation and sign are exercised.
struct Bytes16 {
    u8 b[16];
};

// Copying the bytes out lets the lanes be read at any width without aliasing the vector type. Byte
// 0 is the lowest lane.
static Bytes16 bytes_of(V128 v) {
    Bytes16 out;
    memcpy(out.b, &v, 16);
    return out;
}

static V128 random_vector(Pcg32* g) {
    static const u8 edges[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFE, 0x81};
    u8 b[16];
    // The upper bound is exclusive, so about one byte in four is an edge value and the index stays
    // within the seven entries. With the fixed seed in the test, a failing trial repeats.
    for (u8& x : b) x = pcg32_range_u32(g, 0, 4) == 0 ? edges[pcg32_range_u32(g, 0, 7)] : (u8)pcg32_next(g);
    return v128_load(b);
}

// The index counts lanes, not bytes: lane<i16>(b, 3) reads bytes 6 and 7. memcpy avoids any
// alignment demand on the byte array.
template <typename T>
static T lane(const u8* bytes, u32 i) {
    T v;
    memcpy(&v, bytes + i * sizeof(T), sizeof(T));
    return v;
}

// T sets both the lane width and the signedness the scalar sees: u8 gives 16 lanes, i32 gives 4. A
// failed ASSERT leaves only this helper, so the calling test goes on to its next operation.
template <typename T, typename F>
static void expect_lanes(V128 got, const Bytes16& a, const Bytes16& b, F scalar, const char* name) {
    Bytes16 r = bytes_of(got);
    for (u32 i = 0; i < 16 / sizeof(T); i++) {
        T want = scalar(lane<T>(a.b, i), lane<T>(b.b, i));
        ASSERT_EQ(lane<T>(r.b, i), want) << name << " lane " << i;
    }
}

// The value arrives widened and is clamped before it is narrowed: saturate<u8>(300) is 255 and
// saturate<u8>(-5) is 0. Narrowing first would wrap instead.
template <typename T>
static T saturate(i64 v) {
    return (T)std::clamp<i64>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

TEST(SimdInt, lane_arithmetic_matches_scalar) {
    Pcg32 g;
    pcg32_seed(&g, 1, 1);
    for (u32 trial = 0; trial < 300; trial++) {
        V128 va = random_vector(&g), vb = random_vector(&g);
        Bytes16 a = bytes_of(va), b = bytes_of(vb);
        expect_lanes<i8>(
            v128_add_i8(&va, &vb), a, b, [](i8 x, i8 y) { return (i8)(x + y); }, "add_i8");
        expect_lanes<i16>(
            v128_add_i16(&va, &vb), a, b, [](i16 x, i16 y) { return (i16)(x + y); }, "add_i16");
        // Unsigned lanes, because their overflow wraps by definition while signed overflow is
        // undefined; the resulting bits are the same.
        expect_lanes<u32>(
            v128_add_i32(&va, &vb), a, b, [](u32 x, u32 y) { return x + y; }, "add_i32");
        expect_lanes<i8>(
            v128_adds_i8(&va, &vb), a, b, [](i8 x, i8 y) { return saturate<i8>(x + y); }, "adds_i8");
        expect_lanes<u8>(
            v128_adds_u8(&va, &vb), a, b, [](u8 x, u8 y) { return saturate<u8>(x + y); }, "adds_u8");
        expect_lanes<u16>(
            v128_adds_u16(&va, &vb), a, b, [](u16 x, u16 y) { return saturate<u16>(x + y); }, "adds_u16");
        expect_lanes<i8>(
            v128_sub_i8(&va, &vb), a, b, [](i8 x, i8 y) { return (i8)(x - y); }, "sub_i8");
        expect_lanes<i16>(
            v128_sub_i16(&va, &vb), a, b, [](i16 x, i16 y) { return (i16)(x - y); }, "sub_i16");
        expect_lanes<u32>(
            v128_sub_i32(&va, &vb), a, b, [](u32 x, u32 y) { return x - y; }, "sub_i32");
        expect_lanes<i8>(
            v128_subs_i8(&va, &vb), a, b, [](i8 x, i8 y) { return saturate<i8>(x - y); }, "subs_i8");
        expect_lanes<u8>(
            v128_subs_u8(&va, &vb), a, b, [](u8 x, u8 y) { return saturate<u8>(x - y); }, "subs_u8");
        expect_lanes<u16>(
            v128_subs_u16(&va, &vb), a, b, [](u16 x, u16 y) { return saturate<u16>(x - y); }, "subs_u16");
        expect_lanes<i16>(
            v128_mulhi_i16(&va, &vb), a, b, [](i16 x, i16 y) { return (i16)((i32)x * y >> 16); }, "mulhi_i16");
        // Without the u32 cast the operands would promote to int, and 65535 * 65535 overflows
        // that.
        expect_lanes<u16>(
            v128_mulhi_u16(&va, &vb), a, b, [](u16 x, u16 y) { return (u16)((u32)x * y >> 16); }, "mulhi_u16");
        expect_lanes<u32>(
            v128_mullo_i32(&va, &vb), a, b, [](u32 x, u32 y) { return x * y; }, "mullo_i32");
        expect_lanes<u8>(
            v128_cmpeq_i8(&va, &vb), a, b, [](u8 x, u8 y) { return (u8)(x == y ? 0xFF : 0); }, "cmpeq_i8");
        expect_lanes<i32>(
            v128_cmpgt_i32(&va, &vb), a, b, [](i32 x, i32 y) { return x > y ? -1 : 0; }, "cmpgt_i32");
        expect_lanes<u8>(
            v128_max_u8(&va, &vb), a, b, [](u8 x, u8 y) { return std::max(x, y); }, "max_u8");
        // The average rounds up: 1 and 2 give (1 + 2 + 1) >> 1 = 2.
        expect_lanes<u8>(
            v128_avg_u8(&va, &vb), a, b, [](u8 x, u8 y) { return (u8)((x + y + 1) >> 1); }, "avg_u8");
        expect_lanes<u8>(
            v128_absdiff_u8(&va, &vb), a, b, [](u8 x, u8 y) { return (u8)(x > y ? x - y : y - x); }, "absdiff_u8");
        // The first operand is the inverted one: x = 0x0F and y = 0xFF give 0xF0. Swapping the
        // arguments changes the result.
        expect_lanes<u8>(
            v128_andnot(&va, &vb), a, b, [](u8 x, u8 y) { return (u8)(y & ~x); }, "andnot");

        // Each 64-bit half holds the sum of its own eight absolute differences, at most 8 * 255 =
        // 2040.
        Bytes16 sad = bytes_of(v128_sad_u8(&va, &vb));
        for (u32 half = 0; half < 2; half++) {
            u64 sum = 0;
            for (u32 i = 0; i < 8; i++) sum += (u64)std::abs(a.b[8 * half + i] - b.b[8 * half + i]);
            ASSERT_EQ(lane<u64>(sad.b, half), sum);
        }

        // The first vector fills the low eight bytes and the second the high eight. Sources are
        // read as signed, so -1 packs to 0 and 300 to 255.
        Bytes16 p = bytes_of(v128_pack_i16_to_u8(&va, &vb));
        for (u32 i = 0; i < 16; i++) {
            i16 src = i < 8 ? lane<i16>(a.b, i) : lane<i16>(b.b, i - 8);
            ASSERT_EQ(p.b[i], saturate<u8>(src));
        }
        Bytes16 q = bytes_of(v128_pack_i32_to_i16(&va, &vb));
        for (u32 i = 0; i < 8; i++) {
            i32 src = i < 4 ? lane<i32>(a.b, i) : lane<i32>(b.b, i - 4);
            ASSERT_EQ(lane<i16>(q.b, i), saturate<i16>(src));
        }
        // The second vector holds the indices. A set top bit gives 0, otherwise the low four bits
        // select: 0x13 picks byte 3.
        Bytes16 s = bytes_of(v128_shuffle_u8(&va, &vb));
        for (u32 i = 0; i < 16; i++) ASSERT_EQ(s.b[i], (b.b[i] & 0x80) ? 0 : a.b[b.b[i] & 15]);
    }
}

TEST(SimdInt, loads_builds_interleaves_and_transpose) {
    // Values above 127 reveal a wrong extension: 200 must stay 200 when loaded as u8, while the
    // bytes 0xFE 0xFF loaded as i16 must become -2.
    const u8 src[8] = {200, 1, 2, 255, 0xFE, 0xFF, 0x01, 0x80};
    Bytes16 w = bytes_of(v128_load_u8x4_to_i32(src));
    EXPECT_EQ(lane<i32>(w.b, 0), 200);
    EXPECT_EQ(lane<i32>(w.b, 3), 255);
    Bytes16 s = bytes_of(v128_load_i16x4_to_i32(src));
    EXPECT_EQ(lane<i32>(s.b, 0), (i16)(1 << 8 | 200));
    EXPECT_EQ(lane<i32>(s.b, 2), -2);
    V128 a = v128_make_i32(1, 2, 3, 4), b = v128_make_i32(5, 6, 7, 8);
    // The low 32-bit interleave gives 1, 5, 2, 6; the high 64-bit one gives 3, 4, 7, 8.
    Bytes16 lo = bytes_of(v128_unpacklo_i32(&a, &b)), hi = bytes_of(v128_unpackhi_i64(&a, &b));
    EXPECT_EQ(lane<i32>(lo.b, 1), 5);
    EXPECT_EQ(lane<i32>(lo.b, 2), 2);
    EXPECT_EQ(lane<i32>(hi.b, 0), 3);
    EXPECT_EQ(lane<i32>(hi.b, 2), 7);
    Bytes16 splat = bytes_of(v128_splat_lane3_i32(&a));
    EXPECT_EQ(lane<i32>(splat.b, 0), 4);
    Bytes16 made = bytes_of(v128_make_u8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(made.b[i], i);
    // The zeroed second half shows that the store writes four bytes and no more.
    u8 out[8] = {};
    v128_store_low32(out, &a);
    EXPECT_EQ(lane<i32>(out, 0), 1);
    EXPECT_EQ(lane<i32>(out, 1), 0);

    V128F r[4];
    // Element j of row i is 4i + j, so after the in-place transpose it must read 4j + i.
    for (u32 i = 0; i < 4; i++) r[i] = _mm_setr_ps(4.0f * i, 4.0f * i + 1, 4.0f * i + 2, 4.0f * i + 3);
    v128_transpose4_f32(&r[0], &r[1], &r[2], &r[3]);
    f32 m[4][4];
    for (u32 i = 0; i < 4; i++) _mm_storeu_ps(m[i], r[i]);
    for (u32 i = 0; i < 4; i++)
        for (u32 j = 0; j < 4; j++) EXPECT_EQ(m[i][j], 4.0f * j + i);
}
