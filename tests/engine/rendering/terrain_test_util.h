// Test helpers for the terrain: a system over an arena, analytic and seeded heightmaps, chunks from
// raw heights, builds on a chosen number of lanes, and cooked terrain blobs with their textures.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/assets/asset_terrain.h"
#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/rendering/terrain.h"
#include "lib/blob_asset.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "lib/rng.h"
#include "support/test_main_thread.h"

namespace terrain_test {

// A terrain system whose memory comes from an arena of its own.
struct System {
    Arena* arena = nullptr;
    Allocator alloc = {};
    TerrainSystem* s = nullptr;
    explicit System(TerrainSystemDesc d = {}) {
        arena = arena_create(QV_GB(4), QV_MB(1), __FILE__, __LINE__);
        arena_allocator(&alloc, arena);
        s = terrain_create(&alloc, &d);
    }
    ~System() {
        terrain_destroy(s);
        arena_destroy(arena);
    }
    // A chunk over raw heights that must outlive it.
    u32 add(const std::vector<u16>& h, u32 res, f32 width, f32 depth, f32 scale, f32 ox = 0, f32 oz = 0, f32 base = 0) {
        TerrainChunkDesc d = {};
        d.heights = h.data();
        d.resolution = res;
        d.world_width = width;
        d.world_depth = depth;
        d.height_scale = scale;
        d.origin[0] = ox;
        d.origin[1] = oz;
        d.height_base = base;
        return terrain_chunk_add(s, &d);
    }
};

inline std::vector<u16> heights_of(u32 res, u16 (*f)(u32 x, u32 z, u32 res)) {
    std::vector<u16> h((size_t)res * res);
    for (u32 z = 0; z < res; z++)
        for (u32 x = 0; x < res; x++) h[(size_t)z * res + x] = f(x, z, res);
    return h;
}

inline std::vector<u16> random_heights(u32 res, u64 seed) {
    Pcg32 g;
    pcg32_seed(&g, seed, 7);
    std::vector<u16> h((size_t)res * res);
    // Smooth hills plus noise, so that errors differ by level.
    for (u32 z = 0; z < res; z++)
        for (u32 x = 0; x < res; x++) {
            f32 v = 30000 + 12000 * sinf((f32)x * 0.13f) * cosf((f32)z * 0.07f);
            h[(size_t)z * res + x] = (u16)(v + (f32)pcg32_range_u32(&g, 0, 4000));
        }
    return h;
}

inline std::function<void(u32)>& lane_fn() {
    static std::function<void(u32)> fn;
    return fn;
}

// terrain_update on `lanes` lanes of their own.
inline void update_on_lanes(TerrainSystem* s, u32 lanes) {
    LanePlan plan = {};
    plan.lanes = lanes;
    plan.threads = lanes;
    lane_fn() = [s](u32) { terrain_update(s, nullptr); };
    mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32 slot) { lane_fn()(slot); });
    lane_fn() = nullptr;
}

}  // namespace terrain_test
