// quic_tls_internal.h: what the handshake's client and server halves share: message writing into
// the level buffers, extension bookkeeping, the group table and the CertificateVerify digest.
// Callers: quic_tls.cpp and quic_tls_server.cpp only.
#pragma once

#include "lib/quic/quic_tls.h"

// A writer over the free part of a level's output buffer.
QuicWriter quic_tls_out_writer(QuicTls* tls, i32 level);
// Feeds what the writer added to the transcript and keeps it; internal_error when it overflowed.
int quic_tls_commit(QuicTls* tls, i32 level, QuicWriter* w);
// Reserves an n-byte (1 to 3) big-endian length field; quic_tls_fill_length back-fills it with
// the bytes written since. 0 when the value does not fit or the writer failed.
u8* quic_tls_len_begin(QuicWriter* w, u32 n);
int quic_tls_fill_length(QuicWriter* w, u8* field, u32 n);

// Duplicate extension check: 1 when `type` was seen before (and records it).
struct QuicTlsExtSeen {
    u64 low;  // types below 64
    u16 high[32];
    u32 high_count;
};
int quic_tls_ext_seen(QuicTlsExtSeen* seen, u16 type);

// Key-share sizes by group (0 for an unknown group).
u32 quic_tls_share_len(u16 group, int server_share);
int quic_tls_has_group(const u16* groups, u32 count, u16 group);
// SHA-256 of 64 spaces, the context string, a zero byte and the transcript hash.
void quic_tls_verify_digest(const char* context, const u8 hash[32], u8 out[32]);
// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest".
void quic_tls_hrr_random(u8 out[32]);
// Appends a Finished over the transcript so far, keyed by own handshake secret.
int quic_tls_send_finished(QuicTls* tls, i32 level);

// Copies the peer's transport parameters (at most 2048 bytes, else illegal_parameter).
int quic_tls_set_peer_params(QuicTls* tls, const u8* data, u32 len);

// Server half.
int quic_tls_recv_client_hello(QuicTls* tls, QuicReader* body, const u8* message, u32 message_len);
