// net_server.h: the server side of replication. NetcodeServer holds, sized once at creation, the
// ghost types and their slot pools, the table of ghost ids, a paged store of every ghost's state
// words with a 64-tick history whose unchanged pages are shared by reference count, the connection
// records and the relevance grid over positioned ghosts. One server update is a phase list of 23
// steps: gather the ECS world's ghosts, give new ones ids and slots, pack their components, keep
// the history, retire dead ghosts, list the live ones and build the relevance grid. The per-lane
// timing counters of the snapshot writer and the link's send live here too.
// Callers: the netcode runtime (create, per tick net_inputs_schedule, the game's tick,
// netcode_server_step, destroy); the snapshot writer reads ids, history and lists; tests.
// Threads: create, destroy, gather and net_inputs_schedule on one thread (the main lane); the phase
// list on every lane of the caller's scope. Ghost references, free stacks, the freed-id list and
// views_count change through atomics, so any lane may take or drop a reference. Lane time counters
// are added by the calling lane to its own slot; they are read and emptied on the main lane.
// Errors: broken requirements at creation assert ("assert triggered: netcode: ..."); running out of
// ghost ids logs ERROR in "netcode" and leaves the entity unreplicated until an id frees.
// Never: allocates during a tick except history page blocks (taken from free lists first); hands
// an id back for reuse in an order that depends on which lane freed it.
#pragma once

#include <stddef.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_phase.h"
#include "engine/netcode/net_scene_diff.h"
#include "engine/netcode/net_time.h"
#include "engine/spatial_grid/spatial_grid.h"
#include "lib/data/jwt.h"

struct EcsWorld;
struct EcsQuery;
struct EcsIter;

#define NET_MAX_GHOSTS_LIMIT 8388607u  // 23-bit ghost ids
#define NET_DEFAULT_MAX_GHOSTS 16384u
#define NET_DEFAULT_MAX_CONNECTIONS 64u
#define NET_HISTORY_TICKS 64u
#define NET_PAGE_SLOTS 64u
#define NET_SERVER_PHASES 23u
#define NET_MAX_LANES 128u
#define NET_CHUNK_ROWS 256u
#define NET_PAGE_CLAIM 4u  // live pages per claimed block of the pages step

enum NetGhostState {
    GHOST_FREE = 0,
    GHOST_LIVE = 1,
    GHOST_DEAD = 2,    // entity or component gone, awaiting the kill step
    GHOST_KILLED = 3,  // slot freed, id held until no reference remains
};

// The ECS component of a replicated entity (registered as "NetGhost").
struct NetGhost {
    u32 type;        // ghost type index; the game writes it
    u32 id;          // 0 until the server assigns one
    u32 spawn_tick;  // the tick the id was assigned
    u32 owner;       // owning connection + 1; 0: the server
};
static_assert(sizeof(NetGhost) == 16 && alignof(NetGhost) == 4, "NetGhost is a 16-byte component");

struct NetGhostRecord {
    u64 entity;
    u32 spawn_tick;
    u32 owner_tick;   // last change of owner
    u32 change_tick;  // last tick the packed state differed from the previous history page
    u32 type;
    u32 slot;
    u32 owner;
    i32 references;  // atomic: outside holders (snapshots in flight)
    u32 state;       // NetGhostState
    u32 scene;       // scene index + 1, 0 for none
    u32 field_excluded;
    u32 input_owner;
    u32 seen_update;  // the update whose pack step found the ghost in its entity's row
};
static_assert(__is_trivially_copyable(NetGhostRecord), "ghost records are copied as bytes");

// The history's copy of one page: 64 slots of a type's state words follow the head
// (net_page_words).
struct NetPageBlock {
    u32 tick;
    i32 references;  // atomic
    NetPageBlock* next_free;
};
static_assert(sizeof(NetPageBlock) == 16, "the words of a page block follow a 16-byte head");

static inline u32* net_page_words(NetPageBlock* block) {
    return (u32*)(block + 1);
}

struct NetGhostPool {
    u32 pages;       // ceil(max_ghosts / 64)
    u32 first_page;  // global number of the pool's first page
    u32 page_words;  // 64 x the type's state words
    u32 high_water;  // slots handed out so far
    u32* free_stack;
    u32 free_count;  // atomic
    u32* slot_ids;   // ghost id in each slot, 0 for none
    u32** current;   // live words of each page, null until first used
    EcsQuery* query;
};

struct NetHistoryEntry {
    u32 tick;
    NetPageBlock** pages;  // one per global page; null where the page had no live ghost
};

struct NetHistoryView {
    const NetHistoryEntry* entry;   // the tick's entry, or null
    const NetHistoryEntry* oldest;  // fallback, null when the ring is empty
    u32 tick;
};

// One unit of this tick's scan and pack work: up to 256 rows of one table of a type's query.
struct NetChunk {
    u32 type;
    u32 first;
    u32 end;
    u32 need_count;
    const u64* entities;
    NetGhost* ghosts;
    u8* columns[NET_MAX_COMPONENTS];  // null when the table lacks the component
};

// What a connection knows of one ghost (its known-ghost set holds one per id, ascending).
enum NetKnownState {
    NET_KNOWN_NEW = 0,
    NET_KNOWN_SENT = 1,
    NET_KNOWN_LEAVING = 2,
    NET_KNOWN_REMOVED = 3,
};

struct NetKnownEntry {
    u16 priority;  // cleared on every send
    u8 state;      // NetKnownState
    u8 skip;
    u32 baseline_tick2;  // cached second-newest baseline tick
};

struct NetKnownAck {
    u32 acked[3];  // acknowledged baseline ticks, newest first
    u8 seq[3];
    u8 send_seq;
    u8 sends;
    u8 block_in_flight;
    u16 pad;
    u32 last_send_tick;
    u32 lag_tick;  // tick acknowledged for lag compensation
};
static_assert(sizeof(NetKnownEntry) == 8 && sizeof(NetKnownAck) == 28, "known-set records are moved as bytes");

// Three parallel arrays in ascending ghost id order.
struct NetKnownSet {
    u32* ids;
    NetKnownEntry* entries;
    NetKnownAck* acks;
    u32 count;
    u32 capacity;
};

// One chunk a connection holds: a hash partition of a region, with the ticks of it the client
// acknowledged (baselines for the chunk encoder) and what remains to remove.
enum NetConnChunkState {
    NET_CHUNK_ACTIVE = 1,
    NET_CHUNK_LEAVING = 2,
    NET_CHUNK_GONE = 3,
    NET_CHUNK_KEPT = 4,  // of an earlier region level, until its removals are settled
};

struct NetConnChunk {
    u32 key;     // chunk key; the list is sorted by it
    u32 serial;  // the connection's running record number, 20 bits
    u32 acked[3];
    u8 acked_seq[3];  // send counter of the sending each acknowledged tick belongs to
    u8 send_counter;
    u32 clean_since;  // the client's copy needs no removals up to this tick
    u32 last_sent;
    u32 rotation;  // where a partial sending of an oversized chunk resumes
    u16 priority;
    u8 state;         // NetConnChunkState
    u8 out_of_range;  // servings in a row an active record spent beyond its keep distance
    u32 overfull;     // the region's overfull mark when last seen
};
static_assert(sizeof(NetConnChunk) == 44, "chunk records are moved as bytes");

