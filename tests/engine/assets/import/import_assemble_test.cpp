// The model assembly: required extensions, image bytes from data URIs and external files (hostile
// URIs refused, nothing read outside the model's folder), non-finite values, the import scale,
// strips and fans, index widths, face normals, image names and the toon table of GLB data only (the
// Debian glTF sample set goes through the whole import in glb_import_test).
#include "engine/assets/import/import_assemble.h"

#include <math.h>

#include <string>
#include <vector>

#include "engine/assets/cook/cook_test_support.h"
#include "engine/assets/import/import_primitive.h"
#include "engine/assets/import/import_vrm_toon.h"
#include "import_fixture.h"
#include "lib/base64.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Encodes into a buffer sized for the worst case, then cuts it to the length base64_encode
// returns. Each started group of 3 bytes takes 4 characters, with 4 more to spare: 36 bytes give a
// 52-character buffer and, once cut, 48 characters.
std::string asm_base64(const void* data, u32 size) {
    std::string out((size + 2) / 3 * 4 + 4, '\0');
    out.resize(base64_encode(data, size, out.data()));
    return out;
}

// A one-primitive document over `positions` (and optional u32 indices) in data URIs; extra JSON
// members go in `extra` (each ending in a comma).
std::string asm_gltf(const std::vector<f32>& positions, u32 mode, const std::vector<u32>& indices = {},
                     const std::string& extra = "") {
    // Positions come first and indices directly after them in one buffer, so the index view's
    // byteOffset is the byte size of the positions: 36 for three vertices.
    std::string bytes((const char*)positions.data(), positions.size() * 4);
    bytes.append((const char*)indices.data(), indices.size() * 4);
    u32 count = (u32)positions.size() / 3;
    std::string json =
        "{\"asset\":{\"version\":\"2.0\"}," + extra + "\"buffers\":[{\"byteLength\":" + std::to_string(bytes.size()) +
        ",\"uri\":\"data:application/octet-stream;base64," + asm_base64(bytes.data(), (u32)bytes.size()) +
        "\"}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":" + std::to_string(positions.size() * 4) + "}";
    // The index view and, below, the index accessor are added second in their arrays. The
    // primitive refers to them by the number 1, so anything put before them would break that
    // reference.
    if (!indices.empty())
        json += ",{\"buffer\":0,\"byteOffset\":" + std::to_string(positions.size() * 4) +
                ",\"byteLength\":" + std::to_string(indices.size() * 4) + "}";
    json += "],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":" + std::to_string(count) +
            ",\"type\":\"VEC3\"}";
    if (!indices.empty())
        json += ",{\"bufferView\":1,\"componentType\":5125,\"count\":" + std::to_string(indices.size()) +
                ",\"type\":\"SCALAR\"}";
    json += "],\"meshes\":[{\"name\":\"m\",\"primitives\":[{\"mode\":" + std::to_string(mode) +
            ",\"attributes\":{\"POSITION\":0}" + (indices.empty() ? "" : ",\"indices\":1") +
            "}]}],\"nodes\":[{\"mesh\":0}]}";
    return json;
}

// Runs one import and keeps the arena beside the result, because what import_parse_gltf allocates
// must live as long as the checks that read it. A failed parse leaves ok false and the message in
// import.error; call prim() only after checking ok, since it indexes the first mesh directly.
struct Parsed {
    TestArena arena;
    GltfImport import;
    bool ok = false;
    Parsed(const std::string& bytes, const char* folder = nullptr, f32 scale = 0) {
        GltfImportDesc desc = {};
        desc.name = "model.gltf";
        desc.data = bytes.data();
        desc.size = (u32)bytes.size();
        desc.read_file = import_read_external_file_fn;
        // The folder travels through the reader's untyped user pointer. It may stay null for
        // documents whose data is all in data URIs.
        desc.read_file_user = (void*)folder;
        // The default 0 stands for no scale given: the strip test below expects such an import to
        // end up with a scale of 1.
        desc.scale = scale;
        ok = import_parse_gltf(&desc, &import, arena.get());
    }
    const GltfPrimitive& prim() const { return import.doc.meshes[0].primitives[0]; }
};

