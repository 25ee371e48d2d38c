// HMAC-SHA-256 and HKDF-Extract / HKDF-Expand.
#include "lib/crypto/hmac.h"

#include <string.h>

#include "lib/crypto/crypto_md.h"
#include "lib/crypto/crypto_util.h"

// Matches the hash argument of hmac_pads64, which needs it for keys longer than one 64-byte block.
static void sha256_oneshot(const void* data, u64 len, u8* digest) {
    sha256(data, len, digest);
}

void hmac_sha256_init(HmacSha256* ctx, const void* key, u32 key_len) {
    u8 inner[64], outer[64];
    hmac_pads64(key, key_len, sha256_oneshot, inner, outer);
    // Both hashes start from the same state: one start serves both.
    sha256_init(&ctx->inner);
    ctx->outer = ctx->inner;
    // Each pad fills exactly one SHA-256 block, so the key is absorbed before any message byte
    // arrives.
    sha256_update(&ctx->inner, inner, 64);
    sha256_update(&ctx->outer, outer, 64);
    crypto_wipe(inner, sizeof(inner));
    crypto_wipe(outer, sizeof(outer));
}

void hmac_sha256_update(HmacSha256* ctx, const void* data, u64 len) {
    sha256_update(&ctx->inner, data, len);
}

void hmac_sha256_final(HmacSha256* ctx, u8 tag[32]) {
    u8 inner_digest[32];
    sha256_final(&ctx->inner, inner_digest);
    // The outer hash has held its pad since init, so only the inner digest is missing; another
    // message needs a new init.
    sha256_update(&ctx->outer, inner_digest, 32);
    sha256_final(&ctx->outer, tag);
    crypto_wipe(inner_digest, sizeof(inner_digest));
}

void hmac_sha256(const void* key, u32 key_len, const void* msg, u64 len, u8 tag[32]) {
    HmacSha256 ctx;
    hmac_sha256_init(&ctx, key, key_len);
    hmac_sha256_update(&ctx, msg, len);
    hmac_sha256_final(&ctx, tag);
}

void hkdf_extract(const void* salt, u32 salt_len, const void* ikm, u32 ikm_len, u8 prk[32]) {
    const u8 zero_salt[32] = {0};
    if (!salt || salt_len == 0) {
        salt = zero_salt;
        salt_len = sizeof(zero_salt);
    }
    hmac_sha256(salt, salt_len, ikm, ikm_len, prk);
}

// prk and info are read again for every block, so out must not overlap them when out_len is over
// 32.
int hkdf_expand(const u8 prk[32], const void* info, u32 info_len, u8* out, u32 out_len) {
    // The one-byte counter numbers blocks from 1 to 255; a 256th would wrap it to 0.
    if (out_len > 255 * 32) return 0;
    u8 t[32];
    // Zero length keeps the still unset t out of the first block's input.
    u32 t_len = 0;
    u8 counter = 1;
    u32 done = 0;
    while (done < out_len) {
        HmacSha256 ctx;
        hmac_sha256_init(&ctx, prk, 32);
        hmac_sha256_update(&ctx, t, t_len);
        hmac_sha256_update(&ctx, info, info_len);
        hmac_sha256_update(&ctx, &counter, 1);
        hmac_sha256_final(&ctx, t);
        t_len = 32;
        // For out_len 42 the passes copy 32, then 10 bytes, dropping the last block's tail.
        u32 n = out_len - done < 32 ? out_len - done : 32;
        memcpy(out + done, t, n);
        done += n;
        counter++;
    }
    crypto_wipe(t, sizeof(t));
    return 1;
}
