// Packet keys, Initial keys, key updates, AEAD sealing and opening and header protection.
#include "lib/quic/quic_keys.h"

#include <string.h>

#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/quic/quic_packet.h"
#include "lib/quic/quic_tls.h"

// Derives QUIC packet keys from traffic secrets and uses them to encrypt, authenticate and mask
// packets. Each key record keeps its secret so that the next generation can be derived from it. On
// sending, the payload is sealed first and the header masked afterwards, because the mask is
// computed from ciphertext. Receiving runs the other way: the header is unmasked, which reveals
// the packet number that opening needs for its nonce.
static const u8 QUIC_V1_INITIAL_SALT[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                            0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// Derivation, sealing, opening and masking all branch on this one test, so each uses the key
// fields that derivation filled.
static int quic_keys_chacha(const QuicKeys* keys) {
    return keys->suite == QUIC_TLS_CHACHA20_POLY1305_SHA256;
}

// iv and packet key of `secret` into keys (suite already set).
static void quic_keys_packet_key(QuicKeys* keys, const u8 secret[32]) {
    quic_tls_expand_label(secret, "quic iv", nullptr, 0, keys->iv, 12);
    if (quic_keys_chacha(keys)) {
        quic_tls_expand_label(secret, "quic key", nullptr, 0, keys->chacha_key, 32);
        return;
    }
    u8 key[16];
    quic_tls_expand_label(secret, "quic key", nullptr, 0, key, 16);
    aes_gcm_init(&keys->aead, key, 16);
    crypto_wipe(key, sizeof key);
}

void quic_keys_derive(QuicKeys* keys, u16 suite, const u8 secret[32]) {
    // The wipe comes before the secret is read, so `secret` must not point into `keys`.
    crypto_wipe(keys, sizeof *keys);
    keys->suite = suite;
    memcpy(keys->secret, secret, 32);
    quic_keys_packet_key(keys, secret);
    if (quic_keys_chacha(keys)) {
        quic_tls_expand_label(secret, "quic hp", nullptr, 0, keys->chacha_hp, 32);
    } else {
        u8 hp[16];
        quic_tls_expand_label(secret, "quic hp", nullptr, 0, hp, 16);
        aes_init(&keys->hp, hp, 16);
        crypto_wipe(hp, sizeof hp);
    }
    keys->ready = 1;
}

// Both ends compute the same pair from the same id. A client seals with client_keys and opens with
// server_keys; a server does the reverse.
void quic_initial_keys(const u8* dcid, u32 dcid_len, QuicKeys* client_keys, QuicKeys* server_keys) {
    u8 initial[32], client[32], server[32];
    hkdf_extract(QUIC_V1_INITIAL_SALT, sizeof QUIC_V1_INITIAL_SALT, dcid, dcid_len, initial);
    quic_tls_expand_label(initial, "client in", nullptr, 0, client, 32);
    quic_tls_expand_label(initial, "server in", nullptr, 0, server, 32);
    quic_keys_derive(client_keys, QUIC_TLS_AES_128_GCM_SHA256, client);
    quic_keys_derive(server_keys, QUIC_TLS_AES_128_GCM_SHA256, server);
    crypto_wipe(initial, sizeof initial);
    crypto_wipe(client, sizeof client);
    crypto_wipe(server, sizeof server);
}

void quic_keys_update(QuicKeys* next, const QuicKeys* cur) {
    u8 secret[32];
    // The new secret goes to a local first, so `next` may be the same record as `cur`. In that
    // case the header-protection key is already in place; otherwise both of its forms are carried
    // over after the wipe.
    quic_tls_expand_label(cur->secret, "quic ku", nullptr, 0, secret, 32);
    if (next != cur) {
        crypto_wipe(next, sizeof *next);
        memcpy(next->chacha_hp, cur->chacha_hp, 32);
        next->hp = cur->hp;
    }
    next->suite = cur->suite;
    memcpy(next->secret, secret, 32);
    quic_keys_packet_key(next, secret);
    next->ready = 1;
    crypto_wipe(secret, sizeof secret);
}

// XORs the packet number, big-endian, into the last eight iv bytes. Number 0x1234 changes only
// nonce[10] by 0x12 and nonce[11] by 0x34. A number must not be sealed twice under the same keys,
// as that would repeat the nonce.
static void quic_keys_nonce(const QuicKeys* keys, u64 pn, u8 nonce[12]) {
    memcpy(nonce, keys->iv, 12);
    for (u32 i = 0; i < 8; i++) nonce[4 + i] ^= (u8)(pn >> (56 - 8 * i));
}

// The buffer needs 16 writable bytes past len for the tag.
void quic_keys_seal(const QuicKeys* keys, u64 pn, const u8* aad, u32 aad_len, u8* payload, u32 len) {
    u8 nonce[12];
    quic_keys_nonce(keys, pn, nonce);
    if (quic_keys_chacha(keys)) {
        chacha20_poly1305_seal(keys->chacha_key, nonce, aad, aad_len, payload, len, payload, payload + len);
    } else {
        aes_gcm_seal(&keys->aead, nonce, aad, aad_len, payload, len, payload, payload + len);
    }
}

int quic_keys_open(const QuicKeys* keys, u64 pn, const u8* aad, u32 aad_len, u8* payload, u32 len) {
    return quic_keys_open_to(keys, pn, aad, aad_len, payload, len, payload);
}

int quic_keys_open_to(const QuicKeys* keys, u64 pn, const u8* aad, u32 aad_len, const u8* in, u32 len, u8* out) {
    // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid input: a tag over an
    // empty plaintext.
    if (len < QUIC_TAG_LEN) return 0;
    u8 nonce[12];
    quic_keys_nonce(keys, pn, nonce);
    u32 n = len - QUIC_TAG_LEN;
    if (quic_keys_chacha(keys)) {
        return chacha20_poly1305_open(keys->chacha_key, nonce, aad, aad_len, in, n, in + n, out);
    }
    return aes_gcm_open(&keys->aead, nonce, aad, aad_len, in, n, in + n, out);
}

void quic_hp_mask(const QuicKeys* keys, const u8 sample[16], u8 mask[5]) {
    if (quic_keys_chacha(keys)) {
        // ChaCha20 takes the first four sample bytes as a little-endian block counter and the
        // other twelve as nonce. Encrypting five zero bytes yields the bare keystream as mask.
        u32 counter = (u32)sample[0] | (u32)sample[1] << 8 | (u32)sample[2] << 16 | (u32)sample[3] << 24;
        static const u8 zero[5] = {};
        chacha20_xor(keys->chacha_hp, counter, sample + 4, zero, 5, mask);
        return;
    }
    u8 block[16];
    aes_encrypt_block(&keys->hp, sample, block);
    memcpy(mask, block, 5);
}

static void quic_hp_xor(u8* packet, u32 pn_offset, u32 pn_len, const u8* mask) {
    // Long headers hide the low four bits, short ones the low five. The top bit is never masked,
    // so sender and receiver choose the same width.
    packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0F : 0x1F);
    for (u32 i = 0; i < pn_len; i++) packet[pn_offset + i] ^= mask[1 + i];
}

