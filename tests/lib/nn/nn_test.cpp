// Tests of compiled plans and the run context: the whole-plan check against a table of corrupt
// plans, bindings, runs in ticks, the queries, and what a refused or destroyed context leaves.
#include "lib/nn/nn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/nn/nn_test_plan.h"
#include "support/test_log_capture.h"

namespace {

// Tensors: 0 input [4][8], 1 unused root, 2 output [4][6], 3 root of 64 bytes, 4 view of 3 at 16
// (32 bytes), 5 view of 4 at 8 (16 bytes), 6 im2col output [3][2], 7 conv1d output [5][2].
// Weights: 0 B [8][6], 1 bias [6], 2 conv weight [3][16], 3 conv bias [16].
// Ops: 0 matmul (A input, B weight 0, bias), 1 none, 2 im2col1d of 5 into 6, 3 conv1d of 6 into 7.
NnTestPlan base_plan() {
    // Tensors, weights and ops are numbered in the order of these calls, and the corrupt cases
    // name them by number and by byte size. Adding or moving a call here changes what those cases
    // hit and the messages they expect.
    NnTestPlan p;
    p.tensor_f32(32);
    p.tensor_f32(4);
    p.tensor_f32(24);
    p.tensor(64);
    p.view(3, 16, 32);
    // The offset counts from the parent view, so this view starts at 16 + 8 = 24 in the 64-byte
    // root.
    p.view(4, 8, 16);
    p.tensor_f32(6);
    p.tensor_f32(10);
    std::vector<f32> b(48), bias(6), cw(48), cb(16);
    // The B values are multiples of 0.25 and small, so the matmul's sums are exact and can be
    // compared with ==.
    for (u32 i = 0; i < 48; i++) b[i] = (f32)i * 0.25f - 3.0f, cw[i] = (f32)(i % 7) - 2.0f;
    for (u32 i = 0; i < 6; i++) bias[i] = (f32)i;
    p.weight_f32(b);
    p.weight_f32(bias);
    p.weight_f32(cw);
    p.weight_f32(cb);
    p.op(NN_OP_MATMUL, {0}, {2}, {0, 1}, {1, 4, 8, 6, 2});
    p.op(NN_OP_NONE, {}, {}, {}, {});
    p.op(NN_OP_IM2COL1D, {5}, {6}, {}, {3, 2, 1, 1, 4, 2});
    // Five channels are padded to a block of 16, so the weight needs 3 * 16 floats, or 192 bytes,
    // and the bias 16 floats, though the output is only 5 * 2.
    p.op(NN_OP_CONV1D, {6}, {7}, {2, 3}, {0, 0, 3, 5, 2});
    p.inputs = {{"input", 0}};
    p.outputs = {{"output", 2}};
    return p;
}

// Gives a pointer into the plan's own bytes, so an edit through it is what nn_context_create
// reads. The address comes from the offset field, so resolve it before a case changes that field.
NnOp* plan_ops(NnGraphBlobAsset* g) {
    return (NnOp*)blob_rel_resolve(&g->ops.offset);
}
NnTensorDesc* plan_tensors(NnGraphBlobAsset* g) {
    return (NnTensorDesc*)blob_rel_resolve(&g->tensors.offset);
}
NnWeightDesc* plan_weights(NnGraphBlobAsset* g) {
    return (NnWeightDesc*)blob_rel_resolve(&g->weight_descs.offset);
}
NnIoBinding* plan_inputs(NnGraphBlobAsset* g) {
    return (NnIoBinding*)blob_rel_resolve(&g->inputs.offset);
}
NnIoBinding* plan_outputs(NnGraphBlobAsset* g) {
    return (NnIoBinding*)blob_rel_resolve(&g->outputs.offset);
}

// One way to break a valid plan: corrupt edits the blob in place before the context is created,
// and message is text that the single logged error must contain. Many messages are only a part of
// the line, which leaves out values that depend on the blob's layout.
struct CorruptCase {
    const char* what;
    std::function<void(NnGraphBlobAsset*)> corrupt;
    const char* message;
};

TEST(NnPlan, base_plan_is_accepted_and_runs) {
    NnTestRun run(base_plan());
    ASSERT_NE(run.create(), nullptr);
    // With an input of ones, each output is the bias plus the sum of a column of B. The fill of -1
    // differs from every expected value, so an output that was never written shows up.
    std::vector<f32> in(32, 1.0f), out(24, -1.0f);
    ASSERT_EQ(nn_bind_input(run.ctx, "input", in.data(), 128), 1u);
    ASSERT_EQ(nn_bind_output(run.ctx, "output", out.data(), 96), 1u);
    ASSERT_EQ(nn_run_begin(run.ctx), 1u);
    EXPECT_EQ(nn_run_tick(run.ctx, 64), 1u);
    // Each output is bias[j] + sum over k of B[k][j] with B[k][j] = (k * 6 + j) / 4 - 3.
    for (u32 j = 0; j < 6; j++) {
        // For j = 0 the column sums to 0.25 * 6 * 28 - 24 = 18. Each further j adds 8 * 0.25 from
        // the column and 1 from the bias, so the values run 18, 21, up to 33.
        f32 want = (f32)j;
        for (u32 k = 0; k < 8; k++) want += (f32)(k * 6 + j) * 0.25f - 3.0f;
        EXPECT_EQ(out[j], want) << j;
        // Index 18 is where the last of the four rows starts. The input rows are equal, so the
        // first and last output rows must be equal too.
        EXPECT_EQ(out[18 + j], want) << j;
    }
}

TEST(NnPlan, corrupt_plans_are_refused_naming_the_field) {
    // Sizes in the messages follow from the base plan: 7 matmul columns need 4 * 7 * 4 = 112
    // bytes, 17 conv channels need two blocks, 3 * 32 * 4 = 384, and tensor 5 moved to 40 starts
    // at 16 + 40 = 56 and would end at 72 of 64. Some edits break several operands at once, and
    // the message then fixes the order of the checks: 7 columns also make B too short, yet the
    // output is reported. With 0x40000000 batches the need is a multiple of 2^32, so a 32-bit
    // product would come out as zero.
    const CorruptCase cases[] = {
        {"version 17", [](NnGraphBlobAsset* g) { g->format_version = 17; },
         "nn: plan format version 17, this build understands 18"},
        {"version 19", [](NnGraphBlobAsset* g) { g->format_version = 19; }, "plan format version 19"},
        {"external weights", [](NnGraphBlobAsset* g) { g->flags = 1; },
         "nn: plan declares external weights, which this build does not support"},
        {"ops past the blob", [](NnGraphBlobAsset* g) { g->ops.offset = 1 << 30; },
         "nn: plan field ops (NnOp of 76 bytes): array outside the blob"},
        {"ops before the blob", [](NnGraphBlobAsset* g) { g->ops.offset = -4096; }, "plan field ops"},
        {"ops longer than the blob", [](NnGraphBlobAsset* g) { g->ops.size += 76 * 1000; },
         "ops (NnOp of 76 bytes): array outside the blob"},
        {"ops mistyped", [](NnGraphBlobAsset* g) { g->ops.typehash ^= 1; },
         "ops (NnOp of 76 bytes): array element type"},
        {"tensors of another size", [](NnGraphBlobAsset* g) { g->tensors.type_size = 44; },
         "tensors (NnTensorDesc of 40 bytes): array element size mismatch"},
        {"tensor count not whole", [](NnGraphBlobAsset* g) { g->tensors.size -= 4; }, "array element size mismatch"},
        {"weight descs outside", [](NnGraphBlobAsset* g) { g->weight_descs.offset = -(1 << 20); },
         "plan field weight_descs"},
        {"inputs outside", [](NnGraphBlobAsset* g) { g->inputs.offset = 1 << 24; }, "plan field inputs"},
        {"outputs mistyped", [](NnGraphBlobAsset* g) { g->outputs.type_size = 8; }, "plan field outputs"},
        {"input name outside", [](NnGraphBlobAsset* g) { plan_inputs(g)[0].name.offset = 1 << 20; },
         "nn: input binding 0 name: text outside the blob"},
        {"output name unterminated",
         [](NnGraphBlobAsset* g) { ((char*)blob_rel_resolve(&plan_outputs(g)[0].name.offset))[6] = 'x'; },
         "nn: output binding 0 name: text outside the blob"},
        {"input binding tensor", [](NnGraphBlobAsset* g) { plan_inputs(g)[0].tensor = 70; },
         "nn: input binding 0 names tensor 70 of 8"},
        {"output binding tensor", [](NnGraphBlobAsset* g) { plan_outputs(g)[0].tensor = 8; },
         "nn: output binding 0 names tensor 8 of 8"},
        // A buffer bound to a view would never be read or written: the kernels go through the root.
        {"output binding names a view", [](NnGraphBlobAsset* g) { plan_outputs(g)[0].tensor = 4; },
         "nn: output binding 0 names tensor 4, a view of tensor 3; bindings name roots"},
        {"input binding names a view of a view", [](NnGraphBlobAsset* g) { plan_inputs(g)[0].tensor = 5; },
         "nn: input binding 0 names tensor 5, a view of tensor 4; bindings name roots"},
        {"payload before the blob", [](NnGraphBlobAsset* g) { g->weights_inline_offset = -100000; },
         "nn: plan weights_inline_offset -100000 puts a"},
        {"payload past the blob", [](NnGraphBlobAsset* g) { g->weights_bytes += 1 << 20; }, "weights_inline_offset"},
        {"kind 46", [](NnGraphBlobAsset* g) { plan_ops(g)[1].kind = 46; },
         "nn: plan op 1 has kind 46 with no kernel in this build"},
        {"kind past 32 bits", [](NnGraphBlobAsset* g) { plan_ops(g)[1].kind = 0xFFFFFFFF; }, "has kind 4294967295"},
        {"input slot", [](NnGraphBlobAsset* g) { plan_ops(g)[0].in[0] = 99; }, "nn: op 0 input 0 is tensor 99 of 8"},
        {"third input slot", [](NnGraphBlobAsset* g) { plan_ops(g)[1].in[2] = 8; },
         "nn: op 1 input 2 is tensor 8 of 8"},
        {"output slot", [](NnGraphBlobAsset* g) { plan_ops(g)[2].out[1] = 8; }, "nn: op 2 output 1 is tensor 8 of 8"},
        {"weight slot", [](NnGraphBlobAsset* g) { plan_ops(g)[0].weight[1] = 4; }, "nn: op 0 weight 1 is 4 of 4"},
        {"tensor dtype", [](NnGraphBlobAsset* g) { plan_tensors(g)[1].dtype = 6; }, "nn: tensor 1 has dtype 6"},
        {"weight dtype", [](NnGraphBlobAsset* g) { plan_weights(g)[3].dtype = 9; }, "dtype 9"},
        {"root past the arena", [](NnGraphBlobAsset* g) { plan_tensors(g)[3].arena_offset = g->arena_bytes; },
         "nn: tensor 3 ends at"},
        {"root offset unaligned", [](NnGraphBlobAsset* g) { plan_tensors(g)[1].arena_offset = 2; },
         "nn: tensor 1 starts at arena offset 2, not a multiple of 4"},
        {"view of a missing tensor", [](NnGraphBlobAsset* g) { plan_tensors(g)[4].alias_parent = 50; },
         "nn: tensor 4 aliases 50 of 8"},
        {"alias cycle", [](NnGraphBlobAsset* g) { plan_tensors(g)[3].alias_parent = 4; }, "is in an alias cycle"},
        {"self alias", [](NnGraphBlobAsset* g) { plan_tensors(g)[1].alias_parent = 1; },
         "nn: tensor 1 is in an alias cycle"},
        {"view of a view past the root", [](NnGraphBlobAsset* g) { plan_tensors(g)[5].alias_offset = 40; },
         "nn: tensor 5 is a 16 byte view at offset 56 of a 64 byte root"},
        {"view offset unaligned", [](NnGraphBlobAsset* g) { plan_tensors(g)[4].alias_offset = 6; },
         "not a multiple of 4"},
        {"weight past the payload", [](NnGraphBlobAsset* g) { plan_weights(g)[1].payload_offset += 4096; },
         "nn: weight 1 ends at"},
        {"weight unaligned", [](NnGraphBlobAsset* g) { plan_weights(g)[1].payload_offset += 2; },
         "nn: weight 1 starts at payload offset"},
        {"matmul output short", [](NnGraphBlobAsset* g) { plan_ops(g)[0].attr[3] = 7; },
         "nn: op 0 (matmul) output 0 is tensor 2 of 96 bytes, the attributes need 112"},
        {"matmul A short", [](NnGraphBlobAsset* g) { plan_ops(g)[0].attr[2] = 9; },
         "nn: op 0 (matmul) input 0 is tensor 0 of 128 bytes, the attributes need 144"},
        {"matmul B short", [](NnGraphBlobAsset* g) { plan_weights(g)[0].bytes = 100; },
         "nn: op 0 (matmul) weight 0 is weight 0 of 100 bytes, the attributes need 192"},
        {"matmul bias short", [](NnGraphBlobAsset* g) { plan_weights(g)[1].bytes = 20; },
         "weight 1 is weight 1 of 20 bytes, the attributes need 24"},
        {"matmul batches past the output", [](NnGraphBlobAsset* g) { plan_ops(g)[0].attr[0] = 0x40000000; },
         "(matmul) output 0 is tensor 2 of 96 bytes"},
        {"matmul extents past 64 bits",
         [](NnGraphBlobAsset* g) {
             u32* a = plan_ops(g)[0].attr;
             // Three extents near 2^32 multiply to about 2^96. The need must stick at the largest
             // 64-bit value, 18446744073709551615, because a wrapped product could come out small
             // enough to pass.
             a[0] = a[1] = a[3] = 0xFFFFFFFF;
         },
         "the attributes need 18446744073709551615"},
        {"matmul operand source", [](NnGraphBlobAsset* g) { plan_ops(g)[0].attr[4] = 3; },
         "nn: op 0 (matmul) takes its operands from source 3"},
        {"matmul B missing", [](NnGraphBlobAsset* g) { plan_ops(g)[0].weight[0] = NN_NONE; },
         "nn: op 0 (matmul) needs weight 0"},
        {"matmul f16 A",
         [](NnGraphBlobAsset* g) {
             // Source 1 makes weight 0 the A operand, while the base plan's source 2 reads it as
             // B. Both edits are needed, since the refusal is about an f16 weight in the A
             // position.
             plan_ops(g)[0].attr[4] = 1;
             plan_weights(g)[0].dtype = NN_DTYPE_F16;
         },
         "nn: op 0 (matmul) reads f16 weight 0 as its A operand"},
        {"matmul output dtype", [](NnGraphBlobAsset* g) { plan_tensors(g)[2].dtype = NN_DTYPE_I32; },
         "nn: op 0 (matmul) output 0 is tensor 2 of dtype 1, expected 0"},
        {"matmul input missing", [](NnGraphBlobAsset* g) { plan_ops(g)[0].in[0] = NN_NONE; },
         "nn: op 0 (matmul) needs input 0"},
        {"im2col1d output short", [](NnGraphBlobAsset* g) { plan_ops(g)[2].attr[5] = 3; },
         "nn: op 2 (im2col1d) output 0 is tensor 6 of 24 bytes, the attributes need 36"},
        {"im2col1d input short", [](NnGraphBlobAsset* g) { plan_ops(g)[2].attr[4] = 5; },
         "(im2col1d) input 0 is tensor 5 of 16 bytes, the attributes need 20"},
        {"im2col1d of 8-byte words", [](NnGraphBlobAsset* g) { plan_tensors(g)[6].dtype = NN_DTYPE_I64; },
         "(im2col1d) output 0 is tensor 6 of dtype 2"},
        {"conv1d padded weight short", [](NnGraphBlobAsset* g) { plan_weights(g)[2].bytes = 188; },
         "nn: op 3 (conv1d) weight 0 is weight 2 of 188 bytes, the attributes need 192"},
        {"conv1d channels past the block", [](NnGraphBlobAsset* g) { plan_ops(g)[3].attr[3] = 17; },
         "(conv1d) weight 0 is weight 2 of 192 bytes, the attributes need 384"},
        {"conv1d bias short", [](NnGraphBlobAsset* g) { plan_weights(g)[3].bytes = 20; },
         "(conv1d) weight 1 is weight 3 of 20 bytes, the attributes need 64"},
        {"conv1d output short", [](NnGraphBlobAsset* g) { plan_ops(g)[3].attr[4] = 3; },
         "(conv1d) input 0 is tensor 6 of 24 bytes, the attributes need 36"},
    };
    for (const CorruptCase& c : cases) {
        // The base plan is built again for each case, so one corruption never carries over into
        // the next.
        NnTestRun run(base_plan());
        c.corrupt(run.plan());
        TestLogCapture log;
        EXPECT_EQ(run.create(), nullptr) << c.what;
        // Exactly one line: the check stops at the first fault it finds, even when the edit breaks
        // more than one rule.
        ASSERT_EQ(log.lines.size(), 1u) << c.what;
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR) << c.what;
        EXPECT_EQ(log.lines[0].tag, "nn") << c.what;
        EXPECT_NE(log.last().find(c.message), std::string::npos) << c.what << ": " << log.last();
        // The live count covers the refusal path, where anything allocated before the fault was
        // found has to be given back.
        EXPECT_EQ(run.alloc.live, 0) << c.what << ": a refused plan leaves nothing allocated";
    }
}

