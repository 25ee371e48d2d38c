// net_ice_core.cpp: the ICE agent's record, creation and teardown, servers and gathering, local
// candidates, the event ring, the outgoing ring, the address map, receive dispatch and the wake time.
#include "lib/net/net_ice_core.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_util.h"
#include "lib/memory.h"
#include "lib/net/internal/net_ice_internal.h"
#include "lib/net/net_socket.h"

// Byte size of the single scratch block that creation allocates and destroy frees.
static const u32 NET_ICE_SCRATCH = 1280;
// One byte more than the longest credential, which net_ice_copy_credential clears but does not
// write text into.
static const u32 NET_ICE_CRED_BUFFER = NET_ICE_CREDENTIAL_MAX + 1;

static void* net_ice_alloc(NetIceCore* a, u64 size) {
    return a->allocator->alloc(a->allocator->user, size, 16, 1);
}

static void net_ice_free(Allocator* allocator, void* p) {
    if (p) allocator->free(allocator->user, p);
}

// ---- Peers by handle ----

NetIcePeer* net_ice_peer_get(NetIceCore* a, u32 handle) {
    // A handle holds the slot in its low 16 bits and the generation in its high 16 bits, so
    // 0x00030002 means slot 2, generation 3. A handle whose generation differs from the slot's
    // gives null even when the slot is in use.
    u32 slot = handle & 0xFFFF;
    // Events that concern no peer carry ~0u, so that value is refused before any slot is looked
    // up.
    if (handle == ~0u || slot >= a->peer_capacity) return nullptr;
    NetIcePeer* p = &a->peers[slot];
    return p->used && p->generation == (u16)(handle >> 16) ? p : nullptr;
}

// Inverse of net_ice_peer_get. The slot comes from pointer subtraction, so p must point into
// a->peers.
u32 net_ice_peer_handle(const NetIceCore* a, const NetIcePeer* p) {
    return (u32)p->generation << 16 | (u32)(p - a->peers);
}

// ---- Events ----

void net_ice_emit(NetIceCore* a, const NetIceEvent* e) {
    // On a full ring the head moves on and the count drops by one, so the write index below lands
    // on the slot just given up and the remaining events keep their order.
    if (a->event_count == NET_ICE_EVENT_RING) {
        a->event_head = (a->event_head + 1) % NET_ICE_EVENT_RING;  // the oldest is lost
        a->event_count--;
    }
    a->events[(a->event_head + a->event_count) % NET_ICE_EVENT_RING] = *e;
    a->event_count++;
}

void net_ice_set_peer_state(NetIceCore* a, NetIcePeer* p, u8 state) {
    // Setting the state a peer already has raises no event, so each event queued here is a real
    // transition.
    if (p->state == state) return;
    p->state = state;
    NetIceEvent e = {};
    e.type = NET_ICE_EVENT_PEER_STATE;
    e.peer = net_ice_peer_handle(a, p);
    e.state = state;
    net_ice_emit(a, &e);
}

void net_ice_emit_path(NetIceCore* a, NetIcePeer* p) {
    NetIceEvent e = {};
    e.type = NET_ICE_EVENT_PATH;
    e.peer = net_ice_peer_handle(a, p);
    // With no selected pair the event still goes out, with zeroed candidates and rtt, which tells
    // the reader that the peer has no path at present.
    if (p->selected >= 0) {
        const NetIcePair* pair = &p->pairs[p->selected];
        e.first = a->locals[pair->local];
        e.second = p->remotes[pair->remote];
        e.rtt = pair->rtt;
    }
    // This is the counter net_ice_core_change_count returns. It rises even when the event ring is
    // full and has to drop an older event.
    a->changes++;
    net_ice_emit(a, &e);
}

i32 net_ice_core_next_event(NetIceCore* a, NetIceEvent* out) {
    // An empty ring returns 0 and leaves out untouched.
    if (a->event_count == 0) return 0;
    *out = a->events[a->event_head];
    a->event_head = (a->event_head + 1) % NET_ICE_EVENT_RING;
    a->event_count--;
    return 1;
}

// ---- Outgoing ring ----

