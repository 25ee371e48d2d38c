// Lag history upkeep: each update's per-ghost lag records and the entries of the lag grid.
#include <math.h>
#include <string.h>

#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_time.h"

// A ghost that stopped being live keeps taking part while the history can still show it alive.
static u32 lag_kill_stamp_valid(const NetLagHistory* h, u32 stamp, u32 tick) {
    // A stamp of 0 means none is set. The limit is inclusive: with history_ticks at 32, a stamp of
    // 100 holds through tick 132 and lapses at 133.
    return stamp && net_tick_distance(tick, stamp) <= (i32)h->history_ticks;
}

static void lag_record_update(NetLagHistory* h, NetLagGhost* g, const f32 p[3], u32 b, u32 change_tick) {
    // The buckets form a ring, and bucket_id tells whether the slot already belongs to b or still
    // holds an older bucket that must be started afresh.
    u32 k = b % NET_LAG_BUCKETS;
    if (g->bucket_id[k] == b) {
        for (u32 a = 0; a < 3; a++) {
            if (p[a] < g->bucket_min[k][a]) g->bucket_min[k][a] = p[a];
            if (p[a] > g->bucket_max[k][a]) g->bucket_max[k][a] = p[a];
        }
    } else {
        g->bucket_id[k] = b;
        memcpy(g->bucket_min[k], p, 12);
        memcpy(g->bucket_max[k], p, 12);
        g->bucket_step[k] = 0;
    }
    // The step is measured from the previous sample even when that fell in an earlier bucket, so
    // movement across a bucket border counts in the new one. Without a last sample there is
    // nothing to measure from.
    if (g->has_last) {
        f32 dx = p[0] - g->last[0], dy = p[1] - g->last[1], dz = p[2] - g->last[2];
        f32 step = sqrtf(dx * dx + dy * dy + dz * dz);
        if (step > g->bucket_step[k]) g->bucket_step[k] = step;
    }
    memcpy(g->last, p, 12);
    g->has_last = 1;
    // Bit 63 is about to be shifted out, so it has to be read before the next line. If it marked a
    // change, that change is lost from the mask and dropped_tick is noted instead.
    if (h->dropped_tick && (g->change_mask >> 63 & 1)) g->discontinuity_tick = h->dropped_tick;
    // Bit 0 stands for this update: a mask of binary 101 becomes 1010 when the change tick is the
    // same as last time, and 1011 when it differs.
    g->change_mask = g->change_mask << 1 | (u64)(change_tick != g->last_change_tick);
    g->last_change_tick = change_tick;
}

// The swept box of the buckets of the last 80 updates: centre and half-extents; 0 when none.
static u32 lag_record_box(const NetLagHistory* h, const NetLagGhost* g, u32 b, f32 reach, f32 centre[3],
                          f32 half[3]) {
    f32 lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0}, step = 0;
    u32 any = 0;
    for (u32 k = 0; k < NET_LAG_BUCKETS; k++) {
        u32 id = g->bucket_id[k];
        // Id 0 marks a slot never filled. The subtraction is unsigned, so an id ahead of b wraps
        // to a huge value and is dropped along with the stale ones.
        if (!id || b - id >= NET_LAG_BUCKETS) continue;
        for (u32 a = 0; a < 3; a++) {
            if (!any || g->bucket_min[k][a] < lo[a]) lo[a] = g->bucket_min[k][a];
            if (!any || g->bucket_max[k][a] > hi[a]) hi[a] = g->bucket_max[k][a];
        }
        if (g->bucket_step[k] > step) step = g->bucket_step[k];
        any = 1;
    }
    if (!any) return 0;
    // Room for extrapolating at the largest step seen, plus the hitbox radius and a little slack.
    // With extrapolate_ticks 2, step 0.5 and reach 1, grow is 3 * 0.5 + 1 + 0.001 = 2.501.
    f32 grow = (f32)(h->extrapolate_ticks + 1) * step + reach + 0.001f;
    for (u32 a = 0; a < 3; a++) {
        centre[a] = (lo[a] + hi[a]) * 0.5f;
        half[a] = (hi[a] - lo[a]) * 0.5f + grow;
    }
    return 1;
}