void quic_hp_apply(const QuicKeys* keys, u8* packet, u32 pn_offset, u32 pn_len) {
    u8 mask[5];
    // The sample position assumes a four-byte packet number whatever pn_len is, since the receiver
    // must find it before knowing the real length.
    quic_hp_mask(keys, packet + pn_offset + 4, mask);
    quic_hp_xor(packet, pn_offset, pn_len, mask);
}

u32 quic_hp_remove(const QuicKeys* keys, u8* packet, u32 packet_len, u32 pn_offset) {
    // Tested in two parts so the unsigned subtraction cannot wrap.
    if (packet_len < pn_offset || packet_len - pn_offset < 4 + QUIC_HP_SAMPLE_LEN) return 0;
    u8 mask[5];
    quic_hp_mask(keys, packet + pn_offset + 4, mask);
    // The first byte is unmasked before the number because its low two bits hold the length minus
    // one: 0xC1 means two bytes.
    packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0F : 0x1F);
    u32 pn_len = (packet[0] & 3u) + 1;
    for (u32 i = 0; i < pn_len; i++) packet[pn_offset + i] ^= mask[1 + i];
    return pn_len;
}

// The first byte and packet number must already be in place in clear, as they are authenticated
// before being masked. pn_len must be 1 to 4. The sample has to lie within ciphertext and tag, so
// a one-byte number needs at least three payload bytes.
void quic_keys_seal_protect(const QuicKeys* keys, u64 pn, u8* packet, u32 pn_offset, u32 pn_len, u32 payload_len) {
    u32 header = pn_offset + pn_len;
    u8* payload = packet + header;
    if (quic_keys_chacha(keys)) {
        quic_keys_seal(keys, pn, packet, header, payload, payload_len);
        quic_hp_apply(keys, packet, pn_offset, pn_len);
        return;
    }
    // The sample starts 4 - pn_len bytes into the ciphertext; one pass seals and masks it.
    u8 nonce[12], block[16];
    quic_keys_nonce(keys, pn, nonce);
    aes_gcm_seal_hp(&keys->aead, &keys->hp, nonce, packet, header, payload, payload_len, payload, payload + payload_len,
                    4 - pn_len, block);
    quic_hp_xor(packet, pn_offset, pn_len, block);
}
