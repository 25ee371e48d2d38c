// The neural-network kernels for one CPU level: the kernel table, the shared numeric helpers (the
// polynomial exponential, half floats, the fused clamp) and the linear-algebra kernels (matmul,
// conv1d, im2col1d). Built once per level with QV_LEVEL_NS naming the level's namespace: the
// baseline works on four f32 lanes, the avx and avx2 builds on eight (avx2 with fused
// multiply-add), so levels differ by rounding only. Every sum runs over its index in order.
// Kernels trust the plan check: they never test an index, never log and never fail.
#include <float.h>
#include <immintrin.h>
#include <string.h>

#include <bit>

#include "lib/memory.h"
#include "lib/nn/nn.h"
#include "lib/thread_context.h"

namespace QV_LEVEL_NS {

#include "lib/nn/internal/nn_half.h"
#include "lib/nn/internal/nn_level_api.h"

#include "lib/nn/internal/nn_vec.h"
#include "lib/nn/internal/nn_kernels.h"

void nn_exp4_lanes(const f32 in[4], f32 out[4]) {
    _mm_storeu_ps(out, nn_exp4(_mm_loadu_ps(in)));
}

static void nn_kernel_none(const NnOp*, const NnKernelArgs*) {}

// ---- matmul: the B operand in any of its four stored forms ----

struct NnMatB {
    const void* data;
    u64 k;
    u64 n;
    u32 f16;
    u32 transposed;  // stored [N][K]
};

static inline f32 nn_b_at(const NnMatB* b, u64 k, u64 j) {
    u64 at = b->transposed ? j * b->k + k : k * b->n + j;
    return b->f16 ? nn_half_to_float(((const u16*)b->data)[at]) : ((const f32*)b->data)[at];
}

// One-row path, B [K][N]: y[j] from bias or 0, then x[k] B[k][j] added for k in order.
static void nn_gemv_kn(const f32* x, const NnMatB* b, const f32* bias, f32* y, u64 j0, u64 j1, NnClamp c) {
    u64 k_count = b->k, n = b->n;
    for (u64 j = j0; j < j1; j++) y[j] = bias ? bias[j] : 0.0f;
    for (u64 k = 0; k < k_count;) {
        u32 rows = k + 4 <= k_count ? 4u : 1u;
        NnVec xv[4];
        for (u32 r = 0; r < rows; r++) xv[r] = v_set1(x[k + r]);
        u64 j = j0;
        if (b->f16) {
            const u16* br = (const u16*)b->data + k * n;
            for (; j + NN_W <= j1; j += NN_W) {
                NnVec acc = v_load(y + j);
                for (u32 r = 0; r < rows; r++) acc = v_madd(xv[r], v_load_f16(br + r * n + j), acc);
                v_store(y + j, acc);
            }
        } else {
            const f32* br = (const f32*)b->data + k * n;
            for (; j + 4 * NN_W <= j1; j += 4 * NN_W) {
                NnVec a0 = v_load(y + j), a1 = v_load(y + j + NN_W), a2 = v_load(y + j + 2 * NN_W),
                      a3 = v_load(y + j + 3 * NN_W);
                for (u32 r = 0; r < rows; r++) {
                    const f32* row = br + r * n + j;
                    a0 = v_madd(xv[r], v_load(row), a0);
                    a1 = v_madd(xv[r], v_load(row + NN_W), a1);
                    a2 = v_madd(xv[r], v_load(row + 2 * NN_W), a2);
                    a3 = v_madd(xv[r], v_load(row + 3 * NN_W), a3);
                }
                v_store(y + j, a0);
                v_store(y + j + NN_W, a1);
                v_store(y + j + 2 * NN_W, a2);
                v_store(y + j + 3 * NN_W, a3);
            }
            for (; j + NN_W <= j1; j += NN_W) {
                NnVec acc = v_load(y + j);
                for (u32 r = 0; r < rows; r++) acc = v_madd(xv[r], v_load(br + r * n + j), acc);
                v_store(y + j, acc);
            }
        }
        for (; j < j1; j++)
            for (u32 r = 0; r < rows; r++) y[j] = s_madd(x[k + r], nn_b_at(b, k + r, j), y[j]);
        k += rows;
    }
    if (nn_clamp_is_open(c)) return;
    for (u64 j = j0; j < j1; j++) y[j] = s_clamp(y[j], c.lo, c.hi);
}

// One-row path, B [N][K]: each y[j] a dot product in NN_W partial sums, always clamped by the
// (lo <= s) ? min(s, hi) : lo rule, which sends a NaN to lo.
static void nn_gemv_nk(const f32* x, const NnMatB* b, const f32* bias, f32* y, u64 j0, u64 j1, NnClamp c) {
    u64 k_count = b->k, body = k_count / NN_W * NN_W;
    for (u64 j = j0; j < j1; j++) {
        NnVec acc = v_zero();
        if (b->f16) {
            const u16* row = (const u16*)b->data + j * k_count;
            for (u64 k = 0; k < body; k += NN_W) acc = v_madd(v_load(x + k), v_load_f16(row + k), acc);
        } else {
            const f32* row = (const f32*)b->data + j * k_count;
            for (u64 k = 0; k < body; k += NN_W) acc = v_madd(v_load(x + k), v_load(row + k), acc);
        }
        f32 s = v_sum_pairs(acc);
        for (u64 k = body; k < k_count; k++) s = s_madd(x[k], nn_b_at(b, k, j), s);
        if (bias) s = s + bias[j];
        y[j] = c.lo <= s ? (s < c.hi ? s : c.hi) : c.lo;
    }
}

// The four one-row routines, by B's element type and arrangement (b->f16 tells the loads apart).
static void nn_gemv_f32(const f32* x, const NnMatB* b, const f32* bias, f32* y, u64 j0, u64 j1, NnClamp c) {
    nn_gemv_kn(x, b, bias, y, j0, j1, c);
}
static void nn_gemv_f16(const f32* x, const NnMatB* b, const f32* bias, f32* y, u64 j0, u64 j1, NnClamp c) {
    nn_gemv_kn(x, b, bias, y, j0, j1, c);
}
static void nn_gemv_f32_t(const f32* x, const NnMatB* b, const f32* bias, f32* y, u64 j0, u64 j1, NnClamp c) {
    nn_gemv_nk(x, b, bias, y, j0, j1, c);
}
static void nn_gemv_f16_t(const f32* x, const NnMatB* b, const f32* bias, f32* y, u64 j0, u64 j1, NnClamp c) {
    nn_gemv_nk(x, b, bias, y, j0, j1, c);
}

// ---- matmul: blocked path ----
//
// Every output is 0 plus A[i][k] B[k][j] for k in order, whatever the tiling: rows are taken six
// at a time against panels of two vectors' width of columns, and K in chunks whose partial sums
// wait in the output as floats (stored and reloaded exactly), so that the chunk of A being
// streamed stays in the second-level cache and the panel of B in the first. Rows past the block's
// end are packed as zeros and computed but never stored.

#define NN_MR 6u
#define NN_KC 256u

// Tile of NN_MR rows by NV vectors: acc = (first chunk ? 0 : y), then ap(k, r) * bp[k][q] added
// for k in the chunk; ap is packed [k][NN_MR], bp [k][NV * NN_W]. Stores the first `rows` rows.
template <u32 NV>
static inline void nn_gemm_tile(const f32* ap, const f32* bp, u64 kc, f32* y, u64 y_stride, u32 rows, u32 first) {
    constexpr u32 NR = NV * NN_W;
    NnVec acc[NN_MR][NV];
    // Fixed trip counts unrolled whole, so that every accumulator lives in a register.
#pragma GCC unroll 8
    for (u32 r = 0; r < NN_MR; r++)
#pragma GCC unroll 2
        for (u32 v = 0; v < NV; v++) acc[r][v] = first || r >= rows ? v_zero() : v_load(y + r * y_stride + v * NN_W);
    for (u64 k = 0; k < kc; k++) {
        NnVec b[NV];
#pragma GCC unroll 2
        for (u32 v = 0; v < NV; v++) b[v] = v_load(bp + k * NR + v * NN_W);
        const f32* a = ap + k * NN_MR;
#pragma GCC unroll 8
        for (u32 r = 0; r < NN_MR; r++) {
            NnVec av = v_set1(a[r]);
#pragma GCC unroll 2
            for (u32 v = 0; v < NV; v++) acc[r][v] = v_madd(av, b[v], acc[r][v]);
        }
    }
    for (u32 r = 0; r < rows; r++)
        for (u32 v = 0; v < NV; v++) v_store(y + r * y_stride + v * NN_W, acc[r][v]);
}

// Packs B's columns [j0, j0 + width) of rows [k0, k0 + kc) as [k][width].
static void nn_pack_b(const NnMatB* b, u64 k0, u64 kc, u64 j0, u32 width, f32* bp) {
    if (!b->f16 && !b->transposed) {
        const f32* src = (const f32*)b->data + k0 * b->n + j0;
        for (u64 k = 0; k < kc; k++) memcpy(bp + k * width, src + k * b->n, width * sizeof(f32));
        return;
    }
    for (u64 k = 0; k < kc; k++)
        for (u32 q = 0; q < width; q++) bp[k * width + q] = nn_b_at(b, k0 + k, j0 + q);
}

// Rows [i0, i0 + c) of one batch, K chunk [k0, k0 + kc): ap holds ceil(c / NN_MR) groups packed
// [k][NN_MR], bp one panel.
static void nn_gemm_chunk(const f32* a, const NnMatB* b, f32* y, u64 i0, u64 c, u64 k0, u64 kc, f32* ap, f32* bp) {
    u64 k_count = b->k, n = b->n;
    u64 groups = (c + NN_MR - 1) / NN_MR;
    for (u64 g = 0; g < groups; g++) {
        f32* dst = ap + g * kc * NN_MR;
        for (u32 r = 0; r < NN_MR; r++) {
            u64 m = g * NN_MR + r;
            const f32* src = a + (i0 + m) * k_count + k0;
            if (m < c)
                for (u64 k = 0; k < kc; k++) dst[k * NN_MR + r] = src[k];
            else
                for (u64 k = 0; k < kc; k++) dst[k * NN_MR + r] = 0.0f;
        }
    }
    u32 first = k0 == 0;
    u64 j0 = 0;
    for (; j0 + 2 * NN_W <= n; j0 += 2 * NN_W) {
        nn_pack_b(b, k0, kc, j0, 2 * NN_W, bp);
        for (u64 g = 0; g < groups; g++) {
            u32 rows = (u32)(c - g * NN_MR < NN_MR ? c - g * NN_MR : NN_MR);
            nn_gemm_tile<2>(ap + g * kc * NN_MR, bp, kc, y + (i0 + g * NN_MR) * n + j0, n, rows, first);
        }
    }
    for (; j0 + NN_W <= n; j0 += NN_W) {
        nn_pack_b(b, k0, kc, j0, NN_W, bp);
        for (u64 g = 0; g < groups; g++) {
            u32 rows = (u32)(c - g * NN_MR < NN_MR ? c - g * NN_MR : NN_MR);
            nn_gemm_tile<1>(ap + g * kc * NN_MR, bp, kc, y + (i0 + g * NN_MR) * n + j0, n, rows, first);
        }
    }
    for (u64 j = j0; j < n; j++)
        for (u64 m = 0; m < c; m++) {
            const f32* am = ap + (m / NN_MR) * kc * NN_MR + m % NN_MR;
            f32 s = first ? 0.0f : y[(i0 + m) * n + j];
            for (u64 k = 0; k < kc; k++) s = s_madd(am[k * NN_MR], nn_b_at(b, k0 + k, j), s);
            y[(i0 + m) * n + j] = s;
        }
}

// Rows [r0, r1) without packing, for a K so long that not even a chunk fits the scratch arena.
static void nn_gemm_direct(const f32* a, const NnMatB* b, f32* y, u64 r0, u64 r1) {
    for (u64 i = r0; i < r1; i++)
        for (u64 j = 0; j < b->n; j++) {
            f32 s = 0.0f;
            for (u64 k = 0; k < b->k; k++) s = s_madd(a[i * b->k + k], nn_b_at(b, k, j), s);
            y[i * b->n + j] = s;
        }
}

// Rows [r0, r1) of one batch in blocks of d rows; scratch holds (d + NN_MR + 2 * NN_W) * kc floats.
static void nn_gemm_blocked(const f32* a, const NnMatB* b, f32* y, u64 r0, u64 r1, f32* scratch, u64 d, u64 kc) {
    if (!scratch || b->k == 0) {
        nn_gemm_direct(a, b, y, r0, r1);
        return;
    }
    for (u64 i0 = r0; i0 < r1; i0 += d) {
        u64 c = r1 - i0 < d ? r1 - i0 : d;
        f32* bp = scratch + (d + NN_MR) * kc;
        for (u64 k0 = 0; k0 < b->k; k0 += kc)
            nn_gemm_chunk(a, b, y, i0, c, k0, b->k - k0 < kc ? b->k - k0 : kc, scratch, bp);
    }
}

static void nn_kernel_matmul(const NnOp* op, const NnKernelArgs* args) {
    const u32* at = op->attr;
    u64 batch = at[0], m = at[1], k = at[2], n = at[3];
    // No output element: nothing to pack or sum, however many batches or rows are named.
    if (batch == 0 || m == 0 || n == 0) return;
    const f32* a =
        at[4] == 1 ? (const f32*)nn_args_weight(args, op->weight[0]) : (const f32*)nn_args_tensor(args, op->in[0]);
    NnMatB b;
    b.data =
        at[4] == 2 ? (const void*)nn_args_weight(args, op->weight[0]) : (const void*)nn_args_tensor(args, op->in[1]);
    b.k = k;
    b.n = n;
    b.f16 = at[4] != 0 && args->weight_descs[op->weight[0]].dtype == NN_DTYPE_F16;
    b.transposed = at[7] != 0;
    u64 b_elt = b.f16 ? 2 : 4;
    const f32* bias = op->weight[1] != NN_NONE ? (const f32*)nn_args_weight(args, op->weight[1]) : nullptr;
    f32* y = (f32*)nn_args_tensor(args, op->out[0]);
    NnClamp c = nn_clamp_of(op);
    u64 a_step = at[5] ? m * k : 0, b_step = at[6] ? k * n * b_elt : 0;
    const u8* b_base = (const u8*)b.data;
    if (m == 1 && k && n) {
        u64 range = nn_args_range(args, (u32)n);
        u64 j0 = (u32)range, j1 = range >> 32;
        if (j0 == j1) return;
        for (u64 i = 0; i < batch; i++) {
            b.data = b_base + i * b_step;
            const f32* x = a + i * a_step;
            f32* row = y + i * n;
            if (b.transposed)
                (b.f16 ? nn_gemv_f16_t : nn_gemv_f32_t)(x, &b, bias, row, j0, j1, c);
            else
                (b.f16 ? nn_gemv_f16 : nn_gemv_f32)(x, &b, bias, row, j0, j1, c);
        }
        return;
    }
    u64 range = nn_args_range(args, (u32)m);
    u64 r0 = (u32)range, r1 = range >> 32;
    if (r0 == r1) return;
    u64 d = r1 - r0 < 128 ? r1 - r0 : 128;
    u64 kc = k < NN_KC ? k : NN_KC;
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    // (D + NN_MR) rows of a K chunk and one panel; an arena too small for that takes shorter
    // chunks, or leaves the rows unpacked.
    u64 room = arena_remaining(temp);
    room = room > 4096 ? (room - 4096) / sizeof(f32) : 0;
    u64 per_k = d + NN_MR + 2 * NN_W;
    if (kc && room / per_k < kc) kc = room / per_k;
    f32* scratch = kc ? (f32*)arena_push(temp, per_k * kc * sizeof(f32), 64, 0) : nullptr;
    for (u64 i = 0; i < batch; i++) {
        b.data = b_base + i * b_step;
        nn_gemm_blocked(a + i * a_step, &b, y + i * m * n, r0, r1, scratch, d, kc);
    }
    temp_scope_end(scope);
    if (!bias && nn_clamp_is_open(c)) return;
    for (u64 i = 0; i < batch; i++)
        for (u64 row = r0; row < r1; row++) {
            f32* yr = y + i * m * n + row * n;
            for (u64 j = 0; j < n; j++) yr[j] = s_clamp(bias ? yr[j] + bias[j] : yr[j], c.lo, c.hi);
        }
}

// ---- conv1d ----

// out[o][t] for 16 channels [o0, o0 + 16) by TW time steps from t0: each sum starts at the bias
// and adds W[i][o] X[i][t] for i in order; channels at or past c_out are computed, not stored.
template <u32 TW>
static inline void nn_conv1d_tile(const f32* x, const f32* w, const f32* bias, f32* out, u64 ck, u64 p, u64 t_count,
                                  u64 c_out, u64 o0, u64 t0, u32 relu) {
    constexpr u32 V = 16 / NN_W;
    NnVec acc[TW][V];
    for (u32 v = 0; v < V; v++) {
        NnVec init = bias ? v_load(bias + o0 + v * NN_W) : v_zero();
        for (u32 t = 0; t < TW; t++) acc[t][v] = init;
    }
    for (u64 i = 0; i < ck; i++) {
        const f32* wr = w + i * p + o0;
        const f32* xr = x + i * t_count + t0;
        NnVec wv[V];
        for (u32 v = 0; v < V; v++) wv[v] = v_load(wr + v * NN_W);
        for (u32 t = 0; t < TW; t++) {
            NnVec xv = v_set1(xr[t]);
            for (u32 v = 0; v < V; v++) acc[t][v] = v_madd(wv[v], xv, acc[t][v]);
        }
    }
    f32 lanes[16];
    u64 o_end = o0 + 16 < c_out ? o0 + 16 : c_out;
    for (u32 t = 0; t < TW; t++) {
        for (u32 v = 0; v < V; v++) v_store(lanes + v * NN_W, relu ? v_max(acc[t][v], v_zero()) : acc[t][v]);
        for (u64 o = o0; o < o_end; o++) out[o * t_count + t0 + t] = lanes[o - o0];
    }
}

// The tiles of 8, 4 and 1 time steps, each over 16 channels.
static void nn_conv1d_tile8(const f32* x, const f32* w, const f32* bias, f32* out, u64 ck, u64 p, u64 t_count,
                            u64 c_out, u64 o0, u64 t0, u32 relu) {
    nn_conv1d_tile<8>(x, w, bias, out, ck, p, t_count, c_out, o0, t0, relu);
}
static void nn_conv1d_tile4(const f32* x, const f32* w, const f32* bias, f32* out, u64 ck, u64 p, u64 t_count,
                            u64 c_out, u64 o0, u64 t0, u32 relu) {
    nn_conv1d_tile<4>(x, w, bias, out, ck, p, t_count, c_out, o0, t0, relu);
}
static void nn_conv1d_tile1(const f32* x, const f32* w, const f32* bias, f32* out, u64 ck, u64 p, u64 t_count,
                            u64 c_out, u64 o0, u64 t0, u32 relu) {
    nn_conv1d_tile<1>(x, w, bias, out, ck, p, t_count, c_out, o0, t0, relu);
}

// The whole output at once when T is 1, 2 or 4: every 16-channel block as one tile of all T steps.
template <u32 T>
static void nn_conv1d_whole(const f32* x, const f32* w, const f32* bias, f32* out, u64 ck, u64 p, u64 c_out, u32 relu) {
    for (u64 o0 = 0; o0 < c_out; o0 += 16) nn_conv1d_tile<T>(x, w, bias, out, ck, p, T, c_out, o0, 0, relu);
}
static void nn_conv1d_t1(const f32* x, const f32* w, const f32* bias, f32* out, u64 ck, u64 p, u64 c_out, u32 relu) {
    nn_conv1d_whole<1>(x, w, bias, out, ck, p, c_out, relu);
}
static void nn_conv1d_t2(const f32* x, const f32* w, const f32* bias, f32* out, u64 ck, u64 p, u64 c_out, u32 relu) {
    nn_conv1d_whole<2>(x, w, bias, out, ck, p, c_out, relu);
}
static void nn_conv1d_t4(const f32* x, const f32* w, const f32* bias, f32* out, u64 ck, u64 p, u64 c_out, u32 relu) {
    nn_conv1d_whole<4>(x, w, bias, out, ck, p, c_out, relu);
}

// Channel blocks [b0, b1) over every time step: eight at a time, then four, then one.
static void nn_conv1d_blocked(const f32* x, const f32* w, const f32* bias, f32* out, u64 ck, u64 p, u64 t_count,
                              u64 c_out, u64 b0, u64 b1, u32 relu) {
    for (u64 blk = b0; blk < b1; blk++) {
        u64 o0 = blk * 16, t = 0;
        if (o0 >= c_out) break;
        for (; t + 8 <= t_count; t += 8) nn_conv1d_tile8(x, w, bias, out, ck, p, t_count, c_out, o0, t, relu);
        for (; t + 4 <= t_count; t += 4) nn_conv1d_tile4(x, w, bias, out, ck, p, t_count, c_out, o0, t, relu);
        for (; t < t_count; t++) nn_conv1d_tile1(x, w, bias, out, ck, p, t_count, c_out, o0, t, relu);
    }
}

static void nn_kernel_conv1d(const NnOp* op, const NnKernelArgs* args) {
    u64 ck = op->attr[2], c_out = op->attr[3], t_count = op->attr[4];
    u32 relu = op->attr[5] != 0;
    u64 p = (c_out + 15) / 16 * 16;
    if (c_out == 0 || t_count == 0) return;
    const f32* x = (const f32*)nn_args_tensor(args, op->in[0]);
    const f32* w = (const f32*)nn_args_weight(args, op->weight[0]);
    const f32* bias = op->weight[1] != NN_NONE ? (const f32*)nn_args_weight(args, op->weight[1]) : nullptr;
    f32* out = (f32*)nn_args_tensor(args, op->out[0]);
    if (args->parts < 2 && (t_count == 1 || t_count == 2 || t_count == 4)) {
        if (t_count == 1) nn_conv1d_t1(x, w, bias, out, ck, p, c_out, relu);
        if (t_count == 2) nn_conv1d_t2(x, w, bias, out, ck, p, c_out, relu);
        if (t_count == 4) nn_conv1d_t4(x, w, bias, out, ck, p, c_out, relu);
        nn_apply_clamp(op, out, 0, c_out * t_count);
        return;
    }
    u64 range = nn_args_range(args, (u32)(p / 16));
    u64 b0 = (u32)range, b1 = range >> 32;
    nn_conv1d_blocked(x, w, bias, out, ck, p, t_count, c_out, b0, b1, relu);
    u64 first = b0 * 16 < c_out ? b0 * 16 : c_out, last = b1 * 16 < c_out ? b1 * 16 : c_out;
    nn_apply_clamp(op, out, t_count * first, t_count * last);
}

// ---- im2col1d ----

static void nn_kernel_im2col1d(const NnOp* op, const NnKernelArgs* args) {
    u64 taps = op->attr[0], stride = op->attr[1], length = op->attr[4], length_out = op->attr[5];
    i64 pad = op->attr[2];
    u64 channels = op->attr[3];
    if (taps == 0 || channels == 0 || length_out == 0) return;
    const u32* in = (const u32*)nn_args_tensor(args, op->in[0]);
    u32* out = (u32*)nn_args_tensor(args, op->out[0]);
    for (u64 c = 0; c < channels; c++)
        for (u64 j = 0; j < taps; j++) {
            u32* row = out + (c * taps + j) * length_out;
            const u32* src = in + c * length;
            for (u64 k = 0; k < length_out; k++) {
                i64 at = (i64)(stride * k + j) - pad;
                row[k] = at >= 0 && (u64)at < length ? src[at] : 0u;
            }
        }
}

// ---- Table ----

NnKernelFn* const nn_kernel_table[NN_OP_COUNT] = {
    nn_kernel_none,
    nn_kernel_conv1d,
    nn_kernel_pad1d,
    nn_kernel_im2col1d,
    nn_kernel_mul,
    nn_kernel_add,
    nn_kernel_sqrt,
    nn_kernel_relu,
    nn_kernel_sigmoid,
    nn_kernel_lstm_cell,
    nn_kernel_reduce_mean,
    nn_kernel_reduce_sum,
    nn_kernel_reduce_max,
    nn_kernel_reduce_min,
    nn_kernel_concat,
    nn_kernel_copy,
    nn_kernel_sub,
    nn_kernel_div,
    nn_kernel_min,
    nn_kernel_max,
    nn_kernel_pow,
    nn_kernel_neg,
    nn_kernel_abs,
    nn_kernel_exp,
    nn_kernel_log,
    nn_kernel_tanh,
    nn_kernel_erf,
    nn_kernel_floor,
    nn_kernel_ceil,
    nn_kernel_reciprocal,
    nn_kernel_clip,
    nn_kernel_transpose,
    nn_kernel_im2col2d,
    nn_kernel_conv2d_dw,
    nn_kernel_conv2d_dw_nhwc,
    nn_kernel_layernorm,
    nn_kernel_logsoftmax,
    nn_kernel_gather,
    nn_kernel_maxpool2d,
    nn_kernel_avgpool2d,
    nn_kernel_matmul,
    nn_kernel_softmax,
    nn_kernel_attention,
    nn_kernel_gelu,
    nn_kernel_copy_strided,
    nn_kernel_expand,
};

}  // namespace QV_LEVEL_NS
