// net_loopback.h: an in-process network. Ports bound on it get NetSockets that pass datagrams through
// memory queues, optionally behind simulated NATs with endpoint-independent, address-dependent or
// address-and-port-dependent mapping and filtering, so whole client and server set-ups (ICE
// included) run inside one process.
// Callers: the netcode (a server and its clients in one process) and the transport tests.
// Threads: one thread drives every port of a network; no locks.
// Never: reorders, loses (beyond the queue limit, filtering and unreachable targets, all counted in
// `dropped`), reads a clock, or refuses a send.
#pragma once

#include "lib/net/net_socket.h"

constexpr u32 NET_LOOPBACK_PORTS = 64;
constexpr u32 NET_LOOPBACK_NATS = 8;

enum {
    NET_LOOPBACK_NAT_ENDPOINT = 0,          // endpoint-independent
    NET_LOOPBACK_NAT_ADDRESS = 1,           // address-dependent
    NET_LOOPBACK_NAT_ADDRESS_AND_PORT = 2,  // address-and-port-dependent
};

struct NetLoopbackPortSlot {
    OsNetAddress address;
    NetDatagram* entries;  // ring of queued datagrams; data points into the byte ring
    u32 head;
    u32 count;
    u32 capacity;
    u8* data;  // byte ring of payloads, each at a multiple of 16
    u32 data_capacity;
    u32 in_use;
};

struct NetLoopbackNatDesc {
    OsNetAddress public_address;  // port ignored
    u32 mapping;                  // NET_LOOPBACK_NAT_*
    u32 filtering;                // NET_LOOPBACK_NAT_*
    u16 first_port;               // 0 = 40000
    u32 isolated;                 // ports behind it reach only each other
};

struct NetLoopbackMapping {
    OsNetAddress internal;
    OsNetAddress remote;  // the destination the mapping was made for
    u16 external_port;
    OsNetAddress* permissions;  // every destination sent to through this mapping
    u32 permission_count;
    u32 permission_capacity;
};

struct NetLoopbackNat {
    NetLoopbackNatDesc desc;
    NetLoopbackMapping* mappings;
    u32 mapping_count;
    u32 mapping_capacity;
    u16 next_port;
    u64 filtered;
};

struct NetLoopback {
    Allocator* allocator;
    NetLoopbackPortSlot ports[NET_LOOPBACK_PORTS];
    u8 port_nat[NET_LOOPBACK_PORTS];  // 0 = not behind a NAT, else the NAT's number
    NetLoopbackNat nats[NET_LOOPBACK_NATS];
    u32 nat_count;
    u32 queue_limit;  // most datagrams one port holds
    u64 dropped;
};

// The context of a port's NetSocket; the caller keeps it alive while the socket is used.
struct NetLoopbackPort {
    NetLoopback* loopback;
    u32 port;
};

void net_loopback_init(NetLoopback* loopback, Allocator* allocator, u32 queue_limit);
void net_loopback_deinit(NetLoopback* loopback);
// The new NAT's number, 1 to 8; a ninth asserts.
u32 net_loopback_add_nat(NetLoopback* loopback, const NetLoopbackNatDesc* desc);
// Takes the lowest free port slot; a 65th bound port asserts. The address is not checked for reuse.
void net_loopback_bind(NetSocket* out, NetLoopback* loopback, NetLoopbackPort* port, const OsNetAddress* address);
void net_loopback_bind_nat(NetSocket* out, NetLoopback* loopback, NetLoopbackPort* port, const OsNetAddress* address,
                           u32 nat);
// Frees the port's queues (queued datagrams are lost) and its slot.
void net_loopback_unbind(NetLoopbackPort* port);
// Delivers every datagram, each segment on its own; always returns count.
u32 net_loopback_send(void* context, NetDatagram* datagrams, u32 count);
// Oldest first into the caller's records; a datagram larger than the record it would fill is lost.
u32 net_loopback_recv(void* context, NetDatagram* datagrams, u32 capacity);