u8* net_ice_out_reserve(NetIceCore* a) {
    // Reserving does not advance the ring. A caller that gives up simply does not commit, and two
    // reserves without a commit between them return the same buffer.
    if (a->out_count == NET_ICE_OUT_RING) return nullptr;
    return a->out[(a->out_head + a->out_count) % NET_ICE_OUT_RING].data;
}

void net_ice_out_commit(NetIceCore* a, u32 over_stream, u32 server, const OsNetAddress* to, u32 length) {
    // The index is computed as in net_ice_out_reserve, so the bytes must already be in that slot
    // with no other commit in between. A zero or oversized length drops the message and leaves the
    // slot free.
    if (a->out_count == NET_ICE_OUT_RING || length == 0 || length > NET_ICE_OUT_MAX) return;
    NetIceOutgoing* o = &a->out[(a->out_head + a->out_count) % NET_ICE_OUT_RING];
    o->over_stream = over_stream;
    o->server = server;
    o->destination = *to;
    o->length = length;
    a->out_count++;
}

i32 net_ice_server_over_stream(const NetIceCore* a, u32 server) {
    // An index out of range answers 0, the same as a UDP server.
    return server < a->desc.server_count && a->servers[server].transport != NET_ICE_TRANSPORT_UDP;
}

void net_ice_queue_path(NetIceCore* a, i32 path, const OsNetAddress* to, const u8* bytes, u32 length) {
    // Queueing is best effort: a full ring, an empty payload, an oversized one or a relay that is
    // not ready drops the message, and the caller is not told.
    u8* slot = net_ice_out_reserve(a);
    if (!slot || length == 0) return;
    // Path 0 is the direct socket and path n goes through relays[n - 1], so path 2 uses relays[1].
    if (path == 0) {
        if (length > NET_ICE_OUT_MAX) return;
        memcpy(slot, bytes, length);
        net_ice_out_commit(a, 0, 0, to, length);
        return;
    }
    NetIceRelay* r = &a->relays[path - 1];
    if (r->state != NET_ICE_RELAY_READY) return;
    NetIceRoute route = {};
    i32 ch = net_ice_channel_find(r, to);
    // The channel form needs a channel that is already bound. One that exists but is not yet bound
    // still goes out in the send form, as does an address without a channel.
    route.kind = ch >= 0 && r->channels[ch].bound ? NET_ICE_ROUTE_CHANNEL : NET_ICE_ROUTE_SEND;
    route.channel = ch >= 0 ? r->channels[ch].number : 0;
    route.over_stream = (u32)net_ice_server_over_stream(a, r->server);
    route.server = r->server;
    // The datagram itself travels to the relay's server, while the far address goes to turn_wrap
    // in route.peer.
    route.destination = a->servers[r->server].address;
    route.peer = *to;
    u32 n = turn_wrap(a, &route, bytes, length, slot, NET_ICE_OUT_MAX);
    // A result of 0 from turn_wrap queues nothing, because the commit refuses a zero length.
    net_ice_out_commit(a, route.over_stream, r->server, &route.destination, n);
}

i32 net_ice_core_next_datagram(NetIceCore* a, NetIceDatagram* out) {
    if (a->out_count == 0) return 0;
    const NetIceOutgoing* o = &a->out[a->out_head];
    out->over_stream = o->over_stream;
    out->server = o->server;
    out->destination = o->destination;
    // The pointer leads into the ring slot, which is released below. If the ring was full, the
    // next reserve hands out this very slot, so the caller must finish with the bytes before
    // anything more is queued.
    out->data = o->data;
    out->length = o->length;
    a->out_head = (a->out_head + 1) % NET_ICE_OUT_RING;
    a->out_count--;
    return 1;
}

// ---- Address map: (source, path) to the peer that owns it ----

// Every application datagram pays for this key: three words of the address record (family, port,
// scope and the address bytes, zero past an IPv4 address) and the path, mixed multiplicatively.
static u64 net_ice_map_key(const OsNetAddress* address, i32 path) {
    const u8* b = (const u8*)address;
    // The path enters at bit 48, so the same address seen directly (path 0) and through the first
    // relay (path 1) starts from different values.
    u64 h = (load_le64(b) ^ ((u64)(u32)path << 48)) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 31) ^ load_le64(b + 8)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 29) ^ load_le64(b + 16)) * 0x94D049BB133111EBull;
    // Setting the low bit keeps the key from being zero. It also folds two hashes that differ in
    // that bit alone into one key, so a lookup has to compare the full address and path as well.
    return (h ^ (h >> 32)) | 1;
}

