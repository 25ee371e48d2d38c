// Lag history: creation, connection records, view records and their coding, rewinds, and the
// snapshot runs with their acknowledgements.
#include "engine/netcode/net_lag.h"

#include <string.h>

#include <atomic>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_time.h"
#include "os/os_assert.h"

// Keeps the server's per-connection memory of what a client was shown, so that a command tick can
// be turned into a moment to rewind to. Creation sizes the buffers once. After that, view records
// filed in a 64-slot ring are looked up, checked and clamped into a view, and snapshot runs record
// ghost ids in a circular buffer that acknowledgements later read back. Per-connection functions
// go through one lookup that yields null when there is no history or the row is closed, so they
// then do nothing. A run must be acknowledged before its slot is begun again, and a full ring
// grows only in the prepass.
#define NET_LAG_DEFAULT_RATE 60u
#define NET_LAG_DEFAULT_MS 250u
#define NET_LAG_DEFAULT_EXTRAPOLATE 20u
#define NET_LAG_DEFAULT_CELL 16.0f

// Stops at the first compensated type; an empty registry gives 0.
u32 net_registry_lag_compensated(const NetcodeRegistry* registry) {
    for (u32 t = 0; t < registry->ghost_type_count; t++) {
        if (registry->ghost_types[t]->lag_compensation) return 1;
    }
    return 0;
}

u32 net_lag_history_ticks(u32 tick_rate, u32 history_ms, u32 net_interval) {
    // Adding 999 rounds the division up, and the 64-bit product cannot overflow. At rate 60, 250
    // ms and interval 1 this is 15999 / 1000 = 15, plus 2 = 17, well below the cap of 54.
    u64 ticks = ((u64)tick_rate * history_ms + 999) / 1000 + 2;
    // Signed: with net_interval 8 or more the cap is not positive and the floor of 2 holds.
    i64 cap = 62 - 8 * (i64)net_interval;
    if (cap < 2) cap = 2;
    return ticks > (u64)cap ? (u32)cap : (u32)ticks;
}

// Reads h->cell_size and s->max_ghosts, so creation calls it after the settings are resolved.
// play_space holds the three minimums first and then the three maximums.
static void lag_grid_make(NetLagHistory* h, const NetcodeServer* s) {
    SpatialGridDesc d = {};
    net_grid_cells(s->play_space, &h->cell_size, 0, s->max_ghosts, d.cells);
    for (u32 a = 0; a < 3; a++) {
        d.min[a] = s->play_space[a];
        d.max[a] = s->play_space[a + 3];
    }
    d.payload_size = 12;  // the entry's half-extents
    spatial_grid_init(&h->grid, &d, s->max_ghosts, NET_MAX_LANES, s->alloc);
}

