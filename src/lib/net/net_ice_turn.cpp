// net_ice_turn.cpp: the agent's TURN client and client transactions: Binding requests to STUN
// servers, allocations with long-term credentials, refreshes, permissions, channels, framing and
// unframing of relayed payloads.
#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_util.h"
#include "lib/net/internal/net_ice_internal.h"

// r must point into a->relays, because the subtraction yields an index only within that array.
// Transactions and candidates store this index, and path ids are the index plus 1.
static u32 net_ice_relay_index(const NetIceCore* a, const NetIceRelay* r) {
    return (u32)(r - a->relays);
}

// Only a Binding transaction carries its own server index. Every other kind reaches its server
// through its relay, so t->relay has to be set before such a transaction is sent.
static u32 net_ice_txn_server(const NetIceCore* a, const NetIceTransaction* t) {
    return t->kind == NET_ICE_TXN_BINDING ? t->server : a->relays[t->relay].server;
}

// Claims the first free slot and returns null when the table is full, which callers must check.
// next_send starts at the present time, so callers that send at once move it forward themselves.
NetIceTransaction* net_ice_txn_new(NetIceCore* a, u8 kind) {
    for (u32 i = 0; i < a->txn_capacity; i++) {
        NetIceTransaction* t = &a->txns[i];
        if (t->kind != NET_ICE_TXN_FREE) continue;
        memset(t, 0, sizeof *t);
        t->kind = kind;
        // net_ice_turn_receive finds the transaction for an answer by this random id.
        crypto_rng_fill(&a->rng, t->id, sizeof t->id);
        t->timeout = NET_ICE_TXN_TIMEOUT;
        t->next_send = a->now;
        return t;
    }
    return nullptr;
}

void net_ice_txn_send(NetIceCore* a, NetIceTransaction* t) {
    u32 server = net_ice_txn_server(a, t);
    u32 over_stream = (u32)net_ice_server_over_stream(a, server);
    // A stream already retransmits, so the request goes out once and next_send becomes its
    // deadline, after which net_ice_txn_timers fails it. This overrides the caller's value, so
    // callers set next_send before calling here.
    if (over_stream) t->next_send = a->now + NET_ICE_STREAM_TXN_TIMEOUT;
    u8* slot = net_ice_out_reserve(a);
    if (!slot) return;  // the timer sends it again
    // Indexed by transaction kind, so the order must follow the numbering of the NET_ICE_TXN
    // kinds. Entry 0 stands for a free slot and is not sent.
    static const u16 methods[6] = {0,
                                   STUN_METHOD_BINDING,
                                   STUN_METHOD_ALLOCATE,
                                   STUN_METHOD_REFRESH,
                                   STUN_METHOD_CREATE_PERMISSION,
                                   STUN_METHOD_CHANNEL_BIND};
    StunWriter w;
    stun_writer_init(&w, slot, NET_ICE_OUT_MAX, methods[t->kind], STUN_CLASS_REQUEST, t->id);
    if (t->kind != NET_ICE_TXN_BINDING) {
        NetIceRelay* r = &a->relays[t->relay];
        if (t->kind == NET_ICE_TXN_ALLOCATE) {
            // 17 is the IP protocol number of UDP. It sits in the top byte of the attribute and
            // the three reserved bytes below it stay zero.
            stun_add_u32(&w, STUN_ATTR_REQUESTED_TRANSPORT, 17u << 24);
            stun_add_u32(&w, STUN_ATTR_LIFETIME, a->desc.allocation_lifetime);
        } else if (t->kind == NET_ICE_TXN_REFRESH) {
            // For a refresh, entry is a flag rather than an index: nonzero asks for the configured
            // lifetime, and 0 asks the server to delete the allocation.
            stun_add_u32(&w, STUN_ATTR_LIFETIME, t->entry ? a->desc.allocation_lifetime : 0);
        } else if (t->kind == NET_ICE_TXN_PERMISSION) {
            stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, &r->permissions[t->entry].peer);
        } else {
            const NetIceChannel* c = &r->channels[t->entry];
            // The channel number fills the upper 16 bits and the lower half is reserved, so
            // channel 0x4001 is written as 0x40010000.
            stun_add_u32(&w, STUN_ATTR_CHANNEL_NUMBER, (u32)c->number << 16);
            stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, &c->peer);
        }
        // Until the server has supplied a realm and nonce there is no key, and the request goes
        // out without credentials. The integrity attribute covers what precedes it, so it comes
        // after all the others, with just the fingerprint behind it.
        if (r->key_valid) {
            stun_add_bytes(&w, STUN_ATTR_USERNAME, r->username, r->username_length);
            stun_add_bytes(&w, STUN_ATTR_REALM, r->realm, r->realm_length);
            stun_add_bytes(&w, STUN_ATTR_NONCE, r->nonce, r->nonce_length);
            stun_add_integrity(&w, r->key, sizeof r->key);
        }
    }
    stun_add_fingerprint(&w);
    net_ice_out_commit(a, over_stream, server, &a->servers[server].address, stun_writer_length(&w));
}

