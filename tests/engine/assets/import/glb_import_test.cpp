// The GLB import entry: the Debian glTF sample set imported in memory or refused with its message,
// BoxTextured as .glb, embedded and external giving the same blobs, the cook-time import end to
// end on lavapipe (files, KTX outputs), hostile names that cannot leave the model's folder, and a
// re-import that keeps a hand-edited generated material file.
#include "engine/assets/import/glb_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/assets/cook/cook_test_support.h"
#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/tex_mipgen/tex_mipgen_fixture.h"
#include "import_fixture.h"
#include "support/test_log_capture.h"

namespace {

// Every regular file below root, as paths relative to it.
void glb_list(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
    // Calls itself for each folder, with rel as both the place to read and the prefix of the paths
    // it adds. An empty rel reads root itself, and a folder that cannot be opened adds nothing.
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // The first level gets no leading slash, so results look like "src/kit.glb" and can be
        // matched by prefix and appended to root again.
        std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link to a folder is listed as an entry and a
        // link back to a parent cannot make the recursion endless. An entry whose lstat fails is
        // listed too.
        if (lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            glb_list(root, path, out);
        else
            out->push_back(path);
    }
    closedir(d);
}

// Callers pass c_str() of the returned temporary, which lives until the end of the full
// expression. The import call therefore has to stand in that same expression; a stored pointer
// would dangle.
std::string glb_sample(const char* rel) {
    return std::string(QV_GLTF_SAMPLES "/") + rel;
}

}  // namespace

