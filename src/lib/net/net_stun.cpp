// net_stun.cpp: STUN parsing, stream framing, integrity and fingerprint, the writer, the long-term key.
#include "lib/net/net_stun.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/crypto/crypto_sha1.h"
#include "lib/crypto/crypto_util.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Reads and writes STUN messages in caller memory. stun_parse checks the header, walks the
// attributes into a StunMessage that points back into the input, and verifies a fingerprint if
// there is one; integrity is only located there and needs a separate stun_check_integrity with the
// key. Writing starts with stun_writer_init, appends attributes that keep the header length
// current, and ends with integrity and then fingerprint, an order the parser relies on. Overflow
// sticks in the writer, so a caller can test once, through stun_writer_length.
u16 stun_message_type(u16 method, u16 msg_class) {
    // The class bits land at positions 4 and 8 and split the twelve method bits into groups of 4,
    // 3 and 5. Method 3 with class 3 gives 0x0003 | 0x0010 | 0x0100 = 0x0113.
    return (u16)((method & 0x000F) | (method & 0x0070) << 1 | (method & 0x0F80) << 2 | (msg_class & 1) << 4 |
                 (msg_class & 2) << 7);
}

i32 stun_is_message(const void* bytes, u32 length) {
    const u8* b = (const u8*)bytes;
    // The size test comes first because the later terms read the first eight bytes.
    return length >= STUN_HEADER_SIZE && b[0] <= 3 && load_be32(b + 4) == STUN_MAGIC_COOKIE &&
           (load_be16(b + 2) & 3) == 0;
}

// Family byte 1 needs an 8-byte value, 2 a 20-byte one; anything else is malformed.
static i32 stun_address_shape(const u8* value, u32 length, OsNetAddress* out) {
    // Zeroing first leaves the bytes after an IPv4 address zero, and a refused value leaves no
    // stale address behind.
    memset(out, 0, sizeof *out);
    if (length < 8) return 0;
    if (value[1] == 1 && length == 8) {
        out->family = OS_NET_FAMILY_IPV4;
        return 1;
    }
    if (value[1] == 2 && length == 20) {
        out->family = OS_NET_FAMILY_IPV6;
        return 1;
    }
    return 0;
}

i32 stun_decode_address(const u8* value, u32 length, OsNetAddress* out) {
    if (!stun_address_shape(value, length, out)) return 0;
    out->port = load_be16(value + 2);
    // The shape check lets through only lengths 8 and 20, so this copies 4 or 16 bytes.
    memcpy(out->address, value + 4, length - 4);
    return 1;
}

// The XOR pad: the magic cookie, then (IPv6) the transaction id.
static void stun_xor_pad(const u8 transaction_id[12], u8 pad[16]) {
    store_be32(pad, STUN_MAGIC_COOKIE);
    memcpy(pad + 4, transaction_id, 12);
}

i32 stun_decode_xor_address(const u8* value, u32 length, const u8 transaction_id[12], OsNetAddress* out) {
    if (!stun_address_shape(value, length, out)) return 0;
    u8 pad[16];
    stun_xor_pad(transaction_id, pad);
    // The port is masked with the upper half of the cookie, 0x2112: a stored 0x2C84 becomes
    // 0x0D96, port 3478.
    out->port = (u16)(load_be16(value + 2) ^ (STUN_MAGIC_COOKIE >> 16));
    for (u32 i = 0; i < length - 4; i++) out->address[i] = value[4 + i] ^ pad[i];
    return 1;
}

// The result refers to the message bytes and gets no terminator, so readers must go by its length.
static i32 stun_text(const u8* v, u32 len, u32 limit, String* out) {
    if (len > limit) return 0;
    *out = String{(const char*)v, len};
    return 1;
}

