// nn_plan_shapes.cpp: each op kind's attribute words against the sizes of the tensors and weights
// its kernel reads and writes, so that no kernel can reach past a tensor whatever a plan says. Run
// by the plan check at context creation and again by the generation driver on every set of
// specialized records.
#include <string.h>

#include "lib/fmt.h"
#include "lib/nn/internal/nn_plan_check.h"
#include "os/os_log.h"

// Saturating: a product past 64 bits can never fit a 32-bit size.
static u64 nn_mul(u64 a, u64 b) {
    u64 r;
    return __builtin_mul_overflow(a, b, &r) ? ~0ull : r;
}

struct NnOpCheck {
    const NnPlanView* view;
    const NnOp* op;
    u32 index;
};

// The tensor in slot `slot` of the op (word "input" or "output") must exist, have one of the two
// dtypes and hold at least `needed` bytes.
static u32 nn_need_tensor(const NnOpCheck* c, const char* word, u32 slot, u32 id, u64 needed, u32 dtype_a,
                          u32 dtype_b) {
    const char* kind = nn_op_kind_name(c->op->kind);
    if (id == NN_NONE) {
        QV_LOG_ERROR("nn", "nn: op % (%) needs % %", c->index, kind, word, slot);
        return 0;
    }
    const NnTensorDesc* t = &c->view->tensors[id];
    if (t->dtype != dtype_a && t->dtype != dtype_b) {
        QV_LOG_ERROR("nn", "nn: op % (%) % % is tensor % of dtype %, expected %", c->index, kind, word, slot, id,
                     t->dtype, dtype_a);
        return 0;
    }
    if (t->bytes < needed) {
        QV_LOG_ERROR("nn", "nn: op % (%) % % is tensor % of % bytes, the attributes need %", c->index, kind, word, slot,
                     id, t->bytes, needed);
        return 0;
    }
    return 1;
}

// Weight slot `slot` must exist (or may be empty when optional), be of `dtype` and hold `needed`.
static u32 nn_need_weight(const NnOpCheck* c, u32 slot, u32 optional, u64 needed, u32 dtype) {
    const char* kind = nn_op_kind_name(c->op->kind);
    u32 id = c->op->weight[slot];
    if (id == NN_NONE) {
        if (optional) return 1;
        QV_LOG_ERROR("nn", "nn: op % (%) needs weight %", c->index, kind, slot);
        return 0;
    }
    const NnWeightDesc* w = &c->view->weight_descs[id];
    if (w->dtype != dtype) {
        QV_LOG_ERROR("nn", "nn: op % (%) weight % is weight % of dtype %, expected %", c->index, kind, slot, id,
                     w->dtype, dtype);
        return 0;
    }
    if (w->bytes < needed) {
        QV_LOG_ERROR("nn", "nn: op % (%) weight % is weight % of % bytes, the attributes need %", c->index, kind, slot,
                     id, w->bytes, needed);
        return 0;
    }
    return 1;
}

static u32 nn_check_matmul(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    u64 batch = a[0], m = a[1], k = a[2], n = a[3];
    if (a[4] > 2) {
        QV_LOG_ERROR("nn", "nn: op % (matmul) takes its operands from source %", c->index, a[4]);
        return 0;
    }
    if (batch == 0) return 1;  // writes nothing and reads nothing
    if (!nn_need_tensor(c, "output", 0, c->op->out[0], nn_mul(nn_mul(batch, m), nn_mul(n, 4)), NN_DTYPE_F32,
                        NN_DTYPE_F32))
        return 0;
    u64 a_bytes = nn_mul(nn_mul(a[5] ? batch : 1, m), nn_mul(k, 4));
    if (a[4] == 1) {
        u32 w = c->op->weight[0];
        if (w != NN_NONE && c->view->weight_descs[w].dtype == NN_DTYPE_F16) {
            // Only the B operand has an f16 form; an f16 A would be read as f32 garbage.
            QV_LOG_ERROR("nn", "nn: op % (matmul) reads f16 weight % as its A operand", c->index, w);
            return 0;
        }
        if (!nn_need_weight(c, 0, 0, a_bytes, NN_DTYPE_F32)) return 0;
    } else if (!nn_need_tensor(c, "input", 0, c->op->in[0], a_bytes, NN_DTYPE_F32, NN_DTYPE_F32)) {
        return 0;
    }
    u64 b_count = nn_mul(nn_mul(a[6] ? batch : 1, k), n);
    if (a[4] == 2) {
        u32 w = c->op->weight[0];
        u32 f16 = w != NN_NONE && c->view->weight_descs[w].dtype == NN_DTYPE_F16;
        if (!nn_need_weight(c, 0, 0, nn_mul(b_count, f16 ? 2 : 4), f16 ? NN_DTYPE_F16 : NN_DTYPE_F32)) return 0;
    } else if (!nn_need_tensor(c, "input", 1, c->op->in[1], nn_mul(b_count, 4), NN_DTYPE_F32, NN_DTYPE_F32)) {
        return 0;
    }
    return nn_need_weight(c, 1, 1, nn_mul(n, 4), NN_DTYPE_F32);
}

