// quic_x509.h: the few things the TLS layers take from certificates and private keys, and the
// certificates and requests this system makes for itself.
// Reading: the subject public key (a P-256 point, or an RSA modulus and exponent) and the validity
// of an X.509 certificate; P-256 private keys in PKCS#8 or SEC1 form; RSA private keys in PKCS#8
// or PKCS#1 form. Writing: PKCS#8 and SEC1 of P-256 keys, PKCS#8 around a PKCS#1 RSA key, a
// self-signed P-256 certificate of one name, and a PKCS#10 request for one DNS name or address.
// Callers: the handshake (server leaf key), the transports' certificate manager and DTLS code.
// Threads: any; certificate and request building use the calling thread's temporary arena.
// Never: verifies certificate signatures, names, extensions or chains (peers are trusted by the
// SHA-256 pin of the leaf), allocates beyond scratch, or logs.
#pragma once

#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/rsa.h"
#include "lib/quic/quic_cursor.h"

// 0x04, then X and Y big-endian.
struct QuicEcPublicKey {
    u8 bytes[65];
};

// 1 with the certificate's P-256 point; 0 for anything else (RSA certificates included).
int quic_x509_parse(const u8* der, u32 len, QuicEcPublicKey* key);
// 1 with the RSA modulus INTEGER body (leading 0x00 kept) inside der and the public exponent.
int quic_x509_public_key(const u8* der, u32 len, const u8** modulus, u32* modulus_len, u64* exponent);
// 1 with notBefore and notAfter as Unix seconds.
int quic_x509_validity(const u8* der, u32 len, u64* not_before, u64* not_after);

// A P-256 private key (PKCS#8 or SEC1) into a 32-byte scalar; 1 when it is a valid key.
int quic_private_key_parse(const u8* der, u32 len, u8 scalar[32]);
int quic_ec_key_parse_sec1(QuicReader* r, u8 scalar[32]);
// An RSA private key (PKCS#8 or PKCS#1): the parts rsa_key_load takes, and where the PKCS#1
// RSAPrivateKey bytes lie.
int quic_rsa_key_parse(const u8* der, u32 len, RsaKeyParts* parts, const u8** inner, u32* inner_len);
// The PKCS#1 bytes inside a PKCS#8 rsaEncryption wrapper, or the whole input when it is no PKCS#8
// wrapper; 0 for a PKCS#8 wrapper of another algorithm.
int quic_rsa_key_unwrap(const u8* der, u32 len, QuicReader* out);

// Encoders: the length written, 0 on failure (invalid scalar, output too small).
u32 quic_ec_key_pkcs8(const u8 scalar[32], u8* out, u32 cap);
u32 quic_rsa_key_der(const u8* pkcs1, u32 pkcs1_len, u8* out, u32 cap);
u32 quic_ec_key_sec1(const u8 scalar[32], u8* out, u32 cap);

// A version 3 certificate whose issuer and subject are `name` (also its one DNS subjectAltName),
// valid from not_before for lifetime seconds, with a random positive 16-byte serial, signed with
// ECDSA-SHA-256. The length, 0 on failure (scratch of 1024 bytes or the output too small).
u32 quic_x509_self_signed(const u8 private_key[32], const u8 public_key[65], const char* name, u64 not_before,
                          u64 lifetime, CryptoRng* rng, u8* out, u32 cap);
// A PKCS#10 request for exactly one of a DNS name (1 to 120 characters) and an IP address (4 or 16
// bytes). The length, 0 on failure.
u32 quic_csr_build(const u8 private_key[32], const u8 public_key[65], const char* dns_name, const u8* ip, u32 ip_len,
                   CryptoRng* rng, u8* out, u32 cap);
