// Netcode server record: creation and destruction, the per-tick entry points, views, ghost
// references and id release, and the history lookups.
#include "engine/netcode/net_server.h"

#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_time.h"

// Falls back to one lane when the calling thread has no context, so the relevance grid can still
// be sized outside a lane scope.
static u32 server_lanes_now(void) {
    ThreadContext* ctx = tctx_current();
    return ctx ? ctx->lanes : 1;
}

// Recounts the cells on each axis with a growing edge until their product fits the limit. With
// 16384 ghosts the limit is 32768: a 4000 x 100 x 4000 space at edge 32 gives 125 x 4 x 125 =
// 62500, too many, and at edge 40 it gives 100 x 3 x 100 = 30000, which is returned.
void net_grid_cells(const f32 space[6], f32* edge, u32 tiles, u32 max_ghosts, u32 out[3]) {
    u64 limit = 2ull * max_ghosts > 4096 ? 2ull * max_ghosts : 4096;
    for (;;) {
        f64 n[3];
        for (u32 a = 0; a < 3; a++) {
            f64 extent = (f64)(space[a + 3] - space[a]);
            // An extent past the float range has every position in its first cell: one is enough.
            n[a] = __builtin_isinf(extent) ? 1 : __builtin_ceil(extent / *edge);
        }
        // Tile mode treats the world as one layer, so height must not use up the cell budget; this
        // has to come before the product is tested.
        if (tiles) n[1] = 1;
        // Counts are compared as doubles so a tiny edge cannot overflow an integer product.
        if (n[0] * n[1] * n[2] <= (f64)limit) {
            // A zero extent yields 0 cells and is raised to 1. The product test alone does not
            // bound one axis: 5000 x 1 x 1 passes a limit of 32768 and is cut to 1024 here.
            for (u32 a = 0; a < 3; a++) out[a] = n[a] < 1 ? 1 : n[a] > 1024 ? 1024 : (u32)n[a];
            return;
        }
        // An edge of a denormal or two rounds back to itself times 1.25; doubling always grows.
        f32 grown = *edge * 1.25f;
        *edge = grown > *edge ? grown : *edge * 2.0f;
    }
}

// Gives the pool its own run of global page numbers, advancing page_base for the next type. Every
// pool is sized for max_ghosts, since all ghosts could be of one type: with 100 ghosts and two
// types, each pool has 2 pages, the first pages are 0 and 2, and the server ends with 4 pages.
static void server_pool_init(NetcodeServer* s, u32 t, u32* page_base) {
    NetGhostPool* pool = &s->pools[t];
    const NetGhostType* type = &s->types[t];
    pool->pages = (s->max_ghosts + NET_PAGE_SLOTS - 1) / NET_PAGE_SLOTS;
    pool->first_page = *page_base;
    *page_base += pool->pages;
    pool->page_words = type->value_count * NET_PAGE_SLOTS;
    u64 slots = (u64)pool->pages * NET_PAGE_SLOTS;
    pool->free_stack = (u32*)net_alloc(s->alloc, 4 * slots);
    pool->slot_ids = (u32*)net_alloc(s->alloc, 4 * slots);
    pool->current = (u32**)net_alloc(s->alloc, sizeof(u32*) * pool->pages);
    // Without a world the pool keeps a null query, which destroy tests for before untracking.
    if (!s->world) return;
    EcsResolvedTerm terms[NET_MAX_COMPONENTS + 1];
    terms[0] = ecs_term_with((u32)s->ghost_component, ECS_ACCESS_IN);
    for (u32 c = 0; c < type->desc.component_count; c++) {
        u32 id = (u32)type->component_ids[c];
        // Term 0 is the ghost component, so component c sits at term c + 1. An optional component
        // must not be a required term, or entities lacking it would drop out of the query and
        // never be gathered.
        terms[c + 1] =
            (type->desc.optional_components >> c) & 1 ? ecs_term_optional(id) : ecs_term_with(id, ECS_ACCESS_IN);
    }
    pool->query = (EcsQuery*)net_alloc(s->alloc, sizeof(EcsQuery));
    ecs_query_init_resolved(pool->query, s->world, terms, (i32)type->desc.component_count + 1);
    ecs_query_track(pool->query);
}

