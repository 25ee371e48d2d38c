// p256.cpp: P-256 key generation, public keys, ECDSA signing and verification, DER signatures,
// public-key decoding and ECDH.
#include "lib/crypto/p256.h"

#include "lib/crypto/crypto_util.h"

// Turns big-endian keys, digests and signatures into field elements and scalars, runs P-256
// operations on them and encodes the results again. Public keys pass through the point decoder,
// which checks range and curve equation before verification or ECDH multiplies with them. Scalars
// are range-checked big-endian, then reversed, because the multiplications read little-endian.
// Signing draws its nonces from an HMAC generator whose state moves on after each rejected
// candidate. The DER functions only convert the encoding; the range of r and s is checked in
// verification.
int p256_point_decode(const u8 pub[65], P256Point* out) {
    if (pub[0] != 0x04) return 0;
    // p256_fe_from_be needs values below p; the check also leaves each point a single accepted
    // encoding.
    if (!p256_be_less(pub + 1, P256_P_BE) || !p256_be_less(pub + 33, P256_P_BE)) return 0;
    P256Fe x, y, b, lhs, rhs, t;
    p256_fe_from_be(&x, pub + 1);
    p256_fe_from_be(&y, pub + 33);
    p256_fe_from_be(&b, P256_B_BE);
    p256_fe_sqr(&lhs, &y);
    p256_fe_sqr(&rhs, &x);
    p256_fe_mul(&rhs, &rhs, &x);
    p256_fe_add(&t, &x, &x);
    p256_fe_add(&t, &t, &x);
    // rhs is now x^3 - 3x, with t = 3x built from two additions; adding b completes the curve
    // equation. The group has cofactor 1, so being on the curve is enough for membership.
    p256_fe_sub(&rhs, &rhs, &t);
    p256_fe_add(&rhs, &rhs, &b);
    // Field values are always fully reduced, so equal values have equal limbs.
    for (int j = 0; j < 4; j++)
        if (lhs.v[j] != rhs.v[j]) return 0;  // public data: branching is fine
    out->x = x;
    out->y = y;
    p256_fe_one(&out->z);
    return 1;
}

int p256_public_key_valid(const u8 pub[65]) {
    P256Point scratch;
    return p256_point_decode(pub, &scratch);
}

void p256_point_encode(u8 out[65], const P256Fe* x, const P256Fe* y) {
    out[0] = 0x04;
    p256_fe_to_be(out + 1, x);
    p256_fe_to_be(out + 33, y);
}

// d·G written as a public key; d is valid.
static int public_from_valid(const u8 priv[32], u8 pub[65]) {
    u8 d_le[32];
    P256Point r;
    P256Fe x, y;
    p256_be_reverse(d_le, priv);
    p256_mul_base(&r, d_le);
    const int ok = p256_point_to_affine(&r, &x, &y);
    if (ok) p256_point_encode(pub, &x, &y);
    crypto_wipe(d_le, sizeof d_le);
    crypto_wipe(&r, sizeof r);
    return ok;
}

int p256_public_key(const u8 priv[32], u8 pub[65]) {
    if (!p256_scalar_valid(priv)) return 0;
    return public_from_valid(priv, pub);
}

int p256_keygen(CryptoRng* rng, u8 priv[32], u8 pub[65]) {
    // Out-of-range draws are replaced, not reduced, which keeps the key uniform. n is so close to
    // 2^256 that a draw fails about once in 2^32.
    for (int draw = 0; draw < 64; draw++) {
        crypto_rng_fill(rng, priv, 32);
        if (p256_scalar_valid(priv)) return public_from_valid(priv, pub);
    }
    crypto_wipe(priv, 32);
    return 0;
}

// V = HMAC(K, V) on a fork of the keyed context.
static void nonce_update_v(P256NonceState* st) {
    // Works on a copy because finishing a MAC uses up the context, while st->keyed must serve the
    // next one.
    HmacSha256 h = st->keyed;
    hmac_sha256_update(&h, st->v, 32);
    hmac_sha256_final(&h, st->v);
}

// K = HMAC(K, V || tag || the pieces given); V = HMAC(K, V).
static void nonce_update_k(P256NonceState* st, u8 tag, const u8* a, const u8* b, const u8* c) {
    HmacSha256 h = st->keyed;
    hmac_sha256_update(&h, st->v, 32);
    hmac_sha256_update(&h, &tag, 1);
    if (a) hmac_sha256_update(&h, a, 32);
    if (b) hmac_sha256_update(&h, b, 32);
    if (c) hmac_sha256_update(&h, c, 32);
    hmac_sha256_final(&h, st->k);
    // The new K has to be keyed in before V is updated, since V is computed under the new key.
    hmac_sha256_init(&st->keyed, st->k, 32);
    nonce_update_v(st);
}

