// Grass in a whole renderer's frame on lavapipe: a blade field over a ramp terrain chunk, thinned by
// a density map, drawn in the opaque pass where the map lets it grow and standing on the ground
// (the depth read back and unprojected); its motion vectors under a sliding camera; the feature's
// record table, and a detached system leaving the renderer drawing the ground alone.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/assets/import/submesh_encode.h"
#include "engine/perf_stats.h"
#include "engine/rendering/forward_phases.h"
#include "engine/rendering/grass_feature.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_motion.h"
#include "engine/rendering/terrain.h"
#include "grass_test_util.h"
#include "instances_test_util.h"
#include "lib/checksum.h"
#include "material_blob_test_util.h"
#include "renderer_test_util.h"
#include "lib/image/ktx.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "os/os_time.h"
#include "support/test_main_thread.h"
#include "texture_asset_test_util.h"

namespace {

using grass_test::grass_read_words;

constexpr u32 kRes = 33;
constexpr f32 kWidth = 16.0f, kScale = 8.0f, kBase = -2.0f;
constexpr u32 kStep = 1900;  // the ramp's rise per heightmap column

// The ground at world x as the chunk and the scatter both sample its heightmap (bilinear, clamped):
// texel position u R - 0.5 for u across the chunk, rising kStep a column.
f32 ground_height(f32 x) {
    const f32 texel = fminf(fmaxf((x + kWidth * 0.5f) / kWidth * (f32)kRes - 0.5f, 0.0f), (f32)(kRes - 1));
    return kBase + texel * (f32)kStep * kScale / 65535.0f;
}

// What grows in the scene's field.
enum GrassSceneKind {
    SCENE_BLADES,
    SCENE_BILLBOARDS,        // crossed quads, their red albedo published by the caller
    SCENE_ASSET_BILLBOARDS,  // the same albedo asked of the asset system by path
    SCENE_COOKED_MESH,       // one upright quad from a cooked submesh, the albedo published
};

// A solid red 2 x 2 RGBA8 KTX file.
std::vector<u8> red_ktx() {
    std::vector<u8> file(ktx_rgba8_file_size(2, 2, 1));
    u64 offsets[1];
    ktx_rgba8_write_header(file.data(), 2, 2, 1, 0, offsets);
    for (u32 i = 0; i < 4; i++) {
        const u8 texel[4] = {230, 30, 30, 255};
        memcpy(file.data() + offsets[0] + i * 4, texel, 4);
    }
    return file;
}

// One upright quad 0.6 wide and 0.5 high over the origin, cooked as the model import cooks it.
std::vector<u8> cooked_quad() {
    f32 positions[12] = {-0.3f, 0, 0, 0.3f, 0, 0, 0.3f, 0.5f, 0, -0.3f, 0.5f, 0};
    f32 normals[12] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    f32 tangents[16] = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};
    f32 uvs[8] = {0, 1, 1, 1, 1, 0, 0, 0};
    u16 indices[6] = {0, 1, 2, 0, 2, 3};
    GltfPrimitive p = {};
    p.mode = 4;
    p.vertex_count = 4;
    p.positions = {12, positions};
    p.normals = {12, normals};
    p.tangents = {16, tangents};
    p.texcoord0 = {8, uvs};
    p.index_count = 6;
    p.index_data = indices;
    p.index_data_size = sizeof indices;
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    auto* rec = (SubMeshBlobAsset*)blob_builder_alloc(&b, sizeof(SubMeshBlobAsset), 8);
    u32 remap[4];
    EXPECT_EQ(submesh_encode(&b, rec, &p, "/m", "quad", remap, nullptr, 0, nullptr, 0), 1);
    void* data;
    u32 size;
    blob_builder_finish(&b, arena.get(), &data, &size);
    return std::vector<u8>((u8*)data, (u8*)data + size);
}

// A ramp chunk over x, z in [-8, 8] with the terrain's own material, and a blade field over it
// whose heights come from the chunk's heightmap and whose density map lets blades grow where
// x < 0 only (8 texels: 1 on the left half, 0 on the right).
struct GrassScene {
    RendererState* r = nullptr;
    Arena* arena = nullptr;
    Allocator heap = {};
    TerrainSystem* terrain = nullptr;
    MaterialHandle ground = 0;
    std::vector<u16> heights;
    grass_test::System* grass = nullptr;
    GpuTexture density = 0, albedo = 0;
    AssetSystem* assets = nullptr;
    std::vector<u8> cooked;
    u32 field = 0;
    // The mesh kinds' blade stages: one kind each (set before make).
    std::vector<const GpuComputePipelineDesc*> stages;
    void make(RendererState* renderer, GrassSceneKind kind = SCENE_BLADES) {
        r = renderer;
        heights.resize(kRes * kRes);
        for (u32 z = 0; z < kRes; z++)
            for (u32 x = 0; x < kRes; x++) heights[z * kRes + x] = (u16)(x * kStep);
        arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&heap, arena);
        TerrainSystemDesc sd = {32, 1, 0, 0};
        terrain = terrain_create(&heap, &sd);
        MaterialDesc md = *terrain_material_template();
        md.pipeline.cull_mode = GPU_CULL_NONE;
        ground = renderer_create_material(r, &md);
        TerrainChunkDesc d = {};
        d.heights = heights.data();
        d.resolution = kRes;
        d.world_width = d.world_depth = kWidth;
        d.height_scale = kScale;
        d.origin[0] = d.origin[1] = -kWidth * 0.5f;
        d.height_base = kBase;
        d.material = ground;
        ASSERT_EQ(terrain_chunk_add(terrain, &d), 0u);
        ASSERT_NE(terrain_attach_to_renderer(terrain, r), 0u);
        terrain_update(terrain, r);
        ASSERT_TRUE(terrain_ready(terrain));

