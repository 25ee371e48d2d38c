// Custom materials: the "qv_material" member found in extras text, the description read by the
// reflected JSON reader (arrays bounded by their capacity), and the material it builds: blend
// defaults, colour types from the shader, texture paths, keywords, the shadow pass and the pass
// limit, and every refusal with its message.
#include "engine/assets/import/asset_importer_material_custom.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/assets/import/import_fixture.h"
#include "lib/data/json_parser.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Turns JSON text into custom materials and checks the finished result or the message of a
// refusal. CustomBuild holds the model document and a small shader, parses the text and hands the
// description to material_from_custom, which asks this loader for the shader it names. The loader
// knows one path and returns null for others, so descriptions that name the shader "s" are built
// without any declared types. Parsing and building can each refuse, and the tests keep the two
// apart: array limits belong to the reader, missing names and bad types to the builder.
MaterialShaderBlobAsset* custom_fixture_loader(void* user, const char* path, Allocator* alloc) {
    (void)alloc;
    return cstr_eq(path, "/shaders/custom.glsl") ? (MaterialShaderBlobAsset*)user : nullptr;
}

// A custom material built against BoxTextured (one texture, one image without a name).
struct CustomBuild {
    // Comes first because the document, the shader, the parsed descriptions and the finished
    // materials all take their memory from it.
    TestArena arena;
    GltfImport import = {};
    MaterialShaderBlobAsset* shader = nullptr;
    // Uses EXPECT because a fatal assertion cannot be used in a constructor.
    CustomBuild() {
        EXPECT_EQ(import_fixture_load(QV_GLTF_SAMPLES "/BoxTextured-glTF/BoxTextured.gltf", &import.doc, arena.get()),
                  1);
        // Only these three names have a declared type. A property with another name keeps the type
        // that the description gives it.
        shader = import_fixture_shader(
            {{"tint", MAT_PROP_COLOR4}, {"albedo", MAT_PROP_TEXTURE}, {"glow", MAT_PROP_COLOR3}}, arena.get());
    }
    // Returns null when the reader refuses the text. The result lives in the arena and stays valid
    // for the whole test.
    GltfCustomMaterial* parse(const std::string& json) {
        return (GltfCustomMaterial*)_json_parse(json.c_str(), &gltf_custom_material_type, arena.get());
    }
    // The two ways to fail are told apart. Text that does not parse is an error of the test and is
    // reported here, while a refusal by material_from_custom only returns null, so the refusal
    // tests can expect it.
    const MaterialBlobAsset* build(const std::string& json, const ImportOverrideList* overrides = nullptr) {
        GltfCustomMaterial* custom = parse(json);
        EXPECT_NE(custom, nullptr) << json;
        if (!custom) return nullptr;
        BlobBuilder b;
        blob_builder_begin(&b);
        MaterialBlobAsset* root = material_from_custom(custom, &import, "models/box/", {custom_fixture_loader, shader},
                                                       overrides, arena.get(), &b);
        return import_fixture_finish(&b, root, arena.get());
    }
};

// Access is by position because the properties keep the order in which the description lists them.
// An index past the end gives null.
const MaterialPropertyBlob* custom_property(const MaterialBlobAsset* m, u32 i) {
    u32 n = 0;
    const MaterialPropertyBlob* p = material_property_items(&m->properties, &n);
    return i < n ? &p[i] : nullptr;
}

// The result is the member's value exactly as written, without the white space after it. Only a
// key at the top level counts: the same name inside another object or as a string value is passed
// over, case must match, and the first of two equal keys wins. Damaged text ahead of the member
// gives null.
TEST(AssetImporterMaterialCustom, extras_member_is_found_as_written) {
    TestArena arena;
    struct Case {
        const char* extras;
        const char* want;  // null: no member
    } cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"[1, 2]", nullptr},
        {"{}", nullptr},
        {"{\"other\": 1}", nullptr},
        {"{\"QV_MATERIAL\": {}}", nullptr},
        {"{\"qv_material\": {\"a\": [1, {\"b\": \"}\"}]} }", "{\"a\": [1, {\"b\": \"}\"}]}"},
        {"{\"skip\": {\"qv_material\": 1}, \"s\": \"qv_material\", \"qv_material\":  {\"x\":1}}", "{\"x\":1}"},
        {"{\"qv_material\": 7, \"qv_material\": 8}", "7"},
        {"{\"skip\" 1, \"qv_material\": {}}", nullptr},
        {"{\"skip\": [1, 2", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = import_custom_material_text(c.extras, arena.get());
        if (!c.want)
            EXPECT_EQ(got, nullptr) << (c.extras ? c.extras : "null");
        else
            EXPECT_STREQ(got, c.want) << c.extras;
    }
}