TEST(NnPlan, short_or_unaligned_bytes_are_refused) {
    NnTestRun run(base_plan());
    NnTestAlloc alloc;
    TestLogCapture log;
    // One byte short of the 208-byte record. The length must be checked first, because the
    // record's fields cannot be read from fewer bytes.
    NnContextDesc desc = {run.bytes.data(), 207, &alloc.counted};
    EXPECT_EQ(nn_context_create(&desc), nullptr);
    EXPECT_EQ(log.last(), "nn: plan of 207 bytes is shorter than its 208 byte record");
    // The whole blob one word later: its record is misaligned.
    std::vector<u64> shifted(run.bytes.size() + 1);
    memcpy((u8*)shifted.data() + 4, run.bytes.data(), run.bytes.size() * 8);
    // The full length is passed, so the length check is satisfied and alignment is the reason left
    // to refuse.
    desc = {(u8*)shifted.data() + 4, run.bytes.size() * 8, &alloc.counted};
    EXPECT_EQ(nn_context_create(&desc), nullptr);
    EXPECT_NE(log.last().find("are not 8-byte aligned"), std::string::npos) << log.last();
}

// Plans that look odd but break no rule. They are only created here, never run.
TEST(NnPlan, accepted_edge_plans) {
    struct Case {
        const char* what;
        std::function<void(NnTestPlan*)> make;
    } cases[] = {
        {"no ops, tensors or weights", [](NnTestPlan*) {}},
        {"flags 2 (no bit read)", [](NnTestPlan* p) { p->flags = 2; }},
        {"an op with every slot empty", [](NnTestPlan* p) { p->op(NN_OP_NONE, {}, {}, {}, {}); }},
        {"a bound root past the arena",
         [](NnTestPlan* p) {
             u32 t = p->tensor_f32(8);
             // The 32-byte root no longer fits the arena, but a bound root's storage is the
             // caller's buffer, so it needs no room there. An unbound root past the arena is
             // refused. The arena size is cleared after the tensor is added, so that adding it
             // cannot raise the size again.
             p->arena_bytes = 0;
             p->inputs = {{"x", t}};
         }},
        {"matmul of zero batches reads nothing",
         [](NnTestPlan* p) {
             // Zero batches make each operand's need 0 bytes, so the empty slots are accepted
             // despite the extents of 9. With one batch, a missing operand is refused.
             p->op(NN_OP_MATMUL, {}, {}, {}, {0, 9, 9, 9});
         }},
    };
    for (const Case& c : cases) {
        NnTestPlan p;
        c.make(&p);
        NnTestRun run(p);
        EXPECT_NE(run.create(), nullptr) << c.what;
    }
}

