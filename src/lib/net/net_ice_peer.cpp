// net_ice_peer.cpp: the agent's peer table: handles, open, close and restart, credentials, remote
// candidates, what to signal, routes, the path read-out and the describe text.
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/fmt.h"
#include "lib/net/internal/net_ice_internal.h"

// Manages the slots of the agent's peer table; callers hold handles, which every entry point
// taking one resolves again through net_ice_peer_get. Opening a slot creates its local
// credentials. Remote candidates and remote credentials may then arrive in either order, and
// checking starts once the credentials are there. Restart, or a changed set of remote credentials,
// drops the check state and address-map entries and draws new local credentials. The read-outs
// follow pair indices into the agent's local candidates and the peer's remote ones.
static const u32 NET_ICE_CRED = NET_ICE_CREDENTIAL_MAX + 1;

// Writes length characters plus a terminator, so out needs length + 1 bytes, and length may not
// exceed the 32-byte buffer. The alphabet has 64 entries, so masking with 63 picks each one
// equally often: byte 200 gives index 8, 'I'.
static void net_ice_draw_text(NetIceCore* a, char* out, u32 length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    u8 bytes[32];
    crypto_rng_fill(&a->rng, bytes, length);
    for (u32 i = 0; i < length; i++) out[i] = alphabet[bytes[i] & 63];
    out[length] = 0;
}

// At 6 random bits per character this gives 48 bits of ufrag and 144 of password, and both lengths
// pass net_ice_credentials_valid.
static void net_ice_new_local_credentials(NetIceCore* a, NetIcePeer* p) {
    net_ice_draw_text(a, p->local_ufrag, 8);
    net_ice_draw_text(a, p->local_password, 24);
    p->local_ufrag_length = 8;
    p->local_password_length = 24;
}

i32 net_ice_core_open_peer(NetIceCore* a, u32 controlling, u32 relay_only) {
    for (u32 i = 0; i < a->peer_capacity; i++) {
        NetIcePeer* p = &a->peers[i];
        if (p->used) continue;
        // The buffer and the generation must be read before the memset: the first is reused for
        // the slot's life, the second has to keep counting across uses.
        char* creds = p->credentials;
        u16 generation = p->generation;
        memset(p, 0, sizeof *p);
        // Allocated only on the slot's first use: four texts of 257 bytes at offsets 0, 257, 514
        // and 771.
        if (!creds) creds = (char*)a->allocator->alloc(a->allocator->user, 4 * NET_ICE_CRED, 16, 1);
        p->credentials = creds;
        p->local_ufrag = creds;
        p->local_password = creds + NET_ICE_CRED;
        p->remote_ufrag = creds + 2 * NET_ICE_CRED;
        p->remote_password = creds + 3 * NET_ICE_CRED;
        // A new generation changes the handle when a slot is reused: slot 2 gives 65538 (1 << 16 |
        // 2) on its first use and 131074 on its second.
        p->generation = (u16)(generation + 1);
        p->used = 1;
        p->controlling = controlling ? 1 : 0;
        p->relay_only = relay_only ? 1 : 0;
        p->state = NET_ICE_PEER_NEW;
        // 0 is a valid pair index, so the zeroed slot needs -1 here to mean no pair.
        p->selected = -1;
        p->nominating = -1;
        net_ice_new_local_credentials(a, p);
        p->last_activity = a->now;
        return (i32)net_ice_peer_handle(a, p);
    }
    return -1;
}

// Wipes the credentials but keeps their buffer, which the next open of this slot takes over.
void net_ice_core_close_peer(NetIceCore* a, u32 handle) {
    NetIcePeer* p = net_ice_peer_get(a, handle);
    if (!p) return;
    a->changes++;
    net_ice_map_remove_peer(a, (i32)(p - a->peers));
    crypto_wipe(p->credentials, 4 * NET_ICE_CRED);
    p->used = 0;
    p->state = NET_ICE_PEER_CLOSED;
}

void net_ice_core_restart_peer(NetIceCore* a, u32 handle) {
    NetIcePeer* p = net_ice_peer_get(a, handle);
    if (!p) return;
    net_ice_peer_reset_checks(a, p);
    net_ice_map_remove_peer(a, (i32)(p - a->peers));
    net_ice_new_local_credentials(a, p);
    // With this cleared, the next remote credentials count as a first set, so they don't renew the
    // local ones drawn above a second time.
    p->remote_set = 0;
    p->remote_ufrag_length = 0;
    p->remote_password_length = 0;
    a->changes++;
}

