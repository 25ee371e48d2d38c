// audio_dsp.h: a small spectral-analysis kit on f32 samples (peak, RMS, pre-emphasis, Hamming
// window, FFT and magnitudes, mel filter bank, DCT-II and MFCCs, a sinc low-pass and a plain
// decimator) and, built from it, AudioMfccMatcher: it keeps the latest window of one channel,
// turns it into mel-frequency cepstral coefficients and scores them against a caller's table of
// template feature vectors (best row, its share of the total score, the window's RMS level).
// Callers: applications listening for sounds or words (from the microphone or the mix); tools that
// make the templates with the same matcher. Any thread; a matcher belongs to one thread at a time.
// Memory: the matcher's ring and scores come from the allocator given at set-up; every other
// scratch from the allocator passed to the call (meant to be a temporary arena the caller
// rewinds). Nothing here frees.
// Never: reads past the counts given; runs the FFT on a size that is not a power of two (the
// matcher zero-pads its window to the next one; audio_dsp_fft refuses others). Null pointers and
// counts of 0 or less do nothing.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

enum AudioSimilarity {
    AUDIO_SIMILARITY_ABS = 0,     // 10^-(mean |d|)
    AUDIO_SIMILARITY_RMS = 1,     // 10^-(RMS of d)
    AUDIO_SIMILARITY_COSINE = 2,  // cosine, negatives 0, to the power 100
};

struct AudioMfccMatcher {
    i32 input_rate;
    i32 feature_count;  // MFCCs 1 .. feature_count (coefficient 0 dropped)
    i32 mel_bands;
    i32 analysis_rate;
    i32 window;             // samples at analysis_rate
    i32 similarity;         // AudioSimilarity
    i32 normalize;          // 1: compare z-scores per feature
    const f32* templates;   // template_count x feature_count
    const f32* means;       // feature_count
    const f32* deviations;  // feature_count
    i32 template_count;
    f32* ring;
    i32 ring_len;  // ceil(input_rate * window / analysis_rate)
    i32 ring_pos;  // next write slot: the oldest sample
    i32 pending;
    i32 best;  // -1 before any result
    f32 best_score;
    f32 level;
    i32 ready;
    f32* scores;  // template_count
};

struct AudioMatch {
    i32 best;
    f32 score;
    f32 level;
};

void audio_matcher_init(AudioMfccMatcher* m, Allocator* allocator, i32 input_rate, i32 template_count,
                        i32 feature_count, i32 mel_bands, i32 analysis_rate, i32 window, i32 similarity, i32 normalize,
                        const f32* templates, const f32* means, const f32* deviations);
// Samples 0, stride, 2*stride, ... (count of them) into the ring.
void audio_matcher_push(AudioMfccMatcher* m, const f32* samples, i32 count, i32 stride);
// 1 a new result; 0 (ready 0, the last result kept) when nothing was pushed since the last update.
i32 audio_matcher_update(AudioMfccMatcher* m, Allocator* scratch);
AudioMatch audio_matcher_take(AudioMfccMatcher* m);
f32 audio_matcher_level(const AudioMfccMatcher* m);
// The window's features as the matcher sees it (feature_count values), from the ring as it stands:
// what a template row is made of.
void audio_matcher_features(const AudioMfccMatcher* m, f32* out, Allocator* scratch);
// Scores every row into `scores` as shares of their sum; the first row with the largest score, or
// -1 without rows.
i32 audio_match_templates(const f32* features, const f32* templates, i32 template_count, i32 feature_count,
                          const f32* means, const f32* deviations, i32 normalize, i32 similarity, f32* scores);
f32 audio_feature_similarity(const f32* features, const f32* templates, i32 row, i32 feature_count, const f32* means,
                             const f32* deviations, i32 normalize, i32 similarity);

f32 audio_dsp_peak(const f32* x, i32 n);
f32 audio_dsp_rms(const f32* x, i32 n);
void audio_dsp_normalize_peak(f32* x, i32 n, f32 target);
void audio_dsp_preemphasis(f32* x, i32 n, f32 a);
void audio_dsp_hamming(f32* x, i32 n);
void audio_dsp_rotate(const f32* src, f32* dst, i32 n, i32 k);
void audio_dsp_power_to_db(f32* x, i32 n);
void audio_dsp_dct2(const f32* src, f32* dst, i32 n);
// Forward DFT in place. 1 done; 0 for n not a power of two (nothing changed).
i32 audio_dsp_fft(f32* re, f32* im, i32 n, Allocator* allocator);
// |FFT(x)| for n a power of two; out all 0 otherwise.
void audio_dsp_magnitude(const f32* x, f32* out, i32 n, Allocator* allocator);
void audio_dsp_mel_bands(const f32* spectrum, f32* out, i32 n, i32 rate, i32 bands);
void audio_dsp_mfcc(const f32* spectrum, f32* out, i32 n, i32 rate, i32 bands, i32 count, Allocator* allocator);
void audio_dsp_lowpass(f32* x, i32 n, i32 rate, f32 cutoff, f32 transition, Allocator* allocator);
void audio_dsp_decimate(const f32* src, f32* dst, i32 n, i32 from_rate, i32 to_rate, i32* out_count);
// The smallest power of two at or above n (1 for n <= 1).
i32 audio_dsp_fft_size(i32 n);