static NetIceMapEntry* net_ice_map_find(const NetIceCore* a, const OsNetAddress* address, i32 path) {
    NetIceMapEntry* e = (NetIceMapEntry*)quic_map_get(&a->map, net_ice_map_key(address, path));
    // A key match is not proof of identity. Without these comparisons a collision would deliver
    // one peer's datagrams as another's.
    return e && e->used && e->path == path && os_net_address_eq(&e->address, address) ? e : nullptr;
}

static void net_ice_map_unlink(NetIceCore* a, NetIceMapEntry* e) {
    u64 key = net_ice_map_key(&e->address, e->path);
    // When two entries share a key, the later one has replaced the earlier in the map. Unlinking
    // the earlier must then leave the key alone, or the later entry would become unreachable.
    if (quic_map_get(&a->map, key) == e) quic_map_remove(&a->map, key);
    e->used = 0;
}

// 1 when a valid pair of the entry's peer sends to the entry's address on its path.
static i32 net_ice_map_entry_live(const NetIceCore* a, const NetIceMapEntry* e) {
    const NetIcePeer* p = &a->peers[e->peer];
    for (u32 i = 0; p->used && i < p->pair_count; i++) {
        const NetIcePair* x = &p->pairs[i];
        if (x->valid && net_ice_pair_path(a, x) == e->path &&
            os_net_address_eq(&p->remotes[x->remote].address, &e->address)) {
            return 1;
        }
    }
    return 0;
}

void net_ice_map_add(NetIceCore* a, const OsNetAddress* address, i32 path, i32 peer) {
    // An entry that exists for this address and path is reused, so ownership moves to the new peer
    // without creating a duplicate.
    NetIceMapEntry* e = net_ice_map_find(a, address, path);
    for (u32 i = 0; !e && i < a->map_capacity; i++) {
        if (!a->map_entries[i].used) e = &a->map_entries[i];
    }
    // Full: every request source was entered, and a NAT that maps each destination anew leaves
    // many behind. Take over one that no valid pair uses, so a pair that becomes valid is reachable.
    for (u32 i = 0; !e && i < a->map_capacity; i++) {
        if (!net_ice_map_entry_live(a, &a->map_entries[i])) {
            e = &a->map_entries[i];
            // The old key is derived from the entry's address and path, so it has to be unlinked
            // before those fields are overwritten.
            net_ice_map_unlink(a, e);
        }
    }
    // Here every entry serves a valid pair. The address is not entered and the caller is not told.
    if (!e) return;
    e->address = *address;
    e->path = path;
    e->peer = peer;
    e->used = 1;
    quic_map_set(&a->map, net_ice_map_key(address, path), e);
}

// Removes the entries of a peer (any peer when peer_slot is -1) on a path (any when -1) for an
// address (any when null).
void net_ice_map_remove(NetIceCore* a, i32 peer, i32 path, const OsNetAddress* address) {
    for (u32 i = 0; i < a->map_capacity; i++) {
        NetIceMapEntry* e = &a->map_entries[i];
        // Slot 0 and path 0 are real values, so the wildcard is a negative number and the tests
        // use >= 0.
        if (!e->used || (peer >= 0 && e->peer != peer) || (path >= 0 && e->path != path)) continue;
        if (address && !os_net_address_eq(&e->address, address)) continue;
        net_ice_map_unlink(a, e);
    }
}

void net_ice_map_remove_peer(NetIceCore* a, i32 peer) {
    net_ice_map_remove(a, peer, -1, nullptr);
}

void net_ice_map_remove_path(NetIceCore* a, i32 path) {
    net_ice_map_remove(a, -1, path, nullptr);
}

// ---- Local candidates and gathering ----