// Leaves s->lag untouched when no type is compensated, which is what turns the other functions
// here into no-ops. Only compensated types are written in the per-type arrays, and connections are
// not initialised here, so the code depends on net_alloc handing out zeroed memory.
void net_lag_create(NetcodeServer* s, const NetcodeServerDesc* desc) {
    u32 any = 0;
    for (u32 t = 0; t < s->type_count; t++) any |= s->types[t].desc.lag_compensation != 0;
    if (!any) return;
    const f32* space = desc->play_space;
    QV_ASSERTF(space[3] > space[0] && space[4] > space[1] && space[5] > space[2],
               "netcode: lag-compensated types are positioned: NetcodeServerDesc.play_space is required");
    Allocator* a = s->alloc;
    NetLagHistory* h = (NetLagHistory*)net_alloc(a, sizeof(NetLagHistory));
    h->type_flags = (u8*)net_alloc(a, s->type_count);
    h->hitboxes = (NetLagHitbox**)net_alloc(a, sizeof(NetLagHitbox*) * s->type_count);
    h->hitbox_counts = (u32*)net_alloc(a, 4ull * s->type_count);
    h->hitbox_radius = (f32*)net_alloc(a, 4ull * s->type_count);
    u32 largest = 0;
    for (u32 t = 0; t < s->type_count; t++) {
        const NetGhostDesc* d = &s->types[t].desc;
        if (!d->lag_compensation) continue;
        QV_ASSERTF(d->position.set, "netcode: lag-compensated type % has no .position", d->name);
        // Rotation is optional, but when present its 16 bytes (four floats) must lie inside the
        // named component, since they are read from there at rewind time.
        if (d->rotation.set) {
            QV_ASSERTF(d->rotation.component < d->component_count &&
                           d->components[d->rotation.component]->size >= d->rotation.offset + 16,
                       "netcode: ghost type % names a rotation outside its components", d->name);
        }
        h->type_flags[t] = 1;
        for (u32 c = 0; c < d->component_count; c++) {
            if (d->components[c]->size > largest) largest = d->components[c]->size;
        }
    }
    const NetLagSettings* in = &desc->lag;
    h->tick_rate = in->tick_rate ? in->tick_rate : NET_LAG_DEFAULT_RATE;
    h->history_ms = in->history_ms ? in->history_ms : NET_LAG_DEFAULT_MS;
    h->net_interval = in->net_interval ? in->net_interval : 1;
    h->extrapolate_ticks = in->extrapolate_ticks ? in->extrapolate_ticks : NET_LAG_DEFAULT_EXTRAPOLATE;
    h->cell_size = in->cell_size > 0 ? in->cell_size : NET_LAG_DEFAULT_CELL;
    h->history_ticks = net_lag_history_ticks(h->tick_rate, h->history_ms, h->net_interval);
    // Rounds up to a multiple of 16, so a largest component of 20 bytes gives 32.
    h->largest_component = (largest + 15) & ~15u;
    // Ten seconds of ticks: 600 entries at rate 60.
    h->rewind_log_length = h->tick_rate * 10;
    // Ghost ids start at 1 and index these arrays directly, so one extra entry is needed for id
    // max_ghosts. Id 0 means no ghost.
    u64 ids = (u64)s->max_ghosts + 1;
    h->ghosts = (NetLagGhost*)net_alloc(a, sizeof(NetLagGhost) * ids);
    h->kill_stamps = (u32*)net_alloc(a, 4 * ids);
    h->conns = (NetLagConn*)net_alloc(a, sizeof(NetLagConn) * s->max_connections);
    h->centres = (f32*)net_alloc(a, 12 * ids);
    h->halves = (f32*)net_alloc(a, 12 * ids);
    h->ids = (u64*)net_alloc(a, 8 * ids);
    h->bigs = (NetLagBig*)net_alloc(a, sizeof(NetLagBig) * ids);
    s->lag = h;
    lag_grid_make(h, s);
}

void net_lag_destroy(NetcodeServer* s) {
    NetLagHistory* h = s->lag;
    if (!h) return;
    Allocator* a = s->alloc;
    // Connections are closed first because closing goes through s->lag and the conns array, both
    // of which are given up below.
    for (u32 r = 0; r < s->max_connections; r++) net_lag_conn_close(s, r);
    for (u32 t = 0; t < s->type_count; t++) net_free(a, h->hitboxes[t]);
    spatial_grid_free(&h->grid, a);
    void* arrays[] = {h->type_flags, h->hitboxes, h->hitbox_counts, h->hitbox_radius, h->ghosts, h->kill_stamps,
                      h->conns,      h->centres,  h->halves,        h->ids,           h->bigs,   h};
    for (void* p : arrays) net_free(a, p);
    s->lag = nullptr;
}

// The gate for per-connection work: null without a history, for a row past the capacity, or for a
// connection that is not open.
static NetLagConn* lag_conn(const NetcodeServer* s, u32 row) {
    if (!s->lag || row >= s->max_connections || !s->lag->conns[row].open) return nullptr;
    return &s->lag->conns[row];
}

void net_lag_conn_open(NetcodeServer* s, u32 row) {
    if (!s->lag || row >= s->max_connections) return;
    NetLagConn* c = &s->lag->conns[row];
    // Opening a row that is still open frees its old ring and log first; the memset below would
    // otherwise lose those pointers.
    if (c->open) net_lag_conn_close(s, row);
    memset(c, 0, sizeof(*c));
    c->ring_capacity = NET_LAG_RING_START;
    c->ring = (u32*)net_alloc(s->alloc, 4ull * c->ring_capacity);
    c->rewind_log = (NetLagRewindEntry*)net_alloc(s->alloc, sizeof(NetLagRewindEntry) * s->lag->rewind_log_length);
    c->open = 1;
}

void net_lag_conn_close(NetcodeServer* s, u32 row) {
    NetLagConn* c = lag_conn(s, row);
    if (!c) return;
    net_free(s->alloc, c->ring);
    net_free(s->alloc, c->rewind_log);
    // Also clears open, so a second close finds no connection and frees nothing twice.
    memset(c, 0, sizeof(*c));
}

