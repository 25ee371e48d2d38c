// sha3.h: the Keccak-f[1600] sponge with one-shot SHA3-256 and SHA3-512 and the extendable-output
// functions SHAKE128 and SHAKE256.
// Called by ML-KEM. A state belongs to its caller; no shared state, never allocates.
// A state absorbs, then squeezes; it is never fed again after the first squeeze.
#pragma once

#include "lib/base.h"

struct KeccakState {
    u64 lanes[25];  // lane (x, y) at index x + 5y, bytes little-endian within a lane
    u32 rate;       // bytes per permutation: 168 SHAKE128, 136 SHA3-256 and SHAKE256, 72 SHA3-512
    u32 position;   // byte position inside the rate of the next byte absorbed or squeezed
    u8 suffix;      // domain byte: 0x06 SHA-3, 0x1F SHAKE
    u32 squeezing;  // 0 while absorbing, 1 once padded and output begun
};

void keccak_init(KeccakState* st, u32 rate, u8 suffix);
void shake128_init(KeccakState* st);
void shake256_init(KeccakState* st);
void keccak_absorb(KeccakState* st, const void* data, u64 len);
// Pads on the first call, then writes len bytes; call again for more output.
void keccak_squeeze(KeccakState* st, u8* out, u64 len);
void keccak_f1600(KeccakState* st);

void sha3_256(const void* data, u64 len, u8 out[32]);
void sha3_512(const void* data, u64 len, u8 out[64]);
