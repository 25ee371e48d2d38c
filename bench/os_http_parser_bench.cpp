// HTTP/1.x parsing throughput: a response head with 64 headers of realistic length, and a chunked
// body of 8 KiB chunks decoded in place. Reported as bytes per second of input.
// The head parser runs through each scan kernel the processor has: the reference is the scalar
// kernel (one byte a step), run in this binary; "sse42" and "avx2" are the vector kernels, and
// the unnamed run is phr_parse_response as callers get it (this processor's kernel).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "os/internal/os_http_head_levels.h"
#include "os/os_cpu_level.h"
#include "os/os_http_parser.h"

static std::string response_with_64_headers() {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 64; i++) {
        s += "X-Header-" + std::to_string(i) + ": ";
        s += "value-" + std::to_string(i * 7919) + "; path=/some/longer/resource/path; max-age=31536000\r\n";
    }
    return s + "\r\n";
}

// Parses the 64-header head with `kernel`, or through phr_parse_response when it is -1.
static void parse_64_headers(benchmark::State& state, i64 kernel) {
    std::string text = response_with_64_headers();
    phr_header headers[64];
    for (auto _ : state) {
        int minor = 0, status = 0;
        const char* msg = nullptr;
        size_t msg_len = 0, n = 64;
        int r = kernel < 0
                    ? phr_parse_response(text.data(), text.size(), &minor, &status, &msg, &msg_len, headers, &n, 0)
                    : http_parse_response_with((HttpScanKernel)kernel, text.data(), text.size(), &minor, &status, &msg,
                                               &msg_len, headers, &n, 0);
        if (r != (int)text.size() || n != 64) state.SkipWithError("the head did not parse");
        benchmark::DoNotOptimize(headers);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

static void BM_parse_response_64_headers(benchmark::State& state) {
    parse_64_headers(state, -1);
}
BENCHMARK(BM_parse_response_64_headers);

// range(0) is the kernel: 0 scalar (the reference), 1 SSE4.2, 2 AVX2.
static void BM_parse_response_64_headers_kernel(benchmark::State& state) {
    static const char* names[] = {"scalar (reference)", "sse42", "avx2"};
    if (state.range(0) == HTTP_SCAN_AVX2 && os_cpu_level_detect() < OS_CPU_LEVEL_AVX2) {
        state.SkipWithError("AVX2 not available");
        return;
    }
    parse_64_headers(state, state.range(0));
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_parse_response_64_headers_kernel)->Arg(HTTP_SCAN_SCALAR)->Arg(HTTP_SCAN_SSE42)->Arg(HTTP_SCAN_AVX2);

static void BM_decode_chunked_8k_chunks(benchmark::State& state) {
    std::string body;
    std::string chunk(8192, 'd');
    for (int i = 0; i < 128; i++) body += "2000\r\n" + chunk + "\r\n";
    body += "0\r\n\r\n";
    std::vector<char> work(body.size());
    for (auto _ : state) {
        state.PauseTiming();
        work.assign(body.begin(), body.end());
        state.ResumeTiming();
        phr_chunked_decoder d = {};
        size_t n = work.size();
        benchmark::DoNotOptimize(phr_decode_chunked(&d, work.data(), &n));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)body.size());
}
BENCHMARK(BM_decode_chunked_8k_chunks);
