// net_ws.h: the WebSocket carrier: a NetSession over a WebSocket, one session-protocol record per
// binary message ([k] reliable on channel k < 16, [16 + k] unreliable, [32][varint kind][body]
// control). A server listens over TLS only, answers the HTTP/1.1 upgrade itself and reads and
// writes frames itself; a client uses the platform's WebSocket client ("wss://" only). HELLO's
// proof binds to the TLS exporter of the connection under the label "EXPORTER-qv/1 hello", so a
// token and proof seen on one connection admit nobody on another. With an endpoint send rate a
// stream controller paces each connection from the peer's RECEIVED reports; a server session may
// run over a simulated link (lag, jitter, rate, loss of unreliable records: net_ws_sim.cpp).
// Callers: the endpoint (listen, its update: accept and the per-session steps; session free) and the
// session protocol (records out, the binding of HELLO's proof, closing).
// Threads: the thread running the endpoint's update; the platform's TCP and WebSocket objects do
// their I/O on the platform's threads and are only polled here.
// Errors: a bad upgrade gets an HTTP refusal and closes with 262 "WebSocket upgrade refused"; bad
// frames and records close the session with 262 or 265 and a reason; a lost connection is 267.
// Never: listens or connects without TLS, accepts text frames (they close the connection), keeps
// more than max_message_size + 64 bytes (8 KiB before the upgrade) of a peer's unread bytes, or
// starts a session for a peer over its accept rate or past the cap on sessions before HELLO.
#pragma once

#include "lib/net/net_endpoint.h"
#include "lib/net/net_sim.h"
#include "lib/quic/quic_cc.h"
#include "lib/rng.h"
#include "os/os_tcp.h"
#include "os/os_ws.h"

constexpr u32 NET_WS_CONTROL = 32;
constexpr u32 NET_WS_UNRELIABLE = 16;
constexpr u32 NET_FRAME_RECEIVED = 7;
constexpr u32 NET_WS_HEAD_ROOM = 10;             // frame header room kept in front of a record
constexpr u32 NET_WS_REQUEST_MAX = 8192;         // an upgrade request longer than this is refused
constexpr u32 NET_WS_UNRELIABLE_QUEUE = 0x8000;  // unreliable messages give way past this backlog
// Accepts per source address: a burst of NET_WS_ACCEPT_BURST, then one per NET_WS_ACCEPT_STEP_US.
constexpr u32 NET_WS_ACCEPT_SLOTS = 256;
constexpr u64 NET_WS_ACCEPT_STEP_US = 100000;
constexpr u64 NET_WS_ACCEPT_BURST = 8;
constexpr u64 NET_WS_LINGER_US = 1000000;
static const char NET_WS_EXPORTER_LABEL[] = "EXPORTER-qv/1 hello";

// The server's certificate and private key as PKCS#12 bytes and their password: given by the
// caller (the certificate manager, or a test), never made here.
struct NetWsIdentity {
    const void* pfx;
    u32 pfx_length;
    const char* password;
};

// One record held by a session's link simulation; the record follows this head, with
// NET_WS_HEAD_ROOM bytes in front of it for the frame header (nothing when dropped).
struct NetWsSimSegment {
    NetWsSimSegment* next;
    u64 release_us;
    u32 length;
    u32 dropped;
};

struct NetWsSimQueue {
    NetWsSimSegment* head;
    NetWsSimSegment* tail;
    u64 last_release_us;
    u64 busy_until_us;
};

enum {
    NET_WS_SIM_SENT = 0,      // what the server sends: the profile's `recv` settings
    NET_WS_SIM_RECEIVED = 1,  // what it receives: the profile's `send` settings
};

// Lag, jitter, loss of unreliable records and a rate limit for one server-side session; other
// profile fields do not apply to a byte stream.
struct NetWsSim {
    NetSimProfile profile;
    Pcg32 rng;
    NetWsSimQueue queues[2];
};

// One WebSocket under a session.
struct NetWsConn {
    OsWebSocket* client;  // client side
    OsTcpConn* tcp;       // server side
    u8* recv;
    u32 recv_length, recv_capacity;
    u8* fragment;  // a fragmented message being put together
    u32 fragment_length, fragment_capacity, fragment_open;
    u32 upgraded;         // server: 101 sent
    u32 close_sent;       // server: close frame or refusal sent, sending side shut
    u32 client_closed;    // client: closed by this side
    u32 bound;            // binding holds the exporter's output
    u32 standby;          // the session moved to another carrier; kept to drain and close
    u32 sends_suspended;  // client: the WebSocket died while a move was under way
    u32 close_received;   // standby: the peer's close frame came
    u64 linger_deadline_us;
    OsNetAddress peer;  // server: the client's address, port 0
    u64 bytes_received, bytes_received_reported, bytes_sent;
    // Paces what goes onto the connection from the peer's RECEIVED reports; made only when the
    // endpoint has a send rate.
    QuicStreamCc* cc;
    NetWsSim* sim;  // server only
    u8 binding[32];
};

struct NetWsEndpoint {
    OsTcpListener* listener;
    u8* scratch;  // records are assembled NET_WS_HEAD_ROOM bytes in
    u32 scratch_capacity;
    u64 accept_seed;
    u64 accept_next[NET_WS_ACCEPT_SLOTS];  // per address hash: when the next accept is free
    u64 accepts_over_rate;                 // closed at once: the address's accept rate
    u64 accepts_over_cap;                  // closed at once: the cap on sessions before HELLO
    u32 sessions;
    u32 sims;
    u32 listener_borrowed;  // given by net_endpoint_set_listener: its owner closes it
};

// ---- server ----

