// What every fuzz program links beside its entry (cmake/fuzz.cmake): the engine's log kept
// quiet, as refusals of bad input would write lines for millions of inputs; the application
// record the engine libraries above the platform layer read; and a failed assertion turned into
// an abort, which the fuzzer catches and saves the input for. An assertion traps with a
// breakpoint, a signal the fuzzer leaves alone, so without the handler the process would end
// with nothing kept; the handler returns and the assertion's own abort follows.
#include <signal.h>

#include "app/app.h"
#include "os/os_log.h"

const QvAppConfig qv_app_config = {.name = "fuzz"};

static void fuzz_on_trap(int) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_log_set_level(OS_LOG_ERROR + 1);
    struct sigaction action = {};
    action.sa_handler = fuzz_on_trap;
    sigaction(SIGTRAP, &action, nullptr);
    return 0;
}
