// Fuzz entry for the convex queries of the build under test (the level os_cpu_level gives): the
// bytes become colliders, placements and limits for rays, casts, overlaps and distances (see
// physics_query_fuzz_cases.inc). Built into test_physics, where a seeded mutation loop drives it;
// with QV_QUERY_FUZZ_MAIN defined and -fsanitize=fuzzer it serves a coverage-guided fuzzer.
#include <stdint.h>
#include <stdlib.h>

#include "engine/physics/physics_test_builds.h"
#include "engine/physics_collision/hull_build.h"
#include "os/os_cpu_level.h"

namespace qv_sse42 {
#include "engine/physics/physics_query_fuzz_cases.inc"
}
namespace qv_avx {
#include "engine/physics/physics_query_fuzz_cases.inc"
}
#include "engine/physics/physics_test_avx2_begin.h"
namespace qv_avx2 {
#include "engine/physics/physics_query_fuzz_cases.inc"
}
#include "engine/physics/physics_test_avx2_end.h"

int physics_query_fuzz_input(const uint8_t* data, size_t size) {
    switch (os_cpu_level()) {
        case 2:
            qv_avx2::query_fuzz_one(data, size);
            break;
        case 1:
            qv_avx::query_fuzz_one(data, size);
            break;
        default:
            qv_sse42::query_fuzz_one(data, size);
            break;
    }
    return 0;
}

#ifdef QV_QUERY_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return physics_query_fuzz_input(data, size);
}
#endif
