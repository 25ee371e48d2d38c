// Server tile grid: square tiles of 2^L x 2^L relevance-grid cells with their sorted ghost lists,
// per-tile summaries, leave records, and the level chosen from the crowding of the play space.
#include <string.h>

#include <atomic>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/lane_range.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"

// Must stay a power of two, because net_tiles_leaves picks the row with tick &
// (NET_TILE_LEAVE_ROWS - 1). A row is overwritten 256 ticks later, and its tick field tells which
// tick it holds.
#define NET_TILE_LEAVE_ROWS 256u
#define NET_TILE_MEASURE_TICKS 60u

// Rounds up, so a partly filled tile at the grid's far edge still counts: nz = 10 at level 2 gives
// (10 + 3) >> 2 = 3 tiles along z. Tile index j is tile x times this value plus tile z.
static u32 tiles_per_row(const NetcodeServer* s, u32 level) {
    return (s->relevance_grid.nz + (1u << level) - 1) >> level;
}

u32 net_tile_count(const NetcodeServer* s, u32 level) {
    return tiles_per_row(s, level) * ((s->relevance_grid.nx + (1u << level) - 1) >> level);
}

// 1 when cell (x, z) lies in tile key's square at the key's level.
static u32 tile_holds(const NetcodeServer* s, u32 key, u32 x, u32 z) {
    // A key holds the level from bit 20 up and the tile index in the low 20 bits. With 3 tiles per
    // row, level 2 and j = 7 mean tile (2, 1), which covers cells x 8..11 and z 4..7.
    u32 level = key >> 20, j = key & 0xFFFFF, tz = tiles_per_row(s, level);
    return (x >> level) == j / tz && (z >> level) == j % tz;
}

void net_tiles_init(NetcodeServer* s) {
    NetTileGrid* t = &s->tiles;
    u64 ids = (u64)s->max_ghosts + 1;
    // One block of 16 bytes per id carries four u32 arrays, so ghost_key is the only one of the
    // four that net_tiles_free hands back. Ids start at 1, hence the extra element.
    t->ghost_key = (u32*)net_alloc(s->alloc, 16 * ids);
    t->ghost_entered = t->ghost_key + ids;
    t->prev_key = t->ghost_entered + ids;
    t->prev_entered = t->prev_key + ids;
    u32 cells = s->relevance_grid.cell_count;
    t->records = (NetTileRecord*)net_alloc(s->alloc, sizeof(NetTileRecord) * cells);
    t->entries = (NetTileEntry**)net_alloc(s->alloc, sizeof(NetTileEntry*) * cells);
    t->group_masks = (u64*)net_alloc(s->alloc, 8ull * ((cells + 63) / 64));
    t->leaves = (NetTileLeave*)net_alloc(s->alloc, sizeof(NetTileLeave) * ids);
    t->rows = (NetTileLeaveRow*)net_alloc(s->alloc, sizeof(NetTileLeaveRow) * NET_TILE_LEAVE_ROWS);
    t->level_change_tick = 0;
    net_chunk_cache_init(s);
}

void net_tiles_free(NetcodeServer* s) {
    NetTileGrid* t = &s->tiles;
    net_chunk_cache_free(s);
    // net_tiles_build creates a lane's arena on that lane's first run, so lanes that have not run
    // hold null here.
    for (u32 l = 0; l < NET_MAX_LANES; l++) {
        if (t->lane_arenas[l]) arena_destroy(t->lane_arenas[l]);
    }
    for (u32 r = 0; r < NET_TILE_LEAVE_ROWS && t->rows; r++) net_free(s->alloc, t->rows[r].leaves);
    void* arrays[] = {t->ghost_key, t->records, t->entries, t->group_masks, t->leaves, t->rows};
    for (void* p : arrays) net_free(s->alloc, p);
    memset(t, 0, sizeof(*t));
}

// A ghost leaves key's tile this tick (any lane).
void net_tile_leave(NetcodeServer* s, u32 key, u32 id, u32 spawn_tick) {
    NetTileGrid* t = &s->tiles;
    // The atomic add gives each caller its own index. Relaxed order is enough because
    // net_tiles_leaves reads the records in a later single-lane phase. tile_build replaces
    // ghost_key and phase_kill clears it after reporting, so neither reports a ghost twice in one
    // tick.
    u32 at = std::atomic_ref<u32>(t->leave_count).fetch_add(1, std::memory_order_relaxed);
    t->leaves[at] = {key, id, spawn_tick, 0, 0};
}

