// The spectral helpers against their definitions (a plain DFT, the decimator's cases, the
// low-pass's length), the matcher's bookkeeping and scoring rules, windows that are not a power of
// two, and an espeak-ng word found in a longer utterance and not in noise.
#include "lib/audio/audio_dsp.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "audio_speech.h"
#include "lib/rng.h"
#include "support/test_arena.h"
#include "support/test_audio_signal.h"

namespace {

std::vector<float> dsp_naive_magnitude(const std::vector<float>& x) {
    size_t n = x.size();
    std::vector<float> out(n);
    for (size_t k = 0; k < n; k++) {
        double re = 0, im = 0;
        for (size_t j = 0; j < n; j++) {
            re += x[j] * cos(2 * M_PI * j * k / n);
            im -= x[j] * sin(2 * M_PI * j * k / n);
        }
        out[k] = (float)sqrt(re * re + im * im);
    }
    return out;
}

std::vector<float> dsp_noise(size_t n, float amplitude, u64 seed) {
    Pcg32 g;
    pcg32_seed(&g, seed, 1);
    std::vector<float> out(n);
    for (float& v : out) v = amplitude * ((float)pcg32_range_u32(&g, 0, 65536) / 32768.0f - 1.0f);
    return out;
}

// The features of a whole buffer's last window, as the matcher makes a template row.
std::vector<float> dsp_window_features(AudioMfccMatcher* m, const float* x, i32 n, Allocator* scratch) {
    audio_matcher_push(m, x, n, 1);
    std::vector<float> f(m->feature_count);
    audio_matcher_features(m, f.data(), scratch);
    return f;
}

}  // namespace

TEST(AudioDsp, fft_matches_the_dft_and_refuses_other_sizes) {
    TestArena arena;
    // Magnitudes above 1.8e19, whose squares do not fit an f32, used to come out infinite.
    const struct {
        i32 n;
        float amplitude;
    } cases[] = {{1, 1.0f}, {2, 1.0f}, {8, 1.0f}, {64, 1.0f}, {512, 1.0f}, {8, 0.0f}, {64, 1e19f}, {2, 1e36f}};
    for (auto c : cases) {
        i32 n = c.n;
        std::vector<float> x = dsp_noise(n, c.amplitude, 7 + n);
        std::vector<float> got(n);
        audio_dsp_magnitude(x.data(), got.data(), n, arena.get());
        std::vector<float> want = dsp_naive_magnitude(x);
        for (i32 k = 0; k < n; k++)
            ASSERT_NEAR(got[k], want[k], 1e-3f * (1 + want[k])) << n << " x " << c.amplitude << " bin " << k;
    }
    // 353 points (a 32 ms window at 11025 Hz): refused, nothing changed.
    std::vector<float> re = dsp_noise(353, 1.0f, 3), im(353, 0.0f), before = re;
    EXPECT_EQ(audio_dsp_fft(re.data(), im.data(), 353, arena.get()), 0);
    EXPECT_EQ(re, before);
    EXPECT_EQ(audio_dsp_fft_size(353), 512);
    EXPECT_EQ(audio_dsp_fft_size(512), 512);
}

