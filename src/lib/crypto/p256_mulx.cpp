// p256_mulx.cpp: the P-256 field product on MULX, ADCX and ADOX (BMI2 and ADX), and the chain
// compiled over it. The instructions are written as inline assembly, so this file needs no target
// attribute; it lives in namespace qv_avx2, the part of the library the VEX check lets hold them.
#include "lib/crypto/internal/p256_mulx.h"

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/p256_chain.h"

namespace qv_avx2 {

// clang-format off
// One row of the product: r0..r4 += a_i·b with r4 starting at zero; the low halves of a_i·b_j go
// on the CF chain (ADCX), the high halves on the OF chain (ADOX), both closed into r4.
#define P256_MULX_ROW(ai, r0, r1, r2, r3, r4)  \
    "movq %[" ai "], %%rdx\n\t"                \
    "xorl %k[" r4 "], %k[" r4 "]\n\t"          \
    "mulxq %[b0], %[lo], %[hi]\n\t"            \
    "adcxq %[lo], %[" r0 "]\n\t"               \
    "adoxq %[hi], %[" r1 "]\n\t"               \
    "mulxq %[b1], %[lo], %[hi]\n\t"            \
    "adcxq %[lo], %[" r1 "]\n\t"               \
    "adoxq %[hi], %[" r2 "]\n\t"               \
    "mulxq %[b2], %[lo], %[hi]\n\t"            \
    "adcxq %[lo], %[" r2 "]\n\t"               \
    "adoxq %[hi], %[" r3 "]\n\t"               \
    "mulxq %[b3], %[lo], %[hi]\n\t"            \
    "adcxq %[lo], %[" r3 "]\n\t"               \
    "adoxq %[hi], %[" r4 "]\n\t"               \
    "movl $0, %k[lo]\n\t"                      \
    "adcxq %[lo], %[" r4 "]\n\t"

// One reduction step with quotient q: q·2^96 into r1 and r2 (as q << 32 and q >> 32), then
// q·(2^64 - 2^32 + 1) into r3 and r4; the carry out is left in CF for the caller to pass up.
#define P256_REDUCE_STEP(q, r1, r2, r3, r4)  \
    "movq %[" q "], %[lo]\n\t"               \
    "shlq $32, %[lo]\n\t"                    \
    "movq %[" q "], %[hi]\n\t"               \
    "shrq $32, %[hi]\n\t"                    \
    "movq %[" q "], %%rdx\n\t"               \
    "addq %[lo], %[" r1 "]\n\t"              \
    "adcq %[hi], %[" r2 "]\n\t"              \
    "mulxq %[p3], %[lo], %[hi]\n\t"          \
    "adcq %[lo], %[" r3 "]\n\t"              \
    "adcq %[hi], %[" r4 "]\n\t"
// clang-format on

// Montgomery product modulo p: the 512-bit product row by row (each row's low halves on the CF
// chain, high halves on the OF chain), then four reduction steps that use p's shape as the portable
// kernel does (quotient = low limb; add q·2^96 and q·(2^64 - 2^32 + 1)·2^192), then one constant-time
// subtraction of p.
struct P256FieldMulx {
    P256_INLINE void mul(P256Fe* out, const P256Fe* a, const P256Fe* b) {
        u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
        // clang-format off
        __asm__(
            "movq %[a0], %%rdx\n\t"
            "mulxq %[b0], %[t0], %[t1]\n\t"
            "mulxq %[b1], %[lo], %[t2]\n\t"
            "addq %[lo], %[t1]\n\t"
            "mulxq %[b2], %[lo], %[t3]\n\t"
            "adcq %[lo], %[t2]\n\t"
            "mulxq %[b3], %[lo], %[t4]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            P256_MULX_ROW("a1", "t1", "t2", "t3", "t4", "t5")
            P256_MULX_ROW("a2", "t2", "t3", "t4", "t5", "t6")
            P256_MULX_ROW("a3", "t3", "t4", "t5", "t6", "t7")
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
            : [a0] "m"(a->v[0]), [a1] "m"(a->v[1]), [a2] "m"(a->v[2]), [a3] "m"(a->v[3]), [b0] "m"(b->v[0]),
              [b1] "m"(b->v[1]), [b2] "m"(b->v[2]), [b3] "m"(b->v[3])
            : "rdx", "cc");
        // clang-format on
        reduce(out, t0, t1, t2, t3, t4, t5, t6, t7);
    }

