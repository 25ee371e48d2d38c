// The connection link: rows of sessions, the receiving and sending groups, budgets and counters.
#include "engine/netcode/net_link.h"

#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_rpc.h"
#include "lib/lane_range.h"
#include "lib/memory.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_session.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Doubles as the session value of a departed row, so row numbers and session handles share one
// marker for none.
#define NET_LINK_NO_ROW 0xFFFFFFFFu
#define NET_MESSAGE_FRAGMENT 7u
// One byte of message kind, two of sequence, one of index and one of count, as link_send_snapshot
// writes them.
#define NET_FRAGMENT_HEADER 5u

static const char* k_receive_limit = "netcode messages past the receive limit";

u32 net_link_mtu(const NetLinkDesc* d) {
    return d->mtu ? d->mtu : 1200;
}

// Each step doubles the gaps between groups of bits and masks off the stray copies. For example 5
// (binary 101) becomes 17 (binary 10001), leaving the odd bits free for a second coordinate.
u32 net_morton_spread16(u32 v) {
    v &= 0xFFFF;
    v = (v | (v << 8)) & 0x00FF00FF;
    v = (v | (v << 4)) & 0x0F0F0F0F;
    v = (v | (v << 2)) & 0x33333333;
    v = (v | (v << 1)) & 0x55555555;
    return v;
}

// Counts servings of one connection in a second, not server ticks, and rounds up. With tick_us
// 30000 and net_interval 2 the period is 60000 us and the result 17. A zero period gives 60
// instead of dividing by zero.
u32 net_link_ticks_per_second(const NetLink* l) {
    u64 period = (u64)l->tick_us * l->net_interval;
    if (period == 0) return 60;
    u64 n = (1000000 + period - 1) / period;
    return n ? (u32)n : 1;
}

// The link copies the endpoint pointer array but not the endpoints or the server, which must
// outlive it. Several members are read before anything here assigns them, max_sessions and the map
// cells among them, so the code depends on net_alloc returning zeroed memory.
NetLink* net_link_create(NetcodeServer* server, NetEndpoint** endpoints, u32 endpoint_count, const NetLinkDesc* d) {
    QV_ASSERTF(d->tick_us != 0, "netcode link: tick_us is the snapshot interval");
    QV_ASSERTF(d->net_interval <= NET_LINK_MAX_INTERVAL, "netcode link: net_interval % above 16", d->net_interval);
    Allocator* a = d->alloc;
    NetLink* l = (NetLink*)net_alloc(a, sizeof(NetLink));
    l->alloc = a;
    l->server = server;
    l->endpoint_count = endpoint_count;
    l->endpoints = (NetEndpoint**)net_alloc(a, sizeof(NetEndpoint*) * endpoint_count);
    memcpy(l->endpoints, endpoints, sizeof(NetEndpoint*) * endpoint_count);
    l->channel = d->channel;
    l->tick_us = d->tick_us;
    l->net_interval = d->net_interval ? d->net_interval : 1;
    l->mtu = net_link_mtu(d);
    l->write_snapshot = d->write_snapshot;
    l->snapshot_unsent = d->snapshot_unsent;
    l->user = d->user;
    // Rows and server connection records share their numbers, so the row arrays are sized by the
    // server's limit.
    l->capacity = server->max_connections;
    // The map uses one stride for all endpoints, so it must be that of the endpoint with the most
    // session slots.
    for (u32 e = 0; e < endpoint_count; e++) {
        if (endpoints[e]->desc.max_sessions > l->max_sessions) l->max_sessions = endpoints[e]->desc.max_sessions;
    }
    l->session_map = (u32*)net_alloc(a, 4ull * endpoint_count * l->max_sessions);
    l->rows = (NetLinkRow*)net_alloc(a, sizeof(NetLinkRow) * l->capacity);
    l->endpoint_rows = (u32**)net_alloc(a, sizeof(u32*) * endpoint_count);
    for (u32 e = 0; e < endpoint_count; e++) l->endpoint_rows[e] = (u32*)net_alloc(a, 4ull * l->capacity);
    l->endpoint_row_counts = (u32*)net_alloc(a, 4ull * endpoint_count);
    l->order = (u32*)net_alloc(a, 4ull * l->capacity);
    // Row order serves until the first reorder, and stays in force when the server has no
    // positioned types.
    for (u32 i = 0; i < l->capacity; i++) l->order[i] = i;
    l->order_claims = (u32*)net_alloc(a, 4ull * l->capacity);
    l->endpoint_claims = (u32*)net_alloc(a, 4ull * endpoint_count);
    l->joined = (u32*)net_alloc(a, 4ull * l->capacity);
    NetPhaseRunFn* runs[6] = {net_link_begin,      net_link_receive,   net_link_merge,
                              net_link_send_begin, net_link_snapshots, net_link_send};
    const char* names[6] = {"link begin", "link receive", "link merge", "link send begin", "snapshots", "send"};
    // 1 marks the phases that run on every lane. The table's order matters: items 0 to 2 form the
    // receiving group and 3 to 5 the sending group, and both run functions slice it by those
    // positions.
    const u32 wide[6] = {0, 1, 0, 0, 1, 1};
    for (u32 i = 0; i < 6; i++) l->phases[i] = {runs[i], nullptr, l, nullptr, wide[i], names[i]};
    return l;
}

