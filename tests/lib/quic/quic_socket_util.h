// Real UDP sockets for the QUIC tests (and the HTTP/3 transfer benchmark) that leave the in-memory
// link: the interop rows against independent peers and the network-namespace rows. Wall-clock
// microseconds, a socket bound to one address, single-datagram send and receive (receive does not
// wait), and one turn of a server or a client connection on its socket.
#pragma once

#include <chrono>

#include "lib/quic/quic_conn.h"
#include "lib/quic/quic_server.h"
#include "os/os_net.h"

inline u64 quic_socket_now() {
    return (u64)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline OsNetSocket* quic_socket_open(Allocator* a, const char* ipv4, u16 port = 0) {
    OsNetSocketDesc desc = {};
    if (!os_net_address_parse(ipv4, port, &desc.local)) return nullptr;
    return os_net_open(&desc, a);
}

inline u32 quic_socket_recv(OsNetSocket* s, u8* buf, u32 cap, OsNetAddress* from) {
    OsNetDatagram d = {};
    d.data = buf;
    d.capacity = cap;
    if (!os_net_recv(s, &d, 1)) return 0;
    *from = d.peer;
    return d.length;
}

inline void quic_socket_send(OsNetSocket* s, const OsNetAddress* to, const u8* buf, u32 n) {
    OsNetDatagram d = {};
    d.peer = *to;
    d.data = (u8*)buf;
    d.length = n;
    os_net_send(s, &d, 1);
}

// One turn of a server on its socket is split in two so the caller's work on its connections
// (reading, writing streams) falls between them: every waiting datagram in, the server's own
// replies out and its timers; then whatever its connections have to send.
inline void quic_socket_server_input(QuicServer* server, OsNetSocket* s, u64 now) {
    u8 buf[2048];
    OsNetAddress from;
    u32 n;
    while ((n = quic_socket_recv(s, buf, sizeof buf, &from)) != 0) quic_server_recv(server, now, 0, &from, buf, n);
    for (u32 i = 0; i < server->queue_count; i++) {
        const QuicServerDatagram* d = quic_server_rx_at(server, i);
        quic_socket_send(s, &d->addr, d->data, d->length);
    }
    quic_server_rx_pop(server, server->queue_count);
    if (quic_server_next_timeout(server) <= now) quic_server_update(server, now);
}

inline void quic_socket_server_output(QuicServer* server, OsNetSocket* s, u64 now) {
    u8 buf[2048];
    OsNetAddress to;
    u32 path, n;
    while ((n = quic_server_send(server, now, buf, sizeof buf, &to, &path)) != 0) quic_socket_send(s, &to, buf, n);
}

// Both halves at once, for a caller whose work waits for the next turn.
inline void quic_socket_serve(QuicServer* server, OsNetSocket* s, u64 now) {
    quic_socket_server_input(server, s, now);
    quic_socket_server_output(server, s, now);
}

// The same two halves for one client connection.
inline void quic_socket_conn_input(QuicConn* c, OsNetSocket* s, u64 now) {
    u8 buf[2048];
    OsNetAddress from;
    u32 n;
    while ((n = quic_socket_recv(s, buf, sizeof buf, &from)) != 0) quic_conn_recv_packet(c, now, 0, &from, buf, n);
    if (quic_conn_next_timeout(c) <= now) quic_conn_on_timeout(c, now);
}

inline void quic_socket_conn_output(QuicConn* c, OsNetSocket* s, u64 now) {
    u8 buf[2048];
    OsNetAddress dest;
    u32 path, n;
    while ((n = quic_conn_build_datagram(c, now, buf, sizeof buf, &dest, &path)) != 0)
        quic_socket_send(s, &dest, buf, n);
}
