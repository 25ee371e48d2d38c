// Server update: the 23-step phase list that turns the ECS world at a tick into ghost ids, packed
// states and their history, the tick's live lists and the relevance grid.
#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/lane_range.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Bounds one sample in tick_lag_average: 256 * 2^20 is 2^28, so the average fits an i32.
#define NET_TICK_LAG_CLAMP (1 << 20)

// Returns the value before the add, which callers use as the index of the element they have just
// reserved.
static u32 atomic_add_u32(u32* word, u32 n) {
    return std::atomic_ref<u32>(*word).fetch_add(n, std::memory_order_relaxed);
}

// Sorts ids ascending in place (temporary scratch from the calling lane).
static void ids_sort(u32* ids, u32 count) {
    if (count < 2) return;
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    u32* scratch = (u32*)arena_push(temp, 4ull * count, 16, 0);
    RadixSortDesc desc = {0, 23, 0, 0};
    RadixSortResult r;
    radix_sort_auto_u32(&r, ids, nullptr, scratch, nullptr, count, &desc);
    // The sort may finish in the scratch buffer, which is gone once the scope ends, so the result
    // is copied back.
    if (r.keys != ids) memcpy(ids, r.keys, 4ull * count);
    temp_scope_end(scope);
}

// ---- 1. prepass ----

// Slots of the last tick's kills go back on their stacks, and released ids on the free ring, in
// ascending id order: which lane killed or released first must not decide who reuses what.
static void server_recycle(NetcodeServer* s) {
    // The kill list was sorted by phase_commit and is kept until now, so a slot freed by a kill
    // cannot be reused within the same update.
    for (u32 i = 0; i < s->kill_count; i++) {
        const NetGhostRecord* g = &s->ghosts[s->kill_list[i]];
        NetGhostPool* pool = &s->pools[g->type];
        pool->free_stack[pool->free_count++] = g->slot;
    }
    s->kill_count = 0;
    ids_sort(s->freed, s->freed_count);
    for (u32 i = 0; i < s->freed_count; i++) {
        // The ring wraps at max_ghosts: with max_ghosts 8, head 6 and count 3, the next id goes to
        // index (6 + 3) % 8 = 1.
        s->free_ring[(s->free_head + s->free_count) % s->max_ghosts] = s->freed[i];
        s->free_count++;
    }
    s->freed_count = 0;
}

static void chunks_reserve(NetcodeServer* s, u32 count) {
    if (count <= s->chunk_capacity) return;
    // Doubling needs a capacity that is not zero to start from. Growing may move all three arrays,
    // so pointers into them must be taken after this call.
    u32 cap = s->chunk_capacity;
    while (cap < count) cap *= 2;
    s->chunks = (NetChunk*)s->alloc->realloc(s->alloc->user, s->chunks, sizeof(NetChunk) * (u64)cap, 1);
    // Each chunk has 32 bytes of need bits, eight words, enough for 256 rows.
    s->chunk_need = (u32*)s->alloc->realloc(s->alloc->user, s->chunk_need, 32ull * cap, 1);
    // Claim words keep passes older than any to come, so the moved ones stay valid.
    s->chunk_claims = (u32*)s->alloc->realloc(s->alloc->user, s->chunk_claims, 4ull * cap, 1);
    s->chunk_capacity = cap;
}

// Only tables the ECS saw written since the type's query last looked become chunks, so a component
// change reaches clients only through a marked write. After a tick that left a row without an id,
// or killed a ghost whose entity lives on, every table is taken, so the row is scanned again even
// if nothing in its table changes.
static void server_chunks_make(NetcodeServer* s) {
    s->chunk_count = 0;
    // Read and cleared before the scan, because phase_assign and pages_one may set it again during
    // this same update for the next one.
    u32 all = s->retry_all;
    s->retry_all = 0;
    for (u32 t = 0; t < s->type_count; t++) {
        const NetGhostType* type = &s->types[t];
        EcsIter it;
        ecs_query_iter(&it, s->pools[t].query);
        while (ecs_query_next(&it)) {
            // The change test comes before the sync, and the sync also runs for tables that are
            // then skipped.
            u32 changed = ecs_iter_table_changed(&it);
            ecs_iter_sync(&it);
            if (!changed && !all) continue;
            u32 rows = (u32)it.row_count;
            for (u32 first = 0; first < rows; first += NET_CHUNK_ROWS) {
                chunks_reserve(s, s->chunk_count + 1);
                NetChunk* c = &s->chunks[s->chunk_count];
                memset(c, 0, sizeof(*c));
                c->type = t;
                c->first = first;
                c->end = first + NET_CHUNK_ROWS < rows ? first + NET_CHUNK_ROWS : rows;
                // These point straight into the ECS table, so they hold for this update's phases
                // as long as no structural change happens. Column 0 is the NetGhost, and the
                // type's components follow from column 1.
                c->entities = it.entities;
                c->ghosts = (NetGhost*)ecs_iter_column(&it, 0);
                for (u32 k = 0; k < type->desc.component_count; k++)
                    c->columns[k] = (u8*)ecs_iter_column(&it, (i32)k + 1);
                memset(&s->chunk_need[8ull * s->chunk_count], 0, 32);
                s->chunk_count++;
            }
        }
    }
}

