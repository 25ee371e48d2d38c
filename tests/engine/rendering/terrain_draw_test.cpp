// The terrain with a device: readiness, the frame's selection into the draw list, the visible-chunk
// list and the draw stream, the quality defaults, and on a whole renderer on lavapipe a flat and a
// ramp chunk drawn where their heights put them (the depth read back and unprojected) and cast
// into a shadow cascade.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_res_test.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/forward_phases.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_motion.h"
#include "engine/rendering/renderer_sample_count.h"
#include "instances_test_util.h"
#include "lib/mat4.h"
#include "os/os_time.h"
#include "support/test_png.h"
#include "terrain_asset_test_util.h"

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
                const f32 got[8] = {e.x,           e.z,           e.size_x,           e.size_z,
                                    e.morph_start, e.morph_scale, e.morph_end_scaled, e.morph_scale2};
                const f32 want[8] = {s.origin[0],   s.origin[1],       s.size[0],          s.size[1],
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
}

// A cascade draws each chunk down to the first level whose error its texel covers; the draw key
// packs the cascade under the node's pyramid index.
TEST(TerrainFeature, shadow_level_from_the_cascade_texel_and_the_draw_key) {
    EXPECT_EQ(terrain_shadow_bound(512, 2048, 1.0f), 0.5f);
    EXPECT_EQ(terrain_shadow_bound(512, 2048, 0.25f), 0.25f);
    EXPECT_EQ(terrain_shadow_bound(512, 0, 1.0f), 0.0f) << "no resolution: the finest level";
    TerrainChunk c = {};
    const f32 errors[4] = {3.0f, 1.2f, 0.4f, 0.0f};
    memcpy(c.level_error, errors, sizeof errors);
    EXPECT_EQ(terrain_lod_for_error(&c, 4, terrain_shadow_bound(512, 2048, 1.0f)), 2u);
    EXPECT_EQ(terrain_lod_for_error(&c, 4, 0.0f), 3u);
    EXPECT_EQ(terrain_lod_for_error(&c, 4, 5.0f), 0u);
    // Node (3, 1) of level 2, where level 2 starts at node 5 and has 4 columns, in cascade 2.
    c.level_first[2] = 5;
    c.cells_x[2] = 4;
    EXPECT_EQ(terrain_shadow_key(2, terrain_node_index(&c, 2, 3, 1)), 194u);
}

constexpr u32 kRes = 33;
constexpr f32 kWidth = 16.0f, kScale = 8.0f, kBase = -2.0f;
constexpr u32 kStep = 1900;  // the ramp's rise per column: 32 columns rise to 60800
constexpr u16 kFlat = 40000;

// The drawn height at world x in a chunk whose samples rise by `step` per column from 0: a
// vertex at column c samples the heightmap bilinearly at c / (R - 1), that is at texel position
// c R / (R - 1) - 0.5 (clamped), and the surface is linear between vertices.
f32 ramp_height(f32 local_x, f32 step) {
    const f32 cell = kWidth / (f32)(kRes - 1), c = local_x / cell;
    const f32 texel = c * (f32)kRes / (f32)(kRes - 1) - 0.5f;
    return kBase + texel * step * kScale / 65535.0f;
}

// The ground the draw tests build: chunk 0 flat over x in [-16, 0], chunk 1 a ramp along x over
// [0, 16], both over z in [-8, 8]. 0 where a point is on neither chunk's judged part (the
// seams, the ramp's clamped half cells at its ends), else 1 with the height in *height.
u32 scene_height(f32 x, f32 z, f32* height) {
    if (fabsf(z) > kWidth * 0.5f - 0.05f || x < -kWidth + 0.05f || x > kWidth - 0.05f || fabsf(x) < 0.6f) return 0;
    if (x < 0.0f) {
        *height = kBase + (f32)kFlat * kScale / 65535.0f;
        return 1;
    }
    if (x > kWidth - 0.6f) return 0;
    *height = ramp_height(x, (f32)kStep);
    return 1;
}

// The flat and ramp chunks over a renderer, each with its own terrain material, attached and
// built, the view set from the fixture's camera once it is placed.
struct TerrainScene {
    RendererState* r = nullptr;
    Arena* arena = nullptr;
    Allocator heap = {};
    TerrainSystem* s = nullptr;
    std::vector<u16> flat, ramp;
    MaterialHandle materials[2] = {};
    void make(RendererState* renderer, bool attach_first = true) {
        r = renderer;
        flat.assign(kRes * kRes, kFlat);
        ramp.resize(kRes * kRes);
        for (u32 z = 0; z < kRes; z++)
            for (u32 x = 0; x < kRes; x++) ramp[z * kRes + x] = (u16)(x * kStep);
        arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&heap, arena);
        TerrainSystemDesc sd = {32, 1, 0, 0};
        s = terrain_create(&heap, &sd);
        // One material a chunk: the build writes each chunk's placement and heightmap into its own.
        for (u32 k = 0; k < 2; k++) {
            materials[k] = terrain_material_create(r);
            ASSERT_NE(renderer_get_material(r, materials[k]), nullptr);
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
        if (attach_first) {
            ASSERT_NE(terrain_attach_to_renderer(s, r), 0u);
        }
        terrain_update(s, r);
        ASSERT_TRUE(terrain_ready(s));
        const RendererMaterial* m = renderer_get_material(r, materials[0]);
        ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, m->pipeline_index)->pipeline));
        for (GpuPipeline p : {s->shadow_pipeline, s->depth_pipeline})
            if (p) {
                ASSERT_TRUE(renderer_test_wait_ready(p));
            }
    }
    ~TerrainScene() {
        if (!s) return;
        if (!s->feature) {
            terrain_destroy(s);
            for (MaterialHandle h : materials) renderer_release_material(r, h);
            arena_destroy(arena);
            return;
        }
        terrain_detach_from_renderer(s, r);
        terrain_destroy(s);
        for (MaterialHandle h : materials) renderer_release_material(r, h);
        arena_destroy(arena);
    }
};