// One description uses nearly every kind of value, and the result is checked member by member.
// What it shows beyond copying is the change to colour types, the texture path made from an index,
// and the shadow shader turned into the first pass.
TEST(AssetImporterMaterialCustom, description_reads_state_values_keywords_and_passes) {
    CustomBuild t;
    const MaterialBlobAsset* m = t.build(R"({
        "material_shader": "/shaders/custom.glsl", "depth_test": true, "depth_write": true,
        "depth_compare": "GPU_COMPARE_GREATER_EQUAL", "cull_mode": "GPU_CULL_FRONT", "alpha_cutoff": true,
        "properties": [
            {"name": "tint", "type": "MAT_PROP_VEC4", "v4": [0.5, 0.25, 2, 1]},
            {"name": "glow", "type": "MAT_PROP_VEC3", "v3": [1, 2, 3]},
            {"name": "plain", "type": "MAT_PROP_VEC4", "v4": [4, 5, 6, 7]},
            {"name": "scale", "f": 1.5},
            {"name": "uv", "v2": [2, 3]},
            {"name": "mask", "u": 4294967295},
            {"name": "albedo", "type": "MAT_PROP_TEXTURE", "texture_index": 0},
            {"name": "detail", "type": "MAT_PROP_TEXTURE", "texture_path": "/shared/detail.qvt", "texture_index": 9}
        ],
        "keywords": [{"name": "FANCY", "value": "2"}, {"name": "PLAIN"}],
        "shadow_shader": "/shaders/custom_shadow.glsl",
        "shadow_keywords": [{"name": "SHADOW_CUT"}],
        "passes": [{"source": "/shaders/outline.glsl", "phase": "RENDERER_PHASE_HDR_TRANSPARENT", "order": -3,
                    "state_mask": 17, "cull_mode": "GPU_CULL_BACK", "depth_compare": "GPU_COMPARE_LESS",
                    "depth_write": false, "depth_bias": 1.5, "slope_scaled_depth_bias": -2,
                    "blend": {"enabled": true, "src_factor": "GPU_BLEND_ONE", "dst_factor": "GPU_BLEND_ONE"},
                    "keywords": [{"name": "OUTLINE", "value": "thick"}]}]
    })");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(blob_string_text(&m->shader_source.path), "/shaders/custom.glsl");
    EXPECT_EQ(m->shader_source.type_size, QV_SHADER_VARIANT_BLOB_SIZE);
    EXPECT_EQ(m->depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
    EXPECT_EQ(m->cull_mode, (u32)GPU_CULL_FRONT);
    EXPECT_EQ(m->alpha_cutoff, 1u);
    EXPECT_EQ(m->alpha_authoritative, 0u) << "a custom material leaves alpha to its textures";
    EXPECT_EQ(m->blend.enabled, 0u);

    // Covers the first five properties, whose values are floats. The mask and the two textures are
    // checked separately after the loop.
    struct Want {
        const char* name;
        u32 type;
        f32 v[4];
    } want[] = {
        {"tint", MAT_PROP_COLOR4, {0.5f, 0.25f, 2.0f, 1.0f}},  // the shader's colour type, bytes as written
        {"glow", MAT_PROP_COLOR3, {1, 2, 3, 0}},
        {"plain", MAT_PROP_VEC4, {4, 5, 6, 7}},  // not declared: stays a vector
        {"scale", MAT_PROP_FLOAT, {1.5f, 0, 0, 0}},
        {"uv", MAT_PROP_VEC2, {2, 3, 0, 0}},
    };
    for (u32 i = 0; i < QV_ARRAY_COUNT(want); i++) {
        const MaterialPropertyBlob* p = custom_property(m, i);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(blob_string_text(&p->name), want[i].name);
        EXPECT_EQ(p->type, want[i].type) << want[i].name;
        // All 16 bytes are compared, whatever the type, so the components that a shorter value
        // does not use must be zero: scale has to be 1.5, 0, 0, 0.
        EXPECT_EQ(memcmp(p->v4, want[i].v, 16), 0) << want[i].name;
    }
    // The largest 32-bit value shows that the number is not passed through a float, which would
    // round it to 4294967296.
    EXPECT_EQ(custom_property(m, 5)->u, 0xFFFFFFFFu);
    const MaterialPropertyBlob* albedo = custom_property(m, 6);
    EXPECT_EQ(albedo->type, (u32)MAT_PROP_TEXTURE);
    // The path is made from the model folder and the image. This image has no name, so the file is
    // called texture.
    EXPECT_STREQ(blob_string_text(&albedo->texture.path), "/models/box/texture.qvt");
    EXPECT_EQ(albedo->texture.type_size, QV_TEXTURE_BLOB_SIZE);
    EXPECT_STREQ(blob_string_text(&custom_property(m, 7)->texture.path), "/shared/detail.qvt")
        << "a written path wins over the index, which is then not looked at";

    EXPECT_EQ(import_fixture_keywords(&m->keywords), "FANCY=2;PLAIN=;");
    u32 n = 0;
    const MaterialPassBlob* passes = material_pass_items(&m->passes, &n);
    // The description lists one pass; the shadow shader adds the other and takes the first place.
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(blob_string_text(&passes[0].source), "/shaders/custom_shadow.glsl");
    EXPECT_EQ(passes[0].phase, (u32)RENDERER_PHASE_SHADOW);
    EXPECT_EQ(import_fixture_keywords(&passes[0].keywords), "SHADOW_CUT=;");
    const MaterialPassBlob* p = &passes[1];
    EXPECT_STREQ(blob_string_text(&p->source), "/shaders/outline.glsl");
    EXPECT_EQ(p->phase, (u32)RENDERER_PHASE_HDR_TRANSPARENT);
    // The order is signed, so a pass can ask for a negative place.
    EXPECT_EQ(p->order, -3);
    EXPECT_EQ(p->state_mask, 17u);
    EXPECT_EQ(p->cull_mode, (u32)GPU_CULL_BACK);
    EXPECT_EQ(p->depth_compare, (u32)GPU_COMPARE_LESS);
    EXPECT_EQ(p->depth_bias, 1.5f);
    EXPECT_EQ(p->slope_scaled_depth_bias, -2.0f);
    EXPECT_EQ(p->blend.enabled, 1u);
    EXPECT_EQ(p->blend.dst_factor, (u32)GPU_BLEND_ONE);
    EXPECT_EQ(material_pass_handle(p, 0), 0u);
    EXPECT_EQ(import_fixture_keywords(&p->keywords), "OUTLINE=thick;");
}

