// The glTF reader: one scene written by gltf_make.py as a GLB, as a .gltf with an external buffer
// and with a data URI reads the same (every accessor type and component type, strides, sparse
// accessors, skins, morph targets, images, animations with each interpolation); the GLB container's
// edge cases; URI resolution; a table of hostile documents that must fail with their message (or
// load with a channel skipped and a warning); and a bounded mutation loop (run under the sanitizers
// in CI).
#include "lib/data/gltf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_mutate.h"
#include "lib/base64.h"
#include "lib/byte_order.h"
#include "lib/data/data_scripts.h"
#include "os/os_file.h"
#include "os/os_process.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

// Runs the scene script once into a temporary folder and keeps the three forms of the scene in
// memory. The folder is a member because the external-buffer test still resolves files in it after
// the constructor is done; as the first member it also exists before the constructor body uses its
// path.
struct SceneFiles {
    TestTempDir folder{"qv_gltf"};
    std::string glb, gltf, inline_gltf;
    SceneFiles() {
        EXPECT_FALSE(folder.path.empty());
        TestArena arena;
        OsCmdResult r =
            os_cmd_run(("python3 " + data_scripts_dir() + "/gltf_make.py " + folder.path).c_str(), 0, arena.get());
        // The checks here are EXPECT because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor. If python3 is missing or the script fails, the
        // command's output is printed and the tests that use the scene then fail on what was read.
        EXPECT_EQ(r.ok, 1u) << (r.output ? r.output : "");
        glb = read(folder / "scene.glb");
        gltf = read(folder / "scene.gltf");
        inline_gltf = read(folder / "inline.gltf");
    }
    // The bytes are copied into the string before the local arena goes away. A file that cannot be
    // read gives an empty string, which later shows up as a failed load.
    static std::string read(const std::string& path) {
        TestArena arena;
        OsFileData f = os_read_file(path.c_str(), arena.get());
        return f.ok ? std::string((const char*)f.data, f.size) : std::string();
    }
};

// A function-local static: the script runs on the first call, and later tests in the same process
// share the result. They get it const, so none can change the bytes another one loads.
const SceneFiles& files() {
    static SceneFiles f;
    return f;
}

