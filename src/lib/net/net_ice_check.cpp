// net_ice_check.cpp: the agent's check engine, per peer: pairing, pair priorities and unfreezing,
// paced Binding checks with retransmission, answers to the remote's checks, role conflicts,
// nomination and selection, keep-alives with consent, remote candidates and peer states.
#include <string.h>

#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/net/internal/net_ice_internal.h"

// Capacity given to the STUN writer for a->scratch. Checks and answers are built in that same
// buffer, so each must be passed to net_ice_queue_path before the next one is started.
static const u32 NET_ICE_SCRATCH_SIZE = 1280;

// Path 0 is direct and path n is relay n - 1: a pair whose local candidate belongs to relay 2 uses
// path 3. net_ice_handle_request reverses this with path - 1, and a response must come back on the
// path its check used.
i32 net_ice_pair_path(const NetIceCore* a, const NetIcePair* pair) {
    const NetIceCandidate* l = &a->locals[pair->local];
    return l->type == NET_ICE_CANDIDATE_RELAY ? (i32)l->relay + 1 : 0;
}

static u32 net_ice_pair_relayed(const NetIceCore* a, const NetIcePair* pair) {
    return a->locals[pair->local].type == NET_ICE_CANDIDATE_RELAY;
}

// Whether local candidate li may be paired with a remote candidate of this peer.
static i32 net_ice_local_eligible(const NetIceCore* a, const NetIcePeer* peer, u32 li, const NetIceCandidate* remote) {
    const NetIceCandidate* l = &a->locals[li];
    if (l->address.family != remote->address.family) return 0;
    if (l->type == NET_ICE_CANDIDATE_HOST) {
        if (peer->relay_only) return 0;
        // Only the first host candidate of each family is paired. Direct checks are queued by path
        // 0 and the remote address alone, so a second host candidate would repeat the same check.
        for (u32 i = 0; i < li; i++) {
            if (a->locals[i].type == NET_ICE_CANDIDATE_HOST && a->locals[i].address.family == l->address.family)
                return 0;
        }
        return 1;
    }
    if (l->type == NET_ICE_CANDIDATE_RELAY) {
        const NetIceRelay* r = &a->relays[l->relay];
        // A relay's candidate counts only while the allocation is ready and still names this
        // candidate as its own.
        return r->state == NET_ICE_RELAY_READY && r->candidate == li;
    }
    return 0;
}

