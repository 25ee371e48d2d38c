// net_socket.h: the batch datagram interface under every endpoint (`NetSocket`, `NetDatagram`), the
// UDP socket that fills it through the platform layer (`NetUdpSocket`) and the address hash that
// keys maps by peer.
// Callers: the endpoint's update pump and send pass, the host (socket groups), the loopback network
// and the ICE transport (which fill a NetSocket of their own).
// Threads: a NetSocket is used by the one thread that runs its endpoint.
// Never: blocks, allocates per datagram, or keeps a datagram's bytes past the call.
#pragma once

#include "lib/base.h"
#include "os/os_net.h"

struct Allocator;

// One datagram, or with segment_size set a run of datagrams of that size laid end to end (the last
// one may be shorter): send offload and receive coalescing.
struct NetDatagram {
    OsNetAddress peer;  // receive: the sender; send: the destination
    u8* data;
    u32 length;
    u32 capacity;  // receive: room at data; send: equal to length
    u32 segment_size;
    u32 reserved;
};

typedef u32 NetSocketIoFn(void* context, NetDatagram* records, u32 count);
typedef void NetSocketPeerFn(void* context, const OsNetAddress* address, u32 active);

struct NetSocket {
    void* context;
    // Fills up to count records (data and capacity set by the caller); never blocks.
    NetSocketIoFn* recv;
    // Sends records in order; returns how many it took (the rest are offered again later).
    NetSocketIoFn* send;
    OsNetAddress local_address;
    u32 receive_size;          // bytes a receive record should hold: 0 = 2048, 65536 with coalescing
    u32 send_offload;          // 1: send may be given segmented records
    NetSocketPeerFn* on_peer;  // may be null: a session starts (1) or stops (0) using an address
};

constexpr u32 NET_SOCKET_BATCH = 64;
constexpr u32 NET_SOCKET_GROUP_MAX = 256;

struct NetUdpSocket {
    Allocator* allocator;
    OsNetSocketDesc desc;  // max_datagram 2048 when opened with 0
    OsNetSocket* socket;
    u32 reopens;
};

// 1 and `out` filled on success; 0 when the platform layer cannot open the socket.
i32 net_udp_socket_open(NetUdpSocket* udp, const OsNetSocketDesc* desc, Allocator* allocator, NetSocket* out);
void net_udp_socket_close(NetUdpSocket* udp);
// count sockets on one port steered as one group; 0 (and nothing left open) when count is outside
// 1..256 or any open or the grouping fails.
i32 net_udp_socket_open_group(NetUdpSocket* udps, u32 count, const OsNetSocketDesc* desc, Allocator* allocator,
                              NetSocket* out);
u32 net_udp_socket_recv(void* context, NetDatagram* records, u32 count);
u32 net_udp_socket_send(void* context, NetDatagram* records, u32 count);

// FNV-1a 64 over the 24 bytes of an address (addresses are zero past their used bytes).
u64 net_address_hash(const OsNetAddress* address);
