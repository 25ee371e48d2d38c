// main.cpp: the shader_builtins build tool. Cooks the shader variants the renderer carries in its
// own read-only data (the same variant blobs shader_cook writes to files) and the material-shader
// layouts its built-in materials share, and writes them as C++: one 8-byte aligned byte array and
// one getter per blob, and a table of each kind by name.
//
//   shader_builtins OUTPUT.cpp OUTPUT.h ENTRY...
//   ENTRY: NAME VERTEX.spv FRAGMENT.spv                 a shader variant, builtin_shader_NAME()
//          -m NAME WORDS PROPERTY[,PROPERTY...]|-      a material shader of WORDS data words,
//                                                      builtin_material_shader_NAME(); a
//                                                      PROPERTY is name:TYPE:word (TYPE FLOAT,
//                                                      VEC2, VEC3, VEC4, COLOR3, COLOR4, UINT)
//
// Exits 1 with "shader_builtins: FILE: reason" when a module cannot be read or breaks the binding
// rule, or "shader_builtins: NAME: reason" for a bad material shader; then nothing is written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../shader_cook/cook_variant.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "lib/blob_asset.h"

static void fail(const char* path, const char* reason) {
    fprintf(stderr, "shader_builtins: %s: %s\n", path, reason);
    exit(1);
}

// The bytes as 64-bit little-endian words: an array of u64 is 8-byte aligned by its type.
static void write_words(std::string* out, const u8* data, u32 size) {
    char line[32];
    for (u32 at = 0; at < size; at += 8) {
        u64 w = 0;
        memcpy(&w, data + at, size - at < 8 ? size - at : 8);
        snprintf(line, sizeof line, "0x%llxull,%s", (unsigned long long)w, (at / 8) % 6 == 5 ? "\n" : "");
        *out += line;
    }
}

// A MaterialShaderBlobAsset of `words` data words with the properties of `spec` ("-" for none).
static void cook_material_shader(const char* name, const char* words, const char* spec, Arena* arena, void** data,
                                 u32* size) {
    static const struct {
        const char* name;
        u8 type, words;
    } k_types[] = {{"FLOAT", MAT_PROP_FLOAT, 1}, {"VEC2", MAT_PROP_VEC2, 2},     {"VEC3", MAT_PROP_VEC3, 3},
                   {"VEC4", MAT_PROP_VEC4, 4},   {"COLOR3", MAT_PROP_COLOR3, 3}, {"COLOR4", MAT_PROP_COLOR4, 4},
                   {"UINT", MAT_PROP_UINT, 1}};
    char* end = nullptr;
    unsigned long data_words = strtoul(words, &end, 10);
    if (!*words || *end || data_words > 0xFFFF) fail(name, "the data size is not a word count");
    struct Prop {
        std::string name;
        u8 type;
        u16 offset;
    };
    std::vector<Prop> props;
    std::string rest = strcmp(spec, "-") == 0 ? std::string() : std::string(spec);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        size_t a = item.find(':'), b = a == std::string::npos ? a : item.find(':', a + 1);
        if (b == std::string::npos || a == 0) fail(name, "a property is not name:TYPE:word");
        std::string type = item.substr(a + 1, b - a - 1), at = item.substr(b + 1);
        unsigned long offset = strtoul(at.c_str(), &end, 10);
        if (at.empty() || *end) fail(name, "a property's word is not a number");
        u32 t = 0;
        while (t < sizeof k_types / sizeof k_types[0] && type != k_types[t].name) t++;
        if (t == sizeof k_types / sizeof k_types[0]) fail(name, "a property's type is unknown");
        if (offset + k_types[t].words > data_words) fail(name, "a property lies past the data words");
        props.push_back({item.substr(0, a), k_types[t].type, (u16)offset});
    }
    BlobBuilder b;
    blob_builder_init(&b, arena, 4096);
    auto* m = (MaterialShaderBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialShaderBlobAsset), 8);
    m->material_data_size = (u32)data_words;
    if (!props.empty()) {
        auto* items = (MaterialShaderPropertyBlob*)blob_builder_alloc_array(
            &b, &m->properties, sizeof(MaterialShaderPropertyBlob), 4, blob_type_hash("MaterialShaderPropertyBlob"),
            (u32)props.size());
        for (size_t i = 0; i < props.size(); i++) {
            blob_builder_string(&b, &items[i].name, props[i].name.c_str(), (u32)props[i].name.size());
            items[i].type = props[i].type;
            items[i].offset = props[i].offset;
        }
    }
    blob_write_header(&m->header, &b, "MaterialShaderBlobAsset");
    Allocator allocator;
    arena_allocator(&allocator, arena);
    blob_builder_finish(&b, &allocator, data, size);
}

