// net_ice_core.h: NetIceCore, the ICE agent: it gathers local candidates (host addresses,
// server-reflexive addresses from STUN servers, relayed addresses from TURN servers through its
// TURN client), keeps a table of peers with their credentials, remote candidates and check lists,
// runs connectivity checks, nomination, keep-alives and consent, and reports through an event ring.
// Callers: the ICE transport (NetIce) owns one and steps it; tests drive one directly.
// Threads: one owner thread; the agent has no threads and no locks.
// Never: touches a socket (datagrams it wants sent are queued for the owner, and the owner hands it
// every datagram that arrives), reads a clock (time comes with each call), allocates after creation
// (except scratch text in the calling thread's temporary arena), or logs a password or key.
#pragma once

#include "lib/crypto/crypto_rng.h"
#include "lib/net/net_ice_candidate.h"
#include "lib/quic/quic_map.h"

struct Allocator;

// Limits.
constexpr u32 NET_ICE_MAX_HOSTS = 8;
constexpr u32 NET_ICE_MAX_SERVERS = 8;
constexpr u32 NET_ICE_MAX_RELAYS = 4;
constexpr u32 NET_ICE_MAX_LOCALS = 16;
constexpr u32 NET_ICE_MAX_REMOTES = 24;
constexpr u32 NET_ICE_MAX_PAIRS = 64;
constexpr u32 NET_ICE_OUT_RING = 128;
constexpr u32 NET_ICE_OUT_MAX = 576;
constexpr u32 NET_ICE_EVENT_RING = 256;
constexpr u32 NET_ICE_CREDENTIAL_MAX = 256;

enum { NET_ICE_SERVER_STUN = 0, NET_ICE_SERVER_TURN = 1 };
enum { NET_ICE_TRANSPORT_UDP = 0, NET_ICE_TRANSPORT_TCP = 1, NET_ICE_TRANSPORT_TLS = 2 };

// One STUN or TURN server. The agent copies at most 256 bytes of each credential.
struct NetIceServerDesc {
    i32 kind;       // NET_ICE_SERVER_*
    i32 transport;  // NET_ICE_TRANSPORT_*
    OsNetAddress address;
    const char* username;
    u32 username_length;
    const char* password;
    u32 password_length;
};

enum {
    NET_ICE_RELAY_IDLE = 0,
    NET_ICE_RELAY_ALLOCATING = 1,
    NET_ICE_RELAY_READY = 2,
    NET_ICE_RELAY_FAILED = 3,  // waiting to retry
};

// A TURN permission: matched on family and address bytes only (port stored as 0).
struct NetIcePermission {
    OsNetAddress peer;
    u64 expiry;  // also the retry time after a failure
    u64 refresh;
    u32 used;
    u32 installed;
    u32 pending;
    u32 failed;
};

// A TURN channel: matched on the full transport address.
struct NetIceChannel {
    OsNetAddress peer;
    u16 number;
    u32 used;
    u32 bound;
    u32 pending;
    u64 refresh;
};

// One allocation on one TURN server.
struct NetIceRelay {
    u32 server;
    u8 state;      // NET_ICE_RELAY_*
    u8 candidate;  // index of its relayed candidate among the local ones, 255 when none yet
    u32 gathered;  // counted as finished for gathering
    u32 realm_length;
    u32 nonce_length;
    char* realm;  // 768 bytes each
    char* nonce;
    u8 key[16];  // long-term key; wiped when the server entry is dropped
    u32 key_valid;
    char* username;  // 257 bytes each, copied from the server when an allocation starts
    u32 username_length;
    char* password;
    u32 password_length;
    OsNetAddress relayed;
    OsNetAddress mapped;  // family 0 when the server did not say
    u64 next_refresh;
    u64 retry;
    NetIcePermission* permissions;
    u32 permission_capacity;
    NetIceChannel* channels;
    u32 channel_capacity;
    u16 next_channel;
};

