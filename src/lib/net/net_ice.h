// net_ice.h: NetIce, the ICE transport. It puts an ICE agent (NetIceCore) to work for an endpoint:
// it owns one UDP NetSocket, up to eight TURN streams over TCP or TLS, a table of peers and a queue
// of outgoing signalling lines, and hands out a second NetSocket (the ICE socket) on which an
// endpoint sends to and receives from a peer by a pseudo address that names the peer; NetIce maps
// it to the route the agent selected (direct UDP, TURN over UDP, TCP or TLS). The application
// carries the signalling lines between the two sides by a channel of its own.
// Callers: the netcode (one per endpoint that uses ICE), tests and benches.
// Threads: the owner's one thread calls everything; the platform's TCP/TLS work runs behind
// NetStreamOps on its own I/O thread and is only polled.
// Never: blocks, starts a thread, logs a password or key, or keeps a datagram past a call.
#pragma once

#include "lib/net/net_ice_core.h"
#include "lib/net/net_socket.h"
#include "lib/net/net_stream_ops.h"

constexpr u32 NET_ICE_STREAM_BUFFER = 65544;
constexpr u32 NET_ICE_SEND_BATCH = 64;
constexpr u32 NET_ICE_SEND_SIZE = 1600;
constexpr u32 NET_ICE_STREAM_QUEUE = 256;
constexpr u32 NET_ICE_STREAM_DATAGRAM = 2048;
constexpr u32 NET_ICE_PENDING = 8;
constexpr u32 NET_ICE_PENDING_SIZE = 2048;
// Socket receives in one ICE socket receive: a flood of STUN that is all consumed cannot keep the
// caller in the loop.
constexpr u32 NET_ICE_RECV_PASSES = 64;

struct NetIceDesc {
    NetSocket socket;  // must not coalesce received datagrams
    NetIceCoreDesc agent;
    const char* const* server_hosts;  // parallel to agent.servers: TLS server names (null = none)
    const NetStreamOps* stream_ops;   // null: TURN over TCP and TLS is not available
};

struct NetIceStream {
    void* stream;      // null = none
    u32 open;          // reached NET_STREAM_OPEN since it was opened
    u64 next_attempt;  // µs
    u32 retry_ms;      // starts at 1000
    u8* buffer;        // NET_ICE_STREAM_BUFFER bytes, kept across reconnects
    u32 held;
};

struct NetIcePeerSlot {
    u32 handle;
    NetIceRoute route;
    u32 in_use;
    u16 generation;
    u8* pending;  // NET_ICE_PENDING x NET_ICE_PENDING_SIZE, kept with the slot
    u16 pending_lengths[NET_ICE_PENDING];
    u32 pending_count;
    u32 active;
    u32 end_sent;
    u32 counted_kind;  // NetIcePath kind this peer is counted under; 0 = none
};

struct NetIceSignal {
    u32 peer;
    u32 length;  // 0 to 255
    char text[256];
};

struct NetIce {
    Allocator* allocator;
    NetSocket socket;
    NetIceCore* agent;
    NetStreamOps stream_ops;
    u32 has_stream_ops;
    char** server_hosts;  // 8 own copies
    NetIceStream streams[NET_ICE_MAX_SERVERS];
    NetIcePeerSlot* peers;
    u32 peer_count;
    u32 changes_seen;
    u64 now;
    NetDatagram* send_batch;  // NET_ICE_SEND_BATCH records with NET_ICE_SEND_SIZE buffers
    u8* send_buffers;
    NetDatagram* stream_queue;  // NET_ICE_STREAM_QUEUE records with NET_ICE_STREAM_DATAGRAM buffers
    u8* stream_buffers;
    u32 stream_queue_count;
    u32 stream_queue_read;
    u64 dropped;
    u32 on_path[6];
    u64 ended_on_path[6];
    u64 failed_before_path;
    u64 failed_after_path;
    NetIceSignal* signals;
    u32 signal_head;
    u32 signal_count;
    u32 signal_capacity;
};

// 1, or 0 after an ERROR line when the socket coalesces received datagrams (nothing allocated).
i32 net_ice_init(NetIce* ice, const NetIceDesc* desc, Allocator* allocator, u64 now_us);
void net_ice_destroy(NetIce* ice);
void net_ice_update(NetIce* ice, u64 now_us);
// The server's index (0 to 7), or -1 when the agent refuses it.
i32 net_ice_add_server(NetIce* ice, const NetIceServerDesc* server, const char* host);
void net_ice_gather_begin(NetIce* ice);
void net_ice_gather_end(NetIce* ice);
NetIceCore* net_ice_core(NetIce* ice);
u64 net_ice_next_wake(const NetIce* ice);

// options: controlling, relay only. The peer's pseudo address (all zero on failure, handle -1).
OsNetAddress net_ice_peer_open(NetIce* ice, const u32 options[2], i32* handle);
OsNetAddress net_ice_peer_address(const NetIce* ice, u32 handle);
i32 net_ice_peer_handle(const NetIce* ice, const OsNetAddress* address);
void net_ice_peer_close(NetIce* ice, u32 handle);
void net_ice_peer_restart(NetIce* ice, u32 handle);

i32 net_ice_signal_next(NetIce* ice, NetIceSignal* out);
void net_ice_signal_send(NetIce* ice, u32 handle, const char* text);
// 1 when the line was taken; 0 when no slot has the handle or the line was refused.
i32 net_ice_signal_recv(NetIce* ice, u32 handle, String line);

NetSocket net_ice_socket(NetIce* ice);
u32 net_ice_socket_recv(void* context, NetDatagram* records, u32 capacity);
u32 net_ice_socket_send(void* context, NetDatagram* records, u32 count);
void net_ice_socket_on_peer(void* context, const OsNetAddress* address, u32 active);

// The platform layer's TCP/TLS connections as stream operations (context null).
void net_ice_stream_ops(NetStreamOps* out);