// Here g is the controlling side's priority and d the controlled side's, so two agents with the
// same figures and opposite roles compute the same value and order their pairs alike. With g = 5
// and d = 3 the result is (3 << 32) + 10 + 1 = 12884901899. A nonzero override replaces the local
// candidate's priority.
void net_ice_pair_priority(NetIceCore* a, NetIcePeer* peer, NetIcePair* pair) {
    u64 l = pair->local_priority_override ? pair->local_priority_override : a->locals[pair->local].priority;
    u64 r = peer->remotes[pair->remote].priority;
    u64 g = peer->controlling ? l : r, d = peer->controlling ? r : l;
    u64 lo = g < d ? g : d, hi = g < d ? d : g;
    pair->priority = (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

static i32 net_ice_same_foundations(const NetIceCore* a, const NetIcePeer* peer, const NetIcePair* x,
                                    const NetIcePair* y) {
    return strcmp(a->locals[x->local].foundation, a->locals[y->local].foundation) == 0 &&
           strcmp(peer->remotes[x->remote].foundation, peer->remotes[y->remote].foundation) == 0;
}

// Runs after a success and also after a failure, so pairs frozen behind a failed one still get
// their turn. Both the local and the remote foundation must match.
void net_ice_unfreeze_foundations(NetIceCore* a, NetIcePeer* peer, const NetIcePair* pair) {
    for (u32 i = 0; i < peer->pair_count; i++) {
        NetIcePair* p = &peer->pairs[i];
        if (p->state == NET_ICE_PAIR_FROZEN && net_ice_same_foundations(a, peer, p, pair))
            p->state = NET_ICE_PAIR_WAITING;
    }
}

void net_ice_peer_start_checking(NetIceCore* a, NetIcePeer* peer) {
    if (peer->state == NET_ICE_PEER_NEW || peer->state == NET_ICE_PEER_FAILED) {
        net_ice_set_peer_state(a, peer, NET_ICE_PEER_CHECKING);
    }
    // The first start time is kept until net_ice_peer_reset_checks clears it.
    if (!peer->checking_since) peer->checking_since = a->now;
    // The next check may only be brought forward, never put off.
    if (peer->next_check > a->now) peer->next_check = a->now;
    a->wake = a->now;
}

// Returns the index of the pair, the existing one for a duplicate, or -1 when the table is full.
// Callers may therefore ask again for a pair that net_ice_pair_remote has already made.
i32 net_ice_pair_add(NetIceCore* a, NetIcePeer* peer, u32 li, u32 ri) {
    for (u32 i = 0; i < peer->pair_count; i++) {
        if (peer->pairs[i].local == li && peer->pairs[i].remote == ri) return (i32)i;
    }
    if (peer->pair_count == NET_ICE_MAX_PAIRS) return -1;
    u32 index = peer->pair_count++;
    NetIcePair* pair = &peer->pairs[index];
    memset(pair, 0, sizeof *pair);
    pair->local = (u8)li;
    pair->remote = (u8)ri;
    pair->state = NET_ICE_PAIR_FROZEN;
    net_ice_pair_priority(a, peer, pair);
    const NetIceCandidate* l = &a->locals[li];
    if (l->type == NET_ICE_CANDIDATE_RELAY) {
        NetIceRelay* r = &a->relays[l->relay];
        i32 pi = net_ice_permission_find(a, r, &peer->remotes[ri].address, 1);
        // A relay that has already failed to get a permission for this address yields a pair that
        // starts out failed. It returns early, so it neither extends last_activity nor revives a
        // failed peer.
        if (pi >= 0 && r->permissions[pi].failed) {
            pair->state = NET_ICE_PAIR_FAILED;
            return (i32)index;
        }
        // The pair is added without waiting for the permission; net_ice_pair_usable holds its
        // checks back until that is installed.
        if (pi >= 0 && !r->permissions[pi].installed) net_ice_permission_request(a, r, (u32)pi);
    }
    u32 sibling = 0;
    // Only the first pair of a foundation group starts out waiting. Later ones stay frozen until
    // net_ice_unfreeze_foundations releases them or net_ice_peer_step finds no usable waiting
    // pair.
    for (u32 i = 0; i < index && !sibling; i++) sibling = net_ice_same_foundations(a, peer, &peer->pairs[i], pair);
    if (!sibling) pair->state = NET_ICE_PAIR_WAITING;
    // A new pair restarts the timeout after which a checking peer is given up, and brings a failed
    // peer back to checking.
    peer->last_activity = a->now;
    if (peer->state == NET_ICE_PEER_FAILED) net_ice_set_peer_state(a, peer, NET_ICE_PEER_CHECKING);
    if (peer->next_check > a->now) peer->next_check = a->now;
    return (i32)index;
}

void net_ice_pair_remote(NetIceCore* a, NetIcePeer* peer, u32 ri) {
    for (u32 li = 0; li < a->local_count; li++) {
        if (net_ice_local_eligible(a, peer, li, &peer->remotes[ri])) net_ice_pair_add(a, peer, li, ri);
    }
}

void net_ice_pair_local(NetIceCore* a, u32 li) {
    for (u32 p = 0; p < a->peer_capacity; p++) {
        NetIcePeer* peer = &a->peers[p];
        // Peers without the remote's credentials are passed over, as in net_ice_add_remote, which
        // only stores candidates until remote_set is true.
        if (!peer->used || !peer->remote_set) continue;
        for (u32 ri = 0; ri < peer->remote_count; ri++) {
            if (net_ice_local_eligible(a, peer, li, &peer->remotes[ri])) net_ice_pair_add(a, peer, li, ri);
        }
    }
}

// Removes the pairs for which drop(pair) holds; the rest keep their order.
template <typename Fn>
static void net_ice_pairs_remove(NetIceCore* a, NetIcePeer* peer, Fn drop) {
    u32 kept = 0, removed_selected = 0, removed = 0;
    // selected and nominating are indices into the array being compacted, so they are translated
    // on the way. If pair 1 of 0 to 3 is dropped and 3 was selected, selected becomes 2; if the
    // selected pair itself is dropped, it stays -1. Pair pointers and indices taken before this
    // call no longer hold.
    i32 selected = -1, nominating = -1;
    for (u32 i = 0; i < peer->pair_count; i++) {
        if (drop(&peer->pairs[i])) {
            removed_selected |= peer->selected == (i32)i;
            removed++;
            continue;
        }
        if (peer->selected == (i32)i) selected = (i32)kept;
        if (peer->nominating == (i32)i) nominating = (i32)kept;
        peer->pairs[kept++] = peer->pairs[i];
    }
    if (!removed) return;
    peer->pair_count = kept;
    peer->selected = selected;
    peer->nominating = nominating;
    a->changes++;
    if (removed_selected) net_ice_emit_path(a, peer);
}

// Drops pairs only. The local indices in the remaining pairs are not shifted, unlike the remote
// indices when net_ice_add_remote evicts an entry.
void net_ice_pairs_remove_local(NetIceCore* a, u32 li) {
    for (u32 p = 0; p < a->peer_capacity; p++) {
        if (a->peers[p].used)
            net_ice_pairs_remove(a, &a->peers[p], [li](const NetIcePair* x) { return x->local == li; });
    }
}

// The pair stays in the table, so other indices remain valid. Its answered flag also survives,
// which lets net_ice_best_pair still fall back on it when no pair is valid.
void net_ice_pair_failed(NetIceCore* a, NetIcePeer* peer, u32 index) {
    NetIcePair* pair = &peer->pairs[index];
    pair->state = NET_ICE_PAIR_FAILED;
    pair->valid = 0;
    pair->in_flight = 0;
    pair->nominate = 0;
    if (peer->nominating == (i32)index) peer->nominating = -1;
    net_ice_unfreeze_foundations(a, peer, pair);
    if (peer->selected == (i32)index) {
        peer->selected = -1;
        net_ice_emit_path(a, peer);
    }
}

void net_ice_pair_select(NetIceCore* a, NetIcePeer* peer, u32 index) {
    NetIcePair* pair = &peer->pairs[index];
    pair->nominated = 1;
    // Keep-alives from the controlling side carry USE-CANDIDATE and end here on every success, so
    // selecting the same pair again must not rebind a channel or report the path anew.
    if (peer->selected == (i32)index) return;
    peer->selected = (i32)index;
    // The route saved across a restart has served its purpose once a new pair is selected.
    peer->saved_route_valid = 0;
    peer->next_keepalive = a->now + a->desc.keepalive_interval;
    const NetIceCandidate* l = &a->locals[pair->local];
    if (l->type == NET_ICE_CANDIDATE_RELAY) {
        NetIceRelay* r = &a->relays[l->relay];
        const OsNetAddress* remote = &peer->remotes[pair->remote].address;
        // Until the channel is bound, net_ice_route_of_pair falls back to the SEND route, so data
        // need not wait for it.
        if (r->state == NET_ICE_RELAY_READY && net_ice_channel_find(r, remote) < 0) net_ice_channel_bind(a, r, remote);
    }
    net_ice_set_peer_state(a, peer, NET_ICE_PEER_CONNECTED);
    net_ice_emit_path(a, peer);
}

// ---- Checks ----

static void net_ice_check_send(NetIceCore* a, NetIcePeer* peer, NetIcePair* pair) {
    // Serves both the first transmission and retransmissions, which reuse the transaction ID set
    // by net_ice_check_start.
    if (!peer->remote_set) return;
    StunWriter w;
    stun_writer_init(&w, a->scratch, NET_ICE_SCRATCH_SIZE, STUN_METHOD_BINDING, STUN_CLASS_REQUEST,
                     pair->transaction_id);
    // The receiver's fragment comes first, then a colon and our own. The receiving side finds its
    // peer by the part before the colon, and the message is keyed with the receiver's password.
    u8* user = stun_add_attribute(&w, STUN_ATTR_USERNAME, peer->remote_ufrag_length + 1 + peer->local_ufrag_length);
    if (user) {
        memcpy(user, peer->remote_ufrag, peer->remote_ufrag_length);
        user[peer->remote_ufrag_length] = ':';
        memcpy(user + peer->remote_ufrag_length + 1, peer->local_ufrag, peer->local_ufrag_length);
    }
    u32 local_priority = a->locals[pair->local].priority;
    // This is the priority our address would have as a peer-reflexive candidate: the type byte is
    // replaced and the local preference kept. A host priority of 0x7EFFFFFF is sent as 0x6EFFFFFF.
    // The receiver stores it if it does not know our address yet.
    stun_add_u32(&w, STUN_ATTR_PRIORITY, NET_ICE_PREF_PRFLX << 24 | (local_priority & 0x00FFFF00u) | 255);
    stun_add_u64(&w, peer->controlling ? STUN_ATTR_ICE_CONTROLLING : STUN_ATTR_ICE_CONTROLLED, a->tie_breaker);
    // Remembered so that a 487 answer can be judged against the role this request claimed, not the
    // role held when the answer arrives.
    pair->controlling_sent = peer->controlling;
    if (pair->use_candidate_sent) stun_add_empty(&w, STUN_ATTR_USE_CANDIDATE);
    // Integrity must follow the attributes it protects, and the fingerprint must come last because
    // it covers everything before it.
    stun_add_integrity(&w, peer->remote_password, peer->remote_password_length);
    stun_add_fingerprint(&w);
    pair->sent_at = a->now;
    net_ice_queue_path(a, net_ice_pair_path(a, pair), &peer->remotes[pair->remote].address, a->scratch,
                       stun_writer_length(&w));
}

static void net_ice_check_start(NetIceCore* a, NetIcePeer* peer, NetIcePair* pair) {
    crypto_rng_fill(&a->rng, pair->transaction_id, sizeof pair->transaction_id);
    pair->in_flight = 1;
    // Fixed for the whole transaction: setting nominate while a check is in flight does not add
    // USE-CANDIDATE to its retransmissions.
    pair->use_candidate_sent = peer->controlling && pair->nominate;
    pair->sends = 1;
    pair->timeout = NET_ICE_TXN_TIMEOUT;
    pair->started = a->now;
    pair->triggered = 0;
    pair->next_send = a->now + NET_ICE_TXN_TIMEOUT;
    // A succeeded pair keeps its state while a keep-alive or nominating check runs.
    if (pair->state != NET_ICE_PAIR_SUCCEEDED) pair->state = NET_ICE_PAIR_IN_PROGRESS;
    net_ice_check_send(a, peer, pair);
}

static i32 net_ice_pair_usable(NetIceCore* a, const NetIcePeer* peer, const NetIcePair* pair) {
    const NetIceCandidate* l = &a->locals[pair->local];
    if (l->type != NET_ICE_CANDIDATE_RELAY) return 1;
    NetIceRelay* r = &a->relays[l->relay];
    if (r->state != NET_ICE_RELAY_READY) return 0;
    i32 pi = net_ice_permission_find(a, r, &peer->remotes[pair->remote].address, 0);
    // A relay without an installed permission would not pass the check on, so the pair has to
    // wait.
    return pi >= 0 && r->permissions[pi].installed;
}

// A code of 0 means success and reports the source address as seen here; other codes build an
// error. The answer goes back on the path the request used, keyed with the local password that the
// request was verified with.
static void net_ice_send_response(NetIceCore* a, NetIcePeer* peer, const StunMessage* request, i32 path,
                                  const OsNetAddress* source, u16 code) {
    StunWriter w;
    stun_writer_init(&w, a->scratch, NET_ICE_SCRATCH_SIZE, STUN_METHOD_BINDING,
                     code ? STUN_CLASS_ERROR : STUN_CLASS_SUCCESS, request->transaction_id);
    if (code) {
        stun_add_error_code(&w, code, stun_error_reason(code));
        if (code == 420) {
            // Each unknown attribute type takes two bytes, high byte first.
            u8* v = stun_add_attribute(&w, STUN_ATTR_UNKNOWN_ATTRIBUTES, 2 * request->unknown_count);
            for (u32 i = 0; v && i < request->unknown_count; i++) {
                v[2 * i] = (u8)(request->unknown[i] >> 8);
                v[2 * i + 1] = (u8)request->unknown[i];
            }
        }
    } else {
        stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, source);
    }
    stun_add_integrity(&w, peer->local_password, peer->local_password_length);
    stun_add_fingerprint(&w);
    net_ice_queue_path(a, path, source, a->scratch, stun_writer_length(&w));
}

// Pair priorities depend on the role and are recomputed. Swapping g and d leaves the smaller and
// larger values as they were, so only the lowest bit can change. A nomination under way is dropped
// because the role behind it has changed.
static void net_ice_role_switch(NetIceCore* a, NetIcePeer* peer) {
    peer->controlling ^= 1;
    for (u32 i = 0; i < peer->pair_count; i++) net_ice_pair_priority(a, peer, &peer->pairs[i]);
    peer->nominating = -1;
}

void net_ice_handle_request(NetIceCore* a, const StunMessage* m, i32 path, const OsNetAddress* source) {
    u32 need = STUN_HAS_USERNAME | STUN_HAS_MESSAGE_INTEGRITY;
    if ((m->flags & need) != need) return;
    // Only the part before the colon selects the peer; it must equal that peer's local fragment in
    // full.
    const char* colon = (const char*)memchr(m->username.value, ':', m->username.len);
    if (!colon) return;
    u32 ufrag_length = (u32)(colon - m->username.value);
    NetIcePeer* peer = nullptr;
    for (u32 i = 0; i < a->peer_capacity && !peer; i++) {
        NetIcePeer* p = &a->peers[i];
        if (p->used && p->local_ufrag_length == ufrag_length &&
            memcmp(p->local_ufrag, m->username.value, ufrag_length) == 0) {
            peer = p;
        }
    }
    // Integrity is verified before any answer or state change. A request with an unknown fragment
    // or wrong password is dropped without a reply.
    if (!peer || !stun_check_integrity(m, peer->local_password, peer->local_password_length)) return;
    if (m->unknown_count) return net_ice_send_response(a, peer, m, path, source, 420);
    if (!(m->flags & STUN_HAS_PRIORITY)) return;
    // When both sides claim the same role, the larger tie-breaker ends up controlling. If both are
    // controlling with ours 9 and theirs 4, we answer 487 and keep the role; with 4 and 9 we
    // switch and go on to handle the request. Two controlled sides are settled by the mirrored
    // test below.
    if (peer->controlling && (m->flags & STUN_HAS_ICE_CONTROLLING)) {
        if (a->tie_breaker >= m->tie_breaker) return net_ice_send_response(a, peer, m, path, source, 487);
        net_ice_role_switch(a, peer);
    } else if (!peer->controlling && (m->flags & STUN_HAS_ICE_CONTROLLED)) {
        if (a->tie_breaker < m->tie_breaker) return net_ice_send_response(a, peer, m, path, source, 487);
        net_ice_role_switch(a, peer);
    }
    // The answer is sent before remotes or pairs are touched, so the remote still gets it when a
    // table is full or no local candidate fits.
    net_ice_send_response(a, peer, m, path, source, 0);
    i32 slot = (i32)(peer - a->peers);
    net_ice_map_add(a, source, path, slot);
    i32 ri = -1;
    for (u32 i = 0; i < peer->remote_count && ri < 0; i++) {
        if (os_net_address_eq(&peer->remotes[i].address, source)) ri = (i32)i;
    }
    // An unknown source becomes a peer-reflexive remote with the priority from the request. Its
    // foundation covers the port too, and net_ice_add_remote replaces the record if the same
    // address is signalled later.
    if (ri < 0) {
        NetIceCandidate c = {};
        c.type = NET_ICE_CANDIDATE_PRFLX;
        c.address = *source;
        c.priority = m->priority;
        fmt_buf(c.foundation, sizeof c.foundation, "p%", FMT_ARGS(crc32(0, source, sizeof *source)));
        ri = net_ice_add_remote(a, peer, &c);
        if (ri < 0) return;
    }
    i32 li = -1;
    if (path == 0) {
        for (u32 i = 0; i < a->local_count && li < 0; i++) {
            if (a->locals[i].type == NET_ICE_CANDIDATE_HOST && net_ice_local_eligible(a, peer, i, &peer->remotes[ri])) {
                li = (i32)i;
            }
        }
    } else {
        u8 c = a->relays[path - 1].candidate;
        if (c != NET_ICE_NO_CANDIDATE && net_ice_local_eligible(a, peer, c, &peer->remotes[ri])) li = c;
    }
    // A relay-only peer reached directly ends here: its request was answered, but no pair is made.
    if (li < 0) return;
    i32 pi = net_ice_pair_add(a, peer, (u32)li, (u32)ri);
    if (pi < 0) return;
    NetIcePair* pair = &peer->pairs[pi];
    if (!pair->answered) a->changes++;
    pair->answered = 1;
    pair->last_request = a->now;
    if (peer->state == NET_ICE_PEER_NEW && peer->remote_set) net_ice_peer_start_checking(a, peer);
    // The request triggers a check in the other direction, and even a failed pair gets another
    // try. Pairs in progress or succeeded are left alone.
    if (pair->state == NET_ICE_PAIR_FROZEN || pair->state == NET_ICE_PAIR_WAITING ||
        pair->state == NET_ICE_PAIR_FAILED) {
        pair->state = NET_ICE_PAIR_WAITING;
        pair->triggered = 1;
    }
    if (!peer->controlling && (m->flags & STUN_HAS_USE_CANDIDATE)) {
        if (pair->valid) {
            net_ice_pair_select(a, peer, (u32)pi);
        } else {
            // The remote has nominated a pair we have not yet validated. The wish is kept, and
            // net_ice_handle_response selects the pair once our own check succeeds.
            pair->remote_nominated_early = 1;
        }
    }
    a->wake = a->now;
}

// Returns 0 when no check in flight matches the transaction ID and path; otherwise 1, meaning the
// message was consumed, even if it is then ignored.
i32 net_ice_handle_response(NetIceCore* a, const StunMessage* m, i32 path, const OsNetAddress* source) {
    NetIcePeer* peer = nullptr;
    i32 pi = -1;
    for (u32 p = 0; p < a->peer_capacity && pi < 0; p++) {
        NetIcePeer* candidate = &a->peers[p];
        if (!candidate->used) continue;
        for (u32 i = 0; i < candidate->pair_count; i++) {
            const NetIcePair* x = &candidate->pairs[i];
            if (x->in_flight && memcmp(x->transaction_id, m->transaction_id, 12) == 0 &&
                net_ice_pair_path(a, x) == path) {
                peer = candidate;
                pi = (i32)i;
                break;
            }
        }
    }
    if (pi < 0) return 0;
    NetIcePair* pair = &peer->pairs[pi];
    // A response that fails verification changes nothing: the check stays in flight and keeps
    // being retransmitted until a good answer or the timeout.
    if (!stun_check_integrity(m, peer->remote_password, peer->remote_password_length)) return 1;
    if (m->msg_class == STUN_CLASS_ERROR) {
        if (m->error_code == 487) {
            // The answer names the role the request carried; when an earlier answer already moved
            // us off it, switching again would only undo that.
            if (peer->controlling == pair->controlling_sent) net_ice_role_switch(a, peer);
            pair->in_flight = 0;
            // The pair is checked again with a new transaction ID, this time carrying the current
            // role.
            pair->state = NET_ICE_PAIR_WAITING;
            pair->triggered = 1;
        } else {
            net_ice_pair_failed(a, peer, (u32)pi);
        }
        a->wake = a->now;
        return 1;
    }
    // An answer from an address other than the one checked fails the pair, since it does not prove
    // that the route works both ways.
    if (!os_net_address_eq(source, &peer->remotes[pair->remote].address)) {
        net_ice_pair_failed(a, peer, (u32)pi);
        return 1;
    }
    // Retransmissions share one transaction ID, so after a second send it is unclear which one was
    // answered and no round trip is recorded.
    if (pair->sends == 1) {
        u64 rtt = a->now - pair->sent_at;
        pair->rtt = rtt > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)rtt;
    }
    pair->in_flight = 0;
    pair->state = NET_ICE_PAIR_SUCCEEDED;
    pair->last_success = a->now;
    if (!pair->valid) {
        pair->valid = 1;
        if (m->flags & STUN_HAS_XOR_MAPPED_ADDRESS) {
            u32 known = 0;
            for (u32 i = 0; i < a->local_count && !known; i++)
                known = os_net_address_eq(&a->locals[i].address, &m->xor_mapped);
            if (!known) {
                // The remote saw us at an address that is not among our candidates. No local
                // candidate is added; the pair just takes a peer-reflexive priority of its own.
                pair->local_priority_override =
                    NET_ICE_PREF_PRFLX << 24 | (a->locals[pair->local].priority & 0x00FFFF00u) | 255;
                net_ice_pair_priority(a, peer, pair);
            }
        }
        net_ice_unfreeze_foundations(a, peer, pair);
        net_ice_map_add(a, &peer->remotes[pair->remote].address, path, (i32)(peer - a->peers));
        a->changes++;
        // Starts the nomination delay, counted from the peer's first valid pair.
        if (!peer->first_valid) peer->first_valid = a->now;
    }
    // Tests what the request really carried. nominate may have been set after this check left, and
    // the remote would then not have seen USE-CANDIDATE.
    if (peer->controlling && pair->use_candidate_sent) {
        if (peer->nominating == pi) peer->nominating = -1;
        net_ice_pair_select(a, peer, (u32)pi);
    } else if (!peer->controlling && pair->remote_nominated_early) {
        pair->remote_nominated_early = 0;
        net_ice_pair_select(a, peer, (u32)pi);
    }
    a->wake = a->now;
    return 1;
}

