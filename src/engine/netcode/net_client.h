// net_client.h: a player's end of a netcode session. NetcodeClient holds what the client sends
// upstream and its clocks: the acknowledgement of applied snapshots (newest tick and the 128 ticks
// before it), blocks finished, the far field's acknowledgement, the clocks of net_time.h with the
// round-trip figures and the server's input-timing feedback, the owned ghosts with their 64-tick
// input rings, and the ring of 64 view records (what the player saw at each input tick) that lets
// the server's lag compensation rewind to it. The command packet (first byte 2, one per input
// tick) carries all of it: net_command_packet_write builds it, net_client_header_read reads its
// header back on the server, and the input-history coding here serves both ends.
// Callers: the client's send step (net_command_packet_write once per frame), its time step
// (netcode_client_time_step), the server's command-packet reader (header and input history),
// tests and the load generator.
// Threads: a client belongs to the thread that runs its frame; the coders keep no state.
// Errors: a packet that does not fit logs at ERROR "netcode: the command packet does not fit in %
// bytes (% owned ghosts)" and nothing is sent; readers bound every count before storing and mark a
// refused header as overrun, never assert on a peer's bytes.
// Never: allocates while writing or reading a packet (scratch comes from the thread's temp arena).
#pragma once

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_time.h"
#include "lib/base.h"
#include "lib/bit_stream.h"

struct EcsWorld;
struct NetLagViewRecord;

#define NET_MESSAGE_COMMAND 2u
#define NET_INPUT_RING 64u          // ticks of inputs and view records a client or server keeps
#define NET_HISTORY_MAX 32u         // inputs and view records repeated per packet, at most
#define NET_FIELD_REQUESTS_MAX 16u  // far-field resend requests one packet may carry
#define NET_INPUT_WORDS_MAX 64u     // words of one input, at most

// What the far field acknowledges upstream: the newest field message sequence (0: none yet), which
// of the 64 before it arrived, and the chains it wants again (emptied when a packet takes them).
struct NetFieldAcks {
    u32 sequence;
    u32 request_count;
    u64 mask;
    u32 requests[NET_FIELD_REQUESTS_MAX];
};

// One ghost the client owns, with its inputs of the last 64 ticks (slot tick mod 64).
struct NetClientOwned {
    u32 id;
    u32 spawn_tick;
    u32 type;
    u32 reserved;
    u64 entity;                 // its entity in the client's world (0: inputs come from the ring only)
    u32 ticks[NET_INPUT_RING];  // 0: empty slot
    u32* words;                 // NET_INPUT_RING x the input's word count
};

// The header of a command packet, as the server reads it.
struct NetCommandHeader {
    u32 input_tick;  // 0 while the client's clocks have not started
    u8 epoch;
    u8 final;  // the inputs of input_tick are complete
    u8 has_snapshot;
    u8 has_blocks;
    u32 snapshot_tick;
    u64 receipts[2];  // bit k: the snapshot of snapshot_tick - 1 - k arrived
    u32 blocks;       // low 16 bits of the blocks finished
    u32 has_field;
    NetFieldAcks field;
};

struct NetcodeClient {
    EcsWorld* world;
    Allocator* alloc;
    const NetcodeRegistry* registry;
    NetCodes codes;
    NetGhostType* types;
    u32 type_count;
    u32 max_ghosts;
    u32 tick_rate;     // server ticks per second
    u32 net_interval;  // ticks between two snapshots
    // Acknowledgements sent upstream.
    u8 epoch;
    u8 pad[3];
    u32 newest_snapshot_tick;  // newest snapshot received
    u32 acked_tick;            // newest snapshot applied, 0 for none
    u64 acked_window[2];       // bit k: the snapshot k + 1 ticks before acked_tick was applied
    u32 blocks_finished;
    NetFieldAcks field_acks;
    // Clocks.
    NetTimeConfig time_config;
    NetTimeState time;
    f32 rtt_ms;
    f32 jitter_ms;
    u32 feedback_valid;
    i32 feedback;  // newest input-timing feedback, 1/256 tick
    // Owned ghosts and what the command packets repeat.
    NetClientOwned* owned;
    u32 owned_count;
    u32 owned_capacity;
    u32 history_count;  // 1..32
    u32 view_mode;      // 0: the records of exactly the last ticks; 1: the newest records at or before each
    u32 last_input_tick;
    u32 lag_compensated;      // some type is lag-compensated: packets carry view records
    NetLagViewRecord* views;  // NET_INPUT_RING (slot tick mod 64), only when lag_compensated
};