// One snapshot written to a connection, until an acknowledgement or a loss resolves it.
struct NetSentSnapshot {
    u32 tick;         // 0: free
    u32 start;        // its first word in the sent-ids ring
    u32 entry_words;  // entries, then removals
    u32 chunk_pairs;  // two words each, after the entry words
    u32 scene_count;  // published scenes it announced
    u32 resolved;
    u32 acknowledged;
};

#define NET_SENT_SNAPSHOTS 64u
#define NET_SENT_IDS_START 4096u

struct NetServerConnection {
    u32 in_use;
    u32 ready;
    u32 hello_seen;
    u32 identity_known;
    u32 has_view;
    f32 view_position[3];
    f32 view_radius;
    u32 view_tick;       // last complete input tick, 0 for none
    i32 input_feedback;  // tick-lag average in 1/256 tick
    NetKnownSet known;
    u32 known_wanted;  // capacity asked for; the next prepass grows the set
    u8* identity;      // 64 bytes of player id, then 128 of display name
    u32 identity_length;
    u32 name_length;
    u32 acked_scenes;  // scenes bound to this connection
    u32 scenes_unbound;
    u32 drained;
    u64 counters[8];
    u32 acked_tick;  // newest acknowledged snapshot tick, 0 for none
    u8 epoch;        // the byte the client's command packets carry, echoed in snapshots and blocks
    u64 blocks_sent;
    u64 blocks_dropped;    // acknowledged blocks that did not become baselines
    u64 chunk_ghosts[3];   // chunk ghosts served from the cache, encoded and cached, encoded uncached
    u64 ghost_cache_hits;  // entries served from the per-ghost encoding cache
    // Chunk set (tile mode): the list, sized at open and grown between ticks on request.
    NetConnChunk* chunks;
    u32 chunk_count;
    u32 chunk_capacity;
    u32 chunk_serial;
    u32 chunks_wanted;
    f32 adaptive_radius;
    u32 region_query_valid;
    u32 region_query_tick;
    f32 region_query_position[3];
    f32 region_query_radius;
    u32 grow_requested;  // atomic: the connection is on the server's grow list
    // Snapshot writer: the relevance memo of the last grid query, the evaluation marks, the ring
    // of sent snapshots and the ring of the words they recorded.
    u64 acked_mask[2];  // bit d - 1: the tick d before acked_tick was acknowledged
    u32 memo_tick;
    f32 memo_position[3];
    f32 memo_radius;
    f32 memo_far2;  // largest squared distance among the memo's results
    u32 memo_count;
    u32 memo_valid;
    u32* memo_ids;  // max_view_results
    u32 set_version_seen;
    u32 scenes_seen;
    NetSentSnapshot sent[NET_SENT_SNAPSHOTS];
    u32 sent_next, sent_head, sent_count;
    u32* sent_ids;
    u32 sent_ids_capacity;
    u32 sent_ids_write;
    u32 sent_ids_wanted;
    u32 resync;  // every snapshot is the resynchronisation one until the client starts over
    u64 chunks_tried, chunks_tried_unacked, chunk_ack_ages;
    u64 snapshots_overflowed;  // servings whose writer ran out of room: nothing was sent
    u32 command_tick;          // input tick of the newest accepted command packet, 0 for none
    NetSceneReportConn report;  // scene reports from this connection
    NetRateLimit epoch_limit;   // how often the client's epoch byte may change
    NetRateLimit field_requests;  // far field resend requests the connection may make
};

struct NetSceneRecord {
    u64 scene_id;
    u32 first_ghost;  // the scene holds ids first .. first + count - 1
    u32 count;
    u32 baseline_tick;
    u64 checksum;
    u32 pending_binds;  // atomic: connections counted at the add that have not bound it yet
    u32* word_offsets;  // count + 1
    u32* words;         // every ghost's initial state words, in id order
    u8* types;          // low byte of each ghost's type
    u64* reported;      // bit per connection row whose copy's first difference was logged (atomic)
};

// A connection's player as the identity read gives it: pointers into the connection's identity
// buffer, valid until the connection closes.
struct NetPlayerIdentity {
    const u8* id;
    u32 id_length;
    u32 reserved0;
    const u8* name;
    u32 name_length;
    u32 reserved1;
};

#define NET_IDENTITY_BYTES 192u  // a connection's player id (up to 64 bytes), then its name (128)
#define NET_IDENTITY_NAME_AT 64u
#define NET_IDENTITY_HOSTS 4u
#define NET_IDENTITY_HOST_CHARS 64u  // a certificate fingerprint in lower-case hex

// What an ID token must show to admit its connection: signed by one of the keys, from the issuer,
// for the audience (the title), with a nonce naming one of this host's certificate fingerprints,
// valid at `now` (seconds since 1970, within a minute's leeway). The runtime keeps it current.
struct NetIdentityConfig {
    JwkSet keys;  // an empty set knows no key
    String issuer;
    String audience;
    char hosts[NET_IDENTITY_HOSTS][NET_IDENTITY_HOST_CHARS];
    u32 host_count;
    u64 now;
};

// The element-wise sum of every connection record's eight counters.
struct NetcodeServerStats {
    u64 counters[8];
};

// Tile mode: a tile is 2^level x 2^level relevance-grid cells; its key is (level << 20) | index,
// stored + 1 in per-ghost tables so that 0 means none.
struct NetTileRecord {
    u32 change_stamp;  // latest stamp of the tile's ghosts
    u32 entered;       // latest tick a ghost entered the tile
    u32 leave_tick;    // newest leave row holding this tile's leave records
    u32 leave_index;
    u32 count;
    u32 excluded;  // ghosts in the tile's cells that take no part
    u32 interval;  // smallest send interval of the listed ghosts' types
    f32 weight;
    u64 owners;  // bit (owner & 63) of each owned ghost
    u32 big;     // above 384, staying so until 256 or fewer
    u32 sublevel;
};

struct NetTileEntry {
    u32 id;
    u32 owner_or_spawn_tick;  // the later of owner tick and spawn tick
    u32 entered;
    u32 prev_key;  // previous tile key + 1
    u32 prev_entered;
    u32 stamp;
    u32 spawn_tick;
    u32 type;
    u32 slot;
    u32 owner;
};

struct NetTileLeave {
    u32 key;
    u32 id;
    u32 spawn_tick;
    u32 link_tick;  // the tile's previous leave row
    u32 link_index;
};

struct NetTileLeaveRow {
    NetTileLeave* leaves;
    u32 count;
    u32 capacity;
    u32 tick;
};

struct NetTileStats {
    u64 squares[4];  // per block size 1, 2, 4, 8 cells: sum of squared counts
    u64 counts[4];
};

struct NetTileGrid {
    u32* ghost_key;  // per ghost id: tile key + 1, entered tick, previous key + 1, its entered tick
    u32* ghost_entered;
    u32* prev_key;
    u32* prev_entered;
    NetTileRecord* records;  // one per tile of the current level
    NetTileEntry** entries;  // per tile: its entries sorted by id (on a lane's arena)
    u64* group_masks;        // bit per tile with a listed or excluded ghost
    NetTileLeave* leaves;    // this tick's leave records (atomic count)
    u32 leave_count;
    NetTileLeaveRow* rows;  // 256 rows by tick & 255
    Arena* lane_arenas[NET_MAX_LANES];
    NetTileStats stats[NET_MAX_LANES];
    u32 level;
    u32 pending_level;
    u32 last_candidate;
    u32 level_change_tick;
    u32 entries_tick;  // the tick whose "tiles" step built `entries` at `level`; 0 for none
};

