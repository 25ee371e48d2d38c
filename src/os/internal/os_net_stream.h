// os_net_stream.h: the platform layer's stream-socket machinery, private to src/os.
// - Completion workers: 1 to 4 threads that wait on one epoll set and turn socket readiness into
//   completed operations (receive, send, connect, accept, timer), each delivered exactly once to
//   its owner's handler: done, failed, or aborted because the socket was closed.
// - Connection establishment shared by every client stream (TCP client, HTTP, WebSocket): name
//   lookups on a small pool of lookup threads (os_net_connect_linux.cpp), up to 8 addresses with
//   the two families interleaved, attempts 250 ms apart, the first to connect wins.
// - The one model of a stream connection, for every owner (TCP clients and accepted
//   connections, HTTP requests, WebSockets): an `OsNetStream` whose current link
//   (`OsNetLink`) holds a receive and a send buffer (address-space reservations committed on
//   demand) and, with TLS, the session; the connect, receive and send steps every owner's
//   handler runs before its own part.
// Callers: os_tcp_linux.cpp, os_tls_linux.cpp and the HTTP and WebSocket clients.
// Threads: handlers run on the workers, one per completed operation; a receive and a send
// completion of one connection may run at the same time on two workers.
// Never: closes a descriptor without first taking it out of the epoll set; frees an I/O slot
// record (slots are recycled under a new generation, so a late event for an old socket is
// recognised and dropped).
#pragma once

#include <pthread.h>

#include <atomic>

#include "lib/base.h"
#include "os/os_entity.h"
#include "os/os_net.h"

struct addrinfo;
struct itimerspec;
struct OsTlsSession;

// ---- Completion workers and I/O slots ----

// Names a registered socket (or timer descriptor): generation << 32 | (slot index + 1); 0 = none.
typedef u64 OsNetIo;

enum OsNetOpType {
    OS_NET_OP_RECV = 1,
    OS_NET_OP_SEND,
    OS_NET_OP_CONNECT,
    OS_NET_OP_ACCEPT,
    OS_NET_OP_TIMER,
};

// The error of an operation cut short because its socket was closed.
#define OS_NET_ABORTED 125  // ECANCELED

// One posted operation. The owner keeps it alive (it lives inside the owner's records) until
// its completion has been delivered.
struct OsNetOp {
    OsNetOp* next;
    OsEntity* key;  // whose handler runs
    u32 type;       // OsNetOpType
    i32 error;      // 0, an errno value, or OS_NET_ABORTED
    u8* buffer;     // receive: room; send: bytes
    u32 length;
    u32 bytes;     // transferred
    i32 accepted;  // accept: the new descriptor, -1 when none
};

// An operation of a stream connection, with the connection instance it belongs to.
struct OsNetLink;
struct OsNetIoSlot {
    OsNetOp op;
    OsNetLink* link;
};

// Registers a non-blocking descriptor with the workers; 0 when that fails (fd stays open).
OsNetIo os_net_io_open(int fd);
// Queues an operation on a registered descriptor: 1 posted (its completion will come), 0 when
// the handle is stale (nothing will come). Receive, accept and timer wait for readability; send
// and connect (after a connect() that said EINPROGRESS) for writability.
i32 os_net_io_post(OsNetIo io, OsNetOp* op);
// Delivers a completion through the workers without waiting on a socket (a connect that
// succeeded at once).
void os_net_io_complete(OsNetOp* op, i32 error, u32 bytes);
// Takes the descriptor out of the epoll set, closes it, and completes every waiting operation
// with OS_NET_ABORTED. Stale handles and 0 are ignored.
void os_net_io_close(OsNetIo io);
// Arms a timer descriptor (timerfd_settime, relative); 0 for a stale handle.
i32 os_net_io_timer_set(OsNetIo io, const itimerspec* due);
// shutdown(SHUT_WR) on the descriptor; 0 for a stale handle.
i32 os_net_io_shutdown_send(OsNetIo io);
// Bytes the system holds for the descriptor that nobody has received yet; 0 for a stale handle.
u32 os_net_io_unread(OsNetIo io);
// 1 while an operation posted on the socket has not completed yet; completed ones may still wait
// for their dispatch.
u32 os_net_io_waiting(OsNetIo io);
// getpeername / getsockname / setsockopt on the descriptor, under its slot lock so that the
// descriptor cannot be closed and reused meanwhile. 0 on failure.
i32 os_net_io_peer_name(OsNetIo io, void* sockaddr, u32* length);
i32 os_net_io_setsockopt(OsNetIo io, i32 level, i32 name, const void* value, u32 length);
i32 os_net_io_getsockopt_int(OsNetIo io, i32 level, i32 name, i32* value);

// Starts a detached thread with a name; 1 when it runs.
i32 os_net_thread_start(void (*fn)(void*), void* arg, const char* name);

// Runs the handler of a completed operation by its key's kind (on a worker).
void os_net_dispatch(OsNetOp* op);