void net_lag_ghosts_update(NetcodeServer* s, u32 lane, u32 lanes, u32 range_start, u32 range_end) {
    NetLagHistory* h = s->lag;
    if (!h || lane >= NET_MAX_LANES) return;
    NetLagLane* L = &h->lanes[lane];
    *L = {range_start, range_end, 0, 0, {0, 0, 0}};
    // Only lane 0 writes the shared count; everything else a lane counts goes into its own
    // NetLagLane.
    if (lane == 0) h->lane_count = lanes < NET_MAX_LANES ? lanes : NET_MAX_LANES;
    // The added 1 keeps bucket ids from starting at 0, which lag_record_box reads as an empty
    // slot.
    u32 b = s->update_count / NET_LAG_BUCKET_UPDATES + 1;
    u32 tick = s->current_tick;
    // Ids are one above the array slots: the range covers ids range_start + 1 to range_end, but
    // slots range_start to range_end - 1.
    for (u32 id = range_start + 1; id <= range_end; id++) {
        const NetGhostRecord* r = &s->ghosts[id];
        if (r->state == GHOST_FREE || !h->type_flags[r->type]) continue;
        NetLagGhost* g = &h->ghosts[id];
        if (r->state == GHOST_LIVE) {
            lag_record_update(h, g, &s->positions[3ull * id], b, r->change_tick);
        } else if (!lag_kill_stamp_valid(h, h->kill_stamps[id], tick)) {
            // The history can no longer show it alive: the kill step's reference goes (once; the
            // record is cleared so that nothing stamps it again).
            if (h->kill_stamps[id]) {
                h->kill_stamps[id] = 0;
                g->has_last = 0;
                net_ghost_unref(s, id);
            }
            continue;
        }
        f32 centre[3], half[3];
        if (!lag_record_box(h, g, b, h->hitbox_radius[r->type], centre, half)) continue;
        // Keeping boxes wider than a cell out of the grid means no grid entry's half-extent, and
        // so no margin, exceeds cell_size.
        u32 big = half[0] > h->cell_size || half[1] > h->cell_size || half[2] > h->cell_size;
        if (big) {
            NetLagBig* e = &h->bigs[range_start + L->big_count++];
            for (u32 a = 0; a < 3; a++) {
                e->min[a] = centre[a] - half[a];
                e->max[a] = centre[a] + half[a];
            }
            e->id = id;
            continue;
        }
        // Grid entries fill the lane's slots from the top down. With a range of 100 to 200, the
        // first goes to 199 and the second to 198. A ghost adds at most one entry, so the lane
        // never leaves its range.
        u32 at = range_end - 1 - L->grid_count++;
        memcpy(&h->centres[3ull * at], centre, 12);
        memcpy(&h->halves[3ull * at], half, 12);
        h->ids[at] = id;
        for (u32 a = 0; a < 3; a++) {
            if (half[a] > L->half_max[a]) L->half_max[a] = half[a];
        }
    }
}

void net_lag_grid_input(NetcodeServer* s) {
    NetLagHistory* h = s->lag;
    if (!h) return;
    h->margin[0] = h->margin[1] = h->margin[2] = 0;
    // The lanes must all have finished net_lag_ghosts_update by now, since their counts and maxima
    // are read here.
    for (u32 l = 0; l < h->lane_count; l++) {
        const NetLagLane* L = &h->lanes[l];
        // Filling downwards leaves the entries contiguous up to the range's end, so two entries in
        // a range ending at 200 start at 198.
        u32 first = L->end - L->grid_count;
        h->inputs[l] = {&h->centres[3ull * first], 12, &h->ids[first], L->grid_count, &h->halves[3ull * first], 12};
        for (u32 a = 0; a < 3; a++) {
            if (L->half_max[a] > h->margin[a]) h->margin[a] = L->half_max[a];
        }
    }
    spatial_grid_set_inputs(&h->grid, h->inputs, h->lane_count);
    h->grid_filled = 1;
    net_lag_rewind_log(s, s->current_tick);
}
