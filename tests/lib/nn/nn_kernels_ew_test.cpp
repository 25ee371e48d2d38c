// Tests of the element-wise, row, pooling, data-movement and recurrent kernels of the CPU level in
// use (the suite runs once per QV_CPU_LEVEL): fixed values from their definitions, NaN rules,
// broadcast modes, edge shapes, and every op split in parts giving the whole run's bits.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <bit>
#include <vector>

#include "lib/nn/nn.h"
#include "lib/nn/nn_test_plan.h"
#include "lib/rng.h"

namespace {

// Puts one operator at a time into a tiny plan, runs it on hand-picked inputs and compares the
// output with values worked out from the operator's definition. The three helpers that build such
// a plan share one order: register the inputs and outputs, add the op with its attribute words,
// then run it with a part count and take the first output. Results that must be exact are compared
// by equality, or by bit pattern where NaN or the sign of zero matters; approximated functions get
// a tolerance against a double reference. Output elements a kernel leaves alone read back as NaN,
// which the empty-shape and strided-copy tests rely on. The fifty-step LSTM test binds its own
// buffers instead, because its state must survive from one run to the next.
u32 ew_bits(f32 v) {
    return std::bit_cast<u32>(v);
}

// |got - want| within `ulps` units in the last place of want (absolute near 0).
void expect_ulps(f32 got, f64 want, f64 ulps, const char* what, u64 i) {
    // 1.2e-7 is about 2^-23, the relative spacing of f32, and the added 1e-7 is the floor that
    // takes over for small values. For tanh(1) = 0.7616 at 4 ulps the limit is 3.7e-7 + 1e-7 =
    // 4.7e-7. With ulps = 0 just the floor is left, which still forces floor and ceil onto the
    // right integer.
    f64 tol = ulps * fmax(fabs(want), 1e-30) * 1.2e-7 + 1e-7;
    // A NaN in got fails here, because a comparison with NaN is false.
    EXPECT_LE(fabs((f64)got - want), tol) << what << " at " << i << ": got " << got << " want " << want;
}

// The output has as many elements as x, so this suits operators that map each element to one
// result; kinds that change the count need ew_rows or a harness of their own.
std::vector<f32> ew_one(u32 kind, const std::vector<f32>& x, std::vector<u32> attr = {}) {
    NnOpHarness h;
    u32 in = h.in(x), out = h.out((u32)x.size());
    h.plan.op(kind, {in}, {out}, {}, attr);
    // erf and gelu finish a part's slice through expf, so their bits follow the split.
    return h.run(kind == NN_OP_ERF || kind == NN_OP_GELU ? 1 : 3)[0];
}

// n is the output count and has to be given, since either operand may be shorter than the output
// when its mode broadcasts it.
std::vector<f32> ew_two(u32 kind, const std::vector<f32>& a, const std::vector<f32>& b, u32 n, u32 ma, u32 mb,
                        u32 inner, std::vector<u32> extra = {}) {
    NnOpHarness h;
    u32 ia = h.in(a), ib = h.in(b), out = h.out(n);
    // Eleven words: the two modes, the inner extent, then eight that extra may overwrite from
    // attr[3] on. extra must therefore hold at most eight entries, or the loop below writes past
    // the vector.
    std::vector<u32> attr = {ma, mb, inner, 0, 0, 0, 0, 0, 0, 0, 0};
    for (u32 i = 0; i < extra.size(); i++) attr[3 + i] = extra[i];
    h.plan.op(kind, {ia, ib}, {out}, {}, attr);
    return h.run(3)[0];
}

TEST(NnKernelsEw, binary_broadcast_modes) {
    // Read as 4 rows of 3. Element 7 is row 2, column 1, so mode 2 picks row[1] and gives 8 + 200
    // = 208, while mode 3 picks per_row[2] and gives 8 + 3000 = 3008.
    std::vector<f32> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<f32> row = {100, 200, 300}, per_row = {1000, 2000, 3000, 4000}, one = {0.5f};
    struct Case {
        const char* what;
        const std::vector<f32>* b;
        u32 mode;
        u32 inner;
    } cases[] = {{"mode 2 adds the same row", &row, 2, 3},
                 {"mode 3 adds b[row]", &per_row, 3, 3},
                 {"mode 1 adds b[0]", &one, 1, 3},
                 {"mode 0 adds elementwise", &a, 0, 1}};
    for (const Case& c : cases) {
        std::vector<f32> got = ew_two(NN_OP_ADD, a, *c.b, 12, 0, c.mode, c.inner);
        for (u32 i = 0; i < 12; i++)
            EXPECT_EQ(got[i], a[i] + (*c.b)[nn_bcast_index(i, c.mode, c.inner)]) << c.what << " at " << i;
    }
    // a broadcast (mode 2) against b elementwise, and both broadcast.
    std::vector<f32> got = ew_two(NN_OP_SUB, row, a, 12, 2, 0, 3);
    // Here the index rule is spelled out instead of taken from nn_bcast_index, so a mistake in
    // that function cannot hide in both sides of the comparison. Element 7 is 200 - 8 = 192.
    for (u32 i = 0; i < 12; i++) EXPECT_EQ(got[i], row[i % 3] - a[i]);
    // With both operands broadcast, neither has the output's length: element 7 is per_row[2] *
    // row[1] = 3000 * 200.
    got = ew_two(NN_OP_MUL, per_row, row, 12, 3, 2, 3);
    for (u32 i = 0; i < 12; i++) EXPECT_EQ(got[i], per_row[i / 3] * row[i % 3]);
}

TEST(NnKernelsEw, binary_members_clamp_and_ieee_division) {
    // The pairs reach a division by zero (-1 / 0), 0 / 0, powers with exponent 0, and a NaN on the
    // left. For that NaN the min and max references return the right operand, 1, because both
    // comparisons are false; swapping the operands in a kernel would change the result.
    std::vector<f32> a = {-3, -1, 0, 2, 7, NAN}, b = {2, 0, 0, 3, 0.5f, 1};
    struct Case {
        u32 kind;
        f32 (*f)(f32, f32);
    } cases[] = {{NN_OP_MUL, [](f32 x, f32 y) { return x * y; }},
                 {NN_OP_ADD, [](f32 x, f32 y) { return x + y; }},
                 {NN_OP_SUB, [](f32 x, f32 y) { return x - y; }},
                 {NN_OP_DIV, [](f32 x, f32 y) { return x / y; }},
                 {NN_OP_MIN, [](f32 x, f32 y) { return x < y ? x : y; }},
                 {NN_OP_MAX, [](f32 x, f32 y) { return x > y ? x : y; }},
                 {NN_OP_POW, [](f32 x, f32 y) { return powf(x, y); }}};
    for (const Case& c : cases) {
        // Both modes are 0, so no row length is needed and the inner extent can be 0.
        std::vector<f32> got = ew_two(c.kind, a, b, 6, 0, 0, 0);
        // Bits are compared because NaN never equals itself and -0 equals +0 under ==, so a float
        // comparison would reject a right NaN and accept a wrong zero.
        for (u32 i = 0; i < 6; i++) EXPECT_EQ(ew_bits(got[i]), ew_bits(c.f(a[i], b[i]))) << nn_op_kind_name(c.kind) << i;
    }
    std::vector<f32> q = ew_two(NN_OP_DIV, a, {0.0f}, 6, 0, 1, 1);
    EXPECT_EQ(q[0], -INFINITY);
    EXPECT_TRUE(isnan(q[2])) << "0 / 0";
    EXPECT_EQ(q[3], INFINITY);
    // mul clamped to [0, 6]; pow ignores the clamp words.
    std::vector<u32> clamp = {0, 0, 0, 0, 0, 1, ew_bits(0.0f), ew_bits(6.0f)};  // attr[3..10]
    std::vector<f32> m = ew_two(NN_OP_MUL, {-2, 1, 5, 9}, {1, 1, 1, 1}, 4, 0, 0, 0, clamp);
    EXPECT_EQ(m, (std::vector<f32>{0, 1, 5, 6}));
    // 9 and 16 both lie above the upper bound of 6 that the same words imposed on the product, so
    // they show that pow left the words unread.
    std::vector<f32> p = ew_two(NN_OP_POW, {3, 2}, {2, 4}, 2, 0, 0, 0, clamp);
    EXPECT_EQ(p, (std::vector<f32>{9, 16}));
}

TEST(NnKernelsEw, binary_with_a_weight_operand) {
    NnOpHarness h;
    u32 x = h.in({10, 20, 30}), out = h.out(3);
    u32 w = h.plan.weight_f32({1, 2, 3});
    // attr[3] tells which operand comes from the weights: 2 is the right one, so the first result
    // is 10 - 1 = 9.
    h.plan.op(NN_OP_SUB, {x}, {out}, {w}, {0, 0, 0, 2});
    EXPECT_EQ(h.run()[0], (std::vector<f32>{9, 18, 27}));
    NnOpHarness h2;
    u32 x2 = h2.in({10, 20, 30}), out2 = h2.out(3);
    u32 w2 = h2.plan.weight_f32({1});
    // attr[3] = 1 makes the left operand the weight. The input keeps its place as the second
    // operand, so the first slot is filled with NN_NONE. Mode 1 on the left repeats the single
    // weight: 1 - 10 = -9. Subtraction is used since its result shows the operand order.
    h2.plan.op(NN_OP_SUB, {NN_NONE, x2}, {out2}, {w2}, {1, 0, 0, 1});
    EXPECT_EQ(h2.run()[0], (std::vector<f32>{-9, -19, -29}));
}

TEST(NnKernelsEw, one_operand_fixed_values_and_nan_rules) {
    std::vector<f32> x = {0.0f, -0.0f, NAN, -2.5f, 9.5f, -9.5f, 1.0f};
    std::vector<f32> relu = ew_one(NN_OP_RELU, x);
    EXPECT_EQ(ew_bits(relu[0]), 0u);
    EXPECT_EQ(ew_bits(relu[1]), 0u) << "relu of -0 is +0";
    EXPECT_EQ(ew_bits(relu[2]), 0u) << "relu of NaN is 0";
    std::vector<f32> neg = ew_one(NN_OP_NEG, x), ab = ew_one(NN_OP_ABS, x);
    EXPECT_EQ(ew_bits(neg[0]), 0x80000000u);
    EXPECT_EQ(ew_bits(ab[1]), 0u);
    EXPECT_EQ(ew_bits(neg[2]), ew_bits(x[2]) ^ 0x80000000u) << "the NaN's sign flips, its payload stays";
    std::vector<f32> th = ew_one(NN_OP_TANH, x);
    // tanh(9.5) differs from 1 by about 1.1e-8, less than half the f32 spacing below 1, so exactly
    // 1 is the correctly rounded result.
    EXPECT_EQ(th[4], 1.0f);
    EXPECT_EQ(th[5], -1.0f);
    EXPECT_TRUE(isnan(th[2]));
    expect_ulps(th[6], tanh(1.0), 4, "tanh", 6);
    // The two values at 200 test saturation: exp(-200) is about 1e-87, far below the smallest f32,
    // so the results must be exactly 0 and 1 with no NaN from an overflowing exponential.
    std::vector<f32> sig = ew_one(NN_OP_SIGMOID, {0.0f, -200.0f, 200.0f, 1.0f, -1.0f});
    EXPECT_EQ(sig[0], 0.5f);
    EXPECT_EQ(sig[1], 0.0f);
    EXPECT_EQ(sig[2], 1.0f);
    // The fifth value goes through the padded group; it equals the same value in a full group.
    std::vector<f32> four = ew_one(NN_OP_SIGMOID, {-1.0f, -1.0f, -1.0f, -1.0f});
    EXPECT_EQ(ew_bits(sig[4]), ew_bits(four[0]));
    expect_ulps(sig[3], 1.0 / (1.0 + exp(-1.0)), 4, "sigmoid", 3);
    // clip: NaN becomes the lower bound; attr[2] = 0 bounds only from above.
    std::vector<f32> c = ew_one(NN_OP_CLIP, {-5, 0.5f, 5, NAN}, {ew_bits(-1.0f), ew_bits(1.0f), 1, 1});
    EXPECT_EQ(c, (std::vector<f32>{-1, 0.5f, 1, -1}));
    // The lower bound word still holds -1, yet -5 comes through unchanged: the flag decides, not
    // the bound's value.
    std::vector<f32> up = ew_one(NN_OP_CLIP, {-5, 0.5f, 5}, {ew_bits(-1.0f), ew_bits(1.0f), 0, 1});
    EXPECT_EQ(up, (std::vector<f32>{-5, 0.5f, 1}));
}

TEST(NnKernelsEw, one_operand_against_libm_in_ulps) {
    std::vector<f32> x;
    // 81 points from -6.92 to 6.92. Kinds marked positive drop the values at or below 0, where log
    // and reciprocal have a pole or sqrt and log are undefined, and keep 40.
    for (i32 i = -40; i <= 40; i++) x.push_back((f32)i * 0.173f);
    struct Case {
        u32 kind;
        f64 (*f)(f64);
        f64 ulps;
        u32 positive;
    } cases[] = {{NN_OP_SQRT, sqrt, 0.5, 1},  {NN_OP_EXP, exp, 1, 0},      {NN_OP_LOG, log, 1, 1},
                 {NN_OP_FLOOR, floor, 0, 0},  {NN_OP_CEIL, ceil, 0, 0},    {NN_OP_TANH, tanh, 8, 0},
                 {NN_OP_ERF, erf, 3e3, 0},    {NN_OP_RECIPROCAL, [](f64 v) { return 1.0 / v; }, 0.5, 1}};
    for (const Case& c : cases) {
        std::vector<f32> in;
        for (f32 v : x)
            if (!c.positive || v > 0) in.push_back(v);
        // The reference is later evaluated at the f32 input widened to double, so rounding in i *
        // 0.173 does not count as a kernel error.
        std::vector<f32> got = ew_one(c.kind, in);
        // erf's five-term approximation is good to about 1.5e-7 absolute.
        for (u32 i = 0; i < in.size(); i++) expect_ulps(got[i], c.f(in[i]), c.ulps, nn_op_kind_name(c.kind), i);
    }
    std::vector<f32> erf_pm = ew_one(NN_OP_ERF, {0.0f, 0.7f, -0.7f, 2.0f, -2.0f, 0.3f, -0.3f});
    // The approximation need not give exactly 0 at 0, so this is a bound, while the pairs below
    // must be exact opposites.
    EXPECT_LE(fabsf(erf_pm[0]), 1e-6f);
    EXPECT_EQ(erf_pm[1], -erf_pm[2]);
    EXPECT_EQ(erf_pm[3], -erf_pm[4]);
    EXPECT_EQ(erf_pm[5], -erf_pm[6]) << "odd also in the scalar tail";
}

TEST(NnKernelsEw, gelu_forms) {
    std::vector<f32> x = {-3, -1, -0.5f, 0, 0.5f, 1, 2, 3, 4};
    // The words are a divisor, an addend and a factor: x * 0.5 * (1 + erf(x / sqrt(2))). For x = 1
    // that is 0.5 * 1.6827 = 0.8413.
    std::vector<f32> g = ew_one(NN_OP_GELU, x, {ew_bits(1.41421354f), ew_bits(1.0f), ew_bits(0.5f)});
    for (u32 i = 0; i < x.size(); i++)
        EXPECT_NEAR(g[i], x[i] * 0.5 * (1.0 + erf(x[i] / sqrt(2.0))), 1e-6 * (1 + fabs(x[i]))) << i;
    // A divisor of 0 drops the erf term instead of producing infinity or NaN, which leaves x *
    // 0.25 * 2; x = 4 gives 2.
    std::vector<f32> z = ew_one(NN_OP_GELU, x, {ew_bits(0.0f), ew_bits(2.0f), ew_bits(0.25f)});
    for (u32 i = 0; i < x.size(); i++) EXPECT_NEAR(z[i], x[i] * 0.25 * 2.0, 1e-6 * (1 + fabs(x[i]))) << i;
}

std::vector<f32> ew_rows(u32 kind, const std::vector<f32>& x, u32 rows, u32 len, u32 out_count,
                         std::vector<u32> extra = {}) {
    NnOpHarness h;
    // out_count is separate from the input size because a reduction writes one value per row,
    // while softmax and its kin write rows * len.
    u32 in = h.in(x), out = h.out(out_count);
    std::vector<u32> attr = {rows, len};
    attr.insert(attr.end(), extra.begin(), extra.end());
    h.plan.op(kind, {in}, {out}, {}, attr);
    return h.run(2)[0];
}

TEST(NnKernelsEw, softmax_and_logsoftmax_rows) {
    // exp(1000) overflows f32, so the second row comes out right just if the row's maximum is
    // subtracted first: exp(0) = 1 and exp(-1000) = 0.
    std::vector<f32> s = ew_rows(NN_OP_SOFTMAX, {0, 0, 1000, 0}, 2, 2, 4);
    EXPECT_EQ(s, (std::vector<f32>{0.5f, 0.5f, 1.0f, 0.0f}));
    std::vector<f32> l = ew_rows(NN_OP_LOGSOFTMAX, {0, 0}, 1, 2, 2);
    EXPECT_NEAR(l[0], -0.693147, 1e-6);
    EXPECT_EQ(l[0], l[1]);
    // A row of five: four through the polynomial group, one through expf; against a double softmax.
    std::vector<f32> five = {0.3f, -1.2f, 2.5f, 0.0f, 1.1f};
    std::vector<f32> got = ew_rows(NN_OP_SOFTMAX, five, 1, 5, 5);
    f64 sum = 0;
    // 2.5 is the largest value of the row; subtracting it changes no quotient.
    for (f32 v : five) sum += exp(v - 2.5);
    for (u32 j = 0; j < 5; j++) expect_ulps(got[j], exp(five[j] - 2.5) / sum, 8, "softmax", j);
    // A row of -infinity gives zeros, and the running maximum passes NaN over.
    std::vector<f32> inf = ew_rows(NN_OP_SOFTMAX, {-INFINITY, -INFINITY, -INFINITY}, 1, 3, 3);
    EXPECT_EQ(inf, (std::vector<f32>{0, 0, 0}));
    std::vector<f32> withnan = ew_rows(NN_OP_LOGSOFTMAX, {1.0f, NAN, 1.0f}, 1, 3, 3);
    EXPECT_TRUE(isnan(withnan[0])) << "the NaN's exponential reaches the sum";
}

TEST(NnKernelsEw, layernorm_rows) {
    NnOpHarness h;
    u32 in = h.in({3, 3, 3, 3, 1, 2, 3, 4, 7, 0, 0, 0}), out = h.out(12);
    u32 scale = h.plan.weight_f32({1, 2, 3, 4}), shift = h.plan.weight_f32({0.5f, 0.5f, 0.5f, 0.5f});
    // The words are rows, row length and the epsilon added to the variance, which keeps the
    // constant first row from dividing 0 by 0.
    h.plan.op(NN_OP_LAYERNORM, {in}, {out}, {scale, shift}, {3, 4, ew_bits(1e-5f)});
    std::vector<f32> y = h.run(2)[0];
    for (u32 j = 0; j < 4; j++) EXPECT_NEAR(y[j], 0.5f, 1e-6) << "a constant row gives the shift";
    // Row 1, 2, 3, 4 has mean 2.5 and variance (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25, divided by
    // the count and not by count - 1. Its last element is 1.5 * 0.8944 * 4 + 0.5 = 5.87.
    f64 inv = 1.0 / sqrt(1.25 + 1e-5);
    for (u32 j = 0; j < 4; j++) EXPECT_NEAR(y[4 + j], (j + 1 - 2.5) * inv * (j + 1) + 0.5, 1e-5) << j;
    NnOpHarness one;
    u32 i1 = one.in({42.0f}), o1 = one.out(1);
    one.plan.op(NN_OP_LAYERNORM, {i1}, {o1}, {}, {1, 1, ew_bits(1e-5f)});
    EXPECT_EQ(one.run()[0][0], 0.0f) << "a row of one is exactly 0";
    // A large mean against a small spread: 10000 .. 10003 has a variance of 1.25, not 0.
    std::vector<f32> z = ew_rows(NN_OP_LAYERNORM, {10000, 10001, 10002, 10003}, 1, 4, 4, {ew_bits(1e-5f)});
    // Squares near 1e8 are 8 apart in f32, so a variance taken as mean of squares minus squared
    // mean would lose the 1.25. The deviations have to be formed before squaring.
    for (u32 j = 0; j < 4; j++) EXPECT_NEAR(z[j], ((f64)j - 1.5) / sqrt(1.25 + 1e-5), 1e-4) << j;
}

TEST(NnKernelsEw, reductions) {
    std::vector<f32> x = {1, 2, 3, -1, NAN, 4, 5, 6, 7};
    EXPECT_EQ(ew_rows(NN_OP_REDUCE_SUM, {1, 2, 3}, 1, 3, 1)[0], 6.0f);
    EXPECT_EQ(ew_rows(NN_OP_REDUCE_MEAN, {}, 2, 0, 2), (std::vector<f32>{0, 0})) << "rows of length 0";
    std::vector<f32> mx = ew_rows(NN_OP_REDUCE_MAX, x, 3, 3, 3), mn = ew_rows(NN_OP_REDUCE_MIN, x, 3, 3, 3);
    EXPECT_EQ(mx[0], 3.0f);
    EXPECT_EQ(mx[1], 4.0f) << "the running max skips NaN";
    EXPECT_EQ(mn[1], -1.0f) << "the running min skips NaN";
    std::vector<f32> long_row(37);
    f64 want = 0;
    // Multiples of 0.25 this small add without rounding, so the sum 166.5 is the same in whatever
    // order a kernel adds, and equality is fair.
    for (u32 i = 0; i < 37; i++) want += long_row[i] = (f32)i * 0.25f;
    EXPECT_EQ(ew_rows(NN_OP_REDUCE_SUM, long_row, 1, 37, 1)[0], (f32)want);
    EXPECT_FLOAT_EQ(ew_rows(NN_OP_REDUCE_MEAN, long_row, 1, 37, 1)[0], (f32)(want / 37));
}

TEST(NnKernelsEw, pools_visit_only_the_image) {
    std::vector<f32> img = {1, 2, 3, 4, 5, 6, 7, 8, NAN};
    for (u32 kind : {NN_OP_MAXPOOL2D, NN_OP_AVGPOOL2D}) {
        NnOpHarness h;
        u32 in = h.in(img, {1, 3, 3}), out = h.out(4);
        // The 2 x 2 windows step by 2 over a 3 x 3 image, so the last row and column of windows
        // hang over the edge. The average divides by the positions visited: the second output is
        // (3 + 6) / 2 = 4.5, not 9 / 4.
        h.plan.op(kind, {in}, {out}, {}, {2, 2, 2, 2, 0, 0, 2, 2});
        std::vector<f32> y = h.run(1)[0];
        if (kind == NN_OP_MAXPOOL2D) {
            EXPECT_EQ(y, (std::vector<f32>{5, 6, 8, -3.40282347e38f})) << "the NaN alone leaves -FLT_MAX";
        } else {
            EXPECT_EQ(y[0], 3.0f);
            EXPECT_EQ(y[1], 4.5f) << "a 2 x 1 window";
            EXPECT_EQ(y[2], 7.5f) << "a 1 x 2 window";
            EXPECT_TRUE(isnan(y[3]));
        }
    }
    // Padding positions are not counted; a window wholly in the padding gives 0 (avg) or -FLT_MAX.
    NnOpHarness h;
    u32 in = h.in({1, 2, 3, 4}, {2, 2}), out = h.out(9);
    // A 1 x 2 window with one row and column of padding. Output row 0 lies above the image; output
    // 3 covers column -1 and column 0 and so averages the value 1 alone.
    h.plan.op(NN_OP_AVGPOOL2D, {in}, {out}, {}, {1, 2, 1, 1, 1, 1, 3, 3});
    std::vector<f32> y = h.run(1)[0];
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[3], 1.0f) << "one column of the window inside";
    EXPECT_EQ(y[4], 1.5f);
    EXPECT_EQ(y[5], 2.0f);
}

