// The log-mel front end: window loading and sliding, the per-frame transform, budgeted ticks.
#include "lib/nn/nn_mel.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_cpu_level.h"

// 2 pi / 400 in single precision: every table entry is taken at i times this angle.
static const f32 NN_MEL_ANGLE = 0.015707964f;
static const u32 NN_MEL_PADDED = NN_MEL_SAMPLES + 2 * NN_MEL_PAD;
static const u32 NN_MEL_FFT_N = NN_MEL_WINDOW / 2;

static void nn_mel_power_sse(const NnMel* mel, const f32* src, f32* frame, f32* re, f32* im, f32* power);
namespace qv_avx {
void nn_mel_power(const NnMel* mel, const f32* src, f32* frame, f32* re, f32* im, f32* power);
}

static void* nn_mel_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes, 16, 1);
}

NnMel* nn_mel_create(const f32* filters, Allocator* alloc) {
    QV_ASSERTF(filters && alloc, "nn_mel_create: filters and alloc are required");
    NnMel* mel = (NnMel*)nn_mel_alloc(alloc, sizeof(NnMel));
    mel->alloc = alloc;
    mel->filters = filters;
    ThreadContext* tc = tctx_current();
    mel->lanes = tc && tc->lanes ? tc->lanes : 1;
    mel->spectrum = os_cpu_level() >= OS_CPU_LEVEL_AVX ? qv_avx::nn_mel_power : nn_mel_power_sse;
    u64 lanes = mel->lanes;
    mel->audio = (f32*)nn_mel_alloc(alloc, (u64)NN_MEL_PADDED * 4);
    mel->frame_buf = (f32*)nn_mel_alloc(alloc, lanes * NN_MEL_WINDOW * 4);
    mel->power = (f32*)nn_mel_alloc(alloc, lanes * NN_MEL_BINS * 4);
    mel->fft_in = (f32*)nn_mel_alloc(alloc, lanes * 800 * 4);
    mel->fft_out = (f32*)nn_mel_alloc(alloc, lanes * 3200 * 4);
    mel->log_mel = (f32*)nn_mel_alloc(alloc, (u64)NN_MEL_CHANNELS * NN_MEL_FRAMES * 4);
    for (u32 i = 0; i < NN_MEL_WINDOW; i++) {
        f32 angle = (f32)i * NN_MEL_ANGLE;
        f32 c = cosf(angle);
        mel->window[i] = 0.5f - 0.5f * c;
        mel->cos_table[i] = c;
        mel->sin_table[i] = sinf(-angle);
    }
    // The combining twiddles of the 50-, 100- and 200-point steps: entries k * 400 / n of the tables.
    u32 at = 0;
    for (u32 n = 50; n <= NN_MEL_FFT_N; n *= 2)
        for (u32 k = 0; k < n / 2; k++, at++) {
            mel->twiddle_re[at] = mel->cos_table[k * (NN_MEL_WINDOW / n)];
            mel->twiddle_im[at] = mel->sin_table[k * (NN_MEL_WINDOW / n)];
        }
    return mel;
}

void nn_mel_destroy(NnMel* mel) {
    if (!mel) return;
    Allocator* a = mel->alloc;
    void* blocks[] = {mel->audio, mel->frame_buf, mel->power, mel->fft_in, mel->fft_out, mel->log_mel, mel};
    for (void* p : blocks) a->free(a->user, p);
}

// Reflects the signal about its first and last sample (neither repeated) into the padding.
static void nn_mel_write_padding(NnMel* mel) {
    f32* a = mel->audio;
    for (u32 k = 0; k < NN_MEL_PAD; k++) {
        a[k] = a[NN_MEL_PAD + NN_MEL_PAD - k];
        a[NN_MEL_PAD + NN_MEL_SAMPLES + k] = a[NN_MEL_PAD + NN_MEL_SAMPLES - 2 - k];
    }
}

// The filters are triangles: each channel's products run over its non-zero bins only.
static void nn_mel_find_spans(NnMel* mel) {
    for (u32 m = 0; m < NN_MEL_CHANNELS; m++) {
        const f32* row = mel->filters + (u64)m * NN_MEL_BINS;
        u32 begin = 0, end = NN_MEL_BINS;
        while (begin < end && row[begin] == 0.0f) begin++;
        while (end > begin && row[end - 1] == 0.0f) end--;
        mel->span_begin[m] = begin;
        mel->span_end[m] = end;
    }
}

static void nn_mel_start(NnMel* mel, f32* out, u32 begin1) {
    nn_mel_find_spans(mel);
    mel->out = out;
    mel->range_begin[0] = 0;
    mel->range_end[0] = begin1 == NN_MEL_FRAMES ? NN_MEL_FRAMES : 2;
    mel->range_begin[1] = begin1;
    mel->range_end[1] = NN_MEL_FRAMES;
    mel->range = 0;
    mel->frame = 0;
    mel->running = 1;
    mel->complete = 0;
}