i32 net_ice_add_local(NetIceCore* a, const NetIceCandidate* c) {
    if (a->local_count == NET_ICE_MAX_LOCALS) return -1;
    for (u32 i = 0; i < a->local_count; i++) {
        // Duplicates are judged by type and address together. A second server that reports the
        // same mapped address adds nothing, while a relay candidate and a reflexive one may share
        // an address.
        if (a->locals[i].type == c->type && os_net_address_eq(&a->locals[i].address, &c->address)) return -1;
    }
    u32 index = a->local_count++;
    a->locals[index] = *c;
    // The relay record keeps the index of its candidate, replacing the NET_ICE_NO_CANDIDATE it was
    // given at setup.
    if (c->type == NET_ICE_CANDIDATE_RELAY) a->relays[c->relay].candidate = (u8)index;
    NetIceEvent e = {};
    e.type = NET_ICE_EVENT_CANDIDATE;
    e.peer = ~0u;
    e.first = *c;
    // The event is queued before pairing, so any event that pairing raises comes after the
    // candidate it depends on.
    net_ice_emit(a, &e);
    net_ice_pair_local(a, index);
    return (i32)index;
}

void net_ice_offer_srflx(NetIceCore* a, const OsNetAddress* mapped, u32 server) {
    for (u32 i = 0; i < a->local_count; i++) {
        // A mapped address equal to a host address means no translation took place, so the host
        // candidate already covers it.
        if (a->locals[i].type == NET_ICE_CANDIDATE_HOST && os_net_address_eq(&a->locals[i].address, mapped)) return;
    }
    NetIceCandidate c = {};
    c.type = NET_ICE_CANDIDATE_SRFLX;
    c.address = *mapped;
    // This is the fallback for a family without a host candidate: family and port alone, with a
    // zero address. The loop below replaces it with the first host of the same family.
    c.related.family = mapped->family;
    c.related.port = a->desc.port;
    for (u32 i = 0; i < a->local_count; i++) {
        if (a->locals[i].type == NET_ICE_CANDIDATE_HOST && a->locals[i].address.family == mapped->family) {
            c.related = a->locals[i].address;
            break;
        }
    }
    // IPv6 gets a local preference one higher than IPv4, so it ranks first among reflexive
    // candidates.
    u32 v6 = mapped->family == OS_NET_FAMILY_IPV6;
    c.priority = net_ice_candidate_priority(NET_ICE_CANDIDATE_SRFLX, v6 ? 65535 : 65534, 1);
    // Host candidates pass 0 in this position, so server 0 passes 1 and stays distinct from them.
    net_ice_candidate_foundation(NET_ICE_CANDIDATE_SRFLX, server + 1, mapped, c.foundation);
    net_ice_add_local(a, &c);
}

static void net_ice_mark_gathered(NetIceCore* a) {
    // The event is raised once per round of gathering. Adding a new server or taking a hold clears
    // the flag, and a later finish then reports again.
    if (a->gathering_done) return;
    a->gathering_done = 1;
    NetIceEvent e = {};
    e.type = NET_ICE_EVENT_GATHERED;
    e.peer = ~0u;
    net_ice_emit(a, &e);
}

void net_ice_finish_gathering_step(NetIceCore* a) {
    // The test keeps an extra release from taking the count below zero.
    if (a->pending_gathering > 0) a->pending_gathering--;
    if (a->pending_gathering == 0) net_ice_mark_gathered(a);
}

u32 net_ice_core_gathering_done(const NetIceCore* a) {
    return a->gathering_done;
}

void net_ice_core_hold_gathering(NetIceCore* a) {
    // A hold counts as one more pending step, so gathering cannot finish until it is released.
    // Each hold needs its own release.
    a->pending_gathering++;
    a->gathering_done = 0;
}

void net_ice_core_release_gathering(NetIceCore* a) {
    net_ice_finish_gathering_step(a);
    a->wake = a->now;
}

// ---- Servers ----

static u32 net_ice_copy_credential(char* buffer, const char* text, u32 length) {
    // Longer text is cut to NET_ICE_CREDENTIAL_MAX without an error, and the returned length is
    // the shortened one.
    u32 n = length < NET_ICE_CREDENTIAL_MAX ? length : NET_ICE_CREDENTIAL_MAX;
    // The whole buffer is cleared first, so the tail of a longer old credential does not stay
    // behind a shorter new one.
    crypto_wipe(buffer, NET_ICE_CRED_BUFFER);
    if (n) memcpy(buffer, text, n);
    return n;
}