void net_tiles_prepass(NetcodeServer* s) {
    NetTileGrid* t = &s->tiles;
    t->leave_count = 0;
    t->entries_tick = 0;
    net_chunk_cache_tick(s);
    // A level chosen during an earlier tick takes effect here, before any lane builds tiles.
    // Stamping the tick tells tile_build that the old records describe other squares.
    if (t->pending_level != t->level) {
        t->level = t->pending_level;
        t->level_change_tick = s->current_tick;
    }
}

static inline u32 stamp_newer(u32 a, u32 b) {
    // Zero means no stamp, so the other value wins, and two zeros give zero.
    if (!b) return a;
    if (!a) return b;
    return net_tick_newer(a, b) ? a : b;
}

// Sorts a tile's entries by id in place: insertion up to 32, else a radix sort of the ids.
void net_tile_entries_sort(NetTileEntry* e, u32 n) {
    if (n <= 32) {
        for (u32 i = 1; i < n; i++) {
            NetTileEntry v = e[i];
            u32 j = i;
            while (j > 0 && e[j - 1].id > v.id) {
                e[j] = e[j - 1];
                j--;
            }
            e[j] = v;
        }
        return;
    }
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    // One push holds four arrays of n words: keys, order and a scratch for each. Just the ids and
    // indices go through the sort, and the wide entries move once at the end.
    u32* keys = (u32*)arena_push(temp, 16ull * n, 16, 0);
    u32 *order = keys + n, *key_scratch = order + n, *order_scratch = key_scratch + n;
    NetTileEntry* copy = (NetTileEntry*)arena_push(temp, sizeof(NetTileEntry) * n, 8, 0);
    memcpy(copy, e, sizeof(NetTileEntry) * n);
    for (u32 i = 0; i < n; i++) {
        keys[i] = e[i].id;
        order[i] = i;
    }
    RadixSortDesc desc = {0, 23, 0, 0};
    RadixSortResult r;
    radix_sort_auto_u32(&r, keys, order, key_scratch, order_scratch, n, &desc);
    // The sort may leave its result in either buffer, so the order is read through r. Gathering
    // from the copy keeps entries that are still needed from being overwritten.
    for (u32 i = 0; i < n; i++) e[i] = copy[r.values[i]];
    temp_scope_end(scope);
}

static void tile_build(NetcodeServer* s, u32 j, Arena* arena) {
    NetTileGrid* t = &s->tiles;
    const SpatialGrid* g = &s->relevance_grid;
    u32 level = t->level, key = (level << 20) | j, tz = tiles_per_row(s, level), tick = s->current_tick;
    u32 fresh_level = t->level_change_tick == tick;
    // After a level change, index j names a different square, so its old record is dropped rather
    // than carried over.
    NetTileRecord prev = fresh_level ? NetTileRecord{} : t->records[j];
    NetTileRecord rec = {};
    // These fields outlive the rebuild: the stamps can then only move to newer ticks, even when
    // the ghost that set them has left, and the leave link and sublevel continue from the last
    // tick. The remaining fields are computed afresh.
    rec.change_stamp = prev.change_stamp;
    rec.entered = prev.entered;
    rec.leave_tick = prev.leave_tick;
    rec.leave_index = prev.leave_index;
    rec.sublevel = prev.sublevel;
    u32 x0 = (j / tz) << level, z0 = (j % tz) << level, n = 0;
    NetTileEntry* first = nullptr;  // entries are pushed one after another on the lane's arena
    for (u32 x = x0; x < x0 + (1u << level) && x < g->nx; x++) {
        for (u32 z = z0; z < z0 + (1u << level) && z < g->nz; z++) {
            u32 c = spatial_grid_cell_index(g, x, 0, z);
            for (u32 i = g->cell_starts[c]; i < g->cell_starts[c + 1]; i++) {
                u32 id = (u32)g->points[i].id;
                const NetGhostRecord* r = &s->ghosts[id];
                // Excluded ghosts get no entry and leave ghost_key untouched, but their count
                // still marks the tile in group_masks below.
                if (r->field_excluded) {
                    rec.excluded++;
                    continue;
                }
                u32 old = t->ghost_key[id];
                // ghost_key stores key + 1, so that 0 can mean no tile. A ghost lies in one cell
                // and so in one tile, which is why its lane may write these arrays without
                // atomics.
                if (old != key + 1) {
                    // On a level change, a ghost whose cell still lies inside its old tile has not
                    // moved away, so no leave is recorded. The old key carries its own level, so
                    // tile_holds tests the old square.
                    if (old && !(fresh_level && tile_holds(s, old - 1, x, z))) {
                        net_tile_leave(s, old - 1, id, r->spawn_tick);
                    }
                    // One step of history is kept, so an entry also tells which tile the ghost
                    // came from and when it had entered that one.
                    t->prev_key[id] = old;
                    t->prev_entered[id] = t->ghost_entered[id];
                    t->ghost_key[id] = key + 1;
                    t->ghost_entered[id] = tick;
                }
                // The low 32 bits of ghost_info are the stamp that phase_ids wrote earlier in the
                // tick.
                u32 stamp = (u32)s->ghost_info[id];
                NetTileEntry* e = (NetTileEntry*)arena_push(arena, sizeof(NetTileEntry), 4, 0);
                if (!first) first = e;
                n++;
                *e = {id,
                      stamp_newer(r->owner_tick, r->spawn_tick),
                      t->ghost_entered[id],
                      t->prev_key[id],
                      t->prev_entered[id],
                      stamp,
                      r->spawn_tick,
                      r->type,
                      r->slot,
                      r->owner};
                rec.change_stamp = stamp_newer(rec.change_stamp, stamp);
                rec.entered = stamp_newer(rec.entered, t->ghost_entered[id]);
                // Owners share bits modulo 64: owners 1 and 65 both set bit 1. A set bit therefore
                // means the owner may be here, while a clear bit rules it out.
                if (r->owner) rec.owners |= 1ull << (r->owner & 63);
                if (s->types[r->type].priority > rec.weight) rec.weight = s->types[r->type].priority;
                // A send interval of 0 counts as 1, and the tile keeps the shortest interval found
                // in it.
                u32 interval = s->types[r->type].desc.send_interval ? s->types[r->type].desc.send_interval : 1;
                if (!rec.interval || interval < rec.interval) rec.interval = interval;
            }
        }
    }
    net_tile_entries_sort(first, n);
    t->entries[j] = first;
    rec.count = n;
    // The two thresholds overlap to stop flicker. At v = 0, 30 ghosts exceed 24 and raise it to 1;
    // it drops back at 12 or fewer, so a tile with 13 to 24 ghosts keeps whichever of the two it
    // had.
    u32 v = prev.sublevel;
    while (v < 4 && n > 24u << v) v++;
    while (v > 0 && n <= 6u << v) v--;
    rec.sublevel = v;
    // The same kind of gap: a tile becomes big above 384 entries and stays big until it falls to
    // 256 or fewer.
    rec.big = prev.big ? n > 256 : n > 384;
    t->records[j] = rec;
    if (n || rec.excluded) std::atomic_ref<u64>(t->group_masks[j / 64]).fetch_or(1ull << (j % 64));
}

