// Tests of the multi-lane run: how ops split into parts, the queue sized for every window, runs on
// one and four lanes equal to the bit to single-lane runs, and windows cut at the queue's 16-bit
// task handles.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "lib/lane_barrier.h"
#include "lib/lane_test_util.h"
#include "lib/nn/nn.h"
#include "lib/nn/nn_test_plan.h"
#include "lib/rng.h"
#include "lib/thread_context.h"

namespace {

// Builds a bare op for nn_op_parts. The 0xFF fill puts all-one bits in each slot that is not set
// afterwards, so a case names only its kind, attributes and first output. The loop then writes all
// 11 attributes, with zero past the end of the list, so no fill bits are left in them.
NnOp sched_op(u32 kind, std::vector<u32> attr, u32 out = NN_NONE) {
    NnOp o;
    memset(&o, 0xFF, sizeof o);
    o.kind = kind;
    o.out[0] = out;
    for (u32 i = 0; i < 11; i++) o.attr[i] = i < attr.size() ? attr[i] : 0;
    return o;
}

// The split starts at 262144 units of work: 64 * 64 * 64 splits, 64 * 64 * 63 = 258048 does not.
// Above that, parts are twice the lanes, at most 64, and a matmul is capped further by its shape:
// 64 rows / 32 gives 2, one row of 384 columns / 256 gives 1. The 65536 * 65536 * 64 case is 2^38,
// whose low 32 bits are zero, so work summed in 32 bits would look too small to split. Tensor 2 is
// huge so that size cannot be what keeps copy, im2col1d and none whole.
TEST(NnSchedule, parts_by_kind_work_and_lanes) {
    NnTensorDesc tensors[3] = {};
    tensors[0].bytes = 262144;
    tensors[1].bytes = 262140;
    tensors[2].bytes = 0xFFFFFFFF;
    const struct {
        const char* what;
        NnOp op;
        u32 lanes;
        u32 parts;
    } cases[] = {
        {"one-row matmul capped by N / 256", sched_op(NN_OP_MATMUL, {1, 1, 1500, 384}), 4, 1},
        {"matmul capped by M / 32", sched_op(NN_OP_MATMUL, {1, 64, 1500, 384}), 4, 2},
        {"large matmul at twice the lanes", sched_op(NN_OP_MATMUL, {1, 1500, 384, 1536}), 4, 8},
        {"one-row matmul of many columns", sched_op(NN_OP_MATMUL, {1, 1, 384, 51865}), 40, 64},
        {"matmul below the split work", sched_op(NN_OP_MATMUL, {1, 64, 64, 63}), 4, 1},
        {"matmul whose work passes 32 bits", sched_op(NN_OP_MATMUL, {65536, 65536, 1, 64}), 4, 8},
        {"add of 262144 bytes, four lanes", sched_op(NN_OP_ADD, {}, 0), 4, 8},
        {"add of 262144 bytes, forty lanes", sched_op(NN_OP_ADD, {}, 0), 40, 64},
        {"add of 262140 bytes", sched_op(NN_OP_ADD, {}, 1), 4, 1},
        {"add without an output", sched_op(NN_OP_ADD, {}), 4, 1},
        {"conv1d by its work", sched_op(NN_OP_CONV1D, {0, 0, 64, 64, 64}), 3, 6},
        {"conv1d below the split work", sched_op(NN_OP_CONV1D, {0, 0, 64, 64, 63}), 3, 1},
        {"copy is never split", sched_op(NN_OP_COPY, {}, 2), 8, 1},
        {"im2col1d is never split", sched_op(NN_OP_IM2COL1D, {}, 2), 8, 1},
        {"none is never split", sched_op(NN_OP_NONE, {}, 2), 8, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(nn_op_parts(&c.op, tensors, c.lanes), c.parts) << c.what;
}

// Runs the context's plan on `lanes` lanes with the given budget; every lane must see the same
// tick results, which are returned (lane 0's).
std::vector<u32> run_on_lanes(NnContext* ctx, u32 lanes, u32 max_ops) {
    std::vector<u32> results;
    std::atomic<u32> mismatches{0};
    // Sized before the lanes start, so each lane appends only to its own vector and no lock is
    // needed.
    std::vector<std::vector<u32>> per_lane(lanes);
    lane_test::run_lanes(lanes, [&](u32) {
        ThreadContext* tc = tctx_current();
        // One lane starts the run for all of them. The barrier after it keeps the other lanes from
        // ticking before the run has begun.
        if (tc->lane == 0) nn_run_begin(ctx);
        LANE_SYNC();
        std::vector<u32>& mine = per_lane[tc->lane];
        for (;;) {
            u32 r = nn_run_tick_spmd(ctx, max_ops);
            mine.push_back(r);
            // 0 means ops are left. The lanes tick together, so they must leave this loop after
            // the same tick, which the comparison below checks.
            if (r != 0) break;
        }
    });
    for (u32 l = 1; l < lanes; l++) mismatches += per_lane[l] != per_lane[0];
    EXPECT_EQ(mismatches.load(), 0u) << "every lane returns the same results";
    return per_lane[0];
}

// im2col1d, then a conv1d split in channel blocks, a blocked matmul split in rows and a one-row
// matmul split in columns, each reading the one before.
struct ChainPlan {
    NnTestPlan plan;
    std::vector<f32> input, output;
    ChainPlan() {
        // l_out is l - taps + 1 = 130 - 3 + 1 = 128, the positions of a 3-tap window moved by one.
        // The 80 output channels are five whole blocks of 16, so the conv weight needs no padding.
        const u32 nc = 16, l = 130, taps = 3, l_out = 128, c_out = 80, n = 2048;
        u32 x = plan.tensor_f32(nc * l);
        u32 cols = plan.tensor_f32(nc * taps * l_out);
        u32 conv = plan.tensor_f32(c_out * l_out);
        u32 mm = plan.tensor_f32(c_out * 96);
        u32 out = plan.tensor_f32(n);
        Pcg32 g;
        // The fixed seed makes each ChainPlan hold the same weights and input, which lets results
        // from separate instances be compared. The draws share one generator, so reordering the
        // calls to values changes the data.
        pcg32_seed(&g, 77, 1);
        auto values = [&](u32 count) {
            std::vector<f32> v(count);
            for (f32& f : v) f = (f32)pcg32_range_u32(&g, 0, 2001) / 1000.0f - 1.0f;
            return v;
        };
        u32 cw = plan.weight_f32(values(nc * taps * 80));
        u32 b = plan.weight_f32(values(l_out * 96));
        u32 w = plan.weight_f32(values(192 * n));
        u32 bias = plan.weight_f32(values(n));
        plan.op(NN_OP_IM2COL1D, {x}, {cols}, {}, {taps, 1, 1, nc, l, l_out});
        plan.op(NN_OP_CONV1D, {cols}, {conv}, {cw}, {0, 0, nc * taps, c_out, l_out, 1});
        plan.op(NN_OP_MATMUL, {conv}, {mm}, {b}, {1, c_out, l_out, 96, 2, 1, 0, 0, 1, 0xBF800000u, 0x3F800000u});
        // Reads just the first 192 of the 80 * 96 floats the matmul before it wrote. Its work is
        // 192 * 2048 = 393216, past the split threshold, and 2048 / 256 allows 8 column parts.
        plan.op(NN_OP_MATMUL, {mm}, {out}, {w, bias}, {1, 1, 192, n, 2});
        plan.inputs = {{"x", x}};
        plan.outputs = {{"y", out}};
        input = values(nc * l);
        output.assign(n, 0.0f);
    }
};

// The reference result: one op per tick through nn_run_tick, with no lanes and no queue involved.
std::vector<f32> chain_single_lane() {
    ChainPlan c;
    NnTestRun run(c.plan);
    EXPECT_NE(run.create(), nullptr);
    nn_bind_input(run.ctx, "x", c.input.data(), (u32)c.input.size() * 4);
    nn_bind_output(run.ctx, "y", c.output.data(), (u32)c.output.size() * 4);
    nn_run_begin(run.ctx);
    while (nn_run_tick(run.ctx, 1) == 0) {
    }
    return c.output;
}

TEST(NnSchedule, multi_lane_runs_equal_single_lane_to_the_bit) {
    std::vector<f32> want = chain_single_lane();
    for (u32 lanes : {1u, 4u})
        for (u32 budget : {1u, 3u, 64u}) {
            // A fresh plan and a zeroed output for each combination, so a match cannot come from
            // an earlier combination's buffer.
            ChainPlan c;
            NnTestRun run(c.plan);
            ASSERT_NE(run.create(), nullptr);
            nn_bind_input(run.ctx, "x", c.input.data(), (u32)c.input.size() * 4);
            nn_bind_output(run.ctx, "y", c.output.data(), (u32)c.output.size() * 4);
            std::vector<u32> results = run_on_lanes(run.ctx, lanes, budget);
            ASSERT_FALSE(results.empty());
            EXPECT_EQ(results.back(), 1u);
            // The four ops take 4 / budget ticks, rounded up: 4 at budget 1, 2 at budget 3 and 1
            // at budget 64.
            EXPECT_EQ(results.size(), (4u + budget - 1) / budget) << lanes << " lanes, budget " << budget;
            // Bytes are compared rather than floats, since == would accept 0.0 against -0.0.
            EXPECT_EQ(memcmp(want.data(), c.output.data(), want.size() * 4), 0) << lanes << " lanes, budget " << budget;
            EXPECT_EQ(run.ctx->queue_ready, lanes > 1 ? 1u : 0u) << "one lane runs without the queue";
            // A second run on the same context reuses the queue.
            std::vector<u32> again = run_on_lanes(run.ctx, lanes, budget);
            EXPECT_EQ(again, results);
            EXPECT_EQ(memcmp(want.data(), c.output.data(), want.size() * 4), 0);
        }
}

TEST(NnSchedule, queue_holds_the_parts_and_edges_of_every_window) {
    // Parts at four lanes: 1 (none), 8 (256 rows of work 262144) and 2 (64 rows of work 262144).
    NnTestPlan p;
    // The plan declares no bindings, so the run can begin with nothing bound and the operands stay
    // in the arena. Only the split counts and the queue's sizes matter here.
    u32 a = p.tensor_f32(256 * 32), b = p.tensor_f32(32 * 32), y = p.tensor_f32(256 * 32);
    u32 a2 = p.tensor_f32(64 * 64), b2 = p.tensor_f32(64 * 64), y2 = p.tensor_f32(64 * 64);
    p.op(NN_OP_NONE, {}, {}, {}, {});
    p.op(NN_OP_MATMUL, {a, b}, {y}, {}, {1, 256, 32, 32});
    p.op(NN_OP_MATMUL, {a2, b2}, {y2}, {}, {1, 64, 64, 64});
    NnTestRun run(p);
    ASSERT_NE(run.create(), nullptr);
    EXPECT_EQ(nn_op_parts(&run.ctx->ops[1], run.ctx->tensors, 4), 8u);
    EXPECT_EQ(nn_op_parts(&run.ctx->ops[2], run.ctx->tensors, 4), 2u);
    std::vector<u32> results = run_on_lanes(run.ctx, 4, 64);
    EXPECT_EQ(results, std::vector<u32>{1u});
    // One task for each part: 1 + 8 + 2.
    EXPECT_EQ(run.ctx->task_capacity, 11u);
    // Each part of an op gets an edge to each part of the next: 1 * 8 from the none op to the
    // first matmul, then 8 * 2 between the matmuls.
    EXPECT_EQ(run.ctx->edge_capacity, 8u + 16u);
    nn_context_destroy(run.ctx);
    run.ctx = nullptr;
    EXPECT_EQ(run.alloc.live, 0) << "the queue and the task records are returned too";
}

TEST(NnSchedule, window_past_sixteen_bit_handles_stops_early) {
    // 1050 ops of 64 parts each at 32 lanes: 67,200 tasks, more than a window's 65,535.
    NnTestPlan p;
    u32 a = p.tensor_f32(2048 * 128), b = p.tensor_f32(128), y = p.tensor_f32(2048);
    // Work is 2048 * 128 = 262144, just enough to split, and both 2048 / 32 and twice 32 lanes
    // give 64 parts. The ops all compute the same y, so the expected output does not depend on how
    // many have run.
    for (u32 i = 0; i < 1050; i++) p.op(NN_OP_MATMUL, {a, b}, {y}, {}, {1, 2048, 128, 1});
    p.inputs = {{"a", a}, {"b", b}};
    p.outputs = {{"y", y}};
    std::vector<f32> in_a(2048 * 128), in_b(128), out(2048);
    for (u32 i = 0; i < in_a.size(); i++) in_a[i] = (f32)(i % 13) - 6.0f;
    for (u32 i = 0; i < in_b.size(); i++) in_b[i] = (f32)(i % 5) * 0.5f;
    NnTestRun run(p);
    ASSERT_NE(run.create(), nullptr);
    nn_bind_input(run.ctx, "a", in_a.data(), (u32)in_a.size() * 4);
    nn_bind_input(run.ctx, "b", in_b.data(), (u32)in_b.size() * 4);
    nn_bind_output(run.ctx, "y", out.data(), (u32)out.size() * 4);
    EXPECT_EQ(nn_op_parts(&run.ctx->ops[0], run.ctx->tensors, 32), 64u);
    // The budget of 5000 exceeds the 1050 ops, so only the handle limit can end the first window.
    // 1023 * 64 = 65472 tasks fit, one more op would make 65536, and the last 27 ops go to the
    // second tick.
    std::vector<u32> results = run_on_lanes(run.ctx, 32, 5000);
    EXPECT_EQ(results, (std::vector<u32>{0u, 1u})) << "1023 ops of 64 parts fill the first window";
    EXPECT_EQ(run.ctx->task_capacity, 65535u);
    for (u32 i = 0; i < 2048; i++) {
        f32 want = 0.0f;
        for (u32 k = 0; k < 128; k++) want += in_a[i * 128 + k] * in_b[k];
        ASSERT_EQ(out[i], want) << i;  // small integers and halves: every sum is exact
    }
}

}  // namespace

namespace {

TEST(NnScheduleDeathTest, more_lanes_than_the_first_multi_lane_tick_stop_the_process) {
    // The threadsafe style runs the death test in a newly executed process instead of a bare fork,
    // which matters because the statement starts lanes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NnTestPlan p;
    u32 a = p.tensor_f32(2048 * 128), b = p.tensor_f32(128), y = p.tensor_f32(2048);
    p.op(NN_OP_MATMUL, {a, b}, {y}, {}, {1, 2048, 128, 1});
    NnTestRun run(p);
    ASSERT_NE(run.create(), nullptr);
    // This first multi-lane tick fixes the queue's size: two lanes split the op into 4 parts.
    // Eight lanes would need 16, and the queue does not grow, so the run below must stop.
    run_on_lanes(run.ctx, 2, 1);
    EXPECT_EQ(run.ctx->task_capacity, 4u);
    EXPECT_DEATH(run_on_lanes(run.ctx, 8, 1), "nn_run_tick_spmd: op 0 needs 16 tasks past the 4 sized");
}

}  // namespace
