// splat_bench: the splat importer against the physical limits of its inputs, measured in the same
// process over interleaved rounds on the same files (warm in the page cache for both sides):
//   ply: import of a 1M-splat PLY (62 properties a row, SH degree 3) on 1 and 8 lanes, from open to
//        done with the decode cache written, against reading the same file with the same eight
//        overlapped 64 MiB reads into a fresh buffer: read/import >= 0.5;
//   spz: import of a 1M-point SPZ (version 3, zlib-deflated) on 1 and 8 lanes against inflating its
//        deflate body alone into a fresh buffer with the engine's inflate: reported, no target;
//   sort: the splat system's GPU sort of 1M and 4M 32-bit keys with their payloads on lavapipe (a
//        CPU Vulkan driver, so this is a regression guard, not a GPU figure) against std::sort of
//        the same key/payload pairs on one core: keys per second of both, checked equal.
// Each side checks its output. Counters: medians of both sides, the ratio, and the machine's load.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_gpu_device.h"
#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/splat_import.h"
#include "engine/rendering/splat_sort.h"
#include "lib/image/inflate.h"
#include "lib/lane_barrier.h"
#include "lib/rng.h"
#include "lib/thread_context.h"
#include "os/os_async_read.h"
#include "os/os_file.h"

namespace {

constexpr u32 kRounds = 5;
constexpr u32 kSplats = 1u << 20;
constexpr u32 kColumns = 62;

double now_ns() {
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A folder for the sources that is also the user data folder, so the decode cache lands there.
struct BenchFiles {
    TestTempDir folder{"qv_splat_bench"};
    std::string dir, ply, spz;
    std::string spz_bytes;
    BenchFiles() {
        if (folder.path.empty()) abort();
        dir = folder.path;
        setenv("LOCALAPPDATA", dir.c_str(), 1);
        ply = dir + "/scene.ply";
        spz = dir + "/scene.spz";
        Pcg32 g;
        pcg32_seed(&g, 80, 1);
        std::string h = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(kSplats) + "\n";
        const char* names[] = {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"};
        for (const char* n : names) h += std::string("property float ") + n + "\n";
        for (u32 k = 0; k < 45; k++) h += "property float f_rest_" + std::to_string(k) + "\n";
        const char* tail[] = {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"};
        for (const char* n : tail) h += std::string("property float ") + n + "\n";
        h += "end_header\n";
        std::vector<f32> rows((size_t)kSplats * kColumns);
        for (size_t i = 0; i < rows.size(); i++) rows[i] = pcg32_range_f32(&g, -4.0f, 4.0f);
        h.append((const char*)rows.data(), rows.size() * 4);
        os_write_file(ply.c_str(), h.data(), h.size());

        std::string d(16, '\0');
        memcpy(&d[0], "NGSP", 4);
        u32 version = 3, n = kSplats;
        memcpy(&d[4], &version, 4);
        memcpy(&d[8], &n, 4);
        d[13] = 12;
        for (u64 i = 0; i < 20ull * n; i++) d.push_back((char)(pcg32_next(&g) & (i < 9ull * n ? 0xFF : 0x7F)));
        z_stream z = {};
        deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        spz_bytes.resize(deflateBound(&z, d.size()));
        z.next_in = (Bytef*)d.data();
        z.avail_in = (uInt)d.size();
        z.next_out = (Bytef*)&spz_bytes[0];
        z.avail_out = (uInt)spz_bytes.size();
        deflate(&z, Z_FINISH);
        spz_bytes.resize(z.total_out);
        deflateEnd(&z);
        os_write_file(spz.c_str(), spz_bytes.data(), spz_bytes.size());
    }
};

BenchFiles& files() {
    static BenchFiles f;
    return f;
}

// Time spent in the steps of each state, over the whole row.
double phase_ns[16];

// One whole import, the cache removed first so that it decodes; 1 when it ended done with every splat.
u32 import_once(const std::string& path, u32 format, u32 lanes) {
    Arena* arena = ARENA_CREATE(QV_GB(8), QV_MB(4));
    Allocator a;
    arena_allocator(&a, arena);
    char* cache = splat_cache_path(path.c_str(), &a);
    unlink(cache);
    static SplatImporter* shared;
    u32 result = 0;
    double t0 = now_ns();
    bench_run_lanes(lanes, [&](u32) {
        if (tctx_current()->lane == 0) shared = splat_import_open(path.c_str(), format, &a);
        LANE_SYNC();
        for (;;) {
            u32 before = shared->state;
            u32 s = splat_import_step(shared);
            if (tctx_current()->lane == 0) {
                double t1 = now_ns();
                phase_ns[before < 16 ? before : 15] += t1 - t0;
                t0 = t1;
            }
            if (s) {
                if (tctx_current()->lane == 0) result = s;
                break;
            }
        }
    });
    u32 ok = result == 1 && shared->count == kSplats && !shared->loaded_from_cache;
    splat_import_close(shared);
    arena_destroy(arena);
    return ok;
}

// The same file through eight overlapped 64 MiB reads into a fresh buffer.
u32 read_once(const std::string& path) {
    u64 size = os_file_size(path.c_str());
    Arena* arena = ARENA_CREATE(QV_GB(2), QV_MB(4));
    u8* buffer = (u8*)arena_push(arena, size, 16, 0);
    OsReadRequest slots[8] = {};
    u64 sizes[8] = {}, next = 0, done = 0;
    u32 ok = 1;
    while (done < size && ok) {
        for (u32 s = 0; s < 8 && next < size; s++) {
            if (slots[s]) continue;
            u32 n = (u32)(size - next < QV_MB(64) ? size - next : QV_MB(64));
            slots[s] = os_start_read_file_range(path.c_str(), next, n, buffer + next);
            sizes[s] = n;
            next += n;
        }
        for (u32 s = 0; s < 8; s++) {
            if (!slots[s]) continue;
            u32 st = os_read_wait(slots[s], 1000);
            if (st == OS_READ_PENDING) continue;
            ok &= st == OS_READ_DONE && os_read_bytes(slots[s]) == sizes[s];
            done += sizes[s];
            os_read_release(slots[s]);
            slots[s] = nullptr;
        }
    }
    ok &= memcmp(buffer, "ply\n", 4) == 0;
    arena_destroy(arena);
    return ok;
}

// The SPZ's deflate body alone through the engine's inflate into a fresh buffer.
u32 inflate_once(const std::string& gz) {
    const u8* b = (const u8*)gz.data();
    u32 isize;
    memcpy(&isize, b + gz.size() - 4, 4);
    Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(4));
    Allocator a;
    arena_allocator(&a, arena);
    u8* out = (u8*)arena_push(arena, isize, 16, 0);
    InflateState* st = inflate_state_create(&a);
    u32 ok = inflate_buffer(st, b + 10, gz.size() - 18, out, isize, nullptr, nullptr) == INFLATE_OK &&
             memcmp(out, "NGSP", 4) == 0;
    inflate_state_destroy(st);
    arena_destroy(arena);
    return ok;
}

// Mean ms per import in the opening and decode steps, ordering and sorting, packing, the plane
// hypotheses, and the last step (framing and the cache write).
void report_phases(benchmark::State& state, u32 imports) {
    double open_decode = phase_ns[0] + phase_ns[2] + phase_ns[3], sort = phase_ns[4] + phase_ns[5] + phase_ns[6];
    state.counters["decode_ms"] = open_decode / imports / 1e6;
    state.counters["sort_ms"] = sort / imports / 1e6;
    state.counters["pack_ms"] = phase_ns[7] / imports / 1e6;
    state.counters["planes_ms"] = (phase_ns[8] + phase_ns[9]) / imports / 1e6;
    state.counters["frame_write_ms"] = phase_ns[10] / imports / 1e6;
    memset(phase_ns, 0, sizeof phase_ns);
}

void report(benchmark::State& state, std::vector<double>& ours, std::vector<double>& peer, const char* name,
            double limit, const BenchLoad* load, unsigned threads) {
    report_phases(state, (u32)ours.size());
    double o = bench_median(ours), p = bench_median(peer);
    state.counters["ours_ms"] = o / 1e6;
    state.counters["peer_ms"] = p / 1e6;
    state.counters[name] = p / o;
    if (limit > 0) state.counters["holds"] = p / o >= limit;
    bench_load_report(state, load, threads);
    state.SetIterationTime(o / 1e9);
}

// Interleaved rounds of ours and the peer, the side that goes first flipping every round.
template <class Ours, class Peer>
void interleave(benchmark::State& state, u32 lanes, const char* name, double limit, Ours ours_fn, Peer peer_fn) {
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    memset(phase_ns, 0, sizeof phase_ns);
    for (auto _ : state) {
        for (u32 round = 0; round < kRounds; round++) {
            for (u32 side = 0; side < 2; side++) {
                u32 which = side ^ (round & 1);
                bench_load_sample(&load);
                double t0 = now_ns();
                u32 ok = which == 0 ? ours_fn() : peer_fn();
                double t = now_ns() - t0;
                if (!ok) {
                    state.SkipWithError(which == 0 ? "import failed its check" : "the peer failed its check");
                    return;
                }
                (which == 0 ? ours : peer).push_back(t);
            }
        }
    }
    report(state, ours, peer, name, limit, &load, lanes);
}

void BM_splat_ply_import_vs_read(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    const std::string& path = files().ply;
    interleave(
        state, lanes, "read/import", 0.5, [&] { return import_once(path, SPLAT_SRC_PLY, lanes); },
        [&] { return read_once(path); });
}
BENCHMARK(BM_splat_ply_import_vs_read)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_splat_spz_import_vs_inflate(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    BenchFiles& f = files();
    interleave(
        state, lanes, "inflate/import", 0.0, [&] { return import_once(f.spz, SPLAT_SRC_SPZ, lanes); },
        [&] { return inflate_once(f.spz_bytes); });
}
BENCHMARK(BM_splat_spz_import_vs_inflate)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The GPU sort against std::sort of the same pairs, rounds interleaved; both outputs checked
// against each other.
void BM_splat_sort_gpu_vs_std_sort(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    // A CPU driver takes seconds over a 4M sort: the frame fence waits that long.
    gpu_debug_set_wait_deadline(120000);
    const u32 n = (u32)state.range(0);
    Pcg32 rng;
    pcg32_seed(&rng, n, 3);
    std::vector<u32> keys(n), positions(n);
    for (u32 i = 0; i < n; i++) keys[i] = pcg32_next(&rng), positions[i] = i;
    SplatSort sort;
    SplatSortInitDesc d = {n, 1};
    splat_sort_init(&sort, &d);
    std::vector<u64> pairs(n);
    std::vector<u32> got(n);
    std::vector<double> gpu_ns, cpu_ns;
    for (auto _ : state) {
        for (u32 round = 0; round < 3; round++) {
            gpu_begin_frame();
            gpu_update_buffer(splat_sort_keys_buffer(&sort), keys.data(), n * 4);
            gpu_update_buffer(splat_sort_payload_buffer(&sort), positions.data(), n * 4);
            gpu_end_frame();
            gpu_wait_idle();
            double t0 = now_ns();
            gpu_begin_frame();
            splat_sort_run(&sort, n, 32);
            gpu_end_frame();
            gpu_wait_idle();
            gpu_ns.push_back(now_ns() - t0);
            for (u32 i = 0; i < n; i++) pairs[i] = (u64)keys[i] << 32 | i;
            t0 = now_ns();
            std::sort(pairs.begin(), pairs.end());
            cpu_ns.push_back(now_ns() - t0);
        }
    }
    gpu_begin_frame();
    gpu_queue_buffer_read(splat_sort_result_payload(&sort));
    gpu_end_frame();
    gpu_wait_idle();
    bool same = gpu_get_buffer_read(splat_sort_result_payload(&sort), 0, got.data(), n * 4) != 0;
    for (u32 i = 0; i < n && same; i++) same = got[i] == (u32)pairs[i];
    splat_sort_shutdown(&sort);
    if (!same) {
        state.SkipWithError("the GPU sort differs from std::sort");
        return;
    }
    std::sort(gpu_ns.begin(), gpu_ns.end());
    std::sort(cpu_ns.begin(), cpu_ns.end());
    double g = gpu_ns[gpu_ns.size() / 2], c = cpu_ns[cpu_ns.size() / 2];
    state.SetIterationTime(g * 1e-9);
    state.counters["gpu_ms"] = g * 1e-6;
    state.counters["std_sort_ms"] = c * 1e-6;
    state.counters["gpu_keys_per_s"] = n / (g * 1e-9);
    state.counters["std_sort_keys_per_s"] = n / (c * 1e-9);
}
BENCHMARK(BM_splat_sort_gpu_vs_std_sort)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
