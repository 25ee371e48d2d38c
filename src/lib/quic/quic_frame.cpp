// Packet headers, packet numbers, frame parsing and writing, classifiers and the Retry tag.
#include "lib/quic/quic_frame.h"

#include <string.h>

#include "lib/crypto/aes.h"
#include "lib/crypto/crypto_util.h"

// Turns QUIC version 1 bytes into plain records and back, keeping no state between calls. The
// header parser runs first on a datagram and reports where the packet number starts and where the
// packet ends. Once protection is removed, the number is expanded and the frame parser is called
// repeatedly on the payload, one frame per call. Parsed frames borrow their data from the packet,
// so the packet must outlive them, and the frame writer reads the same record layout. The
// classifiers look at type values alone, and the Retry tag is computed over a local copy of its
// input.
int quic_cid_equal(const QuicCid* a, const u8* id, u32 len) {
    return a->len == len && (len == 0 || memcmp(a->id, id, len) == 0);
}

// Clears the whole record first, so unused id bytes are zero. An id longer than 20 bytes is cut to
// 20, which keeps len within the array for later copies.
void quic_cid_set(QuicCid* cid, const u8* id, u32 len) {
    memset(cid, 0, sizeof *cid);
    cid->len = (u8)(len < QUIC_CID_MAX ? len : QUIC_CID_MAX);
    if (cid->len) memcpy(cid->id, id, cid->len);
}

int quic_packet_parse(const u8* bytes, u32 length, u32 local_cid_len, QuicPacketHeader* out) {
    memset(out, 0, sizeof *out);
    if (length == 0) return 0;
    QuicReader r = quic_rd_init(bytes, length);
    u8 first = quic_rd_u8(&r);
    if (!(first & 0x80)) {
        // Short headers do not carry the id length, so the caller's own length decides where the
        // packet number starts. With 8-byte ids, pn_offset is 9. The packet takes the rest of the
        // datagram because there is no length field to end it sooner.
        if (!(first & 0x40) || local_cid_len > QUIC_CID_MAX || length < 1 + local_cid_len) return 0;
        out->type = QUIC_PKT_1RTT;
        out->version = QUIC_VERSION_1;
        quic_cid_set(&out->dcid, bytes + 1, local_cid_len);
        out->pn_offset = 1 + local_cid_len;
        out->length = length;
        return 1;
    }
    // The first byte, the version and one id length byte already need six bytes.
    if (length <= 5) return 0;
    out->version = quic_rd_u32(&r);
    u32 dlen = quic_rd_u8(&r);
    const u8* dcid = quic_rd_bytes(&r, dlen);
    u32 slen = quic_rd_u8(&r);
    const u8* scid = quic_rd_bytes(&r, slen);
    // One check covers the version, both lengths and both ids, and it has to come before any of
    // the pointers is used.
    if (r.error) return 0;
    // Only the version and the ids are read for a foreign version, as the rest of its layout is
    // unknown here. Ids may be up to 255 bytes, so the raw pointers keep them whole while dcid and
    // scid hold at most the first 20 bytes. A version other than 0 is reported as INITIAL with
    // pn_offset left at 0, so callers must look at version before treating it as a packet to
    // decrypt.
    if (out->version != QUIC_VERSION_1) {
        out->type = out->version == 0 ? QUIC_PKT_VERSION_NEG : QUIC_PKT_INITIAL;
        out->raw_dcid = dcid, out->raw_dcid_len = dlen;
        out->raw_scid = scid, out->raw_scid_len = slen;
        quic_cid_set(&out->dcid, dcid, dlen);
        quic_cid_set(&out->scid, scid, slen);
        out->length = length;
        return 1;
    }
    if (!(first & 0x40) || dlen > QUIC_CID_MAX || slen > QUIC_CID_MAX) return 0;
    quic_cid_set(&out->dcid, dcid, dlen);
    quic_cid_set(&out->scid, scid, slen);
    // Bits 4 and 5 of the first byte match the first four QuicPacketType values, so 0xE0 gives 2,
    // a Handshake packet.
    out->type = (first >> 4) & 3;
    // A Retry has no length or packet number. Its last 16 bytes are the integrity tag and what
    // precedes them is the token, so the tag sits at token + token_len.
    if (out->type == QUIC_PKT_RETRY) {
        u32 rest = quic_rd_remaining(&r);
        if (rest < 16) return 0;
        out->token = r.cur;
        out->token_len = rest - 16;
        out->length = length;
        return 1;
    }
    if (out->type == QUIC_PKT_INITIAL) {
        u64 tlen = quic_rd_varint(&r);
        if (r.error || tlen > quic_rd_remaining(&r)) return 0;
        out->token = quic_rd_bytes(&r, (u32)tlen);
        out->token_len = tlen;
    }
    // The length field counts the packet number, payload and tag. If 1180 bytes remain of a
    // 1200-byte buffer after this varint, pn_offset is 20; a value of 500 then ends this packet at
    // 520, where the caller can parse the next packet of the datagram.
    u64 plen = quic_rd_varint(&r);
    if (r.error || plen <= 3 || plen > quic_rd_remaining(&r)) return 0;
    out->pn_offset = length - quic_rd_remaining(&r);
    out->length = out->pn_offset + (u32)plen;
    return 1;
}

