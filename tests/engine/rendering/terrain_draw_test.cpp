// The terrain with a device: readiness, the frame's selection into the draw list, the visible-chunk
// list and the draw stream, the quality defaults, and on a whole renderer on lavapipe a flat and a
// ramp chunk drawn where their heights put them (the depth read back and unprojected).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_res_test.h"
#include "engine/rendering/forward_phases.h"
#include "engine/rendering/material_templates.h"
#include "instances_test_util.h"
#include "terrain_test_util.h"

namespace {

using terrain_test::System;
using TerrainFrameTest = GpuResTest;

Camera camera_looking(const f32 from[3], const f32 at[3], f32 far_plane) {
    CameraDesc d = {};
    memcpy(d.position, from, sizeof d.position);
    memcpy(d.target, at, sizeof d.target);
    Camera c;
    camera_init(&c, &d);
    c.far_plane = far_plane;
    camera_update(&c, 64, 64);
    return c;
}

TEST_F(TerrainFrameTest, readiness_follows_pending_chunks_and_the_patch) {
    System empty({8, 3, 0, 0});
    terrain_update(empty.s, nullptr);
    EXPECT_FALSE(terrain_ready(empty.s)) << "no chunk slot";
    EXPECT_FALSE(terrain_ready(nullptr));

    System t({8, 3, 0, 0});
    const auto h = terrain_test::random_heights(65, 3);
    t.add(h, 65, 64, 64, 10);
    EXPECT_FALSE(terrain_ready(t.s));
    terrain_update(t.s, nullptr);
    EXPECT_TRUE(terrain_ready(t.s));
    u32 ranges[6];
    terrain_patch_ranges(t.s, ranges);
    const u32 want[6] = {6 * 64, 0, 96, 192, 288, 96};
    for (u32 k = 0; k < 6; k++) EXPECT_EQ(ranges[k], want[k]) << k;
    EXPECT_NE(terrain_vertex_buffer(t.s), 0u);
    EXPECT_NE(terrain_index_buffer(t.s), 0u);
    EXPECT_NE(terrain_chunk_heightmap(t.s, 0), 0u);
    EXPECT_EQ(terrain_chunk_normal_array(t.s, 0), 0u) << "no layer, no normal array";
    t.add(h, 65, 64, 64, 10, 64);
    EXPECT_FALSE(terrain_ready(t.s));
    terrain_update(t.s, nullptr);
    EXPECT_TRUE(terrain_ready(t.s));
    // Without a renderer no material is written and nothing is bound, yet the chunks are built.
    EXPECT_TRUE(terrain_chunk_get(t.s, 1)->built);
}

// Each visible chunk's entries are that chunk's own selection from the camera's LOD origin and
// frustum, node for node, with the terrain's grid_dim as the tag; the ranges follow one another.
TEST_F(TerrainFrameTest, the_frame_lists_each_chunks_own_selection_in_slot_order) {
    const u32 G = 8, L = 4, R = 257;
    System t({G, L, 0, 0});
    const auto a = terrain_test::random_heights(R, 21), b = terrain_test::random_heights(R, 22);
    t.add(a, R, 512, 512, 120);
    t.add(b, R, 512, 512, 120, 512);
    t.add(a, R, 512, 512, 120, 0, 512);
    t.add(a, R, 512, 512, 120, -512, 0);
    terrain_chunk_remove(t.s, 2);  // a removed slot is skipped
    terrain_update(t.s, nullptr);
    struct Case {
        const char* what;
        f32 from[3], at[3];
        f32 distance, far_plane;
        u32 visible;  // chunks drawn
    } cases[] = {
        {"near the first chunk's edge, looking along +x", {380, 80, 256}, {900, 0, 256}, 700, 5000, 2},
        {"high above the middle, looking down", {512, 1200, 256}, {512, 0, 257}, 2500, 5000, 3},
        {"far outside every band", {90000, 50, 90000}, {90000, 0, 0}, 700, 5000, 0},
        {"looking away from the terrain", {-600, 50, 256}, {-5000, 0, 256}, 700, 5000, 0},
    };
    std::vector<TerrainSelectedNode> own(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Camera cam = camera_looking(c.from, c.at, c.far_plane);
        terrain_select_frame(t.s, &cam, c.distance, 2.0f);
        ASSERT_EQ(t.s->visible_count, c.visible);
        u32 next = 0;
        for (u32 v = 0; v < t.s->visible_count; v++) {
            const TerrainChunkRange r = t.s->visible[v];
            EXPECT_EQ(r.first_draw, next);
            EXPECT_TRUE(v == 0 || r.chunk > t.s->visible[v - 1].chunk);
            next += r.draw_count;
            const Vec3 o = {cam.lod_origin[0], cam.lod_origin[1], cam.lod_origin[2]};
            const u32 n = terrain_chunk_select(t.s, r.chunk, o, &cam.frustum, c.distance, 2.0f, own.data(), 4096);
            ASSERT_EQ(n, r.draw_count) << "chunk " << r.chunk;
            for (u32 k = 0; k < n; k++) {
                const TerrainDrawEntry& e = t.s->draws[r.first_draw + k];
                const TerrainSelectedNode& s = own[k];
                const f32 got[8] = {e.x, e.z, e.size_x, e.size_z, e.morph_start, e.morph_scale, e.morph_end_scaled,
                                    e.morph_scale2};
                const f32 want[8] = {s.origin[0],  s.origin[1],       s.size[0],        s.size[1],
                                     s.morph_start, s.morph_inv_width, s.morph_end_scaled, s.morph_inv_width2};
                for (u32 w = 0; w < 8; w++) ASSERT_EQ(got[w], want[w]) << "draw " << k << " word " << w;
                EXPECT_EQ(e.tag, (f32)G);
                for (u32 q = 0; q < 4; q++) EXPECT_EQ((u32)e.quadrants[q], s.quadrants[q]);
                for (u32 w = 0; w < 3; w++) EXPECT_EQ(e.reserved[w], 0u);
            }
        }
        EXPECT_EQ(next, t.s->draw_count);
    }
}

// No distance given: the camera's far plane when it is nearer than the default, else the default.
TEST_F(TerrainFrameTest, distance_and_ratio_defaults_and_a_full_draw_list) {
    const u32 R = 257;
    const auto h = terrain_test::random_heights(R, 4);
    System t({8, 4, 0, 0});
    t.add(h, R, 4096, 4096, 50);
    terrain_update(t.s, nullptr);
    const f32 from[3] = {2048, 60, 2048}, at[3] = {2048, 0, 3000};
    auto count = [&](f32 distance, f32 far_plane, f32 ratio) {
        const Camera cam = camera_looking(from, at, far_plane);
        terrain_select_frame(t.s, &cam, distance, ratio);
        return t.s->draw_count;
    };
    EXPECT_EQ(count(0, 500, 0), count(500, 9000, 2));
    EXPECT_EQ(count(0, 3000, 0), count(2000, 9000, 2));
    EXPECT_EQ(count(0, 0, 0), count(2000, 0, 2));
    EXPECT_NE(count(500, 9000, 2), count(2000, 9000, 2));

    System one({8, 4, 0, 1});
    one.add(h, R, 4096, 4096, 50);
    terrain_update(one.s, nullptr);
    const Camera cam = camera_looking(from, at, 9000);
    terrain_select_frame(one.s, &cam, 2000, 2);
    EXPECT_EQ(one.s->draw_count, 1u) << "only the first node found is drawn";
    EXPECT_EQ(one.s->visible_count, 1u);
}

TEST(TerrainFeature, quality_sets_the_default_distance_and_ratio) {
    System t;
    const struct {
        u32 level;
        f32 distance, ratio;
    } cases[] = {{0, 2000, 2.5f}, {1, 3000, 2}, {2, 4000, 1.75f}, {3, 6000, 1.5f}};
    for (const auto& c : cases) {
        terrain_on_quality(nullptr, c.level, t.s);
        EXPECT_EQ(t.s->lod_distance, c.distance);
        EXPECT_EQ(t.s->lod_ratio, c.ratio);
    }
    EXPECT_DEATH(terrain_on_quality(nullptr, 4, t.s), "terrain quality: level out of range");
    EXPECT_EQ(terrain_shadow_key(2, 5 + 4 + 3), 194u);
}

// A whole renderer with the terrain attached: chunk 0 flat, chunk 1 a ramp along x, seen from
// straight above. The depth of every covered pixel, unprojected, lies on the chunk's surface as
// the heightmap sampler sees it; with the depth pre-pass the terrain's own structure pipeline
// draws the depth first.
struct TerrainDrawTest : DrawnSceneFixture, testing::WithParamInterface<u32> {
    void SetUp() override {
        depth_prepass = GetParam();
        DrawnSceneFixture::SetUp();
    }
};

constexpr u32 kRes = 33;
constexpr f32 kWidth = 16.0f, kScale = 8.0f, kBase = -2.0f;

// The drawn height at world x in a chunk whose samples rise by `step` per column from 0: a
// vertex at column c samples the heightmap bilinearly at c / (R - 1), that is at texel position
// c R / (R - 1) - 0.5 (clamped), and the surface is linear between vertices.
f32 ramp_height(f32 local_x, f32 step) {
    const f32 cell = kWidth / (f32)(kRes - 1), c = local_x / cell;
    const f32 texel = c * (f32)kRes / (f32)(kRes - 1) - 0.5f;
    return kBase + texel * step * kScale / 65535.0f;
}

TEST_P(TerrainDrawTest, flat_and_ramp_chunks_are_drawn_at_their_heights) {
    const u32 kStep = 1900;  // 32 columns rise to 60800
    std::vector<u16> flat(kRes * kRes, 40000), ramp(kRes * kRes);
    for (u32 z = 0; z < kRes; z++)
        for (u32 x = 0; x < kRes; x++) ramp[z * kRes + x] = (u16)(x * kStep);
    Arena* arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
    Allocator heap = {};
    arena_allocator(&heap, arena);
    TerrainSystemDesc sd = {32, 1, 0, 0};
    TerrainSystem* s = terrain_create(&heap, &sd);
    MaterialDesc md = *terrain_material_template();
    md.pipeline.cull_mode = GPU_CULL_NONE;
    // One material a chunk: the build writes each chunk's placement and heightmap into its own.
    const MaterialHandle materials[2] = {renderer_create_material(r, &md), renderer_create_material(r, &md)};
    const MaterialHandle m = materials[0];
    ASSERT_NE(renderer_get_material(r, m), nullptr);
    for (u32 k = 0; k < 2; k++) {
        TerrainChunkDesc d = {};
        d.heights = k ? ramp.data() : flat.data();
        d.resolution = kRes;
        d.world_width = d.world_depth = kWidth;
        d.height_scale = kScale;
        d.origin[0] = k ? 0.0f : -kWidth;
        d.origin[1] = -kWidth * 0.5f;
        d.height_base = kBase;
        d.material = materials[k];
        ASSERT_EQ(terrain_chunk_add(s, &d), k);
    }
    ASSERT_NE(terrain_attach_to_renderer(s, r), 0u);
    terrain_update(s, r);
    ASSERT_TRUE(terrain_ready(s));
    ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));
    if (GetParam()) {
        ASSERT_TRUE(s->depth_made);
        ASSERT_TRUE(renderer_test_wait_ready(s->depth_pipeline));
    }
    CameraDesc c = {};
    c.position[1] = 14.0f;
    c.target[2] = 0.001f;
    camera_init(&cam, &c);
    camera_update(&cam, kSide, kSide);
    terrain_set_view(s, &cam, 10000.0f, 2.0f);
    RendererBeginFrameDesc begin = {};
    begin.camera = &cam;
    for (u32 i = 0; i < 2; i++) {
        gpu_begin_frame();
        renderer_update(r, &begin);
        gpu_end_frame();
    }
    gpu_wait_idle();
    EXPECT_EQ(s->draw_count, 2u);
    EXPECT_EQ(s->visible_count, 2u);

    std::vector<f32> depth(kSide * kSide);
    GpuTexture live = gpu_get_render_target_depth(r->main_pipeline->handles[FORWARD3D_TARGET_HDR]);
    ASSERT_NE(gpu_read_texture(live, 0, 0, depth.data(), (u32)depth.size() * 4), 0u);
    const f32 flat_height = kBase + 40000.0f * kScale / 65535.0f;
    u32 seen[2] = {};
    f32 worst = 0.0f;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            const f32 d = depth[y * kSide + x];
            if (d <= 0.0f) continue;  // the clear: nothing drawn
            const Vec2 ndc = pixel_to_ndc((f32)x + 0.5f, (f32)y + 0.5f, (f32)kSide, (f32)kSide);
            const f32 clip[4] = {ndc.x, ndc.y, d, 1.0f};
            f32 w[4] = {};
            for (u32 row = 0; row < 4; row++)
                for (u32 k = 0; k < 4; k++) w[row] += cam.inv_view_proj[k * 4 + row] * clip[k];
            const f32 px = w[0] / w[3], py = w[1] / w[3], pz = w[2] / w[3];
            ASSERT_TRUE(fabsf(pz) <= kWidth * 0.5f + 0.05f) << x << "," << y << " z " << pz;
            if (px < -kWidth + 0.05f || px > kWidth - 0.05f || fabsf(px) < 0.05f) continue;  // the edges
            const bool on_ramp = px > 0.0f;
            const f32 local = on_ramp ? px : px + kWidth;
            // The first and last half cells of the ramp meet the clamped edge texels.
            if (on_ramp && (local < 0.6f || local > kWidth - 0.6f)) continue;
            const f32 want = on_ramp ? ramp_height(local, (f32)kStep) : flat_height;
            worst = fmaxf(worst, fabsf(py - want));
            EXPECT_NEAR(py, want, 0.02f) << (on_ramp ? "ramp" : "flat") << " pixel " << x << "," << y;
            seen[on_ramp]++;
        }
    EXPECT_GT(seen[0], 400u);
    EXPECT_GT(seen[1], 400u);
    terrain_detach_from_renderer(s, r);
    terrain_destroy(s);
    for (MaterialHandle h : materials) renderer_release_material(r, h);
    arena_destroy(arena);
}

INSTANTIATE_TEST_SUITE_P(Passes, TerrainDrawTest, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<u32>& i) { return i.param ? "with_prepass" : "opaque_only"; });

}  // namespace
