// Synthetic voice-detector plans, written with the runtime tests' plan writer: the detector's four
// bindings around small matrix products, no trained weights.
//  - scripted: the probability is the mean of the frame's 512 new samples (clamped to 0..1), so a
//    test scripts it by filling each frame with the value it wants;
//  - energy: the probability is the frame's mean square over twice a threshold energy (clamped),
//    so it crosses 0.5 where the energy crosses the threshold.
// Both count frames in state[0] (stateN[0] = state[0] + 1), which shows the state carried and reset.
#pragma once

#include <vector>

#include "lib/audio/vad.h"
#include "lib/nn/nn_test_plan.h"

enum VadTestPlanKind { VAD_TEST_PLAN_SCRIPTED, VAD_TEST_PLAN_ENERGY };

inline NnTestPlan vad_test_plan(VadTestPlanKind kind, float threshold_energy = 0.0f) {
    NnTestPlan p;
    u32 in = p.tensor_f32(VAD_CONTEXT + VAD_FRAME), state = p.tensor_f32(VAD_STATE), out = p.tensor_f32(1);
    u32 state_n = p.tensor_f32(VAD_STATE);
    p.inputs = {{"input", in}, {"state", state}};
    p.outputs = {{"output", out}, {"stateN", state_n}};
    const u32 clamp01[3] = {1, 0, 0x3f800000u};  // attr 8..10: clamp on, 0.0f, 1.0f
    if (kind == VAD_TEST_PLAN_SCRIPTED) {
        std::vector<f32> mean(VAD_CONTEXT + VAD_FRAME, 0.0f);
        for (u32 i = VAD_CONTEXT; i < mean.size(); i++) mean[i] = 1.0f / VAD_FRAME;
        u32 w = p.weight_f32(mean);
        p.op(NN_OP_MATMUL, {in}, {out}, {w},
             {1, 1, VAD_CONTEXT + VAD_FRAME, 1, 2, 0, 0, 0, clamp01[0], clamp01[1], clamp01[2]});
    } else {
        u32 fresh = p.view(in, VAD_CONTEXT * 4, VAD_FRAME * 4), energy = p.tensor_f32(1);
        p.op(NN_OP_MATMUL, {fresh, fresh}, {energy}, {}, {1, 1, VAD_FRAME, 1, 0});
        u32 scale = p.weight_f32({0.5f / (VAD_FRAME * threshold_energy)});
        p.op(NN_OP_MATMUL, {energy}, {out}, {scale}, {1, 1, 1, 1, 2, 0, 0, 0, clamp01[0], clamp01[1], clamp01[2]});
    }
    // stateN[j] = state[0] + (j == 0): a 1 x 1 by 1 x 256 product with a bias.
    std::vector<f32> ones(VAD_STATE, 1.0f), step(VAD_STATE, 0.0f);
    step[0] = 1.0f;
    u32 count = p.view(state, 0, 4), wo = p.weight_f32(ones), ws = p.weight_f32(step);
    p.op(NN_OP_MATMUL, {count}, {state_n}, {wo, ws}, {1, 1, 1, VAD_STATE, 2});
    return p;
}