// An empty array carries neither element size nor type hash, so the type checks that refuse a
// mistyped array must let zeros pass when there are no elements.
TEST(NnPlan, empty_arrays_with_zero_type_are_accepted) {
    NnTestRun run(NnTestPlan{});
    NnGraphBlobAsset* g = run.plan();
    EXPECT_EQ(g->ops.type_size, 0u);
    EXPECT_EQ(g->ops.typehash, 0u);
    ASSERT_NE(run.create(), nullptr);
    EXPECT_EQ(nn_run_begin(run.ctx), 1u);
    // With no ops the first tick finishes the run at once and returns 1. The run is then over, so
    // the next tick returns 2, as for a context that is not running.
    EXPECT_EQ(nn_run_tick(run.ctx, 1), 1u);
    EXPECT_EQ(nn_run_tick(run.ctx, 1), 2u);
}

TEST(NnPlan, weights_reference_is_read_through_a_copy) {
    NnTestRun run(NnTestPlan{});
    NnGraphBlobAsset* g = run.plan();
    BlobAssetRef ref = {};
    ref.type_size = 7;
    ref.typehash = 0xABCD;
    ref.handle = 0x1122334455667788ull;
    // Offset 180 is 4 past a multiple of 8, while the plan itself is 8-byte aligned, so the 64-bit
    // handle cannot be reached through an ordinary pointer. Both the write here and the read in
    // nn_plan_weights_ref have to copy bytes.
    memcpy((u8*)g + 180, &ref, sizeof ref);
    BlobAssetRef back = nn_plan_weights_ref(g);
    EXPECT_EQ(back.type_size, 7u);
    EXPECT_EQ(back.typehash, 0xABCDu);
    EXPECT_EQ(back.handle, 0x1122334455667788ull);
}