// New pass numbers for this update's block claims. Every claim word holds an older pass; before the
// numbers would wrap, the words start again from zero.
static void claim_passes_advance(NetcodeServer* s) {
    // The largest pass in use is claim_passes[2], and three more are about to be added. Resetting
    // above 0xFFFFFFFC keeps base + 3 within 32 bits.
    if (s->claim_passes[2] > 0xFFFFFFFFu - 3) {
        memset(s->chunk_claims, 0, 4ull * s->chunk_capacity);
        memset(s->page_claims, 0, 4ull * ((s->page_count + NET_PAGE_CLAIM - 1) / NET_PAGE_CLAIM));
        s->claim_passes[2] = 0;
    }
    u32 base = s->claim_passes[2];
    // The scan, items and pages phases use passes 0, 1 and 2. Scan and items share the chunk claim
    // words, so they need different numbers to claim the same chunks twice.
    for (u32 k = 0; k < 3; k++) s->claim_passes[k] = base + 1 + k;
}

static void phase_prepass(void* user, u32, u32) {
    NetcodeServer* s = (NetcodeServer*)user;
    u32 tick = s->gather_tick;
    u32 scene_added = net_server_scene_baselines(s, tick);
    server_recycle(s);
    // Known sets that a bind or the snapshot writer found too small grow here, while no lane runs.
    for (u32 i = 0; i < s->grow_count; i++) {
        NetServerConnection* c = &s->connections[s->grow_list[i]];
        if (c->known_wanted) {
            // Capacity doubles from its present value, or from 1, until it covers the request: 64
            // with 200 wanted becomes 256. A connection no longer in use just has its request
            // dropped.
            u32 cap = c->known.capacity ? c->known.capacity : 1;
            while (cap < c->known_wanted) cap *= 2;
            if (c->in_use) net_known_grow(&c->known, cap, s->alloc);
            c->known_wanted = 0;
        }
        // A refused allocation keeps the old array; the writer asks again while it is too small.
        NetConnChunk* chunks = c->in_use && c->chunks_wanted > c->chunk_capacity
                                   ? (NetConnChunk*)net_alloc(s->alloc, sizeof(NetConnChunk) * c->chunks_wanted)
                                   : nullptr;
        if (chunks) {
            memcpy(chunks, c->chunks, sizeof(NetConnChunk) * c->chunk_count);
            net_free(s->alloc, c->chunks);
            c->chunks = chunks;
            c->chunk_capacity = c->chunks_wanted;
        }
        c->chunks_wanted = 0;
        u32* grown = c->in_use && c->sent_ids_wanted > c->sent_ids_capacity
                         ? (u32*)net_alloc(s->alloc, 4ull * c->sent_ids_wanted)
                         : nullptr;
        if (grown) {
            // The ring's words are laid out again from 0 in their order, and the records follow.
            u32 old_cap = c->sent_ids_capacity, base = c->sent_ids_write;
            // The word at the write position comes first. With capacity 8 and write position 3, a
            // record starting at 6 moves to (6 + 8 - 3) % 8 = 3, and one starting at 1 moves to 6,
            // so records that wrapped around the end become contiguous.
            for (u32 k = 0; k < old_cap; k++) grown[k] = c->sent_ids[(base + k) % old_cap];
            for (u32 k = 0; k < NET_SENT_SNAPSHOTS; k++)
                c->sent[k].start = (c->sent[k].start + old_cap - base) % old_cap;
            net_free(s->alloc, c->sent_ids);
            c->sent_ids = grown;
            // The next write goes into the new space after the old words, so no recorded snapshot
            // is overwritten by the move.
            c->sent_ids_write = old_cap;
            c->sent_ids_capacity = c->sent_ids_wanted;
        }
        c->sent_ids_wanted = 0;
        // Cleared last, so the connection can be put on the grow list again.
        c->grow_requested = 0;
    }
    s->grow_count = 0;
    net_lag_prepass(s);
    // A zero previous_tick means no earlier update, which counts as one elapsed tick. Otherwise
    // the distance is held to 0..64, so a tick that goes backwards adds no lag samples and a long
    // gap costs at most 64.
    if (s->previous_tick) {
        i32 d = net_tick_distance(tick, s->previous_tick);
        s->elapsed = d < 0 ? 0 : d > 64 ? 64 : (u32)d;
    } else {
        s->elapsed = 1;
    }
    s->previous_tick = tick;
    // Set before the calls below that depend on it: net_tiles_prepass stamps a level change with
    // current_tick.
    s->current_tick = tick;
    net_rpc_server_tick(s, tick);
    s->update_count++;
    claim_passes_advance(s);
    // The codebook recorder counts into one half per 64 ticks, so a cook reads the other whole.
    s->codes.half = (tick >> 6) & 1;
    s->need_total = 0;
    s->pages_to_alloc_count = 0;
    // Decided once per update, since views_count is read atomically and may change. All grid gates
    // and phase_ids then agree on whether the grid is in use.
    s->spatial_active = s->positioned && std::atomic_ref<u32>(s->views_count).load() > 0;
    if (s->chunk_mode) net_tiles_prepass(s);
    if (s->ghost_set_generation == 0 || scene_added) s->ghost_set_generation++;
    server_chunks_make(s);
}

// ---- 2. conns+scan ----

