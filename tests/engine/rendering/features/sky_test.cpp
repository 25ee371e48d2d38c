// The "qv_sky" feature on lavapipe: the environment's sources in their priority (override, source
// texture, asset) through prepare and the override calls, the ambient block, the refusals that
// change nothing (an environment asset not loaded yet, cube bytes that are not a six-face square
// KTX, a skybox material with the wrong depth or cull state), and a seeded mutation loop over a
// cube file through the environment check.
#include "engine/rendering/features/sky.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../renderer_test_util.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/checksum.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/image/ktx.h"
#include "support/test_log_capture.h"

namespace {

const u32 k_sky_test_size = 16;

GpuTexture sky_test_cube(u8 value) {
    std::vector<u8> faces(6 * k_sky_test_size * k_sky_test_size * 4, value);
    return gpu_make_cubemap_rgba8(faces.data(), k_sky_test_size, 0);
}

// A cube file of `size` with mips down to 1, RGBA8, as the cooker writes environments.
std::string sky_test_ktx(u32 size) {
    std::vector<std::vector<u8>> pixels;
    std::vector<KtxCubeLevel> levels;
    for (u32 s = size; s; s >>= 1) pixels.emplace_back(s * s * 4, 200);
    u32 i = 0;
    for (u32 s = size; s; s >>= 1, i++) {
        KtxCubeLevel l = {};
        for (u32 f = 0; f < 6; f++) l.faces[f] = pixels[i].data();
        l.byte_count = s * s * 4;
        l.width = l.height = s;
        levels.push_back(l);
    }
    std::string out(64 * 1024, '\0');
    u32 n = ktx_write_cubemap_to_buffer(0x8058, 0x1908, 0x1401, levels.data(), (u32)levels.size(), (u8*)out.data(),
                                        (u64)out.size());
    out.resize(n);
    return out;
}

struct SkyFeatureTest : RendererLitMaterialFixture {
    u32 handle = 0;
    SkyState* sky = nullptr;
    void SetUp() override {
        RendererLitMaterialFixture::SetUp();
        handle = renderer_sky_add(&r, &r.allocator);
        ASSERT_NE(handle, 0u);
        sky = renderer_sky_state(&r);
        ASSERT_NE(sky, nullptr);
        // A small prefilter keeps lavapipe quick; the sizes do not change what is tested.
        lighting_skybox_destroy(&sky->skybox);
        LightingSkyboxDesc d = {k_sky_test_size, 3, 8, 0, 0, 1};
        ASSERT_EQ(lighting_skybox_init(&sky->skybox, &d), 1u);
        renderer_feature_publish(&r, handle, "qv_env", sky->skybox.ibl_cubemap);
        if (sky->standard_material)
            material_set_texture(&r, sky->standard_material, "cubemap", sky->skybox.ibl_cubemap);
    }
    f32 skybox_intensity() { return renderer_test_material_float(&r, sky->standard_material, "intensity"); }
    void TearDown() override {
        renderer_features_release(&r);
        RendererLitMaterialFixture::TearDown();
    }
    GpuTexture published() {
        RendererFeatureSlot* s = renderer_feature_slot(&r, handle);
        for (u32 o = 0; o < s->output_count; o++)
            if (s->outputs[o].name_hash == fnv1a32_cstr("qv_env")) return s->outputs[o].published;
        return 0;
    }
    // Frames of the feature's prepare until `done` holds (uploads and compiles finish on their own
    // time); false when it never does.
    template <class F>
    bool prepare_until(F done) {
        RendererFeatureSlot* s = renderer_feature_slot(&r, handle);
        RendererPrepareInfo c = {};
        for (u32 frame = 0; frame < 200; frame++) {
            gpu_begin_frame();
            s->prepare(&r, &c, s->user);
            gpu_end_frame();
            gpu_wait_idle();
            if (done()) return true;
        }
        return false;
    }
    // Runs `f` inside one frame (the override builds at once).
    template <class F>
    void in_frame(F f) {
        gpu_begin_frame();
        f();
        gpu_end_frame();
        gpu_wait_idle();
    }
};

}  // namespace

