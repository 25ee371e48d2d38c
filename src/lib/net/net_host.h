// net_host.h: VadIzor, one listening server spread over several server endpoints, one per slot,
// all answering on one UDP port. Every connection id a slot hands out begins with its slot's
// index, so a datagram is steered to its slot by one byte. Three ways to get datagrams there:
// "kernel-steered" (one socket per slot in a port group whose kernel program reads the byte),
// "peer sockets" (one listening socket gathered and sorted by slot on one lane, plus a connected
// socket per peer polled by its slot) and "RSS sockets" (one socket per CPU sharing the port,
// each polled by one slot, datagrams for another slot forwarded to it in the next pass).
// Callers: the netcode (create, passes of begin / slot job / send or the whole-pass forms on
// every lane, endpoint access, next wake, destroy).
// Threads: begin and send run on one lane while no slot job runs; slot jobs run on every lane
// of the pass, each slot on exactly one lane. Slots share only the session counter (atomic) and
// the used-token cache (behind its lock).
// Errors: creation returns 0 when no listening socket or an RSS socket could be opened; full
// queues drop datagrams and count them (the protocols above retransmit).
// Never: allocates per datagram, waits inside a pass (but at the barriers of net_host_run), or
// lets two lanes share an allocator (each slot has its own heap).
#pragma once

#include <atomic>

#include "lib/allocator_tlsf.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_token.h"

constexpr u32 NET_HOST_SLOTS_MAX = 256;
constexpr u32 NET_HOST_GATHER = 2048;
constexpr u32 NET_HOST_QUEUE = 128;
constexpr u32 NET_HOST_READY = 256;
constexpr u32 NET_HOST_BATCH = 64;

enum {
    NET_HOST_KERNEL_STEERED = 1,
    NET_HOST_PEER_SOCKETS = 2,
    NET_HOST_RSS_SOCKETS = 3,
};

enum {
    NET_HOST_PASS_RECEIVE = 0,
    NET_HOST_PASS_FLUSH = 1,
};

struct NetHostDesc {
    NetEndpointDesc endpoint;  // every slot's endpoint is made from a copy
    OsNetSocketDesc socket;    // bind address, flags, buffer size, receive datagram size
    u32 slot_count;            // 0: the lanes of the calling thread's scope; at most 256
    u64 arena_reserve;         // per slot heap; 0: max(256 MiB, ceil(max_sessions / slots) x 256 KiB)
    u32 mode;                  // 0: the first that works; else that mode or failure
};

// Datagrams held for another slot or for the listening socket, with buffers of the maximum size.
struct NetHostQueue {
    NetDatagram* records;
    u8* buffers;
    u8* targets;
    u32 count;
    u64 drops;
};

struct NetHostPeer {
    OsNetAddress address;
    OsNetSocket* socket;
    u32 refs;
};

struct VadIzor;

struct NetHostSlot {
    VadIzor* host;
    u32 index;
    TlsfHeap* heap;
    Allocator allocator;
    OsNetPoller* poller;
    OsNetSocket** ready;
    u32 ready_count, ready_cursor, polled;
    u32 cursor;  // next gathered datagram of this slot
    NetHostQueue forward;
    NetHostPeer* peers;  // peer sockets: open addressing by address hash, power-of-two capacity
    u32 peer_count, peer_capacity;
    NetHostQueue outbound;
    OsNetSocket* rss_socket;  // RSS sockets: the one this slot sends on
    u64 read;                 // datagrams this slot read from its sockets
    u64 delivered;            // datagrams handed to this slot's endpoint (gathered, forwarded or kept)
    u64 sent, short_sends, peer_failures;
    u64 receive_ns, flush_ns;
};

struct VadIzor {
    Allocator allocator;
    u32 mode;
    u32 slot_count;
    NetEndpoint* endpoints;
    NetHostSlot* slots;
    NetUdpSocket* udps;  // kernel-steered: one socket per slot, in slot order
    NetTokenCache token_cache;
    u32 owns_token_cache;
    std::atomic<u32> session_count;
    std::atomic<u32>* claims;  // per slot: the pass that claimed it last
    u32 pass;
    u32 pass_kind;
    u64 pass_time;
    OsNetAddress local_address;
    OsNetSocketDesc bind;  // the bind address with the port actually bound
    OsNetSocket* listener;
    NetDatagram* gather;
    u8* gather_buffers;
    u8* gather_targets;
    u32* gather_order;
    u32* slot_offsets;  // slot_count + 1
    u32 gathered;
    u32 max_datagram;
    u64 gathers_full, listener_read, listener_sent, listener_short;
    OsNetSocket** rss;
    u32 rss_count;
};

// 1 with every slot's endpoint made; 0 with everything released.
i32 net_host_create(VadIzor* host, const NetHostDesc* desc, Allocator* allocator, u64 now, u64 wall_s);
void net_host_begin(VadIzor* host, u64 now, u32 kind);
// The slot job: run on every lane of the pass; claims slots until none is left.
void net_host_slots(VadIzor* host, u32 lane, u32 lanes);
// The send step: the peer-socket mode's queued datagrams; after a receive pass, ATTACHes matched
// across all slots.
void net_host_send(VadIzor* host);
// A whole pass, called on every lane of the current scope: begin on lane 0, the slot job on all
// lanes, send on lane 0, with a barrier after the begin and after the send.
void net_host_run(VadIzor* host, u64 now, u32 kind);
void net_host_update(VadIzor* host, u64 now);
void net_host_flush(VadIzor* host, u64 now);
NetEndpoint* net_host_endpoint(VadIzor* host, u32 i);
u64 net_host_next_wake(const VadIzor* host);
const char* net_host_mode_name(u32 mode);
void net_host_destroy(VadIzor* host);

// The slot a datagram belongs to among slot_count: byte 6 of a QUIC long header, else byte 1,
// modulo slot_count; 0 when empty or too short for its byte.
u32 net_host_steer(const u8* data, u32 length, u32 slot_count);