// Each vertex has its own number as x, so a test can tell which source vertex a corner came from
// even after welding has reordered them. The alternating y (0, 1, 0, ...) keeps three neighbouring
// vertices off a single line.
std::vector<f32> asm_positions(u32 n) {
    std::vector<f32> p(3ull * n);
    for (u32 i = 0; i < n; i++) p[3 * i] = (f32)i, p[3 * i + 1] = (f32)(i % 2), p[3 * i + 2] = 0;
    return p;
}

}  // namespace

TEST(ImportAssemble, required_extensions_and_data_uri_images) {
    struct Case {
        const char* extra;
        const char* error;  // null: parses
    };
    // The refusals show which label the message uses: "data uri" in place of the undecodable
    // payload, the URI itself for a file, and the image's name when it has neither a URI nor a
    // buffer view.
    const Case cases[] = {
        {"\"extensionsRequired\":[\"EXT_texture_webp\",\"KHR_materials_emissive_strength\"],", nullptr},
        {"\"extensionsRequired\":[\"KHR_draco_mesh_compression\"],",
         "requires the unsupported glTF extension KHR_draco_mesh_compression (re-export without compression or that "
         "feature)"},
        {"\"images\":[{\"uri\":\"data:image/png;base64,@@@@\"}],", "missing image 'data uri'"},
        {"\"images\":[{\"uri\":\"nothere.png\"}],", "missing image 'nothere.png'"},
        {"\"images\":[{\"name\":\"albedo\",\"mimeType\":\"image/png\"}],", "missing image 'albedo'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // The folder does not exist, so the external image cannot be found by chance; the other
        // cases read no file.
        Parsed p(asm_gltf(asm_positions(3), 4, {}, c.extra), "/nonexistent_folder");
        EXPECT_EQ(p.ok, c.error == nullptr);
        if (c.error) {
            EXPECT_STREQ(p.import.error, c.error);
        }
    }
}

TEST(ImportAssemble, strips_fans_scale_index_widths_and_face_normals) {
    {
        // Mode 5 is a triangle strip: five vertices make 5 - 2 = 3 triangles. The middle one is
        // expected as 2, 1, 3 and not 1, 2, 3, because every second triangle of a strip must swap
        // two corners to keep the same winding. The result is a plain list, mode 4.
        Parsed strip(asm_gltf(asm_positions(5), 5));
        ASSERT_TRUE(strip.ok);
        const u32 want[] = {0, 1, 2, 2, 1, 3, 2, 3, 4};
        ASSERT_EQ(strip.prim().mode, 4u);
        ASSERT_EQ(strip.prim().vertex_count, 5u);  // welded back: five distinct vertices
        EXPECT_EQ(strip.import.scale, 1.0f);
        std::vector<f32> pos(strip.prim().positions.data, strip.prim().positions.data + 15);
        for (u32 i = 0; i < 9; i++) {
            // Corners are read through import_primitive_index, so the check does not depend on the
            // index width or on the order welding gives the vertices. The x found there is the
            // source vertex number.
            u32 v = import_primitive_index(&strip.prim(), i);
            EXPECT_EQ(pos[3 * v], (f32)want[i]) << i;
        }
    }
    {
        // Mode 6 is a triangle fan: four vertices make two triangles, both sharing vertex 0, which
        // is expected as the last corner of each. The negative scale is replaced by 1, so the x
        // values still equal the vertex numbers.
        Parsed fan(asm_gltf(asm_positions(4), 6), nullptr, -2.0f);
        ASSERT_TRUE(fan.ok);
        EXPECT_EQ(fan.import.scale, 1.0f);
        const u32 want[] = {1, 2, 0, 2, 3, 0};
        for (u32 i = 0; i < 6; i++)
            EXPECT_EQ(fan.prim().positions.data[3 * import_primitive_index(&fan.prim(), i)], (f32)want[i]) << i;
    }
    {
        // Collinear corners: a degenerate triangle gets the normal (0, 0, 1).
        Parsed scaled(asm_gltf({0, 0, 0, 1, 0, 0, 2, 0, 0}, 4), nullptr, 2.0f);
        ASSERT_TRUE(scaled.ok);
        // Corner 1 has x = 1 in the file and 2 after the import scale of 2.
        EXPECT_EQ(scaled.prim().positions.data[3 * import_primitive_index(&scaled.prim(), 1)], 2.0f);
        EXPECT_EQ(scaled.prim().normals.data[0], 0.0f);
        EXPECT_EQ(scaled.prim().normals.data[2], 1.0f);
    }
    struct Width {
        u32 vertices;
        u32 index32;
    };
    // Both counts divide by three, as a list without indices needs. 65535 vertices still fit
    // 16-bit indices, while 70002 need 32-bit ones.
    for (Width w : {Width{65535, 0}, Width{70002, 1}}) {
        std::vector<f32> pos(3ull * w.vertices);
        // Every x differs, so welding cannot merge vertices and pull the count back under the
        // 16-bit limit. The corners of each triangle lie on one line, (0, 0), (1, 1), (2, 2) for
        // the first, so all of them get the same fallback normal.
        for (u32 i = 0; i < w.vertices; i++) pos[3 * i] = (f32)i, pos[3 * i + 1] = (f32)(i % 3), pos[3 * i + 2] = 1;
        std::vector<f32> normals;  // none: face normals are made, then welded
        Parsed p(asm_gltf(pos, 4));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.prim().index32, w.index32) << w.vertices;
    }
}

