// Chunk encodings: the changed ghosts of one region partition coded once against one baseline
// triple, shared by every connection that asks for the same triple in the tick through a cache
// whose slots are claimed by compare-and-swap.
#include <string.h>

#include <atomic>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// ---- Cache lifetime ----

void net_chunk_cache_init(NetcodeServer* s) {
    NetChunkCache* c = &s->chunk_cache;
    memset(c, 0, sizeof(*c));
    // Probing masks the hash with slot_count - 1, so the count must be a power of two; the
    // doubling in net_chunk_cache_tick keeps it one.
    c->slot_count = NET_CHUNK_CACHE_SLOTS;
    c->slots = (NetChunkCacheSlot*)net_alloc(s->alloc, sizeof(NetChunkCacheSlot) * c->slot_count);
    c->data_size = NET_CHUNK_CACHE_DATA;
    c->data = (u8*)net_alloc(s->alloc, c->data_size);
    c->epoch = 1;  // zeroed slots read as free
}

void net_chunk_cache_free(NetcodeServer* s) {
    NetChunkCache* c = &s->chunk_cache;
    net_free(s->alloc, c->slots);
    net_free(s->alloc, c->data);
    memset(c, 0, sizeof(*c));
}

// Ends the cache's tick: sizes the table and data area from the demand just seen, then retires all
// slots by raising the epoch. It frees and resets memory without atomics, so no lane may be
// encoding meanwhile, and cached encodings returned earlier must not be used afterwards.
void net_chunk_cache_tick(NetcodeServer* s) {
    NetChunkCache* c = &s->chunk_cache;
    if (!c->slots) return;
    u64 made = 0;
    // Sums the encodings made, not the hits. With 1024 slots and 300 encodings, 4 * 300 = 1200
    // exceeds 1024, so the table doubles to 2048.
    for (u32 l = 0; l < NET_MAX_LANES; l++) made += c->lanes[l].made;
    u32 slots = c->slot_count;
    while ((u64)slots < 4 * made && slots < NET_CHUNK_CACHE_MAX_SLOTS) slots *= 2;
    // A refused allocation keeps the old table or area: the epoch still frees every slot, and the
    // encodings that do not fit go uncached; the next tick's demand asks again.
    NetChunkCacheSlot* table =
        slots != c->slot_count ? (NetChunkCacheSlot*)net_alloc(s->alloc, sizeof(NetChunkCacheSlot) * slots) : nullptr;
    if (table) {
        net_free(s->alloc, c->slots);
        c->slots = table;
        c->slot_count = slots;
    }
    // The cursor also advances for requests that did not fit, so a value past data_size measures
    // what the tick wanted. The new size adds half again, up to the maximum. Nothing is copied,
    // because the epoch change below drops the old contents.
    if (c->cursor > c->data_size) {
        u64 size = c->cursor + c->cursor / 2;
        if (size > NET_CHUNK_CACHE_MAX_DATA) size = NET_CHUNK_CACHE_MAX_DATA;
        u8* data = (u8*)net_alloc(s->alloc, size);
        if (data) {
            net_free(s->alloc, c->data);
            c->data = data;
            c->data_size = size;
        }
    }
    // Slot states are built as 4 * epoch plus a small code, so raising the epoch puts older states
    // below 4 * epoch, which reads as free, without touching the slots.
    c->epoch++;
    c->cursor = 0;
    // Lane regions are offsets handed out by the old cursor; kept past its reset, they would
    // overlap ranges handed out anew.
    memset(c->lanes, 0, sizeof(c->lanes));
}

// ---- Region ghosts ----

void net_chunk_ghost_record(const NetcodeServer* s, u32 id, NetTileEntry* out) {
    const NetGhostRecord* r = &s->ghosts[id];
    const NetTileGrid* t = &s->tiles;
    // Valid-since is the later of the spawn tick and the owner tick, a zero owner tick meaning
    // none. A baseline older than it cannot be used for this ghost.
    u32 valid = r->spawn_tick;
    if (r->owner_tick && (!valid || net_tick_newer(r->owner_tick, valid))) valid = r->owner_tick;
    *out = {id,
            valid,
            t->ghost_entered[id],
            t->prev_key[id],
            t->prev_entered[id],
            (u32)s->ghost_info[id],
            r->spawn_tick,
            r->type,
            r->slot,
            r->owner};
}

