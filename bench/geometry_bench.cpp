// geometry_bench: cooked submesh decoding and the geometry pool's deferred drain, over one seeded
// mesh of 1,002,528 triangles (a 709 x 709 grid of noisy heights, normals and UVs, 32-bit
// indices), split into parts of at most 65535 vertices (mesh_desc_split) and each part cooked by
// the import's encoder (submesh_encode). The uncompressed form of the same parts is the
// SubMeshPackedBlob written from one reference decode.
//   decode_indices: mesh_index_decode of every part's index stream into one output list, against
//     memcpy of the packed blobs' index arrays into the same list. One lane.
//   decode_submesh: submesh_blob_decode_vertices of every part (indices and packed vertex words;
//     the indices then copied out of the decoder's scratch, as the pool's drain does), against
//     memcpy of the packed blobs' words and indices. One lane.
//   Both rows: rounds of the two sides taking turns at going first; the outputs are cleared before
//   each side and compared byte for byte with the reference after it. Counters "ours_GBps",
//   "memcpy_GBps" (output bytes over the median time of the side) and "ratio" (ours over memcpy;
//   the target is at least 0.125).
//   drain: every part queued with geometry_pool_add_blob (deferred), then geometry_pool_drain on
//     1 lane and on the row's lanes (1, 2 or 4), in turns; after each drain the pool's CPU copies of
//     words and indices equal the reference, then the ranges are freed and four frames pass so the
//     storage returns. The pool needs a device: lavapipe (LP_NUM_THREADS=1), offscreen; the timed
//     part is the drain alone, on the CPU. Counters "one_lane_ms", "lanes_ms" and "speedup" (one
//     lane over the row's lanes; the target is at least 3 at 4 lanes).
// First measurement (medians of 5, load average 6.3 on 8 CPUs, 4 to 5 other threads runnable):
//   decode_indices 2.2 GB/s against memcpy 10.7 GB/s, ratio 0.21 (target 0.125 holds);
//   decode_submesh 0.096 GB/s against 10.4 GB/s, ratio 0.009 (target missed by about 14x: the
//   time is the vertex streams' serial rANS symbol decode, the corner table and the parallelogram
//   traversal, not the packing); drain 1 lane 150-190 ms, 2 lanes 1.9x, 4 lanes 3.1x (target 3).
// Rows report the machine's load (bench_util.h) with the row's lanes as its threads. Run with
// --benchmark_repetitions=5 (or more).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_gpu_device.h"
#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/assets/import/submesh_encode.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/geometry_pool.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/submesh_decode.h"
#include "lib/blob_asset.h"
#include "lib/mesh/mesh_index_codec.h"
#include "lib/thread_context.h"
#include "support/test_arena.h"

const QvAppConfig qv_app_config = {.name = "geometry bench"};

namespace {

constexpr u32 k_grid = 709;  // vertices a side: 2 x 708 x 708 triangles
constexpr u32 k_rounds = 5;

// A blob whose first record (record_size bytes) `fill` writes, copied out of the builder.
template <typename Fill>
std::vector<u8> build_blob(TestArena& arena, u32 record_size, Fill fill) {
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    fill(&b, blob_builder_alloc(&b, record_size, 8));
    void* data;
    u32 size;
    blob_builder_finish(&b, arena.get(), &data, &size);
    return std::vector<u8>((u8*)data, (u8*)data + size);
}

// The cooked parts, their packed form, and the reference output laid end to end.
struct GeometryCorpus {
    std::vector<std::vector<u8>> cooked;  // one blob a part, the record at its start
    std::vector<std::vector<u8>> packed;  // one blob a part, a SubMeshPackedBlob at its start
    std::vector<SubMeshPacked> packed_views;
    std::vector<u32> word_first, index_first;
    std::vector<u32> words;  // every part's packed words, in part order
    std::vector<u16> indices;
    u32 triangles = 0;
    u64 cooked_bytes = 0;
    bool ok = false;