// Keeps the ring, its capacity and the rewind log allocated. Setting the write position to 0 is
// sound because the runs are emptied along with it, so no run still points into the ring.
void net_lag_conn_reset(NetcodeServer* s, u32 row) {
    NetLagConn* c = lag_conn(s, row);
    if (!c) return;
    memset(c->runs, 0, sizeof(c->runs));
    memset(c->views, 0, sizeof(c->views));
    c->ring_write = 0;
    NetKnownSet* set = &s->connections[row].known;
    for (u32 i = 0; i < set->count; i++) set->acks[i].lag_tick = 0;
}

void net_lag_ghost_reset(NetcodeServer* s, u32 id) {
    if (!s->lag || id == 0 || id > s->max_ghosts) return;
    memset(&s->lag->ghosts[id], 0, sizeof(NetLagGhost));
    s->lag->kill_stamps[id] = 0;
}

void net_lag_ghost_killed(NetcodeServer* s, u32 id) {
    NetLagHistory* h = s->lag;
    if (!h || id == 0 || id > s->max_ghosts || !h->type_flags[s->ghosts[id].type]) return;
    // An existing stamp means the history already holds its reference, so a repeated kill neither
    // moves the stamp nor takes a second one. A ghost without a recorded position has nothing to
    // rewind to and is let go at once.
    if (h->kill_stamps[id] || !h->ghosts[id].has_last) return;
    h->kill_stamps[id] = s->current_tick;
    net_ghost_ref(s, id);
}

// ---- View records ----

NetLagViewRecord* net_lag_view_ring(NetcodeServer* s, u32 row) {
    NetLagConn* c = lag_conn(s, row);
    return c ? c->views : nullptr;
}

const NetLagViewRecord* net_lag_view_find(const NetLagViewRecord* ring, u32 tick) {
    // The mask works as a modulo because the ring size is a power of two: tick 130 lands in slot
    // 2. The slot may hold another tick, hence the comparison that follows.
    const NetLagViewRecord* r = &ring[tick & (NET_LAG_VIEWS - 1)];
    if (r->tick == tick && r->newest) return r;
    const NetLagViewRecord* best = nullptr;
    i32 best_d = 0;
    // No exact record, so the whole ring is scanned for the closest earlier one. For tick 100 with
    // records at 97 and 103, 103 is at distance -3 and is skipped, and 97 wins at distance 3.
    // Records 64 or more ticks back are stale leftovers.
    for (u32 k = 0; k < NET_LAG_VIEWS; k++) {
        const NetLagViewRecord* q = &ring[k];
        if (!q->newest || !q->tick) continue;
        i32 d = net_tick_distance(tick, q->tick);
        if (d < 0 || d >= (i32)NET_LAG_VIEWS) continue;
        if (!best || d < best_d) {
            best = q;
            best_d = d;
        }
    }
    return best;
}

void net_lag_view_write(BitWriter* w, const NetLagViewRecord* r, u32* previous, u32 base) {
    // Unsigned, because records go out newest first and so none is later than the previous one.
    // With previous 100 and a record of tick 98 this writes 2. The two distances after it can have
    // either sign.
    net_write_v1(w, (u32)net_tick_distance(*previous, r->tick));
    net_write_signed_v1(w, net_tick_distance(base, r->newest));
    net_write_signed_v1(w, net_tick_distance(r->newest, r->interp_tick));
    bit_writer_write_u32(w, r->fraction & 0xFFFF, 16);
    *previous = r->tick;
}

// The records the section carries, newest first; returns their number (at most 32).
static u32 lag_views_pick(const NetLagViewRecord* ring, u32 newest, u32 count, u32 walk, const NetLagViewRecord** out) {
    if (count > NET_LAG_MAX_VIEW_RECORDS) count = NET_LAG_MAX_VIEW_RECORDS;
    u32 n = 0;
    if (walk) {
        // The record of each tick, or else the latest one before it (a frame may span ticks).
        for (u32 t = newest; n < count && t;) {
            const NetLagViewRecord* r = net_lag_view_find(ring, t);
            if (!r) break;
            out[n++] = r;
            // Continues below the record found, not below t, so one record standing in for several
            // ticks is sent once. With records at 100 and 97, the walk takes 100, finds 97 for
            // tick 99, and goes on from 96.
            t = net_tick_sub(r->tick, 1);
        }
        return n;
    }
    // Missing ticks still use up the count here, so gaps make the section shorter instead of
    // reaching further back.
    for (u32 k = 0; k < count && newest; k++) {
        u32 t = net_tick_sub(newest, k);
        const NetLagViewRecord* r = &ring[t & (NET_LAG_VIEWS - 1)];
        if (r->tick == t && r->newest) out[n++] = r;
    }
    return n;
}

