// bench_full_hd.h: the device and targets of the benchmarks that time whole frames at 1920 x 1080:
// an offscreen device of that size, made on first use by the benchmark thread (which becomes the
// main thread as in the tests), and RGBA8 targets of that size with or without depth.
// Also the outdoor scenes' camera and sun. Callers: the frame, sky and water benchmarks under
// bench/. Threads: the benchmark thread. Header-only; benchmarks only.
#pragma once

#include <benchmark/benchmark.h>
#include <math.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_shadows.h"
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

// The outdoor scenes' view: the camera at `eye` looking at `at` over the full-HD frame, the frame's
// clear colour opaque black, and one white sun `elevation_deg` above the horizon shining toward
// +x with `intensity`.
static inline void bench_full_hd_outdoor(RendererState* r, const f32 eye[3], const f32 at[3], f32 elevation_deg,
                                         f32 intensity, Camera* camera, RendererBeginFrameDesc* begin) {
    CameraDesc cd = {};
    for (u32 k = 0; k < 3; k++) cd.position[k] = eye[k], cd.target[k] = at[k];
    camera_init(camera, &cd);
    camera_update(camera, BENCH_FULL_HD_WIDTH, BENCH_FULL_HD_HEIGHT);
    begin->camera = camera;
    begin->clear_color[3] = 1.0f;
    RendererDirectionalLight sun = {};
    const f32 e = elevation_deg * 3.14159265f / 180.0f;
    sun.direction[0] = -cosf(e);
    sun.direction[1] = -sinf(e);
    sun.color[0] = sun.color[1] = sun.color[2] = 1.0f;
    sun.intensity = intensity;
    renderer_set_directional_lights(r, &sun, 1);
}