TEST(NnKernelsEw, pad1d_modes) {
    struct Case {
        u32 mode;
        std::vector<f32> want;
    } cases[] = {{1, {3, 2, 1, 2, 3, 2, 1}}, {2, {1, 1, 1, 2, 3, 3, 3}}, {0, {0, 0, 1, 2, 3, 0, 0}}};
    for (const Case& c : cases) {
        NnOpHarness h;
        u32 in = h.in({1, 2, 3, 1, 2, 3}), out = h.out(14);
        h.plan.op(NN_OP_PAD1D, {in}, {out}, {}, {2, 2, c.mode, 0, 2, 3});
        std::vector<f32> y = h.run(2)[0];
        EXPECT_EQ(std::vector<f32>(y.begin(), y.begin() + 7), c.want) << "mode " << c.mode;
        EXPECT_EQ(std::vector<f32>(y.begin() + 7, y.end()), c.want) << "second row, mode " << c.mode;
    }
}

TEST(NnKernelsEw, data_movement) {
    {
        NnOpHarness h;
        u32 a = h.in({1, 2, 3}), b = h.in({4, 5}), out = h.out(5);
        h.plan.op(NN_OP_CONCAT, {a, b}, {out}, {}, {3, 2});
        EXPECT_EQ(h.run()[0], (std::vector<f32>{1, 2, 3, 4, 5}));
    }
    {
        NnOpHarness h;
        std::vector<f32> x(12);
        for (u32 i = 0; i < 12; i++) x[i] = (f32)i;
        u32 in = h.in(x), out = h.out(9);
        // Rows, run length, source stride, destination stride, then the two starts. Run r copies
        // two values from x[1 + 4r] to y[1 + 3r], so the last goes from x[9] to y[7] and ends
        // exactly at the ninth output element.
        h.plan.op(NN_OP_COPY_STRIDED, {in}, {out}, {}, {3, 2, 4, 3, 1, 1});
        std::vector<f32> y = h.run()[0];
        EXPECT_EQ(y[1], 1.0f);
        EXPECT_EQ(y[2], 2.0f);
        EXPECT_EQ(y[4], 5.0f);
        EXPECT_EQ(y[7], 9.0f);
        EXPECT_TRUE(isnan(y[0]) && isnan(y[3])) << "only the runs are written";
    }
    // transpose: runs copied whole (p3 = 3) and element by element, against the definition.
    std::vector<f32> x(24);
    for (u32 i = 0; i < 24; i++) x[i] = (f32)i;
    const u32 perms[][4] = {{0, 2, 1, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}};
    for (const auto& p : perms) {
        NnOpHarness h;
        u32 in = h.in(x), out = h.out(24);
        u32 d[4] = {1, 2, 3, 4};
        h.plan.op(NN_OP_TRANSPOSE, {in}, {out}, {}, {p[0], p[1], p[2], p[3], 1, 2, 3, 4});
        std::vector<f32> y = h.run(2)[0];
        // Element strides of the input extents 1, 2, 3, 4. Output axis k walks input axis p[k], so
        // it uses that axis's extent and stride. With 0, 2, 1, 3 the output element 5 has c = 1
        // and e = 1 and reads x[12 + 1] = 13.
        u32 s[4] = {24, 12, 4, 1};
        u32 od[4] = {d[p[0]], d[p[1]], d[p[2]], d[p[3]]};
        u32 w = 0;
        for (u32 a = 0; a < od[0]; a++)
            for (u32 b = 0; b < od[1]; b++)
                for (u32 c = 0; c < od[2]; c++)
                    for (u32 e = 0; e < od[3]; e++, w++)
                        EXPECT_EQ(y[w], x[a * s[p[0]] + b * s[p[1]] + c * s[p[2]] + e * s[p[3]]]) << p[0] << p[3];
    }
}