static void net_ice_txn_fail(NetIceCore* a, NetIceTransaction* t) {
    // The slot is copied and released before the outcome is handled, because the handlers may scan
    // the transaction table or need a free slot in it.
    NetIceTransaction copy = *t;
    t->kind = NET_ICE_TXN_FREE;
    NetIceRelay* r = &a->relays[copy.relay];
    switch (copy.kind) {
        case NET_ICE_TXN_BINDING:
            net_ice_finish_gathering_step(a);
            break;
        case NET_ICE_TXN_ALLOCATE:
        case NET_ICE_TXN_REFRESH:
            net_ice_relay_failed(a, r);
            break;
        case NET_ICE_TXN_PERMISSION:
            net_ice_permission_failed(a, r, copy.entry);
            break;
        case NET_ICE_TXN_CHANNEL_BIND:
            // Releasing the entry lets a later net_ice_channel_bind try the same address again.
            // That attempt takes a new number, since next_channel has already moved on.
            r->channels[copy.entry].used = 0;
            r->channels[copy.entry].pending = 0;
            break;
        default:
            break;
    }
}

// Resends over UDP with a doubling wait. With a first wait of T and sends starting at 1, the
// second send comes at T, the third at 3T and the fourth at 7T, as long as the cap is not reached.
// After seven sends the next expiry fails the transaction.
void net_ice_txn_timers(NetIceCore* a) {
    for (u32 i = 0; i < a->txn_capacity; i++) {
        NetIceTransaction* t = &a->txns[i];
        if (t->kind == NET_ICE_TXN_FREE || t->next_send > a->now) continue;
        if (net_ice_server_over_stream(a, net_ice_txn_server(a, t)) || t->sends >= 7) {
            net_ice_txn_fail(a, t);
            continue;
        }
        t->sends++;
        t->timeout = t->timeout * 2 < NET_ICE_TXN_TIMEOUT_MAX ? t->timeout * 2 : NET_ICE_TXN_TIMEOUT_MAX;
        t->next_send = a->now + t->timeout;
        net_ice_txn_send(a, t);
    }
}

// Refresh time for a granted lifetime in seconds.
static u64 net_ice_refresh_after(u64 now, u32 lifetime) {
    // Long lifetimes are renewed a minute early and short ones at half time: 600 seconds gives
    // 540, and 100 gives 50. Both rules give 60 at 120, so there is no jump. A lifetime of 0 is
    // due at once.
    u64 s = lifetime <= 120 ? lifetime / 2 : lifetime - 60;
    return now + s * NET_ICE_SECOND;
}