// Validates and stores one attribute met before MESSAGE-INTEGRITY; 0 refuses the message.
static i32 stun_read_attribute(StunMessage* m, u16 type, const u8* v, u32 len) {
    OsNetAddress a;
    switch (type) {
        case STUN_ATTR_MAPPED_ADDRESS:
            if (!stun_decode_address(v, len, &m->mapped)) return 0;
            m->flags |= STUN_HAS_MAPPED_ADDRESS;
            return 1;
        case STUN_ATTR_ALTERNATE_SERVER:
            if (!stun_decode_address(v, len, &m->alternate_server)) return 0;
            m->flags |= STUN_HAS_ALTERNATE_SERVER;
            return 1;
        case STUN_ATTR_XOR_MAPPED_ADDRESS:
            if (!stun_decode_xor_address(v, len, m->transaction_id, &m->xor_mapped)) return 0;
            m->flags |= STUN_HAS_XOR_MAPPED_ADDRESS;
            return 1;
        case STUN_ATTR_XOR_PEER_ADDRESS:
            if (!stun_decode_xor_address(v, len, m->transaction_id, &m->xor_peer)) return 0;
            m->flags |= STUN_HAS_XOR_PEER_ADDRESS;
            return 1;
        case STUN_ATTR_XOR_RELAYED_ADDRESS:
            if (!stun_decode_xor_address(v, len, m->transaction_id, &a)) return 0;
            // Decoding into a local first means a repeated relayed address must still be well
            // formed, although its value is dropped.
            if (!(m->flags & STUN_HAS_XOR_RELAYED_ADDRESS)) m->xor_relayed = a;
            m->flags |= STUN_HAS_XOR_RELAYED_ADDRESS;
            return 1;
        case STUN_ATTR_USERNAME:
            m->flags |= STUN_HAS_USERNAME;
            return stun_text(v, len, 513, &m->username);
        case STUN_ATTR_REALM:
            m->flags |= STUN_HAS_REALM;
            return stun_text(v, len, 763, &m->realm);
        case STUN_ATTR_NONCE:
            m->flags |= STUN_HAS_NONCE;
            return stun_text(v, len, 763, &m->nonce);
        case STUN_ATTR_SOFTWARE:
            m->flags |= STUN_HAS_SOFTWARE;
            m->software = String{(const char*)v, len};
            return 1;
        case STUN_ATTR_DATA:
            m->flags |= STUN_HAS_DATA;
            m->data = v;
            m->data_length = len;
            return 1;
        case STUN_ATTR_ERROR_CODE: {
            if (len < 4) return 0;
            // The hundreds digit is in the low three bits of byte 2 and the rest in byte 3: 4 and
            // 38 make 438. Codes outside 300 to 699 refuse the message.
            u32 cls = v[2] & 7u;
            if (cls < 3 || cls > 6 || v[3] >= 100) return 0;
            m->flags |= STUN_HAS_ERROR_CODE;
            m->error_code = (u16)(cls * 100 + v[3]);
            m->reason = String{(const char*)v + 4, len - 4};
            return 1;
        }
        case STUN_ATTR_UNKNOWN_ATTRIBUTES:
            return 1;
        case STUN_ATTR_CHANNEL_NUMBER:
            if (len != 4) return 0;
            m->flags |= STUN_HAS_CHANNEL_NUMBER;
            m->channel_number = load_be16(v);
            return 1;
        case STUN_ATTR_LIFETIME:
            if (len != 4) return 0;
            m->flags |= STUN_HAS_LIFETIME;
            m->lifetime = load_be32(v);
            return 1;
        case STUN_ATTR_REQUESTED_TRANSPORT:
            if (len != 4) return 0;
            m->flags |= STUN_HAS_REQUESTED_TRANSPORT;
            m->requested_transport = v[0];
            return 1;
        case STUN_ATTR_PRIORITY:
            if (len != 4) return 0;
            m->flags |= STUN_HAS_PRIORITY;
            m->priority = load_be32(v);
            return 1;
        case STUN_ATTR_USE_CANDIDATE:
            if (len != 0) return 0;
            m->flags |= STUN_HAS_USE_CANDIDATE;
            return 1;
        case STUN_ATTR_ICE_CONTROLLED:
        case STUN_ATTR_ICE_CONTROLLING:
            if (len != 8) return 0;
            m->flags |= type == STUN_ATTR_ICE_CONTROLLING ? STUN_HAS_ICE_CONTROLLING : STUN_HAS_ICE_CONTROLLED;
            m->tie_breaker = load_be64(v);
            return 1;
        default:
            // Comprehension-optional types (0x8000 up) are ignored; required ones are listed.
            if (type < 0x8000 && m->unknown_count < 8) m->unknown[m->unknown_count++] = type;
            // Once eight unknown types are listed, a further one is passed over and the message is
            // still accepted.
            return 1;
    }
}