u32 nn_mel_set_audio(NnMel* mel, const f32* samples, u32 count, f32* out) {
    if (!mel || !out || (!samples && count)) return 0;
    u32 n = count < NN_MEL_SAMPLES ? count : NN_MEL_SAMPLES;
    memset(mel->audio + NN_MEL_PAD, 0, (u64)NN_MEL_SAMPLES * 4);
    if (n) memcpy(mel->audio + NN_MEL_PAD, samples, (u64)n * 4);
    nn_mel_write_padding(mel);
    nn_mel_start(mel, out, NN_MEL_FRAMES);
    return 1;
}

u32 nn_mel_push(NnMel* mel, const f32* samples, u32 count, f32* out) {
    if (!mel || !samples || !out || count == 0 || count % NN_MEL_HOP || count >= NN_MEL_SAMPLES) return 0;
    if (!mel->complete) return 0;  // the frames the slide keeps were never all computed
    f32* window = mel->audio + NN_MEL_PAD;
    memmove(window, window + count, (u64)(NN_MEL_SAMPLES - count) * 4);
    memcpy(window + NN_MEL_SAMPLES - count, samples, (u64)count * 4);
    nn_mel_write_padding(mel);
    u32 c = count / NN_MEL_HOP;
    for (u32 m = 0; m < NN_MEL_CHANNELS; m++) {
        f32* row = mel->log_mel + (u64)m * NN_MEL_FRAMES;
        memmove(row, row + c, (u64)(NN_MEL_FRAMES - c) * 4);
    }
    // The two front frames reach into the reflected start; the new frames and the one before
    // them reached into the old end padding.
    u32 begin1 = NN_MEL_FRAMES - 1 - c;
    nn_mel_start(mel, out, begin1 > 2 ? begin1 : 2);
    return 1;
}

u32 nn_mel_frames_left(const NnMel* mel) {
    if (!mel || !mel->running) return 0;
    u32 left = 0;
    for (u32 r = mel->range; r < 2; r++) {
        u32 start = r == mel->range ? mel->frame : mel->range_begin[r];
        if (mel->range_end[r] > start) left += mel->range_end[r] - start;
    }
    return left;
}

// ---- one frame ----

// Eight lanes of f32: two SSE registers in the baseline build, one AVX register in the avx one.
// The helpers taking and giving them are always inlined, so the ABI note on passing them does not
// apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef f32 NnMelV8 __attribute__((vector_size(32)));

