// Helpers shared by the entity component system's tests: small component records, registration,
// and a world shared by the lanes of a real lane scope.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "engine/ecs/ecs_system.h"
#include "lib/lane_test_util.h"

struct EcsTestPos {
    f32 x, y;
};
struct EcsTestVel {
    f32 x, y;
};
struct EcsTestHp {
    u32 hp;
};

inline u64 ecs_test_component(EcsWorld* world, const char* name, u32 size) {
    return ecs_component_register(world, size, size ? 4 : 0, name);
}

// A world in a unique_ptr-like holder for immediate-mode tests on the test thread.
struct EcsTestWorld {
    EcsWorld* world = ecs_world_create_default();
    ~EcsTestWorld() { ecs_world_destroy(world); }
    operator EcsWorld*() const { return world; }
    EcsWorld* operator->() const { return world; }
};

// Runs fn(world) on `lanes` lanes of a real scope; lane 0 makes the world before and destroys it
// after, so that the world has one command buffer per lane.
inline void ecs_test_lanes(u32 lanes, const std::function<void(EcsWorld*)>& fn) {
    static EcsWorld* shared;
    lane_test::run_lanes(lanes, [&](u32) {
        if (is_main_thread()) shared = ecs_world_create_default();
        LANE_SYNC();
        fn(shared);
        LANE_SYNC();
        if (is_main_thread()) {
            ecs_world_destroy(shared);
            shared = nullptr;
        }
    });
}

// Every table's rows point back at their entities and every alive entity's slot at its row.
inline void ecs_test_check_tables(EcsWorld* world) {
    for (u32 t = 0; t < world->table_count; t++) {
        EcsTable* table = ecs_table_at(world, t);
        for (i32 r = 0; r < table->row_count; r++) {
            EcsEntitySlot* slot = ecs_entity_slot(world, table->entities[r]);
            ASSERT_NE(slot, nullptr) << "table " << t << " row " << r << " holds a dead entity";
            EXPECT_EQ(slot->table, table);
            EXPECT_EQ(slot->row, (u32)r);
        }
    }
}

// ---- Reflected test components (the dump and the console read fields through reflection) ----

#include "lib/checksum.h"
#include "lib/data/reflect.h"

struct EcsTestStats {
    u32 hp;
    i32 level;
    f32 speed;
    u32 alive;  // b32
    f64 mass;
    u32 slots[4];
    f32 dir[3];
    u64 big;
    i64 delta;
    u64 wide[2];  // a fixed array of 8-byte elements without an element type
};

// Registers EcsTestStats with the process's type table and closes the table, once per process;
// call before anything looks a type up.
inline void ecs_test_types_ready() {
    static bool done = [] {
        static FieldDesc fields[10] = {
            field_desc("hp", FIELD_TYPE_U32, offsetof(EcsTestStats, hp), 4),
            field_desc("level", FIELD_TYPE_I32, offsetof(EcsTestStats, level), 4),
            field_desc("speed", FIELD_TYPE_F32, offsetof(EcsTestStats, speed), 4),
            field_desc("alive", FIELD_TYPE_B32, offsetof(EcsTestStats, alive), 4),
            field_desc("mass", FIELD_TYPE_F64, offsetof(EcsTestStats, mass), 8),
            field_desc("slots", FIELD_TYPE_FIXED_ARRAY, offsetof(EcsTestStats, slots), 16),
            field_desc("dir", FIELD_TYPE_VEC3, offsetof(EcsTestStats, dir), 12),
            field_desc("big", FIELD_TYPE_U64, offsetof(EcsTestStats, big), 8),
            field_desc("delta", FIELD_TYPE_I64, offsetof(EcsTestStats, delta), 8),
            field_desc("wide", FIELD_TYPE_FIXED_ARRAY, offsetof(EcsTestStats, wide), 16),
        };
        fields[5].array_count = 4;
        fields[5].element_field_type = FIELD_TYPE_U32;
        fields[9].array_count = 2;
        fields[9].element_field_type = FIELD_TYPE_U64;
        static TypeDesc stats = {"EcsTestStats", sizeof(EcsTestStats),         8,      10, 1,
                                 fields,         fnv1a64_cstr("EcsTestStats"), nullptr};
        static const TypeDesc* table[] = {&stats};
        type_table_register(table, 1);
        type_table_finalize();
        return true;
    }();
    (void)done;
}
