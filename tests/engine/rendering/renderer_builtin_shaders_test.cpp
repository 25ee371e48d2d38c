// The shader variants built into the renderer's read-only data, on lavapipe with validation:
// every blob passes the variant check and becomes a pipeline for the pass it is made for, the
// table holds the whole family with its block sizes and tile inputs, and the neutral final
// passes an HDR image through unchanged.
#include "engine/rendering/renderer_builtin_shaders.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../gpu/gpu_draw_fixture.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/forward_phases.h"
#include "engine/rendering/grade_lut.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_final.h"
#include "lib/checksum.h"
#include "os/os_time.h"
#include "renderer_test_util.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

namespace {

bool builtin_has(const std::string& name, const char* part) {
    return name.find(part) != std::string::npos;
}

bool builtin_ends(const std::string& name, const char* suffix) {
    size_t n = strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

// The pass a variant is drawn in: the final family over one RGBA8 colour (the split finals into
// their RGBA8 source-size target), the tile finals as the later stage of a tile pass (4 samples
// for the multi-sampled forms), the stereo depth into depth only; two views for the twins.
void builtin_fit(const std::string& name, GpuPipelineDesc* d) {
    d->cull_mode = GPU_CULL_NONE;
    d->depth_test = d->depth_write = 0;
    d->no_depth = 1;
    d->color_attachment_count = 1;
    d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    bool standard = name.rfind("standard_", 0) == 0 && !builtin_has(name, "final");
    bool water = name.rfind("water_", 0) == 0;
    if (standard || water) {
        d->no_depth = 0;
        d->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        d->depth_test = d->depth_write = 1;
        d->depth_compare = GPU_COMPARE_GREATER;
        d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        // The gbuffer and temporal-upscaling forms draw into the HDR target of their render mode.
        if (builtin_has(name, "_gbuffer")) d->color_attachment_count = forward3d_hdr_formats(1, d->color_formats);
        if (builtin_has(name, "_taau")) d->color_attachment_count = forward3d_hdr_formats(2, d->color_formats);
        if (builtin_has(name, "_depth_normal")) {
            d->color_formats[0] = GPU_TEXTURE_FORMAT_RG16F;
        } else if (builtin_has(name, "_depth")) {
            d->color_attachment_count = 0;
            d->color_write_disabled = 1;
        }
    }
    // The shadow forms draw depth alone into a shadow map.
    if (builtin_has(name, "depth_out") || builtin_has(name, "shadow")) {
        d->color_attachment_count = 0;
        d->color_write_disabled = 1;
        d->no_depth = 0;
        d->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        d->depth_test = d->depth_write = 1;
        d->depth_compare = builtin_has(name, "standard_shadow") ? GPU_COMPARE_GREATER : GPU_COMPARE_ALWAYS;
    }
    if (d->tile_input) {
        d->tile_pass = 1;
        d->tile_format = GPU_TEXTURE_FORMAT_RGBA16F;
        d->tile_coverage = builtin_has(name, "_cov") ? 1 : 0;
        d->sample_count = builtin_has(name, "_ms") ? 4 : 1;
    }
    if (builtin_ends(name, "_mv")) d->view_count = 2;
}

u32 builtin_block_size(const GpuPipelineDesc* d, const char* block) {
    for (u32 i = 0; i < d->uniform_blocks.count; i++)
        if (d->uniform_blocks.items[i].name_hash == fnv1a32_cstr(block)) return d->uniform_blocks.items[i].size;
    return 0;
}

using RendererBuiltinShadersTest = GpuValidatedDeviceTest;

TEST_F(RendererBuiltinShadersTest, every_built_in_variant_passes_the_blob_check_and_makes_its_pipeline) {
    // FULL finals (2), effects finals (2), 15 effect rows, 4 split finals, 8 tile finals, RCAS,
    // 2 upscalers, 2 stereo depth writers, the scene colour copy and its twin; 20 standard lit,
    // LOD-fade (static, skinned, blend-shape), depth and depth-normal forms, 12 gbuffer and temporal-upscaling forms;
    // the standard caster form with the shadow-rectangle clear and restore; the UI surface material and its twin; the
    // motion-vector draw and its twin; the three view-mode override draws and their composite; the skybox and its twin;
    // the physical sky with its gbuffer and temporal-upscaling forms, each with its twin; the stylized sky and its
    // twin; the water's gbuffer and temporal-upscaling forms with their twins; the trails' material and its twin;
    // the terrain chunks' material with its gbuffer and temporal-upscaling forms, each with its twin; the grass
    // blades' and mesh kinds' materials with their motion forms, each with its twin.
    ASSERT_EQ(g_builtin_shader_variant_count, 111u);
    std::vector<GpuPipeline> made;
    for (u32 i = 0; i < g_builtin_shader_variant_count; i++) {
        const BuiltinShaderVariant& b = g_builtin_shader_variants[i];
        const std::string name = b.name;
        SCOPED_TRACE(name);
        const ShaderVariantBlobAsset* v = b.get();
        ASSERT_EQ((uintptr_t)v % 8, 0u);
        EXPECT_EQ(v->header.asset_size, b.size);
        ASSERT_EQ(shader_variant_check(v, b.size, b.name), v);
        EXPECT_EQ(builtin_shader_variant(b.name), &b);
        GpuPipelineDesc d;
        const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 0, 0};
        ASSERT_TRUE(shader_variant_to_pipeline_desc(v, b.name, &state, &d));
        // The blocks the final pass fills: 240 bytes of final constants, 48 of upscale, 16 of RCAS.
        if (builtin_has(name, "standard_final")) {
            EXPECT_EQ(builtin_block_size(&d, "_FinalParams"), 240u);
        }
        if (builtin_has(name, "upscale")) {
            EXPECT_EQ(builtin_block_size(&d, "_UpscaleParams"), 48u);
        }
        bool skybox = builtin_has(name, "standard_skybox");
        bool standard = name.rfind("standard_", 0) == 0 && !builtin_has(name, "final") && !skybox;
        if (skybox) {
            // A full-screen triangle: no vertex pulling; the material's words through the draw's
            // offset, the cube through the cube table.
            EXPECT_EQ(builtin_block_size(&d, "_SceneParams"), builtin_ends(name, "_mv") ? 1760u : 880u);
            EXPECT_EQ(builtin_block_size(&d, "_DrawParams"), 16u);
            ASSERT_EQ(d.srv_buffers.count, 1u);
            EXPECT_STREQ(d.srv_names[0], "_MaterialDataFS");
            ASSERT_EQ(d.texture_bindings.count, 1u);
            EXPECT_EQ(d.texture_bindings.items[0].bind_mode, (u32)GPU_TEX_BIND_CUBE);
            EXPECT_EQ(d.fs_output_mask, 1u);
        }
        if (builtin_has(name, "sky_atmosphere")) {
            // A full-screen triangle from the feature's 224-byte model block; the two LUTs' slots
            // in the material words, the LUTs through the 2D table; the lighting block and the 3D
            // table for the clouds and the fog in front of the sky.
            EXPECT_EQ(builtin_block_size(&d, "_SceneParams"), builtin_ends(name, "_mv") ? 1760u : 880u);
            EXPECT_EQ(builtin_block_size(&d, "_QvAtmosphere"), 224u);
            EXPECT_EQ(builtin_block_size(&d, "_DrawParams"), 16u);
            EXPECT_EQ(builtin_block_size(&d, "_QvLighting"), 1296u);
            ASSERT_EQ(d.texture_bindings.count, 2u);
            EXPECT_EQ(d.texture_bindings.items[0].bind_mode, (u32)GPU_TEX_BIND_BINDLESS);
            EXPECT_EQ(d.texture_bindings.items[1].bind_mode, (u32)GPU_TEX_BIND_BINDLESS_3D);
            // The HDR target's attachments: colour; with velocity and surface; with the upscaler's four.
            EXPECT_EQ(d.fs_output_mask, builtin_has(name, "_taau") ? 0x3Fu : builtin_has(name, "_gbuffer") ? 7u : 1u);
        }
        if (builtin_has(name, "stylized_sky")) {
            // A full-screen triangle drawn from the feature's block, the cloud field through the
            // 2D table; the lighting block and the 3D table for the clouds and the fog in front.
            EXPECT_EQ(builtin_block_size(&d, "_SceneParams"), builtin_ends(name, "_mv") ? 1760u : 880u);
            EXPECT_EQ(builtin_block_size(&d, "_QvStylizedSky"), 320u);
            EXPECT_EQ(builtin_block_size(&d, "_QvLighting"), 1296u);
            ASSERT_EQ(d.texture_bindings.count, 2u);
            EXPECT_EQ(d.texture_bindings.items[0].bind_mode, (u32)GPU_TEX_BIND_BINDLESS);
            EXPECT_EQ(d.texture_bindings.items[1].bind_mode, (u32)GPU_TEX_BIND_BINDLESS_3D);
            EXPECT_EQ(d.fs_output_mask, 1u);
        }
        if (builtin_has(name, "trail")) {
            // No vertex data: ribbon records by vertex index, the material's words through the
            // draw's offset in both stages, the two layers (and the scene depth) through the 2D table.
            EXPECT_EQ(builtin_block_size(&d, "_SceneParams"), builtin_ends(name, "_mv") ? 1760u : 880u);
            EXPECT_EQ(builtin_block_size(&d, "_DrawParams"), 16u);
            std::vector<std::string> srv;
            for (u32 k = 0; k < d.srv_buffers.count; k++) srv.push_back(d.srv_names[k]);
            std::sort(srv.begin(), srv.end());
            EXPECT_EQ(srv, (std::vector<std::string>{"_MaterialDataFS", "_TrailSamples"}));
            EXPECT_EQ(d.vertex_layout.attr_count, 0u);
            ASSERT_EQ(d.texture_bindings.count, 1u);
            EXPECT_EQ(d.texture_bindings.items[0].bind_mode, (u32)GPU_TEX_BIND_BINDLESS);
            EXPECT_EQ(d.fs_output_mask, 1u);
        }
        if (builtin_has(name, "grass_")) {
            // No vertex data: blades or packed mesh vertices and instances by index; the material's
            // words through the draw's offset; the motion forms write one attachment too.
            EXPECT_EQ(builtin_block_size(&d, "_SceneParams"), builtin_ends(name, "_mv") ? 1760u : 880u);
            EXPECT_EQ(builtin_block_size(&d, "_DrawParams"), 16u);
            std::vector<std::string> srv;
            for (u32 k = 0; k < d.srv_buffers.count; k++) srv.push_back(d.srv_names[k]);
            std::sort(srv.begin(), srv.end());
            const bool blade = builtin_has(name, "grass_blade");
            EXPECT_EQ(srv, blade ? (std::vector<std::string>{"_GrassBladeInstances", "_MaterialDataFS"})
                                 : (std::vector<std::string>{"_GrassInstances", "_GrassVertices", "_MaterialDataFS"}));
            EXPECT_EQ(d.vertex_layout.attr_count, 0u);
            EXPECT_EQ(d.texture_bindings.count, blade ? 0u : 1u);
            EXPECT_EQ(d.fs_output_mask, 1u);
        }
        if (standard) {
            // One 880-byte scene block per view; the vertex stage pulls from the pool's buffers.
            EXPECT_EQ(builtin_block_size(&d, "_SceneParams"), builtin_ends(name, "_mv") ? 1760u : 880u);
            std::vector<std::string> srv;
            for (u32 k = 0; k < d.srv_buffers.count; k++) srv.push_back(d.srv_names[k]);
            // The caster form reads shadow codes (bound last) in place of instance slots.
            bool caster = name == "standard_shadow";
            std::vector<std::string> want = {"_DrawData", "_InstanceIndices", "_VertexData", "_Transforms"};
            if (caster) {
                want.erase(want.begin() + 1);
                EXPECT_EQ(builtin_block_size(&d, "_ShadowPassParams"), 352u);
            }
            if (builtin_has(name, "skinned")) want.push_back("_BonePalette");
            if (builtin_has(name, "blendshape")) {
                want.push_back("_BSData");
                want.push_back("_BSWeights");
            }
            want.push_back("_MaterialDataFS");
            if (caster) want.push_back("_ShadowIndices");
            // Lit colour forms walk the light clusters' lists, read the sky's harmonics, walk the
            // decals' tile lists and read the reflection probes' list and harmonics.
            bool lit = !caster && !builtin_has(name, "_depth");
            EXPECT_EQ(builtin_block_size(&d, "_QvProbes"), lit ? 6176u : 0u);
            if (lit) {
                want.push_back("_ClusterLights");
                want.push_back("_ClusterBitmask");
                want.push_back("_QvSkySh");
                want.push_back("_DecalRecords");
                want.push_back("_DecalImages");
                want.push_back("_DecalBitmask");
                want.push_back("_QvProbeSh");
            }
            EXPECT_EQ(srv, want);
            bool colourless = (builtin_has(name, "_depth") && !builtin_has(name, "_depth_normal")) || caster;
            // The gbuffer forms write lit colour, velocity and the surface record; the temporal
            // upscaler's all six attachments of its HDR target.
            u32 outputs = builtin_has(name, "_taau") ? 0x3Fu : builtin_has(name, "_gbuffer") ? 7u : 1u;
            EXPECT_EQ(d.fs_output_mask, colourless ? 0u : outputs);
        }
        if (name.rfind("water_", 0) == 0) {
            // A lit mesh surface lifted by the feature's 192-byte wave block, writing every
            // attachment of its render mode's HDR target.
            EXPECT_EQ(builtin_block_size(&d, "_SceneParams"), builtin_ends(name, "_mv") ? 1760u : 880u);
            EXPECT_EQ(builtin_block_size(&d, "_QvWaterInput"), 192u);
            EXPECT_EQ(d.fs_output_mask, builtin_has(name, "_taau") ? 0x3Fu : 7u);
        }
        if (name.rfind("terrain", 0) == 0) {
            // The chunks' material: the patch placed by the frame's draw records, writing every
            // attachment of its render mode's HDR target.
            EXPECT_EQ(builtin_block_size(&d, "_SceneParams"), builtin_ends(name, "_mv") ? 1760u : 880u);
            EXPECT_EQ(builtin_block_size(&d, "_DrawParams"), 16u);
            EXPECT_EQ(d.fs_output_mask, builtin_has(name, "_taau") ? 0x3Fu : builtin_has(name, "_gbuffer") ? 7u : 1u);
        }
        if (name == "final_rcas") {
            EXPECT_EQ(builtin_block_size(&d, "_RcasParams"), 16u);
        }
        if (name == "blit_simple" || name == "blit_simple_mv") {
            EXPECT_EQ(builtin_block_size(&d, "_SceneCopyParams"), 16u);
        }
        // The tile finals read the in-tile surface, single-sampled (form 1) or multi-sampled (form
        // 2, the "_ms" forms), the coverage forms its coverage too (4).
        u32 tile = builtin_has(name, "_tile") || builtin_has(name, "_ms") || builtin_has(name, "_cov")
                       ? (builtin_has(name, "_ms") ? 2u : 1u) | (builtin_has(name, "_cov") ? 4u : 0u)
                       : 0u;
        EXPECT_EQ(d.tile_input, tile);
        builtin_fit(name, &d);
        GpuPipeline p = gpu_make_pipeline(&d);
        ASSERT_NE(p, 0u);
        EXPECT_EQ(gpu_pipeline_status(p), (u32)GPU_PIPELINE_READY);
        made.push_back(p);
    }
    for (GpuPipeline p : made) gpu_destroy_pipeline(p);
    // Every standard form has its gbuffer and temporal-upscaling twins, single and multiview.
    for (const char* form : {"standard_static", "standard_skinned", "standard_blendshape"})
        for (const char* mode : {"_gbuffer", "_taau"})
            for (const char* views : {"", "_mv"})
                EXPECT_NE(builtin_shader_variant((std::string(form) + mode + views).c_str()), nullptr)
                    << form << mode << views;
    for (const char* form : {"water_gbuffer", "water_taau", "water_gbuffer_mv", "water_taau_mv"})
        EXPECT_NE(builtin_shader_variant(form), nullptr) << form;
    // The terrain's template names all six forms; water has no forward ones.
    const MaterialVariantSet terrain = material_template_forms(MATERIAL_TEMPLATE_TERRAIN);
    const MaterialVariantSet water = material_template_forms(MATERIAL_TEMPLATE_WATER);
    const struct {
        const ShaderVariantBlobAsset *got, *want_terrain;
        const ShaderVariantBlobAsset *got_water, *want_water;
    } forms[] = {
        {terrain.forward, builtin_shader_variant("terrain")->get(), water.forward, nullptr},
        {terrain.forward_multiview, builtin_shader_variant("terrain_mv")->get(), water.forward_multiview, nullptr},
        {terrain.gbuffer, builtin_shader_variant("terrain_gbuffer")->get(), water.gbuffer,
         builtin_shader_variant("water_gbuffer")->get()},
        {terrain.gbuffer_multiview, builtin_shader_variant("terrain_gbuffer_mv")->get(), water.gbuffer_multiview,
         builtin_shader_variant("water_gbuffer_mv")->get()},
        {terrain.taau, builtin_shader_variant("terrain_taau")->get(), water.taau,
         builtin_shader_variant("water_taau")->get()},
        {terrain.taau_multiview, builtin_shader_variant("terrain_taau_mv")->get(), water.taau_multiview,
         builtin_shader_variant("water_taau_mv")->get()},
    };
    for (const auto& f : forms) {
        EXPECT_EQ(f.got, f.want_terrain);
        EXPECT_EQ(f.got_water, f.want_water);
    }
    EXPECT_EQ(builtin_shader_variant("standard_final_unknown"), nullptr);
    EXPECT_EQ(builtin_shader_standard_final_cov_ms_mv(), builtin_shader_variant("standard_final_cov_ms_mv")->get());
}

// The built-in material shaders pass the material-shader check and hold their layouts: the
// standard colour in the first four words, the finals without data.
TEST(RendererBuiltinShaders, material_shaders_pass_the_check_and_hold_their_layouts) {
    TestMainThread main_thread;
    ASSERT_EQ(g_builtin_material_shader_count, 2u);
    struct Case {
        const char* name;
        u32 words;
        std::vector<std::pair<std::string, u32>> props;  // name, type; offsets follow in order
        std::vector<u32> offsets;
    } cases[] = {
        {"standard", 4, {{"color", MAT_PROP_COLOR4}}, {0}},
        {"final", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BuiltinMaterialShader* b = builtin_material_shader(c.name);
        ASSERT_NE(b, nullptr);
        const MaterialShaderBlobAsset* m = b->get();
        ASSERT_EQ((uintptr_t)m % 8, 0u);
        EXPECT_EQ(m->header.magic, QV_BLOB_ASSET_MAGIC);
        EXPECT_EQ(m->header.asset_size, b->size);
        EXPECT_EQ(m->header.asset_type_hash, blob_type_hash("MaterialShaderBlobAsset"));
        EXPECT_EQ(m->header.version, (u32)QV_BLOB_ASSET_VERSION);
        ASSERT_EQ(material_shader_blob_check(m, b->size, c.name), m);
        MaterialDesc d = {};
        material_desc_read_properties(&d, m);
        EXPECT_EQ(d.material_data_size, c.words);
        ASSERT_EQ(d.property_count, (u32)c.props.size());
        for (u32 i = 0; i < d.property_count; i++) {
            EXPECT_EQ(std::string(d.properties[i].name), c.props[i].first);
            EXPECT_EQ(d.properties[i].type, c.props[i].second);
            EXPECT_EQ(d.properties[i].offset, c.offsets[i]);
        }
    }
    EXPECT_EQ(builtin_material_shader_standard(), builtin_material_shader("standard")->get());
    EXPECT_EQ(builtin_material_shader("sky"), nullptr);
}

// A built-in description carries its twin's code as multiview code; a name without a variant is
// refused with a line naming it.
TEST(RendererBuiltinShaders, descriptions_carry_their_multiview_twins) {
    TestMainThread main_thread;
    GpuPipelineDesc d;
    ASSERT_TRUE(renderer_builtin_pipeline_desc("standard_static_depth", &d));
    const ShaderVariantBlobAsset* twin = builtin_shader_standard_static_depth_mv();
    GpuPipelineDesc mv;
    const ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
    ASSERT_TRUE(shader_variant_to_pipeline_desc(twin, "twin", &state, &mv));
    EXPECT_EQ(d.multiview_vs_code, mv.vs_code);
    EXPECT_EQ(d.multiview_fs_code, mv.fs_code);
    EXPECT_NE(d.vs_code, mv.vs_code);
    EXPECT_EQ(d.cull_mode, (u32)GPU_CULL_BACK);
    EXPECT_EQ(d.depth_test, 1u);
    // The final's twin reads the views' texture arrays (a table the mono form lacks): the
    // description declares it as well, so the layout fits the multiview code.
    auto has_table = [](const GpuPipelineDesc& p, u32 space) {
        for (u32 i = 0; i < p.texture_bindings.count; i++)
            if (p.texture_bindings.items[i].register_space == space) return true;
        return false;
    };
    ASSERT_TRUE(shader_variant_to_pipeline_desc(builtin_shader_standard_final(), "mono", &state, &mv));
    EXPECT_FALSE(has_table(mv, 4));
    ASSERT_TRUE(renderer_builtin_pipeline_desc("standard_final", &d));
    EXPECT_TRUE(has_table(d, 4));
    EXPECT_EQ(d.texture_bindings.count, mv.texture_bindings.count + 1);
    ASSERT_TRUE(renderer_builtin_pipeline_desc("final_rcas", &d));
    EXPECT_EQ(d.multiview_vs_code, nullptr);
    TestLogCapture log;
    EXPECT_FALSE(renderer_builtin_pipeline_desc("standard_nothing", &d));
    EXPECT_EQ(log.last(), "renderer: no built-in shader variant 'standard_nothing'");
}

struct RendererBuiltinFinalTest : GpuValidatedDeviceTest {
    static constexpr u32 W = 16, H = 16;
    GpuRenderTarget target = 0;
    GpuTexture source = 0;
    GpuBuffer state_buffer = 0;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        static const u8 zeros[16] = {};
        GpuBufferDesc bd = {};
        bd.type = GPU_BUFFER_STORAGE;
        bd.usage = GPU_BUFFER_STATIC;
        bd.size = sizeof zeros;
        bd.stride = 4;
        bd.data = zeros;
        state_buffer = gpu_make_buffer(&bd);
        ASSERT_NE(state_buffer, 0u);
        GpuRenderTargetDesc rt = {};
        rt.label = "final test";
        rt.width = W;
        rt.height = H;
        rt.color_count = 1;
        rt.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
        target = gpu_make_render_target(&rt);
        ASSERT_NE(target, 0u);
    }
    void TearDown() override {
        if (source) gpu_destroy_texture(source);
        if (target) gpu_destroy_render_target(target);
        if (state_buffer) gpu_destroy_buffer(state_buffer);
        GpuValidatedDeviceTest::TearDown();
    }
    // One full-screen triangle of the named variant with `block`; the target read back.
    std::vector<f32> draw(const char* name, const FinalConstants& block) {
        GpuPipelineDesc d;
        const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 0, 0};
        EXPECT_TRUE(shader_variant_to_pipeline_desc(builtin_shader_variant(name)->get(), name, &state, &d));
        d.no_depth = 1;
        d.color_attachment_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
        GpuPipeline p = gpu_make_pipeline(&d);
        EXPECT_NE(p, 0u);
        gpu_begin_frame();
        GpuPassDesc pass = {};
        pass.render_target = target;
        gpu_begin_pass(&pass);
        gpu_apply_pipeline(p);
        gpu_apply_uniform_data(0, &block, sizeof block);
        // The camera chain's inputs off: a zeroed lighting block and exposure state.
        static const u8 zeros[RENDERER_LIGHTING_SIZE] = {};
        gpu_apply_uniform_data(2, zeros, sizeof zeros);
        GpuBindings b = {};
        b.storage_buffer_count = 1;
        b.storage_buffers[0] = gpu_handle32(state_buffer);
        EXPECT_EQ(gpu_apply_bindings(&b), 1u);
        gpu_draw(3, 1);
        gpu_end_pass();
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<f32> px(W * H * 4);
        EXPECT_NE(gpu_read_texture(gpu_get_render_target_color(target, 0), 0, 0, px.data(), (u32)px.size() * 4), 0u);
        gpu_destroy_pipeline(p);
        return px;
    }
};

