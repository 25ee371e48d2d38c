// sha256.h: SHA-256, one-shot and incremental, with a portable compression and one on the x86 SHA
// extensions. The path is chosen when a context is started and kept in it.
// Called by HMAC/HKDF, signatures, JWT checks, the launcher's file checks and the TLS transcript.
// A context is a plain value (no pointers): it may be copied (forking the hash) and handed between
// threads between calls, but one context is never used by two threads at once. Never allocates.
#pragma once

#include "lib/base.h"

struct Sha256 {
    u32 state[8];  // H0..H7, host order
    u64 length;    // bytes fed so far
    u32 buffered;  // bytes waiting in block, 0..63
    u32 features;  // CPU feature bits this context may use (CRYPTO_CPU_SHA selects the SHA-extensions path)
    u8 block[64];  // partial block
};
static_assert(sizeof(Sha256) == 112, "Sha256 layout");
static_assert(offsetof(Sha256, length) == 32 && offsetof(Sha256, buffered) == 40 && offsetof(Sha256, features) == 44 &&
                  offsetof(Sha256, block) == 48,
              "Sha256 layout");

void sha256_init(Sha256* ctx);
// As sha256_init with features limited to allowed; 0 forces the portable path.
void sha256_init_ex(Sha256* ctx, u32 allowed);
void sha256_update(Sha256* ctx, const void* data, u64 len);
// Feeds len bytes to each of two contexts (two different messages): the same as two
// sha256_update calls, about twice as fast per core for long runs on the SHA-extensions path.
void sha256_update_x2(Sha256* a, const void* data_a, Sha256* b, const void* data_b, u64 len);
// Writes the digest and wipes the whole context; start it again before reuse.
void sha256_final(Sha256* ctx, u8 digest[32]);
void sha256(const void* data, u64 len, u8 digest[32]);

// Compresses count whole 64-byte blocks into the state on the context's path.
void sha256_blocks(Sha256* ctx, const u8* blocks, u64 count);
void sha256_blocks_portable(u32 state[8], const u8* blocks, u64 count);
// Only on CPUs where crypto_cpu_features reports CRYPTO_CPU_SHA.
void sha256_blocks_shani(u32 state[8], const u8* blocks, u64 count);
// Two messages' blocks at once, count blocks of each.
void sha256_blocks_shani_x2(u32 state_a[8], const u8* a, u32 state_b[8], const u8* b, u64 count);
