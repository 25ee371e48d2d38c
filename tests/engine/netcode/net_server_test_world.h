// A netcode server over an ECS world for the server tests: two ghost types over one body component
// (a positioned "Walker" and an unpositioned "Marker"), spawning, moving and stepping on lanes.
#pragma once

#include <string.h>

#include <functional>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_server.h"
#include "lib/allocator_tlsf.h"
#include "lib/lane_test_util.h"
#include "lib/memory.h"

namespace net_server_test {

// A body: position (three f32) and a counter, packed as its four words.
struct SrvBody {
    f32 p[3];
    u32 n;
};

inline const u8 k_body_fields[4] = {0, 0, 0, 1};
inline const u8 k_body_classes[4] = {0, 0, 0, 1};
inline const NetComponentDesc k_body = {.name = "NetSrvBody",
                                        .type_hash = 0x51,
                                        .size = sizeof(SrvBody),
                                        .align = 4,
                                        .word_count = 4,
                                        .field_count = 2,
                                        .word_field = k_body_fields,
                                        .word_class = k_body_classes,
                                        .layout_hash = 0x52};
inline NET_GHOST(k_walker, .name = "Walker", .components = {&k_body}, .component_count = 1, .position = {1, 0, 0});
inline NET_GHOST(k_marker, .name = "Marker", .components = {&k_body}, .component_count = 1);
inline const NetGhostDesc* const k_server_types[2] = {&k_walker, &k_marker};
inline const NetcodeRegistry k_server_registry = {k_server_types, 2, nullptr, 0};

// A world, a big lazily committed heap for the server, and the server itself; `edit` changes
// the description (a 256 x 64 x 256 play space, 4 connections) before creation. The heap takes
// back what the server frees, as the runtime's does: a fuzz setup that opens and closes a
// connection per input runs for millions of inputs in constant memory.
struct ServerWorld {
    EcsWorld* world = ecs_world_create_default();
    TlsfHeap* heap;
    Allocator alloc;
    NetcodeServer* server = nullptr;
    u64 body = 0, ghost = 0;
    explicit ServerWorld(u32 max_ghosts = 1024, const std::function<void(NetcodeServerDesc*)>& edit = {}) {
        heap = tlsf_create_raw(QV_GB(8), QV_MB(1));
        tlsf_allocator(&alloc, heap);
        NetcodeServerDesc d = {};
        d.world = world;
        d.registry = &k_server_registry;
        d.max_ghosts = max_ghosts;
        d.max_connections = 4;
        d.alloc = &alloc;
        const f32 space[6] = {0, 0, 0, 256, 64, 256};
        memcpy(d.play_space, space, sizeof(space));
        if (edit) edit(&d);
        server = netcode_server_create(&d);
        body = server->types[0].component_ids[0];
        ghost = server->ghost_component;
    }
    ~ServerWorld() {
        netcode_server_destroy(server);
        ecs_world_destroy(world);
        tlsf_destroy(heap);
    }
    EcsEntity spawn(u32 type, f32 x, f32 z) {
        EcsEntity e = ecs_entity_create(world);
        SrvBody b = {{x, 1.0f, z}, 0};
        NetGhost g = {type, 0, 0, 0};
        ecs_set(world, e, body, &b);
        ecs_set(world, e, ghost, &g);
        return e;
    }
    void move(EcsEntity e, f32 dx, u32 n) {
        SrvBody b = *(SrvBody*)ecs_get(world, e, body);
        b.p[0] += dx;
        b.n = n;
        ecs_set(world, e, body, &b);
    }
    const NetGhost* ghost_of(EcsEntity e) { return (const NetGhost*)ecs_get(world, e, ghost); }
    void step(u32 tick, u32 lanes = 1) {
        lane_test::run_lanes(lanes, [&](u32) { netcode_server_step(server, tick); });
    }
    std::vector<u32> live() const {
        std::vector<u32> out;
        for (u32 l = 0; l < server->lanes; l++) {
            for (u32 i = 0; i < server->lane_live[l]; i++)
                out.push_back(server->live_ghosts[server->lane_start[l] + i]);
        }
        return out;
    }
};

}  // namespace net_server_test
