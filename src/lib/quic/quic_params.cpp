// Transport parameters: defaults, encoding, parsing with the receipt checks; address tokens.
#include "lib/quic/quic_params.h"

#include <string.h>

#include "lib/crypto/crypto_util.h"

// Turns a QuicTransportParams into id, length, value entries and back, and seals and opens the
// tokens that tie a client address to a connection id. Parsing starts from the defaults and lets
// each entry overwrite its field, so encoding may leave out several fields that still hold their
// default. Each value is read through its own bounded reader, and the checks that span several
// parameters wait until the loop has seen the whole block. Tokens are self-contained: the server's
// AES-GCM key and the current time are enough to judge one, with no record kept of those issued.
enum : u64 {
    QUIC_TP_ORIGINAL_DCID = 0x00,
    QUIC_TP_MAX_IDLE_TIMEOUT = 0x01,
    QUIC_TP_RESET_TOKEN = 0x02,
    QUIC_TP_MAX_UDP_PAYLOAD = 0x03,
    QUIC_TP_MAX_DATA = 0x04,
    QUIC_TP_MAX_STREAM_DATA_BIDI_LOCAL = 0x05,
    QUIC_TP_MAX_STREAM_DATA_BIDI_REMOTE = 0x06,
    QUIC_TP_MAX_STREAM_DATA_UNI = 0x07,
    QUIC_TP_MAX_STREAMS_BIDI = 0x08,
    QUIC_TP_MAX_STREAMS_UNI = 0x09,
    QUIC_TP_ACK_DELAY_EXPONENT = 0x0a,
    QUIC_TP_MAX_ACK_DELAY = 0x0b,
    QUIC_TP_DISABLE_MIGRATION = 0x0c,
    QUIC_TP_PREFERRED_ADDRESS = 0x0d,
    QUIC_TP_CID_LIMIT = 0x0e,
    QUIC_TP_INITIAL_SCID = 0x0f,
    QUIC_TP_RETRY_SCID = 0x10,
    QUIC_TP_MAX_DATAGRAM_FRAME = 0x20,
    QUIC_TP_ENABLE_TIMESTAMP = 0x7158,
    QUIC_TP_MIN_ACK_DELAY = 0xff04de1bull,
};

// These values hold when the peer leaves a parameter out. The conditions in quic_params_encode
// repeat 65527, 3, 25 and 2, so the two places must change together, or a skipped field would be
// read back as something else.
void quic_params_default(QuicTransportParams* p) {
    memset(p, 0, sizeof *p);
    p->max_udp_payload_size = 65527;
    p->ack_delay_exponent = 3;
    p->max_ack_delay = 25;
    p->active_connection_id_limit = 2;
}

// ---- encoding ----

static void quic_tp_int(QuicWriter* w, u64 id, u64 value) {
    // The length field counts the bytes of the varint that follows: 25 gives length 1, while 30000
    // needs the four-byte form and gives length 4.
    quic_wr_varint(w, id);
    quic_wr_varint(w, quic_varint_len(value));
    quic_wr_varint(w, value);
}

static void quic_tp_bytes(QuicWriter* w, u64 id, const u8* bytes, u32 len) {
    quic_wr_varint(w, id);
    quic_wr_varint(w, len);
    quic_wr_bytes(w, bytes, len);
}

static void quic_tp_preferred(QuicWriter* w, const QuicTransportParams* p) {
    quic_wr_varint(w, QUIC_TP_PREFERRED_ADDRESS);
    // 41 is everything but the id: 4 + 2 for IPv4 and port, 16 + 2 for IPv6 and port, 1 for the id
    // length, 16 for the reset token. An 8-byte id gives 49, the sum quic_tp_read_preferred
    // checks.
    quic_wr_varint(w, p->pref_cid.len + 41u);
    quic_wr_bytes(w, p->pref_v4_addr, 4);
    quic_wr_u16(w, p->pref_v4_port);
    quic_wr_bytes(w, p->pref_v6_addr, 16);
    quic_wr_u16(w, p->pref_v6_port);
    quic_wr_u8(w, p->pref_cid.len);
    quic_wr_bytes(w, p->pref_cid.id, p->pref_cid.len);
    quic_wr_bytes(w, p->pref_reset_token, 16);
}

