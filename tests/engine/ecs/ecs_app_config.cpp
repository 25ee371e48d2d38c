// The ECS reads the frame statistics and registers console commands: this binary is its own
// application for the engine skeleton they live in.
#include "app/app.h"

const QvAppConfig qv_app_config = {.name = "ecs tests"};
