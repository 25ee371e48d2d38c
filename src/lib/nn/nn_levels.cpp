// nn_levels.cpp: the choice among the three CPU-level builds of the kernels, and the one baseline
// copy of the half-float conversion.
#include "lib/nn/internal/nn_half.h"
#include "lib/nn/nn.h"

namespace qv_sse42 {
#include "lib/nn/internal/nn_level_api.h"
}
namespace qv_avx {
#include "lib/nn/internal/nn_level_api.h"
}
namespace qv_avx2 {
#include "lib/nn/internal/nn_level_api.h"
}

NnKernelFn* const* nn_kernel_table_for(i32 level) {
    switch (level) {
        case 2:
            return qv_avx2::nn_kernel_table;
        case 1:
            return qv_avx::nn_kernel_table;
        default:
            return qv_sse42::nn_kernel_table;
    }
}

void nn_exp4_at(i32 level, const f32 in[4], f32 out[4]) {
    switch (level) {
        case 2:
            return qv_avx2::nn_exp4_lanes(in, out);
        case 1:
            return qv_avx::nn_exp4_lanes(in, out);
        default:
            return qv_sse42::nn_exp4_lanes(in, out);
    }
}

f32 nn_f16_to_f32(u16 h) {
    return nn_half_to_float(h);
}