enum {
    NET_ICE_TXN_FREE = 0,
    NET_ICE_TXN_BINDING = 1,
    NET_ICE_TXN_ALLOCATE = 2,
    NET_ICE_TXN_REFRESH = 3,
    NET_ICE_TXN_PERMISSION = 4,
    NET_ICE_TXN_CHANNEL_BIND = 5,
};

// One client request in flight (STUN Binding while gathering, or a TURN request).
struct NetIceTransaction {
    u8 kind;  // NET_ICE_TXN_*
    u8 sends;
    u8 auth_retries;
    u8 relay;
    u32 server;  // kind 1
    u32 entry;   // permission or channel index; for Refresh 1 keeps, 0 releases
    u8 id[12];
    u64 next_send;
    u32 timeout;  // µs
};

enum {
    NET_ICE_ROUTE_NONE = 0,
    NET_ICE_ROUTE_DIRECT = 1,
    NET_ICE_ROUTE_CHANNEL = 2,  // relayed through a bound channel
    NET_ICE_ROUTE_SEND = 3,     // relayed through Send indications
};

// How to send to a peer.
struct NetIceRoute {
    u32 kind;  // NET_ICE_ROUTE_*
    u32 over_stream;
    u32 server;
    OsNetAddress destination;  // direct: the remote candidate; relayed: the TURN server
    OsNetAddress peer;         // relayed: the remote candidate
    u16 channel;
};

struct NetIceCoreDesc {
    const OsNetAddress* addresses;  // interface addresses offered as host candidates
    u32 address_count;
    u16 port;  // of the local UDP socket
    const NetIceServerDesc* servers;
    u32 server_count;
    u32 max_peers;            // 1
    u32 check_interval;       // 25000 µs
    u32 keepalive_interval;   // 5000000 µs
    u32 consent_timeout;      // 30000000 µs
    u32 check_timeout;        // 8000000 µs
    u32 nomination_delay;     // 300000 µs
    u32 allocation_lifetime;  // 600 s
    const u8* seed;           // 32 bytes for tests; null seeds from the system
};

enum {
    NET_ICE_EVENT_CANDIDATE = 1,
    NET_ICE_EVENT_GATHERED = 2,
    NET_ICE_EVENT_PEER_STATE = 3,
    NET_ICE_EVENT_PATH = 4,
};

struct NetIceEvent {
    u32 type;                // NET_ICE_EVENT_*
    u32 peer;                // handle; all ones for candidate and gathered events
    u32 state;               // peer state events
    NetIceCandidate first;   // candidate: the new one; path: the selected local candidate
    NetIceCandidate second;  // path: the selected remote candidate
    u32 rtt;                 // path: µs
};

// A datagram the agent wants sent.
struct NetIceDatagram {
    u32 over_stream;  // 1: on the TCP/TLS stream of `server`; 0: on the UDP socket
    u32 server;
    OsNetAddress destination;
    const u8* data;  // valid until the ring slot is reused
    u32 length;
};

// A datagram handed in by the owner.
struct NetIceInbound {
    u32 from_stream;  // 1 when it came on a TURN server's stream
    u32 server;
    OsNetAddress source;
    const u8* data;
    u32 length;
};

struct NetIcePayload {
    i32 peer;  // handle, -1 when none
    const u8* data;
    u32 length;
};

enum {
    NET_ICE_PAIR_FROZEN = 0,
    NET_ICE_PAIR_WAITING = 1,
    NET_ICE_PAIR_IN_PROGRESS = 2,
    NET_ICE_PAIR_SUCCEEDED = 3,
    NET_ICE_PAIR_FAILED = 4,
};

