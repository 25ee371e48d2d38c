// The load generator's command packets (acknowledgements, epoch byte, the owned ghost's input for
// a tick far enough ahead, repeated for the last few ticks), the input history and view records,
// the input view of the seen ghosts nearest first, and the input callback's component accessor.
#include <string.h>

#include <bit>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_loadgen.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"

// The input the player's packet carries for command tick n: the callback's struct packed into the
// history row of n. 0 when the player owns no ghost with an input.
static const NetComponentDesc* own_input(const NetLoadgen* g, const NetLoadgenPlayer* p) {
    if (!p->own_ghost || p->own_type >= g->type_count) return nullptr;
    return g->d.registry->ghost_types[p->own_type]->input;
}

static void input_capture(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, u32 player,
                          const NetComponentDesc* input, u32 n) {
    Allocator* a = &lane->alloc;
    if (!p->history)
        p->history = (u32*)a->alloc(a->user, 4ull * (g->max_input_words * NET_LOADGEN_HISTORY + NET_LOADGEN_HISTORY),
                                    16, 1);
    if (!p->history) return;
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    void* value = arena_push(scratch, input->size ? input->size : 1, 16, 1);
    u32* row = (u32*)arena_push(scratch, 4ull * (input->word_count ? input->word_count : 1), 16, 0);
    if (g->d.input_callback) {
        NetLoadgenInputContext c = {};
        c.player = player;
        c.client_id = g->d.first_client_id + player;
        c.tick = n;
        c.spawn_tick = p->own_spawn_tick;
        if (g->d.sight) net_loadgen_build_view(g, lane, p, &c);
        g->d.input_callback(g->d.input_user_data, &c, value);
    }
    if (input->pack)
        input->pack((void*)&net_loadgen_no_entities, value, row, input);
    else
        memcpy(row, value, 4ull * input->word_count < input->size ? 4ull * input->word_count : input->size);
    const u32 slot = n % NET_LOADGEN_HISTORY;
    p->history[slot] = n;
    memcpy(p->history + NET_LOADGEN_HISTORY + (u64)slot * input->word_count, row, 4ull * input->word_count);
    temp_scope_end(scope);
    if (g->lag_compensation) {
        if (!p->views)
            p->views = (NetLagViewRecord*)a->alloc(a->user, sizeof(NetLagViewRecord) * NET_LOADGEN_HISTORY, 16, 1);
        if (p->views) p->views[slot] = {n, p->last_tick, p->last_tick, 0, 0};
    }
}

u32 net_loadgen_write_commands(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, u32 player, u32 tick) {
    const NetComponentDesc* input = own_input(g, p);
    u32 n = 0;
    if (input) {
        // The newest snapshot tick moved on by the ticks since it came, then the lead; only the lead's
        // addition skips the tick 0.
        n = net_tick_add(tick + (u32)p->tick_offset, p->input_lead);
        if (n == 0) input = nullptr;  // no lead yet and the sum fell on 0: this packet carries no input
    }
    if (input) input_capture(g, lane, p, player, input, n);
    // Without its history (or, lag-compensated, its view records) the packet carries no input.
    if (!p->history || (g->lag_compensation && !p->views)) input = nullptr;
    BitWriter w;
    bit_writer_init(&w, lane->send_buf, NET_LOADGEN_BUFFER);
    bit_writer_write(&w, NET_MESSAGE_COMMAND, 8);
    NetCommandHeader h = {};
    h.input_tick = input ? n : 0;
    h.epoch = g->d.sight ? p->epoch : p->snapshot_epoch;
    h.final = input != nullptr;
    h.has_snapshot = p->last_tick != 0;
    h.snapshot_tick = p->last_tick;
    h.receipts[0] = p->received[0];
    h.receipts[1] = p->received[1];
    h.has_blocks = p->blocks != 0;
    h.blocks = p->blocks;
    h.has_field = p->field_seq != 0;
    h.field.sequence = p->field_seq;
    h.field.mask = p->field_mask;
    net_client_header_write(&w, &h);
    if (input) {
        if (g->lag_compensation)
            net_lag_views_write(&w, p->views, n, h.snapshot_tick, g->d.input_redundancy, 0);
        BitWriter iw;
        bit_writer_init(&iw, lane->input_buf, NET_LOADGEN_BUFFER);
        const NetGhostType* type = &g->ghost_types[p->own_type];
        const u32 found = net_input_stream_write(&iw, &g->codes, type, p->history, p->history + NET_LOADGEN_HISTORY,
                                                 n, g->d.input_redundancy);
        const u32 bits = bit_writer_bits(&iw);
        if (found && bit_writer_flush(&iw)) {
            net_write_v1(&w, 1);
            net_write_v1(&w, p->own_ghost);
            net_write_v1(&w, zigzag32(net_tick_distance(n, p->own_spawn_tick)));
            net_write_v1(&w, bits);
            net_bits_copy(&w, lane->input_buf, bits);
            p->input_packets++;
        } else {
            net_write_v1(&w, 0);
        }
    }
    return bit_writer_flush(&w);
}

