// The load generator's readers of snapshots and blocks: the own-ghost scan (no sight), the sight
// decoder with its store of seen ghosts and their state rings, and the store's operations. Every
// count a message gives is bounded by the ghost ids a server may use and by the bits left before
// anything is read or stored for it.
#include <string.h>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_loadgen.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_time.h"

// The fewest bits of one ghost entry (its gap and payload length) and of a scene announcement
// (key, two v1 codes, baseline tick, checksum bit): what the counts are bounded with.
#define NET_LOADGEN_ENTRY_MIN_BITS 2u
#define NET_LOADGEN_SCENE_MIN_BITS (64u + 2u + 2u + 32u + 1u)

const NetRpcContext net_loadgen_no_entities = {nullptr, net_loadgen_ghost_of_entity, net_loadgen_entity_of_ghost};

static void* store_alloc(NetLoadgenLane* lane, u64 size, u32 zero) {
    return lane->alloc.alloc(lane->alloc.user, size ? size : 1, 16, zero);
}
static void store_free(NetLoadgenLane* lane, void* p) {
    if (p) lane->alloc.free(lane->alloc.user, p);
}

static u32 type_has_input(const NetLoadgen* g, u32 type) {
    return type < g->type_count && g->d.registry->ghost_types[type]->input != nullptr;
}

static void own_set(NetLoadgenPlayer* p, u32 index, u32 type, u32 spawn_tick) {
    p->own_ghost = index;
    p->own_type = type;
    p->own_spawn_tick = spawn_tick;
    p->input_lead = 0;
    if (p->history) memset(p->history, 0, 4 * NET_LOADGEN_HISTORY);  // no input of an earlier ghost goes again
}

// ---- The start both readers share ----

enum { START_OK = 0, START_RESYNC = 1, START_MALFORMED = 2 };

// Fields up to the scene announcements: the tick, then feedback and scenes read and dropped.
static u32 read_start(BitReader* r, u32* tick) {
    bit_reader_skip(r, 8);
    *tick = bit_reader_read_u32(r, 32);
    bit_reader_skip(r, 8);
    if (bit_reader_read_u32(r, 1)) net_value_read_v1(r);
    if (bit_reader_read_u32(r, 1)) return START_RESYNC;
    const u32 scenes = net_value_read_v1(r);
    if (r->overrun || (u64)scenes * NET_LOADGEN_SCENE_MIN_BITS > bit_reader_bits_left(r)) return START_MALFORMED;
    for (u32 i = 0; i < scenes && !r->overrun; i++) {
        bit_reader_read(r, 64);
        net_value_read_v1(r);
        net_value_read_v1(r);
        bit_reader_read_u32(r, 32);
        if (bit_reader_read_u32(r, 1)) bit_reader_read(r, 64);
    }
    return r->overrun ? START_MALFORMED : START_OK;
}

// The removals and chunk removals: each (index, spawn tick) handed to `removed` (spawn tick 0 for a
// plain removal). 0 when a count or index is malformed.
template <typename Fn>
static u32 read_removals(BitReader* r, u32 tick, u32 max_ghosts, Fn removed) {
    for (u32 pass = 0; pass < 2; pass++) {
        const u32 n = net_value_read_v1(r);
        if (r->overrun || n > max_ghosts || n > bit_reader_bits_left(r)) return 0;
        u64 previous = 0;
        for (u32 i = 0; i < n; i++) {
            const u64 index = previous + net_value_read_v1(r) + (pass == 0 ? 1 : 0);
            const u32 spawn = pass == 0 ? 0 : net_tick_sub(tick, net_value_read_v1(r));
            if (r->overrun || index == 0 || index > max_ghosts) return 0;
            removed((u32)index, spawn, pass);
            previous = index;
        }
    }
    return 1;
}

// The ghost entries after the ghost count: group headers as they come, each entry's index and its
// payload (a reader at its first bit and its length in bits).
struct GroupHeader {
    u32 kind;
    u32 ages[3];
};

struct EntryWalk {
    BitReader* r;
    NetCodeClass* const* cls;
    u32 max_ghosts;
    u32 left;
    u64 previous;
    GroupHeader h;
};

