// nn_kernels.h: the kernels that one CPU level's sources define for each other's table, beyond the
// linear algebra that the table's own source holds. Included inside the level's namespace after
// lib/nn/nn.h; never at file scope. No include guard: each level source reads it once.

void nn_kernel_pad1d(const NnOp* op, const NnKernelArgs* args);
// The clamp is a second pass over out, so it must derive the same part range as the pass that
// wrote the values.
void nn_kernel_mul(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_add(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_sqrt(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_relu(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_sigmoid(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_lstm_cell(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_reduce_mean(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_reduce_sum(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_reduce_max(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_reduce_min(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_concat(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_copy(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_sub(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_div(const NnOp* op, const NnKernelArgs* args);
// Before the clamp, a NaN in a yields b but a NaN in b is kept: min(NaN, 1) is 1, min(1, NaN) is
// NaN.
void nn_kernel_min(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_max(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_pow(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_neg(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_abs(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_exp(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_log(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_tanh(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_erf(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_floor(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_ceil(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_reciprocal(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_clip(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_transpose(const NnOp* op, const NnKernelArgs* args);
// Tap (i, j) of channel c fills slice (c * KH + i) * KW + j; with a 3 x 3 window, c = 1, i = 2, j
// = 0 gives slice 15.
void nn_kernel_im2col2d(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_conv2d_dw(const NnOp* op, const NnKernelArgs* args);
// With OH = 10 there are two row groups, and the part holding the second writes rows 4 to 9.
void nn_kernel_conv2d_dw_nhwc(const NnOp* op, const NnKernelArgs* args);
// A constant row has variance 0, so eps must be positive or 0 times infinity gives NaN.
void nn_kernel_layernorm(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_logsoftmax(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_gather(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_maxpool2d(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_avgpool2d(const NnOp* op, const NnKernelArgs* args);
// Exponentials are stored in out first, then scaled by the reciprocal of their sum.
void nn_kernel_softmax(const NnOp* op, const NnKernelArgs* args);
// Scores are plain dot products, with no scaling by dk. When a key block raises a row's maximum
// from 1 to 3, its earlier sums shrink by exp(-2), about 0.135, to stay relative to the new
// maximum.
void nn_kernel_attention(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_gelu(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_copy_strided(const NnOp* op, const NnKernelArgs* args);
void nn_kernel_expand(const NnOp* op, const NnKernelArgs* args);