// Adds (n^2, n) of every s x s block of the lane's 8 x 8-cell squares, for s = 1, 2, 4, 8.
static void tiles_measure(NetcodeServer* s, u32 lane, u32 lanes) {
    const SpatialGrid* g = &s->relevance_grid;
    NetTileStats* st = &s->tiles.stats[lane];
    // Splitting the work by 8 x 8 squares keeps every block size inside one lane's share, so no
    // block is counted in two halves.
    u32 sx = (g->nx + 7) / 8, sz = (g->nz + 7) / 8;
    u64 r = range_split(lane, lanes, sx * sz);
    for (u32 q = range_begin(r); q < range_end(r); q++) {
        u32 x0 = (q / sz) * 8, z0 = (q % sz) * 8;
        for (u32 b = 0; b < 4; b++) {
            u32 size = 1u << b;
            for (u32 bx = x0; bx < x0 + 8 && bx < g->nx; bx += size) {
                for (u32 bz = z0; bz < z0 + 8 && bz < g->nz; bz += size) {
                    u64 count = 0;
                    for (u32 x = bx; x < bx + size && x < g->nx; x++) {
                        for (u32 z = bz; z < bz + size && z < g->nz; z++) {
                            u32 c = spatial_grid_cell_index(g, x, 0, z);
                            count += g->cell_starts[c + 1] - g->cell_starts[c];
                        }
                    }
                    // Dividing the sum of squares by the sum gives the crowd an average ghost sees
                    // in its block: blocks of 3 and 1 give (9 + 1) / 4 = 2.5. Empty blocks add
                    // nothing.
                    st->squares[b] += count * count;
                    st->counts[b] += count;
                }
            }
        }
    }
}

