// net_field.h: the far field, the netcode's second way of telling clients about ghosts. Beside the
// snapshots it carries every positioned ghost cheaply and at any distance as chains of versions:
// far chains (one per 64 ghost slots, coarse samples and far values every far period) and tile
// chains (one per square tile of the horizontal plane, fine samples every tile period), plus tick
// records of spawns and removals. This header owns the layout every end derives from the server's
// settings (its values travel in the field message's layout block), the quantised position samples
// and their extrapolation, the chain rings, the bit layout of field messages (kind 6) and the
// client's record: message store, decode of layout, parts, fragments, tick records and chains into
// one NetFieldGhost per ghost id, acknowledgements and resend requests.
// Callers: the server's field phases and sends, the client's receive step and its "field" phase,
// the load generator; tests and the fuzz entry.
// Threads: the sample and message helpers are pure; a NetFieldClient is written by the lane that
// runs the client's "field" phase and by its receive step, never at once.
// Errors: the client refuses a layout that does not fit or exceeds the tile and chain caps (ERROR,
// the field stays unconfigured); a bad message or part is counted, a bad chain part marks its chain
// for resend; nothing traps on server bytes.
// Never: sizes memory from a field message beyond the caps below, shifts by the width of a word or
// more, converts a NaN or out-of-range float to an integer, or keeps more than 16 fragments.
#pragma once

#include "engine/netcode/net_codes.h"
#include "lib/base.h"
#include "lib/bit_stream.h"

struct NetcodeClient;
struct NetGhostType;
struct NetFieldAcks;

#define NET_FIELD_FAR_LINKS 16u                   // links a far chain keeps
#define NET_FIELD_TILE_LINKS_MAX 80u              // the most links a tile chain keeps
#define NET_FIELD_TICK_RECORDS 64u                // ring of tick records, slot tick mod 64
#define NET_FIELD_PART_BITS 8000u                 // the most payload bits of one part
#define NET_FIELD_FRAGMENTS_MAX 64u               // fragments of one encoding
#define NET_FIELD_FRAGMENT_SLOTS 16u              // encodings a client reassembles at once
#define NET_FIELD_FRAGMENT_AGE 120u               // field phases before an unfinished encoding is dropped
#define NET_FIELD_REQUEST_INTERVAL 15u            // server ticks between two requests for one chain
#define NET_FIELD_TILES_MAX (1u << 18)            // tiles a client accepts (an 8 km square of 16 m tiles)
#define NET_FIELD_CHAINS_LIMIT ((1u << 30) - 1u)  // chain numbers stay below this (history marker)
#define NET_FIELD_LAYOUT_BITS 361u
#define NET_FIELD_RING 3u  // samples per ghost ring on the client
#define NET_FIELD_SHIFT_MAX 20u

enum NetFieldPartKind {
    NET_FIELD_PART_DELTA = 0,
    NET_FIELD_PART_FULL = 1,
    NET_FIELD_PART_TICKS = 2,
};

// Value classes of the field's numbers (NetCodes kind-3 slots).
enum NetFieldClass {
    NET_FIELD_CLASS_VEL_X = 0,
    NET_FIELD_CLASS_VEL_Z = 1,
    NET_FIELD_CLASS_VEL_Y = 2,
    NET_FIELD_CLASS_FIX_X = 3,
    NET_FIELD_CLASS_FIX_Z = 4,
    NET_FIELD_CLASS_DVEL_X = 5,
    NET_FIELD_CLASS_DVEL_Z = 6,
    NET_FIELD_CLASS_FIX_Y = 7,
    NET_FIELD_CLASS_DVEL_Y = 8,
    NET_FIELD_CLASS_CELL_Y = 9,
    NET_FIELD_CLASS_AGE = 10,
};

// The server's options; 0 (floats: not above 0) takes the default.
struct NetFieldSettings {
    u32 field = {};             // non-zero: the server has a far field
    f32 reach = {};             // 64 m
    f32 tile_size = {};         // 16 m
    f32 fine_cell = {};         // 1/32 m
    f32 coarse_cell = {};       // 0.25 m
    f32 fine_tolerance = {};    // 0.1 m
    f32 coarse_tolerance = {};  // 0.5 m
    u32 tile_period = {};       // (tick_rate + 2) / 5 ticks
    u32 far_period = {};        // tick_rate ticks
    u32 reuse_delay = {};       // 8 x tick_rate ticks
    u32 tick_rate = {};         // 60
};