// Builds the server in dependency order: component ids and types first, then the pools whose
// queries use them, then the tables sized by the page total, then the grid, and last the
// subsystems that take the finished server. Moving a step up can hand it a count or pointer that
// is still zero.
NetcodeServer* netcode_server_create(const NetcodeServerDesc* desc) {
    QV_ASSERTF(desc->world && desc->registry && desc->alloc,
               "netcode_server_create: world, registry and alloc are required");
    Allocator* a = desc->alloc;
    NetcodeServer* s = (NetcodeServer*)net_alloc(a, sizeof(NetcodeServer));
    // 0xFF means that no history entry is known for the tick; a zero would name history slot 0 and
    // net_history_find would look there.
    memset(s->history_slot_of_tick, 0xFF, sizeof(s->history_slot_of_tick));
    s->world = desc->world;
    s->alloc = a;

    const NetcodeRegistry* reg = desc->registry;
    QV_ASSERTF(reg->ghost_type_count <= NET_MAX_GHOST_TYPES, "netcode: at most 256 ghost types");
    s->max_ghosts = desc->max_ghosts ? desc->max_ghosts : NET_DEFAULT_MAX_GHOSTS;
    QV_ASSERTF(s->max_ghosts <= NET_MAX_GHOSTS_LIMIT, "netcode: max_ghosts % above %", s->max_ghosts,
               NET_MAX_GHOSTS_LIMIT);
    s->max_connections = desc->max_connections ? desc->max_connections : NET_DEFAULT_MAX_CONNECTIONS;
    s->max_snapshot_entries = 1024;
    s->max_snapshot_removals = 256;

    // Must precede server_pool_init, which puts this id into every pool's query.
    s->ghost_component = ecs_component_register(s->world, sizeof(NetGhost), alignof(NetGhost), "NetGhost");
    s->stable_component = ecs_component_register(s->world, 8, 8, "EcsStableId");
    s->type_count = reg->ghost_type_count;
    s->types = (NetGhostType*)net_alloc(a, sizeof(NetGhostType) * s->type_count);
    net_ghost_types_register(s->types, reg->ghost_types, s->type_count, s->world, a);
    net_codes_init(&s->codes, reg, desc->codebook, desc->codebook_size, desc->codebook_record, a);
    net_codes_bind_types(&s->codes, s->types, s->type_count);
    s->registry_hash = net_codes_hash(&s->codes);

    s->pools = (NetGhostPool*)net_alloc(a, sizeof(NetGhostPool) * s->type_count);
    u32 pages = 0;
    for (u32 t = 0; t < s->type_count; t++) server_pool_init(s, t, &pages);
    s->page_count = pages;

    // Ids run from 1 to max_ghosts because 0 means no ghost, so tables indexed by id need one
    // extra entry. The 64-bit count keeps the size products below from wrapping.
    u64 ids = (u64)s->max_ghosts + 1;
    s->page_type = (u32*)net_alloc(a, 4ull * pages);
    // Fills the reverse map from global page number to type, so that code holding only a page can
    // find its pool and word layout.
    for (u32 t = 0; t < s->type_count; t++) {
        for (u32 p = 0; p < s->pools[t].pages; p++) s->page_type[s->pools[t].first_page + p] = t;
    }
    s->page_dirty = (u32*)net_alloc(a, 4ull * pages);
    s->live_pages = (u32*)net_alloc(a, 4ull * pages);
    s->pages_to_alloc = (u32*)net_alloc(a, 4ull * pages);
    s->ghosts = (NetGhostRecord*)net_alloc(a, sizeof(NetGhostRecord) * ids);
    s->ghost_info = (u64*)net_alloc(a, 8 * ids);
    s->live_ghosts = (u32*)net_alloc(a, 4ull * s->max_ghosts);
    s->unpositioned_ghosts = (u32*)net_alloc(a, 4ull * s->max_ghosts);
    s->free_ring = (u32*)net_alloc(a, 4ull * s->max_ghosts);
    s->freed = (u32*)net_alloc(a, 4ull * s->max_ghosts);
    s->kill_list = (u32*)net_alloc(a, 4ull * s->max_ghosts);
    s->connections = (NetServerConnection*)net_alloc(a, sizeof(NetServerConnection) * s->max_connections);
    s->grow_list = (u32*)net_alloc(a, 4ull * s->max_connections);
    // Each history entry has its own full array of block pointers, while the blocks behind them
    // may be shared between entries.
    for (u32 h = 0; h < NET_HISTORY_TICKS; h++) {
        s->history[h].pages = (NetPageBlock**)net_alloc(a, sizeof(NetPageBlock*) * pages);
    }
    s->free_lists = (NetPageBlock**)net_alloc(a, sizeof(NetPageBlock*) * NET_MAX_LANES * s->type_count);
    s->positions = (f32*)net_alloc(a, 12 * ids);
    s->max_ghost_bound = net_max_ghost_bound(s->types, s->type_count);
    s->ghost_cache = (NetGhostCacheSlot*)net_alloc(a, sizeof(NetGhostCacheSlot) * NET_GHOST_CACHE_SLOTS * ids);
    s->ghost_bound = (u32*)net_alloc(a, 4ull * s->max_ghost_bound * ids);
    s->encode_epoch = 1;  // zeroed stamps read as free
    // The three per-lane tables share this one allocation, so destroy frees lane_start alone;
    // lane_live and lane_unpositioned must not be freed separately.
    s->lane_start = (u32*)net_alloc(a, 4 * 4 * NET_MAX_LANES);
    s->lane_live = s->lane_start + NET_MAX_LANES;
    s->lane_unpositioned = s->lane_live + NET_MAX_LANES;
    // Calls the allocator directly to ask for the 64-byte alignment that NetLaneTimes declares,
    // which keeps lanes off each other's cache lines.
    s->lane_times = (NetLaneTimes*)a->alloc(a->user, sizeof(NetLaneTimes) * NET_MAX_LANES, 64, 1);
    s->chunk_capacity = 256;
    s->chunks = (NetChunk*)net_alloc(a, sizeof(NetChunk) * s->chunk_capacity);
    // Eight u32 per chunk are 256 bits, as many as a chunk has rows.
    s->chunk_need = (u32*)net_alloc(a, 32ull * s->chunk_capacity);
    s->chunk_claims = (u32*)net_alloc(a, 4ull * s->chunk_capacity);
    // Rounds up so that a partial last block still has a claim word: 10 pages in blocks of 4 need
    // 3 words.
    s->page_claims = (u32*)net_alloc(a, 4ull * ((pages + NET_PAGE_CLAIM - 1) / NET_PAGE_CLAIM));

    static const NetcodeServerRelevance defaults = {10, 50, 1.0f, 0.2f, 0.1f};
    // The struct is taken whole or not at all: a desc that sets near_distance but leaves
    // far_distance at 0 gets all five defaults.
    s->relevance = desc->relevance.far_distance > 0 ? desc->relevance : defaults;
    s->out_of_view_limit = desc->out_of_view_limit ? desc->out_of_view_limit : 8;
    s->max_view_results = desc->max_view_results ? desc->max_view_results : 256;
    s->chunk_hysteresis = desc->chunk_hysteresis ? desc->chunk_hysteresis : 8;

    // One type with a position is enough to switch on the spatial part. The 12 bytes are the three
    // floats of the position, which must lie wholly inside the named component.
    for (u32 t = 0; t < s->type_count; t++) {
        const NetGhostDesc* d = &s->types[t].desc;
        if (!d->position.set) continue;
        u32 c = d->position.component;
        QV_ASSERTF(c < d->component_count && d->position.offset + 12 <= d->components[c]->size,
                   "netcode: ghost type % names a position outside its components", d->name);
        s->positioned = 1;
    }
    if (s->positioned) {
        memcpy(s->play_space, desc->play_space, sizeof(s->play_space));
        for (u32 ax = 0; ax < 3; ax++) {
            QV_ASSERTF(s->play_space[ax + 3] - s->play_space[ax] > 0,
                       "netcode: positioned ghost types need NetcodeServerDesc.play_space");
        }
        s->chunk_mode = desc->chunk_size > 0;
        // The edge is a local starting value that net_grid_cells may enlarge; only the resulting
        // cell counts are kept, and the grid is described by its bounds and those counts.
        f32 edge = s->chunk_mode ? desc->chunk_size : desc->cell_size > 0 ? desc->cell_size : 32.0f;
        net_grid_cells(s->play_space, &edge, s->chunk_mode, s->max_ghosts, s->grid_cells);
        s->grid_refine_threshold = s->chunk_mode ? 0 : 32;
        SpatialGridDesc g = {{s->play_space[0], s->play_space[1], s->play_space[2]},
                             {s->play_space[3], s->play_space[4], s->play_space[5]},
                             {s->grid_cells[0], s->grid_cells[1], s->grid_cells[2]},
                             0,
                             s->grid_refine_threshold};
        // Capped because the server's per-lane tables, grid_inputs among them, have NET_MAX_LANES
        // entries.
        u32 lanes = server_lanes_now();
        spatial_grid_init(&s->relevance_grid, &g, s->max_ghosts, lanes > NET_MAX_LANES ? NET_MAX_LANES : lanes, a);
        s->grid_ids = (u64*)net_alloc(a, 8ull * s->max_ghosts);
        s->grid_points = (f32*)net_alloc(a, 12ull * s->max_ghosts);
        if (s->chunk_mode) net_tiles_init(s);
    }
    net_blocks_create(s);
    net_lag_create(s, desc);
    net_field_create(s, desc);
    net_rpc_server_create(s, reg);
    net_server_input_source_bind(s);
    net_server_phases_init(s);
    return s;
}

