// net_endpoint_sim.cpp: link simulation on a server endpoint: the server-wide profile, each
// session's own simulator, and the routing of received and sent datagrams through them by the
// session they belong to.
#include <string.h>

#include "lib/byte_order.h"
#include "lib/net/net_rtc.h"
#include "lib/net/net_udp.h"
#include "lib/net/net_ws.h"
#include "os/os_log.h"

static NetSession* net_sim_slot(const NetEndpoint* e, u32 slot) {
    return &e->blocks[slot / NET_SLOT_BLOCK][slot % NET_SLOT_BLOCK];
}

// A simulator in server orientation: the profile is written from the client's side.
static NetSim* net_sim_make(NetEndpoint* e, const NetSimProfile* profile) {
    u64 seed = 0;
    crypto_rng_fill(&e->rng, (u8*)&seed, sizeof seed);
    NetSim* sim = (NetSim*)e->allocator->alloc(e->allocator->user, sizeof(NetSim), 16, 1);
    net_sim_create(sim, profile, seed, e->allocator);
    sim->orientation = 1;
    return sim;
}

static void net_sim_drop(NetEndpoint* e, NetSim* sim) {
    net_sim_destroy(sim);
    e->allocator->free(e->allocator->user, sim);
}

void net_server_set_sim(NetEndpoint* e, const NetSimProfile* profile) {
    if (!e->is_server) {
        QV_LOG_ERROR("net",
                     "net_server_set_sim: a server endpoint simulates its sessions; a client takes a NetSim at init");
        return;
    }
    const NetSimProfile zero = {};
    net_sim_profile_copy(&e->sim_profile, profile ? profile : &zero);
    e->sim_on = !net_sim_profile_is_none(&e->sim_profile);
    if (e->sim) {
        net_sim_profile_copy(&e->sim->profile, &e->sim_profile);
    } else if (e->sim_on) {
        e->sim = net_sim_make(e, &e->sim_profile);
    }
    for (u32 i = 0; i < e->slots_made; i++) {
        NetSession* s = net_sim_slot(e, i);
        if (s->state != NET_SESSION_FREE) net_session_apply_sim(e, s, &e->sim_profile);
    }
}

void net_session_apply_sim(NetEndpoint* e, NetSession* s, const NetSimProfile* profile) {
    if (s->ws) net_ws_sim_attach(e, s, profile);
    if (s->sim) {
        net_sim_profile_copy(&s->sim->profile, profile);
        return;
    }
    // A session on its WebSocket alone has no datagrams to hold; an all-zero profile passes
    // everything, so it never needs a simulator either.
    if (!(s->quic || s->udp || s->rtc) || net_sim_profile_is_none(profile)) return;
    s->sim = net_sim_make(e, profile);
    e->session_sims++;
}

void net_session_set_sim(NetEndpoint* e, u32 session, const NetSimProfile* profile) {
    NetSession* s = e->is_server ? net_session_get(e, session) : nullptr;
    if (!s) {
        QV_LOG_ERROR("net", "net_session_set_sim: no such server session");
        return;
    }
    const NetSimProfile zero = {};
    net_session_apply_sim(e, s, profile ? profile : &zero);
}

i32 net_session_get_sim(const NetEndpoint* e, u32 session, NetSimProfile* out) {
    *out = {};
    const NetSession* s = e->is_server ? net_session_get(e, session) : nullptr;
    if (!s) return 0;
    if (s->sim && !net_session_on_ws(s)) {
        *out = s->sim->profile;
    } else if (s->ws) {
        net_ws_sim_profile(s, out);
    }
    return 1;
}

void net_session_sim_free(NetEndpoint* e, NetSession* s) {
    if (!s->sim) return;
    net_sim_drop(e, s->sim);
    s->sim = nullptr;
    e->session_sims--;
}

void net_session_move_sim(NetEndpoint* a, NetSession* from, NetEndpoint* b, NetSession* to) {
    if (!from->sim) {
        // Off a WebSocket: the carrier it moves onto takes the profile its WebSocket had.
        if (to->ws && to->ws->sim) {
            NetSimProfile p;
            net_ws_sim_profile(to, &p);
            net_session_apply_sim(b, to, &p);
        }
        return;
    }
    // The link of this peer stays the same link: its random state, burst state and held datagrams
    // go along, replacing what the new session was given at its start.
    net_session_sim_free(b, to);
    if (a->allocator == b->allocator) {
        to->sim = from->sim;
    } else {
        to->sim = (NetSim*)b->allocator->alloc(b->allocator->user, sizeof(NetSim), 16, 1);
        net_sim_move(to->sim, from->sim, b->allocator);
        a->allocator->free(a->allocator->user, from->sim);
    }
    from->sim = nullptr;
    a->session_sims--;
    b->session_sims++;
}

