// mlkem.cpp: ML-KEM-768: number-theoretic transforms, sampling, compression, byte encodings, the
// inner public-key encryption and the key-encapsulation functions with their key checks.
#include "lib/crypto/mlkem.h"

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/sha3.h"

// Builds ML-KEM-768 up from arithmetic mod q: reductions serve the transforms, transforms and
// samplers serve an inner encryption, and encapsulation wraps that with hashing and key checks.
// Coefficients are below q between steps; larger lazy values stay inside the transforms.
// Decapsulation decrypts, encrypts again with the recovered message and compares, so the inner
// encryption has to depend on nothing but its key, message and coins.
static const u32 Q = 3329;
static const u32 BARRETT = 1290167;  // floor(2^32 / q)

// ---- tables (zeta = 17), computed at compile time ----

struct MlkemTable {
    u16 v[128];
};

// Square and multiply from the lowest bit of e. With b below q, each product is below q squared,
// about 11 million, so u32 does not overflow.
static constexpr u32 pow_mod(u32 b, u32 e) {
    u32 r = 1;
    for (; e; e >>= 1, b = b * b % Q)
        if (e & 1) r = r * b % Q;
    return r;
}

// Reverses the low seven bits: 1 becomes 64, 3 becomes 96. With the tables in this order the
// transforms can simply count k upwards.
static constexpr u32 bitrev7(u32 i) {
    u32 r = 0;
    for (int k = 0; k < 7; k++) r |= ((i >> k) & 1) << (6 - k);
    return r;
}

static constexpr MlkemTable make_table(int kind) {
    MlkemTable t = {};
    for (u32 i = 0; i < 128; i++) {
        const u32 z = pow_mod(17, bitrev7(i));
        if (kind == 0) t.v[i] = (u16)z;                                // forward twiddles
        // q is prime, so z^(q-2) is the inverse of z.
        if (kind == 1) t.v[i] = (u16)pow_mod(z, Q - 2);                // their inverses
        if (kind == 2) t.v[i] = (u16)pow_mod(17, 2 * bitrev7(i) + 1);  // base-multiplication factors
    }
    return t;
}

static constexpr MlkemTable ZETAS = make_table(0);
static constexpr MlkemTable ZETAS_INV = make_table(1);
static constexpr MlkemTable GAMMAS = make_table(2);
static_assert(ZETAS.v[1] == 1729 && ZETAS_INV.v[0] == 1 && GAMMAS.v[0] == 17, "ML-KEM twiddle tables");

// ---- reductions ----

u16 mlkem_barrett(u32 x) {
    // BARRETT is rounded down, so h is the true quotient or one less: 2^32 - 1290167 * 3329 = 1353
    // is below q, which keeps the error under one for every u32. For x = 3329, h is 0 and the
    // result stays 3329.
    const u32 h = (u32)(((u64)x * BARRETT) >> 32);
    return (u16)(x - h * Q);
}

u16 mlkem_csub(u16 x) {
    const u32 d = (u32)x - Q;
    // x - q wraps and sets bit 31 when x is below q. The result is below q only if x was below 2q.
    const u32 negative = 0u - (d >> 31);  // all ones when x < q
    return (u16)((x & negative) | (d & ~negative));
}

u16 mlkem_reduce(u32 x) {
    return mlkem_csub(mlkem_barrett(x));
}

static void mlkem_poly_add(u16 out[256], const u16 a[256], const u16 b[256]) {
    for (int i = 0; i < 256; i++) out[i] = mlkem_csub((u16)(a[i] + b[i]));
}

static void mlkem_poly_sub(u16 out[256], const u16 a[256], const u16 b[256]) {
    // Adding q first keeps the difference positive; inputs below q give 1 to 2q - 1, which one
    // conditional subtraction can handle.
    for (int i = 0; i < 256; i++) out[i] = mlkem_csub((u16)(a[i] + Q - b[i]));
}

// ---- transforms ----

