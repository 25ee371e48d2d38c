// Tests of the kernels of the CPU level in use (the suite runs once per QV_CPU_LEVEL): matmul in
// every operand form and path, conv1d in both forms and split in parts, im2col1d, the fused clamp,
// the polynomial exponential and the half-float conversion, against double references.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <bit>
#include <vector>

#include "lib/nn/nn.h"
#include "lib/nn/nn_test_plan.h"
#include "lib/rng.h"
#include "os/os_cpu_level.h"

namespace {

// Draws whole steps of one millionth and shifts them around zero, so a draw of 500000 gives 0.5 -
// 1 = -0.5, then times scale. The same seed gives the same values in the same order, and a longer
// vector begins with the values of a shorter one.
std::vector<f32> random_values(u32 n, u64 seed, f32 scale = 1.0f) {
    Pcg32 g;
    pcg32_seed(&g, seed, 11);
    std::vector<f32> v(n);
    for (f32& x : v) x = ((f32)pcg32_range_u32(&g, 0, 2000001) / 1000000.0f - 1.0f) * scale;
    return v;
}

// Calls the op's kernel as `parts` parts, one after another, as the lanes would.
void run_parts(NnContext* ctx, u32 op, u32 parts) {
    for (u32 p = 0; p < parts; p++) {
        // Calls the kernel directly, without a tick, so the context must already be bound and
        // begun. The kernel reads and writes the buffers bound earlier; callers refill the output
        // first and then look there.
        NnKernelArgs a = {ctx->arena, ctx->weights, ctx->tensors, ctx->weight_descs, ctx->bound, p, parts};
        ctx->kernels[ctx->ops[op].kind](&ctx->ops[op], &a);
    }
}

// |got - want| within a sum's rounding: about 1e-6 * sqrt(K) of the sum of the terms' sizes.
void expect_close(f32 got, f64 want, f64 magnitude, u64 k, const char* what, u64 index) {
    // K of zero counts as 1, so a bias alone still gets a tolerance, and the tiny last term covers
    // a magnitude of zero. With K 64 and magnitude 10 the limit is 2e-6 * 8 * 10 = 1.6e-4. A NaN
    // result fails the comparison, which is how unwritten elements show up.
    f64 tol = 2e-6 * sqrt((f64)(k ? k : 1)) * magnitude + 1e-30;
    EXPECT_LE(fabs((f64)got - want), tol) << what << " at " << index << ": got " << got << ", want " << want;
}

u16 half_of(f32 v) {
    // Exact for the values the tests use (multiples of 1/64 below 64 in magnitude).
    u32 bits = std::bit_cast<u32>(v);
    // Zero has an exponent field of 0, which the rebias below would turn negative; only its sign
    // bit is carried over.
    if ((bits & 0x7FFFFFFFu) == 0) return (u16)(bits >> 16);
    u32 sign = (bits >> 16) & 0x8000u;
    // Moves the exponent from a bias of 127 to one of 15. For 1.5 the field 127 becomes 15, or
    // 0x3C00, and the top ten mantissa bits add 0x200, giving 0x3E00.
    i32 e = (i32)((bits >> 23) & 0xFF) - 127 + 15;
    return (u16)(sign | (u32)(e << 10) | ((bits >> 13) & 0x3FFu));
}

// One matmul shape with its options. Each flag is 0 or 1, and lo and hi shape the reference only
// when clamp is set.
struct MatmulCase {
    const char* what;
    u32 batch, m, k, n;
    // 0 takes both operands from bound tensors, 1 takes A from a weight, 2 takes B from a weight.
    u32 source;  // attr[4]
    // An advancing operand holds one matrix per batch; otherwise a single matrix serves them all.
    u32 a_advances, b_advances, transposed, f16, bias, clamp;
    f32 lo, hi;
};

// Owns the buffers that get bound by address, so it must outlive the run that uses them. want and
// magnitude are indexed like y.
struct MatmulRun {
    NnTestPlan plan;
    std::vector<f32> a, b, bias, y;
    std::vector<f64> want, magnitude;
};

// Builds the plan, its data and the expected result from one seed. It uses seed, seed + 1 and seed
// + 2 for A, B and the bias, so callers that want unrelated cases must step the seed by at least
// 3.
MatmulRun matmul_run(const MatmulCase& c, u64 seed) {
    MatmulRun r;
    // With batch 3, M 5, K 9 and N 17, an A that does not advance has 45 values and an advancing B
    // has 459. K of zero makes both counts zero.
    u64 a_count = (u64)(c.a_advances ? c.batch : 1) * c.m * c.k,
        b_count = (u64)(c.b_advances ? c.batch : 1) * c.k * c.n;
    // f16 values are multiples of 1/64, held exactly by a half.
    r.a = random_values((u32)a_count, seed, 2.0f);
    r.b = random_values((u32)b_count, seed + 1, 2.0f);
    // Rounds B itself, not just the stored halves, so the reference multiplies by the very values
    // the kernel reads and no conversion error enters the tolerance.
    if (c.f16)
        for (f32& v : r.b) v = roundf(v * 64.0f) / 64.0f;
    r.bias = random_values(c.n, seed + 2, 4.0f);
    // At most one operand comes from a weight, so A and B can share slot w0; the bias keeps w1
    // either way. An id left at NN_NONE marks an operand that is not there.
    u32 a_id = NN_NONE, b_id = NN_NONE, w0 = NN_NONE, w1 = NN_NONE;
    if (c.source == 1)
        w0 = r.plan.weight_f32(r.a);
    else
        a_id = r.plan.tensor_f32((u32)a_count);
    if (c.source == 2) {
        if (c.f16) {
            std::vector<u16> h(b_count);
            for (u64 i = 0; i < b_count; i++) h[i] = half_of(r.b[i]);
            w0 = r.plan.weight(h.data(), (u32)(b_count * 2), NN_DTYPE_F16);
        } else {
            w0 = r.plan.weight_f32(r.b);
        }
    } else {
        b_id = r.plan.tensor_f32((u32)b_count);
    }
    if (c.bias) w1 = r.plan.weight_f32(r.bias);
    u32 y_id = r.plan.tensor_f32(c.batch * c.m * c.n);
    r.plan.op(NN_OP_MATMUL, {a_id, b_id}, {y_id}, {w0, w1},
              {c.batch, c.m, c.k, c.n, c.source, c.a_advances, c.b_advances, c.transposed, c.clamp,
               std::bit_cast<u32>(c.lo), std::bit_cast<u32>(c.hi)});
    // Only operands held in tensors get a name. bind_matmul makes the same choice from c.source,
    // so the two must change together.
    if (a_id != NN_NONE) r.plan.inputs.push_back({"a", a_id});
    if (b_id != NN_NONE) r.plan.inputs.push_back({"b", b_id});
    r.plan.outputs.push_back({"y", y_id});
    // The reference, in double. B in the plan is [K][N], or [N][K] when transposed.
    r.want.assign((u64)c.batch * c.m * c.n, 0.0);
    r.magnitude.assign(r.want.size(), 0.0);
    f64 lo = c.clamp ? c.lo : -3.40282347e38, hi = c.clamp ? c.hi : 3.40282347e38;
    for (u32 bt = 0; bt < c.batch; bt++)
        for (u32 i = 0; i < c.m; i++)
            for (u32 j = 0; j < c.n; j++) {
                f64 s = c.bias ? r.bias[j] : 0.0, mag = fabs(s);
                for (u32 k = 0; k < c.k; k++) {
                    f64 av = r.a[(c.a_advances ? bt : 0) * (u64)c.m * c.k + (u64)i * c.k + k];
                    // Row j, column k of [N][K], or row k, column j of [K][N]. With K 61, N 29, j
                    // 2 and k 3 that is 2 * 61 + 3 = 125 against 3 * 29 + 2 = 89. The step between
                    // batches is K * N in both layouts.
                    u64 b_at = c.transposed ? (u64)j * c.k + k : (u64)k * c.n + j;
                    f64 bv = r.b[(c.b_advances ? bt : 0) * (u64)c.k * c.n + b_at];
                    s += av * bv;
                    mag += fabs(av * bv);
                }
                u64 at = ((u64)bt * c.m + i) * c.n + j;
                // The clamp applies to the finished sum, bias included. The magnitude stays
                // unclamped because the rounding error arises in the sum, before the limits.
                r.want[at] = s < lo ? lo : s > hi ? hi : s;
                r.magnitude[at] = mag;
            }
    return r;
}

// Call it after create and before nn_run_begin. A failed ASSERT_EQ returns from this helper only,
// and the calling test goes on.
void bind_matmul(NnTestRun* run, MatmulRun* r, const MatmulCase& c) {
    static f32 empty[1];  // a bound buffer of zero bytes still needs an address
    if (c.source != 1) nn_bind_input(run->ctx, "a", r->a.empty() ? empty : r->a.data(), (u32)(r->a.size() * 4));
    if (c.source != 2) nn_bind_input(run->ctx, "b", r->b.empty() ? empty : r->b.data(), (u32)(r->b.size() * 4));
    // NaN in every element makes any that the kernel skips fail the comparison later.
    r->y.assign((u64)c.batch * c.m * c.n, nanf(""));
    ASSERT_EQ(nn_bind_output(run->ctx, "y", r->y.data(), (u32)(r->y.size() * 4)), 1u);
}

const f32 MAXF = 3.40282347e38f;

TEST(NnKernels, matmul_matches_a_double_reference_in_every_form) {
    const MatmulCase cases[] = {
        {"one row with bias", 1, 1, 37, 53, 0, 1, 1, 0, 0, 1, 0, -MAXF, MAXF},
        {"two rows with bias, blocked", 1, 2, 37, 53, 0, 1, 1, 0, 0, 1, 0, -MAXF, MAXF},
        {"13 columns by 21 rows", 1, 21, 19, 13, 0, 1, 1, 0, 0, 0, 0, -MAXF, MAXF},
        {"rows past one block", 1, 300, 70, 40, 2, 0, 0, 0, 0, 1, 0, -MAXF, MAXF},
        {"one A for every batch's B", 3, 5, 9, 17, 0, 0, 1, 0, 0, 1, 0, -MAXF, MAXF},
        {"one B for every batch's A", 3, 5, 9, 17, 0, 1, 0, 0, 0, 0, 0, -MAXF, MAXF},
        {"A from a weight", 2, 4, 12, 24, 1, 1, 1, 0, 0, 0, 0, -MAXF, MAXF},
        {"one row, transposed B", 2, 1, 61, 29, 0, 1, 1, 1, 0, 1, 0, -MAXF, MAXF},
        {"one row, f16 B", 1, 1, 45, 70, 2, 1, 0, 0, 1, 1, 0, -MAXF, MAXF},
        {"one row, f16 transposed B", 1, 1, 45, 70, 2, 1, 0, 1, 1, 0, 0, -MAXF, MAXF},
        {"rows, transposed B", 1, 9, 33, 21, 0, 1, 1, 1, 0, 1, 0, -MAXF, MAXF},
        {"rows, f16 transposed B", 2, 10, 16, 19, 2, 1, 0, 1, 1, 0, 0, -MAXF, MAXF},
        {"one row clamped to [0, 6]", 1, 1, 40, 50, 0, 1, 1, 0, 0, 1, 1, 0.0f, 6.0f},
        {"rows clamped to [0, 6]", 1, 7, 40, 50, 0, 1, 1, 0, 0, 1, 1, 0.0f, 6.0f},
        {"transposed clamped to [0, 6]", 1, 1, 40, 50, 0, 1, 1, 1, 0, 0, 1, 0.0f, 6.0f},
        {"K of zero", 1, 3, 0, 5, 0, 1, 1, 0, 0, 1, 0, -MAXF, MAXF},
        {"one column", 1, 1, 10, 1, 0, 1, 1, 0, 0, 0, 0, -MAXF, MAXF},
    };
    u64 seed = 100;
    for (const MatmulCase& c : cases) {
        // Steps of 10 keep the three seeds of one case apart from those of the next.
        MatmulRun r = matmul_run(c, seed += 10);
        NnTestRun run(r.plan);
        ASSERT_NE(run.create(), nullptr) << c.what;
        bind_matmul(&run, &r, c);
        ASSERT_EQ(nn_run_begin(run.ctx), 1u);
        EXPECT_EQ(nn_run_tick(run.ctx, 1), 1u);
        for (u64 i = 0; i < r.y.size(); i++) expect_close(r.y[i], r.want[i], r.magnitude[i], c.k, c.what, i);
        if (c.clamp) {
            // The tolerance of expect_close would accept a value slightly outside the range, so
            // the limits are checked exactly here.
            for (f32 v : r.y) EXPECT_TRUE(v >= 0.0f && v <= 6.0f) << c.what;
        }
        // Split in parts, the values are the same to the bit.
        std::vector<f32> whole = r.y;
        // Assigning the same size keeps the vector's storage, so the address bound earlier remains
        // valid.
        r.y.assign(r.y.size(), nanf(""));
        // "one column" has a single output value, fewer than the parts, so a part left without
        // work must not disturb the result.
        run_parts(run.ctx, 0, 5);
        EXPECT_EQ(memcmp(whole.data(), r.y.data(), whole.size() * 4), 0) << c.what << " in 5 parts";
    }
}

TEST(NnKernels, matmul_one_row_and_blocked_rows_agree) {
    MatmulCase one = {"one row", 1, 1, 64, 40, 0, 1, 1, 0, 0, 1, 0, -MAXF, MAXF};
    MatmulCase two = one;
    two.m = 2;
    // The bias goes into the plan as a weight and is not copied below. It matches because both
    // runs use the same seed and the same N.
    MatmulRun r1 = matmul_run(one, 7), r2 = matmul_run(two, 7);
    NnTestRun run1(r1.plan), run2(r2.plan);
    ASSERT_NE(run1.create(), nullptr);
    ASSERT_NE(run2.create(), nullptr);
    bind_matmul(&run1, &r1, one);
    bind_matmul(&run2, &r2, two);
    // Same first row of A and the same B.
    memcpy(r2.a.data(), r1.a.data(), 64 * 4);
    // Written into buffers that are already bound, but before the runs begin, so the ticks see the
    // copied values.
    memcpy(r2.b.data(), r1.b.data(), 64 * 40 * 4);
    nn_run_begin(run1.ctx);
    nn_run_begin(run2.ctx);
    nn_run_tick(run1.ctx, 1);
    nn_run_tick(run2.ctx, 1);
    // Compared within a tolerance, not to the bit, since the two paths may add the terms in a
    // different order.
    for (u32 j = 0; j < 40; j++) EXPECT_NEAR(r1.y[j], r2.y[j], 1e-5) << j;
}

TEST(NnKernels, matmul_of_zero_batches_leaves_the_output) {
    NnTestPlan p;
    u32 y = p.tensor_f32(4);
    // The leading 0 is the batch count. With no work to do, the op needs neither operands nor
    // weights, and the 7s put in the output must survive.
    p.op(NN_OP_MATMUL, {}, {y}, {}, {0, 2, 2, 2});
    p.outputs = {{"y", y}};
    NnTestRun run(p);
    ASSERT_NE(run.create(), nullptr);
    std::vector<f32> out(4, 7.0f);
    nn_bind_output(run.ctx, "y", out.data(), 16);
    nn_run_begin(run.ctx);
    EXPECT_EQ(nn_run_tick(run.ctx, 1), 1u);
    for (f32 v : out) EXPECT_EQ(v, 7.0f);
}

// 1 times each half of an f16 weight row, through the one-row matmul: the values as the kernel
// converts them (a zero's sign is lost to the sum's 0 + x).
std::vector<f32> f16_row_through_matmul(const u16* halves, u32 count) {
    NnTestPlan p;
    u32 x = p.tensor_f32(1);
    u32 y = p.tensor_f32(count);
    u32 w = p.weight(halves, count * 2, NN_DTYPE_F16);
    // Batch, M and K are 1, N is count and source 2 reads B from the weight, so output j is just 1
    // * halves[j].
    p.op(NN_OP_MATMUL, {x}, {y}, {w}, {1, 1, 1, count, 2});
    p.inputs = {{"x", x}};
    p.outputs = {{"y", y}};
    NnTestRun run(p);
    // The ASSERT macros need a function returning void, so this one can only record the failure.
    EXPECT_NE(run.create(), nullptr);
    f32 one = 1.0f;
    std::vector<f32> out(count);
    nn_bind_input(run.ctx, "x", &one, 4);
    nn_bind_output(run.ctx, "y", out.data(), count * 4);
    nn_run_begin(run.ctx);
    nn_run_tick(run.ctx, 1);
    return out;
}

TEST(NnKernels, half_weights_read_exactly) {
    // Covers one, the smallest and largest subnormals, both infinities, negative zero, the largest
    // finite half and a plain negative. Negative zero is listed as 0.0f because EXPECT_EQ treats
    // the two zeros as equal.
    const u16 halves[] = {0x3C00, 0x0001, 0x7C00, 0xFC00, 0x8000, 0x03FF, 0x7BFF, 0xC000};
    const f32 values[] = {1.0f, 5.9604645e-08f, INFINITY, -INFINITY, 0.0f, 6.0975552e-05f, 65504.0f, -2.0f};
    std::vector<f32> out = f16_row_through_matmul(halves, 8);
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(out[i], values[i]) << std::hex << halves[i];
}

// The binary16 value of h from its definition, in double.
f64 half_reference(u16 h) {
    u32 e = (h >> 10) & 31, m = h & 1023;
    f64 sign = (h & 0x8000) ? -1.0 : 1.0;
    // A subnormal has no implied leading 1: m / 1024 * 2^-14 is m * 2^-24.
    if (e == 0) return sign * ldexp((f64)m, -24);
    if (e == 31) return m ? NAN : sign * INFINITY;
    // For 0xC000, e is 16 and m is 0, so the value is -1 * 2^(16 - 15) = -2.
    return sign * ldexp(1.0 + m / 1024.0, (i32)e - 15);
}

TEST(NnKernels, half_conversion_of_every_input) {
    // The counter is wider than u16, which would wrap at 65535 and never end the loop.
    for (u32 h = 0; h < 65536; h++) {
        f32 got = nn_f16_to_f32((u16)h);
        u32 bits = std::bit_cast<u32>(got);
        f64 want = half_reference((u16)h);
        if (isnan(want)) {
            // The sign and payload must move over unchanged, with no quiet bit added: 0x7C01
            // becomes 0x7F802000.
            EXPECT_EQ(bits, ((h & 0x8000u) << 16) | 0x7F800000u | ((h & 1023u) << 13)) << "NaN payload of " << h;
        } else {
            EXPECT_EQ(std::bit_cast<u32>((f32)want), bits) << h;  // signed zeros included
        }
    }
    // The vector conversion of the matmul weights agrees on every input.
    std::vector<u16> all(65536);
    for (u32 h = 0; h < 65536; h++) all[h] = (u16)h;
    std::vector<f32> out = f16_row_through_matmul(all.data(), 65536);
    for (u32 h = 0; h < 65536; h++) {
        f64 want = half_reference((u16)h);
        // Only NaN itself is required here, as the multiply and add on the way may alter the
        // payload.
        if (isnan(want))
            EXPECT_TRUE(isnan(out[h])) << h;
        else
            EXPECT_EQ(out[h], (f32)want) << h;
    }
}

TEST(NnKernels, exp4_fixed_values_and_accuracy) {
    i32 level = os_cpu_level();
    // exp(-104.5) is about 4e-46, under half the smallest subnormal float, so it must be exactly
    // +0; exp(100.5) is beyond the largest float.
    const f32 fixed_in[4] = {0.0f, -104.5f, 100.5f, NAN};
    f32 out[4];
    nn_exp4_at(level, fixed_in, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(std::bit_cast<u32>(out[1]), 0u);
    EXPECT_EQ(out[2], INFINITY);
    EXPECT_TRUE(isnan(out[3]));
    // Dividing 1e30 by ln 2 gives a count that no 32-bit integer holds, so these inputs must be
    // limited rather than scaled by a wrapped exponent.
    const f32 far[4] = {-1e30f, 1e30f, -INFINITY, INFINITY};
    nn_exp4_at(level, far, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], INFINITY);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], INFINITY);
    // Relative error against exp in double, over the range of normal results, in units of the
    // allowed error at each x.
    f64 worst = 0;
    // Both ends keep the result a normal float: exp(-87) is about 1.6e-38 and exp(88) about
    // 1.7e38. The offsets put a different x in each of the four places.
    for (f32 x = -87.0f; x < 88.0f; x += 0.0137f) {
        f32 in[4] = {x, x + 0.003f, x + 0.007f, x + 0.011f};
        nn_exp4_at(level, in, out);
        for (u32 i = 0; i < 4; i++) {
            f64 want = exp((f64)in[i]);
            // The reduction n * ln2 is rounded to a float before x is added: its error, half an
            // ulp of x, grows with |x|; the polynomial adds a few ulps of the result.
            worst = fmax(worst, fabs(out[i] - want) / want / (4e-7 + fabs(in[i]) * 6e-8));
        }
    }
    // worst is already a ratio to the allowed error: at x = 80 a relative error of 4e-7 + 4.8e-6 =
    // 5.2e-6 counts as 1.
    EXPECT_LE(worst, 1.0);
}

