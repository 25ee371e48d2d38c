// Profiler zones: a begin/end pair while a capture runs (target under 100 ns) and at a call site
// with no capture (one load of the running flag), against two references in the same binary: an
// empty function call that cannot be inlined, and one read of the engine clock (a zone pair reads
// it twice). Processing: a capture of 100k samples made into a processed profile, against a plain
// copy of the same capture and against the call tree built with linear searches (10k samples, as
// that is quadratic), and 10k and 100k samples alternately for their ratio (linear = 10). Stop:
// ending a capture that holds 1M zones of 64 names and writing its blob.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench_util.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "lib/profiler/profile_process.h"
#include "lib/profiler/profiler_capture.h"
#include "lib/profiler/profiler_sampler.h"
#include "lib/profiler/profiler_zones.h"
#include "os/os_time.h"

// Zones stored per capture in the running benchmark (64 bytes each): the capture is restarted
// after this many so that the zone storage stays small.
static const u64 k_zones_per_capture = 1u << 20;

__attribute__((noinline)) static void empty_call(void) {
    __asm__ volatile("");
}

static void BM_reference_empty_call(benchmark::State& state) {
    for (auto _ : state) empty_call();
}
BENCHMARK(BM_reference_empty_call);

static void BM_reference_clock_read(benchmark::State& state) {
    os_time_calibrate();
    for (auto _ : state) benchmark::DoNotOptimize(os_now_ns());
}
BENCHMARK(BM_reference_clock_read);

// The call-site pattern of instrumented code: the zone is opened only while a capture runs.
static void BM_zone_pair_idle(benchmark::State& state) {
    for (auto _ : state) {
        if (profiler_is_running()) {
            ProfilerZone z;
            profiler_zone_begin(&z, "bench zone");
            profiler_zone_end(&z);
        }
    }
}
BENCHMARK(BM_zone_pair_idle);

static void BM_zone_pair_capturing(benchmark::State& state) {
    os_time_calibrate();
    profiler_register_thread(0);
    profile_start(100);
    u64 stored = 0;
    for (auto _ : state) {
        ProfilerZone z;
        profiler_zone_begin(&z, "bench zone");
        profiler_zone_end(&z);
        if (++stored == k_zones_per_capture) {
            state.PauseTiming();
            profile_stop_to_file(nullptr);
            profiler_register_thread(0);
            profile_start(100);
            stored = 0;
            state.ResumeTiming();
        }
    }
    profile_stop_to_file(nullptr);
}
BENCHMARK(BM_zone_pair_capturing);

// The zones are recorded with the timer paused; only profile_stop is timed, into an arena of the
// caller's as profile_stop_to_file uses. The blob must hold every zone.
static void BM_profile_stop_zones(benchmark::State& state) {
    os_time_calibrate();
    const u32 zones = (u32)state.range(0);
    char names[64][16];
    for (u32 i = 0; i < 64; i++) snprintf(names[i], sizeof names[i], "bench zone %u", i);
    Arena* arena = ARENA_CREATE(QV_GB(2), QV_MB(1));
    Allocator alloc;
    arena_allocator(&alloc, arena);
    for (auto _ : state) {
        state.PauseTiming();
        profiler_register_thread(0);
        profile_start(100);
        for (u32 i = 0; i < zones; i++) {
            ProfilerZone z;
            profiler_zone_begin(&z, names[(i / 16) % 64]);
            profiler_zone_end(&z);
        }
        state.ResumeTiming();
        ProfileStopResult blob = profile_stop(&alloc);
        state.PauseTiming();
        const auto* root = (const ProfileCaptureBlob*)blob.data;
        if (!root || blob_ptr_count(&root->zones) != zones || blob_ptr_count(&root->zone_names) != 64)
            state.SkipWithError("zones lost");
        arena_reset(arena);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * zones);
    arena_destroy(arena);
}
BENCHMARK(BM_profile_stop_zones)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(5);

// A capture of one thread: samples of depth 8 to 23 whose return addresses come from 4096 places
// of no module (so symbolisation finds nothing and they keep hexadecimal names); paths share
// their outer frames as real stacks do.
static std::vector<u8> synthetic_capture(u32 samples) {
    Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
    BlobBuilder b;
    blob_builder_init(&b, arena, QV_MB(8));
    auto* root = (ProfileCaptureBlob*)blob_builder_alloc(&b, sizeof(ProfileCaptureBlob), 8);
    root->sample_rate = 1000;
    root->thread_count = 1;
    root->frame_count = 2;
    auto* thread = (ProfileThreadBlob*)blob_builder_alloc_array(&b, &root->threads, sizeof(ProfileThreadBlob), 4,
                                                                blob_type_hash(QV_PROFILE_THREAD_TYPE), 1);
    thread->sample_count = samples;
    auto* out = (ProfileSampleBlob*)blob_builder_alloc_array(&b, &thread->samples, sizeof(ProfileSampleBlob), 8,
                                                             blob_type_hash(QV_PROFILE_SAMPLE_TYPE), samples);
    u64 x = 0x9E3779B97F4A7C15ull;
    for (u32 i = 0; i < samples; i++) {
        out[i].timestamp_ns = i;
        out[i].depth = (u8)(8 + i % 16);
        u64* frames =
            (u64*)blob_builder_alloc_array(&b, &out[i].frames, 8, 8, blob_type_hash(QV_PROFILE_U64_TYPE), out[i].depth);
        for (u32 d = 0; d < out[i].depth; d++) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            u32 spread = 4 << (out[i].depth - 1 - d) / 2;  // outer frames vary little, inner ones much
            frames[d] = 0x10000 + 16 * ((x >> 20) % (spread < 4096 ? spread : 4096));
        }
    }
    u64* ts = (u64*)blob_builder_alloc_array(&b, &root->frame_timestamps, 8, 8, blob_type_hash(QV_PROFILE_U64_TYPE), 2);
    ts[1] = samples;
    BlobPtr* empty[] = {&root->modules,      &root->frame_hw_counters, &root->zones,
                        &root->zone_threads, &root->zone_counters,     &root->zone_names};
    for (BlobPtr* p : empty) blob_builder_alloc_array(&b, p, 8, 8, 0, 0);  // empty: no type is read
    blob_write_header(&root->header, &b, QV_PROFILE_CAPTURE_TYPE);
    root->header.layout_hash = QV_PROFILE_LAYOUT;
    std::vector<u8> blob(b.size);
    blob_builder_finish_into(&b, blob.data());
    blob_builder_end(&b);
    arena_destroy(arena);
    return blob;
}