// The shared chunk encoding cache: open addressing over slots whose state word is read against the
// encode epoch E (advanced every tick): 4E + 1 being filled, 4E + 2 filled, 4E + 3 failed (no room),
// below 4E free. Encodings lie in the data area, each lane bumping through its own region.
#define NET_CHUNK_CACHE_SLOTS 4096u
#define NET_CHUNK_CACHE_MAX_SLOTS (1u << 30)
#define NET_CHUNK_CACHE_DATA (1ull << 20)
#define NET_CHUNK_CACHE_MAX_DATA 0xFFFFFFFFull
#define NET_CHUNK_CACHE_PROBES 32u
#define NET_CHUNK_LANE_REGION (64u << 10)

struct NetChunkCacheSlot {
    u64 state;  // atomic
    u32 baselines[3];
    u32 key;
    u32 offset;  // of the encoding in the data area
    u32 pad;
};
static_assert(sizeof(NetChunkCacheSlot) == 32, "cache slots are zeroed as bytes");

struct NetChunkLaneRegion {
    u64 at, end;  // the lane's bump region of the data area
    u32 made;     // encodings made in this tick
    u32 pad;
};

struct NetChunkCache {
    NetChunkCacheSlot* slots;
    u32 slot_count;  // a power of two
    u8* data;
    u64 data_size;
    u64 cursor;  // atomic: demand on the data area in this tick
    u64 epoch;
    NetChunkLaneRegion lanes[NET_MAX_LANES];
};

// The per-ghost encoding cache: four slots per ghost id, each keyed by tick, the three baseline
// ticks and whether the receiving connection owns the ghost, so connections with the same
// baselines share one encoding. The stamp reads against the encode epoch E (advanced at every
// history commit) as the chunk cache's state does: 4E + 1 being filled, 4E + 2 filled, 4E + 3
// failed (larger than the slot's bound), below 4E free. Slot k's bytes are the k-th quarter of
// the ghost's row of `ghost_bound`.
#define NET_GHOST_CACHE_SLOTS 4u
#define NET_GHOST_BOUND_LIMIT 1024u

struct NetGhostCacheSlot {
    u64 stamp;  // atomic
    u32 tick;
    u32 baselines[3];
    u32 owned;
    u32 bits;
};
static_assert(sizeof(NetGhostCacheSlot) * NET_GHOST_CACHE_SLOTS == 128, "one 128-byte entry per ghost");

struct NetcodeServerRelevance {
    f32 near_distance, far_distance, near_scale, far_scale, beyond_scale;
};

// Lag compensation (used when a ghost type is lag-compensated); 0 means the default.
struct NetLagSettings {
    u32 tick_rate;          // 60
    u32 history_ms;         // 250
    u32 net_interval;       // 1: ticks between two snapshots of a connection
    u32 extrapolate_ticks;  // 20: how far past its newest state a ghost is carried
    f32 cell_size;          // 16: the lag grid's starting cell edge
};

struct NetcodeServerDesc {
    EcsWorld* world;
    const NetcodeRegistry* registry;
    u32 max_ghosts;       // 0: 16384; at most 8388607
    u32 max_connections;  // 0: 64
    Allocator* alloc;
    f32 play_space[6];                 // min x y z, max x y z; required when a type is positioned
    f32 cell_size;                     // <= 0: 32
    NetcodeServerRelevance relevance;  // taken only when far_distance > 0
    u32 out_of_view_limit;             // 0: 8
    u32 max_view_results;              // 0: 256
    u32 chunk_hysteresis;              // 0: 8 servings out of range before a chunk leaves
    f32 chunk_size;                    // > 0: tile mode, and the grid's starting cell edge
    const NetCodebookAsset* codebook;
    u64 codebook_size;
    u32 codebook_record;
    NetLagSettings lag;
    NetFieldSettings field;  // field non-zero: the server keeps a far field
};

// Per-lane timing counters, in nanoseconds: one 128-byte slot per lane of the calling scope, so a
// lane adds its own time without atomics and no two lanes share a cache line. The snapshot
// assembly feeds 0 to 7, the far field's messages 8 and the link's send phase 9; 10 to 15 are
// spare. Zero at creation; netcode_server_lane_times reads counters 0 to 9 and sets them to 0.
#define NET_LANE_TIME_COUNTERS 16u
#define NET_LANE_TIMES_READ 10u
enum NetLaneTimeCounter {
    NET_TIME_ACKS = 0,          // acknowledgements and the ring slot the snapshot takes
    NET_TIME_PREPARE = 1,       // priority increments and the connection's chunk records
    NET_TIME_CHOOSE = 2,        // candidates, walk, set upkeep, removals, chunk removal pairs
    NET_TIME_ENTRIES = 3,       // header, entry selection and encoding, entry groups
    NET_TIME_CHUNK_ENCODE = 4,  // chunk encodings
    NET_TIME_CHUNKS = 5,        // choosing chunks, their encoding and writing aside
    NET_TIME_CHUNK_GROUPS = 6,  // writing the chosen chunks
    NET_TIME_FINISH = 7,        // ghost count, sent-snapshot record, ring words
    NET_TIME_FIELD = 8,         // far-field messages of a serving
    NET_TIME_SEND = 9,          // the link's send phase
};

struct alignas(64) NetLaneTimes {
    u64 counters[NET_LANE_TIME_COUNTERS];
};
static_assert(sizeof(NetLaneTimes) == 128 && alignof(NetLaneTimes) == 64, "a lane slot is two cache lines");
static_assert(sizeof(NetLaneTimes) * NET_MAX_LANES == 16384, "the lane time table is 16 KiB");

// Sums and maxima over the lanes of counters 0 to 9, and the lanes that had any time.
struct NetcodeLaneTimes {
    u64 sum[NET_LANE_TIMES_READ];
    u64 max[NET_LANE_TIMES_READ];
    u32 lanes;
};

// The ECS resource "NetInputSource": how the netcode's input systems reach ghosts and their commands.
// The server binds its own at creation (user = the server); a client binds one with its functions.
typedef u32 NetInputOfFn(void* user, const NetGhost* record, u64 entity, const u8** out);
typedef u32 NetCountEventFn(void* user, const NetGhost* record);
typedef void NetGhostOfEntityFn(void* user, u64 entity, u32* id, u32* spawn_tick);
typedef u64 NetEntityOfGhostFn(void* user, u32 id, u32 spawn_tick);
struct NetInputSource {
    u64 ghost_component;  // NetGhost
    u32 input_tick;       // the tick the game's systems simulate (0: none scheduled yet)
    u32 tick_offset;      // added to input_tick for the tick applied (0 on the server)
    void* user;
    NetInputOfFn* input_of;
    NetCountEventFn* count_event;
    NetGhostOfEntityFn* ghost_of_entity;
    NetEntityOfGhostFn* entity_of_ghost;
};

struct NetBlocks;
struct NetLagHistory;
struct NetRpcServer;
struct NetInputRings;