// The final reads the LUT the grade bakes: the neutral grade passes the HDR image through exactly,
// one stop of exposure in the grade doubles it.
TEST_F(RendererBuiltinFinalTest, final_passes_the_graded_hdr_image_and_vignettes_symmetrically) {
    // HDR values well above 1 and tiny ones, different in every pixel and channel.
    std::vector<f32> image(W * H * 4);
    for (u32 i = 0; i < W * H; i++) {
        image[i * 4 + 0] = 0.001f * (f32)(i + 1);
        image[i * 4 + 1] = 0.37f * (f32)i;
        image[i * 4 + 2] = 12.5f + 3.0f * (f32)i;
        image[i * 4 + 3] = 1.0f;
    }
    source = gpu_make_texture_rgba_float(W, H, image.data(), 1);
    ASSERT_NE(source, 0u);
    ASSERT_TRUE(gpu_test_wait_ready(source));
    GradeLut grade;
    grade_lut_create(&grade);
    ASSERT_NE(grade.lut, 0u);
    FinalConstants block = {};
    block.source_index = gpu_get_texture_srv_index(source);
    block.lut_index = gpu_get_texture_srv_index(grade.lut);
    block.output_width = (f32)W;
    block.output_height = (f32)H;
    for (f32 exposure : {0.0f, 1.0f}) {
        GradeParams p = {};
        p.color_filter[0] = p.color_filter[1] = p.color_filter[2] = 1.0f;
        p.exposure = exposure;
        gpu_begin_frame();
        EXPECT_EQ(grade_lut_update(&grade, &p), 1u);
        gpu_end_frame();
        for (const char* name : {"standard_final", "standard_final_fx"}) {
            SCOPED_TRACE(name);
            std::vector<f32> px = draw(name, block);
            for (u32 i = 0; i < W * H; i++)
                for (u32 c = 0; c < 3; c++)
                    ASSERT_EQ(px[i * 4 + c], image[i * 4 + c] * exp2f(exposure)) << "pixel " << i << " channel " << c;
        }
    }
    // The vignette (black, post-tonemap, round): the centre stays, the corners darken, the two
    // halves mirror each other.
    block.vignette_intensity = 0.6f;
    block.vignette_post = 1;
    block.vignette_center[0] = block.vignette_center[1] = 0.5f;
    block.vignette_aspect = 1.0f;
    block.vignette_smoothness = 5.0f;
    block.vignette_outer = 1.0f;
    GradeParams neutral = {};
    neutral.color_filter[0] = neutral.color_filter[1] = neutral.color_filter[2] = 1.0f;
    gpu_begin_frame();
    EXPECT_EQ(grade_lut_update(&grade, &neutral), 1u);
    gpu_end_frame();
    std::vector<f32> flat(W * H * 4, 1.0f);
    gpu_destroy_texture(source);
    source = gpu_make_texture_rgba_float(W, H, flat.data(), 1);
    ASSERT_TRUE(gpu_test_wait_ready(source));
    block.source_index = gpu_get_texture_srv_index(source);
    std::vector<f32> px = draw("standard_final", block);
    auto at = [&](u32 x, u32 y) { return px[(y * W + x) * 4]; };
    EXPECT_GT(at(W / 2, H / 2), 0.99f);
    EXPECT_LT(at(0, 0), 0.6f);
    EXPECT_LT(at(W - 1, H - 1), 0.6f);
    for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W / 2; x++) {
            EXPECT_NEAR(at(x, y), at(W - 1 - x, y), 1e-6f) << x << "," << y;
            EXPECT_LE(at(x, y), at(x + 1, y) + 1e-6f) << x << "," << y;  // brighter towards the centre
        }
    grade_lut_destroy(&grade);
}