// 1 with the next entry; 0 when its group count is 0, the index passes max_ghosts, the payload is
// longer than the bits left, or the reader overran.
static u32 walk_next(EntryWalk* w, u32* index, BitReader* payload, u32* bits) {
    BitReader* r = w->r;
    if (!w->left) {
        w->h.kind = bit_reader_read_u32(r, 1);
        for (u32 k = 0; k < 3; k++) w->h.ages[k] = net_value_read(r, w->cls[2 + k]);
        w->left = net_value_read(r, w->cls[5]);
        if (w->left == 0 || r->overrun) return 0;
        if (w->h.kind) w->previous = 0;  // chunk groups restart their gaps
    }
    w->left--;
    const u64 at = w->previous + net_value_read(r, w->cls[0]) + 1;
    *bits = net_value_read(r, w->cls[1]);
    if (r->overrun || at > w->max_ghosts || *bits > bit_reader_bits_left(r)) return 0;
    w->previous = at;
    *index = (u32)at;
    *payload = *r;
    bit_reader_skip(r, *bits);
    return 1;
}

// The ghost count, bounded by the ids a server may use and by the bits left; all ones when malformed.
static u32 read_count(BitReader* r, u32 max_ghosts) {
    const u32 count = bit_reader_read_u32(r, 16);
    if (r->overrun || count > max_ghosts || (u64)count * NET_LOADGEN_ENTRY_MIN_BITS > bit_reader_bits_left(r))
        return ~0u;
    return count;
}

// ---- Own-ghost scan ----

void net_loadgen_scan_snapshot(NetLoadgen* g, NetLoadgenPlayer* p, const u8* message, u32 length) {
    NetCodeClass* const* cls = g->codes.global_slots;
    BitReader r;
    bit_reader_init(&r, message, length);
    u32 tick = 0;
    const u32 start = read_start(&r, &tick);
    if (start != START_OK) {
        p->malformed += start == START_MALFORMED;
        return;
    }
    const u32 removals_ok = read_removals(&r, tick, g->max_ghosts, [&](u32 index, u32 spawn, u32 chunk) {
        if (index == p->own_ghost && (!chunk || spawn == p->own_spawn_tick)) p->own_ghost = 0;
    });
    if (!removals_ok) {
        p->malformed++;
        return;
    }
    if (p->own_ghost) return;  // nothing else of the message is needed
    const u32 count = read_count(&r, g->max_ghosts);
    if (count == ~0u) {
        p->malformed++;
        return;
    }
    EntryWalk w = {&r, cls, g->max_ghosts, 0, 0, {}};
    for (u32 i = 0; i < count; i++) {
        u32 index = 0, bits = 0;
        BitReader payload;
        if (!walk_next(&w, &index, &payload, &bits)) {
            p->malformed++;
            return;
        }
        if (w.h.ages[0] != 0) continue;
        const u32 type = net_value_read(&payload, cls[6]);
        const u32 spawn = net_tick_sub(tick, net_value_read(&payload, cls[7]));
        const u32 owner = bit_reader_read_u32(&payload, 1);
        if (owner && !payload.overrun && type_has_input(g, type)) {
            own_set(p, index, type, spawn);
            return;
        }
    }
}

// ---- Sight decoder ----

// The stored state of a baseline tick: exactly that tick (kind 0) or the newest not newer (kind 1).
static const u32* ring_find(const NetLoadgen* g, const NetLoadgenSeen* e, u32 tick, u32 at_or_before, u32* out_tick) {
    for (u32 j = 0; j < e->count; j++) {
        const u32 slot = (e->head + NET_LOADGEN_RING - j) % NET_LOADGEN_RING;
        const u32 t = e->ticks[slot];
        if (t == tick || (at_or_before && net_tick_distance(tick, t) >= 0)) {
            if (out_tick) *out_tick = t;
            return e->states + (u64)slot * g->max_values;
        }
    }
    return nullptr;
}

const u32* net_loadgen_state_at(const NetLoadgen* g, const NetLoadgenSeen* entry, u32 tick, u32 at_or_before) {
    return ring_find(g, entry, tick, at_or_before, nullptr);
}

