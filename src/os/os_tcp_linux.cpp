// TCP connections (clients and accepted ones, on the stream link) and listeners.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "os/internal/os_net_stream.h"
#include "os/internal/os_tls.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_tcp.h"

namespace {

// A connection: a client (kind 10), which starts with a lookup and connect attempts, or one a
// listener accepted (kind 8), which starts connected. Either way the I/O runs on the stream's
// link; an accepted TLS connection is the server side of its session.
struct TcpConn {
    OsNetConnection connection;  // first: the stream machinery finds it by the kind
    std::atomic<u32> state;      // 0, 1 or 2; failure is the stream's failed flag
    std::atomic<u32> connected;  // bytes may go on the link (accepted: from the start)
    std::atomic<u32> peer_closed;
    u32 server;         // accepted
    u32 read_position;  // plain connections; TLS keeps its own in the session
    pthread_mutex_t recv_lock;
    u32 recv_paused;
    pthread_mutex_t pending_lock;
    u8* pending;  // clients: bytes sent before the connection is up; freed once connected
    u64 pending_committed;
    u32 pending_length;
    u32 shutdown_requested;  // clients: asked for before the connection was up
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
TcpConn* conn_of(OsEntity* e) {
    return os_entity_payload<TcpConn>(e);
}
OsNetStream* stream_of(TcpConn* c) {
    return &c->connection.stream;
}
bool is_conn(OsEntity* e) {
    return e && (e->kind == OS_ENTITY_TCP_CLIENT || e->kind == OS_ENTITY_TCP_ACCEPTED);
}

// ---- Connections ----

u32 conn_unread(TcpConn* c, OsNetLink* link) {
    if (!link) return 0;
    if (link->tls) return link->tls->plain_length.load(std::memory_order_acquire) - link->tls->plain_read;
    return link->received.load(std::memory_order_acquire) - c->read_position;
}

// Receive lock held.
void conn_compact(TcpConn* c, OsNetLink* link) {
    if (link->tls) {
        os_net_compact_recv(link->tls->plain, &link->tls->plain_length, &link->tls->plain_read);
    } else {
        os_net_compact_recv(link->recv, &link->received, &c->read_position);
    }
}

i32 conn_hand_over(TcpConn* c, OsNetLink* link, const void* bytes, u32 n) {
    return os_net_stream_send(stream_of(c), link, bytes, n);
}

void conn_shutdown(TcpConn* c, OsNetLink* link) {
    OsNetStream* stream = stream_of(c);
    // A client ends its TLS session with close_notify; an accepted connection half-closes the
    // TCP stream only, as it always has.
    if (!c->server && stream->tls && link->tls && link->tls->handshake_done) os_tls_close_notify(stream, link);
    os_net_stream_shutdown_after_send(stream, link);
}

void conn_connected(TcpConn* c, OsNetLink* link) {
    pthread_mutex_lock(&c->pending_lock);
    i32 ok = 1;
    if (c->pending_length) ok = conn_hand_over(c, link, c->pending, c->pending_length);
    if (c->pending) os_free(c->pending, OS_NET_BUFFER_DEFAULT);
    c->pending = nullptr;
    c->pending_length = 0;
    c->connected.store(1, std::memory_order_release);
    pthread_mutex_unlock(&c->pending_lock);
    if (!ok) return;
    c->state.store(OS_TCP_OPEN, std::memory_order_release);
    if (c->shutdown_requested) conn_shutdown(c, link);
}

// A peer that hangs up before a client connection is open is a failure, not a close.
void conn_peer_closed(TcpConn* c) {
    if (!c->connected.load(std::memory_order_acquire)) {
        stream_of(c)->failed.store(1);
        return;
    }
    c->peer_closed.store(1, std::memory_order_release);
    c->state.store(OS_TCP_CLOSED, std::memory_order_release);
}

// Posts the next receive unless 1 MiB or more is unread (os_tcp_recv posts it then).
void conn_receive_more(TcpConn* c, OsNetLink* link) {
    pthread_mutex_lock(&c->recv_lock);
    conn_compact(c, link);
    bool post = conn_unread(c, link) < OS_NET_FLOW_LIMIT;
    c->recv_paused = !post;
    pthread_mutex_unlock(&c->recv_lock);
    if (post) os_net_link_recv(stream_of(c), link);
}

void conn_receive_done(TcpConn* c, OsNetLink* link, OsNetOp* op) {
    OsNetStream* stream = stream_of(c);
    u32 finished = 0;
    u32 got = os_net_stream_on_receive(stream, link, op, &finished);
    if (got == OS_NET_RECEIVED_STOPPED) return;
    if (got == OS_NET_RECEIVED_ERROR || got == OS_NET_RECEIVED_TLS_FAILED) {
        stream->failed.store(1);
        return;
    }
    // Also when the same bytes finished the handshake and carried close_notify.
    if (finished && c->server) c->state.store(OS_TCP_OPEN, std::memory_order_release);
    if (link->tls && link->tls->ever_done && !c->connected.load(std::memory_order_acquire)) conn_connected(c, link);
    if (got == OS_NET_RECEIVED_END || got == OS_NET_RECEIVED_CUT) {
        conn_peer_closed(c);
        return;
    }
    if (!stream->failed.load()) conn_receive_more(c, link);
}

// The bytes sent before a client connection is up wait in the pending buffer: 1 kept, 0 refused,
// -1 when the connection came up meanwhile (send them on the link).
i32 conn_hold(TcpConn* c, const void* bytes, u32 n) {
    pthread_mutex_lock(&c->pending_lock);
    i32 held = -1;
    if (!c->connected.load(std::memory_order_acquire)) {
        u64 end = (u64)c->pending_length + n;
        held = end <= OS_NET_BUFFER_DEFAULT &&
               os_buffer_commit(c->pending, OS_NET_BUFFER_DEFAULT, &c->pending_committed, end);
        if (held) {
            memcpy(c->pending + c->pending_length, bytes, n);
            c->pending_length = (u32)end;
        }
    }
    pthread_mutex_unlock(&c->pending_lock);
    return held;
}

void conn_release(TcpConn* c) {
    OsNetStream* stream = stream_of(c);
    os_net_stream_teardown(stream);
    if (c->pending) os_free(c->pending, OS_NET_BUFFER_DEFAULT);
    pthread_mutex_destroy(&c->recv_lock);
    pthread_mutex_destroy(&c->pending_lock);
    pthread_mutex_destroy(&stream->lock);
    os_entity_release((OsEntity*)((u8*)c - offsetof(OsEntity, payload)));
}

// A new connection record: its locks and its stream with one link; false when that fails
// (nothing is left to free).
bool conn_init(TcpConn* c, u32 tls) {
    OsNetStream* stream = stream_of(c);
    stream->tls = tls ? 1 : 0;
    stream->buffer_size = OS_NET_BUFFER_DEFAULT;
    pthread_mutex_init(&c->recv_lock, nullptr);
    pthread_mutex_init(&c->pending_lock, nullptr);
    if (os_net_stream_init(stream)) return true;
    os_net_stream_teardown(stream);
    pthread_mutex_destroy(&c->recv_lock);
    pthread_mutex_destroy(&c->pending_lock);
    pthread_mutex_destroy(&stream->lock);
    return false;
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

void os_tcp_on_io(OsEntity* e, OsNetLink* link, OsNetOp* op) {
    TcpConn* c = conn_of(e);
    OsNetIoSlot* slot = (OsNetIoSlot*)op;
    OsNetStream* stream = stream_of(c);
    switch (op->type) {
        case OS_NET_OP_CONNECT:
            if (os_net_stream_on_connect(e, link, slot, op->error) == OS_NET_CONNECT_PLAIN) {
                conn_connected(c, link);
                os_net_link_recv(stream, link);
            }
            break;
        case OS_NET_OP_RECV:
            conn_receive_done(c, link, op);
            break;
        case OS_NET_OP_SEND:
            if (os_net_stream_on_send(stream, link, op) == OS_NET_SENT_FAILED) stream->failed.store(1);
            break;
        default:
            break;
    }
}

void os_tcp_release(OsEntity* e) {
    conn_release(conn_of(e));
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

static OsTcpConn* tcp_connect(const char* host, u16 port, i32 tls, const u8* pin) {
    size_t host_len = host ? strlen(host) : 0;
    // "[::1]" names the address ::1: the brackets are no part of what is looked up or checked
    // against a certificate.
    if (host_len > 2 && host[0] == '[' && host[host_len - 1] == ']') {
        host++;
        host_len -= 2;
    }
    if (host_len == 0 || host_len > 255 || port == 0 || !os_net_startup()) return nullptr;
    OsEntity* e = os_entity_alloc(OS_ENTITY_TCP_CLIENT);
    if (!e) return nullptr;
    TcpConn* c = conn_of(e);
    c->pending = (u8*)os_reserve(OS_NET_BUFFER_DEFAULT);
    if (!c->pending || !conn_init(c, (u32)tls)) {
        if (c->pending) os_free(c->pending, OS_NET_BUFFER_DEFAULT);
        os_entity_release(e);
        return nullptr;
    }
    OsNetStream* stream = stream_of(c);
    OsNetLookup* lookup = &c->connection.lookup;
    memcpy(stream->host, host, host_len);
    stream->host[host_len] = 0;
    if (pin) {
        memcpy(stream->pin, pin, sizeof stream->pin);
        stream->pinned = 1;
    }
    memcpy(lookup->host, host, host_len);
    lookup->host[host_len] = 0;
    snprintf(lookup->service, sizeof lookup->service, "%u", (unsigned)port);
    c->state.store(OS_TCP_CONNECTING);
    stream->references.store(1);
    if (!os_net_lookup_queue(e)) stream->failed.store(1);
    return e;
}

OsTcpConn* os_tcp_connect(const char* host, u16 port, i32 tls) {
    return tcp_connect(host, port, tls, nullptr);
}

OsTcpConn* os_tcp_connect_pinned(const char* host, u16 port, const u8 pin[32]) {
    return pin ? tcp_connect(host, port, 1, pin) : nullptr;
}

i32 os_tcp_export_keying_material(OsTcpConn* conn, const char* label, u8* out, u32 length) {
    if (!is_conn(conn) || !label || os_tcp_state(conn) != OS_TCP_OPEN) return 0;
    // Once open the link stays: it is read without the send lock, which must never be held while
    // the session's lock is taken.
    OsNetLink* link = stream_of(conn_of(conn))->link.load(std::memory_order_acquire);
    if (!link || !link->tls) return 0;
    return os_tls_session_export(link->tls, label, (u32)strlen(label), out, length);
}

u32 os_tcp_state(OsTcpConn* conn) {
    if (!is_conn(conn)) return OS_TCP_FAILED;
    TcpConn* c = conn_of(conn);
    if (stream_of(c)->failed.load()) return OS_TCP_FAILED;
    u32 s = c->state.load(std::memory_order_acquire);
    if (s == OS_TCP_CLOSED && conn_unread(c, stream_of(c)->link.load()) > 0) return OS_TCP_OPEN;
    return s;
}

u32 os_tcp_send_pending(OsTcpConn* conn) {
    if (!is_conn(conn)) return 0;
    TcpConn* c = conn_of(conn);
    u32 n = 0;
    if (!c->connected.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&c->pending_lock);
        n = c->pending_length;
        pthread_mutex_unlock(&c->pending_lock);
    }
    return n + os_net_stream_send_pending(stream_of(c));
}

i32 os_tcp_send(OsTcpConn* conn, const void* bytes, u32 n) {
    if (!is_conn(conn)) return 0;
    if (n == 0) return 1;
    TcpConn* c = conn_of(conn);
    OsNetStream* stream = stream_of(c);
    if (stream->failed.load() || os_tcp_send_pending(conn) >= OS_NET_FLOW_LIMIT) return 0;
    if (!c->connected.load(std::memory_order_acquire)) {
        i32 held = conn_hold(c, bytes, n);
        if (held >= 0) return held;
    }
    OsNetLink* link = stream->link.load();
    return link ? conn_hand_over(c, link, bytes, n) : 0;
}

u32 os_tcp_recv(OsTcpConn* conn, void* buffer, u32 capacity, i32* closed) {
    if (closed) *closed = is_conn(conn) ? 0 : 1;
    if (!is_conn(conn)) return 0;
    TcpConn* c = conn_of(conn);
    OsNetStream* stream = stream_of(c);
    OsNetLink* link = stream->link.load();
    if (!link || !c->connected.load(std::memory_order_acquire)) return 0;
    pthread_mutex_lock(&c->recv_lock);
    // The flag first: bytes that arrived before the close are then counted as unread, so "closed"
    // is never reported with some of them still waiting.
    bool peer_closed = c->peer_closed.load(std::memory_order_acquire);
    u32 available = conn_unread(c, link);
    u32 n = available < capacity ? available : capacity;
    if (link->tls) {
        memcpy(buffer, link->tls->plain + link->tls->plain_read, n);
        link->tls->plain_read += n;
    } else {
        memcpy(buffer, link->recv + c->read_position, n);
        c->read_position += n;
    }
    if (closed) *closed = peer_closed && n == available;
    bool resume = c->recv_paused && available - n < OS_NET_FLOW_LIMIT;
    if (resume) {
        c->recv_paused = 0;
        conn_compact(c, link);
    }
    pthread_mutex_unlock(&c->recv_lock);
    if (resume) os_net_link_recv(stream, link);
    return n;
}

void os_tcp_shutdown(OsTcpConn* conn) {
    if (!is_conn(conn)) return;
    TcpConn* c = conn_of(conn);
    if (!c->connected.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&c->pending_lock);
        bool later = !c->connected.load(std::memory_order_acquire);
        if (later) c->shutdown_requested = 1;
        pthread_mutex_unlock(&c->pending_lock);
        if (later) return;
    }
    OsNetLink* link = stream_of(c)->link.load();
    if (link) conn_shutdown(c, link);
}

void os_tcp_close(OsTcpConn* conn) {
    if (!is_conn(conn)) return;
    OsNetStream* stream = stream_of(conn_of(conn));
    stream->stopped.store(1);
    os_net_stream_close(stream);
    os_net_entity_drop(conn);
}

u32 os_tcp_peer_address(OsTcpConn* conn, char* buffer, u32 capacity) {
    if (buffer && capacity) buffer[0] = 0;
    if (!conn || !buffer || capacity == 0) return 0;
    OsNetIo io = is_conn(conn) ? stream_of(conn_of(conn))->socket.load() : 0;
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
    TcpConn* c = e ? conn_of(e) : nullptr;
    if (c && !conn_init(c, l->tls)) {
        os_entity_release(e);
        c = nullptr;
    }
    OsNetIo io = c ? os_net_io_open(fd) : 0;
    if (!io) {
        close(fd);
        if (c) conn_release(c);
        return nullptr;
    }
    OsNetStream* stream = stream_of(c);
    OsNetLink* link = stream->link.load();
    link->owner = e;
    stream->socket.store(io);
    stream->references.store(1);
    c->server = 1;
    c->connected.store(1);
    if (l->tls) {
        pthread_mutex_lock(&l->lock);
        OsTlsCredential* credential = l->credential;
        os_tls_credential_acquire(credential);
        pthread_mutex_unlock(&l->lock);
        c->state.store(OS_TCP_CONNECTING);
        link->tls = os_tls_session_create(nullptr, credential, OS_NET_BUFFER_DEFAULT);
        os_tls_credential_release(credential);
        if (!link->tls) {
            stream->failed.store(1);
            return e;
        }
    } else {
        c->state.store(OS_TCP_OPEN);
    }
    os_net_link_recv(stream, link);
    return e;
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
