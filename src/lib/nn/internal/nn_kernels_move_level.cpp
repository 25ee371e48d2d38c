// The neural-network kernels of one CPU level that move data or pool it, and the recurrent cell:
// pad1d, concat, copy, copy_strided, transpose, gather, expand, the 2-D pools and lstm_cell. The
// movers copy 32-bit words without looking at them, so they serve any 4-byte type. Every size
// read here was compared with its tensors by the plan check; a gather index is checked here,
// being data.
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

// ---- Data movement ----

void nn_kernel_pad1d(const NnOp* op, const NnKernelArgs* args) {
    u64 left = op->attr[0], right = op->attr[1], len = op->attr[5];
    u32 mode = op->attr[2], value = op->attr[3];
    u64 width = left + len + right;
    if (width == 0) return;  // empty rows: nothing to write, however many rows the words name
    NnRange r = nn_part_range(args, op->attr[4]);
    const u32* in = (const u32*)nn_args_tensor(args, op->in[0]);
    u32* out = (u32*)nn_args_tensor(args, op->out[0]);
    for (u64 row = r.begin; row < r.end; row++) {
        const u32* x = in + row * len;
        u32* y = out + row * width;
        memmove(y + left, x, len * 4);
        for (u64 p = 0; p < left; p++) y[p] = mode == 2 ? x[0] : mode == 1 ? x[left - p] : value;
        for (u64 q = 0; q < right; q++) y[left + len + q] = mode == 2 ? x[len - 1] : mode == 1 ? x[len - 2 - q] : value;
    }
}

void nn_kernel_concat(const NnOp* op, const NnKernelArgs* args) {
    u64 first = op->attr[0], second = op->attr[1];
    u32* out = (u32*)nn_args_tensor(args, op->out[0]);
    memmove(out, nn_args_tensor(args, op->in[0]), first * 4);
    memmove(out + first, nn_args_tensor(args, op->in[1]), second * 4);
}

void nn_kernel_copy(const NnOp* op, const NnKernelArgs* args) {
    memmove(nn_args_tensor(args, op->out[0]), nn_args_tensor(args, op->in[0]), args->tensors[op->out[0]].bytes);
}

void nn_kernel_copy_strided(const NnOp* op, const NnKernelArgs* args) {
    const u32* a = op->attr;
    if (a[1] == 0) return;  // empty runs: nothing to write, however many rows the words name
    NnRange r = nn_part_range(args, a[0]);
    const u32* in = (const u32*)nn_args_tensor(args, op->in[0]);
    u32* out = (u32*)nn_args_tensor(args, op->out[0]);
    for (u64 row = r.begin; row < r.end; row++)
        memmove(out + a[5] + row * a[3], in + a[4] + row * a[2], (u64)a[1] * 4);
}

void nn_kernel_transpose(const NnOp* op, const NnKernelArgs* args) {
    const u32* p = op->attr;
    u64 d[4] = {op->attr[4], op->attr[5], op->attr[6], op->attr[7]};
    u64 s[4] = {d[1] * d[2] * d[3], d[2] * d[3], d[3], 1};
    u64 od[4] = {d[p[0]], d[p[1]], d[p[2]], d[p[3]]};
    u64 os[4] = {s[p[0]], s[p[1]], s[p[2]], s[p[3]]};
    // An extent of 0 is no output at all, however large the others: the loops above the innermost
    // would still walk their product.
    if (!od[0] || !od[1] || !od[2] || !od[3]) return;
    NnRange r = nn_part_range(args, od[0]);
    const u32* in = (const u32*)nn_args_tensor(args, op->in[0]);
    u32* out = (u32*)nn_args_tensor(args, op->out[0]);
    for (u64 a = r.begin; a < r.end; a++)
        for (u64 b = 0; b < od[1]; b++)
            for (u64 c = 0; c < od[2]; c++) {
                u32* y = out + ((a * od[1] + b) * od[2] + c) * od[3];
                const u32* x = in + a * os[0] + b * os[1] + c * os[2];
                if (p[3] == 3) {
                    memcpy(y, x, od[3] * 4);  // the innermost run is contiguous in both
                } else {
                    for (u64 e = 0; e < od[3]; e++) y[e] = x[e * os[3]];
                }
            }
}

