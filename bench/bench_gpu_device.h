// bench_gpu_device.h: the one device of a benchmark that needs the GPU: lavapipe with one raster
// thread (LP_NUM_THREADS=1, so the device's threads leave the processors to the rows' lanes),
// offscreen at 64 x 64, made on first use by the benchmark thread, which becomes the main thread
// as in the tests. A benchmark that defines BENCH_DEVICE_LP_THREADS before the include sets that
// count instead ("0": lavapipe runs compute and raster work on its own submission thread, with
// no hand-over to a worker per dispatch).
// Callers: the benchmarks under bench/ that run the renderer or its stores. Threads: the
// benchmark thread. Header-only; benchmarks only.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "engine/gpu/gpu.h"
#include "support/test_main_thread.h"

#define BENCH_DEVICE_SIDE 64u
#ifndef BENCH_DEVICE_LP_THREADS
#define BENCH_DEVICE_LP_THREADS "1"
#endif

struct BenchOffscreenDevice {
    TestMainThread main_thread;
    u32 ok;
    BenchOffscreenDevice() {
        setenv("LP_NUM_THREADS", BENCH_DEVICE_LP_THREADS, 1);
        GpuInitDesc d = {};
        d.offscreen = 1;
        d.width = d.height = BENCH_DEVICE_SIDE;
        ok = gpu_init(&d);
    }
};

// Whether the device is up; if not, the row is skipped with "no GPU device".
static inline bool bench_offscreen_device(benchmark::State& state) {
    static BenchOffscreenDevice device;
    if (!device.ok) state.SkipWithError("no GPU device");
    return device.ok != 0;
}
