// CRC-32 and CRC-32C throughput on 64 MiB against zlib's crc32.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "lib/checksum.h"
#include "lib/rng.h"

// 64 MiB is the figure asked for; 1 MiB shows the cache-resident speed of the same code.
static const std::vector<u8>& bench_data() {
    // Built once, on the first call, and then shared by every row, so all of them checksum the
    // same bytes.
    static std::vector<u8> data = [] {
        std::vector<u8> v(QV_MB(64));
        // Xorshift never leaves a zero state, so the seed must be nonzero; a fixed seed gives the
        // same bytes in each run.
        u32 s = 1;
        for (u8& b : v) b = (u8)xorshift32_next(&s);
        return v;
    }();
    return data;
}

static void finish(benchmark::State& state) {
    // Call after the timing loop, when the iteration count is final: 10 iterations at 1 MiB report
    // 10 MiB processed.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

static void BM_crc32(benchmark::State& state) {
    // Fetched before the loop so that filling the buffer is not timed.
    const std::vector<u8>& d = bench_data();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            crc32((u32)0, (const void*)d.data(), (u64)state.range(0)));  // the engine's, not zlib's
    finish(state);
}

static void BM_crc32_sliced(benchmark::State& state) {
    const std::vector<u8>& d = bench_data();
    // Starts from ~0u where BM_crc32 passes 0; the result is only kept from being optimised away,
    // not compared.
    for (auto _ : state) benchmark::DoNotOptimize(crc32_update_sliced(~0u, d.data(), (u64)state.range(0)));
    finish(state);
}

static void BM_crc32c(benchmark::State& state) {
    const std::vector<u8>& d = bench_data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32c_checksum(0, d.data(), (u64)state.range(0)));
    finish(state);
}

static void BM_crc32c_table(benchmark::State& state) {
    const std::vector<u8>& d = bench_data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32c_update_bytes(~0u, d.data(), (u64)state.range(0)));
    finish(state);
}

static void BM_zlib_crc32(benchmark::State& state) {
    const std::vector<u8>& d = bench_data();
    for (auto _ : state) {
        // With a null buffer zlib returns its initial CRC value, a negligible cost beside the pass
        // over the data.
        uLong c = crc32_z(0, Z_NULL, 0);
        benchmark::DoNotOptimize(crc32_z(c, d.data(), (u64)state.range(0)));
    }
    finish(state);
}

// Each Arg is a byte count read from the buffer's start, so none may exceed the 64 MiB that
// bench_data allocates.
BENCHMARK(BM_crc32)->Arg(QV_MB(64))->Arg(QV_MB(1))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_crc32_sliced)->Arg(QV_MB(64))->Arg(QV_MB(1))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_crc32c)->Arg(QV_MB(64))->Arg(QV_MB(1))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_crc32c_table)->Arg(QV_MB(64))->Arg(QV_MB(1))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_zlib_crc32)->Arg(QV_MB(64))->Arg(QV_MB(1))->Unit(benchmark::kMicrosecond);