// The fixture's camera 14 units straight above the origin, and the terrain's view from it with
// one band reaching far past the ground (no morphing).
void overhead_view(Camera* cam, TerrainSystem* s) {
    CameraDesc c = {};
    c.position[1] = 14.0f;
    c.target[2] = 0.001f;
    camera_init(cam, &c);
    camera_update(cam, kSide, kSide);
    terrain_set_view(s, cam, 10000.0f, 2.0f);
}

// A whole renderer with the terrain attached, seen from straight above. The depth of every
// covered pixel, unprojected, lies on the chunk's surface as the heightmap sampler sees it; with
// the depth pre-pass the terrain's own structure pipeline draws the depth first (the opaque
// material then writes none).
struct TerrainDrawTest : DrawnSceneFixture, testing::WithParamInterface<u32> {
    void SetUp() override {
        depth_prepass = GetParam();
        DrawnSceneFixture::SetUp();
    }
};

// The world point under pixel (x, y) of a square target seen by `eye` at device depth d.
void unproject_pixel(const Camera& eye, u32 x, u32 y, f32 d, f32 out[3]) {
    const Vec2 ndc = pixel_to_ndc((f32)x + 0.5f, (f32)y + 0.5f, (f32)kSide, (f32)kSide);
    const f32 clip[4] = {ndc.x, ndc.y, d, 1.0f};
    f32 w[4] = {};
    for (u32 row = 0; row < 4; row++)
        for (u32 k = 0; k < 4; k++) w[row] += eye.inv_view_proj[k * 4 + row] * clip[k];
    for (u32 k = 0; k < 3; k++) out[k] = w[k] / w[3];
}

// The HDR target's depth (one layer of it in a stereo frame).
std::vector<f32> hdr_depth(RendererState* r, u32 layer = 0) {
    std::vector<f32> depth(kSide * kSide);
    GpuTexture live = gpu_get_render_target_depth(r->main_pipeline->handles[FORWARD3D_TARGET_HDR]);
    EXPECT_NE(gpu_read_texture(live, 0, layer, depth.data(), (u32)depth.size() * 4), 0u);
    return depth;
}

// Every covered pixel of `depth`, unprojected through `eye`, lies on the judged ground within 0.02;
// seen[0] and seen[1] count the judged pixels of the flat and of the ramp chunk.
void expect_on_the_ground(const std::vector<f32>& depth, const Camera& eye, u32 seen[2]) {
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            const f32 d = depth[y * kSide + x];
            if (d <= 0.0f) continue;  // the clear: nothing drawn
            f32 p[3];
            unproject_pixel(eye, x, y, d, p);
            ASSERT_TRUE(fabsf(p[2]) <= kWidth * 0.5f + 0.05f) << x << "," << y << " z " << p[2];
            f32 want = 0.0f;
            if (!scene_height(p[0], p[2], &want)) continue;
            EXPECT_NEAR(p[1], want, 0.02f) << (p[0] > 0 ? "ramp" : "flat") << " pixel " << x << "," << y;
            seen[p[0] > 0.0f]++;
        }
}

// The unit normal of a 0..1 folded texel (the readers' unfold).
void unfold(f32 r, f32 g, f32 n[3]) {
    f32 e[2] = {r * 2.0f - 1.0f, g * 2.0f - 1.0f};
    n[0] = e[0], n[1] = e[1], n[2] = 1.0f - fabsf(e[0]) - fabsf(e[1]);
    if (n[2] < 0.0f) {
        n[0] = (1.0f - fabsf(e[1])) * (e[0] >= 0.0f ? 1.0f : -1.0f);
        n[1] = (1.0f - fabsf(e[0])) * (e[1] >= 0.0f ? 1.0f : -1.0f);
    }
    const f32 len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (u32 k = 0; k < 3; k++) n[k] /= len;
}

// Every judged pixel of `texels` (`stride` bytes a texel, the folded normal in the first two)
// holds the ground's normal there within 0.03: straight up on the flat chunk, across the slope on
// the ramp (the jitter of an upscaling frame moves a drawn point by less than a pixel, so the
// seams are kept clear of). Returns the pixels judged.
u32 expect_ground_normals(const u8* texels, u32 stride, const std::vector<f32>& depth, const Camera& eye) {
    // The ramp rises by the heightmap's step per sample as the sampler spreads it over the chunk.
    const f32 slope = ramp_height(1.0f, (f32)kStep) - ramp_height(0.0f, (f32)kStep);
    const f32 len = sqrtf(slope * slope + 1.0f);
    const f32 ramp_normal[3] = {-slope / len, 1.0f / len, 0.0f}, up[3] = {0.0f, 1.0f, 0.0f};
    u32 judged = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            const u32 i = y * kSide + x;
            if (depth[i] <= 0.0f) continue;
            f32 p[3], h;
            unproject_pixel(eye, x, y, depth[i], p);
            if (!scene_height(p[0], p[2], &h) || fabsf(p[0]) < 1.2f || p[0] > kWidth - 1.2f) continue;
            const f32* want = p[0] > 0.0f ? ramp_normal : up;
            f32 n[3];
            unfold((f32)texels[i * stride] / 255.0f, (f32)texels[i * stride + 1] / 255.0f, n);
            for (u32 k = 0; k < 3; k++) EXPECT_NEAR(n[k], want[k], 0.03f) << "pixel " << x << "," << y << " axis " << k;
            judged++;
        }
    return judged;
}