static i32 tick_lag_average(i32 average, u32 tick, u32 elapsed, u32 view_tick) {
    i64 avg = average;
    // One sample per elapsed tick, oldest first, each weighing 1/8, in units of 1/256 tick. From 0
    // with tick 10, elapsed 2 and view tick 6, the samples 3 and 4 give 768 / 8 = 96 and then (672
    // + 1024) / 8 = 212.
    for (u32 k = elapsed; k-- > 0;) {
        u32 h = net_tick_sub(tick, k);
        i64 d = net_tick_distance(h, view_tick);
        d = d < -NET_TICK_LAG_CLAMP ? -NET_TICK_LAG_CLAMP : d > NET_TICK_LAG_CLAMP ? NET_TICK_LAG_CLAMP : d;
        avg = (avg * 7 + 256 * d) / 8;
    }
    return (i32)avg;
}

static void phase_conns_scan(void* user, u32 lane, u32 lanes) {
    NetcodeServer* s = (NetcodeServer*)user;
    // Later single-lane phases are not told the lane count of the wide ones, so it is stored here
    // for phase_commit, the grid input and the tile leaves.
    if (lane == 0) s->lanes = lanes;
    u64 r = range_split(lane, lanes, s->max_connections);
    for (u32 i = range_begin(r); i < range_end(r); i++) {
        NetServerConnection* c = &s->connections[i];
        if (!c->in_use || !c->view_tick) continue;
        c->input_feedback = tick_lag_average(c->input_feedback, s->current_tick, s->elapsed, c->view_tick);
    }
    u32 found = 0;
    LaneBlocks blocks;
    // A claimed chunk belongs to one lane, so its need bits and need_count are written without
    // atomics.
    lane_blocks_begin_for(&blocks, s->chunk_claims, s->chunk_count, s->claim_passes[0], lane, lanes);
    for (u32 ci; lane_blocks_next(&blocks, &ci);) {
        NetChunk* c = &s->chunks[ci];
        u32* need = &s->chunk_need[8ull * ci];
        for (u32 row = c->first; row < c->end; row++) {
            const NetGhost* g = &c->ghosts[row];
            if (g->type != c->type) continue;
            // A row needs an id if it has none, if its id is out of range, or if the record behind
            // the id is not live or names another entity. The entity test catches a NetGhost whose
            // value was copied from a different entity.
            bool fresh = g->id == 0 || g->id > s->max_ghosts || s->ghosts[g->id].entity != c->entities[row] ||
                         s->ghosts[g->id].state != GHOST_LIVE;
            if (!fresh) continue;
            need[(row - c->first) / 32] |= 1u << ((row - c->first) % 32);
            c->need_count++;
        }
        found += c->need_count;
    }
    // The lanes' totals meet in need_total, which gate_assign tests to skip the assign phase when
    // no row needs an id.
    if (found) atomic_add_u32(&s->need_total, found);
}

// ---- 3. assign ----

// 0 when no id can be had this tick.
// A freed id the far field may not give out yet waits while never-used ids are left.
static u32 server_id_take(NetcodeServer* s) {
    u32 id = 0;
    const u32 unused_left = s->ghost_ids_used < s->max_ghosts;
    // Just the head of the ring is tested, so ids are reused in the order they were freed. Once
    // every id has been used, the head is taken even if the far field would rather wait.
    if (s->free_count &&
        (!unused_left || net_field_slot_reusable(s, s->free_ring[s->free_head], s->current_tick))) {
        id = s->free_ring[s->free_head];
        s->free_head = (s->free_head + 1) % s->max_ghosts;
        s->free_count--;
    } else if (unused_left) {
        // Incremented first, so the first id is 1 and 0 stays free to mean none.
        id = ++s->ghost_ids_used;
    }
    if (id) net_field_note_spawn(s, id);
    return id;
}

// Prefers a returned slot and otherwise opens the next unused one. It changes the pool without
// atomics, so it must not run on several lanes at once. On return the slot's page has its current
// words.
u32 net_server_slot_take(NetcodeServer* s, u32 t) {
    NetGhostPool* pool = &s->pools[t];
    u32 slot = pool->free_count ? pool->free_stack[--pool->free_count] : pool->high_water++;
    QV_ASSERTF(slot < pool->pages * NET_PAGE_SLOTS, "netcode: type % ran out of slots", s->types[t].desc.name);
    net_type_page_ensure(s->live_pages, &s->live_page_count, pool, slot / NET_PAGE_SLOTS, s->alloc);
    if (s->types[t].desc.input) net_input_ring_ensure(s, t, slot);
    return slot;
}

void net_type_page_ensure(u32* list, u32* count, NetGhostPool* pool, u32 page, Allocator* alloc) {
    // A page whose words exist is already listed, so it enters the live list once. The list holds
    // page numbers counted across all types, hence the added first_page.
    if (pool->current[page]) return;
    pool->current[page] = (u32*)alloc->alloc(alloc->user, 4ull * pool->page_words + 4, 16, 1);
    list[(*count)++] = pool->first_page + page;
}

static i32 gate_assign(void* user) {
    return ((NetcodeServer*)user)->need_total != 0;
}

