// The WebSocket client: an entity of kind 9 holding a stream connection, the upgrade request,
// the message being assembled and the queue of whole messages for the caller.
// Receive completions run on the network workers one at a time per connection; they may send
// pongs and close frames while the caller sends, serialised by the stream lock (plain) or the
// TLS session's lock. The queue is shared with the caller under the queue lock.

#include <stddef.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "lib/base64.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "lib/ws_frame.h"
#include "os/internal/os_http_internal.h"
#include "os/internal/os_net_stream.h"
#include "os/internal/os_tls.h"
#include "os/os_entity.h"
#include "os/os_env.h"
#include "os/os_memory.h"
#include "os/os_random.h"
#include "os/os_ws.h"

#define OS_WS_BUFFER QV_MB(256)
#define OS_WS_RECORD_HEAD 5u  // u32 payload length, one byte kind
// The receive and TLS plaintext buffers: the longest message's frame with its header, and the room
// each read asks for beyond what is held.
#define OS_WS_RECV_BUFFER (OS_WS_BUFFER + WS_FRAME_MAX_HEADER + OS_NET_IO_CHUNK)
#define OS_WS_SUBPROTOCOL_SIZE 256u

struct OsWebSocket {
    OsNetConnection connection;  // stream, lookup
    std::atomic<u32> state;
    u32 handshake_done;
    char accept[32];                           // the expected Sec-WebSocket-Accept value
    char subprotocol[OS_WS_SUBPROTOCOL_SIZE];  // the one offered, empty when none
    u8* request_text;
    u32 request_length;
    u8* message;  // the message being assembled (receive side only)
    u64 message_committed;
    u64 message_reserved;
    u32 message_length;
    u32 message_opcode;
    u32 in_progress;
    pthread_mutex_t queue_lock;
    u8* queue;  // records {u32 length, u8 kind, payload}
    u64 queue_committed;
    u64 queue_reserved;
    u32 queue_length;
    u32 queue_read;
};