TEST(AudioDsp, helpers_follow_their_definitions) {
    TestArena arena;
    std::vector<float> x = {1.0f, 2.0f, -4.0f, 0.5f};
    EXPECT_EQ(audio_dsp_peak(x.data(), 4), 4.0f);
    EXPECT_NEAR(audio_dsp_rms(x.data(), 4), sqrt((1 + 4 + 16 + 0.25) / 4.0), 1e-6);
    std::vector<float> p = x;
    audio_dsp_preemphasis(p.data(), 4, 0.5f);
    EXPECT_EQ(p, (std::vector<float>{1.0f, 1.5f, -5.0f, 2.5f}));  // each from the previous input
    std::vector<float> r(4);
    audio_dsp_rotate(x.data(), r.data(), 4, 3);
    EXPECT_EQ(r, (std::vector<float>{0.5f, 1.0f, 2.0f, -4.0f}));
    std::vector<float> quiet = {1e-7f, -5e-7f};
    audio_dsp_normalize_peak(quiet.data(), 2, 1.0f);
    EXPECT_EQ(quiet[1], -5e-7f);  // under 1e-6: left alone
    // Decimation: a multiple takes every k-th sample, another ratio interpolates, upward copies.
    std::vector<float> ramp(300);
    for (u32 i = 0; i < 300; i++) ramp[i] = (float)i;
    std::vector<float> out(300);
    i32 count = 0;
    audio_dsp_decimate(ramp.data(), out.data(), 300, 48000, 16000, &count);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(out[99], 297.0f);
    audio_dsp_decimate(ramp.data(), out.data(), 300, 44100, 16000, &count);
    EXPECT_EQ(count, 109);
    EXPECT_NEAR(out[10], 10 * 44100.0 / 16000.0, 1e-3);
    audio_dsp_decimate(ramp.data(), out.data(), 300, 16000, 48000, &count);
    EXPECT_EQ(count, 300);
    audio_dsp_decimate(ramp.data(), out.data(), 300, 0, 48000, &count);
    EXPECT_EQ(count, 0);
    // The low-pass at 48000, cutoff 8000, transition 500 has 298 taps: an impulse rings that long.
    std::vector<float> impulse(400, 0.0f);
    impulse[0] = 1.0f;
    audio_dsp_lowpass(impulse.data(), 400, 48000, 8000.0f, 500.0f, arena.get());
    EXPECT_NE(impulse[297], 0.0f);
    for (u32 i = 298; i < 400; i++) ASSERT_EQ(impulse[i], 0.0f) << i;
    // DCT-II of a constant: all in coefficient 0.
    std::vector<float> c(8, 1.0f), d(8);
    audio_dsp_dct2(c.data(), d.data(), 8);
    EXPECT_NEAR(d[0], 8.0f, 1e-5f);
    for (u32 k = 1; k < 8; k++) EXPECT_NEAR(d[k], 0.0f, 1e-5f);
}

// A pass band that reaches the Nyquist frequency or beyond (a matcher analysing at a rate above
// its input's: cutoff 8000 at 8000 Hz) has nothing to remove, and a tone well inside it keeps its
// level after the filter's lag. The sinc sampled at a cutoff past Nyquist aliased onto itself:
// from 0.5 to 1 cycles per sample it cancelled or doubled the band, above that it wrapped around.
TEST(AudioDsp, lowpass_reaching_the_nyquist_frequency_passes_the_band) {
    struct DspNyquistCase {
        i32 rate;
        f32 cutoff;
    };
    const DspNyquistCase cases[] = {{8000, 8000}, {16000, 24000}, {11025, 6012.5f}, {8000, 40000}, {8000, 6000}};
    TestArena arena;
    for (const DspNyquistCase& k : cases) {
        for (f64 tone : {k.rate / 8.0, k.rate * 3.0 / 8.0}) {
            std::vector<float> x = test_sine(tone, (u32)k.rate, 4000, 0.5);
            audio_dsp_lowpass(x.data(), 4000, k.rate, k.cutoff, 500.0f, arena.get());
            i32 taps = (i32)llround(3.1 * k.rate / 500.0);
            taps += taps & 1;
            f32 rms = audio_dsp_rms(x.data() + taps, 4000 - taps);
            EXPECT_NEAR(rms, 0.5 / sqrt(2.0), 0.03) << k.rate << " Hz, cutoff " << k.cutoff << ", tone " << tone;
        }
    }
}

