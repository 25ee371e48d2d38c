// The server's side of command packets: snapshot acknowledgements merged into the connection's
// window, the reset of a connection whose client started over, view records filed for lag
// compensation, the owned ghosts' inputs stored in their 64-tick rings, and an input of a tick
// handed to its component by the input systems' body.
#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_system.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Input rings of one type: a page of 64 rings per 64 pool slots, made when a packet first writes
// one of its ghosts.
struct NetInputRings {
    u32** pages;
    u32 page_count;
    u32 word_count;  // of the input
    u32 ring_words;  // 64 ticks + 64 x word_count
};

// ---- Acknowledgements ----

void net_ack_window_shift(u64 w[2], u32 n, u32 mark) {
    if (n == 0) return;
    if (n >= 128) {
        w[0] = 0;
        w[1] = n == 128 && mark ? 1ull << 63 : 0;
        return;
    }
    if (n >= 64) {
        w[1] = w[0] << (n - 64);
        w[0] = 0;
    } else {
        w[1] = w[1] << n | w[0] >> (64 - n);
        w[0] <<= n;
    }
    if (mark) w[(n - 1) / 64] |= 1ull << ((n - 1) % 64);
}

void net_server_ack_merge(NetcodeServer* s, u32 row, u32 tick, const u64 window[2], u8 epoch, u32 skip) {
    if (skip) return;
    NetServerConnection* c = &s->connections[row];
    if (epoch != c->epoch) {
        // The client's byte only rises, by one a resynchronisation: an older byte (in serial order)
        // comes from a packet sent before the client started over and delayed or duplicated on the
        // way. Taking it would reset the connection once more, to a byte the client no longer holds.
        if ((i8)(u8)(epoch - c->epoch) < 0) return;
        // Each change makes the server resend everything to the connection: a client that keeps
        // changing its byte is held to the limit, its acknowledgements ignored meanwhile.
        if (!net_rate_take(&c->epoch_limit, s->current_tick, NET_EPOCH_CHANGE_PERIOD, NET_EPOCH_CHANGE_BURST)) {
            if (c->epoch_limit.refusing == 1)
                QV_LOG_WARN("netcode", "netcode: connection % changes its epoch byte more than once a second; held",
                            row);
            return;
        }
        c->epoch = epoch;
        net_server_history_reset(s, row);
        return;
    }
    if (tick == 0) return;
    i32 d = c->acked_tick ? net_tick_distance(tick, c->acked_tick) : 129;
    if (d > 128) {
        c->acked_tick = tick;
        c->acked_mask[0] = window[0];
        c->acked_mask[1] = window[1];
    } else if (d > 0) {
        net_ack_window_shift(c->acked_mask, (u32)d, 1);
        c->acked_mask[0] |= window[0];
        c->acked_mask[1] |= window[1];
        c->acked_tick = tick;
    } else if (d == 0) {
        c->acked_mask[0] |= window[0];
        c->acked_mask[1] |= window[1];
    } else if (d >= -128) {
        u32 back = (u32)-d;
        c->acked_mask[(back - 1) / 64] |= 1ull << ((back - 1) % 64);
        u64 older[2] = {window[0], window[1]};
        net_ack_window_shift(older, back, 0);
        c->acked_mask[0] |= older[0];
        c->acked_mask[1] |= older[1];
    }
}

void net_server_history_reset(NetcodeServer* s, u32 row) {
    NetServerConnection* c = &s->connections[row];
    net_lag_conn_reset(s, row);  // while the known set still holds its lag ticks
    for (u32 i = 0; i < c->known.count; i++) {
        if (c->known.entries[i].state != NET_KNOWN_REMOVED) net_ghost_unref(s, c->known.ids[i]);
    }
    c->known.count = 0;
    c->set_version_seen = 0;
    // Each bound scene waits for this connection's bind again.
    for (u32 k = 0; k < c->acked_scenes && k < s->scene_count; k++) {
        std::atomic_ref<u32>(s->scenes[k].pending_binds).fetch_add(1, std::memory_order_relaxed);
    }
    memset(c->sent, 0, sizeof(c->sent));
    c->sent_head = c->sent_next;
    c->sent_count = 0;
    c->acked_tick = 0;
    c->acked_mask[0] = c->acked_mask[1] = 0;
    c->acked_scenes = 0;
    c->scenes_seen = 0;
    c->scenes_unbound = 1;
    c->chunk_count = 0;
    c->memo_valid = 0;
    c->region_query_valid = 0;
    c->resync = 0;  // the client has started over
    net_block_conn_cancel(s, row);
}

