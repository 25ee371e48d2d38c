// net_udp_conn.h: NetUdpConn, the inside of one established UDP carrier connection: its frames
// (ACK with a 62-bit bitmap and a sender time stamp, messages, streams, PING, CLOSE, path challenge
// and response), packet assembly and parsing, acknowledgements, loss detection and the probe
// timeout over a QuicCc, the 17 reliable streams (control stream 0 and 16 channel streams), the
// unreliable message queue, path MTU probing and path validation.
// Callers: the UDP carrier's session glue (build a packet per send slot, hand in each datagram of
// the connection, tick once per update) and tests that wire two connections back to back.
// Threads: a connection belongs to the thread that runs its endpoint's update.
// Errors: malformed frames and bad stream ids fail the connection through the hooks' `failed`
// (code NET_CLOSE_PROTOCOL with "malformed UDP carrier frame" or "bad stream"); unauthentic or
// duplicate packets are dropped silently; refused writes and messages return 0 and change nothing.
// Never: reads a clock, logs, sends a CLOSE for a connection that never settled, or keeps key
// material after net_udp_conn_release.
#pragma once

#include "lib/base.h"
#include "lib/net/net_udp_wire.h"
#include "lib/quic/quic_cc.h"

struct Allocator;
struct CryptoRng;

constexpr u32 NET_UDP_SLOTS = 17;
constexpr u32 NET_UDP_RING_FIRST = 64;
constexpr u32 NET_UDP_RING_MAX = 4096;
constexpr u32 NET_UDP_CHUNKS = 4;
constexpr u32 NET_UDP_REASSEMBLY_MAX = 0x40000;
constexpr u32 NET_UDP_QUEUE_MAX = 65536;
constexpr u32 NET_UDP_MIN_DATAGRAM = 1200;
constexpr u32 NET_UDP_REASON_MAX = 64;
// A path challenge goes out at most this often (with back-off) before the path counts as failed.
constexpr u32 NET_UDP_CHALLENGE_SENDS = 5;
// An acknowledgement goes out after this many ack-eliciting packets even before its deadline, so
// the 62 packets one ACK describes always reach back past the previous one at any packet rate.
constexpr u32 NET_UDP_ACK_EVERY = 16;
constexpr u32 NET_UDP_PACKET_THRESHOLD = 3;

enum {
    NET_UDP_FRAME_PADDING = 0,
    NET_UDP_FRAME_ACK = 1,
    NET_UDP_FRAME_MESSAGE = 2,
    NET_UDP_FRAME_MESSAGE_END = 3,
    NET_UDP_FRAME_STREAM = 4,
    NET_UDP_FRAME_STREAM_END = 5,
    NET_UDP_FRAME_PING = 6,
    NET_UDP_FRAME_CLOSE = 7,
    NET_UDP_FRAME_PATH_CHALLENGE = 8,
    NET_UDP_FRAME_PATH_RESPONSE = 9,
};

enum {
    NET_UDP_STATE_HELLO = 0,
    NET_UDP_STATE_ESTABLISHED = 1,
    NET_UDP_STATE_CLOSING = 2,
};

struct NetRange {
    u64 start, length;
};

// Sorted, disjoint ranges; touching ranges merge.
struct NetRangeSet {
    NetRange* items;
    u32 count, capacity;
};

struct NetUdpChunk {
    u8 slot;
    u64 offset;
    u32 length;
};

struct NetUdpSentPacket {
    QuicSentPacket cc;
    NetUdpChunk chunks[NET_UDP_CHUNKS];
    u8 chunk_count;
    u8 ack_eliciting;
    u8 in_flight;
    u8 mtu_probe;
};

struct NetUdpSendStream {
    u32 active;
    u64 id;
    u8* buffer;
    u32 capacity;
    u64 base;  // stream offset of buffer[0]
    u64 end;   // bytes written
    u64 next;  // first byte never sent
    NetRangeSet in_flight, lost;
};

struct NetUdpSegment {
    u64 offset;
    u32 length;
    u8* bytes;
};

struct NetUdpRecvStream {
    u64 next;
    NetUdpSegment* segments;
    u32 count, capacity;
};

// Where the connection's received data and its end go (the session layer, or a test).
struct NetUdpHooks {
    void* user;
    // In-order bytes of a stream; 0 when the reader must stop (the session closed).
    i32 (*stream_bytes)(void* user, u64 stream, const u8* data, u32 length);
    void (*message)(void* user, u32 channel, const u8* data, u32 length);
    // The peer's CLOSE (by_peer 1) or a frame error of ours (by_peer 0, code NET_CLOSE_PROTOCOL).
    void (*closed)(void* user, u32 code, const u8* reason, u32 length, u32 by_peer);
};

struct NetUdpConnDesc {
    u32 is_server;
    u32 connection_id;
    u32 cipher;
    u32 plain;
    OsNetAddress peer;
    u8 cookie[NET_UDP_COOKIE_SIZE];  // client: as received in the challenge
    u32 max_ack_delay_ms;            // 25 by default
    u32 max_udp_payload;             // upper bound of path MTU probing (1452 by default)
    u32 stream_send_limit;           // unacknowledged bytes per stream (1 MiB by default)
    u64 send_rate;                   // handed to the congestion controller
    u32 send_interval_us;
    u64 idle_timeout_us;  // an unanswered path challenge is given up after this long at the latest
};

