// Submesh processing on the 2CylinderEngine sample (Debian's assimp-testmodels) and a generated
// grid of about one million triangles (16 pieces of 255 x 128 quads, each within 16-bit indices):
// index stream size per triangle (raw 16-bit lists take 6 bytes), index decode time against a
// memcpy of the decoded list in the same row, post-transform cache misses (ACMR, 16-entry FIFO)
// after mesh_optimize_vertex_cache against the same list shuffled, and weld and tangent rates.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "engine/assets/import/import_primitive.h"
#include "lib/data/gltf.h"
#include "lib/memory.h"
#include "lib/mesh/mesh_index_codec.h"
#include "lib/mesh/mesh_tangents.h"
#include "lib/mesh/mesh_vertex_cache.h"
#include "lib/rng.h"
#include "os/os_file.h"
#include "os/os_time.h"

namespace {

// One 16-bit triangle list: three indices per triangle, each below vertices, so a piece can have
// at most 65,536 vertices. No vertex data is kept, because the codec and cache rows need only the
// indices.
struct MeshPiece {
    std::vector<u16> indices;
    u32 vertices;
};

// Owns one arena for the length of a scope. Whatever is taken through alloc lives until
// arena_reset or the end of the scope, so results needed longer are copied out first. Don't copy
// this struct: both copies would destroy the same arena.
struct BenchArena {
    Arena* arena = arena_create_raw(QV_GB(4), QV_MB(4));
    Allocator alloc;
    BenchArena() { arena_allocator(&alloc, arena); }
    ~BenchArena() { arena_destroy(arena); }
};

// Built on the first call and shared from then on, so callers that change indices work on a copy.
// Each piece has 256 x 129 = 33,024 vertices and 65,280 triangles; all sixteen are identical and
// together make 1,044,480 triangles.
const std::vector<MeshPiece>& grid_pieces() {
    static std::vector<MeshPiece> pieces = [] {
        std::vector<MeshPiece> out;
        const u32 w = 255, h = 128;
        for (u32 p = 0; p < 16; p++) {
            MeshPiece m;
            m.vertices = (w + 1) * (h + 1);
            for (u32 y = 0; y < h; y++)
                for (u32 x = 0; x < w; x++) {
                    // Corners of one quad: a and b on row y, c and d below them. At x = 0, y = 1
                    // they are 256, 257, 512 and 513. The largest index, 33,023, fits u16. Both
                    // triangles wind the same way and share the edge b-c.
                    u16 a = (u16)(y * (w + 1) + x), b = (u16)(a + 1), c = (u16)(a + w + 1), d = (u16)(c + 1);
                    m.indices.insert(m.indices.end(), {a, b, c, c, b, d});
                }
            out.push_back(std::move(m));
        }
        return out;
    }();
    return pieces;
}

// Returns an empty list when the sample can't be read or parsed, which callers must check before
// dividing by totals. The static keeps that result too, so the file is tried once per process.
const std::vector<MeshPiece>& engine_pieces() {
    static std::vector<MeshPiece> pieces = [] {
        std::vector<MeshPiece> out;
        BenchArena a;
        OsFileData f =
            os_read_file("/usr/share/assimp/models/glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb", &a.alloc);
        GltfDocument doc = {};
        if (!f.ok || !gltf_load_glb(f.data, (u32)f.size, nullptr, &doc, &a.alloc)) return out;
        for (u32 m = 0; m < doc.mesh_count; m++)
            for (u32 i = 0; i < doc.meshes[m].primitive_count; i++) {
                const GltfPrimitive* p = &doc.meshes[m].primitives[i];
                // Mode 4 is a glTF triangle list. 65,536 vertices still pass because their highest
                // index is 65,535, the largest u16. Primitives without indices are left out.
                if (p->mode != 4 || p->vertex_count > 65536 || !p->index_count) continue;
                MeshPiece piece;
                piece.vertices = p->vertex_count;
                // Rounds down to whole triangles: 302 indices give 300. The indices are copied
                // into the piece because the document's memory goes with the arena when this
                // lambda returns.
                for (u32 k = 0; k < p->index_count / 3 * 3; k++)
                    piece.indices.push_back((u16)import_primitive_index(p, k));
                out.push_back(std::move(piece));
            }
        return out;
    }();
    return pieces;
}

const std::vector<MeshPiece>& bench_pieces(i64 which) {
    return which == 0 ? engine_pieces() : grid_pieces();
}

// Cache-optimised and renumbered, as the submesh build codes them.
std::vector<MeshPiece> optimised_pieces(i64 which) {
    BenchArena a;
    // A copy, since the optimiser reorders in place and the shared lists must stay in source order
    // for the other rows.
    std::vector<MeshPiece> out = bench_pieces(which);
    for (MeshPiece& m : out) {
        mesh_optimize_vertex_cache(m.indices.data(), (u32)m.indices.size(), m.vertices, &a.alloc);
        // The remap table is dropped after the call: a piece has no vertex data to move along with
        // its renumbered indices.
        std::vector<u32> remap(m.vertices);
        mesh_fetch_remap(m.indices.data(), (u32)m.indices.size(), m.vertices, remap.data());
        arena_reset(a.arena);
    }
    return out;
}

// Simulates the FIFO with timestamps. The clock advances on misses only, so clock - stamp[v] tells
// how many entries were loaded since v, itself included; above 16, v has been pushed out. The
// triangles (0,1,2) and (2,1,3) miss 4 times, an ACMR of 2.0.
f64 bench_acmr(const std::vector<u16>& list, u32 vertices) {
    // Far enough below zero that the first use of every vertex counts as a miss.
    std::vector<i64> stamp(vertices, -1000);
    i64 clock = 0;
    u64 misses = 0;
    for (u16 v : list)
        if (clock - stamp[v] > 16) misses++, stamp[v] = clock++;
    return (f64)misses / (f64)(list.size() / 3);
}

// Fisher-Yates over whole triangles, from the back: each step settles triangle t - 1. Corners stay
// in order, so the winding survives, and the fixed seed gives the same shuffle on every run.
std::vector<u16> bench_shuffled(const std::vector<u16>& list) {
    Pcg32 g;
    pcg32_seed(&g, 99, 1);
    std::vector<u16> out = list;
    for (u32 t = (u32)out.size() / 3; t > 1; t--) {
        u32 j = pcg32_range_u32(&g, 0, t);
        for (u32 k = 0; k < 3; k++) std::swap(out[3 * (t - 1) + k], out[3 * j + k]);
    }
    return out;
}

// Encodes every piece: the stream size per triangle, and decodes checked against the source.
void BM_index_codec(benchmark::State& state) {
    std::vector<MeshPiece> pieces = optimised_pieces(state.range(0));
    if (pieces.empty()) return state.SkipWithError("sample model missing (package assimp-testmodels)");
    std::vector<std::vector<u8>> streams;
    u64 bytes = 0, triangles = 0;
    for (const MeshPiece& m : pieces) {
        std::vector<u8> s(mesh_index_encode_bound((u32)m.indices.size()));
        // The buffer starts at the encoder's bound and is cut to the bytes written, so s.size() is
        // the real stream length in the size counter and in the decodes.
        s.resize(mesh_index_encode(m.indices.data(), (u32)m.indices.size(), s.data()));
        bytes += s.size();
        triangles += m.indices.size() / 3;
        streams.push_back(std::move(s));
    }
    // Each decoded triangle is its source triangle, perhaps rotated; timed decodes must equal it.
    std::vector<std::vector<u16>> expected;
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::vector<u16>& src = pieces[i].indices;
        std::vector<u16> d(src.size());
        mesh_index_decode(streams[i].data(), (u32)streams[i].size(), (u32)src.size(), d.data());
        for (size_t t = 0; t < src.size(); t += 3) {
            bool same = false;
            // Tries the three rotations. Source (7,8,9) may come back as (8,9,7), matched at r =
            // 1, but (7,9,8) fails because it flips the winding.
            for (u32 r = 0; r < 3; r++)
                same |= d[t] == src[t + r] && d[t + 1] == src[t + (r + 1) % 3] && d[t + 2] == src[t + (r + 2) % 3];
            if (!same) return state.SkipWithError("decode differs from the source list");
        }
        // The checked decode becomes the reference, as a rotated triangle would fail a plain
        // comparison with the source.
        expected.push_back(std::move(d));
    }
    std::vector<u16> out;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<f64> decode_ns, copy_ns;
    for (auto _ : state) {
        bench_load_sample(&load);
        f64 d = 0, c = 0;
        for (size_t i = 0; i < pieces.size(); i++) {
            const std::vector<u16>& src = pieces[i].indices;
            // Cleared outside the timing. The grid's pieces are identical, so without this a
            // decode that wrote nothing would pass on the previous piece's output.
            out.assign(src.size(), 0);
            u64 t0 = os_now_ns();
            i32 ok = mesh_index_decode(streams[i].data(), (u32)streams[i].size(), (u32)src.size(), out.data());
            u64 t1 = os_now_ns();
            if (!ok || out != expected[i]) return state.SkipWithError("decode refused or changed its own stream");
            // Allocated and zeroed before t2, so the timed copy pays for neither the allocation
            // nor the first touch of its pages.
            std::vector<u16> copy(src.size());
            u64 t2 = os_now_ns();
            memcpy(copy.data(), out.data(), out.size() * 2);
            u64 t3 = os_now_ns();
            benchmark::DoNotOptimize(copy.data());
            d += (f64)(t1 - t0);
            c += (f64)(t3 - t2);
        }
        // One sample is the sum over all pieces, so the medians below are for the whole model.
        decode_ns.push_back(d);
        copy_ns.push_back(c);
    }
    state.counters["bytes_per_triangle"] = (f64)bytes / (f64)triangles;
    state.counters["triangles"] = (f64)triangles;
    state.counters["decode_ms"] = bench_median(decode_ns) * 1e-6;
    state.counters["memcpy_ms"] = bench_median(copy_ns) * 1e-6;
    state.counters["decode_over_memcpy"] = bench_median(decode_ns) / bench_median(copy_ns);
    bench_load_report(state, &load, 1);
}

