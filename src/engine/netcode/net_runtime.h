// net_runtime.h: the netcode runtime, where a game enters the networked-game layer. netcode_init
// builds one NetcodeRuntime for a role (server, client, host with its own player in the same
// process, local host with no socket at all) from a NetcodeDesc; the game then calls
// netcode_update on every lane of every frame and netcode_shutdown at the end. The runtime owns
// everything its role needs: the server with its certificate store, transport host, the in-process
// loopback network a host's own player joins over, the link and the per-connection arrays; or the
// client with its endpoint and link; and two phase lists that run the frame's netcode work across
// the lanes (list A before the server's fixed ticks, list B after). The server simulates its fixed
// ticks in the middle of the frame, each tick with the game's tick function and four netcode ECS
// systems (owned ghosts of departed players, connection views, the joined and left tags).
// Joining and leaving players appear to the game as entities of the server world with NetConnection,
// tagged NetConnectionJoined or NetConnectionLeft for one tick flush.
// Beside the host's UDP sockets a server can serve players behind NATs through an ICE agent (STUN
// and TURN servers by URL; the game carries the signalling lines), players of a platform's own
// transport through path slots the game attaches, and only players whose ID token its issuer's
// keys verify for this title and one of the certificate fingerprints it serves now.
// Callers: games and the engine's frame (init, update, shutdown); tests; the runtime's own phase
// items. The server, link and client keep their own headers; this one adds the glue and the
// runtime's calls (RPCs by target, statistics, per-connection queries).
// Threads: netcode_init and netcode_shutdown on the main thread outside the frame's lane work;
// netcode_update on every lane of the frame's scope (work that is not split runs on the main lane
// while the others wait at the next lane_sync); the queries on the main lane between frames or in
// the middle step. The runtime takes no locks of its own.
// Errors: a refused netcode_init logs one ERROR ("netcode_init: ...") and returns null with nothing
// left allocated. A server that cannot open keeps NETCODE_FAILED with its error text; a client whose
// join or session fails likewise. Programming errors assert ("assert triggered: netcode: ...").
// Never: retries a failed server opening, logs a ticket, token, key or ICE credential, or runs a
// server item of list B in a frame that simulated no tick.
#pragma once

#include "engine/netcode/net_client.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_ticket.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/net/net_cert.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_host.h"
#include "lib/net/net_ice.h"
#include "lib/net/net_loopback.h"
#include "lib/net/net_token.h"
#include "os/os_tcp.h"

struct NetcodePath;
struct StringBuilder;
struct TlsfHeap;

enum NetcodeRole {
    NETCODE_SERVER = 1,
    NETCODE_CLIENT = 2,
    NETCODE_HOST = 3,
    NETCODE_BOTS = 4,
};
#define NETCODE_ROLE_SERVES 1u  // bit of the roles that run a server
#define NETCODE_ROLE_PLAYS 2u   // bit of the roles that run a client

enum NetcodeState {
    NETCODE_IDLE = 0,
    NETCODE_CONNECTING = 1,
    NETCODE_RUNNING = 2,
    NETCODE_FAILED = 3,
};

#define NETCODE_PHASES_MAX 64u
#define NETCODE_ERROR_CHARS 64u
#define NETCODE_TICK_RATE_MAX 1000u
#define NETCODE_MAX_CONNECTIONS 65520u  // the transport's session ids
#define NETCODE_ID_TOKEN_MAX 1100u
#define NETCODE_TICKS_PER_FRAME 4u
#define NETCODE_HOST_PLAYER 0xFFFFFFFFFFFFFFFFull
#define NETCODE_LINE_PLAYER (0xD0ull << 56)
#define NETCODE_TO_SERVER 0xFFFFFFFEu  // RPC target: the runtime's client sends to its server
#define NETCODE_TO_ALL 0xFFFFFFFFu     // RPC target: every connection of the runtime's server

// The ECS records of the server world. NetView is what a game sets on a connection's entity for
// interest management (a position and a radius).
struct NetConnection {
    u32 connection;  // the connection's row in the server and the link
    u32 pad;
    u64 player_id;  // the client id of its connect token
};
static_assert(sizeof(NetConnection) == 16 && alignof(NetConnection) == 8, "NetConnection is a 16-byte component");
struct NetView {
    f32 position[3];
    f32 radius;
};
static_assert(sizeof(NetView) == 16 && alignof(NetView) == 4, "NetView is a 16-byte component");