void mlkem_ntt(u16 p[256]) {
    // k takes entries 1 to 127, one per block over seven layers. The layers stop at len 2, leaving
    // 128 polynomials of degree one, which is why products need mlkem_basemul_acc.
    u32 k = 1;
    for (u32 len = 128; len >= 2; len >>= 1) {
        for (u32 start = 0; start < 256; start += 2 * len) {
            const u32 z = ZETAS.v[k++];
            for (u32 j = start; j < start + len; j++) {
                const u32 t = mlkem_barrett(z * p[j + len]);
                const u32 a = p[j];
                p[j] = (u16)(a + t);
                // Sums stay unreduced: t is below 2q, so each layer raises the bound by 2q, and
                // inputs below q end below 15q = 49935, which fits a u16. The added 2q keeps a - t
                // from going negative.
                p[j + len] = (u16)(a - t + 2 * Q);
            }
        }
    }
    for (int i = 0; i < 256; i++) p[i] = mlkem_reduce(p[i]);
}

void mlkem_invntt(u16 p[256]) {
    u32 w[256];
    for (int i = 0; i < 256; i++) w[i] = p[i];
    for (int c = 6; c >= 0; c--) {
        const u32 len = 1u << (7 - c);
        // Undoes the layers of mlkem_ntt last to first: c = 6 gives len 2 and k from 64, c = 0
        // gives len 128 and k = 1, so each block meets the inverse of its own twiddle.
        u32 k = 1u << c;
        for (u32 start = 0; start < 256; start += 2 * len) {
            const u32 z = ZETAS_INV.v[k++];
            for (u32 j = start; j < start + len; j++) {
                const u32 a = w[j], b = w[j + len];
                w[j] = a + b;
                // The sums double their bound per layer, so b is below 64q here and the added
                // multiple of q keeps the difference positive. The factor is below 192q, and 3328
                // times that, about 2.13 billion, fits u32.
                w[j + len] = mlkem_barrett(z * (a - b + 128 * Q));
            }
        }
    }
    // The seven layers leave a factor of 128, and 3303 is its inverse: 128 * 3303 = 127 * 3329 +
    // 1.
    for (int i = 0; i < 256; i++) p[i] = mlkem_reduce(w[i] * 3303u);
}

void mlkem_basemul_acc(u16 acc[256], const u16 a[256], const u16 b[256]) {
    for (int i = 0; i < 128; i++) {
        const u32 a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
        // Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - gamma, so a1 b1 folds back times gamma.
        // Without its own reduction that product could reach 3328^3 and overflow u32.
        const u32 c0 = mlkem_reduce(a0 * b0 + GAMMAS.v[i] * (u32)mlkem_reduce(a1 * b1));
        const u32 c1 = mlkem_reduce(a0 * b1 + a1 * b0);
        acc[2 * i] = mlkem_csub((u16)(acc[2 * i] + c0));
        acc[2 * i + 1] = mlkem_csub((u16)(acc[2 * i + 1] + c1));
    }
}

// acc = sum over j of a[j] ∘ b[j], three terms.
static void mlkem_dot3(u16 acc[256], const u16 a[3][256], const u16 b[3][256]) {
    // mlkem_basemul_acc adds to what acc holds and needs it below q, so the sum starts from zero;
    // acc must not be one of the inputs.
    for (int i = 0; i < 256; i++) acc[i] = 0;
    for (int j = 0; j < 3; j++) mlkem_basemul_acc(acc, a[j], b[j]);
}

// ---- compression ----

u16 mlkem_compress(u16 x, u32 d) {
    const u32 y = (u32)x << d;
    // Rounds x * 2^d / q to nearest. h may be one short, leaving r below 2q, hence the two
    // rounding points. For d = 1, x = 2497: y = 4994, h = 1, r = 1665, up1 adds one, and 2 masked
    // to one bit is 0, as values near q wrap to zero.
    const u32 h = (u32)(((u64)y * BARRETT) >> 32);
    const u32 r = y - h * Q;
    const u32 up1 = (1664u - r) >> 31;  // r > 1664
    const u32 up2 = (4993u - r) >> 31;  // r > q + 1664
    return (u16)((h + up1 + up2) & ((1u << d) - 1));
}