// ---- Bindings, runs and queries ----

NnTestPlan state_plan() {
    // Five none ops let the tests count ticks and check bindings with no kernel touching the
    // buffers. Tensors are numbered 0 to 4 in call order; the last one is I32 and unbound, for the
    // queries that must refuse it. The state goes in and comes out through two separate bindings,
    // so both need a buffer.
    NnTestPlan p;
    u32 in = p.tensor_f32(576);  // 2304 bytes
    u32 state = p.tensor_f32(8);
    u32 out = p.tensor_f32(4);
    u32 state_n = p.tensor_f32(8);
    p.tensor(16, NN_DTYPE_I32);
    for (u32 i = 0; i < 5; i++) p.op(NN_OP_NONE, {}, {}, {}, {});
    p.inputs = {{"input", in}, {"state", state}};
    p.outputs = {{"output", out}, {"stateN", state_n}};
    return p;
}

TEST(NnContext, unbound_state_n_refuses_the_run) {
    NnTestRun run(state_plan());
    ASSERT_NE(run.create(), nullptr);
    std::vector<f32> in(576), state(8), out(4);
    ASSERT_EQ(nn_bind_input(run.ctx, "input", in.data(), 2304), 1u);
    ASSERT_EQ(nn_bind_input(run.ctx, "state", state.data(), 32), 1u);
    ASSERT_EQ(nn_bind_output(run.ctx, "output", out.data(), 16), 1u);
    TestLogCapture log;
    EXPECT_EQ(nn_run_begin(run.ctx), 0u);
    EXPECT_EQ(log.last(), "nn: output 'stateN' is not bound");
    // A refused begin leaves the context not running, so the tick returns 2 and runs no op.
    EXPECT_EQ(nn_run_tick(run.ctx, 64), 2u);
    std::vector<f32> state_n(8);
    ASSERT_EQ(nn_bind_output(run.ctx, "stateN", state_n.data(), 32), 1u);
    // Only the missing output was added: the three earlier bindings outlive the refused begin.
    EXPECT_EQ(nn_run_begin(run.ctx), 1u);
}