// Matches a part of any captured line, so a case can give just the stable portion of a message and
// other lines may be logged around it.
bool logged(const TestLogCapture& log, const std::string& text) {
    for (const auto& l : log.lines)
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

// Joins the captured lines for use as failure text, so a failed load shows the reader's own
// reason.
std::string all_messages(const TestLogCapture& log) {
    std::string s;
    for (const auto& l : log.lines) s += l.message + "\n";
    return s;
}

// Drops spaces and newlines so that raw extras JSON compares equal however it was laid out, for
// example {"k": "v"} and {"k":"v"}. Spaces inside quoted strings go too, so it suits only values
// without them. Null gives an empty string.
std::string squeeze(const char* text) {
    std::string s;
    for (; text && *text; ++text)
        if (!strchr(" \n", *text)) s += *text;
    return s;
}

// Copies count scalars, not elements: three VEC3 positions come out as nine floats. Comparing
// vectors makes gtest check the length and print both sides.
std::vector<f32> floats(GltfFloatArray a) {
    return std::vector<f32>(a.data, a.data + a.count);
}

// Holds the expected scene for all three forms, so a change to the script's scene must be mirrored
// here. Array counts are asserted before the arrays are indexed, which keeps a wrong count from
// turning into a read out of range. An ASSERT that fails leaves only this function, and the caller
// goes on.
void expect_scene(const GltfDocument& d) {
    ASSERT_EQ(d.mesh_count, 1u);
    const GltfMesh& m = d.meshes[0];
    EXPECT_STREQ(m.name, "tri");
    ASSERT_EQ(m.weight_count, 1u);
    EXPECT_FLOAT_EQ(m.weights[0], 0.5f);
    ASSERT_EQ(m.target_name_count, 1u);
    EXPECT_STREQ(m.target_names[0], "up");
    ASSERT_EQ(m.primitive_count, 2u);
    const GltfPrimitive& p = m.primitives[0];
    EXPECT_EQ(p.mode, 4u);
    EXPECT_EQ(p.material, 0);
    EXPECT_EQ(p.vertex_count, 3u);
    // Stride 16 over a view whose last element has no padding.
    EXPECT_EQ(floats(p.positions), (std::vector<f32>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(floats(p.normals), (std::vector<f32>{0, 0, 1, 0, 0, -1, 0, 1, 0}));  // i8 -128 clamps to -1
    EXPECT_EQ(floats(p.tangents), (std::vector<f32>{1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}));
    EXPECT_EQ(floats(p.texcoord0), (std::vector<f32>{0, 0, 1, 0, 0, 1}));
    ASSERT_EQ(p.texcoord1.count, 6u);
    // Two floats a vertex, so index 4 is the third vertex's first coordinate. A stored 51
    // normalizes to 51 / 255 = 0.2.
    EXPECT_FLOAT_EQ(p.texcoord1.data[4], 51.0f / 255.0f);
    EXPECT_EQ(floats(p.colors), (std::vector<f32>{1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}));  // VEC3 widened
    // Four joints for each of three vertices.
    ASSERT_EQ(p.joint_count, 12u);
    EXPECT_EQ(p.joints[0], 0);
    EXPECT_EQ(p.joints[1], 1);
    EXPECT_EQ(floats(p.weights), (std::vector<f32>{1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0.25f, 0.75f, 0, 0}));
    // index32 tells how to cast index_data. Here it is 0, so three u16 indices take 6 bytes; the
    // second primitive sets it and its three u32 indices take 12.
    EXPECT_EQ(p.index32, 0u);
    EXPECT_EQ(p.index_count, 3u);
    EXPECT_EQ(p.index_data_size, 6u);
    EXPECT_EQ(((const u16*)p.index_data)[2], 2);
    ASSERT_EQ(p.target_count, 1u);
    EXPECT_EQ(floats(p.targets[0].positions), (std::vector<f32>{0, 0, 1, 0, 0, 2, 0, 0, 3}));
    const GltfPrimitive& q = m.primitives[1];
    EXPECT_EQ(q.mode, 1u);
    // -1 stands for "no material", because 0 is a valid index. The same convention is checked
    // below for textures and node parents.
    EXPECT_EQ(q.material, -1);
    EXPECT_EQ(q.index32, 1u);
    EXPECT_EQ(q.index_data_size, 12u);
    EXPECT_EQ(((const u32*)q.index_data)[1], 2u);

    ASSERT_EQ(d.material_count, 2u);
    const GltfMaterial& mat = d.materials[0];
    EXPECT_STREQ(mat.name, "paint");
    EXPECT_FLOAT_EQ(mat.base_color_factor[1], 0.25f);
    EXPECT_FLOAT_EQ(mat.metallic_factor, 0.1f);
    EXPECT_FLOAT_EQ(mat.roughness_factor, 0.2f);
    EXPECT_FLOAT_EQ(mat.emissive_factor[2], 0.25f);
    EXPECT_FLOAT_EQ(mat.emissive_strength, 4.0f);
    EXPECT_EQ(mat.occlusion_texcoord, 1u);
    EXPECT_FLOAT_EQ(mat.occlusion_strength, 0.3f);
    EXPECT_EQ(mat.alpha_mode, (u32)GLTF_ALPHA_MASK);
    EXPECT_FLOAT_EQ(mat.alpha_cutoff, 0.25f);
    EXPECT_EQ(mat.double_sided, 1u);
    EXPECT_EQ(squeeze(mat.extras), "{\"tag\":[1,2]}");
    const GltfMaterial& plain = d.materials[1];  // defaults; lower-case "mask" is opaque
    EXPECT_EQ(plain.alpha_mode, (u32)GLTF_ALPHA_OPAQUE);
    EXPECT_FLOAT_EQ(plain.base_color_factor[0], 1.0f);
    EXPECT_FLOAT_EQ(plain.alpha_cutoff, 0.5f);
    EXPECT_EQ(plain.base_color_texture, -1);
    EXPECT_EQ(plain.emissive_texture, -1);

    ASSERT_EQ(d.texture_count, 1u);
    EXPECT_EQ(d.textures[0].source, 1);  // the webp source wins, though it came first
    EXPECT_EQ(d.textures[0].sampler, 0);
    ASSERT_EQ(d.sampler_count, 1u);
    EXPECT_EQ(d.samplers[0].mag_filter, 9729u);
    EXPECT_EQ(d.samplers[0].wrap_s, 33071u);
    EXPECT_EQ(d.samplers[0].wrap_t, 10497u);
    ASSERT_EQ(d.image_count, 2u);
    // An image held in a buffer view exposes its bytes with an explicit size and is not
    // NUL-terminated text. An image named by an external uri keeps the uri and a null data
    // pointer, so a caller must test data before reading it.
    EXPECT_EQ(std::string((const char*)d.images[0].data, d.images[0].data_size), "PNGDATA!");
    EXPECT_STREQ(d.images[0].mime_type, "image/png");
    EXPECT_STREQ(d.images[1].uri, "tex.webp");
    EXPECT_EQ(d.images[1].data, nullptr);

    ASSERT_EQ(d.node_count, 3u);
    EXPECT_EQ(d.nodes[0].parent, -1);
    EXPECT_EQ(d.nodes[1].parent, 0);
    EXPECT_EQ(d.nodes[2].parent, 0);
    EXPECT_FLOAT_EQ(d.nodes[0].translation[2], 3.0f);
    // Rotations are quaternions in x, y, z, w order, so index 3 is w. 0.7071068 is the cosine of
    // 45 degrees, half the angle of a quarter turn.
    EXPECT_FLOAT_EQ(d.nodes[0].rotation[3], 0.7071068f);
    EXPECT_FLOAT_EQ(d.nodes[1].scale[0], 2.0f);
    EXPECT_FLOAT_EQ(d.nodes[1].rotation[3], 1.0f);
    EXPECT_EQ(squeeze(d.nodes[1].extras), "{\"k\":\"v\"}");
    EXPECT_EQ(d.nodes[2].has_matrix, 1u);
    // glTF matrices are column-major: the translation sits at indices 12 to 14, and 13 is its y.
    EXPECT_FLOAT_EQ(d.nodes[2].matrix[13], 6.0f);
    ASSERT_EQ(d.skin_count, 1u);
    EXPECT_EQ(d.skins[0].joint_count, 2u);
    EXPECT_EQ(d.skins[0].inverse_bind_count, 2u);
    // The matrices lie end to end at 16 floats a joint, so this is the last element of the second
    // joint's matrix.
    EXPECT_FLOAT_EQ(d.skins[0].inverse_bind_matrices[16 + 15], 1.0f);
    EXPECT_EQ(d.skins[0].skeleton, 0);
    ASSERT_EQ(d.extensions_used.count, 2u);
    EXPECT_STREQ(d.extensions_used.items[1], "KHR_materials_emissive_strength");
    ASSERT_EQ(d.extensions_required.count, 1u);
    ASSERT_EQ(d.animation_count, 1u);
    // The channel that gets skipped still counts and keeps its place, so channel numbers stay
    // those of the document.
    EXPECT_EQ(d.animations[0].channel_count, 5u);
    EXPECT_EQ(d.animations[0].channels[0].keys.count, 0u);  // keys wait for gltf_load_animation
}

// Loads the same scene by three routes and holds each to the same expectations. The GLB carries
// its buffer, the text form finds its buffer through the folder, and the inline form passes a null
// resolver, which shows that a data URI needs none.
TEST(Gltf, scene_reads_the_same_from_glb_external_buffer_and_data_uri) {
    const SceneFiles& f = files();
    for (i32 form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        TestArena arena;
        GltfDocument d;
        i32 ok = form == 0 ? gltf_load_glb_self_contained(f.glb.data(), (u32)f.glb.size(), &d, arena.get())
                 : form == 1
                     ? gltf_load_text_in_folder(f.gltf.data(), (u32)f.gltf.size(), f.folder.c_str(), &d, arena.get())
                     : gltf_load_text(f.inline_gltf.data(), (u32)f.inline_gltf.size(), nullptr, &d, arena.get());
        ASSERT_EQ(ok, 1);
        expect_scene(d);
    }
}

// Reads accessors directly, past the mesh and animation code. The numbers 11, 12, 14 and 15 are
// positions in the scene script's accessor list, so inserting an accessor before them there breaks
// this test.
TEST(Gltf, accessor_conversions_normalize_clamp_and_substitute_sparse_elements) {
    const SceneFiles& f = files();
    TestArena arena;
    GltfDocument d;
    ASSERT_EQ(gltf_load_glb_self_contained(f.glb.data(), (u32)f.glb.size(), &d, arena.get()), 1);
    EXPECT_EQ(floats(gltf_accessor_read_floats(d.data, 11, arena.get())),
              std::vector<f32>{300});  // u16, not normalized
    u16* joints = nullptr;
    ASSERT_EQ(gltf_accessor_read_u16(d.data, 12, &joints, arena.get()), 4u);
    // The value is clamped, not truncated: keeping the low 16 bits of 70000 would give 4464, a
    // different and plausible joint.
    EXPECT_EQ(joints[0], 65535);  // u32 70000
    EXPECT_EQ(joints[3], 3);
    EXPECT_EQ(floats(gltf_accessor_read_floats(d.data, 14, arena.get())), (std::vector<f32>{0, 5, 0, 7}));
    EXPECT_EQ(floats(gltf_accessor_read_floats(d.data, 15, arena.get())), (std::vector<f32>{1, 2, 3, 7}));
    // As i8 the first two bytes are -128 and 127. Dividing by 127 gives about -1.008, clamped to
    // -1, and exactly 1. The third byte is read as u8, where 255 / 255 is 1.
    u8 bytes[] = {0x80, 0x7f, 0xff};
    EXPECT_EQ(gltf_component_to_float(bytes, GLTF_COMPONENT_I8, 1), -1.0f);
    EXPECT_EQ(gltf_component_to_float(bytes + 1, GLTF_COMPONENT_I8, 1), 1.0f);
    EXPECT_EQ(gltf_component_to_float(bytes + 2, GLTF_COMPONENT_U8, 1), 1.0f);
    // The float reads return an array with no status of their own, so the document's error flag is
    // checked once after all of them.
    EXPECT_EQ(d.data->error, 0);
}

// Bytes 01 | 05 06 07 08 | 02: the substituted element (1), four joints and one index value.
TEST(Gltf, sparse_joints_and_indices_take_their_substitutions) {
    // View 0 is the sparse index, view 1 the four joints and view 2 the index value. The joints
    // and indices accessors name no buffer view, so they start as zeros and only element 1 is
    // replaced: joints 4 to 7 become 5, 6, 7, 8 and the indices become 0, 2, 0. The index 2 is
    // still below the three vertices, so the index check passes.
    const char text[] = R"({"buffers":[{"uri":"data:,AQUGBwgC"}],"bufferViews":[{"buffer":0,"byteLength":1},)"
                        R"({"buffer":0,"byteOffset":1,"byteLength":4},{"buffer":0,"byteOffset":5,"byteLength":1}],)"
                        R"("accessors":[{"componentType":5126,"type":"VEC3","count":3},)"
                        R"({"componentType":5121,"type":"VEC4","count":3,"sparse":{"count":1,)"
                        R"("indices":{"bufferView":0,"componentType":5121},"values":{"bufferView":1}}},)"
                        R"({"componentType":5121,"type":"SCALAR","count":3,"sparse":{"count":1,)"
                        R"("indices":{"bufferView":0,"componentType":5121},"values":{"bufferView":2}}}],)"
                        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"JOINTS_0":1},"indices":2}]}]})";
    TestArena arena;
    TestLogCapture log;
    GltfDocument d;
    ASSERT_EQ(gltf_load_text(text, sizeof text - 1, nullptr, &d, arena.get()), 1) << all_messages(log);
    const GltfPrimitive& p = d.meshes[0].primitives[0];
    ASSERT_EQ(p.joint_count, 12u);
    EXPECT_EQ(std::vector<u16>(p.joints, p.joints + 12), (std::vector<u16>{0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0}));
    ASSERT_EQ(p.index_count, 3u);
    // The source indices are single bytes; the reader hands them out widened to u16.
    const u16* indices = (const u16*)p.index_data;
    EXPECT_EQ(std::vector<u16>(indices, indices + 3), (std::vector<u16>{0, 2, 0}));
}

