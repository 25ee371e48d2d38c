// Material import: the metallic-roughness mapping (render state, keywords and the cutout shadow
// pass per alpha mode, float, colour and texture properties), the choice of a custom description
// from extras, and the generated material file (written whole through a temporary name, a file
// edited by hand kept).
#include "engine/assets/import/asset_importer_material_build.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "engine/assets/import/import_fixture.h"
#include "lib/data/qvtext.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

// The standard shader's properties, plus one vector and one float of names the mapping does not
// know, and two types that take no value.
MaterialShaderBlobAsset* build_fixture_shader(Allocator* alloc) {
    // Thirteen of these fifteen entries come back as material properties: uv_scale and mask are
    // dropped. The factor test below checks that count, so an entry added here can change the 13
    // it expects.
    return import_fixture_shader({{"color", MAT_PROP_COLOR4},
                                  {"emission_color", MAT_PROP_COLOR3},
                                  {"albedo", MAT_PROP_TEXTURE},
                                  {"normal_map", MAT_PROP_TEXTURE},
                                  {"orm_map", MAT_PROP_TEXTURE},
                                  {"emission_map", MAT_PROP_TEXTURE},
                                  {"smoothness", MAT_PROP_FLOAT},
                                  {"metallic", MAT_PROP_FLOAT},
                                  {"emission_intensity", MAT_PROP_FLOAT},
                                  {"occlusion_strength", MAT_PROP_FLOAT},
                                  {"alpha_cutoff_offset", MAT_PROP_FLOAT},
                                  {"tint", MAT_PROP_VEC4},
                                  {"uv_scale", MAT_PROP_VEC2},
                                  {"detail", MAT_PROP_FLOAT},
                                  {"mask", MAT_PROP_UINT}},
                                 alloc);
}

// Fills in the neutral values by hand because an all-zero struct would mean something else: black
// base colour, no roughness and a texture in each slot. Tests then change just the fields they are
// about.
GltfMaterial build_fixture_material() {
    GltfMaterial m = {};
    m.name = (char*)"Body";
    for (f32& c : m.base_color_factor) c = 1.0f;
    m.metallic_factor = m.roughness_factor = m.emissive_strength = m.occlusion_strength = 1.0f;
    // Minus one means that a slot has no texture. Zero would not do, since it is the index of the
    // first texture in the document.
    m.base_color_texture = m.metallic_roughness_texture = m.normal_texture = m.occlusion_texture = m.emissive_texture =
        -1;
    // A cutoff of 0.5 is the one that gives an alpha_cutoff_offset of 0, because the offset is the
    // cutoff minus 0.5.
    m.alpha_cutoff = 0.5f;
    return m;
}

// Owns what one material build needs. The document inside it points at the material member of the
// same object, so a copy would still refer to the material of the object it was copied from; the
// tests create it in place and never copy it.
struct MaterialBuild {
    TestArena arena;
    GltfImport import = {};
    GltfMaterial material = build_fixture_material();
    // Members are initialised in the order they are declared, so the arena has to stand above this
    // line: the shader is allocated from it.
    MaterialShaderBlobAsset* shader = build_fixture_shader(arena.get());
    MaterialBuild() {
        import.doc.materials = &material;
        import.doc.material_count = 1;
    }
    // Loads a sample model in place of the one in-memory material.
    void load(const char* path) { ASSERT_EQ(import_fixture_load(path, &import.doc, arena.get()), 1) << path; }
    // Builds the material at the given index with a builder of its own and finishes it into the
    // arena, so a result stays readable after the next build for as long as this object lives.
    // When material_build refuses, its null goes on through the finishing step, and the tests
    // expect null back.
    const MaterialBlobAsset* build(bool force_cutout = false, u32 flags = 0, u32 index = 0) {
        BlobBuilder b;
        blob_builder_begin(&b);
        MaterialBlobAsset* root = material_build(&import, index, shader, default_material_shader_path(), "models/m/",
                                                 force_cutout, flags, {}, nullptr, arena.get(), &b);
        return import_fixture_finish(&b, root, arena.get());
    }
};