static void phase_assign(void* user, u32, u32) {
    NetcodeServer* s = (NetcodeServer*)user;
    u32 tick = s->current_tick;
    // One lane walks the chunks in order, so the ids handed out do not depend on how the lanes
    // shared the scan.
    for (u32 ci = 0; ci < s->chunk_count; ci++) {
        NetChunk* c = &s->chunks[ci];
        if (!c->need_count) continue;
        const u32* need = &s->chunk_need[8ull * ci];
        for (u32 row = c->first; row < c->end; row++) {
            if (!((need[(row - c->first) / 32] >> ((row - c->first) % 32)) & 1)) continue;
            NetGhost* g = &c->ghosts[row];
            u32 id = server_id_take(s);
            if (!id) {
                QV_LOG_ERROR("netcode", "netcode: % ghosts in use, raise max_ghosts; entity % is not replicated",
                             s->max_ghosts, c->entities[row]);
                // The row stays without an id, and retry_all makes the next update scan every
                // table, so it gets one once an id is free.
                g->id = 0;
                s->retry_all = 1;
                continue;
            }
            u32 slot = net_server_slot_take(s, c->type);
            s->pools[c->type].slot_ids[slot] = id;
            NetGhostRecord* r = &s->ghosts[id];
            // A connection that bound a scene after its ghost's id was freed holds the id for the
            // removal it still owes; that reference stays with the id through its reuse.
            const i32 held = r->references;
            memset(r, 0, sizeof(*r));
            // Restored after the clear, which would otherwise lose removals still owed for the
            // id's previous ghost.
            r->references = held;
            r->entity = c->entities[row];
            // A new ghost counts as changed now, so its stamp in ghost_info starts at the spawn
            // tick.
            r->spawn_tick = r->owner_tick = r->change_tick = tick;
            r->type = c->type;
            r->slot = slot;
            r->owner = g->owner;
            r->state = GHOST_LIVE;
            net_lag_ghost_reset(s, id);
            // Written into the component itself, so phase_items finds a matching record and packs
            // the new ghost in this same update.
            g->id = id;
            g->spawn_tick = tick;
        }
    }
    s->ghost_set_generation++;
}

// ---- 4. items (pack) ----

// A few words, in fixed-size moves: a call to memcpy per component costs more than the copy.
static inline void words_copy(u32* out, const u8* from, u32 count) {
    u32 w = 0;
    // Six words take one 16-byte move and two of 4 bytes.
    for (; w + 4 <= count; w += 4) memcpy(out + w, from + 4ull * w, 16);
    for (; w < count; w++) memcpy(out + w, from + 4ull * w, 4);
}

// Packs into the ghost's words in its type's pool (the type its record names).
static inline void ghost_pack_at(NetcodeServer* s, const NetGhostType* type, NetGhostPool* pool, u32 id, u32 slot,
                                 const u8* const* values) {
    u32 page = slot / NET_PAGE_SLOTS;
    // Ghosts lie value_count words apart within a page, the same layout pages_one compares and
    // copies.
    u32* words = pool->current[page] + (slot % NET_PAGE_SLOTS) * type->value_count;
    u32 presence = 0;
    for (u32 k = 0; k < type->desc.component_count; k++) {
        const NetComponentDesc* d = type->desc.components[k];
        u32* out = words + type->comp_first_value[k];
        if (!values[k]) {
            // An absent component is zeroed, so leftover words cannot make the ghost look changed
            // when the page is compared with its last copy.
            memset(out, 0, 4ull * d->word_count);
            continue;
        }
        presence |= 1u << k;
        // A component without a pack operation is its words as they lie.
        if (d->pack) {
            d->pack(s, values[k], out, d);
        } else {
            words_copy(out, values[k], d->word_count);
        }
    }
    // When first_value is not zero, word 0 is kept for the presence mask, with bit k set for
    // component k. It tells an absent component from one whose words are all zero.
    if (type->first_value) words[0] = presence;
    const NetGhostPlace* at = &type->desc.position;
    // Kept unpacked beside the packed state, for phase_ids to feed to the grid. If the component
    // is absent, the last position stays.
    if (at->set && values[at->component]) memcpy(&s->positions[3ull * id], values[at->component] + at->offset, 12);
    // Atomic because ghosts of one page can sit in different chunks and be packed by different
    // lanes.
    std::atomic_ref<u32>(s->page_dirty[pool->first_page + page]).store(1, std::memory_order_relaxed);
}

// Takes one pointer per component of the ghost's type, null where it is absent. The ghost's record
// must already hold its type and slot.
void net_ghost_pack(NetcodeServer* s, u32 id, const u8* const* values) {
    const NetGhostRecord* r = &s->ghosts[id];
    ghost_pack_at(s, &s->types[r->type], &s->pools[r->type], id, r->slot, values);
}

static void phase_items(void* user, u32 lane, u32 lanes) {
    NetcodeServer* s = (NetcodeServer*)user;
    LaneBlocks blocks;
    lane_blocks_begin_for(&blocks, s->chunk_claims, s->chunk_count, s->claim_passes[1], lane, lanes);
    for (u32 ci; lane_blocks_next(&blocks, &ci);) {
        const NetChunk* c = &s->chunks[ci];
        const NetGhostType* type = &s->types[c->type];
        NetGhostPool* pool = &s->pools[c->type];
        const NetGhostDesc* desc = &type->desc;
        u32 sizes[NET_MAX_COMPONENTS];
        for (u32 k = 0; k < desc->component_count; k++) sizes[k] = desc->components[k]->size;
        for (u32 row = c->first; row < c->end; row++) {
            const NetGhost* g = &c->ghosts[row];
            if (g->id == 0 || g->id > s->max_ghosts) continue;
            NetGhostRecord* rec = &s->ghosts[g->id];
            // Passes over rows whose id belongs to another ghost, such as a row that found no id
            // or a copied component, so they cannot overwrite that ghost's state.
            if (rec->state != GHOST_LIVE || rec->type != c->type || rec->entity != c->entities[row]) continue;
            // The row is the entity's, and no structural change can come before the pages step:
            // there the ghost needs no look-up of its entity.
            if (g->type == c->type) rec->seen_update = s->update_count;
            // An owner change is tracked apart from the packed words: phase_ids folds owner_tick
            // into the stamp, so it counts as a change even when no value moved.
            if (g->owner != rec->owner) {
                rec->owner = g->owner;
                rec->owner_tick = s->current_tick;
            }
            const u8* values[NET_MAX_COMPONENTS];
            for (u32 k = 0; k < desc->component_count; k++) {
                values[k] = c->columns[k] ? c->columns[k] + (u64)row * sizes[k] : nullptr;
            }
            ghost_pack_at(s, type, pool, g->id, rec->slot, values);
        }
    }
}

