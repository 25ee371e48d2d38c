// net_rpc.h: RPCs, one-shot typed values between the server and a client on the reliable path. The
// game declares each type with NET_RPC and lists it in the NetcodeRegistry; both peers build the
// same NetRpcRegistry from it (types in type_hash order, so an index means the same on both). A
// sender encodes an RPC once into a record and appends it to a byte queue; RPC messages (first
// byte 3, at most the capacity given, 1200 bytes from the link) carry as many queued records as
// fit. A receiver turns every RPC of a message into an ECS entity with the RPC's value and a
// NetRpcReceived component naming the connection; they live until the receiver's next tick. The
// server limits what each connection may send, per tick and per type, and refuses calls the
// type's check rejects.
// Callers: the server (creation, prepass, message dispatch, the link's send), game code
// (netcode_server_rpc_send*), the client (its queue, receive and retiring); tests.
// Threads: messages are read on the main lane (entity creation and the delivered list take no
// lock); one queue takes appends from one lane at a time. Encoding uses the calling lane's
// temporary arena.
// Errors: broken declarations, encoding an unregistered type, a payload above 65535 bits and a
// record too large for an empty message assert ("assert triggered: netcode: ..."). A malformed
// message from a peer logs ERROR "netcode: a malformed RPC message from connection %" and reads 0
// (the server then closes the connection with reason 1); limits and refusals drop the call and
// count it; a peer's bytes never reach an assertion.
// Never: resolves an entity reference a client sends to a ghost that connection was not sent.
#pragma once

#include "engine/netcode/net_ghost.h"

struct EcsWorld;
struct NetcodeServer;

#define NET_MESSAGE_RPC 3u
#define NET_RPC_MAX_TYPES 32767u
#define NET_RPC_MAX_BITS 65535u
#define NET_RPC_MESSAGE_BYTES 1200u
#define NET_RPC_MAX_PER_TICK 256u
#define NET_RPC_TICKS_PER_SECOND 60u
#define NET_RPC_WAITING_BYTES (256u << 10)  // queued bytes a connection that is not ready yet may hold

// Limiter statistics per connection.
enum NetRpcStat {
    NET_RPC_STAT_EVENTS = 0,   // events counted by net_server_count_event
    NET_RPC_STAT_REFUSED = 1,  // calls whose type's check refused them
    NET_RPC_STAT_RATE = 2,     // calls dropped by their type's rate
    NET_RPC_STAT_TICK = 3,     // calls dropped by the per-tick limit
    NET_RPC_STATS = 4,
};

// The ECS component beside a received RPC's value: the connection it came from (0 on a client).
struct NetRpcReceived {
    u32 connection;
};
static_assert(sizeof(NetRpcReceived) == 4 && alignof(NetRpcReceived) == 4, "NetRpcReceived is one u32");

// Entity references in RPC values: pack and unpack get this as their user pointer. ghost_of turns
// an entity into (ghost id, spawn tick), leaving both untouched when it is no ghost; entity_of
// turns them back, 0 for none.
typedef void NetRpcGhostOfFn(void* user, u64 entity, u32* id, u32* spawn_tick);
typedef u64 NetRpcEntityOfFn(void* user, u32 id, u32 spawn_tick);
struct NetRpcContext {
    void* user;
    NetRpcGhostOfFn* ghost_of;
    NetRpcEntityOfFn* entity_of;
};

struct NetRpcQueue {
    u8* data;
    u32 used;
    u32 capacity;
};

struct NetRpcRegistry {
    const NetComponentDesc** types;  // by type_hash, ascending
    u64* components;
    u32 count;
    u32 max_words;  // the largest word count and value size of the types
    u32 max_size;
    u64 received;  // NetRpcReceived
    u64* delivered;
    u32 delivered_count;
    u32 delivered_capacity;
};

struct NetRpcLimiter {
    u64* buckets;       // connections x types, in 1/ticks_per_second calls; null when no type has a rate
    u32* last_refill;   // connections x types
    u32* this_tick;     // per connection
    u64* stats;         // per connection, NET_RPC_STATS each
    u32 connections;
    u32 type_count;
    u32 max_per_tick;
    u32 ticks_per_second;
    u32 current_tick;
};

// ---- Registry ----

void net_rpc_registry_init(NetRpcRegistry* out, const NetComponentDesc* const* types, u32 count, EcsWorld* world,
                           Allocator* alloc);
void net_rpc_registry_free(NetRpcRegistry* registry, Allocator* alloc);
// The type's index, or all ones when it is not registered.
u32 net_rpc_find(const NetRpcRegistry* registry, const NetComponentDesc* type);

// ---- Sending ----

