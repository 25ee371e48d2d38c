// A hand-built blob type shared by the blob builder and blob audit tests: a root record with the
// asset header (one dependency array of strings), a name, an array of items that each hold a
// string, an array of tag strings and an enum.
#pragma once

#include <stdio.h>
#include <string.h>

#include "lib/blob_asset.h"
#include "lib/type_desc.h"

struct TestItem {
    u32 id;
    StringBlob label;
};

struct TestBlob {
    BlobAssetHeader header;
    StringBlob name;
    BlobPtr items;
    BlobPtr tags;
    i32 kind;
    u32 pad;
};
static_assert(sizeof(TestBlob) == 104, "fixture layout");

struct TestBlobTypes {
    FieldDesc item_fields[2];
    FieldDesc header_fields[1];
    FieldDesc root_fields[5];
    EnumValue kind_values[2] = {{"TEST_KIND_SEVEN", 7}, {"TEST_KIND_EIGHT", 8}};
    EnumDesc kind_enum = {"TestKind", 2, kind_values};
    TypeDesc string_blob = {"StringBlob", 8, 4, 0, 1, nullptr, 0, nullptr};
    TypeDesc item = {"TestItem", sizeof(TestItem), 4, 2, 1, item_fields, 0, nullptr};
    TypeDesc header = {"BlobAssetHeader", sizeof(BlobAssetHeader), 8, 1, 1, header_fields, 0, nullptr};
    TypeDesc root = {"TestBlob", sizeof(TestBlob), 8, 5, 1, root_fields, 0, nullptr};

    TestBlobTypes() {
        item_fields[0] = field_desc("id", FIELD_TYPE_U32, 0, 4);
        item_fields[1] = field_desc("label", FIELD_TYPE_STRING, 4, 8);
        header_fields[0] = field_desc("dependencies", FIELD_TYPE_ARRAY, 40, 16, &string_blob, FIELD_TYPE_STRING);
        root_fields[0] = field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, 56, &header);
        root_fields[1] = field_desc("name", FIELD_TYPE_STRING, 56, 8);
        root_fields[2] = field_desc("items", FIELD_TYPE_ARRAY, 64, 16, &item, FIELD_TYPE_STRUCT);
        root_fields[3] = field_desc("tags", FIELD_TYPE_ARRAY, 80, 16, &string_blob, FIELD_TYPE_STRING);
        root_fields[4] = field_desc("kind", FIELD_TYPE_ENUM, 96, 4);
        root_fields[4].enum_desc = &kind_enum;
    }
};

// Builds a TestBlob named "root" with `items` items (id i, label "item<i>"), two tags and one
// dependency, into memory from `out`.
inline void* build_test_blob(Arena* scratch, Allocator* out, u32 items, u32* size) {
    BlobBuilder b;
    blob_builder_init(&b, scratch, 0);
    TestBlob* root = (TestBlob*)blob_builder_alloc(&b, sizeof(TestBlob), 8);
    StringBlob* dep =
        (StringBlob*)blob_builder_alloc_array(&b, &root->header.dependencies, 8, 4, blob_type_hash("StringBlob"), 1);
    blob_builder_string(&b, dep, "dep/a.qva", 9);
    blob_builder_string(&b, &root->name, "root", 4);
    TestItem* it =
        (TestItem*)blob_builder_alloc_array(&b, &root->items, sizeof(TestItem), 4, blob_type_hash("TestItem"), items);
    for (u32 i = 0; i < items; i++) {
        char label[16];
        u32 len = (u32)snprintf(label, sizeof label, "item%u", i);
        it[i].id = i;
        blob_builder_string(&b, &it[i].label, label, len);
    }
    StringBlob* tags = (StringBlob*)blob_builder_alloc_array(&b, &root->tags, 8, 4, blob_type_hash("StringBlob"), 2);
    blob_builder_string(&b, &tags[0], "red", 3);
    blob_builder_string(&b, &tags[1], "blue", 4);
    root->kind = 8;
    blob_write_header(&root->header, &b, "TestBlob");
    void* data = nullptr;
    blob_builder_finish(&b, out, &data, size);
    return data;
}

inline const TestItem* test_items(const TestBlob* root) {
    return (const TestItem*)blob_ptr_get(&root->items, sizeof(TestItem), blob_type_hash("TestItem"), "TestItem");
}
