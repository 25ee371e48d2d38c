// nn_plan_check.h: the whole-plan check behind nn_context_create, and what it hands the context.
// Callers: nn.cpp only. Threads: any; reads the plan, allocates only a scratch block it returns.
// Never: reads a byte outside [plan, plan + plan_bytes), or trusts an index, offset or extent.
#pragma once

#include "lib/nn/nn.h"

// The plan's arrays, resolved once they passed every check.
struct NnPlanView {
    const NnTensorDesc* tensors;
    const NnWeightDesc* weight_descs;
    const NnOp* ops;
    const NnIoBinding* inputs;
    const NnIoBinding* outputs;
    const u8* weights;
    u32 tensor_count;
    u32 weight_count;
    u32 op_count;
    u32 input_count;
    u32 output_count;
};

// 1 with the view filled when the plan passes; 0 after one ERROR line naming what failed.
u32 nn_plan_check(const NnContextDesc* desc, NnPlanView* view);
// 1 when the op's attribute words agree with the sizes, dtypes and ranks of the tensors and
// weights its kernel touches (records taken from the view, which may hold specialized copies);
// else 0 after one ERROR line. The op's slots must already name existing records.
u32 nn_plan_check_op_shapes(const NnPlanView* view, const NnOp* op, u32 index);
// The kernel arguments of a call on the context's own records: part `part` of `parts`.
NnKernelArgs nn_context_args(const NnContext* ctx, u32 part, u32 parts);