struct NetcodeServer {
    // Wiring
    EcsWorld* world;
    Allocator* alloc;
    u64 registry_hash;
    NetCodes codes;
    // Types
    NetGhostType* types;
    NetGhostPool* pools;
    u32 type_count;
    u32 max_ghosts;
    u32 max_connections;
    u32 max_snapshot_entries;
    u32 max_snapshot_removals;
    u64 ghost_component;
    // Ghost table (max_ghosts + 1 entries)
    NetGhostRecord* ghosts;
    u64* ghost_info;   // per tick: low 32 the newer change tick, bit 63 live, 40-62 scene, 32-39 type
    u32* live_ghosts;  // per tick, ascending, in per-lane segments (lane_start, lane_live)
    u32* unpositioned_ghosts;
    // Ghost ids
    u32 ghost_ids_used;  // highest id handed out so far
    u32* free_ring;      // max_ghosts ids
    u32 free_head;
    u32 free_count;
    u32* freed;  // ids released since the last prepass (atomic count), sorted before reuse
    u32 freed_count;
    // Connections
    NetServerConnection* connections;
    // History
    NetHistoryEntry history[NET_HISTORY_TICKS];
    u32 history_newest;
    u32 history_count;
    u8 history_slot_of_tick[128];
    // Pages
    u32 page_count;
    u32* page_type;
    u32* page_dirty;  // atomic marks of the pack step
    u32 current_tick;
    u32* live_pages;  // pages with words, in the order they were first used
    u32 live_page_count;
    u32* pages_to_alloc;  // atomic count
    u32 pages_to_alloc_count;
    NetPageBlock** free_lists;  // [lane * type_count + type]
    // Positions
    f32* positions;  // (max_ghosts + 1) x 3
    u32 positioned;
    u32 views_count;  // atomic
    u32 spatial_active;
    // Relevance
    SpatialGrid relevance_grid;
    u64* grid_ids;     // per lane list, at each lane's start
    f32* grid_points;  // three f32 per entry
    SpatialInput grid_inputs[NET_MAX_LANES];
    f32 play_space[6];
    u32 grid_cells[3];
    u32 grid_refine_threshold;
    NetcodeServerRelevance relevance;
    u32 out_of_view_limit;
    u32 max_view_results;
    u32 chunk_hysteresis;
    u32 chunk_mode;
    // Scenes
    NetSceneRecord* scenes;
    u32 scene_count;
    u32 scene_capacity;
    u32 scenes_gathered;  // scenes whose baselines are in the history
    u64 stable_component;
    u32 input_tick;
    // Connections whose known set must grow before their next snapshot
    u32* grow_list;
    u32 grow_count;
    // Grid of connection views, made on first use
    SpatialGrid view_grid;
    u32 view_grid_made;
    u64* view_ids;
    f32* view_points;
    u32* no_view;  // connections in use and ready without a view (or without a view grid)
    u32 no_view_count;
    f32 largest_view_radius;
    u32 view_grid_tick;
    u32 view_grid_built;
    const NetIdentityConfig* identity_verifier;  // non-null: an ID token must follow HELLO
    NetTileGrid tiles;                           // tile mode only
    NetChunkCache chunk_cache;                   // tile mode only
    NetBlocks* blocks;                           // null unless a ghost type needs blocks
    NetLagHistory* lag;                          // null unless a ghost type is lag-compensated
    NetField* field;                             // null unless the desc switched the far field on
    NetRpcServer* rpc;                           // RPC registry, limiter and per-connection queues
    // Input rings of owned ghosts, per type; made with the first command packet that writes one.
    // ghosts[id].input_owner names the connection whose inputs a ring holds.
    NetInputRings* input_rings;
    NetInputSource input_source;  // bound in the world as "NetInputSource"
    i32* input_systems;           // per type: its input's ECS system index, -1 for none
    // Per-ghost encoding cache: max_ghosts + 1 entries of four slots, and per ghost
    // max_ghost_bound u32 holding the slots' bytes (max_ghost_bound / 4 u32 each).
    NetGhostCacheSlot* ghost_cache;
    u32* ghost_bound;
    u32 max_ghost_bound;  // bytes, a multiple of 16
    u64 encode_epoch;     // advanced at every history commit
    // Update bookkeeping
    u32 gather_tick;
    u32 lanes;
    u32 previous_tick;
    u32 elapsed;
    u32 update_count;
    u32 need_total;  // atomic
    u32* kill_list;  // atomic count
    u32 kill_count;
    u32 ghost_set_generation;
    u32 retry_all;  // a row was left without an id, or a live entity lost its ghost: scan every table
    NetChunk* chunks;
    u32* chunk_need;    // eight u32 per chunk
    u32* chunk_claims;  // one claim word per chunk, for the scan and pack steps
    u32 chunk_count;
    u32 chunk_capacity;
    u32* page_claims;     // one claim word per block of NET_PAGE_CLAIM live pages
    u32 claim_passes[3];  // block-claim passes of scan, pack and pages, 3 on at each update
    // Per lane of the last run: where its segment of the id range starts in live_ghosts and
    // unpositioned_ghosts (and in the grid input arrays), and how many it wrote there.
    u32* lane_start;
    u32* lane_live;
    u32* lane_unpositioned;
    // Phases
    NetPhaseItem phases[NET_SERVER_PHASES];
    NetPhaseTimes phase_times;
    NetLaneTimes* lane_times;  // NET_MAX_LANES slots, 64-byte aligned
};

NetcodeServer* netcode_server_create(const NetcodeServerDesc* desc);
// Frees everything; nothing is logged.
void netcode_server_destroy(NetcodeServer* server);
// Names the newest simulated tick; tick 0 asserts.
void netcode_server_gather(NetcodeServer* server, u32 tick);
// Main lane: gather; then every lane of the scope: the phase list.
void netcode_server_step(NetcodeServer* server, u32 tick);
// Stores the phase list; returns 23.
u32 netcode_server_phases(NetcodeServer* server, const NetPhaseItem** out);
// Main lane only, before the game's tick: tick must follow the newest gathered one.
void net_inputs_schedule(NetcodeServer* server, u32 tick);
void netcode_server_set_view(NetcodeServer* server, u32 connection, const f32 position[3], f32 radius);
// Fills the 23 steps (creation calls it last).
void net_server_phases_init(NetcodeServer* server);

// ---- Lane timing counters ----

// Adds amount to the counter of the calling lane's slot (lane 0 without a lane context).
void net_server_time_add(NetcodeServer* server, u32 counter, u64 amount);
// Adds the nanoseconds since start to the counter of the calling lane's slot; returns now.
u64 net_server_time_since(NetLaneTimes* counters, u32 counter, u64 start);
// Main lane, between ticks: fills out from every lane's counters 0 to 9 and sets them to 0.
NetcodeLaneTimes* netcode_server_lane_times(NetcodeLaneTimes* out, NetcodeServer* server);

// ---- Input hooks ----

