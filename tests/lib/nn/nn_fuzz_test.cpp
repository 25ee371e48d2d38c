// Drives the plan fuzz entry (nn_fuzz.cpp) with a fixed-seed mutation loop over plans that use
// every kernel, views, named bindings, f16 and transposed weights: byte flips, inserts and cuts,
// and words of the plan overwritten with edge values (which reach offsets, counts and extents).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/data/fuzz_mutate.h"
#include "lib/nn/nn_test_plan.h"
#include "os/os_log.h"

// Every path of nn_fuzz_one returns 0, so what an input achieved shows only in the counters below.
// They are never reset and add up over every call in the process, including those of the other
// test here.
int nn_fuzz_one(const uint8_t* data, size_t size);
extern u64 nn_fuzz_taken;
extern u64 nn_fuzz_ran;
extern u64 nn_fuzz_gen_ran;

namespace {

// build() yields whole 8-byte words, so a seed starts with a size that is a multiple of 8. The
// string promises no such alignment for its data; nn_fuzz_one copies the bytes into a 16-aligned
// block before reading them as a plan.
std::string fuzz_seed_bytes(const NnTestPlan& p) {
    std::vector<u64> bytes = p.build();
    return std::string((const char*)bytes.data(), bytes.size() * 8);
}

std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    {
        NnTestPlan p;  // im2col1d into conv1d into a blocked and a one-row matmul
        u32 x = p.tensor_f32(2 * 10), cols = p.tensor_f32(2 * 3 * 8), conv = p.tensor_f32(5 * 8);
        u32 mm = p.tensor_f32(5 * 6), row = p.tensor_f32(9);
        std::vector<f32> w(6 * 16, 0.5f), bias(16, 0.25f), b(8 * 6, -0.5f), b2(6 * 9, 2.0f);
        u32 cw = p.weight_f32(w), cb = p.weight_f32(bias), bw = p.weight_f32(b), rw = p.weight_f32(b2);
        p.op(NN_OP_IM2COL1D, {x}, {cols}, {}, {3, 1, 0, 2, 10, 8});
        // The 5 output rows round up to a block of 16, which is why the weight is 6 x 16 and the
        // bias 16 words, while the output stays 5 x 8.
        p.op(NN_OP_CONV1D, {cols}, {conv}, {cw, cb}, {0, 0, 6, 5, 8, 1, 0, 0, 1, 0, 0x40C00000});
        p.op(NN_OP_MATMUL, {conv}, {mm}, {bw}, {1, 5, 8, 6, 2, 1});
        // Reads one row of 6 from the 5 x 6 result before it, so the input tensor is larger than
        // what the op consumes.
        p.op(NN_OP_MATMUL, {mm}, {row}, {rw}, {1, 1, 6, 9, 2});
        p.inputs = {{"x", x}};
        p.outputs = {{"y", row}, {"mm", mm}};
        seeds.push_back(fuzz_seed_bytes(p));
    }
    {
        NnTestPlan p;  // views of views, f16 and transposed weights, batches
        u32 root = p.tensor_f32(64);
        // View offsets and sizes are bytes: 96 bytes are the 24 words of the 2 x 3 x 4 input
        // below, and 64 bytes the 16 words of the 1 x 16 one.
        u32 a = p.view(root, 16, 96), a2 = p.view(a, 8, 64);
        u32 y = p.tensor_f32(2 * 3 * 5), y2 = p.tensor_f32(7);
        std::vector<u16> halves(4 * 5 * 2, 0x3C00);
        u32 h = p.weight(halves.data(), (u32)halves.size() * 2, NN_DTYPE_F16);
        std::vector<u16> th(7 * 16, 0xBC00);
        u32 t = p.weight(th.data(), (u32)th.size() * 2, NN_DTYPE_F16);
        std::vector<f32> bias(7, 1.0f);
        u32 bw = p.weight_f32(bias);
        // The weight has a batch axis of its own: two 4 x 5 matrices, 40 halves in all.
        p.op(NN_OP_MATMUL, {a}, {y}, {h}, {2, 3, 4, 5, 2, 1, 1, 0});
        p.op(NN_OP_MATMUL, {a2}, {y2}, {t, bw}, {1, 1, 16, 7, 2, 0, 0, 1, 1, 0xBF800000, 0x3F800000});
        p.op(NN_OP_NONE, {}, {}, {}, {});
        p.inputs = {{"root", root}};
        p.outputs = {{"y", y}, {"y2", y2}};
        seeds.push_back(fuzz_seed_bytes(p));
    }
    {
        NnTestPlan p;  // every element-wise, row, pool and movement kind, and the recurrent cell
        // tensor() takes bytes and extents where tensor_f32() takes words: 4 * 2 * 4 * 4 is 128
        // bytes, or 32 words.
        u32 a = p.tensor(4 * 2 * 4 * 4, NN_DTYPE_F32, {2, 4, 4}), b = p.tensor_f32(8), c = p.tensor_f32(32);
        u32 d = p.tensor_f32(32), r = p.tensor_f32(8), pool = p.tensor_f32(8), pad = p.tensor_f32(8 * 8);
        u32 idx = p.tensor(4 * 3, NN_DTYPE_I32), rows = p.tensor_f32(6), big = p.tensor(4 * 24, NN_DTYPE_F32, {3, 8});
        u32 ex = p.tensor(4 * 8, NN_DTYPE_F32, {8}), st = p.tensor_f32(10), gt = p.tensor_f32(20);
        u32 tw = p.weight_f32(std::vector<f32>(20, 0.25f)), lw = p.weight_f32(std::vector<f32>(8 * 20, 0.1f));
        u32 lb = p.weight_f32(std::vector<f32>(20, 0.0f)), sc = p.weight_f32(std::vector<f32>(8, 1.0f));
        p.op(NN_OP_ADD, {a, b}, {c}, {}, {0, 2, 8, 0, 0, 0, 0, 0, 1, 0, 0x40C00000});
        // Each kind overwrites d from the same c. No output value is compared anywhere in the fuzz
        // entry, so only reaching the kernel matters.
        for (u32 kind : {NN_OP_SQRT, NN_OP_RELU, NN_OP_SIGMOID, NN_OP_NEG, NN_OP_ABS, NN_OP_EXP, NN_OP_LOG,
                         NN_OP_TANH, NN_OP_ERF, NN_OP_FLOOR, NN_OP_CEIL, NN_OP_RECIPROCAL, NN_OP_CLIP, NN_OP_GELU})
            p.op(kind, {c}, {d}, {}, {0x3F800000, 0x40000000, 1, 1});
        // d is an input and the output at once, which puts the in-place case among the seeds.
        p.op(NN_OP_POW, {c, d}, {d}, {}, {0, 0, 0});
        p.op(NN_OP_SOFTMAX, {d}, {c}, {}, {4, 8});
        p.op(NN_OP_LOGSOFTMAX, {d}, {c}, {}, {4, 8});
        p.op(NN_OP_LAYERNORM, {c}, {d}, {sc, sc}, {4, 8, 0x3727C5AC});
        p.op(NN_OP_REDUCE_MAX, {d}, {r}, {}, {4, 8});
        p.op(NN_OP_REDUCE_MEAN, {d}, {r}, {}, {8, 4});
        p.op(NN_OP_MAXPOOL2D, {a}, {pool}, {}, {3, 3, 2, 2, 1, 1, 2, 2});
        p.op(NN_OP_AVGPOOL2D, {a}, {pool}, {}, {2, 2, 2, 2, 0, 0, 2, 2});
        p.op(NN_OP_PAD1D, {b}, {pad}, {}, {2, 2, 1, 0, 2, 4});
        p.op(NN_OP_CONCAT, {b, r}, {c}, {}, {8, 8});
        p.op(NN_OP_COPY_STRIDED, {c}, {d}, {}, {4, 3, 8, 8, 1, 2});
        // Swaps the middle two axes of 1 x 2 x 4 x 4, giving 1 x 4 x 2 x 4; both sides hold 32
        // words.
        p.op(NN_OP_TRANSPOSE, {a}, {c}, {}, {0, 2, 1, 3, 1, 2, 4, 4});
        // Three indices pick rows of 2 words from a 10 x 2 table, filling the 6 words of rows.
        // Bound buffers start zeroed, so the run looks up row 0 each time.
        p.op(NN_OP_GATHER, {idx}, {rows}, {tw}, {3, 2, 10, 0, 0});
        // No attributes here: the shapes come from the tensors' own extents, {8} spread to {3, 8},
        // so both were declared with dims.
        p.op(NN_OP_EXPAND, {ex}, {big}, {}, {});
        // With 5 state and 3 input words, st holds 2 * 5, gt holds 4 * 5 and the weight (5 + 3) x
        // 20. st is read and written by the same op.
        p.op(NN_OP_LSTM_CELL, {b, st}, {st, gt}, {lw, lb}, {5, 3});
        p.op(NN_OP_COPY, {c}, {d}, {}, {});
        p.inputs = {{"a", a}, {"b", b}, {"idx", idx}, {"ex", ex}};
        p.outputs = {{"d", d}, {"rows", rows}, {"big", big}, {"st", st}, {"pad", pad}};
        seeds.push_back(fuzz_seed_bytes(p));
    }
    {
        NnTestPlan p;  // 2-D convolution and attention
        u32 img = p.tensor(4 * 3 * 5 * 5, NN_DTYPE_F32, {3, 5, 5}), cols = p.tensor_f32(3 * 9 * 25);
        u32 dw = p.tensor_f32(3 * 25), nhwc = p.tensor_f32(5 * 25);  // read channels last: 3 x 5 x 5 is H, W, NC
        u32 q = p.tensor_f32(2 * 3 * 4), k = p.tensor_f32(2 * 5 * 4), v = p.tensor_f32(2 * 5 * 6), o = p.tensor_f32(36);
        u32 w = p.weight_f32(std::vector<f32>(27, 0.5f)), bias = p.weight_f32({1, 2, 3});
        p.op(NN_OP_IM2COL2D, {img}, {cols}, {}, {3, 3, 1, 1, 1, 1, 5, 5});
        p.op(NN_OP_CONV2D_DW, {img}, {dw}, {w, bias}, {3, 3, 1, 1, 1, 1, 5, 5});
        p.op(NN_OP_CONV2D_DW_NHWC, {img}, {nhwc}, {w}, {2, 2, 1, 1, 1, 1, 5, 5, 1, 0, 0x40C00000});
        // Two batches of 3 queries against 5 keys of width 4, with values of width 6, give 2 * 3 *
        // 6 = 36 words in o. The next op repeats this with only the last attribute changed.
        p.op(NN_OP_ATTENTION, {q, k, v}, {o}, {}, {2, 3, 4, 5, 6, 0});
        p.op(NN_OP_ATTENTION, {q, k, v}, {o}, {}, {2, 3, 4, 5, 6, 1});
        p.inputs = {{"img", img}, {"q", q}, {"k", k}, {"v", v}};
        p.outputs = {{"o", o}, {"nhwc", nhwc}};
        seeds.push_back(fuzz_seed_bytes(p));
    }
    {
        NnTestPlan p;  // a generation step: a cache grown by concat, attention over it
        // The generation step draws its first symbol modulo gen_t_max + 1, here 0 to 6. The other
        // seeds carry no generation rules.
        p.gen_t_max = 6;
        u32 x = p.tensor_f32(4), past = p.tensor_f32(24), present = p.tensor_f32(24), y = p.tensor_f32(4);
        u32 view = p.view(present, 0, 24);
        p.op(NN_OP_CONCAT, {past, x}, {present}, {}, {0, 4});
        p.op(NN_OP_ATTENTION, {x, view, view}, {y}, {}, {1, 1, 4, 1, 4});
        p.inputs = {{"x", x}, {"past", past}};
        p.outputs = {{"present", present}, {"y", y}};
        p.gen(0, past, 4, 16, 0);
        p.gen(0, present, 4, 16, 16);
        p.gen(0, view, 4, 16, 16);
        p.gen(1, 0, 0, 4, 0);
        p.gen(1, 1, 3, 1, 1);
        seeds.push_back(fuzz_seed_bytes(p));
    }
    // The plan with nothing added is a seed too, and the second test requires that the context
    // takes it.
    seeds.push_back(fuzz_seed_bytes(NnTestPlan{}));
    return seeds;
}

