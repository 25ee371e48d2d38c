// ChaCha20, Poly1305, the ChaCha20-Poly1305 and XChaCha20-Poly1305 AEADs, and X25519: the composition,
// and the choice between the vectorised libraries' primitives and libsodium's.
#include "lib/crypto/chacha_x25519.h"

#include <gcrypt.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/chacha_wide.h"

// libsodium picks its fastest implementations in sodium_init; before that its portable ones run.
// A function-local static makes the call exactly once, whichever thread gets here first.
static void sodium_ready(void) {
    static const int ready = sodium_init();
    (void)ready;
}


static const u8 zero_key[32] = {0};

// The vector path's handles, one set per thread: libgcrypt's ChaCha20 (its AVX2 code) and its
// ChaCha20-Poly1305 (encryption and hash interleaved in one pass), and libcrypto's Poly1305 (its
// AVX2 code) for the tag that opening computes before it decrypts. They live on the heap, so they
// are made on a thread's first call and freed when the thread ends; each call keys them and
// re-keys them with zeros when done.
struct WideHandles {
    gcry_cipher_hd_t stream = nullptr;
    gcry_cipher_hd_t aead = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    int state = 0;  // 0 not tried yet, 1 ready, -1 unavailable (the thread stays on libsodium)
    ~WideHandles() {
        if (stream) gcry_cipher_close(stream);
        if (aead) gcry_cipher_close(aead);
        EVP_MAC_CTX_free(mac);
    }
};
static thread_local WideHandles wide_handles;

static int wide_open(WideHandles* w) {
    // gcry_check_version initialises libgcrypt once per process (it is safe to call again).
    static const int gcrypt_ok = gcry_check_version(GCRYPT_VERSION) != nullptr;
    static EVP_MAC* const poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (!gcrypt_ok || !poly1305) return 0;
    if (gcry_cipher_open(&w->stream, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0) ||
        gcry_cipher_open(&w->aead, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0))
        return 0;
    w->mac = EVP_MAC_CTX_new(poly1305);
    return w->mac != nullptr;
}

// The thread's handles when the vector path is allowed and the CPU has AVX2; null otherwise.
static WideHandles* wide_handles_for(u32 allowed) {
    if (!(allowed & crypto_cpu_features() & CRYPTO_CPU_AVX2)) return nullptr;
    WideHandles* w = &wide_handles;
    if (w->state == 0) w->state = wide_open(w) ? 1 : -1;
    return w->state == 1 ? w : nullptr;
}

// Our AVX-512 ChaCha20 (with libcrypto's Poly1305 in the AEAD) when both vector bits are allowed
// and the CPU has them; masking CRYPTO_CPU_AVX512 off leaves the AVX2 path.
static bool avx512_allowed(u32 allowed) {
    const u32 both = CRYPTO_CPU_AVX2 | CRYPTO_CPU_AVX512;
    return (allowed & crypto_cpu_features() & both) == both;
}

// Keys the stream handle at block counter of key and nonce (libgcrypt's 16-byte form: the counter
// word, then the nonce).
static void wide_stream_start(WideHandles* w, const u8 key[32], u32 counter, const u8 nonce[12]) {
    u8 iv[16];
    store_le32(iv, counter);
    memcpy(iv + 4, nonce, 12);
    gcry_cipher_setkey(w->stream, key, 32);
    gcry_cipher_setiv(w->stream, iv, 16);
}

// One run that never passes 2^32 blocks. Below four blocks the vector paths leave it to libsodium's
// one-block code (on the AVX2 path the library handle's set-up outweighs its wider code).
static void chacha20_run(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u64 len, u8* out, bool avx512,
                         WideHandles* w) {
    if (avx512 && len >= 256) {
        qv_avx512::chacha20_xor_wide(key, counter, nonce, in, out, len, nullptr);
    } else if (w && len >= 256) {
        wide_stream_start(w, key, counter, nonce);
        gcry_cipher_encrypt(w->stream, out, len, in, len);
        gcry_cipher_setkey(w->stream, zero_key, 32);
    } else {
        crypto_stream_chacha20_ietf_xor_ic(out, in, len, nonce, counter, key);
    }
}