static inline __attribute__((always_inline)) NnMelV8 nn_mel_load(const f32* p) {
    NnMelV8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// The eight values of p in reverse order.
static inline __attribute__((always_inline)) NnMelV8 nn_mel_load_reversed(const f32* p) {
    NnMelV8 v = nn_mel_load(p);
    return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
}

static inline __attribute__((always_inline)) void nn_mel_store(f32* p, NnMelV8 v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// One butterfly of the combining steps on one value or eight (the same operations per value).
template <typename T>
static inline __attribute__((always_inline)) void nn_mel_butterfly(T& er, T& ei, T& odd_r, T& odd_i, T wr, T wi) {
    T tr = wr * odd_r - wi * odd_i, ti = wr * odd_i + wi * odd_r;
    T e_r = er, e_i = ei;
    er = e_r + tr;
    ei = e_i + ti;
    odd_r = e_r - tr;
    odd_i = e_i - ti;
}

// |X[k]|^2 of the 400-point real DFT from A = Z[k] and B = Z[200 - k], on one bin or eight.
template <typename T>
static inline __attribute__((always_inline)) T nn_mel_split_power(T ar, T ai, T br, T bi, T c, T s) {
    T sum_r = ar + br, diff_r = ar - br, sum_i = ai + bi, diff_i = ai - bi;
    T pr = sum_r + c * sum_i + s * diff_r;
    T pi = diff_i + s * sum_i - c * diff_r;
    return (pr * pr + pi * pi) * 0.25f;
}

// One frame's power spectrum. The windowed frame's 200 complex values z[m] = frame[2m] +
// i frame[2m + 1] go through the forward 200-point DFT as three radix-2 halvings down to eight
// 25-point direct DFTs: the halvings leave eight sequences z[s], z[s + 8], ... whose offsets s, in
// the order their transforms sit in the output, are 0, 4, 2, 6, 1, 5, 3, 7. They share every
// twiddle, so they are transformed side by side, one lane each (each lane doing exactly the
// operations of a transform on its own), then combined pairwise at 50, 100 and 200 points with
// real and imaginary parts kept apart; the split step gives the 201 bins.
static inline __attribute__((always_inline)) void nn_mel_power_body(const NnMel* mel, const f32* src, f32* frame,
                                                                    f32* re, f32* im, f32* power) {
    const f32* ct = mel->cos_table;
    const f32* st = mel->sin_table;
    const u32 leaf = 25, leaves = 8;
    static const u8 offset[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (u32 k = 0; k < NN_MEL_WINDOW; k += 8)
        nn_mel_store(frame + k, nn_mel_load(src + k) * nn_mel_load(mel->window + k));
    NnMelV8 xr[25], xi[25];
    for (u32 j = 0; j < leaf; j++)
        for (u32 l = 0; l < leaves; l++) {
            xr[j][l] = frame[2 * (offset[l] + leaves * j)];
            xi[j][l] = frame[2 * (offset[l] + leaves * j) + 1];
        }
    for (u32 i = 0; i < leaf; i++) {
        NnMelV8 sr = {}, si = {};
        u32 t = 0;  // i * j mod 25
        for (u32 j = 0; j < leaf; j++) {
            NnMelV8 c = (NnMelV8){} + ct[t * 16], s = (NnMelV8){} + st[t * 16];
            sr += xr[j] * c - xi[j] * s;
            si += xr[j] * s + xi[j] * c;
            t += i;
            if (t >= leaf) t -= leaf;
        }
        for (u32 l = 0; l < leaves; l++) {
            re[l * leaf + i] = sr[l];
            im[l * leaf + i] = si[l];
        }
    }
    const f32* twr = mel->twiddle_re;
    const f32* twi = mel->twiddle_im;
    for (u32 n = 2 * leaf; n <= NN_MEL_FFT_N; n *= 2) {
        u32 half = n / 2;
        for (u32 b = 0; b < NN_MEL_FFT_N; b += n) {
            f32* er = re + b;
            f32* ei = im + b;
            f32* odd_r = re + b + half;
            f32* odd_i = im + b + half;
            u32 k = 0;
            for (; k + 8 <= half; k += 8) {
                NnMelV8 a_r = nn_mel_load(er + k), a_i = nn_mel_load(ei + k);
                NnMelV8 o_r = nn_mel_load(odd_r + k), o_i = nn_mel_load(odd_i + k);
                nn_mel_butterfly(a_r, a_i, o_r, o_i, nn_mel_load(twr + k), nn_mel_load(twi + k));
                nn_mel_store(er + k, a_r);
                nn_mel_store(ei + k, a_i);
                nn_mel_store(odd_r + k, o_r);
                nn_mel_store(odd_i + k, o_i);
            }
            for (; k < half; k++) nn_mel_butterfly(er[k], ei[k], odd_r[k], odd_i[k], twr[k], twi[k]);
        }
        twr += half;
        twi += half;
    }
    // Bins 0 and 200 both pair Z[0] with itself; eight bins at a time read B backwards.
    power[0] = nn_mel_split_power(re[0], im[0], re[0], im[0], ct[0], st[0]);
    power[NN_MEL_FFT_N] = nn_mel_split_power(re[0], im[0], re[0], im[0], ct[NN_MEL_FFT_N], st[NN_MEL_FFT_N]);
    u32 k = 1;
    for (; k + 8 <= NN_MEL_FFT_N; k += 8) {
        u32 from = NN_MEL_FFT_N - k - 7;
        NnMelV8 br = nn_mel_load_reversed(re + from);
        NnMelV8 bi = nn_mel_load_reversed(im + from);
        nn_mel_store(power + k, nn_mel_split_power(nn_mel_load(re + k), nn_mel_load(im + k), br, bi,
                                                   nn_mel_load(ct + k), nn_mel_load(st + k)));
    }
    for (; k < NN_MEL_FFT_N; k++)
        power[k] = nn_mel_split_power(re[k], im[k], re[NN_MEL_FFT_N - k], im[NN_MEL_FFT_N - k], ct[k], st[k]);
}

static void nn_mel_power_sse(const NnMel* mel, const f32* src, f32* frame, f32* re, f32* im, f32* power) {
    nn_mel_power_body(mel, src, frame, re, im, power);
}

// The same operations eight lanes in one register; AVX without FMA rounds every lane as SSE
// does, so both builds give the same bits.
namespace qv_avx {
__attribute__((target("avx"))) void nn_mel_power(const NnMel* mel, const f32* src, f32* frame, f32* re, f32* im,
                                                 f32* power) {
    nn_mel_power_body(mel, src, frame, re, im, power);
}
}  // namespace qv_avx

static void nn_mel_frame(NnMel* mel, u32 f, u32 lane) {
    f32* power = mel->power + (u64)lane * NN_MEL_BINS;
    f32* spec = mel->fft_out + (u64)lane * 3200;
    mel->spectrum(mel, mel->audio + (u64)f * NN_MEL_HOP, mel->frame_buf + (u64)lane * NN_MEL_WINDOW, spec,
                  spec + NN_MEL_FFT_N, power);
    for (u32 m = 0; m < NN_MEL_CHANNELS; m++) {
        const f32* w = mel->filters + (u64)m * NN_MEL_BINS;
        f32 acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        u32 k = mel->span_begin[m], end = mel->span_end[m];
        for (; k + 4 <= end; k += 4)
            for (u32 l = 0; l < 4; l++) acc[l] += w[k + l] * power[k + l];
        f32 e = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        for (; k < end; k++) e += w[k] * power[k];
        // An energy past the f32 range (a sample far above full scale) logs as the largest finite
        // one: an infinity here would become the window's maximum and every output infinite.
        if (e > FLT_MAX) e = FLT_MAX;
        mel->log_mel[(u64)m * NN_MEL_FRAMES + f] = e >= 1e-10f ? log10f(e) : -10.0f;
    }
}

static void nn_mel_finish(NnMel* mel) {
    u64 count = (u64)NN_MEL_CHANNELS * NN_MEL_FRAMES;
    const f32* x = mel->log_mel;
    f32 top[4] = {x[0], x[0], x[0], x[0]};
    for (u64 i = 0; i < count; i += 4)
        for (u32 l = 0; l < 4; l++) top[l] = x[i + l] > top[l] ? x[i + l] : top[l];
    f32 m = top[0];
    for (u32 l = 1; l < 4; l++) m = top[l] > m ? top[l] : m;
    f32 floor = m - 8.0f;
    for (u64 i = 0; i < count; i++) mel->out[i] = ((x[i] > floor ? x[i] : floor) + 4.0f) / 4.0f;
    mel->running = 0;
    mel->complete = 1;
}

// ---- ticks ----

// Walks the ranges as far as the budget goes, calling slice(first, n) for each run of frames;
// returns the cursor in *range and *frame.
template <typename Slice>
static void nn_mel_walk(const NnMel* mel, u32 budget, u32* range, u32* frame, Slice slice) {
    while (*range < 2 && budget) {
        u32 end = mel->range_end[*range];
        if (*frame < end) {
            u32 n = end - *frame < budget ? end - *frame : budget;
            slice(*frame, n);
            *frame += n;
            budget -= n;
        } else if (++*range < 2) {
            *frame = mel->range_begin[*range];
        }
    }
}

u32 nn_mel_tick(NnMel* mel, u32 max_frames) {
    if (!mel || !mel->running) return 2;
    QV_ASSERTF(max_frames != 0, "nn_mel_tick: max_frames of 0 never advances");
    u32 range = mel->range, frame = mel->frame;
    nn_mel_walk(mel, max_frames, &range, &frame, [&](u32 first, u32 n) {
        for (u32 f = first; f < first + n; f++) nn_mel_frame(mel, f, 0);
    });
    mel->range = range;
    mel->frame = frame;
    // A budget that ends exactly on the last frame leaves the range step for the next call.
    if (range < 2) return 0;
    nn_mel_finish(mel);
    return 1;
}

u32 nn_mel_tick_spmd(NnMel* mel, u32 max_frames) {
    ThreadContext* tc = tctx_current();
    u32 lanes = tc && tc->lanes ? tc->lanes : 1;
    if (lanes < 2) return nn_mel_tick(mel, max_frames);
    if (!mel || !mel->running) return 2;
    QV_ASSERTF(max_frames != 0, "nn_mel_tick_spmd: max_frames of 0 never advances");
    // Each lane has scratch of its own: a group wider than the state was made for would write
    // past the last lane's rows.
    QV_ASSERTF(lanes <= mel->lanes, "nn_mel_tick_spmd: % lanes entered a state made for %", lanes, mel->lanes);
    u32 lane = tc->lane;
    LANE_SYNC();
    u32 range = mel->range, frame = mel->frame;
    nn_mel_walk(mel, max_frames, &range, &frame, [&](u32 first, u32 n) {
        u64 r = range_split(lane, lanes, n);
        for (u32 f = first + range_begin(r); f < first + range_end(r); f++) nn_mel_frame(mel, f, lane);
    });
    LANE_SYNC();
    if (lane == 0) {
        mel->range = range;
        mel->frame = frame;
        if (range >= 2) nn_mel_finish(mel);
    }
    LANE_SYNC();
    return mel->running ? 0 : 1;
}