// Picks the number nearest to largest + 1 whose low pn_len bytes equal `truncated`. With one byte
// and largest 250, a received 3 first gives 3, which is over half a window below 251, so the
// result is 259. With largest 256, a received 254 first gives 510, too far above 257, so the
// result is 254. The two extra bounds keep the result below 2^62 and stop the subtraction from
// wrapping.
u64 quic_pn_decode(u64 largest, u64 truncated, u32 pn_len) {
    u64 expected = largest + 1;
    u64 win = 1ull << (8 * pn_len);
    u64 half = win / 2;
    u64 candidate = (expected & ~(win - 1)) | truncated;
    if (candidate + half <= expected && candidate < (1ull << 62) - win) return candidate + win;
    if (candidate > expected + half && candidate >= win) return candidate - win;
    return candidate;
}

// ---- frames ----

// data/len from the reader: n bytes that must be present.
static void quic_frame_take(QuicReader* r, QuicFrame* f, u64 n) {
    // Compared as 64 bits before the narrowing below; otherwise a length of 2^32 + 5 would pass as
    // 5.
    if (n > quic_rd_remaining(r)) {
        r->error = 1;
        return;
    }
    f->len = (u32)n;
    f->data = quic_rd_bytes(r, (u32)n);
}

// Walks the ranges downward only to validate them; the pairs stay encoded in data/len for the
// consumer to walk again. With largest 100 and first range 5, the first block is 95 to 100. A pair
// of gap 2 and length 3 then covers 88 to 91. Each check precedes its subtraction, so no packet
// number falls below zero.
static u32 quic_frame_parse_ack(QuicReader* r, QuicFrame* f) {
    for (u32 i = 0; i < 4; i++) f->v[i] = quic_rd_varint(r);
    if (r->error || f->v[3] > f->v[0]) return QUIC_ERR_FRAME_ENCODING;
    const u8* start = r->cur;
    u64 smallest = f->v[0] - f->v[3];
    // Each pair takes at least two bytes, so the loop ends with the packet even for a huge count.
    for (u64 i = 0; i < f->v[2] && !r->error; i++) {
        u64 gap = quic_rd_varint(r), len = quic_rd_varint(r);
        if (r->error || smallest < gap + 2) return QUIC_ERR_FRAME_ENCODING;
        u64 largest = smallest - gap - 2;
        if (len > largest) return QUIC_ERR_FRAME_ENCODING;
        smallest = largest - len;
    }
    if (r->error) return QUIC_ERR_FRAME_ENCODING;
    f->data = start;
    f->len = (u32)(r->cur - start);
    // The three ECN counts are read only to move the reader to the next frame. They come after len
    // is fixed, so data holds just the pairs.
    if (f->type == QUIC_FRAME_ACK_ECN) {
        for (u32 i = 0; i < 3; i++) quic_rd_varint(r);
    }
    return r->error ? QUIC_ERR_FRAME_ENCODING : 0;
}

