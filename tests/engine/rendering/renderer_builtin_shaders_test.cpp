// The shader variants built into the renderer's read-only data, on lavapipe with validation:
// every blob passes the variant check and becomes a pipeline for the pass it is made for, the
// table holds the whole family with its block sizes and tile inputs, and the neutral final
// passes an HDR image through unchanged.
#include "engine/rendering/renderer_builtin_shaders.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "../gpu/gpu_draw_fixture.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/grade_lut.h"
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
    if (standard) {
        d->no_depth = 0;
        d->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        d->depth_test = d->depth_write = 1;
        d->depth_compare = GPU_COMPARE_GREATER;
        d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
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
    // 2 upscalers, 2 stereo depth writers, the scene colour copy and its twin; 16 standard lit, LOD-fade, depth and depth-normal forms;
    // the standard caster form with the shadow-rectangle clear and restore; the UI surface material
    // and its twin; the motion-vector draw and its twin; the three view-mode override draws and
    // their composite.
    ASSERT_EQ(g_builtin_shader_variant_count, 65u);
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
        bool standard = name.rfind("standard_", 0) == 0 && !builtin_has(name, "final");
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
            // Lit colour forms walk the light clusters' lists.
            bool lit = !caster && !builtin_has(name, "_depth");
            if (lit) {
                want.push_back("_ClusterLights");
                want.push_back("_ClusterBitmask");
            }
            EXPECT_EQ(srv, want);
            bool colourless = (builtin_has(name, "_depth") && !builtin_has(name, "_depth_normal")) || caster;
            EXPECT_EQ(d.fs_output_mask, colourless ? 0u : 1u);
        }
        if (name == "final_rcas") {
            EXPECT_EQ(builtin_block_size(&d, "_RcasParams"), 16u);
        }
        if (name == "blit_simple" || name == "blit_simple_mv") {
            EXPECT_EQ(builtin_block_size(&d, "_SceneCopyParams"), 16u);
        }
        // The tile finals read the in-tile surface, the coverage forms its coverage too.
        u32 tile = builtin_has(name, "_tile") || builtin_has(name, "_ms") || builtin_has(name, "_cov")
                       ? (builtin_has(name, "_cov") ? 5u : 1u)
                       : 0u;
        EXPECT_EQ(d.tile_input, tile);
        builtin_fit(name, &d);
        GpuPipeline p = gpu_make_pipeline(&d);
        ASSERT_NE(p, 0u);
        EXPECT_EQ(gpu_pipeline_status(p), (u32)GPU_PIPELINE_READY);
        made.push_back(p);
    }
    for (GpuPipeline p : made) gpu_destroy_pipeline(p);
    EXPECT_EQ(builtin_shader_variant("standard_final_unknown"), nullptr);
    EXPECT_EQ(builtin_shader_standard_final_cov_ms_mv(), builtin_shader_variant("standard_final_cov_ms_mv")->get());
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
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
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
        GpuBindings b = {};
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

