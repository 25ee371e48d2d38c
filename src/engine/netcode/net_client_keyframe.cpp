// net_client_keyframe.cpp: a client's whole state as keyframe bytes and back (see net_replay.h).
#include <string.h>

#include <initializer_list>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_ticket.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

static void put_le(NetBuf* b, Allocator* a, u64 v, u32 n) {
    u8 bytes[8];
    u32 at = 0;
    net_write_le(bytes, &at, v, n);
    net_buf_append(b, a, bytes, n);
}

// count words little-endian at out + *at.
static void words_le(u8* out, u32* at, const u32* words, u32 count) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (count) memcpy(out + *at, words, 4ull * count);
    *at += 4 * count;
#else
    for (u32 i = 0; i < count; i++) net_write_le(out, at, words[i], 4);
#endif
}

static u32 f32_bits(f32 f) {
    u32 v;
    memcpy(&v, &f, 4);
    return v;
}

static f32 bits_f32(u32 v) {
    f32 f;
    memcpy(&f, &v, 4);
    return f;
}

void net_client_keyframe_head_write(const NetcodeClient* c, NetBuf* b, Allocator* a) {
    put_le(b, a, f32_bits(c->dt), 4);
    put_le(b, a, c->now_us, 8);
    put_le(b, a, c->time.interp_tick, 4);
    put_le(b, a, f32_bits(c->time.interp_frac), 4);
    put_le(b, a, c->epoch, 4);
    put_le(b, a, c->acked_tick, 4);
    for (u32 w = 0; w < 2; w++) put_le(b, a, c->acked_window[w], 8);
    put_le(b, a, c->blocks_finished, 4);
    put_le(b, a, c->pending_count, 4);
    for (u32 i = 0; i < c->pending_count; i++) {
        put_le(b, a, c->pending[i].tick, 4);
        put_le(b, a, c->pending[i].length, 4);
        net_buf_append(b, a, c->pending[i].data, c->pending[i].length);
    }
    put_le(b, a, c->block_count, 4);
    for (u32 i = 0; i < c->block_count; i++) {
        put_le(b, a, c->blocks[i].length, 4);
        net_buf_append(b, a, c->blocks[i].data, c->blocks[i].length);
    }
    const NetFragmentState* f = &c->fragments;
    put_le(b, a, f->sequence, 4);
    put_le(b, a, f->count, 4);
    put_le(b, a, f->count ? f->received : 0, 4);
    put_le(b, a, f->count ? f->used : 0, 4);
    for (u32 k = 0; k < NET_LINK_MAX_FRAGMENTS; k++) {
        put_le(b, a, f->count ? f->offsets[k] : 0, 4);
        put_le(b, a, f->count ? f->lengths[k] : 0, 4);
    }
    if (f->count) net_buf_append(b, a, f->pieces, f->used);
}

void net_client_keyframe_ghost_write(const NetcodeClient* c, u32 id, NetBuf* b, Allocator* a) {
    const NetClientSlot* s = &c->slots[id];
    if (!s->in_use || !s->fill || !s->values) return;
    const u32 n = c->types[s->type].value_count;
    // One record of 7 + fill x (1 + n) words, laid out in place.
    u8* out = net_buf_extend(b, a, 4ull * (7 + (u64)s->fill * (1 + n)));
    u32 at = 0;
    // The word after the owned flag stays 0: the slot's scan stamp belongs to this client's scans
    // alone, and another client restoring it would take a stamp of its own for a repeat.
    for (u64 v : {(u64)id, (u64)s->type, (u64)s->spawn_tick, (u64)s->owned, (u64)0, (u64)s->received, (u64)s->fill})
        net_write_le(out, &at, v, 4);
    // The ring from its oldest state: up to the end of the arrays, then from their start.
    const u32 oldest = (s->head + NET_CLIENT_RING + 1 - s->fill) % NET_CLIENT_RING;
    const u32 first = s->fill < NET_CLIENT_RING - oldest ? s->fill : NET_CLIENT_RING - oldest;
    words_le(out, &at, s->ticks + oldest, first);
    words_le(out, &at, s->ticks, s->fill - first);
    words_le(out, &at, s->values + (u64)oldest * n, first * n);
    words_le(out, &at, s->values, (s->fill - first) * n);
}

u64 net_client_keyframe_size(const NetcodeClient* c) {
    u64 bytes = 4 + 8 + 4 + 4 + 4 + 4 + 16 + 4 + 4 + 4 + 16 + 8ull * NET_LINK_MAX_FRAGMENTS;
    for (u32 i = 0; i < c->pending_count; i++) bytes += 8 + (u64)c->pending[i].length;
    for (u32 i = 0; i < c->block_count; i++) bytes += 4 + (u64)c->blocks[i].length;
    if (c->fragments.count) bytes += c->fragments.used;
    for (u32 id = 1; id <= c->max_ghosts; id++) {
        const NetClientSlot* s = &c->slots[id];
        if (s->in_use && s->fill && s->values) bytes += 4ull * (7 + (u64)s->fill * (1 + c->types[s->type].value_count));
    }
    return bytes;
}