// ---- conv1d and im2col1d ----

struct ConvCase {
    // The input is [ck][t] and the output [c_out][t]; the other fields switch a step on or off.
    u32 ck, c_out, t, relu, bias, clamp;
};

TEST(NnKernels, conv1d_matches_a_double_reference_whole_and_in_parts) {
    const ConvCase cases[] = {{7, 20, 1, 0, 1, 0}, {7, 20, 2, 1, 1, 0},   {7, 20, 3, 0, 0, 0}, {7, 20, 4, 0, 1, 1},
                              {5, 16, 9, 1, 0, 0}, {13, 33, 17, 0, 1, 1}, {1, 3, 12, 1, 1, 1}};
    u64 seed = 500;
    for (const ConvCase& c : cases) {
        // Weight rows and the bias are padded to a multiple of 16 columns: C_out 20 gives 32, 16
        // stays 16 and 33 gives 48.
        u32 p = (c.c_out + 15) / 16 * 16;
        NnTestPlan plan;
        u32 x = plan.tensor_f32(c.ck * c.t);
        u32 y = plan.tensor_f32(c.c_out * c.t);
        std::vector<f32> w = random_values(c.ck * p, seed++), bias = random_values(p, seed++, 2.0f);
        // Columns past C_out hold NaN: a kernel that used them would show it.
        for (u32 i = 0; i < c.ck; i++)
            for (u32 o = c.c_out; o < p; o++) w[i * p + o] = nanf("");
        for (u32 o = c.c_out; o < p; o++) bias[o] = nanf("");
        u32 wi = plan.weight_f32(w);
        u32 bi = c.bias ? plan.weight_f32(bias) : NN_NONE;
        // Passed to the op in every case; the clamp flag decides whether they count.
        f32 lo = -0.5f, hi = 0.75f;
        plan.op(NN_OP_CONV1D, {x}, {y}, {wi, bi},
                {0, 0, c.ck, c.c_out, c.t, c.relu, 0, 0, c.clamp, std::bit_cast<u32>(lo), std::bit_cast<u32>(hi)});
        plan.inputs = {{"x", x}};
        plan.outputs = {{"y", y}};
        NnTestRun run(plan);
        ASSERT_NE(run.create(), nullptr);
        std::vector<f32> in = random_values(c.ck * c.t, seed++), out(c.c_out * c.t, nanf(""));
        nn_bind_input(run.ctx, "x", in.data(), c.ck * c.t * 4);
        nn_bind_output(run.ctx, "y", out.data(), c.c_out * c.t * 4);
        nn_run_begin(run.ctx);
        nn_run_tick(run.ctx, 1);
        for (u32 o = 0; o < c.c_out; o++)
            for (u32 t = 0; t < c.t; t++) {
                f64 s = c.bias ? bias[o] : 0.0, mag = fabs(s);
                for (u32 i = 0; i < c.ck; i++) {
                    // Weights are laid out [ck][p], so the row step is the padded p and not C_out.
                    s += (f64)w[i * p + o] * in[i * c.t + t];
                    mag += fabs((f64)w[i * p + o] * in[i * c.t + t]);
                }
                // The order matters when both are on: a sum of -2 becomes 0 and the clamp leaves
                // it there, while without relu it ends at -0.5.
                if (c.relu) s = s > 0 ? s : 0;
                if (c.clamp) s = s < lo ? lo : s > hi ? hi : s;
                expect_close(out[o * c.t + t], s, mag, c.ck, "conv1d", o * c.t + t);
            }
        std::vector<f32> whole = out;
        // Seven parts outnumber the three output rows of the last case, so uneven splits are
        // covered too.
        for (u32 parts : {2u, 3u, 7u}) {
            out.assign(out.size(), nanf(""));
            run_parts(run.ctx, 0, parts);
            EXPECT_EQ(memcmp(whole.data(), out.data(), out.size() * 4), 0)
                << "C_out " << c.c_out << " T " << c.t << " in " << parts << " parts";
        }
    }
}

