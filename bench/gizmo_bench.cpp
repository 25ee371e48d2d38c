// gizmo_bench: the gizmo system's queueing and frame build. Rows:
//   lines:       1M lines queued with gizmos_add_line from 8 lanes (an eighth each), against each
//                lane copying the same finished records into its own block with memcpy, the limit
//                of any queue: ours/memcpy <= 2. Both outputs are checked record by record.
//   frame build: 100k queued shapes of every kind (about 3,400 instances in view, the rest behind
//                the camera) through the frame update; the time is reported.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/rendering/gizmos.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_camera.h"
#include "lib/lane_barrier.h"

// The renderer reads the program's name from the application record.
const QvAppConfig qv_app_config = {.name = "gizmo bench"};

namespace {

// The sides swap order each round, so over seven rounds the queue goes first four times and the
// copy three times.
constexpr u32 kRounds = 7;
// This must stay a multiple of kLanes, or the division into lane shares would leave a tail
// unwritten. It must also stay within 2^24, because line numbers are stored as f32 and read back
// exactly.
constexpr u32 kLines = 1u << 20;
constexpr u32 kLanes = 8;

const f32 kColor[4] = {0.9f, 0.5f, 0.1f, 1.0f};

// The steady clock never steps backwards. Its epoch is arbitrary, so only differences between two
// readings mean anything.
f64 gizmo_bench_now_ns() {
    return (f64)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Puts the line's number in a[0], which lets the check identify a record wherever it landed in the
// queue.
void line_points(u32 i, f32 a[3], f32 b[3]) {
    a[0] = (f32)i, a[1] = 0, a[2] = 1;
    b[0] = 0, b[1] = (f32)i, b[2] = 2;
}

}  // namespace

static void BM_gizmo_lines_from_8_lanes_vs_memcpy(benchmark::State& state) {
    BenchLoad load;
    bench_load_begin(&load);
    // Index 0 holds the queue's times and index 1 the memcpy times, the same numbering as `which`.
    std::vector<double> times[2];
    bool ok = true;
    // The peer's input: the records ours writes, finished beforehand.
    std::vector<GizmoSegment> source(kLines), copy(kLines);
    for (u32 i = 0; i < kLines; i++) {
        GizmoSegment& g = source[i];
        line_points(i, g.a, g.b);
        g.width = 1;
        g.point = 0;
        // Red, green and blue are converted to linear while alpha is kept as given. The check
        // compares bytes, so these values must match the queued records bit for bit.
        for (u32 k = 0; k < 3; k++) g.color[k] = material_srgb_to_linear(kColor[k]);
        g.color[3] = kColor[3];
    }
    for (auto _ : state) {
        // One pointer shared by all lanes. The main thread sets it, and the others first read it
        // after the barrier that opens the first turn.
        static GizmoSystem* sys;
        bench_run_lanes(kLanes, [&](u32 slot) {
            if (is_main_thread()) {
                GizmoInitDesc d = {};
                // Room for exactly one round of lines, which is also the count the check expects
                // after each update.
                d.max_line_segments = kLines;
                d.max_triangles = 16;
                sys = gizmos_create(&d);
            }
            for (u32 round = 0; round < kRounds; round++)
                for (u32 side = 0; side < 2; side++) {
                    // Round 0 runs the queue and then the copy, round 1 the copy and then the
                    // queue, so neither side always gains or loses by going first.
                    u32 which = side ^ (round & 1);
                    if (is_main_thread()) bench_load_sample(&load);
                    // Lanes wait here until the main thread has created the system or finished
                    // checking the previous turn. This keeps them from queueing during an update
                    // and starts the lanes together.
                    LANE_SYNC();
                    f64 t0 = gizmo_bench_now_ns();
                    // Each lane owns 131072 lines; slot 3 covers 393216 up to but not including
                    // 524288. The ranges do not overlap, so the copies need no locking.
                    u32 begin = slot * (kLines / kLanes), end = begin + kLines / kLanes;
                    if (which == 0) {
                        for (u32 i = begin; i < end; i++) {
                            f32 a[3], b[3];
                            line_points(i, a, b);
                            gizmos_add_line(sys, a, b, kColor, 1, 1);
                        }
                    } else {
                        memcpy(&copy[begin], &source[begin], (u64)(end - begin) * sizeof(GizmoSegment));
                    }
                    // The main thread reads the clock only after all lanes arrive, so the time
                    // covers the slowest lane.
                    LANE_SYNC();
                    // The other lanes go on to the next barrier and wait there while the main
                    // thread does the untimed checking.
                    if (!is_main_thread()) continue;
                    times[which].push_back(gizmo_bench_now_ns() - t0);
                    if (which == 0) {
                        GizmoFrameDesc f = {};
                        gizmos_update(sys, &f);
                        // Reservation order is the lanes' race: compare as sets, by the line's number.
                        std::vector<const GizmoSegment*> got(kLines, nullptr);
                        ok = ok && sys->scene_segments == kLines;
                        for (u32 i = 0; ok && i < kLines; i++) {
                            const GizmoSegment* g = &sys->segments[0][i];
                            u32 n = (u32)g->a[0];
                            // The range test must come first, since n indexes both arrays. A
                            // number seen twice fails, so kLines accepted records mean every line
                            // arrived exactly once.
                            ok = n < kLines && !got[n] && memcmp(g, &source[n], sizeof *g) == 0;
                            if (ok) got[n] = g;
                        }
                    } else {
                        ok = ok && memcmp(copy.data(), source.data(), kLines * sizeof(GizmoSegment)) == 0;
                        // Cleared so that a later copy cannot pass the comparison on bytes left
                        // from this one.
                        memset(copy.data(), 0, kLines * sizeof(GizmoSegment));
                    }
                }
            // No lane may still be using the system when the main thread destroys it.
            LANE_SYNC();
            if (is_main_thread()) gizmos_destroy(sys);
        });
    }
    if (!ok) state.SkipWithError("the queued lines differ from the copied records");
    f64 ours = bench_median(times[0]), plain = bench_median(times[1]);
    state.counters["ours_ms"] = ours / 1e6;
    state.counters["memcpy_ms"] = plain / 1e6;
    state.counters["ours/memcpy"] = ours / plain;
    state.counters["limit"] = 2.0;
    // Reported as 1 or 0; going over the limit does not fail the row, while wrong output does.
    state.counters["holds"] = ours / plain <= 2.0;
    bench_load_report(state, &load, kLanes);
    // The row is registered with one iteration, so setting the manual time once after the loop is
    // enough.
    state.SetIterationTime(ours / 1e9);
}
BENCHMARK(BM_gizmo_lines_from_8_lanes_vs_memcpy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Runs on a single lane and times only gizmos_update. Filling the queue with 100,000 shapes
// happens before the clock starts in each round.
static void BM_gizmo_frame_build_100k_shapes(benchmark::State& state) {
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> times;
    u32 drawn = 0;
    for (auto _ : state) {
        bench_run_lanes(1, [&](u32) {
            GizmoInitDesc d = {};
            GizmoSystem* sys = gizmos_create(&d);
            // Unit-box surfaces: the frame build reads only their bounds and offsets.
            u32 words[12] = {};
            u16 indices[3] = {0, 1, 2};
            GizmoSurfaceMesh meshes[5] = {};
            for (GizmoSurfaceMesh& m : meshes) {
                m = {words, indices, 3, 3, 4, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}};
            }
            // Raises the lower y bound of this mesh to 0, so its box spans 0 to 0.5 in height
            // instead of -0.5 to 0.5.
            meshes[2].bounds_min[1] = 0;
            gizmos_build_geometry(sys, meshes);
            Camera cam;
            CameraDesc cd = {};
            // The camera's z of 3 lies between the two groups of shapes placed below: those in
            // view have z from -22 to 0, the rest from 10 to 26.
            cd.position[2] = 3;
            camera_init(&cam, &cd);
            camera_update(&cam, 1600, 900);
            for (u32 round = 0; round < kRounds; round++) {
                for (u32 i = 0; i < 100000; i++) {
                    GizmoShape g = {};
                    g.kind = i % 8;
                    memcpy(g.color, kColor, 16);
                    g.color[3] = i % 3 ? 1.0f : 0.5f;
                    g.wire = i % 5 == 0;
                    g.scene = i % 4 != 0;
                    // One shape in 40 is placed in front, 2,500 in all. Shape 40 lands at (-0.5,
                    // -0.75, -17), while shape 41 gets z = 10 + 7 = 17, behind the camera.
                    bool in_view = i % 40 == 0;
                    g.position[0] = (f32)(i % 101) * 0.05f - 2.5f;
                    g.position[1] = (f32)(i % 37) * 0.05f - 0.9f;
                    g.position[2] = in_view ? -(f32)(i % 23) : 10.0f + (f32)(i % 17);
                    g.params[0] = g.kind == GIZMO_SHAPE_ARROW ? 0.0f : 0.2f;
                    g.params[1] = g.kind == GIZMO_SHAPE_ARROW ? 1.0f : 0.0f;
                    g.params[3] = 1;
                    g.params[4] = g.params[5] = g.params[6] = 0.2f;
                    if (g.kind == GIZMO_SHAPE_CAPSULE || g.kind == GIZMO_SHAPE_ARROW) g.params[4] = 1.0f;
                    gizmos_add_shape(sys, &g);
                }
                GizmoFrameDesc f = {};
                f.camera = &cam;
                bench_load_sample(&load);
                f64 t0 = gizmo_bench_now_ns();
                gizmos_update(sys, &f);
                times.push_back(gizmo_bench_now_ns() - t0);
                // Every round queues the same shapes under the same camera, so keeping the last
                // round's count is enough.
                drawn = sys->draw_count;
            }
            gizmos_destroy(sys);
        });
    }
    // Zero would mean that nothing was drawn, and a count at GIZMO_MAX_DRAWS that the limit was
    // reached. In either case the time would not describe the intended mix of visible and culled
    // shapes.
    if (drawn == 0 || drawn >= GIZMO_MAX_DRAWS) state.SkipWithError("the view should hold some but not all instances");
    state.counters["build_ms"] = bench_median(times) / 1e6;
    state.counters["instances_drawn"] = drawn;
    bench_load_report(state, &load, 1);
    state.SetIterationTime(bench_median(times) / 1e9);
}
BENCHMARK(BM_gizmo_frame_build_100k_shapes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
