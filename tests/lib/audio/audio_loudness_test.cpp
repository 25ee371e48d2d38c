// The sample-rate converter (tones across rate pairs, any piece sizes, the history's bounds), the
// loudness meter on EBU Tech 3341 signals made here and against ffmpeg's ebur128 meter as a black
// box, the gain to a target, and the automatic gain control.
#include "lib/audio/audio_loudness.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_arena.h"
#include "support/test_audio_signal.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

std::vector<float> resample_all(AudioResampler* r, const std::vector<float>& in, u32 piece, u32 out_room) {
    std::vector<float> out;
    std::vector<float> buf(out_room);
    for (size_t at = 0; at < in.size(); at += piece) {
        u32 n = (u32)(in.size() - at < piece ? in.size() - at : piece);
        i32 got = audio_resample(r, in.data() + at, (i32)n, buf.data(), (i32)buf.size());
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
}

// Concatenated segments of a stereo 1 kHz sine, each at a level in dBFS (peak) for some seconds.
std::vector<float> tech3341_stereo(const std::vector<std::pair<double, double>>& segments, u32 rate) {
    std::vector<float> s;
    u64 t = 0;
    for (auto [dbfs, seconds] : segments) {
        double a = pow(10.0, dbfs / 20.0);
        u32 frames = (u32)(seconds * rate);
        for (u32 i = 0; i < frames; i++, t++) {
            float v = (float)(a * sin(2.0 * M_PI * 1000.0 * t / rate));
            s.push_back(v);
            s.push_back(v);
        }
    }
    return s;
}

AudioLoudnessResult measure(const std::vector<float>& s, u32 channels, u32 rate, Allocator* a, u32 piece = 4801) {
    AudioLoudness m;
    EXPECT_EQ(audio_loudness(&m, channels, rate, a), 1u);
    u32 frames = (u32)(s.size() / channels);
    for (u32 at = 0; at < frames; at += piece)
        EXPECT_EQ(audio_loudness_add(&m, s.data() + (u64)at * channels, frames - at < piece ? frames - at : piece), 1u);
    AudioLoudnessResult r = audio_loudness_result(&m);
    audio_loudness_release(&m);
    return r;
}

}  // namespace

TEST(AudioResampler, tone_keeps_its_frequency_and_level_across_rates) {
    struct Case {
        f32 from, to;
        double freq;
    };
    const Case cases[] = {{44100, 16000, 1000}, {48000, 16000, 1000}, {16000, 48000, 1000}, {48000, 16000, 3000}};
    for (const Case& c : cases) {
        TestArena arena;
        AudioResampler r;
        audio_resampler_init(&r, c.from, c.to, arena.get());
        std::vector<float> in = test_sine(c.freq, c.from, (u32)c.from, 0.5);
        std::vector<float> out = resample_all(&r, in, 1000, 8192);
        // One second in: an output at each position from 16 on whose 16 samples ahead are in.
        EXPECT_NEAR(out.size(), ceil((c.from - 32.0) / r.step), 1.0) << c.from << " -> " << c.to;
        // Past the 16-sample start-up, the output is the same tone at the output rate.
        size_t skip = 100;
        const float* steady = out.data() + skip;
        size_t n = out.size() - 2 * skip;
        EXPECT_NEAR(test_tone_frequency(steady, n, c.to), c.freq, 0.5) << c.from << " -> " << c.to;
        EXPECT_NEAR(test_rms(steady, n), 0.5 / sqrt(2.0), 0.005) << c.from << " -> " << c.to;
        EXPECT_NEAR(test_tone_amplitude(steady, n, c.freq, c.to), 0.5, 0.01) << c.from << " -> " << c.to;
    }
}

TEST(AudioResampler, tone_above_the_output_nyquist_is_removed) {
    TestArena arena;
    AudioResampler r;
    audio_resampler_init(&r, 48000, 16000, arena.get());
    EXPECT_FLOAT_EQ(r.step, 3.0f);
    EXPECT_FLOAT_EQ(r.cutoff, 1.0f / 6.0f);
    std::vector<float> out = resample_all(&r, test_sine(12000, 48000, 48000, 0.5), 4096, 8192);
    EXPECT_LT(test_rms(out.data() + 100, out.size() - 200), 0.5 * 0.01);  // at least 40 dB down
}

