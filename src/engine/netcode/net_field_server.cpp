// net_field_server.cpp: the server's far field record: creation from the server's settings and
// tables, lane arenas recycled by generations, connection states kept per slot, and the rule that
// delays the reuse of freed ghost slots.
#include <string.h>

#include <atomic>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Builds the far field only when the settings name a field; otherwise s->field is left alone, and
// the other functions here take a null field to mean the feature is off. The arrays are sized from
// the layout, so the layout must be made first. s->field is set last, once the arrays and arenas
// exist.
void net_field_create(NetcodeServer* s, const NetcodeServerDesc* desc) {
    if (!desc->field.field) return;
    Allocator* a = s->alloc;
    NetField* f = (NetField*)net_alloc(a, sizeof(NetField));
    net_field_layout_make(&f->layout, &desc->field, s->play_space, s->max_ghosts);
    const NetFieldLayout* l = &f->layout;
    QV_ASSERTF(l->chain_count < NET_FIELD_CHAINS_LIMIT, "netcode field: % chains", l->chain_count);
    // One entry more than max_ghosts, so that slot number max_ghosts is itself a valid index into
    // copies and free_ticks.
    const u64 slots = (u64)s->max_ghosts + 1;
    // words becomes the largest value_count of the registered types, so one fixed stride in
    // far_values fits a ghost of any type. The search needs words to start at 0, which net_alloc
    // must supply.
    for (u32 t = 0; t < s->type_count; t++) {
        if (s->types[t].value_count > f->words) f->words = s->types[t].value_count;
    }
    f->chains = (NetFieldChain*)net_alloc(a, sizeof(NetFieldChain) * (u64)l->chain_count);
    f->far_masks = (u64*)net_alloc(a, 8ull * l->far_chains);
    // The last far chain's 64 slots may reach past max_ghosts.
    const u64 far_slots = 64ull * l->far_chains;
    f->far_samples = (NetFieldSample*)net_alloc(a, sizeof(NetFieldSample) * far_slots);
    f->copies[0] = (f32*)net_alloc(a, 12 * slots);
    f->copies[1] = (f32*)net_alloc(a, 12 * slots);
    f->far_values = (u32*)net_alloc(a, 4 * far_slots * (f->words ? f->words : 1));
    f->free_ticks = (u32*)net_alloc(a, 4 * slots);
    f->conn_count = s->max_connections;
    f->conns = (NetFieldConn*)net_alloc(a, sizeof(NetFieldConn) * (u64)s->max_connections);
    f->spawned = (u32*)net_alloc(a, 4ull * s->max_ghosts);
    f->work = (u32*)net_alloc(a, 4ull * l->chain_count);
    // Chain numbers below far_chains are far chains; the numbers from there on are tile chains,
    // with their own capacity.
    for (u32 c = 0; c < l->chain_count; c++) {
        f->chains[c].capacity = c < l->far_chains ? NET_FIELD_FAR_LINKS : l->tile_capacity;
    }
    ThreadContext* ctx = tctx_current();
    // The lane count is fixed here from the creating thread's context, or 1 without one. Each pair
    // of lane and generation gets an arena at index lane + lanes * generation: with 4 lanes, lane
    // 1 of generation 2 uses arena 9.
    f->lanes = ctx && ctx->lanes ? ctx->lanes : 1;
    const u64 arenas = (u64)f->lanes * l->generation_count;
    f->arenas = (Arena**)net_alloc(a, sizeof(Arena*) * arenas);
    for (u64 i = 0; i < arenas; i++) f->arenas[i] = ARENA_CREATE(NET_FIELD_ARENA_BYTES, NET_FIELD_ARENA_STEP);
    s->field = f;
}

void net_field_destroy(NetcodeServer* s) {
    NetField* f = s->field;
    if (!f) return;
    Allocator* a = s->alloc;
    // Covers closed connections too, since closing only clears a flag and keeps their memory.
    for (u32 c = 0; c < f->conn_count; c++) net_field_conn_free(&f->conns[c], a);
    // The arena count is derived from lanes and layout, so this has to run before f is freed.
    const u64 arenas = (u64)f->lanes * f->layout.generation_count;
    for (u64 i = 0; i < arenas; i++) {
        if (f->arenas[i]) arena_destroy(f->arenas[i]);
    }
    net_free(a, f->arenas);
    net_free(a, f->conns);
    net_free(a, f->spawned);
    net_free(a, f->work);
    net_free(a, f->free_ticks);
    net_free(a, f->far_values);
    net_free(a, f->copies[0]);
    net_free(a, f->copies[1]);
    net_free(a, f->far_samples);
    net_free(a, f->far_masks);
    net_free(a, f->chains);
    net_free(a, f);
    s->field = nullptr;
}

