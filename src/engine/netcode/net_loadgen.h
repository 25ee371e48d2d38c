// net_loadgen.h: the load generator, many headless players against one netcode server from one
// process without an ECS world. Each player is a netcode client on the wire: its own UDP socket,
// client endpoint and connect token, HELLO with the registry or codebook hash, acknowledgements of
// every snapshot, field message and block, and a command packet on the server's tick. It keeps of
// the replicated world only what the caller asks for: nothing, which ghost it owns (the own-ghost
// scan), or with a sight of n its own ghost and up to n others with their 32 newest states (the
// sight decoder, a reader of the snapshot layout of its own). An input callback fills the owned
// ghost's input and, with a sight, sees the kept ghosts nearest first.
// Callers: the bots role of the runtime (create, open and step on every lane, stats, destroy),
// benchmarks and tests.
// Threads: player i belongs to lane i mod lanes; open and step touch only the calling lane's
// players, lane record and heap, so all lanes run at once without locks. The record, descriptor
// copy, codes and ghost types are read-only after create. Stats, player info, leave and resync
// run outside the steps.
// Errors: descriptor and lane mistakes are assertions ("assert triggered: netcode loadgen: ...").
// A socket that does not open is counted; refusals and timeouts come as disconnects, are counted
// by class, logged a few times per lane and answered with a new token at once. Malformed, short,
// stale or foreign messages are passed by; a snapshot the sight decoder cannot apply counts as a
// resync and the player asks the server to start over. Every count a reader takes from a message
// is bounded by the ghost ids a server may use and by the bits left before it is used.
// Never: allocates per packet (buffers are per lane; histories, stores and reassembly grow once),
// logs a token or key, or touches another lane's players.
#pragma once

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_link.h"
#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/memory.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_socket.h"
#include "lib/net/net_token.h"

struct TlsfHeap;
struct NetLagViewRecord;
struct NetRpcContext;
struct NetLoadgen;
struct NetLoadgenPlayer;
struct NetLoadgenLane;

#define NET_LOADGEN_SIGHT_MAX 65534u
#define NET_LOADGEN_RING 32u           // states a seen ghost keeps
#define NET_LOADGEN_HISTORY 64u        // ticks of inputs and view records a player keeps
#define NET_LOADGEN_REDUNDANCY_MAX 32u
#define NET_LOADGEN_BUFFER 256u         // bytes of a lane's packet and input buffers
#define NET_LOADGEN_SOCKET_BUFFER 262144u
#define NET_LOADGEN_DECODE_SCRATCH 120u  // bytes: the ghost decoder's change mask (u32[30])
#define NET_LOADGEN_FAR_KEY 3e38f        // view key of a ghost whose distance is unknown

// One ghost as the input callback sees it; x, y, z are 0 unless has_position.
struct NetLoadgenView {
    u32 index;
    u32 type;
    u32 spawn_tick;
    u32 tick;  // tick of the ghost's newest stored state
    u32 owned;
    u32 has_position;
    f32 x, y, z;
};

struct NetLoadgenInputContext {
    u32 player;
    u64 client_id;
    u32 tick;  // the command tick the input is for
    u32 spawn_tick;
    NetLoadgenView* own;    // null without a sight or before the own ghost holds a state
    NetLoadgenView* views;  // the other seen ghosts, nearest first (null without a sight)
    u32 view_count;
    NetLoadgenPlayer* source;  // for net_loadgen_view_component; null without a sight
};

// Fills input (the own ghost type's input component, zeroed before the call).
typedef void NetLoadgenInputFn(void* user, const NetLoadgenInputContext* context, void* input);

struct NetLoadgenDesc {
    u32 players;  // required
    u64 first_client_id;
    OsNetAddress server_address;
    OsNetAddress local_address;  // family 0: the unspecified address of the server's family
    u32 socket_buffer;           // 0: 262144
    const NetEndpointDesc* net;  // required; copied
    const u8* key;               // 32 bytes; required
    u64 protocol;
    const u8* token_data;
    u32 token_data_size;
    u64 token_expiry;  // wall-clock seconds
    u64 unix_time;     // wall-clock seconds at creation
    u64 schema_hash;   // sent in HELLO when no codebook is in force
    u8 channel;
    u32 input_interval;  // 0: 1
    u32 lanes;           // required: the lane count of the scope that runs open and step
    u32 tick_us;         // 0: the runtime's tick length at its default rate
    const NetcodeRegistry* registry;
    NetLoadgenInputFn* input_callback;  // needs the registry
    void* input_user_data;
    u32 sight;              // other ghosts kept, at most 65534; needs the registry
    u32 input_redundancy;   // 0: 4; above 32: 32
    const NetCodebookAsset* codebook;  // needs the registry; null: v1 codes
    u64 codebook_size;                 // bytes of the codebook blob
    u32 use_udp_carrier;
};