// Errors collect in the reader's flag and are tested at the end, so most cases need no checks of
// their own. Checks on decoded values test the flag first, because a value from a failed read
// means nothing. The record is zeroed up front, so fields a frame lacks read as 0.
u32 quic_frame_parse(QuicReader* r, QuicFrame* f) {
    memset(f, 0, sizeof *f);
    f->type = quic_rd_varint(r);
    if (r->error) return QUIC_ERR_FRAME_ENCODING;
    u64 t = f->type;
    switch (t) {
        // A run of zero bytes becomes one frame, so a heavily padded packet costs the caller one
        // call rather than one per byte.
        case QUIC_FRAME_PADDING: {
            u64 n = 1;
            while (quic_rd_remaining(r) && r->cur[0] == 0) {
                quic_rd_skip(r, 1);
                n++;
            }
            f->v[0] = n;
            break;
        }
        case QUIC_FRAME_PING:
        case QUIC_FRAME_HANDSHAKE_DONE:
        case QUIC_FRAME_IMMEDIATE_ACK:
            break;
        case QUIC_FRAME_ACK:
        case QUIC_FRAME_ACK_ECN:
            return quic_frame_parse_ack(r, f);
        case QUIC_FRAME_RESET_STREAM:
            for (u32 i = 0; i < 3; i++) f->v[i] = quic_rd_varint(r);
            break;
        case QUIC_FRAME_STOP_SENDING:
        case QUIC_FRAME_MAX_STREAM_DATA:
        case QUIC_FRAME_STREAM_DATA_BLOCKED:
            f->v[0] = quic_rd_varint(r);
            f->v[1] = quic_rd_varint(r);
            break;
        case QUIC_FRAME_CRYPTO: {
            f->v[0] = quic_rd_varint(r);
            u64 n = quic_rd_varint(r);
            // The end offset of the data must itself fit a varint. Both operands are below 2^62,
            // so the sum cannot wrap.
            if (!r->error && f->v[0] + n > QUIC_VARINT_MAX) return QUIC_ERR_FRAME_ENCODING;
            quic_frame_take(r, f, n);
            break;
        }
        case QUIC_FRAME_NEW_TOKEN: {
            u64 n = quic_rd_varint(r);
            if (!r->error && n == 0) return QUIC_ERR_FRAME_ENCODING;
            quic_frame_take(r, f, n);
            break;
        }
        case QUIC_FRAME_MAX_DATA:
        case QUIC_FRAME_DATA_BLOCKED:
        case QUIC_FRAME_RETIRE_CONNECTION_ID:
        case QUIC_FRAME_TIMESTAMP:
            f->v[0] = quic_rd_varint(r);
            break;
        case QUIC_FRAME_MAX_STREAMS_BIDI:
        case QUIC_FRAME_MAX_STREAMS_UNI:
        case QUIC_FRAME_STREAMS_BLOCKED_BIDI:
        case QUIC_FRAME_STREAMS_BLOCKED_UNI:
            f->v[0] = quic_rd_varint(r);
            // Stream ids have 62 bits, two of which encode initiator and direction, leaving room
            // for 2^60 streams of each kind.
            if (!r->error && f->v[0] > (1ull << 60)) return QUIC_ERR_FRAME_ENCODING;
            break;
        case QUIC_FRAME_NEW_CONNECTION_ID: {
            f->v[0] = quic_rd_varint(r);
            f->v[1] = quic_rd_varint(r);
            u32 n = quic_rd_u8(r);
            if (!r->error && (f->v[1] > f->v[0] || n < 1 || n > QUIC_CID_MAX)) return QUIC_ERR_FRAME_ENCODING;
            const u8* id = quic_rd_bytes(r, n);
            const u8* token = quic_rd_bytes(r, 16);
            // The id and token are copied only after both reads succeeded.
            if (r->error) break;
            quic_cid_set(&f->cid, id, n);
            memcpy(f->token, token, 16);
            break;
        }
        case QUIC_FRAME_PATH_CHALLENGE:
        case QUIC_FRAME_PATH_RESPONSE:
            quic_frame_take(r, f, 8);
            break;
        case QUIC_FRAME_CONNECTION_CLOSE:
        case QUIC_FRAME_CONNECTION_CLOSE_APP:
            f->v[0] = quic_rd_varint(r);
            if (t == QUIC_FRAME_CONNECTION_CLOSE) f->v[1] = quic_rd_varint(r);
            quic_frame_take(r, f, quic_rd_varint(r));
            break;
        case QUIC_FRAME_DATAGRAM:
            // Without a length the datagram takes all remaining bytes, so nothing can follow it in
            // the packet.
            quic_frame_take(r, f, quic_rd_remaining(r));
            break;
        case QUIC_FRAME_DATAGRAM_LEN:
            quic_frame_take(r, f, quic_rd_varint(r));
            break;
        case QUIC_FRAME_ACK_FREQUENCY:
            for (u32 i = 0; i < 4; i++) f->v[i] = quic_rd_varint(r);
            break;
        default: {
            // Only the eight STREAM types reach past this line. Type 0x0b, for example, has a
            // length and FIN but no offset, so v[1] stays 0. Without the length bit the data runs
            // to the end of the packet.
            if (t < 0x08 || t > 0x0f) return QUIC_ERR_FRAME_ENCODING;
            f->v[0] = quic_rd_varint(r);
            if (t & 0x04) f->v[1] = quic_rd_varint(r);
            u64 n = (t & 0x02) ? quic_rd_varint(r) : quic_rd_remaining(r);
            if (!r->error && (n > QUIC_VARINT_MAX || f->v[1] + n > QUIC_VARINT_MAX)) return QUIC_ERR_FRAME_ENCODING;
            quic_frame_take(r, f, n);
            f->fin = (u32)(t & 0x01);
            break;
        }
    }
    return r->error ? QUIC_ERR_FRAME_ENCODING : 0;
}

