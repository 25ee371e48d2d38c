// p256.h: P-256 keys, ECDSA and ECDH over the arithmetic of p256_arith.h: key generation, public keys,
// signing with RFC 6979 nonces (hedged with 32 random bytes when a generator is given), verification,
// signatures in DER (ECDSA-Sig-Value), public-key validation and the shared secret.
// Called by the launcher (device key and sign-up signature), TLS 1.3, X.509 and the real-time
// transports. Every caller hashes first: the functions take a 32-byte digest, never a message.
// Formats, all numbers big-endian: private key 32 bytes (1 <= d <= n-1); public key 65 bytes 0x04 X Y;
// signature 64 bytes r s (s not normalised to the lower half); shared secret 32 bytes, the X of d·Q.
// Reentrant: any thread; the one shared object is the caller's CryptoRng, which a call advances.
// Never: logs, allocates, keeps state, or writes an output of sign/ECDH on failure; secret copies
// (keys, nonces, HMAC state, window tables) are zeroed before return. Results: 1 success, 0 failure.
#pragma once

#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/p256_arith.h"

// The RFC 6979 generator state; lives on the signer's stack and is wiped by it.
struct P256NonceState {
    u8 k[32];
    u8 v[32];
    HmacSha256 keyed;  // an HMAC context keyed with k, forked for every MAC under k (keying costs a CPU probe)
};

// Up to 64 draws of a private key; 0 (and a zeroed private key) when none was in range.
int p256_keygen(CryptoRng* rng, u8 priv[32], u8 pub[65]);
int p256_public_key(const u8 priv[32], u8 pub[65]);
// rng may be null: the signature is then exactly RFC 6979's.
int p256_sign(const u8 priv[32], const u8 digest[32], CryptoRng* rng, u8 sig[64]);
int p256_verify(const u8 pub[65], const u8 digest[32], const u8 sig[64]);
// out holds at least 72 bytes; returns the length written (8 to 72).
u32 p256_sig_to_der(const u8 sig[64], u8* out);
// 1 with r s written; 0 on any encoding rule broken (sig then undefined).
int p256_sig_from_der(const u8* der, u32 len, u8 sig[64]);
int p256_ecdh(const u8 priv[32], const u8 peer_pub[65], u8 shared[32]);
int p256_public_key_valid(const u8 pub[65]);

// Building blocks, exposed for tests and for the X.509 code.
int p256_point_decode(const u8 pub[65], P256Point* out);  // (X, Y, 1) in Montgomery form
void p256_point_encode(u8 out[65], const P256Fe* x, const P256Fe* y);
// e is the digest already reduced mod n; extra is 32 bytes or null.
void p256_rfc6979_init(P256NonceState* st, const u8 priv[32], const u8 e[32], const u8* extra);
void p256_rfc6979_next(P256NonceState* st, u8 candidate[32], int retry);
int p256_der_read_int(const u8** cursor, const u8* end, u8 out[32]);
u32 p256_der_write_int(u8* out, const u8 value[32]);  // 3 to 35 bytes
