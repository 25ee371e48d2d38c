// test_util.h: small helpers shared by the crypto tests (hex, OpenSSL oracles). Test code only.
#pragma once

#include <string>
#include <vector>

#include "lib/base.h"
#include "wycheproof.h"

std::string to_hex(const u8* p, size_t n);
static inline std::string to_hex(const std::vector<u8>& v) {
    return to_hex(v.data(), v.size());
}

// Deterministic filler for differential tests.
std::vector<u8> pseudo_bytes(size_t n, u32 seed);

// OpenSSL as a black-box reference.
void ossl_aes_gcm_seal(const std::vector<u8>& key, const u8 nonce[12], const std::vector<u8>& ad,
                       const std::vector<u8>& pt, std::vector<u8>* ct, u8 tag[16]);
void ossl_digest(const char* name, const u8* data, size_t len, u8* out, size_t out_len);