// ---- Buffers ----

// Commits a reservation up to `needed` bytes in 1 MiB steps: 1 when committed >= needed.
i32 os_buffer_commit(u8* buffer, u64 reserved, u64* committed, u64 needed);

// ---- Connection establishment ----

struct OsNetStream {
    std::atomic<u64> socket;  // OsNetIo of the connected link, 0 until an attempt wins
    std::atomic<i32> references;
    std::atomic<u32> stopped;
    std::atomic<u32> failed;
    u32 tls;
    u32 reserved;
    u64 buffer_size;  // receive and TLS plaintext reservation; 0 means 256 MiB
    u32 pinned;       // TLS client: the leaf certificate's SHA-256 must be `pin` (self-signed servers)
    u8 pin[32];
    char host[256];
    pthread_mutex_t lock;  // send side and link pointer
    std::atomic<OsNetLink*> link;
};

struct OsNetLookup {
    std::atomic<u32> in_progress;
    char host[256];
    char service[8];
    OsEntity* owner;
    OsNetLookup* next;    // in the lookup queue
    u32 connect_timeout;  // seconds, 0 = default (30 s lookup, no retransmission limit)
};

// The start of the entity payload of every stream owner (kinds 5, 8, 9 and 10); the code
// serving them finds it by the kind.
struct OsNetConnection {
    OsNetStream stream;
    OsNetLookup lookup;
};

struct OsNetAttempt {
    OsNetIoSlot slot;
    OsNetIo socket;
};

struct OsNetLink {
    std::atomic<i32> references;
    u8* recv;
    u64 recv_committed;
    u64 recv_reserved;
    std::atomic<u32> received;
    u32 read_position;
    OsNetIoSlot recv_slot;
    pthread_mutex_t lock;  // attempt fields
    OsEntity* owner;
    u8 addresses[8][128];
    u32 address_lengths[8];
    u32 address_count;
    u32 next_address;
    i32 in_flight;
    i32 winner;
    u32 finished;
    u32 timer_armed;
    OsNetIo timer;  // timerfd spacing the attempts; 0 when none
    OsNetIoSlot timer_slot;
    u32 retransmit_limit;  // seconds, 0 = none
    i32 last_error;
    OsNetAttempt attempts[8];
    u8* send;
    u64 send_committed;
    u64 send_reserved;
    u32 send_length;
    u32 sent;
    OsNetIoSlot send_slot;
    u32 sending;
    u32 shutdown_after_send;  // half-close once the send buffer is empty (stream lock)
    OsTlsSession* tls;
};

#define OS_NET_BUFFER_DEFAULT QV_MB(256)
#define OS_NET_IO_CHUNK QV_KB(64)
#define OS_NET_FLOW_LIMIT QV_MB(1)

OsNetConnection* os_net_connection(OsEntity* entity);
// By kind: the HTTP request records `code` unless it has an error; every kind sets failed.
void os_net_owner_fail(OsEntity* entity, u32 code);
void os_net_entity_acquire(OsEntity* entity);
// Drops a stream reference; at zero runs the kind's final release.
void os_net_entity_drop(OsEntity* entity);

OsNetLink* os_net_link_create(u64 reserve);
void os_net_link_acquire(OsNetLink* link);
void os_net_link_release(OsNetLink* link);
void os_net_link_close_attempts(OsNetLink* link);

i32 os_net_stream_init(OsNetStream* stream);
void os_net_stream_close(OsNetStream* stream);
OsNetLink* os_net_stream_relink(OsNetStream* stream);
// The common first step of each kind's final release.
void os_net_stream_teardown(OsNetStream* stream);

// Fills the link's address list from lookup answers: at most 8 IPv4 and IPv6 addresses, the
// first answer's family first and the families alternating.
void os_net_addresses_interleave(OsNetLink* link, const addrinfo* answers);
// 1 when the lookup was queued (it holds an entity reference until it ends).
i32 os_net_lookup_queue(OsEntity* entity);
// How long a lookup may take when the connection has no connect timeout (seconds).
#define OS_NET_LOOKUP_TIMEOUT_DEFAULT 30
// Tests only: when set, lookups take their answers from it (0 and a list that freeaddrinfo
// frees, or a getaddrinfo error) instead of from the system's resolver.
extern i32 (*os_net_lookup_hook)(const char* host, const char* service, addrinfo** result);
// Called by the kind's handler for a completed attempt; 1 when this attempt won.
i32 os_net_attempt_done(OsEntity* entity, OsNetLink* link, OsNetIoSlot* slot, i32 error);
// The timer handler of a link (run by the dispatcher for OS_NET_OP_TIMER).
void os_net_attempt_timer(OsNetLink* link);

