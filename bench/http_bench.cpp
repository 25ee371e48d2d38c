// HTTP client throughput: a 1 GiB file downloaded from a loopback nginx (started here from
// /usr/sbin/nginx; without it, python3's http.server stands in) by this client and by curl,
// both into files on /dev/shm so the disk is not what is measured (the parser has its own
// benchmark in os_http_parser_bench.cpp). Every downloaded file is checked against the served
// file's SHA-256 outside the timed part, so a fast but wrong download fails. The CPU column counts
// this process alone, which leaves out curl (a child process): the "cpu_ms" counter is the processor
// time of each download on either side, this process's threads and its waited-for children (curl)
// together, taken around the download only. Run from a release build:
//   build/<name>-rel/bench_http_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "lib/crypto/sha256.h"
#include "os/os_file.h"
#include "os/os_http.h"
#include "os/os_init.h"
#include "os/os_process.h"
#include "os/os_time.h"

namespace {

constexpr u64 FILE_SIZE = 1ull << 30;
constexpr u16 PORT = 18473;

// SHA-256 of a file's content, read in 1 MiB blocks; all zero when it cannot be read.
std::string file_sha256(const std::string& path) {
    u8 digest[32] = {};
    std::ifstream f(path, std::ios::binary);
    if (f) {
        Sha256 h;
        sha256_init(&h);
        std::string block(1 << 20, 0);
        while (f.read(block.data(), (std::streamsize)block.size()) || f.gcount() > 0)
            sha256_update(&h, block.data(), (u64)f.gcount());
        sha256_final(&h, digest);
    }
    return std::string((const char*)digest, sizeof digest);
}

// Processor time (ns) of this process's threads and of its children that have ended and been
// waited for.
u64 cpu_ns_with_children() {
    u64 total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage u = {};
        getrusage(who, &u);
        total += (u64)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000ull +
                 (u64)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000ull;
    }
    return total;
}

struct Site {
    std::string dir;
    std::string url;
    std::string sha256;  // of the served file
    OsProcess server = {};
    bool up = false;

    Site() {
        os_init();
        char t[] = "/dev/shm/qv-http-bench-XXXXXX";
        if (!mkdtemp(t)) return;
        dir = t;
        // Bytes that do not repeat in short cycles, written in 1 MiB blocks.
        {
            std::ofstream f(dir + "/big.bin", std::ios::binary);
            Sha256 h;
            sha256_init(&h);
            u8 digest[32];
            std::string block(1 << 20, 0);
            u64 x = 0x9e3779b97f4a7c15ull;
            for (u64 done = 0; done < FILE_SIZE; done += block.size()) {
                for (size_t i = 0; i < block.size(); i += 8) {
                    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                    memcpy(&block[i], &x, 8);
                }
                f.write(block.data(), (std::streamsize)block.size());
                sha256_update(&h, block.data(), block.size());
            }
            sha256_final(&h, digest);
            sha256 = std::string((const char*)digest, sizeof digest);
        }
        std::string command;
        if (os_file_exists("/usr/sbin/nginx")) {
            std::ofstream(dir + "/nginx.conf")
                << "daemon off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
                << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                << "  client_body_temp_path " << dir << ";\n  proxy_temp_path " << dir << ";\n"
                << "  fastcgi_temp_path " << dir << ";\n  uwsgi_temp_path " << dir << ";\n  scgi_temp_path " << dir
                << ";\n  server {\n    listen 127.0.0.1:" << PORT << ";\n    root " << dir << ";\n  }\n}\n";
            command = "/usr/sbin/nginx -p " + dir + " -c " + dir + "/nginx.conf";
        } else {
            command = "python3 -m http.server " + std::to_string(PORT) + " --bind 127.0.0.1 --directory " + dir;
        }
        server = os_process_start(command.c_str(), dir.c_str());
        url = "http://127.0.0.1:" + std::to_string(PORT) + "/big.bin";
        // Up once a HEAD answers.
        for (int i = 0; i < 200 && !up; i++) {
            OsHttpRequestDesc d = {};
            d.method = OS_HTTP_HEAD;
            d.url = url.c_str();
            OsHttpRequest* r = os_http_request(&d);
            u32 s;
            while ((s = os_http_poll(r)) == OS_HTTP_RUNNING) os_sleep_us(1000);
            up = s == OS_HTTP_DONE && os_http_status(r) == 200;
            os_http_release(r);
            if (!up) os_sleep_us(20000);
        }
    }
    ~Site() {
        os_process_kill_tree(&server);
        os_process_close(&server);
        if (!dir.empty()) (void)!system(("rm -rf " + dir).c_str());
    }
};

Site& site() {
    static Site s;
    return s;
}

// True when the downloaded file has the served file's size and content; not timed.
bool download_matches(benchmark::State& state, const Site& s, const std::string& path) {
    state.PauseTiming();
    bool same = os_file_size(path.c_str()) == FILE_SIZE && file_sha256(path) == s.sha256;
    state.ResumeTiming();
    return same;
}

void BM_download_1gib_qv(benchmark::State& state) {
    Site& s = site();
    if (!s.up) return state.SkipWithError("no loopback server");
    std::string target = s.dir + "/qv.bin";
    u64 cpu_ns = 0;
    for (auto _ : state) {
        u64 cpu0 = cpu_ns_with_children();
        OsHttpDownloadDesc d = {};
        d.url = s.url.c_str();
        d.file_path = target.c_str();
        OsHttpRequest* r = os_http_download(&d);
        u32 st;
        while ((st = os_http_poll(r)) == OS_HTTP_RUNNING) os_sleep_us(200);
        os_http_release(r);
        cpu_ns += cpu_ns_with_children() - cpu0;
        if (st != OS_HTTP_DONE)
            state.SkipWithError("download failed");
        else if (!download_matches(state, s, target))
            state.SkipWithError("downloaded content differs");
        os_delete_file(target.c_str());
    }
    state.counters["cpu_ms"] = (f64)cpu_ns / 1e6 / (f64)state.iterations();
    state.SetBytesProcessed((i64)(state.iterations() * FILE_SIZE));
}
BENCHMARK(BM_download_1gib_qv)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_download_1gib_curl(benchmark::State& state) {
    Site& s = site();
    if (!s.up) return state.SkipWithError("no loopback server");
    std::string target = s.dir + "/curl.bin";
    std::string command = "curl -s -o " + target + " " + s.url;
    u64 cpu_ns = 0;
    for (auto _ : state) {
        u64 cpu0 = cpu_ns_with_children();
        int status = system(command.c_str());
        cpu_ns += cpu_ns_with_children() - cpu0;
        if (status != 0)
            state.SkipWithError("curl failed");
        else if (!download_matches(state, s, target))
            state.SkipWithError("curl's content differs");
        os_delete_file(target.c_str());
    }
    state.counters["cpu_ms"] = (f64)cpu_ns / 1e6 / (f64)state.iterations();
    state.SetBytesProcessed((i64)(state.iterations() * FILE_SIZE));
}
BENCHMARK(BM_download_1gib_curl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
