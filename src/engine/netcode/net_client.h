// net_client.h: a player's end of a netcode session. NetcodeClient holds one slot per ghost id with
// the ghost's entity and a ring of its 32 newest server states, the queues of received snapshots
// and blocks, what it sends upstream (the acknowledgement of applied snapshots: newest tick and the
// 128 ticks before it, blocks finished, the far field's acknowledgement), the clocks of net_time.h
// with the round-trip figures and the server's input-timing feedback, the owned ghosts with their
// 64-tick input rings, the ring of 64 view records for the server's lag compensation, and its
// 15-step phase list: four rounds of scan, decode and commit (a snapshot or block each), the far
// field, the frame step (RPC retirement, fades, clock) and the apply that writes the interpolated
// states into the entities. A snapshot that cannot be applied resynchronises: every ghost is
// dropped, the epoch byte rises and the server starts over from full states.
// The command packet (first byte 2, one per input tick) carries the upstream part:
// net_command_packet_write builds it, net_client_header_read reads its header back on the server,
// and the input-history coding here serves both ends.
// Callers: the netcode runtime (create, receive, update, tick, send step, destroy), replay playback,
// tests, the load generator; the server's command-packet reader (header and input history).
// Threads: receive, create, destroy and the single steps on the main lane; the decode and apply
// steps on every lane of the frame's scope (jobs and slots are split so no two lanes write one).
// Errors: a malformed server message never traps: snapshots are validated by the scan before
// anything is allocated for them, faults resynchronise with one WARN line; only a malformed RPC
// message makes net_client_receive return 0 (the runtime then closes the session). A packet that
// does not fit logs at ERROR "netcode: the command packet does not fit in % bytes (% owned
// ghosts)" and nothing is sent; readers bound every count before storing.
// Never: allocates while writing or reading a packet (scratch comes from the thread's temp arena),
// queues more than 16 snapshots or 4 blocks, or logs a ticket or token.
#pragma once

#include <atomic>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_phase.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_scene_diff.h"
#include "engine/netcode/net_time.h"
#include "lib/base.h"
#include "lib/bit_stream.h"

struct EcsWorld;
struct NetLagViewRecord;
struct NetPredict;

#define NET_MESSAGE_COMMAND 2u
#define NET_INPUT_RING 64u          // ticks of inputs and view records a client or server keeps
#define NET_HISTORY_MAX 32u         // inputs and view records repeated per packet, at most
#define NET_FIELD_REQUESTS_MAX 16u  // far-field resend requests one packet may carry
#define NET_INPUT_WORDS_MAX 64u     // words of one input, at most
#define NET_CLIENT_RING 32u          // server states a ghost slot keeps
#define NET_CLIENT_PENDING 16u       // snapshots queued for decoding
#define NET_CLIENT_BLOCKS 4u         // blocks queued for decoding
#define NET_CLIENT_ROUNDS 4u         // messages applied per frame
#define NET_CLIENT_PHASES 15u
#define NET_JOB_CHUNK 64u  // jobs a lane decodes at a time, as the walk hands them over
#define NET_CLIENT_SCAN_DONE 0x80000000u  // in scan_progress: the walk ended
#define NET_CLIENT_LANES 128u
#define NET_CLIENT_TOKEN_MAX 1100u  // bytes of an ID token
#define NET_CLIENT_MEMORY_CAP (4ull << 30)  // slots and rings a ticket may ask a client for, bytes

enum NetClientCounter {
    NET_CLIENT_SNAPSHOTS = 0,  // received
    NET_CLIENT_APPLIED = 1,
    NET_CLIENT_STALE = 2,      // not newer than the last applied tick
    NET_CLIENT_DUPLICATE = 3,  // tick already queued
    NET_CLIENT_QUEUE_FULL = 4,
    NET_CLIENT_OTHER_EPOCH = 5,  // tick 0 or another epoch byte
    NET_CLIENT_COUNTERS = 6,
};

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
    u32* ticks;  // NET_INPUT_RING ticks (0: empty slot), then the words: the ring the input system reads
    u32* words;  // NET_INPUT_RING x the input's word count, right after the ticks
    u32* sums;   // running totals of the relative words (the input's word count)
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

