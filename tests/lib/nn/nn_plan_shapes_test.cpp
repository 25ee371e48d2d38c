// Tests of the per-kind attribute checks: for every kind, one plan the context takes, and the same
// plan with one attribute, size or dtype turned against its tensors, which the context refuses
// with one line naming the op, so that no kernel ever reads or writes past a tensor.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/nn/nn.h"
#include "lib/nn/nn_test_plan.h"
#include "support/test_log_capture.h"

namespace {

// break_ runs on a plan that build has just filled, so it can address tensors, weights and ops by
// the order build made them. The message is a part of the expected log line, not the whole of it.
struct ShapeCase {
    const char* what;
    std::function<void(NnTestPlan*)> build;   // a valid plan of one op
    std::function<void(NnTestPlan*)> break_;  // the one change that must be refused
    const char* message;
};

// Building anew for both forms keeps the broken change out of the valid plan.
NnTestPlan shape_plan(const ShapeCase& c, bool broken) {
    NnTestPlan p;
    c.build(&p);
    if (broken) c.break_(&p);
    return p;
}

// Sizes are counted in four-byte words. Tensors are numbered in the order they are made, inputs
// before outputs, and weights have their own numbering. So {6, 3} in and {6} out gives inputs 0
// and 1 and output 2, with tensor 1 of 12 bytes, and the messages below rely on those numbers.
void one_op(NnTestPlan* p, u32 kind, std::vector<u32> in_words, std::vector<u32> out_words, std::vector<u32> attr,
            std::vector<u32> weight_words = {}) {
    std::vector<u32> in, out, w;
    for (u32 n : in_words) in.push_back(p->tensor_f32(n));
    for (u32 n : out_words) out.push_back(p->tensor_f32(n));
    // The fill value has no effect here: these plans are created but not run, and the checks look
    // at sizes.
    for (u32 n : weight_words) w.push_back(p->weight_f32(std::vector<f32>(n, 0.5f)));
    p->op(kind, in, out, w, attr);
}

TEST(NnPlanShapes, every_kind_refuses_attributes_past_its_tensors) {
    // The byte counts in the messages follow from the attributes. Softmax with 4 rows of 4 needs 4
    // * 4 * 4 = 64 bytes where 3 rows took 48. Copy_strided with 3 rows of 2, input stride 4 and
    // offset 1 ends at word 1 + 2 * 4 + 2 = 11 of 12; offset 3 ends at word 13, or 52 bytes. A
    // stride of 0x80000000 times 2 is 0 in 32 bits, so that row is refused only if the extent is
    // worked out in a wider type.
    const ShapeCase cases[] = {
        {"add operand short", [](NnTestPlan* p) { one_op(p, NN_OP_ADD, {6, 6}, {6}, {0, 0, 0}); },
         [](NnTestPlan* p) { p->tensors[1].bytes = 20; }, "nn: op 0 (add) input 1 is tensor 1 of 20 bytes"},
        {"add mode 2 inner past b", [](NnTestPlan* p) { one_op(p, NN_OP_ADD, {6, 3}, {6}, {0, 2, 3}); },
         [](NnTestPlan* p) { p->ops[0].attr[2] = 4; }, "(add) input 1 is tensor 1 of 12 bytes, the attributes need 16"},
        {"mul mode 3 runs past b", [](NnTestPlan* p) { one_op(p, NN_OP_MUL, {6, 2}, {6}, {0, 3, 3}); },
         [](NnTestPlan* p) { p->ops[0].attr[2] = 2; }, "(mul) input 1 is tensor 1 of 8 bytes, the attributes need 12"},
        {"sub source past 2", [](NnTestPlan* p) { one_op(p, NN_OP_SUB, {4, 4}, {4}, {0, 0, 0, 0}); },
         [](NnTestPlan* p) { p->ops[0].attr[3] = 3; }, "(sub) takes its operands from a source above 2"},
        {"div weight operand short", [](NnTestPlan* p) { one_op(p, NN_OP_DIV, {4}, {4}, {0, 0, 0, 2}, {4}); },
         [](NnTestPlan* p) { p->weights[0].bytes = 12; }, "(div) weight 0 is weight 0 of 12 bytes"},
        {"relu input short", [](NnTestPlan* p) { one_op(p, NN_OP_RELU, {5}, {5}, {}); },
         [](NnTestPlan* p) { p->tensors[0].bytes = 16; }, "(relu) input 0 is tensor 0 of 16 bytes, the attributes need 20"},
        {"gelu of an i32 tensor", [](NnTestPlan* p) { one_op(p, NN_OP_GELU, {5}, {5}, {}); },
         [](NnTestPlan* p) { p->tensors[0].dtype = NN_DTYPE_I32; }, "(gelu) input 0 is tensor 0 of dtype 1"},
        {"softmax rows past", [](NnTestPlan* p) { one_op(p, NN_OP_SOFTMAX, {12}, {12}, {3, 4}); },
         [](NnTestPlan* p) { p->ops[0].attr[0] = 4; }, "(softmax) input 0 is tensor 0 of 48 bytes, the attributes need 64"},
        {"layernorm scale short", [](NnTestPlan* p) { one_op(p, NN_OP_LAYERNORM, {12}, {12}, {3, 4}, {4}); },
         [](NnTestPlan* p) { p->weights[0].bytes = 8; }, "(layernorm) weight 0 is weight 0 of 8 bytes"},
        {"reduce_sum output short", [](NnTestPlan* p) { one_op(p, NN_OP_REDUCE_SUM, {12}, {3}, {3, 4}); },
         [](NnTestPlan* p) { p->ops[0].attr[0] = 4; p->ops[0].attr[1] = 3; }, "(reduce_sum) output 0 is tensor 1 of 12 bytes"},
        {"reduce_max of empty rows", [](NnTestPlan* p) { one_op(p, NN_OP_REDUCE_MAX, {12}, {3}, {3, 4}); },
         [](NnTestPlan* p) { p->ops[0].attr[1] = 0; }, "(reduce_max) reduces empty rows"},
        {"maxpool output past", [](NnTestPlan* p) {
             // The last two attributes are the output height and width. Raising the width to 3
             // asks for 1 * 2 * 3 words, or 24 bytes, of an output that has 16. In the valid form
             // the second window starts at 2 and reaches one past the 3 by 3 image, and the plan
             // is still taken.
             u32 in = p->tensor(4 * 9, NN_DTYPE_F32, {1, 3, 3}), out = p->tensor_f32(4);
             p->op(NN_OP_MAXPOOL2D, {in}, {out}, {}, {2, 2, 2, 2, 0, 0, 2, 2});
         },
         [](NnTestPlan* p) { p->ops[0].attr[7] = 3; }, "(maxpool2d) output 0 is tensor 1 of 16 bytes"},
        {"avgpool image past its tensor", [](NnTestPlan* p) {
             // The image extents come from the input's dims, not from the attributes. Two channels
             // of 3 by 3 need 2 * 9 * 4 = 72 bytes while the tensor still has 36.
             u32 in = p->tensor(4 * 9, NN_DTYPE_F32, {1, 3, 3}), out = p->tensor_f32(4);
             p->op(NN_OP_AVGPOOL2D, {in}, {out}, {}, {2, 2, 2, 2, 0, 0, 2, 2});
         },
         [](NnTestPlan* p) { p->tensors[0].dims[0] = 2; }, "(avgpool2d) input 0 is tensor 0 of 36 bytes, the attributes need 72"},
        {"im2col2d rank past 4", [](NnTestPlan* p) {
             // The output holds one row for each kernel cell, 1 * 3 * 3 = 9, with a value for each
             // of the 4 * 4 = 16 output positions. The break changes the rank alone and leaves
             // every size as it was.
             u32 in = p->tensor(4 * 16, NN_DTYPE_F32, {1, 4, 4}), out = p->tensor_f32(9 * 16);
             p->op(NN_OP_IM2COL2D, {in}, {out}, {}, {3, 3, 1, 1, 1, 1, 4, 4});
         },
         [](NnTestPlan* p) { p->tensors[0].rank = 5; }, "(im2col2d) input 0 is tensor 0 of rank 5"},
        {"conv2d_dw kernel short", [](NnTestPlan* p) {
             // A depthwise kernel has one 3 by 3 plane for each channel, so 2 channels take 18
             // words, or 72 bytes. A kernel width of 4 needs 2 * 3 * 4 = 24 words, or 96 bytes.
             u32 in = p->tensor(4 * 2 * 16, NN_DTYPE_F32, {2, 4, 4}), out = p->tensor_f32(2 * 16);
             u32 w = p->weight_f32(std::vector<f32>(18, 1.0f));
             p->op(NN_OP_CONV2D_DW, {in}, {out}, {w}, {3, 3, 1, 1, 1, 1, 4, 4});
         },
         [](NnTestPlan* p) { p->ops[0].attr[1] = 4; }, "(conv2d_dw) weight 0 is weight 0 of 72 bytes, the attributes need 96"},
        {"conv2d_dw_nhwc bias short", [](NnTestPlan* p) {
             // Here the channels are the last extent, so 3 of them need 27 kernel words and 3 bias
             // words. Cutting the bias to 8 bytes leaves 2 values for 3 channels, while the kernel
             // still fits.
             u32 in = p->tensor(4 * 16 * 3, NN_DTYPE_F32, {4, 4, 3}), out = p->tensor_f32(16 * 3);
             u32 w = p->weight_f32(std::vector<f32>(27, 1.0f)), b = p->weight_f32({1, 2, 3});
             p->op(NN_OP_CONV2D_DW_NHWC, {in}, {out}, {w, b}, {3, 3, 1, 1, 1, 1, 4, 4});
         },
         [](NnTestPlan* p) { p->weights[1].bytes = 8; }, "(conv2d_dw_nhwc) weight 1 is weight 1 of 8 bytes"},
        {"pad1d reflect past the row", [](NnTestPlan* p) { one_op(p, NN_OP_PAD1D, {6}, {14}, {2, 2, 1, 0, 2, 3}); },
         [](NnTestPlan* p) { p->ops[0].attr[0] = 3; p->ops[0].attr[1] = 1; }, "(pad1d) reflects more values"},
        {"pad1d output short", [](NnTestPlan* p) { one_op(p, NN_OP_PAD1D, {6}, {14}, {2, 2, 0, 0, 2, 3}); },
         [](NnTestPlan* p) { p->ops[0].attr[1] = 3; }, "(pad1d) output 0 is tensor 1 of 56 bytes, the attributes need 64"},
        {"concat second part past", [](NnTestPlan* p) { one_op(p, NN_OP_CONCAT, {3, 2}, {5}, {3, 2}); },
         [](NnTestPlan* p) { p->ops[0].attr[1] = 3; }, "(concat) input 1 is tensor 1 of 8 bytes"},
        {"copy from a shorter tensor", [](NnTestPlan* p) { one_op(p, NN_OP_COPY, {5}, {5}, {}); },
         [](NnTestPlan* p) { p->tensors[0].bytes = 16; }, "(copy) input 0 is tensor 0 of 16 bytes, the output needs 20"},
        {"copy_strided last row past", [](NnTestPlan* p) { one_op(p, NN_OP_COPY_STRIDED, {12}, {9}, {3, 2, 4, 3, 1, 1}); },
         [](NnTestPlan* p) { p->ops[0].attr[4] = 3; }, "(copy_strided) input 0 is tensor 0 of 48 bytes, the attributes need 52"},
        {"copy_strided stride wraps", [](NnTestPlan* p) { one_op(p, NN_OP_COPY_STRIDED, {12}, {9}, {3, 2, 4, 3, 1, 1}); },
         [](NnTestPlan* p) { p->ops[0].attr[2] = 0x80000000u; }, "(copy_strided) input 0 is tensor 0 of 48 bytes"},
        {"copy_strided output rows overlap",
         [](NnTestPlan* p) { one_op(p, NN_OP_COPY_STRIDED, {12}, {9}, {3, 2, 4, 3, 1, 1}); },
         [](NnTestPlan* p) { p->ops[0].attr[3] = 0; }, "(copy_strided) writes output rows that overlap"},
        {"transpose extents past", [](NnTestPlan* p) { one_op(p, NN_OP_TRANSPOSE, {24}, {24}, {0, 2, 1, 3, 1, 2, 3, 4}); },
         [](NnTestPlan* p) { p->ops[0].attr[4] = 2; }, "(transpose) input 0 is tensor 0 of 96 bytes, the attributes need 192"},
        {"transpose repeats an axis", [](NnTestPlan* p) { one_op(p, NN_OP_TRANSPOSE, {24}, {24}, {0, 2, 1, 3, 1, 2, 3, 4}); },
         [](NnTestPlan* p) { p->ops[0].attr[1] = 1; p->ops[0].attr[2] = 1; }, "(transpose) has a permutation that repeats an axis"},
        {"gather table short", [](NnTestPlan* p) {
             // The attributes start with 3 indices, rows of 2 values and a table of 10 rows, which
             // is exactly the 20 words given. An 11th row would need 22 words, or 88 bytes.
             u32 idx = p->tensor(4 * 3, NN_DTYPE_I32), out = p->tensor_f32(6);
             u32 w = p->weight_f32(std::vector<f32>(20, 1.0f));
             p->op(NN_OP_GATHER, {idx}, {out}, {w}, {3, 2, 10, 0, 0});
         },
         [](NnTestPlan* p) { p->ops[0].attr[2] = 11; }, "(gather) weight 0 is weight 0 of 80 bytes, the attributes need 88"},
        {"gather i64 indices short", [](NnTestPlan* p) {
             // The size of an index follows the tensor's dtype: three i64 values need 24 bytes,
             // and 16 would be enough for three i32 ones.
             u32 idx = p->tensor(8 * 3, NN_DTYPE_I64), out = p->tensor_f32(6);
             u32 w = p->weight_f32(std::vector<f32>(20, 1.0f));
             p->op(NN_OP_GATHER, {idx}, {out}, {w}, {3, 2, 10, 0, 0});
         },
         [](NnTestPlan* p) { p->tensors[0].bytes = 16; }, "(gather) input 0 is tensor 0 of 16 bytes, the attributes need 24"},
        {"gather f32 indices", [](NnTestPlan* p) {
             // An f32 is as wide as an i32, so the byte count still fits and the dtype check alone
             // can refuse this one.
             u32 idx = p->tensor(4 * 3, NN_DTYPE_I32), out = p->tensor_f32(6);
             u32 w = p->weight_f32(std::vector<f32>(20, 1.0f));
             p->op(NN_OP_GATHER, {idx}, {out}, {w}, {3, 2, 10, 0, 0});
         },
         [](NnTestPlan* p) { p->tensors[0].dtype = NN_DTYPE_F32; }, "(gather) input 0 is tensor 0 of dtype 0"},
        {"expand extent neither 1 nor the output's", [](NnTestPlan* p) {
             // The byte count is raised to 16 together with the extent, so the input still covers
             // its dims of 2 by 2. That leaves the rule on extents, 2 against the output's 3, as
             // the reason for refusal.
             u32 in = p->tensor(4 * 2, NN_DTYPE_F32, {2, 1}), out = p->tensor(4 * 6, NN_DTYPE_F32, {2, 3});
             p->op(NN_OP_EXPAND, {in}, {out}, {}, {});
         },
         [](NnTestPlan* p) { p->tensors[0].dims[1] = 2; p->tensors[0].bytes = 16; }, "(expand) has an input extent"},
        {"expand input short of its dims", [](NnTestPlan* p) {
             // Extents line up from the last one, so an input of {3} fits an output of {2, 3}. Its
             // own dims ask for 3 words, or 12 bytes, however large the output is.
             u32 in = p->tensor(4 * 3, NN_DTYPE_F32, {3}), out = p->tensor(4 * 6, NN_DTYPE_F32, {2, 3});
             p->op(NN_OP_EXPAND, {in}, {out}, {}, {});
         },
         [](NnTestPlan* p) { p->tensors[0].bytes = 8; }, "(expand) input 0 is tensor 0 of 8 bytes, the attributes need 12"},
        {"expand output past its dims", [](NnTestPlan* p) {
             // With dims of {1, 3} the output describes 3 values but still has 24 bytes, room for
             // 6. The input's extent of 3 still matches, so only the disagreement between size and
             // dims is left to refuse.
             u32 in = p->tensor(4 * 3, NN_DTYPE_F32, {3}), out = p->tensor(4 * 6, NN_DTYPE_F32, {2, 3});
             p->op(NN_OP_EXPAND, {in}, {out}, {}, {});
         },
         [](NnTestPlan* p) { p->tensors[1].dims[0] = 1; }, "(expand) has an output larger than its dims"},
        {"lstm hidden size past the state", [](NnTestPlan* p) {
             // With hidden size 5 and input size 3, the state takes 2 * 5 words, the second output
             // 4 * 5, the weights (3 + 5) * 20 and the bias 20. Hidden size 6 needs a state of 12
             // words, or 48 bytes. Input 0 depends on the input size alone, so input 1 is the
             // first to be named.
             one_op(p, NN_OP_LSTM_CELL, {3, 10}, {10, 20}, {5, 3}, {(3 + 5) * 20, 20});
         },
         [](NnTestPlan* p) { p->ops[0].attr[0] = 6; }, "(lstm_cell) input 1 is tensor 1 of 40 bytes, the attributes need 48"},
        {"lstm without bias", [](NnTestPlan* p) {
             // Every size is right here; the op just has no bias, and the cell requires one.
             one_op(p, NN_OP_LSTM_CELL, {3, 10}, {10, 20}, {5, 3}, {(3 + 5) * 20, 20});
         },
         [](NnTestPlan* p) { p->ops[0].weight[1] = NN_NONE; }, "(lstm_cell) needs weight 1"},
        {"attention heads past", [](NnTestPlan* p) {
             // The attributes begin with 2 heads, 3 query rows, key length 4, 5 key rows and value
             // length 6. The queries take 2 * 3 * 4 = 24 words, or 96 bytes, and a third head
             // raises that to 36 words, or 144 bytes.
             one_op(p, NN_OP_ATTENTION, {2 * 3 * 4, 2 * 5 * 4, 2 * 5 * 6}, {2 * 3 * 6}, {2, 3, 4, 5, 6, 0});
         },
         [](NnTestPlan* p) { p->ops[0].attr[0] = 3; }, "(attention) input 0 is tensor 0 of 96 bytes, the attributes need 144"},
        {"attention value rows short", [](NnTestPlan* p) {
             // The values need 2 * 5 * 6 = 60 words, or 240 bytes. Queries and keys are untouched
             // and pass, so the check has to go on to the third input to find this.
             one_op(p, NN_OP_ATTENTION, {2 * 3 * 4, 2 * 5 * 4, 2 * 5 * 6}, {2 * 3 * 6}, {2, 3, 4, 5, 6, 0});
         },
         [](NnTestPlan* p) { p->tensors[2].bytes = 200; }, "(attention) input 2 is tensor 2 of 200 bytes, the attributes need 240"},
    };
    for (const ShapeCase& c : cases) {
        {
            // The block ends this capture before the broken plan opens its own, so the line count
            // below belongs to the broken plan alone.
            NnTestRun ok(shape_plan(c, false));
            TestLogCapture log;
            EXPECT_NE(ok.create(), nullptr) << c.what << ": the valid form is taken; " << log.last();
        }
        NnTestRun bad(shape_plan(c, true));
        TestLogCapture log;
        EXPECT_EQ(bad.create(), nullptr) << c.what;
        // Exactly one line is wanted: none would leave the refusal unexplained, and a second would
        // mean that checking went on after the first refusal. The assert also stops the test
        // before last() is asked for a line that may not be there.
        ASSERT_EQ(log.lines.size(), 1u) << c.what;
        EXPECT_NE(log.last().find(c.message), std::string::npos) << c.what << ": " << log.last();
    }
}

TEST(NnPlanShapes, attention_outside_its_value_range_needs_no_tensors) {
    // Value lengths 0 and 257 and a zero head count write nothing, so nothing is compared.
    for (u32 dv : {0u, 257u}) {
        // The op names no tensors at all, so a check that compared any size would have to refuse
        // it. Being taken shows that lengths below and above the range skip those comparisons.
        NnTestPlan p;
        p.op(NN_OP_ATTENTION, {}, {}, {}, {2, 3, 4, 5, dv, 0});
        NnTestRun run(p);
        EXPECT_NE(run.create(), nullptr) << dv;
    }
}

}  // namespace
