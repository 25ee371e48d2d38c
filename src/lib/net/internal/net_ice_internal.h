// net_ice_internal.h: the agent's internal operations shared by its four sources (the agent
// itself, its TURN client, the check engine and the peers).
// Callers: net_ice_core.cpp, net_ice_turn.cpp, net_ice_check.cpp, net_ice_peer.cpp only.
// Threads: the agent's owner thread.
// Never: reached from outside the net library.
#pragma once

#include "lib/net/net_ice_core.h"
#include "lib/net/net_stun.h"

constexpr u8 NET_ICE_NO_CANDIDATE = 255;
constexpr u32 NET_ICE_TXN_TIMEOUT = 250000;
constexpr u32 NET_ICE_TXN_TIMEOUT_MAX = 1600000;
constexpr u32 NET_ICE_STREAM_TXN_TIMEOUT = 39500000;
constexpr u64 NET_ICE_SECOND = 1000000;
constexpr u64 NET_ICE_NEVER = ~0ull;

static inline u64 net_ice_min(u64 a, u64 b) {
    return a < b ? a : b;
}

// ---- The agent (net_ice_core.cpp) ----

NetIcePeer* net_ice_peer_get(NetIceCore* agent, u32 handle);  // null for a bad or stale handle
u32 net_ice_peer_handle(const NetIceCore* agent, const NetIcePeer* peer);
void net_ice_emit(NetIceCore* agent, const NetIceEvent* event);
void net_ice_set_peer_state(NetIceCore* agent, NetIcePeer* peer, u8 state);  // emits on a change
void net_ice_emit_path(NetIceCore* agent, NetIcePeer* peer);
// A free slot of the outgoing ring to build into (NET_ICE_OUT_MAX bytes), null when full; then
// net_ice_out_commit queues it (an empty or oversized length drops it).
u8* net_ice_out_reserve(NetIceCore* agent);
void net_ice_out_commit(NetIceCore* agent, u32 over_stream, u32 server, const OsNetAddress* to, u32 length);
// Queues bytes on a path: 0 copies them for the UDP socket, r + 1 wraps them for relay r.
void net_ice_queue_path(NetIceCore* agent, i32 path, const OsNetAddress* to, const u8* bytes, u32 length);
void net_ice_finish_gathering_step(NetIceCore* agent);
void net_ice_offer_srflx(NetIceCore* agent, const OsNetAddress* mapped, u32 server);
i32 net_ice_add_local(NetIceCore* agent, const NetIceCandidate* candidate);  // index or -1
i32 net_ice_server_over_stream(const NetIceCore* agent, u32 server);
void net_ice_map_add(NetIceCore* agent, const OsNetAddress* address, i32 path, i32 peer_slot);
void net_ice_map_remove(NetIceCore* agent, i32 peer_slot, i32 path, const OsNetAddress* address);
void net_ice_map_remove_peer(NetIceCore* agent, i32 peer_slot);
void net_ice_map_remove_path(NetIceCore* agent, i32 path);
// Inner datagrams on a path (0 direct, r + 1 through relay r) from a source.
i32 net_ice_receive_path(NetIceCore* agent, i32 path, const OsNetAddress* source, const u8* bytes, u32 length,
                         NetIcePayload* out);

// ---- The TURN client (net_ice_turn.cpp) ----

NetIceTransaction* net_ice_txn_new(NetIceCore* agent, u8 kind);
void net_ice_txn_send(NetIceCore* agent, NetIceTransaction* txn);
void net_ice_txn_response(NetIceCore* agent, NetIceTransaction* txn, const StunMessage* message);
void net_ice_txn_timers(NetIceCore* agent);
void net_ice_relay_allocate(NetIceCore* agent, NetIceRelay* relay);
void net_ice_relay_failed(NetIceCore* agent, NetIceRelay* relay);
void net_ice_relay_reset(NetIceCore* agent, NetIceRelay* relay);
void net_ice_relay_gathered(NetIceCore* agent, NetIceRelay* relay);  // counts it once
i32 net_ice_permission_find(NetIceCore* agent, NetIceRelay* relay, const OsNetAddress* address, u32 add);
void net_ice_permission_request(NetIceCore* agent, NetIceRelay* relay, u32 index);
void net_ice_permission_failed(NetIceCore* agent, NetIceRelay* relay, u32 index);
i32 net_ice_channel_find(const NetIceRelay* relay, const OsNetAddress* address);
void net_ice_channel_bind(NetIceCore* agent, NetIceRelay* relay, const OsNetAddress* address);
void net_ice_relay_timers(NetIceCore* agent);
// Bytes that arrived from relay r's server.
i32 net_ice_turn_receive(NetIceCore* agent, u32 relay, const OsNetAddress* source, const u8* bytes, u32 length,
                         NetIcePayload* out);
u64 net_ice_turn_wake(const NetIceCore* agent);
void net_ice_relay_free(NetIceCore* agent, NetIceRelay* relay);

// ---- The check engine (net_ice_check.cpp) ----

i32 net_ice_pair_path(const NetIceCore* agent, const NetIcePair* pair);
i32 net_ice_pair_add(NetIceCore* agent, NetIcePeer* peer, u32 local, u32 remote);
void net_ice_pair_priority(NetIceCore* agent, NetIcePeer* peer, NetIcePair* pair);
void net_ice_pair_failed(NetIceCore* agent, NetIcePeer* peer, u32 index);
void net_ice_pair_select(NetIceCore* agent, NetIcePeer* peer, u32 index);
void net_ice_pair_remote(NetIceCore* agent, NetIcePeer* peer, u32 remote);  // with every eligible local
void net_ice_pair_local(NetIceCore* agent, u32 local);                      // with every peer's remotes
void net_ice_pairs_remove_local(NetIceCore* agent, u32 local);
void net_ice_unfreeze_foundations(NetIceCore* agent, NetIcePeer* peer, const NetIcePair* pair);
void net_ice_handle_request(NetIceCore* agent, const StunMessage* message, i32 path, const OsNetAddress* source);
i32 net_ice_handle_response(NetIceCore* agent, const StunMessage* message, i32 path, const OsNetAddress* source);
i32 net_ice_best_pair(const NetIceCore* agent, const NetIcePeer* peer);
void net_ice_peer_step(NetIceCore* agent, NetIcePeer* peer);
void net_ice_peer_reset_checks(NetIceCore* agent, NetIcePeer* peer);
void net_ice_peer_start_checking(NetIceCore* agent, NetIcePeer* peer);
i32 net_ice_add_remote(NetIceCore* agent, NetIcePeer* peer, const NetIceCandidate* candidate);
u64 net_ice_peer_wake(const NetIceCore* agent, const NetIcePeer* peer);
i32 net_ice_route_of_pair(const NetIceCore* agent, const NetIcePeer* peer, i32 pair, NetIceRoute* out);