void p256_rfc6979_init(P256NonceState* st, const u8 priv[32], const u8 e[32], const u8* extra) {
    for (int i = 0; i < 32; i++) {
        st->k[i] = 0;
        st->v[i] = 1;
    }
    hmac_sha256_init(&st->keyed, st->k, 32);
    // Two rounds with tags 0 and 1 mix in the key and digest. Each MAC covers 32 + 1 + 32 + 32 =
    // 97 bytes, or 129 with extra.
    nonce_update_k(st, 0, priv, e, extra);
    nonce_update_k(st, 1, priv, e, extra);
}

void p256_rfc6979_next(P256NonceState* st, u8 candidate[32], int retry) {
    // Pass retry after a rejected candidate: it changes K as well as V. One HMAC output is 32
    // bytes, a whole candidate, so no loop is needed.
    if (retry) nonce_update_k(st, 0, nullptr, nullptr, nullptr);
    nonce_update_v(st);
    for (int i = 0; i < 32; i++) candidate[i] = st->v[i];
}

int p256_sign(const u8 priv[32], const u8 digest[32], CryptoRng* rng, u8 sig[64]) {
    if (!p256_scalar_valid(priv)) return 0;
    u8 e[32], extra[32], k[32], k_le[32], r[32], s[32];
    for (int i = 0; i < 32; i++) e[i] = digest[i];
    // One subtraction is enough, because any 256-bit value is below 2n.
    p256_be_reduce_once(e, P256_N_BE);
    if (rng) crypto_rng_fill(rng, extra, 32);
    P256NonceState st;
    p256_rfc6979_init(&st, priv, e, rng ? extra : nullptr);
    P256Scalar dm, em, km, rm, t, w;
    p256_sc_from_be(&dm, priv);
    p256_sc_from_be(&em, e);
    P256Point R;
    P256Fe x, y;
    int ok = 0;
    // Computes s = (r·d + e) / k. A k out of range, or a zero r or s, goes on to the next attempt,
    // where attempt > 0 makes the generator move on. sig is written only once both halves are
    // accepted.
    for (int attempt = 0; attempt < 64 && !ok; attempt++) {
        p256_rfc6979_next(&st, k, attempt > 0);
        if (!p256_scalar_valid(k)) continue;
        p256_be_reverse(k_le, k);
        p256_mul_base(&R, k_le);
        if (!p256_point_to_affine(&R, &x, &y)) continue;
        p256_fe_to_be(r, &x);
        // x is below p, and p is slightly above n, so the coordinate can need one subtraction to
        // become r.
        p256_be_reduce_once(r, P256_N_BE);
        if (p256_be_is_zero(r)) continue;
        p256_sc_from_be(&rm, r);
        p256_sc_mul(&t, &rm, &dm);
        p256_sc_add(&t, &t, &em);
        p256_sc_from_be(&km, k);
        p256_sc_inv(&w, &km);
        p256_sc_mul(&t, &t, &w);
        p256_sc_to_be(s, &t);
        if (p256_be_is_zero(s)) continue;
        for (int i = 0; i < 32; i++) {
            sig[i] = r[i];
            sig[32 + i] = s[i];
        }
        ok = 1;
    }
    crypto_wipe(&st, sizeof st);
    crypto_wipe(extra, sizeof extra);
    crypto_wipe(k, sizeof k);
    crypto_wipe(k_le, sizeof k_le);
    crypto_wipe(&dm, sizeof dm);
    crypto_wipe(&km, sizeof km);
    crypto_wipe(&w, sizeof w);
    crypto_wipe(&t, sizeof t);
    crypto_wipe(&R, sizeof R);
    crypto_wipe(&x, sizeof x);
    crypto_wipe(&y, sizeof y);
    return ok;
}