struct NetcodeServerOptions {
    u16 port;                  // UDP port of the host's sockets; 0 asks for a free one
    u16 websocket_port;        // TCP port of the WebSocket fallback listener; 0 means none
    u32 local_only;            // a host with no socket or listener, whose only player is its own
    const char* bind_address;  // an IP literal; null means "0.0.0.0"
    NetCertDesc cert;          // mode 0 is taken as the self-signed mode (host name "localhost")
    const u8* token_key;       // 32 bytes for minting connect tokens; null draws them at init
    u32 slots;                 // receive slots of the host; 0: one per lane, at most 256
    u32 send_rate;             // initial bytes per second of each session; 0 means 98304
    u32 net_interval;          // a snapshot every net_interval ticks; 0 means 1, at most 16
    u32 keep_owned_ghosts;     // keep a departing player's ghosts; 0 drops them at the next tick
    u32 ice_peers;             // peers behind NATs the ICE agent takes; 0: no ICE
    u16 ice_port;              // UDP port of the ICE agent's socket; 0 asks for a free one
    u32 ice_settings[2];       // the second: accepted peers reach this server through relays only
    u32 paths;                 // platform transport path slots (netcode_path_attach)
    u32 require_identity;      // admit only players whose ID token the identity keys verify
    u32 resume[2];             // session resumption switches: the first is on when either is set
    NetcodeServerDesc desc;    // world, registry and allocator are filled in by the runtime
};

struct NetcodeClientOptions {
    const u8* ticket;
    u32 ticket_len;
    u32 simulate;             // the link simulator on the client's link even with an all-zero profile
    u32 send_rate;            // 0 means 98304
    u32 ice;                  // join through an ICE agent of its own (also when the ticket names no UDP port)
    u32 webrtc;               // with ice: WebRTC in place of QUIC
    u32 ice_setting;          // 1: reach the server through relays only
    const NetcodePath* path;  // join over this platform transport (copied)
    const char* id_token;     // at most 1100 bytes are sent
    u32 udp_carrier;          // connect over the engine's UDP carrier instead of QUIC
    u32 session_resume;
    NetcodeClientDesc client;  // the join replaces world, registry, sizes, ticks and alloc
};

struct NetcodeDesc {
    u32 role;
    EcsWorld* world;         // the player's world; the simulated world of a server
    EcsWorld* server_world;  // a host's own server world (not `world`)
    const NetcodeRegistry* registry;
    NetTickFn* tick_fn;  // queues the game's systems for one server tick (and client prediction)
    void* tick_user;
    u32 tick_rate;  // ticks per second; 0 means 60; 1 to 1000
    u64 protocol_id;
    u32 channel;  // 0 means 1
    NetcodeServerOptions server;
    NetcodeClientOptions client;
    const NetCodebookAsset* client_codebook;  // null: codebook
    NetSimProfile sim;                        // the link simulation every server endpoint starts with
    u32 argc;
    const char* const* argv;
    u32 clients;
    const void* dev_config;
    u32 codebook_record;
    u32 bots;
    u32 bots_launched;
    const void* bots_config;
    const NetCodebookAsset* codebook;
    u64 codebook_size;
    Allocator* alloc;
    // The datagram socket ICE runs on, in place of a UDP socket on the machine's interfaces (its
    // local address is then the one host candidate): an in-process network's port, as in tests.
    const NetSocket* ice_socket;
};

// One STUN or TURN server the game configured by URL (at most NETCODE_ICE_SERVERS).
struct NetcodeIceServer {
    u32 kind;       // NET_ICE_SERVER_STUN or NET_ICE_SERVER_TURN
    u32 transport;  // NET_ICE_TRANSPORT_UDP, _TCP or _TLS
    u16 port;
    char* host;      // owned, zero-terminated (an IPv6 literal without its brackets)
    char* username;  // NETCODE_ICE_CREDENTIAL_BYTES each: at most 256 bytes kept, zero-terminated
    char* credential;
    OsNetResolve* resolve;  // the host's pending name resolution
    OsNetAddress addresses[2];
    u32 address_count;
    u32 added;    // handed to the agent with the present credentials
    u32 pending;  // the agent holds its gathering open for this entry's resolution
};

