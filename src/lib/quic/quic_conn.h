// quic_conn.h: QuicConn, one QUIC version 1 connection in the client or server role: its
// configuration, creation and destruction, states (handshake, open, closing, draining, closed)
// with the idle timeout and closing deadlines, the timer entry points, the event queue, packet
// protection key slots and key phases, the receive side (datagrams, packets, frames, CRYPTO
// reassembly, Version Negotiation, Retry, stateless resets), loss recovery and acknowledgements
// (quic_loss.cpp), packet assembly (quic_send.cpp), DATAGRAM payloads (quic_datagram.cpp) and
// connection ids and paths (quic_path.cpp). Streams are quic_stream.h.
// Callers: the real-time transports' endpoint (client connections) and the QUIC server (server
// connections). The owner passes the current time in microseconds into every call, hands each
// received datagram to quic_conn_recv_packet, services quic_conn_on_timeout when
// quic_conn_next_timeout has passed, and drains quic_conn_poll_event.
// Threads: one connection is used by one thread at a time; the owner serialises all calls.
// Errors: protocol failures close the connection with RFC 9000 codes (TLS alerts as 0x100 +
// alert); the owner sees them in `state`, event QUIC_EV_CLOSED, `close_kind`, `close_error`,
// `peer_error` and `peer_reason`. Malformed or unauthenticated packets are dropped and counted.
// Never: reads a clock, owns a socket or thread, takes a lock, or grows its event ring or CRYPTO
// reassembly without bound (both close the connection instead). Allocation failure is not
// checked: the Allocator is relied on to succeed or stop the process.
#pragma once

#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/memory.h"
#include "lib/quic/quic_cc.h"
#include "lib/quic/quic_frame.h"
#include "lib/quic/quic_keys.h"
#include "lib/quic/quic_map.h"
#include "lib/quic/quic_params.h"
#include "lib/quic/quic_tls.h"
#include "os/os_net.h"

struct QuicConfig {
    QuicTlsConfig tls;
    u64 idle_timeout_ms;
    u64 initial_max_data;
    u64 initial_max_stream_data_bidi_local;
    u64 initial_max_stream_data_bidi_remote;
    u64 initial_max_stream_data_uni;
    u64 initial_max_streams_bidi;
    u64 initial_max_streams_uni;
    u64 max_datagram_frame_size;  // 0 switches DATAGRAM frames off both ways
    u32 max_ack_delay_ms;
    u32 min_ack_delay_us;  // 0: the ACK frequency extension is not offered
    u32 timestamps;
    u32 max_udp_payload;
    u32 stream_send_buffer;
    u32 datagram_queue_max;
    u32 disable_active_migration;
    OsNetAddress preferred_v4;
    OsNetAddress preferred_v6;
    u32 cc_mode;
    u64 cc_max_rate;
    u32 cc_burst_us;
    u32 cid_len;
    u64 zero_cid;
};

// Sorted disjoint half-open u64 ranges; `limit` 0 is unbounded, else the lowest ranges go first.
struct QuicRangeSet {
    u64* ranges;  // start, end pairs
    u32 count;
    u32 cap;
    u32 limit;
    Allocator* allocator;
};

void quic_ranges_insert(QuicRangeSet* set, u64 start, u64 end);
void quic_ranges_remove(QuicRangeSet* set, u64 start, u64 end);
int quic_ranges_contains(const QuicRangeSet* set, u64 x);
u64 quic_ranges_skip(const QuicRangeSet* set, u64 x);
void quic_ranges_free(QuicRangeSet* set);
// Adds [start, end) leaving out what `minus` holds.
void quic_ranges_insert_minus(QuicRangeSet* set, u64 start, u64 end, const QuicRangeSet* minus);

// Bounded queue of length-prefixed records in one growable ring (DATAGRAM payloads): each record
// is a big-endian u16 length and its bytes; 0xFF 0xFF marks a wrap to offset 0.
struct QuicRecordQueue {
    u8* data;
    u32 cap;
    u32 head;
    u32 tail;
    u32 count;
    u32 max_count;
};

// The largest record: with its length and a wrap marker it still fits the largest ring (65536).
constexpr u32 QUIC_RQ_RECORD_MAX = 65532;

void quic_rq_init(QuicRecordQueue* q, u32 max_count);
int quic_rq_push(QuicRecordQueue* q, Allocator* allocator, const u8* prefix, u32 prefix_len, const u8* payload,
                 u32 length);
