// HTTP/1.x parsing throughput: a response head with 64 headers of realistic length, and a chunked
// body of 8 KiB chunks decoded in place. Reported as bytes per second of input.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "os/os_http_parser.h"

static std::string response_with_64_headers() {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 64; i++) {
        s += "X-Header-" + std::to_string(i) + ": ";
        s += "value-" + std::to_string(i * 7919) + "; path=/some/longer/resource/path; max-age=31536000\r\n";
    }
    return s + "\r\n";
}

static void BM_parse_response_64_headers(benchmark::State& state) {
    std::string text = response_with_64_headers();
    phr_header headers[64];
    for (auto _ : state) {
        int minor = 0, status = 0;
        const char* msg = nullptr;
        size_t msg_len = 0, n = 64;
        int r = phr_parse_response(text.data(), text.size(), &minor, &status, &msg, &msg_len, headers, &n, 0);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(headers);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_parse_response_64_headers);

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
