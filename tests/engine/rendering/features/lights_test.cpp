// The lights feature on a whole renderer (lavapipe, validation on): made by renderer_init, lights
// created, changed, switched off and destroyed by handle, clustered every frame with the records'
// intensity scaled by the exposure over pi and the view's layer mask, _QvClusters set, both lists
// and the LTC tables published; without the feature every call is refused or does nothing. Lit
// pixels under one point light and one rect light against the CPU lit model (lit_model.h). A
// stereo renderer measures the depth range over both layers and clusters each view.
#include "engine/rendering/features/lights.h"

#include "../geometry_test_util.h"
#include "../instances_test_util.h"
#include "../lit_ground_test_util.h"
#include "engine/rendering/lighting_cluster_cpu.h"
#include "engine/rendering/ltc_tables.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/checksum.h"
#include "support/test_log_capture.h"

namespace {

struct LightsTest : InstancesFixture {
    ClusteredLights* L = nullptr;
    void SetUp() override {
        max_lights = 64;
        InstancesFixture::SetUp();
        L = renderer_lights_get(r);
        ASSERT_NE(L, nullptr);
        CameraDesc d = {{0, 0, 0}, {0, 0, -1}, {}, 0, 60};
        camera_init(&cam, &d);
        cam.near_plane = 0.1f;
        cam.far_plane = 100.0f;
        camera_update_matrices(&cam, 64, 32);
        r->camera = cam;
    }
    GpuBuffer published(const char* name) {
        RendererFeatureSlot* s = renderer_feature_slot(r, L->feature);
        for (u32 i = 0; s && i < s->buffer_count; i++)
            if (s->buffers[i].name_hash == fnv1a32_cstr(name)) return s->buffers[i].buffer;
        return 0;
    }
};

RendererLocalLightDesc lights_test_point(f32 z, f32 intensity) {
    RendererLocalLightDesc d = {};
    d.position[2] = z;
    d.radius = 2.0f;
    d.color[0] = d.color[1] = d.color[2] = 1.0f;
    d.intensity = intensity;
    return d;
}

f32 lights_test_float(u32 bits) {
    f32 f;
    memcpy(&f, &bits, 4);
    return f;
}

TEST_F(LightsTest, lights_are_clustered_every_frame_with_the_exposure_scale_and_the_lists_published) {
    RendererLocalLightDesc near = lights_test_point(-3.0f, 8.0f), far = lights_test_point(-20.0f, 4.0f);
    u64 a = renderer_create_local_light(r, &near);
    u64 b = renderer_create_local_light(r, &far);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    run_frames(2);
    const ClusterGrid& g = L->cluster.grid;
    EXPECT_EQ(g.tiles_x, 2u);
    EXPECT_EQ(g.tiles_y, 1u);
    ClusterParams want = cluster_lights_gpu_params(&L->cluster);
    want.ltc_mat_idx = (i32)gpu_get_texture_srv_index(L->ltc_mat);  // the feature's part of the block
    want.ltc_amp_idx = (i32)gpu_get_texture_srv_index(L->ltc_amp);
    EXPECT_EQ(want.bitmask_words, 1);
    EXPECT_FLOAT_EQ(want.near_plane, 0.1f);
    EXPECT_FLOAT_EQ(want.far_plane, 100.0f);
    const u8* block = renderer_named_uniform_data(r, fnv1a32_cstr("_QvClusters"), sizeof want);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block, &want, sizeof want), 0);
    EXPECT_EQ(published("_ClusterLights"), cluster_lights_gpu_light_buffer(&L->cluster));
    EXPECT_EQ(published("_ClusterBitmask"), cluster_lights_gpu_bitmask_buffer(&L->cluster));

    f32 scale = renderer_exposure(r) * 0.31830987f;
    std::vector<u32> records = pool_read_back<u32>(cluster_lights_gpu_light_buffer(&L->cluster), 0, 2 * 12);
    EXPECT_NEAR(lights_test_float(records[7]), 8.0f * scale, 1e-5f);
    EXPECT_NEAR(lights_test_float(records[12 + 7]), 4.0f * scale, 1e-5f);
    // Both lights sit on the view axis, at the seam of the two tiles: each lights both tiles.
    std::vector<u32> words = pool_read_back<u32>(cluster_lights_gpu_bitmask_buffer(&L->cluster), 0, g.view_words);
    u32 seen = 0;
    for (u32 c = 0; c < g.clusters; c++) seen |= words[c];
    EXPECT_EQ(seen, 3u);

    // Off, changed, destroyed: the records follow.
    renderer_set_local_light_enabled(r, b, 0);
    near.intensity = 2.0f;
    renderer_set_local_light(r, a, &near);
    run_frames(1);
    records = pool_read_back<u32>(cluster_lights_gpu_light_buffer(&L->cluster), 0, 2 * 12);
    EXPECT_NEAR(lights_test_float(records[7]), 2.0f * scale, 1e-5f);
    for (u32 k = 12; k < 24; k++) EXPECT_EQ(records[k], 0u) << "a switched-off light is a zero record";
    renderer_destroy_local_light(r, a);
    renderer_set_local_light_enabled(r, a, 1);  // stale: ignored
    run_frames(1);
    words = pool_read_back<u32>(cluster_lights_gpu_bitmask_buffer(&L->cluster), 0, g.view_words);
    seen = 0;
    for (u32 c = 0; c < g.clusters; c++) seen |= words[c];
    EXPECT_EQ(seen, 0u);
}

