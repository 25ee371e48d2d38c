// The neural-network kernels of one CPU level for 2-D convolution and attention: im2col2d, the
// depthwise convolutions channels first (conv2d_dw) and channels last (conv2d_dw_nhwc), and
// attention over heads with its softmax folded key block by key block into running maxima and
// sums, so that no Tq x Tk score matrix is ever held. Window words attr[0..7] are KH, KW, the row
// and column strides, the top and left padding, OH and OW.
#include <float.h>
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <bit>

#include "lib/memory.h"
#include "lib/nn/nn.h"
#include "lib/thread_context.h"

namespace QV_LEVEL_NS {

#include "lib/nn/internal/nn_level_api.h"

#include "lib/nn/internal/nn_vec.h"
#include "lib/nn/internal/nn_kernels.h"

// The last three extents of a tensor (channels first: NC, H, W), NC = 1 below rank 3 and any
// missing axis 1.
struct NnImage {
    u64 a, b, c;
};
static inline NnImage nn_image_of(const NnTensorDesc* t) {
    u64 d[3];
    for (u32 k = 0; k < 3; k++) d[k] = k + t->rank >= 3 ? t->dims[k + t->rank - 3] : 1;
    return NnImage{d[0], d[1], d[2]};
}

// Input row and column of window tap (i, j) for output (y, x), and whether they lie inside.
static inline i64 nn_tap_row(const u32* a, u64 y, u64 i) {
    return (i64)((u64)a[2] * y + i) - (i64)a[4];
}
static inline i64 nn_tap_col(const u32* a, u64 x, u64 j) {
    return (i64)((u64)a[3] * x + j) - (i64)a[5];
}

void nn_kernel_im2col2d(const NnOp* op, const NnKernelArgs* args) {
    const u32* a = op->attr;
    NnImage im = nn_image_of(&args->tensors[op->in[0]]);
    u64 h = im.b, w = im.c, kh = a[0], kw = a[1], oh = a[6], ow = a[7];
    // No output at all, however many channels, taps or rows the words name.
    if (oh == 0 || ow == 0 || kh == 0 || kw == 0) return;
    NnRange r = nn_part_range(args, im.a);
    const u32* in = (const u32*)nn_args_tensor(args, op->in[0]);
    u32* out = (u32*)nn_args_tensor(args, op->out[0]);
    for (u64 c = r.begin; c < r.end; c++)
        for (u64 i = 0; i < kh; i++)
            for (u64 j = 0; j < kw; j++) {
                u32* slice = out + ((c * kh + i) * kw + j) * oh * ow;
                for (u64 y = 0; y < oh; y++) {
                    u32* row = slice + y * ow;
                    i64 src_row = nn_tap_row(a, y, i);
                    if (src_row < 0 || src_row >= (i64)h) {
                        memset(row, 0, ow * 4);
                        continue;
                    }
                    const u32* src = in + (c * h + (u64)src_row) * w;
                    for (u64 x = 0; x < ow; x++) {
                        i64 col = nn_tap_col(a, x, j);
                        row[x] = col >= 0 && col < (i64)w ? src[col] : 0u;
                    }
                }
            }
}

void nn_kernel_conv2d_dw(const NnOp* op, const NnKernelArgs* args) {
    const u32* a = op->attr;
    NnImage im = nn_image_of(&args->tensors[op->in[0]]);
    u64 h = im.b, w = im.c, kh = a[0], kw = a[1], oh = a[6], ow = a[7];
    if (oh == 0 || ow == 0) return;  // no output at all, however many channels, taps or rows the words name
    NnRange r = nn_part_range(args, im.a);
    const f32* in = (const f32*)nn_args_tensor(args, op->in[0]);
    const f32* wt = (const f32*)nn_args_weight(args, op->weight[0]);
    const f32* bias = op->weight[1] != NN_NONE ? (const f32*)nn_args_weight(args, op->weight[1]) : nullptr;
    f32* out = (f32*)nn_args_tensor(args, op->out[0]);
    for (u64 c = r.begin; c < r.end; c++) {
        const f32* plane = in + c * h * w;
        const f32* k = wt + c * kh * kw;
        for (u64 y = 0; y < oh; y++)
            for (u64 x = 0; x < ow; x++) {
                // Taps over i, then j, in order; those outside the input are skipped.
                f32 s = bias ? bias[c] : 0.0f;
                for (u64 i = 0; i < kh; i++) {
                    i64 row = nn_tap_row(a, y, i);
                    if (row < 0 || row >= (i64)h) continue;
                    for (u64 j = 0; j < kw; j++) {
                        i64 col = nn_tap_col(a, x, j);
                        if (col >= 0 && col < (i64)w) s = s_madd(k[i * kw + j], plane[(u64)row * w + (u64)col], s);
                    }
                }
                out[(c * oh + y) * ow + x] = s;
            }
    }
}

// One output pixel of every channel: bias plus the valid taps, four channels at a time, clamped.
static void nn_dw_nhwc_pixel(const u32* a, const f32* in, const f32* wt, const f32* bias, f32* px, u64 h, u64 w,
                             u64 nc, u64 y, u64 x, NnClamp cl) {
    u64 c = 0;
    __m128 lo = _mm_set1_ps(cl.lo), hi = _mm_set1_ps(cl.hi);
    for (; c + 4 <= nc; c += 4) {
        __m128 acc = bias ? _mm_loadu_ps(bias + c) : _mm_setzero_ps();
        for (u64 i = 0; i < a[0]; i++) {
            i64 row = nn_tap_row(a, y, i);
            if (row < 0 || row >= (i64)h) continue;
            for (u64 j = 0; j < a[1]; j++) {
                i64 col = nn_tap_col(a, x, j);
                if (col < 0 || col >= (i64)w) continue;
                __m128 v = _mm_loadu_ps(in + ((u64)row * w + (u64)col) * nc + c);
                acc = _mm_add_ps(acc, _mm_mul_ps(v, _mm_loadu_ps(wt + (i * a[1] + j) * nc + c)));
            }
        }
        _mm_storeu_ps(px + c, _mm_min_ps(_mm_max_ps(acc, lo), hi));
    }
    for (; c < nc; c++) {
        f32 acc = bias ? bias[c] : 0.0f;
        for (u64 i = 0; i < a[0]; i++) {
            i64 row = nn_tap_row(a, y, i);
            if (row < 0 || row >= (i64)h) continue;
            for (u64 j = 0; j < a[1]; j++) {
                i64 col = nn_tap_col(a, x, j);
                if (col >= 0 && col < (i64)w) acc = acc + in[((u64)row * w + (u64)col) * nc + c] * wt[(i * a[1] + j) * nc + c];
            }
        }
        px[c] = s_clamp(acc, cl.lo, cl.hi);
    }
}

void nn_kernel_conv2d_dw_nhwc(const NnOp* op, const NnKernelArgs* args) {
    const u32* a = op->attr;
    NnImage im = nn_image_of(&args->tensors[op->in[0]]);
    u64 h = im.a, w = im.b, nc = im.c, oh = a[6], ow = a[7];
    if (nc == 0 || oh == 0 || ow == 0) return;  // no output at all, however many pixels the window words name
    // Groups of four output rows; the part that ends at the last group takes the rows after it.
    u64 y0, y1;
    if (oh >= 4) {
        NnRange r = nn_part_range(args, oh / 4);
        if (r.begin == r.end) return;
        y0 = 4 * r.begin;
        y1 = r.end == oh / 4 ? oh : 4 * r.end;
    } else {
        NnRange r = nn_part_range(args, 1);
        if (r.begin == r.end) return;
        y0 = 0;
        y1 = oh;
    }
    const f32* in = (const f32*)nn_args_tensor(args, op->in[0]);
    const f32* wt = (const f32*)nn_args_weight(args, op->weight[0]);
    const f32* bias = op->weight[1] != NN_NONE ? (const f32*)nn_args_weight(args, op->weight[1]) : nullptr;
    f32* out = (f32*)nn_args_tensor(args, op->out[0]);
    NnClamp cl = nn_clamp_of(op);
    for (u64 y = y0; y < y1; y++)
        for (u64 x = 0; x < ow; x++) nn_dw_nhwc_pixel(a, in, wt, bias, out + (y * ow + x) * nc, h, w, nc, y, x, cl);
}

// ---- attention ----

#define NN_ATT_ROWS 32u
#define NN_ATT_KEYS 128u
#define NN_ATT_DV 256u

static inline f32 nn_dot(const f32* x, const f32* y, u64 n) {
    NnVec acc = v_zero();
    u64 d = 0;
    for (; d + NN_W <= n; d += NN_W) acc = v_madd(v_load(x + d), v_load(y + d), acc);
    f32 s = v_sum_pairs(acc);
    for (; d < n; d++) s = s_madd(x[d], y[d], s);
    return s;
}

struct NnAttScratch {
    f32* acc;    // [NN_ATT_ROWS][NN_ATT_DV]
    f32* score;  // [NN_ATT_ROWS][NN_ATT_KEYS]
    f32* m;
    f32* l;
};

// Folds key block [c0, c0 + nk) into the running state of query rows [q0, q0 + nq) of one head.
static void nn_att_block(const f32* q, const f32* k, const f32* v, u64 q0, u64 nq, u64 c0, u64 nk, u64 dk, u64 tk,
                         u64 dv, u32 transposed, NnAttScratch* s) {
    for (u64 r = 0; r < nq; r++) {
        const f32* qr = q + (q0 + r) * dk;
        f32* sr = s->score + r * NN_ATT_KEYS;
        if (!transposed) {
            for (u64 c = 0; c < nk; c++) sr[c] = nn_dot(qr, k + (c0 + c) * dk, dk);
        } else {
            for (u64 c = 0; c < nk; c++) {
                f32 sum = 0.0f;
                for (u64 d = 0; d < dk; d++) sum = s_madd(qr[d], k[d * tk + c0 + c], sum);
                sr[c] = sum;
            }
        }
    }
    for (u64 r = 0; r < nq; r++) {
        f32* sr = s->score + r * NN_ATT_KEYS;
        f32* acc = s->acc + r * NN_ATT_DV;
        f32 m = s->m[r];
        f32 mn = m;
        for (u64 c = 0; c < nk; c++)
            if (sr[c] > mn) mn = sr[c];  // NaN scores are passed over
        if (mn == -FLT_MAX) continue;    // every score so far -inf (or -FLT_MAX): nothing to add
        if (m == -FLT_MAX) {
            s->l[r] = 0.0f;
            for (u64 d = 0; d < dv; d++) acc[d] *= 0.0f;
        } else {
            f32 alpha = expf(m - mn);
            s->l[r] *= alpha;
            if (alpha != 1.0f)
                for (u64 d = 0; d < dv; d++) acc[d] *= alpha;
        }
        s->m[r] = mn;
        __m128 mv = _mm_set1_ps(mn), t4 = _mm_setzero_ps();
        u64 c = 0;
        for (; c + 4 <= nk; c += 4) {
            __m128 p = nn_exp4(_mm_sub_ps(_mm_loadu_ps(sr + c), mv));
            _mm_storeu_ps(sr + c, p);
            t4 = _mm_add_ps(t4, p);
        }
        f32 t[4];
        _mm_storeu_ps(t, t4);
        f32 total = (t[0] + t[1]) + (t[2] + t[3]);
        for (; c < nk; c++) {
            sr[c] = expf(sr[c] - mn);
            total += sr[c];
        }
        s->l[r] = total + s->l[r];
        for (u64 cc = 0; cc < nk; cc++) {
            f32 p = sr[cc];
            if (p == 0.0f) continue;
            const f32* vr = v + (c0 + cc) * dv;
            NnVec pv = v_set1(p);
            u64 d = 0;
            for (; d + NN_W <= dv; d += NN_W) v_store(acc + d, v_madd(pv, v_load(vr + d), v_load(acc + d)));
            for (; d < dv; d++) acc[d] = s_madd(p, vr[d], acc[d]);
        }
    }
}

void nn_kernel_attention(const NnOp* op, const NnKernelArgs* args) {
    const u32* a = op->attr;
    u64 heads = a[0], tq = a[1], dk = a[2], tk = a[3], dv = a[4];
    u32 transposed = a[5] != 0;
    if (!heads || !tq || !dk || !tk || dv < 1 || dv > NN_ATT_DV) return;
    NnRange r = nn_part_range(args, heads);
    if (r.begin == r.end) return;
    const f32* q = (const f32*)nn_args_tensor(args, op->in[0]);
    const f32* k = (const f32*)nn_args_tensor(args, op->in[1]);
    const f32* v = (const f32*)nn_args_tensor(args, op->in[2]);
    f32* o = (f32*)nn_args_tensor(args, op->out[0]);
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    NnAttScratch s;
    s.acc = (f32*)arena_push(temp, NN_ATT_ROWS * NN_ATT_DV * sizeof(f32), 16, 0);
    s.score = (f32*)arena_push(temp, NN_ATT_ROWS * NN_ATT_KEYS * sizeof(f32), 16, 0);
    s.m = (f32*)arena_push(temp, NN_ATT_ROWS * sizeof(f32), 16, 0);
    s.l = (f32*)arena_push(temp, NN_ATT_ROWS * sizeof(f32), 16, 0);
    for (u64 g = r.begin; g < r.end; g++) {
        const f32* qg = q + g * tq * dk;
        const f32* kg = k + g * tk * dk;
        const f32* vg = v + g * tk * dv;
        f32* og = o + g * tq * dv;
        for (u64 q0 = 0; q0 < tq; q0 += NN_ATT_ROWS) {
            u64 nq = tq - q0 < NN_ATT_ROWS ? tq - q0 : NN_ATT_ROWS;
            for (u64 row = 0; row < nq; row++) {
                s.m[row] = -FLT_MAX;
                s.l[row] = 0.0f;
                memset(s.acc + row * NN_ATT_DV, 0, dv * sizeof(f32));
            }
            for (u64 c0 = 0; c0 < tk; c0 += NN_ATT_KEYS) {
                u64 nk = tk - c0 < NN_ATT_KEYS ? tk - c0 : NN_ATT_KEYS;
                nn_att_block(qg, kg, vg, q0, nq, c0, nk, dk, tk, dv, transposed, &s);
            }
            for (u64 row = 0; row < nq; row++) {
                f32 inv = s.l[row] > 0 ? 1.0f / s.l[row] : 0.0f;
                f32* out = og + (q0 + row) * dv;
                for (u64 d = 0; d < dv; d++) out[d] = s.acc[row * NN_ATT_DV + d] * inv;
            }
        }
    }
    temp_scope_end(scope);
}

}  // namespace QV_LEVEL_NS
