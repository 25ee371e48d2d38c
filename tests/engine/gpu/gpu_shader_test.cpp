// Shader records: the records generated from shaders/ hold what the UI, splash and depth-resolve
// programs bind; the multiview switches; the bytecode check.
#include "engine/gpu/gpu_shader.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/checksum.h"

namespace {

// One binding as the programs' table states it: register, stage, size or stride (for a texture:
// its bind mode), shader name.
struct Binding {
    u32 reg, stage, bytes;
    // Compared as an fnv1a32_cstr hash, and for buffers also as text against srv_names, so a
    // binding renamed in a shader has to be renamed here too.
    const char* name;
};
// Samplers carry no name here: they are matched by register, stage and type alone.
struct SamplerRow {
    u32 reg, stage, type;
};
// The expected contents of one graphics record. The lists are compared with the record index by
// index, so their order matters as much as their values.
struct RecordRow {
    const char* name;
    std::vector<Binding> blocks, buffers, textures;
    std::vector<SamplerRow> samplers;
    // 0 for msaa_depth_resolve and 1 for every other row.
    u32 fs_output_mask;
    // True means the record must carry both a vertex and a fragment multiview twin; false means
    // that both pointers must be null.
    bool multiview;
};

const u32 V = GPU_STAGE_VERTEX, F = GPU_STAGE_FRAGMENT;

// Builds the expected table by hand, independently of the generated records. Register numbers are
// counted per kind of binding, so a repeat across lists is no clash: ui_quad has both a uniform
// block and a buffer at register 0 of the vertex stage, and ui_text has a block and a texture at
// register 1 of the fragment stage.
std::vector<RecordRow> expected_records() {
    // Template for the ui_quad family. Its name stays empty here and is set on each copy.
    RecordRow quad = {"",
                      {{0, V, 32, "_VSUniforms"}},
                      {{0, V, 160, "_Quads"}, {3, F, 176, "_ClipPaths"}, {4, F, 144, "_Paints"}},
                      {{1, F, 0, "tex"}, {5, F, 0, "backdropTex"}},
                      {{2, F, GPU_SAMPLER_LINEAR}, {6, F, GPU_SAMPLER_LINEAR_CLAMP}},
                      1,
                      false};
    std::vector<RecordRow> rows;
    // All eight variants are expected to declare the same bindings, so changing one in the
    // template changes the expectation for the whole family.
    for (const char* n : {"ui_quad", "ui_quad_surface", "ui_quad_surface_clip", "ui_quad_surface_paint",
                          "ui_quad_surface_clip_paint", "ui_quad_shadow", "ui_quad_shadow_clip", "ui_quad_layer"}) {
        rows.push_back(quad);
        rows.back().name = n;
    }
    rows.push_back({"ui_text",
                    {{0, V, 48, "_VSUniforms"}, {1, F, 208, "_FSUniforms"}},
                    {{0, V, 80, "_Glyphs"}, {3, F, 176, "_ClipPaths"}},
                    {{1, F, 0, "atlas"}},
                    {{2, F, GPU_SAMPLER_LINEAR}},
                    1,
                    false});
    // Copies the ui_text row just added, so this pair of lines has to stay directly after it.
    // push_back accepts a reference to the vector's own element even when it reallocates.
    rows.push_back(rows.back());
    rows.back().name = "ui_text_layer";
    // Like ui_text, but without the _ClipPaths buffer.
    rows.push_back({"ui_text_coverage",
                    {{0, V, 48, "_VSUniforms"}, {1, F, 208, "_FSUniforms"}},
                    {{0, V, 80, "_Glyphs"}},
                    {{1, F, 0, "atlas"}},
                    {{2, F, GPU_SAMPLER_LINEAR}},
                    1,
                    false});
    // The registers differ from ui_text: the atlas moves from 1 to 0, its sampler from 2 to 1 and
    // _ClipPaths from 3 to 2, and the sampler clamps.
    rows.push_back({"ui_text_shadow",
                    {{0, V, 80, "_VSUniforms"}, {1, F, 32, "_FSUniforms"}},
                    {{2, F, 176, "_ClipPaths"}},
                    {{0, F, 0, "atlas"}},
                    {{1, F, GPU_SAMPLER_LINEAR_CLAMP}},
                    1,
                    false});
    rows.push_back(rows.back());
    rows.back().name = "ui_text_shadow_layer";
    // The empty lists are checked as well: the record must report zero buffers, textures and
    // samplers.
    rows.push_back({"ui_layer_clear", {{0, V, 32, "_VSUniforms"}}, {}, {}, {}, 1, false});
    for (const char* n : {"ui_layer_composite", "ui_layer_composite_offscreen"})
        rows.push_back(
            {n, {{0, V, 32, "_VSUniforms"}}, {}, {{0, F, 0, "layer"}}, {{1, F, GPU_SAMPLER_LINEAR_CLAMP}}, 1, false});
    rows.push_back({"ui_shadow_blur",
                    {{0, V, 32, "_VSUniforms"}, {1, F, 32, "_FSUniforms"}},
                    {},
                    {{0, F, 0, "source"}},
                    {{1, F, GPU_SAMPLER_LINEAR_CLAMP}},
                    1,
                    false});
    // Has the same layout as ui_shadow_blur and ui_backdrop_blur. Only the texture's name differs,
    // "copy" instead of "source", and the name hash catches a mix-up.
    rows.push_back({"ui_backdrop_down",
                    {{0, V, 32, "_VSUniforms"}, {1, F, 32, "_FSUniforms"}},
                    {},
                    {{0, F, 0, "copy"}},
                    {{1, F, GPU_SAMPLER_LINEAR_CLAMP}},
                    1,
                    false});
    rows.push_back({"ui_backdrop_blur",
                    {{0, V, 32, "_VSUniforms"}, {1, F, 32, "_FSUniforms"}},
                    {},
                    {{0, F, 0, "source"}},
                    {{1, F, GPU_SAMPLER_LINEAR_CLAMP}},
                    1,
                    false});
    rows.push_back(
        {"splash", {{0, V, 32, "_VSUniforms"}}, {}, {{0, F, 0, "image"}}, {{1, F, GPU_SAMPLER_LINEAR}}, 1, false});
    // The one row with multiview twins, and the one without a sampler that still binds a texture.
    rows.push_back({"msaa_depth_resolve", {}, {}, {{0, F, 0, "depth"}}, {}, 0, true});
    // The one texture bound as an array; every other row expects bind mode 0.
    rows.push_back({"xr_mirror", {}, {}, {{0, F, GPU_TEX_BIND_ARRAY, "eyes"}}, {{1, F, GPU_SAMPLER_LINEAR}}, 1, false});
    rows.push_back({"xr_mirror_quad",
                    {{0, V, 64, "_VSUniforms"}},
                    {},
                    {{0, F, 0, "image"}},
                    {{1, F, GPU_SAMPLER_LINEAR}},
                    1,
                    false});
    return rows;
}

// Walks the hand-written table and compares each field with the generated record of the same name,
// then checks the accessors and two of the compute records. Counts are asserted before their items
// are indexed, so a missing binding ends the test instead of reading past a list.
TEST(GpuShader, GeneratedRecordsHoldWhatTheProgramsBind) {
    // The table has 23 rows, so 29 records are expected in total. The other six are the four tex_
    // records, video_capture_nv12 and ui_surface_mips. A new shader needs a row here or a higher
    // constant below.
    std::vector<RecordRow> rows = expected_records();
    // The graphics rows, the texture mip module's compute records, the video capture and the UI
    // surfaces' mips (checked below).
    EXPECT_EQ(gpu_shader_records.count, rows.size() + 6);
    for (const RecordRow& row : rows) {
        SCOPED_TRACE(row.name);
        const GpuPipelineDesc* d = gpu_shader_find_pipeline(&gpu_shader_records, row.name);
        // Fatal because d is dereferenced from here on; the rows after a missing record are then
        // not checked.
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, row.name);
        EXPECT_TRUE(gpu_shader_code_valid(d->vs_code, d->vs_code_len));
        EXPECT_TRUE(gpu_shader_code_valid(d->fs_code, d->fs_code_len));
        // The validity check alone is not enough, since it accepts null code of length 0 as an
        // absent stage. A graphics record must have both stages.
        EXPECT_GT(d->vs_code_len, 0u);
        EXPECT_GT(d->fs_code_len, 0u);
        EXPECT_EQ(d->multiview_vs_code != nullptr, row.multiview);
        EXPECT_EQ(d->multiview_fs_code != nullptr, row.multiview);
        ASSERT_EQ(d->uniform_blocks.count, row.blocks.size());
        for (u32 i = 0; i < row.blocks.size(); i++) {
            const GpuUniformBlockDesc& u = d->uniform_blocks.items[i];
            EXPECT_EQ(u.binding, row.blocks[i].reg) << i;
            EXPECT_EQ(u.stage, row.blocks[i].stage) << i;
            EXPECT_EQ(u.size, row.blocks[i].bytes) << i;
            EXPECT_EQ(u.name_hash, fnv1a32_cstr(row.blocks[i].name)) << i;
        }
        ASSERT_EQ(d->srv_buffers.count, row.buffers.size());
        for (u32 i = 0; i < row.buffers.size(); i++) {
            const GpuStructuredBufferDesc& b = d->srv_buffers.items[i];
            EXPECT_EQ(b.binding, row.buffers[i].reg) << i;
            EXPECT_EQ(b.stage, row.buffers[i].stage) << i;
            EXPECT_EQ(b.element_stride, row.buffers[i].bytes) << i;
            EXPECT_EQ(b.readonly, 1u) << i;
            EXPECT_EQ(b.name_hash, fnv1a32_cstr(row.buffers[i].name)) << i;
            // srv_names runs parallel to srv_buffers: entry i names buffer i.
            EXPECT_STREQ(d->srv_names[i], row.buffers[i].name) << i;
        }
        ASSERT_EQ(d->texture_bindings.count, row.textures.size());
        for (u32 i = 0; i < row.textures.size(); i++) {
            const GpuTextureBindingDesc& t = d->texture_bindings.items[i];
            EXPECT_EQ(t.texture_binding, row.textures[i].reg) << i;
            EXPECT_EQ(t.stage, row.textures[i].stage) << i;
            // Textures and samplers are both expected in register space 2.
            EXPECT_EQ(t.register_space, 2u) << i;
            EXPECT_EQ(t.bind_mode, row.textures[i].bytes) << i;
            EXPECT_EQ(t.name_hash, fnv1a32_cstr(row.textures[i].name)) << i;
        }
        ASSERT_EQ(d->sampler_bindings.count, row.samplers.size());
        for (u32 i = 0; i < row.samplers.size(); i++) {
            const GpuSamplerBindingDesc& s = d->sampler_bindings.items[i];
            EXPECT_EQ(s.binding, row.samplers[i].reg) << i;
            EXPECT_EQ(s.stage, row.samplers[i].stage) << i;
            EXPECT_EQ(s.sampler_type, row.samplers[i].type) << i;
            EXPECT_EQ(s.register_space, 2u) << i;
            EXPECT_EQ(s.is_material, 0u) << i;
        }
        EXPECT_EQ(d->push_constants_size, 0u);
        EXPECT_EQ(d->has_srv_heap, 0u);
        EXPECT_EQ(d->fs_output_mask, row.fs_output_mask);
        EXPECT_EQ(d->vertex_layout.attr_count, 0u);
        // The defaults every generated record keeps.
        EXPECT_EQ(d->depth_test, 1u);
        EXPECT_EQ(d->depth_write, 1u);
        EXPECT_EQ(d->depth_compare, (u32)GPU_COMPARE_GREATER);
        EXPECT_EQ(d->color_attachment_count, 0u);
        EXPECT_EQ(d->sample_count, 0u);
        // 0 is also what a view count of 1 leaves behind, as the switch test below shows, so a
        // fresh record counts as single-view.
        EXPECT_EQ(d->view_count, 0u);
    }
    // Accessors reach the same records.
    EXPECT_EQ(gpu_shader_ui_quad(), gpu_shader_find_pipeline(&gpu_shader_records, "ui_quad"));
    // These compare addresses: an accessor must return the record inside the table, not a copy of
    // it.
    EXPECT_EQ(gpu_shader_splash(), gpu_shader_find_pipeline(&gpu_shader_records, "splash"));
    EXPECT_EQ(gpu_shader_find_pipeline(&gpu_shader_records, "no_such_record"), nullptr);
    // The two lookups keep the kinds apart: a graphics record's name finds nothing among the
    // compute records.
    EXPECT_EQ(gpu_shader_find_compute(&gpu_shader_records, "splash"), nullptr);
    // The video capture record's uniform block, R8 and RG8 planes, source and
    // linear-clamp sampler, in 8 x 8 groups.
    const GpuComputePipelineDesc* c = gpu_shader_find_compute(&gpu_shader_records, "video_capture_nv12");
    ASSERT_EQ(c, gpu_shader_video_capture_nv12());
    EXPECT_TRUE(gpu_shader_code_valid(c->cs_code, c->cs_code_len));
    ASSERT_EQ(c->uniform_blocks.count, 1u);
    EXPECT_EQ(c->uniform_blocks.items[0].size, 32u);
    ASSERT_EQ(c->storage_textures.count, 2u);
    // The order of the items is part of the check: the one-channel plane comes first and the
    // two-channel plane second.
    EXPECT_EQ(c->storage_textures.items[0].format, (u32)GPU_TEXTURE_FORMAT_R8);
    EXPECT_EQ(c->storage_textures.items[1].format, (u32)GPU_TEXTURE_FORMAT_RG8);
    EXPECT_EQ(c->texture_bindings.count, 1u);
    ASSERT_EQ(c->sampler_bindings.count, 1u);
    EXPECT_EQ(c->sampler_bindings.items[0].sampler_type, (u32)GPU_SAMPLER_LINEAR_CLAMP);
    EXPECT_EQ(c->thread_group_x, 8u);
    EXPECT_EQ(c->thread_group_y, 8u);
    // The UI surfaces' mips: source level, mode and the level's size; one RGBA8 level written from
    // one sampled texture.
    c = gpu_shader_find_compute(&gpu_shader_records, "ui_surface_mips");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->uniform_blocks.count, 1u);
    EXPECT_EQ(c->uniform_blocks.items[0].size, 16u);
    ASSERT_EQ(c->storage_textures.count, 1u);
    EXPECT_EQ(c->storage_textures.items[0].format, (u32)GPU_TEXTURE_FORMAT_RGBA8);
    EXPECT_EQ(c->texture_bindings.count, 1u);
    EXPECT_EQ(c->thread_group_x, 8u);
    EXPECT_EQ(c->thread_group_y, 8u);
}