// One seen ghost and the ring of its newest states (states: 32 rows of max_values words).
struct NetLoadgenSeen {
    u32 index;
    u32 type;
    u32 spawn_tick;
    u32 last_tick;  // 0: no state yet
    u32 owned;
    u32 head;
    u32 count;
    u32 ticks[NET_LOADGEN_RING];
    u32* states;
};

struct NetLoadgenPlayer {
    NetLoadgen* g;
    NetEndpoint endpoint;  // its client session is the player's session
    NetUdpSocket udp;
    NetSocket socket;      // what net_udp_socket_open made
    NetSocket counting;    // the endpoint's socket: the player's, counting datagrams
    u32 last_tick;         // newest snapshot tick recorded; 0 none
    u64 received[2];       // bit k: the snapshot of last_tick - 1 - k arrived
    u8 snapshot_epoch;     // epoch byte of the last recorded snapshot (without a sight)
    u32 socket_open;
    u32 token_size;
    u64 snapshots;
    u64 snapshot_bytes;
    u64 field_bytes;
    u64 datagrams_sent;
    u64 datagrams_refused;
    u64 datagrams_received;
    u64 input_packets;
    NetFragmentState fragments;
    u32 field_seq;  // 0 none
    u64 field_mask;
    u32 blocks;  // block messages of this connection
    u32 own_ghost;
    u32 own_type;
    u32 own_spawn_tick;
    i32 tick_offset;  // newest snapshot tick minus the step tick it arrived in
    u32 input_lead;   // 0: to be computed
    u32* history;     // 64 tick slots, then 64 rows of max_input_words
    NetLagViewRecord* views;  // per command tick: the newest snapshot as both shown ticks (lag compensation)
    u32 rejoin_in;
    u32 connected;  // 1 while the endpoint is in use
    NetLoadgenSeen* seen;
    u32 seen_count;
    u32 seen_capacity;
    u16* seen_map;  // per ghost index: position + 1, or 0
    u32 seen_map_capacity;
    u8 epoch;
    u32 resync_requested;
    u32 resyncs;
    u32 malformed;  // messages the own-ghost scan found malformed (counts, bits, overruns)
};

struct NetLoadgenLane {
    TlsfHeap* heap;
    Allocator alloc;
    CryptoRng rng;
    u8* send_buf;
    u8* input_buf;
    u32* values;
    u8* decode_scratch;
    NetLoadgenView* view;
    NetLoadgenView* view_unsorted;
    u32 *view_keys, *view_order, *sort_keys, *sort_order;
    u8* component;
    u32 reconnects;
    u64 connects;
    u64 leaves;
    u32 disconnect_logs;
    u32 timeout_logs;
    u32 open_failures;
    u32 closed_after_open[3];  // idle timeout, handshake timeout, other
    u32 closed_before_open[3];
};

struct NetLoadgen {
    NetLoadgenDesc d;
    NetEndpointDesc net_desc;
    u8 key[32];
    Allocator* alloc;
    NetLoadgenPlayer* players;
    NetLoadgenLane* lanes;
    u8 (*tokens)[NET_TOKEN_SIZE];
    u32 lane_count;
    u32 max_input_words;
    u32 lag_compensation;
    NetCodes codes;
    u64 hello_hash;
    NetGhostType* ghost_types;  // with a sight
    u32 type_count;             // registry ghost types (0 without a registry)
    u32 max_values;
    u32 max_component_size;
    u32 max_ghosts;  // ghost ids a server may use: the readers' bound
};

struct NetLoadgenStats {
    u32 players;
    u32 connected;
    u32 open_failures;
    u32 silent;
    u32 reconnects;
    u64 snapshots, snapshot_bytes, field_bytes, datagrams_sent, datagrams_refused, datagrams_received;
    u32 closed_after_open[3];
    u32 closed_before_open[3];
    u32 session_states[5];
    u32 receiving;
    u32 connecting_quic_states[5];
    u32 connecting_no_quic;
    u32 connecting_transport_open;
    u32 own_ghost;
    u32 seen;
    u32 resyncs;
    u32 waiting_rejoin;
    u64 connects;
    u64 leaves;
    u64 input_packets;
    u32 malformed;
};

