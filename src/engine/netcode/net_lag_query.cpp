// Lag-compensated queries: hitbox tables, the candidate search over the lag grid, the pose and
// components of a ghost at a connection's view, the cast against the world and the rewound ghosts,
// and the overlap of a placed shape with them.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_time.h"
#include "engine/physics_dispatch/physics_dispatch.h"
#include "engine/physics_dispatch/physics_shape_query.h"
#include "lib/memory.h"
#include "lib/quat.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// ---- Hitboxes and filters ----

u32 netcode_server_lag_hitboxes(NetcodeServer* s, u32 type, const NetLagHitbox* hitboxes, u32 count) {
    // The type needs a non-zero entry in type_flags, so hitboxes are refused for a type that is
    // not rewound. Returning before anything is freed leaves the previous table in force.
    NetLagHistory* h = s->lag;
    if (!h || type >= s->type_count || !h->type_flags[type]) {
        QV_LOG_ERROR("netcode",
                     "netcode_server_lag_hitboxes: type % is not lag-compensated (NET_GHOST .lag_compensation = true)",
                     type);
        return 0;
    }
    // The whole list is checked before the old table is touched: a bad entry at index 3 returns 0
    // and the type keeps the hitboxes it had.
    for (u32 i = 0; i < count; i++) {
        if (hitboxes[i].shape.type > ColliderType_Box) {
            QV_LOG_ERROR("netcode", "netcode_server_lag_hitboxes: hitbox % of type % is not a sphere, capsule or box",
                         i, type);
            return 0;
        }
    }
    // Table, count and radius are reset together, so a call with count 0 clears the type's
    // hitboxes and still returns 1.
    net_free(s->alloc, h->hitboxes[type]);
    h->hitboxes[type] = nullptr;
    h->hitbox_counts[type] = 0;
    h->hitbox_radius[type] = 0;
    if (!count) return 1;
    h->hitboxes[type] = (NetLagHitbox*)net_alloc(s->alloc, sizeof(NetLagHitbox) * count);
    memcpy(h->hitboxes[type], hitboxes, sizeof(NetLagHitbox) * count);
    h->hitbox_counts[type] = count;
    // The radius is measured from the ghost's own origin, taking the farther face on each axis. A
    // box from (-1, 0, -1) to (1, 2, 1) gives 1, 2, 1 and a reach of sqrt(6), about 2.45. Being a
    // distance from the origin, it holds for any rotation of the ghost.
    f32 reach = 0;
    for (u32 i = 0; i < count; i++) {
        const NetLagHitbox* b = &hitboxes[i];
        aabb box;
        physics_shape_aabb(&box, &b->shape, v3{b->position[0], b->position[1], b->position[2]},
                           quat{b->rotation[0], b->rotation[1], b->rotation[2], b->rotation[3]}, 1.0f);
        f32 lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z}, sum = 0;
        for (u32 a = 0; a < 3; a++) {
            f32 m = fabsf(lo[a]) > fabsf(hi[a]) ? fabsf(lo[a]) : fabsf(hi[a]);
            sum += m * m;
        }
        if (sqrtf(sum) > reach) reach = sqrtf(sum);
    }
    h->hitbox_radius[type] = reach;
    return 1;
}

// Types up to ColliderType_Box pass as they are, while a hull also needs its hull data. A null
// shape is logged under the caller's name and gives 0, like an unsupported type.
u32 net_lag_shape_ok(const Collider* shape, const char* caller) {
    if (shape && (shape->type <= ColliderType_Box || (shape->type == ColliderType_Hull && shape->hull.hull))) return 1;
    QV_LOG_ERROR("netcode", "%: a sphere, capsule, box or hull shape", caller);
    return 0;
}

// The ignored entity is compared for live ghosts alone, and 0 ignores nobody. The user filter runs
// last and is given entity 0 for a ghost that is no longer live, so it has to identify such a
// ghost by id and type.
u32 net_lag_ghost_ok(const NetcodeServer* s, const NetLagQuery* q, u32 id) {
    const NetGhostRecord* g = &s->ghosts[id];
    u32 live = g->state == GHOST_LIVE;
    if (live && q->ignore_entity && q->ignore_entity == g->entity) return 0;
    if (!live && q->live_only) return 0;
    if (q->filter && !q->filter(q->user, live ? g->entity : 0, id, g->type)) return 0;
    return 1;
}

// ---- Sweep tests ----

u32 net_lag_slab(f32 lo, f32 hi, f32 o, f32 d, f32* tmin, f32* tmax) {
    // A segment nearly parallel to the slab would divide by almost zero, so it passes or fails on
    // its start point and leaves the range as it is. Otherwise the range shrinks: lo 2, hi 4, o 0,
    // d 8 gives 0.25 to 0.5.
    if (fabsf(d) < 1e-12f) return lo <= o && o <= hi;
    f32 t1 = (lo - o) / d, t2 = (hi - o) / d;
    f32 a = t1 < t2 ? t1 : t2, b = t1 < t2 ? t2 : t1;
    if (a > *tmin) *tmin = a;
    if (b < *tmax) *tmax = b;
    return *tmax >= *tmin;
}