        grass = new grass_test::System();
        GrassFieldDesc fd = {};
        fd.ring_count = 1;
        fd.rings[0] = {4.0f, 0.0f, 40.0f, 64, 64, 1.0f};  // four blades per lattice cell everywhere
        fd.heightmap = terrain_chunk_heightmap(terrain, 0);
        const f32 lo[3] = {-kWidth * 0.5f, kBase, -kWidth * 0.5f}, hi[3] = {kWidth * 0.5f, kBase, kWidth * 0.5f};
        memcpy(fd.bounds_min, lo, sizeof lo);
        memcpy(fd.bounds_max, hi, sizeof hi);
        fd.height_scale = kScale;
        fd.tile_y_min = kBase;
        fd.tile_y_max = kBase + kScale + 1.0f;
        field = grass_field_create(grass->s, &fd);
        u8 texels[8 * 4] = {};
        for (u32 i = 0; i < 4; i++) memset(&texels[i * 4], 255, 4);
        density = gpu_make_texture_rgba8(8, 1, texels, 0);
        if (kind != SCENE_BLADES) {
            GrassKindLook look = {};
            look.albedo_texture_path = "grass/red.qvt";
            look.instances_per_tile_max = look.instances_per_tile_min = 24;
            look.scale_min = 0.9f, look.scale_max = 1.1f;
            look.density_map = density;
            memcpy(look.density_min, lo, sizeof lo);
            memcpy(look.density_max, hi, sizeof hi);
            u32 index = 0;
            if (kind == SCENE_COOKED_MESH) {
                cooked = cooked_quad();
                GrassMeshKindDesc m = {};
                m.submesh = {cooked.data(), cooked.size(), (const SubMeshBlobAsset*)cooked.data()};
                m.look = look;
                index = grass_add_mesh_kind(grass->s, field, nullptr, &m);
                ASSERT_NE(index, GRASS_KIND_NONE);
                for (const GpuComputePipelineDesc* stage : stages) {
                    m.look.blade_stage = stage;
                    ASSERT_NE(grass_add_mesh_kind(grass->s, field, nullptr, &m), GRASS_KIND_NONE);
                }
            } else {
                GrassBillboardKindDesc b = {};
                b.width = 0.6f;
                b.height = 0.5f;
                b.look = look;
                if (kind == SCENE_ASSET_BILLBOARDS) {
                    AssetSystemCreateDesc ad = {};
                    ad.no_builtin_types = 1;
                    assets = asset_system_create(&ad);
                    texture_asset_put(assets, "grass/red", red_ktx(), 0, 2, 2);
                }
                index = grass_add_billboard_kind(grass->s, field, assets, &b);
            }
            if (kind != SCENE_ASSET_BILLBOARDS) {
                const u8 red[4 * 4] = {230, 30, 30, 255, 230, 30, 30, 255, 230, 30, 30, 255, 230, 30, 30, 255};
                albedo = gpu_make_texture_rgba8(2, 2, red, 0);
                for (u32 i = index; i < grass_field_kind_count(grass->s, field); i++)
                    grass_kind_publish_albedo(grass_field_kind(grass->s, field, i), albedo);
            }
        } else {
            GrassBladeKindDesc k = {};
            k.blade_height_min = 0.5f, k.blade_height_max = 0.6f;
            k.blade_width_min = 0.35f, k.blade_width_max = 0.45f;
            k.blade_bend_min = 0.01f, k.blade_bend_max = 0.02f;
            k.wind_strength = 0.01f;
            k.density_map = density;
            memcpy(k.density_min, lo, sizeof lo);
            memcpy(k.density_max, hi, sizeof hi);
            grass_add_blade_kind(grass->s, field, &k);
        }
        ASSERT_NE(grass_attach_to_renderer(grass->s, r), 0u);
    }
    // The kind's material exists after the first update: wait for its pipelines.
    void wait_materials() {
        const GrassKind* k = grass_field_kind(grass->s, field, 0);
        const RendererMaterial* m = renderer_get_material(r, k->material);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, m->pipeline_index)->pipeline));
        const RendererPipelineEntry* motion = renderer_pipeline_entry(r, m->motion_pipeline_index);
        if (motion) {
            ASSERT_TRUE(renderer_test_wait_ready(motion->pipeline));
        }
        ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, ground)->pipeline_index)->pipeline));
    }
    // Before the renderer goes.
    void release() {
        if (grass) {
            grass_detach_from_renderer(grass->s, r);
            grass_field_destroy(grass->s, field);
            delete grass;
        }
        for (GpuTexture t : {density, albedo})
            if (t) gpu_destroy_texture(t);
        if (assets) asset_system_destroy(assets);
        assets = nullptr;
        if (terrain) {
            terrain_detach_from_renderer(terrain, r);
            terrain_destroy(terrain);
        }
        if (ground) renderer_release_material(r, ground);
        if (arena) arena_destroy(arena);
        grass = nullptr, density = albedo = 0, terrain = nullptr, ground = 0, arena = nullptr;
    }
};

