// net_sctp.h: SctpAssoc, the user-space SCTP association that carries WebRTC data channels inside
// DTLS: the handshake with its state cookie, shutdown and abort, packet validation and the CRC-32C
// checksum (net_sctp.cpp), and the data path (net_sctp_data.cpp): send queues, DATA cutting, the
// sent-chunk ring, SACK, loss detection, partial reliability with FORWARD-TSN, reassembly, ordered
// delivery and outgoing stream reset. Congestion control, pacing and RTT come from an embedded QuicCc.
// Callers: the WebRTC carrier (one association per session) and the transport tests.
// Threads: one association is used by one thread at a time; callbacks run inside sctp_recv.
// Errors: every failure closes the association (SCTP_CLOSED) with a constant error text and, for
// local failures, an ABORT that the next sctp_poll sends. Malformed packets are dropped and counted;
// peer bytes never assert.
// Never: owns a socket, a thread or a clock (times are the caller's, in µs); copies a message after
// sctp_send; accepts a peer restart (it ends the association); authenticates packets (the cookie
// carries no MAC: DTLS underneath authenticates every packet).
#pragma once

#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/memory.h"
#include "lib/quic/quic_cc.h"

enum SctpState {
    SCTP_COOKIE_WAIT = 0,
    SCTP_COOKIE_ECHOED = 1,
    SCTP_ESTABLISHED = 2,
    SCTP_SHUTDOWN_PENDING = 3,
    SCTP_SHUTDOWN_SENT = 4,
    SCTP_SHUTDOWN_RECEIVED = 5,
    SCTP_SHUTDOWN_ACK_SENT = 6,
    SCTP_CLOSED = 7,
};

enum SctpChunkType {
    SCTP_CHUNK_DATA = 0,
    SCTP_CHUNK_INIT = 1,
    SCTP_CHUNK_INIT_ACK = 2,
    SCTP_CHUNK_SACK = 3,
    SCTP_CHUNK_HEARTBEAT = 4,
    SCTP_CHUNK_HEARTBEAT_ACK = 5,
    SCTP_CHUNK_ABORT = 6,
    SCTP_CHUNK_SHUTDOWN = 7,
    SCTP_CHUNK_SHUTDOWN_ACK = 8,
    SCTP_CHUNK_ERROR = 9,
    SCTP_CHUNK_COOKIE_ECHO = 10,
    SCTP_CHUNK_COOKIE_ACK = 11,
    SCTP_CHUNK_SHUTDOWN_COMPLETE = 14,
    SCTP_CHUNK_RECONFIG = 0x82,
    SCTP_CHUNK_FORWARD_TSN = 0xC0,
};

// DATA chunk flags.
enum {
    SCTP_DATA_E = 1,
    SCTP_DATA_B = 2,
    SCTP_DATA_U = 4,
    SCTP_DATA_I = 8,
};

constexpr u32 SCTP_RWND = 4194304;        // announced a_rwnd; also the receive and send buffer limit
constexpr u32 SCTP_MAP_BITS = 16384;      // received-TSN window
// Pieces of unfinished messages kept at once: a peer within our window whose pieces are 512 bytes
// or more (all but the last of each message) never stores more; tinier ones are not taken past it.
constexpr u32 SCTP_FRAGS_MAX = 2 * SCTP_RWND / 512;
// Messages held behind a missing one: a whole one past this is not taken (it comes again), one put
// together from pieces ends the association (pieces of 512 bytes or more fill the window first).
constexpr u32 SCTP_HELD_MAX = SCTP_FRAGS_MAX;
constexpr u32 SCTP_RESET_LIST_MAX = 32;   // streams per reset list
constexpr u32 SCTP_DUP_MAX = 16;          // duplicate TSNs reported per SACK
constexpr u32 SCTP_HEARTBEAT_MAX = 1024;  // largest heartbeat info echoed
constexpr u64 SCTP_TIMER_MAX = 3000000;   // longest retransmission timeout, µs
constexpr u64 SCTP_NEVER = ~0ull;

