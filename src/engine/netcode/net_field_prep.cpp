// net_field_prep.cpp: the server's far field each tick: "field prep" (generation switch, the tick
// record of spawns and removals, the work list of chains whose turn came) and "field chains" (the
// position copy that gives velocities, then far chain versions claimed by the lanes). Versions go
// to the lanes' generation arenas; one that finds no room is dropped and counted.
#include <string.h>

#include <algorithm>
#include <atomic>

#include "engine/netcode/net_field.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/lane_range.h"
#include "lib/thread_context.h"

u32 net_field_ghost_carried(const NetcodeServer* s, u32 slot) {
    const NetGhostRecord* g = &s->ghosts[slot];
    return std::atomic_ref<const u32>(g->state).load(std::memory_order_relaxed) == GHOST_LIVE && !g->scene &&
           s->types[g->type].desc.position.set;
}

void net_field_velocity(const NetcodeServer* s, const NetField* f, u32 slot, f32 out[3]) {
    out[0] = out[1] = out[2] = 0;
    const u32 other = (f->prep_count + 1) & 1;
    const u32 a = f->copy_tick[other];
    if (!a || slot > f->copy_high[other]) return;
    const i32 b = net_tick_distance(s->current_tick, a);
    if (b <= 0 || net_tick_newer(s->ghosts[slot].spawn_tick, a)) return;
    f32 v[3], sq = 0;
    for (u32 ax = 0; ax < 3; ax++) {
        v[ax] = (s->positions[3ull * slot + ax] - f->copies[other][3ull * slot + ax]) / (f32)b;
        sq += v[ax] * v[ax];
    }
    if (sq <= 1.0f) memcpy(out, v, sizeof v);
}

// The written bits (*bits) and 8 zero bytes in lane memory; null without room or after an overflow.
static const u8* field_lane_blob(NetField* f, u32 lane, BitWriter* w, u32* bits) {
    *bits = bit_writer_bits(w);
    const u32 bytes = bit_writer_flush(w);
    if (!bytes && *bits) return nullptr;
    u8* p = (u8*)net_field_lane_alloc(f, lane, bytes + 8ull);
    if (!p) return nullptr;
    memcpy(p, w->buffer, bytes);
    memset(p + bytes, 0, 8);
    return p;
}

static u32 field_body_bytes(const NetField* f) {
    return (44 * f->words + 667) / 8 + 113;
}

void net_field_encode_tick_events(NetcodeServer* s, u32 tick, u32 lane) {
    NetField* f = s->field;
    NetFieldTickRecord* slot = &f->tick_records[tick % NET_FIELD_TICK_RECORDS];
    *slot = {};
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    NetFieldSpawn* spawns = (NetFieldSpawn*)arena_push(scratch, sizeof(NetFieldSpawn) * (f->spawned_count + 1ull), 16, 0);
    NetFieldRemoval* removals = (NetFieldRemoval*)arena_push(scratch, sizeof(NetFieldRemoval) * (s->kill_count + 1ull), 16, 0);
    u32 n = 0, r = 0;
    for (u32 i = 0; i < f->spawned_count; i++) {
        const u32 g = f->spawned[i];
        if (!net_field_ghost_carried(s, g)) continue;
        f32 v[3];
        net_field_velocity(s, f, g, v);
        spawns[n++] = {g, s->ghosts[g].type, net_field_coarse_sample_of(&f->layout, &s->positions[3ull * g], v, tick),
                       net_ghost_live_words(s, g)};
    }
    for (u32 i = 0; i < s->kill_count; i++) {
        const u32 g = s->kill_list[i];
        if (!s->ghosts[g].scene) removals[r++] = {g, s->ghosts[g].spawn_tick};
    }
    if (n || r) {
        const u64 capacity = (u64)n * (field_body_bytes(f) - 1) + 8ull * r + 64;
        BitWriter w;
        bit_writer_init(&w, arena_push(scratch, capacity, 16, 0), (u32)capacity);
        const u32 ok = net_field_write_tick_record(&w, &f->layout, &s->codes, s->types, spawns, n, removals, r, tick);
        u32 bits = 0;
        const u8* bytes = ok ? field_lane_blob(f, lane, &w, &bits) : nullptr;
        if (bytes) {
            *slot = {tick, bits, bytes};
        } else {
            std::atomic_ref<u64>(f->dropped).fetch_add(1, std::memory_order_relaxed);
        }
    }
    temp_scope_end(scope);
}