// ---- Best pair and nomination ----

i32 net_ice_best_pair(const NetIceCore*, const NetIcePeer* peer) {
    // Preference order: the selected pair, then the valid pair of highest priority, then the pair
    // on which the remote was heard last. The last two let data flow before nomination; -1 means
    // there is no pair to use.
    if (peer->selected >= 0) return peer->selected;
    i32 best = -1;
    for (u32 i = 0; i < peer->pair_count; i++) {
        if (peer->pairs[i].valid && (best < 0 || peer->pairs[i].priority > peer->pairs[best].priority)) best = (i32)i;
    }
    if (best >= 0) return best;
    for (u32 i = 0; i < peer->pair_count; i++) {
        if (peer->pairs[i].answered && (best < 0 || peer->pairs[i].last_request >= peer->pairs[best].last_request))
            best = (i32)i;
    }
    return best;
}

// x beats y for nomination: off the local relay first, then a strictly higher priority.
static i32 net_ice_beats(const NetIceCore* a, const NetIcePair* x, const NetIcePair* y) {
    u32 xr = net_ice_pair_relayed(a, x), yr = net_ice_pair_relayed(a, y);
    // A direct pair beats a relayed one even when its priority is lower.
    if (xr != yr) return !xr;
    return x->priority > y->priority;
}

