// net_field_model.cpp: the far field's layout from its settings, position samples and chain rings.
#include <math.h>
#include <string.h>

#include "engine/netcode/net_field.h"
#include "engine/netcode/net_time.h"

// A float as a non-negative count: NaN and negatives give 0, huge values 2^31.
static u32 net_field_count(f64 x) {
    if (!(x > 0)) return 0;
    // Clamping before the cast matters because converting an out-of-range float to an integer is
    // undefined.
    if (x >= 2147483648.0) return 1u << 31;
    return (u32)x;
}

static u32 net_field_ceil(f64 x) {
    return net_field_count(ceil(x));
}

// Finds the largest shift whose power of two does not exceed the scaled cell size, up to
// NET_FIELD_SHIFT_MAX. A cell of 0.25 gives about 724, so 9 (512) unless the maximum is lower.
// Tiny, negative and NaN cells give 0.
u32 net_field_scale_bits(f32 cell) {
    f32 x = 2896.2815f * cell;
    if (!(x >= 2.0f)) return 0;
    u32 n = 1;
    while (n < NET_FIELD_SHIFT_MAX && x >= (f32)(1u << (n + 1))) n++;
    return n;
}

// The fewest bits that can number n values, kept within 1 to 31: 580 values need 10.
u32 net_field_bits_for(u32 n) {
    u32 k = 1;
    while (k < 31 && (1u << k) < n) k++;
    return k;
}

static void net_field_codec(NetFieldCodec* c, const f32 origin[3], f32 cell, u32 shift, u32 lookahead, f32 tolerance) {
    memcpy(c->origin, origin, sizeof c->origin);
    c->cell = cell;
    c->shift = shift;
    c->lookahead = lookahead;
    // Squared once here because net_field_sample_due compares squared distances.
    c->tolerance_sq = tolerance * tolerance;
}

void net_field_layout_make(NetFieldLayout* out, const NetFieldSettings* s, const f32 play_space[6], u32 max_ghosts) {
    memset(out, 0, sizeof *out);
    // Zero, negative and NaN settings all select the fallback.
    auto pick = [](f32 v, f32 fallback) { return v > 0 ? v : fallback; };
    u32 rate = s->tick_rate ? s->tick_rate : 60;
    out->tick_rate = s->tick_rate;
    out->reach = pick(s->reach, 64.0f);
    out->tile_size = pick(s->tile_size, 16.0f);
    out->fine_cell = pick(s->fine_cell, 0.03125f);
    out->coarse_cell = pick(s->coarse_cell, 0.25f);
    out->fine_tolerance = pick(s->fine_tolerance, 0.1f);
    out->coarse_tolerance = pick(s->coarse_tolerance, 0.5f);
    // About a fifth of a second, rounded to the nearest tick: a rate of 60 gives 12.
    out->tile_period = s->tile_period ? s->tile_period : (rate + 2) / 5;
    if (!out->tile_period) out->tile_period = 1;  // tick rates below 3
    out->far_period = s->far_period ? s->far_period : rate;
    out->reuse_delay = s->reuse_delay ? s->reuse_delay : 8 * rate;
    memcpy(out->min, play_space, sizeof out->min);
    f64 wx = (f64)play_space[3] - play_space[0], wz = (f64)play_space[5] - play_space[2];
    out->coarse.shift = net_field_scale_bits(out->coarse_cell);
    out->fine.shift = net_field_scale_bits(out->fine_cell);
    // Rounding to the nearest cell can yield the index just past the last whole cell, so spare
    // values are counted in. A width of 1000 with cells of 0.25 makes 4002 values and 12 bits.
    out->coarse_x_bits = net_field_bits_for(net_field_ceil(wx / out->coarse_cell) + 2);
    out->coarse_z_bits = net_field_bits_for(net_field_ceil(wz / out->coarse_cell) + 2);
    // Slots run from 0 to max_ghosts inclusive, 64 to a chain, so 64 ghosts already need a second
    // chain.
    out->far_chains = (u32)(((u64)max_ghosts + 64) / 64);
    out->tiles_x = net_field_ceil(wx / out->tile_size);
    out->tiles_z = net_field_ceil(wz / out->tile_size);
    out->fine_units = net_field_count(floor((f64)out->tile_size / out->fine_cell + 0.5));
    // The margin lets a ghost stand about one world unit outside its tile and still be encoded.
    // Cells of 0.03125 give 33, and with 512 units a window of 580 values, so 10 bits.
    out->fine_margin = net_field_ceil(1.0 / out->fine_cell) + 1;
    out->fine_bits = net_field_bits_for(out->fine_units + 2 * out->fine_margin + 2);
    // This rebuilds both codecs with zero tolerance, so the real tolerances must be set after it.
    net_field_layout_complete(out);
    // The server's own tolerances (the block does not carry them).
    out->coarse.tolerance_sq = out->coarse_tolerance * out->coarse_tolerance;
    out->fine.tolerance_sq = out->fine_tolerance * out->fine_tolerance;
    // Enough links for 16 far periods: 16 * 60 / 12 = 80, before the cap.
    u32 tiles = (16 * out->far_period) / out->tile_period;
    out->tile_capacity = tiles < 1 ? 1 : tiles > NET_FIELD_TILE_LINKS_MAX ? NET_FIELD_TILE_LINKS_MAX : tiles;
    u32 p = out->tile_period > out->far_period ? out->tile_period : out->far_period;
    out->generation_length = p;
    // Both divisions round up. With p and far_period at 60, a is 2 and b is 16, which makes 18
    // generations.
    u32 a = (64 + p - 1) / p, b = (16 * out->far_period + p - 1) / p;
    out->generation_count = (a > b ? a : b) + 2;
    out->reach_grid = net_field_ceil((2.0 * out->reach + 16) / out->tile_size) + 2;
}

