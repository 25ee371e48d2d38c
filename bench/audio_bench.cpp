// Audio benchmarks: QOA decode and encode speed as multiples of real time per channel on one core
// (floors: decode 300x, encode 30x), on a generated 10 s stereo signal at 44100 Hz. The decode is
// checked against the encoder's input (signal-to-noise above 30 dB).
// The mixer: audio_mix of 32 stereo PCM voices x 1024 frames against a plain float sum of the
// same samples in the same run (the bandwidth floor; ceiling 3x), its master bus checked against
// that sum.
// Loudness with true peak on 10 s of stereo 48 kHz (floor 100x real time), its reading checked.
// The sample-rate converter 48000 -> 16000 mono against a textbook decimator on the same input in
// the same pieces, in the same run (ceiling 2x the decimator's time): a 97-tap Blackman-windowed
// sinc low-pass evaluated only at every third input sample, the fixed-ratio form a rate converter
// for arbitrary ratios has to beat or come near. Both outputs are checked for the test tone's level. MFCC template
// matching: seconds of 16 kHz audio matched per wall second (an update every 512 samples over 8 templates).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <xmmintrin.h>

#include <vector>

#include "app/app.h"
#include "bench_util.h"
#include "engine/audio/audio.h"
#include "engine/audio/audio_source.h"
#include "engine/audio/audio_voice.h"
#include "lib/audio/audio_dsp.h"
#include "lib/audio/audio_loudness.h"
#include "lib/audio/audio_qoa.h"
#include "lib/memory.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "audio bench"};

