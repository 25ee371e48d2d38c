// The neural-network kernels of one CPU level that work element by element or row by row: the
// two-operand kinds with broadcast modes, the one-operand kinds and activations, softmax,
// logsoftmax, layernorm and the row reductions. Every kernel takes its share of elements or rows
// from nn_part_range, writes only out[0], and trusts the plan check for every size it reads.
// Where a value is defined through the polynomial exponential, groups of four start at the
// part's first element, so a value does not depend on the level's vector width.
#include <float.h>
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <bit>

#include "lib/nn/nn.h"

namespace QV_LEVEL_NS {

#include "lib/nn/internal/nn_level_api.h"

#include "lib/nn/internal/nn_vec.h"
#include "lib/nn/internal/nn_kernels.h"

static inline const f32* nn_in_f32(const NnKernelArgs* args, u32 t) {
    return (const f32*)nn_args_tensor(args, t);
}
static inline f32* nn_out_f32(const NnKernelArgs* args, u32 t) {
    return (f32*)nn_args_tensor(args, t);
}

// ---- Two operands ----

// out[i] = f(a[bcast(i, attr[0])], b[bcast(i, attr[1])]) over the part's elements; attr[3] says
// which operand, if any, is weight[0].
template <typename F>
static inline void nn_binary(const NnOp* op, const NnKernelArgs* args, F f) {
    u64 n = nn_args_f32_count(args, op->out[0]);
    NnRange r = nn_part_range(args, n);
    if (r.begin == r.end) return;
    u32 source = op->attr[3];
    const f32* a = source == 1 ? (const f32*)nn_args_weight(args, op->weight[0]) : nn_in_f32(args, op->in[0]);
    const f32* b = source == 2 ? (const f32*)nn_args_weight(args, op->weight[0]) : nn_in_f32(args, op->in[1]);
    f32* out = nn_out_f32(args, op->out[0]);
    u32 ma = op->attr[0], mb = op->attr[1], inner = op->attr[2];
    if (ma == 0 && mb == 0) {
        for (u64 i = r.begin; i < r.end; i++) out[i] = f(a[i], b[i]);
    } else if (ma == 0 && mb == 1) {
        f32 bv = b[0];
        for (u64 i = r.begin; i < r.end; i++) out[i] = f(a[i], bv);
    } else if (ma == 0 && mb == 2) {
        // Segments of the inner extent: b walked from i mod inner, no division per element.
        u64 j = r.begin % inner;
        for (u64 i = r.begin; i < r.end; i++) {
            out[i] = f(a[i], b[j]);
            if (++j == inner) j = 0;
        }
    } else {
        for (u64 i = r.begin; i < r.end; i++) out[i] = f(a[nn_bcast_index(i, ma, inner)], b[nn_bcast_index(i, mb, inner)]);
    }
}

// The two-operand kinds other than pow: the values, then the fused clamp over the same slice.
template <typename F>
static inline void nn_binary_clamped(const NnOp* op, const NnKernelArgs* args, F f) {
    nn_binary(op, args, f);
    NnRange r = nn_part_range(args, nn_args_f32_count(args, op->out[0]));
    nn_apply_clamp(op, nn_out_f32(args, op->out[0]), r.begin, r.end);
}

void nn_kernel_mul(const NnOp* op, const NnKernelArgs* args) {
    nn_binary_clamped(op, args, [](f32 a, f32 b) { return a * b; });
}
void nn_kernel_add(const NnOp* op, const NnKernelArgs* args) {
    nn_binary_clamped(op, args, [](f32 a, f32 b) { return a + b; });
}
void nn_kernel_sub(const NnOp* op, const NnKernelArgs* args) {
    nn_binary_clamped(op, args, [](f32 a, f32 b) { return a - b; });
}
void nn_kernel_div(const NnOp* op, const NnKernelArgs* args) {
    nn_binary_clamped(op, args, [](f32 a, f32 b) { return a / b; });
}
void nn_kernel_min(const NnOp* op, const NnKernelArgs* args) {
    nn_binary_clamped(op, args, [](f32 a, f32 b) { return a < b ? a : b; });
}
void nn_kernel_max(const NnOp* op, const NnKernelArgs* args) {
    nn_binary_clamped(op, args, [](f32 a, f32 b) { return a > b ? a : b; });
}
void nn_kernel_pow(const NnOp* op, const NnKernelArgs* args) {
    nn_binary(op, args, [](f32 a, f32 b) { return powf(a, b); });  // never clamped
}

// ---- One operand ----

template <typename F>
static inline void nn_unary(const NnOp* op, const NnKernelArgs* args, F f) {
    NnRange r = nn_part_range(args, nn_args_f32_count(args, op->out[0]));
    const f32* in = nn_in_f32(args, op->in[0]);
    f32* out = nn_out_f32(args, op->out[0]);
    for (u64 i = r.begin; i < r.end; i++) out[i] = f(in[i]);
}

// Groups of four from the part's first element through f4; the last (fewer than four) elements
// copied into a zeroed group, computed the same way, and only they stored back.
template <typename F4>
static inline void nn_unary4(const NnOp* op, const NnKernelArgs* args, F4 f4) {
    NnRange r = nn_part_range(args, nn_args_f32_count(args, op->out[0]));
    const f32* in = nn_in_f32(args, op->in[0]);
    f32* out = nn_out_f32(args, op->out[0]);
    u64 i = r.begin;
    for (; i + 4 <= r.end; i += 4) _mm_storeu_ps(out + i, f4(_mm_loadu_ps(in + i)));
    if (i == r.end) return;
    f32 group[4] = {0, 0, 0, 0};
    memcpy(group, in + i, (r.end - i) * sizeof(f32));
    _mm_storeu_ps(group, f4(_mm_loadu_ps(group)));
    memcpy(out + i, group, (r.end - i) * sizeof(f32));
}

static inline __m128 nn_abs4(__m128 x) {
    return _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}

// (x < 0 ? e : 1) / (e + 1) with e = exp(-|x|): never overflows, 0.5 exactly at 0.
static inline __m128 nn_sigmoid4(__m128 x) {
    __m128 e = nn_exp4(_mm_sub_ps(_mm_setzero_ps(), nn_abs4(x)));
    __m128 num = _mm_blendv_ps(_mm_set1_ps(1.0f), e, _mm_cmplt_ps(x, _mm_setzero_ps()));
    return _mm_div_ps(num, _mm_add_ps(e, _mm_set1_ps(1.0f)));
}

#define NN_ERF_P 0.327591091f
#define NN_ERF_A1 0.254829586f
#define NN_ERF_A2 -0.284496725f
#define NN_ERF_A3 1.42141378f
#define NN_ERF_A4 -1.45315206f
#define NN_ERF_A5 1.06140542f

static inline __m128 nn_erf4(__m128 z) {
    __m128 az = nn_abs4(z);
    __m128 t = _mm_div_ps(_mm_set1_ps(1.0f), _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_set1_ps(NN_ERF_P), az)));
    __m128 p = _mm_add_ps(_mm_set1_ps(NN_ERF_A4), _mm_mul_ps(t, _mm_set1_ps(NN_ERF_A5)));
    p = _mm_add_ps(_mm_set1_ps(NN_ERF_A3), _mm_mul_ps(t, p));
    p = _mm_add_ps(_mm_set1_ps(NN_ERF_A2), _mm_mul_ps(t, p));
    p = _mm_add_ps(_mm_set1_ps(NN_ERF_A1), _mm_mul_ps(t, p));
    __m128 e = nn_exp4(_mm_sub_ps(_mm_setzero_ps(), _mm_mul_ps(z, z)));
    __m128 y = _mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_mul_ps(t, p), e));
    return _mm_blendv_ps(y, _mm_sub_ps(_mm_setzero_ps(), y), _mm_cmplt_ps(z, _mm_setzero_ps()));
}