// Whole buffers, single samples, odd pieces and pieces past the history's size all give the same
// stream. Pieces over 4136 samples used to drop more
// history than there was (memmove out of bounds); they are now taken in pieces that fit.
TEST(AudioResampler, pieces_of_any_size_give_the_same_output) {
    std::vector<float> in = test_sine(440, 44100, 30000, 0.7);
    for (u32 i = 0; i < in.size(); i++) in[i] += 0.2f * (float)sin(i * 0.37);
    const f32 rates[][2] = {{44100, 16000}, {48000, 16000}, {16000, 48000}, {44100, 1000}};
    for (auto rate : rates) {
        std::vector<std::vector<float>> outs;
        for (u32 piece : {30000u, 10000u, 4137u, 1u, 333u}) {
            TestArena arena;
            AudioResampler r;
            audio_resampler_init(&r, rate[0], rate[1], arena.get());
            outs.push_back(resample_all(&r, in, piece, 100000));
            EXPECT_LE(r.count, AUDIO_RESAMPLER_CAPACITY);
        }
        for (size_t k = 1; k < outs.size(); k++) {
            ASSERT_EQ(outs[k].size(), outs[0].size()) << rate[0] << " -> " << rate[1] << " case " << k;
            for (size_t i = 0; i < outs[0].size(); i++)
                ASSERT_NEAR(outs[k][i], outs[0][i], 1e-3f) << rate[0] << " -> " << rate[1] << " at " << i;
        }
    }
}

// Ten seconds fed one sample per call come out as from one call: the read position kept between
// calls used to be rounded to f32 each time, and the stream drifted by whole outputs a minute.
TEST(AudioResampler, single_samples_keep_the_read_position_of_one_call) {
    const f32 rates[][2] = {{44100, 48000}, {48000, 44100}, {22050, 48000}, {44100, 44101}};
    for (auto rate : rates) {
        std::vector<float> in = test_sine(997, rate[0], (u32)rate[0] * 10, 0.5);
        TestArena a1, a2;
        AudioResampler whole, single;
        audio_resampler_init(&whole, rate[0], rate[1], a1.get());
        audio_resampler_init(&single, rate[0], rate[1], a2.get());
        std::vector<float> one = resample_all(&whole, in, (u32)in.size(), (u32)in.size() * 3);
        std::vector<float> ones = resample_all(&single, in, 1, 8);
        ASSERT_EQ(ones.size(), one.size()) << rate[0] << " -> " << rate[1];
        for (size_t i = 0; i < one.size(); i++)
            ASSERT_NEAR(ones[i], one[i], 1e-5f) << rate[0] << " -> " << rate[1] << " at " << i;
    }
}

// An hour at 44.1 kHz -> 48 kHz gives exactly the outputs its input is worth (one for every
// position 16 + k x 147 / 160 below the input's end less 16); the ratio kept in f32 used to make
// it two more.
TEST(AudioResampler, an_hour_of_input_gives_its_exact_output_count) {
    TestArena arena;
    AudioResampler r;
    audio_resampler_init(&r, 44100, 48000, arena.get());
    const u64 frames = 44100ull * 3600;
    std::vector<float> in(4096, 0.25f), out(8192);
    u64 got = 0;
    for (u64 at = 0; at < frames; at += in.size()) {
        i32 n = (i32)(frames - at < in.size() ? frames - at : in.size());
        got += (u64)audio_resample(&r, in.data(), n, out.data(), (i32)out.size());
    }
    EXPECT_EQ(got, ((frames - 32) * 160 + 146) / 147);
    EXPECT_NEAR(out[0], 0.25f, 1e-6f);
}