static void net_ice_set_server_credentials(NetIceCore* a, u32 index, const NetIceServerDesc* s) {
    // Each server owns two adjacent buffers, user name then password. Server 1 therefore uses the
    // third and fourth buffers of the block.
    char* user = a->server_credentials + (u64)index * 2 * NET_ICE_CRED_BUFFER;
    char* pass = user + NET_ICE_CRED_BUFFER;
    a->servers[index].username_length =
        net_ice_copy_credential(user, s->username, s->username ? s->username_length : 0);
    a->servers[index].password_length =
        net_ice_copy_credential(pass, s->password, s->password ? s->password_length : 0);
    // The record now points at the agent's own copies, so the caller's strings need not outlive
    // the call. Null text was stored with length 0.
    a->servers[index].username = user;
    a->servers[index].password = pass;
}

i32 net_ice_core_add_server(NetIceCore* a, const NetIceServerDesc* s) {
    for (u32 i = 0; i < a->desc.server_count; i++) {
        const NetIceServerDesc* o = &a->servers[i];
        // Adding a server already known by kind, transport and address refreshes its credentials
        // and returns the old index, without starting another gathering step.
        if (o->kind == s->kind && o->transport == s->transport && os_net_address_eq(&o->address, &s->address)) {
            net_ice_set_server_credentials(a, i, s);
            return (i32)i;
        }
    }
    u32 turn = s->kind == NET_ICE_SERVER_TURN;
    // A TURN server also needs a free relay record, and a server that is not TURN is accepted over
    // UDP alone. All refusals come before any state changes.
    if (a->desc.server_count == NET_ICE_MAX_SERVERS || (turn && a->relay_count == NET_ICE_MAX_RELAYS) ||
        (!turn && s->transport != NET_ICE_TRANSPORT_UDP)) {
        return -1;
    }
    u32 index = a->desc.server_count++;
    a->servers[index] = *s;
    // This must follow the struct copy above, which leaves the caller's credential pointers in the
    // record.
    net_ice_set_server_credentials(a, index, s);
    a->gathering_done = 0;
    if (turn) {
        NetIceRelay* r = &a->relays[a->relay_count++];
        memset(r, 0, sizeof *r);
        r->server = index;
        r->state = NET_ICE_RELAY_IDLE;
        r->candidate = NET_ICE_NO_CANDIDATE;
        // TURN channel numbers begin at 0x4000.
        r->next_channel = 0x4000;
        u32 peers = a->peer_capacity;
        // Room is four permissions and two channels per peer, with a floor of 16 each. With 5
        // peers that gives 20 permissions and 16 channels.
        r->permission_capacity = 4 * peers > 16 ? 4 * peers : 16;
        r->channel_capacity = 2 * peers > 16 ? 2 * peers : 16;
        r->permissions = (NetIcePermission*)net_ice_alloc(a, sizeof(NetIcePermission) * r->permission_capacity);
        r->channels = (NetIceChannel*)net_ice_alloc(a, sizeof(NetIceChannel) * r->channel_capacity);
        r->realm = (char*)net_ice_alloc(a, 768);
        r->nonce = (char*)net_ice_alloc(a, 768);
        r->username = (char*)net_ice_alloc(a, NET_ICE_CRED_BUFFER);
        r->password = (char*)net_ice_alloc(a, NET_ICE_CRED_BUFFER);
        // The step is counted before allocation starts, so one that ends within the call has
        // something to subtract.
        a->pending_gathering++;
        // A relay over a stream waits until net_ice_core_set_stream_state reports the stream up,
        // unless that was already reported for this index.
        if (s->transport == NET_ICE_TRANSPORT_UDP || a->stream_up[index]) net_ice_relay_allocate(a, r);
    } else {
        NetIceTransaction* t = net_ice_txn_new(a, NET_ICE_TXN_BINDING);
        if (t) {
            t->server = index;
            // The send below counts as the first, and next_send is set one timeout ahead for the
            // retry.
            t->sends = 1;
            t->next_send = a->now + t->timeout;
            a->pending_gathering++;
            net_ice_txn_send(a, t);
        }
    }
    // Without a transaction no step was counted, and with nothing else pending this call is what
    // closes gathering.
    if (a->pending_gathering == 0) net_ice_mark_gathered(a);
    a->wake = a->now;
    return (i32)index;
}

const NetIceServerDesc* net_ice_core_server(const NetIceCore* a, u32 index) {
    return index < a->desc.server_count ? &a->servers[index] : nullptr;
}