// ---- 5. pages ----

static NetPageBlock** free_list(NetcodeServer* s, u32 lane, u32 type) {
    return &s->free_lists[(u64)lane * s->type_count + type];
}

// Returns null on an empty list. A block comes back with no references, and the caller must set
// the count when it stores the block in the history.
NetPageBlock* net_page_pop(NetPageBlock** list, u32 tick) {
    NetPageBlock* b = *list;
    if (!b) return nullptr;
    *list = b->next_free;
    b->next_free = nullptr;
    b->tick = tick;
    b->references = 0;
    return b;
}

// Drops one reference; the last puts the block on this lane's free list for the page's type.
void net_page_unref(NetcodeServer* s, u32 page, NetPageBlock* block, u32 lane) {
    // fetch_sub returns the count before the drop, so 1 means this was the last holder. The
    // acquire-release order makes the other holders' work on the block complete before it can be
    // reused.
    if (std::atomic_ref<i32>(block->references).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    NetPageBlock** list = free_list(s, lane, s->page_type[page]);
    block->next_free = *list;
    *list = block;
}

// A block for the page: the run's lanes' free lists in lane order, else a new one.
NetPageBlock* net_page_take(NetcodeServer* s, u32 page, u32 tick, u32 lanes, u32 words) {
    // Reads the lists of all lanes, so it belongs in a single-lane phase. Blocks freed by one lane
    // thus serve pages handled by another before new memory is taken.
    for (u32 l = 0; l < lanes; l++) {
        NetPageBlock* b = net_page_pop(free_list(s, l, s->page_type[page]), tick);
        if (b) return b;
    }
    NetPageBlock* b = (NetPageBlock*)s->alloc->alloc(s->alloc->user, 4ull * words + 16, 16, 0);
    b->tick = tick;
    b->references = 0;
    b->next_free = nullptr;
    return b;
}

// The entity must be alive, still carry the component, and have both id and type unchanged.
// Failing any of these ends the ghost.
static bool ghost_still_there(NetcodeServer* s, const NetGhostRecord* r, u32 id, u32 type) {
    if (!ecs_is_alive(s->world, r->entity)) return false;
    const NetGhost* g = (const NetGhost*)ecs_get(s->world, r->entity, s->ghost_component);
    return g && g->id == id && g->type == type;
}

// A ghost's few state words against its previous copy; a call to memcmp costs more than this.
static inline bool words_equal(const u32* a, const u32* b, u32 count) {
    u32 differ = 0;
    for (u32 w = 0; w < count; w++) differ |= a[w] ^ b[w];
    return differ == 0;
}

// One live page: its ghosts' liveness and change ticks, then its place in the new history entry.
static void pages_one(NetcodeServer* s, u32 page, u32 lane) {
    u32 tick = s->current_tick;
    // The entry after the newest is filled here but not published: history_newest moves on in
    // phase_commit, so all lanes work against the same previous entry.
    u32 next = (s->history_newest + 1) % NET_HISTORY_TICKS;
    NetHistoryEntry* entry = &s->history[next];
    const NetHistoryEntry* prev = s->history_count ? &s->history[s->history_newest] : nullptr;
    u32 t = s->page_type[page];
    NetGhostPool* pool = &s->pools[t];
    u32 local = page - pool->first_page;
    const u32* words = pool->current[local];
    u32 vc = s->types[t].value_count;
    NetPageBlock* before = prev ? prev->pages[page] : nullptr;
    u32 dirty = s->page_dirty[page], changed = 0;
    for (u32 k = 0; k < NET_PAGE_SLOTS; k++) {
        u32 id = pool->slot_ids[local * NET_PAGE_SLOTS + k];
        if (!id || s->ghosts[id].state != GHOST_LIVE) continue;
        NetGhostRecord* g = &s->ghosts[id];
        // A ghost packed in this update was just seen in its table, so the entity look-up is left
        // to the ghosts of tables that were not scanned.
        if (g->seen_update != s->update_count && !ghost_still_there(s, g, id, t)) {
            // An entity that lives on under another type or id needs a scan of its table
            // once the id is gone, whether or not the table is written again.
            if (ecs_is_alive(s->world, g->entity)) {
                std::atomic_ref<u32>(s->retry_all).store(1, std::memory_order_relaxed);
            }
            g->state = GHOST_DEAD;
            // Lanes append in whatever order they get here; phase_commit sorts the list before
            // phase_kill uses it.
            s->kill_list[atomic_add_u32(&s->kill_count, 1)] = id;
            continue;
        }
        // The loop runs for clean pages too, because a ghost can die without any write to its
        // page. Just the word comparison is skipped.
        if (!dirty) continue;
        // Compares with the copy from the previous tick, so a write that left the packed words
        // equal is not a change. Without a previous copy, every live ghost on a dirty page counts
        // as changed.
        if (!before || !words_equal(words + k * vc, net_page_words(before) + k * vc, vc)) {
            g->change_tick = tick;
            changed = 1;
        }
    }
    s->page_dirty[page] = 0;
    // With a full history, the entry to fill is the oldest one. Its reference is dropped first, so
    // a block it alone held can be taken again a few lines below.
    if (s->history_count == NET_HISTORY_TICKS && entry->pages[page]) {
        net_page_unref(s, page, entry->pages[page], lane);
    }
    entry->pages[page] = nullptr;
    // New words are stored only when something differs. A page that stays the same for five ticks
    // is one block with five references.
    if (changed || (dirty && !before)) {
        NetPageBlock* b = net_page_pop(free_list(s, lane, t), tick);
        if (!b) {
            // This lane has no free block and may not touch the other lanes' lists, so the page is
            // left for phase_commit.
            s->pages_to_alloc[atomic_add_u32(&s->pages_to_alloc_count, 1)] = page;
            return;
        }
        memcpy(net_page_words(b), words, 4ull * pool->page_words);
        b->references = 1;
        entry->pages[page] = b;
    } else if (before) {
        std::atomic_ref<i32>(before->references).fetch_add(1, std::memory_order_relaxed);
        entry->pages[page] = before;
    }
}

static void phase_pages(void* user, u32 lane, u32 lanes) {
    NetcodeServer* s = (NetcodeServer*)user;
    LaneBlocks blocks;
    // Rounds up, and the last block is cut at live_page_count below. Lanes claim whole blocks of
    // pages, and each page falls to one lane, so its dirty flag and ghosts need no locks here.
    u32 block_count = (s->live_page_count + NET_PAGE_CLAIM - 1) / NET_PAGE_CLAIM;
    lane_blocks_begin_for(&blocks, s->page_claims, block_count, s->claim_passes[2], lane, lanes);
    for (u32 block; lane_blocks_next(&blocks, &block);) {
        u32 end = (block + 1) * NET_PAGE_CLAIM < s->live_page_count ? (block + 1) * NET_PAGE_CLAIM : s->live_page_count;
        for (u32 i = block * NET_PAGE_CLAIM; i < end; i++) pages_one(s, s->live_pages[i], lane);
    }
}

// ---- 6. commit ----

static void phase_commit(void* user, u32, u32) {
    NetcodeServer* s = (NetcodeServer*)user;
    u32 tick = s->current_tick;
    u32 next = (s->history_newest + 1) % NET_HISTORY_TICKS;
    NetHistoryEntry* entry = &s->history[next];
    // These pages must be filled in before history_newest moves below, or the newest entry would
    // lack their state.
    for (u32 i = 0; i < s->pages_to_alloc_count; i++) {
        u32 page = s->pages_to_alloc[i];
        NetGhostPool* pool = &s->pools[s->page_type[page]];
        NetPageBlock* b = net_page_take(s, page, tick, s->lanes, pool->page_words);
        memcpy(net_page_words(b), pool->current[page - pool->first_page], 4ull * pool->page_words);
        b->references = 1;
        entry->pages[page] = b;
    }
    // Read before entry->tick is overwritten: it names the tick that falls out of the full
    // history, or 0 while there is still room.
    if (s->lag) s->lag->dropped_tick = s->history_count == NET_HISTORY_TICKS ? entry->tick : 0;
    // The table is indexed by the low 7 bits of the tick, so ticks 5 and 133 share a place. It is
    // cleared only if it still points at this entry, since a newer tick may have taken it over.
    if (s->history_count == NET_HISTORY_TICKS && s->history_slot_of_tick[entry->tick & 127] == next) {
        s->history_slot_of_tick[entry->tick & 127] = 0xFF;
    }
    entry->tick = tick;
    s->history_slot_of_tick[tick & 127] = (u8)next;
    if (s->history_count < NET_HISTORY_TICKS) s->history_count++;
    s->history_newest = next;
    s->encode_epoch++;  // every cached ghost encoding of older ticks becomes free
    if (s->kill_count) {
        s->ghost_set_generation++;
        // Ascending order gives the kill phase and the next recycling the same list for any number
        // of lanes.
        ids_sort(s->kill_list, s->kill_count);
    }
}

// ---- 7. kill ghosts ----

static i32 gate_kill(void* user) {
    return ((NetcodeServer*)user)->kill_count != 0;
}

static void phase_kill(void* user, u32 lane, u32 lanes) {
    NetcodeServer* s = (NetcodeServer*)user;
    u64 r = range_split(lane, lanes, s->kill_count);
    for (u32 i = range_begin(r); i < range_end(r); i++) {
        u32 id = s->kill_list[i];
        NetGhostRecord* g = &s->ghosts[id];
        // The slot returns to its pool at the next prepass, in kill-list order.
        s->pools[g->type].slot_ids[g->slot] = 0;
        g->input_owner = 0;
        // The leave needs the key and spawn tick the ghost had, and clearing ghost_key afterwards
        // keeps a later ghost with this id from seeming to come from this tile.
        if (s->chunk_mode && s->tiles.ghost_key[id]) {
            net_tile_leave(s, s->tiles.ghost_key[id] - 1, id, g->spawn_tick);
            s->tiles.ghost_key[id] = 0;
        }
        if (s->lag) net_lag_ghost_killed(s, id);
        // The release store makes the clean-up above visible to a thread that reads the new state
        // with acquire order. net_ghost_release comes last, once the record is no longer needed
        // here.
        std::atomic_ref<u32>(g->state).store(GHOST_KILLED, std::memory_order_release);
        net_ghost_release(s, id);
    }
}

// ---- 8. ids ----

static void phase_ids(void* user, u32 lane, u32 lanes) {
    NetcodeServer* s = (NetcodeServer*)user;
    u64 r = range_split(lane, lanes, s->ghost_ids_used);
    // Each lane writes its lists from its own start, with gaps between lanes instead of shared
    // counters. A range beginning at 50 covers ids from 51 and fills the lists from index 50.
    u32 start = range_begin(r), live = 0, unpositioned = 0, placed = 0;
    for (u32 id = start + 1; id <= range_end(r); id++) {
        const NetGhostRecord* g = &s->ghosts[id];
        u32 stamp = net_tick_newer(g->owner_tick, g->change_tick) ? g->owner_tick : g->change_tick;
        if (g->state != GHOST_LIVE) {
            // A ghost that is not live keeps its stamp, with bit 63 clear to show it.
            s->ghost_info[id] = stamp;
            continue;
        }
        // The stamp is in bits 0..31, the type from bit 32, the scene from bit 40, and bit 63
        // marks a live ghost. Type 3 in scene 0 with stamp 100 gives 1 << 63 | 3 << 32 | 100.
        s->ghost_info[id] = (u64)stamp | 1ull << 63 | (u64)g->scene << 40 | (u64)g->type << 32;
        s->live_ghosts[start + live++] = id;
        // Ghosts without a position are listed apart. Those with one reach the grid input just
        // when the grid is in use, and the live list has both kinds.
        if (!s->types[g->type].desc.position.set) {
            s->unpositioned_ghosts[start + unpositioned++] = id;
        } else if (s->spatial_active) {
            s->grid_ids[start + placed] = id;
            memcpy(&s->grid_points[3ull * (start + placed)], &s->positions[3ull * id], 12);
            placed++;
        }
    }
    s->lane_start[lane] = start;
    s->lane_live[lane] = live;
    s->lane_unpositioned[lane] = unpositioned;
    // The pointers may be null when the server has no grid arrays; placed is then 0 as long as
    // spatial_active is off.
    s->grid_inputs[lane] = {s->grid_points ? &s->grid_points[3ull * start] : nullptr,
                            12,
                            s->grid_ids ? &s->grid_ids[start] : nullptr,
                            placed,
                            nullptr,
                            0};
    if (s->lag) net_lag_ghosts_update(s, lane, lanes, start, range_end(r));
}

// ---- The snapshot writer's merge and pair lists ----

u32 net_relevant_merge_next(NetRelevantMerge* m) {
    // Steps over finished and empty buckets. The ids must ascend across the buckets taken in
    // order, as they do in the list, or the output is not sorted.
    while (m->bucket_cursor < m->bucket_count && m->bucket_lengths[m->bucket_cursor] == m->position) {
        m->bucket_cursor++;
        m->position = 0;
    }
    bool has_list = m->list_cursor < m->list_count, has_bucket = m->bucket_cursor < m->bucket_count;
    if (!has_list && !has_bucket) return 0xFFFFFFFFu;
    u32 from_bucket = has_bucket ? m->bucket_ids[m->bucket_starts[m->bucket_cursor] + m->position] : 0;
    // On a tie the list goes first and the bucket's copy follows on the next call. List 2, 5 with
    // buckets {5} and {7} yields 2, 5, 5, 7 and then 0xFFFFFFFF, so the caller must expect a
    // repeated id.
    if (has_list && (!has_bucket || m->list[m->list_cursor] <= from_bucket)) return m->list[m->list_cursor++];
    m->position++;
    return from_bucket;
}

void net_pair_push(NetPairArray* p, u32 a, u32 b) {
    if (p->count == p->capacity) {
        // Capacity counts pairs of 8 bytes and doubles from 64, so a pointer to the pairs does not
        // survive a push that grows the array.
        u32 cap = p->capacity ? p->capacity * 2 : 64;
        u32* grown = (u32*)net_alloc(p->alloc, 8ull * cap);
        if (p->count) memcpy(grown, p->pairs, 8ull * p->count);
        net_free(p->alloc, p->pairs);
        p->pairs = grown;
        p->capacity = cap;
    }
    p->pairs[2 * p->count] = a;
    p->pairs[2 * p->count + 1] = b;
    p->count++;
}

// The allocator stays set, so the array can be pushed to again.
void net_pair_free(NetPairArray* p) {
    net_free(p->alloc, p->pairs);
    p->pairs = nullptr;
    p->count = p->capacity = 0;
}

// ---- 9-14. relevance grid ----

static i32 gate_grid(void* user) {
    return ((NetcodeServer*)user)->spatial_active;
}

static i32 gate_refine(void* user) {
    NetcodeServer* s = (NetcodeServer*)user;
    return s->spatial_active && s->grid_refine_threshold;
}

static void phase_grid_input(void* user, u32, u32) {
    NetcodeServer* s = (NetcodeServer*)user;
    // Every lane filled its own input in phase_ids, even with no ghosts placed, so the grid gets
    // one input per lane.
    spatial_grid_set_inputs(&s->relevance_grid, s->grid_inputs, s->lanes);
}

// The grid has count rows for the lanes of creation; lanes past them sit the jobs out.
#define GRID_JOB(fn_name, job)                                                        \
    static void fn_name(void* user, u32 lane, u32 lanes) {                            \
        NetcodeServer* s = (NetcodeServer*)user;                                      \
        u32 jobs = lanes < s->relevance_grid.lanes ? lanes : s->relevance_grid.lanes; \
        if (lane < jobs) job(&s->relevance_grid, lane, jobs);                         \
    }
// The passes build on each other and rely on the phase order: count, prefix, starts, scatter and
// then the optional refine.
GRID_JOB(phase_grid_count, spatial_grid_count)
GRID_JOB(phase_grid_starts, spatial_grid_starts)
GRID_JOB(phase_grid_scatter, spatial_grid_scatter)
GRID_JOB(phase_grid_refine, spatial_grid_refine)

static void grid_prefix_checked(SpatialGrid* grid, u32 lane, u32 lanes) {
    // Checked between the count and the scatter, so an overfull grid stops here before any ids are
    // placed.
    QV_ASSERTF(!grid->over, "netcode: more positioned ghosts than max_ghosts in the relevancy grid");
    spatial_grid_prefix(grid, lane, lanes);
}
GRID_JOB(phase_grid_prefix, grid_prefix_checked)

static i32 gate_tiles(void* user) {
    NetcodeServer* s = (NetcodeServer*)user;
    return s->chunk_mode && s->spatial_active;
}

static i32 gate_tile_leaves(void* user) {
    // Does not ask for spatial_active: kills record leaves even while the grid is idle, and each
    // tick needs its own row so that an old one is not taken for it.
    return ((NetcodeServer*)user)->chunk_mode;
}

static void phase_tiles(void* user, u32 lane, u32 lanes) {
    net_tiles_build((NetcodeServer*)user, lane, lanes);
}

static void phase_tile_leaves(void* user, u32, u32) {
    net_tiles_leaves((NetcodeServer*)user);
}

static i32 gate_field(void* user) {
    return ((NetcodeServer*)user)->field != nullptr;
}

static void phase_field_prep(void* user, u32, u32) {
    NetcodeServer* s = (NetcodeServer*)user;
    net_field_prep_phase(s, s->current_tick);
}

static void phase_field_chains(void* user, u32 lane, u32 lanes) {
    NetcodeServer* s = (NetcodeServer*)user;
    net_field_chains_phase(s, s->current_tick, lane, lanes);
}

static i32 gate_lag(void* user) {
    return ((NetcodeServer*)user)->lag != nullptr;
}

static void phase_lag_input(void* user, u32, u32) {
    net_lag_grid_input((NetcodeServer*)user);
}

static void phase_lag_count(void* user, u32 lane, u32 lanes) {
    spatial_grid_count(&((NetcodeServer*)user)->lag->grid, lane, lanes);
}

static void phase_lag_prefix(void* user, u32 lane, u32 lanes) {
    spatial_grid_prefix(&((NetcodeServer*)user)->lag->grid, lane, lanes);
}

static void phase_lag_starts(void* user, u32 lane, u32 lanes) {
    spatial_grid_starts(&((NetcodeServer*)user)->lag->grid, lane, lanes);
}

static void phase_lag_scatter(void* user, u32 lane, u32 lanes) {
    spatial_grid_scatter(&((NetcodeServer*)user)->lag->grid, lane, lanes);
}

void net_server_phases_init(NetcodeServer* s) {
    // The order of the table is the order of the data: ids need commit's history and the kills,
    // the grid needs the lists made by ids, and the tiles need the finished grid. A step with wide
    // 0 relies on running alone, and a null when means the step has no gate.
    const struct {
        const char* name;
        u32 wide;
        NetPhaseRunFn* run;
        NetPhaseWhenFn* when;
    } steps[NET_SERVER_PHASES] = {
        {"prepass", 0, phase_prepass, nullptr},
        {"conns+scan", 1, phase_conns_scan, nullptr},
        {"assign", 0, phase_assign, gate_assign},
        {"items", 1, phase_items, nullptr},
        {"pages", 1, phase_pages, nullptr},
        {"commit", 0, phase_commit, nullptr},
        {"kill ghosts", 1, phase_kill, gate_kill},
        {"ids", 1, phase_ids, nullptr},
        {"grid input", 0, phase_grid_input, gate_grid},
        {"grid count", 1, phase_grid_count, gate_grid},
        {"grid prefix", 1, phase_grid_prefix, gate_grid},
        {"grid starts", 1, phase_grid_starts, gate_grid},
        {"grid scatter", 1, phase_grid_scatter, gate_grid},
        {"grid refine", 1, phase_grid_refine, gate_refine},
        {"tiles", 1, phase_tiles, gate_tiles},
        {"tile leaves", 0, phase_tile_leaves, gate_tile_leaves},
        {"field prep", 0, phase_field_prep, gate_field},
        {"field chains", 1, phase_field_chains, gate_field},
        {"lag grid input", 0, phase_lag_input, gate_lag},
        {"lag grid count", 1, phase_lag_count, gate_lag},
        {"lag grid prefix", 1, phase_lag_prefix, gate_lag},
        {"lag grid starts", 1, phase_lag_starts, gate_lag},
        {"lag grid scatter", 1, phase_lag_scatter, gate_lag},
    };
    for (u32 i = 0; i < NET_SERVER_PHASES; i++) {
        // Each phase keeps s as its user pointer, so the server must not move in memory after this
        // call.
        s->phases[i] = {steps[i].run, steps[i].when, s, nullptr, steps[i].wide, steps[i].name};
    }
}