// Searches by name from the front and returns a pointer into the material itself, so it is valid
// only while the material's memory is. Null means that the mapping produced no such property,
// which some tests check for.
const MaterialPropertyBlob* build_property(const MaterialBlobAsset* m, const char* name) {
    u32 n = 0;
    const MaterialPropertyBlob* p = material_property_items(&m->properties, &n);
    for (u32 i = 0; i < n; i++)
        if (cstr_eq(blob_string_text(&p[i].name), name)) return &p[i];
    return nullptr;
}

// A missing property is reported here, and the NAN then fails the caller's comparison too, since
// NAN equals nothing. EXPECT is used because a fatal assertion cannot return from a function with
// a result.
f32 build_float(const MaterialBlobAsset* m, const char* name) {
    const MaterialPropertyBlob* p = build_property(m, name);
    EXPECT_NE(p, nullptr) << name;
    return p ? p->f : NAN;
}

// An empty string is a valid answer here: the property exists but refers to no texture. A missing
// property therefore gives a question mark, which cannot be confused with that.
std::string build_texture(const MaterialBlobAsset* m, const char* name) {
    const MaterialPropertyBlob* p = build_property(m, name);
    EXPECT_NE(p, nullptr) << name;
    if (!p) return "?";
    EXPECT_EQ(p->type, (u32)MAT_PROP_TEXTURE);
    EXPECT_EQ(p->texture.type_size, QV_TEXTURE_BLOB_SIZE);
    return blob_string_text(&p->texture.path);
}

// The text has the form that import_fixture_keywords gives, name=value; with nothing after the
// equals sign for an empty value. It is compared whole, so order counts: skinning and morphing
// keywords come before this block, alpha keywords after it.
const char* const k_always =
    "QV_RENDERER_SHADOWS=;QV_RENDERER_LIGHTING_CLUSTERS=;QV_RENDERER_IBL=;QV_RENDERER_GTAO=;"
    "QV_RENDERER_FOG=;";

