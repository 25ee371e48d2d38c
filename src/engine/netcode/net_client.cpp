// A client's clocks step and accessors, and its owned ghosts with their input rings.
#include "engine/netcode/net_client.h"

#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "lib/memory.h"

// ---- Clocks ----

void netcode_client_time_step(NetcodeClient* c, f32 dt, u64 now_us) {
    NetTimeInput in = {};
    in.dt = dt;
    // Whole milliseconds in 32 bits, so the value wraps to 0 after about 49.7 days.
    in.now_ms = (u32)(now_us / 1000);
    in.server_tick = c->newest_snapshot_tick;
    in.rtt_ms = c->rtt_ms;
    in.jitter_ms = c->jitter_ms;
    in.feedback_valid = c->feedback_valid;
    in.feedback = (f32)c->feedback;
    net_time_update(&c->time, &c->time_config, c->tick_rate, c->net_interval, &in);
}

u32 netcode_client_predicted_tick(const NetcodeClient* c, f32* fraction) {
    return net_time_predicted_tick(&c->time, fraction);
}

u32 netcode_client_input_tick(const NetcodeClient* c) {
    return net_time_input_tick(&c->time);
}

u32 netcode_client_interp_tick(const NetcodeClient* c, f32* fraction) {
    if (fraction) *fraction = c->time.interp_frac;
    return c->time.interp_tick;
}

void netcode_client_set_rtt(NetcodeClient* c, f32 rtt_ms, f32 jitter_ms) {
    c->rtt_ms = rtt_ms;
    c->jitter_ms = jitter_ms;
}

// ---- Owned ghosts ----

u32 net_client_owned_add(NetcodeClient* c, u32 id, u32 spawn_tick, u32 type, u64 entity) {
    // The type index is checked before the table is read. Types without an input are refused, so
    // other code may read desc.input of a listed ghost's type without a test.
    if (type >= c->type_count || !c->types[type].desc.input) return 0;
    if (c->owned_count == c->owned_capacity) {
        // Capacity goes 8, 16, 32 and so on. Growing moves the array, so NetClientOwned pointers
        // taken before this call become stale; a refused allocation leaves the old list whole.
        u32 capacity = c->owned_capacity ? 2 * c->owned_capacity : 8;
        auto* grown = (NetClientOwned*)net_alloc(c->alloc, sizeof(NetClientOwned) * capacity);
        if (!grown) return 0;
        if (c->owned_count) memcpy(grown, c->owned, sizeof(NetClientOwned) * c->owned_count);
        net_free(c->alloc, c->owned);
        c->owned = grown;
        c->owned_capacity = capacity;
    }
    u32 n = c->types[type].desc.input->word_count;
    // One block holds 64 ticks, 64 x n input words and n sums: for n = 3 that is 259 words, or
    // 1,036 bytes.
    u32* ring = (u32*)net_alloc(c->alloc, 4ull * (NET_INPUT_RING * (n + 1) + n));
    if (!ring) return 0;
    NetClientOwned* o = &c->owned[c->owned_count++];
    memset(o, 0, sizeof(*o));
    o->id = id;
    o->spawn_tick = spawn_tick;
    o->type = type;
    o->entity = entity;
    o->ticks = ring;
    o->words = ring + NET_INPUT_RING;
    o->sums = o->words + (u64)NET_INPUT_RING * n;
    return 1;
}

// Freeing ticks also frees words and sums, which point into the same block.
void net_client_owned_free(NetcodeClient* c) {
    for (u32 i = 0; i < c->owned_count; i++) net_free(c->alloc, c->owned[i].ticks);
    net_free(c->alloc, c->owned);
    c->owned = nullptr;
    c->owned_count = c->owned_capacity = 0;
}

// Tick 70 goes to slot 6 and overwrites tick 6; the stored tick tells a reader which of them the
// slot holds.
void net_client_input_store(NetcodeClient* c, NetClientOwned* o, u32 tick, const u32* words) {
    u32 n = c->types[o->type].desc.input->word_count;
    u32 slot = tick % NET_INPUT_RING;
    o->ticks[slot] = tick;
    memcpy(o->words + (u64)slot * n, words, 4ull * n);
}