// The scalar tail's erf: expf, and the polynomial in t = 1 / d evaluated by dividing by d.
static inline f32 nn_erf1(f32 z) {
    f32 d = 1.0f + NN_ERF_P * fabsf(z);
    f32 p = NN_ERF_A4 + NN_ERF_A5 / d;
    p = NN_ERF_A3 + p / d;
    p = NN_ERF_A2 + p / d;
    p = NN_ERF_A1 + p / d;
    f32 y = 1.0f - p / d * expf(-(z * z));
    return z < 0 ? -y : y;
}

void nn_kernel_sqrt(const NnOp* op, const NnKernelArgs* args) {
    nn_unary(op, args, [](f32 x) { return sqrtf(x); });
}
void nn_kernel_relu(const NnOp* op, const NnKernelArgs* args) {
    nn_unary(op, args, [](f32 x) { return x > 0 ? x : 0.0f; });  // NaN and -0 give +0
}
void nn_kernel_sigmoid(const NnOp* op, const NnKernelArgs* args) {
    nn_unary4(op, args, nn_sigmoid4);
}
void nn_kernel_neg(const NnOp* op, const NnKernelArgs* args) {
    nn_unary(op, args, [](f32 x) { return std::bit_cast<f32>(std::bit_cast<u32>(x) ^ 0x80000000u); });
}
void nn_kernel_abs(const NnOp* op, const NnKernelArgs* args) {
    nn_unary(op, args, [](f32 x) { return std::bit_cast<f32>(std::bit_cast<u32>(x) & 0x7FFFFFFFu); });
}
void nn_kernel_exp(const NnOp* op, const NnKernelArgs* args) {
    nn_unary(op, args, [](f32 x) { return expf(x); });
}
void nn_kernel_log(const NnOp* op, const NnKernelArgs* args) {
    nn_unary(op, args, [](f32 x) { return logf(x); });
}
// Saturated beyond +-9, where (e - 1) / (e + 1) is 1 to the last bit anyway and e could overflow.
static inline f32 nn_tanh1(f32 x) {
    if (x > 9.0f) return 1.0f;
    if (!(x >= -9.0f)) return x < -9.0f ? -1.0f : x;  // NaN stays NaN
    f32 e = expf(2.0f * x);
    return (e - 1.0f) / (e + 1.0f);
}
void nn_kernel_tanh(const NnOp* op, const NnKernelArgs* args) {
    nn_unary(op, args, nn_tanh1);
}
void nn_kernel_erf(const NnOp* op, const NnKernelArgs* args) {
    NnRange r = nn_part_range(args, nn_args_f32_count(args, op->out[0]));
    const f32* in = nn_in_f32(args, op->in[0]);
    f32* out = nn_out_f32(args, op->out[0]);
    u64 i = r.begin;
    for (; i + 4 <= r.end; i += 4) _mm_storeu_ps(out + i, nn_erf4(_mm_loadu_ps(in + i)));
    for (; i < r.end; i++) out[i] = nn_erf1(in[i]);
}
void nn_kernel_floor(const NnOp* op, const NnKernelArgs* args) {
    nn_unary(op, args, [](f32 x) { return floorf(x); });
}
void nn_kernel_ceil(const NnOp* op, const NnKernelArgs* args) {
    nn_unary(op, args, [](f32 x) { return ceilf(x); });
}
void nn_kernel_reciprocal(const NnOp* op, const NnKernelArgs* args) {
    // True division throughout: the estimate-and-refine form would differ by an ulp per level.
    nn_unary(op, args, [](f32 x) { return 1.0f / x; });
}
void nn_kernel_clip(const NnOp* op, const NnKernelArgs* args) {
    f32 lo = op->attr[2] ? std::bit_cast<f32>(op->attr[0]) : -FLT_MAX;
    f32 hi = op->attr[3] ? std::bit_cast<f32>(op->attr[1]) : FLT_MAX;
    nn_unary(op, args, [lo, hi](f32 x) { return s_clamp(x, lo, hi); });  // NaN becomes lo
}
void nn_kernel_gelu(const NnOp* op, const NnKernelArgs* args) {
    f32 c0 = std::bit_cast<f32>(op->attr[0]), c1 = std::bit_cast<f32>(op->attr[1]),
        c2 = std::bit_cast<f32>(op->attr[2]);
    f32 rc = c0 != 0.0f && c0 == c0 ? 1.0f / c0 : 0.0f;
    NnRange r = nn_part_range(args, nn_args_f32_count(args, op->out[0]));
    const f32* in = nn_in_f32(args, op->in[0]);
    f32* out = nn_out_f32(args, op->out[0]);
    u64 i = r.begin;
    for (; i + 4 <= r.end; i += 4) {
        __m128 x = _mm_loadu_ps(in + i);
        __m128 e = _mm_add_ps(nn_erf4(_mm_mul_ps(x, _mm_set1_ps(rc))), _mm_set1_ps(c1));
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_mul_ps(x, _mm_set1_ps(c2)), e));
    }
    for (; i < r.end; i++) out[i] = in[i] * c2 * (nn_erf1(in[i] * rc) + c1);
}