TEST_P(TerrainDrawTest, flat_and_ramp_chunks_are_drawn_at_their_heights) {
    TerrainScene t;
    ASSERT_NO_FATAL_FAILURE(t.make(r));
    EXPECT_EQ(t.s->depth_made, GetParam());
    overhead_view(&cam, t.s);
    run_frames(2);
    EXPECT_EQ(t.s->draw_count, 2u);
    EXPECT_EQ(t.s->visible_count, 2u);
    u32 seen[2] = {};
    expect_on_the_ground(hdr_depth(r), cam, seen);
    EXPECT_GT(seen[0], 400u);
    EXPECT_GT(seen[1], 400u);
}

INSTANTIATE_TEST_SUITE_P(Passes, TerrainDrawTest, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<u32>& i) { return i.param ? "with_prepass" : "opaque_only"; });

// A stereo renderer draws the terrain into both eyes from the one selection: its multiview
// material form, with the pre-pass its structure pipeline's multiview code (1 depth alone, 2 with
// normals). Each eye's depth layer, unprojected through that eye, lies on the ground, and each
// eye's structure layer holds the ground's normals.
struct TerrainStereoDrawTest : DrawnSceneFixture, testing::WithParamInterface<u32> {
    Camera pair[2] = {};
    void SetUp() override {
        depth_prepass = GetParam() != 0;
        prepass_normals = GetParam() == 2;
        views = 2;
        DrawnSceneFixture::SetUp();
        for (u32 v = 0; v < 2; v++) {
            CameraDesc c = {};
            c.position[0] = c.target[0] = v ? 1.5f : -1.5f;
            c.position[1] = 14.0f;
            c.target[2] = 0.001f;
            camera_init(&pair[v], &c);
            camera_update(&pair[v], kSide, kSide);
        }
        eyes = pair;
    }
};

TEST_P(TerrainStereoDrawTest, each_eye_sees_the_chunks_at_their_heights) {
    TerrainScene t;
    ASSERT_NO_FATAL_FAILURE(t.make(r));
    EXPECT_EQ(t.s->depth_made, GetParam() != 0);
    EXPECT_EQ(t.s->depth_normals, GetParam() == 2);
    overhead_view(&cam, t.s);
    run_frames(2);
    ASSERT_EQ(t.s->visible_count, 2u);
    std::vector<f32> depth[2];
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v ? "right eye" : "left eye");
        depth[v] = hdr_depth(r, v);
        u32 seen[2] = {};
        expect_on_the_ground(depth[v], pair[v], seen);
        EXPECT_GT(seen[0], 300u);
        EXPECT_GT(seen[1], 300u);
        if (GetParam() == 2) {
            std::vector<u8> structure(kSide * kSide * 4);
            ASSERT_NE(
                gpu_read_texture(gpu_get_render_target_color(r->main_pipeline->handles[FORWARD3D_TARGET_STRUCTURE], 0),
                                 0, v, structure.data(), (u32)structure.size()),
                0u);
            u32 judged = expect_ground_normals(structure.data(), 4, depth[v], pair[v]);
            EXPECT_GT(judged, 300u);
        }
    }
    EXPECT_NE(depth[0], depth[1]) << "each eye from its own place";
}

INSTANTIATE_TEST_SUITE_P(
    Passes, TerrainStereoDrawTest, testing::Values(0u, 1u, 2u), [](const testing::TestParamInfo<u32>& i) {
        return std::string(i.param == 0 ? "opaque_only" : i.param == 1 ? "with_prepass" : "with_prepass_normals");
    });

using TerrainFrameDrawTest = DrawnSceneFixture;

// The same ground as a caster: one fit-box cascade of 128 texels under a slanted light. Every
// judged atlas texel holds the depth where the texel's light ray meets the surface (depth runs
// from 0 far from the light to 1 at it), within the slope bias the caster pipeline adds.
struct TerrainShadowTest : DrawnSceneFixture {
    RendererShadowDesc settings = {128, {}, SHADOW_DEPTH_D32, 1, {}, 0, 0, 0};
    void SetUp() override {
        shadows = 1;
        shadow_settings = &settings;
        DrawnSceneFixture::SetUp();
    }
};

