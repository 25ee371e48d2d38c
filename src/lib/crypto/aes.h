// aes.h: AES-128 and AES-256 block encryption (forward direction only) and AES-GCM with 12-byte
// nonces and 16-byte tags.
// Called by the launcher's sealed exchanges, QUIC packet and header protection and the real-time
// transports. Each key and context picks its implementation once at set-up: AES-NI or a
// constant-time bitsliced cipher (no tables, no secret-dependent branches or addresses), and
// carry-less-multiply GHASH or a constant-time software GHASH; on CPUs with VAES and VPCLMULQDQ a
// GCM context runs its bulk two blocks per 256-bit register, or four per 512-bit register where
// AVX-512 is usable too.
// A set-up key or context is only read afterwards, so any number of threads may use it at once.
// Never allocates; every stack copy of key schedules, keystream, H and E(K, J0) is zeroed. Wipe
// keys and contexts with crypto_wipe when done.
#pragma once

#include "lib/base.h"

struct AesKey {
    // Hardware path: FIPS 197 byte order. Software path: each round key as two little-endian
    // 64-bit words holding its even and odd columns byte-interleaved (the bitsliced input form).
    u8 round_keys[15][16];
    u32 rounds;    // 10 for a 16-byte key, 14 for a 32-byte key
    u32 hardware;  // 1 for the AES-NI path
};
static_assert(sizeof(AesKey) == 248 && offsetof(AesKey, rounds) == 240, "AesKey layout");

struct AesGcm {
    AesKey key;
    // H and, on the carry-less path, H^2..H^16 (and H^17..H^32 on the 512-bit path; zero where
    // unused), each pre-shifted (the block read as a big-endian 128-bit integer times x), stored as
    // two 64-bit words, low half first.
    u64 powers[32][2];
    u32 clmul;  // 1 when GHASH uses the carry-less multiply instruction
    // The bulk's VAES and VPCLMULQDQ path: 0 none, 1 on 256-bit registers (16 blocks per pass),
    // 2 on 512-bit registers (32 blocks per pass).
    u32 wide;
};
static_assert(offsetof(AesGcm, powers) == 248 && offsetof(AesGcm, clmul) == 760 && sizeof(AesGcm) == 768,
              "AesGcm layout");

// 1 for a 16- or 32-byte key; 0 for any other length (the record is then untouched).
int aes_init(AesKey* key, const u8* key_bytes, u32 key_len);
// allowed masks the CPU features: CRYPTO_CPU_AESNI off forces the bitsliced cipher.
int aes_init_ex(AesKey* key, const u8* key_bytes, u32 key_len, u32 allowed);
// One block; in place allowed.
void aes_encrypt_block(const AesKey* key, const u8 in[16], u8 out[16]);

int aes_gcm_init(AesGcm* gcm, const u8* key_bytes, u32 key_len);
// allowed masks the CPU features: CRYPTO_CPU_AESNI for the cipher, CRYPTO_CPU_CLMUL for GHASH,
// CRYPTO_CPU_VAES with CRYPTO_CPU_AVX2 (on top of both) for the 256-bit path, and CRYPTO_CPU_AVX512
// on top of those for the 512-bit path.
int aes_gcm_init_ex(AesGcm* gcm, const u8* key_bytes, u32 key_len, u32 allowed);
// ct has the plaintext's length; in place allowed. One fresh nonce per message under a key.
void aes_gcm_seal(const AesGcm* gcm, const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt, u32 len, u8* ct,
                  u8 tag[16]);
// aes_gcm_seal that also writes mask = AES(hp, the 16 bytes at sample_offset of ciphertext-then-tag).
// A sample_offset past len is clamped to len (the sample is then the tag) so the sample never
// reaches beyond the tag. With hp null no mask is written.
void aes_gcm_seal_hp(const AesGcm* gcm, const AesKey* hp, const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt,
                     u32 len, u8* ct, u8 tag[16], u32 sample_offset, u8 mask[16]);
// 1 when authentic, with the plaintext written; 0 otherwise, with the len output bytes zeroed.
// In place allowed. The plaintext is written before the tag is checked: act on it only after 1.
int aes_gcm_open(const AesGcm* gcm, const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                 const u8 tag[16], u8* pt);
