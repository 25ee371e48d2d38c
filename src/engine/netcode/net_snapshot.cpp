// The snapshot message's bits: header, resynchronisation variant, per-ghost entry groups and the
// chunk groups merged from shared chunk encodings.
#include <string.h>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"

// Builds a snapshot message bit by bit for one connection. The scene range is settled first by
// net_snapshot_scenes_end, then net_snapshot_write_header writes up to a zeroed 16-bit count and
// returns its bit position, which net_snapshot_patch_count needs once the groups are written.
// Ghosts follow in groups that open with one bit: 0 for entries encoded for this connection, 1 for
// bits merged from shared chunk encodings. Ids travel as gaps, so the order of the input arrays is
// part of the format. The resync variant keeps the same leading layout with empty counts.
u32 net_snapshot_write_resync(const NetServerConnection* c, u32 tick, u8* buffer, u32 capacity) {
    // The fixed fields take 66 bits, which leaves 6 of the 72 for the three zero counts below.
    if (capacity < 9) return 0;
    BitWriter w;
    bit_writer_init(&w, buffer, capacity);
    bit_writer_write(&w, NET_MESSAGE_SNAPSHOT, 8);
    bit_writer_write(&w, tick, 32);
    bit_writer_write(&w, c->epoch, 8);
    bit_writer_write(&w, 0, 1);  // no feedback
    bit_writer_write(&w, 1, 1);  // resync: the client stops reading here
    // These stand where the header has its scene, removal and chunk removal counts.
    for (u32 k = 0; k < 3; k++) net_write_v1(&w, 0);
    bit_writer_write(&w, 0, 16);
    return bit_writer_flush(&w);
}

// Clamped to the gathered scenes, so the callers' loops and the subtraction end - first cannot
// start past the end.
static u32 scene_first(const NetcodeServer* s, const NetServerConnection* c) {
    return c->acked_scenes < s->scenes_gathered ? c->acked_scenes : s->scenes_gathered;
}

u32 net_snapshot_scenes_end(const NetcodeServer* s, u32 row, u64 bits) {
    const NetServerConnection* c = &s->connections[row];
    u32 first = scene_first(s, c), k = first;
    for (u64 used = 0; k < s->scenes_gathered; k++) {
        const NetSceneRecord* scene = &s->scenes[k];
        // The sum mirrors what the header writes per scene: id, two variable-length values,
        // baseline tick, a flag and the optional checksum. A field added there must be added here
        // too.
        used += 64 + net_v1_value_bits(scene->first_ghost) + net_v1_value_bits(scene->count) + 32 + 1 +
                (c->scenes_unbound ? 0 : 64);
        // The first pending scene is taken even when it alone exceeds the budget, so a small
        // budget cannot hold scenes back forever. With bits = 0 and one scene pending the result
        // is first + 1.
        if (k > first && used > bits) break;
    }
    return k;
}

