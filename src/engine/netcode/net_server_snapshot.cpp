// One connection's snapshot per serving: acknowledgements resolved, relevance and priority walked
// over its ghost set, removals and chunk removals chosen within a third of the room and scene
// announcements within another (at least one a snapshot, the rest in later ones), entries
// chosen by priority (a histogram of priority buckets, sorted a batch at a time) and written in id
// order, chunks last, each step's time on the lane's counters; the sent-snapshot ring that lets a
// later acknowledgement or loss turn each entry into a baseline or send it again.
#include <string.h>

#include <atomic>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_time.h"

// Builds the snapshot for one connection and keeps enough of a record to learn from its fate. Each
// serving first resolves older records, then walks the known set against the relevant ghosts,
// picks removals, entries and chunks that fit the buffer, and writes them. What went out is noted
// in a ring of id words, in the order entries, removals, chunk pairs, which net_server_ack_record
// reads back in the same order. Encodings are shared between connections through a per-ghost cache
// guarded by atomic stamps. The drained flag tells whether anything had to wait.
#define NET_MEMO_TICKS 4
// Compared with a squared distance, so a stored query is reused while the view has moved at most
// half a unit.
#define NET_MEMO_MOVE2 0.25f
#define NET_ENTRY_SLACK_BITS 12u
// Counts misfits in a row: an entry that fits sets the count back to zero.
#define NET_MISFITS 8u
// Counts all failures of one snapshot, as a chunk that fits does not reset them.
#define NET_CHUNK_FAILURES 8u
#define NET_PRIORITY_BUCKETS 256u
#define NET_PRIORITY_BATCH 128u  // fewest candidates sorted at once while buckets remain

// Stops at the top of the range: 65500 plus 256 gives 65535, where wrapping to 16 bits would give
// 220 and send an urgent entry to the back.
static u16 priority_add(u32 p, u32 add) {
    return (u16)(p + add > 65535 ? 65535 : p + add);
}

// The later of the spawn tick and the last owner change, with 0 meaning none. Snapshots older than
// this cannot serve as baselines.
static u32 ghost_valid_since(const NetGhostRecord* g) {
    u32 valid = g->spawn_tick;
    if (g->owner_tick && (!valid || net_tick_newer(g->owner_tick, valid))) valid = g->owner_tick;
    return valid;
}

// ---- Acknowledgements ----

