// Shared by the import tests: Debian's glTF 2.0 sample models (package assimp-testmodels) loaded
// into a document, and small primitives built in memory.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/data/gltf.h"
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
