// Making and destroying a whole renderer on a validated lavapipe device: the tables, defaults and
// registrations creation leaves, settings taken from the description, a custom main pipeline with
// its sample-count answer, the material unloader fired by a real asset unload, console commands
// and the engine registry entry released at shutdown, and two renderers in one process.
#include <string.h>

#include "app/app.h"
#include "engine/assets/assets.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/qv_command_registry.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_quality.h"
#include "lib/checksum.h"
#include "material_blob_test_util.h"
#include "renderer_test_util.h"

namespace {

struct RendererInitTest : GpuValidatedDeviceTest {
    QvApp app = {};
    AssetSystem* assets = nullptr;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        qv_app_set(&app);
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        assets = asset_system_create(&d);
    }
    void TearDown() override {
        asset_system_destroy(assets);
        qv_app_set(nullptr);
        GpuValidatedDeviceTest::TearDown();
    }
    u64 put_material_asset(const char* path) {
        TestMaterialBlob blob;
        u32 size = 0;
        auto bytes = test_material_blob(blob, &size);
        void* data = asset_heap_alloc(assets, size);
        memcpy(data, bytes.data(), size);
        return asset_set_blob(assets, path, data, size, "MaterialBlobAsset");
    }
    void* registered(void) { return qv_system_get(&app, "RendererState"); }
};

void* command_user(const char* name) {
    static char not_found;  // what a name without a command gives: never a renderer, never null
    QvCommandDesc found = {};
    return qv_command_find(name, &found) ? found.user : (void*)&not_found;
}

bool command_registered(const char* name) {
    QvCommandDesc found = {};
    return qv_command_find(name, &found);
}

