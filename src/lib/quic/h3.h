// h3.h: the HTTP/3 layer on a QuicConn whose ALPN is "h3": QPACK field sections with the static
// table and Huffman strings only, the session with its control stream, SETTINGS and frame rules,
// the request and response handling, and the one WebTransport session a connection carries.
// Callers: the real-time transports (WebTransport carrier), a plain HTTP/3 file server, tests.
// Threads: a session belongs to the thread that polls its connection; QPACK functions are pure
// and may run anywhere.
// Errors: peer misbehaviour becomes a recorded connection error (code and text, first one wins)
// that the caller sends with quic_conn_close, or the abort of one stream; QPACK decoding returns
// its result codes.
// Never: uses a dynamic QPACK table, opens QPACK encoder or decoder streams, pushes, sends GOAWAY,
// or allocates before a peer-given length has been checked against the bytes that carry it.
#pragma once

#include "lib/base.h"
#include "lib/quic/quic_cursor.h"
#include "lib/quic/quic_map.h"

// One field line. Decoded fields point into the section, the static table or the Huffman
// buffer: they live as long as those and are not NUL-terminated.
struct H3Field {
    const u8* name;
    const u8* value;
    u32 name_len;
    u32 value_len;
};

// ---- QPACK ----

constexpr u32 QPACK_STATIC_COUNT = 99;

enum QpackResult { QPACK_OK = 0, QPACK_MALFORMED = 1, QPACK_TOO_LARGE = 2 };

// A field section with static references and literals only; failures set the writer's error.
void qpack_encode(QuicWriter* w, const H3Field* fields, u32 count);
// Decodes a whole field section into at most `capacity` fields, Huffman strings into `huff`.
// QPACK_MALFORMED also covers sections that refer to a dynamic table; QPACK_TOO_LARGE is more
// lines than `capacity` or a size (name + value + 32 per line) above `size_limit`.
u32 qpack_decode(const u8* data, u32 length, H3Field* fields, u32 capacity, u32* count, u8* huff, u32 huff_size,
                 u64 size_limit);

// Prefix integers with an n-bit prefix (1..8): 1 on success with *pos moved past the integer.
int qpack_int_read(const u8* data, u32 length, u32* pos, u32 n, u64* value);
void qpack_int_write(QuicWriter* w, u32 pattern, u32 n, u64 value);
// String literal whose H flag is bit n of the first byte and length an n-bit prefix integer.
// Plain strings come back as slices of `data`; Huffman strings are decoded into huff[*used..].
int qpack_string_read(const u8* data, u32 length, u32* pos, u32 n, u8* huff, u32 huff_size, u32* used, const u8** out,
                      u32* out_len);
// Huffman-coded when that is strictly shorter.
void qpack_string_write(QuicWriter* w, u32 n, u32 pattern, const u8* s, u32 length);

u32 qpack_huffman_encoded_len(const u8* s, u32 length);
// Returns the number of code bits in the last byte (0 when the codes end on a byte boundary);
// the last byte's free bits are ones.
u32 qpack_huffman_encode(const u8* s, u32 length, u8* dst);
// 1 with *count decoded bytes; 0 on a bad code, EOS, bad padding or a full destination.
int qpack_huffman_decode(const u8* src, u32 length, u8* dst, u32 dst_size, u32* count);
// Room decoding n coded bytes may need (no code is shorter than 5 bits).
static inline u32 qpack_huffman_decoded_max(u32 n) {
    return n * 8 / 5 + 1;
}

// The static table entry at index (< QPACK_STATIC_COUNT).
H3Field qpack_static_entry(u32 index);
// The code table kept as data: code (right-aligned) and length in bits of symbol 0..256.
void qpack_huffman_code(u32 symbol, u32* code, u32* bits);

// ---- the session ----

struct QuicConn;
struct Allocator;

constexpr u64 H3_NONE = ~0ull;
constexpr u32 H3_READ_CHUNK = 4096;
constexpr u32 H3_MAX_FIELD_LINES = 64;
constexpr u32 H3_WT_ACCEPT_MAX = 32;
constexpr u32 H3_WT_PENDING_MAX = 16;

enum H3StreamKind {
    H3_STREAM_NEW = 0,
    H3_STREAM_CONTROL = 1,
    H3_STREAM_QPACK_ENCODER = 2,
    H3_STREAM_QPACK_DECODER = 3,
    H3_STREAM_DROPPED = 4,  // unknown type: its bytes are discarded until it ends or is reset
    H3_STREAM_REQUEST = 5,
    H3_STREAM_WT_BIDI = 6,
    H3_STREAM_WT_UNI = 7,
    H3_STREAM_FAILED = 8,
};

enum H3WtState { H3_WT_NONE = 0, H3_WT_CONNECTING = 1, H3_WT_OPEN = 2, H3_WT_CLOSED = 3 };

