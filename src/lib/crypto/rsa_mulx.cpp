// rsa_mulx.cpp: the RSA Montgomery product on MULX, ADCX and ADOX: the full product row by row (a
// square with each cross product once), then the reduction row by row, each row one pass of multiply-adds with two carry chains. The
// instructions are inline assembly in namespace qv_avx2, the part of the library the VEX check lets
// hold them.
#include "lib/crypto/internal/rsa_mulx.h"

typedef unsigned __int128 u128;

namespace qv_avx2 {

// t[0..n-1] += x[0..n-1]·w for any n >= 1; returns the limb carried out. Each limb adds the low half
// of x[j]·w and the high half of x[j-1]·w on the CF chain (ADCX) and t[j] on the OF chain (ADOX).
// The n % 4 single limbs go first, then groups of four; the loops count down in RCX with LEA and
// JRCXZ, which leave both flags alone.
static inline u64 addmul_row(u64* t, const u64* x, u64 n, u64 w) {
    u64 lo, hi, carry, count = n % 4;
    // clang-format off
    __asm__ volatile(
        "xorl %k[carry], %k[carry]\n\t"
        "0:\n\t"
        "jrcxz 3f\n\t"
        "mulxq 0(%[x]), %[lo], %[hi]\n\t"
        "adcxq %[carry], %[lo]\n\t"
        "adoxq 0(%[t]), %[lo]\n\t"
        "movq %[lo], 0(%[t])\n\t"
        "movq %[hi], %[carry]\n\t"
        "leaq 8(%[x]), %[x]\n\t"
        "leaq 8(%[t]), %[t]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jmp 0b\n\t"
        "3:\n\t"
        "movq %[groups], %%rcx\n\t"
        "jrcxz 2f\n\t"
        "1:\n\t"
        "mulxq 0(%[x]), %[lo], %[hi]\n\t"
        "adcxq %[carry], %[lo]\n\t"
        "adoxq 0(%[t]), %[lo]\n\t"
        "movq %[lo], 0(%[t])\n\t"
        "mulxq 8(%[x]), %[lo], %[carry]\n\t"
        "adcxq %[hi], %[lo]\n\t"
        "adoxq 8(%[t]), %[lo]\n\t"
        "movq %[lo], 8(%[t])\n\t"
        "mulxq 16(%[x]), %[lo], %[hi]\n\t"
        "adcxq %[carry], %[lo]\n\t"
        "adoxq 16(%[t]), %[lo]\n\t"
        "movq %[lo], 16(%[t])\n\t"
        "mulxq 24(%[x]), %[lo], %[carry]\n\t"
        "adcxq %[hi], %[lo]\n\t"
        "adoxq 24(%[t]), %[lo]\n\t"
        "movq %[lo], 24(%[t])\n\t"
        "leaq 32(%[x]), %[x]\n\t"
        "leaq 32(%[t]), %[t]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "movl $0, %k[lo]\n\t"
        "adcxq %[lo], %[carry]\n\t"
        "adoxq %[lo], %[carry]\n\t"
        : [t] "+r"(t), [x] "+r"(x), [lo] "=&r"(lo), [hi] "=&r"(hi), [carry] "=&r"(carry), "+c"(count)
        : "d"(w), [groups] "r"(n / 4)
        : "cc", "memory");
    // clang-format on
    return carry;
}

// The 2 count-limb square of a into t: each cross product once (row i adds a[i]·a[i+1..] at limb
// 2i + 1), then all of it doubled with the squares a[i]^2 added on the diagonal.
static void square_full(u64* t, const u64* a, u32 count) {
    for (u32 j = 0; j < 2 * count; j++) t[j] = 0;
    for (u32 i = 0; i + 1 < count; i++) t[i + count] = addmul_row(t + 2 * i + 1, a + i + 1, count - 1 - i, a[i]);
    u64 shifted_out = 0, carry = 0;
    for (u32 i = 0; i < count; i++) {
        const u64 lo = t[2 * i], hi = t[2 * i + 1];
        const u64 lo2 = (lo << 1) | shifted_out, hi2 = (hi << 1) | (lo >> 63);
        shifted_out = hi >> 63;
        const u128 sq = (u128)a[i] * a[i];
        u128 s = (u128)lo2 + (u64)sq + carry;
        t[2 * i] = (u64)s;
        s = (u128)hi2 + (u64)(sq >> 64) + (u64)(s >> 64);
        t[2 * i + 1] = (u64)s;
        carry = (u64)(s >> 64);
    }
}

void rsa_mont_mul(u64* out, const u64* a, const u64* b, const u64* m, u32 count, u64 m0, u64* scratch) {
    u64* t = scratch;  // the 2 count-limb product, reduced in place from the bottom
    if (a == b) {
        square_full(t, a, count);
    } else {
        for (u32 j = 0; j < count; j++) t[j] = 0;
        for (u32 i = 0; i < count; i++) t[i + count] = addmul_row(t + i, a, count, b[i]);
    }
    // Row i clears limb i by adding u·m there; its carry limb and the carry left by the row before
    // go into limb i + count, above which only the one bit `top` can stand.
    u64 top = 0;
    for (u32 i = 0; i < count; i++) {
        const u64 c = addmul_row(t + i, m, count, t[i] * m0);
        const u128 s = (u128)t[i + count] + c + top;
        t[i + count] = (u64)s;
        top = (u64)(s >> 64);
    }
    // a and b are read: out takes the difference with m, then the kept value.
    const u64* r = t + count;
    u64 borrow = 0;
    for (u32 j = 0; j < count; j++) {
        const u128 d = (u128)r[j] - m[j] - borrow;
        out[j] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
    u64 keep = 0 - (borrow & (1 ^ top));  // all ones: r (with top) was below m
    __asm__("" : "+r"(keep));
    for (u32 j = 0; j < count; j++) out[j] = (r[j] & keep) | (out[j] & ~keep);
}

}  // namespace qv_avx2