// snorm16 as the transform pool stores it: clamp, times 32767, rounded half away from zero.
u32 builtin_snorm16(f32 v) {
    v = v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
    return (u32)(i32)lroundf(v * 32767.0f) & 0xFFFFu;
}

u32 builtin_unorm16(f32 t) {
    return (u32)(t * 65535.0f + 0.5f);
}

u32 builtin_bits(f32 v) {
    u32 b;
    memcpy(&b, &v, 4);
    return b;
}

// One static triangle of the standard family: vertices in the box (-1, -1, 0) + (4, 4, 1) with
// corners at (-1,-1), (3,-1), (-1,3), z 0.5, normal +z, pulled from packed vertex words through its
// draw record; the material colour (0.5, 1, 0.25, 1) under an ambient of (1, 1, 1) x 0.5.
struct StandardTriangle {
    static constexpr f32 corners[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    std::vector<u32> vertex_words;
    u32 draw[16] = {};
    const u32 instance_slot[1] = {0};
    const f32 material[8] = {9, 9, 9, 9, 0.5f, 1.0f, 0.25f, 1.0f};
    std::vector<u8> scene = std::vector<u8>(880, 0);
    StandardTriangle() {
        for (auto& c : corners) {
            vertex_words.push_back(builtin_unorm16((c[0] + 1) / 4) | builtin_unorm16((c[1] + 1) / 4) << 16);
            vertex_words.push_back(builtin_unorm16(0.5f) | 0u << 16);  // z; normal octahedral x 0
            vertex_words.push_back(512u);                              // normal octahedral y 0: +z
            vertex_words.push_back(0u);
        }
        draw[0] = 0;  // first vertex word
        draw[1] = 4;  // stride
        draw[2] = 4;  // material data offset
        draw[3] = 0xFFFFFFFFu;
        const f32 box[6] = {-1, -1, 0, 4, 4, 1};
        for (u32 i = 0; i < 6; i++) draw[4 + i] = builtin_bits(box[i]);
        draw[11] = 0x3C00u | 0x3C00u << 16;
        draw[12] = 0xFFFFFFFFu;
        draw[14] = 0xFF000000u;
        draw[15] = 0;  // transform offset
        // The jittered, unjittered and previous view-projections all identity.
        const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        for (u32 at : {0u, 128u, 192u}) memcpy(&scene[at], identity, 64);
        const f32 ambient[4] = {1, 1, 1, 0.5f};
        memcpy(&scene[624], ambient, 16);
    }
};

// Draws the triangle through the built-in variant `name` with the packed `transform` (this
// frame's, then the previous frame's) into `colours` RGBA32F attachments; each read back.
std::vector<std::vector<f32>> draw_standard(const char* name, u32 colours, const u32 transform[12], u32 samples = 1) {
    std::vector<std::vector<f32>> out;
    const u32 W = RendererBuiltinFinalTest::W, H = RendererBuiltinFinalTest::H;
    GpuPipelineDesc d;
    const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 0, 0};
    EXPECT_TRUE(shader_variant_to_pipeline_desc(builtin_shader_variant(name)->get(), name, &state, &d));
    d.no_depth = 1;
    d.depth_test = d.depth_write = 0;
    d.color_attachment_count = colours;
    GpuRenderTargetDesc rt = {};
    rt.label = "standard test";
    rt.width = W;
    rt.height = H;
    rt.color_count = colours;
    for (u32 i = 0; i < colours; i++) d.color_formats[i] = rt.color_formats[i] = GPU_TEXTURE_FORMAT_RGBA32F;
    // Multi-sampled: drawn at `samples` and resolved into a single-sampled twin, which is read.
    GpuRenderTarget resolved = 0;
    if (samples > 1) {
        resolved = gpu_make_render_target(&rt);
        rt.sample_count = d.sample_count = samples;
        rt.external_resolve = rt.transient = 1;
        // A transient multi-sampled target carries its depth; this draw neither tests nor writes it.
        d.no_depth = 0;
        d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    }
    GpuRenderTarget target = gpu_make_render_target(&rt);
    GpuPipeline p = gpu_make_pipeline(&d);
    EXPECT_NE(p, 0u);
    EXPECT_NE(target, 0u);
    if (!p || !target) {
        if (p) gpu_destroy_pipeline(p);
        if (target) gpu_destroy_render_target(target);
        if (resolved) gpu_destroy_render_target(resolved);
        return out;
    }
    StandardTriangle tri;
    std::vector<GpuBuffer> buffers;
    auto make = [&](const void* data, u32 size, const char* label) {
        GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC, size, 0, data, 0, label, 0};
        buffers.push_back(gpu_make_buffer(&bd));
        return buffers.back();
    };
    GpuBindings b = {};
    b.storage_buffer_count = d.srv_buffers.count;
    for (u32 i = 0; i < d.srv_buffers.count; i++) {
        std::string n = d.srv_names[i];
        GpuBuffer buf = n == "_DrawData"          ? make(tri.draw, sizeof tri.draw, "draw")
                        : n == "_InstanceIndices" ? make(tri.instance_slot, sizeof tri.instance_slot, "slots")
                        : n == "_VertexData"
                            ? make(tri.vertex_words.data(), (u32)tri.vertex_words.size() * 4, "vertices")
                        : n == "_Transforms" ? make(transform, 48, "transforms")
                                             : make(tri.material, sizeof tri.material, "material");
        b.storage_buffers[i] = gpu_handle32(buf);
    }
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = target;
    pass.resolve_target = resolved;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(p);
    gpu_apply_uniform_data(0, tri.scene.data(), (u32)tri.scene.size());
    // No lights and no probes: the lighting block and the other named blocks past the scene's are
    // all zero and add nothing.
    for (u32 i = 0; i < d.uniform_blocks.count; i++) {
        const u32 binding = d.uniform_blocks.items[i].binding, size = d.uniform_blocks.items[i].size;
        if (binding == 0) continue;
        std::vector<u8> zeros(size, 0);
        gpu_apply_uniform_data(binding, zeros.data(), size);
    }
    EXPECT_EQ(gpu_apply_bindings(&b), 1u);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
    gpu_wait_idle();
    for (u32 c = 0; c < colours; c++) {
        out.emplace_back(W * H * 4);
        GpuRenderTarget read = resolved ? resolved : target;
        EXPECT_NE(gpu_read_texture(gpu_get_render_target_color(read, c), 0, 0, out[c].data(), W * H * 16), 0u);
    }
    for (GpuBuffer buf : buffers) gpu_destroy_buffer(buf);
    gpu_destroy_pipeline(p);
    gpu_destroy_render_target(target);
    if (resolved) gpu_destroy_render_target(resolved);
    return out;
}