static void net_ice_allocation_success(NetIceCore* a, NetIceRelay* r, const StunMessage* m) {
    u32 ri = net_ice_relay_index(a, r);
    const NetIceServerDesc* s = &a->servers[r->server];
    r->state = NET_ICE_RELAY_READY;
    r->relayed = m->xor_relayed;
    // A zero family marks the mapped address as absent, which the server-reflexive offer below
    // tests. Clearing it also removes the value of an earlier allocation.
    memset(&r->mapped, 0, sizeof r->mapped);
    if (m->flags & STUN_HAS_XOR_MAPPED_ADDRESS) r->mapped = m->xor_mapped;
    u32 lifetime = m->flags & STUN_HAS_LIFETIME ? m->lifetime : a->desc.allocation_lifetime;
    r->next_refresh = net_ice_refresh_after(a->now, lifetime);
    // Only a UDP allocation reveals the mapping of a UDP socket. An address seen over a stream
    // belongs to that connection and would be useless as a server-reflexive candidate.
    if (s->transport == NET_ICE_TRANSPORT_UDP && r->mapped.family) net_ice_offer_srflx(a, &r->mapped, r->server);
    NetIceCandidate c = {};
    c.type = NET_ICE_CANDIDATE_RELAY;
    c.address = r->relayed;
    c.related = r->mapped;
    // The ICE priority formula with type preference 0 for relays and component 1, which gives the
    // low byte 255. Lower transport values rank higher, then lower relay indices. For transport 0
    // and relay 1, p is 3, the local preference is 24575 and the priority is 6291455.
    u32 p = 3 - (u32)s->transport;
    c.priority = (8192 * p - ri) << 8 | 255;
    // Transport and server are folded into one number, so relays on different servers or
    // transports pass different values. Transport 1 with server 2 gives 67.
    net_ice_candidate_foundation(NET_ICE_CANDIDATE_RELAY, (u32)s->transport * 64 + r->server + 1, &r->relayed,
                                 c.foundation);
    c.relay = (u8)ri;
    c.over_stream = s->transport != NET_ICE_TRANSPORT_UDP;
    // The first allocation adds a local candidate. A later one overwrites the same slot, so the
    // index in r->candidate stays valid, then announces the new address and pairs it again,
    // because net_ice_relay_reset had the old pairs removed.
    if (r->candidate == NET_ICE_NO_CANDIDATE) {
        net_ice_add_local(a, &c);
    } else {
        a->locals[r->candidate] = c;
        NetIceEvent e = {};
        e.type = NET_ICE_EVENT_CANDIDATE;
        e.peer = ~0u;
        e.first = c;
        net_ice_emit(a, &e);
        net_ice_pair_local(a, r->candidate);
    }
    net_ice_relay_gathered(a, r);
}

// Pairs of every peer whose local candidate is relay r's and whose remote has the permission's IP.
template <typename Fn>
static void net_ice_for_relay_pairs(NetIceCore* a, u32 ri, const OsNetAddress* ip, Fn fn) {
    for (u32 p = 0; p < a->peer_capacity; p++) {
        NetIcePeer* peer = &a->peers[p];
        if (!peer->used) continue;
        for (u32 i = 0; i < peer->pair_count; i++) {
            const NetIceCandidate* l = &a->locals[peer->pairs[i].local];
            const OsNetAddress* rem = &peer->remotes[peer->pairs[i].remote].address;
            // Only the IP is compared, since a TURN permission covers every port of an address.
            // Two remotes on one IP with different ports both match. The family test runs before
            // memcmp, so the byte count suits both sides.
            u32 n = rem->family == OS_NET_FAMILY_IPV4 ? 4u : 16u;
            if (l->type != NET_ICE_CANDIDATE_RELAY || l->relay != ri || rem->family != ip->family ||
                memcmp(rem->address, ip->address, n) != 0) {
                continue;
            }
            fn(peer, i);
        }
    }
}