u16 mlkem_decompress(u16 y, u32 d) {
    const u32 qy = Q * y;
    // Rounds to nearest by adding the highest bit shifted out, so d must be at least 1. For y = 1,
    // d = 1: 3329 >> 1 is 1664, plus the dropped 1 gives 1665.
    return (u16)((qy >> d) + ((qy >> (d - 1)) & 1));
}

static void mlkem_poly_compress(u16 p[256], u32 d) {
    for (int i = 0; i < 256; i++) p[i] = mlkem_compress(p[i], d);
}

static void mlkem_poly_decompress(u16 p[256], u32 d) {
    for (int i = 0; i < 256; i++) p[i] = mlkem_decompress(p[i], d);
}

// ---- byte encodings ----

void mlkem_encode12(u8 out[384], const u16 p[256]) {
    for (int i = 0; i < 128; i++) {
        const u16 a = p[2 * i], b = p[2 * i + 1];
        out[3 * i] = (u8)a;
        out[3 * i + 1] = (u8)((a >> 8) | (b << 4));
        out[3 * i + 2] = (u8)(b >> 4);
    }
}

int mlkem_decode12(u16 p[256], const u8 in[384]) {
    u32 bad = 0;
    for (int i = 0; i < 128; i++) {
        const u8* b = in + 3 * i;
        p[2 * i] = (u16)(b[0] | ((b[1] & 15) << 8));
        p[2 * i + 1] = (u16)((b[1] >> 4) | (b[2] << 4));
        // 3328 - p wraps and sets bit 31 for a coefficient of 3329 to 4095. Flags are gathered to
        // the end, so p is fully written even when the result is 0.
        bad |= ((Q - 1u - p[2 * i]) | (Q - 1u - p[2 * i + 1])) >> 31;
    }
    return (int)(bad ^ 1);
}

static void mlkem_encode10(u8 out[320], const u16 p[256]) {
    for (int i = 0; i < 64; i++) {
        // Four 10-bit values fill five bytes, low bits first. Nothing is masked, so a value of
        // 1024 or more could spill into its neighbour; compress first.
        const u16* a = p + 4 * i;
        u8* o = out + 5 * i;
        o[0] = (u8)a[0];
        o[1] = (u8)((a[0] >> 8) | (a[1] << 2));
        o[2] = (u8)((a[1] >> 6) | (a[2] << 4));
        o[3] = (u8)((a[2] >> 4) | (a[3] << 6));
        o[4] = (u8)(a[3] >> 2);
    }
}

static void mlkem_decode10(u16 p[256], const u8 in[320]) {
    for (int i = 0; i < 64; i++) {
        const u8* b = in + 5 * i;
        u16* a = p + 4 * i;
        a[0] = (u16)((b[0] | (b[1] << 8)) & 0x3ff);
        a[1] = (u16)(((b[1] >> 2) | (b[2] << 6)) & 0x3ff);
        a[2] = (u16)(((b[2] >> 4) | (b[3] << 4)) & 0x3ff);
        a[3] = (u16)(((b[3] >> 6) | (b[4] << 2)) & 0x3ff);
    }
}

static void mlkem_encode4(u8 out[128], const u16 p[256]) {
    for (int i = 0; i < 128; i++) out[i] = (u8)(p[2 * i] | (p[2 * i + 1] << 4));
}

static void mlkem_decode4(u16 p[256], const u8 in[128]) {
    for (int i = 0; i < 128; i++) {
        p[2 * i] = in[i] & 15;
        p[2 * i + 1] = in[i] >> 4;
    }
}

static void mlkem_encode1(u8 out[32], const u16 p[256]) {
    for (int i = 0; i < 32; i++) {
        u32 b = 0;
        for (int k = 0; k < 8; k++) b |= (u32)(p[8 * i + k] & 1) << k;
        out[i] = (u8)b;
    }
}

static void mlkem_decode1(u16 p[256], const u8 in[32]) {
    for (int i = 0; i < 256; i++) p[i] = (in[i >> 3] >> (i & 7)) & 1;
}

// ---- sampling ----