int quic_rq_push_one(QuicRecordQueue* q, Allocator* allocator, const u8* payload, u32 length);
const u8* quic_rq_peek(const QuicRecordQueue* q, u32* length);
void quic_rq_pop(QuicRecordQueue* q);
int quic_rq_repack(QuicRecordQueue* q, Allocator* allocator, u32 size);
void quic_rq_free(QuicRecordQueue* q, Allocator* allocator);
// Ring bytes held between head and tail (0 when empty).
u32 quic_rq_bytes(const QuicRecordQueue* q);

// What a sent packet carried that may have to be sent again (kinds below).
struct QuicFrameRecord {
    u8 kind;
    u8 fin;
    u16 length;
    u64 id;  // stream id, sequence number or largest acknowledged
    u64 offset;
};

enum QuicFrameKind : u8 {
    QUIC_FR_STREAM = 1,
    QUIC_FR_CRYPTO = 2,
    QUIC_FR_MAX_DATA = 3,
    QUIC_FR_MAX_STREAM_DATA = 4,
    QUIC_FR_MAX_STREAMS_BIDI = 5,
    QUIC_FR_MAX_STREAMS_UNI = 6,
    QUIC_FR_NEW_CONNECTION_ID = 7,
    QUIC_FR_RETIRE_CONNECTION_ID = 8,
    QUIC_FR_HANDSHAKE_DONE = 9,
    QUIC_FR_RESET_STREAM = 10,
    QUIC_FR_STOP_SENDING = 11,
    QUIC_FR_ACK_FREQUENCY = 12,
    QUIC_FR_NEW_TOKEN = 13,
    QUIC_FR_ACK = 16,
};

// One packet being built: the payload writer ends 16 bytes before the room's end (the tag).
struct QuicBuilder {
    u32 space;
    QuicWriter w;
    u32 frame_count;
    u32 ack_eliciting;
    u32 full;
};

struct QuicSpace {
    QuicKeys rx_keys;
    QuicKeys tx_keys;
    u32 active;
    u32 discarded;
    u64 next_pn;
    u64 largest_acked;
    u64 largest_rx;
    u64 largest_rx_time;
    QuicRangeSet rx_ranges;  // limit 32
    u64 ack_floor;
    u64 largest_reported;
    u64 last_ack_time;
    u32 eliciting_since_ack;
    u32 ack_now;
    u32 ack_pending;
    u64 ack_deadline;
    u64 ack_refresh_time;
    u64 loss_time;
    u64 last_eliciting_time;
    QuicSentPacket* sent;
    u64 sent_base;
    u32 sent_count, sent_cap, sent_head;
    QuicFrameRecord* frames;
    u64 frames_base, frames_end;
    u32 frames_cap;
    u64 crypto_sent;
    QuicRangeSet crypto_acked;
    QuicRangeSet crypto_resend;
    u64 crypto_rx;
    u8* crypto_buf;  // 65536-byte reassembly ring, on first out-of-order data
    QuicRangeSet crypto_ooo;
    u32 probes;
};

struct QuicLocalCid {
    QuicCid cid;
    u64 seq;
    u8 reset_token[16];
    u32 active;
    u32 announce;
};

// Peer ids held: the 8 active ids this side allows (its active_connection_id_limit) plus room for
// retired ones whose RETIRE_CONNECTION_ID is still out, so a new id that retires older ones fits.
constexpr u32 QUIC_PEER_CIDS = 16;
constexpr u32 QUIC_PEER_CIDS_ACTIVE = 8;

struct QuicPeerCid {
    QuicCid cid;
    u64 seq;
    u8 reset_token[16];
    u32 has_token;
    u32 in_use;
    u32 retire;
};

struct QuicPath {
    OsNetAddress addr;
    u32 path_id;
    u32 validated;
    u64 bytes_rcvd;
    u64 bytes_sent;
    u8 challenge[8];
    u32 challenge_due;
    u32 challenge_armed;
    u64 challenge_deadline;
    u8 response[8];
    u32 response_due;
    u32 mtu;
    u32 mtu_probe;
    u32 mtu_limit;
    u32 mtu_fails;
    u64 mtu_probe_pn;
    u32 mtu_probe_inflight;
    u64 mtu_next_time;
};

