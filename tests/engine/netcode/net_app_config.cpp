// The application configuration the engine libraries under the netcode expect of a program.
#include "app/app.h"

const QvAppConfig qv_app_config = {.name = "netcode tests"};
