#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_net_stream.h"
#include "os/os_tcp.h"
#include "os/os_tls.h"

namespace {

// A client connection (kind 10): connection establishment, then I/O on the stream's link.
struct TcpClient {
    OsNetConnection connection;  // first: the stream machinery finds it by the kind
    std::atomic<u32> state;      // 0, 1 or 2; failure is the stream's failed flag
    std::atomic<u32> connected;
    std::atomic<u32> peer_closed;
    u32 read_position;  // plain connections; TLS keeps its own in the session
    pthread_mutex_t recv_lock;
    u32 recv_paused;
    pthread_mutex_t pending_lock;
    u8* pending;  // bytes sent before the connection is up; freed once connected
    u64 pending_committed;
    u32 pending_length;
    u32 shutdown_requested;
    u32 shutdown_after_send;
};

// A connection accepted by a listener (kind 8).
struct TcpAccepted {
    OsEntity* entity;
    std::atomic<u32> state;
    std::atomic<u64> socket;
    std::atomic<i32> references;  // the caller's, plus one per posted operation
    u8* recv;
    u64 recv_committed;
    u64 recv_reserved;
    std::atomic<u32> received;
    u32 read_position;
    pthread_mutex_t recv_lock;
    u32 recv_paused;
    std::atomic<u32> peer_closed;
    OsNetOp recv_op;
    std::atomic<u32> closing;
    pthread_mutex_t send_lock;
    u8* send;
    u64 send_committed;
    u64 send_reserved;
    u32 send_length;
    u32 sent;
    OsNetOp send_op;
    u32 sending;
    u32 shutdown_requested;
    u32 tls;
    OsTlsSession* session;
};

constexpr u32 LISTEN_SLOTS = 8;
constexpr u32 ACCEPT_QUEUE = 64;
constexpr u64 ACCEPT_PAUSE_NS = 100 * 1000 * 1000;

struct TcpListener {
    OsEntity* entity;
    u32 state;
    std::atomic<u64> socket;
    std::atomic<i32> references;  // the caller's, plus one per posted accept
    std::atomic<u32> port;
    pthread_mutex_t lock;  // accept queue and credential
    int queue[ACCEPT_QUEUE];
    u32 queue_count;
    OsNetOp slots[LISTEN_SLOTS];
    // Slots whose accept failed for want of descriptors or memory: they are not posted again at
    // once (the listening socket stays readable, so a worker would spin on the same failure) but
    // by os_tcp_accept once ACCEPT_PAUSE_NS have passed.
    std::atomic<u32> parked;     // bit per slot
    std::atomic<u64> parked_at;  // ns, monotonic
    std::atomic<u32> closing;
    u32 tls;
    u32 family;
    OsTlsCredential* credential;
};

TcpClient* client_of(OsEntity* e) {
    return os_entity_payload<TcpClient>(e);
}
OsNetStream* stream_of(TcpClient* c) {
    return &c->connection.stream;
}

// ---- Client ----

u32 client_unread(TcpClient* c, OsNetLink* link) {
    if (!link) return 0;
    if (link->tls) return link->tls->plain_length.load(std::memory_order_acquire) - link->tls->plain_read;
    return link->received.load(std::memory_order_acquire) - c->read_position;
}

// Receive lock held.
void client_compact(TcpClient* c, OsNetLink* link) {
    if (link->tls) {
        os_net_compact_recv(link->tls->plain, &link->tls->plain_length, &link->tls->plain_read);
    } else {
        os_net_compact_recv(link->recv, &link->received, &c->read_position);
    }
}

i32 client_hand_over(TcpClient* c, OsNetLink* link, const void* bytes, u32 n) {
    OsNetStream* stream = stream_of(c);
    return stream->tls ? os_tls_client_send(stream, link, bytes, n) : os_net_link_send(stream, link, bytes, n);
}

void client_shutdown(TcpClient* c, OsNetLink* link) {
    OsNetStream* stream = stream_of(c);
    if (stream->tls && link->tls && link->tls->handshake_done) os_tls_close_notify(stream, link);
    pthread_mutex_lock(&stream->lock);
    c->shutdown_after_send = 1;
    u32 sending = link->sending;
    pthread_mutex_unlock(&stream->lock);
    if (!sending) os_net_io_shutdown_send(stream->socket.load());
}

void client_connected(TcpClient* c, OsNetLink* link) {
    pthread_mutex_lock(&c->pending_lock);
    i32 ok = 1;
    if (c->pending_length) ok = client_hand_over(c, link, c->pending, c->pending_length);
    if (c->pending) os_free(c->pending, OS_NET_BUFFER_DEFAULT);
    c->pending = nullptr;
    c->pending_length = 0;
    c->connected.store(1, std::memory_order_release);
    pthread_mutex_unlock(&c->pending_lock);
    if (!ok) return;
    c->state.store(OS_TCP_OPEN, std::memory_order_release);
    if (c->shutdown_requested) client_shutdown(c, link);
}

// A peer that hangs up before the connection is open is a failure, not a close.
void client_peer_closed(TcpClient* c) {
    if (!c->connected.load(std::memory_order_acquire)) {
        stream_of(c)->failed.store(1);
        return;
    }
    c->peer_closed.store(1, std::memory_order_release);
    c->state.store(OS_TCP_CLOSED, std::memory_order_release);
}

void client_receive_done(TcpClient* c, OsNetLink* link, OsNetOp* op) {
    OsNetStream* stream = stream_of(c);
    if (stream->stopped.load()) return;
    if (op->error) {
        stream->failed.store(1);
        return;
    }
    if (op->bytes == 0) {
        client_peer_closed(c);
        return;
    }
    link->received.fetch_add(op->bytes, std::memory_order_acq_rel);
    if (stream->tls) {
        i32 r = os_tls_client_step(stream, link);
        if (r == OS_TLS_FAILED) return;
        // Also when the same bytes finished the handshake and carried close_notify.
        if (link->tls->ever_done && !c->connected.load(std::memory_order_acquire)) client_connected(c, link);
        if (r == OS_TLS_PEER_CLOSED) {
            client_peer_closed(c);
            return;
        }
    }
    if (stream->failed.load()) return;
    pthread_mutex_lock(&c->recv_lock);
    client_compact(c, link);
    bool post = client_unread(c, link) < OS_NET_FLOW_LIMIT;
    c->recv_paused = !post;
    pthread_mutex_unlock(&c->recv_lock);
    if (post) os_net_link_recv(stream, link);
}

void client_send_done(TcpClient* c, OsNetLink* link, OsNetOp* op) {
    OsNetStream* stream = stream_of(c);
    pthread_mutex_lock(&stream->lock);
    bool shut = false;
    if (!stream->stopped.load()) {
        if (op->error) {
            stream->failed.store(1);
        } else {
            link->sent += op->bytes;
            os_net_compact_send(link->send, &link->send_length, &link->sent);
            if (link->sent < link->send_length) {
                if (!os_net_link_send_post(stream, link)) stream->failed.store(1);
            } else {
                link->sending = 0;
                shut = c->shutdown_after_send;
            }
        }
    }
    pthread_mutex_unlock(&stream->lock);
    if (shut) os_net_io_shutdown_send(stream->socket.load());
}

// ---- Accepted connections ----

TcpAccepted* accepted_of(OsEntity* e) {
    return os_entity_payload<TcpAccepted>(e);
}

void accepted_fail(TcpAccepted* a) {
    a->state.store(OS_TCP_FAILED, std::memory_order_release);
}

// Send lock held.
i32 accepted_send_post(TcpAccepted* a) {
    a->send_op.key = a->entity;
    a->send_op.type = OS_NET_OP_SEND;
    a->send_op.buffer = a->send + a->sent;
    a->send_op.length = a->send_length - a->sent;
    a->references.fetch_add(1, std::memory_order_relaxed);
    if (!os_net_io_post(a->socket.load(), &a->send_op)) {
        a->references.fetch_sub(1, std::memory_order_relaxed);
        return 0;
    }
    return 1;
}

i32 accepted_send(TcpAccepted* a, const void* bytes, u32 n) {
    pthread_mutex_lock(&a->send_lock);
    u64 end = (u64)a->send_length + n;
    i32 ok = end <= a->send_reserved && os_buffer_commit(a->send, a->send_reserved, &a->send_committed, end);
    if (ok) {
        memcpy(a->send + a->send_length, bytes, n);
        a->send_length = (u32)end;
        if (!a->sending) {
            a->sending = 1;
            ok = accepted_send_post(a);
            if (!ok) a->sending = 0;
        }
    }
    pthread_mutex_unlock(&a->send_lock);
    if (!ok) accepted_fail(a);
    return ok;
}

i32 accepted_emit(void* context, const void* bytes, u32 n) {
    return accepted_send((TcpAccepted*)context, bytes, n);
}

void accepted_recv(TcpAccepted* a) {
    u64 needed = (u64)a->received.load(std::memory_order_acquire) + OS_NET_IO_CHUNK;
    if (a->recv_reserved < needed || !os_buffer_commit(a->recv, a->recv_reserved, &a->recv_committed, needed)) {
        accepted_fail(a);
        return;
    }
    a->recv_op.key = a->entity;
    a->recv_op.type = OS_NET_OP_RECV;
    a->recv_op.buffer = a->recv + a->received.load(std::memory_order_acquire);
    a->recv_op.length = (u32)OS_NET_IO_CHUNK;
    a->references.fetch_add(1, std::memory_order_relaxed);
    if (!os_net_io_post(a->socket.load(), &a->recv_op)) {
        a->references.fetch_sub(1, std::memory_order_relaxed);
        accepted_fail(a);
    }
}

u32 accepted_unread(TcpAccepted* a) {
    if (a->tls) {
        OsTlsSession* s = a->session;
        return s ? s->plain_length.load(std::memory_order_acquire) - s->plain_read : 0;
    }
    return a->received.load(std::memory_order_acquire) - a->read_position;
}

// Receive lock held.
void accepted_compact(TcpAccepted* a) {
    if (a->tls) {
        if (a->session) os_net_compact_recv(a->session->plain, &a->session->plain_length, &a->session->plain_read);
    } else {
        os_net_compact_recv(a->recv, &a->received, &a->read_position);
    }
}

void server_step(TcpAccepted* a) {
    // The whole ciphertext goes into the TLS engine; the receive buffer is then empty again.
    i32 r = os_tls_session_step(a->session, a->recv, a->received.load(std::memory_order_acquire), accepted_emit, a);
    a->received.store(0, std::memory_order_release);
    if (r == OS_TLS_HANDSHAKE_FINISHED) a->state.store(OS_TCP_OPEN);
    if (r == OS_TLS_HANDSHAKE_FINISHED || r == OS_TLS_OPEN) r = os_tls_session_decrypt(a->session, accepted_emit, a);
    if (r == OS_TLS_FAILED) {
        accepted_fail(a);
    } else if (r == OS_TLS_PEER_CLOSED) {
        a->peer_closed.store(1);
        a->state.store(OS_TCP_CLOSED);
    }
}

void accepted_release(TcpAccepted* a) {
    os_tls_session_free(a->session);
    OsNetIo io = a->socket.exchange(0);
    if (io) os_net_io_close(io);
    if (a->recv) os_free(a->recv, a->recv_reserved);
    if (a->send) os_free(a->send, a->send_reserved);
    pthread_mutex_destroy(&a->recv_lock);
    pthread_mutex_destroy(&a->send_lock);
    os_entity_release(a->entity);
}

// ---- Listener ----

TcpListener* listener_of(OsEntity* e) {
    return os_entity_payload<TcpListener>(e);
}

i32 accept_post(TcpListener* l, OsNetOp* op) {
    *op = {};
    op->key = l->entity;
    op->type = OS_NET_OP_ACCEPT;
    op->accepted = -1;
    l->references.fetch_add(1, std::memory_order_relaxed);
    if (!os_net_io_post(l->socket.load(), op)) {
        l->references.fetch_sub(1, std::memory_order_relaxed);
        return 0;
    }
    return 1;
}

u64 monotonic_ns() {
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (u64)t.tv_sec * 1000000000u + (u64)t.tv_nsec;
}

// Accept failures that clear up only when the process frees something.
bool accept_starved(i32 error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Posts the parked slots again once the pause is over (caller's thread).
void listener_resume(TcpListener* l) {
    if (!l->parked.load(std::memory_order_acquire) || l->closing.load()) return;
    if (monotonic_ns() - l->parked_at.load(std::memory_order_relaxed) < ACCEPT_PAUSE_NS) return;
    u32 parked = l->parked.exchange(0, std::memory_order_acq_rel);
    for (u32 i = 0; i < LISTEN_SLOTS; i++) {
        if (parked & (1u << i)) accept_post(l, &l->slots[i]);
    }
}

void listener_release(TcpListener* l) {
    OsNetIo io = l->socket.exchange(0);
    if (io) os_net_io_close(io);
    pthread_mutex_lock(&l->lock);
    for (u32 i = 0; i < l->queue_count; i++) close(l->queue[i]);
    l->queue_count = 0;
    pthread_mutex_unlock(&l->lock);
    os_tls_credential_release(l->credential);
    pthread_mutex_destroy(&l->lock);
    os_entity_release(l->entity);
}

}  // namespace

// ---- Handlers run by the completion workers ----

void os_tcp_client_event(OsEntity* e, OsNetOp* op) {
    TcpClient* c = client_of(e);
    OsNetIoSlot* slot = (OsNetIoSlot*)op;
    OsNetLink* link = slot->link;
    OsNetStream* stream = stream_of(c);
    switch (op->type) {
        case OS_NET_OP_CONNECT:
            if (os_net_attempt_done(e, link, slot, op->error)) {
                if (stream->tls) {
                    os_tls_client_start(stream, link);
                } else {
                    client_connected(c, link);
                    os_net_link_recv(stream, link);
                }
            }
            break;
        case OS_NET_OP_RECV:
            client_receive_done(c, link, op);
            break;
        case OS_NET_OP_SEND:
            client_send_done(c, link, op);
            break;
        default:
            break;
    }
    os_net_link_release(link);
}

void os_tcp_client_release(OsEntity* e) {
    TcpClient* c = client_of(e);
    os_net_stream_teardown(stream_of(c));
    if (c->pending) os_free(c->pending, OS_NET_BUFFER_DEFAULT);
    pthread_mutex_destroy(&c->recv_lock);
    pthread_mutex_destroy(&c->pending_lock);
    pthread_mutex_destroy(&stream_of(c)->lock);
    os_entity_release(e);
}

void os_tcp_accepted_event(OsEntity* e, OsNetOp* op) {
    TcpAccepted* a = accepted_of(e);
    if (op->type == OS_NET_OP_RECV) {
        if (a->closing.load()) return;
        if (op->error) {
            accepted_fail(a);
            return;
        }
        if (op->bytes == 0) {
            a->peer_closed.store(1);
            a->state.store(OS_TCP_CLOSED);
            return;
        }
        a->received.fetch_add(op->bytes, std::memory_order_acq_rel);
        if (a->tls) {
            server_step(a);
            u32 s = a->state.load();
            if (s == OS_TCP_CLOSED || s == OS_TCP_FAILED) return;
        }
        pthread_mutex_lock(&a->recv_lock);
        accepted_compact(a);
        bool post = accepted_unread(a) < OS_NET_FLOW_LIMIT;
        a->recv_paused = !post;
        pthread_mutex_unlock(&a->recv_lock);
        if (post) accepted_recv(a);
        return;
    }
    if (op->type != OS_NET_OP_SEND) return;
    bool shut = false;
    pthread_mutex_lock(&a->send_lock);
    if (!a->closing.load()) {
        if (op->error) {
            accepted_fail(a);
        } else {
            a->sent += op->bytes;
            os_net_compact_send(a->send, &a->send_length, &a->sent);
            if (a->sent < a->send_length) {
                if (!accepted_send_post(a)) accepted_fail(a);
            } else {
                a->sending = 0;
                shut = a->shutdown_requested;
            }
        }
    }
    pthread_mutex_unlock(&a->send_lock);
    if (shut) os_net_io_shutdown_send(a->socket.load());
}

void os_tcp_accepted_drop(OsEntity* e) {
    TcpAccepted* a = accepted_of(e);
    if (a->references.fetch_sub(1, std::memory_order_acq_rel) == 1) accepted_release(a);
}

void os_tcp_listener_event(OsEntity* e, OsNetOp* op) {
    TcpListener* l = listener_of(e);
    int fd = op->accepted;
    op->accepted = -1;
    if (l->closing.load()) {
        if (fd >= 0) close(fd);
        return;
    }
    if (op->error == 0 && fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pthread_mutex_lock(&l->lock);
        if (l->queue_count < ACCEPT_QUEUE) {
            l->queue[l->queue_count++] = fd;
            fd = -1;
        }
        pthread_mutex_unlock(&l->lock);
        if (fd >= 0) close(fd);  // the queue is full
    } else if (accept_starved(op->error)) {
        l->parked_at.store(monotonic_ns(), std::memory_order_relaxed);
        l->parked.fetch_or(1u << (u32)(op - l->slots), std::memory_order_acq_rel);
        return;
    }
    accept_post(l, op);
}

void os_tcp_listener_drop(OsEntity* e) {
    TcpListener* l = listener_of(e);
    if (l->references.fetch_sub(1, std::memory_order_acq_rel) == 1) listener_release(l);
}

// ---- Public operations ----

OsTcpConn* os_tcp_connect(const char* host, u16 port, i32 tls) {
    size_t host_len = host ? strlen(host) : 0;
    if (host_len == 0 || host_len > 255 || port == 0 || !os_net_startup()) return nullptr;
    OsEntity* e = os_entity_alloc(OS_ENTITY_TCP_CLIENT);
    if (!e) return nullptr;
    TcpClient* c = client_of(e);
    OsNetStream* stream = stream_of(c);
    OsNetLookup* lookup = &c->connection.lookup;
    stream->tls = tls ? 1 : 0;
    stream->buffer_size = OS_NET_BUFFER_DEFAULT;
    memcpy(stream->host, host, host_len + 1);
    memcpy(lookup->host, host, host_len + 1);
    snprintf(lookup->service, sizeof lookup->service, "%u", (unsigned)port);
    pthread_mutex_init(&c->recv_lock, nullptr);
    pthread_mutex_init(&c->pending_lock, nullptr);
    c->pending = (u8*)os_reserve(OS_NET_BUFFER_DEFAULT);
    if (!os_net_stream_init(stream) || !c->pending) {
        os_net_stream_teardown(stream);
        if (c->pending) os_free(c->pending, OS_NET_BUFFER_DEFAULT);
        pthread_mutex_destroy(&c->recv_lock);
        pthread_mutex_destroy(&c->pending_lock);
        pthread_mutex_destroy(&stream->lock);
        os_entity_release(e);
        return nullptr;
    }
    c->state.store(OS_TCP_CONNECTING);
    stream->references.store(1);
    if (!os_net_lookup_queue(e)) stream->failed.store(1);
    return e;
}

u32 os_tcp_state(OsTcpConn* conn) {
    if (!conn) return OS_TCP_FAILED;
    if (conn->kind == OS_ENTITY_TCP_CLIENT) {
        TcpClient* c = client_of(conn);
        if (stream_of(c)->failed.load()) return OS_TCP_FAILED;
        u32 s = c->state.load(std::memory_order_acquire);
        if (s == OS_TCP_CLOSED && client_unread(c, stream_of(c)->link.load()) > 0) return OS_TCP_OPEN;
        return s;
    }
    if (conn->kind == OS_ENTITY_TCP_ACCEPTED) {
        TcpAccepted* a = accepted_of(conn);
        u32 s = a->state.load(std::memory_order_acquire);
        if (s == OS_TCP_CLOSED && accepted_unread(a) > 0) return OS_TCP_OPEN;
        return s;
    }
    return OS_TCP_FAILED;
}

u32 os_tcp_send_pending(OsTcpConn* conn) {
    if (!conn) return 0;
    if (conn->kind == OS_ENTITY_TCP_CLIENT) {
        TcpClient* c = client_of(conn);
        OsNetStream* stream = stream_of(c);
        u32 n = 0;
        if (!c->connected.load(std::memory_order_acquire)) {
            pthread_mutex_lock(&c->pending_lock);
            n = c->pending_length;
            pthread_mutex_unlock(&c->pending_lock);
        }
        pthread_mutex_lock(&stream->lock);
        OsNetLink* link = stream->link.load();
        if (link) n += link->send_length - link->sent;
        pthread_mutex_unlock(&stream->lock);
        return n;
    }
    if (conn->kind == OS_ENTITY_TCP_ACCEPTED) {
        TcpAccepted* a = accepted_of(conn);
        pthread_mutex_lock(&a->send_lock);
        u32 n = a->send_length - a->sent;
        pthread_mutex_unlock(&a->send_lock);
        return n;
    }
    return 0;
}

i32 os_tcp_send(OsTcpConn* conn, const void* bytes, u32 n) {
    if (!conn) return 0;
    if (n == 0) return 1;
    if (conn->kind == OS_ENTITY_TCP_CLIENT) {
        TcpClient* c = client_of(conn);
        OsNetStream* stream = stream_of(c);
        if (stream->failed.load() || os_tcp_send_pending(conn) >= OS_NET_FLOW_LIMIT) return 0;
        if (!c->connected.load(std::memory_order_acquire)) {
            pthread_mutex_lock(&c->pending_lock);
            if (!c->connected.load(std::memory_order_acquire)) {
                u64 end = (u64)c->pending_length + n;
                i32 ok = end <= OS_NET_BUFFER_DEFAULT &&
                         os_buffer_commit(c->pending, OS_NET_BUFFER_DEFAULT, &c->pending_committed, end);
                if (ok) {
                    memcpy(c->pending + c->pending_length, bytes, n);
                    c->pending_length = (u32)end;
                }
                pthread_mutex_unlock(&c->pending_lock);
                return ok;
            }
            pthread_mutex_unlock(&c->pending_lock);
        }
        OsNetLink* link = stream->link.load();
        return link ? client_hand_over(c, link, bytes, n) : 0;
    }
    if (conn->kind == OS_ENTITY_TCP_ACCEPTED) {
        TcpAccepted* a = accepted_of(conn);
        if (a->state.load() == OS_TCP_FAILED || os_tcp_send_pending(conn) >= OS_NET_FLOW_LIMIT) return 0;
        if (a->tls) {
            if (!a->session || !os_tls_session_send(a->session, bytes, n, accepted_emit, a)) {
                accepted_fail(a);
                return 0;
            }
            return 1;
        }
        return accepted_send(a, bytes, n);
    }
    return 0;
}

u32 os_tcp_recv(OsTcpConn* conn, void* buffer, u32 capacity, i32* closed) {
    if (closed) *closed = conn ? 0 : 1;
    if (!conn) return 0;
    if (conn->kind == OS_ENTITY_TCP_CLIENT) {
        TcpClient* c = client_of(conn);
        OsNetStream* stream = stream_of(c);
        OsNetLink* link = stream->link.load();
        if (!link || !c->connected.load(std::memory_order_acquire)) return 0;
        pthread_mutex_lock(&c->recv_lock);
        u32 available = client_unread(c, link);
        u32 n = available < capacity ? available : capacity;
        if (link->tls) {
            memcpy(buffer, link->tls->plain + link->tls->plain_read, n);
            link->tls->plain_read += n;
        } else {
            memcpy(buffer, link->recv + c->read_position, n);
            c->read_position += n;
        }
        if (closed) *closed = c->peer_closed.load() && n == available;
        bool resume = c->recv_paused && available - n < OS_NET_FLOW_LIMIT;
        if (resume) {
            c->recv_paused = 0;
            client_compact(c, link);
        }
        pthread_mutex_unlock(&c->recv_lock);
        if (resume) os_net_link_recv(stream, link);
        return n;
    }
    if (conn->kind == OS_ENTITY_TCP_ACCEPTED) {
        TcpAccepted* a = accepted_of(conn);
        if (a->tls && !a->session) {
            if (closed) *closed = 1;
            return 0;
        }
        pthread_mutex_lock(&a->recv_lock);
        u32 available = accepted_unread(a);
        u32 n = available < capacity ? available : capacity;
        if (a->tls) {
            memcpy(buffer, a->session->plain + a->session->plain_read, n);
            a->session->plain_read += n;
        } else {
            memcpy(buffer, a->recv + a->read_position, n);
            a->read_position += n;
        }
        if (closed) *closed = a->peer_closed.load() && n == available;
        bool resume = a->recv_paused && available - n < OS_NET_FLOW_LIMIT;
        if (resume) {
            a->recv_paused = 0;
            accepted_compact(a);
        }
        pthread_mutex_unlock(&a->recv_lock);
        if (resume) accepted_recv(a);
        return n;
    }
    return 0;
}

void os_tcp_shutdown(OsTcpConn* conn) {
    if (!conn) return;
    if (conn->kind == OS_ENTITY_TCP_CLIENT) {
        TcpClient* c = client_of(conn);
        if (!c->connected.load(std::memory_order_acquire)) {
            pthread_mutex_lock(&c->pending_lock);
            bool later = !c->connected.load(std::memory_order_acquire);
            if (later) c->shutdown_requested = 1;
            pthread_mutex_unlock(&c->pending_lock);
            if (later) return;
        }
        OsNetLink* link = stream_of(c)->link.load();
        if (link) client_shutdown(c, link);
        return;
    }
    if (conn->kind == OS_ENTITY_TCP_ACCEPTED) {
        TcpAccepted* a = accepted_of(conn);
        pthread_mutex_lock(&a->send_lock);
        a->shutdown_requested = 1;
        u32 sending = a->sending;
        pthread_mutex_unlock(&a->send_lock);
        if (!sending) os_net_io_shutdown_send(a->socket.load());
    }
}

void os_tcp_close(OsTcpConn* conn) {
    if (!conn) return;
    if (conn->kind == OS_ENTITY_TCP_CLIENT) {
        TcpClient* c = client_of(conn);
        OsNetStream* stream = stream_of(c);
        stream->stopped.store(1);
        os_net_stream_close(stream);
        os_net_entity_drop(conn);
    } else if (conn->kind == OS_ENTITY_TCP_ACCEPTED) {
        TcpAccepted* a = accepted_of(conn);
        a->closing.store(1);
        OsNetIo io = a->socket.exchange(0);
        if (io) os_net_io_close(io);
        os_tcp_accepted_drop(a->entity);
    }
}

u32 os_tcp_peer_address(OsTcpConn* conn, char* buffer, u32 capacity) {
    if (buffer && capacity) buffer[0] = 0;
    if (!conn || !buffer || capacity == 0) return 0;
    OsNetIo io = 0;
    if (conn->kind == OS_ENTITY_TCP_CLIENT) io = stream_of(client_of(conn))->socket.load();
    if (conn->kind == OS_ENTITY_TCP_ACCEPTED) io = (accepted_of(conn))->socket.load();
    sockaddr_storage ss = {};
    u32 len = sizeof ss;
    if (!os_net_io_peer_name(io, &ss, &len)) return 0;
    char text[65] = {};
    const void* addr = ss.ss_family == AF_INET ? (const void*)&((sockaddr_in*)&ss)->sin_addr
                                               : (const void*)&((sockaddr_in6*)&ss)->sin6_addr;
    if (!inet_ntop(ss.ss_family, addr, text, sizeof text)) return 0;
    u32 n = (u32)strlen(text);
    if (n > capacity - 1) n = capacity - 1;
    memcpy(buffer, text, n);
    buffer[n] = 0;
    return n;
}

OsTcpListener* os_tcp_listen(const char* address, u16 port, i32 tls, const void* pfx, u32 pfx_length,
                             const char* password) {
    if (!os_net_startup()) return nullptr;
    const char* text = address ? address : "127.0.0.1";
    sockaddr_storage ss = {};
    socklen_t ss_len = 0;
    int family = 0;
    sockaddr_in* v4 = (sockaddr_in*)&ss;
    sockaddr_in6* v6 = (sockaddr_in6*)&ss;
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        family = AF_INET;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ss_len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ss_len = sizeof(sockaddr_in6);
    } else {
        QV_LOG_ERROR("os", "os_tcp_listen: '%' is not an IPv4 or IPv6 address", text);
        return nullptr;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return nullptr;
    // On Linux SO_REUSEADDR only lets a restarted server bind past TIME_WAIT; a second socket
    // still cannot bind an address and port that one listens on (that would need SO_REUSEPORT,
    // which stays off), so the listener keeps its port to itself.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, (sockaddr*)&ss, ss_len) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return nullptr;
    }
    sockaddr_storage bound = {};
    socklen_t bound_len = sizeof bound;
    getsockname(fd, (sockaddr*)&bound, &bound_len);
    u16 bound_port = ntohs(family == AF_INET ? ((sockaddr_in*)&bound)->sin_port : ((sockaddr_in6*)&bound)->sin6_port);

    OsTlsCredential* credential = nullptr;
    if (tls) {
        credential = os_tls_credential_from_pfx(pfx, pfx_length, password);
        if (!credential) {
            close(fd);
            return nullptr;
        }
    }
    OsNetIo io = os_net_io_open(fd);
    OsEntity* e = io ? os_entity_alloc(OS_ENTITY_TCP_LISTENER) : nullptr;
    if (!e) {
        if (io) {
            os_net_io_close(io);
        } else {
            close(fd);
        }
        os_tls_credential_release(credential);
        return nullptr;
    }
    TcpListener* l = listener_of(e);
    l->entity = e;
    l->tls = tls ? 1 : 0;
    l->family = (u32)family;
    l->credential = credential;
    l->port.store(bound_port);
    l->socket.store(io);
    pthread_mutex_init(&l->lock, nullptr);
    l->references.store(1);
    l->state = 1;
    u32 posted = 0;
    for (OsNetOp& slot : l->slots) posted += (u32)accept_post(l, &slot);
    if (!posted) {
        os_tcp_listen_close(l->entity);
        return nullptr;
    }
    return l->entity;
}

OsTcpListener* os_tcp_listen_plain(const char* address, u16 port) {
    return os_tcp_listen(address, port, 0, nullptr, 0, nullptr);
}

OsTcpListener* os_tcp_listen_tls(const char* address, u16 port, const void* pfx, u32 pfx_length, const char* password) {
    return os_tcp_listen(address, port, 1, pfx, pfx_length, password);
}

u16 os_tcp_listen_port(OsTcpListener* listener) {
    return listener ? (u16)(listener_of(listener))->port.load() : 0;
}

OsTcpConn* os_tcp_accept(OsTcpListener* listener) {
    if (!listener || listener->kind != OS_ENTITY_TCP_LISTENER) return nullptr;
    TcpListener* l = listener_of(listener);
    listener_resume(l);
    pthread_mutex_lock(&l->lock);
    int fd = l->queue_count ? l->queue[--l->queue_count] : -1;
    pthread_mutex_unlock(&l->lock);
    if (fd < 0) return nullptr;

    OsEntity* e = os_entity_alloc(OS_ENTITY_TCP_ACCEPTED);
    TcpAccepted* a = e ? accepted_of(e) : nullptr;
    OsNetIo io = a ? os_net_io_open(fd) : 0;
    if (a) {
        a->recv = (u8*)os_reserve(OS_NET_BUFFER_DEFAULT);
        a->send = (u8*)os_reserve(OS_NET_BUFFER_DEFAULT);
    }
    if (!a || !io || !a->recv || !a->send) {
        if (io) {
            os_net_io_close(io);
        } else {
            close(fd);
        }
        if (a) {
            if (a->recv) os_free(a->recv, OS_NET_BUFFER_DEFAULT);
            if (a->send) os_free(a->send, OS_NET_BUFFER_DEFAULT);
            os_entity_release(e);
        }
        return nullptr;
    }
    a->entity = e;
    a->socket.store(io);
    a->tls = l->tls;
    a->recv_reserved = a->send_reserved = OS_NET_BUFFER_DEFAULT;
    pthread_mutex_init(&a->recv_lock, nullptr);
    pthread_mutex_init(&a->send_lock, nullptr);
    a->references.store(1);
    if (a->tls) {
        pthread_mutex_lock(&l->lock);
        OsTlsCredential* credential = l->credential;
        os_tls_credential_acquire(credential);
        pthread_mutex_unlock(&l->lock);
        a->state.store(OS_TCP_CONNECTING);
        a->session = os_tls_session_create(nullptr, credential, OS_NET_BUFFER_DEFAULT);
        os_tls_credential_release(credential);
        if (!a->session) {
            a->state.store(OS_TCP_FAILED);
            return a->entity;
        }
    } else {
        a->state.store(OS_TCP_OPEN);
    }
    accepted_recv(a);
    return a->entity;
}

i32 os_tcp_listen_set_pfx(OsTcpListener* listener, const void* pfx, u32 pfx_length, const char* password) {
    if (!listener || listener->kind != OS_ENTITY_TCP_LISTENER) return 0;
    TcpListener* l = listener_of(listener);
    if (!l->tls) return 0;
    OsTlsCredential* fresh = os_tls_credential_from_pfx(pfx, pfx_length, password);
    if (!fresh) return 0;
    pthread_mutex_lock(&l->lock);
    OsTlsCredential* old = l->credential;
    l->credential = fresh;
    pthread_mutex_unlock(&l->lock);
    os_tls_credential_release(old);
    return 1;
}

void os_tcp_listen_close(OsTcpListener* listener) {
    if (!listener || listener->kind != OS_ENTITY_TCP_LISTENER) return;
    TcpListener* l = listener_of(listener);
    l->closing.store(1);
    OsNetIo io = l->socket.exchange(0);
    if (io) os_net_io_close(io);
    os_tcp_listener_drop(l->entity);
}

i32 os_tcp_listen_is_exclusive(OsTcpListener* listener) {
    if (!listener || listener->kind != OS_ENTITY_TCP_LISTENER) return 0;
    TcpListener* l = listener_of(listener);
    OsNetIo io = l->socket.load();
    if (!io || l->port.load() == 0) return 0;
    // Sharing a listening port on Linux takes SO_REUSEPORT on every socket involved.
    i32 shared = 1;
    return os_net_io_getsockopt_int(io, SOL_SOCKET, SO_REUSEPORT, &shared) && shared == 0;
}
