// otf_decimal.cpp: decimal text to the nearest binary64 (ties to even) through fixed-size big
// integers, for the real operands of CFF dictionaries.
#include <string.h>

#include "engine/font/font.h"
#include "os/os_assert.h"

namespace {

OtfBig* big_new(Allocator* a) {
    return (OtfBig*)a->alloc(a->user, sizeof(OtfBig), 16, 1);
}

void big_set(OtfBig* a, u32 v) {
    a->n = v ? 1 : 0;
    a->limbs[0] = v;
}

void big_copy(OtfBig* to, const OtfBig* from) {
    memcpy(to->limbs, from->limbs, 4 * (u64)from->n);
    to->n = from->n;
}

}  // namespace

// Every operation that can leave zero limbs on top ends here, so a stored number has a nonzero top
// limb and zero is n == 0. otf_big_cmp compares limb counts first, and otf_big_bits passes the top
// limb to clz, which is undefined for 0.
void otf_big_trim(OtfBig* a) {
    while (a->n && a->limbs[a->n - 1] == 0) a->n--;
}

// Computes a * m + c in place. A limb product plus a 32-bit carry fits in 64 bits. When a is zero
// the loop does not run and c becomes the first limb, which is how the first digit enters.
void otf_big_mul_add(OtfBig* a, u32 m, u32 c) {
    u64 carry = c;
    for (u32 i = 0; i < a->n; i++) {
        u64 v = (u64)a->limbs[i] * m + carry;
        a->limbs[i] = (u32)v;
        carry = v >> 32;
    }
    if (carry) {
        QV_ASSERT(a->n < OTF_BIG_LIMBS);
        a->limbs[a->n++] = (u32)carry;
    }
    otf_big_trim(a);
}

void otf_big_mul_pow10(OtfBig* a, u32 e) {
    static const u32 POW10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    // 10^9 is the largest power of ten that fits a limb, so e = 20 takes two steps of 10^9 and one
    // of 10^2.
    for (; e >= 9; e -= 9) otf_big_mul_add(a, POW10[9], 0);
    if (e) otf_big_mul_add(a, POW10[e], 0);
}

void otf_big_shl(OtfBig* a, u32 bits) {
    if (a->n == 0) return;
    u32 limbs = bits / 32, shift = bits % 32;
    // One limb beyond the whole-limb shift is required even when shift is 0, because the next line
    // writes it.
    QV_ASSERT(a->n + limbs + 1 <= OTF_BIG_LIMBS);
    a->limbs[a->n + limbs] = 0;
    // Going from the top limb down reads each source limb before the shifted result overwrites it.
    for (u32 i = a->n; i-- > 0;) {
        u32 v = a->limbs[i];
        // Shifting a 32-bit value by 32 is undefined, so whole-limb shifts skip the spill.
        if (shift) a->limbs[i + limbs + 1] |= v >> (32 - shift);
        a->limbs[i + limbs] = v << shift;
    }
    for (u32 i = 0; i < limbs; i++) a->limbs[i] = 0;
    a->n += limbs + 1;
    otf_big_trim(a);
}

// Requires a >= b: a borrow out of the top limb is dropped, and limbs of b past a->n are not read.
void otf_big_sub(OtfBig* a, const OtfBig* b) {
    u64 borrow = 0;
    for (u32 i = 0; i < a->n; i++) {
        u64 sub = (u64)(i < b->n ? b->limbs[i] : 0) + borrow;
        u64 v = (u64)a->limbs[i] - sub;
        a->limbs[i] = (u32)v;
        borrow = (v >> 63) & 1;
    }
    otf_big_trim(a);
}

i32 otf_big_cmp(const OtfBig* a, const OtfBig* b) {
    if (a->n != b->n) return a->n < b->n ? -1 : 1;
    for (u32 i = a->n; i-- > 0;)
        if (a->limbs[i] != b->limbs[i]) return a->limbs[i] < b->limbs[i] ? -1 : 1;
    return 0;
}

u32 otf_big_bits(const OtfBig* a) {
    if (a->n == 0) return 0;
    return 32 * (a->n - 1) + (32 - (u32)__builtin_clz(a->limbs[a->n - 1]));
}