// The per-endpoint lists go before the array that points to them, and the link itself goes last.
// The allocator is copied out first because the link's memory is released by the final loop.
void net_link_destroy(NetLink* l) {
    Allocator* a = l->alloc;
    for (u32 i = 0; i < NET_LINK_LANES; i++) {
        if (l->snapshot_arenas[i]) arena_destroy(l->snapshot_arenas[i]);
        if (l->buffers[i].arena) arena_destroy(l->buffers[i].arena);
    }
    for (u32 e = 0; e < l->endpoint_count; e++) net_free(a, l->endpoint_rows[e]);
    void* arrays[] = {
        l->session_map,     l->endpoints, l->rows, l->endpoint_rows, l->endpoint_row_counts, l->order, l->order_claims,
        l->endpoint_claims, l->joined,    l};
    for (void* p : arrays) net_free(a, p);
}

// ---- Rows ----

static u32* map_cell(NetLink* l, u32 endpoint, u32 slot) {
    return &l->session_map[(u64)endpoint * l->max_sessions + slot];
}

// The low 16 bits of a session handle select the slot, and the whole handle must then match the
// row. A handle left over from an earlier session in a reused slot therefore finds nothing. The
// cell holds row + 1, so 0 can mean empty.
static u32 row_find(const NetLink* l, u32 endpoint, u32 session) {
    u32 slot = session & 0xFFFF;
    if (endpoint >= l->endpoint_count || slot >= l->max_sessions) return NET_LINK_NO_ROW;
    u32 cell = l->session_map[(u64)endpoint * l->max_sessions + slot];
    if (!cell || l->rows[cell - 1].session != session) return NET_LINK_NO_ROW;
    return cell - 1;
}

// Fills the gap with the last entry, so the order changes: removing 4 from {4, 7, 9} leaves {9,
// 7}. A row that is not listed changes nothing.
static void endpoint_list_remove(NetLink* l, u32 endpoint, u32 row) {
    u32* list = l->endpoint_rows[endpoint];
    u32& n = l->endpoint_row_counts[endpoint];
    for (u32 i = 0; i < n; i++) {
        if (list[i] == row) {
            list[i] = list[--n];
            return;
        }
    }
}

// Adds the counters that accumulate per row. NET_LINK_SERVER_FULL is left out because it is
// counted straight into the totals, and NET_LINK_STARVING because it is computed on reading.
static void stats_add_carried(NetLinkStats* to, const NetLinkStats* from) {
    for (u32 k = 0; k <= NET_LINK_CLOSED_LOGIN; k++) to->counters[k] += from->counters[k];
    to->counters[NET_LINK_BYTES_GRANTED] += from->counters[NET_LINK_BYTES_GRANTED];
}