// Takes an answer that net_ice_turn_receive has matched to t. A Binding ends one gathering step. A
// relay request first passes the integrity check and the credential retry, and only then is its
// slot released and the result applied by kind.
void net_ice_txn_response(NetIceCore* a, NetIceTransaction* t, const StunMessage* m) {
    if (t->kind == NET_ICE_TXN_BINDING) {
        u32 server = t->server;
        t->kind = NET_ICE_TXN_FREE;
        if (m->msg_class == STUN_CLASS_SUCCESS &&
            (m->flags & (STUN_HAS_XOR_MAPPED_ADDRESS | STUN_HAS_MAPPED_ADDRESS))) {
            // The XOR form is preferred because some NATs rewrite plain addresses they find in a
            // payload, which would spoil the unmasked one.
            net_ice_offer_srflx(a, m->flags & STUN_HAS_XOR_MAPPED_ADDRESS ? &m->xor_mapped : &m->mapped, server);
        }
        net_ice_finish_gathering_step(a);
        return;
    }
    NetIceRelay* r = &a->relays[t->relay];
    u32 ri = t->relay;
    // Once a key exists, a success without valid integrity is ignored. The transaction stays open,
    // so the genuine answer or the timeout can still end it.
    if (r->key_valid && m->msg_class == STUN_CLASS_SUCCESS && !stun_check_integrity(m, r->key, sizeof r->key)) return;
    u32 ok = m->msg_class == STUN_CLASS_SUCCESS;
    // 401 asks for credentials and 438 reports a stale nonce. Both are answered by resending the
    // same request with the new nonce, at most twice per transaction. After that the error counts
    // as a failure.
    if (!ok && (m->error_code == 401 || m->error_code == 438) && t->auth_retries < 2 && (m->flags & STUN_HAS_NONCE)) {
        // An answer without a realm leaves the stored one in use. Realm and nonce are both cut at
        // 768 bytes.
        if (m->flags & STUN_HAS_REALM) {
            r->realm_length = m->realm.len < 768 ? m->realm.len : 768;
            memcpy(r->realm, m->realm.value, r->realm_length);
        }
        r->nonce_length = m->nonce.len < 768 ? m->nonce.len : 768;
        memcpy(r->nonce, m->nonce.value, r->nonce_length);
        // The key is derived from username, realm and password, so this has to follow the realm
        // update.
        stun_long_term_key(String{r->username, r->username_length}, String{r->realm, r->realm_length},
                           String{r->password, r->password_length}, r->key);
        r->key_valid = 1;
        t->auth_retries++;
        // The retry is a new STUN transaction and needs a new id. A late answer to the earlier
        // request then matches nothing. The send count and timeout also start over.
        crypto_rng_fill(&a->rng, t->id, sizeof t->id);
        t->timeout = NET_ICE_TXN_TIMEOUT;
        t->sends = 1;
        t->next_send = a->now + NET_ICE_TXN_TIMEOUT;
        net_ice_txn_send(a, t);
        return;
    }
    // kind and entry are saved before the slot is released, because the calls below may claim it
    // for a new request.
    u8 kind = t->kind;
    u32 entry = t->entry;
    t->kind = NET_ICE_TXN_FREE;
    if (kind == NET_ICE_TXN_ALLOCATE) {
        if (ok && (m->flags & STUN_HAS_XOR_RELAYED_ADDRESS)) {
            net_ice_allocation_success(a, r, m);
        } else if (!ok && m->error_code == 437 && r->candidate != NET_ICE_NO_CANDIDATE) {
            // 437 is an allocation mismatch: the server may still hold the previous allocation for
            // this socket. A relay that already had a candidate asks again at once, while a first
            // attempt fails and waits for the retry time.
            net_ice_relay_allocate(a, r);
        } else {
            net_ice_relay_failed(a, r);
        }
    } else if (kind == NET_ICE_TXN_REFRESH) {
        if (ok) {
            u32 lifetime = m->flags & STUN_HAS_LIFETIME ? m->lifetime : a->desc.allocation_lifetime;
            r->next_refresh = net_ice_refresh_after(a->now, lifetime);
        } else {
            net_ice_relay_failed(a, r);
        }
    } else if (kind == NET_ICE_TXN_PERMISSION) {
        NetIcePermission* p = &r->permissions[entry];
        p->pending = 0;
        if (!ok) return net_ice_permission_failed(a, r, entry);
        u32 was = p->installed;
        p->installed = 1;
        p->failed = 0;
        // TURN permissions last 300 seconds. Renewing at 240 leaves a minute for retransmissions
        // before the server drops the permission.
        p->expiry = a->now + 300 * NET_ICE_SECOND;
        p->refresh = a->now + 240 * NET_ICE_SECOND;
        // Pairs that were frozen may be checked once the relay accepts traffic from that IP. A
        // renewal changes nothing here, so it skips the scan.
        if (!was) {
            net_ice_for_relay_pairs(a, ri, &p->peer, [](NetIcePeer* peer, u32 i) {
                if (peer->pairs[i].state == NET_ICE_PAIR_FROZEN) peer->pairs[i].state = NET_ICE_PAIR_WAITING;
            });
        }
    } else if (kind == NET_ICE_TXN_CHANNEL_BIND) {
        NetIceChannel* c = &r->channels[entry];
        c->pending = 0;
        if (!ok) {
            c->used = 0;
            return;
        }
        u32 was = c->bound;
        c->bound = 1;
        // A channel binding lasts 600 seconds, so renewal at 540 again leaves a minute to spare.
        c->refresh = a->now + 540 * NET_ICE_SECOND;
        // Only the first bind changes how payloads travel. Peers whose best pair uses this relay
        // and exactly this address then get a path event, while a renewal stays silent.
        if (was) return;
        for (u32 p = 0; p < a->peer_capacity; p++) {
            NetIcePeer* peer = &a->peers[p];
            i32 best = peer->used ? net_ice_best_pair(a, peer) : -1;
            if (best < 0) continue;
            const NetIcePair* pair = &peer->pairs[best];
            const NetIceCandidate* l = &a->locals[pair->local];
            if (l->type == NET_ICE_CANDIDATE_RELAY && l->relay == ri &&
                os_net_address_eq(&peer->remotes[pair->remote].address, &c->peer)) {
                net_ice_emit_path(a, peer);
            }
        }
    }
}

