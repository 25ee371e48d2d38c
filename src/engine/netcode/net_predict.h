// net_predict.h: client prediction. Ghosts the player controls (and those whose type asks for it)
// run ahead of the server's snapshots: per predicted ghost a record keeps the entity's state of
// the last 64 simulated ticks (as the type's value words), and each frame's prediction step checks
// the states that arrived against what was predicted for their tick, rolls the entities back to
// the server's state on a misprediction (or to the tick before an input that changed after it was
// simulated, or to the confirmed tick when ticks after it ran before their inputs were final),
// re-simulates the ticks up to the predicted tick through the game's tick function and the world's
// schedule (the world's NetSimTime resource telling which tick runs and whether it is new), and
// presents each entity between its last two ticks. A correction is not
// shown as a jump: the difference between what was on screen and the corrected state becomes an
// error that fades as 0.01^(elapsed / smoothing_time) on the components that smooth. Entities the
// game predicts into being (NetPredictedSpawn) are predicted too until an owned ghost of their type
// spawned within 4 ticks adopts them, or the display time passes them and they are dropped; a
// predicted entity destroyed by other code is rebound (a ghost) or dropped (a spawn). The game's
// own state outside the entities follows the rollback through the client's world-state hook: it
// is saved after every simulated tick and restored to the tick a re-simulation starts after.
// Callers: netcode_client_tick (every lane, once per frame), the client's commit (records start and
// stop with a slot's prediction), tests and the bench.
// Threads: netcode_client_tick is called by every lane of the frame's scope: the first step's
// collection (lanes list their share of the slots, the main lane makes the records, lanes take
// their first backups), the check and the rollback split the work between the lanes (a write that
// would add or remove a component waits in the pending queue for the main lane), the flush of each
// re-simulated tick runs on all of them, everything else on the main lane between barriers.
// Errors: more than 63 ticks to re-simulate logs WARN "netcode: % ticks to re-simulate, past the %
// tick limit: older ghosts skip ahead" and the oldest ghosts skip ahead; lost entities log the
// ERROR lines of net_predict.cpp with the destroying site; a world-state hook without save,
// restore and an existing resource is switched off with one ERROR.
// Never: writes an entity's component when its bytes are unchanged, or predicts before
// netcode_client_tick first ran.
#pragma once

#include "engine/netcode/net_client.h"

#define NET_PREDICT_RING 64u
#define NET_PREDICT_MAX_RESIMULATE 63u

enum NetPredictCounter {
    NET_PREDICT_FRAMES = 0,
    NET_PREDICT_MISPREDICTED = 1,  // ghosts whose server state differed from the prediction
    NET_PREDICT_ROLLBACKS = 2,     // rollbacks a misprediction caused
    NET_PREDICT_DROPPED = 3,
    NET_PREDICT_NEW_TICKS = 4,
    NET_PREDICT_RESIMULATED = 5,
    NET_PREDICT_WORLD_RESTORED = 6,  // the game's world state put back for a re-simulation
    NET_PREDICT_WORLD_FAILED = 7,    // restores that said they could not
    NET_PREDICT_COUNTERS = 9,
};

struct NetPredictedRecord {
    u64 entity;
    u32 slot;  // ghost id; 0 for a predicted spawn the server has not confirmed
    u32 type;
    u32 saved_tick;  // tick of the state last saved (0: never)
    u32 base_tick;   // first saved tick
    u32 spawn_tick;  // predicted spawns
    u32 new_state;   // a server state arrived for the ghost this frame
    u32 corrected;   // the rollback replaced the state: the error is captured at the next present
    u32 first_backup;
    u32 written;    // presentation wrote the entity; the next check restores the saved state first
    u32 smoothing;  // an error is fading
    f32 clock;      // seconds since the last correction
    u32 ticks[NET_PREDICT_RING];
    u32* states;  // NET_PREDICT_RING states of the type's value_count words (tick mod 64)
    u8* display;  // the type's state_bytes: what was last shown, per component at its offset
    u8* error;    // the type's state_bytes: the remaining error per smoothed component
};

// The ECS resource "NetSimTime" while prediction flushes the world: the tick the flush simulates
// (each simulated tick is a run of its own), the first tick of this frame that is new rather than
// simulated again, and the frame's last complete tick.
struct NetSimTime {
    u32 first;
    u32 first_new;
    u32 last;
};

