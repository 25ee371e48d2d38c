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
// For development: the "net_sim" command that degrades links, the --netcode configuration file, the
// netcode's command-line options, and the client processes a server or host launches with
// --clients (each watching its parent through an inherited pipe) and the bot process of --bots.
// A runtime of the bots role has no world: its bots are load-generator players against a remote
// server, their configuration from the command line or, launched, from standard input.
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
// Never: retries a failed server opening, logs a ticket, token, key or ICE credential, takes a
// connect-token key from a command line, hands a launched client any ticket but its own, or runs a
// server item of list B in a frame that simulated no tick.
#pragma once

#include "engine/netcode/net_client.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_loadgen.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_ticket.h"
#include "lib/blob_asset.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/net/net_cert.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_host.h"
#include "lib/net/net_ice.h"
#include "lib/net/net_loopback.h"
#include "lib/net/net_token.h"
#include "os/os_process.h"
#include "os/os_tcp.h"

struct NetcodePath;
struct StringBuilder;
struct TlsfHeap;
struct TypeDesc;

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
#define NETCODE_CLIENT_PLAYER (0xD1ull << 56)  // player ids of launched clients, from 0 up
#define NETCODE_TO_SERVER 0xFFFFFFFEu          // RPC target: the runtime's client sends to its server
#define NETCODE_TO_ALL 0xFFFFFFFFu             // RPC target: every connection of the runtime's server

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

// The development configuration (a blob asset cooked from the --netcode ".qvt" file): players to
// launch and the link simulation for everybody and for particular launched players. A preset name
// (one of net_sim_profile_name's, ASCII case ignored) wins over the profile beside it when not empty.
struct NetcodeDevClientSim {
    StringBlob preset;
    NetSimProfile sim;
    u32 client;  // 0 the host's own player, k the k-th launched client
};
static_assert(sizeof(NetcodeDevClientSim) == 120 && __builtin_offsetof(NetcodeDevClientSim, sim) == 8 &&
                  __builtin_offsetof(NetcodeDevClientSim, client) == 116,
              "NetcodeDevClientSim layout");
struct NetcodeDevConfigBlobAsset {
    BlobAssetHeader header;
    u32 clients;  // players to launch when the command line gives no --clients
    StringBlob preset;
    NetSimProfile sim;
    BlobPtr client_sims;  // NetcodeDevClientSim
};
static_assert(sizeof(NetcodeDevConfigBlobAsset) == 192 &&
                  __builtin_offsetof(NetcodeDevConfigBlobAsset, clients) == 56 &&
                  __builtin_offsetof(NetcodeDevConfigBlobAsset, preset) == 60 &&
                  __builtin_offsetof(NetcodeDevConfigBlobAsset, sim) == 68 &&
                  __builtin_offsetof(NetcodeDevConfigBlobAsset, client_sims) == 176,
              "NetcodeDevConfigBlobAsset layout");

// What a bot process needs to play against a server: its "<host>:<port>", the server's connect-token
// key and certificate fingerprint (64 lower-case hex digits each), the trust token by which the
// server knows its own bots (empty or 64 hex digits), the build it must match (0: not compared)
// and the client id of its first bot. Written as ".qvt" text to a launched bot process's standard
// input. key and trust are secrets: wiped after use, never logged or put on a command line.
struct NetcodeBotsConfig {
    String64Bytes server;
    String128Bytes key;
    String128Bytes pin;
    String128Bytes trust;
    u64 protocol_id;
    u64 registry_hash;
    u64 first_id;
};
static_assert(sizeof(NetcodeBotsConfig) == 488 && __builtin_offsetof(NetcodeBotsConfig, key) == 68 &&
                  __builtin_offsetof(NetcodeBotsConfig, trust) == 332 &&
                  __builtin_offsetof(NetcodeBotsConfig, protocol_id) == 464,
              "NetcodeBotsConfig layout");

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
    const NetcodeDevConfigBlobAsset* dev_config;  // the caller's; kept for the runtime's life
    u32 codebook_record;
    u32 bots;
    u32 bots_launched;
    const void* bots_config;
    const NetCodebookAsset* codebook;
    u64 codebook_size;
    Allocator* alloc;
    // Bots role: the bots' input callback (null: empty inputs) and its user pointer, the other
    // ghosts each bot keeps track of (at most 65534), and a command packet every bot_input_interval
    // ticks (0 means 1). The client options' sending rate and carrier switches apply to every bot.
    NetLoadgenInputFn* bot_input;
    void* bot_input_user;
    u32 bot_sight;
    u32 bot_input_interval;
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

