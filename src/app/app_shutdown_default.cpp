// The engine's own qv_app_shutdown (which does nothing) and qv_app_help (no text). They live alone
// in this file so that the linker takes them from the archive only when the program has none of
// its own; they are also weak, so an application's definition wins wherever both end up in one
// program.
#include "app/app.h"

__attribute__((weak)) void qv_app_shutdown(QvApp*) {}

__attribute__((weak)) const char* qv_app_help(void) {
    return nullptr;
}
