// material_bench: sharing materials by content, on one core, with the material data buffer on a
// real device (lavapipe here):
//   written_every_frame: 1024 materials each written once per frame (one float, by name), then the
//     frame's intern, which must leave every one of them private. The row's time is one frame of
//     it; the target is 0.1 ms (0.6 % of a 60 Hz frame). Its check: every value is the last one
//     written and no record was entered in the content map although all 1024 hold equal content.
//   intern_65k: 65,536 materials of distinct content interned by one frame step (content hash,
//     probe, entry) against std::unordered_map<u32, u32> inserting the same 65,536 hashes, in
//     rounds whose order alternates. Both maps are sized beforehand (ours at creation, the peer by
//     reserve) and emptied outside the timing; both sides' contents are checked after every round.
//     Counters "ours_ns" and "peer_ns" (one round of 65,536) and "peer/ours" (medians; the target,
//     ours at most 1.5 times the peer, is a "peer/ours" of at least 0.667).
// Both rows report the machine's load (bench_util.h).
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <unordered_map>
#include <vector>

#include "app/app.h"
#include "bench_pair.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "support/test_main_thread.h"

// The renderer reads the program's name from the application record.
const QvAppConfig qv_app_config = {.name = "material bench"};

namespace {

// The benchmark thread as the main thread, with the device the material data buffer lives on.
struct MaterialBenchDevice {
    TestMainThread main_thread;
    u32 ok;
    MaterialBenchDevice() {
        GpuInitDesc d = {};
        d.offscreen = 1;
        d.width = 64;
        d.height = 32;
        ok = gpu_init(&d);
    }
};

bool material_bench_device(benchmark::State& state) {
    static MaterialBenchDevice device;
    if (!device.ok) state.SkipWithError("no GPU device");
    return device.ok != 0;
}

// A renderer holding only its material tables, and `count` materials of two words each: "value"
// (a float at word 0) and "id" (a uint at word 1, 0 unless set).
struct MaterialBenchRenderer {
    RendererState r;
    std::vector<MaterialHandle> handles;
    explicit MaterialBenchRenderer(u32 count) {
        renderer_state_init(&r, QV_MB(64));
        renderer_materials_init(&r, count + 16, count * 2, count * 2);
        auto* d = new MaterialDesc();
        d->pipeline.name = "bench_material";
        d->material_data_size = 2;
        d->property_count = 2;
        d->properties[0] = {"value", MAT_PROP_FLOAT, 0, 0, 0, 0, 0, 0, 0};
        d->properties[1] = {"id", MAT_PROP_UINT, 0, 0, 1, 0, 0, 0, 0};
        for (u32 i = 0; i < count; i++)
            handles.push_back(renderer_material_create_record(&r, d, 0, MATERIAL_PIPELINE_NONE, 0));
        delete d;
    }
    ~MaterialBenchRenderer() {
        renderer_materials_release(&r);
        renderer_state_release(&r);
    }
    f32 value(MaterialHandle h) {
        f32 v;
        memcpy(&v, renderer_material_words(&r, renderer_get_material(&r, h)), 4);
        return v;
    }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_material_written_every_frame_1024(benchmark::State& state) {
    if (!material_bench_device(state)) return;
    constexpr u32 n = 1024;
    MaterialBenchRenderer b(n);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> frame_us;
    u32 frame = 0;
    for (auto _ : state) {
        bench_load_sample(&load);
        const f32 v = (f32)frame++;
        const auto t0 = std::chrono::steady_clock::now();
        for (u32 i = 0; i < n; i++) material_set_float(&b.r, b.handles[i], "value", v);
        renderer_material_frame_intern(&b.r);
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1e3);
        frame_us.push_back(ms * 1e3);
    }
    const f32 last = (f32)(frame - 1);
    for (u32 i = 0; i < n; i++) {
        if (b.value(b.handles[i]) != last) {
            state.SkipWithError("a material lost its last value");
            return;
        }
    }
    if (b.r.materials->map_count != 0 || renderer_material_record_count(&b.r) != n) {
        state.SkipWithError("a material written every frame was interned");
        return;
    }
    state.counters["frame_us"] = bench_median(frame_us);
    state.counters["ns_per_material"] = bench_median(frame_us) * 1e3 / n;
    state.counters["target_us"] = 100;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_material_written_every_frame_1024)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_material_intern_65k_vs_unordered_map(benchmark::State& state) {
    if (!material_bench_device(state)) return;
    constexpr u32 n = 65536;
    MaterialBenchRenderer b(n);
    for (u32 i = 0; i < n; i++) material_set_uint(&b.r, b.handles[i], "id", i + 1);
    RendererMaterials* m = b.r.materials;
    // Ours: every material changed this frame, so the next frame step interns all of them.
    auto ours = [&]() -> double {
        for (MaterialHandle h : b.handles) material_make_unique(&b.r, h);
        renderer_material_frame_intern(&b.r);  // changed in this frame: they stay listed
        const auto t0 = std::chrono::steady_clock::now();
        renderer_material_frame_intern(&b.r);
        const double ns = ms_since(t0) * 1e6;
        bool ok = m->map_count == n && m->modified.count == 0 && renderer_material_record_count(&b.r) == n;
        return ok ? ns : -1.0;
    };
    // The peer: the same hashes, as our map holds them, into a reserved std::unordered_map.
    std::vector<u32> hashes;
    u32 distinct = 0;
    {
        if (ours() < 0) {
            state.SkipWithError("our interning failed its check");
            return;
        }
        std::unordered_map<u32, u32> seen;
        for (MaterialHandle h : b.handles) {
            hashes.push_back(renderer_get_material(&b.r, h)->content_hash);
            seen.emplace(hashes.back(), 0);
        }
        distinct = (u32)seen.size();
    }
    std::unordered_map<u32, u32> peer_map;
    auto peer = [&]() -> double {
        peer_map.clear();
        peer_map.reserve(n);
        const auto t0 = std::chrono::steady_clock::now();
        for (u32 i = 0; i < n; i++) peer_map.emplace(hashes[i], i);
        const double ns = ms_since(t0) * 1e6;
        return peer_map.size() == distinct ? ns : -1.0;
    };
    bench_pair_timed(state, 1, ours, peer);
    state.counters["target"] = 1 / 1.5;
}
BENCHMARK(BM_material_intern_65k_vs_unordered_map)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);

}  // namespace
