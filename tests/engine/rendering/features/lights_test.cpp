// The lights feature on a whole renderer (lavapipe, validation on): made by renderer_init, lights
// created, changed, switched off and destroyed by handle, clustered every frame with the records'
// intensity scaled by the exposure over pi, _QvClusters set and both lists published; without the
// feature every call is refused or does nothing.
#include "engine/rendering/features/lights.h"

#include "../geometry_test_util.h"
#include "../instances_test_util.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_queries.h"
#include "lib/checksum.h"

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

// The standard lit material under one point light and nothing else: each ground pixel equals the
// light's diffuse term (exposure over pi, N . L, the windowed falloff) read through its cluster.
struct LightsDrawnTest : DrawnSceneFixture {
    void SetUp() override {
        max_lights = 64;
        DrawnSceneFixture::SetUp();
    }
};

TEST_F(LightsDrawnTest, a_ground_under_one_point_light_is_lit_through_its_clusters) {
    CameraDesc c = {{0.0f, 4.0f, 4.0f}, {0.0f, 0.0f, 0.0f}, {}, 0, 60.0f};
    camera_init(&cam, &c);
    camera_update(&cam, kSide, kSide);
    const f32 none[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    memcpy(r->frame_lists->scene_constants + 624, none, 16);  // no ambient
    MaterialHandle grey = flat("lights_ground", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
    place(box(-3.0f, 3.0f), grey, 0.0f, -3.0f, 0.0f);  // the top face is the ground y = 0
    // Bright enough that the exposure brings its term on the ground to about base x 3.
    const f32 scale = renderer_exposure(r) * 0.31830987f, base = renderer_test_srgb_linear(0.5f);
    ASSERT_GT(scale, 0.0f);
    // Small and off-centre, so that only some tiles and slices list it.
    RendererLocalLightDesc d = lights_test_point(-1.2f, 3.0f / scale);
    d.position[0] = 1.3f;
    d.position[1] = 0.3f;
    d.radius = 1.2f;
    ASSERT_NE(renderer_create_local_light(r, &d), 0u);
    std::vector<f32> px = frames(3);

    // The light's term on the ground point under pixel (x, y); -1 off the ground.
    auto expected = [&](f32 x, f32 y) {
        Vec3 o, dir;
        camera_screen_ray(&cam, x, y, (f32)kSide, (f32)kSide, &o, &dir);
        if (dir.y >= 0.0f) return -1.0f;
        f32 t = -o.y / dir.y;
        f32 gx = o.x + t * dir.x, gz = o.z + t * dir.z;
        if (fabsf(gx) > 2.9f || fabsf(gz) > 2.9f) return -1.0f;
        f32 dx = d.position[0] - gx, dz = d.position[2] - gz;
        f32 d2 = dx * dx + d.position[1] * d.position[1] + dz * dz;
        if (d2 >= d.radius * d.radius) return 0.0f;
        f32 ratio = d2 / (d.radius * d.radius), window = 1.0f - ratio * ratio;
        return base * 3.0f * (d.position[1] / sqrtf(d2)) * window * window / (d2 + 1.0f);
    };
    u32 judged = 0, lit = 0, bad = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            f32 fx = (f32)x + 0.5f, fy = (f32)y + 0.5f, want = expected(fx, fy);
            bool edge = false;
            for (f32 ox : {-1.5f, 1.5f})
                for (f32 oy : {-1.5f, 1.5f}) edge |= (expected(fx + ox, fy + oy) < 0.0f) != (want < 0.0f);
            if (edge || want < 0.0f) continue;
            judged++;
            lit += want > 0.01f;
            const f32* got = &px[(y * kSide + x) * 4];
            for (u32 k = 0; k < 3; k++)
                if (fabsf(got[k] - want) > 0.005f + 0.02f * want && bad++ < 5)
                    ADD_FAILURE() << "pixel " << x << ", " << y << ": " << got[k] << " want " << want;
        }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(lit, 40u) << "pixels the light reaches";
    EXPECT_GT(judged, 1000u);
}

}  // namespace