enum QuicConnState {
    QUIC_CONN_HANDSHAKE = 0,
    QUIC_CONN_OPEN = 1,
    QUIC_CONN_CLOSING = 2,
    QUIC_CONN_DRAINING = 3,
    QUIC_CONN_CLOSED = 4,
};

enum QuicCloseKind {
    QUIC_CLOSE_NONE = 0,
    QUIC_CLOSE_APP = 1,
    QUIC_CLOSE_TRANSPORT = 2,
    QUIC_CLOSE_PEER = 3,
    QUIC_CLOSE_IDLE = 4,
    QUIC_CLOSE_RESET = 5,
    QUIC_CLOSE_VERSION = 6,
};

enum QuicEventKind {
    QUIC_EV_HANDSHAKE_DONE = 1,
    QUIC_EV_STREAM_OPENED = 2,
    QUIC_EV_STREAM_READABLE = 3,
    QUIC_EV_STREAM_WRITABLE = 4,
    QUIC_EV_STREAM_RESET = 5,
    QUIC_EV_STOP_SENDING = 6,
    QUIC_EV_DATAGRAM = 7,
    QUIC_EV_CLOSED = 8,
    QUIC_EV_PATH_CHANGED = 9,
};

struct QuicEvent {
    u32 kind;
    u64 id;
    u64 code;
    u32 is_app;
};

constexpr u32 QUIC_EVENT_RING_FIRST = 32;
// The ring never grows past this: a peer that makes events faster than the owner drains them
// (READABLE and WRITABLE are folded per stream) gets the connection closed with INTERNAL_ERROR.
constexpr u32 QUIC_EVENT_RING_MAX = 4096;
// Out-of-order CRYPTO ranges held per space before the connection gives up with
// CRYPTO_BUFFER_EXCEEDED; a real handshake needs a handful.
constexpr u32 QUIC_CRYPTO_RANGES_MAX = 256;
constexpr u32 QUIC_CRYPTO_BUF = 65536;
constexpr u32 QUIC_HELD_MAX = 4;

struct QuicHeldPacket {
    u8* copy;
    u32 len;
    u32 datagram_len;
    u32 path_id;
    OsNetAddress source;
};

struct QuicLinkStats {
    u64 cwnd;
    u64 bytes_in_flight;
    u64 pacing_rate;
    u64 bw;
    u64 allowance;
    u64 dgram_queued;
    u64 smoothed_rtt;
    u32 rate_state;
    u32 bw_mode;
    u32 established;
};

struct QuicConn;

struct QuicConnCallbacks {
    void* user;
    // Fills the record's cid and the 16-byte reset token of a new local id.
    void (*on_new_cid)(void* user, QuicConn* conn, QuicLocalCid* record, u8* reset_token);
    void (*on_retire_cid)(void* user, QuicConn* conn, QuicLocalCid* record);
};

