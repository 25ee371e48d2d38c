// The seam between the SCTP association (net_sctp.cpp: handshake, packets, timers) and its data
// path (net_sctp_data.cpp): chunk writers that append to a packet being built, chunk handlers, and
// the timers and buffers the association drives. Only those two files include it.
#pragma once

#include "lib/net/net_sctp.h"

// Serial comparisons (RFC 1982) over 32-bit TSNs and 16-bit SSNs.
static inline bool sctp_tsn_lt(u32 a, u32 b) {
    return (i32)(a - b) < 0;
}
static inline bool sctp_tsn_le(u32 a, u32 b) {
    return (i32)(a - b) <= 0;
}
static inline bool sctp_ssn_lt(u16 a, u16 b) {
    return (i16)(u16)(a - b) < 0;
}
static inline u32 sctp_pad4(u32 n) {
    return (n + 3) & ~3u;
}

// Type and zero flags of a chunk being written; the caller fills the length and value.
static inline u8* sctp_chunk_start(u8* c, u8 type) {
    c[0] = type;
    c[1] = 0;
    return c;
}

void* sctp_alloc(SctpAssoc* a, u64 size);
void* sctp_copy(SctpAssoc* a, const void* data, u32 length);
void sctp_release(SctpAssoc* a, void* p);
// base raised to 200 ms, doubled per backoff step while below the cap, at most the cap.
u64 sctp_backoff_time(const SctpAssoc* a, u64 base);

// Data-path set-up and tear-down.
i32 sctp_data_init(SctpAssoc* a);
void sctp_data_free(SctpAssoc* a);
// The receive side restarts at the peer's initial TSN.
void sctp_recv_reset(SctpAssoc* a, u32 peer_itsn);

// Chunk writers: append at `pos` within `limit`, return the new position (unchanged when nothing
// was written).
u32 sctp_write_sack(SctpAssoc* a, u8* p, u32 pos, u32 limit);
u32 sctp_write_forward_tsn(SctpAssoc* a, u8* p, u32 pos, u32 limit, u64 now);
u32 sctp_write_reconfig_response(SctpAssoc* a, u8* p, u32 pos, u32 limit);
u32 sctp_write_reconfig_request(SctpAssoc* a, u8* p, u32 pos, u32 limit, u64 now);
u32 sctp_write_data(SctpAssoc* a, u8* p, u32 pos, u32 limit, u64 now);
// Queues empty and nothing outstanding.
bool sctp_all_sent(const SctpAssoc* a);
// With everything sent and acknowledged, a pending or received shutdown moves on and arms T2.
void sctp_shutdown_check(SctpAssoc* a, u64 now);

// Chunk handlers (the chunk with its header, `length` from the header).
void sctp_on_data(SctpAssoc* a, const u8* chunk, u32 length);
void sctp_on_sack(SctpAssoc* a, u32 cum, u64 rwnd, const u8* gaps, u32 gap_count, u64 now);
void sctp_on_forward_tsn(SctpAssoc* a, const u8* chunk, u32 length);
void sctp_on_reconfig(SctpAssoc* a, const u8* chunk, u32 length, u64 now);

// Timers of the data path.
void sctp_loss_timer(SctpAssoc* a, u64 now);
void sctp_t3_expired(SctpAssoc* a, u64 now);
