// The recordings' AAC encoder: its AudioSpecificConfig, refusals, the float conversion, and real
// encodes decoded by ffmpeg (a black-box decoder) from ADTS-framed units: a click comes back
// where the priming constant says, a tone keeps its pitch, and every pushed sample is covered.
#include "engine/video/video_aac_encode.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_temp_dir.h"

namespace {

// Units lie back to back in `bytes`, with one length per unit in `sizes`, so unit i starts at the
// sum of the lengths before it. Both arrays allocate from the arena beside them and must not
// outlive it.
struct AacOut {
    TestArena arena;
    VideoBytes bytes = {};
    VideoU32s sizes = {};
    AacOut() {
        bytes.allocator = arena.get();
        sizes.allocator = arena.get();
    }
};

// Counts matching log lines, not occurrences: a line holding the text twice still adds one.
u32 aac_log_count(const TestLogCapture& log, const char* text) {
    u32 n = 0;
    for (auto& l : log.lines) n += l.message.find(text) != std::string::npos;
    return n;
}

// Units behind ADTS headers, decoded by ffmpeg to interleaved s16 at the same rate.
std::vector<i16> aac_decode(const AacOut& out, u32 rate, u32 channels) {
    TestTempDir folder("qv_aac");
    // An empty result, here or after a failed ffmpeg run, fails the caller's size check before it
    // indexes a sample.
    if (folder.path.empty()) return {};
    std::string adts = folder / "a.aac", pcm = folder / "a.raw";
    FILE* f = fopen(adts.c_str(), "wb");
    // The MPEG-4 frequency index is 3 for 48000 Hz and 4 for 44100 Hz; any other rate would be
    // labelled 44100.
    u32 index = rate == 48000 ? 3 : 4, at = 0;
    for (u32 i = 0; i < out.sizes.count; i++) {
        // The ADTS frame length counts its own 7-byte header as well as the unit.
        u32 len = out.sizes.items[i] + 7;
        // The 13-bit length is split 2, 8 and 3 bits over bytes 3 to 5. For 48000 Hz stereo and a
        // length of 519, byte 2 is 0x4C, byte 3 is 0x80, byte 4 is 0x40 and byte 5 is 0xFF. The
        // low bit of 0xF1 says no CRC follows, which keeps the header at 7 bytes.
        u8 h[7] = {0xFF,
                   0xF1,
                   (u8)((1 << 6) | (index << 2) | (channels >> 2)),
                   (u8)(((channels & 3) << 6) | (len >> 11)),
                   (u8)(len >> 3),
                   (u8)(((len & 7) << 5) | 0x1F),
                   0xFC};
        fwrite(h, 1, 7, f);
        fwrite(out.bytes.items + at, 1, out.sizes.items[i], f);
        at += out.sizes.items[i];
    }
    // Closing flushes the buffered units to disk; ffmpeg, a separate process, could otherwise read
    // a short file.
    fclose(f);
    std::string cmd = "ffmpeg -v error -y -i " + adts + " -f s16le -acodec pcm_s16le " + pcm + " 2>&1";
    std::vector<i16> samples;
    if (system(cmd.c_str()) == 0) {
        FILE* r = fopen(pcm.c_str(), "rb");
        i16 buf[4096];
        size_t n;
        while ((n = fread(buf, 2, 4096, r)) > 0) samples.insert(samples.end(), buf, buf + n);
        fclose(r);
    }
    return samples;
}

bool aac_have_ffmpeg() {
    return system("ffmpeg -version >/dev/null 2>&1") == 0;
}

}  // namespace

struct VideoAacEncodeTest : ::testing::Test {
    TestMainThread main_thread;
};

