// quic_frame.h: QUIC version 1 wire pieces that need no connection: packet headers, packet-number
// expansion, frames (parsed into one plain record and written back from it), the frame
// classifiers, and the Retry integrity tag.
// Callers: the connection's receive path and packet assembly, the QUIC server (headers, Retry),
// the real-time transports' UDP carrier (packet numbers).
// Threads: any; everything here works on the caller's bytes.
// Errors: every reader checks lengths and varints against the bytes that remain; a frame that does
// not parse is FRAME_ENCODING_ERROR (7), a header that does not parse is 0.
// Never: allocates, or reads past the given bytes.
#pragma once

#include "lib/base.h"
#include "lib/quic/quic_cursor.h"

constexpr u32 QUIC_VERSION_1 = 0x00000001;
constexpr u32 QUIC_CID_MAX = 20;

// A connection id: length then bytes.
struct QuicCid {
    u8 len;
    u8 id[QUIC_CID_MAX];
};
static_assert(sizeof(QuicCid) == 21, "QuicCid layout");

int quic_cid_equal(const QuicCid* a, const u8* id, u32 len);
void quic_cid_set(QuicCid* cid, const u8* id, u32 len);

enum QuicPacketType {
    QUIC_PKT_INITIAL = 0,
    QUIC_PKT_0RTT = 1,
    QUIC_PKT_HANDSHAKE = 2,
    QUIC_PKT_RETRY = 3,
    QUIC_PKT_VERSION_NEG = 4,
    QUIC_PKT_1RTT = 5,
};

struct QuicPacketHeader {
    u32 type;
    u32 version;
    QuicCid dcid;
    QuicCid scid;
    const u8* token;
    u64 token_len;
    u32 pn_offset;  // bytes from the packet start to the packet number
    u32 length;     // bytes of this packet within the datagram
    // Long headers of another version: the raw ids (any length up to 255).
    const u8* raw_dcid;
    u32 raw_dcid_len;
    const u8* raw_scid;
    u32 raw_scid_len;
};

// 1 when a header was recognised at the start of bytes; local_cid_len is the length of this
// side's ids (short headers carry no length).
int quic_packet_parse(const u8* bytes, u32 length, u32 local_cid_len, QuicPacketHeader* out);

// The full packet number of a truncated one of pn_len bytes, given the largest received.
u64 quic_pn_decode(u64 largest, u64 truncated, u32 pn_len);

// Transport error codes.
enum QuicTransportError {
    QUIC_ERR_NONE = 0x00,
    QUIC_ERR_INTERNAL = 0x01,
    QUIC_ERR_FLOW_CONTROL = 0x03,
    QUIC_ERR_STREAM_LIMIT = 0x04,
    QUIC_ERR_STREAM_STATE = 0x05,
    QUIC_ERR_FINAL_SIZE = 0x06,
    QUIC_ERR_FRAME_ENCODING = 0x07,
    QUIC_ERR_TRANSPORT_PARAMETER = 0x08,
    QUIC_ERR_CONNECTION_ID_LIMIT = 0x09,
    QUIC_ERR_PROTOCOL_VIOLATION = 0x0A,
    QUIC_ERR_CRYPTO_BUFFER_EXCEEDED = 0x0D,
    QUIC_ERR_KEY_UPDATE = 0x0E,
    QUIC_ERR_CRYPTO_BASE = 0x100,
};