// Checks when the blend state is filled in: a transparent material without a blend gets the usual
// alpha factors, and one with an enabled blend keeps its own. The second half counts passes with
// the shadow pass included.
TEST(AssetImporterMaterialCustom, transparent_blend_defaults_and_pass_limits) {
    CustomBuild t;
    const MaterialBlobAsset* m = t.build(R"({"material_shader": "", "is_transparent": true})");
    ASSERT_NE(m, nullptr) << "an empty shader path counts as given";
    EXPECT_EQ(m->blend.enabled, 1u);
    EXPECT_EQ(m->blend.src_factor, (u32)GPU_BLEND_SRC_ALPHA);
    EXPECT_EQ(m->blend.dst_factor_alpha, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(m->passes.size, 0u);
    EXPECT_EQ(m->keywords.size, 0u);

    // The destination factor ZERO and source factor ONE differ from the defaults, so a default
    // that overwrote them would show.
    m = t.build(R"({"material_shader": "s", "is_transparent": true,
                    "blend": {"enabled": true, "src_factor": "GPU_BLEND_ONE", "dst_factor": "GPU_BLEND_ZERO"}})");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->blend.src_factor, (u32)GPU_BLEND_ONE) << "an enabled blend of its own is kept";

    // Makes a description with n listed passes and a shadow shader, hence n + 1 passes in the
    // material. Each order equals the position in the list.
    auto passes_json = [](u32 n) {
        std::string s = R"({"material_shader": "s", "shadow_shader": "/shadow.glsl", "passes": [)";
        for (u32 i = 0; i < n; i++)
            s += std::string(i ? "," : "") + R"({"source": "/p.glsl", "order": )" + std::to_string(i) + "}";
        return s + "]}";
    };
    // Seven listed passes and the shadow pass make eight, which is exactly the limit.
    m = t.build(passes_json(7));
    ASSERT_NE(m, nullptr);
    u32 n = 0;
    const MaterialPassBlob* passes = material_pass_items(&m->passes, &n);
    ASSERT_EQ(n, 8u);
    EXPECT_STREQ(blob_string_text(&passes[0].source), "/shadow.glsl");
    // The shadow pass moves the listed ones up by one, so the last listed pass, with order 6, is
    // at index 7.
    EXPECT_EQ(passes[7].order, 6);
    TestLogCapture log;
    // Eight listed passes fit the reader's array, so parsing succeeds. The ninth comes from the
    // shadow shader, and the builder refuses it.
    EXPECT_EQ(t.build(passes_json(8)), nullptr);
    EXPECT_EQ(log.last(), "custom material: 9 passes exceeds MATERIAL_MAX_PASSES (8)");
}