// Keeps four things in step: the server record, the row, the session map and the endpoint's row
// list. It changes shared tables without a lock, so it must not overlap the receiving or sending
// group.
u32 net_link_session_event(NetLink* l, u32 a, const NetEvent* ev) {
    if (ev->kind == NET_EVENT_CONNECTED) {
        u32 slot = ev->session & 0xFFFF;
        // The range checks come before the open, so a session that cannot be mapped does not take
        // up a server record.
        u32 r =
            slot < l->max_sessions && a < l->endpoint_count ? net_server_connection_open(l->server) : NET_LINK_NO_ROW;
        if (r == NET_LINK_NO_ROW) {
            l->totals.counters[NET_LINK_SERVER_FULL]++;
            if (a < l->endpoint_count) net_session_close(l->endpoints[a], ev->session, "server full");
            return NET_LINK_NO_ROW;
        }
        // The row is wiped before use, which clears the closed flag, starved run, fragment
        // sequence and counters of the connection that had this number before.
        NetLinkRow* row = &l->rows[r];
        *row = {};
        row->session = ev->session;
        row->endpoint = a;
        row->active = 1;
        *map_cell(l, a, slot) = r + 1;
        l->endpoint_rows[a][l->endpoint_row_counts[a]++] = r;
        return r;
    }
    if (ev->kind == NET_EVENT_MOVED_IN) {
        if (a >= l->endpoint_count) return NET_LINK_NO_ROW;
        // An event naming this endpoint's own id means the session stayed here under a new handle.
        // Any other value is used as an index, which row_find checks against the endpoint count.
        u32 d = ev->previous_endpoint == l->endpoints[a]->desc.endpoint_id ? a : ev->previous_endpoint;
        u32 r = row_find(l, d, ev->previous_session);
        u32 slot = ev->session & 0xFFFF;
        // Nothing is changed until both checks pass. The old cell is then cleared before the new
        // one is written; in the reverse order, a move into the same cell would erase its own
        // mapping.
        if (r == NET_LINK_NO_ROW || slot >= l->max_sessions) return NET_LINK_NO_ROW;
        *map_cell(l, d, ev->previous_session & 0xFFFF) = 0;
        *map_cell(l, a, slot) = r + 1;
        if (d != a) {
            endpoint_list_remove(l, d, r);
            l->endpoint_rows[a][l->endpoint_row_counts[a]++] = r;
        }
        l->rows[r].session = ev->session;
        l->rows[r].endpoint = a;
        return NET_LINK_NO_ROW;
    }
    if (ev->kind == NET_EVENT_DISCONNECTED) {
        u32 r = row_find(l, a, ev->session);
        if (r == NET_LINK_NO_ROW) return NET_LINK_NO_ROW;
        net_server_connection_close(l->server, r);
        *map_cell(l, a, ev->session & 0xFFFF) = 0;
        endpoint_list_remove(l, a, r);
        // The counters move into the totals now, because the next connection to get this row
        // number wipes them. Clearing active afterwards keeps net_link_totals from adding them a
        // second time.
        stats_add_carried(&l->totals, &l->rows[r].stats);
        l->rows[r].active = 0;
        l->rows[r].session = NET_LINK_NO_ROW;
        return r;
    }
    return NET_LINK_NO_ROW;
}

// Marks the row closed, counts the reason in `stats` and closes the session with its text.
static void link_close(NetLink* l, NetLinkStats* stats, u32 row, u32 endpoint, u32 session, u32 code) {
    // Codes 1 to 3 map onto the three consecutive closed counters: code 2 gives 11 + 2 - 1 = 12,
    // NET_LINK_CLOSED_TYPES. Other codes close the session uncounted. The row stays active until
    // its disconnect event arrives.
    if (code >= 1 && code <= 3) stats->counters[NET_LINK_CLOSED_MALFORMED + code - 1]++;
    l->rows[row].closed = 1;
    net_session_close(l->endpoints[endpoint], session, net_close_reason_text(code));
}

// Returns 1 also for messages it drops, from an unknown session or a closed row, since they did
// travel on this channel. Refusals are counted in the totals, not in the row.
u32 net_link_receive_one(NetLink* l, u32 a, const NetMessage* m) {
    if (m->channel != l->channel) return 0;
    u32 r = row_find(l, a, m->session);
    if (r == NET_LINK_NO_ROW || l->rows[r].closed) return 1;
    u32 c = net_server_receive(l->server, r, m->data, m->length);
    if (c) link_close(l, &l->totals, r, a, m->session, c);
    return 1;
}

// The list holds row numbers gathered by "link merge" and is emptied by the next "link begin", so
// read it between the two.
const u32* net_link_joined(const NetLink* l, u32* count) {
    *count = l->joined_count;
    return l->joined;
}

u32 net_link_connection(const NetLink* l, u32 row, u32* endpoint, u32* session) {
    if (row >= l->capacity || !l->rows[row].active) return 0;
    *endpoint = l->rows[row].endpoint;
    *session = l->rows[row].session;
    return 1;
}