// HTTP/3 error codes (RFC 9114, 9204, 9297) and the WebTransport stream codes.
enum H3Error : u64 {
    H3_DATAGRAM_ERROR = 0x33,
    H3_GENERAL_PROTOCOL_ERROR = 0x101,
    H3_STREAM_CREATION_ERROR = 0x103,
    H3_CLOSED_CRITICAL_STREAM = 0x104,
    H3_FRAME_UNEXPECTED = 0x105,
    H3_FRAME_ERROR = 0x106,
    H3_EXCESSIVE_LOAD = 0x107,
    H3_ID_ERROR = 0x108,
    H3_SETTINGS_ERROR = 0x109,
    H3_MISSING_SETTINGS = 0x10a,
    H3_REQUEST_REJECTED = 0x10b,
    H3_REQUEST_INCOMPLETE = 0x10d,
    H3_MESSAGE_ERROR = 0x10e,
    H3_QPACK_DECOMPRESSION_FAILED = 0x200,
    H3_QPACK_ENCODER_STREAM_ERROR = 0x201,
    H3_QPACK_DECODER_STREAM_ERROR = 0x202,
    H3_WT_FLOW_CONTROL_ERROR = 0x045d4487,
    H3_WT_SESSION_GONE = 0x170d7b68,
    H3_WT_BUFFERED_STREAM_REJECTED = 0x3994bd84,
};

struct H3Config {
    const char* path;       // WebTransport session path (client sends it, server requires it)
    const char* authority;  // client's ":authority"
    const char* origin;     // client's "origin" field; left out when null
    u64 max_field_section_size;
    u64 wt_max_data;
    u64 wt_max_streams_bidi;
    u64 wt_max_streams_uni;
    u32 serve_plain_requests;  // server: queue GET and HEAD for the application
};

struct H3Stream {
    u64 id;
    u32 kind;  // H3StreamKind
    u8 buf[16];
    u32 buf_len;
    i32 have_type;
    i32 in_frame;
    u64 frame_type;
    u64 frame_left;
    i32 buffering;
    u8* payload;
    u32 payload_len;
    u32 payload_cap;
    i32 frames;
    i32 headers_state;  // 0 none, 1 headers seen, 2 trailers seen
    u32 is_connect;
    u32 responded;
    u64 wt_session;  // H3_NONE unknown; H3_NONE - 1 while being read
    u8* capsule;
    u32 capsule_len;
    u32 capsule_cap;
    u64 capsule_skip;
    i32 queued;
};

struct H3PlainRequest {
    u64 stream_id;
    u8* block;  // method bytes, then path bytes, then one spare byte
    u32 method_len;
    u32 path_len;
};

struct H3Session {
    QuicConn* conn;
    Allocator* alloc;
    H3Config config;
    u32 is_server;
    u32 control_open;
    u64 local_control_id;
    u64 peer_control_id;
    u64 peer_encoder_id;
    u64 peer_decoder_id;
    QuicMap streams;  // id -> H3Stream*
    u32 settings_received;
    u32 peer_h3_datagram;
    u32 peer_connect_protocol;
    u32 peer_webtransport;
    u64 peer_max_field_section_size;
    u64 peer_wt_initial_max_data;
    u64 peer_wt_initial_max_streams_uni;
    u64 peer_wt_initial_max_streams_bidi;
    u64 goaway_id;
    u64 max_push_id;
    // WebTransport session.
    u32 wt_state;  // H3WtState
    u64 wt_session_id;
    u32 wt_status;
    u32 wt_flow_control;
    u64 wt_send_max_data;
    u64 wt_bytes_sent;
    u64 wt_send_max_streams_bidi;
    u64 wt_send_max_streams_uni;
    u64 wt_opened_bidi;
    u64 wt_opened_uni;
    u64 wt_recv_max_data;
    u64 wt_bytes_received;
    u64 wt_recv_max_streams_bidi;
    u64 wt_recv_max_streams_uni;
    u64 wt_peer_opened_bidi;
    u64 wt_peer_opened_uni;
    u64 wt_peer_closed_bidi;
    u64 wt_peer_closed_uni;
    u32 wt_data_blocked_sent;
    u32 wt_fin_sent;
    u32 wt_closed;
    u32 wt_close_code;
    u32 wt_close_reason_len;
    u8 wt_close_reason[64];
    u32 wt_drain_received;
    u64 accept_queue[H3_WT_ACCEPT_MAX];
    u32 accept_count;
    u64 pending[H3_WT_PENDING_MAX];
    u32 pending_count;
    u32 pending_empty_uni;
    // Connection error, first one wins.
    u64 error_code;
    char error_text[80];
    // Plain requests.
    u64 requests_answered;
    H3PlainRequest* requests;
    u32 requests_head;
    u32 requests_count;
    u32 requests_cap;
    u8* current_request_buffer;
    u8* read_buffer;  // H3_READ_CHUNK bytes
};

