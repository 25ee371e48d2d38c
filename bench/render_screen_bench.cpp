// render_screen_bench: the screen-space and local lighting passes of the "courtyard" scene
// (1280 x 720, 1024 decals, 16 reflection probes) on a real device (lavapipe with one raster
// thread here, bench_gpu_device.h).
//   courtyard_decal_cull_sort: the CPU half of a frame at 8192 decals: the decals' frustum cull
//     and their visible list in draw order (decal_system_cull: a stable radix sort on the unique
//     priority-and-serial key), plus the probes' bookkeeping (the capture schedule with no face
//     due and the _QvProbes list of 16 probes). 60 warm-up frames, then 600 timed; counters
//     "median_ms", "p95_ms", target a median of at most 0.5 ms. Its peer in the same run: the same
//     cull keeping the list in key order by insertion, as the list was kept before (each survivor
//     moved into place), and its "insertion_over_radix" ratio (target at least 5). Its check: both
//     lists hold the same handles in the same order, and most of the 8192 decals are visible.
//   courtyard_decal_binning_gpu: the 1024 decals binned into 32-pixel tiles against a 1280 x 720
//     depth (decal_tiles and decal_scatter), timed with GPU timestamps beside "blit_simple", a
//     full-screen copy of a 1280 x 720 RGBA16F target's colour into an RGBA8 target (one texel read, one
//     pixel written) in the same frames. Medians, 95th percentiles and their ratio over 600 frames
//     after 60 warm-up ones (target: binning at most 1 times the copy). Its check: the bitmask
//     read back after the last frame has no bit of a decal past the
//     visible count, and at least a quarter of the tiles (the yard's ground and walls) have some.
//   courtyard_gtao_half_gpu and courtyard_ssr_gpu/0, /1: ambient occlusion at half rate and the
//     reflections in both modes over the courtyard's ground and walls (ray-cast depth and
//     normals), each beside the same copy (targets: at most 2 and 3 times the copy); see their
//     rows below.
// The GTAO upscale reading each AO texel its group needs once into shared memory (the smoothing's
// 3 x 3 reads had fetched each one up to nine times) (release, lavapipe with one thread, load 4
// to 5): the row's process time over its 660 frames 72.95 s before and 67.55 s after, about 8 ms
// a frame less; the ratio stays 8.3x to 9.1x against a 10 to 12 ms copy at this load (target 2:
// missed). The horizon search's 32 depth reads a pixel and the passes' other texel reads carry
// most of the rest.
// Measured again (release, lavapipe, load 12): courtyard_gtao_half_gpu 105.9 ms against an 11.0
// ms copy, 9.64x; courtyard_ssr_gpu/0 55.7 ms against 6.8 ms, 8.20x, /1 91.0 ms against 7.3 ms,
// 12.42x. Where the GTAO's time goes (perf samples of the software device's compiled compute
// programs over the row, told apart by their order in a frame): the horizon search at the reduced
// rate about 35 %, the upscale at the full size about 32 %, the blur about 14 %, the depth
// preparation about 5 %; the rest is the copy and the device's own work. Working out each step's
// distance and depth level once a pixel instead of once a slice and side saved 2.5 %, within
// the noise, and is not kept.
// The GTAO passes reading 2 x 2 blocks with one gather instead of four texel reads (the depth
// preparation's full-size depths, the horizon search's samples at level 0, the blur's texel and
// four neighbours as two gathers of visibility and two of edges, the upscale's depths of a
// thread's four pixels; results unchanged) (release, lavapipe with 2 threads, 200-frame runs
// alternating before and after, load 8.6 to 9.7): the row 129.5 and 137.8 ms before against a
// 12.9 and 13.4 ms copy (10.0x, 10.3x), 117.5 and 92.7 ms after against 13.1 and 11.1 ms (9.0x,
// 8.4x); per pass (GPU timers around each) the depth preparation 11.7 -> 7.6 to 9.1 ms, the
// horizon search 52 to 54 -> 38 to 47 ms, the two blurs 25 -> 14 to 18 ms, the upscale unchanged.
// The upscale's shared tiles as one (visibility, distance) pair an entry, the closed-off flag
// in the distance's sign (three shared stores an AO texel and two loads a tap became one each;
// results unchanged) (200-frame runs alternating, load 6.5 to 7.0): the upscale 37.1 and 38.4 ms
// -> 30.4 and 30.1 ms, the row 90.8 and 93.7 -> 85.9 and 84.8 ms (the copy 10.2 to 11.8 ms, so
// 7.7x to 8.3x either way). Reading the thread's 3 x 3 tile entries once for its four pixels
// instead of four taps each gained nothing; the AO-size smoothing is about 4.7 ms of the
// upscale, and the pass without its tile phase about 7 ms: most of it is the tile phase's loops
// over shared memory, not their texel reads (dropping those changed nothing measurable).
// SSR per pass (GPU timers around each, 200-frame runs, load 7 to 9): mode 0 the half-size
// downsample 6.5 ms, the trace 31 to 38 ms, the full-size resolve 29 to 33 ms, the frame copy
// 0.3 ms; mode 1 adds the Hi-Z levels 2 to 3 ms, the chain's filter 6 to 8 ms and the composite
// 18 to 22 ms. The resolve reading its four half-size depths and folded normals with three
// gathers instead of twelve texel reads (results unchanged): resolve over trace 1.02 and 1.04
// before, 0.93 and 0.86 after. The composite storing level 0 straight for a mirror (no
// smoothness: the blend would give level 0 exactly) without reading the trace length or level
// 1: composite over resolve 0.61 to 0.78 before, 0.50 and 0.52 after; courtyard_ssr_gpu/1 at
// 9.1x the copy (was 9.9x to 10.6x in the same hour). Even a full-size compute pass that reads
// three texels and writes one (the mirror composite) costs lavapipe 1.4 to 1.6 copies, so the
// two full-size passes of mode 1 alone are near its budget of 3.
// After these (release, lavapipe with 2 threads, the file's 600 frames, load 8.1 to 8.9):
// courtyard_gtao_half_gpu 83.0 ms against a 10.96 ms copy, 7.58x (9.63x at load 9.5 before,
// 98.3 against 10.2 ms; target 2: missed), the wall foot's visibility 0.953 as before;
// courtyard_ssr_gpu/0 65.0 against 10.4 ms, 6.25x (6.76x before), /1 94.4 against 10.4 ms,
// 9.08x (10.61x before; target 3: missed). Where the GTAO's time goes now (per-pass timers,
// 200-frame runs at load 6 to 7, about 80 ms a frame): the horizon search 36 ms, the upscale 29
// to 31 ms, the two blurs 12 to 13 ms, the depth preparation 7 ms. Tried and dropped: the
// search's four edge neighbours from two gathers away from the quarter's border (no change),
// the SSR downsample's 2 x 2 depths in one gather (no change); with no texel read at all the
// search is only about a fifth cheaper, so its cost is its arithmetic.
// The GTAO passes without the software device's work a lane (release, lavapipe with 2 threads,
// GPU timers around each pass, medians over the row's 657 frames, runs interleaved on the shared
// machine at load 13 to 33, so a pass is best judged against another in the same run):
// - the horizon search's arithmetic (the slice's open arc as cos g + g sin g, sin g from cos g, a
//   sample's depth level from its distance's exponent bits, t^2 for the power 2, the fall-off's
//   reciprocal hoisted, the noise ranks from bits): the search 41.3 to 45.8 ms (4 runs) -> 36.0
//   and 36.1 ms, the other passes unchanged; the wall foot's visibility 0.953341 before and after.
// - no float-to-integer conversion or integer division a lane (lavapipe makes each a saturating
//   scalar step per lane: the search's program held 83 such conversions, the blur's 40, the
//   upscale's 154 and 72 divisions): the search 36.0 and 36.1 -> 31.5 and 31.6 ms, the upscale
//   36.2 and 36.3 -> 30.1 and 30.2 ms, the two blurs 16.7 and 17.6 -> 15.2 and 16.8 ms; the
//   process's CPU time over the row 68.1 and 69.7 -> 60.2 and 63.0 s. Results unchanged.
// - the upscale's shared memory (a word and a lane at a time on lavapipe): entries one word each,
//   the smoothing in 2 x 2 blocks from one 4 x 4 window a thread, each thread's taps from its
//   3 x 3 entries read once: the upscale over the search in the same run 0.95 and 0.96 -> 0.85
//   to 0.89 (4 runs; 23.4 to 32.5 ms against 26.9 to 38.1); the wall foot 0.953268. Alone, the
//   raw entries in one word gave 0.91 to 1.07 (4 runs) and the taps read once 1.00 and 0.98,
//   within the noise; the smoothing in blocks and the tile in one word made the gain.
// - the depth preparation's coarser levels one shared word a texel, one barrier a level: over the
//   search 0.33 and 0.28 -> 0.26 and 0.25 (8.7 and 12.7 -> 7.8 and 8.0 ms).
// After these (release, lavapipe with 2 threads, the file's 600 frames, three interleaved pairs
// against the binary before them, load 12.8 to 28.5): courtyard_gtao_half_gpu 104.5, 114.9 and
// 104.2 ms against 10.5, 11.3 and 12.7 ms copies (9.98x, 10.15x, 8.21x; median 9.98x) -> 77.5,
// 77.3 and 65.1 ms against 10.8, 11.2 and 11.0 ms (7.18x, 6.89x, 5.90x; median 6.89x; target
// 2: missed); the process's CPU time 72.3 to 76.0 -> 51.3 to 54.0 s; the wall foot 0.953341 ->
// 0.953268. Where the time goes now (per-pass timers, load 31 to 33, about 80 ms a frame): the
// horizon search 31 ms, the upscale 27 ms, the two blurs 15 to 17 ms, the depth preparation 8
// ms. Each texel read, gather or image store is a call into the device's sampling code for
// eight lanes (the search makes 14 reads a pixel: 8 gathers, 5 depths for the edges, the normal,
// and 2 stores), and a full-size compute pass that reads a few texels and writes one already
// costs about 1.4 copies: the upscale alone, the search at a quarter of the pixels with its
// eight samples and the blurs leave no room for 2 copies on this device.
// The SSR rows hash the output's bits ("output_hash"); each change below kept it (1442445574 in
// mode 0, 3713860929 in mode 1). Runs below: release, lavapipe, the file's 600 frames, several
// binaries side by side, medians of interleaved runs with the load1 range.
// Mode 1 without a smoothness texture (the renderer's feature never gives one) resolves straight
// into the output: every surface is then a mirror, for which the composite stored chain level 0
// and zero elsewhere, the resolve's own result, so the chain's filter and the composite no longer
// run (5 runs, load 19 to 32): courtyard_ssr_gpu/1 123.1 ms against a 10.2 ms copy, 11.94x ->
// 100.7 against 10.5 ms, 9.43x.
// The trace refining a possible hit after its march loop rather than inside it (the march stops
// at the step, refines, and goes on past a rejected hit as before), so that the 8 lanes a batch
// of this device runs in lock step refine together instead of each at its own step (5 runs, load
// 10 to 32): mode 0 80.2 ms against a 9.6 ms copy, 8.36x -> 72.8 against 9.5 ms, 7.68x; mode 1
// 9.43x -> 90.2 against 10.2 ms, 8.76x.
// The resolve taking a 4 x 4 block of full pixels an invocation: the block's depths and normals
// by 12 gathers, its footprints' 4 x 4 half-size texels read once (12 gathers of depths and
// normals, 16 colour reads, each normal unfolded once) instead of three gathers and five reads a
// pixel; on this device each texture access costs about the same for 8 lanes whatever it reads,
// so it is the count that matters (3 runs, load 19 to 34): the resolve alone 29.7 -> 16.1 ms
// (per-pass timers); mode 0 86.4 ms against an 11.1 ms copy, 7.79x -> 71.0 against 10.9 ms,
// 6.54x; mode 1 90.6 against 10.4 ms, 8.85x -> 73.6 against 10.5 ms, 7.34x. A 2 x 2 block (3 x 3
// texels, plain reads) had gained nothing: about as many accesses a pixel.
// The trace reading its texels by nearest samples at their centres instead of texel fetches
// (the same texels; this device's fetches of scattered texels take a slower path) (3 runs, load
// 12 to 24): the trace alone in mode 0 44.9 -> 27.5 ms (per-pass timers, in mode 1 48.6 ms
// either way: its Hi-Z levels differ from lane to lane); mode 0 76.5 ms against a 12.4 ms copy,
// 6.36x -> 60.7 against 12.5 ms, 5.15x; mode 1 7.32x and 7.42x. Lanes of a batch as 4 x 2 tiles
// of pixels instead of rows of 8 changed nothing (mode 0) or cost 7 % (mode 1).
// The Hi-Z walk's cell as the level-0 texel shifted by the level (floor(s / 2^level) exactly,
// without a division) and its exit through the side each axis moves toward, one division an axis
// (the lanes of a batch had taken both sides' divisions) (3 runs, load 12 to 22): the trace alone
// in mode 1 38.6 -> 33.9 ms (per-pass timers, one pair); mode 1 91.0 ms against a 12.2 ms copy,
// 7.42x -> 89.5 against 12.4 ms, 7.22x; mode 0 unchanged (5.15x, 5.25x).
// The downsample taking a 2 x 2 block of half-size texels an invocation, each one's four depths
// by one gather (same texels and order): the pass alone 13.3, 13.5, 11.1 -> 9.1, 9.8, 9.5 ms
// (per-pass timers, three pairs at load 12 to 34); the rows at load 24 to 31 (2 runs) 5.06x and
// 5.17x in mode 0, 7.21x and 7.41x in mode 1: the 2 to 4 ms are inside their noise there.
// All of these against the binary before them (5 interleaved pairs, load 9 to 28): mode 0 87.6 ms
// against a 10.6 ms copy, 8.02x -> 54.1 against 10.8 ms, 4.99x; mode 1 118.1 against 10.3 ms,
// 11.60x -> 67.1 against 9.4 ms, 7.00x (target 3: missed); on a quieter machine (2 pairs, load 3
// to 8) mode 0 69.7 against 10.4 ms, 6.70x -> 44.7 against 9.7 ms, 4.62x, mode 1 103.9 against
// 10.4 ms, 9.99x -> 63.0 against 10.1 ms, 6.21x. Where the time goes now (per-pass
// timers, load 8 to 10): mode 0 the downsample 9.1 ms, the trace 24.4, the resolve 18.8; mode 1
// the Hi-Z levels 2 to 5 ms and the trace 34 to 44 ms, the rest as mode 0. The resolve's 16
// stores of a block are about 4.5 ms and its blends 1.5 ms (measured by leaving each out); the
// rest is its 40 texture accesses a 16-pixel block and the 32 normals it unfolds. Each trace step
// is one texture access and three to seven divisions for 8 lanes, and a batch runs as many steps
// as its longest ray; mode 1's walk counts its descents as steps. Skipping the trace length's
// store where nothing reads it gained nothing measurable, and leaving out the hit's inverse of
// the view (a probe) under 1 ms.
// Floors on this device (2026-12-20, release, lavapipe with 2 threads, 200 timed frames a run,
// medians of 3 runs a variant, the variants' runs interleaved, load 5 to 21 on 15): every pass of
// a row cut, in a build not kept, to (a) a constant stored into each texel of its targets, with
// the same pipelines, bindings, dispatch sizes and targets, and (b) that plus only the texel reads
// the passes need, their results folded into the stored value. What the copy is: blit_simple draws
// one full-screen triangle into the 1280 x 720 RGBA8 target, one bilinear read of the R11G11B10F
// frame a pixel, 8 to 12 ms; vkCmdCopyImage of the same image into an R11G11B10F image takes 0.2
// to 0.4 ms (0.03 of it) and vkCmdBlitImage into the RGBA8 target 5 to 10 ms (0.75 of it). A
// shader's texel access or image store for 8 lanes is this device's unit of cost, and the copy is
// one of each a pixel.
// - courtyard_gtao_half_gpu: today 6.24x; empty 1.28x; with the reads 3.90x (the preparation's
//   full-size depths by one gather an AO pixel; the search's centre depth, normal, 2 slices x 2
//   steps x 2 sides of depth gathers and 4 edge neighbours; each blur's four gathers; the
//   upscale's AO, distance and edge texels once a group and its depths by gathers). Target 2: only
//   the empty passes meet it; these reads take 2.6 copies, the search's, blurs' and upscale's
//   arithmetic the other 2.3.
// - courtyard_ssr_gpu/0, /1: today 4.57x, 6.36x; empty 1.01x, 1.11x; mode 0 with one thread a texel
//   in the downsample and the resolve 1.39x, and mode 1 with that and the chain's 9 filter passes
//   and the composite it skips without a smoothness texture (all empty) 3.04x (2.84 to 3.06). With
//   the reads (the downsample's gathers and normals, the Hi-Z levels' 2 x 2 texels, the resolve's
//   gathers and colours, and 22 and 17 texel reads a ray in the trace, the mean of what the trace
//   reads today in each mode, counted in the same scene) 4.87x, 5.37x. Target 3: met by the empty
//   passes as they run today, and mode 1's full chain is on it even empty; the reads are nearly all
//   of the time (the trace's arithmetic adds about a copy in mode 1).
// The rows report the machine's load (bench_util.h). Run with --benchmark_repetitions=5 (or more)
// and --benchmark_out=<file> --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_gpu_device.h"
#include "bench_render_box.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/decals.h"
#include "engine/rendering/post_gtao.h"
#include "engine/rendering/post_ssr.h"
#include "engine/rendering/reflection_probes.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "render screen bench"};