// The region's records, ascending by id: the tile step's list when it made one this tick at this
// level, else gathered from the region's cells.
static const NetTileEntry* chunk_region_ghosts(const NetcodeServer* s, u32 region_key, Arena* scratch, u32* count) {
    const NetTileGrid* t = &s->tiles;
    // The key holds the level above bit 20 and the region index in the low 20 bits: 0x300005 is
    // level 3, index 5.
    u32 level = region_key >> 20, index = region_key & 0xFFFFF;
    if (t->entries_tick && t->entries_tick == s->current_tick && level == t->level &&
        index < net_tile_count(s, level)) {
        *count = t->records[index].count;
        // This list belongs to the tile grid, while the gathered one below lives in scratch;
        // callers get it as const and must not free either.
        return t->entries[index];
    }
    const SpatialGrid* g = &s->relevance_grid;
    NetRegionRect r = net_region_rect(g, region_key);
    u32 n = 0;
    // Cells of one row lie next to each other in the grid's points, so a row's span runs from the
    // start of its first column's cell to the start of the cell after its last. This first pass
    // sizes the array; excluded ghosts make the final count m smaller than n.
    for (u32 x = r.row_first; x <= r.row_last; x++) {
        u32 first = g->cell_starts[spatial_grid_cell_index(g, x, 0, r.column_first)];
        u32 end = g->cell_starts[spatial_grid_cell_index(g, x, 0, r.column_last) + 1];
        n += end - first;
    }
    NetTileEntry* out = (NetTileEntry*)arena_push(scratch, sizeof(NetTileEntry) * (n ? n : 1), 8, 0);
    u32 m = 0;
    for (u32 x = r.row_first; x <= r.row_last; x++) {
        u32 first = g->cell_starts[spatial_grid_cell_index(g, x, 0, r.column_first)];
        u32 end = g->cell_starts[spatial_grid_cell_index(g, x, 0, r.column_last) + 1];
        for (u32 i = first; i < end; i++) {
            u32 id = (u32)g->points[i].id;
            if (s->ghosts[id].field_excluded) continue;
            net_chunk_ghost_record(s, id, &out[m++]);
        }
    }
    // Cell order is not id order, and the gap coding in chunk_build needs ascending ids.
    net_tile_entries_sort(out, m);
    *count = m;
    return out;
}

// ---- Encoding ----

struct ChunkGhost {
    u32 entry;  // index into the region's records
    // k <= k2 <= 3. A ghost with k2 > k gets a second, alternative payload.
    u32 k, k2;  // usable baselines in this chunk, and counting the previous region's entry tick
    // Entries below k2 are set and point into the history; they are not copies.
    const u32* states[3];
};

// Counts on from baseline `from` while each baseline is set, not older than the ghost's valid-since
// and entry ticks, and held in the history; their states go into states.
static u32 chunk_usable(const NetcodeServer* s, const NetHistoryView* views, const NetTileEntry* e, const u32 b[3],
                        u32 from, u32 entry_tick, const u32** states) {
    u32 k = from;
    while (k < 3) {
        u32 t = b[k];
        // Stopping at the first unusable baseline makes the result a prefix: a later baseline is
        // not used when an earlier one fails.
        if (!t || net_tick_newer(e->owner_or_spawn_tick, t) || net_tick_newer(entry_tick, t)) break;
        // views[0] is the tick being encoded, so baseline k is found at views[k + 1].
        const u32* st = net_view_state_at(s, &views[k + 1], e->type, e->slot);
        if (!st) break;
        states[k++] = st;
    }
    return k;
}

// Picks the calling thread's entry in the cache's lane array, or entry 0 without a thread context.
// Those entries are changed without atomics, so threads encoding at the same time must map to
// different lanes.
static u32 chunk_lane(void) {
    ThreadContext* ctx = tctx_current();
    return ctx ? ctx->lane % NET_MAX_LANES : 0;
}