namespace {

OsNetStream* ws_stream(OsWebSocket* ws) {
    return &ws->connection.stream;
}

OsEntity* ws_entity(OsWebSocket* ws) {
    return (OsEntity*)((u8*)ws - offsetof(OsEntity, payload));
}

void ws_fail(OsWebSocket* ws) {
    ws_stream(ws)->failed.store(1);
}

bool is_ws(OsWebSocket* ws) {
    return ws && ws_entity(ws)->kind == OS_ENTITY_WEBSOCKET;
}

// Mask keys and handshake keys come from the system's generator only: a predictable mask lets
// a page on the same path poison caches in between, so without randomness nothing is sent.
i32 os_ws_random(u8* bytes, u32 n) {
    return os_random_bytes(bytes, n) ? 1 : 0;
}

void os_ws_queue_push(OsWebSocket* ws, u32 kind, const u8* payload, u32 n) {
    pthread_mutex_lock(&ws->queue_lock);
    u32 unread = ws->queue_length - ws->queue_read;
    u64 need = (u64)ws->queue_length + n + OS_WS_RECORD_HEAD;
    if (ws->queue_read != 0 && (ws->queue_read >= unread || need > ws->queue_reserved)) {
        memmove(ws->queue, ws->queue + ws->queue_read, unread);
        ws->queue_length = unread;
        ws->queue_read = 0;
        need = (u64)ws->queue_length + n + OS_WS_RECORD_HEAD;
    }
    if (need <= ws->queue_reserved && os_buffer_commit(ws->queue, ws->queue_reserved, &ws->queue_committed, need)) {
        u8* at = ws->queue + ws->queue_length;
        memcpy(at, &n, 4);
        at[4] = (u8)kind;
        if (n) memcpy(at + OS_WS_RECORD_HEAD, payload, n);
        ws->queue_length = (u32)need;
    } else {
        ws_fail(ws);
    }
    pthread_mutex_unlock(&ws->queue_lock);
}

i32 os_ws_message_append(OsWebSocket* ws, u32 opcode, const u8* payload, u64 n, u32 final) {
    // A continuation belongs to a message under way, and a new message may start only when
    // none is.
    if ((opcode == WS_OPCODE_CONTINUATION) != (ws->in_progress != 0)) {
        ws_fail(ws);
        return 0;
    }
    if (opcode != WS_OPCODE_CONTINUATION) {
        ws->message_opcode = opcode;
        ws->in_progress = 1;
        ws->message_length = 0;
    }
    u64 end = (u64)ws->message_length + n;
    if (end + OS_WS_RECORD_HEAD > ws->message_reserved ||
        !os_buffer_commit(ws->message, ws->message_reserved, &ws->message_committed, end)) {
        ws_fail(ws);
        return 0;
    }
    if (n) memcpy(ws->message + ws->message_length, payload, n);
    ws->message_length = (u32)end;
    if (!final) return 1;
    if (ws->message_opcode == WS_OPCODE_TEXT && !os_utf8_valid((const char*)ws->message, ws->message_length)) {
        ws_fail(ws);
        return 0;
    }
    os_ws_queue_push(ws, ws->message_opcode == WS_OPCODE_TEXT ? 1 : 2, ws->message, ws->message_length);
    ws->in_progress = 0;
    ws->message_length = 0;
    return 1;
}

i32 os_ws_send_frame(OsWebSocket* ws, i32 opcode, const void* payload, u32 n) {
    OsNetStream* stream = ws_stream(ws);
    OsNetLink* link = stream->link.load();
    if (!link) return 0;
    u8 mask[4];
    if (!os_ws_random(mask, 4)) {
        ws_fail(ws);
        return 0;
    }
    u8 small[1024];
    u64 room = (u64)n + WS_FRAME_MAX_HEADER;
    u8* frame = room <= sizeof small ? small : (u8*)os_alloc(room);
    if (!frame) {
        ws_fail(ws);
        return 0;
    }
    u64 size = ws_frame_write(frame, 1, opcode, mask, payload, n);
    i32 ok = os_net_stream_send(stream, link, frame, (u32)size);
    if (frame != small) os_free(frame, room);
    if (!ok) ws_fail(ws);
    return ok;
}

// Judges the answer to the upgrade request: "HTTP/1.1 101", Upgrade: websocket, Connection
// naming upgrade, the accept value this key calls for, and no subprotocol but the one offered.
// 0 while the head of the answer is incomplete; 1 once it has been judged (open or failed).
i32 os_ws_check_handshake(OsWebSocket* ws, OsNetLink* link, const u8* bytes, u32 length) {
    phr_header headers[64];
    size_t count = 64;
    int minor = 0;
    int status = 0;
    const char* message = nullptr;
    size_t message_length = 0;
    int head =
        phr_parse_response((const char*)bytes, length, &minor, &status, &message, &message_length, headers, &count, 0);
    if (head == -2 && length < OS_HTTP_HEAD_LIMIT) return 0;
    bool upgrade = false;
    bool connection = false;
    // A header said twice is one list of its values: one wrong accept value or one protocol never
    // offered among them fails the answer, whatever else is said beside it.
    u32 accepts = 0;
    bool accepted = true;
    bool protocol_ok = true;
    bool extensions = false;  // this client offers none, so a server may name none (RFC 6455 4.1)
    for (size_t i = 0; head > 0 && i < count; i++) {
        const phr_header& h = headers[i];
        if (phr_header_name_is(h, "upgrade")) {
            upgrade = phr_header_value_is(h, "websocket");
        } else if (phr_header_name_is(h, "connection")) {
            connection = phr_header_has_token(h, "upgrade");
        } else if (phr_header_name_is(h, "sec-websocket-accept")) {
            // Base64 text: its letters' case is part of the value.
            size_t n = strlen(ws->accept);
            accepted = accepted && h.value_len == n && memcmp(h.value, ws->accept, n) == 0;
            accepts++;
        } else if (phr_header_name_is(h, "sec-websocket-protocol")) {
            protocol_ok = protocol_ok && ws->subprotocol[0] && phr_header_value_is(h, ws->subprotocol);
        } else if (phr_header_name_is(h, "sec-websocket-extensions")) {
            extensions = true;
        }
    }
    if (head > 0 && minor == 1 && status == 101 && upgrade && connection && accepts && accepted && protocol_ok &&
        !extensions) {
        link->read_position = (u32)head;
        ws->handshake_done = 1;
        ws->state.store(OS_WS_OPEN);
    } else {
        ws_fail(ws);
    }
    return 1;
}

void os_ws_process_frames(OsWebSocket* ws, OsNetLink* link, u8* buffer, u32 length) {
    OsNetStream* stream = ws_stream(ws);
    while (link->read_position < length && !stream->failed.load()) {
        WsFrame f = {};
        u8* at = buffer + link->read_position;
        u32 available = length - link->read_position;
        u64 head = ws_frame_parse_header(at, available, &f);
        if (head == 0) return;
        // A server never masks its frames. A frame that would take its message past what the
        // message buffer holds is refused on its header: waiting for its payload would only
        // fill the receive buffer first.
        u64 message = f.opcode == WS_OPCODE_CONTINUATION ? ws->message_length : 0;
        if (head == WS_FRAME_ERROR || f.masked ||
            (f.opcode < 8 && message + f.length + OS_WS_RECORD_HEAD > ws->message_reserved)) {
            ws_fail(ws);
            return;
        }
        u64 size = ws_frame_parse(at, available, &f);
        if (size == 0) return;
        link->read_position += (u32)size;
        switch (f.opcode) {
            case WS_OPCODE_CONTINUATION:
            case WS_OPCODE_TEXT:
            case WS_OPCODE_BINARY:
                if (!os_ws_message_append(ws, f.opcode, f.payload, f.length, f.fin)) return;
                break;
            case WS_OPCODE_PING:
                os_ws_send_frame(ws, WS_OPCODE_PONG, f.payload, (u32)f.length);
                break;
            case WS_OPCODE_CLOSE:
                // No body, or a code a peer may send (never 1005, 1006, 1015, or outside 1000-1014
                // and 3000-4999) and a UTF-8 reason; anything else fails the connection (RFC 6455
                // sections 5.5.1, 7.4 and 8.1).
                if (!ws_close_body_valid(f.payload, f.length)) {
                    ws_fail(ws);
                    return;
                }
                os_ws_send_frame(ws, WS_OPCODE_CLOSE, nullptr, 0);
                ws->state.store(OS_WS_CLOSED);
                return;
            case WS_OPCODE_PONG:
                break;
            default:  // a reserved opcode: nothing this side could answer
                ws_fail(ws);
                return;
        }
    }
}

void ws_peer_ended(OsWebSocket* ws) {
    u32 open = OS_WS_OPEN;
    if (!ws->state.compare_exchange_strong(open, OS_WS_CLOSED) && open != OS_WS_CLOSED) ws_fail(ws);
}

void ws_on_receive(OsWebSocket* ws, OsNetStream* stream, OsNetLink* link, OsNetOp* op) {
    u32 finished = 0;
    u32 got = os_net_stream_on_receive(stream, link, op, &finished);
    if (got == OS_NET_RECEIVED_STOPPED) return;
    if (got == OS_NET_RECEIVED_ERROR || got == OS_NET_RECEIVED_TLS_FAILED) {
        ws_fail(ws);
        return;
    }
    bool ended = got == OS_NET_RECEIVED_END || got == OS_NET_RECEIVED_CUT;
    if (ended && !stream->tls) {
        ws_peer_ended(ws);
        return;
    }
    if (stream->tls) {
        if (finished && !os_net_stream_send(stream, link, ws->request_text, ws->request_length)) return;
        // The bytes that carried the server's close_notify may carry its last frames before it:
        // they are read before the end is taken.
        OsTlsSession* s = link->tls;
        u32 plain = s ? s->plain_length.load() : 0;
        if (plain && !stream->failed.load()) {
            if (!ws->handshake_done) os_ws_check_handshake(ws, link, s->plain, plain);
            if (ws->handshake_done) os_ws_process_frames(ws, link, s->plain, plain);
        }
        if (ended) {
            ws_peer_ended(ws);
            return;
        }
    } else {
        u32 received = link->received.load();
        if (!ws->handshake_done) {
            if (!os_ws_check_handshake(ws, link, link->recv, received)) {
                os_net_link_recv(stream, link);
                return;
            }
            if (ws->state.load() != OS_WS_OPEN) return;
        }
        os_ws_process_frames(ws, link, link->recv, received);
    }
    if (stream->failed.load() || ws->state.load() > OS_WS_OPEN) return;
    // What is left unread is the start of a frame: it moves to the buffer's start, so that the
    // longest frame fits whatever came before it.
    if (ws->handshake_done) {
        if (stream->tls) {
            OsTlsSession* s = link->tls;
            os_net_drop_read(s->plain, &s->plain_length, &link->read_position);
        } else {
            os_net_drop_read(link->recv, &link->received, &link->read_position);
        }
    }
    os_net_link_recv(stream, link);
}

void ws_on_send(OsWebSocket* ws, OsNetStream* stream, OsNetLink* link, OsNetOp* op) {
    if (os_net_stream_on_send(stream, link, op) == OS_NET_SENT_FAILED) ws_fail(ws);
}

}  // namespace