i32 net_ice_core_server_uses_stream(const NetIceCore* a, u32 index) {
    return index < a->desc.server_count && a->servers[index].kind == NET_ICE_SERVER_TURN &&
           a->servers[index].transport != NET_ICE_TRANSPORT_UDP;
}

void net_ice_core_set_stream_state(NetIceCore* a, u32 server, u32 up, u64 now) {
    // The bound is the array size and not the current server count, so a stream may be reported up
    // before its server is added.
    if (server >= NET_ICE_MAX_SERVERS) return;
    // The agent's clock does not go backwards: an older time is ignored.
    if (now > a->now) a->now = now;
    a->stream_up[server] = up ? 1 : 0;
    for (u32 i = 0; i < a->relay_count; i++) {
        NetIceRelay* r = &a->relays[i];
        if (r->server != server) continue;
        if (up) {
            // A relay in any other state is left alone, so reporting the stream up twice does not
            // restart an allocation.
            if (r->state == NET_ICE_RELAY_IDLE || r->state == NET_ICE_RELAY_FAILED) net_ice_relay_allocate(a, r);
        } else {
            net_ice_relay_reset(a, r);
            crypto_wipe(r->key, sizeof r->key);  // the next allocation is challenged anew
            r->key_valid = 0;
            // Idle is one of the two states from which the next stream-up allocates again.
            r->state = NET_ICE_RELAY_IDLE;
            net_ice_relay_gathered(a, r);
        }
    }
    a->wake = a->now;
}

// ---- Creation and teardown ----

NetIceCore* net_ice_core_create(const NetIceCoreDesc* desc, Allocator* allocator, u64 now) {
    // Creation reads counts and used flags that it does not set, such as local_count, so the
    // record and its arrays must arrive zeroed.
    NetIceCore* a = (NetIceCore*)allocator->alloc(allocator->user, sizeof(NetIceCore), 16, 1);
    a->allocator = allocator;
    a->desc = *desc;
    NetIceCoreDesc* d = &a->desc;
    // Zero in any of these fields selects the default.
    if (!d->max_peers) d->max_peers = 1;
    if (!d->check_interval) d->check_interval = 25000;
    if (!d->keepalive_interval) d->keepalive_interval = 5000000;
    if (!d->consent_timeout) d->consent_timeout = 30000000;
    if (!d->check_timeout) d->check_timeout = 8000000;
    if (!d->nomination_delay) d->nomination_delay = 300000;
    if (!d->allocation_lifetime) d->allocation_lifetime = 600;
    // A given seed makes the generator, and with it the tie-breaker, repeatable. Otherwise the
    // operating system seeds it.
    if (desc->seed) {
        crypto_rng_seed(&a->rng, desc->seed);
    } else {
        crypto_rng_seed_os(&a->rng);
    }
    crypto_rng_fill(&a->rng, &a->tie_breaker, sizeof a->tie_breaker);
    a->now = now;
    a->out = (NetIceOutgoing*)net_ice_alloc(a, sizeof(NetIceOutgoing) * NET_ICE_OUT_RING);
    // All outgoing buffers share one block, with slot i starting at i * NET_ICE_OUT_MAX. Destroy
    // frees the block through out[0].data, so that pointer must not change.
    u8* out_block = (u8*)net_ice_alloc(a, (u64)NET_ICE_OUT_RING * NET_ICE_OUT_MAX);
    for (u32 i = 0; i < NET_ICE_OUT_RING; i++) a->out[i].data = out_block + (u64)i * NET_ICE_OUT_MAX;
    a->events = (NetIceEvent*)net_ice_alloc(a, sizeof(NetIceEvent) * NET_ICE_EVENT_RING);
    a->scratch = (u8*)net_ice_alloc(a, NET_ICE_SCRATCH);
    a->peer_capacity = d->max_peers;
    a->peers = (NetIcePeer*)net_ice_alloc(a, sizeof(NetIcePeer) * a->peer_capacity);
    a->txn_capacity = 4 * d->max_peers + 16;
    a->txns = (NetIceTransaction*)net_ice_alloc(a, sizeof(NetIceTransaction) * a->txn_capacity);
    a->map_capacity = 8 * d->max_peers;
    a->map_entries = (NetIceMapEntry*)net_ice_alloc(a, sizeof(NetIceMapEntry) * a->map_capacity);
    // The table is the smallest power of two, from 16 up, that is at least twice the entry count,
    // so it stays at most half full. With 3 peers there are 24 entries and 64 slots.
    u32 slots = 16;
    while (slots < 2 * a->map_capacity) slots *= 2;
    quic_map_init(&a->map, allocator, slots);
    a->server_credentials = (char*)net_ice_alloc(a, (u64)2 * NET_ICE_MAX_SERVERS * NET_ICE_CRED_BUFFER);

    // The inputs are read from the caller's desc because the agent's copy is cleared next. Its
    // counts restart at zero and grow with each accepted host or server, and no pointer into
    // caller memory remains.
    const OsNetAddress* addresses = desc->addresses;
    const NetIceServerDesc* servers = desc->servers;
    u32 address_count = desc->address_count, server_count = desc->server_count;
    d->addresses = nullptr;
    d->servers = nullptr;
    d->seed = nullptr;
    d->address_count = 0;
    d->server_count = 0;
    for (u32 i = 0; i < address_count && d->address_count < NET_ICE_MAX_HOSTS; i++) {
        OsNetAddress h = addresses[i];
        // Host candidates take the agent's port whatever port the caller's address held.
        h.port = d->port;
        h.scope_id = 0;
        if (!net_ice_host_address_usable(&h)) continue;
        a->hosts[d->address_count++] = h;
        NetIceCandidate c = {};
        c.type = NET_ICE_CANDIDATE_HOST;
        c.address = h;
        // Earlier addresses rank higher and IPv6 starts above IPv4: an IPv4 address at index 0
        // gets 50000, an IPv6 one at index 2 gets 59998. The index counts skipped addresses too.
        u32 base = h.family == OS_NET_FAMILY_IPV6 ? 60000 : 50000;
        c.priority = net_ice_candidate_priority(NET_ICE_CANDIDATE_HOST, base - i, 1);
        net_ice_candidate_foundation(NET_ICE_CANDIDATE_HOST, 0, &h, c.foundation);
        net_ice_add_local(a, &c);
    }
    // A refused server is skipped, so those after it get lower indices than their position in
    // desc.
    for (u32 i = 0; i < server_count; i++) net_ice_core_add_server(a, &servers[i]);
    // With no step pending, the gathered event is already waiting when creation returns.
    if (a->pending_gathering == 0) net_ice_mark_gathered(a);
    a->wake = now;
    return a;
}

