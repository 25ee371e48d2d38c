// os_ws.h: the platform layer's WebSocket client (RFC 6455) over its TCP connections, with or
// without TLS. The caller connects, polls os_ws_state, drains whole messages with os_ws_recv,
// queues messages with os_ws_send_binary / os_ws_send_text and ends with os_ws_close; lookup,
// connect, TLS, the upgrade handshake, framing, masking and the answers to pings and close frames
// run on the network workers.
// Callers: the real-time transports' WebSocket carrier (subprotocol "qv1"), from one thread.
// Never: sends a frame unmasked or masked with anything but fresh system randomness (no
// randomness: the connection fails), sends an upgrade request whose host, path or header bytes
// could split it, sends pings or keeps a timer of its own (the caller decides when a silent
// connection is dead), logs, waits for the payload of a frame that would take its message past
// 256 MiB less 5 bytes (the connection fails on that frame's header).
#pragma once

#include "lib/base.h"
#include "os/os_http.h"

struct Allocator;

struct OsWsConnectDesc {
    const char* url;  // "ws://" or "http://" plain, "wss://" or "https://" TLS
    const OsHttpHeader* headers;
    u32 header_count;
    const char* subprotocol;  // may be null or empty
    u32 reserved;             // 0: the server certificate is always checked
    const u8* pin;            // 32 bytes: TLS in pinned mode (leaf SHA-256), for self-signed servers
};

enum OsWsState {
    OS_WS_CONNECTING = 0,  // lookup, connect, TLS and upgrade handshake
    OS_WS_OPEN = 1,
    OS_WS_CLOSED = 3,  // a close frame arrived, or the stream ended after the connection was open
    OS_WS_FAILED = 4,
};

struct OsWsMessage {
    u32 opcode;  // 1 text, 2 binary
    void* data;  // from the caller's allocator; null when the size is 0 or the allocation failed
    u32 size;
};

struct OsWebSocket;

// A new connection in state 0, or null when the URL is unusable or nothing could be started.
OsWebSocket* os_ws_connect(const OsWsConnectDesc* desc);
// OsWsState; 4 for null or once anything failed.
u32 os_ws_state(OsWebSocket* ws);
// 1 and the oldest whole message, 0 when none is queued. Messages that arrived before a close or
// a failure stay readable until os_ws_close.
i32 os_ws_recv(OsWebSocket* ws, OsWsMessage* out, Allocator* allocator);
// 1 when the frame was queued or sent; 0 fails the connection (or a null handle).
i32 os_ws_send_binary(OsWebSocket* ws, const void* bytes, u32 length);
i32 os_ws_send_text(OsWebSocket* ws, const void* bytes, u32 length);
// TLS keying material exporter (no context) of an open wss connection: 1 and `length` bytes only
// the two ends of this handshake can compute; 0 for plain connections or before the connection opens.
i32 os_ws_export_keying_material(OsWebSocket* ws, const char* label, u8* out, u32 length);
// Bytes queued on the connection and not yet sent; 0 for null or before the connection exists.
u32 os_ws_send_pending(OsWebSocket* ws);
// Sends a close frame when open, then ends the connection; the handle must not be used afterwards.
void os_ws_close(OsWebSocket* ws);