void os_ws_free(OsWebSocket* ws) {
    OsNetStream* stream = ws_stream(ws);
    os_net_stream_teardown(stream);
    if (ws->message) os_free(ws->message, ws->message_reserved);
    if (ws->queue) os_free(ws->queue, ws->queue_reserved);
    if (ws->request_text) os_free(ws->request_text, ws->request_length);
    pthread_mutex_destroy(&ws->queue_lock);
    pthread_mutex_destroy(&stream->lock);
    os_entity_release(ws_entity(ws));
}

void os_ws_on_io(OsEntity* entity, OsNetLink* link, OsNetOp* op) {
    OsWebSocket* ws = os_entity_payload<OsWebSocket>(entity);
    OsNetIoSlot* slot = (OsNetIoSlot*)op;
    OsNetStream* stream = ws_stream(ws);
    switch (op->type) {
        case OS_NET_OP_CONNECT:
            if (os_net_stream_on_connect(entity, link, slot, op->error) == OS_NET_CONNECT_PLAIN &&
                os_net_stream_send(stream, link, ws->request_text, ws->request_length))
                os_net_link_recv(stream, link);
            break;
        case OS_NET_OP_RECV:
            ws_on_receive(ws, stream, link, op);
            break;
        case OS_NET_OP_SEND:
            ws_on_send(ws, stream, link, op);
            break;
        default:
            break;
    }
}