// What netcode_ice_servers takes: one URL ("stun:", "turn:" or "turns:") and its credentials.
struct NetcodeIceServerText {
    const char* url;
    const char* username;
    const char* credential;
};

#define NETCODE_ICE_SERVERS 4u
#define NETCODE_ICE_CREDENTIAL_BYTES 257u
#define NETCODE_ICE_ADDRESSES 8u

// A platform's own datagram transport (a peer-to-peer service, a store's relay) wrapped for the
// runtime; the runtime copies the record. A server attaches one to a free path slot; a client joins
// over one given in its options.
typedef u32 NetcodePathVerifyFn(void* user, const OsNetAddress* peer, const u8* user_data, u32 length);
typedef void NetcodePathPumpFn(void* user, u64 now_us);
struct NetcodePath {
    NetSocket socket;  // moves the datagrams; its context is the transport's
    u64 unused[3];
    // Non-zero when the peer is the player its ticket was minted for (the 64 bytes of user data
    // sealed in its connect token); null checks nothing.
    NetcodePathVerifyFn* verify;
    NetcodePathPumpFn* pump;  // a client's: every frame before its endpoint update
    void* user;
};

// One of a server's `paths` slots: the attached path (all zero while free) and its endpoint.
struct NetcodePathSlot {
    NetcodePath path;
    u32 in_use;
    u32 endpoint_index;  // in the runtime's `endpoints`
    NetEndpoint* endpoint;
    TlsfHeap* heap;
    Allocator alloc;
};

struct NetcodeRuntime;

// A forwarding item's target: the server's items (0), the link's receiving (1) or sending (2)
// group, or the client's items (3).
struct NetcodeForward {
    NetcodeRuntime* runtime;
    u32 source;
    u32 index;
};