// The shader's type replaces the written one only where both describe the same bytes, as with
// tint, whose vector becomes a colour. Here the shader declares albedo as a texture and the
// description gives a vector, so the written type has to stay.
TEST(AssetImporterMaterialCustom, a_texture_type_declared_by_the_shader_never_takes_float_bytes) {
    CustomBuild t;
    const MaterialBlobAsset* m = t.build(R"({"material_shader": "/shaders/custom.glsl",
                    "properties": [{"name": "albedo", "type": "MAT_PROP_VEC4", "v4": [1e30, 2, 3, 4]}]})");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(custom_property(m, 0)->type, (u32)MAT_PROP_VEC4)
        << "the shader's texture type would read the floats as a texture reference";
    EXPECT_EQ(custom_property(m, 0)->v4[1], 2.0f);
}

// Each description parses without trouble and is refused only while the material is built. The
// message gives the position or name of the entry at fault, counted from 0. An empty keyword name
// counts as missing, although an empty shader path is accepted.
TEST(AssetImporterMaterialCustom, refusals_name_what_is_wrong) {
    CustomBuild t;
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"depth_test": true})", "custom material: missing material_shader"},
        {R"({"material_shader": "s", "properties": [{"f": 1}]})", "custom material: property[0] missing name"},
        {R"({"material_shader": "s", "properties": [{"name": "m", "type": "MAT_PROP_MAT4"}]})",
         "custom material: property 'm' has unsupported type 4"},
        {R"({"material_shader": "s", "properties": [{"name": "rt", "type": "MAT_PROP_RENDER_TARGET"}]})",
         "custom material: property 'rt' has unsupported type 8"},
        {R"({"material_shader": "s", "properties": [{"name": "t", "texture_index": 3}]})",
         "custom material: texture_index 3 out of range (textures.len=1)"},
        {R"({"material_shader": "s", "keywords": [{"name": "A"}, {"value": "1"}]})",
         "custom material: keyword[1] missing name"},
        {R"({"material_shader": "s", "shadow_shader": "x", "shadow_keywords": [{"name": ""}]})",
         "custom material: shadow_keyword[0] missing name"},
        {R"({"material_shader": "s", "passes": [{"source": "a"}, {"order": 1}]})",
         "custom material: pass[1] missing source"},
        {R"({"material_shader": "s", "passes": [{"source": "a", "keywords": [{"value": "v"}]}]})",
         "custom material: pass keyword[0] missing name"},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        // A new capture per row means that last() can only be a message from this row's build.
        EXPECT_EQ(t.build(c.json), nullptr) << c.json;
        EXPECT_EQ(log.last(), c.message) << c.json;
    }
    TestLogCapture log;
    // A valid description, so that each of the calls below has just one of the checked arguments
    // missing.
    GltfCustomMaterial* custom = t.parse(R"({"material_shader": "s"})");
    BlobBuilder b;
    blob_builder_begin(&b);
    // The allocator is null in these calls, so the refusal has to come before anything is
    // allocated.
    EXPECT_EQ(material_from_custom(nullptr, &t.import, "", {}, nullptr, nullptr, &b), nullptr);
    EXPECT_EQ(material_from_custom(custom, nullptr, "", {}, nullptr, nullptr, &b), nullptr);
    EXPECT_EQ(material_from_custom(custom, &t.import, nullptr, {}, nullptr, nullptr, &b), nullptr);
    // This test starts the builder itself and never finishes a blob with it, so it also has to end
    // it.
    blob_builder_end(&b);
    EXPECT_TRUE(log.lines.empty()) << "an absent argument is refused without a message";
}