OsWebSocket* os_ws_connect(const OsWsConnectDesc* desc) {
    if (!desc || !desc->url || !desc->url[0]) return nullptr;
    if (desc->header_count && !desc->headers) return nullptr;
    u32 tls = 0;
    u16 port = 0;
    char host[256];
    char path[1024];
    if (!os_http_url_parse(desc->url, &tls, host, sizeof host, &port, path, sizeof path)) return nullptr;
    if (!os_http_host_ok(host) || !os_http_path_ok(path)) return nullptr;
    for (u32 i = 0; i < desc->header_count; i++) {
        if (!os_http_header_ok(desc->headers[i].name, desc->headers[i].value)) return nullptr;
    }
    bool subprotocol = desc->subprotocol && desc->subprotocol[0];
    if (subprotocol && (!os_http_header_ok("Sec-WebSocket-Protocol", desc->subprotocol) ||
                        cstr_len(desc->subprotocol) >= OS_WS_SUBPROTOCOL_SIZE))
        return nullptr;
    if (!os_net_startup()) return nullptr;

    u8 key_bytes[16];
    if (!os_ws_random(key_bytes, sizeof key_bytes)) return nullptr;
    char key[32];
    u32 key_length = base64_encode(key_bytes, sizeof key_bytes, key);
    key[key_length] = 0;

    OsEntity* e = os_entity_alloc(OS_ENTITY_WEBSOCKET);
    if (!e) return nullptr;
    OsWebSocket* ws = os_entity_payload<OsWebSocket>(e);
    pthread_mutex_init(&ws->queue_lock, nullptr);
    OsNetStream* stream = ws_stream(ws);
    OsNetLookup* lookup = &ws->connection.lookup;
    stream->tls = tls;
    stream->reserved = desc->reserved;
    if (desc->pin && tls) {
        memcpy(stream->pin, desc->pin, sizeof stream->pin);
        stream->pinned = 1;
    }
    stream->buffer_size = OS_WS_RECV_BUFFER;
    cstr_copy(stream->host, host, sizeof stream->host);
    cstr_copy(lookup->host, host, sizeof lookup->host);
    fmt_buf(lookup->service, sizeof lookup->service, "%", FMT_ARGS((u32)port));
    lookup->connect_timeout = 0;
    ws_accept_key(key, (i32)key_length, ws->accept);
    if (subprotocol) cstr_copy(ws->subprotocol, desc->subprotocol, sizeof ws->subprotocol);

    ws->message = (u8*)os_reserve(OS_WS_BUFFER);
    ws->queue = (u8*)os_reserve(OS_WS_BUFFER);
    ws->message_reserved = ws->message ? OS_WS_BUFFER : 0;
    ws->queue_reserved = ws->queue ? OS_WS_BUFFER : 0;
    bool ok = os_net_stream_init(stream) && ws->message && ws->queue;

    if (ok) {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        StringBuilder sb = sb_create(1024, &scope.allocator);
        char host_header[OS_HTTP_HOST_HEADER_SIZE];
        os_http_host_header(host_header, sizeof host_header, host, port, tls);
        sb_fmt(&sb,
               "GET % HTTP/1.1\r\nHost: %\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
               "%\r\nSec-WebSocket-Version: 13\r\n",
               FMT_ARGS(path, host_header, key));
        if (subprotocol) sb_fmt(&sb, "Sec-WebSocket-Protocol: %\r\n", FMT_ARGS(desc->subprotocol));
        for (u32 i = 0; i < desc->header_count; i++)
            sb_fmt(&sb, "%: %\r\n", FMT_ARGS(desc->headers[i].name, desc->headers[i].value));
        sb_append_cstr(&sb, "\r\n");
        u32 length = (u32)sb_len(&sb);
        ws->request_text = (u8*)os_alloc(length);
        if (ws->request_text) {
            memcpy(ws->request_text, sb_cstr(&sb), length);
            ws->request_length = length;
        }
        ok = ws->request_text != nullptr;
        temp_alloc_scope_end(&scope);
    }
    if (!ok) {
        os_ws_free(ws);
        return nullptr;
    }
    ws->state.store(OS_WS_CONNECTING);
    stream->references.store(1);
    if (!os_net_lookup_queue(ws_entity(ws))) ws_fail(ws);
    return ws;
}

