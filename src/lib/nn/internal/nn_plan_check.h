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