TEST_F(LightsTest, the_ltc_tables_are_published_as_half_float_textures_stored_exactly) {
    RendererFeatureSlot* s = renderer_feature_slot(r, L->feature);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->output_count, 2u);
    EXPECT_STREQ(s->outputs[0].name, "qv_ltc_mat");
    EXPECT_EQ(s->outputs[0].published, L->ltc_mat);
    EXPECT_STREQ(s->outputs[1].name, "qv_ltc_amp");
    EXPECT_EQ(s->outputs[1].published, L->ltc_amp);
    run_frames(1);  // the uploads land
    const u16* tables[2] = {qv_ltc_mat_halves, qv_ltc_amp_halves};
    const GpuTexture textures[2] = {L->ltc_mat, L->ltc_amp};
    for (u32 t = 0; t < 2; t++) {
        std::vector<u16> texels(LTC_TABLE_SIZE * LTC_TABLE_SIZE * 4);
        ASSERT_NE(gpu_read_texture(textures[t], 0, 0, texels.data(), (u32)texels.size() * 2), 0u);
        EXPECT_EQ(memcmp(texels.data(), tables[t], texels.size() * 2), 0) << "table " << t << " stored exactly";
    }
    // The block names them by index (the first test compares the whole block); 0 would mean none.
    EXPECT_GT(gpu_get_texture_srv_index(L->ltc_mat), 0u);
    EXPECT_GT(gpu_get_texture_srv_index(L->ltc_amp), 0u);
}

TEST_F(LightsTest, lights_with_a_view_mask_follow_the_layer_mask_of_the_view_being_drawn) {
    RendererLocalLightDesc every = lights_test_point(-3.0f, 1.0f), second = lights_test_point(-4.0f, 1.0f);
    second.view_mask = 2;
    u64 a = renderer_create_local_light(r, &every);
    u64 b = renderer_create_local_light(r, &second);
    ASSERT_TRUE(a && b);
    auto radius_bits = [&](u32 slot) {
        std::vector<u32> rec = pool_read_back<u32>(cluster_lights_gpu_light_buffer(&L->cluster), slot * 12, 12);
        return rec[3];
    };
    run_frames(1);  // the main view's mask is 1
    EXPECT_EQ(L->cluster.view_layer_mask, 1u);
    EXPECT_NE(radius_bits(0), 0u) << "view mask 0: every view";
    EXPECT_EQ(radius_bits(1), 0u) << "view mask 2 misses the main view's layer";
    renderer_set_pipeline_bit(r, 2, 0, 0);
    run_frames(1);
    EXPECT_EQ(L->cluster.view_layer_mask, 2u);
    EXPECT_EQ(lights_test_float(radius_bits(1)), 2.0f);
    renderer_set_pipeline_bit(r, 1, 0, 0);
    run_frames(1);
    EXPECT_EQ(radius_bits(1), 0u);
}

