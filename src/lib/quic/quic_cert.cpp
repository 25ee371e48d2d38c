// Self-signed P-256 certificates and PKCS#10 certification requests.
#include <string.h>

#include "lib/crypto/sha256.h"
#include "lib/memory.h"
#include "lib/quic/quic_der.h"
#include "lib/quic/quic_x509.h"
#include "lib/thread_context.h"

// Builds two kinds of signed DER object along one path. quic_x509_self_signed and quic_csr_build
// fill a QuicCertArgs and pass it with a builder callback to quic_cert_sign, which lets the
// builder write into temporary memory and then signs the result into the caller's buffer. Every
// quic_der_begin is closed by a quic_der_end in reverse order. The writer's error flag is checked
// once, after the builder returns, and an error gives length 0.
static const u8 QUIC_OID_SUBJECT_ALT_NAME[3] = {0x55, 0x1D, 0x11};
static const u8 QUIC_OID_EXTENSION_REQUEST[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x0E};

// Extension { subjectAltName, OCTET STRING { SEQUENCE { one general name } } }, not critical.
static void quic_cert_put_san(QuicWriter* w, u8 name_tag, const void* name, u32 name_len) {
    u64 ext = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, QUIC_OID_SUBJECT_ALT_NAME, sizeof QUIC_OID_SUBJECT_ALT_NAME);
    u64 octets = quic_der_begin(w, QUIC_DER_OCTET_STRING);
    u64 names = quic_der_begin(w, QUIC_DER_SEQUENCE);
    u64 gn = quic_der_begin(w, name_tag);
    quic_wr_bytes(w, name, name_len);
    quic_der_end(w, gn);
    quic_der_end(w, names);
    quic_der_end(w, octets);
    quic_der_end(w, ext);
}

// Builds the to-be-signed part in `scratch` bytes of the thread's temporary arena, then signs it
// into out; the scope ends on every path.
typedef void QuicCertTbsFn(QuicWriter* w, const void* args);

static u32 quic_cert_sign(u32 scratch, QuicCertTbsFn* build, const void* args, const u8 private_key[32], CryptoRng* rng,
                          u8* out, u32 cap) {
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u8* tbs = (u8*)arena_push(arena, scratch, 16, 0);
    QuicWriter w;
    quic_wr_init(&w, tbs, scratch);
    build(&w, args);
    // After a writer error the to-be-signed bytes are incomplete, so they are not signed.
    u32 n = w.error ? 0 : quic_der_sign_p256(tbs, quic_wr_offset(&w, tbs), private_key, rng, out, cap);
    temp_scope_end(scope);
    return n;
}

// Holds borrowed pointers, which must stay valid until quic_cert_sign returns. The certificate
// builder reads the name and the times; the request builder reads either the name or the address.
struct QuicCertArgs {
    const u8* public_key;
    const char* name;
    u64 not_before, not_after;
    CryptoRng* rng;
    const u8* ip;
    u32 ip_len;
};

static void quic_cert_tbs(QuicWriter* w, const void* p) {
    const QuicCertArgs* a = (const QuicCertArgs*)p;
    u64 tbs = quic_der_begin(w, QUIC_DER_SEQUENCE);
    // Explicit [0] wrapper around INTEGER 2, which means version 3 because X.509 counts versions
    // from 0.
    static const u8 version3[5] = {QUIC_DER_CONTEXT0, 3, QUIC_DER_INTEGER, 1, 2};
    quic_wr_bytes(w, version3, sizeof version3);
    u8 serial[16];
    crypto_rng_fill(a->rng, serial, sizeof serial);
    // The first byte ends up between 0x01 and 0x7F: 0xFF becomes 0x7F and 0x80 becomes 0x01. That
    // keeps the fixed length of 16 written below correct.
    serial[0] = (u8)((serial[0] & 0x7E) | 0x01);  // positive, non-zero, no leading pad byte
    quic_wr_u8(w, QUIC_DER_INTEGER);
    quic_wr_u8(w, 16);
    quic_wr_bytes(w, serial, 16);
    quic_der_put_algorithm(w, QUIC_OID_ECDSA_SHA256, sizeof QUIC_OID_ECDSA_SHA256);
    quic_der_put_cn_name(w, a->name);
    u64 validity = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_time(w, a->not_before);
    quic_der_put_time(w, a->not_after);
    quic_der_end(w, validity);
    // The subject repeats the issuer written above, as a self-signed certificate requires.
    quic_der_put_cn_name(w, a->name);
    quic_der_put_p256_spki(w, a->public_key);
    u64 exts = quic_der_begin(w, QUIC_DER_CONTEXT3);
    u64 list = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_cert_put_san(w, 0x82, a->name, (u32)strlen(a->name));
    quic_der_end(w, list);
    quic_der_end(w, exts);
    quic_der_end(w, tbs);
}

u32 quic_x509_self_signed(const u8 private_key[32], const u8 public_key[65], const char* name, u64 not_before,
                          u64 lifetime, CryptoRng* rng, u8* out, u32 cap) {
    QuicCertArgs a = {public_key, name, not_before, not_before + lifetime, rng, nullptr, 0};
    return quic_cert_sign(1024, quic_cert_tbs, &a, private_key, rng, out, cap);
}

static void quic_csr_info(QuicWriter* w, const void* p) {
    const QuicCertArgs* a = (const QuicCertArgs*)p;
    u64 info = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_uint(w, 0);
    // A request for an address has an empty subject; the address appears only in the alternative
    // name.
    if (a->name) {
        quic_der_put_cn_name(w, a->name);
    } else {
        u64 empty = quic_der_begin(w, QUIC_DER_SEQUENCE);
        quic_der_end(w, empty);
    }
    quic_der_put_p256_spki(w, a->public_key);
    u64 attrs = quic_der_begin(w, QUIC_DER_CONTEXT0);
    u64 attr = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, QUIC_OID_EXTENSION_REQUEST, sizeof QUIC_OID_EXTENSION_REQUEST);
    u64 values = quic_der_begin(w, QUIC_DER_SET);
    u64 exts = quic_der_begin(w, QUIC_DER_SEQUENCE);
    // Tag 0x82 marks a DNS name, 0x87 an IP address given as raw bytes.
    if (a->name)
        quic_cert_put_san(w, 0x82, a->name, (u32)strlen(a->name));
    else
        quic_cert_put_san(w, 0x87, a->ip, a->ip_len);
    quic_der_end(w, exts);
    quic_der_end(w, values);
    quic_der_end(w, attr);
    quic_der_end(w, attrs);
    quic_der_end(w, info);
}

u32 quic_csr_build(const u8 private_key[32], const u8 public_key[65], const char* dns_name, const u8* ip, u32 ip_len,
                   CryptoRng* rng, u8* out, u32 cap) {
    // Exactly one of name and address must be given; both or neither returns 0.
    if ((dns_name != nullptr) == (ip != nullptr)) return 0;
    // A name of 120 characters is accepted, one of 121 is refused, and so is an empty one.
    if (dns_name && (!dns_name[0] || strlen(dns_name) > 120)) return 0;
    if (ip && ip_len != 4 && ip_len != 16) return 0;
    // The two times are 0 because a request has no validity period and quic_csr_info does not read
    // them.
    QuicCertArgs a = {public_key, dns_name, 0, 0, rng, ip, ip_len};
    return quic_cert_sign(512, quic_csr_info, &a, private_key, rng, out, cap);
}
