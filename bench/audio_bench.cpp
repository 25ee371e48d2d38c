// Audio benchmarks: QOA decode and encode speed as multiples of real time per channel on one core
// (floors: decode 300x, encode 30x), on a generated 10 s stereo signal at 44100 Hz. The decode is
// checked against the encoder's input (signal-to-noise above 30 dB).
#include <benchmark/benchmark.h>
#include <math.h>

#include <vector>

#include "bench_util.h"
#include "lib/audio/audio_qoa.h"
#include "lib/memory.h"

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

}  // namespace

BENCHMARK(qoa_encode)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(qoa_decode)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