static void page_block_release(NetcodeServer* s, NetPageBlock* b) {
    net_free(s->alloc, b);
}

// Connections close first, while the ghost records, scenes and history they refer to still exist.
// The subsystems follow, then the page blocks, and the arrays that the earlier steps walk are
// freed only at the end.
void netcode_server_destroy(NetcodeServer* s) {
    Allocator* a = s->alloc;
    for (u32 c = 0; c < s->max_connections; c++) net_server_connection_close(s, c);
    net_server_input_source_unbind(s);
    net_lag_destroy(s);
    net_field_destroy(s);
    net_rpc_server_destroy(s);
    for (u32 k = 0; k < s->scene_count; k++) net_scene_words_free(s, &s->scenes[k]);
    // Every block is either on a free list or held by history entries; a block shared by several
    // entries is freed once, when its last entry lets go.
    for (u32 i = 0; i < s->history_count; i++) {
        NetHistoryEntry* e = &s->history[(s->history_newest + NET_HISTORY_TICKS - i) % NET_HISTORY_TICKS];
        for (u32 p = 0; p < s->page_count; p++) {
            NetPageBlock* b = e->pages[p];
            if (b && --b->references == 0) page_block_release(s, b);
        }
    }
    // These blocks have no history entry left, so the pass above did not reach them. The next link
    // is read before the release because it lies inside the block being freed.
    for (u32 l = 0; l < NET_MAX_LANES * s->type_count; l++) {
        for (NetPageBlock* b = s->free_lists[l]; b;) {
            NetPageBlock* next = b->next_free;
            page_block_release(s, b);
            b = next;
        }
    }
    for (u32 t = 0; t < s->type_count; t++) {
        NetGhostPool* pool = &s->pools[t];
        for (u32 p = 0; p < pool->pages; p++) net_free(a, pool->current[p]);
        if (pool->query) {
            // The query was registered for tracking at creation, so it must be untracked before
            // its memory goes.
            ecs_query_untrack(pool->query);
            net_free(a, pool->query);
        }
        net_free(a, pool->free_stack);
        net_free(a, pool->slot_ids);
        net_free(a, pool->current);
    }
    net_blocks_destroy(s);
    net_server_commands_free(s);
    net_codes_free(&s->codes, a);
    for (u32 h = 0; h < NET_HISTORY_TICKS; h++) net_free(a, s->history[h].pages);
    if (s->chunk_mode) net_tiles_free(s);
    if (s->positioned) spatial_grid_free(&s->relevance_grid, a);
    if (s->view_grid_made) spatial_grid_free(&s->view_grid, a);
    // Arrays made only for some configurations, such as grid_ids, are listed unconditionally and
    // stay null when they were not made.
    void* arrays[] = {s->page_type,   s->page_dirty,   s->live_pages,  s->pages_to_alloc,
                      s->ghosts,      s->ghost_info,   s->live_ghosts, s->unpositioned_ghosts,
                      s->free_ring,   s->freed,        s->kill_list,   s->connections,
                      s->free_lists,  s->positions,    s->lane_start,  s->chunks,
                      s->chunk_need,  s->grid_ids,     s->grid_points, s->pools,
                      s->scenes,      s->grow_list,    s->view_ids,    s->view_points,
                      s->no_view,     s->chunk_claims, s->page_claims, s->ghost_cache,
                      s->ghost_bound, s->lane_times};
    for (void* p : arrays) net_free(a, p);
    net_ghost_types_free(s->types, s->type_count, a);
    net_free(a, s->types);
    net_free(a, s);
}