TEST(NnContext, unbound_input_is_named_before_outputs) {
    NnTestRun run(state_plan());
    ASSERT_NE(run.create(), nullptr);
    TestLogCapture log;
    // Nothing is bound at all, so the name in the message shows the order of the search: inputs
    // before outputs, and the first in the plan's list first.
    EXPECT_EQ(nn_run_begin(run.ctx), 0u);
    EXPECT_EQ(log.last(), "nn: input 'input' is not bound");
}

TEST(NnContext, binding_of_the_wrong_size_keeps_the_earlier_buffer) {
    NnTestRun run(state_plan());
    ASSERT_NE(run.create(), nullptr);
    std::vector<f32> first(576), second(576);
    ASSERT_EQ(nn_bind_input(run.ctx, "input", first.data(), 2304), 1u);
    TestLogCapture log;
    // One float short, 2300 against 2304. The size must match exactly, and it is checked before
    // the stored pointer is replaced.
    EXPECT_EQ(nn_bind_input(run.ctx, "input", second.data(), 2300), 0u);
    EXPECT_EQ(log.last(), "nn: binding 'input' expects 2304 bytes, got 2300");
    EXPECT_EQ(run.ctx->bound[0], first.data());
    EXPECT_EQ(nn_bind_output(run.ctx, "input", second.data(), 2304), 0u) << "inputs are not outputs";
    EXPECT_EQ(log.last(), "nn: no such graph binding 'input'");
    // Names match whole: a prefix of a bound name finds nothing.
    EXPECT_EQ(nn_bind_input(run.ctx, "inpu", second.data(), 2304), 0u);
}

