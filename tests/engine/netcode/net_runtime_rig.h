// Runtimes for the runtime tests: a server, host or local host and client runtimes in one process,
// each with its own worlds and a big lazily committed arena, stepped frame by frame on two lanes
// until a condition holds or a wall-clock deadline passes.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_runtime.h"
#include "lib/lane_test_util.h"
#include "lib/memory.h"
#include "net_server_test_world.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"

namespace net_runtime_test {

// One raw word, as a game's chat line number or a door's open request.
inline const u8 k_note_classes[1] = {1};
inline NET_RPC(k_note, .name = "NetRtNote", .type_hash = 0x7701, .size = 4, .align = 4, .word_count = 1,
               .word_class = k_note_classes);
inline const NetComponentDesc* const k_rpcs[1] = {&k_note};
inline const NetcodeRegistry k_registry = {net_server_test::k_server_types, 2, k_rpcs, 1};

constexpr u32 k_lanes = 2;
constexpr f32 k_dt = 1.0f / 60;

// A world made inside a scope of the frame's lanes, so it has a command buffer for each.
inline EcsWorld* lane_world() {
    EcsWorld* w = nullptr;
    lane_test::run_lanes(k_lanes, [&](u32) {
        if (is_main_thread()) w = ecs_world_create_default();
    });
    return w;
}

struct Runtime {
    Arena* arena = arena_create_raw(QV_GB(8), 0);
    Allocator alloc;
    EcsWorld* world = lane_world();
    EcsWorld* server_world = nullptr;
    NetcodeRuntime* rt = nullptr;
    std::function<void(EcsWorld*)> on_tick;  // the game's tick function
    u32 ticks_seen = 0;