u32 chacha20_xor_ex(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u32 len, u8* out, u32 allowed) {
    sodium_ready();
    // Nothing to do: callers may pass null buffers with a zero length.
    if (len == 0) return counter;
    const bool avx512 = avx512_allowed(allowed);
    WideHandles* wide = avx512 ? nullptr : wide_handles_for(allowed);
    const u64 blocks = ((u64)len + 63) / 64;
    if (!in) {
        memset(out, 0, len);
        in = out;
    }
    // A run whose 32-bit block counter would wrap is split there (libsodium refuses it), and goes on
    // with the first nonce word incremented: that word is the high half of the 64-bit counter.
    u64 first_blocks = (u64)1 << 32;
    first_blocks -= counter;
    u64 first_len = first_blocks * 64 < len ? first_blocks * 64 : len;
    chacha20_run(key, counter, nonce, in, first_len, out, avx512, wide);
    if (first_len < len) {
        u8 next_nonce[12];
        memcpy(next_nonce, nonce, 12);
        store_le32(next_nonce, load_le32(nonce) + 1);
        chacha20_run(key, 0, next_nonce, in + first_len, len - first_len, out + first_len, avx512, wide);
    }
    return (u32)(counter + blocks);
}

u32 chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u32 len, u8* out) {
    return chacha20_xor_ex(key, counter, nonce, in, len, out, ~0u);
}

static const u8 zero_pad[16] = {0};

// Poly1305 over ad, pad, ct, pad, ad_len and len (64-bit little-endian), keyed with the first 32
// bytes of keystream block 0 (libsodium's Poly1305).
static void poly1305_aead_tag(const u8 block0[64], const u8* ad, u32 ad_len, const u8* ct, u32 len, u8 tag[16]) {
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, block0);
    crypto_onetimeauth_poly1305_update(&st, ad, ad_len);
    if (ad_len % 16) crypto_onetimeauth_poly1305_update(&st, zero_pad, 16 - ad_len % 16);
    crypto_onetimeauth_poly1305_update(&st, ct, len);
    if (len % 16) crypto_onetimeauth_poly1305_update(&st, zero_pad, 16 - len % 16);
    u8 lengths[16];
    store_le64(lengths, ad_len);
    store_le64(lengths + 8, len);
    crypto_onetimeauth_poly1305_update(&st, lengths, 16);
    crypto_onetimeauth_poly1305_final(&st, tag);
    crypto_wipe(&st, sizeof(st));
}

// The same tag with libcrypto's Poly1305, in three steps so that sealing can hash each stretch of
// ciphertext while it is still in the cache: keyed with block 0 and fed ad and its pad,
static void mac_begin(EVP_MAC_CTX* mac, const u8 block0[64], const u8* ad, u32 ad_len) {
    EVP_MAC_init(mac, block0, 32, nullptr);
    if (ad_len) EVP_MAC_update(mac, ad, ad_len);
    if (ad_len % 16) EVP_MAC_update(mac, zero_pad, 16 - ad_len % 16);
}

// then the ciphertext in any number of stretches,
static void mac_text(EVP_MAC_CTX* mac, const u8* ct, u64 len) {
    if (len) EVP_MAC_update(mac, ct, len);
}

// then the text's pad and the lengths in one update; the context is re-keyed with zeros.
static void mac_finish(EVP_MAC_CTX* mac, u32 ad_len, u32 len, u8 tag[16]) {
    u8 tail[32] = {0};
    const u32 pad = len % 16 ? 16 - len % 16 : 0;
    store_le64(tail + pad, ad_len);
    store_le64(tail + pad + 8, len);
    EVP_MAC_update(mac, tail, pad + 16);
    size_t tag_len = 0;
    EVP_MAC_final(mac, tag, &tag_len, 16);
    EVP_MAC_init(mac, zero_key, 32, nullptr);
}

// Sealing on AVX-512 hashes each stretch of ciphertext right after encrypting it, while it is in the
// cache. The first stretch starts at block 0, whose keystream keys Poly1305. The hash takes whole
// 128-byte runs until the last one (libcrypto's widest Poly1305 code runs only on those).
static const u32 seal_stretch = 16384;

