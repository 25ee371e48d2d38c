// image_levels.h: the three CPU-level builds of the image codecs as namespaces, and the choice of
// one for the calling thread.
// Callers: the dispatching entry points of the image library; tests that compare the builds.
// Threads: any.
#pragma once

#include "lib/image/hdr.h"
#include "lib/image/jpeg.h"
#include "lib/image/png.h"
#include "lib/image/internal/webp_internal.h"

namespace qv_sse42 {
#include "lib/image/internal/image_level_api.h"
}
namespace qv_avx {
#include "lib/image/internal/image_level_api.h"
}
namespace qv_avx2 {
#include "lib/image/internal/image_level_api.h"
}

// The calling thread's level (0 sse42, 1 avx, 2 avx2), from its thread context's cache; 0 on a
// thread without a context.
i32 image_cpu_level(void);

// Returns `call` (a function of the level API with its arguments) from the calling thread's build.
#define QV_IMAGE_LEVEL_DISPATCH(call) \
    switch (image_cpu_level()) {      \
        case 2:                       \
            return qv_avx2::call;     \
        case 1:                       \
            return qv_avx::call;      \
        default:                      \
            return qv_sse42::call;    \
    }
