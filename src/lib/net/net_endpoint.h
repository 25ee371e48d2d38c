// net_endpoint.h: NetEndpoint, the one object through which the netcode runs a server or a client:
// its table of sessions named by handles (generation << 16 | slot), its event ring and the list of
// messages received by the last update, and the close path every carrier shares.
// Callers: the netcode (desc default, one init, per tick update, poll events, recv, send, flush;
// deinit last) and the transport's own modules (session alloc, free, fail, event and message push).
// Threads: an endpoint is used by one thread at a time; only `shared_session_count` is shared with
// other endpoints (atomic).
// Errors: failures are results (0 or null) and one disconnected event per session with a close
// code and reason; invalid handles are ignored; max_sessions past its limit is a fatal assertion.
// Never: starts a thread, reads a clock, allocates per datagram, or drops an event.
#pragma once

#include <atomic>

#include "lib/crypto/crypto_rng.h"
#include "lib/memory.h"
#include "lib/net/net_sim.h"
#include "lib/net/net_socket.h"
#include "lib/quic/h3.h"
#include "lib/quic/quic_conn.h"
#include "lib/quic/quic_map.h"
#include "lib/quic/quic_server.h"

constexpr u32 NET_SESSION_NONE = 0xFFFFFFFFu;
constexpr u32 NET_CHANNELS = 16;
// 65520 admitted + 16 spare slots = 65536 slots, numbered 0 to 65535. The top slot's generation
// wraps at 65534, so no generation and slot pair spells NET_SESSION_NONE.
constexpr u32 NET_MAX_SESSIONS = 65520;
constexpr u32 NET_SPARE_SLOTS = 16;
constexpr u32 NET_SLOT_BLOCK = 64;
constexpr u32 NET_REASON_MAX = 63;  // local reason text, without its terminator
constexpr u32 NET_PEER_REASON_MAX = 64;
constexpr u32 NET_TOKEN_MAX = 164;
constexpr u32 NET_SEND_RECORDS = 64;
constexpr u32 NET_SEND_BUFFER = 128 * 1024;
constexpr u32 NET_SCRATCH = 64 * 1024;
constexpr u32 NET_DATAGRAM_MAX = 2048;
// Message bytes (payloads and records) one update may take in; the payload arena reserves 64 MiB.
// Past it the session whose message would overflow is closed rather than memory running out.
constexpr u64 NET_UPDATE_MESSAGE_BUDGET = 48ull << 20;
// Sessions still before HELLO: at most the spare slots in all and a few per source address, so
// peers that never authenticate cannot take the slots admitted sessions need.
constexpr u32 NET_PENDING_MAX = NET_SPARE_SLOTS;
constexpr u32 NET_PENDING_PER_ADDRESS = 4;
// Receive batches one update reads before it lets the tick go on.
constexpr u32 NET_RECV_BATCHES_MAX = 64;

enum {
    NET_CLOSE_NORMAL = 0,
    NET_CLOSE_H3_NO_ERROR = 256,  // the QUIC code under a WebTransport session; reported as 0
    NET_CLOSE_VERSION = 257,
    NET_CLOSE_REFUSED = 258,
    NET_CLOSE_TOKEN_EXPIRED = 259,
    NET_CLOSE_TOKEN_USED = 260,
    NET_CLOSE_SERVER_FULL = 261,
    NET_CLOSE_PROTOCOL = 262,
    NET_CLOSE_HANDSHAKE_TIMEOUT = 263,
    NET_CLOSE_BY_SERVER = 264,
    NET_CLOSE_TOO_BIG = 265,
    NET_CLOSE_TIMEOUT = 266,
    NET_CLOSE_CARRIER = 267,
};

enum NetSessionState {
    NET_SESSION_FREE = 0,
    NET_SESSION_CONNECTING = 1,
    NET_SESSION_OPEN = 2,
    NET_SESSION_CLOSING = 3,
    NET_SESSION_CLOSED = 4,
};

enum NetCarrierKind {
    NET_CARRIER_QUIC = 0,
    NET_CARRIER_WEBTRANSPORT = 1,
    NET_CARRIER_WEBSOCKET = 3,
    NET_CARRIER_RTC = 4,
    NET_CARRIER_UDP = 6,
};

enum {
    NET_EVENT_CONNECTED = 1,
    NET_EVENT_DISCONNECTED = 2,
    NET_EVENT_MOVED_IN = 3,
};

struct NetTokenCache;
struct NetUdpEndpoint;
struct NetUdpGlue;
struct NetRtcPeer;
struct NetRtcEndpoint;
struct NetWsConn;
struct NetResume;
struct NetWsEndpoint;