TEST_F(SkyFeatureTest, sources_follow_the_priority_override_then_source_and_return_when_it_clears) {
    EXPECT_EQ(sky->env_index, -1);
    EXPECT_EQ(renderer_environment_ibl(&r).cubemap, 0u);
    GpuTexture a = sky_test_cube(40), b = sky_test_cube(80), c = sky_test_cube(120);

    renderer_set_environment_texture(&r, a, 2.0f, 3.0f, 0.0f);
    ASSERT_TRUE(prepare_until([&] { return sky->built_source == a; }));
    EXPECT_GE(sky->env_index, 0);
    EXPECT_EQ(sky->skybox.last_source, a);
    EXPECT_EQ(sky->pending_source, 0u);
    EXPECT_EQ(published(), sky->skybox.ibl_cubemap);
    RendererEnvironmentIbl ibl = renderer_environment_ibl(&r);
    EXPECT_EQ(ibl.cubemap, sky->skybox.ibl_cubemap);
    EXPECT_EQ(ibl.specular_intensity, 3.0f);

    // An override wins over a source set after it.
    in_frame([&] { renderer_set_environment_override(&r, b, 5.0f, 0); });
    ASSERT_TRUE(prepare_until([&] { return sky->override_pending == 0 && sky->skybox.last_source == b; }));
    renderer_set_environment_texture(&r, c, 2.0f, 3.0f, 0.0f);
    ASSERT_TRUE(prepare_until([&] { return true; }));
    EXPECT_EQ(sky->skybox.last_source, b);
    EXPECT_EQ(sky->pending_source, c);
    EXPECT_EQ(renderer_environment_ibl(&r).specular_intensity, 5.0f);
    SkyAmbientInput amb = sky_ambient_input(sky, 0.5f);
    EXPECT_EQ(amb.cubemap_idx, sky->env_index);
    EXPECT_EQ(amb.intensity, 1.0f);
    EXPECT_EQ(amb.specular_intensity, 2.5f);  // the override's intensity while it is set
    EXPECT_EQ(amb.irradiance_sh, 0);
    EXPECT_EQ(amb.irradiance_scale[0], 0.0f);

    // Cleared: the source waiting underneath is built next.
    renderer_set_environment_override(&r, 0, 0.0f, 0);
    ASSERT_TRUE(prepare_until([&] { return sky->built_source == c; }));
    EXPECT_EQ(sky->skybox.last_source, c);

    // Cleared with nothing waiting: the last built source comes back after another override.
    in_frame([&] { renderer_set_environment_override(&r, b, 5.0f, 0); });
    ASSERT_TRUE(prepare_until([&] { return sky->skybox.last_source == b; }));
    renderer_set_environment_override(&r, 0, 0.0f, 0);
    EXPECT_EQ(sky->pending_source, c);
    ASSERT_TRUE(prepare_until([&] { return sky->skybox.last_source == c && sky->skybox.valid; }));

    const f32 scale[3] = {1, 2, 3};
    renderer_set_sky_irradiance(&r, 1, scale);
    amb = sky_ambient_input(sky, 2.0f);
    EXPECT_EQ(amb.irradiance_sh, 1);
    EXPECT_EQ(amb.irradiance_scale[2], 6.0f);

    // The built source is released: nothing left, the environment is gone.
    renderer_environment_texture_released(&r, c);
    EXPECT_EQ(sky->env_index, -1);
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(renderer_environment_ibl(&r).cubemap, 0u);
    for (GpuTexture t : {a, b, c}) gpu_destroy_texture(t);
}

TEST_F(SkyFeatureTest, clearing_the_environment_unpublishes_it_and_removes_the_skybox) {
    GpuTexture a = sky_test_cube(40);
    renderer_set_environment_texture(&r, a, 2.0f, 3.0f, 0.0f);
    ASSERT_TRUE(prepare_until([&] { return sky->built_source == a; }));
    MaterialDesc d = lit_desc("sky_far");
    d.pipeline.depth_test = 1;
    d.pipeline.depth_write = 0;
    d.pipeline.depth_compare = GPU_COMPARE_GREATER_EQUAL;
    d.pipeline.cull_mode = GPU_CULL_NONE;
    MaterialHandle m = renderer_create_material(&r, &d);
    renderer_set_skybox_material(&r, m);
    ASSERT_EQ(renderer_skybox_material(&r), m);
    RendererEnvironmentDesc none = {0, 0.0f};
    renderer_set_environment(&r, nullptr, &none);
    EXPECT_EQ(sky->env_index, -1);
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(sky->built_source, 0u);
    EXPECT_EQ(renderer_skybox_material(&r), 0u);
    // A null description reads as handle 0 too, and nothing is left to clear.
    renderer_set_environment(&r, nullptr, nullptr);
    EXPECT_EQ(sky->env_index, -1);
    gpu_destroy_texture(a);
}