u32 net_snapshot_write_header(const NetcodeServer* s, u32 row, BitWriter* w, u32 tick, u32 scenes_end,
                              const u32* removals, u32 removal_count, const NetPairArray* chunk_removals) {
    const NetServerConnection* c = &s->connections[row];
    bit_writer_write(w, NET_MESSAGE_SNAPSHOT, 8);
    bit_writer_write(w, tick, 32);
    bit_writer_write(w, c->epoch, 8);
    bit_writer_write(w, c->view_tick != 0, 1);
    if (c->view_tick) net_write_signed_v1(w, c->input_feedback);
    bit_writer_write(w, 0, 1);
    u32 first = scene_first(s, c), end = scenes_end < s->scenes_gathered ? scenes_end : s->scenes_gathered;
    // An end before the first unacknowledged scene becomes an empty range instead of a wrapped
    // count.
    if (end < first) end = first;
    net_write_v1(w, end - first);
    for (u32 k = first; k < end; k++) {
        const NetSceneRecord* scene = &s->scenes[k];
        bit_writer_write(w, scene->scene_id, 64);
        net_write_v1(w, scene->first_ghost);
        net_write_v1(w, scene->count);
        bit_writer_write(w, scene->baseline_tick, 32);
        bit_writer_write(w, !c->scenes_unbound, 1);
        if (!c->scenes_unbound) bit_writer_write(w, scene->checksum, 64);
    }
    net_write_v1(w, removal_count);
    for (u32 i = 0, previous = 0; i < removal_count; i++) {
        // Removals must ascend strictly from 1 or more, or the unsigned gap wraps. Ids 3, 4, 9
        // travel as 2, 0, 4.
        net_write_v1(w, removals[i] - previous - 1);
        previous = removals[i];
    }
    // A pair equal to the one before it is left out, so the count follows the pairs that stay.
    u32 pairs = chunk_removals ? chunk_removals->count : 0, kept = 0;
    const u32* p = chunk_removals ? chunk_removals->pairs : nullptr;
    for (u32 i = 0; i < pairs; i++) kept += i == 0 || p[2 * i] != p[2 * i - 2] || p[2 * i + 1] != p[2 * i - 1];
    net_write_v1(w, kept);
    for (u32 i = 0, previous = 0; i < pairs; i++) {
        if (i > 0 && p[2 * i] == p[2 * i - 2] && p[2 * i + 1] == p[2 * i - 1]) continue;
        // No 1 is subtracted here, unlike the removals above, because the same first value may
        // recur with another tick and then gives a gap of 0.
        net_write_v1(w, p[2 * i] - previous);
        previous = p[2 * i];
        net_write_v1(w, (u32)net_tick_distance(tick, p[2 * i + 1]));
    }
    // The position is taken before the placeholder is written, so it names the lowest bit of the
    // count.
    u32 at = bit_writer_bits(w);
    bit_writer_write(w, 0, 16);
    return at;
}

// Works bit by bit because the count need not start on a byte boundary: at = 50 begins at byte 6,
// bit 2. Neighbouring bits are kept, and only the low 16 bits of count are stored.
void net_snapshot_patch_count(u8* message, u32 at, u32 count) {
    for (u32 b = 0; b < 16; b++) {
        u32 bit = at + b;
        u8 mask = (u8)(1u << (bit % 8));
        message[bit / 8] = (u8)((message[bit / 8] & ~mask) | (((count >> b) & 1) ? mask : 0));
    }
}

void net_snapshot_write_entry_groups(const NetCodes* codes, BitWriter* w, const NetSnapshotEntry* e, u32 count) {
    NetCodeClass* const* cls = codes->global_slots;
    // Carried over from group to group, so ids must ascend through the whole array and not just
    // within a run of equal ages. Ids 4, 5, 9 give gaps 3, 0, 3 wherever the groups split.
    u32 previous = 0;
    for (u32 i = 0; i < count;) {
        // The run's length is settled before its header: the count is never more than follows.
        u32 end = i + 1;
        while (end < count && memcmp(e[end].ages, e[i].ages, sizeof(e[i].ages)) == 0) end++;
        bit_writer_write(w, 0, 1);
        for (u32 k = 0; k < 3; k++) net_write_value(w, cls[2 + k], e[i].ages[k]);
        net_write_value(w, cls[5], end - i);
        for (; i < end; i++) {
            net_write_value(w, cls[0], e[i].id - previous - 1);
            previous = e[i].id;
            // The payload's length goes first, since the payload itself has no end mark.
            net_write_value(w, cls[1], e[i].bits);
            net_bits_copy(w, e[i].payload, e[i].bits);
        }
    }
}