// Derives the codecs and counts from the fields a message carries, so it serves a freshly read
// layout as well as a newly made one. Returns 0 if the values cannot be used, but fills in the
// derived fields even then.
u32 net_field_layout_complete(NetFieldLayout* l) {
    net_field_codec(&l->coarse, l->min, l->coarse_cell, l->coarse.shift, l->far_period, 0);
    net_field_codec(&l->fine, l->min, l->fine_cell, l->fine.shift, l->tile_period, 0);
    // 64-bit sums keep large tile and chain counts from wrapping into range before the limits are
    // tested.
    u64 tiles = (u64)l->tiles_x * l->tiles_z;
    u64 chains = tiles + l->far_chains;
    l->tile_count = tiles > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)tiles;
    l->chain_count = chains > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)chains;
    if (!l->tile_period || !l->far_period || !l->coarse_x_bits || !l->coarse_z_bits || !l->fine_bits) return 0;
    if (l->coarse_x_bits > 31 || l->coarse_z_bits > 31 || l->fine_bits > 31) return 0;
    // Written as negated comparisons so that NaN is refused too.
    if (!(l->fine_cell > 0) || !(l->coarse_cell > 0) || !(l->tile_size > 0)) return 0;
    if (l->coarse.shift > NET_FIELD_SHIFT_MAX || l->fine.shift > NET_FIELD_SHIFT_MAX) return 0;
    if (!isfinite(l->min[0]) || !isfinite(l->min[1]) || !isfinite(l->min[2])) return 0;
    return tiles <= NET_FIELD_TILES_MAX && chains < NET_FIELD_CHAINS_LIMIT;
}

// ---- Samples ----

static i32 net_field_to_i32(f32 f) {
    if (f != f) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f < -2147483648.0f) return INT32_MIN;
    return (i32)f;
}

i32 net_field_quantize(f32 v, f32 origin, f32 cell) {
    return net_field_to_i32(floorf((v - origin) / cell + 0.5f));
}

// Velocity is stored per tick in units of cell / 2^shift: 0.05 with cell 0.25 and shift 9 gives
// 102.
i32 net_field_quantize_velocity(f32 v, u32 shift, f32 cell) {
    return net_field_to_i32(roundf(ldexpf(v, (int)shift) / cell));
}

NetFieldSample net_field_make_sample(const NetFieldCodec* c, const f32 p[3], const f32 v[3], u32 tick) {
    NetFieldSample s;
    for (u32 a = 0; a < 3; a++) {
        s.cell[a] = net_field_quantize(p[a], c->origin[a], c->cell);
        s.velocity[a] = net_field_quantize_velocity(v[a], c->shift, c->cell);
    }
    s.tick = tick;
    return s;
}

// e is in ticks and may be fractional or negative. Cell 100 of size 0.25 with velocity 102, shift
// 9 and e = 10 lies about 25.498 from the origin.
void net_field_sample_position(const NetFieldCodec* c, const NetFieldSample* s, f32 e, f32 out[3]) {
    f32 unit = ldexpf(c->cell, -(int)(c->shift > 31 ? 31 : c->shift));
    for (u32 a = 0; a < 3; a++) out[a] = c->origin[a] + c->cell * (f32)s->cell[a] + unit * e * (f32)s->velocity[a];
}