static void net_ice_nominate(NetIceCore* a, NetIcePeer* peer) {
    i32 best = -1;
    for (u32 i = 0; i < peer->pair_count; i++) {
        if (peer->pairs[i].valid && (best < 0 || net_ice_beats(a, &peer->pairs[i], &peer->pairs[best]))) best = (i32)i;
    }
    if (best < 0 || best == peer->selected) return;
    NetIcePair* pair = &peer->pairs[best];
    if (peer->selected < 0) {
        u32 pending_better = 0;
        for (u32 i = 0; i < peer->pair_count && !pending_better; i++) {
            const NetIcePair* x = &peer->pairs[i];
            // The comparison relies on the numeric order of the pair states, so reordering them
            // would change which pairs are waited for.
            pending_better = (i32)i != best && x->state <= NET_ICE_PAIR_IN_PROGRESS && net_ice_beats(a, x, pair);
        }
        // A better pair still being checked holds nomination back, but only until nomination_delay
        // after the first valid pair.
        if (pending_better && a->now - peer->first_valid < a->desc.nomination_delay) return;
    } else if (net_ice_pair_relayed(a, pair) || !net_ice_pair_relayed(a, &peer->pairs[peer->selected])) {
        return;
    }
    pair->nominate = 1;
    peer->nominating = best;
    if (pair->in_flight) {
        // The running check left without USE-CANDIDATE, so another is queued to follow it;
        // net_ice_check_start then picks up the nominate flag.
        pair->triggered = 1;
    } else {
        net_ice_check_start(a, peer, pair);
    }
}

