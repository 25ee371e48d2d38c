// net_session.h: the qv/1 session protocol on a session of an endpoint: control frames (HELLO with
// its admission checks, WELCOME, QUALITY, GOODBYE, ECHO), incoming stream parsing into messages, the
// QUIC carrier's events, the send path onto channels and datagrams, the session tick and closing.
// Callers: the endpoint's update pump (events, tick), the netcode (send), tests.
// Threads: the thread running the endpoint's update.
// Never: logs tokens, secrets or proofs; trusts a length, id or count from the peer before bounding it.
#pragma once

#include "lib/net/net_endpoint.h"

enum {
    NET_FRAME_HELLO = 1,
    NET_FRAME_WELCOME = 2,
    NET_FRAME_QUALITY = 3,
    NET_FRAME_GOODBYE = 4,
    NET_FRAME_ECHO = 5,
    NET_FRAME_ECHO_REPLY = 6,
    NET_FRAME_KIND_MAX = 14,
};

constexpr u32 NET_HELLO_FIXED = 24;
constexpr u32 NET_HELLO_PROOF = 32;

// One incoming stream's unparsed bytes.
struct NetStreamIn {
    u64 id;
    i64 channel;  // -1 until the stream's first varint is read
    u8* buffer;
    u32 length, capacity;
    u32 control;
    u32 id_read;  // with message ids on: the stream's first id was read
    u64 next_id;  // with message ids on: the id of the stream's next message
    u32 fin;      // the stream ended while its bytes were held
};

// The proof a HELLO carries: HMAC-SHA-256(token secret, "qv/1 hello" || binding), the binding
// being the TLS transcript hash through the client's Finished.
void net_hello_proof(const u8 secret[32], const u8 binding[32], u8 out[32]);
// The binding of a session's carrier (zeros when it has none).
void net_session_binding(const NetSession* s, u8 out[32]);

// Grows a buffer of `used` bytes to hold `need` (256 bytes at first, doubling), keeping its bytes.
void* net_session_grow(NetEndpoint* e, void* old, u32 used, u32* capacity, u32 need);
// GOODBYE with the code and the session's reason.
void net_session_send_goodbye(NetEndpoint* e, NetSession* s, u32 code);
void net_session_control(NetEndpoint* e, NetSession* s, u64 kind, const u8* body, u32 length);
void net_session_hello(NetEndpoint* e, NetSession* s, const u8* body, u32 length);
void net_session_send_hello(NetEndpoint* e, NetSession* s);
void net_session_send_control(NetEndpoint* e, NetSession* s, u32 kind, const u8* body, u32 length);
void net_session_send_quality(NetEndpoint* e, NetSession* s);
void net_session_send_echo(NetEndpoint* e, NetSession* s);
// Appends stream bytes and parses them (control frames or messages).
void net_session_stream_bytes(NetEndpoint* e, NetSession* s, NetStreamIn* in, const u8* data, u32 length);
void net_session_control_open(NetEndpoint* e, NetSession* s, u64 stream);
// The NetStreamIn of a stream, made on first sight; null when the stream is ours or refused.
NetStreamIn* net_session_stream_state(NetEndpoint* e, NetSession* s, u64 id);
void net_session_quic_events(NetEndpoint* e, NetSession* s);
// Parses the data streams an upgrade session held before it became the session (frees finished ones).
void net_session_parse_held(NetEndpoint* e, NetSession* s);
// Reads one stream to its end or until it has nothing more (the stream's record made on first sight).
void net_session_read_stream(NetEndpoint* e, NetSession* s, u64 id);

// ---- WebTransport carrier (net_session_wt.cpp) ----

// 1 when the connection agreed "h3".
i32 net_session_alpn_is_h3(const QuicConn* conn);
// Makes and starts the session's HTTP/3 layer; the session's carrier becomes WebTransport.
void net_session_wt_start(NetEndpoint* e, NetSession* s);
// A readable stream of a WebTransport session: ours, or handed to HTTP/3 first.
void net_session_wt_readable(NetEndpoint* e, NetSession* s, u64 id);
// CONNECT, fatal HTTP/3 errors, the client's control stream, and the peer's close.
void net_session_wt_step(NetEndpoint* e, NetSession* s);

// Sends one message; 1 taken, 0 refused (bad handle, not open, channel >= 16, too long, no room).
i32 net_session_send(NetEndpoint* e, u32 session, u32 channel, const u8* data, u32 length, u32 reliable);
void net_session_push_channels(NetEndpoint* e, NetSession* s);
// One reliable message onto its channel's stream (a new stream's head names the channel and, with
// message ids on, `id`).
void net_session_channel_write(NetEndpoint* e, NetSession* s, u32 channel, u64 id, const u8* data, u32 length);

u64 net_session_close_deadline(const NetEndpoint* e, const NetSession* s);
void net_session_closing_step(NetEndpoint* e, NetSession* s);
void net_session_mark_closed(NetSession* s, u32 code, const char* reason);
// Per tick: pending control bytes, closing, handshake timeout, channels, statistics, QUALITY.
void net_session_tick(NetEndpoint* e, NetSession* s);

// ---- statistics and send budgets (net_session_stats.cpp) ----

void net_session_sample_stats(NetEndpoint* e, NetSession* s);
// The next interval starts now, from the counters of the session's carrier as they are.
void net_session_stats_restart(NetEndpoint* e, NetSession* s);
i32 net_session_stats(const NetEndpoint* e, u32 session, NetSessionStats* out);
// Largest unreliable payload the session can send now; 0 unless open.
u32 net_session_datagram_max(const NetEndpoint* e, u32 session);
// Bytes the pacer allows now (all ones = no limit); 0 unless open.
u32 net_session_pacing_budget(const NetEndpoint* e, u32 session, u32 size);
// Bytes of unreliable data the session may put on the wire now, at most net_session_datagram_max.
u32 net_session_allowance(const NetEndpoint* e, u32 session, u32 size);
void net_session_app_limited(NetEndpoint* e, u32 session);
// The QUIC connection's link figures at the endpoint's now, the allowance over `horizon_us`: 1 for
// an open session carried by a QUIC connection (plain or WebTransport), else 0 with `out` untouched.
i32 net_session_link_stats(const NetEndpoint* e, u32 session, u32 horizon_us, QuicLinkStats* out);
// Tells the socket's on_peer slot when the session's path becomes live and when it stops.
void net_session_report_path(NetEndpoint* e, NetSession* s);