TEST_F(VideoAacEncodeTest, audio_specific_config_per_rate_and_channels) {
    const struct {
        u32 rate, channels;
        // The two bytes pack object type 2 in 5 bits, the frequency index in 4, the channel count
        // in 4 and three zero bits: 48000 Hz stereo is 00010 0011 0010 000, or 0x11 0x90.
        u8 b0, b1;
    } cases[] = {{48000, 2, 0x11, 0x90}, {44100, 2, 0x12, 0x10}, {44100, 1, 0x12, 0x08}, {48000, 1, 0x11, 0x88}};
    for (auto& c : cases) {
        VideoAacEncoderDesc d = {c.rate, c.channels, 192000};
        VideoAacEncoder* e = video_aac_encoder_open(&d);
        ASSERT_NE(e, nullptr);
        u32 len = 0;
        const u8* asc = video_aac_encoder_asc(e, &len);
        ASSERT_EQ(len, 2u);
        EXPECT_EQ(asc[0], c.b0) << c.rate << " " << c.channels;
        EXPECT_EQ(asc[1], c.b1) << c.rate << " " << c.channels;
        EXPECT_EQ(video_aac_encoder_priming(e), VIDEO_AAC_PRIMING);
        EXPECT_EQ(video_aac_encoder_failed(e), 0u);
        video_aac_encoder_close(e);
    }
    // A null encoder reads as failed, with no priming.
    EXPECT_EQ(video_aac_encoder_priming(nullptr), 0u);
    EXPECT_EQ(video_aac_encoder_failed(nullptr), 1u);
}

TEST_F(VideoAacEncodeTest, other_rates_and_channel_counts_are_refused_with_their_line) {
    TestLogCapture log;
    // Each description breaks one rule only, so each refusal can come from just that field.
    VideoAacEncoderDesc rate = {32000, 2, 192000}, channels = {48000, 3, 192000};
    EXPECT_EQ(video_aac_encoder_open(&rate), nullptr);
    EXPECT_EQ(aac_log_count(log, "at 44100 or 48000 Hz; the mix runs at 32000 Hz"), 1u);
    EXPECT_EQ(video_aac_encoder_open(&channels), nullptr);
    EXPECT_EQ(aac_log_count(log, "mono or stereo; the mix has 3 channels"), 1u);
}

TEST_F(VideoAacEncodeTest, floats_become_i16_rounded_away_from_zero_and_clamped) {
    const f32 in[] = {1.5f, -1.5f, 0.5f, -0.5f, 0.0f, 1.0f, -1.0f, NAN};
    // The scale is 32767, so 0.5 gives 16383.5 and rounds to 16384, and -1.0 gives -32767. Only
    // values clamped from below, and NaN, reach -32768.
    const i16 want[] = {32767, -32768, 16384, -16384, 0, 32767, -32767, -32768};
    i16 out[8];
    video_aac_to_i16(in, out, 8);
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(out[i], want[i]) << in[i];
}

TEST_F(VideoAacEncodeTest, finish_covers_every_pushed_sample_and_later_pushes_change_nothing) {
    // Pushes of odd sizes, silence among them: the units are whole 1024-sample frames and the last
    // one reaches past the last pushed sample after the priming.
    VideoAacEncoderDesc d = {48000, 2, 192000};
    VideoAacEncoder* e = video_aac_encoder_open(&d);
    ASSERT_NE(e, nullptr);
    std::vector<f32> tone(2 * 3000);
    for (u32 i = 0; i < 3000; i++) tone[2 * i] = tone[2 * i + 1] = 0.25f * (f32)sin(i * 0.13);
    u32 pushed = 0;
    for (u32 n : {1u, 999u, 3000u, 2047u, 5u}) {
        // The tone holds 3000 stereo frames, so a push may not ask for more; `pushed` adds the
        // same capped count, 6752 frames in all with the silence.
        video_aac_encoder_push_samples(e, tone.data(), n < 3000 ? n : 3000);
        pushed += n < 3000 ? n : 3000;
    }
    video_aac_encoder_push_silence(e, 700);
    pushed += 700;
    video_aac_encoder_push(e, tone.data(), 0);
    AacOut out;
    // Taking before the finish checks that units drained early and late append to the same arrays
    // and add up to one stream.
    u32 early = video_aac_encoder_take(e, &out.bytes, &out.sizes);
    video_aac_encoder_finish(e);
    u32 late = video_aac_encoder_take(e, &out.bytes, &out.sizes);
    // Rounds up to whole frames: one sample past a multiple of 1024 costs another unit.
    EXPECT_EQ(early + late, (pushed + VIDEO_AAC_PRIMING + 1023) / 1024);
    EXPECT_EQ(out.sizes.count, early + late);
    u32 total = 0;
    for (u32 i = 0; i < out.sizes.count; i++) {
        EXPECT_GT(out.sizes.items[i], 0u);
        // AAC allows at most 6144 bits, or 768 bytes, per channel in a frame.
        EXPECT_LE(out.sizes.items[i], 768u * 2);
        total += out.sizes.items[i];
    }
    EXPECT_EQ(total, out.bytes.count);
    video_aac_encoder_push_samples(e, tone.data(), 3000);
    EXPECT_EQ(video_aac_encoder_take(e, &out.bytes, &out.sizes), 0u);
    EXPECT_EQ(video_aac_encoder_failed(e), 0u);
    video_aac_encoder_close(e);
}

