// chacha_wide.h: ChaCha20's keystream on 512-bit registers, sixteen blocks to a set of registers
// (one block per 32-bit lane), and with poly1305_wide.h the whole AEAD, for the
// composition in chacha_x25519.cpp on CPUs with AVX-512.
// Callers check CRYPTO_CPU_AVX512 first (and CRYPTO_CPU_IFMA for the AEAD). Any thread; reads and
// writes only its arguments.
// Never allocates; its stack copies of the key state, keystream and Poly1305 state are wiped before
// it returns.
#pragma once

#include "lib/base.h"

namespace qv_avx512 {

// XORs len bytes of in with the keystream of key and nonce from block counter on (in place
// allowed). When first_block is set, the keystream block at counter goes there instead and the
// text starts at counter + 1. The caller keeps the counter of the last block below 2^32.
void chacha20_xor_wide(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u8* out, u64 len,
                       u8 first_block[64]);

// out = a ^ b for n bytes (out may be a or b).
void xor_wide(const u8* a, const u8* b, u8* out, u64 n);

// The ChaCha20-Poly1305 AEAD for CPUs that also have AVX-512 IFMA. Sealing runs one pass over the
// text, each stretch hashed beside its cipher pass while in the cache: XORs len bytes of pt with
// the keystream from block 1 on into ct (in place allowed) and writes the tag of ad and ct.
void chacha20_poly1305_seal_wide(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt, u8* ct,
                                 u32 len, u8 tag[16]);

// Opening checks the tag of ad and ct before any text reaches pt (in place allowed): 1 with the
// plaintext written, 0 with pt untouched.
int chacha20_poly1305_open_wide(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct, u8* pt,
                                u32 len, const u8 tag[16]);

}  // namespace qv_avx512
