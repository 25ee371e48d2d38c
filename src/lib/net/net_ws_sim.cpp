// net_ws_sim.cpp: link simulation of server-side WebSocket sessions: records the server writes and
// records it reads wait in two queues for their simulated lag, jitter and rate; unreliable records
// may be lost. TCP under it stays reliable, so loss applies to unreliable records only, and a lost
// incoming record still counts as received (RECEIVED covers it).
#include <string.h>

#include "lib/net/net_session.h"
#include "lib/net/net_ws.h"
#include "lib/ws_frame.h"
#include "os/os_tcp.h"

// Delays records by passing them through two lists kept in release order, one per direction.
// net_ws_sim_attach must have made the simulator before net_ws_sim_send or net_ws_sim_receive
// runs, since both use it unchecked. They push a copy stamped with its release time, and
// net_ws_sim_flush pops whatever is due by the endpoint's clock. A queue owns its segments, which
// come from the endpoint's allocator and must go back to that same one, so a move between
// endpoints rebuilds them.
constexpr u64 NET_WS_SIM_SEQUENCE = 30579;

static void* net_ws_sim_alloc(NetEndpoint* e, u64 size, u32 zero) {
    return e->allocator->alloc(e->allocator->user, size, 16, zero);
}

static void net_ws_sim_release(NetEndpoint* e, void* p) {
    e->allocator->free(e->allocator->user, p);
}

static u8* net_ws_sim_data(NetWsSimSegment* g) {
    return (u8*)(g + 1) + NET_WS_HEAD_ROOM;
}

static const NetSimDir* net_ws_sim_dir(const NetWsSim* sim, u32 queue) {
    return queue == NET_WS_SIM_SENT ? &sim->profile.recv : &sim->profile.send;
}

static i32 net_ws_sim_drop(NetWsSim* sim, u32 queue) {
    const u32 loss = net_ws_sim_dir(sim, queue)->loss_ppm;
    // A loss of 250000 drops draws 0 to 249999 out of a million, a quarter of them; a loss of zero
    // draws nothing from the generator.
    return loss && pcg32_next(&sim->rng) % 1000000 < loss;
}

void net_ws_sim_attach(NetEndpoint* e, NetSession* s, const NetSimProfile* profile) {
    NetWsConn* c = s->ws;
    if (!c || c->client) return;
    if (!c->sim) {
        if (net_sim_profile_is_none(profile)) return;
        c->sim = (NetWsSim*)net_ws_sim_alloc(e, sizeof(NetWsSim), 1);
        u64 seed = 0;
        crypto_rng_fill(&e->rng, (u8*)&seed, sizeof seed);
        pcg32_seed(&c->sim->rng, seed, NET_WS_SIM_SEQUENCE);
        if (e->ws) e->ws->sims++;
    }
    // Records already queued keep the release times they were given; a changed profile affects
    // later ones only.
    net_sim_profile_copy(&c->sim->profile, profile);
}

void net_ws_sim_profile(const NetSession* s, NetSimProfile* out) {
    *out = s->ws && s->ws->sim ? s->ws->sim->profile : NetSimProfile{};
}

static void net_ws_sim_append(NetWsSimQueue* q, NetWsSimSegment* g) {
    g->next = nullptr;
    if (q->tail) {
        q->tail->next = g;
    } else {
        q->head = g;
    }
    q->tail = g;
}

static NetWsSimSegment* net_ws_sim_pop(NetWsSimQueue* q) {
    NetWsSimSegment* g = q->head;
    q->head = g->next;
    // A stale tail would make the next append write into a segment already released.
    if (!q->head) q->tail = nullptr;
    return g;
}

// Appends a segment released after the link's rate, lag and jitter, never before the one ahead.
static void net_ws_sim_push(NetEndpoint* e, NetWsSim* sim, u32 queue, const u8* record, u32 length, u32 dropped) {
    NetWsSimQueue* q = &sim->queues[queue];
    const NetSimDir* d = net_ws_sim_dir(sim, queue);
    const u64 now = e->now_us;
    u64 busy = now;
    if (d->rate_bytes_per_s) {
        // A record starts when the link is free: two of 1500 bytes pushed together at 1000000
        // bytes/s finish 1500 and 3000 us from now. The u64 cast keeps lengths above 4294 from
        // overflowing.
        busy = (q->busy_until_us > now ? q->busy_until_us : now) + (u64)length * 1000000 / d->rate_bytes_per_s;
        q->busy_until_us = busy;
    }
    u64 release = busy + (u64)d->lag_ms * 1000;
    // The + 1 includes the upper bound: 5 ms of jitter adds 0 to 5000 us.
    if (d->jitter_ms) release += pcg32_next(&sim->rng) % ((u64)d->jitter_ms * 1000 + 1);
    // Less jitter must not let a record overtake: after one due at 12000, a computed 9000 becomes
    // 12000. net_ws_sim_flush and net_ws_sim_next_due look only at the head and depend on this
    // order.
    if (release < q->last_release_us) release = q->last_release_us;
    q->last_release_us = release;
    // A dropped record stores no bytes but keeps its length, so it still takes link time and is
    // counted on release.
    const u32 kept = dropped ? 0 : length;
    NetWsSimSegment* g = (NetWsSimSegment*)net_ws_sim_alloc(e, sizeof(NetWsSimSegment) + NET_WS_HEAD_ROOM + kept, 0);
    g->release_us = release;
    g->length = length;
    g->dropped = dropped;
    if (kept) memcpy(net_ws_sim_data(g), record, kept);
    net_ws_sim_append(q, g);
}