void net_lag_views_write(BitWriter* w, const NetLagViewRecord* ring, u32 newest, u32 base, u32 count, u32 walk) {
    const NetLagViewRecord* picked[NET_LAG_MAX_VIEW_RECORDS];
    u32 n = lag_views_pick(ring, newest, count, walk, picked);
    net_write_v1(w, n);
    // Starting from newest makes the first delta 0 when the newest tick has its own record. The
    // writer moves previous along after each record.
    u32 previous = newest;
    for (u32 i = 0; i < n; i++) net_lag_view_write(w, picked[i], &previous, base);
}

// ---- Rewinds ----

void net_lag_count(u64* counters, u32 index, u64 amount) {
    // The counters are plain u64 values that several lanes may add to at once. Relaxed order
    // suffices because only the sums matter, not their order against other memory.
    if (amount) std::atomic_ref<u64>(counters[index]).fetch_add(amount, std::memory_order_relaxed);
}

// Starts from "no view" and returns that if the connection or record is missing. Otherwise it
// takes the client's record, replaces an implausible moment with the fallback, and last moves a
// moment that is too late forward. The order matters, since lateness applies to the fallback
// moment as well.
void net_lag_rewind(NetLagView* out, NetcodeServer* s, u32 row, u32 tick, u32 weight) {
    *out = {row, tick, 0, 0, 0, NET_LAG_VIEW_NONE};
    NetLagHistory* h = s->lag;
    NetLagConn* c = lag_conn(s, row);
    if (!c || !s->connections[row].in_use) return;
    const NetLagViewRecord* r = net_lag_view_find(c->views, tick);
    if (!r) return;
    u32 newest = r->newest, lowered = 0;
    out->interp_tick = r->interp_tick;
    out->fraction = (f32)(r->fraction & 0xFFFF) / 65536.0f;
    out->status = NET_LAG_VIEW_EXACT;
    u32 S = s->current_tick;
    // A client cannot hold a snapshot from after the server's current tick, so the claim is
    // lowered and the view is forced to the fallback below.
    if (S && net_tick_newer(newest, S)) {
        newest = S;
        lowered = 1;
    }
    out->newest = newest;
    i32 g = net_tick_distance(r->newest, r->interp_tick);
    // Refuses a shown tick after the newest snapshot, one over eight intervals behind it, or a
    // fraction past the newest snapshot itself. With interval 2 and newest 100, tick 84 is
    // accepted (g is 16), while 83 falls back to tick 96 with fraction 0.
    if (lowered || g < 0 || g > 8 * (i32)h->net_interval || (g == 0 && (r->fraction & 0xFFFF))) {
        out->interp_tick = net_tick_sub(newest, 2 * h->net_interval);
        out->fraction = 0;
        out->status = NET_LAG_VIEW_FALLBACK;
        net_lag_count(h->counters, NET_LAG_FALLBACKS, weight);
    }
    // Lateness: how far the client's newest snapshot lay behind the server when the record arrived,
    // plus how much older the record is than the command tick asked for. Computed in 64 bits: a
    // hostile record may name ticks half the cycle away.
    i64 k = (i64)net_tick_distance(r->arrival ? r->arrival : tick, newest) + net_tick_distance(tick, r->tick);
    // With 17 history ticks, newest 100, arrival 120 and a record of exactly the asked tick, k is
    // 20 and the moment moves 3 ticks forward. The fraction is kept.
    if (k > (i64)h->history_ticks) {
        i64 move = k - h->history_ticks;
        out->interp_tick = net_tick_add(out->interp_tick, move > 0x7FFFFFFF ? 0x7FFFFFFFu : (u32)move);
        // Replaces a fallback status, so such a view adds to both counters but reports only the
        // clamp.
        out->status = NET_LAG_VIEW_CLAMPED;
        net_lag_count(h->counters, NET_LAG_CLAMPS, weight);
    }
}

