// The launcher's file check of a 2 GiB build in 200 files over 1, 2, 4 and 8 lanes (its 32 hash
// slots fed 4 MiB per slot per frame, the all-lane barrier between frames), against the references
// on the same files: `sha256sum` started by `xargs -P <lanes>`, and one OpenSSL core (`openssl
// dgst`). The files are made once in $TMPDIR and read from the page cache by all; a first untimed
// pass warms it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "launcher/la_base.h"
#include "launcher/la_patch.h"
#include "lib/crypto/sha256.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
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

static std::function<void(u32)> g_lane_fn;
static void lane_trampoline(u32 slot) {
    g_lane_fn(slot);
}

// One complete file check: every file in the hash state, frames until all are up to date.
static f64 check_once(u32 lanes, u32* ok_count) {
    LauncherState* ls = (LauncherState*)calloc(1, LAUNCHER_STATE_SIZE);
    ls->options.home = g_home.c_str();
    u64 elapsed = 0;
    LanePlan plan = {};
    plan.lanes = plan.threads = lanes;
    g_lane_fn = [&](u32 lane) {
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
        for (;;) {
            if (lane == 0) launcher_queue_hashes(ls);
            lane_barrier();
            launcher_hash_lanes(ls);
            lane_barrier();
            u32 done = 0;
            if (lane == 0) launcher_collect_hashes(ls);
            lane_barrier();
            done = ls->up_to_date_count == k_files || ls->state == LAUNCHER_STOPPED;
            lane_barrier();
            if (done) break;
        }
        if (lane == 0) elapsed = os_now_ns() - t0;
    };
    mcr_run(&plan, QV_MB(64), QV_KB(64), lane_trampoline);
    *ok_count = ls->up_to_date_count;
    for (u32 f = 0; f < k_files; f++) free(ls->entries[f].path);
    free(ls->entries);
    arena_destroy(ls->build_arena);
    arena_destroy(ls->arena);
    free(ls);
    return (f64)elapsed / 1e9;
}

static void BM_launcher_file_check(benchmark::State& state) {
    make_build();
    u32 lanes = (u32)state.range(0);
    u32 ok = 0;
    check_once(lanes, &ok);  // warms the page cache
    for (auto _ : state) {
        state.SetIterationTime(check_once(lanes, &ok));
        if (ok != k_files) state.SkipWithError("a file did not check");
    }
    state.SetBytesProcessed(state.iterations() * (i64)(k_file_size * k_files));
}
BENCHMARK(BM_launcher_file_check)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: coreutils sha256sum over the same files, `lanes` processes at a time.
static void BM_sha256sum_xargs(benchmark::State& state) {
    make_build();
    u32 lanes = (u32)state.range(0);
    std::string cmd =
        "cd '" + g_home + "/game/files' && ls | xargs -P " + std::to_string(lanes) + " -n 1 sha256sum > /dev/null";
    if (system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
    for (auto _ : state) {
        u64 t0 = os_now_ns();
        if (system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
        state.SetIterationTime((f64)(os_now_ns() - t0) / 1e9);
    }
    state.SetBytesProcessed(state.iterations() * (i64)(k_file_size * k_files));
}
BENCHMARK(BM_sha256sum_xargs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// One OpenSSL core: `openssl dgst -sha256` hashing every file in one process.
static void BM_openssl_one_core(benchmark::State& state) {
    make_build();
    std::string cmd = "cd '" + g_home + "/game/files' && openssl dgst -sha256 * > /dev/null";
    for (auto _ : state) {
        u64 t0 = os_now_ns();
        if (system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
        state.SetIterationTime((f64)(os_now_ns() - t0) / 1e9);
    }
    state.SetBytesProcessed(state.iterations() * (i64)(k_file_size * k_files));
}
BENCHMARK(BM_openssl_one_core)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_home.empty()) os_directory_remove(g_home.c_str(), 0);
    return 0;
}