// A camera 5 up and 11 back from the chunk's middle, looking at it: the blades stand across the view.
Camera oblique_camera(f32 x) {
    CameraDesc c = {};
    c.position[0] = x;
    c.position[1] = 5.0f;
    c.position[2] = -11.0f;
    c.target[0] = x;
    Camera cam;
    camera_init(&cam, &c);
    camera_update(&cam, kSide, kSide);
    return cam;
}

// A pixel the frame drew: its colour, and the world point its depth unprojects to.
struct Drawn {
    bool grass;  // green or red well above the other channels: a blade or a billboard (the ground is grey)
    f32 p[3];
};

struct GrassFrameTest : DrawnSceneFixture {
    GrassScene scene;
    GpuRenderTarget motion = 0;
    void TearDown() override {
        gpu_hold_pipeline_compiles(false);
        gpu_wait_idle();
        scene.release();
        if (motion) gpu_destroy_render_target(motion);
        DrawnSceneFixture::TearDown();
    }
    void make(GrassSceneKind kind = SCENE_BLADES) {
        ASSERT_NO_FATAL_FAILURE(scene.make(r, kind));
        if (!motion_vectors || motion) return;
        GpuRenderTargetDesc d = {};
        d.label = "grass motion target";
        d.width = d.height = kSide;
        d.color_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        d.sample_count = 1;
        d.needs_depth = d.depth_output = 1;
        motion = gpu_make_render_target(&d);
    }
    static GpuRenderTarget acquire(RendererState*, void* user) { return *(GpuRenderTarget*)user; }
    // One frame as an application runs it: the grass update, then the renderer's.
    void frame() {
        terrain_set_view(scene.terrain, &cam, 10000.0f, 2.0f);
        grass_system_update(scene.grass->s, r, &cam);
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        begin.time = 1.0f;
        if (eyes) begin.views[0] = &eyes[0], begin.views[1] = &eyes[1];
        if (motion) {
            begin.acquire_motion = acquire;
            begin.acquire_motion_user = &motion;
        }
        gpu_begin_frame();
        renderer_update(r, &begin);
        gpu_end_frame();
        gpu_wait_idle();
    }
    std::vector<Drawn> drawn() {
        std::vector<f32> depth(kSide * kSide);
        GpuTexture live = gpu_get_render_target_depth(r->main_pipeline->handles[FORWARD3D_TARGET_HDR]);
        EXPECT_NE(gpu_read_texture(live, 0, 0, depth.data(), (u32)depth.size() * 4), 0u);
        const std::vector<f32> color = read_half_texels(gpu_get_render_target_color(output, 0), 4);
        std::vector<Drawn> out(kSide * kSide, Drawn{false, {0, 0, 0}});
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                const f32 d = depth[y * kSide + x];
                Drawn& o = out[y * kSide + x];
                o.p[1] = -1e9f;
                if (d <= 0.0f) continue;
                const Vec2 ndc = pixel_to_ndc((f32)x + 0.5f, (f32)y + 0.5f, (f32)kSide, (f32)kSide);
                const f32 clip[4] = {ndc.x, ndc.y, d, 1.0f};
                f32 w[4] = {};
                for (u32 row = 0; row < 4; row++)
                    for (u32 k = 0; k < 4; k++) w[row] += cam.inv_view_proj[k * 4 + row] * clip[k];
                for (u32 k = 0; k < 3; k++) o.p[k] = w[k] / w[3];
                const f32* c = &color[(y * kSide + x) * 4];
                const bool green = c[1] > c[0] + 0.03f && c[1] > c[2] + 0.03f;
                const bool red = c[0] > c[1] + 0.1f && c[0] > c[2] + 0.1f;
                o.grass = green || red;
            }
        return out;
    }
    u32 count_grass() {
        u32 n = 0;
        for (const Drawn& d : drawn()) n += d.grass;
        return n;
    }
};