// ---- Relays ----

// Starts and sends a request of relay r; 0 when the transaction table is full.
static i32 net_ice_relay_request(NetIceCore* a, NetIceRelay* r, u8 kind, u32 entry) {
    NetIceTransaction* t = net_ice_txn_new(a, kind);
    if (!t) return 0;
    t->relay = (u8)net_ice_relay_index(a, r);
    t->entry = entry;
    // The immediate send counts as the first. next_send is set before net_ice_txn_send, which
    // replaces it with the longer deadline on a stream.
    t->sends = 1;
    t->next_send = a->now + t->timeout;
    net_ice_txn_send(a, t);
    return 1;
}

void net_ice_relay_gathered(NetIceCore* a, NetIceRelay* r) {
    // Success, failure and later reallocations all arrive here, but the flag lets each relay
    // finish just one gathering step.
    if (r->gathered) return;
    r->gathered = 1;
    net_ice_finish_gathering_step(a);
}

void net_ice_relay_allocate(NetIceCore* a, NetIceRelay* r) {
    NetIceTransaction* t = net_ice_txn_new(a, NET_ICE_TXN_ALLOCATE);
    // With a full table the relay keeps its state. A failed relay whose retry time has passed is
    // therefore tried again on the next net_ice_relay_timers call.
    if (!t) return;
    t->relay = (u8)net_ice_relay_index(a, r);
    const NetIceServerDesc* s = &a->servers[r->server];
    // Credentials are copied afresh from the server entry for each allocation. Wiping the whole
    // buffers first leaves no tail of a longer earlier value.
    crypto_wipe(r->username, NET_ICE_CREDENTIAL_MAX + 1);
    crypto_wipe(r->password, NET_ICE_CREDENTIAL_MAX + 1);
    memcpy(r->username, s->username, s->username_length);
    memcpy(r->password, s->password, s->password_length);
    r->username_length = s->username_length;
    r->password_length = s->password_length;
    // An old key must not sign this request. It goes out bare, and the 401 answer brings the realm
    // and nonce for a new key.
    r->key_valid = 0;
    r->state = NET_ICE_RELAY_ALLOCATING;
    t->sends = 1;
    t->next_send = a->now + t->timeout;
    net_ice_txn_send(a, t);
}

void net_ice_relay_failed(NetIceCore* a, NetIceRelay* r) {
    // Only a ready relay can have permissions, channels and pairs to tear down, so the state is
    // tested before it is overwritten. A failed relay still counts as gathered, so it cannot hold
    // up the end of gathering.
    if (r->state == NET_ICE_RELAY_READY) net_ice_relay_reset(a, r);
    r->state = NET_ICE_RELAY_FAILED;
    r->retry = a->now + 30 * NET_ICE_SECOND;
    net_ice_relay_gathered(a, r);
}

void net_ice_relay_reset(NetIceCore* a, NetIceRelay* r) {
    u32 ri = net_ice_relay_index(a, r);
    for (u32 i = 0; i < a->txn_capacity; i++) {
        NetIceTransaction* t = &a->txns[i];
        // The comparison leaves out Binding transactions. Their relay field is 0 from the memset
        // in net_ice_txn_new, so they would otherwise be taken for requests of relay 0.
        if (t->kind >= NET_ICE_TXN_ALLOCATE && t->relay == ri) t->kind = NET_ICE_TXN_FREE;
    }
    memset(r->permissions, 0, sizeof(NetIcePermission) * r->permission_capacity);
    memset(r->channels, 0, sizeof(NetIceChannel) * r->channel_capacity);
    // 0x4000 is the lowest channel number TURN allows. Numbers may start over because the channels
    // of the old allocation are gone.
    r->next_channel = 0x4000;
    if (r->candidate != NET_ICE_NO_CANDIDATE) net_ice_pairs_remove_local(a, r->candidate);
    net_ice_map_remove_path(a, (i32)ri + 1);
}