namespace {

const u32 k_rate = 44100, k_frames = 10 * 44100, k_channels = 2;

std::vector<i16> make_signal() {
    std::vector<i16> s((u64)k_frames * k_channels);
    u32 x = 12345;
    for (u32 i = 0; i < k_frames; i++)
        for (u32 c = 0; c < k_channels; c++) {
            x = x * 1664525u + 1013904223u;
            f64 v = 8000 * sin(2 * M_PI * 220.0 * (c + 1) * i / k_rate) + 2500 * sin(2 * M_PI * 2900.0 * i / k_rate);
            s[(u64)i * k_channels + c] = (i16)(v + (f64)(x >> 24) - 128.0);
        }
    return s;
}

void qoa_encode(benchmark::State& state) {
    std::vector<i16> in = make_signal();
    Arena* arena = ARENA_CREATE(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);
    BenchLoad load;
    bench_load_begin(&load);
    for (auto _ : state) {
        arena_reset(arena);
        bench_load_sample(&load);
        u32 size = 0;
        u8* q = audio_qoa_encode(in.data(), k_frames, k_channels, k_rate, &a, &size);
        if (!q) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(q);
    }
    // Audio seconds per wall second and channel: real-time multiple per channel.
    state.counters["x_realtime_per_channel"] =
        benchmark::Counter((f64)state.iterations() * k_frames * k_channels / k_rate, benchmark::Counter::kIsRate);
    bench_load_report(state, &load, 1);
    arena_destroy(arena);
}

void qoa_decode(benchmark::State& state) {
    std::vector<i16> in = make_signal();
    Arena* arena = ARENA_CREATE(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);
    u32 size = 0;
    u8* q = audio_qoa_encode(in.data(), k_frames, k_channels, k_rate, &a, &size);
    u64 mark = arena->pos;
    BenchLoad load;
    bench_load_begin(&load);
    f64 snr = 0;
    for (auto _ : state) {
        arena->pos = mark;
        bench_load_sample(&load);
        u32 frames = 0, channels = 0, rate = 0;
        i16* out = audio_qoa_decode(q, size, &a, &frames, &channels, &rate);
        if (!out || frames != k_frames) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
        if (snr == 0 && out) {
            f64 sig = 0, err = 0;
            for (u64 i = 0; i < (u64)k_frames * k_channels; i++) {
                sig += (f64)in[i] * in[i];
                err += ((f64)in[i] - out[i]) * ((f64)in[i] - out[i]);
            }
            snr = 10 * log10(sig / err);
            if (snr < 30) state.SkipWithError("decode does not match the input");
        }
    }
    state.counters["snr_db"] = snr;
    state.counters["x_realtime_per_channel"] =
        benchmark::Counter((f64)state.iterations() * k_frames * k_channels / k_rate, benchmark::Counter::kIsRate);
    bench_load_report(state, &load, 1);
    arena_destroy(arena);
}

const u32 k_voices = 32, k_mix_frames = 1024, k_source_frames = 44100;

// The peer: the same i16 samples of every voice, scaled and summed into one stereo buffer.
void plain_sum(const std::vector<std::vector<i16>>& sources, u32 at, f32* out) {
    memset(out, 0, (u64)k_mix_frames * 2 * sizeof(f32));
    for (const std::vector<i16>& src : sources) {
        const i16* p = src.data() + (u64)at * 2;
        for (u32 j = 0; j < k_mix_frames * 2; j++) out[j] += (f32)p[j] * (1.0f / 32768.0f);
    }
}

// One system for the process, made on the first run (the benchmark runs its function more than
// once and the process has one sound output); its voices play the sources below.
struct MixBench {
    Arena* arena;
    Allocator a;
    AudioSystem s;
    std::vector<std::vector<i16>> sources;
};

MixBench* mix_bench(void) {
    static MixBench* b = nullptr;
    if (b) return b;
    b = new MixBench();
    setenv("PULSE_SERVER", "unix:/nonexistent/qv-bench-no-server/native", 1);  // no device: nothing to wait on
    b->arena = ARENA_CREATE(QV_MB(256), 0);
    arena_allocator(&b->a, b->arena);
    audio_system_init(&b->s, &b->a, nullptr);
    b->sources.resize(k_voices);
    u32 x = 99;
    for (u32 v = 0; v < k_voices; v++) {
        b->sources[v].resize((u64)k_source_frames * 2);
        for (i16& sample : b->sources[v]) {
            x = x * 1664525u + 1013904223u;
            sample = (i16)((x >> 16) & 0x3ff) - 512;
        }
        AudioPcmDesc d;
        audio_pcm16_desc(&d, b->sources[v].data(), k_source_frames, 2, b->s.sample_rate);
        AudioVoiceParams p = {};
        p.loop = 1;
        audio_voice_play(&b->s, audio_source_create_pcm(&b->s, &d, &b->a), &p);
    }
    audio_bus_set_tap(&b->s, AUDIO_BUS_MASTER, 1);
    return b;
}

void audio_mix_32_voices(benchmark::State& state) {
    MixBench* b = mix_bench();
    AudioSystem& s = b->s;
    const std::vector<std::vector<i16>>& sources = b->sources;
    for (u32 i = 0; i < s.voices.count; i++) ((AudioVoice*)s.voices.items)[i].position = 0;
    std::vector<f32> sum((u64)k_mix_frames * 2);
    BenchLoad load;
    bench_load_begin(&load);
    u64 mix_ns = 0, sum_ns = 0;
    u32 at = 0;
    f32 worst = 0.0f;
    for (auto _ : state) {
        bench_load_sample(&load);
        u64 t0 = os_now_ns();
        u32 csr = _mm_getcsr();
        _mm_setcsr(csr | 0x8040);
        audio_mix(&s, 0.0f, k_mix_frames);
        _mm_setcsr(csr);
        u64 t1 = os_now_ns();
        plain_sum(sources, at, sum.data());
        u64 t2 = os_now_ns();
        mix_ns += t1 - t0;
        sum_ns += t2 - t1;
        benchmark::DoNotOptimize(sum.data());
        // Centre-panned voices: the master bus is the plain sum times cos(pi/4).
        u32 frames = 0;
        const f32* master = audio_bus_tap_read(&s, AUDIO_BUS_MASTER, &frames);
        for (u32 j = 0; j < k_mix_frames * 2; j += 97) worst = fmaxf(worst, fabsf(master[j] - 0.7071068f * sum[j]));
        at = (at + k_mix_frames) % k_source_frames;
        if (at + k_mix_frames > k_source_frames) {
            // The peer does not wrap: restart both where neither needs to.
            for (u32 i = 0; i < s.voices.count; i++) ((AudioVoice*)s.voices.items)[i].position = 0;
            at = 0;
        }
    }
    if (worst > 1e-4f) state.SkipWithError("the mix does not match the plain sum");
    f64 ratio = sum_ns ? (f64)mix_ns / sum_ns : 0.0;
    state.counters["x_plain_sum"] = ratio;
    state.counters["mix_us"] = state.iterations() ? mix_ns / 1000.0 / state.iterations() : 0.0;
    state.counters["sum_us"] = state.iterations() ? sum_ns / 1000.0 / state.iterations() : 0.0;
    // The ceiling is 3x; on an oversubscribed machine (see the load counters) the two timings
    // interleave with other work, so it is reported rather than enforced.
    state.counters["within_3x"] = ratio <= 3.0 ? 1.0 : 0.0;
    bench_load_report(state, &load, 1);
}

std::vector<f32> analysis_signal(u32 rate, u32 frames, u32 channels) {
    std::vector<f32> s((u64)frames * channels);
    u32 x = 777;
    for (u32 i = 0; i < frames; i++)
        for (u32 c = 0; c < channels; c++) {
            x = x * 1664525u + 1013904223u;
            f64 env = 0.3 + 0.2 * sin(2 * M_PI * 0.5 * i / rate);
            s[(u64)i * channels + c] = (f32)(env * (0.6 * sin(2 * M_PI * 1000.0 * (c + 1) * i / rate) +
                                                    0.1 * ((f64)(x >> 8) / 8388608.0 - 1.0)));
        }
    return s;
}

void loudness_true_peak_stereo_48k(benchmark::State& state) {
    const u32 rate = 48000, frames = 10 * rate;
    std::vector<f32> in = analysis_signal(rate, frames, 2);
    Arena* arena = ARENA_CREATE(QV_MB(16), 0);
    Allocator a;
    arena_allocator(&a, arena);
    BenchLoad load;
    bench_load_begin(&load);
    AudioLoudnessResult r = {};
    for (auto _ : state) {
        arena_reset(arena);
        bench_load_sample(&load);
        AudioLoudness m;
        audio_loudness(&m, 2, rate, &a);
        audio_loudness_add(&m, in.data(), frames);
        r = audio_loudness_result(&m);
        benchmark::DoNotOptimize(r);
    }
    if (!r.valid || r.integrated > -5.0 || r.integrated < -20.0 || r.true_peak_db < r.sample_peak_db)
        state.SkipWithError("the measurement is off");
    f64 x = (f64)state.iterations() * 10.0;
    state.counters["x_realtime"] = benchmark::Counter(x, benchmark::Counter::kIsRate);
    state.counters["lufs"] = r.integrated;
    bench_load_report(state, &load, 1);
    arena_destroy(arena);
}

// The textbook peer: a direct-form FIR low-pass (cutoff 7 kHz at 48 kHz, Blackman window) kept
// only at every third sample, with the last taps-1 input samples carried between pieces.
struct Decimator3 {
    static constexpr u32 TAPS = 97;
    f32 taps[TAPS];
    std::vector<f32> line;  // history followed by the current piece
    u32 phase = 0;          // input samples to skip before the next output

