// store_platform.h: the store's names of the platforms it publishes builds for, and their
// numbers. Wherever the store writes a platform as text (a release's or manifest's platform, a
// template's platforms, the platform a self-update check asks for) it is one of these names.
// Callers: the self update (the platform it asks for), the command-line tool.
// Threads: pure; any thread.
// Never: trims, folds letter case or guesses at a name it does not know.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

enum StorePlatform : u32 {
    STORE_PLATFORM_WASM = 0,
    STORE_PLATFORM_WINDOWS = 1,
    STORE_PLATFORM_MACOS = 2,
    STORE_PLATFORM_LINUX = 3,
    STORE_PLATFORM_IOS = 4,
    STORE_PLATFORM_ANDROID = 5,
    STORE_PLATFORM_COUNT = 6,
};

// The platform this engine is built for: what its own self-update checks ask for.
#define QV_STORE_PLATFORM_SELF STORE_PLATFORM_LINUX

// 1 and *out when the name equals one of the six names exactly (same length, same bytes); 0 with
// *out untouched otherwise.
i32 store_platform_from_name(String name, StorePlatform* out);
// The platform's name; "" (never null) for a value outside the table.
const char* store_platform_name(StorePlatform platform);
