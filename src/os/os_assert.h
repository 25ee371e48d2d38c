// os_assert.h: assertions, the engine's answer to broken invariants. A failed assertion logs one
// ERROR line that begins "assert triggered: " (or "assert triggered " and the tested expression)
// and then traps, so the process ends through the crash path.
// Callers: every subsystem, from any thread.
// Never: returns after a failure, allocates, or compiles out (release builds assert too).
#pragma once

#include "lib/base.h"
#include "lib/fmt.h"

// Logs the message at ERROR with no module tag. `level` is accepted for the callers' symmetry and
// ignored.
void assert_report(i32 level, const char* pattern, const FmtArgs* args, const char* file, u32 line);

// The one entry point of a failed assertion: report, then trap into the crash path.
[[noreturn]] void assert_fail(const char* pattern, const FmtArgs* args, const char* file, u32 line);

// Tests an expression; on failure logs "assert triggered <expression>".
#define QV_ASSERT(expr)                                                                                           \
    do {                                                                                                          \
        if (__builtin_expect(!(expr), 0)) assert_fail("assert triggered %", FMT_ARGS(#expr), __FILE__, __LINE__); \
    } while (0)

// Tests an expression; on failure logs "assert triggered: " and the formatted message. The
// message names the reporting function first ("tctx_at: slot % is past ...").
#define QV_ASSERTF(expr, pattern, ...)                                                            \
    do {                                                                                          \
        if (__builtin_expect(!(expr), 0))                                                         \
            assert_fail("assert triggered: " pattern, FMT_ARGS(__VA_ARGS__), __FILE__, __LINE__); \
    } while (0)

// Unconditional failure with a formatted message.
#define QV_PANIC(pattern, ...) assert_fail("assert triggered: " pattern, FMT_ARGS(__VA_ARGS__), __FILE__, __LINE__)
