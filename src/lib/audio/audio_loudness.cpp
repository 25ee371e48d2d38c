// Loudness (BS.1770 meter with true peak), the gain to a target, the automatic gain control and the
// windowed-sinc sample-rate converter.
#include "lib/audio/audio_loudness.h"

#include <float.h>
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "lib/audio/audio.h"
#include "os/os_log.h"

static const f64 k_pi = 3.14159265358979323846;

// ---- Sample-rate converter ----

f32 audio_resampler_kernel(f32 d, f32 cutoff) {
    f32 a = fabsf(d);
    if (a > 16.0f) return 0.0f;
    f32 fc = cutoff;
    f32 x = 2.0f * (f32)k_pi * fc * d;
    f32 sinc = fabsf(x) < 1e-6f ? 2.0f * fc : 2.0f * fc * sinf(x) / x;
    f32 w = 0.42f + 0.5f * cosf((f32)k_pi * d / 16.0f) + 0.08f * cosf(2.0f * (f32)k_pi * d / 16.0f);
    return sinc * w;
}

void audio_resampler_init(AudioResampler* r, f32 in_rate, f32 out_rate, Allocator* allocator) {
    memset(r, 0, sizeof *r);
    r->in_rate = in_rate;
    r->out_rate = out_rate;
    // Without two positive finite rates there is no ratio: the record keeps no history, which
    // makes it give nothing (a rate of 0 would step by 0 or by infinity).
    if (!(in_rate > 0.0f && out_rate > 0.0f && isfinite(in_rate) && isfinite(out_rate))) return;
    r->step = ceil((f64)in_rate / out_rate * 4294967296.0) / 4294967296.0;
    f32 ratio = out_rate / in_rate;
    r->cutoff = 0.5f * (ratio < 1.0f ? ratio : 1.0f);
    r->half_width = AUDIO_RESAMPLER_HALF_WIDTH;
    r->capacity = AUDIO_RESAMPLER_CAPACITY;
    r->history = (f32*)allocator->alloc(allocator->user, AUDIO_RESAMPLER_CAPACITY * sizeof(f32), 16, 1);
    r->passthrough = in_rate == out_rate;
    const u32 P = AUDIO_RESAMPLER_PHASES;
    r->table = (f32*)allocator->alloc(allocator->user, (u64)(P + 1) * 64 * sizeof(f32), 16, 1);
    r->table_sums = (f32*)allocator->alloc(allocator->user, (u64)(P + 1) * sizeof(f32), 16, 1);
    for (u32 p = 0; p <= P; p++) {
        f64 sum = 0.0;
        for (u32 j = 0; j < 32; j++) {
            f32 w = audio_resampler_kernel((f32)((f64)j - 15.0 - (f64)p / P), r->cutoff);
            r->table[p * 64 + j] = w;
            sum += w;
        }
        r->table_sums[p] = (f32)sum;
    }
    for (u32 p = 0; p < P; p++)
        for (u32 j = 0; j < 32; j++) r->table[p * 64 + 32 + j] = r->table[(p + 1) * 64 + j] - r->table[p * 64 + j];
    audio_resampler_reset(r);
}

void audio_resampler_reset(AudioResampler* r) {
    if (r->history) memset(r->history, 0, AUDIO_RESAMPLER_CAPACITY * sizeof(f32));
    r->count = 0;
    r->position = AUDIO_RESAMPLER_HALF_WIDTH;
}

i32 audio_resampler_max_output(const AudioResampler* r, i32 n) {
    if (!r->history) return 0;
    if (n < 0) n = 0;
    if (r->passthrough) return n;
    return (i32)(((f64)r->count + n) / r->step) + 2;
}