struct QuicConn {
    QuicConfig config;
    Allocator* allocator;
    CryptoRng* rng;
    void* user;
    void (*on_new_cid)(void* user, QuicConn* conn, QuicLocalCid* record, u8* reset_token);
    void (*on_retire_cid)(void* user, QuicConn* conn, QuicLocalCid* record);
    u32 is_server;
    i32 state;
    QuicTls tls;
    QuicTransportParams local_params, peer_params;
    u32 peer_params_applied;
    u8* local_params_bytes;  // QUIC_PARAMS_MAX bytes from the allocator
    u32 local_params_len;
    QuicSpace spaces[3];
    // Key phases of the application space.
    u32 key_phase;
    QuicKeys next_rx_keys;
    QuicKeys prev_rx_keys;
    u32 prev_rx_retained;
    u64 prev_rx_discard;
    u32 key_update_pending;
    u32 key_phase_unacked;  // 1 until a packet we sent in the current phase is acknowledged
    u64 key_update_first_pn;
    u64 phase_first_rx_pn;
    u32 phase_rx_acked;  // 1 once we sent an ACK of a peer packet of the current phase
    u64 key_updates;
    u32 handshake_confirmed;
    u32 handshake_done_pending;
    u32 handshake_event_sent;
    // Connection ids and paths.
    QuicCid original_dcid;  // the client's first destination id
    QuicCid initial_dcid;   // server: the id the client's first Initial was sent to
    QuicCid retry_scid;
    u32 retry_received;
    u32 first_server_packet;  // client: a packet of the server was accepted
    u8* token;                // client: Retry token
    u32 token_len;
    QuicLocalCid local_cids[8];
    u64 next_local_seq;
    QuicPeerCid peer_cids[QUIC_PEER_CIDS];
    u32 cid_frames_pending;
    u32 peer_cid_index;
    u64 peer_retire_prior_to;
    // Peer sequence numbers retired here: every one below peer_retired_all, bit i of
    // peer_retired_mask for peer_retired_below + i, and between the two (sequences passed over when
    // retirements spread wider than the mask) the last ones retired late. They outlive the records,
    // so a NEW_CONNECTION_ID arriving after the retirement was acknowledged neither brings one back
    // nor draws another RETIRE_CONNECTION_ID.
    u64 peer_retired_all;
    u64 peer_retired_below;
    u64 peer_retired_mask;
    u64 peer_retired_late[8];
    u32 peer_retired_late_count;
    QuicPath path;
    QuicPath prev_path;
    // The probe path: another address that sent a PATH_CHALLENGE.
    OsNetAddress probe_addr;
    u32 probe_path_id;
    u32 probe_bytes_rcvd;
    u8 probe_response[8];
    u8 probe_challenge[8];
    u32 probe_send_due;
    u32 probe_sending;
    u32 probe_challenge_out;
    u32 probe_validated;
    QuicRtt rtt;
    QuicCcState cc;
    // Acknowledgement frequency and time stamps.
    u64 peer_max_ack_delay;
    u64 own_ack_delay;
    u32 ack_threshold;
    u32 reorder_threshold;
    u64 af_next_seq;
    u32 af_received;
    u64 af_seq;
    u32 af_pending;
    u32 af_active;
    u32 af_unacked;
    u32 af_threshold;
    u32 af_reorder;
    u64 af_delay;
    u64 af_time;
    u64 ts_origin;
    u64 peer_ts;
    u32 peer_ts_present;
    u32 pto_count;
    // Flow control and streams.
    u64 peer_max_data, data_sent, max_data, data_received, data_consumed;
    u32 max_data_pending;
    u64 peer_max_streams[2], max_streams[2], next_stream[2], next_peer_stream[2], peer_streams_closed[2];
    u32 max_streams_pending[2];
    QuicMap streams;
    void* send_head;
    void* send_tail;
    QuicRecordQueue dgram_send, dgram_recv;
    QuicEvent* events;
    u32 event_cap, event_head, event_count;
    u64 close_deadline;
    u64 last_activity;
    u64 pacing_time;
    u32 pacing_limited;  // the pacer holds data back briefly: a pending ACK may wait for it
    u32 activity_restarted;
    u64 idle_timeout;  // negotiated, microseconds; 0 = none
    u64 close_error, close_frame_type;
    u32 close_is_app;
    u32 close_kind;
    u64 peer_error;
    u32 peer_is_app;
    u8 close_reason[64];
    u32 close_reason_len;
    u8 peer_reason[64];
    u32 peer_reason_len;
    u32 close_send;
    u64 close_budget;
    u32 new_token_pending;
    u8 new_token[64];
    u32 new_token_len;
    // Counters for the owner.
    u64 packets_sent, packets_received, packets_lost, packets_acked;
    u64 bytes_sent, bytes_received, ack_only_sent, acks_sent, packets_dropped, datagrams_dropped, datagrams_sent, probe_timeouts;
    u64 frames_received, crypto_frames, stream_frames, datagram_frames;
    u64 now;
    QuicHeldPacket held[QUIC_HELD_MAX];
    u32 held_count;
    u32 handshake_counted;  // the owning server counts it among connections in the handshake
    void* owner;            // the owner's record for this connection (a transport session); never read here
};

// ---- creation and destruction ----

void quic_config_default(QuicConfig* config);
QuicConn* quic_conn_connect(const QuicConfig* config, Allocator* allocator, CryptoRng* rng,
                            const QuicConnCallbacks* callbacks, const OsNetAddress* peer, u64 now);
// Server connection for an acceptable Initial; odcid (the client's first destination id) and
// retry_scid may be null.
QuicConn* quic_conn_accept(const QuicConfig* config, Allocator* allocator, CryptoRng* rng,
                           const QuicConnCallbacks* callbacks, const OsNetAddress* peer,
                           const QuicPacketHeader* initial, const QuicCid* odcid, const QuicCid* retry_scid, u64 now);
// The common part of both roles (the record is allocated, zeroed and filled).
QuicConn* quic_conn_init(const QuicConfig* config, Allocator* allocator, CryptoRng* rng,
                         const QuicConnCallbacks* callbacks, const OsNetAddress* peer, u64 now);