struct NetUdpConn {
    NetUdpConnDesc desc;
    Allocator* allocator;
    CryptoRng* rng;
    NetUdpHooks hooks;
    u32 state;
    u32 heard;  // client: a packet from the server authenticated
    u32 done;
    u32 close_sent, close_resend_due;
    u64 closing_end, close_resend_time;
    u64 reserved_until_us;  // server: the cookie's expiry; the id stays reserved until then
    u32 close_code;
    u8 close_reason[NET_UDP_REASON_MAX];
    u32 close_reason_len;
    NetUdpKeys send_keys, recv_keys;
    // Received packets.
    NetUdpRecvWindow recv;
    u64 largest_recv_time;
    u32 ack_pending;
    u64 ack_deadline;       // 0 none
    u32 eliciting_unacked;  // ack-eliciting packets received since our last ACK
    u64 peer_timestamp;
    u32 peer_timestamp_set;
    // Sent packets: a ring indexed by packet number modulo its capacity.
    NetUdpSentPacket* ring;
    u32 ring_capacity;
    u64 oldest, next_pn, largest_acked;  // largest_acked all ones = none
    u64 loss_timer, last_eliciting_us;
    u32 pto_count, ping;
    NetUdpSendStream send[NET_UDP_SLOTS];
    NetUdpRecvStream recv_streams[NET_UDP_SLOTS];
    u32 segment_bytes;
    u32 channel_streams_opened;
    // Unreliable messages: {u16 size = payload + 1; channel; payload} each.
    u8* queue;
    u32 queue_read, queue_bytes, queue_capacity, queue_count;
    // Path MTU.
    u32 datagram_size, probe_size, mtu_upper;
    u64 probe_time, probe_pn;
    u32 probe_in_flight, probe_failures;
    // Path validation. A challenge given up leaves its address failed: packets from it start no
    // new challenge until another address does.
    u32 challenge_pending, send_challenge, challenge_tries, challenge_failed;
    OsNetAddress challenge_address;
    u8 challenge_data[8];
    u64 challenge_started_us, challenge_resend_us;
    u32 send_response;
    u8 response_data[8];
    OsNetAddress response_address;
    QuicCc cc;
    u64 packets_sent, packets_lost, bytes_sent, messages_sent, non_eliciting_sent, packets_received, packets_acked;
};

// ---- Ranges ----

void net_range_add(NetRangeSet* set, Allocator* allocator, u64 start, u64 length);
// Cuts [start, start + length) out of the set; the parts removed go to `removed` when not null.
void net_range_remove(NetRangeSet* set, Allocator* allocator, u64 start, u64 length, NetRangeSet* removed);
void net_range_free(NetRangeSet* set, Allocator* allocator);

// ---- Lifecycle ----

// An established connection (state 1) with keys derived from the secret and the cookie nonce.
void net_udp_conn_init(NetUdpConn* c, const NetUdpConnDesc* desc, const u8 secret[32], const NetUdpHooks* hooks,
                       Allocator* allocator, CryptoRng* rng, u64 now);
// Frees buffers and wipes the record.
void net_udp_conn_release(NetUdpConn* c);

// ---- Datagrams ----

// One datagram of this connection (its kind 6, 7 or 8 checked against the mode), from `source`.
void net_udp_conn_recv(NetUdpConn* c, u64 now, const OsNetAddress* source, u8* datagram, u32 length);
// The next packet into out (room for NET_DATAGRAM_MAX bytes) and its destination; 0 when none.
u32 net_udp_build_packet(NetUdpConn* c, u64 now, u8* out, OsNetAddress* destination);
// Timers: loss timer, probe timeout, path challenge re-send, and the closing period.
void net_udp_tick(NetUdpConn* c, u64 now);
u64 net_udp_next_wake(const NetUdpConn* c, u64 now);
// Starts closing with a code and reason (at most 64 bytes); the CLOSE goes out in the next packet.
void net_udp_conn_close(NetUdpConn* c, u64 now, u32 code, const char* reason);

// ---- Streams and messages ----

// control 1: stream 0 (client, once); else the next channel stream (at most 16). 1 and its id.
i32 net_udp_stream_open(NetUdpConn* c, u32 control, u64* id);
// Bytes accepted (a short count: the caller keeps the rest).
u32 net_udp_stream_write(NetUdpConn* c, u64 id, const u8* data, u32 length);
i32 net_udp_stream_idle(const NetUdpConn* c, u64 id);
i32 net_udp_send_message(NetUdpConn* c, u32 channel, const u8* data, u32 length);
u32 net_udp_message_max(const NetUdpConn* c);
// Bytes of unreliable messages the controller allows handing over now, less what the queued ones
// and the next one's packet will take.
u64 net_udp_allowance(const NetUdpConn* c, u64 now, u64 asked);
// Slot of a stream id: 0 for stream 0, (id >> 2) + 1 for channel streams; -1 when invalid.
i32 net_udp_stream_slot(u64 id);
// The stream data loss recovery still holds for sending (written, not yet acknowledged).
u64 net_udp_unacked_bytes(const NetUdpConn* c);