NetLinkStats* net_link_totals(NetLinkStats* out, const NetLink* l) {
    *out = l->totals;
    u32 second = net_link_ticks_per_second(l);
    for (u32 r = 0; r < l->capacity; r++) {
        if (!l->rows[r].active) continue;
        stats_add_carried(out, &l->rows[r].stats);
        // Adds one for each connection now starving, so in the totals this is a number of
        // connections; in net_link_stats it is 0 or 1.
        out->counters[NET_LINK_STARVING] += l->rows[r].starved_run >= second;
    }
    return out;
}

NetLinkStats* net_link_stats(NetLinkStats* out, const NetLink* l, u32 row) {
    *out = {};
    if (row >= l->capacity || !l->rows[row].active) return out;
    *out = l->rows[row].stats;
    out->counters[NET_LINK_STARVING] = l->rows[row].starved_run >= net_link_ticks_per_second(l);
    return out;
}

// Leaves the row's closed flag unset, so messages from the session are still accepted until its
// disconnect event.
void net_link_kick(NetLink* l, u32 row, const char* text) {
    if (row >= l->capacity || !l->rows[row].active) return;
    net_session_close(l->endpoints[l->rows[row].endpoint], l->rows[row].session, text);
}

// ---- Receiving ----

void net_link_begin(void* user, u32, u32) {
    NetLink* l = (NetLink*)user;
    // Both groups advance the pass before claiming, which gives receiving and sending separate
    // pass values although they share endpoint_claims.
    l->pass++;
    l->joined_count = 0;
    for (u32 i = 0; i < NET_LINK_LANES; i++) {
        NetLinkLaneBuffer* b = &l->buffers[i];
        if (!b->arena) continue;
        // The reset ends the life of the held records, so the data pointer and capacity must be
        // cleared with it or the next push would write into memory the arena no longer counts as
        // in use.
        arena_reset(b->arena);
        b->data = nullptr;
        b->used = b->capacity = 0;
    }
}

// Appends a record {row, endpoint, session, length} and the bytes; 0 when the lane's buffer would
// pass its ceiling (nothing is written then).
static u32 link_buffer_push(NetLinkLaneBuffer* b, u32 row, u32 endpoint, u32 session, const u8* bytes, u32 length) {
    // Records are padded to 8 bytes: a 10-byte message at offset 0 takes 16 + 10 = 26, rounded up
    // to 32. The sum is 64-bit, so a large length cannot wrap past the ceiling test.
    u64 need = ((u64)b->used + 16 + length + 7) & ~7ull;
    if (need > NET_LINK_RECEIVE_CEILING) return 0;
    if (need > b->capacity) {
        // Doubles from 4096, jumps to the needed size if doubling falls short, and stops at the
        // ceiling. A full 4096-byte buffer that needs 10000 grows to 10000, not 8192.
        u64 grown = b->capacity ? 2ull * b->capacity : 4096;
        if (grown < need) grown = need;
        if (grown > NET_LINK_RECEIVE_CEILING) grown = NET_LINK_RECEIVE_CEILING;
        if (!b->arena) b->arena = ARENA_CREATE(NET_LINK_RECEIVE_CEILING, QV_KB(64));
        b->data = b->data ? (u8*)arena_realloc(b->arena, b->data, grown, 0) : (u8*)arena_push(b->arena, grown, 16, 0);
        b->capacity = (u32)grown;
    }
    const u32 head[4] = {row, endpoint, session, length};
    memcpy(b->data + b->used, head, 16);
    // Join records come with a null pointer and length 0, which must not reach memcpy.
    if (length) memcpy(b->data + b->used + 16, bytes, length);
    b->used = (u32)need;
    return 1;
}

static u32 conn_ready(const NetcodeServer* s, u32 row) {
    return row < s->max_connections && s->connections[row].in_use && s->connections[row].ready;
}