TEST_F(LightsTest, without_the_feature_lights_are_refused_and_calls_do_nothing) {
    RendererLocalLightDesc d = lights_test_point(-3.0f, 1.0f);
    u64 a = renderer_create_local_light(r, &d);
    ASSERT_NE(a, 0u);
    renderer_remove_feature(r, L->feature);
    EXPECT_EQ(renderer_lights_get(r), nullptr);
    {
        TestLogCapture log;
        EXPECT_EQ(renderer_create_local_light(r, &d), 0u);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].message,
                  "renderer_create_local_light: no qv_lights feature (RendererInitDesc.max_lights is 0 and "
                  "renderer_lights_add was not called); the light is dropped");
        renderer_set_local_light(r, a, &d);
        renderer_set_local_light_enabled(r, a, 0);
        renderer_destroy_local_light(r, a);
        renderer_lights_set_cluster_far(r, 5.0f);
        renderer_lights_request_tile_stats(r);
        ClusterTileStats stats = {1, 1, 1};
        EXPECT_EQ(renderer_lights_tile_stats(r, &stats), 0u);
        EXPECT_EQ(stats.tile_count, 0u);
        EXPECT_EQ(log.lines.size(), 1u);
    }
    run_frames(1);
}

// The standard lit material under one local light and nothing else: each ground pixel equals the
// CPU lit model (Lambert plus GGX with smith_visibility; rects through the built-in LTC tables)
// read through the light's clusters, within the precision of the R11G11B10F target (about 1.6 % in
// red and green).
struct LightsDrawnTest : LitGroundFixture {
    void SetUp() override {
        max_lights = 64;
        LitGroundFixture::SetUp();
    }
};

TEST_F(LightsDrawnTest, a_lit_pixel_under_one_point_light_equals_the_cpu_ggx_with_smith_visibility) {
    ground();
    const f32 scale = renderer_exposure(r) * 0.31830987f;
    ASSERT_GT(scale, 0.0f);
    // Small and off-centre, so that only some tiles and slices list it; bright enough that the
    // exposure brings its diffuse term on the ground to about base x 3.
    RendererLocalLightDesc d = lights_test_point(-1.2f, 3.0f / scale);
    d.position[0] = 1.3f;
    d.position[1] = 0.3f;
    d.radius = 1.2f;
    ASSERT_NE(renderer_create_local_light(r, &d), 0u);
    std::vector<f32> px = frames(3);
    const f64 light[3] = {d.position[0], d.position[1], d.position[2]};
    const f64 radiance[3] = {3.0, 3.0, 3.0};
    u32 lit = 0;
    f64 spec_share = 0.0;
    expect_pixels(
        px, [&](const LitSurface* s, f64 out[3]) { lit_point_light(s, light, d.radius, radiance, out); }, &lit,
        &spec_share);
    EXPECT_GT(lit, 40u) << "pixels the light reaches";
    EXPECT_GT(spec_share, 0.2) << "the highlight is in view: a diffuse-only surface would fail";
}

TEST_F(LightsDrawnTest, a_ground_under_one_rect_light_matches_the_cpu_ltc_evaluation) {
    ground();
    const f32 scale = renderer_exposure(r) * 0.31830987f;
    // A 1.2 x 0.5 panel hanging low over the ground, tilted toward the camera.
    RendererLocalLightDesc d = {};
    d.kind = LOCAL_LIGHT_KIND_RECT;
    const f32 position[3] = {0.4f, 0.5f, -0.3f}, direction[3] = {0.0f, -1.0f, 0.6f}, up[3] = {1.0f, 0.0f, 0.2f};
    memcpy(d.position, position, 12);
    memcpy(d.direction, direction, 12);
    memcpy(d.up, up, 12);
    d.size[0] = 1.2f;
    d.size[1] = 0.5f;
    d.radius = 2.5f;
    d.color[0] = d.color[1] = d.color[2] = 1.0f;
    d.intensity = 1.0f / scale;
    ASSERT_NE(renderer_create_local_light(r, &d), 0u);
    std::vector<f32> px = frames(3);
    // The records as the GPU reads them (unit axes, half extents).
    LocalLightRecord rec;
    ASSERT_TRUE(local_light_build_records(&d, &rec));
    f64 centre[3], right[3], upv[3];
    for (u32 k = 0; k < 3; k++) {
        centre[k] = rec.gpu.rows[0][k];
        right[k] = rec.rect.rows[0][k];
        upv[k] = rec.rect.rows[1][k];
    }
    const f64 radiance[3] = {1.0, 1.0, 1.0};
    u32 lit = 0;
    f64 spec_share = 0.0;
    expect_pixels(
        px,
        [&](const LitSurface* s, f64 out[3]) {
            lit_rect_light(s, centre, right, upv, rec.rect.rows[0][3], rec.rect.rows[1][3], d.radius, radiance, out);
        },
        &lit, &spec_share);
    EXPECT_GT(lit, 100u) << "pixels the light reaches";
    EXPECT_GT(spec_share, 0.1) << "the LTC specular shows: a diffuse-only rect would fail";
}