// Rows of no elements are no output, however many rows the words name: the plan holds them in
// tensors of any size and the run returns at once.
TEST(NnKernelsEw, row_kinds_with_empty_rows_write_nothing) {
    // The largest u32: a kernel that looped over the rows before looking at their width would go
    // round about 4.3 billion times.
    const u32 many = 0xFFFFFFFFu;
    struct Case {
        u32 kind;
        std::vector<u32> attr;
        bool table;
    } cases[] = {
        {NN_OP_SOFTMAX, {many, 0}, false},
        {NN_OP_LOGSOFTMAX, {many, 0}, false},
        {NN_OP_LAYERNORM, {many, 0, std::bit_cast<u32>(1e-5f)}, false},
        {NN_OP_PAD1D, {0, 0, 0, 0, many, 0}, false},         // left right mode value rows len
        {NN_OP_COPY_STRIDED, {many, 0, 1, 1, 0, 0}, false},  // rows run strides starts
        {NN_OP_GATHER, {many, 0, 1, 0, 1}, true},            // positional rows of width 0
    };
    for (const Case& c : cases) {
        NnOpHarness h;
        u32 in = h.in({1.0f, 2.0f}), out = h.out(1);
        std::vector<u32> weights;
        if (c.table) weights = {h.plan.weight_f32({1.0f})};
        h.plan.op(c.kind, {in}, {out}, weights, c.attr);
        std::vector<f32> y = h.run(2)[0];
        EXPECT_TRUE(isnan(y[0])) << nn_op_kind_name(c.kind);
    }
}

