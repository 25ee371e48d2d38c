// The store's record types in the type table, registered once per process (by the first test or
// fuzz entry that needs them; the table takes one registration before it is closed).
#pragma once

#include "engine/store/engine_store.h"
#include "lib/data/reflect.h"

inline void store_register_types() {
    static bool done = [] {
        if (!type_table_get_by_hash(blob_type_hash("QvSdkManifest"))) {
            u32 count = 0;
            const TypeDesc* const* types = engine_store_type_descs(&count);
            type_table_register(types, count);
            type_table_finalize();
        }
        return true;
    }();
    (void)done;
}
