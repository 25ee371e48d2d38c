// Public-key operations, ours beside OpenSSL's EVP interface in the same binary, one thread, each
// row timing both sides in alternating batches (bench_pair.h) on the same keys and messages:
// P-256 ECDSA sign and verify and ECDH, X25519 agreement, RSA-2048 PKCS#1 v1.5 and PSS verification
// and PSS signing. Verification counts only when it says yes on both sides; agreements must give the
// secret computed before the loop; signatures are checked by the other side after the loop.
// ML-KEM-768 key generation, encapsulation and decapsulation are ours alone: this OpenSSL (3.0) has
// no ML-KEM, and X25519, the other half of the hybrid key share, is its row on record.
// RSA-2048 PSS signing runs its two CRT exponentiations in one loop on AVX-512 IFMA (radix 2^52)
// where the CPU has it; medians of 5 alternating runs pinned to one core (AMD EPYC with IFMA),
//   before -> after: ours 813 -> 285 us beside OpenSSL's 258 / 260 us, peer/ours 0.316 -> 0.908.
// P-256 on MULX: the reduction takes p's two odd limbs in registers instead of reading them from
// memory at every step; 5 alternating runs on processor 10 (medians): ECDH 52.7 -> 50.3 us
// (peer/ours 0.701 -> 0.728), sign and verify within the noise (0.602 -> 0.605, 0.839 -> 0.835).
// The ECDH row moved with how the process started while other builds ran: two builds of the same
// P-256 code took 67-71 and 51-52 us, run from their own folders (0.512 against 0.70); copied to
// one folder, both took 51.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <string.h>

#include <vector>

#include "bench_pair.h"
#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/crypto_util.h"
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

// A P-256 key made by OpenSSL, with its private scalar and uncompressed public point for ours.
struct BenchEc {
    EVP_PKEY* pkey = nullptr;
    u8 priv[32] = {}, pub[65] = {};
    BenchEc() {
        pkey = EVP_EC_gen("P-256");
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        BN_bn2binpad(d, priv, 32);
        BN_clear_free(d);
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
    }
    ~BenchEc() { EVP_PKEY_free(pkey); }
};

// An EVP context on key for the operation init starts, with RSA padding when pss is 0 or 1.
static EVP_PKEY_CTX* ossl_ctx(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*), int pss = -1) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    init(c);
    if (pss >= 0) {
        EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_padding(c, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
        if (pss) EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 32);
    }
    return c;
}