void net_lag_rewind_log(NetcodeServer* s, u32 tick) {
    NetLagHistory* h = s->lag;
    if (!h || !tick) return;
    for (u32 row = 0; row < s->max_connections; row++) {
        NetLagConn* c = lag_conn(s, row);
        if (!c || !s->connections[row].in_use) continue;
        NetLagView v;
        // Weight 0 keeps this bookkeeping out of the fallback and clamp counters.
        net_lag_rewind(&v, s, row, tick, 0);
        // The tick is stored with the entry because slots are reused; readers compare it to tell a
        // current entry from an older one.
        c->rewind_log[tick % h->rewind_log_length] = {tick, v.status ? v.interp_tick : 0, v.fraction};
    }
}

u32 netcode_server_lag_history(const NetcodeServer* s, u32 connection, u32 first, u32 last, NetLagRewindEntry* out,
                               u32 capacity) {
    const NetLagConn* c = lag_conn(s, connection);
    if (!c || !s->connections[connection].in_use || !c->rewind_log || !first || !last) return 0;
    if (net_tick_newer(first, last)) return 0;
    const u32 length = s->lag->rewind_log_length;
    // Keeps the span within one turn of the log. With length 600, first 100 and last 1000, first
    // becomes 401, which leaves exactly 600 ticks.
    if ((u32)net_tick_distance(last, first) >= length) first = net_tick_sub(last, length - 1);
    u32 n = 0;
    // Ends on equality with last, after handling it, because ticks wrap and a plain less-than test
    // would fail across the wrap.
    for (u32 tick = first; n < capacity; tick = net_tick_add(tick, 1)) {
        const NetLagRewindEntry& e = c->rewind_log[tick % length];
        if (e.tick == tick) out[n++] = e;
        if (tick == last) break;
    }
    return n;
}

// ---- Snapshot runs ----

u32 net_lag_view_oldest(const NetServerConnection* connection, const NetLagConn* lag, u32 a) {
    // Slots are filled in ring order, so walking up from the slot to be written next meets the
    // oldest snapshot first. Slot a itself is left out, as its run is about to be replaced.
    for (u32 i = 1; i < NET_SENT_SNAPSHOTS; i++) {
        u32 k = (a + i) % NET_SENT_SNAPSHOTS;
        if (connection->sent[k].tick && (lag->runs[k].count || lag->runs[k].removed)) return k;
    }
    return NET_LAG_NONE;
}

u32 net_lag_ring_room(const NetcodeServer* s, u32 row) {
    const NetLagConn* c = lag_conn(s, row);
    if (!c) return 0;
    const NetServerConnection* conn = &s->connections[row];
    u32 oldest = net_lag_view_oldest(conn, c, conn->sent_next);
    if (oldest == NET_LAG_NONE) return c->ring_capacity - 1;
    // Entries from the oldest run's start up to the write position are in use. With capacity 2048,
    // start 2000 and write position 10, that is 58, leaving room for 1989. One entry stays free,
    // since a completely full ring would have equal positions and look empty.
    u32 used = (c->ring_write + c->ring_capacity - c->runs[oldest].start) % c->ring_capacity;
    return c->ring_capacity - used - 1;
}

// Only notes the wish; the ring is not reallocated here. The target derives from the present
// capacity, so repeated calls before the prepass do not double it again. It saturates at all ones
// instead of overflowing.
u32 net_lag_ring_grow(NetcodeServer* s, u32 row) {
    NetLagConn* c = lag_conn(s, row);
    if (!c) return 0;
    u32 want = c->ring_capacity > 0x7FFFFFFFu ? 0xFFFFFFFFu : 2 * c->ring_capacity;
    if (c->ring_wanted < want) c->ring_wanted = want;
    return c->ring_wanted;
}

// Reads s->lag without a check, so callers must have established that a history exists.
static u32 lag_tracked(const NetcodeServer* s, u32 id) {
    return id && id <= s->max_ghosts && s->lag->type_flags[s->ghosts[id].type];
}

void net_lag_run_begin(NetcodeServer* s, u32 row, u32 slot) {
    NetLagConn* c = lag_conn(s, row);
    if (!c || slot >= NET_SENT_SNAPSHOTS) return;
    // The slot is being written again: its old run no longer holds ring room.
    c->runs[slot] = {c->ring_write, 0, 0, 0};
    // Worked out once per run and counted down by each push, which spares a scan of the slots for
    // every ghost.
    c->run_room = net_lag_ring_room(s, row);
}