// Starts the TLS listener (address null = 127.0.0.1, port 0 = any free one): 1, or 0 when the
// identity is missing or refused or the port cannot be bound.
i32 net_ws_listen(NetEndpoint* e, const char* address, u16 port, const NetWsIdentity* identity);
// Replaces the identity for later accepts (a renewed certificate): 1 replaced, 0 refused.
i32 net_ws_set_identity(NetEndpoint* e, const NetWsIdentity* identity);
u16 net_ws_port(const NetEndpoint* e);
// Hands the endpoint a TLS listener opened elsewhere (a certificate store's); the endpoint accepts
// from it and leaves closing it to its owner. 0 when the endpoint already listens or is a client.
i32 net_endpoint_set_listener(NetEndpoint* e, OsTcpListener* listener);
// Takes every pending connection of the listener.
void net_ws_accept(NetEndpoint* e);
// One step of a server session whose carrier is the WebSocket (may free the session).
void net_ws_server_tick(NetEndpoint* e, NetSession* s);
void net_ws_endpoint_free(NetEndpoint* e);

// ---- client ----

// The main session on a WebSocket to desc.ws_url: closed at once with 267 "WebSocket refused" when
// the URL is not "wss://" or nothing could be started, "no carrier configured" without a URL.
void net_client_init_ws(NetEndpoint* e, const NetEndpointDesc* desc, Allocator* allocator, const u8* token,
                        u32 token_length, const u8* token_secret, u64 now, u64 wall_s);
// 1 when a WebSocket carrier was started for the session.
i32 net_session_ws_connect(NetEndpoint* e, NetSession* s);
void net_ws_client_tick(NetEndpoint* e, NetSession* s);

// ---- both sides ----

// 1 sent or queued, 0 not sent (unreliable: dropped behind a backlog; reliable: the session closes).
i32 net_ws_send_message(NetEndpoint* e, NetSession* s, u32 channel, const u8* payload, u32 length, u32 reliable);
void net_ws_send_control(NetEndpoint* e, NetSession* s, u32 kind, const u8* body, u32 length);
// RECEIVED when bytes arrived since the last one.
void net_ws_send_received(NetEndpoint* e, NetSession* s);
// One received record into the session protocol.
void net_ws_on_record(NetEndpoint* e, NetSession* s, const u8* record, u32 length);
// Server: walks the buffered bytes frame by frame (pings, close, fragments, records).
void net_ws_parse_frames(NetEndpoint* e, NetSession* s);
// Server: the upgrade step over the buffered request; 1 once upgraded.
i32 net_ws_upgrade(NetEndpoint* e, NetSession* s);
NetWsConn* net_ws_conn_create(NetEndpoint* e);
void net_ws_conn_free(NetEndpoint* e, NetSession* s);
// The connection taken over by a session of another endpoint (another slot of a host): a copy
// made from `to`'s allocator, every piece of the old one freed to `from`'s; the session count
// moves with it.
NetWsConn* net_ws_conn_move(NetEndpoint* to, NetEndpoint* from, NetWsConn* c);
// The session becomes closed and its WebSocket is closed from this side.
void net_ws_close(NetEndpoint* e, NetSession* s);
// Ends the held WebSocket of a moved session (the session lives on): a server sends its close and
// lingers, a client closes at once.
void net_ws_standby_close(NetEndpoint* e, NetSession* s);
// Server: one step of the held WebSocket of a moved session (records still flow into it).
void net_ws_standby_tick(NetEndpoint* e, NetSession* s);
// Appends peer bytes to the receive buffer as a read would (fuzzing and tests of the parsers).
void net_ws_take_bytes(NetEndpoint* e, NetSession* s, const u8* data, u32 length);
// Bytes the stream controller lets the session put on the connection now (look-ahead `asked`):
// all ones without a controller or before the peer's first RECEIVED.
u64 net_ws_stream_allowance(const NetEndpoint* e, const NetSession* s, u64 asked);
// ---- link simulation of server sessions (net_ws_sim.cpp) ----

// Gives a server session's WebSocket the profile: never a client's; an all-zero profile makes no
// simulator (an existing one takes it and passes everything).
void net_ws_sim_attach(NetEndpoint* e, NetSession* s, const NetSimProfile* profile);
// The session's profile, all zero without a simulator.
void net_ws_sim_profile(const NetSession* s, NetSimProfile* out);
// Queues a record written at a net_ws_scratch position: 1 (the link takes everything).
i32 net_ws_sim_send(NetEndpoint* e, NetSession* s, const u8* record, u32 length);
// 1 when the unreliable record to send is lost on the simulated link.
i32 net_ws_sim_loses_sent(NetWsConn* c);
// A received record into the incoming queue (unreliable ones may be lost there).
void net_ws_sim_receive(NetEndpoint* e, NetSession* s, const u8* record, u32 length);
// Sends what is due outgoing, then hands over what is due incoming; `all` sends every outgoing
// record at once (before the close frame).
void net_ws_sim_flush(NetEndpoint* e, NetSession* s, i32 all);
// Earliest release time of the two queues; all ones when both are empty.
u64 net_ws_sim_next_due(const NetSession* s);
void net_ws_sim_free(NetEndpoint* e, NetWsConn* c);
// The simulator and its held records rebuilt from `to`'s allocator, the old ones freed to `from`'s.
NetWsSim* net_ws_sim_move(NetEndpoint* to, NetEndpoint* from, NetWsSim* sim);
// A server frame header written into the room in front of `payload`; the frame's start.
u8* net_ws_frame_head(u8* payload, u32 opcode, u32 length);
// The controller's RTT figures: 1 when it has a sample.
i32 net_ws_rtt(const NetSession* s, u64* smoothed, u64* variation, u64* minimum);