struct NetIcePair {
    u8 local;
    u8 remote;
    u8 state;  // NET_ICE_PAIR_*
    u32 valid;
    u32 nominated;
    u32 nominate;
    u32 remote_nominated_early;
    u32 triggered;
    u32 answered;
    u64 priority;
    u32 local_priority_override;
    u8 transaction_id[12];
    u32 in_flight;
    u32 use_candidate_sent;
    u32 controlling_sent;  // the role the request last left with: a 487 answers that role
    u32 sends;
    u32 timeout;
    u64 started;
    u64 sent_at;
    u64 next_send;
    u32 rtt;
    u64 last_success;
    u64 last_request;
};

enum {
    NET_ICE_PEER_NEW = 0,
    NET_ICE_PEER_CHECKING = 1,
    NET_ICE_PEER_CONNECTED = 2,
    NET_ICE_PEER_FAILED = 3,
    NET_ICE_PEER_CLOSED = 4,
};

struct NetIcePeer {
    u32 used;
    u16 generation;
    u32 controlling;
    u32 relay_only;
    u8 state;  // NET_ICE_PEER_*
    char* local_ufrag;
    u32 local_ufrag_length;
    char* local_password;
    u32 local_password_length;
    char* remote_ufrag;
    u32 remote_ufrag_length;
    char* remote_password;
    u32 remote_password_length;
    char* credentials;  // four 257-byte texts, kept for the slot's life
    u32 remote_set;
    u32 remote_end;
    u32 remote_mdns;
    NetIceCandidate remotes[NET_ICE_MAX_REMOTES];
    u32 remote_count;
    NetIcePair pairs[NET_ICE_MAX_PAIRS];
    u32 pair_count;
    i32 selected;
    i32 nominating;
    NetIceRoute saved_route;
    u32 saved_route_valid;
    u64 checking_since;
    u64 next_check;
    u64 first_valid;
    u64 next_keepalive;
    u64 last_activity;
};

enum {
    NET_ICE_PATH_NONE = 0,
    NET_ICE_PATH_DIRECT = 1,
    NET_ICE_PATH_TURN_UDP = 2,
    NET_ICE_PATH_TURN_TCP = 3,
    NET_ICE_PATH_TURN_TLS = 4,
    NET_ICE_PATH_PEER_RELAY = 5,
};

struct NetIcePath {
    u32 kind;  // NET_ICE_PATH_*
    u32 local_type;
    u32 remote_type;
    u32 remote_family;
    u32 rtt;  // µs
};

// An address-map entry: (address, path) to the peer slot that owns it.
struct NetIceMapEntry {
    OsNetAddress address;
    i32 path;  // 0 direct, r + 1 through relay r
    i32 peer;
    u32 used;
};

struct NetIceOutgoing {
    u32 over_stream;
    u32 server;
    OsNetAddress destination;
    u32 length;
    u8* data;  // NET_ICE_OUT_MAX bytes
};

struct NetIceCore {
    Allocator* allocator;
    NetIceCoreDesc desc;  // pointers cleared; counts hold the hosts kept and servers added
    OsNetAddress hosts[NET_ICE_MAX_HOSTS];
    NetIceServerDesc servers[NET_ICE_MAX_SERVERS];  // credentials point at agent-owned buffers
    CryptoRng rng;
    u64 tie_breaker;
    u64 now;
    NetIceCandidate locals[NET_ICE_MAX_LOCALS];
    u32 local_count;
    NetIceRelay relays[NET_ICE_MAX_RELAYS];
    u32 relay_count;
    i32 pending_gathering;
    u32 gathering_done;
    u32 stream_up[NET_ICE_MAX_SERVERS];
    NetIceTransaction* txns;
    u32 txn_capacity;
    NetIcePeer* peers;
    u32 peer_capacity;
    QuicMap map;
    NetIceMapEntry* map_entries;
    u32 map_capacity;
    NetIceOutgoing* out;
    u32 out_head;
    u32 out_count;
    NetIceEvent* events;
    u32 event_head;
    u32 event_count;
    u8* scratch;  // 1280 bytes for check messages
    u64 wake;
    u32 changes;
    char* server_credentials;  // 16 buffers of 257 bytes
};