// Reduces box against box to a point against a grown box: the moving box touches p +- h while its
// origin lies in [p - h - hi, p + h - lo]. With p 10, h 1 and a moving box of -0.5 to 0.5 that is
// 8.5 to 11.5, so from 0 along a delta of 20 the entry is 0.425. A start already inside gives 0,
// and entry is written on success alone.
u32 net_lag_sweep_box(const f32 origin[3], const f32 delta[3], const f32 lo[3], const f32 hi[3], const f32 p[3],
                      const f32 h[3], f32* entry) {
    f32 tmin = 0, tmax = 1;
    for (u32 a = 0; a < 3; a++) {
        if (!net_lag_slab(p[a] - h[a] - hi[a], p[a] + h[a] - lo[a], origin[a], delta[a], &tmin, &tmax)) return 0;
    }
    *entry = tmin;
    return 1;
}

// ---- Candidate search ----

struct LagCandidate {
    f32 entry;
    u32 id;
};

// State of one search. origin, delta, lo and hi are borrowed from the caller and have to outlive
// it; out and seen come from the caller's arena and go with its scope.
struct LagSearch {
    const NetLagHistory* h;
    const f32* origin;
    const f32* delta;
    const f32* lo;
    const f32* hi;
    LagCandidate* out;
    u32 count;
    u32 capacity;
    u64* seen;  // a bit per ghost id: an entry met in several pieces is listed once
};

static void lag_candidate_add(LagSearch* q, u32 id, const f32 centre[3], const f32 half[3]) {
    // The bit is set before the sweep, so a rejected ghost is not tested again either. That is
    // sound because the sweep covers the whole segment, and its result does not depend on the
    // piece that found the ghost.
    if (q->seen[id / 64] >> (id % 64) & 1) return;
    q->seen[id / 64] |= 1ull << (id % 64);
    f32 entry;
    // The self-comparison refuses a NaN entry, which the ordering in lag_candidates_sort could not
    // place.
    if (!net_lag_sweep_box(q->origin, q->delta, q->lo, q->hi, centre, half, &entry) || !(entry == entry)) return;
    if (q->count < q->capacity) q->out[q->count++] = {entry, id};
}

static void lag_grid_visit(const SpatialPoint* p, void* user) {
    LagSearch* q = (LagSearch*)user;
    // The grid stores a ghost's centre as the point and its three half-extents as the payload,
    // found by the point's index times the payload stride.
    const f32* half = (const f32*)(q->h->grid.payloads + (u64)p->index * q->h->grid.payload_size);
    lag_candidate_add(q, (u32)p->id, p->position, half);
}

// By entry fraction, then ghost id: a total order, so the walk is the same on every run.
static void lag_candidates_sort(LagCandidate* c, u32 n) {
    // std::sort is not stable, so equal entries need the id to settle their order.
    std::sort(c, c + n, [](const LagCandidate& a, const LagCandidate& b) {
        return a.entry < b.entry || (a.entry == b.entry && a.id < b.id);
    });
}