static i32 net_ice_ice_chars(String s, u32 min, u32 max) {
    if (s.len < min || s.len > max) return 0;
    for (u32 i = 0; i < s.len; i++) {
        char c = s.value[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return 0;
    }
    return 1;
}

// The minimum lengths, 4 and 22, are those of the ICE standard. The maximum of 256 leaves room for
// the terminator in a 257-byte text.
i32 net_ice_credentials_valid(String ufrag, String password) {
    return net_ice_ice_chars(ufrag, 4, NET_ICE_CREDENTIAL_MAX) &&
           net_ice_ice_chars(password, 22, NET_ICE_CREDENTIAL_MAX);
}

// A result of 0 covers an unknown handle, refused credentials, an unchanged repeat and a
// successful first set. Only 1 asks the caller to signal the local credentials again.
i32 net_ice_core_set_remote_credentials(NetIceCore* a, u32 handle, String ufrag, String password) {
    NetIcePeer* p = net_ice_peer_get(a, handle);
    if (!p || !net_ice_credentials_valid(ufrag, password)) return 0;
    i32 renewed = 0;
    if (p->remote_set) {
        // Lengths are compared first, so memcmp never reads past either text.
        u32 same = ufrag.len == p->remote_ufrag_length && password.len == p->remote_password_length &&
                   memcmp(ufrag.value, p->remote_ufrag, ufrag.len) == 0 &&
                   memcmp(password.value, p->remote_password, password.len) == 0;
        // Signalling may repeat the same credentials; returning here leaves running checks
        // undisturbed.
        if (same) return 0;
        net_ice_peer_reset_checks(a, p);
        net_ice_map_remove_peer(a, (i32)(p - a->peers));
        net_ice_new_local_credentials(a, p);
        renewed = 1;
    }
    memcpy(p->remote_ufrag, ufrag.value, ufrag.len);
    p->remote_ufrag[ufrag.len] = 0;
    p->remote_ufrag_length = ufrag.len;
    memcpy(p->remote_password, password.value, password.len);
    p->remote_password[password.len] = 0;
    p->remote_password_length = password.len;
    p->remote_set = 1;
    p->last_activity = a->now;
    // Candidates can arrive before the credentials, so those already stored are paired now.
    for (u32 i = 0; i < p->remote_count; i++) net_ice_pair_remote(a, p, i);
    net_ice_peer_start_checking(a, p);
    return renewed;
}

// Returns 0 for an unknown handle, an address without family or port, or a refusal by
// net_ice_add_remote.
i32 net_ice_core_add_remote_candidate(NetIceCore* a, u32 handle, const NetIceCandidate* c) {
    NetIcePeer* p = net_ice_peer_get(a, handle);
    if (!p || c->address.family == 0 || c->address.port == 0) return 0;
    if (net_ice_add_remote(a, p, c) < 0) return 0;
    // Without remote credentials the candidate just waits; net_ice_core_set_remote_credentials
    // starts the checks later.
    if (p->remote_set) net_ice_peer_start_checking(a, p);
    return 1;
}

void net_ice_core_end_of_candidates(NetIceCore* a, u32 handle) {
    NetIcePeer* p = net_ice_peer_get(a, handle);
    if (p) p->remote_end = 1;
}

void net_ice_core_remote_mdns(NetIceCore* a, u32 handle) {
    NetIcePeer* p = net_ice_peer_get(a, handle);
    if (p) p->remote_mdns = 1;
}

// The strings point into the peer's own buffer, which a restart overwrites and a close wipes, so
// copy them to keep them.
void net_ice_core_local_credentials(const NetIceCore* a, u32 handle, String* ufrag, String* password) {
    NetIcePeer* p = net_ice_peer_get((NetIceCore*)a, handle);
    *ufrag = p ? String{p->local_ufrag, p->local_ufrag_length} : String{"", 0};
    *password = p ? String{p->local_password, p->local_password_length} : String{"", 0};
}

// Returns the number written and stops silently at capacity. For a relay-only peer, host and
// reflexive candidates are skipped, so they are never signalled.
u32 net_ice_core_local_candidates(const NetIceCore* a, u32 handle, NetIceCandidate* out, u32 capacity) {
    NetIcePeer* p = net_ice_peer_get((NetIceCore*)a, handle);
    u32 n = 0;
    for (u32 i = 0; p && i < a->local_count && n < capacity; i++) {
        if (!p->relay_only || a->locals[i].type == NET_ICE_CANDIDATE_RELAY) out[n++] = a->locals[i];
    }
    return n;
}

i32 net_ice_core_peer_accepts(const NetIceCore* a, u32 handle, const NetIceCandidate* c) {
    NetIcePeer* p = net_ice_peer_get((NetIceCore*)a, handle);
    return p && (!p->relay_only || c->type == NET_ICE_CANDIDATE_RELAY);
}

u32 net_ice_core_peer_state(const NetIceCore* a, u32 handle) {
    NetIcePeer* p = net_ice_peer_get((NetIceCore*)a, handle);
    return p ? (u32)p->state : (u32)NET_ICE_PEER_CLOSED;
}

i32 net_ice_core_peer_route(NetIceCore* a, u32 handle, NetIceRoute* out) {
    memset(out, 0, sizeof *out);
    NetIcePeer* p = net_ice_peer_get(a, handle);
    if (!p) return 0;
    // A route from the best current pair wins; the saved route serves only while no pair yields
    // one.
    if (net_ice_route_of_pair(a, p, net_ice_best_pair(a, p), out)) return 1;
    if (!p->saved_route_valid) return 0;
    *out = p->saved_route;
    return 1;
}

// Reports the selected pair only, so it can return 0 while net_ice_core_peer_route still finds a
// route.
i32 net_ice_peer_path(const NetIceCore* a, u32 handle, NetIcePath* out) {
    memset(out, 0, sizeof *out);
    NetIcePeer* p = net_ice_peer_get((NetIceCore*)a, handle);
    if (!p || p->selected < 0) return 0;
    const NetIcePair* pair = &p->pairs[p->selected];
    const NetIceCandidate* l = &a->locals[pair->local];
    const NetIceCandidate* r = &p->remotes[pair->remote];
    if (l->type == NET_ICE_CANDIDATE_RELAY) {
        // Relies on both enums sharing the order UDP, TCP, TLS: transport 1 gives 2 + 1 = 3,
        // NET_ICE_PATH_TURN_TCP. A local relay decides the kind even when the remote candidate is
        // relayed too.
        out->kind = NET_ICE_PATH_TURN_UDP + (u32)a->servers[a->relays[l->relay].server].transport;
    } else {
        out->kind = r->type == NET_ICE_CANDIDATE_RELAY ? NET_ICE_PATH_PEER_RELAY : NET_ICE_PATH_DIRECT;
    }
    out->local_type = (u32)l->type;
    out->remote_type = (u32)r->type;
    out->remote_family = r->address.family;
    out->rtt = pair->rtt;
    return 1;
}

const char* net_ice_path_kind_name(u32 kind) {
    static const char* const names[6] = {"none", "direct", "turn-udp", "turn-tcp", "turn-tls", "peer-relay"};
    return kind < 6 ? names[kind] : "none";
}

u32 net_ice_describe(const NetIceCore* a, u32 handle, char* buffer, u32 capacity) {
    NetIcePeer* p = net_ice_peer_get((NetIceCore*)a, handle);
    if (!p || capacity < 2) return 0;
    // Indexed by NET_ICE_PAIR_* value, so the order must match. The peer's own state is printed as
    // a number instead.
    static const char* const states[5] = {"frozen", "waiting", "in-progress", "succeeded", "failed"};
    u64 n = fmt_buf(buffer, capacity, "state %, %, selected %, nominating %, % local, % remote, % pairs",
                    FMT_ARGS((u32)p->state, p->controlling ? "controlling" : "controlled", p->selected, p->nominating,
                             a->local_count, p->remote_count, p->pair_count));
    // The bound keeps capacity - n at 2 or more for the call below, so the subtraction can't wrap;
    // pairs that no longer fit are left out.
    for (u32 i = 0; i < p->pair_count && n + 1 < capacity; i++) {
        const NetIcePair* x = &p->pairs[i];
        const NetIceCandidate* l = &a->locals[x->local];
        const NetIceCandidate* r = &p->remotes[x->remote];
        char la[64], ra[64];
        net_address_to_text(&l->address, la, sizeof la);
        net_address_to_text(&r->address, ra, sizeof ra);
        n += fmt_buf(
            buffer + n, capacity - n,
            "\n  pair %: % %:% -> % %:% %, valid %, nominated %, answered %, sent %, rtt % us",
            FMT_ARGS(i, net_ice_candidate_type_name(l->type), (const char*)la, (u32)l->address.port,
                     net_ice_candidate_type_name(r->type), (const char*)ra, (u32)r->address.port,
                     states[x->state < 5 ? x->state : 4], x->valid, x->nominated, x->answered, x->sends, x->rtt));
    }
    return (u32)n;
}