void net_ice_core_destroy(NetIceCore* a) {
    if (!a) return;
    Allocator* al = a->allocator;
    for (u32 i = 0; i < a->peer_capacity; i++) {
        // A peer's credentials span four buffers, which are wiped before the memory goes back to
        // the allocator.
        if (a->peers[i].credentials) crypto_wipe(a->peers[i].credentials, 4 * NET_ICE_CRED_BUFFER);
        net_ice_free(al, a->peers[i].credentials);
    }
    for (u32 i = 0; i < a->relay_count; i++) net_ice_relay_free(a, &a->relays[i]);
    crypto_wipe(a->server_credentials, 2 * NET_ICE_MAX_SERVERS * NET_ICE_CRED_BUFFER);
    net_ice_free(al, a->server_credentials);
    quic_map_free(&a->map);
    net_ice_free(al, a->map_entries);
    net_ice_free(al, a->txns);
    net_ice_free(al, a->peers);
    net_ice_free(al, a->scratch);
    net_ice_free(al, a->events);
    // The shared block is reachable through the out array alone, so it is freed before the array.
    net_ice_free(al, a->out[0].data);
    net_ice_free(al, a->out);
    crypto_wipe(&a->rng, sizeof a->rng);
    net_ice_free(al, a);
}

// ---- Receive dispatch ----