// ---- Rows ----

// The running maximum from -FLT_MAX, replaced only by a greater value: NaNs are passed over and a
// row of -infinity keeps -FLT_MAX, whose exponentials are then all 0.
static inline f32 nn_row_max(const f32* x, u64 len) {
    f32 m = -FLT_MAX;
    for (u64 j = 0; j < len; j++)
        if (x[j] > m) m = x[j];
    return m;
}

// sum of exp(x_j - m): groups of four through the polynomial in four partial sums, combined as
// (s0 + s1) + (s2 + s3), then the tail through expf in order. Stores each e_j when e is given.
static inline f32 nn_row_exp_sum(const f32* x, u64 len, f32 m, f32* e) {
    __m128 acc = _mm_setzero_ps(), mv = _mm_set1_ps(m);
    u64 j = 0;
    for (; j + 4 <= len; j += 4) {
        __m128 v = nn_exp4(_mm_sub_ps(_mm_loadu_ps(x + j), mv));
        if (e) _mm_storeu_ps(e + j, v);
        acc = _mm_add_ps(acc, v);
    }
    f32 s4[4];
    _mm_storeu_ps(s4, acc);
    f32 s = (s4[0] + s4[1]) + (s4[2] + s4[3]);
    for (; j < len; j++) {
        f32 v = expf(x[j] - m);
        if (e) e[j] = v;
        s += v;
    }
    return s;
}

