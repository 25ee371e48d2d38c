// Assertions: one log line, then a breakpoint trap. The crash-record writer hooks in here.
#include "os/os_assert.h"

#include <signal.h>
#include <stdlib.h>

#include "os/os_log.h"

void assert_report(i32 level, const char* pattern, const FmtArgs* args, const char* file, u32 line) {
    (void)level;
    os_log(OS_LOG_ERROR, nullptr, pattern, args, file, line);
}

void assert_fail(const char* pattern, const FmtArgs* args, const char* file, u32 line) {
    assert_report(OS_LOG_ERROR, pattern, args, file, line);
    // A breakpoint stops here under a debugger; without one SIGTRAP ends the process. Should a
    // handler ignore it and return, abort so the failure never continues.
    raise(SIGTRAP);
    abort();
}