// Only mesh_optimize_vertex_cache is timed; shuffling and both ACMR measurements run with the
// timer paused.
void BM_vertex_cache(benchmark::State& state) {
    const std::vector<MeshPiece>& pieces = bench_pieces(state.range(0));
    if (pieces.empty()) return state.SkipWithError("sample model missing (package assimp-testmodels)");
    BenchArena a;
    f64 shuffled_misses = 0, optimised_misses = 0, triangles = 0;
    BenchLoad load;
    bench_load_begin(&load);
    for (auto _ : state) {
        // Reset per iteration, so the counters describe one pass over the pieces. The seeded
        // shuffle makes every pass start from the same lists.
        shuffled_misses = optimised_misses = triangles = 0;
        for (const MeshPiece& m : pieces) {
            state.PauseTiming();
            std::vector<u16> list = bench_shuffled(m.indices);
            f64 t = (f64)(list.size() / 3);
            // Turns the ratio back into a miss count, so large pieces weigh more. 100 triangles at
            // 2.0 and 300 at 1.0 give 500 / 400 = 1.25, not 1.5.
            shuffled_misses += bench_acmr(list, m.vertices) * t;
            bench_load_sample(&load);
            state.ResumeTiming();
            mesh_optimize_vertex_cache(list.data(), (u32)list.size(), m.vertices, &a.alloc);
            state.PauseTiming();
            optimised_misses += bench_acmr(list, m.vertices) * t;
            triangles += t;
            arena_reset(a.arena);
            state.ResumeTiming();
        }
    }
    state.counters["acmr_shuffled"] = shuffled_misses / triangles;
    state.counters["acmr_optimised"] = optimised_misses / triangles;
    state.counters["ratio"] = optimised_misses / shuffled_misses;
    state.counters["triangles_per_s"] = benchmark::Counter(triangles, benchmark::Counter::kIsIterationInvariantRate);
    bench_load_report(state, &load, 1);
}

