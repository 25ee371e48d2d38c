// Filler bytes and the OpenSSL oracles that the crypto tests compare against.
#include "test_util.h"

// The EC_KEY interface is the shortest route to raw P-256 operations; it is deprecated in OpenSSL 3
// but still supported, and here it only serves as a test oracle.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

// Produces repeatable filler bytes and wraps OpenSSL calls as plain functions on byte arrays, so
// that tests can compare results without touching OpenSSL types. The P-256 functions build their
// keys through ossl_p256_key, and those that use a stored RSA key load it by file name through
// ossl_rsa_pem. Both helpers hand the caller an object to free. Signing and verification share
// ossl_rsa_padding, so the two sides agree on the hash and padding mode. Setup calls mostly go
// unchecked; failure is reported where a test may expect it, such as a bad point or signature.
std::vector<u8> pseudo_bytes(size_t n, u32 seed) {
    std::vector<u8> v(n);
    // The + 1 keeps seed 0 from giving a zero state, which the xorshift steps below could never
    // leave.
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
    // Any key that is not 16 bytes long is taken as AES-256, so it must have 32 bytes. The nonce
    // length needs no setting because 12 bytes is the GCM default.
    EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    int n = 0;
    // A null output pointer marks the input as associated data, which has to go in before any
    // plaintext.
    if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), (int)ad.size());
    ct->assign(pt.size(), 0);
    if (!pt.empty()) EVP_EncryptUpdate(c, ct->data(), &n, pt.data(), (int)pt.size());
    u8 dummy[16];
    // GCM leaves no buffered bytes, so nothing lands in dummy, but this call completes the tag and
    // must come before the tag is read.
    EVP_EncryptFinal_ex(c, dummy, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
}

void ossl_digest(const char* name, const u8* data, size_t len, u8* out, size_t out_len) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    EVP_DigestUpdate(c, data, len);
    // Only the extendable-output functions such as SHAKE honour out_len. Other digests write their
    // full natural size, so out must have room for that.
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
        EVP_DigestFinalXOF(c, out, out_len);
    else
        EVP_DigestFinal_ex(c, out, nullptr);
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
}

// Builds a P-256 key from a 32-byte private scalar, a 65-byte uncompressed point, or both. A
// scalar also gets its public point computed; a point given in pub then replaces it. Returns null
// when pub is rejected, and otherwise the caller frees the key.
static EC_KEY* ossl_p256_key(const u8* priv, const u8* pub) {
    EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    const EC_GROUP* g = EC_KEY_get0_group(k);
    if (priv) {
        BIGNUM* d = BN_bin2bn(priv, 32, nullptr);
        EC_KEY_set_private_key(k, d);
        EC_POINT* q = EC_POINT_new(g);
        // Passing d as the generator's factor, with no second point, computes q = d·G.
        EC_POINT_mul(g, q, d, nullptr, nullptr, nullptr);
        EC_KEY_set_public_key(k, q);
        // The key holds its own copies of the point and the scalar, so both temporaries are freed
        // here.
        EC_POINT_free(q);
        BN_free(d);
    }
    if (pub) {
        EC_POINT* q = EC_POINT_new(g);
        // Decoding fails for bytes that are not a point on the curve, which is how invalid peer
        // keys show up as null.
        if (EC_POINT_oct2point(g, q, pub, 65, nullptr) != 1 || EC_KEY_set_public_key(k, q) != 1) {
            EC_POINT_free(q);
            EC_KEY_free(k);
            return nullptr;
        }
        EC_POINT_free(q);
    }
    return k;
}

void ossl_p256_public(const u8 priv[32], u8 pub[65]) {
    EC_KEY* k = ossl_p256_key(priv, nullptr);
    EC_POINT_point2oct(EC_KEY_get0_group(k), EC_KEY_get0_public_key(k), POINT_CONVERSION_UNCOMPRESSED, pub, 65,
                       nullptr);
    EC_KEY_free(k);
}

void ossl_p256_sign(const u8 priv[32], const u8 digest[32], u8 sig[64]) {
    EC_KEY* k = ossl_p256_key(priv, nullptr);
    ECDSA_SIG* s = ECDSA_do_sign(digest, 32, k);
    // Padding to a fixed 32 bytes keeps r and s at fixed offsets: a value that needs only 31 bytes
    // gets one leading zero.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), sig, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), sig + 32, 32);
    ECDSA_SIG_free(s);
    EC_KEY_free(k);
}