// Drains one endpoint on the lane that claimed it. Messages other than RPCs go to the server at
// once; RPCs from ready connections are held for "link merge".
static void link_receive_endpoint(NetLink* l, u32 e, NetLinkLaneBuffer* buffer) {
    NetcodeServer* s = l->server;
    NetMessage m;
    while (net_endpoint_recv(l->endpoints[e], &m)) {
        // Dropping empty messages makes the read of data[0] below valid, and reserves length 0 in
        // the lane buffer for join records.
        if (m.channel != l->channel || m.length == 0) continue;
        u32 r = row_find(l, e, m.session);
        if (r == NET_LINK_NO_ROW || l->rows[r].closed) continue;
        NetLinkStats* stats = &l->rows[r].stats;
        if (conn_ready(s, r)) {
            if (m.data[0] == NET_MESSAGE_RPC) {
                // Once the ceiling is hit the row is closed, so records it already has in the
                // buffer are skipped at merge too. This close adds to no counter.
                if (!link_buffer_push(buffer, r, e, m.session, m.data, m.length)) {
                    l->rows[r].closed = 1;
                    net_session_close(l->endpoints[e], m.session, k_receive_limit);
                }
                continue;
            }
            u32 c = net_server_receive(s, r, m.data, m.length);
            if (c) link_close(l, stats, r, e, m.session, c);
            continue;
        }
        // A connection that is not ready has every message handed over directly. If this one made
        // it ready, an empty record marks the join; it sits ahead of the connection's later RPCs
        // in the same buffer, so the merge lists the join first.
        u32 c = net_server_receive(s, r, m.data, m.length);
        if (c) {
            link_close(l, stats, r, e, m.session, c);
        } else if (conn_ready(s, r) && !link_buffer_push(buffer, r, e, m.session, nullptr, 0)) {
            l->rows[r].closed = 1;
            net_session_close(l->endpoints[e], m.session, k_receive_limit);
        }
    }
}

void net_link_receive(void* user, u32 lane, u32 lanes) {
    NetLink* l = (NetLink*)user;
    // The merge needs to know how many lane buffers to walk. Lane 0 alone writes the number,
    // capped at the buffers that exist; lanes beyond the cap take no endpoints.
    if (lane == 0) l->receive_lanes = lanes < NET_LINK_LANES ? lanes : NET_LINK_LANES;
    if (lane >= NET_LINK_LANES) return;
    LaneBlocks blocks;
    lane_blocks_begin_for(&blocks, l->endpoint_claims, l->endpoint_count, l->pass, lane, lanes);
    for (u32 e; lane_blocks_next(&blocks, &e);) link_receive_endpoint(l, e, &l->buffers[lane]);
}

// Replays the held records on one lane, in lane order and then arrival order, so RPC handling and
// the joined list need no lock.
void net_link_merge(void* user, u32, u32) {
    NetLink* l = (NetLink*)user;
    for (u32 lane = 0; lane < l->receive_lanes; lane++) {
        const NetLinkLaneBuffer* b = &l->buffers[lane];
        for (u32 at = 0; at < b->used;) {
            u32 head[4];
            memcpy(head, b->data + at, 16);
            const u8* bytes = b->data + at + 16;
            // Must match the rounding in link_buffer_push exactly, or the walk would land inside a
            // record.
            at = (at + 16 + head[3] + 7) & ~7u;
            NetLinkRow* row = &l->rows[head[0]];
            // Checked for each record because an earlier one, here or in the receiving phase, may
            // have closed the row.
            if (!row->active || row->session != head[2] || row->closed) continue;
            if (head[3] == 0) {
                l->joined[l->joined_count++] = head[0];
                continue;
            }
            u32 c = net_server_receive(l->server, head[0], bytes, head[3]);
            if (c) link_close(l, &row->stats, head[0], head[1], head[2], c);
        }
    }
}

void net_link_run_receive(NetLink* l) {
    net_phase_run(l->phases, 3, &l->times);
}

void net_link_run_send(NetLink* l) {
    net_phase_run(l->phases + 3, 3, &l->times);
}

u32 net_link_receive_phases(NetLink* l, const NetPhaseItem** out) {
    *out = l->phases;
    return 3;
}

u32 net_link_send_phases(NetLink* l, const NetPhaseItem** out) {
    *out = l->phases + 3;
    return 3;
}

// ---- Sending ----