static int ossl_verify(EVP_PKEY* key, int pss, const u8* sig, size_t len) {
    EVP_PKEY_CTX* c = ossl_ctx(key, EVP_PKEY_verify_init, pss);
    const int ok = EVP_PKEY_verify(c, sig, len, bench_digest, 32) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

static void ecdsa_p256_sign(benchmark::State& state) {
    BenchEc k;
    CryptoRng rng = bench_rng();
    EVP_PKEY_CTX* c = ossl_ctx(k.pkey, EVP_PKEY_sign_init);
    u8 ours[64], peer[80];
    size_t peer_len = 0;
    bench_pair(
        state, 8, [&] { return p256_sign(k.priv, bench_digest, &rng, ours); },
        [&] {
            peer_len = sizeof peer;
            return EVP_PKEY_sign(c, peer, &peer_len, bench_digest, 32) == 1;
        });
    u8 der[72], raw[64];
    const u32 der_len = p256_sig_to_der(ours, der);
    if (!ossl_verify(k.pkey, -1, der, der_len)) state.SkipWithError("OpenSSL refused our signature");
    if (!p256_sig_from_der(peer, (u32)peer_len, raw) || !p256_verify(k.pub, bench_digest, raw))
        state.SkipWithError("we refused OpenSSL's signature");
    EVP_PKEY_CTX_free(c);
}
BENCHMARK(ecdsa_p256_sign)->UseManualTime();

// Both sides verify one signature (ours, DER-encoded for OpenSSL) under one key.
static void ecdsa_p256_verify(benchmark::State& state) {
    BenchEc k;
    CryptoRng rng = bench_rng();
    u8 sig[64], der[72];
    p256_sign(k.priv, bench_digest, &rng, sig);
    const u32 der_len = p256_sig_to_der(sig, der);
    EVP_PKEY_CTX* c = ossl_ctx(k.pkey, EVP_PKEY_verify_init);
    bench_pair(
        state, 4, [&] { return p256_verify(k.pub, bench_digest, sig) == 1; },
        [&] { return EVP_PKEY_verify(c, der, der_len, bench_digest, 32) == 1; });
    EVP_PKEY_CTX_free(c);
}
BENCHMARK(ecdsa_p256_verify)->UseManualTime();

// Key agreement between the same two keys on both sides, each result checked against the secret
// OpenSSL derived before the loop; ours(shared) computes one agreement.
template <class Ours>
static void agreement_pair(benchmark::State& state, EVP_PKEY* a, EVP_PKEY* b, Ours ours) {
    EVP_PKEY_CTX* c = ossl_ctx(a, EVP_PKEY_derive_init);
    EVP_PKEY_derive_set_peer(c, b);
    u8 want[32];
    size_t len = sizeof want;
    EVP_PKEY_derive(c, want, &len);
    bench_pair(
        state, 4,
        [&] {
            u8 shared[32];
            return ours(shared) && memcmp(shared, want, 32) == 0;
        },
        [&] {
            u8 shared[32];
            size_t n = sizeof shared;
            return EVP_PKEY_derive(c, shared, &n) == 1 && n == 32 && memcmp(shared, want, 32) == 0;
        });
    EVP_PKEY_CTX_free(c);
}

static void ecdh_p256(benchmark::State& state) {
    BenchEc a, b;
    agreement_pair(state, a.pkey, b.pkey, [&](u8* shared) { return p256_ecdh(a.priv, b.pub, shared); });
}
BENCHMARK(ecdh_p256)->UseManualTime();

static void x25519_agreement(benchmark::State& state) {
    EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    u8 a_secret[32], b_public[32];
    size_t len = 32;
    EVP_PKEY_get_raw_private_key(a, a_secret, &len);
    len = 32;
    EVP_PKEY_get_raw_public_key(b, b_public, &len);
    agreement_pair(state, a, b, [&](u8* shared) { return x25519_shared(shared, a_secret, b_public); });
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}
BENCHMARK(x25519_agreement)->UseManualTime();

// Ours alone. Key generation: the last pair must encapsulate and decapsulate to one secret.
static void mlkem768_keygen_ours(benchmark::State& state) {
    CryptoRng rng = bench_rng();
    static u8 ek[1184], dk[2400];
    for (auto _ : state) {
        mlkem768_keygen(&rng, ek, dk);
        benchmark::DoNotOptimize(dk);
    }
    u8 ct[1088], k1[32], k2[32];
    if (!mlkem768_encaps(&rng, ek, sizeof ek, ct, k1) || !mlkem768_decaps(dk, sizeof dk, ct, sizeof ct, k2) ||
        memcmp(k1, k2, 32) != 0)
        state.SkipWithError("the generated keys do not agree");
}
BENCHMARK(mlkem768_keygen_ours);

static void mlkem768_encaps_ours(benchmark::State& state) {
    CryptoRng rng = bench_rng();
    static u8 ek[1184], dk[2400];
    u8 ct[1088], k[32], back[32];
    mlkem768_keygen(&rng, ek, dk);
    for (auto _ : state) {
        if (!mlkem768_encaps(&rng, ek, sizeof ek, ct, k)) state.SkipWithError("encapsulation failed");
        benchmark::DoNotOptimize(k);
    }
    if (!mlkem768_decaps(dk, sizeof dk, ct, sizeof ct, back) || memcmp(k, back, 32) != 0)
        state.SkipWithError("the last encapsulation does not decapsulate");
}
BENCHMARK(mlkem768_encaps_ours);

static void mlkem768_decaps_ours(benchmark::State& state) {
    CryptoRng rng = bench_rng();
    static u8 ek[1184], dk[2400];
    u8 ct[1088], want[32], k[32];
    mlkem768_keygen(&rng, ek, dk);
    mlkem768_encaps(&rng, ek, sizeof ek, ct, want);
    for (auto _ : state) {
        if (!mlkem768_decaps(dk, sizeof dk, ct, sizeof ct, k) || memcmp(k, want, 32) != 0)
            state.SkipWithError("decapsulation gave another secret");
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(mlkem768_decaps_ours);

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
            BN_clear_free(bn);
        }
        for (u8 b : e) e_value = (e_value << 8) | b;
    }
    ~BenchRsa() { EVP_PKEY_free(pkey); }
    std::vector<u8> openssl_sign(int pss) {
        EVP_PKEY_CTX* c = ossl_ctx(pkey, EVP_PKEY_sign_init, pss);
        std::vector<u8> sig(256);
        size_t len = sig.size();
        EVP_PKEY_sign(c, sig.data(), &len, bench_digest, 32);
        EVP_PKEY_CTX_free(c);
        return sig;
    }
};

