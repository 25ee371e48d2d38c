// Spectral analysis helpers and the MFCC template matcher.
#include "lib/audio/audio_dsp.h"

#include <math.h>
#include <string.h>

// Turns audio windows into MFCC feature vectors and scores them against stored templates. The
// matcher is set up once, gathers samples in a ring through push, and does the heavy work in
// update: unroll the ring, low-pass, decimate, shape, transform, reduce to cepstral features,
// compare. Pending marks samples not yet analysed, and ready marks a result not yet taken. Working
// buffers come from the caller's allocator and are not released here, so a scratch allocator that
// is reset as a whole suits them.
static const f64 k_two_pi = 6.28318530717958647692;

// Asks for at least one element, so a count of zero still yields a slot that can be read. The last
// argument requests zeroed memory, which the FFT's imaginary input and the zero padding rely on.
static f32* dsp_alloc(Allocator* a, i64 n) {
    return (f32*)a->alloc(a->user, (u64)(n > 0 ? n : 1) * sizeof(f32), 16, 1);
}

// ---- Helpers ----

f32 audio_dsp_peak(const f32* x, i32 n) {
    f32 peak = 0.0f;
    for (i32 i = 0; x && i < n; i++)
        if (fabsf(x[i]) > peak) peak = fabsf(x[i]);
    return peak;
}

// Squares are summed in f64 so long windows keep their precision; the samples 3 and 4 give
// sqrt(12.5), about 3.54.
f32 audio_dsp_rms(const f32* x, i32 n) {
    if (!x || n <= 0) return 0.0f;
    f64 sum = 0.0;
    for (i32 i = 0; i < n; i++) sum += (f64)x[i] * x[i];
    return (f32)sqrt(sum / n);
}

void audio_dsp_normalize_peak(f32* x, i32 n, f32 target) {
    f32 peak = audio_dsp_peak(x, n);
    // Near silence is left as it is: scaling it up would only amplify noise, and a peak of zero
    // would divide by zero. A null x also ends here, since its peak is 0.
    if (peak < 1e-6f) return;
    f32 s = target / peak;
    for (i32 i = 0; i < n; i++) x[i] *= s;
}

void audio_dsp_preemphasis(f32* x, i32 n, f32 a) {
    // Runs from the end backwards so that x[i - 1] is still the unfiltered sample; going forwards
    // would feed each result into the next. x[0] stays unchanged.
    for (i32 i = x ? n - 1 : 0; i >= 1; i--) x[i] -= a * x[i - 1];
}

void audio_dsp_hamming(f32* x, i32 n) {
    if (!x || n <= 1) return;
    for (i32 i = 0; i < n; i++) x[i] *= (f32)(0.54 - 0.46 * cos(k_two_pi * i / (n - 1)));
}

void audio_dsp_rotate(const f32* src, f32* dst, i32 n, i32 k) {
    if (!src || !dst || n <= 0) return;
    // The second modulo brings negative k into range: k = -1 with n = 4 starts at 3, giving
    // src[3], src[0], src[1], src[2]. src and dst must not overlap.
    i64 start = ((i64)k % n + n) % n;
    for (i32 i = 0; i < n; i++) dst[i] = src[(start + i) % n];
}

void audio_dsp_power_to_db(f32* x, i32 n) {
    // The floor keeps log10 away from zero and limits the result to -100 dB at the lowest.
    for (i32 i = 0; x && i < n; i++) x[i] = 10.0f * log10f(x[i] > 1e-10f ? x[i] : 1e-10f);
}

// Unscaled DCT-II in n * n steps, so coefficient 0 is the plain sum. src is read again for each k
// and must not be the same buffer as dst.
void audio_dsp_dct2(const f32* src, f32* dst, i32 n) {
    if (!src || !dst || n <= 0) return;
    for (i32 k = 0; k < n; k++) {
        f64 sum = 0.0;
        for (i32 j = 0; j < n; j++) sum += src[j] * cos(k_two_pi / 2.0 / n * (j + 0.5) * k);
        dst[k] = (f32)sum;
    }
}

// Smallest power of two not below n: 1000 gives 1024, and anything up to 1 gives 1. Doubling stops
// at 1 << 30 so the shift cannot overflow.
i32 audio_dsp_fft_size(i32 n) {
    i32 m = 1;
    while (m < n && m < (1 << 30)) m <<= 1;
    return m;
}

