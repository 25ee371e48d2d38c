// The engine's table of reflected types: sorted by name, registered and closed the way start-up
// does it, and the same-type test.
#include "entrypoint/qv_engine_types.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "lib/data/net_codec.h"
#include "lib/data/reflect.h"

namespace {

TEST(QvEngineTypes, table_is_sorted_by_name_and_holds_every_library_type) {
    u32 count = 0;
    const TypeDesc* const* types = qv_engine_types(&count);
    ASSERT_EQ(count, 4u);
    for (u32 i = 1; i < count; i++) EXPECT_LT(strcmp(types[i - 1]->name, types[i]->name), 0) << types[i]->name;
    EXPECT_EQ(types[count - 1], net_type_world_transform());
}

// Start-up's order: the engine's table, then the application's, then the table is closed; a
// child process, since the table is process-wide and closes once.
TEST(QvEngineTypesDeathTest, registered_table_is_found_after_start_up_closes_it) {
    EXPECT_EXIT(
        {
            qv_engine_types_register();
            type_table_finalize();
            u32 count = 0;
            type_table_dense_entries(&count);
            bool ok = count == 4 && type_table_get("WorldTransform") == net_type_world_transform() &&
                      type_table_get("PhysicsVelocity") == net_type_physics_velocity();
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(QvEngineTypes, same_type_by_pointer_or_name_hash) {
    TypeDesc copy = *net_type_rigid_body();
    const TypeDesc* body = net_type_rigid_body();
    struct Case {
        const TypeDesc *a, *b;
        bool same;
    } cases[] = {
        {nullptr, nullptr, true}, {body, body, true},     {body, &copy, true},
        {body, nullptr, false},   {nullptr, body, false}, {body, net_type_world_transform(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(type_desc_same(c.a, c.b), c.same);
}

}  // namespace