void netcode_server_gather(NetcodeServer* s, u32 tick) {
    QV_ASSERTF(tick != 0, "netcode_server_gather: tick 0 is not a tick");
    s->gather_tick = tick;
}

// Every lane of the scope calls this. Only the main lane, or a caller without a context, writes
// the tick; the others go straight to the phase list.
void netcode_server_step(NetcodeServer* s, u32 tick) {
    ThreadContext* ctx = tctx_current();
    if (!ctx || is_main_thread()) netcode_server_gather(s, tick);
    net_phase_run(s->phases, NET_SERVER_PHASES, &s->phase_times);
}

// The slot of the calling lane: its index in the current scope, 0 without a context.
static u64* lane_counters(NetLaneTimes* table) {
    ThreadContext* ctx = tctx_current();
    u32 lane = ctx ? ctx->lane : 0;
    // Lanes numbered 128 or higher fall into the last slot instead of indexing past the table.
    return table[lane < NET_MAX_LANES ? lane : NET_MAX_LANES - 1].counters;
}

void net_server_time_add(NetcodeServer* s, u32 counter, u64 amount) {
    lane_counters(s->lane_times)[counter] += amount;
}

// The returned time can be passed as the next section's start, so consecutive sections are timed
// without a gap and with one clock read each.
u64 net_server_time_since(NetLaneTimes* counters, u32 counter, u64 start) {
    u64 now = os_now_ns();
    lane_counters(counters)[counter] += now - start;
    return now;
}