TEST(AudioResampler, counts_at_the_edges) {
    TestArena arena;
    AudioResampler r;
    // 48000 -> 16000: 4800 samples give 1590 outputs at once (16 + 3k stays under 4784).
    audio_resampler_init(&r, 48000, 16000, arena.get());
    std::vector<float> in(4800, 0.5f), out(8192);
    EXPECT_EQ(audio_resampler_max_output(&r, 4800), 1602);
    EXPECT_EQ(audio_resample(&r, in.data(), 4800, out.data(), 8192), 1590);
    // A constant comes out unchanged from the first output on.
    for (i32 i = 0; i < 1590; i++) ASSERT_NEAR(out[i], 0.5f, 1e-5f) << i;
    // 16000 -> 48000: the first outputs once 33 samples are in, then three per input sample.
    audio_resampler_init(&r, 16000, 48000, arena.get());
    EXPECT_EQ(audio_resample(&r, in.data(), 32, out.data(), 8192), 0);
    EXPECT_EQ(audio_resample(&r, in.data(), 1, out.data(), 8192), 3);
    for (u32 i = 0; i < 10; i++) EXPECT_EQ(audio_resample(&r, in.data(), 1, out.data(), 8192), 3);
    // Equal rates: a copy cut to the output's room.
    audio_resampler_init(&r, 22050, 22050, arena.get());
    EXPECT_EQ(audio_resampler_max_output(&r, 700), 700);
    std::vector<float> ramp(700);
    for (u32 i = 0; i < 700; i++) ramp[i] = i / 1000.0f;
    EXPECT_EQ(audio_resample(&r, ramp.data(), 700, out.data(), 500), 500);
    EXPECT_EQ(out[499], ramp[499]);
}

TEST(AudioResampler, output_room_of_zero_buffers_until_the_history_is_full) {
    TestArena arena;
    AudioResampler r;
    audio_resampler_init(&r, 48000, 16000, arena.get());
    std::vector<float> in(3000), out(8192);
    for (u32 i = 0; i < 3000; i++) in[i] = (float)i;
    EXPECT_EQ(audio_resample(&r, in.data(), 1000, out.data(), 0), 0);
    EXPECT_EQ(r.count, 1000u);
    // The backlog comes out with the next input.
    i32 got = audio_resample(&r, in.data() + 1000, 1, out.data(), 8192);
    EXPECT_EQ(got, 323);  // positions 16, 19, ... 982: floor + 16 < 1001
    // Past the capacity, only the newest 4136 samples are kept.
    audio_resampler_reset(&r);
    for (u32 k = 0; k < 3; k++) audio_resample(&r, in.data(), 3000, out.data(), 0);
    EXPECT_EQ(r.count, AUDIO_RESAMPLER_CAPACITY);
    EXPECT_EQ(r.history[AUDIO_RESAMPLER_CAPACITY - 1], 2999.0f);
    EXPECT_EQ(r.history[0], (float)(3000 - (AUDIO_RESAMPLER_CAPACITY - 3000)));
    EXPECT_FLOAT_EQ(r.position, 16.0f);
}

// The weights come from a table interpolated between phases: against the kernel evaluated at
// every tap of every output, on full-scale noise, the outputs agree to 3e-5 (-90 dB).
TEST(AudioResampler, outputs_match_the_kernel_evaluated_per_tap) {
    std::vector<float> in(4000);
    u32 x = 5;
    for (float& v : in) {
        x = x * 1664525u + 1013904223u;
        v = (float)(x >> 8) / 8388608.0f - 1.0f;
    }
    for (auto rate : {std::pair<f32, f32>{44100, 16000}, {16000, 48000}, {48000, 22050}}) {
        TestArena arena;
        AudioResampler r;
        audio_resampler_init(&r, rate.first, rate.second, arena.get());
        std::vector<float> out(20000);
        i32 n = audio_resample(&r, in.data(), 4000, out.data(), 20000);
        ASSERT_GT(n, 1000);
        for (i32 k = 0; k < n; k++) {
            double pos = 16.0 + (double)k * r.step, sum = 0.0, wsum = 0.0;
            i64 i = (i64)floor(pos);
            for (i64 m = i - 15; m <= i + 16; m++) {
                double w = audio_resampler_kernel((f32)(m - pos), r.cutoff);
                sum += w * in[m];
                wsum += w;
            }
            ASSERT_NEAR(out[k], sum / wsum, 3e-5) << rate.first << " -> " << rate.second << " output " << k;
        }
    }
}