TEST(NnContext, ticks_advance_by_their_budget) {
    NnTestRun run(state_plan());
    ASSERT_NE(run.create(), nullptr);
    std::vector<f32> a(576), b(8), c(4), d(8);
    nn_bind_input(run.ctx, "input", a.data(), 2304);
    nn_bind_input(run.ctx, "state", b.data(), 32);
    nn_bind_output(run.ctx, "output", c.data(), 16);
    nn_bind_output(run.ctx, "stateN", d.data(), 32);
    EXPECT_EQ(nn_run_remaining(run.ctx), 0u) << "not running yet";
    ASSERT_EQ(nn_run_begin(run.ctx), 1u);
    EXPECT_EQ(nn_run_remaining(run.ctx), 5u);
    // Five ops at a budget of two leave 3, then 1, then none. The tick that runs the last op
    // returns 1 itself, so no extra tick is needed to learn that the run has finished.
    EXPECT_EQ(nn_run_tick(run.ctx, 2), 0u);
    EXPECT_EQ(nn_run_remaining(run.ctx), 3u);
    EXPECT_EQ(nn_run_tick(run.ctx, 2), 0u);
    EXPECT_EQ(nn_run_tick(run.ctx, 2), 1u) << "one op left, the budget allows two";
    // A finished run does not start over by itself: further ticks return 2 until nn_run_begin is
    // called again.
    EXPECT_EQ(nn_run_tick(run.ctx, 2), 2u);
    EXPECT_EQ(nn_run_remaining(run.ctx), 0u);
    // A new run starts again at the first op and needs no new binding, since the buffers stay
    // bound after a run ends.
    ASSERT_EQ(nn_run_begin(run.ctx), 1u);
    EXPECT_EQ(nn_run_tick(run.ctx, 1000), 1u) << "a budget past the ops left runs them all";
    EXPECT_EQ(nn_run_tick(nullptr, 1), 2u);
    EXPECT_EQ(nn_run_tick_spmd(nullptr, 1), 2u);
}