// ---- The clocks of a client ----

// One frame of the clocks (the client's time step): dt in seconds, now in microseconds, with the
// client's newest snapshot tick, round-trip figures and feedback.
void netcode_client_time_step(NetcodeClient* client, f32 dt, u64 now_us);
// The tick being simulated and how far into it: 0 (fraction 0) before the clocks start; with
// predicted fraction below 0.05 the predicted tick with fraction 1; else the tick after it with
// the fraction, or 1 above 0.95.
u32 netcode_client_predicted_tick(const NetcodeClient* client, f32* fraction);
// The tick inputs gathered now are for; 0 before the clocks start.
u32 netcode_client_input_tick(const NetcodeClient* client);
u32 netcode_client_interp_tick(const NetcodeClient* client, f32* fraction);
// Round-trip figures for the next update (a transport without statistics).
void netcode_client_set_rtt(NetcodeClient* client, f32 rtt_ms, f32 jitter_ms);

// ---- Owned ghosts ----

// Adds a ghost the client owns (its input ring from the client's allocator); 0 when the type has no
// input or the allocator refused.
u32 net_client_owned_add(NetcodeClient* client, u32 id, u32 spawn_tick, u32 type, u64 entity);
void net_client_owned_free(NetcodeClient* client);
// Stores one input in the ring (slot tick mod 64).
void net_client_input_store(NetcodeClient* client, NetClientOwned* owned, u32 tick, const u32* words);

// ---- Command packet ----

// The command packet of this frame into buffer: bytes written, 0 when this input tick was already
// sent or the packet does not fit capacity (ERROR line above).
u32 net_command_packet_write(NetcodeClient* client, u8* buffer, u32 capacity);

// A bit set of 64 x w bits (w 1 or 2): run lengths when they take fewer than 64 x w bits, else the
// raw words.
void net_bitset_write(BitWriter* writer, const u64* words, u32 w);
// Reads one; run lengths that cover more than 64 x w bits, or a later run of length 0, mark the
// reader overrun (the words are then all 0).
void net_bitset_read(BitReader* reader, u64* words, u32 w);

// The header fields after the first byte.
void net_client_header_write(BitWriter* writer, const NetCommandHeader* header);
// Reads them after the first byte; 0 when the header is refused (reader overrun, an acknowledged
// tick of 0, more than 16 resend requests, a bad bit set): nothing of it may be used then.
u32 net_client_header_read(BitReader* reader, NetCommandHeader* out);

// Input words against baseline words (null: zeros): class 0 as the zigzag of baseline - word in the
// word's input code, other classes as one changed bit and then 32 raw bits.
void net_input_words_write(BitWriter* writer, const NetGhostType* type, const u32* words, const u32* baseline);
void net_input_words_read(BitReader* reader, const NetGhostType* type, u32* words, const u32* baseline);
// The input for tick in a ring of 64 ticks (slot tick mod 64) and their words (n each): that slot
// when it holds tick, else the newest stored before it among the 64; null when none.
const u32* net_input_ring_find(const u32* ticks, const u32* words, u32 n, u32 tick, u32* out_tick);
// One ghost's input history, newest first, from its ring: the newest input at or before tick and
// less than 64 ticks older, then up to count - 1 older ones. 0 (nothing written) when there is none.
u32 net_input_stream_write(BitWriter* writer, const NetCodes* codes, const NetGhostType* type, const u32* ring_ticks,
                           const u32* ring_words, u32 tick, u32 count);
// Decodes one history into ticks[32] and words[32 x n], newest first; returns how many, 0 when the
// reader overran or a tick came out as 0.
u32 net_input_stream_read(BitReader* reader, const NetCodes* codes, const NetGhostType* type, u32 tick, u32* ticks,
                          u32* words);
