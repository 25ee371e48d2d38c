// The import request and context: set-up from a request, the one failure path, the document
// queries over glTF sample files and small documents, and the matrix helpers.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/import_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Runs both sides of each request default on one context: the second set-up must replace the name
// and scale the first one left there.
TEST(AssetImporterContext, request_fills_name_stem_scale_and_failure_keeps_the_first_message) {
    GltfImportDesc request = {};
    request.name = "models/robot.v2.glb";
    // A scale that is not a number must not reach the geometry, so set-up falls back to 1, while a
    // usable value such as the 0.5 below is kept.
    request.scale = NAN;
    GltfImport import;
    import_context_init(&request, &import);
    EXPECT_STREQ(import.name, "models/robot.v2.glb");
    // The stem drops the folder and just the last extension, so a dot inside the file name
    // survives.
    EXPECT_STREQ(import.stem, "robot.v2");
    EXPECT_EQ(import.scale, 1.0f);
    request = {};
    request.scale = 0.5f;
    import_context_init(&request, &import);
    EXPECT_STREQ(import.name, "model");
    EXPECT_EQ(import.scale, 0.5f);
    TestLogCapture log;
    // The failure call returns false so that a caller can return its result directly. Each call
    // logs a line, but the stored error stays with the first message, which is nearest to the
    // cause.
    EXPECT_FALSE(import_fail(&import, nullptr, "first"));
    EXPECT_FALSE(import_fail(&import, nullptr, "second"));
    EXPECT_STREQ(import.error, "first");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].message, "gltf import: first (model)");
    EXPECT_EQ(log.lines[0].tag, "assets");
    EXPECT_TRUE(import_extension_supported("EXT_texture_webp"));
    EXPECT_FALSE(import_extension_supported("KHR_draco_mesh_compression"));
    EXPECT_TRUE(import_is_glb("glTF", 4));
    // Three bytes cannot hold the four-byte magic, so the length has to be checked too.
    EXPECT_FALSE(import_is_glb("glT", 3));
    EXPECT_EQ(import_hash32(""), 0x811c9dc5u);
}

TEST(AssetImporterContext, shared_mesh_warns_once_and_samplers_follow_the_first_texture) {
    GltfNode nodes[6] = {};
    // Index 0 is a valid node and mesh, so zeroed nodes would all refer to mesh 0; -1 means none.
    for (GltfNode& n : nodes) n.mesh = -1, n.parent = -1;
    nodes[2].mesh = 0;
    nodes[5].mesh = 0;
    nodes[5].parent = 2;
    // In glTF's numbering 9729 is linear, 9728 nearest, 33071 clamp to edge and 10497 repeat:
    // sampler 0 is linear clamp, sampler 1 nearest repeat.
    GltfSampler samplers[2] = {{9729, 0, 33071, 33071}, {9728, 0, 10497, 10497}};
    // Both textures share image 0 and differ only in their sampler, the second number.
    GltfTexture textures[2] = {{0, 0}, {0, 1}};
    GltfMaterial material = {};
    material.name = (char*)"Body";
    material.base_color_texture = 0;
    material.metallic_roughness_texture = -1;
    material.normal_texture = 1;
    material.occlusion_texture = -1;
    // Past the two textures that exist: the material queries below have to cope with such an
    // index.
    material.emissive_texture = 7;
    GltfImport import = {};
    import.doc.nodes = nodes;
    import.doc.node_count = 6;
    import.doc.samplers = samplers;
    import.doc.sampler_count = 2;
    import.doc.textures = textures;
    import.doc.texture_count = 2;
    import.doc.materials = &material;
    import.doc.material_count = 1;
    TestLogCapture log;
    // Nodes 2 and 5 both use mesh 0; the lower index wins and the clash is logged.
    EXPECT_EQ(import_mesh_node(&import, 0), 2);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message, "glb: mesh 0 is referenced by several nodes; joint attachment uses node 2 only");
    EXPECT_TRUE(import_node_is_ancestor(&import, 2, 5));
    EXPECT_FALSE(import_node_is_ancestor(&import, 5, 2));
    EXPECT_FALSE(import_node_is_ancestor(&import, 2, -1));
    log.lines.clear();
    // Base colour goes through texture 0 to sampler 0, the normal map through texture 1 to sampler
    // 1. They disagree, hence the one warning.
    EXPECT_EQ(import_material_sampler(&import, 0), (u32)MATERIAL_SAMPLER_LINEAR_CLAMP);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message, "gltf: material 'Body' samples its textures with different samplers; every "
                                    "texture takes the base colour one");
    EXPECT_EQ(import_texture_sampler_mode(&import.doc, 1), (u32)MATERIAL_SAMPLER_NEAREST_REPEAT);
    // Texture 2 does not exist, which gives the default of linear repeat.
    EXPECT_EQ(import_texture_sampler_mode(&import.doc, 2), (u32)MATERIAL_SAMPLER_LINEAR_REPEAT);
    // With only one axis still clamped the mode becomes repeat: clamp needs both axes.
    samplers[0].wrap_t = 10497;
    EXPECT_EQ(import_texture_sampler_mode(&import.doc, 0), (u32)MATERIAL_SAMPLER_LINEAR_REPEAT);
    EXPECT_TRUE(import_material_uses_image(&import, 0, 0));
    EXPECT_FALSE(import_material_uses_image(&import, 0, 1));
    EXPECT_TRUE(import_material_has_normal_map(&import, 0));
    EXPECT_FALSE(import_material_has_normal_map(&import, 1));
}