// Covers the second loading step. gltf_load_glb_self_contained fills in channels without keys and
// reports a bad sampler at once; gltf_load_animation then decodes keys and values and checks their
// counts.
TEST(Gltf, animation_keys_are_shared_values_checked_and_missing_samplers_skipped) {
    const SceneFiles& f = files();
    TestArena arena;
    GltfDocument d;
    TestLogCapture log;
    ASSERT_EQ(gltf_load_glb_self_contained(f.glb.data(), (u32)f.glb.size(), &d, arena.get()), 1);
    // With four samplers the valid indices are 0 to 3, so 4 is the first one out of range.
    EXPECT_TRUE(logged(log, "gltf: animation 'wave' channel 4 names sampler 4 of 4 \xE2\x80\x94 skipped"));
    EXPECT_EQ(gltf_load_animation(&d, 1, arena.get()), 0);  // past the count: silent
    ASSERT_EQ(gltf_load_animation(&d, 0, arena.get()), 1);
    const GltfChannel* c = d.animations[0].channels;
    // Comparing the pointers, not the contents, proves the keys were decoded once. A caller must
    // therefore not edit one channel's keys in place, since other channels may read the same
    // array.
    EXPECT_EQ(c[0].keys.data, c[1].keys.data);  // consecutive channels with one input share keys
    EXPECT_EQ(c[0].keys.data, c[2].keys.data);
    EXPECT_NE(c[2].keys.data, c[3].keys.data);
    EXPECT_EQ(floats(c[3].keys), (std::vector<f32>{0, 0.5f, 1}));
    EXPECT_EQ(floats(c[0].values), (std::vector<f32>{0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(c[0].interpolation, (u32)GLTF_INTERP_LINEAR);  // not given
    EXPECT_EQ(c[1].interpolation, (u32)GLTF_INTERP_STEP);
    EXPECT_EQ(c[2].interpolation, (u32)GLTF_INTERP_CUBICSPLINE);
    // Cubic spline stores an in-tangent, a value and an out-tangent for each key: 2 keys x 3 x 4
    // rotation floats = 24.
    EXPECT_EQ(c[2].values.count, 24u);
    EXPECT_EQ(c[3].path, (u32)GLTF_PATH_WEIGHTS);
    // Three keys with six values means two weights a key.
    EXPECT_EQ(c[3].values.count, 6u);
    EXPECT_EQ(c[4].keys.count + c[4].values.count, 0u);
    EXPECT_EQ(c[4].node, -1) << "the skipped channel animates no node";

    // A caller's loader replaces the accessor reads; its channels are still checked.
    d.animation_loader = [](void*, GltfDocument* doc, u32, Allocator*) -> i32 {
        // The earlier load left channel 0 with 2 keys and 6 values. A translation needs 2 x 3
        // values, so 5 must be refused even though the loader itself reports success.
        doc->animations[0].channels[0].values.count = 5;
        return 1;
    };
    EXPECT_EQ(gltf_load_animation(&d, 0, arena.get()), 0);
    EXPECT_TRUE(logged(log, "gltf: animation 0 channel 0 has 2 keys but 5 values"));
}

// States the count rule on its own. Translation and scale need 3 floats a key and rotation 4,
// while weights may have any whole number a key; cubic spline triples each. So 10 cubic rotation
// keys need 10 x 4 x 3 = 120 values, and 10 cubic weight keys need a multiple of 30: 60 passes, 20
// and 40 do not. Keys and values may both be empty, but not just one of them.
TEST(Gltf, channel_key_and_value_counts) {
    struct Case {
        u32 path, interpolation, keys, values, ok;
    } cases[] = {
        {GLTF_PATH_ROTATION, GLTF_INTERP_CUBICSPLINE, 10, 120, 1},
        {GLTF_PATH_ROTATION, GLTF_INTERP_CUBICSPLINE, 10, 40, 0},
        {GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, 10, 30, 1},
        {GLTF_PATH_SCALE, GLTF_INTERP_STEP, 10, 31, 0},
        {GLTF_PATH_WEIGHTS, GLTF_INTERP_LINEAR, 10, 20, 1},
        {GLTF_PATH_WEIGHTS, GLTF_INTERP_LINEAR, 10, 30, 1},
        {GLTF_PATH_WEIGHTS, GLTF_INTERP_LINEAR, 10, 25, 0},
        {GLTF_PATH_WEIGHTS, GLTF_INTERP_CUBICSPLINE, 10, 60, 1},
        {GLTF_PATH_WEIGHTS, GLTF_INTERP_CUBICSPLINE, 10, 20, 0},  // two values a key: no tangents
        {GLTF_PATH_WEIGHTS, GLTF_INTERP_CUBICSPLINE, 10, 40, 0},
        {GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, 0, 0, 1},
        {GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, 0, 3, 0},
        {GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, 3, 0, 0},
    };
    for (const Case& t : cases) {
        // The data pointers stay null: only the path, the interpolation and the two counts are
        // set, so the check must decide without reading any key or value.
        GltfChannel c = {};
        c.path = t.path;
        c.interpolation = t.interpolation;
        c.keys.count = t.keys;
        c.values.count = t.values;
        EXPECT_EQ((u32)gltf_check_channel(&c, 0, 0), t.ok) << t.path << " " << t.keys << " " << t.values;
    }
}

// ---- GLB container ----

std::string glb_of(const std::vector<std::pair<u32, std::string>>& chunks, i32 declared_delta = 0) {
    // Builds a GLB from (type, bytes) pairs in the order given, which lets a case put chunks out
    // of order or leave one out. declared_delta shifts only the total length in the header; the
    // bytes themselves stay whole.
    std::string body;
    for (const auto& [type, data] : chunks) {
        u8 h[8];
        store_le32(h, (u32)data.size());
        store_le32(h + 4, type);
        body += std::string((const char*)h, 8) + data;
        // The chunk length written above is the unpadded size, and zeros then fill up to a
        // multiple of four. Five bytes get (4 - 1) % 4 = 3 zeros; for four bytes the outer
        // remainder turns 4 into 0, so no padding is added.
        body.append((4 - data.size() % 4) % 4, '\0');
    }
    u8 h[12];
    store_le32(h, GLTF_GLB_MAGIC);
    store_le32(h + 4, 2);
    // For "{}" the file is 12 + 8 + 4 = 24 bytes. A delta of 4 declares 28, more than the buffer
    // holds; a delta of -1 declares 23, so the chunk that ends at 24 runs past the declared end.
    store_le32(h + 8, (u32)(12 + body.size() + declared_delta));
    return std::string((const char*)h, 12) + body;
}

TEST(Gltf, glb_container_cases) {
    const std::string bin4("\x01\x02\x03\x04", 4);
    // Buffer 0 names a file that does not exist. With a BIN chunk the chunk supplies the buffer
    // and the uri is not needed; without one the load must fail, because there is no resolver to
    // ask.
    const std::string uses_bin = R"({"buffers":[{"uri":"missing.bin"}],"bufferViews":[{"buffer":0,"byteLength":4}],)"
                                 R"("images":[{"bufferView":0}]})";
    std::string bad_version = glb_of({{GLTF_GLB_CHUNK_JSON, "{}"}});
    // The header fields are little-endian, so byte 4 is the low byte of the version and byte 0
    // that of the magic. Changing 'g' to 'x' there gives the 1179937912 that the "magic" case
    // expects.
    bad_version[4] = 3;
    std::string bad_magic = glb_of({{GLTF_GLB_CHUNK_JSON, "{}"}});
    bad_magic[0] = 'x';
    std::string header_only = glb_of({});
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // null: loads
    } cases[] = {
        {"short", "glTF\x02", "glb too small for header"},
        {"magic", bad_magic, "invalid glb magic: 1179937912"},
        {"version", bad_version, "unsupported glb version: 3"},
        {"declared_longer", glb_of({{GLTF_GLB_CHUNK_JSON, "{}"}}, 4), "glb length exceeds buffer"},
        {"declared_12", header_only, "glb missing json chunk"},
        {"bin_only", glb_of({{GLTF_GLB_CHUNK_BIN, bin4}}), "glb missing json chunk"},
        {"chunk_past_end", glb_of({{GLTF_GLB_CHUNK_JSON, "{}  "}}, -1), "glb chunk runs past the end of the file"},
        {"bin_first", glb_of({{GLTF_GLB_CHUNK_BIN, bin4}, {GLTF_GLB_CHUNK_JSON, uses_bin}}), nullptr},
        {"nul_padding", glb_of({{GLTF_GLB_CHUNK_JSON, std::string("{}\0\0\0", 5)}}), nullptr},
        {"five_byte_json", glb_of({{GLTF_GLB_CHUNK_JSON, "{ } "}, {0x12345678, "xx"}}), nullptr},
        {"no_bin_needs_uri", glb_of({{GLTF_GLB_CHUNK_JSON, uses_bin}}),
         "gltf: external uri 'missing.bin' but no resolver was given"},
    };
    // The log capture is made anew for each case, so a message from one case cannot satisfy the
    // next.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        TestArena arena;
        TestLogCapture log;
        GltfDocument d;
        i32 ok = gltf_load_glb_self_contained(t.bytes.data(), (u32)t.bytes.size(), &d, arena.get());
        EXPECT_EQ(ok, t.message ? 0 : 1) << all_messages(log);
        if (t.message) {
            EXPECT_TRUE(logged(log, t.message)) << all_messages(log);
        }
        // This case puts the BIN chunk before the JSON chunk, so it also shows that the order of
        // the two does not matter. It is matched by name, so renaming the case would silently drop
        // these checks.
        if (!t.message && strcmp(t.name, "bin_first") == 0) {
            ASSERT_EQ(d.image_count, 1u);
            EXPECT_EQ(memcmp(d.images[0].data, bin4.data(), 4), 0);  // the chunk, not the uri
        }
    }
}

// ---- URIs ----

struct SeenUri {
    // Holds the uri as the resolver received it, after decoding. It stays empty when the resolver
    // is not called, which is how a refused uri is told apart from one passed on.
    std::string uri;
    static i32 fn(void* user, const char* uri, const u8** data, u32* size, Allocator*) {
        ((SeenUri*)user)->uri = uri;
        // Static, so the pointer handed back stays valid after the callback returns.
        static const u8 bytes[4] = {};
        *data = bytes;
        *size = 4;
        return 1;
    }
};

// Percent escapes are decoded before the path is judged, so %2e%2e/ is refused just like ../ and
// %2f counts as a leading slash. A malformed escape such as %zz or a cut-off %2 is kept as
// written. Dots inside a name are fine: a..b.bin passes. Backslash parents, schemes, drive
// prefixes and an escaped NUL are refused.
TEST(Gltf, uris_are_percent_decoded_and_kept_inside_the_folder) {
    struct Case {
        const char* uri;
        const char* seen;  // null: refused
    } cases[] = {
        {"a%20b.bin", "a b.bin"},           {"a%zzb.bin", "a%zzb.bin"}, {"end%2", "end%2"},
        {"sub/dir/x.bin", "sub/dir/x.bin"}, {"a..b.bin", "a..b.bin"},   {"../x.bin", nullptr},
        {"a/../../x.bin", nullptr},         {"%2e%2e/x.bin", nullptr},  {"..\\x.bin", nullptr},
        {"/etc/passwd", nullptr},           {"%2fetc/passwd", nullptr}, {"file:///etc/passwd", nullptr},
        {"http://host/x.bin", nullptr},     {"C:x.bin", nullptr},       {"x%00.bin", nullptr},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.uri);
        TestArena arena;
        TestLogCapture log;
        SeenUri seen;
        GltfResolver resolver = {SeenUri::fn, &seen};
        const u8* data = nullptr;
        u32 size = 0;
        i32 ok = gltf_resolve_uri(&resolver, t.uri, &data, &size, arena.get());
        EXPECT_EQ(ok, t.seen ? 1 : 0);
        if (t.seen) {
            EXPECT_EQ(seen.uri, t.seen);
        } else {
            // Both halves matter: the message was logged, and the resolver was never handed the
            // path.
            EXPECT_TRUE(seen.uri.empty() && logged(log, "leaves the document's folder"));
        }
    }
    TestArena arena;
    TestLogCapture log;
    const u8* data = nullptr;
    u32 size = 0;
    // The payload after the comma is read as base64 even without a ;base64 marker, so AAAA gives
    // three bytes. The next call shows that an empty payload counts as a failure, not as an empty
    // buffer.
    EXPECT_EQ(gltf_resolve_uri(nullptr, "data:,AAAA", &data, &size, arena.get()), 1);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(gltf_resolve_uri(nullptr, "data:application/octet-stream;base64,", &data, &size, arena.get()), 0);
    EXPECT_EQ(log.last(), "gltf: failed to decode a base64 data uri");
    // Padding may be left out entirely, but if present it must be complete and last: QUJDRA== and
    // QUJDRA both give 4 bytes, QUJDRA= is refused. A single leftover character holds 6 bits, less
    // than a byte, so QUJDR is refused. Blanks and newlines are not skipped.
    struct Payload {
        const char* uri;
        u32 size;  // 0: refused
    } payloads[] = {
        {"data:,QUJD", 3},      {"data:,QUJDRA==", 4},   {"data:,QUJDRA", 4},  {"data:,QUJDREU=", 5},
        {"data:,QUJDR", 0},     {"data:,QUJD=QUJD", 0},  {"data:,QUJDRA=", 0}, {"data:,QUJDR===", 0},
        {"data:,QUJD QUJD", 0}, {"data:,QUJDRA==\n", 0},
    };
    for (const Payload& t : payloads) {
        SCOPED_TRACE(t.uri);
        EXPECT_EQ(gltf_resolve_uri(nullptr, t.uri, &data, &size, arena.get()), t.size ? 1 : 0);
        // The variable is shared by all cases, so a refusal must set it back to 0: QUJDR follows a
        // payload that left 5 in it.
        EXPECT_EQ(size, t.size);
    }
    // Without a comma there is no payload to find, which has its own message, apart from the one
    // for bad base64.
    EXPECT_EQ(gltf_resolve_uri(nullptr, "data:AAAA", &data, &size, arena.get()), 0);
    EXPECT_EQ(log.last(), "gltf: malformed data uri");
    EXPECT_EQ(gltf_resolve_uri(nullptr, "", &data, &size, arena.get()), 0);
    GltfDocument d;
    const char doc[] = R"({"buffers":[{"uri":"scene_not_here.bin"}]})";
    // A null folder means the current directory, hence the ./ in the message. Two lines are
    // logged: one for the file that was not found and one for the buffer that needed it.
    EXPECT_EQ(gltf_load_text_in_folder(doc, sizeof doc - 1, nullptr, &d, arena.get()), 0);
    EXPECT_TRUE(logged(log, "gltf: missing external file ./scene_not_here.bin"));
    EXPECT_TRUE(logged(log, "gltf: buffer 0 ('scene_not_here.bin') could not be resolved"));
}