TEST_F(RendererInitTest, init_to_shutdown_builds_the_tables_and_defaults_and_leaves_nothing_behind) {
    RendererPipelineDesc pd = renderer_test_pipeline_desc();
    RendererInitDesc desc = {};
    desc.assets = assets;
    desc.pipeline = &pd;
    desc.output_width = 64;
    desc.output_height = 32;
    RendererState* r = renderer_init(&desc);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->main_pipeline, nullptr);

    // Feature registry, quality and the named blocks in table order.
    EXPECT_EQ(r->feature_capacity, 16u);
    // The final pass, the sky and, on a mono FULL renderer, the view modes' composite are the
    // features made so far; the final is first in the overlay phase, the composite right after it.
    EXPECT_EQ(r->feature_count, 3u);
    EXPECT_NE(renderer_find_feature(r, "qv_sky"), 0u);
    u32 final_feature = renderer_find_feature(r, "qv_final");
    ASSERT_NE(final_feature, 0u);
    EXPECT_EQ(renderer_feature_slot(r, final_feature)->order, -1000000);
    u32 view_modes = renderer_find_feature(r, "qv_view_modes");
    ASSERT_NE(view_modes, 0u);
    EXPECT_EQ(renderer_feature_slot(r, view_modes)->order, -999999);
    EXPECT_EQ(renderer_feature_slot(r, final_feature)->reads, (u32)RENDERER_RESOURCE_HDR_COLOR);
    EXPECT_EQ(r->recording_feature, -1);
    EXPECT_EQ(r->quality, (u32)RENDERER_QUALITY_COUNT);
    EXPECT_EQ(r->applied_quality, (u32)RENDERER_QUALITY_COUNT);
    EXPECT_EQ(r->render_mode, (u32)QV_RENDERER_MODE_FORWARD);
    EXPECT_EQ(r->output_mode, (u32)RENDERER_OUTPUT_FULL);
    ASSERT_EQ(r->block_count, 16u);
    EXPECT_STREQ(r->blocks[0].name, "_QvAoInput");
    EXPECT_STREQ(r->blocks[15].name, "_QvProbes");
    EXPECT_EQ(r->lighting_dirty, 1u);
    EXPECT_NE(r->neutral_storage, 0u);
    EXPECT_EQ(r->neutral_storage_names[0], fnv1a32_cstr("_ClusterLights"));
    EXPECT_EQ(r->neutral_storage_names[7], fnv1a32_cstr("_QvProbeSh"));

    // Default textures: every one a 1x1 texture; an unset texture of each kind binds one.
    GpuTextureInfo info = {};
    for (GpuTexture t : r->default_textures) {
        ASSERT_TRUE(gpu_get_texture_info(t, &info));
        EXPECT_EQ(info.width, 1u);
        EXPECT_EQ(info.height, 1u);
    }
    for (u32 i = 0; i < 5; i++) {
        EXPECT_TRUE(gpu_get_texture_info(r->default_array_textures[i], &info)) << i;
        EXPECT_TRUE(gpu_get_texture_info(r->default_3d_textures[i], &info)) << i;
    }
    EXPECT_EQ(renderer_default_texture(r, MAT_TEXTURE_2D, TEX_DEFAULT_NORMAL), r->default_textures[1]);
    EXPECT_EQ(renderer_default_texture(r, MAT_TEXTURE_3D, TEX_DEFAULT_ORM), r->default_3d_textures[4]);

    // Tables from the limits; no instance starts unculled.
    ASSERT_NE(r->materials, nullptr);
    EXPECT_EQ(r->materials->max_materials, 1024u);
    EXPECT_EQ(r->max_submesh_instances, 8192u);
    for (u32 slot : {0u, 31u, 8191u}) EXPECT_EQ(renderer_instance_unculled(r, slot), 0u);
    EXPECT_EQ(r->batch_region, 0u);
    EXPECT_NE(r->view_identity, 0u);

    // Registered last: the asset system, the engine registry and the console.
    EXPECT_EQ(r->assets, assets);
    EXPECT_EQ(registered(), r);
    EXPECT_EQ(command_user("rperf"), r);
    EXPECT_EQ(command_user("quality_target_fps"), r);
    QvCommandResult run = qv_command_run_line("quality_target_fps 30");
    EXPECT_EQ(run.found, 1u);
    EXPECT_EQ(run.ok, 1u);
    EXPECT_FLOAT_EQ(r->quality_governor->budget_ms, 1000.0f / 30.0f);

    // The material unloader, fired by the asset system's own unload at the last release; the
    // materials carry compiled pipelines, which shutdown destroys with the pipeline table.
    std::vector<u64> lit_bytes;
    const ShaderVariantBlobAsset* lit = test_load_cooked_variant("renderer_variant_lit", &lit_bytes);
    ASSERT_NE(lit, nullptr);
    u32 size = 0;
    auto shader = test_material_shader_blob({{"tint", MAT_PROP_COLOR4, 0, 0}}, 4, &size);
    auto make = [&](const char* name) {
        return renderer_create_material_from_variant_default(r, name, lit,
                                                             (const MaterialShaderBlobAsset*)shader.data());
    };
    MaterialHandle m = make("init_rock"), other = make("init_moss");
    ASSERT_NE(renderer_get_material(r, m), nullptr);
    ASSERT_NE(renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline, 0u);
    u64 asset = put_material_asset("materials/init.qva"), kept = put_material_asset("materials/kept.qva");
    renderer_track_asset_material(r, asset, m);
    renderer_track_asset_material(r, kept, other);
    asset_release(assets, asset);
    EXPECT_EQ(renderer_get_material(r, m), nullptr);
    EXPECT_NE(renderer_get_material(r, other), nullptr);

    u32 systems = app.system_count;
    renderer_shutdown(r);
    EXPECT_EQ(app.system_count, systems) << "the entry stays";
    EXPECT_EQ(registered(), nullptr);
    EXPECT_FALSE(command_registered("rperf"));
    EXPECT_FALSE(command_registered("quality_target_fps"));
    asset_release(assets, kept);  // the asset system no longer calls the destroyed renderer (ASan would see it)
}

TEST_F(RendererInitTest, shutdown_unregisters_the_console_commands) {
    RendererState* r = renderer_init(nullptr);
    EXPECT_EQ(command_user("rperf"), r);
    renderer_shutdown(r);
    EXPECT_FALSE(command_registered("rperf"));
    EXPECT_FALSE(command_registered("quality_target_fps"));
    EXPECT_EQ(qv_command_run_line("rperf stats=1").found, 0u) << "a run after shutdown must not reach the renderer";
}

