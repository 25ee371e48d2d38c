// SHA-256 and AES-256-GCM over 1 MiB buffers, ours against OpenSSL's EVP interface, one thread.
// The portable and bitsliced paths are measured too, so the cost of a CPU without the extensions
// is on record.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/sha256.h"

static const size_t bench_bytes = QV_MB(1);

static std::vector<u8> bench_input() {
    std::vector<u8> v(bench_bytes);
    for (size_t i = 0; i < v.size(); i++) v[i] = (u8)(i * 131 + (i >> 9));
    return v;
}

static void sha256_ours(benchmark::State& state) {
    std::vector<u8> in = bench_input();
    const u32 allowed = (u32)state.range(0);
    u8 d[32];
    for (auto _ : state) {
        Sha256 ctx;
        sha256_init_ex(&ctx, allowed);
        sha256_update(&ctx, in.data(), in.size());
        sha256_final(&ctx, d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(sha256_ours)->Arg(CRYPTO_CPU_SHA)->Arg(0)->ArgName("allowed");

static void sha256_openssl(benchmark::State& state) {
    std::vector<u8> in = bench_input();
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    u8 d[32];
    for (auto _ : state) {
        EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
        EVP_DigestUpdate(c, in.data(), in.size());
        EVP_DigestFinal_ex(c, d, nullptr);
        benchmark::DoNotOptimize(d);
    }
    EVP_MD_CTX_free(c);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(sha256_openssl);

static const u8 bench_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
static const u8 bench_nonce[12] = {9, 8, 7};
static const u8 bench_ad[13] = {5};

static void aes256_gcm_seal_ours(benchmark::State& state) {
    std::vector<u8> in = bench_input(), out(bench_bytes);
    AesGcm g;
    aes_gcm_init_ex(&g, bench_key, 32, (u32)state.range(0));
    u8 tag[16];
    for (auto _ : state) {
        aes_gcm_seal(&g, bench_nonce, bench_ad, sizeof(bench_ad), in.data(), (u32)in.size(), out.data(), tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(aes256_gcm_seal_ours)
    ->Arg(CRYPTO_CPU_AESNI | CRYPTO_CPU_CLMUL)
    ->Arg(CRYPTO_CPU_AESNI)
    ->Arg(CRYPTO_CPU_CLMUL)
    ->Arg(0)
    ->ArgName("allowed");

static void aes256_gcm_open_ours(benchmark::State& state) {
    std::vector<u8> in = bench_input(), ct(bench_bytes), out(bench_bytes);
    AesGcm g;
    aes_gcm_init(&g, bench_key, 32);
    u8 tag[16];
    aes_gcm_seal(&g, bench_nonce, bench_ad, sizeof(bench_ad), in.data(), (u32)in.size(), ct.data(), tag);
    for (auto _ : state) {
        int ok = aes_gcm_open(&g, bench_nonce, bench_ad, sizeof(bench_ad), ct.data(), (u32)ct.size(), tag, out.data());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(aes256_gcm_open_ours);

static void aes256_gcm_seal_openssl(benchmark::State& state) {
    std::vector<u8> in = bench_input(), out(bench_bytes);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    u8 tag[16];
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, bench_key, bench_nonce);
        EVP_EncryptUpdate(c, nullptr, &n, bench_ad, sizeof(bench_ad));
        EVP_EncryptUpdate(c, out.data(), &n, in.data(), (int)in.size());
        EVP_EncryptFinal_ex(c, tag, &n);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(aes256_gcm_seal_openssl);