// One record into out (room for 5 x words + 20 bytes); returns its bytes.
u32 net_rpc_encode(const NetRpcRegistry* registry, const NetComponentDesc* type, const void* value,
                   const NetRpcContext* context, u8* out);
void net_rpc_push(NetRpcQueue* queue, const NetRpcRegistry* registry, const NetComponentDesc* type, const void* value,
                  const NetRpcContext* context, Allocator* alloc);
void net_bytes_append(NetRpcQueue* queue, const void* bytes, u32 length, Allocator* alloc);
void net_rpc_queue_free(NetRpcQueue* queue, Allocator* alloc);
// One message of the queued records that fit in capacity bytes; *taken gets the queue bytes they
// occupy. 0 for an empty queue. The queue is left as it is.
u32 net_rpc_message_build(const NetRpcQueue* queue, u8* buffer, u32 capacity, u32* taken);
// Drops the first bytes of the queue (the rest moves to the front).
void net_rpc_queue_consume(NetRpcQueue* queue, u32 bytes);
// Builds one message and removes its records from the queue; returns its length (0: empty queue).
u32 net_rpc_write_message(NetRpcQueue* queue, u8* buffer, u32 capacity);

// ---- Receiving ----

// One message: an entity per accepted RPC; 1, or 0 for a malformed message (entities of its earlier
// entries stay). limiter null: nothing is limited or counted.
u32 net_rpc_receive(NetRpcRegistry* registry, EcsWorld* world, const u8* message, u32 length, u32 connection,
                    const NetRpcContext* context, Allocator* alloc, NetRpcLimiter* limiter);
// 1 to accept a call of type index t from connection c, 0 to drop it (counted).
u32 net_rpc_limit(NetRpcLimiter* limiter, u32 type_count, u32 connection, u32 t, const NetComponentDesc* type);
// Destroys the first count delivered entities that are still alive.
void net_rpc_entities_destroy(NetRpcRegistry* registry, EcsWorld* world, u32 count);

void net_rpc_limiter_init(NetRpcLimiter* limiter, const NetRpcRegistry* registry, u32 connections, Allocator* alloc);
void net_rpc_limiter_free(NetRpcLimiter* limiter, Allocator* alloc);
// A new connection in row c starts with empty cells and zero statistics.
void net_rpc_limiter_reset(NetRpcLimiter* limiter, u32 connection);
// A new tick: every connection's count of this tick starts again.
void net_rpc_limiter_tick(NetRpcLimiter* limiter, u32 tick);

// ---- The server's RPCs ----

// The server's registry, limiter and per-connection queues. A connection that is not ready keeps at
// most NET_RPC_WAITING_BYTES queued; later records for it are dropped (one WARN line per connection).
struct NetRpcServer {
    NetRpcRegistry registry;
    NetRpcLimiter limiter;
    NetRpcQueue* queues;  // max_connections
    u8* waiting_full;     // max_connections: 1 once a record for the waiting connection was dropped
};

void net_rpc_server_create(NetcodeServer* server, const NetcodeRegistry* registry);
void net_rpc_server_destroy(NetcodeServer* server);
void net_rpc_server_conn_open(NetcodeServer* server, u32 row);
void net_rpc_server_conn_close(NetcodeServer* server, u32 row);
// The prepass of a tick: the previous tick's RPC entities go, the per-tick counts start again.
void net_rpc_server_tick(NetcodeServer* server, u32 tick);
// An RPC message from a ready connection: 0, or NET_CLOSE_MALFORMED.
u32 net_server_rpc_receive(NetcodeServer* server, u32 row, const u8* bytes, u32 length);
// The link's send: the next RPC message of the row's queue (0 when none); consume it once sent.
u32 net_server_rpc_message(NetcodeServer* server, u32 row, u8* buffer, u32 capacity, u32* taken);
void net_server_rpc_consume(NetcodeServer* server, u32 row, u32 taken);
// The row's next RPC message, taken from its queue (net_rpc_write_message), while the connection is
// in use and ready; else 0 and the queue is kept. The link's send uses the pair above instead, so a
// message its session refuses stays queued.
u32 net_server_rpc_write(NetcodeServer* server, u32 row, u8* buffer, u32 capacity);
// Encodes once and queues the record for the connection (all ones: every connection in use); a
// connection that is not ready past NET_RPC_WAITING_BYTES does not get it.
void netcode_server_rpc_send(NetcodeServer* server, u32 connection, const NetComponentDesc* type, const void* value);
// Encodes once and queues it for every ready connection that holds the entity's live ghost.
void netcode_server_rpc_send_ghost(NetcodeServer* server, u64 entity, const NetComponentDesc* type,
                                   const void* value);
// The limiter statistics of a row (NET_RPC_STATS u64), or null.
const u64* netcode_server_rpc_stats(const NetcodeServer* server, u32 row);