    P256_INLINE void sqr(P256Fe* out, const P256Fe* a) { mul(out, a, a); }

    // Reduction steps for q = t0..t3 in turn; the register of t0 then carries the top bit, and the
    // result minus p lands in t1, t2, t3 and lo, kept unless it borrowed.
    P256_INLINE void reduce(P256Fe* out, u64 t0, u64 t1, u64 t2, u64 t3, u64 t4, u64 t5, u64 t6, u64 t7) {
        u64 lo, hi;
        // clang-format off
        __asm__(
            P256_REDUCE_STEP("t0", "t1", "t2", "t3", "t4")
            "adcq $0, %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            "movl $0, %k[t0]\n\t"
            "adcq $0, %[t0]\n\t"
            P256_REDUCE_STEP("t1", "t2", "t3", "t4", "t5")
            "adcq $0, %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            "adcq $0, %[t0]\n\t"
            P256_REDUCE_STEP("t2", "t3", "t4", "t5", "t6")
            "adcq $0, %[t7]\n\t"
            "adcq $0, %[t0]\n\t"
            P256_REDUCE_STEP("t3", "t4", "t5", "t6", "t7")
            "adcq $0, %[t0]\n\t"
            // (t4, t5, t6, t7, t0) - p, kept unless it went negative.
            "movq %[t4], %[t1]\n\t"
            "subq $-1, %[t1]\n\t"
            "movq %[t5], %[t2]\n\t"
            "sbbq %[p1], %[t2]\n\t"
            "movq %[t6], %[t3]\n\t"
            "sbbq $0, %[t3]\n\t"
            "movq %[t7], %[lo]\n\t"
            "sbbq %[p3], %[lo]\n\t"
            "sbbq $0, %[t0]\n\t"
            "cmovcq %[t4], %[t1]\n\t"
            "cmovcq %[t5], %[t2]\n\t"
            "cmovcq %[t6], %[t3]\n\t"
            "cmovcq %[t7], %[lo]\n\t"
            : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4), [t5] "+&r"(t5),
              [t6] "+&r"(t6), [t7] "+&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
            : [p1] "r"(P256C_P[1]), [p3] "r"(P256C_P[3])
            : "rdx", "cc");
        // clang-format on
        out->v[0] = t1;
        out->v[1] = t2;
        out->v[2] = t3;
        out->v[3] = lo;
    }
};

void p256_fe_mul(P256Fe* out, const P256Fe* a, const P256Fe* b) {
    P256FieldMulx::mul(out, a, b);
}

void p256_fe_sqr(P256Fe* out, const P256Fe* a) {
    P256FieldMulx::sqr(out, a);
}

void p256_mul_base(P256Point* out, const u8 k_le[32]) {
    p256c_mul_base<P256FieldMulx>(out, k_le);
}

void p256_mul_point(P256Point* out, const u8 k_le[32], const P256Point* p) {
    p256c_mul_point<P256FieldMulx>(out, k_le, p);
}

void p256_mul_dual_public(P256Point* out, const u8 u1_le[32], const P256Point* q, const u8 u2_le[32]) {
    p256c_mul_dual_public<P256FieldMulx>(out, u1_le, q, u2_le);
}

int p256_point_to_affine(const P256Point* p, P256Fe* x, P256Fe* y) {
    return p256c_to_affine<P256FieldMulx>(p, x, y);
}

}  // namespace qv_avx2