// Blades, and mesh kinds with their albedo (billboards, with the albedo published or loaded through
// the asset system, and a cooked submesh), grow only where the density map is 1 (x < 0, within a
// cell and the map's filtered edge of the boundary) and stand on the ramp: every pixel of them lies
// between the ground under it and their top above; the ground around them is drawn where its heights
// put it.
// With the depth pre-pass on, the grass materials (cut out or marked so) draw their own depth in
// the opaque pass.
struct GrassPassesTest : GrassFrameTest, testing::WithParamInterface<u32> {
    void SetUp() override {
        depth_prepass = GetParam();
        GrassFrameTest::SetUp();
    }
};

TEST_P(GrassPassesTest, kinds_grow_where_the_density_map_lets_them_and_stand_on_the_ground) {
    const struct Case {
        const char* what;
        GrassSceneKind kind;
        f32 top;  // the tallest a kind stands above its root, with a blade's lean or a quad's turn
        u32 least;
    } cases[] = {{"blades", SCENE_BLADES, 0.8f, 60},
                 {"billboards", SCENE_BILLBOARDS, 0.75f, 60},
                 {"billboards with an albedo asset", SCENE_ASSET_BILLBOARDS, 0.75f, 60},
                 {"a cooked submesh", SCENE_COOKED_MESH, 0.75f, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scene.release();
        ASSERT_NO_FATAL_FAILURE(make(c.kind));
        cam = oblique_camera(0.0f);
        frame();
        ASSERT_NO_FATAL_FAILURE(scene.wait_materials());
        frame();
        frame();
        const GrassKind* k = grass_field_kind(scene.grass->s, scene.field, 0);
        EXPECT_TRUE(grass_kind_drawable(k));
        EXPECT_TRUE(grass_field_ready(scene.grass->s, scene.field));
        u32 left = 0, right = 0, ground = 0, off = 0;
        for (const Drawn& d : drawn()) {
            if (d.p[1] < -1e8f || fabsf(d.p[0]) > 7.4f || fabsf(d.p[2]) > 7.4f) continue;
            const f32 g = ground_height(d.p[0]);
            if (!d.grass) {
                ground += fabsf(d.p[1] - g) < 0.05f;
                continue;
            }
            // A pixel lies within a third of a unit of its root, where the ramp rises 0.16 at most.
            if (d.p[1] < g - 0.2f || d.p[1] > g + c.top) off++;
            left += d.p[0] < -1.5f;
            right += d.p[0] > 2.5f;
        }
        EXPECT_GT(left, c.least) << "where the density map is 1";
        EXPECT_EQ(right, 0u) << "where the density map is 0";
        EXPECT_EQ(off, 0u) << "pixels off the ground";
        EXPECT_GT(ground, 200u) << "the ground under and beside them";
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, GrassPassesTest, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<u32>& i) { return i.param ? "with_prepass" : "opaque_only"; });

// A mesh kind with a blade stage: the stage runs after the shadows over the scatter's candidates
// with the engine's block, writes its payload (grown to the instance total) and its own draw
// arguments, and the kind draws from those. A stage declaring a buffer nothing supplies never
// dispatches, warns once naming the buffer's hash, and draws nothing.
TEST_F(GrassFrameTest, blade_stages_run_over_the_candidates_and_draw_from_their_own_arguments) {
    const GpuComputePipelineDesc* good = gpu_shader_find_compute(&test_rendering_shader_records, "test_grass_stage");
    const GpuComputePipelineDesc* extra =
        gpu_shader_find_compute(&test_rendering_shader_records, "test_grass_stage_extra");
    ASSERT_TRUE(good && extra);
    scene.stages = {good, extra};
    ASSERT_NO_FATAL_FAILURE(make(SCENE_COOKED_MESH));
    GrassSystem* g = scene.grass->s;
    GrassKind* plain = grass_field_kind(g, scene.field, 0);
    GrassKind* staged = grass_field_kind(g, scene.field, 1);
    GrassKind* broken = grass_field_kind(g, scene.field, 2);
    cam = oblique_camera(0.0f);
    TestLogCapture log;
    // While the stage's pipeline compiles its kind draws nothing: the draw arguments stay reset.
    gpu_hold_pipeline_compiles(true);
    frame();
    frame();
    EXPECT_EQ(gpu_compute_pipeline_status(staged->blade_pipeline), (u32)GPU_PIPELINE_COMPILING);
    EXPECT_EQ(grass_read_words(staged->blade_draw_args, 5), (std::vector<u32>{6, 0, 0, 0, 0}));
    gpu_hold_pipeline_compiles(false);
    ASSERT_NO_FATAL_FAILURE(scene.wait_materials());
    for (GrassKind* k : {staged, broken}) {
        ASSERT_NE(k->blade_pipeline, 0u);
        const u64 deadline = os_now_ns() + 30000000000ull;
        while (gpu_compute_pipeline_status(k->blade_pipeline) == GPU_PIPELINE_COMPILING && os_now_ns() < deadline)
            gpu_wait_idle();
        ASSERT_EQ(gpu_compute_pipeline_status(k->blade_pipeline), (u32)GPU_PIPELINE_READY);
    }
    frame();
    frame();
    EXPECT_EQ(grass_has_blade_stage_work(g), 1);
    EXPECT_TRUE(grass_field_ready(g, scene.field));
    const u32 n = staged->instance_total;
    ASSERT_GT(n, 0u);
    EXPECT_GE(staged->payload_capacity, n);
    EXPECT_LE(staged->payload_capacity, n + n / 4);
    EXPECT_TRUE(grass_kind_drawable(staged));
    // What the scatter counted, and what the stage made of it.
    const u32 counted = grass_read_words(staged->draw_args, 5)[1];
    ASSERT_GT(counted, 0u);
    const u32 seen = n < staged->payload_capacity ? n : staged->payload_capacity;
    const std::vector<u32> args = grass_read_words(staged->blade_draw_args, 5);
    EXPECT_EQ(args, (std::vector<u32>{6, (seen + 1) / 2, 0, 0, 0}));
    const std::vector<u32> candidates = grass_read_words(staged->instance_buffer, seen * 4);
    const std::vector<u32> payload = grass_read_words(staged->payload, (seen + 1) / 2 * 4);
    for (u32 r = 0; r < (seen + 1) / 2; r++) {
        const u32 want[4] = {2 * r, candidates[2 * r * 4], counted, 0};
        for (u32 w = 0; w < 4; w++) ASSERT_EQ(payload[r * 4 + w], want[w]) << "record " << r << " word " << w;
    }
    EXPECT_EQ(grass_read_words(broken->blade_draw_args, 5)[1], 0u) << "never dispatched";
    EXPECT_EQ(plain->blade_draw_args, 0u);
    u32 warnings = 0;
    for (const TestLogCapture::Line& l : log.lines)
        if (l.message.find("grass blade stage") != std::string::npos) {
            warnings++;
            EXPECT_EQ(l.level, (i32)OS_LOG_WARN);
            EXPECT_NE(l.message.find(std::to_string(fnv1a32_cstr("_Unsupplied"))), std::string::npos) << l.message;
        }
    EXPECT_EQ(warnings, 1u) << "once for the broken kind, however many frames";
}

// A stereo renderer draws the blade material's multiview twin: each eye sees the blades of a flat
// field (no heightmap) through its own camera.
struct GrassStereoTest : DrawnSceneFixture {
    Camera pair[2] = {};
    void SetUp() override {
        views = 2;
        DrawnSceneFixture::SetUp();
        for (u32 v = 0; v < 2; v++) pair[v] = oblique_camera(v ? 0.5f : -0.5f);
        eyes = pair;
    }
};

TEST_F(GrassStereoTest, each_eye_sees_the_blades_through_its_own_camera) {
    grass_test::System t;
    GrassFieldDesc fd = {};
    fd.rings[0] = {4.0f, 0.0f, 30.0f, 64, 64, 1.0f};
    const u32 field = grass_field_create(t.s, &fd);
    GrassBladeKindDesc k = {};
    k.blade_width_min = 0.35f, k.blade_width_max = 0.45f;
    grass_add_blade_kind(t.s, field, &k);
    ASSERT_NE(grass_attach_to_renderer(t.s, r), 0u);
    cam = oblique_camera(0.0f);
    grass_system_update(t.s, r, &cam);
    const RendererMaterial* m = renderer_get_material(r, grass_field_kind(t.s, field, 0)->material);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, m->pipeline_index)->pipeline));
    for (u32 f = 0; f < 3; f++) {
        grass_system_update(t.s, r, &cam);
        run_frames(1);
    }
    std::vector<f32> layers[2];
    for (u32 v = 0; v < 2; v++) {
        layers[v] = read_half_texels(gpu_get_render_target_color(output, 0), 4, v);
        u32 green = 0;
        for (u32 i = 0; i < kSide * kSide; i++) {
            const f32* c = &layers[v][i * 4];
            green += c[1] > c[0] + 0.03f && c[1] > c[2] + 0.03f;
        }
        EXPECT_GT(green, 60u) << "eye " << v;
    }
    EXPECT_NE(layers[0], layers[1]) << "two eyes, two pictures";
    grass_detach_from_renderer(t.s, r);
    grass_field_destroy(t.s, field);
}