// Writes one ghost's payload against its first `count` baselines into p (reset first); returns its
// bits (the flush pads the last byte).
static u32 chunk_payload(const NetcodeServer* s, BitWriter* p, u8* buffer, u32 capacity, const NetTileEntry* e,
                         const u32* current, const ChunkGhost* g, u32 count, const u32 baselines[3], u32 tick,
                         u32* field_masks) {
    NetCodeClass* const* cls = s->codes.global_slots;
    const NetGhostType* type = &s->types[e->type];
    bit_writer_init(p, buffer, capacity);
    // Without a baseline the payload must also give the ghost's type and its age since spawning.
    if (count == 0) {
        net_write_value(p, cls[6], e->type);
        net_write_value(p, cls[7], (u32)net_tick_distance(tick, e->spawn_tick));
        bit_writer_write(p, 0, 1);  // a chunk never carries the receiver's own ghosts
    }
    NetBaselineWeights w;
    // Baselines at or past count are passed as null even when states holds them: a ghost's main
    // payload uses k of them although k2 may have filled more.
    net_baseline_weights(&w, tick, count > 0 ? g->states[0] : nullptr, baselines[0], count > 1 ? g->states[1] : nullptr,
                         baselines[1], count > 2 ? g->states[2] : nullptr, baselines[2]);
    net_ghost_encode(type, net_ghost_audience(type, 0), current, &w, p, field_masks);
    // Taken before the flush, so that the padding is not counted as payload.
    u32 bits = bit_writer_bits(p);
    bit_writer_flush(p);
    return bits;
}