i32 stun_parse(const void* bytes, u32 length, StunMessage* out) {
    memset(out, 0, sizeof *out);
    const u8* b = (const u8*)bytes;
    // The input must be exactly one message: a length field of 80 needs 100 bytes, and trailing
    // bytes cause a refusal.
    if (!stun_is_message(b, length) || load_be16(b + 2) + STUN_HEADER_SIZE != length) return 0;
    u16 type = load_be16(b);
    // This undoes stun_message_type: 0x0113 gives back method 3 and class 3.
    out->method = (u16)((type & 0x000F) | (type >> 1 & 0x0070) | (type >> 2 & 0x0F80));
    out->msg_class = (u16)((type >> 4 & 1) | (type >> 7 & 2));
    memcpy(out->transaction_id, b + 8, 12);
    out->bytes = b;
    out->length = length;
    u32 after_integrity = 0;
    for (u32 off = STUN_HEADER_SIZE; off < length;) {
        if (length - off < 4) return 0;
        u16 at = load_be16(b + off);
        u32 al = load_be16(b + off + 2);
        // The length field leaves out the padding, so a 5-byte value takes up 8 bytes.
        u32 padded = (al + 3) & ~3u;
        // The padded size has to fit as well, so off cannot step past length and the value bytes
        // at v are readable.
        if (length - off - 4 < padded) return 0;
        const u8* v = b + off + 4;
        if (at == STUN_ATTR_FINGERPRINT) {
            // The fingerprint must be the last attribute: its 4 header bytes and 4 value bytes
            // have to reach the end exactly.
            if (al != 4 || off + 8 != length) return 0;
            if ((crc32(0, b, off) ^ STUN_FINGERPRINT_XOR) != load_be32(v)) return 0;
            out->flags |= STUN_HAS_FINGERPRINT;
            break;
        }
        // After the integrity attribute, everything but a fingerprint is stepped over unread,
        // since the tag does not cover it.
        if (!after_integrity) {
            if (at == STUN_ATTR_MESSAGE_INTEGRITY) {
                if (al != 20) return 0;
                // The flag says the attribute is present, not that it matches. No key is known
                // here, so stun_check_integrity compares it later, using this offset.
                out->flags |= STUN_HAS_MESSAGE_INTEGRITY;
                out->integrity_offset = off;
                after_integrity = 1;
            } else if (!stun_read_attribute(out, at, v, al)) {
                return 0;
            }
        }
        off += 4 + padded;
    }
    return 1;
}

u32 stun_frame_length(const void* bytes, u32 available) {
    const u8* b = (const u8*)bytes;
    if (available < 4) return 0;
    u32 frame;
    // A first byte above 3 cannot begin a STUN message, so the bytes are taken as ChannelData: a
    // channel number, then a payload length.
    if (b[0] > 3) {
        u16 channel = load_be16(b);
        if (channel < 0x4000 || channel > 0x4FFF) return STUN_FRAME_INVALID;
        // On a stream the payload is padded to four bytes: length 5 gives a frame of 4 + 8 = 12.
        frame = 4 + ((load_be16(b + 2) + 3u) & ~3u);
    } else {
        // With four to seven bytes the cookie cannot be tested yet; a later call with more bytes
        // does it.
        if (available >= 8 && load_be32(b + 4) != STUN_MAGIC_COOKIE) return STUN_FRAME_INVALID;
        if (load_be16(b + 2) & 3) return STUN_FRAME_INVALID;
        frame = load_be16(b + 2) + STUN_HEADER_SIZE;
    }
    return available < frame ? 0 : frame;
}