// The candidates along origin + t delta (t in [0, 1]) for a moving box [lo, hi], found piece by
// piece along the segment (the pieces are about a cell long). A ghost has one entry (in the grid or
// among the big ones), listed once with its entry fraction on the whole segment. The point where
// the segment enters an entry lies in some piece, whose query box (grown by the moving box and the
// largest half-extent of the grid) holds the entry's centre: so once pieces 0..k are searched,
// every candidate entering before piece k + 1 starts is known, and a walk in entry order may stop
// at the first piece that starts beyond its best hit.
static u32 lag_search_begin(LagSearch* q, const NetcodeServer* s, const f32 origin[3], const f32 delta[3],
                            const f32 lo[3], const f32 hi[3], Arena* arena) {
    // Returns how many pieces the caller has to search, or 0 when the arena gives no memory; count
    // is 0 by then, so the list reads as empty. The big entries are added here, before any piece
    // is searched.
    const NetLagHistory* h = s->lag;
    // Ghost ids run from 1 to max_ghosts, so one extra element lets an id index the bits directly.
    // Since an id is listed at most once, the list has room for all of them.
    u32 capacity = s->max_ghosts + 1;
    *q = {h,  origin,   delta,
          lo, hi,       (LagCandidate*)arena_push(arena, sizeof(LagCandidate) * capacity, 16, 0),
          0,  capacity, (u64*)arena_push(arena, 8ull * (capacity / 64 + 1), 16, 1)};
    if (!q->out || !q->seen) return 0;
    for (u32 l = 0; l < h->lane_count; l++) {
        // Each lane owns a run of bigs beginning at its start. They are stored as min and max, and
        // are turned into centre and half-extent to share the sweep with the grid entries.
        const NetLagLane* L = &h->lanes[l];
        for (u32 i = 0; i < L->big_count; i++) {
            const NetLagBig* b = &h->bigs[L->start + i];
            f32 centre[3], half[3];
            for (u32 a = 0; a < 3; a++) {
                centre[a] = (b->min[a] + b->max[a]) * 0.5f;
                half[a] = (b->max[a] - b->min[a]) * 0.5f;
            }
            lag_candidate_add(q, b->id, centre, half);
        }
    }
    // One piece is still reported for an empty grid, so that the caller's loop runs and walks the
    // big entries.
    if (!h->grid_filled) return 1;
    f32 length = sqrtf(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
    f32 pieces = length / h->cell_size;
    // A length of 25 with cells of 10 gives 2.5, hence 3 pieces. The limit is compared as a float
    // before the conversion, so an enormous length takes the cap and does not overflow the
    // integer. At the cap, pieces grow longer than a cell.
    return pieces < (f32)(NET_LAG_MAX_PIECES - 1) ? (u32)pieces + 1 : NET_LAG_MAX_PIECES;
}

static void lag_search_piece(LagSearch* q, u32 k, u32 pieces) {
    const NetLagHistory* h = q->h;
    if (!h->grid_filled) return;
    // Piece k ends at the same fraction where piece k + 1 begins, so the query boxes leave no gap
    // along the segment. The grid is queried by centre, which is why the margin is added on both
    // sides.
    f32 t0 = (f32)k / pieces, t1 = (f32)(k + 1) / pieces, mn[3], mx[3];
    for (u32 a = 0; a < 3; a++) {
        f32 p0 = q->origin[a] + q->delta[a] * t0, p1 = q->origin[a] + q->delta[a] * t1;
        mn[a] = (p0 < p1 ? p0 : p1) + q->lo[a] - h->margin[a];
        mx[a] = (p0 < p1 ? p1 : p0) + q->hi[a] + h->margin[a];
    }
    spatial_grid_query_box(&h->grid, mn, mx, lag_grid_visit, q);
}

// ---- Pose at a view ----

static const u32* lag_current_words(const NetcodeServer* s, const NetGhostRecord* g) {
    // Current values live in pages of NET_PAGE_SLOTS slots, value_count words per slot. A page
    // that does not exist gives null, which callers treat as no state.
    const NetGhostPool* pool = &s->pools[g->type];
    const u32* page = pool->current[g->slot / NET_PAGE_SLOTS];
    return page ? page + (g->slot % NET_PAGE_SLOTS) * s->types[g->type].value_count : nullptr;
}

// The ghost's state at tick t as the pose fetch reads it; *substituted when a neighbouring state
// stood in.
static const u32* lag_state_at(const NetcodeServer* s, u32 id, u32 t, u32* substituted) {
    const NetGhostRecord* g = &s->ghosts[id];
    const u32* w = net_ghost_state_at(s, g, t);
    if (w) return w;
    if (g->state != GHOST_LIVE || !s->history_count) return nullptr;
    *substituted = 1;
    // When the last change is not newer than t, the ghost has looked the same ever since, so the
    // newest entry serves for t. A change at tick 90 makes this hold for t = 95.
    if (!net_tick_newer(g->change_tick, t)) {
        NetHistoryView v = {net_history_newest(s), nullptr, t};
        return net_view_state_at(s, &v, g->type, g->slot);
    }
    // Steps back count - 1 entries from the newest, adding the ring size to stay unsigned. In a
    // ring of 8 with the newest at 2 and 5 kept, (2 + 8 + 1 - 5) % 8 is 6, and the entries are 6,
    // 7, 0, 1, 2.
    const NetHistoryEntry* oldest =
        &s->history[(s->history_newest + NET_HISTORY_TICKS + 1 - s->history_count) % NET_HISTORY_TICKS];
    const NetLagGhost* lg = &s->lag->ghosts[id];
    u32 bit = s->history_count - 1;
    // The oldest entry may stand in only for a tick that precedes it. A tick inside the kept range
    // that had no state stays without one.
    if (!net_tick_newer(oldest->tick, t)) return nullptr;
    // A change flagged at the oldest entry means the state before it differed, and a discontinuity
    // after t means the ghost jumped in between. Either way the oldest state would misplace the
    // ghost, so there is no substitute.
    if ((bit < 64 && (lg->change_mask >> bit & 1)) ||
        (lg->discontinuity_tick && net_tick_newer(lg->discontinuity_tick, t)))
        return nullptr;
    // The view is built with the oldest entry's own tick, not t, because that is the tick the
    // words belong to.
    NetHistoryView v = {oldest, nullptr, oldest->tick};
    return net_view_state_at(s, &v, g->type, g->slot);
}

// Whether the connection acknowledged the sent snapshot.
static u32 lag_sent_acked(const NetServerConnection* c, const NetSentSnapshot* r) {
    // A resolved record carries its final answer. Otherwise the connection's ack state decides,
    // where an acked_tick of 0 means nothing was acknowledged yet.
    if (r->resolved) return r->acknowledged;
    if (!c->acked_tick) return 0;
    if (c->acked_tick == r->tick) return 1;
    i32 d = net_tick_distance(c->acked_tick, r->tick);
    // Bit d - 1 of the mask stands for the snapshot d ticks before acked_tick. With acked_tick
    // 100, tick 97 is bit 2 of word 0 and tick 30 is bit 5 of word 1. A tick newer than the ack,
    // or more than 128 behind, counts as unacknowledged.
    return d >= 1 && d <= 128 && (c->acked_mask[(d - 1) / 64] >> ((d - 1) % 64) & 1);
}

// Whether the list of n ring entries from start holds id (binary search when ascending).
static u32 lag_list_has(const NetLagConn* lc, u32 start, u32 n, u32 id, u32 sorted) {
    const u32 cap = lc->ring_capacity;
    if (!sorted) {
        for (u32 i = 0; i < n; i++) {
            if (lc->ring[(start + i) % cap] == id) return 1;
        }
        return 0;
    }
    // Searches for the first offset whose id is not below the wanted one. lo and hi are offsets
    // within the list, wrapped only when read, so a list that crosses the end of the ring still
    // appears ascending.
    u32 lo = 0, hi = n;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (lc->ring[(start + mid) % cap] < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && lc->ring[(start + lo) % cap] == id;
}

// 0 not in the run, 1 carried, 2 removed.
static u32 lag_run_find(const NetLagConn* lc, const NetLagRun* run, u32 id) {
    // A run lays its carried ids first and its removed ids directly after them, each part searched
    // on its own. Carried is looked up first and wins if an id is in both.
    if (lag_list_has(lc, run->start, run->count, id, !run->unsorted)) return 1;
    return lag_list_has(lc, (run->start + run->count) % lc->ring_capacity, run->removed, id, !run->unsorted) ? 2 : 0;
}

// A component from its words: its unpack operation, or the words as they lie.
static void lag_unpack(const NetcodeServer* s, const NetComponentDesc* cd, const u32* words, u8* out) {
    if (cd->unpack)
        cd->unpack((void*)s, words, out);
    else
        memcpy(out, words, 4ull * cd->word_count);
}

// One component from a state, a blend of two, or the current components, unpacked into dest (the
// history's largest component size); 0 when neither state holds it. a and b are scratch of that size.
static u32 lag_blend_component(const NetcodeServer* s, const NetGhostType* type, u32 c, const u32* from, const u32* to,
                               f32 w, f32 gap, u8* a, u8* b, u8* dest) {
    const NetComponentDesc* cd = type->desc.components[c];
    u32 bytes = s->lag->largest_component;
    // With first_value set, word 0 is a bit mask of the components present; without it the state
    // has no mask and all components count as present.
    u32 pa = type->first_value ? (from[0] >> c & 1) : 1, pb = type->first_value ? (to[0] >> c & 1) : 1;
    if (!pa && !pb) return 0;
    // The buffers are reused from one component to the next and are sized for the largest, so
    // clearing them keeps bytes of an earlier component out of this result.
    memset(a, 0, bytes);
    memset(b, 0, bytes);
    memset(dest, 0, bytes);
    if (pa && pb && from != to) {
        lag_unpack(s, cd, from + type->comp_first_value[c], a);
        lag_unpack(s, cd, to + type->comp_first_value[c], b);
        if (cd->interpolate) {
            cd->interpolate((void*)s, a, b, w, gap, dest);
        } else {
            // A component without an interpolate operation steps instead of blending: the older
            // value holds at w = 0.9 and the newer one takes over at w = 1.
            memcpy(dest, w < 1.0f ? a : b, bytes);
        }
    } else {
        // Reached when one state lacks the component or both are the same state. The value is
        // taken whole and the weight plays no part, so callers may pass any w with from == to.
        lag_unpack(s, cd, (pa ? from : to) + type->comp_first_value[c], dest);
    }
    return 1;
}

// The states a view of the ghost reads and their blend (weight, gap in ticks): an outcome 1..5, 0
// when there are none.
static u32 lag_view_states(NetcodeServer* s, const NetLagQuery* q, u32 id, const u32** out_from, const u32** out_to,
                           f32* out_w, f32* out_gap) {
    // Picks the two states between which the connection's view lies. Outcomes: 1 both from
    // history, 2 current state without consulting the view's history, 3 current state because no
    // acknowledged snapshot serves, 4 a neighbouring state stood in, 5 a single state without
    // blending. The out parameters are written only for a non-zero outcome.
    NetLagHistory* h = s->lag;
    if (!h || id == 0 || id > s->max_ghosts) return 0;
    const NetGhostRecord* g = &s->ghosts[id];
    const NetGhostType* type = &s->types[g->type];
    u32 live = g->state == GHOST_LIVE;
    const NetLagView* v = &q->view;
    u32 mode = type->desc.prediction, row = v->connection;
    u32 outcome = 0;
    const u32 *from = nullptr, *to = nullptr;
    f32 w = 0, gap = 0;
    // A ghost that the viewer predicts is taken at its current state, as is any ghost when the
    // view is empty or its connection is not open. Owners are stored as row + 1, so 0 matches no
    // connection. The row is range checked before it indexes conns.
    if (mode == NET_PREDICT_ALL || (mode == NET_PREDICT_OWNER && g->owner == row + 1) ||
        v->status == NET_LAG_VIEW_NONE || row >= s->max_connections || !h->conns[row].open) {
        if (!live || !(from = to = lag_current_words(s, g))) return 0;
        outcome = 2;
    } else {
        const NetServerConnection* c = &s->connections[row];
        const NetLagConn* lc = &h->conns[row];
        // Collects, newest first, the ticks of acknowledged snapshots that carried the ghost. The
        // extra element leaves room for the lag_tick added after the loop.
        u32 ticks[NET_LAG_MAX_TICKS + 1], n = 0, gone = 0, last_examined = 0;
        for (u32 i = 0; i < NET_SENT_SNAPSHOTS && n < NET_LAG_MAX_TICKS; i++) {
            // sent_next is the slot to be written next, so the slot before it holds the newest
            // snapshot. With 8 slots and sent_next 3, the walk goes 2, 1, 0, 7 and so on.
            u32 k = (c->sent_next + NET_SENT_SNAPSHOTS - 1 - i) % NET_SENT_SNAPSHOTS;
            const NetSentSnapshot* r = &c->sent[k];
            // Tick 0 marks an unused slot. Stopping at snapshots older than the spawn keeps an
            // earlier ghost that had the same id out of the list.
            if (!r->tick || net_tick_newer(g->spawn_tick, r->tick)) break;
            last_examined = r->tick;
            if (net_tick_newer(r->tick, v->newest) || !lag_sent_acked(c, r)) continue;
            u32 found = lag_run_find(lc, &lc->runs[k], id);
            // Going backwards, a removal met before any carrying snapshot means the viewer no
            // longer had the ghost. Met after one, it only ends the list, since states before the
            // removal must not be blended with later ones.
            if (found == 2) {
                gone = n == 0;
                break;
            }
            if (found == 1) {
                ticks[n++] = r->tick;
                // Two ticks are required even when the first already lies at or before the view,
                // because extrapolation takes its span from the pair.
                if (n >= 2 && !net_tick_newer(ticks[n - 1], v->interp_tick)) break;
            }
        }
        // lag_tick can extend the list past what the sent ring still holds. It is accepted if it
        // lies within the view and the ghost's life, is no newer than the last snapshot examined,
        // and is strictly older than the last tick collected, which keeps ticks descending.
        i32 at = net_known_find(&c->known, id);
        u32 lt = at >= 0 ? c->known.acks[at].lag_tick : 0;
        if (!gone && lt && !net_tick_newer(lt, v->newest) && !net_tick_newer(g->spawn_tick, lt) &&
            (!last_examined || !net_tick_newer(lt, last_examined)) && (!n || net_tick_newer(ticks[n - 1], lt))) {
            ticks[n++] = lt;
        }
        if (!n || gone) {
            if (!live || !(from = to = lag_current_words(s, g))) return 0;
            outcome = 3;
        } else {
            // The oldest tick is the default for both ends, with weight 0: it stays when the view
            // lies before all the ticks collected, so the ghost is held there and not extrapolated
            // backwards.
            u32 a = ticks[n - 1], b = ticks[n - 1];
            for (u32 i = 0; i < n; i++) {
                f32 d = (f32)net_tick_distance(v->interp_tick, ticks[i]) + v->fraction;
                if (d < 0) continue;
                // The view is at or past the newest tick, so the motion of the last pair continues
                // with a weight above 1. Ticks 100 and 96 with a view at 102.5 give 1 + 2.5 / 4 =
                // 1.625, or 1.5 if extrapolate_ticks is 2. A single tick gives weight 1 and no
                // gap.
                if (i == 0) {
                    a = n > 1 ? ticks[1] : ticks[0];
                    b = ticks[0];
                    i32 span = n > 1 ? net_tick_distance(ticks[0], ticks[1]) : 0;
                    f32 ahead = d < (f32)h->extrapolate_ticks ? d : (f32)h->extrapolate_ticks;
                    w = span > 0 ? 1.0f + ahead / (f32)span : 1.0f;
                    gap = (f32)(span > 0 ? span : 0);
                } else {
                    // The view lies between two ticks. With 100 and 96 and a view at 97.5, d is
                    // 1.5, the weight 0.375 and the gap 4.
                    a = ticks[i];
                    b = ticks[i - 1];
                    i32 span = net_tick_distance(b, a);
                    w = span > 0 ? d / (f32)span : 0;
                    gap = (f32)(span > 0 ? span : 0);
                }
                break;
            }
            u32 sub = 0;
            from = lag_state_at(s, id, a, &sub);
            to = lag_state_at(s, id, b, &sub);
            outcome = sub ? 4 : 1;
            // With either end missing there is nothing to blend, so one state is used: the one at
            // the view's tick, else, for a live ghost, the newest in the history. Without that the
            // query fails.
            if (!from || !to) {
                u32 ignored = 0;
                const u32* one = lag_state_at(s, id, v->interp_tick, &ignored);
                if (!one && live && s->history_count) {
                    NetHistoryView nv = {net_history_newest(s), nullptr, 0};
                    one = net_view_state_at(s, &nv, g->type, g->slot);
                }
                if (!one) return 0;
                from = to = one;
                w = 0;
                outcome = 5;
            }
        }
    }
    *out_from = from;
    *out_to = to;
    *out_w = w;
    *out_gap = gap;
    return outcome;
}

// Writes component c at out + c * stride, so unselected components leave holes and stride has to
// be at least the size of the largest selected one. A selected component that neither state holds
// fails the call with 0, though earlier ones may already be in out.
u32 net_lag_component_rewind(NetcodeServer* s, const NetLagQuery* q, u32 id, u32 mask, u8* out, u32 stride) {
    const u32 *from, *to;
    f32 w, gap;
    u32 outcome = lag_view_states(s, q, id, &from, &to, &w, &gap);
    if (!outcome) return 0;
    const NetGhostType* type = &s->types[s->ghosts[id].type];
    u32 bytes = s->lag->largest_component;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // One block in three parts: two scratch buffers for the blend, then its result.
    u8* a = (u8*)arena_push(scope.arena, 3ull * bytes, 16, 1);
    u32 ok = 1;
    for (u32 c = 0; c < type->desc.component_count && ok; c++) {
        if (!(mask >> c & 1)) continue;
        // The gap is turned from ticks into seconds for the interpolate operation: 4 ticks at a
        // rate of 60 are about 0.067.
        ok = lag_blend_component(s, type, c, from, to, w, gap / (f32)s->lag->tick_rate, a, a + bytes, a + 2ull * bytes);
        if (ok) memcpy(out + (u64)c * stride, a + 2ull * bytes, type->desc.components[c]->size);
    }
    temp_alloc_scope_end(&scope);
    if (!ok) return 0;
    // The pose counters follow the order of the outcomes, so outcome 1 lands on
    // NET_LAG_POSE_HISTORY and outcome 5 four further on. Renumbering one requires the same of the
    // other.
    net_lag_count(s->lag->counters, NET_LAG_POSE_HISTORY + outcome - 1, 1);
    return outcome;
}

// Blends only the components that hold position and rotation. A type without a rotation field gets
// the identity. On a failure after the states were found, rotation may already be overwritten, so
// callers must go by the return value.
u32 net_lag_pose(NetcodeServer* s, const NetLagQuery* q, u32 id, f32 position[3], f32 rotation[4]) {
    const u32 *from, *to;
    f32 w, gap;
    u32 outcome = lag_view_states(s, q, id, &from, &to, &w, &gap);
    if (!outcome) return 0;
    const NetGhostType* type = &s->types[s->ghosts[id].type];
    const NetGhostDesc* d = &type->desc;
    rotation[0] = rotation[1] = rotation[2] = 0;
    rotation[3] = 1;
    u32 bytes = s->lag->largest_component;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u8* a = (u8*)arena_push(scope.arena, 3ull * bytes, 16, 1);
    u8* value = a + 2ull * bytes;
    f32 seconds = gap / (f32)s->lag->tick_rate;
    u32 ok = lag_blend_component(s, type, d->position.component, from, to, w, seconds, a, a + bytes, value);
    // Position has to be copied out before the rotation is blended, because the second blend
    // clears and reuses the same buffers.
    if (ok) memcpy(position, value + d->position.offset, 12);
    if (ok && d->rotation.set) {
        ok = lag_blend_component(s, type, d->rotation.component, from, to, w, seconds, a, a + bytes, value);
        if (ok) memcpy(rotation, value + d->rotation.offset, 16);
    }
    temp_alloc_scope_end(&scope);
    if (!ok) return 0;
    net_lag_count(s->lag->counters, NET_LAG_POSE_HISTORY + outcome - 1, 1);
    return outcome;
}

// ---- Casts ----

void net_lag_hitbox_pose(const NetLagHitbox* hb, const f32 position[3], const f32 rotation[4], f32 out_position[3],
                         f32 out_rotation[4]) {
    f32 offset[3];
    quat_rotate(offset, rotation, hb->position);  // normalises; a zero rotation turns it to nothing
    for (u32 a = 0; a < 3; a++) out_position[a] = position[a] + offset[a];
    // The ghost's rotation stands on the left, so the hitbox's own turn applies first, in the
    // ghost's space. The product is not normalised here; callers that invert it do that
    // themselves.
    quat_mul(out_rotation, rotation, hb->rotation);
}

// Moves the cast into the hitbox's space, where the hitbox sits unrotated at the origin, and
// brings the hit back. With a ghost at x = 10, a sphere of radius 1 and a ray from 0 to 20, the
// local start is -10, the hit is at -1, the fraction 0.45 and the world point 9. A null shape
// casts a ray.
u32 net_lag_hit_test(const NetLagHitbox* hb, const f32 position[3], const f32 rotation[4], const Collider* shape,
                     const f32 shape_rotation[4], const f32 origin[3], const f32 delta[3], PhysicsHit* out) {
    f32 W[3], R[4], Rn[4], Ri[4], rel[3], O[3], T[3];
    net_lag_hitbox_pose(hb, position, rotation, W, R);
    for (u32 a = 0; a < 3; a++) rel[a] = origin[a] - W[a];
    // The conjugate is the inverse only for a unit quaternion, so R is normalised first.
    quat_normalize(Rn, R);
    quat_conjugate(Ri, Rn);
    quat_rotate(O, Ri, rel);
    quat_rotate(T, Ri, delta);
    v3 o = {O[0], O[1], O[2]}, t = {T[0], T[1], T[2]};
    PhysicsHit hit;
    i32 got;
    if (shape) {
        f32 S[4];
        quat_mul(S, Ri, shape_rotation);
        quat sq = {S[0], S[1], S[2], S[3]};
        got = physics_cast_convex(&hb->shape, shape, &o, &sq, &t, 1.0f, &hit);
    } else {
        got = physics_ray_convex(&hb->shape, &o, &t, 1.0f, &hit);
    }
    if (!got) return 0;
    f32 n[3] = {hit.normal.x, hit.normal.y, hit.normal.z}, p[3] = {hit.point.x, hit.point.y, hit.point.z}, wn[3], wp[3];
    // A normal is a direction and is only rotated, while the point also needs the hitbox position
    // added. The fraction is unchanged, since a rigid move preserves ratios along the segment.
    quat_rotate(wn, Rn, n);
    quat_rotate(wp, Rn, p);
    out->fraction = hit.fraction;
    out->normal = {wn[0], wn[1], wn[2]};
    out->point = {wp[0] + W[0], wp[1] + W[1], wp[2] + W[2]};
    out->feature = hit.feature;
    return 1;
}

// A ghost hit on hitbox b of ghost id, its place and fraction left at 0.
static void lag_ghost_hit(NetLagHit* out, const NetcodeServer* s, u32 id, u32 b) {
    // Clears the whole record, so callers fill in distance, fraction, normal and point after this
    // call, not before.
    const NetGhostRecord* g = &s->ghosts[id];
    *out = {};
    out->hit = 1;
    out->kind = NET_LAG_HIT_GHOST;
    out->ghost = id;
    out->entity = g->state == GHOST_LIVE ? g->entity : 0;
    out->spawn_tick = g->spawn_tick;
    out->hitbox = b;
    out->hitbox_id = s->lag->hitboxes[g->type][b].tag;
}

// The body's user data, through the world's body table (0 when the handle is stale).
static u64 lag_body_user_data(PhysicsWorld* world, PhysicsHandle body) {
    PhysicsBodyInfo info;
    // The low 32 bits of the handle index the body table. Comparing the full handle catches a slot
    // that now belongs to another body.
    if (!physics_world_body_at(world, (u32)body, &info) || info.handle != body) return 0;
    return info.user_data;
}

u32 net_lag_cast(NetcodeServer* s, const NetLagQuery* q, const Collider* shape, const f32 rotation[4],
                 const f32 origin[3], const f32 end[3], NetLagHit* out) {
    memset(out, 0, sizeof(*out));
    // A miss keeps fraction 1, so the distance computed at the end is then the full length of the
    // segment.
    out->fraction = 1.0f;
    f32 delta[3] = {end[0] - origin[0], end[1] - origin[1], end[2] - origin[2]};
    u32 hit_any = 0;
    static const f32 identity[4] = {0, 0, 0, 1};
    const f32* rot = rotation ? rotation : identity;
    if (q->world) {
        PhysicsQueryHit wh = {};
        v3 o = {origin[0], origin[1], origin[2]}, t = {delta[0], delta[1], delta[2]};
        u32 got = shape ? physics_world_cast_basic(q->world, shape, o, quat{rot[0], rot[1], rot[2], rot[3]}, t,
                                                   q->physics_filter, &wh)
                        : physics_world_raycast(q->world, o, t, q->physics_filter, &wh);
        // out->fraction is still 1 here, so a world hit exactly at the end of the segment is not
        // taken.
        if (got && wh.hit.fraction < out->fraction) {
            out->hit = 1;
            out->kind = NET_LAG_HIT_WORLD;
            out->body = (u64)wh.shape.generation << 32 | wh.shape.body;
            out->body_key = wh.shape.key;
            out->user_data = lag_body_user_data(q->world, out->body);
            out->fraction = wh.hit.fraction;
            memcpy(out->normal, &wh.hit.normal, 12);
            memcpy(out->point, &wh.hit.point, 12);
            hit_any = 1;
        }
    }
    NetLagHistory* h = s->lag;
    if (h) {
        net_lag_count(h->counters, NET_LAG_QUERIES, 1);
        // Ghosts behind the world hit cannot win, so the search runs on the segment cut at that
        // hit. Candidate entries are fractions of the cut segment and need multiplying by clip
        // before they are compared with best.
        f32 best = out->fraction, clip = best > 0 ? best : 0, part[3], lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        for (u32 a = 0; a < 3; a++) part[a] = delta[a] * clip;
        if (shape) {
            aabb box;
            physics_shape_aabb(&box, shape, v3{0, 0, 0}, quat{rot[0], rot[1], rot[2], rot[3]}, 1.0f);
            lo[0] = box.min.x, lo[1] = box.min.y, lo[2] = box.min.z;
            hi[0] = box.max.x, hi[1] = box.max.y, hi[2] = box.max.z;
        }
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        LagSearch search;
        // With clip at 0 the search is not started and its fields stay unset, which is why the
        // candidate count below is read only when pieces is non-zero.
        u32 pieces = clip > 0 ? lag_search_begin(&search, s, origin, part, lo, hi, scope.arena) : 0;
        u32 walked = 0, done = 0;
        for (u32 k = 0; k < pieces && !done; k++) {
            lag_search_piece(&search, k, pieces);
            // Candidates entering before the next piece are all known: walk them in entry order.
            f32 limit = k + 1 < pieces ? (f32)(k + 1) / pieces : 3.4028235e38f;
            // Only the part not yet walked is sorted. Entries below the previous limit were
            // already handled, and sorting them again could move them past the walked index.
            lag_candidates_sort(search.out + walked, search.count - walked);
            for (; walked < search.count && search.out[walked].entry < limit; walked++) {
                // With clip 0.5, an entry of 0.6 is 0.3 of the full segment; if best is 0.25,
                // neither this candidate nor those sorted after it can be closer.
                if (search.out[walked].entry * clip > best) {
                    done = 1;
                    break;
                }
                u32 id = search.out[walked].id;
                const NetGhostRecord* g = &s->ghosts[id];
                // The filter and the hitbox count come before the pose, which costs a walk through
                // the sent snapshots and a blend.
                if (!net_lag_ghost_ok(s, q, id) || !h->hitbox_counts[g->type]) continue;
                f32 p[3], r[4];
                if (!net_lag_pose(s, q, id, p, r)) continue;
                for (u32 b = 0; b < h->hitbox_counts[g->type]; b++) {
                    const NetLagHitbox* hb = &h->hitboxes[g->type][b];
                    PhysicsHit ph;
                    // The exact test uses the full delta, not the cut one, so its fraction
                    // compares directly with best.
                    if (!net_lag_hit_test(hb, p, r, shape, rot, origin, delta, &ph)) continue;
                    // Equality is accepted only while nothing was hit, which admits a hit exactly
                    // at the end of the segment. After that a tie keeps the earlier result: the
                    // world before a ghost, and a ghost earlier in the walk before a later one.
                    if (!(ph.fraction < best || (!hit_any && ph.fraction <= best))) continue;
                    best = ph.fraction;
                    hit_any = 1;
                    lag_ghost_hit(out, s, id, b);
                    out->fraction = ph.fraction;
                    memcpy(out->normal, &ph.normal, 12);
                    memcpy(out->point, &ph.point, 12);
                }
            }
            // Ghosts not found yet enter at limit or later, so a best hit before that point is
            // final and the remaining pieces can be skipped.
            if (hit_any && best < limit * clip) done = 1;
        }
        net_lag_count(h->counters, NET_LAG_CANDIDATES, pieces ? search.count : 0);
        temp_alloc_scope_end(&scope);
    }
    f32 length = sqrtf(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
    out->distance = length * out->fraction;
    return hit_any;
}

// ---- Overlaps ----

u32 net_lag_overlap(NetcodeServer* s, const NetLagQuery* q, const Collider* shape, const f32 rotation[4],
                    const f32 position[3], NetLagHit* out, u32 max) {
    // A search with no movement. All candidates then enter at 0, so they are ordered by ghost id,
    // and when max is reached the highest ids are left out, not the farthest ghosts.
    NetLagHistory* h = s->lag;
    if (!h || !max) return 0;
    net_lag_count(h->counters, NET_LAG_QUERIES, 1);
    aabb box;
    physics_shape_aabb(&box, shape, v3{0, 0, 0}, quat{rotation[0], rotation[1], rotation[2], rotation[3]}, 1.0f);
    const f32 lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z};
    const f32 still[3] = {0, 0, 0};
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    LagSearch search;
    u32 pieces = lag_search_begin(&search, s, position, still, lo, hi, scope.arena);
    // A zero-length segment fits in one piece. When the search got no memory, pieces and count are
    // both 0 and the loop below does nothing.
    if (pieces) lag_search_piece(&search, 0, 1);
    lag_candidates_sort(search.out, search.count);
    u32 found = 0;
    for (u32 i = 0; i < search.count && found < max; i++) {
        u32 id = search.out[i].id;
        const NetGhostRecord* g = &s->ghosts[id];
        if (!net_lag_ghost_ok(s, q, id) || !h->type_flags[g->type]) continue;
        f32 p[3], r[4];
        if (!net_lag_pose(s, q, id, p, r)) continue;
        // One slot per ghost. It is claimed only by the increment of found at the end, so a ghost
        // that touches nothing leaves the slot for the next.
        NetLagHit* hit = &out[found];
        u32 touched = 0;
        for (u32 b = 0; b < h->hitbox_counts[g->type]; b++) {
            const NetLagHitbox* hb = &h->hitboxes[g->type][b];
            f32 W[3], R[4], Ri[4], rel[3], local[3], turn[4];
            net_lag_hitbox_pose(hb, p, r, W, R);
            quat_normalize(R, R);
            quat_conjugate(Ri, R);
            // The placed shape is expressed in the hitbox's space, as the distance call takes its
            // position and rotation relative to the first shape.
            for (u32 a = 0; a < 3; a++) rel[a] = position[a] - W[a];
            quat_rotate(local, Ri, rel);
            quat_mul(turn, Ri, rotation);
            v3 lp = {local[0], local[1], local[2]};
            quat lq = {turn[0], turn[1], turn[2], turn[3]};
            PhysicsClosestPoint cp;
            if (!physics_distance_convex(&hb->shape, shape, &lp, &lq, 0.0f, &cp)) continue;
            // Among the ghost's hitboxes the one with the smallest distance is kept, and a tie
            // keeps the lower index. The touched check comes first because hit->distance holds
            // nothing meaningful until a hitbox was recorded.
            if (touched && !(cp.distance < hit->distance)) continue;
            f32 n[3] = {cp.normal.x, cp.normal.y, cp.normal.z}, pt[3] = {cp.point.x, cp.point.y, cp.point.z};
            lag_ghost_hit(hit, s, id, b);
            hit->distance = cp.distance;
            // Normal and point return to world space through the same normalised R whose conjugate
            // was used on the way in; the point then gets the hitbox position as well.
            quat_rotate(hit->normal, R, n);
            quat_rotate(hit->point, R, pt);
            for (u32 a = 0; a < 3; a++) hit->point[a] += W[a];
            touched = 1;
        }
        found += touched;
    }
    net_lag_count(h->counters, NET_LAG_CANDIDATES, search.count);
    temp_alloc_scope_end(&scope);
    return found;
}
