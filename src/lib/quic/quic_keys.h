// quic_keys.h: QUIC packet protection: packet keys from traffic secrets ("quic key", "quic iv",
// "quic hp"), Initial keys from the client's first destination id, key updates ("quic ku"), AEAD
// sealing and opening in place with the per-packet nonce, and header protection of the first byte
// and the packet number. Suites 0x1301 (AES-128-GCM) and 0x1303 (ChaCha20-Poly1305); any value
// other than 0x1303 means AES-128-GCM. QUIC version 1 only.
// Callers: the connection (key slots, installs, updates), its receive path and packet assembly.
// Threads: a QuicKeys is written by its connection's thread; a derived record is only read by
// sealing and opening, so those may run anywhere.
// Never: allocates, fails a derivation, or leaves a temporary key unwiped. Wipe a QuicKeys with
// crypto_wipe over the whole record when it is dropped.
#pragma once

#include "lib/base.h"
#include "lib/crypto/aes.h"

struct QuicKeys {
    AesGcm aead;  // suite 0x1301: packet key
    AesKey hp;    // suite 0x1301: header-protection key
    u8 chacha_key[32];
    u8 chacha_hp[32];
    u8 iv[12];
    u8 secret[32];  // the traffic secret these keys come from
    u16 suite;
    u32 ready;  // 1 once derived; a zeroed record holds no keys
};

constexpr u32 QUIC_TAG_LEN = 16;
constexpr u32 QUIC_HP_SAMPLE_LEN = 16;

// Zeroes `keys` and derives iv, packet key and header-protection key of `suite` from the secret.
void quic_keys_derive(QuicKeys* keys, u16 suite, const u8 secret[32]);
// Initial keys of both directions from a destination connection id (at most 20 bytes).
void quic_initial_keys(const u8* dcid, u32 dcid_len, QuicKeys* client_keys, QuicKeys* server_keys);
// The next generation of `cur` (new secret, iv and packet key; the header-protection key stays).
void quic_keys_update(QuicKeys* next, const QuicKeys* cur);

// Encrypts len bytes in place and writes the 16-byte tag right after them.
void quic_keys_seal(const QuicKeys* keys, u64 pn, const u8* aad, u32 aad_len, u8* payload, u32 len);
// len includes the tag. 1 when authentic (decrypted in place), 0 otherwise; with fewer than 16
// bytes the buffer is not touched.
int quic_keys_open(const QuicKeys* keys, u64 pn, const u8* aad, u32 aad_len, u8* payload, u32 len);
// The same from `in` into `out` (len - 16 plaintext bytes; in == out opens in place).
int quic_keys_open_to(const QuicKeys* keys, u64 pn, const u8* aad, u32 aad_len, const u8* in, u32 len, u8* out);

// The 5-byte mask of a 16-byte sample.
void quic_hp_mask(const QuicKeys* keys, const u8 sample[16], u8 mask[5]);
// Protects the first byte and the pn_len packet-number bytes; the sample starts at pn_offset + 4.
void quic_hp_apply(const QuicKeys* keys, u8* packet, u32 pn_offset, u32 pn_len);
// Unprotects in place; the packet-number length 1..4, or 0 (nothing touched) when the packet is
// shorter than pn_offset + 20.
u32 quic_hp_remove(const QuicKeys* keys, u8* packet, u32 packet_len, u32 pn_offset);
// Seals the payload_len bytes after the packet number (the header up to and including the packet
// number is the associated data), writes the tag after them, then protects the header. The
// caller guarantees pn_offset + 4 + 16 bytes once payload and tag are in place.
void quic_keys_seal_protect(const QuicKeys* keys, u64 pn, u8* packet, u32 pn_offset, u32 pn_len, u32 payload_len);