typedef void SctpMessageFn(void* user, u16 stream, u32 ppid, const u8* data, u32 length);
// The peer reset one of its outgoing streams; the stream number is given as the incoming stream
// that restarts at SSN 0 and as the outgoing stream of the same number the caller pairs with it.
typedef void SctpStreamResetFn(void* user, u16 stream, u16 paired_stream);

struct SctpConfig {
    u16 local_port;        // 0 means 5000
    u16 remote_port;       // 0 means 5000
    u32 max_packet_size;   // largest packet produced, common header included
    u32 max_message_size;  // largest reassembled message delivered; 0 means 262144
    u16 stream_count;      // outbound streams announced, inbound streams accepted
    u64 pacing_rate;       // bytes per second, for the QuicCc
    u32 burst_interval_us;
    SctpMessageFn* on_message;  // data valid only during the call
    SctpStreamResetFn* on_stream_reset;
    void* user;
    CryptoRng* rng;
    Allocator* alloc;
};

// A queued message: this head, then a copy of the data. Chunks are views into it.
struct SctpOutMessage {
    SctpOutMessage* next;
    u32 length;
    u32 cut;  // bytes already cut into chunks; set to length when abandoned before it was all cut
    u32 ppid;
    i32 limit;  // retransmissions allowed, -1 reliable
    u32 refs;   // sent chunks still holding it
    u16 stream;
    u16 ssn;
    u8 unordered;
    u8 abandoned;
    u8 limited;  // queued in the limited queue (sent before the reliable one)
};

enum {
    SCTP_CHUNK_IN_FLIGHT = 0,
    SCTP_CHUNK_MARKED = 1,
    SCTP_CHUNK_ACKED = 2,
    SCTP_CHUNK_ABANDONED = 3,
};

struct SctpSentChunk {
    SctpOutMessage* msg;   // null once the chunk dropped its reference (acknowledged or abandoned)
    QuicSentPacket stamp;  // pn = TSN
    u32 offset;
    u16 length;
    u16 stream;
    u16 ssn;
    u8 flags;
    u8 state;
    u8 misses;
    u8 in_flight;  // counted in the QuicCc bytes in flight
    u32 retransmits;
    u32 ppid;
};

struct SctpFragment {
    u32 tsn;
    u32 ppid;
    u8* data;
    u32 length;
    u16 stream;
    u16 ssn;
    u8 flags;
};

struct SctpHeldMessage {
    u8* data;
    u32 length;
    u32 ppid;
    u16 stream;
    u16 ssn;
};

// The messages one stream holds behind a missing SSN: a binary heap with the one nearest the
// stream's expected SSN on top, so a delivery finds the next in order without a scan.
struct SctpHeldHeap {
    SctpHeldMessage* items;
    u32 count, capacity;
};

struct SctpQueue {
    SctpOutMessage* head;
    SctpOutMessage* tail;
    u64 bytes;  // bytes not yet cut into chunks
};

struct SctpResetList {
    u16 streams[SCTP_RESET_LIST_MAX];
    u32 count;
};

struct SctpStats {
    u64 packets_sent, packets_received, messages_queued, messages_delivered, retransmitted, t3_expirations,
        messages_abandoned, dropped;
    u64 smoothed_rtt, min_rtt, rtt_var, bytes_in_flight, pacing_rate;
};
static_assert(sizeof(SctpStats) == 13 * 8, "SctpStats layout");

struct SctpAssoc {
    SctpConfig config;
    u64 created;
    u32 state;
    const char* error;
    u8 send_abort;

    u32 own_tag, peer_tag, own_itsn, peer_itsn;
    u8 peer_known, peer_zero_checksum, peer_forward_tsn;
    u16 out_streams;

    u64 hs_deadline, hs_timeout;
    u32 hs_count;

    // Control chunks that go out in the next packet.
    u8 want_init, want_init_ack, want_cookie_echo, want_cookie_ack, want_shutdown, want_shutdown_ack,
        want_shutdown_complete, want_heartbeat_ack, want_reconfig_response, want_reconfig_request, want_sack,
        want_forward_tsn;

