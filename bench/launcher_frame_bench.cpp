// The launcher's frames.
// - One 256 MiB file checked without a window: the hook's frame work (hash slots fed 4 MiB each per
//   frame, one lane) paced by the engine's deadline layer as the headless run paces it, busy (the
//   default rate while a check is pending) against the idle period of a windowless run (what every
//   frame of a check got before). The file is made once in $TMPDIR and read from the page cache.
// - The launcher at rest on its welcome form, offscreen on the GPU device (lavapipe will do): the
//   engine's whole frame step (input, the stage machine, the UI and its GPU submission, every lane)
//   with the launcher's hooks; the main thread's CPU time per frame, and the process's, for a
//   frame at rest (skipped: the picture stands) beside one told to draw (an exposed window).
// It runs the check first: the rest frame starts the engine in this process, which then keeps it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "bench_util.h"
#include "entrypoint/entrypoint.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_pacing.h"
#include "entrypoint/qv_rest.h"
#include "launcher/la_base.h"
#include "launcher/la_patch.h"
#include "lib/crypto/sha256.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "lib/thread_context.h"
#include "os/os_folder.h"
#include "os/os_init.h"
#include "os/os_main_wait.h"
#include "os/os_time.h"

static const u64 k_file_size = QV_MB(256);

static std::string g_home;
static u8 g_digest[32];

// Makes the home folder and the file once: each MiB a mix of its words' indexes.
static void make_file() {
    if (!g_home.empty()) return;
    const char* tmp = getenv("TMPDIR");
    g_home = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-launcher-frame-bench-XXXXXX";
    if (!mkdtemp(g_home.data())) abort();
    atexit([] { os_directory_remove(g_home.c_str(), 0); });
    std::string path = g_home + "/game";
    os_directory_create(path.c_str());
    path += "/big.bin";
    std::vector<u64> mib(QV_MB(1) / 8);
    Sha256 sha;
    sha256_init(&sha);
    FILE* out = fopen(path.c_str(), "wb");
    for (u64 word = 0; word < k_file_size / 8; word += mib.size()) {
        for (u64 i = 0; i < mib.size(); i++) mib[i] = (word + i) * 0xBF58476D1CE4E5B9ull ^ 0x9E3779B97F4A7C15ull;
        sha256_update(&sha, mib.data(), QV_MB(1));
        if (fwrite(mib.data(), 1, QV_MB(1), out) != QV_MB(1)) abort();
    }
    fclose(out);
    sha256_final(&sha, g_digest);
}

struct CheckRun {
    u32 busy_pacing;  // 0: every frame at the windowless idle period
    u32 frames;
    u32 ok;
    f64 seconds;
};

static CheckRun* g_run;

// The whole check on one lane: per frame the headless hook's hash work, then the main loop's wait
// with the busy flag as the hook sets it (or left clear, as before the flag).
static void check_lane(u32) {
    CheckRun* run = g_run;
    LauncherState* ls = (LauncherState*)calloc(1, LAUNCHER_STATE_SIZE);
    ls->options.home = g_home.c_str();
    launcher_state_init(ls);
    launcher_home_init(ls);
    ManifestEntry entry = {};
    entry.path = (char*)"big.bin";
    entry.size = k_file_size;
    entry.file_state = FILE_STATE_HASH;
    memcpy(entry.sha256, g_digest, 32);
    ls->entries = &entry;
    ls->entry_count = ls->checked_count = 1;
    ls->state = LAUNCHER_CHECK_FILES;
    u64 t0 = os_now_ns();
    while (ls->up_to_date_count != 1 && ls->state != LAUNCHER_STOPPED) {
        launcher_queue_hashes(ls);
        launcher_hash_lanes(ls);
        launcher_collect_hashes(ls);
        run->frames++;
        qv_set_busy(run->busy_pacing && launcher_busy(ls));
        qv_pace_wait(QV_NO_GPU_FRAME_PERIOD_NS, 0);
    }
    run->seconds = (f64)(os_now_ns() - t0) / 1e9;
    run->ok = ls->up_to_date_count == 1;
    qv_set_busy(0);
    arena_destroy(ls->build_arena);
    arena_destroy(ls->arena);
    free(ls);
}