// ---- The per-peer step ----

static u32 net_ice_all_failed(const NetIcePeer* peer) {
    // A peer without pairs also counts as all failed; the time and gathering tests in
    // net_ice_peer_step keep it from failing too early.
    for (u32 i = 0; i < peer->pair_count; i++) {
        if (peer->pairs[i].state != NET_ICE_PAIR_FAILED) return 0;
    }
    return 1;
}

static u32 net_ice_gathering_complete(const NetIceCore* a) {
    if (a->pending_gathering > 0) return 0;
    for (u32 i = 0; i < a->relay_count; i++) {
        if (a->relays[i].state != NET_ICE_RELAY_READY && a->relays[i].state != NET_ICE_RELAY_FAILED) return 0;
    }
    return 1;
}

// The order matters: expired checks are settled first, then at most one new check starts, then
// nomination and upkeep of the selected pair run, and the peer's state is judged last from the
// result.
void net_ice_peer_step(NetIceCore* a, NetIcePeer* peer) {
    if (peer->state == NET_ICE_PEER_CLOSED || !peer->remote_set) return;
    u64 now = a->now;
    for (u32 i = 0; i < peer->pair_count; i++) {
        NetIcePair* pair = &peer->pairs[i];
        if (!pair->in_flight || pair->next_send > now) continue;
        if (now - pair->started < a->desc.check_timeout) {
            pair->sends++;
            // The wait doubles with each send up to the maximum, while the overall limit runs from
            // the first send.
            pair->timeout = pair->timeout * 2 < NET_ICE_TXN_TIMEOUT_MAX ? pair->timeout * 2 : NET_ICE_TXN_TIMEOUT_MAX;
            pair->next_send = now + pair->timeout;
            net_ice_check_send(a, peer, pair);
        } else if (pair->state == NET_ICE_PAIR_SUCCEEDED && peer->selected == (i32)i) {
            // An unanswered keep-alive does not fail the selected pair at once. The consent
            // timeout below decides, measured from the last successful response.
            pair->in_flight = 0;
        } else {
            net_ice_pair_failed(a, peer, i);
        }
    }
    if (now >= peer->next_check) {
        i32 pick = -1;
        // Triggered checks go first, in table order; after them the highest-priority usable
        // waiting pair, then frozen ones.
        for (u32 i = 0; i < peer->pair_count && pick < 0; i++) {
            const NetIcePair* x = &peer->pairs[i];
            if (x->triggered && !x->in_flight && net_ice_pair_usable(a, peer, x)) pick = (i32)i;
        }
        static const u8 order[2] = {NET_ICE_PAIR_WAITING, NET_ICE_PAIR_FROZEN};
        for (u8 want : order) {
            if (pick >= 0) break;
            for (u32 i = 0; i < peer->pair_count; i++) {
                const NetIcePair* x = &peer->pairs[i];
                if (x->state != want || x->in_flight || !net_ice_pair_usable(a, peer, x)) continue;
                if (pick < 0 || x->priority > peer->pairs[pick].priority) pick = (i32)i;
            }
        }
        if (pick >= 0) {
            net_ice_check_start(a, peer, &peer->pairs[pick]);
            // The pacing interval is charged only when a check was started. If no pair was usable,
            // the next step may start one at once.
            peer->next_check = now + a->desc.check_interval;
        }
    }
    if (peer->controlling && peer->nominating < 0) net_ice_nominate(a, peer);
    if (peer->selected >= 0) {
        NetIcePair* sel = &peer->pairs[peer->selected];
        if (sel->last_success && now - sel->last_success >= a->desc.consent_timeout) {
            net_ice_pair_failed(a, peer, (u32)peer->selected);
        } else if (now >= peer->next_keepalive) {
            u32 interval = a->desc.keepalive_interval, fifth = interval / 5, r = 0;
            // Spreads keep-alives about the interval: with 1000, fifth is 200, r is 0 to 399, and
            // the next falls 800 to 1199 later. An interval below 5 gives fifth 0, and the test
            // avoids a remainder by zero.
            if (fifth) {
                crypto_rng_fill(&a->rng, &r, sizeof r);
                r %= 2 * fifth;
            }
            peer->next_keepalive = now + interval - fifth + r;
            if (!sel->in_flight) {
                // A controlling agent repeats the nomination with every keep-alive.
                sel->nominate = peer->controlling;
                net_ice_check_start(a, peer, sel);
            }
        }
    }
    u32 any_valid = 0;
    for (u32 i = 0; i < peer->pair_count; i++) any_valid |= peer->pairs[i].valid;
    if (peer->state == NET_ICE_PEER_CHECKING && net_ice_all_failed(peer)) {
        u32 timed_out = now - peer->last_activity >= a->desc.check_timeout;
        // The peer may fail early only when the remote has ended its list, no mDNS candidate was
        // noted, and our own gathering and relays have settled.
        u32 nothing_left = peer->remote_end && !peer->remote_mdns && net_ice_gathering_complete(a);
        if (timed_out || nothing_left) net_ice_set_peer_state(a, peer, NET_ICE_PEER_FAILED);
    } else if (peer->state == NET_ICE_PEER_CONNECTED && peer->selected < 0 && !any_valid) {
        net_ice_set_peer_state(a, peer, NET_ICE_PEER_CHECKING);
        // Resets the clock so that a peer that lost its last valid pair gets a full check_timeout
        // before it can fail.
        peer->last_activity = now;
    }
}