// A quarter turn about z, half scale, moved right by 0.25: (x, y) -> (0.25 - y / 2, x / 2); the
// previous frame's the same turn and scale, 0.25 further left (at the origin).
const f32 k_quarter_turn_z = sinf(0.785398163f);
const u32 k_standard_transform[12] = {builtin_bits(0.25f),
                                      0,
                                      0,
                                      builtin_snorm16(0) | builtin_snorm16(0) << 16,
                                      0x3800u | builtin_snorm16(k_quarter_turn_z) << 16,
                                      0x3800u | 0x3800u << 16,
                                      0,
                                      0,
                                      0,
                                      builtin_snorm16(0) | builtin_snorm16(0) << 16,
                                      0x3800u | builtin_snorm16(k_quarter_turn_z) << 16,
                                      0x3800u | 0x3800u << 16};

// The transformed triangle in NDC, as the CPU decodes the same transform, and the signed distance
// of a point from each of its edges (positive inside).
struct StandardNdcTriangle {
    f32 v[3][2];
    StandardNdcTriangle() {
        // The decoded transform on the CPU: w rebuilt from x, y, z.
        f32 z = (f32)(i32)(i16)builtin_snorm16(k_quarter_turn_z) / 32767.0f, w = sqrtf(1.0f - z * z);
        f32 c2 = w * w - z * z, s2 = 2.0f * w * z;  // rotation by twice the half angle
        for (u32 i = 0; i < 3; i++) {
            f32 x = StandardTriangle::corners[i][0] * 0.5f, y = StandardTriangle::corners[i][1] * 0.5f;
            v[i][0] = c2 * x - s2 * y + 0.25f;
            v[i][1] = s2 * x + c2 * y;
        }
    }
    f32 edge(u32 i, f32 x, f32 y) const {
        const f32 *a = v[i], *b = v[(i + 1) % 3];
        return ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0])) / hypotf(b[0] - a[0], b[1] - a[1]);
    }
    // The point (x, y) in pixels from the top-left corner, in NDC (y up).
    static void ndc(f32 x, f32 y, f32* nx, f32* ny) {
        *nx = 2.0f * x / (f32)RendererBuiltinFinalTest::W - 1.0f;
        *ny = 1.0f - 2.0f * y / (f32)RendererBuiltinFinalTest::H;
    }
};

