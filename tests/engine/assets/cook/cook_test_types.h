// The cook tests' reflected types, registered once per test process: a record whose field table
// the tests may change between cache opens (a layout change), a record holding it, and a record
// that refers to itself.
#pragma once

#include <stddef.h>

#include "lib/checksum.h"
#include "lib/data/reflect.h"
#include "lib/type_desc.h"
#include "scene_test_types.h"

struct CookTestPart {
    u32 a;
    f32 b;
};
struct CookTestHolder {
    CookTestPart part;
    u32 tail;
};
struct CookTestNode {
    u32 value;
    void* next;
};

// Mutable on purpose: a test edits a field's offset to stand for a changed record.
inline FieldDesc* cook_test_part_fields() {
    static FieldDesc fields[] = {
        field_desc("a", FIELD_TYPE_U32, offsetof(CookTestPart, a), 4),
        field_desc("b", FIELD_TYPE_F32, offsetof(CookTestPart, b), 4),
    };
    return fields;
}

struct CookTestTypes {
    TypeDesc part;
    TypeDesc holder;
    TypeDesc node;
    FieldDesc holder_fields[2];
    FieldDesc node_fields[2];
};

inline CookTestTypes* cook_test_types() {
    static CookTestTypes* types = [] {
        static CookTestTypes t = {};
        t.part = {
            "CookTestPart", sizeof(CookTestPart), 4, 2, 1, cook_test_part_fields(), type_name_hash64("CookTestPart"),
            nullptr};
        t.holder_fields[0] = field_desc("part", FIELD_TYPE_STRUCT, 0, 8, &t.part, FIELD_TYPE_STRUCT);
        t.holder_fields[1] = field_desc("tail", FIELD_TYPE_U32, 8, 4);
        t.holder = {
            "CookTestHolder", sizeof(CookTestHolder), 4, 2, 1, t.holder_fields, type_name_hash64("CookTestHolder"),
            nullptr};
        t.node_fields[0] = field_desc("value", FIELD_TYPE_U32, 0, 4);
        t.node_fields[1] = field_desc("next", FIELD_TYPE_STRUCT, 8, 8, &t.node, FIELD_TYPE_STRUCT);
        t.node_fields[1].is_pointer = 1;
        t.node = {"CookTestNode", sizeof(CookTestNode), 8, 2, 1, t.node_fields, type_name_hash64("CookTestNode"),
                  nullptr};
        static const TypeDesc* table[] = {&t.part, &t.holder, &t.node};
        type_table_register(table, 3);
        type_table_register(scene_test_types_fill()->table, 8);
        type_table_finalize();
        return &t;
    }();
    return types;
}

// The scene cook's component types, registered with the rest.
inline SceneTestTypes* scene_test_types() {
    cook_test_types();
    return scene_test_types_fill();
}