// ---- Hostile documents ----

// "Z64" in a case's text stands for a data URI of 64 zero bytes.
std::string with_buffer(std::string text) {
    // 64 bytes encode to 22 groups of 4, or 88 characters, which fit in b64 with the terminating
    // NUL that the append below relies on. Only the first Z64 is replaced, and text without one
    // comes back unchanged, so every case can go through here.
    std::string zeros(64, '\0');
    char b64[100];
    base64_encode(zeros.data(), 64, b64);
    size_t at = text.find("Z64");
    if (at != std::string::npos) text.replace(at, 3, std::string("data:,") + b64);
    return text;
}

// A fragment that ends in a comma, so another member must follow it inside the object. Used with
// VIEW it leaves 16 bytes of the buffer outside the view, which separates running past the view
// from running past the buffer.
#define BUF R"("buffers":[{"uri":"Z64"}],)"
#define VIEW R"("bufferViews":[{"buffer":0,"byteLength":48}],)"
// A primitive of three vertices whose accessor 1 (three elements of the given kind) is used as written.
#define USING(kind, use)                                                                                \
    "{" BUF VIEW R"("accessors":[{"componentType":5126,"type":"VEC3","count":3},{"bufferView":0,)" kind \
    R"(,"count":3}],"meshes":[{"primitives":[{"attributes":{"POSITION":0)" use "}]}]}"