// A transpose with one extent of 0 moves nothing, however large the other three.
TEST(NnKernelsEw, transpose_with_an_empty_extent_writes_nothing) {
    const u32 many = 0xFFFFFFFFu;
    const std::vector<u32> cases[] = {
        {0, 1, 2, 3, many, many, many, 0},
        {0, 1, 2, 3, many, many, 0, many},
        {3, 2, 1, 0, 0, many, many, many},
        {0, 2, 1, 3, many, 0, many, many},
    };
    // In output order the zero extent lands third or last in these four cases, behind two huge
    // outer extents, so nested loops that met it just on the inside would not finish in practice.
    for (const std::vector<u32>& attr : cases) {
        NnOpHarness h;
        u32 in = h.in({1.0f}), out = h.out(1);
        h.plan.op(NN_OP_TRANSPOSE, {in}, {out}, {}, attr);
        std::vector<f32> y = h.run(2)[0];
        EXPECT_TRUE(isnan(y[0])) << attr[0] << attr[1] << attr[2] << attr[3];
    }
}

TEST(NnKernelsEw, gather_indices_in_and_out_of_range) {
    std::vector<f32> table(10 * 2);
    for (u32 i = 0; i < 20; i++) table[i] = (f32)i;
    // A negative index counts back from the end once: -1 becomes row 9, whose first value is 18,
    // while -11 becomes -1 and is still outside, so it yields zeros.
    const i32 idx32[] = {-1, 10, 0, -11, 3};
    const i64 idx64[] = {-1, 10, 0, INT64_MIN, (i64)1 << 40};
    for (u32 wide = 0; wide < 2; wide++) {
        NnOpHarness h;
        u32 in = wide ? h.in_raw(idx64, 5, NN_DTYPE_I64) : h.in_raw(idx32, 5, NN_DTYPE_I32);
        u32 out = h.out(10);
        u32 w = h.plan.weight_f32(table);
        h.plan.op(NN_OP_GATHER, {in}, {out}, {w}, {5, 2, 10, 0, 0});
        std::vector<f32> y = h.run(2)[0];
        EXPECT_EQ(y[0], 18.0f) << "index -1 is the last row";
        EXPECT_EQ(y[2], 0.0f) << "index 10 of 10 rows reads zeros";
        EXPECT_EQ(y[3], 0.0f);
        EXPECT_EQ(y[4], 0.0f);
        EXPECT_EQ(y[6], 0.0f) << "far below the table";
        EXPECT_EQ(y[8], wide ? 0.0f : 6.0f);
    }
    NnOpHarness h;
    u32 out = h.out(16);
    u32 w = h.plan.weight_f32(table);
    // The last word selects positional rows: there is no index input, and output row i reads table
    // row 3 + i. Row 7 would need table row 10, one past the end, so it is zeros.
    h.plan.op(NN_OP_GATHER, {}, {out}, {w}, {8, 2, 10, 3, 1});
    std::vector<f32> y = h.run(3)[0];
    for (u32 i = 0; i < 7; i++) EXPECT_EQ(y[2 * i], (f32)(2 * (i + 3)));
    EXPECT_EQ(y[14], 0.0f);
    EXPECT_EQ(y[15], 0.0f);
}

