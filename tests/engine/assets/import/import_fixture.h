// Shared by the import tests: Debian's glTF 2.0 sample models (package assimp-testmodels) loaded
// into a document, small primitives built in memory, cooked material shaders from a property list
// and finished material blobs.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/assets/cook/cook_test_support.h"
#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "lib/data/gltf.h"
#include "lib/data/qvtext.h"
#include "lib/memory.h"
#include "os/os_file.h"

#define QV_GLTF_SAMPLES "/usr/share/assimp/models/glTF2"

// 1 when the file loaded; GLB by its magic, else glTF text with its folder for buffers.
inline i32 import_fixture_load(const std::string& path, GltfDocument* doc, Allocator* alloc) {
    memset(doc, 0, sizeof *doc);
    OsFileData f = os_read_file(path.c_str(), alloc);
    if (!f.ok) return 0;
    if (f.size >= 4 && memcmp(f.data, "glTF", 4) == 0) return gltf_load_glb(f.data, (u32)f.size, nullptr, doc, alloc);
    std::string folder = path.substr(0, path.rfind('/'));
    return gltf_load_text_in_folder((const char*)f.data, (u32)f.size, folder.c_str(), doc, alloc);
}

// A GLB of one JSON chunk (padded with blanks) and an optional BIN chunk; json_length, when given,
// replaces the JSON chunk's length field (a lying header).
inline std::string import_fixture_glb(const std::string& json, const std::string& bin = "", u32 json_length = 0) {
    std::string text = json, data = bin;
    while (text.size() % 4) text += ' ';
    while (data.size() % 4) data += '\0';
    std::string out(20, '\0');
    auto put = [&](u32 at, u32 v) {
        for (u32 i = 0; i < 4; i++) out[at + i] = (char)(v >> (8 * i));
    };
    put(0, GLTF_GLB_MAGIC);
    put(4, 2);
    put(8, (u32)(20 + text.size() + (data.empty() ? 0 : 8 + data.size())));
    put(12, json_length ? json_length : (u32)text.size());
    put(16, GLTF_GLB_CHUNK_JSON);
    out += text;
    if (!data.empty()) {
        u32 at = (u32)out.size();
        out.append(8, '\0');
        put(at, (u32)data.size());
        put(at + 4, GLTF_GLB_CHUNK_BIN);
        out += data;
    }
    return out;
}

// A GLB holding one embedded PNG image (named) used as a material's base colour, and no mesh.
inline std::string import_fixture_image_glb(const std::string& name, const std::string& png) {
    std::string n = std::to_string(png.size());
    std::string json = "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":" + n +
                       "}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":" + n + "}],\"images\":[{\"name\":\"" + name +
                       "\",\"bufferView\":0,\"mimeType\":\"image/png\"}],\"textures\":[{\"source\":0}],"
                       "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}]}";
    return import_fixture_glb(json, png);
}

// A primitive over caller-owned float streams (positions required, 3 per vertex).
struct ImportFixturePrimitive {
    std::vector<f32> positions, normals, uv0;
    std::vector<u16> indices;
    GltfPrimitive make() {
        GltfPrimitive p = {};
        p.mode = 4;
        p.vertex_count = (u32)(positions.size() / 3);
        p.positions = {(u32)positions.size(), positions.data()};
        if (!normals.empty()) p.normals = {(u32)normals.size(), normals.data()};
        if (!uv0.empty()) p.texcoord0 = {(u32)uv0.size(), uv0.data()};
        p.index_count = (u32)indices.size();
        p.index_data = indices.empty() ? nullptr : indices.data();
        p.index_data_size = (u32)indices.size() * 2;
        return p;
    }
};

// A cooked material shader declaring the given (name, MaterialPropertyType) properties in order.
inline MaterialShaderBlobAsset* import_fixture_shader(std::initializer_list<std::pair<const char*, u32>> properties,
                                                      Allocator* alloc) {
    std::string text = "type MaterialShaderBlobAsset\nversion 23\n---\nmaterial_data_size 64\nproperties " +
                       std::to_string(properties.size()) + "\n";
    // Every field of an element is written: the element ends at its last field.
    for (const auto& p : properties)
        text += "  name " + std::string(p.first) + "\n  type " + std::to_string(p.second) +
                "\n  offset 0\n  default_texture 0\n  array_count 0\n  texture_kind 0\n  alpha_is_data 0\n";
    u32 size = 0;
    return (MaterialShaderBlobAsset*)qvtext_cook_blob(String{text.data(), (u32)text.size()},
                                                      &material_shader_blob_asset_type, &size, alloc);
}

// Finishes a builder holding a material root (header written) into alloc; null for a null root,
// after which the builder is ended all the same.
inline const MaterialBlobAsset* import_fixture_finish(BlobBuilder* b, MaterialBlobAsset* root, Allocator* alloc) {
    if (!root) {
        blob_builder_end(b);
        return nullptr;
    }
    blob_write_header(&root->header, b, "MaterialBlobAsset");
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(b, alloc, &data, &size);
    return (const MaterialBlobAsset*)data;
}

// A material's keywords as "NAME=value;" each, in order.
inline std::string import_fixture_keywords(const BlobPtr* keywords) {
    std::string out;
    u32 n = 0;
    const MaterialKeywordBlob* k = material_keyword_items(keywords, &n);
    for (u32 i = 0; i < n; i++)
        out += std::string(blob_string_text(&k[i].name)) + "=" + blob_string_text(&k[i].value) + ";";
    return out;
}

// A cooked standard material shader where the cooked shader loaders look (below the current folder).
inline void import_fixture_cooked_shader() {
    TestArena arena;
    std::string text =
        "type MaterialShaderBlobAsset\nversion 23\n---\nmaterial_data_size 64\nproperties 2\n"
        "  name albedo\n  type 5\n  offset 0\n  default_texture 0\n  array_count 0\n  texture_kind 0\n"
        "  alpha_is_data 0\n  name albedo_color\n  type 7\n  offset 4\n  default_texture 0\n  array_count 0\n"
        "  texture_kind 0\n  alpha_is_data 0\n";
    u32 size = 0;
    void* blob =
        qvtext_cook_blob(String{text.data(), (u32)text.size()}, &material_shader_blob_asset_type, &size, arena.get());
    ASSERT_NE(blob, nullptr);
    cook_test_write("cooked/shaders/standard_material.qva", std::string((const char*)blob, size));
}