// Channel 0 animates with the given path and interpolation, channel 1 is a plain translation.
#define ANIM(path, interpolation)                                                                    \
    "{" BUF VIEW R"("accessors":[{"bufferView":0,"componentType":5126,"type":"SCALAR","count":2},)"  \
    R"({"bufferView":0,"componentType":5126,"type":"VEC3","count":2}],"nodes":[{}],)"                \
    R"("animations":[{"name":"walk","samplers":[{"input":0,"output":1)" interpolation R"(},)"        \
    R"({"input":0,"output":1}],"channels":[{"sampler":0,"target":{"node":0,"path":")" path R"("}},)" \
    R"({"sampler":1,"target":{"node":0,"path":"translation"}}]}]})"

// Primitives that all read one accessor of 12 MiB of zeros (no buffer view).
std::string shared_zeros(u32 primitives) {
    // One accessor takes 1048576 x 12 = 12582912 bytes, and each primitive that names it is
    // charged for its own decode. Five primitives make 60 MiB and fit a 64 MiB budget; six make 72
    // MiB and do not.
    std::string p;
    for (u32 i = 0; i < primitives; ++i) p += std::string(i ? "," : "") + R"({"attributes":{"POSITION":0}})";
    return R"({"accessors":[{"componentType":5126,"type":"VEC3","count":1048576}],"meshes":[{"primitives":[)" + p +
           "]}]}";
}

// Each case is a small document with one thing wrong, or a near miss that must load. The message
// is checked as well as the result, so a case cannot pass by failing for some other reason.
TEST(Gltf, hostile_documents_fail_with_their_message) {
    // The pair brackets the nesting limit of 512. The second text counts its outer object as one
    // level and adds 511 arrays, so it sits exactly on the limit and is accepted below.
    std::string deep513 = std::string(513, '[') + std::string(513, ']');
    std::string deep512 = "{\"x\":" + std::string(511, '[') + std::string(511, ']') + "}";
    // Many values sit just past a bound. Four VEC3 floats at offset 4 end at 4 + 48 = 52 in a 48
    // byte view; 67108865 VEC4 elements are four scalars over 268435456. With a stride of
    // 4294967295 the third scalar ends at 8589934594, which 32-bit arithmetic would wrap to 2 and
    // accept.
    struct Case {
        const char* name;
        std::string text;
        const char* message;  // null: loads
        i32 loads = 0;        // 1: the message is a warning; the animation loads with channel 0 skipped
    } cases[] = {
        {"empty_object", "{}", nullptr},
        {"accessor_past_count",
         "{" BUF VIEW R"("accessors":[],"meshes":[{"primitives":[{"attributes":{"POSITION":3}}]}]})",
         "gltf: accessor index 3 out of range (0 present)"},
        {"accessor_negative",
         "{" BUF VIEW R"("accessors":[],"meshes":[{"primitives":[{"attributes":{"POSITION":-5}}]}]})",
         "gltf: accessor index -5 out of range (0 present)"},
        {"view_past_count",
         "{" BUF VIEW R"("accessors":[{"bufferView":4,"componentType":5126,"type":"VEC3","count":1}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})",
         "gltf: bufferView index 4 out of range (1 present)"},
        {"view_negative",
         "{" BUF VIEW R"("accessors":[{"bufferView":-2,"componentType":5126,"type":"VEC3","count":1}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})",
         "gltf: bufferView index -2 out of range"},
        {"view_names_missing_buffer",
         "{" BUF R"("bufferViews":[{"buffer":1,"byteLength":4}],"images":[{"bufferView":0}]})",
         "gltf: bufferView 0 names buffer 1 of 1, which holds no data"},
        {"accessor_past_view",
         "{" BUF VIEW R"("accessors":[{"bufferView":0,"byteOffset":4,"componentType":5126,"type":"VEC3","count":4}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})",
         "gltf: bufferView 0 reads bytes 4..52 past its end (view 48 bytes at 0, buffer 64 bytes)"},
        {"view_past_buffer",
         "{" BUF R"("bufferViews":[{"buffer":0,"byteOffset":60,"byteLength":8}],)"
         R"("images":[{"bufferView":0}]})",
         "past its end (view 8 bytes at 60, buffer 64 bytes)"},
        {"stride_overflows_32_bits",
         "{" BUF R"("bufferViews":[{"buffer":0,"byteLength":48,"byteStride":4294967295}],)"
         R"("accessors":[{"bufferView":0,"componentType":5126,"type":"SCALAR","count":3}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})",
         "past its end"},
        {"stride_under_the_element",
         "{" BUF R"("bufferViews":[{"buffer":0,"byteLength":48,"byteStride":4}],)"
         R"("accessors":[{"bufferView":0,"componentType":5126,"type":"VEC3","count":3}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})",
         "gltf: bufferView 0 has a stride of 4 bytes, under its accessor's 12 byte elements"},
        {"negative_offset",
         "{" BUF VIEW R"("accessors":[{"bufferView":0,"byteOffset":-4,"componentType":5126,"type":"VEC3","count":1}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})",
         "past its end"},
        {"scalar_limit",
         "{" BUF VIEW R"("accessors":[{"bufferView":0,"componentType":5126,"type":"VEC4","count":67108865}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})",
         "gltf: accessor of 67108865 elements exceeds the 268435456 scalar limit"},
        {"index_past_vertices",
         R"({"buffers":[{"uri":"data:,AQIDBA=="}],"bufferViews":[{"buffer":0,"byteLength":4}],)"
         R"("accessors":[{"componentType":5126,"type":"VEC3","count":2},)"
         R"({"bufferView":0,"componentType":5121,"type":"SCALAR","count":3}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}]})",
         "gltf: mesh 0 primitive 0 index 1 addresses vertex 2 of 2"},
        {"indices_float", USING(R"("componentType":5126,"type":"SCALAR")", R"(},"indices":1)"),
         "gltf: accessor 1 of componentType 5126 cannot hold indices"},
        {"indices_vec3", USING(R"("componentType":5123,"type":"VEC3")", R"(},"indices":1)"),
         "gltf: accessor 1 of 3 components cannot hold indices (they are SCALAR)"},
        {"indices_mat2", USING(R"("componentType":5121,"type":"MAT2")", R"(},"indices":1)"),
         "gltf: accessor 1 has a type the reader does not know"},
        {"joints_float", USING(R"("componentType":5126,"type":"VEC4")", R"(,"JOINTS_0":1})"),
         "gltf: accessor 1 of componentType 5126 cannot hold joints"},
        {"joints_signed", USING(R"("componentType":5122,"type":"VEC4")", R"(,"JOINTS_0":1})"),
         "gltf: accessor 1 of componentType 5122 cannot hold joints"},
        // A component type glTF does not define has no reading: refused, not read as zeros.
        {"component_type_unknown", USING(R"("componentType":5124,"type":"VEC3")", R"(,"NORMAL":1})"),
         "gltf: accessor 1 of componentType 5124 cannot hold floats"},
        {"component_type_missing", USING(R"("type":"VEC3")", R"(,"NORMAL":1})"),
         "gltf: accessor 1 of componentType 0 cannot hold floats"},
        {"sparse_indices_float",
         USING(R"("componentType":5126,"type":"VEC3","sparse":{"count":1,)"
               R"("indices":{"bufferView":0,"componentType":5126},"values":{"bufferView":0}})",
               R"(,"NORMAL":1})"),
         "gltf: accessor 1 of componentType 5126 cannot hold sparse indices"},
        {"positions_vec2",
         "{" BUF VIEW R"("accessors":[{"bufferView":0,"componentType":5126,"type":"VEC2","count":2}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})",
         "gltf: mesh 0 primitive 0 has attributes whose counts disagree with its 2 vertices"},
        {"self_child", R"({"nodes":[{"children":[0]}]})", "gltf: node 0 is its own ancestor"},
        {"two_cycle", R"({"nodes":[{"children":[1]},{"children":[0]}]})", "is its own ancestor"},
        {"cycle_hidden_by_last_parent", R"({"nodes":[{"children":[1]},{"children":[0]},{"children":[0]}]})",
         "is its own ancestor"},
        {"shared_child_no_cycle", R"({"nodes":[{"children":[2]},{"children":[2]},{}]})", nullptr},
        {"child_past_count", R"({"nodes":[{"children":[1]}]})", "gltf: node child index 1 out of range (1 present)"},
        {"child_negative", R"({"nodes":[{"children":[-1]}]})", "gltf: node child index 4294967295 out of range"},
        {"node_mesh_negative", R"({"nodes":[{"mesh":-3}]})", "gltf: node mesh index -3 out of range (0 present)"},
        {"skin_joint_negative", R"({"nodes":[{}],"skins":[{"joints":[-1]}]})", "gltf: skin joint index"},
        {"skin_short_matrices",
         R"({"accessors":[{"componentType":5126,"type":"MAT4","count":2}],)"
         R"("nodes":[{},{},{}],"skins":[{"joints":[0,1,2],"inverseBindMatrices":0}]})",
         "gltf: skin 0 has 3 joints but only 2 inverse bind matrices"},
        {"skin_matrices_vec4",
         "{" BUF VIEW R"("accessors":[{"bufferView":0,"componentType":5126,"type":"VEC4","count":2}],)"
         R"("nodes":[{},{}],"skins":[{"joints":[0,1],"inverseBindMatrices":0}]})",
         "gltf: accessor 0 of 4 components cannot hold matrices (they are MAT4)"},
        {"skin_without_matrices", R"({"nodes":[{},{},{}],"skins":[{"joints":[0,1,2]}]})", nullptr},
        {"texture_image", R"({"textures":[{"source":0}]})", "gltf: texture image index 0 out of range (0 present)"},
        {"texture_sampler", R"({"textures":[{"sampler":-4}]})",
         "gltf: texture sampler index -4 out of range (0 present)"},
        {"material_texture", R"({"materials":[{"emissiveTexture":{"index":2}}]})",
         "gltf: emissive texture index 2 out of range (0 present)"},
        {"animation_node", R"({"animations":[{"samplers":[{}],"channels":[{"target":{"node":7}}]}]})",
         "gltf: animation target node index 7 out of range (0 present)"},
        {"animation_path_pointer", ANIM("pointer", ""),
         "gltf: animation 'walk' channel 0 targets a path the reader does not know \xE2\x80\x94 skipped", 1},
        {"animation_path_typo", ANIM("Rotation", R"(,"interpolation":"STEP")"),
         "gltf: animation 'walk' channel 0 targets a path", 1},
        {"animation_sampler_missing",
         "{" BUF VIEW R"("accessors":[{"bufferView":0,"componentType":5126,"type":"SCALAR","count":2},)"
         R"({"bufferView":0,"componentType":5126,"type":"VEC3","count":2}],"nodes":[{}],)"
         R"("animations":[{"name":"walk","samplers":[{"input":0,"output":1},{"input":0,"output":1}],)"
         R"("channels":[{"sampler":5,"target":{"node":0,"path":"scale"}},)"
         R"({"sampler":1,"target":{"node":0,"path":"translation"}}]}]})",
         "gltf: animation 'walk' channel 0 names sampler 5 of 2 \xE2\x80\x94 skipped", 1},
        {"animation_interpolation_unknown", ANIM("scale", R"(,"interpolation":"SMOOTH")"),
         "gltf: animation 'walk' channel 0 uses sampler 0, whose interpolation the reader does not know "
         "\xE2\x80\x94 skipped",
         1},
        {"escaping_buffer", R"({"buffers":[{"uri":"../../etc/passwd"}]})",
         "gltf: buffer 0 ('../../etc/passwd') could not be resolved"},
        {"rotation_five", R"({"nodes":[{"rotation":[0,0,0,1,0]}]})",
         "gltf: unexpected end of document while reading top-level keys"},
        {"meshes_object", R"({"meshes":{"a":1}})", "gltf: unexpected end of document while reading top-level keys"},
        {"not_bool", R"({"materials":[{"doubleSided":1}]})",
         "gltf: unexpected end of document while reading top-level keys"},
        {"bom", "\xEF\xBB\xBF{}", "gltf: the json document is malformed or truncated"},
        {"trailing_comma", R"({"nodes":[{},]})", "gltf: the json document is malformed or truncated"},
        {"truncated", R"({"nodes":[{})", "gltf: the json document is malformed or truncated"},
        {"deep_513", deep513, "gltf: the json document is malformed or truncated"},
        {"array_top", "[]", "gltf: document does not begin with a json object"},
        {"nul_in_key", std::string("{\"a\0b\":1}", 9), "gltf: malformed top-level key at byte"},
        {"no_uri", R"({"buffers":[{"byteLength":4}]})", "gltf: buffer 0 has no uri"},
        {"data_uri_bad", R"({"buffers":[{"uri":"data:,@@@@"}]})", "gltf: buffer 0 ('data uri') could not be resolved"},
        // A gigabyte of zeros (an accessor without a buffer view) for a few bytes of text, and the
        // same 12 MiB decoded again for every primitive or channel naming it: refused once the
        // document's decode budget (64 MiB for a small one) is spent.
        {"zeros_past_the_budget",
         R"({"accessors":[{"componentType":5126,"type":"VEC4","count":67108864}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})",
         "gltf: decoding 1073741824 more bytes passes the document's decode budget"},
        {"shared_zeros_inside_the_budget", shared_zeros(5), nullptr},
        {"shared_zeros_past_the_budget", shared_zeros(6),
         "gltf: decoding 12582912 more bytes passes the document's decode budget"},
        {"channel_zeros_past_the_budget",
         R"({"accessors":[{"componentType":5126,"type":"SCALAR","count":2097152},)"
         R"({"componentType":5126,"type":"VEC3","count":2097152}],"nodes":[{}],)"
         R"("animations":[{"samplers":[{"input":0,"output":1}],"channels":[)"
         R"({"sampler":0,"target":{"node":0,"path":"translation"}},{"sampler":0,"target":{"node":0,"path":"scale"}},)"
         R"({"sampler":0,"target":{"node":0,"path":"translation"}}]}]})",
         "gltf: decoding 100663296 more bytes passes the document's decode budget"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        TestArena arena;
        TestLogCapture log;
        GltfDocument d;
        // Fills in the zero buffer where the case asks for one. The string is a named local so its
        // bytes outlive the load and everything read from d below.
        std::string text = with_buffer(t.text);
        // The channel budget case is refused already here, not in gltf_load_animation: its three
        // channels, each with 8 MiB of keys and 24 MiB of values, are charged together as 96 MiB.
        i32 ok = gltf_load_text(text.data(), (u32)text.size(), nullptr, &d, arena.get());
        // A case succeeds when it has no message, or when its message is only a warning.
        EXPECT_EQ(ok, t.message && !t.loads ? 0 : 1) << all_messages(log);
        if (t.message) {
            EXPECT_TRUE(logged(log, t.message)) << all_messages(log);
        }
        if (t.loads) {
            ASSERT_EQ(gltf_load_animation(&d, 0, arena.get()), 1) << all_messages(log);
            const GltfChannel* c = d.animations[0].channels;
            // A skipped channel keeps its slot but animates no node and holds no data. Channel 1
            // must still load in full, with 2 keys and 2 x 3 values, so one bad channel does not
            // cost the rest of the animation.
            EXPECT_EQ(c[0].node, -1);
            EXPECT_EQ(c[0].keys.count + c[0].values.count, 0u);
            EXPECT_EQ(c[1].keys.count, 2u);
            EXPECT_EQ(c[1].values.count, 6u);
        }
    }
    TestArena arena;
    EXPECT_EQ(gltf_json_check(deep512.data(), (u32)deep512.size(), arena.get()), 1);

    // Inside the budget but past what the allocator has left: refused, where the arena would end
    // the process.
    Arena* small = arena_create_raw(QV_MB(8), 0);
    Allocator tight;
    arena_allocator(&tight, small);
    TestLogCapture log;
    GltfDocument d;
    // A single primitive needs 12 MiB: well inside the 64 MiB decode budget, but more than the
    // whole 8 MiB arena behind tight.
    std::string zeros = shared_zeros(1);
    EXPECT_EQ(gltf_load_text(zeros.data(), (u32)zeros.size(), nullptr, &d, &tight), 0);
    EXPECT_TRUE(logged(log, "gltf: 12582912 bytes needed")) << all_messages(log);
    arena_destroy(small);
}

// An allocator with room for the first arrays a document decodes and not for a later one: the read
// it refuses fails the load (or the animation's load), where the attribute was left empty and the
// model loaded without its normals, indices or colours.
TEST(Gltf, a_decode_the_allocator_refuses_fails_the_load) {
    // Sizes are chosen against an arena of 8 MiB, about 8.39 million bytes. Positions of 400000 x
    // 12 take 4.8 million, so normals or u32 indices of the same size no longer fit. For colours,
    // positions and VEC3 colours take 2.76 million each and would fit; the copy widened to four
    // floats needs 3.68 million more and does not.
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"normals", R"({"accessors":[{"componentType":5126,"type":"VEC3","count":400000},)"
                    R"({"componentType":5126,"type":"VEC3","count":400000}],)"
                    R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1}}]}]})"},
        {"indices", R"({"accessors":[{"componentType":5126,"type":"VEC3","count":400000},)"
                    R"({"componentType":5125,"type":"SCALAR","count":1200000}],)"
                    R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}]})"},
        {"colours_widened_to_four", R"({"accessors":[{"componentType":5126,"type":"VEC3","count":230000},)"
                                    R"({"componentType":5126,"type":"VEC3","count":230000}],)"
                                    R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"COLOR_0":1}}]}]})"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // A new arena for each case, since the sizes only work out if it starts empty.
        Arena* small = arena_create_raw(QV_MB(8), 0);
        Allocator tight;
        arena_allocator(&tight, small);
        TestLogCapture log;
        GltfDocument d;
        std::string text = t.text;
        EXPECT_EQ(gltf_load_text(text.data(), (u32)text.size(), nullptr, &d, &tight), 0) << all_messages(log);
        EXPECT_TRUE(logged(log, "bytes needed")) << all_messages(log);
        arena_destroy(small);
    }

    // Keys and values of 4 MiB each, converted into an allocator of 1 MiB.
    std::string animated = R"({"accessors":[{"componentType":5126,"type":"SCALAR","count":1048576},)"
                           R"({"componentType":5126,"type":"VEC3","count":1048576}],"nodes":[{}],)"
                           R"("animations":[{"samplers":[{"input":0,"output":1}],)"
                           R"("channels":[{"sampler":0,"target":{"node":0,"path":"translation"}}]}]})";
    TestArena arena;
    TestLogCapture log;
    GltfDocument d;
    // The load succeeds because it leaves keys and values undecoded; the memory is needed only
    // when gltf_load_animation runs, and that call takes its own allocator.
    ASSERT_EQ(gltf_load_text(animated.data(), (u32)animated.size(), nullptr, &d, arena.get()), 1) << all_messages(log);
    Arena* small = arena_create_raw(QV_MB(1), 0);
    Allocator tight;
    arena_allocator(&tight, small);
    EXPECT_EQ(gltf_load_animation(&d, 0, &tight), 0);
    EXPECT_TRUE(logged(log, "bytes needed")) << all_messages(log);
    arena_destroy(small);
    // The same document loads once it is given a larger allocator, so a refused attempt must not
    // leave the animation marked as loaded or its channels half filled.
    EXPECT_EQ(gltf_load_animation(&d, 0, arena.get()), 1) << all_messages(log);
    EXPECT_EQ(d.animations[0].channels[0].values.count, 3u * 1048576);
}

