// Fuzz entry for the mesh cook, the mesh blob load check and the terrain arrays check of the build
// under test (the level os_cpu_level gives; see physics_mesh_fuzz_cases.inc). Built into test_physics, where a seeded
// mutation loop drives it; with QV_MESH_FUZZ_MAIN defined and -fsanitize=fuzzer it serves a
// coverage-guided fuzzer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/physics/physics_mesh_test_util.h"
#include "engine/physics/physics_test_builds.h"
#include "os/os_cpu_level.h"

namespace qv_sse42 {
#include "engine/physics/physics_mesh_fuzz_cases.inc"
}
namespace qv_avx {
#include "engine/physics/physics_mesh_fuzz_cases.inc"
}
#include "engine/physics/physics_test_avx2_begin.h"
namespace qv_avx2 {
#include "engine/physics/physics_mesh_fuzz_cases.inc"
}
#include "engine/physics/physics_test_avx2_end.h"

int physics_mesh_fuzz_input(const uint8_t* data, size_t size) {
    switch (os_cpu_level()) {
        case 2:
            qv_avx2::mesh_fuzz_one(data, size);
            break;
        case 1:
            qv_avx::mesh_fuzz_one(data, size);
            break;
        default:
            qv_sse42::mesh_fuzz_one(data, size);
            break;
    }
    return 0;
}

#ifdef QV_MESH_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return physics_mesh_fuzz_input(data, size);
}
#endif