    Runtime() { arena_allocator(&alloc, arena); }
    ~Runtime() {
        netcode_shutdown(rt);
        lane_test::run_lanes(k_lanes, [&](u32) {
            if (!is_main_thread()) return;
            if (server_world) ecs_world_destroy(server_world);
            ecs_world_destroy(world);
        });
        arena_destroy(arena);
    }
    static void tick(void* user, EcsWorld* w) {
        Runtime* r = (Runtime*)user;
        if (w == r->simulated()) r->ticks_seen++;
        if (r->on_tick && w == r->simulated()) r->on_tick(w);
    }
    EcsWorld* simulated() const { return server_world ? server_world : world; }
    // A descriptor for the role on 127.0.0.1 with a free port and four connections.
    NetcodeDesc desc(u32 role) {
        NetcodeDesc d = {};
        d.role = role;
        d.world = world;
        if (role == NETCODE_HOST) d.server_world = server_world = lane_world();
        d.registry = &k_registry;
        d.tick_fn = tick;
        d.tick_user = this;
        d.protocol_id = 0x5156;
        d.server.bind_address = "127.0.0.1";
        d.server.desc.max_connections = 4;
        const f32 space[6] = {0, 0, 0, 256, 64, 256};
        memcpy(d.server.desc.play_space, space, sizeof(space));
        d.alloc = &alloc;
        return d;
    }
    // A client's descriptor joining with `ticket` (which must outlive the start).
    NetcodeDesc client_desc(const std::vector<u8>& ticket) {
        NetcodeDesc d = desc(NETCODE_CLIENT);
        d.client.ticket = ticket.data();
        d.client.ticket_len = (u32)ticket.size();
        return d;
    }
    // Made on the main lane of a scope as wide as the frame's, as the engine does, so that what is
    // sized per lane (a recording server's symbol counters) has every lane.
    bool start(const NetcodeDesc& d) {
        lane_test::run_lanes(k_lanes, [&](u32) {
            if (is_main_thread()) rt = netcode_init(&d);
        });
        return rt != nullptr;
    }
    void frame(f32 dt = k_dt) {
        lane_test::run_lanes(k_lanes, [&](u32) { netcode_update(rt, dt); });
    }
    EcsEntity spawn(u32 type, f32 x, u32 owner = 0) {
        EcsWorld* w = simulated();
        NetcodeServer* s = rt->server;
        const EcsEntity e = ecs_entity_create(w);
        net_server_test::SrvBody b = {{x, 1.0f, 8.0f}, 0};
        NetGhost g = {type, 0, 0, owner};
        ecs_set(w, e, s->types[0].component_ids[0], &b);
        ecs_set(w, e, s->ghost_component, &g);
        return e;
    }
    // A ticket for the player on this runtime's server, for a client runtime to join.
    std::vector<u8> ticket(u64 player) {
        std::vector<u8> out(1024);
        NetcodeTicketRequest request = {};
        request.player_id = player;
        out.resize(netcode_ticket_write(rt, &request, out.data(), (u32)out.size()));
        return out;
    }
};

// A link simulation preset by name, and two profiles compared byte for byte.
inline NetSimProfile sim_preset(const char* name) {
    u32 index = 0;
    EXPECT_EQ(net_sim_profile_by_name(name, &index), 1) << name;
    return *net_sim_profile((i32)index);
}
inline bool sim_same(const NetSimProfile& a, const NetSimProfile& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Steps every runtime one frame at a time until done() or 30 s have passed; true when done.
inline bool run_until(const std::vector<Runtime*>& runtimes, const std::function<bool()>& done, f32 dt = k_dt,
                      u64 max_frames = ~0ull) {
    const u64 deadline = os_now_ns() + 30000000000ull;
    for (u64 frame = 0; frame < max_frames && os_now_ns() < deadline; frame++) {
        for (Runtime* r : runtimes) r->frame(dt);
        if (done()) return true;
    }
    return done();
}

// Frames a server at the pace of the wall clock (4 ms apart at least, dt the time since the last,
// at most 0.1 s), as a deployed server runs, so that players keeping time by the wall clock (bots)
// agree with its ticks; every player that joins gets a ghost of type 0 that it owns.
struct WallPaced {
    Runtime* server;
    u64 last_ns = 0;
    std::vector<u64> spawned_for;
    explicit WallPaced(Runtime* paced) : server(paced) {}
    void frame() {
        u64 now = os_now_ns();
        if (last_ns && now - last_ns < 4000000) {
            os_sleep_us((4000000 - (now - last_ns)) / 1000);
            now = os_now_ns();
        }
        const f32 dt = last_ns ? (f32)((now - last_ns) / 1e9) : k_dt;
        last_ns = now;
        server->frame(dt < 0.1f ? dt : 0.1f);
        NetcodeRuntime* rt = server->rt;
        if (!rt->conn_entities) return;
        spawned_for.resize(rt->max_connections, 0);
        for (u32 row = 0; row < rt->max_connections; row++) {
            const u64 e = rt->conn_entities[row];
            if (!e || spawned_for[row] == e) continue;
            server->spawn(0, 4.0f * row, row + 1);
            spawned_for[row] = e;
        }
    }
};

// The player id texts of the server's joined connections.
inline std::vector<std::string> player_names(const Runtime& server) {
    std::vector<std::string> out;
    for (u32 n = 0; n < server.rt->max_connections; n++) {
        if (!server.rt->conn_entities[n]) continue;
        NetPlayerIdentity who = {};
        netcode_connection_identity(server.rt, n, &who);
        out.push_back(who.id ? std::string((const char*)who.id, who.id_length) : "");
    }
    return out;
}

// An IP literal with its port.
inline OsNetAddress rig_address(const char* ip, u16 port) {
    OsNetAddress a;
    EXPECT_TRUE(os_net_address_parse(ip, port, &a)) << ip;
    return a;
}

// 1 when a captured line holds the text.
inline bool has_line(const TestLogCapture& log, const std::string& text) {
    for (const auto& l : log.lines) {
        if (l.message.find(text) != std::string::npos) return true;
    }
    return false;
}

// The client runtime holds every ghost of the server once both have run a while.
inline bool client_holds(Runtime& server, Runtime& client, const std::vector<EcsEntity>& ghosts) {
    NetcodeClient* c = netcode_client(client.rt);
    if (!c || netcode_state(client.rt) != NETCODE_RUNNING) return false;
    for (EcsEntity e : ghosts) {
        const NetGhost* g = (const NetGhost*)ecs_get(server.simulated(), e, server.rt->server->ghost_component);
        if (!g || !g->id || netcode_client_ghost_info(c, g->id, nullptr) != 1) return false;
    }
    return true;
}

}  // namespace net_runtime_test