void quic_conn_free(QuicConn* conn);

// ---- driving ----

void quic_conn_recv_packet(QuicConn* conn, u64 now, u32 path_id, const OsNetAddress* source, const u8* datagram,
                           u32 length);
u64 quic_conn_next_timeout(const QuicConn* conn);
void quic_conn_on_timeout(QuicConn* conn, u64 now);
int quic_conn_poll_event(QuicConn* conn, QuicEvent* out);

// ---- closing and queries ----

void quic_conn_close(QuicConn* conn, u64 app_error, const char* reason);
int quic_conn_is_closed(const QuicConn* conn);
const u8* quic_conn_peer_reason(const QuicConn* conn, u32* length);
u64 quic_conn_pto(const QuicConn* conn);
void quic_conn_link_stats(const QuicConn* conn, u64 now, u32 look_ahead, QuicLinkStats* out);
void quic_conn_set_cc(QuicConn* conn, u32 mode, u64 max_rate, u32 burst_us);
void quic_conn_app_limited(QuicConn* conn);
// 1 when a 1-RTT key update was started. 0 before the handshake is confirmed and until a packet
// this endpoint sent in the current key phase is acknowledged (after either side's update).
int quic_conn_key_update(QuicConn* conn);
// ---- DATAGRAM frames (quic_datagram.cpp) ----

// The largest payload that can be sent now; 0 when DATAGRAM is not available.
u32 quic_conn_datagram_max(const QuicConn* conn);
int quic_conn_send_datagram(QuicConn* conn, const u8* prefix, u32 prefix_len, const u8* payload, u32 length);
int quic_conn_send_datagram_one(QuicConn* conn, const u8* payload, u32 length);
// Copies min(capacity, length) bytes of the oldest received payload (the rest of a longer one is
// lost) and drops it; 0 when none is queued.
u32 quic_conn_recv_datagram(QuicConn* conn, u8* buffer, u32 capacity);
// Payload bytes the controller lets through now, and the largest single payload.
u64 quic_conn_pacing_budget(const QuicConn* conn, u64 now, u64 look_ahead);
u32 quic_conn_send_allowance(const QuicConn* conn, u64 now, u64 look_ahead);

// ---- used by the other parts of the connection ----

void quic_conn_transport_close(QuicConn* conn, u64 code, u64 frame_type);
void quic_conn_drain(QuicConn* conn, u64 code, u32 is_app);
void quic_conn_push_event(QuicConn* conn, u32 kind, u64 id, u64 code);
void quic_conn_tls_start(QuicConn* conn);
int quic_conn_crypto_deliver(QuicConn* conn, i32 level, const u8* data, u32 length);
void quic_conn_install_keys(QuicConn* conn);
void quic_params_local(const QuicConn* conn, QuicTransportParams* out);
int quic_conn_apply_peer_params(QuicConn* conn);
void quic_cid_new(QuicConn* conn, QuicLocalCid* record);
void quic_cid_issue(QuicConn* conn);
int quic_conn_local_cid_match(const QuicConn* conn, const u8* id, u32 len);
int quic_cid_reset_match(const QuicConn* conn, const u8 token[16]);
const QuicCid* quic_conn_dcid(const QuicConn* conn);
// The probe timeout for one space (the ack delay counts only for the application space).
u64 quic_conn_space_pto(const QuicConn* conn, u32 space);
// The longest the peer may hold back an ACK now (microseconds).
u64 quic_conn_max_ack_delay(const QuicConn* conn);

// ---- loss recovery and acknowledgements (quic_loss.cpp) ----

// The window keeps at most this many records when the oldest ones are of packets neither
// ack-eliciting nor in flight: a peer owes no ACK for those, and one that only receives ours may
// never send one. Their only use is to learn which reported ranges the peer has seen, which the
// newest ones serve.
constexpr u32 QUIC_ACK_ONLY_KEPT = 64;