u32 quic_params_encode(const QuicTransportParams* p, int is_server, u8* buffer, u32 capacity) {
    QuicWriter w;
    quic_wr_init(&w, buffer, capacity);
    // A client must not send these four: quic_params_parse on the server side rejects a block that
    // holds one.
    if (is_server) {
        quic_tp_bytes(&w, QUIC_TP_ORIGINAL_DCID, p->original_dcid.id, p->original_dcid.len);
        if (p->has_retry_scid) quic_tp_bytes(&w, QUIC_TP_RETRY_SCID, p->retry_scid.id, p->retry_scid.len);
        if (p->has_reset_token) quic_tp_bytes(&w, QUIC_TP_RESET_TOKEN, p->reset_token, 16);
        if (p->has_preferred_address) quic_tp_preferred(&w, p);
    }
    // Written even when the id is empty, because the parser insists on its presence, not on a
    // length.
    quic_tp_bytes(&w, QUIC_TP_INITIAL_SCID, p->initial_scid.id, p->initial_scid.len);
    if (p->max_idle_timeout) quic_tp_int(&w, QUIC_TP_MAX_IDLE_TIMEOUT, p->max_idle_timeout);
    if (p->max_udp_payload_size != 65527) quic_tp_int(&w, QUIC_TP_MAX_UDP_PAYLOAD, p->max_udp_payload_size);
    quic_tp_int(&w, QUIC_TP_MAX_DATA, p->initial_max_data);
    quic_tp_int(&w, QUIC_TP_MAX_STREAM_DATA_BIDI_LOCAL, p->initial_max_stream_data_bidi_local);
    quic_tp_int(&w, QUIC_TP_MAX_STREAM_DATA_BIDI_REMOTE, p->initial_max_stream_data_bidi_remote);
    quic_tp_int(&w, QUIC_TP_MAX_STREAM_DATA_UNI, p->initial_max_stream_data_uni);
    quic_tp_int(&w, QUIC_TP_MAX_STREAMS_BIDI, p->initial_max_streams_bidi);
    quic_tp_int(&w, QUIC_TP_MAX_STREAMS_UNI, p->initial_max_streams_uni);
    if (p->ack_delay_exponent != 3) quic_tp_int(&w, QUIC_TP_ACK_DELAY_EXPONENT, p->ack_delay_exponent);
    if (p->max_ack_delay != 25) quic_tp_int(&w, QUIC_TP_MAX_ACK_DELAY, p->max_ack_delay);
    if (p->disable_active_migration) quic_tp_bytes(&w, QUIC_TP_DISABLE_MIGRATION, nullptr, 0);
    if (p->active_connection_id_limit != 2) quic_tp_int(&w, QUIC_TP_CID_LIMIT, p->active_connection_id_limit);
    if (p->max_datagram_frame_size) quic_tp_int(&w, QUIC_TP_MAX_DATAGRAM_FRAME, p->max_datagram_frame_size);
    // Guarded by a flag and not by the value, so a delay of 0 can still be announced. For
    // enable_timestamp below, 0 itself means not offered.
    if (p->has_min_ack_delay) {
        // The id is above 2^30 - 1, the largest value a four-byte varint holds, so it takes eight
        // bytes; 0x7158 below is above 16383 and takes four.
        quic_wr_varint_n(&w, QUIC_TP_MIN_ACK_DELAY, 8);
        quic_wr_varint(&w, quic_varint_len(p->min_ack_delay));
        quic_wr_varint(&w, p->min_ack_delay);
    }
    if (p->enable_timestamp) {
        quic_wr_varint_n(&w, QUIC_TP_ENABLE_TIMESTAMP, 4);
        quic_wr_varint(&w, quic_varint_len(p->enable_timestamp));
        quic_wr_varint(&w, p->enable_timestamp);
    }
    // The writer's error flag is tested once, here, so a block that ran out of room at any earlier
    // step is reported as 0 and not as a shortened length.
    return w.error ? 0 : quic_wr_offset(&w, buffer);
}