// One sample grade's quantisation.
struct NetFieldCodec {
    f32 origin[3];
    f32 cell;
    u32 shift;      // velocity unit: cell / 2^shift per tick
    u32 lookahead;  // ticks a sample must stay accurate
    f32 tolerance_sq;
};

// One quantised position: cells, velocity in cell / 2^shift per tick, the tick it is exact at.
struct NetFieldSample {
    i32 cell[3];
    i32 velocity[3];
    u32 tick;
};
static_assert(sizeof(NetFieldSample) == 28, "a sample is seven words");

// What both ends know of a field: the settings with their defaults and everything derived from
// them, the play space and max_ghosts. The server fills it at creation; a client reads the values
// of the layout block and derives the rest (net_field_layout_complete).
struct NetFieldLayout {
    f32 min[3];
    f32 tile_size;
    f32 fine_cell;
    f32 coarse_cell;
    f32 reach;
    f32 fine_tolerance;
    f32 coarse_tolerance;
    u32 tile_period;
    u32 far_period;
    u32 reuse_delay;
    u32 tick_rate;  // 0 when defaulted
    NetFieldCodec coarse;
    NetFieldCodec fine;
    u32 coarse_x_bits;
    u32 coarse_z_bits;
    u32 fine_margin;  // M
    u32 fine_bits;
    u32 far_chains;  // F
    u32 tiles_x;
    u32 tiles_z;
    u32 tile_count;   // T
    u32 chain_count;  // F + T
    u32 fine_units;   // G, fine cells per tile edge
    u32 tile_capacity;
    u32 generation_length;  // P
    u32 generation_count;
    u32 reach_grid;  // g: the reach list holds g x g tiles
};

// n in 0..20 with 2^n <= 2896.2815 s < 2^(n + 1); 0 below 2 (and for NaN), 20 at 2^20 or more.
u32 net_field_scale_bits(f32 cell);
// The smallest k >= 1 with 2^k >= n, at most 31.
u32 net_field_bits_for(u32 n);
// Settings with defaults, play space (min xyz, max xyz) and max_ghosts into a layout.
void net_field_layout_make(NetFieldLayout* out, const NetFieldSettings* settings, const f32 play_space[6],
                           u32 max_ghosts);
// Codecs, tile count, chain count and margins from the block's values; 0 when they do not describe
// a usable field (zero periods or bit widths, cells not above 0, shifts above 20, tiles or chains
// beyond the caps).
u32 net_field_layout_complete(NetFieldLayout* layout);

// ---- Samples ----

// floor((v - origin) / cell + 0.5), NaN giving 0 and the result held to the i32 range.
i32 net_field_quantize(f32 v, f32 origin, f32 cell);
// v x 2^shift / cell rounded half away from 0, NaN giving 0, held to the i32 range.
i32 net_field_quantize_velocity(f32 v, u32 shift, f32 cell);
NetFieldSample net_field_make_sample(const NetFieldCodec* codec, const f32 position[3], const f32 velocity[3],
                                     u32 tick);
// origin + cell x c + (cell / 2^shift) x e x v per axis, e ticks after the sample.
void net_field_sample_position(const NetFieldCodec* codec, const NetFieldSample* s, f32 e, f32 out[3]);
// (b x a + 2^(shift - 1)) >> shift in 64 bits, no rounding term for shift 0; shifts above 62 act as 62.
i64 net_field_scale_shift(i64 a, i64 b, u32 shift);
// The integer prediction of the sample's cells at tick t.
void net_field_predict_cells(const NetFieldSample* s, u32 t, u32 shift, i32 out[3]);
static inline u32 net_field_sample_still(const NetFieldSample* s) {
    return !s->velocity[0] && !s->velocity[1] && !s->velocity[2];
}
// 1 when a new sample is due for the ghost at p moving at v (metres per tick); then *s is it.
u32 net_field_sample_due(const NetFieldCodec* codec, NetFieldSample* s, const f32 p[3], const f32 v[3], u32 tick,
                         u32 force);

// ---- Chains ----