// A write a lane pass could not make in place (it adds or removes a component): the main lane makes
// it after the pass. words: the state to write (null for a mark).
enum NetPredictPendingKind : u32 {
    NET_PREDICT_PENDING_RESTORE_CHECKED = 1,  // the saved state back after presentation wrote the entity
    NET_PREDICT_PENDING_SERVER = 2,           // a server state
    NET_PREDICT_PENDING_RESTORE = 3,          // a saved state of the rollback tick
    NET_PREDICT_PENDING_MARK = 4,             // NetPredicted
};
struct NetPredictPending {
    u32 record;
    u32 kind;
    const u32* words;
};

struct NetPredict {
    NetPredictedRecord* records;
    u32 count;
    u32 capacity;
    u32 target;           // the tick this frame predicts to
    f32 fraction;         // of the target tick shown
    u32 last;             // the newest tick whose inputs are complete: the target, or the tick before it
    u32 confirmed;        // the newest tick simulated with complete inputs (0: none)
    u32 first_new;        // this frame's first tick that is not simulated again
    u32 sim_time;         // the NetSimTime resource, bound to `sim`
    NetSimTime sim;
    NetcodeClient* source;  // the resource NetPredictSource (id source_resource), bound to `source`
    u32 source_resource;
    // The lane passes: any record to predict this frame, entities found destroyed, the rollback
    // tick the main lane chose, and the pending writes (two per record at most, so twice the
    // record capacity).
    u32 any;
    u32 lost;
    u32 rollback_at;
    NetPredictPending* pending;
    u32 pending_count;
    u32 pending_capacity;
    i32 backup;           // the system "netcode_predict_backup", -1 when its terms do not fit (the
                          // main lane then saves after each simulated tick)
    i32 world_save;       // the system "netcode_predict_world_save", -1 while the world-state hook is off
    u32 previous;         // the predicted tick of the last frame
    u32 current;          // the predicted tick of this frame
    u32 first;            // first tick re-simulated this frame
    u32 resimulate;       // ticks to re-simulate this frame
    u32 mispredicted;     // this frame
    u64 counters[NET_PREDICT_COUNTERS];
    u64 predicted_component;  // NetPredicted {saved tick, record + 1}
    u64 spawn_component;      // NetPredictedSpawn {spawn tick}: an entity the game predicts into being
    struct EcsQuery* spawns;  // NetPredictedSpawn, NetGhost
    u64 adopted;              // predicted spawns a server ghost took over
    u32 collected;            // the first prediction step made the records of the slots it found
    u64* collect_bits;        // during that step: bit id of the slots to predict, 64 ids a word
};

typedef void NetTickFn(void* user, EcsWorld* world);

// The prediction step of one frame; tick_length in seconds, dt the frame's seconds.
void netcode_client_tick(NetcodeClient* client, NetTickFn* tick_fn, void* tick_user, f32 tick_length, f32 dt);
const u64* netcode_client_predict_stats(const NetcodeClient* client);

// Carries out the writes the lane passes queued (main lane).
void net_predict_apply_pending(NetcodeClient* client);
// At creation: the prediction record, NetPredicted and NetPredictSpawn, the resources NetSimTime
// and NetPredictSource (so the game's systems can name them) and the backup system.
void net_predict_setup(NetcodeClient* client);
// Record life: add takes the entity's present state as its first backup; remove keeps or
// destroys the entity as the caller chooses (the slot's back reference is cleared either way).
u32 net_predict_add(NetcodeClient* client, u32 slot_id);
void net_predict_remove(NetcodeClient* client, u32 record, u32 destroy_entity);
// 1 when the predicted ring state of tick equals the server's state under the ghost's field set.
u32 net_predict_matches(const NetcodeClient* client, const NetPredictedRecord* record, const u32* server, u32 tick);
void net_predict_free(NetcodeClient* client);
// A state's words as the component bytes they unpack to, at the type's state offsets after the
// presence word (absent components zero): the type's state_bytes into out.
void net_predict_state_bytes(const NetcodeClient* client, const NetGhostType* type, const u32* words, u8* out);
// The entity of an unconfirmed predicted spawn of this type whose spawn tick lies within 4 ticks of
// spawn_tick, handed to ghost id (the record becomes the ghost's, NetPredictedSpawn is removed);
// 0 when there is none.
u64 net_predict_adopt(NetcodeClient* client, u32 id, u32 type, u32 spawn_tick);