static void quic_frame_write_data(QuicWriter* w, const QuicFrame* f, int with_length) {
    if (with_length) quic_wr_varint(w, f->len);
    quic_wr_bytes(w, f->data, f->len);
}

void quic_frame_write(QuicWriter* w, const QuicFrame* f) {
    u64 t = f->type;
    if (t == QUIC_FRAME_PADDING) {
        // The type byte is itself a padding byte, so v[0] zeros are the whole frame and no type is
        // written before them. A count of 0 still writes one byte.
        for (u64 i = 0; i < (f->v[0] ? f->v[0] : 1); i++) quic_wr_u8(w, 0);
        return;
    }
    quic_wr_varint(w, t);
    switch (t) {
        case QUIC_FRAME_ACK:
        case QUIC_FRAME_ACK_ECN:
            // v[2] must equal the number of pairs encoded in data, since the pairs are copied as
            // they stand.
            for (u32 i = 0; i < 4; i++) quic_wr_varint(w, f->v[i]);
            quic_wr_bytes(w, f->data, f->len);
            if (t == QUIC_FRAME_ACK_ECN) {
                for (u32 i = 0; i < 3; i++) quic_wr_varint(w, 0);
            }
            break;
        case QUIC_FRAME_RESET_STREAM:
            for (u32 i = 0; i < 3; i++) quic_wr_varint(w, f->v[i]);
            break;
        case QUIC_FRAME_STOP_SENDING:
        case QUIC_FRAME_MAX_STREAM_DATA:
        case QUIC_FRAME_STREAM_DATA_BLOCKED:
            quic_wr_varint(w, f->v[0]);
            quic_wr_varint(w, f->v[1]);
            break;
        case QUIC_FRAME_CRYPTO:
            quic_wr_varint(w, f->v[0]);
            quic_frame_write_data(w, f, 1);
            break;
        case QUIC_FRAME_NEW_TOKEN:
        case QUIC_FRAME_DATAGRAM_LEN:
            quic_frame_write_data(w, f, 1);
            break;
        case QUIC_FRAME_DATAGRAM:
        case QUIC_FRAME_PATH_CHALLENGE:
        case QUIC_FRAME_PATH_RESPONSE:
            quic_frame_write_data(w, f, 0);
            break;
        case QUIC_FRAME_MAX_DATA:
        case QUIC_FRAME_MAX_STREAMS_BIDI:
        case QUIC_FRAME_MAX_STREAMS_UNI:
        case QUIC_FRAME_DATA_BLOCKED:
        case QUIC_FRAME_STREAMS_BLOCKED_BIDI:
        case QUIC_FRAME_STREAMS_BLOCKED_UNI:
        case QUIC_FRAME_RETIRE_CONNECTION_ID:
        case QUIC_FRAME_TIMESTAMP:
            quic_wr_varint(w, f->v[0]);
            break;
        case QUIC_FRAME_NEW_CONNECTION_ID:
            quic_wr_varint(w, f->v[0]);
            quic_wr_varint(w, f->v[1]);
            quic_wr_u8(w, f->cid.len);
            quic_wr_bytes(w, f->cid.id, f->cid.len);
            quic_wr_bytes(w, f->token, 16);
            break;
        case QUIC_FRAME_CONNECTION_CLOSE:
        case QUIC_FRAME_CONNECTION_CLOSE_APP:
            quic_wr_varint(w, f->v[0]);
            if (t == QUIC_FRAME_CONNECTION_CLOSE) quic_wr_varint(w, f->v[1]);
            quic_frame_write_data(w, f, 1);
            break;
        case QUIC_FRAME_ACK_FREQUENCY:
            for (u32 i = 0; i < 4; i++) quic_wr_varint(w, f->v[i]);
            break;
        default:
            // PING, HANDSHAKE_DONE and IMMEDIATE_ACK also land here and are complete with their
            // type alone.
            if (t >= 0x08 && t <= 0x0f) {
                quic_wr_varint(w, f->v[0]);
                if (t & 0x04) quic_wr_varint(w, f->v[1]);
                quic_frame_write_data(w, f, (t & 0x02) != 0);
            }
            break;
    }
}

