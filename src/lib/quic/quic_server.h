// quic_server.h: QuicServer, QUIC version 1 connections accepted on one UDP socket: routing of
// datagrams by connection id, creation of server connections for acceptable Initials, Retry,
// Version Negotiation and stateless reset replies under per-source and global rate limits, timers,
// freeing of finished connections and the round-robin choice of the next sender.
// Callers: the real-time transports' listening host and endpoint server, one server per socket.
// The owner hands every received datagram to quic_server_recv, then drains the server's own
// replies (quic_server_rx_at / quic_server_rx_pop: their only consumer), calls quic_server_update
// at quic_server_next_timeout, and calls quic_server_send until it returns 0.
// Threads: a server and its connections are used by the one thread servicing its socket.
// Errors: nothing is reported; unusable datagrams are counted and dropped, and two WARN lines
// (dropped Initials, connections freed before their handshake finished) are rate-limited.
// Never: owns a socket, reads a clock, allocates for a reply to traffic of no connection, or
// answers with more bytes than the datagram that triggered the reply.
#pragma once

#include "lib/crypto/aes.h"
#include "lib/quic/quic_conn.h"

constexpr u32 QUIC_SERVER_QUEUE = 64;
constexpr u32 QUIC_SERVER_REPLY = 1200;
constexpr u32 QUIC_SERVER_ADMISSION = 1024;

struct QuicServerDatagram {
    OsNetAddress addr;
    u32 path_id;
    u32 length;
    u8* data;
};

struct QuicServer {
    QuicConfig config;
    Allocator* allocator;
    CryptoRng* rng;
    u32 retry_mode;  // 0: Retry under load, 1: always, other: never
    u32 retry_threshold;
    u32 slot;
    u32 max_connections;
    u64 seed;
    u8 reset_secret[32];
    AesGcm token_key;
    QuicMap cids;
    QuicConn** conns;
    u8* counted;  // per connection: counted in `handshaking`
    u32 conn_count, conn_cap;
    u32 send_cursor, send_streak;
    QuicConn* last_sender;
    QuicServerDatagram queue[QUIC_SERVER_QUEUE];
    u8* queue_buffers;
    u32 queue_head, queue_count;
    u64* admission;
    u64 reset_pacer, response_pacer;
    u32 handshaking;
    void (*on_free)(void* user, QuicConn* conn);
    void* on_free_user;
    u64 now;
    u64 retries_sent, version_negotiations_sent, resets_sent, accepted, dropped;
    u64 initials_dropped, initials_dropped_full, invalid_tokens, unparsable, other_versions, no_connection;
    u64 queue_full, refused;
    u32 early_close_logs;
    u32 initial_drop_logs;
};

void quic_server_init(QuicServer* server, const QuicConfig* config, Allocator* allocator, CryptoRng* rng, u32 slot,
                      u32 max_connections);
void quic_server_recv(QuicServer* server, u64 now, u32 path_id, const OsNetAddress* source, const u8* datagram,
                      u32 length);
// The next datagram to send (the server's own replies first); 0 when nothing is to be sent.
u32 quic_server_send(QuicServer* server, u64 now, u8* buffer, u32 size, OsNetAddress* addr, u32* path_id);
void quic_server_update(QuicServer* server, u64 now);
u64 quic_server_next_timeout(const QuicServer* server);
QuicConn* quic_server_lookup(const QuicServer* server, const u8* datagram, u32 length);
const QuicServerDatagram* quic_server_rx_at(const QuicServer* server, u32 i);
void quic_server_rx_pop(QuicServer* server, u32 n);
// 1 when a reply may go to this source now (per address and port when per_port is set).
int quic_server_rate_check(QuicServer* server, const OsNetAddress* source, int per_port, u64 now);
void quic_server_free_all(QuicServer* server);

// Pieces the tests reach.
u64 quic_server_cid_key(const QuicServer* server, const u8* id, u32 length);
void quic_server_reset_token(const QuicServer* server, const u8* id, u32 length, u8 token[16]);