// Reports the earliest time at which net_ice_peer_step has work. The two belong together: a new
// timer in the step needs a term here, or it may run late.
u64 net_ice_peer_wake(const NetIceCore* a, const NetIcePeer* peer) {
    if (!peer->remote_set || peer->state == NET_ICE_PEER_CLOSED) return NET_ICE_NEVER;
    u64 wake = NET_ICE_NEVER;
    u32 due = 0;
    for (u32 i = 0; i < peer->pair_count; i++) {
        const NetIcePair* x = &peer->pairs[i];
        if (x->in_flight) wake = net_ice_min(wake, x->next_send);
        // Frozen pairs count too, because the step picks them when no waiting pair is usable.
        due |= x->state == NET_ICE_PAIR_WAITING || x->state == NET_ICE_PAIR_FROZEN || x->triggered;
    }
    if (due) wake = net_ice_min(wake, peer->next_check);
    if (peer->selected >= 0) wake = net_ice_min(wake, peer->next_keepalive);
    if (peer->controlling && peer->nominating < 0 && peer->first_valid && peer->selected < 0) {
        wake = net_ice_min(wake, peer->first_valid + a->desc.nomination_delay);
    }
    if (peer->state == NET_ICE_PEER_CHECKING) wake = net_ice_min(wake, peer->last_activity + a->desc.check_timeout);
    return wake;
}