i32 net_ice_receive_path(NetIceCore* a, i32 path, const OsNetAddress* source, const u8* bytes, u32 length,
                         NetIcePayload* out) {
    // STUN binding messages start with a byte below 4, so anything else is application data and is
    // accepted when its source and path are in the map. The length test comes first so that an
    // empty payload is not read.
    if (length == 0 || bytes[0] >= 4) {
        const NetIceMapEntry* e = net_ice_map_find(a, source, path);
        if (!e) return NET_ICE_NOT_OURS;
        out->peer = (i32)net_ice_peer_handle(a, &a->peers[e->peer]);
        // The payload is not copied. It points into the received bytes and lasts as long as they
        // do.
        out->data = bytes;
        out->length = length;
        return NET_ICE_APPLICATION;
    }
    StunMessage m;
    if (!stun_parse(bytes, length, &m) || m.method != STUN_METHOD_BINDING) return NET_ICE_NOT_OURS;
    if (m.msg_class == STUN_CLASS_REQUEST) {
        net_ice_handle_request(a, &m, path, source);
        return NET_ICE_CONSUMED;
    }
    // Binding indications expect no reply, so they are absorbed without further work.
    if (m.msg_class == STUN_CLASS_INDICATION) return NET_ICE_CONSUMED;
    return net_ice_handle_response(a, &m, path, source) ? NET_ICE_CONSUMED : NET_ICE_NOT_OURS;
}

i32 net_ice_core_receive(NetIceCore* a, const NetIceInbound* in, u64 now, NetIcePayload* out) {
    if (now > a->now) a->now = now;
    // The result is reset first, so a caller sees peer -1 and no data unless a payload is
    // delivered.
    out->peer = -1;
    out->data = nullptr;
    out->length = 0;
    if (in->length == 0) return NET_ICE_NOT_OURS;
    for (u32 r = 0; r < a->relay_count; r++) {
        const NetIceServerDesc* s = &a->servers[a->relays[r].server];
        // Stream input is matched by server index, datagrams by source address. Relays are tried
        // before anything else because their traffic has to go through net_ice_turn_receive before
        // the payload can be told apart.
        u32 ours = in->from_stream
                       ? s->transport != NET_ICE_TRANSPORT_UDP && in->server == a->relays[r].server
                       : s->transport == NET_ICE_TRANSPORT_UDP && os_net_address_eq(&s->address, &in->source);
        if (ours) return net_ice_turn_receive(a, r, &in->source, in->data, in->length, out);
    }
    if (in->from_stream) return NET_ICE_NOT_OURS;
    if (in->data[0] < 4 && stun_is_message(in->data, in->length)) {
        StunMessage m;
        // In STUN's numbering the error class follows success, so this comparison admits both
        // kinds of response.
        if (stun_parse(in->data, in->length, &m) && m.msg_class >= STUN_CLASS_SUCCESS) {
            for (u32 i = 0; i < a->txn_capacity; i++) {
                NetIceTransaction* t = &a->txns[i];
                // A response must match the 12-byte transaction id and also come from the server
                // that was asked. Anything unmatched falls through to the direct path, where
                // responses from peers are handled.
                if (t->kind == NET_ICE_TXN_BINDING && memcmp(t->id, m.transaction_id, 12) == 0 &&
                    os_net_address_eq(&a->servers[t->server].address, &in->source)) {
                    net_ice_txn_response(a, t, &m);
                    return NET_ICE_CONSUMED;
                }
            }
        }
    }
    return net_ice_receive_path(a, 0, &in->source, in->data, in->length, out);
}

// ---- Time ----

void net_ice_core_update(NetIceCore* a, u64 now) {
    if (now > a->now) a->now = now;
    net_ice_txn_timers(a);
    net_ice_relay_timers(a);
    for (u32 i = 0; i < a->peer_capacity; i++) {
        if (a->peers[i].used) net_ice_peer_step(a, &a->peers[i]);
    }
    // The wake time is gathered in a second pass, after all timers and peers have run, because
    // stepping one peer may change what another part is waiting for.
    u64 wake = net_ice_turn_wake(a);
    for (u32 i = 0; i < a->peer_capacity; i++) {
        if (a->peers[i].used) wake = net_ice_min(wake, net_ice_peer_wake(a, &a->peers[i]));
    }
    a->wake = wake;
}

u64 net_ice_core_next_wake(const NetIceCore* a) {
    // Queued datagrams make the agent due at once, whatever the stored wake time, so the caller
    // comes back to drain them.
    return a->out_count ? a->now : a->wake;
}

u32 net_ice_core_change_count(const NetIceCore* a) {
    return a->changes;
}