void mlkem_sample_ntt(u16 out[256], const u8 rho[32], u8 j, u8 i) {
    KeccakState st;
    shake128_init(&st);
    keccak_absorb(&st, rho, 32);
    const u8 idx[2] = {j, i};
    keccak_absorb(&st, idx, 2);
    // 168 bytes is one SHAKE128 block and 56 whole triples, so no candidate straddles two
    // squeezes.
    u8 buf[168];
    int n = 0;
    while (n < 256) {
        keccak_squeeze(&st, buf, sizeof buf);
        for (int b = 0; b + 3 <= 168 && n < 256; b += 3) {
            const u16 d1 = (u16)(buf[b] | ((buf[b + 1] & 15) << 8));
            const u16 d2 = (u16)((buf[b + 1] >> 4) | (buf[b + 2] << 4));
            // Candidates of 3329 and up are dropped, because reducing them would favour small
            // values. The branches depend on rho alone, which is public. The second check of n
            // keeps d2 out when d1 took the last slot.
            if (d1 < Q) out[n++] = d1;
            if (d2 < Q && n < 256) out[n++] = d2;
        }
    }
}

static void mlkem_expand_a(u16 a_hat[3][3][256], const u8 rho[32]) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) mlkem_sample_ntt(a_hat[j][i], rho, (u8)j, (u8)i);  // A[i][j], transposed
}

void mlkem_sample_cbd2(u16 out[256], const u8 seed[32], u8 nonce) {
    KeccakState st;
    shake256_init(&st);
    keccak_absorb(&st, seed, 32);
    keccak_absorb(&st, &nonce, 1);
    u8 buf[128];
    keccak_squeeze(&st, buf, sizeof buf);
    for (int i = 0; i < 128; i++) {
        const u32 b = buf[i];
        // Leaves four 2-bit counts of 0 to 2; a coefficient is one count minus the next. For b =
        // 0x0c the counts are 0, 2, 0, 0, so lo = 3329 - 2 = 3327, which is -2 mod q, and hi =
        // 3329 becomes 0.
        const u32 bits = (b & 0x55) + ((b >> 1) & 0x55);  // pair sums b0+b1, b2+b3, b4+b5, b6+b7
        const u32 lo = (bits & 3) + Q - ((bits >> 2) & 3);
        const u32 hi = ((bits >> 4) & 3) + Q - ((bits >> 6) & 3);
        out[2 * i] = mlkem_csub((u16)lo);
        out[2 * i + 1] = mlkem_csub((u16)hi);
    }
    crypto_wipe(buf, sizeof buf);
    crypto_wipe(&st, sizeof st);
}

static void mlkem_sample_cbd2_x3(u16 out[3][256], const u8 seed[32], u8* nonce) {
    // Advances the caller's nonce, since a repeated nonce under one seed would repeat the
    // polynomial.
    for (int i = 0; i < 3; i++) mlkem_sample_cbd2(out[i], seed, (*nonce)++);
}

// ---- inner encryption ----

int mlkem768_ek_decode(MlkemEkState* st, const u8 ek[1184]) {
    int ok = 1;
    for (int i = 0; i < 3; i++) ok &= mlkem_decode12(st->t_hat[i], ek + 384 * i);
    // Refused before the matrix is expanded; the state is then only partly written and must not be
    // used.
    if (!ok) return 0;
    for (int i = 0; i < 32; i++) st->rho[i] = ek[1152 + i];
    mlkem_expand_a(st->a_hat, st->rho);
    sha3_256(ek, 1184, st->h);
    return 1;
}

struct MlkemEncryptWork {
    u16 y[3][256], e1[3][256], e2[256], u[3][256], v[256], mpoly[256];
};