    GeometryCorpus() {
        u32 V = k_grid * k_grid;
        std::vector<f32> pos((size_t)V * 3), nrm((size_t)V * 3), uv((size_t)V * 2);
        std::vector<f32> height(V);
        u32 seed = 0x9E3779B9u;
        for (u32 v = 0; v < V; v++) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            u32 x = v % k_grid, y = v / k_grid;
            height[v] = 0.5f * sinf((f32)x * 0.05f) * cosf((f32)y * 0.07f) + (f32)(seed >> 8) * (0.02f / 16777216.0f);
        }
        for (u32 v = 0; v < V; v++) {
            u32 x = v % k_grid, y = v / k_grid;
            f32 dx = height[y * k_grid + (x + 1 < k_grid ? x + 1 : x)] - height[y * k_grid + (x ? x - 1 : x)];
            f32 dz = height[(y + 1 < k_grid ? y + 1 : y) * k_grid + x] - height[(y ? y - 1 : y) * k_grid + x];
            f32 n[3] = {-dx * 5.0f, 1.0f, -dz * 5.0f};
            f32 len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            pos[v * 3] = (f32)x * 0.1f;
            pos[v * 3 + 1] = height[v];
            pos[v * 3 + 2] = (f32)y * 0.1f;
            for (u32 c = 0; c < 3; c++) nrm[v * 3 + c] = n[c] / len;
            uv[v * 2] = (f32)x / (f32)(k_grid - 1);
            uv[v * 2 + 1] = (f32)y / (f32)(k_grid - 1);
        }
        std::vector<u32> idx;
        idx.reserve((size_t)(k_grid - 1) * (k_grid - 1) * 6);
        for (u32 y = 0; y + 1 < k_grid; y++) {
            for (u32 x = 0; x + 1 < k_grid; x++) {
                u32 a = y * k_grid + x, b = a + 1, c = a + k_grid, d = c + 1;
                idx.insert(idx.end(), {a, b, c, c, b, d});
            }
        }
        triangles = (u32)idx.size() / 3;

        TestArena arena;
        SubMeshDesc desc = {};
        desc.vertex_count = V;
        desc.index_count = (u32)idx.size();
        desc.index_format = 1;
        desc.indices = idx.data();
        desc.positions = pos.data();
        desc.normals = nrm.data();
        desc.uvs = uv.data();
        MeshDesc parts = mesh_desc_split(&desc, arena.get());
        ok = parts.submesh_count > 1;
        for (u32 i = 0; i < parts.submesh_count && ok; i++) {
            const SubMeshDesc& part = parts.submeshes[i];
            GltfPrimitive p = {};
            p.mode = 4;
            p.vertex_count = part.vertex_count;
            p.positions = {part.vertex_count * 3, (f32*)part.positions};
            p.normals = {part.vertex_count * 3, (f32*)part.normals};
            p.texcoord0 = {part.vertex_count * 2, (f32*)part.uvs};
            p.index_count = part.index_count;
            p.index_data = (void*)part.indices;
            p.index_data_size = part.index_count * 2;
            std::vector<u32> remap(part.vertex_count);
            cooked.push_back(build_blob(arena, sizeof(SubMeshBlobAsset), [&](BlobBuilder* b, void* rec) {
                ok = submesh_encode(b, (SubMeshBlobAsset*)rec, &p, "/bench", "part", remap.data(), nullptr, 0, nullptr,
                                    0) == 1;
            }));
            cooked_bytes += cooked.back().size();
        }
        // The reference decode, and the packed record written from it.
        for (size_t i = 0; i < cooked.size() && ok; i++) {
            SubMeshBlobSource src = source(i);
            SubMeshPacked ref;
            const char* error = nullptr;
            ok = submesh_blob_decode(&src, &ref, arena.get(), &error) == 1;
            if (!ok) break;
            word_first.push_back((u32)words.size());
            index_first.push_back((u32)indices.size());
            words.insert(words.end(), ref.vertices, ref.vertices + (size_t)ref.vertex_count * ref.stride);
            indices.insert(indices.end(), ref.indices, ref.indices + ref.index_count);
            packed.push_back(build_blob(arena, sizeof(SubMeshPackedBlob), [&](BlobBuilder* b, void* rec) {
                submesh_packed_blob_write(b, (SubMeshPackedBlob*)rec, &ref);
            }));
        }
        for (size_t i = 0; i < packed.size() && ok; i++) {
            SubMeshPacked view;
            const char* error = nullptr;
            ok = submesh_packed_from_blob(packed[i].data(), packed[i].size(),
                                          (const SubMeshPackedBlob*)packed[i].data(), &view, &error) == 1;
            packed_views.push_back(view);
        }
    }
    SubMeshBlobSource source(size_t i) const {
        return {cooked[i].data(), cooked[i].size(), (const SubMeshBlobAsset*)cooked[i].data()};
    }
};