TEST(NnContext, queries) {
    NnTestRun run(state_plan());
    ASSERT_NE(run.create(), nullptr);
    EXPECT_EQ(nn_op_count(run.ctx), 5u);
    EXPECT_EQ(nn_op_count(nullptr), 0u);
    EXPECT_EQ(nn_context_arena_bytes(run.ctx), run.plan()->arena_bytes);
    // The last argument picks the list to search: 1 for inputs, 0 for outputs. An output's name
    // looked up among the inputs gives 0 bytes.
    EXPECT_EQ(nn_binding_bytes(run.ctx, "input", 1), 2304u);
    EXPECT_EQ(nn_binding_bytes(run.ctx, "stateN", 0), 32u);
    EXPECT_EQ(nn_binding_bytes(run.ctx, "stateN", 1), 0u);
    EXPECT_EQ(nn_input_dtype(run.ctx, "state"), (u32)NN_DTYPE_F32);
    // 0 is also the value of the f32 dtype, so the result alone does not tell a caller that the
    // name was missing.
    EXPECT_EQ(nn_input_dtype(run.ctx, nullptr), 0u);
    EXPECT_EQ(nn_op_kind_at(run.ctx, 4), (u32)NN_OP_NONE);
    // Valid ids end at op_count - 1. The 0 returned past the end is also the kind of a none op, so
    // callers must compare with nn_op_count first.
    EXPECT_EQ(nn_op_kind_at(run.ctx, 5), 0u) << "an id equal to op_count";
    EXPECT_EQ(nn_op_kind_at(nullptr, 0), 0u);
    // Set to 99 before each refused call, to prove that the count is written as 0 and not merely
    // left alone.
    u32 count = 99;
    EXPECT_EQ(nn_tensor_f32(run.ctx, 4, &count), nullptr) << "an I32 tensor";
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(nn_tensor_f32(run.ctx, 5, &count), nullptr) << "no such tensor";
    EXPECT_EQ(count, 0u);
    f32* t1 = nn_tensor_f32(run.ctx, 1, &count);
    EXPECT_EQ(count, 8u);
    // Tensor 1 is the state input, not bound yet, so its storage is still its place in the arena.
    // Once a buffer is bound below, the same query returns the buffer, so a pointer fetched before
    // binding goes stale. The count may be null.
    EXPECT_EQ((u8*)t1, run.ctx->arena + run.ctx->tensors[1].arena_offset);
    std::vector<f32> state(8);
    nn_bind_input(run.ctx, "state", state.data(), 32);
    EXPECT_EQ(nn_tensor_f32(run.ctx, 1, nullptr), state.data()) << "a bound root's storage is the buffer";
}