void h3_config_default(H3Config* out);
void h3_session_init(H3Session* s, QuicConn* conn, Allocator* alloc, u32 is_server, const H3Config* config);
void h3_session_free(H3Session* s);
void h3_start(H3Session* s);
// 0 nothing now; 1, 2, 3, 5 control / encoder / decoder / request bytes processed; 4 stream
// dropped; 6, 7 a new WebTransport stream (bidirectional, unidirectional) for the application;
// 8 error, failed stream or not one of the session's.
u32 h3_stream_readable(H3Session* s, u64 id);
// 1 when the session dealt with the peer's reset or stop of the stream, 0 when it is the caller's.
int h3_stream_reset(H3Session* s, u64 id);
u32 h3_frame_send(H3Session* s, u64 id, u64 type, const u8* payload, u32 length, bool fin);
u32 h3_data_frame_header(u64 length, u8* dst);
bool h3_is_reserved_id(u64 value);
bool h3_is_peer_stream(const H3Session* s, u64 id);

// Internals the request and WebTransport handling share with the frame layer.
void h3_fail(H3Session* s, u64 code, const char* text);
H3Stream* h3_stream_new(H3Session* s, u64 id);
void h3_stream_free(H3Session* s, H3Stream* st);
void h3_stream_abort(H3Session* s, H3Stream* st, u64 code);
void h3_stream_abort_free(H3Session* s, H3Stream* st, u64 code);
void h3_buf_append(H3Session* s, u8** buf, u32* len, u32* cap, const u8* data, u32 n);
// The frame parser of control and request streams, fed with the stream's bytes as they arrive.
void h3_frames_feed(H3Session* s, H3Stream* st, const u8* data, u32 n);

// QPACK instruction streams of a peer without a table.
void qpack_encoder_stream_feed(H3Session* s, H3Stream* st, const u8* bytes, u32 count);
void qpack_decoder_stream_feed(H3Session* s, H3Stream* st, const u8* bytes, u32 count);

// ---- requests and responses ----

enum H3Pseudo {
    H3_PSEUDO_METHOD,
    H3_PSEUDO_SCHEME,
    H3_PSEUDO_AUTHORITY,
    H3_PSEUDO_PATH,
    H3_PSEUDO_PROTOCOL,
    H3_PSEUDO_COUNT
};

void h3_headers_frame(H3Session* s, H3Stream* st, const u8* payload, u32 length);
int h3_fields_validate(const H3Field* fields, u32 count, int trailers, int response, const H3Field** pseudo,
                       u32* status);
void h3_request_headers(H3Session* s, H3Stream* st, const H3Field* fields, u32 count);
void h3_response_headers(H3Session* s, H3Stream* st, const H3Field* fields, u32 count);
void h3_send_status(H3Session* s, H3Stream* st, const char* status, int fin);
void h3_respond(H3Session* s, u64 id, u32 status, u64 content_length, int body_follows);
// 1 with the next queued plain request; the slices stay valid until the next call.
int h3_next_request(H3Session* s, u64* id, const u8** method, u32* method_len, const u8** path, u32* path_len);
void h3_request_queue_push(H3Session* s, u64 id, const H3Field* method, const H3Field* path);
bool h3_field_name_eq(const H3Field* f, const char* text);
bool h3_field_value_eq(const H3Field* f, const char* text);
bool h3_is_name_char(u8 c);

// ---- WebTransport ----

void h3_wt_maybe_connect(H3Session* s);
void h3_wt_connect(H3Session* s);
void h3_wt_accept_session(H3Session* s);
void h3_wt_session_open(H3Session* s);
int h3_wt_open_stream(H3Session* s, int bidirectional, u64* id);
int h3_wt_accept_stream(H3Session* s, u64* id, int* bidirectional);
void h3_wt_data_received(H3Session* s, u64 bytes);
void h3_wt_data_sent(H3Session* s, u64 bytes);
u64 h3_wt_send_credit(const H3Session* s);
void h3_wt_stream_closed(H3Session* s, int bidirectional);
void h3_wt_close(H3Session* s, u32 code, const u8* reason, u32 length);
int h3_session_drained(const H3Session* s);
u32 h3_wt_datagram_prefix(const H3Session* s, u8* dst);
int h3_wt_datagram_parse(H3Session* s, const u8* datagram, u32 length, u32* prefix_len);
int h3_wt_app_error_from_h3(u64 h3_code, u32* code);
void h3_wt_capsule_send(H3Session* s, u64 type, const u8* payload, u32 length, int fin);
void h3_wt_capsule_send_varint(H3Session* s, u64 type, u64 value);
void h3_wt_session_fail(H3Session* s, u64 code);
int h3_wt_count_peer_stream(H3Session* s, H3Stream* st);
// Frame layer hooks: a WebTransport stream header was read (result as h3_stream_readable), DATA
// payload of the CONNECT stream, the peer's SETTINGS were parsed, the CONNECT stream ended.
u32 h3_wt_stream_header(H3Session* s, H3Stream* st, int fin);
void h3_wt_capsules_feed(H3Session* s, H3Stream* st, const u8* data, u32 n);
void h3_wt_settings_received(H3Session* s);
void h3_wt_connect_stream_ended(H3Session* s, H3Stream* st, int reset);
