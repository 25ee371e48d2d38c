// The XR interface of a build without OpenXR support: no context is ever created.
#include <string.h>

#include "engine/xr/xr.h"
#include "os/os_log.h"

XrContext* xr_create(const XrCreateDesc*, u32* error_kind) {
    QV_LOG_INFO("xr", "xr: this build has no OpenXR support");
    if (error_kind) *error_kind = XR_CREATE_ERROR_NO_RUNTIME;
    return nullptr;
}

void xr_destroy(XrContext*) {}

// Without a context there is no session, no frame and no layer: every query answers so.

bool xr_session_running(const XrContext*) {
    return false;
}

bool xr_frame_begun(const XrContext*) {
    return false;
}

bool xr_frame_state(const XrContext*, XrFrameState* out) {
    memset(out, 0, sizeof *out);
    return false;
}

u32 xr_session_state(const XrContext*) {
    return 0;
}

void xr_input_snapshot(const XrContext*, XrInputSnapshot* out) {
    memset(out, 0, sizeof *out);
}

void xr_input_use_recorded(XrContext*, const XrInputSnapshot*) {}

i32 xr_quad_create(XrContext*, const XrQuadDesc*) {
    return -1;
}

GpuRenderTarget xr_quad_acquire(XrContext*, i32) {
    return 0;
}

bool xr_quad_submit(XrContext*, i32 quad, const XrPose*, f32, f32, u32) {
    QV_LOG_ERROR("xr", "xr: quad % submitted outside an XR frame; refused", quad);
    return false;
}

void xr_quad_destroy(XrContext*, i32) {}