static void seal_avx512(EVP_MAC_CTX* mac, const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt,
                        u32 len, u8* ct, u8 tag[16]) {
    u8 block0[64];
    const u32 first = len < seal_stretch - 64 ? len : seal_stretch - 64;
    qv_avx512::chacha20_xor_wide(key, 0, nonce, pt, ct, first, block0);
    mac_begin(mac, block0, ad, ad_len);
    crypto_wipe(block0, sizeof(block0));
    u64 hashed = 0;
    for (u64 done = first;; done += seal_stretch) {
        const u64 end = done < len ? done & ~(u64)127 : len;
        mac_text(mac, ct + hashed, end - hashed);
        hashed = end;
        if (done >= len) break;
        const u64 n = len - done < seal_stretch ? len - done : seal_stretch;
        qv_avx512::chacha20_xor_wide(key, (u32)(1 + done / 64), nonce, pt + done, ct + done, n, nullptr);
    }
    mac_finish(mac, ad_len, len, tag);
}

// Opening on AVX-512: the pass that yields block 0 also yields the keystream of the first fifteen
// text blocks, kept on the stack until the tag has been checked.
static int open_avx512(EVP_MAC_CTX* mac, const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct,
                       u32 len, const u8 tag[16], u8* pt) {
    alignas(64) u8 head[1024] = {0};
    const u32 head_len = len < 960 ? len : 960;
    qv_avx512::chacha20_xor_wide(key, 0, nonce, head + 64, head + 64, head_len, head);
    u8 computed[16];
    mac_begin(mac, head, ad, ad_len);
    mac_text(mac, ct, len);
    mac_finish(mac, ad_len, len, computed);
    const int ok = crypto_equal(computed, tag, 16);
    crypto_wipe(computed, sizeof(computed));
    if (ok) {
        qv_avx512::xor_wide(ct, head + 64, pt, head_len);
        if (len > head_len)
            qv_avx512::chacha20_xor_wide(key, 16, nonce, ct + head_len, pt + head_len, len - head_len, nullptr);
    } else if (len) {
        memset(pt, 0, len);
    }
    crypto_wipe(head, 64 + head_len);
    return ok;
}

// Our own Poly1305 too, hashing in the same pass as the cipher, when the CPU has AVX-512 IFMA.
static bool ifma_allowed(u32 allowed) {
    return avx512_allowed(allowed) && (allowed & crypto_cpu_features() & CRYPTO_CPU_IFMA);
}

void chacha20_poly1305_seal_ex(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                               u8* ct, u8 tag[16], u32 allowed) {
    if (ifma_allowed(allowed)) {
        qv_avx512::chacha20_poly1305_seal_wide(key, nonce, ad, ad_len, pt, ct, len, tag);
        return;
    }
    WideHandles* w = wide_handles_for(allowed);
    if (w && avx512_allowed(allowed)) {
        seal_avx512(w->mac, key, nonce, ad, ad_len, pt, len, ct, tag);
        return;
    }
    if (w) {
        gcry_cipher_setkey(w->aead, key, 32);
        gcry_cipher_setiv(w->aead, nonce, 12);
        if (ad_len) gcry_cipher_authenticate(w->aead, ad, ad_len);
        if (len) gcry_cipher_encrypt(w->aead, ct, len, pt, len);
        gcry_cipher_gettag(w->aead, tag, 16);
        gcry_cipher_setkey(w->aead, zero_key, 32);
        return;
    }
    u8 block0[64];
    chacha20_xor_ex(key, 0, nonce, nullptr, 64, block0, allowed);
    chacha20_xor_ex(key, 1, nonce, pt, len, ct, allowed);
    poly1305_aead_tag(block0, ad, ad_len, ct, len, tag);
    crypto_wipe(block0, sizeof(block0));
}

void chacha20_poly1305_seal(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                            u8* ct, u8 tag[16]) {
    chacha20_poly1305_seal_ex(key, nonce, ad, ad_len, pt, len, ct, tag, ~0u);
}

