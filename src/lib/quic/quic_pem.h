// quic_pem.h: PEM text to DER (one base64 block of a label, RFC 7468) and PKCS#12 export of a
// certificate chain with one private key (RFC 7292: PBES2 with PBKDF2-HMAC-SHA-256 and
// AES-256-CBC for the key, an HMAC-SHA-256 MAC over the whole), the form the platform's TLS
// listener loads.
// Callers: the transports' certificate manager and DTLS code.
// Threads: any; scratch comes from the calling thread's temporary arena inside one scope per call.
// Never: logs (callers word their own errors), stores the password, or leaves key bytes, salts or
// derived keys unwiped.
#pragma once

#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/quic/quic_tls.h"

// The index-th block (0 = first) labelled `label` ("CERTIFICATE", "PRIVATE KEY", "EC PRIVATE KEY",
// "RSA PRIVATE KEY") decoded into out; its length, 0 when it is missing, not base64 or too large.
u32 quic_pem_read(const char* text, u32 text_len, const char* label, u32 index, u8* out, u32 out_cap);
// A PFX holding the chain (leaf first) and the PKCS#8 key, protected with `password`; its length,
// 0 for an empty chain or key or an output that does not fit.
u32 quic_pkcs12_encode(const QuicCertEntry* certs, u32 cert_count, const u8* key, u32 key_len, const char* password,
                       CryptoRng* rng, u8* out, u32 out_cap);
// RFC 7292 appendix B.2 with SHA-256 for one 32-byte output (ID byte 3 makes MAC keys).
void quic_pkcs12_kdf(u8 id, const char* password, const u8* salt, u32 salt_len, u32 iterations, u8 out[32]);