// Tries each array with exactly as many elements as it holds and with one more. The reader refuses
// the whole description when an array is too long; it does not drop the extra element.
TEST(AssetImporterMaterialCustom, arrays_past_capacity_are_refused_by_the_reader) {
    CustomBuild t;
    struct Case {
        const char* member;
        const char* element;
        u32 capacity;
    } cases[] = {
        {"properties", R"({"name": "p", "f": 1})", QV_CUSTOM_MATERIAL_MAX_PROPERTIES},
        {"keywords", R"({"name": "K"})", QV_CUSTOM_MATERIAL_MAX_KEYWORDS},
        {"shadow_keywords", R"({"name": "K"})", QV_CUSTOM_MATERIAL_MAX_KEYWORDS},
        {"passes", R"({"source": "p"})", MATERIAL_MAX_PASSES},
    };
    for (const Case& c : cases) {
        for (u32 n : {c.capacity, c.capacity + 1}) {
            std::string json = std::string(R"({"material_shader": "s", ")") + c.member + "\": [";
            for (u32 i = 0; i < n; i++) json += std::string(i ? "," : "") + c.element;
            json += "]}";
            TestLogCapture log;
            GltfCustomMaterial* custom = t.parse(json);
            if (n == c.capacity) {
                // A full array is valid, so there is no message to look at and the loop moves on.
                ASSERT_NE(custom, nullptr) << c.member;
                continue;
            }
            EXPECT_EQ(custom, nullptr) << c.member;
            // The overflow message is followed by one more line, so it is the second from the end.
            // The size is checked first because subtracting 2 from a shorter list would wrap
            // around.
            ASSERT_GE(log.lines.size(), 2u);
            EXPECT_EQ(
                log.lines[log.lines.size() - 2].message,
                "json_parse: array '" + std::string(c.member) + "' overflows capacity " + std::to_string(c.capacity));
        }
    }
    std::string nested = R"({"material_shader": "s", "passes": [{"source": "p", "keywords": [)";
    // Runs up to and including the capacity, which gives one keyword too many inside a pass.
    for (u32 i = 0; i <= QV_CUSTOM_MATERIAL_MAX_KEYWORDS; i++) nested += std::string(i ? "," : "") + R"({"name": "K"})";
    TestLogCapture log;
    // The text added here closes, in order, the keyword list, the pass, the pass list and the
    // whole object.
    EXPECT_EQ(t.parse(nested + "]}]}"), nullptr) << "a pass's keywords are bounded too";
}

