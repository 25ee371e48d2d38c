// nn_level_api.h: what exists once per CPU level of the neural-network kernels. Included inside a
// level namespace (qv_sse42, qv_avx, qv_avx2) by the level source and by the dispatcher, never at
// file scope, so each build's symbols and inline helpers stay apart. Include lib/nn/nn.h first.
// No include guard: it is meant to be read three times.

// 46 kernels indexed by NnOpKind; null where this build has no kernel for the kind.
extern NnKernelFn* const nn_kernel_table[NN_OP_COUNT];
// The polynomial exponential of four lanes.
void nn_exp4_lanes(const f32 in[4], f32 out[4]);