// One ghost entry against the store; 0 fails the message. The payload reader starts at its first
// bit and must end exactly `bits` later.
static u32 decode_entry(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, u32 tick, const GroupHeader* h,
                        u32 index, BitReader* payload, u32 bits) {
    NetCodeClass* const* cls = g->codes.global_slots;
    const u32 end = bit_reader_bits_read(payload) + bits;
    NetLoadgenSeen* e = net_loadgen_seen_find(p, index);
    if (h->ages[0] == 0) {
        const u32 type = net_value_read(payload, cls[6]);
        const u32 spawn = net_tick_sub(tick, net_value_read(payload, cls[7]));
        const u32 owner = bit_reader_read_u32(payload, 1);
        if (payload->overrun || type >= g->type_count) return 0;
        if (e && (e->type != type || e->spawn_tick != spawn)) {
            if (net_tick_distance(spawn, e->spawn_tick) <= 0) return 0;  // an older incarnation
            net_loadgen_seen_remove(p, e);
            e = nullptr;
        }
        if (!e) {
            // The own ghost always has the last place beside `sight` others, whether it came before
            // them or after.
            const u32 own_kept = p->own_ghost && net_loadgen_seen_find(p, p->own_ghost);
            const u32 mine = owner && type_has_input(g, type);
            if (p->seen_count >= g->d.sight + (mine || own_kept)) return 1;  // no room: skipped
            e = net_loadgen_seen_add(g, lane, p, index);
            if (!e) return 1;
            e->type = type;
            e->spawn_tick = spawn;
            e->owned = owner;
        }
    } else if (!e) {
        return 1;  // a ghost this player does not keep
    }
    if (e->last_tick == tick) return 0;  // one state per ghost and tick
    const u32* states[3] = {};
    u32 ticks[3] = {};
    for (u32 k = 0; k < 3 && h->ages[k]; k++) {
        states[k] = ring_find(g, e, net_tick_sub(tick, h->ages[k]), h->kind, &ticks[k]);
        if (!states[k]) return 0;
    }
    NetBaselineWeights w;
    net_baseline_weights(&w, tick, states[0], ticks[0], states[1], ticks[1], states[2], ticks[2]);
    const NetGhostType* type = &g->ghost_types[e->type];
    const u32 filter = net_ghost_audience(type, e->owned);
    if (!net_ghost_decode(type, filter, &w, payload, lane->values, (u32*)lane->decode_scratch)) return 0;
    if (payload->overrun || bit_reader_bits_read(payload) != end) return 0;
    e->head = (e->head + 1) % NET_LOADGEN_RING;
    if (e->count < NET_LOADGEN_RING) e->count++;
    e->ticks[e->head] = tick;
    e->last_tick = tick;
    memcpy(e->states + (u64)e->head * g->max_values, lane->values, 4ull * type->value_count);
    if (e->owned && type_has_input(g, e->type) && (p->own_ghost != e->index || p->own_spawn_tick != e->spawn_tick))
        own_set(p, e->index, e->type, e->spawn_tick);
    return 1;
}

u32 net_loadgen_decode_snapshot(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, const u8* message,
                                u32 length) {
    NetCodeClass* const* cls = g->codes.global_slots;
    BitReader r;
    bit_reader_init(&r, message, length);
    u32 tick = 0;
    if (read_start(&r, &tick) != START_OK) return 0;
    const u32 removals_ok = read_removals(&r, tick, g->max_ghosts, [&](u32 index, u32 spawn, u32 chunk) {
        NetLoadgenSeen* e = net_loadgen_seen_find(p, index);
        if (e && (!chunk || e->spawn_tick == spawn)) net_loadgen_seen_remove(p, e);
    });
    if (!removals_ok) return 0;
    const u32 count = read_count(&r, g->max_ghosts);
    if (count == ~0u) return 0;
    EntryWalk w = {&r, cls, g->max_ghosts, 0, 0, {}};
    for (u32 i = 0; i < count; i++) {
        u32 index = 0, bits = 0;
        BitReader payload;
        if (!walk_next(&w, &index, &payload, &bits)) return 0;
        if (!decode_entry(g, lane, p, tick, &w.h, index, &payload, bits)) return 0;
    }
    return !r.overrun;
}

void net_loadgen_resync_player(NetLoadgenPlayer* p) {
    while (p->seen_count) net_loadgen_seen_remove(p, &p->seen[p->seen_count - 1]);
    p->own_ghost = 0;
    p->last_tick = 0;
    p->received[0] = p->received[1] = 0;
    p->epoch++;
    p->resyncs++;
    p->resync_requested = 1;
}