struct GrassMotionTest : GrassFrameTest {
    void SetUp() override {
        motion_vectors = 1;
        GrassFrameTest::SetUp();
    }
};

void ndc_of(const f32 m[16], const f32 p[3], f32 out[3]) {
    f32 c[4];
    for (u32 row = 0; row < 4; row++) c[row] = m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
    for (u32 i = 0; i < 3; i++) out[i] = c[i] / c[3];
}

// The blades' and the mesh kinds' motion forms write, on every pixel of them, how far the point
// under it moved in NDC between two frames while the camera slid sideways (the scene's time held,
// so the grass stands still), with a = 1.
TEST_F(GrassMotionTest, blades_and_mesh_kinds_move_on_screen_as_the_camera_slides) {
    const struct {
        const char* what;
        GrassSceneKind kind;
    } cases[] = {{"blades", SCENE_BLADES}, {"billboards", SCENE_BILLBOARDS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scene.release();
        ASSERT_NO_FATAL_FAILURE(make(c.kind));
        ASSERT_NE(motion, 0u);
        const RendererFeatureSlot* slot = renderer_feature_slot(r, scene.grass->s->feature);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->record[RENDERER_PHASE_MOTION], grass_record_motion);
        cam = oblique_camera(0.0f);
        frame();
        ASSERT_NO_FATAL_FAILURE(scene.wait_materials());
        const MaterialHandle m = grass_field_kind(scene.grass->s, scene.field, 0)->material;
        ASSERT_NE(renderer_get_material(r, m)->motion_pipeline_index, MATERIAL_PIPELINE_NONE);
        frame();
        const Camera before = cam;
        cam = oblique_camera(0.4f);
        frame();
        ASSERT_EQ(renderer_motion_drawn(r), 1u);
        const std::vector<f32> px = read_half_texels(gpu_get_render_target_color(motion, 0), 4);
        const std::vector<Drawn> seen = drawn();
        u32 judged = 0;
        for (u32 i = 0; i < kSide * kSide; i++) {
            if (!seen[i].grass) continue;
            f32 now[3], then[3];
            ndc_of(cam.view_proj, seen[i].p, now);
            ndc_of(before.view_proj, seen[i].p, then);
            const f32* got = &px[i * 4];
            for (u32 k = 0; k < 3; k++) EXPECT_NEAR(got[k], now[k] - then[k], 3e-3f) << "pixel " << i << " " << k;
            EXPECT_EQ(got[3], 1.0f);
            judged++;
        }
        EXPECT_GT(judged, 60u);
    }
}