// Reads and zeroes with plain accesses, so no lane may be adding time meanwhile. If two lanes hold
// 5 and 7 in one counter and nothing else, its sum is 12, its maximum 7, and lanes is 2; a lane
// counts once however many of its counters are non-zero.
NetcodeLaneTimes* netcode_server_lane_times(NetcodeLaneTimes* out, NetcodeServer* s) {
    memset(out, 0, sizeof(*out));
    for (u32 lane = 0; lane < NET_MAX_LANES; lane++) {
        u64* c = s->lane_times[lane].counters;
        u32 any = 0;
        for (u32 k = 0; k < NET_LANE_TIMES_READ; k++) {
            out->sum[k] += c[k];
            if (c[k] > out->max[k]) out->max[k] = c[k];
            any |= c[k] != 0;
            c[k] = 0;
        }
        out->lanes += any;
    }
    return out;
}

u32 netcode_server_phases(NetcodeServer* s, const NetPhaseItem** out) {
    *out = s->phases;
    return NET_SERVER_PHASES;
}

void net_inputs_schedule(NetcodeServer* s, u32 tick) {
    // Other lanes return silently, so code running on every lane may call this without a guard of
    // its own.
    if (tctx_current() && !is_main_thread()) return;
    // A current_tick of 0 means nothing was gathered yet, so any first tick is accepted;
    // afterwards a skipped or repeated tick asserts.
    QV_ASSERTF(s->current_tick == 0 || tick == net_tick_add(s->current_tick, 1),
               "netcode: inputs scheduled for tick % after gathering %", tick, s->current_tick);
    s->input_tick = tick;
    // Input systems see only the bound source, so its copy of the tick must change together with
    // the server's.
    s->input_source.input_tick = tick;
}

