// net_resume.h: the resume record of a session that may move off its WebSocket: the resume key
// (RESUME_ASK, RESUME_KEY, RESUME_END), per-channel message ids, the resend buffer of reliable
// messages the peer has not confirmed through RECEIVED, and the ids of reliable WebSocket records
// (SEQUENCE), which drop what was delivered already. Then the move itself (net_move.cpp: ATTACH,
// its matching on a server, ATTACH_OK, SWITCHED, the move back) and the client's race of QUIC
// against a WebSocket with its upgrade slot (net_client_race.cpp).
// Callers: the session protocol (control frames 8 to 14, HELLO and WELCOME, every reliable send),
// the WebSocket carrier (RECEIVED, reliable records) and the endpoint's update (matching, the
// client's race and upgrade steps, the end of a move).
// Threads: the thread running the endpoint's update.
// Errors: malformed frames close the session with 262 and their text; a resend buffer that would
// take the session past its buffer limit closes it with 265 "resume backlog over the limit"; an
// ATTACH naming no session, or claiming messages never sent, closes that connection with 258
// "resume refused" and leaves the WebSocket session as it was.
// Never: issues a key without the server's allow_resume, lets the resend buffer grow without bound
// while the peer confirms nothing, compares keys with an early exit, or delivers a message twice.
#pragma once

#include "lib/net/net_endpoint.h"

enum {
    NET_FRAME_RESUME_ASK = 8,
    NET_FRAME_RESUME_KEY = 9,
    NET_FRAME_ATTACH = 10,
    NET_FRAME_ATTACH_OK = 11,
    NET_FRAME_SWITCHED = 12,
    NET_FRAME_SEQUENCE = 13,
    NET_FRAME_RESUME_END = 14,
};

enum NetResumeState {
    NET_RESUME_ASKED = 1,
    NET_RESUME_KEY_KNOWN = 2,
    NET_RESUME_MOVED = 3,
    NET_RESUME_ENDED = 4,
};

struct NetResume {
    u32 state;                          // NetResumeState
    i32 awaiting_key;                   // client: WELCOME came, RESUME_KEY not yet
    i32 ids_on;                         // data streams carry the id of their first message
    u64 move_time_us;                   // server: when the session moved onto its new carrier
    u32 moved_back;                     // server: the new carrier failed and the session went back to its WebSocket
    u64 attach_client_id;               // server, attaching session: from ATTACH
    u64 client_expected[NET_CHANNELS];  // server, attaching session: from ATTACH
    u8 key[16];
    u64 next_send_id[NET_CHANNELS];
    u64 next_expected_id[NET_CHANNELS];
    u64 ws_id[NET_CHANNELS];  // id the next reliable WebSocket record of the channel carries
    // Entries {u64 id, u64 WebSocket position, u32 length, u32 channel, payload padded to 8}.
    u8* buffer;
    u32 read, end, capacity;
};

constexpr u32 NET_RESUME_ENTRY_HEAD = 24;

// Bytes one session may hold in its receive buffers and its resend buffer together.
static inline u64 net_session_buffer_limit(const NetEndpoint* e) {
    return 2ull * ((u64)e->desc.max_message_size + 16);
}

NetResume* net_resume_create(NetEndpoint* e);
// State 4, resend buffer freed; ids keep counting.
void net_resume_drop(NetEndpoint* e, NetResume* r);
void net_resume_free(NetEndpoint* e, NetSession* s);
// After every reliable send of a session with a record: takes the channel's next id and, while
// the record is in state 1 to 3, keeps the message with the WebSocket position it was sent at.
void net_resume_remember(NetEndpoint* e, NetSession* s, u32 channel, const u8* payload, u32 length, u64 ws_position);
// RECEIVED: drops entries the peer has taken in on the WebSocket.
void net_resume_trim(NetResume* r, u64 received);
static inline u32 net_resume_backlog(const NetResume* r) {
    return r ? r->end - r->read : 0;
}
// Control frames 8 to 14.
void net_session_resume_frame(NetEndpoint* e, NetSession* s, u64 kind, const u8* body, u32 length);
// Server, after WELCOME: a session with a record gets its key.
void net_resume_issue_key(NetEndpoint* e, NetSession* s);
// Client: the server keeps no resume state; the session is no longer movable.
void net_session_move_refused(NetEndpoint* e, NetSession* s);
// A reliable WebSocket record of a session with a record: dropped (already delivered), refused
// (a gap: 262 "message id gap") or delivered.
void net_session_accept_ws_id(NetEndpoint* e, NetSession* s, u32 channel, const u8* payload, u32 length);
// ---- moves (net_move.cpp) ----

// Server, ATTACH on a new connection's session: it names the session it comes to take over.
void net_session_attach(NetEndpoint* e, NetSession* s, const u8* body, u32 length);
// Pairs pending ATTACHes with the WebSocket sessions they name, over one endpoint (end of a lone
// server's update) or every slot of a host (its send step), since a moving session's new
// connection may land on another slot than its WebSocket.
void net_resume_match(NetEndpoint* endpoints, u32 count);
// Gives `to` (on endpoint b) the identity, record, WebSocket and waiting messages of `from` (on
// endpoint a, possibly b itself); `from` is freed without an event.
void net_session_move(NetEndpoint* a, NetSession* from, NetEndpoint* b, NetSession* to);
// Sends again every remembered message whose id is at least the peer's expected id.
void net_resume_resend(NetEndpoint* e, NetSession* s, const u64 expected[NET_CHANNELS]);
// Server: SWITCHED on the held WebSocket ends the move.
void net_resume_on_switched(NetEndpoint* e, NetSession* s);
// Server, when the new connection of a moved session closes before SWITCHED: the session goes
// back to the WebSocket it kept (SEQUENCE, then every remembered message). 1 when it lives on.
i32 net_session_move_back(NetEndpoint* e, NetSession* s);
// Server, per update: a move ends without SWITCHED handshake_timeout_ms after it happened.
void net_resume_tick(NetEndpoint* e, NetSession* s);
// ---- the client's carrier race (net_client_race.cpp) ----

// The main session's QUIC connection, else the upgrade session's, else null.
QuicConn* net_client_current_quic(const NetEndpoint* e);
// Per update for the main session of a client with ws_url: starts the WebSocket, settles the race.
void net_client_fallback_step(NetEndpoint* e, NetSession* s);
// Per update for the upgrade session: its QUIC connection, ATTACH, its end.
void net_client_upgrade_step(NetEndpoint* e, NetSession* u);
// Frees the upgrade session; the main session stops being movable (RESUME_END).
void net_client_upgrade_end(NetEndpoint* e, NetSession* u);
// ATTACH_OK on the upgrade session: the session moves onto it.
void net_client_attach_ok(NetEndpoint* e, NetSession* s, const u8* body, u32 length);

// A reliable message with id `id` (streams with message ids): dropped, refused or delivered alike.
void net_session_accept_id(NetEndpoint* e, NetSession* s, u32 channel, u64 id, const u8* payload, u32 length);