// Where the light ray through atlas NDC (x, y) meets the ground: its depth, or -1 off the judged
// ground. The cascade matrix is orthographic along the light.
f32 ground_shadow_depth(const f32 inv[16], f32 x, f32 y) {
    auto unproject = [&](f32 z, f32 out[3]) {
        f32 w = inv[3] * x + inv[7] * y + inv[11] * z + inv[15];
        for (u32 k = 0; k < 3; k++) out[k] = (inv[k] * x + inv[4 + k] * y + inv[8 + k] * z + inv[12 + k]) / w;
    };
    f32 a[3], b[3];
    unproject(0.0f, a);
    unproject(1.0f, b);
    // Both chunks are planes where judged: y = c0 + c1 x. The crossing nearest the light wins.
    const f32 flat = kBase + (f32)kFlat * kScale / 65535.0f;
    const f32 c1 = ramp_height(1.0f, (f32)kStep) - ramp_height(0.0f, (f32)kStep), c0 = ramp_height(0.0f, (f32)kStep);
    const f32 planes[2][2] = {{flat, 0.0f}, {c0, c1}};
    // The crossing nearest the light over each plane's own chunk is the surface the light meets;
    // it is judged only where the ground is a plane (see scene_height).
    f32 best = -1.0f, best_x = 0.0f, best_z = 0.0f, best_y = 0.0f;
    for (u32 k = 0; k < 2; k++) {
        const f32* pl = planes[k];
        // f(t) = p(t).y - c0 - c1 p(t).x is linear in t.
        const f32 fa = a[1] - pl[0] - pl[1] * a[0], fb = b[1] - pl[0] - pl[1] * b[0];
        if (fa == fb) continue;
        const f32 t = fa / (fa - fb);
        f32 p[3];
        for (u32 i = 0; i < 3; i++) p[i] = a[i] + t * (b[i] - a[i]);
        const bool on_chunk =
            fabsf(p[2]) <= kWidth * 0.5f && (k ? p[0] >= 0.0f && p[0] <= kWidth : p[0] >= -kWidth && p[0] <= 0.0f);
        if (on_chunk && t > best) best = t, best_x = p[0], best_y = p[1], best_z = p[2];
    }
    f32 h;
    if (best < 0.0f || !scene_height(best_x, best_z, &h) || fabsf(h - best_y) > 1e-3f) return -1.0f;
    return best;
}

TEST_F(TerrainShadowTest, the_ground_casts_its_heights_into_the_cascade) {
    renderer_shadows_set_light_params(r, 1.0f, 1e-6f, 1e-6f);
    const f32 fit[6] = {-16, -3, -8, 16, 7, 8};
    renderer_shadows_set_fit_bounds(r, fit);
    RendererDirectionalLight light = {{0.3f, -1.0f, 0.2f}, {1, 1, 1}, 2.0f, 1, 1.0f, 0, 0, 0};
    renderer_set_directional_lights(r, &light, 1);
    TerrainScene t;
    ASSERT_NO_FATAL_FAILURE(t.make(r));
    ASSERT_TRUE(t.s->shadow_made);
    overhead_view(&cam, t.s);
    run_frames(2);
    const ShadowFrameSetup* setup = renderer_shadow_setup(r);
    ASSERT_EQ(setup->cascade_count, 1u);
    const u32 res = (u32)setup->viewport[0][2];
    std::vector<f32> atlas(128 * 128);
    ASSERT_NE(gpu_read_texture(renderer_shadows_atlas_texture(r), 0, 0, atlas.data(), (u32)atlas.size() * 4), 0u);
    f32 inv[16];
    ASSERT_TRUE(mat4_cofactor_inverse(inv, setup->view_proj[0]));
    auto ndc = [res](f32 px) { return px / (f32)res * 2.0f - 1.0f; };
    u32 judged = 0;
    for (u32 j = 1; j + 1 < res; j++)
        for (u32 i = 1; i + 1 < res; i++) {
            const f32 x = ndc((f32)i + 0.5f), y = -ndc((f32)j + 0.5f);
            const f32 want = ground_shadow_depth(inv, x, y);
            if (want < 0.0f) continue;
            // Texels next to an unjudged one straddle a seam or an edge.
            const f32 step = 2.0f / (f32)res;
            f32 slope = 0.0f;
            bool edge = false;
            for (f32 d : {-step, step}) {
                const f32 u = ground_shadow_depth(inv, x + d, y), v = ground_shadow_depth(inv, x, y + d);
                edge |= u < 0.0f || v < 0.0f;
                slope = fmaxf(slope, fmaxf(fabsf(u - want), fabsf(v - want)));
            }
            if (edge) continue;
            const f32 texel = atlas[((u32)setup->viewport[0][1] + j) * 128 + (u32)setup->viewport[0][0] + i];
            // The caster pipeline's slope bias moves depth by 3.4 texels' worth of the slope.
            EXPECT_NEAR(texel, want, 4.0f * slope + 1e-4f) << "texel " << i << "," << j;
            judged++;
        }
    EXPECT_GT(judged, 2000u);
}

// ---- Layers and splatmaps through the material ----

// A flat cooked chunk over x and z in [-8, 8] seen from overhead under an ambient of 1 and no
// light, so that each pixel shows the material's base colour: the layers' albedos blended by the
// splatmap's channels as the CPU blends them (the splatmap filtered bilinearly and clamped,
// layer k weighted by channel k; the weighted mean, the first layer alone without a splatmap,
// mid grey without layers).
struct TerrainLayerTest : DrawnSceneFixture, terrain_test::TerrainAssets {};

constexpr u32 kSplat = 4;
// Splatmap texel (i, j): red falls along x, green rises along z (never both 0).
u8 splat_red(u32 i) {
    return (u8)(255 - 85 * i);
}
u8 splat_green(u32 j) {
    return (u8)(40 + 70 * j);
}