// Each row builds one material from scratch. The forced cutout row shows that forcing is not the
// same as mask mode: it sets alpha_cutoff and adds the shadow pass, but adds no ALPHA_CUTOUT
// keyword and leaves the offset at 0 although the cutoff is 0.3.
TEST(AssetImporterMaterialBuild, alpha_modes_set_state_keywords_and_the_cutout_pass) {
    struct Case {
        const char* what;
        u32 alpha_mode;
        f32 cutoff;
        u32 double_sided;
        bool force_cutout;
        // Feature bits for the mesh that uses the material. The value 3 sets both, so its row
        // expects the skinned keyword and the blendshaped one, in that order.
        u32 flags;
        // From here on the columns are expected results. The rows are filled by position, so a new
        // field needs a value at the same place in each row.
        u32 depth_write, cull, transparent, alpha_cutoff, passes;
        std::string keywords;
        f32 cutoff_offset;
    } cases[] = {
        {"opaque", GLTF_ALPHA_OPAQUE, 0.5f, 0, false, 0, 1, GPU_CULL_BACK, 0, 0, 0, k_always, 0.0f},
        {"opaque skinned and morphed", GLTF_ALPHA_OPAQUE, 0.5f, 0, false, 3, 1, GPU_CULL_BACK, 0, 0, 0,
         std::string("QV_RENDERER_SKINNED=;QV_RENDERER_BLENDSHAPED=;") + k_always, 0.0f},
        {"double-sided", GLTF_ALPHA_OPAQUE, 0.5f, 1, false, 0, 1, GPU_CULL_NONE, 0, 0, 0, k_always, 0.0f},
        {"mask 0.3", GLTF_ALPHA_MASK, 0.3f, 0, false, 0, 1, GPU_CULL_BACK, 0, 1, 1,
         std::string(k_always) + "QV_RENDERER_ALPHA_CUTOUT=;", 0.3f - 0.5f},
        {"blend", GLTF_ALPHA_BLEND, 0.5f, 0, false, 0, 0, GPU_CULL_BACK, 1, 0, 0,
         std::string(k_always) + "QV_RENDERER_TRANSPARENT=;", 0.0f},
        {"forced cutout", GLTF_ALPHA_OPAQUE, 0.3f, 0, true, 0, 1, GPU_CULL_BACK, 0, 1, 1, k_always, 0.0f},
    };
    for (const Case& c : cases) {
        // A new object per row keeps the alpha settings of one row from reaching the next.
        MaterialBuild t;
        t.material.alpha_mode = c.alpha_mode;
        t.material.alpha_cutoff = c.cutoff;
        t.material.double_sided = c.double_sided;
        const MaterialBlobAsset* m = t.build(c.force_cutout, c.flags);
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(m->header.magic, QV_BLOB_ASSET_MAGIC);
        EXPECT_STREQ(blob_string_text(&m->shader_source.path), "/shaders/renderer/standard.glsl");
        EXPECT_EQ(m->shader_source.type_size, QV_SHADER_VARIANT_BLOB_SIZE);
        EXPECT_EQ(m->depth_test, 1u);
        // Depth test and comparison are the same in all rows; only the depth write changes, and
        // only the blend row turns it off.
        EXPECT_EQ(m->depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
        EXPECT_EQ(m->depth_write, c.depth_write) << c.what;
        EXPECT_EQ(m->cull_mode, c.cull) << c.what;
        EXPECT_EQ(m->is_transparent, c.transparent) << c.what;
        EXPECT_EQ(m->alpha_cutoff, c.alpha_cutoff) << c.what;
        // The glTF mapping sets this to 1, whereas a material described in extras gets 0.
        EXPECT_EQ(m->alpha_authoritative, 1u);
        // One column serves two fields: blending is on exactly when the material is transparent.
        EXPECT_EQ(m->blend.enabled, c.transparent) << c.what;
        // The factors are looked at only when blending is on. A source alpha of 0.25 weights the
        // source colour by 0.25 and the target colour by 0.75, while the source alpha itself is
        // weighted by 1.
        if (c.transparent) {
            EXPECT_EQ(m->blend.src_factor, (u32)GPU_BLEND_SRC_ALPHA);
            EXPECT_EQ(m->blend.dst_factor, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA);
            EXPECT_EQ(m->blend.src_factor_alpha, (u32)GPU_BLEND_ONE);
        }
        EXPECT_EQ(import_fixture_keywords(&m->keywords), c.keywords) << c.what;
        // For mask 0.3 the offset is 0.3 - 0.5 = -0.2. The comparison allows for float rounding,
        // as the subtraction is not exact.
        EXPECT_FLOAT_EQ(build_float(m, "alpha_cutoff_offset"), c.cutoff_offset) << c.what;
        u32 n = 0;
        const MaterialPassBlob* pass = material_pass_items(&m->passes, &n);
        ASSERT_EQ(n, c.passes) << c.what;
        // Without passes there is no element behind the pointer, so the checks below must not run.
        if (!n) continue;
        EXPECT_STREQ(blob_string_text(&pass->source), "/shaders/renderer/standard_shadow_cutout.glsl");
        EXPECT_EQ(pass->phase, (u32)RENDERER_PHASE_SHADOW);
        // The shadow pass has state of its own and does not follow the material: it culls nothing,
        // writes no depth and compares with GREATER, where the opaque material culls back faces,
        // writes depth and compares with GREATER_EQUAL.
        EXPECT_EQ(pass->cull_mode, (u32)GPU_CULL_NONE);
        EXPECT_EQ(pass->depth_compare, (u32)GPU_COMPARE_GREATER);
        EXPECT_EQ(pass->depth_write, 0u);
        EXPECT_EQ(pass->depth_bias, -800.0f);
        EXPECT_EQ(pass->slope_scaled_depth_bias, -8.0f);
        EXPECT_EQ(pass->keywords.size, 0u);
        // An empty keyword array still records the size of its element type.
        EXPECT_EQ(pass->keywords.type_size, (u32)sizeof(MaterialKeywordBlob));
    }
}

// One material carries a different value in each factor, so that a property fed from the wrong
// factor shows. Colours are converted from linear to sRGB, roughness is turned into smoothness,
// and the other values pass through or are clamped.
TEST(AssetImporterMaterialBuild, floats_and_colours_follow_the_factors) {
    MaterialBuild t;
    // Linear 0.5 lies on the power part of the curve: 1.055 * 0.5^(1/2.4) - 0.055 is about 0.7354.
    t.material.base_color_factor[0] = t.material.base_color_factor[1] = t.material.base_color_factor[2] = 0.5f;
    t.material.base_color_factor[3] = 0.25f;
    t.material.emissive_factor[0] = 1.0f;
    // 0.002 lies below the curve's threshold of 0.0031308, so it is only multiplied: 0.002 * 12.92
    // = 0.02584. The blue factor stays 0.
    t.material.emissive_factor[1] = 0.002f;
    // Smoothness is one minus roughness, so 0.4 has to come out as 0.6.
    t.material.roughness_factor = 0.4f;
    t.material.metallic_factor = 0.75f;
    t.material.emissive_strength = -1.0f;
    const MaterialBlobAsset* m = t.build();
    ASSERT_NE(m, nullptr);
    const MaterialPropertyBlob* color = build_property(m, "color");
    ASSERT_NE(color, nullptr);
    EXPECT_EQ(color->type, (u32)MAT_PROP_COLOR4);
    EXPECT_NEAR(color->c4.r, 0.7354f, 1e-4f);
    EXPECT_EQ(color->c4.r, color->c4.b);
    EXPECT_EQ(color->c4.a, 0.25f) << "alpha is stored as it is";
    const MaterialPropertyBlob* emission = build_property(m, "emission_color");
    ASSERT_NE(emission, nullptr);
    EXPECT_EQ(emission->type, (u32)MAT_PROP_COLOR3);
    EXPECT_EQ(emission->c3.r, 1.0f);
    EXPECT_NEAR(emission->c3.g, 0.002f * 12.92f, 1e-6f) << "the linear segment";
    // A three-component colour from this mapping has its unused fourth component set to 1. In a
    // custom material the same component stays 0.
    EXPECT_EQ(emission->c3.a, 1.0f);
    EXPECT_FLOAT_EQ(build_float(m, "smoothness"), 0.6f);
    EXPECT_EQ(build_float(m, "metallic"), 0.75f);
    EXPECT_EQ(build_float(m, "emission_intensity"), 0.0f) << "a negative strength counts as 0";
    // A float whose name the mapping does not know is still written, with the value 0.
    EXPECT_EQ(build_float(m, "detail"), 0.0f);
    const MaterialPropertyBlob* tint = build_property(m, "tint");
    ASSERT_NE(tint, nullptr);
    EXPECT_EQ(tint->type, (u32)MAT_PROP_COLOR4) << "a vector of another name is a zero colour";
    EXPECT_EQ(tint->c4.r + tint->c4.g + tint->c4.b + tint->c4.a, 0.0f);
    // A two-component vector and an unsigned integer get no entry at all, unlike the unknown float
    // and the unknown four-component vector.
    EXPECT_EQ(build_property(m, "uv_scale"), nullptr);
    EXPECT_EQ(build_property(m, "mask"), nullptr);
    // The array size is in bytes, so dividing by the element size gives the count: fifteen
    // declared properties less uv_scale and mask.
    EXPECT_EQ(m->properties.size / m->properties.type_size, 13u);

    // The same material is built again with only the strength changed, which shows that the 0
    // above came from the negative strength and not from the emissive colour.
    t.material.emissive_strength = 1.0f;
    EXPECT_FLOAT_EQ(build_float(t.build(), "emission_intensity"), 39321.6f);
}

// Compares the encoder with the plain formula rounded to float. The encoder may return that value
// or the float right beside it, as long as the result decodes at least as close to the input.
TEST(AssetImporterMaterialBuild, srgb_encoding_decodes_back_at_least_as_close_as_the_rounded_one) {
    // The inverse sRGB curve. Its threshold is the encoded form of the other one: 0.0031308 *
    // 12.92 is about 0.04045.
    auto decode = [](f32 x) { return x <= 0.04045f ? x / 12.92f : powf((x + 0.055f) / 1.055f, 2.4f); };
    // Counts the inputs where a neighbour was chosen. Without it the test would also pass for an
    // encoder that only rounds.
    u32 improved = 0;
    // The steps of 0.00025 include both ends and cross the threshold: step 12 gives 0.003, on the
    // linear part, and step 13 gives 0.00325, on the power part.
    for (u32 i = 0; i <= 4000; i++) {
        f32 c = (f32)i / 4000.0f;
        f64 d = c;
        // The reference is worked out in double and narrowed once at the end, so it is the
        // formula's result rounded to float.
        f32 rounded = (f32)(d <= 0.0031308 ? 12.92 * d : 1.055 * pow(d, 1.0 / 2.4) - 0.055);
        f32 s = material_linear_to_srgb(c);
        // At an input of 0 the lower neighbour is a tiny negative number, which the next check
        // would let through. This line rules it out.
        ASSERT_GE(s, 0.0f);
        // The directions -1 and 2 lie outside the range of results, so a real neighbour exists on
        // both sides even at 0 and 1. Stepping from 1 towards 1 would give 1 again.
        EXPECT_TRUE(s == rounded || s == nextafterf(rounded, -1.0f) || s == nextafterf(rounded, 2.0f)) << c;
        EXPECT_LE(fabsf(decode(s) - c), fabsf(decode(rounded) - c)) << c;
        improved += s != rounded;
    }
    EXPECT_GT(improved, 0u) << "some factors decode closer from a neighbour of the rounded encoding";
    EXPECT_EQ(material_linear_to_srgb(0.0f), 0.0f);
    EXPECT_NEAR(material_linear_to_srgb(1.0f), 1.0f, 1e-6f);
}

// All slots here use the sample's single texture, so what varies is which slots are filled and
// what the image is called. The second half changes the same document and builds again.
TEST(AssetImporterMaterialBuild, texture_slots_give_paths_and_roughness_with_a_texture_warns) {
    MaterialBuild t;
    t.load(QV_GLTF_SAMPLES "/BoxTextured-glTF/BoxTextured.gltf");
    // After load the document has its own material, so edits go through the document; t.material
    // is no longer what gets built.
    GltfMaterial* mat = &t.import.doc.materials[0];
    mat->metallic_roughness_texture = 0;
    // Occlusion and metallic-roughness share one texture, which is the case where the occlusion
    // strength reaches the material. Once the occlusion slot is emptied below, the strength
    // becomes 0.
    mat->occlusion_texture = 0;
    mat->occlusion_strength = 0.25f;
    mat->roughness_factor = 0.5f;
    mat->emissive_texture = 0;
    // The slash and the colon cannot stay in a file name. Each becomes an underscore, so a/b:c
    // gives a_b_c.qvt under the model's folder.
    t.import.doc.images[0].name = (char*)"a/b:c";
    TestLogCapture log;
    const MaterialBlobAsset* m = t.build();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(log.last(), "glb: roughnessFactor 0.5 with a roughness texture is imported as 1");
    // With a roughness texture the factor is not inverted: 1 - 0.5 would give 0.5, but the
    // property is 1.
    EXPECT_EQ(build_float(m, "smoothness"), 1.0f);
    EXPECT_EQ(build_float(m, "occlusion_strength"), 0.25f) << "occlusion packed with metallic-roughness";
    EXPECT_EQ(build_texture(m, "albedo"), "/models/m/a_b_c.qvt");
    EXPECT_EQ(build_texture(m, "orm_map"), "/models/m/a_b_c.qvt");
    EXPECT_EQ(build_texture(m, "normal_map"), "") << "no normal texture: an empty path";
    // Only the presence of the keyword is checked, so its place among the others is left open.
    EXPECT_NE(import_fixture_keywords(&m->keywords).find("QV_RENDERER_EMISSION_MAP=;"), std::string::npos);

    mat->occlusion_texture = -1;
    mat->roughness_factor = 1.0f;
    t.import.doc.images[0].name = (char*)"../up";
    // The capture spans both builds, so the warning from the first has to be removed before the
    // second is judged.
    log.lines.clear();
    m = t.build();
    // Other messages are allowed, for example about the refused image name; only a last line about
    // roughness fails. The empty check comes first so that last() is asked only when there is a
    // line.
    EXPECT_TRUE(log.lines.empty() || log.last().find("roughnessFactor") == std::string::npos);
    EXPECT_EQ(build_float(m, "occlusion_strength"), 0.0f);
    EXPECT_EQ(build_texture(m, "albedo"), "") << "a name the sanitiser refuses names no file and no reference";
    // The texture itself is valid but points at image 3 while the document has one image, so the
    // slot stays without a reference.
    t.import.doc.textures[0].source = 3;
    EXPECT_EQ(build_texture(t.build(), "albedo"), "") << "an image out of range";
}

// Covers three outcomes: a qv_material member replaces the standard mapping, extras without one
// fall back to it, and a member that cannot be read makes the build fail and not fall back.
TEST(AssetImporterMaterialBuild, extras_choose_a_custom_description) {
    MaterialBuild t;
    t.load(QV_GLTF_SAMPLES "/BoxTextured-glTF/BoxTextured.gltf");
    GltfMaterial* mat = &t.import.doc.materials[0];
    // The sample already clamps T and mirrors S. Changing S alone is therefore enough to get the
    // clamping sampler.
    t.import.doc.samplers[0].wrap_s = 33071;  // both axes clamp
    mat->extras = (char*)R"({"note": "x", "qv_material": {"material_shader": "/shaders/water.glsl",
        "properties": [{"name": "albedo", "texture_index": 0}], "keywords": [{"name": "WAVES", "value": "3"}]}})";
    const MaterialBlobAsset* m = t.build();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(blob_string_text(&m->shader_source.path), "/shaders/water.glsl");
    EXPECT_EQ(build_texture(m, "albedo"), "/models/m/texture.qvt");
    // The description's keywords replace the standard set; none of the k_always names is added.
    EXPECT_EQ(import_fixture_keywords(&m->keywords), "WAVES=3;");
    EXPECT_EQ(m->sampler, (u32)MATERIAL_SAMPLER_LINEAR_CLAMP) << "the sampler comes from the glTF material";
    EXPECT_EQ(m->alpha_authoritative, 0u);

    mat->extras = (char*)R"({"note": "no description here"})";
    m = t.build();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(blob_string_text(&m->shader_source.path), "/shaders/renderer/standard.glsl");

    std::string too_many = R"({"qv_material": {"material_shader": "s", "passes": [)";
    // The loop runs up to and including the limit, so the array has one pass too many and the
    // reader refuses the whole description.
    for (u32 i = 0; i <= MATERIAL_MAX_PASSES; i++) too_many += std::string(i ? "," : "") + R"({"source": "p"})";
    too_many += "]}}";
    struct Case {
        const char* name;
        std::string extras;
    } cases[] = {
        {"Texture", R"({"qv_material": {"material_shader": 3}})"},
        {nullptr, R"({"qv_material": [1]})"},
        {"Texture", too_many},
    };
    for (const Case& c : cases) {
        mat->name = (char*)c.name;
        // The material only borrows this text. The strings belong to the cases array, which
        // outlives each build.
        mat->extras = (char*)c.extras.c_str();
        TestLogCapture log;
        EXPECT_EQ(t.build(), nullptr) << c.extras;
        // The reader may log lines of its own first, so only the last message, the one that names
        // the material, is compared.
        EXPECT_EQ(log.last(),
                  std::string("material '") + (c.name ? c.name : "(unnamed)") + "': qv_material parse failed");
    }
    TestLogCapture log;
    // The document has one material, so index 1 is the first one past the end.
    EXPECT_EQ(t.build(false, 0, 1), nullptr);
    EXPECT_EQ(log.last(), "material 1: no such material (materials.len=1)");
}