// Works in two passes: a table with the exact outcome and message of chosen samples, then a walk
// over the whole sample folder that asks for a message on any refusal. The second pass covers
// samples that have no row in the table.
TEST(GlbImport, sample_set_imports_in_memory_or_is_refused_with_its_message) {
    CookTempProject project;
    import_fixture_cooked_shader();
    struct Case {
        const char* path;
        const char* error;  // null: imports
    };
    const Case cases[] = {
        {"2CylinderEngine-glTF-Binary/2CylinderEngine.glb", nullptr},
        {"BoxBadNormals-glTF-Binary/BoxBadNormals.glb", nullptr},
        {"BoxTexcoords-glTF/boxTexcoords.gltf", nullptr},
        {"BoxTextured-glTF/BoxTextured.gltf", nullptr},
        {"BoxTextured-glTF-Binary/BoxTextured.glb", nullptr},
        {"BoxTextured-glTF-Embedded/BoxTextured.gltf", nullptr},
        {"simple_skin/simple_skin.gltf", nullptr},
        {"glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf", nullptr},
        {"textureTransform/TextureTransformTest.gltf", nullptr},
        {"BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb", "mesh 'Mesh' primitive 0 has a non-finite position"},
        {"MissingBin/BoxTextured.gltf", "not a readable glTF file"},
        {"IndexOutOfRange/IndexOutOfRange.gltf", "not a readable glTF file"},
        {"RecursiveNodes/RecursiveNodes.gltf", "not a readable glTF file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TestArena arena;
        TestLogCapture quiet;
        ModelImportResult* r =
            glb_import_model_default(glb_sample(c.path).c_str(), "m/", "m/", nullptr, nullptr, arena.get());
        // The flag is an integer, so the expected side is turned into 1u or 0u. On a mismatch the
        // import's own error is printed, and the null test keeps that printing from crashing.
        EXPECT_EQ(r->ok, c.error == nullptr ? 1u : 0u) << (r->import ? r->import->error : "");
        if (c.error) {
            ASSERT_NE(r->import, nullptr);
            EXPECT_STREQ(r->import->error, c.error);
        } else {
            ASSERT_NE(r->model, nullptr);
            // The size stored in the blob's own header must agree with the size handed back beside
            // it; the ASSERT above stops the test before a null model is read.
            EXPECT_EQ(((const ModelBlobAsset*)r->model)->header.asset_size, r->model_size);
        }
    }
    // Every file of the set is either imported or refused through the failure path with a message.
    std::vector<std::string> all;
    glb_list(QV_GLTF_SAMPLES, "", &all);
    for (const std::string& rel : all) {
        // The length test comes first because size() - 5 would wrap around on a shorter path and
        // substr would throw. The shortest name that gets through is five characters long, such as
        // "a.glb".
        if (rel.size() < 5 || (rel.substr(rel.size() - 4) != ".glb" && rel.substr(rel.size() - 5) != ".gltf")) continue;
        SCOPED_TRACE(rel);
        TestArena arena;
        TestLogCapture quiet;
        ModelImportResult* r =
            glb_import_model_default(glb_sample(rel.c_str()).c_str(), "m/", "m/", nullptr, nullptr, arena.get());
        // A success needs no further check in this pass. A refusal must still carry an import
        // object, since that is where its message is read from.
        if (!r->ok) {
            ASSERT_NE(r->import, nullptr);
            EXPECT_NE(r->import->error[0], 0) << "a refusal names its reason";
        }
    }
}

// Imports the same box from three packagings with the same output prefixes, then compares the
// second and third results byte for byte with the first. The prefixes must match, because paths
// built from them are stored in the submeshes.
TEST(GlbImport, box_textured_as_glb_embedded_and_external_gives_the_same_blobs) {
    CookTempProject project;
    import_fixture_cooked_shader();
    // One arena holds the three results, since they have to be alive together for the comparison
    // after the loop.
    TestArena arena;
    const char* paths[] = {"BoxTextured-glTF-Binary/BoxTextured.glb", "BoxTextured-glTF-Embedded/BoxTextured.gltf",
                           "BoxTextured-glTF/BoxTextured.gltf"};
    ModelImportResult* r[3];
    for (u32 i = 0; i < 3; i++) {
        r[i] = glb_import_model_default(glb_sample(paths[i]).c_str(), "box/", "box/", nullptr, nullptr, arena.get());
        // Success is asserted before the counts, and exactly one image and one material are
        // required, so reading items[0] and images[0] below stays in range.
        ASSERT_EQ(r[i]->ok, 1u) << paths[i];
        ASSERT_EQ(r[i]->image_count, 1u);
        ASSERT_EQ(r[i]->materials.count, 1u);
    }
    for (u32 i = 1; i < 3; i++) {
        SCOPED_TRACE(paths[i]);
        EXPECT_STREQ(r[i]->name, "BoxTextured");
        // The sizes are asserted equal before each memcmp. With different sizes the comparison
        // could read past the end of the shorter blob.
        ASSERT_EQ(r[i]->model_size, r[0]->model_size);
        EXPECT_EQ(memcmp(r[i]->model, r[0]->model, r[0]->model_size), 0);
        ASSERT_EQ(r[i]->materials.items[0].size, r[0]->materials.items[0].size);
        EXPECT_EQ(memcmp(r[i]->materials.items[0].blob, r[0]->materials.items[0].blob, r[0]->materials.items[0].size),
                  0);
        ASSERT_EQ(r[i]->images[0].size, r[0]->images[0].size);
        EXPECT_EQ(memcmp(r[i]->images[0].data, r[0]->images[0].data, r[0]->images[0].size), 0);
    }
}

// Runs glb_import on one project in sequence: a first import, one after a hand edit, one over a
// file without a hash, and one of a source that does not exist. The order matters, because each
// step relies on the files left by the step before.
TEST(GlbImport, hostile_names_stay_inside_the_model_folder_and_edited_materials_are_kept) {
    CookTempProject project;
    import_fixture_cooked_shader();
    // Material, mesh, node and animation names that try to climb out; no images (no GPU step).
    std::vector<f32> pos = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<f32> keys = {0, 1};
    std::vector<f32> moves = {0, 0, 0, 1, 0, 0};
    // The buffer is three runs of floats: nine for positions (36 bytes), two key times (8 bytes at
    // offset 36) and two translations (24 bytes at offset 44). Together they make the 68 bytes
    // that the JSON declares, so offsets and lengths must change along with the data.
    std::string bin((const char*)pos.data(), 36);
    bin.append((const char*)keys.data(), 8);
    bin.append((const char*)moves.data(), 24);
    std::string json =
        "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":68}],\"bufferViews\":[{\"buffer\":0,"
        "\"byteLength\":36},{\"buffer\":0,\"byteOffset\":36,\"byteLength\":8},{\"buffer\":0,\"byteOffset\":44,"
        "\"byteLength\":24}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"},"
        "{\"bufferView\":1,\"componentType\":5126,\"count\":2,\"type\":\"SCALAR\"},{\"bufferView\":2,"
        "\"componentType\":5126,\"count\":2,\"type\":\"VEC3\"}],\"materials\":[{\"name\":\"../../evil\"},{\"name\":"
        "\"/abs\"},{\"name\":\"%2e%2e\\\\x\"}],\"meshes\":[{\"name\":\"../m\",\"primitives\":[{\"attributes\":{"
        "\"POSITION\":0},\"material\":0},{\"attributes\":{\"POSITION\":0},\"material\":1},{\"attributes\":{"
        "\"POSITION\":0},\"material\":2}]}],\"nodes\":[{\"name\":\"../n\",\"mesh\":0},{\"name\":\"bone\"}],"
        "\"animations\":[{\"name\":\"../../../clip\",\"samplers\":[{\"input\":1,\"output\":2}],\"channels\":[{"
        "\"sampler\":0,\"target\":{\"node\":1,\"path\":\"translation\"}}]}]}";
    // The source's own file name is hostile as well: its stem contains "..", and the output folder
    // below is called "model" instead of taking that stem.
    cook_test_write("src/..%2fevil.glb", import_fixture_glb(json, bin));
    TestLogCapture log;
    ASSERT_EQ(glb_import("src/..%2fevil.glb", "kit/", nullptr, nullptr, nullptr), 1u) << log.last();
    std::vector<std::string> files;
    glb_list(project.root, "", &files);
    for (const std::string& f : files) {
        // rfind with position 0 can match only at the start, so this is a prefix test and not a
        // search through the path.
        bool inside = f.rfind("assets/kit/model/", 0) == 0 || f.rfind("src/", 0) == 0 || f.rfind("cooked/", 0) == 0;
        EXPECT_TRUE(inside) << f;
    }
    // The animated node makes the mesh skinned (a synthesized rig). Names the sanitiser refuses ("..", a leading '/')
    // fall back to plain ones; others lose their reserved characters.
    std::string folder = "assets/kit/model/";
    // The third material shows the other branch: its JSON text ends in an escaped backslash and x,
    // the decoded name is %2e%2e\x, and the backslash becomes an underscore. The percent signs
    // stay as they are and are not decoded into dots.
    for (const char* name : {"material_0_skinned_mat.qvt", "material_1_skinned_mat.qvt", "%2e%2e_x_skinned_mat.qvt",
                             "model.qva", "animation.qva"})
        EXPECT_FALSE(cook_test_read(folder + name).empty()) << name;

    // A person edits a generated material: the next import keeps it and says so.
    std::string path = folder + "material_0_skinned_mat.qvt";
    // The edit is appended, so what the import wrote, its generated mark included, stays in the
    // file while the content no longer matches.
    std::string edited = cook_test_read(path) + "\n# tuned by hand\n";
    cook_test_write(path, edited);
    // Older lines are dropped so that the message searched for below can only come from the import
    // that follows.
    log.lines.clear();
    // Keeping an edited file makes the call return 0, the same value as for an unreadable source.
    // A caller has to read the log to tell the two apart.
    EXPECT_EQ(glb_import("src/..%2fevil.glb", "kit/", nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(cook_test_read(path), edited);
    bool reported = false;
    for (const auto& l : log.lines) reported |= l.message.find("was edited by hand after") != std::string::npos;
    EXPECT_TRUE(reported);
    // A file without a generated hash is overwritten.
    cook_test_write(path, "type MaterialBlobAsset\nversion 1\n---\n");
    EXPECT_EQ(glb_import("src/..%2fevil.glb", "kit/", nullptr, nullptr, nullptr), 1u);
    // The three-line text written above does not contain this word, so finding it proves that the
    // import wrote the file anew.
    EXPECT_NE(cook_test_read(path).find("generated"), std::string::npos);
    // An unreadable source says so.
    log.lines.clear();
    // The import returns 0 and names the path it could not read. The message is compared whole, so
    // a change to its wording has to be made here too.
    EXPECT_EQ(glb_import("src/none.glb", "", nullptr, nullptr, nullptr), 0u);
    bool missing = false;
    for (const auto& l : log.lines) missing |= l.message == "glb v2: failed to read src/none.glb";
    EXPECT_TRUE(missing);
}

// Builds one small model per row and checks that the names chosen for materials, their morph
// variants and the images do not collide. Primitive i uses material i, which lets the test tie
// submesh i to the file it must name.
TEST(GlbImport, materials_of_one_name_get_files_and_submeshes_of_their_own) {
    CookTempProject project;
    import_fixture_cooked_shader();
    struct Case {
        const char* what;
        std::vector<std::string> names;  // "" for a material without a name
        // Image names matter because a texture's text file lies in the same folder as the material
        // texts: image "Rock_mat" and material "Rock" would both ask for Rock_mat.qvt.
        std::vector<std::string> images;
        // A morph target gives the material a "_morph" variant, so "Body" turns into "Body_morph"
        // and meets the second material of that row.
        bool first_morphed;  // the first material's primitive has a morph target
    };
    const Case cases[] = {
        {"the same name twice", {"Steel", "Steel"}, {}, false},
        {"names that differ only in case", {"Steel", "steel", "STEEL"}, {}, false},
        {"a name that is another material's fallback", {"material_1", ""}, {}, false},
        {"a plain name that is another's morphed variant", {"Body", "Body_morph"}, {}, true},
        {"an image whose texture text is a material's text", {"Rock"}, {"Rock_mat"}, false},
        {"the same for a morphed variant", {"Rock"}, {"rock_morph_mat"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<f32> pos = {0, 0, 0, 1, 0, 0, 0, 1, 0};
        std::string materials, primitives;
        for (size_t i = 0; i < c.names.size(); i++) {
            std::string sep = i ? "," : "";
            std::string name = c.names[i].empty() ? "" : "\"name\":\"" + c.names[i] + "\",";
            // The metallic factors run 0.0, 0.1, 0.2, so materials that share a name still differ
            // in content. This holds for up to ten names: index 10 would give 0.10, the same value
            // as index 1.
            materials +=
                sep + "{" + name + "\"pbrMetallicRoughness\":{\"metallicFactor\":0." + std::to_string(i) + "}}";
            // The morph target reuses the position accessor as its offsets, so the buffer needs no
            // extra data. The target is added to the first primitive alone.
            primitives += sep + "{\"attributes\":{\"POSITION\":0},\"material\":" + std::to_string(i) +
                          (i == 0 && c.first_morphed ? ",\"targets\":[{\"POSITION\":0}]}" : "}");
        }
        // Each image holds a one-texel PNG: an image without bytes is refused.
        const std::string png_uri =
            "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/"
            "iZk9HQAAAABJRU5ErkJggg==";
        std::string images;
        for (size_t i = 0; i < c.images.size(); i++)
            images += (i ? ",{\"name\":\"" : "{\"name\":\"") + c.images[i] + "\",\"uri\":\"" + png_uri + "\"}";
        std::string json =
            "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":36}],\"bufferViews\":[{\"buffer\":0,"
            "\"byteLength\":36}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":"
            "\"VEC3\"}],\"images\":[" +
            images + "],\"materials\":[" + materials + "],\"meshes\":[{\"primitives\":[" + primitives +
            "]}],\"nodes\":[{\"mesh\":0}]}";
        cook_test_write("src/kit.glb", import_fixture_glb(json, std::string((const char*)pos.data(), 36)));
        TestArena arena;
        ModelImportResult* r = glb_import_model_default("src/kit.glb", "m/", "m/", nullptr, nullptr, arena.get());
        ASSERT_EQ(r->ok, 1u) << r->import->error;
        ASSERT_EQ(r->materials.count, c.names.size());
        const ModelBlobAsset* model = (const ModelBlobAsset*)r->model;
        const MeshBlobAsset* mesh = (const MeshBlobAsset*)blob_rel_resolve(&model->meshes);
        // The array's size is in bytes, so dividing it by the element size gives the number of
        // submeshes. It must equal the number of materials before subs[i] is read.
        ASSERT_EQ(mesh->submeshes.size / mesh->submeshes.type_size, c.names.size());
        const SubMeshBlobAsset* subs = (const SubMeshBlobAsset*)blob_rel_resolve(&mesh->submeshes);
        for (u32 i = 0; i < r->materials.count; i++) {
            const char* stem = r->materials.items[i].stem;
            // Each pair of stems is compared once and without regard to case, since "Steel" and
            // "steel" are one file on a file system that ignores case.
            for (u32 k = 0; k < i; k++) EXPECT_FALSE(cstr_eq_nocase(stem, r->materials.items[k].stem)) << k << " " << i;
            // The texture texts sit beside the material texts.
            for (u32 k = 0; k < r->image_count; k++)
                EXPECT_FALSE(cstr_eq_nocase((std::string(stem) + "_mat").c_str(), r->images[k].name)) << k << " " << i;
            // Each primitive names the file of its own material.
            EXPECT_EQ(blob_string_text(&subs[i].material.path), "/m/" + std::string(stem) + "_mat.qvt") << i;
        }
    }
}

// The device fixture with a main-thread context whose temporary arenas hold a whole model.
struct GlbImportGpuTest : TexMipgenGpuTest {
    // Kept as a member because the thread points at it from SetUp until TearDown switches back.
    ThreadContext big = {};
    // The base fixture is set up first and the larger context is put in place after it, so the
    // test body runs with the 512 MB one.
    void SetUp() override {
        TexMipgenGpuTest::SetUp();
        tctx_create(&big, 0, 1, nullptr, nullptr, QV_MB(512), 0);
        tctx_set(&big);
    }
    void TearDown() override {
        // The thread goes back to the main context before the arenas are destroyed. In the other
        // order it would still be using a context whose temporary memory is gone.
        tctx_set(&main_thread.ctx);
        arena_destroy(big.temp[0]);
        arena_destroy(big.temp[1]);
        TexMipgenGpuTest::TearDown();
    }
};

// Imports four samples through glb_import with an output root, then reads files back from the
// project. Detailed checks are made on BoxTextured, with a lighter one on 2CylinderEngine.
TEST_F(GlbImportGpuTest, cook_time_import_writes_textures_materials_and_model) {
    CookTempProject project;
    import_fixture_cooked_shader();
    for (const char* rel :
         {"BoxTextured-glTF-Binary/BoxTextured.glb", "2CylinderEngine-glTF-Binary/2CylinderEngine.glb",
          "simple_skin/simple_skin.gltf", "glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(glb_import(glb_sample(rel).c_str(), "models/", nullptr, nullptr, "out/"), 1u);
    }
    // Output goes to two trees: images, compressed textures and the model blob under "out/", and
    // the editable texts under "assets/". Both use the same "models/<name>/" folder below that.
    std::string data = "out/models/BoxTextured/", text = "assets/models/BoxTextured/";
    std::string png = cook_test_read(data + "texture.png");
    // A PNG file starts with a byte that is not a letter, so the comparison begins at the second
    // byte.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_NE(cook_test_read(text + "texture.qvt").find("TextureBlobAsset"), std::string::npos);
    for (const char* suffix : {"_bc1.ktx", "_etc2.ktx", "_astc.ktx"})
        EXPECT_FALSE(cook_test_read(data + "texture" + suffix).empty()) << suffix;
    // The link from material to texture is the path of the texture's text file, with a leading
    // slash and without "assets". The "_mat" suffix keeps "Texture_mat.qvt" apart from
    // "texture.qvt" even where case is ignored.
    EXPECT_NE(cook_test_read(text + "Texture_mat.qvt").find("/models/BoxTextured/texture.qvt"), std::string::npos);
    std::string model = cook_test_read(data + "BoxTextured.qva");
    // The size is asserted first, because the next line reads the bytes as a blob header.
    ASSERT_GE(model.size(), sizeof(ModelBlobAsset));
    EXPECT_EQ(((const ModelBlobAsset*)model.data())->header.asset_type_hash, blob_type_hash("ModelBlobAsset"));
    EXPECT_FALSE(cook_test_read("out/models/2CylinderEngine/2CylinderEngine.qva").empty());
}

// A material name at the 127-byte cut keeps its variant suffix: the variant's file is written under
// the full stem its submesh names, and the import succeeds.
TEST(GlbImport, long_material_names_keep_their_variant_files) {
    CookTempProject project;
    import_fixture_cooked_shader();
    std::vector<f32> pos = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // The name is cut to 127 characters and the variant suffix is added after the cut, giving a
    // stem of 133. With "_mat.qvt" the file name has 141 characters, so a 127-character limit on
    // the whole name would lose the suffix.
    const std::string name(200, 'L'), stem = name.substr(0, 127) + "_morph";
    std::string json =
        "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":36}],\"bufferViews\":[{\"buffer\":0,"
        "\"byteLength\":36}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":"
        "\"VEC3\"}],\"materials\":[{\"name\":\"" +
        name +
        "\"}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"material\":0,\"targets\":[{"
        "\"POSITION\":0}]}]}],\"nodes\":[{\"mesh\":0}]}";
    cook_test_write("src/kit.glb", import_fixture_glb(json, std::string((const char*)pos.data(), 36)));
    TestLogCapture log;
    ASSERT_EQ(glb_import("src/kit.glb", "long/", nullptr, nullptr, nullptr), 1u) << log.last();
    EXPECT_FALSE(cook_test_read("assets/long/kit/" + stem + "_mat.qvt").empty());
    TestArena arena;
    // glb_import adds the source's stem "kit" to its folder argument by itself, while this call
    // takes the folder as given. That is why "long/" above and "long/kit/" here lead to the same
    // paths.
    ModelImportResult* r =
        glb_import_model_default("src/kit.glb", "long/kit/", "long/kit/", nullptr, nullptr, arena.get());
    ASSERT_EQ(r->ok, 1u);
    const MeshBlobAsset* mesh = (const MeshBlobAsset*)blob_rel_resolve(&((const ModelBlobAsset*)r->model)->meshes);
    const SubMeshBlobAsset* sub = (const SubMeshBlobAsset*)blob_rel_resolve(&mesh->submeshes);
    EXPECT_EQ(blob_string_text(&sub->material.path), "/long/kit/" + stem + "_mat.qvt");
}
