// build_failure: why a build failed, read from the compiler's output: the first error in the
// user's code, the first in the engine's sources, or a compiler that cannot run. MSVC-style and
// clang/GCC-style error lines are recognised.
// Callers: the engine's build tools reporting a "build" event.
// Threads: any thread; pure functions over the text.
// Never: keeps state or allocates.
#pragma once

#include "lib/base.h"

enum BuildFailureClass {
    BUILD_FAILURE_COMPILE_USER = 1,
    BUILD_FAILURE_COMPILE_ENGINE = 2,
    BUILD_FAILURE_TOOLCHAIN_MISSING = 4,
};

// A path inside the output text (not terminated).
struct BuildPath {
    const char* text;
    u32 length;
};

// 2 when the first error's relative path (or, for none or an absolute one, the fallback) lies
// under one of roots; 4 when there is no error line but a toolchain error line; else 1.
u32 build_failure_classify(const char* output, u32 length, BuildPath fallback, const char* const* roots, u32 count);
// 1 and the path when the first marker in the line has a file location before it.
i32 build_error_path(const char* line, u32 length, const char* marker, BuildPath* out);
// build_error_path with ": error", then ": fatal error".
i32 build_error_path_any(const char* line, u32 length, BuildPath* out);
i32 build_first_error_path(const char* output, u32 length, BuildPath* out);
// "cl : Command line error" lines and clang driver errors.
i32 build_toolchain_error(const char* output, u32 length);
i32 path_is_absolute(BuildPath path);
// Drops leading "./" and ".\" from path (in the record), then: path starts with root and a
// separator follows.
i32 path_under_root(BuildPath* path, const char* root);
i32 path_under_any_root(BuildPath path, const char* const* roots, u32 count);
