// Linear movers in far chains, shared by the far-field bytes test and the netcode bench: ghosts on
// straight lines at constant, seeded speeds over a 4 km square, each carrying one far value word
// that never changes. Every far period each far chain gets its next version; the figures are the
// bytes a client that holds every previous version receives (delta payloads and part headers),
// from the second version on, and the same positions sent whole once a second (3 f32 a ghost)
// through ZSTD_compress level 1, the peer. No test framework: benches include it too.
#pragma once

#include <string.h>
#include <zstd.h>

#include <chrono>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_ghost.h"
#include "lib/memory.h"

namespace net_field_movers {

inline const u8 k_tag_fields[1] = {0};
inline const u8 k_tag_classes[1] = {1};
inline const NetComponentDesc k_tag = {.name = "NetFieldTag",
                                       .type_hash = 0x7461,
                                       .size = 4,
                                       .align = 4,
                                       .word_count = 1,
                                       .field_count = 1,
                                       .word_field = k_tag_fields,
                                       .word_class = k_tag_classes,
                                       .layout_hash = 0x7462};
inline NET_GHOST(k_mover, .name = "FieldMover", .components = {&k_tag}, .component_count = 1, .far_components = 1);

struct Figures {
    u64 ghosts = 0;
    u64 seconds = 0;      // steady versions counted (one a far period)
    u64 field_bytes = 0;  // delta payloads and part headers over those versions
    u64 zstd_bytes = 0;   // the same positions whole through ZSTD_compress level 1, once a second
    f64 encode_ns = 0;    // building every chain's version, summed over the counted versions
};

// lanes > 1: each version's chains are split over that many lanes by run_lanes(lanes, fn(lane)).
template <typename RunLanes>
inline Figures run(u32 ghosts, u32 seconds, u32 lanes, RunLanes run_lanes) {
    EcsWorld* world = ecs_world_create_default();
    Arena* arena = arena_create_raw(QV_GB(4), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    NetGhostType type = {};
    const NetGhostDesc* descs[1] = {&k_mover};
    net_ghost_types_register(&type, descs, 1, world, &alloc);
    NetFieldSettings settings;
    settings.field = 1;
    const f32 space[6] = {0, 0, 0, 4096, 64, 4096};
    NetFieldLayout l;
    net_field_layout_make(&l, &settings, space, ghosts);
    const u32 chains = l.far_chains;
    std::vector<NetFieldSample> held((u64)chains * 64), out((u64)chains * 64);
    std::vector<u32> held_values((u64)chains * 64), values((u64)ghosts + 1, 5);
    std::vector<NetFieldFarState> states(chains);
    for (u32 r = 0; r < chains; r++) states[r] = {0, &held[64ull * r], &held_values[64ull * r], 1};
    std::vector<f32> p0(3ull * (ghosts + 1)), v(3ull * (ghosts + 1));
    u64 seed = 0x9E3779B97F4A7C15ull;
    auto next = [&]() {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return (f32)(seed >> 40) / (f32)(1u << 24);
    };
    for (u32 g = 1; g <= ghosts; g++) {
        p0[3 * g] = 200 + 3600 * next(), p0[3 * g + 1] = 1, p0[3 * g + 2] = 200 + 3600 * next();
        v[3 * g] = 0.1f * (next() - 0.5f), v[3 * g + 1] = 0, v[3 * g + 2] = 0.1f * (next() - 0.5f);
    }
    std::vector<u64> bytes(lanes, 0);
    std::vector<std::vector<u8>> dbuf(lanes, std::vector<u8>(65536)), ubuf(lanes, std::vector<u8>(65536));
    Figures fig;
    fig.ghosts = ghosts;
    std::vector<f32> whole(3ull * ghosts);
    std::vector<u8> packed(ZSTD_compressBound(whole.size() * 4));
    for (u32 s = 0; s <= seconds; s++) {
        const u32 tick = l.far_period * (s + 1);
        auto lane_fn = [&](u32 lane) {
            u64 sum = 0;
            for (u32 r = lane; r < chains; r += lanes) {
                NetFieldFarSlot slots[64] = {};
                for (u32 k = 0; k < 64; k++) {
                    const u32 g = 64 * r + k;
                    if (!g || g > ghosts) continue;
                    slots[k].carried = 1;
                    slots[k].values = &values[g];
                    for (u32 a = 0; a < 3; a++) {
                        slots[k].velocity[a] = v[3 * g + a];
                        slots[k].position[a] = p0[3 * g + a] + v[3 * g + a] * (f32)tick;
                    }
                }
                BitWriter d, u;
                bit_writer_init(&d, dbuf[lane].data(), 65536);
                bit_writer_init(&u, ubuf[lane].data(), 65536);
                net_field_far_version(&l, nullptr, slots, &type, &states[r], tick, &d, &u, &out[64ull * r]);
                net_field_far_commit(&states[r], slots, &type, &out[64ull * r]);
                // The part's header as a message carries it: kind, chain step, ages, bit count.
                u8 h[32];
                BitWriter hw;
                bit_writer_init(&hw, h, sizeof h);
                NetFieldPartHeader ph = {};
                ph.kind = NET_FIELD_PART_DELTA, ph.chain = r, ph.base_age = l.far_period, ph.bits = bit_writer_bits(&d);
                u32 prev = r ? r - 1 : 0;
                net_field_write_part_header(&hw, &ph, &prev);
                sum += (bit_writer_bits(&d) + 7) / 8 + bit_writer_bits(&hw) / 8;
            }
            bytes[lane] = sum;
        };
        auto t0 = std::chrono::steady_clock::now();
        if (lanes > 1)
            run_lanes(lanes, lane_fn);
        else
            lane_fn(0);
        auto t1 = std::chrono::steady_clock::now();
        if (s == 0) continue;  // the first version is every chain's first: a joining client's full state
        fig.seconds++;
        fig.encode_ns += (f64)std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        for (u64 b : bytes) fig.field_bytes += b;
        for (u32 g = 1; g <= ghosts; g++)
            for (u32 a = 0; a < 3; a++) whole[3ull * (g - 1) + a] = p0[3 * g + a] + v[3 * g + a] * (f32)tick;
        fig.zstd_bytes += ZSTD_compress(packed.data(), packed.size(), whole.data(), whole.size() * 4, 1);
    }
    net_ghost_types_free(&type, 1, &alloc);
    ecs_world_destroy(world);
    arena_destroy(arena);
    return fig;
}

}  // namespace net_field_movers