// One output at the read position: the 32 samples around it weighed by the kernel, whose weights
// are row + t * difference of the tabulated phase below the position. The sum of the weights is
// linear in t as well, so the normalisation needs no second pass.
static f32 resampler_tap(const AudioResampler* r, f64 position, u32 i) {
    const u32 P = AUDIO_RESAMPLER_PHASES;
    f32 fp = (f32)((position - i) * P);
    u32 p = (u32)fp;
    if (p >= P) p = P - 1;
    f32 t = fp - (f32)p;
    const f32* row = r->table + p * 64;
    f32 wsum = r->table_sums[p] + t * (r->table_sums[p + 1] - r->table_sums[p]);
    const f32* x = r->history + (i64)i - 15;
    f32 sum;
    if (i >= 15) {
        __m128 base = _mm_setzero_ps(), slope = _mm_setzero_ps();
        for (u32 j = 0; j < 32; j += 4) {
            __m128 v = _mm_loadu_ps(x + j);
            base = _mm_add_ps(base, _mm_mul_ps(_mm_load_ps(row + j), v));
            slope = _mm_add_ps(slope, _mm_mul_ps(_mm_load_ps(row + 32 + j), v));
        }
        __m128 both = _mm_add_ps(base, _mm_mul_ps(slope, _mm_set1_ps(t)));
        both = _mm_hadd_ps(both, both);
        both = _mm_hadd_ps(both, both);
        sum = _mm_cvtss_f32(both);
    } else {  // samples below index 0 are skipped, and so are their weights
        sum = 0.0f;
        for (u32 j = 15 - i; j < 32; j++) sum += (row[j] + t * row[32 + j]) * x[j];
        for (u32 j = 0; j < 15 - i; j++) wsum -= row[j] + t * row[32 + j];
    }
    return fabsf(wsum) <= 1e-6f ? 0.0f : sum / wsum;
}

i32 audio_resample(AudioResampler* r, const f32* input, i32 n, f32* output, i32 capacity) {
    if (n < 0 || (n > 0 && !input) || !r->history) return 0;
    if (capacity < 0 || !output) capacity = 0;
    if (r->passthrough) {
        i32 m = n < capacity ? n : capacity;
        if (m > 0) memcpy(output, input, (u64)m * sizeof(f32));
        return m;
    }
    const u32 cap = r->capacity;
    i32 written = 0;
    u32 done = 0;
    do {
        // A piece that fits beside the history; when the history is nearly full (output had no
        // room), the next piece pushes out the oldest samples, as much as the history holds.
        u32 left = (u32)n - done, room = cap - r->count;
        u32 chunk = left <= room ? left : (room >= 1024 ? room : (left < cap ? left : cap));
        if (r->count + chunk > cap) {
            u32 drop = r->count + chunk - cap;
            memmove(r->history, r->history + drop, (u64)(r->count - drop) * sizeof(f32));
            r->count -= drop;
            r->position -= drop;
            if (r->position < AUDIO_RESAMPLER_HALF_WIDTH) r->position = AUDIO_RESAMPLER_HALF_WIDTH;
        }
        if (chunk) memcpy(r->history + r->count, input + done, (u64)chunk * sizeof(f32));
        r->count += chunk;
        done += chunk;
        // In f64 throughout: in f32 it would lose bits as it climbs through a long piece, and pieces
        // of other sizes would read elsewhere.
        f64 position = r->position;
        // The position is compared before it becomes an index: a huge step carries it past
        // what any integer holds.
        while (written < capacity) {
            f64 at = floor(position);
            if (at + AUDIO_RESAMPLER_HALF_WIDTH >= (f64)r->count) break;
            output[written++] = resampler_tap(r, position, (u32)at);
            position += r->step;
        }
        // Keep 16 samples behind the read position. A step over 33 can carry the position past
        // the whole history: then all of it goes.
        f64 behind = floor(position) - AUDIO_RESAMPLER_HALF_WIDTH;
        if (behind > 0.0) {
            u32 k = behind >= (f64)r->count ? r->count : (u32)behind;
            memmove(r->history, r->history + k, (u64)(r->count - k) * sizeof(f32));
            r->count -= k;
            position -= (f64)k;
        }
        r->position = position;
    } while (done < (u32)n);
    return written;
}

// ---- Loudness meter ----

static void* loudness_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes, 16, 1);
}

