// Public-key operations, ours against OpenSSL's EVP interface in the same binary, one thread:
// P-256 ECDSA sign and verify and ECDH; ML-KEM-768 encapsulation and decapsulation, for which this
// OpenSSL (3.0) has no ML-KEM: its X25519 agreement, the other half of the hybrid key share, is the
// reference on record.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/p256.h"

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