struct NetLoadgenPlayerInfo {
    u64 snapshots;
    u64 snapshot_bytes;
    u64 field_bytes;
    u32 open;
};

// ---- Lifetime, lanes and the step (net_loadgen.cpp) ----

NetLoadgen* net_loadgen_create(const NetLoadgenDesc* desc, Allocator* alloc);
// Opens and connects the calling lane's players (its lane scope must have `lanes` lanes).
void net_loadgen_open(NetLoadgen* g, u64 now);
void net_loadgen_open_lane(NetLoadgen* g, u32 lane, u64 now);
// One server tick of the calling lane's players; ticks come consecutively.
void net_loadgen_step(NetLoadgen* g, u64 now, u32 tick);
void net_loadgen_step_lane(NetLoadgen* g, u32 lane, u64 now, u32 tick);
NetLoadgenStats* net_loadgen_stats(NetLoadgenStats* out, const NetLoadgen* g);
NetLoadgenPlayerInfo* net_loadgen_player_info(NetLoadgenPlayerInfo* out, const NetLoadgen* g, u32 player);
// Closes the player's session ("leaving"); it connects again on its lane's (ticks + 1)-th step.
void net_loadgen_leave(NetLoadgen* g, u32 player, u32 ticks);
// With a sight, for a connected player: forget its ghosts and ask the server to start over.
void net_loadgen_resync(NetLoadgen* g, u32 player);
void net_loadgen_destroy(NetLoadgen* g);
// The monotonic clock in whole microseconds.
u64 net_now_us(void);
// A player's client id.
u64 net_loadgen_client_id(const NetLoadgen* g, u32 player);
// Raises the process's open-file soft limit to its hard limit and returns how many players that
// leaves room for (one socket each, after the descriptors already open and a reserve).
u32 net_loadgen_raise_socket_limit(void);

// ---- Snapshot and block readers, the seen-ghost store (net_loadgen_decode.cpp) ----

// Without a sight: learns which ghost the server gave the player and whether it went; never fails.
void net_loadgen_scan_snapshot(NetLoadgen* g, NetLoadgenPlayer* p, const u8* message, u32 length);
// With a sight: applies one snapshot or block to the store; 0 when the player must resync.
u32 net_loadgen_decode_snapshot(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, const u8* message,
                                u32 length);
void net_loadgen_resync_player(NetLoadgenPlayer* p);
// Appends a zeroed entry for index, growing the store and map; null when the allocator refused.
NetLoadgenSeen* net_loadgen_seen_add(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, u32 index);
void net_loadgen_seen_remove(NetLoadgenPlayer* p, NetLoadgenSeen* entry);
NetLoadgenSeen* net_loadgen_seen_find(const NetLoadgenPlayer* p, u32 index);
// The newest stored state at tick (at_or_before 0), or the newest not newer than tick; null.
const u32* net_loadgen_state_at(const NetLoadgen* g, const NetLoadgenSeen* entry, u32 tick, u32 at_or_before);
// One component of the entry's newest state into out; 0 when absent or without a state.
u32 net_loadgen_read_component(const NetLoadgen* g, const NetLoadgenSeen* entry, u32 component, void* out);
// The epoch byte after the type and tick, or all ones (never a byte) when the message is shorter.
u32 net_loadgen_message_epoch(const u8* message, u32 length);

// ---- Command packets and the input view (net_loadgen_input.cpp) ----

// The player's command packet in the lane's send_buf; its length, 0 when it does not fit.
u32 net_loadgen_write_commands(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, u32 player, u32 tick);
void net_loadgen_build_view(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, NetLoadgenInputContext* c);
void net_loadgen_view_entry(NetLoadgenView* out, const NetLoadgen* g, NetLoadgenLane* lane, const NetLoadgenSeen* seen);
// For the input callback: the component (by declaration) of a viewed ghost's newest state; 1 when
// read, 0 when the ghost is gone, was replaced, or has no such component.
u32 net_loadgen_view_component(const NetLoadgenInputContext* c, const NetLoadgenView* v,
                               const NetComponentDesc* component, void* out);
// Entity references as a player without a world sees them: always none. Every pack and unpack the
// load generator runs gets net_loadgen_no_entities (these two) as its user pointer.
extern const NetRpcContext net_loadgen_no_entities;
u64 net_loadgen_entity_of_ghost(void* user, u32 index, u32 spawn_tick);
void net_loadgen_ghost_of_entity(void* user, u64 entity, u32* index, u32* spawn_tick);