void netcode_server_set_view(NetcodeServer* s, u32 connection, const f32 position[3], f32 radius) {
    NetServerConnection* c = &s->connections[connection];
    // views_count counts connections that have a view, not calls: only the first call for a
    // connection adds one. It is atomic because lanes may set the views of different connections
    // at once.
    if (!c->has_view) std::atomic_ref<u32>(s->views_count).fetch_add(1, std::memory_order_relaxed);
    memcpy(c->view_position, position, sizeof(c->view_position));
    c->view_radius = radius;
    c->has_view = 1;
}

// ---- References and ids ----

void net_ghost_ref(NetcodeServer* s, u32 id) {
    std::atomic_ref<i32>(s->ghosts[id].references).fetch_add(1, std::memory_order_relaxed);
}

// fetch_sub returns the count before the drop, hence the minus one. Reaching zero frees the id
// only if the ghost was already killed; a live ghost without references keeps its id.
void net_ghost_unref(NetcodeServer* s, u32 id) {
    i32 left = std::atomic_ref<i32>(s->ghosts[id].references).fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0 && std::atomic_ref<u32>(s->ghosts[id].state).load(std::memory_order_acquire) == GHOST_KILLED) {
        net_ghost_release(s, id);
    }
}

// May be tried more than once for the same ghost, from its last unref or after a scene's binds
// finish. Each attempt either finds something still holding the id and leaves, or competes for the
// one state change that frees it.
void net_ghost_release(NetcodeServer* s, u32 id) {
    NetGhostRecord* g = &s->ghosts[id];
    if (std::atomic_ref<i32>(g->references).load(std::memory_order_acquire) > 0) return;
    // A scene ghost keeps its id until every connection counted at the scene's add has bound it.
    if (g->scene && std::atomic_ref<u32>(s->scenes[g->scene - 1].pending_binds).load(std::memory_order_acquire) > 0) {
        return;
    }
    u32 expected = GHOST_KILLED;
    // Two lanes can both pass the checks above; only the one that swaps KILLED to FREE goes on.
    // Without this an id could enter the freed list twice and later be given to two ghosts. It
    // also turns away ghosts that were not killed.
    if (!std::atomic_ref<u32>(g->state).compare_exchange_strong(expected, GHOST_FREE)) return;
    // Lanes release in any order; the prepass sorts these before they join the free ring.
    u32 at = std::atomic_ref<u32>(s->freed_count).fetch_add(1, std::memory_order_relaxed);
    s->freed[at] = id;
    net_field_note_slot_freed(s, id);
}

// ---- History ----

