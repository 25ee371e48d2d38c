// os_tcp.h: TCP connections, optionally with TLS, and TCP listeners.
// Callers: the launcher's sign-in exchange (plain client), the real-time transports (clients and
// local servers), the netcode runtime and the store client's loopback sign-in (listeners).
// Threads: any thread may call these; nothing here blocks. The I/O runs on the layer's
// completion workers: the caller starts a connection, polls os_tcp_state, queues bytes with
// os_tcp_send, takes bytes with os_tcp_recv and closes.
// Flow control: receiving pauses while 1 MiB or more is unread; os_tcp_send refuses while 1 MiB
// or more is unsent (retry later). A TLS client always verifies the server's certificate chain
// and host name, or in pinned mode (a server with a self-signed certificate) that the leaf
// certificate's SHA-256 equals the pin it was given.
#pragma once

#include "lib/base.h"

enum OsTcpState {
    OS_TCP_CONNECTING = 0,  // lookup, attempts, TLS handshake
    OS_TCP_OPEN = 1,
    OS_TCP_CLOSED = 2,  // the peer finished and every received byte has been read
    OS_TCP_FAILED = 3,
};

// Both are entities of the platform layer's pool (client kind 10, accepted kind 8, listener 7).
struct OsEntity;
typedef OsEntity OsTcpConn;
typedef OsEntity OsTcpListener;

// host: a name or numeric address, 1 to 255 bytes; an IPv6 literal may come in brackets as
// addresses write it ("[::1]"). None on refusal.
OsTcpConn* os_tcp_connect(const char* host, u16 port, i32 tls);
// TLS in pinned mode: the handshake passes only when the server's leaf certificate has SHA-256
// `pin` (chain and host name are not checked; the pin is the server's identity).
OsTcpConn* os_tcp_connect_pinned(const char* host, u16 port, const u8 pin[32]);
u32 os_tcp_state(OsTcpConn* conn);
// 1 queued (also for n = 0), 0 refused: failed, backpressure or the 256 MiB limit.
i32 os_tcp_send(OsTcpConn* conn, const void* bytes, u32 n);
// Bytes copied; *closed (may be null) becomes 1 when the peer finished and nothing is left.
u32 os_tcp_recv(OsTcpConn* conn, void* buffer, u32 capacity, i32* closed);
u32 os_tcp_send_pending(OsTcpConn* conn);
// TLS keying material exporter (no context) of an open TLS connection, either side: 1 and
// `length` bytes that only the two ends of this handshake can compute, 0 otherwise.
i32 os_tcp_export_keying_material(OsTcpConn* conn, const char* label, u8* out, u32 length);
// Half-close once the queued bytes are sent (a TLS client sends close_notify first).
void os_tcp_shutdown(OsTcpConn* conn);
// Ends the caller's use; the handle must not be used afterwards.
void os_tcp_close(OsTcpConn* conn);
// Numeric peer address text cut to capacity - 1 bytes; returns its length.
u32 os_tcp_peer_address(OsTcpConn* conn, char* buffer, u32 capacity);

// address: numeric IPv4 or IPv6 text (none = "127.0.0.1"); port 0 picks a free port. With TLS,
// the certificate and key come from PKCS#12 bytes with their password.
OsTcpListener* os_tcp_listen(const char* address, u16 port, i32 tls, const void* pfx, u32 pfx_length,
                             const char* password);
OsTcpListener* os_tcp_listen_plain(const char* address, u16 port);
OsTcpListener* os_tcp_listen_tls(const char* address, u16 port, const void* pfx, u32 pfx_length, const char* password);
u16 os_tcp_listen_port(OsTcpListener* listener);
// The newest queued connection, or none when nothing is queued. A listener that ran out of
// descriptors or memory stops accepting; the first call 100 ms later starts it again.
OsTcpConn* os_tcp_accept(OsTcpListener* listener);
// Replaces a TLS listener's certificate for later accepts: 1 replaced, 0 refused.
i32 os_tcp_listen_set_pfx(OsTcpListener* listener, const void* pfx, u32 pfx_length, const char* password);
void os_tcp_listen_close(OsTcpListener* listener);
// 1 when bound and no other socket may bind the same address and port.
i32 os_tcp_listen_is_exclusive(OsTcpListener* listener);