// Channel c (0 red, 1 green) of the splatmap at uv as a clamped bilinear sampler reads it.
f32 splat_at(f32 u, f32 v, u32 c) {
    const f32 tx = u * kSplat - 0.5f, tz = v * kSplat - 0.5f;
    const f32 fx = tx - floorf(tx), fz = tz - floorf(tz);
    auto texel = [c](i32 i, i32 j) {
        i = i < 0 ? 0 : i >= (i32)kSplat ? (i32)kSplat - 1 : i;
        j = j < 0 ? 0 : j >= (i32)kSplat ? (i32)kSplat - 1 : j;
        return (f32)(c == 0 ? splat_red((u32)i) : splat_green((u32)j)) / 255.0f;
    };
    const i32 x0 = (i32)floorf(tx), z0 = (i32)floorf(tz);
    const f32 top = texel(x0, z0) * (1 - fx) + texel(x0 + 1, z0) * fx;
    const f32 bottom = texel(x0, z0 + 1) * (1 - fx) + texel(x0 + 1, z0 + 1) * fx;
    return top * (1 - fz) + bottom * fz;
}

TEST_F(TerrainLayerTest, layers_blend_by_the_splatmap_as_the_cpu_blends_them) {
    instances_test_set_ambient(r, 1.0f, 1.0f);
    const u32 res = 17;
    std::vector<u16> flat(res * res, 20000);
    texture("terrain/height.qvt", res, 0, flat.data(), (u32)flat.size() * 2);
    std::vector<u8> splat(kSplat * kSplat * 4, 0);
    for (u32 j = 0; j < kSplat; j++)
        for (u32 i = 0; i < kSplat; i++) {
            splat[(j * kSplat + i) * 4 + 0] = splat_red(i);
            splat[(j * kSplat + i) * 4 + 1] = splat_green(j);
        }
    const std::vector<u8> splat_png = test_png_rgba(splat.data(), kSplat, kSplat);
    texture("terrain/splat.qvt", kSplat, 0, splat_png.data(), (u32)splat_png.size());
    const u8 albedo[2][3] = {{200, 60, 30}, {30, 90, 210}};  // sRGB
    f32 linear[2][3];
    for (u32 k = 0; k < 2; k++) {
        std::vector<u8> px(4 * 4 * 4);
        const u8 texel[4] = {albedo[k][0], albedo[k][1], albedo[k][2], 255};
        for (u32 i = 0; i < 16; i++) memcpy(&px[i * 4], texel, 4);
        const std::vector<u8> png = test_png_rgba(px.data(), 4, 4);
        texture(k ? "terrain/sand.qvt" : "terrain/rock.qvt", 4, 1, png.data(), (u32)png.size());
        for (u32 c = 0; c < 3; c++) linear[k][c] = renderer_test_srgb_linear((f32)albedo[k][c] / 255.0f);
    }
    struct Case {
        const char* what;
        u32 splatmaps, layers;
    } cases[] = {
        {"two layers weighted by the splatmap's red and green", 1, 2},
        {"no splatmap: the first layer alone", 0, 2},
        {"no layers: mid grey", 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        terrain_test::TerrainAssetSpec spec;
        spec.world_width = spec.world_depth = 16;
        spec.height_scale = 4;
        if (k.splatmaps) spec.splatmaps = {"terrain/splat.qvt"};
        const terrain_test::TerrainLayerSpec layers[2] = {{"terrain/rock.qvt", "", "", 3.0f},
                                                          {"terrain/sand.qvt", "", "", 0.5f}};
        spec.layers.assign(layers, layers + k.layers);
        terrain_test::System t({8, 1, 0, 0});
        const MaterialHandle m = terrain_material_create(r);
        ASSERT_NE(renderer_get_material(r, m), nullptr);
        TerrainChunkDesc d = {};
        d.asset = terrain("terrain/t.qva", spec);
        d.assets = TerrainAssets::assets;
        d.origin[0] = d.origin[1] = -8;
        d.material = m;
        ASSERT_EQ(terrain_chunk_add(t.s, &d), 0u);
        ASSERT_NE(terrain_attach_to_renderer(t.s, r), 0u);
        terrain_update(t.s, r);
        ASSERT_TRUE(renderer_test_wait_ready(
            renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));
        overhead_view(&cam, t.s);
        const std::vector<f32> px = frames(2);
        const std::vector<f32> depth = hdr_depth(r);
        u32 judged = 0;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                const f32 dz = depth[y * kSide + x];
                if (dz <= 0.0f) continue;
                f32 p[3];
                unproject_pixel(cam, x, y, dz, p);
                if (fabsf(p[0]) > 7.8f || fabsf(p[2]) > 7.8f) continue;
                const f32 u = (p[0] + 8.0f) / 16.0f, v = (p[2] + 8.0f) / 16.0f;
                f32 w[2] = {1.0f, 0.0f};
                if (k.splatmaps) w[0] = splat_at(u, v, 0), w[1] = splat_at(u, v, 1);
                for (u32 c = 0; c < 3; c++) {
                    const f32 want = k.layers ? (w[0] * linear[0][c] + w[1] * linear[1][c]) / (w[0] + w[1]) : 0.5f;
                    // The HDR target keeps 6 mantissa bits (5 in blue).
                    ASSERT_NEAR(px[(y * kSide + x) * 4 + c], want, want / 32.0f + 0.004f)
                        << "pixel " << x << "," << y << " channel " << c;
                }
                judged++;
            }
        EXPECT_GT(judged, 1500u);
        terrain_detach_from_renderer(t.s, r);
        terrain_destroy(t.s);
        t.s = nullptr;
        renderer_release_material(r, m);
    }
}

// ---- The gbuffer and upscaling forms ----

