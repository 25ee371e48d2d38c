// SHA-1 over the platform layer's compression, and HMAC-SHA-1.
#include "lib/crypto/crypto_sha1.h"

#include <string.h>

#include "lib/crypto/crypto_md.h"
#include "lib/crypto/crypto_util.h"
#include "os/os_sha1.h"

// Whole blocks go through the platform layer's SHA-1 compression; only its state words are used,
// carried in and out of a scratch core context that is wiped afterwards.
static void sha1_compress(void* user, const u8* blocks, u64 count) {
    CryptoSha1* ctx = (CryptoSha1*)user;
    Sha1Context core;
    memcpy(core.state, ctx->state, sizeof(core.state));
    for (u64 i = 0; i < count; i++) sha1_transform(&core, blocks + 64 * i);
    memcpy(ctx->state, core.state, sizeof(ctx->state));
    crypto_wipe(&core, sizeof(core));
}

// The starting words come from the platform layer's sha1_init; the memset clears length and
// buffered, so a used context can be restarted here.
void crypto_sha1_init(CryptoSha1* ctx) {
    Sha1Context core;
    sha1_init(&core);
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->state, core.state, sizeof(ctx->state));
}

void crypto_sha1_update(CryptoSha1* ctx, const void* data, u64 len) {
    md64_update(ctx->block, &ctx->buffered, &ctx->length, data, len, sha1_compress, ctx);
}

void crypto_sha1_final(CryptoSha1* ctx, u8 digest[20]) {
    // md64_finish takes buffered and length by value and leaves the fields stale; the wipe below
    // clears them with the state words, so the context needs crypto_sha1_init before it can hash
    // again.
    md64_finish(ctx->block, ctx->buffered, ctx->length, sha1_compress, ctx);
    for (int i = 0; i < 5; i++) store_be32(digest + 4 * i, ctx->state[i]);
    crypto_wipe(ctx, sizeof(*ctx));
}

void crypto_sha1(const void* data, u64 len, u8 digest[20]) {
    CryptoSha1 ctx;
    crypto_sha1_init(&ctx);
    crypto_sha1_update(&ctx, data, len);
    crypto_sha1_final(&ctx, digest);
}

// Each pad is exactly one block and is compressed at once: both contexts end with length 64 and
// nothing buffered, and later calls no longer need the key.
void hmac_sha1_init(HmacSha1* ctx, const void* key, u32 key_len) {
    u8 inner[64], outer[64];
    // A 100-byte key becomes its 20-byte digest followed by 44 zero bytes before the XOR.
    hmac_pads64(key, key_len, crypto_sha1, inner, outer);
    crypto_sha1_init(&ctx->inner);
    crypto_sha1_update(&ctx->inner, inner, 64);
    crypto_sha1_init(&ctx->outer);
    crypto_sha1_update(&ctx->outer, outer, 64);
    crypto_wipe(inner, sizeof(inner));
    crypto_wipe(outer, sizeof(outer));
}

void hmac_sha1_update(HmacSha1* ctx, const void* data, u64 len) {
    crypto_sha1_update(&ctx->inner, data, len);
}

void hmac_sha1_final(HmacSha1* ctx, u8 tag[20]) {
    u8 inner_digest[20];
    crypto_sha1_final(&ctx->inner, inner_digest);
    // The outer hash covers 84 bytes, the 64-byte pad and the 20-byte inner digest, so its length
    // field holds 672 bits.
    crypto_sha1_update(&ctx->outer, inner_digest, 20);
    crypto_sha1_final(&ctx->outer, tag);
    crypto_wipe(inner_digest, sizeof(inner_digest));
}

void hmac_sha1(const void* key, u32 key_len, const void* msg, u64 len, u8 tag[20]) {
    HmacSha1 ctx;
    hmac_sha1_init(&ctx, key, key_len);
    hmac_sha1_update(&ctx, msg, len);
    hmac_sha1_final(&ctx, tag);
}
