// chacha_x25519.h: raw ChaCha20 with a 12-byte nonce, the ChaCha20-Poly1305 AEAD, its 24-byte-nonce
// form XChaCha20-Poly1305, and X25519 key agreement. On CPUs with AVX-512 ChaCha20 is our own
// 512-bit code, and so is Poly1305 where the CPU also has AVX-512 IFMA (sealing the two in one pass over
// the text), libcrypto's where not; with AVX2 only, ChaCha20 and the sealing pass come from
// libgcrypt (its AVX2 code, hashing while it encrypts) and the opening tag from libcrypto's
// Poly1305; otherwise, and for HChaCha20 and the X25519 ladder, from libsodium. This module fixes
// how the engine composes them.
// Called by the random generator, the launcher's key agreement, QUIC and the real-time transports.
// Stateless to callers: any number of threads may call at once. The vector path keeps one set of
// library handles per thread (allocated on the thread's first call, freed when it ends, keyed
// only during a call); nothing else is allocated and stack scratch is zeroed.
// Every path checks the tag before it decrypts: an open that fails has written no text, and returns
// with its output all zero.
#pragma once

#include "lib/base.h"

// XORs len bytes of in (or of zeros, when in is null) with the keystream that starts at block
// counter. A counter that passes 2^32 carries into the first nonce word, as the 64-bit-counter
// form of the cipher does. Returns the counter of the block after the last one used (mod 2^32).
u32 chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u32 len, u8* out);

// In place allowed (ct == pt).
void chacha20_poly1305_seal(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                            u8* ct, u8 tag[16]);
// 1 when authentic, with the plaintext written; 0 otherwise, with len output bytes zeroed.
int chacha20_poly1305_open(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                           const u8 tag[16], u8* pt);

void xchacha20_poly1305_seal(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                             u8* ct, u8 tag[16]);
int xchacha20_poly1305_open(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                            const u8 tag[16], u8* pt);

// The same with the CPU features masked: CRYPTO_CPU_IFMA off keeps libcrypto's Poly1305 beside our
// AVX-512 ChaCha20, CRYPTO_CPU_AVX512 off forces the AVX2 path, CRYPTO_CPU_AVX2 off libsodium's
// primitives.
u32 chacha20_xor_ex(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u32 len, u8* out, u32 allowed);
void chacha20_poly1305_seal_ex(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                               u8* ct, u8 tag[16], u32 allowed);
int chacha20_poly1305_open_ex(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                              const u8 tag[16], u8* pt, u32 allowed);
void xchacha20_poly1305_seal_ex(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                                u8* ct, u8 tag[16], u32 allowed);
int xchacha20_poly1305_open_ex(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                               const u8 tag[16], u8* pt, u32 allowed);

// Secrets are any 32 bytes; clamping happens inside.
void x25519_public_key(u8 public_key[32], const u8 secret[32]);
// 1 when the shared secret has a non-zero byte; 0 for a small-order peer key, the output then all
// zero bytes (the exchange has failed and the caller must not use it).
int x25519_shared(u8 shared[32], const u8 secret[32], const u8 peer_public[32]);
