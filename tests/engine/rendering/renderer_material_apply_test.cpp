// Drawing with an applied material on lavapipe: the pipeline, the draw block's slice offset, a
// feature's named block and an external buffer reach the shader (read back from the target); the
// storage buffers by semantic and their precedence, and whether the frame's draws are all
// supplied; the missing-block assertion; the motion pipeline refused while missing; the depth
// pre-pass warning once per feature.
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/checksum.h"
#include "material_blob_test_util.h"
#include "os/os_time.h"
#include "renderer_test_util.h"
#include "support/test_log_capture.h"

namespace {

// f16 bits of a normal number or zero (the values the test draws are exact in f16).
f32 apply_test_half(u16 h) {
    u32 exp = h >> 10 & 0x1f, mant = h & 0x3ff;
    if (!exp && !mant) return 0.0f;
    u32 bits = (u32)(h & 0x8000) << 16 | (exp + 112) << 23 | mant << 13;
    f32 f;
    memcpy(&f, &bits, 4);
    return f;
}

struct RendererMaterialApplyTest : RendererMaterialFixture {
    std::vector<u64> bytes;
    const ShaderVariantBlobAsset* variant = nullptr;
    GpuRenderTarget target = 0;
    void SetUp() override {
        RendererMaterialFixture::SetUp();
        variant = test_load_cooked_variant("renderer_variant_apply", &bytes);
        ASSERT_NE(variant, nullptr);
        RendererPassLayout layout = renderer_pass_layout(&r, RENDERER_PHASE_HDR_OPAQUE);
        GpuRenderTargetDesc rt = {};
        rt.label = "apply test";
        rt.width = rt.height = 8;
        rt.color_count = 1;
        rt.color_formats[0] = layout.color_formats[0];
        rt.depth_format = layout.depth_format;
        rt.needs_depth = 1;
        target = gpu_make_render_target(&rt);
        ASSERT_NE(target, 0u);
    }
    void TearDown() override {
        if (target) gpu_destroy_render_target(target);
        RendererMaterialFixture::TearDown();
    }
    MaterialHandle make(const char* name, const f32* base) {
        MaterialDesc d = {};
        ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 1, 1};
        EXPECT_TRUE(shader_variant_to_pipeline_desc(variant, name, &state, &d.pipeline));
        d.material_data_size = 4;
        d.property_count = 1;
        d.properties[0] = {"base", MAT_PROP_VEC4, 0, 0, 0, 0, 0, 0, 0};
        MaterialHandle h = renderer_create_material(&r, &d);
        material_set_vec4(&r, h, "base", base);
        return h;
    }
    bool wait_compiled(u32 pipeline_index) {
        return renderer_test_wait_ready(renderer_pipeline_entry(&r, pipeline_index)->pipeline);
    }
    // One frame: the material data uploaded, the material applied inside the lit pass, a
    // full-screen triangle; then the centre pixel as floats.
    std::vector<f32> draw(MaterialHandle h) {
        gpu_begin_frame();
        gpu_staged_buffer_flush(&r.materials->data);
        GpuPassDesc pass = {};
        pass.render_target = target;
        gpu_begin_pass(&pass);
        GpuBindings b = {};
        EXPECT_TRUE(renderer_apply_material(&r, h, &b));
        EXPECT_EQ(gpu_apply_bindings(&b), 1u);
        gpu_draw(3, 1);
        gpu_end_pass();
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<u16> px(8 * 8 * 4);
        EXPECT_NE(gpu_read_texture(gpu_get_render_target_color(target, 0), 0, 0, px.data(), (u32)px.size() * 2), 0u);
        const u16* c = &px[(4 * 8 + 4) * 4];
        return {apply_test_half(c[0]), apply_test_half(c[1]), apply_test_half(c[2]), apply_test_half(c[3])};
    }
};

