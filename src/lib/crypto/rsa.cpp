// rsa.cpp: RSA key loading, PSS signing with the CRT, PSS and PKCS#1 v1.5 verification, and the
// Montgomery multi-precision layer under them.
#include "lib/crypto/rsa.h"

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/rsa_ifma.h"
#include "lib/crypto/internal/rsa_mulx.h"
#include "lib/crypto/sha256.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Wide enough for a limb product plus two more limbs: (2^64-1)^2 + 2·(2^64-1) = 2^128-1. The
// multiply-and-carry steps below rely on this, adding an old limb and a carry to each product
// without overflow.
typedef unsigned __int128 u128;

// The volatile round trip hides the value from the optimizer, so a mask built from secret bits
// stays a mask and is not turned back into a branch.
static u64 rsa_barrier(u64 x) {
    volatile u64 slot = x;
    return slot;
}

// ---- byte strings and limbs ----

int rsa_be_to_limbs(const u8* bytes, u32 len, u64* limbs, u32 count) {
    // Leading zeros go first, so a padded number is judged by its value and not by its length. An
    // empty or all-zero input gives zero in every limb, and a number that is too long leaves limbs
    // untouched.
    while (len > 0 && bytes[0] == 0) {
        bytes++;
        len--;
    }
    if (len > 8 * count) return 0;
    for (u32 i = 0; i < count; i++) limbs[i] = 0;
    for (u32 i = 0; i < len; i++) limbs[i / 8] |= (u64)bytes[len - 1 - i] << (8 * (i % 8));
    return 1;
}

// Bytes beyond the limbs come out as zero, while a len too short for the value drops its high
// bytes without any signal, so callers pass a len that covers the modulus.
void rsa_limbs_to_be(const u64* limbs, u32 count, u8* out, u32 len) {
    for (u32 i = 0; i < len; i++) out[len - 1 - i] = i / 8 < count ? (u8)(limbs[i / 8] >> (8 * (i % 8))) : 0;
}

u32 rsa_bit_length(const u8* bytes, u32 len) {
    for (u32 i = 0; i < len; i++) {
        // The byte is widened to 32 bits before the zeros are counted, which adds 24 of them, and
        // the +24 takes them back. For 01 00 01 this is 8·3 - 31 + 24 = 17.
        if (bytes[i]) return 8 * (len - i) - (u32)__builtin_clz(bytes[i]) + 24;
    }
    return 0;
}

// Rounds up: 2048 bits take 32 limbs, 2049 take 33.
u32 rsa_limb_count(u32 bits) {
    return (bits + 63) / 64;
}

