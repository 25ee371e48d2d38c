// Drives the plan fuzz entry (nn_fuzz.cpp) with a fixed-seed mutation loop over plans that use
// every kernel, views, named bindings, f16 and transposed weights: byte flips, inserts and cuts,
// and words of the plan overwritten with edge values (which reach offsets, counts and extents).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/data/fuzz_mutate.h"
#include "lib/nn/nn_test_plan.h"
#include "os/os_log.h"

int nn_fuzz_one(const uint8_t* data, size_t size);
extern u64 nn_fuzz_taken;
extern u64 nn_fuzz_ran;

namespace {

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
        p.op(NN_OP_CONV1D, {cols}, {conv}, {cw, cb}, {0, 0, 6, 5, 8, 1, 0, 0, 1, 0, 0x40C00000});
        p.op(NN_OP_MATMUL, {conv}, {mm}, {bw}, {1, 5, 8, 6, 2, 1});
        p.op(NN_OP_MATMUL, {mm}, {row}, {rw}, {1, 1, 6, 9, 2});
        p.inputs = {{"x", x}};
        p.outputs = {{"y", row}, {"mm", mm}};
        seeds.push_back(fuzz_seed_bytes(p));
    }
    {
        NnTestPlan p;  // views of views, f16 and transposed weights, batches
        u32 root = p.tensor_f32(64);
        u32 a = p.view(root, 16, 96), a2 = p.view(a, 8, 64);
        u32 y = p.tensor_f32(2 * 3 * 5), y2 = p.tensor_f32(7);
        std::vector<u16> halves(4 * 5 * 2, 0x3C00);
        u32 h = p.weight(halves.data(), (u32)halves.size() * 2, NN_DTYPE_F16);
        std::vector<u16> th(7 * 16, 0xBC00);
        u32 t = p.weight(th.data(), (u32)th.size() * 2, NN_DTYPE_F16);
        std::vector<f32> bias(7, 1.0f);
        u32 bw = p.weight_f32(bias);
        p.op(NN_OP_MATMUL, {a}, {y}, {h}, {2, 3, 4, 5, 2, 1, 1, 0});
        p.op(NN_OP_MATMUL, {a2}, {y2}, {t, bw}, {1, 1, 16, 7, 2, 0, 0, 1, 1, 0xBF800000, 0x3F800000});
        p.op(NN_OP_NONE, {}, {}, {}, {});
        p.inputs = {{"root", root}};
        p.outputs = {{"y", y}, {"y2", y2}};
        seeds.push_back(fuzz_seed_bytes(p));
    }
    seeds.push_back(fuzz_seed_bytes(NnTestPlan{}));
    return seeds;
}

// Overwrites one aligned word with a value that tends to sit on an edge of a check.
void fuzz_poke_word(std::string* s, Pcg32* g) {
    static const u32 edges[] = {0,          1,          2,          3,          4,          15,         16,
                                17,         45,         46,         0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFC,
                                0xFFFFFF00, 0x10000000, 0x40000000, 208,        76,         40};
    if (s->size() < 4) return;
    u32 at = pcg32_range_u32(g, 0, (u32)(s->size() / 4)) * 4;
    u32 v = edges[pcg32_range_u32(g, 0, sizeof edges / sizeof edges[0])];
    if (pcg32_range_u32(g, 0, 4) == 0) {
        u32 old;
        memcpy(&old, s->data() + at, 4);
        v = old + (u32)pcg32_range_u32(g, 0, 9) - 4;  // a near miss of the stored value
    }
    memcpy(&(*s)[at], &v, 4);
}

TEST(NnFuzz, seeded_mutations_of_plans) {
    i32 level = os_log_get_level();
    os_log_set_level(OS_LOG_ERROR + 1);  // thousands of refusals, one line each
    const char alphabet[] = "\x00\x01\x12\x28\x30\x4c\xd0\xff\x7f\x80";
    Pcg32 g;
    pcg32_seed(&g, 0x5eed0070u, 3);
    for (const std::string& seed : fuzz_seeds()) {
        std::string body = seed;
        for (u32 i = 0; i < 6000; i++) {
            nn_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 5) == 0) body = seed;  // short mutation chains stay near valid plans
            if (pcg32_range_u32(&g, 0, 3) == 0)
                fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 16);
            else
                fuzz_poke_word(&body, &g);
        }
    }
    os_log_set_level(level);
    printf("%llu of 18000 mutated plans taken, %llu run\n", (unsigned long long)nn_fuzz_taken,
           (unsigned long long)nn_fuzz_ran);
    EXPECT_GT(nn_fuzz_ran, 3000u) << "the loop must reach the kernels, not only the refusals";
}

TEST(NnFuzz, seeds_are_taken_and_run) {
    // The mutation loop starts from plans the context takes: a refused seed would test only refusal.
    for (const std::string& seed : fuzz_seeds()) {
        std::vector<u64> aligned((seed.size() + 7) / 8);
        memcpy(aligned.data(), seed.data(), seed.size());
        NnTestAlloc alloc;
        NnContextDesc desc = {aligned.data(), seed.size(), &alloc.counted};
        NnContext* ctx = nn_context_create(&desc);
        ASSERT_NE(ctx, nullptr);
        nn_context_destroy(ctx);
        nn_fuzz_one((const uint8_t*)seed.data(), seed.size());
    }
}

}  // namespace