namespace {

constexpr u32 k_width = 1280, k_height = 720;
constexpr u32 k_scene_decals = 1024, k_cpu_decals = 8192, k_probes = 16;
constexpr u32 k_warmup = 60, k_frames = 600;

// The courtyard: a camera in the middle of a 60 x 60 yard looking along -Z, decals scattered over
// its ground and walls (four priorities, any orientation), and 16 box probes in a 4 x 4 grid.
struct Courtyard {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    DecalSystem decals = {};
    ReflectionProbes probes = {};
    Camera camera = {};
    Courtyard(u32 decal_count, u32 max_decals) {
        arena_allocator(&alloc, arena);
        DecalSystemDesc d = {&alloc, nullptr, k_width, k_height, max_decals, 0, 1};
        decal_system_init(&decals, &d);
        CameraDesc c = {{0, 2, 20}, {0, 1, 0}, {}, 0, 60};
        camera_init(&camera, &c);
        camera.near_plane = 0.1f;
        camera.far_plane = 200.0f;
        camera_update(&camera, k_width, k_height);
        Pcg32 g;
        pcg32_seed(&g, 0xc0u, 17);
        auto next = [&](f32 lo, f32 hi) {
            return lo + (hi - lo) * (f32)pcg32_range_u32(&g, 0, 1u << 20) / (f32)(1u << 20);
        };
        for (u32 i = 0; i < decal_count; i++) {
            RendererDecalDesc dd = {};
            dd.position[0] = next(-18, 18);
            dd.position[1] = next(0, 6);
            dd.position[2] = next(-40, 12);
            const f32 dir[3] = {next(-1, 1), next(-1, 1), next(-1, 1) + 0.01f}, up[3] = {0, 1, 0};
            decal_look_rotation(dir, up, dd.rotation);
            dd.size[0] = next(0.3f, 2.5f);
            dd.size[1] = next(0.3f, 2.5f);
            dd.size[2] = next(0.2f, 1.0f);
            dd.color[0] = dd.color[1] = dd.color[2] = dd.color[3] = 1;
            dd.layers = DECAL_LAYERS_ALL;
            dd.priority = (u8)pcg32_range_u32(&g, 0, 4);
            decal_system_create(&decals, &dd);
        }
        RendererReflectionProbesInitDesc pd = {64, k_probes, 6, 16, 6};
        reflection_probes_setup(&probes, &pd);
        for (u32 i = 0; i < k_probes; i++) {
            RendererReflectionProbeDesc p = {};
            p.position[0] = -22.5f + 15.0f * (f32)(i % 4);
            p.position[2] = -22.5f + 15.0f * (f32)(i / 4);
            p.size[0] = p.size[2] = 15.0f - (f32)(i % 3);
            p.size[1] = 8;
            p.intensity = 1;
            p.max_distance = 30;
            reflection_probe_create(&probes, &p);
            probes.records[i].pending = 0;  // baked: nothing due this frame
            probes.records[i].has_data = 1;
        }
    }
    ~Courtyard() {
        decal_system_destroy(&decals);
        arena_destroy(arena);
    }
};

u32 probe_no_face(ReflectionProbes*, u32, u32, void*) {
    return 0;
}
void probe_no_bake(ReflectionProbes*, u32, void*) {}

// The probes' per-frame bookkeeping: the schedule (nothing due) and the block.
void probes_frame(ReflectionProbes* p, ReflectionProbesBlock* block) {
    ReflectionProbeWork w = {probe_no_face, probe_no_bake, nullptr};
    reflection_probes_schedule(p, &w);
    p->dirty = 1;
    reflection_probes_block(p, 1, block);
}

// The peer: the same cull, the visible list kept in key order by insertion.
u32 cull_insertion(DecalSystem* s, const Camera* camera, u64* keys, u64* out) {
    const auto* items = (const DecalRecord*)s->decals.items;
    u32 n = 0;
    for (u32 i = 0; i < s->decals.count; i++) {
        const DecalRecord* rec = &items[i];
        const RendererDecalDesc* d = &rec->desc;
        if (!rec->visible || (d->view_mask && !(d->view_mask & s->view_layer_mask))) continue;
        f32 r = sqrtf((d->size[0] * d->size[0] + d->size[1] * d->size[1] + d->size[2] * d->size[2]) * 0.25f);
        bool inside = true;
        for (u32 p = 0; p < 6 && inside; p++) {
            const f32* pl = camera->frustum.planes[p];
            inside = pl[0] * d->position[0] + pl[1] * d->position[1] + pl[2] * d->position[2] + pl[3] >= -r;
        }
        if (!inside) continue;
        u64 key = decal_sort_key(d->priority, rec->serial);
        u32 j = n++;
        while (j > 0 && keys[j - 1] > key) {
            keys[j] = keys[j - 1];
            out[j] = out[j - 1];
            j--;
        }
        keys[j] = key;
        out[j] = handle_array_handle_at(&s->decals, i);
    }
    return n;
}

// The copy's 1280 x 720 RGBA8 target.
GpuRenderTarget courtyard_copy_target(void) {
    GpuRenderTargetDesc cd = {};
    cd.label = "render_screen_bench blit_simple";
    cd.width = k_width;
    cd.height = k_height;
    cd.color_count = 1;
    cd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    return gpu_make_render_target(&cd);
}

void BM_courtyard_decal_cull_sort(benchmark::State& state) {
    Courtyard yard(k_cpu_decals, k_cpu_decals);
    DecalSystem* s = &yard.decals;
    std::vector<u64> keys(k_cpu_decals), peer(k_cpu_decals);
    ReflectionProbesBlock block;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ms, peer_ms;
    double sums[4] = {};
    u32 runs = 0, visible = 0;
    bool ok = true;
    for (auto _ : state) {
        ms.clear();
        peer_ms.clear();
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            auto t0 = std::chrono::steady_clock::now();
            visible = decal_system_cull(s, &yard.camera);
            probes_frame(&yard.probes, &block);
            auto t1 = std::chrono::steady_clock::now();
            u32 n = cull_insertion(s, &yard.camera, keys.data(), peer.data());
            probes_frame(&yard.probes, &block);
            auto t2 = std::chrono::steady_clock::now();
            if (f < k_warmup) continue;
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            peer_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            if (f + 1 == k_warmup + k_frames)
                ok = ok && n == visible && memcmp(peer.data(), s->visible, (size_t)n * 8) == 0 && block.count == 16;
        }
        std::sort(ms.begin(), ms.end());
        std::sort(peer_ms.begin(), peer_ms.end());
        double m = bench_median(ms), pm = bench_median(peer_ms);
        sums[0] += m;
        sums[1] += bench_p95(ms);
        sums[2] += pm;
        sums[3] += m > 0.0 ? pm / m : 0.0;
        runs++;
        state.SetIterationTime(m / 1000.0);
    }
    ok = ok && visible > k_cpu_decals / 2;
    if (!ok) state.SkipWithError("the radix and insertion lists differ, or too few decals are visible");
    double n = runs ? (double)runs : 1.0;
    state.counters["median_ms"] = sums[0] / n;
    state.counters["p95_ms"] = sums[1] / n;
    state.counters["insertion_median_ms"] = sums[2] / n;
    state.counters["insertion_over_radix"] = sums[3] / n;
    state.counters["visible"] = visible;
    state.counters["target_ms"] = 0.5;
    state.counters["target_ratio"] = 5.0;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_courtyard_decal_cull_sort)
    ->Name("courtyard_decal_cull_sort")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_courtyard_decal_binning_gpu(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    Courtyard yard(k_scene_decals, k_scene_decals);
    DecalSystem* s = &yard.decals;
    // The scene's depth: a surface 15 units out over the whole view (reversed depth).
    GpuRenderTargetDesc dd = {};
    dd.label = "render_screen_bench depth";
    dd.width = k_width;
    dd.height = k_height;
    dd.depth_only = dd.needs_depth = 1;
    dd.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    GpuRenderTarget depth_target = gpu_make_render_target(&dd);
    GpuTexture depth = gpu_get_render_target_depth(depth_target);
    const f32 n = yard.camera.near_plane, fp = yard.camera.far_plane, z = 15.0f;
    const f32 clear_depth = (n * fp / z + n) / (fp - n);
    // The copy's source and target.
    GpuRenderTargetDesc sd = {};
    sd.label = "render_screen_bench copy source";
    sd.width = k_width;
    sd.height = k_height;
    sd.color_count = 1;
    sd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    GpuRenderTarget source_target = gpu_make_render_target(&sd);
    GpuTexture source = gpu_get_render_target_color(source_target, 0);
    gpu_begin_frame();
    GpuPassDesc clear = {};
    clear.render_target = source_target;
    clear.clear_color[0] = clear.clear_color[1] = clear.clear_color[2] = clear.clear_color[3] = 0.25f;
    gpu_begin_pass(&clear);
    gpu_end_pass();
    gpu_end_frame();
    GpuRenderTarget copy = courtyard_copy_target();
    BenchBlit blit;
    bench_blit_init(&blit, copy, k_width, k_height);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           (gpu_pipeline_status(blit.pipeline) == GPU_PIPELINE_COMPILING ||
            gpu_compute_pipeline_status(s->tiles_pipeline) == GPU_PIPELINE_COMPILING ||
            gpu_compute_pipeline_status(s->scatter_pipeline) == GPU_PIPELINE_COMPILING))
        os_sleep_us(1000);
    GpuTimer bin_timer = gpu_create_timer("bench: decal binning");
    const u32 words = s->tiles_x * s->tiles_y * s->words_alloc * 2;
    GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, words * 4, 0, nullptr, 1, "bench bitmask", 0};
    GpuBuffer readback = gpu_make_buffer(&rd);
    bool ok = bench_blit_ready(&blit) && bin_timer && depth && source;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> bin_ms, blit_ms;
    BenchRatioSums sums = {};
    for (auto _ : state) {
        if (!ok) break;
        bin_ms.clear();
        blit_ms.clear();
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            gpu_begin_frame();
            GpuPassDesc dp = {};
            dp.render_target = depth_target;
            dp.clear_depth = clear_depth;
            gpu_begin_pass(&dp);
            gpu_end_pass();
            gpu_texture_barrier(depth, GPU_USE_SHADER_READ);
            const Camera* views[1] = {&yard.camera};
            gpu_timer_begin(bin_timer);
            decal_system_dispatch(s, &yard.camera, views, 1, depth);
            gpu_timer_end(bin_timer);
            gpu_texture_barrier(source, GPU_USE_SHADER_READ);
            bench_blit_record(&blit, source);
            if (f + 1 == k_warmup + k_frames) {
                gpu_copy_buffer(readback, 0, s->tile_bitmask, 0, words * 4);
                gpu_queue_buffer_read(readback);
            }
            gpu_end_frame();
            if (f >= k_warmup) {
                bin_ms.push_back(gpu_timer_read_ms(bin_timer));
                blit_ms.push_back(gpu_timer_read_ms(blit.timer));
            }
        }
        gpu_wait_idle();
        ok = bench_ratio_add(&sums, &bin_ms, &blit_ms) && ok;
        state.SetIterationTime(sums.last_row_median / 1000.0);
    }
    // No bit stands for a decal past the visible count; the yard's tiles see decals.
    std::vector<u32> mask(words);
    ok = ok && gpu_get_buffer_read(readback, 0, mask.data(), words * 4);
    u32 tiles_hit = 0;
    for (u32 t = 0; ok && t < s->tiles_x * s->tiles_y; t++) {
        bool any = false;
        for (u32 w = 0; w < s->words_alloc; w++) {
            u32 column = mask[t * s->words_alloc * 2 + s->words_alloc + w];
            any |= column != 0;
            u32 first = w * 32;
            if (first >= s->visible_count) ok = ok && column == 0;
        }
        tiles_hit += any;
    }
    ok = ok && tiles_hit * 4 > s->tiles_x * s->tiles_y && s->visible_count > 100;
    if (!ok) state.SkipWithError("a pipeline or timer is missing, a timer gave no time, or the bitmask is wrong");
    bench_ratio_report(state, &sums, "binning");
    state.counters["visible"] = s->visible_count;
    state.counters["target_ratio"] = 1.0;
    bench_load_report(state, &load, 1);
    gpu_destroy_buffer(readback);
    gpu_destroy_timer(bin_timer);
    bench_blit_destroy(&blit);
    gpu_destroy_render_target(copy);
    gpu_destroy_render_target(source_target);
    gpu_destroy_render_target(depth_target);
}
BENCHMARK(BM_courtyard_decal_binning_gpu)
    ->Name("courtyard_decal_binning_gpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Ambient occlusion and reflections over the courtyard's surfaces ----

// What the structure pass would hold for the courtyard seen by its camera, ray-cast on the CPU:
// the ground y = 0 and three walls 8 high (x = -30, x = 30, z = -30) as the device depth (R32F,
// reversed: nearer is larger, 0 where the ray meets nothing) and the world normal folded onto
// the octahedron in 0..1 (RGBA8), and an R11G11B10F colour standing for the previous frame.
struct CourtyardSurfaces {
    GpuTexture depth = 0, normal = 0;
    GpuRenderTarget frame = 0;
    explicit CourtyardSurfaces(const Camera& cam) {
        std::vector<f32> d(k_width * k_height, 0.0f);
        std::vector<u8> n(k_width * k_height * 4, 0);
        Vec3 fwd = camera_forward(&cam);
        for (u32 y = 0; y < k_height; y++)
            for (u32 x = 0; x < k_width; x++) {
                Vec3 o, dir;
                camera_screen_ray(&cam, (f32)x + 0.5f, (f32)y + 0.5f, (f32)k_width, (f32)k_height, &o, &dir);
                f32 best = 1e30f, nrm[3] = {0, 0, 0};
                auto plane = [&](f32 t, f32 nx, f32 ny, f32 nz) {
                    if (!(t > 0.0f) || t >= best) return;
                    f32 p[3] = {o.x + t * dir.x, o.y + t * dir.y, o.z + t * dir.z};
                    if (p[1] < -1e-3f || p[1] > 8.0f || fabsf(p[0]) > 30.001f || p[2] < -30.001f) return;
                    best = t, nrm[0] = nx, nrm[1] = ny, nrm[2] = nz;
                };
                if (dir.y != 0.0f) plane(-o.y / dir.y, 0, 1, 0);
                if (dir.x != 0.0f) plane((-30.0f - o.x) / dir.x, 1, 0, 0), plane((30.0f - o.x) / dir.x, -1, 0, 0);
                if (dir.z != 0.0f) plane((-30.0f - o.z) / dir.z, 0, 0, 1);
                if (best >= 1e30f) continue;
                u32 i = y * k_width + x;
                f32 dist = best * (dir.x * fwd.x + dir.y * fwd.y + dir.z * fwd.z);
                d[i] = -cam.proj[10] + cam.proj[14] / dist;
                f32 sum = fabsf(nrm[0]) + fabsf(nrm[1]) + fabsf(nrm[2]), ex = nrm[0] / sum, ey = nrm[1] / sum;
                if (nrm[2] < 0.0f) {
                    f32 fx = (1.0f - fabsf(ey)) * (ex >= 0.0f ? 1.0f : -1.0f);
                    f32 fy = (1.0f - fabsf(ex)) * (ey >= 0.0f ? 1.0f : -1.0f);
                    ex = fx, ey = fy;
                }
                n[i * 4] = (u8)lroundf((ex * 0.5f + 0.5f) * 255.0f);
                n[i * 4 + 1] = (u8)lroundf((ey * 0.5f + 0.5f) * 255.0f);
                n[i * 4 + 3] = 255;
            }
        GpuTextureMipsDesc dd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F,    k_width, k_height, 1, 1, d.data(),
                                 d.size() * 4,        "render_screen_bench depth"};
        depth = gpu_make_texture_mips(&dd);
        normal = gpu_make_texture_rgba8(k_width, k_height, n.data(), 0);
        GpuRenderTargetDesc fd = {};
        fd.label = "render_screen_bench frame";
        fd.width = k_width;
        fd.height = k_height;
        fd.color_count = 1;
        fd.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
        frame = gpu_make_render_target(&fd);
        gpu_begin_frame();
        GpuPassDesc clear = {};
        clear.render_target = frame;
        clear.clear_color[0] = 0.5f, clear.clear_color[1] = 0.4f, clear.clear_color[2] = 0.3f;
        gpu_begin_pass(&clear);
        gpu_end_pass();
        gpu_end_frame();
    }
    ~CourtyardSurfaces() {
        if (depth) gpu_destroy_texture(depth);
        if (normal) gpu_destroy_texture(normal);
        if (frame) gpu_destroy_render_target(frame);
    }
};