struct NetcodeRuntime {
    // Role and frame
    u32 role;
    Allocator* alloc;
    const NetcodeRegistry* registry;
    NetTickFn* tick_fn;
    void* tick_user;
    u32 tick_rate;
    u32 tick_us;  // 1000000 / tick_rate
    u64 protocol_id;
    u32 channel;
    f32 dt;
    u64 now_us;
    CryptoRng rng;
    char* error;  // NETCODE_ERROR_CHARS + 1
    // Phase lists
    NetPhaseItem lists[2][NETCODE_PHASES_MAX];
    u32 list_counts[2];
    NetPhaseTimes times[2];
    NetcodeForward forwards[NETCODE_PHASES_MAX];
    u32 forward_count;
    // Phase switches (the enabled words of the items)
    i32 ticking;
    i32 client_present;
    i32 client_live;
    i32 host_active;  // the transport host is up
    i32 opened;
    i32 open_failed;
    // Server part
    EcsWorld* server_world;
    NetcodeServer* server;
    NetcodeServerOptions options;
    char* bind_address;
    u8 token_key[32];
    u32 max_connections;
    u32 max_ghosts;
    u64* conn_entities;
    u64* conn_players;
    u8* conn_left;
    u32 left_pending;
    u32 joined;
    NetTickClock clock;
    u32 tick;                     // the server's tick counter; 0 only before the first tick
    u32 frame_ticks;              // ticks the current frame simulates, shared through a lane_sync
    NetTokenCache* local_tokens;  // a local host's used-token table
    NetCert* cert;
    NetLink* link;
    NetEndpoint** endpoints;
    u32 endpoint_count;
    VadIzor host;
    OsTcpListener* listener;  // the WebSocket fallback listener
    u32 listener_owned;       // a plain listener is ours to close; a TLS one the certificate store's
    u16 listener_port;
    TlsfHeap* loop_heap;
    Allocator loop_alloc;
    NetLoopback* loopback;
    NetLoopbackPort loop_ports[2];
    NetEndpoint* loop_endpoint;
    u32 loop_index;  // the loopback endpoint's place in `endpoints`
    u32 join_lines;
    u32 line_players;
    // Identity (require_identity only): the verifier the server's admission reads, the one block
    // that holds its keys, issuer and audience, and the host player's own id and name.
    NetIdentityConfig* identity;
    void* identity_block;
    u8* own_identity;  // NET_IDENTITY_BYTES: the id, then the name at NET_IDENTITY_NAME_AT
    u32 own_id_length;
    u32 own_name_length;
    // Systems and ECS ids, each remembered with the world it was made in
    u32 systems_world;
    i32 systems[4];  // drop owned, views, joined done, left done
    u32 ids_world;
    u64 connection_id, joined_id, left_id, view_id;
    // Client part
    EcsWorld* client_world;
    NetcodeClient* client;
    NetcodeClientOptions client_options;
    const NetCodebookAsset* client_codebook;
    u64 codebook_size;
    NetEndpoint client_endpoint;
    u32 client_endpoint_up;
    NetUdpSocket client_udp;
    u32 client_udp_open;
    NetSim client_sim;  // the client's own link simulation, when client_wrap is set
    NetSimSocket* client_wrap;
    NetcodeClientLink* client_link;
    u32 client_state;  // NetcodeState
    u32 client_leaving;
    u64 client_leave_deadline;
    char* id_token;
    u32 id_token_length;
    OsNetResolve* resolve;
    char* resolve_host;
    NetEndpointDesc resolve_desc;
    u8 resolve_token[NET_TOKEN_SIZE];
    u32 resolve_token_length;
    u8 resolve_secret[32];
    // ICE: the configured servers, the agent with its socket, and a server's ICE endpoint (its
    // own heap; its place in `endpoints`)
    NetcodeIceServer* ice_servers;
    u32 ice_server_count;
    NetIce* ice;
    Allocator* ice_alloc;
    NetUdpSocket ice_udp;
    u32 ice_udp_open;
    NetSocket ice_given;
    u32 ice_given_set;
    i32 ice_peer;  // the default peer: a client's one, or a server's last accepted
    TlsfHeap* ice_heap;
    Allocator ice_heap_alloc;
    NetEndpoint* ice_endpoint;
    u32 ice_index;
    // Platform transport paths: a server's slots (`options.paths` of them, made when it opens) and
    // the path a client joins over
    NetcodePathSlot* path_slots;
    NetcodePath client_path;
    u32 client_path_set;
    // Link simulation, launch settings
    NetSimProfile sim;
    u32 argc;
    const char* const* argv;
    u32 clients;
    const void* dev_config;
    u32 codebook_record;
    u32 bots;
    const NetCodebookAsset* codebook;
};

// ---- Lifetime ----

NetcodeRuntime* netcode_init(const NetcodeDesc* desc);
// Every lane of the frame: the begin step (main lane), list A, the middle step (the server's
// ticks, the host's own player, the client's update), list B.
void netcode_update(NetcodeRuntime* runtime, f32 dt);
void netcode_update_begin(NetcodeRuntime* runtime, f32 dt);
void netcode_update_end(NetcodeRuntime* runtime);
void netcode_shutdown(NetcodeRuntime* runtime);
u32 netcode_state(const NetcodeRuntime* runtime);
// The last error text when the server did not open or the state is NETCODE_FAILED, else "".
const char* netcode_error(const NetcodeRuntime* runtime);

// ---- Phase lists and the server's ticks ----

// The list's items (0: A, 1: B) and their count.
u32 netcode_phase_list(NetcodeRuntime* runtime, u32 list, const NetPhaseItem** out);
// 1 when the item's switch is on (or absent) and its gate says yes (or is absent).
u32 net_phase_item_due(const NetPhaseItem* item);
void net_runtime_phases_build(NetcodeRuntime* runtime);
// Every lane: the frame's due ticks (at most 4), each simulated, gathered and kept in the history.
void net_runtime_tick_step(NetcodeRuntime* runtime);
// The ECS ids of the records above in the server world (registered on first use).
void net_runtime_ids(NetcodeRuntime* runtime);

// ---- Server opening (main lane, once) ----