static void mlkem_pke_encrypt(u8 c[1088], const MlkemEkState* st, const u8 m[32], const u8 coins[32]) {
    MlkemEncryptWork w;
    u8 nonce = 0;
    mlkem_sample_cbd2_x3(w.y, coins, &nonce);
    for (int i = 0; i < 3; i++) mlkem_ntt(w.y[i]);
    mlkem_sample_cbd2_x3(w.e1, coins, &nonce);
    mlkem_sample_cbd2(w.e2, coins, nonce);
    for (int i = 0; i < 3; i++) {
        mlkem_dot3(w.u[i], st->a_hat[i], w.y);
        // The product has to leave the transform domain before e1 is added, because e1 was never
        // transformed.
        mlkem_invntt(w.u[i]);
        mlkem_poly_add(w.u[i], w.u[i], w.e1[i]);
    }
    mlkem_dot3(w.v, st->t_hat, w.y);
    mlkem_invntt(w.v);
    mlkem_poly_add(w.v, w.v, w.e2);
    mlkem_decode1(w.mpoly, m);
    // Each message bit becomes 0 or 1665, about half of q, so it survives noise below roughly a
    // quarter of q.
    mlkem_poly_decompress(w.mpoly, 1);
    mlkem_poly_add(w.v, w.v, w.mpoly);
    for (int i = 0; i < 3; i++) {
        mlkem_poly_compress(w.u[i], 10);
        mlkem_encode10(c + 320 * i, w.u[i]);
    }
    mlkem_poly_compress(w.v, 4);
    mlkem_encode4(c + 960, w.v);
    crypto_wipe(&w, sizeof w);
}

static void mlkem_pke_decrypt(u8 m[32], const u16 s_hat[3][256], const u8 c[1088]) {
    struct {
        u16 u[3][256], v[256], w[256];
    } t;
    for (int i = 0; i < 3; i++) {
        mlkem_decode10(t.u[i], c + 320 * i);
        mlkem_poly_decompress(t.u[i], 10);
        mlkem_ntt(t.u[i]);
    }
    mlkem_decode4(t.v, c + 960);
    mlkem_poly_decompress(t.v, 4);
    mlkem_dot3(t.w, s_hat, t.u);
    mlkem_invntt(t.w);
    // v - s·u leaves the message plus noise; compressing to one bit then reads 833 to 2496 as 1
    // and the rest as 0.
    mlkem_poly_sub(t.w, t.v, t.w);
    mlkem_poly_compress(t.w, 1);
    mlkem_encode1(m, t.w);
    crypto_wipe(&t, sizeof t);
}

// ---- key encapsulation ----

void mlkem768_keygen_seed(const u8 seed[64], u8 ek[1184], u8 dk[2400]) {
    u8 dk3[33], g[64];
    for (int i = 0; i < 32; i++) dk3[i] = seed[i];
    // The rank k = 3 is hashed in with d. The digest splits into rho, which is published in ek,
    // and sigma, which seeds the secrets.
    dk3[32] = 3;
    sha3_512(dk3, 33, g);
    const u8* rho = g;
    const u8* sigma = g + 32;
    struct {
        u16 a_hat[3][3][256], s[3][256], e[3][256], t[3][256];
    } w;
    mlkem_expand_a(w.a_hat, rho);
    u8 nonce = 0;
    mlkem_sample_cbd2_x3(w.s, sigma, &nonce);
    mlkem_sample_cbd2_x3(w.e, sigma, &nonce);
    for (int i = 0; i < 3; i++) {
        mlkem_ntt(w.s[i]);
        mlkem_ntt(w.e[i]);
    }
    for (int i = 0; i < 3; i++) {
        for (int k = 0; k < 256; k++) w.t[i][k] = 0;
        for (int j = 0; j < 3; j++) mlkem_basemul_acc(w.t[i], w.a_hat[j][i], w.s[j]);  // A[i][j] ∘ s_j
        // t and s are encoded in transformed form, so e had to be transformed above to be added
        // here.
        mlkem_poly_add(w.t[i], w.t[i], w.e[i]);
        mlkem_encode12(ek + 384 * i, w.t[i]);
        mlkem_encode12(dk + 384 * i, w.s[i]);
    }
    for (int i = 0; i < 32; i++) ek[1152 + i] = rho[i];
    // dk is s (1152 bytes), ek (1184), the hash of ek (32) and z (32). ek has to be complete, rho
    // included, before it is copied and hashed.
    for (int i = 0; i < 1184; i++) dk[1152 + i] = ek[i];
    sha3_256(ek, 1184, dk + 2336);
    for (int i = 0; i < 32; i++) dk[2368 + i] = seed[32 + i];
    crypto_wipe(&w, sizeof w);
    crypto_wipe(dk3, sizeof dk3);
    crypto_wipe(g, sizeof g);
}