// ---- received datagrams ----

// The session a datagram belongs to, found the way dispatch will find it: DTLS by the peer's
// address, the UDP carrier by its connection id, QUIC by the connection the id routes to.
static NetSession* net_sim_incoming_session(NetEndpoint* e, const OsNetAddress* peer, const u8* data, u32 length) {
    if (length && data[0] >= 20 && data[0] <= 63 && e->rtc && e->rtc->sessions) return net_rtc_find_session(e, peer);
    if (length && data[0] >= 4 && data[0] <= 8) {
        if (length <= 4 || !e->udp) return nullptr;
        return (NetSession*)quic_map_get(&e->udp->active, load_be32(data + 1));
    }
    QuicConn* conn = quic_server_lookup(&e->server, data, length);
    return conn ? (NetSession*)conn->owner : nullptr;
}

NetSim* net_endpoint_incoming_sim(NetEndpoint* e, const OsNetAddress* peer, const u8* data, u32 length) {
    if (!e->is_server || (!e->sim && !e->session_sims)) return nullptr;
    NetSession* s = e->session_sims ? net_sim_incoming_session(e, peer, data, length) : nullptr;
    if (s) return s->sim;
    // DTLS of no session is a peer the endpoint was never told of: nothing to delay.
    if (length && data[0] >= 20 && data[0] <= 63) return nullptr;
    return e->sim_on ? e->sim : nullptr;
}

static void net_sim_dispatch_due(NetEndpoint* e, NetSim* const* sim) {
    u8 datagram[NET_SIM_MAX_DATAGRAM];
    OsNetAddress peer;
    // Re-read each time: a dispatched datagram may end the session and free its simulator. The
    // held count tells an empty datagram from none being due.
    while (*sim && (*sim)->dir[NET_SIM_IN].held) {
        const u32 held = (*sim)->dir[NET_SIM_IN].held;
        const u32 n = net_sim_pop(*sim, NET_SIM_IN, e->now_us, &peer, datagram, sizeof datagram);
        if ((*sim)->dir[NET_SIM_IN].held == held) break;
        net_endpoint_dispatch(e, &peer, datagram, n);
    }
}

void net_endpoint_sim_drain_incoming(NetEndpoint* e) {
    if (e->sim) net_sim_dispatch_due(e, &e->sim);
    for (u32 i = 0; e->session_sims && i < e->slots_made; i++) {
        NetSession* s = net_sim_slot(e, i);
        if (s->state != NET_SESSION_FREE) net_sim_dispatch_due(e, &s->sim);
    }
}

// ---- sent datagrams ----

u32 net_endpoint_next_outgoing(NetEndpoint* e, u8* out, OsNetAddress* peer) {
    if (!e->is_server || (!e->sim && !e->session_sims)) return net_endpoint_carrier_next(e, out, peer);
    while (!e->sim_dry) {
        const u32 n = net_endpoint_carrier_next(e, out, peer);
        if (!n) {
            e->sim_dry = 1;
            break;
        }
        NetSession* from = e->carrier_source;
        NetSim* sim = from ? from->sim : e->sim_on ? e->sim : nullptr;
        if (!sim) return n;
        net_sim_push(sim, NET_SIM_OUT, e->now_us, peer, out, n);
    }
    for (; e->session_sims && e->sim_scan < e->slots_made; e->sim_scan++) {
        NetSession* s = net_sim_slot(e, e->sim_scan);
        if (s->state == NET_SESSION_FREE || !s->sim) continue;
        const u32 n = net_sim_pop(s->sim, NET_SIM_OUT, e->now_us, peer, out, NET_DATAGRAM_MAX);
        if (n) return n;
    }
    return e->sim ? net_sim_pop(e->sim, NET_SIM_OUT, e->now_us, peer, out, NET_DATAGRAM_MAX) : 0;
}

i32 net_session_sim_offer(NetEndpoint* e, NetSession* s, const NetDatagram* d) {
    if (!s->sim) return 0;
    net_sim_push(s->sim, NET_SIM_OUT, e->now_us, &d->peer, d->data, d->length);
    return 1;
}

u64 net_endpoint_sim_next_due(const NetEndpoint* e) {
    u64 wake = ~0ull;
    for (u32 d = 0; d < 2; d++) {
        const u64 due = e->sim ? net_sim_next_due(e->sim, d) : ~0ull;
        if (due < wake) wake = due;
        for (u32 i = 0; e->session_sims && i < e->slots_made; i++) {
            const NetSession* s = net_sim_slot(e, i);
            const u64 t = s->state != NET_SESSION_FREE && s->sim ? net_sim_next_due(s->sim, d) : ~0ull;
            if (t < wake) wake = t;
        }
    }
    return wake;
}
