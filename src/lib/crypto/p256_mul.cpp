// p256_mul.cpp: P-256 scalar multiplications: the constant-time comb for the base point, the
// constant-time 4-bit window for any point, and the variable-time double-base multiplication with
// signed digits that verification uses.
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/p256_arith.h"

static u32 comb_index(const u8 k_le[32], u32 c, u32 offset) {
    return p256_scalar_bit(k_le, c + offset + 192) << 3 | p256_scalar_bit(k_le, c + offset + 128) << 2 |
           p256_scalar_bit(k_le, c + offset + 64) << 1 | p256_scalar_bit(k_le, c + offset);
}

void p256_mul_base(P256Point* out, const u8 k_le[32]) {
    P256Point acc, sel;
    for (int c = 31; c >= 0; c--) {
        if (c != 31) p256_point_double(&acc, &acc);
        p256_select_affine(&sel, comb_index(k_le, (u32)c, 32), P256_BASE_TABLE[1]);
        if (c == 31)
            acc = sel;
        else
            p256_point_add(&acc, &acc, 1, &sel);
        p256_select_affine(&sel, comb_index(k_le, (u32)c, 0), P256_BASE_TABLE[0]);
        p256_point_add(&acc, &acc, 1, &sel);
    }
    *out = acc;
    crypto_wipe(&acc, sizeof acc);
    crypto_wipe(&sel, sizeof sel);
}

void p256_mul_point(P256Point* out, const u8 k_le[32], const P256Point* p) {
    P256Point table[16], acc = {}, sel;
    table[0] = P256Point{};
    table[1] = *p;
    p256_point_double(&table[2], p);
    for (int i = 3; i < 16; i++) p256_point_add(&table[i], &table[i - 1], 1, p);
    for (int w = 63; w >= 0; w--) {
        for (int d = 0; d < 4; d++) p256_point_double(&acc, &acc);
        const u32 nibble = (k_le[w >> 1] >> ((w & 1) * 4)) & 15;
        p256_select_point(&sel, nibble, table);
        p256_point_add(&acc, &acc, 0, &sel);
    }
    *out = acc;
    crypto_wipe(table, sizeof table);
    crypto_wipe(&sel, sizeof sel);
    crypto_wipe(&acc, sizeof acc);
}

void p256_wnaf(i8 out[257], const u8 k_le[32]) {
    u64 k[5] = {0, 0, 0, 0, 0};
    for (int j = 0; j < 4; j++) k[j] = load_le64(k_le + 8 * j);
    for (int i = 0; i <= 256; i++) {
        int d = 0;
        if (k[0] & 1) {
            d = (int)(k[0] & 31);
            if (d >= 16) d -= 32;
            // k -= d: subtract a small positive value or add a small one, with carries.
            if (d > 0) {
                u64 borrow = (u64)d;
                for (int j = 0; j < 5 && borrow; j++) {
                    const u64 before = k[j];
                    k[j] -= borrow;
                    borrow = before < borrow;
                }
            } else {
                u64 carry = (u64)(-d);
                for (int j = 0; j < 5 && carry; j++) {
                    k[j] += carry;
                    carry = k[j] < carry;
                }
            }
        }
        out[i] = (i8)d;
        for (int j = 0; j < 4; j++) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
        k[4] >>= 1;
    }
}

void p256_mul_dual_public(P256Point* out, const u8 u1_le[32], const P256Point* q, const u8 u2_le[32]) {
    // Odd multiples T[i] = (2i + 1) Q.
    P256Point t[8], d;
    t[0] = *q;
    p256_point_double(&d, q);
    for (int i = 1; i < 8; i++) p256_point_add(&t[i], &t[i - 1], 0, &d);
    i8 digits[257];
    p256_wnaf(digits, u2_le);

    P256Point acc = {}, sel;
    int started = 0;
    for (int i = 256; i >= 0; i--) {
        if (started) p256_point_double(&acc, &acc);
        if (i <= 31) {
            for (int tb = 1; tb >= 0; tb--) {
                const u32 index = comb_index(u1_le, (u32)i, tb ? 32 : 0);
                if (!index) continue;
                const P256Affine* e = &P256_BASE_TABLE[tb][index - 1];
                sel.x = e->x;
                sel.y = e->y;
                p256_fe_one(&sel.z);
                p256_point_add(&acc, &acc, 1, &sel);
                started = 1;
            }
        }
        const int dg = digits[i];
        if (dg) {
            sel = t[(dg < 0 ? -dg : dg) >> 1];
            if (dg < 0) p256_fe_neg(&sel.y, &sel.y);
            if (!started)
                acc = sel;
            else
                p256_point_add(&acc, &acc, 0, &sel);
            started = 1;
        }
    }
    *out = acc;
}