// ---- Input rings ----

u32* net_ghost_input_ring(const NetcodeServer* s, u32 id) {
    if (!s->input_rings || id == 0 || id > s->max_ghosts) return nullptr;
    const NetGhostRecord* g = &s->ghosts[id];
    const NetInputRings* rings = &s->input_rings[g->type];
    if (!rings->pages || g->slot / NET_PAGE_SLOTS >= rings->page_count) return nullptr;
    u32* page = rings->pages[g->slot / NET_PAGE_SLOTS];
    return page ? page + (u64)(g->slot % NET_PAGE_SLOTS) * rings->ring_words : nullptr;
}

// Made when the assign step gives a type with an input a slot, so the command packets that lanes
// receive side by side only look rings up: none of them allocates or publishes a page.
u32 net_input_ring_ensure(NetcodeServer* s, u32 t, u32 slot) {
    const NetGhostType* type = &s->types[t];
    if (!s->input_rings) {
        s->input_rings = (NetInputRings*)net_alloc(s->alloc, sizeof(NetInputRings) * s->type_count);
        if (!s->input_rings) return 0;
    }
    NetInputRings* rings = &s->input_rings[t];
    if (!rings->pages) {
        rings->page_count = s->pools[t].pages;
        rings->word_count = type->desc.input->word_count;
        rings->ring_words = NET_INPUT_RING * (1 + rings->word_count);
        rings->pages = (u32**)net_alloc(s->alloc, sizeof(u32*) * rings->page_count);
        if (!rings->pages) return 0;
    }
    u32 page = slot / NET_PAGE_SLOTS;
    if (page >= rings->page_count) return 0;
    if (!rings->pages[page]) rings->pages[page] = (u32*)net_alloc(s->alloc, 4ull * NET_PAGE_SLOTS * rings->ring_words);
    return rings->pages[page] != nullptr;
}

void net_server_inputs_release(NetcodeServer* s, u32 row) {
    if (!s->input_rings) return;  // no type has an input: no ghost names an owner of one
    for (u32 id = 1; id <= s->ghost_ids_used && id <= s->max_ghosts; id++) {
        if (s->ghosts[id].input_owner == row + 1) s->ghosts[id].input_owner = 0;
    }
}

void net_server_commands_free(NetcodeServer* s) {
    if (!s->input_rings) return;
    for (u32 t = 0; t < s->type_count; t++) {
        NetInputRings* rings = &s->input_rings[t];
        for (u32 p = 0; rings->pages && p < rings->page_count; p++) net_free(s->alloc, rings->pages[p]);
        net_free(s->alloc, rings->pages);
    }
    net_free(s->alloc, s->input_rings);
    s->input_rings = nullptr;
}

// Inputs older than the first open tick F cannot change the past: they land on F, where the
// newest of them counts (F = 0 before the first update stores every input under its own tick).
static void inputs_store(u32* ring, u32 n, const u32* ticks, const u32* words, u32 count, u32 first_open) {
    for (u32 i = count; i-- > 0;) {
        u32 t = ticks[i];
        if (first_open && net_tick_distance(t, first_open) < 0) t = first_open;
        u32 slot = t % NET_INPUT_RING;
        ring[slot] = t;
        memcpy(ring + NET_INPUT_RING + (u64)slot * n, words + (u64)i * n, 4ull * n);
    }
}

// ---- View records ----

// The tick that lies the zigzag-coded distance `code` before `from`, for distances a peer writes as
// net_tick_distance(from, tick). Every code word maps, the one for -2^31 included, without
// negating a signed value.
static u32 tick_before(u32 from, u32 code) {
    const i32 d = unzigzag32(code);
    return d >= 0 ? net_tick_sub(from, (u32)d) : net_tick_add(from, 0u - (u32)d);
}

static u32 registry_lag_compensated(const NetcodeServer* s) {
    for (u32 t = 0; t < s->type_count; t++) {
        if (s->types[t].desc.lag_compensation) return 1;
    }
    return 0;
}

