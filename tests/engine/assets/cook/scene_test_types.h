// Component types of the scene cook tests: the parent and prefab-instance components the cook
// knows by name, a plain record, one with an asset reference and arrays (of floats and of entity
// references), a record holding an array of itself, a record with a union of a record alternative,
// a plain one and an entity reference, and a record of four words for override spans. Registered with the other cook
// test types (cook_test_types.h).
#pragma once

#include <stddef.h>

#include "lib/blob_asset.h"
#include "lib/type_desc.h"

struct SceneTestParent {
    u64 parent;
};
struct SceneTestPrefabInstance {
    BlobAssetRef prefab;
};
struct SceneTestPos {
    f32 x, y, z;
};
struct SceneTestMesh {
    BlobAssetRef mesh;
    BlobPtr weights;  // f32
    BlobPtr targets;  // entity references
    u64 handle;
};
struct SceneTestNode {
    u32 value;
    BlobPtr children;  // SceneTestNode
};
struct SceneTestBox {
    BlobPtr points;  // f32
};
struct SceneTestShape {
    u32 kind;  // 0 box, 1 radius, 2 target
    union {
        SceneTestBox box;
        f32 radius;
        u32 target[2];  // an entity reference, 4-aligned like the union
    };
};
struct SceneTestWords {
    u32 a, b, c, d;
};

struct SceneTestTypes {
    TypeDesc f32_type, u64_type;
    TypeDesc parent, prefab_instance, pos, mesh, node, box, shape, words;
    FieldDesc parent_fields[1], prefab_fields[1], pos_fields[3], mesh_fields[4], node_fields[2], box_fields[1],
        shape_fields[2], words_fields[4];
    EnumValue kind_values[3];
    EnumDesc kind_enum;
    UnionAlt shape_alts[3];
    UnionDesc shape_union;
    const TypeDesc* table[8];
};

#define SCENE_TEST_TYPE(var, name, Record, fields) \
    var = {name, sizeof(Record), alignof(Record), QV_ARRAY_COUNT(fields), 1, fields, type_name_hash64(name), nullptr}

// Filled once; cook_test_types registers the table.
inline SceneTestTypes* scene_test_types_fill() {
    static SceneTestTypes t = {};
    if (t.table[0]) return &t;
    t.f32_type = {"f32", 4, 4, 0, 1, nullptr, type_name_hash64("f32"), nullptr};
    t.u64_type = {"u64", 8, 8, 0, 1, nullptr, type_name_hash64("u64"), nullptr};
    t.parent_fields[0] = field_desc("parent", FIELD_TYPE_ENTITY, 0, 8);
    SCENE_TEST_TYPE(t.parent, "EcsParent", SceneTestParent, t.parent_fields);
    t.prefab_fields[0] = field_desc("prefab", FIELD_TYPE_ASSET_REF, 0, 24);
    SCENE_TEST_TYPE(t.prefab_instance, "EcsPrefabInstance", SceneTestPrefabInstance, t.prefab_fields);
    t.pos_fields[0] = field_desc("x", FIELD_TYPE_F32, 0, 4);
    t.pos_fields[1] = field_desc("y", FIELD_TYPE_F32, 4, 4);
    t.pos_fields[2] = field_desc("z", FIELD_TYPE_F32, 8, 4);
    SCENE_TEST_TYPE(t.pos, "SceneTestPos", SceneTestPos, t.pos_fields);
    t.mesh_fields[0] = field_desc("mesh", FIELD_TYPE_ASSET_REF, offsetof(SceneTestMesh, mesh), 24);
    t.mesh_fields[1] =
        field_desc("weights", FIELD_TYPE_ARRAY, offsetof(SceneTestMesh, weights), 16, &t.f32_type, FIELD_TYPE_F32);
    t.mesh_fields[2] =
        field_desc("targets", FIELD_TYPE_ARRAY, offsetof(SceneTestMesh, targets), 16, &t.u64_type, FIELD_TYPE_ENTITY);
    t.mesh_fields[3] = field_desc("handle", FIELD_TYPE_HANDLE, offsetof(SceneTestMesh, handle), 8);
    SCENE_TEST_TYPE(t.mesh, "SceneTestMesh", SceneTestMesh, t.mesh_fields);
    t.node_fields[0] = field_desc("value", FIELD_TYPE_U32, 0, 4);
    t.node_fields[1] =
        field_desc("children", FIELD_TYPE_ARRAY, offsetof(SceneTestNode, children), 16, &t.node, FIELD_TYPE_STRUCT);
    SCENE_TEST_TYPE(t.node, "SceneTestNode", SceneTestNode, t.node_fields);
    t.box_fields[0] = field_desc("points", FIELD_TYPE_ARRAY, 0, 16, &t.f32_type, FIELD_TYPE_F32);
    SCENE_TEST_TYPE(t.box, "SceneTestBox", SceneTestBox, t.box_fields);
    t.kind_values[0] = {"SHAPE_BOX", 0};
    t.kind_values[1] = {"SHAPE_RADIUS", 1};
    t.kind_values[2] = {"SHAPE_TARGET", 2};
    t.kind_enum = {"SceneTestShapeKind", 3, t.kind_values};
    t.shape_alts[0] = {"box", FIELD_TYPE_STRUCT, sizeof(SceneTestBox), &t.box, 0};
    t.shape_alts[1] = {"radius", FIELD_TYPE_F32, 4, nullptr, 1};
    t.shape_alts[2] = {"target", FIELD_TYPE_ENTITY, 8, nullptr, 2};
    t.shape_union = {3, t.shape_alts, 16};
    t.shape_fields[0] = field_desc("kind", FIELD_TYPE_ENUM, 0, 4);
    t.shape_fields[0].enum_desc = &t.kind_enum;
    t.shape_fields[1] = field_desc("", FIELD_TYPE_UNION, offsetof(SceneTestShape, box), 16);
    t.shape_fields[1].union_desc = &t.shape_union;
    t.shape_fields[1].union_tag_field = 0;
    SCENE_TEST_TYPE(t.shape, "SceneTestShape", SceneTestShape, t.shape_fields);
    const char* names[] = {"a", "b", "c", "d"};
    for (u32 i = 0; i < 4; i++) t.words_fields[i] = field_desc(names[i], FIELD_TYPE_U32, i * 4, 4);
    SCENE_TEST_TYPE(t.words, "SceneTestWords", SceneTestWords, t.words_fields);
    const TypeDesc* table[] = {&t.parent, &t.prefab_instance, &t.pos, &t.mesh, &t.node, &t.box, &t.shape, &t.words};
    for (u32 i = 0; i < 8; i++) t.table[i] = table[i];
    return &t;
}