i32 net_ws_sim_send(NetEndpoint* e, NetSession* s, const u8* record, u32 length) {
    // Nothing is dropped here; outgoing loss is decided separately by net_ws_sim_loses_sent.
    net_ws_sim_push(e, s->ws->sim, NET_WS_SIM_SENT, record, length, 0);
    return 1;
}

i32 net_ws_sim_loses_sent(NetWsConn* c) {
    return c->sim && net_ws_sim_drop(c->sim, NET_WS_SIM_SENT);
}

void net_ws_sim_receive(NetEndpoint* e, NetSession* s, const u8* record, u32 length) {
    NetWsSim* sim = s->ws->sim;
    const u32 unreliable = length && record[0] >= NET_WS_UNRELIABLE && record[0] < NET_WS_CONTROL;
    net_ws_sim_push(e, sim, NET_WS_SIM_RECEIVED, record, length,
                    unreliable && net_ws_sim_drop(sim, NET_WS_SIM_RECEIVED));
}

void net_ws_sim_flush(NetEndpoint* e, NetSession* s, i32 all) {
    NetWsConn* c = s->ws;
    if (!c || !c->sim) return;
    NetWsSimQueue* out = &c->sim->queues[NET_WS_SIM_SENT];
    while (out->head && (all || out->head->release_us <= e->now_us)) {
        NetWsSimSegment* g = net_ws_sim_pop(out);
        u8* record = net_ws_sim_data(g);
        u8* frame = net_ws_frame_head(record, WS_OPCODE_BINARY, g->length);
        // The frame starts inside the head room, so the size sent is the header plus the record.
        const i32 sent = c->tcp && !c->close_sent && os_tcp_send(c->tcp, frame, (u32)(record + g->length - frame));
        net_ws_sim_release(e, g);
        // On a standby connection a failed send leaves the session open, as it lives on another
        // carrier.
        if (!sent && !c->standby) net_session_mark_closed(s, NET_CLOSE_CARRIER, "WebSocket send failed");
    }
    NetWsSimQueue* in = &c->sim->queues[NET_WS_SIM_RECEIVED];
    // Tested anew after each record, with s->ws == c ahead of any read through `in`, which points
    // into c's simulator.
    while (s->state != NET_SESSION_CLOSED && s->ws == c && in->head && in->head->release_us <= e->now_us) {
        NetWsSimSegment* g = net_ws_sim_pop(in);
        if (g->dropped) {
            s->bytes_in += g->length;
            c->bytes_received += g->length;
            s->last_recv_us = e->now_us;
        } else {
            net_ws_on_record(e, s, net_ws_sim_data(g), g->length);
        }
        net_ws_sim_release(e, g);
    }
}

u64 net_ws_sim_next_due(const NetSession* s) {
    const NetWsSim* sim = s->ws ? s->ws->sim : nullptr;
    u64 due = ~0ull;
    if (!sim) return due;
    for (const NetWsSimQueue& q : sim->queues)
        if (q.head && q.head->release_us < due) due = q.head->release_us;
    return due;
}

void net_ws_sim_free(NetEndpoint* e, NetWsConn* c) {
    if (!c->sim) return;
    for (NetWsSimQueue& q : c->sim->queues)
        while (q.head) net_ws_sim_release(e, net_ws_sim_pop(&q));
    net_ws_sim_release(e, c->sim);
    c->sim = nullptr;
    if (e->ws && e->ws->sims) e->ws->sims--;
}

NetWsSim* net_ws_sim_move(NetEndpoint* to, NetEndpoint* from, NetWsSim* sim) {
    NetWsSim* moved = (NetWsSim*)net_ws_sim_alloc(to, sizeof(NetWsSim), 0);
    *moved = *sim;
    for (u32 k = 0; k < 2; k++) {
        NetWsSimQueue* q = &moved->queues[k];
        // The copied pointers still lead to the old segments, so the lists restart empty; profile,
        // generator state and link times carry over.
        q->head = q->tail = nullptr;
        while (sim->queues[k].head) {
            NetWsSimSegment* g = net_ws_sim_pop(&sim->queues[k]);
            // Must match the size net_ws_sim_push allocated: counting a dropped record's length
            // would read past its segment.
            const u64 size = sizeof(NetWsSimSegment) + NET_WS_HEAD_ROOM + (g->dropped ? 0 : g->length);
            NetWsSimSegment* copy = (NetWsSimSegment*)net_ws_sim_alloc(to, size, 0);
            memcpy(copy, g, size);
            net_ws_sim_append(q, copy);
            net_ws_sim_release(from, g);
        }
    }
    net_ws_sim_release(from, sim);
    if (from->ws && from->ws->sims) from->ws->sims--;
    if (to->ws) to->ws->sims++;
    return moved;
}