// HMAC-SHA-1 over the message up to `at`, with the header length counting through a 24-byte
// MESSAGE-INTEGRITY attribute at `at`.
static void stun_integrity_tag(const u8* b, u32 at, const void* key, u32 key_length, u8 tag[20]) {
    u8 head[4];
    memcpy(head, b, 2);
    // The length is replaced in a copy because a received message may carry a fingerprint after
    // the integrity, which makes its own length field larger than the one that was signed. With
    // the attribute at offset 60, the hashed length is 60 + 24 - 20 = 64.
    store_be16(head + 2, (u16)(at + 24 - STUN_HEADER_SIZE));
    HmacSha1 h;
    hmac_sha1_init(&h, key, key_length);
    hmac_sha1_update(&h, head, 4);
    hmac_sha1_update(&h, b + 4, at - 4);
    hmac_sha1_final(&h, tag);
}

i32 stun_check_integrity(const StunMessage* m, const void* key, u32 key_length) {
    if (!(m->flags & STUN_HAS_MESSAGE_INTEGRITY)) return 0;
    u8 tag[20];
    stun_integrity_tag(m->bytes, m->integrity_offset, key, key_length, tag);
    // stun_parse has already checked that 20 value bytes follow the four-byte attribute header.
    return crypto_equal(tag, m->bytes + m->integrity_offset + 4, 20);
}

// ---- Writer ----

void stun_writer_init(StunWriter* w, void* buffer, u32 capacity, u16 method, u16 msg_class,
                      const u8 transaction_id[12]) {
    w->buffer = (u8*)buffer;
    w->capacity = capacity;
    w->length = STUN_HEADER_SIZE;
    // A buffer too small for the header is left untouched, and the later appends fail on this
    // flag.
    w->overflow = capacity < STUN_HEADER_SIZE;
    if (w->overflow) return;
    store_be16(w->buffer, stun_message_type(method, msg_class));
    store_be16(w->buffer + 2, 0);
    store_be32(w->buffer + 4, STUN_MAGIC_COOKIE);
    memcpy(w->buffer + 8, transaction_id, 12);
}

u8* stun_add_attribute(StunWriter* w, u16 type, u32 length) {
    u32 padded = (length + 3) & ~3u;
    // Without overflow the length is at most the capacity, so the subtraction cannot wrap. The
    // 65535 limit also catches a length so large that rounding it up wrapped to a small number.
    if (w->overflow || length > 65535 || w->capacity - w->length < 4 + padded) {
        w->overflow = 1;
        return nullptr;
    }
    u8* p = w->buffer + w->length;
    store_be16(p, type);
    store_be16(p + 2, (u16)length);
    // Only the padding is cleared, so the caller has to fill every byte of the value.
    memset(p + 4 + length, 0, padded - length);
    w->length += 4 + padded;
    store_be16(w->buffer + 2, (u16)(w->length - STUN_HEADER_SIZE));
    return p + 4;
}

void stun_add_bytes(StunWriter* w, u16 type, const void* bytes, u32 length) {
    u8* v = stun_add_attribute(w, type, length);
    if (v && length) memcpy(v, bytes, length);
}

void stun_add_empty(StunWriter* w, u16 type) {
    stun_add_attribute(w, type, 0);
}

void stun_add_u32(StunWriter* w, u16 type, u32 value) {
    u8* v = stun_add_attribute(w, type, 4);
    if (v) store_be32(v, value);
}

