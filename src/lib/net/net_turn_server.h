// net_turn_server.h: a small TURN server (UDP relaying, long-term credentials) living on a loopback
// network: it answers on one bound port, relays through one further port per allocation, and also
// accepts TURN over in-memory byte streams through a NetStreamOps table it implements, so the whole
// ICE stack runs against STUN, TURN over UDP and TURN over a stream inside one process.
// Callers: the transport tests, the benches and in-process set-ups of the netcode.
// Threads: the thread that drives the loopback network calls every function.
// Never: reads a clock (now is given), answers an unauthenticated request other than Binding, or
// relays to or from a peer without a live permission.
#pragma once

#include "lib/net/net_loopback.h"
#include "lib/net/net_stream_ops.h"
#include "lib/string_builder.h"

constexpr u32 NET_TURN_STREAMS = 8;
constexpr u32 NET_TURN_STREAM_BUFFER = 128 * 1024;
constexpr u32 NET_TURN_MESSAGE_MAX = 2176;
constexpr u32 NET_TURN_PERMISSIONS = 16;
constexpr u32 NET_TURN_CHANNELS = 16;

enum {
    NET_TURN_PEERS_ANY = 0,
    NET_TURN_PEERS_PUBLIC = 1,  // refuses special-purpose addresses
    NET_TURN_PEERS_NONE = 2,
};

struct NetTurnServerDesc {
    OsNetAddress address;        // where the server answers; also the only address a stream opens to
    OsNetAddress relay_address;  // relayed addresses are made on it, one port each
    u16 relay_port;              // first relay port (0 = 49152)
    String realm;
    String username;
    String password;
    u32 max_allocations;  // 0 = 16
    u32 peer_policy;      // NET_TURN_PEERS_*
};

struct NetTurnStream {
    u32 in_use;
    u32 state;  // NET_STREAM_*
    OsNetAddress client;
    u8* to_server;
    u32 to_server_length;
    u8* to_client;
    u32 to_client_length;
};

struct NetTurnPermission {
    OsNetAddress peer;  // port 0
    u64 expiry;
};

struct NetTurnChannel {
    OsNetAddress peer;
    u16 number;
    u64 expiry;
};

struct NetTurnAllocation {
    u32 in_use;
    u32 stream;  // 0 = the client came over UDP, else that stream number
    OsNetAddress client;
    u8 transaction_id[12];  // of the Allocate that made it (retransmissions are answered again)
    NetLoopbackPort port;
    NetSocket socket;
    OsNetAddress relayed;
    u64 expiry;
    NetTurnPermission permissions[NET_TURN_PERMISSIONS];
    NetTurnChannel channels[NET_TURN_CHANNELS];
};

struct NetTurnServer {
    NetLoopback* loopback;
    Allocator* allocator;
    NetTurnServerDesc desc;  // realm, username and password point at own copies
    NetLoopbackPort port;
    NetSocket socket;
    u8 key[16];
    u8 nonce[16];
    u8 data_tid[12];
    NetTurnStream streams[NET_TURN_STREAMS];
    NetTurnAllocation* allocations;
    u16 next_relay_port;
    u64 now;
    u8* out;          // NET_TURN_MESSAGE_MAX bytes
    NetDatagram* rx;  // 64 records with 2048 bytes each
    u64 relayed;
    u64 channel_data_sent;
    u64 errors_sent;
};

void net_turn_server_init(NetTurnServer* server, NetLoopback* loopback, const NetTurnServerDesc* desc,
                          Allocator* allocator);
void net_turn_server_deinit(NetTurnServer* server);
// All work: client datagrams, stream frames, expiry and relaying from peers.
void net_turn_server_update(NetTurnServer* server, u64 now_us);
void net_turn_server_stream_ops(NetStreamOps* out, NetTurnServer* server);
// Closes stream number 1 to 8 from the server's side; other numbers are ignored.
void net_turn_server_drop_stream(NetTurnServer* server, u32 stream_number);
u32 net_turn_server_allocation_count(const NetTurnServer* server);
// Requests that still carry the old nonce get 438.
void net_turn_server_rotate_nonce(NetTurnServer* server);

// The client side of an in-memory stream (the table's slots).
void* net_turn_stream_open(void* server, const OsNetAddress* address, const char* host, u32 tls);
u32 net_turn_stream_state(void* server, void* stream);
u32 net_turn_stream_recv(void* server, void* stream, void* buffer, u32 capacity);
u32 net_turn_stream_send(void* server, void* stream, const void* bytes, u32 length);
void net_turn_stream_close(void* server, void* stream);