#define NETCODE_CHILD_LINE 4096u  // a launched process's output line is cut at this many bytes

// A process this runtime launched: a client joining by its own ticket, or the bot process.
struct NetcodeChild {
    OsProcess process;  // its standard output and the parent-watch pipe's reading end with it
    char line[NETCODE_CHILD_LINE];
    u32 line_length;
    u32 running;
    u32 is_bots;
};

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
    // The client's plan for its later rounds' decode steps (its decode_planned), copied where its
    // first scan ran so the forwarded steps skip their barriers as the client's own list does; 1
    // until a client has scanned.
    i32 client_planned[NET_CLIENT_ROUNDS];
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
    const NetcodeDevConfigBlobAsset* dev_config;
    u32 codebook_record;
    u32 bots;
    const NetCodebookAsset* codebook;
    u32 launched_clients;  // client processes launched: their players get dev_config entries
    // Launched processes, and the watch on the one that launched this one
    u32 launched;
    NetcodeChild* children;
    u32 child_count;
    OsHandle parent_pipe;  // the inherited pipe's writing end
    u32 parent_watching;
    u64 parent_last_us;
    // The bot players this server launched: ids [bots_first_id, + bots_count) whose tokens carry
    // the trust bytes get bot names
    u8 bots_trust[32];
    u64 bots_first_id;
    u32 bots_count;
    // Bots role: the configuration once known (a launched process gathers it from its standard
    // input until the launcher closes that), the trust bytes its bots' tokens carry, the options of
    // every bot's endpoint, the load generator and the bots' own fixed-tick clock
    u32 bots_launched;
    NetcodeBotsConfig* bots_config;
    u8* stdin_buffer;  // NETCODE_BOTS_TEXT_MAX bytes
    u32 stdin_bytes;
    u8 bot_trust[32];
    u32 bot_trusted;  // bot_trust holds the configuration's trust bytes
    NetLoadgenInputFn* bot_input;
    void* bot_input_user;
    u32 bot_sight;
    u32 bot_input_interval;
    NetEndpointDesc* bot_endpoint;
    u8* bot_key;        // 32 bytes, wiped once the load generator has minted its tokens
    char* server_host;  // the host part of the configuration's server
    OsNetResolve* bots_resolve;
    NetLoadgen* loadgen;
    i32 bots_started;  // the "bots" item's switch
    u32 bots_first_frame;
    u32 ticks_due;
    u32 ticks_total;
    u32 bots_lanes;
    NetTickClock bots_clock;
    u64 bots_last_us;
    u64 next_report_us;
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
// 1 when connection row is the host's own player: the host player's id, on the in-process loopback.
u32 net_runtime_is_own_player(const NetcodeRuntime* runtime, u32 row);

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

// ---- Link simulation ----
// "net_sim" text: "[<connection>:]<preset>" (ASCII case ignored) or
// "[<connection>:]field=value{,field=value}" with the fields lag and jitter (ms), loss, dup and
// reorder (percent, at most 100, four decimals kept), kbps (at most 34359738) and mtu, each but mtu
// with an "up_" (send) or "down_" (recv) prefix for one direction. The connection is a decimal
// followed by ':' or a space, below 2^31; without one the profile is for every connection (-1).
// 1 when the text parsed; else 0 after one ERROR line, and the caller applies nothing.
u32 net_sim(const char* text, i32* connection, NetSimProfile* out);
u32 net_sim_field(NetSimProfile* profile, const char* name, u32 name_length, const char* value, u32 value_length);
// Percent text to parts per million; 0 for more than one '.', no digit, or above 100.
u32 net_parse_percent(const char* text, u32 length, u32* out_ppm);
// Counted decimal: digits only, at least one, at most 4294967295.
u32 net_parse_u32(const char* text, u32 length, u32* out);
// 1 when the counted text equals the zero-terminated name, ASCII case ignored.
u32 net_name_eq_nocase(const char* text, u32 length, const char* name);
// The preset of that name (ASCII case ignored), -1 for none.
i32 net_sim_preset_index(const char* text, u32 length);
// Server roles: connection -1 sets the default profile (every server endpoint once open), another
// one that connection's session; a client its own link's simulator. Null is all zero. 1 when in force.
u32 netcode_set_sim(NetcodeRuntime* runtime, i32 connection, const NetSimProfile* profile);
// netcode_set_sim for every connection with preset 0 to 16; 0 for other indices.
u32 netcode_set_sim_preset(NetcodeRuntime* runtime, u32 index);
u32 netcode_sim_is_none(const NetSimProfile* profile);
// out zeroed first; 1 when a profile (the default one for -1) was copied out.
u32 netcode_get_sim(const NetcodeRuntime* runtime, i32 connection, NetSimProfile* out);

