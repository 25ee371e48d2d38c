// xr.h: the XR runtime's interface as the engine skeleton calls it at start-up and shutdown.
// Callers: engine start-up and shutdown, on the main thread.
// Threads: main thread only.
// Never: claims a runtime it does not have. This build has no OpenXR support: xr_create logs why
// and returns no context with the error kind "no PC VR software".
#pragma once

#include "lib/base.h"

enum XrCreateError {
    XR_CREATE_ERROR_NONE = 0,
    XR_CREATE_ERROR_NO_RUNTIME = 1,  // no PC VR software
    XR_CREATE_ERROR_NO_HEADSET = 2,
    XR_CREATE_ERROR_RUNTIME = 3,
};

struct XrContext;

struct XrCreateDesc {
    const char* app_name;
    u32 mode;  // 0, or 2 for the alternative mode
    u32 no_depth;
    f32 resolution_scale;
    u32 simulator;
};

XrContext* xr_create(const XrCreateDesc* desc, u32* error_kind);
void xr_destroy(XrContext* context);
