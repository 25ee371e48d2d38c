// The launcher's file check of a 2 GiB build in 200 files over 1, 2, 4 and 8 lanes (its 32 hash
// slots fed 4 MiB per slot per frame, the all-lane barrier between frames), against child
// processes on the same files: `openssl dgst -sha256` started by `xargs -P <lanes>`, one process
// per file (as a script would run it) and one process per lane with an equal share of the files
// (the fewest process starts), and coreutils `sha256sum` under `xargs -P <lanes>` (no SHA
// extensions, so far behind). The files are made once in $TMPDIR and read from the page cache by
// all; a first untimed pass warms it. Every run's digests are checked against the build's after
// its timed part, the peers' from their printed output.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_lanes.h"
#include "bench_util.h"
#include "launcher/la_base.h"
#include "launcher/la_patch.h"
#include "lib/crypto/sha256.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_time.h"

static const u32 k_files = 200;
static const u64 k_file_size = QV_GB(2) / k_files;

static std::string g_home;
static u8 g_digests[k_files][32];

// Makes the build once: 200 files of 10.2 MiB with distinct content.
static void make_build() {
    if (!g_home.empty()) return;
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/qv-launcher-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) abort();
    g_home = pattern;
    os_directory_create((g_home + "/game/files").c_str());
    std::string block(QV_MB(1), 0);
    for (u32 f = 0; f < k_files; f++) {
        std::string path = g_home + "/game/files/" + std::to_string(f) + ".bin";
        FILE* out = fopen(path.c_str(), "wb");
        Sha256 sha;
        sha256_init(&sha);
        for (u64 done = 0; done < k_file_size;) {
            for (u64 i = 0; i < block.size(); i += 8) {
                u64 v = (f + 1) * 0x9E3779B97F4A7C15ull ^ (done + i) * 0xBF58476D1CE4E5B9ull;
                memcpy(&block[i], &v, 8);
            }
            u64 n = k_file_size - done < block.size() ? k_file_size - done : block.size();
            fwrite(block.data(), 1, n, out);
            sha256_update(&sha, block.data(), n);
            done += n;
        }
        fclose(out);
        sha256_final(&sha, g_digests[f]);
    }
}

// One complete file check: every file in the hash state, frames until all are up to date.
static f64 check_once(u32 lanes, u32* ok_count) {
    LauncherState* ls = (LauncherState*)calloc(1, LAUNCHER_STATE_SIZE);
    ls->options.home = g_home.c_str();
    u64 elapsed = 0;
    u32 done_flag = 0;  // written by lane 0 between the two barriers of a frame
    bench_run_lanes(lanes, [&](u32 lane) {
        if (lane == 0) {
            launcher_state_init(ls);
            launcher_home_init(ls);
            ls->entries = (ManifestEntry*)calloc(k_files, sizeof(ManifestEntry));
            ls->entry_count = ls->checked_count = k_files;
            for (u32 f = 0; f < k_files; f++) {
                ls->entries[f].path = strdup(("files/" + std::to_string(f) + ".bin").c_str());
                ls->entries[f].size = k_file_size;
                ls->entries[f].file_state = FILE_STATE_HASH;
                memcpy(ls->entries[f].sha256, g_digests[f], 32);
            }
            ls->state = LAUNCHER_CHECK_FILES;
        }
        lane_barrier();
        u64 t0 = os_now_ns();
        if (lane == 0) launcher_queue_hashes(ls);
        // A frame as the launcher runs it: every lane hashes, the all-lane barrier, lane 0 takes
        // the finished files and hands out the next ones, the next frame's start.
        for (;;) {
            lane_barrier();
            if (done_flag) break;
            launcher_hash_lanes(ls);
            lane_barrier();
            if (lane == 0) {
                launcher_collect_hashes(ls);
                launcher_queue_hashes(ls);
                done_flag = ls->up_to_date_count == k_files || ls->state == LAUNCHER_STOPPED;
            }
        }
        if (lane == 0) elapsed = os_now_ns() - t0;
    });
    *ok_count = ls->up_to_date_count;
    for (u32 f = 0; f < k_files; f++) free(ls->entries[f].path);
    free(ls->entries);
    arena_destroy(ls->build_arena);
    arena_destroy(ls->arena);
    free(ls);
    return (f64)elapsed / 1e9;
}

enum PeerFormat {
    PEER_OPENSSL = 0,    // "SHA2-256(12.bin)= <hex>"
    PEER_COREUTILS = 1,  // "<hex>  12.bin"
};

static std::string hex32(const u8* d) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (u32 i = 0; i < 32; i++) out += digits[d[i] >> 4], out += digits[d[i] & 15];
    return out;
}

