// The QOA codec: round trips with signal-to-noise floors, the frame layout, the refusals, the
// frame reader (seek, capacity, failed frames leave it unchanged) and crafted predictor state
// whose sums pass 32 bits.
#include "lib/audio/audio_qoa.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "lib/byte_order.h"
#include "lib/rng.h"
#include "support/test_arena.h"

namespace {

std::vector<i16> test_signal(u32 frames, u32 channels, u32 seed) {
    Pcg32 g;
    pcg32_seed(&g, seed, 3);
    std::vector<i16> s((u64)frames * channels);
    for (u32 i = 0; i < frames; i++)
        for (u32 c = 0; c < channels; c++) {
            f64 v = 9000.0 * sin(2 * M_PI * (220.0 * (c + 1)) * i / 44100.0) +
                    3000.0 * sin(2 * M_PI * 3150.0 * i / 44100.0);
            v += (f64)(i32)pcg32_range_u32(&g, 0, 400) - 200.0;
            s[(u64)i * channels + c] = (i16)v;
        }
    return s;
}

f64 snr_db(const i16* a, const i16* b, u64 n) {
    f64 sig = 0, err = 0;
    for (u64 i = 0; i < n; i++) {
        sig += (f64)a[i] * a[i];
        err += ((f64)a[i] - b[i]) * ((f64)a[i] - b[i]);
    }
    return 10.0 * log10(sig / (err > 0 ? err : 1e-9));
}

}  // namespace

TEST(AudioQoa, round_trips_above_the_noise_floor) {
    TestArena arena;
    struct Case {
        u32 frames, channels;
    };
    const Case cases[] = {{5121, 1}, {44100, 2}, {20, 3}, {12345, 8}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        std::vector<i16> in = test_signal(c.frames, c.channels, c.frames);
        u32 size = 0;
        u8* q = audio_qoa_encode(in.data(), c.frames, c.channels, 44100, arena.get(), &size);
        ASSERT_NE(q, nullptr);
        u64 f = (c.frames + 5119) / 5120, s = (c.frames + 19) / 20;
        EXPECT_EQ(size, 8 + f * 8 + c.channels * (f * 16 + s * 8));
        u32 frames = 0, channels = 0, rate = 0;
        i16* out = audio_qoa_decode(q, size, arena.get(), &frames, &channels, &rate);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(rate, 44100u);
        if (c.frames > 100) {
            EXPECT_GT(snr_db(in.data(), out, (u64)c.frames * c.channels), 30.0);
        }
        // The frame reader gives the same samples frame by frame.
        AudioQoaStream st;
        ASSERT_EQ(audio_qoa_stream_open(&st, q, size), 1u);
        std::vector<i16> frame(5120 * c.channels);
        u64 at = 0;
        while (u32 n = audio_qoa_stream_read_frame(&st, frame.data(), 5120)) {
            ASSERT_EQ(memcmp(frame.data(), out + at * c.channels, (u64)n * c.channels * 2), 0);
            at += n;
        }
        EXPECT_EQ(at, c.frames);
    }
}

TEST(AudioQoa, short_last_frame_layout) {
    TestArena arena;
    std::vector<i16> in = test_signal(5121, 1, 7);
    u32 size = 0;
    u8* q = audio_qoa_encode(in.data(), 5121, 1, 44100, arena.get(), &size);
    ASSERT_EQ(size, 8u + 2 * 8 + 2 * 16 + 257 * 8);
    const u8* second = q + 8 + 8 + 16 + 256 * 8;
    EXPECT_EQ(load_be16(second + 4), 1);
    EXPECT_EQ(load_be16(second + 6), 32);
    // One 3-bit code at the top under the scale factor, zero bits below.
    EXPECT_EQ(load_be64(second + 24) & ((1ull << 57) - 1), 0u);
}

TEST(AudioQoa, refuses_bad_arguments_and_headers) {
    TestArena arena;
    std::vector<i16> in(9 * 100);
    u32 size = 0;
    EXPECT_EQ(audio_qoa_encode(in.data(), 100, 9, 44100, arena.get(), &size), nullptr);
    EXPECT_EQ(audio_qoa_encode(in.data(), 100, 1, 16777216, arena.get(), &size), nullptr);
    EXPECT_EQ(audio_qoa_encode(in.data(), 100, 1, 0, arena.get(), &size), nullptr);
    EXPECT_EQ(audio_qoa_encode(in.data(), 0, 1, 44100, arena.get(), &size), nullptr);
    u8* q = audio_qoa_encode(in.data(), 100, 1, 16777215, arena.get(), &size);
    ASSERT_NE(q, nullptr);
    u32 frames;
    EXPECT_EQ(audio_qoa_decode(q, 15, arena.get(), &frames, nullptr, nullptr), nullptr);
    std::vector<u8> zero_total(q, q + size);
    store_be32(zero_total.data() + 4, 0);
    EXPECT_EQ(audio_qoa_decode(zero_total.data(), size, arena.get(), &frames, nullptr, nullptr), nullptr);
    // A frame header announcing 5121 samples fails however many bytes follow.
    std::vector<u8> big(q, q + size);
    store_be16(big.data() + 12, 5121);
    big.resize(big.size() + 20000);
    AudioQoaStream st;
    ASSERT_EQ(audio_qoa_stream_open(&st, big.data(), big.size()), 1u);
    std::vector<i16> out(5120);
    EXPECT_EQ(audio_qoa_stream_read_frame(&st, out.data(), 5120), 0u);
}

