// The CPU twin of the scatter programs: the 32-bit mixes against values computed independently,
// one blade traced through its hash from negative and large lattice coordinates, blade counts,
// ring fades, density and ground sampling, the output capacity, and the mesh scatter's sub-cells,
// counts, culling and capacity.
#include <math.h>
#include <string.h>

#include <set>
#include <vector>

#include "grass_test_util.h"

namespace {

TEST(GrassScatter, mixes_wrap_in_32_bits) {
    // Reference values from an independent arbitrary-precision computation masked to 32 bits.
    struct Case {
        u32 x, t, m;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1, 0x042741d6u, 0x688990c0u},
        {0x80000000u, 0x39726c96u, 0xcc4b4124u},
        {0xFFFFFFFFu, 0x127f588fu, 0x6768824au},
        {123456789u, 0x09a9e661u, 0xa8f1db88u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grass_hash_t(c.x), c.t) << c.x;
        EXPECT_EQ(grass_hash_m(c.x), c.m) << c.x;
    }
}

GrassBladeScatterParams blade_params(f32 cx, f32 cz) {
    GrassBladeScatterParams p = {};
    p.camera_xz[0] = cx;
    p.camera_xz[1] = cz;
    p.lattice_size = 1;
    p.lod0_blades_per_cell = 8;
    p.blade_height_min = 0.4f, p.blade_height_max = 0.75f;
    p.blade_width_min = 0.02f, p.blade_width_max = 0.045f;
    p.blade_bend_min = 0.05f, p.blade_bend_max = 0.3f;
    p.height_base = 2;
    p.out_capacity = 1u << 20;
    return p;
}

f32 half_to_f32(u32 h) {
    u32 e = (h >> 10) & 31, m = h & 1023;
    f32 v = e ? ldexpf((f32)(m | 1024), (i32)e - 25) : ldexpf((f32)m, -24);
    return (h & 0x8000) ? -v : v;
}

// Lattice cell (-3, 70000), blade 5 of its cell: gx · 73856093 and gz · 19349663 overflow a signed
// product; the hash is the wrapped unsigned one (h1 = 0x779f4c91, h2 = 0xebf55ffc).
TEST(GrassScatter, a_blade_is_placed_from_its_world_lattice_hash) {
    GrassBladeScatterParams p = blade_params(-3, 70000);
    GrassTile tile = {-3, 70000, 8, 8, 1, 0, 10, 0};
    GrassBladeCandidate c;
    ASSERT_EQ(grass_blade_scatter_lane(&p, &tile, 5, nullptr, &c), 1u);
    EXPECT_FLOAT_EQ(c.x, -3 + (0x4c91 * 2.0f / 65535.0f - 0.5f));
    EXPECT_NEAR(c.z, 70000 + (0x779f * 2.0f / 65535.0f - 0.5f), 0.01f);
    EXPECT_EQ(c.y, 2.0f);
    EXPECT_EQ(c.q0_height & 0xFFFF, (u32)(0xfc / 255.0f * 65535.0f + 0.5f));
    EXPECT_NEAR(half_to_f32(c.q0_height >> 16), 0.4f + 0x5f / 255.0f * 0.35f, 1e-3f);
    // Width: w0 = sqrt(8 / 8) = 1, no fade (j = 5 < 8 blades kept by the next ring).
    EXPECT_NEAR(half_to_f32(c.width_bend & 0xFFFF), 0.02f + 0xf5 / 255.0f * 0.025f, 1e-4f);
    EXPECT_NEAR(half_to_f32(c.width_bend >> 16), 0.05f + 0xeb / 255.0f * 0.25f, 1e-3f);
    EXPECT_EQ(c.normal_oct, 0x7FFFu << 16);
    // Blades past the tile's count are not placed.
    EXPECT_EQ(grass_blade_scatter_lane(&p, &tile, 8, nullptr, &c), 0u);
}

TEST(GrassScatter, a_tile_of_65536_lattice_cells_across_places_its_blades) {
    // The cells of such a tile square to 0 in 32 bits; the blades per cell must not divide by it.
    GrassBladeScatterParams p = blade_params(0, 0);
    GrassTile tile = {0, 0, 4096, 0, 65536, 0, 1e9f, 0};
    GrassBladeCandidate c;
    ASSERT_EQ(grass_blade_scatter_lane(&p, &tile, 4095, nullptr, &c), 1u);
    // Blade 4095 is the one blade of cell 4095 of the first row.
    EXPECT_NEAR(c.x, 4095.0f, 1.5f);
    EXPECT_NEAR(c.z, 0.0f, 1.5f);
}

