// Certificate and private-key reading, and the PKCS#8 / SEC1 key encoders.
#include "lib/quic/quic_x509.h"

#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/p256.h"
#include "lib/quic/quic_der.h"

// Consumes the OID as it compares, which lets callers read the algorithm parameters next from the
// same reader.
static int quic_x509_oid_is(QuicReader* r, const u8* oid, u32 len) {
    QuicReader e;
    if (!quic_der_read(r, QUIC_DER_OID, &e)) return 0;
    return quic_rd_remaining(&e) == len && memcmp(e.cur, oid, len) == 0;
}

// Walks to the tbsCertificate element `skip` places after the optional version.
static int quic_x509_tbs_field(const u8* der, u32 len, u32 skip, QuicReader* tbs) {
    QuicReader r = quic_rd_init(der, len), cert, version;
    if (!quic_der_read(&r, QUIC_DER_SEQUENCE, &cert) || !quic_der_read(&cert, QUIC_DER_SEQUENCE, tbs)) return 0;
    // The version is optional, so a failed read is fatal only when the reader is in error;
    // otherwise the next element simply has another tag and the walk goes on from it.
    if (!quic_der_read(tbs, QUIC_DER_CONTEXT0, &version) && tbs->error) return 0;
    for (u32 i = 0; i < skip; i++)
        if (!quic_der_skip(tbs)) return 0;
    return 1;
}

// The subjectPublicKeyInfo: *alg past the algorithm OID, *bits over the key bits after their
// leading 0x00; 1 when the OID is `oid`.
static int quic_x509_spki(const u8* der, u32 len, const u8* oid, u32 oid_len, QuicReader* alg, QuicReader* bits) {
    QuicReader tbs, spki;
    // Five elements are skipped: serial, signature algorithm, issuer, validity and subject. The
    // leading byte of a BIT STRING counts unused bits, and keys are whole bytes, so it must be 0.
    if (!quic_x509_tbs_field(der, len, 5, &tbs) || !quic_der_read(&tbs, QUIC_DER_SEQUENCE, &spki) ||
        !quic_der_read(&spki, QUIC_DER_SEQUENCE, alg) || !quic_x509_oid_is(alg, oid, oid_len) ||
        !quic_der_read(&spki, QUIC_DER_BIT_STRING, bits) || quic_rd_u8(bits) != 0)
        return 0;
    return !bits->error;
}

int quic_x509_parse(const u8* der, u32 len, QuicEcPublicKey* key) {
    QuicReader alg, bits;
    // For EC keys the curve is the algorithm's parameter, so it is read from alg after the
    // algorithm OID. A length of 65 admits only the uncompressed point form.
    if (!quic_x509_spki(der, len, QUIC_OID_EC_PUBLIC_KEY, sizeof QUIC_OID_EC_PUBLIC_KEY, &alg, &bits) ||
        !quic_x509_oid_is(&alg, QUIC_OID_PRIME256V1, sizeof QUIC_OID_PRIME256V1) || quic_rd_remaining(&bits) != 65)
        return 0;
    memcpy(key->bytes, bits.cur, 65);
    // The bytes are copied before the point is checked, so key holds a usable value only when the
    // result is 1.
    return p256_public_key_valid(key->bytes);
}

// Nothing is copied: modulus points into der, which must stay alive as long as it is used. The
// outputs are written only on success.
int quic_x509_public_key(const u8* der, u32 len, const u8** modulus, u32* modulus_len, u64* exponent) {
    QuicReader alg, bits, seq;
    const u8 *n, *e;
    u32 n_len, e_len;
    if (!quic_x509_spki(der, len, QUIC_OID_RSA_ENCRYPTION, sizeof QUIC_OID_RSA_ENCRYPTION, &alg, &bits) ||
        !quic_der_read(&bits, QUIC_DER_SEQUENCE, &seq) || !quic_der_read_uint(&seq, &n, &n_len) ||
        !quic_der_read_uint(&seq, &e, &e_len))
        return 0;
    while (e_len && e[0] == 0) e++, e_len--;
    // Leading zeros are already dropped, so this bounds the value to what fits in a u64.
    if (e_len > 8) return 0;
    u64 v = 0;
    // Big-endian: the bytes 01 00 01 give 1, then 256, then 65537.
    for (u32 i = 0; i < e_len; i++) v = v << 8 | e[i];
    *modulus = n;
    *modulus_len = n_len;
    *exponent = v;
    return 1;
}