int ossl_p256_verify(const u8 pub[65], const u8 digest[32], const u8 sig[64]) {
    EC_KEY* k = ossl_p256_key(nullptr, pub);
    // A public key that doesn't decode counts as a failed verification.
    if (!k) return 0;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so freeing it frees them too.
    ECDSA_SIG_set0(s, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
    // The call returns 1 for valid, 0 for invalid and -1 on error; the comparison folds the last
    // two into 0.
    const int ok = ECDSA_do_verify(digest, 32, s, k) == 1;
    ECDSA_SIG_free(s);
    EC_KEY_free(k);
    return ok;
}

int ossl_p256_ecdh(const u8 priv[32], const u8 peer_pub[65], u8 shared[32]) {
    EC_KEY* k = ossl_p256_key(priv, nullptr);
    EC_KEY* peer = ossl_p256_key(nullptr, peer_pub);
    int ok = 0;
    // With no derivation function the raw 32-byte X coordinate of the shared point is written. If
    // the peer key was rejected, shared is left untouched and the result is 0.
    if (peer) ok = ECDH_compute_key(shared, 32, EC_KEY_get0_public_key(peer), k, nullptr) == 32;
    EC_KEY_free(peer);
    EC_KEY_free(k);
    return ok;
}

void ossl_mod_mul(const u8 a[32], const u8 b[32], const u8 m[32], u8 out[32]) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *x = BN_bin2bn(a, 32, nullptr), *y = BN_bin2bn(b, 32, nullptr), *mm = BN_bin2bn(m, 32, nullptr);
    BIGNUM* r = BN_new();
    BN_mod_mul(r, x, y, mm, ctx);
    // Leading zeros fill the result to 32 bytes: 2·3 mod 5 gives 31 zero bytes and then 01.
    BN_bn2binpad(r, out, 32);
    BN_free(x);
    BN_free(y);
    BN_free(mm);
    BN_free(r);
    BN_CTX_free(ctx);
}

// Reads a PEM private key from the rsa directory of the test data. Returns null when the file
// can't be opened or parsed; otherwise the caller frees the key.
static EVP_PKEY* ossl_rsa_pem(const char* name) {
    std::string path = std::string(QV_TEST_DATA) + "/rsa/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

bool ossl_rsa_key_read(const char* name, OsslRsaKey* out) {
    EVP_PKEY* k = ossl_rsa_pem(name);
    if (!k) return false;
    const char* params[8] = {
        "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
    // Runs parallel to params: entry i receives the parameter named at i, so the two lists must
    // keep the same order.
    std::vector<u8>* fields[8] = {&out->n, &out->e, &out->d, &out->p, &out->q, &out->dp, &out->dq, &out->qinv};
    bool ok = true;
    for (int i = 0; i < 8; i++) {
        BIGNUM* bn = nullptr;
        if (!EVP_PKEY_get_bn_param(k, params[i], &bn)) {
            // A missing component makes the whole read fail, but the loop goes on and fills the
            // remaining fields.
            ok = false;
            continue;
        }
        // The number's own byte count sets the size, so a field has no leading zeros and can be
        // shorter than its nominal width.
        fields[i]->assign(BN_num_bytes(bn), 0);
        BN_bn2bin(bn, fields[i]->data());
        BN_free(bn);
    }
    EVP_PKEY_free(k);
    return ok;
}

// Applies SHA-256 and the padding mode to a context. It must run after the sign or verify init,
// since these settings belong to the operation started there. salt_len matters only for PSS.
static void ossl_rsa_padding(EVP_PKEY_CTX* c, bool pss, int salt_len) {
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    if (pss) {
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_pss_saltlen(c, salt_len);
    } else {
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    }
}

std::vector<u8> ossl_rsa_sign(const char* name, const u8 digest[32], bool pss, int salt_len) {
    EVP_PKEY* k = ossl_rsa_pem(name);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_sign_init(c);
    ossl_rsa_padding(c, pss, salt_len);
    std::vector<u8> sig(EVP_PKEY_get_size(k));
    size_t len = sig.size();
    // len goes in as the buffer's capacity and comes back as the signature's size. On failure it
    // becomes 0, so the caller gets an empty vector.
    if (EVP_PKEY_sign(c, sig.data(), &len, digest, 32) != 1) len = 0;
    sig.resize(len);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return sig;
}

int ossl_rsa_verify(const std::vector<u8>& n, const std::vector<u8>& e, const u8 digest[32], const std::vector<u8>& sig,
                    bool pss) {
    RSA* rsa = RSA_new();
    // Ownership moves up in steps: rsa takes the two numbers, and k takes rsa below, so freeing k
    // releases them all.
    RSA_set0_key(rsa, BN_bin2bn(n.data(), (int)n.size(), nullptr), BN_bin2bn(e.data(), (int)e.size(), nullptr),
                 nullptr);
    EVP_PKEY* k = EVP_PKEY_new();
    EVP_PKEY_assign_RSA(k, rsa);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_verify_init(c);
    // PSS verification expects a salt of exactly 32 bytes, so a signature made with another
    // salt_len is rejected here.
    ossl_rsa_padding(c, pss, 32);
    const int ok = EVP_PKEY_verify(c, sig.data(), sig.size(), digest, 32) == 1;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
}

std::vector<u8> ossl_rsa_raw_private(const char* name, const std::vector<u8>& x) {
    EVP_PKEY* k = ossl_rsa_pem(name);
    const RSA* rsa = EVP_PKEY_get0_RSA(k);
    std::vector<u8> out(RSA_size(rsa));
    // Without padding, x must be exactly as long as the modulus. Otherwise the call returns -1 and
    // the result is an empty vector.
    const int n = RSA_private_encrypt((int)x.size(), x.data(), out.data(), (RSA*)rsa, RSA_NO_PADDING);
    out.resize(n > 0 ? n : 0);
    EVP_PKEY_free(k);
    return out;
}