// ---- parsing ----

// An integer parameter: one varint filling the value exactly.
static u64 quic_tp_read_int(QuicReader* v, int* ok) {
    // ok is only ever cleared, so the caller sets it to 1 first. A four-byte varint in a value of
    // length 5 fails because one byte is left over.
    u64 x = quic_rd_varint(v);
    if (v->error || quic_rd_remaining(v) != 0) *ok = 0;
    return x;
}

static int quic_tp_read_cid(QuicReader* v, QuicCid* cid) {
    // The id has no length byte of its own: the whole value is the id, and an empty one is
    // accepted.
    u32 n = quic_rd_remaining(v);
    if (n > QUIC_CID_MAX) return 0;
    quic_cid_set(cid, quic_rd_bytes(v, n), n);
    return 1;
}

static int quic_tp_read_preferred(QuicReader* v, u32 len, QuicTransportParams* p) {
    const u8* a4 = quic_rd_bytes(v, 4);
    p->pref_v4_port = quic_rd_u16(v);
    const u8* a6 = quic_rd_bytes(v, 16);
    p->pref_v6_port = quic_rd_u16(v);
    u32 n = quic_rd_u8(v);
    // Checked before the addresses are copied, since a4 and a6 mean nothing after a short read.
    // The length must match exactly, so trailing bytes fail too, and so does an empty id.
    if (v->error || n < 1 || n > QUIC_CID_MAX || len != n + 41) return 0;
    memcpy(p->pref_v4_addr, a4, 4);
    memcpy(p->pref_v6_addr, a6, 16);
    quic_cid_set(&p->pref_cid, quic_rd_bytes(v, n), n);
    const u8* token = quic_rd_bytes(v, 16);
    if (v->error) return 0;
    memcpy(p->pref_reset_token, token, 16);
    p->has_preferred_address = 1;
    return 1;
}

// One parameter of known id; 0 when its value is invalid.
static int quic_tp_read_one(u64 id, QuicReader* v, u32 len, QuicTransportParams* p) {
    // Fields and flags are written before their range is checked, so after a 0 the output is
    // partly filled and must not be used.
    int ok = 1;
    switch (id) {
        case QUIC_TP_ORIGINAL_DCID:
            p->has_original_dcid = 1;
            return quic_tp_read_cid(v, &p->original_dcid);
        case QUIC_TP_INITIAL_SCID:
            p->has_initial_scid = 1;
            return quic_tp_read_cid(v, &p->initial_scid);
        case QUIC_TP_RETRY_SCID:
            p->has_retry_scid = 1;
            return quic_tp_read_cid(v, &p->retry_scid);
        case QUIC_TP_RESET_TOKEN:
            // The length is tested first so that the 16-byte read below cannot run short.
            if (len != 16) return 0;
            memcpy(p->reset_token, quic_rd_bytes(v, 16), 16);
            p->has_reset_token = 1;
            return 1;
        case QUIC_TP_MAX_IDLE_TIMEOUT:
            p->max_idle_timeout = quic_tp_read_int(v, &ok);
            return ok;
        case QUIC_TP_MAX_UDP_PAYLOAD:
            p->max_udp_payload_size = quic_tp_read_int(v, &ok);
            return ok && p->max_udp_payload_size >= 1200;
        case QUIC_TP_MAX_DATA:
            p->initial_max_data = quic_tp_read_int(v, &ok);
            return ok;
        case QUIC_TP_MAX_STREAM_DATA_BIDI_LOCAL:
            p->initial_max_stream_data_bidi_local = quic_tp_read_int(v, &ok);
            return ok;
        case QUIC_TP_MAX_STREAM_DATA_BIDI_REMOTE:
            p->initial_max_stream_data_bidi_remote = quic_tp_read_int(v, &ok);
            return ok;
        case QUIC_TP_MAX_STREAM_DATA_UNI:
            p->initial_max_stream_data_uni = quic_tp_read_int(v, &ok);
            return ok;
        case QUIC_TP_MAX_STREAMS_BIDI:
            p->initial_max_streams_bidi = quic_tp_read_int(v, &ok);
            // Stream ids are 62-bit and spend two bits on the stream type, which leaves 2^60
            // streams of each type.
            return ok && p->initial_max_streams_bidi <= (1ull << 60);
        case QUIC_TP_MAX_STREAMS_UNI:
            p->initial_max_streams_uni = quic_tp_read_int(v, &ok);
            return ok && p->initial_max_streams_uni <= (1ull << 60);
        case QUIC_TP_ACK_DELAY_EXPONENT:
            p->ack_delay_exponent = quic_tp_read_int(v, &ok);
            return ok && p->ack_delay_exponent <= 20;
        case QUIC_TP_MAX_ACK_DELAY:
            p->max_ack_delay = quic_tp_read_int(v, &ok);
            return ok && p->max_ack_delay < 16384;
        case QUIC_TP_DISABLE_MIGRATION:
            p->disable_active_migration = 1;
            // The parameter is a bare flag: its presence is the message, and a value with any
            // bytes is invalid.
            return len == 0;
        case QUIC_TP_PREFERRED_ADDRESS:
            return quic_tp_read_preferred(v, len, p);
        case QUIC_TP_CID_LIMIT:
            p->active_connection_id_limit = quic_tp_read_int(v, &ok);
            return ok && p->active_connection_id_limit >= 2;
        case QUIC_TP_MAX_DATAGRAM_FRAME:
            p->max_datagram_frame_size = quic_tp_read_int(v, &ok);
            return ok;
        case QUIC_TP_ENABLE_TIMESTAMP:
            p->enable_timestamp = quic_tp_read_int(v, &ok);
            return ok && p->enable_timestamp >= 1 && p->enable_timestamp <= 3;
        case QUIC_TP_MIN_ACK_DELAY:
            p->min_ack_delay = quic_tp_read_int(v, &ok);
            p->has_min_ack_delay = 1;
            return ok && p->min_ack_delay <= 0xFFFFFF;
        default:
            return 1;  // unknown: skipped
    }
}

