// Region geometry over the tile-mode relevance grid (cells, regions, keys, distances, the occupied
// regions near a viewer) and the send-priority step of an individually sent ghost.
#include <math.h>

#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"

// Positions outside the grid land on its edge cells, and a NaN lands on 0 because the test below
// is written as a negation. With minimum -100 and cells of 10, position -75 gives 2.5 and so cell
// 2.
u32 net_grid_coord(f32 position, f32 minimum, f32 inverse_cell, u32 count) {
    f32 v = (position - minimum) * inverse_cell;
    // Compared as a float first: a viewer far outside the play space must not overflow the cast.
    if (!(v > 0)) return 0;
    if (v >= (f32)count) return count ? count - 1 : 0;
    u32 c = (u32)v;
    return c < count ? c : count - 1;
}

u32 net_ceil_shift(u32 a, u32 b) {
    // Divides by 2^b rounding up: 10 cells at level 2 give (10 + 3) >> 2 = 3. The 64-bit sum
    // cannot wrap for a large a.
    return (u32)(((u64)a + (1ull << b) - 1) >> b);
}

static u32 regions_per_row(const SpatialGrid* g, u32 level) {
    return net_ceil_shift(g->nz, level);
}

// The level sits above bit 20 and the region index below it, so the index must stay under 2^20.
// With nz = 10, cell 57 at level 2 is row 5, column 7, thus region row 1, column 1 and index 1 * 3
// + 1 = 4.
u32 net_region_key(const SpatialGrid* g, u32 cell, u32 level) {
    u32 row = cell / g->nz, column = cell % g->nz;
    return level << 20 | ((row >> level) * regions_per_row(g, level) + (column >> level));
}

NetRegionRect net_region_rect(const SpatialGrid* g, u32 key) {
    u32 level = key >> 20, index = key & 0xFFFFF, per_row = regions_per_row(g, level);
    u32 row = index / per_row, column = index % per_row;
    // The last region of a row or column may be cut short by the grid's edge: with nz = 10 at
    // level 2, region column 2 would span cells 8 to 11 and ends at 9. Both ends of the result are
    // inclusive.
    u64 row_end = (u64)(row + 1) << level, column_end = (u64)(column + 1) << level;
    NetRegionRect r;
    r.row_first = row << level;
    r.row_last = (u32)(row_end < g->nx ? row_end : g->nx) - 1;
    r.column_first = column << level;
    r.column_last = (u32)(column_end < g->nz ? column_end : g->nz) - 1;
    return r;
}

// The result counts in regions, not in cells as net_region_rect's does. Clamping at the edges
// means that even a point far outside gets at least one region.
NetRegionRect net_region_cell_range(const NetcodeServer* s, const f32 point[3], f32 half_size) {
    const SpatialGrid* g = &s->relevance_grid;
    u32 level = s->tiles.level;
    NetRegionRect r;
    r.row_first = net_grid_coord(point[0] - half_size, g->min[0], g->inv_cell[0], g->nx) >> level;
    r.row_last = net_grid_coord(point[0] + half_size, g->min[0], g->inv_cell[0], g->nx) >> level;
    r.column_first = net_grid_coord(point[2] - half_size, g->min[2], g->inv_cell[2], g->nz) >> level;
    r.column_last = net_grid_coord(point[2] + half_size, g->min[2], g->inv_cell[2], g->nz) >> level;
    return r;
}

// Counts occupied and empty regions alike, which makes it an upper bound for the keys
// net_regions_in_radius writes with the same point and radius.
u32 net_region_cell_count(const NetcodeServer* s, const f32 point[3], f32 half_size) {
    NetRegionRect r = net_region_cell_range(s, point, half_size);
    return (r.row_last - r.row_first + 1) * (r.column_last - r.column_first + 1);
}

// The region's ground-plane rectangle in world units: x from [0] to [1], z from [2] to [3].
static void region_bounds(const SpatialGrid* g, u32 key, f32 out[4]) {
    NetRegionRect r = net_region_rect(g, key);
    f32 row_size = g->extent[0] / (f32)g->nx, column_size = g->extent[2] / (f32)g->nz;
    out[0] = g->min[0] + (f32)r.row_first * row_size;
    out[1] = g->min[0] + (f32)(r.row_last + 1) * row_size;
    out[2] = g->min[2] + (f32)r.column_first * column_size;
    out[3] = g->min[2] + (f32)(r.column_last + 1) * column_size;
}

// Height is ignored and a point inside gives 0. For a region from 0 to 40 on both axes, the point
// x = 43, z = 44 is 3 and 4 outside, so 5 away.
f32 net_region_distance(const SpatialGrid* g, u32 key, const f32 point[3]) {
    f32 b[4];
    region_bounds(g, key, b);
    f32 dx = point[0] < b[0] ? b[0] - point[0] : point[0] > b[1] ? point[0] - b[1] : 0;
    f32 dz = point[2] < b[2] ? b[2] - point[2] : point[2] > b[3] ? point[2] - b[3] : 0;
    return sqrtf(dx * dx + dz * dz);
}