// Decides whether a ghost that moved between chunks can use an alternative encoding. Each baseline
// older than the ghost's entry into its present chunk must have been acknowledged through the
// previous chunk. For entry at 100 and baselines 90 and 104, only 90 needs that proof.
u32 net_chunk_alt_usable(const NetcodeServer* s, const NetServerConnection* c, u32 id, const u32 baselines[3],
                         u32 count) {
    // Stored as key + 1, so 0 means there is no previous chunk.
    u32 previous = s->tiles.prev_key[id];
    if (!previous) return 0;
    const NetConnChunk* r = net_conn_find_chunk_kept(c, previous - 1, id);
    if (!r) return 0;
    u32 entered = s->tiles.ghost_entered[id];
    for (u32 k = 0; k < count && k < 3; k++) {
        u32 b = baselines[k];
        if (!net_tick_newer(entered, b)) continue;
        u32 acknowledged = 0;
        for (u32 j = 0; j < 3; j++) {
            // The tick must match exactly and be nonzero, because an unused slot holding 0 would
            // otherwise match a baseline of 0.
            acknowledged |= r->acked[j] == b && b && net_ack_usable(r->send_counter, r->acked_seq[j]);
        }
        if (!acknowledged) return 0;
    }
    return 1;
}

// One ghost gathered into a chunk group: the bits after its gap in its chunk's encoding.
struct ChunkPick {
    // Borrowed from the chunk's encoding, which must stay in place until the groups are written.
    const u8* bits;
    u32 start, end;
};