// True when the peer's output files (one per process or one shared) name every file of the build
// once, each with its digest.
static bool peer_output_ok(const std::string& folder, PeerFormat format) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    std::vector<u32> seen(k_files, 0);
    bool ok = true;
    for (struct dirent* d; ok && (d = readdir(dir));) {
        if (d->d_name[0] == '.') continue;
        FILE* in = fopen((folder + "/" + d->d_name).c_str(), "r");
        if (!in) {
            ok = false;
            break;
        }
        char line[512];
        while (ok && fgets(line, sizeof line, in)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            std::string name, hex;
            if (format == PEER_OPENSSL) {
                size_t open = text.find('('), close = text.find(")= ");
                ok = open != std::string::npos && close != std::string::npos && close > open;
                if (ok) name = text.substr(open + 1, close - open - 1), hex = text.substr(close + 3);
            } else {
                ok = text.size() > 66 && text.compare(64, 2, "  ") == 0;
                if (ok) hex = text.substr(0, 64), name = text.substr(66);
            }
            u32 f = ok ? (u32)strtoul(name.c_str(), nullptr, 10) : 0;
            ok = ok && f < k_files && name == std::to_string(f) + ".bin" && hex == hex32(g_digests[f]) && !seen[f]++;
        }
        fclose(in);
    }
    closedir(dir);
    for (u32 f = 0; ok && f < k_files; f++) ok = seen[f] == 1;
    return ok;
}

// Runs `files_per_process` files per `program` process, `lanes` at a time, on the build's files;
// seconds, with *ok set when the command succeeded and its output checked. A process that prints
// one line shares one output file with the others (each line is one write); one that prints many
// writes its own file, through a shell that execs it, since the lines of processes writing one
// file in buffer-sized pieces interleave.
static f64 run_peer(const char* program, PeerFormat format, u32 lanes, u32 files_per_process, bool* ok) {
    std::string out = g_home + "/peer";
    os_directory_create(out.c_str());
    std::string run = files_per_process == 1
                          ? std::string(program) + " > '" + out + "/all.txt'"
                          : "sh -c 'exec " + std::string(program) + " \"$@\" > \"" + out + "/$$.txt\"' sh";
    std::string cmd = "cd '" + g_home + "/game/files' && ls | xargs -P " + std::to_string(lanes) + " -n " +
                      std::to_string(files_per_process) + " " + run;
    u64 t0 = os_now_ns();
    int status = system(cmd.c_str());
    f64 seconds = (f64)(os_now_ns() - t0) / 1e9;
    *ok = status == 0 && peer_output_ok(out, format);
    os_directory_remove(out.c_str(), 0);
    return seconds;
}

// Ours and the two openssl forms take turns, in an order drawn afresh for each iteration, so that
// a machine whose load changes during the row changes it for all of them alike. The time is
// ours; the counters are medians over the iterations: each one's time (ms) and each peer's time
// over ours in the same iteration (above 1: ours is faster).
static const u32 k_runs = 3;

static void BM_launcher_file_check(benchmark::State& state) {
    make_build();
    u32 lanes = (u32)state.range(0);
    u32 ok = 0;
    check_once(lanes, &ok);  // warms the page cache
    const u32 split = (k_files + lanes - 1) / lanes;
    const char* names[k_runs] = {"qv", "openssl_xargs", "openssl_split"};
    std::vector<f64> ms[k_runs], ratio[k_runs];
    BenchLoad load;
    bench_load_begin(&load);
    u32 order[k_runs] = {0, 1, 2};
    std::mt19937 rng(lanes);
    for (auto _ : state) {
        f64 seconds[k_runs] = {};
        std::shuffle(order, order + k_runs, rng);
        for (u32 k : order) {
            bench_load_sample(&load);
            bool good = true;
            if (k == 0) {
                seconds[k] = check_once(lanes, &ok);
                good = ok == k_files;
            } else {
                seconds[k] = run_peer("openssl dgst -sha256", PEER_OPENSSL, lanes, k == 1 ? 1 : split, &good);
            }
            if (!good) state.SkipWithError(k == 0 ? "a file did not check" : "openssl's digests differ");
            ms[k].push_back(seconds[k] * 1e3);
        }
        state.SetIterationTime(seconds[0]);
        for (u32 k = 1; k < k_runs; k++) ratio[k].push_back(seconds[k] / seconds[0]);
    }
    for (u32 k = 0; k < k_runs; k++) {
        state.counters[std::string(names[k]) + "_ms"] = bench_median(ms[k]);
        if (k) state.counters[std::string(names[k]) + "/qv"] = bench_median(ratio[k]);
    }
    bench_load_report(state, &load, lanes);
    state.SetBytesProcessed(state.iterations() * (i64)(k_file_size * k_files));
}
BENCHMARK(BM_launcher_file_check)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// coreutils sha256sum over the same files, one process per file, `lanes` at a time.
static void BM_sha256sum_xargs(benchmark::State& state) {
    make_build();
    u32 lanes = (u32)state.range(0);
    BenchLoad load;
    bench_load_begin(&load);
    bool good = true;
    run_peer("sha256sum", PEER_COREUTILS, lanes, 1, &good);
    for (auto _ : state) {
        bench_load_sample(&load);
        state.SetIterationTime(run_peer("sha256sum", PEER_COREUTILS, lanes, 1, &good));
        if (!good) state.SkipWithError("sha256sum's digests differ");
    }
    bench_load_report(state, &load, lanes);
    state.SetBytesProcessed(state.iterations() * (i64)(k_file_size * k_files));
}
BENCHMARK(BM_sha256sum_xargs)->Arg(1)->Arg(8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_home.empty()) os_directory_remove(g_home.c_str(), 0);
    return 0;
}