static void BM_launcher_check_one_file_headless(benchmark::State& state) {
    make_file();
    CheckRun run = {(u32)state.range(0), 0, 0, 0};
    g_run = &run;
    LanePlan plan = {};
    plan.lanes = plan.threads = 1;
    for (auto _ : state) {
        run.frames = 0;
        mcr_run(&plan, QV_MB(64), QV_KB(64), check_lane);
        if (!run.ok) state.SkipWithError("the file did not check");
        state.SetIterationTime(run.seconds);
    }
    bench_report_load(state, 1);
    state.counters["frames"] = run.frames;
    state.counters["MB_per_s"] = (f64)k_file_size / 1e6 / run.seconds;
    state.SetBytesProcessed(state.iterations() * (i64)k_file_size);
}
// Idle period (before), busy (now); --benchmark_enable_random_interleaving=true interleaves them.
BENCHMARK(BM_launcher_check_one_file_headless)
    ->ArgName("busy_pacing")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

static f64 thread_cpu_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return (f64)ts.tv_sec * 1e9 + (f64)ts.tv_nsec;
}

// The engine as the entry starts it for `ORVEL --offscreen --home <folder>`; 0 when it cannot start.
static u32 start_engine() {
    static u32 started = 0, tried = 0;
    if (tried) return started;
    tried = 1;
    make_file();
    static std::string home = g_home + "/rest";
    static const char* args[] = {"ORVEL", "--offscreen", "--home", home.c_str()};
    qv_set_args(4, args);
    if (!qv_apply_app_config()) return 0;
    os_main_wait_open();
    QvPlatformDesc desc = qv_platform_desc(qv_effective_settings());
    started = qv_init(&desc);
    return started;
}

static void BM_launcher_rest_frame(benchmark::State& state) {
    if (!start_engine()) {
        state.SkipWithError("the engine did not start (no Vulkan device?)");
        return;
    }
    // The welcome form settles (fonts, glyph pages, first layout) before the frames measured.
    for (u32 i = 0; i < 120; i++) qv_frame(1.0f / 60);
    // Each iteration: a frame told to draw (an exposed window: the whole step, as every frame at
    // rest ran before frames could be skipped), then a frame at rest. Both go by the same clocks.
    f64 main_cpu[2] = {}, process_cpu[2] = {};
    u32 ran = qv_frame_counter();
    u64 rested = qv_rest_frames();
    for (auto _ : state) {
        for (u32 k = 0; k < 2; k++) {
            if (k == 0) qv_redraw();
            f64 m0 = thread_cpu_ns(CLOCK_THREAD_CPUTIME_ID), p0 = thread_cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
            qv_frame(1.0f / 60);
            main_cpu[k] += thread_cpu_ns(CLOCK_THREAD_CPUTIME_ID) - m0;
            process_cpu[k] += thread_cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - p0;
        }
    }
    if (!qv_running()) state.SkipWithError("the launcher quit");
    u64 n = state.iterations();
    // Every drawn frame ran and every frame after it rested: the picture stood as the form's.
    if (qv_frame_counter() - ran != n || qv_rest_frames() - rested != n)
        state.SkipWithError("a frame at rest ran, or a frame told to draw did not");
    auto avg_ms = [n](f64 ns) { return benchmark::Counter(ns / 1e6 / (f64)n); };
    state.counters["main_cpu_ms"] = avg_ms(main_cpu[1]);
    state.counters["process_cpu_ms"] = avg_ms(process_cpu[1]);
    state.counters["drawn_main_cpu_ms"] = avg_ms(main_cpu[0]);
    state.counters["drawn_process_cpu_ms"] = avg_ms(process_cpu[0]);
    state.counters["drawn_over_rest"] = main_cpu[1] > 0 ? main_cpu[0] / main_cpu[1] : 0;
    // The engine's lanes mostly wait at rest: the main thread is the row's one busy thread.
    bench_report_load(state, 1);
}
BENCHMARK(BM_launcher_rest_frame)->Unit(benchmark::kMillisecond)->Iterations(300);