static void BM_profile_process(benchmark::State& state) {
    std::vector<u8> capture = synthetic_capture((u32)state.range(0));
    Arena* arena = ARENA_CREATE(QV_GB(4), QV_MB(1));
    Allocator alloc;
    arena_allocator(&alloc, arena);
    for (auto _ : state) {
        ProfileProcessedBlob* blob = nullptr;
        u32 size = 0;
        if (!profile_process((const ProfileCaptureBlob*)capture.data(), &blob, &size, &alloc))
            state.SkipWithError("failed");
        benchmark::DoNotOptimize(blob);
        arena_reset(arena);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    arena_destroy(arena);
}
BENCHMARK(BM_profile_process)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Linearity: captures of 10k and 100k samples processed alternately; the time is the large one's,
// "ratio" the median of large over small (10 = linear). Every run's processed blob must equal the
// first run's of its size, byte for byte, and hold every sample.
static void BM_profile_process_100k_over_10k(benchmark::State& state) {
    const u32 counts[2] = {10000, 100000};
    std::vector<u8> captures[2] = {synthetic_capture(counts[0]), synthetic_capture(counts[1])};
    std::vector<u8> first[2];
    Arena* arena = ARENA_CREATE(QV_GB(4), QV_MB(1));
    Allocator alloc;
    arena_allocator(&alloc, arena);
    std::vector<f64> ms[2], ratio;
    for (auto _ : state) {
        f64 t[2];
        for (int k = 0; k < 2; k++) {
            ProfileProcessedBlob* blob = nullptr;
            u32 size = 0;
            u64 t0 = os_now_ns();
            u32 ok = profile_process((const ProfileCaptureBlob*)captures[k].data(), &blob, &size, &alloc);
            t[k] = (f64)(os_now_ns() - t0) / 1e6;
            ms[k].push_back(t[k]);
            ProfileView view;
            if (ok) profile_view(blob, &view);
            if (!ok || view.thread_count != 1 || view.threads[0].sample_count != counts[k]) {
                state.SkipWithError("processing failed or lost samples");
            } else if (first[k].empty()) {
                first[k].assign((const u8*)blob, (const u8*)blob + size);
            } else if (first[k].size() != size || memcmp(first[k].data(), blob, size) != 0) {
                state.SkipWithError("a run's processed profile differs from the first run's");
            }
            arena_reset(arena);
        }
        ratio.push_back(t[1] / t[0]);
        state.SetIterationTime(t[1] / 1e3);
    }
    state.counters["ms_10k"] = bench_median(ms[0]);
    state.counters["ms_100k"] = bench_median(ms[1]);
    state.counters["ratio"] = bench_median(ratio);
    bench_report_load(state, 1);
    arena_destroy(arena);
}
BENCHMARK(BM_profile_process_100k_over_10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

static void BM_reference_capture_copy(benchmark::State& state) {
    std::vector<u8> capture = synthetic_capture((u32)state.range(0));
    std::vector<u8> copy(capture.size());
    for (auto _ : state) {
        memcpy(copy.data(), capture.data(), capture.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_reference_capture_copy)->Arg(100000)->Unit(benchmark::kMillisecond);

// The call tree built with a linear search over every address and every node per frame.
static void BM_reference_linear_tree(benchmark::State& state) {
    std::vector<u8> capture = synthetic_capture((u32)state.range(0));
    const auto* root = (const ProfileCaptureBlob*)capture.data();
    const auto* thread = (const ProfileThreadBlob*)blob_rel_resolve(&root->threads.offset);
    const auto* samples = (const ProfileSampleBlob*)blob_rel_resolve(&thread->samples.offset);
    std::vector<u64> addresses;
    std::vector<i32> parents, frames;
    for (auto _ : state) {
        addresses.clear(), parents.clear(), frames.clear();
        for (u32 i = 0; i < thread->sample_count; i++) {
            const u64* f = (const u64*)blob_rel_resolve(&samples[i].frames.offset);
            i32 parent = -1;
            for (u32 d = samples[i].depth; d-- > 0;) {
                i32 frame = -1;
                for (size_t a = 0; a < addresses.size() && frame < 0; a++)
                    if (addresses[a] == f[d]) frame = (i32)a;
                if (frame < 0) frame = (i32)addresses.size(), addresses.push_back(f[d]);
                i32 node = -1;
                for (size_t n = 0; n < parents.size() && node < 0; n++)
                    if (parents[n] == parent && frames[n] == frame) node = (i32)n;
                if (node < 0) node = (i32)parents.size(), parents.push_back(parent), frames.push_back(frame);
                parent = node;
            }
        }
        benchmark::DoNotOptimize(parents.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_reference_linear_tree)->Arg(10000)->Unit(benchmark::kMillisecond);
