// net_field_encode.cpp: the next version of a far chain as a delta from the held version and as a
// full encoding, the samples and far values it leaves behind, and blobs in lane memory.
#include <string.h>

#include "engine/netcode/net_field.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"

// A far value word: one of the components the type sends in the far field (or its presence word).
static u32 net_field_far_changed(const NetGhostType* t, const u32* a, const u32* b) {
    // The presence word lies outside every component's word range, so the loop below would miss a
    // change in it.
    if (t->first_value && a[0] != b[0]) return 1;
    for (u32 k = 0; k < t->desc.component_count; k++) {
        // A change in a component outside far_components is passed over, so on its own it does not
        // put a ghost on the changed list.
        if (!(t->desc.far_components >> k & 1)) continue;
        const u32 first = t->comp_first_value[k], n = t->desc.components[k]->word_count;
        if (memcmp(a + first, b + first, 4ull * n)) return 1;
    }
    return 0;
}

static void net_field_write_values(BitWriter* w, const NetGhostType* t, const u32* words, const u32* base) {
    NetBaselineWeights b = {};
    b.state0 = base;
    u32 scratch[30];
    net_ghost_encode(t, 4, words, &b, w, scratch);
}

// Cells are written against a zero reference and values against no base, so a body can be read
// without any held version. The x and z cells must therefore already lie in 0 to 2^bits - 1.
static void net_field_write_body(BitWriter* w, const NetCodes* codes, const NetFieldLayout* l, u32 type_index,
                                 const NetGhostType* t, const NetFieldSample* s, u32 tick, const u32* words) {
    const i32 zero[3] = {0, 0, 0};
    net_write_v1(w, type_index);
    net_field_write_sample(w, codes, s, tick, zero, l->coarse_x_bits, l->coarse_z_bits);
    net_field_write_values(w, t, words, nullptr);
}

// x and z are clamped because net_field_write_cells keeps just the low bits: with 10 bits, a cell
// of -1 would arrive as 1023, at the opposite edge. y is left alone since it goes out as a signed
// number without a fixed width.
NetFieldSample net_field_coarse_sample_of(const NetFieldLayout* l, const f32 p[3], const f32 v[3], u32 tick) {
    NetFieldSample s = net_field_make_sample(&l->coarse, p, v, tick);
    const i64 mx = ((i64)1 << l->coarse_x_bits) - 1, mz = ((i64)1 << l->coarse_z_bits) - 1;
    s.cell[0] = s.cell[0] < 0 ? 0 : s.cell[0] > mx ? (i32)mx : s.cell[0];
    s.cell[2] = s.cell[2] < 0 ? 0 : s.cell[2] > mz ? (i32)mz : s.cell[2];
    return s;
}

// Fills both writers in one pass over the carried slots and only reads state, so the caller has to
// hand samples_out to net_field_far_commit once the version is accepted. samples_out is set for
// carried slots only. The result is 0 when either writer overflowed.
u32 net_field_far_version(const NetFieldLayout* l, const NetCodes* codes, const NetFieldFarSlot* slots,
                          const NetGhostType* types, NetFieldFarState* state, u32 tick, BitWriter* delta,
                          BitWriter* full, NetFieldSample* samples_out) {
    u64 n = 0;
    for (u32 k = 0; k < 64; k++)
        if (slots[k].carried) n |= 1ull << k;
    const u64 b = state->mask;
    // An unchanged set costs one bit. Otherwise the new mask follows, and arrivals and departures
    // are implied by comparing it with the held mask.
    bit_writer_write_u32(delta, n != b, 1);
    if (n != b) bit_writer_write(delta, n, 64);
    bit_writer_write(full, n, 64);
    u64 moved = 0, changed = 0;
    for (u64 m = n; m; m &= m - 1) {
        const u32 k = (u32)__builtin_ctzll(m);
        const NetFieldFarSlot* s = &slots[k];
        const NetGhostType* t = &types[s->type];
        if (b >> k & 1) {
            // The test works on a copy of the held sample and may overwrite it. That overwrite is
            // not clamped to the coarse grid, so a due sample is made again by
            // net_field_coarse_sample_of.
            samples_out[k] = state->samples[k];
            if (net_field_sample_due(&l->coarse, &samples_out[k], s->position, s->velocity, tick, 0)) {
                samples_out[k] = net_field_coarse_sample_of(l, s->position, s->velocity, tick);
                moved |= 1ull << k;
            }
            if (net_field_far_changed(t, s->values, state->values + (u64)k * state->words)) changed |= 1ull << k;
        } else {
            // An arrival has nothing to be a delta against, so its whole body goes straight after
            // the mask, ahead of the two lists below.
            samples_out[k] = net_field_coarse_sample_of(l, s->position, s->velocity, tick);
            net_field_write_body(delta, codes, l, s->type, t, &samples_out[k], tick, s->values);
        }
        // The full encoding carries the same sample as the delta path, even one kept from an
        // earlier tick, so readers of either end up extrapolating from the same cells and
        // velocity.
        net_field_write_body(full, codes, l, s->type, t, &samples_out[k], tick, s->values);
    }
    // Ranks count the ghosts set in both versions.
    const u64 both = n & b;
    // The first pass writes renewed samples, the second changed values. Each list is a count
    // followed by entries of rank gap and payload.
    for (u32 list = 0; list < 2; list++) {
        const u64 marked = list ? changed : moved;
        net_write_v1(delta, (u32)__builtin_popcountll(marked));
        u32 next = 0;
        for (u64 m = marked; m; m &= m - 1) {
            const u32 k = (u32)__builtin_ctzll(m);
            // The rank is the number of kept ghosts in lower slots. With slots 2, 5 and 9 kept and
            // 5 and 9 marked, the ranks are 1 and 2, and the gaps written are 1 and 0.
            const u32 rank = (u32)__builtin_popcountll(both & ((1ull << k) - 1));
            net_write_v1(delta, rank - next);
            next = rank + 1;
            if (!list)
                net_field_write_sample_delta(delta, codes, &state->samples[k], &samples_out[k], l->coarse.shift);
            else
                net_field_write_values(delta, &types[slots[k].type], slots[k].values,
                                       state->values + (u64)k * state->words);
        }
    }
    return !delta->overflow && !full->overflow;
}