// Returns 1 on success or when there is no far field, 0 when memory ran out. A slot used before
// keeps its reach grid, so only the first opening allocates it.
u32 net_field_conn_open(NetcodeServer* s, u32 connection) {
    NetField* f = s->field;
    if (!f) return 1;
    NetFieldConn* conn = &f->conns[connection];
    const u32 g = f->layout.reach_grid;
    if (!conn->reach) {
        conn->reach = (u32*)net_alloc(s->alloc, 4ull * g * g);
        conn->reach_capacity = conn->reach ? g * g : 0;
    }
    if (!conn->reach || !net_field_conn_init(conn, f->layout.chain_count, s->alloc)) {
        // Also releases whatever part of the state was obtained, so a later open starts from
        // nothing.
        net_field_conn_free(conn, s->alloc);
        QV_LOG_ERROR("netcode",
                     "netcode field: out of memory for connection % (% chains): the server's allocator is too small "
                     "for its capacity",
                     connection, f->layout.chain_count);
        return 0;
    }
    // A new receiver holds no far data yet, so every far chain is queued for it.
    for (u32 r = 0; r < f->layout.far_chains; r++) net_field_queue(conn, r);
    return 1;
}

void net_field_conn_close(NetcodeServer* s, u32 connection) {
    if (s->field && connection < s->field->conn_count) s->field->conns[connection].active = 0;
}

// Each lane pushes only into its own arena of the current generation, so lanes need no lock. Null
// means the update must be skipped.
void* net_field_lane_alloc(NetField* f, u32 lane, u64 size) {
    QV_ASSERTF(lane < f->lanes, "netcode field: lane % of % at create", lane, f->lanes);
    Arena* arena = f->arenas[lane + (u64)f->lanes * f->generation];
    // The 64 spare bytes more than cover the padding that 16-byte alignment can add.
    if (arena_remaining(arena) >= size + 64) return arena_push(arena, size, 16, 0);
    u32 expected = 0;
    // Several lanes may run out at once; only the one that turns warned from 0 to 1 logs.
    if (std::atomic_ref<u32>(f->warned).compare_exchange_strong(expected, 1)) {
        QV_LOG_ERROR("netcode", "netcode field: a lane's % of chain updates this generation ran out; updates are skipped",
                     "16 MiB");
    }
    return nullptr;
}

// Memory from net_field_lane_alloc lives until the ring returns to its generation. With a length
// of 8 ticks and 4 generations, ticks 0 to 7 use generation 0, whose arenas are reset at tick 32.
// The generation is a plain field that lanes read, so this must not overlap their allocations.
void net_field_generation_advance(NetField* f, u32 tick) {
    const NetFieldLayout* l = &f->layout;
    // (tick / P) wraps with the tick long before the ring of generations comes round: counted on,
    // the generation after the wrap is the next one, not one whose bytes chains still point to.
    if (f->generation_tick)
        f->generation_ticks += (u64)(i64)net_tick_distance(tick, f->generation_tick);
    else
        f->generation_ticks = tick;
    f->generation_tick = tick;
    u32 generation = (u32)((f->generation_ticks / l->generation_length) % l->generation_count);
    // Within one generation the arenas still hold live updates, so they must not be reset again.
    if (generation == f->generation) return;
    f->generation = generation;
    for (u32 lane = 0; lane < f->lanes; lane++) arena_reset(f->arenas[lane + (u64)f->lanes * generation]);
}

void net_field_note_spawn(NetcodeServer* s, u32 slot) {
    NetField* f = s->field;
    // The list holds max_ghosts entries; further spawns are dropped without a report.
    if (f && f->spawned_count < s->max_ghosts) f->spawned[f->spawned_count++] = slot;
}

void net_field_note_slot_freed(NetcodeServer* s, u32 slot) {
    if (s->field) s->field->free_ticks[slot] = s->current_tick;
}

// Compares the tick stamped by net_field_note_slot_freed with the layout's reuse delay. Without a
// far field a slot is reusable at once.
u32 net_field_slot_reusable(const NetcodeServer* s, u32 slot, u32 tick) {
    if (!s->field) return 1;
    return net_field_reuse_allowed(s->field->free_ticks[slot], tick, s->field->layout.reuse_delay);
}

void netcode_server_field_stats(u64 out[8], const NetcodeServer* s, u32 connection) {
    // Cleared first, so an unknown or inactive connection reads as eight zeros.
    memset(out, 0, 8 * sizeof(u64));
    if (!s->field || connection >= s->field->conn_count || !s->field->conns[connection].active) return;
    memcpy(out, s->field->conns[connection].counters, 8 * sizeof(u64));
}