// Reads the packet's view records (newest first) and files them in the connection's view ring. A
// count above 32 or a reader that runs out stores nothing (and leaves the reader overrun). Records
// older than the first open tick F cannot describe the past anew: only the newest of them is kept,
// filed under F, and only when no record names F itself. A record lands where the ring lacks it or
// holds other values, with the server's current tick as its arrival.
static u32 view_records_read(NetcodeServer* s, u32 row, BitReader* r, u32 acked_tick, u32 command_tick,
                             u32 first_open) {
    u32 n = net_value_read_v1(r);
    if (n > NET_LAG_MAX_VIEW_RECORDS) {
        r->overrun = 1;
        return 0;
    }
    NetLagViewRecord views[NET_LAG_MAX_VIEW_RECORDS];
    u32 previous = command_tick;
    for (u32 i = 0; i < n; i++) {
        NetLagViewRecord* v = &views[i];
        v->tick = net_tick_sub(previous, net_value_read_v1(r));
        v->newest = tick_before(acked_tick, net_value_read_v1(r));
        v->interp_tick = tick_before(v->newest, net_value_read_v1(r));
        v->fraction = bit_reader_read_u32(r, 16);
        v->arrival = s->current_tick;
        previous = v->tick;
    }
    if (r->overrun) return 0;
    NetLagViewRecord* ring = net_lag_view_ring(s, row);
    if (!ring) return 1;
    u32 names_first_open = 0;
    for (u32 i = 0; first_open && i < n; i++) names_first_open |= views[i].tick == first_open;
    u32 past_taken = 0;  // the newest record before F was filed (records run newest first)
    for (u32 i = 0; i < n; i++) {
        NetLagViewRecord v = views[i];
        u32 at_first_open = 0;
        if (first_open && net_tick_distance(v.tick, first_open) < 0) {
            if (names_first_open || past_taken) continue;
            past_taken = 1;
            v.tick = first_open;
            at_first_open = 1;
        }
        const NetLagViewRecord* held = &ring[v.tick % NET_LAG_VIEWS];
        if (at_first_open) {
            for (u32 k = 0; k < NET_LAG_VIEWS; k++) {
                if (ring[k].tick == v.tick) held = &ring[k];
            }
        }
        if (held->tick == v.tick && held->newest == v.newest && held->interp_tick == v.interp_tick &&
            held->fraction == v.fraction)
            continue;
        ring[v.tick % NET_LAG_VIEWS] = v;
    }
    return 1;
}

// ---- The packet ----

void net_server_receive_commands(NetcodeServer* s, u32 row, const u8* bytes, u32 length) {
    if (row >= s->max_connections || !s->connections[row].in_use || length < 1 || bytes[0] != NET_MESSAGE_COMMAND)
        return;
    NetServerConnection* c = &s->connections[row];
    BitReader r;
    bit_reader_init(&r, bytes + 1, length - 1);
    NetCommandHeader h;
    if (!net_client_header_read(&r, &h)) return;
    net_server_ack_merge(s, row, h.has_snapshot ? h.snapshot_tick : 0, h.receipts, h.epoch, 0);
    if (h.has_blocks) net_block_ack(s, row, h.blocks);
    if (h.has_field) net_field_ack(s, row, h.field.sequence, h.field.mask, h.field.requests, h.field.request_count);

    const u32 T = h.input_tick;
    if (T == 0) return;
    if (c->command_tick && !net_tick_newer(T, c->command_tick) && !(T == c->command_tick && h.final)) return;
    c->command_tick = T;
    c->view_tick = h.final ? T : net_tick_sub(T, 1);
    const u32 first_open = s->current_tick ? net_tick_add(s->current_tick, 1) : 0;

    if (registry_lag_compensated(s)) {
        if (!view_records_read(s, row, &r, h.snapshot_tick, T, first_open)) return;
    }

    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    u32 largest = 1;
    for (u32 t = 0; t < s->type_count; t++) {
        const NetComponentDesc* in = s->types[t].desc.input;
        if (in && in->word_count > largest) largest = in->word_count;
    }
    u32* ticks = (u32*)arena_push(scratch, 4ull * NET_HISTORY_MAX, 16, 0);
    u32* words = (u32*)arena_push(scratch, 4ull * NET_HISTORY_MAX * largest, 16, 0);
    u32 blocks = net_value_read_v1(&r);
    for (u32 b = 0; b < blocks && !r.overrun; b++) {
        u32 id = net_value_read_v1(&r);
        u32 spawn = tick_before(T, net_value_read_v1(&r));
        u32 bits = net_value_read_v1(&r);
        BitReader block = r;
        bit_reader_skip(&r, bits);
        if (r.overrun) break;
        if (id == 0 || id > s->max_ghosts) continue;
        NetGhostRecord* g = &s->ghosts[id];
        if (g->state != GHOST_LIVE || g->owner != row + 1 || g->spawn_tick != spawn) continue;
        const NetGhostType* type = &s->types[g->type];
        if (!type->desc.input) continue;
        u32 start = bit_reader_bits_read(&block);
        u32 count = net_input_stream_read(&block, &s->codes, type, T, ticks, words);
        // A history is taken whole and only when it is exactly as long as its entry says.
        if (!count || bit_reader_bits_read(&block) - start != bits) continue;
        u32* ring = net_ghost_input_ring(s, id);
        if (!ring) continue;
        if (g->input_owner != row + 1) {
            memset(ring, 0, 4ull * NET_INPUT_RING);  // another connection's inputs are not this one's
            g->input_owner = row + 1;
        }
        inputs_store(ring, type->desc.input->word_count, ticks, words, count, first_open);
    }
    temp_scope_end(scope);
}

