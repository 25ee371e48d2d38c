// net_dtls_record.cpp: the DTLS record layer: plaintext epoch-0 records, DTLS 1.2 protected records,
// DTLS 1.3 unified-header records with encrypted record numbers, replay windows and the dispatch of
// opened records by content type.
#include <string.h>

#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_util.h"
#include "lib/net/net_dtls.h"

// key is 32 bytes for ChaCha20-Poly1305 and 16 for AES-GCM, and sn has the same length. A null sn
// sets no record-number key, so such keys can't be used with dtls_record_number_mask. The wipe
// comes first, so key, iv and sn must not point into k. It also resets next_seq and the replay
// window, which nothing below sets.
void dtls_keys_set(DtlsKeys* k, u32 chacha, u64 epoch, const u8* key, const u8 iv[12], const u8* sn) {
    dtls_keys_wipe(k);
    if (chacha) {
        memcpy(k->chacha_key, key, 32);
        if (sn) memcpy(k->sn_chacha, sn, 32);
    } else {
        aes_gcm_init(&k->gcm, key, 16);
        if (sn) aes_init(&k->sn_aes, sn, 16);
    }
    memcpy(k->iv, iv, 12);
    k->epoch = epoch;
    k->chacha = chacha;
    k->valid = 1;
}

void dtls_keys_wipe(DtlsKeys* k) {
    crypto_wipe(k, sizeof *k);
}

// Offset at which dtls_record_write expects the payload, so the two must agree. 13 is type,
// version, epoch, 48-bit sequence and length. AES-GCM in DTLS 1.2 adds an 8-byte explicit nonce,
// giving 21. The 1.3 header is a flag byte, a 16-bit number and a 16-bit length.
u32 dtls_record_header(const Dtls* d, u64 epoch) {
    if (epoch == 0) return 13;
    if (d->version == DTLS_V13) return 5;
    return d->chacha ? 13 : 21;
}

// Bytes added after the payload: the 16-byte tag, plus the encrypted content type byte in DTLS
// 1.3.
u32 dtls_record_overhead(const Dtls* d, u64 epoch) {
    if (epoch == 0) return 0;
    return d->version == DTLS_V13 ? 17 : 16;
}

// XORs the number, big-endian, into the last eight bytes. For 0x0102, nonce[11] takes 0x02 and
// nonce[10] takes 0x01, while the first four bytes stay those of the IV.
static void dtls_nonce_xor(const u8 iv[12], u64 number, u8 nonce[12]) {
    memcpy(nonce, iv, 12);
    for (u32 i = 0; i < 8; i++) nonce[11 - i] ^= (u8)(number >> (8 * i));
}

// Encrypts in place and writes the tag at data + len, so the buffer needs 16 spare bytes there.
static void dtls_seal(const DtlsKeys* k, const u8 nonce[12], const u8* ad, u32 ad_len, u8* data, u32 len) {
    if (k->chacha) {
        chacha20_poly1305_seal(k->chacha_key, nonce, ad, ad_len, data, len, data, data + len);
    } else {
        aes_gcm_seal(&k->gcm, nonce, ad, ad_len, data, len, data, data + len);
    }
}

static int dtls_open(const DtlsKeys* k, const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct, u32 len, u8* out) {
    if (k->chacha) return chacha20_poly1305_open(k->chacha_key, nonce, ad, ad_len, ct, len, ct + len, out);
    return aes_gcm_open(&k->gcm, nonce, ad, ad_len, ct, len, ct + len, out);
}

void dtls_record_number_mask(const DtlsKeys* k, const u8 sample[16], u8 mask[16]) {
    if (k->chacha) {
        static const u8 zeros[16] = {};
        // The sample's first four bytes are the block counter and the other twelve the nonce.
        // Encrypting zeros yields the bare keystream as the mask.
        chacha20_xor(k->sn_chacha, load_le32(sample), sample + 4, zeros, 16, mask);
    } else {
        aes_encrypt_block(&k->sn_aes, sample, mask);
    }
}

// Picks the number nearest the expected one whose low bits match. With 8 bits, highest 0x1FE and
// received 0x02, the first candidate 0x102 is over half a window behind 0x1FF, so the result is
// 0x202.
u64 dtls_record_number_expand(const DtlsKeys* k, u32 bits, u64 received) {
    u64 expected = k->window_valid ? k->highest + 1 : 0;
    u64 w = 1ull << bits, half = w / 2;
    u64 candidate = (expected & ~(w - 1)) | (received & (w - 1));
    // The second half of each condition keeps the result below 2^48 and stops the subtraction from
    // wrapping below zero.
    if (candidate + half <= expected && candidate < (1ull << 48) - w) {
        candidate += w;
    } else if (candidate > expected + half && candidate >= w) {
        candidate -= w;
    }
    return candidate;
}

