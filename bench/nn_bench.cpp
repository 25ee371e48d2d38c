// Benchmarks of the neural-network kernels against OpenBLAS on one thread, on the same buffers:
// the blocked matmul of the CPU level in use (avx2 on a current processor) against sgemm, the
// one-row matmul against sgemv, and a multi-lane run against the same run on one lane. Each row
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
#include "lib/thread_context.h"
#include "os/os_cpu_level.h"
#include "os/os_time.h"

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
// output "y" [M][N]. Laid out by hand (the benchmark has no plan writer of its own).
struct MatmulPlan {
    std::vector<u64> bytes;
    MatmulPlan(u32 m, u32 k, u32 n, u32 transposed) {
        u32 names_at = sizeof(NnGraphBlobAsset) + 3 * sizeof(NnTensorDesc) + sizeof(NnOp) + 3 * sizeof(NnIoBinding);
        bytes.assign((names_at + 16) / 8 + 1, 0);
        u8* base = (u8*)bytes.data();
        NnGraphBlobAsset* g = (NnGraphBlobAsset*)base;
        g->format_version = NN_PLAN_FORMAT_VERSION;
        NnTensorDesc* t = (NnTensorDesc*)(base + sizeof *g);
        u32 sizes[3] = {m * k * 4, k * n * 4, m * n * 4};
        for (u32 i = 0; i < 3; i++) {
            t[i].bytes = sizes[i];
            t[i].alias_parent = NN_NONE;
        }
        NnOp* op = (NnOp*)(t + 3);
        memset(op, 0xFF, sizeof *op);
        op->kind = NN_OP_MATMUL;
        op->in[0] = 0;
        op->in[1] = 1;
        op->out[0] = 2;
        u32 attr[11] = {1, m, k, n, 0, 1, 1, transposed, 0, 0, 0};
        memcpy(op->attr, attr, sizeof attr);
        NnIoBinding* io = (NnIoBinding*)(op + 1);
        const char* names = "a\0\0\0b\0\0\0y\0\0\0";
        memcpy(base + names_at, names, 12);
        for (u32 i = 0; i < 3; i++) {
            io[i].tensor = i;
            io[i].name.len = 1;
            io[i].name.offset = (i32)(names_at + 4 * i - (u32)((u8*)&io[i].name - base));
        }
        auto array = [&](BlobPtr* field, const void* at, u32 count, u32 size, const char* type) {
            field->offset = (i32)((const u8*)at - (u8*)field);
            field->size = count * size;
            field->type_size = size;
            field->typehash = blob_type_hash(type);
        };
        array(&g->tensors, t, 3, sizeof(NnTensorDesc), "NnTensorDesc");
        array(&g->ops, op, 1, sizeof(NnOp), "NnOp");
        array(&g->inputs, io, 2, sizeof(NnIoBinding), "NnIoBinding");
        array(&g->outputs, io + 2, 1, sizeof(NnIoBinding), "NnIoBinding");
        g->weights_inline_offset = 0;
    }
};

struct MatmulRun {
    MatmulPlan plan;
    NnContext* ctx;
    Allocator alloc;
    MatmulRun(u32 m, u32 k, u32 n, u32 transposed, f32* a, f32* b, f32* y) : plan(m, k, n, transposed) {
        arena_allocator(&alloc, bench_arena());
        NnContextDesc desc = {plan.bytes.data(), plan.bytes.size() * 8, &alloc};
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
void report_pair(benchmark::State& state, BenchLoad* load, MatmulRun* run, f64 work, const char* unit, f64 ours_ns,
                 f64 peer_ns, const std::vector<f32>& ours_y, const std::vector<f32>& blas_y) {
    state.counters[std::string("ours_") + unit] = work / ours_ns;
    state.counters[std::string("openblas_") + unit] = work / peer_ns;
    state.counters["ratio_of_openblas"] = peer_ns / ours_ns;
    state.counters["max_diff"] = max_difference(ours_y, blas_y);
    state.counters["level"] = os_cpu_level();
    nn_context_destroy(run->ctx);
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
    report_pair(state, &load, &run, 2.0 * m * n * k, "gflops", ours_ns, peer_ns, ours_y, blas_y);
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
    report_pair(state, &load, &run, (f64)k * n * 4, "GBps", ours_ns, peer_ns, ours_y, blas_y);
}

// The same three-matmul run on one lane and on every lane of a lane group started by mcr_run.
struct SpmdShared {
    NnContext* ctx;
    u32 reps;
    f64 best_ns;
};
SpmdShared spmd_shared;

void spmd_lane(u32) {
    ThreadContext* tc = tctx_current();
    for (u32 r = 0; r < spmd_shared.reps; r++) {
        u64 t0 = 0;
        if (tc->lane == 0) {
            nn_run_begin(spmd_shared.ctx);
            t0 = os_now_ns();
        }
        LANE_SYNC();
        while (nn_run_tick_spmd(spmd_shared.ctx, 64) == 0) {
        }
        LANE_SYNC();
        if (tc->lane == 0) spmd_shared.best_ns = fmin(spmd_shared.best_ns, (f64)(os_now_ns() - t0));
    }
}

f64 spmd_time(NnContext* ctx, u32 lanes, u32 reps) {
    spmd_shared = {ctx, reps, 1e30};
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
        one = spmd_time(run.ctx, 1, 5);
        std::vector<f32> y1 = y;
        many = spmd_time(run.ctx, lanes, 5);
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