// ---- The generated file ----

struct MaterialFileFolder {
    TestTempDir dir{"qv_import_material"};
    // With an empty path the names built from it would start at the root, such as
    // /Texture_mat.qvt, so the failure is reported here.
    MaterialFileFolder() { EXPECT_FALSE(dir.path.empty()); }
    const std::string& path() const { return dir.path; }
};

// Copies the bytes into a string because the arena that holds them ends with this function. A file
// that cannot be read gives an empty string.
std::string build_read(const std::string& path) {
    TestArena arena;
    OsFileData f = os_read_file(path.c_str(), arena.get());
    return f.ok ? std::string((const char*)f.data, f.size) : std::string();
}

// Follows one file through its life: written, read back, written again after a change to the
// model, edited by hand and then left alone. At the end come two writes that must fail without
// leaving a file behind.
TEST(AssetImporterMaterialBuild, written_file_reads_back_and_an_edited_one_is_kept) {
    MaterialFileFolder dir;
    MaterialBuild t;
    t.load(QV_GLTF_SAMPLES "/BoxTextured-glTF/BoxTextured.gltf");
    std::string path = dir.path() + "/Texture_mat.qvt";
    ASSERT_EQ(
        material_write_qvt(&t.import, 0, path.c_str(), t.shader, default_material_shader_path(), "models/box/", false),
        1u);
    std::string text = build_read(path);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // first line of the file.
    EXPECT_EQ(text.rfind("type MaterialBlobAsset\n", 0), 0u) << text;
    EXPECT_NE(text.find("version 23\n"), std::string::npos);
    EXPECT_NE(text.find("generated "), std::string::npos) << "the file says it was generated, with its hash";
    // The text goes to a temporary name first. Nothing may remain under that name once the write
    // has succeeded.
    EXPECT_FALSE(os_file_exists((path + ".tmp").c_str()));
    u32 size = 0;
    // The text is cooked back into a blob, so the checks below cover writing and reading together.
    const MaterialBlobAsset* m = (const MaterialBlobAsset*)qvtext_cook_blob(
        String{text.data(), (u32)text.size()}, &material_blob_asset_type, &size, t.arena.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cull_mode, (u32)GPU_CULL_BACK);
    EXPECT_EQ(import_fixture_keywords(&m->keywords), k_always);
    EXPECT_EQ(build_texture(m, "albedo"), "/models/box/texture.qvt");
    EXPECT_FLOAT_EQ(build_float(m, "metallic"), 0.0f);

    // Written again unchanged, the file is replaced; edited by hand, it is kept.
    t.import.doc.materials[0].double_sided = 1;
    ASSERT_EQ(
        material_write_qvt(&t.import, 0, path.c_str(), t.shader, default_material_shader_path(), "models/box/", false),
        1u);
    std::string regenerated = build_read(path);
    // The model changed, so an identical text would mean that the second write had not replaced
    // the file.
    EXPECT_NE(regenerated, text);
    EXPECT_NE(regenerated.find("cull_mode GPU_CULL_NONE"), std::string::npos);
    std::string edited = regenerated;
    // 23 is the length of the text being replaced: 9 for cull_mode, 1 for the space and 13 for
    // GPU_CULL_NONE. The line with the stored hash is left as it was, so it no longer fits the
    // contents.
    edited.replace(edited.find("cull_mode GPU_CULL_NONE"), 23, "cull_mode GPU_CULL_FRONT");
    ASSERT_EQ(os_write_file(path.c_str(), edited.data(), edited.size()), 1u);
    // The model changes as well, so a regenerated file would say GPU_CULL_BACK and could not be
    // mistaken for the edited one.
    t.import.doc.materials[0].double_sided = 0;
    TestLogCapture log;
    // Keeping an edited file counts as success: the result is 1 although nothing is written.
    EXPECT_EQ(
        material_write_qvt(&t.import, 0, path.c_str(), t.shader, default_material_shader_path(), "models/box/", false),
        1u);
    EXPECT_EQ(build_read(path), edited);
    EXPECT_EQ(log.last(), "material file " + path + " was edited since it was generated; it is kept as it is");

    // The folders do not exist and are not created, so the write reports 0 and leaves neither the
    // file nor its temporary one.
    std::string missing = dir.path() + "/no/such/folder/x_mat.qvt";
    EXPECT_EQ(material_write_qvt(&t.import, 0, missing.c_str(), t.shader, "", "", false), 0u);
    EXPECT_FALSE(os_file_exists(missing.c_str()));
    EXPECT_FALSE(os_file_exists((missing + ".tmp").c_str()));
    std::string other = dir.path() + "/other_mat.qvt";
    EXPECT_EQ(material_write_qvt(&t.import, 4, other.c_str(), t.shader, "", "", false), 0u);
    EXPECT_FALSE(os_file_exists(other.c_str())) << "a material that cannot be built writes nothing";
}