// Splits into even and odd samples, transforms each half recursively and merges them into re and
// im. Every level takes new buffers totalling 2n floats, so n = 1024 uses 10 levels of 2048
// floats, about 80 KiB of scratch.
static void dsp_fft_radix2(f32* re, f32* im, i32 n, Allocator* a) {
    if (n < 2) return;
    i32 h = n / 2;
    f32* er = dsp_alloc(a, h);
    f32* ei = dsp_alloc(a, h);
    f32* orr = dsp_alloc(a, h);
    f32* oi = dsp_alloc(a, h);
    for (i32 i = 0; i < h; i++) {
        er[i] = re[2 * i];
        ei[i] = im[2 * i];
        orr[i] = re[2 * i + 1];
        oi[i] = im[2 * i + 1];
    }
    dsp_fft_radix2(er, ei, h, a);
    dsp_fft_radix2(orr, oi, h, a);
    for (i32 k = 0; k < h; k++) {
        f64 angle = -k_two_pi * k / n;
        f32 wr = (f32)cos(angle), wi = (f32)sin(angle);
        f32 tr = wr * orr[k] - wi * oi[k], ti = wr * oi[k] + wi * orr[k];
        // The twiddle factor for k + h is the negative of the one for k, so one product serves
        // both outputs.
        re[k] = er[k] + tr;
        im[k] = ei[k] + ti;
        re[k + h] = er[k] - tr;
        im[k + h] = ei[k] - ti;
    }
}

i32 audio_dsp_fft(f32* re, f32* im, i32 n, Allocator* allocator) {
    if (!re || !im || n <= 0 || !allocator) return 0;
    // The radix-2 halving is exact only for powers of two: any other size would pair the wrong
    // samples and give a wrong spectrum without a sign.
    if (n & (n - 1)) return 0;
    dsp_fft_radix2(re, im, n, allocator);
    return 1;
}

void audio_dsp_magnitude(const f32* x, f32* out, i32 n, Allocator* allocator) {
    if (!x || !out || n <= 0 || !allocator) return;
    // The transform works in place, so x is copied to stay intact; im must start at zero because
    // the signal is real.
    f32* re = dsp_alloc(allocator, n);
    f32* im = dsp_alloc(allocator, n);
    memcpy(re, x, (u64)n * sizeof(f32));
    if (!audio_dsp_fft(re, im, n, allocator)) {
        memset(out, 0, (u64)n * sizeof(f32));
        return;
    }
    // Squared in f64: in f32 the squares of magnitudes above 1.8e19 would overflow to infinity.
    for (i32 k = 0; k < n; k++) out[k] = (f32)sqrt((f64)re[k] * re[k] + (f64)im[k] * im[k]);
}

static f64 dsp_mel(f64 f) {
    return 1127.0 * log(1.0 + f / 700.0);
}

// Inverse of dsp_mel, used to place band edges evenly in mel and read them back in Hz.
static f64 dsp_mel_to_hz(f64 m) {
    return 700.0 * (exp(m / 1127.0) - 1.0);
}

// Places bands + 2 edges evenly in mel between 0 and rate / 2; band i rises from edge i to i + 1
// and falls to i + 2, so neighbours overlap. n is the full transform size, although only bins 1 to
// n / 2 - 1 are read. A band too narrow to hold a bin yields 0.
void audio_dsp_mel_bands(const f32* spectrum, f32* out, i32 n, i32 rate, i32 bands) {
    if (!spectrum || !out || n <= 0 || rate <= 0 || bands <= 0) return;
    f64 bin = (f64)rate / n, top = dsp_mel(rate / 2.0);
    for (i32 i = 0; i < bands; i++) {
        f64 fl = dsp_mel_to_hz(top * i / (bands + 1)), fc = dsp_mel_to_hz(top * (i + 1) / (bands + 1));
        f64 fu = dsp_mel_to_hz(top * (i + 2) / (bands + 1));
        i64 first = (i64)ceil(fl / bin) + 1, last = (i64)floor(fu / bin), centre = (i64)llround(fc / bin);
        if (first < 1) first = 1;
        if (last > n / 2 - 1) last = n / 2 - 1;
        // Dividing by the triangle's area keeps the wide upper bands from outweighing the narrow
        // lower ones.
        f64 area = (fu - fl) / 2.0, sum = 0.0;
        for (i64 b = first; b <= last; b++) {
            f64 f = b * bin;
            f64 w = b < centre ? (f - fl) / (fc - fl) : (fu - f) / (fu - fc);
            sum += w / area * spectrum[b];
        }
        out[i] = (f32)sum;
    }
}

