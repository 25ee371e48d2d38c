// The engine's table of reflected types (every library's, named here) and its registration.
#include "entrypoint/qv_engine_types.h"

#include <string.h>

#include "lib/data/net_codec.h"
#include "lib/data/reflect.h"

// Filled once on first use: the descriptors live in their libraries behind accessors. Sorted by
// name so that the table reads the same whichever library added a type.
static const TypeDesc* g_engine_types[4];
static u32 g_engine_type_count;

const TypeDesc* const* qv_engine_types(u32* count) {
    if (!g_engine_type_count) {
        const TypeDesc* types[] = {net_type_physics_velocity(), net_type_rigid_body(), net_type_rigid_body_sleep(),
                                   net_type_world_transform()};
        static_assert(sizeof types == sizeof g_engine_types, "engine type table size");
        u32 n = (u32)QV_ARRAY_COUNT(types);
        for (u32 i = 1; i < n; i++)
            for (u32 j = i; j > 0 && strcmp(types[j - 1]->name, types[j]->name) > 0; j--) {
                const TypeDesc* t = types[j];
                types[j] = types[j - 1];
                types[j - 1] = t;
            }
        memcpy(g_engine_types, types, sizeof types);
        g_engine_type_count = n;
    }
    *count = g_engine_type_count;
    return g_engine_types;
}

void qv_engine_types_register(void) {
    u32 count = 0;
    const TypeDesc* const* types = qv_engine_types(&count);
    type_table_register(types, count);
}

bool type_desc_same(const TypeDesc* a, const TypeDesc* b) {
    if (a == b) return true;
    return a && b && a->name_hash == b->name_hash;
}
