// Benchmarks of the neural-network kernels against OpenBLAS on one thread, on the same buffers:
// the blocked matmul of the CPU level in use (avx2 on a current processor) against sgemm, the
// one-row matmul against sgemv, a multi-lane run against the same run on one lane, attention and
// a 3x3 convolution against their sgemm forms, one decoder generation step, the mel front end
// against numpy (run by python3 in the same session) and a scripted 30 s transcription. Each row
// times both sides in turn, keeps the fastest of its runs, checks the outputs and reports the
// largest difference from OpenBLAS beside the ratio, with the machine's load.
// OpenBLAS picks its kernels when it loads: the program starts itself again with
// OPENBLAS_CORETYPE=Haswell when that is not set, and prints openblas_get_corename().
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "lib/nn/nn.h"
#include "lib/nn/nn_asr.h"
#include "lib/nn/nn_gen.h"
#include "lib/nn/nn_mel.h"
#include "lib/thread_context.h"
#include "os/os_cpu_level.h"
#include "os/os_time.h"
#include "support/nn_asr_script.h"
#include "support/nn_plan_writer.h"

// The CBLAS and OpenBLAS entry points this benchmark calls (the library is linked, not read).
extern "C" {
void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* a, int lda,
                 const float* b, int ldb, float beta, float* c, int ldc);
void cblas_sgemv(int order, int trans, int m, int n, float alpha, const float* a, int lda, const float* x, int incx,
                 float beta, float* y, int incy);
void openblas_set_num_threads(int n);
char* openblas_get_corename(void);
}
enum { BLAS_ROW_MAJOR = 101, BLAS_NO_TRANS = 111, BLAS_TRANS = 112 };

