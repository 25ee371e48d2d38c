// ChaCha20, Poly1305, the ChaCha20-Poly1305 and XChaCha20-Poly1305 AEADs, and X25519.
#include "lib/crypto/chacha_x25519.h"

#include <sodium.h>
#include <string.h>

#include "lib/crypto/crypto_util.h"

// libsodium picks its fastest implementations in sodium_init; before that its portable ones run.
// A function-local static makes the call exactly once, whichever thread gets here first.
static void sodium_ready(void) {
    static const int ready = sodium_init();
    (void)ready;
}

u32 chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u32 len, u8* out) {
    sodium_ready();
    // Nothing to do: callers may pass null buffers with a zero length.
    if (len == 0) return counter;
    const u64 blocks = ((u64)len + 63) / 64;
    if (!in) {
        memset(out, 0, len);
        in = out;
    }
    // libsodium refuses (aborts) a run whose 32-bit block counter would wrap. Split it there and go on
    // with the first nonce word incremented: that word is the high half of the 64-bit counter.
    u64 first_blocks = (u64)1 << 32;
    first_blocks -= counter;
    u64 first_len = first_blocks * 64 < len ? first_blocks * 64 : len;
    crypto_stream_chacha20_ietf_xor_ic(out, in, first_len, nonce, counter, key);
    if (first_len < len) {
        u8 next_nonce[12];
        memcpy(next_nonce, nonce, 12);
        store_le32(next_nonce, load_le32(nonce) + 1);
        crypto_stream_chacha20_ietf_xor_ic(out + first_len, in + first_len, len - first_len, next_nonce, 0, key);
    }
    return (u32)(counter + blocks);
}

static const u8 zero_pad[16] = {0};

// Poly1305 over ad, pad, ct, pad, ad_len and len (64-bit little-endian), keyed with the first 32
// bytes of keystream block 0.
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

void chacha20_poly1305_seal(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                            u8* ct, u8 tag[16]) {
    u8 block0[64];
    chacha20_xor(key, 0, nonce, nullptr, 64, block0);
    chacha20_xor(key, 1, nonce, pt, len, ct);
    poly1305_aead_tag(block0, ad, ad_len, ct, len, tag);
    crypto_wipe(block0, sizeof(block0));
}

int chacha20_poly1305_open(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                           const u8 tag[16], u8* pt) {
    u8 block0[64];
    u8 computed[16];
    chacha20_xor(key, 0, nonce, nullptr, 64, block0);
    poly1305_aead_tag(block0, ad, ad_len, ct, len, computed);
    crypto_wipe(block0, sizeof(block0));
    int ok = crypto_equal(computed, tag, 16);
    crypto_wipe(computed, sizeof(computed));
    if (!ok) {
        if (len) memset(pt, 0, len);
        return 0;
    }
    chacha20_xor(key, 1, nonce, ct, len, pt);
    return 1;
}

// Subkey = HChaCha20(key, nonce[0..16]); inner nonce = four zero bytes, then nonce[16..24].
static void xchacha20_subkey(const u8 key[32], const u8 nonce[24], u8 subkey[32], u8 inner_nonce[12]) {
    sodium_ready();
    crypto_core_hchacha20(subkey, nonce, key, nullptr);
    memset(inner_nonce, 0, 4);
    memcpy(inner_nonce + 4, nonce + 16, 8);
}

void xchacha20_poly1305_seal(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* pt, u32 len,
                             u8* ct, u8 tag[16]) {
    u8 subkey[32], inner_nonce[12];
    xchacha20_subkey(key, nonce, subkey, inner_nonce);
    chacha20_poly1305_seal(subkey, inner_nonce, ad, ad_len, pt, len, ct, tag);
    crypto_wipe(subkey, sizeof(subkey));
    crypto_wipe(inner_nonce, sizeof(inner_nonce));
}

int xchacha20_poly1305_open(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                            const u8 tag[16], u8* pt) {
    u8 subkey[32], inner_nonce[12];
    xchacha20_subkey(key, nonce, subkey, inner_nonce);
    int ok = chacha20_poly1305_open(subkey, inner_nonce, ad, ad_len, ct, len, tag, pt);
    crypto_wipe(subkey, sizeof(subkey));
    crypto_wipe(inner_nonce, sizeof(inner_nonce));
    return ok;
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