// One static triangle pulled from packed vertex words through its draw record and a rotated,
// scaled and moved transform: the covered pixels are those the CPU finds inside the triangle the
// same decode gives (1-pixel band along the edges excluded), coloured colour x ambient.
TEST_F(RendererBuiltinFinalTest, standard_static_pulls_its_vertices_and_transform) {
    const char* name = "standard_static";
    GpuPipelineDesc d;
    const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 0, 0};
    ASSERT_TRUE(shader_variant_to_pipeline_desc(builtin_shader_variant(name)->get(), name, &state, &d));
    d.no_depth = 1;
    d.depth_test = d.depth_write = 0;
    d.color_attachment_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
    GpuPipeline p = gpu_make_pipeline(&d);
    ASSERT_NE(p, 0u);

    // Vertices in the box (-1, -1, 0) + (4, 4, 1): corners at (-1,-1), (3,-1), (-1,3), z 0.5.
    const f32 corners[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    std::vector<u32> vertex_words;
    for (auto& c : corners) {
        vertex_words.push_back(builtin_unorm16((c[0] + 1) / 4) | builtin_unorm16((c[1] + 1) / 4) << 16);
        vertex_words.push_back(builtin_unorm16(0.5f) | 0u << 16);  // z; normal octahedral x 0
        vertex_words.push_back(512u);                              // normal octahedral y 0: +z
        vertex_words.push_back(0u);
    }
    // A quarter turn about z, half scale, moved right by 0.25: (x, y) -> (0.25 - y / 2, x / 2).
    const f32 qz = sinf(0.785398163f);
    const u32 transform[12] = {builtin_bits(0.25f),
                               0,
                               0,
                               builtin_snorm16(0) | builtin_snorm16(0) << 16,
                               0x3800u | builtin_snorm16(qz) << 16,
                               0x3800u | 0x3800u << 16};
    u32 draw[16] = {};
    draw[0] = 0;  // first vertex word
    draw[1] = 4;  // stride
    draw[2] = 4;  // material data offset
    draw[3] = 0xFFFFFFFFu;
    const f32 box[6] = {-1, -1, 0, 4, 4, 1};
    for (u32 i = 0; i < 6; i++) draw[4 + i] = builtin_bits(box[i]);
    draw[10] = 0;
    draw[11] = 0x3C00u | 0x3C00u << 16;
    draw[12] = 0xFFFFFFFFu;
    draw[14] = 0xFF000000u;
    draw[15] = 0;  // transform offset
    const u32 instance_slot[1] = {0};
    const f32 material[8] = {9, 9, 9, 9, 0.5f, 1.0f, 0.25f, 1.0f};
    std::vector<u8> scene(880, 0);
    const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    memcpy(&scene[0], identity, 64);
    const f32 ambient[4] = {1, 1, 1, 0.5f};
    memcpy(&scene[624], ambient, 16);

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
        GpuBuffer buf = n == "_DrawData"          ? make(draw, sizeof draw, "draw")
                        : n == "_InstanceIndices" ? make(instance_slot, sizeof instance_slot, "slots")
                        : n == "_VertexData"      ? make(vertex_words.data(), (u32)vertex_words.size() * 4, "vertices")
                        : n == "_Transforms"      ? make(transform, sizeof transform, "transforms")
                                                  : make(material, sizeof material, "material");
        b.storage_buffers[i] = gpu_handle32(buf);
    }
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(p);
    gpu_apply_uniform_data(0, scene.data(), (u32)scene.size());
    // No lights: the lighting block is all zero and adds nothing.
    std::vector<u8> lighting(1296, 0);
    for (u32 i = 0; i < d.uniform_blocks.count; i++)
        if (d.uniform_blocks.items[i].name_hash == fnv1a32_cstr("_QvLighting"))
            gpu_apply_uniform_data(d.uniform_blocks.items[i].binding, lighting.data(), (u32)lighting.size());
    EXPECT_EQ(gpu_apply_bindings(&b), 1u);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<f32> px(W * H * 4);
    ASSERT_NE(gpu_read_texture(gpu_get_render_target_color(target, 0), 0, 0, px.data(), (u32)px.size() * 4), 0u);

    // The decoded transform on the CPU: w rebuilt from x, y, z.
    f32 z = (f32)(i32)(i16)builtin_snorm16(qz) / 32767.0f, w = sqrtf(1.0f - z * z);
    f32 c2 = w * w - z * z, s2 = 2.0f * w * z;  // rotation by twice the half angle
    f32 tri[3][2];
    for (u32 i = 0; i < 3; i++) {
        f32 x = corners[i][0] * 0.5f, y = corners[i][1] * 0.5f;
        tri[i][0] = c2 * x - s2 * y + 0.25f;
        tri[i][1] = s2 * x + c2 * y;
    }
    auto edge = [](const f32* a, const f32* b, f32 x, f32 y) {
        return ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0])) / hypotf(b[0] - a[0], b[1] - a[1]);
    };
    const f32 band = 2.0f / (f32)H * 1.5f;  // a pixel and a half in NDC
    u32 inside_count = 0;
    for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
            f32 nx = 2.0f * ((f32)x + 0.5f) / (f32)W - 1.0f, ny = 1.0f - 2.0f * ((f32)y + 0.5f) / (f32)H;
            f32 e[3] = {edge(tri[0], tri[1], nx, ny), edge(tri[1], tri[2], nx, ny), edge(tri[2], tri[0], nx, ny)};
            bool in = e[0] > band && e[1] > band && e[2] > band;
            bool out = e[0] < -band || e[1] < -band || e[2] < -band;
            const f32* got = &px[(y * W + x) * 4];
            if (in) {
                inside_count++;
                EXPECT_EQ(got[0], 0.25f) << x << "," << y;
                EXPECT_EQ(got[1], 0.5f) << x << "," << y;
                EXPECT_EQ(got[2], 0.125f) << x << "," << y;
                EXPECT_EQ(got[3], 1.0f) << x << "," << y;
            } else if (out) {
                EXPECT_EQ(got[3], 0.0f) << x << "," << y;
            }
        }
    EXPECT_GT(inside_count, 6u);
    for (GpuBuffer buf : buffers) gpu_destroy_buffer(buf);
    gpu_destroy_pipeline(p);
}

}  // namespace