// ---- Development configuration ----
// Text: "type NetcodeDevConfigBlobAsset", "---", then the fields, e.g. "clients 3", "preset lan",
// "client_sims 1" followed by an entry's "preset hell" and "client 2". Every number is a plain
// decimal of at most 4294967295; every preset must name one. A refused text logs its ERROR lines
// and leaves nothing allocated; a blob is the caller's, freed with the allocator it came from.
NetcodeDevConfigBlobAsset* netcode_dev_config_load(const char* path, Allocator* alloc);
NetcodeDevConfigBlobAsset* netcode_dev_config_parse(const char* text, u32 length, Allocator* alloc);
// 1 and the preset (when named) or else the profile; 0 after an ERROR for an unknown preset name.
u32 netcode_sim_resolve(const StringBlob* preset, const NetSimProfile* sim, NetSimProfile* out);
// The configuration's top-level profile (netcode_init puts it in force for every connection).
u32 netcode_dev_config_sim(const NetcodeDevConfigBlobAsset* config, NetSimProfile* out);
// From the joined step: the entries naming this player (the host's own, or a launched client's)
// set the connection's simulated link, in order, each with an INFO line.
void netcode_player_sim(NetcodeRuntime* runtime, u32 connection, u64 player_id);
const TypeDesc* netcode_dev_config_type(void);

// ---- Command-line options ----
// The netcode's options of a process: "--server", "--host", "--clients N", "--bots N",
// "--netcode-bots N" (a bot process launched by a host), "--bots-server <host>:<port>",
// "--bots-key <file|->", "--bots-pin <hex>", "--bots-first-id N", "--netcode-record",
// "--netcode <file.qvt>", "--join <hex ticket>". The key is never taken from the command line
// itself: "--bots-key" names a file only this user may read, or "-" for standard input.
struct NetcodeArgs {
    u32 role;    // NetcodeRole; NETCODE_HOST without options
    u8* ticket;  // 1024 bytes from the parse's allocator (client role), the caller's
    u32 ticket_len;
    u32 argc;
    const char* const* argv;
    u32 clients;
    NetcodeDevConfigBlobAsset* dev_config;  // the caller's
    u32 codebook_record;
    u32 bots;
    u32 bots_launched;
    NetcodeBotsConfig* bots_config;  // the caller's; wipe it before it is freed
};

// 1 when out describes one role; 0 after one ERROR line (out is then not to be used).
u32 netcode_args_parse(u32 argc, const char* const* argv, NetcodeArgs* out, Allocator* alloc);
// Words a launched process must not get from this position: 1 (the option), 2 (it and its value), 0.
u32 netcode_arg_skip(const char* arg);
// The same for the further rules of the bot process.
u32 netcode_bot_arg_skip(const char* arg);
// A configuration from the bots options (each may be null), or null after the usage line.
NetcodeBotsConfig* netcode_bots_config_from_args(const char* server, const char* key, const char* pin,
                                                 const char* first_id, Allocator* alloc);
const TypeDesc* netcode_bots_config_type(void);
// 1 for decimal digits only, at least one, whose value fits 64 bits.
u32 net_parse_u64(const char* text, u64* out);

// ---- Launched processes ----
// A server or host with `clients` starts clients - 1 (a host: its own player is one) copies of this
// program, each with this process's arguments less the netcode's own, " --join " and its ticket
// (player NETCODE_CLIENT_PLAYER + j) and, unless "--offscreen" or "--no-gpu" is given, its
// "--window-tile" cell of a grid whose cell (0, 0) is this process's window. The children end with
// this process however it ends (the platform's job), and each watches its parent through the pipe
// named by "QV_NETCODE_PARENT".

