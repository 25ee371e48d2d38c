// net_rtc.h: the WebRTC data-channel carrier of a NetSession (carrier kind 4): DTLS over the
// datagrams the ICE transport carries to one peer (by its pseudo address), one SCTP association
// inside DTLS, and the fixed stream map: stream 0 the qv/1 control frames (frame type varint, then
// the body), streams 1 to 16 the reliable channels in pieces behind a one-byte "more follows" flag,
// stream 17 unreliable messages (unordered, never retransmitted) behind a channel byte. Every
// message carries PPID 53. The peers agree on DTLS and SCTP parameters by one "rtc" signalling line
// each way; each endpoint presents a self-signed certificate a server replaces after 14 days.
// Callers: the endpoint (init, dispatch of DTLS datagrams, send pass, update, free) and the session
// protocol (control frames, messages, sizes of sessions whose carrier is NET_CARRIER_RTC); the
// netcode for the signalling line, accept and answer.
// Threads: the thread running the endpoint's update.
// Errors: peer faults close the session with a code and reason (0x106 bad messages, 0x109 too big,
// 0x10b carrier closed); a refused "rtc" line or accept returns 0 or all ones and changes nothing.
// Never: uses a data-channel establishment protocol (the streams are fixed on both sides), holds
// more than NET_RTC_PENDING_MAX bytes of pieces SCTP has not taken for a session (a peer that never
// reads closes the session instead), or trusts a peer certificate other than the signalled one.
#pragma once

#include "lib/net/net_dtls.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_sctp.h"
#include "lib/string_builder.h"

constexpr u32 NET_RTC_PPID = 53;
constexpr u32 NET_RTC_STREAMS = 18;
constexpr u32 NET_RTC_DATAGRAM_STREAM = 17;
constexpr u32 NET_RTC_PACKET = 1200;            // SCTP packets are built in this much
constexpr u64 NET_RTC_SCTP_QUEUE = 2097152;     // what the carrier lets SCTP queue per session
constexpr u64 NET_RTC_PENDING_MAX = 8388608;    // pieces held back per session before it closes
constexpr u64 NET_RTC_CERT_VALIDITY = 2592000;  // 30 days
constexpr u64 NET_RTC_CERT_ROTATION = 1209600;  // 14 days
constexpr u32 NET_RTC_LINE_MIN = 160;

struct NetRtcParams {
    OsNetAddress address;  // the ICE transport's pseudo address of the peer (filled by the caller)
    u8 fingerprint[32];
    u32 setup;  // 1 actpass, 2 active, 3 passive
    u32 sctp_port;
    u32 max_message_size;  // 4294967295 for no limit
};

// One piece SCTP did not take yet: this head, then its bytes.
struct NetRtcPiece {
    NetRtcPiece* next;
    u32 stream;
    u32 length;
};

struct NetRtcChannelIn {
    u8* data;
    u32 length;
    u32 capacity;
};

struct NetRtcPeer {
    NetEndpoint* endpoint;
    NetSession* session;
    OsNetAddress peer_address;
    u8 peer_fingerprint[32];
    u32 peer_setup;
    u32 peer_sctp_port;
    u32 peer_max_message;  // 0 read as 65536
    u32 params_set;
    DtlsCert* cert;  // counted reference
    Dtls* dtls;
    SctpAssoc* sctp;
    u32 dtls_up;
    u32 closing, failed, drained;
    u32 sctp_opened;  // the carrier was marked up once
    NetRtcPiece* pending_head;
    NetRtcPiece* pending_tail;
    u64 pending_bytes;
    NetRtcChannelIn channels[NET_CHANNELS];
};

// The carrier's state on one endpoint.
struct NetRtcEndpoint {
    DtlsCert* cert;   // current certificate (the endpoint's reference)
    u64 rotate_at_s;  // wall-clock seconds
    u32 sessions;
    u32 cursor;
    u32 last_sender;
    u8 scratch[NET_RTC_PACKET];
    u8* assembly;
    u32 assembly_capacity;
};

// ---- signalling and session set-up ----

// "rtc <role> <port> <max message size> <fingerprint>", zero-terminated; its length without the zero,
// or 0 when capacity is below 160.
u32 net_rtc_signal_line(u32 setup, u16 sctp_port, u32 max_message_size, const u8 fingerprint[32], char* out,
                        u32 capacity);
// 1 when the line is an "rtc" line (the address is left for the caller); else 0 and the line belongs
// to the ICE transport.
i32 net_rtc_signal_parse(String line, NetRtcParams* out);
u32 net_rtc_setup_role(u32 peer_setup);
// The endpoint's current certificate, replaced first when `rotate` is set and it is due.
DtlsCert* net_endpoint_dtls_cert(NetEndpoint* e, u32 rotate);
const u8* net_endpoint_dtls_fingerprint(NetEndpoint* e);
// Session handle, or NET_SESSION_NONE.
u32 net_server_accept_rtc(NetEndpoint* e, const NetRtcParams* params);
i32 net_client_rtc_answer(NetEndpoint* e, const NetRtcParams* params);
// The client's main session on this carrier, holding the endpoint's certificate.
void net_rtc_client_start(NetEndpoint* e);

// ---- the endpoint's carrier operations ----

// 1 when a WebRTC session took the datagram.
i32 net_rtc_recv(NetEndpoint* e, const OsNetAddress* peer, const u8* data, u32 length);
// The WebRTC session of a peer address, or null.
NetSession* net_rtc_find_session(const NetEndpoint* e, const OsNetAddress* peer);
// The next datagram (out holds NET_DATAGRAM_MAX bytes); 0 when none.
u32 net_rtc_poll(NetEndpoint* e, u8* out, OsNetAddress* peer);
// Per update: timers, state, pending pieces, closing and freeing of every WebRTC session.
void net_rtc_update_all(NetEndpoint* e);
u64 net_rtc_next_wake(const NetEndpoint* e);
void net_rtc_endpoint_free(NetEndpoint* e);
void net_rtc_free(NetEndpoint* e, NetSession* s);

// ---- the session protocol's carrier calls ----

void net_rtc_send_control(NetEndpoint* e, NetSession* s, u32 kind, const u8* body, u32 length);
i32 net_rtc_send_message(NetEndpoint* e, NetSession* s, u32 channel, const u8* data, u32 length);
i32 net_rtc_send_datagram(NetEndpoint* e, NetSession* s, u8 first, const u8* payload, u32 length);
u32 net_rtc_message_max(const NetSession* s);
u32 net_rtc_datagram_max(const NetSession* s);
u32 net_rtc_datagram_room(const NetEndpoint* e, const NetSession* s, u64 lookahead, u32 limit);
i32 net_rtc_is_open(const NetSession* s);
i32 net_rtc_drained(const NetSession* s);
u64 net_rtc_queued_bytes(const NetSession* s);
void net_rtc_app_limited(NetSession* s);
const OsNetAddress* net_rtc_peer_address(const NetSession* s);