// A renderer whose HDR target holds the gbuffer's (or the upscaler's) attachments, with the
// structure pass writing normals: the terrain's material draws in the matching form, writing each
// surface's folded normal (flat: straight up; ramp: across its slope) beside its colour, and in
// the upscaler's form its device depth; the structure pass folds its normals the same way.
struct TerrainFormsTest : RendererFrameFixture, testing::WithParamInterface<u32> {
    TerrainFormsTest() { side_x = side_y = kSide; }
    void describe(RendererInitDesc* d) override {
        d->gbuffer_enabled = 1;
        d->upscale = GetParam();
        d->upscale_mode = 5;  // the render scale's size: 1, the output's
        d->depth_prepass = 1;
        d->prepass_normals = 1;
        d->max_submeshes = 8;
        d->max_submesh_instances = 16;
    }
};

TEST_P(TerrainFormsTest, the_material_writes_the_surface_in_the_renderers_form) {
    ASSERT_NE(r, nullptr);
    const bool taau = GetParam() != 0;
    ASSERT_EQ(r->render_mode, taau ? (u32)QV_RENDERER_MODE_TAAU : (u32)QV_RENDERER_MODE_GBUFFER);
    TerrainScene t;
    ASSERT_NO_FATAL_FAILURE(t.make(r));
    ASSERT_TRUE(t.s->depth_normals);
    overhead_view(&cam, t.s);
    for (u32 i = 0; i < 3; i++) frame();
    gpu_wait_idle();
    const GpuRenderTarget hdr = r->main_pipeline->handles[FORWARD3D_TARGET_HDR];
    std::vector<u8> surface(kSide * kSide * 4), structure(kSide * kSide * 4);
    const u32 surface_bytes = taau ? 2 : 4;  // RG8 normal, or the RGBA8 record
    ASSERT_NE(
        gpu_read_texture(gpu_get_render_target_color(hdr, 2), 0, 0, surface.data(), kSide * kSide * surface_bytes), 0u);
    ASSERT_NE(gpu_read_texture(gpu_get_render_target_color(r->main_pipeline->handles[FORWARD3D_TARGET_STRUCTURE], 0), 0,
                               0, structure.data(), kSide * kSide * 4),
              0u);
    std::vector<f32> device(kSide * kSide);
    if (taau) {
        ASSERT_NE(gpu_read_texture(gpu_get_render_target_color(hdr, 3), 0, 0, device.data(), kSide * kSide * 4), 0u);
    }
    const std::vector<f32> depth = hdr_depth(r);
    {
        SCOPED_TRACE("the surface record");
        EXPECT_GT(expect_ground_normals(surface.data(), surface_bytes, depth, cam), 600u);
    }
    {
        SCOPED_TRACE("the structure pass");
        EXPECT_GT(expect_ground_normals(structure.data(), 4, depth, cam), 600u);
    }
    u32 drawn = 0;
    for (u32 i = 0; i < kSide * kSide; i++) {
        if (depth[i] <= 0.0f) continue;
        drawn++;
        if (taau) {
            ASSERT_EQ(device[i], depth[i]) << "device depth, pixel " << i;
        } else {
            ASSERT_EQ(surface[i * 4 + 2], 0u) << i;
            ASSERT_EQ(surface[i * 4 + 3], 255u) << "a surface was drawn, pixel " << i;
        }
    }
    EXPECT_GT(drawn, 2000u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TerrainFormsTest, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<u32>& i) { return i.param ? "upscaling" : "gbuffer"; });

// A renderer with the depth pre-pass changing its sample count: the terrain builds its next
// structure pipeline when asked, the switch waits for it and the commit puts it in place (and in
// the feature's required list); a cancelled switch drops the pipeline it built.
struct TerrainPrepassTest : DrawnSceneFixture {
    void SetUp() override {
        depth_prepass = 1;
        DrawnSceneFixture::SetUp();
        if (!(gpu_supported_sample_count_mask() & 4u)) GTEST_SKIP() << "the device offers no 4-sample targets";
    }
};

TEST_F(TerrainPrepassTest, a_sample_count_switch_rebuilds_the_structure_pipeline) {
    TerrainScene t;
    ASSERT_NO_FATAL_FAILURE(t.make(r));
    const GpuPipeline before = t.s->depth_pipeline;
    ASSERT_NE(before, 0u);
    ASSERT_EQ(renderer_set_sample_count(r, 4), 1);
    const GpuPipeline next = t.s->depth_pending;
    EXPECT_NE(next, 0u) << "made when the switch asks";
    EXPECT_EQ(t.s->depth_pipeline, before);
    for (u32 i = 0; i < 4000 && r->pending_sample_count; i++) {
        gpu_begin_frame();
        renderer_sample_count_step(r);
        gpu_end_frame();
        os_sleep_us(500);
    }
    ASSERT_EQ(r->sample_count, 4u);
    EXPECT_EQ(t.s->depth_pipeline, next);
    EXPECT_EQ(t.s->depth_pending, 0u);
    EXPECT_EQ(gpu_pipeline_status(next), (u32)GPU_PIPELINE_READY);
    const RendererFeatureSlot* slot = renderer_feature_slot(r, t.s->feature);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slot->required_count, 2u) << "the caster and the structure pipelines";
    EXPECT_EQ(slot->required[1], next);
    EXPECT_NE(slot->record[RENDERER_PHASE_DEPTH_PREPASS], nullptr);

    gpu_hold_pipeline_compiles(true);
    ASSERT_EQ(renderer_set_sample_count(r, 1), 1);
    EXPECT_NE(t.s->depth_pending, 0u);
    renderer_sample_count_cancel(r);
    gpu_hold_pipeline_compiles(false);
    EXPECT_EQ(t.s->depth_pending, 0u) << "the cancelled switch's pipeline is gone";
    EXPECT_EQ(t.s->depth_pipeline, next);
    run_frames(1);
}