TEST(ImportAssemble, non_finite_positions_and_transforms_and_bad_indices_refuse) {
    std::vector<f32> pos = asm_positions(3);
    // Element 4 is the y of vertex 1; one bad component is enough to refuse the model.
    pos[4] = INFINITY;
    Parsed inf(asm_gltf(pos, 4));
    EXPECT_FALSE(inf.ok);
    EXPECT_STREQ(inf.import.error, "mesh 'm' primitive 0 has a non-finite position");
    // Finite in the file, beyond f32 once the import scale (settings times pack) is applied.
    Parsed overflow(asm_gltf({0, 0, 0, 1e10f, 0, 0, 0, 1, 0}, 4), nullptr, 1e30f);
    // 1e10 times 1e30 is 1e40, past the f32 limit of about 3.4e38, so the product becomes
    // infinite. The check therefore has to look at the scaled positions.
    EXPECT_FALSE(overflow.ok);
    EXPECT_STREQ(overflow.import.error, "mesh 'm' primitive 0 has a non-finite position");
    // Index 7 points past the three vertices. The message is the general one for an unreadable
    // file and names no mesh.
    Parsed range(asm_gltf(asm_positions(3), 4, {0, 1, 7}));
    EXPECT_FALSE(range.ok);
    EXPECT_STREQ(range.import.error, "not a readable glTF file");
    std::string matrix = asm_gltf(asm_positions(3), 4);
    // The 10 characters replaced are exactly the node object {"mesh":0}. 1e39 is a valid JSON
    // number but too large for f32.
    matrix.replace(matrix.find("{\"mesh\":0}"), 10, "{\"mesh\":0,\"translation\":[1e39,0,0]}");
    Parsed node(matrix);
    EXPECT_FALSE(node.ok);
    EXPECT_STREQ(node.import.error, "node '(unnamed)' has a non-finite transform");

    TestArena arena;
    GltfImport import = {};
    // Loading the sample on its own must succeed first. That shows the refusal below comes from
    // the import's value check and not from an absent or unreadable file.
    ASSERT_EQ(import_fixture_load(QV_GLTF_SAMPLES "/BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb", &import.doc,
                                  arena.get()),
              1);
    GltfImportDesc desc = {};
    OsFileData f = os_read_file(QV_GLTF_SAMPLES "/BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb", arena.get());
    desc.data = f.data;
    desc.size = f.size;
    GltfImport whole;
    EXPECT_FALSE(import_parse_gltf(&desc, &whole, arena.get()));
    EXPECT_STREQ(whole.error, "mesh 'Mesh' primitive 0 has a non-finite position");
}

