// The registry of the load generator tests and fuzz entry: a positioned "Bot" ghost type over the
// server tests' body with a two-word input (a coded axis and a raw button word, both absolute) and
// the server tests' unpositioned "Marker"; and a load generator made for it with no socket open,
// whose first player and lane the readers can be driven with directly.
#pragma once

#include <string.h>

#include "engine/netcode/net_loadgen.h"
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
    explicit Offline(u32 sight, void (*edit)(NetLoadgenDesc*) = nullptr) {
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

}  // namespace net_loadgen_test