// Makes the version just encoded the held one. Running it before net_field_far_version would leave
// nothing to compare with. Slots no longer carried keep stale samples and values, which the new
// mask hides.
void net_field_far_commit(NetFieldFarState* state, const NetFieldFarSlot* slots, const NetGhostType* types,
                          const NetFieldSample* samples) {
    u64 n = 0;
    for (u32 k = 0; k < 64; k++) {
        if (!slots[k].carried) continue;
        n |= 1ull << k;
        state->samples[k] = samples[k];
        memcpy(state->values + (u64)k * state->words, slots[k].values, 4ull * types[slots[k].type].value_count);
    }
    state->mask = n;
}

// Returns null without an arena or enough room. 13 bits take 2 bytes, and 8 zero bytes follow so
// that a read slightly past the payload finds zeros. The room test asks for 64 bytes beyond the
// push, as slack for its alignment to 16.
const u8* net_field_store_blob(Arena* arena, const u8* bytes_in, u32 bits) {
    const u64 bytes = (bits + 7) / 8;
    if (!arena || arena_remaining(arena) < bytes + 8 + 64) return nullptr;
    u8* p = (u8*)arena_push(arena, bytes + 8, 16, 0);
    if (!p) return nullptr;
    memcpy(p, bytes_in, bytes);
    memset(p + bytes, 0, 8);
    return p;
}

// Tells whether x and z fit in fine_bits relative to the tile's origin. y has no fixed width and
// needs no test.
static u32 net_field_in_window(const NetFieldLayout* l, const NetFieldSample* s, const i32 origin[3]) {
    const i64 width = (i64)1 << l->fine_bits;
    const i64 dx = (i64)s->cell[0] - origin[0], dz = (i64)s->cell[2] - origin[2];
    return dx >= 0 && dx < width && dz >= 0 && dz < width;
}