static const NetHistoryEntry* history_age(const NetcodeServer* s, u32 age) {
    // Age 0 is the newest entry. Adding the ring size first keeps the unsigned subtraction from
    // wrapping: newest 2 and age 5 give (2 + 64 - 5) % 64 = 61. Age must stay below history_count
    // to name a filled entry.
    return &s->history[(s->history_newest + NET_HISTORY_TICKS - age) % NET_HISTORY_TICKS];
}

const NetHistoryEntry* net_history_newest(const NetcodeServer* s) {
    return s->history_count ? &s->history[s->history_newest] : nullptr;
}

// Tries the direct table first and falls back to a search of the ring, returning null for a tick
// that was skipped, is out of range or is 0.
const NetHistoryEntry* net_history_find(const NetcodeServer* s, u32 tick) {
    u8 slot = s->history_slot_of_tick[tick & 127];
    // Ticks 128 apart share a table place, so the entry's own tick must match before it is
    // trusted.
    if (slot != 0xFF && s->history[slot].tick == tick && s->history_count) return &s->history[slot];
    if (!s->history_count || tick == 0) return nullptr;
    const NetHistoryEntry* newest = history_age(s, 0);
    const NetHistoryEntry* oldest = history_age(s, s->history_count - 1);
    if (net_tick_distance(tick, oldest->tick) < 0 || net_tick_distance(tick, newest->tick) > 0) return nullptr;
    // Entries are in tick order by age; ticks may skip, so search by distance.
    u32 lo = 0, hi = s->history_count;  // ages
    // A larger age is an older tick, so an entry newer than the wanted one moves the search to
    // higher ages. With ticks 20, 18, 15 at ages 0 to 2, looking for 15 tries 18, then finds age
    // 2; looking for 16 tries 18, then 15, and ends with null.
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        i32 d = net_tick_distance(history_age(s, mid)->tick, tick);
        if (d == 0) return history_age(s, mid);
        if (d > 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

// Resolves the tick once so that many ghosts can be read from the same view without repeating the
// history search.
NetHistoryView net_history_view(const NetcodeServer* s, u32 tick) {
    NetHistoryView v;
    v.entry = net_history_find(s, tick);
    v.oldest = s->history_count ? history_age(s, s->history_count - 1) : nullptr;
    v.tick = tick;
    return v;
}

const u32* net_view_state_at(const NetcodeServer* s, const NetHistoryView* view, u32 type, u32 slot) {
    // Slot 130 of a type with 5 state words lies in the pool's third page (130 / 64 = 2), at word
    // (130 % 64) x 5 = 10.
    u32 page = s->pools[type].first_page + slot / NET_PAGE_SLOTS;
    u32 offset = (slot % NET_PAGE_SLOTS) * s->types[type].value_count;
    if (view->entry) {
        NetPageBlock* b = view->entry->pages[page];
        // A null block means the page had no live ghost at that tick; callers must handle null
        // even when the tick is in the history.
        return b ? net_page_words(b) + offset : nullptr;
    }
    // Older than the ring: the oldest page serves only when its state is not newer than the tick.
    if (!view->oldest || net_tick_distance(view->tick, view->oldest->tick) >= 0) return nullptr;
    NetPageBlock* b = view->oldest->pages[page];
    // Unchanged pages are shared, so a block can be older than the entry holding it. If the oldest
    // entry is tick 100 and its block is from tick 90, a request for 95 is served, while one for
    // 85 gets null.
    if (!b || net_tick_distance(b->tick, view->tick) > 0) return nullptr;
    return net_page_words(b) + offset;
}

// Searches the history on every call; to read several ghosts at one tick, make one view and use
// net_view_state_at.
const u32* net_ghost_state_at(const NetcodeServer* s, const NetGhostRecord* ghost, u32 tick) {
    NetHistoryView v = net_history_view(s, tick);
    return net_view_state_at(s, &v, ghost->type, ghost->slot);
}