static f64 bessel_i0(f64 x) {
    f64 sum = 1.0, term = 1.0, q = x * x / 4.0;
    for (u32 k = 1; k < 64; k++) {
        term *= q / ((f64)k * k);
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

// The weight of channel c in the layout a count of channels stands for, in WAVE order (see the
// header): 1.41 for surrounds beside the listener (60 to 120 degrees off the front), 0 for LFE and
// 1 for the rest, rear surrounds and the back centre among them.
static f64 loudness_channel_weight(u32 channels, u32 c) {
    static const f64 layouts[8][8] = {
        {1.0},
        {1.0, 1.0},
        {1.0, 1.0, 1.0},
        {1.0, 1.0, 1.41, 1.41},
        {1.0, 1.0, 1.0, 1.41, 1.41},
        {1.0, 1.0, 1.0, 0.0, 1.41, 1.41},
        {1.0, 1.0, 1.0, 0.0, 1.0, 1.41, 1.41},
        {1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.41, 1.41},
    };
    return channels <= 8 ? layouts[channels - 1][c] : 1.0;
}

// The K-weighting's high shelf is centred here. At rates up to twice it the shelf lies past the
// Nyquist frequency: the filter made for it has its poles outside the unit circle and the sums run
// away (a tone at 3 kHz read thousands of LUFS before overflowing).
static const f64 k_shelf_hz = 1681.974450955533;

u32 audio_loudness(AudioLoudness* m, u32 channels, u32 sample_rate, Allocator* allocator) {
    memset(m, 0, sizeof *m);
    if (channels == 0 || (f64)sample_rate <= 2.0 * k_shelf_hz) {
        QV_LOG_ERROR("lib", "audio_loudness: % channels at % Hz cannot be measured", channels, sample_rate);
        return 0;
    }
    m->channels = channels;
    m->sample_rate = sample_rate;
    m->block_frames = (u32)(((u64)sample_rate + 5) / 10);  // in 64 bits: the top rates would wrap to 0
    f64 fs = sample_rate;
    {
        f64 K = tan(k_pi * k_shelf_hz / fs), Vh = pow(10.0, 3.999843853973347 / 20.0);
        f64 Vb = pow(Vh, 0.4996667741545416), Q = 0.7071752369554196;
        f64 a0 = 1.0 + K / Q + K * K;
        m->pre[0] = (Vh + Vb * K / Q + K * K) / a0;
        m->pre[1] = 2.0 * (K * K - Vh) / a0;
        m->pre[2] = (Vh - Vb * K / Q + K * K) / a0;
        m->pre[3] = 1.0;
        m->pre[4] = 2.0 * (K * K - 1.0) / a0;
        m->pre[5] = (1.0 - K / Q + K * K) / a0;
    }
    {
        f64 K = tan(k_pi * 38.13547087602444 / fs), Q = 0.5003270373238773;
        f64 a0 = 1.0 + K / Q + K * K;
        m->rlb[0] = 1.0;
        m->rlb[1] = -2.0;
        m->rlb[2] = 1.0;
        m->rlb[3] = 1.0;
        m->rlb[4] = 2.0 * (K * K - 1.0) / a0;
        m->rlb[5] = (1.0 - K / Q + K * K) / a0;
    }
    u32 L = sample_rate < 96000 ? 8 : (sample_rate < 192000 ? 4 : 2);
    m->oversample = L;
    m->allocator = allocator;
    m->state = (f64*)loudness_alloc(allocator, (u64)channels * 4 * sizeof(f64));
    m->energy = (f64*)loudness_alloc(allocator, (u64)channels * sizeof(f64));
    m->weights = (f64*)loudness_alloc(allocator, (u64)channels * sizeof(f64));
    m->taps = (f32*)loudness_alloc(allocator, (u64)L * 32 * sizeof(f32));
    m->rings = (f32*)loudness_alloc(allocator, (u64)channels * 64 * sizeof(f32));
    for (u32 c = 0; c < channels; c++) m->weights[c] = loudness_channel_weight(channels, c);
    u32 N = 32 * L;
    f64 centre = (N - 1) / 2.0, i0_beta = bessel_i0(9.0);
    for (u32 n = 0; n < N; n++) {
        f64 d = n - centre;
        f64 arg = k_pi * d / L;
        f64 sinc = fabs(arg) <= 1e-9 ? 1.0 : sin(arg) * L / (k_pi * d);
        f64 t = 2.0 * d / (N - 1);
        f64 w = bessel_i0(9.0 * sqrt(fmax(0.0, 1.0 - t * t))) / i0_beta;
        m->taps[(n % L) * 32 + n / L] = (f32)(sinc * w);
    }
    return 1;
}

static u32 loudness_grow_blocks(AudioLoudness* m) {
    u32 cap = m->block_capacity ? m->block_capacity * 2 : 1024;
    Allocator* a = m->allocator;
    f64* blocks = (f64*)a->alloc(a->user, (u64)cap * sizeof(f64), 16, 0);
    if (!blocks) return 0;
    if (m->blocks) {
        memcpy(blocks, m->blocks, (u64)m->block_count * sizeof(f64));
        a->free(a->user, m->blocks);
    }
    m->blocks = blocks;
    m->block_capacity = cap;
    return 1;
}

// The largest |dot(phase taps, last 32 samples)| over the L phases: eight taps at a time across
// four phases, so each load of the samples serves every phase.
static f32 loudness_true_peak_of(const f32* taps, u32 L, const f32* x) {
    f32 peak = 0.0f;
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (u32 p = 0; p < L; p += 4) {
        u32 phases = L - p < 4 ? L - p : 4;
        __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        for (u32 k = 0; k < 32; k += 4) {
            __m128 v = _mm_loadu_ps(x + k);
            for (u32 q = 0; q < phases; q++)
                acc[q] = _mm_add_ps(acc[q], _mm_mul_ps(_mm_loadu_ps(taps + (p + q) * 32 + k), v));
        }
        __m128 sums = _mm_hadd_ps(_mm_hadd_ps(acc[0], acc[1]), _mm_hadd_ps(acc[2], acc[3]));
        sums = _mm_andnot_ps(sign, sums);
        f32 s[4];
        _mm_storeu_ps(s, sums);
        for (u32 q = 0; q < phases; q++)
            if (s[q] > peak) peak = s[q];
    }
    return peak;
}

// One channel's sample through both K-weighting stages (transposed direct form II).
static inline f64 loudness_k_weight(const f64* pre, const f64* rlb, f64* s, f64 x) {
    f64 y = pre[0] * x + s[0];
    s[0] = pre[1] * x - pre[4] * y + s[1];
    s[1] = pre[2] * x - pre[5] * y;
    f64 z = rlb[0] * y + s[2];
    s[2] = rlb[1] * y - rlb[4] * z + s[3];
    s[3] = rlb[2] * y - rlb[5] * z;
    return z;
}

u32 audio_loudness_add(AudioLoudness* m, const f32* samples, u32 frames) {
    if (!m->allocator || !samples || frames == 0) return frames == 0;
    const u32 C = m->channels;
    u64 bad = audio_first_non_finite(samples, (u64)frames * C);
    if (bad < (u64)frames * C) {
        QV_LOG_ERROR("lib", "audio_loudness_add: sample % of % is not finite; the block is refused", bad,
                     (u64)frames * C);
        return 0;
    }
    for (u32 f = 0; f < frames; f++) {
        m->ring_pos = m->ring_pos == 0 ? 31 : m->ring_pos - 1;
        const f32* frame = samples + (u64)f * C;
        for (u32 c = 0; c < C; c++) {
            f32 x = frame[c];
            f64 y = loudness_k_weight(m->pre, m->rlb, m->state + 4 * c, x);
            m->energy[c] += y * y;
            f32* ring = m->rings + 64 * c;
            ring[m->ring_pos] = x;
            ring[m->ring_pos + 32] = x;
            f32 tp = loudness_true_peak_of(m->taps, m->oversample, ring + m->ring_pos);
            if (tp > m->true_peak) m->true_peak = tp;
            if (fabsf(x) > m->sample_peak) m->sample_peak = fabsf(x);
        }
        if (++m->block_pos < m->block_frames) continue;
        f64 power = 0.0;
        for (u32 c = 0; c < C; c++) {
            power += m->weights[c] * m->energy[c] / m->block_frames;
            m->energy[c] = 0.0;
        }
        m->block_pos = 0;
        if (m->subblock_count >= 3) {
            if (m->block_count == m->block_capacity && !loudness_grow_blocks(m)) {
                QV_LOG_ERROR("lib", "audio_loudness_add: out of memory for % gating blocks", m->block_count + 1);
            } else {
                m->blocks[m->block_count++] = (m->subblocks[0] + m->subblocks[1] + m->subblocks[2] + power) / 4.0;
            }
        }
        m->subblocks[0] = m->subblocks[1];
        m->subblocks[1] = m->subblocks[2];
        m->subblocks[2] = power;
        m->subblock_count++;
    }
    return 1;
}

AudioLoudnessResult audio_loudness_result(const AudioLoudness* m) {
    AudioLoudnessResult r = {};
    const f64 abs_gate = 1.1724653045822981e-7;
    f64 sum = 0.0;
    u32 n = 0;
    for (u32 i = 0; i < m->block_count; i++)
        if (m->blocks[i] > abs_gate) {
            sum += m->blocks[i];
            n++;
        }
    if (n > 0) {
        f64 rel_gate = sum / n * 0.1, gated = 0.0;
        u32 g = 0;
        for (u32 i = 0; i < m->block_count; i++)
            if (m->blocks[i] > abs_gate && m->blocks[i] > rel_gate) {
                gated += m->blocks[i];
                g++;
            }
        if (g > 0) {
            r.valid = 1;
            r.integrated = 10.0 * log10(gated / g) - 0.691;
            r.gated_count = g;
        }
    }
    f32 peak = m->true_peak > m->sample_peak ? m->true_peak : m->sample_peak;
    r.true_peak_db = audio_amp_to_db(peak);
    r.sample_peak_db = audio_amp_to_db(m->sample_peak);
    r.block_count = m->block_count;
    return r;
}

f64 audio_loudness_gain_db(const AudioLoudnessResult* r, f64 target_lufs, f64 ceiling_dbtp) {
    f64 to_target = r->valid ? target_lufs - r->integrated : 0.0;
    f64 headroom = ceiling_dbtp - r->true_peak_db;
    return headroom < to_target ? headroom : to_target;
}

void audio_loudness_release(AudioLoudness* m) {
    Allocator* a = m->allocator;
    if (!a) return;
    void* arrays[] = {m->state, m->energy, m->weights, m->blocks, m->taps, m->rings};
    for (void* p : arrays)
        if (p) a->free(a->user, p);
    memset(m, 0, sizeof *m);
}

f64 audio_amp_to_db(f64 x) {
    return x > 0.0 ? 20.0 * log10(x) : -200.0;
}

f64 audio_power_to_lufs(f64 p) {
    return 10.0 * log10(p) - 0.691;
}

// ---- Automatic gain control ----

u32 audio_agc_process(AudioAgc* agc, f32* samples, i32 count) {
    if (count <= 0) return 1;
    const f32 fields[] = {agc->sample_rate, agc->target, agc->max_gain, agc->gain, agc->level};
    for (f32 v : fields)
        if (!isfinite(v) || v < 0.0f) {
            QV_LOG_ERROR("lib", "audio_agc_process: the gain state holds % (rate %, target %, max %, gain %, level %)",
                         v, agc->sample_rate, agc->target, agc->max_gain, agc->gain, agc->level);
            return 0;
        }
    if (agc->sample_rate <= 0.0f || !samples) {
        QV_LOG_ERROR("lib", "audio_agc_process: no samples or a rate of %", agc->sample_rate);
        return 0;
    }
    u64 bad = audio_first_non_finite(samples, (u64)count);
    if (bad < (u64)count) {
        QV_LOG_ERROR("lib", "audio_agc_process: sample % of % is not finite; the block is refused", bad, count);
        return 0;
    }
    f64 sq = 0.0;
    f32 in_peak = 0.0f;
    for (i32 i = 0; i < count; i++) {
        sq += (f64)samples[i] * samples[i];
        if (fabsf(samples[i]) > in_peak) in_peak = fabsf(samples[i]);
    }
    f32 rms = (f32)sqrt(sq / count);
    f32 dt = (f32)count / agc->sample_rate;
    if (rms > 0.003f) {
        f32 a = expf(-5.0f * dt);
        agc->level = a * agc->level + (1.0f - a) * rms;
    }
    f32 g = agc->target / (agc->level > 1e-5f ? agc->level : 1e-5f);
    f32 rise = agc->gain * expf(1.38156f * dt), fall = agc->gain * expf(-4.6052f * dt);
    if (g > rise) g = rise;
    if (g < fall) g = fall;
    if (g > agc->max_gain) g = agc->max_gain;
    if (g < 0.05f) g = 0.05f;
    agc->gain = g;
    // Samples near the float maximum times a gain above 1 would overflow: gain and limiter are then
    // applied as one factor in doubles, which hold every product of two floats.
    if ((f64)in_peak * g > (f64)FLT_MAX) {
        f64 s = 0.97 / ((f64)in_peak * g);
        for (i32 i = 0; i < count; i++) samples[i] = (f32)((f64)samples[i] * g * s);
        agc->gain = (f32)(g * s);
        return 1;
    }
    f32 peak = 0.0f;
    for (i32 i = 0; i < count; i++) {
        samples[i] *= g;
        if (fabsf(samples[i]) > peak) peak = fabsf(samples[i]);
    }
    if (peak > 0.97f) {
        f32 s = 0.97f / peak;
        for (i32 i = 0; i < count; i++) samples[i] *= s;
        agc->gain *= s;
    }
    return 1;
}