// An override with the name of an existing keyword changes its value in place, and a new name is
// appended: PLAIN goes from empty to on, then EXTRA follows.
TEST(AssetImporterMaterialCustom, overrides_merge_into_custom_keywords) {
    CustomBuild t;
    const char* settings_text =
        "type ModelImportSettings\nversion 23\n---\nmaterial_override 1\n  material *\n  keywords 2\n"
        "    name PLAIN\n    value on\n\n    name EXTRA\n    value 1\n";
    u32 size = 0;
    // The settings are cooked from text into the arena, which keeps them alive while the list
    // selected from them is used.
    ModelImportSettings* settings = (ModelImportSettings*)qvtext_cook_blob(
        String{settings_text, (u32)strlen(settings_text)}, &model_import_settings_type, &size, t.arena.get());
    ASSERT_NE(settings, nullptr);
    ImportOverrideList list;
    // The material pattern in the settings is an asterisk, so it applies to the name Texture.
    import_select_material_overrides(&list, settings, "Texture", t.arena.get());
    const MaterialBlobAsset* m = t.build(R"({"material_shader": "s", "keywords": [{"name": "PLAIN"}]})", &list);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(import_fixture_keywords(&m->keywords), "PLAIN=on;EXTRA=1;");
    m = t.build(R"({"material_shader": "s"})", &list);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(import_fixture_keywords(&m->keywords), "PLAIN=on;EXTRA=1;") << "overrides apply to an empty list too";
}

// Fills the properties, the keywords and the passes to capacity at the same time, including the
// keywords of each pass, and then checks each entry. Loss, mixing or reordering would show because
// each name or value contains its index.
TEST(AssetImporterMaterialCustom, full_description_reads_back_whole) {
    CustomBuild t;
    // The prefix tells the lists apart: K for the material's own keywords, and P0_, P1_ and so on
    // for the passes.
    auto keywords = [](const char* prefix) {
        std::string s = "[";
        for (u32 i = 0; i < QV_CUSTOM_MATERIAL_MAX_KEYWORDS; i++)
            s += std::string(i ? "," : "") + "{\"name\": \"" + prefix + std::to_string(i) + "\", \"value\": \"v" +
                 std::to_string(i) + "\"}";
        return s + "]";
    };
    std::string json = R"({"material_shader": "s", "properties": [)";
    for (u32 i = 0; i < QV_CUSTOM_MATERIAL_MAX_PROPERTIES; i++)
        json += std::string(i ? "," : "") + "{\"name\": \"property_with_a_long_name_" + std::to_string(i) +
                "\", \"f\": " + std::to_string(i) + "}";
    json += "], \"keywords\": " + keywords("K") + ", \"passes\": [";
    // No shadow shader is given, so the listed passes may use up the whole limit.
    for (u32 p = 0; p < MATERIAL_MAX_PASSES; p++)
        json += std::string(p ? "," : "") + "{\"source\": \"/pass" + std::to_string(p) +
                ".glsl\", \"keywords\": " + keywords(("P" + std::to_string(p) + "_").c_str()) + "}";
    json += "]}";
    const MaterialBlobAsset* m = t.build(json);
    ASSERT_NE(m, nullptr);
    u32 n = 0;
    const MaterialPropertyBlob* props = material_property_items(&m->properties, &n);
    ASSERT_EQ(n, QV_CUSTOM_MATERIAL_MAX_PROPERTIES);
    for (u32 i = 0; i < n; i++) {
        EXPECT_EQ(std::string(blob_string_text(&props[i].name)), "property_with_a_long_name_" + std::to_string(i));
        EXPECT_EQ(props[i].f, (f32)i);
    }
    // Builds the text expected for one list, in the same order as it was written: with prefix K it
    // begins K0=v0;K1=v1;.
    auto want = [](const std::string& prefix) {
        std::string s;
        for (u32 i = 0; i < QV_CUSTOM_MATERIAL_MAX_KEYWORDS; i++)
            s += prefix + std::to_string(i) + "=v" + std::to_string(i) + ";";
        return s;
    };
    EXPECT_EQ(import_fixture_keywords(&m->keywords), want("K"));
    // The count variable is used again here, and from now on it holds the number of passes.
    const MaterialPassBlob* passes = material_pass_items(&m->passes, &n);
    ASSERT_EQ(n, MATERIAL_MAX_PASSES);
    for (u32 p = 0; p < n; p++) {
        EXPECT_EQ(std::string(blob_string_text(&passes[p].source)), "/pass" + std::to_string(p) + ".glsl");
        EXPECT_EQ(import_fixture_keywords(&passes[p].keywords), want("P" + std::to_string(p) + "_"));
    }
}

}  // namespace