// ---- Remote candidates and restarts ----

i32 net_ice_add_remote(NetIceCore* a, NetIcePeer* peer, const NetIceCandidate* c) {
    for (u32 i = 0; i < peer->remote_count; i++) {
        NetIceCandidate* o = &peer->remotes[i];
        if (!os_net_address_eq(&o->address, &c->address)) continue;
        // A signalled candidate replaces the peer-reflexive record for the same address. The index
        // stays, so pairs remain linked, but their priorities must follow the new value. In other
        // cases the first record is kept.
        if (o->type == NET_ICE_CANDIDATE_PRFLX && c->type != NET_ICE_CANDIDATE_PRFLX) {
            *o = *c;
            for (u32 k = 0; k < peer->pair_count; k++) {
                if (peer->pairs[k].remote == i) net_ice_pair_priority(a, peer, &peer->pairs[k]);
            }
        }
        return (i32)i;
    }
    if (peer->remote_count == NET_ICE_MAX_REMOTES) {
        i32 evict = -1;
        for (u32 i = 0; i < peer->remote_count && evict < 0; i++) {
            // A remote that no pair refers to also counts as all failed and can be evicted. When
            // every remote still has a live pair, the new one is refused.
            u32 all_failed = 1;
            for (u32 k = 0; k < peer->pair_count; k++) {
                if (peer->pairs[k].remote == i && peer->pairs[k].state != NET_ICE_PAIR_FAILED) all_failed = 0;
            }
            if (all_failed) evict = (i32)i;
        }
        if (evict < 0) return -1;
        u32 e = (u32)evict;
        // Pairs and map entries must go before the array shifts, since both are looked up by the
        // old index or the address stored there.
        net_ice_pairs_remove(a, peer, [e](const NetIcePair* x) { return x->remote == e; });
        net_ice_map_remove(a, (i32)(peer - a->peers), -1, &peer->remotes[e].address);
        memmove(&peer->remotes[e], &peer->remotes[e + 1], sizeof(NetIceCandidate) * (peer->remote_count - e - 1));
        peer->remote_count--;
        for (u32 k = 0; k < peer->pair_count; k++) {
            // Closes the gap: after evicting remote 2, a pair that named remote 5 now names 4.
            if (peer->pairs[k].remote > e) peer->pairs[k].remote--;
        }
    }
    u32 index = peer->remote_count++;
    peer->remotes[index] = *c;
    peer->last_activity = a->now;
    if (peer->remote_set) net_ice_pair_remote(a, peer, index);
    return (i32)index;
}