// Accepts the whole text or nothing: "-.5e3" parses, "." and trailing characters do not. Overflow
// gives a signed infinity and underflow a signed zero, both with true; on false out_bits is left
// untouched.
bool otf_parse_double(const char* text, u32 length, u64* out_bits, Allocator* alloc) {
    u32 at = 0;
    u64 sign = 0;
    if (at < length && (text[at] == '+' || text[at] == '-')) sign = text[at++] == '-' ? 1ull << 63 : 0;
    u32 int_start = at;
    while (at < length && text[at] >= '0' && text[at] <= '9') at++;
    u32 int_end = at, frac_start = at, frac_end = at;
    if (at < length && text[at] == '.') {
        frac_start = ++at;
        while (at < length && text[at] >= '0' && text[at] <= '9') at++;
        frac_end = at;
    }
    if (int_end == int_start && frac_end == frac_start) return false;
    // The exponent accumulates in 64 bits: digits past 2^28 in magnitude are ignored.
    i64 exponent = 0;
    if (at < length && (text[at] == 'e' || text[at] == 'E')) {
        at++;
        bool negative = at < length && text[at] == '-';
        if (at < length && (text[at] == '+' || text[at] == '-')) at++;
        u32 digits = 0;
        for (; at < length && text[at] >= '0' && text[at] <= '9'; at++, digits++)
            if (exponent < 268435456) exponent = exponent * 10 + (text[at] - '0');
        if (!digits) return false;
        if (negative) exponent = -exponent;
    }
    if (at != length) return false;
    // Significant digits; more than the big integers can carry through the division is refused.
    u32 d = 0;
    for (u32 i = int_start; i < frac_end; i++) {
        if (i == int_end) continue;  // the point
        if (d == 0 && text[i] == '0') continue;
        d++;
    }
    if (d > OTF_DECIMAL_MAX_DIGITS) return false;
    if (d == 0) {
        *out_bits = sign;
        return true;
    }
    // The value is now the digits as an integer times 10^e: "12.50" is 1250 with e = -2.
    i64 e = exponent - (i64)(frac_end - frac_start);
    // The value lies in [10^(e+d-1), 10^(e+d)), so here it is at least 10^310. This check and the
    // one for tiny values also bound the powers of ten built below.
    if (e + d > 310) {
        *out_bits = sign | 0x7FF0000000000000ull;
        return true;
    }
    if (e + d < -324) {
        *out_bits = sign;
        return true;
    }
    OtfBig* n = big_new(alloc);
    OtfBig* s = big_new(alloc);
    OtfBig* t = big_new(alloc);
    bool started = false;
    for (u32 i = int_start; i < frac_end; i++) {
        if (i == int_end) continue;
        if (!started && text[i] == '0') continue;
        started = true;
        otf_big_mul_add(n, 10, (u32)(text[i] - '0'));
    }
    big_set(s, 1);
    if (e >= 0)
        otf_big_mul_pow10(n, (u32)e);
    else
        otf_big_mul_pow10(s, (u32)-e);
    // The difference in bit lengths is floor(log2(n/s)) or one more, and a single comparison
    // settles which. For 0.1, n = 1 and s = 10 give f = 1 - 4 = -3; 1 << 3 is below 10, so k = -4.
    i32 f = (i32)otf_big_bits(n) - (i32)otf_big_bits(s);
    if (f >= 0) {
        big_copy(t, s);
        otf_big_shl(t, (u32)f);
        i32 k = otf_big_cmp(n, t) < 0 ? f - 1 : f;
        f = k;
    } else {
        big_copy(t, n);
        otf_big_shl(t, (u32)-f);
        i32 k = otf_big_cmp(t, s) < 0 ? f - 1 : f;
        f = k;
    }
    i32 k = f;
    if (k > 1023) {
        *out_bits = sign | 0x7FF0000000000000ull;
        return true;
    }
    // tx is the exponent of the quotient's lowest bit. The floor of -1074 gives subnormals fewer
    // than 53 bits.
    i32 tx = k - 52;
    if (tx < -1074) {
        tx = -1074;
        otf_big_shl(n, 1074);
    } else if (tx >= 0) {
        otf_big_shl(s, (u32)tx);
    } else {
        otf_big_shl(n, (u32)-tx);
    }
    u64 q = 0;
    // Binary long division: q collects floor(n/s) and n is left holding the remainder, which then
    // decides the rounding.
    for (i32 b = 53; b >= 0; b--) {
        big_copy(t, s);
        otf_big_shl(t, (u32)b);
        if (otf_big_cmp(t, n) <= 0) {
            otf_big_sub(n, t);
            q |= 1ull << b;
        }
    }
    otf_big_shl(n, 1);
    i32 c = otf_big_cmp(n, s);
    if (c > 0 || (c == 0 && (q & 1))) q++;
    // Rounding up 53 one bits carries into a 54th, so the quotient is halved and the exponent
    // raised.
    if (q == 1ull << 53) {
        tx++;
        q = 1ull << 52;
    }
    if (tx + 52 > 1023) {
        *out_bits = sign | 0x7FF0000000000000ull;
        return true;
    }
    // 1.0 has tx = -52 and gets the biased exponent 1023. A subnormal rounded up to 2^52 also
    // lands here, with exponent field 1.
    if (q >= 1ull << 52)
        *out_bits = sign | (u64)(tx + 1075) << 52 | (q & ((1ull << 52) - 1));
    else
        *out_bits = sign | q;
    return true;
}