TEST(NnContext, op_kind_names) {
    const struct {
        u32 kind;
        const char* name;
    } cases[] = {{0, "none"},      {1, "conv1d"},        {3, "im2col1d"},
                 {9, "lstm_cell"}, {31, "transpose"},    {34, "conv2d_dw_nhwc"},
                 {40, "matmul"},   {44, "copy_strided"}, {45, "expand"},
                 {46, "?"},        {0xFFFFFFFF, "?"}};
    for (const auto& c : cases) EXPECT_STREQ(nn_op_kind_name(c.kind), c.name) << c.kind;
}

TEST(NnContext, destroy_returns_every_block) {
    NnTestRun run(base_plan());
    ASSERT_NE(run.create(), nullptr);
    EXPECT_GT(run.alloc.live, 0);
    EXPECT_EQ(run.ctx->queue_ready, 0u);
    // The context never ran on several lanes, so no queue was built, and destroy must not try to
    // free one. Passing null is allowed and does nothing.
    nn_context_destroy(run.ctx);
    run.ctx = nullptr;
    EXPECT_EQ(run.alloc.live, 0) << "a context that never ran multi-lane frees no queue, and everything else";
    nn_context_destroy(nullptr);
}

// Misuse by the caller stops the process, unlike a bad plan, which is logged and refused. Each
// death runs in a child process, so the context stays usable for the checks that follow.
TEST(NnContextDeathTest, broken_invariants_stop_the_process) {
    NnTestRun run(state_plan());
    ASSERT_NE(run.create(), nullptr);
    EXPECT_DEATH(nn_context_create(nullptr), "nn_context_create: plan and alloc are both required");
    NnContextDesc desc = {run.bytes.data(), run.bytes.size() * 8, nullptr};
    EXPECT_DEATH(nn_context_create(&desc), "nn_context_create: plan and alloc are both required");
    // One buffer serves all four bindings, since 4096 bytes cover the largest, 2304, and the none
    // ops neither read nor write it.
    std::vector<u8> buffers(4096);
    nn_bind_input(run.ctx, "input", buffers.data(), 2304);
    nn_bind_input(run.ctx, "state", buffers.data(), 32);
    nn_bind_output(run.ctx, "output", buffers.data(), 16);
    nn_bind_output(run.ctx, "stateN", buffers.data(), 32);
    // The run has to be under way with ops left, so that the budget of 0 is the only thing wrong.
    // A loop that ticks until the result is nonzero would never end with such a budget.
    ASSERT_EQ(nn_run_begin(run.ctx), 1u);
    EXPECT_DEATH(nn_run_tick(run.ctx, 0), "nn_run_tick: max_ops of 0 never advances");
}

}  // namespace