// 600 frames after 60 warm-up ones, each `record` in a GPU timer scope beside the copy of the
// frame's colour; the ratio sums of the row against the copy. False when a timer is missing or
// gave no time.
template <typename Record>
bool courtyard_timed_rows(benchmark::State& state, const char* label, GpuTexture colour, BenchBlit* blit,
                          BenchLoad* load, BenchRatioSums* sums, Record&& record) {
    GpuTimer timer = gpu_create_timer(label);
    bool ok = timer != 0;
    std::vector<double> row_ms, blit_ms;
    for (auto _ : state) {
        if (!ok) break;
        row_ms.clear();
        blit_ms.clear();
        bench_load_sample(load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            gpu_begin_frame();
            gpu_timer_begin(timer);
            record(f);
            gpu_timer_end(timer);
            gpu_texture_barrier(colour, GPU_USE_SHADER_READ);
            bench_blit_record(blit, colour);
            gpu_end_frame();
            if (f >= k_warmup) {
                row_ms.push_back(gpu_timer_read_ms(timer));
                blit_ms.push_back(gpu_timer_read_ms(blit->timer));
            }
        }
        gpu_wait_idle();
        ok = bench_ratio_add(sums, &row_ms, &blit_ms) && ok;
        state.SetIterationTime(sums->last_row_median / 1000.0);
    }
    if (timer) gpu_destroy_timer(timer);
    return ok;
}