int quic_params_parse(const u8* bytes, u32 length, int parser_is_client, QuicTransportParams* out) {
    quic_params_default(out);
    QuicReader r = quic_rd_init(bytes, length);
    u64 seen = 0;
    u32 seen_timestamp = 0, seen_min_ack = 0;
    while (quic_rd_remaining(&r)) {
        u64 id = quic_rd_varint(&r);
        u64 len = quic_rd_varint(&r);
        // The length must fit in what remains before it is narrowed to u32 for the readers below.
        if (r.error || len > 0xFFFFFFFFull || len > quic_rd_remaining(&r)) return 0;
        u32* flag = id == QUIC_TP_ENABLE_TIMESTAMP ? &seen_timestamp
                    : id == QUIC_TP_MIN_ACK_DELAY  ? &seen_min_ack
                                                   : nullptr;
        // Ids below 64 share one bitmask, unknown ones included, so a repeat of any of them fails.
        // The two larger known ids have a flag each; other large ids are skipped without a
        // duplicate check.
        if (id < 64) {
            if (seen & (1ull << id)) return 0;
            seen |= 1ull << id;
        } else if (flag) {
            if (*flag) return 0;
            *flag = 1;
        }
        int server_only = id == QUIC_TP_ORIGINAL_DCID || id == QUIC_TP_RESET_TOKEN || id == QUIC_TP_PREFERRED_ADDRESS ||
                          id == QUIC_TP_RETRY_SCID;
        if (server_only && !parser_is_client) return 0;
        // Taking the bytes from r moves it past the value, so the loop stays aligned on the next
        // entry even when an unknown id leaves v unread.
        QuicReader v = quic_rd_init(quic_rd_bytes(&r, (u32)len), (u32)len);
        if (!quic_tp_read_one(id, &v, (u32)len, out) || v.error) return 0;
    }
    if (!out->has_initial_scid) return 0;
    if (parser_is_client && !out->has_original_dcid) return 0;
    // A server without a connection id has none to offer for its preferred address either.
    if (out->has_preferred_address && out->initial_scid.len == 0) return 0;
    // Milliseconds against microseconds: with the default 25, a min_ack_delay of 25000 passes and
    // 25001 fails. It has to follow the loop because the two may arrive in either order, and
    // max_ack_delay is below 16384 by then, so the product cannot overflow.
    if (out->has_min_ack_delay && out->max_ack_delay * 1000 < out->min_ack_delay) return 0;
    return 1;
}

