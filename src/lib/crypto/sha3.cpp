// The Keccak-f[1600] sponge, SHA3-256/512 and SHAKE128/256.
#include "lib/crypto/sha3.h"

#include <string.h>

#include "lib/crypto/crypto_util.h"

// Input bytes are XORed into the first rate bytes of a 25-lane state, and output is read from the
// same place, with keccak_f1600 run between blocks. position is the write offset while absorbing
// and the read offset while squeezing. The first squeeze closes the message, so all input must be
// absorbed before it; later squeezes continue the same output stream.
static const u64 keccak_round_constants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

static inline u64 rotl64(u64 x, int n) {
    return n ? (x << n) | (x >> (64 - n)) : x;
}

void keccak_f1600(KeccakState* st) {
    // Rotation offsets of rho and the lane order of pi, walked along the (1, 0) orbit.
    static const int rho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
    // Lane 1 moves to lane 10 rotated by 1, the old lane 10 to lane 7 rotated by 3, and so on
    // until the cycle closes at lane 1. Lane 0 stays put.
    static const int pi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
    u64 a[25];
    memcpy(a, st->lanes, sizeof(a));
    for (int round = 0; round < 24; round++) {
        u64 c[5];
        // All five column parities are taken before any lane changes.
        for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; x++) {
            u64 d = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        u64 t = a[1];
        for (int i = 0; i < 24; i++) {
            u64 next = a[pi[i]];
            a[pi[i]] = rotl64(t, rho[i]);
            t = next;
        }
        for (int y = 0; y < 25; y += 5) {
            u64 row[5];
            // The row is copied because each lane needs its two right-hand neighbours unmodified;
            // x = 4 wraps to row[0] and row[1].
            for (int x = 0; x < 5; x++) row[x] = a[y + x];
            for (int x = 0; x < 5; x++) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        a[0] ^= keccak_round_constants[round];
    }
    memcpy(st->lanes, a, sizeof(a));
}

// Lanes are little-endian: byte 10 lands in bits 16 to 23 of lane 1.
static inline void keccak_xor_byte(KeccakState* st, u32 i, u8 b) {
    st->lanes[i / 8] ^= (u64)b << (8 * (i % 8));
}

// rate is in bytes and must be a nonzero multiple of 8, as whole blocks are absorbed by lanes.
void keccak_init(KeccakState* st, u32 rate, u8 suffix) {
    memset(st, 0, sizeof(*st));
    st->rate = rate;
    st->suffix = suffix;
}

void shake128_init(KeccakState* st) {
    keccak_init(st, 168, 0x1F);
}
void shake256_init(KeccakState* st) {
    keccak_init(st, 136, 0x1F);
}

void keccak_absorb(KeccakState* st, const void* data, u64 len) {
    const u8* p = (const u8*)data;
    while (len > 0) {
        if (st->position == 0 && len >= st->rate) {
            for (u32 i = 0; i < st->rate / 8; i++) st->lanes[i] ^= load_le64(p + 8 * i);
            keccak_f1600(st);
            p += st->rate;
            len -= st->rate;
            continue;
        }
        u64 n = st->rate - st->position;
        if (n > len) n = len;
        for (u64 i = 0; i < n; i++) keccak_xor_byte(st, st->position + (u32)i, p[i]);
        st->position += (u32)n;
        p += n;
        len -= n;
        // Permuting as soon as a block fills keeps position below rate, so the suffix always has a
        // free byte.
        if (st->position == st->rate) {
            keccak_f1600(st);
            st->position = 0;
        }
    }
}

void keccak_squeeze(KeccakState* st, u8* out, u64 len) {
    if (!st->squeezing) {
        keccak_xor_byte(st, st->position, st->suffix);
        // With one byte free, both paddings share it: 0x06 and 0x80 give 0x86.
        keccak_xor_byte(st, st->rate - 1, 0x80);
        keccak_f1600(st);
        st->position = 0;
        st->squeezing = 1;
    }
    while (len > 0) {
        // Here the permutation waits until more output is wanted.
        if (st->position == st->rate) {
            keccak_f1600(st);
            st->position = 0;
        }
        u64 n = st->rate - st->position;
        if (n > len) n = len;
        for (u64 i = 0; i < n; i++) {
            u32 at = st->position + (u32)i;
            out[i] = (u8)(st->lanes[at / 8] >> (8 * (at % 8)));
        }
        st->position += (u32)n;
        out += n;
        len -= n;
    }
}

// Both output sizes are below their rates, so a single squeezed block suffices.
static void sha3_oneshot(u32 rate, const void* data, u64 len, u8* out, u32 out_len) {
    KeccakState st;
    keccak_init(&st, rate, 0x06);
    keccak_absorb(&st, data, len);
    keccak_squeeze(&st, out, out_len);
    crypto_wipe(&st, sizeof(st));
}

// The rate is 200 bytes less twice the digest: 200 - 64 = 136.
void sha3_256(const void* data, u64 len, u8 out[32]) {
    sha3_oneshot(136, data, len, out, 32);
}
void sha3_512(const void* data, u64 len, u8 out[64]) {
    sha3_oneshot(72, data, len, out, 64);
}
