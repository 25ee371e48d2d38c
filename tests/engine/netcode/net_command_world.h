// Command packets between a client record and a server for the netcode tests and the fuzz entry:
// a "Pilot" ghost type over the server tests' body with a two-word input (a coded axis and a raw
// button word, with its input system and check), in a registry with or without lag compensation;
// a client record over the same registry; and a server world with one ready connection that owns
// pilots.
#pragma once

#include <string.h>

#include <vector>

#include "engine/netcode/net_client.h"
#include "engine/netcode/net_lag.h"
#include "net_server_test_world.h"

namespace net_command_test {

using net_server_test::k_body;

inline const u8 k_cmd_fields[2] = {0, 1};
inline const u8 k_cmd_classes[2] = {0, 1};   // an axis (coded) and buttons (raw)
inline const u8 k_cmd_relative[2] = {1, 0};  // the axis counts up: the game takes its steps
// The game knows buttons 0 to 15: a larger buttons word is reported.
inline u32 k_cmd_validate(const void* value) {
    return ((const u32*)value)[1] > 15;
}
inline void k_cmd_body(EcsIter* run);
inline NET_INPUT(k_cmd, .name = "NetCmdInput", .type_hash = 0x71, .size = 8, .align = 4, .word_count = 2,
                 .field_count = 2, .word_field = k_cmd_fields, .word_class = k_cmd_classes, .layout_hash = 0x72,
                 .word_relative = k_cmd_relative, .validate = k_cmd_validate, .body = k_cmd_body);
inline void k_cmd_body(EcsIter* run) {
    net_input_apply(run, &k_cmd);
}
inline NET_GHOST(k_pilot, .name = "Pilot", .components = {&k_body}, .component_count = 1, .input = &k_cmd);
inline NET_GHOST(k_pilot_lag, .name = "Pilot", .components = {&k_body}, .component_count = 1, .position = {1, 0, 0},
                 .input = &k_cmd, .lag_compensation = 1);
inline const NetGhostDesc* const k_pilot_types[2] = {&k_pilot, &net_server_test::k_marker};
inline const NetGhostDesc* const k_pilot_lag_types[2] = {&k_pilot_lag, &net_server_test::k_marker};
inline const NetcodeRegistry k_pilot_registry = {k_pilot_types, 2, nullptr, 0};
inline const NetcodeRegistry k_pilot_lag_registry = {k_pilot_lag_types, 2, nullptr, 0};

// A client record over a registry (v1 codes, no world): clocks stopped, history of 4.
struct TestClient {
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    NetGhostType types[2];
    NetcodeClient c = {};
    explicit TestClient(const NetcodeRegistry* registry = &k_pilot_registry) {
        arena_allocator(&alloc, arena);
        net_ghost_types_register(types, registry->ghost_types, 2, nullptr, &alloc);
        c.alloc = &alloc;
        c.registry = registry;
        c.types = types;
        c.type_count = 2;
        c.max_ghosts = 1024;
        c.tick_rate = 60;
        c.net_interval = 1;
        c.history_count = 4;
        c.time_config = net_time_config_default(0);
        c.lag_compensated = registry->ghost_types[0]->lag_compensation;
        if (c.lag_compensated) c.views = (NetLagViewRecord*)arena_push(arena, sizeof(NetLagViewRecord) * 64, 16, 1);
    }
    ~TestClient() {
        net_client_owned_free(&c);
        net_ghost_types_free(types, 2, &alloc);
        arena_destroy(arena);
    }
    // Clocks running with the given predicted tick and fraction (no input delay).
    void clocks(u32 predicted, f32 fraction) {
        c.time.started = 1;
        c.time.predicted_tick = predicted;
        c.time.predicted_frac = fraction;
    }
    void input(u32 owned, u32 tick, u32 axis, u32 buttons) {
        const u32 words[2] = {axis, buttons};
        net_client_input_store(&c, &c.owned[owned], tick, words);
    }
    std::vector<u8> packet(u32 capacity = 1200) {
        std::vector<u8> out(capacity);
        out.resize(net_command_packet_write(&c, out.data(), capacity));
        return out;
    }
};

// A server over the pilot registry with one ready connection (epoch 0) and `pilots` pilots owned
// by it, stepped to tick 1.
struct CommandWorld : net_server_test::ServerWorld {
    u32 row;
    std::vector<EcsEntity> pilots;
    explicit CommandWorld(u32 count = 2, const NetcodeRegistry* registry = &k_pilot_registry)
        : ServerWorld(1024, [registry](NetcodeServerDesc* d) { d->registry = registry; }) {
        row = net_server_connection_open(server);
        conn()->hello_seen = conn()->ready = 1;
        for (u32 i = 0; i < count; i++) {
            pilots.push_back(spawn(0, 10.0f + i, 10));
            set_owner(i, row + 1);
        }
        step(1);
    }
    // A change the server's next step takes in (the component is written, not poked).
    void set_owner(u32 pilot, u32 owner) {
        NetGhost g = *ghost_of(pilots[pilot]);
        g.owner = owner;
        ecs_set(world, pilots[pilot], ghost, &g);
    }
    NetServerConnection* conn() { return &server->connections[row]; }
    u32 id_of(u32 pilot) { return ghost_of(pilots[pilot])->id; }
    const NetGhostRecord* record(u32 pilot) { return &server->ghosts[id_of(pilot)]; }
    // The stored input of the pilot for tick (its slot must hold exactly that tick), or null.
    const u32* stored(u32 pilot, u32 tick) {
        const u32* ring = net_ghost_input_ring(server, id_of(pilot));
        if (!ring || ring[tick % 64] != tick) return nullptr;
        return ring + 64 + 2ull * (tick % 64);
    }
    void receive(const std::vector<u8>& p) { net_server_receive_commands(server, row, p.data(), (u32)p.size()); }
    // A client owning this world's pilots as the server knows them.
    void own_all(TestClient* client) {
        for (u32 i = 0; i < pilots.size(); i++) net_client_owned_add(&client->c, id_of(i), record(i)->spawn_tick, 0, 0);
    }
};

}  // namespace net_command_test