struct NetFieldLink {
    u32 tick;
    u32 base_tick;  // 0 for the chain's first link
    const u8* delta;
    const u8* full;
    u32 delta_bits;
    u32 full_bits;
    u64 delta_sum;  // delta bits of every link pushed so far, this one included
};

struct NetFieldChain {
    NetFieldLink links[NET_FIELD_TILE_LINKS_MAX];
    u32 link_count;
    u32 capacity;
    u32 tile_ghost_count;
    const u32* tile_ghost_slots;
    const NetFieldSample* tile_ghost_samples;
};

void net_field_push_link(NetFieldChain* chain, u32 tick, const u8* delta, u32 delta_bits, const u8* full,
                         u32 full_bits);
void net_field_chain_reset(NetFieldChain* chain);
// 0 while a slot freed at free_tick (0: never) is younger than the reuse delay at tick.
u32 net_field_reuse_allowed(u32 free_tick, u32 tick, u32 reuse_delay);

// ---- Field message bits ----

// A part's header; ages are tick distances back from the message tick.
struct NetFieldPartHeader {
    u32 kind;
    u32 chain;
    u32 age;
    u32 base_age;  // kind 0
    u32 fragmented;
    u32 index;
    u32 count;
    u32 total_bits;
    u32 bits;
};

void net_field_write_f32(BitWriter* w, f32 v);
f32 net_field_read_f32(BitReader* r);
// The 361-bit layout block.
void net_field_write_layout(BitWriter* w, const NetFieldLayout* layout);
void net_field_read_layout_block(BitReader* r, NetFieldLayout* out);
// Kind, chain step from *previous_chain (kinds 0 and 1 move it), ages, fragment numbers, bits, pad.
void net_field_write_part_header(BitWriter* w, const NetFieldPartHeader* h, u32* previous_chain);
void net_field_read_part_header(BitReader* r, NetFieldPartHeader* h, u32* previous_chain);

const NetCodeClass* net_field_class(const NetCodes* codes, u32 cls);
void net_field_write_cells(BitWriter* w, const NetCodes* codes, const NetFieldSample* s, const i32 ref[3], u32 bx,
                           u32 bz);
void net_field_write_velocity(BitWriter* w, const NetCodes* codes, const NetFieldSample* s, u32 part_tick);
void net_field_write_sample(BitWriter* w, const NetCodes* codes, const NetFieldSample* s, u32 part_tick,
                            const i32 ref[3], u32 bx, u32 bz);
NetFieldSample net_field_read_sample(BitReader* r, const NetCodes* codes, u32 part_tick, const i32 ref[3], u32 bx,
                                     u32 bz);
// The new sample (its tick the part tick) as a correction of the previous one's prediction.
void net_field_write_sample_delta(BitWriter* w, const NetCodes* codes, const NetFieldSample* previous,
                                  const NetFieldSample* next, u32 shift);
NetFieldSample net_field_read_sample_delta(BitReader* r, const NetCodes* codes, const NetFieldSample* previous,
                                           u32 part_tick, u32 shift);
// A message in one buffer: open writes the header (and the layout block when given) and returns
// the byte offset of the part count; part writes one part's header and its ceil(bits / 8) payload
// bytes (bits at most 8000: longer encodings go as fragments); close stores the part count and
// returns the length, 0 when the buffer overflowed.
u32 net_field_message_open(BitWriter* w, u32 sequence, u32 tick, const NetFieldLayout* layout);
void net_field_message_part(BitWriter* w, const NetFieldPartHeader* h, u32* previous_chain, const u8* payload);
u32 net_field_message_close(BitWriter* w, u8* buffer, u32 count_offset, u32 parts);
// Window origin of tile t in fine units: (G ix - M, 0, G iz - M).
void net_field_tile_origin(const NetFieldLayout* layout, u32 tile, i32 out[3]);

// ---- Far chain versions ----

struct Arena;

// What a far chain version reads of one of its 64 slots.
struct NetFieldFarSlot {
    u32 carried;  // a live positioned ghost outside every scene
    u32 type;     // ghost type index
    const u32* values;
    f32 position[3];
    f32 velocity[3];  // metres per tick
};

// The newest version of one far chain: its mask and each slot's coarse sample and far values.
struct NetFieldFarState {
    u64 mask;
    NetFieldSample* samples;  // 64
    u32* values;              // 64 x words
    u32 words;
};

