// hmac.h: HMAC-SHA-256 (incremental and one-shot) and HKDF-Extract / HKDF-Expand over it.
// Called by the launcher's key derivation, ECDSA nonces, the TLS 1.3 key schedule and the real-time
// transports. A context is a plain value owned by its caller; copying a keyed context forks the MAC.
// Key material lives only in the caller's context and in stack buffers zeroed before return.
#pragma once

#include "lib/crypto/sha256.h"

struct HmacSha256 {
    Sha256 inner;  // fed the key block XOR 0x36, then the message
    Sha256 outer;  // fed the key block XOR 0x5C; receives the inner digest at the end
};
static_assert(sizeof(HmacSha256) == 2 * sizeof(Sha256), "HmacSha256 layout");

// Any key length is taken, 0 included; keys over 64 bytes are hashed first.
void hmac_sha256_init(HmacSha256* ctx, const void* key, u32 key_len);
void hmac_sha256_update(HmacSha256* ctx, const void* data, u64 len);
// Writes the full 32-byte tag and leaves both contexts wiped.
void hmac_sha256_final(HmacSha256* ctx, u8 tag[32]);
void hmac_sha256(const void* key, u32 key_len, const void* msg, u64 len, u8 tag[32]);

// PRK = HMAC(salt, ikm). A null salt or salt_len 0 means 32 zero bytes.
void hkdf_extract(const void* salt, u32 salt_len, const void* ikm, u32 ikm_len, u8 prk[32]);
// Writes out_len bytes; 1 on success, 0 (nothing written) when out_len is over 8160.
int hkdf_expand(const u8 prk[32], const void* info, u32 info_len, u8* out, u32 out_len);