void nn_kernel_gather(const NnOp* op, const NnKernelArgs* args) {
    u64 width = op->attr[1], table_rows = op->attr[2], offset = op->attr[3];
    u32 positional = op->attr[4] != 0;
    if (width == 0) return;  // empty rows: nothing to write, however many indices the words name
    NnRange r = nn_part_range(args, op->attr[0]);
    const u32* table = (const u32*)nn_args_weight(args, op->weight[0]);
    u32* out = (u32*)nn_args_tensor(args, op->out[0]);
    const u8* index = positional ? nullptr : nn_args_tensor(args, op->in[0]);
    u32 wide = !positional && args->tensors[op->in[0]].dtype == NN_DTYPE_I64;
    for (u64 i = r.begin; i < r.end; i++) {
        i64 t;
        if (positional) {
            t = (i64)(i + offset);
        } else if (wide) {
            memcpy(&t, index + i * 8, 8);
        } else {
            i32 t32;
            memcpy(&t32, index + i * 4, 4);
            t = t32;
        }
        // A negative index counts from the end; anything still outside the table reads as zeros.
        if (!positional && t < 0) t += (i64)table_rows;
        u32* y = out + i * width;
        if (t >= 0 && (u64)t < table_rows)
            memcpy(y, table + (u64)t * width, width * 4);
        else
            memset(y, 0, width * 4);
    }
}

// The rank and dims of a tensor as four extents, missing outer axes 1.
static inline void nn_dims4(const NnTensorDesc* t, u64 d[4]) {
    u32 rank = t->rank;
    for (u32 k = 0; k < 4; k++) d[k] = k + rank >= 4 ? t->dims[k + rank - 4] : 1;
}

void nn_kernel_expand(const NnOp* op, const NnKernelArgs* args) {
    const NnTensorDesc* ti = &args->tensors[op->in[0]];
    const NnTensorDesc* to = &args->tensors[op->out[0]];
    u64 words = to->bytes / 4;
    if (words == 0) return;
    u32 out_rank = to->rank ? to->rank : 1, in_rank = ti->rank;
    u64 od[4], stride[4];
    for (u32 k = 0; k < out_rank; k++) od[k] = to->rank && to->dims[k] ? to->dims[k] : 1;
    // The input's axes stand for the output's last in_rank axes; an extent of 1 or a missing axis
    // is read with stride 0.
    u64 run = 1;
    for (u32 k = out_rank; k-- > 0;) {
        u32 from_end = out_rank - 1 - k;
        if (from_end >= in_rank) {
            stride[k] = 0;
            continue;
        }
        u64 ext = ti->dims[in_rank - 1 - from_end];
        stride[k] = ext == 1 ? 0 : run;
        run *= ext;
    }
    const u32* in = (const u32*)nn_args_tensor(args, op->in[0]);
    u32* out = (u32*)nn_args_tensor(args, op->out[0]);
    u64 idx[4] = {0, 0, 0, 0};
    for (u64 w = 0; w < words; w++) {
        u64 at = 0;
        for (u32 k = 0; k < out_rank; k++) at += idx[k] * stride[k];
        out[w] = in[at];
        for (u32 k = out_rank; k-- > 0;) {
            if (++idx[k] < od[k]) break;
            idx[k] = 0;
        }
    }
}

// ---- Pools ----

// The valid window of output (y, x): rows [i0, i1) and columns [j0, j1) relative to (r0, q0).
struct NnWindow {
    i64 r0, q0;
    i64 i0, i1, j0, j1;
};

static inline NnWindow nn_window(const u32* a, u64 y, u64 x, i64 h, i64 w) {
    NnWindow v;
    v.r0 = (i64)(a[2] * y) - (i64)a[4];
    v.q0 = (i64)(a[3] * x) - (i64)a[5];
    i64 kh = a[0], kw = a[1];
    v.i0 = v.r0 < 0 ? -v.r0 : 0;
    v.i1 = kh < h - v.r0 ? kh : h - v.r0;
    v.j0 = v.q0 < 0 ? -v.q0 : 0;
    v.j1 = kw < w - v.q0 ? kw : w - v.q0;
    return v;
}

template <u32 MAX>
static inline void nn_pool(const NnOp* op, const NnKernelArgs* args) {
    const u32* a = op->attr;
    u64 d[4];
    nn_dims4(&args->tensors[op->in[0]], d);
    u64 nc = args->tensors[op->in[0]].rank >= 3 ? d[1] : 1;
    i64 h = (i64)d[2], w = (i64)d[3];
    u64 oh = a[6], ow = a[7];
    if (oh == 0 || ow == 0) return;  // no output at all, however many channels or rows the words name
    NnRange r = nn_part_range(args, nc);
    const f32* in = (const f32*)nn_args_tensor(args, op->in[0]);
    f32* out = (f32*)nn_args_tensor(args, op->out[0]);
    for (u64 c = r.begin; c < r.end; c++) {
        const f32* plane = in + c * (u64)h * (u64)w;
        for (u64 y = 0; y < oh; y++)
            for (u64 x = 0; x < ow; x++) {
                NnWindow v = nn_window(a, y, x, h, w);
                f32 acc = MAX ? -FLT_MAX : 0.0f;
                i64 count = 0;
                for (i64 i = v.i0; i < v.i1; i++)
                    for (i64 j = v.j0; j < v.j1; j++) {
                        f32 value = plane[(v.r0 + i) * w + v.q0 + j];
                        if (MAX)
                            acc = value > acc ? value : acc;  // NaN passed over
                        else
                            acc += value;
                        count++;
                    }
                out[(c * oh + y) * ow + x] = MAX ? acc : count ? acc / (f32)count : 0.0f;
            }
    }
}