TEST(GrassScatter, blades_keep_their_world_place_whatever_tile_holds_them) {
    // The same 2 x 2 cells as one tile of size 2 and as four tiles of size 1 (2 blades per cell).
    GrassBladeScatterParams p = blade_params(0, 0);
    GrassTile big = {-40, 17, 8, 8, 2, 0, 1000, 0};
    std::vector<GrassTile> small;
    for (f32 z : {17.0f, 18.0f})
        for (f32 x : {-40.0f, -39.0f}) small.push_back({x, z, 2, 8, 1, 0, 1000, 0});
    auto place = [&](const GrassTile* tiles, u32 n) {
        p.tile_count = n;
        std::vector<GrassBladeCandidate> out(64);
        out.resize(grass_blade_scatter(&p, tiles, 1, nullptr, out.data()));
        std::multiset<std::vector<u32>> set;
        for (const GrassBladeCandidate& c : out) {
            std::vector<u32> words(6);
            memcpy(words.data(), &c, sizeof c);
            set.insert(words);
        }
        return set;
    };
    auto a = place(&big, 1), b = place(small.data(), 4);
    EXPECT_EQ(a.size(), 8u);
    EXPECT_EQ(a, b);
}

TEST(GrassScatter, every_blade_of_a_tile_lands_within_a_cell_of_its_own) {
    GrassBladeScatterParams p = blade_params(0, 0);
    GrassTile tile = {-7, 3, 4 * 16, 99, 4, 0, 1000, 0};
    p.tile_count = 1;
    std::vector<GrassBladeCandidate> out(4 * 16 + 1);
    ASSERT_EQ(grass_blade_scatter(&p, &tile, 1, nullptr, out.data()), 64u);
    for (u32 i = 0; i < 64; i++) {
        u32 cell = i / 4;
        f32 ex = -7 + (f32)(cell % 4), ez = 3 + (f32)(cell / 4);
        EXPECT_GE(out[i].x, ex - 0.5f);
        EXPECT_LE(out[i].x, ex + 1.5f);
        EXPECT_GE(out[i].z, ez - 0.5f);
        EXPECT_LE(out[i].z, ez + 1.5f);
    }
    // The capacity clamps the count; the rest are dropped.
    p.out_capacity = 10;
    EXPECT_EQ(grass_blade_scatter(&p, &tile, 1, nullptr, out.data()), 10u);
}

TEST(GrassScatter, ring_edges_fade_the_blades_the_next_ring_does_not_keep) {
    // A ring from 0 to 4 around the camera: blades past the outer radius are never placed, the
    // ones the next ring keeps (j < 1) are never thinned, the others narrow towards the edge.
    GrassBladeScatterParams p = blade_params(0.3f, 0.2f);
    std::vector<GrassTile> tiles;
    for (f32 z = -5; z < 5; z += 2)
        for (f32 x = -5; x < 5; x += 2) tiles.push_back({x, z, 2 * 4 * 4, 1, 2, 0, 4, 0});
    p.tile_count = (u32)tiles.size();
    std::vector<GrassBladeCandidate> out(tiles.size() * 32);
    u32 n = grass_blade_scatter(&p, tiles.data(), 1, nullptr, out.data());
    ASSERT_GT(n, 20u);
    const f32 w0 = 1;  // sqrt(8 / 8 blades per cell)
    bool narrowed = false;
    for (u32 i = 0; i < n; i++) {
        f32 d = hypotf(out[i].x - 0.3f, out[i].z - 0.2f);
        EXPECT_LT(d, 4.0f);
        f32 w = half_to_f32(out[i].width_bend & 0xFFFF);
        EXPECT_LE(w, w0 * 0.045f + 1e-3f);
        if (w < w0 * 0.02f * 0.5f) narrowed = true;
    }
    EXPECT_TRUE(narrowed);
}

f32 density_left_half(void*, f32 u, f32, u32 channel) {
    EXPECT_EQ(channel, 2u);
    return u < 0.5f ? 1.0f : 0.0f;
}
f32 slope_x(void*, f32 u, f32) {
    return u;  // one height unit across the field
}

TEST(GrassScatter, density_and_ground_come_from_their_samplers) {
    GrassBladeScatterParams p = blade_params(0, 0);
    p.density_world_origin[0] = 0, p.density_world_origin[1] = 0;
    p.density_world_size[0] = 8, p.density_world_size[1] = 8;
    p.density_channel = 2;
    p.height_world_origin[0] = 0, p.height_world_origin[1] = 0;
    p.height_world_size[0] = 100, p.height_world_size[1] = 100;
    p.height_scale = 30;
    p.height_base = -1;
    GrassGroundSampler ground = {density_left_half, slope_x, nullptr};
    GrassTile tile = {1, 1, 6 * 6 * 4, 99, 6, 0, 1000, 0};
    p.tile_count = 1;
    std::vector<GrassBladeCandidate> out(200);
    u32 n = grass_blade_scatter(&p, &tile, 1, &ground, out.data());
    ASSERT_GT(n, 10u);
    EXPECT_LT(n, 6u * 6u * 4u);
    for (u32 i = 0; i < n; i++) {
        EXPECT_LT(out[i].x, 4.0f);
        EXPECT_GE(out[i].x, 0.0f);
        EXPECT_NEAR(out[i].y, out[i].x / 100 * 30 - 1, 1e-4f);
        // Slope 0.3: normal (-0.3, 1, 0) normalised, x folded into the octahedron.
        f32 nx = -0.3f / sqrtf(1.09f), ny = 1 / sqrtf(1.09f);
        i16 ox = (i16)(out[i].normal_oct & 0xFFFF), oy = (i16)(out[i].normal_oct >> 16);
        EXPECT_NEAR(ox / 32767.0f, nx / (fabsf(nx) + ny), 1e-3f);
        EXPECT_NEAR(oy / 32767.0f, ny / (fabsf(nx) + ny), 1e-3f);
    }
}