// Calls import_assemble_model directly on a primitive built in memory, with no file parsing. The
// model is accepted, and the checks read the result back through prim, which the assembly updates
// in place.
TEST(ImportAssemble, non_finite_attributes_other_than_positions_become_zero) {
    TestArena arena;
    std::vector<f32> pos = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<f32> normals = {0, 0, 1, NAN, 0, 1, 0, INFINITY, 1};
    std::vector<f32> uv = {0, 0, -INFINITY, 1, 1, 1};
    std::vector<u16> indices = {0, 1, 2};
    GltfPrimitive prim = {};
    prim.mode = 4;
    prim.material = -1;
    prim.vertex_count = 3;
    // The number in each stream counts floats, not vertices: 9 for three positions, 6 for three
    // texture coordinate pairs.
    prim.positions = {9, pos.data()};
    prim.normals = {9, normals.data()};
    prim.texcoord0 = {6, uv.data()};
    prim.index_count = 3;
    prim.index_data = indices.data();
    // This size is in bytes: three u16 indices.
    prim.index_data_size = 6;
    GltfMesh mesh = {};
    mesh.primitives = &prim;
    mesh.primitive_count = 1;
    GltfImportDesc desc = {};
    GltfImport import;
    // The context is set up before the meshes are attached, so nothing it initialises can
    // overwrite them.
    import_context_init(&desc, &import);
    import.doc.meshes = &mesh;
    import.doc.mesh_count = 1;
    ASSERT_TRUE(import_assemble_model(&desc, &import, arena.get())) << import.error;
    // Elements 3 and 7 are the x of normal 1 and the y of normal 2, and texcoord element 2 is the
    // u of vertex 1. Normal 0 was finite, and its z must still be 1.
    EXPECT_EQ(prim.normals.data[3], 0.0f);
    EXPECT_EQ(prim.normals.data[7], 0.0f);
    EXPECT_EQ(prim.texcoord0.data[2], 0.0f);
    EXPECT_EQ(prim.normals.data[2], 1.0f);
}

TEST(ImportAssemble, image_names_are_sanitised_and_unique_ignoring_case) {
    std::string extra =
        "\"images\":[{\"name\":\"Albedo\",\"uri\":\"data:image/png;base64,AAAA\"},{\"name\":\"albedo\",\"uri\":"
        "\"data:image/png;base64,AAAA\"},{\"name\":\"a:b\",\"uri\":\"data:image/png;base64,AAAA\"},{\"name\":\"../"
        "..\",\"uri\":\"data:image/png;base64,AAAA\"},{\"uri\":\"data:image/png;base64,AAAA\"}],";
    Parsed p(asm_gltf(asm_positions(3), 4, {}, extra));
    ASSERT_TRUE(p.ok) << p.import.error;
    // A name that is already taken gets its image index as a suffix, so "albedo" at index 1
    // becomes "albedo_1". A name with nothing usable left, or no name at all, falls back to
    // "texture"; the second of these is image 4, hence "texture_4".
    const char* want[] = {"Albedo", "albedo_1", "a_b", "texture", "texture_4"};
    for (u32 i = 0; i < 5; i++) EXPECT_STREQ(p.import.doc.images[i].name, want[i]) << i;
}