// One ghost id's slot: the ghost's identity and entity, and its ring of the newest 32 server
// states (position head holds the newest; state k at words k x the type's value_count).
struct NetClientSlot {
    u64 entity;
    u32 spawn_tick;
    u32 type;
    u32 owned;
    u32 in_use;
    u32 scene_bound;  // the entity belongs to a scene and outlives the slot
    u32 presence;     // bit k: component k is on the entity
    u32 head;
    u32 fill;
    u32 ticks[NET_CLIENT_RING];
    u32* values;
    u32 owned_index;    // owned-input entry + 1, 0 for none
    u32 predict_index;  // prediction entry + 1, 0 when not predicted
    u8 override_predict;  // 0 follow the type, 1 always predict, other values never
    u8 pad[3];
    // How many of the newest states stand one tick apart (each one tick after the one before it),
    // at most fill: a tick within that run is found by its distance from the head's.
    u32 steps;
    // A slot that stopped being predicted fades from what prediction showed: the saved values (the
    // type's state_bytes of component values, then as much for the offsets), the hold flag until
    // the first apply captured the offsets, and the seconds since.
    u8* saved;
    u32 hold;
    f32 elapsed;
    u32 named_tick;  // the last message tick that named the slot
    u32 received;    // states pushed
};

// A received message waiting for its round: bytes, length (0 none), capacity, tick. Its buffer
// holds NET_MESSAGE_SLACK zero bytes past the length, so the walk and the flat decode read heads
// and records by wide loads up to the message's end (a record's own end is still checked).
#define NET_MESSAGE_SLACK 64u
struct NetClientMessage {
    u8* data;
    u32 length;
    u32 capacity;
    u32 tick;
};

// One ghost record of the current message, from the scan (where and how) and the decode (what).
struct NetClientJob {
    u32 id;
    u32 position;  // bit position of the body
    u32 bits;      // body length
    u32 distance[3];
    u32 ticks[3];      // the baselines' ticks (0 past the named ones), alike for a whole group
    u32 use_weights;   // extrapolation weights of the group's three baselines, as NetBaselineWeights
    i32 weight0, weight1;
    u32 create;
    u32 mode;  // 1: baselines are the newest states not newer than their ticks (chunk groups)
    u32 shape;  // how many baselines are named and how changed words are predicted from them
    u32 replace;
    u32 type;
    u32 spawn_tick;
    u32 owned;
    u32 decoded;
    u32 deferred;
    u32* row;  // decoded words
};

// One record as the walk hands it over: its ghost, the bit position and length of its body, and
// its group's index in NetcodeClient::groups.
struct NetClientHand {
    u32 id;
    u32 position;
    u32 bits;
    u32 group;
};

// A scene the game bound on the client: its entities ascending by stable id; entity i takes ghost id
// first + i once the server announces the scene.
struct NetClientScene {
    u64 key;
    u64* entities;
    u32 count;
    u32 bound;
};

// One item of the apply list: up to 256 rows of one table matched by a ghost type's query.
struct NetClientApplyItem {
    struct EcsTable* table;
    const u64* entities;
    const NetGhost* ghosts;
    u8* columns[NET_MAX_COMPONENTS];  // null where the table lacks the component
    i16 column_index[NET_MAX_COMPONENTS];
    u32 type;
    u32 first;
    u32 end;
};

typedef u64 NetClientSpawnFn(void* user, EcsWorld* world, const NetGhost* ghost, u32 presence);

// The game's own world state around a re-simulation (a score, a door's timer: what lives outside
// the predicted entities). save keeps the state as of a tick once that tick is simulated; restore
// puts back the state of a tick before the ticks after it are simulated again (0: it could not).
// The hook needs save, restore and the name of a world resource the world already has, or it is
// switched off with an ERROR at the first prediction step. lockstep: both run on every lane of the
// frame at once; else on the main lane.
typedef void NetWorldSaveFn(void* user, EcsWorld* world, u32 tick);
typedef u32 NetWorldRestoreFn(void* user, EcsWorld* world, u32 tick);
struct NetWorldState {
    NetWorldSaveFn* save;  // null: no hook
    NetWorldRestoreFn* restore;
    void* user;
    const char* resource;
    u32 lockstep;
    u32 reserved;
};