    // The INIT ACK to send.
    u32 ia_peer_tag, ia_peer_itsn, ia_peer_rwnd, ia_tag, ia_itsn, ia_tie;
    u16 ia_peer_in_streams;
    u8 ia_peer_flags;
    u32 tie;

    u8* cookie;
    u32 cookie_length;
    u8* heartbeat;
    u32 heartbeat_length, heartbeat_capacity;

    // ---- send side ----
    SctpQueue limited, reliable;
    SctpOutMessage* current;
    u64 queued_bytes;
    u16* out_ssn;
    u32 next_tsn, cum_ack, adv_ack;
    SctpSentChunk* ring;
    u32 ring_capacity, ring_head, ring_count;
    u64 outstanding;
    u32 marked;
    u64 peer_window;
    u64 latest_acked_sent;
    u8 t3_flag;
    u64 last_forward_tsn;
    u64 t3_deadline, loss_deadline, pacer_deadline, reconfig_deadline;
    u32 backoff, t3_run;

    // ---- receive side ----
    u32 cum_recv, high_recv;
    u8* map;
    u32 map_base;
    u32 dups[SCTP_DUP_MAX];
    u32 dup_count;
    SctpFragment* frags;
    u32 frag_count, frag_capacity;
    u32 orphan_mark;  // stored pieces before this TSN were checked for a missing predecessor
    SctpHeldHeap* held;  // one per configured stream
    u32 held_count;      // on all streams
    u16* in_ssn;
    u64 buffered;

    // ---- stream reset ----
    u32 reconfig_seq, peer_reconfig_seq;
    SctpResetList reset_in_flight, reset_pending;
    u32 response_seq, response_result;

    QuicCc cc;
    SctpStats counters;  // the first eight fields are kept here; the rest are read from cc
};

// ---- lifecycle ----

SctpAssoc* sctp_create(const SctpConfig* config, u64 now);
void sctp_free(SctpAssoc* assoc);

// ---- the pump ----

// The next packet to send, 0 when nothing is due; never more than min(capacity, max packet size),
// nothing when that is below 64.
u32 sctp_poll(SctpAssoc* assoc, u8* buffer, u32 capacity, u64 now);
void sctp_recv(SctpAssoc* assoc, const u8* packet, u32 length, u64 now);
void sctp_on_timeout(SctpAssoc* assoc, u64 now);
// Earliest armed deadline; SCTP_NEVER when closed or none.
u64 sctp_next_timeout(const SctpAssoc* assoc);

// ---- sending ----

// 1 queued, 0 refused (not established, stream out of range or being reset, empty, or over 4 MiB).
i32 sctp_send(SctpAssoc* assoc, u16 stream, u32 ppid, const void* data, u32 length, u32 unordered, i32 limit);
i32 sctp_reset_stream(SctpAssoc* assoc, u16 stream);
u64 sctp_queued_bytes(const SctpAssoc* assoc);
u32 sctp_max_payload(const SctpAssoc* assoc);
u64 sctp_send_room(const SctpAssoc* assoc, u64 now, u64 lookahead);
void sctp_app_limited(SctpAssoc* assoc);
u64 sctp_peer_window(const SctpAssoc* assoc);

// ---- closing and state ----

u32 sctp_close(SctpAssoc* assoc);
void sctp_abort(SctpAssoc* assoc);
void sctp_abort_with(SctpAssoc* assoc, const char* text, u32 send_abort);
// 0 connecting, 1 open, 2 closed.
u32 sctp_status(const SctpAssoc* assoc);
const char* sctp_error(const SctpAssoc* assoc);
void sctp_stats(const SctpAssoc* assoc, SctpStats* out);

// CRC-32C of a packet with its checksum field read as zero, as stored (least significant byte first).
u32 sctp_checksum(const u8* packet, u32 length);
// Control retransmission timeout: the probe timeout, at least 200 ms, doubled per T3 backoff step.
u64 sctp_rto(const SctpAssoc* assoc);
