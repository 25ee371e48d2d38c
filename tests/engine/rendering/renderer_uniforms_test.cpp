// Named uniform blocks: ownership, part sizes, defaults while the owner is inactive or gone, the
// _QvLighting byte map against a scalar-layout GLSL block read back by the shader_records tool.
#include "engine/gpu/gpu_shader.h"
#include "lib/checksum.h"
#include "renderer_test_util.h"

extern const GpuShaderRecordTable test_rendering_shader_records;

namespace {

struct RendererUniformsTest : RendererTest {
    u32 feature(const char* name) {
        RendererFeatureDesc d = {};
        d.name = name;
        return renderer_add_feature(&r, &d);
    }
    u32 part_offset(const char* name) {
        for (const RendererLightingPart& p : renderer_lighting_parts)
            if (strcmp(p.name, name) == 0) return p.offset;
        return ~0u;
    }
};

TEST_F(RendererUniformsTest, parts_take_their_whole_slot_and_no_more) {
    u32 f = feature("fog");
    struct Case {
        const char* name;
        u32 bytes;
        bool accepted;
    } cases[] = {
        {"_QvFogInput", 112, true}, {"_QvFogInput", 113, false},    {"_QvShadowInput", 384, true},
        {"_QvDecals", 32, true},    {"_QvExposureInput", 16, true}, {"_QvExposureInput", 17, false},
        {"_QvFogInput", 100, true},
    };
    u8 bytes[512];
    for (const Case& c : cases) {
        memset(bytes, 0x5A, sizeof bytes);
        TestLogCapture log;
        renderer_set_uniforms(&r, f, c.name, bytes, c.bytes);
        if (c.accepted) {
            EXPECT_TRUE(log.lines.empty()) << c.name << " " << c.bytes << ": " << log.last();
        } else {
            u32 slot = c.bytes == 113 ? 112 : 16;
            EXPECT_EQ(log.last(), std::string("renderer_set_uniforms: ") + c.name + " is " + std::to_string(slot) +
                                      " bytes in _QvLighting, set with " + std::to_string(c.bytes));
        }
    }
    r.feature_slots[0].active = 1;
    renderer_lighting_assemble(&r);
    // The whole fog slot and the decals' last byte carry the set bytes.
    EXPECT_EQ(r.lighting[111], 0x5A);
    EXPECT_EQ(r.lighting[part_offset("_QvDecals") + 31], 0x5A);
    EXPECT_EQ(r.lighting[part_offset("_QvShadowInput") + 383], 0x5A);
}

TEST_F(RendererUniformsTest, defaults_bind_while_the_owner_is_inactive_or_removed) {
    renderer_register_neutral_uniforms(&r);
    renderer_lighting_assemble(&r);
    u32 ao = part_offset("_QvAoInput");
    i32 word0;
    f32 word1;
    memcpy(&word0, r.lighting + ao, 4);
    memcpy(&word1, r.lighting + ao + 4, 4);
    EXPECT_EQ(word0, -1);
    EXPECT_EQ(word1, 1.0f);
    u32 f = feature("gtao");
    f32 mine[12] = {0.25f, 0.5f};
    renderer_set_uniforms(&r, f, "_QvAoInput", mine, sizeof mine);
    renderer_lighting_assemble(&r);  // inactive this frame: the defaults
    memcpy(&word0, r.lighting + ao, 4);
    EXPECT_EQ(word0, -1);
    r.feature_slots[0].active = 1;
    renderer_lighting_assemble(&r);
    memcpy(&word1, r.lighting + ao + 4, 4);
    EXPECT_EQ(word1, 0.5f);
    // Another feature cannot take the block while its owner lives.
    u32 g = feature("other");
    TestLogCapture log;
    renderer_set_uniforms(&r, g, "_QvAoInput", mine, sizeof mine);
    EXPECT_EQ(log.last(), "renderer_set_uniforms: block _QvAoInput belongs to feature gtao, not other");
    // Removal restores the defaults; a block without defaults goes and binds zeros with a WARN.
    renderer_set_uniforms(&r, f, "_MyParams", mine, 16);
    renderer_remove_feature(&r, f);
    renderer_lighting_assemble(&r);
    memcpy(&word0, r.lighting + ao, 4);
    EXPECT_EQ(word0, -1);
    log.lines.clear();
    const u8* bound = renderer_named_uniform_data(&r, fnv1a32_cstr("_MyParams"), 16);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound[0] | bound[15], 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
    renderer_set_uniforms(&r, g, "_QvAoInput", mine, sizeof mine);  // now free to take
    EXPECT_EQ(r.blocks[0].owner, 1);
}

TEST_F(RendererUniformsTest, pipeline_declaring_more_than_the_owner_set_binds_the_default) {
    u8 defaults[16] = {1, 2, 3, 4};
    renderer_register_uniform_defaults(&r, "_QvWaterInput", defaults, sizeof defaults);
    u32 f = feature("water");
    r.feature_slots[0].active = 1;
    u8 set[16];
    memset(set, 9, sizeof set);
    renderer_set_uniforms(&r, f, "_QvWaterInput", set, sizeof set);
    TestLogCapture log;
    const u8* bound = renderer_named_uniform_data(&r, fnv1a32_cstr("_QvWaterInput"), 192);
    EXPECT_EQ(log.last(), "renderer: named uniform block _QvWaterInput set with 16 bytes, pipeline declares 192");
    EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound[0], 1);
    EXPECT_EQ(bound[191], 0);
    EXPECT_EQ(renderer_named_uniform_data(&r, fnv1a32_cstr("_QvWaterInput"), 16)[0], 9);
    // Compute never falls back: it binds nothing.
    EXPECT_EQ(renderer_apply_compute_named_uniforms(&r, fnv1a32_cstr("_Unset"), 0, 16), 0);
}

TEST_F(RendererUniformsTest, lighting_map_matches_a_scalar_glsl_block) {
    // The shader declares, for each part, a block holding every part up to it: the reflected size
    // of block k is where part k ends.
    GpuPipelineDesc* layout = gpu_shader_find_pipeline(&test_rendering_shader_records, "qv_lighting_layout");
    ASSERT_NE(layout, nullptr);
    for (u32 k = 0; k < RENDERER_LIGHTING_PARTS; k++) {
        std::string name = std::string("_QvLightingTo") + std::to_string(k);
        u32 hash = fnv1a32_cstr(name.c_str());
        const GpuUniformBlockDesc* found = nullptr;
        for (u32 i = 0; i < layout->uniform_blocks.count; i++)
            if (layout->uniform_blocks.items[i].name_hash == hash) found = &layout->uniform_blocks.items[i];
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(found->size, renderer_lighting_parts[k].offset + renderer_lighting_parts[k].size) << name;
    }
    EXPECT_EQ(renderer_lighting_parts[RENDERER_LIGHTING_PARTS - 1].offset +
                  renderer_lighting_parts[RENDERER_LIGHTING_PARTS - 1].size,
              RENDERER_LIGHTING_SIZE);
}

}  // namespace