u32 netcode_server_open(NetcodeRuntime* runtime);
u32 netcode_bind(NetcodeRuntime* runtime, NetEndpointDesc* options);
void netcode_server_open_error(NetcodeRuntime* runtime, const char* text);
// The "events" step: the in-process endpoints' pumps, then every server endpoint's events through
// the link, the player ids of new rows and the left tag of rows that ended.
void netcode_server_events(NetcodeRuntime* runtime);

// ---- Join and leave events ----

void netcode_connection_joined(NetcodeRuntime* runtime, u32 connection, u64 player_id);
void netcode_connection_left(NetcodeRuntime* runtime, u32 connection);
u32 netcode_connection_identity(const NetcodeRuntime* runtime, u32 connection, NetPlayerIdentity* out);
NetLinkStats* netcode_connection_stats(NetLinkStats* out, const NetcodeRuntime* runtime, u32 connection);

// ---- Tickets and join lines ----

struct NetcodeTicketRequest {
    u64 player_id;
    const char* host;  // null: "127.0.0.1"
    u32 lifetime_s;    // 0: 300
    const u8* user_data;
    u32 user_data_len;
};

// The ticket's length, or 0 (no open server, a local host asked for another player, no room).
u32 netcode_ticket_write(NetcodeRuntime* runtime, const NetcodeTicketRequest* request, u8* out, u32 capacity);
// Prints the join lines that are due (4 ahead of the players who joined by one).
void net_runtime_join_lines(NetcodeRuntime* runtime);

// ---- The runtime's client ----

NetcodeClient* netcode_client(const NetcodeRuntime* runtime);
void netcode_client_join(NetcodeRuntime* runtime, const u8* ticket, u32 length, u32 local);
void net_client_fail(NetcodeRuntime* runtime, const char* text);
void net_client_connect_udp(NetcodeRuntime* runtime, const NetEndpointDesc* desc, const OsNetAddress* address,
                            const u8* token, u32 token_length, const u8* secret);
void net_client_link_open(NetcodeRuntime* runtime);
void net_client_receive_pump(NetcodeRuntime* runtime);
void net_client_send_step(NetcodeRuntime* runtime);

// ---- Identity keys (a server created with require_identity) ----

// The issuer's published key set and the claims a player's ID token must carry. Texts are read
// during the call; issuer, audience and jwks are required.
struct NetcodeIdentityKeysDesc {
    const char* issuer;
    const char* audience;  // the game's title, as tokens name it
    const char* jwks;
    u32 jwks_length;
    const char* player_id;    // the host's own player; at most 64 bytes are taken
    const char* player_name;  // at most 128 bytes are taken
};

// 1 when the RS256 keys of the set are in force; 0 after an ERROR line, the previous keys staying.
u32 netcode_identity_keys(NetcodeRuntime* runtime, const NetcodeIdentityKeysDesc* desc);
// Begin step: the verifier's time and accepted hosts (the certificate fingerprints served now, as
// 64 lower-case hex digits each).
void netcode_identity_hosts(NetcodeRuntime* runtime);
// Gives connection row the host player's own identity (identity_known; ready once helloed).
void net_runtime_own_identity(NetcodeRuntime* runtime, u32 row);

// ---- ICE ----

// 1 when every URL parsed and found room; the others are still taken.
u32 netcode_ice_servers(NetcodeRuntime* runtime, const NetcodeIceServerText* servers, u32 count);
// 1 and entry's kind, transport and port, with the host as a span of url; 0 when the URL is refused.
u32 netcode_ice_parse_url(const char* url, NetcodeIceServer* entry, const char** host, u32* host_length);
u32 netcode_ice_start(NetcodeRuntime* runtime, u32 peers, u16 port, Allocator* alloc);
void netcode_ice_stop(NetcodeRuntime* runtime);
// Resolution of the configured servers and their registration with the agent (begin step).
void netcode_ice_servers_step(NetcodeRuntime* runtime);
// A new peer of a server's ICE endpoint (its handle), or -1.
i32 netcode_ice_accept(NetcodeRuntime* runtime);
// The next outgoing signalling line, zero-terminated in text, and its peer; its length, 0 for none.
u32 netcode_ice_poll_signal(NetcodeRuntime* runtime, i32* peer, char* text, u32 capacity);
// Hands one received line to the peer (-1: the default peer); 1 when it was taken.
i32 netcode_ice_signal(NetcodeRuntime* runtime, i32 peer, const char* line, u32 length);
u32 netcode_ice_describe(NetcodeRuntime* runtime, i32 peer, char* text, u32 capacity);
u32 netcode_ice_peer_path(NetcodeRuntime* runtime, i32 peer, NetIcePath* out);

