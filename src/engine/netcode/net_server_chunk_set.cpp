// A connection's chunk set: the sorted records of the region partitions around its viewer, their
// once-per-serving update (regions in range, keep distance, level changes, re-partitioning), the
// removals a chunk owes the client, the ghosts of held chunks that travel on their own, and the
// baselines of an individually sent ghost.
#include <string.h>

#include <atomic>

#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"

// Keeps one connection's chunk records in step with the region grid and works out what the client
// must drop or receive apart from chunks. net_conn_update_chunks merges the old records with the
// regions now wanted, in key order, and the lookups binary search that order, so whatever writes
// the list has to keep it sorted. Each record's clean_since tick ties the halves together: the
// update moves it forward while its region is unchanged, and net_chunk_removals gathers the leaves
// that came after it. When the list is too small, the update notes a larger size and queues the
// connection through net_server_conn_pending.
#define NET_CHUNK_REQUERY_TICKS 4
// A squared distance: 0.25 lets the viewer move 0.5 units from the last query position before a
// new query is made.
#define NET_CHUNK_REQUERY_MOVE2 0.25f

// The exchange from 0 to 1 lets one caller per connection through until the flag is cleared, so a
// row takes one slot in grow_list however often it asks. The atomic add gives concurrent callers
// different slots. It is relaxed and the entry is written after it, so a reader of the list needs
// other synchronisation with the writers.
void net_server_conn_pending(NetcodeServer* s, u32 row) {
    u32 expected = 0;
    if (!std::atomic_ref<u32>(s->connections[row].grow_requested).compare_exchange_strong(expected, 1)) return;
    u32 at = std::atomic_ref<u32>(s->grow_count).fetch_add(1, std::memory_order_relaxed);
    s->grow_list[at] = row;
}

void net_acks_insert(NetConnChunk* r, u32 tick, u8 sequence) {
    net_acked_ticks_insert3(r->acked, r->acked_seq, tick, sequence);
}

// ---- Lookup ----

