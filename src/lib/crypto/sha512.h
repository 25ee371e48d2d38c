// sha512.h: SHA-512, one-shot and incremental (libsodium's implementation behind our interface),
// and its digest as hex text.
// Called by the diagnostics uploads ("X-Content-SHA512" of crash records, session logs, symbol
// files and reports), which feed large bodies in slices across frames.
// A context is a plain value: it may be handed between threads between calls, never used by two
// at once. Never allocates.
#pragma once

#include "lib/base.h"

struct Sha512 {
    u64 state[8];
    u64 count[2];
    u8 block[128];
};
static_assert(sizeof(Sha512) == 208, "Sha512 layout (the library's state, byte for byte)");

void sha512_init(Sha512* ctx);
void sha512_update(Sha512* ctx, const void* data, u64 length);
// Writes the digest and wipes the context.
void sha512_final(Sha512* ctx, u8 digest[64]);
void sha512(const void* data, u64 length, u8 digest[64]);
// The digest as 128 lower-case hex digits and a terminator.
void sha512_hex(const u8 digest[64], char out[129]);
