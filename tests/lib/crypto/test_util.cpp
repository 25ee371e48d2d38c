#include "test_util.h"

#include <openssl/evp.h>

std::string to_hex(const u8* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

std::vector<u8> pseudo_bytes(size_t n, u32 seed) {
    std::vector<u8> v(n);
    u64 x = 0x9E3779B97F4A7C15ULL * (seed + 1);
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = (u8)(x >> 24);
    }
    return v;
}

void ossl_aes_gcm_seal(const std::vector<u8>& key, const u8 nonce[12], const std::vector<u8>& ad,
                       const std::vector<u8>& pt, std::vector<u8>* ct, u8 tag[16]) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    int n = 0;
    if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), (int)ad.size());
    ct->assign(pt.size(), 0);
    if (!pt.empty()) EVP_EncryptUpdate(c, ct->data(), &n, pt.data(), (int)pt.size());
    u8 dummy[16];
    EVP_EncryptFinal_ex(c, dummy, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
}

void ossl_digest(const char* name, const u8* data, size_t len, u8* out, size_t out_len) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    EVP_DigestUpdate(c, data, len);
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
        EVP_DigestFinalXOF(c, out, out_len);
    else
        EVP_DigestFinal_ex(c, out, nullptr);
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
}
