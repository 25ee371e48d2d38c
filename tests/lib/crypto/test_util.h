// test_util.h: small helpers shared by the crypto tests (filler bytes, OpenSSL oracles). Test code only.
#pragma once

#include <string>
#include <vector>

#include "lib/base.h"
#include "support/test_hex.h"
#include "wycheproof.h"

// Deterministic filler for differential tests.
std::vector<u8> pseudo_bytes(size_t n, u32 seed);

// OpenSSL as a black-box reference.
void ossl_aes_gcm_seal(const std::vector<u8>& key, const u8 nonce[12], const std::vector<u8>& ad,
                       const std::vector<u8>& pt, std::vector<u8>* ct, u8 tag[16]);
void ossl_digest(const char* name, const u8* data, size_t len, u8* out, size_t out_len);

// P-256 through OpenSSL's EC interface; keys and signatures in this engine's byte formats.
void ossl_p256_public(const u8 priv[32], u8 pub[65]);
void ossl_p256_sign(const u8 priv[32], const u8 digest[32], u8 sig[64]);
int ossl_p256_verify(const u8 pub[65], const u8 digest[32], const u8 sig[64]);
int ossl_p256_ecdh(const u8 priv[32], const u8 peer_pub[65], u8 shared[32]);
// a·b mod m on 32-byte big-endian numbers.
void ossl_mod_mul(const u8 a[32], const u8 b[32], const u8 m[32], u8 out[32]);

// RSA through OpenSSL: the components of a key in tests/data/rsa/<name> (big-endian bytes), and
// signing and verification with SHA-256 digests (PSS with MGF1-SHA-256 and salt_len, or PKCS#1 v1.5).
struct OsslRsaKey {
    std::vector<u8> n, e, d, p, q, dp, dq, qinv;
};
bool ossl_rsa_key_read(const char* name, OsslRsaKey* out);
std::vector<u8> ossl_rsa_sign(const char* name, const u8 digest[32], bool pss, int salt_len);
int ossl_rsa_verify(const std::vector<u8>& n, const std::vector<u8>& e, const u8 digest[32], const std::vector<u8>& sig,
                    bool pss);
// x^d mod n with the key's private exponent (no padding): for hand-built encoded messages.
std::vector<u8> ossl_rsa_raw_private(const char* name, const std::vector<u8>& x);
