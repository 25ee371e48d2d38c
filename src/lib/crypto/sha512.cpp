// SHA-512 over libsodium.
#include "lib/crypto/sha512.h"

#include <sodium.h>
#include <string.h>

#include "lib/string_builder.h"

// Each call forwards to libsodium by viewing the caller's Sha512 as the library's own state, so
// init, any number of updates and final must run in that order.
static_assert(sizeof(Sha512) == sizeof(crypto_hash_sha512_state), "Sha512 holds the library's state");

void sha512_init(Sha512* ctx) {
    crypto_hash_sha512_init((crypto_hash_sha512_state*)ctx);
}

void sha512_update(Sha512* ctx, const void* data, u64 length) {
    // An empty update leaves the context untouched, so data may be null when length is zero.
    if (length) crypto_hash_sha512_update((crypto_hash_sha512_state*)ctx, (const u8*)data, length);
}

void sha512_final(Sha512* ctx, u8 digest[64]) {
    crypto_hash_sha512_final((crypto_hash_sha512_state*)ctx, digest);
    sodium_memzero(ctx, sizeof *ctx);
}

void sha512(const void* data, u64 length, u8 digest[64]) {
    Sha512 ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, data, length);
    sha512_final(&ctx, digest);
}

void sha512_hex(const u8 digest[64], char out[129]) {
    hex_from_bytes(digest, 64, out);
}