TEST(AssetImporterContext, box_textured_sample_samples_with_clamp_and_repeat_as_repeat) {
    TestArena arena;
    GltfImport import = {};
    ASSERT_EQ(import_fixture_load(QV_GLTF_SAMPLES "/BoxTextured-glTF/BoxTextured.gltf", &import.doc, arena.get()), 1);
    EXPECT_EQ(import_material_sampler(&import, 0), (u32)MATERIAL_SAMPLER_LINEAR_REPEAT)
        << "wrapS mirrored repeat with wrapT clamp is not clamped";
}

TEST(AssetImporterContext, constant_scale_channels) {
    f32 keys[3] = {0, 1, 2};
    f32 non_uniform[9] = {1, 2, 1, 1, 2, 1, 1, 2, 1};
    f32 uniform[9] = {2, 2, 2, 2, 2, 2, 2, 2, 2};
    // The first and last keys agree and only the middle one differs, so comparing the ends alone
    // would miss the movement.
    f32 moving[9] = {1, 2, 1, 1, 2.5f, 1, 1, 2, 1};
    GltfChannel channel = {};
    channel.path = GLTF_PATH_SCALE;
    channel.node = 0;
    channel.keys = {3, keys};
    // The animation points at the channel, so swapping its values below changes what the next
    // query sees.
    GltfAnimation anim = {(char*)"a", 1, &channel};
    GltfImport import = {};
    import.doc.animations = &anim;
    import.doc.animation_count = 1;
    f32 s[3] = {};
    channel.values = {9, non_uniform};
    EXPECT_TRUE(import_constant_node_scale(&import, 0, s));
    EXPECT_EQ(s[1], 2.0f);
    // Constant, but equal on the three axes: only a non-uniform constant scale is reported.
    channel.values = {9, uniform};
    EXPECT_FALSE(import_constant_node_scale(&import, 0, s));
    channel.values = {9, moving};
    EXPECT_FALSE(import_constant_node_scale(&import, 0, s));
    EXPECT_FALSE(import_constant_node_scale(&import, 1, s)) << "no key for the node";
}

TEST(AssetImporterContext, uniform_decomposition_and_near_equality) {
    mat4 m = mat4_identity();
    // The diagonal (-2, 2, 2) has a negative determinant, so the scale is -2. Dividing by it
    // leaves (1, -1, -1), a half turn about x, whose quaternion may carry either sign.
    m.m[0] = -2.0f;
    m.m[5] = 2.0f;
    m.m[10] = 2.0f;
    m.m[12] = 3.0f;
    Mat4Uniform d = mat4_decompose_uniform(&m);
    EXPECT_EQ(d.scale, -2.0f) << "a mirrored basis gives a negative scale";
    EXPECT_EQ(d.translation[0], 3.0f);
    EXPECT_NEAR(fabsf(d.rotation[0]), 1.0f, 1e-6f) << "negated columns: a half turn about x";
    m = mat4_identity();
    // Indices 0, 5 and 10 are the diagonal. Deviations this small must snap to exactly 1 and 0,
    // hence the exact comparisons.
    for (u32 i = 0; i < 3; i++) m.m[i * 5] = 1.00005f;
    m.m[12] = 5e-7f;
    d = mat4_decompose_uniform(&m);
    EXPECT_EQ(d.scale, 1.0f);
    EXPECT_EQ(d.translation[0], 0.0f);
    f32 t[3] = {}, q[4] = {0, 0, 0.70710678f, 0.70710678f}, one[3] = {1, 1, 1};
    m = mat4_from_trs(t, q, one);
    d = mat4_decompose_uniform(&m);
    EXPECT_NEAR(d.rotation[2], 0.70710678f, 1e-5f);
    EXPECT_NEAR(d.rotation[3], 0.70710678f, 1e-5f);
    mat4 a = mat4_identity(), b = mat4_identity();
    a.m[12] = 3.0f;
    b.m[12] = 3.0f;
    // The same 2e-4 gap passes beside a translation of 3 and fails once that is 0, so the
    // tolerance follows the size of the translation.
    b.m[13] = 2e-4f;
    EXPECT_TRUE(mat4_nearly_equal(&a, &b));
    a.m[12] = b.m[12] = 0.0f;
    EXPECT_FALSE(mat4_nearly_equal(&a, &b));
}

}  // namespace