void net_link_reorder(NetLink* l) {
    const NetcodeServer* s = l->server;
    if (!s->positioned) return;
    f32 size_x = s->play_space[3] - s->play_space[0], size_z = s->play_space[5] - s->play_space[2];
    // An axis with no extent is scaled as if it were 1 long, which avoids dividing by zero.
    f32 scale_x = 65535.0f / (size_x > 0 ? size_x : 1.0f), scale_z = 65535.0f / (size_z > 0 ? size_z : 1.0f);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 n = l->capacity;
    // Four arrays of n in one push: keys, values and a scratch copy of each for the sort. The 4
    // counts arrays, not bytes.
    u32* keys = arena_push_array(scope.arena, u32, 4ull * n);
    u32 *values = keys + n, *key_scratch = keys + 2 * n, *value_scratch = keys + 3 * n;
    for (u32 i = 0; i < n; i++) {
        values[i] = i;
        // The largest key sends rows without a connection or a view to the end. They stay in the
        // order, which must remain a permutation of all rows.
        keys[i] = 0xFFFFFFFFu;
        const NetServerConnection* c = &s->connections[i];
        if (!c->in_use || !c->has_view) continue;
        f32 qx = (c->view_position[0] - s->play_space[0]) * scale_x;
        f32 qz = (c->view_position[2] - s->play_space[2]) * scale_z;
        // Clamped before the cast, since converting an out-of-range float to u32 is undefined. A
        // view outside the play space lands on its edge.
        u32 ix = qx > 0 ? (qx < 65535.0f ? (u32)qx : 65535) : 0;
        u32 iz = qz > 0 ? (qz < 65535.0f ? (u32)qz : 65535) : 0;
        // The x bits take the even places and the z bits the odd ones: ix 3 and iz 1 give 5 | 2 =
        // 7.
        keys[i] = net_morton_spread16(ix) | net_morton_spread16(iz) << 1;
    }
    RadixSortDesc desc = {};
    RadixSortResult sorted;
    radix_sort_u32(&sorted, keys, values, key_scratch, value_scratch, n, &desc);
    // The result lies in scratch memory, so it must be copied out before the scope ends.
    memcpy(l->order, sorted.values, 4ull * n);
    temp_alloc_scope_end(&scope);
}

// Runs alone ahead of "snapshots", which reads the serving order on all lanes. The order is
// rebuilt on sending passes 1, 65, 129 and so on.
void net_link_send_begin(void* user, u32, u32) {
    NetLink* l = (NetLink*)user;
    l->pass++;
    l->turn++;
    // Counted per sending group, so frames that all tick rebuild it as often as any others.
    if ((++l->send_passes & 63) == 1) net_link_reorder(l);
}

// With an mtu of 1200, pacing 3000 gives 3 fragments and min(2985, 3585) = 2985 bytes; pacing
// 20000 is capped at 8 fragments and gives 9560. With pacing at or below 1200, an allowance of 900
// gives 900.
u32 net_link_budget(u32 allowance, u32 pacing, u32 mtu) {
    if (pacing <= mtu) return allowance < mtu ? allowance : mtu;
    u32 n = pacing / mtu + (pacing % mtu != 0);
    if (n > NET_LINK_MAX_FRAGMENTS) n = NET_LINK_MAX_FRAGMENTS;
    u32 a = pacing - NET_FRAGMENT_HEADER * n, b = n * (mtu - NET_FRAGMENT_HEADER);
    return a < b ? a : b;
}

// The starvation report: once per spell, when the run reaches one second of servings, with the
// controller's figures over the horizon the serving just asked for.
static void link_report_starved(NetLink* l, u32 r, u32 horizon_us) {
    const NetLinkRow* row = &l->rows[r];
    QuicLinkStats k;
    if (!net_session_link_stats(l->endpoints[row->endpoint], row->session, horizon_us, &k)) return;
    QV_LOG_WARN("netcode",
                "netcode: connection % starved a second: cwnd % in flight % allowance % queued % pacing % B/s bw % "
                "B/s srtt % us phase % limited % established %",
                r, k.cwnd, k.bytes_in_flight, k.allowance, k.dgram_queued, k.pacing_rate, k.bw, k.smoothed_rtt,
                k.rate_state, (i32)k.bw_mode, (i32)k.established);
}