int p256_verify(const u8 pub[65], const u8 digest[32], const u8 sig[64]) {
    const u8* r = sig;
    const u8* s = sig + 32;
    // Must come before the inversion: zero has no inverse, and the a^(n-2) power would quietly
    // return 0 for it.
    if (!p256_scalar_valid(r) || !p256_scalar_valid(s)) return 0;
    P256Point q, R;
    if (!p256_point_decode(pub, &q)) return 0;
    u8 e[32], u1[32], u2[32];
    for (int i = 0; i < 32; i++) e[i] = digest[i];
    p256_be_reduce_once(e, P256_N_BE);
    P256Scalar sm, rm, em, w, a;
    p256_sc_from_be(&sm, s);
    p256_sc_from_be(&rm, r);
    p256_sc_from_be(&em, e);
    p256_sc_inv(&w, &sm);
    // With w = 1/s, u1 = e·w and u2 = r·w, so R = u1·G + u2·Q is the signer's k·G when the
    // signature is good.
    p256_sc_mul(&a, &em, &w);
    p256_sc_to_be(u1, &a);
    p256_be_reverse(u1, u1);
    p256_sc_mul(&a, &rm, &w);
    p256_sc_to_be(u2, &a);
    p256_be_reverse(u2, u2);
    p256_mul_dual_public(&R, u1, &q, u2);
    P256Fe x, y;
    if (!p256_point_to_affine(&R, &x, &y)) return 0;
    u8 xb[32];
    p256_fe_to_be(xb, &x);
    // The signer reduced x mod n to get r, so x has to be reduced the same way before comparing.
    p256_be_reduce_once(xb, P256_N_BE);
    return crypto_equal(xb, r, 32);
}

u32 p256_der_write_int(u8* out, const u8 value[32]) {
    u32 skip = 0;
    while (skip < 31 && value[skip] == 0) skip++;
    // DER integers are signed, so a top bit of 1 needs a zero byte in front. The value 0x80
    // becomes 02 02 00 80; zero keeps its last byte and becomes 02 01 00.
    const u32 pad = value[skip] >= 0x80 ? 1 : 0;
    const u32 len = 32 - skip + pad;
    out[0] = 0x02;
    out[1] = (u8)len;
    if (pad) out[2] = 0;
    for (u32 i = skip; i < 32; i++) out[2 + pad + i - skip] = value[i];
    return 2 + len;
}

u32 p256_sig_to_der(const u8 sig[64], u8* out) {
    // The integers go in first, past the two header bytes, as their lengths are not known earlier.
    // The body is at most 70 bytes, so a one-byte length does.
    const u32 lr = p256_der_write_int(out + 2, sig);
    const u32 ls = p256_der_write_int(out + 2 + lr, sig + 32);
    out[0] = 0x30;
    out[1] = (u8)(lr + ls);
    return 2 + lr + ls;
}

int p256_der_read_int(const u8** cursor, const u8* end, u8 out[32]) {
    const u8* c = *cursor;
    if (end - c < 2 || c[0] != 0x02) return 0;
    u32 len = c[1];
    // Accepts only the one-byte length form, and only when the contents fit before end.
    if (len == 0 || len >= 0x80 || (u64)(end - c - 2) < len) return 0;
    const u8* v = c + 2;
    if (v[0] >= 0x80) return 0;
    // A leading zero is allowed only where the next byte has its top bit set, so each number has a
    // single encoding.
    if (len >= 2 && v[0] == 0 && v[1] < 0x80) return 0;
    *cursor = v + len;
    if (v[0] == 0 && len > 1) {
        v++;
        len--;
    }
    // Tested after the sign byte is dropped, so 33 bytes starting with zero still fit. The cursor
    // has already moved by now, even if this fails.
    if (len > 32) return 0;
    for (u32 i = 0; i < 32 - len; i++) out[i] = 0;
    for (u32 i = 0; i < len; i++) out[32 - len + i] = v[i];
    return 1;
}

int p256_sig_from_der(const u8* der, u32 len, u8 sig[64]) {
    if (len < 2 || der[0] != 0x30 || der[1] >= 0x80 || len != (u32)der[1] + 2) return 0;
    const u8* c = der + 2;
    const u8* end = der + len;
    if (!p256_der_read_int(&c, end, sig) || !p256_der_read_int(&c, end, sig + 32)) return 0;
    // Refuses bytes left over inside the sequence after s; the length test above handles bytes
    // after the sequence.
    return c == end;
}

int p256_ecdh(const u8 priv[32], const u8 peer_pub[65], u8 shared[32]) {
    P256Point q, r;
    if (!p256_scalar_valid(priv) || !p256_point_decode(peer_pub, &q)) return 0;
    u8 d_le[32];
    p256_be_reverse(d_le, priv);
    p256_mul_point(&r, d_le, &q);
    crypto_wipe(d_le, sizeof d_le);
    P256Fe x, y;
    const int ok = p256_point_to_affine(&r, &x, &y);
    // The secret is the X coordinate alone, and shared is left untouched when the conversion to
    // affine fails.
    if (ok) p256_fe_to_be(shared, &x);
    crypto_wipe(&r, sizeof r);
    crypto_wipe(&x, sizeof x);
    crypto_wipe(&y, sizeof y);
    return ok;
}
