// net_lag.h: lag compensation on the server. The lag history keeps, for ghost types declared with
// `.lag_compensation`, where each ghost has been over the last 80 updates (a coarse swept box
// per ghost, filed in a lag grid), and per connection which snapshots carried which of those
// ghosts, the client's view records (per command tick: the newest snapshot it had, the tick and
// fraction it was showing) and a log of rewinds. A query made for a connection's command tick is
// answered against the ghosts as that client saw them: each candidate is rewound to the client's
// view from the very states the client had acknowledged, then tested against its type's hitboxes.
// The client side writes the view records into its command packet (net_lag_views_write).
// Callers: netcode_server_create / _destroy (create, destroy), connection open and close, the
// server update (ghost upkeep in "ids", the lag grid items), the snapshot writer (runs, ring room)
// and its acknowledgements, the command-packet reader (the view ring), game code (queries), the
// client's command packet writer.
// Threads: queries run on any lane at once: they read the history and add to the counters
// atomically, taking scratch from the lane's temporary arena. The upkeep runs on every lane over
// disjoint id ranges; connection records are touched by the connection's own lane and the main
// lane. Queries never overlap the lag steps of the update or a connection's open and close.
// Errors: broken configuration at creation asserts ("assert triggered: netcode: ..."); an
// unsupported query shape logs ERROR "<caller>: a sphere, capsule, box or hull shape", and a query
// whose view names a connection or ticks the history does not hold logs ERROR; the query fails. Views a client sends
// that are implausible or too old are no error: they rewind to a fallback (status 2) or a clamped (status 3) moment and
// are counted. Never: trusts a client's view beyond the history it holds; casts a float out of range to an integer;
// allocates during a query.
#pragma once

#include "engine/netcode/net_server.h"
#include "engine/physics_collision/physics_collider.h"
#include "lib/bit_stream.h"

struct PhysicsWorld;

#define NET_LAG_VIEWS 64u             // view ring and snapshot runs per connection, slot = tick & 63
#define NET_LAG_MAX_VIEW_RECORDS 32u  // view records in one command packet
#define NET_LAG_BUCKETS 5u
#define NET_LAG_BUCKET_UPDATES 16u
#define NET_LAG_RING_START 2048u
#define NET_LAG_MAX_PIECES 4096u  // cells a query segment is cut into, at most
#define NET_LAG_MAX_TICKS 32u     // ticks gathered per pose fetch
#define NET_LAG_NONE 0xFFFFFFFFu

enum NetLagCounter {
    NET_LAG_QUERIES = 0,
    NET_LAG_CANDIDATES = 1,
    NET_LAG_POSE_HISTORY = 2,      // outcome 1: interpolated from acknowledged states
    NET_LAG_POSE_CURRENT = 3,      // outcome 2: predicted types or an unrewound view
    NET_LAG_POSE_UNSEEN = 4,       // outcome 3: no acknowledged tick, the current state
    NET_LAG_POSE_SUBSTITUTED = 5,  // outcome 4: a neighbouring history state stood in
    NET_LAG_POSE_SINGLE = 6,       // outcome 5: one state for both ends
    NET_LAG_FALLBACKS = 7,
    NET_LAG_CLAMPS = 8,
    NET_LAG_COUNTERS = 9,
};

enum NetLagViewStatus {
    NET_LAG_VIEW_NONE = 0,      // no record: the query uses the present
    NET_LAG_VIEW_EXACT = 1,     // as the client saw it
    NET_LAG_VIEW_FALLBACK = 2,  // implausible: two snapshot intervals behind the newest snapshot
    NET_LAG_VIEW_CLAMPED = 3,   // older than the history: moved forward
};

// What a client showed at one command tick. newest 0: the record is empty.
struct NetLagViewRecord {
    u32 tick;         // the command tick
    u32 newest;       // newest snapshot tick the client had
    u32 interp_tick;  // the tick the client was showing
    u32 fraction;     // 1/65536 tick past interp_tick (16 bits used)
    u32 arrival;      // the server's current tick when the record arrived
};
static_assert(sizeof(NetLagViewRecord) == 20, "view records are copied as bytes");