int quic_x509_validity(const u8* der, u32 len, u64* not_before, u64* not_after) {
    QuicReader tbs, validity;
    // Validity is the fourth element, after serial, signature algorithm and issuer. Both times
    // come from one reader, notBefore first; they are not compared with each other or with a
    // clock.
    return quic_x509_tbs_field(der, len, 3, &tbs) && quic_der_read(&tbs, QUIC_DER_SEQUENCE, &validity) &&
           quic_der_read_time(&validity, not_before) && quic_der_read_time(&validity, not_after);
}

static int quic_x509_version_is(QuicReader* r, u8 version) {
    const u8* v;
    u32 n;
    return quic_der_read_uint(r, &v, &n) && n == 1 && v[0] == version;
}

// PKCS#8 when: more than 4 bytes, a SEQUENCE whose first INTEGER is the single byte 0 and whose
// second element is a SEQUENCE. Then *alg is past the algorithm OID (which must be `oid`) and
// *inner over the OCTET STRING's content. 1: PKCS#8 of `oid`; 0: not PKCS#8; -1: PKCS#8 of another.
static int quic_x509_pkcs8(const u8* der, u32 len, const u8* oid, u32 oid_len, QuicReader* alg, QuicReader* inner) {
    if (len <= 4) return 0;
    QuicReader r = quic_rd_init(der, len), info;
    if (!quic_der_read(&r, QUIC_DER_SEQUENCE, &info) || !quic_x509_version_is(&info, 0) ||
        !quic_der_read(&info, QUIC_DER_SEQUENCE, alg))
        return 0;
    // From here on the input counts as PKCS#8, so a mismatch gives -1 and callers stop instead of
    // trying the bare key format.
    if (!quic_x509_oid_is(alg, oid, oid_len)) return -1;
    return quic_der_read(&info, QUIC_DER_OCTET_STRING, inner) ? 1 : -1;
}

int quic_ec_key_parse_sec1(QuicReader* r, u8 scalar[32]) {
    QuicReader key, octets, params;
    // SEC1 has version 1 where PKCS#8 has 0; this is what keeps the two forms apart.
    if (!quic_der_read(r, QUIC_DER_SEQUENCE, &key) || !quic_x509_version_is(&key, 1) ||
        !quic_der_read(&key, QUIC_DER_OCTET_STRING, &octets))
        return 0;
    u32 n = quic_rd_remaining(&octets);
    if (n < 1 || n > 32) return 0;
    // The curve is optional here, as a PKCS#8 wrapper already names it. When present it must be
    // P-256; when absent, only a reader error is fatal. A public key stored after it is not read.
    if (quic_der_read(&key, QUIC_DER_CONTEXT0, &params)) {
        if (!quic_x509_oid_is(&params, QUIC_OID_PRIME256V1, sizeof QUIC_OID_PRIME256V1)) return 0;
    } else if (key.error) {
        return 0;
    }
    memset(scalar, 0, 32);
    // Short scalars are right-aligned to keep their big-endian value: with n = 31, scalar[0] stays
    // 0 and the bytes start at scalar[1].
    memcpy(scalar + 32 - n, octets.cur, n);
    u8 pub[65];
    // Deriving the public key serves as the validity test and its result is dropped. A refused
    // scalar is wiped so the caller is not left with key bytes.
    if (p256_public_key(scalar, pub)) return 1;
    crypto_wipe(scalar, 32);
    return 0;
}

int quic_private_key_parse(const u8* der, u32 len, u8 scalar[32]) {
    QuicReader alg, inner;
    int kind = quic_x509_pkcs8(der, len, QUIC_OID_EC_PUBLIC_KEY, sizeof QUIC_OID_EC_PUBLIC_KEY, &alg, &inner);
    if (kind < 0) return 0;
    if (kind == 1) {
        // In PKCS#8 the curve must be named in the wrapper, even if the inner key names it again.
        if (!quic_x509_oid_is(&alg, QUIC_OID_PRIME256V1, sizeof QUIC_OID_PRIME256V1)) return 0;
        return quic_ec_key_parse_sec1(&inner, scalar);
    }
    // Not PKCS#8, so the input is read again from its start as bare SEC1.
    QuicReader r = quic_rd_init(der, len);
    return quic_ec_key_parse_sec1(&r, scalar);
}

int quic_rsa_key_unwrap(const u8* der, u32 len, QuicReader* out) {
    QuicReader alg;
    int kind = quic_x509_pkcs8(der, len, QUIC_OID_RSA_ENCRYPTION, sizeof QUIC_OID_RSA_ENCRYPTION, &alg, out);
    if (kind < 0) return 0;
    // A bare PKCS#1 key also begins with version 0, but an INTEGER follows instead of a SEQUENCE,
    // so it ends up here. The bytes are passed on without being checked.
    if (kind == 0) *out = quic_rd_init(der, len);
    return 1;
}