// Compares the new slot list with the chain's held one by walking both together, so both must be
// in ascending slot order. The delta gets removals, renewed samples and new ghosts, in that order;
// the full encoding lists all n ghosts. The chain itself is not updated here.
u32 net_field_tile_version(const NetFieldLayout* l, const NetCodes* codes, u32 tile, const NetFieldChain* chain,
                           const u32* slots, const f32 (*positions)[3], const f32 (*velocities)[3], u32 n, u32 tick,
                           BitWriter* delta, BitWriter* full, NetFieldSample* samples_out) {
    i32 origin[3];
    net_field_tile_origin(l, tile, origin);
    // A chain without links holds nothing, so each ghost counts as new.
    const u32 held = chain->link_count ? chain->tile_ghost_count : 0;
    const u32* old_slots = chain->tile_ghost_slots;
    const NetFieldSample* old_samples = chain->tile_ghost_samples;
    // Removed ghosts: held slots the new list lacks, by index.
    u32 removed = 0;
    for (u32 i = 0, j = 0; i < held; i++) {
        while (j < n && slots[j] < old_slots[i]) j++;
        if (j == n || slots[j] != old_slots[i]) removed++;
    }
    net_write_v1(delta, removed);
    u32 next = 0;
    for (u32 i = 0, j = 0; i < held; i++) {
        while (j < n && slots[j] < old_slots[i]) j++;
        if (j == n || slots[j] != old_slots[i]) {
            // Indices go out as gaps from the one after the last removal: removing 1 and 4 writes
            // 1, then 2.
            net_write_v1(delta, i - next);
            next = i + 1;
        }
    }
    // Kept ghosts keep their samples while the extrapolation holds; new ones get fresh samples.
    u32 moved = 0, fresh = 0;
    for (u32 j = 0, i = 0; j < n; j++) {
        while (i < held && old_slots[i] < slots[j]) i++;
        if (i < held && old_slots[i] == slots[j]) {
            samples_out[j] = old_samples[i];
            // A held sample outside the window would lose its high bits in the full encoding, so
            // it is renewed even if it still predicts well.
            const u32 force = !net_field_in_window(l, &samples_out[j], origin);
            moved += net_field_sample_due(&l->fine, &samples_out[j], positions[j], velocities[j], tick, force);
        } else {
            samples_out[j] = net_field_make_sample(&l->fine, positions[j], velocities[j], tick);
            fresh++;
        }
    }
    net_write_v1(delta, moved);
    next = 0;
    for (u32 j = 0, i = 0, rank = 0; j < n; j++) {
        while (i < held && old_slots[i] < slots[j]) i++;
        if (i == held || old_slots[i] != slots[j]) continue;
        // Renewed samples are recognised by the current tick, and the comparison leaves out a kept
        // sample that already had it. The delta carries no tick, so a sample written here must
        // have the current one.
        if (samples_out[j].tick == tick && memcmp(&samples_out[j], &old_samples[i], sizeof(NetFieldSample))) {
            net_write_v1(delta, rank - next);
            next = rank + 1;
            net_field_write_sample_delta(delta, codes, &old_samples[i], &samples_out[j], l->fine.shift);
        }
        // Ranks advance for kept ghosts only, whether or not they moved.
        rank++;
    }
    net_write_v1(delta, fresh);
    u32 previous = 0;
    for (u32 j = 0, i = 0; j < n; j++) {
        while (i < held && old_slots[i] < slots[j]) i++;
        if (i < held && old_slots[i] == slots[j]) continue;
        // New ghosts have no held index, so slot gaps are used: slots 5 and 9 write 5 and 4.
        net_write_v1(delta, slots[j] - previous);
        previous = slots[j];
        net_field_write_sample(delta, codes, &samples_out[j], tick, origin, l->fine_bits, l->fine_bits);
    }
    net_write_v1(full, n);
    previous = 0;
    for (u32 j = 0; j < n; j++) {
        net_write_v1(full, slots[j] - previous);
        previous = slots[j];
        net_field_write_sample(full, codes, &samples_out[j], tick, origin, l->fine_bits, l->fine_bits);
    }
    return !delta->overflow && !full->overflow;
}

u32 net_field_write_tick_record(BitWriter* w, const NetFieldLayout* l, const NetCodes* codes, const NetGhostType* types,
                                const NetFieldSpawn* spawns, u32 spawn_count, const NetFieldRemoval* removals,
                                u32 removal_count, u32 tick) {
    net_write_v1(w, spawn_count);
    for (u32 i = 0; i < spawn_count; i++) {
        const NetFieldSpawn* s = &spawns[i];
        // Spawns need not be in slot order, so the slot is written whole.
        net_write_v1(w, s->slot);
        net_field_write_body(w, codes, l, s->type, &types[s->type], &s->sample, tick, s->values);
    }
    net_write_v1(w, removal_count);
    u32 previous = 0;
    for (u32 i = 0; i < removal_count; i++) {
        // Wrapping lets removals come in any order: slot 4 after slot 9 writes 4294967291, and
        // adding that to 9 gives 4 again.
        net_write_v1(w, removals[i].slot - previous);  // modulo 2^32
        previous = removals[i].slot;
        // The spawn tick tells which user of a reused slot is meant. At tick 1000, a ghost spawned
        // at 940 writes 60.
        net_write_v1(w, (u32)net_tick_distance(tick, removals[i].spawn_tick));
    }
    return !w->overflow;
}