TEST(ImportAssemble, image_names_cut_to_fit_stay_unique_ignoring_case) {
    // Full-length names: "<name>_<index>" must be cut, and the cut name can be one already given.
    const std::string full(127, 'a'), cut2 = std::string(125, 'A') + "_2", cut21 = std::string(123, 'a') + "_2_1";
    struct Case {
        const char* what;
        std::vector<std::string> names;
    };
    // In the first case image 2 repeats image 0. Its 127 letters plus "_2" would make 129
    // characters, so 125 letters are kept, and the result equals cut2 when case is ignored.
    // Another name has to be tried.
    const Case cases[] = {
        {"the cut name is an earlier image's", {full, cut2, full}},
        {"so is the second try", {full, cut2, cut21, full}},
        {"a later image takes a name given by a cut", {full, cut2, full, cut21, full}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string extra = "\"images\":[";
        for (size_t i = 0; i < c.names.size(); i++)
            extra +=
                std::string(i ? "," : "") + "{\"name\":\"" + c.names[i] + "\",\"uri\":\"data:image/png;base64,AAAA\"}";
        Parsed p(asm_gltf(asm_positions(3), 4, {}, extra + "],"));
        ASSERT_TRUE(p.ok) << p.import.error;
        ASSERT_EQ(p.import.doc.image_count, c.names.size());
        const GltfImage* images = p.import.doc.images;
        // Checks the two rules that matter, at most 127 characters and no two names equal when
        // case is ignored, without fixing which name each image ends up with.
        for (u32 i = 0; i < c.names.size(); i++) {
            EXPECT_LE(strlen(images[i].name), 127u) << i;
            for (u32 k = 0; k < i; k++) EXPECT_FALSE(cstr_eq_nocase(images[i].name, images[k].name)) << k << " " << i;
        }
    }
}

TEST(ImportAssemble, hostile_external_uris_are_refused_and_nothing_outside_is_read) {
    CookTempProject project;
    cook_test_write("model/inside.bin", "inside");
    // This file really exists beside the model folder, so "../outside.bin" fails because it is
    // refused and not because nothing is there.
    cook_test_write("outside.bin", "secret");
    cook_test_write("model/sub/deep.bin", "deep");
    TestArena arena;
    struct Case {
        const char* uri;
        const char* content;  // null: refused
    };
    const Case cases[] = {
        {"inside.bin", "inside"},
        {"sub/deep.bin", "deep"},
        {"../outside.bin", nullptr},
        {"../../x", nullptr},
        {"/etc/passwd", nullptr},
        {"sub\\deep.bin", nullptr},
        {"sub/../../outside.bin", nullptr},
        {"in\x01side.bin", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const u8* data = nullptr;
        u32 size = 0;
        // A new capture for each case, so the last log line cannot be left over from an earlier
        // refusal.
        TestLogCapture log;
        bool ok = import_read_external_file("model", c.uri, &data, &size, arena.get());
        EXPECT_EQ(ok, c.content != nullptr);
        if (c.content) {
            EXPECT_EQ(std::string((const char*)data, size), c.content);
        } else {
            EXPECT_NE(log.last().find("refused"), std::string::npos) << log.last();
        }
    }
    // A link planted in the folder is not followed out of it.
    ASSERT_EQ(symlink("../outside.bin", "model/link.bin"), 0);
    const u8* data = nullptr;
    u32 size = 0;
    EXPECT_FALSE(import_read_external_file("model", "link.bin", &data, &size, arena.get()));
    // Through the reader, percent-encoded dots are decoded before the check.
    Parsed encoded(asm_gltf(asm_positions(3), 4, {}, "\"images\":[{\"uri\":\"%2e%2e/outside.bin\"}],"), "model");
    EXPECT_FALSE(encoded.ok);
}

TEST(ImportAssemble, toon_table_only_for_glb_data) {
    std::string json =
        asm_gltf(asm_positions(3), 4, {},
                 "\"materials\":[{\"extensions\":{\"VRMC_materials_mtoon\":{\"shadingToonyFactor\":0.5}}}],");
    Parsed text(json);
    ASSERT_TRUE(text.ok) << text.import.error;
    EXPECT_EQ(text.import.toon, nullptr);
    EXPECT_STREQ(text.import.shader_path, QV_IMPORT_STANDARD_SHADER);
    // The same JSON wrapped as a GLB. Parsed gives both the name "model.gltf", so the different
    // outcome comes from the bytes and not from the file name.
    std::string glb = import_fixture_glb(json);
    Parsed binary(glb);
    ASSERT_TRUE(binary.ok) << binary.import.error;
    ASSERT_NE(binary.import.toon, nullptr);
    EXPECT_STREQ(binary.import.shader_path, QV_VRM_TOON_SHADER);
    TestArena arena;
    const char* shaders[4];
    // The array has room for four paths, and the return value says how many were listed.
    EXPECT_EQ(import_list_material_shaders(&binary.import, shaders, 4, arena.get()), 1u);
    EXPECT_STREQ(shaders[0], QV_VRM_TOON_SHADER);
}