// Frames until `ready` holds or 60 s pass (the compute pipelines compile in the background).
template <typename Ready>
bool courtyard_wait(const BenchBlit* blit, Ready&& ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !(ready() && bench_blit_ready(blit))) {
        os_sleep_us(1000);
        gpu_begin_frame();
        gpu_end_frame();
    }
    return ready() && bench_blit_ready(blit);
}

//   courtyard_gtao_half_gpu: ground-truth ambient occlusion at half rate (the deinterleaved
//     path, MEDIUM's 2 slices x 2 steps, 2 blur passes, the 5-tap upscale to 1280 x 720) over the
//     courtyard's ray-cast depth and normals, against the copy in the same frames (target: at
//     most 2 times the copy). Its check: the output's open ground far from the walls is
//     unoccluded and the ground along the side walls' feet is darker.
void BM_courtyard_gtao_half_gpu(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    Courtyard yard(0, k_scene_decals);
    CourtyardSurfaces scene(yard.camera);
    GpuRenderTarget copy = courtyard_copy_target();
    BenchBlit blit;
    bench_blit_init(&blit, copy, k_width, k_height);
    GtaoState ao = {};
    RendererGtaoDesc desc = {};
    desc.resolution = GTAO_RESOLUTION_HALF;
    desc.quality = GTAO_QUALITY_MEDIUM;
    gtao_state_init(&ao, &desc, k_width, k_height);
    GpuTexture colour = gpu_get_render_target_color(scene.frame, 0);
    bool ok = courtyard_wait(&blit, [&] { return gtao_pipelines_ready(&ao) == 1u; });
    BenchLoad load;
    bench_load_begin(&load);
    BenchRatioSums sums = {};
    GpuTexture out = 0;
    if (ok)
        ok = courtyard_timed_rows(state, "bench: gtao", colour, &blit, &load, &sums, [&](u32 f) {
            out = gtao_run_view(&ao, &yard.camera, scene.depth, scene.normal, f, nullptr, 0);
        });
    // The middle of the yard's ground open, the ground at the side walls' feet occluded.
    std::vector<u8> px(k_width * k_height * 4);
    ok = ok && out && gpu_read_texture(out, 0, 0, px.data(), (u32)px.size()) == 1u;
    f64 open = 0.0, foot = 0.0;
    u32 open_n = 0, foot_n = 0;
    for (u32 y = 0; ok && y < k_height; y++)
        for (u32 x = 0; x < k_width; x += 2) {
            Vec3 o, dir;
            camera_screen_ray(&yard.camera, (f32)x + 0.5f, (f32)y + 0.5f, (f32)k_width, (f32)k_height, &o, &dir);
            f32 v = px[(y * k_width + x) * 4] / 255.0f;
            if (dir.y >= 0.0f) continue;
            f32 t = -o.y / dir.y, gx = o.x + t * dir.x, gz = o.z + t * dir.z;
            if (fabsf(gx) < 10.0f && gz > -20.0f && gz < 10.0f) open += v, open_n++;
            // The ground along the side walls' feet, where the effect's radius spans pixels (the
            // back wall is far enough for it to be under a pixel).
            if (fabsf(gx) > 29.5f && fabsf(gx) < 30.0f && gz > -28.0f && gz < -12.0f) foot += v, foot_n++;
        }
    bool timed = ok;
    ok = ok && open_n > 100 && foot_n > 10 && open / open_n > 0.99 && foot / foot_n < open / open_n - 0.02;
    if (!ok) {
        static char why[160];
        snprintf(why, sizeof why, "%s: open ground %.3f (%u px), wall foot %.3f (%u px)",
                 timed ? "the occlusion is wrong" : "a pipeline or timer is missing, or a timer gave no time",
                 open_n ? open / open_n : 0.0, open_n, foot_n ? foot / foot_n : 0.0, foot_n);
        state.SkipWithError(why);
    }
    bench_ratio_report(state, &sums, "gtao");
    state.counters["open_visibility"] = open_n ? open / open_n : 0.0;
    state.counters["wall_foot_visibility"] = foot_n ? foot / foot_n : 0.0;
    state.counters["target_ratio"] = 2.0;
    bench_load_report(state, &load, 1);
    gtao_destroy_targets(&ao);
    gtao_destroy_pipelines(&ao);
    bench_blit_destroy(&blit);
    gpu_destroy_render_target(copy);
}
BENCHMARK(BM_courtyard_gtao_half_gpu)
    ->Name("courtyard_gtao_half_gpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

//   courtyard_ssr_gpu/<mode>: screen-space reflections over the courtyard's depth and normals,
//     mode 0 (half the steps against level 0, the resolve into the output) and mode 1 (the Hi-Z
//     march; no smoothness texture, so the resolve writes the output), the trace with the frame
//     copy for the next one in the timed scope, against the copy in the same frames (target: at
//     most 3 times the copy). Its check: the ground reflects the walls somewhere (confidence
//     above 0).
void BM_courtyard_ssr_gpu(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    const u32 mode = (u32)state.range(0);
    Courtyard yard(0, k_scene_decals);
    CourtyardSurfaces scene(yard.camera);
    GpuRenderTarget copy = courtyard_copy_target();
    BenchBlit blit;
    bench_blit_init(&blit, copy, k_width, k_height);
    SsrState ssr = {};
    ssr_set_sizes(&ssr, k_width, k_height, mode);
    ssr_create_pipelines(&ssr);
    ssr_create_targets(&ssr);
    SsrParams params;
    ssr_params_default(&params);
    RendererViewParams view;
    view_params_from_camera(&view, &yard.camera, yard.camera.proj, (i32)k_width, (i32)k_height, 1, nullptr);
    GpuTexture colour = gpu_get_render_target_color(scene.frame, 0);
    bool ok = courtyard_wait(&blit, [&] { return ssr_pipelines_ready(&ssr) == 1u; });
    BenchLoad load;
    bench_load_begin(&load);
    BenchRatioSums sums = {};
    GpuTexture out = 0;
    if (ok) {
        gpu_begin_frame();
        ssr_copy_frame(&ssr, colour, &view, 1.0f);  // a history to reflect from the first frame
        gpu_end_frame();
        SsrFrameInputs in = {&view, scene.depth, scene.normal, 0, 1.0f, 0.0f};
        ok = courtyard_timed_rows(state, "bench: ssr", colour, &blit, &load, &sums, [&](u32) {
            out = ssr_trace(&ssr, &params, &in);
            ssr_copy_frame(&ssr, colour, &view, 1.0f);
        });
    }
    std::vector<u16> px(k_width * k_height * 4);
    ok = ok && out && gpu_read_texture(out, 0, 0, px.data(), (u32)px.size() * 2) == 1u;
    u32 reflecting = 0, hash = 2166136261u;
    for (size_t i = 3; ok && i < px.size(); i += 4) reflecting += mesh_half_to_float(px[i]) > 0.0f;
    // The output's bits hashed (FNV-1a over the half floats): a change to the passes' layout
    // that keeps the results keeps it.
    for (size_t i = 0; ok && i < px.size(); i++) hash = (hash ^ px[i]) * 16777619u;
    ok = ok && reflecting > k_width * k_height / 100;
    if (!ok) state.SkipWithError("a pipeline or timer is missing, a timer gave no time, or nothing reflects");
    bench_ratio_report(state, &sums, "ssr");
    state.counters["mode"] = mode;
    state.counters["reflecting_share"] = (double)reflecting / (double)(k_width * k_height);
    state.counters["output_hash"] = hash;
    state.counters["target_ratio"] = 3.0;
    bench_load_report(state, &load, 1);
    ssr_destroy_targets(&ssr);
    ssr_destroy_pipelines(&ssr);
    bench_blit_destroy(&blit);
    gpu_destroy_render_target(copy);
}
BENCHMARK(BM_courtyard_ssr_gpu)
    ->Name("courtyard_ssr_gpu")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