// The coarse sample of a position, cell x and z held to their widths.
NetFieldSample net_field_coarse_sample_of(const NetFieldLayout* layout, const f32 p[3], const f32 v[3], u32 tick);
// Writes the next version as a delta from the state and as a full encoding; samples_out gets the
// 64 samples of the new version. 0 when either writer ran out of room (the version is dropped).
u32 net_field_far_version(const NetFieldLayout* layout, const NetCodes* codes, const NetFieldFarSlot* slots,
                          const NetGhostType* types, NetFieldFarState* state, u32 tick, BitWriter* delta,
                          BitWriter* full, NetFieldSample* samples_out);
// A tile chain's next version from its new ghost list (slots ascending, their positions and
// velocities) against the chain's held list; samples_out gets the n fine samples of the new list.
// 0 when either writer ran out of room.
u32 net_field_tile_version(const NetFieldLayout* layout, const NetCodes* codes, u32 tile, const NetFieldChain* chain,
                           const u32* slots, const f32 (*positions)[3], const f32 (*velocities)[3], u32 n, u32 tick,
                           BitWriter* delta, BitWriter* full, NetFieldSample* samples_out);
// A tick record: the carried ghosts spawned this tick (slot, type, coarse sample, far values) and
// the removed ones outside every scene (slot, spawn tick). 0 when the writer ran out of room.
struct NetFieldSpawn {
    u32 slot;
    u32 type;
    NetFieldSample sample;
    const u32* values;
};
struct NetFieldRemoval {
    u32 slot;
    u32 spawn_tick;
};
u32 net_field_write_tick_record(BitWriter* w, const NetFieldLayout* layout, const NetCodes* codes,
                                const NetGhostType* types, const NetFieldSpawn* spawns, u32 spawn_count,
                                const NetFieldRemoval* removals, u32 removal_count, u32 tick);
// Makes the written version the state's newest.
void net_field_far_commit(NetFieldFarState* state, const NetFieldFarSlot* slots, const NetGhostType* types,
                          const NetFieldSample* samples);
// The bytes of an encoding and 8 zero bytes in lane memory; null when the arena has less than the
// blob and 64 bytes left (its ceiling): the caller drops the version and counts it.
const u8* net_field_store_blob(Arena* arena, const u8* bytes, u32 bits);

// ---- A connection's sending ----

#define NET_FIELD_SENT 64u       // records of sent messages, by sequence mod 64
#define NET_FIELD_HISTORY 8192u  // u32 entries: two per part sent

struct Allocator;

struct NetFieldChainState {
    u32 version;   // newest version the client holds once everything sent arrives; 0 none
    u32 keyframe;  // newest full version sent
    u8 queued;
    u8 in_reach;
    u8 pad[2];
};

struct NetFieldSentMessage {
    u32 sequence;  // 0: empty
    u64 history_position;
    u32 history_count;
    u32 layout;
    u32 settled;
};

// Counters: full, delta and tick-record parts sent, full and delta bits sent, chains queued,
// losses handled, resend requests received.
struct NetFieldConn {
    i32 active;
    u32 chain_count;
    NetFieldChainState* states;
    u32* queue;  // ring of chain numbers
    u32 queue_head;
    u32 queue_length;
    u32 last_served_tick;
    u32 tick_records_sent;
    u32 records_before[2];  // tick_records_sent at the start of the previous two servings, newer first
    u32 record_tick;        // a tick record larger than what was left of a serving: its tick, 0 none
    u32 record_pieces;      // and its fragments that went; the next serving goes on from there
    u32 last_sequence;
    u32 first_sequence;
    NetFieldSentMessage sent[NET_FIELD_SENT];
    u32* history;
    u64 history_position;
    u32 latest_acked;
    u32 layout_acked;
    u64 counters[8];
    u32* reach;  // tile chains within reach, ascending (kept with the slot like the arrays above)
    u32 reach_count;
    u32 reach_capacity;
    f32 viewer[3];  // where the reach list was computed
    i32 has_viewer;
};

