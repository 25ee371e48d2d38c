// SHA-256 and HMAC-SHA-256 of one 64-byte message in one call, SHA-256 over 1 MiB, AES-256-GCM and ChaCha20-Poly1305 at
// 16 KiB and 1 MiB, ours against OpenSSL's EVP interface in the same binary, one thread. The portable and bitsliced
// paths are measured too, so the cost of a CPU without the extensions is on record.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <string.h>

#include <vector>

#include "bench_pair.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/sha256.h"

static const size_t bench_bytes = QV_MB(1);

static std::vector<u8> bench_input() {
    std::vector<u8> v(bench_bytes);
    for (size_t i = 0; i < v.size(); i++) v[i] = (u8)(i * 131 + (i >> 9));
    return v;
}

// One 64-byte message per call, the size of a handshake transcript hash or a token MAC: ours in one
// call (context start, CPU path choice, two compressions) beside OpenSSL's one-call digest with the
// algorithm fetched once. The message's first byte changes per call so that neither side can keep a
// result.
static u8 small_message[64] = {7, 1, 2, 3};
static const u8 bench_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Runs ours beside the peer on the 64-byte message, each call's result checked against ours from
// before the loop for the same first byte.
template <class Ours, class Peer>
static void small_message_pair(benchmark::State& state, Ours ours, Peer peer) {
    u8 want[256][32];
    for (int i = 0; i < 256; i++) {
        small_message[0] = (u8)i;
        ours(want[i]);
    }
    u32 n = 0;
    auto checked = [&](auto fn) {
        return [&n, &want, fn] {
            u8 d[32];
            const u8 i = (u8)n++;
            small_message[0] = i;
            return fn(d) && memcmp(d, want[i], 32) == 0;
        };
    };
    bench_pair(state, 64, checked([&](u8* d) {
                   ours(d);
                   return true;
               }),
               checked(peer));
}

static void sha256_64_bytes(benchmark::State& state) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    small_message_pair(
        state, [](u8* d) { sha256(small_message, 64, d); },
        [md](u8* d) { return EVP_Digest(small_message, 64, d, nullptr, md, nullptr) == 1; });
    EVP_MD_free(md);
}
BENCHMARK(sha256_64_bytes)->UseManualTime()->MinTime(0.5);

// HMAC-SHA-256 of one 64-byte message with a 32-byte key, keyed per message on both sides: ours in
// one call, OpenSSL's EVP_MAC context (made once) keyed, fed and finished per message.
static void hmac_sha256_64_bytes(benchmark::State& state) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    small_message_pair(
        state, [](u8* d) { hmac_sha256(bench_key, 32, small_message, 64, d); },
        [ctx](u8* d) {
            size_t len = 0;
            return EVP_MAC_init(ctx, bench_key, 32, nullptr) == 1 && EVP_MAC_update(ctx, small_message, 64) == 1 &&
                   EVP_MAC_final(ctx, d, &len, 32) == 1 && len == 32;
        });
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
BENCHMARK(hmac_sha256_64_bytes)->UseManualTime()->MinTime(0.5);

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

static const u8 bench_nonce[12] = {9, 8, 7};
static const u8 bench_ad[13] = {5};

// AES-256-GCM at 16 KiB and 1 MiB on every path the allowed mask selects, against OpenSSL's EVP
// interface. Both sides key once (ours at aes_gcm_init, OpenSSL's context before the loop) and
// take a fresh nonce per message; the opening benchmarks check the tag and the plaintext.
// gcm_all is the 512-bit path where the CPU has it, gcm_256 the 256-bit path.
static const u32 gcm_256 = CRYPTO_CPU_VAES | CRYPTO_CPU_AVX2 | CRYPTO_CPU_AESNI | CRYPTO_CPU_CLMUL;
static const u32 gcm_all = gcm_256 | CRYPTO_CPU_AVX512;

