// Tests of the 2-D convolution and attention kernels of the CPU level in use: the edges their
// definitions fix (zero padding of im2col2d, the row groups of the channels-last convolution's
// parts, attention's rows of -infinity and its untouched output outside the value range), beside
// the reference cases of nn_oracle_test.cpp.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <bit>
#include <vector>

#include "lib/nn/nn.h"
#include "lib/nn/nn_test_plan.h"

namespace {

TEST(NnKernelsConv2d, im2col2d_zero_padding) {
    NnOpHarness h;
    std::vector<f32> x(2 * 16);
    for (u32 i = 0; i < x.size(); i++) x[i] = (f32)(i + 1);
    u32 in = h.in(x, {2, 4, 4}), out = h.out(2 * 9 * 16);
    h.plan.op(NN_OP_IM2COL2D, {in}, {out}, {}, {3, 3, 1, 1, 1, 1, 4, 4});
    std::vector<f32> y = h.run(2)[0];
    for (u32 c = 0; c < 2; c++)
        for (u32 i = 0; i < 3; i++)
            for (u32 j = 0; j < 3; j++)
                for (u32 oy = 0; oy < 4; oy++)
                    for (u32 ox = 0; ox < 4; ox++) {
                        i32 r = (i32)(oy + i) - 1, q = (i32)(ox + j) - 1;
                        f32 want = r >= 0 && r < 4 && q >= 0 && q < 4 ? x[c * 16 + r * 4 + q] : 0.0f;
                        EXPECT_EQ(y[(((c * 3 + i) * 3 + j) * 4 + oy) * 4 + ox], want) << c << i << j << oy << ox;
                    }
}

// Which output rows each of `parts` parts writes, for OH rows of the channels-last convolution.
std::vector<std::vector<u32>> nhwc_rows_by_part(u32 oh, u32 parts) {
    NnTestPlan p;
    u32 in = p.tensor(4 * oh * 2 * 4, NN_DTYPE_F32, {oh, 2, 4}), out = p.tensor_f32(oh * 2 * 4);
    u32 w = p.weight_f32(std::vector<f32>(4, 1.0f));
    p.op(NN_OP_CONV2D_DW_NHWC, {in}, {out}, {w}, {1, 1, 1, 1, 0, 0, oh, 2});
    p.inputs = {{"x", in}};
    p.outputs = {{"y", out}};
    NnTestRun run(p);
    EXPECT_NE(run.create(), nullptr);
    std::vector<f32> x(oh * 8, 1.0f), y(oh * 8);
    nn_bind_input(run.ctx, "x", x.data(), oh * 32);
    nn_bind_output(run.ctx, "y", y.data(), oh * 32);
    std::vector<std::vector<u32>> rows(parts);
    for (u32 part = 0; part < parts; part++) {
        y.assign(y.size(), 0.0f);
        NnKernelArgs a = {run.ctx->arena, run.ctx->weights, run.ctx->tensors, run.ctx->weight_descs, run.ctx->bound,
                          part, parts};
        run.ctx->kernels[NN_OP_CONV2D_DW_NHWC](&run.ctx->ops[0], &a);
        for (u32 r = 0; r < oh; r++)
            if (y[r * 8] == 1.0f) rows[part].push_back(r);
    }
    return rows;
}

TEST(NnKernelsConv2d, nhwc_parts_take_groups_of_four_rows) {
    struct Case {
        u32 oh, parts;
        std::vector<std::vector<u32>> want;
    } cases[] = {{9, 2, {{0, 1, 2, 3}, {4, 5, 6, 7, 8}}},
                 {6, 2, {{0, 1, 2, 3, 4, 5}, {}}},
                 {3, 2, {{0, 1, 2}, {}}},
                 {3, 1, {{0, 1, 2}}}};
    for (const Case& c : cases) EXPECT_EQ(nhwc_rows_by_part(c.oh, c.parts), c.want) << "OH " << c.oh;
}

TEST(NnKernelsConv2d, nhwc_clamp_bounds_every_output) {
    NnOpHarness h;
    std::vector<f32> x(5 * 5 * 6);
    for (u32 i = 0; i < x.size(); i++) x[i] = (f32)((i * 37) % 23) - 11.0f;
    u32 in = h.in(x, {5, 5, 6}), out = h.out(5 * 5 * 6);
    u32 w = h.plan.weight_f32(std::vector<f32>(9 * 6, 0.75f)), b = h.plan.weight_f32({1, -1, 2, -2, 3, -3});
    h.plan.op(NN_OP_CONV2D_DW_NHWC, {in}, {out}, {w, b},
              {3, 3, 1, 1, 1, 1, 5, 5, 1, std::bit_cast<u32>(0.0f), std::bit_cast<u32>(6.0f)});
    std::vector<f32> y = h.run(3)[0];
    u32 lo = 0, hi = 0;
    for (f32 v : y) {
        EXPECT_TRUE(v >= 0.0f && v <= 6.0f) << v;
        lo += v == 0.0f;
        hi += v == 6.0f;
    }
    EXPECT_GT(lo, 0u);
    EXPECT_GT(hi, 0u);
}

// An output plane of no columns (or a window of none) is no output, however many rows, channels or
// taps the window words name: the plan holds it in a tensor of any size and the run returns at once.
TEST(NnKernelsConv2d, window_kinds_with_an_empty_output_plane_write_nothing) {
    const u32 many = 0xFFFFFFFFu;
    struct Case {
        u32 kind;
        std::vector<u32> attr;  // KH KW SH SW PH PW OH OW
        bool weights;
    } cases[] = {
        {NN_OP_MAXPOOL2D, {1, 1, 1, 1, 0, 0, many, 0}, false},
        {NN_OP_AVGPOOL2D, {1, 1, 1, 1, 0, 0, many, 0}, false},
        {NN_OP_IM2COL2D, {many, many, 1, 1, 0, 0, many, 0}, false},
        {NN_OP_IM2COL2D, {many, 0, 1, 1, 0, 0, many, many}, false},
        {NN_OP_CONV2D_DW, {1, 1, 1, 1, 0, 0, many, 0}, true},
        {NN_OP_CONV2D_DW_NHWC, {1, 1, 1, 1, 0, 0, many, 0}, true},
    };
    for (const Case& c : cases) {
        NnOpHarness h;
        u32 in = h.in(std::vector<f32>(8, 1.0f), {2, 2, 2}), out = h.out(1);
        std::vector<u32> weights;
        if (c.weights) weights = {h.plan.weight_f32({0.5f, 0.5f}), h.plan.weight_f32({1.0f, 1.0f})};
        h.plan.op(c.kind, {in}, {out}, weights, c.attr);
        std::vector<f32> y = h.run(2)[0];
        EXPECT_TRUE(isnan(y[0])) << nn_op_kind_name(c.kind);
    }
}

std::vector<f32> attention_of(const std::vector<f32>& q, const std::vector<f32>& k, const std::vector<f32>& v,
                              std::vector<u32> attr, u32 out_count) {
    NnOpHarness h;
    u32 qi = h.in(q), ki = h.in(k), vi = h.in(v), out = h.out(out_count);
    h.plan.op(NN_OP_ATTENTION, {qi, ki, vi}, {out}, {}, attr);
    return h.run(2)[0];
}

TEST(NnKernelsConv2d, attention_fixed_values) {
    // One key: every query row gets that key's value row.
    std::vector<f32> y = attention_of({1, 2, 3, 4}, {5, 6}, {7, 8, 9}, {1, 2, 2, 1, 3}, 6);
    EXPECT_EQ(y, (std::vector<f32>{7, 8, 9, 7, 8, 9}));
    // Equal scores: the mean of the value rows.
    y = attention_of({0, 0}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 12}, {1, 1, 2, 3, 2}, 2);
    EXPECT_FLOAT_EQ(y[0], 3.0f);
    EXPECT_FLOAT_EQ(y[1], 6.0f);
    // Scores of -infinity contribute nothing; a row of them gets 0.
    y = attention_of({1, 1}, {-INFINITY, 0, 2, 0, -INFINITY, 0}, {100, 1, 2, 3}, {1, 1, 2, 3, 1}, 1);
    EXPECT_EQ(y[0], 1.0f);
    y = attention_of({1}, {-INFINITY, -INFINITY}, {1, 2}, {1, 1, 1, 2, 1}, 1);
    EXPECT_EQ(y[0], 0.0f) << "a row of -infinity scores";
    y = attention_of({1}, {-3.40282347e38f, -3.40282347e38f}, {1, 2}, {1, 1, 1, 2, 1}, 1);
    EXPECT_EQ(y[0], 0.0f) << "a row of -FLT_MAX scores";
    // A NaN score is passed over by the running maximum; its exponential is NaN.
    y = attention_of({1}, {NAN, 1}, {1, 2}, {1, 1, 1, 2, 1}, 1);
    EXPECT_TRUE(isnan(y[0]));
}

TEST(NnKernelsConv2d, attention_outside_its_value_range_leaves_the_output) {
    for (u32 dv : {0u, 257u}) {
        NnTestPlan p;
        u32 q = p.tensor_f32(4), k = p.tensor_f32(4), v = p.tensor_f32(4), o = p.tensor_f32(4);
        p.op(NN_OP_ATTENTION, {q, k, v}, {o}, {}, {1, 2, 2, 2, dv});
        p.outputs = {{"o", o}};
        NnTestRun run(p);
        ASSERT_NE(run.create(), nullptr);
        std::vector<f32> out(4, 7.0f);
        nn_bind_output(run.ctx, "o", out.data(), 16);
        nn_run_begin(run.ctx);
        nn_run_tick(run.ctx, 1);
        EXPECT_EQ(out, (std::vector<f32>(4, 7.0f))) << dv;
    }
}

}  // namespace