// ---- Creation and teardown ----

NetIceCore* net_ice_core_create(const NetIceCoreDesc* desc, Allocator* allocator, u64 now);
void net_ice_core_destroy(NetIceCore* agent);

// ---- Servers and gathering ----

// The server's index, or -1 when refused (9th server, 5th TURN server, STUN not over UDP). A server
// equal to one present (kind, transport, address) only gets its credentials replaced.
i32 net_ice_core_add_server(NetIceCore* agent, const NetIceServerDesc* server);
const NetIceServerDesc* net_ice_core_server(const NetIceCore* agent, u32 index);
i32 net_ice_core_server_uses_stream(const NetIceCore* agent, u32 index);
// The byte stream to a TCP or TLS TURN server went up (1) or down (0).
void net_ice_core_set_stream_state(NetIceCore* agent, u32 server, u32 up, u64 now);
u32 net_ice_core_gathering_done(const NetIceCore* agent);
void net_ice_core_hold_gathering(NetIceCore* agent);
void net_ice_core_release_gathering(NetIceCore* agent);

// ---- Datagrams, events and time ----

enum {
    NET_ICE_CONSUMED = 0,
    NET_ICE_APPLICATION = 1,
    NET_ICE_NOT_OURS = 2,
};

i32 net_ice_core_receive(NetIceCore* agent, const NetIceInbound* inbound, u64 now, NetIcePayload* out);
i32 net_ice_core_next_datagram(NetIceCore* agent, NetIceDatagram* out);
i32 net_ice_core_next_event(NetIceCore* agent, NetIceEvent* out);
void net_ice_core_update(NetIceCore* agent, u64 now);
u64 net_ice_core_next_wake(const NetIceCore* agent);
u32 net_ice_core_change_count(const NetIceCore* agent);

// ---- Peers ----

// A handle (generation << 16 | slot), or -1 when every slot is used.
i32 net_ice_core_open_peer(NetIceCore* agent, u32 controlling, u32 relay_only);
void net_ice_core_close_peer(NetIceCore* agent, u32 handle);
void net_ice_core_restart_peer(NetIceCore* agent, u32 handle);
i32 net_ice_credentials_valid(String ufrag, String password);
// 1 when the call also renewed the local credentials (the remote side restarted).
i32 net_ice_core_set_remote_credentials(NetIceCore* agent, u32 handle, String ufrag, String password);
i32 net_ice_core_add_remote_candidate(NetIceCore* agent, u32 handle, const NetIceCandidate* candidate);
void net_ice_core_end_of_candidates(NetIceCore* agent, u32 handle);
void net_ice_core_remote_mdns(NetIceCore* agent, u32 handle);
void net_ice_core_local_credentials(const NetIceCore* agent, u32 handle, String* ufrag, String* password);
u32 net_ice_core_local_candidates(const NetIceCore* agent, u32 handle, NetIceCandidate* out, u32 capacity);
i32 net_ice_core_peer_accepts(const NetIceCore* agent, u32 handle, const NetIceCandidate* candidate);
u32 net_ice_core_peer_state(const NetIceCore* agent, u32 handle);
i32 net_ice_core_peer_route(NetIceCore* agent, u32 handle, NetIceRoute* out);
i32 net_ice_peer_path(const NetIceCore* agent, u32 handle, NetIcePath* out);
// A text of the peer's state and pairs for people; returns its length.
u32 net_ice_describe(const NetIceCore* agent, u32 handle, char* buffer, u32 capacity);
const char* net_ice_path_kind_name(u32 kind);

// ---- TURN framing ----

// Frames a payload for a relayed route (ChannelData or a Send indication); 0 when it does not fit
// or the route is not relayed.
u32 turn_wrap(NetIceCore* agent, const NetIceRoute* route, const u8* payload, u32 length, u8* out, u32 capacity);
u32 turn_wrap_overhead(const NetIceRoute* route, u32 length);