static u32 nn_check_conv1d(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    u64 ck = a[2], c_out = a[3], t = a[4];
    u64 padded = (c_out + 15) / 16 * 16;  // weight rows are padded to whole 16-channel blocks
    return nn_need_tensor(c, "input", 0, c->op->in[0], nn_mul(nn_mul(ck, t), 4), NN_DTYPE_F32, NN_DTYPE_F32) &&
           nn_need_weight(c, 0, 0, nn_mul(nn_mul(ck, padded), 4), NN_DTYPE_F32) &&
           nn_need_weight(c, 1, 1, nn_mul(padded, 4), NN_DTYPE_F32) &&
           nn_need_tensor(c, "output", 0, c->op->out[0], nn_mul(nn_mul(c_out, t), 4), NN_DTYPE_F32, NN_DTYPE_F32);
}

static u32 nn_check_im2col1d(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    u64 taps = a[0], channels = a[3], length = a[4], length_out = a[5];
    // Moves 32-bit words of any 4-byte type.
    return nn_need_tensor(c, "input", 0, c->op->in[0], nn_mul(nn_mul(channels, length), 4), NN_DTYPE_F32,
                          NN_DTYPE_I32) &&
           nn_need_tensor(c, "output", 0, c->op->out[0], nn_mul(nn_mul(nn_mul(channels, taps), length_out), 4),
                          NN_DTYPE_F32, NN_DTYPE_I32);
}

// One attribute rule the kernel relies on and no tensor size expresses.
static u32 nn_attr_fails(const NnOpCheck* c, const char* what) {
    QV_LOG_ERROR("nn", "nn: op % (%) %", c->index, nn_op_kind_name(c->op->kind), what);
    return 0;
}

static u32 nn_need_f32(const NnOpCheck* c, const char* word, u32 slot, u64 elements) {
    u32 id = !strcmp(word, "input") ? c->op->in[slot] : c->op->out[slot];
    return nn_need_tensor(c, word, slot, id, nn_mul(elements, 4), NN_DTYPE_F32, NN_DTYPE_F32);
}

// Data movers take any 4-byte element.
static u32 nn_need_words(const NnOpCheck* c, const char* word, u32 slot, u64 words) {
    u32 id = !strcmp(word, "input") ? c->op->in[slot] : c->op->out[slot];
    return nn_need_tensor(c, word, slot, id, nn_mul(words, 4), NN_DTYPE_F32, NN_DTYPE_I32);
}

static u64 nn_out_elements(const NnOpCheck* c) {
    u32 id = c->op->out[0];
    return id == NN_NONE ? 0 : c->view->tensors[id].bytes / 4;
}

// Elements an operand needs under a broadcast mode for n output elements.
static u64 nn_bcast_need(u32 mode, u64 n, u64 inner) {
    if (n == 0) return 0;
    switch (mode) {
        case 0:
            return n;
        case 1:
            return 1;
        case 2:
            return inner < n ? inner : n;
        default:
            return (n - 1) / inner + 1;
    }
}

static u32 nn_check_binary(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    if (a[0] > 3 || a[1] > 3) {
        QV_LOG_ERROR("nn", "nn: op % has broadcast mode % / %", c->index, a[0], a[1]);
        return 0;
    }
    if ((a[0] >= 2 || a[1] >= 2) && a[2] == 0) {
        QV_LOG_ERROR("nn", "nn: op % broadcasts with a zero inner extent", c->index);
        return 0;
    }
    if (a[3] > 2) return nn_attr_fails(c, "takes its operands from a source above 2");
    if (c->op->out[0] == NN_NONE) return nn_attr_fails(c, "has no output");
    if (!nn_need_f32(c, "output", 0, 0)) return 0;
    u64 n = nn_out_elements(c);
    for (u32 k = 0; k < 2; k++) {
        u64 need = nn_bcast_need(a[k], n, a[2]);
        if (a[3] == k + 1) {
            if (!nn_need_weight(c, 0, 0, nn_mul(need, 4), NN_DTYPE_F32)) return 0;
        } else if (!nn_need_f32(c, "input", k, need)) {
            return 0;
        }
    }
    return 1;
}