u32 os_ws_state(OsWebSocket* ws) {
    if (!is_ws(ws) || ws_stream(ws)->failed.load()) return OS_WS_FAILED;
    return ws->state.load();
}

i32 os_ws_recv(OsWebSocket* ws, OsWsMessage* out, Allocator* allocator) {
    if (!is_ws(ws) || !out || !allocator) return 0;
    pthread_mutex_lock(&ws->queue_lock);
    i32 got = 0;
    if (ws->queue_read < ws->queue_length) {
        const u8* at = ws->queue + ws->queue_read;
        u32 n = 0;
        memcpy(&n, at, 4);
        out->opcode = at[4];
        out->size = n;
        out->data = nullptr;
        if (n) {
            out->data = allocator->alloc(allocator->user, n, 16, 1);
            if (out->data) memcpy(out->data, at + OS_WS_RECORD_HEAD, n);
        }
        ws->queue_read += n + OS_WS_RECORD_HEAD;
        got = 1;
    }
    pthread_mutex_unlock(&ws->queue_lock);
    return got;
}

i32 os_ws_send_binary(OsWebSocket* ws, const void* bytes, u32 length) {
    if (!is_ws(ws) || (length && !bytes)) return 0;
    return os_ws_send_frame(ws, WS_OPCODE_BINARY, bytes, length);
}

i32 os_ws_send_text(OsWebSocket* ws, const void* bytes, u32 length) {
    if (!is_ws(ws) || (length && !bytes)) return 0;
    return os_ws_send_frame(ws, WS_OPCODE_TEXT, bytes, length);
}

i32 os_ws_export_keying_material(OsWebSocket* ws, const char* label, u8* out, u32 length) {
    if (!is_ws(ws) || !label || os_ws_state(ws) != OS_WS_OPEN) return 0;
    // Once open the link stays for the connection's life (as with TCP connections).
    OsNetLink* link = ws_stream(ws)->link.load(std::memory_order_acquire);
    if (!link || !link->tls) return 0;
    return os_tls_session_export(link->tls, label, (u32)strlen(label), out, length);
}

u32 os_ws_send_pending(OsWebSocket* ws) {
    return is_ws(ws) ? os_net_stream_send_pending(ws_stream(ws)) : 0;
}

void os_ws_close(OsWebSocket* ws) {
    if (!is_ws(ws)) return;
    OsNetStream* stream = ws_stream(ws);
    if (ws->state.load() == OS_WS_OPEN && !stream->failed.load()) os_ws_send_frame(ws, WS_OPCODE_CLOSE, nullptr, 0);
    stream->stopped.store(1);
    os_net_stream_close(stream);
    os_net_entity_drop(ws_entity(ws));
}
