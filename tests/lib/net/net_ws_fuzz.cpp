// Fuzz entry for what a WebSocket peer sends a server; the first byte picks the parser. 0: an
// upgrade request arriving in two pieces (byte 1 says where it splits) on a session not upgraded
// yet: it waits, or it is refused and the session is closed, and never more than the request limit
// is held; 1: frames on an open, upgraded session, arriving in pieces of 1 to 256 bytes (byte 1 seeds
// the sizes): a fragmented message never holds more than the message limit, and the session stays
// open or closed; 2: one record into an open session. The session's connection has no socket
// under it, so what the server would answer goes nowhere. Linked alone with -fsanitize=fuzzer and
// QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include "net_ws_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include "lib/allocator_tlsf.h"
#include "lib/memory.h"
#include "lib/net/net_session.h"
#include "lib/net/net_ws.h"
#include "lib/ws_frame.h"

static void net_ws_fuzz_check(bool ok) {
    if (!ok) abort();
}

// A heap under the endpoint, so every input's session gives its memory back.
struct NetWsFuzzWorld {
    TlsfHeap* heap;
    Allocator alloc;
    NetEndpoint server;
};

static NetWsFuzzWorld* net_ws_fuzz_world() {
    static NetWsFuzzWorld* w = [] {
        NetWsFuzzWorld* n = new NetWsFuzzWorld;
        n->heap = tlsf_create_raw(QV_MB(64), QV_MB(1));
        tlsf_allocator(&n->alloc, n->heap);
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.max_message_size = 4096;  // small, so the limits are reached by short inputs
        net_server_init(&n->server, &d, &n->alloc, nullptr, 1000000, 1766016100);
        return n;
    }();
    return w;
}

int net_ws_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    NetWsFuzzWorld* w = net_ws_fuzz_world();
    NetEndpoint* e = &w->server;
    arena_reset(e->arena);
    e->message_count = e->message_read = 0;
    e->message_bytes = 0;
    const u8 mode = data[0], knob = data[1];
    const u8* body = data + 2;
    const u32 n = (u32)size - 2;
    NetSession* s = net_session_alloc(e, nullptr);
    net_ws_fuzz_check(s != nullptr);
    s->carrier = NET_CARRIER_WEBSOCKET;
    s->ws = net_ws_conn_create(e);
    const u32 limit = e->desc.max_message_size;
    if (mode % 3 == 0) {
        const u32 split = n ? knob % (n + 1) : 0;
        net_ws_take_bytes(e, s, body, split);
        net_ws_upgrade(e, s);
        if (s->state != NET_SESSION_CLOSED) {
            net_ws_take_bytes(e, s, body + split, n - split);
            net_ws_upgrade(e, s);
        }
        net_ws_fuzz_check(s->state == NET_SESSION_CONNECTING || s->state == NET_SESSION_CLOSED);
        net_ws_fuzz_check((s->state == NET_SESSION_CLOSED) == (s->ws->close_sent == 1));
        net_ws_fuzz_check(!s->ws->upgraded);  // no TLS under it: no keying material, no upgrade
    } else {
        s->ws->upgraded = 1;
        s->state = NET_SESSION_OPEN;
        if (mode % 3 == 1) {
            u32 at = 0, step = knob;
            while (at < n && s->state == NET_SESSION_OPEN) {
                step = step * 1103515245u + 12345u;
                u32 piece = 1 + (step >> 16) % 256;
                if (piece > n - at) piece = n - at;
                net_ws_take_bytes(e, s, body + at, piece);
                at += piece;
                net_ws_parse_frames(e, s);
                net_ws_fuzz_check(s->ws->fragment_length <= limit + 17);
                net_ws_fuzz_check(s->ws->recv_length <= at);
            }
        } else {
            net_ws_on_record(e, s, body, n);
        }
        net_ws_fuzz_check(s->state == NET_SESSION_OPEN || s->state == NET_SESSION_CLOSED);
        for (u32 i = 0; i < e->message_count; i++) net_ws_fuzz_check(e->messages[i].length <= limit);
    }
    NetEvent ev;
    while (net_endpoint_poll_event(e, &ev)) {
    }
    net_session_free(e, s);
    return 0;
}

static std::string net_ws_fuzz_frame(u32 opcode, const std::string& payload, u32 fin) {
    static const u8 mask[4] = {9, 8, 7, 6};
    std::string out(payload.size() + WS_FRAME_MAX_HEADER, '\0');
    out.resize(ws_frame_write((u8*)out.data(), fin, (i32)opcode, mask, payload.data(), payload.size()));
    return out;
}

std::string net_ws_fuzz_seed(uint8_t mode) {
    std::string out = {(char)mode, 5};
    if (mode == 0) {
        return out +
               "GET /qv?x=1 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Protocol: chat, qv1\r\n\r\n";
    }
    if (mode == 1) {
        return out + net_ws_fuzz_frame(WS_OPCODE_BINARY, std::string("\x03", 1) + "ab", 0) +
               net_ws_fuzz_frame(WS_OPCODE_PING, "p", 1) + net_ws_fuzz_frame(WS_OPCODE_CONTINUATION, "cd", 1) +
               net_ws_fuzz_frame(WS_OPCODE_BINARY, std::string("\x20\x03\x01\x40\x10\x02", 6), 1) +
               net_ws_fuzz_frame(WS_OPCODE_BINARY, std::string("\x20\x07\x01\x02\x03", 5), 1) +
               net_ws_fuzz_frame(WS_OPCODE_BINARY, std::string("\x12", 1) + std::string(300, 'u'), 1) +
               net_ws_fuzz_frame(WS_OPCODE_CLOSE, std::string("\x03\xe8", 2) + "bye", 1);
    }
    return out + std::string("\x20\x03\x01\x40\x10\x02", 6);
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_ws_fuzz_one(data, size);
}
#endif