i32 net_ice_route_of_pair(const NetIceCore* a, const NetIcePeer* peer, i32 pi, NetIceRoute* out) {
    memset(out, 0, sizeof *out);
    if (pi < 0) return 0;
    const NetIcePair* pair = &peer->pairs[pi];
    const NetIceCandidate* l = &a->locals[pair->local];
    const OsNetAddress* remote = &peer->remotes[pair->remote].address;
    if (l->type != NET_ICE_CANDIDATE_RELAY) {
        out->kind = NET_ICE_ROUTE_DIRECT;
        out->destination = *remote;
        return 1;
    }
    const NetIceRelay* r = &a->relays[l->relay];
    out->over_stream = (u32)net_ice_server_over_stream(a, r->server);
    out->server = r->server;
    // For a relayed pair the datagram goes to the TURN server, while out->peer names the far
    // address it is meant for.
    out->destination = a->servers[r->server].address;
    out->peer = *remote;
    i32 ch = net_ice_channel_find(r, remote);
    if (ch >= 0 && r->channels[ch].bound) {
        out->kind = NET_ICE_ROUTE_CHANNEL;
        out->channel = r->channels[ch].number;
    } else {
        out->kind = NET_ICE_ROUTE_SEND;
    }
    return 1;
}

void net_ice_peer_reset_checks(NetIceCore* a, NetIcePeer* peer) {
    NetIceRoute route;
    // The route must be taken before the tables are emptied, as it is read from them. If there is
    // none, for instance on a second restart before any check succeeded, the route saved earlier
    // stays.
    if (net_ice_route_of_pair(a, peer, net_ice_best_pair(a, peer), &route)) {
        peer->saved_route = route;
        peer->saved_route_valid = 1;
    }
    peer->remote_count = 0;
    peer->pair_count = 0;
    peer->selected = -1;
    peer->nominating = -1;
    peer->first_valid = 0;
    peer->checking_since = 0;
    peer->remote_end = 0;
    peer->remote_mdns = 0;
}
