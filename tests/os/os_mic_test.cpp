// The microphone capture on a private PulseAudio server whose default source is a pipe the test
// writes: a tone read back raw and processed, the ring's bound and its count of dropped samples,
// the raw fallback when the processor is refused, echo cancellation of what the engine's own
// output plays (fed back into the pipe after a delay) against the same run without it, and a run
// without a server.
#include "os/os_mic.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "os/os_audio.h"
#include "os/os_time.h"
#include "support/test_audio_signal.h"
#include "support/test_log_capture.h"
#include "support/test_pulse.h"

namespace {

// Reads until `n` samples came or the deadline passed.
std::vector<float> mic_read_for(size_t n, u64 timeout_ns = 10000000000ull) {
    std::vector<float> got;
    std::vector<float> buf(4096);
    u64 deadline = os_now_ns() + timeout_ns;
    while (got.size() < n && os_now_ns() < deadline) {
        i64 r = os_mic_read(buf.data(), (i64)(n - got.size() < buf.size() ? n - got.size() : buf.size()));
        got.insert(got.end(), buf.begin(), buf.begin() + r);
        if (r == 0) os_sleep_us(2000);
    }
    return got;
}

// Writes samples into the pipe at the pace of real time from a thread of its own.
struct MicFeeder {
    std::thread thread;
    MicFeeder(TestPulseServer* server, std::vector<float> samples) {
        thread = std::thread([server, samples = std::move(samples)] {
            const size_t step = TEST_PULSE_MIC_RATE / 100;
            u64 start = os_now_ns();
            for (size_t at = 0; at < samples.size(); at += step) {
                server->mic_write(samples.data() + at, samples.size() - at < step ? samples.size() - at : step);
                u64 due = start + (u64)(at / step + 1) * 10000000ull;
                u64 now = os_now_ns();
                if (due > now) os_sleep_us((due - now) / 1000);
            }
        });
    }
    ~MicFeeder() { thread.join(); }
};

}  // namespace

TEST(OsMic, tone_in_the_source_is_read_back_raw_and_processed) {
    TestPulseServer server(true);
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    struct Case {
        OsMicDesc desc;
        u32 rate, processed;
    };
    const Case cases[] = {{{0, 0, 0, {0, 0}}, TEST_PULSE_MIC_RATE, 0}, {{1, 0, 0, {0, 0}}, 16000, 1}};
    for (const Case& c : cases) {
        ASSERT_EQ(os_mic_start(&c.desc), 1u);
        EXPECT_EQ(os_mic_running(), 1u);
        EXPECT_EQ(os_mic_channels(), 1u);
        EXPECT_EQ(os_mic_sample_rate(), c.rate);
        EXPECT_EQ(os_mic_processed(), c.processed);
        EXPECT_EQ(os_mic_start(&c.desc), 1u);  // already running
        {
            MicFeeder feed(&server, test_sine(1000, TEST_PULSE_MIC_RATE, TEST_PULSE_MIC_RATE, 0.3));
            std::vector<float> got = mic_read_for(c.rate * 3 / 4);
            ASSERT_GE(got.size(), c.rate / 2);
            const float* steady = got.data() + c.rate / 10;
            size_t n = got.size() - c.rate / 5;
            EXPECT_NEAR(test_tone_frequency(steady, n, c.rate), 1000.0, 2.0) << c.rate;
            EXPECT_NEAR(test_tone_amplitude(steady, n, 1000.0, c.rate), 0.3, 0.03) << c.rate;
        }
        os_mic_stop();
        EXPECT_EQ(os_mic_running(), 0u);
        EXPECT_EQ(os_mic_sample_rate(), 0u);
        f32 s[4];
        EXPECT_EQ(os_mic_read(s, 4), 0);
    }
}

// 130000 samples arrive unread: the ring keeps the newest 128000 and counts the 2000 it dropped.
TEST(OsMic, unread_ring_keeps_the_newest_samples_and_counts_the_rest) {
    TestPulseServer server(true);
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    OsMicDesc raw = {0, 0, 0, {0, 0}};
    ASSERT_EQ(os_mic_start(&raw), 1u);
    std::vector<float> ramp(130000);
    for (u32 i = 0; i < ramp.size(); i++) ramp[i] = (float)(i + 1) / 200000.0f;
    server.mic_write(ramp.data(), ramp.size());
    u64 deadline = os_now_ns() + 10000000000ull;
    while (os_mic_available() + (i64)os_mic_dropped() < 130000 && os_now_ns() < deadline) os_sleep_us(2000);
    EXPECT_EQ(os_mic_available(), (i64)OS_MIC_RING_SAMPLES);
    EXPECT_EQ(os_mic_dropped(), 2000u);
    std::vector<float> got(OS_MIC_RING_SAMPLES + 100);
    // More asked than held: all of it, oldest first, and the ring is empty after.
    EXPECT_EQ(os_mic_read(got.data(), (i64)got.size()), (i64)OS_MIC_RING_SAMPLES);
    EXPECT_EQ(got[0], ramp[2000]);
    EXPECT_EQ(got[OS_MIC_RING_SAMPLES - 1], ramp.back());
    EXPECT_EQ(os_mic_available(), 0);
    os_mic_stop();
}