// A de-indexed grid (one vertex per corner, positions, normals and UVs), welded back or given
// tangents.
struct CornerGrid {
    std::vector<f32> pos, nrm, uv;
    u32 corners = 0;
};

// Writes six corners per quad with nothing shared. Corners at one grid point come from the same x
// and y, so their values are identical and the weld can merge them.
CornerGrid corner_grid_make(u32 w, u32 h) {
    {
        CornerGrid c;
        auto put = [&](u32 x, u32 y) {
            f32 fx = (f32)x / w, fy = (f32)y / h;
            c.pos.insert(c.pos.end(), {fx, 0.1f * sinf(8 * fx) * cosf(6 * fy), fy});
            // A constant normal, not the surface's own, so normals never keep two corners of a
            // grid point apart.
            c.nrm.insert(c.nrm.end(), {0, 1, 0});
            c.uv.insert(c.uv.end(), {fx, fy});
            c.corners++;
        };
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++) {
                put(x, y), put(x + 1, y), put(x, y + 1);
                put(x, y + 1), put(x + 1, y), put(x + 1, y + 1);
            }
        return c;
    }
}

// The whole grid in one primitive: 1,001,112 triangles.
const CornerGrid& corner_grid() {
    static CornerGrid g = corner_grid_make(708, 707);
    return g;
}