void net_ice_relay_free(NetIceCore* a, NetIceRelay* r) {
    Allocator* al = a->allocator;
    crypto_wipe(r->key, sizeof r->key);
    // Secrets are wiped before their memory goes back to the allocator. The final memset clears
    // the pointers, so a second call finds no blocks to free.
    if (r->password) crypto_wipe(r->password, NET_ICE_CREDENTIAL_MAX + 1);
    void* blocks[6] = {r->permissions, r->channels, r->realm, r->nonce, r->username, r->password};
    for (void* b : blocks) {
        if (b) al->free(al->user, b);
    }
    memset(r, 0, sizeof *r);
}

// ---- Permissions and channels ----

static i32 net_ice_same_ip(const OsNetAddress* a, const OsNetAddress* b) {
    u32 n = a->family == OS_NET_FAMILY_IPV4 ? 4u : 16u;
    return a->family == b->family && memcmp(a->address, b->address, n) == 0;
}

// Looks a permission up by IP and returns its index or -1. With add set it also claims an entry
// for a new IP, but sends nothing: net_ice_permission_request does that.
i32 net_ice_permission_find(NetIceCore* a, NetIceRelay* r, const OsNetAddress* address, u32 add) {
    for (u32 i = 0; i < r->permission_capacity; i++) {
        NetIcePermission* p = &r->permissions[i];
        if (!p->used || !net_ice_same_ip(&p->peer, address)) continue;
        // A refusal is remembered until its expiry, which keeps the same peer from being requested
        // over and over. After that, an add clears the mark.
        if (add && p->failed && p->expiry <= a->now) p->failed = 0;
        return (i32)i;
    }
    if (!add) return -1;
    i32 take = -1;
    for (u32 i = 0; take < 0 && i < r->permission_capacity; i++) {
        if (!r->permissions[i].used) take = (i32)i;
    }
    for (u32 i = 0; take < 0 && i < r->permission_capacity; i++) {
        const NetIcePermission* p = &r->permissions[i];
        // Expired entries are reused only when no free one is left. A pending entry is skipped
        // because its transaction refers to it by index, and an expiry of 0 means no answer has
        // come yet.
        if (p->expiry && p->expiry <= a->now && !p->pending) take = (i32)i;
    }
    if (take < 0) return -1;
    NetIcePermission* p = &r->permissions[take];
    memset(p, 0, sizeof *p);
    p->used = 1;
    p->peer = *address;
    p->peer.port = 0;
    return take;
}

void net_ice_permission_request(NetIceCore* a, NetIceRelay* r, u32 index) {
    NetIcePermission* p = &r->permissions[index];
    if (r->state != NET_ICE_RELAY_READY || p->pending) return;
    // pending is set only when the request got a transaction slot, so a full table leaves the
    // entry open for another attempt.
    if (net_ice_relay_request(a, r, NET_ICE_TXN_PERMISSION, index)) p->pending = 1;
}

void net_ice_permission_failed(NetIceCore* a, NetIceRelay* r, u32 index) {
    NetIcePermission* p = &r->permissions[index];
    p->installed = 0;
    p->pending = 0;
    p->failed = 1;
    p->expiry = a->now + 300 * NET_ICE_SECOND;
    // Pairs that need this permission cannot work, so each one not yet failed is failed now.
    // Setting wake to the present time makes the follow-up work due immediately.
    net_ice_for_relay_pairs(a, net_ice_relay_index(a, r), &p->peer, [a](NetIcePeer* peer, u32 i) {
        if (peer->pairs[i].state != NET_ICE_PAIR_FAILED) net_ice_pair_failed(a, peer, i);
    });
    a->wake = a->now;
}