// The ghost id and spawn tick of a live ghost's entity; both untouched for any other entity.
void net_server_ghost_of_entity(NetcodeServer* server, u64 entity, u32* id, u32* spawn_tick);
// The entity of a live ghost whose spawn tick is the given one (an older spawn tick: the id was
// used again); 0 otherwise.
u64 net_server_entity_of_ghost(NetcodeServer* server, u32 id, u32 spawn_tick);
// 1 when the record names a live owned ghost of that entity; *out is its input ring (64 ticks, then
// 64 x the input's words; net_input_ring_find reads it) when the record's owner wrote it last, else
// null.
u32 net_server_input_of(NetcodeServer* server, const NetGhost* record, u64 entity, const u8** out);
// Counts one event for the record's owning connection (atomically); returns the owner (row + 1).
u32 net_server_count_event(NetcodeServer* server, const NetGhost* record);
// Over every lane: the level's sum of squared region counts over the sum of counts, 0 for none.
f64 net_level_average(const NetcodeServer* server, u32 level);
static inline const NetCodes* netcode_server_codes(const NetcodeServer* server);
static inline const NetPhaseTimes* netcode_server_phase_timing(const NetcodeServer* server);
// Fills the server's NetInputSource and hands it to net_input_registry_init with the server's
// types (creation calls it); input_systems gets the system of each type.
void net_server_input_source_bind(NetcodeServer* server);
// Unbinds the world's NetInputSource when it is the server's (destroy calls it): the input systems
// the world keeps then find no source and do not run.
void net_server_input_source_unbind(NetcodeServer* server);
// Declares "NetInputSource" (once) and binds it to source; for every type whose input names a body
// defines that body as an ECS system (every lane a slice) named after the input, with the terms
// NetGhost (read), the input component (read and written) and the resource. out[t] gets the
// system's index, -1 for a type without an input or a body; types sharing an input share its system.
void net_input_registry_init(EcsWorld* world, NetInputSource* source, const NetGhostType* types, u32 type_count,
                             i32* out);
// An input system's body: each row gets its input for the source's tick plus its offset
// (net_input_apply_row), and the column is marked changed when some row's bytes changed. Nothing
// happens before a tick is scheduled.
void net_input_apply(EcsIter* run, const NetComponentDesc* input);
// One row's input for tick: the owned ghost's input from its ring (the newest stored at or before
// tick), words marked relative taken as max(word at tick - word at the tick before, 0) when both
// exist, unpacked over a copy of the component and shown to the input's validate (non-zero: one
// event counted for the owner); a ghost owned but without a ring or an input gets all zero bytes.
// Returns 1 when it wrote different bytes into component (the caller marks the column changed), 0
// when the ghost is not owned or nothing changed.
u32 net_input_apply_row(const NetInputSource* source, const NetComponentDesc* input, const NetGhost* ghost,
                        u64 entity, u32 tick, void* component);

// ---- Ghost ids, references and history ----

void net_ghost_ref(NetcodeServer* server, u32 id);
// The last reference to a killed ghost releases its id.
void net_ghost_unref(NetcodeServer* server, u32 id);
// Frees a killed, unreferenced id: it returns to the free ring at the next update, in id order.
void net_ghost_release(NetcodeServer* server, u32 id);
const NetHistoryEntry* net_history_find(const NetcodeServer* server, u32 tick);
const NetHistoryEntry* net_history_newest(const NetcodeServer* server);
NetHistoryView net_history_view(const NetcodeServer* server, u32 tick);
// The ghost's state words as of tick: the entry of that tick, or the oldest entry when the tick is
// older than the ring and that entry is not newer than tick; null otherwise.
const u32* net_ghost_state_at(const NetcodeServer* server, const NetGhostRecord* ghost, u32 tick);
const u32* net_view_state_at(const NetcodeServer* server, const NetHistoryView* view, u32 type, u32 slot);
// History page blocks: pop one off a free list (null when empty); take one for a page from the
// run's lanes' free lists in lane order, else a new block; drop a reference (the last puts the
// block on the lane's free list for the page's type).
NetPageBlock* net_page_pop(NetPageBlock** list, u32 tick);
NetPageBlock* net_page_take(NetcodeServer* server, u32 page, u32 tick, u32 lanes, u32 words);
void net_page_unref(NetcodeServer* server, u32 page, NetPageBlock* block, u32 lane);

// Makes the pool's page (zeroed) when it is absent and appends its global page number to the list.
void net_type_page_ensure(u32* list, u32* count, NetGhostPool* pool, u32 page, Allocator* alloc);
// Takes a slot of the type's pool (its page made on first use); asserts when the pool is full.
u32 net_server_slot_take(NetcodeServer* server, u32 type);
// Packs the ghost's components (values[k]: component k, null when absent) into its live page.
void net_ghost_pack(NetcodeServer* server, u32 id, const u8* const* values);

// ---- Relevant-ghost merge and pair lists (the snapshot writer's) ----

// Merges an ascending id list with a run of grid buckets (each a slice of one shared id array).
struct NetRelevantMerge {
    const u32* list;
    u32 list_count;
    u32 list_cursor;
    const u32* bucket_ids;  // the shared id array
    const u32* bucket_starts;
    const u32* bucket_lengths;
    u32 bucket_count;
    u32 bucket_cursor;
    u32 position;  // within the current bucket
};

// The smaller of the list's head and the current bucket's next id, advancing that side (the list
// on a tie); all ones when both are exhausted. Empty and used-up buckets are skipped first.
u32 net_relevant_merge_next(NetRelevantMerge* merge);

// u32 pairs (a, b) at pairs[2i], pairs[2i + 1]; grows from 64 pairs by doubling through alloc.
struct NetPairArray {
    u32* pairs;
    u32 count;
    u32 capacity;
    Allocator* alloc;
};

void net_pair_push(NetPairArray* array, u32 a, u32 b);
// Gives the pairs' memory back; the array is empty after.
void net_pair_free(NetPairArray* array);

// ---- Known-ghost sets ----

// The place of id, or -1 (entries in state REMOVED do not count).
i32 net_known_find(const NetKnownSet* set, u32 id);
// Drops the removed entries, then merges an ascending batch (acks may be null: zeroed records).
// The set must have room for its count plus n.
void net_known_merge(NetKnownSet* set, const u32* ids, const NetKnownEntry* entries, const NetKnownAck* acks, u32 n);
// Raises the capacity to at least `capacity`; 0 when the allocator refused (the set keeps its
// members and its old capacity).
u32 net_known_grow(NetKnownSet* set, u32 capacity, Allocator* alloc);
void net_known_free(NetKnownSet* set, Allocator* alloc);
// Asks the next prepass to grow the connection's set to at least capacity.
void net_server_known_request(NetcodeServer* server, u32 connection, u32 capacity);

// ---- Connection records ----

// The lowest free row, opened with fresh state; all ones when every record is in use.
u32 net_server_connection_open(NetcodeServer* server);
// Gives back everything the row holds: its ghost references and its pending scene binds.
void net_server_connection_close(NetcodeServer* server, u32 row);
u32 netcode_server_conn_drained(const NetcodeServer* server, u32 row);
// Sums the counters of every record, in use or not (a closed record's were zeroed).
void netcode_server_stats(NetcodeServerStats* out, const NetcodeServer* server);
i32 netcode_server_input_feedback(const NetcodeServer* server, u32 row);
// 1 and out filled when the row is in use, ready and has a player id; else 0 (out zeroed).
u32 netcode_server_connection_identity(const NetcodeServer* server, u32 row, NetPlayerIdentity* out);
// Ghosts the connection holds: its known-set entries in state SENT; 0 for a free or out-of-range row.
u32 netcode_server_connection_ghosts(const NetcodeServer* server, u32 row);
// Non-null: every connection opened or helloed from now on waits for a verified ID token before it
// is ready (unless the host gave its identity). The verifier stays the caller's.
void netcode_server_set_identity_verifier(NetcodeServer* server, const NetIdentityConfig* verifier);