// ---- The store ----

NetLoadgenSeen* net_loadgen_seen_add(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, u32 index) {
    if (index >= p->seen_map_capacity) {
        u32 cap = p->seen_map_capacity * 2 > 256 ? p->seen_map_capacity * 2 : 256;
        while (index >= cap) cap *= 2;
        u16* map = (u16*)store_alloc(lane, 2ull * cap, 1);
        if (!map) return nullptr;
        if (p->seen_map) memcpy(map, p->seen_map, 2ull * p->seen_map_capacity);
        store_free(lane, p->seen_map);
        p->seen_map = map;
        p->seen_map_capacity = cap;
    }
    if (p->seen_count == p->seen_capacity) {
        const u32 most = g->d.sight + 1;
        u32 cap = p->seen_capacity * 2 > 8 ? p->seen_capacity * 2 : 8;
        if (cap > most) cap = most;
        if (cap <= p->seen_capacity) return nullptr;
        auto* seen = (NetLoadgenSeen*)store_alloc(lane, sizeof(NetLoadgenSeen) * cap, 1);
        if (!seen) return nullptr;
        // Every slot moves, so buffers of removed entries stay with their slots.
        if (p->seen) memcpy(seen, p->seen, sizeof(NetLoadgenSeen) * p->seen_capacity);
        store_free(lane, p->seen);
        p->seen = seen;
        p->seen_capacity = cap;
    }
    NetLoadgenSeen* e = &p->seen[p->seen_count];
    u32* states = e->states;
    if (!states) {
        states = (u32*)store_alloc(lane, 4ull * NET_LOADGEN_RING * (g->max_values ? g->max_values : 1), 0);
        if (!states) return nullptr;
    }
    memset(e, 0, sizeof *e);
    e->index = index;
    e->states = states;
    p->seen_map[index] = (u16)++p->seen_count;
    return e;
}

void net_loadgen_seen_remove(NetLoadgenPlayer* p, NetLoadgenSeen* entry) {
    const u32 at = (u32)(entry - p->seen);
    const u32 last = --p->seen_count;
    p->seen_map[entry->index] = 0;
    if (p->own_ghost == entry->index) p->own_ghost = 0;
    if (at == last) return;
    NetLoadgenSeen* moved = &p->seen[last];
    u32* freed = entry->states;
    *entry = *moved;
    moved->states = freed;
    p->seen_map[entry->index] = (u16)(at + 1);
}

NetLoadgenSeen* net_loadgen_seen_find(const NetLoadgenPlayer* p, u32 index) {
    if (index >= p->seen_map_capacity || !p->seen_map[index]) return nullptr;
    return &p->seen[p->seen_map[index] - 1];
}

u32 net_loadgen_read_component(const NetLoadgen* g, const NetLoadgenSeen* entry, u32 component, void* out) {
    if (!g->ghost_types || entry->type >= g->type_count || entry->count == 0) return 0;
    const NetGhostType* type = &g->ghost_types[entry->type];
    if (component >= type->desc.component_count) return 0;
    const u32* words = entry->states + (u64)entry->head * g->max_values;
    if (type->first_value && !(words[0] >> component & 1)) return 0;
    const NetComponentDesc* d = type->desc.components[component];
    memset(out, 0, d->size);
    const u32* first = words + type->comp_first_value[component];
    if (d->unpack)
        d->unpack((void*)&net_loadgen_no_entities, first, out);
    else
        memcpy(out, first, 4ull * d->word_count < d->size ? 4ull * d->word_count : d->size);
    return 1;
}

u32 net_loadgen_message_epoch(const u8* message, u32 length) {
    BitReader r;
    bit_reader_init(&r, message, length);
    bit_reader_skip(&r, 40);
    const u32 epoch = bit_reader_read_u32(&r, 8);
    return r.overrun ? 0xFFFFFFFFu : epoch;
}

u64 net_loadgen_entity_of_ghost(void*, u32, u32) {
    return 0;
}

void net_loadgen_ghost_of_entity(void*, u64, u32* index, u32* spawn_tick) {
    *index = 0;
    *spawn_tick = 0;
}