// A renderer drawing motion vectors (mono, or stereo over a two-view motion target): the terrain's
// motion form writes, wherever the ground is, how far the ground point under the pixel moved in
// NDC between the frames as each eye sees it (the ground is still, the cameras slide), with a = 1.
struct TerrainMotionTest : DrawnSceneFixture, testing::WithParamInterface<u32> {
    GpuRenderTarget motion = 0;
    Camera pair[2] = {};
    void SetUp() override {
        motion_vectors = 1;
        views = GetParam() > 1 ? 2 : 0;
        DrawnSceneFixture::SetUp();
        GpuRenderTargetDesc d = {};
        d.label = "terrain motion target";
        d.width = d.height = kSide;
        d.color_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        d.sample_count = 1;
        d.needs_depth = d.depth_output = 1;
        d.view_count = views;
        motion = gpu_make_render_target(&d);
        if (views) eyes = pair;
    }
    void TearDown() override {
        gpu_wait_idle();
        if (motion) gpu_destroy_render_target(motion);
        DrawnSceneFixture::TearDown();
    }
    // The frame camera 14 units above (x, 0, 0) looking down, the eyes 1.5 to either side.
    void place(f32 x) {
        auto above = [](Camera* c, f32 at) {
            CameraDesc d = {};
            d.position[0] = d.target[0] = at;
            d.position[1] = 14.0f;
            d.target[2] = 0.001f;
            camera_init(c, &d);
            camera_update(c, kSide, kSide);
        };
        above(&cam, x);
        above(&pair[0], x - 1.5f);
        above(&pair[1], x + 1.5f);
    }
    const Camera& eye(u32 v) const { return views ? pair[v] : cam; }
    static GpuRenderTarget acquire(RendererState*, void* user) { return *(GpuRenderTarget*)user; }
    void frame(TerrainSystem* s) {
        terrain_set_view(s, &cam, 10000.0f, 2.0f);
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        begin.acquire_motion = acquire;
        begin.acquire_motion_user = &motion;
        if (views) begin.views[0] = &pair[0], begin.views[1] = &pair[1];
        gpu_begin_frame();
        renderer_update(r, &begin);
        gpu_end_frame();
        gpu_wait_idle();
    }
};

void ndc_of(const f32 m[16], const f32 p[3], f32 out[3]) {
    f32 c[4];
    for (u32 row = 0; row < 4; row++) c[row] = m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
    for (u32 i = 0; i < 3; i++) out[i] = c[i] / c[3];
}

TEST_P(TerrainMotionTest, the_ground_moves_on_screen_as_the_camera_slides) {
    ASSERT_NE(motion, 0u);
    TerrainScene t;
    ASSERT_NO_FATAL_FAILURE(t.make(r));
    ASSERT_TRUE(t.s->motion_made);
    ASSERT_TRUE(renderer_test_wait_ready(t.s->motion_pipeline));
    const RendererFeatureSlot* slot = renderer_feature_slot(r, t.s->feature);
    ASSERT_NE(slot, nullptr);
    EXPECT_NE(slot->record[RENDERER_PHASE_MOTION], nullptr);
    place(0.0f);
    frame(t.s);
    frame(t.s);
    const Camera before[2] = {eye(0), eye(1)};
    place(0.7f);
    frame(t.s);
    ASSERT_EQ(renderer_motion_drawn(r), 1u);
    for (u32 v = 0; v < (views ? 2u : 1u); v++) {
        SCOPED_TRACE(v);
        const std::vector<f32> px = read_half_texels(gpu_get_render_target_color(motion, 0), 4, v);
        const std::vector<f32> depth = hdr_depth(r, v);
        u32 judged = 0;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                const f32 d = depth[y * kSide + x];
                if (d <= 0.0f) continue;
                f32 p[3];
                unproject_pixel(eye(v), x, y, d, p);
                f32 h;
                if (!scene_height(p[0], p[2], &h)) continue;
                f32 now[3], then[3];
                ndc_of(eye(v).view_proj, p, now);
                ndc_of(before[v].view_proj, p, then);
                const f32* got = &px[(y * kSide + x) * 4];
                for (u32 k = 0; k < 3; k++) ASSERT_NEAR(got[k], now[k] - then[k], 2e-3f) << x << "," << y << " " << k;
                ASSERT_EQ(got[3], 1.0f);
                judged++;
            }
        EXPECT_GT(judged, views ? 600u : 800u);
    }
}

INSTANTIATE_TEST_SUITE_P(Views, TerrainMotionTest, testing::Values(1u, 2u),
                         [](const testing::TestParamInfo<u32>& i) { return i.param > 1 ? "stereo" : "mono"; });

// Boxes the shadow invalidation hook was given. The hook stands in for the provider's own while
// the provider's user pointer stays its shadow maps (its other callbacks read them).
struct HookBoxes {
    std::vector<std::vector<f32>> boxes;
    static HookBoxes*& current() {
        static HookBoxes* c = nullptr;
        return c;
    }
    static void record(void*, const f32 box[6]) { current()->boxes.push_back(std::vector<f32>(box, box + 6)); }
};