static void link_serve(NetLink* l, u32 r, Arena* arena) {
    NetLinkRow* row = &l->rows[r];
    // Cleared even for rows not served this tick. The send phase visits every listed row, and an
    // old pointer would lead into an arena that has since been reset.
    row->snapshot_length = 0;
    row->snapshot = nullptr;
    row->field_count = 0;
    // Spreads the load over ticks: with net_interval 3 and turn 4, rows 2, 5 and 8 are served, and
    // on turn 5 rows 1, 4 and 7.
    if (!row->active || (r + l->turn) % l->net_interval != 0) return;
    // Each starved serving lengthens the span the session is asked about. After 3 starved servings
    // at 50000 us and interval 2 it is 4 x 100000 = 400000 us. The value saturates at the u32
    // limit.
    u64 horizon = (u64)(row->starved_run + 1) * l->tick_us * l->net_interval;
    u32 h = horizon > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)horizon;
    NetEndpoint* e = l->endpoints[row->endpoint];
    u32 allowance = net_session_allowance(e, row->session, h);
    u32 pacing = allowance < l->mtu ? 0 : net_session_pacing_budget(e, row->session, h);
    u32 budget = net_link_budget(allowance, pacing, l->mtu);
    if (budget < NET_LINK_MIN_BUDGET) {
        row->stats.counters[NET_LINK_STARVED]++;
        // Equality, not >=, limits the report to one per spell; the run restarts at 0 with the
        // next grant.
        if (++row->starved_run == net_link_ticks_per_second(l)) link_report_starved(l, r, h);
        return;
    }
    // Counts what was offered, whether or not the writer fills it.
    row->stats.counters[NET_LINK_BYTES_GRANTED] += budget;
    row->starved_run = 0;
    u32 written = 0;
    if (l->write_snapshot && arena_remaining(arena) >= budget) {
        u8* buffer = (u8*)arena_push(arena, budget, 16, 0);
        written = l->write_snapshot(l->user, l->server, r, buffer, budget);
        row->drained = l->server->connections[r].drained;
        if (written == 0 || written > budget) {
            // The buffer is the newest push, so shrinking it to 0 gives the whole budget back to
            // the arena; the success branch likewise returns the unused tail.
            arena_realloc(arena, buffer, 0, 0);
            written = 0;
        } else {
            row->snapshot = (u8*)arena_realloc(arena, buffer, written, 0);
            row->snapshot_length = written;
        }
    }
    // The far field takes what pacing allows beyond the snapshot.
    if (!l->server->field) return;
    const u32 paced = net_session_pacing_budget(e, row->session, h);
    if (paced <= written + 64) return;
    const u32 field_budget = paced - written;
    // One slot more than the bytes strictly need: 3000 at an mtu of 1200 gives 2 + 1 + 1 = 4. The
    // cap of 16 is the size of field_lengths.
    u32 slots = field_budget / l->mtu + (field_budget % l->mtu != 0) + 1;
    if (slots > 16) slots = 16;
    if (arena_remaining(arena) < (u64)slots * l->mtu) return;
    row->field = (u8*)arena_push(arena, (u64)slots * l->mtu, 16, 0);
    row->field_count =
        net_field_send(l->server, r, row->field, l->mtu, slots, field_budget, row->field_lengths);
}

void net_link_snapshots(void* user, u32 lane, u32 lanes) {
    NetLink* l = (NetLink*)user;
    if (lane >= NET_LINK_LANES) return;
    Arena*& arena = l->snapshot_arenas[lane];
    // Room for 24 datagrams per connection covers a snapshot of up to 8 and 16 field slots, even
    // if one lane serves every row. Created when the lane first runs.
    if (!arena) arena = ARENA_CREATE((u64)l->mtu * l->capacity * 24, QV_KB(256));
    arena_reset(arena);
    LaneBlocks blocks;
    lane_blocks_begin_for(&blocks, l->order_claims, l->capacity, l->pass, lane, lanes);
    // Lanes claim positions in the serving order, not row numbers, so a block holds neighbouring
    // viewers.
    for (u32 i; lane_blocks_next(&blocks, &i);) link_serve(l, l->order[i], arena);
}

// The snapshot whole or in fragments {7, sequence u16, index, count}; 1 when every part was taken.
static u32 link_send_snapshot(NetLink* l, NetLinkRow* row, u8* fragment) {
    NetEndpoint* e = l->endpoints[row->endpoint];
    u32 length = row->snapshot_length;
    if (length <= l->mtu) {
        if (!net_session_send(e, row->session, l->channel, row->snapshot, length, 0)) return 0;
        row->stats.counters[NET_LINK_SNAPSHOT_BYTES] += length;
        return 1;
    }
    u32 piece = l->mtu - NET_FRAGMENT_HEADER;
    // Rounds up: 2985 bytes in pieces of 1195 make fragments of 1195, 1195 and 595. The budget's
    // cap of 8 fragments keeps the index and count within a byte.
    u32 n = (length + piece - 1) / piece;
    row->fragment_sequence++;
    for (u32 j = 0; j < n; j++) {
        u32 at = j * piece, size = length - at < piece ? length - at : piece;
        fragment[0] = NET_MESSAGE_FRAGMENT;
        fragment[1] = (u8)row->fragment_sequence;
        fragment[2] = (u8)(row->fragment_sequence >> 8);
        fragment[3] = (u8)j;
        fragment[4] = (u8)n;
        memcpy(fragment + NET_FRAGMENT_HEADER, row->snapshot + at, size);
        // A refusal partway leaves the earlier fragments sent. The sequence has already advanced,
        // so the next fragmented snapshot starts a new set instead of mixing with this one.
        if (!net_session_send(e, row->session, l->channel, fragment, size + NET_FRAGMENT_HEADER, 0)) return 0;
    }
    row->stats.counters[NET_LINK_SNAPSHOT_BYTES] += length + NET_FRAGMENT_HEADER * n;
    row->stats.counters[NET_LINK_FRAGMENTED]++;
    return 1;
}