i64 net_field_scale_shift(i64 a, i64 b, u32 shift) {
    if (shift > 62) shift = 62;
    // The operands are i32 values in every use, so the product stays inside 63 bits.
    i64 p = a * b;
    if (!shift) return p;
    // Adding half before the shift rounds to nearest, ties upward: with shift 3, 300 gives 38 and
    // -300 gives -37.
    return (p + ((i64)1 << (shift - 1))) >> shift;
}

// Uses integers alone, so writer and reader predict identical cells whatever their floating-point
// behaviour. Corrections are relative to this result, so any difference would persist in the
// decoded sample.
void net_field_predict_cells(const NetFieldSample* s, u32 t, u32 shift, i32 out[3]) {
    i64 e = net_tick_distance(t, s->tick);
    for (u32 a = 0; a < 3; a++) out[a] = (i32)((u32)s->cell[a] + (u32)net_field_scale_shift(e, s->velocity[a], shift));
}

static f32 net_field_dist_sq(const f32 a[3], const f32 b[3]) {
    f32 x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return x * x + y * y + z * z;
}

// Decides whether a held sample still describes the ghost. If not, or if force is set, it replaces
// *s with a fresh sample and returns 1; otherwise *s is unchanged and the result is 0.
u32 net_field_sample_due(const NetFieldCodec* c, NetFieldSample* s, const f32 p[3], const f32 v[3], u32 tick,
                         u32 force) {
    i32 e = net_tick_distance(tick, s->tick);
    u32 moving = v[0] != 0 || v[1] != 0 || v[2] != 0;
    if (!force && moving) {
        f32 q[3], q2[3], p2[3];
        net_field_sample_position(c, s, (f32)e, q);
        if (net_field_dist_sq(p, q) <= c->tolerance_sq) {
            // The sample must also hold up one lookahead period later, since that is when the next
            // version may come. Being close now is not enough if the velocities diverge.
            net_field_sample_position(c, s, (f32)e + (f32)c->lookahead, q2);
            for (u32 a = 0; a < 3; a++) p2[a] = p[a] + (f32)c->lookahead * v[a];
            // A moving ghost's sample is renewed after 3600 ticks even if it still predicts well.
            if (net_field_dist_sq(p2, q2) <= c->tolerance_sq && e < 3600) return 0;
        }
    } else if (!force) {
        // A resting ghost must have a still sample in exactly its own cells. No tolerance applies,
        // so it comes to rest at its true cell and then causes no more updates.
        if (net_field_sample_still(s) && s->cell[0] == net_field_quantize(p[0], c->origin[0], c->cell) &&
            s->cell[1] == net_field_quantize(p[1], c->origin[1], c->cell) &&
            s->cell[2] == net_field_quantize(p[2], c->origin[2], c->cell))
            return 0;
    }
    *s = net_field_make_sample(c, p, v, tick);
    return 1;
}

// ---- Chains ----

void net_field_push_link(NetFieldChain* chain, u32 tick, const u8* delta, u32 delta_bits, const u8* full,
                         u32 full_bits) {
    u32 cap = chain->capacity ? chain->capacity : 1;
    // link_count keeps growing and picks the place by remainder, so a full ring overwrites its
    // oldest link. The blobs are kept as pointers and must outlive the link.
    NetFieldLink* l = &chain->links[chain->link_count % cap];
    u32 base = 0;
    u64 sum = 0;
    if (chain->link_count) {
        const NetFieldLink* prev = &chain->links[(chain->link_count - 1) % cap];
        base = prev->tick;
        // The running sum gives the cost of a stretch of deltas by one subtraction: sizes 300, 200
        // and 250 sum to 300, 500 and 750, so the last two cost 450.
        sum = prev->delta_sum;
    }
    *l = {tick, base, delta, full, delta_bits, full_bits, sum + delta_bits};
    chain->link_count++;
}

// Only the capacity survives. With link_count at 0, net_field_tile_version treats all ghosts as
// new.
void net_field_chain_reset(NetFieldChain* chain) {
    u32 cap = chain->capacity;
    memset(chain, 0, sizeof *chain);
    chain->capacity = cap;
}

// A free_tick of 0 means no wait applies. Freed at 1000 with a delay of 480, a slot is available
// from tick 1480. Comparing in 64 bits keeps a large delay from turning negative.
u32 net_field_reuse_allowed(u32 free_tick, u32 tick, u32 reuse_delay) {
    if (!free_tick) return 1;
    return net_tick_distance(tick, free_tick) >= (i64)reuse_delay;
}