// The quoted executable path and the forwarded arguments, for a client or the bot process.
void netcode_forward_args(const NetcodeRuntime* runtime, StringBuilder* sb, const char* exe, u32 for_bots);
// Main lane, once the server has opened: launches the clients (once).
void netcode_launch(NetcodeRuntime* runtime);
void netcode_child_start(NetcodeRuntime* runtime, NetcodeChild* child, const char* command_line, u32 show_window);
// Drains the child's watch pipe and output ("[client k] " or "[bots] " lines on this process's
// standard output) and reports how it ended.
void netcode_child_pump(NetcodeChild* child, u32 index, u8* scratch, u32 size);
void netcode_child_line(NetcodeChild* child, u32 index);
void netcode_children_pump(NetcodeRuntime* runtime);
// Ends the children still running and frees the records (netcode_shutdown).
void netcode_children_end(NetcodeRuntime* runtime);
#define NETCODE_BOTS_TEXT_MAX 2048u  // a bot process takes less configuration text than this
// The bot process for `bots` players: this process's arguments under the bot rules, then
// " --no-gpu --max-fps <tick rate> --netcode-bots <bots>"; the configuration goes to its standard
// input as ".qvt" text, which is then closed. The record's key and trust texts are wiped. 1 when it
// started.
u32 netcode_bots_process_start(NetcodeRuntime* runtime, const char* exe, NetcodeBotsConfig* config);
// At a connection's start: a launched bot (its id in the bots' range, its token's first 32 bytes of
// user data the trust bytes, compared in constant time) becomes "dev-bot-<k>", named "Bot <k>",
// and counts as having an identity.
void netcode_bot_name(NetcodeRuntime* runtime, u32 connection, const NetEvent* event);
// Child side: watches the parent when "QV_NETCODE_PARENT" names a pipe this process inherited.
void netcode_parent_attach(NetcodeRuntime* runtime);
// Every frame: when the parent's end of the pipe is closed, logs it and asks the program to quit.
void netcode_parent_check(NetcodeRuntime* runtime);
// ---- Bots ----
// Server side: what a bot process needs to play against this server, and the record of the bots
// it launches (their trust bytes, first id and count) by which they are known when they join.

// 1 when out was filled (address, key, pin, build, the first id after the launched clients); else 0
// with out all zero (no server, not open yet, or no certificate: logged).
u32 netcode_bots_config(NetcodeRuntime* runtime, NetcodeBotsConfig* out);
// netcode_bots_config for `count` bots with fresh trust bytes, which the runtime keeps with the
// bots' ids; 1 when ready.
u32 netcode_bots_prepare(NetcodeRuntime* runtime, u32 count, NetcodeBotsConfig* out);
// Step 1 of the bot launch and the process start; nothing when the configuration cannot be made.
void netcode_launch_bots(NetcodeRuntime* runtime, const char* exe);
// The runtime's load generator: null unless it plays bots and they have started.
NetLoadgen* netcode_loadgen(const NetcodeRuntime* runtime);

// Bots role: a process with no world whose bots play against a remote server.
// A zeroed runtime of `role` with what every role takes from the descriptor: allocator, registry,
// tick user, rate and length, protocol, channel, clock, a seeded generator, the arguments and the
// launch counts.
NetcodeRuntime* net_runtime_alloc(const NetcodeDesc* desc, u32 role);
NetcodeRuntime* netcode_bots_init(const NetcodeDesc* desc);
void netcode_bots_begin(NetcodeRuntime* runtime);
// 1 once the configuration was read; 0 while more may come or after the refusal (bots 0, quit).
u32 netcode_bots_read_stdin(NetcodeRuntime* runtime);
void netcode_bots_start(NetcodeRuntime* runtime);
// 1 with the server's address; 0 while its name resolves or after a refusal (bots 0).
u32 netcode_bots_resolve_server(NetcodeRuntime* runtime, OsNetAddress* out);
void netcode_bots_report(NetcodeRuntime* runtime);
u32 netcode_bots_ticks(const NetcodeRuntime* runtime);
void netcode_bots_free(NetcodeRuntime* runtime);
// The "bots" phase item: the players' lane start in the first frame, then the frame's ticks.
void netcode_bots_step(void* runtime, u32 lane, u32 lanes);

// Columns and rows for n windows: 1 column below 2, else the smallest square side of at least 2.
void netcode_window_grid(u32 n, u32* cols, u32* rows);