// One serving: messages written into the link's slots (slot i at i x slot_size).
struct NetFieldWriter {
    const NetFieldLayout* layout;
    const NetFieldChain* chains;
    NetFieldConn* conn;
    u8* slots;
    u32 slot_size;
    u32 slot_count;
    u32 budget;
    u32 used;
    u32* lengths;
    u32 messages;
    BitWriter bits;
    u32 capacity;  // bytes of the open message
    i32 open;
    u32 part_count_offset;
    u32 part_count;
    u32 previous_chain;
    u32 tick;
    NetFieldSentMessage* record;
    i32 stopped;
};

// A connection slot's state, its arrays made on first use and kept; 0 when they cannot be had.
u32 net_field_conn_init(NetFieldConn* conn, u32 chain_count, Allocator* allocator);
void net_field_conn_free(NetFieldConn* conn, Allocator* allocator);
void net_field_queue(NetFieldConn* conn, u32 chain);
u32 net_field_dequeue(NetFieldConn* conn);
// 0 when no message could be opened (slots or budget spent: the writer stops).
u32 net_field_open_message(NetFieldWriter* writer);
void net_field_close_message(NetFieldWriter* writer);
// One encoding as one part or as fragments of 8000 bits; 0 when it did not fit (the writer stops).
// With next_piece the fragments start at *next_piece (those before it went in an earlier serving),
// and *next_piece is left at the first fragment that did not go (the count when all went).
u32 net_field_write_part(NetFieldWriter* writer, u32 kind, u32 chain, u32 tick, u32 base_tick, const u8* bytes,
                         u32 bits, u32* next_piece = nullptr);
// The run of deltas from the client's version to the newest, or the newest full version when that
// is not larger. 1 when the client will hold the newest (or the chain has none), 0 when it did not fit.
u32 net_field_send_chain(NetFieldWriter* writer, u32 chain);
// A message that did not arrive: its chains go back to the queue for a full version, and a tick
// record it carried is sent again.
void net_field_handle_loss(const NetFieldChain* chains, NetFieldConn* conn, const NetFieldSentMessage* record);
// The client's acknowledgement (newest sequence and the 64 before it) and its resend requests.
void net_field_conn_ack(const NetFieldChain* chains, NetFieldConn* conn, u32 sequence, u64 bits, const u32* requests,
                        u32 request_count);

// ---- The server's field record (net_field_server.cpp) ----

struct NetcodeServer;
struct NetcodeServerDesc;

#define NET_FIELD_ARENA_BYTES (16ull << 20)  // each lane's arena of one generation
#define NET_FIELD_ARENA_STEP (64ull << 10)

struct NetFieldTickRecord {
    u32 tick;
    u32 bits;
    const u8* record;  // lane memory; null: nothing for that tick
};

struct NetField {
    NetFieldLayout layout;
    NetFieldChain* chains;    // chain_count
    u64* far_masks;           // far_chains
    NetFieldSample* far_samples;  // 64 x far_chains
    u32* far_values;          // 64 x far_chains x words
    u32 words;                // largest value word count of the server's types
    f32* copies[2];           // (max_ghosts + 1) x 3 each, by the prep counter's parity
    u32 copy_tick[2];
    u32 copy_high[2];
    u32* free_ticks;  // max_ghosts + 1: tick each slot was last freed, 0 never
    NetFieldTickRecord tick_records[NET_FIELD_TICK_RECORDS];
    u32* spawned;  // slots given out since the last prep
    u32 spawned_count;
    Arena** arenas;  // lane + lanes x generation
    u32 lanes;
    u32 generation;
    u32 generation_tick;   // the tick of the last generation_advance, 0 before the first
    u64 generation_ticks;  // that tick counted on past the wrap of the tick cycle
    u32* work;  // chains to update this tick
    u32 work_count;
    u32 last_prep_tick;
    NetFieldConn* conns;  // max_connections
    u32 conn_count;
    u32 prep_count;
    u64 claim_cursor;  // the "field chains" claim over the work list
    u64 dropped;       // chain versions and tick records lane memory had no room for
    u32 warned;  // the lane memory ERROR was logged (compare-exchange, never cleared)
    u32 tiles_held;  // tile chains got versions since they were last emptied
};