// Which pixels the transformed triangle covers: 1 inside, -1 outside, 0 in the 1.5-pixel band
// along the edges.
std::vector<i32> standard_coverage(void) {
    const u32 W = RendererBuiltinFinalTest::W, H = RendererBuiltinFinalTest::H;
    StandardNdcTriangle tri;
    const f32 band = 2.0f / (f32)H * 1.5f;  // a pixel and a half in NDC
    std::vector<i32> cover(W * H, 0);
    for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
            f32 nx, ny;
            StandardNdcTriangle::ndc((f32)x + 0.5f, (f32)y + 0.5f, &nx, &ny);
            f32 e[3] = {tri.edge(0, nx, ny), tri.edge(1, nx, ny), tri.edge(2, nx, ny)};
            if (e[0] > band && e[1] > band && e[2] > band) cover[y * W + x] = 1;
            if (e[0] < -band || e[1] < -band || e[2] < -band) cover[y * W + x] = -1;
        }
    return cover;
}

// One static triangle pulled from packed vertex words through its draw record and a rotated,
// scaled and moved transform: the covered pixels are those the CPU finds inside the triangle the
// same decode gives (1-pixel band along the edges excluded), coloured colour x ambient.
TEST_F(RendererBuiltinFinalTest, standard_static_pulls_its_vertices_and_transform) {
    std::vector<std::vector<f32>> px = draw_standard("standard_static", 1, k_standard_transform);
    ASSERT_EQ(px.size(), 1u);
    std::vector<i32> cover = standard_coverage();
    u32 inside_count = 0;
    for (u32 i = 0; i < W * H; i++) {
        const f32* got = &px[0][i * 4];
        if (cover[i] > 0) {
            inside_count++;
            EXPECT_EQ(got[0], 0.25f) << i % W << "," << i / W;
            EXPECT_EQ(got[1], 0.5f) << i % W << "," << i / W;
            EXPECT_EQ(got[2], 0.125f) << i % W << "," << i / W;
            EXPECT_EQ(got[3], 1.0f) << i % W << "," << i / W;
        } else if (cover[i] < 0) {
            EXPECT_EQ(got[3], 0.0f) << i % W << "," << i / W;
        }
    }
    EXPECT_GT(inside_count, 6u);
}