void net_field_update_far_chain(NetcodeServer* s, u32 r, u32 tick, u32 lane) {
    NetField* f = s->field;
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    NetFieldFarSlot slots[64];
    NetFieldSample samples[64];
    const u32 high = f->copy_high[f->prep_count & 1];
    // A slot the held version lists for a ghost that has since been replaced (its id freed and
    // given out again) sits out this version: a delta would code the new ghost against the old
    // one's sample and values, which a client that took the new ghost's spawn record no longer
    // holds. The next version lists it as new, with its whole body.
    const NetFieldChain* chain = &f->chains[r];
    const u32 held_tick = chain->link_count ? chain->links[(chain->link_count - 1) % chain->capacity].tick : 0;
    for (u32 k = 0; k < 64; k++) {
        const u32 g = 64 * r + k;
        NetFieldFarSlot* o = &slots[k];
        *o = {};
        if (!g || g > high || g > s->max_ghosts || !net_field_ghost_carried(s, g)) continue;
        if ((f->far_masks[r] >> k & 1) && held_tick && net_tick_newer(s->ghosts[g].spawn_tick, held_tick)) continue;
        o->carried = 1;
        o->type = s->ghosts[g].type;
        o->values = net_ghost_live_words(s, g);
        memcpy(o->position, &s->positions[3ull * g], sizeof o->position);
        net_field_velocity(s, f, g, o->velocity);
    }
    NetFieldFarState state = {f->far_masks[r], &f->far_samples[64ull * r], &f->far_values[64ull * r * f->words],
                              f->words};
    const u32 capacity = 64 * field_body_bytes(f);
    BitWriter d, u;
    bit_writer_init(&d, arena_push(scratch, capacity, 16, 0), capacity);
    bit_writer_init(&u, arena_push(scratch, capacity, 16, 0), capacity);
    const u32 ok = net_field_far_version(&f->layout, &s->codes, slots, s->types, &state, tick, &d, &u, samples);
    u32 delta_bits = 0, full_bits = 0;
    const u8* delta = ok ? field_lane_blob(f, lane, &d, &delta_bits) : nullptr;
    const u8* full = delta ? field_lane_blob(f, lane, &u, &full_bits) : nullptr;
    if (full) {
        net_field_far_commit(&state, slots, s->types, samples);
        f->far_masks[r] = state.mask;
        net_field_push_link(&f->chains[r], tick, delta, delta_bits, full, full_bits);
    } else {
        f->far_masks[r] = 0;
        net_field_chain_reset(&f->chains[r]);
        std::atomic_ref<u64>(f->dropped).fetch_add(1, std::memory_order_relaxed);
    }
    temp_scope_end(scope);
}

struct FieldTileVisit {
    const NetcodeServer* server;
    f32 x0, z0, x1, z1;
    u32* slots;
    u32 count;
    u32 capacity;
};

static void field_tile_visit(const SpatialPoint* p, void* user) {
    FieldTileVisit* v = (FieldTileVisit*)user;
    const u32 slot = (u32)p->id;
    const f32 x = p->position[0], z = p->position[2];
    if (x < v->x0 || x >= v->x1 || z < v->z0 || z >= v->z1 || v->count == v->capacity) return;
    if (slot && slot <= v->server->max_ghosts && net_field_ghost_carried(v->server, slot)) v->slots[v->count++] = slot;
}

