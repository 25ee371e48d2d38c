// quic_der.h: the ASN.1 DER primitives under the certificate, key, certificate-request and PKCS#12
// code: reading one element of an expected tag as a sub-reader, skipping, non-negative INTEGERs
// and certificate times; writing elements whose length is settled after their content, and the
// fixed P-256 structures those writers emit; PBKDF2-HMAC-SHA-256 and the base64 table for PEM;
// the UTC calendar conversions behind certificate times.
// Callers: quic_x509 (certificates and keys), quic_pem (PEM and PKCS#12), the transports' DTLS.
// Threads: pure functions on caller memory; any thread.
// Errors: readers return 0 and set the cursor's flag for malformed or truncated input; writers set
// the writer's flag when the room runs out and do nothing once it is set.
// Never: allocates, recurses over nested input, or writes content of 65536 bytes or more.
#pragma once

#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/quic/quic_cursor.h"

enum QuicDerTag {
    QUIC_DER_INTEGER = 0x02,
    QUIC_DER_BIT_STRING = 0x03,
    QUIC_DER_OCTET_STRING = 0x04,
    QUIC_DER_NULL = 0x05,
    QUIC_DER_OID = 0x06,
    QUIC_DER_UTF8_STRING = 0x0C,
    QUIC_DER_UTC_TIME = 0x17,
    QUIC_DER_GENERALIZED_TIME = 0x18,
    QUIC_DER_SEQUENCE = 0x30,
    QUIC_DER_SET = 0x31,
    QUIC_DER_CONTEXT0 = 0xA0,
    QUIC_DER_CONTEXT1 = 0xA1,
    QUIC_DER_CONTEXT3 = 0xA3,
};

extern const u8 QUIC_OID_EC_PUBLIC_KEY[7];
extern const u8 QUIC_OID_PRIME256V1[8];
extern const u8 QUIC_OID_ECDSA_SHA256[8];
extern const u8 QUIC_OID_COMMON_NAME[3];
extern const u8 QUIC_OID_RSA_ENCRYPTION[9];

// UTC calendar record (proleptic Gregorian).
struct QuicCivilTime {
    i32 year, month, day, hour, minute, second;
};

// ---- reading ----

// 1 with *element over the content and the reader past it. 0 with nothing consumed and the flag
// clear when the next tag is not `tag` or the input is at its end (optional elements are peeked
// this way); 0 with the flag set when the length form is refused or the content is cut short.
int quic_der_read(QuicReader* r, u8 tag, QuicReader* element);
// Moves past the next element whatever its tag.
int quic_der_skip(QuicReader* r);
// The content of a non-empty, non-negative INTEGER (a leading 0x00 stays).
int quic_der_read_uint(QuicReader* r, const u8** bytes, u32* length);
// A UTCTime or GeneralizedTime ending in Z, as seconds since 1970.
int quic_der_read_time(QuicReader* r, u64* seconds);
u32 quic_der_digits(const u8* bytes, u32 count);

// ---- writing ----

// Writes the tag and a one-byte length placeholder; returns the mark quic_der_end takes.
u64 quic_der_begin(QuicWriter* w, u8 tag);
// Settles the length of the element begun at `mark`, moving its content up for a long form.
void quic_der_end(QuicWriter* w, u64 mark);
void quic_der_put_octets(QuicWriter* w, const void* bytes, u32 count);
void quic_der_put_oid(QuicWriter* w, const u8* content, u32 count);
// AlgorithmIdentifier without parameters: SEQUENCE { OID }.
void quic_der_put_algorithm(QuicWriter* w, const u8* oid, u32 count);
void quic_der_put_uint(QuicWriter* w, u32 value);
void quic_der_put_2digits(QuicWriter* w, u32 value);
// UTCTime before 2050, GeneralizedTime from 2050 on.
void quic_der_put_time(QuicWriter* w, u64 seconds);
// Name of one common name (UTF8String); long names get long-form lengths.
void quic_der_put_cn_name(QuicWriter* w, const char* name);
void quic_der_put_p256_spki(QuicWriter* w, const u8 point[65]);
void quic_der_put_ec_pkcs8(QuicWriter* w, const u8 scalar[32], const u8 point[65]);
void quic_der_put_local_key_id(QuicWriter* w, const u8 id[32]);
// SEQUENCE { tbs, ecdsa-with-SHA256, BIT STRING signature }; its length, 0 on failure.
u32 quic_der_sign_p256(const u8* tbs, u32 tbs_len, const u8 private_key[32], CryptoRng* rng, u8* out, u32 out_size);

// ---- key-derivation and text helpers ----

void quic_pbkdf2_sha256(const void* password, u32 password_len, const u8* salt, u32 salt_len, u32 iterations,
                        u8 out[32]);
// 0 to 63 in the standard alphabet, -1 otherwise.
i32 quic_base64_value(u8 c);

void quic_civil_from_unix(QuicCivilTime* out, u64 seconds);
u64 quic_unix_from_civil(i32 year, i32 month, i32 day, i32 hour, i32 minute, i32 second);