static NetConnChunk* chunk_by_key(NetServerConnection* c, u32 key, u32 serial) {
    u32 lo = 0, hi = c->chunk_count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (c->chunks[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The serial has to match too, so that an acknowledgement meant for an earlier record with the
    // same key does not touch its successor.
    return lo < c->chunk_count && c->chunks[lo].key == key && c->chunks[lo].serial == serial ? &c->chunks[lo] : nullptr;
}

// The next position of the sent-id ring; `at` is below `cap` (no division on the per-entry paths).
static inline u32 sent_ring_next(u32 at, u32 cap) {
    return at + 1 == cap ? 0 : at + 1;
}

// net_known_find for ids that mostly come in ascending order, as a record's entries do: the
// search gallops on from where the last id was found (a neighbour costs two comparisons) and
// starts over only when an id is not above the last one.
static i32 known_find_after(const NetKnownSet* set, u32 id, u32* from) {
    const u32 n = set->count;
    u32 lo = *from;
    // An id that is not above the last one found needs a full search. When that fails, the start
    // position stays where it was.
    if (lo > n || (lo > 0 && set->ids[lo - 1] >= id)) {
        const i32 at = net_known_find(set, id);
        if (at >= 0) *from = (u32)at;
        return at;
    }
    // Every id before lo is below `id`; hi ends at n or at an id not below it.
    u32 hi = lo;
    // The step doubles until an id not below the wanted one is met. In 10, 20 up to 80, looking
    // for 60 from the start tests indices 0, 1, 3 and 7, and the binary search then only has to
    // cover indices 4 to 6.
    for (u32 step = 1; hi < n && set->ids[hi] < id; step *= 2) {
        lo = hi + 1;
        // Comparing the remaining length with the step keeps hi within n and the sum from
        // overflowing.
        hi = n - hi > step ? hi + step : n;
    }
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (set->ids[mid] < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    *from = lo;
    if (lo < n && set->ids[lo] == id && set->entries[lo].state != NET_KNOWN_REMOVED) return (i32)lo;
    return -1;
}

// Settles one sent record as received or lost, marking it resolved so it is not settled again.
// Scenes are bound before the entries are walked, because a bind merges into the set and would
// shift positions already found.
void net_server_ack_record(NetcodeServer* s, u32 row, NetSentSnapshot* rec, u32 acknowledged) {
    NetServerConnection* c = &s->connections[row];
    rec->resolved = 1;
    rec->acknowledged = acknowledged;
    // Scenes are bound strictly in order. When one finds no room, acked_scenes stops there and a
    // later acknowledged record tries again.
    if (acknowledged) {
        while (c->acked_scenes < rec->scene_count && net_scene_bind(s, row, c->acked_scenes)) c->acked_scenes++;
    }
    const u32 cap = c->sent_ids_capacity;
    u32 at_word = rec->start % cap, from = 0;
    for (u32 w = 0; w < rec->entry_words; w++, at_word = sent_ring_next(at_word, cap)) {
        u32 word = c->sent_ids[at_word];
        // A word holds the id in its low 23 bits, the send sequence in the next eight and the
        // removal mark on top: 0x01800005 is ghost 5 with sequence 3, 0x80000005 the removal of
        // ghost 5.
        u32 id = word & 0x7FFFFF;
        i32 at = known_find_after(&c->known, id, &from);
        if (at < 0) continue;
        NetKnownEntry* e = &c->known.entries[at];
        NetKnownAck* a = &c->known.acks[at];
        if (word >> 31) {
            if (e->state != NET_KNOWN_LEAVING) continue;
            if (acknowledged) {
                // The client has dropped the ghost, so its reference goes back now while the entry
                // waits for the next merge. Clearing set_version_seen makes the next serving do
                // its full walk.
                e->state = NET_KNOWN_REMOVED;
                c->set_version_seen = 0;
                net_ghost_unref(s, id);
            } else if (a->sends) {
                // A lost removal no longer counts as sent, which brings it back under the limit of
                // two sends in the walk.
                a->sends--;
            }
            continue;
        }
        const NetGhostRecord* g = &s->ghosts[id];
        if (e->state != NET_KNOWN_SENT || g->state != GHOST_LIVE) continue;
        if (acknowledged) {
            // A snapshot from before the spawn or the last owner change is no baseline: with an
            // owner change at tick 105, a record of tick 100 is passed over.
            if (net_tick_distance(rec->tick, ghost_valid_since(g)) < 0) continue;
            net_acked_ticks_insert(a, rec->tick, (u8)(word >> 23));
            e->baseline_tick2 = a->acked[1];
        } else {
            // A lost entry gains 256, the same amount a new ghost or a chunk needs before it may
            // be sent.
            e->priority = priority_add(e->priority, 256);
        }
    }
    for (u32 p = 0; p < rec->chunk_pairs; p++) {
        u32 key = c->sent_ids[at_word];
        at_word = sent_ring_next(at_word, cap);
        // Each chunk takes two words, key and flags. The low 20 flag bits are the serial and the
        // next eight the send sequence. Above them, bit 28 means clean up to this tick, 29 values
        // were sent, 30 usable as a baseline, and 31 the chunk is leaving.
        u32 flags = c->sent_ids[at_word];
        at_word = sent_ring_next(at_word, cap);
        NetConnChunk* r = chunk_by_key(c, key, flags & 0xFFFFF);
        if (!r) continue;
        if (acknowledged && (flags >> 31) && r->state == NET_CHUNK_LEAVING) r->state = NET_CHUNK_GONE;
        if (acknowledged && (flags >> 28 & 1) && net_tick_newer(rec->tick, r->clean_since)) r->clean_since = rec->tick;
        if (r->state != NET_CHUNK_ACTIVE) continue;
        if (acknowledged && (flags >> 30 & 1)) net_acks_insert(r, rec->tick, (u8)(flags >> 20));
        if (!acknowledged && (flags >> 29 & 1)) r->priority = priority_add(r->priority, 256);
    }
}

// Walks the records from the oldest and settles each one the client's acknowledgement covers, then
// drops the settled ones from the front.
void net_server_acks_apply(NetcodeServer* s, u32 row) {
    NetServerConnection* c = &s->connections[row];
    if (!c->acked_tick) return;
    for (u32 i = 0; i < c->sent_count; i++) {
        NetSentSnapshot* rec = &c->sent[(c->sent_head + i) % NET_SENT_SNAPSHOTS];
        if (!rec->tick || rec->resolved) continue;
        i32 d = net_tick_distance(c->acked_tick, rec->tick);
        // Records newer than the acknowledged tick are still undecided, and so are all that follow
        // them.
        if (d < 0) break;
        // The mask covers the 128 ticks before the acknowledged one. With tick 200 acknowledged, a
        // record of tick 197 is bit 2 of the first word, and one that is more than 128 ticks old
        // counts as lost.
        u32 acked = d == 0 || (d <= 128 && (c->acked_mask[(d - 1) / 64] >> ((d - 1) % 64) & 1));
        net_server_ack_record(s, row, rec, acked);
    }
    while (c->sent_count) {
        NetSentSnapshot* head = &c->sent[c->sent_head];
        if (head->tick && !head->resolved) break;
        c->sent_head = (c->sent_head + 1) % NET_SENT_SNAPSHOTS;
        c->sent_count--;
    }
}

// Treats the snapshot just written as lost, so what it carried is raised for sending again. The
// tick check keeps an older record from being settled when this tick wrote none.
void net_server_snapshot_unsent(NetcodeServer* s, u32 row) {
    NetServerConnection* c = &s->connections[row];
    NetSentSnapshot* rec = &c->sent[(c->sent_next + NET_SENT_SNAPSHOTS - 1) % NET_SENT_SNAPSHOTS];
    if (rec->tick && rec->tick == s->current_tick && !rec->resolved) net_server_ack_record(s, row, rec, 0);
}

// ---- Entry encoding ----

u32 net_max_ghost_bound(const NetGhostType* types, u32 type_count) {
    // Sizes the cache slots by the largest type within the limit. Larger types are left out and
    // may overflow a slot, which the encoder handles. A bound of 50 becomes 64 through rounding up
    // to 16.
    u32 largest = 0;
    for (u32 t = 0; t < type_count; t++) {
        u32 bound = net_ghost_type_worst_bytes(&types[t]);
        if (bound <= NET_GHOST_BOUND_LIMIT && bound > largest) largest = bound;
    }
    if (!largest) largest = 16;
    return (largest + 15) & ~15u;
}

u32 net_server_ghost_record_write(const NetcodeServer* s, u32 row, u32 id, const NetGhostBaselines* b, u32 tick,
                                  BitWriter* w, u32* field_masks) {
    const NetGhostRecord* g = &s->ghosts[id];
    // Owners are stored as row plus one, so 0 can stand for no owner.
    u32 owner = g->owner == row + 1;
    const NetGhostType* type = &s->types[g->type];
    NetCodeClass* const* cls = s->codes.global_slots;
    u32 start = bit_writer_bits(w);
    // Without a baseline the client does not know the ghost yet, so its type, its age and whether
    // this client owns it come first.
    if (!b->count) {
        net_write_value(w, cls[6], g->type);
        net_write_value(w, cls[7], (u32)net_tick_distance(tick, g->spawn_tick));
        bit_writer_write(w, owner, 1);
    }
    NetBaselineWeights weights;
    net_baseline_weights(&weights, tick, b->states[0], b->ticks[0], b->states[1], b->ticks[1], b->states[2],
                         b->ticks[2]);
    const u32* now = net_ghost_state_at(s, g, tick);
    net_ghost_encode(type, net_ghost_audience(type, owner), now, &weights, w, field_masks);
    return bit_writer_bits(w) - start;
}

// Appends bits of a byte-aligned LSB-first encoding to w at any bit position.
static void copy_bits(BitWriter* w, const u8* bytes, u32 bits) {
    // Works in pieces of 32 bits: 70 bits go as 32, 32 and 6, and the last piece reads only one
    // byte, so nothing past the encoding is touched.
    for (u32 at = 0; at < bits; at += 32) {
        u32 n = bits - at < 32 ? bits - at : 32, word = 0;
        memcpy(&word, bytes + at / 8, (n + 7) / 8);
        bit_writer_write_u32(w, word, n);
    }
}

u32 net_ghost_encode_for_conn(NetcodeServer* s, u32 row, u32 id, const NetGhostBaselines* b, u32 tick, BitWriter* w,
                              u32* field_masks) {
    u32 owner = s->ghosts[id].owner == row + 1;
    u32 ticks[3] = {0, 0, 0};
    // Unused places stay 0, so the cache can compare all three ticks whatever the count is.
    for (u32 k = 0; k < b->count && k < 3; k++) ticks[k] = b->ticks[k];
    NetGhostCacheSlot* slots = &s->ghost_cache[(u64)NET_GHOST_CACHE_SLOTS * id];
    u32 slot_bytes = s->max_ghost_bound;  // a ghost's row of max_ghost_bound u32 holds four slots
    u8* data = (u8*)(s->ghost_bound + (u64)s->max_ghost_bound * id);
    // A slot's stamp holds epoch and state together. In epoch 5 everything below 20 is free, 21
    // means being filled, 22 filled and 23 too large to cache, so a new epoch frees every slot
    // without clearing any.
    u64 free_below = 4 * s->encode_epoch, filled = free_below + 2;
    NetGhostCacheSlot* claimed = nullptr;
    u32 claimed_at = 0;
    // Slots are claimed lowest first and stay claimed for the epoch, so no hit lies past the
    // first free slot.
    for (u32 k = 0; k < NET_GHOST_CACHE_SLOTS && !claimed; k++) {
        NetGhostCacheSlot* slot = &slots[k];
        std::atomic_ref<u64> stamp(slot->stamp);
        u64 st = stamp.load(std::memory_order_acquire);
        if (st == filled) {
            if (slot->tick != tick || slot->owned != owner || memcmp(slot->baselines, ticks, 12) != 0) continue;
            s->connections[row].ghost_cache_hits++;
            copy_bits(w, data + (u64)k * slot_bytes, slot->bits);
            return slot->bits;
        }
        // Only one thread wins the exchange. The others do not wait for its result but go on to
        // the next slot, so the same encoding may be made more than once.
        if (st < free_below && stamp.compare_exchange_strong(st, free_below + 1, std::memory_order_acquire)) {
            claimed = slot;
            claimed_at = k;
        }
    }
    // With all slots taken by other baselines or by fills in progress, the entry is encoded
    // straight into the snapshot.
    if (!claimed) return net_server_ghost_record_write(s, row, id, b, tick, w, field_masks);
    BitWriter cw;
    bit_writer_init(&cw, data + (u64)claimed_at * slot_bytes, slot_bytes);
    u32 bits = net_server_ghost_record_write(s, row, id, b, tick, &cw, field_masks);
    bit_writer_flush(&cw);
    std::atomic_ref<u64> stamp(claimed->stamp);
    if (cw.overflow) {
        // Larger than a slot: the slot is spent for this epoch and the entry goes uncached.
        stamp.store(free_below + 3, std::memory_order_release);
        return net_server_ghost_record_write(s, row, id, b, tick, w, field_masks);
    }
    claimed->tick = tick;
    memcpy(claimed->baselines, ticks, 12);
    claimed->owned = owner;
    claimed->bits = bits;
    // Stored last and with release order, so a reader that sees the filled stamp also sees the
    // finished bytes and keys.
    stamp.store(filled, std::memory_order_release);
    copy_bits(w, data + (u64)claimed_at * slot_bytes, bits);
    return bits;
}

// Looks for a finished encoding and returns a pointer into the cache, copying nothing. Null means
// the caller has to encode the ghost itself.
const u8* net_ghost_cache_find(NetcodeServer* s, u32 row, u32 id, const u32 ticks[3], u32 tick, u32* bits) {
    const u32 owner = s->ghosts[id].owner == row + 1;
    const NetGhostCacheSlot* slots = &s->ghost_cache[(u64)NET_GHOST_CACHE_SLOTS * id];
    const u64 free_below = 4 * s->encode_epoch, filled = free_below + 2;
    for (u32 k = 0; k < NET_GHOST_CACHE_SLOTS; k++) {
        const NetGhostCacheSlot* slot = &slots[k];
        const u64 st = std::atomic_ref<const u64>(slot->stamp).load(std::memory_order_acquire);
        // Slots are claimed lowest first: no hit lies past a free one.
        if (st < free_below) return nullptr;
        if (st != filled || slot->tick != tick || slot->owned != owner || memcmp(slot->baselines, ticks, 12) != 0)
            continue;
        s->connections[row].ghost_cache_hits++;
        *bits = slot->bits;
        return (const u8*)(s->ghost_bound + (u64)s->max_ghost_bound * id) + (u64)k * s->max_ghost_bound;
    }
    return nullptr;
}

// ---- Assembly ----

struct SendCandidate {
    u32 id;
    u32 priority;
    u32 at;  // its place in the known set once the set's upkeep merged it (NET_NO_PLACE: none)
};
static constexpr u32 NET_NO_PLACE = 0xFFFFFFFFu;

// Send candidates in priority order, highest first and ascending id among equals, sorted a batch
// at a time: whole histogram buckets are taken until a batch holds NET_PRIORITY_BATCH candidates
// or the buckets run out, so a snapshot that stops early never sorts the low buckets.
struct PriorityBatches {
    const SendCandidate* cands;  // in walk order, that is ascending id
    u32* by_bucket;              // candidate indices grouped by bucket, walk order within one
    u32* bucket_end;             // per bucket: one past its last index in by_bucket
    u32* keys;                   // a batch's sort arrays: keys, values and their scratch
    u32* order;
    u32* key_scratch;
    u32* order_scratch;
    RadixSortResult batch;  // the sorted batch
    u32 batch_count, batch_at;
    u32 next_bucket;
};

static void priority_batches_begin(PriorityBatches* b, const SendCandidate* cands, u32 count, const u32* histogram,
                                   Arena* scratch) {
    *b = {};
    b->cands = cands;
    b->by_bucket = (u32*)arena_push(scratch, 4ull * (count + 1), 16, 0);
    b->bucket_end = (u32*)arena_push(scratch, 4ull * NET_PRIORITY_BUCKETS, 16, 0);
    u32* cursor = (u32*)arena_push(scratch, 4ull * NET_PRIORITY_BUCKETS, 16, 0);
    u32 at = 0;
    // Turns the counts into the start and end of each bucket, so the histogram must cover exactly
    // the candidates passed in.
    for (u32 k = 0; k < NET_PRIORITY_BUCKETS; k++) {
        cursor[k] = at;
        at += histogram[k];
        b->bucket_end[k] = at;
    }
    // Filling in walk order keeps ids ascending within a bucket. Priority 65535 lands in bucket 0,
    // priority 300 in bucket 254.
    for (u32 i = 0; i < count; i++) b->by_bucket[cursor[(65535 - cands[i].priority) >> 8]++] = i;
    u32* arrays = (u32*)arena_push(scratch, 16ull * (count + 1), 16, 0);
    b->keys = arrays;
    b->order = arrays + count + 1;
    b->key_scratch = b->order + count + 1;
    b->order_scratch = b->key_scratch + count + 1;
}

// The next candidate; 0 when every bucket is used up.
static u32 priority_batches_next(PriorityBatches* b, const SendCandidate** next) {
    if (b->batch_at == b->batch_count) {
        if (b->next_bucket == NET_PRIORITY_BUCKETS) return 0;
        u32 first = b->next_bucket ? b->bucket_end[b->next_bucket - 1] : 0, end = first;
        // Takes whole buckets only, so no candidate left for later can outrank one in this batch.
        // Buckets of 100, 0 and 60 make one batch of 160.
        while (b->next_bucket < NET_PRIORITY_BUCKETS && end - first < NET_PRIORITY_BATCH) {
            end = b->bucket_end[b->next_bucket++];
        }
        b->batch_count = end - first;
        b->batch_at = 0;
        if (!b->batch_count) return 0;
        for (u32 k = 0; k < b->batch_count; k++) {
            u32 i = b->by_bucket[first + k];
            // The sort is ascending, so the priority is turned round to bring the highest one
            // first.
            b->keys[k] = 65535 - b->cands[i].priority;
            b->order[k] = i;
        }
        // If no sort runs, the batch is read straight from these arrays. The sort may leave its
        // result in the scratch pair, which is why the batch is read through pointers.
        b->batch = {b->keys, b->order};
        // Equal priorities throughout (every ghost sent each serving) leave the batch in order.
        u32 in_order = 1;
        for (u32 k = 1; k < b->batch_count && in_order; k++) in_order = b->keys[k - 1] <= b->keys[k];
        RadixSortDesc desc = {0, 16, 0, 0};
        if (b->batch_count > 1 && !in_order) {
            radix_sort_auto_u32(&b->batch, b->keys, b->order, b->key_scratch, b->order_scratch, b->batch_count, &desc);
        }
    }
    *next = &b->cands[b->batch.values[b->batch_at++]];
    return 1;
}

struct GridCollect {
    u32* ids;
    u32 count;
    f32 far2;
    const f32* centre;
};

static void grid_collect(const SpatialPoint* p, void* user) {
    GridCollect* g = (GridCollect*)user;
    g->ids[g->count++] = (u32)p->id;
    f32 dx = p->position[0] - g->centre[0], dy = p->position[1] - g->centre[1], dz = p->position[2] - g->centre[2];
    f32 d2 = dx * dx + dy * dy + dz * dz;
    // Keeps the farthest squared distance found, from which the snapshot works out how far a known
    // ghost may drift before it is let go.
    if (d2 > g->far2) g->far2 = d2;
}

static f32 view_distance(const NetcodeServer* s, const NetServerConnection* c, u32 id) {
    const f32* p = &s->positions[3ull * id];
    f32 dx = p[0] - c->view_position[0], dy = p[1] - c->view_position[1], dz = p[2] - c->view_position[2];
    return __builtin_sqrtf(dx * dx + dy * dy + dz * dz);
}

// Only notes the wish for a ring twice the size, so the current serving has to manage with the
// words it has.
static void request_ring(NetcodeServer* s, u32 row) {
    NetServerConnection* c = &s->connections[row];
    if (2 * c->sent_ids_capacity > c->sent_ids_wanted) c->sent_ids_wanted = 2 * c->sent_ids_capacity;
    net_server_conn_pending(s, row);
}

// Exact bits of per-ghost groups over entries[0..n) sorted by id.
static u64 entry_group_bits(const NetCodes* codes, const NetSnapshotEntry* e, u32 n) {
    // Counts what the group writer will use and must stay in step with it. Neighbours with the
    // same three baseline ages share one group header, and each id is stored as its gap to the
    // previous one: 5, 6 and 9 become 4, 0 and 2.
    NetCodeClass* const* cls = codes->global_slots;
    u64 bits = 0;
    u32 previous = 0;
    for (u32 i = 0; i < n;) {
        u32 end = i + 1;
        while (end < n && memcmp(e[end].ages, e[i].ages, 12) == 0) end++;
        bits += 1 + net_value_bits(cls[5], end - i);
        for (u32 k = 0; k < 3; k++) bits += net_value_bits(cls[2 + k], e[i].ages[k]);
        for (; i < end; i++) {
            bits += net_value_bits(cls[0], e[i].id - previous - 1) + net_value_bits(cls[1], e[i].bits) + e[i].bits;
            previous = e[i].id;
        }
    }
    return bits;
}

// Returns the number of bytes written, or 0 when there is nothing to send. The ring, the
// priorities and the send sequences are advanced only at the end, once the buffer is known to hold
// a complete snapshot.
u32 net_server_snapshot_write(NetcodeServer* s, u32 row, u8* buffer, u32 capacity) {
    NetServerConnection* c = &s->connections[row];
    c->drained = 0;
    if (!c->in_use || !c->ready || !s->history_count || capacity < 16) return 0;
    const u32 T = s->current_tick;
    const u64 room_bits = (u64)capacity * 8;
    NetLaneTimes* times = s->lane_times;
    u64 clock = os_now_ns();

    // 2. Acknowledgements, and the slot this snapshot takes.
    net_server_acks_apply(s, row);
    NetSentSnapshot* slot = &c->sent[c->sent_next];
    if (slot->tick && !slot->resolved) {
        // The slot is about to be reused while its fate is still open, so it is settled as lost
        // before the new record overwrites it.
        net_server_ack_record(s, row, slot, 0);
    } else if (slot->tick && slot->acknowledged && s->lag) {
        // An acknowledged record leaving the ring hands its ghosts' seen tick to lag compensation,
        // which reads the records still in the ring itself.
        net_lag_view_ack(s, row, c->sent_next);
    }
    clock = net_server_time_since(times, NET_TIME_ACKS, clock);

    // 3. A connection being resynchronised gets only the resync snapshot.
    if (c->resync) return net_snapshot_write_resync(c, T, buffer, capacity);

    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    u32 drained = 1;
    // 4. Preparation.
    i32* increments = (i32*)arena_push(scratch, 8ull * s->type_count, 8, 0);
    net_priority_increments(s, increments);
    // V means distances to the view can scale priorities, S that the view radius also limits what
    // is relevant.
    u32 V = c->has_view && s->positioned;
    u32 S = V && c->view_radius > 0;
    // Chunk records left from an earlier view keep the pass running even without a radius, so that
    // they can still be removed.
    u32 chunk_pass = s->chunk_mode && (S || c->chunk_count);
    if (chunk_pass) net_conn_update_chunks(s, row, T, S, scratch);
    clock = net_server_time_since(times, NET_TIME_PREPARE, clock);

    // 5. Candidates.
    u32 full_eval = S || c->set_version_seen != s->ghost_set_generation || c->scenes_seen != c->acked_scenes;
    NetRelevantMerge merge = {};
    f32 keep2 = 0;
    u32 merge_on = 0;
    if (full_eval) {
        merge_on = 1;
        merge.bucket_starts = s->lane_start;
        merge.bucket_count = s->lanes;
        if (S && s->chunk_mode) {
            u32* ids = nullptr;
            merge.list_count = net_conn_chunk_individuals(s, row, &ids, scratch);
            merge.list = ids;
            merge.bucket_ids = s->unpositioned_ghosts;
            merge.bucket_lengths = s->lane_unpositioned;
        } else if (S) {
            f32 dx = c->view_position[0] - c->memo_position[0], dy = c->view_position[1] - c->memo_position[1],
                dz = c->view_position[2] - c->memo_position[2];
            // The stored query serves for up to three further ticks, provided the radius is
            // unchanged and the view has hardly moved.
            if (!c->memo_valid || c->memo_radius != c->view_radius ||
                net_tick_distance(T, c->memo_tick) >= NET_MEMO_TICKS || dx * dx + dy * dy + dz * dz > NET_MEMO_MOVE2) {
                GridCollect g = {c->memo_ids, 0, 0, c->view_position};
                spatial_grid_query_nearest(&s->relevance_grid, c->view_position, c->view_radius, s->max_view_results,
                                           grid_collect, &g);
                // The merge with the set walks both in ascending id order, but the grid delivers
                // ids as it meets them.
                net_sort_u32(c->memo_ids, g.count, scratch);
                c->memo_tick = T;
                memcpy(c->memo_position, c->view_position, 12);
                c->memo_radius = c->view_radius;
                c->memo_far2 = g.far2;
                c->memo_count = g.count;
                c->memo_valid = 1;
            }
            if (c->memo_count == s->max_view_results) {
                // A full result may have cut off ghosts that are only slightly farther away. The
                // factor 1.5625 is 1.25 squared, so with the farthest hit at 10 units a known
                // ghost may stay up to 12.5 units, though never beyond the view radius.
                keep2 = 1.5625f * c->memo_far2;
                if (keep2 > c->view_radius * c->view_radius) keep2 = c->view_radius * c->view_radius;
            }
            merge.list = c->memo_ids;
            merge.list_count = c->memo_count;
            merge.bucket_ids = s->unpositioned_ghosts;
            merge.bucket_lengths = s->lane_unpositioned;
        } else {
            merge.bucket_ids = s->live_ghosts;
            merge.bucket_lengths = s->lane_live;
        }
    }

    // 6. Walk the set and the candidates together in id order.
    NetKnownSet* set = &c->known;
    // New ghosts are limited to the places free now, which guarantees that the merge in step 7
    // fits the capacity.
    u32 free_slots = set->capacity - set->count;
    u32* new_ids = (u32*)arena_push(scratch, 4ull * (free_slots ? free_slots : 1), 16, 0);
    NetKnownEntry* new_entries = (NetKnownEntry*)arena_push(scratch, 8ull * (free_slots ? free_slots : 1), 16, 0);
    u32 new_count = 0, gone = 0, set_full = 0, kept_by_distance = 0;
    u32 cand_cap = set->count + free_slots + 1;
    SendCandidate* cands = (SendCandidate*)arena_push(scratch, sizeof(SendCandidate) * cand_cap, 16, 0);
    u32 cand_count = 0;
    // Send candidates per bucket (65535 - priority) >> 8: bucket 0 holds the highest priorities.
    u32* histogram = (u32*)arena_push(scratch, 4ull * NET_PRIORITY_BUCKETS, 16, 1);
    u32* removal_keys = (u32*)arena_push(scratch, 4ull * (set->count + 1), 16, 0);
    u32 removal_count = 0;
    u32 next_candidate = merge_on ? net_relevant_merge_next(&merge) : 0xFFFFFFFFu;
    // Both sides are sorted and 0xFFFFFFFF marks the end of each. With members 3 and 8 and
    // candidates 5 and 8, the visits are 3 as a member, 5 as a candidate and 8 as both.
    for (u32 i = 0; i < set->count || next_candidate != 0xFFFFFFFFu;) {
        u32 member_id = i < set->count ? set->ids[i] : 0xFFFFFFFFu;
        u32 id = member_id < next_candidate ? member_id : next_candidate;
        u32 is_member = member_id == id, is_candidate = next_candidate == id;
        // One visit per id, even were an id to come from both candidate sources.
        while (is_candidate && next_candidate == id) next_candidate = net_relevant_merge_next(&merge);
        u64 g = s->ghost_info[id];
        // The info word holds the live mark in bit 63, the scene number in the 23 bits below and
        // the type in bits 32 to 39.
        u32 live = (u32)(g >> 63), type = (u32)(g >> 32) & 0xFF;
        u32 positioned = type < s->type_count && s->types[type].desc.position.set;
        u32 P = S && live && positioned;
        if (!is_member) {
            // A new candidate for the set.
            u32 scene = (u32)(g >> 40) & 0x7FFFFF;
            // A scene ghost has to wait until this connection has bound its scene. Ghosts with
            // scene 0 pass at once.
            if (!live || scene > c->acked_scenes) continue;
            if (new_count >= free_slots) {
                set_full = 1;
                continue;
            }
            i64 priority = increments[2 * type + 1];
            if (V && positioned) {
                // At full distance scale and a type priority of 1 a new ghost starts at 512 and
                // may go out in this snapshot. At a quarter of that scale it starts at 128 and
                // joins the set without being sent yet.
                f32 v = net_distance_scale(&s->relevance, view_distance(s, c, id)) * s->types[type].priority * 512.0f;
                priority = v >= 65535.0f ? 65535 : v >= 1.0f ? (i64)v : 1;
            }
            if (priority > 65535) priority = 65535;
            new_ids[new_count] = id;
            new_entries[new_count++] = {(u16)priority, NET_KNOWN_NEW, 0, 0};
            net_ghost_ref(s, id);
            if (priority >= 256) {
                cands[cand_count++] = {id, (u32)priority, NET_NO_PLACE};
                histogram[(65535 - priority) >> 8]++;
            }
            continue;
        }
        NetKnownEntry* e = &set->entries[i];
        NetKnownAck* a = &set->acks[i];
        i++;
        if (e->state == NET_KNOWN_REMOVED) {
            gone++;
            continue;
        }
        if (e->state == NET_KNOWN_LEAVING) {
            // At most two sends of a removal are open at a time. The send count sits above the id
            // in the key, so sorting puts never-sent removals first: ghost 5 after one send has
            // the key 0x800005.
            if (a->sends < 2 && !a->block_in_flight) removal_keys[removal_count++] = (u32)a->sends << 23 | id;
            continue;
        }
        u32 R = is_candidate || !full_eval;
        // Keeps a limited number of known ghosts that just fell out of a full query, so ghosts
        // near the cut do not leave and return with every small movement.
        if (!R && P && kept_by_distance < s->max_view_results / 8) {
            f32 d = view_distance(s, c, id);
            if (d * d <= keep2) {
                R = 1;
                kept_by_distance++;
            }
        }
        u32 H = 0;
        if (chunk_pass && S && !R && !s->ghosts[id].field_excluded && positioned) {
            u32 current = s->tiles.ghost_key[id];
            // The stored key is one higher than the chunk key, so 0 can mean that the ghost is in
            // no chunk.
            NetConnChunk* held = current ? net_conn_find_chunk(c, current - 1, id) : nullptr;
            if (live && s->ghosts[id].owner != row + 1 && held) {
                // Its chunk carries it from now on, in full.
                memset(held->acked, 0, sizeof(held->acked));
                e->state = NET_KNOWN_REMOVED;
                gone++;
                net_ghost_unref(s, id);
                continue;
            }
            // No chunk of this connection can take the ghost over yet, so it stays in the set and
            // is kept from being dropped as an unsent one.
            H = 1;
        }
        if (e->state == NET_KNOWN_NEW && !H) {
            // A ghost that was never sent can be dropped without a removal, because the client has
            // not heard of it.
            if (!(live && (!P || R))) {
                e->state = NET_KNOWN_REMOVED;
                gone++;
                net_ghost_unref(s, id);
                continue;
            }
        } else {
            u32 removed = !live;
            if (P && !R) {
                // Counts the servings in a row spent out of view, and the ghost leaves only when
                // the limit is reached. Coming back into view starts the count again.
                e->skip = (u8)(e->skip < 255 ? e->skip + 1 : 255);
                removed |= e->skip >= s->out_of_view_limit;
            } else {
                e->skip = 0;
            }
            if (removed) {
                u8 block = a->block_in_flight;
                *e = {0, NET_KNOWN_LEAVING, 0, 0};
                memset(a, 0, sizeof(*a));
                // The clear must not lose the block mark, since the removal is held back while a
                // block is still under way.
                a->block_in_flight = block;
                if (!block) removal_keys[removal_count++] = id;
                continue;
            }
            if (e->state == NET_KNOWN_NEW) continue;
        }
        if (net_ghost_priority_step(s, c, e, a->last_send_tick, id, g, V, increments, T)) {
            cands[cand_count++] = {id, e->priority, NET_NO_PLACE};
            histogram[(65535 - e->priority) >> 8]++;
        }
    }

    // 7. Set upkeep.
    if (new_count || gone) net_known_merge(set, new_ids, new_entries, nullptr, new_count);
    // The candidates and the set are both in ascending id order, and nothing reorders the set
    // again in this serving: one walk places every candidate, instead of a search for each.
    for (u32 k = 0, j = 0; k < cand_count; k++) {
        while (j < set->count && set->ids[j] < cands[k].id) j++;
        if (j < set->count && set->ids[j] == cands[k].id) cands[k].at = j;
    }
    if (set_full) {
        // Relevant ghosts waited outside the set: this serving did not send all there was.
        net_server_known_request(s, row, 2 * set->capacity);
        drained = 0;
    }
    u64 owned_mask = 0;
    if (chunk_pass) {
        // Marks known ghosts by id modulo 64: id 70 sets bit 6. Different ids can share a bit, so
        // a match in step 15 only means that the ghosts have to be checked one by one.
        for (u32 k = 0; k < set->count; k++) {
            u32 id = set->ids[k];
            u32 type = (u32)(s->ghost_info[id] >> 32) & 0xFF;
            if (set->entries[k].state == NET_KNOWN_REMOVED || s->ghosts[id].field_excluded) continue;
            if (type < s->type_count && s->types[type].desc.position.set) owned_mask |= 1ull << (id % 64);
        }
    }
    // Zero asks for a full walk next time, which is needed while relevant ghosts are still waiting
    // for room in the set.
    c->set_version_seen = S || set_full ? 0 : s->ghost_set_generation;
    c->scenes_seen = c->acked_scenes;

    // 8. Room in the sent-ids ring.
    u32 ring_cap = c->sent_ids_capacity, free_words = ring_cap - 1;
    for (u32 k = 0; k < c->sent_count; k++) {
        const NetSentSnapshot* r = &c->sent[(c->sent_head + k) % NET_SENT_SNAPSHOTS];
        if (!r->tick || r->resolved || !(r->entry_words + r->chunk_pairs)) continue;
        // The oldest open record marks where the words still needed begin. With a capacity of 8,
        // the write place at 2 and a start at 6, four words are in use and three are free, as one
        // always stays empty.
        u32 used = (c->sent_ids_write + ring_cap - r->start) % ring_cap;
        free_words = ring_cap - 1 - used;
        break;
    }

    // 9. Removals: never-sent ones first, within a third of the room.
    net_sort_u32(removal_keys, removal_count, scratch);
    u64 third = room_bits / 3, estimate = 0;
    u32 removal_limit = s->max_snapshot_removals < free_words ? s->max_snapshot_removals : free_words;
    u32* removals = (u32*)arena_push(scratch, 4ull * (removal_count + 1), 16, 0);
    u32 removals_taken = 0;
    for (u32 k = 0; k < removal_count; k++) {
        if (removals_taken >= removal_limit) {
            if (removal_limit < s->max_snapshot_removals) request_ring(s, row);
            break;
        }
        u32 id = removal_keys[k] & 0x7FFFFF;
        u32 bits = net_v1_value_bits(id);
        // Stops at the first removal past the third of the room. It and the rest keep their state
        // and are chosen again in a later serving.
        if (estimate + bits > third) {
            drained = 0;
            break;
        }
        estimate += bits;
        removals[removals_taken++] = id;
    }
    // The choice was made by send count first, so the chosen ids are put back in ascending order.
    net_sort_u32(removals, removals_taken, scratch);

    // 10. Chunk removal pairs, whole records at a time: leaving records first.
    NetPairArray all_pairs = {nullptr, 0, 0, nullptr};
    u32* chunk_flags = nullptr;  // ring flags of each chunk record, 0: none
    u32* taken = nullptr;
    NetPairArray pairs = {nullptr, 0, 0, nullptr};
    Allocator pair_alloc;
    arena_allocator(&pair_alloc, scratch);
    all_pairs.alloc = &pair_alloc;
    pairs.alloc = &pair_alloc;
    if (chunk_pass) {
        u32 n = c->chunk_count;
        u32* starts = (u32*)arena_push(scratch, 4ull * (n + 1), 16, 0);
        taken = (u32*)arena_push(scratch, 4ull * (n + 1), 16, 1);
        chunk_flags = (u32*)arena_push(scratch, 4ull * (n + 1), 16, 1);
        // The pairs of record k lie between starts[k] and starts[k + 1]. A record already gone
        // gets an empty range.
        for (u32 k = 0; k < n; k++) {
            starts[k] = all_pairs.count;
            if (c->chunks[k].state == NET_CHUNK_GONE) continue;
            // When the removals of a chunk cannot be worked out, the whole snapshot is given up
            // for a resync. Nothing has been written to the buffer at this point.
            if (!net_chunk_removals(s, row, &c->chunks[k], T, &all_pairs)) {
                c->resync = 1;
                temp_scope_end(scope);
                return net_snapshot_write_resync(c, T, buffer, capacity);
            }
        }
        starts[n] = all_pairs.count;
        for (u32 round = 0; round < 2; round++) {
            for (u32 k = 0; k < n; k++) {
                u32 st = c->chunks[k].state;
                if (round == 0 ? st != NET_CHUNK_LEAVING : (st == NET_CHUNK_LEAVING || st == NET_CHUNK_GONE)) continue;
                u64 bits = 0;
                for (u32 p = starts[k]; p < starts[k + 1]; p++) {
                    bits += net_v1_value_bits((u32)net_tick_distance(T, all_pairs.pairs[2 * p + 1])) +
                            net_v1_value_bits(all_pairs.pairs[2 * p]);
                }
                // A record's pairs go together or not at all, but a smaller record after it may
                // still fit. A record without pairs costs nothing and is taken as well, which
                // matters because only taken records can become baselines.
                if (estimate + bits > third) {
                    drained = 0;
                    continue;
                }
                estimate += bits;
                taken[k] = 1;
            }
        }
        for (u32 k = 0; k < n; k++) {
            if (!taken[k]) continue;
            for (u32 p = starts[k]; p < starts[k + 1]; p++) {
                net_pair_push(&pairs, all_pairs.pairs[2 * p], all_pairs.pairs[2 * p + 1]);
            }
        }
        if (pairs.count > 1) {
            u32 m = pairs.count;
            u32* keys = (u32*)arena_push(scratch, 16ull * m, 16, 0);
            u32 *v = keys + m, *ks = v + m, *vs = ks + m;
            for (u32 p = 0; p < m; p++) {
                keys[p] = pairs.pairs[2 * p];
                v[p] = p;
            }
            RadixSortDesc desc = {0, 32, 0, 0};
            RadixSortResult r;
            radix_sort_auto_u32(&r, keys, v, ks, vs, m, &desc);
            u32* sorted = (u32*)arena_push(scratch, 8ull * m, 16, 0);
            u32 kept = 0;
            for (u32 p = 0; p < m; p++) {
                u32 id = pairs.pairs[2 * r.values[p]], spawn = pairs.pairs[2 * r.values[p] + 1];
                // Two chunks can name the same ghost, and one removal is enough. Equal ids are
                // neighbours after the sort, so comparing with the last pair kept is sufficient.
                if (kept && sorted[2 * kept - 2] == id && sorted[2 * kept - 1] == spawn) continue;
                sorted[2 * kept] = id;
                sorted[2 * kept + 1] = spawn;
                kept++;
            }
            memcpy(pairs.pairs, sorted, 8ull * kept);
            pairs.count = kept;
        }
    }

    // 11. Room for entries after the removals and two words per chunk record.
    free_words -= removals_taken;
    u32 chunk_room = 1;
    if (chunk_pass) {
        // Two words are set aside for every chunk record, even those that end up with no flags, so
        // the writes at the end cannot run out of space.
        if (free_words < 2 * c->chunk_count) {
            request_ring(s, row);
            drained = 0;
            chunk_room = 0;
        } else {
            free_words -= 2 * c->chunk_count;
        }
    }
    clock = net_server_time_since(times, NET_TIME_CHOOSE, clock);

    // 12. Header.
    BitWriter w;
    bit_writer_init(&w, buffer, capacity);
    // Scene announcements take at most a third of the room as well (at least one goes), and the
    // record announces only those: the rest follow in later snapshots.
    u32 scenes_to = net_snapshot_scenes_end(s, row, third);
    if (scenes_to < s->scenes_gathered) drained = 0;
    u32 count_at =
        net_snapshot_write_header(s, row, &w, T, scenes_to, removals, removals_taken, chunk_pass ? &pairs : nullptr);
    u32 entries_written = 0, chunk_ghosts = 0;
    // The entries taken, each with its place in the known set; in id order once all are chosen.
    NetSnapshotEntry* accepted = nullptr;
    u32* accepted_at = nullptr;
    u8* payloads = nullptr;
    u32 chosen_count = 0;
    NetSnapshotChunk* chosen = nullptr;
    u32* chosen_record = nullptr;
    u8* unchanged_of = nullptr;
    if (!w.overflow) {
        // 13. Entry selection by priority, highest first, ascending id among equals.
        u32 E = cand_count < s->max_snapshot_entries ? cand_count : s->max_snapshot_entries;
        // Each entry takes one ring word. Without a word its acknowledgement could not be matched,
        // so no more entries are sent than there are words.
        if (free_words < E) {
            E = free_words;
            request_ring(s, row);
        }
        PriorityBatches batches;
        priority_batches_begin(&batches, cands, cand_count, histogram, scratch);
        u32 max_values = 1;
        for (u32 t = 0; t < s->type_count; t++) {
            if (s->types[t].value_count > max_values) max_values = s->types[t].value_count;
        }
        // An estimate of the largest entry in bytes, from the type with the most values: 10 values
        // give 138. The payload buffer is the snapshot's size plus one such entry.
        u64 wbytes = (44ull * max_values + 667) / 8;
        u64 scratch_size = wbytes + capacity + 16, scratch_used = 0;
        payloads = (u8*)arena_push(scratch, scratch_size, 16, 0);
        accepted = (NetSnapshotEntry*)arena_push(scratch, sizeof(NetSnapshotEntry) * (E + 1), 16, 0);
        accepted_at = (u32*)arena_push(scratch, 4ull * (E + 1), 16, 0);
        // Per candidate, its place among the accepted entries (~0: not accepted).
        u32* accepted_place = (u32*)arena_push(scratch, 4ull * (cand_count + 1), 16, 0);
        memset(accepted_place, 0xFF, 4ull * cand_count);
        u32 accepted_count = 0, tried = 0, misfits = 0;
        u64 X = bit_writer_bits(&w);
        u32 masks[30];
        // Ends after eight misfits in a row, when fewer than 32 bits remain, when E candidates
        // were tried or when none are left.
        for (const SendCandidate* cand;
             misfits < NET_MISFITS && X + 32 <= room_bits && tried < E && priority_batches_next(&batches, &cand);) {
            const u32 id = cand->id;
            const u32 at = cand->at;
            if (at == NET_NO_PLACE || set->entries[at].state == NET_KNOWN_REMOVED) continue;
            NetKnownEntry* e = &set->entries[at];
            NetKnownAck* a = &set->acks[at];
            const NetGhostRecord* g = &s->ghosts[id];
            u32 may_block = 0;
            if (s->blocks && net_block_type_uses(s, g->type)) {
                // Passed over before it counts as tried, so ghosts waiting on a block do not use
                // up the entry limit.
                if ((e->state == NET_KNOWN_SENT && a->block_in_flight) || !net_block_may_queue(s, row, e, a)) continue;
                may_block = 1;
            }
            tried++;
            // Another connection's encoding for the same baseline ticks is taken as it lies in the
            // cache, and the states are looked up only when the entry is encoded here.
            NetGhostBaselines b;
            if (e->state == NET_KNOWN_NEW) {
                memset(&b, 0, sizeof(b));
            } else {
                net_ghost_baseline_ticks(g, a, T, &b);
            }
            if (scratch_used + wbytes + 16 > scratch_size) {
                drained = 0;
                break;
            }
            const u32 room = (u32)(scratch_size - scratch_used);
            u32 bits = 0, bytes, overflow;
            const u8* payload = net_ghost_cache_find(s, row, id, b.ticks, T, &bits);
            if (payload) {
                bytes = (bits + 7) / 8;
                overflow = bytes > room;
            } else {
                if (e->state != NET_KNOWN_NEW) net_ghost_baselines(s, g, a, T, &b);
                BitWriter pw;
                payload = payloads + scratch_used;
                bit_writer_init(&pw, payloads + scratch_used, room);
                bits = net_ghost_encode_for_conn(s, row, id, &b, T, &pw, masks);
                bytes = bit_writer_flush(&pw);
                overflow = pw.overflow;
            }
            // Too large for an ordinary entry: the payload goes out as a block and leaves no entry
            // in this snapshot.
            if (may_block && bits > NET_BLOCK_PAYLOAD_BITS) {
                net_block_write(s, row, id, e, a, b.ticks, payload, bits, T);
                continue;
            }
            // The exact cost of an entry depends on its neighbours in id order, which are not
            // known yet, so a fixed allowance stands in for the id gap and group header. Step 14
            // counts exactly.
            u64 cost = bits + net_value_bits(s->codes.global_slots[1], bits) + NET_ENTRY_SLACK_BITS;
            if (overflow || X + cost > room_bits) {
                misfits++;
                continue;
            }
            accepted_place[cand - cands] = accepted_count;
            accepted_at[accepted_count] = at;
            accepted[accepted_count++] = {id, {b.ages[0], b.ages[1], b.ages[2]}, payload, bits};
            // Payloads start on multiples of 16, so one of 21 bytes moves the next start by 32.
            scratch_used += (bytes + 15) & ~15u;
            X += cost;
            misfits = 0;
        }
        if (tried < E || misfits) drained = 0;

        // 14. Entries in id order; the entries that fit are settled before any group is written,
        // so a group's count is always the number of entries that follow it.
        // The candidates are in ascending id order: walking them puts the accepted ones in order.
        if (accepted_count > 1) {
            NetSnapshotEntry* sorted =
                (NetSnapshotEntry*)arena_push(scratch, sizeof(NetSnapshotEntry) * accepted_count, 16, 0);
            u32* sorted_at = (u32*)arena_push(scratch, 4ull * accepted_count, 16, 0);
            for (u32 k = 0, n = 0; n < accepted_count; k++) {
                const u32 p = accepted_place[k];
                if (p == 0xFFFFFFFFu) continue;
                sorted[n] = accepted[p];
                sorted_at[n++] = accepted_at[p];
            }
            accepted = sorted;
            accepted_at = sorted_at;
        }
        u64 header_bits = bit_writer_bits(&w);
        // Drops entries from the end, the highest ids, until the exact size fits. Dropped entries
        // keep their priority, because only written ones are reset in step 16.
        u32 fit = accepted_count;
        while (fit && header_bits + entry_group_bits(&s->codes, accepted, fit) > room_bits) fit--;
        if (fit < accepted_count) drained = 0;
        net_snapshot_write_entry_groups(&s->codes, &w, accepted, fit);
        entries_written = fit;
        clock = net_server_time_since(times, NET_TIME_ENTRIES, clock);

        // 15. Chunks.
        if (chunk_pass && chunk_room) {
            u32 n = c->chunk_count;
            chosen = (NetSnapshotChunk*)arena_push(scratch, sizeof(NetSnapshotChunk) * (n + 1), 16, 0);
            chosen_record = (u32*)arena_push(scratch, 4ull * (n + 1), 16, 0);
            u32* ck = (u32*)arena_push(scratch, 16ull * (n + 1), 16, 0);
            u32 *co = ck + n, *cks = co + n, *cos = cks + n;
            u32 cc = 0;
            u8* unchanged = (u8*)arena_push(scratch, n + 1, 8, 1);
            unchanged_of = unchanged;
            u32* bases = (u32*)arena_push(scratch, 12ull * (n + 1), 16, 1);
            for (u32 k = 0; k < n; k++) {
                NetConnChunk* r = &c->chunks[k];
                if (r->state != NET_CHUNK_ACTIVE) continue;
                u32* b = &bases[3 * k];
                for (u32 q = 0; q < 3; q++) {
                    // Stops at the first baseline that is missing or too many sends old, so the
                    // usable ones stand at the front without gaps.
                    if (!r->acked[q] || !net_ack_usable(r->send_counter, r->acked_seq[q])) break;
                    b[q] = r->acked[q];
                }
                u32 region = r->key >> 8;
                // A chunk made at another tile level has no matching record in the present tiles,
                // so it is not considered.
                if ((region >> 20) != s->tiles.level) continue;
                const NetTileRecord* rec = &s->tiles.records[region & 0xFFFFF];
                if (!rec->count || rec->big) continue;
                // The client has acknowledged this tick and nothing has changed or entered since,
                // so sending the chunk would bring nothing new.
                if (b[1] && !net_tick_newer(rec->change_stamp, b[1]) && !net_tick_newer(rec->entered, b[1])) {
                    unchanged[k] = 1;
                    continue;
                }
                f32 d = net_region_center_distance(&s->relevance_grid, region, c->view_position);
                // A send counter of 0 doubles the gain, so a chunk the client has not received yet
                // catches up with the others faster.
                f32 v = net_distance_scale(&s->relevance, d) * rec->weight * (r->send_counter ? 256.0f : 512.0f);
                u32 inc = v >= 65535.0f ? 65535 : v >= 1.0f ? (u32)v : 1;
                r->priority = priority_add(r->priority, inc);
                u32 interval = rec->interval ? rec->interval : 1;
                // Both conditions must hold: enough gathered priority and the tile's interval
                // since the last send. While it waits, the priority keeps growing.
                if (r->priority >= 256 &&
                    (interval <= 1 || !r->last_sent || net_tick_distance(T, r->last_sent) >= (i32)interval)) {
                    ck[cc] = 65535 - r->priority;
                    co[cc++] = k;
                }
            }
            RadixSortDesc pdesc = {0, 16, 0, 0};
            RadixSortResult by_p = {ck, co};
            if (cc > 1) radix_sort_auto_u32(&by_p, ck, co, cks, cos, cc, &pdesc);
            u64 chosen_bits = 0;
            u32 failures = 0, masks_chunk[30];
            for (u32 q = 0;
                 q < cc && failures < NET_CHUNK_FAILURES && chunk_ghosts + entries_written < s->max_snapshot_entries;
                 q++) {
                u32 k = by_p.values[q];
                NetConnChunk* r = &c->chunks[k];
                const u32* b = &bases[3 * k];
                const NetChunkEncoding* enc = nullptr;
                c->chunks_tried++;
                if (!b[0])
                    c->chunks_tried_unacked++;
                else
                    c->chunk_ack_ages += (u64)net_tick_distance(T, b[0]);
                clock = net_server_time_since(times, NET_TIME_CHUNKS, clock);
                enc = net_chunk_encode(s, row, r->key, b, T, scratch, masks_chunk);
                clock = net_server_time_since(times, NET_TIME_CHUNK_ENCODE, clock);
                u8* mask = nullptr;
                u32 complete = 1;
                // The mask bits are a quick test. Only when the chunk may hold a ghost that this
                // client owns or knows individually is the per-ghost mask built.
                if ((enc->ghost_mask & owned_mask) || (enc->owner_mask >> ((row + 1) % 64) & 1)) {
                    mask = (u8*)arena_push(scratch, enc->ghost_count + 1, 8, 0);
                    const u32* ents = net_chunk_entries(enc);
                    for (u32 j = 0; j < enc->ghost_count; j++) {
                        u32 id = ents[3 * j];
                        i32 at = net_known_find(set, id);
                        u32 in_set = at >= 0;
                        mask[j] = !(s->ghosts[id].owner == row + 1 || in_set);
                        // A ghost left out because the set carries it makes the chunk incomplete,
                        // and an incomplete chunk is not recorded as a baseline.
                        if (in_set) complete = 0;
                    }
                }
                u64 used = bit_writer_bits(&w) + chosen_bits;
                u64 room = room_bits > used ? room_bits - used : 0;
                u64 size = mask ? net_chunk_masked_bits(&s->codes, enc, mask, b, T) : enc->main_bits;
                size += enc->alt_allowance;
                u32 retained = 0;
                if (size <= room) {
                    for (u32 j = 0; j < enc->ghost_count; j++) retained += !mask || mask[j];
                } else if ((u64)enc->main_bits > room_bits / 2) {
                    // Part of an oversized chunk, resuming where the last part stopped.
                    u8* part = (u8*)arena_push(scratch, enc->ghost_count + 1, 8, 1);
                    // Only a chunk larger than half the buffer is split; others wait for a
                    // snapshot with more room. Part of the room is held back from the ghosts'
                    // bits.
                    u64 budget = room > 640 ? room - 640 : 0, spent = 0;
                    const u32* ents = net_chunk_entries(enc);
                    u32 looked = 0;
                    for (; looked < enc->ghost_count; looked++) {
                        u32 j = (r->rotation + looked) % enc->ghost_count;
                        if (mask && !mask[j]) continue;
                        u64 bits = ents[3 * j + 2] - ents[3 * j + 1] + 38;
                        if (spent + bits > budget) break;
                        spent += bits;
                        part[j] = 1;
                        retained++;
                    }
                    if (!retained) {
                        failures++;
                        drained = 0;
                        continue;
                    }
                    // The next part goes on where this one stopped: from place 40 of 50 ghosts,
                    // after looking at 20, it resumes at place 10.
                    r->rotation = (r->rotation + looked) % (enc->ghost_count ? enc->ghost_count : 1);
                    complete = 0;
                    drained = 0;
                    mask = part;
                    size = net_chunk_masked_bits(&s->codes, enc, mask, b, T);
                } else {
                    failures++;
                    drained = 0;
                    continue;
                }
                chunk_ghosts += retained;
                chosen_bits += size;
                chosen[chosen_count] = {enc, mask, {b[0], b[1], b[2]}};
                chosen_record[chosen_count++] = k;
                u8 old_counter = r->send_counter;
                r->send_counter++;
                // The counter has just moved on, so baselines that are now too many sends back are
                // cleared before they can be used.
                for (u32 j = 0; j < 3; j++) {
                    if (!net_ack_usable(r->send_counter, r->acked_seq[j])) r->acked[j] = 0;
                }
                r->priority = 0;
                r->last_sent = T;
                // The record carries the counter from before the step, to pair its acknowledgement
                // with this send. Bit 30 needs the chunk complete and its removals included, as
                // otherwise the client's copy would differ from what a later difference assumes.
                chunk_flags[k] =
                    (r->serial & 0xFFFFF) | (u32)old_counter << 20 | 1u << 29 | (complete && taken[k] ? 1u << 30 : 0);
            }
            clock = net_server_time_since(times, NET_TIME_CHUNKS, clock);
            chunk_ghosts = net_snapshot_write_chunk_groups(s, row, &w, chosen, chosen_count, T, scratch);
            clock = net_server_time_since(times, NET_TIME_CHUNK_GROUPS, clock);
        }
        // Flags of the records whose removal pairs went out; without ring room for them nothing is
        // recorded and the pairs go again.
        if (chunk_pass && chunk_room) {
            for (u32 k = 0; k < c->chunk_count; k++) {
                if (!taken[k]) continue;
                NetConnChunk* r = &c->chunks[k];
                u32 flags = chunk_flags[k];
                // The acknowledgement of a leaving chunk turns its record to gone, so here the
                // other flags are dropped.
                if (r->state == NET_CHUNK_LEAVING) {
                    flags = (r->serial & 0xFFFFF) | 1u << 31;
                } else if (r->state == NET_CHUNK_KEPT) {
                    flags = (r->serial & 0xFFFFF) | 1u << 28;
                } else if (r->state == NET_CHUNK_ACTIVE) {
                    u32 region = r->key >> 8;
                    const NetTileRecord* rec =
                        (region >> 20) == s->tiles.level ? &s->tiles.records[region & 0xFFFFF] : nullptr;
                    if (rec && rec->leave_tick && net_tick_newer(rec->leave_tick, r->clean_since)) {
                        if (!(flags >> 29 & 1) && unchanged_of && unchanged_of[k] && !r->overfull) {
                            // The values did not need sending, so once the removals have arrived
                            // the client's copy is complete as of this tick. The counter of the
                            // last send goes along, since this snapshot did not advance it.
                            flags = (r->serial & 0xFFFFF) | (u32)(u8)(r->send_counter - 1) << 20 | 1u << 30;
                        }
                        flags |= (r->serial & 0xFFFFF) | 1u << 28;
                    } else if (rec && rec->change_stamp && net_tick_newer(rec->change_stamp, r->clean_since)) {
                        // Changed values need no removals, but the clean mark must pass them all the
                        // same: removals are looked for after any change past the mark, and a mark
                        // 256 ticks old resynchronises the connection.
                        flags |= (r->serial & 0xFFFFF) | 1u << 28;
                    }
                }
                chunk_flags[k] = flags;
            }
            clock = net_server_time_since(times, NET_TIME_CHUNKS, clock);
        }
    }

    // 16. Finish.
    u32 length = bit_writer_flush(&w);
    // On overflow no record is made and priorities and sequences stay as they were, so the chosen
    // entries are still due in the next serving.
    if (!length) {
        c->snapshots_overflowed++;
        temp_scope_end(scope);
        net_server_time_since(times, NET_TIME_FINISH, clock);
        return 0;
    }
    // The count stands in the header but is known only after the chunks have been written, so it
    // is filled in here.
    net_snapshot_patch_count(buffer, count_at, chunk_ghosts + entries_written);
    // With a full ring the oldest record is the one about to be overwritten, so the head moves
    // past it. Step 2 has already settled it.
    if (c->sent_count == NET_SENT_SNAPSHOTS) {
        c->sent_head = (c->sent_head + 1) % NET_SENT_SNAPSHOTS;
        c->sent_count--;
    }
    c->sent_count++;
    u32 chunk_pair_count = 0;
    if (chunk_flags && chunk_room) {
        for (u32 k = 0; k < c->chunk_count; k++) chunk_pair_count += chunk_flags[k] != 0;
    }
    *slot = {T, c->sent_ids_write, entries_written + removals_taken, chunk_pair_count, scenes_to, 0, 0};
    u32 slot_index = c->sent_next;
    if (s->lag) net_lag_run_begin(s, row, slot_index);
    c->sent_next = (c->sent_next + 1) % NET_SENT_SNAPSHOTS;
    // The words follow in the order entries, removals, chunk pairs. net_server_ack_record depends
    // on it, as the record holds only a start and two counts.
    for (u32 k = 0; k < entries_written; k++) {
        const u32 at = accepted_at[k];
        NetKnownEntry* e = &set->entries[at];
        NetKnownAck* a = &set->acks[at];
        if (e->state == NET_KNOWN_NEW) {
            u8 block = a->block_in_flight;
            memset(a, 0, sizeof(*a));
            // The first send starts the acknowledgement state afresh but keeps the block mark, as
            // a block may still be under way.
            a->block_in_flight = block;
            e->state = NET_KNOWN_SENT;
        }
        // The ring gets the sequence from before the step, which net_acked_ticks_insert later
        // receives with the acknowledged tick.
        u8 before = a->send_seq;
        a->send_seq++;
        for (u32 q = 0; q < 3; q++) {
            if (!net_ack_usable(a->send_seq, a->seq[q])) a->acked[q] = 0;
        }
        e->baseline_tick2 = a->acked[1];
        // Reset only for entries actually written, so those that did not fit go on competing with
        // what they have gathered.
        e->priority = 0;
        a->last_send_tick = T;
        c->sent_ids[c->sent_ids_write] = accepted[k].id | (u32)before << 23;
        if (s->lag) net_lag_run_push(s, row, slot_index, accepted[k].id, 0);
        c->sent_ids_write = sent_ring_next(c->sent_ids_write, c->sent_ids_capacity);
    }
    // Lag compensation notes the ghosts this snapshot carried in chunks too, then what it removed.
    for (u32 k = 0; s->lag && k < chosen_count; k++) {
        const NetChunkEncoding* e = chosen[k].encoding;
        for (u32 i = 0; i < e->ghost_count; i++) {
            if (!chosen[k].mask || chosen[k].mask[i])
                net_lag_run_push(s, row, slot_index, net_chunk_entries(e)[3 * i], 0);
        }
    }
    for (u32 k = 0; k < removals_taken; k++) {
        i32 at = net_known_find(set, removals[k]);
        // Raised here and lowered again when the snapshot is lost, so it counts the removals that
        // are still open.
        if (at >= 0) set->acks[at].sends++;
        c->sent_ids[c->sent_ids_write] = removals[k] | 1u << 31;
        if (s->lag) net_lag_run_push(s, row, slot_index, removals[k], 1);
        c->sent_ids_write = sent_ring_next(c->sent_ids_write, c->sent_ids_capacity);
    }
    for (u32 p = 0; s->lag && chunk_pass && p < pairs.count; p++) {
        net_lag_run_push(s, row, slot_index, pairs.pairs[2 * p], 1);
    }
    if (chunk_flags && chunk_room) {
        for (u32 k = 0; k < c->chunk_count; k++) {
            // Key first, flags second, and only for chunks with flags, which is the number counted
            // into the record above.
            if (!chunk_flags[k]) continue;
            c->sent_ids[c->sent_ids_write] = c->chunks[k].key;
            c->sent_ids_write = sent_ring_next(c->sent_ids_write, c->sent_ids_capacity);
            c->sent_ids[c->sent_ids_write] = chunk_flags[k];
            c->sent_ids_write = sent_ring_next(c->sent_ids_write, c->sent_ids_capacity);
        }
    }
    c->drained = drained;
    temp_scope_end(scope);
    net_server_time_since(times, NET_TIME_FINISH, clock);
    return length;
}

// Passes the link's budget on as the buffer capacity. The user pointer is not needed.
u32 net_link_server_snapshot(void*, NetcodeServer* s, u32 row, u8* buffer, u32 budget) {
    return net_server_snapshot_write(s, row, buffer, budget);
}

void net_link_server_unsent(void*, NetcodeServer* s, u32 row) {
    net_server_snapshot_unsent(s, row);
}