void net_lag_run_push(NetcodeServer* s, u32 row, u32 slot, u32 id, u32 removed) {
    NetLagConn* c = lag_conn(s, row);
    if (!c || slot >= NET_SENT_SNAPSHOTS || !lag_tracked(s, id)) return;
    NetLagRun* run = &c->runs[slot];
    if (!c->run_room) {
        // Ghosts past the room go unrecorded (a rewind then treats this snapshot as not carrying
        // them); the ring grows in the next prepass.
        net_lag_ring_grow(s, row);
        return;
    }
    // Carried ghosts come first: one pushed after a removal would land inside the removed list.
    if (!removed && run->removed) return;
    c->run_room--;
    u32 in_list = removed ? run->removed : run->count;
    // Compares with the entry just written, but only within the same list, since the removed list
    // starts its own order. Pushing 5, 9, 7 sets the flag at 7; an equal id sets it too.
    if (in_list && c->ring[(c->ring_write + c->ring_capacity - 1) % c->ring_capacity] >= id) run->unsorted = 1;
    c->ring[c->ring_write] = id;
    c->ring_write = (c->ring_write + 1) % c->ring_capacity;
    if (removed)
        run->removed++;
    else
        run->count++;
}

// Must run while the slot still holds its old tick and run, so before net_lag_run_begin for that
// slot. The loop covers only the carried ghosts at the front of the run, not the removed ones
// after them.
void net_lag_view_ack(NetcodeServer* s, u32 row, u32 slot) {
    NetLagConn* c = lag_conn(s, row);
    if (!c || slot >= NET_SENT_SNAPSHOTS) return;
    NetServerConnection* conn = &s->connections[row];
    u32 tick = conn->sent[slot].tick;
    const NetLagRun* run = &c->runs[slot];
    if (!tick) return;
    for (u32 i = 0; i < run->count; i++) {
        u32 id = c->ring[(run->start + i) % c->ring_capacity];
        i32 at = net_known_find(&conn->known, id);
        if (at < 0 || conn->known.entries[at].state == NET_KNOWN_REMOVED) continue;
        NetKnownAck* a = &conn->known.acks[at];
        // Snapshots may be acknowledged out of order, so a ghost's lag tick only ever moves to a
        // newer one.
        if (!a->lag_tick || net_tick_newer(tick, a->lag_tick)) a->lag_tick = tick;
    }
}

void net_lag_prepass(NetcodeServer* s) {
    NetLagHistory* h = s->lag;
    if (!h) return;
    for (u32 row = 0; row < s->max_connections; row++) {
        NetLagConn* c = lag_conn(s, row);
        if (!c || c->ring_wanted <= c->ring_capacity) continue;
        u32 cap = c->ring_capacity;
        while (cap < c->ring_wanted && cap <= 0x7FFFFFFFu) cap *= 2;
        u32* grown = (u32*)net_alloc(s->alloc, 4ull * cap);
        const NetServerConnection* conn = &s->connections[row];
        u32 oldest = net_lag_view_oldest(conn, c, conn->sent_next);
        // Copying starts at the oldest run still in use, or at the write position when there is
        // none, which makes live 0.
        u32 base = oldest == NET_LAG_NONE ? c->ring_write : c->runs[oldest].start;
        u32 old = c->ring_capacity, live = (c->ring_write + old - base) % old;
        // Unwraps the ring so the oldest entry lands at index 0. With old capacity 2048, base 2000
        // and write position 10, entries 2000 to 2047 go to 0 to 47 and entries 0 to 9 to 48 to
        // 57.
        for (u32 k = 0; k < live; k++) grown[k] = c->ring[(base + k) % old];
        // Run starts shift by the same amount, modulo the old capacity: in that example a run
        // starting at 5 now starts at 53. Without this the runs would name the wrong ghosts.
        for (u32 k = 0; k < NET_SENT_SNAPSHOTS; k++) c->runs[k].start = (c->runs[k].start + old - base) % old;
        net_free(s->alloc, c->ring);
        c->ring = grown;
        c->ring_capacity = cap;
        c->ring_write = live;
        // Clears the request, so the ring is not reallocated again until a writer asks for more.
        c->ring_wanted = 0;
    }
}