// Returns 1 if r may still be accepted. Bit i of the bitmap stands for highest - i: with highest
// 100, record 97 is bit 3, while 36 is 64 behind and refused unseen. Nothing is marked here.
int dtls_replay_check(const DtlsKeys* k, u64 r) {
    if (!k->window_valid || r > k->highest) return 1;
    u64 distance = k->highest - r;
    if (distance >= 64) return 0;
    return (k->bitmap >> distance) & 1 ? 0 : 1;
}

// Call this after the record has been authenticated, or a forged number could push genuine records
// out of the window.
void dtls_replay_update(DtlsKeys* k, u64 r) {
    if (!k->window_valid) {
        k->highest = r;
        k->bitmap = 1;
        k->window_valid = 1;
    } else if (r > k->highest) {
        u64 shift = r - k->highest;
        // Shifting a u64 by 64 or more is undefined, so a long jump starts a fresh bitmap. A jump
        // from 10 to 13 turns binary 1 into 1001.
        k->bitmap = shift >= 64 ? 1 : (k->bitmap << shift) | 1;
        k->highest = r;
    } else if (k->highest - r < 64) {
        k->bitmap |= 1ull << (k->highest - r);
    }
}

// The n payload bytes must already lie at b + dtls_record_header(), with dtls_record_overhead()
// bytes free behind them. Returns the full record size, or 0 with nothing written when the record
// numbers are used up. record_number may be null.
u32 dtls_record_write(Dtls* d, u64 epoch, u8 content_type, u8* b, u32 n, u64* record_number) {
    if (epoch == 0) {
        u64 seq = d->epoch0_seq++;
        b[0] = content_type;
        b[1] = 0xFE;
        b[2] = 0xFD;
        store_be16(b + 3, 0);
        store_be16(b + 5, (u16)(seq >> 32));
        store_be32(b + 7, (u32)seq);
        store_be16(b + 11, (u16)n);
        if (record_number) *record_number = seq;
        return 13 + n;
    }
    if (d->version == DTLS_V13) {
        DtlsKeys* k = epoch == 2 ? &d->hs_write : &d->write;
        if (k->next_seq >= DTLS_MAX_RECORD_NUMBER) return 0;
        u64 rn = k->next_seq++;
        // 0x2C is the fixed 001 prefix plus the flags for a 16-bit number and a present length.
        // The low two bits carry the epoch, so epoch 3 gives 0x2F and epoch 5 gives 0x2D.
        b[0] = (u8)(0x2C | (epoch & 3));
        store_be16(b + 1, (u16)rn);
        store_be16(b + 3, (u16)(n + 17));
        b[5 + n] = content_type;
        u8 nonce[12], mask[16];
        dtls_nonce_xor(k->iv, rn, nonce);
        // The header is authenticated with its number in the clear, and the mask is sampled from
        // the ciphertext. Sealing therefore has to precede the masking of b[1] and b[2]; the
        // reader undoes these steps in reverse.
        dtls_seal(k, nonce, b, 5, b + 5, n + 1);
        dtls_record_number_mask(k, b + 5, mask);
        b[1] ^= mask[0];
        b[2] ^= mask[1];
        if (record_number) *record_number = rn;
        return n + 22;
    }
    DtlsKeys* k = &d->write;
    // Past 48 bits the sequence field wraps and an AES-GCM record would repeat the explicit nonce
    // of the epoch's first record: whatever the record (data, alert, flight), it is not written.
    if (k->next_seq >= DTLS_MAX_RECORD_NUMBER) return 0;
    u64 seq = k->next_seq++;
    u32 explicit_len = k->chacha ? 0 : 8;
    b[0] = content_type;
    b[1] = 0xFE;
    b[2] = 0xFD;
    store_be16(b + 3, (u16)epoch);
    store_be16(b + 5, (u16)(seq >> 32));
    store_be32(b + 7, (u32)seq);
    store_be16(b + 11, (u16)(n + 16 + explicit_len));
    u8 ad[13], nonce[12];
    memcpy(ad, b + 3, 8);
    ad[8] = content_type;
    ad[9] = 0xFE;
    ad[10] = 0xFD;
    // The authenticated length is that of the plaintext, not the larger one in the record header.
    store_be16(ad + 11, (u16)n);
    if (k->chacha) {
        dtls_nonce_xor(k->iv, (epoch << 48) | seq, nonce);
    } else {
        // Epoch and sequence double as the explicit nonce, which is unique as long as the sequence
        // does not repeat under this key. Only four bytes of the IV are used here.
        memcpy(b + 13, b + 3, 8);
        memcpy(nonce, k->iv, 4);
        memcpy(nonce + 4, b + 3, 8);
    }
    dtls_seal(k, nonce, ad, 13, b + 13 + explicit_len, n);
    if (record_number) *record_number = seq;
    return 13 + explicit_len + n + 16;
}

