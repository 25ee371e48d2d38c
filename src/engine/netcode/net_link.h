// net_link.h: the connection link between one NetcodeServer and the transport endpoints that carry
// its sessions. Sessions become rows (one per server connection record) through the endpoints'
// events; every tick the receiving group reads all endpoints on all lanes, hands client messages to
// the server (RPC messages later, on the main lane, in lane order) and lists the connections that
// became ready; the sending group gives each connection whose turn it is a byte budget from its
// session's congestion controller, has the snapshot writer fill it, and sends snapshots (cut into
// fragments above one datagram), the connection's queued RPCs as reliable RPC messages of at most
// 1200 bytes, and queued block messages. A connection that got no snapshot for a
// whole second of servings is reported once per spell.
// Callers: the netcode runtime (create, session events, the two phase groups, destroy); tests.
// Threads: session events, destroy and the single-lane steps on the main lane; "link receive",
// "snapshots" and "send" on every lane, which claim endpoints or serving-order entries so that a
// connection is read, served and sent by one lane at a time. Nothing is locked.
// Errors: a tick_us of 0 or a net_interval above 16 asserts at creation. A client message the
// server refuses closes its session with the close reason's text; a connection whose messages of
// one tick would pass the lane receive ceiling is closed with "netcode messages past the receive
// limit".
// Never: estimates bandwidth or RTT itself (the session's controller does), allocates per message
// beyond arena pushes, writes through a failed allocation.
#pragma once

#include "engine/netcode/net_phase.h"
#include "engine/netcode/net_server.h"

struct NetEndpoint;
struct NetEvent;
struct NetMessage;
struct Arena;

#define NET_LINK_LANES 128u
#define NET_LINK_MAX_INTERVAL 16u
#define NET_LINK_MIN_BUDGET 64u
#define NET_LINK_MAX_FRAGMENTS 8u
#define NET_LINK_RECEIVE_CEILING (64ull << 20)  // bytes of one lane's held messages per tick

enum NetLinkCounter {
    NET_LINK_SNAPSHOTS = 0,
    NET_LINK_SNAPSHOT_BYTES = 1,  // fragment headers included
    NET_LINK_FIELD_MESSAGES = 2,
    NET_LINK_FIELD_BYTES = 3,
    NET_LINK_STARVED = 4,   // servings in which no snapshot fitted
    NET_LINK_REFUSED = 5,   // sends the session refused
    NET_LINK_LEFT_OUT = 6,  // snapshots whose writer left changes out for lack of room
    NET_LINK_FRAGMENTED = 7,
    NET_LINK_RPCS = 8,
    NET_LINK_BLOCKS = 9,
    NET_LINK_BLOCK_BYTES = 10,
    NET_LINK_CLOSED_MALFORMED = 11,
    NET_LINK_CLOSED_TYPES = 12,
    NET_LINK_CLOSED_LOGIN = 13,
    NET_LINK_SERVER_FULL = 14,  // totals only
    NET_LINK_STARVING = 15,     // filled when read: a second or more of starved servings
    NET_LINK_BYTES_GRANTED = 16,
    NET_LINK_COUNTERS = 17,
};

struct NetLinkStats {
    u64 counters[NET_LINK_COUNTERS];
};

// The snapshot writer: fills at most budget bytes for the connection row and returns the bytes
// written (0 for none), leaving the connection's `drained` flag. A refused send hands the row back
// through the unsent hook so the lost state goes again.
typedef u32 NetLinkSnapshotFn(void* user, NetcodeServer* server, u32 row, u8* buffer, u32 budget);
typedef void NetLinkUnsentFn(void* user, NetcodeServer* server, u32 row);

// The server's snapshot assembly as the link's writer and refused-send hook (user unused).
u32 net_link_server_snapshot(void* user, NetcodeServer* server, u32 row, u8* buffer, u32 budget);
void net_link_server_unsent(void* user, NetcodeServer* server, u32 row);

struct NetLinkDesc {
    u32 channel;       // 0..15: every netcode message travels on it
    u32 tick_us;       // snapshot interval; must not be 0
    u32 net_interval;  // a connection is served every net_interval-th tick; 0 means 1; at most 16
    u32 mtu;           // bytes in one datagram message; 0 means 1200
    Allocator* alloc;
    NetLinkSnapshotFn* write_snapshot;  // null: no snapshots are written
    NetLinkUnsentFn* snapshot_unsent;
    void* user;
};

struct NetLinkRow {
    u32 session;  // handle on its endpoint; all ones after the connection left
    u32 endpoint;
    u32 active;
    u32 closed;  // the link closed the session; its messages are ignored
    u32 snapshot_length;
    u32 drained;
    u32 starved_run;  // servings in a row without a snapshot
    u16 fragment_sequence;
    u16 pad;
    u8* snapshot;  // in the serving lane's snapshot arena until the next "snapshots"
    u8* field;     // far field messages, slot i at i x mtu, in the same arena
    u32 field_count;
    u32 field_lengths[16];
    NetLinkStats stats;
};

struct NetLinkLaneBuffer {
    Arena* arena;
    u8* data;
    u32 used;
    u32 capacity;
};