struct NetEndpointDesc {
    QuicConfig quic;
    void* cert;  // NetCert serving the QUIC server's identity, or null for the identity in quic.tls
    u32 game_version;
    u64 rpc_set_hash;
    u64 schema_hash;
    u64 token_app_id;
    u8 token_key[32];
    NetTokenCache* token_cache;  // used-token table; null turns the replay check off
    std::atomic<u32>* shared_session_count;
    u32 max_sessions;
    u32 max_message_size;
    u32 handshake_timeout_ms;
    u32 stats_interval_ms;
    u32 quic_retry;
    u8 endpoint_id;
    u32 use_webtransport;
    H3Config h3;
    u32 send_rate;
    u32 send_interval_us;
    // WebSocket client: a "wss://" URL (never plain), and the server leaf's SHA-256 for a
    // self-signed server (null: the chain is verified).
    const char* ws_url;
    const u8* ws_pin;
    // UDP carrier plain mode (no authentication tags), honoured in the test build only, and only
    // with local peers: udp_plain_public is refused.
    u32 udp_plain;
    u32 udp_plain_public;
    u32 allow_resume;  // server: WebSocket sessions may ask for a resume key
    u32 ws_delay_ms;   // client with ws_url: how long QUIC races alone before the WebSocket starts
};

struct NetSessionStats {
    u32 min_rtt_us, srtt_us, rttvar_us;
    u32 send_loss_ppm, recv_loss_ppm;  // over the last interval, in millionths
    u32 send_rate, recv_rate;          // bytes per second over the last interval
    u32 unsent_bytes;                  // written and not on the wire yet; all ones past u32
    u32 resume_backlog;
    u32 peer_loss_ppm, peer_rtt_us, peer_recv_rate;
    u64 packets_sent, packets_lost, bytes_sent;
    u64 packets_dropped, probe_timeouts, datagrams_dropped;  // copied from the QUIC connection
};

// Outgoing state of one message channel: its stream and the bytes not yet taken by it.
struct NetChannelOut {
    i64 stream;  // -1 none
    u8* pending;
    u32 length;
    u32 capacity;
};

struct NetSession {
    u32 state;  // NetSessionState
    u16 generation;
    u32 slot;
    QuicConn* quic;
    u32 carrier;  // NetCarrierKind
    H3Session* wt;
    NetUdpGlue* udp;  // the UDP carrier's connection, when that is the carrier
    NetRtcPeer* rtc;  // the WebRTC carrier's DTLS and SCTP, when that is the carrier
    NetWsConn* ws;    // the WebSocket carrier's connection, when that is the carrier
    NetResume* resume;  // the resume record of a session that may move off its WebSocket
    NetSim* sim;        // server: the link simulation of this session's datagrams, or null
    u32 attaching;      // came to take over another session (ATTACH)
    u32 attach_sent;    // client upgrade session: ATTACH went out
    u32 upgrade;        // client: the second slot, racing to take over the main session
    u32 settled;
    u32 ws_failed;  // client racing QUIC: its WebSocket failed, and QUIC goes on alone
    i32 local_close;
    u32 carrier_code;
    u64 last_recv_us;
    u64 next_echo_us;
    u64 bytes_in, bytes_out;
    u32 srtt_us, rttvar_us, min_rtt_us;
    u64 client_id;
    u8 user_data[64];
    i64 control_stream;  // -1 none
    NetChannelOut control_out;
    NetChannelOut channels[NET_CHANNELS];
    QuicMap streams;  // incoming stream id -> its record
    u64 created_us, next_quality_us, last_sample_us;
    i32 local_code;
    u64 close_deadline_us;
    i32 peer_closed;
    u32 peer_code, peer_reason_len;
    u8 peer_reason[NET_PEER_REASON_MAX];
    char reason[NET_REASON_MAX + 1];
    u32 reason_len;
    i32 event_posted;
    i32 counted;
    i32 path_reported;
    OsNetAddress path;
    u32 control_ready;
    u32 recv_buffered;                          // bytes held by all of the session's NetStreamIn buffers together
    u32 peer_loss_ppm, peer_rtt_us, peer_rate;  // the peer's last QUALITY
    u64 echo_sent_us;                           // clock value of the ECHO we wait a reply for
    u32 echo_waiting;
    NetSessionStats stats;
    // Counter values at the last sample (last_sample_us) for the interval figures.
    u64 base_expected, base_received, base_lost, base_acked, base_bytes_in, base_bytes_out;
};

struct NetEvent {
    u32 kind;
    u32 session;
    u64 client_id;
    u32 code;
    u32 by_peer;
    u32 reason_len;
    u8 reason[64];
    u8 user_data[64];
    u32 previous_session;
    u32 previous_endpoint;
    u32 reserved;
};

struct NetMessage {
    u32 session;
    u32 channel;
    u32 reliable;
    u32 zero0;
    const u8* data;  // in the endpoint's arena until the next update; null when empty
    u32 length;
    u32 zero1;
};