// Encodes one chunk and returns it as a single block: header, entry words, alternative words, then
// the bit stream. With a claimed slot it tries to place the block in the cache and must leave the
// slot either filled or failed; without one the block lives in scratch and lasts as long as the
// caller's arena does.
static const NetChunkEncoding* chunk_build(NetcodeServer* s, u32 row, u32 key, const u32 b[3], u32 tick, Arena* scratch,
                                           u32* field_masks, NetChunkCacheSlot* slot) {
    NetChunkCache* c = &s->chunk_cache;
    NetServerConnection* conn = &s->connections[row];
    // Key bits 0-3 are the partition and bits 4-7 the hash bits: a low byte of 0x35 means hash
    // bits 3, partition 5.
    u32 hash_bits = (key >> 4) & 0xF, partition = key & 0xF, region_count = 0;
    const NetTileEntry* region = chunk_region_ghosts(s, net_chunk_region_key(key), scratch, &region_count);
    NetHistoryView views[4];
    views[0] = net_history_view(s, tick);
    for (u32 j = 0; j < 3; j++) views[j + 1] = net_history_view(s, b[j]);

    // Usable baselines per ghost of the partition; ghosts unchanged since baseline 2 are left out.
    ChunkGhost* ghosts = (ChunkGhost*)arena_push(scratch, sizeof(ChunkGhost) * (region_count ? region_count : 1), 8, 0);
    u32 n = 0, alts = 0, group_counts[4] = {};
    u64 worst = 64;
    for (u32 i = 0; i < region_count; i++) {
        const NetTileEntry* e = &region[i];
        if (net_chunk_partition(e->id, hash_bits) != partition) continue;
        ChunkGhost g = {i, 0, 0, {}};
        g.k = chunk_usable(s, views, e, b, 0, e->entered, g.states);
        // For baselines 100, 96, 92 and a ghost that entered at 98 and its previous region at 90,
        // k stops at 1 because 96 predates 98, and k2 goes on to 3, given that the states are held
        // and the ghost is valid since 92 or earlier.
        g.k2 = g.k < 3 && e->prev_key ? chunk_usable(s, views, e, b, g.k, e->prev_entered, g.states) : g.k;
        // Leaving a ghost out takes two usable baselines as well as no change since b[1]; with
        // fewer it is written even if unchanged.
        if (g.k >= 2 && !net_tick_newer(e->stamp, b[1])) continue;
        // Ghosts with no state at this tick are dropped here, which lets the writing loops below
        // use the current state without a null check.
        if (!net_view_state_at(s, &views[0], e->type, e->slot)) continue;
        ghosts[n++] = g;
        // Group 0 holds ghosts with three usable baselines, group 3 those with none.
        group_counts[3 - g.k]++;
        alts += g.k2 > g.k;
        // Gap, length and payload, twice for a ghost with an alternative.
        worst += (u64)(net_ghost_type_worst_bytes(&s->types[e->type]) + 24) * (g.k2 > g.k ? 2 : 1);
    }
    // Group order, stable: ascending id within each group.
    u32* order = (u32*)arena_push(scratch, 4ull * (n ? n : 1), 4, 0);
    // Start position of each group in order, a counting sort. Three ghosts with k = 3, 1, 3 give
    // counts 2, 0, 1, 0 and starts 0, 2, 2, 3, so order becomes 0, 2, 1.
    u32 at[4] = {0, group_counts[0], group_counts[0] + group_counts[1],
                 group_counts[0] + group_counts[1] + group_counts[2]};
    for (u32 i = 0; i < n; i++) order[at[3 - ghosts[i].k]++] = i;

    QV_ASSERTF(worst < 0x80000000ull, "netcode: a chunk encoding outgrew its bound (% bytes)", worst);
    u8* bytes = (u8*)arena_push(scratch, worst, 8, 0);
    // Three words per ghost (id, first bit, end bit), followed by four per alternative (entry
    // index, first bit, end bit, baseline count).
    u32* entries = (u32*)arena_push(scratch, 12ull * (n ? n : 1) + 16ull * (alts ? alts : 1), 4, 0);
    u32* alt_words = entries + 3ull * n;
    // One buffer, big enough for the largest type, is reused for each payload.
    u32 payload_capacity = 16;
    for (u32 t = 0; t < s->type_count; t++) {
        u32 worst_bytes = net_ghost_type_worst_bytes(&s->types[t]) + 16;
        if (worst_bytes > payload_capacity) payload_capacity = worst_bytes;
    }
    u8* payload = (u8*)arena_push(scratch, payload_capacity, 8, 0);
    NetCodeClass* const* cls = s->codes.global_slots;
    BitWriter w, p;
    bit_writer_init(&w, bytes, (u32)worst);
    NetChunkEncoding head = {};
    u32 written = 0;
    for (u32 g = 0; g < 4; g++) {
        if (!group_counts[g]) continue;
        head.group_counts[g] = group_counts[g];
        bit_writer_write(&w, 1, 1);
        for (u32 k = 0; k < 3; k++) {
            // Baselines the group does not use are written as 0. At tick 100 with baselines 98,
            // 95, 90, group 1 writes 2, 5, 0.
            net_write_value(&w, cls[2 + k], k < 3 - g ? (u32)net_tick_distance(tick, b[k]) : 0);
        }
        net_write_value(&w, cls[5], group_counts[g]);
        u32 previous = 0;
        for (u32 j = 0; j < group_counts[g]; j++, written++) {
            const ChunkGhost* cg = &ghosts[order[written]];
            const NetTileEntry* e = &region[cg->entry];
            const u32* current = net_view_state_at(s, &views[0], e->type, e->slot);
            // Ids 1, 2, 5 are written as gaps 0, 0, 2. The count restarts from 0 in each group, so
            // an id of 0 would wrap around.
            net_write_value(&w, cls[0], e->id - previous - 1);
            previous = e->id;
            entries[3 * written] = e->id;
            // The recorded range starts after the gap, since the gap depends on which neighbours
            // are kept while length and payload do not.
            entries[3 * written + 1] = bit_writer_bits(&w);
            // The payload goes to a side buffer first because its length in bits precedes it in
            // the stream.
            u32 bits = chunk_payload(s, &p, payload, payload_capacity, e, current, cg, cg->k, b, tick, field_masks);
            net_write_value(&w, cls[1], bits);
            net_bits_copy(&w, payload, bits);
            entries[3 * written + 2] = bit_writer_bits(&w);
            // Ids 64 apart share a bit, so 5 and 69 both set bit 5: a clear bit proves absence, a
            // set bit only suggests presence.
            head.ghost_mask |= 1ull << (e->id % 64);
            if (e->owner) head.owner_mask |= 1ull << (e->owner % 64);
        }
    }
    // Alternatives are appended to the same stream, so this marks where the main encoding ends.
    head.main_bits = bit_writer_bits(&w);
    head.ghost_count = n;
    // Alternatives carry no gap: the snapshot's chunk-group writer writes it.
    for (u32 i = 0; i < n; i++) {
        const ChunkGhost* cg = &ghosts[order[i]];
        if (cg->k2 <= cg->k) continue;
        const NetTileEntry* e = &region[cg->entry];
        const u32* current = net_view_state_at(s, &views[0], e->type, e->slot);
        u32* a = &alt_words[4 * head.alt_count++];
        // Index into the entry words, which follow the same order.
        a[0] = i;
        a[1] = bit_writer_bits(&w);
        u32 bits = chunk_payload(s, &p, payload, payload_capacity, e, current, cg, cg->k2, b, tick, field_masks);
        net_write_value(&w, cls[1], bits);
        net_bits_copy(&w, payload, bits);
        a[2] = bit_writer_bits(&w);
        a[3] = cg->k2;
        head.alt_allowance += 32 + (a[2] - a[1]);
    }
    u32 length = bit_writer_flush(&w);
    QV_ASSERTF(!w.overflow, "netcode: a chunk encoding outgrew its bound (% bytes)", worst);

    u64 size = sizeof(NetChunkEncoding) + 12ull * n + 16ull * head.alt_count + length;
    // Rounding to a multiple of 8 keeps the next block in the lane's region aligned.
    size = (size + 7) & ~7ull;
    u8* block = nullptr;
    u64 offset = 0;
    u64 cached_state = 0;
    if (slot) {
        // Each lane carves blocks from its own stretch of the data area and touches the shared
        // cursor just when that runs out. What remains of the old stretch is given up.
        NetChunkLaneRegion* lr = &c->lanes[chunk_lane()];
        if (lr->end - lr->at < size) {
            u64 take = size > NET_CHUNK_LANE_REGION ? size : NET_CHUNK_LANE_REGION;
            // Relaxed order is enough: the add only has to hand out ranges that do not overlap.
            // The contents are published by the slot's state.
            u64 start = std::atomic_ref<u64>(c->cursor).fetch_add(take, std::memory_order_relaxed);
            if (start + take <= c->data_size) {
                lr->at = start;
                lr->end = start + take;
            } else {
                // An empty region makes the size check below fail, which sends this block to
                // scratch.
                lr->at = lr->end = 0;
            }
        }
        if (lr->end - lr->at >= size) {
            offset = lr->at;
            lr->at += size;
            block = c->data + offset;
            cached_state = 4 * c->epoch + 2;
        } else {
            // Marks the slot as failed for the rest of the tick, so that lookups pass over it and
            // do not read its key or offset.
            std::atomic_ref<u64>(slot->state).store(4 * c->epoch + 3, std::memory_order_release);
            slot = nullptr;
        }
    }
    if (!block) block = (u8*)arena_push(scratch, size, 8, 0);
    memcpy(block, &head, sizeof(head));
    memcpy(block + sizeof(head), entries, 12ull * n);
    memcpy(block + sizeof(head) + 12ull * n, alt_words, 16ull * head.alt_count);
    memcpy(block + sizeof(head) + 12ull * n + 16ull * head.alt_count, bytes, length);
    if (slot) {
        memcpy(slot->baselines, b, 12);
        slot->key = key;
        // Kept in 32 bits, so offsets into the data area must stay below 4 GiB.
        slot->offset = (u32)offset;
        // Must come last: the release store makes the block and the slot's fields visible to a
        // lane whose acquire load in net_chunk_encode sees the filled state.
        std::atomic_ref<u64>(slot->state).store(cached_state, std::memory_order_release);
        // Ghost counts per connection: [0] served from the cache, [1] encoded and cached, [2]
        // encoded without caching.
        conn->chunk_ghosts[1] += n;
    } else {
        conn->chunk_ghosts[2] += n;
    }
    return (const NetChunkEncoding*)block;
}

