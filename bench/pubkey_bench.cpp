// Public-key operations, ours against OpenSSL's EVP interface in the same binary, one thread:
// P-256 ECDSA sign and verify and ECDH; ML-KEM-768 encapsulation and decapsulation, for which this
// OpenSSL (3.0) has no ML-KEM: its X25519 agreement, the other half of the hybrid key share, is the
// reference on record. RSA-2048 PKCS#1 v1.5 and PSS verification and PSS signing.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <vector>

#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/rsa.h"

static CryptoRng bench_rng() {
    CryptoRng rng;
    u8 seed[32] = {42};
    crypto_rng_seed(&rng, seed);
    return rng;
}

static const u8 bench_digest[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

static void p256_sign_ours(benchmark::State& state) {
    CryptoRng rng = bench_rng();
    u8 priv[32], pub[65], sig[64];
    p256_keygen(&rng, priv, pub);
    for (auto _ : state) {
        p256_sign(priv, bench_digest, &rng, sig);
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(p256_sign_ours);

static void p256_verify_ours(benchmark::State& state) {
    CryptoRng rng = bench_rng();
    u8 priv[32], pub[65], sig[64];
    p256_keygen(&rng, priv, pub);
    p256_sign(priv, bench_digest, &rng, sig);
    for (auto _ : state) benchmark::DoNotOptimize(p256_verify(pub, bench_digest, sig));
}
BENCHMARK(p256_verify_ours);

static void p256_ecdh_ours(benchmark::State& state) {
    CryptoRng rng = bench_rng();
    u8 a[32], pa[65], b[32], pb[65], shared[32];
    p256_keygen(&rng, a, pa);
    p256_keygen(&rng, b, pb);
    for (auto _ : state) {
        p256_ecdh(a, pb, shared);
        benchmark::DoNotOptimize(shared);
    }
}
BENCHMARK(p256_ecdh_ours);

static EVP_PKEY* ossl_ec_key() {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_CTX_set_group_name(c, "P-256");
    EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    return k;
}

static void p256_sign_openssl(benchmark::State& state) {
    EVP_PKEY* k = ossl_ec_key();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_sign_init(c);
    u8 sig[80];
    for (auto _ : state) {
        size_t len = sizeof sig;
        EVP_PKEY_sign(c, sig, &len, bench_digest, 32);
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
}
BENCHMARK(p256_sign_openssl);

static void p256_verify_openssl(benchmark::State& state) {
    EVP_PKEY* k = ossl_ec_key();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_sign_init(c);
    u8 sig[80];
    size_t len = sizeof sig;
    EVP_PKEY_sign(c, sig, &len, bench_digest, 32);
    EVP_PKEY_verify_init(c);
    for (auto _ : state) benchmark::DoNotOptimize(EVP_PKEY_verify(c, sig, len, bench_digest, 32));
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
}
BENCHMARK(p256_verify_openssl);

// Key agreement between two OpenSSL keys, timed; frees both.
static void openssl_derive_loop(benchmark::State& state, EVP_PKEY* a, EVP_PKEY* b) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(a, nullptr);
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, b);
    u8 shared[32];
    for (auto _ : state) {
        size_t len = sizeof shared;
        EVP_PKEY_derive(c, shared, &len);
        benchmark::DoNotOptimize(shared);
    }
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}

static void p256_ecdh_openssl(benchmark::State& state) {
    openssl_derive_loop(state, ossl_ec_key(), ossl_ec_key());
}
BENCHMARK(p256_ecdh_openssl);

static void mlkem768_encaps_ours(benchmark::State& state) {
    CryptoRng rng = bench_rng();
    static u8 ek[1184], dk[2400];
    u8 ct[1088], k[32];
    mlkem768_keygen(&rng, ek, dk);
    for (auto _ : state) {
        mlkem768_encaps(&rng, ek, sizeof ek, ct, k);
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(mlkem768_encaps_ours);

static void mlkem768_decaps_ours(benchmark::State& state) {
    CryptoRng rng = bench_rng();
    static u8 ek[1184], dk[2400];
    u8 ct[1088], k[32];
    mlkem768_keygen(&rng, ek, dk);
    mlkem768_encaps(&rng, ek, sizeof ek, ct, k);
    for (auto _ : state) {
        mlkem768_decaps(dk, sizeof dk, ct, sizeof ct, k);
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(mlkem768_decaps_ours);

static void x25519_derive_openssl(benchmark::State& state) {
    openssl_derive_loop(state, EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                        EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
}
BENCHMARK(x25519_derive_openssl);

// One RSA-2048 key made by OpenSSL, used by both sides.
struct BenchRsa {
    EVP_PKEY* pkey = nullptr;
    std::vector<u8> n, e, p, q, dp, dq, qinv;
    u64 e_value = 0;
    BenchRsa() {
        pkey = EVP_RSA_gen(2048);
        const char* names[7] = {
            "n", "e", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
        std::vector<u8>* fields[7] = {&n, &e, &p, &q, &dp, &dq, &qinv};
        for (int i = 0; i < 7; i++) {
            BIGNUM* bn = nullptr;
            EVP_PKEY_get_bn_param(pkey, names[i], &bn);
            fields[i]->assign(BN_num_bytes(bn), 0);
            BN_bn2bin(bn, fields[i]->data());
            BN_free(bn);
        }
        for (u8 b : e) e_value = (e_value << 8) | b;
    }
    ~BenchRsa() { EVP_PKEY_free(pkey); }
    std::vector<u8> openssl_sign(bool pss) {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_sign_init(c);
        openssl_padding(c, pss);
        std::vector<u8> sig(256);
        size_t len = sig.size();
        EVP_PKEY_sign(c, sig.data(), &len, bench_digest, 32);
        EVP_PKEY_CTX_free(c);
        return sig;
    }
    static void openssl_padding(EVP_PKEY_CTX* c, bool pss) {
        EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_padding(c, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
        if (pss) EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 32);
    }
};

static void rsa2048_verify_ours(benchmark::State& state) {
    BenchRsa k;
    const bool pss = state.range(0);
    std::vector<u8> sig = k.openssl_sign(pss);
    auto verify = pss ? rsa_pss_verify : rsa_pkcs1_verify;
    for (auto _ : state)
        benchmark::DoNotOptimize(verify(k.n.data(), (i32)k.n.size(), k.e_value, bench_digest, sig.data(), 256));
}
BENCHMARK(rsa2048_verify_ours)->Arg(0)->Arg(1)->ArgName("pss");

static void rsa2048_verify_openssl(benchmark::State& state) {
    BenchRsa k;
    const bool pss = state.range(0);
    std::vector<u8> sig = k.openssl_sign(pss);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_verify_init(c);
    BenchRsa::openssl_padding(c, pss);
    for (auto _ : state) benchmark::DoNotOptimize(EVP_PKEY_verify(c, sig.data(), sig.size(), bench_digest, 32));
    EVP_PKEY_CTX_free(c);
}
BENCHMARK(rsa2048_verify_openssl)->Arg(0)->Arg(1)->ArgName("pss");

static void rsa2048_pss_sign_ours(benchmark::State& state) {
    BenchRsa k;
    RsaKeyParts parts = {k.n.data(),      k.e.data(),       k.p.data(),       k.q.data(),        k.dp.data(),
                         k.dq.data(),     k.qinv.data(),    (i32)k.n.size(),  (u32)k.e.size(),   (u32)k.p.size(),
                         (u32)k.q.size(), (u32)k.dp.size(), (u32)k.dq.size(), (u32)k.qinv.size()};
    RsaKey key;
    rsa_key_load(&key, &parts);
    CryptoRng rng = bench_rng();
    u8 sig[256];
    for (auto _ : state) benchmark::DoNotOptimize(rsa_pss_sign(&key, bench_digest, &rng, sig, sizeof sig));
}
BENCHMARK(rsa2048_pss_sign_ours);

static void rsa2048_pss_sign_openssl(benchmark::State& state) {
    BenchRsa k;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_sign_init(c);
    BenchRsa::openssl_padding(c, true);
    u8 sig[256];
    for (auto _ : state) {
        size_t len = sizeof sig;
        benchmark::DoNotOptimize(EVP_PKEY_sign(c, sig, &len, bench_digest, 32));
    }
    EVP_PKEY_CTX_free(c);
}
BENCHMARK(rsa2048_pss_sign_openssl);