void nn_kernel_maxpool2d(const NnOp* op, const NnKernelArgs* args) {
    nn_pool<1>(op, args);
}
void nn_kernel_avgpool2d(const NnOp* op, const NnKernelArgs* args) {
    nn_pool<0>(op, args);
}

// ---- lstm_cell ----

static inline f32 nn_sigmoid1(f32 v) {
    return 1.0f / (1.0f + expf(-v));
}
static inline f32 nn_lstm_tanh1(f32 v) {
    if (v > 9.0f) return 1.0f;
    if (v < -9.0f) return -1.0f;
    f32 e = expf(2.0f * v);
    return (e - 1.0f) / (e + 1.0f);
}
static inline __m128 nn_lstm_sigmoid4(__m128 v) {
    __m128 e = nn_exp4(_mm_sub_ps(_mm_setzero_ps(), _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)))));
    __m128 num = _mm_blendv_ps(_mm_set1_ps(1.0f), e, _mm_cmplt_ps(v, _mm_setzero_ps()));
    return _mm_div_ps(num, _mm_add_ps(e, _mm_set1_ps(1.0f)));
}
// v - v^3 / 3 near 0, where 2 sigmoid(2v) - 1 would lose the low bits; else 2 sigmoid(2v) - 1.
static inline __m128 nn_lstm_tanh4(__m128 v) {
    __m128 small = _mm_sub_ps(v, _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(v, v), v), _mm_set1_ps(0.333333343f)));
    __m128 big = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(2.0f), nn_lstm_sigmoid4(_mm_add_ps(v, v))), _mm_set1_ps(1.0f));
    __m128 av = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    return _mm_blendv_ps(big, small, _mm_cmplt_ps(av, _mm_set1_ps(0.001f)));
}

// Gates i, o, f, c~ of H units each, in that order, in out[1]; the new h then c in out[0].
void nn_kernel_lstm_cell(const NnOp* op, const NnKernelArgs* args) {
    u64 hs = op->attr[0], is = op->attr[1], g4 = 4 * hs;
    const f32* x = (const f32*)nn_args_tensor(args, op->in[0]);
    const f32* state = (const f32*)nn_args_tensor(args, op->in[1]);
    f32* next = (f32*)nn_args_tensor(args, op->out[0]);
    f32* g = (f32*)nn_args_tensor(args, op->out[1]);
    const f32* w = (const f32*)nn_args_weight(args, op->weight[0]);
    memcpy(g, nn_args_weight(args, op->weight[1]), g4 * 4);
    for (u64 i = 0; i < is; i++) {
        NnVec xv = v_set1(x[i]);
        const f32* wr = w + i * g4;
        u64 j = 0;
        for (; j + NN_W <= g4; j += NN_W) v_store(g + j, v_madd(v_load(wr + j), xv, v_load(g + j)));
        for (; j < g4; j++) g[j] = s_madd(wr[j], x[i], g[j]);
    }
    for (u64 k = 0; k < hs; k++) {
        NnVec hv = v_set1(state[k]);
        const f32* wr = w + (is + k) * g4;
        u64 j = 0;
        for (; j + NN_W <= g4; j += NN_W) v_store(g + j, v_madd(v_load(wr + j), hv, v_load(g + j)));
        for (; j < g4; j++) g[j] = s_madd(wr[j], state[k], g[j]);
    }
    // The previous state is read before the new one is written: in and out may be one buffer.
    u64 u = 0;
    for (; u + 4 <= hs; u += 4) {
        __m128 ig = nn_lstm_sigmoid4(_mm_loadu_ps(g + u));
        __m128 og = nn_lstm_sigmoid4(_mm_loadu_ps(g + hs + u));
        __m128 fg = nn_lstm_sigmoid4(_mm_loadu_ps(g + 2 * hs + u));
        __m128 cg = nn_lstm_tanh4(_mm_loadu_ps(g + 3 * hs + u));
        __m128 c = _mm_add_ps(_mm_mul_ps(cg, ig), _mm_mul_ps(fg, _mm_loadu_ps(state + hs + u)));
        __m128 h = _mm_mul_ps(nn_lstm_tanh4(c), og);
        _mm_storeu_ps(next + u, h);
        _mm_storeu_ps(next + hs + u, c);
    }
    for (; u < hs; u++) {
        f32 c = nn_lstm_tanh1(g[3 * hs + u]) * nn_sigmoid1(g[u]) + nn_sigmoid1(g[2 * hs + u]) * state[hs + u];
        f32 h = nn_lstm_tanh1(c) * nn_sigmoid1(g[hs + u]);
        next[u] = h;
        next[hs + u] = c;
    }
}

}  // namespace QV_LEVEL_NS