TEST_F(SkyFeatureTest, scene_settings_hand_their_cube_and_intensities_to_the_sky) {
    GpuTexture a = sky_test_cube(40);
    RendererSceneSettings s = {};
    s.ambient_intensity = 1.0f;
    s.env_intensity = 2.0f;
    s.env_specular_intensity = 7.0f;
    EXPECT_EQ(renderer_set_scene_settings(&r, &s), 0u) << "no cube named";
    EXPECT_EQ(sky->pending_source, 0u);
    s.env_cubemap = a;
    EXPECT_EQ(renderer_set_scene_settings(&r, &s), 1u);
    EXPECT_EQ(sky->pending_source, a);
    EXPECT_EQ(sky->pending_direct, 0u);
    EXPECT_EQ(sky->specular_intensity, 2.0f) << "without the override the diffuse intensity serves both";
    ASSERT_NE(sky->standard_material, 0u);
    EXPECT_EQ(skybox_intensity(), 2.0f) << "no skybox intensity: the skybox follows the environment's";
    s.env_specular_override = 1;
    s.skybox_intensity = 5.0f;
    renderer_set_scene_settings(&r, &s);
    EXPECT_EQ(sky->intensity, 2.0f);
    EXPECT_EQ(sky->specular_intensity, 7.0f);
    EXPECT_EQ(skybox_intensity(), 5.0f);
    gpu_destroy_texture(a);
}

TEST_F(SkyFeatureTest, an_environment_asset_not_loaded_is_refused_and_changes_nothing) {
    GpuTexture a = sky_test_cube(40);
    renderer_set_environment_texture(&r, a, 2.0f, 3.0f, 0.0f);
    TestLogCapture log;
    RendererEnvironmentDesc d = {0x100000007ull, 4.0f};
    renderer_set_environment(&r, nullptr, &d);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].message.find("not loaded yet; nothing changed"), std::string::npos) << log.lines[0].message;
    EXPECT_EQ(renderer_environment_asset(&r), 0u);
    EXPECT_EQ(sky->pending_source, a);
    EXPECT_EQ(sky->intensity, 2.0f);
    EXPECT_EQ(sky->specular_intensity, 3.0f);
    gpu_destroy_texture(a);
}

TEST_F(SkyFeatureTest, a_new_intensity_for_the_environment_asset_lights_and_shows_with_it) {
    // The asset in force, as a completed load leaves it; a later call with the same handle and an
    // intensity reaches the lighting and the standard skybox alike, one without keeps both.
    sky->env_asset = 0x100000007ull;
    const struct {
        f32 given, want;
    } steps[] = {{6.0f, 6.0f}, {0.0f, 6.0f}, {2.5f, 2.5f}};
    for (const auto& st : steps) {
        RendererEnvironmentDesc d = {sky->env_asset, st.given};
        renderer_set_environment(&r, nullptr, &d);
        EXPECT_EQ(sky->intensity, st.want) << st.given;
        EXPECT_EQ(sky->specular_intensity, st.want) << st.given;
        EXPECT_EQ(skybox_intensity(), st.want) << st.given;
    }
    sky->env_asset = 0;
}