TEST(NnKernelsEw, expand_repeats_along_missing_and_unit_axes) {
    NnOpHarness h;
    u32 a = h.in({1, 2, 3}, {3}), oa = h.out(6, {2, 3});
    u32 b = h.in({1, 2}, {2, 1}), ob = h.out(6, {2, 3});
    // No attribute words: the repeats follow from the shapes alone, matched from the last axis.
    // {3} lacks the leading axis and is repeated whole; {2, 1} has a unit last axis, so each value
    // is repeated three times.
    h.plan.op(NN_OP_EXPAND, {a}, {oa}, {}, {});
    h.plan.op(NN_OP_EXPAND, {b}, {ob}, {}, {});
    std::vector<std::vector<f32>> y = h.run();
    EXPECT_EQ(y[0], (std::vector<f32>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(y[1], (std::vector<f32>{1, 1, 1, 2, 2, 2}));
}

// One LSTM step in double, gates i, o, f, c~.
std::vector<f64> lstm_reference(const std::vector<f32>& x, const std::vector<f64>& state, const std::vector<f32>& w,
                                const std::vector<f32>& bias, u32 hs, u32 is) {
    // The four gates lie one after another, hs values each. state and next hold h in the first
    // half and c in the second. The weights have one row of 4 * hs per source value, the is inputs
    // first and then the hs values of h.
    std::vector<f64> g(4 * hs), next(2 * hs);
    for (u32 j = 0; j < 4 * hs; j++) {
        g[j] = bias[j];
        for (u32 i = 0; i < is; i++) g[j] += (f64)w[i * 4 * hs + j] * x[i];
        for (u32 k = 0; k < hs; k++) g[j] += (f64)w[(is + k) * 4 * hs + j] * state[k];
    }
    auto sig = [](f64 v) { return 1.0 / (1.0 + exp(-v)); };
    for (u32 u = 0; u < hs; u++) {
        // h is taken from the new c, so c has to be computed first; next is separate from state so
        // that later units still read the old values.
        f64 c = tanh(g[3 * hs + u]) * sig(g[u]) + sig(g[2 * hs + u]) * state[hs + u];
        next[u] = tanh(c) * sig(g[hs + u]);
        next[hs + u] = c;
    }
    return next;
}

TEST(NnKernelsEw, lstm_cell_zero_weights_and_fifty_steps) {
    {
        const u32 hs = 5, is = 2;
        NnOpHarness h;
        u32 x = h.in({1, 2}), st = h.in({0, 0, 0, 0, 0, 1, -2, 0.5f, 4, -8});
        u32 out = h.out(2 * hs), gates = h.out(4 * hs);
        u32 w = h.plan.weight_f32(std::vector<f32>((is + hs) * 4 * hs, 0.0f));
        u32 b = h.plan.weight_f32(std::vector<f32>(4 * hs, 0.0f));
        h.plan.op(NN_OP_LSTM_CELL, {x, st}, {out, gates}, {w, b}, {hs, is});
        std::vector<f32> y = h.run(1)[0];
        // With zero weights each sigmoid is 0.5 and the candidate is tanh(0) = 0, so c halves: -8
        // becomes -4 and h becomes 0.5 * tanh(-4).
        const f32 cp[5] = {1, -2, 0.5f, 4, -8};
        for (u32 u = 0; u < hs; u++) {
            EXPECT_NEAR(y[hs + u], 0.5 * cp[u], 1e-6) << "c_new of unit " << u;
            EXPECT_NEAR(y[u], 0.5 * tanh(0.5 * cp[u]), 2e-6) << "h_new of unit " << u;
        }
    }
    // 50 steps of a state carried in place through the plan's own buffer, against double.
    const u32 hs = 6, is = 3;
    Pcg32 g;
    pcg32_seed(&g, 71, 1);
    auto rnd = [&](f32 s) { return ((f32)pcg32_range_u32(&g, 0, 2001) / 1000.0f - 1.0f) * s; };
    std::vector<f32> w((is + hs) * 4 * hs), bias(4 * hs);
    for (f32& v : w) v = rnd(0.6f);
    for (f32& v : bias) v = rnd(0.3f);
    NnTestPlan p;
    u32 x = p.tensor_f32(is), st = p.tensor_f32(2 * hs), gt = p.tensor_f32(4 * hs);
    u32 wi = p.weight_f32(w), bi = p.weight_f32(bias);
    // st is both input and output, so the kernel must finish reading the old state before it
    // overwrites it.
    p.op(NN_OP_LSTM_CELL, {x, st}, {st, gt}, {wi, bi}, {hs, is});
    p.inputs = {{"x", x}};
    p.outputs = {{"state", st}};
    NnTestRun run(p);
    ASSERT_NE(run.create(), nullptr);
    std::vector<f32> xin(is), state(2 * hs, 0.0f);
    std::vector<f64> ref(2 * hs, 0.0);
    nn_bind_input(run.ctx, "x", xin.data(), is * 4);
    nn_bind_output(run.ctx, "state", state.data(), 2 * hs * 4);
    for (u32 step = 0; step < 50; step++) {
        for (f32& v : xin) v = rnd(1.5f);
        // The reference feeds on its own previous result and is never reset to the kernel's, so
        // the tolerance below covers rounding gathered over up to fifty steps.
        ref = lstm_reference(xin, ref, w, bias, hs, is);
        ASSERT_EQ(nn_run_begin(run.ctx), 1u);
        // The plan has one op, so a budget of one finishes the run and returns 1.
        ASSERT_EQ(nn_run_tick(run.ctx, 1), 1u);
        for (u32 j = 0; j < 2 * hs; j++) ASSERT_NEAR(state[j], ref[j], 2e-5) << "step " << step << " value " << j;
    }
}

}  // namespace