TEST_F(RendererMaterialApplyTest, an_applied_material_draws_its_slice_tint_and_external_buffer) {
    ASSERT_EQ(renderer_pass_layout(&r, RENDERER_PHASE_HDR_OPAQUE).color_formats[0], (u32)GPU_TEXTURE_FORMAT_RGBA16F);
    const f32 first[4] = {1, 1, 1, 1}, second[4] = {0.5f, 0.25f, 1.0f, 1.0f};
    MaterialHandle a = make("apply_a", first);
    MaterialHandle h = make("apply_b", second);
    // The drawn material's slice does not start at word 0: the draw block must carry its offset.
    ASSERT_NE(renderer_material_data_offset(&r, h), renderer_material_data_offset(&r, a));
    ASSERT_NE(renderer_material_data_offset(&r, h), 0u);
    ASSERT_TRUE(wait_compiled(renderer_get_material(&r, h)->pipeline_index));

    RendererFeatureDesc fd = {};
    fd.name = "tinter";
    u32 f = renderer_add_feature(&r, &fd);
    r.feature_slots[0].active = 1;
    const f32 tint[4] = {1.0f, 2.0f, 0.5f, 1.0f};
    renderer_set_uniforms(&r, f, "TestTint", tint, sizeof tint);
    const f32 offset[4] = {0.0f, 0.0f, 0.25f, 0.0f};
    GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC, sizeof offset, 0, offset, 0, "apply offset", 0};
    GpuBuffer buffer = gpu_make_buffer(&bd);
    ASSERT_NE(buffer, 0u);
    material_set_buffer(&r, h, "TestOffset", buffer);

    std::vector<f32> c = draw(h);
    EXPECT_EQ(c, (std::vector<f32>{0.5f, 0.5f, 0.75f, 1.0f}));  // base × tint + offset

    // The feature's defaults-free block follows its latest contents.
    const f32 dim[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    renderer_set_uniforms(&r, f, "TestTint", dim, sizeof dim);
    c = draw(h);
    EXPECT_EQ(c, (std::vector<f32>{0.25f, 0.125f, 0.75f, 0.5f}));
    gpu_destroy_buffer(buffer);
}

TEST_F(RendererMaterialApplyTest, stale_handles_and_missing_motion_pipelines_apply_nothing) {
    const f32 base[4] = {1, 0, 0, 1};
    MaterialHandle h = make("apply_stale", base);
    GpuBindings b = {};
    EXPECT_FALSE(renderer_apply_material_motion(&r, h, &b));  // made without motion vectors
    // Nothing supplies its TestOffset block: the draw is refused before anything is applied.
    {
        TestLogCapture log;
        EXPECT_FALSE(renderer_apply_material(&r, h, &b));
        EXPECT_EQ(log.last(),
                  "renderer: shader 'apply_stale' reads SSBO block 'TestOffset' and nothing supplied it -- call "
                  "material_set_buffer(r, mat, \"TestOffset\", buf) or publish it from a feature; draw skipped");
    }
    renderer_release_material(&r, h);
    EXPECT_FALSE(renderer_apply_material(&r, h, &b));
    EXPECT_FALSE(renderer_apply_material(&r, 0, &b));
    EXPECT_EQ(b.storage_buffer_count, 0u);
}

TEST_F(RendererMaterialApplyTest, an_opaque_draw_without_a_prepass_record_is_reported_once_per_feature) {
    const f32 base[4] = {1, 0, 0, 1};
    MaterialHandle h = make("apply_prepass", base);
    RendererMaterial* m = material_make_unique(&r, h);
    ASSERT_NE(m, nullptr);
    const f32 ones[4] = {1, 1, 1, 1};
    GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC, 16, 0, ones, 0, "apply offset", 0};
    GpuBuffer buffer = gpu_make_buffer(&bd);
    material_set_buffer(&r, h, "TestOffset", buffer);
    // The lit pass tests against the pre-pass's depth and writes none.
    r.pipeline_table[renderer_get_material(&r, h)->pipeline_index].depth_write = 0;
    RendererFeatureDesc fd = {};
    fd.name = "no_prepass";
    u32 f = renderer_add_feature(&r, &fd);
    renderer_set_uniforms(&r, f, "TestTint", ones, sizeof ones);
    r.desc.depth_prepass = 1;
    r.recording_feature = 0;
    r.recording_phase = RENDERER_PHASE_HDR_OPAQUE;
    TestLogCapture log;
    GpuBindings b = {};
    EXPECT_TRUE(renderer_apply_material(&r, h, &b));
    EXPECT_TRUE(renderer_apply_material(&r, h, &b));
    r.recording_feature = -1;
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "renderer: feature no_prepass draws an opaque material with the depth pre-pass on but records no "
              "DEPTH_PREPASS: its depth is missing (record DEPTH_PREPASS, or create the material "
              "skips_depth_prepass)");
    gpu_destroy_buffer(buffer);
}

// Storage slots by semantic, without a device: handles are only copied into the bindings.
using RendererShaderBuffersTest = RendererTest;