// An animation over the 64 zero bytes of BUF: channel 0 on node 0 reads accessors 0 (keys) and 1 (values).
std::string gltf_test_typed_channel(const char* path, const char* keys, const char* values) {
    // keys and values are JSON members pasted into their accessors, giving type and count. Both
    // accessors read the same 48 byte view from its start, so neither may need more than 12
    // floats. No interpolation is given, so the channel is linear.
    return with_buffer(std::string("{" BUF VIEW R"("accessors":[{"bufferView":0,"componentType":5126,)") + keys +
                       R"(},{"bufferView":0,"componentType":5126,)" + values + R"(}],"nodes":[{}],)" +
                       R"("animations":[{"samplers":[{"input":0,"output":1}],"channels":[{"sampler":0,)" +
                       R"("target":{"node":0,"path":")" + path + R"("}}]}]})");
}

// The refused cases have float totals that the count check would accept, so only a check of the
// accessor type can catch them. For example, three VEC4 values are 12 floats, just what four
// translation keys need.
TEST(Gltf, animation_accessors_of_the_wrong_type_are_refused) {
    struct Case {
        const char* name;
        const char* path;
        const char* keys;
        const char* values;
        i32 ok;
    } cases[] = {
        {"translation", "translation", R"("type":"SCALAR","count":2)", R"("type":"VEC3","count":2)", 1},
        {"rotation", "rotation", R"("type":"SCALAR","count":3)", R"("type":"VEC4","count":3)", 1},
        {"weights", "weights", R"("type":"SCALAR","count":2)", R"("type":"SCALAR","count":6)", 1},
        // Each would count right: 4 keys of 3 floats, 2 keys of 2 weights.
        {"keys_vec2", "translation", R"("type":"VEC2","count":2)", R"("type":"VEC3","count":4)", 0},
        {"translation_vec4", "translation", R"("type":"SCALAR","count":4)", R"("type":"VEC4","count":3)", 0},
        {"weights_vec2", "weights", R"("type":"SCALAR","count":2)", R"("type":"VEC2","count":2)", 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        TestArena arena;
        TestLogCapture log;
        GltfDocument d;
        std::string text = gltf_test_typed_channel(t.path, t.keys, t.values);
        // The document itself loads in every case, even with a wrong accessor type; that is found
        // when the animation is decoded.
        ASSERT_EQ(gltf_load_text(text.data(), (u32)text.size(), nullptr, &d, arena.get()), 1) << all_messages(log);
        EXPECT_EQ(gltf_load_animation(&d, 0, arena.get()), t.ok) << all_messages(log);
        if (!t.ok) {
            EXPECT_TRUE(
                logged(log, "gltf: animation 0 channel 0 reads keys or values from an accessor of the wrong type"))
                << all_messages(log);
        }
    }
}

// ---- Mutation loop ----

void touch(GltfFloatArray a, f64* sum) {
    // Reads every float the count promises, so a count larger than its allocation becomes a read
    // the sanitizers can report. Adding to the caller's sum gives the reads a use.
    for (u32 i = 0; i < a.count; ++i) *sum += a.data[i];
}

// Loads one input and reads everything an accepted document exposes; 1 when it was accepted.
i32 load_and_walk(const std::string& s, bool glb, Allocator* alloc, f64* total) {
    GltfDocument d;
    i32 ok = glb ? gltf_load_glb_self_contained(s.data(), (u32)s.size(), &d, alloc)
                 : gltf_load_text(s.data(), (u32)s.size(), nullptr, &d, alloc);
    f64 sum = 0;
    // A refusal is a normal outcome here, and d is not looked at after one.
    if (!ok) return 0;
    for (u32 m = 0; m < d.mesh_count; ++m)
        for (u32 p = 0; p < d.meshes[m].primitive_count; ++p) {
            const GltfPrimitive& q = d.meshes[m].primitives[p];
            // An attribute the document does not give is expected to have a count of 0, so touch
            // passes over it without using its pointer.
            for (GltfFloatArray a : {q.positions, q.normals, q.tangents, q.texcoord0, q.texcoord1, q.colors, q.weights})
                touch(a, &sum);
            // The counts are trusted on purpose: the walk adds no bounds checks of its own, so a
            // reader that reports too many joints, indices or image bytes is exposed.
            for (u32 i = 0; i < q.joint_count; ++i) sum += q.joints[i];
            for (u32 i = 0; i < q.index_count; ++i)
                sum += q.index32 ? ((u32*)q.index_data)[i] : ((u16*)q.index_data)[i];
        }
    for (u32 i = 0; i < d.image_count; ++i)
        for (u32 k = 0; k < d.images[i].data_size; ++k) sum += d.images[i].data[k];
    // A mutated animation may still be refused at this step, and its channels are then left
    // unread. The document counts as accepted all the same.
    for (u32 a = 0; a < d.animation_count; ++a)
        if (gltf_load_animation(&d, a, alloc))
            for (u32 c = 0; c < d.animations[a].channel_count; ++c) {
                touch(d.animations[a].channels[c].keys, &sum);
                touch(d.animations[a].channels[c].values, &sum);
            }
    *total += sum;
    return 1;
}

// Feeds damaged copies of the scene to the loader. There is no expectation on any single input:
// the loop passes if no read goes astray and enough inputs are accepted. The GLB and inline forms
// are used because neither needs a file from disk.
TEST(Gltf, mutated_documents_are_refused_or_read_inside_their_buffers) {
    const SceneFiles& f = files();
    i32 level = os_log_get_level();
    // Set above the error level so refused inputs do not flood the output; the old level is put
    // back at the end.
    os_log_set_level(OS_LOG_ERROR + 1);
    Arena* arena = ARENA_CREATE(QV_MB(512), QV_KB(64));
    Allocator alloc;
    arena_allocator(&alloc, arena);
    const char alphabet[] = "{}[],:\"0123456789-.e ntf\\%/";
    struct Seed {
        std::string bytes;
        bool glb;
    } seeds[] = {{f.glb, true}, {f.inline_gltf, false}};
    Pcg32 g;
    // The fixed seed makes each run produce the same sequence of inputs, so a failure can be
    // repeated. Changing the seed, the alphabet or the order of the draws changes all later
    // inputs.
    pcg32_seed(&g, 0x6c7446, 3);
    u32 accepted = 0;
    f64 total = 0;
    for (const Seed& seed : seeds) {
        std::string s = seed.bytes;
        for (u32 round = 0; round < 2500; ++round) {
            // Gives back a round's memory before the next one, so 512 MiB has to cover one
            // document, not all 5000 rounds. The walk must end inside the scope, because what it
            // reads lives in this arena.
            TempScope scope = temp_scope_begin(arena);
            accepted += (u32)load_and_walk(s, seed.glb, &alloc, &total);
            temp_scope_end(scope);
            // Runs after the load, so the first round reads the untouched seed. The size limit
            // stops only the repeating of slices; a single inserted byte can still go past it.
            fuzz_mutate(&s, &g, alphabet, sizeof alphabet - 1, 200000);
            // Damage piles up over rounds until a one in six draw restores the seed, about six
            // mutations on average. Without this the text would soon be too broken to get past the
            // first checks. An emptied input is restored at once.
            if (s.empty() || pcg32_range_u32(&g, 0, 6) == 0) s = seed.bytes;
        }
    }
    arena_destroy(arena);
    os_log_set_level(level);
    EXPECT_GT(accepted, 300u);  // the loop reaches the readers' inner paths, not only the checks
}

}  // namespace
