// A server with one lag-compensated ghost type ("Target", one interpolated body) beside the
// unpositioned marker, a sphere hitbox of radius 0.5 with tag 77, and one ready connection that
// acknowledges every snapshot it is sent: the lag tests' world.
#pragma once

#include <gtest/gtest.h>

#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_server_test_world.h"

namespace net_lag_test {

using namespace net_server_test;

inline void lag_body_lerp(void*, const void* from, const void* to, f32 t, f32, void* out) {
    const SrvBody *a = (const SrvBody*)from, *b = (const SrvBody*)to;
    SrvBody* o = (SrvBody*)out;
    for (u32 i = 0; i < 3; i++) o->p[i] = (b->p[i] - a->p[i]) * t + a->p[i];
    o->n = b->n;
}

inline const NetComponentDesc k_lag_body = {.name = "NetLagBody",
                                            .type_hash = 0x71,
                                            .size = sizeof(SrvBody),
                                            .align = 4,
                                            .word_count = 4,
                                            .field_count = 2,
                                            .word_field = k_body_fields,
                                            .word_class = k_body_classes,
                                            .interpolate = lag_body_lerp,
                                            .layout_hash = 0x72};
inline NET_GHOST(k_target, .name = "Target", .components = {&k_lag_body}, .component_count = 1, .position = {1, 0, 0},
                 .lag_compensation = 1);
inline const NetGhostDesc* const k_lag_types[2] = {&k_target, &k_marker};
inline const NetcodeRegistry k_lag_registry = {k_lag_types, 2, nullptr, 0};

// A server with one lag-compensated type (a sphere hitbox of radius 0.5) and one ready connection
// that acknowledges every snapshot it is sent.
struct LagWorld : ServerWorld {
    u32 row;
    u8 buffer[2048];
    explicit LagWorld(u32 net_interval = 1, f32 chunk_size = 0)
        : ServerWorld(1024,
                      [=](NetcodeServerDesc* d) {
                          d->registry = &k_lag_registry;
                          d->lag.net_interval = net_interval;
                          d->chunk_size = chunk_size;
                      }),
          row(net_server_connection_open(server)) {
        conn()->hello_seen = conn()->ready = 1;
        NetLagHitbox hb = {};
        hb.shape.type = ColliderType_Sphere;
        hb.shape.sphere = {{0, 0, 0}, 0.5f};
        hb.rotation[3] = 1;
        hb.tag = 77;
        EXPECT_EQ(netcode_server_lag_hitboxes(server, 0, &hb, 1), 1u);
    }
    NetServerConnection* conn() { return &server->connections[row]; }
    // One tick: the game's step, a snapshot, and the client's acknowledgement of it.
    void tick(u32 t) {
        step(t);
        ASSERT_GT(net_server_snapshot_write(server, row, buffer, sizeof buffer), 0u);
        conn()->acked_tick = t;
        conn()->acked_mask[0] = conn()->acked_mask[1] = ~0ull;
    }
    void view(const NetLagViewRecord& r) { net_lag_view_ring(server, row)[r.tick & 63] = r; }
    // A target at x = 10 + t in tick t along z = 50, through tick 20.
    EcsEntity walk_target() {
        EcsEntity target = spawn(0, 11, 50);
        tick(1);
        for (u32 t = 2; t <= 20; t++) {
            move(target, 1, t);
            tick(t);
        }
        return target;
    }
};

}  // namespace net_lag_test