static u32 nn_check_unary(const NnOpCheck* c) {
    if (c->op->out[0] == NN_NONE) return nn_attr_fails(c, "has no output");
    return nn_need_f32(c, "output", 0, 0) && nn_need_f32(c, "input", 0, nn_out_elements(c));
}

// [rows][len] in, [rows][len] (or [rows] for a reduction) out.
static u32 nn_check_rows(const NnOpCheck* c, u32 reduce) {
    u64 rows = c->op->attr[0], len = c->op->attr[1];
    if (rows && !len && (c->op->kind == NN_OP_REDUCE_MAX || c->op->kind == NN_OP_REDUCE_MIN))
        return nn_attr_fails(c, "reduces empty rows, which have no first value");
    return nn_need_f32(c, "input", 0, nn_mul(rows, len)) && nn_need_f32(c, "output", 0, reduce ? rows : nn_mul(rows, len));
}

static u32 nn_check_layernorm(const NnOpCheck* c) {
    u64 len = c->op->attr[1];
    return nn_check_rows(c, 0) && nn_need_weight(c, 0, 1, nn_mul(len, 4), NN_DTYPE_F32) &&
           nn_need_weight(c, 1, 1, nn_mul(len, 4), NN_DTYPE_F32);
}

// The extents a kernel reads from a tensor's own record: its rank must fit dims[4].
static u32 nn_need_rank(const NnOpCheck* c, u32 slot, u32 id) {
    if (id == NN_NONE) return 1;
    u32 rank = c->view->tensors[id].rank;
    if (rank <= 4) return 1;
    QV_LOG_ERROR("nn", "nn: op % (%) input % is tensor % of rank %, above 4", c->index, nn_op_kind_name(c->op->kind),
                 slot, id, rank);
    return 0;
}

// The last three extents of in[0] (NC = 1 below rank 3), and their product.
static u64 nn_image_words(const NnTensorDesc* t, u64 d[3]) {
    for (u32 k = 0; k < 3; k++) d[k] = k + t->rank >= 3 ? t->dims[k + t->rank - 3] : 1;
    return nn_mul(nn_mul(d[0], d[1]), d[2]);
}

// The 2-D window kinds: the input image inside in[0], the output [a][OH][OW][b] inside out[0],
// the kernel [KH][KW] per channel inside weight[0] when there is one.
static u32 nn_check_window(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    u32 kind = c->op->kind;
    if (c->op->in[0] == NN_NONE) return nn_attr_fails(c, "has no input");
    if (!nn_need_rank(c, 0, c->op->in[0])) return 0;
    u64 d[3];
    u64 words = nn_image_words(&c->view->tensors[c->op->in[0]], d);
    u64 channels = kind == NN_OP_CONV2D_DW_NHWC ? d[2] : d[0];
    u64 kh = a[0], kw = a[1], plane = nn_mul(a[6], a[7]);
    if (kind == NN_OP_IM2COL2D)
        return nn_need_words(c, "input", 0, words) &&
               nn_need_words(c, "output", 0, nn_mul(nn_mul(channels, nn_mul(kh, kw)), plane));
    if (!nn_need_f32(c, "input", 0, words) || !nn_need_f32(c, "output", 0, nn_mul(channels, plane))) return 0;
    if (kind == NN_OP_MAXPOOL2D || kind == NN_OP_AVGPOOL2D) return 1;
    return nn_need_weight(c, 0, 0, nn_mul(nn_mul(channels, nn_mul(kh, kw)), 4), NN_DTYPE_F32) &&
           nn_need_weight(c, 1, 1, nn_mul(channels, 4), NN_DTYPE_F32);
}

static u32 nn_check_pad1d(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    u64 left = a[0], right = a[1], rows = a[4], len = a[5];
    if (rows && a[2] == 1 && (left >= len || right >= len))
        return nn_attr_fails(c, "reflects more values than its rows hold");
    if (rows && a[2] == 2 && len == 0 && left + right > 0) return nn_attr_fails(c, "repeats the edge of empty rows");
    return nn_need_words(c, "input", 0, nn_mul(rows, len)) &&
           nn_need_words(c, "output", 0, nn_mul(rows, left + len + right));
}

