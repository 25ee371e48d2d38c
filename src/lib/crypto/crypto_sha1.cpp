#include "lib/crypto/crypto_sha1.h"

#include <string.h>

#include "lib/crypto/crypto_md.h"
#include "lib/crypto/crypto_util.h"

static inline u32 rotl32(u32 x, int n) {
    return (x << n) | (x >> (32 - n));
}

// FIPS 180-4 compression over count whole blocks; the 80-word schedule is zeroed once at the end.
static void sha1_blocks(u32 state[5], const u8* blocks, u64 count) {
    u32 w[80];
    for (u64 blk = 0; blk < count; blk++, blocks += 64) {
        for (int i = 0; i < 16; i++) w[i] = load_be32(blocks + 4 * i);
        for (int i = 16; i < 80; i++) w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int i = 0; i < 80; i++) {
            u32 f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            u32 t = rotl32(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = t;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
    crypto_wipe(w, sizeof(w));
}

void crypto_sha1_init(CryptoSha1* ctx) {
    static const u32 initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->state, initial, sizeof(initial));
}

static void sha1_compress(void* ctx, const u8* blocks, u64 count) {
    sha1_blocks(((CryptoSha1*)ctx)->state, blocks, count);
}

void crypto_sha1_update(CryptoSha1* ctx, const void* data, u64 len) {
    md64_update(ctx->block, &ctx->buffered, &ctx->length, data, len, sha1_compress, ctx);
}

void crypto_sha1_final(CryptoSha1* ctx, u8 digest[20]) {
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

void hmac_sha1_init(HmacSha1* ctx, const void* key, u32 key_len) {
    u8 inner[64], outer[64];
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
