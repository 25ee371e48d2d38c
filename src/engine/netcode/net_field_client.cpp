// net_field_client.cpp: the client's far field: message store, the "field" phase's decode of layout,
// parts, fragments, tick records, far chains and tiles into NetFieldGhost entries, resend requests.
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_time.h"
#include "os/os_log.h"

// Messages are copied into one length-prefixed buffer as they arrive, and net_field_client_phase
// later decodes them in sequence order, so that a delta finds the version it builds on. Each
// message passes through net_field_decode_message, which takes an optional layout and then its
// parts; a fragmented part waits in a slot until it is whole. Far chain and tile parts update a
// row per chain and the ghosts it lists, while tick parts update ghosts directly. Nothing but the
// layout is decoded until a fitting layout has set configured. A part that fails or has the wrong
// base marks its chain, and the phase turns marks into requests carried with the acks.
#define NET_FIELD_MESSAGE_KIND 6u

static u32 net_field_u32_at(const u8* b) {
    return b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

// Appends a 4-byte length and the message bytes. If memory runs out the message is dropped and the
// earlier ones stay intact. The first call creates c->field, whose counters and pointers must
// start as zero because they are read straight away.
void net_field_client_store(NetcodeClient* c, const u8* bytes, u32 length) {
    Allocator* a = c->alloc;
    if (!c->field) {
        c->field = (NetFieldClient*)net_alloc(a, sizeof(NetFieldClient));
        if (!c->field) return;
    }
    NetFieldClient* f = c->field;
    u64 need = (u64)f->used + 4 + length;
    if (need > 0x7FFFFFFFu) return;  // a store that large never comes from one client frame
    if (need > f->capacity) {
        // This is exactly twice need: with 100 bytes used and a length of 50, need is 154 and size
        // 308. As need is at most 0x7FFFFFFF, the doubled size still fits the u32 capacity.
        u64 size = 2 * (u64)f->used + 2 * (u64)length + 8;
        u8* grown = (u8*)a->alloc(a->user, size, 16, 0);
        if (!grown) return;
        if (f->used) memcpy(grown, f->messages, f->used);
        net_free(a, f->messages);
        f->messages = grown;
        f->capacity = (u32)size;
    }
    memcpy(f->messages + f->used, &length, 4);
    memcpy(f->messages + f->used + 4, bytes, length);
    f->used += 4 + length;
    f->message_count++;
}

// The dirty flag keeps a slot from being listed twice, which is why f->dirty, with one entry per
// slot, has room for every marked ghost.
void net_field_mark_ghost(NetFieldClient* f, u32 slot) {
    NetFieldGhost* g = &f->ghosts[slot];
    if (g->dirty) return;
    g->dirty = 1;
    f->dirty[f->dirty_count++] = slot;
}

// resend says that the chain needs a full version, listed that it stands in dirty_rows. They are
// separate because a decoded part clears resend while the entry stays until the phase drops it; a
// chain marked again in between must not get a second entry, as the list has room for each chain
// once.
void net_field_mark_resend(NetFieldClient* f, u32 chain) {
    NetFieldRow* row = &f->rows[chain];
    if (!row->resend) f->counters[NET_FIELD_ROWS_MARKED]++;
    row->resend = 1;
    if (!row->listed) {
        row->listed = 1;
        f->dirty_rows[f->dirty_row_count++] = chain;
    }
}

const NetFieldSample* net_field_newest(const NetFieldSample* ring, u32 count, u32 head) {
    return count ? &ring[head] : nullptr;
}

// Into an empty ring at 0; the newest's tick replaces it; newer goes after it; older resets the ring.
static void net_field_push_sample(NetFieldSample* ring, u8* count, u8* head, const NetFieldSample* s) {
    if (!*count || net_tick_newer(ring[*head].tick, s->tick)) {
        ring[0] = *s;
        *count = 1;
        *head = 0;
        return;
    }
    if (ring[*head].tick == s->tick) {
        ring[*head] = *s;
        return;
    }
    *head = (u8)((*head + 1) % NET_FIELD_RING);
    ring[*head] = *s;
    // Once the ring is full the head has just overwritten the oldest sample, so the count stays at
    // NET_FIELD_RING.
    if (*count < NET_FIELD_RING) (*count)++;
}

// ---- Layout ----

static void net_field_read_layout(NetcodeClient* c, NetFieldClient* f, BitReader* r) {
    NetFieldLayout l;
    net_field_read_layout_block(r, &l);
    // The block is read even when a layout is already held, because the reader must get past it to
    // reach the parts that follow.
    if (f->configured || r->overrun) return;
    // Slots run from 0 to max_ghosts, 64 to a chain, so the count is max_ghosts + 1 rounded up to
    // whole chains: 63 ghosts need 127 / 64 = 1 chain, 64 ghosts need 128 / 64 = 2.
    u32 fits = l.far_chains == (c->max_ghosts + 64) / 64 && net_field_layout_complete(&l);
    if (!fits) {
        QV_LOG_ERROR("netcode", "netcode field: the server's field (% far chains) does not fit this client's % ghosts",
                     l.far_chains, c->max_ghosts);
        return;
    }
    Allocator* a = c->alloc;
    u64 slots = (u64)c->max_ghosts + 1;
    // One word at least, so that neither the values array nor the stack buffers sized by words
    // come out empty when no type has values.
    f->words = c->max_values ? c->max_values : 1;
    f->rows = (NetFieldRow*)net_alloc(a, sizeof(NetFieldRow) * (u64)l.chain_count);
    f->ghosts = (NetFieldGhost*)net_alloc(a, sizeof(NetFieldGhost) * slots);
    f->values = (u32*)net_alloc(a, 4 * slots * f->words);
    f->dirty = (u32*)net_alloc(a, 4 * slots);
    f->recheck = (u32*)net_alloc(a, 4 * slots);
    f->dirty_rows = (u32*)net_alloc(a, 4 * (u64)l.chain_count);
    if (!f->rows || !f->ghosts || !f->values || !f->dirty || !f->recheck || !f->dirty_rows) {
        QV_LOG_ERROR("netcode", "netcode field: out of memory for % chains and % ghosts", l.chain_count, slots);
        net_free(a, f->rows), net_free(a, f->ghosts), net_free(a, f->values);
        net_free(a, f->dirty), net_free(a, f->recheck), net_free(a, f->dirty_rows);
        // The pointers are cleared and configured stays 0, so a later message that carries the
        // layout can try again, and net_field_client_free does not touch these arrays.
        f->rows = nullptr, f->ghosts = nullptr, f->values = nullptr;
        f->dirty = f->recheck = f->dirty_rows = nullptr;
        return;
    }
    f->layout = l;
    f->configured = 1;
}

// ---- Parts ----

// A ghost's far values against baseline (null: zeros) into out; 0 when they do not decode.
static u32 net_field_read_values(NetcodeClient* c, u32 type, BitReader* r, const u32* baseline, u32* out) {
    NetBaselineWeights b = {};
    b.state0 = baseline;
    u32 change[30];
    return net_ghost_decode(&c->types[type], 4, &b, r, out, change) && !r->overrun;
}

// Spawn and removal records of tick a. Records are applied one by one as they are read, so those
// before a decoding failure stay in force. A tick part belongs to no chain and is not requested
// again when it fails.
static u32 net_field_decode_tick_events(NetcodeClient* c, NetFieldClient* f, BitReader* r, u32 a) {
    const NetFieldLayout* l = &f->layout;
    const i32 zero[3] = {0, 0, 0};
    u32 spawns = net_value_read_v1(r);
    if (spawns > c->max_ghosts) return 0;
    u32* values = (u32*)__builtin_alloca(4 * f->words);
    for (u32 i = 0; i < spawns; i++) {
        u32 w = net_value_read_v1(r), o = net_value_read_v1(r);
        if (!w || w > c->max_ghosts || o >= c->type_count || r->overrun) return 0;
        NetFieldSample s = net_field_read_sample(r, &c->codes, a, zero, l->coarse_x_bits, l->coarse_z_bits);
        memset(values, 0, 4 * f->words);
        if (!net_field_read_values(c, o, r, nullptr, values)) return 0;
        NetFieldGhost* g = &f->ghosts[w];
        // A record that is already known, or older than what the slot holds, is skipped only after
        // its sample and values have been read; leaving earlier would put the reader out of step
        // for the next record. A removal at tick a or later also wins over this spawn.
        if (g->spawn_tick && !net_tick_newer(a, g->spawn_tick)) continue;
        if (g->removal_tick && !net_tick_newer(a, g->removal_tick)) continue;
        // The slot still has the entity of an earlier ghost, which must not be carried over to the
        // new one.
        g->recreate = g->entity && g->has_values;
        u32 t = c->time.interp_tick;
        if (t && net_tick_newer(t, a)) {
            f->counters[NET_FIELD_LATE_SPAWNS]++;
            u64 late = (u64)net_tick_distance(t, a);
            if (late > f->counters[NET_FIELD_LATE_MAX]) f->counters[NET_FIELD_LATE_MAX] = late;
        }
        g->spawn_tick = a, g->removal_tick = 0, g->type = o;
        g->has_values = 1, g->spawned_by_record = 1, g->values_changed = 1;
        // Fine samples, tile ownership and coarse samples belong to the slot's previous ghost.
        // Clearing them keeps its positions from mixing with those of the new ghost.
        g->fine_count = g->fine_head = 0;
        g->owner_tile = 0, g->left_tick = 0;
        memcpy(f->values + (u64)w * f->words, values, 4 * f->words);
        g->coarse_count = 0;
        net_field_push_sample(g->coarse, &g->coarse_count, &g->coarse_head, &s);
        g->coarse_updates++;
        g->last_coarse_tick = a;
        net_field_mark_ghost(f, w);
    }
    u32 removals = net_value_read_v1(r);
    if (removals > c->max_ghosts) return 0;
    u32 slot = 0;
    for (u32 i = 0; i < removals; i++) {
        // Slots are coded as gaps from the one before: gaps 3 and 4 name slots 3 and 7. The second
        // number is the age of the ghost's spawn, so in a part of tick 500 an age of 20 names the
        // ghost spawned at 480.
        slot += net_value_read_v1(r);
        u32 k = net_tick_sub(a, net_value_read_v1(r));
        if (!slot || slot > c->max_ghosts || r->overrun) return 0;
        NetFieldGhost* g = &f->ghosts[slot];
        // The spawn tick identifies the ghost, since slots are reused. A removal naming spawn 480
        // leaves a ghost spawned at 490 in the same slot alone. If no spawn is known the removal
        // is recorded anyway, so a late spawn record that is not newer than it is refused.
        if (!g->removal_tick && (!g->spawn_tick || g->spawn_tick == k)) {
            g->removal_tick = a, g->spawn_tick = k, g->spawned_by_record = 0;
            net_field_mark_ghost(f, slot);
        }
    }
    return !r->overrun;
}

// The values decide whether the entity's components must change: same type and presence word.
static u32 net_field_same_presence(const NetGhostType* t, const u32* a, const u32* b) {
    return !t->first_value || a[0] == b[0];
}

// Decodes one version of a chain of 64 slots, where bit k of the mask stands for slot chain * 64 +
// k. Returns 0 only for a part that does not decode; a stale part or one with another base returns
// 1 and leaves the row's version and the ghosts as they were.
static u32 net_field_decode_far_chain(NetcodeClient* c, NetFieldClient* f, BitReader* r, u32 kind, u32 chain, u32 a,
                                      u32 base) {
    NetFieldRow* row = &f->rows[chain];
    const NetFieldLayout* l = &f->layout;
    if (row->version && !net_tick_newer(a, row->version)) return 1;
    u64 n, continuing = 0;
    if (kind == NET_FIELD_PART_FULL) {
        n = bit_reader_read(r, 64);
    } else {
        // Deltas hold differences from one exact version, so applying one to any other would give
        // wrong positions and values. The chain asks for a full version instead.
        if (base != row->version) {
            net_field_mark_resend(f, chain);
            return 1;
        }
        // One bit tells whether a new mask follows; without it the ghosts are the same as before.
        // With a held mask of 0110 and a new one of 1100, bit 2 continues from held state, bit 3
        // comes complete and bit 1 has left. A full version leaves continuing at 0, so every ghost
        // comes complete.
        n = bit_reader_read_u32(r, 1) ? bit_reader_read(r, 64) : row->mask;
        continuing = n & row->mask;
    }
    // The new state of the chain's 64 slots is built aside and taken only when the part decodes.
    struct Entry {
        u32 type;
        u32 moved;
        NetFieldSample sample;
    };
    Entry e[64];
    u32* vals = (u32*)__builtin_alloca(4 * 65 * (u64)f->words);  // 64 ghosts and one baseline
    u32* back = vals + 64 * (u64)f->words;
    const i32 zero[3] = {0, 0, 0};
    u32 first = chain * 64;
    for (u64 m = n; m; m &= m - 1) {
        u32 k = (u32)__builtin_ctzll(m), slot = first + k;
        // Slot 0 is not a ghost, and the last chain can cover bits beyond max_ghosts; both would
        // index wrongly below.
        if (!slot || slot > c->max_ghosts) return 0;
        NetFieldGhost* g = &f->ghosts[slot];
        u32* v = vals + (u64)k * f->words;
        e[k].moved = 0;
        if (continuing >> k & 1) {
            const NetFieldSample* s = net_field_newest(g->coarse, g->coarse_count, g->coarse_head);
            e[k].sample = s ? *s : NetFieldSample{};
            e[k].type = g->type;
            memcpy(v, f->values + (u64)slot * f->words, 4 * f->words);
        } else {
            e[k].type = net_value_read_v1(r);
            if (e[k].type >= c->type_count || r->overrun) return 0;
            e[k].sample = net_field_read_sample(r, &c->codes, a, zero, l->coarse_x_bits, l->coarse_z_bits);
            memset(v, 0, 4 * f->words);
            if (!net_field_read_values(c, e[k].type, r, nullptr, v)) return 0;
        }
    }
    if (kind == NET_FIELD_PART_DELTA) {
        // The first list holds sample changes, the second value changes. Both count over the
        // continuing ghosts from the lowest slot, so left starts afresh for each.
        for (u32 list = 0; list < 2; list++) {
            u32 count = net_value_read_v1(r);
            if (count > 64) return 0;
            u64 left = continuing;
            for (u32 i = 0; i < count; i++) {
                u32 gap = net_value_read_v1(r);
                // The gap is the number of continuing ghosts to pass over. With bits 1, 4 and 9
                // continuing, gaps 1 and 0 pick bits 4 and 9. Stopping when left is empty bounds
                // the loop however large the gap is, and the next line then rejects the part.
                for (u32 s = 0; s < gap && left; s++) left &= left - 1;
                if (!left || r->overrun) return 0;
                u32 k = (u32)__builtin_ctzll(left);
                left &= left - 1;
                if (!list) {
                    e[k].sample = net_field_read_sample_delta(r, &c->codes, &e[k].sample, a, l->coarse.shift);
                    e[k].moved = 1;
                } else {
                    u32* v = vals + (u64)k * f->words;
                    // The decoder writes its result into v, so the baseline it reads has to be a
                    // copy.
                    memcpy(back, v, 4 * f->words);
                    if (!net_field_read_values(c, e[k].type, r, back, v)) return 0;
                }
            }
        }
    }
    // Last point of failure: up to here the row and the ghosts are untouched, and from here on the
    // part is applied in full.
    if (r->overrun) return 0;
    // Held ghosts the new version lacks have left, whether it came as a delta or as a full version.
    for (u64 m = row->mask & ~n; m; m &= m - 1) {
        u32 slot = first + (u32)__builtin_ctzll(m);
        if (!slot || slot > c->max_ghosts) continue;
        NetFieldGhost* g = &f->ghosts[slot];
        if (g->in_far_chain) {
            g->in_far_chain = 0;
            g->left_tick = a;
            net_field_mark_ghost(f, slot);
        }
    }
    for (u64 m = n; m; m &= m - 1) {
        u32 k = (u32)__builtin_ctzll(m), slot = first + k;
        NetFieldGhost* g = &f->ghosts[slot];
        u32* v = vals + (u64)k * f->words;
        u32* held = f->values + (u64)slot * f->words;
        const NetGhostType* t = &c->types[e[k].type];
        // The chain lists the slot at a tick after its removal, so a different ghost now lives
        // there. Its spawn tick is not known from this part, hence 0, and an entity left from the
        // old ghost has to be made anew.
        if (g->removal_tick && net_tick_newer(a, g->removal_tick)) {
            g->spawn_tick = g->removal_tick = 0;
            if (g->entity) g->recreate = 1;
        }
        u32 same_type = g->has_values && g->type == e[k].type;
        if (!same_type || memcmp(held, v, 4 * t->value_count)) {
            u32 presence = same_type && net_field_same_presence(t, held, v);
            memcpy(held, v, 4 * f->words);
            g->values_changed = 1;
            // A plain value change only sets values_changed. The ghost goes on the dirty list when
            // its type or presence word differs, or when it had no values before.
            if (!presence) net_field_mark_ghost(f, slot);
            if (g->has_values && g->type != e[k].type && g->entity) g->recreate = 1;
            g->type = e[k].type;
            g->has_values = 1;
        }
        // A ghost removed at this tick or later keeps its stored values but does not rejoin the
        // chain or gain samples, so a chain version from before the removal cannot bring it back.
        if (!g->removal_tick) {
            if (!g->in_far_chain) {
                g->in_far_chain = 1;
                g->left_tick = 0;
                net_field_mark_ghost(f, slot);
            }
            if (g->spawn_tick && net_tick_newer(a, g->spawn_tick)) g->spawned_by_record = 0;
            if (!(continuing >> k & 1) || e[k].moved || !g->coarse_count)
                net_field_push_sample(g->coarse, &g->coarse_count, &g->coarse_head, &e[k].sample);
            // These advance for ghosts that did not move as well. Their newest sample keeps its
            // old tick, so last_coarse_tick is what shows how recently the chain covered them.
            g->coarse_updates++;
            g->last_coarse_tick = a;
        }
    }
    if (!row->version) f->far_received++;
    row->version = a;
    row->mask = n;
    // Any version that is applied, full or delta, settles the wish for a resend; the phase then
    // takes the chain off its list.
    row->resend = 0;
    return 1;
}

// Slots and samples share one block that starts at slots, so freeing row->slots frees both and
// samples must not be freed by itself. A count of 10 gives room for 10 + 5 + 8 = 23. If memory
// runs out the row stays as it was.
static u32 net_field_grow_row(NetcodeClient* c, NetFieldRow* row, u32 count) {
    if (count <= row->capacity) return 1;
    u64 cap = (u64)count + count / 2 + 8;
    u8* p = (u8*)net_alloc(c->alloc, cap * (4 + sizeof(NetFieldSample)));
    if (!p) return 0;
    u32* slots = (u32*)p;
    NetFieldSample* samples = (NetFieldSample*)(p + 4 * cap);
    if (row->ghost_count) {
        memcpy(slots, row->slots, 4 * (u64)row->ghost_count);
        memcpy(samples, row->samples, sizeof(NetFieldSample) * row->ghost_count);
    }
    net_free(c->alloc, row->slots);
    row->slots = slots;
    row->samples = samples;
    row->capacity = (u32)cap;
    return 1;
}

static u32 net_field_tile_apply(NetcodeClient* c, NetFieldClient* f, BitReader* r, u32 kind, u32 chain, u32 a, u32 held,
                                NetFieldSample* ks, u32* kept, const u32* old_slots, u8* state);

static u32 net_field_decode_tile_chain(NetcodeClient* c, NetFieldClient* f, BitReader* r, u32 kind, u32 chain, u32 a,
                                       u32 base) {
    NetFieldRow* row = &f->rows[chain];
    if (row->version && !net_tick_newer(a, row->version)) return 1;
    if (kind == NET_FIELD_PART_DELTA && base != row->version) {
        net_field_mark_resend(f, chain);
        return 1;
    }
    u32 held = kind == NET_FIELD_PART_DELTA ? row->ghost_count : 0;
    // Kept ghosts (held ones not removed) with their possibly moved samples, and the held slots,
    // aside from the row, which is rewritten in place.
    u64 h1 = (u64)held + 1;
    // One block for four arrays of h1 entries, with the bytes last so that the u32 arrays stay
    // aligned. It must come zeroed, because net_field_tile_apply writes state only for moved and
    // removed ghosts and reads the rest as 0, kept. The extra entry keeps the block from being
    // empty when nothing is held.
    u8* scratch = (u8*)net_alloc(c->alloc, h1 * (8 + sizeof(NetFieldSample) + 1));
    if (!scratch) return 0;
    NetFieldSample* ks = (NetFieldSample*)scratch;
    u32* kept = (u32*)(ks + h1);
    u32* old_slots = kept + h1;
    u8* state = (u8*)(old_slots + h1);  // 0 kept, 1 moved, 2 removed
    if (held) memcpy(old_slots, row->slots, 4 * (u64)held);
    u32 result = net_field_tile_apply(c, f, r, kind, chain, a, held, ks, kept, old_slots, state);
    net_free(c->alloc, scratch);
    return result;
}

static u32 net_field_tile_apply(NetcodeClient* c, NetFieldClient* f, BitReader* r, u32 kind, u32 chain, u32 a, u32 held,
                                NetFieldSample* ks, u32* kept, const u32* old_slots, u8* state) {
    NetFieldRow* row = &f->rows[chain];
    const NetFieldLayout* l = &f->layout;
    u32 kept_count = 0;
    if (kind == NET_FIELD_PART_DELTA) {
        u32 removed = net_value_read_v1(r);
        if (removed > held) return 0;
        u32 at = 0;
        for (u32 i = 0; i < removed; i++) {
            // Indexes into the held list are coded as gaps after the previous one: 2 then 0
            // removes entries 2 and 3. They can only rise, so no entry is removed twice, and the
            // u64 sum cannot wrap past the check.
            u64 index = (u64)at + net_value_read_v1(r);
            if (index >= held || r->overrun) return 0;
            state[index] = 2;
            at = (u32)index + 1;
        }
        for (u32 i = 0; i < held; i++)
            if (state[i] != 2) kept[kept_count] = i, ks[kept_count++] = row->samples[i];
        u32 moved = net_value_read_v1(r);
        if (moved > kept_count) return 0;
        // Ranks count the kept ghosts, not the held ones. With five held and entry 1 removed, kept
        // is 0, 2, 3, 4, so rank 1 means held entry 2; kept[rank] maps back to it for state.
        u64 rank = 0;
        for (u32 i = 0; i < moved; i++) {
            rank += net_value_read_v1(r);
            if (rank >= kept_count || r->overrun) return 0;
            ks[rank] = net_field_read_sample_delta(r, &c->codes, &ks[rank], a, l->fine.shift);
            state[kept[rank]] = 1;
            rank++;
        }
    }
    u32 fresh = net_value_read_v1(r);
    // Each new ghost takes at least a gap and its two cell widths: the count is held to the bits left.
    if (fresh > c->max_ghosts || r->overrun || (u64)fresh * (2 + 2 * l->fine_bits) > bit_reader_bits_left(r)) return 0;
    u64 f1 = (u64)fresh + 1;
    // The held bytes at the end make changed large enough for every kept and new ghost, since no
    // more than held are kept.
    NetFieldSample* nsamp = (NetFieldSample*)net_alloc(c->alloc, f1 * (sizeof(NetFieldSample) + 4 + 1) + held);
    if (!nsamp) return 0;
    u32* ns = (u32*)(nsamp + f1);
    u8* changed = (u8*)(ns + f1);  // kept + new entries
    i32 origin[3];
    // Tile chains are numbered after the far chains, so the difference is the tile's own index.
    // New fine samples are read relative to that tile's origin.
    net_field_tile_origin(l, chain - l->far_chains, origin);
    u32 slot = 0, ok = 1;
    for (u32 i = 0; i < fresh && ok; i++) {
        u32 gap = net_value_read_v1(r);
        u64 s = (u64)slot + gap;
        // The first gap is the slot itself and must not be 0; later gaps of 0 would repeat a slot.
        // The merge below depends on new slots rising strictly.
        if (!s || s > c->max_ghosts || (i && !gap) || r->overrun) ok = 0;
        slot = (u32)s;
        ns[i] = slot;
        if (ok) nsamp[i] = net_field_read_sample(r, &c->codes, a, origin, l->fine_bits, l->fine_bits);
    }
    // Growing the row is the last step that can fail, so a refused part changes no ghost and no
    // row entry. The grown row still holds its old slots, which the full version case reads below.
    ok = ok && !r->overrun && net_field_grow_row(c, row, kept_count + fresh);
    if (!ok) {
        net_free(c->alloc, nsamp);
        return 0;
    }
    // Merge kept (ascending) and new slots into the row from the copies. Ghosts a delta removes
    // leave the tile; a full version lists the tile anew, so every ghost held before leaves first.
    for (u32 i = 0; i < held; i++)
        if (state[i] == 2) {
            NetFieldGhost* g = &f->ghosts[old_slots[i]];
            // owner_tile is the chain plus one, with 0 for no owner. The test leaves alone a ghost
            // that another tile has taken over since.
            if (g->owner_tile == chain + 1) g->owner_tile = 0;
        }
    if (kind == NET_FIELD_PART_FULL)
        for (u32 i = 0; i < row->ghost_count; i++) {
            NetFieldGhost* g = &f->ghosts[row->slots[i]];
            if (g->owner_tile == chain + 1) g->owner_tile = 0;
        }
    // Both lists rise, and 0xFFFFFFFF marks one that has run out, as it lies above any valid slot.
    // Kept 3 and 8 with new 5 and 8 give 3, 5, 8, where 8 takes the new sample. The order has to
    // hold, since the next delta addresses ghosts by their place in this row.
    u32 i = 0, j = 0, out = 0;
    while (i < kept_count || j < fresh) {
        u32 ka = i < kept_count ? old_slots[kept[i]] : 0xFFFFFFFFu;
        u32 nb = j < fresh ? ns[j] : 0xFFFFFFFFu;
        if (ka == nb) {  // a new ghost the tile already held: take the new sample
            row->slots[out] = nb, row->samples[out] = nsamp[j], changed[out++] = 1, i++, j++;
        } else if (ka < nb) {
            row->slots[out] = ka, row->samples[out] = ks[i], changed[out++] = state[kept[i]] == 1, i++;
        } else {
            row->slots[out] = nb, row->samples[out] = nsamp[j], changed[out++] = 1, j++;
        }
    }
    net_free(c->alloc, nsamp);
    row->ghost_count = out;
    for (u32 k = 0; k < out; k++) {
        NetFieldGhost* g = &f->ghosts[row->slots[k]];
        // A removed ghost stays in the row, so later indexes still match, but gets no more fine
        // samples.
        if (g->removal_tick) continue;
        u32 owner_changes = g->owner_tile != chain + 1;
        if (g->owner_tile && owner_changes) {
            // Two tiles can list the same ghost for a while. The owner keeps it until its last
            // update is more than tile_period ticks old: with a period of 10 and an owner tick of
            // 100, a part of tick 110 is passed over and one of 111 takes the ghost.
            if (net_tick_distance(a, g->owner_tick) <= (i32)l->tile_period) continue;
            f->counters[NET_FIELD_TILE_HANDOVERS]++;
        }
        if (owner_changes || changed[k] || !g->fine_count)
            net_field_push_sample(g->fine, &g->fine_count, &g->fine_head, &row->samples[k]);
        g->fine_updates++;
        g->owner_tile = chain + 1;
        g->owner_tick = a;
    }
    row->version = a;
    row->resend = 0;
    return 1;
}

static u32 net_field_decode_part(NetcodeClient* c, NetFieldClient* f, const u8* bytes, u32 bits, u32 kind, u32 chain,
                                 u32 tick, u32 base) {
    BitReader r;
    // The reader covers this part's bytes alone, rounded up (13 bits take 2 bytes), so bad
    // contents cannot shift the reading of the parts after it.
    bit_reader_init(&r, bytes, (bits + 7) / 8);
    u32 ok;
    if (kind == NET_FIELD_PART_TICKS)
        ok = net_field_decode_tick_events(c, f, &r, tick);
    else if (chain < f->layout.far_chains)
        ok = net_field_decode_far_chain(c, f, &r, kind, chain, tick, base);
    else
        ok = net_field_decode_tile_chain(c, f, &r, kind, chain, tick, base);
    if (!ok) {
        f->counters[NET_FIELD_FAILED]++;
        if (kind != NET_FIELD_PART_TICKS) net_field_mark_resend(f, chain);
    }
    f->counters[NET_FIELD_PARTS]++;
    f->counters[kind == NET_FIELD_PART_FULL    ? NET_FIELD_FULL_PARTS
                : kind == NET_FIELD_PART_DELTA ? NET_FIELD_DELTA_PARTS
                                               : NET_FIELD_TICK_PARTS]++;
    return ok;
}

// A fragment into its slot; the slot once every fragment is in, else null.
static NetFieldFragment* net_field_reassemble(NetcodeClient* c, NetFieldClient* f, const NetFieldPartHeader* h,
                                              u32 tick, u32 base, const u8* bytes) {
    if (h->count < 1 || h->count > NET_FIELD_FRAGMENTS_MAX || h->index >= h->count) return nullptr;
    if ((u64)h->total_bits > (u64)h->count * NET_FIELD_PART_BITS || h->bits > NET_FIELD_PART_BITS) return nullptr;
    NetFieldFragment* slot = nullptr;
    for (auto& s : f->fragments)
        if (s.count && s.kind == (i32)h->kind && s.chain == h->chain && s.tick == tick) slot = &s;
    if (!slot) {
        for (auto& s : f->fragments)
            if (!s.count) {
                slot = &s;
                break;
            }
    }
    if (!slot) {
        slot = &f->fragments[0];
        for (auto& s : f->fragments)
            if (s.age > slot->age) slot = &s;
    }
    // The slot is either free or taken from the set that has waited longest. Its buffer is reused
    // and grows when too small, and is zeroed so that nothing of the previous part remains.
    if (!slot->count || slot->kind != (i32)h->kind || slot->chain != h->chain || slot->tick != tick) {
        u32 size = (h->total_bits + 7) / 8 + 8;
        if (slot->buffer_size < size) {
            u8* b = (u8*)net_alloc(c->alloc, size);
            if (!b) return nullptr;
            net_free(c->alloc, slot->buffer);
            slot->buffer = b;
            slot->buffer_size = size;
        }
        memset(slot->buffer, 0, slot->buffer_size);
        slot->kind = (i32)h->kind, slot->chain = h->chain, slot->tick = tick, slot->base_tick = base;
        slot->count = h->count, slot->total_bits = h->total_bits, slot->received = 0, slot->received_bits = 0;
    }
    slot->age = 0;
    u64 at = (u64)h->index * (NET_FIELD_PART_BITS / 8), n = (h->bits + 7) / 8;
    // A repeated fragment must not raise received, or the part would seem complete with a piece
    // missing. received_bits has 64 bits, so NET_FIELD_FRAGMENTS_MAX may not exceed 64.
    if (slot->received_bits >> h->index & 1 || h->count != slot->count || at + n > slot->buffer_size) return nullptr;
    memcpy(slot->buffer + at, bytes, n);
    slot->received_bits |= 1ull << h->index;
    return ++slot->received == slot->count ? slot : nullptr;
}

// Bit i of the mask stands for sequence latest - 1 - i. With latest 10, the arrival of 12 sets bit
// 1 for 10, and a later 11 sets bit 0, giving mask 3. A latest of 0 means nothing noted yet.
void net_ack_window_note(u32* latest, u64* mask, u32 seq) {
    if (!*latest) {
        *latest = seq;
        return;
    }
    // The signed difference keeps the order right when sequences wrap round. A distance of 64 is
    // handled apart below because shifting a u64 by 64 is undefined.
    i32 d = (i32)(seq - *latest);
    if (d > 0) {
        // The previous latest becomes bit d - 1; shifts of the window's width or more clear it.
        *mask = d < 64 ? *mask << d | 1ull << (d - 1) : d == 64 ? 1ull << 63 : 0;
        *latest = seq;
    } else if (d < 0 && d >= -64) {
        *mask |= 1ull << (-d - 1);
    }
}

u32 net_field_decode_message(NetcodeClient* c, NetFieldClient* f, const u8* bytes, u32 length) {
    BitReader r;
    bit_reader_init(&r, bytes, length);
    bit_reader_skip(&r, 8);
    u32 seq = bit_reader_read_u32(&r, 32), tick = bit_reader_read_u32(&r, 32);
    if (bit_reader_read_u32(&r, 1)) net_field_read_layout(c, f, &r);
    if (r.overrun || !tick) return 0;
    // Without a layout the parts cannot be read. The message is not counted as failed, but it is
    // not noted in the ack window either.
    if (!f->configured) return 1;
    f->counters[NET_FIELD_MESSAGES]++;
    // Noted before the parts are decoded, so an ack says that the message arrived, not that its
    // parts applied; failed chains are reported through resend requests.
    net_ack_window_note(&f->latest_sequence, &f->ack_bits, seq);
    if (!f->latest_tick || net_tick_newer(tick, f->latest_tick)) f->latest_tick = tick;
    // Parts start on a byte boundary. Without a layout 73 bits have been read, so 7 are skipped to
    // reach 80.
    bit_reader_skip(&r, (8 - (bit_reader_bits_read(&r) & 7)) & 7);
    u32 parts = bit_reader_read_u32(&r, 16), chain = 0;
    for (u32 p = 0; p < parts; p++) {
        NetFieldPartHeader h;
        net_field_read_part_header(&r, &h, &chain);
        u32 at = bit_reader_bits_read(&r) / 8, n = (h.bits + 7) / 8;
        if (r.overrun || h.kind == 3 || (h.kind != NET_FIELD_PART_TICKS && h.chain >= f->layout.chain_count) ||
            at > length || length - at < n || h.bits > NET_FIELD_PART_BITS)
            return 0;
        // Ages count back from the message's tick: at tick 1000 an age of 3 gives part tick 997,
        // and a base age of 5 then gives base 992.
        u32 part_tick = net_tick_sub(tick, h.age);
        u32 base = h.kind == NET_FIELD_PART_DELTA ? net_tick_sub(part_tick, h.base_age) : 0;
        // The reader moves past the data before it is decoded, so a part that fails does not stop
        // the ones after it.
        bit_reader_skip(&r, 8 * n);
        if (h.fragmented) {
            NetFieldFragment* s = net_field_reassemble(c, f, &h, part_tick, base, bytes + at);
            if (s) {
                net_field_decode_part(c, f, s->buffer, s->total_bits, h.kind, h.chain, part_tick, base);
                // Frees the slot whether or not the part decoded; its buffer stays for the next
                // one.
                s->count = 0;
            }
        } else {
            net_field_decode_part(c, f, bytes + at, h.bits, h.kind, h.chain, part_tick, base);
        }
    }
    return !r.overrun;
}

void net_field_client_phase(NetcodeClient* c) {
    NetFieldClient* f = c->field;
    if (!f) return;
    u32 n = f->message_count;
    if (n) {
        // If this allocation fails the loop below does not run and the stored messages are dropped
        // undecoded.
        u64* order = (u64*)net_alloc(c->alloc, 8 * (u64)n);  // offset << 32 | sequence
        u32 count = 0;
        for (u32 at = 0; order && at + 4 <= f->used && count < n;) {
            u32 len;
            memcpy(&len, f->messages + at, 4);
            // The sequence follows the length prefix and the kind byte, hence offset 5. Messages
            // too short to have one sort as 0 and are counted as failed below. The insertion sort
            // compares signed differences, so 0xFFFFFFFF comes before 1.
            u32 seq = len >= 5 ? net_field_u32_at(f->messages + at + 5) : 0;
            u64 e = (u64)at << 32 | seq;
            u32 k = count++;
            while (k && (i32)((u32)order[k - 1] - seq) > 0) order[k] = order[k - 1], k--;
            order[k] = e;
            at += 4 + len;
        }
        for (u32 i = 0; i < count; i++) {
            u32 at = (u32)(order[i] >> 32), len;
            memcpy(&len, f->messages + at, 4);
            const u8* m = f->messages + at + 4;
            // The fixed header of 73 bits needs 10 bytes.
            if (len < 10 || m[0] != NET_FIELD_MESSAGE_KIND || !net_field_decode_message(c, f, m, len))
                f->counters[NET_FIELD_FAILED]++;
        }
        net_free(c->alloc, order);
    }
    f->used = 0;
    f->message_count = 0;
    // Age counts the phases since a slot last received a fragment; a set that stays incomplete too
    // long is given up so that its slot can be reused.
    for (auto& s : f->fragments)
        if (s.count && ++s.age > NET_FIELD_FRAGMENT_AGE) s.count = 0;
    if (!f->configured) return;
    for (u32 i = 0; i < f->dirty_row_count;) {
        u32 chain = f->dirty_rows[i];
        NetFieldRow* row = &f->rows[chain];
        if (!row->resend) {
            row->listed = 0;
            // The last entry moves into place i, so i is not advanced and that entry is looked at
            // next.
            f->dirty_rows[i] = f->dirty_rows[--f->dirty_row_count];
            continue;
        }
        // A chain beyond the request limit stays listed and is tried in a later phase. One already
        // asked for is asked again only after the interval, which leaves time for an answer.
        if (f->request_count < NET_FIELD_REQUESTS_MAX &&
            (!row->request_tick ||
             net_tick_distance(f->latest_tick, row->request_tick) >= (i32)NET_FIELD_REQUEST_INTERVAL)) {
            f->requests[f->request_count++] = chain;
            f->counters[NET_FIELD_REQUESTS]++;
            // 0 means never requested, so 1 stands in when no tick is known.
            row->request_tick = f->latest_tick ? f->latest_tick : 1;
        }
        i++;
    }
    // The command packet reads the client's copy; requests it has not sent yet stay in it.
    if (!c->field_acks.request_count) net_field_take_acks(c, &c->field_acks);
    // Refreshed even when older requests are still waiting to be sent, so the acks do not lag
    // behind them.
    c->field_acks.sequence = f->latest_sequence;
    c->field_acks.mask = f->ack_bits;
}

// Hands the pending requests over and empties the list, so each is given out once. Without a field
// the result is all zeros.
void net_field_take_acks(NetcodeClient* c, NetFieldAcks* out) {
    memset(out, 0, sizeof *out);
    NetFieldClient* f = c->field;
    if (!f) return;
    out->sequence = f->latest_sequence;
    out->mask = f->ack_bits;
    out->request_count = f->request_count;
    memcpy(out->requests, f->requests, 4 * f->request_count);
    f->request_count = 0;
}

void net_field_client_free(NetcodeClient* c) {
    NetFieldClient* f = c->field;
    if (!f) return;
    Allocator* a = c->alloc;
    // The ghost and row arrays exist only once configured. Entities go first, as their ids are in
    // ghosts, and each row's block before rows itself. The alive check covers entities that were
    // already destroyed elsewhere.
    if (f->configured) {
        for (u32 s = 1; s <= c->max_ghosts; s++)
            if (f->ghosts[s].entity && ecs_is_alive(c->world, f->ghosts[s].entity))
                ecs_entity_destroy(c->world, f->ghosts[s].entity, "netcode field");
        for (u32 i = 0; i < f->layout.chain_count; i++) net_free(a, f->rows[i].slots);
        net_free(a, f->rows), net_free(a, f->ghosts), net_free(a, f->values);
        net_free(a, f->dirty), net_free(a, f->recheck), net_free(a, f->dirty_rows);
    }
    for (auto& s : f->fragments) net_free(a, s.buffer);
    net_free(a, f->messages);
    net_free(a, f);
    c->field = nullptr;
}