// rows of `run` words from `start`, `stride` apart.
static u64 nn_strided_words(u64 rows, u64 run, u64 stride, u64 start) {
    if (!rows || !run) return 0;
    u64 last = nn_mul(rows - 1, stride);
    return last > ~0ull - start - run ? ~0ull : start + last + run;
}

static u32 nn_check_copy_strided(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    // Output rows closer than a run write the same words again: the result would hang on the
    // order of the rows (and of the parts that the lanes run at once), and a stride of 0 would
    // let billions of rows into a run-sized output.
    if (a[0] > 1 && a[1] && a[3] < a[1]) return nn_attr_fails(c, "writes output rows that overlap");
    return nn_need_words(c, "input", 0, nn_strided_words(a[0], a[1], a[2], a[4])) &&
           nn_need_words(c, "output", 0, nn_strided_words(a[0], a[1], a[3], a[5]));
}

static u32 nn_check_transpose(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    for (u32 k = 0; k < 4; k++)
        if (a[k] >= 4) {
            QV_LOG_ERROR("nn", "nn: op % transpose permutation entry % is %", c->index, k, a[k]);
            return 0;
        }
    // Entries below 4 are not enough: a repeated axis walks the input past its extents.
    u32 seen = 0;
    for (u32 k = 0; k < 4; k++) seen |= 1u << a[k];
    if (seen != 15) return nn_attr_fails(c, "has a permutation that repeats an axis");
    u64 words = nn_mul(nn_mul(a[4], a[5]), nn_mul(a[6], a[7]));
    return nn_need_words(c, "input", 0, words) && nn_need_words(c, "output", 0, words);
}

static u32 nn_check_gather(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    u64 rows = a[0], width = a[1], table_rows = a[2];
    if (!nn_need_words(c, "output", 0, nn_mul(rows, width))) return 0;
    u32 w = c->op->weight[0];
    u32 dtype = w != NN_NONE && c->view->weight_descs[w].dtype == NN_DTYPE_I32 ? NN_DTYPE_I32 : NN_DTYPE_F32;
    if (!nn_need_weight(c, 0, 0, nn_mul(nn_mul(table_rows, width), 4), dtype)) return 0;
    if (a[4]) return 1;  // positional: no index tensor
    u32 id = c->op->in[0];
    u32 wide = id != NN_NONE && c->view->tensors[id].dtype == NN_DTYPE_I64;
    return nn_need_tensor(c, "input", 0, id, nn_mul(rows, wide ? 8 : 4), NN_DTYPE_I32, NN_DTYPE_I64);
}

// The input's axes line up with the output's last ones, each 1 or the output's extent.
static u32 nn_check_expand(const NnOpCheck* c) {
    u32 in = c->op->in[0], out = c->op->out[0];
    if (in == NN_NONE || out == NN_NONE) return nn_attr_fails(c, "needs an input and an output");
    if (!nn_need_rank(c, 0, in) || !nn_need_rank(c, 0, out)) return 0;
    const NnTensorDesc* ti = &c->view->tensors[in];
    const NnTensorDesc* to = &c->view->tensors[out];
    u32 out_rank = to->rank ? to->rank : 1;
    if (ti->rank > out_rank) return nn_attr_fails(c, "has an input of higher rank than its output");
    u64 out_words = 1, in_words = 1;
    for (u32 k = 0; k < out_rank; k++) out_words = nn_mul(out_words, to->rank && to->dims[k] ? to->dims[k] : 1);
    for (u32 k = 0; k < ti->rank; k++) {
        u64 ext = ti->dims[ti->rank - 1 - k];
        u64 oext = to->rank && to->dims[out_rank - 1 - k] ? to->dims[out_rank - 1 - k] : 1;
        if (ext != 1 && ext != oext) return nn_attr_fails(c, "has an input extent that is neither 1 nor the output's");
        in_words = nn_mul(in_words, ext);
    }
    if (to->bytes / 4 > out_words) return nn_attr_fails(c, "has an output larger than its dims");
    return nn_need_words(c, "output", 0, 0) && (to->bytes < 4 || nn_need_words(c, "input", 0, in_words));
}

static u32 nn_check_lstm(const NnOpCheck* c) {
    u64 h = c->op->attr[0], i = c->op->attr[1], gates = nn_mul(4, h);
    return nn_need_f32(c, "input", 0, i) && nn_need_f32(c, "input", 1, nn_mul(2, h)) &&
           nn_need_f32(c, "output", 0, nn_mul(2, h)) && nn_need_f32(c, "output", 1, gates) &&
           nn_need_weight(c, 0, 0, nn_mul(nn_mul(i + h, gates), 4), NN_DTYPE_F32) &&
           nn_need_weight(c, 1, 0, nn_mul(gates, 4), NN_DTYPE_F32);
}

