// crypto_rng.h: CryptoRng, the cryptographic random generator: ChaCha20 with fast key erasure,
// seeded from the system's random source or, for tests and seeded simulations only, from a given
// 32-byte seed. Production keys always come from crypto_rng_seed_os.
// Each user owns its own generator (there is no global one) and uses it from one thread at a time.
// Never allocates, never logs; a fill on an unseeded generator is a programming error and traps.
#pragma once

#include "lib/base.h"

struct CryptoRng {
    u8 key[32];      // ChaCha20 key of the next refill
    u8 buffer[512];  // one batch of keystream; bytes 0..31 become the next key and are zeroed at once
    u32 available;   // bytes not yet handed out; the next one is buffer[512 - available]
    u32 seeded;      // 1 once seeded; a zeroed record is unseeded
};
static_assert(sizeof(CryptoRng) == 552, "CryptoRng layout");
static_assert(offsetof(CryptoRng, buffer) == 32 && offsetof(CryptoRng, available) == 544, "CryptoRng layout");

// Zeroes the record and keys it with 32 bytes from the system. 0 when the system fails (the record
// is then left zeroed and unseeded: do not draw from it), else 1 with the first batch made.
int crypto_rng_seed_os(CryptoRng* rng);
// Zeroes the record and keys it with seed: the output is then fully determined by the seed.
void crypto_rng_seed(CryptoRng* rng, const u8 seed[32]);
// Makes the next batch of 512 bytes under the current key and takes its first 32 as the next key.
void crypto_rng_refill(CryptoRng* rng);
// Writes len random bytes. Traps when the generator was never seeded.
void crypto_rng_fill(CryptoRng* rng, void* out, u32 len);