static void aes256_gcm_seal_ours(benchmark::State& state) {
    const size_t n = (size_t)state.range(0);
    std::vector<u8> in = bench_input(), out(n);
    AesGcm g;
    aes_gcm_init_ex(&g, bench_key, 32, (u32)state.range(1));
    u8 tag[16];
    for (auto _ : state) {
        aes_gcm_seal(&g, bench_nonce, bench_ad, sizeof(bench_ad), in.data(), (u32)n, out.data(), tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(aes256_gcm_seal_ours)
    ->ArgsProduct({{16 << 10, 1 << 20},
                   {gcm_all, gcm_256, CRYPTO_CPU_AESNI | CRYPTO_CPU_CLMUL, CRYPTO_CPU_AESNI, CRYPTO_CPU_CLMUL, 0}})
    ->ArgNames({"bytes", "allowed"});

static void aes256_gcm_open_ours(benchmark::State& state) {
    const size_t n = (size_t)state.range(0);
    std::vector<u8> in = bench_input(), ct(n), out(n);
    AesGcm g;
    aes_gcm_init_ex(&g, bench_key, 32, (u32)state.range(1));
    u8 tag[16];
    aes_gcm_seal(&g, bench_nonce, bench_ad, sizeof(bench_ad), in.data(), (u32)n, ct.data(), tag);
    for (auto _ : state) {
        int ok = aes_gcm_open(&g, bench_nonce, bench_ad, sizeof(bench_ad), ct.data(), (u32)n, tag, out.data());
        if (!ok) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (memcmp(out.data(), in.data(), n) != 0) state.SkipWithError("open gave the wrong plaintext");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(aes256_gcm_open_ours)
    ->ArgsProduct({{16 << 10, 1 << 20}, {gcm_all, gcm_256, CRYPTO_CPU_AESNI | CRYPTO_CPU_CLMUL}})
    ->ArgNames({"bytes", "allowed"});

// ChaCha20-Poly1305 at 16 KiB and 1 MiB: ours (path 3: ChaCha20 and Poly1305 in one AVX-512 pass
// where the CPU has IFMA; 2: our AVX-512 ChaCha20 with libcrypto's Poly1305; 1: the AVX2 path; 0:
// libsodium's primitives) against OpenSSL's EVP AEAD, keyed once, a fresh nonce set per message as
// ours takes one per call.
static const u32 chacha_paths[] = {0, ~(u32)CRYPTO_CPU_AVX512, ~(u32)CRYPTO_CPU_IFMA, ~0u};

static void chacha20_poly1305_seal_ours(benchmark::State& state) {
    const size_t n = (size_t)state.range(0);
    std::vector<u8> in = bench_input(), out(n);
    const u32 allowed = chacha_paths[state.range(1)];
    u8 tag[16];
    for (auto _ : state) {
        chacha20_poly1305_seal_ex(bench_key, bench_nonce, bench_ad, sizeof(bench_ad), in.data(), (u32)n, out.data(),
                                  tag, allowed);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(chacha20_poly1305_seal_ours)->ArgsProduct({{16 << 10, 1 << 20}, {3, 2, 1, 0}})->ArgNames({"bytes", "path"});

static void chacha20_poly1305_open_ours(benchmark::State& state) {
    const size_t n = (size_t)state.range(0);
    std::vector<u8> in = bench_input(), ct(n), out(n);
    const u32 allowed = chacha_paths[state.range(1)];
    u8 tag[16];
    chacha20_poly1305_seal(bench_key, bench_nonce, bench_ad, sizeof(bench_ad), in.data(), (u32)n, ct.data(), tag);
    for (auto _ : state) {
        int ok = chacha20_poly1305_open_ex(bench_key, bench_nonce, bench_ad, sizeof(bench_ad), ct.data(), (u32)n, tag,
                                           out.data(), allowed);
        if (!ok) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (memcmp(out.data(), in.data(), n) != 0) state.SkipWithError("open gave the wrong plaintext");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(chacha20_poly1305_open_ours)->ArgsProduct({{16 << 10, 1 << 20}, {3, 2, 1, 0}})->ArgNames({"bytes", "path"});

// OpenSSL's EVP AEAD interface keyed once before the loop, a fresh nonce set per message; opening
// checks the tag and the plaintext (the ciphertext comes from our seal, which the tests hold equal).
static void openssl_aead_seal(benchmark::State& state, const EVP_CIPHER* cipher) {
    const size_t n = (size_t)state.range(0);
    std::vector<u8> in = bench_input(), out(n);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, cipher, nullptr, bench_key, nullptr);
    u8 tag[16];
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, bench_nonce);
        EVP_EncryptUpdate(c, nullptr, &len, bench_ad, sizeof(bench_ad));
        EVP_EncryptUpdate(c, out.data(), &len, in.data(), (int)n);
        EVP_EncryptFinal_ex(c, tag, &len);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

static void openssl_aead_open(benchmark::State& state, const EVP_CIPHER* cipher, const std::vector<u8>& ct,
                              const u8 tag[16]) {
    const size_t n = ct.size();
    std::vector<u8> in = bench_input(), out(n + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, cipher, nullptr, bench_key, nullptr);
    for (auto _ : state) {
        int len = 0;
        EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, bench_nonce);
        EVP_DecryptUpdate(c, nullptr, &len, bench_ad, sizeof(bench_ad));
        EVP_DecryptUpdate(c, out.data(), &len, ct.data(), (int)n);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, (void*)tag);
        if (EVP_DecryptFinal_ex(c, out.data() + n, &len) != 1) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (memcmp(out.data(), in.data(), n) != 0) state.SkipWithError("open gave the wrong plaintext");
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

static void aes256_gcm_seal_openssl(benchmark::State& state) {
    openssl_aead_seal(state, EVP_aes_256_gcm());
}
BENCHMARK(aes256_gcm_seal_openssl)->Arg(16 << 10)->Arg(1 << 20)->ArgName("bytes");

static void aes256_gcm_open_openssl(benchmark::State& state) {
    const size_t n = (size_t)state.range(0);
    std::vector<u8> in = bench_input(), ct(n);
    AesGcm g;
    aes_gcm_init(&g, bench_key, 32);
    u8 tag[16];
    aes_gcm_seal(&g, bench_nonce, bench_ad, sizeof(bench_ad), in.data(), (u32)n, ct.data(), tag);
    openssl_aead_open(state, EVP_aes_256_gcm(), ct, tag);
}
BENCHMARK(aes256_gcm_open_openssl)->Arg(16 << 10)->Arg(1 << 20)->ArgName("bytes");

static void chacha20_poly1305_seal_openssl(benchmark::State& state) {
    openssl_aead_seal(state, EVP_chacha20_poly1305());
}
BENCHMARK(chacha20_poly1305_seal_openssl)->Arg(16 << 10)->Arg(1 << 20)->ArgName("bytes");

static void chacha20_poly1305_open_openssl(benchmark::State& state) {
    const size_t n = (size_t)state.range(0);
    std::vector<u8> in = bench_input(), ct(n);
    u8 tag[16];
    chacha20_poly1305_seal(bench_key, bench_nonce, bench_ad, sizeof(bench_ad), in.data(), (u32)n, ct.data(), tag);
    openssl_aead_open(state, EVP_chacha20_poly1305(), ct, tag);
}
BENCHMARK(chacha20_poly1305_open_openssl)->Arg(16 << 10)->Arg(1 << 20)->ArgName("bytes");