static u32 nn_check_attention(const NnOpCheck* c) {
    const u32* a = c->op->attr;
    u64 g = a[0], tq = a[1], dk = a[2], tk = a[3], dv = a[4];
    if (!g || !tq || !dk || !tk || dv < 1 || dv > 256) return 1;  // the kernel writes nothing
    return nn_need_f32(c, "input", 0, nn_mul(g, nn_mul(tq, dk))) && nn_need_f32(c, "input", 1, nn_mul(g, nn_mul(tk, dk))) &&
           nn_need_f32(c, "input", 2, nn_mul(g, nn_mul(tk, dv))) && nn_need_f32(c, "output", 0, nn_mul(g, nn_mul(tq, dv)));
}

static u32 nn_check_concat(const NnOpCheck* c) {
    u64 first = c->op->attr[0], second = c->op->attr[1];
    return nn_need_words(c, "input", 0, first) && nn_need_words(c, "input", 1, second) &&
           nn_need_words(c, "output", 0, first + second);
}

static u32 nn_check_copy(const NnOpCheck* c) {
    u32 in = c->op->in[0], out = c->op->out[0];
    if (in == NN_NONE || out == NN_NONE) return nn_attr_fails(c, "needs an input and an output");
    u64 bytes = c->view->tensors[out].bytes;
    if (c->view->tensors[in].bytes < bytes) {
        QV_LOG_ERROR("nn", "nn: op % (copy) input 0 is tensor % of % bytes, the output needs %", c->index, in,
                     c->view->tensors[in].bytes, bytes);
        return 0;
    }
    return 1;
}

u32 nn_plan_check_op_shapes(const NnPlanView* v, const NnOp* op, u32 index) {
    NnOpCheck check = {v, op, index};
    const NnOpCheck* c = &check;
    switch (op->kind) {
        case NN_OP_MATMUL:
            return nn_check_matmul(c);
        case NN_OP_CONV1D:
            return nn_check_conv1d(c);
        case NN_OP_IM2COL1D:
            return nn_check_im2col1d(c);
        case NN_OP_MUL:
        case NN_OP_ADD:
        case NN_OP_SUB:
        case NN_OP_DIV:
        case NN_OP_MIN:
        case NN_OP_MAX:
        case NN_OP_POW:
            return nn_check_binary(c);
        case NN_OP_SQRT:
        case NN_OP_RELU:
        case NN_OP_SIGMOID:
        case NN_OP_NEG:
        case NN_OP_ABS:
        case NN_OP_EXP:
        case NN_OP_LOG:
        case NN_OP_TANH:
        case NN_OP_ERF:
        case NN_OP_FLOOR:
        case NN_OP_CEIL:
        case NN_OP_RECIPROCAL:
        case NN_OP_CLIP:
        case NN_OP_GELU:
            return nn_check_unary(c);
        case NN_OP_SOFTMAX:
        case NN_OP_LOGSOFTMAX:
            return nn_check_rows(c, 0);
        case NN_OP_LAYERNORM:
            return nn_check_layernorm(c);
        case NN_OP_REDUCE_MEAN:
        case NN_OP_REDUCE_SUM:
        case NN_OP_REDUCE_MAX:
        case NN_OP_REDUCE_MIN:
            return nn_check_rows(c, 1);
        case NN_OP_MAXPOOL2D:
        case NN_OP_AVGPOOL2D:
        case NN_OP_IM2COL2D:
        case NN_OP_CONV2D_DW:
        case NN_OP_CONV2D_DW_NHWC:
            return nn_check_window(c);
        case NN_OP_PAD1D:
            return nn_check_pad1d(c);
        case NN_OP_CONCAT:
            return nn_check_concat(c);
        case NN_OP_COPY:
            return nn_check_copy(c);
        case NN_OP_COPY_STRIDED:
            return nn_check_copy_strided(c);
        case NN_OP_TRANSPOSE:
            return nn_check_transpose(c);
        case NN_OP_GATHER:
            return nn_check_gather(c);
        case NN_OP_EXPAND:
            return nn_check_expand(c);
        case NN_OP_LSTM_CELL:
            return nn_check_lstm(c);
        case NN_OP_ATTENTION:
            return nn_check_attention(c);
        default:
            return 1;
    }
}