// ---- The input view ----

void net_loadgen_view_entry(NetLoadgenView* out, const NetLoadgen* g, NetLoadgenLane* lane, const NetLoadgenSeen* s) {
    *out = {};
    out->index = s->index;
    out->type = s->type;
    out->spawn_tick = s->spawn_tick;
    out->owned = s->owned;
    out->tick = s->count ? s->ticks[s->head] : 0;
    if (s->type >= g->type_count) return;
    const NetGhostPlace* place = &g->d.registry->ghost_types[s->type]->position;
    if (!place->set || !net_loadgen_read_component(g, s, place->component, lane->component)) return;
    f32 xyz[3];
    memcpy(xyz, lane->component + place->offset, sizeof xyz);
    out->has_position = 1;
    out->x = xyz[0];
    out->y = xyz[1];
    out->z = xyz[2];
}

// The sort key of a view: the squared distance's bits (non-negative floats order as integers); the
// unknown, infinite or not-a-number distances all take the far key and keep store order.
static u32 view_key(const NetLoadgenView* own, const NetLoadgenView* v) {
    f32 d = NET_LOADGEN_FAR_KEY;
    if (own && own->has_position && v->has_position) {
        const f32 dx = v->x - own->x, dy = v->y - own->y, dz = v->z - own->z;
        const f32 q = dx * dx + dy * dy + dz * dz;
        if (q < NET_LOADGEN_FAR_KEY) d = q;
    }
    return std::bit_cast<u32>(d);
}

void net_loadgen_build_view(NetLoadgen* g, NetLoadgenLane* lane, NetLoadgenPlayer* p, NetLoadgenInputContext* c) {
    const u32 sight = g->d.sight;
    const NetLoadgenSeen* own = p->own_ghost ? net_loadgen_seen_find(p, p->own_ghost) : nullptr;
    if (own && !own->count) own = nullptr;
    c->own = nullptr;
    if (own) {
        net_loadgen_view_entry(&lane->view[sight], g, lane, own);
        c->own = &lane->view[sight];
    }
    u32 taken = 0;
    for (u32 k = 0; k < p->seen_count && taken < sight; k++) {
        const NetLoadgenSeen* s = &p->seen[k];
        if (s == own || !s->count) continue;
        NetLoadgenView* v = &lane->view_unsorted[taken];
        net_loadgen_view_entry(v, g, lane, s);
        lane->view_keys[taken] = view_key(c->own, v);
        lane->view_order[taken] = taken;
        taken++;
    }
    RadixSortResult sorted = {lane->view_keys, lane->view_order};
    if (taken > 1) {
        const RadixSortDesc desc = {};
        radix_sort_u32(&sorted, lane->view_keys, lane->view_order, lane->sort_keys, lane->sort_order, taken, &desc);
    }
    for (u32 k = 0; k < taken; k++) lane->view[k] = lane->view_unsorted[sorted.values[k]];
    c->views = lane->view;
    c->view_count = taken;
    c->source = p;
}

u32 net_loadgen_view_component(const NetLoadgenInputContext* c, const NetLoadgenView* v,
                               const NetComponentDesc* component, void* out) {
    if (!c->source || !v) return 0;
    const NetLoadgen* g = c->source->g;
    const NetLoadgenSeen* e = net_loadgen_seen_find(c->source, v->index);
    if (!e || e->spawn_tick != v->spawn_tick || e->type >= g->type_count) return 0;
    const NetGhostDesc* type = g->d.registry->ghost_types[e->type];
    for (u32 k = 0; k < type->component_count; k++) {
        if (type->components[k] == component) return net_loadgen_read_component(g, e, k, out);
    }
    return 0;
}