// A rate of 0, a negative or a non-finite one has no ratio to convert at: the converter is left
// without a history and gives nothing, where it used to repeat one sample into every output slot
// (input rate 0) or stepped its read position to infinity and overflowed (output rate 0).
TEST(AudioResampler, rates_without_a_ratio_give_no_output) {
    const f32 rates[][2] = {{0, 16000},      {48000, 0},        {0, 0},
                            {-48000, 16000}, {48000, -16000},   {NAN, 16000},
                            {48000, NAN},    {INFINITY, 16000}, {48000, INFINITY}};
    std::vector<float> in = test_sine(440, 48000, 4000, 0.5), out(8192);
    for (auto rate : rates) {
        TestArena arena;
        AudioResampler r;
        audio_resampler_init(&r, rate[0], rate[1], arena.get());
        EXPECT_EQ(r.history, nullptr) << rate[0] << " -> " << rate[1];
        EXPECT_EQ(audio_resampler_max_output(&r, 4000), 0) << rate[0] << " -> " << rate[1];
        for (u32 k = 0; k < 3; k++)
            EXPECT_EQ(audio_resample(&r, in.data(), 4000, out.data(), 8192), 0) << rate[0] << " -> " << rate[1];
    }
}

// A step of billions of input samples per output: the first output comes at once and the read
// position then lies far past any input given, so nothing more comes out. Read positions at or
// above 2^32 used to wrap in the index and read the history again (2^33 + 4096 per output), or
// overflow the count of samples to drop (1e30).
TEST(AudioResampler, steps_past_the_index_range_read_nothing_more) {
    const f32 rates[][2] = {{8589938688.0f, 1}, {1e30f, 1}, {3e38f, 0.5f}};
    std::vector<float> in = test_sine(440, 48000, 4096, 0.5), out(64);
    for (auto rate : rates) {
        TestArena arena;
        AudioResampler r;
        audio_resampler_init(&r, rate[0], rate[1], arena.get());
        EXPECT_EQ(audio_resample(&r, in.data(), 4096, out.data(), 64), 1) << rate[0];
        for (u32 k = 0; k < 4; k++) EXPECT_EQ(audio_resample(&r, in.data(), 4096, out.data(), 64), 0) << rate[0];
        EXPECT_EQ(r.count, 0u) << rate[0];
    }
}

TEST(AudioResampler, kernel_is_a_windowed_sinc) {
    EXPECT_FLOAT_EQ(audio_resampler_kernel(0.0f, 0.5f), 1.0f);
    EXPECT_NEAR(audio_resampler_kernel(1.0f, 0.5f), 0.0f, 1e-6f);
    EXPECT_EQ(audio_resampler_kernel(16.5f, 0.25f), 0.0f);
    EXPECT_FLOAT_EQ(audio_resampler_kernel(-3.3f, 1.0f / 6.0f), audio_resampler_kernel(3.3f, 1.0f / 6.0f));
}

// EBU Tech 3341 minimum requirements 1-5 (levels as sine peaks, stereo, 48 kHz; case 3's long middle
// shortened, which its gates make irrelevant) and the full-scale 997 Hz sine of BS.1770.
TEST(AudioLoudness, tech3341_signals_read_their_loudness) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> segments;
        double lufs;
    };
    const Case cases[] = {
        {"1: -23 dBFS", {{-23, 20}}, -23.0},
        {"2: -33 dBFS", {{-33, 20}}, -33.0},
        {"3: -36/-23/-36", {{-36, 3}, {-23, 12}, {-36, 3}}, -23.0},
        {"4: -72/-36/-23/-36/-72", {{-72, 10}, {-36, 10}, {-23, 20}, {-36, 10}, {-72, 10}}, -23.0},
        {"5: -26/-20/-26", {{-26, 6}, {-20, 6}, {-26, 6}}, -23.0},
    };
    for (const Case& c : cases) {
        TestArena arena;
        AudioLoudnessResult r = measure(tech3341_stereo(c.segments, 48000), 2, 48000, arena.get());
        EXPECT_EQ(r.valid, 1u) << c.name;
        EXPECT_NEAR(r.integrated, c.lufs, 0.1) << c.name;
    }
    TestArena arena;
    std::vector<float> mono = test_sine(997, 48000, 48000 * 3, 1.0);
    std::vector<float> left(mono.size() * 2, 0.0f);
    for (size_t i = 0; i < mono.size(); i++) left[2 * i] = mono[i];
    AudioLoudnessResult r = measure(left, 2, 48000, arena.get());
    EXPECT_NEAR(r.integrated, -3.01, 0.05);
    EXPECT_NEAR(r.sample_peak_db, 0.0, 0.01);
}