// Returns the encoding for this key and baseline triple, from the cache or built now. The result
// points into the cache, valid until the next net_chunk_cache_tick, or into scratch, so callers
// should treat it as ending with whichever comes first.
const NetChunkEncoding* net_chunk_encode(NetcodeServer* s, u32 row, u32 key, const u32 baselines[3], u32 tick,
                                         Arena* scratch, u32* field_masks) {
    NetChunkCache* c = &s->chunk_cache;
    QV_ASSERTF(c->slots, "netcode: chunk encodings need tile mode (NetcodeServerDesc.chunk_size)");
    u32 words[4] = {key, baselines[0], baselines[1], baselines[2]};
    u8 bytes[16];
    for (u32 i = 0; i < 4; i++) {
        // Bytes are taken low first by shifting, so the hash does not depend on the machine's byte
        // order.
        for (u32 j = 0; j < 4; j++) bytes[4 * i + j] = (u8)(words[i] >> (8 * j));
    }
    u32 hash = fnv1a32_bytes(bytes, 16);
    u64 free_below = 4 * c->epoch, filled = free_below + 2;
    NetChunkCacheSlot* claimed = nullptr;
    for (u32 i = 0; i < NET_CHUNK_CACHE_PROBES && c->slots; i++) {
        // Linear probing; the mask wraps past the table's end.
        NetChunkCacheSlot* slot = &c->slots[(hash + i) & (c->slot_count - 1)];
        std::atomic_ref<u64> state(slot->state);
        u64 v = state.load(std::memory_order_acquire);
        if (v == filled) {
            // The key and baselines may be read only after the filled state was seen, and the full
            // comparison is needed because different chunks can hash to the same slot.
            if (slot->key != key || memcmp(slot->baselines, baselines, 12) != 0) continue;
            const NetChunkEncoding* e = (const NetChunkEncoding*)(c->data + slot->offset);
            s->connections[row].chunk_ghosts[0] += e->ghost_count;
            return e;
        }
        // Slots being filled (or failed) in this tick are passed over: the chunk may be encoded twice.
        if (v < free_below && state.compare_exchange_strong(v, free_below + 1, std::memory_order_acq_rel)) {
            // Winning the exchange gives this lane sole right to fill the slot. A lane that loses
            // moves on to the next probe, and one that claims nothing still encodes, uncached.
            claimed = slot;
            break;
        }
    }
    c->lanes[chunk_lane()].made++;
    return chunk_build(s, row, key, baselines, tick, scratch, field_masks, claimed);
}