struct NetLink {
    NetcodeServer* server;
    NetEndpoint** endpoints;
    u32 endpoint_count;
    u32 channel, tick_us, net_interval, mtu;
    u32 capacity;      // the server's connection records
    u32 max_sessions;  // largest session capacity of the endpoints
    u32* session_map;  // endpoint x session slot: row + 1, 0 for none
    NetLinkRow* rows;
    u32** endpoint_rows;  // per endpoint: its rows in arrival order (removal moves the last in)
    u32* endpoint_row_counts;
    u32* order;  // serving order
    u32* order_claims;
    u32* endpoint_claims;
    u32 pass;
    u32 turn;
    u32 send_passes;  // sending groups run; the serving order is rebuilt from it
    NetLinkStats totals;
    NetLinkLaneBuffer buffers[NET_LINK_LANES];
    Arena* snapshot_arenas[NET_LINK_LANES];
    u32* joined;
    u32 joined_count;
    u32 receive_lanes;
    NetPhaseItem phases[6];
    NetPhaseTimes times;
    Allocator* alloc;
    NetLinkSnapshotFn* write_snapshot;
    NetLinkUnsentFn* snapshot_unsent;
    void* user;
};

NetLink* net_link_create(NetcodeServer* server, NetEndpoint** endpoints, u32 endpoint_count, const NetLinkDesc* desc);
void net_link_destroy(NetLink* link);

// The six phase items take (link, lane, lanes); the single-lane ones run as lane 0 of 1.
void net_link_begin(void* link, u32 lane, u32 lanes);
void net_link_receive(void* link, u32 lane, u32 lanes);
void net_link_merge(void* link, u32 lane, u32 lanes);
void net_link_send_begin(void* link, u32 lane, u32 lanes);
void net_link_snapshots(void* link, u32 lane, u32 lanes);
// "send" adds the lane's time in it to the server's lane time counter NET_TIME_SEND.
void net_link_send(void* link, u32 lane, u32 lanes);
// Every lane that runs the link calls these.
void net_link_run_receive(NetLink* link);
void net_link_run_send(NetLink* link);
u32 net_link_receive_phases(NetLink* link, const NetPhaseItem** out);
u32 net_link_send_phases(NetLink* link, const NetPhaseItem** out);
// Rebuilds the serving order: connections with views in Morton order of their position over the
// play space, then the others in row order (only when the server has positioned types).
void net_link_reorder(NetLink* link);

// ---- Session events and intake (main lane) ----

// Connected: the new connection's row, or all ones when refused ("server full"). Closed: the row
// that ended, or all ones. Moved: the row keeps its number, counters and server record; all ones.
u32 net_link_session_event(NetLink* link, u32 endpoint, const NetEvent* event);
// One message handed to the server at once: 0 when it travels on another channel, else 1.
u32 net_link_receive_one(NetLink* link, u32 endpoint, const NetMessage* message);
const u32* net_link_joined(const NetLink* link, u32* count);
// 1 with both outs set for an active row below the capacity; else 0 and the outs untouched.
u32 net_link_connection(const NetLink* link, u32 row, u32* endpoint, u32* session);
// Departed connections' counters and refusals, plus every present connection's.
NetLinkStats* net_link_totals(NetLinkStats* out, const NetLink* link);
NetLinkStats* net_link_stats(NetLinkStats* out, const NetLink* link, u32 row);
// Closes an active row's session with the text; nothing is counted.
void net_link_kick(NetLink* link, u32 row, const char* text);
u32 net_link_ticks_per_second(const NetLink* link);
// One serving's snapshot bytes: with a pacing budget above one datagram, up to 8 fragments' worth
// less their headers; else the allowance up to one datagram. Pacing is 0 when not asked.
u32 net_link_budget(u32 allowance, u32 pacing, u32 mtu);
u32 net_link_mtu(const NetLinkDesc* desc);
// Bit k of v to bit 2k.
u32 net_morton_spread16(u32 v);

// ---- Fragment reassembly (the receiving side) ----
// A snapshot longer than one datagram arrives as 2 to 8 fragments {7, set sequence u16 LE, index,
// count, piece}. One state per receiver joins the pieces of the newest set; a fragment whose piece
// is larger than one datagram's payload is refused, so a state never holds more than 8 of them.
#define NET_FRAGMENT_MAX_PAYLOAD 65530u  // a datagram's payload after the 5-byte header

struct NetFragmentState {
    u8* pieces;  // payloads of the current set in arrival order
    u32 used;
    u32 capacity;
    u8* message;  // the joined message
    u32 message_capacity;
    u32 offsets[NET_LINK_MAX_FRAGMENTS];
    u32 lengths[NET_LINK_MAX_FRAGMENTS];
    u32 received;  // bit per fragment index
    u16 sequence;
    u8 count;  // 0: no set in progress
    u8 pad;
    u32 max_payload;  // 0: NET_FRAGMENT_MAX_PAYLOAD
};

// The joined snapshot's length with *out pointing into the state (valid until the next call), or 0
// while the set is incomplete, when the fragment is refused, or when the joined message is not a
// snapshot. Refused: 5 bytes or fewer, count outside 2..8, index not below count, an older set, a
// count that differs from its set's, an index already held, a piece above the payload bound.
u32 net_fragment_reassemble(NetFragmentState* state, Allocator* alloc, const u8* fragment, u32 length, const u8** out);
void net_fragment_state_free(NetFragmentState* state, Allocator* alloc);