// The moment a query rewinds to.
struct NetLagView {
    u32 connection;
    u32 tick;
    u32 newest;
    u32 interp_tick;
    f32 fraction;  // of a tick
    u32 status;    // NetLagViewStatus
};

struct NetLagRewindEntry {
    u32 tick;
    u32 interp_tick;  // 0 for no view
    f32 fraction;
};

// The lag-tracked ghosts one sent snapshot named, in the connection's ghost ring from start: the
// ghosts it carried (count) and then those it removed (removed).
struct NetLagRun {
    u32 start;
    u32 count;
    u32 removed;
    u32 unsorted;  // 1 when either list is not in ascending id order (then it is searched in full)
};

struct NetLagConn {
    NetLagViewRecord views[NET_LAG_VIEWS];
    NetLagRun runs[NET_SENT_SNAPSHOTS];  // by the sent-snapshot slot
    u32* ring;
    u32 ring_capacity;
    u32 ring_write;
    u32 ring_wanted;  // capacity the snapshot writer asked for; grown in the prepass
    u32 run_room;     // ring entries the run being recorded may still take
    NetLagRewindEntry* rewind_log;
    u32 open;
};

// Where one ghost has been: five buckets of 16 updates each, with the largest single-update move.
struct NetLagGhost {
    f32 bucket_min[NET_LAG_BUCKETS][3];
    f32 bucket_max[NET_LAG_BUCKETS][3];
    f32 bucket_step[NET_LAG_BUCKETS];
    u32 bucket_id[NET_LAG_BUCKETS];  // update count / 16 + 1 of the bucket's updates; 0 empty
    f32 last[3];
    u32 has_last;
    u64 change_mask;  // bit 0: the change tick moved in the latest update
    u32 last_change_tick;
    u32 discontinuity_tick;
};

// One hitbox of a ghost type, in the ghost's frame; the tag is copied into hits.
struct NetLagHitbox {
    Collider shape;  // sphere, capsule or box
    f32 position[3];
    f32 rotation[4];  // x y z w
    u32 tag;
};

struct NetLagBig {
    f32 min[3];
    f32 max[3];
    u32 id;
    u32 pad;
};

// One lane's share of the upkeep: big entries from its range start upward, grid entries from its
// range end downward.
struct NetLagLane {
    u32 start;
    u32 end;
    u32 big_count;
    u32 grid_count;
    f32 half_max[3];
};

struct NetLagHistory {
    u8* type_flags;  // per ghost type: 1 lag-compensated
    NetLagHitbox** hitboxes;
    u32* hitbox_counts;
    f32* hitbox_radius;   // per type: the largest hitbox reach from the ghost's origin
    NetLagGhost* ghosts;  // max_ghosts + 1
    u32* kill_stamps;     // per ghost id: the tick it stopped being live, 0 none
    NetLagConn* conns;    // max_connections
    SpatialGrid grid;
    f32 cell_size;
    u32 grid_filled;
    f32 margin[3];  // the largest half-extent of any grid entry
    // Entry arrays of max_ghosts + 1, shared by the lanes (each writes inside its own id range).
    f32* centres;
    f32* halves;
    u64* ids;
    NetLagBig* bigs;
    NetLagLane lanes[NET_MAX_LANES];
    SpatialInput inputs[NET_MAX_LANES];
    u32 lane_count;
    u32 dropped_tick;  // the tick the history ring let go of in this update, 0 for none
    u32 tick_rate;
    u32 history_ms;
    u32 net_interval;
    u32 extrapolate_ticks;
    u32 history_ticks;
    u32 largest_component;  // bytes, rounded up to 16
    u32 rewind_log_length;  // tick rate x 10
    u64 counters[NET_LAG_COUNTERS];
};

// The filter callback of a query: 0 skips the ghost. entity 0 for a ghost that is not live.
typedef u32 NetLagFilterFn(void* user, u64 entity, u32 ghost, u32 type);