// ---- address-validation tokens ----

static const u8 QUIC_TOKEN_AAD[1] = {0};

// Always 20 bytes, also for IPv4, which keeps the token length dependent on the id alone.
static void quic_token_address(QuicWriter* w, const OsNetAddress* a) {
    quic_wr_u16(w, a->family);
    quic_wr_u16(w, a->port);
    quic_wr_bytes(w, a->address, 16);
}

u32 quic_token_seal(const AesGcm* key, CryptoRng* rng, const OsNetAddress* source, const QuicCid* odcid, u64 now,
                    u8* out) {
    // 29 is 1 for the id length, 20 for the address and 8 for the time. With a 12-byte nonce in
    // front and a 16-byte tag behind, an 8-byte id gives 37 bytes of plaintext and a 65-byte
    // token; out must have room for all of it.
    u32 plain_len = odcid->len + 29u;
    // A fresh nonce for each token, since GCM breaks down when one repeats under the same key. It
    // travels in the clear at the front, where quic_token_open picks it up.
    crypto_rng_fill(rng, out, 12);
    QuicWriter w;
    quic_wr_init(&w, out + 12, plain_len);
    quic_wr_u8(&w, odcid->len);
    quic_wr_bytes(&w, odcid->id, odcid->len);
    quic_token_address(&w, source);
    quic_wr_u32(&w, (u32)(now >> 32));
    quic_wr_u32(&w, (u32)now);
    aes_gcm_seal(key, out, QUIC_TOKEN_AAD, 0, out + 12, plain_len, out + 12, out + 12 + plain_len);
    return plain_len + 28;
}

int quic_token_open(const AesGcm* key, const u8* token, u32 length, const OsNetAddress* source, u64 now,
                    QuicCid* odcid_out, int* expired) {
    if (expired) *expired = 0;
    // The lower bound keeps length - 28 from wrapping, the upper one keeps the plaintext inside
    // plain.
    if (length < QUIC_TOKEN_MIN || length > QUIC_TOKEN_MAX) return 0;
    u8 plain[QUIC_TOKEN_MAX];
    u32 n = length - 28;
    // From here a failure only clears ok, so every outcome passes the wipe at the end.
    int ok = aes_gcm_open(key, token, QUIC_TOKEN_AAD, 0, token + 12, n, token + 12 + n, plain);
    QuicReader r = quic_rd_init(plain, n);
    u32 l = quic_rd_u8(&r);
    ok = ok && l <= QUIC_CID_MAX && length == l + 57;
    const u8* id = quic_rd_bytes(&r, l);
    u32 family = quic_rd_u16(&r), port = quic_rd_u16(&r);
    const u8* addr = quic_rd_bytes(&r, 16);
    u64 issued = (u64)quic_rd_u32(&r) << 32;
    issued |= quic_rd_u32(&r);
    // Only the first 4 bytes count for IPv4, although all 16 were sealed.
    u32 addr_len = source->family == OS_NET_FAMILY_IPV4 ? 4 : 16;
    ok = ok && !r.error && family == source->family && port == source->port &&
         memcmp(addr, source->address, addr_len) == 0;
    // Set only once key, layout and address have all matched. issued <= now comes first because
    // the unsigned subtraction would wrap for a time in the future. An age of exactly 10000000 us
    // is still valid; one more is expired.
    if (ok && expired && issued <= now && now - issued > QUIC_TOKEN_LIFETIME) *expired = 1;
    ok = ok && issued <= now && now - issued <= QUIC_TOKEN_LIFETIME;
    // Must come before the wipe, as id was read from plain. On failure odcid_out is left as it
    // was.
    if (ok) quic_cid_set(odcid_out, id, l);
    crypto_wipe(plain, sizeof plain);
    return ok;
}
