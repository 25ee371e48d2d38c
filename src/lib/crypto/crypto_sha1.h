// crypto_sha1.h: SHA-1 (incremental and one-shot, over the platform layer's compression in
// os/os_sha1.h) and HMAC-SHA-1, for protocols that fix them (the MESSAGE-INTEGRITY attribute of
// STUN and TURN). SHA-1 is broken for collision resistance: never choose it for anything new.
// Called by the real-time transports. Contexts are plain values owned by their caller; no shared
// state, no allocation. Finished contexts are wiped.
#pragma once

#include "lib/base.h"

struct CryptoSha1 {
    u32 state[5];  // H0..H4
    u64 length;    // bytes fed so far
    u32 buffered;  // bytes waiting in block, 0..63
    u8 block[64];  // partial block
};

struct HmacSha1 {
    CryptoSha1 inner;  // fed the key block XOR 0x36, then the message
    CryptoSha1 outer;  // fed the key block XOR 0x5C; receives the inner digest at the end
};

void crypto_sha1_init(CryptoSha1* ctx);
void crypto_sha1_update(CryptoSha1* ctx, const void* data, u64 len);
// Writes the digest and wipes the whole context.
void crypto_sha1_final(CryptoSha1* ctx, u8 digest[20]);
void crypto_sha1(const void* data, u64 len, u8 digest[20]);

// Any key length; keys over 64 bytes are hashed first.
void hmac_sha1_init(HmacSha1* ctx, const void* key, u32 key_len);
void hmac_sha1_update(HmacSha1* ctx, const void* data, u64 len);
// Writes the 20-byte tag and leaves both contexts wiped. Compare tags with crypto_equal.
void hmac_sha1_final(HmacSha1* ctx, u8 tag[20]);
void hmac_sha1(const void* key, u32 key_len, const void* msg, u64 len, u8 tag[20]);