void audio_dsp_mfcc(const f32* spectrum, f32* out, i32 n, i32 rate, i32 bands, i32 count, Allocator* allocator) {
    if (!spectrum || !out || n <= 0 || rate <= 0 || bands <= 0 || count <= 0 || !allocator) return;
    f32* mel = dsp_alloc(allocator, bands);
    f32* cep = dsp_alloc(allocator, bands);
    audio_dsp_mel_bands(spectrum, mel, n, rate, bands);
    audio_dsp_power_to_db(mel, bands);
    audio_dsp_dct2(mel, cep, bands);
    // Coefficient 0 only carries the overall level and is dropped. With 3 bands and count 4 the
    // output is cep[1], cep[2], 0, 0.
    for (i32 k = 0; k < count; k++) out[k] = k + 1 < bands ? cep[k + 1] : 0.0f;
}

// Windowless sinc FIR, applied in place. At 48000 Hz with cutoff 8000 and transition 500, fc is
// 7500 / 48000 = 0.15625 and the filter has 298 taps. An unusable tap count leaves x unfiltered.
void audio_dsp_lowpass(f32* x, i32 n, i32 rate, f32 cutoff, f32 transition, Allocator* allocator) {
    if (!x || n <= 0 || rate <= 0 || transition <= 0.0f || !allocator) return;
    f64 fc = ((f64)cutoff - transition) / rate;
    // A pass band reaching the Nyquist frequency keeps every frequency there is. The sinc sampled
    // past it would alias onto itself and cancel or fold the band.
    if (fc > 0.5) fc = 0.5;
    i64 taps = llround(3.1 * rate / transition);
    if (taps & 1) taps++;
    if (taps < 2 || taps > (1 << 20)) return;
    f32* h = dsp_alloc(allocator, taps);
    for (i64 k = 0; k < taps; k++) {
        f64 d = k - (taps - 1) / 2.0, arg = k_two_pi * fc * d;
        // sin(arg) / arg is 0 / 0 at zero, so its limit is used. With an even tap count d is never
        // 0, so this is reached only when fc is practically zero.
        h[k] = (f32)(fabs(arg) < 1e-6 ? 2.0 * fc : 2.0 * fc * sin(arg) / arg);
    }
    f32* in = dsp_alloc(allocator, n);
    memcpy(in, x, (u64)n * sizeof(f32));
    for (i32 j = 0; j < n; j++) {
        f32 sum = 0.0f;
        // Samples before the start count as silence. The filter looks only backwards, which delays
        // the output by (taps - 1) / 2 samples.
        i64 kmax = j < taps - 1 ? j : taps - 1;
        for (i64 k = 0; k <= kmax; k++) sum += h[k] * in[j - k];
        x[j] = sum;
    }
}

// Does no filtering itself, so the caller must low-pass first to avoid aliasing. A target rate at
// or above the source copies the input unchanged. The count never exceeds n, so dst needs at most
// n slots.
void audio_dsp_decimate(const f32* src, f32* dst, i32 n, i32 from_rate, i32 to_rate, i32* out_count) {
    if (out_count) *out_count = 0;
    if (!src || !dst || n <= 0 || from_rate <= 0 || to_rate <= 0) return;
    i32 count;
    if (to_rate >= from_rate) {
        memcpy(dst, src, (u64)n * sizeof(f32));
        count = n;
    } else if (from_rate % to_rate == 0) {
        i32 factor = from_rate / to_rate;
        // An incomplete last group is dropped: 1000 samples from 48000 to 16000 Hz give 333.
        count = n / factor;
        for (i32 i = 0; i < count; i++) dst[i] = src[(i64)i * factor];
    } else {
        count = (i32)llround((f64)n * to_rate / from_rate);
        for (i32 i = 0; i < count; i++) {
            // From 44100 to 16000 Hz, output 1 lies at position 2.75625 and mixes 0.24375 of
            // src[2] with 0.75625 of src[3].
            f64 pos = (f64)i * from_rate / to_rate;
            i64 k = (i64)floor(pos);
            if (k > n - 1) k = n - 1;
            i64 k1 = k + 1 < n - 1 ? k + 1 : n - 1;
            f64 t = pos - k;
            dst[i] = (f32)(src[k] * (1.0 - t) + src[k1] * t);
        }
    }
    if (out_count) *out_count = count;
}