struct NetLagQuery {
    NetLagView view;
    PhysicsWorld* world;  // null: ghosts only
    u64 physics_filter;
    u64 ignore_entity;  // a live ghost of this entity is skipped; 0 none
    u32 live_only;      // skip ghosts that are leaving or gone
    NetLagFilterFn* filter;
    void* user;
};

enum NetLagHitKind {
    NET_LAG_HIT_WORLD = 0,
    NET_LAG_HIT_GHOST = 1,
};

struct NetLagHit {
    u32 hit;   // 1 when anything was hit
    u32 kind;  // NetLagHitKind
    u32 ghost;
    u64 entity;  // a ghost's entity while it is live
    u32 spawn_tick;
    u32 hitbox;
    u32 hitbox_id;  // the hitbox's tag
    u32 body_key;   // world hits: the shape key on the body
    u64 body;       // world hits: the body handle
    u64 user_data;  // world hits: the body's user data
    f32 fraction;   // 1 when nothing was hit
    f32 distance;   // segment length x fraction
    f32 normal[3];
    f32 point[3];
};

// The lag history's counters as the game reads them: queries (casts, rays and overlaps),
// candidates examined, ghost rewinds by their outcomes 1 to 5, views moved to the fallback moment
// and views clamped for lateness.
struct NetLagStats {
    u64 queries;
    u64 candidates;
    u64 rewinds[5];
    u64 fallbacks;
    u64 clamps;
};
static_assert(sizeof(NetLagStats) == 8 * NET_LAG_COUNTERS, "the stats are the counters in their order");

// ---- Lifecycle (the server calls these) ----

// 1 when some ghost type of the registry is lag-compensated.
u32 net_registry_lag_compensated(const NetcodeRegistry* registry);
// The history ticks for a tick rate, history length and snapshot interval: ceil(rate x ms / 1000) +
// 2, at most 62 - 8 x net_interval computed signed, never below 2.
u32 net_lag_history_ticks(u32 tick_rate, u32 history_ms, u32 net_interval);
// Makes server->lag when a type is lag-compensated (settings from desc->lag, 0 meaning defaults).
void net_lag_create(NetcodeServer* server, const NetcodeServerDesc* desc);
void net_lag_destroy(NetcodeServer* server);
void net_lag_conn_open(NetcodeServer* server, u32 row);
void net_lag_conn_close(NetcodeServer* server, u32 row);
// A client that started over: runs, ring position, view records and the acknowledged lag ticks of
// the connection's known ghosts are cleared.
void net_lag_conn_reset(NetcodeServer* server, u32 row);
// The ghost id was assigned again (or released): its lag record and kill stamp are cleared.
void net_lag_ghost_reset(NetcodeServer* server, u32 id);
// The kill step is about to release a ghost: a lag-tracked one the history has seen takes its kill
// stamp and a reference of the history's, so its id and states stay while the history can still
// show it alive (the upkeep drops the reference once the stamp is older than the history).
void net_lag_ghost_killed(NetcodeServer* server, u32 id);

// ---- View records ----

// The connection's ring of 64 view records (slot = tick & 63), or null without a history or for a
// row that is not open. The command-packet reader files records here.
NetLagViewRecord* net_lag_view_ring(NetcodeServer* server, u32 row);
// The record for tick t: its slot when it holds t (newest not 0); else the latest record not later
// than t and less than 64 ticks before it; else null.
const NetLagViewRecord* net_lag_view_find(const NetLagViewRecord* ring, u32 tick);
// Client side: the view section of a command packet. walk: from newest, the record net_lag_view_find
// gives for each tick, then for the tick before that record's; otherwise the ring slots of the count
// ticks ending at newest that hold exactly their tick. base is the packet's acknowledged tick.
void net_lag_views_write(BitWriter* writer, const NetLagViewRecord* ring, u32 newest, u32 base, u32 count, u32 walk);
void net_lag_view_write(BitWriter* writer, const NetLagViewRecord* record, u32* previous, u32 base);

// ---- Rewinds ----

