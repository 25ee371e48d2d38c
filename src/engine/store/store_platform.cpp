// store_platform.cpp: the table of the store's platform names.
#include "engine/store/store_platform.h"

#include <string.h>

// Maps platform names to numbers and back through one table, whose order must follow the enum
// because the index is the platform's value in both directions.
static const char* const k_store_platform_names[STORE_PLATFORM_COUNT] = {"wasm",  "windows", "macos",
                                                                         "linux", "ios",     "android"};

i32 store_platform_from_name(String name, StorePlatform* out) {
    if (!name.value && name.len) return 0;
    for (u32 i = 0; i < STORE_PLATFORM_COUNT; i++) {
        const char* known = k_store_platform_names[i];
        // Comparing lengths first keeps memcmp inside both strings and refuses a prefix such as
        // "win".
        if (strlen(known) == name.len && memcmp(known, name.value, name.len) == 0) {
            *out = (StorePlatform)i;
            return 1;
        }
    }
    return 0;
}

const char* store_platform_name(StorePlatform platform) {
    return (u32)platform < STORE_PLATFORM_COUNT ? k_store_platform_names[platform] : "";
}