TEST_F(VideoAacEncodeTest, a_click_decodes_after_the_priming_and_a_tone_keeps_its_pitch) {
    if (!aac_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const struct { u32 rate, channels; } cases[] = {{48000, 2}, {44100, 1}};
    for (auto& c : cases) {
        VideoAacEncoderDesc d = {c.rate, c.channels, 192000};
        VideoAacEncoder* e = video_aac_encoder_open(&d);
        ASSERT_NE(e, nullptr);
        // Silence, a one-sample click at 5000, silence, then a 1 kHz tone from sample 20000.
        const u32 click = 5000, tone_at = 20000, frames = 40000;
        std::vector<f32> pcm((size_t)frames * c.channels, 0.0f);
        // The click goes into every channel because the checks below read channel 0 alone.
        for (u32 ch = 0; ch < c.channels; ch++) pcm[(size_t)click * c.channels + ch] = 0.9f;
        for (u32 i = tone_at; i < frames; i++)
            for (u32 ch = 0; ch < c.channels; ch++)
                pcm[(size_t)i * c.channels + ch] = 0.5f * (f32)sin(2 * M_PI * 1000.0 * (i - tone_at) / c.rate);
        // Chunks of 777 do not line up with 1024-sample frames; the last one carries the remaining
        // 373.
        for (u32 at = 0; at < frames; at += 777)
            video_aac_encoder_push_samples(e, &pcm[(size_t)at * c.channels], frames - at < 777 ? frames - at : 777);
        video_aac_encoder_finish(e);
        AacOut out;
        video_aac_encoder_take(e, &out.bytes, &out.sizes);
        video_aac_encoder_close(e);
        std::vector<i16> dec = aac_decode(out, c.rate, c.channels);
        ASSERT_GE(dec.size(), (size_t)(frames + VIDEO_AAC_PRIMING) * c.channels) << c.rate;
        // The click's peak among the first 15000 decoded frames.
        u32 peak = 0;
        // Stopping at 15000 keeps the louder-lasting tone, which starts at 20000, out of the
        // search.
        for (u32 i = 1; i < 15000; i++)
            if (abs(dec[(size_t)i * c.channels]) > abs(dec[(size_t)peak * c.channels])) peak = i;
        EXPECT_NEAR((i32)peak, (i32)(click + VIDEO_AAC_PRIMING), 2) << c.rate;
        // The tone after the priming: zero crossings of 1 kHz over 10000 frames.
        u32 crossings = 0, from = tone_at + VIDEO_AAC_PRIMING + 2000;
        for (u32 i = from; i < from + 10000; i++)
            crossings += (dec[(size_t)i * c.channels] < 0) != (dec[(size_t)(i + 1) * c.channels] < 0);
        // Each cycle crosses zero twice. At 48000 Hz the window holds about 208.3 cycles; 417
        // crossings give 1000.8 Hz, and one crossing more or less moves the result by 2.4 Hz,
        // inside the tolerance.
        f64 hz = crossings / 2.0 * c.rate / 10000.0;
        EXPECT_NEAR(hz, 1000.0, 10.0) << c.rate;
    }
}

TEST_F(VideoAacEncodeTest, a_failure_logs_once_latches_and_later_pushes_are_consumed) {
    VideoAacEncoderDesc d = {44100, 2, 192000};
    VideoAacEncoder* e = video_aac_encoder_open(&d);
    ASSERT_NE(e, nullptr);
    // Capturing starts after the open, so the single-line count below covers only the failure and
    // what follows it.
    TestLogCapture log;
    video_aac_encoder_debug_fail(e);
    std::vector<f32> pcm(2 * 5000, 0.1f);
    // Twenty pushes after the forced failure would show a repeated log line if the failure did not
    // latch.
    for (u32 i = 0; i < 20; i++) video_aac_encoder_push_samples(e, pcm.data(), 5000);
    video_aac_encoder_finish(e);
    EXPECT_EQ(video_aac_encoder_failed(e), 1u);
    EXPECT_EQ(aac_log_count(log, "video_record: AAC encoder: SetInputData failed (0x80000001)"), 1u);
    EXPECT_EQ(log.lines.size(), 1u);
    video_aac_encoder_close(e);
}
