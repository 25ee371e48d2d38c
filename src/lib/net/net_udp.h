// net_udp.h: the UDP carrier on an endpoint: the server's stateless hello answers (a ring of
// challenges, cookie and address keys), connection ids in an active and a closed (reserved) map,
// the client's hello schedule, the receive dispatcher for first bytes 4 to 8, the send pump, and the
// glue that runs a NetUdpConn under a NetSession (stream bytes and messages into the session
// protocol, closes both ways, the disconnect event).
// Callers: the endpoint (init, deinit, dispatch, send pass, update) and the session protocol (stream
// writes, messages and budgets of sessions whose carrier is NET_CARRIER_UDP).
// Threads: the thread running the endpoint's update.
// Errors: every bad datagram is dropped without an answer or a log line; a client token of the
// wrong size closes the session at once with 258 "connect token of the wrong size".
// Never: keeps state for a hello, admits a connection before its first data authenticates, grants
// plain mode outside test builds, or reuses a connection id while a cookie naming it is valid.
#pragma once

#include "lib/net/net_endpoint.h"
#include "lib/net/net_udp_conn.h"

constexpr u32 NET_UDP_CHALLENGES_FIRST = 64;
constexpr u32 NET_UDP_CHALLENGES_MAX = 1024;

struct NetUdpClosedEntry {
    u32 connection_id;
    u64 until_us;
};

struct NetUdpChallengeEntry {
    OsNetAddress to;
    u8 datagram[NET_UDP_CHALLENGE_SIZE];
};

// The carrier's state on one endpoint.
struct NetUdpEndpoint {
    u8 cookie_key[32];
    u64 address_key;
    QuicMap active;  // connection id -> NetSession
    QuicMap closed;  // connection ids reserved until their cookies expire
    NetUdpClosedEntry* closed_ring;
    u32 closed_head, closed_count, closed_capacity;
    NetUdpChallengeEntry* challenges;
    u32 challenge_head, challenge_count, challenge_capacity;
    u64 hellos_dropped;   // the challenge ring was full
    u64 hellos_answered;  // challenges made
    u32 send_cursor;
    NetSession* last_sender;  // server: the session of the last datagram sent, null for a challenge
    u32 plain;                // udp_plain as allowed in this build
    // Client.
    u32 cipher;
    u8 secret[32];
    u64 next_hello_us;
    u32 hellos_sent;
};

// A connection under a session: the glue the hooks reach the session through.
struct NetUdpGlue {
    NetUdpConn conn;
    NetEndpoint* endpoint;
    NetSession* session;
    u8 binding[32];  // what HELLO's proof binds to on this carrier
};

void net_udp_endpoint_start(NetEndpoint* e);
void net_udp_endpoint_free(NetEndpoint* e);
// The client's main session on the UDP carrier: hellos go out at once; `secret` is the token's.
void net_udp_client_start(NetEndpoint* e, const u8 secret[32]);

void net_udp_recv_datagram(NetEndpoint* e, const OsNetAddress* source, u8* data, u32 length);
// The next carrier datagram (challenges first, then sessions from the send cursor); 0 when none.
u32 net_udp_next_datagram(NetEndpoint* e, u8* out, OsNetAddress* destination);
// Per update: every UDP session's timers, closing and disconnect, then its session tick.
void net_udp_update(NetEndpoint* e);
u64 net_udp_endpoint_next_wake(const NetEndpoint* e);
// Releases a session's connection (reserving its id while its cookie is valid).
void net_udp_conn_free(NetEndpoint* e, NetSession* s);
static inline NetUdpConn* net_udp_conn_of(const NetSession* s) {
    return s->udp ? &s->udp->conn : nullptr;
}