// The full-scale 997 Hz sine alone in one channel reads -3.01 LUFS and 10 log10 of that channel's
// weight in the layout of its count (an LFE channel leaves nothing to measure). Every count used to
// be weighed as 5.1: four channels (L R Ls Rs) lost Rs as an LFE and weighed Ls as a centre.
TEST(AudioLoudness, each_channel_count_weighs_its_layout) {
    struct Case {
        const char* layout;
        std::vector<double> weights;  // one per channel
    };
    const Case cases[] = {
        {"mono", {1}},
        {"L R", {1, 1}},
        {"L R C", {1, 1, 1}},
        {"L R Ls Rs", {1, 1, 1.41, 1.41}},
        {"L R C Ls Rs", {1, 1, 1, 1.41, 1.41}},
        {"5.1", {1, 1, 1, 0, 1.41, 1.41}},
        {"6.1: L R C LFE Cs Ls Rs", {1, 1, 1, 0, 1, 1.41, 1.41}},
        {"7.1: L R C LFE Lrs Rrs Ls Rs", {1, 1, 1, 0, 1, 1, 1.41, 1.41}},
        {"nine channels, no layout", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    TestArena arena;
    std::vector<float> tone = test_sine(997, 48000, 48000, 1.0);
    for (const Case& k : cases) {
        u32 channels = (u32)k.weights.size();
        for (u32 c = 0; c < channels; c++) {
            std::vector<float> s(tone.size() * channels, 0.0f);
            for (size_t i = 0; i < tone.size(); i++) s[i * channels + c] = tone[i];
            AudioLoudnessResult r = measure(s, channels, 48000, arena.get());
            if (k.weights[c] == 0) {
                EXPECT_EQ(r.valid, 0u) << k.layout << ", channel " << c;
            } else {
                EXPECT_NEAR(r.integrated, -3.01 + 10 * log10(k.weights[c]), 0.05) << k.layout << ", channel " << c;
            }
        }
    }
}

// EBU Tech 3341 true-peak cases: a sine at a quarter of the rate whose samples miss its crests by
// 45 degrees (sample peak 3 dB under the true peak), and one that hits them.
TEST(AudioLoudness, true_peak_sees_between_samples) {
    struct Case {
        double phase, amplitude_db, sample_db;
    };
    const Case cases[] = {{M_PI / 4, 0.0, -3.01}, {M_PI / 4, -6.0, -9.01}, {0.0, -1.0, -1.0}};
    for (const Case& c : cases) {
        TestArena arena;
        double a = pow(10.0, c.amplitude_db / 20.0);
        std::vector<float> s = test_sine(12000, 48000, 48000, a, 2, c.phase + (c.phase == 0.0 ? M_PI / 2 : 0.0));
        AudioLoudnessResult r = measure(s, 2, 48000, arena.get());
        EXPECT_NEAR(r.sample_peak_db, c.sample_db, 0.02);
        EXPECT_NEAR(r.true_peak_db, c.amplitude_db, 0.2) << c.phase;
    }
}

TEST(AudioLoudness, gates_set_up_and_peaks_at_the_edges) {
    TestArena arena;
    AudioLoudness m;
    {
        TestLogCapture log;
        EXPECT_EQ(audio_loudness(&m, 2, 0, arena.get()), 0u);
        EXPECT_EQ(log.last(), "audio_loudness: 2 channels at 0 Hz cannot be measured");
        EXPECT_EQ(m.allocator, nullptr);
    }
    struct Rate {
        u32 rate, block_frames, oversample;
    };
    // The highest rates a header can state: their sub-block used to wrap to 0 frames, and every
    // frame closed a block of infinite or NaN power.
    const Rate rates[] = {
        {48000, 4800, 8},           {44100, 4410, 8}, {96000, 9600, 4}, {192000, 19200, 2}, {4294967295u, 429496730, 2},
        {4294967291u, 429496729, 2}};
    std::vector<float> steady(1000, 0.5f);
    for (Rate c : rates) {
        ASSERT_EQ(audio_loudness(&m, 1, c.rate, arena.get()), 1u);
        EXPECT_EQ(m.block_frames, c.block_frames) << c.rate;
        EXPECT_EQ(m.oversample, c.oversample) << c.rate;
        EXPECT_EQ(audio_loudness_add(&m, steady.data(), 1000), 1u);
        EXPECT_EQ(audio_loudness_result(&m).block_count, 0u) << c.rate;
        audio_loudness_release(&m);
    }
    // Under 400 ms: no block, yet the peaks are there.
    AudioLoudnessResult r = measure(test_sine(1000, 48000, 19000, 0.5), 1, 48000, arena.get());
    EXPECT_EQ(r.block_count, 0u);
    EXPECT_EQ(r.valid, 0u);
    EXPECT_NEAR(r.sample_peak_db, -6.02, 0.01);
    // Silence: nothing valid, -200 peaks, a gain of min(ceiling + 200, 0).
    r = measure(std::vector<float>(48000), 1, 48000, arena.get());
    EXPECT_EQ(r.valid, 0u);
    EXPECT_EQ(r.true_peak_db, -200.0);
    EXPECT_EQ(r.sample_peak_db, -200.0);
    EXPECT_EQ(audio_loudness_gain_db(&r, -16.0, -1.0), 0.0);
}

// The K-weighting's 1682 Hz shelf needs a rate above twice that. Below it the filter's poles lay
// outside the unit circle, yet the meter was set up: 0.42 s of a -20 dBFS tone at 3 kHz read a
// valid +2718 LUFS (and longer clips overflowed to nothing valid); rates under 5 Hz made
// sub-blocks of no frames. Such rates are refused now; from 3364 Hz on, a 200 Hz tone reads
// within 0.6 LU of what it reads at 48 kHz (the shelf squeezed towards Nyquist lifts it).
TEST(AudioLoudness, rates_the_weighting_cannot_hold_are_refused) {
    struct Case {
        u32 rate;
        u32 taken;
    } cases[] = {{1, 0}, {4, 0}, {3000, 0}, {3363, 0}, {3364, 1}, {5512, 1}, {8000, 1}};
    TestArena arena;
    f64 at48k = measure(test_sine(200, 48000, 48000, 0.1), 1, 48000, arena.get()).integrated;
    for (const Case& c : cases) {
        AudioLoudness m;
        TestLogCapture log;
        EXPECT_EQ(audio_loudness(&m, 1, c.rate, arena.get()), c.taken) << c.rate;
        if (!c.taken) {
            EXPECT_EQ(log.last(), "audio_loudness: 1 channels at " + std::to_string(c.rate) + " Hz cannot be measured");
            EXPECT_EQ(m.allocator, nullptr);
            continue;
        }
        audio_loudness_release(&m);
        AudioLoudnessResult r = measure(test_sine(200, c.rate, (u32)(c.rate * 0.42), 0.1), 1, c.rate, arena.get());
        EXPECT_EQ(r.valid, 1u) << c.rate;
        EXPECT_NEAR(r.integrated, at48k, 0.6) << c.rate;
    }
}

TEST(AudioLoudness, gain_reaches_the_target_under_the_ceiling) {
    TestArena arena;
    AudioLoudnessResult r = measure(tech3341_stereo({{-23, 5}}, 48000), 2, 48000, arena.get());
    // -23 LUFS with peaks at -23 dBTP: to -16 LUFS is +7 dB, well under a -1 dBTP ceiling.
    EXPECT_NEAR(audio_loudness_gain_db(&r, -16.0, -1.0), 7.0, 0.1);
    // A ceiling of -20 dBTP allows only +3 dB.
    EXPECT_NEAR(audio_loudness_gain_db(&r, -16.0, -20.0), 3.0, 0.2);
    // Applying the gain and measuring again lands on the target.
    std::vector<float> s = tech3341_stereo({{-23, 5}}, 48000);
    f32 g = (f32)pow(10.0, audio_loudness_gain_db(&r, -16.0, -1.0) / 20.0);
    for (float& v : s) v *= g;
    EXPECT_NEAR(measure(s, 2, 48000, arena.get()).integrated, -16.0, 0.05);
}

// The bad sample used to run through the filters: every later block read NaN and the measurement
// was lost. Now the call is refused and the meter goes on as if it had not been made.
TEST(AudioLoudness, non_finite_samples_are_refused) {
    TestArena arena;
    std::vector<float> s = tech3341_stereo({{-23, 3}}, 48000);
    AudioLoudness m;
    ASSERT_EQ(audio_loudness(&m, 2, 48000, arena.get()), 1u);
    ASSERT_EQ(audio_loudness_add(&m, s.data(), 48000), 1u);
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        std::vector<float> block(s.begin(), s.begin() + 960);
        block[517] = bad;
        TestLogCapture log;
        EXPECT_EQ(audio_loudness_add(&m, block.data(), 480), 0u);
        EXPECT_EQ(log.last(), "audio_loudness_add: sample 517 of 960 is not finite; the block is refused");
    }
    ASSERT_EQ(audio_loudness_add(&m, s.data() + 96000, 96000), 1u);
    AudioLoudnessResult r = audio_loudness_result(&m);
    EXPECT_NEAR(r.integrated, -23.0, 0.1);
    EXPECT_TRUE(isfinite(r.true_peak_db));
    audio_loudness_release(&m);
}

// ffmpeg's ebur128 filter, run as a black box on the same samples (raw f32, 48 kHz) in each layout
// both weigh alike (ffmpeg weighs the back centre and rear surrounds of 6.1 and 7.1 as 1.41).
TEST(AudioLoudness, agrees_with_ffmpeg_ebur128) {
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        u32 channels;
        const char* layout;  // ffmpeg's name
    };
    for (Case k : {Case{2, "stereo"}, Case{4, "quad"}, Case{5, "5.0"}, Case{6, "5.1"}}) {
        std::vector<float> s;
        u32 rate = 48000;
        for (u32 i = 0; i < rate * 12; i++) {
            double t = (double)i / rate, env = 0.3 + 0.25 * sin(2 * M_PI * 0.4 * t);
            float l = (float)(env * (0.5 * sin(2 * M_PI * 220 * t) + 0.2 * sin(2 * M_PI * 3100 * t)));
            float rr = (float)(0.5 * env * sin(2 * M_PI * 90 * t) + 0.1 * sin(2 * M_PI * 7000 * t + 1.0));
            s.push_back(l);
            s.push_back(rr);
            for (u32 c = 2; c < k.channels; c++)
                s.push_back((float)((0.1 + 0.05 * c) * sin(2 * M_PI * 260 * c * t + c)));
        }
        TestTempDir dir("qv-loud");
        ASSERT_FALSE(dir.path.empty());
        std::string path = dir / "s.raw";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(s.data(), sizeof(float), s.size(), f);
        fclose(f);
        bool ok = false;
        std::string out =
            test_command_output("ffmpeg -nostats -hide_banner -f f32le -ar 48000 -ch_layout " + std::string(k.layout) +
                                    " -i " + path + " -af ebur128=peak=true -f null -",
                                &ok);
        ASSERT_TRUE(ok) << out;
        size_t at = out.find("Integrated loudness:");
        ASSERT_NE(at, std::string::npos) << out;
        double ff_i = atof(out.c_str() + out.find("I:", at) + 2);
        double ff_peak = atof(out.c_str() + out.find("Peak:", out.find("True peak:", at)) + 5);
        TestArena arena;
        AudioLoudnessResult r = measure(s, k.channels, rate, arena.get());
        EXPECT_NEAR(r.integrated, ff_i, 0.1) << k.layout;
        EXPECT_NEAR(r.true_peak_db, ff_peak, 0.2) << k.layout;
    }
}

