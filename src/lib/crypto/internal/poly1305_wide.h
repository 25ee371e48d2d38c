// poly1305_wide.h: Poly1305 for CPUs with AVX-512 IFMA: eight 16-byte blocks in flight, one per
// 64-bit lane in radix 2^44 (52-bit multiply-adds), and 64-bit scalar code for short runs and tails.
// Called by the ChaCha20-Poly1305 pass in chacha_wide.cpp (and the tests) after checking
// CRYPTO_CPU_IFMA. Any thread; a state belongs to one caller at a time.
// Never allocates; poly1305_wide_final wipes the state (key, powers and sums).
#pragma once

#include "lib/base.h"

namespace qv_avx512 {

// h = (h + m) * r mod 2^130 - 5 over the blocks m, and the tag h + pad. While lanes_live is set the
// running sum sits in acc: lane l holds the sum of every eighth block, to be multiplied by the
// power of r that lane's last block still owes (kept in owed) when the lanes are folded back into h.
struct Poly1305Wide {
    alignas(64) u64 acc[3][8];   // lane sums, limbs of 44, 44 and 42 bits
    alignas(64) u64 owed[5][8];  // per lane: the power's three limbs, then 20 times limbs 1 and 2
    u64 r8[5];                   // r^8 in the same form, the factor of every step of eight blocks
    u64 r16[5];                  // r^16 in the same form, for steps of two groups at once
    u64 r[2], pad[2];            // the clamped key half r and the half added at the end
    u64 h[3];                    // the scalar sum, radix 2^64 (h[2] small)
    int lanes_live;
    int powers_ready;
};

// Keys the state with the 32-byte one-time key (r, then pad).
void poly1305_wide_init(Poly1305Wide* st, const u8 key[32]);

// Hashes len bytes as whole blocks: a last partial block is padded with zeros to 16 bytes (the
// AEAD's form). Calls may split the text anywhere on a multiple of 16 bytes; whole multiples of
// 128 keep the lanes running from one call to the next.
void poly1305_wide_blocks(Poly1305Wide* st, const u8* m, u64 len);

// Hashes an optional final block of last_len < 16 bytes in the one-time authenticator's form (a one
// byte appended, no 2^128 bit), writes the tag and wipes the state.
void poly1305_wide_final(Poly1305Wide* st, const u8* last, u32 last_len, u8 tag[16]);

}  // namespace qv_avx512
