// The level-leak program: run under qemu-user with CPU models that lack AVX (Nehalem) or AVX2
// (SandyBridge), built without the sanitizers. It creates a world through the dispatch layer, runs
// the kernels of the build the processor got and of the baseline, and checks that they agree. Any
// AVX or AVX2 instruction that reached baseline code (an inline or template copy the linker kept
// from a wider build) ends it with SIGILL instead of "physics level <name>: ok".
#include <stdio.h>

#include "engine/physics/physics_test_builds.h"
#include "os/os_cpu_level.h"

int main() {
    i32 level = os_cpu_level();
    PhysicsWorldDesc desc = {};
    PhysicsWorld* world = physics_world_create(&desc);
    const PhysicsDispatchTable* table = physics_world_table(world);
    if (!table || (i32)table->level != level) {
        printf("physics level %s: the world got another build\n", os_cpu_level_name(level));
        return 1;
    }
    for (int lanes = 0; lanes < 2; lanes++) {
        std::vector<u32> baseline, chosen;
        physics_test_kernel_outputs(0, lanes, 0x5EED0F1EA4ull, 64, &baseline);
        physics_test_kernel_outputs(level, lanes, 0x5EED0F1EA4ull, 64, &chosen);
        if (baseline != chosen) {
            printf("physics level %s: its %s kernels differ from the baseline's\n", os_cpu_level_name(level),
                   lanes ? "lane" : "scalar");
            return 1;
        }
    }
    physics_world_destroy(world);
    printf("physics level %s: ok\n", os_cpu_level_name(level));
    return 0;
}