TEST(AudioAgc, levels_toward_the_target_within_its_slopes) {
    AudioAgc agc = {16000, 0.1f, 10.0f, 1.0f, 0.1f};
    // A quiet tone (RMS 0.0177): the gain climbs at most 12 dB per second toward 0.1 / 0.0177.
    std::vector<float> tone = test_sine(300, 16000, 16000 * 4, 0.025);
    f32 last_gain = agc.gain;
    for (u32 at = 0; at < tone.size(); at += 160) {
        ASSERT_EQ(audio_agc_process(&agc, tone.data() + at, 160), 1u);
        EXPECT_LE(agc.gain, last_gain * expf(1.38156f * 0.01f) * 1.0001f);
        last_gain = agc.gain;
    }
    EXPECT_NEAR(test_rms(tone.data() + tone.size() - 1600, 1600), 0.1, 0.005);
    // A block whose peak would reach 1.2 is scaled to exactly 0.97, the gain with it.
    AudioAgc loud = {16000, 0.5f, 10.0f, 2.0f, 0.5f};
    std::vector<float> block(160, 0.0f);
    block[10] = 0.6f;
    block[11] = -0.3f;
    ASSERT_EQ(audio_agc_process(&loud, block.data(), 160), 1u);
    EXPECT_FLOAT_EQ(block[10], 0.97f);
    EXPECT_NEAR(loud.gain, 2.0f * 0.97f / 1.2f, 1e-6f);
    EXPECT_EQ(audio_agc_process(&loud, block.data(), 0), 1u);
}

