// quic_stream.h: QuicStream, the ordered byte flows of a QuicConn with stream and connection flow
// control: the application's open, write, read, reset and stop-sending calls, and what the frame
// layer calls when STREAM or RESET_STREAM frames arrive and when sent stream frames are
// acknowledged or lost; plus the connection's queue of streams with something to send.
// Callers: HTTP/3, WebTransport and the real-time transports (application side); the
// connection's receive path, loss recovery and packet assembly (frame side).
// Threads: a stream belongs to its connection and the thread servicing it.
// Errors: peer misbehaviour is returned as RFC 9000 codes (3, 4, 5, 6) for the caller to close
// with; application misuse returns 0 or is ignored.
// Never: holds more than `stream_send_buffer` unacknowledged bytes per stream, or more than
// QUIC_STREAM_RANGES_MAX out-of-order receive ranges (the connection closes instead).
#pragma once

#include "lib/quic/quic_conn.h"

// Out-of-order receive ranges one stream may hold; beyond them a peer that scatters one-byte
// pieces is closed with PROTOCOL_VIOLATION rather than growing the set (and every insert) without
// bound. Real reordering needs far fewer.
constexpr u32 QUIC_STREAM_RANGES_MAX = 1024;

struct QuicStream {
    u64 id;
    u8* send_buf;
    u32 send_cap;
    u64 send_base;
    u64 write_end;
    u64 send_next;
    u64 send_limit;
    QuicRangeSet acked;
    QuicRangeSet retransmit;
    u32 fin_queued;
    u32 fin_sent;
    u32 fin_acked;
    u32 fin_resend;
    u32 reset;
    u32 reset_pending;
    u32 reset_acked;
    u64 reset_code;
    u8* recv_buf;
    u32 recv_cap;
    u64 read_offset;
    u64 recv_window;
    u64 recv_limit;
    u64 recv_highest;
    u64 final_size;
    QuicRangeSet received;
    u32 peer_reset;
    u64 peer_reset_code;
    u32 fin_read;
    u32 max_stream_data_pending;
    u32 stop_sending_pending;
    u64 stop_sending_code;
    u32 stop_sending_done;
    u32 local;
    u32 closed_counted;
    QuicStream* next;
    QuicStream* prev;
    u32 queued;
};

// ---- application side ----

int quic_conn_open_stream(QuicConn* conn, int bidirectional, u64* id);
u32 quic_stream_write(QuicConn* conn, u64 id, const u8* data, u32 length, int fin);
u32 quic_stream_read(QuicConn* conn, u64 id, u8* buffer, u32 length, int* fin);
void quic_stream_reset(QuicConn* conn, u64 id, u64 code);
void quic_stream_stop_sending(QuicConn* conn, u64 id, u64 code);

// ---- frame side ----

QuicStream* quic_stream_get_or_open(QuicConn* conn, u64 id, u32* error);
u32 quic_stream_on_data(QuicConn* conn, QuicStream* s, u64 offset, const u8* data, u32 length, int fin);
u32 quic_stream_on_reset(QuicConn* conn, QuicStream* s, u64 code, u64 final_size);
void quic_stream_on_acked(QuicConn* conn, QuicStream* s, u64 offset, u64 length, int fin);
void quic_stream_on_lost(QuicConn* conn, QuicStream* s, u64 offset, u64 length, int fin);
int quic_stream_next_send(QuicConn* conn, const QuicStream* s, u64* offset, u64* length, int* fin, int* fresh);
int quic_stream_wants_send(const QuicStream* s);
void quic_stream_enqueue(QuicConn* conn, QuicStream* s);
void quic_stream_dequeue(QuicConn* conn, QuicStream* s);
void quic_stream_maybe_close(QuicConn* conn, QuicStream* s);
QuicStream* quic_stream_create(QuicConn* conn, u64 id);
void quic_stream_free(QuicConn* conn, QuicStream* s);
// Every stream of a connection that is being freed.
void quic_streams_free_all(QuicConn* conn);

// Frames of the receive path (0 or a transport error).
u32 quic_conn_stream_frame(QuicConn* conn, const QuicFrame* frame);
// Packet assembly: whether a queued stream has a frame to give, and the writer of stream frames.
int quic_streams_have_data(const QuicConn* conn);
void quic_conn_write_streams(QuicConn* conn, QuicBuilder* builder);
// Loss recovery's hooks for stream frame records (STREAM, MAX_STREAM_DATA, RESET_STREAM, STOP_SENDING).
void quic_stream_record_acked(QuicConn* conn, const QuicFrameRecord* record);
void quic_stream_record_lost(QuicConn* conn, const QuicFrameRecord* record);