f32 net_region_center_distance(const SpatialGrid* g, u32 key, const f32 point[3]) {
    f32 b[4];
    region_bounds(g, key, b);
    f32 dx = point[0] - (b[0] + b[1]) * 0.5f, dz = point[2] - (b[2] + b[3]) * 0.5f;
    return sqrtf(dx * dx + dz * dz);
}

// Keys come out in rising order, not by distance, and no capacity is checked: the caller must
// provide enough room. distances may be null.
u32 net_regions_in_radius(const NetcodeServer* s, const f32 point[3], f32 radius, u32* keys, f32* distances) {
    const SpatialGrid* g = &s->relevance_grid;
    const u64* occupied = s->tiles.group_masks;
    u32 level = s->tiles.level, per_row = regions_per_row(g, level), n = 0;
    NetRegionRect r = net_region_cell_range(s, point, radius);
    for (u32 row = r.row_first; row <= r.row_last; row++) {
        u32 first = row * per_row + r.column_first, end = row * per_row + r.column_last + 1;
        for (u32 word = first / 64; word * 64 < end; word++) {
            u64 bits = occupied[word];
            // Only the bits of this row's column range.
            if (word == first / 64) bits &= ~0ull << (first % 64);
            // Runs only when the range ends inside this word, so the shift stays between 1 and 63.
            // For end = 70 and word 1 the shift is 58, which keeps bits 0 to 5, indices 64 to 69.
            if ((word + 1) * 64 > end) bits &= ~0ull >> (64 - end % 64);
            while (bits) {
                u32 index = word * 64 + (u32)__builtin_ctzll(bits);
                bits &= bits - 1;
                u32 key = level << 20 | index;
                f32 d = net_region_distance(g, key, point);
                // The cell range covers a square, so regions near its corners can still be out of
                // reach.
                if (d > radius) continue;
                keys[n] = key;
                if (distances) distances[n] = d;
                n++;
            }
        }
    }
    return n;
}

f32 net_distance_scale(const NetcodeServerRelevance* c, f32 distance) {
    if (distance <= c->near_distance) return c->near_scale;
    if (distance >= c->far_distance) return c->beyond_scale;
    // The returns above leave only near < distance < far, so the divisor is positive. Scales 1 at
    // 10 and 0.2 at 110 give 0.6 at distance 60.
    return c->near_scale +
           (c->far_scale - c->near_scale) * (distance - c->near_distance) / (c->far_distance - c->near_distance);
}

void net_priority_increments(const NetcodeServer* s, i32* out) {
    for (u32 t = 0; t < s->type_count; t++) {
        f32 p = s->types[t].priority;
        // A priority beyond what a u16 accumulator can take saturates the step anyway.
        f32 base = p * 256.0f, fresh = p * 512.0f;
        // Two steps a type, the second for ghosts new to a connection. Sending starts at 256, so
        // priority 0.25 adds 64 and needs four steps, or two when new. The minimum of 1 lets even
        // priority 0 get there.
        out[2 * t] = base >= 65535.0f ? 65535 : base >= 1.0f ? (i32)base : 1;
        out[2 * t + 1] = fresh >= 65535.0f ? 65535 : fresh >= 1.0f ? (i32)fresh : 1;
    }
}

u32 net_ghost_priority_step(const NetcodeServer* s, const NetServerConnection* c, NetKnownEntry* state,
                            u32 last_sent_tick, u32 id, u64 info, u32 spatial, const i32* increments, u32 tick) {
    u32 change_tick = (u32)info, type = (u32)(info >> 32) & 0xFF;
    // The client already holds the current values.
    if (state->state != NET_KNOWN_NEW && state->baseline_tick2 && !net_tick_newer(change_tick, state->baseline_tick2)) {
        return 0;
    }
    u32 fresh = state->state == NET_KNOWN_NEW;
    const NetGhostType* t = &s->types[type];
    // The table's step holds unless a distance applies; then it is worked out again below in the
    // same units, with the scale included.
    i64 increment = increments[2 * type + fresh];
    if (spatial && t->desc.position.set) {
        const f32* p = &s->positions[3ull * id];
        f32 dx = p[0] - c->view_position[0], dy = p[1] - c->view_position[1], dz = p[2] - c->view_position[2];
        f32 scale = net_distance_scale(&s->relevance, sqrtf(dx * dx + dy * dy + dz * dz));
        f32 v = scale * (fresh ? 2.0f : 1.0f) * t->priority * 256.0f;
        increment = v >= 65535.0f ? 65535 : v >= 1.0f ? (i64)v : 1;
    }
    i64 priority = (i64)state->priority + increment;
    // Saturates because a wrapped u16 would lose the ghost its turn: 65500 + 256 would become 220,
    // below the sending mark.
    state->priority = (u16)(priority < 65535 ? priority : 65535);
    u32 interval = t->desc.send_interval;
    // The priority has already been raised, so a ghost held back by its interval can go as soon as
    // that has passed. A last_sent_tick of 0 imposes no wait.
    if (interval > 1 && last_sent_tick && net_tick_distance(tick, last_sent_tick) < (i32)interval) return 0;
    return state->priority >= 256;
}