void net_client_keyframe_write(const NetcodeClient* c, NetBuf* b, Allocator* a) {
    net_client_keyframe_head_write(c, b, a);
    for (u32 id = 1; id <= c->max_ghosts; id++) net_client_keyframe_ghost_write(c, id, b, a);
}

// ---- Restore ----

// A bounded reader: every take checks the bytes left; a short read marks it failed.
struct KeyReader {
    const u8* p;
    u64 length;
    u64 at;
    u32 failed;
    u32 u32_next() {
        if (failed || length - at < 4) {
            failed = 1;
            return 0;
        }
        u32 c = 0;
        u32 v = (u32)net_read_le(p + at, &c, 4);
        at += 4;
        return v;
    }
    u64 u64_next() {
        u64 lo = u32_next();
        return lo | (u64)u32_next() << 32;
    }
    const u8* bytes(u64 n) {
        if (failed || length - at < n) {
            failed = 1;
            return nullptr;
        }
        const u8* out = p + at;
        at += n;
        return out;
    }
};

struct KeyHead {
    f32 dt;
    u64 now_us;
    u32 interp_tick;
    f32 interp_frac;
    u32 epoch, newest;
    u64 window[2];
    u32 blocks_finished;
    u32 pending_count;
    u32 pending_ticks[NET_CLIENT_PENDING];
    const u8* pending[NET_CLIENT_PENDING];
    u32 pending_lengths[NET_CLIENT_PENDING];
    u32 block_count;
    const u8* blocks[NET_CLIENT_BLOCKS];
    u32 block_lengths[NET_CLIENT_BLOCKS];
    u32 sequence, fragment_count, received, held;
    u32 offsets[NET_LINK_MAX_FRAGMENTS], lengths[NET_LINK_MAX_FRAGMENTS];
    const u8* pieces;
};

// Reads and checks the head; 0 when its layout does not hold.
static u32 head_read(KeyReader* r, KeyHead* h) {
    h->dt = bits_f32(r->u32_next());
    h->now_us = r->u64_next();
    h->interp_tick = r->u32_next();
    h->interp_frac = bits_f32(r->u32_next());
    h->epoch = r->u32_next();
    h->newest = r->u32_next();
    h->window[0] = r->u64_next();
    h->window[1] = r->u64_next();
    h->blocks_finished = r->u32_next();
    h->pending_count = r->u32_next();
    if (r->failed || h->epoch > 255 || h->pending_count > NET_CLIENT_PENDING) return 0;
    for (u32 i = 0; i < h->pending_count; i++) {
        h->pending_ticks[i] = r->u32_next();
        h->pending_lengths[i] = r->u32_next();
        h->pending[i] = r->bytes(h->pending_lengths[i]);
        // Receiving keeps them ascending, one a tick; the next snapshot is sorted in by that.
        if (i && net_tick_distance(h->pending_ticks[i], h->pending_ticks[i - 1]) <= 0) return 0;
    }
    h->block_count = r->u32_next();
    if (r->failed || h->block_count > NET_CLIENT_BLOCKS) return 0;
    for (u32 i = 0; i < h->block_count; i++) {
        h->block_lengths[i] = r->u32_next();
        h->blocks[i] = r->bytes(h->block_lengths[i]);
    }
    h->sequence = r->u32_next();
    h->fragment_count = r->u32_next();
    h->received = r->u32_next();
    h->held = r->u32_next();
    for (u32 k = 0; k < NET_LINK_MAX_FRAGMENTS; k++) {
        h->offsets[k] = r->u32_next();
        h->lengths[k] = r->u32_next();
    }
    if (r->failed || h->sequence > 0xFFFF || h->fragment_count > NET_LINK_MAX_FRAGMENTS) return 0;
    if (!h->fragment_count && (h->received || h->held)) return 0;
    if (h->received >> h->fragment_count) return 0;
    // Pieces lie end to end in the bytes held, so the received lengths add up to at most those
    // bytes: the joined message is sized by the bytes held, not by the lengths.
    u64 received_bytes = 0;
    for (u32 k = 0; k < h->fragment_count; k++) {
        if (!((h->received >> k) & 1)) continue;
        if ((u64)h->offsets[k] + h->lengths[k] > h->held) return 0;
        received_bytes += h->lengths[k];
    }
    if (received_bytes > h->held) return 0;
    h->pieces = h->fragment_count ? r->bytes(h->held) : nullptr;
    return !r->failed;
}

// One ghost record, checked against the client: index, type, state count and the bytes present.
struct KeyGhost {
    u32 id, type, spawn_tick, owned, named_tick, received, count;
    const u8* ticks;
    const u8* states;
};