TEST(AudioQoa, decode_stops_at_a_frame_with_another_rate) {
    TestArena arena;
    std::vector<i16> in = test_signal(12000, 1, 9);
    u32 size = 0;
    u8* q = audio_qoa_encode(in.data(), 12000, 1, 44100, arena.get(), &size);
    u8* second = q + 8 + 8 + 16 + 256 * 8;
    second[3] ^= 1;
    u32 frames = 0;
    ASSERT_NE(audio_qoa_decode(q, size, arena.get(), &frames, nullptr, nullptr), nullptr);
    EXPECT_EQ(frames, 5120u);
}

TEST(AudioQoa, stream_seek_and_capacity) {
    TestArena arena;
    std::vector<i16> in = test_signal(3 * 5120 - 7, 2, 5);
    u32 size = 0;
    u8* q = audio_qoa_encode(in.data(), 3 * 5120 - 7, 2, 48000, arena.get(), &size);
    AudioQoaStream st;
    ASSERT_EQ(audio_qoa_stream_open(&st, q, size), 1u);
    EXPECT_EQ(st.frame_count, 3u);
    EXPECT_EQ(st.frame_size, 8u + 2064 * 2);
    ASSERT_EQ(audio_qoa_stream_seek(&st, 2), 1u);
    EXPECT_EQ(st.position, 8 + 2 * st.frame_size);
    EXPECT_EQ(audio_qoa_stream_seek(&st, 3), 0u);
    std::vector<i16> out(5120 * 2);
    AudioQoaStream before = st;
    EXPECT_EQ(audio_qoa_stream_read_frame(&st, out.data(), 5119), 0u);
    EXPECT_EQ(memcmp(&before, &st, sizeof st), 0);
    EXPECT_EQ(audio_qoa_stream_read_frame(&st, out.data(), 5120), 5120u - 7);
    // Each frame carries its predictor state: the seeked frame equals the whole decode's.
    u32 frames = 0;
    i16* all = audio_qoa_decode(q, size, arena.get(), &frames, nullptr, nullptr);
    EXPECT_EQ(memcmp(out.data(), all + 2 * 5120 * 2, (5120 - 7) * 4), 0);
}

TEST(AudioQoa, crafted_predictor_state_and_totals_stay_bounded) {
    TestArena arena;
    // One mono frame of 20 samples whose stored history and weights are all 32767 (or -32768):
    // the prediction's sum passes 32 bits; every sample clamps instead of wrapping.
    u8 f[8 + 8 + 8 + 16 + 8] = {'q', 'o', 'a', 'f'};
    store_be32(f + 4, 20);
    f[8] = 1;
    f[11] = 100;
    store_be16(f + 12, 20);
    store_be16(f + 14, 8 + 16 + 8);
    for (i32 i = 0; i < 8; i++) store_be16(f + 16 + 2 * i, 0x7fff);
    memset(f + 32, 0xff, 8);
    u32 frames = 0;
    i16* out = audio_qoa_decode(f, sizeof f, arena.get(), &frames, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(frames, 20u);
    for (u32 i = 0; i < 20; i++) EXPECT_TRUE(out[i] == 32767 || out[i] == -32768) << out[i];
    // A header that claims four billion samples over 48 bytes: the allocation follows the bytes.
    store_be32(f + 4, 0xffffffffu);
    u64 used = arena.arena->pos;
    out = audio_qoa_decode(f, sizeof f, arena.get(), &frames, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(frames, 20u);
    EXPECT_LT(arena.arena->pos - used, 64u * 1024);
}

// A frame the reader cannot use gives 0 and leaves the stream where it stood, whether its header
// is refused or it holds no samples at all: a caller that sees 0 must not find the stream moved.
TEST(AudioQoa, a_frame_that_yields_nothing_leaves_the_stream_as_it_was) {
    TestArena arena;
    std::vector<i16> in = test_signal(2 * 5120, 1, 3);
    u32 size = 0;
    u8* q = audio_qoa_encode(in.data(), 2 * 5120, 1, 44100, arena.get(), &size);
    ASSERT_NE(q, nullptr);
    u8* second = q + 8 + audio_qoa_frame_bytes(1, 5120);
    struct Case {
        const char* what;
        u32 header_offset;
        u16 value;
    };
    const Case cases[] = {
        {"no samples", 4, 0},
        {"too many samples", 4, 5121},
        {"a size under its state", 6, 8},
    };
    std::vector<i16> out(5120);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> bytes(q, q + size);
        store_be16(bytes.data() + (second - q) + c.header_offset, c.value);
        AudioQoaStream st;
        ASSERT_EQ(audio_qoa_stream_open(&st, bytes.data(), size), 1u);
        ASSERT_EQ(audio_qoa_stream_read_frame(&st, out.data(), 5120), 5120u);
        AudioQoaStream before = st;
        EXPECT_EQ(audio_qoa_stream_read_frame(&st, out.data(), 5120), 0u);
        EXPECT_EQ(memcmp(&before, &st, sizeof st), 0);
    }
}
