// The Microphone over a private PulseAudio server whose default source is a pipe the test writes
// (48000 frames per second): a tone read back at the rate asked for, raw and processed, the counts
// before resampling, a rate change, and a run without a server.
#include "lib/audio/microphone.h"

#include <gtest/gtest.h>

#include <vector>

#include "os/os_mic.h"
#include "os/os_time.h"
#include "support/test_audio_signal.h"
#include "support/test_log_capture.h"
#include "support/test_pulse.h"

namespace {

std::vector<float> microphone_read_for(Microphone* mic, size_t n) {
    std::vector<float> got, buf(1000);
    u64 deadline = os_now_ns() + 10000000000ull;
    while (got.size() < n && os_now_ns() < deadline) {
        i64 r = mic_read(mic, buf.data(), (i64)(n - got.size() < buf.size() ? n - got.size() : buf.size()));
        got.insert(got.end(), buf.begin(), buf.begin() + r);
        if (r == 0) os_sleep_us(2000);
    }
    return got;
}

void microphone_wait_native(i64 n) {
    u64 deadline = os_now_ns() + 10000000000ull;
    while (os_mic_available() < n && os_now_ns() < deadline) os_sleep_us(2000);
}

}  // namespace

TEST(Microphone, tone_is_read_back_at_the_rate_asked_for) {
    TestPulseServer server(true);
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    struct Case {
        MicrophoneDesc desc;
        u32 rate, passthrough;
    };
    const Case cases[] = {
        {{16000, 1, 1, 1, {0, 0}}, 16000, 0},            // raw at 48000, resampled
        {{0, 1, 1, 1, {0, 0}}, TEST_PULSE_MIC_RATE, 1},  // raw at the source's own rate
        {{44100, 1, 1, 1, {0, 0}}, 44100, 0},
        {{16000, 0, 1, 1, {0, 0}}, 16000, 1},  // processed at 16000: no resampling
    };
    for (const Case& c : cases) {
        Microphone mic = {};
        ASSERT_EQ(mic_open(&mic, &c.desc), 1u);
        EXPECT_EQ(mic_running(&mic), 1u);
        EXPECT_EQ(mic_channels(&mic), 1u);
        EXPECT_EQ(mic_sample_rate(&mic), c.rate);
        EXPECT_EQ(mic.passthrough, c.passthrough);
        std::vector<float> tone = test_sine(1000, TEST_PULSE_MIC_RATE, TEST_PULSE_MIC_RATE, 0.3);
        server.mic_write(tone.data(), tone.size());
        std::vector<float> got = microphone_read_for(&mic, c.rate * 3 / 4);
        ASSERT_GE(got.size(), c.rate / 2) << c.rate;
        const float* steady = got.data() + c.rate / 10;
        size_t n = got.size() - c.rate / 5;
        EXPECT_NEAR(test_tone_frequency(steady, n, c.rate), 1000.0, 2.0) << c.rate;
        EXPECT_NEAR(test_tone_amplitude(steady, n, 1000.0, c.rate), 0.3, 0.03) << c.rate;
        mic_close(&mic);
        EXPECT_EQ(mic_running(&mic), 0u);
        EXPECT_EQ(mic_sample_rate(&mic), 0u);
    }
}

TEST(Microphone, counts_and_rate_changes) {
    TestPulseServer server(true);
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    MicrophoneDesc raw = {16000, 1, 1, 1, {0, 0}};
    Microphone mic = {};
    ASSERT_EQ(mic_open(&mic, &raw), 1u);
    // 12000 samples captured at 48000 read as 4000 at 16000.
    std::vector<float> tone = test_sine(500, TEST_PULSE_MIC_RATE, 12000, 0.2);
    server.mic_write(tone.data(), tone.size());
    microphone_wait_native(12000);
    EXPECT_EQ(os_mic_available(), 12000);
    EXPECT_EQ(mic_available(&mic), 4000);
    AudioResampler* built = &mic.resampler;
    // The same rate changes nothing; another rebuilds the converter at the next use.
    mic_set_rate(&mic, 16000);
    EXPECT_EQ(mic.configured, 1u);
    mic_set_rate(&mic, 24000);
    EXPECT_EQ(mic.configured, 0u);
    EXPECT_EQ(mic_available(&mic), 6000);
    EXPECT_EQ(mic.built_output, 24000u);
    EXPECT_EQ(built->out_rate, 24000.0f);
    std::vector<float> got(8000);
    i64 r = mic_read(&mic, got.data(), 8000);
    EXPECT_GE(r, 5900);
    EXPECT_LE(r, 6000);
    EXPECT_NEAR(test_tone_amplitude(got.data() + 100, (size_t)r - 200, 500.0, 24000), 0.2, 0.02);
    mic_close(&mic);
    // Reopened at the pair the converter was last built for: it is reset, nothing is allocated.
    Arena* arena = allocator_arena(&mic.allocator);
    u64 left = arena_remaining(arena);
    raw.sample_rate = 24000;
    ASSERT_EQ(mic_open(&mic, &raw), 1u);
    server.mic_write(tone.data(), tone.size());
    microphone_wait_native(12000);
    EXPECT_GT(mic_read(&mic, got.data(), 1000), 0);
    EXPECT_EQ(arena_remaining(arena), left);
    mic_close(&mic);
}

