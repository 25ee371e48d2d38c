// The log-mel front end: window loading and sliding, the per-frame transform, budgeted ticks.
#include "lib/nn/nn_mel.h"

#include <math.h>
#include <string.h>

#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// 2 pi / 400 in single precision: every table entry is taken at i times this angle.
static const f32 NN_MEL_ANGLE = 0.015707964f;
static const u32 NN_MEL_PADDED = NN_MEL_SAMPLES + 2 * NN_MEL_PAD;
static const u32 NN_MEL_FFT_N = NN_MEL_WINDOW / 2;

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

// Forward complex DFT of n values read `stride` apart (n = 200, halved down to the direct
// 25-point transform); the table index of twiddle step k at size n is k * 400 / n.
static void nn_mel_fft(const NnMel* mel, const f32* in, u32 stride, u32 n, f32* out) {
    const f32* ct = mel->cos_table;
    const f32* st = mel->sin_table;
    if (n == 1) {
        out[0] = in[0];
        out[1] = in[1];
        return;
    }
    u32 step = NN_MEL_WINDOW / n;
    if (n & 1) {
        for (u32 i = 0; i < n; i++) {
            f32 re = 0.0f, im = 0.0f;
            for (u32 j = 0; j < n; j++) {
                u32 t = (i * j % n) * step;
                f32 xr = in[2 * j * stride], xi = in[2 * j * stride + 1];
                re += xr * ct[t] - xi * st[t];
                im += xr * st[t] + xi * ct[t];
            }
            out[2 * i] = re;
            out[2 * i + 1] = im;
        }
        return;
    }
    u32 half = n / 2;
    nn_mel_fft(mel, in, stride * 2, half, out);
    nn_mel_fft(mel, in + 2 * stride, stride * 2, half, out + 2 * half);
    for (u32 k = 0; k < half; k++) {
        f32 wr = ct[k * step], wi = st[k * step];
        f32* e = out + 2 * k;
        f32* o = out + 2 * (k + half);
        f32 tr = wr * o[0] - wi * o[1], ti = wr * o[1] + wi * o[0];
        f32 er = e[0], ei = e[1];
        e[0] = er + tr;
        e[1] = ei + ti;
        o[0] = er - tr;
        o[1] = ei - ti;
    }
}

static void nn_mel_frame(NnMel* mel, u32 f, u32 lane) {
    f32* frame = mel->frame_buf + (u64)lane * NN_MEL_WINDOW;
    f32* power = mel->power + (u64)lane * NN_MEL_BINS;
    f32* z = mel->fft_in + (u64)lane * 800;
    f32* spec = mel->fft_out + (u64)lane * 3200;
    const f32* src = mel->audio + (u64)f * NN_MEL_HOP;
    for (u32 k = 0; k < NN_MEL_WINDOW; k++) frame[k] = src[k] * mel->window[k];
    // 400 reals as 200 complex values: z[m] = frame[2m] + i frame[2m + 1].
    memcpy(z, frame, NN_MEL_WINDOW * 4);
    nn_mel_fft(mel, z, 1, NN_MEL_FFT_N, spec);
    for (u32 k = 0; k < NN_MEL_BINS; k++) {
        const f32* a = spec + 2 * (k % NN_MEL_FFT_N);
        const f32* b = spec + 2 * ((NN_MEL_FFT_N - k) % NN_MEL_FFT_N);
        f32 c = mel->cos_table[k], s = mel->sin_table[k];
        f32 sum_r = a[0] + b[0], diff_r = a[0] - b[0], sum_i = a[1] + b[1], diff_i = a[1] - b[1];
        f32 re = sum_r + c * sum_i + s * diff_r;
        f32 im = diff_i + s * sum_i - c * diff_r;
        power[k] = (re * re + im * im) * 0.25f;
    }
    for (u32 m = 0; m < NN_MEL_CHANNELS; m++) {
        const f32* w = mel->filters + (u64)m * NN_MEL_BINS;
        f32 acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        u32 k = mel->span_begin[m], end = mel->span_end[m];
        for (; k + 4 <= end; k += 4)
            for (u32 l = 0; l < 4; l++) acc[l] += w[k + l] * power[k + l];
        f32 e = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        for (; k < end; k++) e += w[k] * power[k];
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