// Works by exclusion: a type not listed here counts as ack-eliciting, so a new frame type that
// must not trigger acknowledgments has to be added.
int quic_frame_ack_eliciting(u64 type) {
    return !(type == QUIC_FRAME_PADDING || type == QUIC_FRAME_ACK || type == QUIC_FRAME_ACK_ECN ||
             type == QUIC_FRAME_CONNECTION_CLOSE || type == QUIC_FRAME_CONNECTION_CLOSE_APP ||
             type == QUIC_FRAME_TIMESTAMP);
}

int quic_frame_allowed(u64 type, u32 packet_type) {
    if (packet_type == QUIC_PKT_1RTT) return 1;
    return type == QUIC_FRAME_PADDING || type == QUIC_FRAME_PING || type == QUIC_FRAME_ACK ||
           type == QUIC_FRAME_ACK_ECN || type == QUIC_FRAME_CRYPTO || type == QUIC_FRAME_CONNECTION_CLOSE;
}

// A packet made up solely of these frames tests a path without signalling that the peer has moved
// to it.
int quic_frame_probing(u64 type) {
    return type == QUIC_FRAME_PADDING || type == QUIC_FRAME_NEW_CONNECTION_ID || type == QUIC_FRAME_PATH_CHALLENGE ||
           type == QUIC_FRAME_PATH_RESPONSE;
}

// Feeds the pseudo-packet to AES-GCM as associated data with an empty plaintext, so the tag is the
// only output. The id's length byte goes in front of the id. The stack buffer relies on odcid->len
// being at most 20, which quic_cid_set ensures.
void quic_retry_tag(const QuicCid* odcid, const u8* retry, u32 retry_len, u8 tag[16]) {
    static const u8 key[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                               0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
    static const u8 nonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
    // The pseudo-packet: a Retry is at most one datagram, so it fits on the stack.
    u8 pseudo[1 + QUIC_CID_MAX + 2048];
    u32 n = retry_len < 2048 ? retry_len : 2048;
    pseudo[0] = odcid->len;
    memcpy(pseudo + 1, odcid->id, odcid->len);
    memcpy(pseudo + 1 + odcid->len, retry, n);
    AesGcm gcm;
    aes_gcm_init(&gcm, key, 16);
    aes_gcm_seal(&gcm, nonce, pseudo, 1 + odcid->len + n, nullptr, 0, nullptr, tag);
    crypto_wipe(&gcm, sizeof gcm);
}
