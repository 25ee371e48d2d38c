// os_net.h: network addresses, host-name lookups for datagram use, and UDP sockets: the batched
// datagram sockets (`OsNetSocket`) with their pollers, and a few plain UDP sockets (`os_udp_*`).
// Callers: the real-time transports and the netcode (datagram sockets, addresses, lookups).
// Threads: addresses and lookups from any thread. A datagram socket or a poller is used by one
// thread at a time (its owner's network thread); only `os_net_link_ok` and `os_net_poller_wake`
// may be called from others. Never blocks except `os_net_poller_wait` with a timeout and the
// two blocking lookups; never allocates per datagram.
#pragma once

#include "lib/base.h"

struct Allocator;

// ---- Addresses ----

enum {
    OS_NET_FAMILY_NONE = 0,
    OS_NET_FAMILY_IPV4 = 4,
    OS_NET_FAMILY_IPV6 = 6,
};

// One IP address and port. All-zero means no address.
struct OsNetAddress {
    u16 family;      // OS_NET_FAMILY_*
    u16 port;        // host byte order
    u32 scope_id;    // IPv6 zone (interface index); 0 for IPv4
    u8 address[16];  // network byte order; IPv4 uses the first 4 bytes
};
static_assert(sizeof(OsNetAddress) == 24, "OsNetAddress layout");

// Same address: family, port, scope and the 4 (IPv4) or 16 (IPv6) address bytes agree. Bytes past
// an IPv4 address are not compared, so an address that left them dirty still matches.
static inline i32 os_net_address_eq(const OsNetAddress* a, const OsNetAddress* b) {
    if (a->family != b->family || a->port != b->port || a->scope_id != b->scope_id) return 0;
    u32 n = a->family == OS_NET_FAMILY_IPV4 ? 4u : 16u;
    for (u32 i = 0; i < n; i++) {
        if (a->address[i] != b->address[i]) return 0;
    }
    return 1;
}

// Starts the layer's networking once (completion workers); 1 when started now or before.
i32 os_net_startup(void);

// Numeric IPv4 or IPv6 text, optionally in brackets and with a "%zone"; what follows "]" is
// ignored (the port argument is used). 1 parsed, 0 not numeric (out is zeroed first).
i32 os_net_address_parse(const char* text, u16 port, OsNetAddress* out);
// `sockaddr` is a struct sockaddr of the system; IPv4-mapped IPv6 addresses become family 4.
void os_net_address_from_sockaddr(const void* sockaddr, OsNetAddress* out);
// Writes a system socket address into out (128 bytes, zeroed first): on a dual-stack socket an
// IPv6 address (IPv4 as ::ffff:a.b.c.d), length 28; otherwise only IPv4 converts, length 16.
// 0 when the address does not fit the socket.
u32 os_net_address_to_sockaddr(const OsNetAddress* address, i32 dual_stack, void* out);
// The machine's own addresses on interfaces that are up, without loopback and link-local ones;
// ports and scopes 0. Returns the number written.
u32 os_net_local_addresses(OsNetAddress* out, u32 capacity);

// ---- Host-name lookups (polled) ----

struct OsNetResolve;

// A numeric host answers at once; a name is looked up on a short-lived thread. None for no
// host, an empty one or one longer than 255 bytes.
OsNetResolve* os_net_resolve_start(const char* host, u16 port);
// 0 pending, 1 done (the first IPv4 and the first IPv6 answer, at most 2), 2 failed.
u32 os_net_resolve_poll(OsNetResolve* job, OsNetAddress* out, u32 capacity, u32* count);
void os_net_resolve_release(OsNetResolve* job);
// Blocking forms on the calling thread.
i32 os_net_resolve_one(const char* host, u16 port, OsNetAddress* out);
u32 os_net_resolve_pair(const char* host, u16 port, OsNetAddress out[2]);

// ---- Datagram sockets ----

enum {
    OS_NET_SOCK_RSS = 1,       // pin receive processing to `cpu`; shares the port with other such sockets
    OS_NET_SOCK_CONNECT = 2,   // connect to the remote address
    OS_NET_SOCK_GRO = 4,       // receive coalescing: runs of datagrams in 64 KiB slots
    OS_NET_SOCK_PER_PEER = 8,  // connected to `remote` while sharing the local port: gets that peer's datagrams
};

