// The engine's own qv_app_shutdown, which does nothing. It lives alone in its file so that the
// linker takes it from the archive only when the program has no qv_app_shutdown of its own; it is
// also weak, so an application's definition wins wherever both end up in one program.
#include "app/app.h"

__attribute__((weak)) void qv_app_shutdown(QvApp*) {}
