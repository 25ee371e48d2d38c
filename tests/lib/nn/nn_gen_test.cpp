// Tests of the generation context over a synthetic decoder step: a key cache that grows by concat
// (past rows in, past + 1 rows out, the buffers alternated by the caller), attention of the new
// row over the cache, and a wide one-row matrix product; specialization by three symbols, its
// refusals, bindings at the specialized sizes, ticks with budgets and lane-group steps equal to
// single-lane steps to the bit.
#include "lib/nn/nn_gen.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "lib/lane_barrier.h"
#include "lib/lane_test_util.h"
#include "lib/nn/nn_test_plan.h"
#include "support/test_log_capture.h"

namespace {

const u32 GEN_D = 4, GEN_T_MAX = 8, GEN_BATCH = 1024, GEN_N = 1024;

// Ops: 0 concat(past, x) -> present; 1 attention(x, present, present) -> y; 2 the wide matmul of
// a [1024][1][4] batch of rows of y repeated (sym 1 counts the live batches) -> z.
NnTestPlan gen_plan() {
    NnTestPlan p;
    p.gen_t_max = GEN_T_MAX;
    u32 x = p.tensor_f32(GEN_D);
    u32 past = p.tensor_f32(GEN_T_MAX * GEN_D), present = p.tensor_f32(GEN_T_MAX * GEN_D);
    u32 y = p.tensor_f32(GEN_D);
    u32 rows = p.tensor_f32(GEN_BATCH * GEN_D), z = p.tensor_f32(GEN_BATCH * GEN_N);
    std::vector<f32> w(GEN_D * GEN_N);
    for (u32 i = 0; i < w.size(); i++) w[i] = (f32)((i * 7) % 13) / 13.0f - 0.5f;
    u32 wi = p.weight_f32(w);
    p.op(NN_OP_CONCAT, {past, x}, {present}, {}, {0, GEN_D});
    p.op(NN_OP_ATTENTION, {x, present, present}, {y}, {}, {1, 1, GEN_D, 1, GEN_D});
    p.op(NN_OP_MATMUL, {rows}, {z}, {wi}, {GEN_BATCH, 1, GEN_D, GEN_N, 2, 1, 0});
    p.inputs = {{"x", x}, {"past", past}, {"rows", rows}};
    p.outputs = {{"present", present}, {"y", y}, {"z", z}};
    p.gen(0, past, 4, GEN_D * 4, 0);             // past bytes = 16 past
    p.gen(0, past, 0, 1, 0);                     // past dims[0] = past
    p.gen(0, present, 4, GEN_D * 4, GEN_D * 4);  // present bytes = 16 (past + 1)
    p.gen(1, 0, 0, GEN_D, 0);                    // concat's first part: past rows
    p.gen(1, 1, 3, 1, 1);                        // attention's key count: past + 1
    p.gen(1, 2, 0, 1, 0, 1);                     // live batches: sym 1
    p.gen(0, z, 4, GEN_N * 4, 0, 1);             // z bytes follow the live batches
    p.gen(0, rows, 4, GEN_D * 4, 0, 1);
    p.gen(1, 1, 9, 0, 5, 2);  // an attr word the kernel never reads, from sym 2
    return p;
}

struct GenRun {
    std::vector<u64> bytes;
    NnTestAlloc alloc;
    NnGenContext* gen = nullptr;
    explicit GenRun(const NnTestPlan& p, u32 t_max = 0) : bytes(p.build()) {
        NnGenDesc d = {(const NnGraphBlobAsset*)bytes.data(), bytes.size() * 8, &alloc.counted, t_max, nullptr, 0};
        gen = nn_gen_context_create(&d);
    }
    ~GenRun() { nn_gen_context_destroy(gen); }
};

// The caller's side of generation: caches alternated between two buffers, x and rows per step.
struct GenCaller {
    std::vector<f32> cache[2], x, rows, y, z;
    u32 live = GEN_BATCH;
    GenCaller() {
        cache[0].assign(GEN_T_MAX * GEN_D, 0.0f);
        cache[1].assign(GEN_T_MAX * GEN_D, 0.0f);
        x.assign(GEN_D, 0.0f);
        y.assign(GEN_D, 0.0f);
        rows.assign(GEN_BATCH * GEN_D, 0.0f);
        z.assign(GEN_BATCH * GEN_N, 0.0f);
    }
    void bind(NnGenContext* gen, u32 past) {
        for (u32 d = 0; d < GEN_D; d++) x[d] = sinf((f32)(past * GEN_D + d));
        for (u32 r = 0; r < live; r++)
            for (u32 d = 0; d < GEN_D; d++) rows[r * GEN_D + d] = x[d] * (f32)(r % 5);
        ASSERT_EQ(nn_gen_bind_input(gen, "x", x.data(), GEN_D * 4), 1u);
        ASSERT_EQ(nn_gen_bind_input(gen, "past", cache[past & 1].data(), past * GEN_D * 4), 1u);
        ASSERT_EQ(nn_gen_bind_output(gen, "present", cache[(past + 1) & 1].data(), (past + 1) * GEN_D * 4), 1u);
        ASSERT_EQ(nn_gen_bind_input(gen, "rows", rows.data(), live * GEN_D * 4), 1u);
        ASSERT_EQ(nn_gen_bind_output(gen, "y", y.data(), GEN_D * 4), 1u);
        ASSERT_EQ(nn_gen_bind_output(gen, "z", z.data(), live * GEN_N * 4), 1u);
    }
};

NnGenSymbols gen_syms(u32 past, u32 live, u32 third = 0) {
    NnGenSymbols s = {{past, live, third}};
    return s;
}

u32 gen_specialize(NnGenContext* gen, u32 past, u32 live, u32 third = 0) {
    NnGenSymbols s = gen_syms(past, live, third);
    return nn_gen_specialize(gen, &s);
}

TEST(NnGen, decoder_steps_grow_the_cache_by_concat) {
    GenRun run(gen_plan());
    ASSERT_NE(run.gen, nullptr);
    EXPECT_EQ(nn_gen_t_max(run.gen), GEN_T_MAX);
    GenCaller c;
    std::vector<std::vector<f32>> keys;
    for (u32 past = 0; past < GEN_T_MAX; past++) {
        ASSERT_EQ(gen_specialize(run.gen, past, GEN_BATCH, 3), 1u) << past;
        // The rules rewrote the records and ops the kernels see.
        EXPECT_EQ(nn_gen_tensors(run.gen)[1].bytes, past * GEN_D * 4);
        EXPECT_EQ(nn_gen_tensors(run.gen)[1].dims[0], past);
        EXPECT_EQ(nn_gen_ops(run.gen)[0].attr[0], past * GEN_D);
        EXPECT_EQ(nn_gen_ops(run.gen)[1].attr[3], past + 1);
        EXPECT_EQ(nn_gen_ops(run.gen)[1].attr[9], 5u);
        EXPECT_EQ(nn_gen_symbol(run.gen, 2), 3u);
        EXPECT_EQ(nn_gen_binding_bytes(run.gen, "present", 0), (past + 1) * GEN_D * 4);
        c.bind(run.gen, past);
        ASSERT_EQ(nn_gen_step_begin(run.gen), 1u);
        EXPECT_EQ(nn_gen_ops_left(run.gen), 3u);
        // Budgets: one op, then a budget past the end finishes the step.
        EXPECT_EQ(nn_gen_step_tick(run.gen, 1), 0u);
        EXPECT_EQ(nn_gen_step_tick(run.gen, 100), 1u);
        EXPECT_EQ(nn_gen_step_tick(run.gen, 1), 2u);
        keys.push_back(c.x);
        const std::vector<f32>& present = c.cache[(past + 1) & 1];
        for (u32 r = 0; r <= past; r++)
            for (u32 d = 0; d < GEN_D; d++) ASSERT_EQ(present[r * GEN_D + d], keys[r][d]) << past << " " << r;
        // y = softmax over the cache's rows of x . row, times the rows.
        std::vector<f64> s(past + 1), want(GEN_D, 0.0);
        f64 m = -1e300, sum = 0;
        for (u32 r = 0; r <= past; r++) {
            s[r] = 0;
            for (u32 d = 0; d < GEN_D; d++) s[r] += (f64)c.x[d] * keys[r][d];
            m = fmax(m, s[r]);
        }
        for (u32 r = 0; r <= past; r++) sum += exp(s[r] - m);
        for (u32 r = 0; r <= past; r++)
            for (u32 d = 0; d < GEN_D; d++) want[d] += exp(s[r] - m) / sum * keys[r][d];
        for (u32 d = 0; d < GEN_D; d++) EXPECT_NEAR(c.y[d], want[d], 1e-5) << past;
    }
}

TEST(NnGen, specialization_refusals) {
    GenRun run(gen_plan());
    ASSERT_NE(run.gen, nullptr);
    struct Case {
        const char* what;
        NnGenSymbols syms;
        const char* message;
    } cases[] = {
        {"past at t_max", gen_syms(GEN_T_MAX, 1), "nn_gen: past 8 is not under t_max 8"},
        {"batches past the T_max size", gen_syms(2, GEN_BATCH + 1),
         "nn_gen: tensor 4 specialized to 16400 B, over its T_max 16384 B"},
        {"huge symbol, 64-bit product", gen_syms(2, 0xFFFFFFFFu),
         "nn_gen: field 6 resolves to 17592186040320, past 32 bits"},
    };
    ASSERT_EQ(gen_specialize(run.gen, 1, 4), 1u);
    for (const Case& c : cases) {
        TestLogCapture log;
        EXPECT_EQ(nn_gen_specialize(run.gen, &c.syms), 0u) << c.what;
        EXPECT_NE(log.last().find(c.message), std::string::npos) << c.what << ": " << log.last();
        // A refused specialization leaves binding and stepping refused, whatever came before.
        std::vector<f32> x(GEN_D);
        EXPECT_EQ(nn_gen_bind_input(run.gen, "x", x.data(), GEN_D * 4), 0u);
        EXPECT_EQ(log.last(), "nn_gen: bind 'x' before specialize");
        EXPECT_EQ(nn_gen_step_begin(run.gen), 0u);
        EXPECT_EQ(log.last(), "nn_gen: step before specialize");
    }
    // An op whose specialized words pass its tensors: attention over more keys than the cache.
    NnTestPlan p = gen_plan();
    p.gen_fields[4].extent.add = 2;  // attention keys past + 2
    {
        GenRun bad(p);
        ASSERT_NE(bad.gen, nullptr);
        TestLogCapture log;
        EXPECT_EQ(gen_specialize(bad.gen, GEN_T_MAX - 1, 1), 0u);
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_NE(log.lines[0].message.find("(attention) input 1 is tensor 2 of 128 bytes, the attributes need 144"),
                  std::string::npos)
            << log.lines[0].message;
        EXPECT_EQ(log.last(), "nn_gen: op 1 does not fit its tensors at past 7");
    }
    // Negative values, and two specializations give the records of the second alone.
    NnTestPlan q = gen_plan();
    q.gen(1, 1, 10, -1, 0, 1);
    GenRun neg(q);
    ASSERT_NE(neg.gen, nullptr);
    TestLogCapture log2;
    EXPECT_EQ(gen_specialize(neg.gen, 1, 3), 0u);
    EXPECT_NE(log2.last().find("nn_gen: field 9 resolves negative (-3)"), std::string::npos) << log2.last();
    EXPECT_EQ(gen_specialize(neg.gen, 1, 0), 1u) << "-1 times 0 is 0";
    GenRun twice(gen_plan()), once(gen_plan());
    gen_specialize(twice.gen, 6, 100);
    gen_specialize(twice.gen, 2, 50);
    gen_specialize(once.gen, 2, 50);
    EXPECT_EQ(memcmp(nn_gen_tensors(twice.gen), nn_gen_tensors(once.gen), 7 * sizeof(NnTensorDesc)), 0);
    EXPECT_EQ(memcmp(nn_gen_ops(twice.gen), nn_gen_ops(once.gen), 3 * sizeof(NnOp)), 0);
}

// A specialization ends the step in flight: a refused one leaves records half rewritten and
// unchecked, an accepted one records that the step's bindings no longer fit.
TEST(NnGen, specialization_ends_the_step_in_flight) {
    struct Case {
        const char* what;
        NnGenSymbols syms;
        u32 accepted;
    } cases[] = {
        {"refused before any rule", gen_syms(GEN_T_MAX, 4), 0},
        {"refused after the rules", gen_syms(1, GEN_BATCH + 1), 0},
        {"accepted with more batches than bound", gen_syms(1, GEN_BATCH), 1},
    };
    for (const Case& c : cases) {
        GenRun run(gen_plan());
        ASSERT_NE(run.gen, nullptr);
        GenCaller caller;
        caller.live = 4;
        ASSERT_EQ(gen_specialize(run.gen, 1, caller.live), 1u);
        caller.bind(run.gen, 1);
        ASSERT_EQ(nn_gen_step_begin(run.gen), 1u);
        ASSERT_EQ(nn_gen_step_tick(run.gen, 1), 0u);
        TestLogCapture log;
        EXPECT_EQ(nn_gen_specialize(run.gen, &c.syms), c.accepted) << c.what;
        EXPECT_EQ(nn_gen_ops_left(run.gen), 0u) << c.what;
        EXPECT_EQ(nn_gen_step_tick(run.gen, 100), 2u) << c.what;
        EXPECT_EQ(nn_gen_step_begin(run.gen), 0u) << c.what << ": the bindings are for 4 batches";
    }
}

// A view of a view whose parent slides along an arena root: each link fits its parent's T_max
// size, but the child keeps its full length and would end past the root (and the arena).
TEST(NnGen, nested_view_past_its_arena_root_is_refused) {
    NnTestPlan p;
    p.gen_t_max = 4;
    u32 x = p.tensor_f32(16);
    u32 root = p.tensor_f32(16);
    u32 mid = p.view(root, 0, 64), child = p.view(mid, 0, 64);
    p.op(NN_OP_COPY, {x}, {child}, {}, {});
    p.inputs = {{"x", x}};
    p.gen(0, mid, 5, 16, 0);    // mid starts 16 past bytes into the root
    p.gen(0, mid, 4, -16, 64);  // and shrinks by as much
    GenRun run(p);
    ASSERT_NE(run.gen, nullptr);
    ASSERT_EQ(gen_specialize(run.gen, 0, 0), 1u);
    TestLogCapture log;
    EXPECT_EQ(gen_specialize(run.gen, 3, 0), 0u);
    EXPECT_EQ(log.last(), "nn_gen: tensor 3 view ends at 112 past its root 1, 64 B at T_max");
    std::vector<f32> in(16, 1.0f);
    EXPECT_EQ(nn_gen_bind_input(run.gen, "x", in.data(), 64), 0u);
    EXPECT_EQ(nn_gen_step_begin(run.gen), 0u);
}

// Rules may rewrite any attribute word, so the specialized words pass the same kind rules as a
// plan's: a broadcast whose inner extent follows past reaches 0 at past 0 (a division by zero in
// the check and the kernel), and a permutation entry of 32 shifts a 1 out of the bit set.
TEST(NnGen, specialized_kind_rules_are_checked) {
    // Attribute word `field` is rewritten to mul * past + add: its plan value at past 1.
    struct Case {
        const char* what;
        u32 kind;
        std::vector<u32> attr;
        u32 field;
        i32 mul, add;
        const char* message;
    } cases[] = {
        {"broadcast inner 0", NN_OP_ADD, {0, 3, 4}, 2, 4, 0, "nn: op 0 broadcasts with a zero inner extent"},
        {"broadcast mode 32", NN_OP_MUL, {0, 1, 4}, 1, -31, 32, "nn: op 0 has broadcast mode 0 / 32"},
        {"permutation 32", NN_OP_TRANSPOSE, {0, 1, 2, 3, 1, 2, 2, 2}, 0, -32, 32, "permutation entry 0 is 32"},
    };
    for (const Case& c : cases) {
        NnTestPlan p;
        p.gen_t_max = 4;
        u32 a = p.tensor_f32(8), b = p.tensor_f32(8), y = p.tensor_f32(8);
        p.op(c.kind, {a, b}, {y}, {}, c.attr);
        p.inputs = {{"a", a}, {"b", b}};
        p.outputs = {{"y", y}};
        p.gen(1, 0, c.field, c.mul, c.add);
        GenRun run(p);
        ASSERT_NE(run.gen, nullptr) << c.what;
        EXPECT_EQ(gen_specialize(run.gen, 1, 0), 1u) << c.what;
        TestLogCapture log;
        EXPECT_EQ(gen_specialize(run.gen, 0, 0), 0u) << c.what;
        ASSERT_FALSE(log.lines.empty()) << c.what;
        EXPECT_NE(log.lines[0].message.find(c.message), std::string::npos) << c.what << ": " << log.lines[0].message;
    }
}

TEST(NnGen, creation_rules_and_stale_bindings) {
    NnTestPlan p = gen_plan();
    p.gen_t_max = 0;
    {
        TestLogCapture log;
        GenRun none(p);
        EXPECT_EQ(none.gen, nullptr);
        EXPECT_EQ(log.last(), "nn_gen: t_max must be non-zero (neither the desc nor the plan carries one)");
        EXPECT_EQ(none.alloc.live, 0);
    }
    GenRun given(p, 5);
    ASSERT_NE(given.gen, nullptr);
    EXPECT_EQ(nn_gen_t_max(given.gen), 5u);
    NnTestPlan bad = gen_plan();
    bad.gen(0, 99, 0, 1, 0);
    {
        TestLogCapture log;
        GenRun r(bad);
        EXPECT_EQ(r.gen, nullptr);
        EXPECT_EQ(log.last(), "nn_gen: field 9 is out of range for this plan");
        EXPECT_EQ(r.alloc.live, 0);
    }
    // A cache bound at one past stays bound, but a step at a larger past is refused until it is
    // bound again at its new size (its kernel would write past the old buffer).
    GenRun run(gen_plan());
    GenCaller c;
    ASSERT_EQ(gen_specialize(run.gen, 2, 8), 1u);
    c.live = 8;
    c.bind(run.gen, 2);
    ASSERT_EQ(nn_gen_step_begin(run.gen), 1u);
    EXPECT_EQ(nn_gen_step_tick(run.gen, 10), 1u);
    ASSERT_EQ(gen_specialize(run.gen, 3, 8), 1u);
    TestLogCapture log;
    EXPECT_EQ(nn_gen_step_begin(run.gen), 0u);
    EXPECT_EQ(log.last(), "nn_gen: binding 'past' holds 32 bytes, 48 at this resolution");
    c.bind(run.gen, 3);
    EXPECT_EQ(nn_gen_step_begin(run.gen), 1u);
}

// Runs one step of every past on `lanes` lanes (lane 0 specializes and binds); z and y per step.
std::vector<std::vector<f32>> gen_steps_on_lanes(u32 lanes, NnGenHook hook) {
    GenRun run(gen_plan());
    EXPECT_NE(run.gen, nullptr);
    nn_gen_set_hook(run.gen, hook);
    GenCaller c;
    std::vector<std::vector<f32>> out;
    for (u32 past = 0; past < 4; past++) {
        gen_specialize(run.gen, past, GEN_BATCH);
        c.bind(run.gen, past);
        EXPECT_EQ(nn_gen_step_begin(run.gen), 1u);
        std::atomic<u32> results{0};
        lane_test::run_lanes(lanes, [&](u32) { results += nn_gen_step_spmd(run.gen); });
        EXPECT_EQ(results.load(), lanes) << "every lane returns 1";
        EXPECT_EQ(nn_gen_step_spmd(run.gen), 2u) << "the step has finished";
        out.push_back(c.z);
        out.push_back(c.y);
    }
    return out;
}

// A step without wide ops runs whole on lane 0; the other lanes must still meet it at the end
// (they once checked `running` after lane 0 had cleared it, skipped the barrier and hung the group).
TEST(NnGen, lane_group_steps_without_wide_ops_keep_the_lanes_together) {
    NnTestPlan p;
    p.gen_t_max = GEN_T_MAX;
    u32 x = p.tensor_f32(GEN_D), past = p.tensor_f32(GEN_T_MAX * GEN_D), present = p.tensor_f32(GEN_T_MAX * GEN_D);
    p.op(NN_OP_CONCAT, {past, x}, {present}, {}, {0, GEN_D});
    p.inputs = {{"x", x}, {"past", past}};
    p.outputs = {{"present", present}};
    p.gen(0, past, 4, GEN_D * 4, 0);
    p.gen(0, present, 4, GEN_D * 4, GEN_D * 4);
    p.gen(1, 0, 0, GEN_D, 0);
    GenRun run(p);
    ASSERT_NE(run.gen, nullptr);
    std::vector<f32> xs(GEN_D, 1.0f), a(GEN_T_MAX * GEN_D), b(GEN_T_MAX * GEN_D);
    std::atomic<u32> ones{0};
    const u32 lanes = 3, steps = 300;
    lane_test::run_lanes(lanes, [&](u32) {
        for (u32 s = 0; s < steps; s++) {
            if (tctx_current()->lane == 0) {
                gen_specialize(run.gen, 1, 1);
                nn_gen_bind_input(run.gen, "x", xs.data(), GEN_D * 4);
                nn_gen_bind_input(run.gen, "past", a.data(), GEN_D * 4);
                nn_gen_bind_output(run.gen, "present", b.data(), 2 * GEN_D * 4);
                nn_gen_step_begin(run.gen);
            }
            LANE_SYNC();
            ones += nn_gen_step_spmd(run.gen) == 1;
        }
    });
    EXPECT_EQ(ones.load(), lanes * steps);
}

// A lane-group step taken after some ticks of the same step runs only the ops the ticks left:
// an op that adds into its own tensor must not add twice, and the wide op in the middle runs once
// whether the ticks reached it or not.
TEST(NnGen, lane_group_step_after_ticks_runs_each_op_once) {
    NnTestPlan p;
    p.gen_t_max = GEN_T_MAX;
    u32 x = p.tensor_f32(GEN_D), acc = p.tensor_f32(GEN_D);
    u32 rows = p.tensor_f32(GEN_BATCH * GEN_D), z = p.tensor_f32(GEN_BATCH * GEN_N);
    std::vector<f32> w(GEN_D * GEN_N, 0.25f);
    u32 wi = p.weight_f32(w);
    p.op(NN_OP_ADD, {acc, x}, {acc}, {}, {0, 0, 1});
    p.op(NN_OP_MATMUL, {rows}, {z}, {wi}, {GEN_BATCH, 1, GEN_D, GEN_N, 2, 1, 0});
    p.op(NN_OP_ADD, {acc, x}, {acc}, {}, {0, 0, 1});
    p.inputs = {{"x", x}, {"rows", rows}};
    p.outputs = {{"acc", acc}, {"z", z}};
    struct Case {
        u32 ticks, lanes;
    } cases[] = {{1, 1}, {1, 3}, {2, 1}, {2, 3}};
    for (const Case& c : cases) {
        GenRun run(p);
        ASSERT_NE(run.gen, nullptr);
        std::vector<f32> xs = {1, 2, 3, 4}, sums(GEN_D, 10.0f), in_rows(GEN_BATCH * GEN_D, 1.0f),
                         out_z(GEN_BATCH * GEN_N, -1.0f);
        ASSERT_EQ(gen_specialize(run.gen, 0, 0), 1u);
        ASSERT_EQ(nn_gen_bind_input(run.gen, "x", xs.data(), GEN_D * 4), 1u);
        ASSERT_EQ(nn_gen_bind_input(run.gen, "rows", in_rows.data(), (u32)in_rows.size() * 4), 1u);
        ASSERT_EQ(nn_gen_bind_output(run.gen, "acc", sums.data(), GEN_D * 4), 1u);
        ASSERT_EQ(nn_gen_bind_output(run.gen, "z", out_z.data(), (u32)out_z.size() * 4), 1u);
        ASSERT_EQ(nn_gen_step_begin(run.gen), 1u);
        for (u32 t = 0; t < c.ticks; t++) ASSERT_EQ(nn_gen_step_tick(run.gen, 1), 0u);
        std::atomic<u32> ones{0};
        lane_test::run_lanes(c.lanes, [&](u32) { ones += nn_gen_step_spmd(run.gen) == 1; });
        EXPECT_EQ(ones.load(), c.lanes);
        EXPECT_EQ(nn_gen_ops_left(run.gen), 0u);
        for (u32 d = 0; d < GEN_D; d++)
            EXPECT_EQ(sums[d], 10.0f + 2 * xs[d]) << c.ticks << " ticks, " << c.lanes << " lanes, at " << d;
        EXPECT_EQ(out_z[0], 1.0f) << c.ticks << " ticks, " << c.lanes << " lanes";
        EXPECT_EQ(out_z.back(), 1.0f) << c.ticks << " ticks, " << c.lanes << " lanes";
    }
}

TEST(NnGen, lane_group_steps_equal_single_lane_to_the_bit) {
    std::vector<std::vector<f32>> one = gen_steps_on_lanes(1, {}), four = gen_steps_on_lanes(4, {});
    ASSERT_EQ(one.size(), four.size());
    for (u32 i = 0; i < one.size(); i++)
        EXPECT_EQ(memcmp(one[i].data(), four[i].data(), one[i].size() * 4), 0) << "output " << i;
    // A hook that takes every wide op: its output is the hook's, every other op still runs.
    struct Seen {
        std::atomic<u32> calls{0};
    } seen;
    NnGenHook hook = {&seen, [](void* user, const NnOp* op, const void* in0, void* out0) {
                          ((Seen*)user)->calls++;
                          EXPECT_EQ(op->kind, (u32)NN_OP_MATMUL);
                          EXPECT_NE(in0, nullptr);
                          memset(out0, 0, (u64)op->attr[0] * op->attr[3] * 4);
                          return 1;
                      }};
    std::vector<std::vector<f32>> hooked = gen_steps_on_lanes(3, hook);
    EXPECT_EQ(seen.calls.load(), 4u) << "once per step, on lane 0";
    for (u32 i = 0; i < hooked.size(); i += 2)
        for (f32 v : hooked[i]) ASSERT_EQ(v, 0.0f);
    for (u32 i = 1; i < hooked.size(); i += 2) EXPECT_EQ(memcmp(hooked[i].data(), one[i].data(), GEN_D * 4), 0);
}

}  // namespace