// Bits of os_net_flags.
enum {
    OS_NET_FLAG_SEND_OFFLOAD = 1,
    OS_NET_FLAG_RECV_COALESCE = 2,
    OS_NET_FLAG_ALWAYS = 4,
    OS_NET_FLAG_RSS = 8,
};

struct OsNetPoller;

struct OsNetSocketDesc {
    OsNetAddress local;   // family 4 makes an IPv4 socket, anything else a dual-stack IPv6 one
    OsNetAddress remote;  // peer of a connected socket
    u32 flags;            // OS_NET_SOCK_*
    u32 buffer_size;      // socket buffer size in bytes; 0 means 4 MiB
    u32 max_datagram;     // largest datagram received without coalescing; 0 means 1500
    OsNetPoller* poller;  // poller to open the socket with, or none
    u16 cpu;              // processor for OS_NET_SOCK_RSS
};

// One datagram of a batch. With a segment size s (not 0), data holds a run of datagrams of s
// bytes each, the last one possibly shorter.
struct OsNetDatagram {
    OsNetAddress peer;
    u8* data;
    u32 length;
    u32 capacity;  // receive: room at data
    u32 segment_size;
};

struct OsNetStats {
    u64 tx_too_big;      // datagram larger than the path allows
    u64 tx_unreachable;  // no route, address gone, network down, refused
    u64 tx_other;
    u64 rx_truncated;  // larger than its receive slot or the caller's capacity: dropped
    u64 rx_dropped;    // always 0 here
    u64 rx_foreign;    // always 0 here
};

struct OsNetSocket;

OsNetSocket* os_net_open(const OsNetSocketDesc* desc, Allocator* allocator);
void os_net_close(OsNetSocket* socket);
// Returns the number of datagrams handled (sent, or dropped with an error counted); stops early
// when the socket's send buffer is full, and the caller sends the rest later.
u32 os_net_send(OsNetSocket* socket, const OsNetDatagram* datagrams, u32 count);
// Fills up to count datagrams from what has arrived; never waits.
u32 os_net_recv(OsNetSocket* socket, OsNetDatagram* datagrams, u32 count);
OsNetStats os_net_stats(OsNetSocket* socket);
u32 os_net_flags(OsNetSocket* socket);
OsNetAddress os_net_local_address(OsNetSocket* socket);
i32 os_net_link_ok(OsNetSocket* socket);
// Steers the datagrams of a group of 2 or more RSS sockets bound to one port, in that order, by
// the connection id's first byte (byte 6 of a QUIC long header, else byte 1) modulo count; a
// datagram too short for its byte goes to any of them. 1 on success, 0 when it cannot.
i32 os_net_group_sockets(OsNetSocket** sockets, u32 count);

// ---- Pollers: one thread waits on many datagram sockets ----

OsNetPoller* os_net_poller_create(Allocator* allocator);
// Every socket opened with the poller must be closed first.
void os_net_poller_destroy(OsNetPoller* poller);
i32 os_net_poller_add(OsNetPoller* poller, OsNetSocket* socket);
void os_net_poller_remove(OsNetPoller* poller, OsNetSocket* socket);
// Writes up to capacity sockets that have datagrams waiting, round robin; sleeps up to timeout
// microseconds when none has (0: never sleeps).
u32 os_net_poller_wait(OsNetPoller* poller, u64 timeout_us, OsNetSocket** out, u32 capacity);
// Any thread: makes a sleeping os_net_poller_wait return.
void os_net_poller_wake(OsNetPoller* poller);

// ---- Plain UDP sockets: 8 process-wide slots, IPv4, non-blocking ----

struct OsUdpSocket;

OsUdpSocket* os_udp_open(const char* ipv4, u16 port, i32 broadcast);
u16 os_udp_port(OsUdpSocket* slot);
// One datagram or 0; one larger than size is dropped whole, never handed out cut. The sender's
// dotted text is cut to sender_capacity - 1 bytes.
u32 os_udp_recv(OsUdpSocket* slot, void* buffer, u32 size, char* sender, u32 sender_capacity);
// None means "255.255.255.255". 1 when every byte was sent.
i32 os_udp_send(OsUdpSocket* slot, const char* ipv4, u16 port, const void* data, u32 length);
void os_udp_close(OsUdpSocket* slot);