// ---- Matching ----

f32 audio_feature_similarity(const f32* x, const f32* templates, i32 row, i32 n, const f32* means,
                             const f32* deviations, i32 normalize, i32 similarity) {
    if (!x || !templates || n <= 0 || row < 0) return 0.0f;
    const f32* y = templates + (i64)row * n;
    // The difference measures need no means, because the mean cancels when two values shifted by
    // it are subtracted; cosine does need them.
    bool z = normalize && deviations && (similarity != AUDIO_SIMILARITY_COSINE || means);
    if (similarity == AUDIO_SIMILARITY_ABS || similarity == AUDIO_SIMILARITY_RMS) {
        f64 sum = 0.0;
        for (i32 i = 0; i < n; i++) {
            f64 d = (f64)x[i] - y[i];
            if (z) d /= deviations[i];
            sum += similarity == AUDIO_SIMILARITY_ABS ? fabs(d) : d * d;
        }
        f64 e = similarity == AUDIO_SIMILARITY_ABS ? sum / n : sqrt(sum / n);
        // Maps distance to a score: 0 gives 1, and a distance of 1 gives 0.1.
        return (f32)pow(10.0, -e);
    }
    if (similarity != AUDIO_SIMILARITY_COSINE) return 0.0f;
    f64 dot = 0.0, xx = 0.0, yy = 0.0;
    for (i32 i = 0; i < n; i++) {
        f64 a = x[i], b = y[i];
        if (z) {
            a = (a - means[i]) / deviations[i];
            b = (b - means[i]) / deviations[i];
        }
        dot += a * b;
        xx += a * a;
        yy += b * b;
    }
    // A vector of almost no length has no direction to compare, and would divide by zero below.
    if (sqrt(xx) < 1e-6 || sqrt(yy) < 1e-6) return 0.0f;
    f64 c = dot / (sqrt(xx) * sqrt(yy));
    // The high power separates close candidates: a cosine of 0.99 scores about 0.37, 0.9 only
    // about 0.00003. Opposed vectors score 0.
    return c > 0.0 ? (f32)pow(c, 100.0) : 0.0f;
}

i32 audio_match_templates(const f32* features, const f32* templates, i32 template_count, i32 feature_count,
                          const f32* means, const f32* deviations, i32 normalize, i32 similarity, f32* scores) {
    if (!features || !templates || !scores || template_count <= 0 || feature_count <= 0) return -1;
    f64 sum = 0.0;
    for (i32 r = 0; r < template_count; r++) {
        scores[r] =
            audio_feature_similarity(features, templates, r, feature_count, means, deviations, normalize, similarity);
        sum += scores[r];
    }
    i32 best = 0;
    for (i32 r = 0; r < template_count; r++) {
        // Scores become shares of their sum, so 0.6 and 0.2 turn into 0.75 and 0.25. best never
        // runs ahead of r, so both sides of the comparison are already scaled. Ties keep the lower
        // row, and all-zero scores return row 0.
        scores[r] = sum > 0.0 ? (f32)(scores[r] / sum) : 0.0f;
        if (scores[r] > scores[best]) best = r;
    }
    return best;
}