struct NetEndpoint {
    NetEndpointDesc desc;
    u32 is_server;
    Allocator* allocator;
    Arena* arena;  // message payloads of one update
    Allocator arena_alloc;
    CryptoRng rng;
    NetSocket socket;
    // Server link simulation (net_endpoint_sim.cpp): the server-wide profile, which every session
    // takes at its start; `sim` holds datagrams of no session (handshakes before a session exists,
    // stateless replies). Sessions with a simulator of their own are counted in session_sims;
    // sim_scan and sim_dry are the send pass's place among them.
    NetSimProfile sim_profile;
    u32 sim_on;
    NetSim* sim;
    u32 session_sims;
    u32 sim_scan;
    u32 sim_dry;
    NetSession* carrier_source;  // server: the session the carriers' last datagram belongs to, or null
    QuicServer server;
    // Session table: blocks of 64 slots, made on demand and kept until deinit.
    NetSession** blocks;
    u32 slots_made;
    u32* free_slots;
    u32 free_count;
    u32 slot_limit;
    NetEvent* events;
    u32 event_head, event_count, event_capacity;
    NetMessage* messages;
    u32 message_count, message_capacity, message_read;
    NetDatagram* recv_records;
    u8* recv_buffer;
    u32 recv_count, recv_size;
    NetDatagram send_records[NET_SEND_RECORDS];
    u8* send_buffer;
    u32 send_queued, send_sent;
    NetDatagram quic_records[NET_SEND_RECORDS];
    u8* scratch;
    u32 admitted;
    u64 now_us;
    u64 wall_s_at_init;
    u64 now_at_init;
    u32 main_session;             // client
    u32 upgrade_session;          // client: the slot a session may move onto
    u32 pending_attach;           // server: ATTACHes not matched yet
    OsNetAddress server_address;  // client
    u8 token[NET_TOKEN_MAX];
    u32 token_length;
    u8 token_secret[32];  // client: proves in HELLO that it holds the token's secret
    u64 message_bytes;    // message bytes the current update took in (see NET_UPDATE_MESSAGE_BUDGET)
    u32 flushed;
    NetUdpEndpoint* udp;  // the UDP carrier's state (servers always; clients on that carrier)
    struct NetCertIdentity* identity;  // taken from desc.cert (net_cert.h), null when none
    struct NetHostSlot* host_slot;     // the host slot (net_host.h) this endpoint serves, or null
    NetRtcEndpoint* rtc;  // the WebRTC carrier's certificate and output state, once used
    NetWsEndpoint* ws;    // the WebSocket listener's state (servers that listen)
};

void net_endpoint_desc_default(NetEndpointDesc* desc);
void net_server_init(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const NetSocket* socket,
                     u64 now, u64 wall_s);
// QUIC (or WebTransport with use_webtransport) client; the main session starts connecting.
// token_secret (32 bytes, null = zeros) is the secret the token seals: HELLO proves it is known.
void net_client_init(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const NetSocket* socket,
                     const OsNetAddress* server, const u8* token, u32 token_length, const u8* token_secret, u64 now,
                     u64 wall_s);
// The same on the UDP carrier: hellos with the token, then the carrier's own handshake.
void net_client_init_udp(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const NetSocket* socket,
                         const OsNetAddress* server, const u8* token, u32 token_length, const u8* token_secret, u64 now,
                         u64 wall_s);
// The same on WebRTC: the main session waits for the server's "rtc" line (net_client_rtc_answer).
void net_client_init_rtc(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const NetSocket* socket,
                         const u8* token, u32 token_length, const u8* token_secret, u64 now, u64 wall_s);
void net_endpoint_deinit(NetEndpoint* e);
// Server link simulation (null = all zero, which passes everything). The server-wide profile goes
// to every session, now and later, and to datagrams of no session. A client takes a NetSim at init
// instead (logged as an error here).
void net_server_set_sim(NetEndpoint* e, const NetSimProfile* profile);
// One session's own profile, on any carrier: what the server sends to and receives from that
// session's peer. A bad handle is logged as an error and changes nothing.
void net_session_set_sim(NetEndpoint* e, u32 session, const NetSimProfile* profile);
// 1 and the session's profile (all zero without one), 0 and zeros for a bad handle or a client.
i32 net_session_get_sim(const NetEndpoint* e, u32 session, NetSimProfile* out);

// 1 and the oldest event, or 0 when none.
i32 net_endpoint_poll_event(NetEndpoint* e, NetEvent* out);
// 1 and the next message the last update received, or 0.
i32 net_endpoint_recv(NetEndpoint* e, NetMessage* out);

void net_session_close(NetEndpoint* e, u32 session, const char* reason);
i32 net_session_is_open(const NetEndpoint* e, u32 session);
i32 net_session_peer(const NetEndpoint* e, u32 session, OsNetAddress* out);

// ---- for the transport's own modules ----