// Posts one 64 KiB receive at the end of the received data: 1 posted, 0 failed (failed set).
i32 os_net_link_recv(OsNetStream* stream, OsNetLink* link);
// The same with a receive of size bytes (downloads take larger pieces).
i32 os_net_link_recv_size(OsNetStream* stream, OsNetLink* link, u32 size);
// Appends bytes to the send buffer and posts a send when none is under way.
i32 os_net_link_send(OsNetStream* stream, OsNetLink* link, const void* bytes, u32 n);
// For the send completion: posts the next piece of the send buffer (stream lock held).
i32 os_net_link_send_post(OsNetStream* stream, OsNetLink* link);

// ---- The steps of a stream connection, the same for every owner ----
//
// Each owner's completion handler takes the operation's link, does nothing when it is no
// longer the stream's current link, and otherwise runs the step for the operation's type,
// then its own part.

enum OsNetConnected {
    OS_NET_CONNECT_LOST = 0,   // not the winning attempt (or the stream stopped): nothing to do
    OS_NET_CONNECT_PLAIN = 1,  // connected: the owner's first bytes may go out
    OS_NET_CONNECT_TLS = 2,    // connected and the TLS handshake started (failed set when it could not)
};
// A completed connect attempt: OsNetConnected.
u32 os_net_stream_on_connect(OsEntity* owner, OsNetLink* link, OsNetIoSlot* slot, i32 error);

enum OsNetReceived {
    OS_NET_RECEIVED_STOPPED = 0,     // the stream was stopped: nothing to do
    OS_NET_RECEIVED_ERROR = 1,       // the receive failed
    OS_NET_RECEIVED_END = 2,         // the peer ended: end of stream, or TLS close_notify
    OS_NET_RECEIVED_CUT = 3,         // a TLS stream ended without close_notify
    OS_NET_RECEIVED_TLS_FAILED = 4,  // the TLS session failed: the owner records why, then sets failed
    OS_NET_RECEIVED_DATA = 5,        // new bytes: link->recv (plain) or the session's plaintext
};
// A completed receive: counts the bytes into the link and, over TLS, feeds them to the session
// (handshake and decryption). OsNetReceived; *handshake_finished (may be null) becomes 1 when
// these bytes finished the TLS handshake. Plaintext that came with close_notify is readable
// when the result is END.
u32 os_net_stream_on_receive(OsNetStream* stream, OsNetLink* link, OsNetOp* op, u32* handshake_finished);

enum OsNetSent {
    OS_NET_SENT_STOPPED = 0,  // the stream was stopped
    OS_NET_SENT_FAILED = 1,   // the send failed (nothing set: the owner decides)
    OS_NET_SENT_MORE = 2,     // the next piece is posted
    OS_NET_SENT_ALL = 3,      // the send buffer is empty
};
// A completed send: takes the bytes out of the send buffer, posts the rest, and half-closes
// when that was asked for and nothing is left. OsNetSent.
u32 os_net_stream_on_send(OsNetStream* stream, OsNetLink* link, OsNetOp* op);
// Queues bytes on the link: encrypted first on a TLS stream. 0 sets the stream's failed flag.
i32 os_net_stream_send(OsNetStream* stream, OsNetLink* link, const void* bytes, u32 n);
// Bytes the owner queued that have not been sent (stream lock taken).
u32 os_net_stream_send_pending(OsNetStream* stream);
// Half-closes once everything queued is sent (at once when nothing is).
void os_net_stream_shutdown_after_send(OsNetStream* stream, OsNetLink* link);

// Receive buffers: drop the bytes before the read position when they are at least as many as
// the unread rest. Send buffers: the same by the sent offset.
void os_net_compact_recv(u8* buffer, std::atomic<u32>* length, u32* read_position);
// Drops the bytes before the read position whatever their number: the unread rest moves to the
// buffer's start.
void os_net_drop_read(u8* buffer, std::atomic<u32>* length, u32* read_position);
void os_net_compact_send(u8* buffer, u32* length, u32* sent);

// ---- Handlers by kind (os_tcp_linux.cpp) ----

// Completion handlers of stream owners run for operations of the stream's current link only;
// the dispatcher then releases the operation's link and entity references.
// Connections (clients and accepted ones): the completion handler and the final release.
void os_tcp_on_io(OsEntity* conn, OsNetLink* link, OsNetOp* op);
void os_tcp_release(OsEntity* conn);
void os_tcp_listener_event(OsEntity* listener, OsNetOp* op);
void os_tcp_listener_drop(OsEntity* listener);

// ---- Handlers of the HTTP client (os_http_linux.cpp) and the WebSocket client (os_ws_linux.cpp) ----

struct OsHttpRequest;
struct OsWebSocket;
// The completion handlers and the final releases (run when the last reference goes).
void os_http_on_io(OsEntity* request, OsNetLink* link, OsNetOp* op);
void os_http_on_net_fail(OsEntity* request, u32 code);
void os_http_free(OsHttpRequest* request);
void os_ws_on_io(OsEntity* ws, OsNetLink* link, OsNetOp* op);
void os_ws_free(OsWebSocket* ws);