// Unlike a permission, a channel belongs to one address and port, so the port is compared as well.
i32 net_ice_channel_find(const NetIceRelay* r, const OsNetAddress* address) {
    for (u32 i = 0; i < r->channel_capacity; i++) {
        if (r->channels[i].used && os_net_address_eq(&r->channels[i].peer, address)) return (i32)i;
    }
    return -1;
}

static void net_ice_channel_send(NetIceCore* a, NetIceRelay* r, u32 index) {
    if (net_ice_relay_request(a, r, NET_ICE_TXN_CHANNEL_BIND, index)) r->channels[index].pending = 1;
}

void net_ice_channel_bind(NetIceCore* a, NetIceRelay* r, const OsNetAddress* address) {
    // Channel numbers run from 0x4000 to 0x4FFF and are not reused before a reset, which allows
    // 4096 binds per allocation. An address that already has a channel is left alone.
    if (r->state != NET_ICE_RELAY_READY || net_ice_channel_find(r, address) >= 0 || r->next_channel > 0x4FFF) return;
    for (u32 i = 0; i < r->channel_capacity; i++) {
        NetIceChannel* c = &r->channels[i];
        if (c->used) continue;
        memset(c, 0, sizeof *c);
        c->peer = *address;
        c->number = r->next_channel++;
        c->used = 1;
        net_ice_channel_send(a, r, i);
        return;
    }
}

void net_ice_relay_timers(NetIceCore* a) {
    for (u32 ri = 0; ri < a->relay_count; ri++) {
        NetIceRelay* r = &a->relays[ri];
        // A relay over a stream waits for its connection as well as for the retry time. After a
        // restart the state is allocating, so the maintenance below is skipped.
        if (r->state == NET_ICE_RELAY_FAILED && r->retry <= a->now &&
            (!net_ice_server_over_stream(a, r->server) || a->stream_up[r->server])) {
            net_ice_relay_allocate(a, r);
        }
        if (r->state != NET_ICE_RELAY_READY) continue;
        // next_refresh stays in the past until the answer arrives. Without this scan, each call in
        // between would start another refresh.
        u32 refreshing = 0;
        for (u32 i = 0; i < a->txn_capacity; i++) {
            refreshing |= a->txns[i].kind == NET_ICE_TXN_REFRESH && a->txns[i].relay == ri;
        }
        if (!refreshing && r->next_refresh <= a->now) net_ice_relay_request(a, r, NET_ICE_TXN_REFRESH, 1);
        for (u32 i = 0; i < r->permission_capacity; i++) {
            const NetIcePermission* p = &r->permissions[i];
            if (p->used && p->installed && !p->pending && p->refresh <= a->now) net_ice_permission_request(a, r, i);
        }
        for (u32 i = 0; i < r->channel_capacity; i++) {
            const NetIceChannel* c = &r->channels[i];
            if (c->used && c->bound && !c->pending && c->refresh <= a->now) net_ice_channel_send(a, r, i);
        }
    }
}

// Returns the earliest time at which the two timer functions have work, or NET_ICE_NEVER. A
// deadline added to either of them must be added here too, or a caller sleeping until this time
// misses it.
u64 net_ice_turn_wake(const NetIceCore* a) {
    u64 wake = NET_ICE_NEVER;
    for (u32 i = 0; i < a->txn_capacity; i++) {
        if (a->txns[i].kind != NET_ICE_TXN_FREE) wake = net_ice_min(wake, a->txns[i].next_send);
    }
    for (u32 ri = 0; ri < a->relay_count; ri++) {
        const NetIceRelay* r = &a->relays[ri];
        if (r->state == NET_ICE_RELAY_FAILED) wake = net_ice_min(wake, r->retry);
        if (r->state != NET_ICE_RELAY_READY) continue;
        wake = net_ice_min(wake, r->next_refresh);
        for (u32 i = 0; i < r->permission_capacity; i++) {
            if (r->permissions[i].installed) wake = net_ice_min(wake, r->permissions[i].refresh);
        }
        for (u32 i = 0; i < r->channel_capacity; i++) {
            if (r->channels[i].bound) wake = net_ice_min(wake, r->channels[i].refresh);
        }
    }
    return wake;
}

// ---- Relayed payloads ----