void mlkem768_keygen(CryptoRng* rng, u8 ek[1184], u8 dk[2400]) {
    u8 seed[64];
    crypto_rng_fill(rng, seed, sizeof seed);
    mlkem768_keygen_seed(seed, ek, dk);
    crypto_wipe(seed, sizeof seed);
}

int mlkem768_encaps_seed(const u8* ek, u32 ek_len, const u8 m[32], u8 c[1088], u8 k[32]) {
    if (ek_len != MLKEM768_EK_BYTES) return 0;
    MlkemEkState st;
    if (!mlkem768_ek_decode(&st, ek)) return 0;
    u8 in[64], g[64];
    for (int i = 0; i < 32; i++) {
        in[i] = m[i];
        in[32 + i] = st.h[i];
    }
    // Hashing m with the key's hash ties the result to this key: the first half becomes the shared
    // secret, the second the encryption coins.
    sha3_512(in, 64, g);
    mlkem_pke_encrypt(c, &st, m, g + 32);
    for (int i = 0; i < 32; i++) k[i] = g[i];
    crypto_wipe(in, sizeof in);
    crypto_wipe(g, sizeof g);
    return 1;
}

int mlkem768_encaps(CryptoRng* rng, const u8* ek, u32 ek_len, u8 c[1088], u8 k[32]) {
    u8 m[32];
    // Drawn before ek is checked, so the generator advances even when the key is refused.
    crypto_rng_fill(rng, m, sizeof m);
    const int ok = mlkem768_encaps_seed(ek, ek_len, m, c, k);
    crypto_wipe(m, sizeof m);
    return ok;
}

int mlkem768_decaps(const u8* dk, u32 dk_len, const u8* c, u32 c_len, u8 k[32]) {
    if (dk_len != MLKEM768_DK_BYTES || c_len != MLKEM768_CT_BYTES) return 0;
    MlkemEkState st;
    if (!mlkem768_ek_decode(&st, dk + 1152)) return 0;
    if (!crypto_equal(st.h, dk + 2336, 32)) return 0;
    u16 s_hat[3][256];
    int ok = 1;
    for (int i = 0; i < 3; i++) ok &= mlkem_decode12(s_hat[i], dk + 384 * i);
    if (!ok) {
        crypto_wipe(s_hat, sizeof s_hat);
        return 0;
    }
    u8 in[64], g[64], kbar[32], c2[1088];
    mlkem_pke_decrypt(in, s_hat, c);
    for (int i = 0; i < 32; i++) in[32 + i] = st.h[i];
    sha3_512(in, 64, g);
    KeccakState j;
    shake256_init(&j);
    // The rejection secret hashes z and the ciphertext, so the same bad ciphertext gives the same
    // k each time. It is computed for good ciphertexts too, so both cases do the same work.
    keccak_absorb(&j, dk + 2368, 32);
    keccak_absorb(&j, c, 1088);
    keccak_squeeze(&j, kbar, 32);
    mlkem_pke_encrypt(c2, &st, in, g + 32);
    u32 diff = 0;
    // Covers all 1088 bytes; stopping at the first difference would reveal through timing how far
    // the two agree.
    for (int i = 0; i < 1088; i++) diff |= (u32)(c[i] ^ c2[i]);
    const u8 equal = (u8)ct_mask_if_zero(diff);  // 0xff when the ciphertexts match
    for (int i = 0; i < 32; i++) k[i] = (u8)((g[i] & equal) | (kbar[i] & ~equal));
    crypto_wipe(in, sizeof in);
    crypto_wipe(g, sizeof g);
    crypto_wipe(kbar, sizeof kbar);
    crypto_wipe(c2, sizeof c2);
    crypto_wipe(s_hat, sizeof s_hat);
    crypto_wipe(&j, sizeof j);
    return 1;
}