// Size in bits of the main encoding if just the ghosts marked in mask were kept; a null mask keeps
// all. It must mirror the group writing in chunk_build, field for field.
u64 net_chunk_masked_bits(const NetCodes* codes, const NetChunkEncoding* e, const u8* mask, const u32 b[3], u32 tick) {
    NetCodeClass* const* cls = codes->global_slots;
    const u32* entries = net_chunk_entries(e);
    u64 bits = 0;
    u32 i = 0;
    for (u32 g = 0; g < 4; g++) {
        u32 kept = 0, previous = 0;
        for (u32 j = 0; j < e->group_counts[g]; j++, i++) {
            // The index i still advances for a dropped ghost, so it stays in step with the entry
            // words across groups.
            if (mask && !mask[i]) continue;
            u32 id = entries[3 * i];
            // Gaps are worked out anew between kept ghosts: with ids 3, 5, 9 and 5 dropped, the
            // gap before 9 is 5 instead of 3. Length and payload keep their recorded size.
            bits += net_value_bits(cls[0], id - previous - 1) + (entries[3 * i + 2] - entries[3 * i + 1]);
            previous = id;
            kept++;
        }
        // A group with nothing kept costs no bits, not even its leading flag.
        if (!kept) continue;
        bits += 1 + net_value_bits(cls[5], kept);
        for (u32 k = 0; k < 3; k++)
            bits += net_value_bits(cls[2 + k], k < 3 - g ? (u32)net_tick_distance(tick, b[k]) : 0);
    }
    return bits;
}