i32 net_ice_turn_receive(NetIceCore* a, u32 ri, const OsNetAddress* source, const u8* bytes, u32 length,
                         NetIcePayload* out) {
    NetIceRelay* r = &a->relays[ri];
    // STUN messages begin with two zero bits, so a first byte from 0x40 to 0x4F can only be
    // channel data. The byte is read before any length test, so length must be at least 1.
    if (bytes[0] >= 0x40 && bytes[0] <= 0x4F) {
        if (length < 4) return NET_ICE_NOT_OURS;
        u16 number = load_be16(bytes), inner = load_be16(bytes + 2);
        // The inner length may be shorter than the rest, which allows for padding. In a 12-byte
        // frame with an inner length of 5, the last three bytes are ignored.
        if (inner > length - 4) return NET_ICE_NOT_OURS;
        for (u32 i = 0; i < r->channel_capacity; i++) {
            const NetIceChannel* c = &r->channels[i];
            // A channel counts once it is in use, not only once bound, so data that overtakes the
            // bind answer is still delivered.
            if (c->used && c->number == number)
                return net_ice_receive_path(a, (i32)ri + 1, &c->peer, bytes + 4, inner, out);
        }
        return NET_ICE_NOT_OURS;
    }
    StunMessage m;
    if (!stun_parse(bytes, length, &m)) return NET_ICE_NOT_OURS;
    if (m.method == STUN_METHOD_DATA && m.msg_class == STUN_CLASS_INDICATION) {
        u32 need = STUN_HAS_XOR_PEER_ADDRESS | STUN_HAS_DATA;
        if ((m.flags & need) != need) return NET_ICE_NOT_OURS;
        return net_ice_receive_path(a, (i32)ri + 1, &m.xor_peer, m.data, m.data_length, out);
    }
    for (u32 i = 0; i < a->txn_capacity; i++) {
        NetIceTransaction* t = &a->txns[i];
        if (t->kind == NET_ICE_TXN_FREE || memcmp(t->id, m.transaction_id, 12) != 0) continue;
        // A matching id is not enough. A Binding answer must come from the server that was asked,
        // and any other answer must arrive through the relay that sent the request.
        u32 mine =
            t->kind == NET_ICE_TXN_BINDING ? os_net_address_eq(&a->servers[t->server].address, source) : t->relay == ri;
        if (!mine) continue;
        if (m.msg_class >= STUN_CLASS_SUCCESS) net_ice_txn_response(a, t, &m);
        break;
    }
    return NET_ICE_CONSUMED;
}

u32 turn_wrap_overhead(const NetIceRoute* route, u32 length) {
    // A Send indication over IPv4 costs 20 bytes of header, 12 for the peer address and 4 for the
    // data header, so 36. IPv6 addresses add 12. A 5-byte payload also needs 3 bytes of padding,
    // giving 39 over IPv4.
    u32 pad = ((length + 3) & ~3u) - length;
    if (route->kind == NET_ICE_ROUTE_CHANNEL) return 4 + (route->over_stream ? pad : 0);
    if (route->kind == NET_ICE_ROUTE_SEND) return (route->peer.family == OS_NET_FAMILY_IPV6 ? 48 : 36) + pad;
    return 0;
}

u32 turn_wrap(NetIceCore* a, const NetIceRoute* route, const u8* payload, u32 length, u8* out, u32 capacity) {
    if (route->kind == NET_ICE_ROUTE_CHANNEL) {
        // Channel data is padded to four bytes only on a stream, where the next frame has to start
        // aligned. The length field holds the unpadded size, so the receiver can drop the padding.
        // 0 is returned when the frame does not fit.
        u32 padded = route->over_stream ? (length + 3) & ~3u : length;
        if (length > 65535 || 4 + padded > capacity) return 0;
        store_be16(out, route->channel);
        store_be16(out + 2, (u16)length);
        if (length) memcpy(out + 4, payload, length);
        memset(out + 4 + length, 0, padded - length);
        return 4 + padded;
    }
    if (route->kind != NET_ICE_ROUTE_SEND) return 0;
    u8 id[12];
    crypto_rng_fill(&a->rng, id, sizeof id);
    StunWriter w;
    stun_writer_init(&w, out, capacity, STUN_METHOD_SEND, STUN_CLASS_INDICATION, id);
    stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, &route->peer);
    stun_add_bytes(&w, STUN_ATTR_DATA, payload, length);
    return stun_writer_length(&w);
}