// ---- Sample models ----

TEST(AssetImporterMaterialBuild, sample_models_give_shader_keywords_slots_and_state) {
    {
        MaterialBuild t;
        t.load(QV_GLTF_SAMPLES "/BoxTextured-glTF/BoxTextured.gltf");
        const MaterialBlobAsset* m = t.build();
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(blob_string_text(&m->shader_source.path), "/shaders/renderer/standard.glsl");
        EXPECT_EQ(import_fixture_keywords(&m->keywords), k_always);
        EXPECT_EQ(build_texture(m, "albedo"), "/models/m/texture.qvt");
        EXPECT_EQ(build_texture(m, "normal_map"), "");
        EXPECT_EQ(build_texture(m, "orm_map"), "");
        EXPECT_EQ(build_texture(m, "emission_map"), "");
        // The glTF default for the metallic factor is 1, so this 0 has to come from the file.
        EXPECT_EQ(build_float(m, "metallic"), 0.0f);
        EXPECT_EQ(build_float(m, "smoothness"), 0.0f) << "roughness defaults to 1";
        EXPECT_EQ(build_property(m, "color")->c4.r, 1.0f);
        EXPECT_EQ(m->cull_mode, (u32)GPU_CULL_BACK);
        EXPECT_EQ(m->depth_write, 1u);
        EXPECT_EQ(m->alpha_cutoff, 0u);
        EXPECT_EQ(m->passes.size, 0u);
        EXPECT_EQ(m->sampler, (u32)MATERIAL_SAMPLER_LINEAR_REPEAT) << "mirrored S and clamped T do not clamp";
    }
    {
        MaterialBuild t;
        t.load(QV_GLTF_SAMPLES "/glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf");
        const GltfPrimitive* p = &t.import.doc.meshes[0].primitives[0];
        // The features are read off the primitive. This one has morph targets and no joints, so
        // only the blendshape bit is set.
        u32 flags = (p->joints ? (u32)MATERIAL_FEATURE_SKINNED : 0u) | (p->target_count ? (u32)MATERIAL_FEATURE_BLENDSHAPES : 0u);
        EXPECT_EQ(flags, (u32)MATERIAL_FEATURE_BLENDSHAPES);
        char name[QV_IMPORT_MATERIAL_NAME_CAPACITY];
        import_material_name(name, sizeof name, t.import.doc.materials[0].name, 0, flags);
        // The feature bits end up in the name as a suffix: Material becomes Material_morph.
        EXPECT_STREQ(name, "Material_morph");
        const MaterialBlobAsset* m = t.build(false, flags);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(import_fixture_keywords(&m->keywords), std::string("QV_RENDERER_BLENDSHAPED=;") + k_always);
        const MaterialPropertyBlob* color = build_property(m, "color");
        EXPECT_NEAR(color->c4.r, 0.8f, 1e-4f) << "0.6038274 linear is about 0.8 encoded";
        EXPECT_EQ(color->c4.a, 1.0f);
        // The file's roughness must be 0.5 for this, since smoothness is one minus it.
        EXPECT_FLOAT_EQ(build_float(m, "smoothness"), 0.5f);
        EXPECT_EQ(build_texture(m, "albedo"), "") << "a model without textures";
        EXPECT_EQ(m->cull_mode, (u32)GPU_CULL_BACK);
        EXPECT_EQ(m->is_transparent, 0u);
    }
    {
        // simple_skin has no material of its own: the written one for a material given to it is
        // skinned because its primitive carries joints.
        MaterialFileFolder dir;
        MaterialBuild t;
        t.load(QV_GLTF_SAMPLES "/simple_skin/simple_skin.gltf");
        std::string path = dir.path() + "/skin_mat.qvt";
        TestLogCapture log;
        EXPECT_EQ(material_write_qvt(&t.import, 0, path.c_str(), t.shader, "", "models/skin/", false), 0u);
        EXPECT_EQ(log.last(), "material 0: no such material (materials.len=0)");
        // Loading replaced the document, so the fixture's own material has to be attached again.
        // Its default values were not touched by the load.
        t.import.doc.materials = &t.material;
        t.import.doc.material_count = 1;
        t.material.double_sided = 1;
        t.material.alpha_mode = GLTF_ALPHA_BLEND;
        // Unlike build, this call takes no feature flags; the writer has to find the joints in the
        // document itself.
        ASSERT_EQ(material_write_qvt(&t.import, 0, path.c_str(), t.shader, default_material_shader_path(),
                                     "models/skin/", false),
                  1u);
        std::string text = build_read(path);
        u32 size = 0;
        const MaterialBlobAsset* m = (const MaterialBlobAsset*)qvtext_cook_blob(
            String{text.data(), (u32)text.size()}, &material_blob_asset_type, &size, t.arena.get());
        ASSERT_NE(m, nullptr);
        // Shows the complete order in one material: mesh features first, then the constant block,
        // then the alpha keyword.
        EXPECT_EQ(import_fixture_keywords(&m->keywords),
                  std::string("QV_RENDERER_SKINNED=;") + k_always + "QV_RENDERER_TRANSPARENT=;");
        EXPECT_EQ(m->cull_mode, (u32)GPU_CULL_NONE);
        EXPECT_EQ(m->is_transparent, 1u);
        EXPECT_EQ(m->depth_write, 0u);
        EXPECT_EQ(m->blend.enabled, 1u);
    }
}

}  // namespace