// The feature as the renderer holds it, its quality event, a frame without visible tiles, and
// detaching: the next frames draw the ground without a blade, and attaching again brings them back.
TEST_F(GrassFrameTest, the_feature_detaches_and_attaches_again) {
    ASSERT_NO_FATAL_FAILURE(make());
    GrassSystem* g = scene.grass->s;
    const RendererFeatureSlot* slot = renderer_feature_slot(r, g->feature);
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot->name, "grass");
    EXPECT_EQ(slot->order, -1000000);
    EXPECT_EQ(slot->record[RENDERER_PHASE_HDR_OPAQUE], grass_record_draws);
    EXPECT_EQ(slot->record[RENDERER_PHASE_AFTER_SHADOWS], grass_record_blade_stages);
    EXPECT_EQ(slot->record_when[RENDERER_PHASE_AFTER_SHADOWS], grass_has_blade_stage_work);
    EXPECT_EQ(slot->record[RENDERER_PHASE_MOTION], nullptr) << "no motion vectors, no motion record";
    EXPECT_EQ(grass_has_blade_stage_work(g), 0) << "a blade kind has no stage";
    slot->quality_changed(r, 0, slot->user);
    f32 q[2];
    grass_quality_scales(g, q);
    EXPECT_EQ(q[0], 0.35f);
    EXPECT_EQ(q[1], 0.5f);

    cam = oblique_camera(0.0f);
    frame();
    ASSERT_NO_FATAL_FAILURE(scene.wait_materials());
    frame();
    EXPECT_GT(count_grass(), 60u);
    // At GPU profiling level 2 the kind's draw is timed in a zone of its own, listed once.
    {
        perf_gpu_profile_set(2);
        TestLogCapture log;
        frame();
        frame();
        perf_gpu_profile_set(0);
        const GrassKind* k = grass_field_kind(g, scene.field, 0);
        std::vector<std::string> listed;
        for (const TestLogCapture::Line& l : log.lines)
            if (l.message.rfind("gpu_profile draw: grass.", 0) == 0) listed.push_back(l.message);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0], "gpu_profile draw: grass.f0.k0.blades candidates " + std::to_string(k->instance_total) +
                                 " tris/inst 5 tiles " + std::to_string(grass_field_get(g, scene.field)->blade_tile_count));
        EXPECT_GT(count_grass(), 60u) << "the timed frame draws the blades too";
    }
    // Looking at the sky no tile is selected: no blade is scattered or drawn.
    const Camera ground_view = cam;
    CameraDesc up = {};
    up.position[1] = 40.0f;
    up.target[1] = 80.0f;
    up.target[2] = 1.0f;
    camera_init(&cam, &up);
    camera_update(&cam, kSide, kSide);
    frame();
    const GrassKind* k = grass_field_kind(g, scene.field, 0);
    EXPECT_EQ(k->visible_tile_count, 0u);
    EXPECT_FALSE(grass_kind_drawable(k));
    cam = ground_view;
    frame();
    const u32 handle = g->feature;
    grass_detach_from_renderer(g, r);
    EXPECT_EQ(renderer_feature_slot(r, handle), nullptr);
    EXPECT_EQ(g->feature, 0u);
    frame();
    frame();
    EXPECT_EQ(count_grass(), 0u) << "a detached system draws nothing";
    u32 ground = 0;
    for (const Drawn& d : drawn()) ground += d.p[1] > -1e8f;
    EXPECT_GT(ground, 1000u) << "the renderer draws on";
    ASSERT_NE(grass_attach_to_renderer(g, r), 0u);
    frame();
    EXPECT_GT(count_grass(), 60u);
}

}  // namespace