// The session a handle names, or null when the handle is none, stale or its slot free.
NetSession* net_session_get(const NetEndpoint* e, u32 session);
static inline u32 net_session_handle(const NetSession* s) {
    return ((u32)s->generation << 16) | s->slot;
}
// How long a session may hear nothing before it ends: the QUIC configuration's idle timeout (a
// configuration of 0 takes the default 10 s), in microseconds.
static inline u64 net_idle_timeout_us(const NetEndpoint* e) {
    return (u64)(e->desc.quic.idle_timeout_ms ? e->desc.quic.idle_timeout_ms : 10000) * 1000;
}
// The session runs on its WebSocket (one kept after a move is held, not used).
static inline i32 net_session_on_ws(const NetSession* s) {
    return s->ws && s->carrier == NET_CARRIER_WEBSOCKET;
}
NetSession* net_session_alloc(NetEndpoint* e, QuicConn* quic);
void net_session_free(NetEndpoint* e, NetSession* s);
// Frees the session's incoming stream states, control and channel send states and HTTP/3 layer.
void net_session_release_streams(NetEndpoint* e, NetSession* s);
void net_session_fail(NetEndpoint* e, NetSession* s, u32 code, const char* reason);
const OsNetAddress* net_session_peer_address(const NetSession* s);
void net_endpoint_push_event(NetEndpoint* e, const NetEvent* event);
// Copies the payload into the update's arena.
void net_endpoint_push_message(NetEndpoint* e, NetSession* s, u32 channel, u32 reliable, const u8* data, u32 length);
// Posts the session's one disconnected event: its code and reason, the peer's when the peer closed.
void net_session_post_disconnect(NetEndpoint* e, NetSession* s);
void net_server_on_conn_freed(void* user, QuicConn* conn);
// Keeps at most NET_REASON_MAX characters of text (null = empty).
void net_session_set_reason(NetSession* s, const char* text);

// ---- update pump and datagram flow (net_endpoint_pump.cpp) ----

// The per-tick pump: receive, carriers and sessions, send.
void net_endpoint_update(NetEndpoint* e, u64 now);
// End of tick: push queued data of open sessions, then the send pass.
void net_endpoint_flush(NetEndpoint* e, u64 now);
// Earliest time (µs) the endpoint needs an update; all ones when nothing is pending.
u64 net_endpoint_next_wake(const NetEndpoint* e);
void net_endpoint_receive_pass(NetEndpoint* e);
void net_endpoint_dispatch(NetEndpoint* e, const OsNetAddress* peer, const u8* data, u32 length);
void net_endpoint_send_flush(NetEndpoint* e);
// The carriers' next datagram (at most NET_DATAGRAM_MAX bytes) and its peer; 0 when none.
u32 net_endpoint_carrier_next(NetEndpoint* e, u8* out, OsNetAddress* peer);
// Appends one datagram already written at the send buffer's write position to the batch, joining
// it to the previous record as one more segment where the socket sends segmented records.
void net_endpoint_queue_datagram(NetEndpoint* e, u8* data, u32 length, const OsNetAddress* peer);
void net_server_flush_quic_queue(NetEndpoint* e);
// ---- server link simulation (net_endpoint_sim.cpp) ----

// Gives a server session the profile: a WebSocket carrier takes it into its delay queues; datagram
// carriers get a NetSim (made only for a profile that is not all zero; a live one takes the new
// values and keeps its held datagrams).
void net_session_apply_sim(NetEndpoint* e, NetSession* s, const NetSimProfile* profile);
void net_session_sim_free(NetEndpoint* e, NetSession* s);
// A moving session's simulator goes with it from `from` on endpoint a to `to` on endpoint b.
void net_session_move_sim(NetEndpoint* a, NetSession* from, NetEndpoint* b, NetSession* to);
// The simulator a received datagram passes (its session's, else the server-wide one when on), or
// null when it is dispatched at once.
NetSim* net_endpoint_incoming_sim(NetEndpoint* e, const OsNetAddress* peer, const u8* data, u32 length);
// Every held incoming datagram now due is dispatched.
void net_endpoint_sim_drain_incoming(NetEndpoint* e);
// The send pass's next datagram: through the simulators when there are any; 0 when none is due.
u32 net_endpoint_next_outgoing(NetEndpoint* e, u8* out, OsNetAddress* peer);
// 1 when a datagram a carrier sends outside the send pass was taken by the session's simulator.
i32 net_session_sim_offer(NetEndpoint* e, NetSession* s, const NetDatagram* d);
// Earliest due time of any simulator the endpoint holds.
u64 net_endpoint_sim_next_due(const NetEndpoint* e);

// 1 when a session may start before HELLO for a peer at `from` (the caps on such sessions in all
// and per source address leave room).
i32 net_server_may_start(NetEndpoint* e, const OsNetAddress* from);
