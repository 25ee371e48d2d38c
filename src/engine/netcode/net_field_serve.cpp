// net_field_serve.cpp: the server's far field for one connection at a time: a serving's messages
// (tick records new and repeated, tiles in reach, the queue, far chains whose turn came), the reach
// list, and the acknowledgements and refused sends that settle sent messages.
#include <math.h>
#include <string.h>

#include "engine/netcode/net_field.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Serves one connection by filling message slots in order of priority until the budget or the
// slots run out. net_field_send refreshes the reach list when the viewer has moved far enough,
// then writes tick records, tiles, queued chains and far chains through one NetFieldWriter; a
// chain it cannot finish goes to the queue for a later serving. net_field_ack and
// net_field_message_lost settle what was sent, and the versions they zero and the chains they
// queue shape what the next call sends.
static u32 field_send_record(NetField* f, NetFieldWriter* w, u32 u, u32* next_piece = nullptr) {
    const NetFieldTickRecord* t = &f->tick_records[u % NET_FIELD_TICK_RECORDS];
    // A slot reused by another tick, or a tick without a record, counts as sent, so callers move
    // past it.
    if (t->tick != u || !t->record) return 1;
    return net_field_write_part(w, NET_FIELD_PART_TICKS, 0, u, 0, t->record, t->bits, next_piece);
}

// Zeroing the version makes a tile that returns start from a full version. Its queue entry may
// remain; net_field_send drops it on dequeue while the tile is out of reach.
static void field_reach_leave(NetFieldConn* conn, u32 chain) {
    NetFieldChainState* st = &conn->states[chain];
    st->in_reach = 0, st->version = 0, st->keyframe = 0;
}

// A tile enters within reach but leaves only beyond reach + 8, so a viewer near the border does
// not make it come and go. With a reach of 100, a tile 105 away stays listed but is not added.
// Visiting x, then z, in ascending order gives the sorted list that the merge needs.
void net_field_update_reach(NetcodeServer* s, NetFieldConn* conn, const f32 viewer[3]) {
    const NetFieldLayout* l = &s->field->layout;
    const f64 r = l->reach, size = l->tile_size, x = viewer[0], z = viewer[2];
    auto range = [&](f64 v, f64 min, u32 tiles, i64* lo, i64* hi) {
        *lo = (i64)floor((v - (r + 8) - min) / size);
        *hi = (i64)floor((v + r + 8 - min) / size);
        if (*lo < 0) *lo = 0;
        if (*hi > (i64)tiles - 1) *hi = (i64)tiles - 1;
    };
    i64 x0, x1, z0, z1;
    range(x, l->min[0], l->tiles_x, &x0, &x1);
    range(z, l->min[2], l->tiles_z, &z0, &z1);
    u32* next = (u32*)__builtin_alloca(4ull * conn->reach_capacity + 4);
    u32 n = 0;
    for (i64 ix = x0; ix <= x1; ix++) {
        for (i64 iz = z0; iz <= z1; iz++) {
            const u32 chain = l->far_chains + (u32)ix * l->tiles_z + (u32)iz;
            const f64 ax = l->min[0] + ix * size, az = l->min[2] + iz * size;
            const f64 dx = x < ax ? ax - x : x > ax + size ? x - ax - size : 0;
            const f64 dz = z < az ? az - z : z > az + size ? z - az - size : 0;
            const f64 limit = conn->states[chain].in_reach ? r + 8 : r;
            if (dx * dx + dz * dz > limit * limit) continue;
            QV_ASSERTF(n < conn->reach_capacity, "netcode field: % mid tiles in reach, % sized", n + 1,
                       conn->reach_capacity);
            next[n++] = chain;
        }
    }
    // Merge the ascending lists.
    u32 i = 0, j = 0;
    // With old tiles 5, 7, 9 and new 7, 9, 12, tile 5 leaves, 12 enters and is queued, and 7 and 9
    // keep their versions, so they can go on with deltas.
    while (i < conn->reach_count || j < n) {
        if (j == n || (i < conn->reach_count && conn->reach[i] < next[j])) {
            field_reach_leave(conn, conn->reach[i++]);
        } else if (i == conn->reach_count || next[j] < conn->reach[i]) {
            NetFieldChainState* st = &conn->states[next[j]];
            st->in_reach = 1, st->version = 0, st->keyframe = 0;
            net_field_queue(conn, next[j++]);
        } else {
            i++, j++;
        }
    }
    memcpy(conn->reach, next, 4ull * n);
    conn->reach_count = n;
    memcpy(conn->viewer, viewer, sizeof conn->viewer);
    conn->has_viewer = 1;
}

