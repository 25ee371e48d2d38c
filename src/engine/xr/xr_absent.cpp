// The XR interface of a build without OpenXR support: no context is ever created.
#include "engine/xr/xr.h"
#include "os/os_log.h"

XrContext* xr_create(const XrCreateDesc*, u32* error_kind) {
    QV_LOG_INFO("xr", "xr: this build has no OpenXR support");
    if (error_kind) *error_kind = XR_CREATE_ERROR_NO_RUNTIME;
    return nullptr;
}

void xr_destroy(XrContext*) {}