// Each new pair of rates builds the converter again in the record's own arena, in the room of the
// one it replaces: a caller moving between rates keeps a working microphone, however often.
TEST(Microphone, converters_rebuilt_for_new_rates_reuse_their_memory) {
    TestPulseServer server(true);
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    MicrophoneDesc raw = {16000, 1, 1, 1, {0, 0}};
    Microphone mic = {};
    ASSERT_EQ(mic_open(&mic, &raw), 1u);
    ASSERT_EQ(mic_sample_rate(&mic), 16000u);
    Arena* arena = allocator_arena(&mic.allocator);
    u64 left = arena_remaining(arena);
    std::vector<float> tone = test_sine(500, TEST_PULSE_MIC_RATE, 12000, 0.2), got(12000);
    for (u32 rate : {24000u, 44100u, 22050u, 32000u, 8000u, 16000u, 24000u}) {
        SCOPED_TRACE(rate);
        mic_set_rate(&mic, rate);
        ASSERT_EQ(mic_sample_rate(&mic), rate);
        ASSERT_EQ(arena_remaining(arena), left);
        server.mic_write(tone.data(), tone.size());
        microphone_wait_native(12000);
        i64 r = mic_read(&mic, got.data(), (i64)rate / 4);
        ASSERT_GT(r, (i64)rate / 5);
        EXPECT_NEAR(test_tone_amplitude(got.data() + 100, (size_t)r - 200, 500.0, rate), 0.2, 0.02);
        while (mic_read(&mic, got.data(), (i64)got.size()) > 0) {
        }
    }
    mic_close(&mic);
}

// Reads of 10 ms at 16000 from a capture at 48000 take only the samples the outputs need: each
// read used to take 33 samples more than it used, the converter's history filled up in about a
// second, and from then on every read threw away 33 captured samples (a splice every 10 ms).
TEST(Microphone, small_reads_take_only_what_they_use) {
    TestPulseServer server(true);
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    MicrophoneDesc raw = {16000, 1, 1, 1, {0, 0}};
    Microphone mic = {};
    ASSERT_EQ(mic_open(&mic, &raw), 1u);
    std::vector<float> tone = test_sine(1000, TEST_PULSE_MIC_RATE, TEST_PULSE_MIC_RATE * 5 / 2, 0.3);
    server.mic_write(tone.data(), tone.size());
    microphone_wait_native((i64)tone.size());
    std::vector<float> got(36000);
    i64 d = 0;
    u32 held = 0;
    while (d < (i64)got.size()) {
        i64 r = mic_read(&mic, got.data() + d, 160);
        ASSERT_GT(r, 0) << "at " << d;
        d += r;
        held = mic.resampler.count > held ? mic.resampler.count : held;
    }
    EXPECT_LE(held, 2 * AUDIO_RESAMPLER_HALF_WIDTH + 4);
    // The tone's last half second, read after some 200 small reads, is whole.
    EXPECT_NEAR(test_tone_frequency(got.data() + 28000, 8000, 16000), 1000.0, 2.0);
    EXPECT_NEAR(test_tone_amplitude(got.data() + 28000, 8000, 1000.0, 16000), 0.3, 0.03);
    mic_close(&mic);
}

TEST(Microphone, without_a_server_nothing_opens_with_one_message) {
    TestNoPulse no_server;
    TestLogCapture log;
    Microphone mic = {};
    EXPECT_EQ(mic_open(&mic, nullptr), 0u);
    EXPECT_EQ(mic_available(&mic), 0);
    EXPECT_EQ(mic_running(&mic), 0u);
    EXPECT_EQ(mic_sample_rate(&mic), 0u);
    f32 s[8];
    EXPECT_EQ(mic_read(&mic, s, 8), 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message.rfind("pulse: no microphone:", 0), 0u) << log.lines[0].message;
}
