// net_debug.h: telling whether a client has converged on the server. The state hashes reduce what
// a client holds, and what the server would send one connection, to one 64-bit FNV-1a number per
// side (equal for a converged client); the predicted hashes do the same for predicted ghosts at a
// tick. net_assert_converged compares a connection's client with the server ghost by ghost and logs
// each difference.
// Callers: debugging and tests in a process that holds both sides (a local host); nothing in the
// netcode calls these itself.
// Threads: any one lane, while neither the server update nor the client phases run; everything
// here only reads both sides (the check takes scratch from the calling lane's temp arena).
// Errors: differences are ERROR lines in category "netcode", at most `budget` of them.
// Never: changes a ghost, a ring or an entity; allocates outside the temp arena.
#pragma once

#include "engine/netcode/net_client.h"
#include "engine/netcode/net_server.h"

#define NET_STATE_HASH_BASIS 0xcbf29ce484222325ull

// ---- Replicated state hashes ----

// Over every client slot in use with a state, in ghost id order: the id, type index, spawn tick and
// owned flag, then the newest state's words as the slot's audience receives them (others as 0).
u64 net_client_state_hash(const NetcodeClient* client);
// The same over the server's live ghosts with a state at the current tick, as connection `row`
// would receive them; positioned ghosts beyond the connection's view radius are left out.
u64 net_server_state_hash(const NetcodeServer* server, u32 row);
// One ghost's contribution to either hash.
u64 net_ghost_state_hash(u64 hash, const NetGhostType* type, u32 id, u32 type_index, u32 spawn_tick, u32 owned,
                         const u32* words);

// ---- Predicted state hashes ----

// Over the client's predicted ghosts spawned at or before tick, by (type index, spawn tick): their
// stored states of that tick; 0 when one of them has no state of that tick.
u64 net_client_predicted_hash(const NetcodeClient* client, u32 tick);
// The same over the component bytes those states unpack to, as the entities hold them (presence
// word, then each component at its offset, absent ones zero, padded to whole words).
u64 net_client_predicted_raw_hash(const NetcodeClient* client, u32 tick);
// Over the server's live ghosts that connection `row` predicts, with their current states.
u64 net_server_predicted_hash(const NetcodeServer* server, u32 row);
// Sorts the entries by key (ascending; the word arrays move with their keys) and folds in each
// key's 8 bytes, then its words. No entries: NET_STATE_HASH_BASIS.
u64 net_state_hash_sorted(u64* keys, const u32** words, u32* word_counts, u32 count);

// ---- Convergence check ----

// Compares connection `row`'s view of the server with client: presence, identity, newest states and
// the components of entities the client does not predict. 1 when nothing differs; logs at most
// budget differences and then their count.
u32 net_assert_converged(const NetcodeServer* server, u32 row, NetcodeClient* client, u32 budget);