static void write_file(const char* path, const std::string& text) {
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) fail(path, "cannot be written");
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: shader_builtins OUTPUT.cpp OUTPUT.h NAME VERTEX.spv FRAGMENT.spv...\n");
        return 2;
    }
    std::string source =
        "// Generated by shader_builtins from the compiled shaders; do not edit.\n"
        "#include \"engine/rendering/renderer_builtin_shaders.h\"\n\n";
    std::string header =
        "// Generated by shader_builtins: the getters of the built-in shader variants and material shaders.\n"
        "#pragma once\n\nstruct ShaderVariantBlobAsset;\nstruct MaterialShaderBlobAsset;\n\n";
    std::string table = "const BuiltinShaderVariant g_builtin_shader_variants[] = {\n";
    std::string materials = "const BuiltinMaterialShader g_builtin_material_shaders[] = {\n";
    Arena* arena = arena_create(QV_MB(256), QV_MB(1), __FILE__, __LINE__);
    u32 count = 0, material_count = 0;
    for (int i = 3; i < argc;) {
        bool material = strcmp(argv[i], "-m") == 0;
        if (i + 2 + (material ? 1 : 0) >= argc) {
            fprintf(stderr, "shader_builtins: %s: the entry is cut short\n", argv[i]);
            return 2;
        }
        void* data = nullptr;
        u32 size = 0;
        std::string name = argv[i + (material ? 1 : 0)];
        std::string kind = material ? "MaterialShaderBlobAsset" : "ShaderVariantBlobAsset";
        std::string getter = (material ? "builtin_material_shader_" : "builtin_shader_") + name;
        if (material) {
            cook_material_shader(argv[i + 1], argv[i + 2], argv[i + 3], arena, &data, &size);
            materials += "    {\"" + name + "\", " + getter + ", " + std::to_string(size) + "u},\n";
            material_count++;
            i += 4;
        } else {
            std::vector<u32> vs_words = cook_read_words(argv[i + 1], "shader_builtins"),
                             fs_words = cook_read_words(argv[i + 2], "shader_builtins");
            CookModule vs = {vs_words.data(), (u32)vs_words.size()}, fs = {fs_words.data(), (u32)fs_words.size()};
            char error[256];
            if (!cook_variant(name.c_str(), &vs, &fs, arena, &data, &size, error, sizeof error))
                fail(argv[i + 1], error);
            table += "    {\"" + name + "\", " + getter + ", " + std::to_string(size) + "u},\n";
            count++;
            i += 3;
        }
        source += "static const u64 k_" + getter + "[] = {\n";
        write_words(&source, (const u8*)data, size);
        source += "};\nconst " + kind + "* " + getter + "() { return (const " + kind + "*)k_" + getter + "; }\n\n";
        header += "const " + kind + "* " + getter + "();\n";
    }
    table += "};\nconst u32 g_builtin_shader_variant_count = " + std::to_string(count) + "u;\n";
    // An empty array is not C++: a table without material shaders keeps one null row, not counted.
    if (!material_count) materials += "    {nullptr, nullptr, 0u},\n";
    materials += "};\nconst u32 g_builtin_material_shader_count = " + std::to_string(material_count) + "u;\n";
    write_file(argv[1], source + table + materials);
    write_file(argv[2], header);
    arena_destroy(arena);
    return 0;
}