// The tag is computed over the ciphertext before anything is decrypted: no plaintext is ever
// written for an unauthentic message.
int chacha20_poly1305_open_ex(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                              const u8 tag[16], u8* pt, u32 allowed) {
    if (ifma_allowed(allowed)) {
        const int ok = qv_avx512::chacha20_poly1305_open_wide(key, nonce, ad, ad_len, ct, pt, len, tag);
        if (!ok && len) memset(pt, 0, len);
        return ok;
    }
    WideHandles* w = wide_handles_for(allowed);
    if (w && avx512_allowed(allowed)) return open_avx512(w->mac, key, nonce, ad, ad_len, ct, len, tag, pt);
    u8 computed[16];
    u8 block0[64] = {0};
    if (w) {
        // Block 0 keys Poly1305; the stream handle then stands at block 1 for the decryption.
        wide_stream_start(w, key, 0, nonce);
        gcry_cipher_encrypt(w->stream, block0, 64, nullptr, 0);
        mac_begin(w->mac, block0, ad, ad_len);
        mac_text(w->mac, ct, len);
        mac_finish(w->mac, ad_len, len, computed);
    } else {
        chacha20_xor_ex(key, 0, nonce, nullptr, 64, block0, allowed);
        poly1305_aead_tag(block0, ad, ad_len, ct, len, computed);
    }
    crypto_wipe(block0, sizeof(block0));
    int ok = crypto_equal(computed, tag, 16);
    crypto_wipe(computed, sizeof(computed));
    if (ok && w) {
        if (len) gcry_cipher_encrypt(w->stream, pt, len, ct, len);
    } else if (ok) {
        chacha20_xor_ex(key, 1, nonce, ct, len, pt, allowed);
    } else if (len) {
        memset(pt, 0, len);
    }
    if (w) gcry_cipher_setkey(w->stream, zero_key, 32);
    return ok;
}

int chacha20_poly1305_open(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                           const u8 tag[16], u8* pt) {
    return chacha20_poly1305_open_ex(key, nonce, ad, ad_len, ct, len, tag, pt, ~0u);
}

// Subkey = HChaCha20(key, nonce[0..16]); inner nonce = four zero bytes, then nonce[16..24].
static void xchacha20_subkey(const u8 key[32], const u8 nonce[24], u8 subkey[32], u8 inner_nonce[12]) {
    sodium_ready();
    crypto_core_hchacha20(subkey, nonce, key, nullptr);
    memset(inner_nonce, 0, 4);
    memcpy(inner_nonce + 4, nonce + 16, 8);
}

void xchacha20_poly1305_seal_ex(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                                u8* ct, u8 tag[16], u32 allowed) {
    u8 subkey[32], inner_nonce[12];
    xchacha20_subkey(key, nonce, subkey, inner_nonce);
    chacha20_poly1305_seal_ex(subkey, inner_nonce, ad, ad_len, pt, len, ct, tag, allowed);
    crypto_wipe(subkey, sizeof(subkey));
    crypto_wipe(inner_nonce, sizeof(inner_nonce));
}

void xchacha20_poly1305_seal(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                             u8* ct, u8 tag[16]) {
    xchacha20_poly1305_seal_ex(key, nonce, ad, ad_len, pt, len, ct, tag, ~0u);
}

int xchacha20_poly1305_open_ex(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                               const u8 tag[16], u8* pt, u32 allowed) {
    u8 subkey[32], inner_nonce[12];
    xchacha20_subkey(key, nonce, subkey, inner_nonce);
    int ok = chacha20_poly1305_open_ex(subkey, inner_nonce, ad, ad_len, ct, len, tag, pt, allowed);
    crypto_wipe(subkey, sizeof(subkey));
    crypto_wipe(inner_nonce, sizeof(inner_nonce));
    return ok;
}

int xchacha20_poly1305_open(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                            const u8 tag[16], u8* pt) {
    return xchacha20_poly1305_open_ex(key, nonce, ad, ad_len, ct, len, tag, pt, ~0u);
}

void x25519_public_key(u8 public_key[32], const u8 secret[32]) {
    sodium_ready();
    crypto_scalarmult_curve25519_base(public_key, secret);
}

int x25519_shared(u8 shared[32], const u8 secret[32], const u8 peer_public[32]) {
    sodium_ready();
    // libsodium refuses small-order peer keys before the ladder (its output is then unwritten) and
    // reports an all-zero result the same way; both are the all-zero failure here.
    if (crypto_scalarmult_curve25519(shared, secret, peer_public) != 0) memset(shared, 0, 32);
    u32 any = 0;
    for (int i = 0; i < 32; i++) any |= shared[i];
    return (int)(1 & ~ct_mask_if_zero(any));
}
