// Fuzz entries for certificate and private-key bytes as they arrive from peers and key files:
// every reader of quic_x509, and the PEM reader over text. Whatever the bytes, results point
// inside the input, lengths stay within it and outputs within their buffers. The test
// quic_fuzz_test.cpp drives them with fixed-seed mutation loops; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined, each serves a coverage-guided fuzzer.
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "lib/quic/quic_pem.h"
#include "lib/quic/quic_x509.h"

static void quic_fuzz_check(bool ok) {
    if (!ok) abort();
}

int quic_x509_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const u8* end = data + size;
    QuicEcPublicKey key;
    quic_x509_parse(data, (u32)size, &key);
    const u8* modulus;
    u32 modulus_len;
    u64 exponent;
    if (quic_x509_public_key(data, (u32)size, &modulus, &modulus_len, &exponent))
        quic_fuzz_check(modulus >= data && modulus + modulus_len <= end && modulus_len > 0);
    u64 not_before, not_after;
    quic_x509_validity(data, (u32)size, &not_before, &not_after);
    return 0;
}

int quic_private_key_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const u8* end = data + size;
    u8 scalar[32];
    quic_private_key_parse(data, (u32)size, scalar);
    RsaKeyParts parts;
    const u8* inner;
    u32 inner_len;
    if (quic_rsa_key_parse(data, (u32)size, &parts, &inner, &inner_len)) {
        quic_fuzz_check(inner >= data && inner + inner_len <= end);
        quic_fuzz_check(parts.n >= data && parts.n + parts.n_len <= end && parts.qinv + parts.qinv_len <= end);
    }
    return 0;
}

int quic_pem_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static u8 out[4096];
    for (const char* label : {"CERTIFICATE", "PRIVATE KEY", "EC PRIVATE KEY"})
        for (u32 index = 0; index < 3; index++) {
            u32 cap = 1 + (u32)(size % sizeof out);
            u32 n = quic_pem_read((const char*)data, (u32)size, label, index, out, cap);
            quic_fuzz_check(n <= cap && n <= size);
        }
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
#if defined(QV_FUZZ_PEM)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return quic_pem_fuzz_one(data, size);
}
#elif defined(QV_FUZZ_PRIVATE_KEY)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return quic_private_key_fuzz_one(data, size);
}
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return quic_x509_fuzz_one(data, size);
}
#endif
#endif