// Builds the server's field from the desc's settings, its play space, max_ghosts and the calling
// scope's lane count; asserts on a chain count of 2^30 - 1 or more.
void net_field_create(NetcodeServer* server, const NetcodeServerDesc* desc);
void net_field_destroy(NetcodeServer* server);
// 1 without a field; 0 (ERROR logged, nothing kept for the slot) when its arrays cannot be had.
// A new connection starts with every far chain queued.
u32 net_field_conn_open(NetcodeServer* server, u32 connection);
void net_field_conn_close(NetcodeServer* server, u32 connection);
// size bytes, 16-byte aligned, not zeroed, from the lane's arena of the current generation; null
// when it has less than size + 64 left (the first shortage in the field's life logs an ERROR).
void* net_field_lane_alloc(NetField* field, u32 lane, u64 size);
// Moves the current generation to (tick / P) mod count, resetting the new one's arenas; past the
// wrap of the tick cycle the ticks count on, so each generation still lasts P ticks.
void net_field_generation_advance(NetField* field, u32 tick);
void net_field_note_spawn(NetcodeServer* server, u32 slot);
void net_field_note_slot_freed(NetcodeServer* server, u32 slot);
// 0 while the slot was freed less than the reuse delay before tick; 1 otherwise or without a field.
u32 net_field_slot_reusable(const NetcodeServer* server, u32 slot, u32 tick);
// 1 when the slot's ghost is live, in no scene and of a positioned type.
u32 net_field_ghost_carried(const NetcodeServer* server, u32 slot);
// The slot's movement since the previous prep in metres per tick; 0 without one, for a ghost
// spawned since, and above 1 m per tick (a teleport).
void net_field_velocity(const NetcodeServer* server, const NetField* field, u32 slot, f32 out[3]);
// "field prep", one lane: generation, this tick's record of spawns and removals, the work list of
// chains whose turn came since the last prep.
void net_field_prep_phase(NetcodeServer* server, u32 tick);
// "field chains", every lane: its slice of the position copy, then claimed chains of the work list.
void net_field_chains_phase(NetcodeServer* server, u32 tick, u32 lane, u32 lanes);
void net_field_encode_tick_events(NetcodeServer* server, u32 tick, u32 lane);
void net_field_update_far_chain(NetcodeServer* server, u32 chain, u32 tick, u32 lane);
// Tile t's next version from the carried ghosts the spatial grid lists within 1 m of it.
void net_field_update_tile_chain(NetcodeServer* server, u32 tile, u32 tick, u32 lane);

// Fills the link's message slots (slot i at i x slot_size) for one serving of the connection: new
// and repeated tick records, tiles in reach, queued chains, far chains whose turn came. The number
// of messages; 0 without a field or when the connection is not ready, has no view or no state.
u32 net_field_send(NetcodeServer* server, u32 connection, u8* slots, u32 slot_size, u32 slot_count, u32 budget,
                   u32* lengths);
// The tiles within reach of the viewer (8 m of hysteresis); tiles that enter are queued.
void net_field_update_reach(NetcodeServer* server, NetFieldConn* conn, const f32 viewer[3]);
// A command packet's field acknowledgement and resend requests.
void net_field_ack(NetcodeServer* server, u32 connection, u32 sequence, u64 bits, const u32* requests,
                   u32 request_count);
// Message index of the latest serving whose send the session refused.
void net_field_message_lost(NetcodeServer* server, u32 connection, u32 index);

// The connection's eight counters; zeros without a field, for an index out of range or an
// inactive connection state.
void netcode_server_field_stats(u64 out[8], const NetcodeServer* server, u32 connection);

// ---- Client ----

struct NetFieldRow {
    u32 version;       // tick of the held version, 0 none
    u32 request_tick;  // latest server tick when a resend was last asked for
    u8 resend;
    u8 listed;
    u8 pad[2];
    u64 mask;         // far chains
    u32 ghost_count;  // tile chains
    u32 capacity;
    u32* slots;
    NetFieldSample* samples;
};

struct NetFieldGhost {
    u64 entity;
    u32 spawn_tick;
    u32 removal_tick;
    u32 type;
    u32 components;
    u8 has_values;
    u8 in_far_chain;
    u8 spawned_by_record;
    u8 recreate;
    u8 values_changed;
    u8 ring_used;  // 1 fine, 2 coarse
    u8 blend_restart;
    u8 dirty;
    u8 recheck;
    u8 fine_count, fine_head;
    u8 coarse_count, coarse_head;
    u32 owner_tile;  // chain + 1
    u32 owner_tick;
    u32 last_coarse_tick;
    u32 left_tick;
    u32 fine_updates;
    u32 coarse_updates;
    NetFieldSample fine[NET_FIELD_RING];
    NetFieldSample coarse[NET_FIELD_RING];
    u32 blend_tick;
    f32 last_position[3];
    f32 correction[3];
    f32 blend_left;
};