TEST_F(SkyFeatureTest, a_skybox_material_with_the_wrong_depth_or_cull_state_is_refused_and_the_previous_kept) {
    const struct {
        const char* name;
        u32 depth_test, depth_write, compare, cull;
        bool taken;
        u32 far_plane;
    } cases[] = {
        {"sky_far", 1, 0, GPU_COMPARE_GREATER_EQUAL, GPU_CULL_NONE, true, 1},
        {"sky_background", 0, 0, GPU_COMPARE_ALWAYS, GPU_CULL_NONE, true, 0},
        {"sky_writes_depth", 1, 1, GPU_COMPARE_GREATER_EQUAL, GPU_CULL_NONE, false, 0},
        {"sky_culls", 1, 0, GPU_COMPARE_GREATER_EQUAL, GPU_CULL_BACK, false, 0},
        {"sky_less", 1, 0, GPU_COMPARE_LESS, GPU_CULL_NONE, false, 0},
    };
    u64 previous = 0;
    u32 previous_far = 0;
    for (const auto& c : cases) {
        MaterialDesc d = lit_desc(c.name);
        d.pipeline.depth_test = c.depth_test;
        d.pipeline.depth_write = c.depth_write;
        d.pipeline.depth_compare = c.compare;
        d.pipeline.cull_mode = c.cull;
        MaterialHandle m = renderer_create_material(&r, &d);
        ASSERT_NE(m, 0u) << c.name;
        TestLogCapture log;
        renderer_set_skybox_material(&r, m);
        if (c.taken) {
            EXPECT_TRUE(log.lines.empty()) << c.name;
            EXPECT_EQ(renderer_skybox_material(&r), m) << c.name;
            EXPECT_EQ(sky->far_plane, c.far_plane) << c.name;
            previous = m, previous_far = c.far_plane;
        } else {
            ASSERT_EQ(log.lines.size(), 1u) << c.name;
            EXPECT_NE(log.lines[0].message.find("the previous skybox is kept"), std::string::npos) << c.name;
            EXPECT_EQ(renderer_skybox_material(&r), previous) << c.name;
            EXPECT_EQ(sky->far_plane, previous_far) << c.name;
        }
    }
    renderer_set_skybox_material(&r, 0);
    EXPECT_EQ(renderer_skybox_material(&r), 0u);
}

TEST_F(SkyFeatureTest, environment_cube_bytes_are_checked_and_mutations_never_reach_outside_them) {
    const std::string good = sky_test_ktx(8);
    ASSERT_GT(good.size(), 64u);
    const char* reason = nullptr;
    EXPECT_EQ(sky_environment_check(good.data(), (u32)good.size(), &reason), 1u);
    // Cut files and a 2D file are refused with their reason.
    TestLogCapture quiet;  // the KTX reader logs its own refusals
    EXPECT_EQ(sky_environment_check(good.data(), (u32)good.size() - 8, &reason), 0u);
    EXPECT_NE(reason, nullptr);
    EXPECT_EQ(sky_environment_check(good.data(), 40, &reason), 0u);
    EXPECT_STREQ(reason, "the cubemap bytes are not a KTX file");
    std::string flat = good;
    u32 one = 1;
    memcpy(&flat[52], &one, 4);  // numberOfFaces
    EXPECT_EQ(sky_environment_check(flat.data(), (u32)flat.size(), &reason), 0u);

    // Whatever the mutation, an accepted file's levels lie inside it and the GPU takes it.
    static const char k_alphabet[] = "\x00\x01\x02\x06\x08\x10\x20\x40\x80\xFF";
    Pcg32 g;
    pcg32_seed(&g, 0x736b79u, 92);
    std::string body = good;
    u32 accepted = 0;
    for (u32 i = 0; i < 3000; i++) {
        if (pcg32_range_u32(&g, 0, 16) == 0) body = good;
        if (pcg32_range_u32(&g, 0, 2)) {
            // A header word (width, height, depth, array elements, faces, levels, key-value bytes)
            // or the size word of the first two levels (an 8 x 8 RGBA8 face is 256 bytes).
            static const u32 offsets[] = {36, 40, 44, 48, 52, 56, 60, 64, 64 + 4 + 6 * 256};
            static const u32 values[] = {0, 1, 2, 6, 7, 8, 16, 256, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 1024};
            u32 at = offsets[pcg32_range_u32(&g, 0, sizeof offsets / sizeof offsets[0])];
            u32 v = values[pcg32_range_u32(&g, 0, sizeof values / sizeof values[0])];
            if (at + 4 <= body.size()) memcpy(&body[at], &v, 4);
        } else {
            fuzz_mutate(&body, &g, k_alphabet, sizeof k_alphabet - 1, 1 << 14);
        }
        if (quiet.lines.size() > 256) quiet.lines.clear();
        if (!sky_environment_check(body.data(), (u32)body.size(), &reason)) continue;
        accepted++;
        GpuTexture t = gpu_make_cubemap_ktx(body.data(), (u32)body.size());
        if (t) gpu_destroy_texture(t);
    }
    EXPECT_GT(accepted, 20u);
}