// A NaN in a block or the state used to reach the level integrator and stay there: every later
// block came out NaN. Both are refused now, samples and state untouched.
TEST(AudioAgc, non_finite_samples_and_gains_are_refused) {
    std::vector<float> block = test_sine(300, 16000, 160, 0.1);
    struct Case {
        AudioAgc agc;
        u32 bad_sample;
        const char* message;
    };
    const Case cases[] = {
        {{16000, 0.1f, 10.0f, 1.0f, 0.1f}, 1, "audio_agc_process: sample 7 of 160 is not finite; the block is refused"},
        {{16000, NAN, 10.0f, 1.0f, 0.1f},
         0,
         "audio_agc_process: the gain state holds nan (rate 16000, target nan, max 10, gain 1, level 0.1)"},
        {{16000, 0.1f, 10.0f, INFINITY, 0.1f},
         0,
         "audio_agc_process: the gain state holds inf (rate 16000, target 0.1, max 10, gain inf, level 0.1)"},
        {{0, 0.1f, 10.0f, 1.0f, 0.1f}, 0, "audio_agc_process: no samples or a rate of 0"},
    };
    for (const Case& c : cases) {
        std::vector<float> b = block;
        if (c.bad_sample) b[7] = NAN;
        std::vector<float> before = b;
        AudioAgc agc = c.agc;
        TestLogCapture log;
        EXPECT_EQ(audio_agc_process(&agc, b.data(), 160), 0u);
        EXPECT_EQ(log.last(), c.message);
        EXPECT_EQ(memcmp(&agc, &c.agc, sizeof agc), 0);
        EXPECT_EQ(memcmp(b.data(), before.data(), b.size() * 4), 0);
    }
}