int quic_rsa_key_parse(const u8* der, u32 len, RsaKeyParts* parts, const u8** inner, u32* inner_len) {
    QuicReader pkcs1, key;
    if (!quic_rsa_key_unwrap(der, len, &pkcs1)) return 0;
    // Saved before the read moves the cursor, so that the difference at the end spans the whole
    // key element, header included, and leaves out bytes after it.
    const u8* start = pkcs1.cur;
    if (!quic_der_read(&pkcs1, QUIC_DER_SEQUENCE, &key) || !quic_x509_version_is(&key, 0)) return 0;
    const u8* v[8];
    u32 n[8];
    // PKCS#1 order after the version: n, e, d, p, q, dp, dq, qinv. The private exponent v[2] is
    // read only to step over it, since parts takes the CRT values. The pointers lead into der,
    // which must outlive parts.
    for (u32 i = 0; i < 8; i++)
        if (!quic_der_read_uint(&key, &v[i], &n[i])) return 0;
    *parts = {};
    parts->n = v[0], parts->n_len = (i32)n[0];
    parts->e = v[1], parts->e_len = n[1];
    parts->p = v[3], parts->p_len = n[3];
    parts->q = v[4], parts->q_len = n[4];
    parts->dp = v[5], parts->dp_len = n[5];
    parts->dq = v[6], parts->dq_len = n[6];
    parts->qinv = v[7], parts->qinv_len = n[7];
    *inner = start;
    *inner_len = (u32)(pkcs1.cur - start);
    return 1;
}

u32 quic_ec_key_pkcs8(const u8 scalar[32], u8* out, u32 cap) {
    u8 pub[65];
    // The public key is derived from the scalar rather than passed in, so the two always match and
    // an invalid scalar stops here.
    if (!p256_public_key(scalar, pub)) return 0;
    QuicWriter w;
    quic_wr_init(&w, out, cap);
    quic_der_put_ec_pkcs8(&w, scalar, pub);
    // Writer errors are tested once, at the end, so an output that does not fit gives 0 and not a
    // shortened length.
    return w.error ? 0 : quic_wr_offset(&w, out);
}

u32 quic_rsa_key_der(const u8* pkcs1, u32 pkcs1_len, u8* out, u32 cap) {
    static const u8 null_params[2] = {QUIC_DER_NULL, 0};
    QuicWriter w;
    quic_wr_init(&w, out, cap);
    u64 info = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    quic_der_put_uint(&w, 0);
    u64 alg = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(&w, QUIC_OID_RSA_ENCRYPTION, sizeof QUIC_OID_RSA_ENCRYPTION);
    // rsaEncryption takes an explicit NULL as its parameters, unlike EC keys, which name a curve
    // there.
    quic_wr_bytes(&w, null_params, 2);
    quic_der_end(&w, alg);
    // The key is wrapped as given, without parsing, so the caller must pass real PKCS#1 bytes.
    quic_der_put_octets(&w, pkcs1, pkcs1_len);
    quic_der_end(&w, info);
    return w.error ? 0 : quic_wr_offset(&w, out);
}

u32 quic_ec_key_sec1(const u8 scalar[32], u8* out, u32 cap) {
    u8 pub[65];
    if (!p256_public_key(scalar, pub)) return 0;
    QuicWriter w;
    quic_wr_init(&w, out, cap);
    u64 key = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    quic_der_put_uint(&w, 1);
    // Written at the full 32 bytes, leading zeros included, as SEC1 expects for P-256.
    quic_der_put_octets(&w, scalar, 32);
    // With no wrapper around it, this form must name its own curve; quic_ec_key_parse_sec1 checks
    // this element when reading.
    u64 params = quic_der_begin(&w, QUIC_DER_CONTEXT0);
    quic_der_put_oid(&w, QUIC_OID_PRIME256V1, sizeof QUIC_OID_PRIME256V1);
    quic_der_end(&w, params);
    u64 pubkey = quic_der_begin(&w, QUIC_DER_CONTEXT1);
    u64 bits = quic_der_begin(&w, QUIC_DER_BIT_STRING);
    // The count of unused bits, 0 because the 65-byte point fills whole bytes.
    quic_wr_u8(&w, 0);
    quic_wr_bytes(&w, pub, 65);
    quic_der_end(&w, bits);
    quic_der_end(&w, pubkey);
    quic_der_end(&w, key);
    return w.error ? 0 : quic_wr_offset(&w, out);
}