// The part's rows of [rows][len] in and out (attr[0], attr[1]), each through f(x, y, len).
template <typename F>
static inline void nn_rows(const NnOp* op, const NnKernelArgs* args, F f) {
    u64 len = op->attr[1];
    if (len == 0) return;  // empty rows: nothing to write, however many rows the words name
    NnRange r = nn_part_range(args, op->attr[0]);
    const f32* in = nn_in_f32(args, op->in[0]);
    f32* out = nn_out_f32(args, op->out[0]);
    for (u64 row = r.begin; row < r.end; row++) f(in + row * len, out + row * len, len);
}

void nn_kernel_softmax(const NnOp* op, const NnKernelArgs* args) {
    nn_rows(op, args, [](const f32* x, f32* y, u64 len) {
        f32 s = nn_row_exp_sum(x, len, nn_row_max(x, len), y);
        f32 k = s > 0 ? 1.0f / s : 0.0f;
        for (u64 j = 0; j < len; j++) y[j] *= k;
    });
}

void nn_kernel_logsoftmax(const NnOp* op, const NnKernelArgs* args) {
    nn_rows(op, args, [](const f32* x, f32* y, u64 len) {
        f32 m = nn_row_max(x, len);
        f32 g = logf(nn_row_exp_sum(x, len, m, nullptr));
        for (u64 j = 0; j < len; j++) y[j] = (x[j] - m) - g;
    });
}