// Runs for every row of the endpoint on every sending pass, so queued RPCs and blocks go out even
// on ticks when the row gets no snapshot.
static void link_send_row(NetLink* l, u32 r, u8* fragment, u8* rpc_buffer) {
    NetLinkRow* row = &l->rows[r];
    NetcodeServer* s = l->server;
    NetEndpoint* e = l->endpoints[row->endpoint];
    if (row->snapshot_length) {
        if (link_send_snapshot(l, row, fragment)) {
            row->stats.counters[NET_LINK_SNAPSHOTS]++;
            if (!row->drained) row->stats.counters[NET_LINK_LEFT_OUT]++;
            // Drained means the writer had nothing left to add, so the session is told that the
            // data, not the network, limited this send.
            if (row->drained) net_session_app_limited(e, row->session);
        } else {
            if (l->snapshot_unsent) l->snapshot_unsent(l->user, s, r);
            row->stats.counters[NET_LINK_REFUSED]++;
        }
    }
    for (u32 i = 0; i < row->field_count; i++) {
        const u32 n = row->field_lengths[i];
        if (net_session_send(e, row->session, l->channel, row->field + (u64)i * l->mtu, n, 0)) {
            row->stats.counters[NET_LINK_FIELD_MESSAGES]++;
            row->stats.counters[NET_LINK_FIELD_BYTES] += n;
        } else {
            row->stats.counters[NET_LINK_REFUSED]++;
            // Each lost message is reported by its index, and the loop goes on to the remaining
            // ones.
            net_field_message_lost(s, r, i);
        }
    }
    row->field_count = 0;
    if (r >= s->max_connections || !s->connections[r].in_use) return;
    // RPC messages go reliably, each leaving the queue once its session took it.
    if (s->connections[r].ready) {
        // The message is consumed after the session takes it. A refusal stops the loop with that
        // message still at the head of the queue, which keeps the order for the next pass; the
        // block loop below works the same way.
        for (u32 taken; u32 n = net_server_rpc_message(s, r, rpc_buffer, NET_RPC_MESSAGE_BYTES, &taken);) {
            if (!net_session_send(e, row->session, l->channel, rpc_buffer, n, 1)) break;
            net_server_rpc_consume(s, r, taken);
            row->stats.counters[NET_LINK_RPCS]++;
        }
    }
    for (const NetBlockEntry* b; (b = net_block_next_unsent(s, r));) {
        if (!net_session_send(e, row->session, l->channel, net_block_bytes(s, r, b), b->length, 1)) break;
        row->stats.counters[NET_LINK_BLOCKS]++;
        row->stats.counters[NET_LINK_BLOCK_BYTES] += b->length;
        net_block_sent(s, r);
    }
}

void net_link_send(void* user, u32 lane, u32 lanes) {
    NetLink* l = (NetLink*)user;
    u64 start = os_now_ns();
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // One fragment and one RPC buffer serve all the rows this lane sends, each overwritten by the
    // next message.
    u8* fragment = (u8*)arena_push(scope.arena, l->mtu, 16, 0);
    u8* rpc_buffer = (u8*)arena_push(scope.arena, NET_RPC_MESSAGE_BYTES, 16, 0);
    LaneBlocks blocks;
    // Claims whole endpoints, not rows, so one lane at a time works with an endpoint's sessions.
    // Scratch memory takes the place of per-lane arrays, so no lane cap is needed here.
    lane_blocks_begin_for(&blocks, l->endpoint_claims, l->endpoint_count, l->pass, lane, lanes);
    for (u32 e; lane_blocks_next(&blocks, &e);) {
        for (u32 i = 0; i < l->endpoint_row_counts[e]; i++) link_send_row(l, l->endpoint_rows[e][i], fragment, rpc_buffer);
    }
    temp_alloc_scope_end(&scope);
    net_server_time_since(l->server->lane_times, NET_TIME_SEND, start);
}