// First settles one variant per ghost, then gathers chunks with equal baselines, merges their
// ghosts by id and writes up to four groups per baseline set. Returns the number of ghosts
// written.
u32 net_snapshot_write_chunk_groups(const NetcodeServer* s, u32 row, BitWriter* w, const NetSnapshotChunk* chosen,
                                    u32 count, u32 tick, Arena* scratch) {
    if (!count) return 0;
    const NetServerConnection* c = &s->connections[row];
    NetCodeClass* const* cls = s->codes.global_slots;
    // Becomes the number of bits an id can need, so the id sort skips the empty high bits: 1000
    // ghosts give 10.
    u32 m = 1;
    while ((((u64)s->max_ghosts + 1) >> m) != 0) m++;
    // Selectors: 1 the main entry, 2 + a alternative a, 0 not sent; null where a chunk has no
    // alternatives (the mask alone decides).
    u32** selectors = (u32**)arena_push(scratch, sizeof(u32*) * count, 8, 1);
    // One block holds four arrays of count words: keys, order and the sort's two scratch arrays.
    u32* keys = (u32*)arena_push(scratch, 16ull * count, 16, 0);
    u32 *order = keys + count, *key_scratch = order + count, *order_scratch = key_scratch + count;
    u64 total = 0;
    for (u32 i = 0; i < count; i++) {
        const NetSnapshotChunk* ch = &chosen[i];
        const NetChunkEncoding* e = ch->encoding;
        u8 bytes[12];
        for (u32 k = 0; k < 3; k++) {
            for (u32 j = 0; j < 4; j++) bytes[4 * k + j] = (u8)(ch->baselines[k] >> (8 * j));
        }
        // The hash only brings equal baselines together. The memcmp below decides, so a collision
        // may split a run into more groups but never mixes baselines.
        keys[i] = fnv1a32_bytes(bytes, 12);
        order[i] = i;
        // An upper bound on the ghosts of any group, used to size the arrays below.
        total += e->ghost_count + e->alt_count;
        if (!e->alt_count) continue;
        u32* sel = (u32*)arena_push(scratch, 4ull * (e->ghost_count ? e->ghost_count : 1), 8, 0);
        for (u32 g = 0; g < e->ghost_count; g++) sel[g] = !ch->mask || ch->mask[g];
        const u32* alts = net_chunk_alternatives(e);
        const u32* entries = net_chunk_entries(e);
        for (u32 a = 0; a < e->alt_count; a++) {
            u32 at = alts[4 * a], start = alts[4 * a + 1], end = alts[4 * a + 2], n = alts[4 * a + 3];
            // A ghost masked out or already switched is passed over, so its first usable
            // alternative wins.
            if (sel[at] != 1 || !net_chunk_alt_usable(s, c, entries[3 * at], ch->baselines, n)) continue;
            // An empty range means the ghost has nothing to send in this variant, and 0 also drops
            // its main entry.
            sel[at] = end > start ? a + 2 : 0;
        }
        selectors[i] = sel;
    }
    RadixSortDesc desc = {0, 32, 0, 0};
    RadixSortResult sorted;
    radix_sort_auto_u32(&sorted, keys, order, key_scratch, order_scratch, count, &desc);
    const u32* by_hash = sorted.values;
    u32* ids = (u32*)arena_push(scratch, 16ull * (total ? total : 1), 16, 0);
    u32 *picks_of = ids + total, *ids_scratch = picks_of + total, *picks_scratch = ids_scratch + total;
    ChunkPick* picks = (ChunkPick*)arena_push(scratch, sizeof(ChunkPick) * (total ? total : 1), 8, 0);
    u32 written = 0;
    for (u32 run = 0; run < count;) {
        const u32* b = chosen[by_hash[run]].baselines;
        u32 end = run + 1;
        while (end < count && memcmp(chosen[by_hash[end]].baselines, b, 12) == 0) end++;
        // Group n uses the first 3 - n baselines and writes 0 for the other ages, so n = 1 sends
        // two ages and a 0.
        for (u32 n = 0; n < 4; n++) {
            u32 gathered = 0;
            for (u32 q = run; q < end; q++) {
                const NetSnapshotChunk* ch = &chosen[by_hash[q]];
                const NetChunkEncoding* e = ch->encoding;
                const u32* sel = selectors[by_hash[q]];
                const u32* entries = net_chunk_entries(e);
                const u8* bits = net_chunk_bits(e);
                u32 first = 0;
                // Entries lie in order of group, so the earlier counts add up to this group's
                // first entry.
                for (u32 g = 0; g < n; g++) first += e->group_counts[g];
                for (u32 g = first; g < first + e->group_counts[n]; g++) {
                    u32 keep = sel ? sel[g] == 1 : !ch->mask || ch->mask[g];
                    if (!keep) continue;
                    ids[gathered] = entries[3 * g];
                    picks_of[gathered] = gathered;
                    picks[gathered++] = {bits, entries[3 * g + 1], entries[3 * g + 2]};
                }
                if (!sel) continue;
                const u32* alts = net_chunk_alternatives(e);
                for (u32 a = 0; a < e->alt_count; a++) {
                    // An alternative can use fewer or more baselines than the main entry, so it
                    // joins the group of its own count: two baselines go to n = 1.
                    if (sel[alts[4 * a]] != a + 2 || alts[4 * a + 3] != 3 - n) continue;
                    ids[gathered] = entries[3 * alts[4 * a]];
                    picks_of[gathered] = gathered;
                    picks[gathered++] = {bits, alts[4 * a + 1], alts[4 * a + 2]};
                }
            }
            if (!gathered) continue;
            RadixSortDesc id_desc = {0, m, 0, 0};
            RadixSortResult by_id;
            // Each chunk brings its own run of ids, and the gaps need one ascending order over all
            // of them. Only indices move; the picks stay where they are.
            radix_sort_auto_u32(&by_id, ids, picks_of, ids_scratch, picks_scratch, gathered, &id_desc);
            bit_writer_write(w, 1, 1);
            for (u32 k = 0; k < 3; k++) {
                net_write_value(w, cls[2 + k], k < 3 - n ? (u32)net_tick_distance(tick, b[k]) : 0);
            }
            net_write_value(w, cls[5], gathered);
            // Starts again at 0 for each chunk group, unlike in the entry groups.
            for (u32 i = 0, previous = 0; i < gathered; i++) {
                const ChunkPick* p = &picks[by_id.values[i]];
                u32 id = ((const u32*)by_id.keys)[i];
                net_write_value(w, cls[0], id - previous - 1);
                previous = id;
                // Everything after the gap is copied unchanged. The gap depends on which ghosts
                // this connection gets, so it cannot be shared.
                net_bits_copy_at(w, p->bits, p->start, p->end - p->start);
            }
            written += gathered;
        }
        run = end;
    }
    return written;
}