// ---- Platform transport paths ----

// The slot the path now serves, or -1 after an ERROR line (no open server, every slot in use).
i32 netcode_path_attach(NetcodeRuntime* runtime, const NetcodePath* path);
// Closes the slot's sessions ("the platform transport closed") and frees it; a bad slot is ignored.
void netcode_path_detach(NetcodeRuntime* runtime, u32 slot);
// For a connect event on endpoint i: 1 when the connection arrived on a path whose check it fails
// (its session is closed), else 0.
u32 netcode_path_check(NetcodeRuntime* runtime, u32 endpoint, const NetEvent* event);
// Server opening: every slot with its endpoint, at endpoints[first + i].
void net_runtime_paths_open(NetcodeRuntime* runtime, const NetEndpointDesc* options, u32 first);
void net_runtime_paths_close(NetcodeRuntime* runtime);

// ---- Calls: RPCs, the server, the codebook ----

void netcode_rpc_send(NetcodeRuntime* runtime, u32 target, const NetComponentDesc* type, const void* value);
void netcode_rpc_send_ghost(NetcodeRuntime* runtime, u64 entity, const NetComponentDesc* type, const void* value);
NetcodeServer* netcode_server_of(const NetcodeRuntime* runtime);
// The recording server's counters as codebook text appended to out; avoid is the arena behind
// out's allocator. 1 when text was written.
u32 netcode_server_codebook_cook(const NetcodeServer* server, StringBuilder* out, Arena* avoid);

// ---- Statistics and queries ----

struct NetcodeStats {
    u32 state;
    u32 tick;
    u32 joined;
    u32 pad;
    NetLinkStats link;
    u64 client_link[NET_CLIENT_LINK_COUNTERS];  // the client link's counters
    NetSessionStats session;
    u64 session_slot;
    u64 client[NET_CLIENT_COUNTERS];    // the client's receive counters
    u64 predict[NET_PREDICT_COUNTERS];  // the client's prediction counters
    // ICE agent: datagrams dropped; peers on a direct, TURN UDP, TCP, TLS or peer-relay path now;
    // peers that ended on a path; peers that failed before and after one; lines queued; a spare.
    u64 ice[11];
    // Server endpoints: sessions admitted, then the host slots' datagrams read, handed to their
    // endpoints and sent.
    u64 endpoint_traffic[4];
};

struct NetcodeLinkSummary {
    u32 count;
    u32 pad;
    u64 cwnd_p10, cwnd_median;
    u64 allowance_p10, allowance_median;
    u64 in_flight_median;
    u64 srtt_median, srtt_p99;
    u64 traffic[6];  // packets sent, lost, bytes sent, packets dropped, probe timeouts, datagrams dropped
};

NetcodeStats* netcode_stats(NetcodeStats* out, const NetcodeRuntime* runtime);
NetcodeLinkSummary* netcode_link_summary(NetcodeLinkSummary* out, const NetcodeRuntime* runtime);
void netcode_disconnect(NetcodeRuntime* runtime, u32 connection, const char* reason);
void netcode_client_leave(NetcodeRuntime* runtime, const char* reason);
i32 netcode_host_player(const NetcodeRuntime* runtime);

struct NetcodeComponentEntry {
    const char* name;
    u32 size;
    u32 align;
    u32 side;
    u32 zero;
};
u32 netcode_world_components(const NetcodeRuntime* runtime, u32 side, NetcodeComponentEntry* out, u32 capacity);
i32 netcode_link_row(const NetLink* link, u32 endpoint, u32 session);
u32 netcode_server_conn_ready(const NetcodeServer* server, u32 connection);
void netcode_server_set_identity(NetcodeServer* server, u32 connection, const char* player_id, const char* name);
f32 netcode_server_tile_size(const NetcodeServer* server);
u64 netcode_unix_seconds(void);
