// Shared by the scene cook tests: a parse of a chunk text into a finished blob, and reads of the
// cooked records.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cook_test_support.h"
#include "cook_test_types.h"
#include "engine/assets/cook/entity_cook_records.h"
#include "engine/assets/cook/entity_cook_text.h"
#include "lib/blob_asset.h"
#include "lib/data/reflect.h"

// A parsed chunk text as one finished blob in the arena; null when refused (error filled).
inline EntityChunkText* scene_test_parse(const std::string& text, Allocator* a, u32* size, EntityTextError* error) {
    scene_test_types();
    BlobBuilder b;
    blob_builder_begin(&b);
    EntityChunkText* root = nullptr;
    *error = {};
    if (!entity_chunk_text_parse(String{text.data(), (u32)text.size()}, &root, nullptr, &b, error)) {
        blob_builder_end(&b);
        return nullptr;
    }
    void* blob = nullptr;
    blob_builder_finish(&b, a, &blob, size);
    return (EntityChunkText*)blob;
}

template <class T>
inline const T* scene_test_items(const BlobPtr& p, const char* type, u32* count) {
    *count = p.size ? p.size / p.type_size : 0;
    return (const T*)blob_ptr_get(&p, p.type_size, blob_type_hash(type), type);
}

inline std::string scene_test_dep(const BlobAssetHeader& h, u32 i) {
    u32 n = 0;
    const StringBlob* deps = scene_test_items<StringBlob>(h.dependencies, "StringBlob", &n);
    return i < n ? std::string(blob_string_text(&deps[i]), deps[i].len) : std::string("<none>");
}