enum QuicFrameType : u64 {
    QUIC_FRAME_PADDING = 0x00,
    QUIC_FRAME_PING = 0x01,
    QUIC_FRAME_ACK = 0x02,
    QUIC_FRAME_ACK_ECN = 0x03,
    QUIC_FRAME_RESET_STREAM = 0x04,
    QUIC_FRAME_STOP_SENDING = 0x05,
    QUIC_FRAME_CRYPTO = 0x06,
    QUIC_FRAME_NEW_TOKEN = 0x07,
    QUIC_FRAME_STREAM = 0x08,  // 0x08..0x0f: bit 0x04 offset, 0x02 length, 0x01 FIN
    QUIC_FRAME_MAX_DATA = 0x10,
    QUIC_FRAME_MAX_STREAM_DATA = 0x11,
    QUIC_FRAME_MAX_STREAMS_BIDI = 0x12,
    QUIC_FRAME_MAX_STREAMS_UNI = 0x13,
    QUIC_FRAME_DATA_BLOCKED = 0x14,
    QUIC_FRAME_STREAM_DATA_BLOCKED = 0x15,
    QUIC_FRAME_STREAMS_BLOCKED_BIDI = 0x16,
    QUIC_FRAME_STREAMS_BLOCKED_UNI = 0x17,
    QUIC_FRAME_NEW_CONNECTION_ID = 0x18,
    QUIC_FRAME_RETIRE_CONNECTION_ID = 0x19,
    QUIC_FRAME_PATH_CHALLENGE = 0x1a,
    QUIC_FRAME_PATH_RESPONSE = 0x1b,
    QUIC_FRAME_CONNECTION_CLOSE = 0x1c,
    QUIC_FRAME_CONNECTION_CLOSE_APP = 0x1d,
    QUIC_FRAME_HANDSHAKE_DONE = 0x1e,
    QUIC_FRAME_IMMEDIATE_ACK = 0x1f,
    QUIC_FRAME_DATAGRAM = 0x30,
    QUIC_FRAME_DATAGRAM_LEN = 0x31,
    QUIC_FRAME_ACK_FREQUENCY = 0xaf,
    QUIC_FRAME_TIMESTAMP = 0x2f5,
};

// One parsed frame. The integers by type:
//   PADDING: v[0] bytes of padding, the type byte included.
//   ACK: largest, delay, range count, first range; data/len hold the gap and length pairs.
//   RESET_STREAM: stream id, error code, final size. STOP_SENDING: stream id, error code.
//   CRYPTO: offset; data/len. NEW_TOKEN: data/len. STREAM: stream id, offset; data/len, fin.
//   MAX_DATA, MAX_STREAMS, DATA_BLOCKED, STREAMS_BLOCKED, RETIRE_CONNECTION_ID, TIMESTAMP: value.
//   MAX_STREAM_DATA, STREAM_DATA_BLOCKED: stream id, value.
//   NEW_CONNECTION_ID: sequence, retire prior to; cid, token.
//   PATH_CHALLENGE, PATH_RESPONSE: data/len (8 bytes).
//   CONNECTION_CLOSE: error code, frame type (0x1c only); data/len the reason.
//   DATAGRAM: data/len. ACK_FREQUENCY: sequence, threshold, max ack delay (us), reordering.
// data points into the parsed packet.
struct QuicFrame {
    u64 type;
    u64 v[4];
    const u8* data;
    u32 len;
    u32 fin;
    QuicCid cid;
    u8 token[16];
};

// 0 with one frame taken from r, or 7 (FRAME_ENCODING_ERROR).
u32 quic_frame_parse(QuicReader* r, QuicFrame* frame);
// Writes one frame as parsed above (the STREAM type's bits say which fields are written; a
// DATAGRAM of type 0x30 and a STREAM without the length bit run to the end of the packet).
void quic_frame_write(QuicWriter* w, const QuicFrame* frame);

int quic_frame_ack_eliciting(u64 type);
// 1-RTT packets carry any frame; Initial and Handshake only PADDING, PING, ACK, CRYPTO and
// CONNECTION_CLOSE of type 0x1c.
int quic_frame_allowed(u64 type, u32 packet_type);
int quic_frame_probing(u64 type);

// The Retry integrity tag over the pseudo-packet (first destination id, then the Retry packet
// without its tag).
void quic_retry_tag(const QuicCid* odcid, const u8* retry, u32 retry_len, u8 tag[16]);