// The view of connection row for command tick; adds weight to the fallback or clamp counter.
void net_lag_rewind(NetLagView* out, NetcodeServer* server, u32 row, u32 tick, u32 weight);
// Notes every open connection's view of tick in its rewind log.
void net_lag_rewind_log(NetcodeServer* server, u32 tick);
void net_lag_count(u64* counters, u32 index, u64 amount);

// ---- Snapshot runs and acknowledgements (the snapshot writer's) ----

// Room left in the connection's ghost ring for the next snapshot's lag-tracked ghosts.
u32 net_lag_ring_room(const NetcodeServer* server, u32 row);
// Raises the capacity asked for to at least twice the present capacity; returns it.
u32 net_lag_ring_grow(NetcodeServer* server, u32 row);
// The snapshot sent from sent-slot slot: begin, then push its lag-tracked ghosts, first those it
// carried, then those it removed (other ids are skipped; ghosts past the ring's room are left out
// and the ring grows in the next prepass).
void net_lag_run_begin(NetcodeServer* server, u32 row, u32 slot);
void net_lag_run_push(NetcodeServer* server, u32 row, u32 slot, u32 id, u32 removed);
// Sent-slot slot, acknowledged, is about to be written again: its carried ghosts that the known
// set holds and that are not gone take the slot's tick as their lag tick when it is newer.
void net_lag_view_ack(NetcodeServer* server, u32 row, u32 slot);
// The first slot (a + i) mod 64, i = 1..63, in use with a non-empty run; all ones when none.
u32 net_lag_view_oldest(const NetServerConnection* connection, const NetLagConn* lag, u32 a);

// ---- Upkeep (server update) ----

// "ids": the lag records of the lane's id range and its grid entries.
void net_lag_ghosts_update(NetcodeServer* server, u32 lane, u32 lanes, u32 range_start, u32 range_end);
// The lag grid items: the inputs (main lane), then the grid jobs on every lane.
void net_lag_grid_input(NetcodeServer* server);
// The prepass: grows the ghost rings that asked for it.
void net_lag_prepass(NetcodeServer* server);

// ---- Queries ----
// The public queries check the query's view first (net_lag_query_held): a view made for a
// connection the lag history does not hold, or naming ticks it cannot answer, is refused with
// ERROR "<call>: ..." and the query answers nothing.

// Replaces the type's hitboxes (sphere, capsule or box each; count 0 empties the table). Main lane,
// outside the server's phases. 1 when applied; 0 with ERROR when refused (nothing changes).
u32 netcode_server_lag_hitboxes(NetcodeServer* server, u32 type, const NetLagHitbox* hitboxes, u32 count);
// A shape swept from origin by translation against the ghosts as the query's view saw them (and the
// query's physics world when it names one); 1 when anything was hit. A shape other than a sphere,
// capsule, box or hull is refused with ERROR, out cleared with fraction 1.
u32 netcode_server_lag_cast(NetcodeServer* server, const NetLagQuery* query, const Collider* shape,
                            const f32 rotation[4], const f32 origin[3], const f32 translation[3], NetLagHit* out);
u32 netcode_server_lag_ray(NetcodeServer* server, const NetLagQuery* query, const f32 origin[3],
                           const f32 translation[3], NetLagHit* out);
// The ghosts whose rewound hitboxes the placed shape touches or overlaps: one hit per ghost (its
// nearest hitbox, distance at most 0 when overlapping), in candidate order; returns how many,
// at most max.
u32 netcode_server_lag_overlap(NetcodeServer* server, const NetLagQuery* query, const Collider* shape,
                               const f32 rotation[4], const f32 position[3], NetLagHit* out, u32 max);
// One component of a lag-compensated ghost as the query's view saw it (the component is found by
// its type_hash); 1 with its size bytes in out.
u32 netcode_server_lag_component(NetcodeServer* server, const NetLagQuery* query, u32 ghost,
                                 const NetComponentDesc* component, void* out);