TEST(NnKernels, im2col1d_unfolds_with_stride_and_padding) {
    // l_out follows from the rest: (7 + 2 * 1 - 3) / 2 + 1 = 4.
    const u32 k = 3, stride = 2, pad = 1, nc = 2, l = 7, l_out = 4;
    NnTestPlan plan;
    u32 x = plan.tensor_f32(nc * l);
    u32 y = plan.tensor_f32(nc * k * l_out);
    plan.op(NN_OP_IM2COL1D, {x}, {y}, {}, {k, stride, pad, nc, l, l_out});
    plan.inputs = {{"x", x}};
    plan.outputs = {{"y", y}};
    NnTestRun run(plan);
    ASSERT_NE(run.create(), nullptr);
    std::vector<f32> in(nc * l), out(nc * k * l_out, nanf(""));
    // Counting from 1 makes each input distinct and none zero, so a 0 in the output can only stand
    // for padding.
    for (u32 i = 0; i < in.size(); i++) in[i] = (f32)(i + 1);
    nn_bind_input(run.ctx, "x", in.data(), nc * l * 4);
    nn_bind_output(run.ctx, "y", out.data(), nc * k * l_out * 4);
    nn_run_begin(run.ctx);
    nn_run_tick(run.ctx, 1);
    EXPECT_EQ(out[0], 0.0f) << "the first tap of the first position lies in the padding";
    for (u32 c = 0; c < nc; c++)
        for (u32 j = 0; j < k; j++)
            for (u32 t = 0; t < l_out; t++) {
                // Signed, because the position can fall before the data: t 0, j 0 gives -1. At the
                // other end t 3, j 2 gives 8 - 1 = 7, one past the last element, so both sides of
                // the padding are reached.
                i64 at = (i64)(stride * t + j) - pad;
                f32 want = at >= 0 && at < (i64)l ? in[c * l + at] : 0.0f;
                EXPECT_EQ(out[(c * k + j) * l_out + t], want) << c << " " << j << " " << t;
            }
}

}  // namespace