TEST_F(RendererShaderBuffersTest, shader_buffers_are_bound_by_semantic_and_a_material_buffer_beats_a_published_one) {
    RendererPipelineEntry e = {};
    strcpy(e.name, "reader");
    const u32 semantics[] = {MAT_SRV_DRAW_DATA, MAT_SRV_EXTERNAL, MAT_SRV_EXTERNAL, MAT_SRV_CLUSTER_CELLS};
    for (u32 i = 0; i < 4; i++) e.srv_semantics[i] = semantics[i];
    e.srv_name_hashes[1] = fnv1a32_cstr("Lights");
    e.srv_name_hashes[2] = fnv1a32_cstr("Probes");
    e.srv_count = 4;
    r.srv_buffers[MAT_SRV_DRAW_DATA] = 0x100000007ull;
    RendererFeatureDesc fd = {};
    fd.name = "publisher";
    u32 f = renderer_add_feature(&r, &fd);
    renderer_feature_publish_buffer(&r, f, "Lights", 0x200000011ull);
    renderer_feature_publish_buffer(&r, f, "Probes", 0x200000012ull);
    RendererMaterial m = {};
    m.ext_bufs[0] = {fnv1a32_cstr("Probes"), 0, 0x300000013ull};
    m.ext_buf_count = 1;
    GpuBindings b = {};
    b.storage_buffers[3] = gpu_handle32(0x500000005ull);  // the caller's, kept
    renderer_bind_shader_buffers(&r, &e, &m, &b);
    EXPECT_EQ(b.storage_buffer_count, 4u);
    const u64 want[] = {0x100000007ull, 0x200000011ull, 0x300000013ull, 0x500000005ull};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(gpu_handle64(b.storage_buffers[i]), want[i]) << "slot " << i;
    // Without the material the published buffer serves; with neither, the draw cannot go on: the
    // binding is refused with one line naming the shader and the block (by its name when the
    // description that made the entry gives it, else by slot and hash).
    EXPECT_TRUE(renderer_bind_shader_buffers(&r, &e, nullptr, &b));
    EXPECT_EQ(gpu_handle64(b.storage_buffers[2]), 0x200000012ull);
    e.srv_name_hashes[2] = fnv1a32_cstr("Nobody");
    TestLogCapture log;
    EXPECT_FALSE(renderer_bind_shader_buffers(&r, &e, &m, &b));
    EXPECT_EQ(log.last(), "renderer: shader 'reader' reads an SSBO block (slot 2, name hash " +
                              std::to_string(fnv1a32_cstr("Nobody")) +
                              ") and nothing supplied it -- call material_set_buffer(r, mat, \"<block>\", buf) or "
                              "publish it from a feature; draw skipped");
    GpuPipelineDesc source = {};
    source.srv_names[2] = "Nobody";
    e.source = &source;
    EXPECT_FALSE(renderer_bind_shader_buffers(&r, &e, &m, &b));
    EXPECT_EQ(log.last(),
              "renderer: shader 'reader' reads SSBO block 'Nobody' and nothing supplied it -- call "
              "material_set_buffer(r, mat, \"Nobody\", buf) or publish it from a feature; draw skipped");
    // A block on the renderer's placeholder list binds the placeholder.
    r.neutral_storage = 0x600000006ull;
    r.neutral_storage_names[0] = fnv1a32_cstr("Nobody");
    EXPECT_TRUE(renderer_bind_shader_buffers(&r, &e, &m, &b));
    EXPECT_EQ(gpu_handle64(b.storage_buffers[2]), 0x600000006ull);
}

// The frame's draws are supplied when every bucket's row is: a row reading a block nobody gives
// is not, a row past the table is, and a published buffer supplies the block.
TEST_F(RendererShaderBuffersTest, the_frames_draws_are_supplied_when_every_buckets_row_is) {
    RendererPipelineEntry table[2] = {};
    table[1].srv_semantics[0] = MAT_SRV_EXTERNAL;
    table[1].srv_name_hashes[0] = fnv1a32_cstr("Nobody");
    table[1].srv_count = 1;
    DrawBucket buckets[2] = {};
    RendererPipelineEntry* saved_table = r.pipeline_table;
    const u32 saved_count = r.pipeline_count;
    const RendererBuckets saved_buckets = r.buckets;
    r.pipeline_table = table;
    r.pipeline_count = 2;
    r.buckets.items = buckets;
    r.buckets.count = 2;
    EXPECT_TRUE(renderer_draws_buffers_supplied(&r));
    buckets[1].pipeline = 1;
    EXPECT_FALSE(renderer_draws_buffers_supplied(&r));
    buckets[1].pipeline = 7;
    EXPECT_TRUE(renderer_draws_buffers_supplied(&r)) << "a row past the table counts as supplied";
    buckets[1].pipeline = 1;
    RendererFeatureDesc fd = {};
    fd.name = "publisher";
    renderer_feature_publish_buffer(&r, renderer_add_feature(&r, &fd), "Nobody", 0x200000011ull);
    EXPECT_TRUE(renderer_draws_buffers_supplied(&r));
    EXPECT_FALSE(renderer_pipeline_compiling(0)) << "no pipeline is not one compiling";
    r.pipeline_table = saved_table;
    r.pipeline_count = saved_count;
    r.buckets = saved_buckets;
}

}  // namespace