// Equal numbers count as "not below", so the callers that test against n also refuse a value equal
// to n.
int rsa_ge(const u64* a, const u64* b, u32 count) {
    for (u32 i = count; i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return 1;
}

// Newton's iteration: an odd m is its own inverse modulo 8, which gives 3 correct bits, and each
// step doubles them. The first line reaches 6, the loop 12, 24, 48 and 96, more than the 64
// needed. The return line is one more step with its sign turned, which yields the negated inverse.
u64 rsa_m0(u64 m) {
    u64 x = (2 - m * m) * m;
    for (int i = 0; i < 4; i++) x *= 2 - x * m;
    return (x * m - 2) * x;
}

u64 rsa_mulhi(u64 a, u64 b) {
    return (u64)(((u128)a * b) >> 64);
}

// ---- Montgomery arithmetic ----

void rsa_csub(u64* out, const u64* t, u64 top, const u64* m, u32 count, u64* scratch) {
    // One subtraction is enough only because callers keep top·R + t below 2m. The difference is
    // always computed and the choice made by mask, so timing does not tell which one was taken.
    // out is written after the last read of t for the borrow, which is what lets the two be the
    // same array.
    u64 borrow = 0;
    for (u32 j = 0; j < count; j++) {
        const u128 d = (u128)t[j] - m[j] - borrow;
        // A negative difference wraps around in 128 bits and sets every bit above the low 64, so
        // bit 64 is the borrow.
        scratch[j] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
    // t + top·R - m is negative exactly when it borrowed and nothing stood above the top limb.
    const u64 keep = rsa_barrier(0 - (borrow & (1 ^ (top & 1))));
    for (u32 j = 0; j < count; j++) out[j] = (t[j] & keep) | (scratch[j] & ~keep);
}

// Gives a·b/R mod m with R = 2^(64 count), for odd m and m0 = rsa_m0(m[0]). One product therefore
// leaves a factor R^-1, which callers cancel with a factor of R or R^2.
void rsa_mont_mul(u64* out, const u64* a, const u64* b, const u64* m, u32 count, u64 m0, u64* scratch) {
    if (crypto_cpu_mulx()) return qv_avx2::rsa_mont_mul(out, a, b, m, count, m0, scratch);
    rsa_mont_mul_portable(out, a, b, m, count, m0, scratch);
}

// Interleaves multiplication and reduction: each round adds a·b[i], then a multiple of m that
// clears the lowest limb, and moves everything down one limb. The sum thus never needs more than
// count + 2 limbs, and out is untouched until the end.
void rsa_mont_mul_portable(u64* out, const u64* a, const u64* b, const u64* m, u32 count, u64 m0, u64* scratch) {
    u64* t = scratch;
    for (u32 j = 0; j < count + 2; j++) t[j] = 0;
    for (u32 i = 0; i < count; i++) {
        const u64 bi = b[i];
        u64 c = 0;
        for (u32 j = 0; j < count; j++) {
            const u128 s = (u128)a[j] * bi + t[j] + c;
            t[j] = (u64)s;
            c = (u64)(s >> 64);
        }
        u128 s = (u128)t[count] + c;
        t[count] = (u64)s;
        t[count + 1] = (u64)(s >> 64);
        // m0 is -m^-1, so t[0] + u·m[0] is 0 modulo 2^64. Only the carry of that limb matters, and
        // the loop below starts at 1 and stores to j - 1, which is the division by 2^64.
        const u64 u = t[0] * m0;
        s = (u128)u * m[0] + t[0];
        c = (u64)(s >> 64);
        for (u32 j = 1; j < count; j++) {
            s = (u128)u * m[j] + t[j] + c;
            t[j - 1] = (u64)s;
            c = (u64)(s >> 64);
        }
        s = (u128)t[count] + c;
        t[count - 1] = (u64)s;
        t[count] = t[count + 1] + (u64)(s >> 64);
    }
    // With a and b below m the sum is below 2m here, so a single conditional subtraction completes
    // the reduction.
    rsa_csub(out, t, t[count], m, count, t + count + 2);
}

void rsa_double_mod(u64* x, u32 times, const u64* m, u32 count, u64* scratch) {
    for (u32 d = 0; d < times; d++) {
        u64 carry = 0;
        for (u32 j = 0; j < count; j++) {
            const u64 v = x[j];
            x[j] = (v << 1) | carry;
            carry = v >> 63;
        }
        // The bit shifted out of the top limb goes in as top. Since x was below m, 2x is below 2m,
        // and subtracting m once restores that for the next round.
        rsa_csub(x, x, carry, m, count, scratch);
    }
}

// Doubling 2^(bits-1) up to R·2^count mod m, then six Montgomery squarings: each doubles the exponent
// of the Montgomery form, (R·2^c)^2 / R = R·2^(2c), so 2^count becomes 2^(64·count) = R.
void rsa_rr(u64* out, const u64* m, u32 count, u64* scratch) {
    // Finds the highest non-zero limb, because a modulus may be shorter than its array: an odd
    // n_limbs makes half_limbs·2 one limb more than n has.
    u32 top = count - 1;
    while (top > 0 && m[top] == 0) top--;
    const u32 bits = 64 * top + 64 - (u32)__builtin_clzll(m[top] | 1);
    u64* x = scratch;
    u64* work = scratch + count;
    for (u32 j = 0; j < count; j++) x[j] = 0;
    // This power of two has the same top bit as m, and an odd m above 1 is larger than it, so x
    // starts out reduced as rsa_double_mod requires.
    x[(bits - 1) / 64] = 1ULL << ((bits - 1) % 64);
    rsa_double_mod(x, 64 * count - bits + 1 + count, m, count, work);
    const u64 m0 = rsa_m0(m[0]);
    for (int s = 0; s < 6; s++) rsa_mont_mul(x, x, x, m, count, m0, work);
    for (u32 j = 0; j < count; j++) out[j] = x[j];
}

void rsa_reduce_wide(u64* out, const u64* a, const u64* m, u32 count, u64 m0, const u64* rr, u64* scratch) {
    u64* t = scratch;  // 2 count + 1 limbs
    for (u32 j = 0; j < 2 * count; j++) t[j] = a[j];
    t[2 * count] = 0;
    // Each round clears limb i by adding a multiple of m, so after count rounds the low half is
    // zero and the upper half holds (a + multiple of m)/R. For a below m·R that is below 2m,
    // within reach of one rsa_csub.
    for (u32 i = 0; i < count; i++) {
        const u64 u = t[i] * m0;
        u64 c = 0;
        for (u32 j = 0; j < count; j++) {
            const u128 s = (u128)u * m[j] + t[i + j] + c;
            t[i + j] = (u64)s;
            c = (u64)(s >> 64);
        }
        // The carry is pushed through to the extra top limb in every round with no early exit, so
        // the running time does not depend on a.
        for (u32 j = i + count; j <= 2 * count; j++) {
            const u128 s = (u128)t[j] + c;
            t[j] = (u64)s;
            c = (u64)(s >> 64);
        }
    }
    rsa_csub(out, t + count, t[2 * count], m, count, t + 2 * count + 1);
    rsa_mont_mul(out, out, rr, m, count, m0, scratch);  // undo the factor R^-1
}

// Plain square-and-multiply from the top bit of e. For e = 65537 the top bit is 16: 15 squarings
// in the loop, one after it, and a last product with base. For e = 3 the loop does not run at all.
void rsa_exp_public(u64* out, const u64* base, u64 e, const u64* m, u32 count, u64 m0, const u64* rr, u64* scratch) {
    u64* bm = scratch;
    u64* x = scratch + count;
    u64* one = scratch + 2 * count;
    u64* work = scratch + 3 * count;
    for (u32 j = 0; j < count; j++) one[j] = j == 0;
    rsa_mont_mul(bm, base, rr, m, count, m0, work);
    for (u32 j = 0; j < count; j++) x[j] = bm[j];
    if (e == 0) {
        for (u32 j = 0; j < count; j++) out[j] = one[j];
        return;
    }
    int bit = 63;
    while (bit > 0 && !((e >> bit) & 1)) bit--;
    // From the bit under the top one down to bit 1 in Montgomery form; the last step multiplies by
    // the plain base (or by 1), which takes the result out of Montgomery form on the way.
    for (int b = bit - 1; b >= 1; b--) {
        rsa_mont_mul(x, x, x, m, count, m0, work);
        if ((e >> b) & 1) rsa_mont_mul(x, x, bm, m, count, m0, work);
    }
    if (bit >= 1) rsa_mont_mul(x, x, x, m, count, m0, work);
    // Multiplying a value in Montgomery form by a plain one leaves a plain result, so the last
    // factor base does two jobs. An even e, or e = 1, has no factor left to multiply in and uses 1
    // instead.
    rsa_mont_mul(out, x, bit >= 1 && (e & 1) ? base : one, m, count, m0, work);
}

void rsa_exp_secret(u64* out, const u64* base, const u64* exp, u32 exp_bits, const u64* m, u32 count, u64 m0,
                    const u64* rr, u64* scratch) {
    u64* table = scratch;  // 16 entries of count limbs
    u64* x = scratch + 16 * count;
    u64* sel = x + count;
    u64* work = sel + count;
    // Entry 0 is 1 in Montgomery form (R mod m), so a zero window multiplies by one like any other
    // window and needs no special case.
    for (u32 j = 0; j < count; j++) sel[j] = j == 0;
    rsa_mont_mul(table, sel, rr, m, count, m0, work);
    rsa_mont_mul(table + count, base, rr, m, count, m0, work);
    for (u32 i = 2; i < 16; i++)
        rsa_mont_mul(table + i * count, table + (i - 1) * count, table + count, m, count, m0, work);
    for (u32 j = 0; j < count; j++) x[j] = table[j];
    // Works from the top window down, always with four squarings and one product. 1024 exponent
    // bits give 256 such rounds whatever the exponent, leading zeros included.
    for (u32 w = (exp_bits + 3) / 4; w-- > 0;) {
        for (int s = 0; s < 4; s++) rsa_mont_mul(x, x, x, m, count, m0, work);
        const u32 pos = 4 * w;  // a window never straddles a limb
        const u64 index = (exp[pos / 64] >> (pos % 64)) & 15;
        for (u32 j = 0; j < count; j++) sel[j] = 0;
        // Reads all 16 entries and keeps one by mask, so the memory access pattern does not reveal
        // the exponent bits. For d = 0 the shift gives 0 and the mask is 0 - 1, all ones; for any
        // other d the top bit of d | -d is set and the mask is 0.
        for (u64 i = 0; i < 16; i++) {
            const u64 d = i ^ index;
            const u64 mask = rsa_barrier(((d | (0 - d)) >> 63) - 1);  // all ones when i == index
            for (u32 j = 0; j < count; j++) sel[j] |= table[i * count + j] & mask;
        }
        rsa_mont_mul(x, x, sel, m, count, m0, work);
    }
    for (u32 j = 0; j < count; j++) sel[j] = j == 0;
    rsa_mont_mul(out, x, sel, m, count, m0, work);
}

int rsa_ifma_usable(void) {
    return crypto_cpu_mulx() && (crypto_cpu_features() & CRYPTO_CPU_IFMA);
}

// The IFMA loop works in radix 2^52; its Montgomery form (times 2^(52 digits) mod m) is entered here.
u64 rsa_exp_pair_scratch(u32 count) {
    // Sized for the path rsa_exp_secret_pair will take, with the same test, but never below what
    // the rsa_exp_secret fallback needs. At count = 16 that floor is 322 limbs.
    const u64 wide = rsa_ifma_usable() && count <= qv_avx512::RSA_IFMA_MAX_LIMBS
                         ? 4 * (u64)count + qv_avx512::rsa_ifma_scratch(count)
                         : 0;
    return wide > 20 * (u64)count + 2 ? wide : 20 * (u64)count + 2;
}

void rsa_exp_secret_pair(u64* const out[2], const u64* const base[2], const u64* const exp[2], const u64* const m[2],
                         const u64 m0[2], const u64* const rr[2], u32 count, u64* scratch) {
    // This test has to match the one in rsa_exp_pair_scratch, or the buffer is sized for the other
    // path. The fallback finishes half 0 before it reads half 1, so out[0] must not overlap the
    // inputs of the second half.
    if (!rsa_ifma_usable() || count > qv_avx512::RSA_IFMA_MAX_LIMBS) {
        for (int i = 0; i < 2; i++)
            rsa_exp_secret(out[i], base[i], exp[i], 64 * count, m[i], count, m0[i], rr[i], scratch);
        return;
    }
    // Number of doublings from R = 2^(64 count) to the 2^52 form: for count = 16 there are 20
    // digits, so 1040 - 1024 = 16.
    const u32 shift = 52 * qv_avx512::rsa_ifma_digits(count) - 64 * count;
    qv_avx512::RsaIfmaPow pow[2];
    u64* work = scratch + 4 * count;
    for (int i = 0; i < 2; i++) {
        u64* b = scratch + 2 * i * count;
        u64* one = b + count;
        for (u32 j = 0; j < count; j++) one[j] = j == 0;
        rsa_mont_mul(one, one, rr[i], m[i], count, m0[i], work);  // R mod m
        rsa_mont_mul(b, base[i], rr[i], m[i], count, m0[i], work);
        rsa_double_mod(one, shift, m[i], count, work);
        rsa_double_mod(b, shift, m[i], count, work);
        pow[i] = {out[i], b, one, exp[i], m[i]};
    }
    qv_avx512::rsa_ifma_exp_pair(pow, 64 * count, count, work);
}

// ---- hashing ----

void rsa_mgf1_xor(const u8* seed, u32 seed_len, u8* buf, u32 len) {
    Sha256 seeded;
    sha256_init(&seeded);
    sha256_update(&seeded, seed, seed_len);
    u8 block[32], counter[4];
    // Every block hashes the seed followed by a big-endian counter. Forking the context saves
    // feeding the seed again, and a last partial block is cut off: 223 bytes use seven blocks and
    // drop one byte.
    for (u32 done = 0, c = 0; done < len; c++) {
        Sha256 h = seeded;  // a fork of the seeded context
        store_be32(counter, c);
        sha256_update(&h, counter, 4);
        sha256_final(&h, block);
        for (u32 i = 0; i < 32 && done < len; i++) buf[done++] ^= block[i];
    }
    crypto_wipe(&seeded, sizeof seeded);
    crypto_wipe(block, sizeof block);
}

void rsa_pss_hash(const u8 digest[32], const u8 salt[32], u8 out[32]) {
    // The hashed message is eight zero bytes, the digest and the salt: 8 + 32 + 32 = 72.
    u8 m[72] = {0};
    for (int i = 0; i < 32; i++) {
        m[8 + i] = digest[i];
        m[40 + i] = salt[i];
    }
    sha256(m, sizeof m, out);
}

// ---- scratch ----

struct RsaScratch {
    TempScope scope;
    u64* base;
    u64 limbs;
    u64 used;
};

static void scratch_begin(RsaScratch* s, u64 limbs) {
    Arena* arena = temp_arena_get(nullptr);
    s->scope = temp_scope_begin(arena);
    s->base = (u64*)arena_push(arena, limbs * 8, 16, 1);
    s->limbs = limbs;
    s->used = 0;
}

static u64* scratch_take(RsaScratch* s, u64 limbs) {
    // Nothing is checked against limbs: the takes must add up to no more than scratch_begin was
    // given, so a change to one size has to be made in both places.
    u64* p = s->base + s->used;
    s->used += limbs;
    return p;
}

static void scratch_end(RsaScratch* s, int secret) {
    // The wipe has to come before the scope ends, since the memory may be handed out again
    // afterwards.
    if (secret) crypto_wipe(s->base, (u32)(s->limbs * 8));
    temp_scope_end(s->scope);
}

// ---- keys ----

u32 rsa_key_bytes(const RsaKey* key) {
    return (key->bits + 7) / 8;
}

static int key_load_checked(RsaKey* key, const RsaKeyParts* parts, u64* scratch) {
    // n_len is signed, so it is tested before the cast; a negative length would turn into a huge
    // unsigned one.
    if (parts->n_len <= 0) return 0;
    const u32 bits = rsa_bit_length(parts->n, (u32)parts->n_len);
    if (bits < 2048 || bits > 4096) return 0;
    const u32 nl = rsa_limb_count(bits), hl = (nl + 1) / 2;
    if (!rsa_be_to_limbs(parts->n, (u32)parts->n_len, key->n, nl)) return 0;
    if (!rsa_be_to_limbs(parts->e, parts->e_len, &key->e, 1)) return 0;
    // Both primes and all CRT values must fit half_limbs. dp and dq are not compared with e here;
    // a wrong one shows up later, when the self-check in rsa_pss_sign fails.
    if (!rsa_be_to_limbs(parts->p, parts->p_len, key->p, hl) || !rsa_be_to_limbs(parts->q, parts->q_len, key->q, hl) ||
        !rsa_be_to_limbs(parts->dp, parts->dp_len, key->dp, hl) ||
        !rsa_be_to_limbs(parts->dq, parts->dq_len, key->dq, hl) ||
        !rsa_be_to_limbs(parts->qinv, parts->qinv_len, key->qinv, hl))
        return 0;
    // Parity comes before any Montgomery setup, because rsa_m0 and rsa_rr only work for odd
    // moduli.
    if (key->e < 3 || !(key->e & 1) || !(key->n[0] & 1) || !(key->p[0] & 1) || !(key->q[0] & 1)) return 0;
    // qinv < p, from the borrow of qinv - p over every limb (both are secret).
    u64 borrow = 0;
    for (u32 j = 0; j < hl; j++) borrow = (u64)((((u128)key->qinv[j] - key->p[j] - borrow)) >> 64) & 1;
    if (!borrow) return 0;
    key->bits = bits;
    key->n_limbs = nl;
    key->half_limbs = hl;
    key->n_minv = rsa_m0(key->n[0]);
    key->p_minv = rsa_m0(key->p[0]);
    key->q_minv = rsa_m0(key->q[0]);
    rsa_rr(key->rr_n, key->n, nl, scratch);
    rsa_rr(key->rr_p, key->p, hl, scratch);
    rsa_rr(key->rr_q, key->q, hl, scratch);
    // p·q must be n, limb for limb (zero above n's limbs).
    u64* prod = scratch;
    for (u32 j = 0; j < 2 * hl; j++) prod[j] = 0;
    for (u32 i = 0; i < hl; i++) {
        u64 c = 0;
        for (u32 j = 0; j < hl; j++) {
            const u128 s = (u128)key->p[i] * key->q[j] + prod[i + j] + c;
            prod[i + j] = (u64)s;
            c = (u64)(s >> 64);
        }
        // Plain assignment is right: earlier rows stopped at limb i + hl - 1, so this one has not
        // been written yet.
        prod[i + hl] = c;
    }
    // Differences are gathered over all limbs and tested once, so the time taken does not show
    // where a mismatch lies.
    u64 diff = 0;
    for (u32 j = 0; j < 2 * hl; j++) diff |= prod[j] ^ (j < nl ? key->n[j] : 0);
    return diff == 0;
}

int rsa_key_load(RsaKey* key, const RsaKeyParts* parts) {
    crypto_wipe(key, sizeof *key);
    RsaScratch s;
    scratch_begin(&s, 264);  // 2112 bytes: R^2 of a 4096-bit modulus, or the product p·q
    const int ok = key_load_checked(key, parts, s.base);
    scratch_end(&s, 1);
    // By now key->bits may be set although the product test failed. Wiping brings it back to 0,
    // which rsa_pss_sign takes as no key.
    if (!ok) crypto_wipe(key, sizeof *key);
    return ok;
}

// ---- signing ----

u32 rsa_pss_sign(const RsaKey* key, const u8 digest[32], CryptoRng* rng, u8* out, u32 out_cap) {
    // em_len covers bits - 1 bits, one fewer than the modulus. At 2048 bits both lengths are 256,
    // but at 2049 bits k is 257 and em_len 256.
    const u32 k = rsa_key_bytes(key), em_len = (key->bits + 6) / 8;
    if (key->bits == 0 || out_cap < k || em_len <= 65) return 0;
    const u32 nl = key->n_limbs, hl = key->half_limbs;
    RsaScratch s;
    const u64 work_limbs = rsa_exp_pair_scratch(hl);
    // The exact sum of the takes below: nl + 1, nl, 2 hl, three times hl, 2 hl + 1, nl, work_limbs
    // and 5 nl + 2.
    scratch_begin(&s, 8 * (u64)nl + 7 * (u64)hl + 4 + work_limbs);
    u8* em = (u8*)scratch_take(&s, nl + 1);
    u64* m = scratch_take(&s, nl);
    u64* wide = scratch_take(&s, 2 * hl);
    u64* m1 = scratch_take(&s, hl);
    u64* m2 = scratch_take(&s, hl);
    u64* h = scratch_take(&s, hl);
    u64* sig = scratch_take(&s, 2 * hl + 1);
    u64* check = scratch_take(&s, nl);
    u64* work = scratch_take(&s, work_limbs);
    u64* work_n = scratch_take(&s, 5 * (u64)nl + 2);

    // Encoded message: PS zeros, 0x01, salt, then H and 0xBC; DB masked with MGF1(H).
    u8* salt = em + em_len - 65;
    // No line here writes PS, so its zeros have to be in the memory scratch_begin obtained. With
    // em_len = 256 the 0x01 is at 190, the salt at 191 to 222, H at 223 to 254 and 0xBC at 255.
    em[em_len - 66] = 0x01;
    crypto_rng_fill(rng, salt, 32);
    // H must be computed before the masking, which overwrites the salt in place.
    rsa_pss_hash(digest, salt, em + em_len - 33);
    rsa_mgf1_xor(em + em_len - 33, 32, em, em_len - 33);
    // Clears the bits above bits - 1, one bit at 2048 and none at 2049. That keeps m below
    // 2^(bits-1) and so below n, without which s^e mod n could not equal m.
    em[0] &= (u8)(0xFF >> (8 * em_len - (key->bits - 1)));
    em[em_len - 1] = 0xBC;
    rsa_be_to_limbs(em, em_len, m, nl);

    // m1 = (m mod p)^dp mod p, m2 = (m mod q)^dq mod q.
    for (u32 j = 0; j < 2 * hl; j++) wide[j] = j < nl ? m[j] : 0;
    // The input bound of rsa_reduce_wide holds: m is below p·q, and each prime is below R, so m is
    // below p·R as well as q·R.
    rsa_reduce_wide(m1, wide, key->p, hl, key->p_minv, key->rr_p, work);
    rsa_reduce_wide(m2, wide, key->q, hl, key->q_minv, key->rr_q, work);
    {
        u64* const out[2] = {m1, m2};
        const u64* const base[2] = {m1, m2};
        const u64* const exp[2] = {key->dp, key->dq};
        const u64* const mod[2] = {key->p, key->q};
        const u64 m0[2] = {key->p_minv, key->q_minv};
        const u64* const rr[2] = {key->rr_p, key->rr_q};
        rsa_exp_secret_pair(out, base, exp, mod, m0, rr, hl, work);
    }
    // h = (m1 - m2 mod p) · qinv mod p.
    for (u32 j = 0; j < 2 * hl; j++) wide[j] = j < hl ? m2[j] : 0;
    // m2 is reduced modulo p first because q may be the larger prime, and the difference below
    // needs both terms under p.
    rsa_reduce_wide(h, wide, key->p, hl, key->p_minv, key->rr_p, work);
    u64 borrow = 0;
    for (u32 j = 0; j < hl; j++) {
        const u128 d = (u128)m1[j] - h[j] - borrow;
        h[j] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
    // Adds p back only after a borrow, by mask. With p = 7, m1 = 2 and h = 5 the difference wraps
    // to -3 and becomes 4. The final carry cancels the borrow and is dropped.
    const u64 add = rsa_barrier(0 - borrow);
    u64 carry = 0;
    for (u32 j = 0; j < hl; j++) {
        const u128 t = (u128)h[j] + (key->p[j] & add) + carry;
        h[j] = (u64)t;
        carry = (u64)(t >> 64);
    }
    // The first product leaves h·qinv/R, and the second, with R^2, removes the R^-1.
    rsa_mont_mul(h, h, key->qinv, key->p, hl, key->p_minv, work);
    rsa_mont_mul(h, h, key->rr_p, key->p, hl, key->p_minv, work);
    // s = m2 + h·q.
    for (u32 j = 0; j < 2 * hl + 1; j++) sig[j] = j < hl ? m2[j] : 0;
    for (u32 i = 0; i < hl; i++) {
        u64 c = 0;
        for (u32 j = 0; j < hl; j++) {
            const u128 t = (u128)h[i] * key->q[j] + sig[i + j] + c;
            sig[i + j] = (u64)t;
            c = (u64)(t >> 64);
        }
        for (u32 j = i + hl; j < 2 * hl + 1 && c; j++) {
            const u128 t = (u128)sig[j] + c;
            sig[j] = (u64)t;
            c = (u64)(t >> 64);
        }
    }
    // Self-check: s below n and s^e mod n = m, or nothing is released.
    int ok = 1;
    // rsa_ge looks at nl limbs only, so anything above them has to be ruled out first.
    for (u32 j = nl; j < 2 * hl + 1; j++) ok &= sig[j] == 0;
    if (ok) ok = !rsa_ge(sig, key->n, nl);
    if (ok) {
        // An s that is right modulo just one of the primes gives away a factor of n through
        // gcd(s^e - m, n), so the comparison with m comes before the first write to out.
        rsa_exp_public(check, sig, key->e, key->n, nl, key->n_minv, key->rr_n, work_n);
        u64 diff = 0;
        for (u32 j = 0; j < nl; j++) diff |= check[j] ^ m[j];
        ok = diff == 0;
    }
    if (ok) rsa_limbs_to_be(sig, nl, out, k);
    scratch_end(&s, 1);
    return ok ? k : 0;
}

// ---- verification ----

static const u8 SHA256_DIGEST_INFO[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// The steps both schemes share: key and signature checks, then m = s^e mod n as k bytes into em (which
// holds k bytes). Returns k, or 0 when refused.
static u32 verify_open(const u8* n_bytes, i32 n_len, u64 e, const u8* sig_bytes, i32 sig_len, RsaScratch* s, u8** em) {
    if (n_len <= 0 || sig_len <= 0) return 0;
    while (n_len > 0 && n_bytes[0] == 0) {
        n_bytes++;
        n_len--;
    }
    const u32 bits = rsa_bit_length(n_bytes, (u32)n_len);
    if (bits < 2048 || bits > 4096) return 0;
    const u32 k = (bits + 7) / 8, nl = rsa_limb_count(bits);
    // The signature must be exactly k bytes, so leading zeros are neither stripped nor added here,
    // unlike for n.
    if ((u32)sig_len != k || e < 3 || !(e & 1)) return 0;
    scratch_begin(s, 12 * (u64)nl + 16);
    u64* n = scratch_take(s, nl);
    u64* sig = scratch_take(s, nl);
    u64* rr = scratch_take(s, nl);
    u64* m = scratch_take(s, nl);
    u64* work = scratch_take(s, 5 * (u64)nl + 2);
    *em = (u8*)scratch_take(s, 2 * (u64)nl);  // k bytes of m, then k bytes for the caller
    // After the stripping above n_len equals k, so this reads the whole modulus and nothing past
    // it.
    rsa_be_to_limbs(n_bytes, k, n, nl);
    // From here on a refusal leaves the scope open with s->base set, and the caller has to close
    // it even though 0 comes back.
    if (!(n[0] & 1) || !rsa_be_to_limbs(sig_bytes, k, sig, nl) || rsa_ge(sig, n, nl)) return 0;
    rsa_rr(rr, n, nl, work);
    rsa_exp_public(m, sig, e, n, nl, rsa_m0(n[0]), rr, work);
    rsa_limbs_to_be(m, nl, *em, k);
    return k;
}

int rsa_pkcs1_verify(const u8* n, i32 n_len, u64 e, const u8 digest[32], const u8* sig, i32 sig_len) {
    RsaScratch s = {};
    u8* em = nullptr;
    const u32 k = verify_open(n, n_len, e, sig, sig_len, &s, &em);
    int ok = 0;
    if (k) {
        // Builds the one acceptable block and compares it whole instead of parsing em, so shorter
        // padding or trailing bytes cannot pass. For k = 256: 0xFF at 2 to 203, zero at 204, the
        // 19 prefix bytes at 205, the digest at 224.
        u8* want = em + k;
        want[0] = 0x00;
        want[1] = 0x01;
        for (u32 i = 2; i < k - 52; i++) want[i] = 0xFF;
        want[k - 52] = 0x00;
        for (u32 i = 0; i < 19; i++) want[k - 51 + i] = SHA256_DIGEST_INFO[i];
        for (u32 i = 0; i < 32; i++) want[k - 32 + i] = digest[i];
        ok = crypto_equal(em, want, k);
    }
    if (s.base) scratch_end(&s, 0);
    return ok;
}

int rsa_pss_verify(const u8* n, i32 n_len, u64 e, const u8 digest[32], const u8* sig, i32 sig_len) {
    RsaScratch s = {};
    u8* m = nullptr;
    const u32 k = verify_open(n, n_len, e, sig, sig_len, &s, &m);
    int ok = 0;
    if (k) {
        // verify_open stripped its own copies of the pointer and length, so the zeros are skipped
        // again here.
        while (n_len > 0 && n[0] == 0) {
            n++;
            n_len--;
        }
        const u32 bits = rsa_bit_length(n, (u32)n_len), em_bits = bits - 1, em_len = (bits + 6) / 8;
        const u8 top_mask = (u8)(0xFF >> (8 * em_len - em_bits));
        // When k is one byte longer than em_len, as at 2049 bits, that extra leading byte must be
        // zero and em starts after it.
        ok = em_len >= 66 && (k == em_len || m[0] == 0);
        u8* em = m + (k - em_len);
        // Checked before unmasking: the bits above em_bits must be zero in the signature's own
        // block, since the masking below would hide them.
        if (ok) ok = em[em_len - 1] == 0xBC && (em[0] & ~top_mask) == 0;
        if (ok) {
            u8* h = em + em_len - 33;
            rsa_mgf1_xor(h, 32, em, em_len - 33);
            // The XOR also touched the unused top bits; clearing them keeps mask bits from looking
            // like non-zero padding.
            em[0] &= top_mask;
            u8 nonzero = 0;
            // The 0x01 is expected at one fixed place, so only a 32-byte salt is accepted. At
            // em_len = 256 bytes 0 to 189 must be zero and byte 190 must be 0x01.
            for (u32 i = 0; i < em_len - 66; i++) nonzero |= em[i];
            ok = nonzero == 0 && em[em_len - 66] == 0x01;
            if (ok) {
                u8 want[32];
                rsa_pss_hash(digest, em + em_len - 65, want);
                ok = crypto_equal(want, h, 32);
            }
        }
    }
    // Closes the scope on every path that opened it, refusals included. Nothing is wiped, as
    // verification handles public values only.
    if (s.base) scratch_end(&s, 0);
    return ok;
}