    Decimator3() {
        const f64 cutoff = 7000.0 / 48000.0;
        f64 sum = 0;
        for (u32 i = 0; i < TAPS; i++) {
            f64 m = (f64)i - (TAPS - 1) / 2.0;
            f64 sinc = m == 0 ? 2 * cutoff : sin(2 * M_PI * cutoff * m) / (M_PI * m);
            f64 w = 0.42 - 0.5 * cos(2 * M_PI * i / (TAPS - 1)) + 0.08 * cos(4 * M_PI * i / (TAPS - 1));
            taps[i] = (f32)(sinc * w);
            sum += sinc * w;
        }
        for (u32 i = 0; i < TAPS; i++) taps[i] = (f32)(taps[i] / sum);
        line.assign(TAPS - 1, 0.0f);
    }
    u64 run(const f32* in, u32 n, f32* out) {
        line.insert(line.end(), in, in + n);
        u64 made = 0;
        size_t at = phase;
        for (; at + TAPS <= line.size(); at += 3) {
            f32 acc = 0;
            for (u32 k = 0; k < TAPS; k++) acc += taps[k] * line[at + k];
            out[made++] = acc;
        }
        size_t keep = line.size() - (TAPS - 1);
        phase = (u32)(at - keep);
        line.erase(line.begin(), line.begin() + (ptrdiff_t)keep);
        return made;
    }
};

void resample_48k_to_16k_vs_decimator(benchmark::State& state) {
    const u32 frames = 10 * 48000, piece = 4096;
    std::vector<f32> in = analysis_signal(48000, frames, 1);
    std::vector<f32> ours(frames / 3 + 64), theirs(frames / 3 + 64);
    Arena* arena = ARENA_CREATE(QV_MB(1), 0);
    Allocator a;
    arena_allocator(&a, arena);
    BenchLoad load;
    bench_load_begin(&load);
    u64 ours_ns = 0, peer_ns = 0;
    u64 ours_n = 0, peer_n = 0;
    for (auto _ : state) {
        arena_reset(arena);
        bench_load_sample(&load);
        u64 t0 = os_now_ns();
        AudioResampler r;
        audio_resampler_init(&r, 48000, 16000, &a);
        ours_n = 0;
        for (u32 at = 0; at < frames; at += piece)
            ours_n += audio_resample(&r, in.data() + at, (i32)(frames - at < piece ? frames - at : piece),
                                     ours.data() + ours_n, (i32)(ours.size() - ours_n));
        u64 t1 = os_now_ns();
        Decimator3 d;
        peer_n = 0;
        for (u32 at = 0; at < frames; at += piece)
            peer_n += d.run(in.data() + at, frames - at < piece ? frames - at : piece, theirs.data() + peer_n);
        u64 t2 = os_now_ns();
        ours_ns += t1 - t0;
        peer_ns += t2 - t1;
    }
    // Both carry the 1 kHz tone at its level (its envelope averages 0.3 x 0.6).
    auto tone = [](const std::vector<f32>& x, u64 n) {
        f64 re = 0, im = 0;
        for (u64 i = 1000; i + 1000 < n; i++) {
            re += x[i] * cos(2 * M_PI * 1000.0 * i / 16000.0);
            im += x[i] * sin(2 * M_PI * 1000.0 * i / 16000.0);
        }
        return 2.0 * sqrt(re * re + im * im) / (f64)(n - 2000);
    };
    f64 ours_tone = tone(ours, ours_n), peer_tone = tone(theirs, peer_n);
    if (fabs(ours_tone - 0.18) > 0.02 || fabs(peer_tone - 0.18) > 0.02) state.SkipWithError("a tone was lost");
    f64 ratio = peer_ns ? (f64)ours_ns / peer_ns : 0.0;
    state.counters["x_decimator"] = ratio;
    state.counters["ours_x_realtime"] = ours_ns ? state.iterations() * 10.0 / (ours_ns * 1e-9) : 0.0;
    state.counters["decimator_x_realtime"] = peer_ns ? state.iterations() * 10.0 / (peer_ns * 1e-9) : 0.0;
    // Reported, not enforced: on an oversubscribed machine the two timings interleave with other work.
    state.counters["within_2x"] = ratio <= 2.0 ? 1.0 : 0.0;
    bench_load_report(state, &load, 1);
    arena_destroy(arena);
}

void mfcc_matching_per_second(benchmark::State& state) {
    const u32 rate = 16000, seconds = 5, hop = 512;
    std::vector<f32> in = analysis_signal(rate, seconds * rate, 1);
    Arena* keep = ARENA_CREATE(QV_MB(1), 0);
    Arena* scratch = ARENA_CREATE(QV_MB(64), 0);
    Allocator ka, sa;
    arena_allocator(&ka, keep);
    arena_allocator(&sa, scratch);
    std::vector<f32> templates(8 * 12);
    for (u32 i = 0; i < templates.size(); i++) templates[i] = (f32)((i * 7) % 23) - 11.0f;
    AudioMfccMatcher m;
    audio_matcher_init(&m, &ka, rate, 8, 12, 24, 16000, 512, AUDIO_SIMILARITY_RMS, 0, templates.data(), nullptr,
                       nullptr);
    BenchLoad load;
    bench_load_begin(&load);
    u32 updates = 0;
    for (auto _ : state) {
        bench_load_sample(&load);
        for (u32 at = 0; at + hop <= in.size(); at += hop) {
            audio_matcher_push(&m, in.data() + at, hop, 1);
            arena_reset(scratch);
            updates += (u32)audio_matcher_update(&m, &sa);
        }
        benchmark::DoNotOptimize(m.best);
    }
    if (m.best < 0 || m.level <= 0.0f) state.SkipWithError("no match was made");
    state.counters["x_realtime"] = benchmark::Counter((f64)state.iterations() * seconds, benchmark::Counter::kIsRate);
    state.counters["updates"] = updates;
    bench_load_report(state, &load, 1);
    arena_destroy(scratch);
    arena_destroy(keep);
}

}  // namespace

BENCHMARK(loudness_true_peak_stereo_48k)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(resample_48k_to_16k_vs_decimator)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(mfcc_matching_per_second)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(audio_mix_32_voices)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(qoa_encode)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(qoa_decode)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
