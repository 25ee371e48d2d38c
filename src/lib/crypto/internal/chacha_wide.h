// chacha_wide.h: ChaCha20's keystream on 512-bit registers, sixteen blocks per pass (one block per
// 32-bit lane), for the AEAD composition in chacha_x25519.cpp on CPUs with AVX-512.
// Callers check CRYPTO_CPU_AVX512 first. Any thread; reads and writes only its arguments.
// Never allocates; its stack copy of the key state and keystream is wiped before it returns.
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

}  // namespace qv_avx512