// One of the grid's 16 pieces (65,280 triangles): tangent generation takes its working memory
// from the thread's 64 MiB temporary arena, which holds a piece of this size.
const CornerGrid& corner_piece() {
    static CornerGrid g = corner_grid_make(255, 128);
    return g;
}

void BM_weld(benchmark::State& state) {
    const CornerGrid& g = corner_grid();
    BenchArena a;
    BenchLoad load;
    bench_load_begin(&load);
    u32 unique = 0;
    for (auto _ : state) {
        state.PauseTiming();
        GltfPrimitive p = {};
        p.mode = 4;
        p.vertex_count = g.corners;
        // Fresh copies for every iteration, kept outside the timing. The primitive only points
        // into them, so they must outlive the weld.
        std::vector<f32> pos = g.pos, nrm = g.nrm, uv = g.uv;
        // The counts here are floats, not vertices: three per corner, and two for the UVs.
        p.positions = {(u32)pos.size(), pos.data()};
        p.normals = {(u32)nrm.size(), nrm.data()};
        p.texcoord0 = {(u32)uv.size(), uv.data()};
        bench_load_sample(&load);
        state.ResumeTiming();
        import_primitive_weld(&p, &a.alloc);
        state.PauseTiming();
        // Read before the arena is reset and after the weld has updated it.
        unique = p.vertex_count;
        arena_reset(a.arena);
        state.ResumeTiming();
    }
    // 708 x 707 quads have 709 x 708 = 501,972 grid points, down from 3,003,336 corners.
    if (unique != 709u * 708u) state.SkipWithError("weld left the wrong vertex count");
    state.counters["triangles_per_s"] =
        benchmark::Counter((f64)(g.corners / 3), benchmark::Counter::kIsIterationInvariantRate);
    bench_load_report(state, &load, 1);
}

void BM_tangents(benchmark::State& state) {
    const CornerGrid& g = corner_piece();
    BenchArena a;
    // Four floats per corner: the tangent's direction, then its sign. Each run overwrites the same
    // buffer.
    std::vector<f32> out((size_t)g.corners * 4);
    BenchLoad load;
    bench_load_begin(&load);
    for (auto _ : state) {
        bench_load_sample(&load);
        // Sixteen runs over the same piece make 1,044,480 triangles per iteration, the total that
        // the rate counter uses.
        for (u32 piece = 0; piece < 16; piece++)
            mesh_generate_tangents(g.pos.data(), g.nrm.data(), g.uv.data(), g.corners / 3, out.data(), &a.alloc);
    }
    // U grows along x and the normal is +y, so the first tangent should point along +x. The
    // negated form also catches a NaN, which a direct less-than test would let through.
    if (!(out[0] > 0.9f && out[3] == 1.0f)) state.SkipWithError("unexpected tangent on the grid");
    state.counters["triangles_per_s"] =
        benchmark::Counter((f64)(16 * (g.corners / 3)), benchmark::Counter::kIsIterationInvariantRate);
    bench_load_report(state, &load, 1);
}

}  // namespace

// Argument 0: the 2CylinderEngine sample; 1: the generated grid.
BENCHMARK(BM_index_codec)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
// The iteration count is fixed because the library would otherwise choose it from timed work
// alone, while much of this row's work is untimed.
BENCHMARK(BM_vertex_cache)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_weld)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tangents)->Iterations(2)->Unit(benchmark::kMillisecond);