// Two epoch bits are ambiguous: epochs 3 and 7 both give 3. Current keys are tried first, then the
// next and previous ones. Handshake keys come last, so a later epoch such as 6 wins over epoch 2.
static DtlsKeys* dtls13_read_state(Dtls* d, u32 bits) {
    DtlsKeys* order[3] = {&d->read, &d->next_read, &d->prev_read};
    for (DtlsKeys* k : order) {
        if (k->valid && (k->epoch & 3) == bits) return k;
    }
    if (d->hs_read.valid && bits == 2) return &d->hs_read;
    return nullptr;
}

// Records are opened in a copy: the datagram is the caller's and stays untouched.
static u32 dtls13_record_read(Dtls* d, const u8* bytes, u32 length, u64 now) {
    u8 first = bytes[0];
    if (d->version == DTLS_V12 || (first & 0x10)) return 0;
    u32 seq_len = (first & 0x08) ? 2 : 1;
    u32 header = 1 + seq_len + ((first & 0x04) ? 2 : 0);
    if (length < header) return 0;
    // Without a length field the record runs to the end of the datagram.
    u32 record_len = (first & 0x04) ? load_be16(bytes + 1 + seq_len) : length - header;
    if (header + record_len > length) return 0;
    DtlsKeys* k = dtls13_read_state(d, first & 3);
    // 17 is one content type byte plus the tag, which also guarantees the 16 bytes sampled for the
    // mask. A dropped record still returns its size, so the records behind it can be read.
    if (!k || record_len < 17) {
        d->stats.records_dropped++;
        return header + record_len;
    }
    const u8* body = bytes + header;
    u8 mask[16];
    dtls_record_number_mask(k, body, mask);
    u8 head[5];
    // The header is at most 1 + 2 + 2 bytes, so it fits. This unmasked copy is the associated data
    // for dtls_open.
    memcpy(head, bytes, header);
    head[1] ^= mask[0];
    if (seq_len == 2) head[2] ^= mask[1];
    u64 received = seq_len == 2 ? load_be16(head + 1) : head[1];
    u64 rn = dtls_record_number_expand(k, seq_len * 8, received);
    if (!dtls_replay_check(k, rn)) {
        d->stats.records_dropped++;
        return header + record_len;
    }
    u8 plain[DTLS_MAX_MESSAGE + 256];
    u32 ct_len = record_len - 16;
    if (ct_len > sizeof plain) {
        d->stats.records_dropped++;
        return header + record_len;
    }
    u8 nonce[12];
    dtls_nonce_xor(k->iv, rn, nonce);
    if (!dtls_open(k, nonce, head, header, body, ct_len, plain)) {
        d->stats.records_dropped++;
        return header + record_len;
    }
    dtls_replay_update(k, rn);
    // Zero padding follows the content type, so the last nonzero byte is the type. Plaintext AB 17
    // 00 00 is a one-byte payload AB of type 0x17.
    u32 n = ct_len;
    while (n > 0 && plain[n - 1] == 0) n--;
    if (n == 0) {
        dtls_fail(d, "record without a content type", DTLS_ALERT_UNEXPECTED_MESSAGE);
        return 0;
    }
    u8 type = plain[n - 1];
    // Read before the epoch advance, so that the dispatch below does not depend on what the
    // advance leaves in k.
    u64 epoch = k->epoch;
    if (k == &d->next_read) dtls13_read_epoch_advance(d);
    dtls_on_record(d, type, plain, n - 1, epoch, rn, now);
    return header + record_len;
}