QuicSentPacket* quic_sent_push(QuicSpace* space, Allocator* allocator, u64 pn);
QuicSentPacket* quic_sent_find(QuicSpace* space, u64 pn);
void quic_sent_compact(QuicSpace* space);
QuicFrameRecord* quic_frame_push(QuicConn* conn, QuicBuilder* builder, u32 kind);
// 0, or a transport error for the dispatcher (10 for an ACK of a packet never sent).
u32 quic_conn_on_ack(QuicConn* conn, u32 space, const QuicFrame* ack, u64 now);
void quic_conn_detect_loss(QuicConn* conn, u32 space, u64 now);
void quic_conn_frame_acked(QuicConn* conn, u32 space, const QuicFrameRecord* record);
void quic_conn_frame_lost(QuicConn* conn, u32 space, const QuicFrameRecord* record);
// The earliest probe deadline and its space; 0 when no probe timeout is armed.
u64 quic_conn_pto_deadline(const QuicConn* conn, u32* space);
void quic_conn_on_pto(QuicConn* conn, u32 space);
void quic_conn_queue_probes(QuicConn* conn, u32 space);
// Drops a space's keys for good (wiped) and what it had in flight.
void quic_conn_discard_space(QuicConn* conn, u32 space);
void quic_conn_ack_received(QuicConn* conn, u32 space, u64 pn, int in_order);
// 1 when an ACK (and its TIMESTAMP) went into the builder's packet.
int quic_conn_write_ack(QuicConn* conn, QuicBuilder* builder);
void quic_conn_ack_frequency_frame(QuicConn* conn, const QuicFrame* frame);
void quic_mtu_start(QuicConn* conn);

// ---- packet assembly (quic_send.cpp) ----

// The next datagram to send into out (the owner passes 2048 bytes of room) with its destination;
// 0 when nothing is to be sent now (then quic_conn_next_timeout says when to ask again).
u32 quic_conn_build_datagram(QuicConn* conn, u64 now, u8* out, u32 capacity, OsNetAddress* dest, u32* path_id);
// One protected packet of `space` of at most `room` bytes; 0 when it would be empty.
u32 quic_conn_build_packet(QuicConn* conn, u32 space, u8* out, u32 room, u32 may_send, u32 pad_to, u32 probe,
                           u32* ack_eliciting);
// A path-MTU probe of exactly the probe size (PING and padding); 0 when it does not fit.
u32 quic_conn_mtu_probe(QuicConn* conn, u8* out, u32 capacity);
int quic_conn_has_data(const QuicConn* conn);
// A frame of a type and `count` varints, with its frame record (kind, id; kind 0 records nothing).
void quic_builder_frame(QuicConn* conn, QuicBuilder* builder, u64 type, u32 kind, u64 id, const u64* values, u32 count);
void quic_conn_write_crypto(QuicConn* conn, QuicBuilder* builder);
void quic_conn_write_control(QuicConn* conn, QuicBuilder* builder);
void quic_conn_write_datagrams(QuicConn* conn, QuicBuilder* builder);
void quic_mtu_probe_acked(QuicConn* conn);
void quic_mtu_probe_lost(QuicConn* conn);

// Receive side.
struct QuicPacketInfo {
    u32 type;  // QuicPacketType
    u32 space;
    u64 pn;
    u32 ack_eliciting;
    u32 non_probing;
    u32 path_id;
    const OsNetAddress* source;
    u32 datagram_len;
    const QuicCid* dcid;
};

// ---- connection ids and paths (quic_path.cpp) ----

// 1 when another peer id was taken into use.
int quic_cid_switch(QuicConn* conn);
u32 quic_cid_on_new(QuicConn* conn, const QuicFrame* frame);
u32 quic_cid_on_retire(QuicConn* conn, u64 seq, const QuicCid* dcid);
int quic_path_same_address(const OsNetAddress* a, const OsNetAddress* b);
void quic_path_on_challenge(QuicConn* conn, const QuicPacketInfo* info, const u8 data[8]);
void quic_path_on_response(QuicConn* conn, const u8 data[8]);
void quic_path_migrate(QuicConn* conn, u32 path_id, const OsNetAddress* addr, u32 datagram_len, u64 now);
// Path-validation timeout; 1 when it closed the connection.
int quic_path_on_timeout(QuicConn* conn, u64 now);
// The datagram to the probe path (PATH_RESPONSE and, while outstanding, PATH_CHALLENGE).
u32 quic_conn_probe_path_datagram(QuicConn* conn, u8* out, u32 capacity, OsNetAddress* dest, u32* path_id);
u32 quic_conn_frames(QuicConn* conn, QuicPacketInfo* info, const u8* payload, u32 length, u64 now, u64* frame_type);
u32 quic_conn_crypto_frame(QuicConn* conn, u32 space, const QuicFrame* frame);
