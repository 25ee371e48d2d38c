// The WebSocket accept value and the frame header writer and parser.
#include "lib/ws_frame.h"

#include <string.h>

#include "lib/base64.h"
#include "lib/byte_order.h"
#include "os/os_env.h"
#include "os/os_sha1.h"

// Turns a handshake key into its accept value and converts frames between fields and wire bytes.
// The writer picks the shortest length form, and the header parser refuses any longer one.
// Whole-frame parsing runs the header parser first, then waits for the payload and unmasks it in
// the caller's buffer. No state is kept between calls, so a reader short of bytes calls again from
// the frame's start.
static const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

u32 ws_accept_key(const char* key, i32 length, char out[29]) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, key, length > 0 ? (u32)length : 0);
    // 36 is the GUID's text without its terminating zero, which must stay out of the hash.
    sha1_update(&ctx, WS_GUID, 36);
    u8 digest[20];
    sha1_final(digest, &ctx);
    return base64_encode(digest, 20, out);
}

u64 ws_frame_write(u8* out, u32 fin, i32 opcode, const u8* mask_key, const void* payload, u64 length) {
    u64 n = 0;
    out[n++] = (u8)((fin ? 0x80 : 0) | (opcode & 0x0F));
    u8 mask_bit = mask_key ? 0x80 : 0;
    // The 7-bit field holds the length itself or a marker: 200 is written as 126, then 00 C8.
    if (length <= 125) {
        out[n++] = (u8)(mask_bit | length);
    } else if (length <= 0xFFFF) {
        out[n++] = (u8)(mask_bit | 126);
        store_be16(out + n, (u16)length);
        n += 2;
    } else {
        out[n++] = (u8)(mask_bit | 127);
        store_be64(out + n, length);
        n += 8;
    }
    const u8* src = (const u8*)payload;
    if (mask_key) {
        memcpy(out + n, mask_key, 4);
        n += 4;
        for (u64 i = 0; i < length; i++) out[n + i] = src[i] ^ mask_key[i & 3];
    } else if (length) {
        memcpy(out + n, src, length);
    }
    return n + length;
}

u64 ws_frame_parse_header(const u8* buffer, u64 available, WsFrame* out) {
    if (available < 2) return 0;
    u8 b0 = buffer[0], b1 = buffer[1];
    if (b0 & 0x70) return WS_FRAME_ERROR;
    u32 opcode = b0 & 0x0F;
    u64 length = b1 & 0x7F;
    // Control frames can't be fragmented or exceed 125 bytes; markers 126 and 127 fail here too,
    // before any extended length is read.
    if (opcode >= 8 && (!(b0 & 0x80) || length > 125)) return WS_FRAME_ERROR;
    u64 at = 2;
    if (length == 126) {
        if (available < 4) return 0;
        length = load_be16(buffer + 2);
        if (length < 126) return WS_FRAME_ERROR;
        at = 4;
    } else if (length == 127) {
        if (available < 10) return 0;
        length = load_be64(buffer + 2);
        if (length < 65536 || (length >> 63)) return WS_FRAME_ERROR;
        at = 10;
    }
    u32 masked = b1 >> 7;
    u8 mask[4] = {};
    if (masked) {
        // Each branch above checked that at bytes are present, so this subtraction can't wrap.
        if (available - at < 4) return 0;
        memcpy(mask, buffer + at, 4);
        at += 4;
    }
    out->fin = b0 >> 7;
    out->opcode = opcode;
    out->masked = masked;
    memcpy(out->mask, mask, 4);
    out->length = length;
    out->payload = nullptr;
    return at;
}

bool ws_close_body_valid(const u8* body, u64 length) {
    if (length == 0) return true;
    if (length < 2 || length > 125) return false;
    u32 code = (u32)body[0] << 8 | body[1];
    bool sendable = (code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006) ||
                    (code >= 3000 && code <= 4999);
    return sendable && os_utf8_valid((const char*)body + 2, (u32)length - 2);
}

u64 ws_frame_parse(u8* buffer, u64 available, WsFrame* out) {
    WsFrame f;
    u64 at = ws_frame_parse_header(buffer, available, &f);
    if (at == 0 || at == WS_FRAME_ERROR) return at;
    // Comparing by subtraction avoids overflow in at + length for a huge declared length.
    // Returning before the unmasking leaves the buffer unchanged for the next attempt.
    if (available - at < f.length) return 0;
    u8* payload = buffer + at;
    if (f.masked) {
        for (u64 i = 0; i < f.length; i++) payload[i] ^= f.mask[i & 3];
    }
    f.payload = payload;
    *out = f;
    return at + f.length;
}
