// bench_full_hd.h: the device and targets of the benchmarks that time whole frames at 1920 x 1080:
// an offscreen device of that size, made on first use by the benchmark thread (which becomes the
// main thread as in the tests), and RGBA8 targets of that size with or without depth.
// Callers: the frame and sky benchmarks under bench/. Threads: the benchmark thread. Header-only;
// benchmarks only.
#pragma once

#include <benchmark/benchmark.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_resources.h"
#include "support/test_main_thread.h"

#define BENCH_FULL_HD_WIDTH 1920u
#define BENCH_FULL_HD_HEIGHT 1080u

struct BenchFullHdDevice {
    TestMainThread main_thread;
    u32 ok;
    BenchFullHdDevice() {
        GpuInitDesc d = {};
        d.offscreen = 1;
        d.width = BENCH_FULL_HD_WIDTH;
        d.height = BENCH_FULL_HD_HEIGHT;
        ok = gpu_init(&d);
    }
};

// Whether the device is up; if not, the row is skipped with "no GPU device".
static inline bool bench_full_hd_device(benchmark::State& state) {
    static BenchFullHdDevice device;
    if (!device.ok) state.SkipWithError("no GPU device");
    return device.ok != 0;
}

// A 1920 x 1080 RGBA8 target, with a depth attachment (for a renderer's output) when `depth`.
static inline GpuRenderTarget bench_full_hd_target(const char* label, bool depth) {
    GpuRenderTargetDesc td = {};
    td.label = label;
    td.width = BENCH_FULL_HD_WIDTH;
    td.height = BENCH_FULL_HD_HEIGHT;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    td.needs_depth = depth ? 1 : 0;
    td.depth_output = depth ? 1 : 0;
    return gpu_make_render_target(&td);
}