// Overwrites one aligned word with a value that tends to sit on an edge of a check.
void fuzz_poke_word(std::string* s, Pcg32* g) {
    static const u32 edges[] = {0,          1,          2,          3,          4,          15,         16,
                                17,         45,         46,         0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFC,
                                0xFFFFFF00, 0x10000000, 0x40000000, 208,        76,         40};
    // With no whole word there is no index to draw. In longer inputs, trailing bytes past the last
    // whole word are never poked.
    if (s->size() < 4) return;
    u32 at = pcg32_range_u32(g, 0, (u32)(s->size() / 4)) * 4;
    u32 v = edges[pcg32_range_u32(g, 0, sizeof edges / sizeof edges[0])];
    if (pcg32_range_u32(g, 0, 4) == 0) {
        u32 old;
        memcpy(&old, s->data() + at, 4);
        // The draw is 0 to 8, so the result lies from old - 4 to old + 4. Unsigned wrap is
        // intended to pass through: a stored 0 can become 0xFFFFFFFC.
        v = old + (u32)pcg32_range_u32(g, 0, 9) - 4;  // a near miss of the stored value
    }
    memcpy(&(*s)[at], &v, 4);
}

TEST(NnFuzz, seeded_mutations_of_plans) {
    i32 level = os_log_get_level();
    os_log_set_level(OS_LOG_ERROR + 1);  // thousands of refusals, one line each
    const char alphabet[] = "\x00\x01\x12\x28\x30\x4c\xd0\xff\x7f\x80";
    Pcg32 g;
    // One generator serves all seeds in turn, so adding, removing or reordering a seed changes the
    // mutations of those after it.
    pcg32_seed(&g, 0x5eed0070u, 3);
    for (const std::string& seed : fuzz_seeds()) {
        std::string body = seed;
        for (u32 i = 0; i < 6000; i++) {
            // Runs before mutating, so the first round of each seed is the unchanged plan.
            nn_fuzz_one((const uint8_t*)body.data(), body.size());
            // The reset is followed by a mutation in the same round, so later rounds rarely repeat
            // the bare seed; a chain averages five mutations.
            if (pcg32_range_u32(&g, 0, 5) == 0) body = seed;  // short mutation chains stay near valid plans
            if (pcg32_range_u32(&g, 0, 3) == 0)
                fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 16);
            else
                fuzz_poke_word(&body, &g);
        }
    }
    os_log_set_level(level);
    // The 6000 must match the loop bound above. Six seeds make 36000 inputs, so the check below
    // asks for more than 6000 complete runs.
    u32 total = 6000 * (u32)fuzz_seeds().size();
    printf("%llu of %u mutated plans taken, %llu run, %llu generation steps run\n", (unsigned long long)nn_fuzz_taken,
           total, (unsigned long long)nn_fuzz_ran, (unsigned long long)nn_fuzz_gen_ran);
    EXPECT_GT(nn_fuzz_ran, total / 6) << "the loop must reach the kernels, not only the refusals";
    EXPECT_GT(nn_fuzz_gen_ran, 300u) << "and generation steps";
}

TEST(NnFuzz, seeds_are_taken_and_run) {
    // The mutation loop starts from plans the context takes: a refused seed would test only refusal.
    for (const std::string& seed : fuzz_seeds()) {
        // Rounds up to whole u64 words for alignment, while the context is still told the exact
        // seed size.
        std::vector<u64> aligned((seed.size() + 7) / 8);
        memcpy(aligned.data(), seed.data(), seed.size());
        NnTestAlloc alloc;
        NnContextDesc desc = {aligned.data(), seed.size(), &alloc.counted};
        NnContext* ctx = nn_context_create(&desc);
        ASSERT_NE(ctx, nullptr);
        nn_context_destroy(ctx);
        // This also goes through binding and ticking. A tick result out of order aborts the
        // process instead of failing an expectation.
        nn_fuzz_one((const uint8_t*)seed.data(), seed.size());
    }
}

}  // namespace