void stun_add_u64(StunWriter* w, u16 type, u64 value) {
    u8* v = stun_add_attribute(w, type, 8);
    if (v) store_be64(v, value);
}

void stun_add_error_code(StunWriter* w, u16 code, const char* reason) {
    u32 n = reason ? (u32)strlen(reason) : 0;
    u8* v = stun_add_attribute(w, STUN_ATTR_ERROR_CODE, 4 + n);
    if (!v) return;
    v[0] = 0;
    v[1] = 0;
    v[2] = (u8)(code / 100);
    v[3] = (u8)(code % 100);
    if (n) memcpy(v + 4, reason, n);
}

void stun_add_xor_address(StunWriter* w, u16 type, const OsNetAddress* a) {
    // Any family other than IPv6 is written as IPv4.
    u32 v6 = a->family == OS_NET_FAMILY_IPV6;
    u8* v = stun_add_attribute(w, type, v6 ? 20 : 8);
    if (!v) return;
    u8 pad[16];
    // The pad comes from the transaction id that stun_writer_init stored in the buffer, the same
    // bytes a reader will take from the header.
    stun_xor_pad(w->buffer + 8, pad);
    v[0] = 0;
    v[1] = v6 ? 2 : 1;
    store_be16(v + 2, (u16)(a->port ^ (STUN_MAGIC_COOKIE >> 16)));
    for (u32 i = 0; i < (v6 ? 16u : 4u); i++) v[4 + i] = a->address[i] ^ pad[i];
}

void stun_add_integrity(StunWriter* w, const void* key, u32 key_length) {
    u8* v = stun_add_attribute(w, STUN_ATTR_MESSAGE_INTEGRITY, 20);
    // The hash stops at v - 4, the start of this attribute, so whatever the tag should protect has
    // to be added before it.
    if (v) stun_integrity_tag(w->buffer, (u32)(v - 4 - w->buffer), key, key_length, v);
}

void stun_add_fingerprint(StunWriter* w) {
    u8* v = stun_add_attribute(w, STUN_ATTR_FINGERPRINT, 4);
    // The attribute is appended before the CRC is taken because the header length must already
    // count it; the parser computes the CRC over that same header.
    if (v) store_be32(v, crc32(0, w->buffer, (u64)(v - 4 - w->buffer)) ^ STUN_FINGERPRINT_XOR);
}

u32 stun_writer_length(const StunWriter* w) {
    return w->overflow ? 0 : w->length;
}

const char* stun_error_reason(u16 code) {
    switch (code) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthenticated";
        case 403:
            return "Forbidden";
        case 420:
            return "Unknown Attribute";
        case 437:
            return "Allocation Mismatch";
        case 438:
            return "Stale Nonce";
        case 442:
            return "Unsupported Transport Protocol";
        case 486:
            return "Allocation Quota Reached";
        case 487:
            return "Role Conflict";
        case 508:
            return "Insufficient Capacity";
        default:
            return "";
    }
}

void stun_long_term_key(String username, String realm, String password, u8 out[16]) {
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    // The 2 is for the colons: "a", "b" and "c" give "a:b:c", 5 bytes.
    u32 n = username.len + realm.len + password.len + 2;
    u8* text = (u8*)arena_push(arena, n, 1, 0);
    u8* p = text;
    const String parts[3] = {username, realm, password};
    for (u32 i = 0; i < 3; i++) {
        if (parts[i].len) memcpy(p, parts[i].value, parts[i].len);
        p += parts[i].len;
        if (i < 2) *p++ = ':';
    }
    Md5 ctx;
    md5_init(&ctx);
    md5_update(&ctx, text, n);
    md5_final(&ctx, out);
    // The wipe has to come before the scope ends, since the arena may hand the same memory out
    // again afterwards.
    crypto_wipe(text, n);
    crypto_wipe(&ctx, sizeof ctx);
    temp_scope_end(scope);
}