// ---- Scenes ----

// The entities (each with NetGhost and EcsStableId) become live ghosts with consecutive ids in
// stable-id order; returns the first id.
u32 netcode_server_scene_add(NetcodeServer* server, u64 scene_id, const u64* entities, u32 count);
// Brings the scenes added since the last call into the history at their baseline tick; 1 when it
// did. The prepass calls it with the tick being gathered.
u32 net_server_scene_baselines(NetcodeServer* server, u32 gather_tick);
// Adds scene k's ghosts to the connection's known set; 0 when the set must grow first.
u32 net_scene_bind(NetcodeServer* server, u32 connection, u32 k);
// One pending bind is done; the last frees the scene's gone ghosts.
void net_scene_release(NetcodeServer* server, u32 k);
void net_scene_words_build(NetcodeServer* server, NetSceneRecord* scene);
void net_scene_words_free(NetcodeServer* server, NetSceneRecord* scene);
// Continues a 64-bit FNV-1a hash over one ghost state as a receiver that does not own it sees it.
u64 net_ghost_words_hash(u64 hash, const NetGhostType* type, const u32* words);
// A ghost's current value words (its type's value pages).
const u32* net_ghost_live_words(const NetcodeServer* server, u32 id);

// Builds the grid of ready connections' views for current_tick (once per tick; a no-op after).
void net_server_view_grid(NetcodeServer* server);
// The ID token of a connection whose HELLO was accepted: 0 admits it (player id and name stored,
// the connection ready), 3 refuses it with one WARN line naming the reason, never the token.
// Tokens above QV_JWT_MAX_TOKEN bytes are refused as malformed before any parsing.
i32 net_server_check_id_token(NetcodeServer* server, u32 connection, const u8* token, u32 length);
// One client message (its first byte names it): 0, or a close reason (NET_CLOSE_MALFORMED,
// NET_CLOSE_TYPES_DIFFER, NET_CLOSE_LOGIN). HELLO (4) must be 9 bytes with the registry hash; an ID
// token (5) needs a HELLO first, is ignored once ready and otherwise goes to
// net_server_check_id_token; scene reports (9) and RPC messages (3) from a connection that is not
// ready are malformed; anything else from one is dropped. A ready connection's RPC messages go to
// net_server_rpc_receive (a malformed one closes the connection), its command packets (2) to
// net_server_receive_commands and its scene reports to net_scene_report_read (never a reason to
// close).
u32 net_server_receive(NetcodeServer* server, u32 connection, const u8* bytes, u32 length);

// ---- Regions and send priority ----
// In tile mode the relevance grid has rows along x and columns along z; a region of level L is a
// square of 2^L x 2^L cells, keyed L << 20 | index with index = (row >> L) x regions per row +
// (column >> L). The tile grid above holds the occupancy bits and ghost counts of the current level.

// Inclusive cell (or region) rectangle: rows along x, columns along z.
struct NetRegionRect {
    u32 row_first, row_last;
    u32 column_first, column_last;
};

// Cells per axis of a grid over space (min x y z, max x y z): the edge grows by 1.25 until the
// cells number at most max(2 x max_ghosts, 4096), then each count clamps to 1..1024 (tiles: one
// across y). Leaves the edge used in *edge.
void net_grid_cells(const f32 space[6], f32* edge, u32 tiles, u32 max_ghosts, u32 out[3]);
// (int)((position - minimum) x inverse cell), clamped to 0 .. count - 1.
u32 net_grid_coord(f32 position, f32 minimum, f32 inverse_cell, u32 count);
// (a + 2^b - 1) >> b, in 64 bits so that it cannot wrap.
u32 net_ceil_shift(u32 a, u32 b);
// The key of the level-L region that holds cell row x columns + column.
u32 net_region_key(const SpatialGrid* grid, u32 cell, u32 level);
// The region's cells, clamped to the grid.
NetRegionRect net_region_rect(const SpatialGrid* grid, u32 key);
// Region rows and columns at the current level that cover the square of half size around point.
NetRegionRect net_region_cell_range(const NetcodeServer* server, const f32 point[3], f32 half_size);
// An upper bound for lists of the regions of that range.
u32 net_region_cell_count(const NetcodeServer* server, const f32 point[3], f32 half_size);
// Ground-plane distance from point to the region's rectangle (0 inside) and to its centre.
f32 net_region_distance(const SpatialGrid* grid, u32 key, const f32 point[3]);
f32 net_region_center_distance(const SpatialGrid* grid, u32 key, const f32 point[3]);
// Appends the keys (and distances, when not null) of the occupied current-level regions within
// radius of point, in ascending region index; returns how many. keys must hold
// net_region_cell_count (point, radius).
u32 net_regions_in_radius(const NetcodeServer* server, const f32 point[3], f32 radius, u32* keys, f32* distances);
// The send-priority factor of a distance: near scale up to near, beyond scale from far on, a ramp
// from near scale to far scale between.
f32 net_distance_scale(const NetcodeServerRelevance* scale, f32 distance);
// Two per type: the increment of a ghost at the client, max(1, (int)(priority x 256)), and of one
// not yet sent, max(1, (int)(priority x 512)).
void net_priority_increments(const NetcodeServer* server, i32* out);
// One serving's priority step of an individually sent ghost (id, its ghost info word) for the
// connection: raises the entry's priority unless the client holds the current values, and tells
// whether the ghost is due (priority at least 256 and its type's send interval passed).
u32 net_ghost_priority_step(const NetcodeServer* server, const NetServerConnection* connection, NetKnownEntry* state,
                            u32 last_sent_tick, u32 id, u64 info, u32 spatial, const i32* increments, u32 tick);

// ---- Chunk encoding and the shared encoding cache (tile mode) ----
// A chunk is one hash partition of a region: key bits 28-31 the level, 8-27 the region index, 4-7
// the hash bits k, 0-3 the partition. An encoding holds the chunk's changed ghosts coded once
// against one baseline triple, in four groups (group g: ghosts with 3 - g usable baselines), as the
// chunk groups of a snapshot carry them, plus alternatives against the baselines of the region a
// ghost came from. Layout: this head, 3 words per ghost (id, start bit after its gap, end bit),
// 4 per alternative (ghost position, start bit, end bit, baseline count), then the bits.
struct NetChunkEncoding {
    u32 main_bits;
    u32 ghost_count;
    u32 group_counts[4];
    u64 ghost_mask;  // bit (id mod 64) of every encoded ghost
    u64 owner_mask;  // bit (owner mod 64) of every encoded ghost that has an owner
    u32 alt_count;
    u32 alt_allowance;  // sum over alternatives of 32 + their bits
};
static_assert(sizeof(NetChunkEncoding) == 48 && offsetof(NetChunkEncoding, ghost_mask) == 24 &&
                  offsetof(NetChunkEncoding, alt_count) == 40,
              "a chunk encoding is twelve words before its entries");