TEST_F(RendererInitTest, renderers_one_after_another_and_side_by_side_share_one_registry_entry) {
    u32 before = app.system_count;
    RendererState* a = renderer_init(nullptr);
    EXPECT_EQ(app.system_count, before + 1);
    RendererState* b = renderer_init(nullptr);
    EXPECT_EQ(app.system_count, before + 1) << "a second renderer replaces the pointer";
    EXPECT_EQ(registered(), b);
    EXPECT_EQ(command_user("rperf"), b);
    renderer_shutdown(a);  // not the current one: the entry and the commands stay with b
    EXPECT_EQ(registered(), b);
    EXPECT_EQ(command_user("rperf"), b);
    renderer_shutdown(b);
    EXPECT_EQ(registered(), nullptr);
    EXPECT_FALSE(command_registered("rperf"));

    RendererState* c = renderer_init(nullptr);  // init again after a full shutdown
    EXPECT_EQ(registered(), c);
    EXPECT_EQ(command_user("quality_target_fps"), c);
    EXPECT_NE(c->materials, nullptr);
    EXPECT_NE(c->default_textures[0], 0u);
    renderer_shutdown(c);
    EXPECT_EQ(app.system_count, before + 1);
    EXPECT_FALSE(command_registered("quality_target_fps"));
}

TEST_F(RendererInitTest, settings_follow_the_description) {
    GpuRenderTargetDesc td = {};
    td.label = "init test output";
    td.width = 640;
    td.height = 360;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    GpuRenderTarget target = gpu_make_render_target(&td);
    ASSERT_NE(target, 0u);
    struct Case {
        const char* what;
        RendererInitDesc desc;
        u32 mode, display_w, display_h, render_w, render_h;
    };
    Case cases[3] = {};
    cases[0] = {"the description's size serves without a window", {}, QV_RENDERER_MODE_FORWARD, 320, 200, 320, 200};
    cases[0].desc.output_width = 320;
    cases[0].desc.output_height = 200;
    cases[1] = {"an output target fixes the display size", {}, QV_RENDERER_MODE_FORWARD, 640, 360, 640, 360};
    cases[1].desc.output_target = target;
    cases[1].desc.output_width = 640;
    cases[1].desc.output_height = 360;
    cases[2] = {"gbuffer at half scale renders TAAU without upscale", {}, QV_RENDERER_MODE_TAAU, 640, 360, 320, 180};
    cases[2].desc = cases[1].desc;
    cases[2].desc.gbuffer_enabled = 1;
    cases[2].desc.render_scale = 0.5f;
    for (const Case& c : cases) {
        RendererState* r = renderer_init(&c.desc);
        EXPECT_EQ(r->render_mode, c.mode) << c.what;
        EXPECT_EQ(r->display_width, c.display_w) << c.what;
        EXPECT_EQ(r->display_height, c.display_h) << c.what;
        EXPECT_EQ(r->render_width, c.render_w) << c.what;
        EXPECT_EQ(r->render_height, c.render_h) << c.what;
        renderer_shutdown(r);
    }
    gpu_destroy_render_target(target);
}

void answer_depth_prepass(RendererState*, void*, u32 sample_count, RendererSampleCountAnswer* answer) {
    answer->depth_prepass = 1;
    answer->depth_primed = sample_count == 1;
    answer->resolved_final = 0;
}

TEST_F(RendererInitTest, a_custom_main_pipeline_is_registered_with_its_targets_and_sample_count_answer) {
    RendererPipelineDesc pd = renderer_test_pipeline_desc();
    pd.sample_count = answer_depth_prepass;
    RendererInitDesc desc = {};
    desc.pipeline = &pd;
    desc.output_width = 64;
    desc.output_height = 32;
    RendererState* r = renderer_init(&desc);
    pd.name = "changed after init";  // the renderer keeps its own copy
    ASSERT_NE(r->main_pipeline, nullptr);
    EXPECT_STREQ(r->main_pipeline->desc.name, "test_forward");
    EXPECT_EQ(r->desc.pipeline, nullptr) << "no pointer into the caller's records is kept";
    EXPECT_EQ(r->committed_depth_prepass, 1u);
    EXPECT_EQ(r->committed_depth_primed, 1u);
    EXPECT_EQ(r->committed_resolved_final, 0u);
    EXPECT_NE(renderer_pipeline_target(r->main_pipeline, 0), 0u);
    renderer_shutdown(r);
}

TEST_F(RendererInitTest, draw_slots_past_the_slot_field_stop_creation) {
    RendererInitDesc desc = {};
    desc.max_submesh_instances = RENDERER_MAX_DRAW_SLOTS - 8;
    desc.max_batch_instances = 64;
    EXPECT_DEATH(renderer_init(&desc), "draw slots exceed the lit word's 23-bit slot");
}

TEST(RendererInitDeathTest, init_without_a_device_asserts) {
    TestMainThread main_thread;
    EXPECT_DEATH(renderer_init(nullptr), "renderer_init: gpu_init was never called");
}

}  // namespace