void net_field_update_tile_chain(NetcodeServer* s, u32 tile, u32 tick, u32 lane) {
    NetField* f = s->field;
    const NetFieldLayout* l = &f->layout;
    NetFieldChain* chain = &f->chains[l->far_chains + tile];
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    // The tile grown by 1 m on each side: a ghost near an edge is in two or four tiles.
    const u32 ix = tile / l->tiles_z, iz = tile % l->tiles_z;
    const f32 x0 = l->min[0] + (f32)ix * l->tile_size, z0 = l->min[2] + (f32)iz * l->tile_size;
    FieldTileVisit v = {s, x0 - 1, z0 - 1, x0 + l->tile_size + 1, z0 + l->tile_size + 1, nullptr, 0, s->max_ghosts};
    v.slots = (u32*)arena_push(scratch, 4ull * s->max_ghosts + 4, 16, 0);
    const f32 lo[3] = {v.x0, s->play_space[1], v.z0}, hi[3] = {v.x1, s->play_space[4], v.z1};
    spatial_grid_query_box(&s->relevance_grid, lo, hi, field_tile_visit, &v);
    std::sort(v.slots, v.slots + v.count);
    const u32 n = v.count;
    f32(*positions)[3] = (f32(*)[3])arena_push(scratch, 12ull * n + 12, 16, 0);
    f32(*velocities)[3] = (f32(*)[3])arena_push(scratch, 12ull * n + 12, 16, 0);
    for (u32 i = 0; i < n; i++) {
        memcpy(positions[i], &s->positions[3ull * v.slots[i]], 12);
        net_field_velocity(s, f, v.slots[i], velocities[i]);
    }
    const u64 capacity = (u64)(n + chain->tile_ghost_count) * 48 + 64;
    BitWriter d, u;
    bit_writer_init(&d, arena_push(scratch, capacity, 16, 0), (u32)capacity);
    bit_writer_init(&u, arena_push(scratch, capacity, 16, 0), (u32)capacity);
    u32* slots = (u32*)net_field_lane_alloc(f, lane, 4ull * (n + (n & 1)) + sizeof(NetFieldSample) * (u64)n);
    NetFieldSample* samples = slots ? (NetFieldSample*)(slots + n + (n & 1)) : nullptr;
    const u32 ok = slots && net_field_tile_version(l, &s->codes, tile, chain, v.slots, positions, velocities, n, tick,
                                                   &d, &u, samples);
    u32 delta_bits = 0, full_bits = 0;
    const u8* delta = ok ? field_lane_blob(f, lane, &d, &delta_bits) : nullptr;
    const u8* full = delta ? field_lane_blob(f, lane, &u, &full_bits) : nullptr;
    if (full) {
        memcpy(slots, v.slots, 4ull * n);
        chain->tile_ghost_count = n;
        chain->tile_ghost_slots = slots;
        chain->tile_ghost_samples = samples;
        net_field_push_link(chain, tick, delta, delta_bits, full, full_bits);
    } else {
        net_field_chain_reset(chain);
        std::atomic_ref<u64>(f->dropped).fetch_add(1, std::memory_order_relaxed);
    }
    temp_scope_end(scope);
}

// Appends base, base + period, ... below end, base being the chain whose turn falls on tick j.
static void field_turns(NetField* f, u32 j, u32 period, u32 first, u32 count) {
    for (u32 c = (period - j % period) % period; c < count; c += period) f->work[f->work_count++] = first + c;
}

void net_field_prep_phase(NetcodeServer* s, u32 tick) {
    NetField* f = s->field;
    const NetFieldLayout* l = &f->layout;
    net_field_generation_advance(f, tick);
    net_field_encode_tick_events(s, tick, 0);
    f->spawned_count = 0;
    f->work_count = 0;
    const i32 elapsed = f->last_prep_tick ? net_tick_distance(tick, f->last_prep_tick) : 1;
    if (elapsed > 0) {
        const u32 n = (u32)elapsed < l->far_period ? (u32)elapsed : l->far_period;
        for (u32 i = 0; i < n; i++) field_turns(f, net_tick_sub(tick, i), l->far_period, 0, l->far_chains);
        // Tiles only while some connection views the world (the spatial grid is kept then).
        if (s->spatial_active) {
            const u32 m = (u32)elapsed < l->tile_period ? (u32)elapsed : l->tile_period;
            for (u32 i = 0; i < m; i++)
                field_turns(f, net_tick_sub(tick, i), l->tile_period, l->far_chains, l->tile_count);
            f->tiles_held = 1;
        }
    }
    if (!s->spatial_active && f->tiles_held) {
        // Without a viewer tiles get no versions, and the lane memory their held ones point into is
        // recycled with the generations: the next viewer's tiles start from empty chains.
        for (u32 t = 0; t < l->tile_count; t++) net_field_chain_reset(&f->chains[l->far_chains + t]);
        f->tiles_held = 0;
    }
    f->prep_count++;
    f->last_prep_tick = tick;
    f->copy_tick[f->prep_count & 1] = tick;
    f->copy_high[f->prep_count & 1] = s->ghost_ids_used;
}

void net_field_chains_phase(NetcodeServer* s, u32 tick, u32 lane, u32 lanes) {
    NetField* f = s->field;
    const u32 high = f->copy_high[f->prep_count & 1];
    const u32 share = (lanes + high) / lanes;
    const u64 begin = (u64)lane * share;
    const u64 end = begin + share < high + 1ull ? begin + share : high + 1ull;
    if (begin < end) {
        memcpy(&f->copies[f->prep_count & 1][3 * begin], &s->positions[3 * begin], 12 * (end - begin));
    }
    LaneClaim claim;
    LaneClaimRange range;
    lane_claim_begin(&claim, &f->claim_cursor, f->prep_count, f->work_count, 1);
    while (lane_claim_next(&claim, &range)) {
        for (u32 i = range.begin; i < range.end; i++) {
            const u32 chain = f->work[i];
            if (chain < f->layout.far_chains)
                net_field_update_far_chain(s, chain, tick, lane);
            else
                net_field_update_tile_chain(s, chain - f->layout.far_chains, tick, lane);
        }
    }
}
