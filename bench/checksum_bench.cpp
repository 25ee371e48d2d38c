// CRC-32 and CRC-32C throughput on 64 MiB against zlib's crc32.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "lib/checksum.h"
#include "lib/rng.h"

static const std::vector<u8>& bench_data() {
    static std::vector<u8> data = [] {
        std::vector<u8> v(QV_MB(64));
        u32 s = 1;
        for (u8& b : v) b = (u8)xorshift32_next(&s);
        return v;
    }();
    return data;
}

static void finish(benchmark::State& state) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench_data().size());
}

static void BM_crc32(benchmark::State& state) {
    const std::vector<u8>& d = bench_data();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32((u32)0, (const void*)d.data(), (u64)d.size()));  // the engine's, not zlib's
    finish(state);
}

static void BM_crc32_sliced(benchmark::State& state) {
    const std::vector<u8>& d = bench_data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32_update_sliced(~0u, d.data(), d.size()));
    finish(state);
}

static void BM_crc32c(benchmark::State& state) {
    const std::vector<u8>& d = bench_data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32c_checksum(0, d.data(), d.size()));
    finish(state);
}

static void BM_crc32c_table(benchmark::State& state) {
    const std::vector<u8>& d = bench_data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32c_update_bytes(~0u, d.data(), d.size()));
    finish(state);
}

static void BM_zlib_crc32(benchmark::State& state) {
    const std::vector<u8>& d = bench_data();
    for (auto _ : state) {
        uLong c = crc32_z(0, Z_NULL, 0);
        benchmark::DoNotOptimize(crc32_z(c, d.data(), d.size()));
    }
    finish(state);
}

BENCHMARK(BM_crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32_sliced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32c)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32c_table)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond);