u32 net_field_send(NetcodeServer* s, u32 connection, u8* slots, u32 slot_size, u32 slot_count, u32 budget,
                   u32* lengths) {
    NetField* f = s->field;
    if (!f || connection >= s->max_connections) return 0;
    const NetServerConnection* c = &s->connections[connection];
    NetFieldConn* conn = &f->conns[connection];
    // Written as a negated comparison, the radius test also refuses NaN.
    if (!c->in_use || !c->ready || !c->has_view || !(c->view_radius > 0) || !s->history_count || !conn->active)
        return 0;
    const u64 start = os_now_ns();
    const NetFieldLayout* l = &f->layout;
    const u32 t = s->current_tick;
    // 1. Reach.
    if (s->positioned && l->tile_count) {
        const f32* v = c->view_position;
        const f32 dx = v[0] - conn->viewer[0], dy = v[1] - conn->viewer[1], dz = v[2] - conn->viewer[2];
        if (!conn->has_viewer || dx * dx + dy * dy + dz * dz > 4) net_field_update_reach(s, conn, v);
    }
    // 2. The writer.
    NetFieldWriter w = {};
    w.layout = l, w.chains = f->chains, w.conn = conn;
    w.slots = slots, w.slot_size = slot_size, w.slot_count = slot_count, w.budget = budget, w.lengths = lengths;
    w.tick = t;
    // 3. Tick records not sent yet. One larger than what is left of a serving goes on in the next
    // from the fragment where this one stopped: sent from its first every time, it would never end.
    const u32 sent = conn->tick_records_sent;
    // At tick 100 with 98 sent, 99 and 100 are new. With nothing sent yet, or a last one too old
    // for the ring, from is 100 - 63 = 37 and sending starts at 38.
    const u32 from = sent && net_tick_distance(t, sent) < (i32)NET_FIELD_TICK_RECORDS ? sent : net_tick_sub(t, 63);
    u32 failed = 0;
    for (u32 u = net_tick_add(from, 1); !failed && net_tick_distance(t, u) >= 0; u = net_tick_add(u, 1)) {
        u32 next = conn->record_tick == u ? conn->record_pieces : 0;
        if (field_send_record(f, &w, u, &next)) {
            conn->tick_records_sent = u;
            conn->record_tick = 0;
        } else {
            failed = 1;
            conn->record_tick = u, conn->record_pieces = next;
        }
    }
    // 4. Each record goes again in the next two servings.
    const u32 h = conn->records_before[1] ? conn->records_before[1] : conn->records_before[0];
    if (h && net_tick_distance(t, h) < (i32)NET_FIELD_TICK_RECORDS && !failed) {
        for (u32 u = net_tick_add(h, 1); net_tick_distance(from, u) >= 0; u = net_tick_add(u, 1)) {
            if (!field_send_record(f, &w, u)) break;
        }
    }
    conn->records_before[1] = conn->records_before[0];
    conn->records_before[0] = sent;
    // 5. Tiles in reach.
    for (u32 i = 0; i < conn->reach_count; i++) {
        const u32 chain = conn->reach[i];
        if (w.stopped || !net_field_send_chain(&w, chain)) net_field_queue(conn, chain);
    }
    // 6. The queue as it stands.
    for (u32 n = conn->queue_length; n && !w.stopped; n--) {
        const u32 chain = net_field_dequeue(conn);
        if (chain >= l->far_chains && !conn->states[chain].in_reach) continue;
        if (!net_field_send_chain(&w, chain)) net_field_queue(conn, chain);
    }
    // 7. Far chains whose turn came since the last serving.
    const i32 elapsed = conn->last_served_tick ? net_tick_distance(t, conn->last_served_tick) : (i32)l->far_period;
    const u32 turns = elapsed <= 0 ? 0 : (u32)elapsed < l->far_period ? (u32)elapsed : l->far_period;
    for (u32 i = 0; i < turns; i++) {
        const u32 j = net_tick_sub(t, i);
        // This is the turn rule of field_turns in net_field_prep.cpp: with a period of 8, tick 13
        // gives chains 3, 11, 19 and so on. The two must change together, or new versions would
        // not be picked up on the tick they were made.
        for (u32 r = (l->far_period - j % l->far_period) % l->far_period; r < l->far_chains; r += l->far_period) {
            if (conn->states[r].queued) continue;
            if (w.stopped || !net_field_send_chain(&w, r)) net_field_queue(conn, r);
        }
    }
    // 8. Done.
    net_field_close_message(&w);
    conn->last_served_tick = t;
    net_server_time_since(s->lane_times, NET_TIME_FIELD, start);
    return w.messages;
}

void net_field_ack(NetcodeServer* s, u32 connection, u32 sequence, u64 bits, const u32* requests, u32 request_count) {
    NetField* f = s->field;
    if (!f || connection >= f->conn_count || !f->conns[connection].active) return;
    NetFieldConn* conn = &f->conns[connection];
    // A tile is sent again only while it is in reach. Each request costs the server a full
    // version: a client that asks faster than loss explains is held to the limit.
    NetRateLimit* limit = &s->connections[connection].field_requests;
    u32 kept[16], n = 0;
    for (u32 i = 0; i < request_count && n < 16; i++) {
        if (!net_rate_take(limit, s->current_tick, NET_FIELD_REQUEST_PERIOD, NET_FIELD_REQUEST_BURST)) {
            if (limit->refusing == 1)
                QV_LOG_WARN("netcode", "netcode: connection % asks for far field chains faster than loss explains; held",
                            connection);
            break;
        }
        const u32 chain = requests[i];
        if (chain < f->layout.far_chains || (chain < conn->chain_count && conn->states[chain].in_reach))
            kept[n++] = chain;
    }
    net_field_conn_ack(f->chains, conn, sequence, bits, kept, n);
    // net_field_conn_ack has counted the kept requests; adding the rest makes the counter cover
    // all that were asked for.
    conn->counters[7] += request_count - n;
}

// index is the message's place in the latest serving: with first_sequence 41, index 2 is sequence
// 43. Call this before a later serving opens a message, since that overwrites first_sequence. The
// sequence test skips a record the ring has reused, and settled keeps one loss from counting
// twice.
void net_field_message_lost(NetcodeServer* s, u32 connection, u32 index) {
    NetField* f = s->field;
    if (!f || connection >= f->conn_count || !f->conns[connection].active) return;
    NetFieldConn* conn = &f->conns[connection];
    const u32 sequence = conn->first_sequence + index;
    NetFieldSentMessage* r = &conn->sent[sequence % NET_FIELD_SENT];
    if (r->sequence != sequence || r->settled) return;
    r->settled = 1;
    net_field_handle_loss(f->chains, conn, r);
}