TEST(AudioDsp, matcher_sizes_and_scoring_rules) {
    TestArena arena;
    AudioMfccMatcher m;
    audio_matcher_init(&m, arena.get(), 48000, 0, 12, 24, 16000, 512, 1, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(m.ring_len, 1536);
    EXPECT_EQ(m.best, -1);
    audio_matcher_init(&m, arena.get(), 44100, 0, 12, 24, 16000, 512, 1, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(m.ring_len, 1412);
    // No rows: best -1, score 0. Nothing pushed since: 0 and the result stays.
    std::vector<float> tone = test_sine(440, 44100, 2000, 0.5);
    audio_matcher_push(&m, tone.data(), 2000, 1);
    EXPECT_EQ(audio_matcher_update(&m, arena.get()), 1);
    AudioMatch r = audio_matcher_take(&m);
    EXPECT_EQ(r.best, -1);
    EXPECT_EQ(r.score, 0.0f);
    EXPECT_NEAR(r.level, 0.5 / sqrt(2.0), 0.01);
    EXPECT_EQ(audio_matcher_update(&m, arena.get()), 0);
    EXPECT_EQ(m.ready, 0);
    EXPECT_NEAR(audio_matcher_level(&m), r.level, 1e-6);
    // Cosine: a vector equal to row 3 scores 1 before the shares, and wins; ties go to the lower row.
    std::vector<float> rows = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.3f, -2, 5, 0.3f, -2, 5};
    std::vector<float> scores(5);
    EXPECT_FLOAT_EQ(audio_feature_similarity(&rows[9], rows.data(), 3, 3, nullptr, nullptr, 0, 2), 1.0f);
    EXPECT_EQ(audio_match_templates(&rows[9], rows.data(), 4, 3, nullptr, nullptr, 0, 2, scores.data()), 3);
    EXPECT_EQ(audio_match_templates(&rows[9], rows.data(), 5, 3, nullptr, nullptr, 0, 2, scores.data()), 3);
    EXPECT_NEAR(scores[3], 0.5f, 1e-3f);
    EXPECT_EQ(audio_feature_similarity(&rows[9], rows.data(), 0, 3, nullptr, nullptr, 0, 7), 0.0f);
    // Distances: 10^-(mean |d|) and 10^-(RMS d), d over the deviations when normalising.
    std::vector<float> x = {1, 2}, y = {2, 4}, dev = {1, 2}, mean = {0, 0};
    EXPECT_NEAR(audio_feature_similarity(x.data(), y.data(), 0, 2, mean.data(), dev.data(), 0, 0), pow(10, -1.5), 1e-6);
    EXPECT_NEAR(audio_feature_similarity(x.data(), y.data(), 0, 2, mean.data(), dev.data(), 1, 1), 0.1, 1e-6);
    // Silence: level 0, the dB floor, and the same scores every time.
    std::vector<float> silence(1412, 0.0f), feats(12), again(12);
    dsp_window_features(&m, silence.data(), 1412, arena.get());
    audio_matcher_features(&m, feats.data(), arena.get());
    audio_matcher_features(&m, again.data(), arena.get());
    EXPECT_EQ(feats, again);
    audio_matcher_update(&m, arena.get());
    EXPECT_EQ(audio_matcher_level(&m), 0.0f);
}

// A window that follows the input rate (353 points at 11025 Hz) used to go through the FFT as it
// was, whose halving pairs the wrong samples: its features now equal those of the window
// zero-padded to 512 points through a plain DFT.
TEST(AudioDsp, window_of_any_length_is_zero_padded) {
    TestArena arena;
    AudioMfccMatcher m;
    audio_matcher_init(&m, arena.get(), 11025, 0, 12, 20, 11025, 353, 1, 0, nullptr, nullptr, nullptr);
    ASSERT_EQ(m.ring_len, 353);
    std::vector<float> x = test_sine(1200, 11025, 353, 0.4);
    std::vector<float> n = dsp_noise(353, 0.05f, 9);
    for (u32 i = 0; i < 353; i++) x[i] += n[i];
    std::vector<float> got = dsp_window_features(&m, x.data(), 353, arena.get());
    // By hand: the same low-pass and steps, then 512 points.
    std::vector<float> w = x;
    audio_dsp_lowpass(w.data(), 353, 11025, 11025 / 2.0f, 500.0f, arena.get());
    audio_dsp_preemphasis(w.data(), 353, 0.97f);
    audio_dsp_hamming(w.data(), 353);
    audio_dsp_normalize_peak(w.data(), 353, 1.0f);
    w.resize(512, 0.0f);
    std::vector<float> spectrum = dsp_naive_magnitude(w), want(12);
    audio_dsp_mfcc(spectrum.data(), want.data(), 512, 11025, 20, 12, arena.get());
    for (u32 k = 0; k < 12; k++) EXPECT_NEAR(got[k], want[k], 0.02f * (1.0f + fabsf(want[k]))) << k;
}

// The template: "seven" said alone, its middle window. The utterance says it among other numbers
// (at another speed); the noise is white. Rows: the word, and white noise of another seed.
TEST(AudioDsp, spoken_word_is_found_in_an_utterance_and_not_in_noise) {
    if (!audio_speech_available()) GTEST_SKIP() << "espeak-ng is not installed (tools/packages.txt)";
    std::vector<float> word = audio_speech("seven");
    std::vector<float> before = audio_speech("one two three", "-s 150");
    std::vector<float> sentence = audio_speech("one two three seven four five", "-s 150");
    ASSERT_GT(word.size(), 8000u);
    ASSERT_GT(sentence.size(), before.size());
    TestArena arena;
    const i32 rate = AUDIO_SPEECH_RATE, window = 2048;  // 0.19 s at 11025
    AudioMfccMatcher maker;
    audio_matcher_init(&maker, arena.get(), rate, 0, 12, 24, 11025, window, 1, 0, nullptr, nullptr, nullptr);
    i32 span = maker.ring_len;
    std::vector<float> rows = dsp_window_features(&maker, word.data() + word.size() / 2 - span / 2, span, arena.get());
    float level = (float)test_rms(word.data(), word.size());
    std::vector<float> noise_row_src = dsp_noise(span, level * 1.7f, 11);
    std::vector<float> noise_row = dsp_window_features(&maker, noise_row_src.data(), span, arena.get());
    rows.insert(rows.end(), noise_row.begin(), noise_row.end());

    AudioMfccMatcher m;
    audio_matcher_init(&m, arena.get(), rate, 2, 12, 24, 11025, window, 1, 0, rows.data(), nullptr, nullptr);
    // Slide over the utterance 512 samples at a time: where the word wins most clearly.
    i64 best_at = -1;
    float best_raw = 0.0f;
    for (size_t at = 0; at + 512 <= sentence.size(); at += 512) {
        audio_matcher_push(&m, sentence.data() + at, 512, 1);
        if (at + 512 < (size_t)span) continue;
        ASSERT_EQ(audio_matcher_update(&m, arena.get()), 1);
        AudioMatch r = audio_matcher_take(&m);
        std::vector<float> f = dsp_window_features(&m, nullptr, 0, arena.get());
        float raw = audio_feature_similarity(f.data(), rows.data(), 0, 12, nullptr, nullptr, 0, 1);
        if (r.best == 0 && raw > best_raw) {
            best_raw = raw;
            best_at = (i64)(at + 512) - span / 2;  // the window's centre
        }
    }
    ASSERT_GE(best_at, 0) << "the word never won";
    // Found where the word is said: after "one two three" (without its closing pause), within the
    // length of the word said alone.
    size_t start = before.size();
    while (start > 0 && fabsf(before[start - 1]) < 1e-3f) start--;
    EXPECT_GT(best_at, (i64)start) << best_at << " of " << sentence.size();
    EXPECT_LT(best_at, (i64)(start + word.size())) << best_at << " of " << sentence.size();
    // White noise (another seed, a few levels): the word never wins.
    for (float a : {0.5f, 1.0f, 2.0f}) {
        std::vector<float> noise = dsp_noise(rate, level * a, 21);
        for (size_t at = 0; at + 512 <= noise.size(); at += 512) {
            audio_matcher_push(&m, noise.data() + at, 512, 1);
            if (at + 512 < (size_t)span) continue;
            audio_matcher_update(&m, arena.get());
            EXPECT_EQ(audio_matcher_take(&m).best, 1) << a << " at " << at;
        }
    }
}