// ---- Inputs into the world ----

u32 net_input_apply_row(const NetInputSource* source, const NetComponentDesc* d, const NetGhost* ghost, u64 entity,
                        u32 tick, void* component) {
    if (!d || d->word_count > NET_INPUT_WORDS_MAX || d->size > 4 * NET_INPUT_WORDS_MAX * 4) return 0;
    const u8* ring_bytes = nullptr;
    if (!source->input_of(source->user, ghost, entity, &ring_bytes)) return 0;
    const u32 n = d->word_count;
    u8 value[4 * NET_INPUT_WORDS_MAX * 4];
    const u32* ring = (const u32*)ring_bytes;
    const u32* now = ring ? net_input_ring_find(ring, ring + NET_INPUT_RING, n, tick, nullptr) : nullptr;
    if (!now) {
        memset(value, 0, d->size);
    } else {
        const u32* before = net_input_ring_find(ring, ring + NET_INPUT_RING, n, net_tick_sub(tick, 1), nullptr);
        u32 words[NET_INPUT_WORDS_MAX];
        for (u32 i = 0; i < n; i++) {
            words[i] = now[i];
            if (before && d->word_relative && d->word_relative[i]) {
                i32 step = (i32)(now[i] - before[i]);
                words[i] = step > 0 ? (u32)step : 0;
            }
        }
        memcpy(value, component, d->size);
        if (d->unpack)
            d->unpack(source->user, words, value);
        else
            memcpy(value, words, 4ull * n < d->size ? 4ull * n : d->size);
        if (d->validate && d->validate(value)) source->count_event(source->user, ghost);
    }
    if (memcmp(value, component, d->size) == 0) return 0;
    memcpy(component, value, d->size);
    return 1;
}

void net_input_apply(EcsIter* run, const NetComponentDesc* input) {
    if (!run->table || run->resource_count < 1 || !input) return;
    const NetInputSource* source = (const NetInputSource*)run->resources[0];
    if (!source || !source->input_tick) return;
    const u32 tick = source->tick_offset ? net_tick_add(source->input_tick, source->tick_offset) : source->input_tick;
    const NetGhost* ghosts = (const NetGhost*)ecs_iter_column(run, 0);
    u8* values = (u8*)ecs_iter_column(run, 1);
    if (!ghosts || !values) return;
    const u32 stride = run->table->columns[run->columns[1]].info->size;
    u32 changed = 0;
    for (i32 i = 0; i < run->row_count; i++) {
        changed |= net_input_apply_row(source, input, &ghosts[i], run->entities[i], tick, values + (u64)i * stride);
    }
    if (changed) ecs_iter_modified(run, 1);
}