// Both sides verify one OpenSSL signature under one key: PKCS#1 v1.5 (pss:0) or PSS (pss:1).
static void rsa2048_verify(benchmark::State& state) {
    BenchRsa k;
    const int pss = (int)state.range(0);
    std::vector<u8> sig = k.openssl_sign(pss);
    auto verify = pss ? rsa_pss_verify : rsa_pkcs1_verify;
    EVP_PKEY_CTX* c = ossl_ctx(k.pkey, EVP_PKEY_verify_init, pss);
    bench_pair(
        state, 4, [&] { return verify(k.n.data(), (i32)k.n.size(), k.e_value, bench_digest, sig.data(), 256) == 1; },
        [&] { return EVP_PKEY_verify(c, sig.data(), sig.size(), bench_digest, 32) == 1; });
    EVP_PKEY_CTX_free(c);
}
BENCHMARK(rsa2048_verify)->Arg(0)->Arg(1)->ArgName("pss")->UseManualTime();

static void rsa2048_pss_sign(benchmark::State& state) {
    BenchRsa k;
    RsaKeyParts parts = {k.n.data(),      k.e.data(),       k.p.data(),       k.q.data(),        k.dp.data(),
                         k.dq.data(),     k.qinv.data(),    (i32)k.n.size(),  (u32)k.e.size(),   (u32)k.p.size(),
                         (u32)k.q.size(), (u32)k.dp.size(), (u32)k.dq.size(), (u32)k.qinv.size()};
    RsaKey key;
    rsa_key_load(&key, &parts);
    CryptoRng rng = bench_rng();
    EVP_PKEY_CTX* c = ossl_ctx(k.pkey, EVP_PKEY_sign_init, 1);
    u8 ours[256], peer[256];
    size_t peer_len = 0;
    bench_pair(
        state, 1, [&] { return rsa_pss_sign(&key, bench_digest, &rng, ours, sizeof ours) == 256; },
        [&] {
            peer_len = sizeof peer;
            return EVP_PKEY_sign(c, peer, &peer_len, bench_digest, 32) == 1;
        });
    if (!ossl_verify(k.pkey, 1, ours, sizeof ours)) state.SkipWithError("OpenSSL refused our signature");
    if (!rsa_pss_verify(k.n.data(), (i32)k.n.size(), k.e_value, bench_digest, peer, (i32)peer_len))
        state.SkipWithError("we refused OpenSSL's signature");
    EVP_PKEY_CTX_free(c);
    crypto_wipe(&key, sizeof key);
}
BENCHMARK(rsa2048_pss_sign)->UseManualTime();