namespace {

struct Arena* bench_arena() {
    static Arena* arena = ARENA_CREATE(QV_MB(2048), QV_MB(4));
    return arena;
}

std::vector<f32> bench_values(u64 n, u32 seed) {
    std::vector<f32> v(n);
    u32 s = seed * 2654435761u + 1;
    for (f32& x : v) {
        s = s * 1664525u + 1013904223u;
        x = (f32)(s >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}

// A plan of one matmul: A input "a" [M][K], B input "b" ([K][N], or [N][K] when transposed),
// output "y" [M][N].
std::vector<u64> matmul_plan(u32 m, u32 k, u32 n, u32 transposed) {
    NnTestPlan p;
    u32 a = p.tensor_f32(m * k), b = p.tensor_f32(k * n), y = p.tensor_f32(m * n);
    p.op(NN_OP_MATMUL, {a, b}, {y}, {}, {1, m, k, n, 0, 1, 1, transposed});
    p.inputs = {{"a", a}, {"b", b}};
    p.outputs = {{"y", y}};
    return p.build();
}

struct MatmulRun {
    std::vector<u64> plan;
    NnContext* ctx;
    Allocator alloc;
    MatmulRun(u32 m, u32 k, u32 n, u32 transposed, f32* a, f32* b, f32* y) : plan(matmul_plan(m, k, n, transposed)) {
        arena_allocator(&alloc, bench_arena());
        NnContextDesc desc = {plan.data(), plan.size() * 8, &alloc};
        ctx = nn_context_create(&desc);
        if (!ctx || !nn_bind_input(ctx, "a", a, m * k * 4) || !nn_bind_input(ctx, "b", b, k * n * 4) ||
            !nn_bind_output(ctx, "y", y, m * n * 4)) {
            fprintf(stderr, "nn_bench: the matmul plan was refused\n");
            exit(1);
        }
    }
    void run() {
        nn_run_begin(ctx);
        nn_run_tick(ctx, 1);
    }
};

f64 max_difference(const std::vector<f32>& a, const std::vector<f32>& b) {
    f64 d = 0;
    for (size_t i = 0; i < a.size(); i++) d = fmax(d, fabs((f64)a[i] - b[i]));
    return d;
}

// Times ours and the peer in turn `reps` times; keeps the fastest of each.
template <typename Ours, typename Peer>
void bench_pair(benchmark::State& state, BenchLoad* load, u32 reps, Ours ours, Peer peer, f64* ours_ns, f64* peer_ns) {
    *ours_ns = *peer_ns = 1e30;
    for (u32 r = 0; r < reps; r++) {
        bench_load_sample(load);
        u64 t0 = os_now_ns();
        ours();
        u64 t1 = os_now_ns();
        peer();
        u64 t2 = os_now_ns();
        *ours_ns = fmin(*ours_ns, (f64)(t1 - t0));
        *peer_ns = fmin(*peer_ns, (f64)(t2 - t1));
    }
    state.SetIterationTime(*ours_ns / 1e9);
}

// The row's figures: both rates in `unit` (work / ns), OpenBLAS's time over ours, and the largest
// difference between the outputs. Destroys the context.
void report_pair(benchmark::State& state, BenchLoad* load, NnContext* ctx, f64 work, const char* unit, f64 ours_ns,
                 f64 peer_ns, const std::vector<f32>& ours_y, const std::vector<f32>& blas_y) {
    state.counters[std::string("ours_") + unit] = work / ours_ns;
    state.counters[std::string("openblas_") + unit] = work / peer_ns;
    state.counters["ratio_of_openblas"] = peer_ns / ours_ns;
    state.counters["max_diff"] = max_difference(ours_y, blas_y);
    state.counters["level"] = os_cpu_level();
    nn_context_destroy(ctx);
    bench_load_report(state, load, 1);
}

void BM_matmul_blocked(benchmark::State& state) {
    u32 m = (u32)state.range(0), k = (u32)state.range(1), n = (u32)state.range(2);
    std::vector<f32> a = bench_values((u64)m * k, 1), b = bench_values((u64)k * n, 2);
    std::vector<f32> ours_y((u64)m * n), blas_y((u64)m * n);
    MatmulRun run(m, k, n, 0, a.data(), b.data(), ours_y.data());
    BenchLoad load;
    bench_load_begin(&load);
    f64 ours_ns = 0, peer_ns = 0;
    for (auto _ : state)
        bench_pair(
            state, &load, 7, [&] { run.run(); },
            [&] {
                cblas_sgemm(BLAS_ROW_MAJOR, BLAS_NO_TRANS, BLAS_NO_TRANS, (int)m, (int)n, (int)k, 1.0f, a.data(),
                            (int)k, b.data(), (int)n, 0.0f, blas_y.data(), (int)n);
            },
            &ours_ns, &peer_ns);
    report_pair(state, &load, run.ctx, 2.0 * m * n * k, "gflops", ours_ns, peer_ns, ours_y, blas_y);
}

// One row: x [K] times B, B stored [K][N] (sgemv with the row-major matrix transposed) or
// [N][K] (sgemv as it stands).
void BM_gemv(benchmark::State& state) {
    u32 k = (u32)state.range(0), n = (u32)state.range(1), transposed = (u32)state.range(2);
    std::vector<f32> x = bench_values(k, 3), b = bench_values((u64)k * n, 4);
    std::vector<f32> ours_y(n), blas_y(n);
    MatmulRun run(1, k, n, transposed, x.data(), b.data(), ours_y.data());
    BenchLoad load;
    bench_load_begin(&load);
    f64 ours_ns = 0, peer_ns = 0;
    for (auto _ : state)
        bench_pair(
            state, &load, 21, [&] { run.run(); },
            [&] {
                if (transposed)
                    cblas_sgemv(BLAS_ROW_MAJOR, BLAS_NO_TRANS, (int)n, (int)k, 1.0f, b.data(), (int)k, x.data(), 1,
                                0.0f, blas_y.data(), 1);
                else
                    cblas_sgemv(BLAS_ROW_MAJOR, BLAS_TRANS, (int)k, (int)n, 1.0f, b.data(), (int)n, x.data(), 1, 0.0f,
                                blas_y.data(), 1);
            },
            &ours_ns, &peer_ns);
    report_pair(state, &load, run.ctx, (f64)k * n * 4, "GBps", ours_ns, peer_ns, ours_y, blas_y);
}

// A run (or a generation step, when `gen` is set) on every lane of a lane group started by
// mcr_run, timed from begin to the last lane's return.
struct SpmdShared {
    NnContext* ctx;
    NnGenContext* gen;
    u32 reps;
    f64 best_ns;
};
SpmdShared spmd_shared;

void spmd_lane(u32) {
    ThreadContext* tc = tctx_current();
    for (u32 r = 0; r < spmd_shared.reps; r++) {
        u64 t0 = 0;
        if (tc->lane == 0) {
            if (spmd_shared.gen)
                nn_gen_step_begin(spmd_shared.gen);
            else
                nn_run_begin(spmd_shared.ctx);
            t0 = os_now_ns();
        }
        LANE_SYNC();
        if (spmd_shared.gen)
            nn_gen_step_spmd(spmd_shared.gen);
        else
            while (nn_run_tick_spmd(spmd_shared.ctx, 64) == 0) {
            }
        LANE_SYNC();
        if (tc->lane == 0) spmd_shared.best_ns = fmin(spmd_shared.best_ns, (f64)(os_now_ns() - t0));
    }
}

f64 spmd_time(NnContext* ctx, NnGenContext* gen, u32 lanes, u32 reps) {
    spmd_shared = {ctx, gen, reps, 1e30};
    LanePlan plan = {};
    plan.lanes = lanes;
    plan.threads = lanes;
    mcr_run(&plan, QV_MB(64), QV_KB(64), spmd_lane);
    return spmd_shared.best_ns;
}

void BM_run_tick_spmd(benchmark::State& state) {
    u32 m = 1500, k = 384, n = 1536;
    std::vector<f32> a = bench_values((u64)m * k, 5), b = bench_values((u64)k * n, 6), y((u64)m * n);
    MatmulRun run(m, k, n, 0, a.data(), b.data(), y.data());
    u32 lanes = (u32)state.range(0);
    if (lanes == 0) lanes = bench_usable_processors();
    f64 one = 0, many = 0;
    for (auto _ : state) {
        one = spmd_time(run.ctx, nullptr, 1, 5);
        std::vector<f32> y1 = y;
        many = spmd_time(run.ctx, nullptr, lanes, 5);
        state.counters["max_diff_to_one_lane"] = max_difference(y1, y);
        state.SetIterationTime(many / 1e9);
    }
    state.counters["lanes"] = lanes;
    state.counters["one_lane_ms"] = one / 1e6;
    state.counters["lanes_ms"] = many / 1e6;
    state.counters["speedup"] = one / many;
    nn_context_destroy(run.ctx);
    bench_report_load(state, lanes);
}

// A context over plan bytes the caller keeps, from the benchmark's arena.
NnContext* bench_context(const std::vector<u64>& plan) {
    static Allocator alloc;
    arena_allocator(&alloc, bench_arena());
    NnContextDesc desc = {plan.data(), plan.size() * 8, &alloc};
    NnContext* ctx = nn_context_create(&desc);
    if (!ctx) {
        fprintf(stderr, "nn_bench: a plan was refused\n");
        exit(1);
    }
    return ctx;
}

// Times the whole run of ctx against `peer` in turn, then reports the pair and destroys ctx.
template <typename Peer>
void bench_run_against(benchmark::State& state, NnContext* ctx, u32 reps, Peer peer, f64 gflop,
                       const std::vector<f32>& ours_y, const std::vector<f32>& blas_y) {
    BenchLoad load;
    bench_load_begin(&load);
    f64 ours_ns = 0, peer_ns = 0;
    auto ours = [&] {
        nn_run_begin(ctx);
        nn_run_tick(ctx, 1000);
    };
    for (auto _ : state) bench_pair(state, &load, reps, ours, peer, &ours_ns, &peer_ns);
    report_pair(state, &load, ctx, gflop, "gflops", ours_ns, peer_ns, ours_y, blas_y);
}

// Attention of T queries over T keys in H heads of D / H (an encoder layer's self-attention),
// against OpenBLAS: per head the scores by sgemm, a row softmax, the values by sgemm. The peer
// holds the T x T score matrix that the kernel never does; both skip the 1/sqrt(dk) scale.
void BM_attention(benchmark::State& state) {
    u32 t = (u32)state.range(0), d = (u32)state.range(1), heads = (u32)state.range(2), dk = d / heads;
    std::vector<f32> q = bench_values((u64)t * d, 7), k = bench_values((u64)t * d, 8), v = bench_values((u64)t * d, 9);
    std::vector<f32> ours_y((u64)t * d), blas_y((u64)t * d), scores((u64)t * t);
    NnTestPlan p;
    u32 qi = p.tensor_f32(t * d), ki = p.tensor_f32(t * d), vi = p.tensor_f32(t * d), yi = p.tensor_f32(t * d);
    p.op(NN_OP_ATTENTION, {qi, ki, vi}, {yi}, {}, {heads, t, dk, t, dk, 0});
    p.inputs = {{"q", qi}, {"k", ki}, {"v", vi}};
    p.outputs = {{"y", yi}};
    std::vector<u64> plan = p.build();
    NnContext* ctx = bench_context(plan);
    nn_bind_input(ctx, "q", q.data(), t * d * 4);
    nn_bind_input(ctx, "k", k.data(), t * d * 4);
    nn_bind_input(ctx, "v", v.data(), t * d * 4);
    nn_bind_output(ctx, "y", ours_y.data(), t * d * 4);
    bench_run_against(
        state, ctx, 5,
        [&] {
            for (u32 h = 0; h < heads; h++) {
                const f32* qh = q.data() + (u64)h * t * dk;
                const f32* kh = k.data() + (u64)h * t * dk;
                const f32* vh = v.data() + (u64)h * t * dk;
                cblas_sgemm(BLAS_ROW_MAJOR, BLAS_NO_TRANS, BLAS_TRANS, (int)t, (int)t, (int)dk, 1.0f, qh, (int)dk, kh,
                            (int)dk, 0.0f, scores.data(), (int)t);
                for (u32 r = 0; r < t; r++) {
                    f32* row = scores.data() + (u64)r * t;
                    f32 m = row[0], sum = 0.0f;
                    for (u32 c = 1; c < t; c++) m = fmaxf(m, row[c]);
                    for (u32 c = 0; c < t; c++) sum += row[c] = expf(row[c] - m);
                    f32 inv = 1.0f / sum;
                    for (u32 c = 0; c < t; c++) row[c] *= inv;
                }
                cblas_sgemm(BLAS_ROW_MAJOR, BLAS_NO_TRANS, BLAS_NO_TRANS, (int)t, (int)dk, (int)t, 1.0f, scores.data(),
                            (int)t, vh, (int)dk, 0.0f, blas_y.data() + (u64)h * t * dk, (int)dk);
            }
        },
        4.0 * heads * t * t * dk, ours_y, blas_y);
}

// A 3x3 convolution (stride 1, padding 1) of C channels of H x W into F filters: ours is the
// plan's im2col2d and matmul, the peer the same im2col loop and sgemm on its result.
void BM_conv2d_3x3(benchmark::State& state) {
    u32 c = (u32)state.range(0), f = (u32)state.range(1), h = (u32)state.range(2), w = h, kk = c * 9, hw = h * w;
    std::vector<f32> x = bench_values((u64)c * hw, 10), wt = bench_values((u64)f * kk, 11);
    std::vector<f32> ours_y((u64)f * hw), blas_y((u64)f * hw), cols((u64)kk * hw);
    NnTestPlan p;
    u32 xi = p.tensor(c * hw * 4, NN_DTYPE_F32, {c, h, w}), ci = p.tensor_f32(kk * hw), yi = p.tensor_f32(f * hw);
    u32 wi = p.weight_f32(wt);
    p.op(NN_OP_IM2COL2D, {xi}, {ci}, {}, {3, 3, 1, 1, 1, 1, h, w});
    p.op(NN_OP_MATMUL, {}, {yi}, {wi}, {1, f, kk, hw, 1, 1, 1, 0});
    p.ops.back().in[1] = ci;
    p.inputs = {{"x", xi}};
    p.outputs = {{"y", yi}};
    std::vector<u64> plan = p.build();
    NnContext* ctx = bench_context(plan);
    nn_bind_input(ctx, "x", x.data(), c * hw * 4);
    nn_bind_output(ctx, "y", ours_y.data(), f * hw * 4);
    bench_run_against(
        state, ctx, 7,
        [&] {
            for (u32 ch = 0; ch < c; ch++)
                for (u32 i = 0; i < 3; i++)
                    for (u32 j = 0; j < 3; j++) {
                        f32* row = cols.data() + ((u64)(ch * 3 + i) * 3 + j) * hw;
                        for (u32 y = 0; y < h; y++)
                            for (u32 xx = 0; xx < w; xx++) {
                                i32 sy = (i32)(y + i) - 1, sx = (i32)(xx + j) - 1;
                                row[y * w + xx] = sy >= 0 && sy < (i32)h && sx >= 0 && sx < (i32)w
                                                      ? x[((u64)ch * h + (u64)sy) * w + (u64)sx]
                                                      : 0.0f;
                            }
                    }
            cblas_sgemm(BLAS_ROW_MAJOR, BLAS_NO_TRANS, BLAS_NO_TRANS, (int)f, (int)hw, (int)kk, 1.0f, wt.data(),
                        (int)kk, cols.data(), (int)hw, 0.0f, blas_y.data(), (int)hw);
        },
        2.0 * f * kk * hw, ours_y, blas_y);
}

// One decoder-shaped generation step at D = 384 over a cache of `past` rows: the q/k/v
// projection, key and value caches grown by concat, attention of the new row over them, the
// output projection, a 4D MLP and the 51,865-wide logits, every product one row wide. Ours on one
// lane (nn_gen_step_tick) and on every lane (nn_gen_step_spmd); the anchor is OpenBLAS's sgemv
// over the same six matrices, the step's products alone.
const u32 DEC_D = 384, DEC_T_MAX = 448, DEC_VOCAB = 51865;
struct DecoderStep {
    std::vector<u64> plan;
    std::vector<std::vector<f32>> mats;  // [K][N] each: qkv, out, up, down, logits
    std::vector<u32> k, n;
    NnGenContext* gen = nullptr;
    DecoderStep() {
        NnTestPlan p;
        p.gen_t_max = DEC_T_MAX;
        const u32 d = DEC_D;
        u32 x = p.tensor_f32(d), qkv = p.tensor_f32(3 * d);
        u32 kp = p.tensor_f32(DEC_T_MAX * d), vp = p.tensor_f32(DEC_T_MAX * d);
        u32 kn = p.tensor_f32(DEC_T_MAX * d), vn = p.tensor_f32(DEC_T_MAX * d);
        u32 att = p.tensor_f32(d), proj = p.tensor_f32(d), up = p.tensor_f32(4 * d), act = p.tensor_f32(4 * d);
        u32 down = p.tensor_f32(d), logits = p.tensor_f32(DEC_VOCAB);
        u32 qv = p.view(qkv, 0, d * 4), kv = p.view(qkv, d * 4, d * 4), vv = p.view(qkv, 2 * d * 4, d * 4);
        u32 shapes[5][2] = {{d, 3 * d}, {d, d}, {d, 4 * d}, {4 * d, d}, {d, DEC_VOCAB}};
        u32 w[5];
        for (u32 i = 0; i < 5; i++) {
            k.push_back(shapes[i][0]);
            n.push_back(shapes[i][1]);
            mats.push_back(bench_values((u64)shapes[i][0] * shapes[i][1], 20 + i));
            for (f32& v : mats.back()) v *= 0.1f;
            w[i] = p.weight_f32(mats.back());
        }
        auto mm = [&](u32 in, u32 out, u32 i) { p.op(NN_OP_MATMUL, {in}, {out}, {w[i]}, {1, 1, k[i], n[i], 2, 1, 0}); };
        mm(x, qkv, 0);
        p.op(NN_OP_CONCAT, {kp, kv}, {kn}, {}, {0, d});
        p.op(NN_OP_CONCAT, {vp, vv}, {vn}, {}, {0, d});
        p.op(NN_OP_ATTENTION, {qv, kn, vn}, {att}, {}, {1, 1, d, 1, d});
        mm(att, proj, 1);
        mm(proj, up, 2);
        p.op(NN_OP_GELU, {up}, {act}, {}, {});
        mm(act, down, 3);
        mm(down, logits, 4);
        p.inputs = {{"x", x}, {"past_k", kp}, {"past_v", vp}};
        p.outputs = {{"present_k", kn}, {"present_v", vn}, {"logits", logits}};
        for (u32 t : {kp, vp}) p.gen(0, t, 4, d * 4, 0);
        for (u32 t : {kn, vn}) p.gen(0, t, 4, d * 4, d * 4);
        p.gen(1, 1, 0, d, 0);
        p.gen(1, 2, 0, d, 0);
        p.gen(1, 3, 3, 1, 1);
        plan = p.build();
        static Allocator alloc;
        arena_allocator(&alloc, bench_arena());
        NnGenDesc desc = {(const NnGraphBlobAsset*)plan.data(), plan.size() * 8, &alloc, 0, nullptr, 0};
        gen = nn_gen_context_create(&desc);
        if (!gen) {
            fprintf(stderr, "nn_bench: the decoder step plan was refused\n");
            exit(1);
        }
    }
    // Specializes for `past` cached rows and binds the step's buffers.
    void bind(u32 past, f32* x, f32* kc[2], f32* vc[2], f32* logits) {
        NnGenSymbols s = {{past, 1, 1}};
        u32 ok = nn_gen_specialize(gen, &s) && nn_gen_bind_input(gen, "x", x, DEC_D * 4) &&
                 nn_gen_bind_input(gen, "past_k", kc[0], past * DEC_D * 4) &&
                 nn_gen_bind_input(gen, "past_v", vc[0], past * DEC_D * 4) &&
                 nn_gen_bind_output(gen, "present_k", kc[1], (past + 1) * DEC_D * 4) &&
                 nn_gen_bind_output(gen, "present_v", vc[1], (past + 1) * DEC_D * 4) &&
                 nn_gen_bind_output(gen, "logits", logits, DEC_VOCAB * 4);
        if (!ok) {
            fprintf(stderr, "nn_bench: the decoder step was refused\n");
            exit(1);
        }
    }
};

// The step's plan holds 85 MB of weights, more than this thread's temporary arena: it is written
// on a lane of its own with room for it.
DecoderStep* decoder_step_built;
void decoder_step_lane(u32) {
    decoder_step_built = new DecoderStep;
}

void BM_decoder_step(benchmark::State& state) {
    u32 past = (u32)state.range(0), lanes = bench_usable_processors();
    LanePlan build = {};
    build.lanes = build.threads = 1;
    mcr_run(&build, QV_MB(512), QV_MB(4), decoder_step_lane);
    DecoderStep& step = *decoder_step_built;
    std::vector<f32> x = bench_values(DEC_D, 30), kc0 = bench_values((u64)DEC_T_MAX * DEC_D, 31),
                     vc0 = bench_values((u64)DEC_T_MAX * DEC_D, 32), kc1(kc0.size()), vc1(vc0.size());
    std::vector<f32> ours_y(DEC_VOCAB), lanes_y(DEC_VOCAB), blas_y(DEC_VOCAB), tmp(4 * DEC_D), tmp2(4 * DEC_D);
    f32* kc[2] = {kc0.data(), kc1.data()};
    f32* vc[2] = {vc0.data(), vc1.data()};
    step.bind(past, x.data(), kc, vc, ours_y.data());
    BenchLoad load;
    bench_load_begin(&load);
    f64 ours_ns = 0, peer_ns = 0, many = 0;
    for (auto _ : state) {
        bench_pair(
            state, &load, 9,
            [&] {
                nn_gen_step_begin(step.gen);
                nn_gen_step_tick(step.gen, 1000);
            },
            [&] {
                const f32* in = x.data();
                for (u32 i = 0; i < 5; i++) {
                    f32* out = i == 4 ? blas_y.data() : (i % 2 ? tmp2.data() : tmp.data());
                    cblas_sgemv(BLAS_ROW_MAJOR, BLAS_TRANS, (int)step.k[i], (int)step.n[i], 1.0f, step.mats[i].data(),
                                (int)step.n[i], in, 1, 0.0f, out, 1);
                    in = out;
                }
            },
            &ours_ns, &peer_ns);
        step.bind(past, x.data(), kc, vc, lanes_y.data());
        many = spmd_time(nullptr, step.gen, lanes, 9);
    }
    state.counters["one_lane_us"] = ours_ns / 1e3;
    state.counters["openblas_gemv_us"] = peer_ns / 1e3;
    state.counters["ratio_of_openblas"] = peer_ns / ours_ns;
    state.counters["lanes"] = lanes;
    state.counters["lanes_us"] = many / 1e3;
    state.counters["speedup"] = ours_ns / many;
    state.counters["lanes_equal_one_lane"] = memcmp(ours_y.data(), lanes_y.data(), DEC_VOCAB * 4) == 0;
    nn_gen_context_destroy(step.gen);
    delete decoder_step_built;
    bench_load_report(state, &load, lanes);
}

// ---- speech: the mel front end against numpy, and a scripted transcription ----

// 30 s of a sweeping tone with noise and pauses, for both sides.
std::vector<f32> speech_audio() {
    std::vector<f32> a(NN_MEL_SAMPLES);
    std::vector<f32> noise = bench_values(NN_MEL_SAMPLES, 50);
    f64 phase = 0;
    for (u32 i = 0; i < NN_MEL_SAMPLES; i++) {
        phase += 2.0 * M_PI * (200.0 + 3000.0 * (f64)(i % 48000) / 48000.0) / 16000.0;
        f32 gate = (i / 8000) % 3 == 2 ? 0.0f : 1.0f;
        a[i] = gate * 0.4f * (f32)sin(phase) + 0.05f * noise[i];
    }
    return a;
}

// numpy's side, run by /usr/bin/python3 on the same audio and filters (files under /tmp) on one
// thread: float32 frames of the reflect-padded audio, numpy.fft.rfft, the power, the filter matmul,
// log10 floored at 1e-10 and the same normalization. It prints its fastest of `reps` runs in ns
// and writes its last output for the comparison.
const char* MEL_NUMPY = R"PY(
import sys, time
import numpy as np
audio = np.fromfile(sys.argv[1], dtype='<f4')
filters = np.fromfile(sys.argv[2], dtype='<f4').reshape(80, 201)
window = (0.5 - 0.5 * np.cos(np.arange(400, dtype=np.float32) * np.float32(0.015707964))).astype(np.float32)
def mel():
    x = np.pad(audio, 200, mode='reflect')
    frames = np.lib.stride_tricks.as_strided(x, (3000, 400), (640, 4)) * window
    spec = np.fft.rfft(frames, axis=1)
    power = (spec.real ** 2 + spec.imag ** 2).astype(np.float32)
    energy = filters @ power.T
    log_mel = np.log10(np.maximum(energy, np.float32(1e-10)))
    log_mel = np.maximum(log_mel, log_mel.max() - np.float32(8.0))
    return (log_mel + np.float32(4.0)) / np.float32(4.0)
best = None
for _ in range(int(sys.argv[4])):
    t0 = time.perf_counter_ns()
    out = mel()
    t = time.perf_counter_ns() - t0
    best = t if best is None or t < best else best
out.astype('<f4').tofile(sys.argv[3])
print(best)
)PY";

void bench_write_f32(const char* path, const std::vector<f32>& v) {
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(v.data(), 4, v.size(), f) != v.size()) {
        fprintf(stderr, "nn_bench: cannot write %s\n", path);
        exit(1);
    }
    fclose(f);
}

// One numpy run of `reps` transforms; its best time in ns, its output in *out.
f64 mel_numpy(u32 reps, std::vector<f32>* out) {
    const std::string script_path = bench_temp_dir() / "mel.py", numpy_path = bench_temp_dir() / "numpy.f32";
    FILE* script = fopen(script_path.c_str(), "w");
    fputs(MEL_NUMPY, script);
    fclose(script);
    // The folder's name goes to the shell in single quotes.
    const std::string cmd = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 '" + script_path + "' '" +
                            bench_temp_dir() / "audio.f32" + "' '" + bench_temp_dir() / "filters.f32" + "' '" +
                            numpy_path + "' " + std::to_string(reps);
    FILE* p = popen(cmd.c_str(), "r");
    double ns = 0;
    if (!p || fscanf(p, "%lf", &ns) != 1) {
        fprintf(stderr, "nn_bench: the numpy peer did not run (python3-numpy)\n");
        exit(1);
    }
    pclose(p);
    out->assign((u64)NN_MEL_CHANNELS * NN_MEL_FRAMES, 0.0f);
    FILE* f = fopen(numpy_path.c_str(), "rb");
    if (!f || fread(out->data(), 4, out->size(), f) != out->size()) exit(1);
    fclose(f);
    return ns;
}

void BM_mel_job(benchmark::State& state) {
    std::vector<f32> audio = speech_audio(), filters = asr_script::simple_filters();
    bench_write_f32((bench_temp_dir() / "audio.f32").c_str(), audio);
    bench_write_f32((bench_temp_dir() / "filters.f32").c_str(), filters);
    Allocator alloc;
    arena_allocator(&alloc, bench_arena());
    NnMel* mel = nn_mel_create(filters.data(), &alloc);
    std::vector<f32> ours((u64)NN_MEL_CHANNELS * NN_MEL_FRAMES), numpy;
    BenchLoad load;
    bench_load_begin(&load);
    f64 ours_ns = 1e30, peer_ns = 1e30;
    for (auto _ : state) {
        for (u32 r = 0; r < 5; r++) {  // interleaved: our best of 3, then numpy's best of 3
            bench_load_sample(&load);
            for (u32 k = 0; k < 3; k++) {
                u64 t0 = os_now_ns();
                nn_mel_set_audio(mel, audio.data(), NN_MEL_SAMPLES, ours.data());
                while (nn_mel_tick(mel, NN_MEL_FRAMES) == 0) {
                }
                ours_ns = fmin(ours_ns, (f64)(os_now_ns() - t0));
            }
            peer_ns = fmin(peer_ns, mel_numpy(3, &numpy));
        }
        state.SetIterationTime(ours_ns / 1e9);
    }
    state.counters["ours_ms"] = ours_ns / 1e6;
    state.counters["numpy_ms"] = peer_ns / 1e6;
    state.counters["ratio_of_numpy"] = peer_ns / ours_ns;
    state.counters["max_diff"] = max_difference(ours, numpy);
    nn_mel_destroy(mel);
    bench_load_report(state, &load, 1);
}

// A 30 s transcription through the scripted model (pooled variant: every step reads the encoder
// output), on one lane with nn_asr_tick and on every lane with nn_asr_tick_spmd.
struct AsrShared {
    NnAsr* asr;
    const std::vector<f32>* audio;
    f64 best_ns;
};
AsrShared asr_shared;

void asr_lane(u32) {
    ThreadContext* tc = tctx_current();
    for (u32 r = 0; r < 3; r++) {
        u64 t0 = os_now_ns();
        if (tc->lane == 0) nn_asr_start(asr_shared.asr, asr_shared.audio->data(), NN_MEL_SAMPLES);
        LANE_SYNC();
        while (nn_asr_tick_spmd(asr_shared.asr, 64) == 0) {
        }
        if (tc->lane == 0) asr_shared.best_ns = fmin(asr_shared.best_ns, (f64)(os_now_ns() - t0));
    }
}

void asr_lane_create(u32) {
    static asr_script::Options o = [] {
        asr_script::Options s;
        s.pooled = 1;
        s.t_max = 64;
        return s;
    }();
    static asr_script::Model* model = new asr_script::Model(o);
    static Allocator alloc;
    arena_allocator(&alloc, bench_arena());
    NnAsrDesc d = model->desc(&alloc);
    if (tctx_current()->lane == 0) asr_shared.asr = nn_asr_create(&d);
}

void BM_asr_30s(benchmark::State& state) {
    u32 lanes = bench_usable_processors();
    std::vector<f32> audio = speech_audio();
    f64 one = 1e30, many = 1e30;
    u32 tokens_one = 0, tokens_many = 0;
    for (auto _ : state) {
        for (u32 pass = 0; pass < 2; pass++) {
            // The pipeline is made in a scope as wide as the group that will tick it.
            u32 width = pass ? lanes : 1;
            LanePlan plan = {};
            plan.lanes = plan.threads = width;
            asr_shared = {nullptr, &audio, 1e30};
            mcr_run(&plan, QV_MB(64), QV_KB(64), asr_lane_create);
            if (!asr_shared.asr) {
                fprintf(stderr, "nn_bench: the scripted pipeline was refused\n");
                exit(1);
            }
            mcr_run(&plan, QV_MB(64), QV_KB(64), asr_lane);
            (pass ? many : one) = asr_shared.best_ns;
            (pass ? tokens_many : tokens_one) = asr_shared.asr->token_count;
            nn_asr_destroy(asr_shared.asr);
        }
        state.SetIterationTime(many / 1e9);
    }
    state.counters["lanes"] = lanes;
    state.counters["one_lane_ms"] = one / 1e6;
    state.counters["lanes_ms"] = many / 1e6;
    state.counters["speedup"] = one / many;
    state.counters["tokens"] = tokens_one;
    state.counters["tokens_equal"] = tokens_one == tokens_many;
    bench_report_load(state, lanes);
}

BENCHMARK(BM_matmul_blocked)
    ->Args({1500, 384, 1536})
    ->Args({1500, 1536, 384})
    ->Args({1024, 1024, 1024})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gemv)
    ->Args({384, 1536, 0})
    ->Args({384, 51865, 0})
    ->Args({384, 51865, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_run_tick_spmd)->Arg(4)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attention)->Args({1500, 384, 6})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_conv2d_3x3)
    ->Args({32, 64, 96})
    ->Args({64, 64, 56})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mel_job)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_asr_30s)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decoder_step)->Arg(223)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // OpenBLAS reads its core type when it loads, before main: set it and start again.
    if (!getenv("OPENBLAS_CORETYPE")) {
        setenv("OPENBLAS_CORETYPE", "Haswell", 1);
        execv("/proc/self/exe", argv);
        perror("nn_bench: execv");
        return 1;
    }
    openblas_set_num_threads(1);
    printf("openblas core: %s (OPENBLAS_CORETYPE=%s), qv level: %s\n", openblas_get_corename(),
           getenv("OPENBLAS_CORETYPE"), os_cpu_level_name(os_cpu_level()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
