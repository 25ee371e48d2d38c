// The '%' formatter against snprintf on the same texts: a log-style line with mixed arguments,
// integers only, and doubles only. Both write into the same stack buffer.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "lib/fmt.h"

// The counter feeds three of the five arguments, so the text changes from pass to pass. With i =
// 70 the time is 16.6 + 6 = 22.6 and the part number is 70 & 63 = 6 of 64.
static void BM_fmt_log_line(benchmark::State& state) {
    char buf[256];
    u64 i = 0;
    for (auto _ : state) {
        u64 n = fmt_buf(buf, sizeof buf, "frame % took % ms on % (% of %)",
                        FMT_ARGS(i, 16.6 + (f64)(i & 7), "render", (u32)(i & 63), 64u));
        // The length and the buffer are handed to the benchmark library because nothing else reads
        // them; otherwise the compiler could drop the formatting.
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i++;
    }
}
BENCHMARK(BM_fmt_log_line);

static void BM_snprintf_log_line(benchmark::State& state) {
    char buf[256];
    u64 i = 0;
    for (auto _ : state) {
        // Variadic arguments are not converted to the format's type, so the casts make i match
        // %llu and %u whatever u64 and u32 are defined as.
        int n = snprintf(buf, sizeof buf, "frame %llu took %.2f ms on %s (%u of %u)", (unsigned long long)i,
                         16.6 + (f64)(i & 7), "render", (unsigned)(i & 63), 64u);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i++;
    }
}
BENCHMARK(BM_snprintf_log_line);

static void BM_fmt_integers(benchmark::State& state) {
    char buf[256];
    i64 i = 1234567;
    for (auto _ : state) {
        // The product is taken unsigned, so it wraps instead of overflowing as i grows. The first
        // pass holds 1234567, -1234567, 1234570703701 and, in hex, 12d687, which the snprintf row
        // pads to 0012d687.
        u64 n = fmt_buf(buf, sizeof buf, "% % % %", FMT_ARGS(i, -i, (u64)i * 1000003u, fmt_arg_hex((u64)i, 8)));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i++;
    }
}
BENCHMARK(BM_fmt_integers);

static void BM_snprintf_integers(benchmark::State& state) {
    char buf[256];
    long long i = 1234567;
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "%lld %lld %llu %08llx", i, -i, (unsigned long long)i * 1000003u,
                         (unsigned long long)i);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i++;
    }
}
BENCHMARK(BM_snprintf_integers);

static void BM_fmt_doubles(benchmark::State& state) {
    char buf[256];
    f64 x = 0.1;
    for (auto _ : state) {
        // The middle value asks for four decimals, matching %.4f in the snprintf row.
        u64 n = fmt_buf(buf, sizeof buf, "% % %", FMT_ARGS(x, fmt_arg_f64_exact(x * 1000.0, 4), -x / 3.0));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        // The step gives new digits to convert on each pass, and the integer part grows longer as
        // the run goes on.
        x += 0.37;
    }
}
BENCHMARK(BM_fmt_doubles);

static void BM_snprintf_doubles(benchmark::State& state) {
    char buf[256];
    f64 x = 0.1;
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "%.2f %.4f %.2f", x, x * 1000.0, -x / 3.0);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        x += 0.37;
    }
}
BENCHMARK(BM_snprintf_doubles);