// The same draw at 4 samples, resolved: every pixel is the lit colour times the share of the
// standard four sample positions inside the triangle, so pixels along the slanted edges take the
// analytic coverage 1/4, 2/4 or 3/4, and no pixel strays from it.
TEST_F(RendererBuiltinFinalTest, four_sample_edge_pixels_take_their_analytic_coverage) {
    std::vector<std::vector<f32>> px = draw_standard("standard_static", 1, k_standard_transform, 4);
    ASSERT_EQ(px.size(), 1u);
    static const f32 k_positions[4][2] = {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f}, {0.625f, 0.875f}};
    const f32 lit[4] = {0.25f, 0.5f, 0.125f, 1.0f};
    StandardNdcTriangle tri;
    u32 partial = 0;
    for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
            u32 inside = 0;
            bool near_edge = false;
            for (const auto& s : k_positions) {
                f32 nx, ny;
                StandardNdcTriangle::ndc((f32)x + s[0], (f32)y + s[1], &nx, &ny);
                f32 e[3] = {tri.edge(0, nx, ny), tri.edge(1, nx, ny), tri.edge(2, nx, ny)};
                inside += e[0] > 0.0f && e[1] > 0.0f && e[2] > 0.0f;
                for (f32 d : e) near_edge = near_edge || fabsf(d) < 1e-4f;
            }
            if (near_edge) continue;  // a sample on an edge belongs to the rasteriser's tie rule
            partial += inside > 0 && inside < 4;
            for (u32 c = 0; c < 4; c++)
                ASSERT_NEAR(px[0][(y * W + x) * 4 + c], lit[c] * (f32)inside / 4.0f, 1e-6f)
                    << x << "," << y << " channel " << c << ": " << inside << " of 4 samples inside";
        }
    EXPECT_GT(partial, 6u);
}