// The view of a connection for its command of tick (fallbacks and clamps counted).
void netcode_server_lag_view(NetLagView* out, NetcodeServer* server, u32 connection, u32 tick);
// The counters; zeros without a lag history.
void netcode_server_lag_stats(NetLagStats* out, const NetcodeServer* server);
// The connection's rewind log from first_tick to last_tick in wrapping tick order (0 skipped):
// the entries still held for those ticks, oldest first, at most capacity; a span longer than the
// log starts at the oldest tick it can hold. 0 without a lag history, for a connection not in use,
// or when first_tick is after last_tick.
u32 netcode_server_lag_history(const NetcodeServer* server, u32 connection, u32 first_tick, u32 last_tick,
                               NetLagRewindEntry* entries, u32 capacity);

// 1 when the lag history can answer the query's view: a connection below the capacity, and for a
// view other than "none" an open connection in use whose newest snapshot tick is not after the
// server's current tick, whose interpolation tick lies within 64 ticks of it, and a fraction in
// [0, 1]. Else ERROR "<caller>: ..." and 0.
u32 net_lag_query_held(const NetcodeServer* server, const NetLagQuery* query, const char* caller);
// 1 for a sphere, capsule, box, or a hull with hull data; else ERROR "<caller>: a sphere, capsule,
// box or hull shape" and 0.
u32 net_lag_shape_ok(const Collider* shape, const char* caller);
// The query's ghost filter.
u32 net_lag_ghost_ok(const NetcodeServer* server, const NetLagQuery* query, u32 ghost);
// A ray (shape null) or a swept shape from origin to end against the world and the rewound ghosts;
// 1 when anything was hit. The nearest hit wins; between equal fractions the first tested.
u32 net_lag_cast(NetcodeServer* server, const NetLagQuery* query, const Collider* shape, const f32 rotation[4],
                 const f32 origin[3], const f32 end[3], NetLagHit* out);
// The placed shape against the rewound ghosts' hitboxes (the overlap query without its checks).
u32 net_lag_overlap(NetcodeServer* server, const NetLagQuery* query, const Collider* shape, const f32 rotation[4],
                    const f32 position[3], NetLagHit* out, u32 max);
// The ghost's pose at the query's view: an outcome 1..5 (counted), 0 when it cannot be had.
u32 net_lag_pose(NetcodeServer* server, const NetLagQuery* query, u32 ghost, f32 position[3], f32 rotation[4]);
// The components of mask (bit k: component k of the ghost's type) at the query's view, each
// unpacked to out + k x stride (stride at least the type's largest component); an outcome 1..5
// (counted) as for the pose, 0 when a component cannot be had.
u32 net_lag_component_rewind(NetcodeServer* server, const NetLagQuery* query, u32 ghost, u32 mask, u8* out, u32 stride);
// A hitbox's world pose on a ghost at (position, rotation): the position plus the hitbox's offset
// turned by the normalised rotation (a zero rotation adds nothing), the rotation times the
// hitbox's.
void net_lag_hitbox_pose(const NetLagHitbox* hitbox, const f32 position[3], const f32 rotation[4], f32 out_position[3],
                         f32 out_rotation[4]);
// One hitbox of a ghost at pose (position, rotation) against a ray (shape null) or a shape swept
// from origin by translation; 1 on a hit with its fraction, world point and normal and the
// physics feature word.
u32 net_lag_hit_test(const NetLagHitbox* hitbox, const f32 position[3], const f32 rotation[4], const Collider* shape,
                     const f32 shape_rotation[4], const f32 origin[3], const f32 translation[3], PhysicsHit* out);

// ---- Helpers ----

// One axis of a ray against the slab [lo, hi]: narrows [*tmin, *tmax]; 1 while it is not empty.
u32 net_lag_slab(f32 lo, f32 hi, f32 origin, f32 direction, f32* tmin, f32* tmax);
// The segment origin + t delta, t in [0, 1], with a moving box [lo, hi] against the box p +- h:
// 1 with the entry fraction when they meet.
u32 net_lag_sweep_box(const f32 origin[3], const f32 delta[3], const f32 lo[3], const f32 hi[3], const f32 p[3],
                      const f32 h[3], f32* entry);
static inline f32 net_lerp(f32 a, f32 b, f32 t) {
    return (b - a) * t + a;
}