struct NetcodeClientDesc {
    EcsWorld* world;
    const NetcodeRegistry* registry;
    u32 max_ghosts;    // required, at most 8,388,607
    u32 tick_rate;     // 0 means 60
    u32 net_interval;  // 0 means 1
    NetClientSpawnFn* spawn;  // null: a plain entity with NetGhost, the input and the locals
    void* spawn_user;
    Allocator* alloc;
    u32 history_count;  // 0 means 4; above 32 means 32
    u32 input_delay_ticks;
    f32 smoothing_time;  // seconds; <= 0 means 0.25
    u32 always_resimulate;
    u32 view_mode;
    const NetCodebookAsset* codebook;
    u64 codebook_size;
    NetWorldState world_state;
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
    u32 newest_snapshot_tick;  // newest snapshot committed (the clocks and view records read it)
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

    // ---- Everything below is set by netcode_client_create ----
    u64 codes_hash;
    u64 ghost_component;  // NetGhost
    u64 stable_component;
    NetClientSpawnFn* spawn;
    void* spawn_user;
    u32 max_values;  // the largest value_count of the types
    u32 max_component_size;
    u32 hello_sent;
    u32 token_sent;
    u8* token;
    u32 token_length;
    // Slots (max_ghosts + 1; slot 0 is never a ghost) and per type a pool of freed rings.
    NetClientSlot* slots;
    // [max_ghosts + 1]: the pass that last named each id, for the one-record-per-ghost test of a walk
    // on more than one lane. Only the walking lane touches it, so the walk never waits for a slot's
    // line that a lane decoding into it holds; each slot's named_tick is then written by the lane
    // that decodes its record (on one lane the walk tests and writes named_tick itself).
    u32* named;
    u32*** ring_pool;  // per type: rings freed, for reuse
    u32* ring_pool_count;
    u32* ring_pool_capacity;
    // Receive queues.
    NetClientMessage current;
    u32 current_from_block;
    NetClientMessage pending[NET_CLIENT_PENDING];
    u32 pending_count;
    NetClientMessage blocks[NET_CLIENT_BLOCKS];
    u32 block_count;
    NetFragmentState fragments;
    u64 counters[NET_CLIENT_COUNTERS];
    // The round's scan and decode.
    NetClientJob* jobs;
    u32 job_count;
    u32 job_capacity;
    u32* job_rows;  // job_capacity x max_values
    // On more than one lane the walk writes each record's place and its group's head (job_capacity
    // each, made by the first such walk), and the lane that decodes a record makes its job from
    // them only when the record does not go straight into its ring: the walk stores 16 bytes a
    // record where a job takes 96, in lines the lanes only read. deferred_marks has a bit a record,
    // a word a chunk (written by the lane that decoded it): the jobs made and deferred, the only
    // ones the commit reads.
    NetClientHand* hands;
    NetClientJob* groups;
    u64* deferred_marks;
    u32 handed;  // the round's jobs are in hands (the walk ran on more than one lane)
    u32 applying_tick;
    u32 timing_present;  // the current snapshot carries input feedback
    i32 timing;
    u32 decode_failed;
    u32 resync_requested;
    u32 scene_wait;
    i32 decode_enabled[NET_CLIENT_ROUNDS];
    // Set by the first round's scan: 0 for a later round no queued message is left for (its decode
    // step is skipped without a barrier; every lane read it after the first round's).
    i32 decode_planned[NET_CLIENT_ROUNDS];
    u32 round;
    u32 pass;
    u32 job_claims[(65536 + 63) / 64];  // per chunk of jobs: the pass that took it
    // Where the scan left the records for the walk: how many, at which bit.
    u32 record_count;
    u32 record_at;
    // The walk's hand-over: the jobs it has written (a multiple of NET_JOB_CHUNK while it walks;
    // NET_CLIENT_SCAN_DONE with the round's count to decode once it ended) and the waiters sleeping
    // on it. The commit puts it back to 0, behind the barrier that ends the decode step.
    u32 scan_progress;
    u32 scan_sleepers;
    u32 walked;  // the scan walked the round's records itself (one lane, an oversubscribed machine)
    u32 deferred_counts[NET_CLIENT_LANES];
    u32 decode_lanes;
    u64 resyncs;
    // Scenes.
    NetClientScene* scenes;
    u32 scene_count;
    u32 scene_capacity;
    NetSceneReport scene_report;  // the report of a scene whose copy differed, while it is sent
    // RPCs.
    NetRpcRegistry rpc;
    NetRpcQueue rpc_queue;
    u32 rpc_previous;  // received-call entities that existed at the last frame step
    // Frame.
    f32 dt;
    u64 now_us;
    u32 frame;
    u32 playback;
    struct NetcodeRecorder* recorder;  // attached by netcode_record_begin
    NetPhaseItem phases[NET_CLIENT_PHASES];
    NetPhaseTimes times[2];
    // Inputs.
    NetInputSource input_source;
    i32 input_systems[NET_MAX_GHOST_TYPES];
    f32 smoothing_time;
    u32 always_resimulate;
    NetWorldState world_state;
    u32 world_action;  // this frame: 1 save, 2 restore the game's world state at world_tick
    u32 world_tick;
    // Prediction's ticks: the newest tick simulated ahead (0: none) and the oldest input tick
    // re-sampled with other words after it was simulated (0: none).
    u32 predicted_tick;
    u32 rollback_mark;
    u32 prediction_on;  // set by the first prediction step
    NetPredict* predict;
    // Apply: per type a query over NetGhost and its components, and the frame's list of items.
    struct EcsQuery** type_queries;
    NetClientApplyItem* apply_items;
    u32 apply_count;
    u32 apply_capacity;
    u32 apply_pass;
    u32* apply_claims;  // one per item
    struct NetFieldClient* field;  // made by the first far-field message (net_field.h)
    u32* fade;  // slots holding saved values
    u32 fade_count;
    u32 fade_capacity;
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

// Samples the owned ghosts' inputs for a new input tick (the command packet writer calls it).
void net_client_inputs_sample(NetcodeClient* client, u32 tick);
// Writes the newest sampled input of every owned ghost back into its entity, relative words as 0.
void net_client_inputs_replay(NetcodeClient* client);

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

// ---- Creation and the frame ----

// Asserts "netcode_client_create: world, registry, max_ghosts, alloc" when one is missing, and
// "netcode: max_ghosts % above %" past 8,388,607.
NetcodeClient* netcode_client_create(const NetcodeClientDesc* desc);
void netcode_client_destroy(NetcodeClient* client);
// The client's 15 phase items (scan, decode, commit four times, field, frame step, apply).
void net_client_phases_init(NetcodeClient* client);
u32 netcode_client_phases(NetcodeClient* client, const NetPhaseItem** out);
// Main lane stores dt (seconds) and now (microseconds); every lane of the scope then runs the list.
void netcode_client_update(NetcodeClient* client, f32 dt, u64 now_us);
void netcode_client_set_time(NetcodeClient* client, f32 dt, u64 now_us);
// 1 and a copy of the token (length 0 clears it); 0 after the hello went out or above 1100 bytes.
u32 netcode_client_set_token(NetcodeClient* client, const u8* bytes, u32 length);
// The next reliable message (hello [4][codes hash LE], ID token [5][token], scene report parts, RPC
// messages) in buffer;
// its length, 0 when there is none or it does not fit.
u32 netcode_client_reliable_next(NetcodeClient* client, u8* buffer, u32 capacity);
void netcode_client_rpc(NetcodeClient* client, const NetComponentDesc* type, const void* value);
// Binds a scene of entities carrying NetGhost and EcsStableId (asserted); they are kept ascending
// by stable id, and take their ghost ids once the server announces the scene.
void netcode_client_scene_add(NetcodeClient* client, u64 scene, const u64* entities, u32 count);
const u64* netcode_client_receive_stats(const NetcodeClient* client);

// ---- Receive (net_client_receive.cpp) ----

// One server message: snapshots (1) are checked and queued, RPC messages (3) delivered, far-field
// messages (6) dropped until the far field exists, fragments (7) joined, blocks (8) queued. 0 only
// for a malformed RPC message.
u32 net_client_receive(NetcodeClient* client, const u8* bytes, u32 length);
// Makes the oldest pending snapshot (or queued block) the current message.
void net_client_pending_pop(NetcodeClient* client);
void net_client_block_pop(NetcodeClient* client);
void net_client_messages_free(NetcodeClient* client);

// ---- Snapshot scan and decode (net_client_snapshot.cpp) ----

// Reads the current message's head (timing, scenes, removals) and sizes the jobs for its records;
// 0 on a fault or when the server asks for a resync (the round then resynchronises), 1 otherwise
// (also when it names a scene this client lacks: scene_wait).
u32 net_client_scan(NetcodeClient* client);
// Walks the records the scan left into jobs, validating each head; 0 on a fault (job_count then
// holds the jobs written). On a scope of one lane a record whose state goes straight into its
// slot's ring is decoded and pushed as the walk passes it (a record that fails to decode is a
// fault) and becomes no job; on more, every record is a job, and each chunk of NET_JOB_CHUNK jobs
// is published in scan_progress as it is written, for the lanes decoding meanwhile.
u32 net_client_walk(NetcodeClient* client, u32 lanes);
u32 net_client_scene_bind(NetcodeClient* client, NetClientScene* scene, u32 first, u32 baseline_tick, u32 has_hash,
                          u64 hash);
// Decodes one job's body into its row; scratch is u32[30].
void net_client_decode_job(NetcodeClient* client, NetClientJob* job, u32* scratch);
// Decodes and settles jobs [first, end) of the current message on one lane (when the walk handed
// them over, a chunk, whose records become jobs only when they do not go straight into their
// rings, with the chunk's word of deferred_marks): each record of a live slot whose state goes
// straight into its ring is read there by the flat decode, the others as net_client_decode_job and
// net_client_job_settle have them; a record that fails to decode marks the round failed
// (decode_failed).
void net_client_decode_range(NetcodeClient* client, u32 first, u32 end, u32 lane, u32* scratch);
// The parts before the main lane's (all of them on one lane, which is the main lane's alone).
static inline u32 net_client_parts_before_main(u32 parts, u32 lanes) {
    return lanes > 1 ? parts - parts / (2 * lanes) : 0;
}
// Where the run of a lane other than the main one ends, among the parts before the main lane's.
static inline u32 net_client_part_run_end(u32 lane, u32 parts, u32 lanes) {
    return (u32)((u64)net_client_parts_before_main(parts, lanes) * lane / (lanes - 1));
}
// The parts of a round's work a lane takes first: the decode's chunks of NET_JOB_CHUNK records and
// the apply's items of as many rows, split alike, so that where rows follow ids a lane applies the
// slots it decoded. The main lane, which walks the records before it decodes any, has the last
// parts / (2 lanes), those handed over last; the other lanes the rest in even runs, in lane order.
// A lane's parts: net_client_part_first, then net_client_part_next until `parts`.
static inline u32 net_client_part_first(u32 lane, u32 parts, u32 lanes) {
    if (lane == 0) return net_client_parts_before_main(parts, lanes);
    const u32 first = net_client_part_run_end(lane - 1, parts, lanes);
    return first < net_client_part_run_end(lane, parts, lanes) ? first : parts;  // an empty run: none
}
static inline u32 net_client_part_next(u32 part, u32 lane, u32 parts, u32 lanes) {
    if (lane == 0) return part + 1;
    return part + 1 < net_client_part_run_end(lane, parts, lanes) ? part + 1 : parts;
}
// Takes a part for the calling lane in this pass: 1 when no lane had it (claims: a pass a part).
static inline u32 net_client_part_take(u32* claims, u32 part, u32 pass) {
    std::atomic_ref<u32> claim(claims[part]);
    return claim.load(std::memory_order_relaxed) != pass && claim.exchange(pass) != pass;
}

// ---- Slots, rings and commit (net_client_ghosts.cpp) ----

void net_client_job_settle(NetcodeClient* client, NetClientJob* job, u32 lane);
// Takes a free slot into use for a ghost (ring, entity); its ring starts empty.
void net_client_slot_create(NetcodeClient* client, u32 id, u32 type, u32 spawn_tick, u32 owned, u32* newest);
// Copies bytes into a queue entry, growing its buffer to the length when it is smaller, and zeroes
// the slack after them; 0 when the allocator refused (the entry is then as it was).
u32 net_client_message_store(Allocator* alloc, NetClientMessage* message, const u8* bytes, u32 length);
void net_client_commit(NetcodeClient* client);
void net_client_slot_release(NetcodeClient* client, u32 id);
void net_client_reset_ghosts(NetcodeClient* client);
// A resynchronisation: every ghost dropped, the epoch byte raised, the clocks zeroed.
void net_client_resync(NetcodeClient* client);
// The state of exactly tick, or the newest not newer than tick; null when the ring holds none.
// Inline: the decode looks up to three baselines per ghost record.
// The _of forms take the slot type's value_count n.
// The search past the run (its states are all newer than tick).
const u32* net_client_ring_exact_search(const NetClientSlot* slot, u32 n, u32 tick);
static inline const u32* net_client_ring_exact_of(const NetClientSlot* slot, u32 n, u32 tick) {
    const u32 head = slot->head, back = slot->ticks[head] - tick;
    if (__builtin_expect(back < slot->steps, 1)) return slot->values + (u64)((head - back) % NET_CLIENT_RING) * n;
    return net_client_ring_exact_search(slot, n, tick);
}
static inline const u32* net_client_ring_at_or_before_of(const NetClientSlot* slot, u32 n, u32 tick, u32* out_tick) {
    for (u32 i = 0; i < slot->fill; i++) {
        u32 p = (slot->head + NET_CLIENT_RING - i) % NET_CLIENT_RING;
        if (net_tick_distance(slot->ticks[p], tick) <= 0) {
            if (out_tick) *out_tick = slot->ticks[p];
            return slot->values + (u64)p * n;
        }
    }
    return nullptr;
}
static inline const u32* net_client_ring_exact(const NetcodeClient* client, const NetClientSlot* slot, u32 tick) {
    return net_client_ring_exact_of(slot, client->types[slot->type].value_count, tick);
}
static inline const u32* net_client_ring_at_or_before(const NetcodeClient* client, const NetClientSlot* slot, u32 tick,
                                                      u32* out_tick) {
    return net_client_ring_at_or_before_of(slot, client->types[slot->type].value_count, tick, out_tick);
}
// A ring of NET_CLIENT_RING states for a slot of the type, from the type's pool of freed ones;
// null when the allocator refused.
u32* net_client_ring_take(NetcodeClient* client, u32 type);
void net_client_ring_push(NetcodeClient* client, NetClientSlot* slot, u32 tick, const u32* words);
// Moves a slot's ring on by one state received for `tick` and returns the new head, whose words
// the caller writes (or has written there already).
static inline u32 net_client_ring_advance(NetClientSlot* slot, u32 tick) {
    // With an empty ring steps is 0, so whatever the head's tick holds the run starts at 1.
    const u32 run = tick == slot->ticks[slot->head] + 1 ? slot->steps + 1 : 1;
    slot->steps = run < NET_CLIENT_RING ? run : NET_CLIENT_RING;
    slot->fill = slot->fill < NET_CLIENT_RING ? slot->fill + 1 : NET_CLIENT_RING;
    slot->head = (slot->head + 1) % NET_CLIENT_RING;
    slot->received++;
    slot->ticks[slot->head] = tick;
    return slot->head;
}
u64 net_client_ghost_entity(NetcodeClient* client, u32 id, u32 spawn_tick);
void net_client_entity_ghost(NetcodeClient* client, u64 entity, u32* id, u32* spawn_tick);
// Whether a slot is predicted; inline, as the decode asks it for every record it settles.
// predict_wanted answers as if prediction were on (the first prediction step asks it before turning
// it on).
static inline u32 net_client_predict_wanted(const NetcodeClient* client, const NetClientSlot* slot) {
    if (!slot->in_use) return 0;
    if (slot->override_predict) return slot->override_predict == 1;
    const u32 mode = client->types[slot->type].desc.prediction;
    return mode == NET_PREDICT_ALL || (mode == NET_PREDICT_OWNER && slot->owned);
}
static inline u32 net_client_should_predict(const NetcodeClient* client, const NetClientSlot* slot) {
    return client->prediction_on && net_client_predict_wanted(client, slot);
}
// What the settle's test below needs of the client and of a slot's type, worked out once for the
// slots of one type.
struct NetSettleRule {
    u32 presence;
    u32 prediction_on;
    u32 prediction;  // the type's mode
    u32 input;       // the type has an input
    // Prediction off and no input: a slot settles when it is neither predicted nor an owned input.
    u32 plain;
};
static inline NetSettleRule net_client_settle_rule(const NetcodeClient* client, const NetGhostType* type,
                                                   u32 presence) {
    const u32 input = type->desc.input != nullptr;
    return {presence, client->prediction_on, (u32)type->desc.prediction, input, !client->prediction_on && !input};
}
// 1 when a new state with the rule's presence goes straight into a live slot of the rule's type:
// its components, prediction and owned-input membership stay as they are (else the commit settles
// it). The prediction test is net_client_should_predict's.
static inline u32 net_client_settles_by(const NetClientSlot* slot, NetSettleRule rule) {
    if (rule.presence != slot->presence) return 0;
    if (rule.plain) return (slot->predict_index | slot->owned_index) == 0;
    u32 predicts = 0;
    if (rule.prediction_on && slot->in_use)
        predicts = slot->override_predict ? slot->override_predict == 1
                                          : rule.prediction == NET_PREDICT_ALL ||
                                                (rule.prediction == NET_PREDICT_OWNER && slot->owned);
    const u32 inputs = rule.input && slot->owned;
    return predicts == (slot->predict_index != 0) && inputs == (slot->owned_index != 0);
}
static inline u32 net_client_state_settles_now(const NetcodeClient* client, const NetClientSlot* slot,
                                               const NetGhostType* type, u32 presence) {
    return net_client_settles_by(slot, net_client_settle_rule(client, type, presence));
}
u64 net_client_entity_create(NetcodeClient* client, const NetGhost* ghost);
// The entity's components as the type's state words (absent ones zero); its presence mask.
u32 net_client_entity_words(NetcodeClient* client, const NetGhostType* type, u64 entity, u32* words);
// Writes a state into the entity: present components set where their bytes differ, absent ones
// removed.
void net_client_entity_write(NetcodeClient* client, const NetGhostType* type, u64 entity, const u32* words);
// One component's value from its words: its unpack operation, or the words as they lie.
void net_client_component_write(NetcodeClient* client, const NetComponentDesc* desc, const u32* words, void* out);
// Re-makes a live slot's entity when it is gone and writes its newest state into it, then its
// owned-input and prediction membership.
void net_client_ghost_refresh(NetcodeClient* client, u32 id);
// The owned-input list membership of a slot (in use, owned, the type has an input).
void net_client_owned_update(NetcodeClient* client, u32 id);

// ---- Queries ----

// The client's mapping between ghosts and entities (ghost_of, entity_of over its slots), as RPC
// values and component readers get it.
NetRpcContext net_client_rpc_context(NetcodeClient* client);

// A reader of one component in stored ghost states: read gets the client's mapping, the
// component's value words, the caller's argument and the component's ECS id, and says whether it
// took the value.
typedef u32 NetComponentReadFn(const NetRpcContext* context, const u32* words, void* argument, u64 component_id);
struct NetComponentReader {
    const NetComponentDesc* component;
    NetComponentReadFn* read;
};
// The reader's result for the state words of ghost id's slot, when the slot's type carries the
// reader's component and the state's presence holds it; 0 otherwise (the reader is not called).
u32 net_client_read_component(NetcodeClient* client, u32 id, const u32* words, const NetComponentReader* reader,
                              void* argument);

// 1 and the component unpacked from the newest stored state (or the newest at or before tick)
// with its tick, when the ghost is live and the state holds the component.
u32 netcode_client_ghost_read(NetcodeClient* client, u32 id, const NetComponentDesc* component, void* out,
                              u32* out_tick);
u32 netcode_client_ghost_read_at(NetcodeClient* client, u32 id, const NetComponentDesc* component, u32 tick, void* out,
                                 u32* out_tick);
// The entity of a live ghost; else, with a far field configured, the far ghost's; else 0.
u64 netcode_client_ghost_entity(const NetcodeClient* client, u32 id);
// 0 for an id the client does not hold (out tick 0); 1 for a replicated ghost with its newest
// state's tick; for a far ghost, 2 while a tile of the far field lists it (the tile's version
// tick), else 3 while a far chain holds it (its newest coarse sample's tick).
u32 netcode_client_ghost_info(const NetcodeClient* client, u32 id, u32* out_tick);
// States a replicated ghost received, or the versions that updated a far ghost's samples; 0 else.
u32 netcode_client_ghost_updates(const NetcodeClient* client, u32 id);
// Interpolation between the ring states around display tick + fraction (see net_client_apply).
f32 net_client_interp_pick(const NetcodeClient* client, const NetClientSlot* slot, u32 tick, f32 fraction,
                           const u32** older, const u32** newer, u32* span);
// Saves the entity's present component values for the fade (the slot joins the fade list); drop
// frees them and takes the slot off the list. fade_update advances every fade by dt seconds and
// drops those below 0.1 % (0.01^(elapsed / smoothing_time)).
void net_client_saved_capture(NetcodeClient* client, u32 id);
void net_client_saved_drop(NetcodeClient* client, u32 id);
void net_client_fade_update(NetcodeClient* client, f32 dt);
// Rebuilds the apply list (main lane, the frame step): every table of every type's query in items
// of at most 256 rows.
void net_client_apply_list(NetcodeClient* client);
// The apply step, on every lane (lanes claim items): every live, unpredicted ghost's display state
// into its entity's columns, written only where the bytes differ, the columns marked changed.
void net_client_apply(void* client, u32 lane, u32 lanes);

// ---- Far-field hand-over (net_field_ghosts.cpp) ----
// adopt: a freed snapshot slot offers its entity to the far ghost of the id (1 when taken); take:
// a new snapshot ghost takes the far ghost's entity of that id back (0 when it has none to give).

u32 net_field_adopt_entity(NetcodeClient* client, u32 id);
u64 net_field_take_entity(NetcodeClient* client, u32 id, u32 type, u32 spawn_tick);

// ---- The client's link to one session ----

struct NetEndpoint;
struct NetMessage;

enum NetClientLinkCounter {
    NET_CLIENT_LINK_MESSAGES = 0,  // unreliable messages (count, then bytes)
    NET_CLIENT_LINK_MESSAGE_BYTES = 1,
    NET_CLIENT_LINK_SEND_FAILED = 4,  // command packets the session refused
    NET_CLIENT_LINK_RELIABLE = 5,
    NET_CLIENT_LINK_MALFORMED = 6,
    NET_CLIENT_LINK_COUNTERS = 17,
};

// One session's channel of netcode messages: the client, where the session lives, a message buffer
// of at least 1200 bytes and the counters of what it carried.
struct NetcodeClientLink {
    NetcodeClient* client;
    NetEndpoint* endpoint;
    u32 session;
    u32 channel;
    Allocator* alloc;
    u8* buffer;
    u32 buffer_size;
    u64 counters[NET_CLIENT_LINK_COUNTERS];
};

// buffer_size 0 or below 1200 gives 1200; the session is the endpoint's main session.
NetcodeClientLink* netcode_client_link_create(NetcodeClient* client, NetEndpoint* endpoint, u32 channel,
                                              u32 buffer_size, Allocator* alloc);
void netcode_client_link_destroy(NetcodeClientLink* link);
// 0 for a message on another channel; else 1 after counting it and handing it to the client. A
// message that does not decode closes the session with "malformed netcode message".
u32 netcode_client_link_receive(NetcodeClientLink* link, const NetMessage* message);
// The send step (main lane, once per frame while the session is open): round-trip figures from the
// session, the command packet (unreliable), then the reliable messages in order.
void netcode_client_link_send(NetcodeClientLink* link);
// The client's receive (a recorder, once built, sees the message first).
u32 netcode_client_receive(NetcodeClient* client, const u8* bytes, u32 length);
// For a live ghost: predict (non-zero) or interpolate it from now on, whatever its type says.
void netcode_client_ghost_predict(NetcodeClient* client, u32 id, u32 predict);
// The far field's progress: 1 once its layout is taken, with ratio the share of far chains that
// have given this client a version (0 and ratio 0 before). Its NET_FIELD_COUNTERS counters
// (net_field.h), zeros without a far field.
u32 netcode_client_field_progress(const NetcodeClient* client, f32* ratio);
const u64* netcode_client_field_stats(const NetcodeClient* client);