const GeometryCorpus& corpus() {
    static GeometryCorpus c;
    return c;
}

double elapsed_ns(std::chrono::steady_clock::time_point t0) {
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

// bench_run_lanes starts every lane with fresh temporary arenas, where the engine's lanes keep
// theirs for the program's life: the decoders' scratch pages are touched before anything is timed.
void lane_scratch_touch() {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    void* p = arena_push(scope.arena, QV_MB(24), 64, 0);
    if (p) memset(p, 1, QV_MB(24));
    temp_alloc_scope_end(&scope);
}

// ---- Decoding on one lane against memcpy ----

// Ours decodes into the outputs, the peer copies the packed blobs into them; `with_words` 0
// leaves the words out of both sides.
bool decode_side(const GeometryCorpus& c, u32 side, bool with_words, u32* words, u16* indices) {
    bool ok = true;
    for (size_t i = 0; i < c.cooked.size(); i++) {
        u32* w = words + c.word_first[i];
        u16* ix = indices + c.index_first[i];
        if (side == 1) {
            const SubMeshPacked& p = c.packed_views[i];
            if (with_words) memcpy(w, p.vertices, (size_t)p.vertex_count * p.stride * 4);
            memcpy(ix, p.indices, (size_t)p.index_count * 2);
            continue;
        }
        SubMeshBlobSource src = c.source(i);
        if (!with_words) {
            const char* why = nullptr;
            u32 bytes = 0;
            const u8* stream = (const u8*)blob_array_checked(src.blob, src.size, &src.record->compressed_indices, 1,
                                                             "u8", &bytes, &why);
            ok = ok && stream && mesh_index_decode(stream, bytes, src.record->index_count, ix);
            continue;
        }
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        SubMeshPacked out;
        const char* error = nullptr;
        if (submesh_blob_decode_vertices(&src, w, &out, &scope.allocator, &error))
            memcpy(ix, out.indices, (size_t)out.index_count * 2);
        else
            ok = false;
        temp_alloc_scope_end(&scope);
    }
    return ok;
}

void run_decode(benchmark::State& state, bool with_words) {
    const GeometryCorpus& c = corpus();
    if (!c.ok) {
        state.SkipWithError("the mesh did not split, cook or decode");
        return;
    }
    std::vector<u32> words(c.words.size());
    std::vector<u16> indices(c.indices.size());
    double out_bytes = (double)indices.size() * 2 + (with_words ? (double)words.size() * 4 : 0.0);
    BenchLoad load;
    bench_load_begin(&load);
    double sums[2] = {0, 0};
    u32 runs = 0;
    bool ok = true;
    for (auto _ : state) {
        std::vector<double> times[2];
        bench_run_lanes(1, [&](u32) {
            lane_scratch_touch();
            for (u32 round = 0; round < k_rounds; round++) {
                for (u32 turn = 0; turn < 2; turn++) {
                    u32 side = turn ^ (round & 1);
                    memset(words.data(), 0, words.size() * 4);
                    memset(indices.data(), 0, indices.size() * 2);
                    bench_load_sample(&load);
                    auto t0 = std::chrono::steady_clock::now();
                    bool side_ok = decode_side(c, side, with_words, words.data(), indices.data());
                    times[side].push_back(elapsed_ns(t0));
                    ok = ok && side_ok && indices == c.indices && (!with_words || words == c.words);
                }
            }
        });
        sums[0] += bench_median(times[0]);
        sums[1] += bench_median(times[1]);
        runs++;
        state.SetIterationTime(bench_median(times[0]) / 1e9);
    }
    if (!ok) state.SkipWithError("a decode or copy did not reproduce the packed words and indices");
    double ours = sums[0] / runs, peer = sums[1] / runs;
    state.counters["ours_GBps"] = out_bytes / ours;
    state.counters["memcpy_GBps"] = out_bytes / peer;
    state.counters["ratio"] = peer / ours;
    state.counters["out_MB"] = out_bytes / 1e6;
    state.counters["cooked_MB"] = (double)c.cooked_bytes / 1e6;
    state.counters["parts"] = (double)c.cooked.size();
    state.counters["triangles"] = c.triangles;
    bench_load_report(state, &load, 1);
}

void BM_decode_indices(benchmark::State& state) {
    run_decode(state, false);
}
void BM_decode_submesh(benchmark::State& state) {
    run_decode(state, true);
}

// ---- The pool's drain over the lanes ----

GeometryPool*& drain_target() {
    static GeometryPool* pool;
    return pool;
}

// Queues every part, drains on `lanes` lanes (timed, ns) and checks the CPU copies.
bool drain_once(GeometryPool* pool, const GeometryCorpus& c, u32 lanes, BenchLoad* load, double* ns) {
    std::vector<GeometryRange> ranges(c.cooked.size());
    bool ok = true;
    for (size_t i = 0; i < c.cooked.size(); i++) {
        SubMeshBlobSource src = c.source(i);
        ok = ok && geometry_pool_add_blob(pool, &src, 1, &ranges[i]) == 1;
    }
    drain_target() = pool;
    bench_load_sample(load);
    double t = 0.0;
    bench_run_lanes(lanes, [&](u32) {
        lane_scratch_touch();
        LANE_SYNC();
        auto t0 = std::chrono::steady_clock::now();
        geometry_pool_drain(drain_target());  // ends on a barrier of every lane
        if (is_main_thread()) t = elapsed_ns(t0);
    });
    *ns = t;
    GeometryPoolBuffers bufs = geometry_pool_buffers(pool);
    for (size_t i = 0; i < ranges.size() && ok; i++) {
        const GeometryRange& r = ranges[i];
        ok = memcmp(geometry_pool_vertex_ptr(pool, &r), c.words.data() + c.word_first[i],
                    (size_t)r.vertices.count * 4) == 0 &&
             memcmp(bufs.index_cpu + r.indices.first, c.indices.data() + c.index_first[i], (size_t)r.index_count * 2) ==
                 0;
    }
    for (const GeometryRange& r : ranges) geometry_pool_free(pool, &r);
    for (u32 f = 0; f <= GEOMETRY_POOL_FREE_DELAY_FRAMES; f++) {
        gpu_begin_frame();
        geometry_pool_update(pool);
        gpu_end_frame();
    }
    gpu_wait_idle();
    return ok && geometry_pool_stats(pool).pending_decodes == 0;
}

void BM_drain(benchmark::State& state) {
    const GeometryCorpus& c = corpus();
    if (!c.ok) {
        state.SkipWithError("the mesh did not split, cook or decode");
        return;
    }
    if (!bench_offscreen_device(state)) return;
    u32 lanes = (u32)state.range(0);
    TestArena arena;
    GeometryPoolDesc d = {};
    d.vertex_initial_bytes = d.vertex_reserve_bytes = QV_MB(32);
    d.index_initial_bytes = d.index_reserve_bytes = QV_MB(16);
    GeometryPool* pool = geometry_pool_create(&d, arena.get());
    BenchLoad load;
    bench_load_begin(&load);
    double sums[2] = {0, 0};
    u32 runs = 0;
    bool ok = pool != nullptr;
    for (auto _ : state) {
        if (!ok) break;
        std::vector<double> times[2];
        for (u32 round = 0; round < k_rounds; round++) {
            for (u32 turn = 0; turn < 2; turn++) {
                u32 side = turn ^ (round & 1);
                double ns = 0.0;
                ok = ok && drain_once(pool, c, side ? lanes : 1, &load, &ns);
                times[side].push_back(ns);
            }
        }
        sums[0] += bench_median(times[0]);
        sums[1] += bench_median(times[1]);
        runs++;
        state.SetIterationTime(bench_median(times[1]) / 1e9);
    }
    if (!ok) state.SkipWithError("a drain did not reproduce the reference words and indices");
    state.counters["one_lane_ms"] = runs ? sums[0] / runs / 1e6 : 0.0;
    state.counters["lanes_ms"] = runs ? sums[1] / runs / 1e6 : 0.0;
    state.counters["speedup"] = sums[1] > 0.0 ? sums[0] / sums[1] : 0.0;
    state.counters["lanes"] = lanes;
    bench_load_report(state, &load, lanes);
    geometry_pool_destroy(pool);
}

BENCHMARK(BM_decode_indices)->Name("decode_indices")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_submesh)->Name("decode_submesh")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_drain)->Name("drain")->ArgName("lanes")->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