// Attaching to a built terrain registers the feature as the renderer sees it and reports the
// chunks' union once, at the next prepare; a removed chunk's box comes next, and detaching
// reports every chunk still built.
TEST_F(TerrainShadowTest, attaching_and_detaching_report_the_ground_to_the_shadows) {
    TerrainScene t;
    ASSERT_NO_FATAL_FAILURE(t.make(r, false));
    t.s->dirty_valid = 0;  // what the build reported is not this test's
    HookBoxes got;
    HookBoxes::current() = &got;
    const auto own_hook = r->shadow->provider.static_hook;
    r->shadow->provider.static_hook = HookBoxes::record;
    const u32 handle = terrain_attach_to_renderer(t.s, r);
    ASSERT_NE(handle, 0u);
    const RendererFeatureSlot* slot = renderer_feature_slot(r, handle);
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot->name, "terrain");
    EXPECT_NE(slot->record[RENDERER_PHASE_SHADOW], nullptr);
    EXPECT_NE(slot->record[RENDERER_PHASE_HDR_OPAQUE], nullptr);
    EXPECT_EQ(slot->record[RENDERER_PHASE_DEPTH_PREPASS], nullptr) << "no structure pass, no record";
    EXPECT_EQ(slot->record[RENDERER_PHASE_MOTION], nullptr) << "no motion vectors, no record";
    EXPECT_EQ(slot->order, -999999);
    ASSERT_EQ(slot->required_count, 1u) << "the caster pipeline alone";
    EXPECT_EQ(slot->required[0], t.s->shadow_pipeline);
    EXPECT_TRUE(got.boxes.empty()) << "reported in the prepare step";
    run_frames(1);
    const f32 top = kBase + kScale;
    ASSERT_EQ(got.boxes.size(), 1u);
    EXPECT_EQ(got.boxes[0], (std::vector<f32>{-kWidth, kBase, -8, kWidth, top, 8}));
    run_frames(1);
    EXPECT_EQ(got.boxes.size(), 1u) << "nothing changed";
    terrain_chunk_remove(t.s, 1);
    run_frames(1);
    ASSERT_EQ(got.boxes.size(), 2u);
    EXPECT_EQ(got.boxes[1], (std::vector<f32>{0, kBase, -8, kWidth, top, 8}));
    terrain_detach_from_renderer(t.s, r);
    EXPECT_EQ(renderer_feature_slot(r, handle), nullptr);
    ASSERT_EQ(got.boxes.size(), 3u);
    EXPECT_EQ(got.boxes[2], (std::vector<f32>{-kWidth, kBase, -8, 0, top, 8}));
    EXPECT_FALSE(t.s->shadow_made);
    r->shadow->provider.static_hook = own_hook;
    HookBoxes::current() = nullptr;
}

// Nodes whose children are partly drawn draw only their open quadrants: a frame draws one patch
// per whole node and one quadrant per flag otherwise, and no more triangles than that.
TEST_F(TerrainFrameDrawTest, nodes_draw_whole_or_by_their_open_quadrants) {
    Arena* arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
    Allocator heap = {};
    arena_allocator(&heap, arena);
    TerrainSystemDesc sd = {8, 3, 0, 0};
    TerrainSystem* s = terrain_create(&heap, &sd);
    MaterialDesc md = *terrain_material_template();
    md.pipeline.cull_mode = GPU_CULL_NONE;
    const MaterialHandle m = renderer_create_material(r, &md);
    const auto h = terrain_test::random_heights(65, 9);
    TerrainChunkDesc d = {};
    d.heights = h.data();
    d.resolution = 65;
    d.world_width = d.world_depth = 64;
    d.height_scale = 2;
    d.origin[0] = d.origin[1] = -32;
    d.material = m;
    ASSERT_EQ(terrain_chunk_add(s, &d), 0u);
    ASSERT_NE(terrain_attach_to_renderer(s, r), 0u);
    terrain_update(s, r);
    ASSERT_TRUE(
        renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));
    CameraDesc c = {};
    c.position[0] = -20;
    c.position[1] = 4;
    c.position[2] = -20;
    camera_init(&cam, &c);
    camera_update(&cam, kSide, kSide);
    auto frame_stats = [&]() {
        run_frames(1);
        gpu_begin_frame();
        GpuFrameStats st = {};
        gpu_frame_stats_get(&st);
        gpu_end_frame();
        gpu_wait_idle();
        return st;
    };
    // A view far from the ground first: the same frame without a terrain draw.
    Camera away = cam;
    memcpy(away.lod_origin, (const f32[3]){9000, 0, 9000}, sizeof away.lod_origin);
    terrain_set_view(s, &away, 60, 2);
    const GpuFrameStats none = frame_stats();
    ASSERT_EQ(s->draw_count, 0u);
    terrain_set_view(s, &cam, 60, 2);
    const GpuFrameStats some = frame_stats();
    ASSERT_GT(s->draw_count, 1u);
    u32 draws = 0, partial = 0;
    u64 triangles = 0;
    for (u32 k = 0; k < s->draw_count; k++) {
        const i32* q = s->draws[k].quadrants;
        const u32 n = (u32)(q[0] + q[1] + q[2] + q[3]);
        draws += n == 4 ? 1 : n;
        partial += n < 4;
        triangles += n * 2 * 4 * 4;  // a quadrant of a grid of 8 holds 4 x 4 quads
    }
    EXPECT_GT(partial, 0u) << "the view puts finer nodes inside coarser ones";
    EXPECT_EQ(some.draws - none.draws, draws);
    EXPECT_EQ(some.triangles - none.triangles, triangles);
    terrain_detach_from_renderer(s, r);
    terrain_destroy(s);
    renderer_release_material(r, m);
    arena_destroy(arena);
}

}  // namespace