TEST(OsMic, refused_processor_falls_back_to_raw) {
    TestPulseServer server(true);
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    os_mic_refuse_processor(1);
    TestLogCapture log;
    u32 started = os_mic_start(nullptr);
    os_mic_refuse_processor(0);
    ASSERT_EQ(started, 1u);
    EXPECT_EQ(os_mic_processed(), 0u);
    EXPECT_EQ(os_mic_sample_rate(), (u32)TEST_PULSE_MIC_RATE);
    EXPECT_EQ(log.last(), "mic: capture started (raw " + std::to_string(TEST_PULSE_MIC_RATE) + "hz)");
    {
        MicFeeder feed(&server, test_sine(440, TEST_PULSE_MIC_RATE, TEST_PULSE_MIC_RATE / 2, 0.3));
        std::vector<float> got = mic_read_for(TEST_PULSE_MIC_RATE / 4);
        EXPECT_NEAR(test_tone_amplitude(got.data(), got.size(), 440.0, TEST_PULSE_MIC_RATE), 0.3, 0.05);
    }
    os_mic_stop();
}

// The engine's output plays a tone into the null sink; the room (the test) feeds the sink's monitor
// back into the microphone 40 ms later. Cancelled, the tone's level falls by at least 15 dB against
// the same run with cancellation off.
TEST(OsMic, echo_of_the_engines_output_is_cancelled) {
    TestPulseServer server(true);
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    OsAudioDesc out = {16000, 1, 0, 0, 0};
    os_audio_init(&out);
    ASSERT_EQ(os_audio_valid(), 1u);
    u64 deadline = os_now_ns() + 10000000000ull;
    while (!os_audio_device_open() && os_now_ns() < deadline) os_sleep_us(1000);
    ASSERT_EQ(os_audio_device_open(), 1u);
    server.echo_begin(40);
    f64 level[2] = {};
    std::vector<float> tone = test_sine(700, 16000, 16000 * 8, 0.4);
    u32 played = 0;
    for (u32 echo_cancel = 0; echo_cancel < 2; echo_cancel++) {
        OsMicDesc desc = {echo_cancel, 0, 0, {0, 0}};
        ASSERT_EQ(os_mic_start(&desc), 1u);
        EXPECT_EQ(os_mic_processed(), echo_cancel);
        // Four seconds of the tone: the canceller converges, the last second is measured.
        std::vector<float> got;
        std::vector<float> buf(4096);
        u32 rate = os_mic_sample_rate();
        u64 end = os_now_ns() + 4000000000ull;
        while (os_now_ns() < end) {
            u32 w = os_audio_writable_frames();
            if (w > tone.size() - played) w = (u32)(tone.size() - played);
            if (w) played = (played + os_audio_write(tone.data() + played, w)) % (16000 * 7);
            i64 r = os_mic_read(buf.data(), (i64)buf.size());
            got.insert(got.end(), buf.begin(), buf.begin() + r);
            os_sleep_us(5000);
        }
        os_mic_stop();
        ASSERT_GT(got.size(), (size_t)rate * 2) << echo_cancel;
        level[echo_cancel] = test_tone_amplitude(got.data() + got.size() - rate, rate, 700.0, rate);
    }
    server.echo_end();
    os_audio_shutdown();
    EXPECT_GT(level[0], 0.2) << "the echo did not reach the microphone";
    EXPECT_LT(20.0 * log10(level[1] / level[0]), -15.0) << level[0] << " -> " << level[1];
}

// No server, and a server that takes the connection and never answers: one line says why, with
// the reason (the silent server used to give "OK").
TEST(OsMic, without_a_server_nothing_starts_and_one_line_says_why) {
    for (bool silent : {false, true}) {
        std::optional<TestNoPulse> none;
        std::optional<TestSilentPulse> hung;
        if (silent) {
            hung.emplace();
            ASSERT_TRUE(hung->ok);
        } else {
            none.emplace();
        }
        TestLogCapture log;
        EXPECT_EQ(os_mic_start(nullptr), 0u);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].message, silent ? "pulse: no microphone: failed to connect to the sound server (Timeout)"
                                               : "pulse: no microphone: failed to connect to the sound server "
                                                 "(Connection refused)");
        EXPECT_EQ(os_mic_running(), 0u);
        EXPECT_EQ(os_mic_available(), 0);
        EXPECT_EQ(os_mic_sample_rate(), 0u);
        os_mic_stop();
    }
}