// The texture mip module's compute records: a uniform block in slot 0, one sampled texture (t0 in
// space 2) and one storage resource, groups of 8 x 8.
TEST(GpuShader, TextureComputeRecordsBindOneBlockOneTextureAndOneStorageResource) {
    // Exactly one of the two storage counts is 1 in each row: the downsamplers write a texture,
    // the encoders a buffer.
    struct Row {
        const char* name;
        GpuComputePipelineDesc* record;
        u32 block_bytes;
        u32 storage_textures, storage_buffers;
    } rows[] = {
        {"tex_mip_downsample", gpu_shader_tex_mip_downsample(), 16, 1, 0},
        {"tex_box_downsample", gpu_shader_tex_box_downsample(), 16, 1, 0},
        {"tex_bc_encode", gpu_shader_tex_bc_encode(), 32, 0, 1},
        {"tex_bc7_encode", gpu_shader_tex_bc7_encode(), 32, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GpuComputePipelineDesc* d = gpu_shader_find_compute(&gpu_shader_records, row.name);
        // Lookup by name and the accessor must give the same address.
        ASSERT_EQ(d, row.record);
        EXPECT_TRUE(gpu_shader_code_valid(d->cs_code, d->cs_code_len));
        ASSERT_EQ(d->uniform_blocks.count, 1u);
        EXPECT_EQ(d->uniform_blocks.items[0].binding, 0u);
        EXPECT_EQ(d->uniform_blocks.items[0].size, row.block_bytes);
        ASSERT_EQ(d->texture_bindings.count, 1u);
        EXPECT_EQ(d->texture_bindings.items[0].texture_binding, 0u);
        EXPECT_EQ(d->texture_bindings.items[0].register_space, 2u);
        EXPECT_EQ(d->storage_textures.count, row.storage_textures);
        EXPECT_EQ(d->uav_buffers.count, row.storage_buffers);
        EXPECT_EQ(d->thread_group_x, 8u);
        EXPECT_EQ(d->thread_group_y, 8u);
        EXPECT_EQ(d->thread_group_z, 1u);
    }
}

// Stand-alone SPIR-V headers of five words, hence the length of 20 bytes used below. The tests
// compare their addresses, so each array marks which code a description currently points to.
const u32 FAKE_VS[5] = {GPU_SPIRV_MAGIC, 0x10500, 0, 1, 0};
const u32 FAKE_FS[5] = {GPU_SPIRV_MAGIC, 0x10500, 0, 2, 0};
const u32 FAKE_MV_VS[5] = {GPU_SPIRV_MAGIC, 0x10500, 0, 3, 0};
const u32 FAKE_MV_FS[5] = {GPU_SPIRV_MAGIC, 0x10500, 0, 4, 0};

// A count above 1 swaps in whichever twins exist and records the count. With no twin at all the
// call returns false and leaves the description as it was.
TEST(GpuShader, ViewCountSwitchesToMultiviewCodeOnce) {
    struct {
        const char* what;
        bool mv_vs, mv_fs;
        u32 count;
        bool result;
        const u32* vs_after;
        const u32* fs_after;
        u32 view_count, mask_after;
    } cases[] = {
        {"one view never switches", true, true, 1, true, FAKE_VS, FAKE_FS, 0, 1},
        {"no twins: refused, unchanged", false, false, 2, false, FAKE_VS, FAKE_FS, 0, 1},
        {"fragment twin only", false, true, 2, true, FAKE_VS, FAKE_MV_FS, 2, 3},
        {"both twins", true, true, 4, true, FAKE_MV_VS, FAKE_MV_FS, 4, 3},
    };
    for (auto& c : cases) {
        // Each case starts from a zeroed description, so a twin that is not set below is null.
        GpuPipelineDesc d = {};
        d.vs_code = FAKE_VS;
        d.vs_code_len = 20;
        d.fs_code = FAKE_FS;
        d.fs_code_len = 20;
        d.fs_output_mask = 1;
        // The comma operator keeps the pointer and its length under the same if.
        if (c.mv_vs) d.multiview_vs_code = FAKE_MV_VS, d.multiview_vs_code_len = 20;
        // The output mask travels with the fragment twin: it goes from 1 to 3 when that twin is
        // taken and stays 1 otherwise.
        if (c.mv_fs) d.multiview_fs_code = FAKE_MV_FS, d.multiview_fs_code_len = 20, d.multiview_fs_output_mask = 3;
        EXPECT_EQ(gpu_pipeline_desc_set_view_count(&d, c.count), c.result) << c.what;
        EXPECT_EQ(d.vs_code, c.vs_after) << c.what;
        EXPECT_EQ(d.fs_code, c.fs_after) << c.what;
        EXPECT_EQ(d.view_count, c.view_count) << c.what;
        EXPECT_EQ(d.fs_output_mask, c.mask_after) << c.what;
    }
    // After the switch, later calls change only the view count; 1 does not bring the old code back.
    GpuPipelineDesc d = {};
    // A vertex twin alone is enough for the switch too.
    d.vs_code = FAKE_VS;
    d.multiview_vs_code = FAKE_MV_VS;
    ASSERT_TRUE(gpu_pipeline_desc_set_view_count(&d, 2));
    // Plants a different twin after the switch. If the second call copied the twin again, vs_code
    // would become FAKE_MV_FS; it must stay FAKE_MV_VS.
    d.multiview_vs_code = FAKE_MV_FS;
    EXPECT_TRUE(gpu_pipeline_desc_set_view_count(&d, 4));
    EXPECT_EQ(d.vs_code, FAKE_MV_VS);
    EXPECT_EQ(d.view_count, 4u);
    EXPECT_TRUE(gpu_pipeline_desc_set_view_count(&d, 1));
    EXPECT_EQ(d.vs_code, FAKE_MV_VS);
    EXPECT_EQ(d.view_count, 0u);
}

// Asking for no multiview succeeds without a twin, asking for it without one is refused, and
// asking again after the switch succeeds.
TEST(GpuShader, ComputeMultiviewSwitch) {
    GpuComputePipelineDesc d = {};
    d.cs_code = FAKE_VS;
    d.cs_code_len = 20;
    EXPECT_TRUE(gpu_compute_pipeline_desc_set_multiview(&d, false));
    EXPECT_FALSE(gpu_compute_pipeline_desc_set_multiview(&d, true));
    d.multiview_cs_code = FAKE_MV_VS;
    d.multiview_cs_code_len = 20;
    EXPECT_TRUE(gpu_compute_pipeline_desc_set_multiview(&d, true));
    EXPECT_EQ(d.cs_code, FAKE_MV_VS);
    EXPECT_TRUE(gpu_compute_pipeline_desc_set_multiview(&d, true));
}

// The length is in bytes. Code passes when it is at least the 20-byte header, a multiple of 4 and
// starts with the magic word; null passes only with length 0.
TEST(GpuShader, BytecodeCheckWantsASpirvModule) {
    // Eight words make 32 bytes. The shorter cases reuse this array with a smaller length: 20 is
    // five words, 16 is four, and 22 leaves half a word over.
    u32 words[8] = {GPU_SPIRV_MAGIC, 0x10500, 0, 1, 0, 0, 0, 0};
    u32 wrong[8] = {0x43425844, 0x10500, 0, 1, 0, 0, 0, 0};  // "DXBC"
    struct {
        const char* what;
        const u32* code;
        u32 length;
        bool valid;
    } cases[] = {
        {"absent stage", nullptr, 0, true},
        {"whole module", words, 32, true},
        {"header only", words, 20, true},
        {"null code", nullptr, 20, false},
        {"shorter than the header", words, 16, false},
        {"not whole words", words, 22, false},
        {"wrong magic", wrong, 32, false},
    };
    for (auto& c : cases) EXPECT_EQ(gpu_shader_code_valid(c.code, c.length), c.valid) << c.what;
}

}  // namespace