namespace {

// Cooked data from files: a submesh record cut short adds no kind (one ERROR); an albedo path
// naming an asset that is not a texture is dropped with one ERROR and the kind never counts an
// instance.
TEST(GrassCookedKinds, a_broken_submesh_or_albedo_asset_adds_nothing_that_draws) {
    TestMainThread main_thread;
    grass_test::System t;
    GrassFieldDesc fd = {};
    const u32 field = grass_field_create(t.s, &fd);
    const std::vector<u8> quad = cooked_quad();
    GrassMeshKindDesc m = {};
    m.look.albedo_texture_path = "grass/red.qvt";
    const struct {
        const char* what;
        u64 size;
    } cuts[] = {{"the record cut", 64}, {"the streams cut", quad.size() - 8}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.what);
        m.submesh = {quad.data(), c.size, (const SubMeshBlobAsset*)quad.data()};
        TestLogCapture log;
        EXPECT_EQ(grass_add_mesh_kind(t.s, field, nullptr, &m), GRASS_KIND_NONE);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, (i32)OS_LOG_ERROR);
        EXPECT_NE(log.last().find("cooked submesh refused"), std::string::npos) << log.last();
    }
    EXPECT_EQ(grass_field_kind_count(t.s, field), 0u);
    m.submesh = {quad.data(), quad.size(), (const SubMeshBlobAsset*)quad.data()};
    EXPECT_EQ(grass_add_mesh_kind(t.s, field, nullptr, &m), 0u);
    const GrassKind* k = grass_field_kind(t.s, field, 0);
    EXPECT_EQ(k->index_count, 6u);
    EXPECT_EQ(k->vertex_count, 4u);
    EXPECT_EQ(k->instances_per_tile_max, 256u) << "a cooked kind's default";
    const f32 box[6] = {-0.3f, 0, 0, 0.6f, 0.5f, 1e-6f};
    for (u32 i = 0; i < 3; i++) {
        EXPECT_NEAR(k->pos_min[i], box[i], 1e-6f);
        EXPECT_NEAR(k->pos_extent[i], box[3 + i], 1e-6f);
    }

    AssetSystemCreateDesc ad = {};
    ad.no_builtin_types = 1;
    AssetSystem* assets = asset_system_create(&ad);
    void* bytes = asset_heap_alloc(assets, 4);
    memset(bytes, 0, 4);
    asset_set_blob(assets, "grass/red.qvt", bytes, 4, "u8");
    GrassBillboardKindDesc b = {};
    b.look.albedo_texture_path = "grass/red.qvt";
    b.look.instances_per_tile_max = 8;
    GrassKind* billboard = grass_field_kind(t.s, field, grass_add_billboard_kind(t.s, field, assets, &b));
    ASSERT_NE(billboard->albedo_asset, 0u);
    {
        TestLogCapture log;
        // The request settles as the asset system works (a deadline, not a count of ticks).
        const u64 deadline = os_now_ns() + 10000000000ull;
        while (billboard->albedo_asset && os_now_ns() < deadline) {
            asset_system_tick(assets);
            grass_kind_poll_albedo(billboard);
        }
        grass_kind_poll_albedo(billboard);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.last().find("not a loadable texture asset"), std::string::npos) << log.last();
    }
    EXPECT_EQ(billboard->albedo_asset, 0u) << "the request is released";
    EXPECT_EQ(grass_kind_albedo(billboard), 0u);
    const Camera cam = grass_test::camera_at(0, 0);
    grass_system_update(t.s, nullptr, &cam);
    EXPECT_EQ(billboard->instance_total, 0u);
    grass_field_destroy(t.s, field);
    asset_system_destroy(assets);
}

}  // namespace

