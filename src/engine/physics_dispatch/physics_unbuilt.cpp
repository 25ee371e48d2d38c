// physics_unbuilt.cpp: the refusal of every dispatch slot (see internal/physics_unbuilt.h).
#include "engine/physics_dispatch/internal/physics_unbuilt.h"

#include "os/os_log.h"

namespace {

template <typename R>
R physics_unbuilt_result(void) {
    return R();
}

// The arguments are taken only so that every refusal names its parameters without a warning.
template <typename... A>
void physics_unbuilt_log(const char* name, const A&...) {
    QV_LOG_ERROR("physics", "%: not available in this build; nothing done", name);
}

}  // namespace

#define PHYSICS_UNBUILT_ARGS(...) __VA_ARGS__
#define PHYSICS_UNBUILT_NAME_FIRST(name, ...) (#name, __VA_ARGS__)
#define PHYSICS_UNBUILT(first, slot, name, result, params, args)                         \
    result physics_unbuilt_##name params {                                               \
        physics_unbuilt_log PHYSICS_UNBUILT_NAME_FIRST(name, PHYSICS_UNBUILT_ARGS args); \
        return physics_unbuilt_result<result>();                                         \
    }
PHYSICS_SLOTS(PHYSICS_UNBUILT)
#undef PHYSICS_UNBUILT
