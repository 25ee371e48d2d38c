// Assertions: one log line, then a breakpoint instruction. Without a debugger the SIGTRAP it raises
// reaches the fatal-signal handler, which writes the crash record and the crash text.
#include "os/os_assert.h"

#include <stdlib.h>

#include "os/os_log.h"

void assert_report(i32 level, const char* pattern, const FmtArgs* args, const char* file, u32 line) {
    (void)level;
    os_log(OS_LOG_ERROR, nullptr, pattern, args, file, line);
}

void assert_fail(const char* pattern, const FmtArgs* args, const char* file, u32 line) {
    assert_report(OS_LOG_ERROR, pattern, args, file, line);
    // A breakpoint stops here under a debugger, at the failing caller's frame; without one the
    // trap ends the process. Should a handler ignore it and return, abort so the failure never
    // continues.
    __asm__ volatile("int3");
    abort();
}