// Sum of a row (and of its squares when sq is given) in NN_W-lane partial sums, then the tail.
static inline f32 nn_row_sum(const f32* x, u64 len) {
    NnVec s = v_zero();
    u64 j = 0;
    for (; j + NN_W <= len; j += NN_W) s = v_add(s, v_load(x + j));
    f32 a = v_sum_pairs(s);
    for (; j < len; j++) a += x[j];
    return a;
}

// The sum of (x - mean)^2 over a row. The variance is taken about the mean, not as E[x^2] - E[x]^2:
// that difference cancels once the mean is large against the spread (a row of 10000 .. 10003
// came out with a variance of 0).
static inline f32 nn_row_deviation_sq(const f32* x, u64 len, f32 mean) {
    NnVec s = v_zero(), negated = v_set1(-mean);
    u64 j = 0;
    for (; j + NN_W <= len; j += NN_W) {
        NnVec d = v_add(v_load(x + j), negated);
        s = v_madd(d, d, s);
    }
    f32 a = v_sum_pairs(s);
    for (; j < len; j++) a = s_madd(x[j] - mean, x[j] - mean, a);
    return a;
}

void nn_kernel_layernorm(const NnOp* op, const NnKernelArgs* args) {
    u64 len = op->attr[1];
    f32 eps = std::bit_cast<f32>(op->attr[2]);
    if (len == 0) return;  // empty rows: nothing to write, however many rows the words name
    NnRange r = nn_part_range(args, op->attr[0]);
    const f32* in = nn_in_f32(args, op->in[0]);
    f32* out = nn_out_f32(args, op->out[0]);
    const f32* scale = op->weight[0] != NN_NONE ? (const f32*)nn_args_weight(args, op->weight[0]) : nullptr;
    const f32* shift = op->weight[1] != NN_NONE ? (const f32*)nn_args_weight(args, op->weight[1]) : nullptr;
    f32 k1 = len ? 1.0f / (f32)len : 0.0f;
    for (u64 row = r.begin; row < r.end; row++) {
        const f32* x = in + row * len;
        f32* y = out + row * len;
        f32 mean = k1 * nn_row_sum(x, len);
        f32 var = k1 * nn_row_deviation_sq(x, len, mean);
        if (!(var >= 0.0f)) var = 0.0f;  // NaN
        f32 inv = 1.0f / sqrtf(var + eps);
        for (u64 j = 0; j < len; j++) {
            f32 v = (x[j] - mean) * inv;
            if (scale) v *= scale[j];
            if (shift) v += shift[j];
            y[j] = v;
        }
    }
}

// ---- Reductions ----

template <typename F>
static inline void nn_reduce(const NnOp* op, const NnKernelArgs* args, F f) {
    u64 len = op->attr[1];
    NnRange r = nn_part_range(args, op->attr[0]);
    const f32* in = nn_in_f32(args, op->in[0]);
    f32* out = nn_out_f32(args, op->out[0]);
    for (u64 row = r.begin; row < r.end; row++) out[row] = f(in + row * len, len);
}

void nn_kernel_reduce_sum(const NnOp* op, const NnKernelArgs* args) {
    nn_reduce(op, args, [](const f32* x, u64 len) { return nn_row_sum(x, len); });
}
void nn_kernel_reduce_mean(const NnOp* op, const NnKernelArgs* args) {
    nn_reduce(op, args, [](const f32* x, u64 len) { return nn_row_sum(x, len) * (len ? 1.0f / (f32)len : 0.0f); });
}
// From the row's first value (the plan check keeps such rows non-empty); a later NaN is passed over.
void nn_kernel_reduce_max(const NnOp* op, const NnKernelArgs* args) {
    nn_reduce(op, args, [](const f32* x, u64 len) {
        f32 m = x[0];
        for (u64 j = 1; j < len; j++) m = x[j] > m ? x[j] : m;
        return m;
    });
}
void nn_kernel_reduce_min(const NnOp* op, const NnKernelArgs* args) {
    nn_reduce(op, args, [](const f32* x, u64 len) {
        f32 m = x[0];
        for (u64 j = 1; j < len; j++) m = x[j] < m ? x[j] : m;
        return m;
    });
}

}  // namespace QV_LEVEL_NS
