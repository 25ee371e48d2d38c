// A test-only library posing as a broken OpenXR loader. Built twice: without QV_BROKEN_NO_PROC it
// exports an xrGetInstanceProcAddr that resolves nothing; with it, no xrGetInstanceProcAddr at all.
#include "engine/xr/internal/xr_openxr_api.h"

#ifndef QV_BROKEN_NO_PROC
extern "C" __attribute__((visibility("default"))) XrResult xrGetInstanceProcAddr(XrInstance, const char*,
                                                                                 PFN_xrVoidFunction* function) {
    *function = nullptr;
    return XR_ERROR_FUNCTION_UNSUPPORTED;
}
#else
extern "C" __attribute__((visibility("default"))) int xrLoaderVersion(void) {
    return 1;
}
#endif