// Finite samples near the float range's end times a gain above 1 used to overflow to infinity;
// the limiter then scaled by 0.97 / inf and left NaN in the block and a gain of 0. Such blocks come
// out finite under the ceiling, the state stays finite, and a normal block after them is levelled.
TEST(AudioAgc, samples_near_the_float_maximum_stay_finite) {
    const f32 big = 3.4e38f;
    struct Case {
        const char* name;
        AudioAgc agc;
        std::vector<float> block;
    };
    std::vector<float> alternating(160, big), one_peak = test_sine(300, 16000, 160, 0.1);
    for (u32 i = 1; i < 160; i += 2) alternating[i] = -big;
    one_peak[40] = -big / 1.5f;
    const Case cases[] = {
        {"full", {16000, 0.1f, 10.0f, 2.0f, 0.1f}, std::vector<float>(160, big)},
        {"alternating", {16000, 0.1f, 1e30f, 8.0f, 0.1f}, alternating},
        {"one peak", {16000, 0.5f, 10.0f, 10.0f, 0.5f}, one_peak},
        {"one sample", {16000, 0.1f, 3e38f, 3e38f, 1e-30f}, {big}},
    };
    for (const Case& c : cases) {
        AudioAgc agc = c.agc;
        for (u32 round = 0; round < 200; round++) {
            std::vector<float> b = c.block;
            ASSERT_EQ(audio_agc_process(&agc, b.data(), (i32)b.size()), 1u) << c.name << " " << round;
            for (float x : b)
                ASSERT_TRUE(isfinite(x) && fabsf(x) <= 0.97f * 1.0001f) << c.name << " " << round << " " << x;
            ASSERT_TRUE(isfinite(agc.gain) && isfinite(agc.level)) << c.name << " " << round;
        }
        std::vector<float> quiet = test_sine(300, 16000, 160, 0.1);
        ASSERT_EQ(audio_agc_process(&agc, quiet.data(), 160), 1u) << c.name;
        EXPECT_GE(agc.gain, 0.05f) << c.name;
        for (float x : quiet) EXPECT_TRUE(isfinite(x) && fabsf(x) <= 0.97f) << c.name;
    }
}