static inline const u32* net_chunk_entries(const NetChunkEncoding* e) {
    return (const u32*)(e + 1);
}
static inline const u32* net_chunk_alternatives(const NetChunkEncoding* e) {
    return net_chunk_entries(e) + 3ull * e->ghost_count;
}
static inline const u8* net_chunk_bits(const NetChunkEncoding* e) {
    return (const u8*)(net_chunk_alternatives(e) + 4ull * e->alt_count);
}
static inline u32 net_chunk_entry_end(const NetChunkEncoding* e, u32 i) {
    return net_chunk_entries(e)[3 * i + 2];
}
static inline u32 net_chunk_key(u32 region_key, u32 hash_bits, u32 partition) {
    return (region_key >> 20) << 28 | (region_key & 0xFFFFF) << 8 | hash_bits << 4 | partition;
}
static inline u32 net_chunk_region_key(u32 chunk_key) {
    return (chunk_key >> 28) << 20 | ((chunk_key >> 8) & 0xFFFFF);
}
// The partition of ghost id among 2^hash_bits.
static inline u32 net_chunk_partition(u32 id, u32 hash_bits) {
    return hash_bits ? (u32)(id * 0x9E3779B1u) >> (32 - hash_bits) : 0;
}

// Made with the tile grid; between ticks (the prepass) the slots grow while fewer than four per
// encoding of the last tick, the data area to one and a half times a demand that passed it, and the
// epoch advances, freeing every slot.
void net_chunk_cache_init(NetcodeServer* server);
void net_chunk_cache_free(NetcodeServer* server);
void net_chunk_cache_tick(NetcodeServer* server);
// The chunk record of a ghost of the grid (valid since, entry ticks, previous region, last change).
void net_chunk_ghost_record(const NetcodeServer* server, u32 id, NetTileEntry* out);
// The chunk's encoding for the connection at tick against baselines (newest first, 0 where
// absent): from the cache, or encoded and cached, or encoded into scratch when no slot or room
// was found. field_masks is the encoder's u32[30] work area. Valid until the end of the tick.
const NetChunkEncoding* net_chunk_encode(NetcodeServer* server, u32 row, u32 key, const u32 baselines[3], u32 tick,
                                         Arena* scratch, u32* field_masks);
// Bits the encoding's groups take in a snapshot when only the ghosts whose mask byte is non-zero
// are written (mask null: all): gaps recounted, headers of the groups that keep a ghost.
u64 net_chunk_masked_bits(const NetCodes* codes, const NetChunkEncoding* encoding, const u8* mask,
                          const u32 baselines[3], u32 tick);
// Sorts a region's records by ghost id.
void net_tile_entries_sort(NetTileEntry* entries, u32 count);

// ---- Connection chunk sets (tile mode) ----
#define NET_CONN_CHUNKS_START 64u

// The ghost's states at the connection's acknowledged ticks that may serve as baselines.
struct NetGhostBaselines {
    const u32* states[3];
    u32 ticks[3];  // 0 where none
    u32 ages[3];
    u32 count;
};

// Sorts n keys ascending in place (a radix sort; scratch holds its buffers).
void net_sort_u32(u32* keys, u32 n, Arena* scratch);
// Lists the connection once on the grow list; the prepass grows what it asked for.
void net_server_conn_pending(NetcodeServer* server, u32 row);
// Rebuilds the connection's chunk list for a serving at tick; spatial: a viewer with a positive
// radius on a server with positioned types.
void net_conn_update_chunks(NetcodeServer* server, u32 row, u32 tick, u32 spatial, Arena* scratch);
// The sorted ids of the ghosts of the connection's active chunks that travel as entries of their
// own (marked individual, in an overfull region, or owned by the connection); returns the count.
u32 net_conn_chunk_individuals(const NetcodeServer* server, u32 row, u32** out, Arena* scratch);
// Appends (ghost id, spawn tick) pairs the client must drop for the record; 0 when the change log
// no longer covers the span since its clean-since tick (the connection must resynchronise).
u32 net_chunk_removals(const NetcodeServer* server, u32 row, const NetConnChunk* record, u32 tick, NetPairArray* out);
void net_chunk_removal_check(const NetcodeServer* server, u32 row, const NetConnChunk* record,
                             const NetTileLeave* entry, NetPairArray* out);
// The connection's active record of the region whose partition holds the ghost, or null; the kept
// form also accepts records kept from an earlier level.
NetConnChunk* net_conn_find_chunk(const NetServerConnection* connection, u32 region_key, u32 id);
NetConnChunk* net_conn_find_chunk_kept(const NetServerConnection* connection, u32 region_key, u32 id);
// Adds an acknowledged tick to the three, newest first and distinct.
void net_acks_insert(NetConnChunk* record, u32 tick, u8 sequence);
static inline void net_acked_ticks_insert3(u32 ticks[3], u8 sequences[3], u32 tick, u8 sequence) {
    u32 at = 0;
    while (at < 3 && ticks[at] && net_tick_distance(ticks[at], tick) > 0) at++;
    if (at == 3 || ticks[at] == tick) return;
    for (u32 k = 2; k > at; k--) {
        ticks[k] = ticks[k - 1];
        sequences[k] = sequences[k - 1];
    }
    ticks[at] = tick;
    sequences[at] = sequence;
}
// An acknowledgement serves as a baseline only among the last 32 sendings.
static inline u32 net_ack_usable(u8 send_counter, u8 sequence) {
    return (u8)(send_counter - sequence - 1) < 32;
}
// The baselines of an individually sent ghost at tick from its acknowledged ticks.
void net_ghost_baselines(const NetcodeServer* server, const NetGhostRecord* ghost, const NetKnownAck* acks, u32 tick,
                         NetGhostBaselines* out);
// The acknowledged ticks net_ghost_baselines starts from, states not looked up (all null): the
// baselines themselves when the history holds each, else it ends them at the first it lacks.
void net_ghost_baseline_ticks(const NetGhostRecord* ghost, const NetKnownAck* acks, u32 tick, NetGhostBaselines* out);

// ---- Snapshot message ----
// A snapshot (first byte 1) is one LSB-first bit stream: the tick, the connection's epoch byte,
// input feedback, the resync bit, scene announcements, removals, chunk removals, a 16-bit ghost
// count and the groups: per-ghost entry groups first (ascending ids, the gap running on across
// groups), then chunk groups (the gap restarting in each).
#define NET_MESSAGE_SNAPSHOT 1u
#define NET_SNAPSHOT_COUNT_BIT 0xFFFFFFFFu

// One chunk chosen for a snapshot: its encoding, a byte per encoded ghost (non-zero keeps it; null
// keeps all) and its baseline triple, newest first.
struct NetSnapshotChunk {
    const NetChunkEncoding* encoding;
    const u8* mask;
    u32 baselines[3];
};

// One per-ghost entry: its id, the ages of its baselines (0 where absent) and its payload bits.
struct NetSnapshotEntry {
    u32 id;
    u32 ages[3];
    const u8* payload;
    u32 bits;
};