// The first record of the region in the key-sorted list (a record's key >> 8 is its region key).
static u32 chunk_lower_bound(const NetServerConnection* c, u32 region_key) {
    // Bits 28 and up of a key hold the level, 8 to 27 the region index, 4 to 7 the hash bits and 0
    // to 3 the partition. The search ignores state and gives chunk_count when every region is
    // smaller, so callers test the bound before they read.
    u32 lo = 0, hi = c->chunk_count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if ((c->chunks[mid].key >> 8) < region_key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static NetConnChunk* chunk_find(const NetServerConnection* c, u32 region_key, u32 id, u32 kept_too) {
    // A region's records are adjacent, one per partition, so the walk covers just that run. The id
    // is hashed with each record's own bit count, which finds the right partition even while the
    // record still has an older partitioning than its region. Leaving and gone records do not
    // match.
    for (u32 i = chunk_lower_bound(c, region_key); i < c->chunk_count && (c->chunks[i].key >> 8) == region_key; i++) {
        NetConnChunk* r = &c->chunks[i];
        u32 ok = r->state == NET_CHUNK_ACTIVE || (kept_too && r->state == NET_CHUNK_KEPT);
        if (ok && net_chunk_partition(id, (r->key >> 4) & 0xF) == (r->key & 0xF)) return r;
    }
    return nullptr;
}

NetConnChunk* net_conn_find_chunk(const NetServerConnection* c, u32 region_key, u32 id) {
    return chunk_find(c, region_key, id, 0);
}

NetConnChunk* net_conn_find_chunk_kept(const NetServerConnection* c, u32 region_key, u32 id) {
    return chunk_find(c, region_key, id, 1);
}

// ---- Update ----

static u32 region_ghosts(const NetcodeServer* s, u32 key) {
    // The low 20 bits index the current grid's records and the level bits are dropped, so the key
    // has to be of the current level; one of another level would read an unrelated region.
    const NetTileRecord* r = &s->tiles.records[key & 0xFFFFF];
    return r->count + r->excluded;
}

// The newest tick at which the region changed for a client holding it: a value change of one of
// its ghosts or a ghost leaving it (its change chain).
static u32 region_newest_change(const NetTileRecord* r) {
    // Zero stands for no such change and has to be sorted out before the wrapping tick comparison.
    // The result is zero when neither kind has happened, which callers read as unchanged.
    if (!r->leave_tick) return r->change_stamp;
    if (!r->change_stamp) return r->leave_tick;
    return net_tick_newer(r->leave_tick, r->change_stamp) ? r->leave_tick : r->change_stamp;
}

static u32 region_occupied(const NetcodeServer* s, u32 index) {
    // One bit per region, 64 to a word: index 130 is bit 2 of word 2.
    return (u32)(s->tiles.group_masks[index / 64] >> (index % 64)) & 1;
}

// Sorts keys (and their distances) by distance, ascending and stable; distances are not negative,
// so their bits order like the values.
static void sort_by_distance(u32* keys, f32* distances, u32 n, Arena* scratch) {
    if (n < 2) return;
    // One block holds four arrays of n: the distance bits, the original positions, and the sort's
    // two spare buffers.
    u32* k = (u32*)arena_push(scratch, 16ull * n, 16, 0);
    u32 *v = k + n, *ks = v + n, *vs = ks + n;
    for (u32 i = 0; i < n; i++) {
        memcpy(&k[i], &distances[i], 4);
        v[i] = i;
    }
    RadixSortDesc desc = {0, 32, 0, 0};
    RadixSortResult r;
    radix_sort_auto_u32(&r, k, v, ks, vs, n, &desc);
    // The sorted values are old positions, so distances {4, 1, 9} give {1, 0, 2}. Both arrays are
    // rebuilt from copies, because permuting them in place would overwrite entries still to be
    // read.
    u32* keys_copy = (u32*)arena_push(scratch, 8ull * n, 16, 0);
    f32* dist_copy = (f32*)(keys_copy + n);
    memcpy(keys_copy, keys, 4ull * n);
    memcpy(dist_copy, distances, 4ull * n);
    for (u32 i = 0; i < n; i++) {
        keys[i] = keys_copy[r.values[i]];
        distances[i] = dist_copy[r.values[i]];
    }
}

// The distance of the last entry before the running ghost count first passes limit; the first
// distance when even it passes; otherwise the fallback.
static f32 radius_within(const NetcodeServer* s, const u32* keys, const f32* distances, u32 n, u64 limit,
                         f32 fallback) {
    // Entries must be sorted by distance. With ghost counts 40, 50, 30 at distances 10, 20, 30 and
    // a limit of 100, the sums run 40, 90, 120 and the result is 20. A sum equal to the limit
    // still fits.
    u64 sum = 0;
    for (u32 i = 0; i < n; i++) {
        sum += region_ghosts(s, keys[i]);
        if (sum > limit) return distances[i ? i - 1 : 0];
    }
    return fallback;
}

void net_sort_u32(u32* keys, u32 n, Arena* scratch) {
    if (n < 2) return;
    // The positions in v only accompany the keys through the sort; nothing reads them afterwards.
    u32* v = (u32*)arena_push(scratch, 12ull * n, 16, 0);
    u32 *ks = v + n, *vs = ks + n;
    for (u32 i = 0; i < n; i++) v[i] = i;
    RadixSortDesc desc = {0, 32, 0, 0};
    RadixSortResult r;
    radix_sort_auto_u32(&r, keys, v, ks, vs, n, &desc);
    // The sort may finish in the spare buffer, and callers expect the result in their own array.
    if (r.keys != keys) memcpy(keys, r.keys, 4ull * n);
}

// Compacts in place after sorting, {5, 3, 5} becoming {3, 5} with n = 2. The merge in
// net_conn_update_chunks depends on this: a region listed twice would be taken as not held the
// second time and get a second set of records.
static void sort_unique(u32* keys, u32* n, Arena* scratch) {
    u32 m = *n;
    if (m < 2) return;
    net_sort_u32(keys, m, scratch);
    u32 out = 0;
    for (u32 i = 0; i < m; i++) {
        if (!out || keys[out - 1] != keys[i]) keys[out++] = keys[i];
    }
    *n = out;
}

static NetConnChunk chunk_record_new(NetServerConnection* c, u32 region_key, u32 hash_bits, u32 partition, u32 tick,
                                     u32 overfull) {
    NetConnChunk r = {};
    r.key = net_chunk_key(region_key, hash_bits, partition);
    // Serials run through 20 bits per connection and return to 0 after 0xFFFFF, so they are unique
    // only within that span.
    r.serial = c->chunk_serial;
    c->chunk_serial = (c->chunk_serial + 1) & 0xFFFFF;
    // A new record owes no removals from before its creation, and its zeroed acknowledgements mean
    // it has no baseline yet.
    r.clean_since = tick;
    r.state = NET_CHUNK_ACTIVE;
    r.overfull = overfull;
    return r;
}

static u32 tick_older_of(u32 a, u32 b) {
    return net_tick_newer(a, b) ? b : a;
}

// Builds the new list in scratch memory and copies it back at the end, so the steps before that
// can read the old records unchanged. Without spatial, no regions are queried by distance and
// active records of the current level start to leave.
void net_conn_update_chunks(NetcodeServer* s, u32 row, u32 tick, u32 spatial, Arena* scratch) {
    NetServerConnection* c = &s->connections[row];
    const SpatialGrid* g = &s->relevance_grid;
    const NetTileGrid* t = &s->tiles;
    u32 level = t->level;
    u32 cap_list = 0;
    u32* list = nullptr;
    u32 n = 0;
    f32 keep = 0;
    if (spatial) {
        // 1. The regions in range, the radius narrowed so that their ghosts stay within the limit.
        f32 dx = c->view_position[0] - c->region_query_position[0];
        f32 dy = c->view_position[1] - c->region_query_position[1];
        f32 dz = c->view_position[2] - c->region_query_position[2];
        // Only the narrowed radius is reused between requeries; the region list itself is fetched
        // on every call from the present view position. A changed view radius forces a requery, so
        // a radius derived from the old one is not carried over.
        u32 stale = !c->region_query_valid || c->view_radius != c->region_query_radius ||
                    net_tick_distance(tick, c->region_query_tick) >= NET_CHUNK_REQUERY_TICKS ||
                    dx * dx + dy * dy + dz * dz > NET_CHUNK_REQUERY_MOVE2;
        cap_list = net_region_cell_count(s, c->view_position, c->view_radius);
        if (stale) {
            u32* keys = (u32*)arena_push(scratch, 4ull * cap_list, 16, 0);
            f32* distances = (f32*)arena_push(scratch, 4ull * cap_list, 16, 0);
            u32 m = net_regions_in_radius(s, c->view_position, c->view_radius, keys, distances);
            sort_by_distance(keys, distances, m, scratch);
            c->adaptive_radius = radius_within(s, keys, distances, m, s->max_view_results, c->view_radius);
            c->region_query_tick = tick;
            memcpy(c->region_query_position, c->view_position, 12);
            c->region_query_radius = c->view_radius;
            c->region_query_valid = 1;
        }
        // Room for the covering regions of records of another level as well.
        cap_list += c->chunk_count * 16;
        // At least one entry is requested, so the push is never of size zero. Distances are not
        // needed for this query because the list is sorted by key later.
        list = (u32*)arena_push(scratch, 4ull * (cap_list ? cap_list : 1), 16, 0);
        n = net_regions_in_radius(s, c->view_position, c->adaptive_radius, list, nullptr);
    } else {
        cap_list = c->chunk_count * 16;
        list = (u32*)arena_push(scratch, 4ull * (cap_list ? cap_list : 1), 16, 0);
    }
    // 2. Records of an earlier level bring the occupied current-level regions over their cells.
    u32 per_row = net_ceil_shift(g->nz, level);
    for (u32 i = 0; i < c->chunk_count; i++) {
        const NetConnChunk* r = &c->chunks[i];
        // The top four bits of the full key are the same level that region >> 20 gives for a
        // region key.
        if (r->state != NET_CHUNK_ACTIVE || (r->key >> 28) == level) continue;
        NetRegionRect cells = net_region_rect(g, net_chunk_region_key(r->key));
        // The old region's cell rectangle is shifted down to region coordinates: cell rows 8 to 15
        // at level 2 touch region rows 2 and 3.
        for (u32 x = cells.row_first >> level; x <= cells.row_last >> level; x++) {
            for (u32 z = cells.column_first >> level; z <= cells.column_last >> level; z++) {
                // Each partition record of one old region adds the same indices again, and the
                // sort_unique call below removes the repeats.
                u32 index = x * per_row + z;
                if (n < cap_list && region_occupied(s, index)) list[n++] = level << 20 | index;
            }
        }
    }
    sort_unique(list, &n, scratch);
    // 3. Keep distance: held regions just beyond the radius stay while their ghosts are few.
    if (spatial) {
        // The band reaches a quarter beyond the narrowed radius but not past the view radius: 40
        // gives 50 under a view radius of 60, and 45 under one of 45.
        f32 hysteresis = c->adaptive_radius * 1.25f;
        if (hysteresis > c->view_radius) hysteresis = c->view_radius;
        u32* keys = (u32*)arena_push(scratch, 4ull * (c->chunk_count ? c->chunk_count : 1), 16, 0);
        f32* distances = (f32*)arena_push(scratch, 4ull * (c->chunk_count ? c->chunk_count : 1), 16, 0);
        u32 m = 0, j = 0;
        for (u32 i = 0; i < c->chunk_count; i++) {
            const NetConnChunk* r = &c->chunks[i];
            u32 region = r->key >> 8;
            if (r->state != NET_CHUNK_ACTIVE || (region >> 20) != level) continue;
            // Further partitions of the region just collected are passed over, so its ghosts count
            // once. Records and list are both in ascending region order, which lets j move forward
            // only.
            if (m && keys[m - 1] == region) continue;
            while (j < n && list[j] < region) j++;
            if (j < n && list[j] == region) continue;
            f32 d = net_region_distance(g, region, c->view_position);
            if (d > hysteresis) continue;
            keys[m] = region;
            distances[m++] = d;
        }
        sort_by_distance(keys, distances, m, scratch);
        // The budget for held regions is an eighth of max_view_results, for example 100 of 800.
        // radius_within returns the first distance even when that region alone is over, which
        // would keep a region of 120 ghosts, so this case falls back to the plain radius and keeps
        // none beyond it. With no candidates the result is the full band.
        keep = m && region_ghosts(s, keys[0]) > s->max_view_results / 8
                   ? c->adaptive_radius
                   : radius_within(s, keys, distances, m, s->max_view_results / 8, hysteresis);
    }
    // 4. Merge the old records with the region list, region by region in key order.
    NetConnChunk* out = (NetConnChunk*)arena_push(scratch, sizeof(NetConnChunk) * c->chunk_capacity, 16, 0);
    u32 count = 0, i = 0, j = 0, no_room = 0;
    while (i < c->chunk_count || j < n) {
        // All ones marks the old records as used up. A real region key has 24 bits here, so it
        // cannot equal the marker and each remaining list entry sorts before it.
        u32 region_old = i < c->chunk_count ? c->chunks[i].key >> 8 : 0xFFFFFFFFu;
        u32 region = j < n && list[j] <= region_old ? list[j] : region_old;
        u32 in_list = j < n && list[j] == region;
        if (in_list) j++;
        u32 first = i;
        while (i < c->chunk_count && (c->chunks[i].key >> 8) == region) i++;
        u32 held = i - first;
        // Records of another level have no entry in the current tile records, so they are settled
        // here, before the region lookup below.
        if ((region >> 20) != level) {
            for (u32 k = first; k < i; k++) {
                NetConnChunk r = c->chunks[k];
                if (r.state == NET_CHUNK_GONE) continue;
                // A kept record lasts until its clean_since has reached the latest level change;
                // after that it is dropped.
                if (r.state == NET_CHUNK_KEPT && !net_tick_newer(t->level_change_tick, r.clean_since)) continue;
                if (r.state == NET_CHUNK_ACTIVE) r.state = NET_CHUNK_KEPT;
                if (count < c->chunk_capacity)
                    out[count++] = r;
                else
                    no_room = 1;
            }
            continue;
        }
        const NetTileRecord* rec = &t->records[region & 0xFFFFF];
        u32 bits = rec->sublevel, overfull = rec->big;
        u32 written_from = count;
        if (!held) {
            // A new region gets all its partitions or none. With a part of them, ids that hash to
            // the others would have no record to carry them.
            if (count + (1u << bits) > c->chunk_capacity) {
                no_room = 1;
                continue;
            }
            for (u32 p = 0; p < (1u << bits); p++) out[count++] = chunk_record_new(c, region, bits, p, tick, overfull);
        } else {
            f32 d = spatial ? net_region_distance(g, region, c->view_position) : 0;
            // A region in the list is not far, whatever its distance; the keep distance decides
            // only for held regions outside it.
            u32 far = spatial && !in_list && d > keep;
            u32 out_of_range = c->chunks[first].out_of_range;
            u32 has_leaving = 0, all_active = 1;
            for (u32 k = first; k < i; k++) {
                has_leaving |= c->chunks[k].state == NET_CHUNK_LEAVING;
                all_active &= c->chunks[k].state == NET_CHUNK_ACTIVE;
            }
            // With chunk_hysteresis at 3, the first two far updates raise the counter to 1 and 2
            // and the third starts the leaving. One near update resets it to 0. A leaving record
            // takes the region's other active partitions with it, even if the region is back in
            // range.
            u32 leaving = has_leaving || !spatial || (far && out_of_range + 1 >= s->chunk_hysteresis);
            // Held at 255, since a wrap to 0 in the u8 would look like a region just back in
            // range.
            u8 next_range = (u8)(far ? (out_of_range + 1 > 255 ? 255 : out_of_range + 1) : 0);
            u32 old_bits = (c->chunks[first].key >> 4) & 0xF;
            // Re-partitioning needs the full old set, all active, because both branches index the
            // old records by partition number from first.
            if (!leaving && old_bits != bits && all_active && held == (1u << old_bits) &&
                count + (1u << bits) <= c->chunk_capacity) {
                if (bits > old_bits) {
                    // A split: each child inherits its parent's acknowledgements and marks.
                    for (u32 p = 0; p < (1u << bits); p++) {
                        // With 1 old bit and 3 new ones the shift is 2, so children 0 to 3 copy
                        // parent 0 and 4 to 7 copy parent 1. This relies on the coarser partition
                        // number being the leading bits of the finer one. Children keep their
                        // parent's serial too.
                        NetConnChunk r = c->chunks[first + (p >> (bits - old_bits))];
                        r.key = net_chunk_key(region, bits, p);
                        out[count++] = r;
                    }
                } else {
                    // A merge: the client's copies differ per old partition, so no acknowledgement
                    // carries over.
                    u32 shift = old_bits - bits;
                    // From 3 bits to 1 the shift is 2, so new partition 1 gathers old partitions 4
                    // to 7.
                    for (u32 p = 0; p < (1u << bits); p++) {
                        NetConnChunk r = chunk_record_new(c, region, bits, p, tick, overfull);
                        for (u32 q = p << shift; q < (p + 1) << shift; q++) {
                            const NetConnChunk* o = &c->chunks[first + q];
                            if (q == p << shift) r.clean_since = o->clean_since;
                            // The oldest tick wins, since removals are looked up only after
                            // clean_since and a later tick would skip leaves still owed for one of
                            // the old partitions.
                            r.clean_since = tick_older_of(r.clean_since, o->clean_since);
                            if (o->last_sent && (!r.last_sent || net_tick_newer(o->last_sent, r.last_sent))) {
                                r.last_sent = o->last_sent;
                            }
                            if (o->priority > r.priority) r.priority = o->priority;
                        }
                        out[count++] = r;
                    }
                }
            } else {
                for (u32 k = first; k < i; k++) {
                    NetConnChunk r = c->chunks[k];
                    // Gone records end here. If all of a region's records were gone and it is
                    // still wanted, the next call finds nothing held and makes fresh ones.
                    if (r.state == NET_CHUNK_GONE) continue;
                    if (leaving && r.state == NET_CHUNK_ACTIVE) {
                        r.state = NET_CHUNK_LEAVING;
                        r.priority = 0;
                    }
                    if (count < c->chunk_capacity)
                        out[count++] = r;
                    else
                        no_room = 1;
                }
            }
            for (u32 k = written_from; k < count; k++) out[k].out_of_range = next_range;
        }
        u32 newest = region_newest_change(rec);
        for (u32 k = written_from; k < count; k++) {
            NetConnChunk* r = &out[k];
            // With no change pending the record is up to date as of this tick. Moving clean_since
            // along also keeps it within the 256 ticks that net_chunk_removals can look back; a
            // pending change holds it where it is.
            if (!newest || !net_tick_newer(newest, r->clean_since)) r->clean_since = tick;
            // While a region is big, net_conn_chunk_individuals lists all its ghosts singly. When
            // that ends, the chunk starts again without acknowledged ticks.
            if (r->overfull && !overfull) memset(r->acked, 0, sizeof(r->acked));
            r->overfull = overfull;
        }
    }
    if (no_room) {
        // This call works with the present capacity and leaves out what did not fit; only the wish
        // for twice the room is recorded, and a larger earlier wish stands.
        u32 wanted = 2 * c->chunk_capacity;
        if (wanted > c->chunks_wanted) c->chunks_wanted = wanted;
        net_server_conn_pending(s, row);
    }
    // 5. The new list replaces the old.
    memcpy(c->chunks, out, sizeof(NetConnChunk) * count);
    // Each append above was checked against chunk_capacity, so the copy fits. Record pointers
    // obtained from the lookups before this call may now point at a different chunk.
    c->chunk_count = count;
}

// ---- Individuals ----

u32 net_conn_chunk_individuals(const NetcodeServer* s, u32 row, u32** out, Arena* scratch) {
    const NetServerConnection* c = &s->connections[row];
    const SpatialGrid* g = &s->relevance_grid;
    const NetTileGrid* t = &s->tiles;
    // Owners are stored as row + 1 and folded into 64 bits, so rows 0 and 64 share bit 1. A set
    // bit is only a hint; the exact owner comparison below decides.
    u64 owner_bit = 1ull << ((row + 1) % 64);
    // Sized by the cells' points of the regions that qualify.
    u64 room = 0;
    // The first pass counts the points of the qualifying regions, the second collects ids. Both
    // apply the same region filter, so the count is an upper limit for the ids written.
    for (u32 pass = 0; pass < 2; pass++) {
        u32 n = 0, last = 0xFFFFFFFFu;
        for (u32 i = 0; i < c->chunk_count; i++) {
            const NetConnChunk* r = &c->chunks[i];
            u32 region = r->key >> 8;
            if (r->state != NET_CHUNK_ACTIVE || region == last || (region >> 20) != t->level) continue;
            last = region;
            const NetTileRecord* rec = &t->records[region & 0xFFFFF];
            if (!rec->excluded && !rec->big && !(rec->owners & owner_bit)) continue;
            NetRegionRect cells = net_region_rect(g, region);
            for (u32 x = cells.row_first; x <= cells.row_last; x++) {
                // Points are stored cell by cell and neighbouring columns follow each other, so
                // one range from the first cell's start to the last cell's end covers the whole
                // row.
                u32 first = g->cell_starts[spatial_grid_cell_index(g, x, 0, cells.column_first)];
                u32 end = g->cell_starts[spatial_grid_cell_index(g, x, 0, cells.column_last) + 1];
                if (pass == 0) {
                    room += end - first;
                    continue;
                }
                for (u32 p = first; p < end; p++) {
                    u32 id = (u32)g->points[p].id;
                    const NetGhostRecord* gr = &s->ghosts[id];
                    if (gr->field_excluded || rec->big || gr->owner == row + 1) (*out)[n++] = id;
                }
            }
        }
        if (pass == 0) {
            *out = (u32*)arena_push(scratch, 16ull * (room ? room : 1), 16, 0);
            continue;
        }
        if (n > 1) {
            u32* ids = *out;
            // The block has 16 bytes per counted point, enough for the ids and three more arrays
            // of n behind them.
            u32 *v = ids + n, *ks = v + n, *vs = ks + n;
            for (u32 k = 0; k < n; k++) v[k] = k;
            // Only the low 23 bits are sorted, so the order holds for ids below 8388608.
            RadixSortDesc desc = {0, 23, 0, 0};
            RadixSortResult r;
            radix_sort_auto_u32(&r, ids, v, ks, vs, n, &desc);
            if (r.keys != ids) memcpy(ids, r.keys, 4ull * n);
        }
        return n;
    }
    return 0;
}

// ---- Removals ----

void net_chunk_removal_check(const NetcodeServer* s, u32 row, const NetConnChunk* r, const NetTileLeave* e,
                             NetPairArray* out) {
    const NetServerConnection* c = &s->connections[row];
    if (net_chunk_partition(e->id, (r->key >> 4) & 0xF) != (r->key & 0xF)) return;
    // Ghosts in the connection's known set are left out of the chunk's removals.
    if (net_known_find(&c->known, e->id) >= 0) return;
    const NetGhostRecord* g = &s->ghosts[e->id];
    // The stored value is the region key plus one, with zero for a ghost in no region, hence the
    // subtraction below.
    u32 current = s->tiles.ghost_key[e->id];
    // The spawn tick tells a moved ghost from a reused id. If the leave entry says 50 and the id
    // now belongs to a ghost spawned at 90, the old one is still reported, with 50.
    if (g->state == GHOST_LIVE && g->spawn_tick == e->spawn_tick && current &&
        net_conn_find_chunk(c, current - 1, e->id)) {
        return;  // the client gets it in the chunk it moved to
    }
    net_pair_push(out, e->id, e->spawn_tick);
}

// The first entry of the region's run in a tick's sorted list, or all ones.
static u32 leave_row_find(const NetTileLeaveRow* row, u32 region) {
    u32 lo = 0, hi = row->count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (row->leaves[mid].key < region)
            lo = mid + 1;
        else
            hi = mid;
    }
    // All ones fails the caller's bound check against count at once, so a region without leaves
    // needs no separate test.
    return lo < row->count && row->leaves[lo].key == region ? lo : 0xFFFFFFFFu;
}

// Returns 1 when out holds all the removals owed, and 0 when clean_since lies too far back for the
// stored leaves, in which case out is not a complete answer. Pairs are appended to what out
// already holds.
u32 net_chunk_removals(const NetcodeServer* s, u32 row, const NetConnChunk* r, u32 tick, NetPairArray* out) {
    const NetServerConnection* c = &s->connections[row];
    const NetTileGrid* t = &s->tiles;
    const SpatialGrid* g = &s->relevance_grid;
    u32 region = r->key >> 8, bits = (r->key >> 4) & 0xF, partition = r->key & 0xF;
    if (r->state == NET_CHUNK_LEAVING || r->state == NET_CHUNK_KEPT) {
        // Everything of the chunk the client holds goes, unless another held chunk carries it. A
        // record kept from an earlier level counts too: a new-level record over its cells may not
        // have been made (no room in the list, or out of range by then), and once the kept record
        // is settled nothing else would remove what it carried.
        NetRegionRect cells = net_region_rect(g, region);
        for (u32 x = cells.row_first; x <= cells.row_last; x++) {
            u32 first = g->cell_starts[spatial_grid_cell_index(g, x, 0, cells.column_first)];
            u32 end = g->cell_starts[spatial_grid_cell_index(g, x, 0, cells.column_last) + 1];
            for (u32 p = first; p < end; p++) {
                u32 id = (u32)g->points[p].id;
                const NetGhostRecord* gr = &s->ghosts[id];
                if (gr->field_excluded || net_chunk_partition(id, bits) != partition) continue;
                if (net_known_find(&c->known, id) >= 0) continue;
                u32 current = t->ghost_key[id];
                // The lookup accepts only active records, so the leaving or kept record being
                // settled cannot count as the one that still carries the ghost.
                if (current && net_conn_find_chunk(c, current - 1, id)) continue;
                net_pair_push(out, id, gr->spawn_tick);
            }
        }
    }
    u32 current_level = (region >> 20) == t->level;
    // Tile records describe the current level only. For an older region rec stays null, and the
    // chain walk gives way to the tick by tick scan.
    const NetTileRecord* rec = current_level ? &t->records[region & 0xFFFFF] : nullptr;
    if (rec) {
        u32 newest = region_newest_change(rec);
        if (!newest || !net_tick_newer(newest, r->clean_since)) return 1;
    }
    if (!net_tick_newer(tick, r->clean_since)) return 1;
    // Leave rows sit in a ring of 256 indexed by the tick's low 8 bits, so older rows may have
    // been overwritten.
    if (net_tick_distance(tick, r->clean_since) >= 256) return 0;
    if (rec) {
        // The region's chain of leave runs, newest first.
        u32 saved = out->count, chain_tick = rec->leave_tick, index = rec->leave_index, broken = 0;
        while (chain_tick && net_tick_newer(chain_tick, r->clean_since)) {
            const NetTileLeaveRow* lr = &t->rows[chain_tick & 255];
            // A link is trusted only if the slot still holds that tick and the index is the first
            // entry of this region's run. Starting inside a run would miss the leaves before it.
            if (lr->tick != chain_tick || index >= lr->count || lr->leaves[index].key != region ||
                (index > 0 && lr->leaves[index - 1].key == region)) {
                broken = 1;
                break;
            }
            for (u32 k = index; k < lr->count && lr->leaves[k].key == region; k++) {
                net_chunk_removal_check(s, row, r, &lr->leaves[k], out);
            }
            chain_tick = lr->leaves[index].link_tick;
            index = lr->leaves[index].link_index;
        }
        if (!broken) return 1;
        // Takes back the pairs of the partial walk, which the scan below would otherwise add a
        // second time. Those pushed for a leaving chunk come before saved and stay.
        out->count = saved;
    }
    // From 10 to 13 this visits 11, 12 and 13. The end test comes after the body so that tick
    // itself is included, and the earlier check that tick is newer than clean_since makes sure the
    // loop reaches it.
    for (u32 tk = net_tick_add(r->clean_since, 1);; tk = net_tick_add(tk, 1)) {
        const NetTileLeaveRow* lr = &t->rows[tk & 255];
        if (lr->tick == tk) {
            for (u32 k = leave_row_find(lr, region); k < lr->count && lr->leaves[k].key == region; k++) {
                net_chunk_removal_check(s, row, r, &lr->leaves[k], out);
            }
        }
        if (tk == tick) break;
    }
    return 1;
}

// ---- Baselines of an individual ghost ----

void net_ghost_baseline_ticks(const NetGhostRecord* ghost, const NetKnownAck* acks, u32 tick, NetGhostBaselines* out) {
    memset(out, 0, sizeof(*out));
    // A baseline may not predate the ghost's spawn or its owner_tick, whichever is later.
    u32 valid = ghost->spawn_tick;
    if (ghost->owner_tick && (!valid || net_tick_newer(ghost->owner_tick, valid))) valid = ghost->owner_tick;
    for (u32 k = 0; k < 3; k++) {
        u32 b = acks->acked[k];
        // Stops at the first unusable entry, so the baselines are a prefix without gaps. With a
        // limit of 120, acknowledged ticks 130, 120, 110 and tick 135, the result is 130 and 120
        // with ages 5 and 15, provided their sequences are usable.
        if (!b || net_tick_newer(valid, b) || !net_ack_usable(acks->send_seq, acks->seq[k])) break;
        out->ticks[k] = b;
        out->ages[k] = (u32)net_tick_distance(tick, b);
        out->count++;
    }
}

void net_ghost_baselines(const NetcodeServer* s, const NetGhostRecord* ghost, const NetKnownAck* acks, u32 tick,
                         NetGhostBaselines* out) {
    net_ghost_baseline_ticks(ghost, acks, tick, out);
    for (u32 k = 0; k < out->count; k++) {
        // The state is referenced by pointer and not copied, so out can be used only as long as
        // the ghost's history keeps that state in place.
        const u32* st = net_ghost_state_at(s, ghost, out->ticks[k]);
        if (!st) {
            // The history no longer holds it: the baselines end before it.
            for (u32 j = k; j < 3; j++) out->ticks[j] = out->ages[j] = 0;
            out->count = k;
            break;
        }
        out->states[k] = st;
    }
}