namespace {

// A renderer's material tables over an asset system holding the lit variant cooked at build time,
// its material shader and two cooked materials over them.
struct GrassMaterialSwapTest : RendererMaterialFixture {
    AssetSystem* assets = nullptr;
    std::vector<u64> lit_bytes;
    u64 lit = 0, shader = 0;
    void SetUp() override {
        RendererMaterialFixture::SetUp();
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        assets = asset_system_create(&d);
        r.assets = assets;
        ASSERT_NE(test_load_cooked_variant("renderer_variant_lit", &lit_bytes), nullptr);
        lit = put("cooked/shaders/base_vulkan.qva", lit_bytes.data(), (u32)lit_bytes.size() * 8,
                  "ShaderVariantBlobAsset");
        u32 size = 0;
        const std::vector<u64> s = test_material_shader_blob({{"tint", MAT_PROP_COLOR4, 0, 0}}, 8, &size);
        shader = put("shaders/lit.mshader", s.data(), size, "MaterialShaderBlobAsset");
    }
    void TearDown() override {
        gpu_hold_pipeline_compiles(false);
        asset_system_destroy(assets);
        RendererMaterialFixture::TearDown();
    }
    u64 put(const char* path, const void* bytes, u32 size, const char* type) {
        void* data = asset_heap_alloc(assets, size);
        memcpy(data, bytes, size);
        return asset_set_blob(assets, path, data, size, type);
    }
    // `cull` gives the material a pipeline of its own (the same state would share the first's).
    const MaterialBlobAsset* material(const char* path, f32 tint, u32 cull) {
        TestMaterialBlob b;
        b.cull_mode = cull;
        b.shader_handle = shader;
        b.variant_handle = lit;
        b.properties = {{"tint", MAT_PROP_COLOR4, {tint, tint, tint, 1}, nullptr, 0}};
        u32 size = 0;
        const std::vector<u64> bytes = test_material_blob(b, &size);
        return (const MaterialBlobAsset*)asset_get_blob(assets, put(path, bytes.data(), size, "MaterialBlobAsset"));
    }
};

// A mesh kind made from a cooked material swaps to the next one set only once that one's pipelines
// have compiled (the old one is drawn meanwhile, then released), and a swap to no asset is refused
// with the request put back.
TEST_F(GrassMaterialSwapTest, a_new_asset_takes_over_once_its_pipelines_are_compiled) {
    const MaterialBlobAsset* first = material("materials/grass_a.qma", 0.25f, GPU_CULL_NONE);
    const MaterialBlobAsset* second = material("materials/grass_b.qma", 0.75f, GPU_CULL_FRONT);
    ASSERT_TRUE(first && second);
    grass_test::System t;
    GrassFieldDesc fd = {};
    fd.rings[0] = {4.0f, 0.0f, 12.0f, 16, 16, 1.0f};
    const u32 field = grass_field_create(t.s, &fd);
    const f32 pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0}, uv[6] = {};
    const u16 idx[3] = {0, 1, 2};
    GrassGeometryKindDesc g = {};
    g.positions = pos, g.uvs = uv, g.indices = idx;
    g.vertex_count = g.index_count = 3;
    g.pos_extent[0] = g.pos_extent[1] = g.pos_extent[2] = 1;
    g.look.material = first;
    g.look.instances_per_tile_max = 4;
    const u32 kind = grass_add_geometry_kind(t.s, field, assets, &g);
    GrassKind* k = grass_field_kind(t.s, field, kind);
    const Camera cam = grass_test::camera_at(0, 0);
    grass_system_update(t.s, &r, &cam);
    const MaterialHandle made = k->material;
    ASSERT_NE(renderer_get_material(&r, made), nullptr);
    EXPECT_EQ(k->material_asset, first);
    EXPECT_TRUE(grass_field_ready(t.s, field));
    EXPECT_GT(k->instance_total, 0u);
    ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(&r, renderer_get_material(&r, made)->pipeline_index)->pipeline));

    gpu_hold_pipeline_compiles(true);
    grass_kind_set_material(t.s, field, kind, second);
    for (u32 frame = 0; frame < 3; frame++) {
        grass_system_update(t.s, &r, &cam);
        EXPECT_EQ(k->material, made) << "frame " << frame << ": the old material draws while the new one compiles";
        EXPECT_NE(k->pending_material, 0u);
        EXPECT_EQ(k->pending_asset, second);
    }
    const MaterialHandle pending = k->pending_material;
    gpu_hold_pipeline_compiles(false);
    ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(&r, renderer_get_material(&r, pending)->pipeline_index)->pipeline));
    grass_system_update(t.s, &r, &cam);
    EXPECT_EQ(k->material, pending);
    EXPECT_EQ(k->material_asset, second);
    EXPECT_EQ(k->pending_material, 0u);
    EXPECT_EQ(renderer_get_material(&r, made), nullptr) << "the old material is released";
    EXPECT_TRUE(k->buffers_bound && k->height_params_set);

    TestLogCapture log;
    grass_kind_set_material(t.s, field, kind, nullptr);
    grass_system_update(t.s, &r, &cam);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.last(), "grass_kind_set_material: a kind built from an asset material swaps to another asset, not NULL");
    EXPECT_EQ(k->asset_material, second) << "the request is put back";
    EXPECT_EQ(k->material, pending);
    grass_field_destroy(t.s, field);
    EXPECT_EQ(renderer_get_material(&r, pending), nullptr) << "released with the field";
}

}  // namespace