// The gbuffer and temporal-upscaling forms of the same draw: the lit colour as the forward form
// writes it, the screen velocity of a triangle that moved 0.25 right since the previous frame
// (NDC), the +z normal folded onto the octahedron (0.5, 0.5, within the vertex normal's 10-bit
// step), the device depth 0.25 (z 0.5 at half scale), no reactive weight for an opaque colour, and
// the opaque colour again.
TEST_F(RendererBuiltinFinalTest, gbuffer_and_taau_forms_write_their_attachments) {
    const f32 lit[4] = {0.25f, 0.5f, 0.125f, 1.0f};
    struct Case {
        const char* name;
        u32 colours;
        std::vector<std::vector<f32>> want;  // per attachment, the channels it writes
    } cases[] = {
        {"standard_static_gbuffer", 3, {{lit[0], lit[1], lit[2], lit[3]}, {0.25f, 0.0f}, {0.5f, 0.5f, 0.0f, 1.0f}}},
        {"standard_static_taau",
         6,
         {{lit[0], lit[1], lit[2], lit[3]},
          {0.25f, 0.0f},
          {0.5f, 0.5f},
          {0.25f},
          {0.0f},
          {lit[0], lit[1], lit[2], lit[3]}}},
    };
    std::vector<i32> cover = standard_coverage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<f32>> px = draw_standard(c.name, c.colours, k_standard_transform);
        ASSERT_EQ(px.size(), (size_t)c.colours);
        u32 inside = 0;
        for (u32 i = 0; i < W * H; i++) {
            if (cover[i] <= 0) continue;
            inside++;
            for (u32 a = 0; a < c.colours; a++)
                for (u32 ch = 0; ch < c.want[a].size(); ch++)
                    ASSERT_NEAR(px[a][i * 4 + ch], c.want[a][ch], 2e-3f)
                        << "attachment " << a << " channel " << ch << " pixel " << i % W << "," << i / W;
        }
        EXPECT_GT(inside, 6u);
    }
}

}  // namespace
