// The registry of the load generator tests and fuzz entry: a positioned "Bot" ghost type over the
// server tests' body with a two-word input (a coded axis and a raw button word, both absolute) and
// the server tests' unpositioned "Marker"; a load generator made for it with no socket open, whose
// first player and lane the readers can be driven with directly; the bots' input pattern and
// callback; and snapshots crafted field by field.
#pragma once

#include <string.h>

#include <atomic>
#include <functional>
#include <vector>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_loadgen.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "net_server_test_world.h"

namespace net_loadgen_test {

struct BotInput {
    u32 axis;
    u32 buttons;
};
inline const u8 k_bot_fields[2] = {0, 1};
inline const u8 k_bot_classes[2] = {0, 1};
inline NET_INPUT(k_bot_input, .name = "NetBotInput", .type_hash = 0x81, .size = sizeof(BotInput), .align = 4,
                 .word_count = 2, .field_count = 2, .word_field = k_bot_fields, .word_class = k_bot_classes,
                 .layout_hash = 0x82);
inline NET_GHOST(k_bot, .name = "Bot", .components = {&net_server_test::k_body}, .component_count = 1,
                 .position = {1, 0, 0}, .input = &k_bot_input);
inline const NetGhostDesc* const k_bot_types[2] = {&k_bot, &net_server_test::k_marker};
inline const NetcodeRegistry k_bot_registry = {k_bot_types, 2, nullptr, 0};
inline NET_GHOST(k_bot_lag, .name = "Bot", .components = {&net_server_test::k_body}, .component_count = 1,
                 .position = {1, 0, 0}, .input = &k_bot_input, .lag_compensation = 1);
inline const NetGhostDesc* const k_bot_lag_types[2] = {&k_bot_lag, &net_server_test::k_marker};
inline const NetcodeRegistry k_bot_lag_registry = {k_bot_lag_types, 2, nullptr, 0};

inline const u8 k_key[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// A load generator over the registry, nothing opened: readers and writers run on player 0, lane 0.
struct Offline {
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    NetEndpointDesc net = {};
    NetLoadgen* g = nullptr;
    explicit Offline(u32 sight, const std::function<void(NetLoadgenDesc*)>& edit = {}) {
        arena_allocator(&alloc, arena);
        net_endpoint_desc_default(&net);
        NetLoadgenDesc d = {};
        d.players = 1;
        d.lanes = 1;
        d.net = &net;
        d.key = k_key;
        d.registry = &k_bot_registry;
        d.sight = sight;
        if (edit) edit(&d);
        g = net_loadgen_create(&d, &alloc);
    }
    ~Offline() {
        net_loadgen_destroy(g);
        arena_destroy(arena);
    }
    NetLoadgenPlayer* p() { return &g->players[0]; }
    NetLoadgenLane* lane() { return &g->lanes[0]; }
    u32 decode(const u8* m, u32 n) { return net_loadgen_decode_snapshot(g, lane(), p(), m, n); }
};

// What the bots' input callback saw: calls, calls that knew the own ghost, views out of order.
struct InputLog {
    std::atomic<u32> calls{0}, with_own{0}, unordered{0};
};

// The input pattern: the axis names the tick and the player, the buttons cycle with both.
inline BotInput pattern(u32 tick, u32 player) {
    return {tick * 3 + player, (tick + player) & 15};
}

inline f32 distance2(const NetLoadgenView* a, const NetLoadgenView* b) {
    const f32 dx = a->x - b->x, dy = a->y - b->y, dz = a->z - b->z;
    return dx * dx + dy * dy + dz * dz;
}

inline void bot_input(void* user, const NetLoadgenInputContext* c, void* out) {
    InputLog* log = (InputLog*)user;
    log->calls++;
    if (c->own) log->with_own++;
    for (u32 k = 1; c->own && k < c->view_count; k++) {
        const NetLoadgenView* v = c->views;
        if (v[k].has_position && v[k - 1].has_position && distance2(c->own, &v[k]) < distance2(c->own, &v[k - 1]))
            log->unordered++;
    }
    *(BotInput*)out = pattern(c->tick, c->player);
}


// A snapshot (or block) written field by field; payloads are spawn records and values coded
// against no baseline by the real ghost coder.
struct Crafted {
    u8 buffer[2048];
    BitWriter w;
    u32 tick;
    Crafted(u32 at, u8 epoch = 0, u32 resync = 0, u8 first = 1) : tick(at) {
        bit_writer_init(&w, buffer, sizeof buffer);
        bit_writer_write(&w, first, 8);
        bit_writer_write(&w, at, 32);
        bit_writer_write(&w, epoch, 8);
        bit_writer_write(&w, 0, 1);
        bit_writer_write(&w, resync, 1);
        net_write_v1(&w, 0);  // scenes
    }
    Crafted& removals(std::vector<u32> ids) {
        net_write_v1(&w, (u32)ids.size());
        u32 previous = 0;
        for (u32 id : ids) net_write_v1(&w, id - previous - 1), previous = id;
        return *this;
    }
    Crafted& chunk_removals(std::vector<std::pair<u32, u32>> pairs) {  // (id, spawn tick)
        net_write_v1(&w, (u32)pairs.size());
        u32 previous = 0;
        for (auto [id, spawn] : pairs) {
            net_write_v1(&w, id - previous);
            net_write_v1(&w, (u32)net_tick_distance(tick, spawn));
            previous = id;
        }
        return *this;
    }
    Crafted& count(u32 n) {
        bit_writer_write(&w, n, 16);
        return *this;
    }
    Crafted& group(u32 n, u32 kind = 0) {
        bit_writer_write(&w, kind, 1);
        for (u32 k = 0; k < 3; k++) net_write_v1(&w, 0);
        net_write_v1(&w, n);
        return *this;
    }
    // One entry without baselines: gap, length, spawn record, the type's words against zeros.
    Crafted& spawn(const NetLoadgen* g, u32 gap, u32 type, u32 spawn_tick, u32 owner, u32 value) {
        const u32 words[4] = {value, value + 1, value + 2, value + 3};
        return spawn_words(g, gap, type, spawn_tick, owner, words);
    }
    Crafted& spawn_words(const NetLoadgen* g, u32 gap, u32 type, u32 spawn_tick, u32 owner, const u32 values[4]) {
        u8 bytes[256];
        BitWriter p;
        bit_writer_init(&p, bytes, sizeof bytes);
        net_write_v1(&p, type);
        net_write_v1(&p, (u32)net_tick_distance(tick, spawn_tick));
        bit_writer_write(&p, owner, 1);
        const NetGhostType* t = &g->ghost_types[type];
        u32 words[8] = {values[0], values[1], values[2], values[3], 0, 0, 0, 0};
        u32 scratch[30];
        const NetBaselineWeights none = {};
        net_ghost_encode(t, net_ghost_audience(t, owner), words, &none, &p, scratch);
        const u32 bits = bit_writer_bits(&p);
        bit_writer_flush(&p);
        net_write_v1(&w, gap);
        net_write_v1(&w, bits);
        net_bits_copy(&w, bytes, bits);
        return *this;
    }
    std::vector<u8> done() {
        const u32 n = bit_writer_flush(&w);
        return std::vector<u8>(buffer, buffer + n);
    }
};

inline u32 feed(Offline& o, const std::vector<u8>& m) {
    return o.decode(m.data(), (u32)m.size());
}

}  // namespace net_loadgen_test