void audio_matcher_init(AudioMfccMatcher* m, Allocator* allocator, i32 input_rate, i32 template_count,
                        i32 feature_count, i32 mel_bands, i32 analysis_rate, i32 window, i32 similarity, i32 normalize,
                        const f32* templates, const f32* means, const f32* deviations) {
    memset(m, 0, sizeof *m);
    m->input_rate = input_rate;
    m->feature_count = feature_count;
    m->mel_bands = mel_bands;
    m->analysis_rate = analysis_rate;
    m->window = window;
    m->similarity = similarity;
    m->normalize = normalize;
    // These arrays are referenced, not copied, and must outlive the matcher.
    m->templates = templates;
    m->means = means;
    m->deviations = deviations;
    m->template_count = template_count;
    m->best = -1;
    // Leaving early keeps ring null, which push, features and update all test before working.
    if (!allocator || input_rate <= 0 || analysis_rate <= 0 || window <= 0) return;
    // The window is counted at the analysis rate and converted to input samples: 1024 at 16000 Hz
    // needs 3072 at 48000 Hz.
    m->ring_len = (i32)ceilf((f32)input_rate * (f32)window / (f32)analysis_rate);
    m->ring = dsp_alloc(allocator, m->ring_len);
    if (template_count > 0) m->scores = dsp_alloc(allocator, template_count);
}

void audio_matcher_push(AudioMfccMatcher* m, const f32* samples, i32 count, i32 stride) {
    if (!m->ring || !samples || count <= 0) return;
    if (stride <= 0) stride = 1;
    for (i32 i = 0; i < count; i++) {
        m->ring[m->ring_pos] = samples[(i64)i * stride];
        // After the step ring_pos is both the next slot to write and the oldest sample, which is
        // where features starts unrolling.
        m->ring_pos = m->ring_pos + 1 == m->ring_len ? 0 : m->ring_pos + 1;
    }
    m->pending = 1;
}

void audio_matcher_features(const AudioMfccMatcher* m, f32* out, Allocator* scratch) {
    if (!m->ring || !out || !scratch || m->feature_count <= 0) return;
    i32 len = m->ring_len;
    f32* frame = dsp_alloc(scratch, len);
    audio_dsp_rotate(m->ring, frame, len, m->ring_pos);
    // Must run before decimation: content above half the analysis rate would otherwise fold into
    // the band.
    audio_dsp_lowpass(frame, len, m->input_rate, m->analysis_rate / 2.0f, 500.0f, scratch);
    f32* reduced = dsp_alloc(scratch, len);
    i32 count = 0;
    audio_dsp_decimate(frame, reduced, len, m->input_rate, m->analysis_rate, &count);
    audio_dsp_preemphasis(reduced, count, 0.97f);
    audio_dsp_hamming(reduced, count);
    audio_dsp_normalize_peak(reduced, count, 1.0f);
    // The window follows the input rate and need not be a power of two: it is zero-padded to the
    // next one, and the filter bank reads the padded spectrum's bins.
    i32 size = audio_dsp_fft_size(count);
    f32* padded = dsp_alloc(scratch, size);
    f32* spectrum = dsp_alloc(scratch, size);
    memcpy(padded, reduced, (u64)(count > 0 ? count : 0) * sizeof(f32));
    if (size <= 1) {
        // The magnitude of a one-point transform is just the absolute value.
        spectrum[0] = fabsf(padded[0]);
    } else {
        audio_dsp_magnitude(padded, spectrum, size, scratch);
    }
    audio_dsp_mfcc(spectrum, out, size, m->analysis_rate, m->mel_bands, m->feature_count, scratch);
}

i32 audio_matcher_update(AudioMfccMatcher* m, Allocator* scratch) {
    // Without new samples there is no new result; best, best_score and level keep their earlier
    // values.
    if (!m->pending || !m->ring || !scratch) {
        m->ready = 0;
        return 0;
    }
    m->pending = 0;
    // Measured on the raw ring, since the peak normalization inside the feature path would hide
    // the true loudness.
    m->level = audio_dsp_rms(m->ring, m->ring_len);
    f32* features = dsp_alloc(scratch, m->feature_count);
    audio_matcher_features(m, features, scratch);
    m->best = audio_match_templates(features, m->templates, m->template_count, m->feature_count, m->means,
                                    m->deviations, m->normalize, m->similarity, m->scores);
    m->best_score = m->best >= 0 ? m->scores[m->best] : 0.0f;
    m->ready = 1;
    return 1;
}

// Clears only ready, so a second call returns the same values until another update analyses new
// samples.
AudioMatch audio_matcher_take(AudioMfccMatcher* m) {
    m->ready = 0;
    return AudioMatch{m->best, m->best_score, m->level};
}

f32 audio_matcher_level(const AudioMfccMatcher* m) {
    return m->level;
}