GrassMeshScatterParams mesh_params() {
    GrassMeshScatterParams p = {};
    p.scale_min = 0.8f, p.scale_max = 1.2f;
    p.out_capacity = 1u << 20;
    return p;
}

TEST(GrassScatter, mesh_lanes_place_their_share_inside_their_sub_cell) {
    GrassMeshScatterParams p = mesh_params();
    GrassMeshTile tile = {-16, 8, 8, 0, 64 * 3, {}};
    std::vector<GrassInstance> out(64 * 4);
    u32 count = 0;
    for (u32 lane = 0; lane < 64; lane++) {
        u32 before = count;
        grass_mesh_scatter_lane(&p, &tile, lane, nullptr, out.data(), &count);
        ASSERT_EQ(count - before, 3u) << lane;  // e = 3 exactly: no extra instance
        f32 ex = -16 + (f32)(lane & 7), ez = 8 + (f32)(lane >> 3);
        for (u32 i = before; i < count; i++) {
            f32 x, z;
            memcpy(&x, &out[i].words[0], 4);
            memcpy(&z, &out[i].words[1], 4);
            EXPECT_GE(x, ex);
            EXPECT_LE(x, ex + 1);
            EXPECT_GE(z, ez);
            EXPECT_LE(z, ez + 1);
            f32 scale = half_to_f32(out[i].words[2] >> 16);
            EXPECT_GE(scale, 0.79f);
            EXPECT_LE(scale, 1.2f);
        }
    }
    // Fractional shares: 64 · 1.5 instances give between 64 and 128, deterministically.
    tile.instances = 96;
    u32 first = 0, second = 0;
    for (u32 lane = 0; lane < 64; lane++) grass_mesh_scatter_lane(&p, &tile, lane, nullptr, out.data(), &first);
    for (u32 lane = 0; lane < 64; lane++) grass_mesh_scatter_lane(&p, &tile, lane, nullptr, out.data(), &second);
    EXPECT_EQ(first, second);
    EXPECT_GT(first, 64u);
    EXPECT_LT(first, 128u);
}

TEST(GrassScatter, mesh_instances_outside_a_plane_or_past_the_capacity_are_not_written) {
    GrassMeshScatterParams p = mesh_params();
    p.cull = 1;
    p.bound_radius = 0.5f;
    p.planes.planes[0][0] = 1;  // keeps x >= -R
    GrassMeshTile tile = {-4, 0, 8, 0, 64, {}};
    std::vector<GrassInstance> out(64);
    u32 count = 0;
    for (u32 lane = 0; lane < 64; lane++) grass_mesh_scatter_lane(&p, &tile, lane, nullptr, out.data(), &count);
    ASSERT_GT(count, 16u);
    ASSERT_LT(count, 48u);
    for (u32 i = 0; i < count; i++) {
        f32 x;
        memcpy(&x, &out[i].words[0], 4);
        f32 scale = half_to_f32(out[i].words[2] >> 16);
        EXPECT_GE(x, -0.5f * scale - 1e-3f);
    }
    p.cull = 0;
    p.out_capacity = 5;
    count = 0;
    for (u32 lane = 0; lane < 64; lane++) grass_mesh_scatter_lane(&p, &tile, lane, nullptr, out.data(), &count);
    EXPECT_EQ(count, 5u);
}

TEST(GrassScatter, clumps_pull_instances_towards_shared_centres) {
    GrassMeshScatterParams p = mesh_params();
    GrassMeshTile tile = {0, 0, 8, 0, 64 * 4, {}};
    std::vector<GrassInstance> loose(64 * 4), pulled(64 * 4);
    u32 a = 0, b = 0;
    for (u32 lane = 0; lane < 64; lane++) grass_mesh_scatter_lane(&p, &tile, lane, nullptr, loose.data(), &a);
    p.clump_scale = 4;
    p.clump_pull = 1;  // every instance moves onto its clump's centre
    for (u32 lane = 0; lane < 64; lane++) grass_mesh_scatter_lane(&p, &tile, lane, nullptr, pulled.data(), &b);
    ASSERT_EQ(a, b);
    std::set<std::pair<i64, i64>> centres;  // to a millimetre: the pull rounds
    for (u32 i = 0; i < b; i++) {
        f32 x, z;
        memcpy(&x, &pulled[i].words[0], 4);
        memcpy(&z, &pulled[i].words[1], 4);
        centres.insert({llroundf(x * 1000), llroundf(z * 1000)});
    }
    EXPECT_LE(centres.size(), 16u);  // at most the clumps around the tile's 2 x 2 clump cells
    EXPECT_GE(centres.size(), 2u);
}

}  // namespace