static u32 ghost_read(KeyReader* r, const NetcodeClient* c, KeyGhost* g) {
    g->id = r->u32_next();
    g->type = r->u32_next();
    g->spawn_tick = r->u32_next();
    g->owned = r->u32_next();
    g->named_tick = r->u32_next();
    g->received = r->u32_next();
    g->count = r->u32_next();
    if (r->failed || g->id == 0 || g->id > c->max_ghosts || g->type >= c->type_count || g->owned > 1) return 0;
    if (g->count == 0 || g->count > NET_CLIENT_RING) return 0;
    g->ticks = r->bytes(4ull * g->count);
    g->states = r->bytes(4ull * g->count * c->types[g->type].value_count);
    return !r->failed;
}

static u32 read_word(const u8* p, u64 index) {
    u32 c = 0;
    return (u32)net_read_le(p + 4 * index, &c, 4);
}

u32 net_client_keyframe_restore(NetcodeClient* c, const u8* bytes, u64 length) {
    // Everything is checked before the client is touched.
    KeyReader r = {bytes, length, 0, 0};
    KeyHead h = {};
    if (!head_read(&r, &h)) return 0;
    const u64 ghosts_at = r.at;
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    // Each ghost once: two records of one slot cannot both be the client's state.
    u8* kept = (u8*)arena_push(scratch, (u64)c->max_ghosts + 1, 1, 1);
    for (KeyGhost g; r.at < length;) {
        if (!ghost_read(&r, c, &g) || kept[g.id]) {
            temp_scope_end(scope);
            return 0;
        }
        kept[g.id] = 1;
    }

    u32* newest = (u32*)arena_push(scratch, 4ull * (c->max_values ? c->max_values : 1), 4, 0);
    r.at = ghosts_at;
    for (KeyGhost g; r.at < length;) {
        ghost_read(&r, c, &g);
        NetClientSlot* s = &c->slots[g.id];
        if (s->in_use && (s->type != g.type || s->spawn_tick != g.spawn_tick || (s->owned != 0) != g.owned))
            net_client_slot_release(c, g.id);
        const u32 n = c->types[g.type].value_count;
        for (u32 w = 0; w < n; w++) newest[w] = read_word(g.states, (u64)(g.count - 1) * n + w);
        if (!s->in_use) net_client_slot_create(c, g.id, g.type, g.spawn_tick, g.owned, newest);
        s->head = g.count - 1;
        s->fill = g.count;
        s->steps = 0;
        for (u32 k = 0; k < g.count; k++) {
            s->ticks[k] = read_word(g.ticks, k);
            s->steps = k && s->ticks[k] == s->ticks[k - 1] + 1 ? s->steps + 1 : 1;
            for (u32 w = 0; w < n; w++) s->values[(u64)k * n + w] = read_word(g.states, (u64)k * n + w);
        }
        s->named_tick = 0;  // a scan stamp of the recorded client, meaningless to this one
        s->received = g.received;
        net_client_ghost_refresh(c, g.id);
    }
    // What the keyframe does not hold is not part of the client's state.
    for (u32 id = 1; id <= c->max_ghosts; id++)
        if (c->slots[id].in_use && !kept[id]) net_client_slot_release(c, id);
    temp_scope_end(scope);

    c->dt = h.dt;
    c->now_us = h.now_us;
    c->time.interp_tick = h.interp_tick;
    c->time.interp_frac = h.interp_frac;
    c->epoch = (u8)h.epoch;
    c->acked_tick = c->newest_snapshot_tick = h.newest;
    c->acked_window[0] = h.window[0];
    c->acked_window[1] = h.window[1];
    c->blocks_finished = h.blocks_finished;
    c->pending_count = 0;
    for (u32 i = 0; i < h.pending_count; i++) {
        if (!net_client_message_store(c->alloc, &c->pending[c->pending_count], h.pending[i], h.pending_lengths[i]))
            continue;
        c->pending[c->pending_count++].tick = h.pending_ticks[i];
    }
    c->block_count = 0;
    for (u32 i = 0; i < h.block_count; i++)
        c->block_count +=
            net_client_message_store(c->alloc, &c->blocks[c->block_count], h.blocks[i], h.block_lengths[i]);
    NetFragmentState* f = &c->fragments;
    f->count = 0;
    f->used = 0;
    if (h.fragment_count && h.held > f->capacity) {
        u8* grown = (u8*)net_alloc(c->alloc, h.held);
        net_free(c->alloc, f->pieces);
        f->pieces = grown;
        f->capacity = h.held;
    }
    f->sequence = (u16)h.sequence;
    f->received = h.received;
    memcpy(f->offsets, h.offsets, sizeof f->offsets);
    memcpy(f->lengths, h.lengths, sizeof f->lengths);
    if (h.fragment_count) {
        // A set whose pieces hold nothing yet may meet a client that never had room for one.
        if (h.held) memcpy(f->pieces, h.pieces, h.held);
        f->used = h.held;
        f->count = (u8)h.fragment_count;
    }
    return 1;
}