void net_tiles_build(NetcodeServer* s, u32 lane, u32 lanes) {
    NetTileGrid* t = &s->tiles;
    if (!t->lane_arenas[lane]) {
        // Sized for the case where every ghost falls into this lane's tiles.
        t->lane_arenas[lane] = arena_create_raw(sizeof(NetTileEntry) * ((u64)s->max_ghosts + 1) + QV_KB(64), QV_KB(64));
    }
    Arena* arena = t->lane_arenas[lane];
    // Entry pointers from the previous build die here.
    arena_reset(arena);
    // Read only by later steps of the tick, after the lanes met.
    if (lane == 0) t->entries_tick = s->current_tick;
    // Tiles are handed out in groups of 64, one mask word each, so a lane clears and fills its own
    // words.
    u32 tiles = net_tile_count(s, t->level), groups = (tiles + 63) / 64;
    u64 r = range_split(lane, lanes, groups);
    for (u32 group = range_begin(r); group < range_end(r); group++) {
        t->group_masks[group] = 0;
        for (u32 j = group * 64; j < group * 64 + 64 && j < tiles; j++) tile_build(s, j, arena);
    }
    memset(&t->stats[lane], 0, sizeof(t->stats[lane]));
    if (s->current_tick % NET_TILE_MEASURE_TICKS == 0) tiles_measure(s, lane, lanes);
}

u32 net_tile_level_choose(NetTileGrid* t, const f64 ratio[4]) {
    u32 candidate = 3;
    for (u32 l = 0; l < 4; l++) {
        // Picks the finest level whose blocks hold on average at least 4 ghosts as seen by a
        // ghost, or level 3 if none does.
        if (ratio[l] >= 4) {
            candidate = l;
            break;
        }
    }
    u32 m = t->level;
    // A finer level needs a ratio of 6, and a coarser one needs the current ratio to fall below
    // 8/3. At level 2 with ratios 1, 5, 12, 30 the candidate is 1, but 5 < 6 keeps level 2.
    bool stay = (candidate < m && ratio[candidate] < 6) || (candidate > m && ratio[m] >= 8.0 / 3.0);
    if (stay) candidate = m;
    // A change needs two measurements in a row that agree.
    if (candidate != m && candidate == t->last_candidate) t->pending_level = candidate;
    t->last_candidate = candidate;
    return candidate;
}

void net_tiles_leaves(NetcodeServer* s) {
    NetTileGrid* t = &s->tiles;
    u32 tick = s->current_tick, n = t->leave_count;
    NetTileLeaveRow* row = &t->rows[tick & (NET_TILE_LEAVE_ROWS - 1)];
    if (row->capacity < n) {
        // The old leaves are not copied, since the whole row is rewritten below.
        u32 cap = row->capacity * 2 > n ? row->capacity * 2 : n;
        net_free(s->alloc, row->leaves);
        row->leaves = (NetTileLeave*)net_alloc(s->alloc, sizeof(NetTileLeave) * cap);
        row->capacity = cap;
    }
    // Lanes appended in any order: sorting by tile key and then id gives every lane count one row.
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    u64* keys = (u64*)arena_push(temp, 16ull * (n ? n : 1), 16, 0);
    u64* key_scratch = keys + n;
    u32* order = (u32*)arena_push(temp, 8ull * (n ? n : 1), 16, 0);
    u32* order_scratch = order + n;
    for (u32 i = 0; i < n; i++) {
        keys[i] = (u64)t->leaves[i].key << 32 | t->leaves[i].id;
        order[i] = i;
    }
    RadixSortDesc desc = {0, 64, 0, 0};
    RadixSortResult r = {keys, order};
    if (n) radix_sort_auto_u64(&r, keys, order, key_scratch, order_scratch, n, &desc);
    for (u32 i = 0; i < n; i++) row->leaves[i] = t->leaves[r.values[i]];
    temp_scope_end(scope);
    // Each tile's first record of this row links to its previous row; the tile then points here.
    for (u32 i = 0; i < n; i++) {
        NetTileLeave* l = &row->leaves[i];
        // Just the first record of a tile's run carries the link, so keys A, A, B link at indices
        // 0 and 2. Leaves from tiles of another level are passed over, because records are indexed
        // by tiles of the current one.
        if ((i > 0 && row->leaves[i - 1].key == l->key) || (l->key >> 20) != t->level) continue;
        NetTileRecord* rec = &t->records[l->key & 0xFFFFF];
        l->link_tick = rec->leave_tick;
        l->link_index = rec->leave_index;
        rec->leave_tick = tick;
        rec->leave_index = i;
    }
    row->count = n;
    row->tick = tick;
    if (tick % NET_TILE_MEASURE_TICKS) return;
    f64 squares[4] = {}, counts[4] = {}, ratio[4];
    for (u32 l = 0; l < s->lanes; l++) {
        for (u32 b = 0; b < 4; b++) {
            squares[b] += (f64)t->stats[l].squares[b];
            counts[b] += (f64)t->stats[l].counts[b];
        }
    }
    for (u32 b = 0; b < 4; b++) ratio[b] = counts[b] > 0 ? squares[b] / counts[b] : 0;
    // The ratio is 0 when no ghost was counted; the level and the last candidate then stay as they
    // are.
    if (ratio[0] != 0) net_tile_level_choose(t, ratio);
}