static u32 dtls12_record_read(Dtls* d, const u8* bytes, u32 length, u64 now) {
    if (length < 13) return 0;
    u32 record_len = load_be16(bytes + 11);
    if (13 + record_len > length || bytes[1] != 0xFE) return 0;
    u8 type = bytes[0];
    u64 epoch = load_be16(bytes + 3);
    u64 seq = ((u64)load_be16(bytes + 5) << 32) | load_be32(bytes + 7);
    const u8* body = bytes + 13;
    if (epoch != 0) {
        DtlsKeys* k = &d->read;
        u32 explicit_len = k->chacha ? 0 : 8;
        // The length test also keeps the subtraction for n from wrapping: an AES-GCM record needs
        // at least 24 bytes.
        if (d->version != DTLS_V12 || epoch != 1 || !k->valid || record_len < 16 + explicit_len ||
            !dtls_replay_check(k, seq)) {
            d->stats.records_dropped++;
            return 13 + record_len;
        }
        u32 n = record_len - 16 - explicit_len;
        u8 ad[13], nonce[12];
        memcpy(ad, bytes + 3, 8);
        ad[8] = type;
        ad[9] = 0xFE;
        ad[10] = bytes[2];
        store_be16(ad + 11, (u16)n);
        if (k->chacha) {
            dtls_nonce_xor(k->iv, (epoch << 48) | seq, nonce);
        } else {
            memcpy(nonce, k->iv, 4);
            // The nonce is taken from the record body, since the peer need not derive it from the
            // sequence number.
            memcpy(nonce + 4, body, 8);
        }
        u8 plain[DTLS_MAX_MESSAGE + 256];
        if (n > sizeof plain || !dtls_open(k, nonce, ad, 13, body + explicit_len, n, plain)) {
            d->stats.records_dropped++;
            return 13 + record_len;
        }
        dtls_replay_update(k, seq);
        dtls_on_record(d, type, plain, n, 1, seq, now);
        return 13 + record_len;
    }
    // Plaintext application data is refused at every step. Once the handshake is complete only
    // plaintext handshake records pass, so an unprotected alert can no longer close the
    // connection.
    if (type == DTLS_CT_APPLICATION_DATA || (d->step == DTLS_STEP_COMPLETE && type != DTLS_CT_HANDSHAKE)) {
        d->stats.records_dropped++;
    } else {
        dtls_on_record(d, type, body, record_len, 0, seq, now);
    }
    return 13 + record_len;
}

u32 dtls_record_read(Dtls* d, const u8* bytes, u32 length, u64 now) {
    if (length == 0) return 0;
    // Unified headers start with the bits 001, that is 0x20 to 0x3F; the content types of the
    // older header lie below that.
    if ((bytes[0] & 0xE0) == 0x20) return dtls13_record_read(d, bytes, length, now);
    return dtls12_record_read(d, bytes, length, now);
}

static void dtls_on_alert(Dtls* d, const u8* p, u32 length) {
    if (length != 2) return;
    u8 level = p[0], description = p[1];
    if (description == DTLS_ALERT_CLOSE_NOTIFY) {
        d->alert = description;
        d->state = DTLS_STATE_CLOSED;
        d->sending = 0;
        d->timer_armed = 0;
        return;
    }
    // In DTLS 1.3 the level is ignored, so apart from close_notify and user_canceled every alert
    // is fatal there.
    if ((d->version != DTLS_V13 && level == 1) || description == DTLS_ALERT_USER_CANCELED) return;
    if (d->state == DTLS_STATE_CLOSED || d->state == DTLS_STATE_FAILED) return;
    dtls_fail(d, "peer sent an alert", 0);
    // Set after dtls_fail so that the peer's code is the one left in d->alert.
    d->alert = description;
}

void dtls_on_record(Dtls* d, u8 type, const u8* payload, u32 length, u64 epoch, u64 record_number, u64 now) {
    switch (type) {
        case DTLS_CT_CHANGE_CIPHER_SPEC:
            return;
        case DTLS_CT_ALERT:
            dtls_on_alert(d, payload, length);
            return;
        case DTLS_CT_HANDSHAKE:
            dtls_on_handshake_record(d, payload, length, epoch, record_number, now);
            return;
        case DTLS_CT_APPLICATION_DATA:
            // In DTLS 1.3 epoch 2 belongs to the handshake keys, so application data starts at 3.
            // The payload sits in the reader's stack buffer, so on_data must copy what it wants to
            // keep.
            if (d->state == DTLS_STATE_CONNECTED && epoch != 0 && (d->version != DTLS_V13 || epoch >= 3)) {
                d->stats.records_received++;
                if (d->desc.on_data) d->desc.on_data(d->desc.user, payload, length);
            } else {
                d->stats.records_dropped++;
            }
            return;
        case DTLS_CT_ACK:
            // An ACK is never plaintext: one in epoch 0 could come from anyone, and could end the
            // retransmission of a flight the peer never got.
            if (d->version == DTLS_V13 && epoch != 0) dtls_on_ack(d, payload, length, now);
            return;
        default:
            d->stats.records_dropped++;
            return;
    }
}