// The resynchronisation snapshot (72 bits); 0 when capacity is below its 9 bytes.
u32 net_snapshot_write_resync(const NetServerConnection* connection, u32 tick, u8* buffer, u32 capacity);
// The end of the scenes to announce, from the connection's first unacknowledged one: as many as
// take at most `bits`, and at least that first, so that the announcements of many new scenes fill a
// few snapshots in turn and never overflow every one.
u32 net_snapshot_scenes_end(const NetcodeServer* server, u32 row, u64 bits);
// Fields up to the ghost count (written as 0); returns the bit position of the count. Scenes are
// announced from the connection's first unacknowledged one up to scenes_end (at most the published
// count); removals: ascending ids; chunk_removals: (id, spawn tick) pairs sorted by id.
u32 net_snapshot_write_header(const NetcodeServer* server, u32 row, BitWriter* writer, u32 tick, u32 scenes_end,
                              const u32* removals, u32 removal_count, const NetPairArray* chunk_removals);
// Overwrites the 16-bit ghost count at bit position `at` of a flushed message.
void net_snapshot_patch_count(u8* message, u32 at, u32 count);
// Per-ghost entry groups of entries sorted by id: runs of equal ages, each a group of kind 0.
void net_snapshot_write_entry_groups(const NetCodes* codes, BitWriter* writer, const NetSnapshotEntry* entries,
                                     u32 count);
// Chunk groups of the chosen chunks, merged per baseline triple and group; returns ghosts written.
u32 net_snapshot_write_chunk_groups(const NetcodeServer* server, u32 row, BitWriter* writer,
                                    const NetSnapshotChunk* chosen, u32 count, u32 tick, Arena* scratch);
// Whether the ghost's alternative against its first `count` baselines may serve the connection:
// the connection holds the ghost's previous chunk and acknowledged those of the baselines that
// are older than the ghost's entry into its current chunk.
u32 net_chunk_alt_usable(const NetcodeServer* server, const NetServerConnection* connection, u32 id,
                         const u32 baselines[3], u32 count);

// ---- Snapshot assembly ----

// The connection's snapshot for this serving into buffer: bytes written, 0 for none (capacity
// below 16, a connection not ready, no history, or a writer that ran out of room). Leaves
// `drained` 1 when nothing was left out.
u32 net_server_snapshot_write(NetcodeServer* server, u32 row, u8* buffer, u32 capacity);
// The newest snapshot's send was refused: it is resolved as lost at once.
void net_server_snapshot_unsent(NetcodeServer* server, u32 row);
// Resolves the sent snapshots the connection's newest acknowledgement covers and frees the
// resolved ones at the ring's head.
void net_server_acks_apply(NetcodeServer* server, u32 row);
// Settles one sent snapshot as acknowledged or lost: acknowledged entries become baselines and
// acknowledged removals drop the ghost; lost entries gain 256 priority and lost removals are due
// again; chunk pairs do the same for their records.
void net_server_ack_record(NetcodeServer* server, u32 row, NetSentSnapshot* record, u32 acknowledged);
// One ghost's entry payload for the connection, uncached: with no baseline the ghost type, spawn
// age and owned bit first, then its values at `tick` against the baselines; returns its bits.
u32 net_server_ghost_record_write(const NetcodeServer* server, u32 row, u32 id, const NetGhostBaselines* baselines,
                                  u32 tick, BitWriter* writer, u32* field_masks);
// The payload of one ghost entry for the connection against its baselines (none: the new-ghost
// header first); returns its bits. Served from the ghost's encoding cache when another connection
// asked for the same tick, baselines and ownership in this epoch (the connection's
// `ghost_cache_hits` grows); any lane, for the connection it serves.
u32 net_ghost_encode_for_conn(NetcodeServer* server, u32 row, u32 id, const NetGhostBaselines* baselines, u32 tick,
                              BitWriter* writer, u32* field_masks);
// The cached payload of the ghost for the connection's baseline ticks (zero where none) at tick,
// when one is filled in this epoch: its bytes (valid until the epoch ends) and *bits; null
// otherwise, claiming nothing. A hit counts in the connection's `ghost_cache_hits`.
const u8* net_ghost_cache_find(NetcodeServer* server, u32 row, u32 id, const u32 baseline_ticks[3], u32 tick,
                               u32* bits);
// Bytes one ghost's encoding may take in the cache: the largest type bound not above 1024 (16 when
// none is), rounded up to a multiple of 16.
u32 net_max_ghost_bound(const NetGhostType* types, u32 type_count);

// ---- Tile grid (tile mode) ----

void net_tiles_init(NetcodeServer* server);
void net_tiles_free(NetcodeServer* server);
u32 net_tile_count(const NetcodeServer* server, u32 level);
void net_tile_leave(NetcodeServer* server, u32 key, u32 id, u32 spawn_tick);
void net_tiles_prepass(NetcodeServer* server);
// "tiles": every lane of the scope.
void net_tiles_build(NetcodeServer* server, u32 lane, u32 lanes);
// "tile leaves": the main lane.
void net_tiles_leaves(NetcodeServer* server);
// From the four block-size ratios: the level measured now (a change becomes pending only when two
// measurements in a row agree).
u32 net_tile_level_choose(NetTileGrid* tiles, const f64 ratio[4]);

static inline const NetCodes* netcode_server_codes(const NetcodeServer* server) {
    return &server->codes;
}
static inline const NetPhaseTimes* netcode_server_phase_timing(const NetcodeServer* server) {
    return &server->phase_times;
}

// ---- Acknowledgements and command packets ----

// Shifts a 128-bit window (word 0 lowest) up by n bits; the first bit shifted in is mark.
void net_ack_window_shift(u64 window[2], u32 n, u32 mark);
// Merges one client report of snapshots received (tick, and bit k: tick - 1 - k) into the
// connection's: a newer epoch byte (in serial order) is adopted and resets the connection's
// replication instead (at most as often as the connection's epoch limit lets; a refused change
// merges nothing), an older one (a packet from before the client started over) changes nothing; older
// reports within 128 ticks add their bits, newer ones shift the window, reports more than 128 newer
// replace it and more than 128 older are ignored. skip: nothing at all.
void net_server_ack_merge(NetcodeServer* server, u32 row, u32 tick, const u64 window[2], u8 epoch, u32 skip);
// Forgets everything the connection had acknowledged: its known ghosts (their references dropped),
// its scene bindings (bound again with the restart flag), sent snapshots, chunk records and queued
// blocks; the connection starts over as a new client would.
void net_server_history_reset(NetcodeServer* server, u32 row);
// One command packet (first byte 2) of a connection: acknowledgements, blocks finished, the input
// tick and its completeness, the view records and each owned ghost's inputs. A malformed or stale
// packet is dropped where it stops; what was taken before stays. Never asserts on the bytes.
void net_server_receive_commands(NetcodeServer* server, u32 row, const u8* bytes, u32 length);
// The ghost's input ring (64 ticks, then 64 x the input's words; slot tick mod 64), or null when
// its type has no input (or memory ran out when its slot was given); net_input_ring_find
// (net_client.h) reads it. A ring holds only its owner's inputs once `input_owner` names it.
u32* net_ghost_input_ring(const NetcodeServer* server, u32 id);
// Makes the ring of slot `slot` of type `type` (which has an input) where it is missing; 0 when
// memory ran out. Called by net_server_slot_take, on the one lane that assigns slots.
u32 net_input_ring_ensure(NetcodeServer* server, u32 type, u32 slot);
// The connection in `row` closes: no ring holds its inputs any longer (a ghost's ring serves its
// owner again only from that owner's next packet), so the row's next connection never gets them.
void net_server_inputs_release(NetcodeServer* server, u32 row);
void net_server_commands_free(NetcodeServer* server);
