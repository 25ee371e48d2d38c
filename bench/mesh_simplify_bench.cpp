// mesh_simplify_bench: the mesh simplifier against the floor of any quadric simplifier, one plain
// pass over the same mesh that builds the face quadrics and the edge list, measured in the same
// process over interleaved rounds on the same inputs (warm in the cache for both sides):
//   sphere: a noisy closed sphere of about 1M triangles;
//   seams:  a 512 × 512-quad height grid with UV seams every 128 columns, attributes (u, v) weighed;
//   holes:  a 512 × 512-quad height grid with a 4 × 4 hole in every 16 × 16 block (open borders).
// Targets 50, 10 and 1 % of the input's triangles with no error limit. Counters: nanoseconds per
// input triangle of both sides (medians), their ratio (target at 1 %: at most 20), the achieved
// error relative to the mesh extent, the triangles left, and the machine's load.
#include <benchmark/benchmark.h>
#include <float.h>
#include <math.h>

#include <chrono>
#include <vector>

#include "bench_util.h"
#include "engine/rendering/mesh_simplify.h"
#include "lib/memory.h"
#include "lib/rng.h"

namespace {

constexpr u32 kRounds = 5;
constexpr u32 kFloats = 5;  // position, then u and v
constexpr u32 kStride = kFloats * 4;

struct BenchMesh {
    std::vector<f32> verts;
    std::vector<u32> idx;
    bool attributes;
    u32 vertex_count() const { return (u32)(verts.size() / kFloats); }
};

f32 noise(u32 seed) {
    return (f32)(splitmix64(seed) >> 40) / (f32)(1u << 23) - 1.0f;
}

BenchMesh noisy_sphere(u32 rings, u32 segments) {
    BenchMesh m;
    m.attributes = false;
    auto add = [&](f32 x, f32 y, f32 z) { m.verts.insert(m.verts.end(), {x, y, z, 0, 0}); };
    add(0, 0, 1);
    for (u32 r = 1; r < rings; ++r) {
        f32 th = 3.14159265f * (f32)r / (f32)rings;
        for (u32 s = 0; s < segments; ++s) {
            f32 ph = 6.2831853f * (f32)s / (f32)segments;
            f32 rr = 1.0f + 0.002f * noise(r * segments + s);
            add(rr * sinf(th) * cosf(ph), rr * sinf(th) * sinf(ph), rr * cosf(th));
        }
    }
    add(0, 0, -1);
    u32 bottom = m.vertex_count() - 1;
    auto at = [&](u32 r, u32 s) { return 1 + (r - 1) * segments + s % segments; };
    for (u32 s = 0; s < segments; ++s) m.idx.insert(m.idx.end(), {0, at(1, s), at(1, s + 1)});
    for (u32 r = 1; r + 1 < rings; ++r) {
        for (u32 s = 0; s < segments; ++s) {
            m.idx.insert(m.idx.end(), {at(r, s), at(r + 1, s), at(r + 1, s + 1)});
            m.idx.insert(m.idx.end(), {at(r, s), at(r + 1, s + 1), at(r, s + 1)});
        }
    }
    for (u32 s = 0; s < segments; ++s) m.idx.insert(m.idx.end(), {bottom, at(rings - 1, s + 1), at(rings - 1, s)});
    return m;
}

// n × n quads on a noisy height field. seam_every > 0 duplicates every seam_every-th column (the
// right-hand quads use the copies, with u restarting at 0); hole_every > 0 leaves out a 4 × 4 block
// of quads in every hole_every × hole_every block.
BenchMesh height_grid(u32 n, u32 seam_every, u32 hole_every) {
    BenchMesh m;
    m.attributes = seam_every > 0;
    std::vector<u32> left((size_t)(n + 1) * (n + 1)), right(left.size());
    for (u32 y = 0; y <= n; ++y) {
        for (u32 x = 0; x <= n; ++x) {
            f32 z = 2.0f * sinf((f32)x * 0.05f) * cosf((f32)y * 0.04f) + 0.05f * noise(y * (n + 1) + x);
            size_t k = (size_t)y * (n + 1) + x;
            bool seam = seam_every && x % seam_every == 0 && x > 0 && x < n;
            f32 u = seam_every ? (f32)(x % seam_every) / (f32)seam_every : 0.0f;
            left[k] = m.vertex_count();
            m.verts.insert(m.verts.end(), {(f32)x, (f32)y, z, seam ? 1.0f : u, (f32)y / (f32)n});
            right[k] = left[k];
            if (seam) {
                right[k] = m.vertex_count();
                m.verts.insert(m.verts.end(), {(f32)x, (f32)y, z, 0.0f, (f32)y / (f32)n});
            }
        }
    }
    for (u32 y = 0; y < n; ++y) {
        for (u32 x = 0; x < n; ++x) {
            if (hole_every && x % hole_every >= 6 && x % hole_every < 10 && y % hole_every >= 6 &&
                y % hole_every < 10) {
                continue;
            }
            auto id = [&](u32 vx, u32 vy) {
                size_t k = (size_t)vy * (n + 1) + vx;
                // A quad takes the copy on its own side of a seam: its left column uses the copies.
                return vx == x ? right[k] : left[k];
            };
            u32 a = id(x, y), b = id(x + 1, y), c = id(x + 1, y + 1), e = id(x, y + 1);
            m.idx.insert(m.idx.end(), {a, b, c, a, c, e});
        }
    }
    return m;
}

const BenchMesh& input(int which) {
    static BenchMesh meshes[3] = {noisy_sphere(512, 1024), height_grid(512, 128, 0), height_grid(512, 0, 16)};
    return meshes[which];
}

double now_ns() {
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The plain pass: the face quadric of every triangle added to its three corners, and its three
// edges appended to an edge list, from the same kind of allocator. Returns a checksum of the
// quadric weights so that the work is kept and checked.
f64 plain_pass(const BenchMesh& m, Allocator* a) {
    u32 V = m.vertex_count();
    u64 I = m.idx.size();
    f32* quadrics = (f32*)a->alloc(a->user, (u64)V * 11 * sizeof(f32), 16, 1);
    u32* edges = (u32*)a->alloc(a->user, I * 2 * sizeof(u32), 16, 0);
    const f32* p = m.verts.data();
    for (u64 i = 0; i < I; i += 3) {
        u32 v[3] = {m.idx[i], m.idx[i + 1], m.idx[i + 2]};
        const f32* p0 = p + (u64)v[0] * kFloats;
        const f32* p1 = p + (u64)v[1] * kFloats;
        const f32* p2 = p + (u64)v[2] * kFloats;
        f32 e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        f32 e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        f32 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        f32 len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (len > 0) {
            n[0] /= len, n[1] /= len, n[2] /= len;
        }
        f32 d = -(n[0] * p0[0] + n[1] * p0[1] + n[2] * p0[2]);
        f32 w = sqrtf(len);
        f32 q[11] = {n[0] * n[0] * w,
                     n[1] * n[1] * w,
                     n[2] * n[2] * w,
                     n[0] * n[1] * w,
                     n[0] * n[2] * w,
                     n[1] * n[2] * w,
                     n[0] * d * w,
                     n[1] * d * w,
                     n[2] * d * w,
                     d * d * w,
                     w};
        for (u32 c = 0; c < 3; ++c) {
            f32* t = quadrics + (u64)v[c] * 11;
            for (u32 k = 0; k < 11; ++k) t[k] += q[k];
            edges[(i + c) * 2] = v[c];
            edges[(i + c) * 2 + 1] = v[(c + 1) % 3];
        }
    }
    f64 sum = 0;
    for (u32 i = 0; i < V; ++i) sum += quadrics[(u64)i * 11 + 10];
    return sum + edges[I * 2 - 1] * 0.0;
}

struct OursResult {
    u32 count;
    f32 error;
};

OursResult ours(const BenchMesh& m, u32 target, Allocator* a) {
    static std::vector<u32> out;
    out.resize(m.idx.size());
    const f32 weights[2] = {1.0f, 1.0f};
    OursResult r;
    r.count = mesh_simplify(out.data(), m.idx.data(), (u32)m.idx.size(), m.verts.data(), m.vertex_count(), kStride,
                            m.attributes ? m.verts.data() + 3 : nullptr, kStride, m.attributes ? weights : nullptr,
                            m.attributes ? 2 : 0, nullptr, target, FLT_MAX, 0, &r.error, a);
    return r;
}

void BM_mesh_simplify_vs_plain_pass(benchmark::State& state) {
    const BenchMesh& m = input((int)state.range(0));
    u32 percent = (u32)state.range(1);
    u32 triangles = (u32)(m.idx.size() / 3);
    u32 target = (u32)((u64)triangles * percent / 100) * 3;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> t_ours, t_plain;
    OursResult last = {};
    for (auto _ : state) {
        for (u32 round = 0; round < kRounds; ++round) {
            for (int side = 0; side < 2; ++side) {
                Arena* arena = ARENA_CREATE(QV_GB(4), QV_MB(4));
                Allocator a;
                arena_allocator(&a, arena);
                bench_load_sample(&load);
                double t0 = now_ns();
                if (side == 0) {
                    f64 sum = plain_pass(m, &a);
                    t_plain.push_back(now_ns() - t0);
                    if (!(sum > 0)) state.SkipWithError("the plain pass built no quadric weight");
                } else {
                    last = ours(m, target, &a);
                    t_ours.push_back(now_ns() - t0);
                    // The sphere and the grids reach every target here: no limit and room to spare.
                    if (last.count > target || last.count == 0 || last.count % 3) {
                        state.SkipWithError("the simplifier missed its target");
                    }
                }
                arena_destroy(arena);
            }
        }
    }
    double o = bench_median(t_ours), p = bench_median(t_plain);
    state.counters["ours_ns_per_tri"] = o / triangles;
    state.counters["plain_ns_per_tri"] = p / triangles;
    state.counters["ours/plain"] = o / p;
    if (percent == 1) state.counters["holds"] = o / p <= 20.0;
    state.counters["error"] = last.error;
    state.counters["tris_out"] = last.count / 3;
    state.counters["tris_in"] = triangles;
    bench_load_report(state, &load, 1);
    state.SetIterationTime(o / 1e9);
}
// Inputs: 0 sphere, 1 seams, 2 holes; second argument: the target in percent.
BENCHMARK(BM_mesh_simplify_vs_plain_pass)
    ->ArgsProduct({{0, 1, 2}, {50, 10, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