struct NetFieldFragment {
    i32 kind;
    u32 chain;
    u32 tick;
    u32 base_tick;
    u32 count;  // 0: free
    u32 total_bits;
    u32 received;
    u64 received_bits;
    u8* buffer;
    u32 buffer_size;
    u32 age;
};

enum NetFieldCounter {
    NET_FIELD_PARTS = 0,
    NET_FIELD_FAILED = 1,  // parts and messages
    NET_FIELD_MESSAGES = 2,
    NET_FIELD_FULL_PARTS = 3,
    NET_FIELD_DELTA_PARTS = 4,
    NET_FIELD_TICK_PARTS = 5,
    NET_FIELD_ROWS_MARKED = 6,
    NET_FIELD_REQUESTS = 7,
    NET_FIELD_TILE_HANDOVERS = 8,
    NET_FIELD_LATE_SPAWNS = 9,
    NET_FIELD_LATE_MAX = 10,
    NET_FIELD_COUNTERS = 11,
};

struct NetFieldClient {
    i32 configured;
    NetFieldLayout layout;
    u32 far_received;
    NetFieldRow* rows;
    NetFieldGhost* ghosts;  // max_ghosts + 1
    u32* values;            // (max_ghosts + 1) x words
    u32 words;
    u32* dirty;
    u32 dirty_count;
    u32* recheck;
    u32 recheck_count;
    u32* dirty_rows;
    u32 dirty_row_count;
    u32 requests[16];
    u32 request_count;
    NetFieldFragment fragments[NET_FIELD_FRAGMENT_SLOTS];
    u8* messages;
    u32 used;
    u32 capacity;
    u32 message_count;
    u32 latest_sequence;
    u64 ack_bits;
    u32 latest_tick;
    u64 counters[NET_FIELD_COUNTERS];
};

// Appends one kind-6 message to the client's store (the record is made on the first).
void net_field_client_store(NetcodeClient* client, const u8* bytes, u32 length);
// The "field" phase: decodes the stored messages in sequence order and lists resend requests.
void net_field_client_phase(NetcodeClient* client);
u32 net_field_decode_message(NetcodeClient* client, NetFieldClient* field, const u8* bytes, u32 length);
// Notes a received field message sequence: the newest (0: none yet) and bit k for the sequence k + 1
// before it; an older one within 64 sets its bit.
void net_ack_window_note(u32* latest, u64* mask, u32 seq);
// What the next command packet carries; clears the requests. Zeros without a field record.
void net_field_take_acks(NetcodeClient* client, NetFieldAcks* out);
void net_field_mark_resend(NetFieldClient* field, u32 chain);
void net_field_mark_ghost(NetFieldClient* field, u32 slot);
// Newest sample of a ring, or null.
const NetFieldSample* net_field_newest(const NetFieldSample* ring, u32 count, u32 head);
void net_field_client_free(NetcodeClient* client);

// ---- Far ghosts (net_field_ghosts.cpp) ----

struct NetClientApplyItem;
// Components a far ghost's entity should have: those of its type that are not optional or that
// travel in the far field, and that its presence word (when the type has one) names.
u32 net_field_ghost_components(const NetGhostType* type, const u32* values);
// Creates, recreates and destroys far ghosts' entities on the client's interpolation tick; run
// after the clocks each frame when the field is configured.
void net_field_apply_entities(NetcodeClient* client, NetFieldClient* field);
// One entity row no snapshot ghost holds: its far values and its extrapolated, blended position
// into the row's columns; value is scratch of the largest component size. The changed components.
u32 net_field_apply_ghost(NetcodeClient* client, const NetClientApplyItem* item, u32 row, u8* value);
// The blend after a hand-over for a snapshot ghost's new values: the position in values_out.
void net_field_blend_position(NetcodeClient* client, u32 slot, const NetGhostType* type, const u32* new_values,
                              u32* values_out);
u64 net_field_ghost_entity(const NetcodeClient* client, u32 slot);