// A two-view renderer with the depth pre-pass: the eyes sit 0.6 to either side of z = 4.
struct LightsStereoTest : DrawnSceneFixture {
    Camera pair[2] = {};
    std::vector<TestLogCapture::Line> init_lines;
    void SetUp() override {
        views = 2;
        max_lights = 64;
        depth_prepass = 1;
        {
            TestLogCapture log;
            DrawnSceneFixture::SetUp();
            init_lines = log.lines;
        }
        stereo_test_eyes(pair, kSide);
        eyes = pair;
    }
};

TEST_F(LightsStereoTest, the_depth_range_reads_both_layers_of_the_scene_depth_and_each_view_is_clustered) {
    for (const auto& line : init_lines)
        EXPECT_EQ(line.message.find("no layered twin"), std::string::npos) << line.message;
    ClusteredLights* L = renderer_lights_get(r);
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(L->cluster.view_count, 2u);
    ASSERT_NE(L->cluster.depth_pipeline_layered, 0u);
    RendererLocalLightDesc d = lights_test_point(-1.0f, 4.0f);
    d.radius = 2.5f;
    ASSERT_NE(renderer_create_local_light(r, &d), 0u);
    // The depth pass runs on the two-layer scene depth every frame: the slot it writes alternates.
    run_frames(1);
    u32 parity = L->cluster.parity;
    run_frames(1);
    EXPECT_EQ(L->cluster.parity, parity ^ 1u) << "the scene depth reaches the depth pass";
    run_frames(1);
    EXPECT_EQ(L->cluster.parity, parity);

    // The second view is clustered over its whole depth: the light is in every cluster the CPU
    // reference finds for that eye. The first view's slices follow the measured range.
    const ClusterGrid& g = L->cluster.grid;
    std::vector<u32> words = pool_read_back<u32>(cluster_lights_gpu_bitmask_buffer(&L->cluster), 0, 2 * g.view_words);
    std::vector<u32> record = pool_read_back<u32>(cluster_lights_gpu_light_buffer(&L->cluster), 0, 12);
    LocalLightGpuRecord packed;
    memcpy(&packed, record.data(), sizeof packed);
    const Camera* eye = renderer_view_camera(r, 1);
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(memcmp(eye->view, pair[1].view, sizeof eye->view), 0);
    ClusterView view = {};
    memcpy(view.view, eye->view, sizeof view.view);
    camera_tangents(eye, eye->aspect, view.tangents);
    view.near_plane = eye->near_plane;
    view.slice_far = fminf(eye->far_plane, L->cluster.far_limit);
    std::vector<u32> ref((size_t)g.clusters * g.light_words);
    cluster_cpu_assign(&g, &view, &packed, 1, ref.data());
    const u32* region = words.data() + g.view_words;
    u32 missed = 0, want = 0;
    for (u32 c = 0; c < g.clusters; c++) {
        bool in = ref[c * g.light_words] & 1u;
        want += in;
        missed += in && !(region[c] & 1u);
    }
    EXPECT_GT(want, 0u);
    EXPECT_EQ(missed, 0u);
}

}  // namespace
